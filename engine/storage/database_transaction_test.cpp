// The database manager's transactions over whole databases and lists of
// tables: their locks and their order, what commit and rollback leave in the
// files, the trigger, failures part-way, and other sessions and processes.
// Records are written straight through the tables' data files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/storage/blob_file.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/index_page.h"
#include "engine/storage/lock_manager.h"
#include "engine/storage/shared_file.h"
#include "engine/storage/test_database.h"
#include "testing/child_process.h"
#include "testing/engine/fake_clock.h"
#include "testing/engine/faulty_file.h"
#include "testing/file_bytes.h"

namespace morvat {
namespace {

using mtest::ErrorOf;
using TNames = std::vector<std::string>;

struct TTrigger {
  std::uint8_t Type;
  TMORVATDatabaseManager* Database;
  bool HasTables;
  TNames Tables;
  friend bool operator==(const TTrigger&, const TTrigger&) = default;
};

// Which kind of transaction a case runs in.
enum class TKind { Full, Restricted };

class TransactionTest : public mtest::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    Clock = std::make_shared<mtest::TFakeClock>();
    Engine().SetClock(Clock);
    Engine().OnTransactionTrigger = [this](std::uint8_t Type, TMORVATSessionManager*,
                                           TMORVATDatabaseManager* Database, const TNames* Tables) {
      Triggers.push_back({Type, Database, Tables != nullptr, Tables ? *Tables : TNames{}});
    };
  }

  // Makes a table of the name with records holding the amounts, closed.
  void MakeTable(std::string_view Name, const std::vector<std::int32_t>& Amounts) {
    TMORVATDatabaseManager* database = OpenDatabase();
    TMORVATTableManager* table = database->CreateTable(Name, NewTable(false), false);
    for (std::size_t i = 0; i < Amounts.size(); ++i)
      PutAmount(*table, static_cast<std::int32_t>(i + 1), Amounts[i]);
    database->CloseTable(table, {});
    Session->CloseDatabase(database);
  }

  // The table opened shared, its read lock given back.
  static TMORVATTableManager* OpenShared(TMORVATDatabaseManager& Database, std::string_view Name) {
    TMORVATTableManager* table = Database.OpenTable(Name, "", {});
    table->ReadUnlockTable();
    return table;
  }

  static void Start(TMORVATDatabaseManager& Database, TKind Kind, const TNames& Tables) {
    Database.StartTransaction(Kind == TKind::Full ? TNames{} : Tables);
  }

  // A second session of this process on the test's database.
  struct TOther {
    explicit TOther(TMORVATEngineManager& Engine)
        : Session(std::make_unique<TMORVATSessionManager>(Engine)) {}
    TMORVATDatabaseManager* Open(const std::string& Dir) {
      return Session->OpenDatabase("Data", Dir, false, false);
    }
    std::unique_ptr<TMORVATSessionManager> Session;
  };

  // The amount of record n as another session reads it from the files.
  std::int32_t AmountElsewhere(std::string_view Table, std::int32_t RecordNum) {
    TOther other(Engine());
    TMORVATDatabaseManager* database = other.Open(Dir());
    TMORVATTableManager* table = database->OpenTable(Table, "", {});
    const std::int32_t amount = Amount(*table, RecordNum);
    table->ReadUnlockTable();
    database->CloseTable(table, {});
    return amount;
  }

  // Whether another session of this process could write the table now.
  bool WritableElsewhere(std::string_view Table) {
    TOther other(Engine());
    TMORVATTableManager* table = other.Open(Dir())->OpenTable(Table, "", {});
    const bool writable = ErrorOf([&] { table->WriteLockTable(); }) == 0;
    table->WriteUnlockTable();
    return writable;
  }

  std::shared_ptr<mtest::TFakeClock> Clock;
  std::vector<TTrigger> Triggers;
};

// ---------------------------------------------------------------------------
// Lock order

// Logs the locks taken on lock files: (length, offset).
class TLockLog {
 public:
  void Add(std::int64_t Length, std::int64_t Offset) {
    std::lock_guard guard(FLock);
    FLocks.emplace_back(Length, Offset);
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> Take() {
    std::lock_guard guard(FLock);
    return std::exchange(FLocks, {});
  }

 private:
  std::mutex FLock;
  std::vector<std::pair<std::int64_t, std::int64_t>> FLocks;
};

class TLockLoggingFile final : public TMORVATPhysicalFile {
 public:
  TLockLoggingFile(TMORVATEngineManager& Owner, std::string_view FileName,
                   std::shared_ptr<TLockLog> Log)
      : TMORVATPhysicalFile(Owner, FileName), FLog(std::move(Log)) {}
  bool Lock(std::int64_t Offset, std::int64_t LockLength) override {
    const bool locked = TMORVATPhysicalFile::Lock(Offset, LockLength);
    if (locked && FileName().ends_with("morvat.lck")) FLog->Add(LockLength, Offset);
    return locked;
  }

