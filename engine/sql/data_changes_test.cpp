// The commit points of INSERT ... SELECT, UPDATE and DELETE: what stays
// after a failure or an abort part-way, and what the statement reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/sql/source_table_fixture.h"
#include "engine/storage/engine_manager.h"
#include "testing/engine/fake_clock.h"
#include "testing/engine/faulty_file.h"

namespace mtest {
namespace {

using namespace morvat;

constexpr std::int32_t SourceRows = 2000;

class CommitIntervalTest : public SourceTableTest {
 protected:
  void SetUp() override {
    SourceTableTest::SetUp();
    std::vector<std::vector<TSqlValue>> rows;
    for (std::int32_t n = 1; n <= SourceRows; ++n)
      rows.push_back({n, n * 10});
    MakeTable("src", Fields(), Index("", {1}, /*Unique=*/true), rows);
  }

  static std::vector<TMORVATFieldDefinition> Fields() {
    return {FieldDef("Nummer", dtInteger), FieldDef("Beloeb", dtInteger)};
  }

  // A target, holding one row of key Taken (none for 0).
  void MakeTarget(std::int32_t Taken, std::string_view Name = "dst") {
    std::vector<std::vector<TSqlValue>> rows;
    if (Taken > 0) rows.push_back({Taken, 0});
    MakeTable(Name, Fields(), Index("", {1}, /*Unique=*/true), rows);
  }

  // Every slot of the table as stored.
  std::vector<std::vector<std::uint8_t>> Slots(std::string_view Table) {
    TMORVATCursor& cursor = *Execute("SELECT * FROM " + std::string(Table), /*Live=*/true);
    std::vector<std::vector<std::uint8_t>> records;
    for (std::int32_t slot = 1; slot <= cursor.PhysicalRecordsUsed(); ++slot) {
      std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
      cursor.ReadRecordIntoBuffer(slot, record.data());
      records.push_back(std::move(record));
    }
    return records;
  }

  std::string CountOf(std::string_view Table) {
    return Select("SELECT COUNT(*) FROM " + std::string(Table)).at(0);
  }

  // The error the statement raises: an engine error's code and message,
  // another's text; empty when it runs.
  std::string FailureOf(const std::string& Sql) {
    try {
      Execute(Sql);
    } catch (const EMORVATEngineError& E) {
      return std::to_string(E.ErrorCode()) + " " + E.ErrorMessage();
    } catch (const std::exception& E) {
      return E.what();
    }
    return "";
  }

  // Each index's records in its order (with Headers their slot, record ID
  // and the first bytes of the hash; then the first FieldCount values), then
  // the verdict of a verification. A new statement manager first: the last statement's
  // tables go.
  std::vector<std::string> IndexContents(const std::string& Name, std::int32_t FieldCount = 3,
                                         bool Headers = true) {
    Statement = std::make_unique<TMORVATStatementManager>(*Database);
    std::vector<std::string> lines;
    {
      TMORVATCursor cursor(*Database);
      cursor.SetTableName(Name);
      cursor.OpenCursor();
      std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
      for (std::uint8_t pos = 0; pos <= cursor.IndexCount(); ++pos) {
        cursor.SetIndexPos(pos);
        cursor.SetToBegin();
        std::string line;
        while (cursor.GetNextRecord(record.data()) == 0) {
          if (Headers)
            line += std::to_string(cursor.PhysicalRecordNumber()) + "#" +
                    std::to_string(GetRecordID(record.data())) + "#" +
                    std::to_string(
                        LoadLE<std::uint64_t>(record.data() + TRecordHeaderLayout::Hash.Offset)) +
                    ",";
          for (std::int32_t field = 1; field <= FieldCount; ++field)
            line += (field > 1 ? "," : "") + ValueText(cursor, field, record.data());
          line += ";";
        }
        lines.push_back(line);
      }
      cursor.CloseCursor(false);
    }
    TMORVATCursor verify(*Database);
    verify.SetTableName(Name);
    verify.SetExclusive(true);
    lines.push_back(verify.RepairTable(/*VerifyOnly=*/true, false, false, false, false)
                        ? "verified"
                        : "damaged");
    return lines;
  }

  // The rows between commits that the engine's buffer settings give the
  // target: twice the buffer bytes over the record size, at most the
  // buffer count.
  std::int32_t ComputedInterval() {
    Execute("SELECT * FROM src", /*Live=*/true);
    const std::int32_t size =
        Statement->QueryManager()->MasterSourceTable()->TableCursor()->PhysicalRecordSize();
    const TMORVATEngineManager& engine = GetEngineManager();
    return std::min(2 * engine.MaxDataBufferSize() / size, engine.MaxDataBufferCount());
  }
};

TEST_F(CommitIntervalTest, AKeyViolationKeepsTheRowsOfTheLastCommit) {
  struct TCase {
    const char* Clause;
    std::int32_t Interval;  // -1: the computed one
  } cases[] = {
      {"COMMIT INTERVAL 500", 500}, {"", -1}, {"COMMIT INTERVAL 0", 0}, {"COMMIT INTERVAL 1", 1}};
  std::int32_t number = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Clause);
    const std::string target = "dst" + std::to_string(++number);
    const std::int32_t interval = c.Interval >= 0 ? c.Interval : ComputedInterval();
    // The violation a little after the third commit point (or at row 1700).
    const std::int32_t taken = interval > 0 ? std::min(3 * interval + 200, 1700) : 1700;
    MakeTarget(taken, target);
    const TSqlError error =
        SqlErrorOf([&] { Execute("INSERT INTO " + target + " SELECT * FROM src " + c.Clause); });
    EXPECT_EQ(error.Code, ErrDuplicateKey);
    const std::int32_t kept = interval > 0 ? (taken - 1) / interval * interval : 0;
    EXPECT_EQ(Statement->RowsAffected(), kept);
    EXPECT_EQ(CountOf(target), std::to_string(kept + 1));
    EXPECT_FALSE(Database->InTransaction());
  }
}

// A value beyond its column's range ends an UPDATE and an INSERT ... SELECT
// on its row as a value that does not convert does: the rows of the commits
// before it stay, and the statement reports them.
TEST_F(CommitIntervalTest, AValueBeyondItsColumnsRangeKeepsTheRowsOfTheLastCommit) {
  const std::vector<TMORVATFieldDefinition> fields = {FieldDef("Nummer", dtInteger),
                                                      FieldDef("Lille", dtSmallInt)};
  std::vector<std::vector<TSqlValue>> rows;
  for (std::int32_t n = 1; n <= 400; ++n)
    rows.push_back({n, 0});
  MakeTable("lille", fields, Index("", {1}, /*Unique=*/true), rows);
  MakeTable("tom", fields, Index("", {1}, /*Unique=*/true), {});
  // Nummer x 200 (src: Beloeb x 20) leaves a smallint's range at Nummer 164.
  struct TCase {
    const char* Statement;
    const char* Value;
    const char* Kind;
    const char* Table;
  } const cases[] = {
      {"UPDATE lille SET Lille = Nummer * 200 COMMIT INTERVAL 50", "Nummer * 200", "UPDATE",
       "lille"},
      {"INSERT INTO tom SELECT Nummer, Beloeb * 20 FROM src COMMIT INTERVAL 50", "Beloeb * 20",
       "INSERT", "tom"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Statement);
    const TSqlError error = SqlErrorOf([&] { Execute(c.Statement); });
    EXPECT_EQ(error.Code, ErrSQLExecution);
    EXPECT_EQ(error.Message, std::string("Internal error: type mismatch between column Lille and "
                                         "constant value ") +
                                 c.Value + " in " + c.Kind + " statement");
    EXPECT_EQ(Statement->RowsAffected(), 150);
    EXPECT_EQ(
        Select(std::string("SELECT COUNT(*), MAX(Lille) FROM ") + c.Table + " WHERE Lille > 0"),
        std::vector<std::string>{"150 | 30000"});
    EXPECT_FALSE(Database->InTransaction());
  }
}

