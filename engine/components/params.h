#pragma once

// Named query parameters: typed values that fill the engine's positional
// "?" slots, and the collection that holds them, finds them by name and turns
// them into the engine's parameter definitions and record buffer and back.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/data_types.h"
#include "engine/base/field_definition.h"
#include "engine/sql/statement_manager.h"
#include "platform/dataset/collection.h"
#include "platform/dataset/dataset_types.h"
#include "platform/dataset/variant.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"

namespace rtl {
class TStream;
class TStrings;
}  // namespace rtl

namespace dataset {
class TField;
class TParams;
}  // namespace dataset

namespace morvat {

namespace messages {
inline constexpr char ParamUnsupportedType[] = "Field '%s' is of an unsupported type";
inline constexpr char NoParamType[] = "No parameter type for parameter '%s'";
inline constexpr char ParamValuesTooLarge[] = "Parameter values exceed 65535 bytes";
inline constexpr char InvalidParamDefinition[] = "Invalid definition of parameter '%s'";
inline constexpr char InvalidParamValueSize[] = "Invalid value size for parameter '%s'";
inline constexpr char InvalidParamData[] = "Invalid stored parameter data";
}  // namespace messages

class TMORVATParams;

// One named parameter: a field type, a value with a NULL flag, and Bound,
// set when the value was given explicitly.
//
// Items of one name in a collection act as one parameter: the type, the
// value, Bound and the NULL flag live on the first item of that name (the
// reference, found by name and cached until the collection changes), and
// every accessor below works on it. Only the name is the item's own.
//
// The buffer form (GetData, SetData) holds a value as the engine does, all
// little-endian: 16-bit smallint, word and Boolean; 32-bit integer, day
// number (0001-01-01 is day 1) and milliseconds of the day; 64-bit float
// (also for currency), timestamp (day number x 86,400,000 + milliseconds) and
// largeint; the 34-byte BCD of 32 digits with 4 decimals; bytes as they are;
// texts as Windows-1252, zero-terminated. A value that does not fit its form
// raises a conversion error; it never wraps.
class TMORVATParam : public dataset::TCollectionItem {
 public:
  TMORVATParam();
  explicit TMORVATParam(TMORVATParams* AParams);
  ~TMORVATParam() override;

  const std::u16string& Name() const { return FName; }
  void SetName(const std::u16string& Value);
  dataset::TFieldType DataType() const;
  // Clears the value (the design-time conversion aside).
  void SetDataType(dataset::TFieldType Value);
  // Empty when cleared.
  const dataset::Variant& Value() const;
  // Bound becomes whether a value was given; a parameter without type takes
  // one from the value's kind.
  void SetValue(const dataset::Variant& Value);
  bool Bound() const;
  void SetBound(bool Value);
  bool IsNull() const;
  // The value becomes NULL; type, name and Bound stay.
  void Clear();

  // Typed getters read the value (NULL: 0, False, "" or the zero date);
  // typed setters set the type with the value.
  bool AsBoolean() const;
  void SetAsBoolean(bool Value);
  double AsFloat() const;
  void SetAsFloat(double Value);
  rtl::Currency AsCurrency() const;
  void SetAsCurrency(rtl::Currency Value);
  rtl::Currency AsBCD() const;
  void SetAsBCD(rtl::Currency Value);
  std::int32_t AsInteger() const;
  void SetAsInteger(std::int32_t Value);
  // -32768..32767 and 0..65535; others raise EVariantOverflowError.
  std::int32_t AsSmallInt() const;
  void SetAsSmallInt(std::int32_t Value);
  std::int32_t AsWord() const;
  void SetAsWord(std::int32_t Value);
  std::int64_t AsLargeInt() const;
  void SetAsLargeInt(std::int64_t Value);
  // "True" or "False" for a Boolean parameter.
  std::u16string AsString() const;
  void SetAsString(const std::u16string& Value);
  std::u16string AsMemo() const { return AsString(); }
  void SetAsMemo(const std::u16string& Value);
  // The value as 8-bit bytes; a text as Windows-1252 (a character the code
  // page lacks raises rtl::EConvertError).
  std::string AsBlob() const;
  void SetAsBlob(std::string Value);
  rtl::TDateTime AsDate() const { return AsDateTime(); }
  void SetAsDate(rtl::TDateTime Value);
  rtl::TDateTime AsTime() const { return AsDateTime(); }
  void SetAsTime(rtl::TDateTime Value);
  rtl::TDateTime AsDateTime() const;
  void SetAsDateTime(rtl::TDateTime Value);
  // The value as text; writing keeps the type (none becomes ftString).
  std::u16string Text() const { return AsString(); }
  void SetText(const std::u16string& Value);

