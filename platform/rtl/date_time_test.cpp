/*
 * Checks the date-time routines against fixed values and round trips: day numbers, time stamps,
 * the two-digit-year window, formatting and parsing. Most tests walk a table of cases and name the
 * current one with SCOPED_TRACE, so a failure shows its input. Values that went through a division
 * are compared within 1e-9 days, about 0.09 ms and so well under the millisecond the code
 * resolves.
 */
#include "platform/rtl/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/math_error.h"

namespace rtl {
namespace {

// The plain sum is right only for dates from 1899-12-30 on; on an earlier day the time would have
// to be subtracted.
TDateTime Moment(int year, int month, int day, int hour, int min, int sec, int msec) {
  return EncodeDate(year, month, day) + EncodeTime(hour, min, sec, msec);
}

TEST(DateTimeTest, DayNumbers) {
  struct Case {
    int year, month, day;
    std::int32_t dayNumber;
  };
  // The cases sit at year ends and around leap days. 0004-03-01 is 3 * 365 + 61 = 1156, and
  // 1900-03-01 is 61 days after day 0 because that February has 28 days.
  const Case cases[] = {
      {1, 1, 1, 1},         {1, 12, 31, 365},      {4, 3, 1, 1156},      {1899, 12, 30, 693594},
      {1900, 3, 1, 693655}, {2000, 2, 29, 730179}, {2024, 3, 7, 738952}, {9999, 12, 31, 3652059},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dayNumber);
    const TDateTime date = EncodeDate(c.year, c.month, c.day);
    // Whole days are exact in a double, so equality is the right comparison.
    EXPECT_EQ(date, c.dayNumber - DateDelta);
    EXPECT_EQ(DateTimeToTimeStamp(date).Date, c.dayNumber);
    int y, m, d;
    DecodeDate(date, y, m, d);
    // Packing the parts into one number, such as 20240307, compares all three in a single check.
    EXPECT_EQ(y * 10000 + m * 100 + d, c.year * 10000 + c.month * 100 + c.day);
  }
  EXPECT_EQ(DayOfWeek(EncodeDate(2024, 3, 7)), 5);  // a Thursday
  EXPECT_EQ(DayOfWeek(EncodeDate(1, 1, 1)), 2);     // a Monday
}

TEST(DateTimeTest, EncodeAndDecodeAgreeAcrossCycleEdges) {
  // Every day of the years around the 4-, 100- and 400-year cycle edges.
  const int years[] = {1, 2, 3, 4, 5, 99, 100, 101, 399, 400, 401, 1899, 1900, 2000, 2100, 9999};
  for (int year : years) {
    for (int month = 1; month <= 12; ++month) {
      // DaysInAMonth sets the bound, so February 29 is covered in the leap years of the list.
      for (int day = 1; day <= DaysInAMonth(year, month); ++day) {
        int y, m, d;
        const TDateTime date = EncodeDate(year, month, day);
        DecodeDate(date, y, m, d);
        ASSERT_EQ(y * 10000 + m * 100 + d, year * 10000 + month * 100 + day);
        // Adjacent days must have adjacent day numbers, also across month and year ends. The day
        // after 9999-12-31 still works, since the year limit applies to encoding only.
        ASSERT_EQ(DateTimeToTimeStamp(date + 1).Date, DateTimeToTimeStamp(date).Date + 1);
      }
    }
  }
}

TEST(DateTimeTest, EncodeRefusesImpossibleValues) {
  struct Case {
    int year, month, day;
  };
  // Covers years on both sides of the range, February 29 in a common year and in 1900, months 0
  // and 13, and days 0 and 31 in a 30-day month.
  const Case dates[] = {{0, 1, 1},    {10000, 1, 1}, {2023, 2, 29}, {1900, 2, 29},
                        {2024, 0, 1}, {2024, 13, 1}, {2024, 4, 31}, {2024, 1, 0}};
  for (const Case& c : dates) {
    TDateTime value = 0;
    EXPECT_FALSE(TryEncodeDate(c.year, c.month, c.day, value));
  }
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  TDateTime value = 0;
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, value));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, value));
  EXPECT_FALSE(TryEncodeTime(0, 0, 60, 0, value));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, value));
  EXPECT_FALSE(TryEncodeTime(-1, 0, 0, 0, value));
  EXPECT_THROW(EncodeTime(0, 0, 0, -1), EConvertError);
  EXPECT_TRUE(TryEncodeTime(23, 59, 59, 999, value));
  // The last millisecond must survive the division and the rounding back without spilling into the
  // next day.
  EXPECT_EQ(DateTimeToTimeStamp(value).Time, MSecsPerDay - 1);
}