TEST_F(CommitIntervalTest, AnAbortRollsBackToTheLastCommit) {
  MakeTarget(0);
  Statement->OnAbortProgress = [](std::uint8_t Percent, bool& Abort) { Abort = Percent >= 80; };
  Execute("INSERT INTO dst SELECT * FROM src COMMIT INTERVAL 500");
  EXPECT_EQ(Statement->RowsAffected(), 1500);
  EXPECT_EQ(CountOf("dst"), "1500");
  EXPECT_FALSE(Database->InTransaction());

  // UPDATE and DELETE the same way.
  Execute("UPDATE dst SET Beloeb = 0 COMMIT INTERVAL 500");
  EXPECT_EQ(Select("SELECT COUNT(*) FROM dst WHERE Beloeb = 0"), std::vector<std::string>{"1000"});
  Execute("DELETE FROM dst COMMIT INTERVAL 500");
  EXPECT_EQ(CountOf("dst"), "500");
  EXPECT_FALSE(Database->InTransaction());
}

TEST_F(CommitIntervalTest, TheCallersTransactionIsCommittedOnlyWithAnInterval) {
  MakeTarget(0);
  Execute("INSERT INTO dst SELECT * FROM src");
  Execute("START TRANSACTION");
  Execute("DELETE FROM dst WHERE Nummer <= 1000");
  EXPECT_EQ(Statement->RowsAffected(), 1000);
  EXPECT_TRUE(Database->InTransaction());
  Execute("UPDATE dst SET Beloeb = 0 WHERE Nummer > 1000 COMMIT INTERVAL 400");
  EXPECT_TRUE(Database->InTransaction());
  Execute("ROLLBACK");
  // The commits at 400 and 800 updated rows took the deletes with them.
  EXPECT_EQ(CountOf("dst"), "1000");
  EXPECT_EQ(Select("SELECT COUNT(*) FROM dst WHERE Beloeb = 0"), std::vector<std::string>{"800"});
}

// A parameter marker takes its column's type: a value given as text goes
// into an integer column converted.
TEST_F(CommitIntervalTest, ParametersTakeTheirColumnsTypes) {
  MakeTarget(0);
  Execute("INSERT INTO dst (Beloeb, Nummer) VALUES (?, ?)", false,
          {TSqlValue{std::string("75")}, 7});
  EXPECT_EQ(Statement->RowsAffected(), 1);
  EXPECT_EQ(Select("SELECT Nummer, Beloeb FROM dst"), std::vector<std::string>{"7 | 75"});
}

// Another process, stepped at each progress report of the statement,
// sees only the rows of the commits so far and cannot write meanwhile; the
// locks go with the statement's end. The transaction trigger hears the
// start and the last commit, not those in between.
TEST_F(CommitIntervalTest, AnotherProcessSeesOnlyTheCommittedRows) {
  MakeTarget(1700);
  const std::string directory = Dir();
  const std::string seen = Dir() + "/seen.txt";
  const std::string stop = Dir() + "/stop";
  ChildProcess child([&](ChildProcess& Self) {
    GetEngineManager().SetWriteLockTimeout(0);
    TMORVATSessionManager session(GetEngineManager());
    session.SetLockRetries(0);
    TMORVATDatabaseManager* database = session.OpenDatabase("Data", directory, false, false);
    const auto tryWrite = [&](std::int32_t Key) {
      TMORVATCursor cursor(*database);
      cursor.SetTableName("dst");
      cursor.OpenCursor();
      const std::int32_t count = cursor.RecordCount();
      std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
      cursor.ClearRecord(record.data());
      cursor.PutField(1, record.data(), &Key);
      const bool written = ErrorOf([&] {
                             cursor.AppendRecord(record.data(), false, true, false, false, false);
                           }) == 0;
      cursor.CloseCursor(false);
      return std::pair{count, written};
    };
    for (std::int32_t key = 5000;; ++key) {
      if (!Self.WaitForParent()) return 1;
      const bool last = std::filesystem::exists(stop);
      const auto [count, written] = tryWrite(key);
      std::ofstream(seen, std::ios::app) << count << (written ? " written" : "") << "\n";
      Self.SignalParent();
      if (last) return 0;
    }
  });
  std::vector<std::uint8_t> triggers;
  Engine().OnTransactionTrigger = [&](std::uint8_t Type, TMORVATSessionManager*,
                                      TMORVATDatabaseManager*, const std::vector<std::string>*) {
    triggers.push_back(Type);
  };
  Statement->OnAbortProgress = [&](std::uint8_t, bool&) {
    child.SignalChild();
    ASSERT_TRUE(child.WaitForChild());
  };
  const TSqlError error =
      SqlErrorOf([&] { Execute("INSERT INTO dst SELECT * FROM src COMMIT INTERVAL 500"); });
  Statement->OnAbortProgress = nullptr;
  EXPECT_EQ(error.Code, ErrDuplicateKey);
  EXPECT_EQ(Statement->RowsAffected(), 1500);
  EXPECT_EQ(triggers, (std::vector<std::uint8_t>{TransactionStarted, TransactionRolledBack}));
  std::ofstream{stop};
  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());
  ASSERT_EQ(child.Join(), 0);

  std::ifstream in(seen);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  ASSERT_GE(lines.size(), 4u);
  // Each report before the end: a multiple of 500 committed (and the row
  // that was there), nothing written.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::int32_t count = std::stoi(lines[i]);
    EXPECT_EQ((count - 1) % 500, 0);
    EXPECT_EQ(lines[i].find("written"), std::string::npos);
  }
  EXPECT_EQ(lines.back(), "1501 written");
  EXPECT_EQ(CountOf("dst"), "1502");

  // Without a failure: the start and the last commit.
  triggers.clear();
  Execute("DELETE FROM dst COMMIT INTERVAL 500");
  EXPECT_EQ(triggers, (std::vector<std::uint8_t>{TransactionStarted, TransactionCommitted}));
}

// COMMIT ... FLUSH forces the files to disk at every commit, and only then.
TEST_F(CommitIntervalTest, FlushAtEachCommit) {
  auto faults = std::make_shared<TFileFaults>();
  faults->SetFilter(
      [](std::string_view Name) { return Name.find("dst") != std::string_view::npos; });
  Engine().SetFileFactory(FaultyFileFactory(faults));
  const auto flushes = [&](std::string_view Clause) {
    MakeTarget(0);
    const std::int32_t before = faults->Count(TFileCall::Flush);
    Execute("INSERT INTO dst SELECT * FROM src " + std::string(Clause));
    const std::int32_t count = faults->Count(TFileCall::Flush) - before;
    Execute("DROP TABLE dst");
    return count;
  };
  EXPECT_EQ(flushes("COMMIT INTERVAL 500"), 0);
  const std::int32_t once = flushes("COMMIT INTERVAL 2000 FLUSH");
  EXPECT_GT(once, 0);
  EXPECT_EQ(flushes("COMMIT INTERVAL 500 FLUSH"), 4 * once);
}

// With the engine's default buffers (32,768 bytes, 8,192 buffers) the rows
// between commits are twice the buffer over the physical record size: 655
// for 100 bytes, 630 for the 104 bytes of this table (record lengths are
// multiples of 8, so 100 itself cannot occur).
TEST_F(CommitIntervalTest, TheComputedIntervalOfTheDefaultBuffers) {
  // 25 header bytes, 5 of the integer and 70 of the text with their null
  // flags, rounded up to 104.
  MakeTable("wide", {FieldDef("Nummer", dtInteger), FieldDef("Navn", dtString, 68)},
            Index("", {1}, /*Unique=*/true), {{1400, NullValue}});
  TMORVATCursor cursor(*Database);
  cursor.SetTableName("wide");
  cursor.OpenCursor();
  ASSERT_EQ(cursor.PhysicalRecordSize(), 104);
  cursor.CloseCursor(false);
  EXPECT_EQ(SqlErrorOf([&] { Execute("INSERT INTO wide (Nummer) SELECT Nummer FROM src"); }).Code,
            ErrDuplicateKey);
  // The key violation at row 1400: the rows of two commits stay.
  EXPECT_EQ(Statement->RowsAffected(), 1260);
  EXPECT_EQ(CountOf("wide"), "1261");
}

