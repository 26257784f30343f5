// The cursor's record, table and semaphore locks: waits counted on the
// engine's clock against a lock held by another process, the table read lock
// given up while waiting, conflicts within one table manager, transactions,
// exclusive cursors and the record-lock triggers.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/lock_manager.h"
#include "testing/child_process.h"
#include "testing/engine/fake_clock.h"

namespace morvat {
namespace {

using mtest::ErrorOf;

class CursorLockTest : public mtest::CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    MakeTable("Kunder", {10, 20, 30});
    Engine().SetClock(Clock);
  }

  mtest::TWaited Waited(const std::function<void()>& Call) { return mtest::Waited(*Clock, Call); }

  static TMORVATLockStates ReadLocks(const TMORVATCursor& Cursor) {
    return Cursor.TableManager()->TableLocks()->LockStates();
  }

  std::shared_ptr<mtest::TFakeClock> Clock = std::make_shared<mtest::TFakeClock>();
};

// Another process holds record 2, a semaphore and so the table: each lock is
// tried LockRetries + 1 times LockWait apart on the engine's clock, and the
// table read lock that a record lock takes is never left behind.
TEST_F(CursorLockTest, ALockHeldElsewhereIsTriedLockRetriesPlusOneTimes) {
  const std::string directory = Dir();
  mtest::ChildProcess child([&](mtest::ChildProcess& Self) {
    TMORVATSessionManager session(GetEngineManager());
    TMORVATDatabaseManager* database = session.OpenDatabase("Data", directory, false, false);
    TMORVATTableManager* table = database->OpenTable("Kunder", "", {});
    table->LockRecord(2);
    table->ReadUnlockTable();
    if (!table->LockSemaphore(9)) return 1;
    Self.SignalParent();
    if (!Self.WaitForParent()) return 2;
    table->UnlockRecord(2);
    Self.SignalParent();
    return Self.WaitForParent() ? 0 : 3;
  });
  ASSERT_TRUE(child.WaitForChild());
  TMORVATCursor& cursor = Open("Kunder");
  struct TCase {
    std::uint8_t Retries;
    std::uint16_t Wait;
  };
  for (const TCase c : {TCase{15, 100}, TCase{0, 50}, TCase{3, 7}}) {
    SCOPED_TRACE(c.Retries);
    Session->SetLockRetries(c.Retries);
    Session->SetLockWait(c.Wait);
    const mtest::TWaited record = Waited([&] { cursor.LockRecord(2); });
    EXPECT_EQ(record.Error, ErrRecordLock);
    EXPECT_EQ(record.Sleeps, c.Retries);
    EXPECT_EQ(record.Milliseconds, std::uint64_t{c.Retries} * c.Wait);
    EXPECT_EQ(ReadLocks(cursor), 0);
    EXPECT_FALSE(cursor.TableManager()->RecordIsLocked(2));

    const mtest::TWaited table = Waited([&] { cursor.LockTable(); });
    EXPECT_EQ(table.Error, ErrTableLock);
    EXPECT_EQ(table.Sleeps, c.Retries);
    EXPECT_FALSE(cursor.TableIsLocked());

    bool locked = true;
    const mtest::TWaited semaphore = Waited([&] { locked = cursor.LockSemaphore(9); });
    EXPECT_EQ(semaphore.Error, 0);
    EXPECT_FALSE(locked);
    EXPECT_EQ(semaphore.Sleeps, c.Retries);
  }
  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());
  EXPECT_EQ(Waited([&] { cursor.LockRecord(2); }).Sleeps, 0u);
  EXPECT_TRUE(cursor.TableManager()->RecordIsLocked(2));
  EXPECT_EQ(ReadLocks(cursor), 0);
  child.SignalChild();
  EXPECT_EQ(child.Join(), 0);
}

