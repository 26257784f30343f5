// The table component's structure operations: tables made and altered from
// the definitions, indexes added and dropped (also under an open table),
// maintenance, relays, and failures that leave the files as they were.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/components/dataset_test_fixture.h"
#include "engine/components/table_component.h"
#include "engine/components/table_extensions.h"
#include "platform/rtl/string_list.h"
#include "testing/engine/faulty_file.h"
#include "testing/engine/old_table_writer.h"

namespace table_structure_test {

using namespace morvat;
using namespace dataset;
using mtest::DatabaseErrorOf;
using mtest::EngineErrorOf;

// Drives the table component from its definitions down to files on disk and judges the outcome by
// field numbers, row order, error codes and the raw file bytes. The helpers build on each other:
// NewTable makes a component bound to the test database, and Members uses it to create, fill and
// close a small table. A test then changes the structure and reads the rows back through Numbers,
// or compares FilesOf taken before and after to show that a failed operation wrote nothing
// lasting. The fixture owns the components, so a test holds them by reference until TearDown.
class TableStructureTest : public mtest::DataSetTest {
 protected:
  TMORVATTable& NewTable(const std::u16string& Name) {
    // Called for its effect, as the result is dropped: the table below refers to the database by
    // name alone.
    Db();
    // Each component has its own heap allocation, so references handed out earlier stay valid when
    // the vector grows; RelaysAndDataLoss holds two at once.
    FTables.push_back(std::make_unique<TMORVATTable>(nullptr));
    TMORVATTable& table = *FTables.back();
    table.SetDatabaseName(u"Data");
    table.SetTableName(Name);
    return table;
  }
  void TearDown() override {
    // Freed here, while the base fixture still stands. Left to the destructor, the tables would
    // outlive the base TearDown.
    FTables.clear();
    DataSetTest::TearDown();
  }
  // The bytes of the table's three files.
  std::string FilesOf(const std::string& Table) const {
    // Each file found adds its content and a "|", while a missing one adds nothing. An empty file
    // therefore gives "|" and an absent one gives "", so a file that appears or vanishes also
    // changes the result.
    std::string all;
    for (TMORVATTableExtension which : {teData, teIndex, teBlob}) {
      const std::string name = Dir() + "/" + Table + EngineTableExtension(Engine(), which);
      if (std::filesystem::exists(name)) all += mtest::TempDir::ReadFile(name) + "|";
    }
    return all;
  }
  bool DataFileExists(const std::string& Table) const {
    return std::filesystem::exists(Dir() + "/" + Table + EngineTableExtension(Engine(), teData));
  }
  // Medlemmer: Nr (integer), Navn (string 20) and Kode (string 10) with the
  // rows (n, "Navn n", code of n).
  TMORVATTable& Members(int Rows, const std::vector<std::u16string>& Codes = {}) {
    TMORVATTable& table = NewTable(u"Medlemmer");
    table.FieldDefs().Add(u"Nr", ftInteger);
    table.FieldDefs().Add(u"Navn", ftString, 20);
    table.FieldDefs().Add(u"Kode", ftString, 10);
    // The primary index has an empty name, so a table without a chosen index lists its rows by Nr.
    table.IndexDefs().Add(u"", u"Nr", ixPrimary);
    table.CreateTable();
    table.Open();
    for (int n = 1; n <= Rows; ++n) {
      table.Append();
      table.FieldByName(u"Nr")->SetAsInteger(n);
      table.FieldByName(u"Navn")->SetAsString(u"Navn " + mtest::U(std::to_string(n)));
      // Rows count from 1 and Codes from 0: with codes D, C, B, A row 3 takes Codes[2], which is
      // B. Rows beyond the list get K and their number, so Members(2) gives K1 and K2.
      table.FieldByName(u"Kode")->SetAsString(n <= static_cast<int>(Codes.size())
                                                  ? Codes[static_cast<std::size_t>(n - 1)]
                                                  : u"K" + mtest::U(std::to_string(n)));
      table.Post();
    }
    // Handed over closed, so that a test can set exclusive use or alter the table before it opens
    // it.
    table.Close();
    return table;
  }
  // Reads Nr in the order and range in effect, so the result shows which index is active. The
  // table must be open, and its position is left at the end.
  static std::vector<std::int32_t> Numbers(TMORVATTable& Table) {
    std::vector<std::int32_t> numbers;
    Table.First();
    while (!Table.Eof()) {
      numbers.push_back(Table.FieldByName(u"Nr")->AsInteger());
      Table.Next();
    }
    return numbers;
  }

