#include "engine/storage/buffered_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/storage/cursor_services.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/shared_file.h"
#include "engine/storage/test_database.h"
#include "engine/storage/test_engine.h"
#include "testing/engine/faulty_file.h"
#include "testing/file_bytes.h"

namespace morvat {
namespace {

constexpr std::int32_t TestHeaderSize = 32;
constexpr std::int32_t TestBlockSize = 16;

// A table file of 16-byte blocks after a 32-byte header whose block count
// lives in memory.
class TTestBlockFile : public TMORVATBufferedFile {
 public:
  explicit TTestBlockFile(TMORVATBufferedFileOwner* Owner = nullptr) : TMORVATBufferedFile(Owner) {}

  std::int32_t BlocksUsed = 0;
  std::int32_t MaxBuffers = 8;
  std::int32_t ReadAhead = 1;

  std::unique_ptr<TMORVATBuffer> CreateBuffer() override {
    return std::make_unique<TMORVATBuffer>(*this);
  }
  TMORVATErrorCode BuffersCorruptCode() const override { return ErrDataRecordsCorrupt; }
  void CheckFileFull() override {}
  void IncEndingBlock() override { ++BlocksUsed; }
  std::int32_t GetMaxBuffers() const override { return MaxBuffers; }
  std::int32_t GetReadAheadReserve() const override { return 1; }
  std::int32_t IOBlockSize() const override { return TestBlockSize; }
  std::int32_t BufferSize() const override { return TestBlockSize; }
  std::int32_t HeaderSize() const override { return Header; }
  bool StoresBlocksAsRead() const override { return Plain; }
  std::int32_t Header = TestHeaderSize;
  bool Plain = false;
  std::int32_t IOBlocksUsed() const override { return BlocksUsed; }
  std::int32_t LastUpdateStamp() const override { return 0; }
  std::int32_t BufferExpand() const override { return 4; }
  std::int32_t GetReadAheadCount(TMORVATCursorServices*, std::uint8_t) override {
    return ReadAhead;
  }
  void ReadHeader() override {}
  bool WriteHeader(bool) override { return false; }
  void UpdateHeaderStamp() override {}
  bool CheckForChanges() override { return false; }
  void CheckHeader() override {}
  bool RepairHeader(const TMORVATRepairLogEvent&, bool) override { return true; }
};

// The bytes a block holds in the tests: its number and a version.
std::vector<std::uint8_t> BlockBytes(std::int32_t Number, std::uint8_t Version) {
  std::vector<std::uint8_t> bytes(TestBlockSize, Version);
  std::memcpy(bytes.data(), &Number, sizeof Number);
  return bytes;
}

// Every file of the tests counts its calls (and can be made to fail them).
class BufferedFileTest : public mtest::EngineTest {
 protected:
  void SetUp() override {
    mtest::EngineTest::SetUp();
    Engine().SetFileFactory(mtest::FaultyFileFactory(Faults));
  }

  // Reads and writes of the files since the test began.
  std::int32_t FileReads() const { return Faults->Count(mtest::TFileCall::Read); }
  std::int32_t FileWrites() const { return Faults->Count(mtest::TFileCall::Write); }

  std::shared_ptr<mtest::TFileFaults> Faults = std::make_shared<mtest::TFileFaults>();

  // A file on disk with a header and Blocks blocks of version 1, open in the
  // given mode with an empty cache.
  std::unique_ptr<TTestBlockFile> Made(std::int32_t Blocks, bool Exclusive,
                                       std::int32_t MaxBuffers = 64,
                                       TMORVATBufferedFileOwner* Owner = nullptr) {
    auto file = std::make_unique<TTestBlockFile>(Owner);
    file->SetFileName(File("t.blk"));
    file->CreateFile();
    const std::vector<std::uint8_t> header(TestHeaderSize, 0xEE);
    file->TMORVATEngineFile::Write(header.data(), TestHeaderSize);
    for (std::int32_t n = 1; n <= Blocks; ++n)
      file->TMORVATEngineFile::Write(BlockBytes(n, 1).data(), TestBlockSize);
    file->CloseFile();
    file->SetExclusive(Exclusive);
    file->OpenFile();
    file->BlocksUsed = Blocks;
    file->MaxBuffers = MaxBuffers;
    file->InitializeBuffers();
    return file;
  }

  // The block's bytes on disk.
  static std::vector<std::uint8_t> OnDisk(TTestBlockFile& File, std::int32_t Number) {
    std::vector<std::uint8_t> bytes(TestBlockSize);
    File.Seek(File.BlockPosition(Number), FileSeekFromBeginning);
    File.TMORVATEngineFile::Read(bytes.data(), TestBlockSize, false);
    return bytes;
  }

  static std::vector<std::uint8_t> Contents(const TMORVATBuffer& Buffer) {
    return {Buffer.Buffer(), Buffer.Buffer() + Buffer.Size()};
  }

  // Gets the block without read-ahead and puts it back.
  static void Touch(TTestBlockFile& File, std::int32_t Number) {
    TMORVATBufferPin pin;
    ASSERT_TRUE(File.GetBuffer(nullptr, 0, Number, false, ReadAheadNone, pin));
  }

  // Gets the block, gives it new bytes of the version and puts it back dirty.
  static void Change(TTestBlockFile& File, std::int32_t Number, std::uint8_t Version) {
    TMORVATBufferPin pin;
    ASSERT_TRUE(File.GetBuffer(nullptr, 0, Number, false, ReadAheadNone, pin));
    pin->CopyBuffer(BlockBytes(Number, Version).data());
  }

  static std::vector<std::int32_t> Cached(const TTestBlockFile& File) {
    return File.CachedBlocks();
  }

  static std::vector<std::int32_t> Range(std::int32_t First, std::int32_t Last) {
    std::vector<std::int32_t> numbers;
    for (std::int32_t n = First; n <= Last; ++n)
      numbers.push_back(n);
    return numbers;
  }
};

// Resize keeps the bytes that stay, and bytes that come back after a shrink
// are zero, whether the memory grew or was kept.
TEST_F(BufferedFileTest, ResizeKeepsTheBytesThatStay) {
  TTestBlockFile file;
  TMORVATBuffer buffer(file);
  ASSERT_EQ(buffer.Size(), TestBlockSize);
  for (std::int32_t i = 0; i < TestBlockSize; ++i)
    buffer.Buffer()[i] = static_cast<std::uint8_t>(i + 1);
  std::vector<std::uint8_t> expected(buffer.Buffer(), buffer.Buffer() + TestBlockSize);
  for (std::int32_t size : {TestBlockSize + 1, 3 * TestBlockSize, 5, 40, 0, 7}) {
    SCOPED_TRACE(size);
    buffer.Resize(size);
    expected.resize(static_cast<std::size_t>(size), 0);
    ASSERT_EQ(buffer.Size(), size);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.Buffer(), buffer.Buffer() + size), expected);
  }
}

TEST_F(BufferedFileTest, AppendingGivesAZeroedBlockWithoutReading) {
  auto file = Made(2, /*Exclusive=*/false);
  const std::int32_t reads = FileReads();
  const std::int32_t writes = FileWrites();
  {
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetBuffer(nullptr, 0, 3, true, ReadAheadForward, pin));
    EXPECT_EQ(pin->Number(), 3);
    EXPECT_EQ(Contents(*pin.Buffer()), std::vector<std::uint8_t>(TestBlockSize, 0));
    pin->CopyBuffer(BlockBytes(3, 7).data());
  }
  EXPECT_EQ(file->BlocksUsed, 3);
  EXPECT_EQ(FileReads(), reads);
  EXPECT_EQ(file->CacheHits(), 1u);
  EXPECT_EQ(file->FileSize(), TestHeaderSize + 3 * TestBlockSize);
  EXPECT_TRUE(file->FlushBuffers());
  EXPECT_EQ(FileWrites(), writes + 1);
  EXPECT_EQ(file->GetSize(), TestHeaderSize + 3 * TestBlockSize);
  EXPECT_EQ(OnDisk(*file, 3), BlockBytes(3, 7));
}