// A row another process holds: the update fails with the lock error once
// the retries (waits on the fake clock) are spent, its own transaction
// rolled back; run again once the row is free it goes through.
TEST_F(CommitIntervalTest, ALockedRowEndsTheStatementAfterTheRetries) {
  MakeTarget(0);
  Execute("INSERT INTO dst SELECT * FROM src WHERE Nummer <= 10");
  auto clock = std::make_shared<TFakeClock>();
  Engine().SetClock(clock);
  Session->SetLockRetries(3);
  Session->SetLockWait(250);
  // The other process locks record 5 when signalled, and lets it go when
  // signalled again.
  ChildProcess child([Directory = Dir()](ChildProcess& Self) {
    if (!Self.WaitForParent()) return 1;
    TMORVATSessionManager session(GetEngineManager());
    TMORVATDatabaseManager* database = session.OpenDatabase("Data", Directory, false, false);
    TMORVATTableManager* table = database->OpenTable("dst", "", {});
    table->LockRecord(5);
    table->ReadUnlockTable();
    Self.SignalParent();
    if (!Self.WaitForParent()) return 2;
    table->UnlockRecord(5);
    database->CloseTable(table, {});
    Self.SignalParent();
    return 0;
  });
  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());
  Statement->PrepareStatement("UPDATE dst SET Beloeb = Beloeb + 1");
  const TSqlError error = SqlErrorOf([&] { ExecutePrepared(); });
  EXPECT_EQ(error.Code, ErrRecordLock);
  EXPECT_EQ(Statement->RowsAffected(), 0);
  EXPECT_GE(clock->Elapsed(), 3u * 250);
  EXPECT_FALSE(Database->InTransaction());
  EXPECT_EQ(Select("SELECT SUM(Beloeb) FROM dst"), std::vector<std::string>{"550"});
  // Once the other process lets the row go, the statement runs again.
  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());
  ASSERT_EQ(child.Join(), 0);
  Statement->PrepareStatement("UPDATE dst SET Beloeb = Beloeb + 1");
  ExecutePrepared();
  EXPECT_EQ(Statement->RowsAffected(), 10);
  EXPECT_EQ(Select("SELECT SUM(Beloeb) FROM dst"), std::vector<std::string>{"560"});
}

// A row whose key changes moves in the index the statement walks: it is
// still changed once, with or without the condition on that key.
TEST_F(CommitIntervalTest, EachRowChangesOnceWhenItsKeyMoves) {
  for (const char* where : {"", " WHERE Nummer >= 1", " WHERE Nummer BETWEEN 1 AND 1000"}) {
    SCOPED_TRACE(where);
    MakeTarget(0);
    Execute("INSERT INTO dst SELECT * FROM src WHERE Nummer <= 1000");
    Execute(std::string("UPDATE dst SET Nummer = Nummer + 1000") + where);
    EXPECT_EQ(Statement->RowsAffected(), 1000);
    EXPECT_EQ(Select("SELECT COUNT(*), MIN(Nummer), MAX(Nummer), SUM(Beloeb) FROM dst"),
              std::vector<std::string>{"1000 | 1001 | 2000 | 5005000"});
    Execute("DROP TABLE dst");
  }
}

// A row whose key moves to another place in the range the statement walks,
// before or after the rows still to come, is changed once: the even keys
// 2 to 2000 become the odd ones 1999 down to 1, each row keeping its amount.
TEST_F(CommitIntervalTest, EachRowChangesOnceWhenItsKeyMovesWithinTheRange) {
  for (const char* clause : {"", " COMMIT INTERVAL 64"}) {
    SCOPED_TRACE(clause);
    MakeTarget(0);
    Execute("INSERT INTO dst SELECT * FROM src WHERE Nummer MOD 2 = 0");
    Execute(std::string("UPDATE dst SET Nummer = 2001 - Nummer WHERE Nummer BETWEEN 1 AND 2000") +
            clause);
    EXPECT_EQ(Statement->RowsAffected(), 1000);
    EXPECT_EQ(Select("SELECT COUNT(*), MIN(Nummer), MAX(Nummer), SUM(Beloeb) FROM dst"),
              std::vector<std::string>{"1000 | 1 | 1999 | 10010000"});
    EXPECT_EQ(Select("SELECT COUNT(*) FROM dst WHERE Nummer MOD 2 = 1 AND Beloeb = "
                     "(2001 - Nummer) * 10"),
              std::vector<std::string>{"1000"});
    Execute("DROP TABLE dst");
  }
}

// A row ahead of the walk that another cursor changes while the statement
// runs (here from the before-update trigger of row 5) is changed from what
// it holds when the walk reaches it, though the rows were worked out a batch
// ahead; the rows around it are not disturbed.
TEST_F(CommitIntervalTest, ARowChangedAheadOfTheWalkIsChangedFromItsNewValue) {
  MakeTarget(0);
  Execute("INSERT INTO dst SELECT * FROM src WHERE Nummer <= 100");
  std::unique_ptr<TMORVATCursor> other;
  GetEngineManager().OnTrigger = [&](std::uint8_t Type, TMORVATSessionManager*,
                                     TMORVATDatabaseManager*, TMORVATCursor* Cursor, std::int32_t,
                                     void* Record, void*) {
    if (Type != 2 || other != nullptr) return;
    std::int32_t nummer = 0;
    bool blank = true;
    Cursor->GetField(1, static_cast<std::uint8_t*>(Record), &nummer, blank);
    if (nummer != 5) return;
    other = std::make_unique<TMORVATCursor>(*Database);
    other->SetTableName("dst");
    other->OpenCursor();
    other->SetToBegin();
    std::vector<std::uint8_t> record(static_cast<std::size_t>(other->RecordSize()));
    while (other->GetNextRecord(record.data()) == 0) {
      other->GetField(1, record.data(), &nummer, blank);
      if (nummer != 9 && nummer != 40) continue;
      ASSERT_EQ(other->GetCurrentRecord(record.data(), /*LockIt=*/true), 0);
      const std::int32_t beloeb = 7000 + nummer;
      other->PutField(2, record.data(), &beloeb);
      other->ModifyRecord(record.data(), /*UnlockIt=*/true, /*RefreshFilter=*/true,
                          /*SkipKeyChecks=*/false);
    }
  };
  for (const char* transaction : {"", "START TRANSACTION"}) {
    SCOPED_TRACE(transaction);
    other.reset();
    if (*transaction != 0) Execute(transaction);
    Execute("UPDATE dst SET Beloeb = Beloeb + 1 WHERE Nummer BETWEEN 3 AND 60");
    EXPECT_EQ(Statement->RowsAffected(), 58);
    if (*transaction != 0) Execute("COMMIT");
    ASSERT_NE(other, nullptr);
    other->CloseCursor(false);
  }
  GetEngineManager().OnTrigger = nullptr;
  // Rows 9 and 40 were set to 7000 + Nummer by each statement before it
  // reached them, then increased; the other rows of the range were increased
  // by both statements, those outside by none.
  EXPECT_EQ(Select("SELECT Nummer, Beloeb FROM dst WHERE Nummer IN (2, 3, 8, 9, 10, 40, 60, 61)"),
            (std::vector<std::string>{"2 | 20", "3 | 32", "8 | 82", "9 | 7010", "10 | 102",
                                      "40 | 7041", "60 | 602", "61 | 610"}));
}

