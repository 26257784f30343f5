/*
 * Checks the conversion functions by writing engine values as raw little-endian bytes, converting
 * them and comparing the bytes that come out. Small builders make those bytes, and tables of cases
 * run through loops, which report a failing row by its label and go on. Conversions in place go
 * through ExpectConversion, which works in an oversized buffer with filler bytes; casts and token
 * assignments fill their destinations first, so that a missing write shows. The fixture gives the
 * engine a clock the tests can set and fixes the process's format settings, because some results
 * depend on today's date or on the decimal separator.
 */
#include "engine/expr/value_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/expr/expr_token.h"
#include "engine/storage/test_engine.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/math_error.h"
#include "testing/engine/fake_clock.h"

namespace morvat {
namespace {

using TBytes = std::vector<std::uint8_t>;

// A double, so that a day number times this is computed in floating point: 738952 x 86,400,000 is
// about 6.4e13, too large for 32 bits but still exact in a double. The tests can therefore compare
// timestamps for equality.
constexpr double MSecsPerDay = 86400000.0;
// Counted with 0001-01-01 as day 1: the years 1 to 2023 have 738,885 days, and 7 March is day 67
// of the leap year 2024, which gives 738,952.
constexpr std::int32_t Day20240307 = 738952;

// Ms(13, 5, 7, 250) is 785 minutes, then 47,107 seconds, then 47,107,250. A whole day stays below
// 86,400,000, so the int arithmetic does not overflow for a valid time of day.
constexpr std::int32_t Ms(int hour, int min, int sec, int msec) {
  return ((hour * 60 + min) * 60 + sec) * 1000 + msec;
}

// The terminator counts in the vector's size, so a case that takes its source size from the vector
// passes the text's length plus one: Str("abc") is 4 bytes.
TBytes Str(const std::string& Text) {
  TBytes bytes(Text.begin(), Text.end());
  bytes.push_back(0);
  return bytes;
}
// T alone decides how many bytes come out, and StoreLE fixes their order whatever the host's is.
// For example, 70000 as 32 bits is 70 11 01 00 in hexadecimal; its first two bytes read alone are
// 4464, the value the narrowing cases expect.
template <class T>
TBytes LE(T Value) {
  TBytes bytes(sizeof(T));
  StoreLE<T>(bytes.data(), Value);
  return bytes;
}
// This and the next four builders pin the width through their parameter type. A plain literal
// given to LE would take the width of int, and the bytes compared would be too many or too few.
TBytes I16(std::int16_t Value) {
  return LE(Value);
}
TBytes U16(std::uint16_t Value) {
  return LE(Value);
}
TBytes I32(std::int32_t Value) {
  return LE(Value);
}
TBytes I64(std::int64_t Value) {
  return LE(Value);
}
TBytes F64(double Value) {
  return LE(Value);
}
// Currency counts ten-thousandths, so Bcd(12345000, 2) is 1234.5 with a scale of 2. Expected
// values are packed by CurrencyToBcd as well, and the comparison is of all 34 bytes, so a result
// must match in its scale and not just in its number.
TBytes Bcd(std::int64_t Currency, std::uint8_t Scale) {
  TBytes bytes(BcdSize);
  CurrencyToBcd(Scale, bytes.data(), Currency);
  return bytes;
}
// The expected bytes where a pair has no rule, and for a BCD target that failed.
TBytes Zeros(std::size_t Count) {
  return TBytes(Count, 0);
}

// Runs each test with an engine on a fake clock under known process format
// settings, and restores the settings afterwards.
class ValueConversionTest : public mtest::EngineTest {
 protected:
  // The base set-up comes first, since Engine() is used right after it. Default format settings
  // then replace whatever the process had; the cases with BCD text such as "1234.50" count on
  // their decimal point.
  void SetUp() override {
    mtest::EngineTest::SetUp();
    Engine().SetClock(FClock);
    rtl::SetFormatSettings(rtl::TFormatSettings());
  }
  // The settings belong to the whole process, so a comma left behind by one test would change the
  // BCD texts of later ones. GoogleTest calls this after a failed expectation too.
  void TearDown() override {
    rtl::SetFormatSettings(FSaved);
    mtest::EngineTest::TearDown();
  }

  // Kept by the fixture as well as handed to the engine, so that a test can move the time with
  // SetNow after SetUp has run.
  std::shared_ptr<mtest::TFakeClock> FClock = std::make_shared<mtest::TFakeClock>();

  // Changes a copy of the current settings and installs it whole. The thousands separator moves to
  // the other character, so the two never coincide: ',' brings '.' for thousands, and any other
  // separator brings ','.
  static void UseDecimalSeparator(char Separator) {
    rtl::TFormatSettings settings = *rtl::FormatSettings();
    settings.DecimalSeparator = Separator;
    settings.ThousandSeparator = Separator == ',' ? '.' : ',';
    rtl::SetFormatSettings(settings);
  }

