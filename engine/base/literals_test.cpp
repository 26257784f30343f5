/*
 * Pins down how engine values and text turn into each other, from the fixed engine forms through
 * caller-chosen formats to the routines that overwrite a buffer in place. Most tests walk a table
 * of cases, converting in one or both directions and checking the exact value or the exact error
 * message. The fixture installs known process-wide format settings before a test body and puts the
 * previous ones back afterwards, because number reading, two-digit years and exported names depend
 * on them. Buffer tests fill a byte vector, let the routine write over it and decode the bytes
 * with small helpers that do not use the code under test. The last tests compare reusable import
 * formats with the one-shot readers and check how error messages are filled in.
 */
#include "engine/base/literals.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/bcd.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"

namespace morvat {
namespace {

// A double, so that day number times this constant is not computed in 32-bit integers. Day 738952
// gives 63,845,452,800,000, which a double holds exactly, and so timestamps can be compared with
// EXPECT_EQ.
constexpr double MSecsPerDay = 86400000.0;
// Also the distance between the two day counts: the class library's day 0 is the engine's day
// 693594. Adding it turns an rtl day into an engine day, subtracting it goes back.
constexpr std::int32_t Day18991230 = 693594;
constexpr std::int32_t Day20240307 = 738952;

// Does no range check. Ms(19, 5, 0, 0) is (19 * 60 + 5) * 60 * 1000 = 68,700,000, and the last
// moment of the day, 86,399,999, still fits 32 bits.
constexpr std::int32_t Ms(int hour, int min, int sec, int msec) {
  return ((hour * 60 + min) * 60 + sec) * 1000 + msec;
}

// The expected conversion error: the platform's conversion exception, not
// an engine (database) error, with the exact message.
void ExpectConvertError(const std::function<void()>& convert, const std::string& message) {
  // An exception of another type is not caught here and leaves the helper, so it cannot pass for
  // the expected one. A missing exception is recorded without ending the test, and the caller's
  // loop goes on to its next case.
  try {
    convert();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const rtl::EConvertError& e) {
    EXPECT_EQ(e.Message(), message);
    // The catch by reference keeps the thrown object's real type; with a copy, the cast would give
    // null whatever had been thrown.
    EXPECT_EQ(dynamic_cast<const rtl::EDatabaseError*>(&e), nullptr);
  }
}

// Runs each test under known process format settings and restores the
// process's own afterwards.
class LiteralsTest : public testing::Test {
 protected:
  // Starts from default settings rather than the current ones, so results do not depend on the
  // machine. With a window of 0, a two-digit year falls in the current century.
  void SetUp() override {
    rtl::TFormatSettings settings;
    settings.TwoDigitYearCenturyWindow = 0;
    rtl::SetFormatSettings(settings);
  }
  void TearDown() override { rtl::SetFormatSettings(FSaved); }

  // Copies the settings in force and changes one member, so the window set in SetUp survives. The
  // separator stays until the next call or TearDown, which matters for checks placed after a loop
  // over separators.
  static void UseDecimalSeparator(char separator) {
    rtl::TFormatSettings settings = *rtl::FormatSettings();
    settings.DecimalSeparator = separator;
    rtl::SetFormatSettings(settings);
  }

