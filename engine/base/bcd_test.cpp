/*
 * Checks the numeric helpers: the 34-byte BCD form, legacy BCD integers, rounding and truncation,
 * integer text and the validity tests. Currency values appear throughout as whole ten-thousandths,
 * so 12345 stands for 1.2345. Writing and reading are checked separately, against literal bytes
 * and handmade records, as well as in a round trip, so a mistake shared by both directions would
 * still show. Tests that depend on process-wide format settings run in a fixture that puts those
 * settings back; the others need no preparation.
 */
#include "engine/base/bcd.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/math_error.h"

namespace morvat {
namespace {

using Bcd = std::array<std::uint8_t, BcdSize>;

// Returns the record CurrencyToBcd writes over a buffer filled with a non-zero pattern, so a byte
// it left untouched would show up in a comparison.
Bcd ToBcd(std::uint8_t scale, std::int64_t value) {
  Bcd bcd;
  bcd.fill(0xEE);  // CurrencyToBcd must overwrite every byte
  CurrencyToBcd(scale, bcd.data(), value);
  return bcd;
}

// A BCD value made by hand: precision, sign and places byte, digits.
Bcd MakeBcd(std::uint8_t precision, std::uint8_t signPlaces, std::initializer_list<int> digits) {
  // Starting from zeros matters, because each digit is or-ed into its nibble: even positions go to
  // the high one, odd positions to the low one. The precision is not derived from the list, so
  // inconsistent records can be built, and digits from 10 to 15 give invalid nibbles.
  Bcd bcd{};
  bcd[0] = precision;
  bcd[1] = signPlaces;
  std::size_t i = 0;
  for (int digit : digits) {
    bcd[2 + i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? digit << 4 : digit);
    ++i;
  }
  return bcd;
}

// Pins the stored bytes themselves, which a round trip could not do. With 32 digits and scale 2,
// the integer part ends at digit 29, so 1234 occupies digits 26 to 29, which are digit bytes 13
// and 14, and the places 50 fill byte 15.
TEST(BcdTest, ByteLayout) {
  // 1234.5 with scale 2: 32 digits ...00123450, sign clear, 2 places.
  const Bcd bcd = ToBcd(2, 12345000);
  Bcd expected{};
  expected[0] = 32;
  expected[1] = 2;
  expected[2 + 13] = 0x12;
  expected[2 + 14] = 0x34;
  expected[2 + 15] = 0x50;
  EXPECT_EQ(bcd, expected);

  // A negative value sets bit 7; four places fill the last four digits.
  const Bcd negative = ToBcd(4, -12345678);
  EXPECT_EQ(negative[1], 0x84);
  EXPECT_EQ(negative[2 + 12], 0x12);
  EXPECT_EQ(negative[2 + 13], 0x34);
  EXPECT_EQ(negative[2 + 14], 0x56);
  EXPECT_EQ(negative[2 + 15], 0x78);
  // Digit bytes from 16 on lie beyond the 32 digits in use and must stay zero.
  EXPECT_EQ(negative[2 + 16], 0x00);
}

// Each value is written at a scale and read back; stored is what survives the cut. The largest
// value loses its last two decimals at scale 2, while the smallest must return unchanged at scale
// 4, which needs the reader's limit of 2^63 for negative values.
TEST(BcdTest, CurrencyToBcdCutsBeyondScale) {
  struct Case {
    std::uint8_t scale;
    std::int64_t value;
    std::int64_t stored;
  };
  const Case cases[] = {
      {2, 33333, 33300},    // 3.3333 -> 3.33
      {2, -33399, -33300},  // -3.3399 -> -3.33, not -3.34
      {0, 19999, 10000},    // 1.9999 -> 1
      {0, -19999, -10000},  // -1.9999 -> -1
      {4, 1, 1},            // 0.0001
      {6, 12345, 12345},    // places beyond four are zeros
      {0, 0, 0},
      {2, std::numeric_limits<std::int64_t>::max(), 9223372036854775800},
      {4, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.scale) << " " << c.value);
    const Bcd bcd = ToBcd(c.scale, c.value);
    EXPECT_EQ(bcd[0], 32);
    // The mask drops the sign bit, so the same check serves negative rows.
    EXPECT_EQ(bcd[1] & 0x3F, c.scale);
    EXPECT_EQ(BcdToCurrency(bcd.data()), c.stored);
  }
  // A value cut to zero carries no sign.
  EXPECT_EQ(ToBcd(2, -99)[1], 2);
}

// The scale takes its digits from the same 32 that hold the integer part. The smallest value has
// the integer part 922337203685477, fifteen digits, so scale 17 just fits and scale 18 is one
// digit short.
TEST(BcdTest, CurrencyToBcdRefusesScaleWithoutRoomForTheInteger) {
  Bcd bcd{};
  // 17 places leave 15 integer digits, enough for any currency value.
  EXPECT_NO_THROW(CurrencyToBcd(17, bcd.data(), std::numeric_limits<std::int64_t>::min()));
  EXPECT_THROW(CurrencyToBcd(18, bcd.data(), std::numeric_limits<std::int64_t>::min()),
               rtl::EConvertError);
  // A scale above 32 is refused even for zero, which has no integer digits to place.
  EXPECT_THROW(CurrencyToBcd(33, bcd.data(), 0), rtl::EConvertError);
  // With all 32 digits used as places there is no integer position left, which is fine as long as
  // the integer part is 0.
  EXPECT_NO_THROW(CurrencyToBcd(32, bcd.data(), 1));
}

// Reads records the engine's writer would not produce: other precisions, more than four places and
// a zero precision with leftover digits. In the rounding rows the fifth place decides, then the
// digits after it, then whether the fourth place is odd: 0.000150 has 1 in the fourth place and an
// exact half after it, so it becomes 2 ten-thousandths.
TEST(BcdTest, BcdToCurrencyReadsForeignLayouts) {
  struct Case {
    Bcd bcd;
    std::int64_t value;
  };
  const Case cases[] = {
      {MakeBcd(0, 0x82, {9, 9}), 0},               // precision 0 reads as 0
      {MakeBcd(5, 2, {1, 2, 3, 4, 5}), 1234500},   // short precision
      {MakeBcd(3, 0x83, {1, 2, 5}), -1250},        // only places
      {MakeBcd(5, 5, {0, 0, 0, 0, 5}), 0},         // 0.00005: half, to even 0
      {MakeBcd(6, 6, {0, 0, 0, 1, 5, 0}), 2},      // 0.000150: half, to even 2
      {MakeBcd(7, 7, {0, 0, 0, 0, 5, 0, 1}), 1},   // just above the half
      {MakeBcd(6, 0x86, {0, 0, 0, 0, 7, 0}), -1},  // -0.000070 -> -0.0001
      {MakeBcd(5, 5, {9, 9, 9, 9, 9}), 10000},     // carries into the integer
      {MakeBcd(19, 4, {9, 2, 2, 3, 3, 7, 2, 0, 3, 6, 8, 5, 4, 7, 7, 5, 8, 0, 7}),
       std::numeric_limits<std::int64_t>::max()},
      {MakeBcd(19, 0x84, {9, 2, 2, 3, 3, 7, 2, 0, 3, 6, 8, 5, 4, 7, 7, 5, 8, 0, 8}),
       std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.bcd[0]) << " " << int(c.bcd[1]));
    EXPECT_EQ(BcdToCurrency(c.bcd.data()), c.value);
  }
}

