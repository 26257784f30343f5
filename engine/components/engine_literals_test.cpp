// The engine component's literal conversions: the engine's fixed forms
// whatever the user's regional settings, and the errors of texts that do not
// read.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/components/components_test_fixture.h"
#include "platform/rtl/date_time.h"
#include "testing/dataset/dataset_fixture.h"

namespace morvat {
namespace {

using mtest::ConvertErrorOf;

// The Danish settings are a member, so they are in force before each test body starts and until it
// has ended. The expected texts still use "." for decimals, which shows that the conversions do
// not follow the user's settings.
class EngineLiteralsTest : public mtest::ComponentsTest {
 protected:
  // Hides the base fixture's function of the same name, which gives the engine manager; the
  // conversions under test belong to the component.
  TMORVATEngine& Engine() { return *GetDefaultEngine(); }

 private:
  // Danish settings: "," for decimals, "." between thousands.
  mtest::TDanishSettings FDanish;
};

TEST_F(EngineLiteralsTest, ValuesBecomeTheEnginesTextsUnderDanishSettings) {
  TMORVATEngine& engine = Engine();
  ASSERT_FALSE(engine.Active()) << "no conversion needs an active engine";
  const rtl::TDateTime day = rtl::EncodeDate(2024, 3, 7);
  EXPECT_EQ(engine.DateToAnsiStr(day), u"2024-03-07");
  EXPECT_EQ(engine.DateToAnsiStr(rtl::EncodeDate(1, 1, 1)), u"0001-01-01");
  struct TTimeCase {
    int Hour, Min, Sec, MSec;
    bool Military;
    const char16_t* Expected;
  };
  // Seconds appear only when seconds or milliseconds are not zero, and 00 is written when only
  // milliseconds are. Milliseconds are a plain count, not a decimal fraction: 7 gives ".7" and 250
  // gives ".250". Twelve-hour texts write both midnight and noon as 12:00.
  const TTimeCase times[] = {
      {13, 5, 0, 0, true, u"13:05"},          {13, 5, 0, 0, false, u"01:05 PM"},
      {0, 0, 0, 0, false, u"12:00 AM"},       {12, 0, 0, 0, false, u"12:00 PM"},
      {13, 5, 9, 0, true, u"13:05:09"},       {13, 5, 9, 7, true, u"13:05:09.7"},
      {13, 5, 0, 250, true, u"13:05:00.250"},
  };
  for (const TTimeCase& c : times) {
    const rtl::TDateTime time = rtl::EncodeTime(c.Hour, c.Min, c.Sec, c.MSec);
    EXPECT_EQ(engine.TimeToAnsiStr(time, c.Military), c.Expected);
    // Day and time add up because a date-time counts days, with the time as the fraction.
    EXPECT_EQ(engine.DateTimeToAnsiStr(day + time, c.Military),
              u"2024-03-07 " + std::u16string(c.Expected));
    // And back.
    EXPECT_NEAR(engine.AnsiStrToTime(c.Expected), time, 1e-9);
    // The tolerance of 1e-9 day is under a tenth of a millisecond, so reading ".7" as 700
    // milliseconds instead of 7 would fail.
    EXPECT_NEAR(engine.AnsiStrToDateTime(u"2024-03-07 " + std::u16string(c.Expected)), day + time,
                1e-9);
  }
  EXPECT_EQ(engine.AnsiStrToDate(u"2024-03-07"), day);

  EXPECT_EQ(engine.FloatToAnsiStr(1234.5), u"1234.5");
  EXPECT_EQ(engine.FloatToAnsiStr(-0.125), u"-0.125");
  EXPECT_EQ(engine.AnsiStrToFloat(u"1234.5"), 1234.5);
  // Currency is an integer in ten-thousandths: 12345000 is 1234.5, and -1 is the smallest step
  // below zero.
  EXPECT_EQ(engine.CurrToAnsiStr(12345000), u"1234.5");
  EXPECT_EQ(engine.CurrToAnsiStr(-1), u"-0.0001");
  EXPECT_EQ(engine.AnsiStrToCurr(u"1234.5"), 12345000);

  EXPECT_EQ(engine.BooleanToAnsiStr(true), u"True");
  EXPECT_EQ(engine.BooleanToAnsiStr(false), u"False");
  // Reading ignores case, although writing gives only "True" and "False".
  EXPECT_TRUE(engine.AnsiStrToBoolean(u"tRUE"));
  EXPECT_FALSE(engine.AnsiStrToBoolean(u"FALSE"));
}

TEST_F(EngineLiteralsTest, QuotedTextDoublesQuotesAndPutsControlCharactersOutside) {
  TMORVATEngine& engine = Engine();
  // The inner quote is doubled. The carriage return and line feed close the quoted part, become
  // #13 and #10 joined by "+", and a new quoted part follows.
  EXPECT_EQ(engine.QuotedSQLStr(u"Bo's\r\nhus"), u"'Bo''s'+#13+#10+'hus'");
  EXPECT_EQ(engine.QuotedSQLStr(u""), u"''");
  EXPECT_EQ(engine.QuotedSQLStr(u"\u00E6\u00F8\u00E5\u20AC"), u"'\u00E6\u00F8\u00E5\u20AC'");
  // A character the engine's code page lacks cannot be quoted.
  EXPECT_NE(ConvertErrorOf([&] { engine.QuotedSQLStr(u"\u4E2D"); }).find("U+4E2D"),
            std::string::npos);
}

TEST_F(EngineLiteralsTest, TextsThatDoNotReadAreRefusedWithTheirKind) {
  TMORVATEngine& engine = Engine();
  // The message repeats the text it was given, so the user sees what was refused.
  EXPECT_EQ(ConvertErrorOf([&] { engine.AnsiStrToDate(u"2024-13-45"); }),
            "'2024-13-45' is not a valid date");
  EXPECT_EQ(ConvertErrorOf([&] { engine.AnsiStrToDate(u"07-03-2024x"); }),
            "'07-03-2024x' is not a valid date");
  EXPECT_EQ(ConvertErrorOf([&] { engine.AnsiStrToTime(u"25:99"); }), "'25:99' is not a valid time");
  EXPECT_EQ(ConvertErrorOf([&] { engine.AnsiStrToDateTime(u"i morgen"); }),
            "'i morgen' is not a valid date and time");
  // A character the code page lacks reads as a character no literal has.
  EXPECT_EQ(ConvertErrorOf([&] { engine.AnsiStrToDate(u"2024-01-0\u4E2D"); }),
            "'2024-01-0?' is not a valid date");
  // Only that an error is raised matters here; its wording is left open.
  EXPECT_NE(ConvertErrorOf([&] { engine.AnsiStrToBoolean(u"ja"); }), "");
  EXPECT_NE(ConvertErrorOf([&] { engine.AnsiStrToFloat(u"1,5x"); }), "");
  EXPECT_NE(ConvertErrorOf([&] { engine.AnsiStrToCurr(u"abc"); }), "");
  // Values the engine cannot write are refused too.
  EXPECT_THROW(engine.DateToAnsiStr(std::nan("")), rtl::Exception);
  // One day before the first of January of year 1, the earliest date written above, is refused.
  EXPECT_THROW(engine.DateToAnsiStr(rtl::EncodeDate(1, 1, 1) - 1), rtl::Exception);
}

}  // namespace
}  // namespace morvat