// Inside the caller's transaction an UPDATE or DELETE keeps the locks of
// the rows it changed, and of no other row, until the transaction ends;
// one that fails part-way keeps those of the rows it reached.
TEST_F(CommitIntervalTest, TheCallersTransactionKeepsTheLocksOfTheChangedRowsOnly) {
  MakeTarget(0);
  // Rows 1 to 20 in slots 1 to 20; Nummer 115 in slot 21.
  Execute("INSERT INTO dst SELECT * FROM src WHERE Nummer <= 20");
  Execute("INSERT INTO dst (Nummer, Beloeb) VALUES (115, 0)");
  TMORVATSessionManager other(GetEngineManager());
  other.SetLockRetries(0);
  TMORVATDatabaseManager* database = other.OpenDatabase("Data", Dir(), false, false);
  TMORVATTableManager* theirs = database->OpenTable("dst", "", {});
  theirs->ReadUnlockTable();
  // The slots the other session finds locked.
  const auto locked = [&] {
    std::vector<std::int32_t> slots;
    for (std::int32_t slot = 1; slot <= 21; ++slot) {
      const TMORVATErrorCode code = SqlErrorOf([&] { theirs->LockRecord(slot); }).Code;
      theirs->ReadUnlockTable();
      if (code == 0)
        theirs->UnlockRecord(slot);
      else
        slots.push_back(slot);
    }
    return slots;
  };
  using TSlots = std::vector<std::int32_t>;
  Execute("START TRANSACTION");
  Execute("UPDATE dst SET Beloeb = Beloeb + 1 WHERE Nummer BETWEEN 5 AND 8");
  Execute("DELETE FROM dst WHERE Nummer BETWEEN 11 AND 12");
  EXPECT_EQ(locked(), (TSlots{5, 6, 7, 8, 11, 12}));
  // Row 15 would become 115: the rows before it changed, row 15 itself was
  // locked for its change; 16 to 18 were never reached.
  EXPECT_EQ(SqlErrorOf([&] {
              Execute("UPDATE dst SET Nummer = Nummer + 100 WHERE Nummer BETWEEN 13 AND 18");
            }).Code,
            ErrDuplicateKey);
  EXPECT_EQ(locked(), (TSlots{5, 6, 7, 8, 11, 12, 13, 14, 15}));
  Execute("ROLLBACK");
  EXPECT_EQ(locked(), TSlots{});
  database->CloseTable(theirs, {});
}

// In the caller's transaction the rows an UPDATE changes are held by it
// already: handlers still see what the edit of each row does. The record lock
// handler sees each row locked and unlocked once, in order; the before-update
// trigger finds its row locked by the edit. Without handlers the transaction
// keeps the same locks (see above).
TEST_F(CommitIntervalTest, HandlersSeeEachRowsLockInTheCallersTransaction) {
  MakeTarget(0);
  Execute("INSERT INTO dst SELECT * FROM src WHERE Nummer <= 6");
  std::vector<std::int32_t> seen;
  for (const bool lockHandler : {true, false}) {
    SCOPED_TRACE(lockHandler ? "record lock handler" : "update trigger");
    seen.clear();
    if (lockHandler) {
      GetEngineManager().OnRecordLockTrigger =
          [&](std::uint8_t Kind, TMORVATSessionManager*, TMORVATDatabaseManager*, TMORVATCursor*,
              std::int32_t Record) { seen.push_back(Kind * 100 + Record); };
    } else {
      // Before-update triggers (2) note their row when the edit has it locked.
      GetEngineManager().OnTrigger = [&](std::uint8_t Type, TMORVATSessionManager*,
                                         TMORVATDatabaseManager*, TMORVATCursor* Cursor,
                                         std::int32_t Record, void*, void*) {
        if (Type == 2 && Cursor->RecordIsLocked()) seen.push_back(Record);
      };
    }
    Execute("START TRANSACTION");
    Execute("UPDATE dst SET Beloeb = Beloeb + 1 WHERE Nummer BETWEEN 2 AND 4");
    Execute("COMMIT");
    GetEngineManager().OnRecordLockTrigger = nullptr;
    GetEngineManager().OnTrigger = nullptr;
    EXPECT_EQ(seen, lockHandler ? (std::vector<std::int32_t>{2, 102, 3, 103, 4, 104})
                                : (std::vector<std::int32_t>{2, 3, 4}));
  }
  EXPECT_EQ(Select("SELECT SUM(Beloeb) FROM dst"), std::vector<std::string>{"216"});
}

