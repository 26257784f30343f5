/*
 * Checks the engine's disk routines against real files in a temporary folder, from share modes,
 * locks, deletes and renames to name lookup, listing and error mapping. Opened descriptors are
 * mostly kept in a THandle, which closes them even when an ASSERT leaves the test early. A refusal
 * is checked in two steps, the call's own result and then the thread's last error; since
 * successful calls leave that error alone, it must be read before another call fails, and several
 * tests set it to 0 first so that an older error cannot pass for the new one. Conflicts between
 * processes use a child that takes turns with the parent through signals and reports by its exit
 * code, 0 meaning success.
 */
#include "engine/base/os_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "platform/rtl/string_list.h"
#include "testing/child_process.h"
#include "testing/string_lists.h"
#include "testing/temp_dir.h"

namespace morvat {
namespace {

// The engine's highest lockable byte and the widest range it locks, ending there.
constexpr std::int64_t LastLockByte = std::numeric_limits<std::int64_t>::max() - 1;
constexpr std::int64_t RangeLength = 1'000'000'000;
// The + 1 is there because both ends belong to the range: RangeStart + RangeLength - 1 is
// LastLockByte, which is 2^63 - 2, so RangeStart is 2^63 - 1 - 10^9.
constexpr std::int64_t RangeStart = LastLockByte - RangeLength + 1;

// An open handle that is closed when the test leaves it.
class THandle {
 public:
  // Takes over the handle. An invalid one is accepted as well, so that a refused open can be
  // wrapped at once and asked through Valid().
  explicit THandle(TOSFileHandle Handle) : FHandle(Handle) {}
  ~THandle() { Close(); }
  // A copy would make two owners of one descriptor, and the second close could hit a number that
  // the system has meanwhile given to another file.
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;

  bool Valid() const { return FHandle != InvalidOSFileHandle; }
  TOSFileHandle Get() const { return FHandle; }
  // Resetting the field makes a second call, or the destructor after an explicit Close, do
  // nothing. An invalid handle is not passed on to ClosePhysicalFile either, whose failure would
  // overwrite the last error that many tests read right after a refused open has gone out of
  // scope.
  void Close() {
    if (Valid()) ClosePhysicalFile(FHandle);
    FHandle = InvalidOSFileHandle;
  }

 private:
  TOSFileHandle FHandle;
};

// Create belongs with the share modes because CreatePhysicalFile leaves the file open exclusively,
// so it conflicts just as Exclusive does, and in addition empties the file when it succeeds.
enum class TOpenKind { SharedReadWrite, SharedReadOnly, Exclusive, Create };

// Turns a kind into the ReadOnly and Exclusive arguments, with Temporary and Hidden off. Exclusive
// asks for write access too, so it is refused for a file with the read-only attribute. The caller
// owns the returned handle.
TOSFileHandle OpenAs(const std::string& Name, TOpenKind Kind) {
  switch (Kind) {
    case TOpenKind::SharedReadWrite:
      return OpenPhysicalFile(Name, false, false, false, false);
    case TOpenKind::SharedReadOnly:
      return OpenPhysicalFile(Name, true, false, false, false);
    case TOpenKind::Exclusive:
      return OpenPhysicalFile(Name, false, true, false, false);
    case TOpenKind::Create:
      return CreatePhysicalFile(Name, false, false);
  }
  // The switch has a case for each enumerator, so this is reached only with a value outside the
  // enumeration.
  return InvalidOSFileHandle;
}

// Reads from the beginning with one call, which is enough because a read comes back short only at
// the end of the file. Content beyond 64 bytes is cut off, and the position is left after the
// bytes read. A failure comes back as marker text, so that the comparison in the test prints which
// step went wrong.
std::string ReadAll(TOSFileHandle Handle) {
  std::string text(64, '\0');
  if (SeekPhysicalFile(Handle, 0, 0) != 0) return "<seek failed>";
  const std::int32_t n = ReadPhysicalFile(Handle, text.data(), 64);
  return n < 0 ? "<read failed>" : text.substr(0, static_cast<std::size_t>(n));
}

// Sets a file's last-write time to a local date and time.
void SetLocalWriteTime(const std::string& Name, int Year, int Month, int Day, int Hour, int Minute,
                       int Second) {
  struct tm local = {};
  // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  local.tm_year = Year - 1900;
  local.tm_mon = Month - 1;
  local.tm_mday = Day;
  local.tm_hour = Hour;
  local.tm_min = Minute;
  local.tm_sec = Second;
  // A negative value lets mktime work out from the time zone whether summer time applied. With 0,
  // dates in summer would come out an hour off in zones that have it.
  local.tm_isdst = -1;
  // The first entry is the access time, which UTIME_OMIT leaves as it is; the second is the write
  // time, set to a whole second.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {std::mktime(&local), 0}};
  // A failing ASSERT returns from this helper only; the calling test is marked as failed but runs
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, Name.c_str(), times, 0), 0);
}

using OSFileTest = mtest::TempDirTest;

// ---------------------------------------------------------------------------
// Share modes

TEST_F(OSFileTest, ShareModesBetweenHandlesOfOneProcess) {
  // Each row opens First and keeps it, then tries Second on the same file; SecondOpens says
  // whether both may exist together.
  struct TCase {
    TOpenKind First;
    TOpenKind Second;
    bool SecondOpens;
  };
  const TCase cases[] = {
      {TOpenKind::SharedReadWrite, TOpenKind::SharedReadWrite, true},
      {TOpenKind::SharedReadOnly, TOpenKind::SharedReadWrite, true},
      {TOpenKind::SharedReadWrite, TOpenKind::Exclusive, false},
      {TOpenKind::SharedReadOnly, TOpenKind::Exclusive, false},
      {TOpenKind::Exclusive, TOpenKind::SharedReadOnly, false},
      {TOpenKind::Exclusive, TOpenKind::Exclusive, false},
      {TOpenKind::SharedReadOnly, TOpenKind::Create, false},
      {TOpenKind::Create, TOpenKind::SharedReadWrite, false},
      {TOpenKind::Create, TOpenKind::Create, false},
  };
  int index = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(index);
    // Every row gets a file of its own, so that nothing a previous row did to its file can
    // influence the outcome.
    const std::string name = FTemp.WriteFile("share" + std::to_string(index++) + ".dat", "");
    THandle first(OpenAs(name, c.First));
    ASSERT_TRUE(first.Valid());
    // A read-only handle must refuse the write with -1, so for those rows the content has to come
    // from another open.
    ASSERT_EQ(WritePhysicalFile(first.Get(), "content", 7),
              c.First == TOpenKind::SharedReadOnly ? -1 : 7);
    if (c.First == TOpenKind::SharedReadOnly) {
      // The writer lives only in this block. If it were still open below, it would itself cause
      // the refusal in the rows where Second is Exclusive or Create, and the read-only First would
      // go untested.
      THandle writer(OpenAs(name, TOpenKind::SharedReadWrite));
      ASSERT_EQ(WritePhysicalFile(writer.Get(), "content", 7), 7);
    }

    THandle second(OpenAs(name, c.Second));
    EXPECT_EQ(second.Valid(), c.SecondOpens);
    if (!c.SecondOpens) {
      EXPECT_EQ(OSErrorToEngineError(), ErrAccessDenied);
      // A refused create leaves the content as it was.
      EXPECT_EQ(mtest::TempDir::ReadFile(name), "content");
      // The conflict goes with the first handle.
      first.Close();
      // The same open now succeeds, which shows that the first handle alone stood in its way. In
      // the Create rows this empties the file, so the content has to be compared before this
      // point.
      THandle third(OpenAs(name, c.Second));
      EXPECT_TRUE(third.Valid());
    }
  }
}

