// TField, the field list, and the classes of the field types.

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/dataset/dataset.h"
#include "platform/rtl/numbers.h"
#include "platform/rtl/unicode_text.h"

namespace dataset {

namespace {
constexpr char NoDataSet[] = "Field '%s' has no dataset";
}

// Looks the name up in a table indexed by the type's value. The static_assert stops the build when
// the table and the range up to ftSingle differ in length, but it can't notice names in the wrong
// order, so a new type needs its name at the same position. A value outside the range gives
// "Unknown" instead of reading past the table.
const char* FieldTypeName(TFieldType Type) {
  static constexpr const char* names[] = {
      "Unknown",     "String",    "Smallint",  "Integer",    "Word",     "Boolean",    "Float",
      "Currency",    "BCD",       "Date",      "Time",       "DateTime", "Bytes",      "VarBytes",
      "AutoInc",     "Blob",      "Memo",      "Graphic",    "FmtMemo",  "ParadoxOle", "DBaseOle",
      "TypedBinary", "Cursor",    "FixedChar", "WideString", "Largeint", "ADT",        "Array",
      "Reference",   "DataSet",   "OraBlob",   "OraClob",    "Variant",  "Interface",  "IDispatch",
      "Guid",        "TimeStamp", "FMTBcd",    "WideMemo",   "LongWord", "Shortint",   "Byte",
      "Extended",    "Single"};
  static_assert(std::size(names) == ftSingle + 1);
  return Type >= ftUnknown && Type <= ftSingle ? names[Type] : "Unknown";
}

// ---- TField

TField::TField(TComponent* AOwner) : TComponent(AOwner) {}

// The dataset's list holds plain pointers, so a field that dies while attached has to take itself
// out. Remove also empties the cache of found names, which could otherwise still hand out this
// field.
TField::~TField() {
  NotifyDestruction();
  if (FDataSet != nullptr) FDataSet->FFields.Remove(this);
}

// Both datasets must be inactive, and the new one must not already have a field of this name.
// These checks all come before either list changes, so one that throws leaves the field attached
// where it was.
void TField::SetDataSet(TDataSet* DataSet) {
  if (DataSet == FDataSet) return;
  if (FDataSet != nullptr) FDataSet->CheckInactive();
  if (DataSet != nullptr) {
    DataSet->CheckInactive();
    if (!FFieldName.empty() && DataSet->FindField(FFieldName) != nullptr) {
      DatabaseErrorFmt(messages::DuplicateFieldName, {MessageText(FFieldName)}, DataSet);
    }
  }
  // Remove sets FDataSet to null and Add sets it to the new dataset, which is why this method
  // never assigns FDataSet itself.
  if (FDataSet != nullptr) FDataSet->FFields.Remove(this);
  if (DataSet != nullptr) DataSet->FFields.Add(this);
}

void TField::SetFieldName(const std::u16string& Value) {
  if (Value == FFieldName) return;
  if (FDataSet != nullptr) {
    FDataSet->CheckInactive();
    const TField* other = FDataSet->FindField(Value);
    // Finding the field itself is no conflict. The list compares names without regard to case, so
    // renaming "id" to "ID" finds this very field and must pass.
    if (other != nullptr && other != this)
      DatabaseErrorFmt(messages::DuplicateFieldName, {MessageText(Value)}, FDataSet);
  }
  FFieldName = Value;
  // The cache may still map the old name to this field, so it is emptied once the new name is in
  // place.
  if (FDataSet != nullptr) FDataSet->FFields.ForgetFoundNames();
}

void TField::SetDisplayLabel(const std::u16string& Value) {
  // A label equal to the field name is stored as empty. The comparison is exact: for a field "Id",
  // the label "Id" is dropped but "ID" is kept.
  FDisplayLabel = Value == FFieldName ? std::u16string() : Value;
}

void TField::SetFieldKind(TFieldKind Value) {
  if (Value == FFieldKind) return;
  if (FDataSet != nullptr) FDataSet->CheckInactive();
  FFieldKind = Value;
}

void TField::SetSize(int Value) {
  if (FDataSet != nullptr) FDataSet->CheckInactive();
  // The check runs before the assignment, so a refused size leaves the old one. The base class
  // accepts only 0; classes with a size override CheckTypeSize.
  CheckTypeSize(Value);
  FSize = Value;
}

int TField::DataSize() const {
  return 0;
}

void TField::CheckTypeSize(int Value) const {
  if (Value != 0) DatabaseError(messages::InvalidFieldSize);
}

int TField::Index() const {
  return FDataSet != nullptr ? FDataSet->FFields.IndexOf(this) : -1;
}

void TField::SetIndex(int Value) {
  if (FDataSet != nullptr) FDataSet->FFields.Move(this, Value);
}

// The free notification lets Notification clear the pointer when the lookup dataset is destroyed
// first. The old dataset's registration is withdrawn before the new one is made.
void TField::SetLookupDataSet(TDataSet* Value) {
  if (Value == FLookupDataSet) return;
  if (FLookupDataSet != nullptr) RemoveFreeNotification(FLookupDataSet);
  FLookupDataSet = Value;
  if (Value != nullptr) FreeNotification(Value);
}

void TField::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent == FLookupDataSet) FLookupDataSet = nullptr;
  TComponent::Notification(AComponent, Operation);
}

