/*
 * Keeps a statement's parameters as typed variants and turns them into the engine's value slots
 * and back, and into streams, files, fields and dataset parameters. Items of one name share one
 * value: accessors go through ParamRef to the first item of the name, which FindParam gets from a
 * name index built on demand. FReferenceStamp and FNamesStamp date those remembered items and that
 * index, so code that renames, moves or removes an item has to advance them. To the engine,
 * EngineDataType, EngineDataSize and WriteEngineValue describe and fill a slot; from it,
 * SetEngineType must come before ReadEngineValue.
 */
#include "engine/components/params.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/base/byte_order.h"
#include "engine/components/engine_text.h"
#include "engine/components/field_index_defs.h"
#include "engine/components/field_types.h"
#include "platform/dataset/errors.h"
#include "platform/dataset/fields.h"
#include "platform/dataset/name_list.h"
#include "platform/dataset/params.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/code_page.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/strings.h"
#include "platform/rtl/unicode_text.h"

namespace morvat {

using namespace dataset;

namespace {

// The last day the engine stores: 9999-12-31.
constexpr std::int32_t LastEngineDay = 3652059;
// The longest text that goes to the engine as a string; longer ones go as
// memos.
constexpr std::size_t MaxEngineStringLength = 512;
// A BLOB slot: a 32-bit length and a pointer word that stays zero.
constexpr std::int32_t BlobSlotSize = 8;
constexpr std::int64_t MaxBlobLength = std::numeric_limits<std::int32_t>::max();

bool IsStringType(TFieldType Type) {
  return Type == ftString || Type == ftFixedChar || Type == ftWideString || Type == ftGuid;
}

// The types the buffer form has no place for.
bool IsUnsupportedType(TFieldType Type) {
  // The ranges lean on the order of TFieldType: a type declared between ftADT and ftIDispatch, or
  // from ftTimeStamp on, is refused without being named here.
  return Type == ftCursor || (Type >= ftADT && Type <= ftIDispatch) || Type >= ftTimeStamp;
}

// The engine's data type and sub-type of a field type; none for the types
// the buffer form has no place for.
std::pair<TMORVATDataType, TMORVATSubType> EngineTypeOf(TFieldType Type) {
  if (IsUnsupportedType(Type)) return {dtUnknown, sbNone};
  const TEngineFieldType type = FieldTypeToEngine(Type);
  return {type.DataType, type.SubType};
}

// The size of a fixed-size buffer form (the engine's value size); 0 for
// texts, bytes and BLOBs.
std::int32_t FixedDataSize(TFieldType Type) {
  const auto [dataType, subType] = EngineTypeOf(Type);
  if (dataType == dtString || dataType == dtBlob || dataType == dtBytes || dataType == dtVarBytes)
    return 0;
  return GetExprDataSize(dataType, subType);
}

// The text up to its first zero within Size bytes.
std::string_view ZeroTerminated(const void* Buffer, std::size_t Size) {
  const auto* chars = static_cast<const char*>(Buffer);
  // strnlen stops at Size, so a text that fills the buffer without a zero is taken whole and
  // nothing behind it is read.
  return std::string_view(chars, strnlen(chars, Size));
}

// A file name as the operating system takes it: UTF-8. A lone surrogate
// names no file.
std::string SystemFileName(const std::u16string& FileName) {
  std::string name;
  for (std::size_t i = 0; i < FileName.size(); ++i) {
    char32_t c = FileName[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      // A character outside the basic plane comes as a high and a low half; a low half first, a
      // high half at the end or one without its partner is refused. The end is tested before the
      // next unit is read.
      if (c > 0xDBFF || i + 1 == FileName.size() || FileName[i + 1] < 0xDC00 ||
          FileName[i + 1] > 0xDFFF)
        throw rtl::EStreamError("Invalid file name");
      // Taking the low half here moves i on, so the loop does not meet it again. 0xD83D 0xDE00
      // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (FileName[++i] - 0xDC00);
    }
    rtl::AppendUtf8(name, c);
  }
  return name;
}

[[noreturn]] void RaiseFileError(const std::string& FileName, std::string_view What, int Error) {
  char text[256];
  const char* reason = strerror_r(Error, text, sizeof text);
  throw rtl::EStreamError(std::string(What) + " \"" + FileName + "\": " + reason);
}

// Closes a descriptor on every path.
class TFileDescriptor {
 public:
  explicit TFileDescriptor(int Fd) : FFd(Fd) {}
  ~TFileDescriptor() {
    if (FFd >= 0) ::close(FFd);
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  int Get() const { return FFd; }
  // Hands the descriptor over and leaves -1 behind, so the destructor does not close it a second
  // time.
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }

 private:
  int FFd;
};

}  // namespace

// ---------------------------------------------------------------------------
// TMORVATParam

TMORVATParam::TMORVATParam() = default;

TMORVATParam::TMORVATParam(TMORVATParams* AParams) {
  if (AParams != nullptr) SetCollection(AParams);
}

TMORVATParam::~TMORVATParam() = default;

TMORVATParams* TMORVATParam::Params() const {
  return dynamic_cast<TMORVATParams*>(Collection());
}

// Finds the item that holds the value for this name: the first one of it, or the parameter itself
// when it has no name or no collection. With markers a, b and A, the third one answers with the
// first. The const_cast lets this const method return the parameter itself as something setters
// can change.
TMORVATParam* TMORVATParam::ParamRef() const {
  TMORVATParams* params = Params();
  // The item is looked up again only when none is remembered or the collection's stamp has moved
  // on. Comparing stamps lets one increment age the references of all items without visiting them.
  if (FParamRef == nullptr || (params != nullptr && FParamRefStamp != params->FReferenceStamp)) {
    TMORVATParam* first = nullptr;
    if (params != nullptr && !FName.empty()) first = params->FindParam(FName);
    FParamRef = first != nullptr ? first : const_cast<TMORVATParam*>(this);
    if (params != nullptr) FParamRefStamp = params->FReferenceStamp;
  }
  return FParamRef;
}

void TMORVATParam::SetName(const std::u16string& Value) {
  if (Value == FName) return;
  FName = Value;
  if (TMORVATParams* params = Params()) {
    // The index is dropped only if this item is in it under the old name. An item just added is
    // not, so CreateParam can fill a collection without the index being rebuilt for each name.
    if (FNamedStamp == params->FNamesStamp) params->ForgetNames();
    // The new name may join this item to another one or part them, so the remembered items have to
    // be looked up again.
    params->ClearReferences();
  }
  Changed(false);
}

TFieldType TMORVATParam::DataType() const {
  return ParamRef()->FDataType;
}

// Outside design time this clears the value, so a type must be set before the value; where a value
// has to survive, the code writes FDataType of the ParamRef item directly.
void TMORVATParam::SetDataType(TFieldType Value) {
  TMORVATParam* ref = ParamRef();
  ref->FDataType = Value;
  const TMORVATParams* params = Params();
  const TComponent* owner = params != nullptr ? params->OwnerComponent() : nullptr;
  const bool designing = owner != nullptr && owner->Designing();
  if (!designing || ref->IsNull()) {
    ref->Clear();
    return;
  }
  // At design time a value keeps what it can of itself in the new type.
  TVarKind kind = TVarKind::Text;
  switch (Value) {
    case ftSmallint:
    case ftWord:
      kind = TVarKind::SmallInt;
      break;
    case ftInteger:
    case ftAutoInc:
      kind = TVarKind::Integer;
      break;
    case ftBoolean:
      kind = TVarKind::Boolean;
      break;
    case ftFloat:
      kind = TVarKind::Double;
      break;
    case ftCurrency:
    case ftBCD:
      kind = TVarKind::Currency;
      break;
    case ftDate:
    case ftTime:
    case ftDateTime:
      kind = TVarKind::Date;
      break;
    case ftVariant:
    case ftInterface:
    case ftIDispatch:
      return;
    case ftUnknown:
    case ftCursor:
    case ftLargeint:
    case ftADT:
    case ftArray:
    case ftReference:
    case ftDataSet:
      ref->Clear();
      return;
    default:
      break;
  }
  try {
    ref->FData = ref->FData.ConvertTo(kind);
  } catch (const EVariantError&) {
    ref->Clear();
  }
}

// A reference into the shared item, not a copy: it changes with the next assignment to a parameter
// of this name and must not outlive that item.
const Variant& TMORVATParam::Value() const {
  return ParamRef()->FData;
}

void TMORVATParam::SetValue(const Variant& Value) {
  TMORVATParam* ref = ParamRef();
  ref->FBound = !Value.IsEmpty();
  ref->FNull = Value.IsClear();
  // Only a parameter without a type takes one from the value. A known type stays, even if the
  // value is of another kind, such as a text in an ftInteger parameter.
  if (ref->FDataType == ftUnknown) ref->FDataType = TParam::TypeOfValue(Value);
  ref->FData = Value;
}

bool TMORVATParam::Bound() const {
  return ParamRef()->FBound;
}

void TMORVATParam::SetBound(bool Value) {
  ParamRef()->FBound = Value;
}

bool TMORVATParam::IsNull() const {
  const TMORVATParam* ref = ParamRef();
  return ref->FNull || ref->FData.IsClear();
}

void TMORVATParam::Clear() {
  TMORVATParam* ref = ParamRef();
  // Type and bound flag stay as they are, so callers that want a bound NULL call SetBound after
  // this.
  ref->FNull = true;
  ref->FData = Variant();
}

void TMORVATParam::SetTypedValue(TFieldType DataType, const Variant& Value) {
  // The type goes in first: SetValue would otherwise pick one for an untyped parameter from the
  // value. Writing the field also spares the clearing SetDataType does.
  ParamRef()->FDataType = DataType;
  SetValue(Value);
}

std::string TMORVATParam::Setting() const {
  return "parameter '" + MessageText(FName) + "'";
}

void TMORVATParam::RaiseOutOfRange(std::string_view Form) const {
  throw EVariantOverflowError("The value of " + Setting() + " is out of range for " +
                              std::string(Form));
}

void TMORVATParam::RaiseTypeError() const {
  const TMORVATParams* params = Params();
  DatabaseErrorFmt(IsUnsupportedType(DataType()) ? messages::ParamUnsupportedType
                                                 : dataset::messages::FieldUnknownType,
                   {MessageText(FName)}, params != nullptr ? params->OwnerComponent() : nullptr);
}

// ---- Typed accessors

bool TMORVATParam::AsBoolean() const {
  // NULL reads as the zero value of the type asked for, here and in the accessors below; callers
  // that must tell it from 0 ask IsNull.
  return IsNull() ? false : Value().AsBoolean();
}

void TMORVATParam::SetAsBoolean(bool Value) {
  SetTypedValue(ftBoolean, Variant(Value));
}

double TMORVATParam::AsFloat() const {
  return IsNull() ? 0 : Value().AsDouble();
}

void TMORVATParam::SetAsFloat(double Value) {
  SetTypedValue(ftFloat, Variant(Value));
}

rtl::Currency TMORVATParam::AsCurrency() const {
  return IsNull() ? 0 : Value().AsCurrency();
}

void TMORVATParam::SetAsCurrency(rtl::Currency Value) {
  SetTypedValue(ftCurrency, Variant::FromCurrency(Value));
}

rtl::Currency TMORVATParam::AsBCD() const {
  return AsCurrency();
}

void TMORVATParam::SetAsBCD(rtl::Currency Value) {
  SetTypedValue(ftBCD, Variant::FromCurrency(Value));
}

std::int32_t TMORVATParam::AsInteger() const {
  return IsNull() ? 0 : Value().AsInteger();
}

void TMORVATParam::SetAsInteger(std::int32_t Value) {
  SetTypedValue(ftInteger, Variant(Value));
}

std::int32_t TMORVATParam::AsSmallInt() const {
  return IsNull() ? 0 : Value().ConvertTo(TVarKind::SmallInt).AsInteger();
}

void TMORVATParam::SetAsSmallInt(std::int32_t Value) {
  // The test comes before SetTypedValue, so a value out of range leaves type and value untouched.
  // -32768 and 32767 still pass.
  if (Value < std::numeric_limits<std::int16_t>::min() ||
      Value > std::numeric_limits<std::int16_t>::max())
    RaiseOutOfRange("Smallint");
  SetTypedValue(ftSmallint, Variant(Value));
}

std::int32_t TMORVATParam::AsWord() const {
  return IsNull() ? 0 : Value().ConvertTo(TVarKind::Word).AsInteger();
}

void TMORVATParam::SetAsWord(std::int32_t Value) {
  if (Value < 0 || Value > std::numeric_limits<std::uint16_t>::max()) RaiseOutOfRange("Word");
  SetTypedValue(ftWord, Variant(Value));
}

std::int64_t TMORVATParam::AsLargeInt() const {
  return IsNull() ? 0 : Value().AsInt64();
}

void TMORVATParam::SetAsLargeInt(std::int64_t Value) {
  SetTypedValue(ftLargeint, Variant(Value));
}

std::u16string TMORVATParam::AsString() const {
  if (IsNull()) return std::u16string();
  if (DataType() == ftBoolean) return Value().AsBoolean() ? u"True" : u"False";
  return Value().AsText();
}

void TMORVATParam::SetAsString(const std::u16string& Value) {
  SetTypedValue(ftString, Variant(Value));
}

void TMORVATParam::SetAsMemo(const std::u16string& Value) {
  SetTypedValue(ftMemo, Variant(Value));
}

std::string TMORVATParam::AsBlob() const {
  if (IsNull()) return std::string();
  const Variant& value = Value();
  if (value.Kind() == TVarKind::Text) return EngineText(value.AsText(), Setting());
  return value.AsBytes();
}

void TMORVATParam::SetAsBlob(std::string Value) {
  SetTypedValue(ftBlob, Variant::FromBytes(std::move(Value)));
}

rtl::TDateTime TMORVATParam::AsDateTime() const {
  return IsNull() ? 0 : Value().AsDateTime();
}

void TMORVATParam::SetAsDate(rtl::TDateTime Value) {
  SetTypedValue(ftDate, Variant::FromDate(Value));
}

void TMORVATParam::SetAsTime(rtl::TDateTime Value) {
  SetTypedValue(ftTime, Variant::FromDate(Value));
}

void TMORVATParam::SetAsDateTime(rtl::TDateTime Value) {
  SetTypedValue(ftDateTime, Variant::FromDate(Value));
}

void TMORVATParam::SetText(const std::u16string& Value) {
  SetValue(Variant(Value));
}

// ---- Copying

void TMORVATParam::AssignFieldValue(const TField* Field, const Variant& Value) {
  if (Field == nullptr) return;
  // The field's own type is not taken in two cases: a fixed-length string field gives ftFixedChar,
  // and a memo field with a size over 512 is treated as an ordinary string.
  TFieldType type = Field->DataType();
  if (const auto* text = dynamic_cast<const TStringField*>(Field);
      text != nullptr && text->FixedChar)
    type = ftFixedChar;
  else if (type == ftMemo && Field->Size() > static_cast<int>(MaxEngineStringLength))
    type = ftString;
  SetDataType(type);
  if (Value.IsClear())
    Clear();
  else
    SetValue(Value);
  // Last, and for NULL too: SetValue sets the flag from the value and Clear does not touch it.
  SetBound(true);
}

void TMORVATParam::AssignField(const TField* Field) {
  if (Field == nullptr) return;
  AssignFieldValue(Field, Field->Value());
  SetName(Field->FieldName());
}

void TMORVATParam::Assign(const TPersistent* Source) {
  // The name first, so that the value goes to the item that stands for the
  // new name.
  if (const auto* param = dynamic_cast<const TMORVATParam*>(Source)) {
    if (param == this) return;
    SetName(param->FName);
    ParamRef()->FDataType = param->DataType();
    if (param->IsNull())
      Clear();
    else
      SetValue(param->Value());
    SetBound(param->Bound());
    return;
  }
  if (const auto* param = dynamic_cast<const TParam*>(Source)) {
    SetName(param->Name());
    ParamRef()->FDataType = param->DataType();
    const Variant& value = param->Value();
    // An array with elements is turned into plain bytes; an empty one has none to give and is
    // taken over as it is.
    if (param->IsNull())
      Clear();
    else if (value.IsArray() && value.ElementCount() > 0)
      SetValue(Variant::FromBytes(value.AsBytes()));
    else
      SetValue(value);
    SetBound(param->Bound());
    return;
  }
  if (const auto* field = dynamic_cast<const TField*>(Source)) {
    AssignField(field);
    return;
  }
  TCollectionItem::Assign(Source);
}

void TMORVATParam::AssignStrings(const rtl::TStrings& Strings) {
  SetAsMemo(Strings.Text());
}

void TMORVATParam::AssignTo(TPersistent* Destination) const {
  if (auto* field = dynamic_cast<TField*>(Destination)) {
    field->SetValue(Value());
    return;
  }
  if (auto* param = dynamic_cast<TParam*>(Destination)) {
    TCollection* collection = param->Collection();
    // The bracket joins the four changes below into one notice. EndUpdate must follow on the
    // failing path too, or the collection would hold back its updates from then on, hence the
    // catch that passes the error on.
    if (collection != nullptr) collection->BeginUpdate();
    try {
      param->SetDataType(DataType());
      if (IsNull())
        param->Clear();
      else
        param->SetValue(Value());
      param->SetBound(Bound());
      param->SetName(FName);
    } catch (...) {
      if (collection != nullptr) collection->EndUpdate();
      throw;
    }
    if (collection != nullptr) collection->EndUpdate();
    return;
  }
  TCollectionItem::AssignTo(Destination);
}

std::u16string TMORVATParam::DisplayName() const {
  return FName.empty() ? TCollectionItem::DisplayName() : FName;
}

bool TMORVATParam::IsEqual(const TMORVATParam& Other) const {
  // The kinds are compared as well, so an integer 7 and the text "7" count as different. So do the
  // names a and A, although FindParam takes them for the same.
  return Value().Kind() == Other.Value().Kind() && Value() == Other.Value() &&
         FName == Other.FName && DataType() == Other.DataType() && IsNull() == Other.IsNull() &&
         Bound() == Other.Bound();
}

// ---- The buffer form

std::string TMORVATParam::EngineString() const {
  return EngineText(AsString(), Setting());
}

std::int32_t TMORVATParam::GetDataSize() const {
  const TFieldType type = DataType();
  // A fixed size holds for NULL as well; the measuring below is for texts, bytes and BLOBs, where
  // the current value decides. Counted in the engine's bytes, "æb" needs 2 + 1 = 3.
  if (const std::int32_t size = FixedDataSize(type); size != 0) return size;
  std::int64_t size = 0;
  if (type == ftBytes || type == ftVarBytes) {
    const Variant& value = Value();
    if (value.IsArray())
      size = value.ElementCount();
    else if (value.Kind() == TVarKind::Bytes)
      size = static_cast<std::int64_t>(value.AsBytes().size());
  } else if (IsBlobType(type) && type != ftMemo) {
    size = static_cast<std::int64_t>(AsBlob().size());
  } else if (IsStringType(type) || type == ftMemo) {
    size = static_cast<std::int64_t>(EngineString().size()) + 1;
  } else {
    RaiseTypeError();
  }
  if (size > MaxBlobLength) RaiseOutOfRange("a parameter value");
  return static_cast<std::int32_t>(size);
}

void TMORVATParam::GetData(std::span<std::uint8_t> Buffer) const {
  const TFieldType type = DataType();
  const std::int32_t size = GetDataSize();
  if (Buffer.size() < static_cast<std::size_t>(size)) RaiseOutOfRange("its buffer");
  std::uint8_t* out = Buffer.data();
  // Days outside 1 to 3652059 are refused for dates and date-times. A pure time skips the test,
  // since its day part is not written.
  auto stamp = [this](bool CheckDay) {
    const rtl::TTimeStamp stamp = rtl::DateTimeToTimeStamp(AsDateTime());
    if (CheckDay && (stamp.Date < 1 || stamp.Date > LastEngineDay))
      RaiseOutOfRange("the engine's dates");
    return stamp;
  };
  switch (type) {
    case ftSmallint:
      StoreLE<std::int16_t>(out, static_cast<std::int16_t>(AsSmallInt()));
      return;
    case ftWord:
      StoreLE<std::uint16_t>(out, static_cast<std::uint16_t>(AsWord()));
      return;
    case ftBoolean:
      StoreLE<std::uint16_t>(out, AsBoolean() ? 1 : 0);
      return;
    case ftInteger:
    case ftAutoInc:
      StoreLE<std::int32_t>(out, AsInteger());
      return;
    case ftDate:
      StoreLE<std::int32_t>(out, stamp(true).Date);
      return;
    case ftTime:
      StoreLE<std::int32_t>(out, stamp(false).Time);
      return;
    case ftFloat:
      StoreLE<double>(out, AsFloat());
      return;
    case ftCurrency:
      StoreLE<double>(out,
                      static_cast<double>(AsCurrency()) / static_cast<double>(rtl::CurrencyScale));
      return;
    case ftDateTime:
      StoreLE<double>(out, rtl::TimeStampToMSecs(stamp(true)));
      return;
    case ftLargeint:
      StoreLE<std::int64_t>(out, AsLargeInt());
      return;
    case ftBCD:
      rtl::CurrencyToBcd(AsBCD(), 32, 4, out);
      return;
    default:
      break;
  }
  std::string bytes;
  if (type == ftBytes || type == ftVarBytes) {
    if (size > 0) bytes = Value().AsBytes();
  } else if (IsBlobType(type) && type != ftMemo) {
    bytes = AsBlob();
  } else {
    // A text, zero-terminated; a memo's too.
    bytes = EngineString();
    bytes.push_back('\0');
  }
  // The zero appended above is the one GetDataSize counted, so for a text size matches the length
  // of bytes.
  std::memcpy(out, bytes.data(), static_cast<std::size_t>(size));
}

void TMORVATParam::SetData(const void* Buffer, std::size_t Size) {
  const TFieldType type = DataType();
  if (type == ftUnknown || IsUnsupportedType(type)) RaiseTypeError();
  // For texts, bytes and BLOBs the size to reach is 0, so they pass with whatever they bring. An
  // integer with 2 bytes instead of 4 stops here, before it is read; surplus bytes of a fixed-size
  // type are ignored.
  if (Size < static_cast<std::size_t>(FixedDataSize(type))) {
    const TMORVATParams* params = Params();
    DatabaseErrorFmt(messages::InvalidParamValueSize, {MessageText(FName)},
                     params != nullptr ? params->OwnerComponent() : nullptr);
  }
  const auto* in = static_cast<const std::uint8_t*>(Buffer);
  switch (type) {
    case ftSmallint:
      SetAsSmallInt(LoadLE<std::int16_t>(in));
      return;
    case ftWord:
      SetAsWord(LoadLE<std::uint16_t>(in));
      return;
    case ftBoolean:
      SetAsBoolean(LoadLE<std::uint16_t>(in) != 0);
      return;
    case ftInteger:
    case ftAutoInc:
      SetAsInteger(LoadLE<std::int32_t>(in));
      return;
    case ftDate:
      SetAsDate(rtl::TimeStampToDateTime({.Time = 0, .Date = LoadLE<std::int32_t>(in)}));
      return;
    case ftTime: {
      const std::int32_t msecs = LoadLE<std::int32_t>(in);
      // A day has 86,400,000 milliseconds, so 86,399,999 is the last time accepted. 21,600,000
      // becomes 0.25, six in the morning.
      if (msecs < 0 || msecs >= rtl::MSecsPerDay) RaiseOutOfRange("a time of day");
      SetAsTime(static_cast<double>(msecs) / rtl::MSecsPerDay);
      return;
    }
    case ftFloat:
      SetAsFloat(LoadLE<double>(in));
      return;
    case ftCurrency:
      SetAsCurrency(Variant(LoadLE<double>(in)).AsCurrency());
      return;
    case ftDateTime:
      SetAsDateTime(rtl::TimeStampToDateTime(rtl::MSecsToTimeStamp(LoadLE<double>(in))));
      return;
    case ftLargeint:
      SetAsLargeInt(LoadLE<std::int64_t>(in));
      return;
    case ftBCD:
      SetAsBCD(rtl::BcdToCurrency(in));
      return;
    case ftBytes:
    case ftVarBytes:
      // SetValue and not a typed setter, so that ftBytes and ftVarBytes keep their difference. The
      // explicit length carries zeros inside the bytes.
      SetValue(Variant::ByteArray(std::string_view(reinterpret_cast<const char*>(in), Size)));
      return;
    case ftMemo:
      SetAsMemo(FrameworkText(ZeroTerminated(in, Size)));
      return;
    default:
      break;
  }
  if (IsBlobType(type))
    SetBlobData(in, Size);
  else
    SetValue(Variant(FrameworkText(ZeroTerminated(in, Size))));
}

void TMORVATParam::SetBlobData(const void* Buffer, std::size_t Size) {
  SetAsBlob(Size == 0 ? std::string() : std::string(static_cast<const char*>(Buffer), Size));
}

// ---- Streams and files

void TMORVATParam::LoadFromStream(rtl::TStream& Stream, TFieldType BlobType) {
  Stream.SetPosition(0);
  const std::int64_t size = Stream.Size();
  std::string bytes(static_cast<std::size_t>(size), '\0');
  Stream.ReadBuffer(bytes.data(), size);
  SetAsBlob(std::move(bytes));
  // After SetAsBlob, which has just set ftBlob.
  ParamRef()->FDataType = BlobType;
}

void TMORVATParam::SaveToStream(rtl::TStream& Stream) const {
  // Made before the stream is moved: a text that cannot be converted raises with the stream still
  // untouched.
  const std::string bytes = AsBlob();
  Stream.SetPosition(0);
  Stream.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

void TMORVATParam::LoadFromFile(const std::u16string& FileName, TFieldType BlobType) {
  const std::string path = SystemFileName(FileName);
  TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) RaiseFileError(path, "Cannot open file", errno);
  // Others may read the file meanwhile, not write it.
  if (::flock(file.Get(), LOCK_SH | LOCK_NB) != 0) RaiseFileError(path, "Cannot open file", errno);
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t count = ::read(file.Get(), chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) RaiseFileError(path, "Cannot read file", errno);
    if (count == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(count));
  }
  // Only now, with the whole file read, does the parameter change; an error above leaves the old
  // value.
  SetAsBlob(std::move(bytes));
  ParamRef()->FDataType = BlobType;
}

