/*
 * Tests the database component against real table folders, sessions and transactions, with a small
 * dataset class standing in for the database-bound ones. That class records how often it was
 * closed or detached, and its flags decide whether it still holds the database after a close. The
 * tests check names and folders, session binding, the order of disconnecting, transaction events
 * and backup, mostly through the error texts and the state left behind. One test forks a second
 * process to see what a commit or a rollback leaves on disk.
 */
#include "engine/components/database_component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/components/components_test_fixture.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/strings.h"
#include "testing/child_process.h"
#include "testing/dataset/memory_dataset.h"

namespace {

using namespace morvat;
using mtest::ConvertErrorOf;
using mtest::DatabaseErrorOf;
using mtest::EngineErrorOf;
using mtest::U;

// A dataset bound to a database as the database-bound datasets are: it
// holds the database (registered as its client) while any usage flag is
// set; flag 0 while it is open.
class TBoundDataSet : public mtest::TMemoryDataSet, public IMORVATDatabaseClient {
 public:
  explicit TBoundDataSet(TMORVATDatabase& Database)
      : TMemoryDataSet(nullptr,
                       std::make_shared<mtest::TMemoryStore>(
                           std::vector<mtest::TMemoryColumn>{{u"Nummer", dataset::ftInteger}})),
        Database(&Database) {}
  // DetachDatabase sets the pointer to null, and the database may have been freed since, so only a
  // dataset that was not detached unregisters here.
  ~TBoundDataSet() override {
    if (Database != nullptr) Database->UnRegisterClient(this);
  }

  // Registers when the first flag is set and unregisters when the last one is cleared. With flags
  // 0 and 3 the value goes 0, 1, 9; clearing flag 0 leaves 8, still registered, and only clearing
  // flag 3 brings it to 0.
  void SetFlag(int Flag, bool Value) {
    const unsigned before = Flags;
    Flags = Value ? Flags | (1u << Flag) : Flags & ~(1u << Flag);
    if (before == 0 && Flags != 0) Database->RegisterClient(this);
    if (before != 0 && Flags == 0) Database->UnRegisterClient(this);
  }
  void OpenBound() {
    // The flag goes first, so the dataset is registered with the database before it opens.
    SetFlag(0, true);
    Open();
  }
  void CloseForDatabase() override {
    ++Closes;
    Close();
    // Only flag 0 is cleared. A dataset with another flag set stays registered, which is the case
    // DoDisconnect must refuse or detach.
    SetFlag(0, false);
  }
  void DetachDatabase() noexcept override {
    ++Detaches;
    // Clears the flags at once instead of through SetFlag, so the one unregistering is the
    // explicit call below. That call needs the pointer, so the pointer is forgotten last.
    Flags = 0;
    Database->UnRegisterClient(this);
    Database = nullptr;
  }

  // Null after a detach; SetFlag must not be used from then on, as it would go through this
  // pointer.
  TMORVATDatabase* Database;
  unsigned Flags = 0;
  int Closes = 0;
  int Detaches = 0;
};

class DatabaseTest : public mtest::ComponentsTest {
 protected:
  // A database component of the default session, not connected.
  TMORVATDatabase& Unconnected(std::string_view Name = "Data") {
    // A null owner makes the constructor choose the default session.
    FOwned.push_back(std::make_unique<TMORVATDatabase>(nullptr));
    FOwned.back()->SetDatabaseName(U(Name));
    FOwned.back()->SetDirectory(Folder());
    return *FOwned.back();
  }
  void TearDown() override {
    // The databases go before the base fixture is torn down, because their destructors disconnect
    // and unbind from a session.
    FOwned.clear();
    ComponentsTest::TearDown();
  }

