// The fields of TDataSet: making and binding them, field values in record
// buffers, calculated and lookup fields, native forms, and the key matching
// behind Locate and Lookup.

#include <algorithm>
#include <cstring>

#include "platform/dataset/dataset.h"
#include "platform/dataset/name_list.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/numbers.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/strings.h"
#include "platform/rtl/unicode_text.h"

namespace dataset {

namespace {

constexpr char NoCalcArea[] = "The record buffer has no room for the calculated field '%s'";
constexpr char NoKeyFields[] = "No fields specified for locate";

// The largest native form of those types.
constexpr std::size_t ConvertedNativeSize = rtl::BcdSize;

// The family of the text types.
constexpr int TextFamily = 1;

// Field and definition types whose values have the same native form.
int TypeFamily(TFieldType Type) {
  // Families 1 to 5 let BindFields pair a field with a definition of a different but compatible
  // type: an ftAutoInc definition accepts an ftInteger field, since both give 2. Any type not
  // listed gets 100 plus its own value and so pairs only with itself.
  switch (Type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      return TextFamily;
    case ftInteger:
    case ftAutoInc:
      return 2;
    case ftFloat:
    case ftCurrency:
      return 3;
    case ftMemo:
    case ftFmtMemo:
    case ftOraClob:
    case ftWideMemo:
      return 4;
    case ftBlob:
    case ftGraphic:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob:
      return 5;
    default:
      return 100 + static_cast<int>(Type);
  }
}

}  // namespace

// ---- Finding fields

TField* TDataSet::FindField(std::u16string_view FieldName) const {
  return FFields.FindField(FieldName);
}

TField* TDataSet::FieldByName(std::u16string_view FieldName) const {
  return FFields.FieldByName(FieldName);
}

TField* TDataSet::FieldByNumber(int FieldNo) const {
  return FFields.FieldByNumber(FieldNo);
}

void TDataSet::GetFieldList(std::vector<TField*>& List, std::u16string_view FieldNames) const {
  // Old content is dropped first. The fields come in the order of the names, and callers such as
  // SetFieldValues and PrepareLocateKeys pair them with values by that position.
  List.clear();
  for (const std::u16string_view name : SplitFieldList(FieldNames))
    List.push_back(FieldByName(name));
}

void TDataSet::GetFieldNames(rtl::TStrings& List) const {
  List.BeginUpdate();
  try {
    List.Clear();
    for (const TField* field : FFields)
      List.Add(field->FieldName());
  } catch (...) {
    // Balances BeginUpdate when adding a name throws; the list would otherwise be left inside its
    // update.
    List.EndUpdate();
    throw;
  }
  List.EndUpdate();
}

Variant TDataSet::FieldValues(std::u16string_view FieldNames) const {
  std::vector<TField*> fields;
  GetFieldList(fields, FieldNames);
  // The semicolon decides too: a list written with ';' gives an array even if it splits into a
  // single field, so the caller gets the shape it asked for.
  if (fields.size() == 1 && FieldNames.find(u';') == std::u16string_view::npos)
    return fields[0]->Value();
  std::vector<Variant> values;
  values.reserve(fields.size());
  for (const TField* field : fields)
    values.push_back(field->Value());
  return Variant::ArrayOf(std::move(values));
}

void TDataSet::SetFieldValues(std::u16string_view FieldNames, const Variant& Value) {
  std::vector<TField*> fields;
  GetFieldList(fields, FieldNames);
  if (fields.size() == 1 && !Value.IsArray()) {
    fields[0]->SetValue(Value);
    return;
  }
  // Checked before the first assignment, so a short array raises with no field changed. A plain
  // value counts as 1: for two fields the message reports 1 given and 2 needed. Surplus elements
  // are ignored.
  if (!Value.IsArray() || Value.ElementCount() < static_cast<int>(fields.size())) {
    DatabaseErrorFmt(messages::KeyValuesShort,
                     {rtl::IntToStr(Value.IsArray() ? Value.ElementCount() : 1),
                      rtl::IntToStr(static_cast<std::int64_t>(fields.size()))},
                     this);
  }
  // Elements are addressed from the array's own low bound: if that is 1, field 0 takes element 1
  // and field 1 takes element 2.
  for (std::size_t i = 0; i < fields.size(); ++i)
    fields[i]->SetValue(Value.Element(Value.LowBound() + static_cast<int>(i)));
}

// ---- Making and binding fields

void TDataSet::CreateFields() {
  for (int i = 0; i < FFieldDefs.Count(); ++i) {
    TFieldDef* def = FFieldDefs.Items(i);
    if ((def->Attributes() & faHiddenCol) != 0 && !FFieldDefs.HiddenFields) continue;
    TField* field = def->CreateField(this);
    // This mark is what DestroyFields goes by; fields without it are not deleted there.
    field->FDefaultField = true;
  }
}

void TDataSet::DestroyFields() {
  // The loop runs over a copy, so it does not depend on FFields staying unchanged while its fields
  // are deleted.
  const std::vector<TField*> fields(FFields.begin(), FFields.end());
  for (TField* field : fields)
    if (field->FDefaultField) delete field;
}

// With Binding true, ties each field to its definition or gives it room in the calculated area;
// with false, resets the field numbers and offsets. Both counters restart at zero, so a repeated
// binding lays out the calculated area afresh. A missing definition or a type mismatch raises
// midway, leaving the later fields not yet processed.
void TDataSet::BindFields(bool Binding) {
  FCalcFieldsSize = 0;
  FCalcFieldCount = 0;
  for (TField* field : FFields) {
    // The direct place from an earlier binding is forgotten first, so a field that gets none below
    // does not keep stale offsets. SyncReadOffset follows each change of these members.
    field->FNullOffset = -1;
    field->FValueOffset = -1;
    field->FValueSize = 0;
    field->FWidenText = nullptr;
    field->SyncReadOffset();
    if (!Binding) {
      field->FFieldNo = 0;
      field->FOffset = 0;
      continue;
    }
    TFieldDef* def = nullptr;
    if (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc) {
      const int index = FFieldDefs.IndexOf(field->FieldName());
      if (index >= 0) def = FFieldDefs.Items(index);
      // Only a data field must have a definition. An fkInternalCalc field without one falls
      // through to the calculated area, as do the remaining kinds, which are not looked up at all.
      if (def == nullptr && field->FieldKind() == fkData) {
        DatabaseErrorFmt(messages::FieldNotFound, {MessageText(field->FieldName())}, this);
      }
    }
    if (def != nullptr) {
      if (TypeFamily(def->DataType()) != TypeFamily(field->DataType())) {
        DatabaseErrorFmt(messages::FieldTypeMismatch,
                         {MessageText(field->DisplayName()), FieldTypeName(def->DataType()),
                          FieldTypeName(field->DataType())},
                         this);
      }
      // The record holds the definition's size: the field takes it, so that
      // no read or write of it passes its native form.
      if (def->Size() != field->Size()) field->SetSizeUnchecked(def->Size());
      field->FFieldNo = def->FieldNo();
      field->FOffset = 0;
      // Asked only after the field has taken the definition's size and number, because the place
      // and the DataSize used below may depend on them.
      const TFieldDataPlace place = GetFieldDataPlace(field);
      // A negative ValueOffset means there is no direct place. A place that needs WidenText is
      // accepted only for the text family; otherwise the field keeps the -1 offsets set above.
      if (place.ValueOffset >= 0 &&
          (place.WidenText == nullptr || TypeFamily(field->DataType()) == TextFamily)) {
        field->FNullOffset = place.NullOffset;
        field->FValueOffset = place.ValueOffset;
        // Text that goes through WidenText gets size 0 here, since its stored length is not the
        // field's DataSize.
        field->FValueSize = place.WidenText == nullptr ? field->DataSize() : 0;
        field->FWidenText = place.WidenText;
        field->SyncReadOffset();
      }
    } else {
      field->FFieldNo = -1;
      // Each such field takes one flag byte plus its value. Fields of 4 and 8 bytes get offsets 0
      // and 5, and FCalcFieldsSize ends at 14. The offsets count from the end of the record
      // proper, as GetCalcFieldData shows.
      field->FOffset = FCalcFieldsSize;
      FCalcFieldsSize += field->DataSize() + 1;
      ++FCalcFieldCount;
    }
  }
}

TDataSet::TFieldDataPlace TDataSet::GetFieldDataPlace(TField*) {
  return {};
}

TFieldClass TDataSet::GetFieldClass(TFieldType FieldType) const {
  return DefaultFieldClass(FieldType);
}

// ---- Field values

bool TDataSet::GetFieldData(int FieldNo, void* Buffer) {
  TField* field = FFields.FieldByNumber(FieldNo);
  return field != nullptr && GetFieldData(field, Buffer);
}

bool TDataSet::GetConvertedFieldData(TField* Field, void* Buffer) {
  // GetFieldData writes the native form into this local array, so the field's native form must not
  // exceed ConvertedNativeSize. A null Buffer only asks whether there is a value, and nothing is
  // converted.
  alignas(8) std::uint8_t native[ConvertedNativeSize];
  if (!GetFieldData(Field, Buffer != nullptr ? native : nullptr)) return false;
  if (Buffer != nullptr) DataConvert(Field, native, Buffer, false);
  return true;
}

void TDataSet::SetFieldData(TField* Field, const void* Buffer, bool NativeFormat) {
  // A null Buffer carries no value to convert, and a type without a separate value form is already
  // native; both go straight to the two-argument overload.
  if (NativeFormat || Buffer == nullptr || !HasValueForm(Field->DataType())) {
    SetFieldData(Field, Buffer);
    return;
  }
  // Zeroed because a conversion may fill only part of it: for ftDate just the date number is
  // written.
  alignas(8) std::uint8_t native[ConvertedNativeSize] = {};
  DataConvert(Field, Buffer, native, true);
  SetFieldData(Field, native);
}

void TDataSet::DataConvert(TField* Field, const void* Source, void* Dest, bool ToNative) {
  if (ToNative)
    ValueToNative(Field, Source, Dest);
  else
    NativeToValue(Field, Source, Dest);
}

void TDataSet::NativeToValue(TField* Field, const void* Source, void* Dest) {
  switch (Field->DataType()) {
    case ftDate:
    case ftTime:
    case ftDateTime: {
      const double value = NativeDateTimeValue(Field->DataType(), Source);
      std::memcpy(Dest, &value, sizeof value);
      break;
    }
    case ftBCD: {
      const rtl::Currency value = rtl::BcdToCurrency(static_cast<const std::uint8_t*>(Source));
      std::memcpy(Dest, &value, sizeof value);
      break;
    }
    default:
      // Types without a conversion have the same bytes in both forms. Here memmove allows Source
      // and Dest to overlap.
      std::memmove(Dest, Source, static_cast<std::size_t>(Field->DataSize()));
      break;
  }
}

void TDataSet::ValueToNative(TField* Field, const void* Source, void* Dest) {
  constexpr std::int32_t lastDay = 3652059;  // 9999-12-31
  switch (Field->DataType()) {
    case ftDate:
    case ftTime:
    case ftDateTime: {
      double value;
      std::memcpy(&value, Source, sizeof value);
      const rtl::TTimeStamp stamp = rtl::DateTimeToTimeStamp(value);
      // The day number must lie from 1 to lastDay, so 0 and 3652060 both raise. ftTime is exempt
      // because its date part is not stored.
      if (Field->DataType() != ftTime && (stamp.Date < 1 || stamp.Date > lastDay)) {
        DatabaseErrorFmt(
            messages::FieldRange,
            {rtl::FloatToStr(value), MessageText(Field->DisplayName()), "0001-01-01", "9999-12-31"},
            this);
      }
      if (Field->DataType() == ftDate) {
        std::memcpy(Dest, &stamp.Date, sizeof stamp.Date);
      } else if (Field->DataType() == ftTime) {
        std::memcpy(Dest, &stamp.Time, sizeof stamp.Time);
      } else {
        const double msecs = rtl::TimeStampToMSecs(stamp);
        std::memcpy(Dest, &msecs, sizeof msecs);
      }
      break;
    }
    case ftBCD: {
      rtl::Currency value;
      std::memcpy(&value, Source, sizeof value);
      rtl::CurrencyToBcd(value, 32, 4, static_cast<std::uint8_t*>(Dest));
      break;
    }
    default:
      std::memmove(Dest, Source, static_cast<std::size_t>(Field->DataSize()));
      break;
  }
}

std::u16string TDataSet::MemoBytesToText(TField*, std::string_view Bytes) {
  // Two bytes make one UTF-16 unit, low byte first: 0x41 0x00 becomes 'A'. An odd last byte is
  // dropped, so 5 bytes give 2 units.
  std::u16string text(Bytes.size() / 2, u'\0');
  // The casts to uint8_t matter where char is signed: a byte such as 0xE9 would otherwise extend
  // its sign into the upper half of the unit.
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(static_cast<std::uint8_t>(Bytes[2 * i]) |
                                    static_cast<std::uint8_t>(Bytes[2 * i + 1]) << 8);
  return text;
}

std::string TDataSet::MemoTextToBytes(TField*, std::u16string_view Text) {
  std::string bytes(Text.size() * 2, '\0');
  // Mirrors MemoBytesToText by writing the low byte first, whatever the byte order of the machine.
  for (std::size_t i = 0; i < Text.size(); ++i) {
    bytes[2 * i] = static_cast<char>(Text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(Text[i] >> 8);
  }
  return bytes;
}

std::unique_ptr<rtl::TStream> TDataSet::CreateBlobStream(TField*, TBlobStreamMode) {
  AbstractError();
}

std::int64_t TDataSet::GetBlobFieldData(int FieldNo, std::vector<std::uint8_t>& Buffer) {
  TField* field = FFields.FieldByNumber(FieldNo);
  if (field == nullptr) return 0;
  const std::unique_ptr<rtl::TStream> stream = CreateBlobStream(field, bmRead);
  const std::int64_t size = stream->Size();
  // The buffer grows but never shrinks, so callers must go by the returned size: a 40-byte BLOB
  // read into a 100-byte buffer returns 40 and leaves 60 old bytes behind it.
  if (static_cast<std::int64_t>(Buffer.size()) < size)
    Buffer.resize(static_cast<std::size_t>(size));
  stream->ReadBuffer(Buffer.data(), size);
  return size;
}

void TDataSet::SetStateFieldValue(TDataSetState State, TField* Field, const Variant& Value) {
  const TStateScope scope(*this, State);
  Field->SetValue(Value);
}

Variant TDataSet::GetStateFieldValue(TDataSetState State, const TField* Field) {
  // The value is read while the scope object is alive. GetActiveRecordBuffer chooses the buffer by
  // FState, so the same field can give a different value in another state.
  const TStateScope scope(*this, State);
  return Field->Value();
}

bool TDataSet::GetActiveRecordBuffer(TRecordBuffer& Buffer, std::size_t& Size) {
  // Field access in the calculating and filter states must reach the record being worked on, not
  // the one the user is on, hence the separate buffers. States not listed, such as dsSetKey, have
  // no buffer here, and the result is false with Size 0.
  switch (FState) {
    case dsBrowse:
    case dsBlockRead:
    case dsEdit:
    case dsInsert:
    case dsNewValue:
      Buffer = FWindow.ActiveBuffer();
      break;
    case dsCalcFields:
    case dsInternalCalc:
      Buffer = FCalcBuffer;
      break;
    case dsFilter:
      Buffer = FFilterBuffer;
      break;
    default:
      Buffer = nullptr;
      break;
  }
  Size = Buffer != nullptr ? GetRecordBufferSize() : 0;
  return Buffer != nullptr;
}

// ---- Calculated and lookup fields

bool TDataSet::GetCalcFieldData(TField* Field, void* Buffer) {
  TRecordBuffer record = nullptr;
  std::size_t size = 0;
  if (!GetActiveRecordBuffer(record, size)) return false;
  // The calculated area starts right after the record. With a record size of 100, a field offset
  // of 5 and 8 data bytes, the flag is byte 105 and the value bytes 106 to 113, so the buffer must
  // hold at least 114 bytes.
  const auto offset = static_cast<std::size_t>(GetRecordSize() + Field->Offset());
  const auto dataSize = static_cast<std::size_t>(Field->DataSize());
  // A buffer too short for the field reads as null here, while SetCalcFieldData raises, as a write
  // must not be lost silently.
  if (offset + 1 + dataSize > size) return false;
  if (record[offset] == 0) return false;
  if (Buffer != nullptr) std::memcpy(Buffer, record + offset + 1, dataSize);
  return true;
}

void TDataSet::SetCalcFieldData(TField* Field, const void* Buffer) {
  TRecordBuffer record = nullptr;
  std::size_t size = 0;
  GetActiveRecordBuffer(record, size);
  const auto offset = static_cast<std::size_t>(GetRecordSize() + Field->Offset());
  const auto dataSize = static_cast<std::size_t>(Field->DataSize());
  if (record == nullptr || offset + 1 + dataSize > size)
    DatabaseErrorFmt(NoCalcArea, {MessageText(Field->DisplayName())}, this);
  // The flag byte tells null from a value, so a stored zero stays distinct from null. The value
  // bytes of a null are zeroed as well, leaving nothing of the old value.
  record[offset] = Buffer != nullptr ? 1 : 0;
  if (Buffer != nullptr)
    std::memmove(record + offset + 1, Buffer, dataSize);
  else
    std::memset(record + offset + 1, 0, dataSize);
}

void TDataSet::ComputeCalcFields(TRecordBuffer Buffer) {
  const TStateScope scope(*this, dsCalcFields, Buffer);
  // Clearing comes before calculating because CalculateLookupField leaves its field alone when it
  // finds nothing; a value from the buffer's earlier record would otherwise remain.
  ClearCalcFields(Buffer);
  CalculateFields(Buffer);
}

Variant TDataSet::BufferFieldValues(TRecordBuffer Buffer, std::u16string_view FieldNames) {
  const TStateScope scope(*this, dsCalcFields, Buffer);
  // Without calculated fields the buffer already holds everything FieldValues can ask for, so the
  // clearing and the OnCalcFields event are saved.
  if (FCalcFieldCount > 0) {
    ClearCalcFields(Buffer);
    CalculateFields(Buffer);
  }
  return FieldValues(FieldNames);
}

void TDataSet::CalculateFields(TRecordBuffer) {
  // Lookup fields come first so that the OnCalcFields handler can use their results. They are
  // filled in FFields order: a lookup keyed on another lookup field needs that one earlier in the
  // list.
  for (TField* field : FFields)
    if (field->FieldKind() == fkLookup) CalculateLookupField(field);
  DoOnCalcFields();
}

void TDataSet::CalculateLookupField(TField* Field) {
  TDataSet* lookup = Field->LookupDataSet();
  if (lookup == nullptr || !lookup->Active()) return;
  std::vector<TField*> keys;
  GetFieldList(keys, Field->KeyFields);
  if (keys.empty()) return;
  Variant keyValues;
  if (keys.size() == 1) {
    keyValues = keys[0]->Value();
    // A null key, or one null part of a compound key, ends the work without a search, and the
    // field keeps the null that clearing gave it.
    if (keyValues.IsClear()) return;
  } else {
    std::vector<Variant> values;
    for (const TField* key : keys) {
      values.push_back(key->Value());
      if (values.back().IsClear()) return;
    }
    keyValues = Variant::ArrayOf(std::move(values));
  }
  const Variant result =
      lookup->Lookup(Field->LookupKeyFields, keyValues, Field->LookupResultField);
  if (!result.IsClear()) Field->SetValue(result);
}

// ---- Locate and Lookup

TDataSet::TLocateKeys TDataSet::PrepareLocateKeys(std::u16string_view KeyFields,
                                                  const Variant& KeyValues) const {
  TLocateKeys keys;
  GetFieldList(keys.Fields, KeyFields);
  if (keys.Fields.empty()) DatabaseError(NoKeyFields, this);
  const std::size_t count = keys.Fields.size();
  // A byte array is one binary value, not a list of key values, so for a single key field it is
  // passed on unsplit.
  const bool whole = !KeyValues.IsArray() || KeyValues.ElementKind() == TVarKind::Byte;
  if (count == 1 && whole) {
    keys.Values.push_back(KeyValues);
    return keys;
  }
  // A whole value counts as one key, so two fields with a plain value raise with 1 given and 2
  // needed. Extra array elements are ignored.
  const int given = whole ? 1 : KeyValues.ElementCount();
  if (given < static_cast<int>(count)) {
    DatabaseErrorFmt(messages::KeyValuesShort,
                     {rtl::IntToStr(given), rtl::IntToStr(static_cast<std::int64_t>(count))}, this);
  }
  for (std::size_t i = 0; i < count; ++i)
    keys.Values.push_back(KeyValues.Element(KeyValues.LowBound() + static_cast<int>(i)));
  return keys;
}

bool TDataSet::KeysMatch(const TLocateKeys& Keys, TLocateOptions Options) {
  const bool ignoreCase = (Options & loCaseInsensitive) != 0;
  for (std::size_t i = 0; i < Keys.Fields.size(); ++i) {
    TField* field = Keys.Fields[i];
    const Variant& key = Keys.Values[i];
    // A null key matches only a null field, and a null field matches no other key, so the
    // comparisons below see two real values.
    if (key.IsClear()) {
      if (!field->IsNull()) return false;
      continue;
    }
    if (field->IsNull()) return false;
    const bool text = dynamic_cast<TStringField*>(field) != nullptr ||
                      dynamic_cast<TMemoField*>(field) != nullptr;
    if (text) {
      const std::u16string value = field->AsString();
      std::u16string wanted = key.AsText();
      // Partial matching applies to the last key field alone; those before it must match in full.
      // With the last key "Jo", the value "John" is cut to "Jo" and matches, while "J" is too
      // short and fails.
      const bool partial = (Options & loPartialKey) != 0 && i + 1 == Keys.Fields.size();
      std::u16string_view compared = value;
      if (partial) {
        if (compared.size() < wanted.size()) return false;
        compared = compared.substr(0, wanted.size());
      }
      if (ignoreCase ? !rtl::WideSameText(compared, wanted) : compared != wanted) return false;
    } else if (!VarSameValue(field->Value(), key, ignoreCase)) {
      return false;
    }
  }
  return true;
}

}  // namespace dataset