// Blocks cached from the bytes just written give what a read of the file
// gives, without reading it; cached blocks keep their bytes, the cache
// pushes nothing out for them, and a running journal takes none. Buffers
// kept from before (dirty ones dropped unwritten) serve them clean, with
// the file's bytes.
TEST_F(BufferedFileTest, WrittenBlocksJoinTheCacheAsAReadWouldBringThem) {
  struct TCase {
    const char* Name;
    std::int32_t MaxBuffers;
    bool Journal;
    bool Spares;
    std::vector<std::int32_t> Cached;  // after the call
  };
  const TCase cases[] = {
      {"room for all", 64, false, false, {2, 3, 4, 5, 6}},
      {"room for some", 3, false, false, {2, 3, 4}},
      {"journal", 64, true, false, {2}},
      {"kept buffers", 64, false, true, {2, 3, 4, 5, 6}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto file = Made(8, /*Exclusive=*/true, c.MaxBuffers);
    if (c.Spares) {
      for (std::int32_t n = 3; n <= 7; ++n)
        Change(*file, n, 5);
      file->FreeBuffers(/*KeepBuffers=*/true);
    }
    Change(*file, 2, 9);  // cached and dirty: left as it is
    if (c.Journal) {
      ASSERT_TRUE(file->BeginJournal());
    }
    std::vector<std::uint8_t> written;
    for (std::int32_t n = 2; n <= 6; ++n) {
      const std::vector<std::uint8_t> bytes = OnDisk(*file, n);
      written.insert(written.end(), bytes.begin(), bytes.end());
    }
    const std::int32_t reads = FileReads();
    EXPECT_EQ(file->CacheWrittenBlocks(2, 5, written.data()),
              static_cast<std::int32_t>(c.Cached.size()) - 1);
    EXPECT_EQ(Cached(*file), c.Cached);
    if (c.Journal) file->EndJournal();
    for (const std::int32_t n : c.Cached) {
      TMORVATBufferPin pin;
      ASSERT_TRUE(file->GetBuffer(nullptr, 0, n, false, ReadAheadNone, pin));
      EXPECT_EQ(Contents(*pin.Buffer()), n == 2 ? BlockBytes(2, 9) : BlockBytes(n, 1)) << n;
      EXPECT_EQ(pin->IsDirty(), n == 2) << n;
    }
    EXPECT_EQ(FileReads(), reads);
  }
}

// A file in memory held alone gives a block that is not cached where it lies
// in the file, as a read would bring it, and a block that crosses from one
// 64 KiB piece of the memory file into the next whole. A cached block, a
// running journal, a file shared or on disk, one whose blocks are not
// stored as read, and a file whose contents spilled to the disk give none;
// a change written through the cache shows at once.
TEST_F(BufferedFileTest, AFileInMemoryHeldAloneGivesUncachedBlocksWhereTheyLie) {
  // 40 header bytes: block 4094 lies across the end of the first 64 KiB.
  constexpr std::int32_t Blocks = 4100;
  constexpr std::int32_t Crossing = 4094;
  int made = 0;
  const auto make = [&](bool InMemory, bool Exclusive, bool Plain, bool Spill = false) {
    auto file = std::make_unique<TTestBlockFile>();
    file->Header = 40;
    file->Plain = Plain;
    file->SetInMemory(InMemory);
    if (Spill) file->SetSpillFolder(Dir());
    file->SetFileName(File("m" + std::to_string(++made) + ".blk"));
    file->CreateFile();
    std::vector<std::uint8_t> bytes(40, 0xEE);
    for (std::int32_t n = 1; n <= Blocks; ++n) {
      const std::vector<std::uint8_t> block = BlockBytes(n, 1);
      bytes.insert(bytes.end(), block.begin(), block.end());
    }
    file->Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    file->CloseFile();
    file->SetExclusive(Exclusive);
    file->OpenFile();
    file->BlocksUsed = Blocks;
    file->InitializeBuffers();
    return file;
  };
  const auto given = [](TTestBlockFile& File, std::int32_t Number) {
    const std::uint8_t* bytes = File.UncachedBlockBytes(Number);
    return bytes == nullptr ? std::vector<std::uint8_t>{}
                            : std::vector<std::uint8_t>(bytes, bytes + TestBlockSize);
  };

  auto file = make(/*InMemory=*/true, /*Exclusive=*/true, /*Plain=*/true);
  EXPECT_TRUE(file->ReadsBlocksInPlace());
  const std::int32_t reads = FileReads();
  for (std::int32_t n = 1; n <= Blocks; ++n)
    ASSERT_EQ(given(*file, n), BlockBytes(n, 1)) << n;
  for (std::int32_t n = Blocks; n >= 1; n -= 7)
    ASSERT_EQ(given(*file, n), BlockBytes(n, 1)) << n;
  EXPECT_TRUE(Cached(*file).empty());
  // The crossing block alone is read (copied out).
  EXPECT_EQ(FileReads(), reads + 1);
  EXPECT_EQ(file->UncachedBlockBytes(0), nullptr);
  EXPECT_EQ(file->UncachedBlockBytes(Blocks + 1), nullptr);
  // Changed in the cache: only the cache has it, until it is written (also
  // while the blocks beside it are being given).
  EXPECT_EQ(given(*file, 6), BlockBytes(6, 1));
  for (const std::int32_t n : {5, Crossing - 1, Crossing, Crossing + 1})
    Change(*file, n, 9);
  EXPECT_EQ(given(*file, 5), std::vector<std::uint8_t>{});
  EXPECT_EQ(given(*file, Crossing), std::vector<std::uint8_t>{});
  EXPECT_EQ(given(*file, 6), BlockBytes(6, 1));
  EXPECT_TRUE(file->FlushBuffers());
  file->FreeBuffers();
  for (const std::int32_t n : {5, Crossing - 1, Crossing, Crossing + 1})
    EXPECT_EQ(given(*file, n), BlockBytes(n, 9)) << n;
  // A block appended in the cache is not in the file yet.
  Touch(*file, Blocks + 1);
  EXPECT_EQ(file->UncachedBlockBytes(Blocks + 1), nullptr);
  ASSERT_TRUE(file->BeginJournal());
  EXPECT_EQ(file->UncachedBlockBytes(7), nullptr);
  file->EndJournal();
  EXPECT_EQ(given(*file, 7), BlockBytes(7, 1));

  struct TCase {
    const char* Name;
    bool InMemory;
    bool Exclusive;
    bool Plain;
  };
  for (const TCase& c : {TCase{"shared", true, false, true}, TCase{"on disk", false, true, true},
                         TCase{"not stored as read", true, true, false}}) {
    SCOPED_TRACE(c.Name);
    auto other = make(c.InMemory, c.Exclusive, c.Plain);
    EXPECT_FALSE(other->ReadsBlocksInPlace());
    EXPECT_EQ(other->UncachedBlockBytes(3), nullptr);
  }

  // The contents move to the disk while the file is read in place: the
  // bytes given before are gone, and none are given from then on.
  auto spilling = make(/*InMemory=*/true, /*Exclusive=*/true, /*Plain=*/true, /*Spill=*/true);
  EXPECT_EQ(given(*spilling, 2), BlockBytes(2, 1));
  const std::vector<std::uint8_t> large(static_cast<std::size_t>(MemoryFileSpillBytes), 0x5A);
  spilling->Seek(0, FileSeekFromEnd);
  spilling->Write(large.data(), static_cast<std::int32_t>(large.size()));
  EXPECT_EQ(spilling->UncachedBlockBytes(3), nullptr);
  EXPECT_FALSE(spilling->ReadsBlocksInPlace());
}

// Buffers kept through FreeBuffers serve the next blocks cached as new ones
// would: the file's bytes, clean, nothing queued, no pin of before able to
// touch them; at most as many as the cache allows are kept.
TEST_F(BufferedFileTest, KeptBuffersComeBackAsNewOnes) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "freed");
    auto file = Made(10, /*Exclusive=*/true, /*MaxBuffers=*/4);
    std::set<const TMORVATBuffer*> before;
    TMORVATBufferPin stale;
    ASSERT_TRUE(file->GetBuffer(nullptr, 0, 1, false, ReadAheadNone, stale));
    for (std::int32_t n = 2; n <= 4; ++n)
      Change(*file, n, 5);
    for (std::int32_t n = 1; n <= 4; ++n) {
      TMORVATBufferPin pin;
      ASSERT_TRUE(file->GetBuffer(nullptr, 0, n, false, ReadAheadNone, pin));
      before.insert(pin.Buffer());
    }
    file->FreeBuffers(keep);
    stale.Release();
    EXPECT_TRUE(Cached(*file).empty());
    std::set<const TMORVATBuffer*> after;
    for (std::int32_t n = 3; n <= 6; ++n) {
      TMORVATBufferPin pin;
      ASSERT_TRUE(file->GetBuffer(nullptr, 0, n, false, ReadAheadNone, pin));
      EXPECT_EQ(Contents(*pin.Buffer()), BlockBytes(n, 1)) << n;
      EXPECT_FALSE(pin->IsDirty());
      EXPECT_EQ(pin->UseCount(), 1);
      after.insert(pin.Buffer());
    }
    EXPECT_EQ(file->QueuedBufferCount(), 0);
    EXPECT_FALSE(file->FlushBuffers());
    if (keep) {
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(BufferedFileTest, NumbersOutsideTheFileAreRefusedBeforeAnyRead) {
  auto file = Made(4, /*Exclusive=*/false);
  const std::int32_t reads = FileReads();
  for (const std::int32_t number : {0, -1, -2147483647 - 1, 6, 1000000, 2147483647}) {
    SCOPED_TRACE(number);
    TMORVATBufferPin pin;
    try {
      file->GetBuffer(nullptr, 0, number, true, ReadAheadForward, pin);
      ADD_FAILURE() << "no error";
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), ErrDataRecordsCorrupt);
      EXPECT_EQ(E.ErrorTableName(), File("t.blk"));
      EXPECT_EQ(E.ErrorMessage(), "block " + std::to_string(number));
    }
    EXPECT_FALSE(pin);
  }
  EXPECT_EQ(FileReads(), reads);
  EXPECT_EQ(file->BlocksUsed, 4);
  EXPECT_EQ(file->GetSize(), TestHeaderSize + 4 * TestBlockSize);
}

// A miss on block 10 of 100 with read-ahead 8 reads one run, clipped by the
// cached blocks as listed.
struct TRunCase {
  const char* Name;
  std::vector<std::int32_t> CachedBefore;
  std::uint8_t Direction;
  std::int32_t Block;
  std::int32_t First;  // the run read
  std::int32_t Last;
};

class BufferedFileRunTest : public BufferedFileTest,
                            public ::testing::WithParamInterface<TRunCase> {};