// An UPDATE that changes no key leaves the index file as it was, byte for
// byte; one that changes a key still finds a duplicate of a unique index,
// and moves the key of a non-unique one.
TEST_F(CommitIntervalTest, AnUpdateTouchesTheIndexesOnlyWhenAKeyChanges) {
  MakeTable("keyed",
            {FieldDef("Nummer", dtInteger), FieldDef("Beloeb", dtInteger),
             FieldDef("Navn", dtString, 10)},
            Index("", {1}, /*Unique=*/true), {{1, 10, "c"}, {2, 20, "b"}, {3, 30, "a"}}, nullptr, 0,
            {Index("Navne", {3})});
  const auto indexBytes = [&] {
    std::ifstream in(Dir() + "/keyed.idx", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = indexBytes();
  ASSERT_FALSE(before.empty());
  Execute("UPDATE keyed SET Beloeb = Beloeb + 1");
  EXPECT_EQ(Statement->RowsAffected(), 3);
  EXPECT_EQ(indexBytes(), before);
  EXPECT_EQ(
      SqlErrorOf([&] { Execute("UPDATE keyed SET Nummer = 2, Beloeb = 0 WHERE Nummer = 3"); }).Code,
      ErrDuplicateKey);
  EXPECT_EQ(indexBytes(), before);
  Execute("UPDATE keyed SET Navn = 'z' WHERE Nummer = 3");
  EXPECT_NE(indexBytes(), before);
  EXPECT_EQ(Select("SELECT Nummer, Beloeb, Navn FROM keyed ORDER BY Navn"),
            (std::vector<std::string>{"2 | 21 | b", "1 | 11 | c", "3 | 31 | z"}));
}

// An UPDATE whose values depend on the row alone works its rows out a batch
// ahead and hashes them side by side; the records it stores, headers and
// hashes included, are the ones that working each row out as it comes
// stores (a value through a function, here ABS of a positive number, takes
// that way). Deleted slots, a WHERE, a row changed by the before-update
// trigger after it was worked out, and rows beyond a batch all count.
TEST_F(CommitIntervalTest, AnUpdateWorkedOutAheadStoresWhatOneRowAtATimeStores) {
  struct TCase {
    const char* Set;
    const char* SlowSet;
    const char* Where;
  };
  const TCase cases[] = {
      {"Beloeb = Beloeb * 2 + Nummer", "Beloeb = ABS(Beloeb * 2 + Nummer)", ""},
      {"Beloeb = Beloeb + 1", "Beloeb = ABS(Beloeb + 1)", " WHERE Nummer BETWEEN 7 AND 60"},
      {"Beloeb = -Beloeb, Nummer = Nummer + 1000", "Beloeb = -ABS(Beloeb), Nummer = Nummer + 1000",
       " WHERE Nummer > 20"},
  };
  // The trigger doubles the new Beloeb of the row of Nummer 33 (1033).
  GetEngineManager().OnTrigger = [](std::uint8_t Type, TMORVATSessionManager*,
                                    TMORVATDatabaseManager*, TMORVATCursor* Cursor, std::int32_t,
                                    void* Record, void*) {
    if (Type != 2) return;
    auto* record = static_cast<std::uint8_t*>(Record);
    std::int32_t nummer = 0;
    std::int32_t beloeb = 0;
    bool blank = true;
    Cursor->GetField(1, record, &nummer, blank);
    Cursor->GetField(2, record, &beloeb, blank);
    if (nummer % 1000 != 33) return;
    beloeb *= 2;
    Cursor->PutField(2, record, &beloeb);
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(std::string(test.Set) + test.Where);
    for (const char* table : {"fast", "slow"}) {
      MakeTarget(0, table);
      Execute(std::string("INSERT INTO ") + table + " SELECT * FROM src WHERE Nummer <= 100");
      Execute(std::string("DELETE FROM ") + table + " WHERE Nummer IN (3, 17, 18, 19, 50)");
    }
    Execute(std::string("UPDATE fast SET ") + test.Set + test.Where);
    const std::int32_t affected = Statement->RowsAffected();
    Execute(std::string("UPDATE slow SET ") + test.SlowSet + test.Where);
    EXPECT_EQ(affected, Statement->RowsAffected());
    EXPECT_EQ(Slots("fast"), Slots("slow"));
    EXPECT_EQ(Select("SELECT SUM(Beloeb) FROM fast"), Select("SELECT SUM(Beloeb) FROM slow"));
    Execute("DROP TABLE fast");
    Execute("DROP TABLE slow");
  }
  GetEngineManager().OnTrigger = nullptr;
}

// Values that are constants, or a number column and a constant, are put
// straight from the row's bytes; the records stored are the ones the general
// evaluation stores (a value through a function, ABS of a positive constant,
// takes that way): NULL columns, -0 + 0, a float sum rounded, whole sums
// that wrap at 32 and 64 bits, the constant first, texts trimmed, booleans,
// NULL. A float sum beyond the range fails on its row as it does the
// general way, the rows of the commits before it kept, with or without the
// look-ahead (a WHERE on a column not in the index reads row by row).
TEST_F(CommitIntervalTest, ValuesPutFromTheRowStoreWhatTheirEvaluationStores) {
  const std::vector<TMORVATFieldDefinition> fields = {
      FieldDef("Nummer", dtInteger), FieldDef("Beloeb", dtFloat),   FieldDef("Antal", dtInteger),
      FieldDef("Stor", dtLargeInt),  FieldDef("Navn", dtString, 8), FieldDef("Flag", dtBoolean)};
  std::vector<std::vector<TSqlValue>> rows;
  for (std::int32_t n = 1; n <= 120; ++n) {
    TSqlValue beloeb = n % 7 == 0 ? NullValue : TSqlValue(n * 0.25 - 10);
    if (n == 10) beloeb = -0.0;
    if (n == 12) beloeb = 9007199254740992.0;
    if (n == 13) beloeb = 4.9e-324;
    if (n == 14) beloeb = 0.1;
    if (n == 60) beloeb = 1.5e308;
    TSqlValue antal = n % 5 == 0 ? NullValue : TSqlValue(n * 3 - 100);
    if (n == 21) antal = std::numeric_limits<std::int32_t>::max();
    if (n == 22) antal = std::numeric_limits<std::int32_t>::min();
    rows.push_back({n, beloeb, antal, NullValue, "r" + std::to_string(n), NullValue});
  }
  MakeTable("kinds", fields, Index("", {1}, /*Unique=*/true), rows);
  Execute("UPDATE kinds SET Stor = Antal WHERE Nummer < 100");
  Execute("UPDATE kinds SET Stor = 9223372036854775807 WHERE Nummer = 31");
  Execute("UPDATE kinds SET Stor = -9223372036854775807 - 1 WHERE Nummer = 32");
  struct TCase {
    const char* Set;
    const char* SlowSet;
    const char* Where;
  };
  const TCase cases[] = {
      {"Beloeb = Beloeb + 1", "Beloeb = Beloeb + ABS(1)", ""},
      {"Beloeb = 2.5 - Beloeb, Antal = Antal - 7",
       "Beloeb = ABS(2.5) - Beloeb, Antal = Antal - ABS(7)", " WHERE Nummer BETWEEN 5 AND 90"},
      {"Beloeb = Beloeb + 0, Antal = 1 + Antal", "Beloeb = Beloeb + ABS(0), Antal = ABS(1) + Antal",
       ""},
      {"Beloeb = Beloeb - 0.2, Stor = Stor + 1, Antal = Antal + 2",
       "Beloeb = Beloeb - ABS(0.2), Stor = Stor + ABS(1), Antal = Antal + ABS(2)",
       " WHERE Antal > 0"},
      {"Stor = 2 - Stor, Antal = Antal - 1", "Stor = ABS(2) - Stor, Antal = Antal - ABS(1)",
       " WHERE Nummer > 20"},
      {"Navn = 'ab  ', Flag = TRUE, Beloeb = NULL, Antal = 7",
       "Navn = 'ab' + '  ', Flag = NOT FALSE, Beloeb = Beloeb + NULL, Antal = ABS(7)", ""},
      {"Beloeb = Beloeb + 1e308", "Beloeb = Beloeb + ABS(1e308)", ""},
      {"Beloeb = Beloeb + 1e308", "Beloeb = Beloeb + ABS(1e308)", " WHERE Antal <> 5"},
  };
  for (const TCase& test : cases) {
    for (const char* clause : {"", " COMMIT INTERVAL 10"}) {
      SCOPED_TRACE(std::string(test.Set) + test.Where + clause);
      for (const char* table : {"fast", "slow"}) {
        MakeTable(table, fields, Index("", {1}, /*Unique=*/true), {});
        Execute(std::string("INSERT INTO ") + table + " SELECT * FROM kinds");
        Execute(std::string("DELETE FROM ") + table + " WHERE Nummer IN (3, 40, 41)");
      }
      const std::string fast =
          FailureOf(std::string("UPDATE fast SET ") + test.Set + test.Where + clause);
      const std::int32_t affected = Statement->RowsAffected();
      const std::string slow =
          FailureOf(std::string("UPDATE slow SET ") + test.SlowSet + test.Where + clause);
      EXPECT_EQ(fast, slow);
      EXPECT_EQ(affected, Statement->RowsAffected());
      EXPECT_TRUE(Slots("fast") == Slots("slow"));
      Execute("DROP TABLE fast");
      Execute("DROP TABLE slow");
    }
  }
}

// In its own transaction INSERT ... SELECT leaves the keys of the target's
// non-unique indexes to the end of each commit interval and adds them in key
// order, and writes the records into an empty target in runs; while a
// trigger handler is set (it might read the table) every row is posted with
// its keys. Both ways end with the same records (IDs and digests too) in the
// same slots and the same order in every index, after success and after
// failures part-way: a duplicate key, in the target or among the rows, a
// write that fails at a commit.
TEST_F(CommitIntervalTest, KeysAddedInKeyOrderMatchThoseAddedRowByRow) {
  auto faults = std::make_shared<TFileFaults>();
  faults->SetFilter(
      [](std::string_view Name) { return Name.find("dst") != std::string_view::npos; });
  Engine().SetFileFactory(FaultyFileFactory(faults));
  const std::vector<TMORVATFieldDefinition> fields = {
      FieldDef("Nummer", dtInteger), FieldDef("Beloeb", dtInteger), FieldDef("Navn", dtString, 12)};
  // Amounts repeat; names repeat in either case, some NULL.
  std::vector<std::vector<TSqlValue>> rows;
  for (std::int32_t n = 1; n <= SourceRows; ++n) {
    const std::string name = (n % 3 == 0 ? "kunde " : "Kunde ") + std::to_string(n * 31 % 257);
    rows.push_back({n, n * 7919 % 101, n % 97 == 0 ? NullValue : TSqlValue(name)});
  }
  MakeTable("mixed", fields, Index("", {1}, /*Unique=*/true), rows);
  // The amounts ascending; the names descending, letter case ignored.
  const std::vector<TMORVATIndexDefinition> secondary = {
      Index("Beloeb", {2}),
      Index("Navne", {3, 1}, /*Unique=*/false, /*Descending=*/{0}, /*CaseInsensitive=*/true)};

  struct TCase {
    const char* Name;
    const char* Clause;
    std::vector<std::vector<TSqlValue>> Present;  // the target's rows before
    // The first write after the progress report at half the rows fails:
    // that of the commit that follows.
    bool FailWrite;
    TMORVATErrorCode Error;  // the write's error is the storage's, not named here
    std::int32_t Affected;   // the rows counted: those that stay written
    std::int32_t Kept;       // the target's rows after
    const char* Columns = "*";
  } cases[] = {
      {"the computed interval", "", {}, false, 0, SourceRows, SourceRows},
      {"several intervals", "COMMIT INTERVAL 500", {}, false, 0, SourceRows, SourceRows},
      {"keys present",
       "",
       {{5001, 50, "Kunde 5"}, {5002, 0, NullValue}},
       false,
       0,
       SourceRows,
       SourceRows + 2},
      {"a duplicate key",
       "COMMIT INTERVAL 500",
       {{1700, 0, "x"}},
       false,
       ErrDuplicateKey,
       1500,
       1501},
      {"a failed later commit", "COMMIT INTERVAL 500", {}, true, 0, 500, 500},
      {"a failed first commit", "COMMIT INTERVAL 1500", {{5001, 50, "Kunde 5"}}, true, 0, 0, 1},
      {"a failed commit of the only interval", "COMMIT INTERVAL 2000", {}, true, 0, 0, 0},
      // Keys out of order from row 1700 on (MOD(Nummer, 1700) is 0), the
      // first one met again at row 1701.
      {"a duplicate among the rows",
       "COMMIT INTERVAL 500",
       {},
       false,
       ErrDuplicateKey,
       1500,
       1500,
       "MOD(Nummer, 1700), Beloeb, Navn"},
      {"a duplicate among the rows of one interval",
       "COMMIT INTERVAL 2000",
       {},
       false,
       ErrDuplicateKey,
       0,
       0,
       "MOD(Nummer, 1700), Beloeb, Navn"},
      {"keys out of order",
       "COMMIT INTERVAL 500",
       {},
       false,
       0,
       SourceRows,
       SourceRows,
       "3000 - Nummer, Beloeb, Navn"},
  };
  std::int32_t number = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::vector<std::string>> results;
    for (const bool rowByRow : {false, true}) {
      const std::string target = "dst" + std::to_string(++number);
      MakeTable(target, fields, Index("", {1}, /*Unique=*/true), c.Present, nullptr, 0, secondary);
      if (rowByRow)
        Engine().OnTrigger = [](std::uint8_t, TMORVATSessionManager*, TMORVATDatabaseManager*,
                                TMORVATCursor*, std::int32_t, void*, void*) {};
      bool armed = false;
      Statement->OnAbortProgress = [&](std::uint8_t Percent, bool&) {
        if (!c.FailWrite || armed || Percent < 50) return;
        armed = true;
        faults->FailCall(TFileCall::Write, faults->Count(TFileCall::Write) + 1,
                         TFileFault::IOError);
      };
      const TSqlError error = SqlErrorOf([&] {
        Execute("INSERT INTO " + target + " SELECT " + c.Columns + " FROM mixed " + c.Clause);
      });
      const std::int32_t affected = Statement->RowsAffected();
      Engine().OnTrigger = nullptr;
      Statement->OnAbortProgress = nullptr;
      if (c.FailWrite)
        EXPECT_NE(error.Code, 0);
      else
        EXPECT_EQ(error.Code, c.Error) << error;
      EXPECT_EQ(affected, c.Affected);
      EXPECT_FALSE(Database->InTransaction());
      EXPECT_EQ(CountOf(target), std::to_string(c.Kept));
      results.push_back(IndexContents(target));
      results.back().push_back(std::to_string(affected) + " affected, error " +
                               std::to_string(error.Code));
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0].at(results[0].size() - 2), "verified");
  }
}