 private:
  // Initialized when the fixture object is constructed, which happens before SetUp replaces the
  // settings. Reading them later would save the test's own values.
  rtl::TFormatSettings FSaved = *rtl::FormatSettings();
};

TEST_F(LiteralsTest, Dates) {
  struct Case {
    std::int32_t date;
    const char* text;
  };
  // The days sit at edges of the calendar: the first day, the class library's day 0, the day after
  // February in 1900 (not a leap year, so 693594 + 61), a leap day in 2000 and the last day with a
  // four-digit year.
  const Case cases[] = {
      {1, "0001-01-01"},      {Day18991230, "1899-12-30"}, {693655, "1900-03-01"},
      {730179, "2000-02-29"}, {Day20240307, "2024-03-07"}, {3652059, "9999-12-31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DateToEngineStr(c.date), c.text);
    EXPECT_EQ(EngineStrToDate(c.text), c.date);
  }
  // The year has at least four digits.
  EXPECT_EQ(DateToEngineStr(3652060), "10000-01-01");
  // No padding needed when reading.
  EXPECT_EQ(EngineStrToDate("2024-3-7"), Day20240307);

  // Covers days and months that do not exist, missing or non-numeric parts, a leading sign and
  // year 0. The reader stops at year 9999, although the writer produces "10000-01-01" for day
  // 3652060, so that text does not read back.
  const char* invalid[] = {"2024-02-30", "20240307", "2024-03",    "2024-03-x",  "-2024-03-07",
                           "",           "0-01-01",  "2024-13-01", "10000-01-01"};
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    ExpectConvertError([text] { EngineStrToDate(text); },
                       std::string("'") + text + "' is not a valid date");
  }
  // Day 0 is the first value below the valid range. The message carries the number, since there is
  // no date text to show.
  ExpectConvertError([] { DateToEngineStr(0); }, "'0' is not a valid date");
}

TEST_F(LiteralsTest, TimesWritten) {
  struct Case {
    std::int32_t time;
    const char* twentyFour;
    const char* twelve;
  };
  // The fraction is a count of milliseconds, not a decimal fraction: 7005 ms is written
  // "00:00:07.5" and 50 ms ".50". Seconds of 0 are still written when milliseconds follow, as in
  // "07:05:00.50".
  const Case cases[] = {
      {0, "00:00", "12:00 AM"},
      {Ms(0, 0, 7, 5), "00:00:07.5", "12:00:07.5 AM"},
      {Ms(7, 5, 0, 50), "07:05:00.50", "07:05:00.50 AM"},
      {Ms(1, 2, 3, 0), "01:02:03", "01:02:03 AM"},
      {Ms(11, 59, 0, 0), "11:59", "11:59 AM"},
      {Ms(12, 0, 0, 0), "12:00", "12:00 PM"},
      {Ms(13, 5, 0, 0), "13:05", "01:05 PM"},
      {Ms(23, 59, 59, 999), "23:59:59.999", "11:59:59.999 PM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.twentyFour);
    EXPECT_EQ(TimeToEngineStr(true, c.time), c.twentyFour);
    EXPECT_EQ(TimeToEngineStr(false, c.time), c.twelve);
    // Both forms read back.
    EXPECT_EQ(EngineStrToTime(c.twentyFour), c.time);
    // Reading the 12-hour form back relies on the two special hours: "12:00 AM" must give 0 and
    // "12:00 PM" must stay at hour 12.
    EXPECT_EQ(EngineStrToTime(c.twelve), c.time);
  }
  // The two values lie directly outside 0..86,399,999, one on each side.
  ExpectConvertError([] { TimeToEngineStr(true, -1); }, "'-1' is not a valid time");
  ExpectConvertError([] { TimeToEngineStr(true, 86400000); }, "'86400000' is not a valid time");
}

TEST_F(LiteralsTest, TimesRead) {
  struct Case {
    const char* text;
    std::int32_t time;
  };
  // PM adds 12 except to hour 12, so "7:05 PM" is 19:05 and "12:30 PM" stays 12:30, while "12:30
  // am" becomes 00:30. The three fractions .5, .50 and .500 are 5, 50 and 500 ms.
  const Case cases[] = {
      {"12:30 am", Ms(0, 30, 0, 0)},
      {"12:30 PM", Ms(12, 30, 0, 0)},
      {"7:5", Ms(7, 5, 0, 0)},
      {"7:05 PM", Ms(19, 5, 0, 0)},
      {"pm7:05", Ms(19, 5, 0, 0)},
      {"7:05aM", Ms(7, 5, 0, 0)},
      {" 07:05 ", Ms(7, 5, 0, 0)},
      {"7:05:03", Ms(7, 5, 3, 0)},
      {"7:05:03.5", Ms(7, 5, 3, 5)},
      {"7:05:03.50", Ms(7, 5, 3, 50)},
      {"7:05:03.500", Ms(7, 5, 3, 500)},
      {"0:0", 0},
      {"23:59:59.999", Ms(23, 59, 59, 999)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EngineStrToTime(c.text), c.time);
  }
  // The range of the hour has to be judged before the marker is applied. Adding 12 first would
  // turn -1 into 11 and -12 into 0, both valid hours, and would overflow a 32-bit integer for
  // 2147483647.
  const char* invalid[] = {"7", "24:00", "7:60", "7:05:60", "7:05:03.1000", "13:00 PM", "x:05", "",
                           "7:05 XM", "7:05:", "-1:05", "7.05", "7:05:03.x",
                           // An hour outside the day is not moved into it by the marker.
                           "-1:05 PM", "-12:05 pm", "2147483647:00 PM"};
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    ExpectConvertError([text] { EngineStrToTime(text); },
                       std::string("'") + text + "' is not a valid time");
  }
}

TEST_F(LiteralsTest, Timestamps) {
  // Day part plus time part: 63,845,452,800,000 + 68,700,000 = 63,845,521,500,000.
  const double evening = Day20240307 * MSecsPerDay + Ms(19, 5, 0, 0);
  EXPECT_EQ(EngineStrToDateTime("2024-03-07 7:05 PM"), evening);
  EXPECT_EQ(EngineStrToDateTime("2024-03-07 19:05"), evening);
  EXPECT_EQ(EngineStrToDateTime("2024-03-07"), Day20240307 * MSecsPerDay);
  // A time alone lies on 1899-12-30.
  EXPECT_EQ(EngineStrToDateTime("7:05"), Day18991230 * MSecsPerDay + Ms(7, 5, 0, 0));

  EXPECT_EQ(DateTimeToEngineStr(true, evening), "2024-03-07 19:05");
  EXPECT_EQ(DateTimeToEngineStr(false, evening), "2024-03-07 07:05 PM");
  EXPECT_EQ(DateTimeToEngineStr(true, Day20240307 * MSecsPerDay + Ms(0, 0, 7, 5)),
            "2024-03-07 00:00:07.5");
  // Adding 9045 ms makes the time 19:05:09.45, so the round trip also covers seconds and a
  // two-digit millisecond part.
  EXPECT_EQ(EngineStrToDateTime(DateTimeToEngineStr(true, evening + 9045)), evening + 9045);

  // A blank decides the split, so a leading or trailing one leaves an empty date or time and the
  // text is refused. Whichever part fails, the message names the whole text as a date and time,
  // unlike ParseDateTimeWithFormats, which can report the part.
  const char* invalid[] = {"2024-03-07 25:00", "2024-02-30 7:05", "x",    "",
                           "2024-03-07 ",      " 2024-03-07",     "7:05x"};
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    ExpectConvertError([text] { EngineStrToDateTime(text); },
                       std::string("'") + text + "' is not a valid date and time");
  }
  // These values have no day number to write. 1e30 ms would be about 1.2e22 days, far beyond a
  // signed 32-bit day, and -MSecsPerDay lies before day 1. Only the exception type is checked, not
  // how the number is spelled in the message.
  EXPECT_THROW(DateTimeToEngineStr(true, std::nan("")), rtl::EConvertError);
  EXPECT_THROW(DateTimeToEngineStr(true, HUGE_VAL), rtl::EConvertError);
  EXPECT_THROW(DateTimeToEngineStr(true, -MSecsPerDay), rtl::EConvertError);
  EXPECT_THROW(DateTimeToEngineStr(true, 1e30), rtl::EConvertError);
}

TEST_F(LiteralsTest, Booleans) {
  EXPECT_EQ(BooleanToEngineStr(true), "True");
  EXPECT_EQ(BooleanToEngineStr(false), "False");
  EXPECT_TRUE(EngineStrToBoolean("TRUE"));
  EXPECT_TRUE(EngineStrToBoolean("tRuE"));
  EXPECT_FALSE(EngineStrToBoolean("False"));
  // Blanks are not trimmed, so "TRUE " is refused, and neither "1" nor "yes" counts as a boolean.
  for (const char* text : {"yes", "", "TRUE ", "1"}) {
    SCOPED_TRACE(text);
    ExpectConvertError([text] { EngineStrToBoolean(text); },
                       std::string("'") + text + "' is not a valid boolean");
  }
}

TEST_F(LiteralsTest, NumbersWrittenWithPointWhateverTheProcessSeparator) {
  // Writing must give the same text under both separators; a writer that used the process's
  // settings would produce "-1234,5" in the second round.
  for (char separator : {'.', ','}) {
    SCOPED_TRACE(separator);
    UseDecimalSeparator(separator);
    EXPECT_EQ(FloatToEngineStr(-1234.5), "-1234.5");
    EXPECT_EQ(FloatToEngineStr(1.0 / 3), "0.333333333333333");  // 15 significant digits
    EXPECT_EQ(FloatToEngineStr(123456789012345678.0), "1.23456789012346E17");
    EXPECT_EQ(FloatToEngineStr(2.5e-7), "2.5E-7");
    // Currency values count ten-thousandths: 12345 is 1.2345, and -15000 is -1.5 with the trailing
    // zeros dropped.
    EXPECT_EQ(CurrToEngineStr(12345), "1.2345");
    EXPECT_EQ(CurrToEngineStr(-15000), "-1.5");
  }
}

TEST_F(LiteralsTest, NumbersReadUnderTheProcessSeparator) {
  struct Case {
    char separator;
    const char* text;
    bool valid;
    double value;
  };
  // The point is replaced by the process separator before reading, so under "," the text "1.5."
  // becomes "1,5," and fails. Nothing replaces a comma, so "1,5" fails under ".".
  const Case cases[] = {
      {'.', "1.5", true, 1.5}, {'.', "1,5", false, 0},       {',', "1.5", true, 1.5},
      {',', "1,5", true, 1.5}, {',', "-2.25E2", true, -225}, {'.', "", false, 0},
      {',', "1.5.", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.separator << " " << c.text);
    UseDecimalSeparator(c.separator);
    if (c.valid) {
      EXPECT_EQ(EngineStrToFloat(c.text), c.value);
      // The valid values are exact in binary, so the product is a whole number and the cast loses
      // nothing: 1.5 gives 15000, -225 gives -2250000.
      EXPECT_EQ(EngineStrToCurr(c.text), static_cast<std::int64_t>(c.value * 10000));
    } else {
      EXPECT_THROW(EngineStrToFloat(c.text), rtl::EConvertError);
      EXPECT_THROW(EngineStrToCurr(c.text), rtl::EConvertError);
    }
  }
  // The loop leaves "," as the separator, so this also goes through the replacement of the point.
  // The exact value is 1234.5 ten-thousandths.
  EXPECT_EQ(EngineStrToCurr("0.12345"), 1234);  // decimals beyond four: halves to even
  // Needs 10^19 ten-thousandths, more than the largest signed 64-bit value of about 9.22 x 10^18.
  EXPECT_THROW(EngineStrToCurr("1e15"), rtl::EConvertError);
}

// A buffer with text, large enough for any value.
std::vector<char> TextBuffer(const std::string& text, std::size_t size = 64) {
  // The filler is not zero, so reading past the terminator or leaving one out of a result shows up
  // in the checks. The size must be at least the text's length plus one, because the terminator is
  // copied too.
  std::vector<char> buffer(size, 'x');
  std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
  return buffer;
}

std::int32_t Int32At(const std::vector<char>& buffer) {
  std::uint32_t value = 0;
  // Takes the highest byte first, which gives the little-endian value whatever the host's byte
  // order: 88 46 0B 00 becomes 0x000B4688 = 738952. The cast to unsigned char stops bytes from
  // 0x80 up from being sign-extended over the higher ones. The buffer must hold at least four
  // bytes.
  for (int i = 3; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(buffer[i]);
  return static_cast<std::int32_t>(value);
}

double DoubleAt(const std::vector<char>& buffer) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(buffer[i]);
  // Reinterprets the assembled bits and does not convert the number, so NaN, -0.0 and the last
  // digits survive.
  return std::bit_cast<double>(value);
}

TEST_F(LiteralsTest, ConvertEngineDateTimeLiteral) {
  struct Case {
    std::uint8_t type;
    const char* text;
    bool converts;
    double value;  // day number, milliseconds or timestamp
  };
  // A failing text still changes the buffer: "7" returns false and leaves 0 ms, "tomorrow" leaves
  // 1899-12-30 as a timestamp. A caller that ignores the result therefore sees a valid-looking
  // value.
  const Case cases[] = {
      {dtDate, "2024-03-07", true, Day20240307},
      {dtDate, "2024-02-30", false, Day18991230},
      {dtTime, "7:05 PM", true, Ms(19, 5, 0, 0)},
      {dtTime, "7", false, 0},
      {dtTimestamp, "2024-03-07 19:05", true, Day20240307 * MSecsPerDay + Ms(19, 5, 0, 0)},
      {dtTimestamp, "tomorrow", false, Day18991230 * MSecsPerDay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> buffer = TextBuffer(c.text);
    EXPECT_EQ(ConvertEngineDateTimeLiteral(buffer.data(), buffer.size(), c.type), c.converts);
    // Both arms are brought to double, which holds a 32-bit integer exactly, so one value column
    // serves the three types.
    EXPECT_EQ(c.type == dtTimestamp ? DoubleAt(buffer) : Int32At(buffer), c.value);
  }
  // Other types are left alone.
  std::vector<char> text = TextBuffer("2024-03-07");
  EXPECT_TRUE(ConvertEngineDateTimeLiteral(text.data(), text.size(), 1));
  EXPECT_STREQ(text.data(), "2024-03-07");
  // A buffer too small for the value is not written.
  std::vector<char> small = TextBuffer("7:05", 5);
  // Five bytes hold the text but not the eight of a timestamp. This false differs from that of an
  // unreadable text, where the fallback value is written.
  EXPECT_FALSE(ConvertEngineDateTimeLiteral(small.data(), small.size(), dtTimestamp));
  EXPECT_STREQ(small.data(), "7:05");
  // Text without a terminator is read within the buffer only.
  std::vector<char> unterminated = {'7', ':', '0', '5'};
  // Four characters fill the whole buffer, which is also just the size of a time value, so the
  // result replaces the text completely.
  EXPECT_TRUE(ConvertEngineDateTimeLiteral(unterminated.data(), unterminated.size(), dtTime));
  EXPECT_EQ(Int32At(unterminated), Ms(7, 5, 0, 0));
}

TEST_F(LiteralsTest, ParseDateWithFormat) {
  // The window is 0 here: a two-digit year lies in the current century.
  const int century = rtl::CurrentYear() / 100 * 100;
  // EncodeDate counts from 1899-12-30, hence the offset to reach engine days.
  auto day = [](int year, int month, int dayOfMonth) {
    return static_cast<std::int32_t>(rtl::EncodeDate(year, month, dayOfMonth)) + Day18991230;
  };
  struct Case {
    const char* text;
    const char* format;
    std::int32_t date;
  };
  // The number of characters decides whether a year goes through the window: "24" becomes a year
  // of the current century, while "0024" is the year 24. Leading zeros in other parts do not
  // matter, however many there are.
  const Case cases[] = {
      {"07.03.24", "dd.mm.yy", day(century + 24, 3, 7)},
      {"07.03.2024", "dd.mm.yyyy", Day20240307},
      {"2024/3/7", "yyyy/m/d", Day20240307},
      {"3-7-2024", "M-D-YYYY", Day20240307},
      {"7.3.0024", "d.m.yyyy", day(24, 3, 7)},  // four characters: no window
      {" 7.3.24", "d.m.yy", day(century + 24, 3, 7)},
      {"0000000007.03.2024", "dd.mm.yyyy", Day20240307},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDateWithFormat(c.text, c.format), c.date);
  }
  // A format without a year is refused rather than completed with the current one. An extra piece
  // is an error for a date, while ParseTimeWithFormat ignores pieces beyond its format. The date
  // column is not used in this table.
  const Case invalid[] = {
      {"07.03", "dd.mm.yyyy", 0},
      {"32.01.2024", "dd.mm.yyyy", 0},
      {"07.03.2024", "dd.mm", 0},
      {"07-03-2024", "dd.mm.yyyy", 0},
      {"", "dd.mm.yyyy", 0},
      {"07..2024", "dd.mm.yyyy", 0},
      {"07.03.2024.9", "dd.mm.yyyy", 0},
      {"07.03.", "dd.mm.yyyy", 0},
      // Blanks in a format are skipped, so this format has no separator.
      {"07 03 2024", "dd mm yyyy", 0},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.text);
    ExpectConvertError([&c] { ParseDateWithFormat(c.text, c.format); },
                       std::string("'") + c.text + "' is not a valid date");
  }
}