void TMORVATParam::SaveToFile(const std::u16string& FileName) const {
  const std::string bytes = AsBlob();
  const std::string path = SystemFileName(FileName);
  // No O_TRUNC here: the file is emptied only after the exclusive lock is held. Otherwise a file
  // another program has locked would lose its contents before the lock could be refused.
  TFileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (file.Get() < 0) RaiseFileError(path, "Cannot create file", errno);
  if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0 || ::ftruncate(file.Get(), 0) != 0)
    RaiseFileError(path, "Cannot create file", errno);
  // write may take fewer bytes than offered, so the rest is sent again from where it stopped.
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(file.Get(), bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) RaiseFileError(path, "Cannot write file", errno);
    written += static_cast<std::size_t>(count);
  }
  // Some write errors, as on network file systems, show up only when the file is closed, so the
  // result counts. Release comes first, or the destructor would close the same number again.
  if (::close(file.Release()) != 0) RaiseFileError(path, "Cannot write file", errno);
}

// ---- The engine's slot

bool TMORVATParam::IsLongString() const {
  const TFieldType type = DataType();
  // Length is counted in the engine's bytes, without the closing zero: 512 stay a string, 513 make
  // a memo. NULL has no text to measure.
  return (type == ftString || type == ftFixedChar || type == ftWideString) && !IsNull() &&
         EngineString().size() > MaxEngineStringLength;
}

