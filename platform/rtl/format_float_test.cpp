/*
 * Compares the formatting functions' results with exact texts, mostly under settings whose
 * separators are the reverse of the defaults, so that a hard-coded "." or "," would show. In the
 * format texts themselves these two characters keep their fixed meaning.
 */
#include "platform/rtl/format_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace rtl {
namespace {

// The two currency codes put the currency string and a space first, with any minus directly before
// the digits.
TFormatSettings Danish() {
  TFormatSettings s;
  s.DecimalSeparator = ',';
  s.ThousandSeparator = '.';
  s.CurrencyString = "kr.";
  s.CurrencyFormat = 2;
  s.NegCurrFormat = 12;
  return s;
}

TEST(FormatFloat, WritesByPlaceholdersUnderTheSettings) {
  struct TCase {
    const char* Format;
    double Value;
    const char* Expected;
  };
  const TCase cases[] = {
      {"###,###,##0.00", 1234567.5, "1.234.567,50"},
      {"###,###,##0.00", -0.5, "-0,50"},
      {"###,###,##0.00", 0, "0,00"},
      {"###,###,##0.00", -0.001, "0,00"},  // rounds to zero: no sign
      {"###,###,##0.00", 2.675, "2,68"},   // 15 digits, then halves away from zero
      {"###,###,##0.00", 999.995, "1.000,00"},
      {"#,##0", 1234567890123.0, "1.234.567.890.123"},
      {"0", 12345, "12345"},  // more digits than placeholders
      {"000", 7, "007"},
      {"#.##", 0.5, ",5"},
      {"#.##", 3, "3"},
      {"0.0#", 1.5, "1,5"},
      {"0.0#", 1.456, "1,46"},
      {"'Sum: '0.00' kr'", 3.1, "Sum: 3,10 kr"},
      {"0.00;(0.00);\"nil\"", -4.2, "(4,20)"},
      {"0.00;(0.00);\"nil\"", 0, "nil"},
      {"0.00;;\"nil\"", -4.2, "-4,20"},
      {"0.00E+00", 12345, "1,23E+04"},
      {"0.00E-00", 0.000123, "1,23E-04"},
      {"0.0E+0", 9.99, "1,0E+1"},
      {"", 0.25, "0,25"},
  };
  const TFormatSettings danish = Danish();
  // The format and value are added to the message so that a failing row can be told apart.
  for (const TCase& c : cases)
    EXPECT_EQ(FormatFloat(c.Format, c.Value, danish), c.Expected) << c.Format << " " << c.Value;
  // An infinite value bypasses the format, so no decimals appear.
  EXPECT_EQ(FormatFloat("0.00", std::numeric_limits<double>::infinity(), danish), "INF");
}

TEST(FormatFloat, FixedAndMoneyFollowTheSettings) {
  const TFormatSettings danish = Danish();
  EXPECT_EQ(FormatFixed(1234.5, 2, true, danish), "1.234,50");
  EXPECT_EQ(FormatFixed(-0.004, 2, false, danish), "0,00");
  // An exact half: rounding to even would give 12 here.
  EXPECT_EQ(FormatFixed(12.5, 0, false, danish), "13");
  EXPECT_EQ(FormatMoney(1234.5, 2, danish), "kr. 1.234,50");
  EXPECT_EQ(FormatMoney(-1234.5, 2, danish), "kr. -1.234,50");
  // Default settings have both currency codes at 0, hence the parentheses for a negative amount.
  const TFormatSettings english;
  EXPECT_EQ(FormatMoney(-3, 2, english), "($3.00)");
  EXPECT_EQ(FormatMoney(3, 2, english), "$3.00");
}

}  // namespace
}  // namespace rtl