TEST_P(BufferedFileRunTest, AMissReadsOneRun) {
  const TRunCase& c = GetParam();
  auto file = Made(100, /*Exclusive=*/false);
  file->ReadAhead = 8;
  for (const std::int32_t n : c.CachedBefore)
    Touch(*file, n);
  const std::int32_t reads = FileReads();
  const std::int64_t bytes = file->TotalReads();

  TMORVATBufferPin pin;
  ASSERT_TRUE(file->GetBuffer(nullptr, 0, c.Block, true, c.Direction, pin));
  EXPECT_EQ(pin->Number(), c.Block);
  EXPECT_EQ(Contents(*pin.Buffer()), BlockBytes(c.Block, 1));
  EXPECT_EQ(FileReads(), reads + 1);
  EXPECT_EQ(file->TotalReads() - bytes, (c.Last - c.First + 1) * TestBlockSize);
  std::set<std::int32_t> expected(c.CachedBefore.begin(), c.CachedBefore.end());
  for (std::int32_t n = c.First; n <= c.Last; ++n)
    expected.insert(n);
  EXPECT_EQ(Cached(*file), std::vector<std::int32_t>(expected.begin(), expected.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, BufferedFileRunTest,
    ::testing::Values(
        TRunCase{"ForwardStopsAtTheNextCachedBlock", {5, 13}, ReadAheadForward, 10, 10, 12},
        // With no cached block before it, the run is not clipped by the next one.
        TRunCase{"ForwardPastALaterCachedBlock", {13}, ReadAheadForward, 10, 10, 17},
        TRunCase{"ForwardStopsAtTheEnd", {}, ReadAheadForward, 97, 97, 100},
        TRunCase{"BackwardStopsAfterThePreviousCachedBlock", {5, 13}, ReadAheadBackward, 10, 6, 10},
        TRunCase{"BackwardPastAnEarlierCachedBlock", {5}, ReadAheadBackward, 10, 3, 10},
        TRunCase{"BackwardStopsAtBlockOne", {}, ReadAheadBackward, 3, 1, 3},
        TRunCase{"NoDirectionReadsOneBlock", {}, ReadAheadNone, 10, 10, 10}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A reader that says whether it passes through the file from end to end.
class TPassReader : public TMORVATCursorServices {
 public:
  explicit TPassReader(bool Pass) : FPass(Pass) {}
  std::int32_t ReadAheadCount(std::uint8_t) override { return 1; }
  void Reset() override {}
  std::int32_t RemoteID() const override { return 0; }
  bool WholePass() const override { return FPass; }

 private:
  bool FPass;
};

// Two passes with runs of 4 through 60 blocks in a cache of 24. Plain
// recency keeps the last 24 blocks, which the next pass evicts before it
// comes back to them: every run is read again. A whole pass's blocks go
// cold at their use, the last used first, so that the pass cycles through
// a few buffers and the next pass finds the first blocks cached.
struct TPassCase {
  const char* Name;
  bool WholePass;
  // The blocks cached after the first pass, as ranges First..Last.
  std::vector<std::pair<std::int32_t, std::int32_t>> CachedAfter;
  std::int32_t SecondPassReads;
};

class BufferedFilePassTest : public BufferedFileTest,
                             public ::testing::WithParamInterface<TPassCase> {};

TEST_P(BufferedFilePassTest, APassThroughALargerFileKeepsWhatTheNextPassFinds) {
  const TPassCase& c = GetParam();
  for (const bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    auto file = Made(60, exclusive, /*MaxBuffers=*/24);
    file->ReadAhead = 4;
    TPassReader reader(c.WholePass);
    const auto pass = [&] {
      for (std::int32_t n = 1; n <= 60; ++n) {
        TMORVATBufferPin pin;
        ASSERT_TRUE(file->GetBuffer(&reader, 0, n, true, ReadAheadForward, pin));
        ASSERT_EQ(Contents(*pin.Buffer()), BlockBytes(n, 1));
      }
    };
    pass();
    std::vector<std::int32_t> cached;
    for (const auto& [first, last] : c.CachedAfter) {
      const std::vector<std::int32_t> range = Range(first, last);
      cached.insert(cached.end(), range.begin(), range.end());
    }
    EXPECT_EQ(Cached(*file), cached);
    const std::int32_t reads = FileReads();
    pass();
    EXPECT_EQ(FileReads() - reads, c.SecondPassReads);
    EXPECT_EQ(file->BufferCapacity(), 24);
  }
}

INSTANTIATE_TEST_SUITE_P(Passes, BufferedFilePassTest,
                         ::testing::Values(TPassCase{"PlainRecency", false, {{37, 60}}, 15},
                                           TPassCase{"WholePass", true, {{1, 20}, {57, 60}}, 10}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(BufferedFileTest, ACachedBlockInARunIsRefreshedOnlyWhenCleanAndUnused) {
  auto file = Made(100, /*Exclusive=*/false);
  file->ReadAhead = 8;
  const auto scribble = [&](std::int32_t Number) {
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetBuffer(nullptr, 0, Number, false, ReadAheadNone, pin));
    std::memset(pin->Buffer() + 8, 0x55, 8);  // changed in memory, not marked dirty
  };
  // Clean and unused: refreshed from the read.
  scribble(13);
  {
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetBuffer(nullptr, 0, 10, true, ReadAheadForward, pin));
  }
  {
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetBuffer(nullptr, 0, 13, false, ReadAheadNone, pin));
    EXPECT_EQ(Contents(*pin.Buffer()), BlockBytes(13, 1));
  }
}

TEST_F(BufferedFileTest, InUseAndDirtyBlocksKeepTheirBytesThroughARead) {
  auto file = Made(100, /*Exclusive=*/false);
  file->ReadAhead = 8;
  Change(*file, 13, 9);  // dirty and queued
  TMORVATBufferPin held;
  ASSERT_TRUE(file->GetBuffer(nullptr, 0, 14, false, ReadAheadNone, held));
  std::memset(held->Buffer() + 8, 0x55, 8);  // in use, changed in memory
  const std::vector<std::uint8_t> held_bytes = Contents(*held.Buffer());
  {
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetBuffer(nullptr, 0, 10, true, ReadAheadForward, pin));
  }
  EXPECT_EQ(Contents(*held.Buffer()), held_bytes);
  TMORVATBufferPin pin;
  ASSERT_TRUE(file->GetBuffer(nullptr, 0, 13, false, ReadAheadNone, pin));
  EXPECT_EQ(Contents(*pin.Buffer()), BlockBytes(13, 9));
  EXPECT_TRUE(pin->IsDirty());
}

TEST_F(BufferedFileTest, ExclusiveFileReusesACleanBufferInsteadOfGrowing) {
  auto file = Made(100, /*Exclusive=*/true, /*MaxBuffers=*/4);
  for (std::int32_t n = 1; n <= 4; ++n)
    Touch(*file, n);
  Touch(*file, 1);  // 2 is now the least recently used
  Touch(*file, 50);
  EXPECT_EQ(Cached(*file), (std::vector<std::int32_t>{1, 3, 4, 50}));
  EXPECT_EQ(file->BufferCapacity(), 4);
  EXPECT_EQ(file->Writes(), 0u);
}

TEST_F(BufferedFileTest, ExclusiveFileFlushesWhenEveryBufferIsDirtyThenReuses) {
  auto file = Made(100, /*Exclusive=*/true, /*MaxBuffers=*/4);
  for (const std::int32_t n : {7, 5, 6, 9})
    Change(*file, n, 2);
  const std::int32_t writes = FileWrites();
  Touch(*file, 50);
  // One write per run in block order: 5-7 and 9.
  EXPECT_EQ(FileWrites(), writes + 2);
  EXPECT_EQ(Cached(*file), (std::vector<std::int32_t>{5, 6, 9, 50}));
  EXPECT_EQ(file->BufferCapacity(), 4);
  for (const std::int32_t n : {5, 6, 7, 9})
    EXPECT_EQ(OnDisk(*file, n), BlockBytes(n, 2));
}

// Many buffers trimmed at once, in both modes: the least recently used
// clean ones go, the changed and the held ones stay, and every block left is
// found again with its bytes.
TEST_F(BufferedFileTest, AdjustTrimsManyBuffersAtOnce) {
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    constexpr std::int32_t Blocks = 1000;
    auto file = Made(Blocks, exclusive, /*MaxBuffers=*/24);
    {
      // Held together, the blocks grow the cache to all of them; used
      // again from the last back, block 1 is the most recent.
      std::vector<TMORVATBufferPin> pins(Blocks);
      for (std::int32_t n = 1; n <= Blocks; ++n)
        ASSERT_TRUE(file->GetBuffer(nullptr, 0, n, false, ReadAheadNone, pins[n - 1]));
    }
    for (std::int32_t n = Blocks; n >= 1; --n)
      Touch(*file, n);
    // Changed, and held: neither can go.
    Change(*file, 700, 2);
    TMORVATBufferPin held;
    ASSERT_TRUE(file->GetBuffer(nullptr, 0, 900, false, ReadAheadNone, held));
    ASSERT_EQ(file->BufferCount(), Blocks);
    const std::int32_t reads = FileReads();
    file->AdjustBuffers();
    // An exclusive file wrote the changed block to make it reusable only
    // when clean ones ran out: they did not.
    std::vector<std::int32_t> expected = Range(1, 22);
    expected.push_back(700);
    expected.push_back(900);
    EXPECT_EQ(Cached(*file), expected);
    EXPECT_EQ(file->BufferCount(), 24);
    for (const std::int32_t n : expected) {
      TMORVATBufferPin pin;
      ASSERT_TRUE(file->GetBuffer(nullptr, 0, n, false, ReadAheadNone, pin));
      EXPECT_EQ(Contents(*pin.Buffer()), BlockBytes(n, n == 700 ? 2 : 1));
    }
    EXPECT_EQ(FileReads(), reads) << "every block left is in the cache";
    held.Release();
    Touch(*file, 500);
    EXPECT_EQ(FileReads(), reads + 1);
  }
}

TEST_F(BufferedFileTest, ExclusiveFileGrowsWhenNothingCanBeReusedAndAdjustShrinksIt) {
  auto file = Made(100, /*Exclusive=*/true, /*MaxBuffers=*/4);
  std::vector<TMORVATBufferPin> pins(5);
  for (std::int32_t n = 1; n <= 5; ++n)
    ASSERT_TRUE(file->GetBuffer(nullptr, 0, n, false, ReadAheadNone, pins[n - 1]));
  EXPECT_EQ(file->BufferCount(), 5);
  EXPECT_EQ(file->BufferCapacity(), 4 + 4);
  // While every buffer is held nothing can go.
  file->AdjustBuffers();
  EXPECT_EQ(file->BufferCount(), 5);
  EXPECT_EQ(file->BufferCapacity(), 5);
  for (std::int32_t n = 1; n <= 5; ++n)
    pins[n - 1]->CopyBuffer(BlockBytes(n, 3).data());
  pins.clear();
  // Every buffer is dirty: all are flushed in one run, then the least
  // recently used goes.
  const std::int32_t writes = FileWrites();
  file->AdjustBuffers();
  EXPECT_EQ(FileWrites(), writes + 1);
  EXPECT_EQ(file->BufferCount(), 4);
  EXPECT_EQ(file->BufferCapacity(), 4);
  EXPECT_EQ(Cached(*file), (std::vector<std::int32_t>{2, 3, 4, 5}));
  for (std::int32_t n = 1; n <= 5; ++n)
    EXPECT_EQ(OnDisk(*file, n), BlockBytes(n, 3));
}

TEST_F(BufferedFileTest, BufferAllKeepsEveryBlockOfAnExclusiveFile) {
  auto file = Made(20, /*Exclusive=*/true, /*MaxBuffers=*/4);
  file->SetBufferAll(true);
  for (std::int32_t n = 1; n <= 20; ++n)
    Touch(*file, n);
  EXPECT_EQ(Cached(*file), Range(1, 20));
}

TEST_F(BufferedFileTest, SharedFileNeverEvictsDirtyBuffersAndGrows) {
  auto file = Made(100, /*Exclusive=*/false, /*MaxBuffers=*/4);
  for (std::int32_t n = 1; n <= 4; ++n)
    Change(*file, n, 2);
  Touch(*file, 50);
  EXPECT_EQ(file->Writes(), 0u);
  EXPECT_EQ(file->BufferCapacity(), 8);
  EXPECT_EQ(Cached(*file), (std::vector<std::int32_t>{1, 2, 3, 4, 50}));
}

TEST_F(BufferedFileTest, SharedFileReusesOnlyWhileItKeepsTheReadAheadReserve) {
  auto file = Made(100, /*Exclusive=*/false, /*MaxBuffers=*/4);
  Change(*file, 1, 2);
  Change(*file, 2, 2);
  Touch(*file, 3);
  Touch(*file, 4);
  // 2 queued + 1 reserve < 4 held: the clean least recently used goes.
  Touch(*file, 50);
  EXPECT_EQ(Cached(*file), (std::vector<std::int32_t>{1, 2, 4, 50}));
  EXPECT_EQ(file->BufferCapacity(), 4);
  Change(*file, 4, 2);
  // 3 queued + 1 reserve = 4 held: the cache grows instead.
  Touch(*file, 51);
  EXPECT_EQ(file->BufferCapacity(), 8);
  EXPECT_EQ(file->BufferCount(), 5);
}

TEST_F(BufferedFileTest, ABufferPutBackSeveralTimesIsQueuedOnce) {
  auto file = Made(10, /*Exclusive=*/false);
  Change(*file, 5, 2);
  Change(*file, 5, 3);
  Touch(*file, 5);
  EXPECT_EQ(file->QueuedBufferCount(), 1);
  EXPECT_TRUE(file->FlushBuffers());
  EXPECT_EQ(file->Writes(), 1u);
  EXPECT_EQ(OnDisk(*file, 5), BlockBytes(5, 3));
  EXPECT_EQ(file->QueuedBufferCount(), 0);
  EXPECT_FALSE(file->FlushBuffers());
}

// Dirty blocks put back in an order are written in runs of consecutive
// numbers: a shared file keeps the order of putting back, an exclusive file
// writes in block order.
struct TFlushCase {
  bool Exclusive;
  std::vector<std::int32_t> PutBack;
  std::uint32_t Writes;
};

class BufferedFileFlushTest : public BufferedFileTest,
                              public ::testing::WithParamInterface<TFlushCase> {};

TEST_P(BufferedFileFlushTest, DirtyRunsAreWrittenAsRuns) {
  const TFlushCase& c = GetParam();
  auto file = Made(20, c.Exclusive);
  for (const std::int32_t n : c.PutBack)
    Change(*file, n, 4);
  const std::int32_t writes = FileWrites();
  EXPECT_TRUE(file->FlushBuffers());
  EXPECT_EQ(FileWrites(), writes + static_cast<std::int32_t>(c.Writes));
  EXPECT_EQ(file->Writes(), c.Writes);
  for (std::int32_t n = 1; n <= 20; ++n) {
    const bool changed = std::find(c.PutBack.begin(), c.PutBack.end(), n) != c.PutBack.end();
    EXPECT_EQ(OnDisk(*file, n), BlockBytes(n, changed ? 4 : 1)) << n;
  }
  EXPECT_EQ(file->QueuedBufferCount(), 0);
  for (const std::int32_t n : c.PutBack) {
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetBuffer(nullptr, 0, n, false, ReadAheadNone, pin));
    EXPECT_FALSE(pin->IsDirty());
    EXPECT_FALSE(pin->WriteFlag());
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, BufferedFileFlushTest,
                         ::testing::Values(TFlushCase{false, {5, 6, 7, 9}, 2},
                                           TFlushCase{false, {7, 6, 5}, 3},
                                           TFlushCase{true, {7, 6, 5}, 1},
                                           TFlushCase{true, {9, 1, 2, 20, 3}, 3}));

// Queued blocks a few bytes apart are written by one write when that joins
// at least four runs: the blocks between are read and written back as the
// file holds them, also one whose buffer is being changed meanwhile.
struct TBridgeCase {
  bool Exclusive;
  std::vector<std::int32_t> PutBack;
  std::uint32_t Writes;
  std::int32_t Reads;
};

class BufferedFileBridgeTest : public BufferedFileTest,
                               public ::testing::WithParamInterface<TBridgeCase> {};

TEST_P(BufferedFileBridgeTest, NearbyRunsAreJoinedWithTheBytesBetweenAsTheFileHoldsThem) {
  const TBridgeCase& c = GetParam();
  auto file = Made(300, c.Exclusive, /*MaxBuffers=*/300);
  for (const std::int32_t n : c.PutBack)
    Change(*file, n, 4);
  // Block 301 is appended: it lies past the file's end.
  const bool appends = std::find(c.PutBack.begin(), c.PutBack.end(), 301) != c.PutBack.end();
  TMORVATBufferPin changing;
  ASSERT_TRUE(file->GetBuffer(nullptr, 0, 5, false, ReadAheadNone, changing));
  changing->Buffer()[8] = 0x55;
  const std::int32_t reads = FileReads();
  const std::int32_t writes = FileWrites();
  EXPECT_TRUE(file->FlushBuffers());
  EXPECT_EQ(FileWrites(), writes + static_cast<std::int32_t>(c.Writes));
  EXPECT_EQ(FileReads(), reads + c.Reads);
  for (std::int32_t n = 1; n <= (appends ? 301 : 300); ++n) {
    const bool changed = std::find(c.PutBack.begin(), c.PutBack.end(), n) != c.PutBack.end();
    EXPECT_EQ(OnDisk(*file, n), BlockBytes(n, changed ? 4 : 1)) << n;
  }
  EXPECT_EQ(file->QueuedBufferCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Gaps, BufferedFileBridgeTest,
                         ::testing::Values(
                             // Three runs are written as they are.
                             TBridgeCase{true, {2, 4, 6}, 3, 0},
                             // Four runs over gaps of one block and of 4,096 bytes are one.
                             TBridgeCase{true, {2, 4, 6, 7, 8, 265}, 1, 1},
                             TBridgeCase{false, {2, 4, 6, 8}, 1, 1},
                             // A gap wider than 4,096 bytes ends the run; a shared file writes in
                             // the order the blocks were put back.
                             TBridgeCase{true, {2, 4, 6, 8, 266}, 2, 1},
                             TBridgeCase{false, {8, 6, 4, 2}, 4, 0},
                             // Only the last block lies past the file's end.
                             TBridgeCase{true, {294, 296, 298, 301}, 1, 1}));

// Runs 5-6 and 9 are written; the first or the second write fails in each
// of the ways a file fails.
TEST_F(BufferedFileTest, AFailedWriteLeavesWhatWasNotWrittenDirtyAndQueued) {
  for (const mtest::TFileFault fault :
       {mtest::TFileFault::IOError, mtest::TFileFault::DiskFull, mtest::TFileFault::Short}) {
    for (const std::int32_t failing : {1, 2}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(fault) << " " << failing);
      auto file = Made(20, /*Exclusive=*/false);
      for (const std::int32_t n : {5, 6, 9})
        Change(*file, n, 2);
      Faults->FailCall(mtest::TFileCall::Write, FileWrites() + failing, fault);
      try {
        file->FlushBuffers();
        ADD_FAILURE() << "no error";
      } catch (const EMORVATEngineError& E) {
        EXPECT_EQ(E.ErrorCode(), ErrWritingFile);
      }
      const std::vector<std::int32_t> unwritten =
          failing == 1 ? std::vector<std::int32_t>{5, 6, 9} : std::vector<std::int32_t>{9};
      EXPECT_EQ(file->QueuedBufferCount(), static_cast<std::int32_t>(unwritten.size()));
      for (const std::int32_t n : {5, 6, 9}) {
        TMORVATBufferPin pin;
        ASSERT_TRUE(file->GetBuffer(nullptr, 0, n, false, ReadAheadNone, pin));
        const bool pending = std::find(unwritten.begin(), unwritten.end(), n) != unwritten.end();
        EXPECT_EQ(pin->IsDirty(), pending) << n;
        EXPECT_EQ(pin->WriteFlag(), pending) << n;
        if (!pending) {
          EXPECT_EQ(OnDisk(*file, n), BlockBytes(n, 2)) << n;
        }
      }
      // The next flush writes the rest, whatever part of it the failed
      // write moved.
      const std::int32_t writes = FileWrites();
      EXPECT_TRUE(file->FlushBuffers());
      EXPECT_EQ(FileWrites(), writes + (failing == 1 ? 2 : 1));
      EXPECT_EQ(file->QueuedBufferCount(), 0);
      for (const std::int32_t n : {5, 6, 9})
        EXPECT_EQ(OnDisk(*file, n), BlockBytes(n, 2));
      file->CloseFile();
      file->DeleteFile();
    }
  }
}

TEST_F(BufferedFileTest, AQueuedBufferStillInUseIsDamage) {
  auto file = Made(20, /*Exclusive=*/false);
  Change(*file, 5, 2);
  TMORVATBufferPin pin;
  ASSERT_TRUE(file->GetBuffer(nullptr, 0, 5, false, ReadAheadNone, pin));
  EXPECT_THROW(file->FlushBuffers(), EMORVATEngineError);
  EXPECT_EQ(file->QueuedBufferCount(), 1);
  pin.Release();
  EXPECT_TRUE(file->FlushBuffers());
}

// A block written back by the flush that a read makes room with keeps its
// new bytes: when its buffer stays, the read flag skips the refresh from the
// read's old bytes; when its buffer is reused before the read reaches the
// block, the block is made again from the bytes just written; when it is
// gone by the end, the next miss reads it from the file.
struct TReadFlagCase {
  std::int32_t OlderDirty;  // dirty blocks 2.. older than block 13
  std::int32_t Asked;       // the miss, read backwards 8 blocks
  bool StaysCached;         // block 13 is cached after the read
};

class BufferedFileReadFlagTest : public BufferedFileTest,
                                 public ::testing::WithParamInterface<TReadFlagCase> {};

TEST_P(BufferedFileReadFlagTest, ABlockWrittenDuringItsReadKeepsItsNewBytes) {
  const TReadFlagCase& c = GetParam();
  auto file = Made(100, /*Exclusive=*/true, /*MaxBuffers=*/c.OlderDirty + 2);
  file->ReadAhead = 8;
  TMORVATBufferPin held;
  ASSERT_TRUE(file->GetBuffer(nullptr, 0, 1, false, ReadAheadNone, held));
  for (std::int32_t i = 0; i < c.OlderDirty; ++i)
    Change(*file, 2 + i, 2);
  Change(*file, 13, 2);
  // The cache is full of dirty or held buffers: the run that the miss reads
  // (with 13's old bytes) makes room for its first block by flushing all.
  const std::int32_t reads = FileReads();
  {
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetBuffer(nullptr, 0, c.Asked, true, ReadAheadBackward, pin));
    EXPECT_EQ(Contents(*pin.Buffer()), BlockBytes(c.Asked, 1));
  }
  EXPECT_EQ(FileReads(), reads + 1);
  EXPECT_EQ(OnDisk(*file, 13), BlockBytes(13, 2));
  const std::vector<std::int32_t> cached = Cached(*file);
  EXPECT_EQ(std::count(cached.begin(), cached.end(), 13), c.StaysCached ? 1 : 0);
  TMORVATBufferPin pin;
  ASSERT_TRUE(file->GetBuffer(nullptr, 0, 13, false, ReadAheadNone, pin));
  EXPECT_EQ(Contents(*pin.Buffer()), BlockBytes(13, 2));
  EXPECT_FALSE(pin->ReadFlag());
}

