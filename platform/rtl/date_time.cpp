/*
 * Converts between a date-time number and calendar parts, writes such numbers by a format string
 * and reads them back from text. Calendar work goes through a day number: DayNumber builds it,
 * DecodeDayNumber takes it apart, and DateTimeToTimeStamp rounds a value to whole milliseconds
 * before it is decoded. Formatting has two stages: TCompiler turns a format into a list of steps,
 * and AppendTo runs that list on a value. Parsing moves a DateTimeScanner cursor through the text,
 * and a result counts only when the cursor reaches the end. The clock readers share per-thread
 * caches of the last second converted.
 */
#include "platform/rtl/date_time.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "platform/rtl/convert_text.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/math_error.h"
#include "platform/rtl/numbers.h"

namespace rtl {

namespace {

// 400 years hold 97 leap days (400 * 365 + 97), a century without a leap year at its end holds 24,
// and four years with one leap year hold 1.
constexpr std::int64_t DaysPer400Years = 146097;
constexpr std::int64_t DaysPer100Years = 36524;
constexpr std::int64_t DaysPer4Years = 1461;
constexpr int MaxYear = 9999;

// Indexed by [IsLeapYear(Year)][Month - 1]; the bool picks the row.
constexpr int MonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                  {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

char UpCase(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsDecimalDigit(char c) {
  return c >= '0' && c <= '9';
}

// Case-insensitive (ASCII) test whether Text continues with Prefix at Pos.
bool StartsWithAt(std::string_view Text, std::size_t Pos, std::string_view Prefix) {
  // An empty prefix counts as no match, so an empty AM or PM string in the settings is not found
  // everywhere. Pos must not exceed Text.size(), or the unsigned subtraction wraps.
  if (Prefix.empty() || Text.size() - Pos < Prefix.size()) return false;
  for (std::size_t i = 0; i < Prefix.size(); ++i) {
    if (UpCase(Text[Pos + i]) != UpCase(Prefix[i])) return false;
  }
  return true;
}

// Day number (0001-01-01 is 1) of a valid date.
std::int64_t DayNumber(int Year, int Month, int Day) {
  // The days of the year before each month.
  static constexpr int DaysBefore[2][12] = {
      {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
      {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};
  // Checks the running totals against MonthDays at compile time, so an edit to one table without
  // the other does not build.
  static_assert([] {
    for (int leap = 0; leap < 2; ++leap)
      for (int m = 1; m < 12; ++m)
        if (DaysBefore[leap][m] != DaysBefore[leap][m - 1] + MonthDays[leap][m - 1]) return false;
    return true;
  }());
  // For 2024-03-07 the day of the year is 7 + 60 = 67. The 2023 full years before it give 738395 +
  // 505 - 20 + 5 = 738885 days, so the result is 738952.
  const std::int64_t days = Day + DaysBefore[IsLeapYear(Year)][Month - 1];
  const std::int64_t y = Year - 1;
  return days + y * 365 + y / 4 - y / 100 + y / 400;
}

// Year, month and day of a day number of at least 1.
void DecodeDayNumber(std::int64_t DayNum, int& Year, int& Month, int& Day) {
  // Counting from zero makes the divisions below yield completed cycles; the 1 comes back when Day
  // is set.
  std::int64_t n = DayNum - 1;
  std::int64_t year = 1 + n / DaysPer400Years * 400;
  n %= DaysPer400Years;
  // The first three centuries of a cycle have 36524 days and the fourth has one more. On
  // 2000-12-31 the remainder is 146096, which divides to 4 and would name the year 2001 without
  // the correction.
  std::int64_t centuries = n / DaysPer100Years;
  if (centuries == 4) centuries = 3;  // the last day of a 400-year cycle
  year += centuries * 100;
  n -= centuries * DaysPer100Years;
  // This quotient needs no correction: at most 36524 days remain here, and 25 groups of four years
  // would take 36525.
  year += n / DaysPer4Years * 4;
  n %= DaysPer4Years;
  std::int64_t years = n / 365;
  if (years == 4) years = 3;  // the last day of a 4-year cycle
  year += years;
  n -= years * 365;
  Year = static_cast<int>(year);
  const bool leap = IsLeapYear(Year);
  Month = 1;
  // Ends within the twelve months, because n is now less than the length of the year.
  while (n >= MonthDays[leap][Month - 1])
    n -= MonthDays[leap][Month++ - 1];
  Day = static_cast<int>(n) + 1;
}

[[noreturn]] void RaiseInvalidTimeStamp(const TTimeStamp& TimeStamp) {
  RaiseConvertError(IntToStr(TimeStamp.Date) + "." + IntToStr(TimeStamp.Time),
                    "is not a valid timestamp");
}

// The local calendar time now.
std::tm LocalNow(int& MSec, clockid_t Clock = CLOCK_REALTIME) {
  timespec now{};
  clock_gettime(Clock, &now);
  // The local time of a second is worked out once per thread: the zone's
  // rules are gone through under the C library's lock.
  thread_local time_t lastSecond = -1;
  thread_local std::tm local{};
  // The key is the second alone, so readings from either clock can share the cached result.
  if (now.tv_sec != lastSecond) {
    localtime_r(&now.tv_sec, &local);
    lastSecond = now.tv_sec;
  }
  MSec = static_cast<int>(now.tv_nsec / 1000000);
  return local;
}

// ---- Formatting ----

// The parts of a value that formats write.
struct DecodedDateTime {
  int Year, Month, Day, Hour, Min, Sec, MSec, WeekDay;  // WeekDay 1 Sunday .. 7
  bool Midnight;
};

// Does all the checking for AppendTo: a value that is not finite raises in DateTimeToTimeStamp,
// and one before day 1 raises here.
DecodedDateTime DecodeForFormat(TDateTime DateTime) {
  const TTimeStamp stamp = DateTimeToTimeStamp(DateTime);
  if (stamp.Date <= 0) RaiseInvalidTimeStamp(stamp);
  DecodedDateTime value{};
  DecodeDayNumber(stamp.Date, value.Year, value.Month, value.Day);
  value.WeekDay = stamp.Date % 7 + 1;
  value.Midnight = stamp.Time == 0;
  // Peels off units from the smallest up: 68709045 leaves 45 ms, then 9 s, then 5 min, and the
  // remaining 19 is the hour.
  std::int32_t ms = stamp.Time;
  value.MSec = ms % 1000;
  ms /= 1000;
  value.Sec = ms % 60;
  ms /= 60;
  value.Min = ms % 60;
  value.Hour = ms / 60;
  return value;
}

// The decimal digits of Value, with leading zeros up to Width.
void AppendNumber(std::string& Out, int Value, int Width) {
  char buffer[16];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, Value);
  const auto size = static_cast<std::size_t>(result.ptr - buffer);
  // Width is a minimum and digits are not cut: 7 at width 2 gives "07", and 10000 at width 4 stays
  // "10000".
  if (size < static_cast<std::size_t>(Width)) {
    Out.append(static_cast<std::size_t>(Width) - size, '0');
  }
  Out.append(buffer, size);
}

}  // namespace

// Reads a format into steps. Formats nested in formats (short date, long
// time...) are expanded two levels deep at most, so a format that names
// itself cannot recurse.
class TDateTimeFormat::TCompiler {
 public:
  TCompiler(TDateTimeFormat& Target, const TFormatSettings& Settings)
      : FSteps(Target.FSteps), FSettings(Settings) {}

  // Appends the steps of Format to the target. Level is 0 for the caller's own format and rises by
  // one for each format expanded inside another.
  void Compile(std::string_view Format, int Level) {
    // The last specifier letter, which decides whether m means month or minute. Quoted text and
    // separators leave it alone, so "hh:mm" still sees the H. It is local to the call, so a nested
    // format starts afresh.
    char lastLetter = 0;
    std::size_t i = 0;
    while (i < Format.size()) {
      const char c = Format[i];
      char token = UpCase(c);
      if (c == '"' || c == '\'') {
        std::size_t close = Format.find(c, i + 1);
        // An unclosed quote takes the rest of the format as text. There is no escape for a quote,
        // but the other kind of quote can enclose it.
        if (close == std::string_view::npos) close = Format.size();
        Text(Format.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
      if (token == 'A') {
        // The length tells the three markers apart: 4 is ampm, 5 is am/pm and 3 is a/p. An A that
        // starts none of them is copied as a plain character.
        const std::size_t length = AmPmAt(Format, i);
        if (length == 0) {
          Text(Format.substr(i, 1));
          ++i;
          continue;
        }
        if (length == 4) {
          AmPm(FSettings.TimeAMString, FSettings.TimePMString);
        } else if (length == 5) {
          // Both texts are cut from the format itself, which keeps the case as written: "am/PM"
          // gives "am" and "PM".
          AmPm(Format.substr(i, 2), Format.substr(i + 3, 2));
        } else {
          AmPm(Format.substr(i, 1), Format.substr(i + 2, 1));
        }
        i += length;
        lastLetter = 'A';
        continue;
      }
      std::size_t count = 1;
      if (token >= 'A' && token <= 'Z') {
        while (i + count < Format.size() && UpCase(Format[i + count]) == token)
          ++count;
        // The change to N is made before lastLetter is stored, so only the first m run after an
        // hour means minutes: in "hh:mm mm" the second run is the month.
        if (token == 'M' && lastLetter == 'H') token = 'N';
        lastLetter = token;
      }
      const int width = count == 1 ? 1 : 2;
      switch (token) {
        case 'C': {
          // Each c of a run is expanded by itself, so i must advance by one character only.
          count = 1;
          Nested(FSettings.ShortDateFormat, Level);
          // The long time follows unless the value is at midnight.
          const std::size_t marker = FSteps.size();
          // The width is not known yet and is filled in below. The step is kept by index, since
          // adding steps may move the vector's storage.
          Add({.Kind = TStepKind::UnlessMidnight});
          Text(" ");
          Nested(FSettings.LongTimeFormat, Level);
          // Counts the steps after the marker. A long time of "hh:nn:ss" gives 6: the blank, three
          // numbers and two separators.
          FSteps[marker].Width = static_cast<int>(FSteps.size() - marker - 1);
          // Text that follows must start a step of its own; joined to a text at the end of the
          // optional part, it would vanish at midnight.
          FMergeFrom = FSteps.size();
          break;
        }
        case 'D':
          // Runs of 1 or 2 give the number, 3 the short name, 4 the long name, 5 the short date
          // and 6 or more the long date.
          if (count >= 5) {
            Nested(count == 5 ? FSettings.ShortDateFormat : FSettings.LongDateFormat, Level);
          } else if (count <= 2) {
            Add({.Kind = TStepKind::Day, .Width = static_cast<int>(count)});
          } else {
            Add({.Kind = TStepKind::DayName,
                 .Names =
                     count == 3 ? FSettings.ShortDayNames.data() : FSettings.LongDayNames.data()});
          }
          break;
        case 'Y':
          Add({.Kind = count <= 2 ? TStepKind::Year2 : TStepKind::Year4});
          break;
        case 'M':
          if (count <= 2) {
            Add({.Kind = TStepKind::Month, .Width = static_cast<int>(count)});
          } else {
            Add({.Kind = TStepKind::MonthName,
                 .Names = count == 3 ? FSettings.ShortMonthNames.data()
                                     : FSettings.LongMonthNames.data()});
          }
          break;
        case 'H':
          // Only the rest of this same format is searched, so a marker before the hour, or one
          // inside a nested format, does not switch it to 12 hours.
          Add({.Kind = AmPmFollows(Format, i + count) ? TStepKind::Hour12 : TStepKind::Hour,
               .Width = width});
          break;
        case 'N':
          Add({.Kind = TStepKind::Min, .Width = width});
          break;
        case 'S':
          Add({.Kind = TStepKind::Sec, .Width = width});
          break;
        case 'Z':
          // The value is a count of milliseconds, not a decimal fraction: 45 ms is "45" with z and
          // "045" with two or more.
          Add({.Kind = TStepKind::MSec, .Width = count == 1 ? 1 : 3});
          break;
        case 'T':
          Nested(count == 1 ? FSettings.ShortTimeFormat : FSettings.LongTimeFormat, Level);
          break;
        case '/':
          // The view covers a single char in the settings; Text copies it into the step.
          Text(std::string_view(&FSettings.DateSeparator, 1));
          break;
        case ':':
          Text(std::string_view(&FSettings.TimeSeparator, 1));
          break;
        default:
          // Letters without a meaning are copied as a whole run, other characters one at a time.
          Text(Format.substr(i, count));
          break;
      }
      i += count;
    }
  }

 private:
  static constexpr int MaxNesting = 2;

  void Nested(std::string_view Format, int Level) {
    // Beyond the limit the nested format adds nothing. With a short date format of "ddddd|",
    // formatting "ddddd" expands it at levels 1 and 2 and gives "||".
    if (Level < MaxNesting) Compile(Format, Level + 1);
  }

  void Add(TStep Step) { FSteps.push_back(std::move(Step)); }

  void AmPm(std::string_view Am, std::string_view Pm) {
    // The reference stays valid because no other step is added before the method returns. The
    // texts are copied, so the format string may go away afterwards.
    TStep& step = FSteps.emplace_back();
    step.Kind = TStepKind::AmPm;
    step.Am = Am;
    step.Pm = Pm;
  }

  // Copied text joins the text step before it, unless that one lies within
  // a part written only for some values.
  void Text(std::string_view Text) {
    if (FSteps.size() > FMergeFrom && FSteps.back().Kind == TStepKind::Text) {
      FSteps.back().Am.append(Text);
    } else {
      Add({.Kind = TStepKind::Text, .Am = std::string(Text)});
    }
  }

  // An am/pm, a/p or ampm specifier at Pos, outside quotes: its length, or 0.
  static std::size_t AmPmAt(std::string_view Format, std::size_t Pos) {
    if (StartsWithAt(Format, Pos, "am/pm")) return 5;
    if (StartsWithAt(Format, Pos, "a/p")) return 3;
    if (StartsWithAt(Format, Pos, "ampm")) return 4;
    return 0;
  }

  // Skips quoted text the way Compile does. After an unclosed quote everything is text, so no
  // marker can follow.
  static bool AmPmFollows(std::string_view Format, std::size_t Pos) {
    for (std::size_t i = Pos; i < Format.size(); ++i) {
      const char c = Format[i];
      if (c == '"' || c == '\'') {
        const std::size_t close = Format.find(c, i + 1);
        if (close == std::string_view::npos) return false;
        i = close;
      } else if (AmPmAt(Format, i) != 0) {
        return true;
      }
    }
    return false;
  }

  std::vector<TStep>& FSteps;
  const TFormatSettings& FSettings;
  // Text may be joined only to a step at this index or later; Compile moves it past each optional
  // part.
  std::size_t FMergeFrom = 0;
};

TDateTimeFormat::TDateTimeFormat(std::string_view Format, const TFormatSettings& Settings) {
  TCompiler(*this, Settings).Compile(Format, 0);
}

void TDateTimeFormat::AppendTo(std::string& Out, TDateTime DateTime) const {
  // Decoding comes first because it can raise, and Out must still be unchanged then.
  const DecodedDateTime v = DecodeForFormat(DateTime);
  for (std::size_t s = 0; s < FSteps.size(); ++s) {
    const TStep& step = FSteps[s];
    switch (step.Kind) {
      case TStepKind::Text:
        Out += step.Am;
        break;
      case TStepKind::Day:
        AppendNumber(Out, v.Day, step.Width);
        break;
      case TStepKind::DayName:
        Out += step.Names[v.WeekDay - 1];
        break;
      case TStepKind::Month:
        AppendNumber(Out, v.Month, step.Width);
        break;
      case TStepKind::MonthName:
        Out += step.Names[v.Month - 1];
        break;
      case TStepKind::Year2:
        AppendNumber(Out, v.Year % 100, 2);
        break;
      case TStepKind::Year4:
        AppendNumber(Out, v.Year, 4);
        break;
      case TStepKind::Hour:
        AppendNumber(Out, v.Hour, step.Width);
        break;
      case TStepKind::Hour12:
        // Hours 0 and 12 are both written as 12, and 19 becomes 7.
        AppendNumber(Out, v.Hour % 12 == 0 ? 12 : v.Hour % 12, step.Width);
        break;
      case TStepKind::Min:
        AppendNumber(Out, v.Min, step.Width);
        break;
      case TStepKind::Sec:
        AppendNumber(Out, v.Sec, step.Width);
        break;
      case TStepKind::MSec:
        AppendNumber(Out, v.MSec, step.Width);
        break;
      case TStepKind::AmPm:
        Out += v.Hour >= 12 ? step.Pm : step.Am;
        break;
      case TStepKind::UnlessMidnight:
        // The loop's own increment then moves past the last skipped step.
        if (v.Midnight) s += static_cast<std::size_t>(step.Width);
        break;
    }
  }
}

std::string TDateTimeFormat::Format(TDateTime DateTime) const {
  std::string out;
  AppendTo(out, DateTime);
  return out;
}

namespace {

// ---- Parsing ----

enum class DateOrder { MDY, DMY, YMD };

// Takes the first d, m or y outside quotes as the order. An unclosed quote ends the search with
// month first.
DateOrder GetDateOrder(std::string_view ShortDateFormat) {
  for (std::size_t i = 0; i < ShortDateFormat.size(); ++i) {
    const char c = ShortDateFormat[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = ShortDateFormat.find(c, i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    switch (UpCase(c)) {
      case 'D':
        return DateOrder::DMY;
      case 'M':
        return DateOrder::MDY;
      case 'Y':
        return DateOrder::YMD;
      default:
        break;
    }
  }
  return DateOrder::MDY;
}

// A cursor over the text. A scan that fails may already have moved Pos over blanks or digits, so
// callers that want to try something else save Pos and put it back.
class DateTimeScanner {
 public:
  DateTimeScanner(std::string_view Text, const TFormatSettings& Settings)
      : FText(Text), FSettings(Settings) {}

  std::size_t Pos = 0;

  void SkipBlanks() {
    while (Pos < FText.size() && FText[Pos] == ' ')
      ++Pos;
  }

  bool AtEnd() {
    SkipBlanks();
    return Pos == FText.size();
  }

  bool ScanChar(char C) {
    // When the separator is itself a blank, skipping blanks first would swallow it.
    if (C != ' ') SkipBlanks();
    if (Pos < FText.size() && FText[Pos] == C) {
      ++Pos;
      return true;
    }
    return false;
  }

  // Up to 9 decimal digits; Digits receives how many were read.
  bool ScanNumber(int& Value, int& Digits) {
    SkipBlanks();
    Value = 0;
    Digits = 0;
    while (Pos < FText.size() && IsDecimalDigit(FText[Pos])) {
      // Nine digits stay below 2^31, so Value cannot overflow; a tenth digit makes the scan fail.
      if (Digits == 9) return false;
      Value = Value * 10 + (FText[Pos++] - '0');
      ++Digits;
    }
    return Digits != 0;
  }

  // An AM or PM marker: 1 for AM, 2 for PM, 0 for none.
  int ScanAmPm() {
    SkipBlanks();
    // The settings' own strings are tried before the English ones. Only the start of the text is
    // compared, so letters after a marker are left for the caller to reject.
    const std::string_view markers[][2] = {{FSettings.TimeAMString, FSettings.TimePMString},
                                           {"AM", "PM"}};
    for (const auto& pair : markers) {
      for (int k = 0; k < 2; ++k) {
        if (StartsWithAt(FText, Pos, pair[k])) {
          Pos += pair[k].size();
          return k + 1;
        }
      }
    }
    return 0;
  }

  bool ScanDate(TDateTime& Value) {
    int n[3] = {0, 0, 0};
    int digits[3] = {0, 0, 0};
    int count = 0;
    if (!ScanNumber(n[0], digits[0])) return false;
    count = 1;
    while (count < 3) {
      const std::size_t save = Pos;
      // A separator without a number after it is handed back. In "3/7/" the last slash stays
      // unread, so the caller's AtEnd test fails.
      if (!ScanChar(FSettings.DateSeparator) || !ScanNumber(n[count], digits[count])) {
        Pos = save;
        break;
      }
      ++count;
    }
    if (count < 2) return false;

    int year, month, day, yearDigits;
    const DateOrder order = GetDateOrder(FSettings.ShortDateFormat);
    if (count == 2) {
      year = CurrentYear();
      yearDigits = 4;
      // Without a year, a year-first order leaves month then day, the same as month first.
      month = order == DateOrder::DMY ? n[1] : n[0];
      day = order == DateOrder::DMY ? n[0] : n[1];
    } else {
      switch (order) {
        case DateOrder::MDY:
          month = n[0], day = n[1], year = n[2], yearDigits = digits[2];
          break;
        case DateOrder::DMY:
          day = n[0], month = n[1], year = n[2], yearDigits = digits[2];
          break;
        default:
          year = n[0], month = n[1], day = n[2], yearDigits = digits[0];
          break;
      }
    }
    // The number of digits written decides, not the value: "24" goes through the window, while
    // "0024" means the year 24.
    if (yearDigits <= 2) {
      year = ExpandTwoDigitYear(year, CurrentYear(), FSettings.TwoDigitYearCenturyWindow);
    }
    return TryEncodeDate(year, month, day, Value);
  }

  bool ScanTime(TDateTime& Value) {
    // A marker may stand before the hour; the text after the time is searched only if none was
    // found here.
    int marker = ScanAmPm();
    int hour, min = 0, sec = 0, msec = 0, digits;
    if (!ScanNumber(hour, digits)) return false;
    bool minutes = false;
    // Marks the end of the last complete part. Each further part is kept only if both its
    // separator and its number are read, otherwise the cursor returns here.
    std::size_t save = Pos;
    if (ScanChar(FSettings.TimeSeparator) && ScanNumber(min, digits)) {
      minutes = true;
      save = Pos;
      if (ScanChar(FSettings.TimeSeparator) && ScanNumber(sec, digits)) {
        save = Pos;
        // The digits are taken as a count of milliseconds, so ".5" means 5 ms.
        if (!(ScanChar(FSettings.DecimalSeparator) && ScanNumber(msec, digits))) Pos = save;
      } else {
        Pos = save;
      }
    } else {
      Pos = save;
    }
    if (marker == 0) marker = ScanAmPm();
    // A lone number such as "7" is not a time, but "7 pm" is.
    if (!minutes && marker == 0) return false;
    if (marker != 0) {
      // On the 12-hour clock 12 AM becomes 0, 12 PM stays 12 and 7 PM becomes 19. An hour above 12
      // contradicts the marker, so "13:05 PM" is refused.
      if (hour > 12) return false;
      if (marker == 1 && hour == 12) hour = 0;
      if (marker == 2 && hour < 12) hour += 12;
    }
    return TryEncodeTime(hour, min, sec, msec, Value);
  }

 private:
  // The text and the settings are not copied and must outlive the scanner.
  std::string_view FText;
  const TFormatSettings& FSettings;
};

}  // namespace

bool IsLeapYear(int Year) {
  // 2024 and 2000 are leap years, 1900 is not.
  return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0);
}

int DaysInAMonth(int Year, int Month) {
  if (Month < 1 || Month > 12) return 0;
  return MonthDays[IsLeapYear(Year)][Month - 1];
}

bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Date) {
  // The month needs no test of its own: DaysInAMonth returns 0 for a bad one, and every Day of at
  // least 1 exceeds that. Date is left untouched on failure.
  if (Year < 1 || Year > MaxYear || Day < 1 || Day > DaysInAMonth(Year, Month)) return false;
  Date = static_cast<double>(DayNumber(Year, Month, Day) - DateDelta);
  return true;
}

TDateTime EncodeDate(int Year, int Month, int Day) {
  TDateTime date;
  if (!TryEncodeDate(Year, Month, Day, date)) {
    throw EConvertError("Invalid argument to date encode");
  }
  return date;
}

bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Time) {
  if (Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59 || MSec < 0 ||
      MSec > 999) {
    return false;
  }
  // The largest count is 86399999, which fits an int; the division is done in double because the
  // numerator is converted first.
  Time = static_cast<double>(((Hour * 60 + Min) * 60 + Sec) * 1000 + MSec) / MSecsPerDay;
  return true;
}

TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec) {
  TDateTime time;
  if (!TryEncodeTime(Hour, Min, Sec, MSec, time)) {
    throw EConvertError("Invalid argument to time encode");
  }
  return time;
}

void DecodeDate(TDateTime DateTime, int& Year, int& Month, int& Day) {
  const TTimeStamp stamp = DateTimeToTimeStamp(DateTime);
  // Unlike DayOfWeek, a date before year 1 gives zeros here instead of an exception.
  if (stamp.Date <= 0) {
    Year = Month = Day = 0;
    return;
  }
  DecodeDayNumber(stamp.Date, Year, Month, Day);
}

void DecodeTime(TDateTime DateTime, int& Hour, int& Min, int& Sec, int& MSec) {
  // Time is not negative even for a negative value, so the remainders below are valid parts.
  std::int32_t ms = DateTimeToTimeStamp(DateTime).Time;
  MSec = ms % 1000;
  ms /= 1000;
  Sec = ms % 60;
  ms /= 60;
  Min = ms % 60;
  Hour = ms / 60;
}

int DayOfWeek(TDateTime DateTime) {
  const TTimeStamp stamp = DateTimeToTimeStamp(DateTime);
  if (stamp.Date <= 0) RaiseInvalidTimeStamp(stamp);
  return stamp.Date % 7 + 1;  // day 1, 0001-01-01, was a Monday
}

TTimeStamp DateTimeToTimeStamp(TDateTime DateTime) {
  // Rounding comes before the split, so a value a hair below midnight becomes the next day at 0 ms
  // instead of a time of 86400000.
  const double ms = std::nearbyint(DateTime * MSecsPerDay);
  // The day number must fit in 32 bits; the bound also keeps the conversion
  // to a 64-bit integer in range.
  constexpr double Limit = 2147483648.0 * MSecsPerDay;
  if (!std::isfinite(ms) || std::fabs(ms) >= Limit) throw EInvalidOp();
  const auto total = static_cast<std::int64_t>(ms);
  // Division truncates toward zero and the time comes from the absolute value. For -1.25 the total
  // is -108000000, which gives day -1 and 21600000 ms, or 06:00. Values between -1 and 0 fall on
  // day 0.
  const std::int64_t days = total / MSecsPerDay + DateDelta;
  // Adding DateDelta can push a day count that passed the first test beyond 32 bits.
  if (days > std::numeric_limits<std::int32_t>::max()) throw EInvalidOp();
  TTimeStamp stamp;
  stamp.Date = static_cast<std::int32_t>(days);
  stamp.Time = static_cast<std::int32_t>(std::llabs(total) % MSecsPerDay);
  return stamp;
}

TDateTime TimeStampToDateTime(const TTimeStamp& TimeStamp) {
  if (TimeStamp.Date <= 0 || TimeStamp.Time < 0 || TimeStamp.Time >= MSecsPerDay) {
    RaiseInvalidTimeStamp(TimeStamp);
  }
  const double days = static_cast<double>(TimeStamp.Date - DateDelta);
  const double fraction = static_cast<double>(TimeStamp.Time) / MSecsPerDay;
  // The fraction moves away from zero on negative days: day -1 at 06:00 is -1.25, not -0.75.
  return days < 0 ? days - fraction : days + fraction;
}

double TimeStampToMSecs(const TTimeStamp& TimeStamp) {
  // The date is converted to double before multiplying, since the product would overflow 32 bits.
  return static_cast<double>(TimeStamp.Date) * MSecsPerDay + TimeStamp.Time;
}

TTimeStamp MSecsToTimeStamp(double MSecs) {
  constexpr double Limit = 2147483648.0 * MSecsPerDay;
  if (!std::isfinite(MSecs) || std::fabs(MSecs) >= Limit) throw EInvalidOp();
  // A fraction of a millisecond is dropped, not rounded. DateDelta plays no part, as the count
  // already starts from day number 0.
  const auto total = static_cast<std::int64_t>(MSecs);
  TTimeStamp stamp;
  stamp.Date = static_cast<std::int32_t>(total / MSecsPerDay);
  stamp.Time = static_cast<std::int32_t>(total % MSecsPerDay);
  return stamp;
}

namespace {

TDateTime NowOf(clockid_t Clock) {
  int msec;
  const std::tm local = LocalNow(msec, Clock);
  // The date and the second of the day, encoded once per second and thread;
  // the sum is EncodeDate + EncodeTime to the last bit.
  thread_local std::tm encoded{};
  thread_local TDateTime date = 0;
  thread_local int secondMSecs = -1;
  // A negative secondMSecs means this thread has encoded nothing yet. Seconds are compared first
  // because they change most often.
  if (secondMSecs < 0 || local.tm_sec != encoded.tm_sec || local.tm_min != encoded.tm_min ||
      local.tm_hour != encoded.tm_hour || local.tm_mday != encoded.tm_mday ||
      local.tm_mon != encoded.tm_mon || local.tm_year != encoded.tm_year) {
    date = EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    // A leap second is held at 59, since 23:59:60 would otherwise reach into the next day.
    secondMSecs =
        ((local.tm_hour * 60 + local.tm_min) * 60 + (local.tm_sec > 59 ? 59 : local.tm_sec)) * 1000;
    encoded = local;
  }
  // Adding the milliseconds as integers and dividing once repeats the arithmetic of TryEncodeTime.
  return date + static_cast<double>(secondMSecs + msec) / MSecsPerDay;
}

}  // namespace

TDateTime Now() {
  return NowOf(CLOCK_REALTIME);
}

TDateTime CoarseNow() {
  // Uses Linux's coarse clock but the same conversion and caches as Now.
  return NowOf(CLOCK_REALTIME_COARSE);
}

TDateTime Date() {
  int msec;
  const std::tm local = LocalNow(msec);
  return EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

int CurrentYear() {
  int msec;
  return LocalNow(msec).tm_year + 1900;
}

int ExpandTwoDigitYear(int Year, int CurrentYear, int Window) {
  const int start = CurrentYear - Window;
  int year = Year + start / 100 * 100;
  // For 2025 and a window of 50, start is 1975: 75 stays 1975, while 74 gives 1974 and moves to
  // 2074. Without the test on Window, a window of 0 would move 24 to 2124.
  if (Window > 0 && year < start) year += 100;
  return year;
}

std::string FormatDateTime(std::string_view Format, TDateTime DateTime,
                           const TFormatSettings& Settings) {
  // The format is compiled again on each call; keep a TDateTimeFormat to write many values.
  return TDateTimeFormat(Format, Settings).Format(DateTime);
}

bool TryStrToDate(std::string_view Text, TDateTime& Value, const TFormatSettings& Settings) {
  DateTimeScanner scanner(Text, Settings);
  TDateTime date;
  // Anything but blanks after the date refuses the whole text, and Value is written only on
  // success.
  if (!scanner.ScanDate(date) || !scanner.AtEnd()) return false;
  Value = date;
  return true;
}

bool TryStrToTime(std::string_view Text, TDateTime& Value, const TFormatSettings& Settings) {
  DateTimeScanner scanner(Text, Settings);
  TDateTime time;
  if (!scanner.ScanTime(time) || !scanner.AtEnd()) return false;
  Value = time;
  return true;
}

bool TryStrToDateTime(std::string_view Text, TDateTime& Value, const TFormatSettings& Settings) {
  DateTimeScanner scanner(Text, Settings);
  TDateTime date, time;
  // A date is tried first, so a text that could be either is read as a date when both separators
  // are the same.
  if (scanner.ScanDate(date)) {
    if (scanner.AtEnd()) {
      Value = date;
      return true;
    }
    if (scanner.ScanTime(time) && scanner.AtEnd()) {
      // The time is subtracted from a negative date, because the fraction counts away from zero:
      // 1899-12-29 06:00 is -1 - 0.25.
      Value = date < 0 ? date - time : date + time;
      return true;
    }
  }
  // Starts again from the beginning of the text, as a failed date scan may have used up part of
  // it.
  return TryStrToTime(Text, Value, Settings);
}

}  // namespace rtl
