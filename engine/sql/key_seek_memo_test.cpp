// The memo of a join's seeks: values found again with their rows through
// the table's growth, whatever bits the values differ in; its bounds and
// its clearing.

#include "engine/sql/key_seek_memo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace mtest {
namespace {

using morvat::TMORVATKeySeekMemo;

// A row of Size bytes that tells its value.
std::vector<std::uint8_t> RowOf(std::uint64_t Value, std::int32_t Size) {
  std::vector<std::uint8_t> row(static_cast<std::size_t>(Size));
  for (std::size_t i = 0; i < row.size(); ++i)
    row[i] = static_cast<std::uint8_t>((Value >> (8 * (i % 8))) + i);
  return row;
}

TEST(KeySeekMemoTest, KeepsEachValueWithItsRowOrNone) {
  struct TCase {
    const char* Name;
    std::uint64_t Step;
  };
  // Sequential values, values apart in their high bits only (a 32-bit
  // value's bytes stand low), and values far apart.
  const TCase cases[] = {
      {"sequential", 1}, {"high bits", std::uint64_t{1} << 32}, {"spread", 0x0123456789ABCDEFULL}};
  constexpr std::int32_t RowSize = 13;
  constexpr std::uint64_t Count = 5000;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATKeySeekMemo memo(RowSize);
    const std::uint8_t* row = nullptr;
    EXPECT_FALSE(memo.Find(0, row));
    // Every third value has no row.
    for (std::uint64_t i = 0; i < Count; ++i) {
      const std::vector<std::uint8_t> bytes = RowOf(i * c.Step, RowSize);
      memo.Add(i * c.Step, i % 3 == 0 ? nullptr : bytes.data());
    }
    EXPECT_EQ(memo.Count(), static_cast<std::int32_t>(Count));
    for (std::uint64_t i = 0; i < Count; ++i) {
      ASSERT_TRUE(memo.Find(i * c.Step, row)) << i;
      if (i % 3 == 0) {
        EXPECT_EQ(row, nullptr) << i;
        continue;
      }
      ASSERT_NE(row, nullptr) << i;
      EXPECT_EQ(std::vector<std::uint8_t>(row, row + RowSize), RowOf(i * c.Step, RowSize)) << i;
    }
    EXPECT_FALSE(memo.Find(Count * c.Step, row));
    EXPECT_EQ(row, nullptr);
    // A value kept keeps its first row.
    const std::vector<std::uint8_t> other(RowSize, 0xEE);
    memo.Add(c.Step, other.data());
    ASSERT_TRUE(memo.Find(c.Step, row));
    EXPECT_EQ(std::vector<std::uint8_t>(row, row + RowSize), RowOf(c.Step, RowSize));
    memo.Add(0, other.data());
    ASSERT_TRUE(memo.Find(0, row));
    EXPECT_EQ(row, nullptr);

    memo.Clear();
    EXPECT_EQ(memo.Count(), 0);
    for (std::uint64_t i = 0; i < Count; ++i)
      ASSERT_FALSE(memo.Find(i * c.Step, row)) << i;
    // Kept again after the clearing.
    memo.Add(7 * c.Step, other.data());
    ASSERT_TRUE(memo.Find(7 * c.Step, row));
    EXPECT_EQ(std::vector<std::uint8_t>(row, row + RowSize), other);
  }
}

TEST(KeySeekMemoTest, KeepsNoMoreThanItsBounds) {
  // Rows so large that three fill the memo's room for rows.
  const auto large = static_cast<std::int32_t>(TMORVATKeySeekMemo::MaxRowBytes / 3);
  TMORVATKeySeekMemo bigRows(large);
  const std::vector<std::uint8_t> row(static_cast<std::size_t>(large), 1);
  for (std::uint64_t value = 1; value <= 5; ++value)
    bigRows.Add(value, row.data());
  EXPECT_EQ(bigRows.Count(), 3);
  const std::uint8_t* found = nullptr;
  EXPECT_TRUE(bigRows.Find(3, found));
  EXPECT_FALSE(bigRows.Find(4, found));

  // Small rows: the count of values is the bound.
  TMORVATKeySeekMemo values(1);
  for (std::uint64_t value = 0; value < TMORVATKeySeekMemo::MaxValues + 10; ++value)
    values.Add(value, nullptr);
  EXPECT_EQ(values.Count(), TMORVATKeySeekMemo::MaxValues);
  EXPECT_TRUE(values.Find(TMORVATKeySeekMemo::MaxValues - 1, found));
  EXPECT_FALSE(values.Find(TMORVATKeySeekMemo::MaxValues, found));
}

// Values each sought once (a lookup that misses, then the value kept) fill
// the memo without a hit: it stops. Values sought again and again keep it.
TEST(KeySeekMemoTest, StopsWhenItFillsWithValuesSoughtOnce) {
  constexpr std::int32_t Max = TMORVATKeySeekMemo::MaxValues;
  const auto seek = [](TMORVATKeySeekMemo& Memo, std::uint64_t Value) {
    const std::uint8_t* row = nullptr;
    if (!Memo.Find(Value, row)) Memo.Add(Value, nullptr);
  };
  TMORVATKeySeekMemo once(4);
  for (std::uint64_t value = 0; value < Max; ++value)
    seek(once, value);
  EXPECT_EQ(once.Count(), Max);
  EXPECT_FALSE(once.Stopped());
  seek(once, Max);
  EXPECT_TRUE(once.Stopped());
  EXPECT_EQ(once.Count(), 0);
  const std::uint8_t* row = nullptr;
  EXPECT_FALSE(once.Find(1, row));
  once.Add(1, nullptr);
  EXPECT_FALSE(once.Find(1, row));

  // Every value sought a second time before the memo fills: one lookup in
  // two hits.
  TMORVATKeySeekMemo twice(4);
  for (std::uint64_t value = 0; value <= Max; ++value) {
    seek(twice, value);
    seek(twice, value);
  }
  EXPECT_FALSE(twice.Stopped());
  EXPECT_EQ(twice.Count(), Max);
  EXPECT_TRUE(twice.Find(Max - 1, row));
}

}  // namespace
}  // namespace mtest
