/*
 * Tests how index keys are built from records, compared, padded into range bounds and kept while a
 * cursor switches indexes. A test opens the record layout over a small table, loads an index
 * definition into the key builder, makes records and turns them into key bytes, which it checks
 * directly or compares. The layout has to be open before a record is made or a definition loaded,
 * and keys made under one definition are compared under the same one. A second fixture adds a real
 * index file, changes its definitions or the layout between loads, and checks the builder against
 * a new one that has loaded nothing before.
 */
#include "engine/cursor/key_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/cursor/cursor_test_table.h"
#include "engine/cursor/record_layout.h"
#include "engine/storage/index_file.h"
#include "engine/storage/test_engine.h"
#include "testing/engine/fake_table.h"

namespace morvat::test::key_builder_test {
namespace {

constexpr std::uint32_t EnglishUS = 1033;
constexpr std::uint32_t Danish = 1030;

// Field numbers of the test table.
constexpr std::int16_t Nummer = 1;  // integer
constexpr std::int16_t Navn = 2;    // string of 5 characters (6 bytes)
constexpr std::int16_t Notat = 3;   // BLOB

// An aggregate, so that a test can write {{Nummer, true}, {Navn}} for a descending field followed
// by an ascending one.
struct TKeyField {
  std::int16_t FieldNum;
  bool Descending = false;
};

class KeyBuilderTest : public mtest::EngineTest {
 protected:
  // The order of the Add calls gives the fields their numbers 1 to 3, which the constants above
  // and the lookups by FieldNum - 1 depend on.
  KeyBuilderTest() {
    table.Add("Nummer", dtInteger);
    table.Add("Navn", dtString, 5);
    table.Add("Notat", dtBlob, 0, sbMemo);
  }

  // With the default locale 0 text is compared by its bytes; the linguistic tests pass a locale
  // instead. A layout that is already open is closed by the caller first.
  void OpenTable(std::int32_t LocaleID = 0) {
    layout.Open(table.Fields, table.RecordLength(), LocaleID);
  }

  // An index on the fields, its key size from its fields.
  TMORVATIndexDefinition Index(std::initializer_list<TKeyField> Fields, bool Unique = true,
                               bool CaseInsensitive = false) const {
    // The key size is the sum of the fields' sizes, plus 4 for the record ID tail when the index
    // is not unique. An integer takes 1 + 4 bytes and Navn 1 + 6, so a non-unique index on both
    // has 5 + 7 + 4 = 16. Tests of damaged definitions start from this result and then spoil one
    // part of it.
    TMORVATIndexDefinition index;
    index.KeyUnique = Unique;
    index.KeyCaseInsensitive = CaseInsensitive;
    for (const TKeyField& field : Fields) {
      index.KeyFields[index.KeyFieldCount] = field.FieldNum;
      index.KeyDescendingFields[index.KeyFieldCount] = field.Descending;
      ++index.KeyFieldCount;
    }
    const auto lookup = [this](std::int16_t FieldNum) -> const TMORVATFieldDefinition* {
      return FieldNum >= 1 && FieldNum <= 3 ? &table.Fields[FieldNum - 1] : nullptr;
    };
    index.KeySize = static_cast<std::uint16_t>(CalcKeyFieldsSize(index, lookup) + (Unique ? 0 : 4));
    return index;
  }

  void Select(const TMORVATIndexDefinition& Index, std::uint8_t IndexPos = 1) {
    keys.LoadKeyDefinition(IndexPos, Index, layout);
  }

  // A record with the number (blank when none), the name (blank when null)
  // and the record ID.
  TBytes Record(std::optional<std::int32_t> Number, const char* Name, std::int32_t ID = 1) {
    // The buffer takes its size from the layout, so OpenTable must have run. The record is cleared
    // before any field is put in, and a field that is not put stays null, which the key shows as a
    // leading 0 byte.
    TBytes record(layout.RecordSize());
    layout.ClearRecord(record.data());
    if (Number) layout.PutField(Nummer, record.data(), LE<std::int32_t>(*Number).data());
    if (Name != nullptr) layout.PutField(Navn, record.data(), Name);
    PutRecordID(record.data(), ID);
    return record;
  }

  TBytes Key(const TBytes& Record) const {
    // The buffer starts as 0xEE, so a key byte that GetKeyValues leaves unwritten shows up as a
    // wrong value instead of passing for a zero. It is cut to the key size of the index loaded at
    // that moment.
    TBytes key(MaxKeyBufferSize, 0xEE);
    keys.GetKeyValues(Record.data(), key.data());
    key.resize(keys.KeySize());
    return key;
  }

