#include "engine/base/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace morvat {
namespace {

// Bytes that differ from position to position, so that a misplaced byte
// changes the digest.
std::vector<std::uint8_t> Pattern(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

TEST(MD5Test, RfcTestSuite) {
  struct Case {
    const char* message;
    const char* hex;
  };
  const Case cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(MD5DigestToHex(MD5DigestString(c.message)), c.hex);
    const std::string text = c.message;
    EXPECT_EQ(MD5DigestToHex(MD5DigestBuffer(text.data(), text.size())), c.hex);
  }
}

TEST(MD5Test, EmptyBufferWithoutPointer) {
  EXPECT_EQ(MD5DigestToHex(MD5DigestBuffer(nullptr, 0)), "D41D8CD98F00B204E9800998ECF8427E");
}

// Lengths around the padding boundary: up to 55 bytes the length fits into
// the last block, from 56 bytes on a second block is needed; a message of
// whole blocks is followed by a block of padding alone.
TEST(MD5Test, PaddingBoundaries) {
  struct Case {
    std::size_t length;
    const char* hex;
  };
  const Case cases[] = {
      {55, "52C0E574E1198DE5FE3F8F11440DCB1B"},  {56, "46C9907FC908EE68B1E7B8E71286A518"},
      {63, "A62F6D59E837867693F042F5B8F5A236"},  {64, "7160B8FB5E9E4023D549C3971FBAEEAD"},
      {65, "70BD662E7AEFBDA85A0F7244167B7897"},  {119, "E84905D4214F4D1CA56C2CDCC152B143"},
      {120, "E3EB5A6C8669EA01A8C185B8ABC8A5DC"}, {1000, "10046F077F2082AC19676B8079F1CB1A"},
      {100, "F85D474760CB48F459327BA2209C185D"}, {127, "ACCE2474D6CC8302120D09C818D17EF7"},
      {128, "10B2DA1A82F16D99A81A7203FE9F02CB"}, {200, "4C79B81AC94BAD7A875519CE6B964C66"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::vector<std::uint8_t> message = Pattern(c.length);
    EXPECT_EQ(MD5DigestToHex(MD5DigestBuffer(message.data(), message.size())), c.hex);
  }
}

TEST(MD5Test, MillionLetters) {
  const std::string message(1000000, 'a');
  EXPECT_EQ(MD5DigestToHex(MD5DigestString(message)), "7707D6AE4E027C70EEA2A935C2296F21");
}

// Adding a message in pieces of any size gives the digest of the whole.
TEST(MD5Test, PiecewiseUpdateEqualsWhole) {
  const std::vector<std::uint8_t> message = Pattern(1000);
  for (std::size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 127u, 500u}) {
    SCOPED_TRACE(piece);
    md5_internal::TMD5Context context;
    md5_internal::MD5Init(context);
    for (std::size_t at = 0; at < message.size(); at += piece)
      md5_internal::MD5Update(context, message.data() + at, std::min(piece, message.size() - at));
    TMD5Digest digest;
    md5_internal::MD5Final(context, digest.Bytes.data());
    EXPECT_EQ(MD5DigestToHex(digest), "10046F077F2082AC19676B8079F1CB1A");
  }
}

// Messages hashed side by side, in every width the processor runs: each
// digest is the one of its message alone, for lengths around the padding
// boundaries and counts that leave spare lanes in the last group, in rounds
// of one, two and four groups and after whole rounds.
TEST(MD5Test, DigestsSideBySideEqualDigestsOneByOne) {
  std::vector<std::size_t> widths = {1, 4, 8, 16};
  std::erase_if(widths, [](std::size_t lanes) { return lanes > md5_internal::MD5MaxLanes(); });
  ASSERT_GE(md5_internal::MD5MaxLanes(), 4u);
  const std::vector<std::uint8_t> bytes = Pattern(40 * 1000 + 64);
  for (std::size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 87u, 119u, 120u, 1000u}) {
    for (std::size_t count :
         {0u, 1u, 3u, 4u, 5u, 8u, 15u, 16u, 17u, 32u, 37u, 48u, 64u, 100u, 130u}) {
      // The messages overlap and start at odd addresses.
      std::vector<const std::uint8_t*> messages;
      std::vector<TMD5Digest> expected;
      for (std::size_t i = 0; i < count; ++i) {
        messages.push_back(bytes.data() + 1 + i * 997 % 39000);
        expected.push_back(MD5DigestBuffer(messages.back(), length));
      }
      for (std::size_t lanes : widths) {
        SCOPED_TRACE(testing::Message()
                     << length << " bytes, " << count << " messages, " << lanes << " lanes");
        std::vector<TMD5Digest> digests(count);
        md5_internal::MD5DigestBuffersInLanes(lanes, messages, length, digests);
        EXPECT_EQ(digests, expected);
      }
      std::vector<TMD5Digest> digests(count);
      MD5DigestBuffers(messages, length, digests);
      EXPECT_EQ(digests, expected);
    }
  }
}