TEST(DateTimeTest, TimeStamps) {
  // 2024-03-07 19:05:09.045
  const TDateTime moment = Moment(2024, 3, 7, 19, 5, 9, 45);
  const TTimeStamp stamp = DateTimeToTimeStamp(moment);
  EXPECT_EQ(stamp.Date, 738952);
  // ((19 * 60 + 5) * 60 + 9) * 1000 + 45.
  EXPECT_EQ(stamp.Time, 68709045);
  // The count is far below 2^53, so the double holds it exactly and the way back loses nothing.
  EXPECT_EQ(TimeStampToMSecs(stamp), 738952.0 * 86400000 + 68709045);
  const TTimeStamp back = MSecsToTimeStamp(TimeStampToMSecs(stamp));
  EXPECT_EQ(back.Date, stamp.Date);
  EXPECT_EQ(back.Time, stamp.Time);
  EXPECT_NEAR(TimeStampToDateTime(stamp), moment, 1e-9);

  // Before 1899-12-30 the fraction is still the time of the day.
  const TTimeStamp early = DateTimeToTimeStamp(-1.25);
  // -1.25 is one whole day before day 0 plus a quarter of a day, 21600000 ms.
  EXPECT_EQ(early.Date, DateDelta - 1);
  EXPECT_EQ(early.Time, MSecsPerDay / 4);
  EXPECT_EQ(TimeStampToDateTime(early), -1.25);
  int hour, min, sec, msec;
  DecodeTime(-1.25, hour, min, sec, msec);
  EXPECT_EQ(hour, 6);

  // Rounding to the millisecond carries into the next day.
  EXPECT_EQ(DateTimeToTimeStamp(1.0 - 1e-10).Date, DateDelta + 1);
  EXPECT_EQ(DateTimeToTimeStamp(1.0 - 1e-10).Time, 0);
}

TEST(DateTimeTest, TimeStampsRefuseBadValues) {
  // 3e9 is finite but has more days than 32 bits hold, so it tests the range check apart from the
  // check for infinities and NaN.
  const double bad[] = {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, 3e9};
  for (double value : bad) {
    SCOPED_TRACE(value);
    EXPECT_THROW(DateTimeToTimeStamp(value), EInvalidOp);
    EXPECT_THROW(MSecsToTimeStamp(value * MSecsPerDay), EInvalidOp);
  }
  // The members are in the order Time, Date: day 0, a negative time, a time of a full day and a
  // negative day.
  const TTimeStamp invalid[] = {{0, 0}, {-1, 5}, {MSecsPerDay, 5}, {0, -3}};
  for (const TTimeStamp& stamp : invalid) {
    EXPECT_THROW(TimeStampToDateTime(stamp), EConvertError);
  }
  try {
    // Time is 7 and Date is 0, but the message writes the date first, hence "0.7".
    TimeStampToDateTime(TTimeStamp{7, 0});
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'0.7' is not a valid timestamp");
  }
}

// The coarse reading is the same local date and time, but for the last
// milliseconds of the system's tick.
TEST(DateTimeTest, CoarseNowReadsTheLocalTimeToo) {
  const TDateTime before = Now();
  const TDateTime coarse = CoarseNow();
  const TDateTime after = Now();
  const double secondDays = 1.0 / 86400;
  // The coarse clock may lag behind, so a full second is allowed below; it must not run ahead of a
  // later reading.
  EXPECT_GT(coarse, before - secondDays);
  EXPECT_LE(coarse, after);
}

