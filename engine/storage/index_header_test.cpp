#include "engine/storage/index_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace morvat {
namespace {

TEST(IndexHeaderTest, Layout) {
  TMORVATIndexHeader header;
  header.UpdateStamp = 0x01020304;
  header.VersionNum = 6;
  for (std::uint8_t i = 0; i < 16; ++i)
    header.FileSignature.Bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  header.NextFreePage = 0x05060708;
  header.NextEndingPage = 0x090A0B0C;
  header.IndexCount = 30;
  header.RootPages[0] = 0x11121314;
  header.RootPages[31] = 0x15161718;
  header.DataRootPages[0] = 0x21222324;
  header.DataRootPages[31] = 0x25262728;
  header.IsDirty = true;

  std::array<std::uint8_t, IndexHeaderSize> expected{};
  auto put = [&](std::size_t offset, std::vector<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), expected.begin() + offset);
  };
  put(0, {0x04, 0x03, 0x02, 0x01});  // UpdateStamp
  put(8, {6});                       // VersionNum
  for (std::uint8_t i = 0; i < 16; ++i)
    put(9 + i, {static_cast<std::uint8_t>(0xA0 + i)});  // FileSignature
  put(25, {0x08, 0x07, 0x06, 0x05});                    // NextFreePage
  put(29, {0x0C, 0x0B, 0x0A, 0x09});                    // NextEndingPage
  put(33, {30});                                        // IndexCount
  put(34, {0x14, 0x13, 0x12, 0x11});                    // RootPages[0]
  put(34 + 124, {0x18, 0x17, 0x16, 0x15});              // RootPages[31]
  put(162, {0x24, 0x23, 0x22, 0x21});                   // DataRootPages[0]
  put(162 + 124, {0x28, 0x27, 0x26, 0x25});             // DataRootPages[31]
  put(290, {1});                                        // IsDirty

  std::array<std::uint8_t, IndexHeaderSize> bytes;
  bytes.fill(0xCC);
  header.Store(bytes);
  EXPECT_EQ(bytes, expected);
  TMORVATIndexHeader loaded;
  expected[5] = 0x55;  // reserved bytes are not taken
  expected[IndexHeaderSize - 1] = 0x55;
  loaded.Load(expected);
  EXPECT_EQ(loaded, header);
}

}  // namespace
}  // namespace morvat
