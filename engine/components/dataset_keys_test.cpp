// Keys, ranges, switching the index, locate and lookup of the engine
// datasets, against a table of accounts.

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/components/dataset.h"
#include "engine/components/dataset_test_fixture.h"
#include "engine/components/engine_text.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/session_manager.h"
#include "platform/dataset/data_source.h"
#include "testing/child_process.h"

namespace morvat {
namespace {

using namespace dataset;
using mtest::ConvertErrorOf;
using mtest::DatabaseErrorOf;
using mtest::FieldOf;
using mtest::IndexOf;

// A dataset over a cursor that lays open the key operations, and can fail
// the allocation of record buffers.
class TKeyTable : public mtest::TTableDataSet {
 public:
  using TMORVATDataSet::ApplyRange;
  using TMORVATDataSet::CancelRange;
  using TMORVATDataSet::EditKey;
  using TMORVATDataSet::FindKey;
  using TMORVATDataSet::FindNearest;
  using TMORVATDataSet::GetIndexField;
  using TMORVATDataSet::GotoKey;
  using TMORVATDataSet::GotoNearest;
  using TMORVATDataSet::IndexFieldCount;
  using TMORVATDataSet::KeyFieldCount;
  using TMORVATDataSet::Ranged;
  using TMORVATDataSet::SetKey;
  using TMORVATDataSet::SetKeyFieldCount;
  using TMORVATDataSet::SetRange;
  using TMORVATDataSet::SetRangeStart;
  using TMORVATDataSet::SwitchToIndex;
  using TTableDataSet::TTableDataSet;

  bool FailAllocation = false;

  // The index of that name, and the window filled again.
  void ChangeIndex(std::string_view Name) {
    SwitchToIndex(Name);
    First();
  }
  // Writes Field in dsFilter with Buffer as the record shown.
  void WriteInFilter(TField& Field, std::uint8_t* Buffer, std::int32_t Value) {
    const TStateScope scope(*this, dsFilter, Buffer);
    Field.SetAsInteger(Value);
  }

 protected:
  TRecordBuffer AllocRecordBuffer() override {
    if (FailAllocation) throw std::bad_alloc();
    return TTableDataSet::AllocRecordBuffer();
  }
};

// Konti: ID (the unique index "ID"), Konto (15 characters, the index
// "KontoIdx"), Nr, Tekst and Note (a memo); "KontoNr" is unique on Konto and
// Nr, "RecId" on the record ID. Record n: ID n, Konto "K" (n-1)/3, Nr n,
// Tekst "Tekst n".
class DataSetKeysTest : public mtest::DataSetTest {
 protected:
  static constexpr std::int32_t Count = 12;

  void TearDown() override {
    FKonti.clear();
    mtest::DataSetTest::TearDown();
  }

  void MakeKonti() {
    MakeTable("Konti",
              {FieldOf("ID", dtInteger), FieldOf("Konto", dtString, 15), FieldOf("Nr", dtInteger),
               FieldOf("Tekst", dtString, 20), FieldOf("Note", dtBlob, 0, sbMemo)},
              {IndexOf("ID", {1}, true), IndexOf("KontoIdx", {2}), IndexOf("KontoNr", {2, 3}, true),
               IndexOf("RecId", {RecordIDFieldNum}, true)},
              Count, [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
                const std::string konto = "K" + std::to_string((N - 1) / 3);
                const std::string tekst = "Tekst " + std::to_string(N);
                Cursor.PutField(1, Record, &N);
                Cursor.PutField(2, Record, konto.c_str());
                Cursor.PutField(3, Record, &N);
                Cursor.PutField(4, Record, tekst.c_str());
              });
  }

  TKeyTable& Konti(std::u16string_view Index) {
    FKonti.push_back(std::make_unique<TKeyTable>(nullptr, Db(), u"Konti"));
    TKeyTable& table = *FKonti.back();
    table.IndexName = std::u16string(Index);
    table.BeforeScroll = [this](TDataSet*) { ++BeforeScrolls; };
    table.AfterScroll = [this](TDataSet*) { ++AfterScrolls; };
    table.Open();
    BeforeScrolls = AfterScrolls = 0;
    return table;
  }

  static std::int32_t Id(TDataSet& Table) { return Table.FieldByName(u"ID")->AsInteger(); }
  // The IDs from the current record to the end.
  static std::vector<std::int32_t> Ids(TDataSet& Table) {
    std::vector<std::int32_t> ids;
    for (; !Table.Eof(); Table.Next())
      ids.push_back(Id(Table));
    return ids;
  }

