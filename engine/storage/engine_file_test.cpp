#include "engine/storage/engine_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/os_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/shared_file.h"
#include "engine/storage/test_engine.h"
#include "testing/child_process.h"
#include "testing/engine/faulty_file.h"

namespace morvat {
namespace {

// Matches a call that raises the engine error naming the file.
auto Raises(TMORVATErrorCode Code, const std::string& FileName) {
  return testing::Throws<EMORVATEngineError>(
      testing::AllOf(testing::Property(&EMORVATEngineError::ErrorCode, Code),
                     testing::Property(&EMORVATEngineError::ErrorTableName, FileName)));
}

// An engine file in memory or on disk.
class EngineFileTest : public mtest::EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::string Name(std::string_view Bare) const {
    return GetParam() ? "Memory/" + std::string(Bare) : File(Bare);
  }
  std::unique_ptr<TMORVATEngineFile> NewFile(std::string_view Bare) const {
    auto file = std::make_unique<TMORVATEngineFile>();
    file->SetInMemory(GetParam());
    file->SetFileName(Name(Bare));
    return file;
  }
  // A created file holding Count bytes, left open at its end.
  std::unique_ptr<TMORVATEngineFile> Made(std::string_view Bare, std::int32_t Count) const {
    auto file = NewFile(Bare);
    file->CreateFile();
    const std::vector<char> bytes(static_cast<std::size_t>(Count), 'x');
    file->Write(bytes.data(), Count);
    return file;
  }
};

TEST_P(EngineFileTest, OpenCloseAndTheRegistryErrors) {
  auto file = NewFile("a.dat");
  EXPECT_FALSE(file->Exists());
  EXPECT_THAT([&] { file->OpenFile(); }, Raises(ErrFileNotFound, Name("a.dat")));
  EXPECT_FALSE(file->IsOpen());
  // Raised before the registry is asked: no failed system call stands behind it.
  EXPECT_EQ(Engine().LastOSErrorNumber(), 0);

  file->CreateFile();
  EXPECT_TRUE(file->IsOpen());
  EXPECT_GT(file->Handle(), 0);
  EXPECT_TRUE(file->Exists());
  // Created files are exclusive: a second opener is refused.
  auto other = NewFile("a.dat");
  EXPECT_THAT([&] { other->OpenFile(); }, Raises(ErrAccessDenied, Name("a.dat")));
  file->CloseFile();
  EXPECT_EQ(file->BaseFile(), nullptr);
  EXPECT_EQ(file->Handle(), 0);
  file->CloseFile();  // never raises

  file->SetExclusive(false);
  file->OpenFile();
  other->OpenFile();
  EXPECT_EQ(file->BaseFile(), other->BaseFile());
  other->CloseFile();
  file->CloseFile();

  file->RenameFile(Name("b.dat"));
  EXPECT_EQ(file->FileName(), Name("b.dat"));
  EXPECT_TRUE(file->Exists());
  file->DeleteFile();
  EXPECT_FALSE(file->Exists());
  EXPECT_THAT([&] { file->DeleteFile(); }, Raises(ErrFileNotFound, Name("b.dat")));
}

TEST_P(EngineFileTest, AShortReadRaisesUnlessToldToIgnoreIt) {
  auto file = Made("short.dat", 100);
  char buffer[512];
  file->Seek(0, FileSeekFromBeginning);
  EXPECT_THAT([&] { file->Read(buffer, 512, false); }, Raises(ErrReadingFile, Name("short.dat")));
  file->Seek(0, FileSeekFromBeginning);
  EXPECT_EQ(file->Read(buffer, 512, true), 100);
  // A read that fails is raised even so.
  EXPECT_EQ(file->Seek(-1, FileSeekFromBeginning), -1);
  EXPECT_THAT([&] { file->Read(buffer, 10, true); }, Raises(ErrReadingFile, Name("short.dat")));
}

TEST_P(EngineFileTest, StringsAreALengthByteAndAtMost255Characters) {
  auto file = NewFile("strings.dat");
  file->CreateFile();
  const std::string long300(300, 'q');
  file->WriteString(long300);
  file->WriteString("abc");
  EXPECT_EQ(file->GetSize(), 1 + 255 + 1 + 3);
  file->Seek(0, FileSeekFromBeginning);
  std::uint8_t length = 0;
  file->Read(&length, 1, false);
  EXPECT_EQ(length, 255);

  file->Seek(0, FileSeekFromBeginning);
  std::string text;
  EXPECT_EQ(file->ReadString(text, false), 255);
  EXPECT_EQ(text, std::string(255, 'q'));
  EXPECT_EQ(file->ReadString(text, false), 3);
  EXPECT_EQ(text, "abc");
  // At the end even the length byte is missing: raised whatever is asked.
  EXPECT_THAT([&] { file->ReadString(text, true); }, Raises(ErrReadingFile, Name("strings.dat")));

  // A length byte promising more than there is.
  file->Seek(0, FileSeekFromEnd);
  file->Write("\x0Ahi", 3);
  const std::int64_t start = file->GetSize() - 3;
  file->Seek(start, FileSeekFromBeginning);
  EXPECT_THAT([&] { file->ReadString(text, false); }, Raises(ErrReadingFile, Name("strings.dat")));
  file->Seek(start, FileSeekFromBeginning);
  EXPECT_EQ(file->ReadString(text, true), 2);
  EXPECT_EQ(text, "hi");
}

TEST_P(EngineFileTest, AShortWriteAlwaysRaises) {
  auto file = Made("w.dat", 10);
  // Nowhere to write: the position was refused.
  file->Seek(-5, FileSeekFromBeginning);
  EXPECT_THAT([&] { file->Write("abc", 3); }, Raises(ErrWritingFile, Name("w.dat")));
  EXPECT_THAT([&] { file->WriteString("abc"); }, Raises(ErrWritingFile, Name("w.dat")));
  file->CloseFile();
  EXPECT_THAT([&] { file->Write("abc", 3); }, Raises(ErrWritingFile, Name("w.dat")));
  std::string text;
  EXPECT_THAT([&] { file->ReadString(text, true); }, Raises(ErrReadingFile, Name("w.dat")));
}

TEST_P(EngineFileTest, GetSizeKeepsThePositionAndAnEmptyWriteEndsTheFile) {
  auto file = Made("size.dat", 1000);
  file->Seek(123, FileSeekFromBeginning);
  EXPECT_EQ(file->GetSize(), 1000);
  EXPECT_EQ(file->GetPos(), 123);
  file->Write(nullptr, 0);
  EXPECT_EQ(file->GetSize(), 123);
  EXPECT_EQ(file->GetPos(), 123);
}

TEST_P(EngineFileTest, LockRegionNeedsAnOpenFile) {
  auto file = NewFile("locks.dat");
  EXPECT_FALSE(file->LockRegion(100, 10, true));
  EXPECT_EQ(file->Seek(10, FileSeekFromBeginning), 0);
  file->CreateFile();
  EXPECT_TRUE(file->LockRegion(100, 10, true));
  EXPECT_FALSE(file->LockRegion(105, 10, true));
  EXPECT_TRUE(file->LockRegion(100, 10, false));
  EXPECT_TRUE(file->LockRegion(105, 10, true));
  file->CloseFile();
  EXPECT_FALSE(file->LockRegion(105, 10, false));
}

TEST_P(EngineFileTest, CopiesIntoAndOutOfAnotherFile) {
  auto table = Made("orders.dat", 100000);
  auto backup = NewFile("backup.bkp");
  backup->CreateFile();
  backup->WriteString("header");
  table->CopyTo(*backup, 6, nullptr, 5);
  table->CopyTo(*backup, 0, nullptr, 5);
  backup->WriteString("end");

  auto restored = NewFile("restored.dat");
  restored->CreateFile();
  backup->Seek(0, FileSeekFromBeginning);
  std::string text;
  backup->ReadString(text, false);
  restored->CopyFrom(*backup, 100000, nullptr, 5);
  EXPECT_EQ(restored->GetSize(), 100000);
  restored->SkipFrom(*backup, 100000);
  backup->ReadString(text, false);
  EXPECT_EQ(text, "end");
  // A copy that promises more than the backup holds fails, naming the file.
  backup->Seek(-50, FileSeekFromEnd);
  EXPECT_THAT([&] { restored->SkipFrom(*backup, 100000); },
              Raises(ErrReadingFile, Name("restored.dat")));

  // Whole copies into a new file of the same kind and back.
  table->CopyToFile(Name("orders.bak"), 6, nullptr, 5);
  restored->CopyFromFile(Name("orders.bak"), nullptr, 5);
  EXPECT_EQ(restored->GetSize(), 100000);
  EXPECT_THAT([&] { restored->CopyFromFile(Name("none.bak"), nullptr, 5); },
              Raises(ErrFileNotFound, Name("restored.dat")));
}

// Reset frees the files still open. A file made after it may take a freed
// file's address, and its handles start at 1 again: an engine file opened
// before Reset must reach neither it nor the freed one.
TEST_P(EngineFileTest, AFileLetGoByResetIsNeverReachedAgain) {
  auto stale = Made("old.dat", 10);
  Engine().Reset();
  Engine().Initialize("morvat.lck");
  auto fresh = Made("new.dat", 0);
  // Handle numbers alone cannot tell the two apart.
  ASSERT_EQ(fresh->Handle(), stale->Handle());

  EXPECT_EQ(stale->BaseFile(), nullptr);
  EXPECT_THAT([&] { stale->Write("stale", 5); }, Raises(ErrWritingFile, Name("old.dat")));
  char buffer[8];
  EXPECT_THAT([&] { stale->Read(buffer, 8, true); }, Raises(ErrReadingFile, Name("old.dat")));
  EXPECT_EQ(stale->Seek(0, FileSeekFromBeginning), 0);
  EXPECT_FALSE(stale->LockRegion(0, 1, true));
  stale.reset();  // closes the handle it holds

  fresh->Write("fresh", 5);
  EXPECT_EQ(fresh->GetSize(), 5);
  fresh->Seek(0, FileSeekFromBeginning);
  EXPECT_EQ(fresh->Read(buffer, 8, true), 5);
  EXPECT_EQ(std::string(buffer, 5), "fresh");
  EXPECT_EQ(fresh->BaseFile()->UseCount(), 1);
}

TEST_P(EngineFileTest, AnEngineFileMayOutliveTheEngineManager) {
  auto closed = Made("a.dat", 3);
  auto destroyed = Made("b.dat", 3);
  FreeEngineManager();
  EXPECT_NO_THROW(closed->CloseFile());
  EXPECT_FALSE(closed->IsOpen());
  EXPECT_NO_THROW(destroyed.reset());
  CreateEngineManager().Initialize("morvat.lck");
}

// A write that fails in the file raises 9218 carrying the system's number.
TEST_P(EngineFileTest, AFailedWriteRaisesWithTheSystemsErrorNumber) {
  const mtest::TFileFault faults[] = {mtest::TFileFault::DiskFull, mtest::TFileFault::IOError,
                                      mtest::TFileFault::Short};
  for (const mtest::TFileFault fault : faults) {
    const int error = mtest::FaultErrno(fault, mtest::TFileCall::Write);
    SCOPED_TRACE(error);
    auto plan = std::make_shared<mtest::TFileFaults>();
    Engine().SetFileFactory(mtest::FaultyFileFactory(plan));
    plan->FailCall(mtest::TFileCall::Write, 3, fault);
    auto file = NewFile("faulty.dat");
    file->CreateFile();
    for (int write = 1; write <= 5; ++write) {
      if (write != 3) {
        file->Write("12345678", 8);
        continue;
      }
      try {
        file->Write("12345678", 8);
        ADD_FAILURE() << "the third write did not raise";
      } catch (const EMORVATEngineError& E) {
        EXPECT_EQ(E.ErrorCode(), ErrWritingFile);
        EXPECT_EQ(E.ErrorTableName(), Name("faulty.dat"));
        EXPECT_EQ(E.OSErrorCode(), error);
      }
    }
    EXPECT_EQ(plan->Count(mtest::TFileCall::Write), 5);
    EXPECT_EQ(plan->Injected(), 1);
    file->CloseFile();
    file->DeleteFile();
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EngineFileTest, ::testing::Values(true, false),
                         [](const auto& Info) { return Info.param ? "Memory" : "Disk"; });

using EngineFileDiskTest = mtest::EngineTest;

TEST_F(EngineFileDiskTest, AReadOnlyFileOpensReadOnlyAndRefusesWrites) {
  const std::string name = FTemp.WriteFile("ro.dat", "abc");
  ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
  TMORVATEngineFile file;
  file.SetFileName(name);
  file.OpenFile();
  EXPECT_TRUE(file.ReadOnly());
  EXPECT_TRUE(file.MarkedReadOnly());
  EXPECT_THAT([&] { file.Write("x", 1); }, Raises(ErrWritingFile, name));
  // Nor can it be cut: a truncation that fails is a failed write.
  EXPECT_THAT([&] { file.Write(nullptr, 0); }, Raises(ErrWritingFile, name));
  EXPECT_EQ(file.GetSize(), 3);
  file.Flush();
}

TEST_F(EngineFileDiskTest, TheDestructorClosesAnOpenFile) {
  {
    TMORVATEngineFile file;
    file.SetFileName(File("t.dat"));
    file.SetTemporary(true);
    file.CreateFile();
    EXPECT_TRUE(file.Exists());
  }
  EXPECT_EQ(Engine().PhysicalFileList().Count(), 0);
  EXPECT_FALSE(PhysicalFileExists(File("t.dat")));
}

// Makes the disk refuse this process's writes past a point, the way Error
// names: EFBIG by a file size limit of 64 KiB (the signal that would end the
// process ignored), ENOSPC by a file system of 64 KiB of its own, mounted in
// a private mount namespace. Meant for a child process. The folder to write
// in; empty when the system does not let the process do it.
std::string LimitWrites(int Error, const std::string& Folder) {
  constexpr rlim_t Limit = 64 * 1024;
  if (Error == EFBIG) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return {};
    limit.rlim_cur = Limit;
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? Folder : std::string();
  }
  const std::string small = Folder + "/small";
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      (::mkdir(small.c_str(), 0700) != 0 && errno != EEXIST) ||
      ::mount("morvat-test", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    return {};
  return small;
}

// A write that the system refuses raises 9218 with the system's error number,
// as every other file error carries it; a whole copy into a new file that
// fails so leaves no file behind, plain or compressed. Each case runs in a
// child process that limits its own writes.
TEST_F(EngineFileDiskTest, AFailedWriteKeepsTheSystemsErrorAndAFailedCopyLeavesNoFile) {
  enum TOutcome { Passed, NoError, OtherCode, OtherOSError, CopyLeftBehind, NoLimit = 77 };
  // Bytes that do not deflate, so that a compressed copy is as large.
  std::vector<char> bytes(256 * 1024);
  std::uint32_t state = 1;
  for (char& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 24);
  }
  const std::string source =
      FTemp.WriteFile("source.dat", std::string_view(bytes.data(), bytes.size()));
  const auto count = static_cast<std::int32_t>(bytes.size());

  for (const int error : {EFBIG, ENOSPC}) {
    for (const int level : {-1, 0, 6}) {  // -1: a write of its own, else a copy at the level
      SCOPED_TRACE(std::string(std::strerror(error)) + ", level " + std::to_string(level));
      const int outcome = mtest::RunInChild([&] {
        const std::string folder = LimitWrites(error, Dir());
        if (folder.empty()) return NoLimit;
        const std::string copy = folder + "/copy.bak";
        try {
          if (level < 0) {
            TMORVATEngineFile file;
            file.SetFileName(folder + "/written.dat");
            file.CreateFile();
            file.Write(bytes.data(), count);
          } else {
            TMORVATEngineFile from;
            from.SetFileName(source);
            from.OpenFile();
            from.CopyToFile(copy, static_cast<std::uint8_t>(level), nullptr, 5);
          }
        } catch (const EMORVATEngineError& e) {
          if (e.ErrorCode() != ErrWritingFile) return OtherCode;
          if (e.OSErrorCode() != error) return OtherOSError;
          // The source was closed as the error left its scope: nothing
          // stays registered.
          if (level >= 0 && (PhysicalFileExists(copy) || Engine().PhysicalFileList().Count() != 0))
            return CopyLeftBehind;
          return Passed;
        }
        return NoError;
      });
      if (outcome == NoLimit) {
        std::cout << "[ SKIPPED  ] the system does not let this process limit its writes\n";
        continue;
      }
      EXPECT_EQ(outcome, Passed) << "1 no error, 2 another code, 3 another system error, "
                                    "4 the failed copy stayed";
    }
  }
}

}  // namespace
}  // namespace morvat