TEST(BcdTest, BcdToCurrencyRefusesMalformedAndOutOfRangeValues) {
  // The first five rows break the format, the last three the range. The sixth is one
  // ten-thousandth above the largest positive value, and the seventh is 10^15 units, or 10^19
  // ten-thousandths, against a limit of about 9.22 x 10^18. The last reaches the limit exactly
  // with its first four places, and only the 9 after them pushes it over.
  const Bcd cases[] = {
      MakeBcd(65, 0, {1}),                  // more digits than the record holds
      MakeBcd(2, 3, {1, 2}),                // more places than digits
      MakeBcd(2, 0, {1, 10}),               // a nibble that is no digit
      MakeBcd(4, 4, {0, 0, 0, 0xF}),        // also among the places
      MakeBcd(6, 6, {0, 0, 0, 0, 0, 0xC}),  // and among the rounded places
      MakeBcd(19, 4, {9, 2, 2, 3, 3, 7, 2, 0, 3, 6, 8, 5, 4, 7, 7, 5, 8, 0, 8}),
      MakeBcd(16, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
      // Rounding past the largest value.
      MakeBcd(24, 9, {9, 2, 2, 3, 3, 7, 2, 0, 3, 6, 8, 5, 4, 7, 7, 5, 8, 0, 7, 9, 0, 0, 0, 0}),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(BcdToCurrency(cases[i].data()), rtl::EConvertError);
  }
}

// Sets the process's decimal separator for one test and restores the
// process's settings afterwards.
class NumericHelpersTest : public testing::Test {
 protected:
  void TearDown() override { rtl::SetFormatSettings(FSaved); }

  // Replaces the whole settings object, so everything but the separator returns to its default
  // value as well.
  static void SetDecimalSeparator(char separator) {
    rtl::TFormatSettings settings;
    settings.DecimalSeparator = separator;
    rtl::SetFormatSettings(settings);
  }

 private:
  // A copy taken when the fixture is constructed, before the test body can change the settings.
  rtl::TFormatSettings FSaved = *rtl::FormatSettings();
};

// The last decimal digit gives the number of places for the digits before it: 123452 is 12345 with
// 2 places. When there are fewer digits than places, zeros are put in front, so -5 becomes
// -0.00000 and reads as 0.
TEST_F(NumericHelpersTest, LegacyBcdKeepsItsScaleInTheLastDigit) {
  struct Case {
    std::int64_t legacy;
    std::int64_t value;
  };
  const Case cases[] = {
      {123452, 1234500},  // 123.45
      {-4503, -4500},     // digits 450, scale 3: -0.450
      {-5, 0},            // no digits, scale 5
      {0, 0},
      {70, 70000},     // scale 0
      {123455, 1234},  // 0.12345: halves to even
      {123555, 1236},  // 0.12355
      // Sixteen digits and more keep every digit.
      {12345678901234562, 123456789012345600},
      {-12345678901234562, -123456789012345600},
      {std::numeric_limits<std::int64_t>::max(), 922337203685478},  // 92233720368.5477580
      {std::numeric_limits<std::int64_t>::min(), -92233720368548},  // -9223372036.85477580
  };
  // The conversion builds a text and parses it with the same settings, so the result must not
  // depend on the separator.
  for (char separator : {'.', ','}) {
    SetDecimalSeparator(separator);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << separator << " " << c.legacy);
      EXPECT_EQ(LegacyBCDToCurrency(c.legacy), c.value);
    }
  }
  // Beyond the currency range.
  EXPECT_THROW(LegacyBCDToCurrency(9223372036854775800), rtl::EConvertError);
}

