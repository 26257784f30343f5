// The dataset over the cursor: opening and its failures, the record buffer
// layout, fetching and navigation against the cursor's own reading, read
// sizes, bookmarks and the operations on whole tables.

#include "engine/components/dataset.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/components/dataset_test_fixture.h"
#include "engine/components/engine_text.h"
#include "platform/dataset/data_source.h"
#include "platform/rtl/streams.h"
#include "testing/engine/faulty_file.h"

namespace morvat {
namespace {

using namespace dataset;
using mtest::DatabaseErrorOf;
using mtest::EngineErrorOf;
using mtest::FieldOf;
using mtest::IndexOf;
using mtest::TTableDataSet;
using TBytes = std::vector<std::uint8_t>;

// A view of Rows records on a dataset, as a grid holds one: the dataset's
// window grows to it.
struct TGridView {
  // The row count is given to the link before the dataset is attached, so the dataset meets a view
  // that already wants that many records. The tests here build the view while the dataset is still
  // closed, and its window has the full size from the first fill on.
  TGridView(TDataSet& DataSet, int Rows) {
    Link.SetDataSource(&Source);
    Link.SetBufferCount(Rows);
    Source.SetDataSet(&DataSet);
  }
  // Detaches the dataset while Source and Link both still exist. The view must go before the
  // dataset does, so a test declares it after the dataset: locals are destroyed in reverse order.
  ~TGridView() { Source.SetDataSet(nullptr); }
  TDataSource Source{nullptr};
  TDataLink Link;
};

// Shares its name with the fixture it derives from; in this namespace the unqualified name means
// this class. It adds a second reader, a cursor independent of the dataset, and the comparison of
// the two, on which the navigation tests rest.
class DataSetTest : public mtest::DataSetTest {
 protected:
  // The customers in the order of their unique numbers, open.
  TTableDataSet& ByNumber() {
    // A second call yields a second open dataset on the same table, not the first one again; the
    // test of foreign bookmarks relies on that.
    TTableDataSet& table = Table();
    table.IndexName = u"Nummer";
    table.Open();
    return table;
  }

  // A cursor of its own on the table, in the order the dataset reads.
  std::unique_ptr<TMORVATCursor> OwnCursor(const TTableDataSet& Table) {
    // Opened on the dataset's database but with a position of its own, so moving it does not
    // disturb the dataset's cursor. The caller owns it, and it must be gone before the database is
    // closed.
    auto cursor = std::make_unique<TMORVATCursor>(*Db().Handle());
    cursor->SetTableName(EngineText(Table.TableName, "TableName"));
    cursor->OpenCursor();
    // PhysicalOrder wins over IndexName. With neither set the cursor keeps the order it opened in,
    // which is the case named "Primary" in the navigation tests.
    if (Table.PhysicalOrder)
      cursor->SetIndexPos(PhysicalOrderIndexPos);
    else if (!Table.IndexName.empty())
      cursor->SetIndexName(EngineText(Table.IndexName, "IndexName"));
    return cursor;
  }

