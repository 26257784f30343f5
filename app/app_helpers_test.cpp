/*
 * Checks the text, number and date helpers against tables of cases, and the popup against a clock
 * that the test drives. The fixture gives each test a fixed date, which the expected dates rely
 * on, and restores the process-wide formats because ParseNetsDate changes them. The popup test
 * does its clicking and looking from inside the clock's sleep callback, since ShowPopup does not
 * return until its wait is over.
 */
#include "app/app_helpers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <memory>
#include <string>

#include "app/app_test_fixture.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/forms.h"
#include "testing/engine/fake_clock.h"

namespace app_helpers_test {

using rtl::EncodeDate;

// The helpers on the application's fake engine clock (today Wednesday
// 5 March 2025) with the process's formats put back after each test.
class Helpers : public mtest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A copy of the settings, taken before the test body can change them.
    Saved = *rtl::FormatSettings();
  }
  void TearDown() override {
    // Restored before the base class is torn down, so a test that fails half way does not pass its
    // separator on to the next one.
    rtl::SetFormatSettings(Saved);
    AppTest::TearDown();
  }

  rtl::TFormatSettings Saved;
};

TEST_F(Helpers, TextConversions) {
  struct TCase {
    std::u16string Got;
    std::u16string Expected;
  };
  // The date cases sit on both sides of the limit: 3000 days before today is still written, 3001
  // days before gives zeros. The number cases include carries that lengthen the number, such as
  // "99995" to "1000.0".
  const TCase cases[] = {
      {tolva::PadLeft(u"12345", u'0', 3), u"12345"},
      {tolva::PadLeft(u"47", u'0', 5), u"00047"},
      {tolva::PadLeft(u"", u' ', 2), u"  "},
      {tolva::PadLeft(u"x", u'0', -4), u"x"},
      {tolva::PadRight(u" ab ", u'.', 4), u"ab.."},
      {tolva::PadRight(u"  abcdef\t", u' ', 4), u"abcdef"},
      {tolva::PadRight(u"", u'0', 3), u"000"},
      {tolva::StripLeadingZeros(u"000000000004711"), u"4711"},
      {tolva::StripLeadingZeros(u"0000"), u""},
      {tolva::StripLeadingZeros(u""), u""},
      {tolva::StripLeadingZeros(u"00120 "), u"120"},
      {tolva::StripLeadingZeros(u"0 12"), u"12"},
      // At most 20 characters from the first that is not a zero.
      {tolva::StripLeadingZeros(u"00012345678901234567890123"), u"12345678901234567890"},
      {tolva::FormatYYMMDD(EncodeDate(2026, 12, 31)), u"261231"},
      {tolva::FormatYYMMDD(EncodeDate(2025, 3, 5) - 3000), u"161217"},
      {tolva::FormatYYMMDD(EncodeDate(2025, 3, 5) - 3001), u"000000"},
      {tolva::FormatYYMMDD(0), u"000000"},
      {tolva::FormatNumberText(u"0000000123456", 2, true), u"1234.56"},
      {tolva::FormatNumberText(u"0000012", 0, false), u"12"},
      {tolva::FormatNumberText(u"0000000", 2, true), u"0.00"},
      {tolva::FormatNumberText(u"5", 2, true), u"0.05"},
      {tolva::FormatNumberText(u"12", 3, false), u"12.000"},
      {tolva::FormatNumberText(u"12345", 0, true), u"123"},
      {tolva::FormatNumberText(u"12350", 0, true), u"124"},
      {tolva::FormatNumberText(u"99950", 1, true), u"999.5"},
      {tolva::FormatNumberText(u"99995", 1, true), u"1000.0"},
      {tolva::FormatNumberText(u"50", 0, true), u"1"},
      // Eighteen digits stay exact.
      {tolva::FormatNumberText(u"999999999999999999", 2, true), u"9999999999999999.99"},
  };
  // The cases have no names, so a failure reports the index in the table.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].Got, cases[i].Expected) << "case " << i;
}

