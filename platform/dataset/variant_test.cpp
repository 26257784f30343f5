/*
 * Pins down the conversion, array and comparison rules of Variant with values built on the spot,
 * so no state passes from one test to the next. Refused conversions are wrapped as small
 * functions, which lets one loop expect the same exception of a whole group. Currency values are
 * given as counts of ten-thousandths, so 15000 means 1.5.
 */
#include "platform/dataset/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "platform/dataset/errors.h"
#include "testing/dataset/dataset_fixture.h"

namespace dataset {
namespace {

class VariantTest : public testing::Test {};

TEST_F(VariantTest, ConvertsBetweenKindsByTheRules) {
  EXPECT_EQ(Variant(2.5).AsInteger(), 2);  // halves to even
  EXPECT_EQ(Variant(3.5).AsInteger(), 4);
  EXPECT_EQ(Variant::FromCurrency(25000).AsInteger(), 2);  // 2.5
  // -3.5 lies midway between -4 and -3 and goes to the even -4; cutting off the fraction would
  // give -3.
  EXPECT_EQ(Variant::FromCurrency(-35000).AsInteger(), -4);
  EXPECT_EQ(Variant(u" 42 ").AsInteger(), 42);
  // The text is no integer, so it is read as the float 4.6 and then rounded.
  EXPECT_EQ(Variant(u"4.6").AsInteger(), 5);
  EXPECT_EQ(Variant().AsInteger(), 0);
  EXPECT_EQ(Variant(true).AsInteger(), 1);
  EXPECT_EQ(Variant(7).AsCurrency(), 70000);
  EXPECT_EQ(Variant(2.25).AsCurrency(), 22500);
  EXPECT_EQ(Variant(0.00001).AsCurrency(), 0);  // a tenth of the smallest unit
  EXPECT_EQ(Variant(u"12.5").AsCurrency(), 125000);
  EXPECT_TRUE(Variant(u"TRUE").AsBoolean());
  EXPECT_FALSE(Variant(u"false").AsBoolean());
  EXPECT_TRUE(Variant(u"2").AsBoolean());
  EXPECT_EQ(Variant::FromCurrency(15000).AsText(), u"1.5");
  EXPECT_EQ(Variant(false).AsText(), u"False");
  EXPECT_EQ(Variant::FromBytes("\xE6").AsText(), u"\u00e6");
  // The first letter has a Windows-1252 byte, the second has none and becomes one "?".
  EXPECT_EQ(Variant(u"\u00e6\u4e2d").AsBytes(), "\xE6?");
  EXPECT_EQ(Variant(std::int64_t{1} << 40).AsDouble(), 1099511627776.0);
  // The checks above read and write a decimal point and must stay ahead of this object; those
  // below expect a decimal comma and day-month-year dates.
  const mtest::TDanishSettings danish;
  EXPECT_EQ(Variant(u"1,25").AsDouble(), 1.25);
  EXPECT_EQ(Variant(1.25).AsText(), u"1,25");
  EXPECT_EQ(Variant(u"29-02-2024").AsDateTime(), rtl::EncodeDate(2024, 2, 29));
}

TEST_F(VariantTest, RefusedConversionsRaise) {
  using TCheck = std::function<void()>;
  const std::vector<TCheck> casts = {
      [] { Variant::Null().AsInteger(); },
      [] { Variant::Null().AsText(); },
      [] { Variant(u"abc").AsInteger(); },
      [] { Variant(u"abc").AsDouble(); },
      [] { Variant(u"maybe").AsBoolean(); },
      [] { Variant(u"not a date").AsDateTime(); },
      [] { Variant::ArrayOf({Variant(1)}).AsInteger(); },
  };
  for (const TCheck& cast : casts)
    EXPECT_THROW(cast(), EVariantTypeCastError);
  // These values have a readable kind but do not fit the target: 300 is past a Byte's 255, and NaN
  // counts as out of range, not as a bad cast.
  const std::vector<TCheck> overflows = {
      [] { Variant(std::int64_t{1} << 40).AsInteger(); },
      [] { Variant(1e300).AsInt64(); },
      [] { Variant(std::nan("")).AsInteger(); },
      [] { Variant(std::numeric_limits<std::int64_t>::max()).AsCurrency(); },
      [] { Variant(300).ConvertTo(TVarKind::Byte); },
  };
  for (const TCheck& overflow : overflows)
    EXPECT_THROW(overflow(), EVariantOverflowError);
  // VarToText gives "" for the same Null whose AsText raises above.
  EXPECT_EQ(VarToText(Variant::Null()), u"");
}

TEST_F(VariantTest, ArraysAreReadWithBoundsChecks) {
  Variant a = Variant::ArrayOf({Variant(1), Variant(u"x")}, 5);
  EXPECT_EQ(a.LowBound(), 5);
  EXPECT_EQ(a.HighBound(), 6);
  EXPECT_EQ(a.Element(6).AsText(), u"x");
  EXPECT_THROW(a.Element(4), EVariantBadIndexError);
  EXPECT_THROW(a.Element(7), EVariantBadIndexError);
  // Subtracting the lower bound 5 from the smallest int does not fit an int, so the bounds check
  // must hold without relying on that difference.
  EXPECT_THROW(a.Element(std::numeric_limits<int>::min()), EVariantBadIndexError);
  const Variant copy = a;
  a.SetElement(5, Variant(2));
  EXPECT_EQ(copy.Element(5).AsInteger(), 1);  // copies do not share changes
  EXPECT_THROW(Variant(1).ElementCount(), EVariantError);
  Variant bytes = Variant::ByteArray("ab");
  EXPECT_EQ(bytes.ElementKind(), TVarKind::Byte);
  EXPECT_EQ(bytes.AsBytes(), "ab");
  // The array keeps its element kind: a new value must fit a Byte, and 256 is one too many.
  EXPECT_THROW(bytes.SetElement(0, Variant(256)), EVariantOverflowError);
}

TEST_F(VariantTest, SameValueAcrossKindsAndStrictEquality) {
  EXPECT_TRUE(VarSameValue(Variant(3), Variant(3.0)));
  EXPECT_TRUE(VarSameValue(Variant(3), Variant::FromSmallInt(3)));
  EXPECT_TRUE(VarSameValue(Variant(u"3"), Variant(3)));
  EXPECT_TRUE(VarSameValue(Variant(u"ab"), Variant(u"AB"), /*IgnoreCase=*/true));
  EXPECT_FALSE(VarSameValue(Variant(u"ab"), Variant(u"AB")));
  // A text that is no number compares as different and does not raise, unlike AsInteger on it.
  EXPECT_FALSE(VarSameValue(Variant(u"x"), Variant(3)));
  EXPECT_FALSE(VarSameValue(Variant::Null(), Variant(0)));
  EXPECT_TRUE(VarSameValue(Variant::Null(), Variant::Null()));
  EXPECT_TRUE(VarSameValue(Variant::FromCurrency(15000), Variant(1.5)));
  // Strict equality also compares the kind, so Integer 3 and Double 3.0 differ here though
  // VarSameValue accepts them.
  EXPECT_FALSE(Variant(3) == Variant(3.0));
  EXPECT_TRUE(Variant::ArrayOf({Variant(1)}) == Variant::ArrayOf({Variant(1)}));
}

}  // namespace
}  // namespace dataset