bool TField::CanModify() const {
  if (FReadOnly || FDataSet == nullptr) return false;
  // Only data fields need an active dataset at this point. For other kinds the dataset's own
  // CanModify decides alone.
  if (FFieldKind == fkData && !FDataSet->Active()) return false;
  return FDataSet->CanModify();
}

// Returns false for a null value and leaves Buffer untouched on the in-place and validation paths.
// A null Buffer only asks whether there is a value, which is how IsNull works. The value comes
// from the first source that applies: the record read in place, the value being validated, or the
// dataset.
bool TField::GetData(void* Buffer, bool NativeFormat) const {
  const std::uint8_t* value = nullptr;
  if (ReadsInPlace(value)) {
    if (value == nullptr) return false;
    if (Buffer == nullptr) return true;
    // Widened text is copied with a closing zero, so Buffer needs room for Length() + 1
    // characters: a text of 5 characters writes 6, or 12 bytes.
    if (FWidenText != nullptr) {
      // The text and its terminator.
      const TWidenedText text(*this, value);
      auto* out = static_cast<char16_t*>(Buffer);
      std::memcpy(out, text.Data(), text.Length() * sizeof(char16_t));
      // Types without a separate value form have the same bytes either way and are copied
      // directly. The others go through the dataset's conversion unless the caller asked for the
      // native form.
      out[text.Length()] = u'\0';
    } else if (NativeFormat || !TDataSet::HasValueForm(FDataType))
      std::memcpy(Buffer, value, static_cast<std::size_t>(FValueSize));
    else
      FDataSet->DataConvert(const_cast<TField*>(this), value, Buffer, false);
    return true;
  }
  if (FDataSet == nullptr) DatabaseErrorFmt(NoDataSet, {MessageText(DisplayName())});
  // While OnValidate runs, reads give the proposed value and not the stored one. A null
  // FValidateBuffer means that the proposed value is null.
  if (FValidating) {
    if (FValidateBuffer == nullptr) return false;
    if (Buffer != nullptr) {
      if (NativeFormat)
        std::memcpy(Buffer, FValidateBuffer, static_cast<std::size_t>(DataSize()));
      else
        FDataSet->DataConvert(const_cast<TField*>(this), FValidateBuffer, Buffer, false);
    }
    return true;
  }
  return FDataSet->GetFieldData(const_cast<TField*>(this), Buffer, NativeFormat);
}

void TField::SetData(const void* Buffer, bool NativeFormat) {
  if (FDataSet == nullptr) DatabaseErrorFmt(NoDataSet, {MessageText(DisplayName())});
  FDataSet->SetFieldData(this, Buffer, NativeFormat);
}

