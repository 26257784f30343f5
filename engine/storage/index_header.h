#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/base/fixed_layout.h"
#include "engine/base/index_definition.h"
#include "engine/base/md5.h"

namespace morvat {

// An index file: this 512-byte header, the 32 index definitions of 768 bytes,
// then the pages of every index of the table, all of the table's index page
// size. Page n (1-based) lies at IndexFileHeaderSize + (n - 1) x page size.
inline constexpr std::size_t IndexHeaderSize = 512;
inline constexpr std::size_t IndexDefinitionsOffset = IndexHeaderSize;
inline constexpr std::size_t IndexDefinitionsSize = IndexDefinitionSlots * IndexDefinitionSize;
inline constexpr std::size_t IndexFileHeaderSize = IndexHeaderSize + IndexDefinitionsSize;
static_assert(IndexFileHeaderSize == 25088);

// The header's layout (little-endian, packed).
struct TIndexHeaderLayout {
  using TSlot = TLayoutSlot;
  static constexpr TSlot UpdateStamp{0, 4};        // i32, raised by every header write
  static constexpr TSlot EmptySpace1{4, 4};        // zero
  static constexpr TSlot VersionNum{8, 1};         //
  static constexpr TSlot FileSignature{9, 16};     // MD5 of the engine signature
  static constexpr TSlot NextFreePage{25, 4};      // u32, head of the free-page chain, 0 none
  static constexpr TSlot NextEndingPage{29, 4};    // u32, the number of the next appended page
  static constexpr TSlot IndexCount{33, 1};        // secondary indexes, 0 to 30
  static constexpr TSlot RootPages{34, 128};       // 32 x u32, the root page of each slot
  static constexpr TSlot DataRootPages{162, 128};  // 32 x u32, slot 31: full-text parameters
  static constexpr TSlot IsDirty{290, 1};          // boolean, cleared whenever read
  static constexpr TSlot EmptySpace2{291, 221};    // zero
  // clang-format off
  static constexpr std::array Slots{
      UpdateStamp, EmptySpace1, VersionNum, FileSignature, NextFreePage, NextEndingPage,
      IndexCount, RootPages, DataRootPages, IsDirty, EmptySpace2};
  // clang-format on
};
static_assert(SlotsCover(TIndexHeaderLayout::Slots, IndexHeaderSize));

using TMORVATPageNumbers = std::array<std::uint32_t, IndexDefinitionSlots>;

struct TMORVATIndexHeader {
  std::int32_t UpdateStamp = 0;
  std::uint8_t VersionNum = 0;
  TMD5Digest FileSignature{};
  std::uint32_t NextFreePage = 0;
  std::uint32_t NextEndingPage = 0;
  std::uint8_t IndexCount = 0;
  TMORVATPageNumbers RootPages{};
  TMORVATPageNumbers DataRootPages{};
  bool IsDirty = false;

  void Load(std::span<const std::uint8_t, IndexHeaderSize> Bytes);
  // Writes the 512 bytes: the members, zeros everywhere else.
  void Store(std::span<std::uint8_t, IndexHeaderSize> Bytes) const;

  friend bool operator==(const TMORVATIndexHeader&, const TMORVATIndexHeader&) = default;
};

}  // namespace morvat