TEST_F(OSFileTest, ExclusiveOpenExcludesOtherProcess) {
  const std::string name = FTemp.WriteFile("t.dat", "abc");
  {
    // Held in a block of its own, so that the exclusive open is gone before the second half of the
    // test, where the child needs to open the file.
    THandle held(OpenAs(name, TOpenKind::Exclusive));
    ASSERT_TRUE(held.Valid());
    EXPECT_EQ(mtest::RunInChild([&] {
                if (OpenAs(name, TOpenKind::SharedReadOnly) != InvalidOSFileHandle) return 1;
                if (OSErrorToEngineError() != ErrAccessDenied) return 2;
                if (CreatePhysicalFile(name, false, false) != InvalidOSFileHandle) return 3;
                // Compared after the refused create, since a create that emptied the file before
                // noticing the conflict would show only here.
                return mtest::TempDir::ReadFile(name) == "abc" ? 0 : 4;
              }),
              0);
  }

  // The roles are swapped now: the child holds a shared open between its two signals, and the
  // parent tries its own opens in that time.
  mtest::ChildProcess child([&](mtest::ChildProcess& self) {
    THandle mine(OpenAs(name, TOpenKind::SharedReadOnly));
    if (!mine.Valid()) return 1;
    self.SignalParent();
    if (!self.WaitForParent()) return 2;
    // The close has to come before the signal. Otherwise the parent's exclusive open could run
    // while the child still has the file.
    mine.Close();
    self.SignalParent();
    return 0;
  });
  ASSERT_TRUE(child.WaitForChild());
  EXPECT_FALSE(THandle(OpenAs(name, TOpenKind::Exclusive)).Valid());
  EXPECT_EQ(OSErrorToEngineError(), ErrAccessDenied);
  // A shared open gets along with the child's. The temporary closes at the end of the statement,
  // so it does not stand in the way of the exclusive open further down.
  EXPECT_TRUE(THandle(OpenAs(name, TOpenKind::SharedReadWrite)).Valid());
  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());
  EXPECT_TRUE(THandle(OpenAs(name, TOpenKind::Exclusive)).Valid());
  EXPECT_EQ(child.Join(), 0);
}

TEST_F(OSFileTest, CreateMakesOrEmptiesAFile) {
  const std::string fresh = File("new.dat");
  {
    // Both flags are set, yet the outcome is an ordinary file under the given name. The block
    // closes it before the next create, which would otherwise be refused as a conflict.
    THandle created(CreatePhysicalFile(fresh, true, true));
    ASSERT_TRUE(created.Valid());
    EXPECT_EQ(WritePhysicalFile(created.Get(), "12345", 5), 5);
  }
  EXPECT_EQ(mtest::TempDir::ReadFile(fresh), "12345");
  THandle again(CreatePhysicalFile(fresh, false, false));
  ASSERT_TRUE(again.Valid());
  // Distance 0 from the end gives the size, so 0 means that the five bytes written before are
  // gone.
  EXPECT_EQ(SeekPhysicalFile(again.Get(), 2, 0), 0);
}

// The engine's own temporary names are taken exactly: a claim makes the
// empty file under the name as given, a name in another case is another
// name, and a temporary create opens the claimed file itself.
TEST_F(OSFileTest, TemporaryNamesAreClaimedAndMadeExactly) {
  const std::string name = File("123450.dat");
  // This entry equals the name except for case. The ordinary lookup would take it while 123450.dat
  // is missing; the claim must pass it by and make a second file.
  FTemp.WriteFile("123450.DAT", "other");
  EXPECT_TRUE(ClaimExactPhysicalFileName(name));
  EXPECT_EQ(mtest::TempDir::ReadFile(name), "");
  EXPECT_FALSE(ClaimExactPhysicalFileName(name));
  // The taken name is reported as EEXIST, which maps to the access denied code.
  EXPECT_EQ(OSErrorToEngineError(), ErrAccessDenied);
  {
    THandle created(CreatePhysicalFile(name, /*Temporary=*/true, false));
    ASSERT_TRUE(created.Valid());
    EXPECT_EQ(WritePhysicalFile(created.Get(), "12", 2), 2);
  }
  EXPECT_EQ(mtest::TempDir::ReadFile(name), "12");
  EXPECT_EQ(mtest::TempDir::ReadFile(File("123450.DAT")), "other");
  // A folder that refuses the claim leaves the failure to the create.
  EXPECT_TRUE(ClaimExactPhysicalFileName(File("missing/123450.dat")));
  EXPECT_FALSE(THandle(CreatePhysicalFile(File("missing/123450.dat"), true, false)).Valid());
}

// A held file is deleted while its exclusive holder keeps it open; a name
// that moved to another file and the read-only attribute refuse, and leave
// the file.
TEST_F(OSFileTest, AHeldFileIsDeletedWhileHeld) {
  const std::string name = File("held.dat");
  {
    THandle held(CreatePhysicalFile(name, false, false));
    ASSERT_TRUE(held.Valid());
    EXPECT_EQ(WritePhysicalFile(held.Get(), "abc", 3), 3);
    EXPECT_TRUE(DeleteHeldPhysicalFile(held.Get(), name));
    EXPECT_FALSE(std::filesystem::exists(name));
    // The write left the position at 3, so it goes back to the beginning first. The data stays
    // readable without a name because the system frees a deleted file only when its last
    // descriptor closes.
    EXPECT_EQ(SeekPhysicalFile(held.Get(), 0, 0), 0);
    char bytes[3] = {};
    EXPECT_EQ(ReadPhysicalFile(held.Get(), bytes, 3), 3);
  }
  {
    THandle held(CreatePhysicalFile(name, false, false));
    ASSERT_TRUE(held.Valid());
    // Uses the system call directly, because RenamePhysicalFile would refuse a file that is open.
    // The handle now holds moved.dat, and held.dat is free for a different file.
    ASSERT_EQ(::rename(name.c_str(), File("moved.dat").c_str()), 0);
    FTemp.WriteFile("held.dat", "new");
    EXPECT_FALSE(DeleteHeldPhysicalFile(held.Get(), name));
    EXPECT_EQ(OSErrorToEngineError(), ErrAccessDenied);
    EXPECT_EQ(mtest::TempDir::ReadFile(name), "new");
  }
  {
    // This opens the file written by the previous block. The mode is changed only after the open,
    // as an exclusive open wants write access and would be refused on a read-only file.
    THandle held(OpenAs(name, TOpenKind::Exclusive));
    ASSERT_TRUE(held.Valid());
    ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
    EXPECT_FALSE(DeleteHeldPhysicalFile(held.Get(), name));
    EXPECT_EQ(OSErrorToEngineError(), ErrAccessDenied);
    EXPECT_TRUE(std::filesystem::exists(name));
  }
}

