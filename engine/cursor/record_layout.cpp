#include "engine/cursor/record_layout.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <compare>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/bcd.h"
#include "engine/base/literals.h"
#include "engine/base/locale_compare.h"
#include "engine/base/name_helpers.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/expr/expr_token.h"
#include "engine/expr/value_conversion.h"
#include "engine/storage/engine_manager.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/numbers.h"

namespace morvat {

namespace {

// The last stamp of physical fields given out, by any layout.
std::atomic<std::uint64_t> GLastPhysicalFieldsStamp{0};

constexpr std::size_t NotNullByteSize = 1;
// A BLOB field's value as PutField and GetField see it: its BLOB reference
// (the signature after it is not part of the value).
constexpr std::size_t BlobReferenceSize = sizeof(std::int32_t);

bool IsPseudoField(const TMORVATFieldDefinition& Field) {
  return &Field == &RecordIDFieldDefinition || &Field == &RecordHashFieldDefinition;
}

bool IsAutoIncField(const TMORVATFieldDefinition& Field) {
  return Field.DataType == dtInteger && Field.SubType == sbAutoInc;
}

// The value bytes that the operations on the field read or write: a field
// with fewer is damaged. A string needs room for its terminator; bytes and
// varbytes are copied as they are, whatever their size.
std::size_t MinimumDataSize(const TMORVATFieldDefinition& Field) {
  if (Field.DataType == dtString) return 1;
  if (Field.DataType == dtBytes || Field.DataType == dtVarBytes) return 0;
  TMORVATFieldDefinition sized = Field;
  SetFieldDataSize(sized);
  return sized.DataSize;
}

const TMORVATFieldDefinition* FindDefinition(std::span<const TMORVATFieldDefinition> Fields,
                                             std::int32_t FieldNum, bool ByNumber) {
  if (FieldNum == RecordIDFieldNum) return &RecordIDFieldDefinition;
  if (FieldNum == RecordHashFieldNum) return &RecordHashFieldDefinition;
  if (ByNumber) {
    for (const TMORVATFieldDefinition& field : Fields)
      if (field.FieldNum == FieldNum) return &field;
    return nullptr;
  }
  if (FieldNum < 1 || static_cast<std::size_t>(FieldNum) > Fields.size()) return nullptr;
  return &Fields[static_cast<std::size_t>(FieldNum) - 1];
}

void GetValue(const TMORVATFieldDefinition& Field, const std::uint8_t* Record, void* FieldBuffer,
              bool& IsBlank) {
  if (IsPseudoField(Field)) {
    IsBlank = false;
    if (FieldBuffer != nullptr) std::memcpy(FieldBuffer, Record + Field.Offset, Field.DataSize);
    return;
  }
  IsBlank = Record[Field.Offset] == 0;
  if (FieldBuffer != nullptr) {
    const std::size_t size = Field.DataType == dtBlob ? BlobReferenceSize : Field.DataSize;
    std::memcpy(FieldBuffer, Record + Field.Offset + NotNullByteSize, size);
  }
}

// ---------------------------------------------------------------------------
// Constants: default and constraint texts in a field's record form

constexpr std::string_view CurrentGUID = "CURRENT_GUID";
constexpr std::string_view CurrentDate = "CURRENT_DATE";
constexpr std::string_view CurrentTime = "CURRENT_TIME";
constexpr std::string_view CurrentTimestamp = "CURRENT_TIMESTAMP";

// Room for a text of MaxFieldTextLength characters and its terminator, a
// GUID, and the value of every type that has a constant form.
struct TConstant {
  alignas(8) std::array<std::uint8_t, 128> Bytes{};
};
static_assert(sizeof(TConstant) > MaxFieldTextLength && sizeof(TConstant) >= BcdSize);

void StoreText(std::string_view Text, TConstant& Value) {
  const std::size_t length = std::min(Text.size(), Value.Bytes.size() - 1);
  std::memcpy(Value.Bytes.data(), Text.data(), length);
  Value.Bytes[length] = 0;
}

// The engine clock's date and time, read at the first use and then kept, so
// that all fields of one record see the same moment.
class TMoment {
 public:
  const rtl::TTimeStamp& Get() {
    if (!FTaken) {
      FStamp = rtl::DateTimeToTimeStamp(GetEngineManager().Clock().Now());
      FTaken = true;
    }
    return FStamp;
  }
  std::int32_t Date() { return Get().Date; }
  std::int32_t Time() { return Get().Time; }

