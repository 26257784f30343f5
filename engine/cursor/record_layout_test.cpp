/*
 * Runs a record layout against an in-memory table definition and checks the bytes it reads and
 * writes. The fixtures own a table, a layout that refers to it and one record buffer; a test adds
 * fields to the table, opens the layout, and then puts, initialises, validates or digests the
 * buffer. Opening has to follow each change of the definitions, because it is also what sizes and
 * zeroes the buffer. Expected values are mostly spelled out as raw little-endian bytes, so field
 * offsets, not-null bytes and padding are tested along with the values. The last fixture appends
 * computed fields after the stored record and installs them through a field mapping.
 */
#include "engine/cursor/record_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/bcd.h"
#include "engine/base/engine_error.h"
#include "engine/base/md5.h"
#include "engine/cursor/cursor_test_table.h"
#include "engine/expr/expr_test_nodes.h"
#include "engine/storage/test_engine.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/exceptions.h"
#include "testing/engine/fake_clock.h"

namespace morvat::test {
namespace {

// The base of the fixtures here. A field in the buffer is one not-null byte at its Offset followed
// by its data; the helpers below look at these two parts separately.
class RecordLayoutTest : public mtest::EngineTest {
 protected:
  // Call this after the fields are added and before the buffer is used: it sizes the buffer from
  // the opened layout and zeroes it, which leaves the stored fields blank.
  void Open(std::int32_t LocaleID = 0) {
    layout.Open(table.Fields, table.RecordLength(), LocaleID);
    record.assign(layout.RecordSize(), 0);
  }

  // Reopens with a table of one field.
  TMORVATFieldDefinition& OnlyField(std::string_view Name, TMORVATDataType DataType,
                                    std::uint16_t Length = 0, TMORVATSubType SubType = sbNone) {
    // The layout is closed before its definitions are cleared. The caller finishes the returned
    // definition and then calls Open, so one test can go through many field types with the same
    // fixture.
    layout.Close();
    table.Fields.clear();
    return table.Add(Name, DataType, Length, SubType);
  }

  // Passing a null buffer asks GetField for the blank state alone, so no value is copied.
  bool Blank(std::int32_t FieldNum) const {
    bool blank;
    layout.GetField(FieldNum, record.data(), nullptr, blank);
    return blank;
  }

  // Gives the data without the not-null byte. A string therefore shows its terminator and its zero
  // padding, and a BLOB field shows 8 bytes, the reference and then the signature.
  TBytes Value(std::int32_t FieldNum) const {
    return ValueBytes(record, layout.GetFieldDefinition(FieldNum));
  }