// With a window of 50 years the two digits name a year from C - 50 to C + 49
// (C the current year); the edges of that span show where the window lies.
TEST_F(LiteralsTest, ParseDateWithFormatUsesTheProcessWindow) {
  rtl::TFormatSettings settings = *rtl::FormatSettings();
  settings.TwoDigitYearCenturyWindow = 50;
  rtl::SetFormatSettings(settings);
  // Returns the full year chosen for two digits. The %02d keeps a year such as 5 at two
  // characters, and the offset is subtracted because DecodeDate expects the class library's day
  // count.
  auto yearOf = [](int twoDigits) {
    char text[32];
    std::snprintf(text, sizeof text, "07.03.%02d", twoDigits);
    int year, month, dayOfMonth;
    rtl::DecodeDate(ParseDateWithFormat(text, "dd.mm.yy") - Day18991230, year, month, dayOfMonth);
    return year;
  };
  // Read twice, so that a change of year during the test cannot mislead.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int current = rtl::CurrentYear();
    // If the current year were 2026, this would read "76" and expect 1976, and the next line would
    // read "75" and expect 2075. The two are neighbours modulo 100 but a century apart, so a
    // window off by one year fails.
    const int first = yearOf((current - 50) % 100);
    const int last = yearOf((current + 49) % 100);
    // The readings and the expected values must belong to the same year. When the year turned in
    // between, they are thrown away and taken again.
    if (rtl::CurrentYear() != current) continue;
    EXPECT_EQ(first, current - 50);
    EXPECT_EQ(last, current + 49);
    EXPECT_EQ(yearOf(current % 100), current);
    break;
  }
}

