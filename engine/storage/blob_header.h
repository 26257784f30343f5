#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/base/fixed_layout.h"
#include "engine/base/md5.h"

namespace morvat {

// A BLOB file: this 512-byte header, then blocks of the table's BLOB block
// size, block n (1-based) at BlobHeaderSize + (n - 1) x block size. Every
// block begins with an 18-byte block header; its data area fills the rest.
// Each BLOB value is a chain of blocks; freed blocks form the free chain.
inline constexpr std::size_t BlobHeaderSize = 512;
inline constexpr std::size_t BlockHeaderSize = 18;

// The file header's layout (little-endian, packed).
struct TBlobHeaderLayout {
  using TSlot = TLayoutSlot;
  static constexpr TSlot UpdateStamp{0, 4};       // i32, raised by every header write
  static constexpr TSlot EmptySpace1{4, 4};       // zero
  static constexpr TSlot VersionNum{8, 1};        //
  static constexpr TSlot FileSignature{9, 16};    // MD5 of the engine signature
  static constexpr TSlot NextFreeBlock{25, 4};    // i32, head of the free-block chain, 0 none
  static constexpr TSlot NextEndingBlock{29, 4};  // i32, the number of the next appended block
  static constexpr TSlot IsDirty{33, 1};          // boolean, cleared whenever read
  static constexpr TSlot EmptySpace{34, 478};     // zero
  static constexpr std::array Slots{UpdateStamp,   EmptySpace1,     VersionNum, FileSignature,
                                    NextFreeBlock, NextEndingBlock, IsDirty,    EmptySpace};
};
static_assert(SlotsCover(TBlobHeaderLayout::Slots, BlobHeaderSize));

struct TMORVATBlobHeader {
  std::int32_t UpdateStamp = 0;
  std::uint8_t VersionNum = 0;
  TMD5Digest FileSignature{};
  std::int32_t NextFreeBlock = 0;
  std::int32_t NextEndingBlock = 0;
  bool IsDirty = false;

  void Load(std::span<const std::uint8_t, BlobHeaderSize> Bytes);
  // Writes the 512 bytes: the members, zeros everywhere else.
  void Store(std::span<std::uint8_t, BlobHeaderSize> Bytes) const;

  friend bool operator==(const TMORVATBlobHeader&, const TMORVATBlobHeader&) = default;
};

// The block header's layout (little-endian, packed).
struct TBlockHeaderLayout {
  using TSlot = TLayoutSlot;
  static constexpr TSlot PrevNumber{0, 4};    // i32, the chain's previous block, 0 for the first
  static constexpr TSlot NextNumber{4, 4};    // i32, the next block, 0 at the end; next free block
  static constexpr TSlot Length{8, 2};        // u16, data bytes used in the block
  static constexpr TSlot Signature{10, 4};    // i32, ties the chain to its record's field
  static constexpr TSlot TotalLength{14, 4};  // i32, the length of the whole value
  static constexpr std::array Slots{PrevNumber, NextNumber, Length, Signature, TotalLength};
};
static_assert(SlotsCover(TBlockHeaderLayout::Slots, BlockHeaderSize));

struct TMORVATBlockHeader {
  std::int32_t PrevNumber = 0;
  std::int32_t NextNumber = 0;
  std::uint16_t Length = 0;
  std::int32_t Signature = 0;
  std::int32_t TotalLength = 0;

  void Load(std::span<const std::uint8_t, BlockHeaderSize> Bytes);
  void Store(std::span<std::uint8_t, BlockHeaderSize> Bytes) const;

  friend bool operator==(const TMORVATBlockHeader&, const TMORVATBlockHeader&) = default;
};

}  // namespace morvat