  // The field's type (a fixed-length string field ftFixedChar; a memo field
  // ftMemo up to size 512, else ftString) and the given value, Bound.
  void AssignFieldValue(const dataset::TField* Field, const dataset::Variant& Value);
  // The same with the field's value, then the field's name.
  void AssignField(const dataset::TField* Field);
  // From a TMORVATParam or a framework TParam (a byte array becoming 8-bit
  // bytes): name, type, value and Bound; from a field: AssignField.
  void Assign(const dataset::TPersistent* Source) override;
  // AsMemo := the list's text.
  void AssignStrings(const rtl::TStrings& Strings);
  std::u16string DisplayName() const override;

  // The buffer form. GetDataSize and GetData raise "Field '%s' is of an
  // unknown type" for ftUnknown and "... unsupported type" for the types the
  // engine does not take. GetData writes GetDataSize bytes into Buffer, which
  // must hold them. SetData reads at most Size bytes: a fixed-size form
  // needs its size ("Invalid value size for parameter '%s'"), a text ends at
  // its zero or at Size, bytes and BLOBs are the Size bytes.
  std::int32_t GetDataSize() const;
  void GetData(std::span<std::uint8_t> Buffer) const;
  void SetData(const void* Buffer, std::size_t Size);
  // AsBlob := the Size bytes.
  void SetBlobData(const void* Buffer, std::size_t Size);

  // The whole stream (from position 0) becomes the value as bytes, of type
  // BlobType; SaveToStream writes AsBlob at position 0.
  void LoadFromStream(rtl::TStream& Stream, dataset::TFieldType BlobType);
  void SaveToStream(rtl::TStream& Stream) const;
  // The file's bytes (the file opened for reading, other writers refused);
  // SaveToFile creates or replaces the file. rtl::EStreamError on failure.
  void LoadFromFile(const std::u16string& FileName, dataset::TFieldType BlobType);
  void SaveToFile(const std::u16string& FileName) const;

  // The engine's slot. BLOB types and strings whose 8-bit text is longer
  // than 512 go as BLOBs (data type 3, a memo for texts and memos) in an
  // 8-byte slot: a 32-bit length and a zero pointer word, the bytes beside
  // the buffer (WriteEngineValue's BlobCopy; ReadEngineValue's BlobBytes).
  // Every other type goes in the buffer form. An unknown type is data type 0.
  TMORVATDataType EngineDataType() const;
  TMORVATSubType EngineSubType() const;
  std::int32_t EngineDataSize() const;
  // Writes EngineDataSize bytes into Value.
  void WriteEngineValue(std::span<std::uint8_t> Value, std::string& BlobCopy) const;
  // Reads the value by the parameter's current type from Value: the buffer
  // form (SetData), or for a BLOB type the slot's length and that many bytes
  // at BlobBytes, the type kept (a memo's bytes become its text).
  void ReadEngineValue(std::span<const std::uint8_t> Value, const void* BlobBytes);
  // The type for an engine data type and sub-type, the value untouched; data
  // type 0 changes nothing.
  void SetEngineType(TMORVATDataType DataType, TMORVATSubType SubType);

  // The same kind and value, the same name (letter case included), type,
  // NULL flag and Bound.
  bool IsEqual(const TMORVATParam& Other) const;

 protected:
  // To a field: its value; to a framework TParam: name, type, value, Bound.
  void AssignTo(dataset::TPersistent* Destination) const override;

 private:
  friend class TMORVATParams;
  TMORVATParam* ParamRef() const;
  TMORVATParams* Params() const;
  // The value as Windows-1252 text, and as bytes, checked.
  std::string EngineString() const;
  bool IsLongString() const;
  std::string Setting() const;
  [[noreturn]] void RaiseTypeError() const;
  [[noreturn]] void RaiseOutOfRange(std::string_view Form) const;
  void SetTypedValue(dataset::TFieldType DataType, const dataset::Variant& Value);

  // The reference, valid while FParamRefStamp is the collection's
  // FReferenceStamp.
  mutable TMORVATParam* FParamRef = nullptr;
  mutable std::uint64_t FParamRefStamp = 0;
  // The item is in the collection's name index while this is its
  // FNamesStamp.
  mutable std::uint64_t FNamedStamp = 0;
  dataset::Variant FData;
  bool FNull = true;
  std::u16string FName;
  dataset::TFieldType FDataType = dataset::ftUnknown;
  bool FBound = false;
};

// The parameters of a query, an update object's SQL, a remote procedure or
// an engine event. Errors name the owner component.
class TMORVATParams : public dataset::TOwnedCollection {
 public:
  explicit TMORVATParams(dataset::TPersistent* Owner = nullptr);
  ~TMORVATParams() override;