INSTANTIATE_TEST_SUITE_P(Cases, BufferedFileReadFlagTest,
                         ::testing::Values(TReadFlagCase{0, 17, false}, TReadFlagCase{2, 14, true},
                                           TReadFlagCase{7, 17, true}));

TEST_F(BufferedFileTest, ShortReadsAreAcceptedOnlyForBlocksThisProcessMayHoldAlone) {
  struct TCase {
    bool Exclusive;
    bool WrittenTo;
    bool Accepted;
  };
  for (const TCase& c : {TCase{false, false, false}, TCase{false, true, false},
                         TCase{true, false, false}, TCase{true, true, true}}) {
    SCOPED_TRACE(testing::Message() << c.Exclusive << c.WrittenTo);
    auto file = Made(2, c.Exclusive);
    if (c.WrittenTo) {
      Change(*file, 2, 1);
      file->FlushBuffers();
      file->FreeBuffers();
    }
    file->BlocksUsed = 3;  // block 3 counted, not on disk
    file->ReadAhead = 8;
    TMORVATBufferPin pin;
    if (c.Accepted) {
      ASSERT_TRUE(file->GetBuffer(nullptr, 0, 1, true, ReadAheadForward, pin));
      EXPECT_EQ(Cached(*file), (std::vector<std::int32_t>{1, 2}));
      // Block 3 itself cannot be read whole.
      EXPECT_THROW(file->GetBuffer(nullptr, 0, 3, false, ReadAheadNone, pin), EMORVATEngineError);
    } else {
      try {
        file->GetBuffer(nullptr, 0, 1, true, ReadAheadForward, pin);
        ADD_FAILURE() << "no error";
      } catch (const EMORVATEngineError& E) {
        EXPECT_EQ(E.ErrorCode(), ErrReadingFile);
      }
    }
  }
}