TMORVATDataType TMORVATParam::EngineDataType() const {
  // The type depends on the value as well, so a definition built earlier no longer fits after a
  // longer text has been assigned.
  if (IsLongString()) return dtBlob;
  return EngineTypeOf(DataType()).first;
}

TMORVATSubType TMORVATParam::EngineSubType() const {
  if (IsLongString()) return sbMemo;
  return EngineTypeOf(DataType()).second;
}

std::int32_t TMORVATParam::EngineDataSize() const {
  if (EngineDataType() == dtBlob) return BlobSlotSize;
  return GetDataSize();
}

void TMORVATParam::WriteEngineValue(std::span<std::uint8_t> Value, std::string& BlobCopy) const {
  // Emptied first, so that a BLOB left from another parameter does not go along with a value that
  // fits its slot or with a failed one.
  BlobCopy.clear();
  if (EngineDataType() != dtBlob) {
    GetData(Value);
    return;
  }
  if (Value.size() < static_cast<std::size_t>(BlobSlotSize)) RaiseOutOfRange("its buffer");
  // A long string goes without the closing zero GetData would add, since the length stands in the
  // slot. NULL leaves the copy empty and the length 0.
  if (!IsNull()) BlobCopy = IsBlobType(DataType()) ? AsBlob() : EngineString();
  if (static_cast<std::int64_t>(BlobCopy.size()) > MaxBlobLength) {
    BlobCopy.clear();
    RaiseOutOfRange("a parameter value");
  }
  StoreLE<std::uint32_t>(Value.data(), static_cast<std::uint32_t>(BlobCopy.size()));
  // The pointer word stays zero: the bytes travel beside the buffer.
  StoreLE<std::uint32_t>(Value.data() + 4, 0);
}

