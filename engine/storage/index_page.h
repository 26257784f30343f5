#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/base/bounded_reader.h"
#include "engine/base/fixed_layout.h"
#include "engine/base/index_definition.h"

namespace morvat {

// An index page is one block of an index file: a 13-byte page header, then
// the page's keys. On disk the keys of leaf pages may be packed (see
// TIndexCompression); in memory a page holds its keys unpacked in key slots
// of one size, so that key n is found by plain arithmetic.

// Page types.
inline constexpr std::uint8_t ptRoot = 0;
inline constexpr std::uint8_t ptInternal = 1;
inline constexpr std::uint8_t ptLeaf = 2;
inline constexpr std::uint8_t ptRootLeaf = 3;  // the only page of its tree
inline constexpr std::uint8_t ptRaw = 4;       // bytes kept as they are (full-text parameters)

constexpr bool IsInternalPage(std::uint8_t PageType) {
  return PageType == ptRoot || PageType == ptInternal;
}
constexpr bool IsLeafPage(std::uint8_t PageType) {
  return PageType == ptLeaf || PageType == ptRootLeaf;
}

inline constexpr std::size_t PageHeaderSize = 13;

// The page header's layout (little-endian, packed).
struct TPageHeaderLayout {
  using TSlot = TLayoutSlot;
  static constexpr TSlot PageType{0, 1};
  static constexpr TSlot NumberOfKeys{1, 2};     // u16
  static constexpr TSlot LeftNumber{3, 4};       // u32, left neighbour on the level, 0 none
  static constexpr TSlot RightNumber{7, 4};      // u32, right neighbour; next free page when free
  static constexpr TSlot CompressedSize{11, 2};  // u16, packed bytes of a compressed leaf's keys
  static constexpr std::array Slots{PageType, NumberOfKeys, LeftNumber, RightNumber,
                                    CompressedSize};
};
static_assert(SlotsCover(TPageHeaderLayout::Slots, PageHeaderSize));

struct TMORVATPageHeader {
  std::uint8_t PageType = ptRoot;
  std::uint16_t NumberOfKeys = 0;
  std::uint32_t LeftNumber = 0;
  std::uint32_t RightNumber = 0;
  std::uint16_t CompressedSize = 0;

  void Load(std::span<const std::uint8_t, PageHeaderSize> Bytes);
  void Store(std::span<std::uint8_t, PageHeaderSize> Bytes) const;

  friend bool operator==(const TMORVATPageHeader&, const TMORVATPageHeader&) = default;
};

// The key parameters of a page, taken from its index's definition.
struct TMORVATPageKeyFormat {
  std::uint16_t KeySize = 0;
  bool KeyUnique = false;
  // Values above icFull are packed as icNone.
  TIndexCompression KeyCompressionType = icNone;
  bool NoKeyStatistics = false;