  std::vector<std::unique_ptr<TMORVATTable>> FTables;
};

// ---------------------------------------------------------------------------
// CreateTable

TEST_F(TableStructureTest, CreateNumbersFieldsByPositionAndPlacesTheIndexes) {
  TMORVATTable& table = NewTable(u"Ny");
  // The numbers 5, 9 and 2 given here are replaced at creation by the positions 1, 2 and 3. C,
  // added last with number 2, ends as field 3.
  table.FieldDefs().Add(5, u"A", ftInteger);
  table.FieldDefs().Add(9, u"B", ftString, 12);
  table.FieldDefs().Add(2, u"C", ftFloat);
  table.IndexDefs().Add(u"ByB", u"B", 0);
  table.IndexDefs().Add(u"ByC", u"C", 0);
  // Defined last, yet it lands at position 0 as the primary index, while ByB and ByC take
  // positions 1 and 2 in the order they were added.
  table.IndexDefs().Add(u"Key", u"A", ixPrimary);
  table.CreateTable({.NewTextIndexFields = u"B"});
  EXPECT_EQ(table.FieldDefs().Items(0)->FieldNo(), 1);
  EXPECT_EQ(table.FieldDefs().Items(2)->FieldNo(), 3);

  // A cursor of its own reads the definitions back from the created table, independently of the
  // component's definition lists.
  TMORVATCursor cursor(*Db().Handle());
  cursor.SetTableName("Ny");
  cursor.OpenCursor();
  EXPECT_EQ(std::string(cursor.GetPhysicalFieldDefinitionByPos(1).FieldName.View()), "A");
  EXPECT_EQ(cursor.GetPhysicalFieldDefinitionByPos(3).FieldNum, 3);
  EXPECT_FALSE(cursor.AutoPrimaryIndex());
  EXPECT_EQ(cursor.GetIndexDefinition(0).KeyFields[0], 1);
  // The count covers the secondary indexes alone: neither the primary index at 0 nor the text
  // index is in it, so position 2 is still valid.
  ASSERT_EQ(cursor.IndexCount(), 2);
  EXPECT_EQ(std::string(cursor.GetIndexDefinition(1).IndexName.View()), "ByB");
  EXPECT_EQ(cursor.GetIndexDefinition(2).KeyFields[0], 3);
  EXPECT_EQ(std::string(cursor.GetIndexDefinition(TextIndexPos).IndexName.View()), "Sys Text");
  EXPECT_EQ(cursor.GetIndexDefinition(TextIndexPos).KeyFields[0], 2);
  cursor.CloseCursor(false);

  // Without a primary definition the engine supplies a primary index itself, and this one is not
  // counted either.
  TMORVATTable& plain = NewTable(u"Enkel");
  plain.FieldDefs().Add(u"A", ftInteger);
  plain.CreateTable();
  TMORVATCursor other(*Db().Handle());
  other.SetTableName("Enkel");
  other.OpenCursor();
  EXPECT_TRUE(other.AutoPrimaryIndex());
  EXPECT_EQ(other.IndexCount(), 0);
  other.CloseCursor(false);
}

// Definitions the engine cannot take are refused before a file is made.
TEST_F(TableStructureTest, CreateRefusesBeforeAnyFile) {
  // A filled Message selects the database error check. With an empty one an engine error is
  // expected: exactly Code, or any nonzero code when Code is 0.
  struct TCase {
    const char* Why;
    std::function<void(TMORVATTable&)> Define;
    TMORVATTableSettings Settings;
    std::string Message;        // a database error
    TMORVATErrorCode Code = 0;  // or an engine error
  };
  const std::vector<TCase> cases = {
      {"two primaries, neither first",
       [](TMORVATTable& T) {
         T.IndexDefs().Add(u"X", u"A", 0);
         T.IndexDefs().Add(u"P1", u"A", ixPrimary);
         T.IndexDefs().Add(u"P2", u"B", ixPrimary);
       },
       {},
       "Only one primary index allowed per table"},
      {"31 secondary indexes",
       [](TMORVATTable& T) {
         for (int i = 0; i < 31; ++i)
           T.IndexDefs().Add(u"I" + mtest::U(std::to_string(i)), u"A", 0);
       },
       {},
       "",
       ErrIndexLimits},
      {"1025 fields",
       [](TMORVATTable& T) {
         // These 1023 fields join A and B from the loop below, which makes 1025.
         for (int i = 0; i < 1023; ++i)
           T.FieldDefs().Add(u"F" + mtest::U(std::to_string(i)), ftSmallint);
       },
       {},
       "",
       ErrFieldLimits},
      {"page size", [](TMORVATTable&) {}, {.NewIndexPageSize = 100}, "", 0},
      {"locale", [](TMORVATTable&) {}, {.NewLocaleID = 0x7777}, "", 0},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Why);
    // A fresh name for each case, T1, T2 and so on, keeps the file check below from seeing
    // anything another case made.
    const std::u16string name = u"T" + mtest::U(std::to_string(++n));
    TMORVATTable& table = NewTable(name);
    table.FieldDefs().Add(u"A", ftInteger);
    table.FieldDefs().Add(u"B", ftInteger);
    // Runs after A and B are defined, since the cases build indexes on them.
    c.Define(table);
    if (c.Message.empty()) {
      const TMORVATErrorCode code = EngineErrorOf([&] { table.CreateTable(c.Settings); });
      if (c.Code != 0)
        EXPECT_EQ(code, c.Code);
      else
        EXPECT_NE(code, 0);
    } else {
      EXPECT_EQ(DatabaseErrorOf([&] { table.CreateTable(c.Settings); }), c.Message);
    }
    EXPECT_FALSE(DataFileExists("T" + std::to_string(n)));
    EXPECT_EQ(table.DBFlags(), 0);
  }
}