void TMORVATParam::ReadEngineValue(std::span<const std::uint8_t> Value, const void* BlobBytes) {
  // The type must have been set from the definition by now, for it decides how the slot is read.
  if (!IsBlobType(DataType())) {
    SetData(Value.data(), Value.size());
    return;
  }
  if (Value.size() < static_cast<std::size_t>(BlobSlotSize)) RaiseOutOfRange("its buffer");
  const std::uint32_t length = LoadLE<std::uint32_t>(Value.data());
  // A length without bytes would make the view below read from null; a length of 0 needs no bytes.
  if (length > MaxBlobLength || (length > 0 && BlobBytes == nullptr))
    RaiseOutOfRange("a parameter value");
  // The type stays the one the engine gave: a memo's bytes are its text.
  const TFieldType type = DataType();
  const std::string_view bytes(static_cast<const char*>(BlobBytes), length);
  // Unlike SetData, this takes a memo to its full length, zeros included. SetValue keeps the type,
  // which SetAsMemo or SetAsBlob would replace.
  if (type == ftMemo || type == ftFmtMemo)
    SetValue(Variant(FrameworkText(bytes)));
  else
    SetValue(Variant::FromBytes(std::string(bytes)));
}

void TMORVATParam::SetEngineType(TMORVATDataType DataType, TMORVATSubType SubType) {
  if (DataType == dtUnknown) return;
  TMORVATFieldDefinition definition;
  definition.DataType = DataType;
  definition.SubType = SubType;
  // The field is written directly, so a value already there survives the new type.
  ParamRef()->FDataType = ReadFieldDefinition(definition).FieldType;
}