TEST_F(Helpers, NetsDatesReadAsTheSettingsSay) {
  rtl::TFormatSettings settings = *rtl::FormatSettings();
  // Starts from a separator other than "." so that the change can be seen. The unusual short date
  // format shows that the other settings are left alone.
  settings.DateSeparator = '-';
  settings.ShortDateFormat = "dd/mm/yyyy";
  rtl::SetFormatSettings(settings);
  const rtl::TDateTime today = EncodeDate(2025, 3, 5);
  struct TCase {
    std::u16string Text;
    bool TodayForPayments;
    rtl::TDateTime Expected;
  };
  // "000229" is a real date because 2000 was a leap year; "010229" is not, and "261332" has a
  // month 13, so both give today.
  const TCase cases[] = {
      {u"261231", false, EncodeDate(2026, 12, 31)},
      {u"000229", false, EncodeDate(2000, 2, 29)},
      {u"2612310000", false, EncodeDate(2026, 12, 31)},
      {u"261332", false, today},
      {u"010229", false, today},
      {u"261231", true, today},
      {u"ab1231", true, today},
      // Never a partly read text.
      {u"2612", false, today},
      {u"", false, today},
      {u"26-1-1", false, today},
      {u" 61231", false, today},
  };
  for (const TCase& c : cases) {
    // The overload under test reads the setting from the settings row, so the row is rewritten for
    // each case.
    SetSystem(u"DatoIndbet", c.TodayForPayments);
    EXPECT_EQ(tolva::ParseNetsDate(*DM, c.Text), c.Expected)
        << std::string(c.Text.begin(), c.Text.end()) << " " << c.TodayForPayments;
    EXPECT_EQ(rtl::FormatSettings()->DateSeparator, '.');
    EXPECT_EQ(rtl::FormatSettings()->ShortDateFormat, "dd/mm/yyyy");
    // Puts "-" back for the next case; otherwise the "." left by this one would satisfy the next
    // check by itself.
    settings.DateSeparator = '-';
    rtl::SetFormatSettings(settings);
  }
}

TEST_F(Helpers, NumberTextsThatAreNotNetsNumbersAreRefused) {
  // The long text has 19 digits, one more than allowed. The last one holds two Arabic-Indic
  // digits, which are digits in Unicode but not in the range 0 to 9 that the helper accepts.
  for (const std::u16string text :
       {u"", u"12a4", u"-12", u" 12", u"12.5", u"1234567890123456789", u"\u0661\u0662"}) {
    try {
      tolva::FormatNumberText(text, 2, true);
      // Reached only when the call above did not throw.
      ADD_FAILURE() << "no error for " << rtl::WideToAnsi(text);
    } catch (const rtl::EConvertError& E) {
      EXPECT_EQ(E.Message(),
                "'" + rtl::WideToAnsi(text) + "' is not a valid number of up to 18 digits");
    }
  }
}

// The popup waits its milliseconds on the engine's clock; a click on its
// panel closes it, and the wait still runs to its end.
TEST_F(Helpers, PopupWaitsOnTheEngineClockAndAClickClosesIt) {
  auto clock = std::make_shared<mtest::TSteppingClock>();
  // Must be in place before ShowPopup, whose wait then runs through this clock's OnSleep.
  Engine().SetClock(clock);
  ui::TPopupForm& popup = ui::PopupForm();
  bool shownWhileWaiting = false;
  bool closedEarly = false;
  std::uint64_t sleeps = 0;
  clock->OnSleep = [&] {
    // The first sleep looks at the popup and clicks it; later sleeps only look whether it has
    // gone. The wait must therefore sleep at least twice for closedEarly to become true.
    if (sleeps++ == 0) {
      shownWhileWaiting = popup.isVisible();
      QWidget* panel = popup.PanelLabel();
      const QPointF at = QPointF(panel->rect().center());
      // A click needs both events. The button state is the one after the event, so the release
      // carries no pressed button.
      for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, at, panel->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                          Qt::NoModifier);
        QApplication::sendEvent(panel, &event);
      }
    } else {
      closedEarly = closedEarly || !popup.isVisible();
    }
  };
  const std::uint64_t before = clock->FClock.Elapsed();
  tolva::ShowPopup(u"Nets opkrævningsdatoer er kontrolleret og opdateret.", 1000);
  // The callback refers to locals of this test, while the engine still shares the clock, so it is
  // removed before they go out of scope.
  clock->OnSleep = nullptr;
  EXPECT_TRUE(shownWhileWaiting);
  EXPECT_TRUE(closedEarly);
  // The full second must have passed although the popup was closed during the first sleep.
  EXPECT_EQ(clock->FClock.Elapsed() - before, 1000u);
  EXPECT_FALSE(popup.isVisible());
  EXPECT_EQ(popup.PanelLabel()->text(),
            QStringLiteral("Nets opkrævningsdatoer er kontrolleret og opdateret."));
}

}  // namespace app_helpers_test