  int BeforeScrolls = 0;
  int AfterScrolls = 0;

 private:
  std::vector<std::unique_ptr<TKeyTable>> FKonti;
};

// ---------------------------------------------------------------------------
// Keys

TEST_F(DataSetKeysTest, FindKeyFindsByTheWholeKeyOrItsLeadingFields) {
  MakeKonti();
  TKeyTable& table = Konti(u"KontoNr");
  EXPECT_TRUE(table.FindKey({u"K1", 5}));
  EXPECT_EQ(Id(table), 5);
  EXPECT_EQ(BeforeScrolls, 1);
  EXPECT_EQ(AfterScrolls, 1);
  EXPECT_TRUE(table.FindKey({u"K2"}));
  EXPECT_EQ(Id(table), 7);

  // A miss stays on the record: BeforeScroll, no AfterScroll.
  BeforeScrolls = AfterScrolls = 0;
  EXPECT_FALSE(table.FindKey({u"K2", 5}));
  EXPECT_EQ(Id(table), 7);
  EXPECT_FALSE(table.FindKey({u"K9"}));
  EXPECT_EQ(Id(table), 7);
  EXPECT_EQ(BeforeScrolls, 2);
  EXPECT_EQ(AfterScrolls, 0);
  table.Next();
  EXPECT_EQ(Id(table), 8);

  // Above every key the nearest is the last record: AfterScroll only.
  BeforeScrolls = AfterScrolls = 0;
  table.SetKey();
  table.FieldByName(u"Konto")->SetAsString(u"ZZ");
  table.GotoNearest();
  EXPECT_EQ(Id(table), Count);
  EXPECT_EQ(BeforeScrolls, 0);
  EXPECT_EQ(AfterScrolls, 1);
  table.FindNearest({u"K1", 6});
  EXPECT_EQ(Id(table), 6);
  table.FindNearest({u"K10"});
  EXPECT_EQ(Id(table), 7);
}

TEST_F(DataSetKeysTest, KeyEditingKeepsOrRestoresTheKey) {
  MakeKonti();
  TKeyTable& table = Konti(u"KontoNr");
  table.SetKey();
  EXPECT_EQ(table.State(), dsSetKey);
  table.FieldByName(u"Konto")->SetAsString(u"K1");
  table.SetKeyFieldCount(1);
  table.Post();
  EXPECT_EQ(table.State(), dsBrowse);

  table.EditKey();
  EXPECT_EQ(table.FieldByName(u"Konto")->AsString(), u"K1");
  EXPECT_EQ(table.KeyFieldCount(), 1);
  table.FieldByName(u"Konto")->SetAsString(u"K3");
  table.SetKeyFieldCount(2);
  table.Cancel();
  EXPECT_TRUE(table.GotoKey());
  EXPECT_EQ(Id(table), 4);

  // Any count is kept as set; the cursor takes the key's fields.
  table.EditKey();
  table.SetKeyFieldCount(200);
  EXPECT_EQ(table.KeyFieldCount(), 200);
  table.FieldByName(u"Nr")->SetAsInteger(6);
  table.Post();
  EXPECT_TRUE(table.GotoKey());
  EXPECT_EQ(Id(table), 6);
}

TEST_F(DataSetKeysTest, KeyErrors) {
  MakeKonti();
  TKeyTable& table = Konti(u"KontoNr");
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    std::string Expected;
  };
  const TCase cases[] = {
      {"the key field count outside dsSetKey", [&] { table.KeyFieldCount(); },
       "Dataset is not in edit or insert mode"},
      {"a field outside the index in dsSetKey",
       [&] {
         table.SetKey();
         table.FieldByName(u"Tekst")->SetAsString(u"x");
       },
       "Field 'Tekst' is not in the current index"},
      {"more values than key fields",
       [&] {
         table.FindKey({u"K1", 4, 5});
       },
       "Field index out of range"},
      {"an index field position beyond the key", [&] { table.GetIndexField(2); },
       "Field index out of range"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(DatabaseErrorOf(c.Call), c.Expected);
    table.Cancel();
    EXPECT_EQ(table.State(), dsBrowse);
  }

  TKeyTable& byRecord = Konti(u"RecId");
  EXPECT_EQ(DatabaseErrorOf([&] { byRecord.FindKey({1}); }),
            "Cannot access index field 'RecordID'");

  // A result set has no index fields.
  TKeyTable& result = Konti(u"");
  result.Close();
  TMORVATCursor* cursor = nullptr;
  result.OnCursorMade = [&](TMORVATCursor& C) {
    C.SetResultSet(true);
    cursor = &C;
  };
  result.Open();
  EXPECT_EQ(DatabaseErrorOf([&] { result.FindKey({1}); }),
            "No fields defined for the current index");
  EXPECT_EQ(DatabaseErrorOf([&] { result.SetRange({1}, {2}); }),
            "No fields defined for the current index");
  result.Close();
  cursor->CloseCursor(true);
  delete cursor;
}

// A value that does not convert leaves the key as it was and the dataset
// on its record in dsBrowse; a character outside the code page is refused.
TEST_F(DataSetKeysTest, AValueThatDoesNotConvertLeavesTheKeyAsItWas) {
  MakeKonti();
  TKeyTable& table = Konti(u"KontoNr");
  ASSERT_TRUE(table.FindKey({u"K1", 5}));
  EXPECT_NE(ConvertErrorOf([&] { table.FindKey({u"K2", u"fem"}); }), "");
  EXPECT_EQ(table.State(), dsBrowse);
  EXPECT_EQ(Id(table), 5);
  EXPECT_NE(ConvertErrorOf([&] { table.FindKey({u"K\u4E00"}); }), "");
  EXPECT_EQ(table.State(), dsBrowse);
  table.Last();
  EXPECT_TRUE(table.GotoKey());
  EXPECT_EQ(Id(table), 5);
  table.EditKey();
  EXPECT_EQ(table.FieldByName(u"Konto")->AsString(), u"K1");
  table.Cancel();
}

// A calculated field is no key field; in dsFilter over a buffer without the
// calculated-field area, a write of one is refused and writes nothing.
TEST_F(DataSetKeysTest, CalculatedFieldsInKeysAndFilterBuffers) {
  MakeCustomers(20);
  auto table = std::make_unique<TKeyTable>(nullptr, Db(), u"Kunder");
  table->IndexName = u"Nummer";
  TIntegerField& twice = mtest::DataSetTest::WithDoubledNumber(*table);
  table->Open();
  table->SetKey();
  EXPECT_EQ(DatabaseErrorOf([&] { twice.SetAsInteger(4); }),
            "Field 'Dobbelt' is not in the current index");
  table->Cancel();

  const auto size = static_cast<std::size_t>(table->Handle()->RecordSize());
  std::vector<std::uint8_t> record(size + 64, 0xA5);
  EXPECT_NE(DatabaseErrorOf([&] { table->WriteInFilter(twice, record.data(), 8); }), "");
  for (std::size_t i = size; i < record.size(); ++i)
    ASSERT_EQ(record[i], 0xA5) << i;
  EXPECT_EQ(table->State(), dsBrowse);
}

// ---------------------------------------------------------------------------
// Ranges

TEST_F(DataSetKeysTest, RangesOfKeys) {
  MakeKonti();
  TKeyTable& table = Konti(u"KontoNr");
  table.SetRange({u"K1"}, {u"K2"});
  EXPECT_TRUE(table.Ranged());
  EXPECT_EQ(Id(table), 4);
  table.MoveBy(2);
  // The same range again changes nothing and does not move.
  table.SetRange({u"K1"}, {u"K2"});
  EXPECT_EQ(Id(table), 6);
  table.First();
  EXPECT_EQ(Ids(table), (std::vector<std::int32_t>{4, 5, 6, 7, 8, 9}));

  // An end never set is open.
  table.CancelRange();
  table.SetRangeStart();
  table.FieldByName(u"Konto")->SetAsString(u"K2");
  table.SetKeyFieldCount(1);
  table.ApplyRange();
  EXPECT_EQ(Ids(table), (std::vector<std::int32_t>{7, 8, 9, 10, 11, 12}));

  table.CancelRange();
  EXPECT_FALSE(table.Ranged());
  table.First();
  EXPECT_EQ(Ids(table).size(), static_cast<std::size_t>(Count));
}

// A key filled for a search or a range is written in a passing key state:
// the data links hear nothing of it (a control would read the key as the
// record, and nothing would tell it when the state went back), and are left
// seeing the record in browse.
TEST_F(DataSetKeysTest, KeysFilledForSearchesAndRangesReachNoDataLink) {
  class TStateLink : public TDataLink {
   public:
    std::vector<TDataSetState> Heard;

   protected:
    void Note() { Heard.push_back(DataSet()->State()); }
    void DataSetChanged() override { Note(); }
    void DataSetScrolled(int) override { Note(); }
    void EditingChanged() override { Note(); }
    void RecordChanged(TField*) override { Note(); }
  };
  MakeKonti();
  TKeyTable& table = Konti(u"KontoNr");
  TDataSource source(nullptr);
  source.SetDataSet(&table);
  TStateLink link;
  link.SetDataSource(&source);
  EXPECT_TRUE(table.FindKey({u"K1", 5}));
  table.SetRange({u"K1"}, {u"K2"});
  table.FindNearest({u"K2"});
  EXPECT_FALSE(link.Heard.empty());
  for (const TDataSetState state : link.Heard)
    EXPECT_EQ(state, dsBrowse);
  EXPECT_FALSE(link.Editing());
  link.SetDataSource(nullptr);
}

// ---------------------------------------------------------------------------
// Switching the index

TEST_F(DataSetKeysTest, SwitchingTheIndexLaysOutTheBuffersForTheNewBookmarks) {
  MakeKonti();
  TKeyTable& table = Konti(u"ID");
  table.MoveBy(4);
  const TBookmark before = table.GetBookmark();
  const int integerKey = table.BookmarkSize();
  table.SetRange({3}, {9});

  table.ChangeIndex("KontoIdx");
  EXPECT_FALSE(table.Ranged());
  EXPECT_GT(table.BookmarkSize(), integerKey);
  EXPECT_EQ(table.IndexFieldCount(), 1);
  // A bookmark of the old order is of no use now, and is never read.
  EXPECT_FALSE(table.BookmarkValid(before));
  EXPECT_NE(DatabaseErrorOf([&] { table.GotoBookmark(before); }), "");

  table.MoveBy(2);
  const TBookmark third = table.GetBookmark();
  table.MoveBy(5);
  const TBookmark eighth = table.GetBookmark();
  const std::int32_t eighthId = Id(table);
  EXPECT_EQ(table.CompareBookmarks(third, eighth), -1);
  EXPECT_EQ(table.CompareBookmarks(eighth, third), 1);
  table.GotoBookmark(third);
  EXPECT_EQ(Id(table), 3);
  table.GotoBookmark(eighth);
  EXPECT_EQ(Id(table), eighthId);
  EXPECT_TRUE(table.FindKey({u"K3"}));
  EXPECT_EQ(Id(table), 10);

  // Without buffers of the new size the dataset closes.
  table.FailAllocation = true;
  EXPECT_THROW(table.SwitchToIndex("ID"), std::bad_alloc);
  EXPECT_FALSE(table.Active());
  EXPECT_EQ(table.Handle(), nullptr);
}

// ---------------------------------------------------------------------------
// Locate and lookup

TEST_F(DataSetKeysTest, LocateThroughIndexesFiltersAndRanges) {
  MakeKonti();
  TKeyTable& table = Konti(u"KontoIdx");
  struct TCase {
    const char* Name;
    std::u16string Fields;
    Variant Values;
    TLocateOptions Options;
    std::int32_t Found;  // 0: none
  };
  const TCase cases[] = {
      {"the active index", u"Konto", u"K2", 0, 7},
      {"another index", u"Konto;Nr", Variant::ArrayOf({u"K3", 11}), 0, 11},
      {"the filter", u"Tekst", u"Tekst 8", 0, 8},
      {"without case", u"Konto", u"k2", loCaseInsensitive, 7},
      {"a partial text", u"Tekst", u"Tekst 1", loPartialKey, 1},
      {"a partial text keeps its blanks", u"Tekst", u"Tekst ", loPartialKey, 1},
      {"a text that is only a prefix", u"Tekst", u"Teks", 0, 0},
      {"partial has no effect on a number", u"Konto;Nr", Variant::ArrayOf({u"K1", 5}), loPartialKey,
       5},
      {"a null value", u"Tekst", Variant::Null(), 0, 0},
      {"no such value", u"Nr", 99, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    table.Last();
    BeforeScrolls = AfterScrolls = 0;
    EXPECT_EQ(table.Locate(c.Fields, c.Values, c.Options), c.Found != 0);
    EXPECT_EQ(Id(table), c.Found != 0 ? c.Found : Count);
    EXPECT_EQ(BeforeScrolls, 1);
    EXPECT_EQ(AfterScrolls, c.Found != 0 ? 1 : 0);
    EXPECT_EQ(table.State(), dsBrowse);
  }
  // A record found through another index is the current one of the active
  // order.
  ASSERT_TRUE(table.Locate(u"Nr", 5, 0));
  table.Next();
  EXPECT_EQ(Id(table), 6);

  // Inside a range.
  table.SetRange({u"K1"}, {u"K1"});
  EXPECT_FALSE(table.Locate(u"Nr", 8, 0));
  EXPECT_TRUE(table.Locate(u"Nr", 5, 0));
  EXPECT_EQ(Id(table), 5);
  EXPECT_TRUE(table.Locate(u"Konto", u"K1", 0));
  EXPECT_EQ(Id(table), 4);
}

TEST_F(DataSetKeysTest, LocateRefusesBadFieldsAndValuesBeforeTheCursorIsAsked) {
  MakeKonti();
  TKeyTable& table = Konti(u"ID");
  table.MoveBy(3);
  TMORVATCursor& cursor = *table.Handle();
  std::u16string many = u"ID";
  std::vector<Variant> values{1};
  for (int i = 1; i < 129; ++i) {
    many += u";Nr";
    values.push_back(1);
  }
  struct TCase {
    const char* Name;
    std::u16string Fields;
    Variant Values;
    TLocateOptions Options;
    std::string Expected;
  };
  const TCase cases[] = {
      {"a BLOB field", u"Konto;Note", Variant::ArrayOf({u"K1", u"x"}), loPartialKey,
       "Blob field 'Note' not allowed in locate or lookup"},
      {"129 fields", many, Variant::ArrayOf(values), 0, "Too many fields for locate"},
      {"no field", u"", 1, 0, "No fields specified for locate"},
      {"an empty entry", u"ID;;Nr", Variant::ArrayOf({1, 2}), 0, "Field '' not found"},
      {"an unknown field", u"Saldo", 1, 0, "Field 'Saldo' not found"},
      {"fewer values than fields", u"Konto;Nr", Variant::ArrayOf({u"K1"}), 0,
       "1 key values given for 2 fields"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    cursor.SetToBegin();
    const std::int32_t recordNumber = cursor.RecordNumber();
    EXPECT_EQ(DatabaseErrorOf([&] { table.Locate(c.Fields, c.Values, c.Options); }), c.Expected);
    EXPECT_EQ(cursor.RecordNumber(), recordNumber);
    EXPECT_EQ(table.State(), dsBrowse);
    EXPECT_FALSE(cursor.SuppressFieldTrimming());
    EXPECT_EQ(Id(table), 4);
  }
  // 128 fields are taken.
  many.resize(many.size() - 3);
  values.pop_back();
  EXPECT_TRUE(table.Locate(many, Variant::ArrayOf(values), 0));
  EXPECT_EQ(Id(table), 1);

  // A conversion error of a partial locate: afterwards blanks are trimmed
  // again.
  EXPECT_THROW(table.Locate(u"Tekst;ID", Variant::ArrayOf({u"T", u"ni"}), loPartialKey),
               rtl::Exception);
  EXPECT_EQ(table.State(), dsBrowse);
  EXPECT_FALSE(cursor.SuppressFieldTrimming());
  table.Edit();
  table.FieldByName(u"Tekst")->SetAsString(u"abc  ");
  table.Post();
  EXPECT_EQ(table.FieldByName(u"Tekst")->AsString(), u"abc");
}

TEST_F(DataSetKeysTest, LookupReadsTheRecordFoundWithoutMoving) {
  MakeCustomers(30);
  auto table = std::make_unique<TKeyTable>(nullptr, Db(), u"Kunder");
  table->IndexName = u"Navn";
  mtest::DataSetTest::WithDoubledNumber(*table);
  table->Open();
  table->MoveBy(3);
  const std::int32_t here = table->FieldByName(u"Nummer")->AsInteger();
  const std::int32_t wanted = CustomerNumber(17);
  EXPECT_EQ(table->Lookup(u"Nummer", wanted, u"Dobbelt").AsInteger(), wanted * 2);
  const Variant both = table->Lookup(u"Nummer", wanted, u"Note;Dobbelt");
  EXPECT_EQ(both.Element(0).AsText(), u"Note 17");
  EXPECT_EQ(both.Element(1).AsInteger(), wanted * 2);
  EXPECT_TRUE(table->Lookup(u"Nummer", 99999, u"Dobbelt").IsEmpty());
  EXPECT_EQ(table->FieldByName(u"Nummer")->AsInteger(), here);
  table->Next();
  table->Prior();
  EXPECT_EQ(table->FieldByName(u"Nummer")->AsInteger(), here);
}

// A cursor that shows its columns in another order is searched by the
// table's stored fields the dataset's fields come from.
TEST_F(DataSetKeysTest, LocateOnACursorShowingItsColumnsInAnotherOrder) {
  MakeKonti();
  auto table = std::make_unique<TKeyTable>(nullptr, Db(), u"Konti");
  table->OnCursorMade = [](TMORVATCursor& Cursor) {
    std::vector<TMORVATFieldDefinition> fields;
    for (const std::int16_t physical : {2, 1, 3, 4, 5}) {
      fields.push_back(Cursor.GetPhysicalFieldDefinition(physical));
      fields.back().FieldNum = static_cast<std::int16_t>(fields.size());
      fields.back().OriginFieldNum = physical;
    }
    Cursor.SetFieldMapping(fields);
  };
  table->Open();
  ASSERT_EQ(table->Fields()[0]->FieldName(), u"Konto");
  EXPECT_TRUE(table->Locate(u"ID", 8, loCaseInsensitive));
  EXPECT_EQ(Id(*table), 8);
  EXPECT_TRUE(table->Locate(u"Konto", u"k3", loCaseInsensitive));
  EXPECT_EQ(Id(*table), 10);
}

// Another process inserts a record and deletes one.
void ChangeKontiInChild(const std::string& Directory) {
  mtest::ChildProcess child([Directory](mtest::ChildProcess& Self) {
    TMORVATSessionManager session(GetEngineManager());
    TMORVATDatabaseManager* database = session.OpenDatabase("Data", Directory, false, false);
    TMORVATCursor cursor(*database);
    cursor.SetTableName("Konti");
    cursor.OpenCursor();
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.InitRecord(record.data());
    const std::int32_t id = 50;
    cursor.PutField(1, record.data(), &id);
    cursor.PutField(2, record.data(), "K7");
    cursor.PutField(3, record.data(), &id);
    cursor.AppendRecord(record.data(), true, true, false, false, false);
    cursor.SetIndexName("ID");
    cursor.InitRecord(record.data());
    const std::int32_t five = 5;
    cursor.PutField(1, record.data(), &five);
    if (!cursor.Find(false, record.data(), 1, false, 0, nullptr)) return 1;
    cursor.DeleteRecord(cursor.CurrentRecord(), true);
    Self.SignalParent();
    return 0;
  });
  ASSERT_TRUE(child.WaitForChild());
  ASSERT_EQ(child.Join(), 0);
}

void ExpectKontiChanged(TKeyTable& Table) {
  EXPECT_TRUE(Table.FindKey({u"K7", 50}));
  EXPECT_EQ(Table.FieldByName(u"ID")->AsInteger(), 50);
  Table.First();
  EXPECT_TRUE(Table.Locate(u"ID", 50, 0));
  EXPECT_FALSE(Table.FindKey({u"K1", 5}));
  EXPECT_FALSE(Table.Locate(u"Tekst", u"Tekst 5", 0));
  EXPECT_TRUE(Table.Locate(u"Tekst", u"Tekst 6", 0));
}

// Records another process inserted are found, records it deleted are not.
TEST_F(DataSetKeysTest, FindKeyAndLocateSeeAnotherProcesssChanges) {
  MakeKonti();
  ChangeKontiInChild(Dir());
  ExpectKontiChanged(Konti(u"KontoNr"));
}

// The same while the table is open here. A session that looks for other
// processes' changes at every operation sees them at once; one that looks
// lazily (when a block must be read) sees them after a refresh.
TEST_F(DataSetKeysTest, StrictChangeDetectionSeesAnotherProcesssChangesAtOnce) {
  DefaultSession().SetStrictChangeDetection(true);
  MakeKonti();
  TKeyTable& table = Konti(u"KontoNr");
  ChangeKontiInChild(Dir());
  ExpectKontiChanged(table);
}

TEST_F(DataSetKeysTest, LazyChangeDetectionSeesAnotherProcesssChangesAfterARefresh) {
  MakeKonti();
  TKeyTable& table = Konti(u"KontoNr");
  ChangeKontiInChild(Dir());
  table.Refresh();
  ExpectKontiChanged(table);
}

}  // namespace
}  // namespace morvat
