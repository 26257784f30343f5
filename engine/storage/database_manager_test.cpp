// The database manager: its table managers with their use counts, the
// tables it creates, opens, closes, renames and deletes, temporary names,
// its cursors and statements, and the session's sharing of databases.

#include "engine/storage/database_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/cursor_services.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/lock_manager.h"
#include "engine/storage/sql_services.h"
#include "engine/storage/test_database.h"
#include "platform/rtl/string_list.h"
#include "testing/engine/fake_clock.h"
#include "testing/engine/faulty_file.h"
#include "testing/file_bytes.h"

namespace morvat {
namespace {

using mtest::ErrorOf;
using TNames = std::vector<std::string>;

TNames Sorted(const rtl::TStringList& List) {
  TNames names;
  for (int i = 0; i < List.Count(); ++i)
    names.push_back(List[i]);
  std::sort(names.begin(), names.end());
  return names;
}

// A database in the test's folder (or, with the parameter set, in memory).
class DatabaseManagerTest : public mtest::DatabaseTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool Memory() const { return GetParam(); }
  TMORVATDatabaseManager* Open(bool KeepTablesOpen = false) {
    return Memory() ? OpenMemory(KeepTablesOpen) : OpenDatabase(KeepTablesOpen);
  }
  // Makes the table with one record, closed.
  void Make(TMORVATDatabaseManager& Database, std::string_view Name, bool WithBlobs = false) {
    TMORVATTableManager* table = Database.CreateTable(Name, NewTable(WithBlobs), false);
    PutAmount(*table, 1, 1);
    Database.CloseTable(table, {});
  }
  // A file of the database, not yet opened.
  static std::unique_ptr<TMORVATEngineFile> FileOf(const TMORVATDatabaseManager& Database,
                                                   std::string_view FileName) {
    auto file = std::make_unique<TMORVATEngineFile>();
    file->SetFileName(Database.Directory() + std::string(FileName));
    file->SetInMemory(Database.InMemory());
    return file;
  }
  // Whether another opener could take the file exclusively: nobody holds it.
  bool Free(const TMORVATDatabaseManager& Database, std::string_view FileName) {
    const auto file = FileOf(Database, FileName);
    file->SetExclusive(true);
    if (ErrorOf([&] { file->OpenFile(); }) != 0) return false;
    file->CloseFile();
    return true;
  }
  bool FileExists(const TMORVATDatabaseManager& Database, std::string_view FileName) {
    return Engine().FileExists(Database.Directory() + std::string(FileName), Database.InMemory(),
                               false);
  }
};

INSTANTIATE_TEST_SUITE_P(DiskAndMemory, DatabaseManagerTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "Memory" : "Disk"; });

// Use counts count the opens that are not system opens; client counts the
// opens whose source-table and result-set flags agree.
TEST_P(DatabaseManagerTest, CountsUsersAndClientsAsTheyOpenAndClose) {
  TMORVATDatabaseManager* database = Open();
  Make(*database, "Kunder");
  struct TStep {
    const char* Name;
    TMORVATOpenTableOptions Open;
    std::uint16_t Users;
    std::uint16_t Clients;
  };
  const TStep steps[] = {
      {"a cursor", {}, 1, 1},
      {"another cursor", {}, 2, 2},
      {"a query's source table", {.IsSourceTable = true}, 3, 2},
      {"a result set's source table", {.IsResultSet = true, .IsSourceTable = true}, 4, 3},
      {"a system open", {.IsSystemOpen = true}, 4, 3},
  };
  TMORVATTableManager* table = nullptr;
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    TMORVATTableManager* opened = database->OpenTable("Kunder", "", step.Open);
    if (table != nullptr) {
      EXPECT_EQ(opened, table) << "one manager per table";
    }
    table = opened;
    EXPECT_EQ(table->UseCount(), step.Users);
    EXPECT_EQ(table->ClientUseCount(), step.Clients);
  }
  EXPECT_EQ(database->TableManagerCount(), 1);
  for (auto step = std::rbegin(steps); step != std::rend(steps); ++step) {
    SCOPED_TRACE(step->Name);
    const TMORVATOpenTableOptions& o = step->Open;
    database->CloseTable(table, {.IsResultSet = o.IsResultSet,
                                 .IsSourceTable = o.IsSourceTable,
                                 .IsSystemOpen = o.IsSystemOpen});
    if (step == std::rend(steps) - 1) break;
    EXPECT_EQ(table->UseCount(), (step + 1)->Users);
    EXPECT_EQ(table->ClientUseCount(), (step + 1)->Clients);
  }
  EXPECT_FALSE(database->HasOpenTables());
  EXPECT_TRUE(Free(*database, "Kunder.dat"));
}

