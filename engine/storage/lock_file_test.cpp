// The lock file's contents: golden bytes written from the layout by hand, and
// the bounds that a damaged list must not pass.

#include "engine/storage/lock_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morvat {
namespace {

using TBytes = std::vector<std::uint8_t>;

TEST(LockFileContents, EncodeGivesTheLayoutByteForByte) {
  // Update count 7, two names: L = 4 + (6 + 1) + (7 + 1) = 19.
  const TBytes expected = {
      0x07, 0x00, 0x00, 0x00,                      // update count
      0x13, 0x00, 0x00, 0x00,                      // list length L
      0x06, 'K',  'u',  'n',  'd', 'e', 'r',       // "Kunder"
      0x07, 'F',  'a',  'k',  't', 'u', 'r', 'a',  // "Faktura"
  };
  EXPECT_EQ(EncodeLockFile(7, {"Kunder", "Faktura"}), expected);

  // An empty list; the count is signed.
  const TBytes empty = {0xFF, 0xFF, 0xFF, 0x7F, 0x04, 0x00, 0x00, 0x00};
  EXPECT_EQ(EncodeLockFile(0x7FFFFFFF, {}), empty);
}

TEST(LockFileContents, NamesLongerThanALengthByteAreCut) {
  const TBytes bytes = EncodeLockFile(1, {std::string(300, 'x')});
  ASSERT_EQ(bytes.size(), 8u + 1u + 255u);
  // L = 4 + 1 + 255 = 260 = 0x0104.
  EXPECT_EQ(bytes[4], 0x04);
  EXPECT_EQ(bytes[5], 0x01);
  EXPECT_EQ(bytes[8], 255);
}

TEST(LockFileContents, DecodeReadsWhatEncodeWrote) {
  const std::vector<std::string> names = {"a", "", "Debitorer", std::string(255, 'z')};
  const TBytes bytes = EncodeLockFile(3, names);
  std::vector<std::string> decoded;
  ASSERT_TRUE(DecodeLockFileNames(bytes.data() + 8, bytes.size() - 8, decoded));
  EXPECT_EQ(decoded, names);
}

TEST(LockFileContents, DamagedNamesAreRefused) {
  struct TCase {
    const char* What;
    TBytes Names;
    bool Valid;
    std::size_t Read;  // names read before the damage showed
  };
  const std::vector<TCase> cases = {
      {"no names", {}, true, 0},
      {"a name that ends at the end", {2, 'a', 'b'}, true, 1},
      {"a name that runs past the end", {2, 'a', 'b', 3, 'c'}, false, 1},
      {"a length byte and nothing after it", {1}, false, 0},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> names;
    EXPECT_EQ(DecodeLockFileNames(c.Names.data(), c.Names.size(), names), c.Valid) << c.What;
    EXPECT_EQ(names.size(), c.Read) << c.What;
  }
}

TEST(LockFileContents, AtMostTheTableLimitOfNames) {
  // Empty names: one length byte each.
  const TBytes full(MaxLockFileTables, 0);
  std::vector<std::string> names;
  EXPECT_TRUE(DecodeLockFileNames(full.data(), full.size(), names));
  EXPECT_EQ(names.size(), static_cast<std::size_t>(MaxLockFileTables));
  const TBytes over(MaxLockFileTables + 1, 0);
  EXPECT_FALSE(DecodeLockFileNames(over.data(), over.size(), names));
}

TEST(LockFileContents, ListLengthsAreBoundedByTheFile) {
  struct TCase {
    std::int32_t ListLength;
    std::int64_t FileSize;
    bool Valid;
  };
  const std::vector<TCase> cases = {
      {4, 8, true},      // empty list
      {3, 8, false},     // shorter than itself
      {0, 8, false},     //
      {-4, 100, false},  // negative
      {19, 23, true},    // the names end at the file's end
      {19, 22, false},   // one byte beyond it
      {19, 1000, true},  // bytes after the list are left alone
      {MaxLockFileListLength, INT64_MAX, true},
      {MaxLockFileListLength + 1, INT64_MAX, false},
      {0x7FFFFFFF, INT64_MAX, false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(ValidLockFileListLength(c.ListLength, c.FileSize), c.Valid)
        << c.ListLength << " in " << c.FileSize;
}

}  // namespace
}  // namespace morvat