// ---------------------------------------------------------------------------
// AlterTable

// A new field follows the table's highest field number, also when that
// field is dropped: it never takes the dropped field's values.
TEST_F(TableStructureTest, AlterNumbersNewFieldsAfterTheTablesHighest) {
  TMORVATTable& table = Members(2);
  table.FieldDefs().Update();
  ASSERT_EQ(table.FieldDefs().Count(), 3);
  table.FieldDefs().Items(2)->SetFieldNo(3);
  // Kode (3) goes; Ny comes between Nr and Navn.
  table.FieldDefs().Delete(2);
  // Number 0 leaves the numbering to AlterTable. The table's highest number is 3, held by the
  // deleted Kode, so Ny becomes 4 and not 3.
  table.FieldDefs().Insert(1, 0, u"Ny", ftString, 10);
  table.AlterTable({}, /*SuppressBackups=*/true);
  EXPECT_EQ(table.FieldDefs().Items(1)->FieldNo(), 4);
  table.Open();
  ASSERT_NE(table.FindField(u"Ny"), nullptr);
  EXPECT_EQ(table.FindField(u"Kode"), nullptr);
  table.First();
  // Had Ny taken over number 3, it would show Kode's old value K1 here. Navn keeps its values
  // although its position moved.
  EXPECT_TRUE(table.FieldByName(u"Ny")->IsNull());
  EXPECT_EQ(table.FieldByName(u"Navn")->AsString(), u"Navn 1");
}

// ---------------------------------------------------------------------------
// Indexes on an open table

