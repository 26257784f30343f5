// The lock file and the lock managers: the table list that gives every
// process the same table IDs, and the table and database locks, within one
// process and between real processes.

#include "engine/storage/lock_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/locale_compare.h"
#include "engine/base/os_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/lock_file.h"
#include "engine/storage/shared_file.h"
#include "engine/storage/test_engine.h"
#include "platform/rtl/string_list.h"
#include "testing/child_process.h"
#include "testing/engine/fake_clock.h"
#include "testing/engine/faulty_file.h"

namespace morvat::lock_manager_test {
namespace {

using TBytes = std::vector<std::uint8_t>;
using TNames = std::vector<std::string>;

// The engine error code a call raises; 0 when it returns.
TMORVATErrorCode ErrorOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EMORVATEngineError& E) {
    return E.ErrorCode();
  }
  return 0;
}

// A name lister that gives these names.
TMORVATListTableNamesEvent ListOf(TNames Names) {
  return [Names = std::move(Names)](rtl::TStringList& List) {
    for (const std::string& name : Names)
      List.Add(name);
  };
}

// A name lister that must not be asked: the lock file exists already.
TMORVATListTableNamesEvent NotAsked() {
  return [](rtl::TStringList&) { ADD_FAILURE() << "a new lock file was made"; };
}

TNames ListedNames(const TMORVATDatabaseLockManager& Locks) {
  TNames names;
  for (std::int32_t i = 0; i < Locks.TableCount(); ++i) {
    EXPECT_EQ(Locks.TableLockManager(i)->TableID(), i + 1);
    names.push_back(Locks.TableLockManager(i)->TableName());
  }
  return names;
}

// "t1" to "t<Count>".
TNames NumberedNames(int Count) {
  TNames names;
  for (int i = 1; i <= Count; ++i)
    names.push_back("t" + std::to_string(i));
  return names;
}

// The waits run on a fake clock that each yield moves one second on, so that
// a wait of the engine's time-outs takes a few dozen tries and no time. The
// three time-outs differ, to show which one a wait uses.
constexpr std::uint16_t ReadTimeout = 30;
constexpr std::uint16_t WriteTimeout = 60;
constexpr std::uint16_t TransTimeout = 90;

std::shared_ptr<mtest::TFakeClock> UseFakeClock() {
  auto clock = std::make_shared<mtest::TFakeClock>();
  clock->SetYieldStep(1000);
  TMORVATEngineManager& engine = GetEngineManager();
  engine.SetClock(clock);
  engine.SetReadLockTimeout(ReadTimeout);
  engine.SetWriteLockTimeout(WriteTimeout);
  engine.SetTransLockTimeout(TransTimeout);
  return clock;
}

// The engine error code a call raises (0 when it returns), and how long it
// waited on the clock.
struct TWaited {
  TMORVATErrorCode Error;
  std::uint64_t Milliseconds;
};
TWaited ErrorAndWait(mtest::TFakeClock& Clock, const std::function<void()>& Call) {
  const std::uint64_t before = Clock.Elapsed();
  const TMORVATErrorCode error = ErrorOf(Call);
  return {error, Clock.Elapsed() - before};
}

// A database in the test's folder (or the in-memory database, when the
// parameter is set) whose lock managers all live in this process.
class LockManagerTest : public mtest::EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool InMemory() const { return GetParam(); }
  std::string Folder() const { return InMemory() ? std::string() : Dir() + "/"; }
  std::string LockFileName() const { return Folder() + "morvat.lck"; }

  std::unique_ptr<TMORVATDatabaseLockManager> NewLocks() const {
    return std::make_unique<TMORVATDatabaseLockManager>(Folder(), InMemory(), "db");
  }
  std::unique_ptr<TMORVATDatabaseLockManager> Open(
      const TMORVATListTableNamesEvent& ListTableNames) const {
    auto locks = NewLocks();
    locks->Open(ListTableNames);
    return locks;
  }

  // The lock file's bytes, read beside the lock managers.
  TBytes Contents() const {
    TMORVATEngineFile file;
    file.SetInMemory(InMemory());
    file.SetFileName(LockFileName());
    file.OpenFile();
    TBytes bytes(static_cast<std::size_t>(file.GetSize()));
    file.Seek(0, FileSeekFromBeginning);
    file.Read(bytes.data(), static_cast<std::int32_t>(bytes.size()), false);
    return bytes;
  }
  void WriteLockFile(const TBytes& Bytes) const {
    TMORVATEngineFile file;
    file.SetInMemory(InMemory());
    file.SetFileName(LockFileName());
    file.CreateFile();
    file.Write(Bytes.data(), static_cast<std::int32_t>(Bytes.size()));
  }
};

INSTANTIATE_TEST_SUITE_P(DiskAndMemory, LockManagerTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "Memory" : "Disk"; });

// ---------------------------------------------------------------------------
// The table list

TEST_P(LockManagerTest, ANewLockFileListsTheTablesOfTheDatabase) {
  auto locks = Open(ListOf({"Kunder", "Faktura"}));
  EXPECT_FALSE(locks->ReadOnly());
  EXPECT_EQ(ListedNames(*locks), (TNames{"Kunder", "Faktura"}));
  EXPECT_EQ(locks->UpdateCount(), 1);
  const TBytes expected = {
      0x01, 0x00, 0x00, 0x00,                     // update count
      0x13, 0x00, 0x00, 0x00,                     // L = 4 + 7 + 8
      0x06, 'K',  'u',  'n',  'd', 'e', 'r',      //
      0x07, 'F',  'a',  'k',  't', 'u', 'r', 'a'  //
  };
  EXPECT_EQ(Contents(), expected);

  // Another lock manager of the database reads the same IDs.
  auto other = Open(NotAsked());
  EXPECT_EQ(ListedNames(*other), (TNames{"Kunder", "Faktura"}));
  EXPECT_EQ(other->UpdateCount(), 1);
}

// Another session of this process makes the lock file, and closes it again,
// while this one lists its tables for a new one: this one's file never
// replaces it.
TEST_P(LockManagerTest, TheLockFileThatIsMadeFirstStays) {
  bool made = false;
  auto second = Open([&](rtl::TStringList& Names) {
    if (!made) Open(ListOf({"x", "y"}));
    made = true;
    Names.Add("a");
  });
  EXPECT_FALSE(second->ReadOnly());
  EXPECT_EQ(ListedNames(*second), (TNames{"x", "y"}));
  EXPECT_EQ(Contents(), EncodeLockFile(1, {"x", "y"}));
  EXPECT_EQ(second->AddTable("a")->TableID(), 3);
}