TEST_P(DatabaseManagerTest, ConflictingExclusiveOpensGive11013) {
  TMORVATDatabaseManager* database = Open();
  Make(*database, "Kunder");
  struct TCase {
    const char* Name;
    bool FirstExclusive;
    bool SecondExclusive;
  };
  for (const TCase& c :
       {TCase{"exclusive after shared", false, true}, TCase{"shared after exclusive", true, false},
        TCase{"exclusive after exclusive", true, true}}) {
    SCOPED_TRACE(c.Name);
    TMORVATTableManager* table =
        database->OpenTable("Kunder", "", {.IsExclusive = c.FirstExclusive});
    try {
      database->OpenTable("Kunder", "Kundeliste", {.IsExclusive = c.SecondExclusive});
      ADD_FAILURE() << "opened";
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), ErrAccessDenied);
      EXPECT_EQ(E.ErrorTableName(), "Kunder");
      EXPECT_EQ(E.ErrorDatabaseName(), database->ProperDatabaseName());
    }
    EXPECT_EQ(table->UseCount(), 1);
    database->CloseTable(table, {});
  }
}

TEST_P(DatabaseManagerTest, AFailedOpenLeavesNoListEntryAndNoOpenFiles) {
  TMORVATDatabaseManager* database = Open();
  Make(*database, "Kunder");
  // The version byte of the index file (at 8), then of the data file.
  const auto damage = [&](std::string_view FileName) {
    const auto file = FileOf(*database, FileName);
    file->OpenFile();
    const std::uint8_t version = 5;
    file->Seek(8, FileSeekFromBeginning);
    file->Write(&version, 1);
    file->CloseFile();
  };
  for (const char* damaged : {"Kunder.idx", "Kunder.dat"}) {
    SCOPED_TRACE(damaged);
    damage(damaged);
    EXPECT_EQ(ErrorOf([&] { database->OpenTable("Kunder", "", {}); }), ErrTableVersion);
    EXPECT_FALSE(database->HasOpenTables());
    EXPECT_TRUE(Free(*database, "Kunder.dat"));
    EXPECT_TRUE(Free(*database, "Kunder.idx"));
  }
}

TEST_P(DatabaseManagerTest, ClosingAManagerThatIsNotListedGives11010) {
  TMORVATDatabaseManager* database = Open();
  TMORVATTableManager stranger(*database, "Fremmed", "Fremmed tabel");
  try {
    database->CloseTable(&stranger, {});
    FAIL() << "closed";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), ErrFileNotFound);
    EXPECT_EQ(E.ErrorTableName(), "Fremmed tabel");
  }
}

// A database that keeps its tables open keeps a shared table's manager open
// and listed without users. Such a table is opened again at once, and a
// rename, a delete, a create of its name or an exclusive open first closes
// its files.
TEST_P(DatabaseManagerTest, KeptTablesAreClosedBeforeTheirFilesChange) {
  TMORVATDatabaseManager* database = Open(/*KeepTablesOpen=*/true);
  for (const char* name : {"A", "B", "C", "D"})
    Make(*database, name);
  // Exclusive tables are never kept.
  EXPECT_FALSE(database->HasOpenTables());
  const auto keep = [&](const char* Name) {
    TMORVATTableManager* table = database->OpenTable(Name, "", {});
    database->CloseTable(table, {});
    EXPECT_TRUE(table->IsOpen());
    EXPECT_EQ(table->UseCount(), 0);
    EXPECT_FALSE(Free(*database, std::string(Name) + ".dat"));
    return table;
  };
  TMORVATTableManager* kept = keep("A");
  EXPECT_EQ(database->OpenTable("A", "", {}), kept);
  EXPECT_EQ(kept->UseCount(), 1);
  database->CloseTable(kept, {});

  // An exclusive open reopens the files exclusively.
  kept = keep("B");
  TMORVATTableManager* exclusive = database->OpenTable("B", "", {.IsExclusive = true});
  EXPECT_TRUE(exclusive->Exclusive());
  database->CloseTable(exclusive, {});
  EXPECT_EQ(database->TableManagerCount(), 1);

  keep("C");
  database->DeleteTable("C");
  EXPECT_FALSE(FileExists(*database, "C.dat"));
  EXPECT_FALSE(FileExists(*database, "C.idx"));

  keep("D");
  database->RenameTable("D", *database, "E", /*BackupExtensions=*/false);
  EXPECT_FALSE(FileExists(*database, "D.dat"));
  EXPECT_EQ(Amount(*database->OpenTable("E", "", {}), 1), 1);

  // Created anew over its kept files: the new table has BLOB fields.
  keep("A");
  TMORVATTableManager* created = database->CreateTable("A", NewTable(/*WithBlobs=*/true), false);
  EXPECT_TRUE(created->HasBlobFields());
  EXPECT_EQ(created->DataFile().RecordCount(), 0);
  // Made exclusively: no entry of the lock file is kept from before.
  EXPECT_EQ(created->TableLocks(), nullptr);
  PutAmount(*created, 1, 3);
  database->CloseTable(created, {});
  EXPECT_TRUE(FileExists(*database, "A.blb"));
  EXPECT_EQ(Amount(*keep("A"), 1), 3);

  database->CloseUnusedTables();
  EXPECT_EQ(database->TableManagerCount(), 1) << "E is in use";
  EXPECT_TRUE(Free(*database, "A.dat"));
}