TEST_F(LiteralsTest, ParseTimeWithFormat) {
  struct Case {
    const char* text;
    const char* format;
    std::int32_t time;
  };
  // A marker is optional under a 12-hour format: "7:05" stays in the morning. The milliseconds are
  // read as an integer, so ".045" is 45.
  const Case cases[] = {
      {"7:05 PM", "hh:mm AMPM", Ms(19, 5, 0, 0)},
      {"12:15 am", "hh:mm am/pm", Ms(0, 15, 0, 0)},
      {"12:15 PM", "hh:mm AMPM", Ms(12, 15, 0, 0)},
      {"7:05", "hh:mm AMPM", Ms(7, 5, 0, 0)},
      {"19:05:09.045", "hh:mm:ss.zzz", Ms(19, 5, 9, 45)},
      {"19:05", "hh:mm", Ms(19, 5, 0, 0)},
      {"19:05:09", "hh:mm", Ms(19, 5, 0, 0)},  // pieces beyond the format's parts are ignored
      {"19.05", "hh.mm", Ms(19, 5, 0, 0)},
      {"19:05:09", "HH:MM:SS", Ms(19, 5, 9, 0)},
      // "." splits once no separator follows; pieces beyond four are ignored.
      {"19.05.30.45", "hh:mm:ss.zzz", Ms(19, 5, 30, 45)},
      {"19:05:09.045.7", "hh:mm:ss.zzz", Ms(19, 5, 9, 45)},
      {"1:2:3.4", "h:m:s.z", Ms(1, 2, 3, 4)},
      {" 19: 05", "hh:mm", Ms(19, 5, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTimeWithFormat(c.text, c.format), c.time);
  }
  // Every part the format names must be present. A format without AMPM leaves "05 PM" as the
  // minute, which is not a number. In "19:05.30:09" a separator still follows the point, so the
  // point does not split and "05.30" fails as a piece.
  const Case invalid[] = {
      {"19:05", "hh:mm:ss", 0},
      {"24:00", "hh:mm", 0},
      {"13:00 PM", "hh:mm AMPM", 0},
      {"7:05 PM", "hh:mm", 0},
      {"", "hh:mm", 0},
      {"19:05.30:09", "hh:mm:ss", 0},
      {"19::05", "hh:mm", 0},
      {"19:05", "hh:mm:ss.zzz", 0},
      // An hour outside the day is not moved into it by the marker.
      {"-1:05 PM", "hh:mm AMPM", 0},
      {"2147483647:00 PM", "hh:mm AMPM", 0},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.text);
    ExpectConvertError([&c] { ParseTimeWithFormat(c.text, c.format); },
                       std::string("'") + c.text + "' is not a valid time");
  }
}

