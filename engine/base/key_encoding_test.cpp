#include "engine/base/key_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/base/bcd.h"

namespace morvat {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Hex(const Bytes& bytes) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string hex;
  for (std::uint8_t b : bytes) {
    hex += Digits[b >> 4];
    hex += Digits[b & 15];
  }
  return hex;
}

template <typename T>
Bytes StoredLE(T value) {
  using U = std::make_unsigned_t<T>;
  U bits = static_cast<U>(value);
  Bytes bytes(sizeof(T));
  for (std::size_t i = 0; i < sizeof(T); ++i)
    bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return bytes;
}

Bytes StoredDouble(double value) {
  return StoredLE(std::bit_cast<std::uint64_t>(value));
}

Bytes StoredBCD(std::int64_t currency, std::uint8_t scale) {
  Bytes bcd(BcdSize);
  CurrencyToBcd(scale, bcd.data(), currency);
  return bcd;
}

// A field definition with the two members a key form depends on.
TMORVATFieldDefinition Field(TMORVATDataType type, std::uint16_t dataSize) {
  return {.DataType = type, .DataSize = dataSize};
}

Bytes StoredString(const std::string& text, std::size_t dataSize) {
  Bytes stored(dataSize, 0);
  std::memcpy(stored.data(), text.data(), std::min(text.size(), dataSize));
  return stored;
}

// The key bytes of one field (without its not-null byte) as EncodeKeyField
// writes them into a zeroed key buffer.
Bytes FieldKey(const TMORVATFieldDefinition& field, const Bytes& stored, std::uint32_t locale = 0,
               bool caseInsensitive = false) {
  Bytes key(1 + GetFieldKeySize(field), 0);
  key[0] = 1;
  EncodeKeyField(field, stored.data(), key.data(), locale, caseInsensitive);
  return Bytes(key.begin() + 1, key.end());
}

int Sign(int v) {
  return (v > 0) - (v < 0);
}

// Sorts the values by their own order and checks that the keys of every two
// neighbours compare as unsigned bytes exactly as the values do; with the
// transitivity of both orders this makes the two orders one.
template <typename T>
void ExpectKeyOrderIsValueOrder(const TMORVATFieldDefinition& field, std::vector<T> values,
                                const std::function<Bytes(const T&)>& stored,
                                const std::function<bool(const T&, const T&)>& less) {
  std::sort(values.begin(), values.end(), less);
  Bytes previous = FieldKey(field, stored(values[0]));
  for (std::size_t i = 1; i < values.size(); ++i) {
    const Bytes key = FieldKey(field, stored(values[i]));
    const int valueOrder = less(values[i - 1], values[i]) ? -1 : 0;
    const int keyOrder = Sign(std::memcmp(previous.data(), key.data(), key.size()));
    ASSERT_EQ(keyOrder, valueOrder)
        << "type " << int(field.DataType) << " keys " << Hex(previous) << " and " << Hex(key);
    previous = key;
  }
}

template <typename T>
std::vector<T> RandomIntegers(std::mt19937_64& random, std::vector<T> values) {
  for (int i = 0; i < 2000; ++i)
    values.push_back(static_cast<T>(random()));
  // Also small values, where neighbouring keys differ only in the last byte.
  for (int i = 0; i < 200; ++i)
    values.push_back(static_cast<T>(static_cast<int>(random() % 201) - 100));
  return values;
}

template <typename T>
void ExpectIntegerKeyOrder(std::mt19937_64& random, std::uint8_t type) {
  constexpr T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  const std::vector<T> edges = {
      lo, static_cast<T>(lo + 1), static_cast<T>(-1), 0, 1, static_cast<T>(hi - 1), hi};
  ExpectKeyOrderIsValueOrder<T>(Field(type, sizeof(T)), RandomIntegers(random, edges), StoredLE<T>,
                                std::less<T>());
}

