/*
 * Checks the integer and float conversions mostly through tables of texts with their expected
 * outcome. The integer table runs each text through the 32-bit and the 64-bit reader side by side,
 * so that the limits of one are seen against the other. The float tables cover the switch between
 * fixed and exponent notation, the decimal separator, rounding and both ends of the double range.
 * A last test sends values through text and back.
 */
#include "platform/rtl/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/rtl/exceptions.h"

namespace rtl {
namespace {

// Starts from default settings, so a case differs from them in the separator alone.
TFormatSettings WithDecimalSeparator(char separator) {
  TFormatSettings settings;
  settings.DecimalSeparator = separator;
  return settings;
}

TEST(NumbersTest, IntegerText) {
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(-42), "-42");
  // The lowest value has no positive counterpart, so a writer that negated it first would go wrong
  // here.
  EXPECT_EQ(IntToStr(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");

  struct Case {
    const char* text;
    bool valid32;
    std::int32_t value32;
    bool valid64;
    std::int64_t value64;
  };
  // The rows around each limit differ by one: 2147483647 fits both widths, 2147483648 only the
  // wider one. The 23-digit row has to be stopped while its digits are still being gathered.
  const Case cases[] = {
      {"0", true, 0, true, 0},
      {"  +17 ", true, 17, true, 17},
      {"-2147483648", true, -2147483647 - 1, true, -2147483648LL},
      {"2147483647", true, 2147483647, true, 2147483647LL},
      {"2147483648", false, 0, true, 2147483648LL},
      {"-2147483649", false, 0, true, -2147483649LL},
      {"9223372036854775807", false, 0, true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", false, 0, true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, 0, false, 0},
      {"99999999999999999999999", false, 0, false, 0},
      {"", false, 0, false, 0},
      {"-", false, 0, false, 0},
      {"1 2", false, 0, false, 0},
      {"12a", false, 0, false, 0},
      {"0x1F", false, 0, false, 0},
      {"1.0", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::int32_t value32 = 0;
    std::int64_t value64 = 0;
    EXPECT_EQ(TryStrToInt(c.text, value32), c.valid32);
    EXPECT_EQ(TryStrToInt64(c.text, value64), c.valid64);
    // The parsed value is compared only on success, since a refused text leaves the variable as it
    // was.
    if (c.valid32) {
      EXPECT_EQ(value32, c.value32);
    }
    if (c.valid64) {
      EXPECT_EQ(value64, c.value64);
    }
  }
  try {
    StrToInt("12a");
    // Reached only if nothing was thrown, which would otherwise pass unnoticed.
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'12a' is not a valid integer value");
  }
  EXPECT_THROW(StrToInt64("x"), EConvertError);
}

TEST(NumbersTest, FloatToStrGeneralForm) {
  struct Case {
    double value;
    const char* text;
  };
  // 999999999999999 and 1e15 lie on either side of the 15-digit limit, 0.00001 and 0.000001 on
  // either side of the small one. The last row rounds up into a new digit: its exponent must be
  // taken after rounding, which gives "10".
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {123456789012345, "123456789012345"},
      {999999999999999, "999999999999999"},
      {1e15, "1E15"},
      {1234567890123456789.0, "1.23456789012346E18"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1E-6"},
      {-1.5e-7, "-1.5E-7"},
      {1e20, "1E20"},
      {1.7976931348623157e308, "1.79769313486232E308"},
      {4.9406564584124654e-324, "4.94065645841247E-324"},
      {100, "100"},
      {0.1 + 0.2, "0.3"},
      {9.9999999999999995, "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FloatToStr(c.value, TFormatSettings{}), c.text);
  }
  // One value in fixed notation and one with an exponent, as each form inserts the separator in
  // its own branch.
  EXPECT_EQ(FloatToStr(-1234.5, WithDecimalSeparator(',')), "-1234,5");
  EXPECT_EQ(FloatToStr(2.5e-9, WithDecimalSeparator(',')), "2,5E-9");
  EXPECT_EQ(FloatToStr(std::nan(""), TFormatSettings{}), "NAN");
  EXPECT_EQ(FloatToStr(-HUGE_VAL, TFormatSettings{}), "-INF");
  EXPECT_EQ(FloatToStr(HUGE_VAL, TFormatSettings{}), "INF");
}

TEST(NumbersTest, StrToFloat) {
  struct Case {
    const char* text;
    char separator;
    bool valid;
    double value;
  };
  // Exponents of twenty digits exceed 64 bits, so they show that an exponent too long to store
  // still gives a refusal for 1 and zero for 0. The "nan" and "inf" rows show that the words
  // std::from_chars would take are not let through.
  const Case cases[] = {
      {"1.5", '.', true, 1.5},
      {" -1.5 ", '.', true, -1.5},
      {"+.5", '.', true, 0.5},
      {"5.", '.', true, 5},
      {"1,5", ',', true, 1.5},
      {"1.5", ',', false, 0},
      {"1,5", '.', false, 0},
      {"1e3", '.', true, 1000},
      {"2.5E-3", '.', true, 0.0025},
      {"0.1", '.', true, 0.1},  // the nearest double, not a neighbour
      {"123456789012345678901234567890", '.', true, 123456789012345678901234567890.0},
      {"1e-400", '.', true, 0},
      {"1e400", '.', false, 0},
      {"1e99999999999999999999", '.', false, 0},
      {"0e99999999999999999999", '.', true, 0},
      {"", '.', false, 0},
      {".", '.', false, 0},
      {"e5", '.', false, 0},
      {"1e", '.', false, 0},
      {"1e+", '.', false, 0},
      {"1.2.3", '.', false, 0},
      {"nan", '.', false, 0},
      {"inf", '.', false, 0},
      {"1 000", '.', false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects -99, so a reader that reports success without storing a result is caught.
    double value = -99;
    EXPECT_EQ(TryStrToFloat(c.text, value, WithDecimalSeparator(c.separator)), c.valid);
    if (c.valid) {
      // Compared exactly, without a tolerance, because the reader promises the nearest double.
      EXPECT_EQ(value, c.value);
    }
  }
  try {
    StrToFloat("abc", TFormatSettings{});
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid floating point value");
  }
}

TEST(NumbersTest, FloatTextRoundTripsAtFifteenDigits) {
  // Each literal has at most 15 significant digits, so FloatToStr recovers the same decimal and
  // reading it must give the same double. 1e-5 goes through fixed notation, the two with large
  // exponents through the "E" form.
  const double values[] = {3.14159265358979, -2.71828182845905e-100, 6.02214076e23, 1e-5};
  for (double value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(StrToFloat(FloatToStr(value, TFormatSettings{}), TFormatSettings{}), value);
  }
}

}  // namespace
}  // namespace rtl