TEST_F(LiteralsTest, ParseDateTimeWithFormats) {
  EXPECT_EQ(ParseDateTimeWithFormats("07.03.2024 7:05 PM", "dd.mm.yyyy", "hh:mm AMPM"),
            Day20240307 * MSecsPerDay + Ms(19, 5, 0, 0));
  struct Case {
    const char* text;
    const char* dateFormat;
    const char* timeFormat;
  };
  // A missing half, whether in the text or in the formats, raises the error for the whole text. "
  // 19:05" belongs here because the part before its first blank is empty.
  const Case incomplete[] = {{"07.03.2024", "dd.mm.yyyy", "hh:mm"},
                             {"07.03.2024 19:05", "", "hh:mm"},
                             {"07.03.2024 19:05", "dd.mm.yyyy", ""},
                             {" 19:05", "dd.mm.yyyy", "hh:mm"}};
  for (const Case& c : incomplete) {
    SCOPED_TRACE(c.text);
    ExpectConvertError([&c] { ParseDateTimeWithFormats(c.text, c.dateFormat, c.timeFormat); },
                       std::string("'") + c.text + "' is not a valid date and time");
  }
  // A part that does not read raises its own error.
  ExpectConvertError([] { ParseDateTimeWithFormats("07.03.2024 25:00", "dd.mm.yyyy", "hh:mm"); },
                     "'25:00' is not a valid time");
  // The message quotes the piece that failed, not the whole text. A caller that shows it to a user
  // therefore names only the date.
  ExpectConvertError([] { ParseDateTimeWithFormats("32.03.2024 19:05", "dd.mm.yyyy", "hh:mm"); },
                     "'32.03.2024' is not a valid date");
  // When both fail, the time's error.
  ExpectConvertError([] { ParseDateTimeWithFormats("32.03.2024 25:00", "dd.mm.yyyy", "hh:mm"); },
                     "'25:00' is not a valid time");
}