// A rename that cannot give one of the files its new name (a file of that
// name is there) leaves every file of the table under its old name, rather
// than a table split between two names.
TEST_P(DatabaseManagerTest, ARenameThatFailsPartWayPutsTheNamesBack) {
  TMORVATDatabaseManager* database = Open();
  Make(*database, "Gammel", /*WithBlobs=*/true);
  Make(*database, "Fremmed");
  for (const char* stray : {"Ny.idx", "Ny.blb"}) {
    SCOPED_TRACE(stray);
    const auto file = FileOf(*database, "Fremmed.idx");
    file->OpenFile();
    file->CopyToFile(database->Directory() + stray, 0, nullptr, 100);
    file->CloseFile();
    EXPECT_EQ(ErrorOf([&] { database->RenameTable("Gammel", *database, "Ny", false); }),
              ErrAccessDenied);
    for (const char* kept : {"Gammel.dat", "Gammel.idx", "Gammel.blb", stray})
      EXPECT_TRUE(FileExists(*database, kept)) << kept;
    EXPECT_FALSE(FileExists(*database, "Ny.dat"));
    EXPECT_EQ(Amount(*database->OpenTable("Gammel", "", {}), 1), 1);
    database->CloseTable(database->TableManager(0), {});
    FileOf(*database, stray)->DeleteFile();
  }
}

// A table in a transaction stays open when its last user closes it; after
// the transaction ends, CloseUnusedTables closes it with what the
// transaction left.
TEST_P(DatabaseManagerTest, ATableInATransactionClosesAfterItEnds) {
  TMORVATDatabaseManager* database = Open();
  Make(*database, "Kunder");
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    TMORVATTableManager* table = database->OpenTable("Kunder", "", {.IsExclusive = true});
    table->StartTransaction();
    PutAmount(*table, 1, 2);
    database->CloseTable(table, {});
    EXPECT_TRUE(table->IsOpen());
    EXPECT_EQ(database->TableManagerCount(), 1);
    if (commit) {
      table->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
    } else {
      table->RollbackTransaction();
    }
    EXPECT_EQ(database->TableManagerCount(), 1);
    database->CloseUnusedTables();
    EXPECT_FALSE(database->HasOpenTables());
    EXPECT_TRUE(Free(*database, "Kunder.dat"));
    table = database->OpenTable("Kunder", "", {});
    EXPECT_EQ(Amount(*table, 1), commit ? 2 : 1);
    database->CloseTable(table, {});
  }
}

// A create that fails because another user has the table open deletes none
// of that table's files.
TEST_P(DatabaseManagerTest, ACreateOverATableInUseDeletesNothing) {
  TMORVATDatabaseManager* database = Open();
  Make(*database, "Kunder", /*WithBlobs=*/true);
  TMORVATSessionManager other(Engine());
  TMORVATDatabaseManager* theirs = Memory() ? other.OpenDatabase("Memory", "", false, false)
                                            : other.OpenDatabase("Data", Dir(), false, false);
  TMORVATTableManager* table = theirs->OpenTable("Kunder", "", {});
  EXPECT_EQ(ErrorOf([&] { database->CreateTable("Kunder", NewTable(false), false); }),
            ErrAccessDenied);
  EXPECT_FALSE(database->HasOpenTables());
  for (const char* file : {"Kunder.dat", "Kunder.idx", "Kunder.blb"})
    EXPECT_TRUE(FileExists(*database, file)) << file;
  EXPECT_EQ(Amount(*table, 1), 1);
  // In use through this database: refused before anything is touched.
  TMORVATTableManager* mine = database->OpenTable("Kunder", "", {});
  EXPECT_EQ(ErrorOf([&] { database->CreateTable("Kunder", NewTable(false), false); }),
            ErrAccessDenied);
  EXPECT_EQ(ErrorOf([&] { database->DeleteTable("Kunder"); }), ErrAccessDenied);
  EXPECT_EQ(ErrorOf([&] { database->RenameTable("Kunder", *database, "Andet", false); }),
            ErrAccessDenied);
  database->CloseTable(mine, {});
  theirs->CloseTable(table, {});
}