  // Held through pointers, so references handed out by Unconnected stay valid when the vector
  // grows.
  std::vector<std::unique_ptr<TMORVATDatabase>> FOwned;
};

// ---------------------------------------------------------------------------
// Names

TEST_F(DatabaseTest, NamesAreCheckedAndFoldersKeepNoTrailingDelimiter) {
  TMORVATDatabase db(nullptr);
  EXPECT_EQ(db.Session(), &DefaultSession());
  EXPECT_EQ(db.SessionName(), u"Default");
  // An empty name is accepted by the setter and refused only at the connect.
  EXPECT_EQ(DatabaseErrorOf([&] { db.Open(); }), "Database name is missing");
  EXPECT_FALSE(db.Connected());

  // The slashes are turned before the check, so the message shows backslashes although the call
  // passed "/".
  EXPECT_EQ(DatabaseErrorOf([&] { db.SetDatabaseName(u"C:/Data/Tolva"); }),
            "Database name 'C:\\Data\\Tolva' is not valid");
  EXPECT_TRUE(db.DatabaseName().empty());
  db.SetDirectory(u"/srv/tolva//");
  EXPECT_EQ(db.Directory(), u"/srv/tolva");
  db.SetDirectory(u"\\srv\\data\\");
  EXPECT_EQ(db.Directory(), u"/srv/data");
  // The root consists of delimiters alone, and trimming must not turn it into an empty folder.
  db.SetDirectory(u"/");
  EXPECT_EQ(db.Directory(), u"/");
  db.SetRemoteDatabase(u"/Fjern/");
  EXPECT_EQ(db.RemoteDatabase(), u"Fjern");

  // Texts the code page lacks are refused, nothing changed.
  db.SetDatabaseName(U("Data"));
  // U+0101 has no place in Windows-1252. The error names the property, and the checks below show
  // that the old values are still there.
  EXPECT_THAT(ConvertErrorOf([&] { db.SetDatabaseName(u"D\u0101ta"); }),
              testing::HasSubstr("DatabaseName"));
  EXPECT_THAT(ConvertErrorOf([&] { db.SetDirectory(u"/tmp/\u4E00"); }),
              testing::HasSubstr("Directory"));
  EXPECT_EQ(db.DatabaseName(), u"Data");
  EXPECT_EQ(db.Directory(), u"/");

  db.SetDirectory(Folder());
  db.Open();
  const char* const open = "Cannot perform this operation on an open database";
  EXPECT_EQ(DatabaseErrorOf([&] { db.SetDatabaseName(U("Andet")); }), open);
  EXPECT_EQ(DatabaseErrorOf([&] { db.SetDirectory(U("/tmp")); }), open);
  EXPECT_EQ(DatabaseErrorOf([&] { db.SetKeepTablesOpen(true); }), open);
  EXPECT_EQ(DatabaseErrorOf([&] { db.SetSessionName(U("Andet")); }), open);
  // The present name again: the setter returns before it asks whether the database is open.
  EXPECT_EQ(DatabaseErrorOf([&] { db.SetDatabaseName(U("Data")); }), "");
  // The manager's folder ends in "/", although the component's Directory does not.
  EXPECT_EQ(db.Handle()->Directory(), Dir() + "/");
}

TEST_F(DatabaseTest, ANameTakenRaisesUnlessItIsAnUnheldTemporaryDatabase) {
  TMORVATDatabase& data = Unconnected("Data");
  TMORVATDatabase other(nullptr);
  // Names are matched without regard to case, so "DATA" meets "Data".
  EXPECT_EQ(DatabaseErrorOf([&] { other.SetDatabaseName(U("DATA")); }),
            "Database name 'DATA' already exists");

  TMORVATSession& s = DefaultSession();
  // The session makes a temporary component for "Memory" and counts one request on it, so the name
  // cannot be taken yet.
  TMORVATDatabase* temporary = s.OpenDatabase(U("Memory"));
  EXPECT_EQ(DatabaseErrorOf([&] { other.SetDatabaseName(U("memory")); }),
            "Database name 'memory' already exists");
  s.CloseDatabase(temporary);
  // The three are data, other and the temporary one. It outlives its last request, and other
  // counts although it has no name, since the constructor registers it.
  EXPECT_EQ(s.DatabaseCount(), 3);
  other.SetDatabaseName(U("memory"));
  // ValidateName freed the temporary database to give its name away, so 3 became 2.
  EXPECT_EQ(s.DatabaseCount(), 2);
  EXPECT_EQ(s.FindDatabase(u"Memory"), &other);
  (void)data;
}

TEST_F(DatabaseTest, AMissingFolderLeavesTheComponentAsItWas) {
  TMORVATDatabase& db = Unconnected();
  db.SetDirectory(U(Dir() + "/mangler"));
  EXPECT_EQ(EngineErrorOf([&] { db.Open(); }), ErrFileNotFound);
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(db.Directory(), U(Dir() + "/mangler"));
  // A failed open must leave no folder open in the session manager.
  EXPECT_FALSE(DefaultSession().Handle()->HasOpenDirectories());
}

// ---------------------------------------------------------------------------
// Connection

TEST_F(DatabaseTest, KeepConnectionOffDisconnectsWhenNobodyHoldsIt) {
  TMORVATDatabase& db = Connected();
  TMORVATSession& s = DefaultSession();
  // Finds the connected component by name, again ignoring case, and adds a request to it.
  EXPECT_EQ(s.OpenDatabase(U("data")), &db);
  db.SetKeepConnection(false);
  // The request from OpenDatabase still holds it, so switching the setting off does not disconnect
  // yet.
  EXPECT_TRUE(db.Connected());
  s.CloseDatabase(&db);
  EXPECT_FALSE(db.Connected());
  // Only the connection closed; the component is not temporary, so the session keeps it.
  EXPECT_EQ(s.DatabaseCount(), 1);
  db.SetKeepConnection(true);
  db.Open();
  // With no request counted, the setter itself disconnects.
  db.SetKeepConnection(false);
  EXPECT_FALSE(db.Connected());
}

TEST_F(DatabaseTest, DisconnectingClosesEachDatasetOnceFirst) {
  TMORVATDatabase& db = Connected();
  std::vector<std::string> events;
  db.BeforeDisconnect = [&](dataset::TObject*) { events.push_back("before"); };
  TBoundDataSet first(db);
  TBoundDataSet second(db);
  first.OpenBound();
  second.OpenBound();
  first.AfterClose = [&](dataset::TDataSet*) { events.push_back("first closed"); };
  second.AfterClose = [&](dataset::TDataSet*) { events.push_back("second closed"); };
  db.Close();
  EXPECT_FALSE(db.Connected());
  EXPECT_FALSE(first.Active());
  // BeforeDisconnect comes ahead of the closing, and the dataset that registered last is closed
  // first.
  EXPECT_THAT(events, testing::ElementsAre("before", "second closed", "first closed"));
  EXPECT_EQ(db.DataSetCount(), 0);

  // A dataset that holds the database on another account after its close:
  // closed once, and the disconnect raises, still connected.
  db.Open();
  first.OpenBound();
  // Flags is now 1 + 8 = 9. The close clears flag 0 and leaves 8, so the dataset is still
  // registered afterwards.
  first.SetFlag(3, true);
  EXPECT_EQ(DatabaseErrorOf([&] { db.Close(); }),
            "Cannot perform this operation on an open database");
  EXPECT_TRUE(db.Connected());
  // One close came from the successful disconnect above and one from the refused one; a second try
  // within the same disconnect would make it 3.
  EXPECT_EQ(first.Closes, 2);
  EXPECT_FALSE(first.Active());
  // Clears the last flag, which unregisters the dataset, so the next close has nothing to refuse.
  first.SetFlag(3, false);
  db.Close();
  EXPECT_FALSE(db.Connected());
}

TEST_F(DatabaseTest, AGoingDatabaseOrStoppingSessionDetachesDatasetsThatHoldIt) {
  TMORVATDatabase& db = Connected();
  TBoundDataSet held(db);
  held.OpenBound();
  // Keeps the dataset registered after its close, so that the stopping session has to detach it.
  held.SetFlag(5, true);
  DefaultSession().SetActive(false);
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(held.Detaches, 1);
  EXPECT_EQ(held.Database, nullptr);
  EXPECT_EQ(held.Flags, 0u);

  // A plain pointer, because the database must be deleted while the dataset that holds it is still
  // alive.
  auto* going = new TMORVATDatabase(nullptr);
  going->SetDatabaseName(U("Gaar"));
  going->SetDirectory(Folder());
  // The default session was stopped above; connecting activates it again.
  going->Open();
  TBoundDataSet other(*going);
  other.OpenBound();
  other.SetFlag(4, true);
  delete going;
  EXPECT_EQ(other.Detaches, 1);
  EXPECT_EQ(other.Database, nullptr);
  // The deleted database gave its handle back, although a dataset held it until the detach.
  EXPECT_FALSE(DefaultSession().Handle()->HasOpenDirectories());
}

TEST_F(DatabaseTest, FreeingASessionRebindsItsDatabasesToTheDefaultSession) {
  auto* session = new TMORVATSession(nullptr);
  session->SetSessionName(U("Kasse"));
  TMORVATDatabase& db = Unconnected("Kassens");
  // The session exists already, so the component moves to it at once; the lookup ignores case.
  db.SetSessionName(U("kasse"));
  EXPECT_EQ(db.Session(), session);
  db.Open();
  EXPECT_EQ(db.Handle()->SessionManager().Name(), "Kasse_-1");
  // The going session reaches the component through Notification, which disconnects it and clears
  // its session name.
  delete session;
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(db.Session(), &DefaultSession());
  // The empty name found the default session here, and the name is not filled in afterwards.
  EXPECT_TRUE(db.SessionName().empty());
  EXPECT_EQ(DefaultSession().FindDatabase(u"Kassens"), &db);
  db.Open();
  EXPECT_EQ(db.Handle()->SessionManager().Name(), "Default_-1");
}

// The default session goes (the engine stays): its databases are left
// unbound rather than bound to a freed session, and bind again to a default
// session made anew when they connect.
TEST_F(DatabaseTest, FreeingTheDefaultSessionUnbindsItsDatabases) {
  TMORVATDatabase& db = Connected();
  TMORVATSession* old = &DefaultSession();
  delete old;
  EXPECT_FALSE(db.Connected());
  // Unlike a named session, a going default session leaves no other to bind to, so the pointer
  // stays null until the next connect.
  EXPECT_EQ(db.Session(), nullptr);
  // The session name was cleared, and connecting looks it up again, which gives a new default
  // session.
  db.Open();
  ASSERT_NE(db.Session(), nullptr);
  EXPECT_EQ(db.Session(), GetDefaultSession());
  EXPECT_EQ(db.Session()->SessionName(), u"Default");
  EXPECT_EQ(db.Session()->FindDatabase(u"Data"), &db);
}

TEST_F(DatabaseTest, AnUnknownSessionNameRaisesAtConnect) {
  TMORVATDatabase& db = Unconnected();
  db.SetSessionName(U("Ingen"));
  // The setter kept the unknown name and left the binding alone; only Open below raises.
  EXPECT_EQ(db.Session(), &DefaultSession());
  EXPECT_EQ(DatabaseErrorOf([&] { db.Open(); }), "Session name 'Ingen' is not valid");
  EXPECT_FALSE(db.Connected());
}

// ---------------------------------------------------------------------------
// Transactions

TEST_F(DatabaseTest, TransactionsNeedAConnectionAndTheirState) {
  TMORVATDatabase& db = Unconnected();
  const char* const closed = "Cannot perform this operation on a closed database";
  EXPECT_EQ(DatabaseErrorOf([&] { db.StartTransaction(); }), closed);
  EXPECT_EQ(DatabaseErrorOf([&] { db.Commit(); }), closed);
  EXPECT_EQ(DatabaseErrorOf([&] { db.Rollback(); }), closed);
  db.Open();
  std::vector<std::string> events;
  db.OnStartTransaction = [&](dataset::TObject*) {
    // "start in" would mean that the event fired after the engine had begun; "commit in",
    // likewise, that it fired before the commit was done.
    events.push_back(db.InTransaction() ? "start in" : "start");
  };
  db.OnCommit = [&](dataset::TObject*) {
    events.push_back(db.InTransaction() ? "commit in" : "commit");
  };
  db.OnRollback = [&](dataset::TObject*) { events.push_back("rollback"); };
  EXPECT_EQ(DatabaseErrorOf([&] { db.Commit(); }), "Database 'Data' has no active transaction");
  EXPECT_EQ(DatabaseErrorOf([&] { db.Rollback(); }), "Database 'Data' has no active transaction");
  // Refused calls raise in the state check, ahead of the events.
  EXPECT_TRUE(events.empty());
  db.StartTransaction();
  EXPECT_TRUE(db.InTransaction());
  EXPECT_EQ(DatabaseErrorOf([&] { db.StartTransaction(); }),
            "Database 'Data' already has an active transaction");
  db.Commit(false);
  db.StartTransaction();
  db.Rollback();
  EXPECT_THAT(events, testing::ElementsAre("start", "commit", "start", "rollback"));

  // OnStartTransaction fires before the start, also when it then fails.
  rtl::TWideStringList tables;
  tables.Add(u"Mangler");
  events.clear();
  // The folder has no such table, so the engine refuses after the event has fired, and no
  // transaction is left behind.
  EXPECT_EQ(EngineErrorOf([&] { db.StartTransaction(&tables); }), ErrFileNotFound);
  EXPECT_THAT(events, testing::ElementsAre("start"));
  EXPECT_FALSE(db.InTransaction());
  // A table name the code page lacks: refused before anything happens.
  tables.Clear();
  tables.Add(u"K\u0101");
  events.clear();
  EXPECT_THAT(ConvertErrorOf([&] { db.StartTransaction(&tables); }), testing::HasSubstr("Tables"));
  EXPECT_TRUE(events.empty());
}

// Another process sees what a commit wrote and never what a rollback
// dropped. The child is forked before this process opens any file.
TEST_F(DatabaseTest, AnotherProcessSeesACommitNeverARollback) {
  const std::string folder = Dir();
  // The folder is copied into the lambda because the child needs it after the fork. Its reads open
  // a database component of their own and share nothing with the parent but the files.
  mtest::ChildProcess child([folder](mtest::ChildProcess& Self) {
    const auto read = [&] {
      TMORVATDatabase db(nullptr);
      db.SetDatabaseName(u"Barn");
      db.SetDirectory(U(folder));
      db.Open();
      return Amounts(*db.Handle(), "Kunder");
    };
    if (!Self.WaitForParent()) return 10;
    // The first read comes after the rollback, so it must give 10 and not the 99 that was set.
    const bool rolledBack = read() == std::vector<std::int32_t>{10, 20};
    Self.SignalParent();
    if (!Self.WaitForParent()) return 11;
    const bool committed = read() == std::vector<std::int32_t>{77, 20};
    // The exit code tells what went wrong: 1 for the rollback, 2 for the commit, 3 for both. 10
    // and 11 mean that a signal from the parent did not come.
    return (rolledBack ? 0 : 1) + (committed ? 0 : 2);
  });
  TMORVATDatabase& db = Connected();
  MakeTable(*db.Handle(), "Kunder", {10, 20});
  db.StartTransaction();
  SetAmount(*db.Handle(), "Kunder", 1, 99);
  // Inside its own transaction the connection already reads the 99.
  EXPECT_EQ(Amounts(*db.Handle(), "Kunder"), (std::vector<std::int32_t>{99, 20}));
  db.Rollback();
  child.SignalChild();
  // Waits until the child has done its first read; otherwise it might meet the 77 of the next
  // transaction.
  ASSERT_TRUE(child.WaitForChild());
  db.StartTransaction();
  SetAmount(*db.Handle(), "Kunder", 1, 77);
  db.Commit(false);
  child.SignalChild();
  EXPECT_EQ(child.Join(), 0);
}

// ---------------------------------------------------------------------------
// Backup and restore

TEST_F(DatabaseTest, BackupAndRestoreBringAChangedTableBack) {
  TMORVATDatabase& db = Connected();
  MakeTable(*db.Handle(), "Kunder", {10, 20});
  MakeTable(*db.Handle(), "Varer", {5});
  rtl::TWideStringList tables;
  tables.Add(u"Kunder");
  tables.Add(u"Varer");
  std::vector<std::u16string> log;
  std::vector<std::u16string> steps;
  db.OnBackupLog = [&](dataset::TObject* Sender, const std::u16string& Line) {
    EXPECT_EQ(Sender, &db);
    log.push_back(Line);
  };
  db.OnBackupProgress = [&](dataset::TObject*, const std::u16string& Step, std::uint16_t) {
    steps.push_back(Step);
  };
  const std::u16string backup = U(File("sikring.bkp"));
  const double before = rtl::Now();
  ASSERT_TRUE(db.Backup(backup, u"F\u00F8r \u00E5rsskiftet", 9, tables));
  EXPECT_FALSE(log.empty());
  EXPECT_FALSE(steps.empty());
  // The manager's events must be empty again after the backup, or they would still point to this
  // component's handlers.
  EXPECT_FALSE(db.Handle()->OnLog);
  EXPECT_FALSE(db.Handle()->OnSteppedProgress);

  std::u16string description;
  rtl::TDateTime made = 0;
  rtl::TWideStringList held;
  // Shows that BackupInfo replaces the list and does not add to it.
  held.Add(u"stale");
  ASSERT_TRUE(db.BackupInfo(backup, description, made, held));
  EXPECT_EQ(description, u"F\u00F8r \u00E5rsskiftet");
  // TDateTime counts days, so 1.0 / 86400 is one second, allowed on either side for rounding.
  EXPECT_GE(made, before - 1.0 / 86400);
  EXPECT_LE(made, rtl::Now() + 1.0 / 86400);
  EXPECT_EQ(held.Text(), u"Kunder\r\nVarer\r\n");

  // Changes the second row, so the table reads 10, 999 until the restore brings the 20 back.
  SetAmount(*db.Handle(), "Kunder", 2, 999);
  std::vector<std::u16string> restoreLog;
  db.OnRestoreLog = [&](dataset::TObject*, const std::u16string& Line) {
    restoreLog.push_back(Line);
  };
  // Names one of the two tables in the backup, so this is a partial restore.
  rtl::TWideStringList one;
  one.Add(u"Kunder");
  ASSERT_TRUE(db.Restore(backup, one));
  EXPECT_FALSE(restoreLog.empty());
  EXPECT_EQ(Amounts(*db.Handle(), "Kunder"), (std::vector<std::int32_t>{10, 20}));
}

TEST_F(DatabaseTest, FailedBackupsAndRestoresAnswerFalseStillConnected) {
  TMORVATDatabase& db = Connected();
  MakeTable(*db.Handle(), "Kunder", {1});
  rtl::TWideStringList tables;
  tables.Add(u"Kunder");
  std::vector<std::u16string> log;
  db.OnBackupLog = [&](dataset::TObject*, const std::u16string& Line) { log.push_back(Line); };
  // A folder that cannot be written into: a file stands where it should be.
  FTemp.WriteFile("fil", "x");
  // The failure comes back as false with its reason in the last log line, not as an exception.
  EXPECT_FALSE(db.Backup(U(File("fil/sikring.bkp")), u"", 9, tables));
  ASSERT_FALSE(log.empty());
  EXPECT_THAT(rtl::WideToAnsi(log.back()), testing::HasSubstr("Error during backup of database"));
  EXPECT_TRUE(db.Connected());

  // An unreadable backup.
  const std::string garbage = FTemp.WriteFile("skidt.bkp", std::string(600, 'x'));
  std::vector<std::u16string> restoreLog;
  db.OnRestoreLog = [&](dataset::TObject*, const std::u16string& Line) {
    restoreLog.push_back(Line);
  };
  EXPECT_FALSE(db.Restore(U(garbage), tables));
  ASSERT_FALSE(restoreLog.empty());
  EXPECT_THAT(rtl::WideToAnsi(restoreLog.back()),
              testing::HasSubstr("Error during restore of database"));
  // Filled beforehand to show that a failed BackupInfo leaves the caller's text alone.
  std::u16string description = u"as it was";
  rtl::TDateTime made = 0;
  rtl::TWideStringList held;
  EXPECT_FALSE(db.BackupInfo(U(garbage), description, made, held));
  EXPECT_EQ(description, u"as it was");
  EXPECT_TRUE(db.Connected());
  // The failed restore must not have changed the table either.
  EXPECT_EQ(Amounts(*db.Handle(), "Kunder"), std::vector<std::int32_t>{1});

  // Names and descriptions the code page lacks are refused before any work.
  log.clear();
  // U+0100 is not in Windows-1252. The description is converted before the events are wired and
  // the engine is called, so there is no log line and no file.
  EXPECT_THAT(ConvertErrorOf([&] { db.Backup(U(File("b.bkp")), u"\u0100", 9, tables); }),
              testing::HasSubstr("BackupDescription"));
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(std::filesystem::exists(File("b.bkp")));
  const char* const closed = "Cannot perform this operation on a closed database";
  db.Close();
  // The name and tables are fine here; the connection check comes first and raises.
  EXPECT_EQ(DatabaseErrorOf([&] { db.Backup(U(File("c.bkp")), u"", 9, tables); }), closed);
  EXPECT_EQ(DatabaseErrorOf([&] { db.Restore(U(File("c.bkp")), tables); }), closed);
}

}  // namespace