TEST_F(LiteralsTest, ImportAndExportDateTimeFields) {
  struct Case {
    std::uint8_t type;
    const char* text;
    double value;
  };
  const Case cases[] = {
      {dtDate, "07.03.2024", Day20240307},
      {dtTime, "19:05:09", Ms(19, 5, 9, 0)},
      {dtTimestamp, "07.03.2024 19:05:09", Day20240307 * MSecsPerDay + Ms(19, 5, 9, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> buffer = TextBuffer(c.text);
    // Asserted because the export below reads the value this call leaves in the same buffer; going
    // on after a failure would format leftover text bytes.
    ASSERT_TRUE(
        ImportDateTimeField(buffer.data(), buffer.size(), c.type, "dd.mm.yyyy", "hh:mm:ss"));
    EXPECT_EQ(c.type == dtTimestamp ? DoubleAt(buffer) : Int32At(buffer), c.value);
    ASSERT_TRUE(
        ExportDateTimeField(buffer.data(), buffer.size(), c.type, "dd.mm.yyyy", "hh:mm:ss"));
    EXPECT_STREQ(buffer.data(), c.text);
  }

  // Names come from the process's settings.
  std::vector<char> named = TextBuffer("");
  const std::int32_t date = Day20240307;
  // Copies the integer in the host's byte order, which matches the field's little-endian form on a
  // little-endian machine.
  std::memcpy(named.data(), &date, 4);
  ASSERT_TRUE(ExportDateTimeField(named.data(), named.size(), dtDate, "dddd d mmmm", "hh:mm"));
  EXPECT_STREQ(named.data(), "Thursday 7 March");

  // A text that does not read gives 1899-12-30 and false.
  std::vector<char> bad = TextBuffer("31.02.2024");
  EXPECT_FALSE(ImportDateTimeField(bad.data(), bad.size(), dtDate, "dd.mm.yyyy", ""));
  EXPECT_EQ(Int32At(bad), Day18991230);

  // A value that cannot be formatted, or text that does not fit: empty, false.
  std::vector<char> invalid(16, 'x');
  // Day 0 lies before the first valid date, so there is nothing to format. The filler bytes after
  // it show that the routine writes its own terminator.
  std::memset(invalid.data(), 0, 4);  // day 0
  EXPECT_FALSE(ExportDateTimeField(invalid.data(), invalid.size(), dtDate, "dd.mm.yyyy", "hh:mm"));
  EXPECT_STREQ(invalid.data(), "");
  std::vector<char> tight(10, 'x');
  std::memcpy(tight.data(), &date, 4);
  EXPECT_FALSE(ExportDateTimeField(tight.data(), tight.size(), dtDate, "dd.mm.yyyy",
                                   "hh:mm"));  // ten characters and the terminator
  EXPECT_STREQ(tight.data(), "");
  std::vector<char> nan(16, 'x');
  const double notANumber = std::nan("");
  std::memcpy(nan.data(), &notANumber, 8);
  EXPECT_FALSE(ExportDateTimeField(nan.data(), nan.size(), dtTimestamp, "dd.mm.yyyy", "hh:mm"));
  EXPECT_STREQ(nan.data(), "");
}

TEST_F(LiteralsTest, ImportAndExportNumberFields) {
  // The caller's decimal character must win under either process separator, including the round
  // where the two are the same.
  for (char separator : {'.', ','}) {
    SCOPED_TRACE(separator);
    UseDecimalSeparator(separator);
    std::vector<char> number = TextBuffer("3,75");
    ASSERT_TRUE(ImportNumberField(number.data(), number.size(), dtFloat, 0, ','));
    EXPECT_EQ(DoubleAt(number), 3.75);
    // Reads the value the import left and writes it with a different character, so the ";" can
    // come neither from the process settings nor from the original text.
    ASSERT_TRUE(ExportNumberField(number.data(), number.size(), dtFloat, ';'));
    EXPECT_STREQ(number.data(), "3;75");

    // BCD: read as currency, stored with the scale (decimals beyond it cut).
    std::vector<char> bcd = TextBuffer("-3,759");
    ASSERT_TRUE(ImportNumberField(bcd.data(), bcd.size(), dtBCD, 2, ','));
    // A negative value with two places has 0x82 in its second byte. The cast is needed because
    // plain char may be signed: a stored 0x82 would then compare as -126, not 130.
    EXPECT_EQ(bcd[1], static_cast<char>(0x82));
    // In ten-thousandths, -3.75 is -37500. Rounding -3.759 to two places would give -37600, so
    // this tells cutting from rounding.
    EXPECT_EQ(BcdToCurrency(bcd.data()), -37500);
    ASSERT_TRUE(ExportNumberField(bcd.data(), bcd.size(), dtBCD, ','));
    EXPECT_STREQ(bcd.data(), "-3,75");
  }
  // The process separator is still "," from the last round, so "|" is exchanged for a comma on the
  // way in and back on the way out.
  EXPECT_EQ(ImportFloatStr("1|5", '|'), 1.5);
  EXPECT_EQ(ImportCurrStr("1|5", '|'), 15000);
  EXPECT_EQ(ExportFloatStr(1.5, '|'), "1|5");
  EXPECT_EQ(ExportCurrStr(15000, '|'), "1|5");

  std::vector<char> bad = TextBuffer("abc");
  EXPECT_FALSE(ImportNumberField(bad.data(), bad.size(), dtFloat, 0, '.'));
  EXPECT_EQ(DoubleAt(bad), 0.0);
  // The number fits a double, but a BCD field is read through the currency type, which cannot hold
  // it. The result is false with a BCD zero written, not the old text.
  bad = TextBuffer("1e300");
  EXPECT_FALSE(ImportNumberField(bad.data(), bad.size(), dtBCD, 2, '.'));
  EXPECT_EQ(BcdToCurrency(bad.data()), 0);

  // Text that does not fit: empty and false. A malformed BCD value: the same.
  std::vector<char> tight(8);
  // Its text, 0.333333333333333, has 17 characters and needs 18 bytes with the terminator, while
  // the value itself takes only 8.
  const double third = 1.0 / 3;
  std::memcpy(tight.data(), &third, 8);
  EXPECT_FALSE(ExportNumberField(tight.data(), tight.size(), dtFloat, '.'));
  EXPECT_STREQ(tight.data(), "");
  std::vector<char> malformed(BcdSize, 0);
  malformed[0] = 99;
  EXPECT_FALSE(ExportNumberField(malformed.data(), malformed.size(), dtBCD, '.'));
  EXPECT_STREQ(malformed.data(), "");

  // Other types are left alone; buffers too small for the value are refused.
  std::vector<char> text = TextBuffer("abc");
  EXPECT_TRUE(ImportNumberField(text.data(), text.size(), 1, 0, '.'));
  EXPECT_TRUE(ExportNumberField(text.data(), text.size(), 6, '.'));
  EXPECT_STREQ(text.data(), "abc");
  // Twenty bytes are ample for the text but fewer than the 34 of a BCD value, so the routine must
  // refuse before it writes.
  std::vector<char> small = TextBuffer("1.5", 20);
  EXPECT_FALSE(ImportNumberField(small.data(), small.size(), dtBCD, 2, '.'));
  EXPECT_STREQ(small.data(), "1.5");
}

// Many values read with one TImportFormats: plain decimal texts take a short
// way, which must give the bits of the full reading (a copy with the decimal
// character replaced, read as rtl reads floats) and refuse what it refuses,
// under each pair of decimal characters.
TEST_F(LiteralsTest, ImportFormatsReadNumbersAsTheFullReadingDoes) {
  // Mixes texts near the limits of quick decimal reading with malformed ones. 9007199254740992 is
  // 2^53, and the integer after it has no double of its own, so rounding matters there.
  // 12345678901234567890 exceeds a signed 64-bit integer but fits an unsigned one;
  // 99999999999999999999.5 fits neither.
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "-0.0",
                                    "+0",
                                    "00012.5000",
                                    ".5",
                                    "5.",
                                    ".",
                                    "",
                                    " ",
                                    "  1.25  ",
                                    "+3",
                                    "-3.75",
                                    "1,5",
                                    "1.2.3",
                                    "1,2.3",
                                    "1e5",
                                    "1E-3",
                                    "0.1",
                                    "0.3",
                                    "3.14159265358979",
                                    "1234567.1234567",
                                    "123456789012345678",
                                    "1234567890123456789",
                                    "12345678901234567890",
                                    "9007199254740992",
                                    "9007199254740993",
                                    "9007199254740993.0",
                                    "0.0000000000000000000001",
                                    "0.00000000000000000000001",
                                    "1.0000000000000000000000001",
                                    "- 1",
                                    "1 2",
                                    "abc",
                                    "1-",
                                    "0x10",
                                    "1|5",
                                    "+",
                                    "-",
                                    "--1",
                                    " .5",
                                    "5 .",
                                    "1.25e",
                                    "99999999999999999999.5"};
  // Digits placed around a point at random, up to 19 significant digits.
  std::uint64_t seed = 88172645463325252u;
  // A xorshift generator with a fixed seed, so a failing text appears again on the next run. The
  // state must not be zero, since shifts and xors would keep it there.
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 3000; ++i) {
    // The remainder is taken before the shift, giving a value below 10^19, at most 19 digits.
    // Shifting by 0 to 63 then spreads the lengths down to a single digit; a shift of 64 would be
    // undefined.
    std::string text = std::to_string(next() % 10'000'000'000'000'000'000u >> (next() % 64));
    // The position runs from 0 to the text's length inclusive, so forms such as ".123" and "123."
    // come up too.
    if (next() % 4 != 0) text.insert(next() % (text.size() + 1), ".");
    if (next() % 3 == 0) text.insert(0, "-");
    texts.push_back(text);
  }
  // The first character stands in the text, the second is the process's. Some pairs use "1", a
  // blank or "e", which can also occur in a number for another reason: with "1" as the decimal
  // character, "12" is read as ".2". Such pairs need the replacement, so reading the text directly
  // would give a different number.
  const std::pair<char, char> points[] = {{'.', '.'}, {',', '.'}, {'.', ','}, {'|', '.'},
                                          {'1', '.'}, {' ', '.'}, {'.', ' '}, {'e', '.'}};
  for (const auto& [decimalChar, processSeparator] : points) {
    SCOPED_TRACE(std::string("decimal ") + decimalChar + " process " + processSeparator);
    // Has to come before the TImportFormats is made, which keeps the settings of that moment.
    UseDecimalSeparator(processSeparator);
    const TImportFormats formats("", "", decimalChar);
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      // Stays 0 when the text is refused, which is also what NumberField writes on failure, so the
      // comparison below serves both outcomes.
      double expected = 0;
      bool valid = true;
      try {
        expected = ImportFloatStr(text, decimalChar);
      } catch (const rtl::EConvertError&) {
        valid = false;
      }
      std::vector<char> buffer = TextBuffer(text);
      ASSERT_EQ(formats.NumberField(buffer.data(), buffer.size(), text.size(), dtFloat, 0), valid);
      // Compares bits because 0.0 == -0.0 is true; a short way that lost the sign of "-0" would
      // pass an ordinary comparison.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(DoubleAt(buffer)),
                std::bit_cast<std::uint64_t>(expected));
    }
  }
}