// Names of open tables match as the lock file matches them, by the case
// tables and nothing else: two files whose names a language's collation takes
// for one (it passes over a soft hyphen) are two tables, and a name with blanks
// around it is the table without them, with the same entry in the lock file.
TEST_P(DatabaseManagerTest, OpenTablesMatchByNameAsTheLockFileDoes) {
  TMORVATDatabaseManager* database = Open();
  const std::string sharp = "Stras\xADse";
  for (const auto& [name, amount] :
       {std::pair<std::string, std::int32_t>{"Strasse", 1}, {sharp, 2}}) {
    TMORVATTableManager* table = database->CreateTable(name, NewTable(false), false);
    PutAmount(*table, 1, amount);
    database->CloseTable(table, {});
  }
  TMORVATTableManager* plain = database->OpenTable("Strasse", "", {});
  TMORVATTableManager* other = database->OpenTable(sharp, "", {});
  EXPECT_NE(plain, other);
  EXPECT_EQ(Amount(*plain, 1), 1);
  EXPECT_EQ(Amount(*other, 1), 2);
  EXPECT_EQ(database->OpenTable("STRASSE", "", {}), plain);
  EXPECT_EQ(database->OpenTable(" strasse ", "", {}), plain);
  EXPECT_EQ(plain->UseCount(), 3);
  std::int32_t index = -1;
  EXPECT_TRUE(database->FindTableManager("STRAS\xADSE", index));
  EXPECT_EQ(database->TableManager(index), other);

  // Another database of the directory finds the same lock-file entry,
  // whatever blanks the name had when it was first opened.
  TMORVATSessionManager second(Engine());
  TMORVATDatabaseManager* theirs = Memory() ? second.OpenDatabase("Memory", "", false, false)
                                            : second.OpenDatabase("Data", Dir(), false, false);
  Make(*database, "Kunder");
  TMORVATTableManager* spaced = database->OpenTable(" Kunder", "", {});
  TMORVATTableManager* bare = theirs->OpenTable("Kunder", "", {});
  ASSERT_NE(spaced->TableLocks(), nullptr);
  ASSERT_NE(bare->TableLocks(), nullptr);
  EXPECT_EQ(spaced->TableLocks()->TableID(), bare->TableLocks()->TableID());
  theirs->CloseTable(bare, {});
  database->CloseTable(spaced, {});
  for (int i = 0; i < 3; ++i)
    database->CloseTable(plain, {});
  database->CloseTable(other, {});
}

