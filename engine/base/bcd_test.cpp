#include "engine/base/bcd.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

#include "platform/rtl/exceptions.h"

namespace morvat {
namespace {

using Bcd = std::array<std::uint8_t, BcdSize>;

Bcd ToBcd(std::uint8_t scale, std::int64_t value) {
  Bcd bcd;
  bcd.fill(0xEE);  // CurrencyToBcd must overwrite every byte
  CurrencyToBcd(scale, bcd.data(), value);
  return bcd;
}

// A BCD value made by hand: precision, sign and places byte, digits.
Bcd MakeBcd(std::uint8_t precision, std::uint8_t signPlaces, std::initializer_list<int> digits) {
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
  EXPECT_EQ(negative[2 + 16], 0x00);
}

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
    EXPECT_EQ(bcd[1] & 0x3F, c.scale);
    EXPECT_EQ(BcdToCurrency(bcd.data()), c.stored);
  }
  // A value cut to zero carries no sign.
  EXPECT_EQ(ToBcd(2, -99)[1], 2);
}

TEST(BcdTest, CurrencyToBcdRefusesScaleWithoutRoomForTheInteger) {
  Bcd bcd{};
  // 17 places leave 15 integer digits, enough for any currency value.
  EXPECT_NO_THROW(CurrencyToBcd(17, bcd.data(), std::numeric_limits<std::int64_t>::min()));
  EXPECT_THROW(CurrencyToBcd(18, bcd.data(), std::numeric_limits<std::int64_t>::min()),
               rtl::EConvertError);
  EXPECT_THROW(CurrencyToBcd(33, bcd.data(), 0), rtl::EConvertError);
  EXPECT_NO_THROW(CurrencyToBcd(32, bcd.data(), 1));
}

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

}  // namespace
}  // namespace morvat