// Deleting the index in use leaves primary order; adding and deleting
// another keeps the chosen index with buffers fitting it.
TEST_F(TableStructureTest, IndexChangesOnAnOpenTableChooseTheIndexAgain) {
  // The codes run against the numbers, so Kode order gives 4, 3, 2, 1 and primary order 1, 2, 3,
  // 4.
  TMORVATTable& table = Members(4, {u"D", u"C", u"B", u"A"});
  table.SetExclusive(true);
  table.Open();
  table.AddIndex(u"ByKode", u"Kode", 0);
  table.SetIndexName(u"ByKode");
  EXPECT_EQ(Numbers(table), (std::vector<std::int32_t>{4, 3, 2, 1}));
  table.AddIndex(u"ByNavn", u"Navn", ixDescending);
  // Descending names would also list 4, 3, 2, 1, so the index name is compared as well as the
  // rows.
  EXPECT_EQ(table.IndexName(), u"ByKode");
  EXPECT_EQ(Numbers(table), (std::vector<std::int32_t>{4, 3, 2, 1}));
  table.DeleteIndex(u"ByNavn");
  EXPECT_EQ(Numbers(table), (std::vector<std::int32_t>{4, 3, 2, 1}));
  // The key is looked up in the current index. B is the code of row 3, so the find succeeds with
  // ByKode active and its key buffers fitting.
  EXPECT_TRUE(table.FindKey({Variant(u"B")}));
  EXPECT_EQ(table.FieldByName(u"Nr")->AsInteger(), 3);

  table.DeleteIndex(u"ByKode");
  EXPECT_EQ(table.IndexName(), u"");
  EXPECT_EQ(Numbers(table), (std::vector<std::int32_t>{1, 2, 3, 4}));

  // An index chosen by its fields goes too.
  table.AddIndex(u"ByKode", u"Kode", 0);
  // This choice is held as field names and not as an index name, so the check after the deletion
  // reads IndexFieldNames.
  table.SetIndexFieldNames(u"Kode");
  EXPECT_EQ(Numbers(table), (std::vector<std::int32_t>{4, 3, 2, 1}));
  table.DeleteAllIndexes();
  EXPECT_EQ(table.IndexFieldNames(), u"");
  EXPECT_EQ(Numbers(table), (std::vector<std::int32_t>{1, 2, 3, 4}));
}

// After AddIndex on a ranged table the range the cursor lost is not shown
// as in effect: applying it again narrows the table again.
TEST_F(TableStructureTest, RangeIsAppliedAgainAfterAnIndexChange) {
  TMORVATTable& table = Members(5);
  table.SetExclusive(true);
  table.Open();
  // No index is chosen, so the bounds apply to the primary key Nr and keep rows 2 and 3.
  table.SetRange({Variant(2)}, {Variant(3)});
  EXPECT_EQ(Numbers(table), (std::vector<std::int32_t>{2, 3}));
  table.AddIndex(u"ByKode", u"Kode", 0);
  EXPECT_EQ(Numbers(table), (std::vector<std::int32_t>{2, 3}));
  table.CancelRange();
  EXPECT_EQ(Numbers(table).size(), 5u);
}

// ---------------------------------------------------------------------------
// Maintenance, relays and failures

TEST_F(TableStructureTest, VerifyOfAnOpenTableFailsBeforeTouchingFiles) {
  TMORVATTable& table = Members(2);
  table.Open();
  // Taken with the table already open, so that opening it cannot account for a difference.
  const std::string before = FilesOf("Medlemmer");
  EXPECT_EQ(DatabaseErrorOf([&] { table.VerifyTable(); }),
            "Cannot perform this operation on an open dataset");
  EXPECT_EQ(FilesOf("Medlemmer"), before);
  table.Close();
  std::vector<std::u16string> log;
  table.OnVerifyLog() = [&](TObject* Sender, const std::u16string& Line) {
    EXPECT_EQ(Sender, &table);
    log.push_back(Line);
  };
  EXPECT_TRUE(table.VerifyTable());
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(table.DBFlags(), 0);
}

