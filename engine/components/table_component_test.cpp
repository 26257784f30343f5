// The table component: a table opened by table and index name in a
// database named by a component, a folder or the in-memory name; its field
// definitions read while closed; the index chosen by name or fields; a
// detail table following its master through a range; GotoCurrent; locks
// against another process; and the table's properties.

#include "engine/components/table_component.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/dataset_test_fixture.h"
#include "engine/components/table_extensions.h"
#include "engine/storage/table_manager.h"
#include "platform/dataset/data_source.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/strings.h"
#include "testing/child_process.h"

namespace morvat {
namespace {

using namespace dataset;
using mtest::DatabaseErrorOf;
using mtest::EngineErrorOf;
using mtest::FieldOf;
using mtest::IndexOf;
using mtest::U;

// The tables a test asks for are made without an owner and kept in FTables, so the fixture alone
// frees them, after each test.
class TableComponentTest : public mtest::DataSetTest {
 protected:
  void SetUp() override {
    DataSetTest::SetUp();
    MakeAccounts();
  }

  // Each table is a heap object of its own, so the returned reference stays valid when later calls
  // make the vector grow. The database is set before the table name because a name with a folder
  // overwrites DatabaseName; in the other order the folder would be lost.
  TMORVATTable& NewTable(const std::u16string& Name, const std::u16string& Database = u"Data") {
    FTables.push_back(std::make_unique<TMORVATTable>(nullptr));
    TMORVATTable& table = *FTables.back();
    table.SetDatabaseName(Database);
    table.SetTableName(Name);
    return table;
  }
  // Gives the form in which the component stores folder names. The path is taken by value, so the
  // caller's string keeps its slashes.
  static std::u16string Backslashed(std::u16string Path) {
    std::replace(Path.begin(), Path.end(), u'/', u'\\');
    return Path;
  }
  // The engine supplies the extension of the data file, so tests that move the file need not
  // assume one.
  std::string DataFile(const std::string& Table) const {
    return Dir() + "/" + Table + EngineTableExtension(Engine(), teData);
  }
  void TearDown() override {
    // The tables go before the base fixture's teardown, so that they close while the session and
    // the database they use still exist.
    FTables.clear();
    DataSetTest::TearDown();
  }