// Gives the OnValidate handler a view of the proposed value: until it returns, GetData reads from
// Buffer. A handler refuses the value by throwing, and the exception passes on to the caller.
void TField::Validate(const void* Buffer) {
  if (!OnValidate) return;
  FValidateBuffer = Buffer;
  FValidating = true;
  // GetData tries the in-place read before it looks at FValidating. The read offset therefore has
  // to be brought in line after each change of the flag, or the handler could be given the stored
  // value.
  SyncReadOffset();
  try {
    OnValidate(this);
  } catch (...) {
    // The state is undone before rethrowing. Otherwise later reads would still go to Buffer, which
    // belongs to the caller and may be gone by then.
    FValidating = false;
    SyncReadOffset();
    FValidateBuffer = nullptr;
    throw;
  }
  FValidating = false;
  SyncReadOffset();
  FValidateBuffer = nullptr;
}

void TField::Change() {
  if (OnChange) OnChange(this);
}

void TField::FocusControl() {
  if (FDataSet != nullptr)
    FDataSet->DataEvent(deFocusControl, reinterpret_cast<std::intptr_t>(this));
}

bool TField::IsNull() const {
  return !GetData(nullptr);
}

void TField::Clear() {
  SetData(nullptr);
}

Variant TField::Value() const {
  // Null is settled here, so GetAsVariant in the field classes may return a plain default for it,
  // such as an empty byte string or date 0.
  return IsNull() ? Variant::Null() : GetAsVariant();
}

void TField::SetValue(const Variant& Value) {
  if (Value.IsClear())
    Clear();
  else
    SetVarValue(Value);
}

Variant TField::OldValue() const {
  // Without a dataset the old, current and new values read as null, whereas SetNewValue raises an
  // error.
  return FDataSet != nullptr ? FDataSet->GetStateFieldValue(dsOldValue, this) : Variant::Null();
}

Variant TField::CurValue() const {
  return FDataSet != nullptr ? FDataSet->GetStateFieldValue(dsCurValue, this) : Variant::Null();
}

Variant TField::NewValue() const {
  return FDataSet != nullptr ? FDataSet->GetStateFieldValue(dsNewValue, this) : Variant::Null();
}

void TField::SetNewValue(const Variant& Value) {
  if (FDataSet == nullptr) DatabaseErrorFmt(NoDataSet, {MessageText(DisplayName())});
  FDataSet->SetStateFieldValue(dsNewValue, this, Value);
}

// Gives the text for editing, where DisplayText gives the text for showing; the last argument
// tells the two apart. An OnGetText handler replaces GetText completely and starts from an empty
// string.
std::u16string TField::Text() const {
  std::u16string text;
  if (OnGetText)
    OnGetText(const_cast<TField*>(this), text, false);
  else
    GetText(text, false);
  return text;
}

std::u16string TField::DisplayText() const {
  std::u16string text;
  if (OnGetText)
    OnGetText(const_cast<TField*>(this), text, true);
  else
    GetText(text, true);
  return text;
}

void TField::SetText(const std::u16string& Value) {
  if (OnSetText)
    OnSetText(this, Value);
  else
    SetAsString(Value);
}

void TField::GetText(std::u16string& Text, bool) const {
  Text = IsNull() ? std::u16string() : AsString();
}

void TField::Assign(const TPersistent* Source) {
  if (const auto* field = dynamic_cast<const TField*>(Source)) {
    // Only the value is copied, not the name, size or other properties. Going through Value and
    // SetValue keeps a null a null and lets fields of different classes convert through the
    // variant.
    SetValue(field->Value());
    return;
  }
  TComponent::Assign(Source);
}

void TField::AccessError(const char* TypeName) const {
  DatabaseErrorFmt(messages::FieldAccess, {MessageText(DisplayName()), TypeName});
}

void TField::ConvertError(const char* Message, std::u16string_view Text) const {
  throw rtl::EConvertError(FormatMessage(Message, {MessageText(Text), MessageText(DisplayName())}));
}

void TField::RangeError(const std::string& Value, const std::string& Min,
                        const std::string& Max) const {
  DatabaseErrorFmt(messages::FieldRange, {Value, MessageText(DisplayName()), Min, Max});
}