TEST_F(BufferedFileTest, ARunMayReachBlocksAppendedInTheCacheOnly) {
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive);
    auto file = Made(2, exclusive);
    file->ReadAhead = 8;
    Change(*file, 3, 5);  // appended, nothing written yet
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetBuffer(nullptr, 0, 1, true, ReadAheadForward, pin));
    EXPECT_EQ(Cached(*file), (std::vector<std::int32_t>{1, 2, 3}));
    pin.Release();
    EXPECT_TRUE(file->FlushBuffers());
    EXPECT_EQ(OnDisk(*file, 3), BlockBytes(3, 5));
  }
}

TEST_F(BufferedFileTest, APinPutsItsBufferBackOnEveryPath) {
  auto file = Made(10, /*Exclusive=*/false);
  TMORVATBuffer* buffer = nullptr;
  try {
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetBuffer(nullptr, 0, 4, false, ReadAheadNone, pin));
    buffer = pin.Buffer();
    pin->SetIsDirty(true);
    EXPECT_EQ(buffer->UseCount(), 1);
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(buffer->UseCount(), 0);
  EXPECT_EQ(file->QueuedBufferCount(), 1);

  TMORVATBufferPin first;
  ASSERT_TRUE(file->GetBuffer(nullptr, 0, 4, false, ReadAheadNone, first));
  TMORVATBufferPin second = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(second.Buffer(), buffer);
  TMORVATBufferPin third;
  ASSERT_TRUE(file->GetBuffer(nullptr, 0, 5, false, ReadAheadNone, third));
  third = std::move(second);  // 5 is put back, 4 moves over
  EXPECT_EQ(buffer->UseCount(), 1);
  // Getting into a pin that holds a buffer puts that one back first.
  ASSERT_TRUE(file->GetBuffer(nullptr, 0, 6, false, ReadAheadNone, third));
  EXPECT_EQ(buffer->UseCount(), 0);
  // A pin of a dropped cache lets go without touching its buffer (the
  // address sanitizer watches this).
  file->FreeBuffers();
  third.Release();
  EXPECT_FALSE(third);
}

// Eviction against a model of recency: a list of the cached blocks, most
// recently used first, from which a full exclusive cache takes the last one
// not held. Random gets, some held for a while, in a cache of 8.
TEST_F(BufferedFileTest, EvictionTakesTheLeastRecentlyUsedBufferNotHeld) {
  auto file = Made(64, /*Exclusive=*/true, /*MaxBuffers=*/8);
  std::vector<std::int32_t> recency;  // most recent first
  std::map<std::int32_t, TMORVATBufferPin> held;
  std::mt19937 random(3);
  for (int step = 0; step < 5000; ++step) {
    const std::int32_t n = 1 + static_cast<std::int32_t>(random() % 64);
    const auto at = std::find(recency.begin(), recency.end(), n);
    if (at != recency.end()) {
      recency.erase(at);
    } else if (recency.size() == 8) {
      auto victim = recency.end();
      while (victim != recency.begin() && held.count(*(victim - 1)) != 0)
        --victim;
      ASSERT_NE(victim, recency.begin());
      recency.erase(victim - 1);
    }
    recency.insert(recency.begin(), n);
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetBuffer(nullptr, 0, n, false, ReadAheadNone, pin));
    if (held.size() < 3 && random() % 4 == 0 && held.count(n) == 0) held[n] = std::move(pin);
    if (!held.empty() && random() % 3 == 0) held.erase(held.begin());
    std::vector<std::int32_t> expected = recency;
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(Cached(*file), expected) << "step " << step;
  }
  EXPECT_EQ(file->BufferCapacity(), 8);
}

// Eviction in a large cache against a model of recency, where the victim
// queue is filled from a search of every buffer: 6,000 blocks read in a
// random order, then all of them used again in another (which leaves the
// queue stale), then misses, some cached blocks used in between. Each miss
// evicts the least recently used block, also past the share of the oldest
// that one search queues.
TEST_F(BufferedFileTest, EvictionAfterTheQueueWentStaleTakesTheLeastRecentlyUsed) {
  constexpr std::int32_t Cache = 6000;
  auto file = Made(3 * Cache, /*Exclusive=*/true, /*MaxBuffers=*/Cache);
  std::map<std::int32_t, std::uint64_t> lastUse;  // by block
  std::map<std::uint64_t, std::int32_t> byUse;    // oldest first
  std::uint64_t tick = 0;
  const auto use = [&](std::int32_t N) {
    if (const auto it = lastUse.find(N); it != lastUse.end()) byUse.erase(it->second);
    lastUse[N] = ++tick;
    byUse[tick] = N;
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetBuffer(nullptr, 0, N, false, ReadAheadNone, pin));
    ASSERT_EQ(Contents(*pin.Buffer()), BlockBytes(N, 1));
  };
  std::mt19937 random(5);
  std::vector<std::int32_t> order = Range(1, Cache);
  std::shuffle(order.begin(), order.end(), random);
  for (const std::int32_t n : order)
    use(n);
  // A first eviction fills the queue; then every block is used again.
  const auto miss = [&](std::int32_t N) {
    const std::int32_t victim = byUse.begin()->second;
    byUse.erase(byUse.begin());
    lastUse.erase(victim);
    use(N);
    ASSERT_FALSE(file->IsCached(victim)) << "miss of " << N;
    ASSERT_EQ(file->BufferCount(), Cache);
  };
  miss(Cache + 1);
  std::vector<std::int32_t> cached;
  for (const auto& [n, when] : lastUse)
    cached.push_back(n);
  std::shuffle(cached.begin(), cached.end(), random);
  for (const std::int32_t n : cached)
    use(n);
  for (std::int32_t n = Cache + 2; n <= 3 * Cache; ++n) {
    miss(n);
    if (HasFatalFailure()) return;
    if (n % 7 == 0)
      use(std::next(lastUse.begin(), static_cast<std::ptrdiff_t>(random() % lastUse.size()))
              ->first);
  }
  std::vector<std::int32_t> expected;
  for (const auto& [n, when] : lastUse)
    expected.push_back(n);
  EXPECT_EQ(Cached(*file), expected);
}

// Eviction against the recency model over a long thrashing run in a cache of
// 24, in both modes: a scan with read-ahead through far more blocks than the
// cache holds mixed with a hot set, pins held for a while, and changed
// blocks, which only a flush makes reusable again (an exclusive file flushes by itself when
// nothing else can go; a shared one grows while its queued blocks and the
// reserve fill it), and trims back by AdjustBuffers. Use counts that go up
// and down without a get leave the recency as it was.
class BufferedFileThrashTest : public BufferedFileTest,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(BufferedFileThrashTest, EvictionFollowsTheRecencyModel) {
  const bool exclusive = GetParam();
  constexpr std::int32_t Blocks = 300;
  constexpr std::int32_t MaxBuffers = 24;
  auto file = Made(Blocks, exclusive, MaxBuffers);
  // The model: the cached blocks, most recently used first; the changed
  // blocks not yet written; the blocks with their write flag (queued when
  // put back changed); the capacity.
  std::vector<std::int32_t> recency;
  std::set<std::int32_t> dirty;
  std::set<std::int32_t> queued;
  std::int32_t capacity = MaxBuffers;
  std::map<std::int32_t, TMORVATBufferPin> held;
  std::map<std::int32_t, TMORVATBuffer*> buffers;  // of the cached blocks got

  const auto put_back = [&](std::int32_t N) {
    if (dirty.count(N) != 0) queued.insert(N);
  };
  const auto release_all = [&] {
    for (auto& [n, pin] : held) {
      pin.Release();
      put_back(n);
    }
    held.clear();
  };
  // A flush writes what is queued and not in use; true when it wrote.
  const auto flush = [&] {
    const bool wrote =
        std::any_of(dirty.begin(), dirty.end(), [&](std::int32_t N) { return held.count(N) == 0; });
    std::erase_if(dirty, [&](std::int32_t N) { return held.count(N) == 0; });
    std::erase_if(queued, [&](std::int32_t N) { return held.count(N) == 0; });
    return wrote;
  };
  const auto least_recent_reusable = [&]() -> std::int32_t {
    for (auto it = recency.rbegin(); it != recency.rend(); ++it) {
      if (held.count(*it) == 0 && dirty.count(*it) == 0) return *it;
    }
    return 0;
  };
  const auto cached = [&](std::int32_t N) {
    return std::find(recency.begin(), recency.end(), N) != recency.end();
  };
  const auto evict = [&](std::int32_t N) {
    std::erase(recency, N);
    buffers.erase(N);
  };
  // A block joins the cache: when it is full, the least recently used
  // reusable buffer goes, else the cache grows.
  const auto add = [&](std::int32_t N) {
    if (static_cast<std::int32_t>(recency.size()) == capacity) {
      std::int32_t victim = 0;
      if (exclusive) {
        victim = least_recent_reusable();
        if (victim == 0 && flush()) victim = least_recent_reusable();
      } else if (queued.size() + 1 < recency.size()) {
        victim = least_recent_reusable();
      }
      if (victim != 0)
        evict(victim);
      else
        capacity += file->BufferExpand();
    }
    recency.insert(recency.begin(), N);
  };