TEST_F(OSFileTest, ReadOnlyAttribute) {
  const std::string name = FTemp.WriteFile("ro.dat", "keep");
  EXPECT_EQ(GetFileReadOnly(name), 0);
  // Mode 0444 takes the write permission from everybody, which is what counts as the read-only
  // attribute.
  ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
  EXPECT_EQ(GetFileReadOnly(name), 1);

  // Refused even where the permissions would let the process write.
  EXPECT_FALSE(THandle(OpenAs(name, TOpenKind::SharedReadWrite)).Valid());
  EXPECT_EQ(OSErrorToEngineError(), ErrAccessDenied);
  EXPECT_FALSE(THandle(CreatePhysicalFile(name, false, false)).Valid());
  EXPECT_FALSE(DeletePhysicalFile(name));
  EXPECT_EQ(OSErrorToEngineError(), ErrAccessDenied);
  EXPECT_EQ(mtest::TempDir::ReadFile(name), "keep");
  EXPECT_TRUE(THandle(OpenAs(name, TOpenKind::SharedReadOnly)).Valid());

  // The previous failure left its own error behind; clearing it shows that the code checked below
  // comes from the missing file.
  SetLastOSError(0);
  EXPECT_EQ(GetFileReadOnly(File("missing.dat")), -1);
  EXPECT_EQ(OSErrorToEngineError(), ErrFileNotFound);
}

// An open, create or delete that races with a delete of the same name must
// end up with the file that the name stands for, as on a system that refuses
// to delete an open file: an open never holds a file that has lost its name,
// and a delete never removes a file that is open. Each handle is checked at
// the end of its time open. A run can only miss the race, never fail falsely.
TEST_F(OSFileTest, RacingDeletesLeaveNoOpenOfAnUnnamedFile) {
  const std::string name = File("churn.dat");
  std::atomic<bool> stop{false};
  // Counts successful opens and is printed when the test fails, to show how much the threads
  // really met.
  std::atomic<int> opened{0};
  std::atomic<int> unnamedWhileOpen{0};
  // Keeps an open for a moment and then asks the descriptor itself whether its file still has a
  // name. A link count of 0 means that somebody deleted the file under the open. An invalid handle
  // is passed over, since losing the race for the name or meeting another open is a normal outcome
  // here.
  auto holdAWhile = [&](THandle& Held) {
    if (!Held.Valid()) return;
    ++opened;
    // Gives the other threads a chance to run their delete while this handle is open.
    std::this_thread::yield();
    struct stat st;
    if (::fstat(Held.Get(), &st) != 0 || st.st_nlink == 0) ++unnamedWhileOpen;
    // Closing here matters in churn: the delete that follows would otherwise be refused because of
    // the thread's own open.
    Held.Close();
  };
  // Two of them, so that a delete also races with another delete and create.
  auto churn = [&] {
    while (!stop) {
      THandle created(CreatePhysicalFile(name, false, false));
      holdAWhile(created);
      // The result is ignored on purpose. The delete may fail because another thread has the file
      // open or has already deleted it, and both are allowed.
      DeletePhysicalFile(name);
    }
  };
  std::thread first(churn);
  std::thread second(churn);
  for (int i = 0; i < 5000; ++i) {
    THandle open(OpenAs(name, TOpenKind::SharedReadOnly));
    holdAWhile(open);
  }
  // Has to come before the joins, as the two threads loop until they see it.
  stop = true;
  first.join();
  second.join();
  EXPECT_EQ(unnamedWhileOpen.load(), 0) << opened.load() << " opens";
}

// ---------------------------------------------------------------------------
// Byte-range locks

TEST_F(OSFileTest, LocksConflictBetweenHandlesOfOneProcess) {
  const std::string name = FTemp.WriteFile("locks.dat", "");
  THandle a(OpenAs(name, TOpenKind::SharedReadWrite));
  THandle b(OpenAs(name, TOpenKind::SharedReadWrite));
  ASSERT_TRUE(a.Valid() && b.Valid());

  // The length comes before the offset, so this locks bytes 100 to 109. The next request, 105 to
  // 114, overlaps it in five bytes and is refused, while 110 to 119 only touches it and is
  // granted.
  EXPECT_TRUE(LockFileRegion(a.Get(), 10, 100));
  EXPECT_FALSE(LockFileRegion(b.Get(), 10, 105));
  EXPECT_EQ(OSErrorToEngineError(), ErrAccessDenied);
  EXPECT_TRUE(LockFileRegion(b.Get(), 10, 110));
  EXPECT_TRUE(UnlockFileRegion(a.Get(), 10, 100));
  // Bytes 100 to 109 are free after the unlock, so the handle that was refused before can take
  // them.
  EXPECT_TRUE(LockFileRegion(b.Get(), 10, 100));

  // The engine's real offsets.
  EXPECT_TRUE(LockFileRegion(a.Get(), RangeLength, RangeStart));
  // Tests both ends of the range held by the other handle: its last byte and its first byte are
  // refused, and the byte just before the first is free.
  EXPECT_FALSE(LockFileRegion(b.Get(), 1, LastLockByte));
  EXPECT_FALSE(LockFileRegion(b.Get(), 1, RangeStart));
  EXPECT_TRUE(LockFileRegion(b.Get(), 1, RangeStart - 1));

  // A read-only handle's lock and a writer's lock exclude each other.
  THandle reader(OpenAs(name, TOpenKind::SharedReadOnly));
  EXPECT_FALSE(LockFileRegion(reader.Get(), 1, LastLockByte));
  // The reader now holds bytes 0 to 4, and the writer's request for byte 4 meets the last of them.
  EXPECT_TRUE(LockFileRegion(reader.Get(), 5, 0));
  EXPECT_FALSE(LockFileRegion(a.Get(), 1, 4));
}

TEST_F(OSFileTest, ClosingOneHandleKeepsTheOthersLocks) {
  const std::string name = FTemp.WriteFile("locks.dat", "");
  THandle a(OpenAs(name, TOpenKind::SharedReadWrite));
  THandle b(OpenAs(name, TOpenKind::SharedReadWrite));
  // A third open does the testing, because a and b would not be refused on bytes that they hold
  // themselves: locks of one open merge.
  THandle probe(OpenAs(name, TOpenKind::SharedReadWrite));
  ASSERT_TRUE(LockFileRegion(a.Get(), 1, 1));
  ASSERT_TRUE(LockFileRegion(b.Get(), 1, 2));

  // Closing another descriptor of the file takes no lock with it.
  THandle(OpenAs(name, TOpenKind::SharedReadOnly)).Close();
  // Traditional POSIX record locks would fail here, since closing one descriptor of a file drops
  // all locks the process has on it. A refused request takes nothing, so the probe can be
  // repeated.
  EXPECT_FALSE(LockFileRegion(probe.Get(), 1, 1));
  EXPECT_FALSE(LockFileRegion(probe.Get(), 1, 2));

  a.Close();
  // Byte 1 went with its holder, while byte 2 is still held through b.
  EXPECT_TRUE(LockFileRegion(probe.Get(), 1, 1));
  EXPECT_FALSE(LockFileRegion(probe.Get(), 1, 2));
}