 private:
  std::shared_ptr<TLockLog> FLog;
};

// Alfa has table ID 7 and Bravo 3: the transaction bytes are taken in
// ascending table-ID order, and the commit writes the participants in the
// reverse order, each under its table write lock.
TEST_F(TransactionTest, ARestrictedTransactionLocksByAscendingTableIDAndCommitsInReverse) {
  auto log = std::make_shared<TLockLog>();
  Engine().SetFileFactory([log](TMORVATEngineManager& Owner, bool IsMemory,
                                std::string_view FileName) -> std::unique_ptr<TMORVATFile> {
    if (IsMemory) return std::make_unique<TMORVATMemoryFile>(Owner, FileName);
    return std::make_unique<TLockLoggingFile>(Owner, FileName, log);
  });
  TMORVATDatabaseManager* database = OpenDatabase();
  const TNames byID = {"P1", "P2", "Bravo", "P4", "P5", "P6", "Alfa"};
  for (const std::string& name : byID) {
    database->CloseTable(database->CreateTable(name, NewTable(false), false), {});
    // A shared open gives the table the next ID of the lock file.
    database->CloseTable(database->OpenTable(name, "", {}), {});
  }
  TMORVATTableManager* alfa = OpenShared(*database, "Alfa");
  TMORVATTableManager* bravo = OpenShared(*database, "Bravo");
  ASSERT_EQ(alfa->TableLocks()->TableID(), 7);
  ASSERT_EQ(bravo->TableLocks()->TableID(), 3);
  const TMORVATEngineManager& engine = Engine();
  const auto tableOf = [&](const std::pair<std::int64_t, std::int64_t>& Lock) -> std::int64_t {
    if (Lock.first == 1) return engine.TransLockByte() - Lock.second;
    if (Lock.first == engine.WriteLockRange())
      return (engine.WriteLockByte() - Lock.second) / engine.WriteLockRange();
    return 0;
  };
  const auto lockedTables = [&] {
    std::vector<std::int64_t> tables;
    for (const auto& lock : log->Take())
      if (tableOf(lock) != 0) tables.push_back(tableOf(lock));
    return tables;
  };

  log->Take();
  database->StartTransaction({"Alfa", "Bravo.dat"});
  EXPECT_EQ(lockedTables(), (std::vector<std::int64_t>{3, 7}));
  EXPECT_EQ(database->TransactionTableManagers(), (std::vector<TMORVATTableManager*>{bravo, alfa}));
  PutAmount(*alfa, 1, 1);
  PutAmount(*bravo, 1, 1);
  database->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
  EXPECT_EQ(lockedTables(), (std::vector<std::int64_t>{7, 3}));
  EXPECT_EQ(Triggers,
            (std::vector<TTrigger>{{TransactionStarted, database, true, {"Alfa", "Bravo.dat"}},
                                   {TransactionCommitted, database, false, {}}}));
  EXPECT_EQ(AmountElsewhere("Alfa", 1), 1);
  EXPECT_EQ(AmountElsewhere("Bravo", 1), 1);
  database->CloseTable(alfa, {});
  database->CloseTable(bravo, {});
}

// ---------------------------------------------------------------------------
// Participants

TEST_F(TransactionTest, ARestrictedTransactionOpensTheTablesItNamesAndClosesThemAtItsEnd) {
  MakeTable("Kunder", {1});
  TMORVATDatabaseManager* database = OpenDatabase();
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    database->StartTransaction({"kunder"});
    ASSERT_EQ(database->TableManagerCount(), 1);
    TMORVATTableManager* table = database->TableManager(0);
    EXPECT_EQ(table->UseCount(), 0);
    EXPECT_TRUE(table->InTransaction());
    EXPECT_TRUE(database->RestrictedTransaction());
    PutAmount(*table, 1, 2);
    if (commit) {
      database->CommitTransaction(false, true);
    } else {
      database->RollbackTransaction();
    }
    EXPECT_FALSE(database->InTransaction());
    EXPECT_FALSE(database->HasOpenTables());
    EXPECT_EQ(AmountElsewhere("Kunder", 1), 2);
  }
}

// Tables open at the start and tables opened while the transaction runs take
// part, result sets excepted; a rollback forgets the changes of all of them.
TEST_F(TransactionTest, AFullTransactionTakesInTheTablesOpenedWhileItRuns) {
  for (const char* name : {"A", "B", "C", "D"})
    MakeTable(name, {1});
  TMORVATDatabaseManager* database = OpenDatabase();
  TMORVATTableManager* a = OpenShared(*database, "A");
  TMORVATTableManager* b = OpenShared(*database, "B");
  database->StartTransaction();
  EXPECT_FALSE(database->RestrictedTransaction());
  TMORVATTableManager* c = database->OpenTable("C", "", {});
  TMORVATTableManager* result = database->OpenTable("D", "", {.IsResultSet = true});
  EXPECT_TRUE(a->InTransaction());
  EXPECT_TRUE(b->InTransaction());
  EXPECT_TRUE(c->InTransaction());
  EXPECT_FALSE(result->InTransaction());
  for (TMORVATTableManager* table : {a, b, c})
    PutAmount(*table, 1, 5);
  database->RollbackTransaction();
  for (TMORVATTableManager* table : {a, b, c}) {
    EXPECT_FALSE(table->InTransaction());
    EXPECT_EQ(Amount(*table, 1), 1) << table->TableName();
    table->ReadUnlockTable();
    database->CloseTable(table, {});
  }
  database->CloseTable(result, {.IsResultSet = true});
  EXPECT_EQ(Triggers, (std::vector<TTrigger>{{TransactionStarted, database, false, {}},
                                             {TransactionRolledBack, database, false, {}}}));
}

// ---------------------------------------------------------------------------
// Commit and rollback

class TransactionKindTest : public TransactionTest, public ::testing::WithParamInterface<TKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, TransactionKindTest,
                         ::testing::Values(TKind::Full, TKind::Restricted), [](const auto& Info) {
                           return Info.param == TKind::Full ? "Full" : "Restricted";
                         });

// Changed and added records, the record count and the last auto-increment
// value all return to what they were at the start, in the cache and on disk.
TEST_P(TransactionKindTest, RollbackRestoresRecordsAndHeaderCounts) {
  MakeTable("Kunder", {10, 20});
  TMORVATDatabaseManager* database = OpenDatabase();
  TMORVATTableManager* table = OpenShared(*database, "Kunder");
  const std::int32_t autoInc = table->DataFile().GetLastAutoIncID();
  Start(*database, GetParam(), {"Kunder"});
  PutAmount(*table, 1, 11);
  PutAmount(*table, 3, 30);
  table->DataFile().SetLastAutoIncID(autoInc + 7);
  table->FlushBuffers({.ForceDataHeader = true});
  EXPECT_EQ(table->DataFile().RecordCount(), 3);
  EXPECT_EQ(AmountElsewhere("Kunder", 1), 10) << "nothing written";
  database->RollbackTransaction();
  EXPECT_EQ(table->DataFile().RecordCount(), 2);
  EXPECT_EQ(table->DataFile().GetLastAutoIncID(), autoInc);
  EXPECT_EQ(Amount(*table, 1), 10);
  EXPECT_EQ(Amount(*table, 2), 20);
  table->ReadUnlockTable();
  database->CloseTable(table, {});
  table = database->OpenTable("Kunder", "", {});
  EXPECT_EQ(table->DataFile().RecordCount(), 2);
  EXPECT_EQ(Amount(*table, 1), 10);
  table->ReadUnlockTable();
  database->CloseTable(table, {});
}

// A commit that keeps the transaction writes the changes and fires no
// trigger; the commit that releases the locks fires it once.
TEST_P(TransactionKindTest, OnlyTheCommitThatReleasesTheLocksEndsTheTransaction) {
  MakeTable("Kunder", {1, 2});
  TMORVATDatabaseManager* database = OpenDatabase();
  TMORVATTableManager* table = OpenShared(*database, "Kunder");
  Start(*database, GetParam(), {"Kunder"});
  PutAmount(*table, 1, 100);
  database->CommitTransaction(/*ForceFlush=*/true, /*ReleaseLocks=*/false);
  EXPECT_TRUE(database->InTransaction());
  EXPECT_TRUE(table->InTransaction());
  EXPECT_EQ(AmountElsewhere("Kunder", 1), 100);
  EXPECT_FALSE(WritableElsewhere("Kunder")) << "the transaction still holds the table";
  PutAmount(*table, 2, 200);
  database->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
  EXPECT_FALSE(database->InTransaction());
  EXPECT_FALSE(table->InTransaction());
  EXPECT_EQ(AmountElsewhere("Kunder", 2), 200);
  EXPECT_TRUE(WritableElsewhere("Kunder"));
  ASSERT_EQ(Triggers.size(), 2u);
  EXPECT_EQ(Triggers[1].Type, TransactionCommitted);
  // Nothing runs: nothing to commit or roll back, and no trigger.
  database->CommitTransaction(false, true);
  database->RollbackTransaction();
  EXPECT_EQ(Triggers.size(), 2u);
  database->CloseTable(table, {});
}