TEST(KeyEncodingTest, IntegerKeysSortAsValues) {
  std::mt19937_64 random(1);
  for (std::uint8_t type : {dtInteger, dtDate, dtTime}) {
    SCOPED_TRACE(int(type));
    ExpectIntegerKeyOrder<std::int32_t>(random, type);
  }
  ExpectIntegerKeyOrder<std::int16_t>(random, dtSmallInt);
  ExpectIntegerKeyOrder<std::uint16_t>(random, dtWord);
  ExpectIntegerKeyOrder<std::int64_t>(random, dtLargeInt);
  ExpectKeyOrderIsValueOrder<std::uint16_t>(Field(dtBoolean, 2), {1, 0, 0, 1},
                                            StoredLE<std::uint16_t>, std::less<std::uint16_t>());
}

TEST(KeyEncodingTest, FloatKeysSortAsValues) {
  using limits = std::numeric_limits<double>;
  std::vector<double> values = {-limits::infinity(),
                                -limits::max(),
                                -1.5,
                                -1.0,
                                -limits::min(),
                                -limits::denorm_min(),
                                -0.0,
                                0.0,
                                limits::denorm_min(),
                                limits::min(),
                                1e-300,
                                1.0,
                                2.0,
                                limits::max(),
                                limits::infinity()};
  std::mt19937_64 random(2);
  for (int i = 0; i < 2000; ++i) {
    const double value = std::bit_cast<double>(random());
    if (!std::isnan(value)) values.push_back(value);
  }
  std::uniform_real_distribution<double> near(-1000.0, 1000.0);
  for (int i = 0; i < 500; ++i)
    values.push_back(near(random));
  for (std::uint8_t type : {dtFloat, dtTimestamp}) {
    SCOPED_TRACE(int(type));
    ExpectKeyOrderIsValueOrder<double>(Field(type, 8), values, StoredDouble, std::less<double>());
  }
}

// A BCD value keys as its currency value, whatever its scale.
TEST(KeyEncodingTest, BCDKeysSortAsValues) {
  struct Value {
    std::int64_t currency;
    std::uint8_t scale;
  };
  using limits = std::numeric_limits<std::int64_t>;
  std::vector<Value> values = {
      {limits::min(), 4}, {limits::max(), 4}, {-10000, 0}, {-1, 4}, {0, 0}, {0, 4}, {1, 4},
      {10000, 2}};
  std::mt19937_64 random(3);
  for (int i = 0; i < 2000; ++i) {
    const auto scale = static_cast<std::uint8_t>(random() % 5);
    std::int64_t step = 1;
    for (int s = scale; s < 4; ++s)
      step *= 10;
    // Whole multiples of the scale's unit, so that no digit is cut.
    const std::int64_t currency =
        i % 2 == 0 ? static_cast<std::int64_t>(random()) / step * step
                   : (static_cast<std::int64_t>(random() % 2000001) - 1000000) * step;
    values.push_back({currency, scale});
  }
  ExpectKeyOrderIsValueOrder<Value>(
      Field(dtBCD, BcdSize), values, [](const Value& v) { return StoredBCD(v.currency, v.scale); },
      [](const Value& a, const Value& b) { return a.currency < b.currency; });
}

// Under locale 0 strings order as unsigned bytes, a prefix first; bytes the
// record holds after the terminator take no part.
TEST(KeyEncodingTest, StringKeysSortAsBytes) {
  constexpr std::uint16_t dataSize = 12;
  std::mt19937_64 random(4);
  std::vector<std::string> values = {"", "a", "a\x01", "ab", "\xFF", "\xFF\xFF", "A", "Z", "\x80"};
  for (int i = 0; i < 2000; ++i) {
    std::string text(random() % dataSize, ' ');
    // A small alphabet, so that long common prefixes occur.
    for (char& c : text)
      c = "aAb\x01\xE6\xFF"[random() % 6];
    values.push_back(text);
  }
  std::mt19937_64 garbage(5);
  ExpectKeyOrderIsValueOrder<std::string>(
      Field(dtString, dataSize), values,
      [&](const std::string& text) {
        Bytes stored = StoredString(text, dataSize);
        for (std::size_t i = text.size() + 1; i < dataSize; ++i)
          stored[i] = static_cast<std::uint8_t>(garbage());
        return stored;
      },
      [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(),
            [](char x, char y) { return std::uint8_t(x) < std::uint8_t(y); });
      });
}

