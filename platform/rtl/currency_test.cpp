/*
 * Checks the text conversions of currency values against tables of texts and expected counts, in
 * both directions. The cases include the two ends of the range, where the negative side reaches
 * one step further than the positive. Each call passes its settings explicitly, so the results do
 * not hang on those of the process.
 */
#include "platform/rtl/currency.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/rtl/exceptions.h"

namespace rtl {
namespace {

TEST(CurrencyTest, CurrToStrGeneralForm) {
  struct Case {
    Currency value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {10000, "1"},
      {125000, "12.5"},
      {-1, "-0.0001"},
      {1000000, "100"},
      {12345678, "1234.5678"},
      {std::numeric_limits<Currency>::max(), "922337203685477.5807"},
      {std::numeric_limits<Currency>::min(), "-922337203685477.5808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CurrToStr(c.value, TFormatSettings{}), c.text);
  }
  // Only the separator follows the settings; trailing zeros are still dropped.
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  EXPECT_EQ(CurrToStr(-125000, comma), "-12,5");
}

// Near the upper limit the dropped digit decides: ...58074 rounds down to the largest value, while
// ...58075 is a half after an odd 7, rounds up and is refused.
TEST(CurrencyTest, StrToCurrRoundsDecimalsHalfToEven) {
  struct Case {
    const char* text;
    bool valid;
    Currency value;
  };
  const Case cases[] = {
      {"1.5", true, 15000},
      {" -0.0001 ", true, -1},
      {"0.00005", true, 0},    // half: to the even 0
      {"0.00015", true, 2},    // half: to the even 2
      {"0.000051", true, 1},   // above the half
      {"-0.00025", true, -2},  // halves go to even also below zero
      {"0.12345", true, 1234},
      {"0.12355", true, 1236},
      {"1.23449999", true, 12345},
      {"0.00000000001", true, 0},
      {"1e2", true, 1000000},
      {"12.5e-1", true, 12500},
      {"922337203685477.5807", true, std::numeric_limits<Currency>::max()},
      {"-922337203685477.5808", true, std::numeric_limits<Currency>::min()},
      {"922337203685477.58074", true, std::numeric_limits<Currency>::max()},
      {"922337203685477.58075", false, 0},  // rounds past the largest value
      {"922337203685477.5808", false, 0},
      {"1e15", false, 0},
      {"1e99999999999", false, 0},
      {"0e99999999999", true, 0},
      {"", false, 0},
      {"1,5", false, 0},
      {"abc", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No case expects -99, so a success that failed to set the value would show.
    Currency value = -99;
    EXPECT_EQ(TryStrToCurr(c.text, value, TFormatSettings{}), c.valid);
    if (c.valid) {
      EXPECT_EQ(value, c.value);
    }
  }
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  // With a comma as separator, the point in "3.75" is a stray character and the text is refused.
  EXPECT_EQ(StrToCurr("3,75", comma), 37500);
  EXPECT_THROW(StrToCurr("3.75", comma), EConvertError);
}

}  // namespace
}  // namespace rtl