// A record or the table unlocked inside a transaction stays locked for
// other sessions until the transaction ends.
TEST_P(TransactionKindTest, UnlocksInsideATransactionHoldUntilItEnds) {
  MakeTable("Kunder", {1, 2});
  TMORVATDatabaseManager* database = OpenDatabase();
  TMORVATTableManager* table = OpenShared(*database, "Kunder");
  TOther other(Engine());
  TMORVATTableManager* theirs = OpenShared(*other.Open(Dir()), "Kunder");
  other.Session->SetLockRetries(0);
  struct TCase {
    const char* Name;
    std::function<void()> LockAndUnlock;
    std::function<void()> TheirLock;
    std::function<void()> TheirUnlock;
    TMORVATErrorCode Error;
  };
  const TCase cases[] = {
      {"record",
       [&] {
         table->LockRecord(1);
         table->UnlockRecord(1);
         table->ReadUnlockTable();
       },
       [&] {
         theirs->LockRecord(1);
         theirs->ReadUnlockTable();
       },
       [&] { theirs->UnlockRecord(1); }, ErrRecordLock},
      {"table",
       [&] {
         table->LockTable();
         table->UnlockTable();
       },
       [&] { theirs->LockTable(); }, [&] { theirs->UnlockTable(); }, ErrTableLock},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Start(*database, GetParam(), {"Kunder"});
    c.LockAndUnlock();
    EXPECT_EQ(ErrorOf(c.TheirLock), c.Error);
    database->CommitTransaction(false, true);
    EXPECT_EQ(ErrorOf(c.TheirLock), 0);
    c.TheirUnlock();
  }

  // Records unlocked in runs and alone: the commit gives each back.
  const std::int32_t numbers[] = {1, 2, 3, 5, 6, 9};
  Start(*database, GetParam(), {"Kunder"});
  for (const std::int32_t n : numbers) {
    table->LockRecord(n);
    table->UnlockRecord(n);
  }
  table->ReadUnlockTable();
  for (const std::int32_t n : numbers)
    EXPECT_EQ(ErrorOf([&] { theirs->LockRecord(n); }), ErrRecordLock) << n;
  theirs->ReadUnlockTable();
  database->CommitTransaction(false, true);
  for (const std::int32_t n : numbers) {
    EXPECT_EQ(ErrorOf([&] { theirs->LockRecord(n); }), 0) << n;
    EXPECT_EQ(ErrorOf([&] { table->LockRecord(n); }), ErrRecordLock) << n;
  }
  theirs->ReadUnlockTable();
  table->ReadUnlockTable();
  for (const std::int32_t n : numbers)
    theirs->UnlockRecord(n);
  database->CloseTable(table, {});
}