  // The first parameter of the same name as the item at Index, so that all
  // items of one name act as one parameter.
  TMORVATParam* Items(int Index) const;
  // The item itself.
  TMORVATParam* Item(int Index) const;
  TMORVATParam* AddParam();
  TMORVATParam* CreateParam(dataset::TFieldType DataType, const std::u16string& Name);
  // The first item of the name, without regard to case; null when none.
  TMORVATParam* FindParam(std::u16string_view Name) const;
  // The same, raising "Parameter '%s' not found".
  TMORVATParam* ParamByName(std::u16string_view Name) const;
  // For each source parameter in order, the first here of its name is
  // assigned from it; the others are skipped.
  void AssignValues(const TMORVATParams& Source);
  void AssignValues(const dataset::TParams& Source);
  // The same number of items, equal position by position.
  bool IsEqual(const TMORVATParams& Other) const;
  // The value of one parameter, or of several (names joined by ";", blanks
  // around them ignored) as an array from 0; writing several takes the
  // array's elements in order.
  dataset::Variant ParamValues(std::u16string_view Names) const;
  void SetParamValues(std::u16string_view Names, const dataset::Variant& Value);

  // Reads the statement that begins at Position (1-based) of a script of
  // statements separated by ";": Statement is its text with every named
  // marker (":name", ':"name"', ":[name]", each optionally followed by "::"
  // and a type name) replaced by "?". With CreateParams the collection is
  // replaced by one item per marker in text order (a marker without a name
  // is "Param_" and its position from 0). Position moves past the ";" and
  // the blanks and comments after it (they belong to this statement);
  // LastLine and LastColumn take Line and Column, which move to where the
  // next statement begins. A character is judged by its Windows-1252 byte;
  // one the code page lacks is an ordinary character. A statement of more
  // named markers than a statement takes (MaxStatementParameters) ends its
  // text and its parameters at the first marker too many, where the engine
  // refuses it; the rest of it is read only for where the next statement
  // begins. So a scan costs the text, and parameters up to the limit.
  void ScanStatement(std::u16string_view Text, std::int32_t& Position, std::u16string& Statement,
                     bool CreateParams, std::int32_t& LastColumn, std::int32_t& LastLine,
                     std::int32_t& Column, std::int32_t& Line);

  // The engine's definitions (FieldNum i + 1, the name cut to 60 characters,
  // types, sizes, DataDecimals 4 for BCD, offsets) and record buffer (a
  // has-value byte and the engine value per parameter, back to back; an
  // empty or blank string, unless fixed-length, has the has-value byte 0),
  // with BLOB k's bytes in BlobBuffers[k]. Every parameter is checked before
  // anything is built: "Maximum number of parameters (1024) exceeded", "No
  // parameter type for parameter '%s'", "Parameter values exceed 65535
  // bytes". Returns the number of parameters.
  std::uint16_t BuildParamDefinitions(std::vector<TMORVATFieldDefinition>& ParamDefinitions,
                                      std::uint16_t& BlobCount,
                                      std::vector<std::string>& BlobBuffers,
                                      std::vector<std::uint8_t>& RecordBuffer) const;
  // Gives parameter i the type of definition i, adding parameters named by
  // the definitions beyond the collection's end. With ReadValues the
  // collection is rebuilt with names, types and values: every definition is
  // first checked against RecordBuffer and BlobHolders (BLOB k's bytes at
  // BlobHolders[k]), and a fault raises "Invalid definition of parameter
  // '%s'" leaving the collection empty.
  void LoadParamDefinitions(std::span<const TMORVATFieldDefinition> ParamDefinitions,
                            bool ReadValues, std::span<const std::uint8_t> RecordBuffer = {},
                            std::span<const TMORVATBlobHolder> BlobHolders = {});

  // Reads the stored "Data" form: a 32-bit count, then per parameter a
  // 32-bit name length, the 8-bit name, the field type byte, for a type
  // other than ftUnknown a 32-bit value size and the value in the buffer
  // form, a NULL flag byte and a Bound flag byte (all little-endian). Counts
  // and lengths are bounded by the bytes left; malformed data raises
  // "Invalid stored parameter data" and leaves the collection empty.
  void ReadData(std::span<const std::uint8_t> Bytes);

 protected:
  void Update(dataset::TCollectionItem* Item) override;
  void Notify(dataset::TCollectionItem* Item, dataset::TCollectionNotification Action) override;
  void ItemMoved(dataset::TCollectionItem* Item) override;

 private:
  friend class TMORVATParam;
  // Makes every item's cached reference stale (each finds its own again
  // when asked): a change of the items or of a name.
  void ClearReferences() const;
  // The name index forgets every item: a name of an item in it changed, or
  // items went or moved.
  void ForgetNames() const;
  const dataset::TComponent* OwnerComponent() const;

  // Each item's reference and the first item of each name are found once
  // per change, not by a search over the items each time (which made the
  // parameters of a statement cost the square of their number): a change
  // of the items or of a name moves FReferenceStamp on, which every cached
  // reference is checked against; the name index maps each name (its
  // letters in upper case) to the first item of that name, and covers the
  // first FNamesCount items. Items added (always at the end) join it when
  // a name is looked up; items that go or move, or an indexed item's new
  // name, make it start again (FNamesStamp moved on).
  mutable std::uint64_t FReferenceStamp = 1;
  mutable std::uint64_t FNamesStamp = 1;
  mutable std::unordered_map<std::u16string, TMORVATParam*> FNames;
  mutable int FNamesCount = 0;
};

}  // namespace morvat