TEST_P(LockManagerTest, AnExistingLockFileIsReadAsItIs) {
  WriteLockFile({0x05, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x02, 'b', 'b', 0x01, 'a', 0x00});
  auto locks = Open(NotAsked());
  EXPECT_FALSE(locks->ReadOnly());
  EXPECT_EQ(ListedNames(*locks), (TNames{"bb", "a", ""}));
  EXPECT_EQ(locks->UpdateCount(), 5);
}

TEST_P(LockManagerTest, AddTableAppendsNewNamesAndFindsListedOnesWithoutCase) {
  auto locks = Open(ListOf({"a"}));
  TMORVATTableLockManager* b = locks->AddTable("B");
  EXPECT_EQ(b->TableID(), 2);
  EXPECT_EQ(b->TableName(), "B");
  EXPECT_EQ(Contents(), EncodeLockFile(2, {"a", "B"}));
  EXPECT_EQ(locks->AddTable("b"), b);
  EXPECT_EQ(locks->AddTable("A")->TableID(), 1);
  EXPECT_EQ(locks->FindTable("b"), 1);
  EXPECT_EQ(locks->FindTable("c"), -1);
  // Finding writes nothing.
  EXPECT_EQ(Contents(), EncodeLockFile(2, {"a", "B"}));

  // A name that another lock manager added is read before adding.
  auto other = Open(NotAsked());
  EXPECT_EQ(other->AddTable("c")->TableID(), 3);
  EXPECT_EQ(locks->AddTable("C")->TableID(), 3);
  EXPECT_EQ(ListedNames(*locks), (TNames{"a", "B", "c"}));
  EXPECT_EQ(Contents(), EncodeLockFile(3, {"a", "B", "c"}));
}

// Sets the locale variable that decides the user's locale for the life of
// the object, and restores it.
class TScopedLocale {
 public:
  explicit TScopedLocale(const char* Locale) {
    if (const char* value = std::getenv("LC_ALL")) FSaved = value;
    setenv("LC_ALL", Locale, 1);
    ResetUserLocale();
  }
  ~TScopedLocale() {
    if (FSaved)
      setenv("LC_ALL", FSaved->c_str(), 1);
    else
      unsetenv("LC_ALL");
    ResetUserLocale();
  }
  TScopedLocale(const TScopedLocale&) = delete;
  TScopedLocale& operator=(const TScopedLocale&) = delete;

 private:
  std::optional<std::string> FSaved;
};

// Processes whose users have other locales share one lock file: a name must
// find the same entry in each of them, and exactly the entries that the
// file layer takes for the same file. A Danish collation takes "aa" for the
// letter a with a ring (0xE5), a Turkish one keeps "I" and "i" apart.
TEST_P(LockManagerTest, NamesFindTheSameEntryInEveryLocale) {
  auto locks = Open(ListOf({"Faktaa", "firma"}));
  struct TCase {
    const char* Locale;
    const char* Name;
    std::int32_t Index;
  };
  const std::vector<TCase> cases = {
      {"C", "FAKTAA", 0},           {"C", "Fakt\xe5", -1},
      {"da_DK.UTF-8", "FAKTAA", 0}, {"da_DK.UTF-8", "Fakt\xe5", -1},
      {"tr_TR.UTF-8", "FIRMA", 1},  {"tr_TR.UTF-8", "Firma", 1},
  };
  for (const TCase& c : cases) {
    const TScopedLocale locale(c.Locale);
    EXPECT_EQ(locks->FindTable(c.Name), c.Index) << c.Locale << " " << c.Name;
  }
  const TScopedLocale danish("da_DK.UTF-8");
  EXPECT_EQ(locks->AddTable("Fakt\xe5")->TableID(), 3);
}

// A full disk stops the write of a longer list part-way: the file must still
// hold the list from before, which every lock manager can read, and the name
// goes in once the disk takes it.
TEST_P(LockManagerTest, AListWrittenPartWayLeavesTheListBefore) {
  const auto faults = std::make_shared<mtest::TFileFaults>();
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  auto locks = Open(ListOf({"a"}));
  faults->FailCall(mtest::TFileCall::Write, faults->Count(mtest::TFileCall::Write) + 1,
                   mtest::TFileFault::DiskFull);
  EXPECT_EQ(ErrorOf([&] { locks->AddTable("second"); }), ErrWritingFile);
  ASSERT_EQ(faults->Injected(), 1);
  EXPECT_EQ(locks->TableCount(), 1);

  auto other = NewLocks();
  ASSERT_EQ(ErrorOf([&] { other->Open(NotAsked()); }), 0);
  EXPECT_EQ(ListedNames(*other), TNames{"a"});
  EXPECT_EQ(locks->AddTable("second")->TableID(), 2);
  EXPECT_EQ(other->AddTable("SECOND")->TableID(), 2);
  EXPECT_EQ(Contents(), EncodeLockFile(2, {"a", "second"}));
}

TEST_P(LockManagerTest, TheLastTableIDIsGivenAndTheNextNameRefused) {
  WriteLockFile(EncodeLockFile(9, NumberedNames(MaxLockFileTables - 1)));
  auto locks = Open(NotAsked());
  EXPECT_EQ(locks->AddTable("last")->TableID(), MaxLockFileTables);
  EXPECT_EQ(ErrorOf([&] { locks->AddTable("over"); }), ErrDatabaseFull);
  EXPECT_EQ(Engine().LastErrorDatabaseName(), "db");
  EXPECT_EQ(locks->TableCount(), MaxLockFileTables);
  // Listed names are still found.
  EXPECT_EQ(locks->AddTable("T7")->TableID(), 7);
  TNames names = NumberedNames(MaxLockFileTables - 1);
  names.push_back("last");
  EXPECT_EQ(Contents(), EncodeLockFile(10, names));
}

TEST_P(LockManagerTest, TheUpdateCountWrapsToOne) {
  WriteLockFile(EncodeLockFile(0x7FFFFFFF, {"a"}));
  auto locks = Open(NotAsked());
  auto other = Open(NotAsked());
  EXPECT_EQ(locks->UpdateCount(), 0x7FFFFFFF);
  locks->AddTable("b");
  EXPECT_EQ(locks->UpdateCount(), 1);
  EXPECT_EQ(Contents(), EncodeLockFile(1, {"a", "b"}));
  // The changed count makes the other lock manager read the list again.
  EXPECT_EQ(other->AddTable("b")->TableID(), 2);
}