  // Declared before the layout, which is constructed from it: members are built in this order and
  // destroyed in reverse, so the table outlives the layout.
  TTestTable table;
  TMORVATRecordLayout layout{table};
  TBytes record;
};

// ---------------------------------------------------------------------------
// Defaults

class DefaultsTest : public RecordLayoutTest {
 protected:
  // The base fixture is set up first, then its engine gets a clock that stands still. That makes
  // the CURRENT_ values exact numbers: 2024-01-15 at 12:34:56.789 until a test advances it.
  void SetUp() override {
    RecordLayoutTest::SetUp();
    Engine().SetClock(clock);
    clock->SetNow(rtl::EncodeDate(2024, 1, 15) + rtl::EncodeTime(12, 34, 56, 789));
  }
  std::shared_ptr<mtest::TFakeClock> clock = std::make_shared<mtest::TFakeClock>();
};

// Builds a BCD value from the few bytes that are not zero, given as position and value pairs, so
// that expected values stay readable.
TBytes BcdBytes(std::initializer_list<std::pair<std::size_t, std::uint8_t>> Bytes) {
  TBytes bcd(BcdSize, 0);
  for (const auto& [at, value] : Bytes)
    bcd[at] = value;
  return bcd;
}

// Each default text is converted to its field's type by InitRecord and compared byte by byte.
TEST_F(DefaultsTest, DefaultsByType) {
  // 2024-01-15 is day 738,900 (0001-01-01 being day 1), 2023-06-01 day
  // 738,672; 12:34:56.789 is 45,296,789 ms and 08:30 30,600,000 ms.
  struct Case {
    const char* Name;
    TMORVATDataType DataType;
    std::uint16_t Length;
    std::uint8_t Decimals;
    const char* Default;
    bool Blank;
    TBytes Value;
  };
  // Dates are 32-bit day numbers, low byte first: 738,900 is 0x0B4654 and so 54 46 0B 00. Times
  // are milliseconds since midnight, 45,296,789 being 0x02B32C95. Timestamps are doubles holding
  // days * 86,400,000 plus the milliseconds, so 2023-06-01 08:30 is 738,672 * 86,400,000 +
  // 30,600,000. A string of length 2 takes 3 bytes, the last one its terminator.
  const Case cases[] = {
      {"string", dtString, 5, 0, "Hej", false, {'H', 'e', 'j', 0, 0, 0}},
      {"string cut to its length", dtString, 2, 0, "Hej", false, {'H', 'e', 0}},
      {"CURRENT_DATE", dtDate, 0, 0, "current_date", false, {0x54, 0x46, 0x0B, 0x00}},
      {"date", dtDate, 0, 0, "2023-06-01", false, {0x70, 0x45, 0x0B, 0x00}},
      {"TRUE", dtBoolean, 0, 0, "True", false, {1, 0}},
      {"FALSE is a value", dtBoolean, 0, 0, "FALSE", false, {0, 0}},
      {"smallint", dtSmallInt, 0, 0, "-12", false, {0xF4, 0xFF}},
      {"integer", dtInteger, 0, 0, "123456", false, {0x40, 0xE2, 0x01, 0x00}},
      {"word", dtWord, 0, 0, "65535", false, {0xFF, 0xFF}},
      {"float", dtFloat, 0, 0, "1.5", false, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      {"BCD cut to its decimals", dtBCD, 0, 2, "12.345", false,
       BcdBytes({{0, 32}, {1, 2}, {16, 0x12}, {17, 0x34}})},
      {"CURRENT_TIME", dtTime, 0, 0, "Current_Time", false, {0x95, 0x2C, 0xB3, 0x02}},
      {"time", dtTime, 0, 0, "08:30", false, LE<std::int32_t>(30600000)},
      {"CURRENT_TIMESTAMP", dtTimestamp, 0, 0, "CURRENT_TIMESTAMP", false,
       LE<double>(738900.0 * 86400000 + 45296789)},
      {"CURRENT_DATE on a timestamp: midnight", dtTimestamp, 0, 0, "CURRENT_DATE", false,
       LE<double>(738900.0 * 86400000)},
      {"CURRENT_TIME on a timestamp: on 1899-12-30", dtTimestamp, 0, 0, "CURRENT_TIME", false,
       LE<double>(693594.0 * 86400000 + 45296789)},
      {"timestamp", dtTimestamp, 0, 0, "2023-06-01 08:30", false,
       LE<double>(738672.0 * 86400000 + 30600000)},
      {"largeint", dtLargeInt, 0, 0, "-5000000000", false, LE<std::int64_t>(-5000000000)},
      {"bytes: zeros that are not blank", dtBytes, 3, 0, "x", false, {0, 0, 0}},
      {"BLOB fields have no default", dtBlob, 0, 0, "x", true, TBytes(8, 0)},
      {"no default", dtInteger, 0, 0, "", true, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATFieldDefinition& field = OnlyField("Felt", c.DataType, c.Length);
    field.Decimals = field.DataDecimals = c.Decimals;
    field.Default = c.Default;
    // A second field without a default shows that the first field's value does not spill into its
    // neighbour and that a field with no default comes out blank.
    table.Add("Efter", dtInteger);
    Open();
    // The buffer is dirtied first. Open has already zeroed it, so without this the zeros expected
    // below would prove nothing about InitRecord.
    std::fill(record.begin(), record.end(), 0xEE);
    layout.InitRecord(record.data());
    EXPECT_EQ(Blank(1), c.Blank);
    EXPECT_EQ(Value(1), c.Value);
    // Everything else is cleared.
    EXPECT_TRUE(Blank(2));
    EXPECT_EQ(Value(2), TBytes(4, 0));
    EXPECT_EQ(TBytes(record.begin(), record.begin() + RecordHeaderSize),
              TBytes(RecordHeaderSize, 0));
  }
}

// CURRENT_TIMESTAMP is looked up at each InitRecord and not once at Open. Moving the clock by
// 1,500 ms leaves the stored value alone; the next InitRecord stores a time exactly 1,500 ms
// later.
TEST_F(DefaultsTest, CurrentValuesAreTakenWhenTheRecordIsInitialised) {
  OnlyField("Oprettet", dtTimestamp).Default = "CURRENT_TIMESTAMP";
  Open();
  layout.InitRecord(record.data());
  const TBytes first = Value(1);
  clock->Advance(1500);
  EXPECT_EQ(Value(1), first);
  layout.InitRecord(record.data());
  EXPECT_EQ(Value(1), LE<double>(738900.0 * 86400000 + 45296789 + 1500));
}

TEST_F(DefaultsTest, CurrentGuid) {
  // Length 38 is just enough for the text form of a GUID: 32 hex digits, 4 dashes and 2 braces.
  // With the brace at index 0, the dashes fall at 9, 14, 19 and 24.
  OnlyField("Id", dtString, 38).Default = "Current_GUID";
  Open();
  layout.InitRecord(record.data());
  const std::string first(reinterpret_cast<const char*>(Value(1).data()));
  ASSERT_EQ(first.size(), 38u);
  EXPECT_EQ(first.front(), '{');
  EXPECT_EQ(first.back(), '}');
  for (const std::size_t dash : {9, 14, 19, 24})
    EXPECT_EQ(first[dash], '-');
  // A second initialisation must give another value, which shows that the GUID is made for each
  // record and not once for the layout.
  layout.InitRecord(record.data());
  EXPECT_NE(std::string(reinterpret_cast<const char*>(Value(1).data())), first);
}

// Opening the layout accepts these texts; the conversion happens in InitRecord, so that is where
// the error comes, as the runtime's conversion error and not as an engine error.
TEST_F(DefaultsTest, BadDefaultTextRaisesTheConversionError) {
  struct Case {
    TMORVATDataType DataType;
    const char* Default;
  };
  // Some texts are malformed and others are well formed but out of range: 40000 is above the
  // smallint limit of 32,767, a word cannot be -1, and there is no month 13 or hour 25.
  const Case cases[] = {{dtInteger, "12x"},      {dtSmallInt, "40000"}, {dtWord, "-1"},
                        {dtDate, "2024-13-01"},  {dtTime, "25:00"},     {dtBoolean, "ja"},
                        {dtTimestamp, "i gaar"}, {dtFloat, "1.5.5"},    {dtLargeInt, "1e3"},
                        {dtBCD, "tolv"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Default);
    OnlyField("Felt", c.DataType).Default = c.Default;
    Open();
    EXPECT_THROW(layout.InitRecord(record.data()), rtl::EConvertError);
  }
}

// ---------------------------------------------------------------------------
// Field values

TEST_F(RecordLayoutTest, StringsAreTrimmedAndTakeTheirCase) {
  struct Case {
    const char* Name;
    TFieldCharCase CharCase;
    TMORVATSubType SubType;
    bool SuppressTrimming;
    const char* Put;
    const char* Stored;
  };
  // The literals with \xe6 and \xc6 are split because a hex escape runs on through every hex digit
  // that follows, and the next letter, b or B, is one. In the last case the text is first cut to 8
  // characters, \"abcdefg \", and then loses its trailing blank; trimming first would leave the
  // inner blanks where the cut exposes them.
  const Case cases[] = {
      {"trailing blanks removed", ccNoChange, sbNone, false, "  abc  ", "  abc"},
      {"upper case", ccUpperCase, sbNone, false,
       "\xe6"
       "ble  ",
       "\xc6"
       "BLE"},
      {"lower case", ccLowerCase, sbNone, false,
       "\xc6"
       "BLE ",
       "\xe6"
       "ble"},
      {"fixed-length keeps blanks", ccUpperCase, sbFixed, false, "ab  ", "AB  "},
      {"trimming suppressed", ccNoChange, sbNone, true, "ab  ", "ab  "},
      {"cut to the length", ccNoChange, sbNone, false, "abcdefghijkl", "abcdefgh"},
      {"cut, then trimmed", ccNoChange, sbNone, false, "abcdefg  xyz", "abcdefg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    OnlyField("Navn", dtString, 8, c.SubType).CharCase = c.CharCase;
    Open();
    layout.SetSuppressFieldTrimming(c.SuppressTrimming);
    // With a dirty buffer, the test also shows that PutField clears the unused tail of the field
    // and does not just write the characters.
    std::fill(record.begin(), record.end(), 0xEE);
    layout.PutField(1, record.data(), c.Put);
    TBytes expected = Text(c.Stored);
    // The stored form takes 9 bytes, 8 characters and a terminator, so the expected text is padded
    // with zeros to the full width before the comparison.
    expected.resize(9, 0);
    EXPECT_EQ(Value(1), expected);
    EXPECT_FALSE(Blank(1));
  }
}

TEST_F(RecordLayoutTest, EmptyStringIsBlank) {
  table.Add("Navn", dtString, 8).Required = true;
  Open();
  // The three blanks end up empty through the trimming of trailing blanks, so both texts must give
  // the same result.
  for (const char* empty : {"", "   "}) {
    SCOPED_TRACE(std::string("'") + empty + "'");
    // A value goes in first, so the empty text has something to erase: the old character must go
    // and the not-null byte must be cleared.
    layout.PutField(1, record.data(), "x");
    layout.PutField(1, record.data(), empty);
    EXPECT_TRUE(Blank(1));
    EXPECT_EQ(Value(1), TBytes(9, 0));
    try {
      // The blank state is what the required check looks at, so storing an empty text in a
      // required field is refused here and not at PutField.
      layout.CheckRecordValidity(record.data());
      ADD_FAILURE() << "no error";
    } catch (const EMORVATEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), ErrValueRequired);
    }
  }
}

// Goes through one record step by step; the BLOB steps depend on the blank state that the step
// before them left, so their order matters.
TEST_F(RecordLayoutTest, ValuesAndBlanks) {
  table.Add("Aktiv", dtBoolean);
  table.Add("Notat", dtBlob, 0, sbMemo);
  table.Add("Antal", dtInteger);
  Open();
  // A boolean is stored as 0 or 1.
  layout.PutField(1, record.data(), LE<std::uint16_t>(5).data());
  EXPECT_EQ(Value(1), (TBytes{1, 0}));
  EXPECT_FALSE(Blank(1));
  // No value: zeros and blank.
  layout.PutField(1, record.data(), nullptr);
  EXPECT_EQ(Value(1), (TBytes{0, 0}));
  EXPECT_TRUE(Blank(1));

  // A BLOB's block reference leaves its blank state; an open BLOB (a
  // negated handle) has a value unless it is empty. The signature stays.
  const TMORVATFieldDefinition& notat = layout.GetFieldDefinition(2);
  // The signature lies 5 bytes into the field, after the not-null byte and the 4-byte reference.
  // It is written directly here, and 77 must still be there after all the puts that follow.
  StoreLE<std::int32_t>(record.data() + notat.Offset + 5, 77);
  layout.PutField(2, record.data(), LE<std::int32_t>(12).data());
  EXPECT_TRUE(Blank(2));
  layout.PutField(2, record.data(), LE<std::int32_t>(-3).data(), /*BlobEmpty=*/false);
  EXPECT_FALSE(Blank(2));
  layout.PutField(2, record.data(), LE<std::int32_t>(40).data());
  EXPECT_FALSE(Blank(2));
  layout.PutField(2, record.data(), LE<std::int32_t>(-3).data(), /*BlobEmpty=*/true);
  EXPECT_TRUE(Blank(2));
  // Without a value it stays as it is but is blank.
  layout.PutField(2, record.data(), LE<std::int32_t>(-3).data(), /*BlobEmpty=*/false);
  layout.PutField(2, record.data(), nullptr);
  EXPECT_TRUE(Blank(2));
  std::int32_t reference = 0;
  bool blank = false;
  // GetField hands out the stored reference even though the field is blank, so callers have to
  // look at the blank flag and not at the number.
  layout.GetField(2, record.data(), &reference, blank);
  EXPECT_EQ(reference, -3);
  EXPECT_EQ(LoadLE<std::int32_t>(record.data() + notat.Offset + 5), 77);

  // The pseudo-fields read from the header and are never written.
  PutRecordID(record.data(), 4711);
  std::int32_t id = 0;
  layout.GetField(RecordIDFieldNum, record.data(), &id, blank);
  EXPECT_EQ(id, 4711);
  EXPECT_FALSE(blank);
  // Writing to a pseudo-field is ignored without an error. The ID stays 4711 and is not replaced
  // by 1, and the null value for the hash is accepted as well.
  layout.PutField(RecordIDFieldNum, record.data(), LE<std::int32_t>(1).data());
  layout.PutField(RecordHashFieldNum, record.data(), nullptr);
  EXPECT_EQ(GetRecordID(record.data()), 4711);
  TMD5Digest hash;
  layout.GetField(RecordHashFieldNum, record.data(), hash.Bytes.data(), blank);
  EXPECT_EQ(hash, GetRecordHash(record.data()));
}

TEST_F(RecordLayoutTest, UnknownFieldNumbers) {
  table.Add("Navn", dtString, 8);
  Open();
  // With one field in the table, 0 and 2 lie just below and just above the valid range, and -3
  // shows that a negative number is refused too.
  for (const std::int32_t number : {0, 2, -3}) {
    SCOPED_TRACE(number);
    try {
      bool blank;
      layout.GetField(number, record.data(), nullptr, blank);
      ADD_FAILURE() << "no error";
    } catch (const EMORVATEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), ErrInvalidFieldName);
      // There is no name to report for an unknown field, so the error carries the number as text
      // in its place.
      EXPECT_EQ(e.ErrorFieldName(), std::to_string(number));
      EXPECT_EQ(e.ErrorTableName(), "Kunder");
    }
    EXPECT_THROW(layout.PutPhysicalField(number, record.data(), nullptr), EMORVATEngineError);
  }
  // While the structure is altered, numbers are the ones in the definitions.
  table.Fields[0].FieldNum = 7;
  Open();
  layout.SetAlteringStructure(true);
  EXPECT_EQ(layout.GetFieldDefinition(7).FieldName.View(), "Navn");
  EXPECT_THROW(layout.GetFieldDefinition(1), EMORVATEngineError);
}

TEST_F(RecordLayoutTest, DefinitionsOutsideTheRecordAreRefused) {
  table.Add("Navn", dtString, 8);
  table.Add("Antal", dtInteger);
  // Taken while the definitions are still intact, so each case below is measured against the same
  // 40 bytes.
  const std::int32_t length = table.RecordLength();  // 25 + 10 + 5 = 40
  struct Case {
    const char* Name;
    std::uint16_t Offset;
    std::uint16_t DataSize;
  };
  // A field needs 1 byte plus its data: at offset 36 an integer would end at 41, past 40. Offset
  // 20 lies within the 25-byte header. At offset 35 a size of 2 would fit the record, but an
  // integer needs 4 bytes.
  const Case cases[] = {
      {"past the end", 36, 4}, {"inside the header", 20, 4}, {"too small for its type", 35, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    table.Fields[1].Offset = c.Offset;
    table.Fields[1].DataSize = c.DataSize;
    try {
      layout.Open(table.Fields, length, 0);
      ADD_FAILURE() << "no error";
    } catch (const EMORVATEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), ErrHeaderCorrupt);
    }
    // A refused definition must leave the layout closed, not half open with some of the fields
    // taken over.
    EXPECT_FALSE(layout.IsOpen());
  }
  // The correct definition ends exactly at the record's end, 35 + 1 + 4 = 40, so the bound is
  // inclusive. It also shows that the layout can be opened after failed attempts.
  table.Fields[1].Offset = 35;
  table.Fields[1].DataSize = 4;
  layout.Open(table.Fields, length, 0);
  EXPECT_TRUE(layout.IsOpen());
}

