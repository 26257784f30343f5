#include "engine/storage/shared_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/storage/test_engine.h"
#include "testing/child_process.h"

namespace morvat {
namespace {

std::vector<std::uint8_t> Pattern(std::size_t Count, std::uint8_t Seed = 1) {
  std::vector<std::uint8_t> bytes(Count);
  for (std::size_t i = 0; i < Count; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 31 + Seed);
  return bytes;
}

// ---------------------------------------------------------------------------
// Memory files

class MemoryFileTest : public mtest::EngineTest {
 protected:
  void SetUp() override {
    mtest::EngineTest::SetUp();
    FFile = std::make_unique<TMORVATMemoryFile>(Engine(), "Memory/a.dat");
  }
  void TearDown() override {
    FFile.reset();
    mtest::EngineTest::TearDown();
  }

  // Writes Count bytes of the pattern at Position through the handle.
  void WriteAt(std::int32_t Handle, std::int64_t Position, const std::vector<std::uint8_t>& Bytes) {
    ASSERT_EQ(FFile->Seek(Handle, Position, FileSeekFromBeginning), Position);
    ASSERT_EQ(FFile->Write(Handle, Bytes.data(), static_cast<std::int32_t>(Bytes.size())),
              static_cast<std::int32_t>(Bytes.size()));
  }
  std::vector<std::uint8_t> ReadAt(std::int32_t Handle, std::int64_t Position, std::int32_t Count) {
    std::vector<std::uint8_t> bytes(Count);
    EXPECT_EQ(FFile->Seek(Handle, Position, FileSeekFromBeginning), Position);
    bytes.resize(std::max(0, FFile->Read(Handle, bytes.data(), Count)));
    return bytes;
  }