// Records locked ahead in runs inside a transaction: another session finds
// each of them locked; trimmed, only the records locked through a run stay
// held, until the transaction ends. A run ends before a record held here,
// and a run over a record another session holds takes nothing.
TEST_P(TransactionKindTest, RunsLockedAheadKeepOnlyTheRecordsLockedThroughThem) {
  MakeTable("Kunder", std::vector<std::int32_t>(12, 1));
  TMORVATDatabaseManager* database = OpenDatabase();
  TMORVATTableManager* table = OpenShared(*database, "Kunder");
  TOther other(Engine());
  TMORVATTableManager* theirs = OpenShared(*other.Open(Dir()), "Kunder");
  other.Session->SetLockRetries(0);
  // The records 1 to 12 that the other session finds locked.
  const auto locked = [&] {
    std::vector<std::int32_t> records;
    for (std::int32_t n = 1; n <= 12; ++n) {
      const TMORVATErrorCode code = ErrorOf([&] { theirs->LockRecord(n); });
      theirs->ReadUnlockTable();
      if (code == 0)
        theirs->UnlockRecord(n);
      else
        records.push_back(n);
    }
    return records;
  };
  using TRecords = std::vector<std::int32_t>;
  // Outside a transaction nothing is locked ahead.
  EXPECT_FALSE(table->LockRecordRun(2, 9));
  EXPECT_EQ(locked(), TRecords{});

  Start(*database, GetParam(), {"Kunder"});
  table->LockRecord(4);
  table->UnlockRecord(4);
  table->ReadUnlockTable();
  // The first run ends before record 4; a run of one record is refused.
  ASSERT_TRUE(table->LockRecordRun(1, 9));
  EXPECT_FALSE(table->HoldsRecordLock(5));
  EXPECT_FALSE(table->LockRecordRun(10, 10));
  ASSERT_TRUE(table->LockRecordRun(5, 9));
  EXPECT_TRUE(table->HoldsRecordLock(9));
  EXPECT_EQ(locked(), (TRecords{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  for (const std::int32_t n : {1, 2, 6, 7}) {
    table->LockRecord(n);
    table->UnlockRecord(n);
  }
  // Record 8 is locked and not yet unlocked.
  table->LockRecord(8);
  table->TrimLockRuns();
  EXPECT_FALSE(table->HoldsRecordLock(3));
  EXPECT_EQ(locked(), (TRecords{1, 2, 4, 6, 7, 8}));
  table->UnlockRecord(8);

  // Another session holds record 11: the run over it takes nothing.
  theirs->LockRecord(11);
  theirs->ReadUnlockTable();
  EXPECT_FALSE(table->LockRecordRun(10, 12));
  EXPECT_FALSE(table->HoldsRecordLock(10));
  theirs->UnlockRecord(11);
  EXPECT_EQ(locked(), (TRecords{1, 2, 4, 6, 7, 8}));

  // A run every record of which was locked stays whole; the commit gives
  // everything back.
  ASSERT_TRUE(table->LockRecordRun(10, 12));
  for (const std::int32_t n : {10, 11, 12}) {
    table->LockRecord(n);
    table->UnlockRecord(n);
  }
  table->TrimLockRuns();
  EXPECT_TRUE(table->HoldsRecordLock(11));
  EXPECT_EQ(locked(), (TRecords{1, 2, 4, 6, 7, 8, 10, 11, 12}));
  database->CommitTransaction(false, true);
  EXPECT_EQ(locked(), TRecords{});
  database->CloseTable(table, {});
}

// Changes made to an exclusive table before the start reach its files at the
// start, so a rollback keeps them.
TEST_P(TransactionKindTest, AnExclusiveTableKeepsTheChangesMadeBeforeTheStart) {
  MakeTable("Kunder", {1, 2});
  TMORVATDatabaseManager* database = OpenDatabase();
  TMORVATTableManager* table = database->OpenTable("Kunder", "", {.IsExclusive = true});
  PutAmount(*table, 1, 11);
  Start(*database, GetParam(), {"Kunder"});
  PutAmount(*table, 2, 22);
  database->RollbackTransaction();
  EXPECT_EQ(Amount(*table, 1), 11);
  EXPECT_EQ(Amount(*table, 2), 2);
  database->CloseTable(table, {});
  EXPECT_EQ(AmountElsewhere("Kunder", 1), 11);
  EXPECT_EQ(AmountElsewhere("Kunder", 2), 2);
}

// A commit that fails part-way leaves the tables committed before the
// failure committed. The failing table keeps its changes unwritten and its
// locks; every further commit fails, and the rollback drops those changes
// and releases the locks, so that nothing of them reaches the files later.
TEST_P(TransactionKindTest, ACommitFailingPartWayCanOnlyBeRolledBack) {
  MakeTable("A", {1});
  MakeTable("B", {1});
  auto faults = std::make_shared<mtest::TFileFaults>();
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  faults->SetFilter([](std::string_view Name) { return Name.ends_with("/A.dat"); });
  TMORVATDatabaseManager* database = OpenDatabase();
  // A has the lower table ID and the lower name: B is committed first.
  TMORVATTableManager* a = OpenShared(*database, "A");
  TMORVATTableManager* b = OpenShared(*database, "B");
  Start(*database, GetParam(), {"A", "B"});
  PutAmount(*a, 1, 2);
  PutAmount(*b, 1, 2);
  faults->FailCall(mtest::TFileCall::Write, faults->Count(mtest::TFileCall::Write) + 1,
                   mtest::TFileFault::IOError);
  EXPECT_EQ(ErrorOf([&] { database->CommitTransaction(false, true); }), ErrWritingFile);
  EXPECT_EQ(faults->Injected(), 1);
  EXPECT_TRUE(database->InTransaction());
  EXPECT_TRUE(a->InTransaction());
  EXPECT_FALSE(b->InTransaction());
  EXPECT_EQ(AmountElsewhere("B", 1), 2);
  EXPECT_EQ(AmountElsewhere("A", 1), 1);

  for (const bool releaseLocks : {true, false}) {
    try {
      database->CommitTransaction(false, releaseLocks);
      ADD_FAILURE() << "committed again";
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), ErrWritingFile);
      EXPECT_EQ(E.ErrorTableName(), "A");
    }
  }
  EXPECT_EQ(Triggers.size(), 1u) << "no commit trigger";
  EXPECT_FALSE(WritableElsewhere("A")) << "still held by the transaction";
  database->RollbackTransaction();
  EXPECT_FALSE(database->InTransaction());
  EXPECT_FALSE(a->InTransaction());
  EXPECT_EQ(Amount(*a, 1), 1);
  a->ReadUnlockTable();
  EXPECT_TRUE(WritableElsewhere("A"));
  database->CloseTable(a, {});
  database->CloseTable(b, {});
  EXPECT_EQ(AmountElsewhere("A", 1), 1);
  EXPECT_EQ(AmountElsewhere("B", 1), 2);
  // A new transaction commits as usual.
  database->StartTransaction({"A"});
  database->CommitTransaction(false, true);
  EXPECT_EQ(Triggers.back().Type, TransactionCommitted);
}

// The database's reset and the end of its session roll a running
// transaction back and release its locks.
TEST_P(TransactionKindTest, ResetAndTheEndOfTheSessionRollBack) {
  MakeTable("Kunder", {1});
  struct TCase {
    const char* Name;
    std::function<void(TOther&, TMORVATDatabaseManager&)> End;
  };
  const TCase cases[] = {
      {"reset", [](TOther&, TMORVATDatabaseManager& Database) { Database.Reset(false); }},
      {"session", [](TOther& Other, TMORVATDatabaseManager&) { Other.Session.reset(); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Triggers.clear();
    TOther other(Engine());
    TMORVATDatabaseManager* database = other.Open(Dir());
    TMORVATTableManager* table = OpenShared(*database, "Kunder");
    Start(*database, GetParam(), {"Kunder"});
    PutAmount(*table, 1, 9);
    table->FlushBuffers();
    c.End(other, *database);
    ASSERT_EQ(Triggers.size(), 2u);
    EXPECT_EQ(Triggers[1].Type, TransactionRolledBack);
    EXPECT_EQ(Triggers[1].Database, database);
    EXPECT_TRUE(WritableElsewhere("Kunder"));
    EXPECT_EQ(AmountElsewhere("Kunder", 1), 1);
  }
}

// ---------------------------------------------------------------------------
// Starting

TEST_F(TransactionTest, AStartDoesNothingWhileATransactionRunsOrInAReadOnlyDatabase) {
  MakeTable("Kunder", {1});
  TMORVATDatabaseManager* database = OpenDatabase();
  database->StartTransaction();
  database->StartTransaction({"Kunder"});
  EXPECT_FALSE(database->RestrictedTransaction());
  EXPECT_FALSE(database->HasOpenTables());
  database->RollbackTransaction();
  EXPECT_EQ(Triggers.size(), 2u);
  Session->CloseDatabase(database);

  ASSERT_EQ(::chmod(File("morvat.lck").c_str(), 0444), 0);
  database = OpenDatabase();
  ASSERT_TRUE(database->ReadOnly());
  for (const TNames& tables : {TNames{}, TNames{"Kunder"}}) {
    database->StartTransaction(tables);
    EXPECT_FALSE(database->InTransaction());
  }
  EXPECT_EQ(Triggers.size(), 2u);
}

// A start that fails leaves no transaction, no table it opened and no lock.
TEST_F(TransactionTest, AFailedStartLeavesNothingBehind) {
  MakeTable("Kunder", {1});
  TMORVATDatabaseManager* database = OpenDatabase();
  TOther other(Engine());
  TMORVATDatabaseManager* theirs = other.Open(Dir());
  bool failTrigger = false;
  Engine().OnTransactionTrigger = [&](std::uint8_t Type, TMORVATSessionManager*,
                                      TMORVATDatabaseManager*, const TNames*) {
    if (failTrigger && Type == TransactionStarted) throw rtl::Exception("refused");
  };
  struct TCase {
    const char* Name;
    TNames Tables;
    std::function<void()> Arrange;
    std::function<void()> Restore;
    TMORVATErrorCode Error;
  };
  const TCase cases[] = {
      {"a missing table", {"Kunder", "Mangler"}, [] {}, [] {}, ErrFileNotFound},
      {"a trigger that fails, restricted",
       {"Kunder"},
       [&] { failTrigger = true; },
       [&] { failTrigger = false; },
       0},
      {"a trigger that fails, full",
       {},
       [&] { failTrigger = true; },
       [&] { failTrigger = false; },
       0},
      {"a table held by another transaction",
       {},
       [&] { theirs->StartTransaction({"Kunder"}); },
       [&] { theirs->RollbackTransaction(); },
       ErrTransactionLock},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Arrange();
    bool raised = false;
    try {
      database->StartTransaction(c.Tables);
    } catch (const EMORVATEngineError& E) {
      raised = true;
      EXPECT_EQ(E.ErrorCode(), c.Error);
    } catch (const rtl::Exception& E) {
      raised = true;
      EXPECT_EQ(c.Error, 0) << E.Message();
    }
    EXPECT_TRUE(raised);
    c.Restore();
    EXPECT_FALSE(database->InTransaction());
    EXPECT_FALSE(database->RestrictedTransaction());
    EXPECT_TRUE(database->TransactionTableManagers().empty());
    EXPECT_FALSE(database->HasOpenTables());
    // Another session takes every lock of the database at once.
    theirs->StartTransaction();
    EXPECT_TRUE(theirs->InTransaction());
    theirs->RollbackTransaction();
  }
}

TEST_F(TransactionTest, SuppressedTriggersAreNotFired) {
  MakeTable("Kunder", {1});
  TMORVATDatabaseManager* database = OpenDatabase();
  database->SetSuppressTriggers(true);
  database->StartTransaction({"Kunder"});
  database->CommitTransaction(false, true);
  database->StartTransaction();
  database->RollbackTransaction();
  EXPECT_TRUE(Triggers.empty());
}

// ---------------------------------------------------------------------------
// Between processes

// Another process reads the table during the transaction and sees it
// unchanged; its writer waits for the commit and then sees the changes.
TEST_F(TransactionTest, AnotherProcessesWriterWaitsForTheCommit) {
  MakeTable("Kunder", {1, 2});
  mtest::ChildProcess child([&](mtest::ChildProcess& Self) {
    GetEngineManager().SetClock(nullptr);
    if (!Self.WaitForParent()) return 1;
    TMORVATSessionManager session(GetEngineManager());
    TMORVATDatabaseManager* database = session.OpenDatabase("Data", Dir(), false, false);
    TMORVATTableManager* table = database->OpenTable("Kunder", "", {});
    if (Amount(*table, 2) != 2) return 2;
    table->ReadUnlockTable();
    Self.SignalParent();
    table->WriteLockTable();
    const bool committed = Amount(*table, 2) == 200;
    table->WriteUnlockTable();
    return committed ? 0 : 3;
  });
  TMORVATDatabaseManager* database = OpenDatabase();
  database->StartTransaction({"Kunder"});
  TMORVATTableManager* table = database->TableManager(0);
  PutAmount(*table, 2, 200);
  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());
  database->CommitTransaction(false, true);
  EXPECT_EQ(child.Join(), 0);
}

// ---------------------------------------------------------------------------
// Caches kept past the end of a transaction

// Replaces the four bytes of From (little-endian) with To wherever they
// stand in the file's bytes; with Replace the new bytes go to a new file
// put in the old one's place, else they are written into the file itself.
// Nothing else of the file changes: its headers keep their update stamps.
bool RewriteBytes(const std::string& FileName, std::int32_t From, std::int32_t To, bool Replace) {
  mtest::TBytes bytes = mtest::ReadBytes(FileName);
  std::array<std::uint8_t, 4> from;
  std::array<std::uint8_t, 4> to;
  StoreLE<std::int32_t>(from.data(), From);
  StoreLE<std::int32_t>(to.data(), To);
  bool found = false;
  for (auto it = bytes.begin();
       (it = std::search(it, bytes.end(), from.begin(), from.end())) != bytes.end();) {
    std::copy(to.begin(), to.end(), it);
    found = true;
  }
  if (!found) return false;
  if (Replace) {
    const std::string fresh = FileName + ".new";
    mtest::WriteBytes(fresh, bytes);
    return ::rename(fresh.c_str(), FileName.c_str()) == 0;
  }
  // Written over the old bytes: the file keeps its size all along.
  const int fd = ::open(FileName.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written =
      ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return written;
}

// A database that keeps its tables open closes a table at the end of a
// transaction (its locks given back, its files closed) but keeps its caches
// for its next open, which uses them only when nothing changed the files
// meanwhile. Each change below, by another process or another session of
// this one, is seen at the next open; those that keep the update stamps
// (bytes written into the file or a new file put in its place, as a restore
// or a repair of another process may do) as well.
TEST_F(TransactionTest, ATableClosedWithItsCachesKeptSeesEveryChangeMadeMeanwhile) {
  enum class TChange { None, ChildPosts, SessionPosts, ChildWritesBytes, ChildReplacesFile };
  const struct {
    const char* Name;
    TChange Change;
  } cases[] = {
      {"nothing changed", TChange::None},
      {"another process posts", TChange::ChildPosts},
      {"another session posts", TChange::SessionPosts},
      {"another process writes bytes into the file", TChange::ChildWritesBytes},
      {"another process puts a new file in its place", TChange::ChildReplacesFile},
  };
  std::int32_t amount = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeTable("Kunder", {1, 2, 3});
    TMORVATDatabaseManager* database = OpenDatabase(/*KeepTablesOpen=*/true);
    // The amount the transaction writes, and the one the change writes over
    // it, unlike any other four bytes of the files.
    const std::int32_t written = ++amount * 1000 + 7;
    const std::int32_t changed = written + 500;
    TMORVATTableManager* table = OpenShared(*database, "Kunder");
    database->StartTransaction({});
    PutAmount(*table, 2, written);
    database->CloseTable(table, {});
    database->CommitTransaction(false, true);
    EXPECT_EQ(database->TableManagerCount(), 0);
    ASSERT_EQ(database->KeptCacheCount(), 1);
    // Closed: another process opens the table exclusively.
    EXPECT_EQ(mtest::RunInChild([&] {
                GetEngineManager().SetClock(nullptr);
                TMORVATSessionManager session(GetEngineManager());
                TMORVATDatabaseManager* theirs = session.OpenDatabase("Data", Dir(), false, false);
                theirs->CloseTable(theirs->OpenTable("Kunder", "", {.IsExclusive = true}), {});
                return 0;
              }),
              0);

    const auto post = [&](TMORVATDatabaseManager& Database) {
      TMORVATTableManager* theirs = Database.OpenTable("Kunder", "", {});
      theirs->ReadUnlockTable();
      theirs->WriteLockTable();
      PutAmount(*theirs, 2, changed);
      theirs->FlushBuffers();
      theirs->WriteUnlockTable();
      Database.CloseTable(theirs, {});
    };
    const std::string fileName = File("Kunder" + Engine().DataExtension());
    switch (c.Change) {
      case TChange::None:
        break;
      case TChange::ChildPosts:
        EXPECT_EQ(mtest::RunInChild([&] {
                    GetEngineManager().SetClock(nullptr);
                    TMORVATSessionManager session(GetEngineManager());
                    post(*session.OpenDatabase("Data", Dir(), false, false));
                    return 0;
                  }),
                  0);
        break;
      case TChange::SessionPosts: {
        TOther other(Engine());
        post(*other.Open(Dir()));
        break;
      }
      case TChange::ChildWritesBytes:
      case TChange::ChildReplacesFile:
        EXPECT_EQ(mtest::RunInChild([&] {
                    return RewriteBytes(fileName, written, changed,
                                        c.Change == TChange::ChildReplacesFile)
                               ? 0
                               : 1;
                  }),
                  0);
        break;
    }

    table = database->OpenTable("Kunder", "", {});
    EXPECT_EQ(database->KeptCacheCount(), 0);
    EXPECT_EQ(table->DataFile().IsCached(2), c.Change == TChange::None);
    EXPECT_EQ(Amount(*table, 2), c.Change == TChange::None ? written : changed);
    EXPECT_EQ(Amount(*table, 3), 3);
    table->ReadUnlockTable();
    database->CloseTable(table, {});
    Session->CloseDatabase(database);
    EXPECT_EQ(AmountElsewhere("Kunder", 2), c.Change == TChange::None ? written : changed);
    Engine().DeleteFile(fileName, false);
    Engine().DeleteFile(File("Kunder" + Engine().IndexExtension()), false);
  }
}

// Only a shared table of a database that keeps its tables open, on disk and
// not enciphered, keeps its caches; an explicit close of the unused tables
// frees them, and so does an open of another kind, a rename, a delete or a
// create of the name.
TEST_F(TransactionTest, OnlySharedTablesOfADatabaseKeepingItsTablesOpenKeepTheirCaches) {
  const struct {
    const char* Name;
    bool KeepTablesOpen;
    bool InMemory;
    bool Exclusive;
    const char* Password;
    std::int32_t Kept;
  } cases[] = {
      {"kept", true, false, false, "", 1},
      {"not kept open", false, false, false, "", 0},
      {"in memory", true, true, false, "", 0},
      {"exclusive", true, false, true, "", 0},
      {"enciphered", true, false, false, "hemmelig", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATDatabaseManager* database =
        c.InMemory ? OpenMemory(c.KeepTablesOpen) : OpenDatabase(c.KeepTablesOpen);
    if (*c.Password != 0) Session->AddPassword(c.Password);
    database->CloseTable(database->CreateTable("Kunder", NewTable(false, c.Password), false), {});
    TMORVATTableManager* table = database->OpenTable("Kunder", "", {.IsExclusive = c.Exclusive});
    table->ReadUnlockTable();
    database->StartTransaction({});
    PutAmount(*table, 1, 5);
    database->CloseTable(table, {});
    database->CommitTransaction(false, true);
    EXPECT_EQ(database->TableManagerCount(), 0);
    EXPECT_EQ(database->KeptCacheCount(), c.Kept);
    table = database->OpenTable("Kunder", "", {});
    EXPECT_EQ(Amount(*table, 1), 5);
    table->ReadUnlockTable();
    database->CloseTable(table, {});
    database->DeleteTable("Kunder");
    Session->CloseDatabase(database);
  }

  MakeTable("Kunder", {1});
  TMORVATDatabaseManager* database = OpenDatabase(/*KeepTablesOpen=*/true);
  const auto keep = [&] {
    database->StartTransaction({"Kunder"});
    database->CommitTransaction(false, true);
    ASSERT_EQ(database->KeptCacheCount(), 1);
  };
  keep();
  database->CloseUnusedTables();
  EXPECT_EQ(database->KeptCacheCount(), 0);
  keep();
  database->CloseTable(database->OpenTable("Kunder", "", {.IsExclusive = true}), {});
  EXPECT_EQ(database->KeptCacheCount(), 0);
  keep();
  database->RenameTable("Kunder", *database, "Andre", false);
  EXPECT_EQ(database->KeptCacheCount(), 0);
  database->RenameTable("Andre", *database, "Kunder", false);
  keep();
  database->CloseTable(database->CreateTable("Kunder", NewTable(false), false), {});
  EXPECT_EQ(database->KeptCacheCount(), 0);
  keep();
  database->DeleteTable("Kunder");
  EXPECT_EQ(database->KeptCacheCount(), 0);
}

// A commit whose write fails leaves nothing unwritten in the caches kept
// after the rollback, nor in the file: the next open reads what was
// committed before, also when the failed write left half its bytes.
TEST_F(TransactionTest, ACacheKeptAfterAFailedCommitHoldsOnlyWhatIsCommitted) {
  std::int32_t number = 0;
  for (const mtest::TFileFault fault :
       {mtest::TFileFault::IOError, mtest::TFileFault::DiskFull, mtest::TFileFault::Short}) {
    SCOPED_TRACE(static_cast<int>(fault));
    const std::string name = "Kunder" + std::to_string(++number);
    MakeTable(name, {1, 2});
    auto faults = std::make_shared<mtest::TFileFaults>();
    Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
    faults->SetFilter(
        [file = "/" + name + ".dat"](std::string_view Name) { return Name.ends_with(file); });
    TMORVATDatabaseManager* database = OpenDatabase(/*KeepTablesOpen=*/true);
    TMORVATTableManager* table = OpenShared(*database, name);
    database->StartTransaction({});
    PutAmount(*table, 1, 10);
    database->CloseTable(table, {});
    database->CommitTransaction(false, true);
    ASSERT_EQ(database->KeptCacheCount(), 1);

    table = OpenShared(*database, name);
    database->StartTransaction({});
    PutAmount(*table, 1, 20);
    PutAmount(*table, 2, 20);
    database->CloseTable(table, {});
    faults->FailCall(mtest::TFileCall::Write, faults->Count(mtest::TFileCall::Write) + 1, fault);
    EXPECT_EQ(ErrorOf([&] { database->CommitTransaction(false, true); }), ErrWritingFile);
    EXPECT_EQ(faults->Injected(), 1);
    database->RollbackTransaction();
    ASSERT_EQ(database->KeptCacheCount(), 1);
    table = database->OpenTable(name, "", {});
    EXPECT_EQ(Amount(*table, 1), 10);
    EXPECT_EQ(Amount(*table, 2), 2);
    table->ReadUnlockTable();
    database->CloseTable(table, {});
    EXPECT_EQ(AmountElsewhere(name, 1), 10);
    EXPECT_EQ(AmountElsewhere(name, 2), 2);
    Session->CloseDatabase(database);
  }
}

// ---------------------------------------------------------------------------
// A commit whose write fails part-way

// A table whose three files each hold blocks that a commit writes by runs of
// their own: records, index pages and BLOB blocks, each marked with a value
// (a record's Beloeb, a page's left neighbour, a block's next number).
class FailedCommitTest : public TransactionTest {
 protected:
  static constexpr std::int32_t Records = 600;
  static constexpr std::int32_t Blocks = 5;
  // The marked blocks: the first and one far from it (records apart by some
  // ten kilobytes, pages and BLOB blocks by one block).
  static constexpr std::int32_t MiddleRecord = Records / 2;
  static constexpr std::int32_t MiddleBlock = 3;

  // The marks of a table as one reads them, and the blocks its files hold.
  struct TMarks {
    std::int32_t FirstRecord = 0;
    std::int32_t MiddleRecord = 0;
    std::int32_t Records = 0;
    std::uint32_t FirstPage = 0;
    std::uint32_t MiddlePage = 0;
    std::int32_t Pages = 0;
    std::int32_t FirstBlock = 0;
    std::int32_t MiddleBlock = 0;
    std::int32_t Blocks = 0;
    friend bool operator==(const TMarks&, const TMarks&) = default;
  };
  static TMarks Committed(std::int32_t Value) {
    return {Value, Value, Records + 1, static_cast<std::uint32_t>(Value),
            static_cast<std::uint32_t>(Value), Blocks, Value, Value, Blocks};
  }

  static TMORVATPage& Page(TMORVATTableManager& Table, std::int32_t Number, TMORVATBufferPin& Pin) {
    EXPECT_TRUE(Table.IndexFile().GetBuffer(nullptr, 0, Number, false, ReadAheadNone, Pin));
    return Pin.As<TMORVATPage>();
  }
  static TMORVATBlock& Block(TMORVATTableManager& Table, std::int32_t Number,
                             TMORVATBufferPin& Pin) {
    EXPECT_TRUE(Table.BlobFile().GetBuffer(nullptr, 0, Number, false, ReadAheadNone, Pin));
    return Pin.As<TMORVATBlock>();
  }
  // Marks records Record and the one after it, and block Number of the
  // other files (the next one appends it). Two records, so that half their
  // run holds a changed one.
  static void Mark(TMORVATTableManager& Table, std::int32_t Record, std::int32_t Number,
                   std::int32_t Value) {
    PutAmount(Table, Record, Value);
    PutAmount(Table, Record + 1, Value);
    TMORVATBufferPin pin;
    Page(Table, Number, pin).SetLeftNumber(static_cast<std::uint32_t>(Value));
    pin->SetIsDirty(true);
    pin.Release();
    Block(Table, Number, pin).SetNextNumber(Value);
    pin->SetIsDirty(true);
  }
  static TMarks Read(TMORVATTableManager& Table) {
    TMarks marks;
    marks.FirstRecord = Amount(Table, 1);
    marks.MiddleRecord = Amount(Table, MiddleRecord);
    marks.Records = Table.DataFile().IOBlocksUsed();
    TMORVATBufferPin pin;
    marks.FirstPage = Page(Table, 1, pin).LeftNumber();
    marks.MiddlePage = Page(Table, MiddleBlock, pin).LeftNumber();
    marks.Pages = Table.IndexFile().IOBlocksUsed();
    marks.FirstBlock = Block(Table, 1, pin).NextNumber();
    marks.MiddleBlock = Block(Table, MiddleBlock, pin).NextNumber();
    marks.Blocks = Table.BlobFile().IOBlocksUsed();
    return marks;
  }
  // The marks as another session reads them from the files.
  static TMarks ReadElsewhere(const std::string& Directory, const std::string& Name) {
    TMORVATSessionManager session(GetEngineManager());
    TMORVATDatabaseManager* database = session.OpenDatabase("Data", Directory, false, false);
    TMORVATTableManager* table = database->OpenTable(Name, "", {});
    const TMarks marks = Read(*table);
    table->ReadUnlockTable();
    database->CloseTable(table, {});
    return marks;
  }
  // Whether another process reads the marks.
  bool ReadInChild(const std::string& Name, const TMarks& Expected) {
    const std::string directory = Dir();
    return mtest::RunInChild([&] {
             GetEngineManager().SetClock(nullptr);
             return ReadElsewhere(directory, Name) == Expected ? 0 : 1;
           }) == 0;
  }

  // The table made with every block marked 10 and closed.
  void MakeMarkedTable(const std::string& Name) {
    TMORVATDatabaseManager* database = OpenDatabase();
    TMORVATTableManager* table = database->CreateTable(Name, NewTable(/*WithBlobs=*/true), false);
    for (std::int32_t n = 1; n <= Records + 1; ++n)
      PutAmount(*table, n, 10);
    TMORVATBufferPin pin;
    for (std::int32_t n = 1; n <= Blocks; ++n) {
      Page(*table, n, pin).SetLeftNumber(10);
      pin->SetIsDirty(true);
      Block(*table, n, pin).SetNextNumber(10);
      pin->SetIsDirty(true);
    }
    pin.Release();
    database->CloseTable(table, {});
    Session->CloseDatabase(database);
  }

  // The bytes of the table's three files.
  std::vector<mtest::TBytes> Files(const std::string& Name) {
    std::vector<mtest::TBytes> files;
    for (const std::string* extension :
         {&Engine().DataExtension(), &Engine().IndexExtension(), &Engine().BlobExtension()})
      files.push_back(mtest::ReadBytes(Dir() + "/" + Name + *extension));
    return files;
  }

  // One case: the table made, marked anew in a transaction whose commit
  // fails at the Run-th write of the file of the extension, then checked.
  // Reversed marks the blocks from the last to the first, so that they wait
  // for the commit out of their order in the files.
  void RunCase(const std::string& Name, const std::string& Extension, mtest::TFileFault Fault,
               int Run, std::int32_t Number, bool Reversed = false) {
    MakeMarkedTable(Name);
    const std::vector<mtest::TBytes> before = Files(Name);
    auto faults = std::make_shared<mtest::TFileFaults>();
    Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
    const std::string failing = "/" + Name + Extension;
    faults->SetFilter([failing](std::string_view FileName) { return FileName.ends_with(failing); });
    TMORVATDatabaseManager* database = OpenDatabase(/*KeepTablesOpen=*/true);
    TMORVATTableManager* table = OpenShared(*database, Name);
    Start(*database, Number % 2 == 0 ? TKind::Full : TKind::Restricted, {Name});
    if (Reversed) {
      Mark(*table, Records + 2, Blocks + 1, 20);
      Mark(*table, MiddleRecord, MiddleBlock, 20);
      Mark(*table, 1, 1, 20);
    } else {
      Mark(*table, 1, 1, 20);
      Mark(*table, MiddleRecord, MiddleBlock, 20);
      Mark(*table, Records + 2, Blocks + 1, 20);
    }
    faults->FailCall(mtest::TFileCall::Write, faults->Count(mtest::TFileCall::Write) + Run, Fault);
    try {
      database->CommitTransaction(false, true);
      ADD_FAILURE() << "committed";
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), ErrWritingFile);
      EXPECT_EQ(E.OSErrorCode(), mtest::FaultErrno(Fault, mtest::TFileCall::Write));
      EXPECT_EQ(E.ErrorTableName(), Name);
    }
    EXPECT_EQ(faults->Injected(), 1);
    EXPECT_TRUE(Files(Name) == before) << "the files changed";
    EXPECT_TRUE(ReadInChild(Name, Committed(10)));

    database->RollbackTransaction();
    EXPECT_EQ(Read(*table), Committed(10));
    table->ReadUnlockTable();
    EXPECT_EQ(ReadElsewhere(Dir(), Name), Committed(10));
    EXPECT_TRUE(Files(Name) == before) << "the files changed";

    database->StartTransaction({Name});
    Mark(*table, 1, 1, 30);
    database->CommitTransaction(false, true);
    table->ReadUnlockTable();
    database->CloseTable(table, {});
    TMarks committed = Committed(10);
    committed.FirstRecord = 30;
    committed.FirstPage = 30;
    committed.FirstBlock = 30;
    EXPECT_EQ(ReadElsewhere(Dir(), Name), committed);
    EXPECT_TRUE(ReadInChild(Name, committed));
    Session->CloseDatabase(database);
  }
};

// A commit that fails part-way, in any file of the table and at any of its
// writes, whatever the failed write left in the file, puts back what it had
// written before: the files hold exactly the bytes they held before the
// commit, for this session, another one and another process alike, and
// the failure is reported as it happened. After the rollback the next
// commit writes as usual.
TEST_F(FailedCommitTest, TheFilesHoldWhatWasCommittedBefore) {
  using mtest::TFileFault;
  enum class TWhere {
    First,      // the file's first run (the files before it written whole)
    Later,      // its second run, after the first was written whole
    Extending,  // its third run, past the file's end
  };
  struct TFileCase {
    const char* Name;
    const std::string* Extension;
  };
  const TFileCase files[] = {{"data", &Engine().DataExtension()},
                             {"index", &Engine().IndexExtension()},
                             {"BLOB", &Engine().BlobExtension()}};
  std::int32_t number = 0;
  for (const TFileFault fault : {TFileFault::DiskFull, TFileFault::Short, TFileFault::IOError}) {
    // The blocks changed in their order in the files, and for one kind of
    // fault also the other way round.
    for (const bool reversed : {false, true}) {
      if (reversed && fault != TFileFault::DiskFull) continue;
      for (const TFileCase& file : files) {
        for (const TWhere where : {TWhere::First, TWhere::Later, TWhere::Extending}) {
          ++number;
          SCOPED_TRACE(testing::Message()
                       << "fault " << static_cast<int>(fault) << ", " << file.Name << " file, run "
                       << static_cast<int>(where) + 1 << (reversed ? ", reversed" : ""));
          const std::string name = "Kunder" + std::to_string(number);
          // A case that raises fails alone.
          try {
            RunCase(name, *file.Extension, fault, static_cast<int>(where) + 1, number, reversed);
          } catch (const std::exception& E) {
            ADD_FAILURE() << E.what();
          }
        }
      }
    }
  }
}

// When what a failed commit wrote cannot be put back either, the failure of
// the commit is what is reported, not that of the write back.
TEST_F(FailedCommitTest, TheFailureOfTheCommitIsReportedWhenNothingCanBePutBack) {
  MakeMarkedTable("Kunder");
  auto faults = std::make_shared<mtest::TFileFaults>();
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  faults->SetFilter([](std::string_view FileName) { return FileName.ends_with("/Kunder.dat"); });
  TMORVATDatabaseManager* database = OpenDatabase();
  TMORVATTableManager* table = OpenShared(*database, "Kunder");
  database->StartTransaction({});
  Mark(*table, 1, 1, 20);
  Mark(*table, MiddleRecord, MiddleBlock, 20);
  // The second run fails, and so does every write back.
  const std::int32_t writes = faults->Count(mtest::TFileCall::Write);
  faults->FailCall(mtest::TFileCall::Write, writes + 2, mtest::TFileFault::DiskFull);
  for (std::int32_t n = 3; n <= 6; ++n)
    faults->FailCall(mtest::TFileCall::Write, writes + n, mtest::TFileFault::IOError);
  try {
    database->CommitTransaction(false, true);
    ADD_FAILURE() << "committed";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), ErrWritingFile);
    EXPECT_EQ(E.OSErrorCode(), ENOSPC);
  }
  EXPECT_GE(faults->Injected(), 3);
  EXPECT_EQ(Engine().LastOSErrorNumber(), ENOSPC);
  faults->ClearPlanned();
  database->RollbackTransaction();
  table->ReadUnlockTable();
  database->CloseTable(table, {});
}


