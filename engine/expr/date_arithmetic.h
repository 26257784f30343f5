#pragma once

#include <cstdint>

#include "platform/rtl/date_time.h"

namespace morvat {

// Calendar routines of the expression language and the server's scheduled
// events. A moment is the class library's TDateTime (days since 1899-12-30,
// the fraction the time of that day); calendars are proleptic Gregorian.

// Whole units from B to A, negative when A is earlier. Both moments are split
// into day numbers and milliseconds of the day (rtl::EInvalidOp for a moment
// that is not finite); with dd and dm the differences of the two, each count
// is truncated toward zero from dm / 1000 + dd x 86400 (seconds), dm / 60000
// + dd x 1440 (minutes), dm / 3600000 + dd x 24 (hours), dm / 86400000 + dd
// (days) and dd / 7 + dm / 604800000 (weeks).
std::int64_t ElapsedSeconds(rtl::TDateTime A, rtl::TDateTime B);
std::int64_t ElapsedMinutes(rtl::TDateTime A, rtl::TDateTime B);
std::int64_t ElapsedHours(rtl::TDateTime A, rtl::TDateTime B);
std::int64_t ElapsedDays(rtl::TDateTime A, rtl::TDateTime B);
std::int64_t ElapsedWeeks(rtl::TDateTime A, rtl::TDateTime B);

// Whether the moment's day is the first (Selector 32), second (33), third
// (34), fourth (35) or last (36) occurrence of Weekday (Sunday 1 .. Saturday
// 7) in its month. Any other selector: false.
bool MatchMonthlyWeekday(std::uint8_t Selector, std::uint8_t Weekday, rtl::TDateTime Moment);

// 1 (Monday) .. 7 (Sunday).
int DayOfWeekISO(rtl::TDateTime Moment);
// 1 .. 366.
int DayOfYearNumber(rtl::TDateTime Moment);
// Midnight of the Monday of the week that holds 4 January of Year: the start
// of the year's ISO week 1.
rtl::TDateTime StartOfISOWeek1(int Year);
// 1 .. 53.
int ISOWeekNumber(rtl::TDateTime Moment);

// A millisecond count split into years of 365 days, days, hours, minutes,
// seconds and milliseconds, each truncated toward zero after the larger
// units are taken off: -1000 ms is -1 second and 0 of everything else.
std::int64_t YearsFromMSecs(std::int64_t MSecs);
std::int64_t DaysFromMSecs(std::int64_t MSecs);
std::int64_t HoursFromMSecs(std::int64_t MSecs);
std::int64_t MinutesFromMSecs(std::int64_t MSecs);
std::int64_t SecondsFromMSecs(std::int64_t MSecs);
std::int32_t MSecsFromMSecs(std::int64_t MSecs);

}  // namespace morvat