  // A negative Length stands for the whole key. Zero is a length of its own: it compares nothing,
  // so the keys count as equal.
  int Compare(const TBytes& Key1, const TBytes& Key2, std::int32_t Length = -1) const {
    return keys.CompareKeys(Key1.data(), Key2.data(), Length < 0 ? keys.KeySize() : Length);
  }

  TTestTable table;
  // Declared after the table it is made from, so that the table is constructed first and destroyed
  // last.
  TMORVATRecordLayout layout{table};
  TMORVATKeyBuilder keys;
};

// Each key field is a not-null byte followed by its value. Integers are stored highest byte first
// with the sign bit turned round, so that plain byte order is numeric order: -2 is FF FF FF FE and
// becomes 7F FF FF FE, below 80 00 00 00 for 0. A descending field has the same bytes as an
// ascending one, since its direction is applied when keys are compared. The record ID tail is
// coded like an integer but has no not-null byte, while a record ID that is a key field has one.
TEST_F(KeyBuilderTest, KeyBytesOfRecords) {
  OpenTable();
  struct Case {
    const char* Name;
    TMORVATIndexDefinition Index;
    std::uint8_t IndexPos;
    TBytes Record;
    TBytes Expected;
  };
  // The record IDs 258 and 300 need two bytes (01 02 and 01 2C), so a wrong byte order would show.
  // A NULL integer still gets 80 00 00 00 after its 0 byte, the same value bytes as the number 0.
  const Case cases[] = {
      {"NULL integer", Index({{Nummer}}), 1, Record(std::nullopt, "x"), {0x00, 0x80, 0, 0, 0}},
      {"integer 0", Index({{Nummer}}), 1, Record(0, "x"), {0x01, 0x80, 0, 0, 0}},
      {"integer -1", Index({{Nummer}}), 1, Record(-1, "x"), {0x01, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"descending integer 5", Index({{Nummer, true}}), 1, Record(5, "x"), {0x01, 0x80, 0, 0, 5}},
      {"automatic primary index",
       AutoPrimaryIndexDefinition,
       0,
       Record(1, "x", 258),
       {0x01, 0x80, 0x00, 0x01, 0x02}},
      {"non-unique string with record ID tail",
       Index({{Navn}}, false),
       1,
       Record(1, "Bo", 7),
       {0x01, 'B', 'o', 0, 0, 0, 0, 0x80, 0, 0, 7}},
      {"blank string", Index({{Navn}}), 1, Record(1, nullptr), {0x00, 0, 0, 0, 0, 0, 0}},
      {"case-insensitive string upper-cased",
       Index({{Navn}}, true, true),
       1,
       Record(1, "ab\xe6"),
       {0x01, 'A', 'B', 0xC6, 0, 0, 0}},
      {"two fields, the first descending",
       Index({{Nummer, true}, {Navn}}),
       1,
       Record(-2, "x"),
       {0x01, 0x7F, 0xFF, 0xFF, 0xFE, 0x01, 'x', 0, 0, 0, 0, 0}},
      {"record ID as a key field",
       Index({{Navn}, {RecordIDFieldNum}}),
       1,
       Record(1, "a", -1),
       {0x01, 'a', 0, 0, 0, 0, 0, 0x01, 0x7F, 0xFF, 0xFF, 0xFF}},
      // Keys of integer fields alone are made without clearing them first:
      // every byte is written.
      {"integer and record ID",
       Index({{Nummer}, {RecordIDFieldNum}}),
       1,
       Record(-2, "x", 300),
       {0x01, 0x7F, 0xFF, 0xFF, 0xFE, 0x01, 0x80, 0x00, 0x01, 0x2C}},
      {"NULL integer and record ID",
       Index({{Nummer}, {RecordIDFieldNum}}),
       1,
       Record(std::nullopt, "x", 2),
       {0x00, 0x80, 0, 0, 0, 0x01, 0x80, 0, 0, 2}},
      {"non-unique integer with record ID tail",
       Index({{Nummer}}, false),
       1,
       Record(3, "x", 9),
       {0x01, 0x80, 0, 0, 3, 0x80, 0, 0, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Select(c.Index, c.IndexPos);
    // Checked before the bytes, because Key cuts its result to this size. A failure here ends the
    // whole test, not just the case.
    ASSERT_EQ(keys.KeySize(), c.Expected.size());
    EXPECT_EQ(Key(c.Record), c.Expected);
  }
}

TEST_F(KeyBuilderTest, KeyOrders) {
  OpenTable();
  struct Case {
    const char* Name;
    TMORVATIndexDefinition Index;
    TBytes Record1;
    TBytes Record2;
    int Expected;
  };
  // INT32_MIN is the sharpest test of NULL: it is coded as 00 00 00 00, below the 80 00 00 00 that
  // a NULL carries, so only the not-null byte in front puts NULL first. Under a descending field
  // that byte is turned round as well, and NULL comes last.
  const Case cases[] = {
      {"NULL before 0", Index({{Nummer}}), Record(std::nullopt, "x"), Record(0, "x"), -1},
      {"NULL before the lowest integer", Index({{Nummer}}), Record(std::nullopt, "x"),
       Record(INT32_MIN, "x"), -1},
      {"-1 before 1", Index({{Nummer}}), Record(-1, "x"), Record(1, "x"), -1},
      {"descending: 5 before 3", Index({{Nummer, true}}), Record(5, "x"), Record(3, "x"), -1},
      {"descending: NULL after every value", Index({{Nummer, true}}), Record(std::nullopt, "x"),
       Record(INT32_MIN, "x"), 1},
      {"non-unique ties broken by record ID", Index({{Navn}}, false), Record(1, "Bo", 9),
       Record(1, "Bo", 7), 1},
      {"the record ID tail is never descending", Index({{Navn, true}}, false), Record(1, "Bo", 7),
       Record(1, "Bo", 9), -1},
      {"second field decides after equal first", Index({{Nummer}, {Navn, true}}), Record(4, "a", 1),
       Record(4, "b", 2), 1},
      {"first field decides before the second", Index({{Nummer}, {Navn, true}}), Record(3, "a"),
       Record(4, "b"), -1},
      {"automatic primary index by record ID", AutoPrimaryIndexDefinition, Record(1, "x", 255),
       Record(1, "x", 256), -1},
      {"case-insensitive: abc equals ABC", Index({{Navn}}, true, true), Record(1, "abc"),
       Record(1, "ABC"), 0},
      {"case-sensitive: ABC before abc", Index({{Navn}}), Record(1, "abc"), Record(1, "ABC"), 1},
      {"byte order: e before \xe9", Index({{Navn}}), Record(1, "Rene"), Record(1, "Ren\xe9"), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The automatic primary index is loaded at position 0 and the others at 1, the same positions
    // as in the test of the key bytes.
    Select(c.Index, c.Index.KeyFields[0] == RecordIDFieldNum ? 0 : 1);
    const TBytes key1 = Key(c.Record1);
    const TBytes key2 = Key(c.Record2);
    EXPECT_EQ(Compare(key1, key2), c.Expected);
    // The comparison must be symmetric: with the keys exchanged, -1 becomes 1 and 0 stays 0.
    EXPECT_EQ(Compare(key2, key1), -c.Expected);
  }
}

TEST_F(KeyBuilderTest, LinguisticLocaleIgnoresAccentsButNotCase) {
  OpenTable(EnglishUS);
  Select(Index({{Navn}}));
  EXPECT_EQ(Compare(Key(Record(1, "Ren\xe9")), Key(Record(1, "Rene"))), 0);
  // By bytes \xe9 is above 'e', which would put this name after Renb. With the accent ignored, the
  // first three letters are equal and 'a' before 'b' decides.
  EXPECT_EQ(Compare(Key(Record(1, "R\xe9na")), Key(Record(1, "Renb"))), -1);
  // Only a difference is required; which of the two cases comes first is left open.
  EXPECT_NE(Compare(Key(Record(1, "rene")), Key(Record(1, "Rene"))), 0);
  // The not-null byte still comes first; a descending field turns both round.
  EXPECT_EQ(Compare(Key(Record(1, nullptr)), Key(Record(1, "a"))), -1);
  Select(Index({{Navn, true}, {Nummer}}));
  EXPECT_EQ(Compare(Key(Record(1, "R\xe9na")), Key(Record(1, "Renb"))), 1);
  // The names are equal under this locale, so the second field decides: 1 before 2, ascending
  // although the first field is descending.
  EXPECT_EQ(Compare(Key(Record(1, "Ren\xe9")), Key(Record(2, "Rene"))), -1);

  // A case-insensitive index stores the linguistically upper-cased text.
  Select(Index({{Navn}}, true, true));
  const TBytes key = Key(Record(1,
                                "\xe6"
                                "ble"));
  EXPECT_EQ(key, (TBytes{0x01, 0xC6, 'B', 'L', 'E', 0, 0}));
  EXPECT_EQ(Compare(key, Key(Record(1,
                                    "\xc6"
                                    "BLE"))),
            0);
}

TEST_F(KeyBuilderTest, CompareLengthEndingInsideAField) {
  OpenTable();
  Select(Index({{Navn}, {Nummer}}));
  const TBytes abcd = Key(Record(1, "ABCD"));
  const TBytes abce = Key(Record(2, "ABCE"));
  // Lengths count key bytes, not characters. Length 4 stops before the D and E that tell the two
  // names apart, and length 5 takes them in.
  EXPECT_EQ(Compare(abcd, abce, 4), 0);  // the not-null byte and ABC
  EXPECT_EQ(Compare(abcd, abce, 5), -1);
  EXPECT_EQ(Compare(abcd, abce, 0), 0);
  // Over the first field only, the second does not count.
  const TBytes abcd2 = Key(Record(2, "ABCD"));
  // The length of the first field is 1 + 6 = 7, which leaves out Nummer, the one place where these
  // two keys differ.
  EXPECT_EQ(Compare(abcd, abcd2, keys.PartialCompareLength(1, 0)), 0);
  EXPECT_EQ(Compare(abcd, abcd2), -1);

  // The same under a linguistic locale: a prefix of the text counts.
  layout.Close();
  OpenTable(Danish);
  Select(Index({{Navn}, {Nummer}}));
  EXPECT_EQ(Compare(Key(Record(1, "ABCD")), Key(Record(2, "ABCE")), 4), 0);
  EXPECT_EQ(Compare(Key(Record(1, "ABCD")), Key(Record(2, "ABCE")), 5), -1);
}

// Switching back to an index loaded before takes what its definition and
// the layout are now, not what they were when it was last active.
TEST_F(KeyBuilderTest, AnIndexLoadedAgainFollowsWhatChangedMeanwhile) {
  OpenTable();
  Select(Index({{Nummer}}), 1);
  Select(Index({{Navn}}), 2);
  // Position 1 is loaded again with an equal definition after position 2 was active. Its keys must
  // be integers of 5 bytes again, with nothing left from the string index.
  Select(Index({{Nummer}}), 1);
  EXPECT_EQ(Key(Record(5, "x")), (TBytes{0x01, 0x80, 0, 0, 5}));
  EXPECT_EQ(Compare(Key(Record(5, "x")), Key(Record(3, "x"))), 1);

  // The definition at the same position changed while the other was active.
  Select(Index({{Navn}}), 2);
  // The same position and key size as before, but now descending, so 5 comes before 3. A builder
  // that recognised an index by its position alone would still give 1 here.
  Select(Index({{Nummer, true}}), 1);
  EXPECT_EQ(Compare(Key(Record(5, "x")), Key(Record(3, "x"))), -1);
  EXPECT_TRUE(keys.Definition().KeyDescendingFields[0]);

  // The layout was opened again under a linguistic locale.
  Select(Index({{Navn}}), 1);
  Select(Index({{Nummer}}), 2);
  layout.Close();
  OpenTable(Danish);
  Select(Index({{Navn}}), 1);
  // The definition at position 1 equals the one loaded before the layout was opened again, so only
  // the locale can tell the two apart. Under the earlier plain order the names below would differ
  // by their last byte.
  EXPECT_FALSE(keys.PlainOrder());
  EXPECT_EQ(Compare(Key(Record(1, "Ren\xe9")), Key(Record(1, "Rene"))), 0);
}

// A table's index file beside the layout, as a cursor switches between its
// indexes: a user primary index on Nummer, ByNavn (non-unique), Ned
// (Nummer descending) and Begge (Navn, Nummer).
class KeptIndexTest : public KeyBuilderTest {
 protected:
  // Members are destroyed only after TearDown has run, so the index file is released here, ahead
  // of the base fixture's own teardown.
  void TearDown() override {
    file.reset();
    KeyBuilderTest::TearDown();
  }

  // The layout opened over the test table, and a new index file.
  void MakeTable() {
    // Gives each case a new start, whatever the one before did to the layout or the file. On the
    // first call the layout has not been opened yet, and Close has to accept that.
    layout.Close();
    OpenTable();
    file.reset();
    // The counter gives every call a file name of its own, so no case meets the index file of an
    // earlier one.
    fileName = File("kunder" + std::to_string(++made) + ".idx");
    file = NewIndexFile();
    file->CreateFile();
    // The order of adding sets the positions the tests use: the primary index is 0, ByNavn 1, Ned
    // 2 and Begge 3.
    file->AddPrimaryIndex(Index({{Nummer}}));
    file->AddSecondaryIndex(Named("ByNavn", Index({{Navn}}, false)));
    file->AddSecondaryIndex(Named("Ned", Index({{Nummer, true}})));
    file->AddSecondaryIndex(Named("Begge", Index({{Navn}, {Nummer}})));
    file->WriteHeader(true);
    file->WriteIndexDefinitions(true);
    // Opened again, shared with the other objects on it.
    file->CloseFile();
    file->OpenFile();
  }

  // An object on the index file, as another process has one.
  std::unique_ptr<TMORVATIndexFile> NewIndexFile() {
    auto index = std::make_unique<TMORVATIndexFile>(&owner);
    index->SetFileName(fileName);
    // The lookup captures the fixture, so the index file must not outlive it. It answers from
    // table even when a case opens the layout over other fields.
    index->SetFieldLookup([this](std::int16_t FieldNum) -> const TMORVATFieldDefinition* {
      return FieldNum >= 1 && FieldNum <= 3 ? &table.Fields[FieldNum - 1] : nullptr;
    });
    return index;
  }

  // Takes the definition by value, so the name is set on a copy and the caller's definition keeps
  // its own.
  static TMORVATIndexDefinition Named(const char* Name, TMORVATIndexDefinition Definition) {
    Definition.IndexName = Name;
    return Definition;
  }

  // The active index is what loading the index file's definition at the
  // position afresh over the layout makes: definition, sizes, keys, order.
  void ExpectAsLoadedAfresh(std::uint8_t IndexPos) {
    SCOPED_TRACE("index " + std::to_string(IndexPos));
    // A builder made here has no earlier index to take back, so what it holds comes from the
    // file's present definition and the present layout.
    TMORVATKeyBuilder fresh;
    fresh.LoadKeyDefinition(IndexPos, file->GetIndexDefinition(IndexPos), layout);
    ASSERT_EQ(keys.IndexPos(), IndexPos);
    EXPECT_EQ(keys.Definition(), fresh.Definition());
    ASSERT_EQ(keys.KeySize(), fresh.KeySize());
    EXPECT_EQ(keys.KeyFieldCount(), fresh.KeyFieldCount());
    EXPECT_EQ(keys.PlainOrder(), fresh.PlainOrder());
    // Chosen so that a change of field, direction or locale can show. By bytes the first name
    // comes after the second; under a linguistic locale the names are equal, and the next key
    // field or the record ID decides.
    const TBytes records[] = {Record(5, "Ren\xe9", 7), Record(3, "Rene", 9)};
    TBytes expected[2];
    for (int i = 0; i < 2; ++i) {
      // Filled with 0 where Key fills with 0xEE, so a byte that both builders left unwritten would
      // still differ.
      expected[i].assign(fresh.KeySize(), 0);
      fresh.GetKeyValues(records[i].data(), expected[i].data());
      EXPECT_EQ(Key(records[i]), expected[i]);
    }
    // Both builders compare the same bytes, those of the fresh one, so a difference here lies in
    // the ordering and not in how the keys were made.
    EXPECT_EQ(Compare(expected[0], expected[1]),
              fresh.CompareKeys(expected[0].data(), expected[1].data(), fresh.KeySize()));
  }

  // Declared before the index file, which is given its address, and so destroyed after it.
  mtest::TFakeTable owner;
  std::string fileName;
  int made = 0;
  std::unique_ptr<TMORVATIndexFile> file;
};

// The index loaded before the active one is taken back only as it would be
// loaded now: each way the index file's definitions or the layout's fields
// change in between makes it be worked out again.
TEST_F(KeptIndexTest, AnIndexTakenBackFollowsEveryChangeOfDefinitionsAndFields) {
  // Fields 1 and 2 swapped, with Kode a string of key size 5 like Nummer's.
  TTestTable restructured;
  // Three characters take 4 bytes, and with the not-null byte the field takes 5, as an integer
  // does. The key size therefore cannot reveal that field 1 is now another one.
  restructured.Add("Kode", dtString, 3);
  restructured.Add("Navn", dtString, 5);
  restructured.Add("Notat", dtBlob, 0, sbMemo);
  // Makes a change through a second object on the same file, writes it and closes it. The case
  // that calls this then has file read the definitions again, by itself or by opening anew.
  const auto elsewhere = [this](const std::function<void(TMORVATIndexFile&)>& Change) {
    auto other = NewIndexFile();
    other->OpenFile();
    Change(*other);
    other->WriteHeader(true);
    other->WriteIndexDefinitions(true);
    other->CloseFile();
  };
  // Prepare runs before the two loads and Change after them. An empty Prepare is skipped, but
  // Change is called without a test, so every case has to set it.
  struct Case {
    const char* Name;
    // Loaded before the change, the first one kept, the second active.
    std::uint8_t Kept;
    std::uint8_t Active;
    std::function<void()> Prepare;
    std::function<void()> Change;
  };
  const Case cases[] = {
      {"a definition set anew",
       1,
       2,
       {},
       [&] {
         // Only the direction changes. Position, name, field and key size (7 + 4 = 11) stay as
         // they were, so a comparison of those would miss it.
         file->SetIndexDefinition(1, Named("ByNavn", Index({{Navn, true}}, false)));
       }},
      {"key fields updated",
       1,
       2,
       {},
       [&] {
         // This one also changes the size: the index becomes unique and loses its tail, going from
         // 11 bytes to 7.
         file->UpdateIndexDefinition(1, Named("Op", Index({{Navn, true}})));
       }},
      {"an index before deleted: the later ones move down",
       1,
       2,
       {},
       [&] { file->DeleteIndex(1, true); }},
      {"the last index deleted and another added in its place",
       3,
       1,
       {},
       [&] {
         file->DeleteIndex(3, true);
         // The new index takes the freed position 3, with a key of 7 bytes where Begge had 7 + 5 =
         // 12.
         file->AddSecondaryIndex(Named("Ny", Index({{Navn}})));
       }},
      {"the primary index of the table's own dropped",
       0,
       1,
       {},
       [&] { file->DeleteIndex(PrimaryIndexPos, false); }},
      {"another primary index added", 0, 1, [&] { file->DeleteIndex(PrimaryIndexPos, false); },
       [&] {
         file->AddPrimaryIndex(Index({{Navn}, {Nummer}}));
       }},
      {"read again after another process changed them",
       1,
       2,
       {},
       [&] {
         elsewhere([&](TMORVATIndexFile& Other) {
           Other.SetIndexDefinition(1, Named("ByNavn", Index({{Navn}}, true, true)));
         });
         file->ReadIndexDefinitions();
       }},
      {"the file opened again after another process deleted an index",
       1,
       2,
       {},
       [&] {
         elsewhere([](TMORVATIndexFile& Other) { Other.DeleteIndex(1, true); });
         file->CloseFile();
         file->OpenFile();
       }},
      {"a key field count mended by a repair", 1, 2,
       [&] {
         // The definition names two key fields but counts one, and its size of 11 is that of Navn
         // and the tail. It thus loads as an index on Navn alone until the repair.
         TMORVATIndexDefinition first = Named("ByNavn", Index({{Navn}, {Nummer}}, false));
         first.KeyFieldCount = 1;
         first.KeySize = 11;
         file->SetIndexDefinition(1, first);
       },
       [&] { file->RepairHeader([](const std::string&) {}, /*VerifyOnly=*/false); }},
      {"the layout opened again under a linguistic locale",
       1,
       2,
       {},
       [&] {
         layout.Close();
         OpenTable(Danish);
       }},
      {"the table restructured: another field 1 of the same key size",
       0,
       2,
       {},
       [&] {
         layout.Close();
         // Record still writes the number's four bytes into field 1, which the layout now reads as
         // text. The key keeps its 5 bytes but not its contents, so a primary index taken back as
         // an integer would give wrong keys.
         layout.Open(restructured.Fields, restructured.RecordLength(), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The table and file are made anew for each case, while keys lives on through all of them and
    // still holds what the previous case loaded.
    MakeTable();
    if (c.Prepare) c.Prepare();
    // The order matters: the kept index goes first, so that the second load makes it the one
    // before the active index when the change comes.
    keys.LoadIndex(c.Kept, *file, layout);
    keys.LoadIndex(c.Active, *file, layout);
    c.Change();
    // The kept one, then the one active before the change, then the kept
    // one again: taken back unchanged this time.
    for (const std::uint8_t pos : {c.Kept, c.Active, c.Kept}) {
      keys.LoadIndex(pos, *file, layout);
      ExpectAsLoadedAfresh(pos);
    }
  }
}

// Switching round every index, in changing orders, takes each back as it is
// loaded afresh (its own definition and keys, never another's); a change of
// one definition is followed by the next load of each index.
TEST_F(KeptIndexTest, IndexesTakenBackInTurnsAreEachTheirOwn) {
  MakeTable();
  // The rounds load an active index again (2, 2 and 3, 3), and where one round follows another
  // they return to the index just left (3, 0, 3 and 2, 1, 2). Each run ends on 0 and the next
  // starts with it.
  const std::uint8_t rounds[][5] = {
      {0, 1, 2, 3, 0}, {3, 1, 0, 2, 1}, {2, 2, 0, 3, 3}, {1, 0, 3, 2, 0}};
  const auto run = [&] {
    for (const auto& round : rounds)
      for (const std::uint8_t pos : round) {
        keys.LoadIndex(pos, *file, layout);
        ExpectAsLoadedAfresh(pos);
      }
  };
  run();
  // Ned moves from Nummer to Navn, so its key grows from 5 bytes to 7. The other three definitions
  // stay, and their keys must too.
  file->SetIndexDefinition(2, Named("Ned", Index({{Navn, true}})));
  run();
  // Physical order in between keeps nothing from the index before it.
  keys.LoadIndex(PhysicalOrderIndexPos, *file, layout);
  EXPECT_TRUE(keys.IsPhysicalOrder());
  run();
}

TEST_F(KeyBuilderTest, PartialCompareLength) {
  OpenTable();
  Select(Index({{Nummer}, {Navn}}, false));
  EXPECT_EQ(keys.PartialCompareLength(0, 0), 0);
  EXPECT_EQ(keys.PartialCompareLength(1, 0), 5);
  // The whole first field, then the not-null byte and three characters of the second: 5 + 1 + 3 =
  // 9.
  EXPECT_EQ(keys.PartialCompareLength(1, 3), 9);
  EXPECT_EQ(keys.PartialCompareLength(2, 0), 12);
  // A field count above the number of key fields is cut to it, which gives 5 + 7 = 12 out of the
  // 16 bytes of the key.
  EXPECT_EQ(keys.PartialCompareLength(9, 0), 12);  // never the record ID tail
}

TEST_F(KeyBuilderTest, PaddingWithADescendingSecondField) {
  OpenTable();
  Select(Index({{Nummer}, {Navn, true}}, false));
  TBytes low = Key(Record(5, "mmm"));
  TBytes high = low;
  // Padding starts at byte 5, after Nummer. The two results are the bounds of all keys with the
  // number 5, whatever their name and record ID.
  keys.FillKeyRemainderLow(low.data(), 5);
  keys.FillKeyRemainderHigh(high.data(), 5);
  // A descending field's lowest value is its highest bytes; the tail is not.
  EXPECT_EQ(low,
            (TBytes{0x01, 0x80, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  EXPECT_EQ(high, (TBytes{0x01, 0x80, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));

  for (const char* name : {static_cast<const char*>(nullptr), "", "a", "zzzzz", "\xff\xff"}) {
    SCOPED_TRACE(name == nullptr ? "NULL" : name);
    // INT32_MAX itself is left out. Its tail is FF FF FF FF, the same as the high padding, and
    // with a NULL name, whose field is all zeros as well, the key would equal the bound instead of
    // lying below it.
    for (const std::int32_t id : {1, INT32_MAX - 1}) {
      const TBytes key = Key(Record(5, name, id));
      EXPECT_EQ(Compare(low, key), -1);
      EXPECT_EQ(Compare(high, key), 1);
    }
  }
  // The bounds must not reach the neighbouring numbers: a key with 4 lies before the low one, and
  // a key with 6 after the high one.
  EXPECT_EQ(Compare(Key(Record(4, "a")), low), -1);
  EXPECT_EQ(Compare(Key(Record(6, nullptr)), high), 1);

  // Padding from inside a field fills only its rest.
  TBytes partial = Key(Record(5, "ab"));
  // Length 7 covers Nummer, the not-null byte and 'a'. The 'b' after them is overwritten with 0,
  // the highest value of a descending field, and the ascending tail gets 0xFF.
  keys.FillKeyRemainderHigh(partial.data(), 7);
  EXPECT_EQ(partial,
            (TBytes{0x01, 0x80, 0, 0, 5, 0x01, 'a', 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(KeyBuilderTest, PaddingUsesTheLocalesCharacters) {
  OpenTable(Danish);
  const TMORVATLocaleCharMap& map = Engine().GetLocaleCharMap(Danish);
  // The first and last characters of the locale's map serve as the lowest and highest text. The
  // not-null byte is still padded with 0 or 0xFF, as in plain order.
  const auto first = static_cast<std::uint8_t>(map.front());
  const auto last = static_cast<std::uint8_t>(map.back());
  Select(Index({{Nummer}, {Navn, true}}));
  TBytes low = Key(Record(5, "mmm"));
  TBytes high = low;
  keys.FillKeyRemainderLow(low.data(), 5);
  keys.FillKeyRemainderHigh(high.data(), 5);
  EXPECT_EQ(low, (TBytes{0x01, 0x80, 0, 0, 5, 0xFF, last, last, last, last, last, last}));
  EXPECT_EQ(high, (TBytes{0x01, 0x80, 0, 0, 5, 0, first, first, first, first, first, first}));
  // The letters \xc6, \xd8 and \xc5 end the Danish alphabet, so they press hardest against the
  // bound made of the map's last character.
  for (const char* name : {"a", "\xe5", "zzzzz", "\xc6\xd8\xc5"}) {
    SCOPED_TRACE(name);
    const TBytes key = Key(Record(5, name));
    EXPECT_EQ(Compare(low, key), -1);
    EXPECT_EQ(Compare(high, key), 1);
  }
}

TEST_F(KeyBuilderTest, FullTextKeys) {
  OpenTable();
  TMORVATIndexDefinition text = TextIndexDefinition;
  // The key size comes with the copied definition and is not worked out from the field: a word has
  // room for 61 bytes although Navn holds only 5 characters.
  text.KeyFieldCount = 1;
  text.KeyFields[0] = Navn;
  Select(text, TextIndexPos);
  ASSERT_EQ(keys.KeySize(), 68);
  // 1, the field number, the word (61 bytes), the record ID.
  const auto textKey = [](std::uint16_t field, std::string_view word, std::int32_t id) {
    // Builds the key by hand, without GetKeyValues: 1 + 2 + 61 + 4 = 68 bytes. The field number is
    // stored highest byte first, and the word is padded with zeros, so a word comes before its
    // longer forms. Nothing checks the word's length, which must stay within 61 bytes.
    TBytes key(68, 0);
    key[0] = 1;
    key[1] = static_cast<std::uint8_t>(field >> 8);
    key[2] = static_cast<std::uint8_t>(field);
    std::copy(word.begin(), word.end(), key.begin() + 3);
    key[64] = static_cast<std::uint8_t>((id >> 24) ^ 0x80);
    key[65] = static_cast<std::uint8_t>(id >> 16);
    key[66] = static_cast<std::uint8_t>(id >> 8);
    key[67] = static_cast<std::uint8_t>(id);
    return key;
  };
  // ZEBRA comes after ABE, but field 2 before field 3 decides first. If the length of 1 were
  // applied, only the equal first bytes would be compared and the result would be 0.
  EXPECT_EQ(Compare(textKey(2, "ZEBRA", 1), textKey(3, "ABE", 1), 1), -1);  // length unused
  EXPECT_EQ(Compare(textKey(2, "ABE", 9), textKey(2, "ABEKAT", 1)), -1);
  EXPECT_EQ(Compare(textKey(2, "ABE", 9), textKey(2, "ABE", 7)), 1);

  TBytes low = textKey(2, "AB", 5);
  TBytes high = low;
  keys.FillKeyRemainderLow(low.data(), 2);
  keys.FillKeyRemainderHigh(high.data(), 2);
  // Length 2 keeps the word's first character and fills from the next.
  TBytes expectedLow = textKey(2, "A", 0);
  TBytes expectedHigh = textKey(2, "A", 0);
  std::fill(expectedHigh.begin() + 4, expectedHigh.end(), 0xFF);
  // textKey codes the record ID 0 as 80 00 00 00, while the low padding is zeros throughout, so
  // the tail is cleared here.
  std::fill(expectedLow.begin() + 64, expectedLow.end(), 0);
  EXPECT_EQ(low, expectedLow);
  EXPECT_EQ(high, expectedHigh);
  // Length 0 fills the whole word.
  TBytes whole = textKey(2, "AB", 5);
  keys.FillKeyRemainderHigh(whole.data(), 0);
  EXPECT_TRUE(
      std::all_of(whole.begin() + 3, whole.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST_F(KeyBuilderTest, DamagedDefinitionsAreRefused) {
  OpenTable();
  struct Case {
    const char* Name;
    TMORVATIndexDefinition Index;
  };
  // Each definition starts valid and is then spoiled in one respect. An integer key needs 5 bytes
  // and is given 4; the non-unique one needs 5 + 4 = 9 and is given 5; the one with a gap keeps
  // its count of 2 and its size of 12.
  TMORVATIndexDefinition wrongSize = Index({{Nummer}});
  wrongSize.KeySize = 4;
  TMORVATIndexDefinition missingTail = Index({{Nummer}}, false);
  missingTail.KeySize = 5;
  TMORVATIndexDefinition unknown = Index({{Nummer}});
  unknown.KeyFields[0] = 9;
  TMORVATIndexDefinition blob = Index({{Nummer}});
  blob.KeyFields[0] = Notat;
  blob.KeySize = 9;
  TMORVATIndexDefinition gap = Index({{Nummer}, {Navn}});
  gap.KeyFields[0] = 0;
  TMORVATIndexDefinition noFields = Index({{Nummer}});
  noFields.KeyFieldCount = 0;
  const Case cases[] = {{"stored key size not that of its fields", wrongSize},
                        {"non-unique without room for the tail", missingTail},
                        {"unknown field", unknown},
                        {"BLOB field", blob},
                        {"gap in the fields", gap},
                        {"no fields", noFields}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Caught by hand because the error's code and table name are checked as well. If nothing is
    // thrown, ADD_FAILURE records it and the checks after the block still run.
    try {
      Select(c.Index);
      ADD_FAILURE() << "no error";
    } catch (const EMORVATEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), ErrHeaderCorrupt);
      EXPECT_EQ(e.ErrorTableName(), "Kunder");
    }
    // After a refused definition the builder must stand on physical order with no key size, not on
    // a half-loaded index.
    EXPECT_TRUE(keys.IsPhysicalOrder());
    EXPECT_EQ(keys.KeySize(), 0);
  }
}

}  // namespace
}  // namespace morvat::test::key_builder_test