TEST_P(LockManagerTest, ADamagedListRaisesInsteadOfFallingBack) {
  struct TCase {
    const char* What;
    TBytes Bytes;
  };
  const std::vector<TCase> cases = {
      {"a list length below 4", {1, 0, 0, 0, 3, 0, 0, 0}},
      {"a negative list length", {1, 0, 0, 0, 0xFC, 0xFF, 0xFF, 0xFF}},
      {"a list longer than the file", {1, 0, 0, 0, 9, 0, 0, 0, 1, 'a'}},
      {"a name that runs past the list", {1, 0, 0, 0, 9, 0, 0, 0, 1, 'a', 5, 'b', 'c'}},
      {"a list of a huge length", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 'a'}},
  };
  for (const TCase& c : cases) {
    WriteLockFile(c.Bytes);
    auto locks = NewLocks();
    EXPECT_EQ(ErrorOf([&] { locks->Open(NotAsked()); }), ErrReadingFile) << c.What;
    EXPECT_EQ(Engine().LastErrorTableName(), LockFileName()) << c.What;
    EXPECT_FALSE(locks->LockFile().IsOpen()) << c.What;
  }
}

// A lock file shorter than its header may be being written by a process that
// makes it in place: it counts as busy and is tried again, for a second on
// disk and for 130 ms in memory, before the database goes on read-only.
TEST_P(LockManagerTest, ALockFileShorterThanItsHeaderIsBusyUntilTheTimeLimit) {
  const auto clock = UseFakeClock();
  clock->SetYieldStep(1);
  WriteLockFile({1, 0, 0});
  auto locks = Open(NotAsked());
  EXPECT_EQ(clock->Elapsed(), InMemory() ? MemoryLockFileOpenTimeLimit : LockFileOpenTimeLimit);
  EXPECT_TRUE(locks->ReadOnly());
  EXPECT_FALSE(locks->LockFile().IsOpen());
  // Without a lock file every lock is granted at once.
  TMORVATTableLockManager* table = locks->AddTable("t");
  EXPECT_EQ(table->TableID(), 1);
  EXPECT_TRUE(table->WriteLock(true));
  EXPECT_EQ(table->LockStates(), lsWriteLocked | lsTransLocked);
  table->WriteUnlock(true);
  EXPECT_TRUE(table->ReadLock());
  EXPECT_EQ(clock->Elapsed(), InMemory() ? MemoryLockFileOpenTimeLimit : LockFileOpenTimeLimit);
  EXPECT_EQ(Contents(), (TBytes{1, 0, 0}));
}

