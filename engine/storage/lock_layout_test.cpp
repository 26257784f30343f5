// The byte-range lock layout shared by every process that opens a database:
// the regions the values make, and how locks on them exclude each other
// between processes.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/storage/data_file.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/shared_file.h"
#include "engine/storage/test_engine.h"
#include "testing/child_process.h"

namespace morvat::lock_layout_test {
namespace {

// The bytes First .. First + Length - 1.
struct TRegion {
  std::int64_t First;
  std::int64_t Length;
  // For {10, 5} this is 14. First + Length is added before the 1 comes off, so a region ending at
  // HighestLockByte reaches exactly INT64_MAX on the way and does not overflow.
  std::int64_t Last() const { return First + Length - 1; }
  // Equal regions hold each other, so checking Holds in both directions proves that two regions
  // are the same bytes.
  bool Holds(const TRegion& Other) const { return First <= Other.First && Other.Last() <= Last(); }
  // Regions that only touch do not meet: {10, 5} ends at 14 and {15, 1} starts at 15, so both
  // comparisons cannot be true.
  bool Meets(const TRegion& Other) const { return First <= Other.Last() && Other.First <= Last(); }
};

// The regions of the layout, from the engine manager's values.
class TLayout {
 public:
  // Keeps a reference, so the engine manager must outlive the layout.
  explicit TLayout(const TMORVATEngineManager& M) : FM(M) {}

  // Lock file.
  TRegion LockFileRegion() const {
    // The lock byte itself stays outside: the region ends at FileLockByte - 1.
    return {FM.FileLockByte() - FM.FileLockRange(), FM.FileLockRange()};
  }
  // Slots count from 0 here, while the lock manager counts from 1 and locks Base + Slot - 1. Slot
  // 9 here is therefore the byte of the lock manager's slot 10.
  TRegion LockFileReadSlot(std::int64_t Slot) const {
    return {FM.FileLockByte() - FM.FileLockRange() + Slot, 1};
  }
  TRegion DatabaseTransaction() const {
    return {FM.TransLockByte() - FM.TransLockRange(), FM.TransLockRange()};
  }
  // IDs count down from the lock byte, so table 1 has the byte just below it. The database
  // transaction region thus covers the bytes of tables 1 to TransLockRange.
  TRegion TableTransaction(std::int64_t TableID) const { return {FM.TransLockByte() - TableID, 1}; }
  TRegion TableRead(std::int64_t TableID) const {
    // With a range of R below lock byte B, table 1 has B - R .. B - 1 and table 2 has B - 2R .. B
    // - R - 1: neighbours touch without sharing a byte.
    return {FM.ReadLockByte() - TableID * FM.ReadLockRange(), FM.ReadLockRange()};
  }
  TRegion TableReadSlot(std::int64_t TableID, std::int64_t Slot) const {
    return {TableRead(TableID).First + Slot, 1};
  }
  TRegion TableWrite(std::int64_t TableID) const {
    return {FM.WriteLockByte() - TableID * FM.WriteLockRange(), FM.WriteLockRange()};
  }
  TRegion TransactionWrite() const {
    return {FM.TransWriteLockByte() - FM.TransWriteLockRange(), FM.TransWriteLockRange()};
  }
  // Data file.
  TRegion Record(std::int64_t RecordNumber) const {
    // Record 1 has the byte just below the lock byte and higher numbers lie lower, so the table
    // region covers records 1 to RecordLockRange.
    return {FM.RecordLockByte() - RecordNumber, 1};
  }
  TRegion Table() const {
    return {FM.RecordLockByte() - FM.RecordLockRange(), FM.RecordLockRange()};
  }
  TRegion Semaphore(std::int64_t Number) const { return {FM.SemaphoreLockByte() - Number, 1}; }

