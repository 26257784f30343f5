#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/format_settings.h"

namespace rtl {

// The class library's date-time value: days since 1899-12-30 with the time of
// day as the fraction. The fraction of a negative value is still the time of
// that day (-1.25 is 1899-12-29 06:00). Calendar routines use the proleptic
// Gregorian calendar.
using TDateTime = double;

// A moment split into a day number, 0001-01-01 being day 1, and the
// milliseconds of the day.
struct TTimeStamp {
  std::int32_t Time = 0;
  std::int32_t Date = 0;
};

// The day number of 1899-12-30, day 0 of a TDateTime.
inline constexpr std::int32_t DateDelta = 693594;
inline constexpr std::int32_t MSecsPerDay = 86400000;

bool IsLeapYear(int Year);
// Days of Month (1..12) in Year; 0 for a month outside 1..12.
int DaysInAMonth(int Year, int Month);

// Years 1..9999, months 1..12, days of the month. EncodeDate raises
// EConvertError ("Invalid argument to date encode") where TryEncodeDate
// returns false.
bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Date);
TDateTime EncodeDate(int Year, int Month, int Day);
// Hours 0..23, minutes and seconds 0..59, milliseconds 0..999. EncodeTime
// raises EConvertError ("Invalid argument to time encode").
bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Time);
TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec);

// Year, month and day of a value; all 0 for a value before 0001-01-01.
void DecodeDate(TDateTime DateTime, int& Year, int& Month, int& Day);
void DecodeTime(TDateTime DateTime, int& Hour, int& Min, int& Sec, int& MSec);
// 1 (Sunday) to 7 (Saturday); raises EConvertError before 0001-01-01.
int DayOfWeek(TDateTime DateTime);

// The value rounded to the nearest millisecond and split. Raises EInvalidOp
// for a value that is not finite or whose day number is outside 32 bits.
TTimeStamp DateTimeToTimeStamp(TDateTime DateTime);
// Raises EConvertError ("'<date>.<time>' is not a valid timestamp") unless the
// day number is at least 1 and the time is 0..86,399,999.
TDateTime TimeStampToDateTime(const TTimeStamp& TimeStamp);
// Day number x 86,400,000 + milliseconds, and back (the milliseconds of a
// negative count are negative). MSecsToTimeStamp raises EInvalidOp for a
// count that is not finite or whose day number is outside 32 bits.
double TimeStampToMSecs(const TTimeStamp& TimeStamp);
TTimeStamp MSecsToTimeStamp(double MSecs);

// The local date and time now, today at midnight, and the current year.
TDateTime Now();
// Now to the system's tick (a few milliseconds), read at a fraction of the
// cost.
TDateTime CoarseNow();
TDateTime Date();
int CurrentYear();

// A year written with two digits (0..99) placed in the century window of
// Window years before CurrentYear: the century of CurrentYear - Window plus
// Year, and 100 more when that lies before CurrentYear - Window and Window is
// not 0.
int ExpandTwoDigitYear(int Year, int CurrentYear, int Window);

// Formats a value. Specifiers, letters in either case: c (short date, and
// the long time unless it is midnight), d, dd (day), ddd, dddd (short and long
// day names), ddddd, dddddd (short and long date format), m, mm (month, or
// minute right after an hour), mmm, mmmm (month names), yy, yyyy (year), h, hh
// (hour, 1..12 when an am/pm specifier follows), n, nn (minute), s, ss
// (second), z, zzz (millisecond), t, tt (short and long time format), am/pm
// and a/p (written in the case given), ampm (the AM and PM strings), / (date
// separator), : (time separator); text in single or double quotes and any
// other character is copied. Raises EConvertError for a value before
// 0001-01-01 and EInvalidOp for one that is not finite.
std::string FormatDateTime(std::string_view Format, TDateTime DateTime,
                           const TFormatSettings& Settings);

// A format of FormatDateTime read once, for writing many values: the same
// text as FormatDateTime with the format and settings given. The format keeps
// pointers to the name arrays of Settings, which must outlive it.
class TDateTimeFormat {
 public:
  TDateTimeFormat(std::string_view Format, const TFormatSettings& Settings);

  // Appends the value's text to Out; raises as FormatDateTime does, before
  // anything is appended.
  void AppendTo(std::string& Out, TDateTime DateTime) const;
  std::string Format(TDateTime DateTime) const;

 private:
  class TCompiler;
  enum class TStepKind : std::uint8_t {
    Text,
    Day,
    DayName,
    Month,
    MonthName,
    Year2,
    Year4,
    Hour,
    Hour12,
    Min,
    Sec,
    MSec,
    AmPm,
    // Skips the next Width steps when the value is at midnight.
    UnlessMidnight
  };
  struct TStep {
    TStepKind Kind = TStepKind::Text;
    int Width = 0;
    // Text: the text; AmPm: the texts before and after noon.
    std::string Am;
    std::string Pm;
    // DayName (Sunday first), MonthName (January first).
    const std::string* Names = nullptr;
  };
  std::vector<TStep> FSteps;
};

// Reads a date, a time, or a date optionally followed by a time, as the
// format settings write them. A date is two or three numbers separated by
// the date separator in the order of the short date format (day, month and
// year as the first of d, m and y in it decides; month first when it has
// none); with two numbers the year is the current one; a year of one or two
// digits goes through the two-digit-year window. A time is hour, minute,
// optional second and optional milliseconds after the decimal separator,
// joined by the time separator, with an optional AM or PM marker (the AM and
// PM strings, or "AM" and "PM", any case) before or after; with a marker the
// minute may be left out. Blanks around the parts are allowed.
bool TryStrToDate(std::string_view Text, TDateTime& Value, const TFormatSettings& Settings);
bool TryStrToTime(std::string_view Text, TDateTime& Value, const TFormatSettings& Settings);
bool TryStrToDateTime(std::string_view Text, TDateTime& Value, const TFormatSettings& Settings);

}  // namespace rtl