// Columns that are fields of the SELECT's table go over from the record
// read; each record stored is the one that the same values bring when a
// column is an expression, and the values go through the column's tree:
// NULLs, empty and full texts, texts cut to a shorter field, trailing blanks
// of a fixed text trimmed and letter case changed by the target's field,
// booleans of other values than 0 and 1.
TEST_F(CommitIntervalTest, ColumnsCopiedFromTheRecordStoreWhatTheirValuesStore) {
  const std::vector<TMORVATFieldDefinition> fields = {FieldDef("Nummer", dtInteger),
                                                      FieldDef("Navn", dtString, 12),
                                                      FieldDef("Kode", dtString, 10, sbFixed),
                                                      FieldDef("Flag", dtBoolean),
                                                      FieldDef("Beloeb", dtFloat),
                                                      FieldDef("Dag", dtSmallInt)};
  std::vector<std::vector<TSqlValue>> rows;
  for (std::int32_t n = 1; n <= 300; ++n) {
    const TSqlValue name = n % 7 == 0    ? NullValue
                           : n % 11 == 0 ? TSqlValue(std::string("abcdefghijkl"))
                           : n % 13 == 0 ? TSqlValue(std::string(""))
                                         : TSqlValue("Kunde " + std::to_string(n));
    const TSqlValue code = n % 5 == 0 ? NullValue : TSqlValue("k" + std::to_string(n % 9) + "  ");
    rows.push_back({n, name, code, n % 3, n % 4 == 0 ? NullValue : TSqlValue(n * 0.25),
                    n % 6 == 0 ? NullValue : TSqlValue(n - 150)});
  }
  MakeTable("kinds", fields, Index("", {1}, /*Unique=*/true), rows);
  std::vector<TMORVATFieldDefinition> narrow = fields;
  narrow[1].Length = 5;
  narrow[1].CharCase = ccUpperCase;
  narrow[2].SubType = sbNone;

  // The target's records in slot order, all of their bytes.
  const auto records = [&](const std::string& Name) {
    Statement = std::make_unique<TMORVATStatementManager>(*Database);
    TMORVATCursor cursor(*Database);
    cursor.SetTableName(Name);
    cursor.OpenCursor();
    std::vector<std::vector<std::uint8_t>> stored;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0)
      stored.emplace_back(record.begin(), record.begin() + cursor.PhysicalRecordSize());
    cursor.CloseCursor(false);
    return stored;
  };
  std::int32_t number = 0;
  for (const auto& target : {fields, narrow}) {
    for (const char* clause : {"", "COMMIT INTERVAL 100"}) {
      SCOPED_TRACE(testing::Message() << target[1].Length << " characters, " << clause);
      std::vector<std::vector<std::vector<std::uint8_t>>> results;
      for (const char* columns : {"*", "Nummer + 0, Navn, Kode, Flag, Beloeb, Dag"}) {
        const std::string name = "kinds" + std::to_string(++number);
        MakeTable(name, target, Index("", {1}, /*Unique=*/true), {});
        Execute("INSERT INTO " + name + " SELECT " + columns + " FROM kinds " + clause);
        EXPECT_EQ(Statement->RowsAffected(), 300);
        results.push_back(records(name));
      }
      ASSERT_EQ(results[0].size(), 300u);
      EXPECT_TRUE(results[0] == results[1]);
    }
  }
}

// Records written in runs past the end of an empty target before the
// commit that failed or never came are cut off again: the table verifies,
// its file as long as before, also when the rows were aborted, ran into a
// duplicate key or a failed write.
TEST_F(CommitIntervalTest, AnEmptyTargetRolledBackKeepsItsFileLength) {
  auto faults = std::make_shared<TFileFaults>();
  faults->SetFilter(
      [](std::string_view Name) { return Name.find("wide") != std::string_view::npos; });
  Engine().SetFileFactory(FaultyFileFactory(faults));
  // Rows of some 230 bytes: several runs of slots before a commit.
  constexpr std::int32_t Rows = 6000;
  const std::vector<TMORVATFieldDefinition> fields = {FieldDef("Nummer", dtInteger),
                                                      FieldDef("Navn", dtString, 200)};
  std::vector<std::vector<TSqlValue>> rows;
  for (std::int32_t n = 1; n <= Rows; ++n)
    rows.push_back({n, "Kunde " + std::to_string(n)});
  MakeTable("source", fields, Index("", {1}, /*Unique=*/true), rows);
  struct TCase {
    const char* Name;
    const char* Statement;
    bool Abort;      // at 90 percent
    bool FailWrite;  // the first write after the progress report at 90 percent
    std::int32_t Kept;
  } cases[] = {
      {"an abort", "SELECT * FROM source COMMIT INTERVAL 10000", true, false, 0},
      {"an abort after a commit", "SELECT * FROM source COMMIT INTERVAL 4000", true, false, 4000},
      {"a duplicate", "SELECT MOD(Nummer, 5800), Navn FROM source COMMIT INTERVAL 10000", false,
       false, 0},
      {"a failed write", "SELECT * FROM source COMMIT INTERVAL 10000", false, true, 0},
  };
  std::int32_t number = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string target = "wide" + std::to_string(++number);
    MakeTable(target, fields, Index("", {1}, /*Unique=*/true), {});
    const std::string file = Dir() + "/" + target + ".dat";
    const auto empty = static_cast<std::int64_t>(std::filesystem::file_size(file));
    bool armed = false;
    Statement->OnAbortProgress = [&](std::uint8_t Percent, bool& Abort) {
      if (Percent < 90 || armed) return;
      armed = true;
      Abort = c.Abort;
      if (c.FailWrite)
        faults->FailCall(TFileCall::Write, faults->Count(TFileCall::Write) + 1,
                         TFileFault::IOError);
    };
    SqlErrorOf([&] { Execute("INSERT INTO " + target + " " + c.Statement); });
    Statement->OnAbortProgress = nullptr;
    EXPECT_FALSE(Database->InTransaction());
    EXPECT_EQ(CountOf(target), std::to_string(c.Kept));
    Statement = std::make_unique<TMORVATStatementManager>(*Database);
    TMORVATCursor cursor(*Database);
    cursor.SetTableName(target);
    cursor.OpenCursor();
    const std::int32_t recordLength = cursor.PhysicalRecordSize();
    cursor.CloseCursor(false);
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(file)),
              empty + std::int64_t{c.Kept} * recordLength);
    TMORVATCursor verify(*Database);
    verify.SetTableName(target);
    verify.SetExclusive(true);
    EXPECT_TRUE(verify.RepairTable(/*VerifyOnly=*/true, false, false, false, false));
  }
}