TEST_F(OSFileTest, LocksConflictBetweenProcesses) {
  const std::string name = FTemp.WriteFile("locks.dat", "");
  THandle held(OpenAs(name, TOpenKind::SharedReadWrite));
  ASSERT_TRUE(LockFileRegion(held.Get(), 1, LastLockByte));

  mtest::ChildProcess child([&](mtest::ChildProcess& self) {
    THandle mine(OpenAs(name, TOpenKind::SharedReadWrite));
    if (LockFileRegion(mine.Get(), 1, LastLockByte)) return 1;
    if (OSErrorToEngineError() != ErrAccessDenied) return 2;
    // The full range ends on the byte that the parent holds and is refused. Moved down by one it
    // ends just before that byte and is granted, so one wrong byte in the range arithmetic would
    // show.
    if (LockFileRegion(mine.Get(), RangeLength, RangeStart)) return 3;
    if (!LockFileRegion(mine.Get(), RangeLength, RangeStart - 1)) return 4;
    self.SignalParent();
    if (!self.WaitForParent()) return 5;
    return LockFileRegion(mine.Get(), 1, LastLockByte) ? 0 : 6;
  });
  ASSERT_TRUE(child.WaitForChild());
  // RangeStart lies inside the range that the child has just locked, so the conflict is seen from
  // the parent's side as well.
  EXPECT_FALSE(LockFileRegion(held.Get(), 1, RangeStart));
  // Unlocked before the signal, because the child asks for this byte as soon as it is woken.
  EXPECT_TRUE(UnlockFileRegion(held.Get(), 1, LastLockByte));
  child.SignalChild();
  EXPECT_EQ(child.Join(), 0);
}

TEST_F(OSFileTest, LockRangesOutsideTheFileSpaceAreRefused) {
  const std::string name = FTemp.WriteFile("locks.dat", "");
  THandle a(OpenAs(name, TOpenKind::SharedReadWrite));
  struct TCase {
    std::int64_t Length;
    std::int64_t Offset;
  };
  // The rows are an empty length, a negative length, a negative offset, and two ranges whose last
  // byte would be 2^63, one past the largest offset: 2 bytes from 2^63 - 1 and 3 bytes from 2^63 -
  // 2.
  const TCase cases[] = {{0, 10}, {-5, 10}, {10, -1}, {2, LastLockByte + 1}, {3, LastLockByte}};
  for (const TCase& c : cases) {
    SetLastOSError(0);
    EXPECT_FALSE(LockFileRegion(a.Get(), c.Length, c.Offset)) << c.Length << " at " << c.Offset;
    EXPECT_EQ(OSErrorToEngineError(), ErrUnknownOSError);
  }
  // The largest range end that is accepted: 2 bytes from 2^63 - 2 end exactly at 2^63 - 1.
  EXPECT_TRUE(LockFileRegion(a.Get(), 2, LastLockByte));
}

// ---------------------------------------------------------------------------
// Delete and rename

TEST_F(OSFileTest, DeleteAndRenameRefusedWhileOpen) {
  const std::string name = FTemp.WriteFile("busy.dat", "data");
  // A shared open must block a delete or rename just as an exclusive one does, so both are tried.
  for (TOpenKind kind : {TOpenKind::SharedReadOnly, TOpenKind::Exclusive}) {
    THandle open(OpenAs(name, kind));
    ASSERT_TRUE(open.Valid());
    EXPECT_FALSE(DeletePhysicalFile(name));
    EXPECT_EQ(OSErrorToEngineError(), ErrAccessDenied);
    EXPECT_FALSE(RenamePhysicalFile(name, File("moved.dat")));
    EXPECT_EQ(OSErrorToEngineError(), ErrAccessDenied);
    EXPECT_EQ(mtest::TempDir::ReadFile(name), "data");
    EXPECT_FALSE(std::filesystem::exists(File("moved.dat")));
  }

  mtest::ChildProcess child([&](mtest::ChildProcess& self) {
    THandle mine(OpenAs(name, TOpenKind::SharedReadOnly));
    self.SignalParent();
    // The handle stays open until the parent's signal. Its validity goes into the exit code, since
    // a child that never got the file open would not have caused the refusals in the parent.
    return self.WaitForParent() && mine.Valid() ? 0 : 1;
  });
  ASSERT_TRUE(child.WaitForChild());
  EXPECT_FALSE(DeletePhysicalFile(name));
  EXPECT_EQ(OSErrorToEngineError(), ErrAccessDenied);
  EXPECT_FALSE(RenamePhysicalFile(name, File("moved.dat")));
  EXPECT_EQ(OSErrorToEngineError(), ErrAccessDenied);
  child.SignalChild();
  EXPECT_EQ(child.Join(), 0);

  // Join has returned, so the child has ended and its open with it; only now can the rename go
  // through.
  EXPECT_TRUE(RenamePhysicalFile(name, File("moved.dat")));
  EXPECT_EQ(mtest::TempDir::ReadFile(File("moved.dat")), "data");
  EXPECT_TRUE(DeletePhysicalFile(File("moved.dat")));
  EXPECT_FALSE(std::filesystem::exists(File("moved.dat")));
  EXPECT_FALSE(DeletePhysicalFile(File("moved.dat")));
  EXPECT_EQ(OSErrorToEngineError(), ErrFileNotFound);
}

// A file held exclusively is renamed by its holder and stays held under the
// new name: other opens of either name are refused. A handle that does not
// hold the file, or a target that exists, is refused.
TEST_F(OSFileTest, AHeldFileIsRenamedByItsHolderAndStaysHeld) {
  const std::string name = FTemp.WriteFile("held.dat", "data");
  const std::string other = FTemp.WriteFile("other.dat", "other");
  THandle held(OpenAs(name, TOpenKind::Exclusive));
  ASSERT_TRUE(held.Valid());
  // The handle holds held.dat and not the file named here. The second refusal has another cause, a
  // target that exists, but both map to the same engine code.
  EXPECT_FALSE(RenameHeldPhysicalFile(held.Get(), other, File("moved.dat")));
  EXPECT_EQ(OSErrorToEngineError(), ErrAccessDenied);
  EXPECT_FALSE(RenameHeldPhysicalFile(held.Get(), name, other));
  EXPECT_EQ(OSErrorToEngineError(), ErrAccessDenied);
  EXPECT_EQ(mtest::TempDir::ReadFile(other), "other");

  ASSERT_TRUE(RenameHeldPhysicalFile(held.Get(), name, File("moved.dat")));
  EXPECT_FALSE(std::filesystem::exists(name));
  // The hold belongs to the open file and not to its name, so opens under the new name must still
  // be refused.
  for (TOpenKind kind : {TOpenKind::SharedReadOnly, TOpenKind::Exclusive}) {
    THandle second(OpenAs(File("moved.dat"), kind));
    EXPECT_FALSE(second.Valid());
    EXPECT_EQ(OSErrorToEngineError(), ErrAccessDenied);
  }
  mtest::ChildProcess child([&](mtest::ChildProcess&) {
    THandle mine(OpenAs(File("moved.dat"), TOpenKind::SharedReadOnly));
    return mine.Valid() || OSErrorToEngineError() != ErrAccessDenied ? 1 : 0;
  });
  EXPECT_EQ(child.Join(), 0);
  // Writes through the handle land in the renamed file.
  ASSERT_EQ(WritePhysicalFile(held.Get(), "DATA", 4), 4);
  held.Close();
  EXPECT_EQ(mtest::TempDir::ReadFile(File("moved.dat")), "DATA");
}