// ---------------------------------------------------------------------------
// Validity

struct TValidityCase {
  // One field with its limits, one value and the outcome; an Expected of 0 means that the record
  // passes.
  const char* Name;
  TMORVATDataType DataType;
  const char* Minimum;
  const char* Maximum;
  bool Required;
  // Blank when empty.
  TBytes Value;
  TMORVATErrorCode Expected;
};

// The amount is given in ten-thousandths, so 105000 with a scale of 2 is 10.50 and 104900 is
// 10.49.
TBytes Bcd(std::uint8_t Scale, std::int64_t Currency) {
  TBytes bcd(BcdSize);
  CurrencyToBcd(Scale, bcd.data(), Currency);
  return bcd;
}

// Uses the fixture with the fixed clock because some limits are CURRENT_DATE, which is resolved
// against it. The limits are texts converted to the field's type, and they are inclusive.
TEST_F(DefaultsTest, ValidityPerType) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double today = 738900.0 * 86400000;
  // Several values sit one step from a limit: day 738,885 is 2023-12-31, and 61,200,000 ms is
  // 17:00 sharp. The word 65535 would pass a maximum of 100 if it were read as a signed -1, and
  // the largeint needs a 64-bit comparison. NaN fails either limit of a float but only the minimum
  // of a timestamp. A blank string is still compared, as the empty text, while a blank integer is
  // skipped.
  const TValidityCase cases[] = {
      {"required string blank", dtString, "", "", true, {}, ErrValueRequired},
      {"required integer blank", dtInteger, "", "", true, {}, ErrValueRequired},
      {"required integer 0", dtInteger, "", "", true, LE<std::int32_t>(0), 0},
      {"string below", dtString, "B", "", false, Text("A"), ErrBelowMinimum},
      {"string at the minimum", dtString, "B", "", false, Text("B"), 0},
      {"string: case counts (a after B)", dtString, "B", "", false, Text("a"), 0},
      {"blank string is the empty text", dtString, "A", "", false, {}, ErrBelowMinimum},
      {"string above", dtString, "", "M", false, Text("N"), ErrAboveMaximum},
      {"blank integer is not tested", dtInteger, "10", "20", false, {}, 0},
      {"integer below", dtInteger, "10", "20", false, LE<std::int32_t>(9), ErrBelowMinimum},
      {"integer at the maximum", dtInteger, "10", "20", false, LE<std::int32_t>(20), 0},
      {"integer above", dtInteger, "10", "20", false, LE<std::int32_t>(21), ErrAboveMaximum},
      {"smallint below", dtSmallInt, "-5", "", false, LE<std::int16_t>(-6), ErrBelowMinimum},
      {"word unsigned", dtWord, "", "100", false, LE<std::uint16_t>(65535), ErrAboveMaximum},
      {"largeint above", dtLargeInt, "", "5000000000", false, LE<std::int64_t>(5000000001),
       ErrAboveMaximum},
      {"float below", dtFloat, "1.5", "", false, LE<double>(1.4), ErrBelowMinimum},
      {"float within", dtFloat, "1.5", "2.5", false, LE<double>(2.5), 0},
      {"float NaN below any minimum", dtFloat, "1.5", "", false, LE<double>(nan), ErrBelowMinimum},
      {"float NaN above any maximum", dtFloat, "", "1.5", false, LE<double>(nan), ErrAboveMaximum},
      {"BCD below", dtBCD, "10.5", "", false, Bcd(2, 104900), ErrBelowMinimum},
      {"BCD at the minimum", dtBCD, "10.5", "", false, Bcd(2, 105000), 0},
      {"date below", dtDate, "2024-01-01", "", false, LE<std::int32_t>(738885), ErrBelowMinimum},
      {"date above CURRENT_DATE", dtDate, "", "CURRENT_DATE", false, LE<std::int32_t>(738901),
       ErrAboveMaximum},
      {"date at CURRENT_DATE", dtDate, "", "CURRENT_DATE", false, LE<std::int32_t>(738900), 0},
      {"time above", dtTime, "", "17:00", false, LE<std::int32_t>(61200001), ErrAboveMaximum},
      {"time at the maximum", dtTime, "", "17:00", false, LE<std::int32_t>(61200000), 0},
      {"timestamp below", dtTimestamp, "2024-01-15", "", false, LE<double>(today - 1),
       ErrBelowMinimum},
      {"timestamp NaN below any minimum", dtTimestamp, "2024-01-15", "", false, LE<double>(nan),
       ErrBelowMinimum},
      {"timestamp NaN within any maximum", dtTimestamp, "", "2024-01-15", false, LE<double>(nan),
       0},
      {"boolean TRUE with minimum FALSE", dtBoolean, "False", "", false, LE<std::uint16_t>(1), 0},
      {"boolean FALSE with minimum TRUE", dtBoolean, "True", "", false, LE<std::uint16_t>(0),
       ErrBelowMinimum},
      {"boolean TRUE with maximum FALSE", dtBoolean, "", "False", false, LE<std::uint16_t>(1),
       ErrAboveMaximum},
      {"boolean FALSE with maximum TRUE", dtBoolean, "", "True", false, LE<std::uint16_t>(0), 0},
      {"bytes are never out of range", dtBytes, "x", "x", false, {1, 2, 3, 4}, 0},
  };
  for (const TValidityCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATFieldDefinition& field = OnlyField("Felt", c.DataType, 4);
    if (c.DataType == dtBCD) field.DataDecimals = 2;
    field.Minimum = c.Minimum;
    field.Maximum = c.Maximum;
    field.Required = c.Required;
    Open();
    // A case without bytes is put as null, which makes the field blank; this differs from an
    // integer 0, which satisfies a required field.
    layout.PutField(1, record.data(), c.Value.empty() ? nullptr : c.Value.data());
    try {
      layout.CheckRecordValidity(record.data());
      // Reached only if nothing was thrown, so a case that expects an error fails here. One that
      // expects 0 but throws fails at the comparison in the handler.
      EXPECT_EQ(c.Expected, 0);
    } catch (const EMORVATEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), c.Expected);
      EXPECT_EQ(e.ErrorFieldName(), "Felt");
      EXPECT_EQ(e.ErrorTableName(), "Kunder");
      EXPECT_EQ(e.ErrorDatabaseName(), "Tolva");
    }
  }
}