// A file of either kind that counts the bytes read from it.
template <class TBase>
class TByteCountingFile final : public TBase {
 public:
  TByteCountingFile(TMORVATEngineManager& Owner, std::string_view FileName,
                    std::shared_ptr<std::atomic<std::int64_t>> BytesRead)
      : TBase(Owner, FileName), FBytesRead(std::move(BytesRead)) {}
  std::int32_t Read(std::int32_t FileHandle, void* Buffer, std::int32_t NumBytes) override {
    const std::int32_t count = TBase::Read(FileHandle, Buffer, NumBytes);
    if (count > 0) *FBytesRead += count;
    return count;
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> FBytesRead;
};

TEST_P(LockManagerTest, AnUnchangedListCostsAReadOfItsUpdateCount) {
  auto bytesRead = std::make_shared<std::atomic<std::int64_t>>(0);
  Engine().SetFileFactory([bytesRead](TMORVATEngineManager& Owner, bool IsMemory,
                                      std::string_view FileName) -> std::unique_ptr<TMORVATFile> {
    if (IsMemory)
      return std::make_unique<TByteCountingFile<TMORVATMemoryFile>>(Owner, FileName, bytesRead);
    return std::make_unique<TByteCountingFile<TMORVATPhysicalFile>>(Owner, FileName, bytesRead);
  });
  auto locks = Open(ListOf({"a"}));
  auto other = Open(NotAsked());
  *bytesRead = 0;
  EXPECT_EQ(locks->AddTable("a")->TableID(), 1);
  EXPECT_EQ(*bytesRead, 4);

  // Another lock manager's name changes the count: the count, the list
  // length and the names are read.
  other->AddTable("bc");
  *bytesRead = 0;
  EXPECT_EQ(locks->AddTable("a")->TableID(), 1);
  EXPECT_EQ(*bytesRead, 4 + 4 + 2 + 3);
  EXPECT_EQ(locks->FindTable("BC"), 1);
}

// Sessions of one process on threads of their own, each with a lock manager
// of the same database: they share the lock file, whose write lock keeps
// one writer at a time and whose list gives every name one ID.
TEST_P(LockManagerTest, LockManagersOfOneProcessWorkOnThreadsOfTheirOwn) {
  constexpr int Threads = 4;
  constexpr int Rounds = 100;
  constexpr int NamesEach = 10;
  Open(ListOf({"shared"}));
  std::vector<std::unique_ptr<TMORVATDatabaseLockManager>> managers;
  for (int i = 0; i < Threads; ++i)
    managers.push_back(Open(NotAsked()));
  int written = 0;  // changed only under the table's write lock
  std::vector<std::vector<std::int32_t>> ids(Threads);
  std::vector<std::thread> threads;
  for (int i = 0; i < Threads; ++i) {
    threads.emplace_back([&, i] {
      TMORVATDatabaseLockManager& locks = *managers[static_cast<std::size_t>(i)];
      for (int round = 0; round < Rounds; ++round) {
        TMORVATTableLockManager* shared = locks.AddTable("shared");
        shared->WriteLock(true);
        ++written;
        shared->WriteUnlock(true);
        if (round < NamesEach) {
          const std::string name = "th" + std::to_string(i) + "_" + std::to_string(round);
          ids[static_cast<std::size_t>(i)].push_back(locks.AddTable(name)->TableID());
        }
        if (shared->ReadLock()) shared->ReadUnlock();
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(written, Threads * Rounds);
  auto locks = Open(NotAsked());
  ASSERT_EQ(locks->TableCount(), 1 + Threads * NamesEach);
  for (int i = 0; i < Threads; ++i)
    for (int n = 0; n < NamesEach; ++n)
      EXPECT_EQ(
          locks->TableLockManager(ids[static_cast<std::size_t>(i)][static_cast<std::size_t>(n)] - 1)
              ->TableName(),
          "th" + std::to_string(i) + "_" + std::to_string(n));
}

// ---------------------------------------------------------------------------
// Table locks within one process: two lock managers of one database, as two
// sessions of the process have.

class TableLocksTest : public LockManagerTest {
 protected:
  void SetUp() override {
    LockManagerTest::SetUp();
    FClock = UseFakeClock();
    FMine = Open(ListOf({"t", "u"}));
    FTheirs = Open(NotAsked());
    FTable = FMine->AddTable("t");
    FOther = FTheirs->AddTable("t");
  }
  void TearDown() override {
    FMine.reset();
    FTheirs.reset();
    LockManagerTest::TearDown();
  }

  // True when the other lock manager can take and give back each of the
  // table's locks: this one holds nothing on the table.
  bool OthersCanTakeEverything() {
    const bool granted = ErrorOf([&] { FOther->WriteLock(true); }) == 0;
    if (granted) FOther->WriteUnlock(true);
    return granted;
  }

  std::shared_ptr<mtest::TFakeClock> FClock;
  std::unique_ptr<TMORVATDatabaseLockManager> FMine;
  std::unique_ptr<TMORVATDatabaseLockManager> FTheirs;
  TMORVATTableLockManager* FTable = nullptr;
  TMORVATTableLockManager* FOther = nullptr;
};

INSTANTIATE_TEST_SUITE_P(DiskAndMemory, TableLocksTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "Memory" : "Disk"; });

TEST_P(TableLocksTest, ReadLockTakesNothingWhileAnyStateIsHeld) {
  struct TCase {
    const char* What;
    std::function<void(TMORVATTableLockManager&)> Take;
    std::function<void(TMORVATTableLockManager&)> Give;
    TMORVATLockStates States;
  };
  const std::vector<TCase> cases = {
      {"read", [](auto& T) { T.ReadLock(); }, [](auto& T) { T.ReadUnlock(); }, lsReadLocked},
      {"write", [](auto& T) { T.WriteLock(false); }, [](auto& T) { T.WriteUnlock(false); },
       lsWriteLocked},
      {"write with the transaction byte", [](auto& T) { T.WriteLock(true); },
       [](auto& T) { T.WriteUnlock(true); }, lsWriteLocked | lsTransLocked},
      {"transaction", [](auto& T) { T.TransLock(); }, [](auto& T) { T.TransUnlock(); },
       lsTransLocked},
  };
  for (const TCase& c : cases) {
    c.Take(*FTable);
    ASSERT_EQ(FTable->LockStates(), c.States) << c.What;
    EXPECT_FALSE(FTable->ReadLock()) << c.What;
    EXPECT_EQ(FTable->LockStates(), c.States) << c.What;
    c.Give(*FTable);
    EXPECT_EQ(FTable->LockStates(), 0) << c.What;
    // No read slot stayed behind.
    EXPECT_TRUE(OthersCanTakeEverything()) << c.What;
    // ReadUnlock without the read lock does nothing.
    FTable->ReadUnlock();
  }
}

TEST_P(TableLocksTest, ReadersShareATableAndWritersExcludeThem) {
  EXPECT_TRUE(FTable->ReadLock());
  EXPECT_TRUE(FOther->ReadLock());
  EXPECT_EQ(ErrorOf([&] { FMine->AddTable("u")->WriteLock(false); }), 0);
  EXPECT_EQ(ErrorOf([&] { FTable->ReadUnlock(); }), 0);
  const TWaited refused = ErrorAndWait(*FClock, [&] { FTable->WriteLock(false); });
  EXPECT_EQ(refused.Error, ErrTableWriteLock);
  EXPECT_EQ(refused.Milliseconds, WriteTimeout * 1000u);
  EXPECT_EQ(Engine().LastErrorTableName(), "t");
  EXPECT_EQ(Engine().LastErrorDatabaseName(), "db");
  EXPECT_EQ(FTable->LockStates(), 0);
  FOther->ReadUnlock();
  EXPECT_FALSE(FTable->WriteLock(false));
  EXPECT_EQ(ErrorOf([&] { FOther->ReadLock(); }), ErrTableReadLock);
  EXPECT_EQ(FOther->LockStates(), 0);
  FTable->WriteUnlock(false);
  EXPECT_TRUE(FOther->ReadLock());
}

// A failed WriteLock gives back only what it took itself: a transaction byte
// or a database transaction held before belongs to a transaction that goes on.
TEST_P(TableLocksTest, AFailedWriteLockKeepsTheTransactionLockHeldBefore) {
  struct TCase {
    const char* What;
    std::function<void()> Take;
    std::function<void()> Give;
  };
  const std::vector<TCase> cases = {
      {"the table's transaction byte", [&] { FTable->TransLock(); },
       [&] { FTable->TransUnlock(); }},
      {"the database transaction", [&] { FMine->TransLockDatabase(); },
       [&] { FMine->TransUnlockDatabase(); }},
  };
  for (const TCase& c : cases) {
    c.Take();
    ASSERT_EQ(FTable->LockStates(), lsTransLocked) << c.What;
    // A reader keeps the write lock out.
    ASSERT_TRUE(FOther->ReadLock()) << c.What;
    EXPECT_EQ(ErrorOf([&] { FTable->WriteLock(true); }), ErrTableWriteLock) << c.What;
    EXPECT_EQ(FTable->LockStates(), lsTransLocked) << c.What;
    FOther->ReadUnlock();
    // The transaction still keeps the other's transaction out.
    EXPECT_EQ(ErrorOf([&] { FOther->TransLock(); }), ErrTransactionLock) << c.What;
    c.Give();
    EXPECT_TRUE(OthersCanTakeEverything()) << c.What;
  }

  // The byte that the failed call took itself goes back.
  ASSERT_TRUE(FOther->ReadLock());
  EXPECT_EQ(ErrorOf([&] { FTable->WriteLock(true); }), ErrTableWriteLock);
  EXPECT_EQ(FTable->LockStates(), 0);
  EXPECT_TRUE(FOther->TransLock());
}

TEST_P(TableLocksTest, WriteUnlockGivesBackTheTransactionByteOnlyWhenThisTableHoldsIt) {
  struct TCase {
    const char* What;
    std::function<void()> Before;  // and its undoing after the case
    std::function<void()> After;
    bool WriteTransLock;
    bool TookByte;  // WriteLock's result
    bool WriteTransUnlock;
    TMORVATLockStates Left;  // after WriteUnlock
  };
  const auto nothing = [] {};
  const std::vector<TCase> cases = {
      {"the byte taken with the write lock", nothing, nothing, true, true, true, 0},
      {"the byte kept for later", nothing, [&] { FTable->TransUnlock(); }, true, true, false,
       lsTransLocked},
      {"no byte asked for", nothing, nothing, false, false, true, 0},
      {"the byte of a transaction", [&] { FTable->TransLock(); }, [&] { FTable->TransUnlock(); },
       true, false, false, lsTransLocked},
      {"the database transaction", [&] { FMine->TransLockDatabase(); },
       [&] { FMine->TransUnlockDatabase(); }, true, false, true, lsTransLocked},
  };
  for (const TCase& c : cases) {
    c.Before();
    EXPECT_EQ(FTable->WriteLock(c.WriteTransLock), c.TookByte) << c.What;
    EXPECT_FALSE(FTable->WriteLock(c.WriteTransLock)) << c.What << ": held already";
    EXPECT_EQ(ErrorOf([&] { FTable->WriteUnlock(c.WriteTransUnlock); }), 0) << c.What;
    EXPECT_EQ(FTable->LockStates(), c.Left) << c.What;
    // A transaction state left is still a lock: the other cannot take the byte.
    const TMORVATErrorCode other = ErrorOf([&] { FOther->TransLock(); });
    EXPECT_EQ(other, c.Left != 0 ? ErrTransactionLock : 0) << c.What;
    if (other == 0) FOther->TransUnlock();
    c.After();
    EXPECT_TRUE(OthersCanTakeEverything()) << c.What;
  }
}

// A table of a full database transaction is marked transaction-locked (by
// the database lock, or when it joins the running transaction) without
// holding its own byte: its TransUnlock leaves the mark and the database's
// lock alone, and only the database's unlock clears it.
TEST_P(TableLocksTest, TransUnlockLeavesATransactionStateThatTheDatabaseLockSet) {
  FMine->TransLockDatabase();
  TMORVATTableLockManager* joining = FMine->AddTable("v");
  EXPECT_EQ(joining->LockStates(), 0);
  joining->MarkTransLocked();
  for (TMORVATTableLockManager* table : {FTable, joining}) {
    SCOPED_TRACE(table->TableName());
    EXPECT_EQ(ErrorOf([&] { table->TransUnlock(); }), 0);
    EXPECT_EQ(table->LockStates(), lsTransLocked);
    EXPECT_FALSE(table->WriteLock(true)) << "no byte of its own is taken";
    table->WriteUnlock(true);
    EXPECT_EQ(table->LockStates(), lsTransLocked);
  }
  EXPECT_EQ(ErrorOf([&] { FOther->TransLock(); }), ErrTransactionLock);
  EXPECT_EQ(ErrorOf([&] { FTheirs->TransLockDatabase(); }), ErrTransactionLock);
  FMine->TransUnlockDatabase();
  EXPECT_EQ(FTable->LockStates(), 0);
  EXPECT_EQ(joining->LockStates(), 0);
  EXPECT_TRUE(OthersCanTakeEverything());
  EXPECT_EQ(ErrorOf([&] { FTheirs->TransLockDatabase(); }), 0);
  FTheirs->TransUnlockDatabase();
}

TEST_P(TableLocksTest, DatabaseTransactionLocksMarkEveryListedTable) {
  TMORVATTableLockManager* u = FMine->AddTable("u");
  FMine->TransLockDatabase();
  for (TMORVATTableLockManager* table : {FTable, u}) {
    EXPECT_EQ(table->LockStates(), lsTransLocked);
    EXPECT_FALSE(table->TransLock());
    EXPECT_FALSE(table->ReadLock());
  }
  EXPECT_EQ(ErrorOf([&] { FTheirs->TransLockDatabase(); }), ErrTransactionLock);
  FMine->TransUnlockDatabase();
  EXPECT_EQ(FTable->LockStates(), 0);
  EXPECT_EQ(u->LockStates(), 0);

  FMine->TransWriteLockDatabase();
  EXPECT_EQ(FTable->LockStates(), lsWriteLocked);
  EXPECT_EQ(u->LockStates(), lsWriteLocked);
  EXPECT_FALSE(FTable->WriteLock(true));
  EXPECT_EQ(ErrorOf([&] { FOther->ReadLock(); }), ErrTableReadLock);
  // A table's own unlock leaves the state that the database's lock set
  // (a close under the lock must not fail on a range it never took).
  EXPECT_EQ(ErrorOf([&] { FTable->WriteUnlock(true); }), 0);
  EXPECT_EQ(FTable->LockStates(), lsWriteLocked);
  FMine->TransWriteUnlockDatabase();
  EXPECT_EQ(FTable->LockStates(), 0);

  EXPECT_TRUE(FOther->ReadLock());
  // A reader keeps the transaction write lock out.
  EXPECT_EQ(ErrorOf([&] { FMine->TransWriteLockDatabase(); }), ErrTransactionLock);
  EXPECT_EQ(FTable->LockStates(), 0);
}

// ---------------------------------------------------------------------------
// Between processes: every lock manager here lives in a process of its own.
// A child is made before this process opens the lock file, so that it opens
// the file itself rather than sharing this process's open file.

class LockProcessesTest : public mtest::EngineTest {
 protected:
  std::string Folder() const { return Dir() + "/"; }
  std::unique_ptr<TMORVATDatabaseLockManager> Open(
      const TMORVATListTableNamesEvent& ListTableNames) const {
    auto locks = std::make_unique<TMORVATDatabaseLockManager>(Folder(), false, Dir());
    locks->Open(ListTableNames);
    return locks;
  }
  TBytes Contents() const {
    const std::string text = mtest::TempDir::ReadFile(File("morvat.lck"));
    return TBytes(text.begin(), text.end());
  }
  void WriteLockFile(const TBytes& Bytes) const {
    FTemp.WriteFile("morvat.lck", std::string(Bytes.begin(), Bytes.end()));
  }
  // The names of the files in the folder.
  TNames FolderFiles() const {
    TNames names;
    for (const auto& entry : std::filesystem::directory_iterator(Dir()))
      names.push_back(entry.path().filename().string());
    return names;
  }
};

// A lock of a table (by ID) or of the whole database.
struct TLock {
  enum TKind { Read, Write, WriteWithTrans, Trans, Database, DatabaseWrite } Kind;
  std::int32_t Table = 1;
};

// Takes the lock, or gives it back; what a table's lock call gives (true
// for the rest).
bool Apply(TMORVATDatabaseLockManager& Locks, TLock Lock, bool Take) {
  TMORVATTableLockManager& table = *Locks.TableLockManager(Lock.Table - 1);
  switch (Lock.Kind) {
    case TLock::Read:
      if (Take) return table.ReadLock();
      table.ReadUnlock();
      break;
    case TLock::Write:
    case TLock::WriteWithTrans: {
      const bool trans = Lock.Kind == TLock::WriteWithTrans;
      if (Take) return table.WriteLock(trans);
      table.WriteUnlock(trans);
      break;
    }
    case TLock::Trans:
      if (Take) return table.TransLock();
      table.TransUnlock();
      break;
    case TLock::Database:
      Take ? Locks.TransLockDatabase() : Locks.TransUnlockDatabase();
      break;
    case TLock::DatabaseWrite:
      Take ? Locks.TransWriteLockDatabase() : Locks.TransWriteUnlockDatabase();
      break;
  }
  return true;
}
bool Take(TMORVATDatabaseLockManager& Locks, TLock Lock) {
  return Apply(Locks, Lock, /*Take=*/true);
}
void Give(TMORVATDatabaseLockManager& Locks, TLock Lock) {
  Apply(Locks, Lock, /*Take=*/false);
}

// Another process holds the lock-file write lock, as while it adds a name,
// for longer than the lock-file locks wait: adding a name gives up with
// 10223, and opening the database with 10221 rather than going on without
// locks.
TEST_F(LockProcessesTest, TheLockFileLocksGiveUpAfterTheirFixedWait) {
  WriteLockFile(EncodeLockFile(1, {"a"}));
  const std::string lockFile = File("morvat.lck");
  mtest::ChildProcess child([&](mtest::ChildProcess& self) {
    TMORVATPhysicalFile file(GetEngineManager(), lockFile);
    if (file.Open() <= 0 || !self.WaitForParent()) return 1;
    const TMORVATEngineManager& engine = GetEngineManager();
    const std::int64_t region = engine.FileLockByte() - engine.FileLockRange();
    if (!file.Lock(region, engine.FileLockRange())) return 2;
    self.SignalParent();
    if (!self.WaitForParent()) return 3;
    file.Unlock(region, engine.FileLockRange());
    self.SignalParent();
    return 0;
  });
  auto locks = Open(NotAsked());
  const auto clock = UseFakeClock();
  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());

  const std::uint32_t wait = LockFileLockTimeout * 1000u;
  const TWaited adding = ErrorAndWait(*clock, [&] { locks->AddTable("b"); });
  EXPECT_EQ(adding.Error, ErrLockFileWriteLock);
  EXPECT_EQ(adding.Milliseconds, wait);
  EXPECT_EQ(Engine().LastErrorDatabaseName(), Dir());
  EXPECT_EQ(locks->TableCount(), 1);
  auto other = std::make_unique<TMORVATDatabaseLockManager>(Folder(), false, Dir());
  const TWaited opening = ErrorAndWait(*clock, [&] { other->Open(NotAsked()); });
  EXPECT_EQ(opening.Error, ErrLockFileReadLock);
  EXPECT_EQ(opening.Milliseconds, wait);
  EXPECT_FALSE(other->ReadOnly());

  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());
  EXPECT_EQ(locks->AddTable("b")->TableID(), 2);
  EXPECT_EQ(child.Join(), 0);
}

// A disk whose files can be read but not written: an open for writing is
// refused (so files open for reading only) and no file can be made.
class TReadOnlyMediumFile final : public mtest::TFaultyFile<TMORVATPhysicalFile> {
 public:
  using TFaultyFile::TFaultyFile;
  std::int32_t CreateNew() override {
    SetLastOSError(EROFS);
    return -FEngineManager.OSError();
  }
  std::int32_t Open() override {
    SetReadOnly(true);
    return TFaultyFile::Open();
  }
};

class ReadOnlyMediumTest : public LockProcessesTest {
 protected:
  void SetUp() override {
    LockProcessesTest::SetUp();
    FClock = UseFakeClock();
    FClock->SetYieldStep(1);
    Engine().SetFileFactory([this](TMORVATEngineManager& Owner, bool IsMemory,
                                   std::string_view FileName) -> std::unique_ptr<TMORVATFile> {
      EXPECT_FALSE(IsMemory);
      return std::make_unique<TReadOnlyMediumFile>(Owner, FileName, FFaults);
    });
  }

  // Every lock is granted at once and nothing reaches the file.
  void ExpectLocksWithoutLocking(TMORVATDatabaseLockManager& Locks) {
    ASSERT_TRUE(Locks.ReadOnly());
    const std::uint64_t before = FClock->Elapsed();
    TMORVATTableLockManager* table = Locks.AddTable("new");
    EXPECT_EQ(table->TableID(), Locks.TableCount());
    EXPECT_TRUE(table->WriteLock(true));
    Locks.TransWriteLockDatabase();
    Locks.TransLockDatabase();
    EXPECT_EQ(table->LockStates(), lsWriteLocked | lsTransLocked);
    Locks.TransUnlockDatabase();
    Locks.TransWriteUnlockDatabase();
    // The table's own write lock and byte outlast the database's locks.
    EXPECT_EQ(table->LockStates(), lsWriteLocked | lsTransLocked);
    table->WriteUnlock(true);
    EXPECT_EQ(table->LockStates(), 0);
    EXPECT_TRUE(table->ReadLock());
    table->ReadUnlock();
    EXPECT_EQ(FClock->Elapsed(), before);
    EXPECT_EQ(FFaults->Count(mtest::TFileCall::Write), 0);
    EXPECT_EQ(FFaults->Count(mtest::TFileCall::Truncate), 0);
  }

  std::shared_ptr<mtest::TFakeClock> FClock;
  std::shared_ptr<mtest::TFileFaults> FFaults = std::make_shared<mtest::TFileFaults>();
};

TEST_F(ReadOnlyMediumTest, AnExistingLockFileOpensReadOnlyAtOnce) {
  const TBytes written = EncodeLockFile(1, {"a", "b"});
  WriteLockFile(written);
  auto locks = Open(NotAsked());
  EXPECT_TRUE(locks->ReadOnly());
  EXPECT_EQ(FClock->Elapsed(), 0u);
  ExpectLocksWithoutLocking(*locks);
  EXPECT_EQ(Contents(), written);
}

TEST_F(ReadOnlyMediumTest, AMissingLockFileCannotBeMadeAndTheDatabaseGoesOnReadOnly) {
  auto locks = Open(ListOf({"a"}));
  EXPECT_EQ(FClock->Elapsed(), LockFileOpenTimeLimit);
  ExpectLocksWithoutLocking(*locks);
  EXPECT_EQ(FolderFiles(), TNames{});
}

// The other process holds the first lock while this one asks for the second.
TEST_F(LockProcessesTest, LocksExcludeEachOtherBetweenProcesses) {
  const std::int32_t last = MaxLockFileTables;
  struct TCase {
    const char* What;
    TLock Held;
    TLock Asked;
    TMORVATErrorCode Error;  // 0: granted
    std::uint16_t Wait;      // the time-out that a refusal waited, in seconds
  };
  const std::vector<TCase> cases = {
      {"readers of one table", {TLock::Read, 1}, {TLock::Read, 1}, 0, 0},
      {"a reader keeps a writer out",
       {TLock::Read, 1},
       {TLock::Write, 1},
       ErrTableWriteLock,
       WriteTimeout},
      {"a writer keeps readers out",
       {TLock::Write, 1},
       {TLock::Read, 1},
       ErrTableReadLock,
       ReadTimeout},
      {"a writer keeps writers out",
       {TLock::Write, last},
       {TLock::Write, last},
       ErrTableWriteLock,
       WriteTimeout},
      {"a writer of another table", {TLock::Write, 1}, {TLock::Write, 2}, 0, 0},
      {"a transaction byte keeps WriteLock(true) out",
       {TLock::Trans, 1},
       {TLock::WriteWithTrans, 1},
       ErrTableWriteLock,
       WriteTimeout},
      {"a transaction byte leaves WriteLock(false) in", {TLock::Trans, 1}, {TLock::Write, 1}, 0, 0},
      {"a transaction byte leaves readers in", {TLock::Trans, 1}, {TLock::Read, 1}, 0, 0},
      {"one transaction byte per table",
       {TLock::Trans, 4},
       {TLock::Trans, 4},
       ErrTransactionLock,
       TransTimeout},
      {"the database transaction keeps table transactions out",
       {TLock::Database},
       {TLock::Trans, last},
       ErrTransactionLock,
       TransTimeout},
      {"a table transaction keeps the database transaction out",
       {TLock::Trans, last},
       {TLock::Database},
       ErrTransactionLock,
       TransTimeout},
      {"the transaction write lock keeps the first table's readers out",
       {TLock::DatabaseWrite},
       {TLock::Read, 1},
       ErrTableReadLock,
       ReadTimeout},
      {"the transaction write lock keeps the last table's readers out",
       {TLock::DatabaseWrite},
       {TLock::Read, last},
       ErrTableReadLock,
       ReadTimeout},
      {"the transaction write lock leaves transactions in",
       {TLock::DatabaseWrite},
       {TLock::Trans, 1},
       0,
       0},
      {"a reader keeps the transaction write lock out",
       {TLock::Read, 3},
       {TLock::DatabaseWrite},
       ErrTransactionLock,
       WriteTimeout},
  };
  WriteLockFile(EncodeLockFile(1, NumberedNames(MaxLockFileTables)));

  mtest::ChildProcess child([&](mtest::ChildProcess& self) {
    auto locks = Open(NotAsked());
    if (locks->ReadOnly() || locks->TableCount() != MaxLockFileTables) return 1;
    for (const TCase& c : cases) {
      if (ErrorOf([&] { Take(*locks, c.Held); }) != 0) return 2;
      self.SignalParent();
      if (!self.WaitForParent()) return 3;
      if (ErrorOf([&] { Give(*locks, c.Held); }) != 0) return 4;
    }
    return 0;
  });
  auto locks = Open(NotAsked());
  const auto clock = UseFakeClock();
  for (const TCase& c : cases) {
    ASSERT_TRUE(child.WaitForChild()) << c.What;
    const TWaited asked = ErrorAndWait(*clock, [&] { Take(*locks, c.Asked); });
    EXPECT_EQ(asked.Error, c.Error) << c.What;
    if (asked.Error != 0) {
      EXPECT_EQ(asked.Milliseconds, c.Wait * 1000u) << c.What;
    } else {
      // Granted at once, unless the random read slot met the other's.
      EXPECT_LE(asked.Milliseconds, 1000u) << c.What;
    }
    if (asked.Error == 0) Give(*locks, c.Asked);
    child.SignalChild();
  }
  EXPECT_EQ(child.Join(), 0);
}

// The transaction byte of a restricted transaction in another process keeps
// WriteLock(true) out; once the byte is free, the write lock takes it and
// reports so, that the table manager looks for the other process's changes.
TEST_F(LockProcessesTest, WriteLockWithTheTransactionByteReportsTakingIt) {
  WriteLockFile(EncodeLockFile(1, {"t"}));
  mtest::ChildProcess child([&](mtest::ChildProcess& self) {
    auto locks = Open(NotAsked());
    if (!locks->TableLockManager(0)->TransLock()) return 1;
    self.SignalParent();
    if (!self.WaitForParent()) return 2;
    locks->TableLockManager(0)->TransUnlock();
    self.SignalParent();
    return 0;
  });
  auto locks = Open(NotAsked());
  TMORVATTableLockManager& table = *locks->TableLockManager(0);
  const auto clock = UseFakeClock();
  ASSERT_TRUE(child.WaitForChild());
  const TWaited refused = ErrorAndWait(*clock, [&] { table.WriteLock(true); });
  EXPECT_EQ(refused.Error, ErrTableWriteLock);
  EXPECT_EQ(refused.Milliseconds, WriteTimeout * 1000u);
  EXPECT_EQ(table.LockStates(), 0);
  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());
  EXPECT_TRUE(table.WriteLock(true));
  EXPECT_EQ(table.LockStates(), lsWriteLocked | lsTransLocked);
  EXPECT_EQ(child.Join(), 0);
}

// The fake clock of UseFakeClock, which also runs a step of the test once,
// at a chosen yield: another process can act in the middle of a wait.
class TSteppingClock final : public TMORVATClock {
 public:
  std::uint32_t TickCount() override { return FClock.TickCount(); }
  void Sleep(std::uint32_t Milliseconds) override { FClock.Sleep(Milliseconds); }
  void Yield() override {
    FClock.Yield();
    if (FClock.Yields() == FStepAt && FStep) std::exchange(FStep, nullptr)();
  }
  rtl::TDateTime Now() override { return FClock.Now(); }