// Two held files exchange their names in one step and stay held: another
// process is refused under either name. A handle that does not hold its
// file alone, or a name that is not its handle's file, is refused with both
// names left as they were.
TEST_F(OSFileTest, TwoHeldFilesExchangeTheirNamesAndStayHeld) {
  const std::string first = FTemp.WriteFile("first.dat", "first");
  const std::string second = FTemp.WriteFile("second.dat", "second");
  const std::string other = FTemp.WriteFile("other.dat", "other");
  THandle held(OpenAs(first, TOpenKind::Exclusive));
  THandle otherHeld(OpenAs(second, TOpenKind::Exclusive));
  // The file is opened shared twice, so that the handle used in the second row is truly not its
  // only open.
  THandle shared(OpenAs(other, TOpenKind::SharedReadOnly));
  THandle sharedToo(OpenAs(other, TOpenKind::SharedReadOnly));
  ASSERT_TRUE(held.Valid() && otherHeld.Valid() && shared.Valid() && sharedToo.Valid());
  struct TCase {
    const char* Name;
    TOSFileHandle Handle;
    std::string FileName;
    TOSFileHandle OtherHandle;
    std::string OtherName;
  };
  // Each row breaks one condition: the first name belongs to a file its handle does not hold, the
  // second handle is not alone on its file, or both sides are the same file.
  for (const TCase& c : {TCase{"name of another file", held.Get(), other, otherHeld.Get(), second},
                         TCase{"shared with another open", held.Get(), first, shared.Get(), other},
                         TCase{"one file twice", held.Get(), first, held.Get(), first}}) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(ExchangeHeldPhysicalFiles(c.Handle, c.FileName, c.OtherHandle, c.OtherName));
    EXPECT_NE(OSErrorToEngineError(), 0);
  }
  // A refusal halfway through an exchange would show here as swapped or missing names.
  EXPECT_EQ(mtest::TempDir::ReadFile(first), "first");
  EXPECT_EQ(mtest::TempDir::ReadFile(second), "second");
  EXPECT_EQ(mtest::TempDir::ReadFile(other), "other");

  ASSERT_TRUE(ExchangeHeldPhysicalFiles(held.Get(), first, otherHeld.Get(), second));
  mtest::ChildProcess child([&](mtest::ChildProcess&) {
    for (const std::string& name : {first, second}) {
      THandle mine(OpenAs(name, TOpenKind::SharedReadOnly));
      if (mine.Valid() || OSErrorToEngineError() != ErrAccessDenied) return 1;
    }
    return 0;
  });
  EXPECT_EQ(child.Join(), 0);
  // Each handle writes to its own file, under the other's name now.
  ASSERT_EQ(WritePhysicalFile(held.Get(), "FIRST", 5), 5);
  ASSERT_EQ(WritePhysicalFile(otherHeld.Get(), "SECOND", 6), 6);
  held.Close();
  otherHeld.Close();
  // The contents are crossed: what was written through the handle opened as first.dat is now found
  // under second.dat, and the other way round.
  EXPECT_EQ(mtest::TempDir::ReadFile(second), "FIRST");
  EXPECT_EQ(mtest::TempDir::ReadFile(first), "SECOND");
}