// The locks of the lock file belong to the open file, which the process
// keeps while another database of the directory has it open (and keeps the
// in-memory database's until the engine goes): a database that goes gives
// back every lock that it still holds.
TEST_P(DatabaseManagerTest, ADatabaseThatGoesGivesBackItsLocks) {
  Engine().SetClock(std::make_shared<mtest::TFakeClock>());
  TMORVATSessionManager second(Engine());
  const auto open = [&](TMORVATSessionManager& Session) {
    return Memory() ? Session.OpenDatabase("Memory", "", false, false)
                    : Session.OpenDatabase("Data", Dir(), false, false);
  };
  TMORVATDatabaseManager* theirs = open(second);
  struct TCase {
    const char* Name;
    std::function<void(TMORVATDatabaseLockManager&)> Take;
  };
  const TCase cases[] = {
      {"the database transaction", [](auto& Locks) { Locks.TransLockDatabase(); }},
      {"the database transaction write lock", [](auto& Locks) { Locks.TransWriteLockDatabase(); }},
      {"a table's read lock", [](auto& Locks) { Locks.AddTable("Kunder")->ReadLock(); }},
      {"a table's write lock and byte",
       [](auto& Locks) { Locks.AddTable("Kunder")->WriteLock(true); }},
      {"a table's transaction byte", [](auto& Locks) { Locks.AddTable("Kunder")->TransLock(); }},
      {"a table's read lock in a transaction",
       [](auto& Locks) {
         Locks.AddTable("Kunder")->ReadLock();
         Locks.TransLockDatabase();
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATDatabaseManager* database = Open();
    c.Take(database->LockManager());
    Session->CloseDatabase(database);
    TMORVATDatabaseLockManager& locks = theirs->LockManager();
    EXPECT_EQ(ErrorOf([&] { locks.TransWriteLockDatabase(); }), 0);
    EXPECT_EQ(ErrorOf([&] { locks.TransWriteUnlockDatabase(); }), 0);
    EXPECT_EQ(ErrorOf([&] { locks.TransLockDatabase(); }), 0);
    EXPECT_EQ(ErrorOf([&] { locks.TransUnlockDatabase(); }), 0);
  }
}

TEST_P(DatabaseManagerTest, TableExistsFindsOpenTablesAndDataFiles) {
  TMORVATDatabaseManager* database = Open();
  Make(*database, "Kunder");
  Make(*database, "Lukket");
  TMORVATTableManager* table = database->OpenTable("Kunder", "", {});
  const std::string path = Memory() ? "Mappe/" : Dir() + "/";
  struct TCase {
    std::string Name;
    bool OpenOnly;
    bool Exists;
  };
  const TCase cases[] = {
      {"Kunder", true, true},      {"kunder", true, true},
      {" Kunder.dat", true, true}, {path + "Kunder.DAT", true, true},
      {"Lukket", true, false},     {"Lukket", false, true},
      {"Lukket.dat", false, true}, {"Ingen", false, false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(database->TableExists(c.Name, c.OpenOnly, /*IsTemporary=*/false), c.Exists)
        << c.Name << (c.OpenOnly ? " open" : "");
  database->CloseTable(table, {});
}

TEST_P(DatabaseManagerTest, ListTableNamesGivesTheDataFiles) {
  TMORVATDatabaseManager* database = Open();
  for (const char* name : {"Kunder", "Faktura", "Kladde"})
    Make(*database, name);
  rtl::TStringList names;
  names.Add("gammel");
  database->ListTableNames(names);
  EXPECT_EQ(Sorted(names), (TNames{"Faktura", "Kladde", "Kunder"}));
}

// Each temporary name is claimed at once: the next one differs, and the
// create of the table takes the claimed file over. A create that fails
// deletes the name it claimed.
TEST_P(DatabaseManagerTest, TemporaryTableNamesAreClaimedWhenGiven) {
  TMORVATDatabaseManager* database = Open();
  const std::string first = database->GetTempTableName();
  const std::string second = database->GetTempTableName();
  EXPECT_NE(first, second);
  for (const std::string& name : {first, second}) {
    EXPECT_EQ(name.find_first_of("\\/"), std::string::npos) << name;
    EXPECT_TRUE(name.ends_with(".dat")) << name;
    EXPECT_TRUE(FileExists(*database, name)) << name;
    EXPECT_TRUE(database->TableExists(name, false, /*IsTemporary=*/true)) << name;
  }
  const std::string table = first.substr(0, first.size() - 4);
  TMORVATTableManager* created = database->CreateTable(table, NewTable(false), true);
  EXPECT_TRUE(created->Temporary());
  database->CloseTable(created, {});
  EXPECT_TRUE(FileExists(*database, table + ".idx"));

  auto faults = std::make_shared<mtest::TFileFaults>();
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  const std::string third = database->GetTempTableName();
  faults->FailCall(mtest::TFileCall::Write, faults->Count(mtest::TFileCall::Write) + 1,
                   mtest::TFileFault::IOError);
  EXPECT_NE(ErrorOf([&] {
              database->CreateTable(third.substr(0, third.size() - 4), NewTable(false), true);
            }),
            0);
  EXPECT_FALSE(FileExists(*database, third));
}

// A temporary table's files take the temporary extensions, also when they
// differ from the others: the name given with the data extension (as a
// temporary name comes) names the file that the name claimed.
TEST_P(DatabaseManagerTest, ATemporaryTableUsesTheTemporaryExtensions) {
  Engine().SetDataTempExtension(".tdt");
  Engine().SetIndexTempExtension(".tix");
  Engine().SetBlobTempExtension(".tbl");
  TMORVATDatabaseManager* database = Open();
  const std::string name = database->GetTempTableName();
  ASSERT_TRUE(name.ends_with(".dat")) << name;
  const std::string base = name.substr(0, name.size() - 4);
  EXPECT_TRUE(FileExists(*database, base + ".tdt"));
  EXPECT_TRUE(database->TableExists(name, false, /*IsTemporary=*/true));
  EXPECT_TRUE(database->TableExists(base + ".tdt", false, /*IsTemporary=*/true));

  TMORVATTableManager* table = database->CreateTable(name, NewTable(/*WithBlobs=*/true), true);
  PutAmount(*table, 1, 5);
  database->CloseTable(table, {});
  for (const char* extension : {".tdt", ".tix", ".tbl"})
    EXPECT_TRUE(FileExists(*database, base + extension)) << extension;
  for (const char* extension : {".dat", ".dat.tdt", ".dat.tix"})
    EXPECT_FALSE(FileExists(*database, base + extension)) << extension;

  TMORVATTableManager renamed(*database, name);
  renamed.SetTemporary(true);
  renamed.RenameTable(*database, "Ny.dat", /*BackupExtensions=*/false);
  for (const char* extension : {".tdt", ".tix", ".tbl"})
    EXPECT_TRUE(FileExists(*database, std::string("Ny") + extension)) << extension;
  table = database->OpenTable("Ny.dat", "", {.IsExclusive = true, .IsTemporary = true});
  EXPECT_EQ(Amount(*table, 1), 5);
  database->CloseTable(table, {});
}

TEST_P(DatabaseManagerTest, CursorsAndStatementsGoWithTheirDatabase) {
  struct TCursor final : TMORVATCursorServices {
    explicit TCursor(TMORVATDatabaseManager& Database, std::int32_t ID, int& Freed)
        : FDatabase(Database), FID(ID), FFreed(Freed) {
      FDatabase.AddCursor(this);
    }
    ~TCursor() override {
      FDatabase.RemoveCursor(this);
      ++FFreed;
    }
    std::int32_t ReadAheadCount(std::uint8_t) override { return 1; }
    void Reset() override { ++Resets; }
    std::int32_t RemoteID() const override { return FID; }
    TMORVATDatabaseManager& FDatabase;
    std::int32_t FID;
    int& FFreed;
    int Resets = 0;
  };
  struct TStatement final : TMORVATStatementServices {
    std::unique_ptr<TMORVATQueryServices> CreateQueryManager() override { return nullptr; }
    TMORVATObjectList& ConstantParameters() override { return FParameters; }
    void AddConstantParameter(TMORVATExprToken&) override {}
    void Reset() override { ++Resets; }
    TMORVATObjectList FParameters;
    int Resets = 0;
  };
  TMORVATDatabaseManager* database = Open();
  int freed = 0;
  // Addresses as numbers: a removed cursor is gone by the time it is compared.
  std::vector<std::uintptr_t> removed;
  Session->OnRemoveCursor = [&](TMORVATCursorServices* Cursor) {
    removed.push_back(reinterpret_cast<std::uintptr_t>(Cursor));
  };
  auto* first = new TCursor(*database, 0, freed);
  auto* second = new TCursor(*database, 42, freed);
  auto* statement = new TStatement;
  database->AddStatementManager(statement);
  EXPECT_EQ(database->FindCursorByRemoteID(42), second);
  EXPECT_EQ(database->FindCursorByRemoteID(7), nullptr);

  Session->ResetDatabases(/*AResetCursors=*/false);
  EXPECT_EQ(statement->Resets, 1);
  EXPECT_EQ(first->Resets, 0);
  Session->ResetDatabases(/*AResetCursors=*/true);
  EXPECT_EQ(statement->Resets, 2);
  EXPECT_EQ(first->Resets, 1);
  EXPECT_EQ(second->Resets, 1);

  const auto firstAddress =
      reinterpret_cast<std::uintptr_t>(static_cast<TMORVATCursorServices*>(first));
  delete first;
  EXPECT_EQ(database->CursorCount(), 1);
  EXPECT_EQ(removed, std::vector<std::uintptr_t>{firstAddress});
  // The database frees the rest, and the session hears of each.
  Session->CloseDatabase(database);
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(removed.size(), 2u);
}

// ---------------------------------------------------------------------------
// A read-only database

// A database is read-only when its lock file can only be read, or when the
// lock file could not be opened in time (it stays shorter than its header):
// the database then works without locks between processes.
class ReadOnlyDatabaseTest : public mtest::DatabaseTest,
                             public ::testing::WithParamInterface<bool> {
 protected:
  bool Fallback() const { return GetParam(); }
  void MakeReadOnly() {
    if (Fallback()) {
      auto clock = std::make_shared<mtest::TFakeClock>();
      clock->SetYieldStep(1);
      Engine().SetClock(clock);
      mtest::WriteBytes(File("morvat.lck"), {1, 0, 0});
    } else {
      ASSERT_EQ(::chmod(File("morvat.lck").c_str(), 0444), 0);
    }
  }
};

INSTANTIATE_TEST_SUITE_P(LockFile, ReadOnlyDatabaseTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "Busy" : "ReadOnly"; });

TEST_P(ReadOnlyDatabaseTest, RefusesEveryChangeBeforeTouchingAnything) {
  TMORVATDatabaseManager* database = OpenDatabase();
  for (const char* name : {"Kunder", "Uden"}) {
    TMORVATTableManager* table = database->CreateTable(name, NewTable(false), false);
    PutAmount(*table, 1, 1);
    database->CloseTable(table, {});
  }
  Session->CloseDatabase(database);
  std::filesystem::remove(File("Uden.idx"));
  std::filesystem::create_directory(File("Skrivbar"));
  TMORVATDatabaseManager* writable = Session->OpenDatabase("W", File("Skrivbar"), false, false);
  writable->CloseTable(writable->CreateTable("Flyt", NewTable(false), false), {});
  MakeReadOnly();
  const mtest::TBytes data = mtest::ReadBytes(File("Kunder.dat"));
  const mtest::TBytes lockFile = mtest::ReadBytes(File("morvat.lck"));
  const auto files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Dir()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = files();

  database = OpenDatabase();
  ASSERT_TRUE(database->ReadOnly());
  struct TCase {
    const char* Name;
    std::function<void()> Change;
  };
  const TCase cases[] = {
      {"create", [&] { database->CreateTable("Ny", NewTable(false), false); }},
      {"create over", [&] { database->CreateTable("Kunder", NewTable(false), false); }},
      {"rename", [&] { database->RenameTable("Kunder", *database, "Andet", false); }},
      {"delete", [&] { database->DeleteTable("Kunder"); }},
      {"a temporary name", [&] { database->GetTempTableName(); }},
      {"an index file made anew", [&] { database->OpenTable("Uden", "", {}); }},
      {"a rename into it", [&] { writable->RenameTable("Flyt", *database, "Flyt", false); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      c.Change();
      ADD_FAILURE() << "changed";
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), ErrAccessDenied);
      EXPECT_EQ(E.ErrorDatabaseName(), Dir());
    }
    EXPECT_EQ(files(), before);
  }
  EXPECT_FALSE(database->HasOpenTables());
  EXPECT_TRUE(std::filesystem::exists(File("Skrivbar/Flyt.dat")));
  EXPECT_EQ(mtest::ReadBytes(File("Kunder.dat")), data);
  EXPECT_EQ(mtest::ReadBytes(File("morvat.lck")), lockFile);
  // Reading goes on.
  TMORVATTableManager* table = database->OpenTable("Kunder", "", {});
  EXPECT_TRUE(table->ReadOnly());
  EXPECT_EQ(Amount(*table, 1), 1);
  database->CloseTable(table, {});
}

// ---------------------------------------------------------------------------
// The session's databases

class SessionDatabaseTest : public mtest::DatabaseTest {};

TEST_F(SessionDatabaseTest, OneDirectoryIsOneDatabaseWhateverItsSpelling) {
  std::filesystem::create_directory(File("Data"));
  TMORVATDatabaseManager* database = Session->OpenDatabase("A", Dir() + "/DATA", false, false);
  EXPECT_EQ(database->Directory(), Dir() + "/Data/");
  EXPECT_EQ(database->ProperDatabaseName(), Dir() + "/Data");
  EXPECT_FALSE(database->InMemory());
  EXPECT_EQ(Session->OpenDatabase("B", " " + Dir() + "\\data\\ ", false, false), database);
  EXPECT_EQ(database->UseCount(), 2);
  // With names compared, another name is another database.
  TMORVATDatabaseManager* named = Session->OpenDatabase("B", Dir() + "/Data", false, true);
  EXPECT_NE(named, database);
  Session->CloseDatabase(named);

  Session->CloseDatabase(database);
  EXPECT_TRUE(Session->HasOpenDirectories());
  EXPECT_EQ(database->UseCount(), 1);
  // A count of 0 makes a close do nothing.
  database->DecUseCount();
  Session->CloseDatabase(database);
  EXPECT_TRUE(Session->HasOpenDirectories());
  database->IncUseCount();
  Session->CloseDatabase(database);
  EXPECT_FALSE(Session->HasOpenDirectories());
}

// A database of another session is that session's to close: the handle it
// carries names another database here.
TEST_F(SessionDatabaseTest, ClosingADatabaseOfAnotherSessionDoesNothing) {
  TMORVATSessionManager other(Engine());
  TMORVATDatabaseManager* theirs = other.OpenDatabase("Data", Dir(), false, false);
  std::filesystem::create_directory(File("Mine"));
  TMORVATDatabaseManager* mine = Session->OpenDatabase("Mine", File("Mine"), false, false);
  ASSERT_EQ(mine->Handle(), theirs->Handle());
  Session->CloseDatabase(theirs);
  EXPECT_EQ(theirs->UseCount(), 1);
  EXPECT_TRUE(other.HasOpenDirectories());
  EXPECT_EQ(mine->UseCount(), 1);
  EXPECT_EQ(Session->OpenDatabase("Mine", File("Mine"), false, false), mine);
  EXPECT_EQ(mine->UseCount(), 2);
  other.CloseDatabase(theirs);
  EXPECT_FALSE(other.HasOpenDirectories());
}

// A session that goes resets its databases (their statements, then their
// cursors), frees its host's callback object, and then frees the databases.
TEST_F(SessionDatabaseTest, ASessionFreesItsCallbackObjectBeforeItsDatabases) {
  std::vector<std::string> events;
  struct TCallback final : TMORVATBaseObject {
    explicit TCallback(std::vector<std::string>& Events) : FEvents(Events) {}
    ~TCallback() override { FEvents.push_back("callback freed"); }
    std::vector<std::string>& FEvents;
  };
  struct TCursor final : TMORVATCursorServices {
    TCursor(TMORVATDatabaseManager& Database, std::vector<std::string>& Events)
        : FDatabase(Database), FEvents(Events) {
      FDatabase.AddCursor(this);
    }
    ~TCursor() override {
      FEvents.push_back("cursor freed");
      FDatabase.RemoveCursor(this);
    }
    std::int32_t ReadAheadCount(std::uint8_t) override { return 1; }
    void Reset() override { FEvents.push_back("cursor reset"); }
    std::int32_t RemoteID() const override { return 0; }
    TMORVATDatabaseManager& FDatabase;
    std::vector<std::string>& FEvents;
  };
  new TCursor(*OpenDatabase(), events);
  Session->SetCallbackSessionObject(std::make_unique<TCallback>(events));
  Session.reset();
  EXPECT_EQ(events, (std::vector<std::string>{"cursor reset", "callback freed", "cursor freed"}));
}

TEST_F(SessionDatabaseTest, MemoryInAnyCaseIsTheInMemoryDatabase) {
  TMORVATDatabaseManager* memory = Session->OpenDatabase("MEMORY", "", false, false);
  EXPECT_TRUE(memory->InMemory());
  EXPECT_EQ(memory->Directory(), "");
  EXPECT_FALSE(memory->ReadOnly());
  EXPECT_EQ(Session->OpenDatabase("memory", "", true, false), memory);
  // A folder on disk named alike is another database.
  TMORVATDatabaseManager* disk = Session->OpenDatabase("Data", Dir(), false, false);
  EXPECT_NE(disk, memory);
  TMORVATTableManager* table = memory->CreateTable("Kunder", NewTable(false), false);
  memory->CloseTable(table, {});
  EXPECT_FALSE(std::filesystem::exists(File("Kunder.dat")));
  EXPECT_TRUE(Engine().FileExists("Kunder.dat", /*IsMemory=*/true, false));

  // The session and the database agree on which names are the in-memory
  // database: with delimiters around it the name still is, with blanks it is
  // a folder's.
  TMORVATDatabaseManager* delimited = Session->OpenDatabase("/memory/", Dir(), false, false);
  EXPECT_TRUE(delimited->InMemory());
  table = delimited->CreateTable("Ny", NewTable(false), false);
  delimited->CloseTable(table, {});
  EXPECT_FALSE(std::filesystem::exists(File("Ny.dat")));
  EXPECT_TRUE(Engine().FileExists(Dir() + "/Ny.dat", /*IsMemory=*/true, false));
  std::filesystem::create_directory(File("Andet"));
  TMORVATDatabaseManager* blank = Session->OpenDatabase(" Memory", File("Andet"), false, false);
  EXPECT_FALSE(blank->InMemory());
  blank->CloseTable(blank->CreateTable("Ny", NewTable(false), false), {});
  EXPECT_TRUE(std::filesystem::exists(File("Andet/Ny.dat")));
}

TEST_F(SessionDatabaseTest, SteppedProgressNamesTheTableAndTheKindOfFile) {
  TMORVATDatabaseManager* database = OpenDatabase();
  std::vector<std::string> reports;
  database->OnSteppedProgress = [&](const std::string& Status, std::uint8_t Percent) {
    reports.push_back(Status + " " + std::to_string(Percent));
  };
  database->DoSteppedProgress(Dir() + "/Kunder.dat", 10);
  database->DoSteppedProgress("Kunder.IDX", 20);
  database->DoSteppedProgress("Kunder.blb", 30);
  database->DoSteppedProgress("Kunder.txt", 40);
  EXPECT_EQ(reports, (std::vector<std::string>{"Kunder (data) 10", "Kunder (indexes) 20",
                                               "Kunder (BLOBs) 30"}));
}

}  // namespace
}  // namespace morvat