  std::unique_ptr<TMORVATMemoryFile> FFile;
};

TEST_F(MemoryFileTest, HandlesKeepTheirOwnPositions) {
  const std::int32_t a = FFile->CreateNew();
  const std::int32_t b = FFile->Open();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(FFile->UseCount(), 2);
  const auto bytes = Pattern(1000);
  ASSERT_EQ(FFile->Write(a, bytes.data(), 1000), 1000);
  EXPECT_EQ(FFile->Seek(a, 0, FileSeekFromCurrent), 1000);
  EXPECT_EQ(FFile->Seek(b, 0, FileSeekFromCurrent), 0);

  std::uint8_t got[10];
  ASSERT_EQ(FFile->Read(b, got, 10), 10);
  EXPECT_EQ(std::memcmp(got, bytes.data(), 10), 0);
  // Beyond the end nothing comes back.
  EXPECT_EQ(FFile->Seek(b, 2000, FileSeekFromBeginning), 2000);
  EXPECT_EQ(FFile->Read(b, got, 10), 0);
  // Handles are numbered on and never reused.
  FFile->Close(b);
  EXPECT_EQ(FFile->Open(), 3);
  // An unknown handle moves nothing.
  EXPECT_EQ(FFile->Read(99, got, 10), 0);
  EXPECT_EQ(FFile->Write(99, got, 10), 0);
}

TEST_F(MemoryFileTest, UsersAreCountedInSixteenBitsAndHandleNumbersRunOut) {
  const std::int32_t first = FFile->CreateNew();
  for (int i = 1; i < 65535; ++i)
    ASSERT_GT(FFile->Open(), 0) << i;
  EXPECT_EQ(FFile->UseCount(), 65535);
  // One more user would wrap the count to 0, as if the file were unused.
  EXPECT_EQ(FFile->Open(), -ErrTooManyFilesOpen);
  EXPECT_EQ(FFile->UseCount(), 65535);
  FFile->Close(first);
  EXPECT_EQ(FFile->Open(), 65536);

  // After the largest number the count starts at 1 again and passes over the
  // numbers still in use (2 to 65536 here).
  struct TNumbers : TMORVATMemoryFile {
    using TMORVATMemoryFile::TMORVATMemoryFile;
    void SetLastHandle(std::int32_t Value) { FLastHandle = Value; }
  };
  TNumbers numbers(Engine(), "Memory/numbers.dat");
  EXPECT_EQ(numbers.CreateNew(), 1);
  EXPECT_EQ(numbers.Open(), 2);
  numbers.SetLastHandle(INT32_MAX - 1);
  EXPECT_EQ(numbers.Open(), INT32_MAX);
  EXPECT_EQ(numbers.Open(), 3);
  EXPECT_EQ(numbers.UseCount(), 4);
}

TEST_F(MemoryFileTest, EmptyWriteSetsTheSizeAndSeeksFromTheEnd) {
  const std::int32_t h = FFile->CreateNew();
  WriteAt(h, 0, Pattern(1000));
  ASSERT_EQ(FFile->Seek(h, 100, FileSeekFromBeginning), 100);
  EXPECT_EQ(FFile->Write(h, nullptr, 0), 0);
  EXPECT_EQ(FFile->FileSize(), 100);
  EXPECT_EQ(ReadAt(h, 95, 10).size(), 5u);
  EXPECT_EQ(FFile->Seek(h, -16, FileSeekFromEnd), 100 - 16);
  // An empty write past the end extends the file with zeros.
  ASSERT_EQ(FFile->Seek(h, 300, FileSeekFromBeginning), 300);
  EXPECT_EQ(FFile->Write(h, nullptr, 0), 0);
  EXPECT_EQ(FFile->FileSize(), 300);
  EXPECT_EQ(ReadAt(h, 100, 200), std::vector<std::uint8_t>(200, 0));
}

TEST_F(MemoryFileTest, ContentsCrossChunkBoundariesAndTruncatingToZeroFreesTheChunks) {
  const std::int32_t h = FFile->CreateNew();
  const auto bytes = Pattern(70000);
  WriteAt(h, 0, bytes);
  EXPECT_EQ(FFile->FileBufferSize(), 2 * MemoryFileChunkSize);
  EXPECT_EQ(ReadAt(h, 0, 70000), bytes);
  const auto across = ReadAt(h, 65530, 20);
  EXPECT_EQ(across, std::vector<std::uint8_t>(bytes.begin() + 65530, bytes.begin() + 65550));

  ASSERT_EQ(FFile->Seek(h, 0, FileSeekFromBeginning), 0);
  EXPECT_EQ(FFile->Write(h, nullptr, 0), 0);
  EXPECT_EQ(FFile->FileSize(), 0);
  EXPECT_EQ(FFile->FileBufferSize(), 0);
}

TEST_F(MemoryFileTest, AFileThatShrinksAndGrowsAgainReadsZerosWhereItGrew) {
  const std::int32_t h = FFile->CreateNew();
  WriteAt(h, 0, std::vector<std::uint8_t>(200000, 0xAB));
  // Cut inside the second chunk, then grow past the old end by one byte.
  ASSERT_EQ(FFile->Seek(h, 70000, FileSeekFromBeginning), 70000);
  ASSERT_EQ(FFile->Write(h, nullptr, 0), 0);
  WriteAt(h, 250000, {0x01});
  EXPECT_EQ(FFile->FileSize(), 250001);
  const auto grown = ReadAt(h, 70000, 180000);
  EXPECT_EQ(grown, std::vector<std::uint8_t>(180000, 0));
  EXPECT_EQ(ReadAt(h, 69999, 1), std::vector<std::uint8_t>{0xAB});
  // The rest of the chunk that the one byte went into reads zeros when the
  // file grows over it.
  ASSERT_EQ(FFile->Seek(h, 262144, FileSeekFromBeginning), 262144);
  ASSERT_EQ(FFile->Write(h, nullptr, 0), 0);
  EXPECT_EQ(ReadAt(h, 250001, 262144 - 250001), std::vector<std::uint8_t>(262144 - 250001, 0));
  // The same through an empty write that extends.
  ASSERT_EQ(FFile->Seek(h, 10, FileSeekFromBeginning), 10);
  ASSERT_EQ(FFile->Write(h, nullptr, 0), 0);
  ASSERT_EQ(FFile->Seek(h, 65536, FileSeekFromBeginning), 65536);
  ASSERT_EQ(FFile->Write(h, nullptr, 0), 0);
  EXPECT_EQ(ReadAt(h, 10, 65526), std::vector<std::uint8_t>(65526, 0));
}

// An empty write that extends the file holds no chunk for the bytes it adds,
// and a write far past what was written reads zeros in the gap, before and
// after the contents move to the disk.
TEST_F(MemoryFileTest, BytesNeverWrittenReadAsZerosWithoutChunksAndAfterASpill) {
  FFile->SetSpillFolder(Dir());
  const std::int32_t h = FFile->CreateNew();
  ASSERT_EQ(FFile->Seek(h, 1'000'000, FileSeekFromBeginning), 1'000'000);
  ASSERT_EQ(FFile->Write(h, nullptr, 0), 0);
  EXPECT_EQ(FFile->FileSize(), 1'000'000);
  EXPECT_EQ(FFile->FileBufferSize(), 0);
  EXPECT_EQ(ReadAt(h, 999'000, 1000), std::vector<std::uint8_t>(1000, 0));

  // Written inside the extension: one chunk, zeros before it and after it.
  const auto middle = Pattern(100, 7);
  WriteAt(h, 200'000, middle);
  EXPECT_EQ(FFile->FileBufferSize(), 4 * MemoryFileChunkSize);
  std::vector<std::uint8_t> model(1'000'000, 0);
  std::copy(middle.begin(), middle.end(), model.begin() + 200'000);
  EXPECT_TRUE(ReadAt(h, 0, 1'000'000) == model);

  // Cut inside the written bytes and grown again: the cut-off bytes read zero.
  ASSERT_EQ(FFile->Seek(h, 200'050, FileSeekFromBeginning), 200'050);
  ASSERT_EQ(FFile->Write(h, nullptr, 0), 0);
  WriteAt(h, 300'000, {0x5A});
  model.resize(300'001);
  std::fill(model.begin() + 200'050, model.end(), 0);
  model[300'000] = 0x5A;
  ASSERT_EQ(FFile->FileSize(), 300'001);
  EXPECT_TRUE(ReadAt(h, 0, 300'001) == model);

  // Grown past the spill limit by an empty write: the disk file holds the
  // written bytes and zeros to the end.
  const std::int64_t size = MemoryFileSpillBytes + 10;
  ASSERT_EQ(FFile->Seek(h, size, FileSeekFromBeginning), size);
  ASSERT_EQ(FFile->Write(h, nullptr, 0), 0);
  EXPECT_TRUE(FFile->Spilled());
  model.resize(static_cast<std::size_t>(size), 0);
  EXPECT_TRUE(ReadAt(h, 0, static_cast<std::int32_t>(size)) == model);
  FFile->Close(h);
}

// The names the folder lists, dot-files too.
std::vector<std::string> FolderEntries(const std::string& Folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Folder))
    names.push_back(entry.path().filename().string());
  return names;
}

// A file with a spill folder against a model of its bytes, through writes,
// cuts and extensions on both sides of the spill: the contents move to the
// disk once, past the limit, and read the same; the folder never lists a
// file; a file made empty again is in memory again.
TEST_F(MemoryFileTest, ASpilledFileReadsAsItWasWrittenAndTheFolderListsNothing) {
  FFile->SetSpillFolder(Dir());
  const std::int32_t h = FFile->CreateNew();
  std::vector<std::uint8_t> model;
  const auto write = [&](std::int64_t Position, std::size_t Count, std::uint8_t Seed) {
    const auto bytes = Pattern(Count, Seed);
    WriteAt(h, Position, bytes);
    if (model.size() < Position + Count) model.resize(Position + Count, 0);
    std::copy(bytes.begin(), bytes.end(), model.begin() + Position);
  };
  const auto resize = [&](std::int64_t Size) {
    ASSERT_EQ(FFile->Seek(h, Size, FileSeekFromBeginning), Size);
    ASSERT_EQ(FFile->Write(h, nullptr, 0), 0);
    model.resize(static_cast<std::size_t>(Size), 0);
  };
  const auto check = [&](const char* Step) {
    SCOPED_TRACE(Step);
    ASSERT_EQ(FFile->FileSize(), static_cast<std::int64_t>(model.size()));
    const auto got = ReadAt(h, 0, static_cast<std::int32_t>(model.size()));
    EXPECT_TRUE(got == model);
    EXPECT_TRUE(FolderEntries(Dir()).empty());
  };
  const std::int64_t limit = MemoryFileSpillBytes;
  write(0, 100000, 1);
  write(limit - 50000, 40000, 2);
  check("below the limit");
  EXPECT_FALSE(FFile->Spilled());
  // A write across the limit moves everything, the gap of zeros too.
  write(limit - 1000, 5000, 3);
  EXPECT_TRUE(FFile->Spilled());
  EXPECT_EQ(FFile->FileBufferSize(), 0);
  check("across the limit");
  write(70000, 3000, 4);
  resize(limit + 100);
  resize(limit + 300000);
  write(limit + 200000, 10, 5);
  check("cut and grown on the disk");
  resize(limit / 2);
  check("cut below the limit");
  EXPECT_TRUE(FFile->Spilled());
  // Made empty, the file is in memory again until it grows past the limit.
  FFile->Close(h);
  const std::int32_t again = FFile->CreateNew();
  EXPECT_FALSE(FFile->Spilled());
  EXPECT_EQ(FFile->FileSize(), 0);
  FFile->Close(again);
}

TEST_F(MemoryFileTest, WhenTheSpillFolderRefusesTheContentsStayInMemory) {
  FFile->SetSpillFolder(File("missing"));
  const std::int32_t h = FFile->CreateNew();
  const auto bytes = Pattern(static_cast<std::size_t>(MemoryFileSpillBytes) + 10);
  WriteAt(h, 0, bytes);
  EXPECT_FALSE(FFile->Spilled());
  EXPECT_EQ(ReadAt(h, 0, static_cast<std::int32_t>(bytes.size())), bytes);
}

TEST_F(MemoryFileTest, NegativePositionsAreRefusedAndMoveNoBytes) {
  const std::int32_t h = FFile->CreateNew();
  WriteAt(h, 0, Pattern(100));
  struct TCase {
    std::int64_t Position;
    std::int32_t From;
  };
  const TCase refused[] = {{-1, FileSeekFromBeginning},
                           {-101, FileSeekFromEnd},
                           {INT64_MIN, FileSeekFromBeginning},
                           {INT64_MAX, FileSeekFromEnd},
                           {0, 7}};
  for (const TCase& c : refused) {
    ASSERT_EQ(FFile->Seek(h, 50, FileSeekFromBeginning), 50);
    EXPECT_EQ(FFile->Seek(h, c.Position, c.From), -1) << c.Position;
    // No place is read or written until a seek gives a position again.
    std::uint8_t got[4] = {};
    EXPECT_EQ(FFile->Read(h, got, 4), -1);
    EXPECT_EQ(FFile->Write(h, got, 4), -1);
    EXPECT_EQ(FFile->Write(h, nullptr, 0), -1);
    EXPECT_EQ(FFile->Seek(h, 10, FileSeekFromCurrent), -1);
    EXPECT_EQ(FFile->FileSize(), 100);
  }
  EXPECT_EQ(FFile->Seek(h, -100, FileSeekFromEnd), 0);
  EXPECT_EQ(ReadAt(h, 0, 100), Pattern(100));
}

TEST_F(MemoryFileTest, NegativeCountsAreRefused) {
  const std::int32_t h = FFile->CreateNew();
  std::uint8_t got[4] = {};
  EXPECT_EQ(FFile->Write(h, got, -4), -1);
  EXPECT_EQ(FFile->Read(h, got, -4), -1);
  EXPECT_EQ(FFile->FileSize(), 0);
}

// ---------------------------------------------------------------------------
// In-process locks, the same for both kinds of file

class FileLockTest : public mtest::EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    mtest::EngineTest::SetUp();
    if (GetParam()) {
      FFile = std::make_unique<TMORVATMemoryFile>(Engine(), "Memory/locks.dat");
    } else {
      FFile = std::make_unique<TMORVATPhysicalFile>(Engine(), File("locks.dat"));
    }
    ASSERT_GT(FFile->CreateNew(), 0);
  }
  void TearDown() override {
    FFile.reset();
    mtest::EngineTest::TearDown();
  }

  std::unique_ptr<TMORVATFile> FFile;
};

TEST_P(FileLockTest, AnyOverlapInTheProcessFails) {
  const std::int32_t second = FFile->Open();
  ASSERT_GT(second, 0);
  ASSERT_TRUE(FFile->Lock(100, 10));  // [100, 109]
  struct TCase {
    std::int64_t Offset;
    std::int64_t Length;
    bool Locks;
  };
  const TCase cases[] = {
      {105, 10, false},                                         // overlaps the end
      {95, 6, false},                                           // overlaps the start
      {100, 1, false},                                          // same first byte
      {50, 100, false},                                         // encloses it
      {102, 3, false},                                          // inside it
      {109, 1, false},                                          // its last byte
      {110, 10, true},                                          // right after it
      {90, 10, true},                                           // right before it
      {0, 0, false},                                            // no bytes
      {5, -1, false},   {-1, 2, false}, {INT64_MAX, 2, false},  // past the last possible byte
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(FFile->Lock(c.Offset, c.Length), c.Locks) << c.Offset << " " << c.Length;
  }
  EXPECT_EQ(FFile->LockCount(), 3);
}

// Record locks come one after another, each beside the one before: every
// overlap is still found, with the neighbours on either side and far away,
// also after a lock left the list.
TEST_P(FileLockTest, LocksTakenOneAfterAnotherStillFindEveryOverlap) {
  struct TStep {
    bool Unlock;
    std::int64_t Offset;
    std::int64_t Length;
    bool Done;
  };
  const TStep steps[] = {
      {false, 200, 10, true}, {false, 100, 1, true},                           // far neighbours
      {false, 150, 1, true},  {false, 149, 1, true},   {false, 148, 1, true},  // downwards
      {false, 149, 1, false}, {false, 147, 2, false},                          // beside the last
      {false, 99, 2, false},  {false, 205, 1, false},                          // far from it
      {false, 147, 1, true},  {false, 151, 1, true},   {false, 152, 1, true},  // upwards
      {false, 152, 1, false}, {false, 153, 48, false}, {false, 153, 47, true},
      {true, 148, 1, true},   {false, 148, 2, false},  {false, 148, 1, true},
      {false, 148, 1, false}, {false, 101, 46, true},  {false, 100, 1, false},
  };
  for (const TStep& step : steps) {
    const bool done = step.Unlock ? FFile->Unlock(step.Offset, step.Length)
                                  : FFile->Lock(step.Offset, step.Length);
    EXPECT_EQ(done, step.Done) << (step.Unlock ? "unlock " : "lock ") << step.Offset << " "
                               << step.Length;
  }
  EXPECT_EQ(FFile->LockCount(), 10);
}

TEST_P(FileLockTest, LocksAtTheTopOfTheFileSpace) {
  // A data file's table lock and a record lock inside it.
  const std::int64_t recordLockByte = INT64_MAX;
  ASSERT_TRUE(FFile->Lock(recordLockByte - 1000000000, 1000000000));
  EXPECT_FALSE(FFile->Lock(recordLockByte - 1, 1));
  ASSERT_TRUE(FFile->Unlock(recordLockByte - 1000000000, 1000000000));
  EXPECT_TRUE(FFile->Lock(recordLockByte - 1, 1));
}

TEST_P(FileLockTest, UnlockFindsTheLockByItsOffset) {
  ASSERT_TRUE(FFile->Lock(100, 10));
  EXPECT_FALSE(FFile->Unlock(101, 10));
  EXPECT_FALSE(FFile->Unlock(200, 10));
  if (GetParam()) {
    // Memory files look at the offset alone.
    EXPECT_TRUE(FFile->Unlock(100, 3));
  } else {
    // The operating system's unlock must match the range exactly.
    EXPECT_FALSE(FFile->Unlock(100, 3));
    EXPECT_EQ(FFile->LockCount(), 1);
    EXPECT_TRUE(FFile->Unlock(100, 10));
  }
  EXPECT_EQ(FFile->LockCount(), 0);
  EXPECT_TRUE(FFile->Lock(105, 10));
}

TEST_P(FileLockTest, ASplitLockKeepsTheBytesAskedForEachOnItsOwn) {
  ASSERT_TRUE(FFile->Lock(100, 10));
  const std::int64_t keep[] = {102, 105};
  const std::int64_t outside[] = {110};
  const std::int64_t unordered[] = {105, 102};
  EXPECT_FALSE(FFile->SplitLock(100, 9, keep));
  EXPECT_FALSE(FFile->SplitLock(101, 9, keep));
  EXPECT_FALSE(FFile->SplitLock(100, 10, outside));
  EXPECT_FALSE(FFile->SplitLock(100, 10, unordered));
  EXPECT_EQ(FFile->LockCount(), 1);
  ASSERT_TRUE(FFile->SplitLock(100, 10, keep));
  EXPECT_EQ(FFile->LockCount(), 2);
  for (const std::int64_t offset : {102, 105})
    EXPECT_FALSE(FFile->Lock(offset, 1)) << offset;
  EXPECT_TRUE(FFile->Lock(100, 2));
  EXPECT_TRUE(FFile->Lock(103, 2));
  EXPECT_TRUE(FFile->Lock(106, 4));
  EXPECT_TRUE(FFile->Unlock(102, 1));
  EXPECT_TRUE(FFile->Unlock(105, 1));
  // Nothing kept: the whole range goes.
  ASSERT_TRUE(FFile->Lock(200, 10));
  EXPECT_TRUE(FFile->SplitLock(200, 10, {}));
  EXPECT_TRUE(FFile->Lock(200, 10));
}

// Many one-byte locks go back together; every other lock inside their span
// stays, and an offset not held so is left alone.
TEST_P(FileLockTest, UnlockEachGivesBackOnlyTheOneByteLocksNamed) {
  for (const std::int64_t offset : {100, 102, 104, 110, 120})
    ASSERT_TRUE(FFile->Lock(offset, 1));
  ASSERT_TRUE(FFile->Lock(106, 3));  // [106, 108], kept
  const std::int64_t unordered[] = {104, 100};
  EXPECT_FALSE(FFile->UnlockEach(unordered));
  EXPECT_EQ(FFile->LockCount(), 6);

  // 107 lies inside the range lock, 130 is not locked at all.
  const std::int64_t named[] = {100, 104, 107, 110, 120, 130};
  EXPECT_FALSE(FFile->UnlockEach(named));
  EXPECT_EQ(FFile->LockCount(), 2);
  for (const std::int64_t offset : {102, 106, 107, 108})
    EXPECT_FALSE(FFile->Lock(offset, 1)) << offset;
  for (const std::int64_t offset : {100, 104, 110, 120})
    EXPECT_TRUE(FFile->Lock(offset, 1)) << offset;
  const std::int64_t again[] = {100, 104, 110, 120};
  EXPECT_TRUE(FFile->UnlockEach(again));
  EXPECT_TRUE(FFile->UnlockEach({}));
  EXPECT_EQ(FFile->LockCount(), 2);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileLockTest, ::testing::Values(true, false),
                         [](const auto& Info) { return Info.param ? "Memory" : "Physical"; });

// ---------------------------------------------------------------------------
// Physical files

using PhysicalFileTest = mtest::EngineTest;

TEST_F(PhysicalFileTest, HandlesShareOnePositionAndTheSystemFileClosesAtTheLastClose) {
  TMORVATPhysicalFile file(Engine(), File("shared.dat"));
  const std::int32_t a = file.CreateNew();
  const std::int32_t b = file.Open();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const auto bytes = Pattern(10);
  ASSERT_EQ(file.Write(a, bytes.data(), 10), 10);
  EXPECT_EQ(file.Seek(b, 0, FileSeekFromCurrent), 10);
  ASSERT_EQ(file.Seek(b, 4, FileSeekFromBeginning), 4);
  std::uint8_t got[3];
  ASSERT_EQ(file.Read(a, got, 3), 3);
  EXPECT_EQ(std::memcmp(got, bytes.data() + 4, 3), 0);
  // The size leaves the shared position at the end.
  EXPECT_EQ(file.FileSize(), 10);
  EXPECT_EQ(file.Seek(a, 0, FileSeekFromCurrent), 10);

  file.Close(a);
  EXPECT_NE(file.PhysicalHandle(), InvalidOSFileHandle);
  file.Close(b);
  EXPECT_EQ(file.PhysicalHandle(), InvalidOSFileHandle);
  EXPECT_EQ(file.UseCount(), 0);
  EXPECT_EQ(mtest::TempDir::ReadFile(File("shared.dat")), std::string(bytes.begin(), bytes.end()));
}

TEST_F(PhysicalFileTest, AnEmptyWriteCutsTheFileAtThePosition) {
  TMORVATPhysicalFile file(Engine(), File("cut.dat"));
  const std::int32_t h = file.CreateNew();
  const auto bytes = Pattern(1000);
  ASSERT_EQ(file.Write(h, bytes.data(), 1000), 1000);
  ASSERT_EQ(file.Seek(h, 100, FileSeekFromBeginning), 100);
  EXPECT_EQ(file.Write(h, nullptr, 0), 0);
  EXPECT_EQ(file.Seek(h, 0, FileSeekFromEnd), 100);
  std::uint8_t got[10];
  ASSERT_EQ(file.Seek(h, 95, FileSeekFromBeginning), 95);
  EXPECT_EQ(file.Read(h, got, 10), 5);
}

TEST_F(PhysicalFileTest, NegativePositionsAreRefused) {
  TMORVATPhysicalFile file(Engine(), File("neg.dat"));
  const std::int32_t h = file.CreateNew();
  const auto bytes = Pattern(100);
  ASSERT_EQ(file.Write(h, bytes.data(), 100), 100);
  EXPECT_EQ(file.Seek(h, -1, FileSeekFromBeginning), -1);
  std::uint8_t got[4];
  EXPECT_EQ(file.Read(h, got, 4), -1);
  EXPECT_EQ(file.Write(h, got, 4), -1);
  EXPECT_EQ(file.Write(h, nullptr, 0), -1);
  EXPECT_EQ(file.Seek(h, -101, FileSeekFromEnd), -1);
  EXPECT_EQ(file.Seek(h, 0, FileSeekFromEnd), 100);
  EXPECT_EQ(file.FileSize(), 100);
}

TEST_F(PhysicalFileTest, AFailedOpenReportsTheSystemsErrorAndKeepsItPending) {
  TMORVATPhysicalFile file(Engine(), File("missing.dat"));
  EXPECT_EQ(file.Open(), -ErrFileNotFound);
  EXPECT_EQ(Engine().OSErrorNumber(), ENOENT);
  EXPECT_EQ(file.UseCount(), 0);
  EXPECT_EQ(file.PhysicalHandle(), InvalidOSFileHandle);
}

TEST_F(PhysicalFileTest, AFileWithTheReadOnlyAttributeOpensMarkedReadOnly) {
  const std::string name = FTemp.WriteFile("ro.dat", "abc");
  ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
  TMORVATPhysicalFile file(Engine(), name);
  ASSERT_GT(file.Open(), 0);
  EXPECT_TRUE(file.ReadOnly());
  EXPECT_TRUE(file.MarkedReadOnly());
  EXPECT_EQ(file.Write(1, "x", 1), -1);
}

TEST_F(PhysicalFileTest, AFileThatOnlyCannotBeWrittenOpensReadOnlyButNotMarked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to drop to another user";
  // A file that its owner may write but the user the child becomes may not.
  ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
  const std::string name = FTemp.WriteFile("theirs.dat", "abc");
  ASSERT_EQ(::chmod(name.c_str(), 0644), 0);
  const int result = mtest::RunInChild([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 1;
    TMORVATPhysicalFile file(Engine(), name);
    if (file.Open() <= 0) return 2;
    if (!file.ReadOnly()) return 3;
    if (file.MarkedReadOnly()) return 4;
    char got[3];
    return file.Read(1, got, 3) == 3 ? 0 : 5;
  });
  EXPECT_EQ(result, 0);
}

TEST_F(PhysicalFileTest, LaterUsersOfAFileOpenedReadOnlyAreReadOnlyToo) {
  const std::string name = FTemp.WriteFile("ro2.dat", "abc");
  ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
  TMORVATPhysicalFile file(Engine(), name);
  ASSERT_GT(file.Open(), 0);
  file.SetReadOnly(false);
  ASSERT_GT(file.Open(), 0);
  EXPECT_TRUE(file.ReadOnly());
}

TEST_F(PhysicalFileTest, LocksExcludeOtherProcessesAndGoWithTheLastClose) {
  const std::string name = File("shared-locks.dat");
  TMORVATPhysicalFile file(Engine(), name);
  const std::int32_t h = file.CreateNew();
  ASSERT_GT(h, 0);
  file.Close(h);

  mtest::ChildProcess child([&](mtest::ChildProcess& self) {
    TMORVATPhysicalFile mine(Engine(), name);
    if (mine.Open() <= 0) return 1;
    if (!mine.Lock(100, 10)) return 2;
    self.SignalParent();
    if (!self.WaitForParent()) return 3;
    // The parent's lock outlived nothing: it closed its file.
    return mine.Lock(110, 10) ? 0 : 4;
  });
  ASSERT_TRUE(child.WaitForChild());
  ASSERT_GT(file.Open(), 0);
  EXPECT_FALSE(file.Lock(105, 10));
  EXPECT_EQ(file.LockCount(), 0);
  EXPECT_TRUE(file.Lock(110, 10));
  file.Close(file.LastHandle());
  EXPECT_EQ(file.LockCount(), 0);
  child.SignalChild();
  EXPECT_EQ(child.Join(), 0);
}

// The bytes a split gives back are free for other processes at once; the
// kept ones never were.
TEST_F(PhysicalFileTest, ASplitLockGivesTheOtherBytesBackToOtherProcesses) {
  const std::string name = File("split-locks.dat");
  TMORVATPhysicalFile file(Engine(), name);
  const std::int32_t created = file.CreateNew();
  ASSERT_GT(created, 0);
  file.Close(created);
  ASSERT_GT(file.Open(), 0);
  ASSERT_TRUE(file.Lock(100, 10));
  const std::int64_t keep[] = {102, 105};
  ASSERT_TRUE(file.SplitLock(100, 10, keep));
  mtest::ChildProcess child([&](mtest::ChildProcess&) {
    TMORVATPhysicalFile theirs(Engine(), name);
    if (theirs.Open() <= 0) return 1;
    if (theirs.Lock(102, 1) || theirs.Lock(105, 1)) return 2;
    if (!theirs.Lock(100, 2) || !theirs.Lock(103, 2) || !theirs.Lock(106, 4)) return 3;
    return 0;
  });
  EXPECT_EQ(child.Join(), 0);
}

// The bytes given back together are free for other processes at once; the
// locks between them stay held by this file, though the system was told to
// give back whole stretches.
TEST_F(PhysicalFileTest, UnlockEachGivesTheBytesBackToOtherProcessesAndKeepsTheRest) {
  const std::string name = File("each-locks.dat");
  TMORVATPhysicalFile file(Engine(), name);
  const std::int32_t created = file.CreateNew();
  ASSERT_GT(created, 0);
  file.Close(created);
  ASSERT_GT(file.Open(), 0);
  for (const std::int64_t offset : {100, 102, 104, 110})
    ASSERT_TRUE(file.Lock(offset, 1));
  ASSERT_TRUE(file.Lock(106, 3));
  ASSERT_TRUE(file.Lock(200, 1));  // outside the span
  const std::int64_t named[] = {100, 104, 110};
  ASSERT_TRUE(file.UnlockEach(named));
  mtest::ChildProcess child([&](mtest::ChildProcess&) {
    TMORVATPhysicalFile theirs(Engine(), name);
    if (theirs.Open() <= 0) return 1;
    for (const std::int64_t offset : {102, 106, 107, 108, 200})
      if (theirs.Lock(offset, 1)) return 2;
    for (const std::int64_t offset : {100, 101, 103, 104, 105, 109, 110})
      if (!theirs.Lock(offset, 1)) return 3;
    return 0;
  });
  EXPECT_EQ(child.Join(), 0);
}

}  // namespace
}  // namespace morvat