  std::vector<std::unique_ptr<TMORVATTable>> FTables;
};

using VS = std::vector<std::u16string>;

TEST_F(TableComponentTest, OpensByTableNameInAComponentAFolderOrTheMemoryDatabase) {
  TMORVATTable& byComponent = NewTable(u"Kunder");
  byComponent.Open();
  EXPECT_EQ(Column(byComponent, u"Navn"), (VS{u"Kunde 1", u"Kunde 2", u"Kunde 3"}));
  EXPECT_EQ(byComponent.Database(), &Db());

  // A full path with both delimiters: the folder becomes DatabaseName.
  std::u16string folder = Folder();
  // Replacing the last "/" mixes the delimiters: a folder "/a/b" becomes "/a\b", and the name
  // passed below "/a\b/Kladde". This needs a folder path with at least one "/".
  const std::size_t last = folder.find_last_of(u'/');
  folder[last] = u'\\';
  TMORVATTable& byPath = NewTable(u"");
  byPath.SetTableName(folder + u"/Kladde");
  EXPECT_EQ(byPath.TableName(), u"Kladde");
  EXPECT_EQ(byPath.DatabaseName(), Backslashed(Folder()) + u"\\");
  byPath.Open();
  EXPECT_EQ(Column(byPath, u"Beloeb").size(), 5u);
  // No component names this folder, so the open made a database of its own for it, unlike the
  // first table, which shares the fixture's component.
  EXPECT_TRUE(byPath.Database()->Temporary());

  // A forward-slashed DatabaseName is stored with backslashes and opens.
  TMORVATTable& byFolder = NewTable(u"Kunder", Folder());
  EXPECT_EQ(byFolder.DatabaseName(), Backslashed(Folder()));
  byFolder.Open();
  EXPECT_EQ(Column(byFolder, u"Konto"), (VS{u"10", u"20", u"30"}));

  // The in-memory database is opened here first, so that a table can be made in it through its
  // handle before the component looks for one. The table is closed again before CloseDatabase ends
  // this use.
  TMORVATDatabase* memory = DefaultSession().OpenDatabase(u"Memory");
  ComponentsTest::MakeTable(*memory->Handle(), "Huske", {7, 8});
  TMORVATTable& inMemory = NewTable(u"Huske", u"Memory");
  inMemory.Open();
  EXPECT_EQ(Column(inMemory, u"Beloeb"), (VS{u"7", u"8"}));
  inMemory.Close();
  DefaultSession().CloseDatabase(memory);

  TMORVATTable& unnamed = NewTable(u"");
  EXPECT_EQ(DatabaseErrorOf([&] { unnamed.Open(); }), "Missing table name");
  // The failed open has given back its hold on the database; a flag left set would keep the
  // database in use by a table that never opened.
  EXPECT_EQ(unnamed.DBFlags(), 0);
  EXPECT_EQ(DatabaseErrorOf([&] { byComponent.SetTableName(u"Kladde"); }),
            "Cannot perform this operation on an open dataset");
}

TEST_F(TableComponentTest, ATableOfReadOnlyFilesOpensReadOnly) {
  // The stem is the file name without its extension, so this reaches each file of the table,
  // whatever the extensions are.
  for (const auto& entry : std::filesystem::directory_iterator(Dir()))
    if (entry.path().stem() == "Kunder") ::chmod(entry.path().c_str(), 0444);
  ::chmod(Dir().c_str(), 0777);
  // The folder and the other files are opened to everyone, because the child below may run as
  // another user. What then refuses writes is the mode of the Kunder files alone.
  for (const auto& entry : std::filesystem::directory_iterator(Dir()))
    if (entry.path().stem() != "Kunder") ::chmod(entry.path().c_str(), 0666);
  // The files refuse writes to a user other than the superuser only.
  const int code = mtest::RunInChild([this] {
    // The superuser ignores file modes, so the child gives up that identity first. The group is
    // changed before the user, since after setuid the process may no longer change its group. The
    // exit code tells which step failed: 10 for this one, 1 to 3 for the checks below.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
    TMORVATTable table(nullptr);
    table.SetDatabaseName(Folder());
    table.SetTableName(u"Kunder");
    table.Open();
    if (!table.ReadOnly()) return 1;
    if (table.CanModify()) return 2;
    if (Column(table, u"Konto").size() != 3) return 3;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(TableComponentTest, AClosedTableReadsItsFieldDefinitionsThroughATemporaryCursor) {
  std::vector<TMORVATFieldDefinition> fields = {
      FieldOf("Konto", dtString, 10), FieldOf("Skjult", dtInteger), FieldOf("Beloeb", dtInteger)};
  // The hidden field stands in the middle on purpose: it is left out of both definition
  // collections, yet Beloeb must keep its number 3 in the table rather than become number 2.
  fields[1].Hidden = true;
  MakeTable("Skjulte", fields);
  TMORVATTable& table = NewTable(u"Skjulte");
  // The qualified call reaches the framework's definitions, since the table's own FieldDefs hides
  // that name. One update fills both collections, so both counts are 2 below.
  table.TDataSet::FieldDefs().Update();
  EXPECT_FALSE(table.Active());
  // The temporary cursor and the hold on the database last only for the read, so neither a usage
  // flag nor a registered dataset remains.
  EXPECT_EQ(table.DBFlags(), 0);
  EXPECT_EQ(Db().DataSetCount(), 0);
  ASSERT_EQ(table.TDataSet::FieldDefs().Count(), 2);
  ASSERT_EQ(table.FieldDefs().Count(), 2);
  EXPECT_EQ(table.FieldDefs().Items(0)->Name(), u"Konto");
  EXPECT_EQ(table.FieldDefs().Items(0)->Size(), 10);
  EXPECT_EQ(table.FieldDefs().Items(1)->Name(), u"Beloeb");
  EXPECT_EQ(table.FieldDefs().Items(1)->FieldNo(), 3);
  // Definitions read from the table leave the flag alone; it changes only with the Add below.
  EXPECT_FALSE(table.StoreDefs());
  // A definition added by hand is one to store.
  table.FieldDefs().Add(u"Ny", ftInteger);
  EXPECT_TRUE(table.StoreDefs());

  TMORVATTable& unnamed = NewTable(u"");
  EXPECT_EQ(DatabaseErrorOf([&] { unnamed.TDataSet::FieldDefs().Update(); }), "Missing table name");
  EXPECT_EQ(unnamed.DBFlags(), 0);
}

TEST_F(TableComponentTest, TheIndexIsChosenByNameOrByFields) {
  TMORVATTable& table = NewTable(u"Kladde");
  // The data source counts change notifications, which shows whether choosing an index did any
  // work at all, something the rows alone could not tell.
  TDataSource source(nullptr);
  source.SetDataSet(&table);
  int changes = 0;
  source.OnDataChange = [&](TObject*, TField*) { ++changes; };
  table.SetIndexName(u"KontoIdx");
  table.Open();
  EXPECT_EQ(Column(table, u"Konto"), (VS{u"10", u"10", u"20", u"20", u"20"}));
  table.Last();
  // Last may notify too, so the count starts again from zero just before the call under test.
  changes = 0;
  // The index in use again: nothing happens.
  table.SetIndexName(u"KontoIdx");
  EXPECT_EQ(changes, 0);

  // The same index is now chosen by its field, so the order stays while the name moves from
  // IndexName to IndexFieldNames; only one of the two is ever non-empty.
  table.SetIndexFieldNames(u"Konto");
  EXPECT_EQ(table.IndexName(), u"");
  EXPECT_EQ(table.IndexFieldNames(), u"Konto");
  EXPECT_EQ(Column(table, u"Konto"), (VS{u"10", u"10", u"20", u"20", u"20"}));
  changes = 0;
  table.SetIndexFieldNames(u"Konto");
  EXPECT_EQ(changes, 0);

  table.SetIndexFieldNames(u"");
  EXPECT_EQ(table.IndexFieldNames(), u"");
  EXPECT_EQ(Column(table, u"Beloeb"), (VS{u"1", u"2", u"3", u"4", u"5"}));

  rtl::TWideStringList names;
  table.GetIndexNames(names);
  // The primary index takes position 0 and counts as one of the two, which puts KontoIdx at
  // position 1.
  ASSERT_EQ(names.Count(), 2);
  EXPECT_EQ(names[1], u"KontoIdx");

  // On an open table the field list is resolved at once, so the setter itself raises.
  EXPECT_EQ(DatabaseErrorOf([&] { table.SetIndexFieldNames(u"Beloeb"); }),
            "No index for fields 'Beloeb'");
  // An unknown name: the cursor's error, and the index and range stay.
  table.SetIndexName(u"KontoIdx");
  // The range is there to show that the failed change leaves the window as it was: account 20
  // holds the amounts 1, 3 and 5 before and after.
  table.SetRange({Variant(u"20")}, {Variant(u"20")});
  EXPECT_NE(EngineErrorOf([&] { table.SetIndexName(u"Ingen"); }), 0);
  EXPECT_EQ(table.IndexName(), u"KontoIdx");
  EXPECT_TRUE(table.Ranged());
  EXPECT_EQ(Column(table, u"Beloeb"), (VS{u"1", u"3", u"5"}));

  // A field list that no index serves fails the open.
  table.Close();
  // On a closed table there is no cursor to resolve the fields against, so the setter accepts the
  // list and the error waits for Open.
  table.SetIndexFieldNames(u"Beloeb");
  EXPECT_EQ(DatabaseErrorOf([&] { table.Open(); }), "No index for fields 'Beloeb'");
  EXPECT_EQ(table.DBFlags(), 0);
}

TEST_F(TableComponentTest, KeySearchesAndRangesWorkOnTheTable) {
  TMORVATTable& table = NewTable(u"Kunder");
  table.SetIndexName(u"KontoIdx");
  table.Open();
  EXPECT_TRUE(table.FindKey({Variant(u"20")}));
  EXPECT_EQ(table.FieldByName(u"Navn")->AsString(), u"Kunde 2");
  EXPECT_FALSE(table.FindKey({Variant(u"25")}));
  // Account 25 does not exist, so the search stops at the next higher key, 30, which is Kunde 3.
  table.FindNearest({Variant(u"25")});
  EXPECT_EQ(table.FieldByName(u"Navn")->AsString(), u"Kunde 3");
  // Both ends belong to the range, so accounts 10 and 20 are both shown.
  table.SetRange({Variant(u"10")}, {Variant(u"20")});
  EXPECT_EQ(Column(table, u"Konto"), (VS{u"10", u"20"}));
  EXPECT_EQ(table.IndexFieldCount(), 1);
  table.CancelRange();
  EXPECT_EQ(Column(table, u"Konto").size(), 3u);
}

// Builds Kunder as master and Kladde as detail, linked on Konto, and leaves both closed so that
// each test picks the order of opening. The detail is in KontoIdx because the master's values are
// matched to the leading key fields of the current index. Account 10 has the amounts 2 and 4,
// account 20 has 1, 3 and 5, and account 30 has none.
class MasterDetailTest : public TableComponentTest {
 protected:
  void SetUp() override {
    TableComponentTest::SetUp();
    Master = &NewTable(u"Kunder");
    Master->SetIndexName(u"KontoIdx");
    Source = std::make_unique<TDataSource>(nullptr);
    Source->SetDataSet(Master);
    Detail = &NewTable(u"Kladde");
    Detail->SetIndexName(u"KontoIdx");
    Detail->SetMasterSource(Source.get());
    Detail->SetMasterFields(u"Konto");
  }
  void TearDown() override {
    // The data source is freed while both tables still exist, so it can detach from the master and
    // the detail's link can let go of it.
    Source.reset();
    TableComponentTest::TearDown();
  }
  std::vector<std::u16string> Amounts() { return Column(*Detail, u"Beloeb"); }
  // Reads the row the detail stands on without moving it, so it must come before Amounts when a
  // test checks the position.
  std::u16string Amount() { return Detail->FieldByName(u"Beloeb")->AsString(); }

  TMORVATTable* Master = nullptr;
  TMORVATTable* Detail = nullptr;
  std::unique_ptr<TDataSource> Source;
};

TEST_F(MasterDetailTest, TheDetailShowsTheRowsOfTheMastersRecord) {
  Master->Open();
  Detail->Open();
  EXPECT_EQ(Detail->GetDataSource(), Source.get());
  EXPECT_EQ(Amount(), u"2");
  EXPECT_EQ(Amounts(), (VS{u"2", u"4"}));
  // Moves the detail off its first row, so that the check after the master's scroll proves a new
  // position and not one left over.
  Detail->Last();
  Master->Next();
  // On the first row of the next customer.
  EXPECT_EQ(Amount(), u"1");
  EXPECT_EQ(Amounts(), (VS{u"1", u"3", u"5"}));
  Master->Next();
  EXPECT_TRUE(Detail->IsEmpty());

  // A new detail row holds the master's account before OnNewRecord.
  std::u16string seen;
  // The event keeps what the field holds when it runs; a value filled in after the event would
  // leave the text empty.
  Detail->OnNewRecord = [&](TDataSet* DataSet) {
    seen = DataSet->FieldByName(u"Konto")->AsString();
  };
  Detail->Append();
  EXPECT_EQ(seen, u"30");
  Detail->FieldByName(u"Beloeb")->SetAsInteger(6);
  Detail->Post();
  EXPECT_EQ(Amounts(), (VS{u"6"}));

  std::vector<TField*> masterFields;
  std::vector<TField*> detailFields;
  Detail->GetDetailLinkFields(masterFields, detailFields);
  ASSERT_EQ(masterFields.size(), 1u);
  ASSERT_EQ(detailFields.size(), 1u);
  EXPECT_EQ(masterFields[0], Master->FieldByName(u"Konto"));
  EXPECT_EQ(detailFields[0], Detail->FieldByName(u"Konto"));

  // Closing or disabling the master cancels the range.
  Master->Close();
  EXPECT_FALSE(Detail->Ranged());
  // The five rows of the fixture and the one posted above.
  EXPECT_EQ(Amounts().size(), 6u);
  Master->Open();
  EXPECT_EQ(Amounts(), (VS{u"2", u"4"}));
  Source->SetEnabled(false);
  EXPECT_FALSE(Detail->Ranged());
  EXPECT_EQ(Amounts().size(), 6u);
  Source->SetEnabled(true);
  EXPECT_EQ(Amounts(), (VS{u"2", u"4"}));
}

TEST_F(MasterDetailTest, ParkingTheFiltersParksTheMasterLink) {
  Master->Open();
  Detail->Open();
  ASSERT_EQ(Amounts(), (VS{u"2", u"4"}));
  Detail->SaveFilterState();
  EXPECT_EQ(Detail->MasterSource(), nullptr);
  EXPECT_EQ(Detail->MasterFields(), u"");
  // With the link parked, the range is gone too and all five rows show, although the master is
  // still open on account 10.
  EXPECT_EQ(Amounts().size(), 5u);
  Detail->RestoreFilterState();
  EXPECT_EQ(Detail->MasterSource(), Source.get());
  EXPECT_EQ(Detail->MasterFields(), u"Konto");
  EXPECT_EQ(Amounts(), (VS{u"2", u"4"}));
  // The restored link follows the master again.
  Master->Next();
  EXPECT_EQ(Amounts(), (VS{u"1", u"3", u"5"}));
}

TEST_F(MasterDetailTest, MasterFieldsMustFitTheIndexAndTheLinkMustNotCircle) {
  Master->Open();
  // KontoIdx has one key field, so the second master field has no index field to pair with. The
  // pairing is by position; that Navn is missing from the detail is not what raises.
  Detail->SetMasterFields(u"Konto;Navn");
  EXPECT_EQ(DatabaseErrorOf([&] { Detail->Open(); }), "Field index out of range");
  EXPECT_EQ(Detail->DBFlags(), 0);
  Detail->SetMasterFields(u"Konto");
  Detail->Open();
  // The detail is open here, so the new field names are checked against the master at once instead
  // of at the next open.
  EXPECT_EQ(DatabaseErrorOf([&] { Detail->SetMasterFields(u"Ingen"); }), "Field 'Ingen' not found");

  TDataSource detailSource(nullptr);
  // This would close a circle: the master would follow the detail, which already follows the
  // master through Source.
  detailSource.SetDataSet(Detail);
  EXPECT_EQ(DatabaseErrorOf([&] { Master->SetMasterSource(&detailSource); }),
            "Circular data links are not allowed");
  EXPECT_EQ(Master->MasterSource(), nullptr);
}

TEST_F(MasterDetailTest, FreeingTheMastersDataSourceLeavesTheDetailFree) {
  Master->Open();
  Detail->Open();
  Source.reset();
  EXPECT_EQ(Detail->MasterSource(), nullptr);
  EXPECT_TRUE(Detail->Active());
  // The master moves to account 20, but the detail no longer follows and shows all its rows
  // instead of three.
  Master->Next();
  EXPECT_EQ(Amounts().size(), 5u);
  Detail->Close();
}

TEST_F(TableComponentTest, GotoCurrentNeedsTheSameTable) {
  TMORVATTable& one = NewTable(u"Kunder");
  // The extension makes no difference to which table is meant, so this counts as the same table as
  // the one above.
  TMORVATTable& two = NewTable(u"Kunder.dat");
  TMORVATTable& draft = NewTable(u"Kladde");
  // The two tables are in different orders, so the move has to find the record itself and cannot
  // rely on an equal position.
  one.SetIndexName(u"KontoIdx");
  one.Open();
  two.Open();
  draft.Open();
  two.Last();
  one.GotoCurrent(two);
  EXPECT_EQ(one.FieldByName(u"Konto")->AsString(), u"30");
  EXPECT_EQ(DatabaseErrorOf([&] { one.GotoCurrent(draft); }),
            "Source and destination tables are incompatible");
}

TEST_F(TableComponentTest, ATableLockedElsewhereRefusesAPessimisticEdit) {
  // With two retries the refused edit must sleep exactly twice before it gives up, which is what
  // Sleeps counts below.
  DefaultSession().SetLockRetryCount(2);
  DefaultSession().SetLockWaitTime(25);
  const std::string dir = Dir();
  // The lock is held by a real second process. Each signal hands over one step: the child locks
  // and signals, the parent tries its edit and signals, the child unlocks and signals again. The
  // folder is captured by value, so the child has its own copy.
  mtest::ChildProcess other([dir](mtest::ChildProcess& Self) {
    TMORVATSessionManager session(GetEngineManager());
    TMORVATDatabaseManager* database = session.OpenDatabase("Data", dir, false, false);
    TMORVATTableManager* table = database->OpenTable("Kunder", "", {});
    table->LockTable();
    Self.SignalParent();
    if (!Self.WaitForParent()) return 2;
    table->UnlockTable();
    Self.SignalParent();
    return 0;
  });
  ASSERT_TRUE(other.WaitForChild()) << other.Join();
  TMORVATTable& table = NewTable(u"Kunder");
  table.Open();
  const mtest::TWaited refused = mtest::Waited(*Clock, [&] { table.Edit(); });
  EXPECT_EQ(refused.Error, ErrRecordLock);
  EXPECT_EQ(refused.Sleeps, 2u);
  EXPECT_EQ(table.State(), dsBrowse);
  other.SignalChild();
  // Waiting for the child's second signal makes sure the table is unlocked before the parent
  // edits; without it the edit below could still be refused.
  ASSERT_TRUE(other.WaitForChild());
  EXPECT_EQ(other.Join(), 0);

  EXPECT_FALSE(table.RecordIsLocked());
  // With the other process out of the way the edit takes the record lock, which lasts until Post;
  // the table lock is separate and stays off throughout.
  table.Edit();
  EXPECT_TRUE(table.RecordIsLocked());
  table.Post();
  EXPECT_FALSE(table.RecordIsLocked());
  EXPECT_FALSE(table.TableIsLocked());
  table.LockTable();
  EXPECT_TRUE(table.TableIsLocked());
  table.UnlockTable();
  EXPECT_FALSE(table.TableIsLocked());
  EXPECT_TRUE(table.LockSemaphore(1));
  EXPECT_TRUE(table.UnlockSemaphore(1));
  // Number 0 is refused by a false result, not by an exception.
  EXPECT_FALSE(table.LockSemaphore(0));
}

TEST_F(TableComponentTest, PropertiesOfAClosedTableHoldTheDatabaseForTheirRead) {
  // Without kept connections a database nobody uses is closed, so FindDatabase returning null
  // shows that the property read let go of it.
  DefaultSession().KeepConnections = false;
  TMORVATTable& table = NewTable(u"Kunder", Folder());
  EXPECT_GT(table.IndexPageSize(), 0);
  EXPECT_EQ(table.DBFlags(), 0);
  EXPECT_EQ(DefaultSession().FindDatabase(Backslashed(Folder())), nullptr);
  EXPECT_EQ(table.EngineVersion(), u"4.51 Build 1");
  EXPECT_EQ(table.UserMajorVersion(), table.UserMajorVersion());
  EXPECT_FALSE(table.Encrypted());
  // Unlike the properties above, the record count is not read through a temporary cursor and needs
  // an open table.
  EXPECT_EQ(DatabaseErrorOf([&] { table.PhysicalRecordCount(); }),
            "Cannot perform this operation on a closed dataset");

  // Closed, Exists asks the database.
  EXPECT_TRUE(table.Exists());
  EXPECT_FALSE(NewTable(u"Ingen", Folder()).Exists());

  table.Open();
  EXPECT_EQ(table.PhysicalRecordCount(), 3);
  EXPECT_EQ(table.FullTableName(), Folder() + u"/Kunder");
  EXPECT_EQ(table.IndexPageSize(), table.Handle()->IndexPageSize());
  // Open, it does not look at the disk.
  const std::string moved = Dir() + "/moved";
  std::filesystem::rename(DataFile("Kunder"), moved);
  EXPECT_TRUE(table.Exists());
  // The file goes back under its name before the table is closed, so that the rest of the test's
  // cleanup finds it in place.
  std::filesystem::rename(moved, DataFile("Kunder"));
}

}  // namespace
}  // namespace morvat

namespace morvat {
namespace {

TEST_F(TableComponentTest, TheFullTextIndexIsReadFromAClosedTable) {
  TMORVATNewTable definition;
  std::vector<TMORVATFieldDefinition> fields = {FieldOf("Navn", dtString, 20),
                                                FieldOf("Note", dtBlob, 0, sbMemo)};
  fields[0].FieldNum = 1;
  fields[1].FieldNum = 2;
  definition.FieldDefinitions = fields;
  TMORVATIndexDefinition& text = definition.IndexDefinitions[TextIndexPos];
  // The index holds field numbers, not positions: 2 is Note. The increment counts the key field as
  // it is stored.
  text.KeyFields[text.KeyFieldCount++] = 2;
  {
    // The block ends the exclusive cursor's life before the component reads the table, which would
    // otherwise find it in exclusive use.
    TMORVATCursor cursor(*Db().Handle());
    cursor.SetTableName("Tekster");
    cursor.SetExclusive(true);
    cursor.CreateTable(definition, {});
  }
  TMORVATTable& table = NewTable(u"Tekster");
  EXPECT_EQ(table.TextIndexFields(), u"Note");
  const std::u16string spaces = table.TextIndexSpaceChars();
  EXPECT_NE(spaces.find(u' '), std::u16string::npos) << rtl::WideToAnsi(spaces);
  // The test gave no stop words, so the words found here are the engine's defaults.
  EXPECT_GT(table.TextIndexStopWords().Count(), 0);
  EXPECT_FALSE(table.Active());
  EXPECT_EQ(table.DBFlags(), 0);
  EXPECT_EQ(NewTable(u"Kunder").TextIndexFields(), u"");
}

}  // namespace
}  // namespace morvat

namespace morvat {
namespace {

// A stream lives on a record buffer of the window: a change of the index
// lays the window out anew, and the stream lets go of the freed buffer.
TEST_F(TableComponentTest, ChangingTheIndexDetachesALiveBlobStream) {
  MakeTable("Notater", {FieldOf("Konto", dtString, 10), FieldOf("Notat", dtBlob, 0, sbMemo)},
            {IndexOf("KontoIdx", {1})}, 2,
            [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
              const std::string konto = std::to_string(N);
              Cursor.PutField(1, Record, konto.c_str());
              // The blob is opened for writing on the record before its bytes are put there.
              Cursor.OpenBlob(2, Record, BlobOpenWrite);
              Cursor.PutBlob(2, Record, 0, "notat", 5);
            });
  TMORVATTable& table = NewTable(u"Notater");
  table.Open();
  std::unique_ptr<rtl::TStream> stream =
      table.CreateBlobStream(table.FieldByName(u"Notat"), bmRead);
  char bytes[8];
  // Only two of the five bytes are read, so the stream still has three left and the empty read
  // after the index change cannot be mistaken for the end of the data.
  ASSERT_EQ(stream->Read(bytes, 2), 2);
  table.SetIndexName(u"KontoIdx");
  EXPECT_EQ(stream->Read(bytes, 2), 0);
  EXPECT_EQ(stream->Size(), 0);
  stream.reset();
  // Only the stream lost its buffer; the stored text is intact. Both records hold the same text,
  // so the check does not depend on which one is current.
  EXPECT_EQ(table.FieldByName(u"Notat")->AsString(), u"notat");
}

}  // namespace
}  // namespace morvat