// Expected values are extended-precision literals compared exactly. That works because the last
// step divides a whole number by a power of ten: 0.25 at one place gives 2.5, then 3, then 3 / 10,
// the same value as 0.3L.
TEST(RoundingTest, RoundFloat) {
  struct Case {
    int places;
    long double value;
    long double rounded;
  };
  const Case cases[] = {
      // Rounding works on the double as it is: the double nearest 2.345 lies
      // above it, those nearest 1.345 and 2.675 below.
      {2, 2.345, 2.35L}, {2, 1.345, 1.34L}, {2, 2.675, 2.67L}, {0, -2.5, -3},
      {0, 2.5, 3},       {0, -2.4, -2},     {1, 0.25, 0.3L},   {1, -0.25, -0.3L},
      {3, 0, 0},         {256, 2.5, 3},  // 256 is 0 places
      {257, 2.25, 2.3L}, {2, 1e300, 1e300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.places << " " << static_cast<double>(c.value));
    EXPECT_EQ(RoundFloat(c.places, c.value), c.rounded);
  }
  // More than 20 places, or a negative count, round at 20.
  const long double fine = 1.6e-20L;
  // At 20 places 1.6e-20 scales to 1.6 and rounds to 2, but at 19 it scales to 0.16 and rounds to
  // 0. A different cap would therefore change one of these results.
  EXPECT_NE(RoundFloat(20, fine), 0);
  EXPECT_EQ(RoundFloat(25, fine), RoundFloat(20, fine));
  // -1 taken as an unsigned byte is 255, which the cap brings down to 20.
  EXPECT_EQ(RoundFloat(-1, fine), RoundFloat(20, fine));
  EXPECT_EQ(RoundFloat(19, fine), 0);
  EXPECT_THROW(RoundFloat(2, std::nanl("")), rtl::EInvalidOp);
  EXPECT_THROW(RoundFloat(2, HUGE_VALL), rtl::EInvalidOp);
}

// Truncation cuts toward zero on both sides, so -2.9 gives -2. In the row with 1e300 and 20 places
// the scaled value is 1e320, beyond a double but within extended precision.
TEST(RoundingTest, TruncateFloat) {
  struct Case {
    int places;
    long double value;
    long double truncated;
  };
  const Case cases[] = {
      {2, 2.567, 2.56L},  {2, -2.567, -2.56L}, {0, -2.9, -2},
      {0, 2.9, 2},        {19, 1.5, 1.5},  // 1.5 x 10^19 is beyond a 64-bit integer
      {20, 1e300, 1e300}, {-1, 1.5, 1.5},      {3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.places << " " << static_cast<double>(c.value));
    EXPECT_EQ(TruncateFloat(c.places, c.value), c.truncated);
  }
  EXPECT_THROW(TruncateFloat(2, -HUGE_VALL), rtl::EInvalidOp);
  // The input is finite, so it passes the first check; scaling by 10^20 makes it infinite, which
  // is reported as an overflow, not as an invalid operand.
  EXPECT_THROW(TruncateFloat(20, std::numeric_limits<long double>::max()), rtl::EOverflow);
}

