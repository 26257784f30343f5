#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/base/field_definition.h"
#include "engine/base/fixed_layout.h"
#include "engine/base/short_string.h"

namespace morvat {

// The positions of a table's indexes: the primary index, the secondary
// indexes without gaps from 1, and the full-text index; an index file keeps a
// definition for each of the 32 positions.
inline constexpr std::uint8_t PrimaryIndexPos = 0;
inline constexpr std::uint8_t MaxSecondaryIndexes = 30;
inline constexpr std::uint8_t TextIndexPos = 31;
inline constexpr std::size_t IndexDefinitionSlots = 32;

inline constexpr std::size_t MaxIndexNameLength = 60;
inline constexpr std::size_t MaxKeyFields = 128;

using TIndexName = TShortString<MaxIndexNameLength>;

// How the keys of an index's leaf pages are packed.
using TIndexCompression = std::uint8_t;
inline constexpr TIndexCompression icNone = 0;
inline constexpr TIndexCompression icDuplicate = 1;  // leading bytes shared with the previous key
inline constexpr TIndexCompression icTrailing = 2;   // zero bytes at the key's end
inline constexpr TIndexCompression icFull = 3;       // both

// Per key field, in key order: descending order for that field.
using TMORVATDescendingKeyFields = std::array<bool, MaxKeyFields>;
// The field numbers of the key fields in key order (RecordIDFieldNum and
// RecordHashFieldNum for the pseudo-fields); 0 ends the list.
using TMORVATKeyFields = std::array<std::int16_t, MaxKeyFields>;

// The stored definition of an index: 768 bytes, 32 of them after an index
// file's header, and in the same form the definition callers pass in.
inline constexpr std::size_t IndexDefinitionSize = 768;

// Its layout (little-endian, packed): offset and width of each member.
struct TIndexDefinitionLayout {
  using TSlot = TLayoutSlot;
  static constexpr TSlot IndexName{0, 61};            // length byte + 60 characters
  static constexpr TSlot KeySize{61, 2};              // u16
  static constexpr TSlot KeyForeign{63, 1};           // reserved, zero
  static constexpr TSlot KeyForeignRule{64, 1};       // reserved, zero
  static constexpr TSlot KeyForeignTable{65, 61};     // reserved, zero
  static constexpr TSlot KeyDescending{126, 1};       // boolean
  static constexpr TSlot KeyCaseInsensitive{127, 1};  // boolean
  static constexpr TSlot KeyUnique{128, 1};           // boolean
  static constexpr TSlot KeyCompressionType{129, 1};
  static constexpr TSlot KeyFieldCount{130, 1};
  static constexpr TSlot KeyDescendingFields{131, 128};  // a boolean per key field
  static constexpr TSlot KeyFields{259, 256};            // 128 x i16
  static constexpr TSlot NoKeyStatistics{515, 1};        // boolean
  static constexpr TSlot IndexChanged{516, 1};           // boolean
  static constexpr TSlot RemoveIndex{517, 1};            // boolean
  static constexpr TSlot EmptySpace{518, 250};           // zero

  // Every slot in order.
  // clang-format off
  static constexpr std::array Slots{
      IndexName, KeySize, KeyForeign, KeyForeignRule, KeyForeignTable, KeyDescending,
      KeyCaseInsensitive, KeyUnique, KeyCompressionType, KeyFieldCount, KeyDescendingFields,
      KeyFields, NoKeyStatistics, IndexChanged, RemoveIndex, EmptySpace};
  // clang-format on
};
static_assert(SlotsCover(TIndexDefinitionLayout::Slots, IndexDefinitionSize));

// The definition in memory: typed members, read from and written to the
// 768-byte image by Load and Store. The reserved members are not kept: they
// are written as zeros. Definitions are copied by value.
struct TMORVATIndexDefinition {
  // Empty for the primary index.
  TIndexName IndexName{};
  // Bytes of one key.
  std::uint16_t KeySize = 0;
  bool KeyDescending = false;
  // String key fields are upper-cased.
  bool KeyCaseInsensitive = false;
  // Unique keys carry no record ID tail.
  bool KeyUnique = false;
  TIndexCompression KeyCompressionType = icNone;
  std::uint8_t KeyFieldCount = 0;
  TMORVATDescendingKeyFields KeyDescendingFields{};
  TMORVATKeyFields KeyFields{};
  // Internal pages carry no lower-key counts.
  bool NoKeyStatistics = false;
  // Working flags: a structure change touched the index; repair is to remove it.
  bool IndexChanged = false;
  bool RemoveIndex = false;

  // Replaces every member with what the image holds. The name is bounded by
  // its width whatever its length byte says; booleans are true for any byte
  // but 0.
  void Load(std::span<const std::uint8_t, IndexDefinitionSize> Bytes);
  // Writes the 768 bytes: the members, zeros everywhere else.
  void Store(std::span<std::uint8_t, IndexDefinitionSize> Bytes) const;

  friend bool operator==(const TMORVATIndexDefinition&, const TMORVATIndexDefinition&) = default;
};

// The primary index a table has without a primary index of its own: keyed on
// the record ID alone.
inline constexpr TMORVATIndexDefinition AutoPrimaryIndexDefinition{
    .KeySize = 5,
    .KeyUnique = true,
    .KeyFieldCount = 1,
    .KeyFields = {RecordIDFieldNum},
};

// The full-text index at TextIndexPos before any field is text-indexed: its
// name, key size and packing are fixed.
inline constexpr std::string_view TextIndexName = "Sys Text";
inline constexpr TMORVATIndexDefinition TextIndexDefinition{
    .IndexName = TIndexName(TextIndexName),
    .KeySize = 68,
    .KeyCompressionType = icFull,
    .NoKeyStatistics = true,
};

}  // namespace morvat