  std::mt19937 random(exclusive ? 21 : 22);
  std::int32_t scan = 0;
  file->ReadAhead = 3;
  for (int step = 0; step < 20000; ++step) {
    const unsigned action = random() % 100;
    if (action < 2) {
      // The queued blocks of a shared file must not be in use at a flush.
      if (!exclusive) release_all();
      file->FlushBuffers();
      flush();
    } else if (action < 4) {
      const auto got = buffers.find(recency[random() % recency.size()]);
      if (got != buffers.end()) {
        ASSERT_EQ(got->second->Number(), got->first);
        for (int i = 0; i < 50; ++i) {
          got->second->IncUseCount();
          got->second->DecUseCount();
        }
      }
    } else if (action < 5) {
      file->AdjustBuffers();
      while (static_cast<std::int32_t>(recency.size()) > MaxBuffers) {
        std::int32_t victim = least_recent_reusable();
        if (victim == 0 && exclusive) {
          flush();
          victim = least_recent_reusable();
        }
        if (victim == 0) break;
        evict(victim);
      }
      capacity = std::max(static_cast<std::int32_t>(recency.size()), MaxBuffers);
    } else {
      const bool scanning = random() % 2 == 0;
      const std::int32_t n =
          scanning ? (scan = scan % Blocks + 1) : 1 + static_cast<std::int32_t>(random() % 40);
      if (cached(n)) {
        std::erase(recency, n);
        recency.insert(recency.begin(), n);
      } else {
        // The scan reads 3 blocks forward, only up to the next cached block
        // when there are cached blocks on both sides; the last is read first.
        std::int32_t run = 1;
        if (scanning) {
          run = std::min(file->ReadAhead, Blocks + 1 - n);
          std::int32_t next = 0;
          bool below = false;
          for (const std::int32_t c : recency) {
            below = below || c < n;
            if (c > n && (next == 0 || c < next)) next = c;
          }
          if (below && next != 0) run = std::min(run, next - n);
        }
        for (std::int32_t k = run - 1; k >= 0; --k) {
          if (!cached(n + k)) add(n + k);
        }
      }
      TMORVATBufferPin pin;
      ASSERT_TRUE(file->GetBuffer(nullptr, 0, n, scanning,
                                  scanning ? ReadAheadForward : ReadAheadNone, pin));
      buffers[n] = pin.Buffer();
      if (random() % 3 == 0) {
        pin->CopyBuffer(BlockBytes(n, static_cast<std::uint8_t>(step)).data());
        dirty.insert(n);
      }
      if (held.size() < 4 && held.count(n) == 0 && random() % 6 == 0) {
        held[n] = std::move(pin);
      } else {
        pin.Release();
        put_back(n);
      }
    }
    if (!held.empty() && random() % 4 == 0) {
      auto it = std::next(held.begin(), static_cast<std::ptrdiff_t>(random() % held.size()));
      const std::int32_t n = it->first;
      held.erase(it);
      put_back(n);
    }
    std::vector<std::int32_t> expected = recency;
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(Cached(*file), expected) << "step " << step;
    ASSERT_EQ(file->BufferCapacity(), capacity) << "step " << step;
    if (!exclusive) {
      ASSERT_EQ(file->QueuedBufferCount(), static_cast<std::int32_t>(queued.size()))
          << "step " << step;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BufferedFileThrashTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "Exclusive" : "Shared"; });

// The lookup by number against std::map under random inserts and erases.
TEST(BufferedFileLookup, FindsWhatWasInsertedAndNothingElse) {
  TMORVATBlockLookup lookup;
  std::map<std::int32_t, std::int32_t> model;
  std::mt19937 random(9);
  for (int step = 0; step < 20000; ++step) {
    // Dense numbers, as blocks are, with a few far apart.
    const std::int32_t n = random() % 16 == 0 ? 1 + static_cast<std::int32_t>(random() % 2000000000)
                                              : 1 + static_cast<std::int32_t>(random() % 3000);
    if (model.count(n) != 0) {
      lookup.Erase(n);
      model.erase(n);
    } else {
      lookup.Insert(n, step);
      model[n] = step;
    }
    const std::int32_t probe = 1 + static_cast<std::int32_t>(random() % 3000);
    const auto found = model.find(probe);
    ASSERT_EQ(lookup.Find(probe), found != model.end() ? found->second : -1) << "step " << step;
  }
  for (const auto& [n, slot] : model)
    EXPECT_EQ(lookup.Find(n), slot);
  lookup.Clear();
  for (const auto& [n, slot] : model)
    EXPECT_EQ(lookup.Find(n), -1);

  // A window of consecutive numbers sliding on, as a scan through a full
  // cache keeps it.
  for (std::int32_t n = 1; n <= 50000; ++n) {
    lookup.Insert(n, n);
    if (n > 3000) lookup.Erase(n - 3000);
    if (n > 3000 && n % 997 == 0) {
      ASSERT_EQ(lookup.Find(n - 3000), -1);
      ASSERT_EQ(lookup.Find(n - 2999), n - 2999);
      ASSERT_EQ(lookup.Find(n), n);
    }
  }
}

// A scan's pattern: a window of consecutive numbers sliding on, the oldest
// erased as each new one comes, far past the table's own size.
TEST(BufferedFileLookup, ASlidingWindowOfNumbersIsFoundWhole) {
  TMORVATBlockLookup lookup;
  constexpr std::int32_t Window = 1000;
  for (std::int32_t n = 1; n <= Window; ++n)
    lookup.Insert(n, n);
  for (std::int32_t n = Window + 1; n <= 20 * Window; ++n) {
    lookup.Erase(n - Window);
    lookup.Insert(n, n);
    ASSERT_EQ(lookup.Find(n - Window), -1) << n;
    ASSERT_EQ(lookup.Find(n - Window + 1), n - Window + 1) << n;
  }
  for (std::int32_t n = 19 * Window + 1; n <= 20 * Window; ++n)
    EXPECT_EQ(lookup.Find(n), n);
}

// Runs of consecutive numbers (which take neighbouring places, so that
// clusters form and wrap around the table's end) put in and taken out in
// pieces, against std::unordered_map: every number in the model is found
// with its slot and its neighbours outside it are not. The table grows
// through several sizes on the way and shrinks back to a few entries.
TEST(BufferedFileLookup, RunsOfNumbersKeepEveryProbeSequence) {
  TMORVATBlockLookup lookup;
  std::unordered_map<std::int32_t, std::int32_t> model;
  std::mt19937 random(17);
  const auto check = [&](int Step) {
    ASSERT_EQ(lookup.Count(), model.size()) << "step " << Step;
    for (const auto& [n, slot] : model) {
      ASSERT_EQ(lookup.Find(n), slot) << "step " << Step << " number " << n;
      for (const std::int64_t near : {std::int64_t{n} - 1, std::int64_t{n} + 1}) {
        if (near < 1 || near > INT32_MAX || model.count(static_cast<std::int32_t>(near)) != 0)
          continue;
        ASSERT_EQ(lookup.Find(static_cast<std::int32_t>(near)), -1)
            << "step " << Step << " number " << near;
      }
    }
  };
  for (int step = 0; step < 3000; ++step) {
    // The model's size wanders up to a few hundred entries and back.
    const std::size_t limit = step % 1000 < 700 ? 400 : 20;
    const std::int32_t length = 1 + static_cast<std::int32_t>(random() % 24);
    // Mostly a few hundred numbers, some at the top of the range.
    const std::int32_t first =
        random() % 8 == 0 ? INT32_MAX - length + 1 - static_cast<std::int32_t>(random() % 16)
                          : 1 + static_cast<std::int32_t>(random() % 600);
    if (model.size() < limit && random() % 2 == 0) {
      for (std::int64_t i = 0; i < length; ++i) {
        const auto n = static_cast<std::int32_t>(first + i);
        if (model.count(n) != 0) continue;
        lookup.Insert(n, step);
        model[n] = step;
      }
    } else {
      // A whole run, or every other number of it, or one number.
      const int how = static_cast<int>(random() % 3);
      for (std::int64_t i = 0; i < length; ++i) {
        if ((how == 1 && i % 2 == 1) || (how == 2 && i > 0)) continue;
        const auto n = static_cast<std::int32_t>(first + i);
        lookup.Erase(n);
        model.erase(n);
      }
    }
    if (step % 7 == 0) check(step);
    if (HasFatalFailure()) return;
  }
  check(-1);
}

// The cache against a plain model of the file: random gets (of cached
// blocks only, too), changes, flushes and trims in both modes; after each
// flush the file holds the model.
class BufferedFileModelTest : public BufferedFileTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(BufferedFileModelTest, TheFileAlwaysHoldsWhatWasFlushed) {
  const bool exclusive = GetParam();
  auto file = Made(40, exclusive, /*MaxBuffers=*/6);
  std::map<std::int32_t, std::vector<std::uint8_t>> model;
  for (std::int32_t n = 1; n <= 40; ++n)
    model[n] = BlockBytes(n, 1);
  std::mt19937 random(exclusive ? 11 : 12);
  std::vector<TMORVATBufferPin> held;
  for (int step = 0; step < 4000; ++step) {
    const unsigned action = random() % 100;
    const std::int32_t used = file->BlocksUsed;
    if (action < 10) {
      // A get of cached blocks only: what a get gives, for blocks the cache
      // holds; nothing read, and the cache as it was.
      const std::int32_t n = static_cast<std::int32_t>(random() % (used + 3));
      const std::vector<std::int32_t> cached = Cached(*file);
      const bool holds = n >= 1 && n <= used && std::ranges::find(cached, n) != cached.end();
      const std::int32_t reads = FileReads();
      TMORVATBufferPin pin;
      ASSERT_EQ(file->GetCachedBuffer(n, pin), holds) << "block " << n << " step " << step;
      ASSERT_EQ(static_cast<bool>(pin), holds);
      ASSERT_EQ(FileReads(), reads);
      ASSERT_EQ(Cached(*file), cached);
      if (holds) {
        ASSERT_EQ(pin->Number(), n);
        ASSERT_EQ(Contents(*pin.Buffer()), model[n]) << "block " << n << " step " << step;
      }
    } else if (action < 55) {
      const std::int32_t n = 1 + static_cast<std::int32_t>(random() % (used + 1));
      file->ReadAhead = 1 + static_cast<std::int32_t>(random() % 6);
      TMORVATBufferPin pin;
      ASSERT_TRUE(file->GetBuffer(nullptr, 0, n, random() % 2 == 0,
                                  static_cast<std::uint8_t>(random() % 3), pin));
      ASSERT_EQ(pin->Number(), n);
      if (n > used) model[n] = std::vector<std::uint8_t>(TestBlockSize, 0);
      ASSERT_EQ(Contents(*pin.Buffer()), model[n]) << "block " << n << " step " << step;
      // An appended block is always written: it exists nowhere else.
      if (n > used || random() % 2 == 0) {
        model[n] = BlockBytes(n, static_cast<std::uint8_t>(random()));
        pin->CopyBuffer(model[n].data());
      }
      if (random() % 8 == 0 && held.size() < 3) held.push_back(std::move(pin));
    } else if (action < 70) {
      held.clear();
    } else if (action < 85) {
      held.clear();
      file->FlushBuffers();
      for (const auto& [n, bytes] : model)
        ASSERT_EQ(OnDisk(*file, n), bytes) << n;
    } else if (action < 95) {
      file->AdjustBuffers();
    } else {
      held.clear();
      file->FlushBuffers();
      file->FreeBuffers();
    }
  }
  held.clear();
  file->FlushBuffers();
  for (const auto& [n, bytes] : model)
    EXPECT_EQ(OnDisk(*file, n), bytes) << n;
}

INSTANTIATE_TEST_SUITE_P(Modes, BufferedFileModelTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "Exclusive" : "Shared"; });