 private:
  // A copy taken when the fixture is constructed, which is before SetUp installs the test
  // settings. Reading the settings any later would save the test's own values instead of the
  // process's.
  rtl::TFormatSettings FSaved = *rtl::FormatSettings();
};

// One row of a conversion table. Rows are written as aggregates in this member order, so a new
// member belongs at the end with a default, as fromSize has; otherwise the existing rows shift.
struct TConvertCase {
  const char* what;
  TMORVATDataType fromType;
  TBytes from;
  std::uint8_t fromDecimals;
  TMORVATDataType toType;
  std::int32_t toSize;
  // The expected return value. The result bytes are checked when this is false as well, because a
  // failed conversion has a defined value.
  bool converted;
  TBytes result;               // the buffer's first bytes afterwards
  std::int32_t fromSize = -1;  // the source's size when not from.size()
};

// Converts in a 600-byte buffer whose bytes past the source are 0xEE, and
// checks the result's bytes.
// With Column, as a value to be stored in a column converts.
void ExpectConversion(const TConvertCase& c, std::uint8_t ToDecimals = 2, bool Column = false) {
  SCOPED_TRACE(c.what);
  // 600 bytes exceed the 513 that a string target requires. The filler makes untouched bytes
  // visible: the row with type 13 expects {1, 2, 0xEE}, so nothing may have been written after its
  // two source bytes.
  TBytes buffer(600, 0xEE);
  // Copies all source bytes even when the row gives a smaller size. With '4', '2', '7' and a size
  // of 2, the 7 lies in the buffer just past the source, and a read beyond the size would give 427
  // instead of 42.
  std::memcpy(buffer.data(), c.from.data(), c.from.size());
  const std::int32_t fromSize =
      c.fromSize >= 0 ? c.fromSize : static_cast<std::int32_t>(c.from.size());
  // Both functions have the same signature, so one pointer serves both and the rows need no second
  // helper.
  const auto convert = Column ? ConvertColumnValue : ConvertFieldValue;
  EXPECT_EQ(
      convert(c.fromType, fromSize, c.fromDecimals, buffer.data(), ToDecimals, c.toSize, c.toType),
      c.converted);
  // The length compared is that of the expected bytes, not the target's size. The row from bytes
  // to shorter varbytes uses this: with a target size of 2 it checks four bytes and finds byte 1
  // zeroed, bytes 2 and 3 kept.
  EXPECT_EQ(TBytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(c.result.size())),
            c.result);
}

TEST_F(ValueConversionTest, ConvertFieldValuePairs) {
  // Midnight of that day as a timestamp, 63,845,452,800,000. Adding Ms(...) gives a time on the
  // same day.
  const double march7 = Day20240307 * MSecsPerDay;
  // Narrowing keeps low bits: 70000 - 65536 = 4464, and 2^40 + 3 leaves 3 in 32 bits. A failed
  // timestamp text gives 693594 x 86,400,000 = 59,926,521,600,000, the same day as a failed date
  // text. Milliseconds in a time's text are a plain count without leading zeros, so 5 ms reads
  // ".5". A float goes to BCD by rounding, 2.99999 to 3.0000, but to whole numbers by truncation,
  // 3.99 to 3. The limits tried are 2^63, about 9.22e18, for 64-bit integers, and that number of
  // ten-thousandths for currency.
  const TConvertCase cases[] = {
      // Text to values.
      {"text to smallint keeps the low 16 bits", dtString, Str("70000"), 0, dtSmallInt, 2, true,
       I16(4464)},
      {"text to integer", dtString, Str("70000"), 0, dtInteger, 4, true, I32(70000)},
      {"text to word", dtString, Str("-1"), 0, dtWord, 2, true, U16(65535)},
      {"text to largeint", dtString, Str("-9223372036854775808"), 0, dtLargeInt, 8, true,
       I64(std::numeric_limits<std::int64_t>::min())},
      {"text to float", dtString, Str("1.5"), 0, dtFloat, 8, true, F64(1.5)},
      {"text to BCD", dtString, Str("12.345"), 0, dtBCD, 34, true, Bcd(123400, 2)},
      {"text to boolean is 1", dtString, Str("true"), 0, dtBoolean, 2, true, U16(1)},
      {"text to boolean false", dtString, Str("FALSE"), 0, dtBoolean, 2, true, U16(0)},
      {"text to date", dtString, Str("2024-03-07"), 0, dtDate, 4, true, I32(Day20240307)},
      {"text to time", dtString, Str("13:05:07.250"), 0, dtTime, 4, true, I32(Ms(13, 5, 7, 250))},
      {"text to timestamp", dtString, Str("2024-03-07 13:05"), 0, dtTimestamp, 8, true,
       F64(march7 + Ms(13, 5, 0, 0))},
      {"text to bytes stays", dtString, Str("ab"), 0, dtBytes, 2, true, Str("ab")},
      {"text read only within its size",
       dtString,
       {'4', '2', '7'},
       0,
       dtInteger,
       4,
       true,
       I32(42),
       2},
      // Failures of text and their values.
      {"impossible date", dtString, Str("2024-02-30"), 0, dtDate, 4, false, I32(693594)},
      {"bad timestamp", dtString, Str("x"), 0, dtTimestamp, 8, false, F64(59926521600000.0)},
      {"bad integer", dtString, Str("12x"), 0, dtInteger, 4, false, I32(0)},
      {"integer beyond 32 bits", dtString, Str("3000000000"), 0, dtInteger, 4, false, I32(0)},
      {"bad boolean", dtString, Str("yes"), 0, dtBoolean, 2, false, U16(0)},
      {"bad time", dtString, Str("25:00"), 0, dtTime, 4, false, I32(0)},
      {"bad BCD", dtString, Str("1e400"), 0, dtBCD, 34, false, Zeros(34)},
      {"text to BLOB has no rule", dtString, Str("ab"), 0, dtBlob, 3, false, Zeros(3)},
      // Same type.
      {"text cut to its size", dtString, Str("abcdef"), 0, dtString, 4, true, Str("abc")},
      {"BCD keeps its scale", dtBCD, Bcd(12500, 2), 2, dtBCD, 34, true, Bcd(12500, 2)},
      // Dates, times and timestamps.
      {"date to text", dtDate, I32(Day20240307), 0, dtString, 20, true, Str("2024-03-07")},
      {"date before day 1 to text", dtDate, I32(0), 0, dtString, 20, false, Str("")},
      {"date to timestamp", dtDate, I32(Day20240307), 0, dtTimestamp, 8, true, F64(march7)},
      {"date to boolean has no rule", dtDate, I32(5), 0, dtBoolean, 2, false, Zeros(2)},
      {"time on the minute", dtTime, I32(Ms(13, 5, 0, 0)), 0, dtString, 20, true, Str("13:05")},
      {"time with milliseconds", dtTime, I32(Ms(13, 5, 7, 250)), 0, dtString, 20, true,
       Str("13:05:07.250")},
      {"time with 5 ms", dtTime, I32(Ms(13, 5, 7, 5)), 0, dtString, 20, true, Str("13:05:07.5")},
      {"time to date has no rule", dtTime, I32(5), 0, dtDate, 4, false, Zeros(4)},
      {"timestamp to text", dtTimestamp, F64(march7 + Ms(13, 5, 7, 0)), 0, dtString, 30, true,
       Str("2024-03-07 13:05:07")},
      {"timestamp to date", dtTimestamp, F64(march7 + Ms(23, 0, 0, 0)), 0, dtDate, 4, true,
       I32(Day20240307)},
      {"timestamp to time", dtTimestamp, F64(march7 + Ms(23, 0, 0, 1)), 0, dtTime, 4, true,
       I32(Ms(23, 0, 0, 1))},
      {"NaN timestamp to date", dtTimestamp, F64(std::nan("")), 0, dtDate, 4, false, I32(0)},
      // Booleans.
      {"boolean to text", dtBoolean, U16(7), 0, dtString, 10, true, Str("True")},
      {"false to text", dtBoolean, U16(0), 0, dtString, 10, true, Str("False")},
      {"boolean to integer", dtBoolean, U16(7), 0, dtInteger, 4, true, I32(1)},
      {"boolean to largeint", dtBoolean, U16(7), 0, dtLargeInt, 8, true, I64(1)},
      {"boolean to float", dtBoolean, U16(7), 0, dtFloat, 8, true, F64(1.0)},
      {"boolean to BCD", dtBoolean, U16(7), 0, dtBCD, 34, true, Bcd(10000, 2)},
      // Whole numbers.
      {"smallint to boolean is all ones", dtSmallInt, I16(5), 0, dtBoolean, 2, true, U16(65535)},
      {"zero to boolean", dtInteger, I32(0), 0, dtBoolean, 2, true, U16(0)},
      {"integer to text", dtInteger, I32(-12), 0, dtString, 20, true, Str("-12")},
      {"largeint to text", dtLargeInt, I64(-9000000000), 0, dtString, 30, true, Str("-9000000000")},
      {"integer to smallint keeps 16 bits", dtInteger, I32(70000), 0, dtSmallInt, 2, true,
       I16(4464)},
      {"smallint to word", dtSmallInt, I16(-1), 0, dtWord, 2, true, U16(65535)},
      {"word to integer", dtWord, U16(65535), 0, dtInteger, 4, true, I32(65535)},
      {"smallint to integer", dtSmallInt, I16(-1), 0, dtInteger, 4, true, I32(-1)},
      {"smallint to largeint", dtSmallInt, I16(-1), 0, dtLargeInt, 8, true, I64(-1)},
      {"word to largeint", dtWord, U16(65535), 0, dtLargeInt, 8, true, I64(65535)},
      {"largeint to integer keeps 32 bits", dtLargeInt, I64((1LL << 40) + 3), 0, dtInteger, 4, true,
       I32(3)},
      {"largeint to boolean", dtLargeInt, I64(1LL << 40), 0, dtBoolean, 2, true, U16(65535)},
      {"integer to float", dtInteger, I32(-3), 0, dtFloat, 8, true, F64(-3.0)},
      {"largeint to float", dtLargeInt, I64(1LL << 53), 0, dtFloat, 8, true,
       F64(9007199254740992.0)},
      {"integer to BCD", dtInteger, I32(3), 0, dtBCD, 34, true, Bcd(30000, 2)},
      {"largeint beyond the currency range", dtLargeInt, I64(1000000000000000000), 0, dtBCD, 34,
       false, Zeros(34)},
      // Floats.
      {"float to integer truncates", dtFloat, F64(3.99), 0, dtInteger, 4, true, I32(3)},
      {"negative float truncates", dtFloat, F64(-3.99), 0, dtInteger, 4, true, I32(-3)},
      {"float to word keeps 16 bits", dtFloat, F64(70000.5), 0, dtWord, 2, true, U16(4464)},
      {"float to largeint", dtFloat, F64(-9.2e18), 0, dtLargeInt, 8, true,
       I64(-9200000000000000000)},
      {"NaN to integer", dtFloat, F64(std::nan("")), 0, dtInteger, 4, false, I32(0)},
      {"infinity to largeint", dtFloat, F64(INFINITY), 0, dtLargeInt, 8, false, I64(0)},
      {"float beyond 64 bits", dtFloat, F64(9.3e18), 0, dtLargeInt, 8, false, I64(0)},
      {"float below 64 bits", dtFloat, F64(-9.3e18), 0, dtSmallInt, 2, false, I16(0)},
      {"float to BCD", dtFloat, F64(1234.5), 0, dtBCD, 34, true, Bcd(12345000, 2)},
      {"float to BCD rounds to the nearest", dtFloat, F64(2.99999), 0, dtBCD, 34, true,
       Bcd(30000, 2)},
      {"float beyond the currency range", dtFloat, F64(1e300), 0, dtBCD, 34, false, Zeros(34)},
      {"float to boolean", dtFloat, F64(-0.5), 0, dtBoolean, 2, true, U16(65535)},
      {"float to text", dtFloat, F64(1234.5), 0, dtString, 30, true, Str("1234.5")},
      // BCD values.
      {"BCD to text", dtBCD, Bcd(12345000, 2), 2, dtString, 30, true, Str("1234.50")},
      {"negative BCD to integer", dtBCD, Bcd(-39900, 2), 2, dtInteger, 4, true, I32(-3)},
      {"BCD to largeint", dtBCD, Bcd(12345000, 2), 2, dtLargeInt, 8, true, I64(1234)},
      {"BCD to float", dtBCD, Bcd(12345000, 2), 2, dtFloat, 8, true, F64(1234.5)},
      {"BCD to boolean", dtBCD, Bcd(1, 4), 4, dtBoolean, 2, true, U16(65535)},
      {"damaged BCD", dtBCD, TBytes(34, 0xFF), 2, dtInteger, 4, false, I32(0)},
      // Bytes, BLOBs and types without rules.
      {"bytes to BLOB", dtBytes, {1, 2, 3}, 0, dtBlob, 3, false, Zeros(3)},
      {"bytes to integer stay", dtBytes, {1, 2, 3, 4}, 0, dtInteger, 4, true, {1, 2, 3, 4}},
      {"bytes to shorter varbytes", dtBytes, {1, 2, 3, 4}, 0, dtVarBytes, 2, true, {1, 0, 3, 4}},
      {"float to bytes stays", dtFloat, F64(1.5), 0, dtBytes, 8, true, F64(1.5)},
      {"BLOB stays", dtBlob, {1, 2, 3, 4}, 0, dtInteger, 4, true, {1, 2, 3, 4}},
      {"unknown type stays", 13, {1, 2}, 0, dtString, 20, true, {1, 2, 0xEE}},
  };
  // Runs with the default target scale of 2, which is why the BCD results in the table are built
  // with a scale of 2.
  for (const TConvertCase& c : cases)
    ExpectConversion(c);
}

// A value stored in a smallint, word or integer column converts only when
// its whole number (a fraction cut off) lies within the column's range;
// beyond it the conversion fails with zeros where ConvertFieldValue keeps
// the low bits. Other pairs convert as ConvertFieldValue does.
TEST_F(ValueConversionTest, ConvertColumnValueRefusesNumbersBeyondTheColumn) {
  // The fraction goes before the range is checked: 2147483647.9 becomes 2147483647 and fits an
  // integer, and -0.9 becomes 0 and fits a word. Bcd(400000000, 4) is 40000, above a smallint's
  // 32767. 2^31 is one more than an integer holds, while -2^31 is its lowest value. The rows with
  // a largeint or float target have no narrow range to meet and follow ConvertFieldValue.
  const TConvertCase cases[] = {
      {"text above a smallint", dtString, Str("70000"), 0, dtSmallInt, 2, false, I16(0)},
      {"text below a smallint", dtString, Str("-32769"), 0, dtSmallInt, 2, false, I16(0)},
      {"text at a smallint's top", dtString, Str("32767"), 0, dtSmallInt, 2, true, I16(32767)},
      {"text below a word", dtString, Str("-1"), 0, dtWord, 2, false, U16(0)},
      {"text at a word's top", dtString, Str("65535"), 0, dtWord, 2, true, U16(65535)},
      {"text that is no number", dtString, Str("abc"), 0, dtSmallInt, 2, false, I16(0)},
      {"integer above a smallint", dtInteger, I32(70000), 0, dtSmallInt, 2, false, I16(0)},
      {"integer at a smallint's bottom", dtInteger, I32(-32768), 0, dtSmallInt, 2, true,
       I16(-32768)},
      {"smallint below a word", dtSmallInt, I16(-1), 0, dtWord, 2, false, U16(0)},
      {"largeint above an integer", dtLargeInt, I64(1LL << 31), 0, dtInteger, 4, false, I32(0)},
      {"largeint at an integer's bottom", dtLargeInt, I64(-(1LL << 31)), 0, dtInteger, 4, true,
       I32(std::numeric_limits<std::int32_t>::min())},
      {"float above an integer", dtFloat, F64(1e10), 0, dtInteger, 4, false, I32(0)},
      {"float cut to an integer's top", dtFloat, F64(2147483647.9), 0, dtInteger, 4, true,
       I32(std::numeric_limits<std::int32_t>::max())},
      {"float above a word", dtFloat, F64(70000.5), 0, dtWord, 2, false, U16(0)},
      {"float cut to a word's bottom", dtFloat, F64(-0.9), 0, dtWord, 2, true, U16(0)},
      {"BCD above a smallint", dtBCD, Bcd(400000000, 4), 4, dtSmallInt, 2, false, I16(0)},
      {"BCD cut within an integer", dtBCD, Bcd(-39900, 2), 2, dtInteger, 4, true, I32(-3)},
      {"boolean to smallint", dtBoolean, U16(7), 0, dtSmallInt, 2, true, I16(1)},
      {"integer to largeint", dtInteger, I32(-5), 0, dtLargeInt, 8, true, I64(-5)},
      {"largeint to float", dtLargeInt, I64(1LL << 53), 0, dtFloat, 8, true,
       F64(9007199254740992.0)},
      {"float beyond 64 bits to largeint", dtFloat, F64(9.3e18), 0, dtLargeInt, 8, false, I64(0)},
  };
  // The scale is written out, although 2 is the default, because the column flag comes after it.
  for (const TConvertCase& c : cases)
    ExpectConversion(c, 2, /*Column=*/true);
}

TEST_F(ValueConversionTest, DecimalTextOfBcdUsesTheProcessSeparator) {
  UseDecimalSeparator(',');
  // The comma applies to BCD text in both directions, while float text keeps the point. "12,5"
  // reads as 125000 ten-thousandths.
  const TConvertCase cases[] = {
      {"BCD text", dtBCD, Bcd(12345000, 2), 2, dtString, 30, true, Str("1234,50")},
      {"float text stays with a point", dtFloat, F64(1234.5), 0, dtString, 30, true, Str("1234.5")},
      {"BCD read with a comma", dtString, Str("12,5"), 0, dtBCD, 34, true, Bcd(125000, 2)},
      {"float read with a point", dtString, Str("12.5"), 0, dtFloat, 8, true, F64(12.5)},
  };
  for (const TConvertCase& c : cases)
    ExpectConversion(c);

  // The expected texts below are written with a point, so the separator has to change before they
  // are converted.
  UseDecimalSeparator('.');
  // The number of places in the text follows the source scale passed to the call, not the scale
  // packed in the value: 1234.5 packed with 2 places and passed with 6 gives "1234.500000". Passed
  // with 0, -1234.5 becomes "-1235". -0.0001 at two places is "0.00" with no minus sign. The last
  // row is -(2^63 - 1) ten-thousandths.
  const TConvertCase scales[] = {
      {"more places than kept", dtBCD, Bcd(12345000, 2), 6, dtString, 30, true, Str("1234.500000")},
      {"no places rounds half away from zero", dtBCD, Bcd(-12345000, 2), 0, dtString, 30, true,
       Str("-1235")},
      {"a value that rounds to zero has no sign", dtBCD, Bcd(-1, 4), 2, dtString, 30, true,
       Str("0.00")},
      {"the smallest currency value", dtBCD, Bcd(std::numeric_limits<std::int64_t>::min() + 1, 4),
       4, dtString, 40, true, Str("-922337203685477.5807")},
  };
  for (const TConvertCase& c : scales)
    ExpectConversion(c);
}

TEST_F(ValueConversionTest, TimeToTimestampTakesToday) {
  // The clock stands at 18:00, not at the 13:05 being converted, so the result shows that the day
  // comes from the clock and the time of day from the value.
  FClock->SetNow(rtl::EncodeDate(2024, 3, 7) + 0.75);
  TBytes buffer = I32(Ms(13, 5, 0, 0));
  // The conversion is in place and the timestamp takes 8 bytes where the time has 4, so the buffer
  // must grow before the call.
  buffer.resize(8);
  EXPECT_TRUE(ConvertFieldValue(dtTime, 4, 0, buffer.data(), 0, 8, dtTimestamp));
  // 63,845,452,800,000 for the day plus 47,100,000 for 13:05.
  EXPECT_EQ(LoadLE<double>(buffer.data()), Day20240307 * MSecsPerDay + Ms(13, 5, 0, 0));
}

TEST_F(ValueConversionTest, CastValueClamped) {
  // Carries no sizes, since CastValueClamped takes none: the types alone fix how many bytes are
  // read and written.
  struct Case {
    const char* what;
    TMORVATDataType fromType;
    TBytes from;
    TMORVATDataType toType;
    bool overflow;
    TBytes result;  // empty: nothing written
  };
  // Truncation comes before clamping: -1.5 becomes -1, which a word cannot hold, so it gives 0
  // with overflow. It also applies where the target could keep the fraction: a BCD 2.5 cast to
  // float is 2.0, and a float 2.9 cast to BCD is 2.0000. Out of range values stop at the nearer
  // limit, 40000 at 32767 and -40000 at -32768, instead of keeping their low bits.
  const Case cases[] = {
      {"integer to smallint", dtInteger, I32(40000), dtSmallInt, true, I16(32767)},
      {"integer to smallint below", dtInteger, I32(-40000), dtSmallInt, true, I16(-32768)},
      {"smallint to word", dtSmallInt, I16(-5), dtWord, true, U16(0)},
      {"word to smallint", dtWord, U16(50000), dtSmallInt, true, I16(32767)},
      {"float to word", dtFloat, F64(-1.5), dtWord, true, U16(0)},
      {"float to integer truncates", dtFloat, F64(2.9), dtInteger, false, I32(2)},
      {"negative float to integer", dtFloat, F64(-2.9), dtInteger, false, I32(-2)},
      {"float to integer above", dtFloat, F64(3e9), dtInteger, true, I32(2147483647)},
      {"largeint to word", dtLargeInt, I64(1LL << 40), dtWord, true, U16(65535)},
      {"word to integer", dtWord, U16(65535), dtInteger, false, I32(65535)},
      {"BCD to largeint", dtBCD, Bcd(25000, 2), dtLargeInt, false, I64(2)},
      {"BCD to float is truncated first", dtBCD, Bcd(25000, 2), dtFloat, false, F64(2.0)},
      {"float to BCD is truncated first", dtFloat, F64(2.9), dtBCD, false, Bcd(20000, 2)},
      {"integer to BCD", dtInteger, I32(-7), dtBCD, false, Bcd(-70000, 2)},
      {"boolean to integer", dtBoolean, U16(7), dtInteger, false, I32(1)},
      {"boolean to smallint", dtBoolean, U16(0), dtSmallInt, false, I16(0)},
      {"largeint to boolean", dtLargeInt, I64(1LL << 40), dtBoolean, false, U16(1)},
      {"timestamp to date", dtTimestamp, F64(Day20240307 * MSecsPerDay + 5), dtDate, false,
       I32(Day20240307)},
      {"date to timestamp", dtDate, I32(Day20240307), dtTimestamp, false,
       F64(Day20240307 * MSecsPerDay)},
      {"same type", dtInteger, I32(5), dtInteger, false, {}},
      {"float to boolean has no rule", dtFloat, F64(1), dtBoolean, false, {}},
      {"date to integer has no rule", dtDate, I32(5), dtInteger, false, {}},
      {"text has no rule", dtString, Str("5"), dtInteger, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Longer than the largest result, the 34 bytes of a BCD value, and filled so that a pair
    // without a rule can be shown to write nothing.
    TBytes dest(40, 0xEE);
    // Starts as the opposite of what is expected, so the call has to set the flag itself. That
    // includes clearing it for pairs without a rule, the same type among them.
    bool overflow = !c.overflow;
    CastValueClamped(c.fromType, c.from.data(), c.toType, overflow, dest.data(), 2);
    EXPECT_EQ(overflow, c.overflow);
    if (c.result.empty()) {
      EXPECT_EQ(dest, TBytes(40, 0xEE));
    } else {
      EXPECT_EQ(TBytes(dest.begin(), dest.begin() + static_cast<std::ptrdiff_t>(c.result.size())),
                c.result);
    }
  }

  // Floats without an integer part in 64 bits, and currency values out of
  // range, are the platform's invalid operation.
  struct Invalid {
    TMORVATDataType fromType;
    TBytes from;
    TMORVATDataType toType;
  };
  // Clamping needs a 64-bit integer to start from. 3e9 has one and clamps to an integer's maximum
  // above, but 1e30, infinity and NaN have none and raise. The largeint maximum raises because
  // currency needs it times 10,000. A NaN timestamp raises here, where ConvertFieldValue returns
  // false.
  const Invalid invalid[] = {
      {dtFloat, F64(std::nan("")), dtInteger},
      {dtFloat, F64(INFINITY), dtLargeInt},
      {dtFloat, F64(1e30), dtSmallInt},
      {dtLargeInt, I64(std::numeric_limits<std::int64_t>::max()), dtBCD},
      {dtTimestamp, F64(std::nan("")), dtDate},
  };
  for (const Invalid& c : invalid) {
    TBytes dest(40);
    // Needs no starting value: the call is expected to throw, and the flag is not looked at
    // afterwards.
    bool overflow;
    EXPECT_THROW(CastValueClamped(c.fromType, c.from.data(), c.toType, overflow, dest.data(), 2),
                 rtl::EInvalidOp);
  }
}

// ---- AssignTokenValue

void SetValue(TMORVATExprToken& Node, TMORVATDataType Type, TMORVATSubType SubType,
              const TBytes& Value, std::int32_t Size = -1) {
  Node.SetDataType(Type);
  Node.SetSubType(SubType);
  // Without a Size the value's own byte count is used, terminator included. A given Size lets the
  // declared size exceed the bytes, as with "42" in a text of 600. The copy below still takes just
  // the bytes given, and Value() is fetched after the size is set.
  Node.SetDataSize(Size >= 0 ? Size : static_cast<std::int32_t>(Value.size()));
  std::memcpy(Node.Value(), Value.data(), Value.size());
}

// Reads up to the first zero byte, so the value must be terminated. Where a test filled the
// destination beforehand, a missing terminator shows as filler after the text.
std::string TextOf(const TMORVATExprToken& Node) {
  return std::string(reinterpret_cast<const char*>(Node.Value()));
}

TEST_F(ValueConversionTest, AssignANullValue) {
  TMORVATExprToken source, text, blob;
  // The source gets nothing but the null flag, so type and size in the results come from the
  // destinations.
  source.SetIsNull(true);
  SetValue(text, dtString, sbNone, Str("abc"), 11);
  SetValue(blob, dtBlob, sbMemo, Str("memo text"));
  AssignTokenValue(text, source);
  AssignTokenValue(blob, source);
  EXPECT_TRUE(text.IsNull());
  // The string keeps its size of 11 although its text is now empty; the BLOB below shrinks to a
  // single zero byte.
  EXPECT_EQ(text.DataSize(), 11);
  EXPECT_EQ(TextOf(text), "");
  EXPECT_TRUE(blob.IsNull());
  EXPECT_EQ(blob.DataSize(), 1);
  EXPECT_EQ(blob.Value()[0], 0);
}

TEST_F(ValueConversionTest, AssignConvertsToTheDestinationsType) {
  struct Case {
    const char* what;
    TMORVATDataType fromType;
    TBytes from;
    TMORVATDataType toType;
    std::int32_t toSize;
    bool isNull;
    TBytes result;
  };
  // A text destination of 4 bytes holds 3 characters, so 1234.5 arrives as "123" and is not NULL:
  // cutting a text is not a failure. "abc" and NaN have no integer value, so their destinations
  // become NULL with a zeroed value.
  const Case cases[] = {
      {"integer to text", dtInteger, I32(12345), dtString, 11, false, Str("12345")},
      {"text cut to the destination", dtFloat, F64(1234.5), dtString, 4, false, Str("123")},
      {"number to boolean holds 1", dtSmallInt, I16(5), dtBoolean, 2, false, U16(1)},
      {"text to boolean", dtString, Str("true"), dtBoolean, 2, false, U16(1)},
      {"float to integer", dtFloat, F64(3.75), dtInteger, 4, false, I32(3)},
      {"text that does not convert", dtString, Str("abc"), dtInteger, 4, true, I32(0)},
      {"NaN to integer", dtFloat, F64(std::nan("")), dtInteger, 4, true, I32(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMORVATExprToken source, dest;
    SetValue(source, c.fromType, sbNone, c.from);
    dest.SetDataType(c.toType);
    dest.SetDataSize(c.toSize);
    // Old content that must not survive in the result. The fill is 1,024 bytes whatever the data
    // size, so a token's value buffer has to hold at least that many even for a 2-byte boolean.
    std::memset(dest.Value(), 0x55, 1024);
    // Starts opposite to the expected state, so the assignment must both set the flag on failure
    // and clear it on success.
    dest.SetIsNull(!c.isNull);
    AssignTokenValue(dest, source);
    EXPECT_EQ(dest.IsNull(), c.isNull);
    EXPECT_EQ(dest.DataSize(), c.toSize);
    EXPECT_EQ(TBytes(dest.Value(), dest.Value() + c.result.size()), c.result);
  }
}

TEST_F(ValueConversionTest, AssignLongTexts) {
  // Values beyond 513 bytes (concatenations, REPEAT) are converted whole and
  // stay terminated within the destination.
  struct Case {
    std::int32_t sourceLength;
    std::int32_t destSize;
  };
  // The three pairs cover a text that is cut (1,999 characters into 1,500 bytes leaves 1,499), one
  // that fits (999 into 3,000), and sizes beyond 16 bits (70,000 into 65,537 leaves 65,536
  // characters).
  for (const Case& c : {Case{1999, 1500}, Case{999, 3000}, Case{70000, 65537}}) {
    SCOPED_TRACE(c.sourceLength);
    TMORVATExprToken source, dest;
    SetValue(source, dtString, sbNone, Str(std::string(c.sourceLength, 'a')));
    dest.SetDataType(dtString);
    dest.SetDataSize(c.destSize);
    std::memset(dest.Value(), 'x', c.destSize);
    AssignTokenValue(dest, source);
    // One byte of the destination is reserved for the terminator.
    const std::size_t expected = static_cast<std::size_t>(std::min(c.sourceLength, c.destSize - 1));
    EXPECT_EQ(TextOf(dest), std::string(expected, 'a'));
  }

  // A number in a long text converts too.
  TMORVATExprToken source, dest;
  // The declared size of 600 takes the source past 513 bytes, though the text ends after two
  // characters.
  SetValue(source, dtString, sbNone, Str("42"), 600);
  dest.SetDataType(dtInteger);
  dest.SetDataSize(4);
  AssignTokenValue(dest, source);
  EXPECT_EQ(LoadLE<std::int32_t>(dest.Value()), 42);
}

TEST_F(ValueConversionTest, AssignBlobs) {
  const TBytes bytes = {'a', 'b', 'c', 'd', 'e', 'f'};
  // A BLOB into a string: cut to the string and terminated.
  for (std::int32_t size : {4, 10}) {
    SCOPED_TRACE(size);
    TMORVATExprToken source, dest;
    SetValue(source, dtBlob, sbGraphic, bytes);
    dest.SetDataType(dtString);
    dest.SetDataSize(size);
    std::memset(dest.Value(), 'x', 1024);
    AssignTokenValue(dest, source);
    EXPECT_FALSE(dest.IsNull());
    EXPECT_EQ(dest.DataSize(), size);
    EXPECT_EQ(TextOf(dest), size == 4 ? "abc" : "abcdef");
  }

  struct Case {
    const char* what;
    TMORVATDataType fromType;
    TMORVATSubType fromSubType;
    TBytes from;
    TMORVATSubType toSubType;
    TBytes result;
  };
  // The destination starts with a size of 40 and ends with the size of its value, unlike other
  // types, which keep theirs. A graphic's 6 bytes become 7 in a memo because of the added zero, a
  // text that already ends in one stays at 4 bytes, and BLOB into graphic stays at 6.
  const Case cases[] = {
      {"graphic into memo gains a terminator",
       dtBlob,
       sbGraphic,
       bytes,
       sbMemo,
       {'a', 'b', 'c', 'd', 'e', 'f', 0}},
      {"string into memo", dtString, sbNone, Str("abc"), sbMemo, Str("abc")},
      {"memo into memo", dtBlob, sbMemo, Str("abc"), sbMemo, Str("abc")},
      {"BLOB into BLOB", dtBlob, sbNone, bytes, sbGraphic, bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMORVATExprToken source, dest;
    SetValue(source, c.fromType, c.fromSubType, c.from);
    dest.SetDataType(dtBlob);
    dest.SetSubType(c.toSubType);
    dest.SetDataSize(40);
    std::memset(dest.Value(), 'x', 1024);
    AssignTokenValue(dest, source);
    EXPECT_EQ(dest.DataSize(), static_cast<std::int32_t>(c.result.size()));
    EXPECT_EQ(TBytes(dest.Value(), dest.Value() + c.result.size()), c.result);
  }

  // A boolean given its own value holds 0 or 1.
  TMORVATExprToken flag;
  // Source and destination are the same token here, so the assignment must cope with reading and
  // writing one value. Types match as well, yet 7 still has to become 1.
  SetValue(flag, dtBoolean, sbNone, U16(7));
  AssignTokenValue(flag, flag);
  EXPECT_EQ(LoadLE<std::uint16_t>(flag.Value()), 1);
}

TEST_F(ValueConversionTest, NumericAndIntegerValues) {
  const TBytes bcd = Bcd(-12345, 4);
  // The vector behind data() is a temporary that lives until the end of the whole expression, so
  // the pointer stays valid during the call.
  EXPECT_EQ(NumericValueOf(dtSmallInt, I16(-3).data()), -3);
  EXPECT_EQ(NumericValueOf(dtWord, U16(65535).data()), 65535);
  EXPECT_EQ(NumericValueOf(dtLargeInt, I64(1LL << 40).data()), 1099511627776.0L);
  EXPECT_EQ(NumericValueOf(dtFloat, F64(2.5).data()), 2.5);
  // The expected value is divided as a long double, hence the suffix. A quotient rounded to double
  // could differ in its last bits and fail the exact comparison.
  EXPECT_EQ(NumericValueOf(dtBCD, bcd.data()), -12345 / 10000.0L);
  EXPECT_EQ(NumericValueOf(dtDate, I32(5).data()), 0);

  EXPECT_EQ(IntegerValueOf(dtSmallInt, I16(-3).data()), -3);
  EXPECT_EQ(IntegerValueOf(dtWord, U16(65535).data()), 65535);
  EXPECT_EQ(IntegerValueOf(dtInteger, I32(-70000).data()), -70000);
  // The low 32 bits of 2^40 - 1 are all ones, which is -1 as a signed number. WholeValueOf below
  // returns the same value uncut.
  EXPECT_EQ(IntegerValueOf(dtLargeInt, I64((1LL << 40) - 1).data()), -1);
  EXPECT_EQ(IntegerValueOf(dtFloat, F64(3.0).data()), 0);
  EXPECT_EQ(IntegerValueOf(dtBCD, bcd.data()), 0);

  EXPECT_EQ(WholeValueOf(dtSmallInt, I16(-3).data()), -3);
  EXPECT_EQ(WholeValueOf(dtWord, U16(65535).data()), 65535);
  EXPECT_EQ(WholeValueOf(dtLargeInt, I64((1LL << 40) - 1).data()), (1LL << 40) - 1);
  EXPECT_EQ(WholeValueOf(dtFloat, F64(3.0).data()), 0);

  EXPECT_EQ(NormalizeBoolWord(0), 0);
  EXPECT_EQ(NormalizeBoolWord(1), 1);
  // 65535 is the true that conversion from numbers produces, and 1 the one from text; after
  // normalizing, both compare equal.
  EXPECT_EQ(NormalizeBoolWord(65535), 1);
  EXPECT_EQ(CompareSign(-70000), -1);
  EXPECT_EQ(CompareSign(0), 0);
  EXPECT_EQ(CompareSign(12), 1);
}

}  // namespace
}  // namespace morvat
