// Opening and refreshing the source tables of a query, and the statement
// checks on them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/sql/source_table_fixture.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "testing/child_process.h"

namespace mtest {
namespace {

using namespace morvat;

// These tests take a statement only as far as each check needs: parsed, its source tables opened,
// or its joins set up as well. Local, with Ids 1 and 2, is made again for every test. Whether a
// table is still held is found by probing it with an exclusive open from a second session, and
// what other processes do to it is played by child processes.
class SourceTablesTest : public SourceTableTest {
 protected:
  void SetUp() override {
    SourceTableTest::SetUp();
    MakeKeyTable("Local", {{1, 1, 1}, {2, 2, 2}});
  }

  // Stops once the source tables are open. A test that needs result columns or joins calls
  // ResolveResultColumns or SetUpJoins itself.
  TMORVATQueryManager& Opened(std::string_view Sql) {
    TMORVATQueryManager& query = Prepare(Sql);
    query.OpenSourceTables();
    return query;
  }

  // Starts from FirstRow on each call, so the same query can be counted again after a refresh.
  static std::size_t CountRows(TMORVATQueryManager& Query) {
    std::size_t rows = 0;
    for (bool more = Query.FirstRow(); more; more = Query.NextRow())
      ++rows;
    return rows;
  }

  // Whether a cursor of another database of this process opens the table
  // of the test's folder exclusively: no one else holds it.
  bool OpensExclusively(std::string_view Name) {
    // A session of its own keeps the probe's cursor apart from those of the test's session, so a
    // table the query holds makes the open fail.
    TMORVATSessionManager session(Engine());
    TMORVATDatabaseManager* database = session.OpenDatabase("Other", Dir(), false, false);
    TMORVATCursor cursor(*database);
    cursor.SetTableName(Name);
    cursor.SetExclusive(true);
    // ErrorOf gives 0 when nothing was raised. Any failure reads as false, a missing table as well
    // as a held one.
    const bool opened = ErrorOf([&] { cursor.OpenCursor(); }) == 0;
    cursor.CloseCursor(false);
    return opened;
  }
};

TEST_F(SourceTablesTest, TableNamesOpenTheirDatabase) {
  const std::string folder = Dir() + "/sub";
  std::filesystem::create_directory(folder);
  // The first Ids differ by table (Local 1, Orders 7, Mem 8), so the row read back shows which
  // table a name reached.
  MakeKeyTable("Orders", {{7, 1, 1}}, Session->OpenDatabase("Sub", folder, false, false));
  MakeKeyTable("Mem", {{8, 1, 1}}, OpenMemory());
  const std::string extension = Engine().DataExtension();
  struct TCase {
    std::string From;
    const char* TableName;
    // The database's directory, "" for the in-memory one.
    std::string Directory;
    const char* Row;
  };
  const std::string local = TMORVATSessionManager::DiskDatabaseDirectory(Dir());
  const std::string sub = TMORVATSessionManager::DiskDatabaseDirectory(folder);
  // The same tables are named with and without the extension, in brackets or quotes, with either
  // slash, and with the memory database in different letter case. The table name expected is
  // always the bare one, without path or extension.
  const TCase cases[] = {
      {"Local", "Local", local, "1"},
      {"[Local" + extension + "]", "Local", local, "1"},
      {"[" + folder + "/Orders" + extension + "]", "Orders", sub, "7"},
      {"[" + folder + "/Orders]", "Orders", sub, "7"},
      {"\"" + Dir() + "\\sub\\Orders\"", "Orders", sub, "7"},
      {"Memory\\Mem", "Mem", "", "8"},
      {"memory/Mem", "Mem", "", "8"},
      {"[\\MEMORY\\Mem" + extension + "]", "Mem", "", "8"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.From);
    TMORVATQueryManager& query = Opened("SELECT * FROM " + c.From);
    TMORVATSourceTable& table = *query.SourceTables().at(0);
    EXPECT_EQ(table.TableName(), c.TableName);
    EXPECT_EQ(table.AliasName(), c.TableName);
    ASSERT_NE(table.TableCursor(), nullptr);
    const TMORVATDatabaseManager& database = table.TableCursor()->DatabaseManager();
    // An empty Directory marks the in-memory cases, which have no directory to compare.
    EXPECT_EQ(database.InMemory(), c.Directory.empty());
    if (!c.Directory.empty()) {
      EXPECT_EQ(database.Directory(), c.Directory);
    }
    ASSERT_TRUE(query.FirstRow());
    EXPECT_EQ(RowId(table), c.Row);
    // The names stay while the table is open.
    table.SetTableName("Other");
    table.SetAliasName("x");
    EXPECT_EQ(table.TableName(), c.TableName);
    EXPECT_EQ(table.AliasName(), c.TableName);
  }
}

TEST_F(SourceTablesTest, ATableOpensReadOnlyUnlessALiveResultIsWanted) {
  MakeKeyTable("Other", {});
  for (const bool live : {false, true}) {
    // Must come before the tables open: the wish for a live result is read when each cursor is
    // made, and an open table is not opened again.
    Statement->SetWantLiveResult(live);
    // EXCLUSIVE follows b and applies to b alone, so a stays shared.
    TMORVATQueryManager& query = Opened("SELECT * FROM Local a, Other b EXCLUSIVE");
    EXPECT_EQ(Table(query, "a").TableCursor()->ReadOnly(), !live);
    EXPECT_FALSE(Table(query, "a").TableCursor()->Exclusive());
    EXPECT_TRUE(Table(query, "b").TableCursor()->Exclusive());
    EXPECT_TRUE(Table(query, "a").TableCursor()->SourceTable());
  }
}

TEST_F(SourceTablesTest, AnExclusiveOpenFailsWhileAnotherProcessHasTheTable) {
  const std::string directory = Dir();
  ChildProcess child([directory](ChildProcess& Self) {
    TMORVATSessionManager session(GetEngineManager());
    TMORVATDatabaseManager* database = session.OpenDatabase("Data", directory, false, false);
    TMORVATCursor cursor(*database);
    cursor.SetTableName("Local");
    cursor.OpenCursor();
    // The child signals only once its cursor is open, then waits, so the table is held for as long
    // as the parent needs it.
    Self.SignalParent();
    return Self.WaitForParent() ? 0 : 1;
  });
  ASSERT_TRUE(child.WaitForChild());
  TMORVATQueryManager& query = Prepare("SELECT * FROM Local EXCLUSIVE");
  EXPECT_EQ(ErrorOf([&] { query.OpenSourceTables(); }), ErrAccessDenied);
  // Open keeps the cursor only after OpenCursor succeeds, so a failed open leaves the table
  // without one.
  EXPECT_EQ(query.SourceTables().at(0)->TableCursor(), nullptr);
  // The child waits for this signal before it ends, so it has to come before Join.
  child.SignalChild();
  EXPECT_EQ(child.Join(), 0);
  // Nothing of the failed open holds the table.
  EXPECT_TRUE(OpensExclusively("Local"));
}

TEST_F(SourceTablesTest, ARefusedNameFailsAndTheTablesBeforeItCloseWithTheQuery) {
  const std::string file = Dir() + "/plain.txt";
  std::ofstream(file) << "not a folder";
  const std::string tooLong = "/" + std::string(5000, 'x');
  // In order: a table missing from the test's folder, a missing folder, a path that runs through a
  // plain file, and a folder name of 5000 characters. All four give the same error code.
  const std::string names[] = {"Nothing", "[" + Dir() + "/missing/t]", "[" + file + "/t]",
                               "[" + Dir() + tooLong + "/t]"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    TMORVATQueryManager& query = Prepare("SELECT * FROM Local, " + name);
    const TSqlError error = SqlErrorOf([&] { query.OpenSourceTables(); });
    EXPECT_EQ(error.Code, ErrFileNotFound) << error;
    // Tables open in FROM order and a failure does not close the earlier ones, so Local stays open
    // and held until the statement goes.
    EXPECT_NE(query.SourceTables().at(0)->TableCursor(), nullptr);
    EXPECT_FALSE(OpensExclusively("Local"));
    Statement->Reset();
    // The next name needs a fresh statement to prepare.
    Statement = std::make_unique<TMORVATStatementManager>(*Database);
    EXPECT_TRUE(OpensExclusively("Local"));
  }
}

TEST_F(SourceTablesTest, OneTableUnderTwoNames) {
  // The position is that of the first Local, at column 15; the repeated one starts at column 22.
  EXPECT_EQ(
      PrepareError("SELECT * FROM Local, Local"),
      ParseError("Duplicate table or table correlation name Local in SELECT SQL statement", 1, 15));
  TMORVATQueryManager& query = Opened("SELECT * FROM Local a, Local b");
  SetUpJoins(query);
  // Each name has its own cursor over the table, so 2 x 2 rows come out, with b moving fastest.
  EXPECT_EQ(ReadRows(query), (std::vector<std::string>{"1|1", "1|2", "2|1", "2|2"}));
}

TEST_F(SourceTablesTest, WithoutLocaleStringsCompareUnderTheFirstTablesLocale) {
  constexpr std::int32_t Danish = 1030;
  MakeTable("Dansk", {FieldDef("Id", dtInteger)}, Index("", {1}, true), {{1}}, nullptr, Danish);
  struct TCase {
    const char* Sql;
    std::int32_t LocaleID;
    // 'a' < 'B': true in a language's order, false in byte order.
    bool Less;
  };
  // The first table in FROM gives the locale unless a LOCALE clause sets it. Under locale 0 bytes
  // decide: 'a' is 97 and 'B' is 66, so 'a' < 'B' is false.
  const TCase cases[] = {
      {"SELECT * FROM Dansk, Local WHERE 'a' < 'B'", Danish, true},
      {"SELECT * FROM Local, Dansk WHERE 'a' < 'B'", 0, false},
      {"SELECT * FROM Dansk, Local WHERE 'a' < 'B' LOCALE CODE 0", 0, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TMORVATQueryManager& query = Opened(c.Sql);
    EXPECT_EQ(query.LocaleID(), c.LocaleID);
    query.VerifyWhereConditions(true, true);
    // The condition reads no column, so its result depends on the locale alone.
    EXPECT_EQ(query.EvaluateOnSourceRows(query.WhereExpressionTokens()), c.Less);
  }
}

TEST_F(SourceTablesTest, ARefreshSeesWhatAnotherProcessCommitted) {
  TMORVATQueryManager& query = Opened("SELECT * FROM Local");
  EXPECT_EQ(CountRows(query), 2u);
  const std::string directory = Dir();
  EXPECT_EQ(RunInChild([directory] {
              TMORVATSessionManager session(GetEngineManager());
              TMORVATDatabaseManager* database =
                  session.OpenDatabase("Data", directory, false, false);
              TMORVATCursor cursor(*database);
              cursor.SetTableName("Local");
              cursor.OpenCursor();
              std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
              cursor.ClearRecord(record.data());
              const std::int32_t id = 3;
              cursor.PutField(1, record.data(), &id);
              cursor.AppendRecord(record.data(), false, true, false, false, false);
              // Forces the appended row out before the child ends, so that the parent's refresh
              // can find it.
              cursor.FlushBuffers({.ForceFlush = true});
              return 0;
            }),
            0);
  // The query's cursor has been open since before the append; refreshing it brings in the third
  // row without reopening the table.
  query.RefreshSourceTables();
  EXPECT_EQ(CountRows(query), 3u);
}

TEST_F(SourceTablesTest, ExtraTablesMustBeOpenBeforeTheyAreRefreshed) {
  TMORVATQueryManager& query = Opened("SELECT LASTAUTOINC('Local') FROM Local");
  query.ResolveResultColumns();
  ASSERT_EQ(query.ExtraTables().size(), 1u);
  // Opening the source tables leaves the extra ones closed, so the refresh meets a table without a
  // cursor and raises the error.
  const TSqlError error = SqlErrorOf([&] { query.RefreshExtraTables(); });
  EXPECT_EQ(error.Code, ErrSQLExecution);
  EXPECT_EQ(error.Message, "Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
  query.OpenExtraTables();
  EXPECT_NE(query.ExtraTables()[0]->TableCursor(), nullptr);
  // Extra tables are opened without asking for a live result, which makes their cursors read-only.
  EXPECT_TRUE(query.ExtraTables()[0]->TableCursor()->ReadOnly());
  query.RefreshExtraTables();
  // The extra table is the table the query reads.
  EXPECT_TRUE(query.ReadsTable(*query.ExtraTables()[0]));
}

}  // namespace
}  // namespace mtest
