#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/data_types.h"
#include "engine/base/fixed_layout.h"
#include "engine/base/md5.h"
#include "engine/base/short_string.h"

namespace morvat {

class TMORVATExprToken;

inline constexpr std::size_t MaxFieldNameLength = 60;
// Descriptions, constraint and default texts, and the origins of result fields.
inline constexpr std::size_t MaxFieldTextLength = 100;

using TFieldName = TShortString<MaxFieldNameLength>;
using TFieldText = TShortString<MaxFieldTextLength>;

// A field's character case, applied when a string value is put.
using TFieldCharCase = std::uint8_t;
inline constexpr TFieldCharCase ccNoChange = 0;
inline constexpr TFieldCharCase ccLowerCase = 1;
inline constexpr TFieldCharCase ccUpperCase = 2;

// The stored definition of a field: 768 bytes in a data file after its header,
// and in the same form the description of statement parameters and of
// custom-function arguments, and of fields sent to and from peers.
inline constexpr std::size_t FieldDefinitionSize = 768;

// Its layout (little-endian, packed): offset and width of each member. The
// stored members are the ones a data file keeps; the others describe fields of
// result sets and are zero in the file.
struct TFieldDefinitionLayout {
  using TSlot = TLayoutSlot;
  static constexpr TSlot FieldNum{0, 2};            // stored; i16
  static constexpr TSlot FieldName{2, 61};          // stored; length byte + 60 characters
  static constexpr TSlot Description{63, 101};      // stored; length byte + 100 characters
  static constexpr TSlot DataType{164, 1};          // stored
  static constexpr TSlot SubType{165, 1};           // stored
  static constexpr TSlot Length{166, 2};            // stored; u16
  static constexpr TSlot Decimals{168, 1};          // stored
  static constexpr TSlot DataSize{169, 2};          // stored; u16
  static constexpr TSlot DataDecimals{171, 1};      // stored
  static constexpr TSlot Offset{172, 2};            // stored; u16
  static constexpr TSlot Required{174, 1};          // stored; boolean
  static constexpr TSlot CharCase{175, 1};          // stored
  static constexpr TSlot Minimum{176, 101};         // stored; length byte + 100 characters
  static constexpr TSlot Maximum{277, 101};         // stored; the same
  static constexpr TSlot Default{378, 101};         // stored; the same
  static constexpr TSlot Compression{479, 1};       // stored
  static constexpr TSlot ExpressionField{480, 1};   // boolean
  static constexpr TSlot ExpressionTokens{481, 4};  // pointer slot: written as zero, never read
  static constexpr TSlot Hidden{485, 1};            // stored; boolean
  static constexpr TSlot FieldOrigin{486, 101};     // length byte + 100 characters
  static constexpr TSlot OriginFieldNum{587, 2};    // i16
  static constexpr TSlot FieldPos{589, 2};          // i16
  static constexpr TSlot FieldDatabaseOrigin{591, 101};  // length byte + 100 characters
  static constexpr TSlot EmptySpace{692, 76};            // zero

