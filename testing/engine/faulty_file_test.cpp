/*
 * Runs files from the fault-injecting factory through the engine and checks what a failed call
 * returns, which OS error it leaves and what stays in the file. A test plans its faults on the
 * shared FFaults object, which the factory's files consult on each read, write, flush or
 * truncation. Faults are planned by the running number of a kind of call, so the expectations
 * depend on how many such calls came before, helper calls included. The whole suite runs once on
 * memory files and once on disk files.
 */
#include "testing/engine/faulty_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "engine/base/os_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/test_engine.h"

namespace mtest {
namespace {

using morvat::FileSeekFromBeginning;
using morvat::FileSeekFromCurrent;
using morvat::TMORVATFile;

// Faulty files of one kind, memory (true) or disk, made by the registry.
class FaultyFileTest : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The factory and the test hold the same plan, so a fault or filter set after a file was created
  // still reaches that file's later calls.
  void SetUp() override {
    EngineTest::SetUp();
    Engine().SetFileFactory(FaultyFileFactory(FFaults));
  }
  std::string Name(std::string_view Bare) const {
    return GetParam() ? "Memory/" + std::string(Bare) : File(Bare);
  }
  // A new file, with its handle.
  TMORVATFile* Create(std::string_view Bare, std::int32_t& Handle) {
    TMORVATFile* file = nullptr;
    Handle = Engine().CreateFile(Name(Bare), GetParam(), file, false, false);
    EXPECT_GT(Handle, 0);
    return file;
  }
  // Reads at most 64 bytes from the start and puts the position back, so a test can look at the
  // file between two steps. Each use adds one to the Read count, and that read has to succeed
  // because its result becomes the string's size.
  static std::string Contents(TMORVATFile& File, std::int32_t Handle) {
    const std::int64_t position = File.Seek(Handle, 0, FileSeekFromCurrent);
    std::string bytes(64, '\0');
    File.Seek(Handle, 0, FileSeekFromBeginning);
    bytes.resize(static_cast<std::size_t>(File.Read(Handle, bytes.data(), 64)));
    File.Seek(Handle, position, FileSeekFromBeginning);
    return bytes;
  }

