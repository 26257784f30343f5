/*
 * Pins the byte layout of both headers against images written out by hand. Each test stores a
 * filled header and compares every byte, then loads the expected image into a fresh header and
 * compares the members. Loading from the hand-written image, not from Store's output, keeps a
 * mistake shared by both directions from cancelling out.
 */
#include "engine/storage/blob_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace morvat {
namespace {

TEST(BlobHeaderTest, FileHeaderLayout) {
  TMORVATBlobHeader header;
  header.UpdateStamp = -2;
  header.VersionNum = 6;
  for (std::uint8_t i = 0; i < 16; ++i)
    header.FileSignature.Bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  // Four different bytes, so a swapped byte order shows: 0x01020304 is stored as 04 03 02 01.
  header.NextFreeBlock = 0x01020304;
  header.NextEndingBlock = 0x05060708;
  header.IsDirty = true;

  // The listed start fills bytes 0 to 33; the remaining 478 stay zero.
  std::array<std::uint8_t, BlobHeaderSize> expected{};
  const std::vector<std::uint8_t> start{
      0xFE, 0xFF, 0xFF, 0xFF,  // UpdateStamp -2
      0,    0,    0,    0,     // EmptySpace1
      6,                       // VersionNum
      0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
      0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,  // FileSignature
      0x04, 0x03, 0x02, 0x01,                          // NextFreeBlock
      0x08, 0x07, 0x06, 0x05,                          // NextEndingBlock
      1,                                               // IsDirty
  };
  std::copy(start.begin(), start.end(), expected.begin());

  std::array<std::uint8_t, BlobHeaderSize> bytes;
  // A nonzero fill exposes any byte that Store leaves unwritten, the reserved ones included.
  bytes.fill(0xCC);
  header.Store(bytes);
  EXPECT_EQ(bytes, expected);
  TMORVATBlobHeader loaded;
  expected[4] = 0x55;  // reserved bytes are not taken
  expected[BlobHeaderSize - 1] = 0x55;
  loaded.Load(expected);
  EXPECT_EQ(loaded, header);
}

TEST(BlobHeaderTest, BlockHeaderLayout) {
  const TMORVATBlockHeader header{.PrevNumber = 0x01020304,
                                  .NextNumber = -1,
                                  .Length = 0x0506,
                                  .Signature = 0x0708090A,
                                  .TotalLength = 0x0B0C0D0E};
  const std::array<std::uint8_t, BlockHeaderSize> expected{0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF,
                                                           0xFF, 0xFF, 0x06, 0x05, 0x0A, 0x09,
                                                           0x08, 0x07, 0x0E, 0x0D, 0x0C, 0x0B};
  // Zeros serve here because no expected byte is zero, so a skipped one would differ.
  std::array<std::uint8_t, BlockHeaderSize> bytes{};
  header.Store(bytes);
  EXPECT_EQ(bytes, expected);
  TMORVATBlockHeader loaded;
  loaded.Load(expected);
  EXPECT_EQ(loaded, header);
}

}  // namespace
}  // namespace morvat