 private:
  bool FTaken = false;
  rtl::TTimeStamp FStamp;
};

double EngineTimeStamp(std::int32_t Date, std::int32_t Time) {
  return static_cast<double>(Date) * rtl::MSecsPerDay + Time;
}

std::int32_t IntegerInRange(std::string_view Text, std::int32_t Low, std::int32_t High) {
  const std::int32_t value = EngineStrToInt(Text);
  if (value < Low || value > High) RaiseConvertError("'%s' is not a valid integer value", {Text});
  return value;
}

// Converts the text for the field in the engine's literal forms; the
// CURRENT_ words take the moment. False for the types whose constant is
// DataSize zero bytes (bytes, varbytes and any other). A text that does not
// convert raises the conversion error.
bool ConvertConstant(const TMORVATFieldDefinition& Field, std::string_view Text, TMoment& Now,
                     TConstant& Value) {
  std::uint8_t* bytes = Value.Bytes.data();
  switch (Field.DataType) {
    case dtString:
      if (AnsiSameText(Text, CurrentGUID))
        StoreText(NewGUIDStr(), Value);
      else
        StoreText(Text, Value);
      return true;
    case dtDate:
      StoreLE<std::int32_t>(bytes,
                            AnsiSameText(Text, CurrentDate) ? Now.Date() : EngineStrToDate(Text));
      return true;
    case dtBoolean:
      StoreLE<std::uint16_t>(bytes, EngineStrToBoolean(Text) ? 1 : 0);
      return true;
    case dtSmallInt:
      StoreLE<std::int16_t>(bytes, static_cast<std::int16_t>(IntegerInRange(Text, -32768, 32767)));
      return true;
    case dtWord:
      StoreLE<std::uint16_t>(bytes, static_cast<std::uint16_t>(IntegerInRange(Text, 0, 65535)));
      return true;
    case dtInteger:
      StoreLE<std::int32_t>(bytes, EngineStrToInt(Text));
      return true;
    case dtFloat:
      StoreLE<double>(bytes, EngineStrToFloat(Text));
      return true;
    case dtBCD:
      CurrencyToBcd(Field.DataDecimals, bytes, EngineStrToCurr(Text));
      return true;
    case dtTime:
      StoreLE<std::int32_t>(bytes,
                            AnsiSameText(Text, CurrentTime) ? Now.Time() : EngineStrToTime(Text));
      return true;
    case dtTimestamp: {
      double value;
      if (AnsiSameText(Text, CurrentTimestamp))
        value = EngineTimeStamp(Now.Date(), Now.Time());
      else if (AnsiSameText(Text, CurrentDate))
        value = EngineTimeStamp(Now.Date(), 0);
      else if (AnsiSameText(Text, CurrentTime))
        value = EngineTimeStamp(rtl::DateDelta, Now.Time());
      else
        value = EngineStrToDateTime(Text);
      StoreLE<double>(bytes, value);
      return true;
    }
    case dtLargeInt:
      StoreLE<std::int64_t>(bytes, rtl::StrToInt64(Text));
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Minimum and maximum

template <class T>
std::partial_ordering CompareLE(const std::uint8_t* Value, const std::uint8_t* Constraint) {
  return LoadLE<T>(Value) <=> LoadLE<T>(Constraint);
}

std::partial_ordering CompareSigns(int Result) {
  return Result <=> 0;
}

// How a field's value compares with its constraint text, which is converted
// as a default is (a string's constraint is the text itself). Unordered when
// either is not a number. Types without an order compare equal.
std::partial_ordering CompareWithConstraint(const TMORVATFieldDefinition& Field,
                                            std::uint32_t LocaleID, const std::uint8_t* Value,
                                            bool IsBlank, std::string_view Text, TMoment& Now) {
  TConstant constraint;
  if (Field.DataType == dtString) {
    StoreText(Text, constraint);
    // A blank string is tested as the empty text.
    const char* value = IsBlank ? "" : reinterpret_cast<const char*>(Value);
    return CompareSigns(CompareStrLocale(
        LocaleID, value, reinterpret_cast<const char*>(constraint.Bytes.data()), false, 0));
  }
  if (!ConvertConstant(Field, Text, Now, constraint)) return std::partial_ordering::equivalent;
  const std::uint8_t* bound = constraint.Bytes.data();
  switch (Field.DataType) {
    case dtDate:
      // As timestamps.
      return EngineTimeStamp(LoadLE<std::int32_t>(Value), 0) <=>
             EngineTimeStamp(LoadLE<std::int32_t>(bound), 0);
    case dtTimestamp:
    case dtFloat:
      return CompareLE<double>(Value, bound);
    case dtTime:
    case dtInteger:
      return CompareLE<std::int32_t>(Value, bound);
    case dtBoolean:
      // FALSE before TRUE; any value but 0 is TRUE.
      return NormalizeBoolWord(LoadLE<std::uint16_t>(Value)) <=>
             NormalizeBoolWord(LoadLE<std::uint16_t>(bound));
    case dtSmallInt:
      return CompareLE<std::int16_t>(Value, bound);
    case dtWord:
      return CompareLE<std::uint16_t>(Value, bound);
    case dtBCD:
      return BcdToCurrency(Value) <=> BcdToCurrency(bound);
    case dtLargeInt:
      return CompareLE<std::int64_t>(Value, bound);
    default:
      return std::partial_ordering::equivalent;
  }
}

// Dates, timestamps, floats and BCD values that do not compare are below any
// minimum; only floats are also above any maximum.
bool FailsMinimum(TMORVATDataType DataType, std::partial_ordering Order) {
  if (Order == std::partial_ordering::unordered)
    return DataType == dtDate || DataType == dtTimestamp || DataType == dtFloat ||
           DataType == dtBCD;
  return Order < 0;
}

bool FailsMaximum(TMORVATDataType DataType, std::partial_ordering Order) {
  if (Order == std::partial_ordering::unordered) return DataType == dtFloat;
  return Order > 0;
}

}  // namespace

// ---------------------------------------------------------------------------

TMORVATRecordLayout::TMORVATRecordLayout(TMORVATRecordOwner& Owner) : FOwner(Owner) {
  NotePhysicalFieldsChange();
}

void TMORVATRecordLayout::NotePhysicalFieldsChange() {
  // Drawn from one counter for all layouts: a layout made where another was
  // never shows a stamp the other had.
  FPhysicalFieldsStamp = GLastPhysicalFieldsStamp.fetch_add(1, std::memory_order_relaxed) + 1;
}

void TMORVATRecordLayout::SetAlteringStructure(bool Value) {
  if (Value == FAlteringStructure) return;
  NotePhysicalFieldsChange();
  FAlteringStructure = Value;
}

TMORVATRecordLayout::~TMORVATRecordLayout() = default;

void TMORVATRecordLayout::Open(std::span<const TMORVATFieldDefinition> PhysicalFields,
                               std::int32_t RecordLength, std::int32_t LocaleID) {
  Close();
  if (RecordLength < RecordHeaderSize || RecordLength > MaxRecordLength)
    RaiseHeaderCorrupt("record length " + std::to_string(RecordLength));
  for (const TMORVATFieldDefinition& field : PhysicalFields)
    CheckFieldFits(field, RecordLength);
  FCharMap = &GetEngineManager().GetLocaleCharMap(LocaleID);

  FLocaleID = LocaleID;
  FRecordSize = RecordLength;
  FPhysicalRecordSize = RecordLength;
  FPhysicalFields = PhysicalFields;
  FFields.assign(PhysicalFields.begin(), PhysicalFields.end());
  FHasBlobFields = false;
  for (std::size_t i = 0; i < PhysicalFields.size(); ++i) {
    const TMORVATFieldDefinition& field = PhysicalFields[i];
    const auto position = static_cast<std::uint16_t>(i);
    if (field.DataType == dtBlob) FHasBlobFields = true;
    if (!field.Default.Empty() && field.DataType != dtBlob) FDefaultFields.push_back(position);
    if (field.Required || !field.Minimum.Empty() || !field.Maximum.Empty())
      FValidityFields.push_back(position);
    if (IsAutoIncField(field)) FAutoIncFields.push_back(position);
    if (field.DataType != dtBlob && !field.Hidden) FHashFields.push_back(position);
  }
  NoteHashFieldsEnd();
  FHashRecord.assign(static_cast<std::size_t>(FPhysicalRecordSize), 0);
  NoteLogicalFields();
  FIsOpen = true;
}

void TMORVATRecordLayout::Close() {
  NotePhysicalFieldsChange();
  FIsOpen = false;
  FLocaleID = 0;
  FCharMap = nullptr;
  FRecordSize = 0;
  FPhysicalRecordSize = 0;
  FHasBlobFields = false;
  FPhysicalFields = {};
  FFields.clear();
  FDefaultFields.clear();
  FValidityFields.clear();
  FAutoIncFields.clear();
  FHashFields.clear();
  FHashFieldsEnd = 0;
  FExpressionFields.clear();
  FHashRecord.clear();
  FFieldValue.clear();
}

void TMORVATRecordLayout::NoteLogicalFields() {
  std::size_t largestValue = 0;
  for (const TMORVATFieldDefinition& field : FPhysicalFields)
    largestValue = std::max<std::size_t>(largestValue, field.DataSize);
  FExpressionFields.clear();
  for (std::size_t i = 0; i < FFields.size(); ++i) {
    const TMORVATFieldDefinition& field = FFields[i];
    largestValue = std::max<std::size_t>(largestValue, field.DataSize);
    if (field.ExpressionField && field.ExpressionTokens != nullptr)
      FExpressionFields.push_back(static_cast<std::uint16_t>(i));
  }
  FFieldValue.assign(largestValue + 1, 0);
}

// ---------------------------------------------------------------------------
// A result set's own fields

void TMORVATRecordLayout::CheckLogicalField(const TMORVATFieldDefinition& Field,
                                            std::int32_t RecordSize) const {
  // A stored field is read from the slot, which ends with the stored record.
  const std::int32_t size = Field.ExpressionField ? RecordSize : FPhysicalRecordSize;
  const std::int64_t end = std::int64_t{Field.Offset} + NotNullByteSize + Field.DataSize;
  if (Field.Offset < RecordHeaderSize || end > size || Field.DataSize < MinimumDataSize(Field))
    RaiseFieldError(ErrInvalidFieldDefinition, Field.FieldName.View());
}

void TMORVATRecordLayout::SetFieldMapping(std::span<const TMORVATFieldDefinition> Fields,
                                          std::int32_t RecordSize) {
  SetFieldMapping(std::vector<TMORVATFieldDefinition>(Fields.begin(), Fields.end()), RecordSize);
}

void TMORVATRecordLayout::SetFieldMapping(std::vector<TMORVATFieldDefinition>&& Fields,
                                          std::int32_t RecordSize) {
  if (RecordSize < FPhysicalRecordSize || RecordSize > MaxRecordBufferSize)
    GetEngineManager().RaiseError(ErrMaxRecordSize, {.DatabaseName = FOwner.ProperDatabaseName(),
                                                     .TableName = FOwner.ProperTableName()});
  for (const TMORVATFieldDefinition& field : Fields)
    CheckLogicalField(field, RecordSize);
  FFields = std::move(Fields);
  FRecordSize = RecordSize;
  NoteLogicalFields();
}

void TMORVATRecordLayout::UpdateFieldDefinitionByPos(std::int32_t FieldPos,
                                                     const TMORVATFieldDefinition& Definition) {
  if (FindFieldDefinitionByPos(FieldPos) == nullptr)
    RaiseFieldError(ErrInvalidFieldName, std::to_string(FieldPos));
  CheckLogicalField(Definition, FRecordSize);
  FFields[static_cast<std::size_t>(FieldPos) - 1] = Definition;
  NoteLogicalFields();
}

void TMORVATRecordLayout::CheckFieldFits(const TMORVATFieldDefinition& Field,
                                         std::int32_t Size) const {
  const std::int64_t end = std::int64_t{Field.Offset} + NotNullByteSize + Field.DataSize;
  if (Field.Offset < RecordHeaderSize || end > Size || Field.DataSize < MinimumDataSize(Field))
    RaiseHeaderCorrupt("field " + Field.FieldName.Str());
}

// ---------------------------------------------------------------------------
// Definitions

const TMORVATFieldDefinition* TMORVATRecordLayout::FindFieldDefinition(
    std::int32_t FieldNum) const {
  return FindDefinition(FFields, FieldNum, FAlteringStructure);
}

const TMORVATFieldDefinition* TMORVATRecordLayout::FindPhysicalFieldDefinition(
    std::int32_t FieldNum) const {
  return FindDefinition(FPhysicalFields, FieldNum, FAlteringStructure);
}

const TMORVATFieldDefinition* TMORVATRecordLayout::FindFieldDefinitionByPos(
    std::int32_t FieldPos) const {
  if (FieldPos < 1) return nullptr;
  return FindDefinition(FFields, FieldPos, /*ByNumber=*/false);
}

const TMORVATFieldDefinition* TMORVATRecordLayout::FindFieldDefinitionByNumber(
    std::int32_t FieldNum) const {
  return FindDefinition(FFields, FieldNum, /*ByNumber=*/true);
}

const TMORVATFieldDefinition* TMORVATRecordLayout::FindFieldDefinitionByName(
    std::string_view FieldName) const {
  for (const TMORVATFieldDefinition& field : FFields)
    if (CompareTextNoCase(field.FieldName.View(), FieldName) == 0) return &field;
  return nullptr;
}

const TMORVATFieldDefinition& TMORVATRecordLayout::GetFieldDefinition(std::int32_t FieldNum) const {
  const TMORVATFieldDefinition* field = FindFieldDefinition(FieldNum);
  if (field == nullptr) RaiseFieldError(ErrInvalidFieldName, std::to_string(FieldNum));
  return *field;
}

const TMORVATFieldDefinition& TMORVATRecordLayout::GetPhysicalFieldDefinition(
    std::int32_t FieldNum) const {
  const TMORVATFieldDefinition* field = FindPhysicalFieldDefinition(FieldNum);
  if (field == nullptr) RaiseFieldError(ErrInvalidFieldName, std::to_string(FieldNum));
  return *field;
}

// ---------------------------------------------------------------------------
// Record buffers

void TMORVATRecordLayout::ClearRecord(std::uint8_t* Record) const {
  std::memset(Record, 0, static_cast<std::size_t>(FRecordSize));
}

// The defaults by type: a string the text itself, or a new GUID in braces
// for CURRENT_GUID; a date, time or timestamp its engine literal, or today,
// now or the time of day for CURRENT_DATE, CURRENT_TIMESTAMP and
// CURRENT_TIME (a timestamp's CURRENT_TIME lies on 1899-12-30, day 693594);
// a boolean TRUE or FALSE; numbers their decimal text ("." for decimals), a
// BCD value cut to the field's decimals; bytes and varbytes zero bytes that
// are not blank. BLOB fields have no default.
void TMORVATRecordLayout::InitRecord(std::uint8_t* Record) {
  ClearRecord(Record);
  TMoment now;
  for (const std::uint16_t position : FDefaultFields) {
    const TMORVATFieldDefinition& field = FPhysicalFields[position];
    TConstant value;
    if (ConvertConstant(field, field.Default.View(), now, value)) {
      PutValue(field, Record, value.Bytes.data(), false);
    } else {
      std::memset(Record + field.Offset + NotNullByteSize, 0, field.DataSize);
      Record[field.Offset] = 1;
    }
  }
  if (!FDefaultFields.empty()) CalculateFields(Record);
}

void TMORVATRecordLayout::GetField(std::int32_t FieldNum, const std::uint8_t* Record,
                                   void* FieldBuffer, bool& IsBlank) const {
  GetValue(GetFieldDefinition(FieldNum), Record, FieldBuffer, IsBlank);
}

void TMORVATRecordLayout::GetPhysicalField(std::int32_t FieldNum, const std::uint8_t* Record,
                                           void* FieldBuffer, bool& IsBlank) const {
  GetValue(GetPhysicalFieldDefinition(FieldNum), Record, FieldBuffer, IsBlank);
}

void TMORVATRecordLayout::PutField(std::int32_t FieldNum, std::uint8_t* Record,
                                   const void* FieldBuffer, bool BlobEmpty,
                                   bool WriteToExpressions) {
  PutFieldValue(GetFieldDefinition(FieldNum), Record, FieldBuffer, BlobEmpty, WriteToExpressions);
}

void TMORVATRecordLayout::PutPhysicalField(std::int32_t FieldNum, std::uint8_t* Record,
                                           const void* FieldBuffer, bool BlobEmpty) {
  PutFieldValue(GetPhysicalFieldDefinition(FieldNum), Record, FieldBuffer, BlobEmpty,
                /*WriteToExpressions=*/false);
}

void TMORVATRecordLayout::PutFieldValue(const TMORVATFieldDefinition& Field, std::uint8_t* Record,
                                        const void* FieldBuffer, bool BlobEmpty,
                                        bool WriteToExpressions) {
  if (Field.ExpressionField && !WriteToExpressions) return;
  PutValue(Field, Record, FieldBuffer, BlobEmpty);
  if (!Field.ExpressionField) CalculateFields(Record);
}

void TMORVATRecordLayout::PutValue(const TMORVATFieldDefinition& Field, std::uint8_t* Record,
                                   const void* FieldBuffer, bool BlobEmpty) const {
  if (IsPseudoField(Field)) return;
  std::uint8_t& notNull = Record[Field.Offset];
  std::uint8_t* value = Record + Field.Offset + NotNullByteSize;
  if (FieldBuffer == nullptr) {
    // A BLOB keeps its reference: its blocks are freed by the BLOB code.
    if (Field.DataType != dtBlob) std::memset(value, 0, Field.DataSize);
    notNull = 0;
    return;
  }
  switch (Field.DataType) {
    case dtString: {
      std::memset(value, 0, Field.DataSize);
      std::size_t length = strnlen(static_cast<const char*>(FieldBuffer), Field.DataSize - 1u);
      std::memcpy(value, FieldBuffer, length);
      if (Field.SubType != sbFixed && !FSuppressFieldTrimming) {
        while (length > 0 && value[length - 1] == ' ')
          value[--length] = 0;
      }
      auto* text = reinterpret_cast<char*>(value);
      if (Field.CharCase == ccLowerCase)
        LowerCaseLocale(static_cast<std::uint32_t>(FLocaleID), text);
      else if (Field.CharCase == ccUpperCase)
        UpperCaseLocale(static_cast<std::uint32_t>(FLocaleID), text);
      // The empty string is blank.
      notNull = value[0] != 0 ? 1 : 0;
      break;
    }
    case dtBlob:
      std::memcpy(value, FieldBuffer, BlobReferenceSize);
      // An open BLOB (a negated handle) has a value unless it was left empty.
      if (LoadLE<std::int32_t>(value) < 0) notNull = BlobEmpty ? 0 : 1;
      break;
    default:
      std::memcpy(value, FieldBuffer, Field.DataSize);
      if (Field.DataType == dtBoolean)
        StoreLE<std::uint16_t>(value, NormalizeBoolWord(LoadLE<std::uint16_t>(value)));
      notNull = 1;
      break;
  }
}

// ---------------------------------------------------------------------------
// Expression fields

void TMORVATRecordLayout::CalculateFields(std::uint8_t* Record) {
  if (FExpressionFields.empty() || FCalculatingFields) return;
  const TMORVATEvaluateFieldEvent onField = [this](const void* RecordData,
                                                   TMORVATExprToken& Token) {
    GetColumnValue(static_cast<const std::uint8_t*>(RecordData), Token);
  };
  for (const std::uint16_t position : FExpressionFields) {
    const TMORVATFieldDefinition& field = FFields[position];
    TMORVATExprToken& result = *field.ExpressionTokens;
    EvaluateExprTree(&result, Record, static_cast<std::uint32_t>(FLocaleID), onField);
    if (result.IsNull() || result.Value() == nullptr) {
      PutValue(field, Record, nullptr, false);
      continue;
    }
    // The result's bytes, no more than its buffer holds, zero-padded to the
    // field's size: a string result ends within it.
    std::fill(FFieldValue.begin(), FFieldValue.end(), 0);
    const std::int32_t available = std::min(result.DataSize(), result.ValueBufferSize());
    const std::size_t size =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(available, 0)), field.DataSize);
    std::memcpy(FFieldValue.data(), result.Value(), size);
    PutValue(field, Record, FFieldValue.data(), false);
  }
}

void TMORVATRecordLayout::GetColumnValue(const std::uint8_t* Record, TMORVATExprToken& Token) {
  if (FCalculatingFields) return;
  FCalculatingFields = true;
  struct TDone {
    bool& Flag;
    ~TDone() { Flag = false; }
  } done{FCalculatingFields};
  const TMORVATFieldDefinition& field = GetPhysicalFieldDefinition(Token.FieldNumber());
  const std::uint8_t* value = Record + field.Offset + NotNullByteSize;
  const bool blank = Record[field.Offset] == 0;
  Token.SetIsNull(blank);
  switch (field.DataType) {
    case dtBlob:
      if (!blank) {
        FOwner.GetBlobValue(field, Record, Token);
      } else if (field.SubType == sbMemo) {
        // The empty text.
        Token.SetDataSize(1);
        Token.Value()[0] = 0;
      } else {
        Token.SetDataSize(0);
      }
      break;
    case dtString: {
      const std::size_t length = strnlen(reinterpret_cast<const char*>(value), field.DataSize);
      Token.SetDataSize(static_cast<std::int32_t>(length + 1));
      std::memcpy(Token.Value(), value, length);
      Token.Value()[length] = 0;
      break;
    }
    default:
      Token.SetDataSize(field.DataSize);
      std::memcpy(Token.Value(), value, field.DataSize);
      break;
  }
}

// ---------------------------------------------------------------------------
// BLOB signatures

const TMORVATFieldDefinition& TMORVATRecordLayout::BlobField(
    const TMORVATFieldDefinition& Field) const {
  if (Field.DataType != dtBlob) RaiseFieldError(ErrInvalidBlobField, Field.FieldName.View());
  return Field;
}

std::int32_t TMORVATRecordLayout::GetBlobSignature(const TMORVATFieldDefinition& Field,
                                                   const std::uint8_t* Record) const {
  return LoadLE<std::int32_t>(Record + BlobField(Field).Offset + NotNullByteSize +
                              BlobReferenceSize);
}

void TMORVATRecordLayout::PutBlobSignature(const TMORVATFieldDefinition& Field,
                                           std::uint8_t* Record, std::int32_t Signature) const {
  StoreLE<std::int32_t>(Record + BlobField(Field).Offset + NotNullByteSize + BlobReferenceSize,
                        Signature);
}

void TMORVATRecordLayout::ResetBlobNull(const TMORVATFieldDefinition& Field,
                                        std::uint8_t* Record) const {
  Record[BlobField(Field).Offset] = 1;
}

// ---------------------------------------------------------------------------
// Checks before a post

// Minimum and maximum by type: a string by the locale's case-sensitive
// comparison (a blank string as the empty text); a date or timestamp as a
// timestamp; a time by its milliseconds; numbers by value (a word unsigned,
// a BCD value as currency); a boolean with FALSE before TRUE. Blank values
// of other types are not tested, and types without an order never fail.
void TMORVATRecordLayout::CheckRecordValidity(const std::uint8_t* Record) {
  for (const std::uint16_t position : FValidityFields)
    CheckField(FPhysicalFields[position], Record);
}

void TMORVATRecordLayout::CheckField(const TMORVATFieldDefinition& Field,
                                     const std::uint8_t* Record) {
  // The value with a terminator after it, so that a damaged string ends.
  std::uint8_t* value = FFieldValue.data();
  bool blank;
  GetValue(Field, Record, value, blank);
  value[Field.DataSize] = 0;
  if (Field.Required && blank) RaiseFieldError(ErrValueRequired, Field.FieldName.View());
  if (blank && Field.DataType != dtString) return;
  TMoment now;
  const auto locale = static_cast<std::uint32_t>(FLocaleID);
  if (!Field.Minimum.Empty() &&
      FailsMinimum(Field.DataType,
                   CompareWithConstraint(Field, locale, value, blank, Field.Minimum.View(), now)))
    RaiseFieldError(ErrBelowMinimum, Field.FieldName.View());
  if (!Field.Maximum.Empty() &&
      FailsMaximum(Field.DataType,
                   CompareWithConstraint(Field, locale, value, blank, Field.Maximum.View(), now)))
    RaiseFieldError(ErrAboveMaximum, Field.FieldName.View());
}

// ---------------------------------------------------------------------------
// Record IDs and auto-increment values

void TMORVATRecordLayout::SetAutoIncFields(std::uint8_t* Record, bool Increment) {
  for (const std::uint16_t position : FAutoIncFields) {
    const TMORVATFieldDefinition& field = FPhysicalFields[position];
    std::uint8_t* value = Record + field.Offset + NotNullByteSize;
    if (!Increment) {
      // A value the caller gave stays.
      if (Record[field.Offset] != 0) continue;
      std::uint8_t next[sizeof(std::int32_t)];
      StoreLE<std::int32_t>(next, NextIntWrapped(FOwner.LastAutoIncID()));
      PutValue(field, Record, next, false);
      CalculateFields(Record);
    } else {
      const std::int32_t last =
          FollowStoredValue(FOwner.LastAutoIncID(), LoadLE<std::int32_t>(value));
      FOwner.SetLastAutoIncID(last);
      FOwner.SetSessionLastAutoInc(last);
    }
  }
}

void TMORVATRecordLayout::SetRecordID(std::uint8_t* Record, bool Increment) const {
  if (!Increment) {
    if (!FSuppressRecordIDs) PutRecordID(Record, NextIntWrapped(FOwner.LastRecordID()));
  } else {
    FOwner.SetLastRecordID(FollowStoredValue(FOwner.LastRecordID(), GetRecordID(Record)));
  }
}

// ---------------------------------------------------------------------------
// Hash

void TMORVATRecordLayout::NoteHashFieldsEnd() {
  FHashFieldsEnd = 0;
  if (FHashFields.size() != FPhysicalFields.size()) return;
  // The fields in offset order, each starting where the one before ends.
  std::vector<std::pair<std::int32_t, std::int32_t>> spans;
  spans.reserve(FPhysicalFields.size());
  for (const TMORVATFieldDefinition& field : FPhysicalFields)
    spans.emplace_back(field.Offset, NotNullByteSize + field.DataSize);
  std::sort(spans.begin(), spans.end());
  std::int32_t end = RecordHeaderSize;
  for (const auto& [offset, size] : spans) {
    if (offset != end) return;
    end += size;
  }
  if (end <= FPhysicalRecordSize) FHashFieldsEnd = end;
}

bool TMORVATRecordLayout::HashesWholeRecord(const std::uint8_t* Record) const {
  if (FHasBlobFields) return false;
  if (!FResultSet) return true;
  if (FHashFieldsEnd == 0) return false;
  for (std::int32_t at = FHashFieldsEnd; at < FPhysicalRecordSize; ++at)
    if (Record[at] != 0) return false;
  return true;
}

TMD5Digest TMORVATRecordLayout::CalcRecordHash(const std::uint8_t* Record) {
  const auto size = static_cast<std::size_t>(FPhysicalRecordSize - RecordHeaderSize);
  if (HashesWholeRecord(Record)) return MD5DigestBuffer(Record + RecordHeaderSize, size);
  // A rewritten BLOB gets a new reference, and hidden fields are not the
  // user's: neither may make the record look changed.
  std::fill(FHashRecord.begin(), FHashRecord.end(), 0);
  for (const std::uint16_t position : FHashFields) {
    const TMORVATFieldDefinition& field = FPhysicalFields[position];
    std::memcpy(FHashRecord.data() + field.Offset, Record + field.Offset,
                NotNullByteSize + field.DataSize);
  }
  return MD5DigestBuffer(FHashRecord.data() + RecordHeaderSize, size);
}

void TMORVATRecordLayout::PutRecordHashes(std::span<std::uint8_t* const> Records) {
  // A chunk at a time, so that the digests take little memory.
  constexpr std::size_t ChunkRecords = 256;
  std::vector<TMD5Digest> digests(std::min(Records.size(), ChunkRecords));
  for (std::size_t first = 0; first < Records.size(); first += ChunkRecords) {
    const std::size_t count = std::min(ChunkRecords, Records.size() - first);
    const std::span<std::uint8_t* const> chunk = Records.subspan(first, count);
    CalcRecordHashes(std::span<const std::uint8_t* const>(chunk.data(), count),
                     std::span(digests.data(), count));
    for (std::size_t i = 0; i < count; ++i)
      PutRecordHash(chunk[i], digests[i]);
  }
}

void TMORVATRecordLayout::CalcRecordHashes(std::span<const std::uint8_t* const> Records,
                                           std::span<TMD5Digest> Digests) {
  const auto size = static_cast<std::size_t>(FPhysicalRecordSize - RecordHeaderSize);
  // A chunk at a time, so that the copies of records with fields left out
  // take little memory.
  constexpr std::size_t ChunkRecords = 256;
  std::vector<std::uint8_t> copies;
  std::vector<const std::uint8_t*> messages(std::min(Records.size(), ChunkRecords));
  for (std::size_t first = 0; first < Records.size(); first += ChunkRecords) {
    const std::size_t count = std::min(ChunkRecords, Records.size() - first);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* record = Records[first + i];
      if (HashesWholeRecord(record)) {
        messages[i] = record + RecordHeaderSize;
        continue;
      }
      // The copy holds the digested fields at their places less the header.
      if (copies.empty()) copies.resize(std::min(Records.size(), ChunkRecords) * size);
      std::uint8_t* copy = copies.data() + i * size;
      std::fill(copy, copy + size, 0);
      for (const std::uint16_t position : FHashFields) {
        const TMORVATFieldDefinition& field = FPhysicalFields[position];
        std::memcpy(copy + (field.Offset - RecordHeaderSize), record + field.Offset,
                    NotNullByteSize + field.DataSize);
      }
      messages[i] = copy;
    }
    MD5DigestBuffers(std::span(messages.data(), count), size, Digests.subspan(first, count));
  }
}

// ---------------------------------------------------------------------------
// Errors

void TMORVATRecordLayout::RaiseFieldError(TMORVATErrorCode ErrorCode,
                                          std::string_view FieldName) const {
  GetEngineManager().RaiseError(ErrorCode, {.DatabaseName = FOwner.ProperDatabaseName(),
                                            .TableName = FOwner.ProperTableName(),
                                            .FieldName = std::string(FieldName)});
}

void TMORVATRecordLayout::RaiseHeaderCorrupt(std::string_view Message) const {
  GetEngineManager().RaiseError(ErrHeaderCorrupt, {.DatabaseName = FOwner.ProperDatabaseName(),
                                                   .TableName = FOwner.ProperTableName(),
                                                   .Message = std::string(Message)});
}

}  // namespace morvat