// ---------------------------------------------------------------------------
// TMORVATParams

TMORVATParams::TMORVATParams(TPersistent* Owner)
    : TOwnedCollection(Owner, []() -> TCollectionItem* { return new TMORVATParam(); }) {}

TMORVATParams::~TMORVATParams() = default;

const TComponent* TMORVATParams::OwnerComponent() const {
  return dynamic_cast<const TComponent*>(Owner());
}

void TMORVATParams::ClearReferences() const {
  ++FReferenceStamp;
}

void TMORVATParams::ForgetNames() const {
  if (FNamesCount == 0) return;
  // The old stamp in the items now tells SetName that they are no longer in the index.
  ++FNamesStamp;
  FNames.clear();
  FNamesCount = 0;
}

void TMORVATParams::Update(TCollectionItem* Item) {
  // The name index stays, because the changes that matter to it come through SetName, ItemMoved or
  // Notify.
  ClearReferences();
  TOwnedCollection::Update(Item);
}

void TMORVATParams::ItemMoved(TCollectionItem* Item) {
  // The order decides which item of a name is the first, so a move can make another one stand for
  // the name.
  ClearReferences();
  ForgetNames();
  TOwnedCollection::ItemMoved(Item);
}

void TMORVATParams::Notify(TCollectionItem* Item, TCollectionNotification Action) {
  // Announced at once, also inside an update bracket: no reference may
  // outlive the item it points to. An item added goes at the end, where
  // the name index finds it.
  ClearReferences();
  if (Action != cnAdded) ForgetNames();
  // An item on its way out is no longer a parameter.
  if (auto* param = dynamic_cast<TMORVATParam*>(Item)) param->FParamRef = nullptr;
  TOwnedCollection::Notify(Item, Action);
}