TEST(DateTimeTest, TwoDigitYearWindow) {
  struct Case {
    int year, current, window, expanded;
  };
  // For 2025 and a window of 50 the range starts at 1975, so 75 and 74 fall on either side of it.
  // A window of 0 keeps the current century, and 2060 with 10 starts at 2050, which sends 49 to
  // 2149.
  const Case cases[] = {
      {24, 2025, 50, 2024}, {75, 2025, 50, 1975}, {74, 2025, 50, 2074},
      {0, 2025, 50, 2000},  {99, 2025, 50, 1999}, {24, 2025, 0, 2024},
      {99, 2025, 0, 2099},  {50, 2060, 10, 2050}, {49, 2060, 10, 2149},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << " " << c.current << " " << c.window);
    EXPECT_EQ(ExpandTwoDigitYear(c.year, c.current, c.window), c.expanded);
  }
}

TEST(DateTimeTest, FormatDateTime) {
  TFormatSettings settings;
  settings.ShortDateFormat = "dd-mm-yyyy";
  settings.LongTimeFormat = "hh:nn:ss";
  // The date separator differs from the dash in the short date format, so the cases show that only
  // a slash in a format is replaced by it.
  settings.DateSeparator = '.';
  const TDateTime moment = Moment(2024, 3, 7, 19, 5, 9, 45);
  struct Case {
    const char* format;
    const char* text;
  };
  const Case cases[] = {
      {"yyyy-mm-dd", "2024-03-07"},
      {"d/m/yy", "7.3.24"},
      {"YYYY-MM-DD HH:MM:SS", "2024-03-07 19:05:09"},
      {"hh:mm:ss.zzz", "19:05:09.045"},
      {"h:n:s.z", "19:5:9.45"},
      {"hh:mm AMPM", "07:05 PM"},
      {"h:mm am/pm", "7:05 pm"},
      {"h:mm A/P", "7:05 P"},
      {"ddd dddd mmm mmmm", "Thu Thursday Mar March"},
      {"ddddd", "07-03-2024"},
      {"c", "07-03-2024 19:05:09"},
      {"'yyyy' \"mm\" yyyy", "yyyy mm 2024"},
      {"hh:mm:ss", "19:05:09"},
      {"mm", "03"},  // month: no hour before it
      {"t", "7:05 PM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(FormatDateTime(c.format, moment, settings), c.text);
  }
  // At midnight c drops the time together with the blank before it.
  EXPECT_EQ(FormatDateTime("c", EncodeDate(2024, 3, 7), settings), "07-03-2024");
  // Hour 0 and hour 12 are both written as 12 and differ only in the marker.
  EXPECT_EQ(FormatDateTime("hh AMPM", EncodeTime(0, 30, 0, 0), settings), "12 AM");
  EXPECT_EQ(FormatDateTime("hh AMPM", EncodeTime(12, 30, 0, 0), settings), "12 PM");

  // A format that names itself expands a bounded number of times.
  settings.ShortDateFormat = "ddddd|";
  EXPECT_EQ(FormatDateTime("ddddd", moment, settings), "||");

  EXPECT_THROW(FormatDateTime("yyyy", -693594.0, settings), EConvertError);  // day 0
  EXPECT_THROW(FormatDateTime("yyyy", std::nan(""), settings), EInvalidOp);
}

// One format read once writes many values: the part written only away from
// midnight comes and goes with each value, and the text after it stays.
TEST(DateTimeTest, DateTimeFormatReused) {
  TFormatSettings settings;
  settings.ShortDateFormat = "dd-mm-yyyy";
  settings.LongTimeFormat = "hh:nn:ss";
  // The literal and the day name come after the optional time, so a wrong skip count would drop or
  // garble them at midnight.
  const TDateTimeFormat format("c' end' ddd", settings);
  struct Case {
    TDateTime value;
    const char* text;
  };
  // The last value is 1 ms past midnight: it is not midnight, so its time is written although it
  // shows as 00:00:00.
  const Case cases[] = {
      {EncodeDate(2024, 3, 7), "07-03-2024 end Thu"},
      {Moment(2024, 3, 7, 19, 5, 9, 45), "07-03-2024 19:05:09 end Thu"},
      {EncodeDate(2024, 3, 10), "10-03-2024 end Sun"},
      {Moment(1999, 12, 31, 0, 0, 0, 1), "31-12-1999 00:00:00 end Fri"},
  };
  // Starting from a non-empty string shows that AppendTo adds to what is there.
  std::string out = "<";
  std::string expected = "<";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format.Format(c.value), c.text);
    EXPECT_EQ(format.Format(c.value), FormatDateTime("c' end' ddd", c.value, settings));
    format.AppendTo(out, c.value);
    expected += c.text;
  }
  EXPECT_EQ(out, expected);
  // A value that cannot be written adds nothing.
  EXPECT_THROW(format.AppendTo(out, -693594.0), EConvertError);
  // The value is decoded before the first step is written, so the exception leaves the string as
  // it was.
  EXPECT_EQ(out, expected);
}

