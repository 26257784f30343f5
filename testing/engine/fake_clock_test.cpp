/*
 * Checks that the fake clock's ticks, date and counters move in step, across a tick wrap and a
 * change of year.
 */
#include "testing/engine/fake_clock.h"

#include <gtest/gtest.h>

namespace mtest {
namespace {

rtl::TDateTime At(int Year, int Month, int Day, int Hour, int Min, int Sec, int MSec) {
  return rtl::EncodeDate(Year, Month, Day) + rtl::EncodeTime(Hour, Min, Sec, MSec);
}

TEST(FakeClock, TimeMovesOnlyWhenMovedAndTheTicksWrap) {
  // Starts 500 ms before the wrap, so the sleep of 1000 ms below ends at tick 500.
  TFakeClock clock(0xFFFFFFFFu - 499);
  clock.SetNow(At(2025, 12, 31, 23, 59, 59, 0));
  EXPECT_EQ(clock.TickCount(), 0xFFFFFFFFu - 499);
  EXPECT_EQ(clock.Now(), At(2025, 12, 31, 23, 59, 59, 0));

  clock.Sleep(1000);  // returns at once
  EXPECT_EQ(clock.TickCount(), 500u);
  EXPECT_EQ(clock.Now(), At(2026, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(clock.Date(), rtl::EncodeDate(2026, 1, 1));

  clock.SetYieldStep(250);
  clock.Yield();
  // Exactly one day, so the date moves on by one and the time keeps the 250 ms of the yield.
  clock.Advance(24u * 60 * 60 * 1000);
  EXPECT_EQ(clock.TickCount(), 500u + 250 + 86400000);
  EXPECT_EQ(clock.Now(), At(2026, 1, 2, 0, 0, 0, 250));
  EXPECT_EQ(clock.Date(), rtl::EncodeDate(2026, 1, 2));
  // Neither the starting tick nor SetNow counts as elapsed time.
  EXPECT_EQ(clock.Elapsed(), 1000u + 250 + 86400000);
  EXPECT_EQ(clock.Sleeps(), 1u);
  EXPECT_EQ(clock.Yields(), 1u);
}

}  // namespace
}  // namespace mtest