  // Every slot in order; each begins where the one before ends.
  // clang-format off
  static constexpr std::array Slots{
      FieldNum, FieldName, Description, DataType, SubType, Length, Decimals, DataSize,
      DataDecimals, Offset, Required, CharCase, Minimum, Maximum, Default, Compression,
      ExpressionField, ExpressionTokens, Hidden, FieldOrigin, OriginFieldNum, FieldPos,
      FieldDatabaseOrigin, EmptySpace};
  // clang-format on
};
static_assert(SlotsCover(TFieldDefinitionLayout::Slots, FieldDefinitionSize));

// Which members a 768-byte image carries.
enum class TFieldDefinitionImage : std::uint8_t {
  StoredMembers,  // the data file's form: the members marked stored above
  AllMembers,     // copies for peers and result sets: every member but the expression pointer
};

// The definition in memory: typed members, read from and written to the
// 768-byte image by Load and Store. Definitions are copied by value.
struct TMORVATFieldDefinition {
  // The physical position 1..field count for stored fields; -1 and -2 for the
  // record ID and record hash pseudo-fields.
  std::int16_t FieldNum = 0;
  TFieldName FieldName{};
  TFieldText Description{};
  TMORVATDataType DataType = dtUnknown;
  TMORVATSubType SubType = sbNone;
  // Characters or bytes of string and byte fields, 0 for other types.
  std::uint16_t Length = 0;
  // Decimals of a BCD field, 0 for other types.
  std::uint8_t Decimals = 0;
  // Bytes of the value in the record.
  std::uint16_t DataSize = 0;
  std::uint8_t DataDecimals = 0;
  // The byte of the field's null flag in the record; its value follows it.
  // The pseudo-fields have no null flag: theirs is their value's first byte.
  std::uint16_t Offset = 0;
  bool Required = false;
  TFieldCharCase CharCase = ccNoChange;
  TFieldText Minimum{};
  TFieldText Maximum{};
  TFieldText Default{};
  // BLOB compression level 0-9.
  std::uint8_t Compression = 0;
  // A computed field of a result set, which takes no room in the stored record.
  bool ExpressionField = false;
  // The computed field's parsed expression; never carried by an image. The
  // definition does not own it: whoever sets it frees it.
  TMORVATExprToken* ExpressionTokens = nullptr;
  bool Hidden = false;
  TFieldText FieldOrigin{};
  std::int16_t OriginFieldNum = 0;
  // The position of the definition, set by the lookups by number and name.
  std::int16_t FieldPos = 0;
  TFieldText FieldDatabaseOrigin{};

  // Replaces every member with what the image carries; the members it does
  // not carry become zero, ExpressionTokens always nil. Texts are bounded by
  // their width whatever their length byte says, booleans are true for any
  // byte but 0.
  void Load(std::span<const std::uint8_t, FieldDefinitionSize> Bytes, TFieldDefinitionImage Image);
  // Writes the 768 bytes: the members of the image, zeros everywhere else.
  void Store(std::span<std::uint8_t, FieldDefinitionSize> Bytes, TFieldDefinitionImage Image) const;

  friend bool operator==(const TMORVATFieldDefinition&, const TMORVATFieldDefinition&) = default;
};

// The size of an expression value of a data type and sub-type: strings 513
// (256 wide, 39 GUID), BLOB, bytes and varbytes 513, date, integer and time 4,
// boolean, smallint and word 2, float, timestamp and largeint 8, BCD 34,
// others 0.
std::int32_t GetExprDataSize(TMORVATDataType DataType, TMORVATSubType SubType);

// The pseudo-fields: the record ID and the record's MD5 hash, kept in the
// record header at the offsets below.
inline constexpr std::int16_t RecordIDFieldNum = -1;
inline constexpr std::int16_t RecordHashFieldNum = -2;
inline constexpr std::uint16_t RecordIDOffset = 5;
inline constexpr std::uint16_t RecordHashOffset = 9;
inline constexpr TMORVATSubType RecordHashSubType = 100;

inline constexpr TMORVATFieldDefinition RecordIDFieldDefinition{
    .FieldNum = RecordIDFieldNum,
    .FieldName = TFieldName("RecordID"),
    .DataType = dtInteger,
    .DataSize = sizeof(std::int32_t),
    .Offset = RecordIDOffset,
};
inline constexpr TMORVATFieldDefinition RecordHashFieldDefinition{
    .FieldNum = RecordHashFieldNum,
    .FieldName = TFieldName("RecordHash"),
    .DataType = dtBytes,
    .SubType = RecordHashSubType,
    .Length = sizeof(TMD5Digest),
    .DataSize = sizeof(TMD5Digest),
    .Offset = RecordHashOffset,
};

}  // namespace morvat