  // Built with the fixture, which is new for each test, so counts and planned faults do not carry
  // over between tests.
  std::shared_ptr<TFileFaults> FFaults = std::make_shared<TFileFaults>();
};

TEST_P(FaultyFileTest, AFailedWriteLeavesWhatARealOneWould) {
  struct TCase {
    TFileFault Fault;
    std::int32_t Result;
    int Error;
    const char* Contents;
    std::int64_t Position;
  };
  // Of the 8 bytes asked for, Short and DiskFull both put 4 in the file. Short reports those 4 as
  // a success and moves on to 8, while DiskFull returns -1 and leaves the position at 4. IOError
  // writes nothing.
  const TCase cases[] = {
      {TFileFault::Short, 4, 0, "AAAA1234", 8},
      {TFileFault::DiskFull, -1, ENOSPC, "AAAA1234", 4},
      {TFileFault::IOError, -1, EIO, "AAAA", 4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Error);
    const std::string bare = "w" + std::to_string(c.Error) + ".dat";
    std::int32_t handle = 0;
    TMORVATFile* file = Create(bare, handle);
    ASSERT_EQ(file->Write(handle, "AAAA", 4), 4);
    // Faults go by the absolute call number and the count runs on through the loop, so the next
    // write is Count + 1: write 2 in the first case, 4 in the second, 6 in the third.
    FFaults->FailCall(TFileCall::Write, FFaults->Count(TFileCall::Write) + 1, c.Fault);
    // Cleared first, so that the 0 expected after a short write cannot be confused with an earlier
    // error.
    morvat::SetLastOSError(0);
    EXPECT_EQ(file->Write(handle, "12345678", 8), c.Result);
    EXPECT_EQ(morvat::GetLastOSError(), c.Error);
    EXPECT_EQ(file->Seek(handle, 0, FileSeekFromCurrent), c.Position);
    EXPECT_EQ(Contents(*file, handle), c.Contents);
    EXPECT_EQ(Engine().CloseFile(file, GetParam(), handle), 0);
  }
  EXPECT_EQ(FFaults->Injected(), 3);
}

TEST_P(FaultyFileTest, EachKindOfCallIsCountedAndFailedApart) {
  std::int32_t handle = 0;
  TMORVATFile* file = Create("calls.dat", handle);
  std::int32_t otherHandle = 0;
  TMORVATFile* other = Create("other.dat", otherHandle);
  // Calls on the other file neither move the counts nor use up a planned fault from here on.
  FFaults->SetFilter([&](std::string_view FileName) { return FileName == file->FileName(); });
  FFaults->FailCall(TFileCall::Read, 2, TFileFault::IOError);
  FFaults->FailCall(TFileCall::Flush, 1, TFileFault::DiskFull);
  FFaults->FailCall(TFileCall::Truncate, 1, TFileFault::IOError);

  ASSERT_EQ(file->Write(handle, "abcdef", 6), 6);
  ASSERT_EQ(other->Write(otherHandle, "xyz", 3), 3);  // not counted
  char buffer[8];
  file->Seek(handle, 0, FileSeekFromBeginning);
  EXPECT_EQ(file->Read(handle, buffer, 2), 2);
  EXPECT_EQ(file->Read(handle, buffer, 2), -1);
  EXPECT_EQ(morvat::GetLastOSError(), EIO);
  EXPECT_FALSE(file->Flush(handle));
  EXPECT_EQ(morvat::GetLastOSError(), ENOSPC);
  // A write of 0 bytes is a truncation, counted and failed as one.
  file->Seek(handle, 1, FileSeekFromBeginning);
  EXPECT_EQ(file->Write(handle, nullptr, 0), -1);
  EXPECT_EQ(Contents(*file, handle), "abcdef");
  // Contents put the position back to 1, so this second truncation, which has no fault planned,
  // cuts the file after its first byte.
  EXPECT_EQ(file->Write(handle, nullptr, 0), 0);
  EXPECT_EQ(Contents(*file, handle), "a");

  EXPECT_EQ(FFaults->Count(TFileCall::Write), 1);
  EXPECT_EQ(FFaults->Count(TFileCall::Read), 4);  // two here, two to show the contents
  EXPECT_EQ(FFaults->Count(TFileCall::Flush), 1);
  EXPECT_EQ(FFaults->Count(TFileCall::Truncate), 2);
  EXPECT_EQ(Engine().CloseFile(file, GetParam(), handle), 0);
  EXPECT_EQ(Engine().CloseFile(other, GetParam(), otherHandle), 0);
}

TEST_P(FaultyFileTest, ACopyPassesThroughTheCountedCalls) {
  std::int32_t fromHandle = 0;
  TMORVATFile* from = Create("from.dat", fromHandle);
  const std::string bytes(100000, 'c');
  // With no filter set, both files share the counts, and this write is number 1. The copy's own
  // writes are therefore 2 and 3.
  ASSERT_EQ(from->Write(fromHandle, bytes.data(), 100000), 100000);
  std::int32_t toHandle = 0;
  TMORVATFile* to = Create("to.dat", toHandle);
  FFaults->FailCall(TFileCall::Write, 3, TFileFault::DiskFull);
  // 65536 bytes, then the rest: the second write of the copy fails.
  EXPECT_EQ(Engine().CopyToHandle(*from, fromHandle, *to, toHandle, 0, nullptr, 5),
            -morvat::ErrWritingFile);
  // Both blocks, 65536 and 34464 bytes, were read before the second one failed to be written. The
  // failed write is counted too.
  EXPECT_EQ(FFaults->Count(TFileCall::Read), 2);
  EXPECT_EQ(FFaults->Count(TFileCall::Write), 3);
  EXPECT_EQ(Engine().CloseFile(from, GetParam(), fromHandle), 0);
  EXPECT_EQ(Engine().CloseFile(to, GetParam(), toHandle), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultyFileTest, ::testing::Values(true, false),
                         [](const auto& Info) { return Info.param ? "Memory" : "Disk"; });

}  // namespace
}  // namespace mtest