// The test suite's messages that share a length, hashed side by side.
TEST(MD5Test, RfcTestSuiteSideBySide) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  const std::string digits =
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  const std::vector<const std::uint8_t*> messages = {
      reinterpret_cast<const std::uint8_t*>(letters.data()),
      reinterpret_cast<const std::uint8_t*>(digits.data())};
  std::vector<TMD5Digest> digests(2);
  MD5DigestBuffers(messages, 0, digests);
  EXPECT_EQ(MD5DigestToHex(digests[0]), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(MD5DigestToHex(digests[1]), "D41D8CD98F00B204E9800998ECF8427E");
  MD5DigestBuffers(messages, 1, digests);
  EXPECT_EQ(MD5DigestToHex(digests[0]), "0CC175B9C0F1B6A831C399E269772661");
  MD5DigestBuffers(std::span(messages).first(1), letters.size(), std::span(digests).first(1));
  EXPECT_EQ(MD5DigestToHex(digests[0]), "C3FCD3D76192E4007DFB496CCA67E13B");
  MD5DigestBuffers(std::span(messages).last(1), digits.size(), std::span(digests).first(1));
  EXPECT_EQ(MD5DigestToHex(digests[0]), "57EDF4A22BE3C955AC49DA2E2107B67A");
}

TEST(MD5Test, FinishedContextHoldsOnlyZeros) {
  const std::vector<std::uint8_t> message = Pattern(100);  // leaves 36 bytes buffered
  md5_internal::TMD5Context context;
  md5_internal::MD5Init(context);
  md5_internal::MD5Update(context, message.data(), message.size());
  std::uint8_t digest[16];
  md5_internal::MD5Final(context, digest);

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&context);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + sizeof context),
            std::vector<std::uint8_t>(sizeof context, 0));
}

TEST(MD5Test, DigestWordsAndHexFollowStorageOrder) {
  TMD5Digest digest;
  for (std::size_t i = 0; i < 16; ++i)
    digest.Bytes[i] = static_cast<std::uint8_t>(i * 0x11 + 10);
  // Bytes 0A 1B 2C 3D 4E 5F 70 81 92 A3 B4 C5 D6 E7 F8 09.
  EXPECT_EQ(MD5DigestToHex(digest), "0A1B2C3D4E5F708192A3B4C5D6E7F809");
  EXPECT_EQ(digest.A(), 0x3D2C1B0Au);
  EXPECT_EQ(digest.B(), 0x81705F4Eu);
  EXPECT_EQ(digest.C(), 0xC5B4A392u);
  EXPECT_EQ(digest.D(), 0x09F8E7D6u);
}

TEST(MD5Test, DigestsEqualComparesEveryWord) {
  const TMD5Digest digest = MD5DigestString("abc");
  EXPECT_TRUE(MD5DigestsEqual(digest, MD5DigestString("abc")));
  for (std::size_t byte : {0u, 5u, 10u, 15u}) {  // one byte in each word
    SCOPED_TRACE(byte);
    TMD5Digest other = digest;
    other.Bytes[byte] ^= 0x80;
    EXPECT_FALSE(MD5DigestsEqual(digest, other));
    EXPECT_FALSE(MD5DigestsEqual(other, digest));
  }
}

}  // namespace
}  // namespace morvat