// Each relay hears the cursor only while its event is assigned; a data-loss
// answer not to go on leaves the files byte for byte.
TEST_F(TableStructureTest, RelaysAndDataLoss) {
  // Rows 1 and 2 share the code X, so a unique index on Kode meets one violation, at the second X.
  TMORVATTable& table = Members(3, {u"X", u"X", u"Y"});
  std::vector<std::uint16_t> progress;
  table.OnIndexProgress() = [&](TObject*, std::uint16_t Percent) { progress.push_back(Percent); };
  int asked = 0;
  table.OnDataLost() = [&](TObject*, TDataLossCause Cause, const std::u16string&, bool& Continue,
                           bool&) {
    ++asked;
    EXPECT_EQ(Cause, dlKeyViolation);
    Continue = false;
  };
  const std::string before = FilesOf("Medlemmer");
  // Declining to continue is not raised as an error: the call returns normally and simply leaves
  // no index behind.
  table.AddIndex(u"Unik", u"Kode", ixUnique);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(FilesOf("Medlemmer"), before);

  table.OnDataLost() = nullptr;
  table.AddIndex(u"ByNavn", u"Navn", 0);
  EXPECT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);

  std::vector<std::uint16_t> copies;
  table.OnCopyProgress() = [&](TObject*, std::uint16_t Percent) { copies.push_back(Percent); };
  table.CopyTable(u"", u"Kopi");
  EXPECT_EQ(copies.back(), 100);
  // Removed before the copy from the open table, whose cursor must then carry no progress relay.
  table.OnCopyProgress() = nullptr;
  table.Open();
  table.CopyTable(u"", u"Kopi2");
  EXPECT_FALSE(static_cast<bool>(table.Handle()->OnProgress));
  EXPECT_EQ(copies.back(), 100);
  table.Close();

  std::vector<std::uint16_t> optimized;
  table.OnOptimizeProgress() = [&](TObject*, std::uint16_t Percent) {
    optimized.push_back(Percent);
  };
  // Relies on the ByNavn index added above.
  table.OptimizeTable(u"ByNavn", /*SuppressBackups=*/true);
  EXPECT_EQ(optimized.back(), 100);
  std::vector<std::u16string> steps;
  table.OnRepairProgress() = [&](TObject*, const std::u16string& Step, std::uint16_t) {
    steps.push_back(Step);
  };
  EXPECT_TRUE(table.RepairTable(/*ForceIndexRebuild=*/true));
  EXPECT_FALSE(steps.empty());
  std::vector<std::uint16_t> altered;
  table.OnAlterProgress() = [&](TObject*, std::uint16_t Percent) { altered.push_back(Percent); };
  // AlterTable takes the whole list as the new structure, so the existing fields must be loaded
  // before Ekstra is added; a field left out would be dropped.
  table.FieldDefs().Update();
  table.FieldDefs().Add(u"Ekstra", ftInteger);
  table.AlterTable({}, /*SuppressBackups=*/true);
  EXPECT_EQ(altered.back(), 100);
  TMORVATTable& copy = NewTable(u"Kopi");
  // The component follows the rename, so the emptying, opening and deleting below act on the new
  // name.
  copy.RenameTable(u"Omdøbt");
  EXPECT_EQ(copy.TableName(), u"Omdøbt");
  copy.EmptyTable();
  copy.Open();
  EXPECT_EQ(copy.RecordCount(), 0);
  copy.Close();
  copy.DeleteTable();
  EXPECT_FALSE(DataFileExists("Omdøbt"));
}

// A child process holding the table open: AddIndex and AlterTable fail and
// the files stay as they were.
TEST_F(TableStructureTest, ATableInUseElsewhereIsNotChanged) {
  TMORVATTable& table = Members(2);
  const std::string before = FilesOf("Medlemmer");
  const std::string dir = Dir();
  mtest::ChildProcess other([dir](mtest::ChildProcess& Self) {
    TMORVATSessionManager session(GetEngineManager());
    TMORVATDatabaseManager* database = session.OpenDatabase("Data", dir, false, false);
    TMORVATCursor cursor(*database);
    cursor.SetTableName("Medlemmer");
    cursor.OpenCursor();
    // Sent once the cursor is open, so the parent's attempts are sure to meet a table in use. The
    // child then holds it until it is signalled.
    Self.SignalParent();
    if (!Self.WaitForParent()) return 2;
    cursor.CloseCursor(false);
    return 0;
  });
  ASSERT_TRUE(other.WaitForChild()) << other.Join();
  EXPECT_NE(EngineErrorOf([&] { table.AddIndex(u"ByNavn", u"Navn", 0); }), 0);
  table.FieldDefs().Update();
  table.FieldDefs().Add(u"Ekstra", ftInteger);
  EXPECT_NE(EngineErrorOf([&] { table.AlterTable(); }), 0);
  EXPECT_EQ(table.DBFlags(), 0);
  // The child is released after both attempts, and its exit code 0 shows that it waited and closed
  // properly.
  other.SignalChild();
  EXPECT_EQ(other.Join(), 0);
  EXPECT_EQ(FilesOf("Medlemmer"), before);
}