// A text that does not read gives 1899-12-30 00:00 in the field's form and
// false; one TImportFormats reads many values.
TEST_F(LiteralsTest, ImportFormatsReadDateTimes) {
  const TImportFormats formats("yyyy-mm-dd", "hh:mm:ss.zzz", '.');
  struct Case {
    std::uint8_t type;
    const char* text;
    bool valid;
    double value;
  };
  const double stamp = Day20240307 * MSecsPerDay + Ms(19, 5, 9, 45);
  const double fallbackStamp = Day18991230 * MSecsPerDay;
  // A timestamp fails as a whole: "2024-03-07" without a time gives 1899-12-30 00:00 and does not
  // keep its date. Blanks around the pieces of a date are accepted, a different separator is not.
  const Case cases[] = {
      {dtDate, "2024-03-07", true, Day20240307},
      {dtDate, " 2024- 3-07 ", true, Day20240307},
      {dtDate, "2024-02-30", false, Day18991230},
      {dtDate, "2024-03", false, Day18991230},
      {dtDate, "2024/03/07", false, Day18991230},
      {dtTime, "19:05:09.045", true, Ms(19, 5, 9, 45)},
      {dtTime, "19:05", false, 0},  // every part of the format is read
      {dtTime, "19:05:60", false, 0},
      {dtTime, "19:x5", false, 0},
      {dtTimestamp, "2024-03-07 19:05:09.045", true, stamp},
      {dtTimestamp, "2024-03-07", false, fallbackStamp},
      {dtTimestamp, "2024-13-07 19:05", false, fallbackStamp},
      {dtTimestamp, "2024-03-07 24:00", false, fallbackStamp},
      {dtTimestamp, " 19:05", false, fallbackStamp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> buffer = TextBuffer(c.text);
    // The length leaves out the terminator, as the reader expects no zero byte among the bytes it
    // is given.
    EXPECT_EQ(formats.DateTimeField(buffer.data(), buffer.size(), std::strlen(c.text), c.type),
              c.valid);
    EXPECT_EQ(c.type == dtTimestamp ? DoubleAt(buffer) : Int32At(buffer), c.value);
  }
  // A timestamp needs both formats.
  std::vector<char> buffer = TextBuffer("2024-03-07 19:05");
  // 16 is the length of the text: ten characters of date, a blank and five of time.
  EXPECT_FALSE(TImportFormats("yyyy-mm-dd", "", '.')
                   .DateTimeField(buffer.data(), buffer.size(), 16, dtTimestamp));
  // The fallback is written even though the text was fine and only the time format was missing.
  EXPECT_EQ(DoubleAt(buffer), fallbackStamp);
}

TEST(RaiseConvertErrorTest, FormatsEachArgumentInTurn) {
  ExpectConvertError(
      [] {
        RaiseConvertError("'%s' and '%s' (100%%)", {"a", "b"});
      },
      "'a' and 'b' (100%)");
  // A "%s" with no argument left becomes nothing, so the blank between the two placeholders
  // remains at the end of the message.
  ExpectConvertError([] { RaiseConvertError("%s %s", {"only"}); }, "only ");
}

}  // namespace
}  // namespace morvat
