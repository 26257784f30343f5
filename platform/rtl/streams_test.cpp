/*
 * Exercises the memory stream at its edges: growth and gaps, reads at the end, refused positions
 * and sizes, and copies larger than one chunk. Refused calls are followed by checks that position
 * or size did not change.
 */
#include "platform/rtl/streams.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace rtl {
namespace {

TEST(MemoryStream, WritesGrowReadsStopAtTheEndAndGapsAreZero) {
  TMemoryStream stream;
  stream.WriteBuffer("abc", 3);
  EXPECT_EQ(stream.Size(), 3);
  EXPECT_EQ(stream.Seek(2, soEnd), 5);  // past the end is allowed
  stream.WriteBuffer("z", 1);
  EXPECT_EQ(stream.Bytes(), (std::vector<std::uint8_t>{'a', 'b', 'c', 0, 0, 'z'}));
  stream.SetPosition(4);
  char buffer[8] = {};
  // Six bytes with the position at 4 leave two to read, although eight are asked for.
  EXPECT_EQ(stream.Read(buffer, 8), 2);
  EXPECT_EQ(stream.Read(buffer, 8), 0);
  EXPECT_EQ(stream.Read(buffer, -1), 0);
  stream.SetPosition(1);
  // Five bytes remain from position 1, one fewer than the exact read demands.
  EXPECT_THROW(stream.ReadBuffer(buffer, 6), EStreamError);
  stream.SetSize(2);
  EXPECT_EQ(stream.Size(), 2);
}

TEST(MemoryStream, RefusesPositionsBelowZeroAndSumsThatOverflow) {
  TMemoryStream stream;
  stream.WriteBuffer("abcd", 4);
  EXPECT_THROW(stream.Seek(-1, soBeginning), EStreamError);
  EXPECT_THROW(stream.Seek(-5, soEnd), EStreamError);
  EXPECT_EQ(stream.Position(), 4);  // unchanged by the refusals
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // A position far past the end is accepted; the steps below overflow only when something is added
  // to it.
  stream.SetPosition(max - 1);
  EXPECT_THROW(stream.Seek(2, soCurrent), EStreamError);
  // The end of a write beyond the 64-bit range is refused before any copy.
  EXPECT_THROW(stream.Write("xy", 2), EStreamError);
  char buffer[2];
  EXPECT_EQ(stream.Read(buffer, 2), 0);
  EXPECT_EQ(stream.Size(), 4);
  EXPECT_THROW(stream.SetSize(-1), EStreamError);
}

TEST(MemoryStream, CopyFromTakesTheWholeSourceWhenCountIsZero) {
  TMemoryStream source;
  // More than the 65536 bytes of one chunk, so the copy loop has to run twice.
  std::vector<std::uint8_t> bytes(100000);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7);
  source.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  TMemoryStream target;
  EXPECT_EQ(target.CopyFrom(source, 0), 100000);
  EXPECT_EQ(target.Bytes(), bytes);
  source.SetPosition(99990);
  // Only ten bytes remain after position 99990, so asking for twenty must fail.
  EXPECT_THROW(target.CopyFrom(source, 20), EStreamError);
}

}  // namespace
}  // namespace rtl