 private:
  const TMORVATEngineManager& FM;
};

constexpr std::int64_t MaxTableID = 4096;
// The highest byte a lock may cover: 2^63 - 2.
constexpr std::int64_t HighestLockByte = INT64_MAX - 1;

using LockLayoutTest = mtest::EngineTest;

TEST_F(LockLayoutTest, LockFileRegionsNestAsTheLocksNeed) {
  const TLayout layout(Engine());
  EXPECT_LE(layout.LockFileRegion().Last(), HighestLockByte);
  EXPECT_FALSE(layout.LockFileRegion().Meets(layout.DatabaseTransaction()));
  for (std::int64_t id = 1; id <= MaxTableID; ++id) {
    // A table's read slots and its write lock are the same bytes.
    EXPECT_TRUE(layout.TableWrite(id).Holds(layout.TableRead(id))) << id;
    EXPECT_TRUE(layout.TableRead(id).Holds(layout.TableWrite(id))) << id;
    EXPECT_TRUE(layout.DatabaseTransaction().Holds(layout.TableTransaction(id))) << id;
    // This overlap is what lets one transaction write lock shut out the readers and writers of
    // every table at once.
    EXPECT_TRUE(layout.TransactionWrite().Holds(layout.TableWrite(id))) << id;
    // A session can hold the database transaction lock and then take a table's write range. If the
    // two shared bytes, its own first lock would refuse the second.
    EXPECT_FALSE(layout.TableWrite(id).Meets(layout.DatabaseTransaction())) << id;
    // Each range must lie wholly below the one before it. Checking neighbours is enough to keep
    // all of them apart, and the last ID has no neighbour to check.
    if (id < MaxTableID) {
      EXPECT_LT(layout.TableWrite(id + 1).Last(), layout.TableWrite(id).First) << id;
    }
  }
  // The read slots of the lock file are its write lock's bytes.
  EXPECT_TRUE(layout.LockFileRegion().Holds(layout.LockFileReadSlot(0)));
  EXPECT_TRUE(layout.LockFileRegion().Holds(layout.LockFileReadSlot(Engine().FileLockRange() - 1)));
}

TEST_F(LockLayoutTest, DataFileRegionsNestAsTheLocksNeed) {
  const TLayout layout(Engine());
  const std::int64_t records = Engine().MaximumNumRecords();
  // Puts RecordLockByte at INT64_MAX, one above the highest byte that may be locked.
  EXPECT_EQ(layout.Record(1).Last(), HighestLockByte);
  EXPECT_TRUE(layout.Table().Holds(layout.Record(1)));
  EXPECT_TRUE(layout.Table().Holds(layout.Record(records)));
  // Together with the line before, this fixes the table region's lower end: the last record is in
  // and the next number is out, so RecordLockRange equals MaximumNumRecords.
  EXPECT_FALSE(layout.Table().Meets(layout.Record(records + 1)));
  for (std::int64_t n = 1; n <= Engine().SemaphoreLockRange(); ++n)
    EXPECT_FALSE(layout.Table().Meets(layout.Semaphore(n))) << n;
  // Far beyond any data a file may hold.
  EXPECT_GT(layout.Semaphore(Engine().SemaphoreLockRange()).First, Engine().MaximumFileSize());
  EXPECT_GT(layout.TransactionWrite().First, Engine().MaximumFileSize());
}

// The data file's record, table and semaphore locks take exactly their
// regions: in one process any overlapping lock is refused, so a probe just
// inside each end fails and one just outside succeeds.
TEST_F(LockLayoutTest, DataFileLocksTakeExactlyTheirRegions) {
  const TLayout layout(Engine());
  const std::int32_t records = Engine().MaximumNumRecords();
  const auto semaphores = static_cast<std::int32_t>(Engine().SemaphoreLockRange());
  {
    // The inner scope ends this object before the file is opened again below.
    TMORVATDataFile created(nullptr);
    created.SetFileName(File("kunder.dat"));
    created.CreateFile();
    created.UpdateHeader(0, 1, 0, false, {}, "", 4096, 512, 0);
    created.SetFieldDefinitions({});
    created.WriteHeader(true);
  }
  TMORVATDataFile file(nullptr);
  file.SetFileName(File("kunder.dat"));
  file.OpenFile();
  // A second file object on the same file, so that its requests meet the locks taken through the
  // first.
  TMORVATEngineFile probe;
  probe.SetFileName(File("kunder.dat"));
  probe.OpenFile();
  // Tries the byte and gives it back at once. A probe that kept its lock would make later locks in
  // this test fail.
  const auto free_byte = [&](std::int64_t Byte) {
    if (!probe.LockRegion(Byte, 1, true)) return false;
    EXPECT_TRUE(probe.LockRegion(Byte, 1, false));
    return true;
  };
  struct TCase {
    const char* What;
    std::function<bool()> Lock;
    std::function<bool()> Unlock;
    TRegion Region;
  };
  const std::vector<TCase> cases = {
      {"record 1", [&] { return file.LockRecord(1); }, [&] { return file.UnlockRecord(1); },
       layout.Record(1)},
      {"record 5", [&] { return file.LockRecord(5); }, [&] { return file.UnlockRecord(5); },
       layout.Record(5)},
      {"the last record", [&] { return file.LockRecord(records); },
       [&] { return file.UnlockRecord(records); }, layout.Record(records)},
      {"the table", [&] { return file.LockTable(); }, [&] { return file.UnlockTable(); },
       layout.Table()},
      {"semaphore 1", [&] { return file.LockSemaphore(1); },
       [&] { return file.UnlockSemaphore(1); }, layout.Semaphore(1)},
      {"the last semaphore", [&] { return file.LockSemaphore(semaphores); },
       [&] { return file.UnlockSemaphore(semaphores); }, layout.Semaphore(semaphores)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Stops the test on failure, since the probes below mean nothing unless the lock is held.
    ASSERT_TRUE(c.Lock());
    EXPECT_FALSE(free_byte(c.Region.First));
    EXPECT_FALSE(free_byte(c.Region.Last()));
    // For record 5 this is record 6's byte, which must stay free for others while record 5 is
    // locked.
    EXPECT_TRUE(free_byte(c.Region.First - 1));
    // Record 1 and the table end at HighestLockByte, so there is no lockable byte above them to
    // probe.
    if (c.Region.Last() < HighestLockByte) {
      EXPECT_TRUE(free_byte(c.Region.Last() + 1));
    }
    // An unlock must name the range exactly.
    EXPECT_TRUE(c.Unlock());
    EXPECT_TRUE(free_byte(c.Region.First));
  }
  // Numbers outside the layout take nothing.
  EXPECT_FALSE(file.LockRecord(0));
  EXPECT_FALSE(file.LockRecord(records + 1));
  EXPECT_FALSE(file.LockSemaphore(0));
  EXPECT_FALSE(file.LockSemaphore(semaphores + 1));
  // This is the byte that record number records + 1 would have had, so finding it free shows that
  // the refused call left no lock behind.
  EXPECT_TRUE(free_byte(layout.Table().First - 1));
  // A record lock and the table lock exclude each other; a semaphore
  // excludes neither.
  ASSERT_TRUE(file.LockRecord(5));
  // Refused because record 5's byte lies inside the table's region; no separate check between the
  // two kinds of lock is needed.
  EXPECT_FALSE(file.LockTable());
  ASSERT_TRUE(file.UnlockRecord(5));
  ASSERT_TRUE(file.LockTable());
  EXPECT_FALSE(file.LockRecord(records));
  EXPECT_TRUE(file.LockSemaphore(1));
  EXPECT_TRUE(file.UnlockSemaphore(1));
  EXPECT_TRUE(file.UnlockTable());
}

// One process holds the first lock while another asks for the second.
TEST_F(LockLayoutTest, LocksExcludeEachOtherBetweenProcesses) {
  const TLayout layout(Engine());
  // The child takes Held, the parent then asks for Asked, and Granted is the answer expected.
  struct TCase {
    const char* What;
    TRegion Held;
    TRegion Asked;
    bool Granted;
  };
  const std::vector<TCase> cases = {
      {"record 5 against the table lock", layout.Record(5), layout.Table(), false},
      {"the table lock against the last record", layout.Table(),
       layout.Record(Engine().MaximumNumRecords()), false},
      {"a semaphore against the table lock", layout.Semaphore(1), layout.Table(), true},
      {"a semaphore against record 1", layout.Semaphore(1024), layout.Record(1), true},
      {"the same semaphore", layout.Semaphore(7), layout.Semaphore(7), false},
      {"a read slot against its table's write lock", layout.TableReadSlot(3, 17),
       layout.TableWrite(3), false},
      {"a table's write lock against a read slot", layout.TableWrite(3),
       layout.TableReadSlot(3, 65534), false},
      {"a write lock against the next table's read slot", layout.TableWrite(3),
       layout.TableReadSlot(4, 0), true},
      {"a table transaction against the database transaction", layout.TableTransaction(4096),
       layout.DatabaseTransaction(), false},
      {"a read slot against the transaction write lock", layout.TableReadSlot(1, 0),
       layout.TransactionWrite(), false},
      {"a lock-file read slot against the lock-file write lock", layout.LockFileReadSlot(9),
       layout.LockFileRegion(), false},
      {"the lock-file write lock against the database transaction", layout.LockFileRegion(),
       layout.DatabaseTransaction(), true},
  };
  const std::string name = File("locks.dat");
  TMORVATPhysicalFile file(Engine(), name);
  // Created exclusively, then opened shared as a table's files are.
  file.Close(file.CreateNew());
  ASSERT_GT(file.Open(), 0);

  // The child opens the file itself, so that its locks belong to another process than the
  // parent's. Both sides walk the same cases in the same order and pass a signal back and forth to
  // stay in step. The return codes 1 to 4 tell which of the child's steps failed.
  mtest::ChildProcess child([&](mtest::ChildProcess& self) {
    TMORVATPhysicalFile mine(Engine(), name);
    if (mine.Open() <= 0) return 1;
    for (const TCase& c : cases) {
      if (!mine.Lock(c.Held.First, c.Held.Length)) return 2;
      // Signals only once the lock is held, then keeps it until the parent has had its answer.
      self.SignalParent();
      if (!self.WaitForParent()) return 3;
      if (!mine.Unlock(c.Held.First, c.Held.Length)) return 4;
    }
    return 0;
  });
  for (const TCase& c : cases) {
    // Asking before the child holds its lock could be granted merely because nothing was locked
    // yet.
    ASSERT_TRUE(child.WaitForChild()) << c.What;
    const bool granted = file.Lock(c.Asked.First, c.Asked.Length);
    EXPECT_EQ(granted, c.Granted) << c.What;
    // A granted lock goes back before the child moves on; kept, it could refuse a lock in a later
    // case.
    if (granted) {
      EXPECT_TRUE(file.Unlock(c.Asked.First, c.Asked.Length)) << c.What;
    }
    child.SignalChild();
  }
  // After the last signal the child still has to unlock, so its result is complete only here.
  EXPECT_EQ(child.Join(), 0);
}

}  // namespace
}  // namespace morvat::lock_layout_test