TEST(KeyEncodingTest, ExamplesOfTheForms) {
  auto key = [](auto write, std::size_t size) {
    Bytes bytes(size);
    write(bytes.data());
    return Hex(bytes);
  };
  EXPECT_EQ(key([](void* d) { IntegerToKey(0, d); }, 4), "80000000");
  EXPECT_EQ(key([](void* d) { IntegerToKey(-1, d); }, 4), "7FFFFFFF");
  EXPECT_EQ(key([](void* d) { IntegerToKey(1, d); }, 4), "80000001");
  EXPECT_EQ(key([](void* d) { IntegerToKey(std::numeric_limits<std::int32_t>::min(), d); }, 4),
            "00000000");
  EXPECT_EQ(key([](void* d) { IntegerToKey(std::numeric_limits<std::int32_t>::max(), d); }, 4),
            "FFFFFFFF");
  EXPECT_EQ(key([](void* d) { SmallIntToKey(-32768, d); }, 2), "0000");
  EXPECT_EQ(key([](void* d) { SmallIntToKey(0x1234, d); }, 2), "9234");
  EXPECT_EQ(key([](void* d) { WordToKey(1, d); }, 2), "0001");
  EXPECT_EQ(key([](void* d) { WordToKey(0xABCD, d); }, 2), "ABCD");
  EXPECT_EQ(key([](void* d) { LargeIntToKey(d, 0x0102030405060708); }, 8), "8102030405060708");
  EXPECT_EQ(key([](void* d) { LargeIntToKey(d, -2); }, 8), "7FFFFFFFFFFFFFFE");
  EXPECT_EQ(key([](void* d) { CurrencyToKey(d, 12345); }, 8), "8000000000003039");
  EXPECT_EQ(key([](void* d) { FloatToKey(d, 1.0); }, 8), "BFF0000000000000");
  EXPECT_EQ(key([](void* d) { FloatToKey(d, -1.0); }, 8), "400FFFFFFFFFFFFF");
  EXPECT_EQ(key([](void* d) { FloatToKey(d, 0.0); }, 8), "8000000000000000");
  EXPECT_EQ(key([](void* d) { FloatToKey(d, -0.0); }, 8), "8000000000000000");
}

TEST(KeyEncodingTest, FieldKeySizes) {
  struct Case {
    TMORVATFieldDefinition field;
    std::size_t size;
  };
  const Case cases[] = {
      {Field(dtString, 21), 21}, {Field(dtBCD, 34), 8},        {Field(dtInteger, 4), 4},
      {Field(dtSmallInt, 2), 2}, {Field(dtFloat, 8), 8},       {Field(dtBytes, 300), 300},
      {Field(dtVarBytes, 7), 7}, {RecordIDFieldDefinition, 4}, {RecordHashFieldDefinition, 16},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GetFieldKeySize(c.field), c.size) << int(c.field.DataType);
}