// While a record lock waits, the table read lock is given up, so that the
// process holding the record can post (its post needs the write lock). The
// lock then succeeds, the cursor takes in the change, and the read lock is
// released at the end of the lock's operation.
TEST_F(CursorLockTest, TheReadLockIsGivenUpWhileWaitingSoThatTheHolderCanPost) {
  mtest::ChildProcess child(HoldRecordThenPost(Dir(), "Kunder", 2, 222));
  TMORVATCursor& cursor = Open("Kunder");
  EXPECT_EQ(Amount(cursor, 2), 20);
  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());

  auto clock = std::make_shared<mtest::TSteppingClock>();
  int sleeps = 0;
  clock->OnSleep = [&] {
    if (++sleeps > 1) return;
    EXPECT_EQ(ReadLocks(cursor), 0) << "the read lock is given up";
    child.SignalChild();
    EXPECT_TRUE(child.WaitForChild());
  };
  Engine().SetClock(clock);
  std::vector<std::int32_t> triggers;
  Engine().OnRecordLockTrigger = [&](std::uint8_t Kind, TMORVATSessionManager*,
                                     TMORVATDatabaseManager*, TMORVATCursor* Locker,
                                     std::int32_t Record) {
    EXPECT_EQ(Locker, &cursor);
    triggers.push_back(Kind * 100 + Record);
  };
  cursor.LockRecord(2);
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(ReadLocks(cursor), 0);
  EXPECT_TRUE(cursor.TableManager()->RecordIsLocked(2));
  EXPECT_FALSE(cursor.PerformChangeDetection());
  EXPECT_EQ(Amount(cursor, 2), 222);
  cursor.UnlockRecord(2);
  EXPECT_EQ(triggers, (std::vector<std::int32_t>{2, 102}));
  EXPECT_EQ(child.Join(), 0);
}

// Cursors of one database share their table manager's locks: they never wait
// for each other, and a lock the table manager holds cannot be taken twice.
TEST_F(CursorLockTest, LocksThatConflictWithTheTableManagersOwnFailAtOnce) {
  TMORVATCursor& mine = Open("Kunder");
  TMORVATCursor& other = Open("Kunder");
  ASSERT_EQ(mine.TableManager(), other.TableManager());
  mine.LockRecord(2);
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    TMORVATErrorCode Error;
  };
  const TCase cases[] = {
      {"a record locked already", [&] { mine.LockRecord(2); }, ErrRecordLock},
      {"a record locked through another cursor", [&] { other.LockRecord(2); }, ErrRecordLock},
      {"the table while a record is locked", [&] { mine.LockTable(); }, ErrTableLock},
      {"the table through another cursor", [&] { other.LockTable(); }, ErrTableLock},
      {"unlocking a record not locked", [&] { mine.UnlockRecord(3); }, ErrTableUnlock},
      {"unlocking record 0", [&] { mine.UnlockRecord(0); }, ErrTableUnlock},
      {"unlocking the table not locked", [&] { mine.UnlockTable(); }, ErrTableUnlock},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const mtest::TWaited waited = Waited(c.Call);
    EXPECT_EQ(waited.Error, c.Error);
    EXPECT_EQ(waited.Sleeps, 0u);
    EXPECT_EQ(ReadLocks(mine), 0);
  }
  for (const std::int32_t semaphore : {0, -1}) {
    EXPECT_FALSE(mine.LockSemaphore(semaphore)) << semaphore;
    EXPECT_FALSE(mine.UnlockSemaphore(semaphore)) << semaphore;
  }
  EXPECT_TRUE(mine.LockSemaphore(1));
  EXPECT_TRUE(mine.UnlockSemaphore(1));
  EXPECT_EQ(Clock->Sleeps(), 0u);

  // Record 0 is the current record: the first after the open.
  EXPECT_FALSE(mine.RecordIsLocked());
  other.UnlockRecord(2);
  mine.LockRecord();
  EXPECT_TRUE(mine.RecordIsLocked());
  EXPECT_TRUE(other.RecordIsLocked());
  EXPECT_TRUE(mine.TableManager()->RecordIsLocked(1));
  mine.UnlockRecord(1);

  mine.LockTable();
  EXPECT_TRUE(other.TableIsLocked());
  // Under the table lock a record needs no lock of its own.
  other.LockRecord(3);
  EXPECT_FALSE(other.TableManager()->RecordIsLocked(3));
  other.UnlockTable();
  EXPECT_FALSE(mine.TableIsLocked());
}