void TField::RangeError(double Value, const char* Min, const char* Max) const {
  RangeError(rtl::FloatToStr(Value), Min, Max);
}

std::shared_ptr<const rtl::TFormatSettings> TField::Settings() {
  return rtl::FormatSettings();
}

// The accessors a class does not answer.
std::u16string TField::AsString() const {
  // AccessError throws, so the getters here need no return statement. A field class overrides just
  // the accessors it can answer, and calling another one reports the field and the type asked for.
  AccessError("String");
}
void TField::SetAsString(const std::u16string&) {
  AccessError("String");
}
void TField::SetAsStringView(std::u16string_view Value) {
  // Passing on to SetAsString means that a class which overrides only that one takes views as
  // well, at the cost of a copy.
  SetAsString(std::u16string(Value));
}
std::int32_t TField::AsInteger() const {
  AccessError("Integer");
}
void TField::SetAsInteger(std::int32_t) {
  AccessError("Integer");
}
std::int64_t TField::AsLargeInt() const {
  AccessError("Largeint");
}
void TField::SetAsLargeInt(std::int64_t) {
  AccessError("Largeint");
}
double TField::AsFloat() const {
  AccessError("Float");
}
void TField::SetAsFloat(double) {
  AccessError("Float");
}
rtl::Currency TField::AsCurrency() const {
  AccessError("Currency");
}
void TField::SetAsCurrency(rtl::Currency) {
  AccessError("Currency");
}
bool TField::AsBoolean() const {
  AccessError("Boolean");
}
void TField::SetAsBoolean(bool) {
  AccessError("Boolean");
}
rtl::TDateTime TField::AsDateTime() const {
  AccessError("DateTime");
}
void TField::SetAsDateTime(rtl::TDateTime) {
  AccessError("DateTime");
}
Variant TField::GetAsVariant() const {
  AccessError("Variant");
}
void TField::SetVarValue(const Variant&) {
  AccessError("Variant");
}

// ---- TFields

TField* TFields::operator[](int Index) const {
  if (Index < 0 || Index >= Count()) DatabaseError(messages::FieldIndexRange, FDataSet);
  return FList[static_cast<std::size_t>(Index)];
}

// Looks first for the exact spelling in a small cache, then scans the list without regard to case;
// the first match in list order wins. The hit is cached under the spelling asked for: with a field
// "Name", asking for "NAME" scans once and is found directly the next time, while "name" takes a
// slot of its own. Misses are not cached. The method is const but writes to the cache.
TField* TFields::FindField(std::u16string_view FieldName) const {
  for (const TFoundName& found : FFoundNames)
    if (found.Field != nullptr && found.Name == FieldName) return found.Field;
  for (TField* field : FList) {
    if (!rtl::WideSameText(field->FieldName(), FieldName)) continue;
    FFoundNames[FNextFoundName] = {std::u16string(FieldName), field};
    // The slots are used in turn, so once all are filled the oldest entry is overwritten.
    FNextFoundName = (FNextFoundName + 1) % FoundNameCount;
    return field;
  }
  return nullptr;
}

void TFields::ForgetFoundNames() const {
  // Clearing the pointers is enough, because FindField skips an entry without a field before it
  // compares the name.
  for (TFoundName& found : FFoundNames)
    found.Field = nullptr;
}

TField* TFields::FieldByName(std::u16string_view FieldName) const {
  TField* field = FindField(FieldName);
  if (field == nullptr)
    DatabaseErrorFmt(messages::FieldNotFound, {MessageText(FieldName)}, FDataSet);
  return field;
}

TField* TFields::FieldByNumber(int FieldNo) const {
  // Numbers count from 1. Returning early keeps a field whose number is 0 from being found by
  // asking for 0.
  if (FieldNo <= 0) return nullptr;
  for (TField* field : FList)
    if (field->FFieldNo == FieldNo) return field;
  return nullptr;
}

int TFields::IndexOf(const TField* Field) const {
  const auto it = std::find(FList.begin(), FList.end(), Field);
  return it == FList.end() ? -1 : static_cast<int>(it - FList.begin());
}