TEST_F(OSFileTest, RenameNeverReplacesAnExistingFile) {
  const std::string from = FTemp.WriteFile("from.dat", "from");
  FTemp.WriteFile("to.dat", "to");
  FTemp.WriteFile("Other.DAT", "other");
  // The first target exists exactly as given. The second exists only as Other.DAT, so it is
  // refused only if the target is looked up without regard to case.
  for (const char* target : {"to.dat", "other.dat"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(RenamePhysicalFile(from, File(target)));
    EXPECT_EQ(OSErrorToEngineError(), ErrAccessDenied);
  }
  EXPECT_EQ(mtest::TempDir::ReadFile(from), "from");
  EXPECT_EQ(mtest::TempDir::ReadFile(File("to.dat")), "to");
  EXPECT_EQ(mtest::TempDir::ReadFile(File("Other.DAT")), "other");

  // A change of case of the file's own name is no replacement.
  EXPECT_TRUE(RenamePhysicalFile(from, File("FROM.dat")));
  EXPECT_EQ(mtest::TempDir::ReadFile(File("FROM.dat")), "from");
  EXPECT_FALSE(std::filesystem::exists(from));
}

TEST_F(OSFileTest, RenameAcrossFileSystemsMovesTheFile) {
  struct stat here;
  struct stat there;
  // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
  char pattern[] = "/dev/shm/morvat-move-XXXXXX";
  if (::stat(Dir().c_str(), &here) != 0 || ::mkdtemp(pattern) == nullptr)
    GTEST_SKIP() << "no second file system";
  const std::string other = pattern;
  // Removes the second folder however the test ends, also by a failed ASSERT or by the skip below.
  // It is created only after mkdtemp has succeeded, so the path is a folder made by this test.
  struct TRemove {
    std::string Path;
    ~TRemove() { std::filesystem::remove_all(Path); }
  } remove{other};
  ASSERT_EQ(::stat(other.c_str(), &there), 0);
  // With equal device numbers a plain rename would do, and the copying move would not be
  // exercised.
  if (here.st_dev == there.st_dev) GTEST_SKIP() << "no second file system";

  // The file is 200,003 bytes long and ends in different characters, so a copy that stops early or
  // loses its last part does not compare equal.
  const std::string from = FTemp.WriteFile("from.dat", std::string(200000, 'x') + "end");
  // Mode and write time get distinctive values, so that the checks after the move show whether
  // they were carried over to the copy.
  ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
  SetLocalWriteTime(from, 2020, 6, 1, 12, 0, 0);
  const std::int32_t age = GetPhysicalFileAge(from);

  const std::string taken = other + "/taken.dat";
  std::filesystem::copy_file(FTemp.WriteFile("taken.dat", "t"), taken);
  // The rule against replacing a file has to hold for the copying move too, and the source must
  // survive the refusal.
  EXPECT_FALSE(RenamePhysicalFile(from, taken));
  EXPECT_EQ(mtest::TempDir::ReadFile(taken), "t");
  EXPECT_TRUE(std::filesystem::exists(from));

  const std::string to = other + "/to.dat";
  ASSERT_TRUE(RenamePhysicalFile(from, to));
  EXPECT_FALSE(std::filesystem::exists(from));
  EXPECT_EQ(mtest::TempDir::ReadFile(to), std::string(200000, 'x') + "end");
  EXPECT_EQ(GetPhysicalFileAge(to), age);
  ASSERT_EQ(::stat(to.c_str(), &there), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(there.st_mode & 07777, 0640u);
  // No temporary copy is left behind.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(other))
    left.push_back(entry.path().filename().string());
  // A directory iterator gives no particular order, so the names are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"taken.dat", "to.dat"}));
}

// ---------------------------------------------------------------------------
// Transfers and positions

TEST_F(OSFileTest, ReadWriteSeekAndTruncate) {
  THandle h(CreatePhysicalFile(File("t.dat"), false, false));
  ASSERT_TRUE(h.Valid());
  EXPECT_EQ(WritePhysicalFile(h.Get(), "0123456789", 10), 10);
  char buffer[16] = {};
  EXPECT_EQ(ReadPhysicalFile(h.Get(), buffer, 16), 0);  // at the end: 0, not -1
  // The size is 10, so 4 back from the end is position 6, and the next read gets the four bytes
  // that remain.
  EXPECT_EQ(SeekPhysicalFile(h.Get(), 2, -4), 6);
  EXPECT_EQ(ReadPhysicalFile(h.Get(), buffer, 16), 4);  // short at the end
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(SeekPhysicalFile(h.Get(), 0, 3), 3);
  // Counted from the current position, 3 + 2 = 5. The truncation then cuts there and leaves 01234.
  EXPECT_EQ(SeekPhysicalFile(h.Get(), 1, 2), 5);
  EXPECT_TRUE(TruncatePhysicalFile(h.Get()));
  EXPECT_TRUE(FlushPhysicalFile(h.Get()));
  EXPECT_EQ(SeekPhysicalFile(h.Get(), 2, 0), 5);
  EXPECT_EQ(ReadAll(h.Get()), "01234");
  // Beyond the end a write extends the file with zeros.
  EXPECT_EQ(SeekPhysicalFile(h.Get(), 0, 7), 7);
  EXPECT_EQ(WritePhysicalFile(h.Get(), "x", 1), 1);
  // The length 8 is given explicitly, because a string built from the literal alone would stop at
  // its first zero byte. It is made up of 5 old bytes, 2 zeros and the x.
  EXPECT_EQ(ReadAll(h.Get()), std::string("01234\0\0x", 8));
}

TEST_F(OSFileTest, FailedSeekLeavesThePosition) {
  THandle h(CreatePhysicalFile(File("t.dat"), false, false));
  ASSERT_EQ(WritePhysicalFile(h.Get(), "0123456789", 10), 10);
  ASSERT_EQ(SeekPhysicalFile(h.Get(), 0, 4), 4);
  struct TCase {
    std::int32_t Origin;
    std::int64_t Distance;
  };
  // With position 4 and size 10, the first three rows each lead to -1: 0 - 1, 4 - 5 and 10 - 11.
  // The fourth goes beyond the largest offset, and the last has an origin that does not exist.
  const TCase cases[] = {
      {0, -1}, {1, -5}, {2, -11}, {1, std::numeric_limits<std::int64_t>::max()}, {3, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Origin);
    SetLastOSError(0);
    EXPECT_EQ(SeekPhysicalFile(h.Get(), c.Origin, c.Distance), -1);
    EXPECT_EQ(OSErrorToEngineError(), ErrUnknownOSError);
    // Distance 0 from the current position reports the position without moving it.
    EXPECT_EQ(SeekPhysicalFile(h.Get(), 1, 0), 4);
  }
  char c = 0;
  // Reading a byte confirms that the true position of the descriptor is still 4, and not only the
  // number reported.
  EXPECT_EQ(ReadPhysicalFile(h.Get(), &c, 1), 1);
  EXPECT_EQ(c, '4');
}

TEST_F(OSFileTest, ClosedHandleMapsToInvalidHandle) {
  // A plain handle instead of a THandle, because the test needs the number after the close. No
  // other open may get that number before the loop ends, or the calls would reach its file.
  TOSFileHandle h = CreatePhysicalFile(File("t.dat"), false, false);
  ASSERT_TRUE(ClosePhysicalFile(h));
  char c;
  // Every entry returns true for success, whatever the routine's own failure value is, so that one
  // EXPECT_FALSE fits them all.
  const std::function<bool()> calls[] = {
      [&] { return ClosePhysicalFile(h); },
      [&] { return ReadPhysicalFile(h, &c, 1) != -1; },
      [&] { return WritePhysicalFile(h, "x", 1) != -1; },
      [&] { return SeekPhysicalFile(h, 0, 0) != -1; },
      [&] { return TruncatePhysicalFile(h); },
      [&] { return FlushPhysicalFile(h); },
      [&] { return LockFileRegion(h, 1, 0); },
  };
  for (const auto& call : calls) {
    SetLastOSError(0);
    EXPECT_FALSE(call());
    EXPECT_EQ(OSErrorToEngineError(), ErrInvalidFileHandle);
  }
}

// ---------------------------------------------------------------------------
// Names, existence, age and listing

TEST_F(OSFileTest, NamesResolveWithoutCaseAndWithEitherDelimiter) {
  std::filesystem::create_directory(File("Sub"));
  FTemp.WriteFile("Sub/Customer.DAT", "cust");
  // The literal is split after the hex escape because the b that follows is a hex digit too and
  // would be taken into the escape.
  FTemp.WriteFile(
      "Sub/k\xC3\xB8"
      "bmand.dat",
      "shop");  // "købmand.dat" on disk

  const std::string viaBackslash = Dir() + "\\Sub\\customer.dat";
  // The name the file is found under; the folder is never resolved, and a
  // name that matches nothing stays as given. Nothing counts as failed.
  SetLastOSError(0);
  EXPECT_EQ(ResolvePhysicalFileName(viaBackslash), File("Sub/Customer.DAT"));
  // The folder on disk is Sub, so nothing is found under sub and the name comes back as given:
  // only the last part is matched without case.
  EXPECT_EQ(ResolvePhysicalFileName(Dir() + "/sub/customer.dat"), Dir() + "/sub/customer.dat");
  EXPECT_EQ(ResolvePhysicalFileName(File("Sub\\none.dat")), File("Sub/none.dat"));
  EXPECT_EQ(ResolvePhysicalFileName(""), "");
  // A name that matches nothing is an ordinary answer of the lookup, so the 0 set above must still
  // be there.
  EXPECT_EQ(GetLastOSError(), 0);
  THandle h(OpenAs(viaBackslash, TOpenKind::SharedReadOnly));
  ASSERT_TRUE(h.Valid());
  EXPECT_EQ(ReadAll(h.Get()), "cust");
  h.Close();
  EXPECT_TRUE(PhysicalFileExists(File("Sub/CUSTOMER.dat")));
  EXPECT_EQ(GetFileReadOnly(File("Sub/customer.Dat")), 0);
  // Engine names are Windows-1252: ø is 0xF8, Ø 0xD8.
  THandle shop(OpenAs(File("Sub/K\xD8"
                           "BMAND.DAT"),
                      TOpenKind::SharedReadOnly));
  // Two steps have to work together here: 0xD8 must equal 0xF8 without case, and the engine byte
  // must be matched with the two UTF-8 bytes of the name on disk.
  ASSERT_TRUE(shop.Valid());
  EXPECT_EQ(ReadAll(shop.Get()), "shop");
  shop.Close();

  // Creating empties the existing file of another case rather than adding one.
  THandle created(CreatePhysicalFile(Dir() + "/sub/CUSTOMER.DAT", false, false));
  EXPECT_FALSE(created.Valid());  // the folder itself is not resolved
  created.Close();
  THandle emptied(CreatePhysicalFile(Dir() + "/Sub\\CUSTOMER.dat", false, false));
  ASSERT_TRUE(emptied.Valid());
  emptied.Close();
  // The file keeps the spelling it had on disk although the create named it differently, and no
  // second entry appears.
  EXPECT_EQ(mtest::TempDir::ReadFile(File("Sub/Customer.DAT")), "");
  EXPECT_FALSE(std::filesystem::exists(File("Sub/CUSTOMER.dat")));

  // New files take the name as given, in UTF-8.
  THandle fresh(CreatePhysicalFile(File("Sub\\\xC6"
                                        "ble.dat"),
                                   false, false));
  ASSERT_TRUE(fresh.Valid());
  EXPECT_TRUE(
      std::filesystem::exists(File("Sub/\xC3\x86"
                                   "ble.dat")));

  EXPECT_TRUE(DeletePhysicalFile(File("Sub/customer.dat")));
  EXPECT_FALSE(std::filesystem::exists(File("Sub/Customer.DAT")));
}

TEST_F(OSFileTest, OverlongNamesAreRefused) {
  std::string deep = Dir();
  // 2500 characters as engine text, but 4500 bytes as UTF-8.
  for (int i = 0; i < 500; ++i)
    deep += "/\xE6\xE6\xE6\xE6";
  // PATH_MAX is 4096 on Linux. The first name is too long in either form, but the second exceeds
  // it only as UTF-8, so a check on the length of the engine text would let it through.
  const std::string names[] = {Dir() + "/" + std::string(5000, 'a'), deep};
  const std::string plain = FTemp.WriteFile("plain.dat", "p");
  for (const std::string& name : names) {
    rtl::TStringList list;
    list.Add("stale");
    const std::function<bool()> calls[] = {
        [&] { return OpenAs(name, TOpenKind::SharedReadOnly) != InvalidOSFileHandle; },
        [&] { return CreatePhysicalFile(name, false, false) != InvalidOSFileHandle; },
        [&] { return DeletePhysicalFile(name); },
        [&] { return RenamePhysicalFile(name, plain); },
        [&] { return RenamePhysicalFile(plain, name); },
        [&] { return GetFileReadOnly(name) != -1; },
        [&] { return GetPhysicalFileAge(name) != -1; },
        [&] { return PhysicalFileExists(name); },
        [&] {
          // ListFileNames returns nothing, so leftover entries stand for a failure here. The stale
          // entry must be cleared even though the mask is refused.
          ListFileNames(list, name + "/*", true);
          return list.Count() > 0;
        },
    };
    for (const auto& call : calls) {
      SetLastOSError(0);
      EXPECT_FALSE(call());
      // The errno itself is compared as well, since ErrUnknownOSError is also what error 0 maps to
      // and would not show that an error was set.
      EXPECT_EQ(GetLastOSError(), ENAMETOOLONG);
      EXPECT_EQ(OSErrorToEngineError(), ErrUnknownOSError);
    }
  }
  // The file was both source and target of refused renames and must have come through unchanged.
  EXPECT_EQ(mtest::TempDir::ReadFile(plain), "p");
}

TEST_F(OSFileTest, ExistenceAndAge) {
  struct TCase {
    int Year, Month, Day, Hour, Minute, Second;
    std::int32_t Age;
  };
  // Joins the date in the high and the time in the low 16 bits. The shift is done unsigned,
  // because dates from 2044 on reach the sign bit.
  auto packed = [](std::uint32_t date, std::uint32_t time) {
    return static_cast<std::int32_t>(date << 16 | time);
  };
  // Years count from 1980 and seconds in steps of two: 2024 gives 44, 30 seconds give 15, and a
  // single second gives 0. For 2050 the year is 70, and 70 << 9 is 35840, which sets the top bit
  // of the date and so makes the packed value negative.
  const TCase cases[] = {
      {2024, 3, 15, 13, 45, 30, packed((44 << 9) | (3 << 5) | 15, (13 << 11) | (45 << 5) | 15)},
      {1980, 1, 1, 0, 0, 1, packed((0 << 9) | (1 << 5) | 1, 0)},
      // From 2044 on the packed value is negative, yet valid.
      {2050, 12, 31, 23, 59, 58, packed((70 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29)},
      // Before 1980 there is no DOS time, but the file still exists.
      {1979, 12, 31, 23, 59, 59, -1},
      {1970, 1, 2, 0, 0, 0, -1},
  };
  const std::string name = FTemp.WriteFile("aged.dat", "");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Year);
    SetLocalWriteTime(name, c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second);
    EXPECT_EQ(GetPhysicalFileAge(name), c.Age);
    // Existence must not be derived from the age, which is -1 for the last two rows although the
    // file is there.
    EXPECT_TRUE(PhysicalFileExists(name));
  }

  std::filesystem::create_directory(File("folder"));
  EXPECT_FALSE(PhysicalFileExists(File("folder")));
  EXPECT_EQ(GetPhysicalFileAge(File("folder")), -1);
  EXPECT_FALSE(PhysicalFileExists(File("missing.dat")));
  EXPECT_EQ(OSErrorToEngineError(), ErrFileNotFound);
  EXPECT_FALSE(THandle(OpenAs(File("folder"), TOpenKind::SharedReadOnly)).Valid());
  EXPECT_FALSE(THandle(OpenAs(File("missing.dat"), TOpenKind::SharedReadOnly)).Valid());
  EXPECT_EQ(OSErrorToEngineError(), ErrFileNotFound);
}

// A name is taken as given when it exists, also as a link to nothing, and
// only a missing name is looked for in another case: every check and the
// open agree on which entry a name stands for, and on the error of none.
TEST_F(OSFileTest, ChecksAndOpenFindTheSameEntry) {
  FTemp.WriteFile("Data.dat", "data");
  const std::string locked = FTemp.WriteFile("Locked.dat", "locked");
  ::chmod(locked.c_str(), 0444);
  std::filesystem::create_directory(File("Folder"));
  std::filesystem::create_symlink(File("Data.dat"), File("linked"));
  std::filesystem::create_symlink(File("nowhere"), File("dangling"));
  // A link to nothing whose name another file has in another case.
  FTemp.WriteFile("Twin.dat", "twin");
  std::filesystem::create_symlink(File("nowhere"), File("twin.dat"));

  struct TCase {
    const char* Name;
    const char* Content;  // read through the open; null when neither it
                          // nor PhysicalFileExists succeeds
    std::int32_t Error;   // their error then
    bool Folder;          // PhysicalDirectoryExists
    std::int32_t ReadOnly;
  };
  // TWIN.DAT equals both Twin.dat and the dangling twin.dat without case and has to reach the one
  // with content, while twin.dat exists as given and stays a link to nothing. Data.dat/inner gives
  // ENOTDIR because a file stands where a folder is needed.
  const TCase cases[] = {
      {"Data.dat", "data", 0, false, 0},
      {"DATA.dat", "data", 0, false, 0},
      {"linked", "data", 0, false, 0},
      {"LINKED", "data", 0, false, 0},
      {"locked.DAT", "locked", 0, false, 1},
      {"Folder", nullptr, EISDIR, true, 0},
      {"folder", nullptr, EISDIR, true, 0},
      {"missing.dat", nullptr, ENOENT, false, -1},
      {"dangling", nullptr, ENOENT, false, -1},
      {"DANGLING", nullptr, ENOENT, false, -1},
      {"twin.dat", nullptr, ENOENT, false, -1},
      {"TWIN.DAT", "twin", 0, false, 0},
      {"Data.dat/inner", nullptr, ENOTDIR, false, -1},
      {"nofolder/x.dat", nullptr, ENOENT, false, -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = File(c.Name);
    const bool file = c.Content != nullptr;
    SetLastOSError(0);
    EXPECT_EQ(PhysicalFileExists(name), file);
    // The rows that succeed expect 0, which checks that a successful call, even one that had to
    // search for another case, leaves no error behind.
    EXPECT_EQ(GetLastOSError(), c.Error);
    EXPECT_EQ(GetPhysicalFileAge(name) != -1, file);
    EXPECT_EQ(PhysicalDirectoryExists(name), c.Folder);
    EXPECT_EQ(GetFileReadOnly(name), c.ReadOnly);
    // Cleared once more, because the checks in between may have failed and left errors of their
    // own.
    SetLastOSError(0);
    THandle h(OpenAs(name, TOpenKind::SharedReadOnly));
    EXPECT_EQ(GetLastOSError(), c.Error);
    ASSERT_EQ(h.Valid(), file);
    if (file) {
      EXPECT_EQ(ReadAll(h.Get()), c.Content);
    }
  }
  ::chmod(locked.c_str(), 0644);
}

// One folder or file by whatever path, link or case of its last part; a
// missing name is nothing, not even itself.
TEST_F(OSFileTest, SameFileByAnyPathAndFlushedFolders) {
  std::filesystem::create_directories(File("Data/Sub"));
  std::filesystem::create_directory_symlink(File("Data"), File("link"));
  FTemp.WriteFile("Data/kunder.dat", "");
  struct TCase {
    std::string Left;
    std::string Right;
    bool Same;
  };
  // In the third row DATA does not exist, and folders are taken as given, so the path fails
  // although .. would lead straight back out. In the fifth, link/Sub/.. is the folder Data, and
  // only the file name differs in case.
  const TCase cases[] = {
      {File("Data"), File("Data/Sub/.."), true},
      {File("Data"), File("link"), true},
      {File("Data\\Sub"), File("DATA/../Data/Sub"), false},
      {File("Data/Sub"), File("link/SUB"), true},
      {File("Data/kunder.dat"), File("link/Sub/../KUNDER.DAT"), true},
      {File("Data"), File("Data/Sub"), false},
      {File("missing"), File("missing"), false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(SamePhysicalFile(c.Left, c.Right), c.Same) << c.Left << " " << c.Right;

  EXPECT_TRUE(FlushPhysicalFolder(File("Data")));
  EXPECT_TRUE(FlushPhysicalFolder(""));
  EXPECT_FALSE(FlushPhysicalFolder(File("missing")));
  EXPECT_EQ(OSErrorToEngineError(), ErrFileNotFound);
}

TEST_F(OSFileTest, ListFileNamesListsMatchingPlainFiles) {
  for (const char* name : {"a.dat", "B.DAT", "c.txt", "noext", ".hidden.dat", "d.data", "x.y.dat",
                           "k\xC3\xB8"
                           "b.dat",
                           "sub/inner.dat"}) {
    // Needed for sub/inner.dat, whose folder does not exist yet; for the other names the folder is
    // there and the call changes nothing.
    std::filesystem::create_directories(std::filesystem::path(File(name)).parent_path());
    FTemp.WriteFile(name, "");
  }
  // Folder, link and pipe all have names that match *.dat. Only the link is expected in the lists,
  // since it leads to a plain file.
  std::filesystem::create_directory(File("folder.dat"));
  std::filesystem::create_symlink(File("a.dat"), File("link.dat"));
  ::mkfifo(File("pipe.dat").c_str(), 0644);

  struct TCase {
    const char* Pattern;
    bool WithExtensions;
    std::vector<std::string> Expected;
  };
  // The expected names are in byte order, capitals first, to match the sort below. d.data must not
  // match *.dat, noext matches *.* because the ending .* also accepts names without an extension,
  // and x.y.dat loses only its last extension.
  const TCase cases[] = {
      {"*.dat",
       true,
       {"B.DAT", "a.dat",
        "k\xF8"
        "b.dat",
        "link.dat", "x.y.dat"}},
      {"*.DAT",
       false,
       {"B", "a",
        "k\xF8"
        "b",
        "link", "x.y"}},
      {"?.dat", true, {"B.DAT", "a.dat"}},
      {"*.*",
       false,
       {"B", "a", "c", "d",
        "k\xF8"
        "b",
        "link", "noext", "x.y"}},
      {"noext.*", true, {"noext"}},
      {"K\xD8*",
       true,
       {"k\xF8"
        "b.dat"}},
      {"*.zip", true, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Pattern);
    rtl::TStringList list;
    list.Add("stale");
    ListFileNames(list, Dir() + "\\" + c.Pattern, c.WithExtensions);
    std::vector<std::string> names = mtest::ListStrings(list);
    // The list has the order in which the system returns the entries, which is not fixed, so it is
    // sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.Expected);
  }

  rtl::TStringList list;
  list.Add("stale");
  ListFileNames(list, File("missing/*.dat"), true);
  // The list is emptied even when the folder cannot be read, so a caller does not mistake old
  // names for a result.
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(OSErrorToEngineError(), ErrFileNotFound);
}

// ---------------------------------------------------------------------------
// Errors

TEST(OSErrorTest, ErrnoMapsToEngineCodes) {
  // EWOULDBLOCK and EAGAIN are the same number on Linux and may differ elsewhere, so both are
  // listed. Error 0 has no code for success; it falls under the unknown errors like other unlisted
  // numbers.
  const std::pair<int, TMORVATErrorCode> cases[] = {
      {ENOENT, ErrFileNotFound},     {ENOTDIR, ErrFileNotFound},     {EMFILE, ErrTooManyFilesOpen},
      {ENFILE, ErrTooManyFilesOpen}, {EACCES, ErrAccessDenied},      {EPERM, ErrAccessDenied},
      {EEXIST, ErrAccessDenied},     {EWOULDBLOCK, ErrAccessDenied}, {EAGAIN, ErrAccessDenied},
      {EBUSY, ErrAccessDenied},      {EBADF, ErrInvalidFileHandle},  {ENOMEM, ErrOutOfMemory},
      {EXDEV, ErrFileMoved},         {EINVAL, ErrUnknownOSError},    {ENOSPC, ErrUnknownOSError},
      {EIO, ErrUnknownOSError},      {0, ErrUnknownOSError},
  };
  for (const auto& [error, code] : cases) {
    SetLastOSError(error);
    EXPECT_EQ(GetLastOSError(), error);
    EXPECT_EQ(OSErrorToEngineError(), code) << "errno " << error;
  }
}

TEST(OSErrorTest, LastErrorBelongsToTheThread) {
  SetLastOSError(EBADF);
  std::int32_t seen = -1;
  // The join at the end of this statement comes before seen is read, so the two threads do not
  // touch it at the same time.
  std::thread([&] {
    seen = GetLastOSError();
    SetLastOSError(ENOENT);
  }).join();
  // A new thread starts with 0 and not with the error of the thread that started it. In the other
  // direction, the ENOENT set there must not replace EBADF here.
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(GetLastOSError(), EBADF);
}

TEST(OSErrorTest, MessageTextOfAnErrorNumber) {
  EXPECT_EQ(GetOSErrorMessage(ENOENT), u"No such file or directory");
  // A number the system does not know must still give some text, so that a message built from it
  // is not blank.
  EXPECT_FALSE(GetOSErrorMessage(123456).empty());
  EXPECT_LE(GetOSErrorMessage(EIO).size(), 256u);
}

}  // namespace
}  // namespace morvat