// An UPDATE that fails on a row part-way with a commit interval leaves
// exactly the rows of its last commit changed, stored as the same UPDATE of
// only those rows stores them (headers and hashes included) and with the
// same indexes: a value beyond its column's range (worked out ahead), a float
// beyond its range, a duplicate key (found by the post). Each row is posted
// in one frame, or with a trigger handler set through the whole post: both
// end alike.
TEST_F(CommitIntervalTest, AnUpdateFailingAtARowKeepsExactlyTheCommittedRows) {
  const std::vector<TMORVATFieldDefinition> fields = {
      FieldDef("Nummer", dtInteger), FieldDef("Lille", dtSmallInt), FieldDef("Beloeb", dtFloat),
      FieldDef("Navn", dtString, 12)};
  const std::vector<TMORVATIndexDefinition> secondary = {Index("Navne", {4, 1})};
  std::vector<std::vector<TSqlValue>> rows;
  for (std::int32_t n = 1; n <= 400; ++n)
    rows.push_back({n, 0, n * 1.0, "n" + std::to_string(n % 37)});
  // The key that row 170 would take.
  rows.push_back({1170, 0, 0.0, "x"});
  struct TCase {
    const char* Set;
    std::string Error;  // the start of the error raised
  } const cases[] = {
      // Beyond a smallint from row 164 on.
      {"Lille = Nummer * 200", std::to_string(ErrSQLExecution) + " Internal error: type mismatch"},
      // Beyond a float from row 180 on.
      {"Beloeb = Beloeb * 1e306 + 1, Lille = 1", "Floating point overflow"},
      // A duplicate key at row 170.
      {"Nummer = Nummer + 1000, Beloeb = Beloeb + 1", std::to_string(ErrDuplicateKey)},
      {"Navn = 'y', Nummer = Nummer + 1000", std::to_string(ErrDuplicateKey)},
  };
  std::int32_t number = 0;
  for (const TCase& c : cases) {
    std::vector<std::vector<std::string>> results;
    for (const bool wholePost : {false, true}) {
      SCOPED_TRACE(std::string(c.Set) + (wholePost ? ", whole post" : ""));
      const std::string failing = "fails" + std::to_string(++number);
      const std::string model = "model" + std::to_string(number);
      MakeTable(failing, fields, Index("", {1}, /*Unique=*/true), rows, nullptr, 0, secondary);
      MakeTable(model, fields, Index("", {1}, /*Unique=*/true), rows, nullptr, 0, secondary);
      if (wholePost)
        Engine().OnTrigger = [](std::uint8_t, TMORVATSessionManager*, TMORVATDatabaseManager*,
                                TMORVATCursor*, std::int32_t, void*, void*) {};
      const std::string error =
          FailureOf("UPDATE " + failing + " SET " + c.Set + " COMMIT INTERVAL 50");
      EXPECT_TRUE(error.starts_with(c.Error)) << error;
      EXPECT_EQ(Statement->RowsAffected(), 150);
      EXPECT_FALSE(Database->InTransaction());
      Execute("UPDATE " + model + " SET " + c.Set + " WHERE Nummer <= 150");
      EXPECT_EQ(Statement->RowsAffected(), 150);
      Engine().OnTrigger = nullptr;
      EXPECT_TRUE(Slots(failing) == Slots(model));
      const std::vector<std::string> contents = IndexContents(failing, 4);
      EXPECT_EQ(contents, IndexContents(model, 4));
      EXPECT_EQ(contents.back(), "verified");
      results.push_back(contents);
      results.back().push_back(error);
    }
    EXPECT_EQ(results[0], results[1]);
  }
}

// UPDATEs that set indexed columns (the unique key, fields of secondary
// indexes, changed or given their own value), among UPDATEs that set no key
// field, at random over ranges of rows, in their own transaction or the
// caller's, some failing on a duplicate key: each index holds the rows of a
// model in its order, and the table verifies.
TEST_F(CommitIntervalTest, UpdatesOfIndexedColumnsKeepEachIndexInOrder) {
  const std::vector<TMORVATFieldDefinition> fields = {
      FieldDef("Nummer", dtInteger), FieldDef("Navn", dtString, 12), FieldDef("Beloeb", dtInteger),
      FieldDef("Antal", dtInteger)};
  struct TRow {
    std::string Navn;
    std::int32_t Beloeb;
    std::int32_t Antal;
  };
  // Keyed by Nummer.
  std::map<std::int32_t, TRow> model;
  const auto name = [](std::int32_t N) {
    char text[16];
    std::snprintf(text, sizeof(text), "n%03d", N % 1000);
    return std::string(text);
  };
  std::vector<std::vector<TSqlValue>> rows;
  for (std::int32_t n = 1; n <= 300; ++n) {
    model[n] = {name(n * 7 % 41), n * 13 % 97, n};
    rows.push_back({n, model[n].Navn, model[n].Beloeb, n});
  }
  // Secondary keys end with Nummer: every order is a total one.
  MakeTable("keyed", fields, Index("", {1}, /*Unique=*/true), rows, nullptr, 0,
            {Index("Navne", {2, 1}), Index("Beloeb", {3, 1})});
  // Each index's rows as the model has them.
  const auto expected = [&] {
    using TKey = std::tuple<std::string, std::int32_t, std::int32_t>;
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < 3; ++pos) {
      std::vector<std::pair<TKey, std::string>> ordered;
      for (const auto& [nummer, row] : model) {
        const TKey key = pos == 0   ? TKey{"", 0, nummer}
                         : pos == 1 ? TKey{row.Navn, 0, nummer}
                                    : TKey{"", row.Beloeb, nummer};
        ordered.emplace_back(key, std::to_string(nummer) + "," + row.Navn + "," +
                                      std::to_string(row.Beloeb) + "," + std::to_string(row.Antal) +
                                      ";");
      }
      std::sort(ordered.begin(), ordered.end());
      std::string line;
      for (const auto& entry : ordered)
        line += entry.second;
      lines.push_back(line);
    }
    lines.push_back("verified");
    return lines;
  };
  std::mt19937 random(76);
  const auto pick = [&](std::int32_t Low, std::int32_t High) {
    return std::uniform_int_distribution<std::int32_t>(Low, High)(random);
  };
  std::int32_t shift = 0;
  for (std::int32_t step = 0; step < 40; ++step) {
    // A range of the keys present.
    std::vector<std::int32_t> keys;
    for (const auto& entry : model)
      keys.push_back(entry.first);
    const auto first =
        static_cast<std::size_t>(pick(0, static_cast<std::int32_t>(keys.size()) - 1));
    const std::size_t last =
        std::min(keys.size() - 1, first + static_cast<std::size_t>(pick(0, 80)));
    const std::int32_t low = keys[first];
    const std::int32_t high = keys[last];
    const std::string where =
        " WHERE Nummer BETWEEN " + std::to_string(low) + " AND " + std::to_string(high);
    const std::int32_t value = pick(0, 99);
    std::string set;
    // The change to each row of the range, which moves rows by Shift.
    std::function<void(TRow&)> change = [](TRow&) {};
    std::int32_t moveBy = 0;
    bool fails = false;
    switch (pick(0, 5)) {
      case 0:
        set = "Antal = Antal + " + std::to_string(value);
        change = [&](TRow& Row) { Row.Antal += value; };
        break;
      case 1:
        set = "Navn = '" + name(value) + "'";
        change = [&](TRow& Row) { Row.Navn = name(value); };
        break;
      case 2:
        set = "Beloeb = Beloeb + " + std::to_string(value) + ", Antal = 0";
        change = [&](TRow& Row) {
          Row.Beloeb += value;
          Row.Antal = 0;
        };
        break;
      case 3:
        // Key fields given the values they have.
        set = "Navn = Navn, Beloeb = Beloeb + 0, Antal = Antal - 1";
        change = [&](TRow& Row) { --Row.Antal; };
        break;
      case 4:
        // Past every key there is: each row moves once.
        shift += 1000;
        moveBy = shift;
        set = "Nummer = Nummer + " + std::to_string(shift);
        break;
      default:
        // Every row of the range onto a key outside it: the first one fails,
        // and what the statement changed goes back.
        set = "Nummer = " + std::to_string(first > 0 ? keys[first - 1] : keys[last + 1]) +
              ", Antal = 5";
        fails = true;
        break;
    }
    const bool callers = pick(0, 1) == 1;
    SCOPED_TRACE(std::to_string(step) + ": UPDATE keyed SET " + set + where +
                 (callers ? " in the caller's transaction" : ""));
    if (callers) Execute("START TRANSACTION");
    const TSqlError error = SqlErrorOf([&] { Execute("UPDATE keyed SET " + set + where); });
    if (callers) Execute(fails ? "ROLLBACK" : "COMMIT");
    ASSERT_EQ(error.Code, fails ? ErrDuplicateKey : 0) << error;
    if (!fails) {
      std::map<std::int32_t, TRow> moved;
      for (auto it = model.lower_bound(low); it != model.end() && it->first <= high;) {
        change(it->second);
        if (moveBy == 0) {
          ++it;
          continue;
        }
        moved[it->first + moveBy] = it->second;
        it = model.erase(it);
      }
      model.merge(moved);
    }
    ASSERT_EQ(IndexContents("keyed", 4, /*Headers=*/false), expected());
  }
}

