/*
 * Pins the byte image of the index header: a filled header is stored and compared with an image
 * written out by hand, then that image is loaded into a fresh header, which must equal the first.
 */
#include "engine/storage/index_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "testing/file_bytes.h"

namespace morvat {
namespace {

using Bytes = mtest::TBytes;

TEST(IndexHeaderTest, Layout) {
  TMORVATIndexHeader header;
  // The four bytes differ, so a wrong byte order or a shifted slot shows in the image.
  header.UpdateStamp = 0x01020304;
  header.VersionNum = 6;
  for (std::uint8_t i = 0; i < 16; ++i)
    header.FileSignature.Bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  header.NextFreePage = 0x05060708;
  header.NextEndingPage = 0x090A0B0C;
  header.IndexCount = 30;
  // Setting the first and last entries fixes both ends of the array: entry 31 starts at 34 + 31 x
  // 4 = 158.
  header.RootPages[0] = 0x11121314;
  header.RootPages[31] = 0x15161718;
  header.DataRootPages[0] = 0x21222324;
  header.DataRootPages[31] = 0x25262728;
  header.IsDirty = true;

  Bytes signature(16);
  for (std::uint8_t i = 0; i < 16; ++i)
    signature[i] = static_cast<std::uint8_t>(0xA0 + i);
  Bytes expected =
      mtest::Image(IndexHeaderSize, {
                                        {0, {0x04, 0x03, 0x02, 0x01}},          // UpdateStamp
                                        {8, {6}},                               // VersionNum
                                        {9, signature},                         // FileSignature
                                        {25, {0x08, 0x07, 0x06, 0x05}},         // NextFreePage
                                        {29, {0x0C, 0x0B, 0x0A, 0x09}},         // NextEndingPage
                                        {33, {30}},                             // IndexCount
                                        {34, {0x14, 0x13, 0x12, 0x11}},         // RootPages[0]
                                        {34 + 124, {0x18, 0x17, 0x16, 0x15}},   // RootPages[31]
                                        {162, {0x24, 0x23, 0x22, 0x21}},        // DataRootPages[0]
                                        {162 + 124, {0x28, 0x27, 0x26, 0x25}},  // [31]
                                        {290, {1}},                             // IsDirty
                                    });
  // Starts as 0xCC so that a reserved byte Store failed to clear would not pass for zero by
  // chance.
  Bytes bytes(IndexHeaderSize, 0xCC);
  header.Store(std::span<std::uint8_t, IndexHeaderSize>(bytes.data(), IndexHeaderSize));
  EXPECT_EQ(bytes, expected);
  TMORVATIndexHeader loaded;
  // Offset 5 lies in the first reserved range (4 to 7) and offset 511 in the second (291 to 511).
  expected[5] = 0x55;  // reserved bytes are not taken
  expected[IndexHeaderSize - 1] = 0x55;
  loaded.Load(std::span<const std::uint8_t, IndexHeaderSize>(expected.data(), IndexHeaderSize));
  EXPECT_EQ(loaded, header);
}

}  // namespace
}  // namespace morvat
