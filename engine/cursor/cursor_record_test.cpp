// What the cursor adds to keys and record buffers: index definitions from the
// table's index file, record IDs and auto-increment values from its data
// header, defaults and constraints from its stored field definitions, dates
// from the engine's clock, and a result set's expression fields.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/md5.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/expr/expr_test_nodes.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/exceptions.h"
#include "testing/engine/fake_clock.h"
#include "testing/file_bytes.h"

namespace morvat::cursor_record_test {
namespace {

using mtest::ErrorOf;
using mtest::FieldDef;
using mtest::Index;
using TBytes = std::vector<std::uint8_t>;

template <class T>
TBytes LE(T Value) {
  TBytes bytes(sizeof(T));
  StoreLE<T>(bytes.data(), Value);
  return bytes;
}

class CursorRecordTest : public mtest::CursorTest {
 protected:
  // The field's not-null byte and value bytes in the record.
  static TBytes Stored(TMORVATCursor& Cursor, std::int32_t FieldNum, const std::uint8_t* Record) {
    const TMORVATFieldDefinition& field = Cursor.GetFieldDefinition(FieldNum);
    return TBytes(Record + field.Offset, Record + field.Offset + 1 + field.DataSize);
  }
  static TBytes WithNotNull(std::uint8_t NotNull, TBytes Value) {
    Value.insert(Value.begin(), NotNull);
    return Value;
  }
  static std::string Text(TMORVATCursor& Cursor, std::int32_t FieldNum,
                          const std::uint8_t* Record) {
    std::vector<char> value(Cursor.GetFieldDefinition(FieldNum).DataSize + 1, 0);
    bool blank;
    Cursor.GetField(FieldNum, Record, value.data(), blank);
    return value.data();
  }
};

// ---------------------------------------------------------------------------
// Keys

// Poster: Nummer integer, Navn string(10), Beloeb integer; the automatic
// primary index and the secondary indexes 1 Numre (Nummer), 2 Navne (Navn,
// Nummer descending; unique), 3 NavneCI (Navn, case-insensitive), 4
// BeloebNed (Beloeb descending).
class CursorKeyTest : public CursorRecordTest {
 protected:
  void SetUp() override {
    CursorRecordTest::SetUp();
    MakeFieldTable("Poster",
                   {FieldDef("Nummer", dtInteger), FieldDef("Navn", dtString, 10),
                    FieldDef("Beloeb", dtInteger)},
                   {},
                   {Index("Numre", {1}), Index("Navne", {2, 1}, true, {1}),
                    Index("NavneCI", {2}, false, {}, true), Index("BeloebNed", {3}, false, {0})});
  }