// Both functions share a step of 10^(4 - places). At two places the step is 100: 12350 leaves the
// rest 50, exactly half, so rounding gives 12400 and truncation 12300. The smallest value leaves a
// rest of only -8, so both move it 8 toward zero.
TEST(RoundingTest, RoundAndTruncateCurrency) {
  struct Case {
    int places;
    std::int64_t value;
    std::int64_t rounded;
    std::int64_t truncated;
  };
  const Case cases[] = {
      {2, 12350, 12400, 12300},     // 1.2350
      {2, -12350, -12400, -12300},  // halves away from zero
      {2, 12349, 12300, 12300},
      {2, 12399, 12400, 12300},
      {0, 15000, 20000, 10000},
      {0, -25000, -30000, -20000},
      {0, -19999, -20000, -10000},
      {3, 5, 10, 0},
      {6, 12345, 12345, 12345},  // works at four places
      {-1, 12345, 12345, 12345},
      {256, 12345, 10000, 10000},
      {0, 0, 0, 0},
      // Exact also at the top of the range.
      {2, 9000000000000000050, 9000000000000000100, 9000000000000000000},
      {2, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min() + 8,
       std::numeric_limits<std::int64_t>::min() + 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.places << " " << c.value);
    EXPECT_EQ(RoundCurrency(c.places, c.value), c.rounded);
    EXPECT_EQ(TruncateCurrency(c.places, c.value), c.truncated);
  }
  // Rounding up past the largest currency value.
  EXPECT_THROW(RoundCurrency(1, std::numeric_limits<std::int64_t>::max()), rtl::EInvalidOp);
}

// Covers both ends of the ranges, and that trailing characters or a value one above the 32-bit
// maximum are refused.
TEST(IntegerTextTest, WriteAndRead) {
  EXPECT_EQ(IntToEngineStr(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(Int64ToEngineStr(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(EngineStrToInt("-17"), -17);
  EXPECT_THROW(EngineStrToInt("17x"), rtl::EConvertError);
  EXPECT_THROW(EngineStrToInt("2147483648"), rtl::EConvertError);
}

TEST_F(NumericHelpersTest, FloatToPlainStrUsesTheProcessSeparator) {
  SetDecimalSeparator(',');
  EXPECT_EQ(FloatToPlainStr(-1.5), "-1,5");
}

// One table drives all the validity tests through a common function pointer type. Integer rows sit
// on each limit and just outside it.
TEST_F(NumericHelpersTest, ValueTextTests) {
  using Test = bool (*)(std::string_view);
  struct Case {
    Test test;
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {IsIntegerStr, "-2147483648", true},
      {IsIntegerStr, "2147483648", false},
      {IsIntegerStr, "1.0", false},
      {IsWordStr, "0", true},
      {IsWordStr, "65535", true},
      {IsWordStr, "-1", false},
      {IsWordStr, "65536", false},
      {IsSmallIntStr, "-32768", true},
      {IsSmallIntStr, "32767", true},
      {IsSmallIntStr, "-32769", false},
      {IsSmallIntStr, "32768", false},
      {IsLargeIntStr, "-9223372036854775808", true},
      {IsLargeIntStr, "9223372036854775808", false},
      {IsEngineBooleanStr, "false", true},
      {IsEngineBooleanStr, "FALSE", true},
      {IsEngineBooleanStr, "yes", false},
      {IsEngineFloatStr, "1.5E3", true},
      {IsEngineFloatStr, "1,5", false},
      {IsEngineFloatStr, "1e400", false},
      {IsEngineCurrStr, "922337203685477.5807", true},
      {IsEngineCurrStr, "1e15", false},
      {IsEngineDateStr, "2024-02-29", true},
      {IsEngineDateStr, "2023-02-29", false},
      {IsEngineTimeStr, "12:30 PM", true},
      {IsEngineTimeStr, "12:30 XM", false},
      {IsEngineDateTimeStr, "2024-03-07 7:05", true},
      {IsEngineDateTimeStr, "2024-03-07 7", false},
      {IsLocaleDateStr, "3/7/2024", true},
      {IsLocaleDateStr, "2024-03-07", false},
      {IsLocaleTimeStr, "7:05 PM", true},
      {IsLocaleTimeStr, "7:65", false},
      {IsLocaleDateTimeStr, "3/7/2024 7:05 PM", true},
      {IsLocaleDateTimeStr, "3/7/2024 7:05 XM", false},
  };
  // The engine rows keep to fixed formats, while the locale rows follow these settings, so setting
  // them here keeps the machine's own settings out of the results.
  SetDecimalSeparator('.');  // and the default month/day/year order
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.test(c.text), c.valid);
  }
}

}  // namespace
}  // namespace morvat