  // Every field of the dataset's current record holds what the cursor reads
  // from its own record: the same bytes, texts as their characters.
  static void ExpectSameValues(TTableDataSet& Table, TMORVATCursor& Cursor,
                               const std::uint8_t* Record) {
    // Goes by the dataset's fields and looks each one up in the cursor by its FieldNo, so a field
    // the dataset does not show is not compared. A failing ASSERT leaves only this helper; the
    // calling test runs on.
    for (TField* field : Table.Fields()) {
      SCOPED_TRACE(rtl::WideToAnsi(field->FieldName()));
      const TMORVATFieldDefinition& definition = Cursor.GetFieldDefinition(field->FieldNo());
      TBytes own(definition.DataSize);
      bool blank = true;
      Cursor.GetField(field->FieldNo(), Record, own.data(), blank);
      ASSERT_EQ(field->IsNull(), blank);
      // Once both sides agree that the field is null, the contents of the buffer mean nothing and
      // are not compared.
      if (blank) continue;
      // Texts are compared as characters up to the terminator, since the bytes behind it are not
      // part of the value and the framework's text is UTF-16. Other types must match byte for
      // byte; comparing the vectors also fails when the two data sizes differ.
      if (definition.DataType == dtString) {
        EXPECT_EQ(field->AsString(), FrameworkText(reinterpret_cast<const char*>(own.data())));
      } else {
        TBytes shown(static_cast<std::size_t>(field->DataSize()));
        ASSERT_TRUE(field->GetData(shown.data()));
        EXPECT_EQ(shown, own);
      }
    }
  }
};

// ---------------------------------------------------------------------------
// Opening

TEST_F(DataSetTest, WithoutACursorTheOpenFailsAndNothingIsOpen) {
  // The base dataset is used directly here, without the table class that supplies a cursor. The
  // failure must leave neither fields nor a handle behind.
  TMORVATDataSet plain(nullptr);
  plain.SetName(u"Plain");
  EXPECT_EQ(DatabaseErrorOf([&] { plain.Open(); }), "Error creating table handle");
  EXPECT_FALSE(plain.Active());
  EXPECT_EQ(plain.Handle(), nullptr);
  EXPECT_EQ(plain.FieldCount(), 0);
}

TEST_F(DataSetTest, FieldDefinitionsFollowTheEngineFields) {
  TMORVATFieldDefinition id = FieldOf("Id", dtInteger, 0, sbAutoInc);
  id.Required = true;
  TMORVATFieldDefinition name = FieldOf("Navn", dtString, 20);
  name.Required = true;
  name.Description = TFieldText("Kundens navn");
  // A hidden field gets no framework field but keeps its place in the engine's numbering: Skjult
  // is number 3, so Saldo, third in the list below, still has FieldNo 4.
  TMORVATFieldDefinition hidden = FieldOf("Skjult", dtInteger);
  hidden.Hidden = true;
  MakeTable("Kunder", {id, name, hidden, FieldOf("Saldo", dtBCD, 0, sbNone, 4),
                       FieldOf("Notat", dtBlob, 0, sbMemo), FieldOf("Logo", dtBlob, 0, sbGraphic),
                       FieldOf("Kode", dtString, 10, sbFixed)});
  TTableDataSet& table = Table();
  table.Open();
  struct TExpected {
    const char16_t* Name;
    int FieldNo;
    TFieldType Type;
    int Size;
    bool Required;
  };
  // Seven engine fields give six entries. Id is expected as not required although its definition
  // sets Required, because it is an auto-increment field; Navn keeps the flag. The size of the BCD
  // field is its 4 decimals, and BLOB fields have size 0.
  const TExpected expected[] = {
      {u"Id", 1, ftAutoInc, 0, false},   {u"Navn", 2, ftString, 20, true},
      {u"Saldo", 4, ftBCD, 4, false},    {u"Notat", 5, ftMemo, 0, false},
      {u"Logo", 6, ftGraphic, 0, false}, {u"Kode", 7, ftFixedChar, 10, false},
  };
  ASSERT_EQ(table.FieldDefs().Count(), static_cast<int>(std::size(expected)));
  ASSERT_EQ(table.FieldCount(), static_cast<int>(std::size(expected)));
  for (int i = 0; i < static_cast<int>(std::size(expected)); ++i) {
    const TExpected& e = expected[i];
    SCOPED_TRACE(rtl::WideToAnsi(e.Name));
    const TFieldDef* def = table.FieldDefs().Items(i);
    EXPECT_EQ(def->Name(), e.Name);
    EXPECT_EQ(def->FieldNo(), e.FieldNo);
    EXPECT_EQ(def->DataType(), e.Type);
    EXPECT_EQ(def->Size(), e.Size);
    EXPECT_EQ(def->Required(), e.Required);
    const TField* field = table.Fields()[i];
    EXPECT_EQ(field->FieldNo(), e.FieldNo);
    EXPECT_EQ(field->Origin, u"Kunder." + std::u16string(e.Name));
    EXPECT_EQ(field->DisplayLabel(), u"");
  }
  EXPECT_EQ(table.FindField(u"Skjult"), nullptr);
  // Labels stay empty until this is switched on, and it takes effect on the open dataset. Navn
  // then shows its engine description; Id has none and stays empty.
  table.SetAutoDisplayLabels(true);
  EXPECT_EQ(table.FieldByName(u"Navn")->DisplayLabel(), u"Kundens navn");
  EXPECT_EQ(table.FieldByName(u"Id")->DisplayLabel(), u"");
  EXPECT_TRUE(table.CanModify());
}

TEST_F(DataSetTest, AReadOnlyCursorCannotBeModified) {
  MakeCustomers(3);
  TTableDataSet& table = Table();
  table.ReadOnly = true;
  table.Open();
  EXPECT_FALSE(table.CanModify());
  EXPECT_EQ(DatabaseErrorOf([&] { table.Edit(); }), "Cannot modify a read-only dataset");
  EXPECT_EQ(DatabaseErrorOf([&] { table.Insert(); }), "Cannot modify a read-only dataset");
  table.Close();
  // The flag goes with the close.
  table.ReadOnly = false;
  table.Open();
  EXPECT_TRUE(table.CanModify());
}

TEST_F(DataSetTest, AnEmptyTableOpensEmpty) {
  MakeTable("Tom", {FieldOf("Navn", dtString, 10), FieldOf("Notat", dtBlob, 0, sbMemo)});
  TTableDataSet& table = Table(u"Tom");
  table.Open();
  EXPECT_TRUE(table.IsEmpty());
  EXPECT_TRUE(table.Bof());
  EXPECT_TRUE(table.Eof());
  EXPECT_TRUE(table.FieldByName(u"Navn")->IsNull());
  // From before the first record the first fetch is the end of data.
  table.Handle()->SetToBegin();
  EXPECT_EQ(table.GetRecord(table.TempBuffer(), gmNext, true), grEOF);
  // GetCurrentRecord gets a buffer of the full RecBufSize, not just the record size, because a
  // record buffer also holds calculated fields, record information and the bookmark.
  std::vector<std::uint8_t> record(static_cast<std::size_t>(table.RecBufSize()));
  EXPECT_FALSE(table.GetCurrentRecord(record.data()));
  std::vector<std::uint8_t> blob;
  EXPECT_EQ(table.GetBlobFieldData(2, blob), 0);
}

// A failure anywhere after the cursor was made leaves no cursor open: an
// exclusive table is free for another process at once.
TEST_F(DataSetTest, AFailedOpenClosesAndFreesTheCursor) {
  MakeCustomers(3);
  struct TCase {
    const char* Name;
    std::function<void(TTableDataSet&)> Arrange;
    std::string Expected;
  };
  // The three cases break the open at different places: in the hook for the opened cursor, when a
  // field created beforehand is bound to the table's columns, and in the event for the newly made
  // cursor. The error must come through with its own text each time.
  const TCase cases[] = {
      {"the opened hook fails",
       [](TTableDataSet& T) {
         T.OnCursorOpened = [] { throw rtl::EDatabaseError("virker ikke"); };
       },
       "virker ikke"},
      {"a persistent field the table lacks",
       [](TTableDataSet& T) {
         // The field is owned by the dataset it is created with, so the test does not delete it.
         auto* field = new TIntegerField(&T);
         field->SetFieldName(u"Fremmed");
         field->SetDataSet(&T);
       },
       "Field 'Fremmed' not found"},
      {"a cursor event fails",
       [](TTableDataSet& T) {
         T.OnCursorMade = [](TMORVATCursor&) { throw rtl::EDatabaseError("ingen adgang"); };
       },
       "ingen adgang"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTableDataSet& table = Table();
    // Exclusive use makes a leftover cursor visible: as long as this process held the table, the
    // other process could not open it exclusively, and the check at the end of the loop would not
    // give 0.
    table.Exclusive = true;
    c.Arrange(table);
    EXPECT_EQ(DatabaseErrorOf([&] { table.Open(); }), c.Expected);
    EXPECT_FALSE(table.Active());
    EXPECT_EQ(table.Handle(), nullptr);
    EXPECT_EQ(InAnotherProcess("Kunder", /*Exclusive=*/true, {}), 0);
  }
}

// Field definitions that come from elsewhere than the table's own checked
// files (a peer's result set) are checked before any field or buffer is
// sized by them; a type the framework does not know makes no field.
TEST_F(DataSetTest, EngineDefinitionsAreCheckedBeforeAnythingIsSizedByThem) {
  MakeCustomers(3);
  struct TCase {
    const char* Name;
    std::int32_t FieldPos;
    std::function<void(TMORVATFieldDefinition&)> Change;
    std::string Expected;
  };
  // An empty Expected means the open succeeds. The two strings have lengths outside the allowed
  // range and stop the open; the two unknown data types only cost the table that one field.
  const TCase cases[] = {
      {"a string longer than 512", 2, [](TMORVATFieldDefinition& F) { F.Length = 600; },
       "Invalid field size"},
      {"a string of no length", 2, [](TMORVATFieldDefinition& F) { F.Length = 0; },
       "Invalid field size"},
      {"data type 14", 1, [](TMORVATFieldDefinition& F) { F.DataType = 14; }, ""},
      {"data type 40", 1, [](TMORVATFieldDefinition& F) { F.DataType = 40; }, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTableDataSet& table = Table();
    // The definition is altered in the cursor as soon as it is made, before the dataset derives
    // fields and buffer sizes from it, which is how a definition from elsewhere would arrive.
    table.OnCursorMade = [&](TMORVATCursor& Cursor) {
      TMORVATFieldDefinition definition = Cursor.GetFieldDefinition(c.FieldPos);
      c.Change(definition);
      Cursor.UpdateFieldDefinitionByPos(c.FieldPos, definition);
    };
    EXPECT_EQ(DatabaseErrorOf([&] { table.Open(); }), c.Expected);
    if (!c.Expected.empty()) {
      EXPECT_FALSE(table.Active());
      EXPECT_EQ(table.Handle(), nullptr);
      EXPECT_EQ(table.FieldCount(), 0);
      continue;
    }
    // Nummer, at position 1, is left out, while the other seven fields stay. Navn must keep number
    // 2 and still read its own value, so leaving out a field must not shift the ones behind it.
    EXPECT_EQ(table.FindField(u"Nummer"), nullptr);
    EXPECT_EQ(table.FieldCount(), 7);
    EXPECT_EQ(table.FieldByName(u"Navn")->FieldNo(), 2);
    EXPECT_EQ(table.FieldByName(u"Navn")->AsString(), u"Kunde 31");
  }
}

// ---------------------------------------------------------------------------
// The record buffer

class BufferLayoutTest : public DataSetTest {
 protected:
  static TBytes Bytes(const std::uint8_t* At, std::size_t Count) { return TBytes(At, At + Count); }
};

TEST_F(BufferLayoutTest, PhysicalOrderKeepsTheRecordNumberAsBookmark) {
  MakeCustomers(5);
  TTableDataSet& table = Table();
  table.PhysicalOrder = true;
  WithDoubledNumber(table);
  table.Open();
  const std::int32_t recordSize = table.Handle()->RecordSize();
  EXPECT_EQ(table.RecordSizeOfBuffers(), recordSize);
  // The calculated area holds one flag byte and the four bytes of the integer. The buffer is laid
  // out in this order: record, calculated fields, 8 bytes of record information, bookmark. The
  // offsets below add up these parts, ending with a bookmark of 4 bytes in physical order.
  EXPECT_EQ(table.CalcFieldsSize(), 5);
  EXPECT_EQ(table.RecInfoOfs(), recordSize + 5);
  EXPECT_EQ(table.BookmarkOfs(), recordSize + 5 + 8);
  EXPECT_EQ(table.RecBufSize(), recordSize + 5 + 8 + 4);
  EXPECT_EQ(table.BookmarkSize(), 4);
  table.Next();
  const std::uint8_t* buffer = table.ActiveBuffer();
  const auto info = static_cast<std::size_t>(table.RecInfoOfs());
  // The calculated field: its flag, then 2 x the second record's number.
  const std::int32_t twice = CustomerNumber(2) * 2;
  // The number is expected in little-endian order behind a flag of 1, which says the field has a
  // value. The last byte can be written as 0 because twice the customer number stays below 2^24.
  EXPECT_EQ(Bytes(buffer + recordSize, 5),
            (TBytes{1, static_cast<std::uint8_t>(twice), static_cast<std::uint8_t>(twice >> 8),
                    static_cast<std::uint8_t>(twice >> 16), 0}));
  // No sequence numbers in physical order: record number 0, flag 0; the
  // bookmark is record 2.
  EXPECT_EQ(Bytes(buffer + info, 8), (TBytes{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(buffer + info + 8, 4), (TBytes{2, 0, 0, 0}));
  EXPECT_EQ(table.RecNo(), 0);
}

TEST_F(BufferLayoutTest, AnIndexKeepsTheKeyAsBookmarkAndTheRecordNumber) {
  MakeCustomers(5);
  TTableDataSet& table = Table();
  table.IndexName = u"Nummer";
  WithDoubledNumber(table);
  table.Open();
  const std::int32_t recordSize = table.Handle()->RecordSize();
  const std::uint16_t keySize = table.Handle()->KeySize();
  // A key longer than 4 bytes shows that the bookmark area really follows the index: it could not
  // pass for the record number kept in physical order.
  EXPECT_GT(keySize, 4);
  EXPECT_EQ(table.KeySize(), keySize);
  EXPECT_EQ(table.BookmarkSize(), keySize);
  EXPECT_EQ(table.RecBufSize(), recordSize + 5 + 8 + keySize);
  table.Next();
  table.Next();
  const std::uint8_t* buffer = table.ActiveBuffer();
  const auto info = static_cast<std::size_t>(table.RecInfoOfs());
  // Two steps from the first record lead to the third, so the number is 3, stored in the first
  // four of the eight bytes with the lowest byte first. The rest are zero.
  EXPECT_EQ(Bytes(buffer + info, 8), (TBytes{3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(table.RecNo(), 3);
  // The bookmark is the current key.
  TBytes key(keySize);
  // The key is built afresh from the record at the start of the buffer and must equal the bookmark
  // stored behind it. Bookmark and record in one buffer thus always belong together, here after
  // two moves.
  table.Handle()->GetKeyValues(buffer, key.data());
  EXPECT_EQ(Bytes(buffer + info + 8, keySize), key);
}

// A record of nearly 64 KB with a calculated field and a key needs a buffer
// beyond 64 KB: every fetch and post stays inside it.
TEST_F(BufferLayoutTest, TheLayoutOfABigRecordPassesSixteenBits) {
  std::vector<TMORVATFieldDefinition> fields;
  fields.push_back(FieldOf("Kode", dtString, 100));
  // These 126 texts alone hold 64,512 characters. Once the record passes 65,200 bytes, as asserted
  // below, the 403 bytes of the calculated field and 8 of record information take the buffer to at
  // least 65,612, beyond what 16 bits can count, while the record size alone need not get there.
  for (int i = 0; i < 126; ++i)
    fields.push_back(FieldOf("Tekst" + std::to_string(i), dtString, 512));
  fields.push_back(FieldOf("Rest", dtString, 400));
  MakeTable("Stor", fields, {IndexOf("Kode", {1})}, 3,
            [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
              // Codes run against the order of insertion: record 1 gets "Kode 3" and 'b', record 3
              // gets "Kode 1" and 'd'. By the index the first record is therefore the one inserted
              // last, and Last() must show the text of 'b'. Kode is field 1 and Tekst0 field 2, so
              // field 127 is Tekst125.
              const std::string code = "Kode " + std::to_string(4 - N);
              const std::string text(511, static_cast<char>('a' + N));
              Cursor.PutField(1, Record, code.c_str());
              Cursor.PutField(127, Record, text.c_str());
            });
  TTableDataSet& table = Table(u"Stor");
  table.IndexName = u"Kode";
  // The stored fields are created from the definitions before the open, so that the calculated
  // field Vist can be added beside them.
  table.FieldDefs().Update();
  for (int i = 0; i < table.FieldDefs().Count(); ++i)
    table.FieldDefs().Items(i)->CreateField(&table);
  auto* shown = new TStringField(&table);
  shown->SetFieldName(u"Vist");
  shown->SetSize(200);
  shown->SetFieldKind(fkCalculated);
  shown->SetDataSet(&table);
  // Fills Vist to its full 200 characters, so the calculated area is used up to its end. Its 403
  // bytes are the flag and 201 UTF-16 units of two bytes, the last one for the terminator.
  table.OnCalcFields = [](TDataSet* DataSet) {
    DataSet->FieldByName(u"Vist")->SetAsString(std::u16string(200, u'x'));
  };
  table.Open();
  const std::int32_t recordSize = table.Handle()->RecordSize();
  ASSERT_GT(recordSize, 65200);
  EXPECT_EQ(table.RecBufSize(), recordSize + 403 + 8 + table.Handle()->KeySize());
  EXPECT_GT(table.RecBufSize(), 65535);
  EXPECT_EQ(table.FieldByName(u"Kode")->AsString(), u"Kode 1");
  table.Last();
  EXPECT_EQ(table.FieldByName(u"Tekst125")->AsString(), std::u16string(511, u'b'));
  EXPECT_EQ(table.RecNo(), 3);
  table.Edit();
  // 512 characters fill the field to its limit, one more than the table was made with. Moving to
  // the first record and back before comparing checks the value as posted, and that Vist is
  // calculated again for it.
  table.FieldByName(u"Tekst125")->SetAsString(std::u16string(512, u'z'));
  table.Post();
  table.First();
  table.Last();
  EXPECT_EQ(table.FieldByName(u"Tekst125")->AsString(), std::u16string(512, u'z'));
  EXPECT_EQ(table.FieldByName(u"Vist")->AsString(), std::u16string(200, u'x'));
}

// ---------------------------------------------------------------------------
// Reading and navigation

struct TOrder {
  const char* Name;
  bool Physical;
  const char16_t* Index;
};

class NavigationTest : public DataSetTest, public testing::WithParamInterface<TOrder> {
 protected:
  static constexpr std::int32_t Count = 10'000;
  void SetUp() override {
    DataSetTest::SetUp();
    MakeCustomers(Count);
  }
  // The dataset and its own cursor walk the table side by side, forward
  // from the first record or back from the last: the same records with the
  // same values and record numbers, and the same end.
  static void ExpectSameScan(TTableDataSet& Table, TMORVATCursor& Own, bool Forward) {
    // Each round compares first and moves the dataset afterwards, so at the top of the loop the
    // dataset must already stand on the record the cursor has just read. A cursor result of 0
    // means a record was read.
    std::vector<std::uint8_t> record(static_cast<std::size_t>(Own.RecordSize()));
    if (Forward) {
      Table.First();
      Own.SetToBegin();
    } else {
      Table.Last();
      Own.SetToEnd();
    }
    const auto atEnd = [&] { return Forward ? Table.Eof() : Table.Bof(); };
    std::int32_t seen = 0;
    while ((Forward ? Own.GetNextRecord(record.data()) : Own.GetPriorRecord(record.data())) == 0) {
      ASSERT_FALSE(atEnd()) << seen;
      ExpectSameValues(Table, Own, record.data());
      ASSERT_EQ(Table.RecNo(), Own.RecordNumber());
      ++seen;
      Table.MoveBy(Forward ? 1 : -1);
    }
    // After the cursor's last record the dataset's final move must have met the end too. The count
    // is checked separately, since both sides could otherwise stop early at the same place and
    // still agree.
    EXPECT_TRUE(atEnd());
    EXPECT_EQ(seen, Count);
  }

  TTableDataSet& Ordered() {
    TTableDataSet& table = Table();
    table.PhysicalOrder = GetParam().Physical;
    table.IndexName = GetParam().Index;
    return table;
  }
};

TEST_P(NavigationTest, EveryRecordReadsAsTheCursorReadsIt) {
  TTableDataSet& table = Ordered();
  const TGridView grid(table, 20);
  table.Open();
  ASSERT_EQ(table.BufferCount(), 20);
  const std::unique_ptr<TMORVATCursor> own = OwnCursor(table);
  // The same dataset and cursor serve both scans; the helper places them anew each time, so the
  // second does not depend on where the first one ended.
  ExpectSameScan(table, *own, /*Forward=*/true);
  ExpectSameScan(table, *own, /*Forward=*/false);
}

// A fetch that meets either end still stores the cursor's record number.
TEST_P(NavigationTest, FetchesAtEitherEndStoreTheRecordNumber) {
  TTableDataSet& table = Ordered();
  table.Open();
  const TRecordBuffer buffer = table.TempBuffer();
  const auto info = static_cast<std::size_t>(table.RecInfoOfs());
  table.Last();
  // Overwrites the four bytes of the record number, so that a fetch which leaves them alone is
  // noticed. Without this, a correct number from an earlier fetch could still stand in the buffer
  // and hide it.
  std::memset(buffer + info, 0xEE, 4);
  EXPECT_EQ(table.GetRecord(buffer, gmNext, true), grEOF);
  EXPECT_EQ(table.BufferRecordNumber(buffer), table.Handle()->RecordNumber());
  // By an index the number stays that of the record at the end: 10,000 after the last one and,
  // below, 1 before the first. Physical order has no sequence numbers, so it gives 0 at both ends.
  EXPECT_EQ(table.BufferRecordNumber(buffer), GetParam().Physical ? 0 : Count);
  table.First();
  std::memset(buffer + info, 0xEE, 4);
  EXPECT_EQ(table.GetRecord(buffer, gmPrior, true), grBOF);
  EXPECT_EQ(table.BufferRecordNumber(buffer), table.Handle()->RecordNumber());
  EXPECT_EQ(table.BufferRecordNumber(buffer), GetParam().Physical ? 0 : 1);
}

// The four orders cover both bookmark layouts, record number and key. The names become part of the
// test names, so each must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Orders, NavigationTest,
    testing::Values(TOrder{"Physical", true, u""}, TOrder{"Primary", false, u""},
                    TOrder{"Nummer", false, u"Nummer"}, TOrder{"Navn", false, u"Navn"}),
    [](const testing::TestParamInfo<TOrder>& Info) { return std::string(Info.param.Name); });

TEST_F(DataSetTest, RecNoIsTheCursorsAndSettingItToItselfDoesNotScroll) {
  MakeCustomers(100);
  TTableDataSet& table = Table();
  table.IndexName = u"Nummer";
  int before = 0;
  int after = 0;
  table.BeforeScroll = [&](TDataSet*) { ++before; };
  table.AfterScroll = [&](TDataSet*) { ++after; };
  table.Open();
  // Opening stands on record 1, so 41 steps lead to 42. The counters are cleared afterwards, as
  // this move scrolls as well.
  table.MoveBy(41);
  EXPECT_EQ(table.RecNo(), 42);
  before = after = 0;
  table.SetRecNo(42);
  EXPECT_EQ(before, 0);
  EXPECT_EQ(after, 0);
  table.SetRecNo(77);
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(table.RecNo(), 77);
  const std::unique_ptr<TMORVATCursor> own = OwnCursor(table);
  ASSERT_TRUE(own->SetToRecordNumber(77));
  std::vector<std::uint8_t> record(static_cast<std::size_t>(own->RecordSize()));
  ASSERT_EQ(own->GetCurrentRecord(record.data()), 0);
  ExpectSameValues(table, *own, record.data());
}

// The window's fill asks the cursor for as many records as it has buffers,
// for that call only.
TEST_F(DataSetTest, TheWindowsFillRaisesTheRecordsToReadForTheCallOnly) {
  MakeCustomers(100);
  TTableDataSet& table = Table();
  const TGridView grid(table, 20);
  std::vector<std::int32_t> during;
  int fetches = 0;
  int failAt = 0;
  // Notes the cursor's read size at each fetch that moves. Reads of the current record are passed
  // over because they do not belong to the fill. The size is noted before the error is thrown, so
  // the failing fetch is counted too; with failAt at 0 no fetch fails.
  table.OnGetRecord = [&](TGetMode Mode) {
    if (Mode == gmCurrent) return;
    during.push_back(table.Handle()->RecordsToRead());
    if (++fetches == failAt) throw rtl::EDatabaseError("lesefejl");
  };
  table.Open();
  EXPECT_EQ(during, std::vector<std::int32_t>(20, 20));
  EXPECT_EQ(table.Handle()->RecordsToRead(), 1);

  // A read size already above the window is kept: 50 stays 50 during a fill of 20 records. The
  // window only raises a smaller one, as with the size of 2 below, which becomes 20.
  table.SetRemoteReadSize(50);
  EXPECT_EQ(table.Handle()->RecordsToRead(), 50);
  during.clear();
  table.Last();
  EXPECT_EQ(during, std::vector<std::int32_t>(20, 50));
  EXPECT_EQ(table.Handle()->RecordsToRead(), 50);

  table.SetRemoteReadSize(2);
  during.clear();
  // The count starts again so that failAt refers to the fill about to run. Its fifth fetch raises,
  // which leaves five entries of 20, and the size must go back to 2 even though the fill ended
  // with an exception.
  fetches = 0;
  failAt = 5;
  EXPECT_EQ(DatabaseErrorOf([&] { table.First(); }), "lesefejl");
  EXPECT_EQ(during, std::vector<std::int32_t>(5, 20));
  EXPECT_EQ(table.Handle()->RecordsToRead(), 2);
}

TEST_F(DataSetTest, ReadSizesIgnoreZeroAndNegativeValues) {
  MakeCustomers(3);
  TTableDataSet& table = Table();
  EXPECT_EQ(table.RemoteReadSize(), 1);
  EXPECT_EQ(table.LocalReadSize(), 1);
  table.SetRemoteReadSize(0);
  table.SetLocalReadSize(-4);
  EXPECT_EQ(table.RemoteReadSize(), 1);
  EXPECT_EQ(table.LocalReadSize(), 1);
  // Sizes set on a closed dataset are kept and handed to the cursor at the open; set on an open
  // one, they reach the cursor at once.
  table.SetRemoteReadSize(7);
  table.SetLocalReadSize(9);
  table.Open();
  EXPECT_EQ(table.Handle()->RecordsToRead(), 7);
  EXPECT_EQ(table.Handle()->ReadAheadRecords(), 9);
  table.SetLocalReadSize(3);
  EXPECT_EQ(table.Handle()->ReadAheadRecords(), 3);
  // The block read size also sets the remote read size. Going back to 0 leaves that at 12, by the
  // same rule that ignores a zero given directly.
  table.SetBlockReadSize(12);
  EXPECT_EQ(table.RemoteReadSize(), 12);
  EXPECT_EQ(table.Handle()->RecordsToRead(), 12);
  table.SetBlockReadSize(0);
  EXPECT_EQ(table.RemoteReadSize(), 12);
}

// The test dataset with the range of its key values open to the test.
class TRangedDataSet : public TTableDataSet {
 public:
  using TTableDataSet::SetRange;
  using TTableDataSet::TTableDataSet;
};

// Next, Prior, FindNext and FindPrior step from the place of the record the
// dataset stands on when another dataset of the process deleted that
// record, moved it out of the filter or the range, or gave it a key
// elsewhere in the order; with a window of one record and with a grid's
// window.
TEST_F(DataSetTest, StepsGoFromThePlaceOfARecordAnotherDataSetChanged) {
  struct TCase {
    const char* Name;
    const char16_t* Index;
    bool Filtered;  // by Beloeb < 10, which the searches take in any case
    bool Range;     // Konto 20: Beloeb 1, 3, 5
    std::function<void(TDataSet&)> Change;
    std::int32_t Next;
    std::int32_t Prior;
  };
  // The returned function copies the field name pointer and the value, because it runs long after
  // this call has returned. The pointer stays good since string literals are passed.
  const auto set = [](const char16_t* Field, const Variant& Value) {
    return [=](TDataSet& Editor) {
      Editor.Edit();
      Editor.FieldByName(Field)->SetValue(Value);
      Editor.Post();
    };
  };
  // The last two columns are the neighbours of Beloeb 3 before the change. In the case moved back,
  // the record's new neighbours are 2 and 4, but its old place lay between 1 and 3's follower 5,
  // so Next must give 5 and Prior 1.
  const TCase cases[] = {
      {"deleted", u"", false, false, [](TDataSet& Editor) { Editor.Delete(); }, 4, 2},
      {"out of the filter", u"", true, false, set(u"Beloeb", Variant(30)), 4, 2},
      {"out of the range", u"KontoIdx", false, true, set(u"Konto", Variant(u"10")), 5, 1},
      // KontoIdx orders 2, 4, 1, 3, 5; then 2, 3, 4, 1, 5.
      {"moved back in the order", u"KontoIdx", false, false, set(u"Konto", Variant(u"10")), 5, 1},
  };
  struct TStep {
    const char* Name;
    bool Forward;
    std::function<void(TDataSet&)> Take;
  } const steps[] = {
      {"Next", true, [](TDataSet& D) { D.Next(); }},
      {"Prior", false, [](TDataSet& D) { D.Prior(); }},
      {"FindNext", true, [](TDataSet& D) { EXPECT_TRUE(D.FindNext()); }},
      {"FindPrior", false, [](TDataSet& D) { EXPECT_TRUE(D.FindPrior()); }},
  };
  const auto amount = [](TDataSet& DataSet) { return DataSet.FieldByName(u"Beloeb")->AsInteger(); };
  int tables = 0;
  for (const int rows : {1, 3}) {
    for (const TCase& c : cases) {
      for (const TStep& step : steps) {
        SCOPED_TRACE(testing::Message() << c.Name << ", " << rows << " rows, " << step.Name);
        // Each combination changes its table, so each gets a new one: 2 window sizes, 4 cases and
        // 4 steps make 32.
        const std::string name = "Kladde" + std::to_string(++tables);
        MakeDraft(name);
        TRangedDataSet viewer(nullptr, Db(), std::u16string(name.begin(), name.end()));
        const TGridView grid(viewer, rows);
        viewer.IndexName = c.Index;
        viewer.SetFilter(u"Beloeb < 10");
        viewer.SetFiltered(c.Filtered);
        viewer.Open();
        // A range is laid on the current index, so it follows the open. Konto 20 at both ends
        // leaves the records with Beloeb 1, 3 and 5.
        if (c.Range) viewer.SetRange({Variant(u"20")}, {Variant(u"20")});
        // Stand on Beloeb 3, arriving from the side the step leaves by, so
        // that the window does not hold the record the step asks for; the
        // cursor is taken to the window's other end on the way (as a read
        // of the current record does), so that the step first brings it
        // back to the record that is gone.
        if (step.Forward)
          viewer.First();
        else
          viewer.Last();
        viewer.GetCurrentRecord(viewer.TempBuffer());
        while (amount(viewer) != 3) {
          if (step.Forward)
            viewer.Next();
          else
            viewer.Prior();
        }
        // The change goes through a second dataset with no filter or range, so it can reach the
        // record by itself. The viewer is not refreshed between the change and the step: it still
        // shows Beloeb 3 from its own buffer while the table has moved on.
        TTableDataSet& editor = Table(std::u16string(name.begin(), name.end()));
        editor.Open();
        for (editor.First(); amount(editor) != 3;)
          editor.Next();
        c.Change(editor);
        step.Take(viewer);
        EXPECT_EQ(amount(viewer), step.Forward ? c.Next : c.Prior);
        editor.Close();
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Fetch results

TEST_F(DataSetTest, CursorCodesBecomeFetchResults) {
  MakeCustomers(3);
  MakeTable("Tom", {FieldOf("Navn", dtString, 10)});
  TTableDataSet& table = Table();
  table.Open();
  const TRecordBuffer buffer = table.TempBuffer();
  table.Handle()->SetToBegin();
  // A fetch that meets the beginning leaves the cursor before the first record, so the next one
  // forward succeeds, and only then is there a current record for gmCurrent to read.
  EXPECT_EQ(table.GetRecord(buffer, gmPrior, true), grBOF);
  EXPECT_EQ(table.GetRecord(buffer, gmNext, true), grOK);
  EXPECT_EQ(table.GetRecord(buffer, gmCurrent, true), grOK);
  table.Handle()->SetToEnd();
  EXPECT_EQ(table.GetRecord(buffer, gmNext, true), grEOF);

  // No current record: an error, raised with the check.
  TTableDataSet& empty = Table(u"Tom");
  empty.Open();
  // Each dataset's own buffer is used, as its size follows from that table's record and key.
  const TRecordBuffer emptyBuffer = empty.TempBuffer();
  EXPECT_EQ(empty.GetRecord(emptyBuffer, gmCurrent, false), grError);
  try {
    empty.GetRecord(emptyBuffer, gmCurrent, true);
    ADD_FAILURE() << "no error";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), ErrNoCurrentRecord);
    EXPECT_EQ(E.Message(), "MORVAT Engine Error # 8709 No current record in the table 'Tom'");
  }
}

// A read that fails in the middle of a scan raises: the scan never ends as
// if the table ended there.
TEST_F(DataSetTest, AReadFailureInTheMiddleOfAScanRaises) {
  MakeCustomers(10'000);
  // Shared, because the file factory and the test both use it: the factory's files consult it at
  // each call, and the test sets new faults while the table is open.
  auto faults = std::make_shared<mtest::TFileFaults>();
  faults->SetFilter([](std::string_view Name) { return Name.ends_with(".dat"); });
  // Set after the table is made but before it is opened, so the table is written undisturbed while
  // the dataset's files go through the fault injection.
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  TTableDataSet& table = Table();
  table.PhysicalOrder = true;
  table.Open();
  // Calls are counted from the start, so the fault is placed relative to the reads already done:
  // the fifth read from here fails, well inside the scan.
  faults->FailCall(mtest::TFileCall::Read, faults->Count(mtest::TFileCall::Read) + 5,
                   mtest::TFileFault::IOError);
  std::int32_t scanned = 0;
  TMORVATErrorCode code = 0;
  try {
    while (!table.Eof()) {
      table.Next();
      ++scanned;
    }
  } catch (const EMORVATEngineError& E) {
    code = E.ErrorCode();
  }
  // Exactly one fault was injected and the scan stopped through an exception. Eof must still be
  // false, or a caller would take the records read so far for the whole table.
  EXPECT_EQ(faults->Injected(), 1);
  EXPECT_NE(code, 0);
  EXPECT_FALSE(table.Eof());
  EXPECT_LT(scanned, 10'000);

  // Without the check the same failure is an error result; with it, the
  // read's own error with its message kept.
  const TRecordBuffer buffer = table.TempBuffer();
  const auto failNextRead = [&] {
    faults->FailCall(mtest::TFileCall::Read, faults->Count(mtest::TFileCall::Read) + 1,
                     mtest::TFileFault::IOError);
    // Drops the cursor's buffered blocks; otherwise the next fetch could be served from memory and
    // the prepared fault would not be met.
    table.Handle()->FreeBuffers();
  };
  failNextRead();
  EXPECT_EQ(table.GetRecord(buffer, gmNext, false), grError);
  failNextRead();
  try {
    table.GetRecord(buffer, gmNext, true);
    ADD_FAILURE() << "no error";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), code);
    // A search for the prefix limited to position 0 gives 0 exactly when the message starts with
    // it. The text after the error number is left open.
    EXPECT_EQ(E.ErrorMessage().rfind("MORVAT Engine Error # " + std::to_string(code), 0), 0u)
        << E.ErrorMessage();
  }
  Engine().SetFileFactory(nullptr);
}

// ---------------------------------------------------------------------------
// Bookmarks

TEST_F(DataSetTest, BookmarksCompareByTheCursorsOrder) {
  MakeCustomers(30);
  TTableDataSet& table = ByNumber();
  table.MoveBy(9);
  const TBookmark tenth = table.GetBookmark();
  table.MoveBy(10);
  const TBookmark twentieth = table.GetBookmark();
  const TBookmark none;
  // An empty bookmark equals another empty one and sorts after any real one: the real one compares
  // as -1 against it. The results between tenth and twentieth follow their places in the index.
  EXPECT_EQ(table.CompareBookmarks(none, none), 0);
  EXPECT_EQ(table.CompareBookmarks(tenth, none), -1);
  EXPECT_EQ(table.CompareBookmarks(none, tenth), 1);
  EXPECT_EQ(table.CompareBookmarks(tenth, twentieth), -1);
  EXPECT_EQ(table.CompareBookmarks(twentieth, tenth), 1);
  EXPECT_EQ(table.CompareBookmarks(tenth, tenth), 0);
  EXPECT_TRUE(table.BookmarkValid(tenth));
  table.GotoBookmark(tenth);
  EXPECT_EQ(table.RecNo(), 10);
}

// Only bookmarks of the dataset as it stands reach the cursor: one of
// another dataset, or taken in another order, is refused before it is read.
TEST_F(DataSetTest, BookmarksOfAnotherLayoutAreRefused) {
  MakeCustomers(30);
  TTableDataSet& table = ByNumber();
  table.MoveBy(4);
  const TBookmark own = table.GetBookmark();
  TTableDataSet& other = ByNumber();
  const TBookmark foreign = other.GetBookmark();
  // Equal sizes make sure the refusal below does not rest on the length: both bookmarks are keys
  // of the same index, and yet the one from the other dataset must not be accepted.
  ASSERT_EQ(foreign.Bytes().size(), own.Bytes().size());
  EXPECT_FALSE(table.BookmarkValid(foreign));
  EXPECT_NE(DatabaseErrorOf([&] { table.GotoBookmark(foreign); }), "");
  EXPECT_NE(DatabaseErrorOf([&] { table.CompareBookmarks(own, foreign); }), "");
  EXPECT_EQ(table.RecNo(), 5);

  // The same dataset is opened again in another order. Its bookmarks now have 4 bytes, so a key
  // taken before must be refused instead of being read as a record number.
  table.Close();
  table.IndexName = u"";
  table.PhysicalOrder = true;
  table.Open();
  EXPECT_EQ(table.BookmarkSize(), 4);
  EXPECT_FALSE(table.BookmarkValid(own));
  EXPECT_NE(DatabaseErrorOf([&] { table.GotoBookmark(own); }), "");
}

TEST_F(DataSetTest, TheBookmarkOfADeletedRecordIsNoLongerValid) {
  MakeCustomers(10);
  TTableDataSet& table = ByNumber();
  table.MoveBy(3);
  const TBookmark fourth = table.GetBookmark();
  const std::int32_t number = table.FieldByName(u"Nummer")->AsInteger();
  table.Delete();
  EXPECT_NE(table.FieldByName(u"Nummer")->AsInteger(), number);
  EXPECT_FALSE(table.BookmarkValid(fourth));
  // This bookmark has the right layout and belongs to this dataset, so it does reach the cursor.
  // The failure is therefore the engine's own error for a record not found, unlike the refusal of
  // a foreign bookmark.
  EXPECT_EQ(EngineErrorOf([&] { table.GotoBookmark(fourth); }), ErrRecordNotFound);
}

// ---------------------------------------------------------------------------
// Whole tables

TEST_F(DataSetTest, FlushBuffersWritesAnExclusiveTableOutsideATransactionOnly) {
  MakeCustomers(1);
  const std::filesystem::path file = std::filesystem::path(Dir()) / "Kunder.dat";
  TTableDataSet& table = Table();
  table.Exclusive = true;
  EXPECT_EQ(DatabaseErrorOf([&] { table.FlushBuffers(); }),
            "Cannot perform this operation on a closed dataset");
  table.Open();
  // The size of the data file shows whether the appended record was written to it. The sequence
  // is: append and flush in a transaction, no growth; roll back; append again, still no growth;
  // flush outside the transaction, growth.
  const auto size = std::filesystem::file_size(file);
  const auto append = [&](int Number) {
    table.Append();
    table.FieldByName(u"Nummer")->SetAsInteger(Number);
    table.Post();
  };
  Db().StartTransaction();
  append(20000);
  table.FlushBuffers();
  EXPECT_EQ(std::filesystem::file_size(file), size) << "inside a transaction";
  Db().Rollback();
  append(20001);
  EXPECT_EQ(std::filesystem::file_size(file), size) << "an exclusive table keeps its changes";
  table.FlushBuffers();
  EXPECT_GT(std::filesystem::file_size(file), size);
}

TEST_F(DataSetTest, TheTransferOperationsAreTheTablesAndTheQuerys) {
  MakeCustomers(1);
  TTableDataSet& table = Table();
  table.Open();
  rtl::TMemoryStream stream;
  // Gives the message of the abstract error, or an empty text when the call returns normally. Any
  // other exception passes through and fails the test. Both returns must have the same type for
  // the lambda's result to be deduced, hence the explicit std::string.
  const auto abstract = [](const std::function<void()>& Call) {
    try {
      Call();
    } catch (const EAbstractError& E) {
      return E.Message();
    }
    return std::string();
  };
  EXPECT_EQ(abstract([&] { table.ImportTable(u"ind.txt", u';', true, nullptr, u"", u"", u'.'); }),
            "Abstract operation called");
  EXPECT_EQ(abstract([&] { table.ExportTable(u"ud.txt", u';', true, nullptr, u"", u"", u'.'); }),
            "Abstract operation called");
  EXPECT_EQ(abstract([&] { table.SaveToStream(stream); }), "Abstract operation called");
  EXPECT_EQ(abstract([&] { table.LoadFromStream(stream); }), "Abstract operation called");
}

}  // namespace
}  // namespace morvat