// Both fields break a rule: 6 is above the maximum of 5, and Navn is still blank from Open. Only
// the first is reported, so the order of the fields decides which error a user sees.
TEST_F(RecordLayoutTest, FirstFailingFieldInPhysicalOrderIsRaised) {
  table.Add("Antal", dtInteger).Maximum = "5";
  table.Add("Navn", dtString, 8).Required = true;
  Open();
  layout.PutField(1, record.data(), LE<std::int32_t>(6).data());
  try {
    layout.CheckRecordValidity(record.data());
    ADD_FAILURE() << "no error";
  } catch (const EMORVATEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), ErrAboveMaximum);
    EXPECT_EQ(e.ErrorFieldName(), "Antal");
  }
}

// ---------------------------------------------------------------------------
// Auto-increment values and record IDs

TEST_F(RecordLayoutTest, AutoIncrementValues) {
  table.Add("Id", dtInteger, 0, sbAutoInc);
  table.Add("Navn", dtString, 8);
  Open();
  struct Case {
    const char* Name;
    std::int32_t Last;
    std::optional<std::int32_t> Given;
    std::int32_t Stored;
    std::int32_t LastAfter;
  };
  // The last value moves to the stored one if that is higher, so 500 raises 41 and 100 leaves 500
  // alone. At INT32_MAX nothing can be higher, so there the stored value is taken as it is: 1
  // after wrapping, or a given 7.
  const Case cases[] = {
      {"blank gets the next value", 41, std::nullopt, 42, 42},
      {"a given value stays and raises the last", 41, 500, 500, 500},
      {"a lower given value leaves the last", 500, 100, 100, 500},
      {"after the largest value comes 1", INT32_MAX, std::nullopt, 1, 1},
      {"after wrapping the stored value is taken", INT32_MAX, 7, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    table.LastAutoIncIDValue = c.Last;
    table.SessionLastAutoInc = 0;
    // Clearing makes the field blank again, and blank is what asks for a new number; the value of
    // the case before would otherwise count as given.
    layout.ClearRecord(record.data());
    if (c.Given) layout.PutField(1, record.data(), LE<std::int32_t>(*c.Given).data());
    layout.SetAutoIncFields(record.data(), /*Increment=*/false);
    EXPECT_EQ(Value(1), LE<std::int32_t>(c.Stored));
    EXPECT_FALSE(Blank(1));
    EXPECT_EQ(table.LastAutoIncIDValue, c.Last);  // only a stored record moves it
    layout.SetAutoIncFields(record.data(), /*Increment=*/true);
    EXPECT_EQ(table.LastAutoIncIDValue, c.LastAfter);
    // The session gets the table's last value and not the record's own: with 100 given and 500 as
    // the last value, it is 500.
    EXPECT_EQ(table.SessionLastAutoInc, c.LastAfter);
  }
}

// Record IDs follow the same two-step scheme as auto-increment values, except that the suppress
// setting, not a blank field, decides whether the ID already in the header is kept.
TEST_F(RecordLayoutTest, RecordIDs) {
  table.Add("Navn", dtString, 8);
  Open();
  struct Case {
    const char* Name;
    bool Suppressed;
    std::int32_t Last;
    std::int32_t Present;
    std::int32_t Stored;
    std::int32_t LastAfter;
  };
  // Without suppression the record gets the last ID plus one, 9 giving 10, and 1 follows
  // INT32_MAX. With suppression the ID present is kept, and the last ID rises to it only if it is
  // higher or the last one is INT32_MAX.
  const Case cases[] = {
      {"next ID", false, 9, 0, 10, 10},
      {"after the largest ID comes 1", false, INT32_MAX, 0, 1, 1},
      {"suppressed: the record keeps its ID", true, 9, 77, 77, 77},
      {"suppressed: a lower ID leaves the last", true, 90, 5, 5, 90},
      {"suppressed after wrapping: the stored ID is taken", true, INT32_MAX, 5, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    layout.SetSuppressRecordIDs(c.Suppressed);
    table.LastRecordIDValue = c.Last;
    PutRecordID(record.data(), c.Present);
    layout.SetRecordID(record.data(), /*Increment=*/false);
    EXPECT_EQ(GetRecordID(record.data()), c.Stored);
    EXPECT_EQ(table.LastRecordIDValue, c.Last);
    layout.SetRecordID(record.data(), /*Increment=*/true);
    EXPECT_EQ(table.LastRecordIDValue, c.LastAfter);
  }
}

// Fixes the byte layout of the header: status at 0, number at 1, ID at 5 and hash at 9 to 24,
// which makes 25 bytes. Integers are little-endian, so -2 is FE FF FF FF. The 7 bytes after the
// header must stay 0, which would reveal a setter that writes too far.
TEST(RecordHeaderTest, HeaderFieldsAtTheirOffsets) {
  TBytes record(32, 0);
  PutRecordStatus(record.data(), 3);
  PutRecordNo(record.data(), 0x01020304);
  PutRecordID(record.data(), -2);
  TMD5Digest hash;
  for (std::uint8_t i = 0; i < 16; ++i)
    hash.Bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  PutRecordHash(record.data(), hash);
  const TBytes expected = {3,    0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xA0, 0xA1,
                           0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC,
                           0xAD, 0xAE, 0xAF, 0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(record, expected);
  EXPECT_EQ(GetRecordStatus(record.data()), 3);
  EXPECT_EQ(GetRecordNo(record.data()), 0x01020304);
  EXPECT_EQ(GetRecordID(record.data()), -2);
  EXPECT_EQ(GetRecordHash(record.data()), hash);
}

// ---------------------------------------------------------------------------
// Hash

class RecordHashTest : public RecordLayoutTest {
 protected:
  // Navn string(4) at 25, Skjult hidden integer at 31, and with BLOB fields
  // Notat at 36.
  void OpenTable(bool WithBlob, bool ResultSet, bool Hidden = true) {
    // The fields are appended, so a test that calls this more than once has to close the layout
    // and clear the table's fields first.
    table.Add("Navn", dtString, 4);
    table.Add("Skjult", dtInteger).Hidden = Hidden;
    if (WithBlob) table.Add("Notat", dtBlob, 0, sbMemo);
    Open();
    layout.SetResultSet(ResultSet);
    layout.PutField(1, record.data(), "Bo");
    layout.PutField(2, record.data(), LE<std::int32_t>(1).data());
    PutRecordID(record.data(), 9);  // the header never counts
    if (WithBlob) {
      layout.PutField(3, record.data(), LE<std::int32_t>(12).data());
      // An open handle gives the BLOB field a set not-null byte and a reference that is not zero,
      // so a digest that included the field by mistake would come out different.
      layout.PutField(3, record.data(), LE<std::int32_t>(-1).data(), false);
    }
  }

  TMD5Digest Hash(const TBytes& Record) { return layout.CalcRecordHash(Record.data()); }
};

TEST_F(RecordHashTest, DigestOfTheStoredBytesWithoutBlobFields) {
  OpenTable(/*WithBlob=*/false, /*ResultSet=*/false);
  // Bytes 25 to the end of the 40-byte record.
  TBytes image = {1, 'B', 'o', 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(record.size(), 40u);
  EXPECT_EQ(Hash(record), MD5DigestBuffer(image.data(), image.size()));
  TBytes other = record;
  layout.PutField(2, other.data(), LE<std::int32_t>(2).data());
  EXPECT_NE(Hash(other), Hash(record));
  // Bytes past the fields count too.
  other = record;
  other.back() = 1;
  EXPECT_NE(Hash(other), Hash(record));
}

// The tables whose digests leave fields out, and the plain one (first).
struct THashCase {
  const char* Name;
  bool WithBlob;
  bool ResultSet;
};
constexpr THashCase HashCases[] = {{"plain table", false, false},
                                   {"table with BLOB fields", true, false},
                                   {"result set without BLOB fields", false, true},
                                   {"result set with BLOB fields", true, true}};

TEST_F(RecordHashTest, BlobAndHiddenFieldsIgnored) {
  // Skips the plain table, whose digest does include the hidden field and the bytes past the
  // fields.
  for (const THashCase& c : std::span(HashCases).subspan(1)) {
    SCOPED_TRACE(c.Name);
    layout.Close();
    table.Fields.clear();
    OpenTable(c.WithBlob, c.ResultSet);
    // The digest of the record with only Navn's bytes.
    TBytes image(record.size() - RecordHeaderSize, 0);
    image[0] = 1;
    image[1] = 'B';
    image[2] = 'o';
    EXPECT_EQ(Hash(record), MD5DigestBuffer(image.data(), image.size()));

    TBytes other = record;
    // Changes everything that must not matter, namely the hidden field, the BLOB reference and the
    // last byte, and expects the same digest. The change to Navn afterwards shows that the digest
    // still reacts to a field that counts.
    layout.PutField(2, other.data(), nullptr);
    if (c.WithBlob) layout.PutField(3, other.data(), LE<std::int32_t>(99).data());
    other.back() = 0xEE;  // past the fields
    EXPECT_EQ(Hash(other), Hash(record));
    layout.PutField(1, other.data(), "Bob");
    EXPECT_NE(Hash(other), Hash(record));
  }
}

// Records digested many at once (more than one chunk of them) get the
// digests that one at a time gives, with or without the fields a result set
// or a BLOB leaves out.
TEST_F(RecordHashTest, ManyRecordsAtOnceGetTheDigestsOneAtATimeGives) {
  for (const THashCase& c : HashCases) {
    SCOPED_TRACE(c.Name);
    layout.Close();
    table.Fields.clear();
    OpenTable(c.WithBlob, c.ResultSet);
    // The records are all created before pointers to their bytes are collected, and the vector
    // does not grow afterwards, so the pointers stay valid for the call.
    std::vector<TBytes> records(300, record);
    std::vector<std::uint8_t*> pointers;
    for (std::size_t i = 0; i < records.size(); ++i) {
      TBytes& r = records[i];
      // Names run from \"0\" to \"299\" and so fit the field's 4 characters. They make the digests
      // differ, so a hash put into the wrong record is noticed.
      const std::string name = std::to_string(i % 1000);
      layout.PutField(1, r.data(), name.c_str());
      layout.PutField(2, r.data(), LE<std::int32_t>(static_cast<std::int32_t>(i)).data());
      r.back() = static_cast<std::uint8_t>(i);
      pointers.push_back(r.data());
    }
    // The hashes go into the record headers. The header is not digested, so digesting each record
    // again below still gives the value to compare with.
    layout.PutRecordHashes(pointers);
    for (std::size_t i = 0; i < records.size(); ++i)
      ASSERT_EQ(GetRecordHash(records[i].data()), Hash(records[i])) << "record " << i;
  }
}

// A result set whose fields are all digested: bytes past the fields never
// count, whether they are zero (the record digested as it is) or not, one
// record at a time or many.
TEST_F(RecordHashTest, ResultSetWithEveryFieldDigestedLeavesOutBytesPastTheFields) {
  OpenTable(/*WithBlob=*/false, /*ResultSet=*/true, /*Hidden=*/false);
  ASSERT_EQ(record.size(), 40u);
  // Navn at 25, Skjult at 31 to 35; bytes 36 to 39 lie past the fields.
  const auto model = [](TBytes Record) {
    std::fill(Record.begin() + 36, Record.end(), 0);
    return MD5DigestBuffer(Record.data() + RecordHeaderSize, Record.size() - RecordHeaderSize);
  };
  const TBytes image = {1, 'B', 'o', 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Hash(record), MD5DigestBuffer(image.data(), image.size()));
  std::vector<TBytes> records(300, record);
  std::vector<std::uint8_t*> pointers;
  for (std::size_t i = 0; i < records.size(); ++i) {
    TBytes& r = records[i];
    layout.PutField(2, r.data(), LE<std::int32_t>(static_cast<std::int32_t>(i)).data());
    // Every third record with a byte past the fields.
    r[36 + i % 4] = i % 3 == 0 ? static_cast<std::uint8_t>(i | 1) : 0;
    pointers.push_back(r.data());
  }
  layout.PutRecordHashes(pointers);
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(Hash(records[i]), model(records[i])) << "record " << i;
    ASSERT_EQ(GetRecordHash(records[i].data()), model(records[i])) << "record " << i;
  }
}

// ---------------------------------------------------------------------------
// Expression fields of a result set

class ExpressionFieldTest : public RecordLayoutTest {
 protected:
  // The order matters: the table is opened first, its definitions are copied to the start of the
  // mapping, each expression is appended after the space used so far, and only then is the mapping
  // handed over. The buffer is sized again last, as the expression fields have made the record
  // longer.
  void SetUp() override {
    RecordLayoutTest::SetUp();
    table.Add("Antal", dtInteger);
    table.Add("Navn", dtString, 10);
    table.Add("Note", dtBlob, 0, sbMemo);
    Open();
    size = table.RecordLength();
    mapping.assign(table.Fields.begin(), table.Fields.end());
    // Antal * 2, a copy of Navn and a copy of the memo's text, each after
    // the stored record.
    Expression("Dobbelt", dtInteger, 0,
               mtest::Binary(eoMUL, "*", mtest::Field("Antal"), mtest::IntConst(2)), 1);
    Expression("Kopi", dtString, 10, mtest::Field("Navn", dtString), 2);
    Expression("Notekopi", dtString, 20, mtest::Field("Note", dtBlob), 3);
    layout.SetFieldMapping(mapping, size);
    record.assign(layout.RecordSize(), 0);
  }

  // An expression field of the type whose value is the tree; Column is the
  // physical number of the column the tree reads, and the node's type comes
  // out as the field's (the type checker's work).
  void Expression(std::string_view Name, TMORVATDataType DataType, std::uint16_t Length,
                  TMORVATExprToken* Tree, std::uint16_t Column) {
    // The field definition holds only a plain pointer to the tree, so the fixture keeps the tree
    // here for as long as the mapping is used.
    trees.push_back(std::make_unique<mtest::Tree>(Tree));
    // The column is either the whole tree or its left operand, as Antal is in Antal * 2. A tree
    // with its column elsewhere would not work with this helper.
    TMORVATExprToken* column = Tree->TokenType() == etFIELD ? Tree : Tree->LeftExpToken();
    column->SetFieldNumber(Column);
    TMORVATFieldDefinition field{.FieldNum = static_cast<std::int16_t>(mapping.size() + 1),
                                 .FieldName = TFieldName(Name),
                                 .DataType = DataType,
                                 .Length = Length};
    // Fills in DataSize, which the node's size and the running record size below both depend on.
    SetFieldDataSize(field);
    Tree->SetDataType(DataType);
    Tree->SetDataSize(field.DataSize);
    field.ExpressionField = true;
    field.ExpressionTokens = Tree;
    field.Offset = static_cast<std::uint16_t>(size);
    // One byte more than the data, for the not-null byte. A string's data includes its terminator,
    // so the three fields add 1 + 4, 1 + 11 and 1 + 21 bytes.
    size += 1 + field.DataSize;
    mapping.push_back(field);
  }

  // Reads up to the terminator and returns a copy, since the bytes themselves are local to this
  // method.
  std::string Text(std::int32_t FieldNum) const {
    const TBytes bytes = Value(FieldNum);
    return reinterpret_cast<const char*>(bytes.data());
  }

  std::vector<TMORVATFieldDefinition> mapping;
  std::vector<std::unique_ptr<mtest::Tree>> trees;
  // The record buffer's size so far.
  std::int32_t size = 0;
};

TEST_F(ExpressionFieldTest, ComputedWhenAnotherFieldIsPut) {
  EXPECT_TRUE(layout.HasExpressionFields());
  // Three stored fields and three expression fields. The physical size covers the stored record
  // alone, while the record size also covers the 5, 12 and 22 bytes of the expressions.
  EXPECT_EQ(layout.FieldCount(), 6);
  EXPECT_EQ(layout.PhysicalRecordSize(), table.RecordLength());
  EXPECT_EQ(layout.RecordSize(), table.RecordLength() + 5 + 12 + 22);

  layout.PutField(1, record.data(), LE<std::int32_t>(21).data());
  EXPECT_FALSE(Blank(4));
  EXPECT_EQ(Value(4), LE<std::int32_t>(42));
  layout.PutField(2, record.data(), "Bo");
  EXPECT_EQ(Text(5), "Bo");
  // NULL arithmetic gives a blank field.
  layout.PutField(1, record.data(), nullptr);
  EXPECT_TRUE(Blank(4));

  // An expression field is written only when asked to, and then it does not
  // compute the others again.
  layout.PutField(4, record.data(), LE<std::int32_t>(7).data());
  EXPECT_TRUE(Blank(4));
  // Written before field 4 on purpose: if the put to field 4 computed the other expressions, this
  // text would turn back into \"Bo\".
  layout.PutField(5, record.data(), "Xy", false, /*WriteToExpressions=*/true);
  layout.PutField(4, record.data(), LE<std::int32_t>(7).data(), false,
                  /*WriteToExpressions=*/true);
  EXPECT_EQ(Value(4), LE<std::int32_t>(7));
  EXPECT_EQ(Text(5), "Xy");

  // A blank memo reads as NULL empty text; one that has a value through the
  // owner's BLOB reading.
  layout.CalculateFields(record.data());
  EXPECT_TRUE(Blank(6));
  table.BlobText = "Husk at ringe";
  // Only the not-null byte changes here; the text comes from the table, which stands in for the
  // BLOB storage.
  layout.ResetBlobNull(layout.GetFieldDefinition(3), record.data());
  layout.CalculateFields(record.data());
  EXPECT_EQ(Text(6), "Husk at ringe");
}

TEST_F(ExpressionFieldTest, DefaultsAndAutoIncrementValuesComputeThem) {
  layout.Close();
  table.Fields[0].SubType = sbAutoInc;
  table.Fields[1].Default = "Ny";
  Open();
  // The mapping is set again after reopening. Its copies of the definitions date from SetUp,
  // before the default and the subtype were changed, so those two take effect through the table's
  // own definitions.
  layout.SetFieldMapping(mapping, size);
  record.assign(layout.RecordSize(), 0);
  layout.InitRecord(record.data());
  // The default of Navn has already reached its copy, while Antal is still blank and leaves its
  // double blank. Once the auto-increment value 9 + 1 = 10 is stored, the double becomes 20.
  EXPECT_EQ(Text(5), "Ny");
  EXPECT_TRUE(Blank(4));
  table.LastAutoIncIDValue = 9;
  layout.SetAutoIncFields(record.data(), /*Increment=*/false);
  EXPECT_EQ(Value(4), LE<std::int32_t>(20));
}

// The fields of a mapping are read from record buffers and slots: a stored
// field must lie within the stored record, an expression field within the
// buffer. A refused mapping changes nothing.
TEST_F(ExpressionFieldTest, MappingsThatWouldReadOutsideTheRecordAreRefused) {
  struct Case {
    const char* Name;
    std::size_t Field;
    std::int32_t Offset;
    std::int32_t RecordSize;
    TMORVATErrorCode Expected;
  };
  const std::int32_t stored = table.RecordLength();
  // Antal needs 5 bytes, so at stored - 4 it ends one byte past the stored record. Navn at stored
  // would fit the buffer but not the stored part. The 5-byte Dobbelt does not fit at size - 2, and
  // offset 3 lies in the header. The last two cases keep a valid offset, so only the record size
  // is wrong.
  const Case cases[] = {
      {"stored field past the slot", 0, stored - 4, size, ErrInvalidFieldDefinition},
      {"stored field among the expression fields", 1, stored, size, ErrInvalidFieldDefinition},
      {"expression field past the buffer", 3, size - 2, size, ErrInvalidFieldDefinition},
      {"expression field in the header", 3, 3, size, ErrInvalidFieldDefinition},
      {"buffer shorter than the slot", 0, mapping[0].Offset, stored - 8, ErrMaxRecordSize},
      {"buffer beyond 65,535 bytes", 0, mapping[0].Offset, 65536, ErrMaxRecordSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case spoils one entry of a fresh copy, so the valid mapping remains available for
    // comparison.
    std::vector<TMORVATFieldDefinition> fields = mapping;
    fields[c.Field].Offset = static_cast<std::uint16_t>(c.Offset);
    try {
      layout.SetFieldMapping(fields, c.RecordSize);
      ADD_FAILURE() << "no error";
    } catch (const EMORVATEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), c.Expected);
    }
    // The mapping from SetUp must still be in force, in its size as well as in the definition that
    // the refused one would have replaced. Field is an index from 0, field numbers start at 1.
    EXPECT_EQ(layout.RecordSize(), size);
    EXPECT_EQ(layout.GetFieldDefinition(c.Field + 1).Offset, mapping[c.Field].Offset);
  }
}

TEST_F(RecordLayoutTest, BlobSignatures) {
  table.Add("Antal", dtInteger);
  table.Add("Note", dtBlob, 0, sbMemo);
  Open();
  const TMORVATFieldDefinition& note = layout.GetFieldDefinition(2);
  // Storing a signature does not touch the not-null byte, so the field remains blank until
  // ResetBlobNull sets it.
  layout.PutBlobSignature(note, record.data(), 0x01020304);
  // After the not-null byte and the 4-byte reference.
  EXPECT_EQ(ValueBytes(record, note), (TBytes{0, 0, 0, 0, 4, 3, 2, 1}));
  EXPECT_EQ(layout.GetBlobSignature(note, record.data()), 0x01020304);
  EXPECT_TRUE(Blank(2));
  layout.ResetBlobNull(note, record.data());
  EXPECT_FALSE(Blank(2));
  // A field without a signature.
  const TMORVATFieldDefinition& antal = layout.GetFieldDefinition(1);
  // The three BLOB calls refuse an integer field before writing anything, so it is still blank
  // afterwards.
  EXPECT_THROW(layout.GetBlobSignature(antal, record.data()), EMORVATEngineError);
  EXPECT_THROW(layout.PutBlobSignature(antal, record.data(), 1), EMORVATEngineError);
  EXPECT_THROW(layout.ResetBlobNull(antal, record.data()), EMORVATEngineError);
  EXPECT_TRUE(Blank(1));
}

}  // namespace
}  // namespace morvat::test
