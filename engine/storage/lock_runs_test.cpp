// Runs of record locks taken ahead inside a transaction: where a run stops
// before the records this table manager holds already, and which runs a
// trim keeps whole, against the rule stated record by record. Another
// session tells which records the system holds locked.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/database_manager.h"
#include "engine/storage/test_database.h"

namespace morvat {
namespace {

using mtest::ErrorOf;
using TRecords = std::vector<std::int32_t>;

constexpr std::int32_t Records = 40;

class LockRunsTest : public mtest::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    TMORVATDatabaseManager* database = OpenDatabase();
    TMORVATTableManager* table = database->CreateTable("Kunder", NewTable(false), false);
    for (std::int32_t n = 1; n <= Records; ++n)
      PutAmount(*table, n, n);
    database->CloseTable(table, {});
    Session->CloseDatabase(database);
    Database = OpenDatabase();
    Table = Database->OpenTable("Kunder", "", {});
    Table->ReadUnlockTable();
    Other = std::make_unique<TMORVATSessionManager>(Engine());
    Other->SetLockRetries(0);
    Theirs = Other->OpenDatabase("Data", Dir(), false, false)->OpenTable("Kunder", "", {});
    Theirs->ReadUnlockTable();
  }

  // The records the other session finds locked.
  TRecords LockedElsewhere() {
    TRecords records;
    for (std::int32_t n = 1; n <= Records; ++n) {
      const TMORVATErrorCode code = ErrorOf([&] { Theirs->LockRecord(n); });
      Theirs->ReadUnlockTable();
      if (code == 0)
        Theirs->UnlockRecord(n);
      else
        records.push_back(n);
    }
    return records;
  }

  // The records this table manager holds.
  TRecords Held() const {
    TRecords records;
    for (std::int32_t n = 1; n <= Records; ++n)
      if (Table->HoldsRecordLock(n)) records.push_back(n);
    return records;
  }

  TMORVATDatabaseManager* Database = nullptr;
  TMORVATTableManager* Table = nullptr;
  std::unique_ptr<TMORVATSessionManager> Other;
  TMORVATTableManager* Theirs = nullptr;
};

// Each case holds records three ways before the run asked for: locked
// (Locked), locked and let go (LetGo), and runs taken before (Runs). The run
// ends before the first record held in its span, and is refused when that
// leaves fewer than two records. A trim then keeps what was locked or let
// go, the runs all of whose records were let go whole.
TEST_F(LockRunsTest, ARunStopsAtTheFirstHeldRecordAndATrimKeepsWhatWasLockedOrLetGo) {
  struct TCase {
    const char* Name;
    TRecords Locked;
    TRecords LetGo;
    std::vector<std::pair<std::int32_t, std::int32_t>> Runs;
    std::int32_t First;
    std::int32_t Last;
  };
  const TCase cases[] = {
      {"nothing held", {}, {}, {}, 5, 20},
      {"let go inside", {}, {12}, {}, 5, 20},
      {"locked inside", {12}, {}, {}, 5, 20},
      {"several locked", {12, 8, 3, 25}, {}, {}, 5, 20},
      {"a run inside", {}, {}, {{10, 15}}, 5, 20},
      {"a run over the first", {}, {}, {{3, 8}}, 5, 20},
      {"a run from the first", {}, {}, {{5, 9}}, 5, 20},
      {"let go first", {}, {5}, {}, 5, 20},
      {"let go second", {}, {6}, {}, 5, 20},
      {"held only beyond", {30}, {25, 35}, {{22, 24}}, 5, 20},
      {"held only before", {2}, {1, 4}, {{1, 3}}, 5, 20},
      {"the earliest of all kinds", {18}, {14, 19}, {{16, 17}}, 5, 20},
      {"every record let go", {}, {5, 6, 7, 8, 9, 10}, {}, 5, 10},
      {"up to the last record", {}, {}, {}, 30, Records},
      {"from the first record", {7}, {}, {}, 1, 20},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Database->StartTransaction({});
    for (const auto& [first, last] : c.Runs)
      ASSERT_TRUE(Table->LockRecordRun(first, last));
    for (const std::int32_t n : c.LetGo) {
      Table->LockRecord(n);
      Table->UnlockRecord(n);
    }
    for (const std::int32_t n : c.Locked)
      Table->LockRecord(n);
    Table->ReadUnlockTable();
    // Record by record: the run ends before the first held record.
    const TRecords before = Held();
    std::int32_t last = c.Last;
    for (std::int32_t n = c.First; n <= c.Last; ++n) {
      if (std::find(before.begin(), before.end(), n) == before.end()) continue;
      last = n - 1;
      break;
    }
    EXPECT_EQ(Table->LockRecordRun(c.First, c.Last), last > c.First);
    TRecords expected = before;
    for (std::int32_t n = c.First; n <= last && last > c.First; ++n)
      expected.push_back(n);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Held(), expected);
    EXPECT_EQ(LockedElsewhere(), expected);

    // Each record of the runs let go; then the trim.
    if (last > c.First) {
      for (std::int32_t n = c.First; n <= last; n += 2) {
        Table->LockRecord(n);
        Table->UnlockRecord(n);
      }
    }
    Table->ReadUnlockTable();
    TRecords kept = c.Locked;
    kept.insert(kept.end(), c.LetGo.begin(), c.LetGo.end());
    for (std::int32_t n = c.First; n <= last && last > c.First; n += 2)
      kept.push_back(n);
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    Table->TrimLockRuns();
    EXPECT_EQ(Held(), kept);
    EXPECT_EQ(LockedElsewhere(), kept);
    // The records still locked are let go; the commit gives back the rest.
    for (const std::int32_t n : c.Locked)
      Table->UnlockRecord(n);
    Database->CommitTransaction(false, true);
    EXPECT_EQ(LockedElsewhere(), TRecords{});
  }
  // A run whose every record was let go stays whole through the trim.
  Database->StartTransaction({});
  ASSERT_TRUE(Table->LockRecordRun(10, 20));
  for (std::int32_t n = 10; n <= 20; ++n) {
    Table->LockRecord(n);
    Table->UnlockRecord(n);
  }
  Table->ReadUnlockTable();
  Table->TrimLockRuns();
  TRecords whole;
  for (std::int32_t n = 10; n <= 20; ++n)
    whole.push_back(n);
  EXPECT_EQ(Held(), whole);
  EXPECT_EQ(LockedElsewhere(), whole);
  Database->CommitTransaction(false, true);
  Database->CloseTable(Table, {});
}

}  // namespace
}  // namespace morvat