  // Runs Step at the Yields-th yield from now.
  void StepAt(std::uint64_t Yields, std::function<void()> Step) {
    FStepAt = FClock.Yields() + Yields;
    FStep = std::move(Step);
  }
  mtest::TFakeClock& Fake() { return FClock; }

 private:
  mtest::TFakeClock FClock;
  std::uint64_t FStepAt = 0;
  std::function<void()> FStep;
};

// Another process lets go of a lock while this one waits for it: the wait
// ends with the lock, well within its time-out.
TEST_F(LockProcessesTest, AWaitEndsWithTheLockOnceTheOtherProcessLetsGo) {
  struct TCase {
    const char* What;
    TLock Held;
    TLock Asked;
    TMORVATLockStates States;  // of table 1 afterwards
  };
  const std::vector<TCase> cases = {
      {"a reader waits for the writer", {TLock::Write, 1}, {TLock::Read, 1}, lsReadLocked},
      {"WriteLock(true) waits for the transaction byte and reports taking it",
       {TLock::Trans, 1},
       {TLock::WriteWithTrans, 1},
       lsWriteLocked | lsTransLocked},
      {"the transaction write lock waits for a reader",
       {TLock::Read, 2},
       {TLock::DatabaseWrite},
       lsWriteLocked},
  };
  WriteLockFile(EncodeLockFile(1, {"t", "u"}));
  mtest::ChildProcess child([&](mtest::ChildProcess& self) {
    auto locks = Open(NotAsked());
    for (const TCase& c : cases) {
      if (ErrorOf([&] { Take(*locks, c.Held); }) != 0) return 1;
      self.SignalParent();
      if (!self.WaitForParent()) return 2;
      if (ErrorOf([&] { Give(*locks, c.Held); }) != 0) return 3;
      self.SignalParent();
      if (!self.WaitForParent()) return 4;
    }
    return 0;
  });
  auto locks = Open(NotAsked());
  UseFakeClock();  // for its time-outs
  const auto clock = std::make_shared<TSteppingClock>();
  clock->Fake().SetYieldStep(1000);
  Engine().SetClock(clock);
  for (const TCase& c : cases) {
    ASSERT_TRUE(child.WaitForChild()) << c.What;
    // Ten seconds into the wait the other process lets go.
    clock->StepAt(10, [&] {
      child.SignalChild();
      EXPECT_TRUE(child.WaitForChild()) << c.What;
    });
    const std::uint64_t before = clock->Fake().Elapsed();
    // WriteLock(true) took the transaction byte itself.
    EXPECT_TRUE(Take(*locks, c.Asked)) << c.What;
    EXPECT_EQ(clock->Fake().Elapsed() - before, 10000u) << c.What;
    EXPECT_EQ(locks->TableLockManager(0)->LockStates(), c.States) << c.What;
    Give(*locks, c.Asked);
    child.SignalChild();
  }
  EXPECT_EQ(child.Join(), 0);
}

// One process makes its new lock file while another is about to make one:
// the second one's file never replaces the first one's, and it works with
// the first one's table IDs.
TEST_F(LockProcessesTest, TheLoserOfTheRaceToMakeTheLockFileOpensTheWinnersFile) {
  int childExit = -1;
  auto locks = Open([&](rtl::TStringList& Names) {
    // This process found no lock file and lists its tables; meanwhile the
    // other process makes its lock file whole.
    childExit = mtest::RunInChild([&] {
      auto theirs = Open(ListOf({"x", "y"}));
      return theirs->ReadOnly() ? 1 : 0;
    });
    Names.Add("a");
  });
  EXPECT_EQ(childExit, 0);
  EXPECT_FALSE(locks->ReadOnly());
  EXPECT_EQ(ListedNames(*locks), (TNames{"x", "y"}));
  EXPECT_EQ(Contents(), EncodeLockFile(1, {"x", "y"}));
  // No file of the loser stays behind.
  EXPECT_EQ(FolderFiles(), TNames{"morvat.lck"});
  EXPECT_EQ(locks->AddTable("a")->TableID(), 3);
}

TEST_F(LockProcessesTest, ProcessesOpeningANewDatabaseAtOnceMakeOneLockFile) {
  constexpr int Processes = 4;
  std::vector<std::unique_ptr<mtest::ChildProcess>> children;
  for (int i = 0; i < Processes; ++i) {
    children.push_back(std::make_unique<mtest::ChildProcess>([&](mtest::ChildProcess& self) {
      if (!self.WaitForParent()) return 1;
      auto locks = Open(ListOf({"Kunder", "Faktura"}));
      if (locks->ReadOnly()) return 2;
      if (ListedNames(*locks) != TNames{"Kunder", "Faktura"}) return 3;
      return 0;
    }));
  }
  for (auto& child : children)
    child->SignalChild();
  for (auto& child : children)
    EXPECT_EQ(child->Join(), 0);
  EXPECT_EQ(Contents(), EncodeLockFile(1, {"Kunder", "Faktura"}));
  EXPECT_EQ(FolderFiles(), TNames{"morvat.lck"});
}

// Processes add names at the same time; each name gets one ID, and every
// process agrees with the lock file on all of them.
TEST_F(LockProcessesTest, ProcessesAddingTablesAtOnceGetDistinctIDsAndAgree) {
  constexpr int Processes = 4;
  constexpr int NamesEach = 25;
  WriteLockFile(EncodeLockFile(1, {"seed"}));
  const auto nameOf = [](int Process, int N) {
    return "p" + std::to_string(Process) + "_" + std::to_string(N);
  };
  std::vector<std::unique_ptr<mtest::ChildProcess>> children;
  for (int p = 0; p < Processes; ++p) {
    children.push_back(std::make_unique<mtest::ChildProcess>([&, p](mtest::ChildProcess& self) {
      auto locks = Open(NotAsked());
      if (!self.WaitForParent()) return 1;
      std::vector<std::int32_t> ids;
      for (int n = 0; n < NamesEach; ++n)
        ids.push_back(locks->AddTable(nameOf(p, n))->TableID());
      self.SignalParent();
      if (!self.WaitForParent()) return 2;
      // Every process has added its names: the list read now is the file's.
      locks->AddTable("seed");
      std::vector<std::string> inFile;
      const TBytes bytes = Contents();
      if (!DecodeLockFileNames(bytes.data() + 8, bytes.size() - 8, inFile)) return 3;
      if (ListedNames(*locks) != inFile) return 4;
      for (int n = 0; n < NamesEach; ++n)
        if (inFile[static_cast<std::size_t>(ids[n] - 1)] != nameOf(p, n)) return 5;
      return 0;
    }));
  }
  for (auto& child : children)
    child->SignalChild();
  for (auto& child : children)
    ASSERT_TRUE(child->WaitForChild());
  for (auto& child : children)
    child->SignalChild();
  for (auto& child : children)
    EXPECT_EQ(child->Join(), 0);

  auto locks = Open(NotAsked());
  EXPECT_EQ(locks->TableCount(), 1 + Processes * NamesEach);
  for (int p = 0; p < Processes; ++p)
    for (int n = 0; n < NamesEach; ++n)
      EXPECT_GE(locks->FindTable(nameOf(p, n)), 1) << nameOf(p, n);
}

}  // namespace
}  // namespace morvat::lock_manager_test
