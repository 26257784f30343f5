/*
 * Exercises the calendar routines with tables of cases: each test builds its moments with At,
 * calls the routine for every row and names the row in the trace, so a failure says which case
 * broke. The rows sit at the edges where the arithmetic can go wrong: midnight, moments before
 * 1899-12-30, the turn of the year and negative counts.
 */
#include "engine/expr/date_arithmetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "platform/rtl/date_time.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/math_error.h"

namespace morvat {
namespace {

// The moment of a day and time; before 1899-12-30 the time is the fraction
// below the day's whole number.
rtl::TDateTime At(int Year, int Month, int Day, int Hour = 0, int Min = 0, int Sec = 0,
                  int MSec = 0) {
  // EncodeDate gives a whole day number, negative before 1899-12-30. 1 January 1800 is day -36522,
  // so 18:00 on it is -36522.75; adding the time there would give a moment of the following day
  // number.
  const rtl::TDateTime date = rtl::EncodeDate(Year, Month, Day);
  const rtl::TDateTime time = rtl::EncodeTime(Hour, Min, Sec, MSec);
  return date < 0 ? date - time : date + time;
}

TEST(DateArithmeticTest, ElapsedUnits) {
  using TElapsed = std::int64_t (*)(rtl::TDateTime, rtl::TDateTime);
  struct Case {
    const char* what;
    TElapsed elapsed;
    rtl::TDateTime a;
    rtl::TDateTime b;
    // Counted from b to a, so the row is negative when a is the earlier moment.
    std::int64_t count;
  };
  // The rows pin the truncation toward zero. From 1 May 02:00 to 3 May 01:00 is 2 days less an
  // hour, which counts as 1 day and 47 hours. The last row has a day difference of 1 and a time
  // difference of -12 hours, half a day in all, hence 0.
  const Case cases[] = {
      {"under a second", ElapsedSeconds, At(2023, 5, 1, 10, 0, 0, 999), At(2023, 5, 1, 10), 0},
      {"across midnight", ElapsedSeconds, At(2023, 5, 2, 0, 0, 1), At(2023, 5, 1, 23, 59, 59), 2},
      {"backwards", ElapsedSeconds, At(2023, 5, 1, 23, 59, 59), At(2023, 5, 2, 0, 0, 1), -2},
      {"minutes", ElapsedMinutes, At(2023, 5, 2, 0, 1), At(2023, 5, 1, 23, 59, 30), 1},
      {"hours", ElapsedHours, At(2023, 5, 3, 1), At(2023, 5, 1, 2), 47},
      {"days", ElapsedDays, At(2023, 5, 3, 1), At(2023, 5, 1, 2), 1},
      {"days backwards", ElapsedDays, At(2023, 5, 1, 2), At(2023, 5, 3, 1), -1},
      {"13 days is one week", ElapsedWeeks, At(2023, 5, 14), At(2023, 5, 1), 1},
      {"14 days less a second", ElapsedWeeks, At(2023, 5, 14, 23, 59, 59), At(2023, 5, 1, 0, 0, 0),
       1},
      {"before 1899-12-30", ElapsedDays, At(1800, 1, 2, 6), At(1800, 1, 1, 18), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.elapsed(c.a, c.b), c.count);
  }
  EXPECT_THROW(ElapsedSeconds(std::nan(""), 0), rtl::EInvalidOp);
}

TEST(DateArithmeticTest, MonthlyWeekday) {
  // Weekdays count from Sunday as 1 here, while DayOfWeekISO counts from Monday as 1.
  constexpr std::uint8_t Monday = 2, Wednesday = 4;
  struct Case {
    std::uint8_t selector;
    std::uint8_t weekday;
    rtl::TDateTime moment;
    bool match;
  };
  // May 2023 begins on a Monday and has five of them (1, 8, 15, 22, 29), so its fourth and its
  // last differ.
  const Case cases[] = {
      {32, Monday, At(2023, 5, 1, 12), true},  // the first Monday of May 2023
      {32, Monday, At(2023, 5, 8), false},
      {33, Monday, At(2023, 5, 8), true},
      {34, Monday, At(2023, 5, 15), true},
      {35, Monday, At(2023, 5, 22), true},
      {35, Monday, At(2023, 5, 29), false},  // the fifth
      {36, Monday, At(2023, 5, 29), true},
      {36, Monday, At(2023, 5, 22), false},
      // A month with four Wednesdays: the fourth is the last.
      {35, Wednesday, At(2023, 2, 22), true},
      {36, Wednesday, At(2023, 2, 22), true},
      {36, Wednesday, At(2024, 12, 25), true},  // December looks into the next year
      {31, Monday, At(2023, 5, 1), false},
      {37, Monday, At(2023, 5, 29), false},
      {32, 8, At(2023, 5, 1), false},
  };
  for (const Case& c : cases) {
    // The casts make the bytes print as numbers; a std::uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << int(c.selector) << " " << int(c.weekday) << " " << c.moment);
    EXPECT_EQ(MatchMonthlyWeekday(c.selector, c.weekday, c.moment), c.match);
  }
}

TEST(DateArithmeticTest, WeekdaysDaysOfYearAndISOWeeks) {
  EXPECT_EQ(DayOfWeekISO(At(2023, 5, 7, 18)), 7);  // a Sunday
  EXPECT_EQ(DayOfWeekISO(At(2023, 5, 8)), 1);
  EXPECT_EQ(DayOfYearNumber(At(2024, 1, 1, 23)), 1);
  EXPECT_EQ(DayOfYearNumber(At(2024, 12, 31)), 366);
  EXPECT_EQ(DayOfYearNumber(At(2023, 12, 31)), 365);
  // The year 1850 has no leap day: 31 + 28 + 1 = 60. The moment has a negative day number with a
  // time of day.
  EXPECT_EQ(DayOfYearNumber(At(1850, 3, 1, 6)), 60);

  struct Case {
    rtl::TDateTime moment;
    int week;
  };
  // A day near the new year can belong to a week of the neighbouring year: 3 January 2021 is the
  // Sunday of week 53 of 2020, and 30 December 2024 is the Monday of week 1 of 2025.
  const Case cases[] = {
      {At(2021, 1, 3, 23, 59), 53}, {At(2021, 1, 4), 1},        {At(2024, 12, 30), 1},
      {At(2020, 12, 31), 53},       {At(2024, 12, 29), 52},     {At(2026, 1, 1), 1},
      {At(2027, 1, 1), 53},         {At(1899, 12, 30, 12), 52}, {At(1, 1, 1), 1},
      {At(9999, 12, 31), 52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    EXPECT_EQ(ISOWeekNumber(c.moment), c.week);
  }

  // In 2021 the 4th of January is itself a Monday; in 2025 it is a Saturday, so the week starts on
  // 30 December 2024.
  EXPECT_EQ(StartOfISOWeek1(2021), At(2021, 1, 4));
  EXPECT_EQ(StartOfISOWeek1(2025), At(2024, 12, 30));
  EXPECT_EQ(StartOfISOWeek1(2026), At(2025, 12, 29));
  EXPECT_EQ(StartOfISOWeek1(2015), At(2014, 12, 29));
  // 1 January of year 1 was a Monday.
  EXPECT_EQ(StartOfISOWeek1(1), At(1, 1, 1));
}

TEST(DateArithmeticTest, MillisecondSplit) {
  struct Case {
    std::int64_t msecs;
    std::int64_t years, days, hours, minutes, seconds;
    std::int32_t milliseconds;
  };
  // 90061001 is one of each unit from a day down to a millisecond: 86400000 + 3600000 + 60000 +
  // 1000 + 1. The last row ends one millisecond short of an hour, so its hours stay 0.
  const Case cases[] = {
      {90061001, 0, 1, 1, 1, 1, 1},
      {31536000000, 1, 0, 0, 0, 0, 0},
      {-1000, 0, 0, 0, 0, -1, 0},
      {-90061001, 0, -1, -1, -1, -1, -1},
      {31536000000LL * 2 + 86400000LL * 364 + 3599999, 2, 364, 0, 59, 59, 999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msecs);
    EXPECT_EQ(YearsFromMSecs(c.msecs), c.years);
    EXPECT_EQ(DaysFromMSecs(c.msecs), c.days);
    EXPECT_EQ(HoursFromMSecs(c.msecs), c.hours);
    EXPECT_EQ(MinutesFromMSecs(c.msecs), c.minutes);
    EXPECT_EQ(SecondsFromMSecs(c.msecs), c.seconds);
    EXPECT_EQ(MSecsFromMSecs(c.msecs), c.milliseconds);
  }
}

}  // namespace
}  // namespace morvat
