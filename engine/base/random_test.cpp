#include "engine/base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace morvat {
namespace {

// Four draws of the full 32 bits, as text.
std::string FourDraws() {
  std::string text;
  for (int i = 0; i < 4; ++i)
    text += std::to_string(RandomBelow(UINT32_MAX)) + " ";
  return text;
}

TEST(Random, DrawsStayBelowTheRangeAndReachItsTop) {
  struct TCase {
    std::uint32_t Range;
    int Draws;
    bool EveryValue;  // small ranges: every value must turn up
  };
  const std::vector<TCase> cases = {
      {0, 10, false},
      {1, 100, true},
      {2, 1000, true},
      {7, 5000, true},
  };
  for (const TCase& c : cases) {
    std::set<std::uint32_t> seen;
    for (int i = 0; i < c.Draws; ++i) {
      const std::uint32_t r = RandomBelow(c.Range);
      ASSERT_LT(r, c.Range == 0 ? 1u : c.Range) << c.Range;
      seen.insert(r);
    }
    if (c.EveryValue) {
      EXPECT_EQ(seen.size(), c.Range) << c.Range;
    }
  }
  // The lock slots draw below 65535: over 2,000,000 draws the ends of the
  // range turn up about 30 times each, like any other value.
  std::array<int, 65535> counts{};
  for (int i = 0; i < 2000000; ++i) {
    const std::uint32_t r = RandomBelow(65535);
    ASSERT_LT(r, 65535u);
    ++counts[r];
  }
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[65534], 0);
}

TEST(Random, FractionsLieInTheHalfOpenUnitInterval) {
  double lowest = 1;
  double highest = 0;
  for (int i = 0; i < 100000; ++i) {
    const double f = RandomFraction();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
    lowest = std::min(lowest, f);
    highest = std::max(highest, f);
  }
  EXPECT_LT(lowest, 0.001);
  EXPECT_GT(highest, 0.999);
}

TEST(Random, ThreadsDrawTheirOwnNumbers) {
  std::string first;
  std::string second;
  std::thread a([&] { first = FourDraws(); });
  std::thread b([&] { second = FourDraws(); });
  a.join();
  b.join();
  EXPECT_NE(first, second);
}

// A forked child starts with a copy of its parent's generator; unless it is
// seeded again, both draw the same numbers.
TEST(Random, AForkedChildDrawsOtherNumbersThanItsParent) {
  mtest::TempDir temp;
  const std::string file = temp.File("child.txt");
  RandomBelow(10);  // seeds the generator of this thread before the fork
  mtest::ChildProcess child([&](mtest::ChildProcess&) {
    temp.WriteFile("child.txt", FourDraws());
    return 0;
  });
  const std::string mine = FourDraws();
  ASSERT_EQ(child.Join(), 0);
  const std::string theirs = mtest::TempDir::ReadFile(file);
  ASSERT_FALSE(theirs.empty());
  EXPECT_NE(mine, theirs);
}

TEST(Random, SystemBytesFillTheWholeBuffer) {
  // 64 bytes all zero after a fill would mean the buffer was left alone.
  std::array<unsigned char, 64> bytes{};
  SystemRandomBytes(bytes.data(), bytes.size());
  std::array<unsigned char, 64> zero{};
  EXPECT_NE(bytes, zero);
}

}  // namespace
}  // namespace morvat