TEST(KeyEncodingTest, FieldsOfEveryType) {
  struct Case {
    TMORVATFieldDefinition field;
    Bytes stored;
    const char* key;
  };
  const Case cases[] = {
      {Field(dtInteger, 4), StoredLE<std::int32_t>(-2), "7FFFFFFE"},
      {Field(dtDate, 4), StoredLE<std::int32_t>(693594), "800A955A"},
      {Field(dtTime, 4), StoredLE<std::int32_t>(86399999), "85265BFF"},
      {Field(dtSmallInt, 2), StoredLE<std::int16_t>(-1), "7FFF"},
      {Field(dtWord, 2), StoredLE<std::uint16_t>(0x8001), "8001"},
      {Field(dtBoolean, 2), StoredLE<std::uint16_t>(1), "0001"},
      {Field(dtLargeInt, 8), StoredLE<std::int64_t>(-1), "7FFFFFFFFFFFFFFF"},
      {Field(dtFloat, 8), StoredDouble(-1.0), "400FFFFFFFFFFFFF"},
      {Field(dtTimestamp, 8), StoredDouble(2.0), "C000000000000000"},
      {Field(dtBCD, 34), StoredBCD(12345000, 2), "8000000000BC5EA8"},  // 1234.50
      {Field(dtBCD, 34), StoredBCD(-1, 4), "7FFFFFFFFFFFFFFF"},
      {Field(dtBytes, 3), {0xFF, 0x00, 0x7F}, "FF007F"},
      {Field(dtVarBytes, 2), {0x01, 0x02}, "0102"},
      {RecordIDFieldDefinition, StoredLE<std::int32_t>(5), "80000005"},
      {RecordHashFieldDefinition, Bytes(16, 0xA5), "A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5"},
      {Field(dtString, 6), StoredString("abc", 6), "616263000000"},
      // A damaged definition may give a type fewer value bytes than its key
      // form reads. The key then holds the stored bytes as they are: nothing
      // is read past the value nor written past the field's key bytes (both
      // buffers are exactly that long, for the address sanitizer).
      {Field(dtInteger, 2), {0x01, 0x02}, "0102"},
      {Field(dtSmallInt, 1), {0x81}, "81"},
      {Field(dtFloat, 7), {1, 2, 3, 4, 5, 6, 7}, "01020304050607"},
      {Field(dtLargeInt, 3), {0xFF, 0x00, 0x7F}, "FF007F"},
      {Field(dtBCD, 5), {0x20, 0x02, 0x12, 0x34, 0x56}, "2002123456000000"},
      {Field(dtBCD, 20), Bytes(20, 0x99), "9999999999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.field.DataType));
    EXPECT_EQ(Hex(FieldKey(c.field, c.stored)), c.key);
  }
}

// BCD values that have no currency value (too many integer digits, damaged
// digits) still key without failing, at the end of their sign's range.
TEST(KeyEncodingTest, BCDWithoutCurrencyValueKeysAtItsSignsEnd) {
  Bytes huge(BcdSize, 0);
  huge[0] = 32;    // precision
  huge[1] = 0;     // positive, no places
  huge[2] = 0x12;  // 12 followed by 30 more digits: far above the currency range
  Bytes hugeNegative = huge;
  hugeNegative[1] = 0x80;
  Bytes damaged = StoredBCD(10000, 0);
  damaged[17] = 0xAB;  // not decimal digits
  Bytes zeroPrecision(BcdSize, 0);
  zeroPrecision[2] = 0x99;

  const TMORVATFieldDefinition field = Field(dtBCD, BcdSize);
  EXPECT_EQ(Hex(FieldKey(field, huge)), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(Hex(FieldKey(field, hugeNegative)), "0000000000000000");
  EXPECT_EQ(Hex(FieldKey(field, damaged)), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(Hex(FieldKey(field, zeroPrecision)), "8000000000000000");
}

// The not-null byte is the caller's: a NULL field is keyed from the bytes its
// record holds, after the caller's 0.
TEST(KeyEncodingTest, NullFieldKeepsItsStoredBytes) {
  Bytes key = {0x00, 0xEE, 0xEE, 0xEE, 0xEE};
  EncodeKeyField(Field(dtInteger, 4), StoredLE<std::int32_t>(0).data(), key.data(), 0, false);
  EXPECT_EQ(Hex(key), "0080000000");
  EncodeKeyField(Field(dtInteger, 4), StoredLE<std::int32_t>(7).data(), key.data(), 0, false);
  EXPECT_EQ(Hex(key), "0080000007");
}

class StringKeyTest : public ::testing::Test {
 protected:
  static constexpr std::uint16_t DataSize = 8;
  static constexpr std::uint8_t Untouched = 0xEE;  // î: changes if upper-cased

  // A key buffer of not-null byte, field bytes and one byte past the field,
  // all but the not-null byte holding Untouched.
  Bytes Encode(const Bytes& stored, std::uint32_t locale, bool caseInsensitive) {
    Bytes key(1 + DataSize + 1, Untouched);
    key[0] = 1;
    EncodeKeyField(Field(dtString, DataSize), stored.data(), key.data(), locale, caseInsensitive);
    return key;
  }
};

TEST_F(StringKeyTest, CopiesUpToTheTerminator) {
  const Bytes stored = {'a', 'b', 0, 'X', 'Y', 'Z', 'W', 'V'};
  EXPECT_EQ(Hex(Encode(stored, 0, false)), "01616200EEEEEEEEEEEE");
  EXPECT_EQ(Hex(Encode(stored, 0, true)), "01414200EEEEEEEEEEEE");
}

// A damaged record whose string has no terminator: exactly the field's bytes
// are taken, and upper-casing stops there too.
TEST_F(StringKeyTest, UnterminatedValueStaysWithinTheField) {
  const Bytes stored = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xEE};
  EXPECT_EQ(Hex(Encode(stored, 0, false)), "0161626364656667EEEE");
  EXPECT_EQ(Hex(Encode(stored, 0, true)), "0141424344454647CEEE");
  EXPECT_EQ(Hex(Encode(stored, 1030, true)), "0141424344454647CEEE");
}

// Case-insensitive indexes hold the upper-cased text, plainly for locale 0
// and linguistically under a locale; case-sensitive ones the text as stored.
TEST_F(StringKeyTest, CaseInsensitiveKeysHoldUpperCase) {
  struct Case {
    std::uint32_t locale;
    bool caseInsensitive;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {0, false, "aB\xE6\xF8", "aB\xE6\xF8"},
      {0, true, "aB\xE6\xF8\xE5", "AB\xC6\xD8\xC5"},     // æøå -> ÆØÅ
      {0, true, "z\xFF\x9A\xDF", "Z\x9F\x8A\xDF"},       // ÿ -> Ÿ, š -> Š, ß stays
      {1030, true, "aB\xE6\xF8\xE5", "AB\xC6\xD8\xC5"},  // Danish
      {1030, false, "aB\xE6", "aB\xE6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Bytes key = Encode(StoredString(c.text, DataSize), c.locale, c.caseInsensitive);
    const std::string expected = c.expected;
    EXPECT_EQ(std::string(key.begin() + 1, key.begin() + 1 + expected.size()), expected);
    EXPECT_EQ(key[1 + expected.size()], 0);
  }
}

TEST(KeyCountTest, CommonPrefixIsCappedAt254) {
  const Bytes a(300, 0x41);
  Bytes b = a;
  EXPECT_EQ(CountCommonPrefix(a.data(), b.data(), 300), 254);
  EXPECT_EQ(CountCommonPrefix(a.data(), b.data(), 254), 254);
  EXPECT_EQ(CountCommonPrefix(a.data(), b.data(), 100), 100);
  EXPECT_EQ(CountCommonPrefix(a.data(), b.data(), 0), 0);
  EXPECT_EQ(CountCommonPrefix(a.data(), b.data(), -5), 0);
  b[0] = 0x42;
  EXPECT_EQ(CountCommonPrefix(a.data(), b.data(), 300), 0);
}

TEST(KeyCountTest, CommonPrefixFindsEveryDifferencePosition) {
  std::mt19937_64 random(6);
  for (int length = 1; length <= 40; ++length) {
    for (int at = 0; at < length; ++at) {
      Bytes a(length), b;
      for (auto& byte : a)
        byte = static_cast<std::uint8_t>(random());
      b = a;
      b[at] ^= static_cast<std::uint8_t>(1 << (random() % 8));
      ASSERT_EQ(CountCommonPrefix(a.data(), b.data(), length), at) << length << " " << at;
      // A limit before the difference ends the count there.
      ASSERT_EQ(CountCommonPrefix(a.data(), b.data(), at / 2), at / 2);
    }
  }
}

TEST(KeyCountTest, TrailingNulls) {
  Bytes key(300, 0);
  const std::uint8_t* last = key.data() + key.size() - 1;
  EXPECT_EQ(CountTrailingNulls(last, 300), 254);
  EXPECT_EQ(CountTrailingNulls(last, 17), 17);
  EXPECT_EQ(CountTrailingNulls(last, 0), 0);
  EXPECT_EQ(CountTrailingNulls(last, -1), 0);
  for (int distance = 0; distance < 40; ++distance) {
    Bytes bytes(40, 0);
    bytes[39 - distance] = 0x01;
    ASSERT_EQ(CountTrailingNulls(bytes.data() + 39, 40), distance);
    ASSERT_EQ(CountTrailingNulls(bytes.data() + 39, distance / 2), distance / 2);
  }
}

TEST(KeyCountTest, NegateBlobHandle) {
  EXPECT_EQ(NegateBlobHandle(5), -5);
  EXPECT_EQ(NegateBlobHandle(-5), 5);
  EXPECT_EQ(NegateBlobHandle(0), 0);
  const std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ(NegateBlobHandle(lowest), lowest);  // wraps, as two's complement does
}

}  // namespace
}  // namespace morvat