  // A record of the values (NULL when absent), with the next record ID.
  TBytes Record(TMORVATCursor& Cursor, std::optional<std::int32_t> Nummer,
                const char* Navn = nullptr, std::optional<std::int32_t> Beloeb = {}) {
    TBytes record(static_cast<std::size_t>(Cursor.RecordSize()));
    Cursor.InitRecord(record.data());
    if (Nummer) Cursor.PutField(1, record.data(), LE(*Nummer).data());
    if (Navn) Cursor.PutField(2, record.data(), Navn);
    if (Beloeb) Cursor.PutField(3, record.data(), LE(*Beloeb).data());
    Cursor.SetRecordID(record.data(), /*Increment=*/false);
    Cursor.SetRecordID(record.data(), /*Increment=*/true);
    return record;
  }
  static TBytes Key(TMORVATCursor& Cursor, const TBytes& Record) {
    TBytes key(Cursor.KeySize());
    Cursor.GetKeyValues(Record.data(), key.data());
    return key;
  }
};

TEST_F(CursorKeyTest, KeysOfTheTablesIndexes) {
  TMORVATCursor& cursor = Open("Poster");
  const TBytes nullNumber = Record(cursor, {});  // ID 1
  const TBytes zero = Record(cursor, 0);         // ID 2
  const TBytes bo = Record(cursor, 7, "bo", 5);  // ID 3
  struct TCase {
    const char* Name;
    std::uint8_t IndexPos;
    const TBytes* Record;
    TBytes Key;
  };
  const TCase cases[] = {
      // The automatic primary index: 01 and the record ID, big-endian with
      // its top bit inverted.
      {"record ID", 0, &bo, {1, 0x80, 0, 0, 3}},
      // NULL and 0 differ in the not-null byte only; the record ID tail.
      {"NULL", 1, &nullNumber, {0, 0x80, 0, 0, 0, 0x80, 0, 0, 1}},
      {"zero", 1, &zero, {1, 0x80, 0, 0, 0, 0x80, 0, 0, 2}},
      // A unique index has no tail; a descending field is stored as it is.
      {"unique", 2, &bo, {1, 'b', 'o', 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x80, 0, 0, 7}},
      // A case-insensitive index stores upper case under locale 0.
      {"case-insensitive", 3, &bo, {1, 'B', 'O', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 3}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    cursor.SwitchIndex(c.IndexPos);
    EXPECT_EQ(cursor.KeySize(), c.Key.size());
    EXPECT_EQ(Key(cursor, *c.Record), c.Key);
  }
  EXPECT_EQ(cursor.LastRecordID(), 3);
  // Positions the table does not have.
  EXPECT_EQ(ErrorOf([&] { cursor.SwitchIndex(5); }), ErrInvalidIndexName);
  EXPECT_EQ(ErrorOf([&] { cursor.SwitchIndex(30); }), ErrInvalidIndexName);
  cursor.SwitchIndex(PhysicalOrderIndexPos);
  EXPECT_TRUE(cursor.IsPhysicalNavigation());
  EXPECT_EQ(cursor.KeySize(), 0);
}

TEST_F(CursorKeyTest, KeyOrders) {
  TMORVATCursor& cursor = Open("Poster");
  struct TCase {
    const char* Name;
    std::uint8_t IndexPos;
    // Records in their key order.
    std::vector<TBytes> Records;
  };
  const TCase cases[] = {
      {"NULL before 0, ties by record ID",
       1,
       {Record(cursor, {}), Record(cursor, 0), Record(cursor, 5), Record(cursor, 5)}},
      {"descending: NULL last",
       4,
       {Record(cursor, 1, "a", 5), Record(cursor, 1, "a", 3), Record(cursor, 1, "a")}},
      {"descending second field",
       2,
       {Record(cursor, 9, "Bo"), Record(cursor, 2, "Bo"), Record(cursor, 1, "Bob")}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    cursor.SwitchIndex(c.IndexPos);
    for (std::size_t i = 1; i < c.Records.size(); ++i) {
      const TBytes before = Key(cursor, c.Records[i - 1]);
      const TBytes after = Key(cursor, c.Records[i]);
      EXPECT_EQ(cursor.CompareKeys(before.data(), after.data(), cursor.KeySize()), -1) << i;
      EXPECT_EQ(cursor.CompareKeys(after.data(), before.data(), cursor.KeySize()), 1) << i;
    }
  }
  // Case-insensitive keys of abc and ABC are equal but for the record ID.
  cursor.SwitchIndex(3);
  const TBytes lower = Key(cursor, Record(cursor, 1, "abc"));
  const TBytes upper = Key(cursor, Record(cursor, 1, "ABC"));
  EXPECT_EQ(cursor.CompareKeys(lower.data(), upper.data(), cursor.KeySize() - 4), 0);
  EXPECT_EQ(cursor.CompareKeys(lower.data(), upper.data(), cursor.KeySize()), -1);
}

// A key padded after its first field lands before (low) or after (high) every
// key that agrees on it, the descending second field padded the other way;
// a compare length that ends inside a string compares only that much.
TEST_F(CursorKeyTest, PaddingAndCompareLengths) {
  TMORVATCursor& cursor = Open("Poster");
  cursor.SwitchIndex(2);
  const std::int32_t navn = cursor.Keys().PartialCompareLength(1, 0);
  EXPECT_EQ(navn, 12);
  TBytes low = Key(cursor, Record(cursor, 0, "Bo"));
  TBytes high = low;
  cursor.FillKeyRemainderLow(low.data(), navn);
  cursor.FillKeyRemainderHigh(high.data(), navn);
  EXPECT_EQ(TBytes(low.begin() + navn, low.end()), TBytes(5, 0xFF));
  EXPECT_EQ(TBytes(high.begin() + navn, high.end()), TBytes(5, 0x00));
  for (const std::int32_t nummer : {INT32_MIN, -1, 0, 1, INT32_MAX}) {
    const TBytes key = Key(cursor, Record(cursor, nummer, "Bo"));
    EXPECT_EQ(cursor.CompareKeys(low.data(), key.data(), cursor.KeySize()), -1) << nummer;
    EXPECT_EQ(cursor.CompareKeys(high.data(), key.data(), cursor.KeySize()), 1) << nummer;
  }
  const TBytes before = Key(cursor, Record(cursor, 0, "Bn"));
  const TBytes after = Key(cursor, Record(cursor, 0, "Boa"));
  EXPECT_EQ(cursor.CompareKeys(before.data(), low.data(), cursor.KeySize()), -1);
  EXPECT_EQ(cursor.CompareKeys(after.data(), high.data(), cursor.KeySize()), 1);

  const TBytes bob = Key(cursor, Record(cursor, 1, "Bob"));
  const TBytes bon = Key(cursor, Record(cursor, 1, "Bon"));
  EXPECT_EQ(cursor.CompareKeys(bob.data(), bon.data(), cursor.Keys().PartialCompareLength(0, 2)),
            0);
  EXPECT_EQ(cursor.CompareKeys(bob.data(), bon.data(), cursor.Keys().PartialCompareLength(0, 3)),
            -1);
}

TEST_F(CursorKeyTest, ALinguisticLocaleIgnoresAccents) {
  constexpr std::int32_t Danish = 1030;
  MakeFieldTable("Navne", {FieldDef("Navn", dtString, 10)}, {}, {Index("Navne", {1})}, Danish);
  TMORVATCursor& cursor = Open("Navne");
  EXPECT_EQ(cursor.LocaleID(), Danish);
  cursor.SwitchIndex(1);
  const auto key = [&](const char* Navn) {
    TBytes record(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.InitRecord(record.data());
    cursor.PutField(1, record.data(), Navn);
    return Key(cursor, record);
  };
  const TBytes plain = key("Rene");
  const TBytes accented = key("Ren\xE9");  // René in Windows-1252
  const TBytes upper = key("RENE");
  const std::int32_t fields = cursor.KeySize() - 4;
  EXPECT_EQ(cursor.CompareKeys(plain.data(), accented.data(), fields), 0);
  EXPECT_NE(cursor.CompareKeys(plain.data(), upper.data(), fields), 0);
}

// ---------------------------------------------------------------------------
// Record buffers

class CursorDefaultsTest : public CursorRecordTest {
 protected:
  void SetUp() override {
    CursorRecordTest::SetUp();
    Engine().SetClock(Clock);
    Clock->SetNow(rtl::EncodeDate(2024, 1, 15) + rtl::EncodeTime(12, 34, 56, 789));
  }
  std::shared_ptr<mtest::TFakeClock> Clock = std::make_shared<mtest::TFakeClock>();
};

TEST_F(CursorDefaultsTest, DefaultsOfTheStoredDefinitionsOnTheEnginesClock) {
  // 2024-01-15 is day 738,900 (0001-01-01 being day 1); 12:34:56.789 is
  // 45,296,789 ms; 1899-12-30 is day 693,594.
  struct TCase {
    const char* Name;
    TMORVATDataType DataType;
    std::uint16_t Length;
    const char* Default;
    TBytes Value;
  };
  TBytes bcd(34, 0);
  CurrencyToBcd(2, bcd.data(), 125000);
  const TCase cases[] = {
      {"Tekst", dtString, 4, "Hej", {'H', 'e', 'j', 0, 0}},
      {"Dato", dtDate, 0, "CURRENT_DATE", LE<std::int32_t>(738900)},
      {"Tid", dtTime, 0, "CURRENT_TIME", LE<std::int32_t>(45296789)},
      {"Stempel", dtTimestamp, 0, "CURRENT_TIMESTAMP", LE<double>(738900.0 * 86400000 + 45296789)},
      {"Midnat", dtTimestamp, 0, "CURRENT_DATE", LE<double>(738900.0 * 86400000)},
      {"Klokken", dtTimestamp, 0, "CURRENT_TIME", LE<double>(693594.0 * 86400000 + 45296789)},
      {"Aktiv", dtBoolean, 0, "True", {1, 0}},
      {"Antal", dtInteger, 0, "-42", LE<std::int32_t>(-42)},
      {"Pris", dtBCD, 0, "12.5", bcd},
  };
  std::vector<TMORVATFieldDefinition> fields;
  for (const TCase& c : cases) {
    fields.push_back(FieldDef(c.Name, c.DataType, c.Length));
    fields.back().Default = c.Default;
    if (c.DataType == dtBCD) fields.back().Decimals = 2;
  }
  fields.push_back(FieldDef("Nogle", dtString, 38));
  fields.back().Default = "Current_GUID";
  MakeFieldTable("Standard", fields);
  TMORVATCursor& cursor = Open("Standard");
  EXPECT_TRUE(cursor.HasDefaultValues());
  std::uint8_t* record = cursor.ScratchRecord();
  cursor.InitRecord(record);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    EXPECT_EQ(Stored(cursor, static_cast<std::int32_t>(i + 1), record),
              WithNotNull(1, cases[i].Value));
  }
  // A new GUID in braces for every record.
  const auto guid = static_cast<std::int32_t>(std::size(cases) + 1);
  const std::string first = Text(cursor, guid, record);
  EXPECT_EQ(first.size(), 38u);
  EXPECT_EQ(first.front(), '{');
  EXPECT_EQ(first.back(), '}');
  cursor.InitRecord(record);
  EXPECT_NE(Text(cursor, guid, record), first);
}

// A default text that does not convert (stored by hand: a create refuses it,
// and so does the header check of an open, which an alteration leaves out)
// raises the platform's conversion error when a record is initialised.
TEST_F(CursorDefaultsTest, ABadDefaultTextRaisesTheConversionError) {
  MakeFieldTable("Standard", {FieldDef("Antal", dtInteger)});
  // The Default slot of the first definition: a length byte and the text.
  mtest::PatchBytes(File("Standard.dat"), 512 + TFieldDefinitionLayout::Default.Offset,
                    {3, 'a', 'b', 'c'});
  auto* cursor = new TMORVATCursor(Db());
  cursor->SetTableName("Standard");
  EXPECT_EQ(ErrorOf([&] { cursor->OpenCursor(); }), ErrHeaderCorrupt);
  cursor->SetAlteringStructure(true);
  cursor->OpenCursor();
  EXPECT_THROW(cursor->InitRecord(cursor->ScratchRecord()), rtl::EConvertError);
}

TEST_F(CursorRecordTest, StringsAreTrimmedTakeTheirCaseAndAreBlankWhenEmpty) {
  std::vector<TMORVATFieldDefinition> fields = {FieldDef("Stor", dtString, 8),
                                                FieldDef("Fast", dtString, 8, sbFixed)};
  fields[0].CharCase = ccUpperCase;
  MakeFieldTable("Tekster", fields);
  for (const bool suppress : {false, true}) {
    SCOPED_TRACE(suppress);
    TMORVATCursor& cursor =
        Open("Tekster", [&](TMORVATCursor& Cursor) { Cursor.SetSuppressFieldTrimming(suppress); });
    std::uint8_t* record = cursor.ScratchRecord();
    cursor.PutField(1, record, " abc  ");
    cursor.PutField(2, record, "xy  ");
    EXPECT_EQ(Text(cursor, 1, record), suppress ? " ABC  " : " ABC");
    EXPECT_EQ(Text(cursor, 2, record), "xy  ");
    cursor.PutField(1, record, "");
    bool blank = false;
    cursor.GetField(1, record, nullptr, blank);
    EXPECT_TRUE(blank);
    delete &cursor;
  }
}

TEST_F(CursorRecordTest, ValidityOfTheStoredConstraints) {
  std::vector<TMORVATFieldDefinition> fields = {
      FieldDef("Navn", dtString, 8), FieldDef("Antal", dtInteger), FieldDef("SkalVaere", dtBoolean),
      FieldDef("MaaIkke", dtBoolean), FieldDef("Kode", dtString, 4)};
  fields[0].Required = true;
  fields[1].Minimum = "1";
  fields[1].Maximum = "10";
  fields[2].Minimum = "True";
  fields[3].Maximum = "False";
  fields[4].Minimum = "A";
  MakeFieldTable("Regler", fields);
  TMORVATCursor& cursor = Open("Regler");
  EXPECT_TRUE(cursor.HasValidityChecks());
  struct TCase {
    const char* Name;
    std::int32_t FieldNum;
    const void* Value;  // null: blank
    TMORVATErrorCode Expected;
    const char* FieldName;
  };
  const TBytes zero = LE<std::int32_t>(0), eleven = LE<std::int32_t>(11);
  const TBytes yes = LE<std::uint16_t>(1), no = LE<std::uint16_t>(0);
  const TCase cases[] = {
      {"required and blank", 1, nullptr, ErrValueRequired, "Navn"},
      {"below the minimum", 2, zero.data(), ErrBelowMinimum, "Antal"},
      {"above the maximum", 2, eleven.data(), ErrAboveMaximum, "Antal"},
      {"a blank integer is not tested", 2, nullptr, 0, ""},
      // FALSE lies below a minimum of TRUE, TRUE above a maximum of FALSE.
      {"FALSE below TRUE", 3, no.data(), ErrBelowMinimum, "SkalVaere"},
      {"TRUE above FALSE", 4, yes.data(), ErrAboveMaximum, "MaaIkke"},
      // A blank string is tested as the empty text.
      {"blank string below A", 5, nullptr, ErrBelowMinimum, "Kode"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::uint8_t* record = cursor.ScratchRecord();
    cursor.InitRecord(record);
    const TBytes five = LE<std::int32_t>(5);
    cursor.PutField(1, record, "Bo");
    cursor.PutField(2, record, five.data());
    cursor.PutField(3, record, yes.data());
    cursor.PutField(4, record, no.data());
    cursor.PutField(5, record, "B");
    cursor.CheckRecordValidity(record);
    cursor.PutField(c.FieldNum, record, c.Value);
    try {
      cursor.CheckRecordValidity(record);
      EXPECT_EQ(c.Expected, 0);
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), c.Expected);
      EXPECT_EQ(E.ErrorFieldName(), c.FieldName);
      EXPECT_EQ(E.ErrorTableName(), "Regler");
    }
  }
}

// Record IDs and auto-increment values come from the table's data header and
// wrap from the largest 32-bit value to 1; the session learns the last
// auto-increment value.
TEST_F(CursorRecordTest, RecordIDsAndAutoIncrementValuesWrapToOne) {
  MakeFieldTable("Taeller", {FieldDef("Nummer", dtInteger, 0, sbAutoInc)});
  TMORVATCursor& cursor = Open("Taeller");
  EXPECT_TRUE(cursor.HasAutoIncFields());
  std::uint8_t* record = cursor.ScratchRecord();
  cursor.SetLastRecordID(INT32_MAX);
  cursor.SetLastAutoIncID(INT32_MAX);
  cursor.InitRecord(record);
  cursor.SetRecordID(record, false);
  cursor.SetAutoIncFields(record, false);
  EXPECT_EQ(GetRecordID(record), 1);
  EXPECT_EQ(Stored(cursor, 1, record), WithNotNull(1, LE<std::int32_t>(1)));
  cursor.SetRecordID(record, true);
  cursor.SetAutoIncFields(record, true);
  EXPECT_EQ(cursor.LastRecordID(), 1);
  EXPECT_EQ(cursor.LastAutoIncID(), 1);
  EXPECT_EQ(cursor.SessionManager().SessionLastAutoInc(), 1);

  // A value given stays, and the counter follows it.
  cursor.InitRecord(record);
  const TBytes given = LE<std::int32_t>(500);
  cursor.PutField(1, record, given.data());
  cursor.SetAutoIncFields(record, false);
  cursor.SetAutoIncFields(record, true);
  EXPECT_EQ(Stored(cursor, 1, record), WithNotNull(1, given));
  EXPECT_EQ(cursor.LastAutoIncID(), 500);
  EXPECT_EQ(cursor.SessionManager().SessionLastAutoInc(), 500);
  // Record IDs are left alone when suppressed.
  cursor.SetSuppressRecordIDs(true);
  PutRecordID(record, 77);
  cursor.SetRecordID(record, false);
  EXPECT_EQ(GetRecordID(record), 77);
}

TEST_F(CursorRecordTest, TheRecordHashLeavesOutBlobAndHiddenFieldsOnlyWhereItMust) {
  std::vector<TMORVATFieldDefinition> plain = {FieldDef("Navn", dtString, 8),
                                               FieldDef("Skjult", dtInteger)};
  plain[1].Hidden = true;
  std::vector<TMORVATFieldDefinition> blobs = plain;
  blobs.push_back(FieldDef("Note", dtBlob, 0, sbMemo));
  MakeFieldTable("Plain", plain);
  MakeFieldTable("Blobs", blobs);
  struct TCase {
    const char* Table;
    bool ResultSet;
    bool LeftOut;
  };
  for (const TCase c :
       {TCase{"Plain", false, false}, TCase{"Plain", true, true}, TCase{"Blobs", false, true}}) {
    SCOPED_TRACE(std::string(c.Table) + (c.ResultSet ? " result set" : ""));
    TMORVATCursor& cursor =
        Open(c.Table, [&](TMORVATCursor& Cursor) { Cursor.SetResultSet(c.ResultSet); });
    TBytes record(static_cast<std::size_t>(cursor.RecordSize()), 0);
    cursor.PutField(1, record.data(), "Bo");
    TBytes other = record;
    const TBytes one = LE<std::int32_t>(1);
    cursor.PutField(2, other.data(), one.data());
    // The digest of the stored bytes after the header.
    const std::size_t size = static_cast<std::size_t>(cursor.PhysicalRecordSize()) - 25;
    EXPECT_EQ(cursor.CalcRecordHash(record.data()), MD5DigestBuffer(record.data() + 25, size));
    EXPECT_EQ(cursor.CalcRecordHash(other.data()) == cursor.CalcRecordHash(record.data()),
              c.LeftOut);
    delete &cursor;
  }
}

// ---------------------------------------------------------------------------
// Expression fields of a result set

class CursorExpressionTest : public CursorRecordTest {
 protected:
  void SetUp() override {
    CursorRecordTest::SetUp();
    MakeTable("Kunder", {10, 20}, /*WithBlobs=*/true);
  }

  // The table's fields and Dobbelt, the expression Beloeb * 2.
  std::vector<TMORVATFieldDefinition> Mapping(TMORVATCursor& Cursor) {
    std::vector<TMORVATFieldDefinition> fields;
    for (std::int32_t i = 1; i <= Cursor.PhysicalFieldCount(); ++i)
      fields.push_back(Cursor.GetPhysicalFieldDefinition(i));
    if (Twice.Get() == nullptr) {
      TMORVATExprToken* amount = mtest::Field("Beloeb");
      amount->SetFieldNumber(2);
      Twice.Ref() = mtest::Binary(eoMUL, "*", amount, mtest::IntConst(2));
      Twice->SetDataType(dtInteger);
      Twice->SetDataSize(4);
    }
    fields.push_back(FieldDef("Dobbelt", dtInteger));
    fields.back().FieldNum = static_cast<std::int16_t>(fields.size());
    fields.back().ExpressionField = true;
    fields.back().ExpressionTokens = Twice.Get();
    return fields;
  }

  mtest::Tree Twice;
};

TEST_F(CursorExpressionTest, ExpressionFieldsAreComputedForEveryRecordRead) {
  TMORVATCursor& cursor = Open("Kunder", [](TMORVATCursor& Cursor) { Cursor.SetResultSet(true); });
  cursor.SetFieldMapping(Mapping(cursor));
  EXPECT_TRUE(cursor.HasExpressionFields());
  EXPECT_EQ(cursor.FieldCount(), 4);
  // The expression field lies after the stored record.
  EXPECT_EQ(cursor.GetFieldDefinition(4).Offset, cursor.PhysicalRecordSize());
  EXPECT_EQ(cursor.RecordSize(), cursor.PhysicalRecordSize() + 5);

  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()), 0xEE);
  cursor.RunOperation([&] { cursor.ReadRecordIntoBuffer(2, record.data()); });
  EXPECT_EQ(Stored(cursor, 4, record.data()), WithNotNull(1, LE<std::int32_t>(40)));
  const TBytes seven = LE<std::int32_t>(7);
  cursor.PutField(2, record.data(), seven.data());
  EXPECT_EQ(Stored(cursor, 4, record.data()), WithNotNull(1, LE<std::int32_t>(14)));