// A filling of 200 blocks appended to a cache of 24, each block read back
// at once by the step that appended it (as a post reads its record back),
// and blocks 30 and 40 used again later. Blocks appended while the cache
// has room are used as any other; those appended to a full cache count as
// used once: they go first, the last appended first, unless used again.
// So the cache keeps the filling's first blocks, which a walk from the
// start finds, where plain recency would keep its last ones. Trimmed to 20
// afterwards, the cache drops the rest of the cold blocks and then the
// least recently used.
struct TFillCase {
  const char* Name;
  // Written after each append (a shared table outside a transaction); else
  // once at the end (a transaction's commit), the cache growing meanwhile.
  bool WrittenAsItGoes;
  std::vector<std::int32_t> CachedAfterFill;
  std::vector<std::int32_t> CachedAfterTrim;
};

class BufferedFileFillTest : public BufferedFileTest,
                             public ::testing::WithParamInterface<TFillCase> {};

TEST_P(BufferedFileFillTest, AFillingLargerThanTheCacheKeepsItsFirstPart) {
  const TFillCase& c = GetParam();
  auto file = Made(0, /*Exclusive=*/false, /*MaxBuffers=*/24);
  for (std::int32_t n = 1; n <= 200; ++n) {
    {
      TMORVATBufferPin pin;
      ASSERT_TRUE(file->GetBuffer(nullptr, 0, n, false, ReadAheadNone, pin));
      pin->CopyBuffer(BlockBytes(n, 1).data());
    }
    Touch(*file, n);
    if (n == 100) {
      Touch(*file, 30);
      Touch(*file, 40);
    }
    if (c.WrittenAsItGoes) {
      ASSERT_TRUE(file->FlushBuffers());
    }
  }
  if (!c.WrittenAsItGoes) {
    EXPECT_EQ(file->BufferCount(), 200);
    ASSERT_TRUE(file->FlushBuffers());
  }
  file->AdjustBuffers();
  EXPECT_EQ(Cached(*file), c.CachedAfterFill);
  EXPECT_EQ(file->BufferCapacity(), 24);
  file->MaxBuffers = 20;
  file->AdjustBuffers();
  EXPECT_EQ(Cached(*file), c.CachedAfterTrim);
  // What stays holds what was written (a check made last: a get is a use).
  for (const std::int32_t n : c.CachedAfterTrim) {
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetCachedBuffer(n, pin));
    EXPECT_EQ(Contents(*pin.Buffer()), BlockBytes(n, 1)) << n;
  }
  for (std::int32_t n = 1; n <= 200; ++n)
    ASSERT_EQ(OnDisk(*file, n), BlockBytes(n, 1)) << n;
}

// First..Last, then More.
std::vector<std::int32_t> Numbers(std::int32_t First, std::int32_t Last,
                                  std::vector<std::int32_t> More = {}) {
  std::vector<std::int32_t> numbers;
  for (std::int32_t n = First; n <= Last; ++n)
    numbers.push_back(n);
  numbers.insert(numbers.end(), More.begin(), More.end());
  return numbers;
}