TEST(DateTimeTest, LocaleParsing) {
  // Separators that all differ from the English ones show that the scanner takes them from the
  // settings. The window of 0 puts "24" in the current century.
  TFormatSettings danish;
  danish.ShortDateFormat = "dd-mm-yyyy";
  danish.DateSeparator = '-';
  danish.TimeSeparator = '.';
  danish.DecimalSeparator = ',';
  danish.TwoDigitYearCenturyWindow = 0;
  const TFormatSettings english;  // M/d/yyyy, ":" and AM/PM

  struct Case {
    const char* text;
    const TFormatSettings* settings;
    bool date, time, dateTime;
    TDateTime value;  // of the successful readers
  };
  const TDateTime march7 = EncodeDate(2024, 3, 7);
  const TDateTime evening = EncodeTime(19, 5, 0, 0);
  // Each text goes through all three readers, and the flags say which should accept it. The
  // date-time reader takes a date, a time or both, so its flag is also set wherever one of the
  // others is.
  const Case cases[] = {
      {"07-03-2024", &danish, true, false, true, march7},
      {" 7 - 3 - 24 ", &danish, true, false, true, march7},
      {"3/7/2024", &english, true, false, true, march7},
      {"19.05", &danish, false, true, true, evening},
      {"7:05 PM", &english, false, true, true, evening},
      {"pm 7:05", &english, false, true, true, evening},
      {"7 pm", &english, false, true, true, EncodeTime(19, 0, 0, 0)},
      {"19:05:00", &english, false, true, true, evening},
      {"19:05:00.5", &english, false, true, true, EncodeTime(19, 5, 0, 5)},
      {"12:00 AM", &english, false, true, true, 0},
      {"07-03-2024 19.05", &danish, false, false, true, march7 + evening},
      {"3/7/2024 7:05 PM", &english, false, false, true, march7 + evening},
      {"30-02-2024", &danish, false, false, false, 0},
      {"13:05 PM", &english, false, false, false, 0},
      {"7", &english, false, false, false, 0},
      {"25:00", &english, false, false, false, 0},
      {"3/7/2024 x", &english, false, false, false, 0},
      {"", &english, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // One variable serves all three readers; it is compared only after a reader that should
    // succeed, so leftovers from an earlier one do not matter.
    TDateTime value = -1;
    EXPECT_EQ(TryStrToDate(c.text, value, *c.settings), c.date);
    if (c.date) {
      EXPECT_NEAR(value, c.value, 1e-9);
    }
    EXPECT_EQ(TryStrToTime(c.text, value, *c.settings), c.time);
    if (c.time) {
      EXPECT_NEAR(value, c.value, 1e-9);
    }
    EXPECT_EQ(TryStrToDateTime(c.text, value, *c.settings), c.dateTime);
    if (c.dateTime) {
      EXPECT_NEAR(value, c.value, 1e-9);
    }
  }
  // Day and month alone take the current year.
  TDateTime value = 0;
  // The year is read on both sides of the call, so the test holds even if the year turns in
  // between.
  const int before = CurrentYear();
  ASSERT_TRUE(TryStrToDate("7-3", value, danish));
  const int after = CurrentYear();
  int year, month, day;
  DecodeDate(value, year, month, day);
  EXPECT_TRUE(year == before || year == after);
  // Month 3 and day 7 packed as 307, which shows that the day was read first.
  EXPECT_EQ(month * 100 + day, 307);
}

}  // namespace
}  // namespace rtl