// A row's post that fails, here on a required column set to NULL, goes to
// the error handler, which may change any field of the record, a key's too,
// and ask for the post again: the indexes follow the record posted, whether
// the columns set keep every key or not, and the post is of one frame or,
// with a trigger handler set, the whole one.
TEST_F(CommitIntervalTest, ARetriedPostKeepsTheIndexesOfTheRecordPosted) {
  std::vector<TMORVATFieldDefinition> fields = {
      FieldDef("Nummer", dtInteger), FieldDef("Navn", dtString, 12), FieldDef("Antal", dtInteger)};
  fields[2].Required = true;
  std::vector<std::vector<TSqlValue>> rows;
  for (std::int32_t n = 1; n <= 6; ++n)
    rows.push_back({n, "n" + std::to_string(n), n});
  // The handler renames the row and gives it an amount, once a row.
  Engine().OnError = [](std::uint8_t Type, TMORVATSessionManager*, TMORVATDatabaseManager*,
                        TMORVATCursor* Cursor, std::int32_t, void* Record, const std::exception&,
                        std::uint8_t& Response) {
    if (Type != 1) return;
    auto* record = static_cast<std::uint8_t*>(Record);
    std::int32_t nummer = 0;
    bool blank = true;
    Cursor->GetField(1, record, &nummer, blank);
    const std::string name = "a" + std::to_string(10 - nummer);
    const std::int32_t antal = 100 + nummer;
    Cursor->PutField(2, record, name.c_str());
    Cursor->PutField(3, record, &antal);
    Response = 2;
  };
  std::vector<std::vector<std::string>> results;
  for (const bool wholePost : {false, true}) {
    SCOPED_TRACE(wholePost ? "whole post" : "one frame");
    const std::string table = wholePost ? "whole" : "frame";
    MakeTable(table, fields, Index("", {1}, /*Unique=*/true), rows, nullptr, 0,
              {Index("Navne", {2})});
    if (wholePost)
      Engine().OnTrigger = [](std::uint8_t, TMORVATSessionManager*, TMORVATDatabaseManager*,
                              TMORVATCursor*, std::int32_t, void*, void*) {};
    Execute("UPDATE " + table + " SET Antal = NULL WHERE Nummer BETWEEN 2 AND 4");
    EXPECT_EQ(Statement->RowsAffected(), 3);
    Engine().OnTrigger = nullptr;
    results.push_back(IndexContents(table, 3, /*Headers=*/false));
    EXPECT_EQ(results.back(), (std::vector<std::string>{
                                  "1,n1,1;2,a8,102;3,a7,103;4,a6,104;5,n5,5;6,n6,6;",
                                  "4,a6,104;3,a7,103;2,a8,102;1,n1,1;5,n5,5;6,n6,6;", "verified"}));
  }
  Engine().OnError = nullptr;
}

// The same UPDATE run again, by the same statement manager, after other
// statements changed its table: an index put on the column it sets (which
// the rows' posts must now keep in order) and a column added before that
// one (which moves the bytes it reads and writes). Each run changes the
// rows it names, in its own transaction and in the caller's, with every
// index in order.
TEST_F(CommitIntervalTest, AnUpdateRunAgainFollowsItsTablesNewStructure) {
  std::map<std::int32_t, std::int32_t> model;
  std::vector<std::vector<TSqlValue>> rows;
  for (std::int32_t n = 1; n <= 200; ++n) {
    model[n] = n * 37 % 101;
    rows.push_back({n, model[n]});
  }
  MakeTable("kept", Fields(), Index("", {1}, /*Unique=*/true), rows);
  const auto runUpdate = [&](bool Callers) {
    SCOPED_TRACE(Callers ? "in the caller's transaction" : "in its own transaction");
    if (Callers) Execute("START TRANSACTION");
    Execute("UPDATE kept SET Beloeb = Beloeb + 7 WHERE Nummer BETWEEN 20 AND 150");
    EXPECT_EQ(Statement->RowsAffected(), 131);
    if (Callers) Execute("COMMIT");
    for (std::int32_t n = 20; n <= 150; ++n)
      model[n] += 7;
  };
  // Nummer and Beloeb of every row in the order of each index (the second
  // one, when there is one, on Beloeb, ties in the order the rows came).
  const auto expected = [&](bool BeloebIndex) {
    const std::vector<std::pair<std::int32_t, std::int32_t>> byNummer(model.begin(), model.end());
    std::vector<std::string> lines;
    for (int pass = 0; pass < (BeloebIndex ? 2 : 1); ++pass) {
      auto ordered = byNummer;
      if (pass == 1)
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const auto& A, const auto& B) { return A.second < B.second; });
      std::string line;
      for (const auto& [nummer, beloeb] : ordered)
        line += std::to_string(nummer) + "," + std::to_string(beloeb) + ";";
      lines.push_back(line);
    }
    lines.push_back("verified");
    return lines;
  };
  runUpdate(false);
  EXPECT_EQ(IndexContents("kept", 2, /*Headers=*/false), expected(false));
  Execute("CREATE INDEX ByBeloeb ON kept (Beloeb)");
  runUpdate(false);
  runUpdate(true);
  EXPECT_EQ(IndexContents("kept", 2, /*Headers=*/false), expected(true));
  Execute("ALTER TABLE kept ADD Foran INTEGER AT 2");
  runUpdate(true);
  runUpdate(false);
  EXPECT_EQ(Select("SELECT COUNT(*) FROM kept WHERE Foran IS NULL"),
            std::vector<std::string>{"200"});
  Execute("ALTER TABLE kept DROP Foran");
  EXPECT_EQ(IndexContents("kept", 2, /*Headers=*/false), expected(true));
}

}  // namespace
}  // namespace mtest