TMORVATParam* TMORVATParams::Item(int Index) const {
  // Gives the item itself, where Items gives the one that stands for its name. The two differ for
  // a repeated name.
  return static_cast<TMORVATParam*>(TCollection::Items(Index));
}

TMORVATParam* TMORVATParams::Items(int Index) const {
  return Item(Index)->ParamRef();
}

TMORVATParam* TMORVATParams::AddParam() {
  return static_cast<TMORVATParam*>(TCollection::Add());
}

TMORVATParam* TMORVATParams::CreateParam(TFieldType DataType, const std::u16string& Name) {
  TMORVATParam* param = AddParam();
  // The name goes first, since SetDataType works on the item that stands for it. With a repeated
  // name the type lands in the first item, whose value is cleared outside design time.
  param->SetName(Name);
  param->SetDataType(DataType);
  return param;
}

TMORVATParam* TMORVATParams::FindParam(std::u16string_view Name) const {
  // Names are the same when their letters are, in upper case.
  const auto upper = [](std::u16string_view Text) {
    std::u16string folded(Text);
    for (char16_t& c : folded)
      c = rtl::WideUpperChar(c);
    return folded;
  };
  // FNamesCount is how far the index reaches, so a search takes in only the items added since the
  // last one. emplace keeps an entry that is there: for a, b, A the key A stays with the first
  // item.
  for (; FNamesCount < Count(); ++FNamesCount) {
    TMORVATParam* param = Item(FNamesCount);
    param->FNamedStamp = FNamesStamp;
    FNames.emplace(upper(param->Name()), param);
  }
  const auto found = FNames.find(upper(Name));
  return found != FNames.end() ? found->second : nullptr;
}