// Makes no checks of its own; SetDataSet has already made sure that the dataset is inactive and
// the name is free. The list entry and the field's back pointer are set together and must agree.
void TFields::Add(TField* Field) {
  ForgetFoundNames();
  FList.push_back(Field);
  Field->FDataSet = FDataSet;
}

// Undoes Add and also ends direct reading from the dataset's records. SyncReadOffset has to come
// after FValueOffset is reset, so that it works from the cleared offset and no read reaches into a
// record of the former dataset.
void TFields::Remove(TField* Field) {
  ForgetFoundNames();
  FList.erase(std::remove(FList.begin(), FList.end(), Field), FList.end());
  Field->FDataSet = nullptr;
  Field->FValueOffset = -1;
  Field->SyncReadOffset();
  Field->FWidenText = nullptr;
}

void TFields::Move(TField* Field, int Index) {
  const int current = IndexOf(Field);
  if (current < 0) return;
  // A field was found, so the list isn't empty and the upper bound is at least 0. Index is the
  // position after the move: in A, B, C, D, moving A to 2 gives B, C, A, D, and moving it to 9 is
  // held to 3 and puts it last.
  Index = std::clamp(Index, 0, Count() - 1);
  ForgetFoundNames();
  FList.erase(FList.begin() + current);
  FList.insert(FList.begin() + Index, Field);
}

// ---- Field classes of the types

TFieldClass DefaultFieldClass(TFieldType Type) {
  // Gives a function that creates the field with the passed owner, or null for a type without a
  // class, such as ftLongWord or ftSingle. TFieldDef::CreateField turns that null into an error.
  switch (Type) {
    case ftString:
    case ftFixedChar:
      return [](TComponent* Owner) -> TField* { return new TStringField(Owner); };
    case ftWideString:
      return [](TComponent* Owner) -> TField* { return new TWideStringField(Owner); };
    case ftGuid:
      return [](TComponent* Owner) -> TField* { return new TGuidField(Owner); };
    case ftSmallint:
      return [](TComponent* Owner) -> TField* { return new TSmallintField(Owner); };
    case ftInteger:
      return [](TComponent* Owner) -> TField* { return new TIntegerField(Owner); };
    case ftWord:
      return [](TComponent* Owner) -> TField* { return new TWordField(Owner); };
    case ftAutoInc:
      return [](TComponent* Owner) -> TField* { return new TAutoIncField(Owner); };
    case ftLargeint:
      return [](TComponent* Owner) -> TField* { return new TLargeintField(Owner); };
    case ftBoolean:
      return [](TComponent* Owner) -> TField* { return new TBooleanField(Owner); };
    case ftFloat:
      return [](TComponent* Owner) -> TField* { return new TFloatField(Owner); };
    case ftCurrency:
      return [](TComponent* Owner) -> TField* { return new TCurrencyField(Owner); };
    case ftBCD:
      return [](TComponent* Owner) -> TField* { return new TBCDField(Owner); };
    case ftDate:
      return [](TComponent* Owner) -> TField* { return new TDateField(Owner); };
    case ftTime:
      return [](TComponent* Owner) -> TField* { return new TTimeField(Owner); };
    case ftDateTime:
      return [](TComponent* Owner) -> TField* { return new TDateTimeField(Owner); };
    case ftBytes:
      return [](TComponent* Owner) -> TField* { return new TBytesField(Owner); };
    case ftVarBytes:
      return [](TComponent* Owner) -> TField* { return new TVarBytesField(Owner); };
    // Several types share a class whose constructor sets just one of them; TMemoField starts as
    // ftMemo even for ftOraClob. The caller has to set the exact type afterwards, as
    // TFieldDef::CreateField does.
    case ftMemo:
    case ftFmtMemo:
    case ftOraClob:
      return [](TComponent* Owner) -> TField* { return new TMemoField(Owner); };
    case ftGraphic:
      return [](TComponent* Owner) -> TField* { return new TGraphicField(Owner); };
    case ftBlob:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob:
      return [](TComponent* Owner) -> TField* { return new TBlobField(Owner); };
    default:
      return nullptr;
  }
}

}  // namespace dataset
