#include "platform/rtl/bcd.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

#include "platform/rtl/exceptions.h"

namespace rtl {
namespace {

using TBcdBytes = std::array<std::uint8_t, BcdSize>;

// A BCD value from its precision, sign and places byte and its leading digit
// pairs written by hand.
TBcdBytes Bcd(std::uint8_t Precision, std::uint8_t SignPlaces,
              std::initializer_list<std::uint8_t> Pairs) {
  TBcdBytes b{};
  b[0] = Precision;
  b[1] = SignPlaces;
  std::size_t i = 2;
  for (const std::uint8_t pair : Pairs)
    b[i++] = pair;
  return b;
}

TEST(Bcd, WritesDigitsRightAlignedInThePrecision) {
  struct TCase {
    Currency Value;
    int Precision;
    int Places;
    TBcdBytes Expected;
  };
  const TCase cases[] = {
      // 12.34 in 32 digits with 2 places: 30 zeros then 1234... right-aligned.
      {123400, 32, 2, Bcd(32, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34})},
      // Decimals beyond the places are cut toward zero; the sign bit is set.
      {-123456, 32, 2, Bcd(32, 0x82, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34})},
      // More places than the currency's four add zeros.
      {5, 5, 5, Bcd(5, 5, {0x00, 0x05, 0x00})},
      // A negative value cut to zero has no sign.
      {-1, 4, 2, Bcd(4, 2, {0x00, 0x00})},
  };
  for (const TCase& c : cases) {
    TBcdBytes out{};
    ASSERT_TRUE(TryCurrencyToBcd(c.Value, c.Precision, c.Places, out.data())) << c.Value;
    EXPECT_EQ(out, c.Expected) << c.Value;
    Currency back = 0;
    ASSERT_TRUE(TryBcdToCurrency(out.data(), back));
  }
  TBcdBytes out{};
  EXPECT_FALSE(TryCurrencyToBcd(1234567, 3, 1, out.data()));  // 123.4 needs 4 digits
  EXPECT_FALSE(TryCurrencyToBcd(1, 0, 0, out.data()));
  EXPECT_FALSE(TryCurrencyToBcd(1, 10, 11, out.data()));
  EXPECT_THROW(CurrencyToBcd(1234567, 3, 1, out.data()), EConvertError);
}

TEST(Bcd, ReadsRoundingHalvesToEvenAndRefusesMalformedValues) {
  struct TCase {
    TBcdBytes Bcd;
    bool Ok;
    Currency Expected;
  };
  const TCase cases[] = {
      {Bcd(0, 0, {0x99}), true, 0},
      {Bcd(4, 2, {0x12, 0x34}), true, 123400},
      {Bcd(6, 0x86, {0x12, 0x34, 0x56}), true, -1235},  // -0.123456 -> -0.1235
      {Bcd(6, 6, {0x00, 0x00, 0x50}), true, 0},         // 0.00005 -> 0.0000 (even)
      {Bcd(6, 6, {0x00, 0x01, 0x50}), true, 2},         // 0.00015 -> 0.0002 (even)
      {Bcd(7, 7, {0x00, 0x00, 0x50, 0x10}), true, 1},   // above half
      {Bcd(2, 0, {0x1A}), false, 0},                    // a digit above 9
      {Bcd(2, 3, {0x12}), false, 0},                    // more places than digits
      {Bcd(65, 0, {0x01}), false, 0},                   // precision too large
      {Bcd(20, 0, {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99}), false, 0},
  };
  for (const TCase& c : cases) {
    Currency value = -7;
    EXPECT_EQ(TryBcdToCurrency(c.Bcd.data(), value), c.Ok);
    if (c.Ok) {
      EXPECT_EQ(value, c.Expected);
    }
  }
  EXPECT_THROW(BcdToCurrency(cases[6].Bcd.data()), EConvertError);
}

TEST(Bcd, CurrencyRangeLimitsRoundTrip) {
  for (const Currency value :
       {std::numeric_limits<Currency>::min(), std::numeric_limits<Currency>::max(), Currency{0}}) {
    TBcdBytes out{};
    ASSERT_TRUE(TryCurrencyToBcd(value, 32, 4, out.data()));
    Currency back = 1;
    ASSERT_TRUE(TryBcdToCurrency(out.data(), back));
    EXPECT_EQ(back, value);
  }
}

}  // namespace
}  // namespace rtl