// An exclusive table's transaction that changes more blocks than its cache
// holds writes none of them before the commit: its cache grows, and the
// rollback leaves the file as it was.
TEST_F(TransactionTest, AnExclusiveTableWritesNothingBeforeTheCommit) {
  MakeTable("Kunder", std::vector<std::int32_t>(3000, 1));
  Engine().SetMaxDataBufferCount(16);
  TMORVATDatabaseManager* database = OpenDatabase();
  TMORVATTableManager* table = database->OpenTable("Kunder", "", {.IsExclusive = true});
  const mtest::TBytes before = mtest::ReadBytes(Dir() + "/Kunder" + Engine().DataExtension());
  database->StartTransaction({"Kunder"});
  for (std::int32_t n = 1; n <= 3000; ++n)
    PutAmount(*table, n, 99);
  EXPECT_TRUE(mtest::ReadBytes(Dir() + "/Kunder" + Engine().DataExtension()) == before);
  database->RollbackTransaction();
  EXPECT_EQ(Amount(*table, 2000), 1);
  database->CloseTable(table, {});
  EXPECT_TRUE(mtest::ReadBytes(Dir() + "/Kunder" + Engine().DataExtension()) == before);
  EXPECT_EQ(AmountElsewhere("Kunder", 2000), 1);
}

}  // namespace
}  // namespace morvat