INSTANTIATE_TEST_SUITE_P(
    Fillings, BufferedFileFillTest,
    ::testing::Values(
        // The first cold block to come finds no cold block to take yet, so
        // block 1 goes; the cold blocks then take each other's buffer.
        // Blocks 30 and 40 are read again (they went long before), taking
        // the buffers of blocks 2 and 3.
        TFillCase{"WrittenAsItGoes", true, Numbers(4, 24, {30, 40, 200}), Numbers(7, 24, {30, 40})},
        // The 176 cold blocks go at the commit's trim, but for blocks 30 and
        // 40, used again since; then blocks 1 and 2, the least recently
        // used.
        TFillCase{"WrittenAtTheEnd", false, Numbers(3, 24, {30, 40}), Numbers(7, 24, {30, 40})}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A miss of an exclusive file whose cache holds only changed blocks writes
// them to make room; when a write of that fails, however it fails, the miss
// raises and nothing changed is lost: each block reads its new bytes, those
// written are on the disk, the rest stay queued, and a later flush writes
// them. Three runs (1-3, 8-9, 15), the first, second or third write failing.
TEST_F(BufferedFileTest, AWriteThatFailsWhileEvictingLosesNothing) {
  const std::vector<std::int32_t> changed = {1, 2, 3, 8, 9, 15};
  for (const mtest::TFileFault fault :
       {mtest::TFileFault::IOError, mtest::TFileFault::DiskFull, mtest::TFileFault::Short}) {
    for (const std::int32_t failing : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(fault) << " " << failing);
      auto file = Made(20, /*Exclusive=*/true, /*MaxBuffers=*/6);
      for (const std::int32_t n : changed)
        Change(*file, n, 2);
      Faults->FailCall(mtest::TFileCall::Write, FileWrites() + failing, fault);
      {
        TMORVATBufferPin pin;
        try {
          file->GetBuffer(nullptr, 0, 12, false, ReadAheadNone, pin);
          ADD_FAILURE() << "no error";
        } catch (const EMORVATEngineError& E) {
          EXPECT_EQ(E.ErrorCode(), ErrWritingFile);
        }
        EXPECT_FALSE(pin);
      }
      EXPECT_EQ(Cached(*file), changed);
      // The runs before the failing one were written.
      const std::vector<std::vector<std::int32_t>> runs = {{1, 2, 3}, {8, 9}, {15}};
      std::int32_t queued = 0;
      for (std::size_t run = 0; run < runs.size(); ++run) {
        for (const std::int32_t n : runs[run]) {
          const bool written = static_cast<std::int32_t>(run) + 1 < failing;
          if (written) {
            EXPECT_EQ(OnDisk(*file, n), BlockBytes(n, 2)) << n;
          } else {
            ++queued;
          }
          TMORVATBufferPin pin;
          ASSERT_TRUE(file->GetCachedBuffer(n, pin));
          EXPECT_EQ(pin->IsDirty(), !written) << n;
          EXPECT_EQ(Contents(*pin.Buffer()), BlockBytes(n, 2)) << n;
        }
      }
      EXPECT_EQ(file->QueuedBufferCount(), queued);
      // The miss succeeds now: it takes a block written before the failure,
      // else it writes the rest first. The next flush writes what is left.
      {
        TMORVATBufferPin pin;
        ASSERT_TRUE(file->GetBuffer(nullptr, 0, 12, false, ReadAheadNone, pin));
        EXPECT_EQ(Contents(*pin.Buffer()), BlockBytes(12, 1));
      }
      EXPECT_EQ(file->BufferCount(), 6);
      EXPECT_EQ(file->QueuedBufferCount(), failing == 1 ? 0 : queued);
      file->FlushBuffers();
      EXPECT_EQ(file->QueuedBufferCount(), 0);
      for (std::int32_t n = 1; n <= 20; ++n) {
        const bool wasChanged = std::ranges::find(changed, n) != changed.end();
        EXPECT_EQ(OnDisk(*file, n), BlockBytes(n, wasChanged ? 2 : 1)) << n;
      }
      file->CloseFile();
      file->DeleteFile();
    }
  }
}

// ---------------------------------------------------------------------------
// Change journals

// The owner of the journal tests' files: a table in a transaction or not.
class TJournalOwner : public TMORVATBufferedFileOwner {
 public:
  std::string ProperTableName() const override { return "t"; }
  std::string ProperDatabaseName() const override { return ""; }
  bool ReadLockForMiss(TMORVATCursorServices*) override { return false; }
  void MarkWrittenTo() override { FWrittenTo = true; }
  bool WrittenTo() const override { return FWrittenTo; }
  bool InTransaction() const override { return Transaction; }
  bool ForceBufferFlush() const override { return false; }
  void Encrypt(void*, std::int32_t) override {}
  void Decrypt(void*, std::int32_t) override {}
  void VerifyDigest(const TMD5Digest&) override {}
  std::int32_t ReadAheadCount(TMORVATCursorServices*, std::uint8_t) override { return 1; }

  bool Transaction = false;

 private:
  bool FWrittenTo = false;
};

// Changes made under a journal and undone leave every block as it was when
// the journal began, against a model: blocks clean or dirty (from changes
// kept before, which a transaction leaves unwritten), changed once or
// twice, only read, appended, and blocks pushed out of a small cache and
// read again meanwhile; with the next journal starting clean. Kept changes
// between the undone ones keep their bytes.
TEST_F(BufferedFileTest, AnUndoneJournalLeavesEveryBlockAsItWas) {
  constexpr std::int32_t Blocks = 40;
  for (const bool transaction : {false, true}) {
    SCOPED_TRACE(transaction ? "in a transaction" : "outside a transaction");
    TJournalOwner owner;
    owner.Transaction = transaction;
    auto file = Made(Blocks, /*Exclusive=*/false, /*MaxBuffers=*/6, &owner);
    std::map<std::int32_t, std::vector<std::uint8_t>> model;
    for (std::int32_t n = 1; n <= Blocks; ++n)
      model[n] = BlockBytes(n, 1);
    std::mt19937 random(transaction ? 7 : 8);
    std::uint8_t version = 1;
    for (std::int32_t step = 0; step < 60; ++step) {
      const bool undo = step % 3 != 2;
      ASSERT_TRUE(file->BeginJournal());
      std::map<std::int32_t, std::vector<std::uint8_t>> changed = model;
      const std::int32_t used = file->BlocksUsed;
      for (std::int32_t i = 0; i < 8; ++i) {
        const auto pick = static_cast<std::int32_t>(random() % 10);
        const std::int32_t n =
            pick == 0 ? file->BlocksUsed + 1 : 1 + static_cast<std::int32_t>(random() % Blocks);
        TMORVATBufferPin pin;
        ASSERT_TRUE(file->GetBuffer(nullptr, 0, n, false, ReadAheadNone, pin));
        if (pick < 6) {
          changed[n] = BlockBytes(n, ++version);
          pin->CopyBuffer(changed[n].data());
        }
      }
      if (undo) {
        file->UndoJournal(/*Rewrite=*/false);
        file->BlocksUsed = used;
      } else {
        file->EndJournal();
        model = changed;
      }
      // Outside a transaction changes are written as they are kept.
      if (!transaction && !undo) file->FlushBuffers();
      for (const auto& [n, bytes] : model) {
        if (n > file->BlocksUsed) continue;
        TMORVATBufferPin pin;
        ASSERT_TRUE(file->GetBuffer(nullptr, 0, n, false, ReadAheadNone, pin));
        ASSERT_EQ(Contents(*pin.Buffer()), bytes) << "block " << n << " step " << step;
      }
    }
    file->FreeBuffers();
    file->CloseFile();
  }
}

// ---------------------------------------------------------------------------
// Images of what a commit overwrites

using mtest::ErrorOf;

// Whatever write of a flush fails and however (half written, short, not at
// all), the images put the file back byte for byte: runs written before it,
// the failed one, a header written through the file, a cut, and blocks
// appended past the end, which the cut back to the size before takes. The
// blocks are queued out of order and far apart, so that their images are
// read apart and put in order.
TEST_F(BufferedFileTest, ImagesPutBackWhatAFailedFlushWrote) {
  constexpr std::int32_t Blocks = 3000;
  for (const bool exclusive : {false, true}) {
    for (const mtest::TFileFault fault :
         {mtest::TFileFault::DiskFull, mtest::TFileFault::Short, mtest::TFileFault::IOError}) {
      // Blocks 2500, 2 and 5 are three runs, 3001 a fourth, the header the
      // fifth write; the cut is call 6, and 7 none of them.
      for (std::int32_t failing = 1; failing <= 7; ++failing) {
        SCOPED_TRACE(testing::Message() << (exclusive ? "exclusive" : "shared") << ", fault "
                                        << static_cast<int>(fault) << ", write " << failing);
        auto file = Made(Blocks, exclusive);
        const mtest::TBytes before = mtest::ReadBytes(File("t.blk"));
        for (const std::int32_t n : {2500, 2, 5, Blocks + 1})
          Change(*file, n, 9);
        file->BeginWriteImages();
        if (failing <= 5)
          Faults->FailCall(mtest::TFileCall::Write, FileWrites() + failing, fault);
        else if (failing == 6)
          Faults->FailCall(mtest::TFileCall::Truncate,
                           Faults->Count(mtest::TFileCall::Truncate) + 1, fault);
        const bool failed = ErrorOf([&] {
                              file->FlushBuffers();
                              const std::vector<std::uint8_t> header(TestHeaderSize, 0x11);
                              TMORVATFileSection section(*file);
                              file->Seek(0, FileSeekFromBeginning);
                              file->Write(header.data(), TestHeaderSize);
                              file->Seek(file->BlockPosition(Blocks - 1), FileSeekFromBeginning);
                              file->Write(nullptr, 0);
                            }) == ErrWritingFile;
        if (failing <= 6) {
          ASSERT_TRUE(failed);
        } else {
          // Nothing failed: the images are put back all the same.
          ASSERT_FALSE(failed);
          ASSERT_NE(mtest::ReadBytes(File("t.blk")), before);
          Faults->ClearPlanned();
        }
        EXPECT_TRUE(file->RestoreWriteImages());
        EXPECT_FALSE(file->KeepingWriteImages());
        EXPECT_TRUE(mtest::ReadBytes(File("t.blk")) == before);
        file->FreeBuffers();
        file->CloseFile();
      }
    }
  }
}

// Commits of megabytes: images that fill several chunks of the images'
// memory (split where a chunk ends), runs staged in the room left after the
// images, and chunks kept from one commit for the next. Each round changes
// other blocks (a long ascending stretch, scattered ones, appended ones) and
// fails at another write, or at none; the file is put back byte for byte
// every time, so that neither the staging nor an image read into a chunk
// a failed commit used before holds bytes that are not the file's.
TEST_F(BufferedFileTest, LargeImagesPutBackEveryRun) {
  constexpr std::int32_t BigBlockSize = 4096;
  class TBigBlockFile : public TTestBlockFile {
   public:
    std::int32_t IOBlockSize() const override { return BigBlockSize; }
    std::int32_t BufferSize() const override { return BigBlockSize; }
  };
  const auto bytesOf = [](std::int32_t Number, std::uint8_t Version) {
    std::vector<std::uint8_t> bytes(BigBlockSize, static_cast<std::uint8_t>(Number * 7 + Version));
    std::memcpy(bytes.data(), &Number, sizeof Number);
    std::memcpy(bytes.data() + BigBlockSize - sizeof Number, &Number, sizeof Number);
    bytes[BigBlockSize / 2] = Version;
    return bytes;
  };
  constexpr std::int32_t Blocks = 1500;
  TBigBlockFile file;
  file.SetFileName(File("big.blk"));
  file.CreateFile();
  const std::vector<std::uint8_t> header(TestHeaderSize, 0xEE);
  file.TMORVATEngineFile::Write(header.data(), TestHeaderSize);
  for (std::int32_t n = 1; n <= Blocks; ++n)
    file.TMORVATEngineFile::Write(bytesOf(n, 1).data(), BigBlockSize);
  file.CloseFile();
  file.OpenFile();
  file.BlocksUsed = Blocks;
  file.InitializeBuffers();

  struct TRound {
    std::int32_t First, Last;  // an ascending stretch
    std::vector<std::int32_t> Others;
    std::int32_t Appended;
    std::int32_t FailingWrite;  // 0: none
  };
  // 640 blocks are 2.5 MiB of images; runs of 64 blocks are 256 KiB.
  const TRound rounds[] = {
      {1, 640, {1400, 700, 1499}, 3, 11},  {101, 900, {5, 1450}, 0, 1}, {300, 1500, {}, 2, 19},
      {1, 1200, {1300, 1301, 1310}, 1, 0}, {2, 700, {1, 1499}, 0, 12},
  };
  std::uint8_t version = 1;
  for (const TRound& round : rounds) {
    SCOPED_TRACE(testing::Message() << "blocks " << round.First << ".." << round.Last
                                    << ", failing write " << round.FailingWrite);
    const mtest::TBytes before = mtest::ReadBytes(File("big.blk"));
    ++version;
    std::map<std::int32_t, std::vector<std::uint8_t>> model;
    const auto change = [&](std::int32_t Number) {
      TMORVATBufferPin pin;
      ASSERT_TRUE(file.GetBuffer(nullptr, 0, Number, false, ReadAheadNone, pin));
      model[Number] = bytesOf(Number, version);
      pin->CopyBuffer(model[Number].data());
    };
    for (const std::int32_t n : round.Others)
      change(n);
    for (std::int32_t n = round.First; n <= round.Last; ++n)
      change(n);
    for (std::int32_t i = 0; i < round.Appended; ++i)
      change(file.BlocksUsed + 1);
    file.BeginWriteImages();
    if (round.FailingWrite > 0)
      Faults->FailCall(mtest::TFileCall::Write, FileWrites() + round.FailingWrite,
                       mtest::TFileFault::Short);
    const bool failed = ErrorOf([&] { file.FlushBuffers(); }) == ErrWritingFile;
    ASSERT_EQ(failed, round.FailingWrite > 0);
    if (failed) {
      EXPECT_TRUE(file.RestoreWriteImages());
      EXPECT_TRUE(mtest::ReadBytes(File("big.blk")) == before);
      // As a rollback does.
      file.FreeBuffers();
      file.BlocksUsed = static_cast<std::int32_t>((before.size() - TestHeaderSize) / BigBlockSize);
    } else {
      file.EndWriteImages();
      for (const auto& [n, bytes] : model) {
        std::vector<std::uint8_t> onDisk(BigBlockSize);
        file.Seek(file.BlockPosition(n), FileSeekFromBeginning);
        file.TMORVATEngineFile::Read(onDisk.data(), BigBlockSize, false);
        ASSERT_TRUE(onDisk == bytes) << n;
      }
    }
  }
  file.CloseFile();
}

// A file whose images cannot be written back does not know what it holds:
// it drops its cache and keeps none when it closes keeping its cache, which
// a file put back does.
TEST_F(BufferedFileTest, AFileNotPutBackKeepsNoCache) {
  for (const bool putBack : {true, false}) {
    SCOPED_TRACE(putBack ? "put back" : "not put back");
    auto file = Made(40, /*Exclusive=*/false);
    Change(*file, 2, 9);
    Change(*file, 30, 9);
    file->BeginWriteImages();
    const std::int32_t writes = FileWrites();
    Faults->FailCall(mtest::TFileCall::Write, writes + 2, mtest::TFileFault::DiskFull);
    if (!putBack) Faults->FailCall(mtest::TFileCall::Write, writes + 3, mtest::TFileFault::IOError);
    EXPECT_EQ(ErrorOf([&] { file->FlushBuffers(); }), ErrWritingFile);
    EXPECT_EQ(file->RestoreWriteImages(), putBack);
    EXPECT_EQ(file->BufferCount() > 0, putBack);
    if (putBack) {
      EXPECT_EQ(OnDisk(*file, 2), BlockBytes(2, 1));
    }
    // As a rollback does.
    file->FreeBuffers();
    Touch(*file, 10);
    file->CloseFileKeepingCache();
    file->OpenFile();
    EXPECT_EQ(file->IsCached(10), putBack);
    file->CloseFile();
  }
}

}  // namespace
}  // namespace morvat