// A write that fails during AddIndex: the error reaches the caller, the
// relays are off the open cursor, a temporary cursor is gone (the table
// opens exclusively), and the usage flags are as they were.
TEST_F(TableStructureTest, AFailedWriteLeavesNothingBehind) {
  TMORVATTable& table = Members(50);
  auto faults = std::make_shared<mtest::TFileFaults>();
  // Faults and counts are confined to the index files, so writes to the other files go through.
  faults->SetFilter([](std::string_view Name) { return Name.ends_with(".idx"); });
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  // The handler does nothing, but having one assigned makes AddIndex put a relay on the cursor,
  // which the check on the open table needs.
  table.OnIndexProgress() = [](TObject*, std::uint16_t) {};
  // One past the writes counted so far means the very next one: after 12 writes, the 13th fails.
  faults->FailCall(mtest::TFileCall::Write, faults->Count(mtest::TFileCall::Write) + 1,
                   mtest::TFileFault::DiskFull);
  EXPECT_NE(EngineErrorOf([&] { table.AddIndex(u"ByNavn", u"Navn", 0); }), 0);
  EXPECT_EQ(faults->Injected(), 1);
  EXPECT_EQ(table.DBFlags(), 0);

  // Exclusive opening would fail if the failed AddIndex had left its temporary cursor on the
  // table.
  table.SetExclusive(true);
  table.Open();
  // The flags of an open table are the baseline here, where the closed table above had to return
  // to 0.
  const std::uint16_t open = table.DBFlags();
  faults->FailCall(mtest::TFileCall::Write, faults->Count(mtest::TFileCall::Write) + 1,
                   mtest::TFileFault::DiskFull);
  EXPECT_NE(EngineErrorOf([&] { table.AddIndex(u"ByKode", u"Kode", 0); }), 0);
  EXPECT_EQ(faults->Injected(), 2);
  EXPECT_EQ(table.DBFlags(), open);
  EXPECT_FALSE(static_cast<bool>(table.Handle()->OnProgress));
  EXPECT_FALSE(static_cast<bool>(table.Handle()->OnDataLost));
  table.Close();
  Engine().SetFileFactory(nullptr);
}

// An old table upgraded through the table: the steps are told to its log,
// and the upgraded table has its records and its indexes built.
TEST_F(TableStructureTest, UpgradeBuildsTheNewIndexes) {
  mtest::TOldTable old;
  old.Version = 4;
  old.LastID = 3;
  // Fields count from 1 in this order, so the index on field 2 is by Nr and ByNavn is on field 1.
  old.Fields = {{.Name = "Navn", .DataType = 1, .Length = 20}, {.Name = "Nr", .DataType = 6}};
  // Stored as Nr 2, 1, 3, so the expected 1, 2, 3 at the end cannot come from the stored order; by
  // name it is Alfa 1, Bravo 2, Charlie 3.
  old.Records = {{.ID = 1, .Values = {mtest::OldString("Bravo", 20), mtest::OldInt32(2)}},
                 {.ID = 2, .Values = {mtest::OldString("Alfa", 20), mtest::OldInt32(1)}},
                 {.ID = 3, .Values = {mtest::OldString("Charlie", 20), mtest::OldInt32(3)}}};
  old.Indexes = {{.Name = "", .KeySize = 6, .Unique = true, .Fields = {2}},
                 {.Name = "ByNavn", .KeySize = 26, .Fields = {1}}};
  const mtest::TOldTableFiles files = mtest::WriteOldTable(old);
  Db();
  for (const auto& [extension, bytes] :
       {std::pair{teData, files.Data}, std::pair{teIndex, files.Index}}) {
    std::ofstream out(Dir() + "/Gammel" + EngineTableExtension(Engine(), extension),
                      std::ios::binary);
    out << bytes;
  }
  TMORVATTable& table = NewTable(u"Gammel");
  std::vector<std::u16string> log;
  table.OnUpgradeLog() = [&](TObject*, const std::u16string& Line) { log.push_back(Line); };
  table.UpgradeTable();
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(table.DBFlags(), 0);
  // Chosen before opening, so the open itself depends on the upgrade having built ByNavn.
  table.SetIndexName(u"ByNavn");
  table.Open();
  EXPECT_EQ(table.RecordCount(), 3);
  EXPECT_EQ(Numbers(table), (std::vector<std::int32_t>{1, 2, 3}));
}

}  // namespace table_structure_test