TEST_F(CursorLockTest, ATransactionKeepsUnlockedRecordsLockedUntilItEnds) {
  TMORVATCursor& mine = Open("Kunder");
  TMORVATSessionManager otherSession(Engine());
  auto* other = new TMORVATCursor(*otherSession.OpenDatabase("Data", Dir(), false, false));
  other->SetTableName("Kunder");
  other->OpenCursor();
  Session->SetLockRetries(0);
  otherSession.SetLockRetries(0);

  TMORVATTableManager& table = *mine.TableManager();
  table.StartTransaction();
  mine.LockRecord(1);
  mine.UnlockRecord(1);
  EXPECT_FALSE(mine.RecordIsLocked());
  EXPECT_TRUE(table.CheckForTransactionRecordLock(1));
  EXPECT_EQ(ErrorOf([&] { other->LockRecord(1); }), ErrRecordLock);
  mine.WriteLockTable();
  table.CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
  mine.WriteUnlockTable();
  EXPECT_FALSE(table.CheckForTransactionRecordLock(1));
  other->LockRecord(1);
  EXPECT_TRUE(other->RecordIsLocked());
}

// An exclusive cursor takes and releases no record or table locks; it has
// no one to keep out.
TEST_F(CursorLockTest, AnExclusiveCursorTakesNoLocks) {
  TMORVATCursor& cursor = Open("Kunder", [](TMORVATCursor& Cursor) { Cursor.SetExclusive(true); });
  int triggers = 0;
  Engine().OnRecordLockTrigger = [&](std::uint8_t, TMORVATSessionManager*, TMORVATDatabaseManager*,
                                     TMORVATCursor*, std::int32_t) { ++triggers; };
  cursor.LockRecord(2);
  EXPECT_FALSE(cursor.TableManager()->RecordIsLocked(2));
  cursor.UnlockRecord(3);
  cursor.LockTable();
  EXPECT_FALSE(cursor.TableIsLocked());
  cursor.UnlockTable();
  EXPECT_EQ(triggers, 0);
  EXPECT_EQ(cursor.TableManager()->TableLocks(), nullptr);
}

TEST_F(CursorLockTest, RecordLockTriggersUnlessSuppressed) {
  TMORVATCursor& cursor = Open("Kunder");
  std::vector<std::int32_t> triggers;
  Engine().OnRecordLockTrigger = [&](std::uint8_t Kind, TMORVATSessionManager* Session,
                                     TMORVATDatabaseManager* Database, TMORVATCursor* Locker,
                                     std::int32_t Record) {
    EXPECT_EQ(Session, &cursor.SessionManager());
    EXPECT_EQ(Database, &cursor.DatabaseManager());
    EXPECT_EQ(Locker, &cursor);
    triggers.push_back(Kind * 100 + Record);
  };
  cursor.LockRecord(3);
  cursor.UnlockRecord(3);
  cursor.SetSuppressTriggers(true);
  cursor.LockRecord(2);
  cursor.UnlockRecord(2);
  EXPECT_EQ(triggers, (std::vector<std::int32_t>{3, 103}));
  // A lock whose trigger fails is given back: its caller cannot know that
  // it holds it.
  cursor.SetSuppressTriggers(false);
  Engine().OnRecordLockTrigger = [](std::uint8_t Kind, TMORVATSessionManager*,
                                    TMORVATDatabaseManager*, TMORVATCursor*, std::int32_t) {
    if (Kind == 0) throw std::runtime_error("nej");
  };
  EXPECT_THROW(cursor.LockRecord(1), std::runtime_error);
  EXPECT_FALSE(cursor.RecordIsLocked());
  EXPECT_EQ(ReadLocks(cursor), 0);
}

}  // namespace
}  // namespace morvat