TMORVATParam* TMORVATParams::ParamByName(std::u16string_view Name) const {
  TMORVATParam* param = FindParam(Name);
  if (param == nullptr)
    DatabaseErrorFmt(dataset::messages::ParameterNotFound, {MessageText(Name)}, OwnerComponent());
  return param;
}

void TMORVATParams::AssignValues(const TMORVATParams& Source) {
  // The targets found before any is assigned: an assignment that changes a
  // name's letter case would make the search start again for the next.
  std::vector<std::pair<TMORVATParam*, const TMORVATParam*>> pairs;
  for (int i = 0; i < Source.Count(); ++i)
    if (TMORVATParam* target = FindParam(Source.Item(i)->Name()))
      pairs.emplace_back(target, Source.Item(i));
  for (const auto& [target, source] : pairs)
    target->Assign(source);
}

void TMORVATParams::AssignValues(const TParams& Source) {
  std::vector<std::pair<TMORVATParam*, const TParam*>> pairs;
  for (int i = 0; i < Source.Count(); ++i)
    if (TMORVATParam* target = FindParam(Source.Items(i)->Name()))
      pairs.emplace_back(target, Source.Items(i));
  for (const auto& [target, source] : pairs)
    target->Assign(source);
}

bool TMORVATParams::IsEqual(const TMORVATParams& Other) const {
  if (Count() != Other.Count()) return false;
  for (int i = 0; i < Count(); ++i)
    if (!Items(i)->IsEqual(*Other.Items(i))) return false;
  return true;
}

Variant TMORVATParams::ParamValues(std::u16string_view Names) const {
  if (Names.find(u';') == std::u16string_view::npos) return ParamByName(Names)->Value();
  std::vector<Variant> values;
  for (const std::u16string_view name : SplitNames(Names))
    values.push_back(ParamByName(name)->Value());
  return Variant::ArrayOf(std::move(values));
}

void TMORVATParams::SetParamValues(std::u16string_view Names, const Variant& Value) {
  if (Names.find(u';') == std::u16string_view::npos) {
    ParamByName(Names)->SetValue(Value);
    return;
  }
  // All names are looked up before a value is set, so an unknown one raises with the parameters
  // unchanged.
  std::vector<TMORVATParam*> params;
  for (const std::u16string_view name : SplitNames(Names))
    params.push_back(ParamByName(name));
  // Element i of the array for the i-th name; a short array or a value that
  // is no array raises the variant's index error before anything changes.
  if (!Value.IsArray()) throw EVariantError("The variant is not an array");
  for (std::size_t i = 0; i < params.size(); ++i)
    Value.Element(Value.LowBound() + static_cast<int>(i));
  // An array may start at another index than 0: with a low bound of 1, the second name takes
  // element 2. Elements beyond the names are ignored.
  for (std::size_t i = 0; i < params.size(); ++i)
    params[i]->SetValue(Value.Element(Value.LowBound() + static_cast<int>(i)));
}

}  // namespace morvat