  // A BLOB column is read through the cursor's BLOB handles: a value being
  // written, as it is now.
  std::vector<TMORVATFieldDefinition> fields = Mapping(cursor);
  TMORVATExprToken* note = mtest::Field("Note", dtBlob);
  note->SetFieldNumber(3);
  mtest::Tree copy(note);
  fields.push_back(FieldDef("Kopi", dtString, 20));
  fields.back().FieldNum = static_cast<std::int16_t>(fields.size());
  fields.back().ExpressionField = true;
  fields.back().ExpressionTokens = copy.Get();
  cursor.SetFieldMapping(fields);
  record.assign(static_cast<std::size_t>(cursor.RecordSize()), 0);
  cursor.OpenBlob(3, record.data(), BlobOpenWrite);
  cursor.PutBlob(3, record.data(), 0, "Hej", 3);
  cursor.PutField(1, record.data(), "Bob");
  EXPECT_EQ(Text(cursor, 5, record.data()), "Hej");
}

// The cursor's own record buffers take the expression fields too: the
// current record is read again with its computed values after the mapping,
// and after the default mapping.
TEST_F(CursorExpressionTest, TheCursorsRecordBuffersHoldTheExpressionFields) {
  TMORVATCursor& cursor = Open("Kunder", [](TMORVATCursor& Cursor) { Cursor.SetResultSet(true); });
  for (const bool byDefault : {false, true}) {
    SCOPED_TRACE(byDefault);
    cursor.SetFieldMapping(Mapping(cursor));
    if (byDefault) cursor.SetDefaultFieldMapping();
    cursor.RunOperation([&] { cursor.ForceRefresh(); });
    EXPECT_EQ(Stored(cursor, 4, cursor.CurrentRecord()), WithNotNull(1, LE<std::int32_t>(20)));
    cursor.InitRecord(cursor.ScratchRecord());
    cursor.ClearRecord(cursor.LastRecord());
    const TBytes seven = LE<std::int32_t>(7);
    cursor.PutField(2, cursor.ScratchRecord(), seven.data());
    EXPECT_EQ(Stored(cursor, 4, cursor.ScratchRecord()), WithNotNull(1, LE<std::int32_t>(14)));
  }
}

TEST_F(CursorExpressionTest, MappingsAreVerifiedAndKeptInsideTheRecord) {
  TMORVATCursor& cursor = Open("Kunder", [](TMORVATCursor& Cursor) { Cursor.SetResultSet(true); });
  const std::int32_t size = cursor.RecordSize();
  std::vector<TMORVATFieldDefinition> fields = Mapping(cursor);
  struct TCase {
    const char* Name;
    std::function<void(std::vector<TMORVATFieldDefinition>&)> Change;
    TMORVATErrorCode Expected;
  };
  const TCase cases[] = {
      {"a stored field outside the slot",
       [&](auto& Fields) { Fields[1].Offset = static_cast<std::uint16_t>(size - 2); },
       ErrInvalidFieldDefinition},
      {"two fields of one name", [](auto& Fields) { Fields[3].FieldName = "navn"; },
       ErrDuplicateFieldName},
      {"no data type", [](auto& Fields) { Fields[3].DataType = dtUnknown; },
       ErrInvalidFieldDefinition},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<TMORVATFieldDefinition> changed = fields;
    c.Change(changed);
    EXPECT_EQ(ErrorOf([&] { cursor.SetFieldMapping(changed); }), c.Expected);
    EXPECT_EQ(cursor.FieldCount(), 3);
    EXPECT_EQ(cursor.RecordSize(), size);
  }
  // The default mapping places the expression fields and gives the table's
  // origins.
  cursor.SetFieldMapping(fields);
  EXPECT_TRUE(cursor.GetFieldDefinition(1).FieldOrigin.Empty());
  cursor.SetDefaultFieldMapping();
  EXPECT_EQ(cursor.GetFieldDefinition(1).FieldOrigin.View(), "Kunder.Navn");
  EXPECT_EQ(cursor.GetFieldDefinition(4).Offset, size);
  EXPECT_EQ(cursor.RecordSize(), size + 5);
}

}  // namespace
}  // namespace morvat::cursor_record_test