  static TMORVATPageKeyFormat Of(const TMORVATIndexDefinition& Definition) {
    return {Definition.KeySize, Definition.KeyUnique, Definition.KeyCompressionType,
            Definition.NoKeyStatistics};
  }
  // The compression that packs the keys of a page of the type: none on
  // internal and raw pages.
  TIndexCompression CompressionOf(std::uint8_t PageType) const {
    return IsLeafPage(PageType) && KeyCompressionType <= icFull ? KeyCompressionType : icNone;
  }
  // Internal pages of the index carry lower-key counts.
  bool HasLowerKeyCounts(std::uint8_t PageType) const {
    return IsInternalPage(PageType) && !NoKeyStatistics;
  }
};

// The key slot in memory, SlotSize bytes: the key, the record number (leaf)
// or child page number (internal page), the lower-key count (internal pages
// with key statistics), the prefix count (leading bytes equal to the previous
// key's) and the trailing count (zero bytes dropped before the key's end, or
// before a non-unique key's record ID tail).
struct TKeySlot {
  static constexpr std::size_t Extra = 10;
  static constexpr std::size_t SlotSize(std::size_t KeySize) { return KeySize + Extra; }
  static constexpr std::size_t NumberOffset(std::size_t KeySize) { return KeySize; }
  static constexpr std::size_t LowerKeyCountOffset(std::size_t KeySize) { return KeySize + 4; }
  static constexpr std::size_t PrefixOffset(std::size_t KeySize) { return KeySize + 8; }
  static constexpr std::size_t TrailingOffset(std::size_t KeySize) { return KeySize + 9; }
};

// The record ID at the end of every key of a non-unique index.
inline constexpr std::size_t KeyTailSize = 4;

// The most keys a page of the type holds unpacked: with lower-key counts
// BufferSize div (KeySize + 8), otherwise BufferSize div (KeySize + 4).
std::int32_t MaximumKeys(const TMORVATPageKeyFormat& Format, std::uint8_t PageType,
                         std::int32_t BufferSize);

// The prefix count of a key against the key before it (0 for a page's first
// key), and its trailing count given its prefix count, as the key encoder
// counts them: at most the key size and at most 254. A non-unique key counts
// the zeros before its tail, and none when fewer than 5 key bytes follow the
// prefix.
std::uint8_t CalcPrefixCount(const TMORVATPageKeyFormat& Format, const std::uint8_t* PriorKey,
                             const std::uint8_t* Key);
std::uint8_t CalcTrailingCount(const TMORVATPageKeyFormat& Format, const std::uint8_t* Key,
                               std::uint8_t PrefixCount);

// Whether counts fit the key: prefix and trailing bytes within the key, and a
// non-unique key's tail kept whole.
bool KeyCountsFit(const TMORVATPageKeyFormat& Format, TIndexCompression Compression,
                  std::uint32_t PrefixCount, std::uint32_t TrailingCount);

// The packed bytes of a key with these counts under the compression.
std::size_t PackedKeySize(const TMORVATPageKeyFormat& Format, TIndexCompression Compression,
                          std::uint32_t PrefixCount, std::uint32_t TrailingCount);

// The packed size of the keys in the slots from their stored counts, the
// first key taken whole; 0 for an index without compression.
std::int32_t CalcCompressedSize(const TMORVATPageKeyFormat& Format, const std::uint8_t* Slots,
                                std::int32_t NumberOfKeys);

// The bytes of the page body in memory for the header: NumberOfKeys slots,
// or BufferSize for a raw page. Raises through the handler for a page type
// above 4 and for more keys than the page body can hold packed, before
// anything is allocated.
std::size_t UnpackedSize(const TMORVATPageKeyFormat& Format, const TMORVATPageHeader& Header,
                         std::size_t BufferSize, const TMORVATDamageHandler& OnDamage);

// Unpacks the keys from the page body (the BufferSize bytes after the header)
// into UnpackedSize bytes of slots: a dropped prefix is copied from the key
// before, dropped trailing bytes are zero, the counts are kept in the slot.
// The first key's stored prefix count is not read: it is taken whole. Counts
// that do not fit the key and keys that pass the body raise through the
// reader. Gives the page's packed size: on a compressed leaf the size of the
// keys as read (whatever the header says), else the header's.
std::int32_t UnpackKeys(const TMORVATPageKeyFormat& Format, const TMORVATPageHeader& Header,
                        TMORVATBoundedReader& Body, std::uint8_t* Slots);

// Packs the header's NumberOfKeys slots (a raw page's body as it is) into the
// page body after the header and zeroes the rest of it. Keys that do not fit,
// or counts that do not fit their key, raise through the writer; nothing is
// written past the body.
void PackKeys(const TMORVATPageKeyFormat& Format, const TMORVATPageHeader& Header,
              const std::uint8_t* Slots, TMORVATBoundedWriter& Body);

// Keeps the counts of the slots around position Pos (1-based) and the packed
// size current: after an insertion at Pos (Inserted) or before the deletion
// of Pos, which the caller then removes. With CountsOnly the size is left
// alone. On internal pages and without compression the size becomes 0.
void UpdateKeyCompression(const TMORVATPageKeyFormat& Format, std::uint8_t PageType,
                          std::int32_t NumberOfKeys, std::uint8_t* Slots, std::int32_t Pos,
                          bool Inserted, bool CountsOnly, std::int32_t& CompressedSize);

}  // namespace morvat
