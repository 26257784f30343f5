/*
 * Counts whole time units between two moments, places a date in its month, year or ISO week, and
 * splits a millisecond count into units. The elapsed counts all take the day and millisecond
 * differences from one helper, join them in the unit asked for and truncate only at the end. The
 * ISO week functions work on plain day numbers, so that the years before and after a moment's own
 * can be computed without encoding a date in them. Nothing is kept between calls.
 */
#include "engine/expr/date_arithmetic.h"

#include <cmath>

namespace morvat {

namespace {

constexpr std::int64_t MSecsPerYear = 31536000000;  // 365 days
constexpr std::int64_t MSecsPerDay = 86400000;
constexpr std::int64_t MSecsPerHour = 3600000;
constexpr std::int64_t MSecsPerMinute = 60000;
constexpr std::int64_t MSecsPerSecond = 1000;

// The differences of day numbers and of milliseconds of the day, A - B.
struct TDifference {
  long double Days;
  long double MSecs;
};

// The two parts may differ in sign: from 23:00 to 01:00 the next day gives 1 day and minus 22
// hours, which the hour count joins to 24 - 22 = 2.
TDifference Difference(rtl::TDateTime A, rtl::TDateTime B) {
  const rtl::TTimeStamp a = rtl::DateTimeToTimeStamp(A);
  const rtl::TTimeStamp b = rtl::DateTimeToTimeStamp(B);
  return {static_cast<long double>(a.Date) - b.Date, static_cast<long double>(a.Time) - b.Time};
}

// The counts stay far inside 64 bits: day numbers are 32-bit.
std::int64_t Truncated(long double Value) {
  // Rounds toward zero, so swapping the two moments only changes the sign: 36 hours are 1 day one
  // way and -1 the other.
  return static_cast<std::int64_t>(std::trunc(Value));
}

std::int64_t FloorDiv(std::int64_t A, std::int64_t B) {
  // Division rounding down, where C++ rounds toward zero: -1 by 4 gives -1, which keeps the leap
  // day count right for year 0 and earlier.
  return A / B - ((A % B != 0) && ((A < 0) != (B < 0)));
}

// The day number (0001-01-01 being day 1) of 1 January of any year.
std::int64_t JanuaryFirst(std::int64_t Year) {
  const std::int64_t y = Year - 1;
  return 365 * y + FloorDiv(y, 4) - FloorDiv(y, 100) + FloorDiv(y, 400) + 1;
}

// 1 (Monday) .. 7 (Sunday) of a day number; day 1 was a Monday.
std::int64_t ISOWeekdayOfDay(std::int64_t Day) {
  return (Day - 1) - FloorDiv(Day - 1, 7) * 7 + 1;
}

}  // namespace

std::int64_t ElapsedSeconds(rtl::TDateTime A, rtl::TDateTime B) {
  const TDifference d = Difference(A, B);
  return Truncated(d.MSecs / 1000 + d.Days * 86400);
}

std::int64_t ElapsedMinutes(rtl::TDateTime A, rtl::TDateTime B) {
  const TDifference d = Difference(A, B);
  return Truncated(d.MSecs / 1000 / 60 + d.Days * 1440);
}

std::int64_t ElapsedHours(rtl::TDateTime A, rtl::TDateTime B) {
  const TDifference d = Difference(A, B);
  return Truncated(d.MSecs / 1000 / 60 / 60 + d.Days * 24);
}

std::int64_t ElapsedDays(rtl::TDateTime A, rtl::TDateTime B) {
  const TDifference d = Difference(A, B);
  return Truncated(d.MSecs / 1000 / 60 / 60 / 24 + d.Days);
}

std::int64_t ElapsedWeeks(rtl::TDateTime A, rtl::TDateTime B) {
  const TDifference d = Difference(A, B);
  return Truncated(d.Days / 7 + d.MSecs / 1000 / 60 / 60 / 24 / 7);
}

bool MatchMonthlyWeekday(std::uint8_t Selector, std::uint8_t Weekday, rtl::TDateTime Moment) {
  // 32 to 35 select the first to fourth such weekday of the month, 36 the last; Weekday counts
  // from 1 for Sunday.
  if (Selector < 32 || Selector > 36) return false;
  int year, month, day;
  rtl::DecodeDate(Moment, year, month, day);
  const int days = rtl::DaysInAMonth(year, month);
  auto isWeekday = [&](int Day) {
    return rtl::DayOfWeek(rtl::EncodeDate(year, month, Day)) == Weekday;
  };
  int occurrence = 0;
  if (Selector == 36) {
    for (int d = days; d >= 1 && occurrence == 0; --d) {
      if (isWeekday(d)) occurrence = d;
    }
  } else {
    int wanted = Selector - 31;
    for (int d = 1; d <= days && occurrence == 0; ++d) {
      if (isWeekday(d) && --wanted == 0) occurrence = d;
    }
  }
  return occurrence != 0 && occurrence == day;
}

int DayOfWeekISO(rtl::TDateTime Moment) {
  const int weekday = rtl::DayOfWeek(Moment);
  return weekday == 1 ? 7 : weekday - 1;
}

int DayOfYearNumber(rtl::TDateTime Moment) {
  int year, month, day;
  rtl::DecodeDate(Moment, year, month, day);
  return static_cast<int>(std::trunc(Moment) - std::trunc(rtl::EncodeDate(year, 1, 1))) + 1;
}

rtl::TDateTime StartOfISOWeek1(int Year) {
  const std::int64_t first = JanuaryFirst(Year);
  std::int64_t monday = first;
  while (ISOWeekdayOfDay(monday) != 1)
    ++monday;
  // Week 1 is the week holding 4 January. In 2020 the first Monday is 6 January, so the week
  // starts on 30 December 2019; in 2021 it is 4 January and stays.
  if (monday > first + 3) monday -= 7;  // after 4 January
  return static_cast<rtl::TDateTime>(monday - rtl::DateDelta);
}

int ISOWeekNumber(rtl::TDateTime Moment) {
  int year, month, day;
  rtl::DecodeDate(Moment, year, month, day);
  const rtl::TDateTime midnight = rtl::EncodeDate(year, month, day);
  const rtl::TDateTime start = StartOfISOWeek1(year);
  const rtl::TDateTime next = StartOfISOWeek1(year + 1);
  rtl::TDateTime first = start;
  // Days at either end of a year may belong to a neighbour's weeks: 30 December 2024 is in week 1
  // of 2025, and 1 January 2021 is day 369 counted from 30 December 2019, hence week 53.
  if (Moment >= next) {
    first = next;
  } else if (Moment < start) {
    first = StartOfISOWeek1(year - 1);
  }
  const auto n = static_cast<std::uint16_t>(static_cast<int>(midnight - first + 1));
  return n % 7 == 0 ? n / 7 : n / 7 + 1;
}

// Each unit is a whole multiple of the next, so taking the larger units off
// a count leaves its truncated remainder by the unit above.
std::int64_t YearsFromMSecs(std::int64_t MSecs) {
  return MSecs / MSecsPerYear;
}

std::int64_t DaysFromMSecs(std::int64_t MSecs) {
  return MSecs % MSecsPerYear / MSecsPerDay;
}

std::int64_t HoursFromMSecs(std::int64_t MSecs) {
  return MSecs % MSecsPerDay / MSecsPerHour;
}

std::int64_t MinutesFromMSecs(std::int64_t MSecs) {
  return MSecs % MSecsPerHour / MSecsPerMinute;
}

std::int64_t SecondsFromMSecs(std::int64_t MSecs) {
  // A negative count gives negative parts: -90000 yields -1 minute and -30 seconds.
  return MSecs % MSecsPerMinute / MSecsPerSecond;
}

std::int32_t MSecsFromMSecs(std::int64_t MSecs) {
  return static_cast<std::int32_t>(MSecs % MSecsPerSecond);
}

}  // namespace morvat
