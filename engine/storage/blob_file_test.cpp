/*
 * Checks the BLOB file and its cached blocks against the bytes on disk. Tests usually create a
 * file, fill blocks through pins from GetBuffer, flush the blocks, write the header, and then
 * compare raw bytes or reopen the file with a new object. Damaged files are made by patching bytes
 * at fixed offsets after the file was written: the header takes the first 512 bytes and block n
 * starts at 512 + (n - 1) * block size. The fixture's block size is read when a file object is
 * made, so a test that changes it must do so first.
 */
#include "engine/storage/blob_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/storage/cursor_services.h"
#include "engine/storage/engine_manager.h"
#include "testing/engine/table_file_fixture.h"

namespace morvat {
namespace {

using Bytes = mtest::TBytes;

constexpr std::int32_t BlockSize = 64;  // a data area of 46 bytes
// The 18 bytes are the block's header: previous and next number (4 each), length (2), signature
// and total length (4 each). That leaves 64 - 18 = 46.
constexpr std::int32_t DataArea = BlockSize - 18;

// Matches a callable, not a value, so the call under test goes in a lambda. The error must carry
// both the code and the table's name; the right code without the name fails.
auto Raises(TMORVATErrorCode Code) {
  return testing::Throws<EMORVATEngineError>(
      testing::AllOf(testing::Property(&EMORVATEngineError::ErrorCode, Code),
                     testing::Property(&EMORVATEngineError::ErrorTableName, "Kunder")));
}

// Bytes rising by one from First, wrapping after 255: Counting(3, 254) gives 254, 255, 0.
Bytes Counting(std::size_t Count, std::uint8_t First = 1) {
  Bytes bytes(Count);
  for (std::size_t i = 0; i < Count; ++i)
    bytes[i] = static_cast<std::uint8_t>(First + i);
  return bytes;
}

class BlobFileTest : public mtest::TableFileTest<TMORVATBlobFile> {
 protected:
  std::string Name() const override { return File("kunder.blb"); }

  // The block size is set here because the file needs it before it is opened or created.
  std::unique_ptr<TMORVATBlobFile> NewFile() override {
    auto file = std::make_unique<TMORVATBlobFile>(&table_);
    file->SetFileName(Name());
    file->SetBlobBlockSize(blockSize_);
    return file;
  }
  std::unique_ptr<TMORVATBlobFile> Created() {
    auto file = NewFile();
    file->CreateFile();
    // An unforced write is enough, since a new header is dirty. It raises the stamp from 0 to 1,
    // the value later checks start from.
    file->WriteHeader(false);
    return file;
  }

  // A file whose blocks 1 .. Count hold a chain: each block Length i * 10,
  // its data counting from the block's number.
  void WriteChain(std::int32_t Count) {
    auto file = Created();
    for (std::int32_t i = 1; i <= Count; ++i) {
      TMORVATBufferPin pin;
      // Block i is not in the file yet. The numbers go up from 1 without a gap, so each block
      // lands right after the one before it.
      ASSERT_TRUE(file->GetBuffer(nullptr, 0, i, false, ReadAheadNone, pin));
      auto& block = pin.As<TMORVATBlock>();
      block.SetPrevNumber(i - 1);
      // Block numbers start at 1, so 0 marks either end of the chain. For three blocks the pairs
      // of previous and next are (0, 2), (1, 3) and (2, 0).
      block.SetNextNumber(i < Count ? i + 1 : 0);
      block.SetSignature(77);
      // Just a value to read back, the same in each block: for three blocks it is 30, while their
      // lengths add up to 60.
      block.SetTotalLength(Count * 10);
      // The data must fit in 46 bytes, so Count can be at most 4; a fifth block would put 50 bytes
      // and raise 10029.
      const Bytes data = Counting(static_cast<std::size_t>(i) * 10, static_cast<std::uint8_t>(i));
      block.PutBlockData(0, static_cast<std::int32_t>(data.size()), data.data());
    }
    // The blocks go out first, then the header with the block count they raised; a reopened file
    // takes its count from that header.
    file->FlushBuffers();
    file->WriteHeader(false);
  }

  std::int32_t blockSize_ = BlockSize;
};

TEST_F(BlobFileTest, NewFileLayout) {
  auto file = Created();
  // Bytes not set below must be zero on disk, among them the free-block pointer at 25 to 28, as a
  // new file has no freed blocks.
  Bytes expected(512, 0);
  expected[0] = 1;  // UpdateStamp
  expected[8] = 6;  // VersionNum
  // The digest's 16 bytes fill offsets 9 to 24, which puts the free-block pointer at 25 and the
  // block count at 29.
  const TMD5Digest signature = MD5DigestString("MORVATSIGN");
  std::copy(signature.Bytes.begin(), signature.Bytes.end(), expected.begin() + 9);
  expected[29] = 1;  // NextEndingBlock
  expected[33] = 1;  // IsDirty as it was when written
  EXPECT_EQ(Read(), expected);
  // With no free chain the next block is a new one at the end, here the file's first.
  EXPECT_EQ(file->GetNextFreeBlockNumber(), 1);
  EXPECT_TRUE(table_.WrittenToFlag);
  EXPECT_FALSE(file->WriteHeader(false));  // clean now
}

TEST_F(BlobFileTest, OpenChecksVersionAndSignature) {
  Created()->CloseFile();
  ExpectOpenRefuses(VersionAndSignatureCases());
  // Opening does not raise the stamp: it is still the 1 from the single header write at creation.
  EXPECT_EQ(Opened()->GetHeader().UpdateStamp, 1);
}

TEST_F(BlobFileTest, ChainsComeBackFromTheFile) {
  WriteChain(3);
  EXPECT_EQ(Read().size(), 512u + 3 * BlockSize);
  auto file = Opened();
  EXPECT_EQ(file->GetNextFreeBlockNumber(), 4);
  for (std::int32_t i = 1; i <= 3; ++i) {
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetBuffer(nullptr, 0, i, false, ReadAheadNone, pin));
    auto& block = pin.As<TMORVATBlock>();
    EXPECT_EQ(block.PrevNumber(), i - 1);
    EXPECT_EQ(block.NextNumber(), i < 3 ? i + 1 : 0);
    EXPECT_EQ(block.Length(), i * 10);
    EXPECT_EQ(block.Signature(), 77);
    EXPECT_EQ(block.TotalLength(), 30);
    // The filler shows which bytes a read touched: the byte just after the block's length must
    // still be 0xCC.
    Bytes data(DataArea, 0xCC);
    // Reads stop at the block's length.
    EXPECT_EQ(block.GetBlockData(0, DataArea, data.data()), i * 10);
    const Bytes expected = Counting(static_cast<std::size_t>(i) * 10, static_cast<std::uint8_t>(i));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin()));
    EXPECT_EQ(data[static_cast<std::size_t>(i) * 10], 0xCC);
  }
  // Block 2 on disk: its header, then its data and zeros.
  const Bytes bytes = Read();
  const Bytes block2(bytes.begin() + 512 + BlockSize, bytes.begin() + 512 + 2 * BlockSize);
  // Little-endian fields in stored order: previous 1, next 3, length 20, signature 77, total
  // length 30.
  const Bytes header = {1, 0, 0, 0, 3, 0, 0, 0, 20, 0, 77, 0, 0, 0, 30, 0, 0, 0};
  EXPECT_EQ(Bytes(block2.begin(), block2.begin() + 18), header);
  EXPECT_EQ(Bytes(block2.begin() + 18, block2.begin() + 38), Counting(20, 2));
  EXPECT_EQ(Bytes(block2.begin() + 38, block2.end()), Bytes(DataArea - 20, 0));
}

// A block keeps its whole data area, however large: small ones within the
// memory of the block itself, large ones beside it. Enough blocks to pass
// the first slabs, each filled to its last byte, come back from the file
// after the cache was dropped, and lie on disk after their headers.
TEST_F(BlobFileTest, BlocksOfEverySizeKeepTheirWholeDataArea) {
  constexpr std::int32_t Blocks = 40;
  for (const std::int32_t size : {64, 100, 512, 2048, 4000, 4096, 65536}) {
    SCOPED_TRACE(size);
    blockSize_ = size;
    // The stored length has 16 bits; the largest size here gives 65536 - 18 = 65518, which still
    // fits.
    const std::int32_t area = size - 18;
    const auto data = [area](std::int32_t Number) {
      // Each of the 40 blocks starts at a different byte, so swapped blocks would show. Block 40
      // starts at 280 - 256 = 24.
      return Counting(static_cast<std::size_t>(area), static_cast<std::uint8_t>(Number * 7));
    };
    {
      auto file = Created();
      for (std::int32_t i = 1; i <= Blocks; ++i) {
        TMORVATBufferPin pin;
        ASSERT_TRUE(file->GetBuffer(nullptr, 0, i, false, ReadAheadNone, pin));
        auto& block = pin.As<TMORVATBlock>();
        ASSERT_EQ(block.Size(), area);
        block.SetTotalLength(area);
        block.PutBlockData(0, area, data(i).data());
      }
      file->FlushBuffers();
      file->WriteHeader(false);
    }
    const Bytes bytes = Read();
    ASSERT_EQ(bytes.size(), 512u + static_cast<std::size_t>(Blocks) * size);
    const Bytes last = data(Blocks);
    // The data area ends its block, so the file's last bytes are the data of the last block.
    EXPECT_TRUE(std::equal(last.begin(), last.end(), bytes.end() - area));
    auto file = Opened();
    for (std::int32_t i = 1; i <= Blocks; ++i) {
      TMORVATBufferPin pin;
      ASSERT_TRUE(file->GetBuffer(nullptr, 0, i, false, ReadAheadNone, pin));
      Bytes got(static_cast<std::size_t>(area));
      ASSERT_EQ(pin.As<TMORVATBlock>().GetBlockData(0, area, got.data()), area);
      ASSERT_EQ(got, data(i)) << "block " << i;
    }
  }
}

// A reader of a chain that wants so many blocks read at once.
class TChainReader : public TMORVATCursorServices {
 public:
  explicit TChainReader(std::int32_t Wanted) : FWanted(Wanted) {}
  // Kept at 1 so that a longer run can come only from ReadAheadBlocks, the count a BLOB file goes
  // by.
  std::int32_t ReadAheadCount(std::uint8_t) override { return 1; }
  std::int32_t ReadAheadBlocks() override { return FWanted; }
  void Reset() override {}
  std::int32_t RemoteID() const override { return 0; }

 private:
  std::int32_t FWanted;
};

// A miss reads the blocks the reading cursor still wants in one read, up to
// one block fewer than the cache holds, so that the run does not push out
// its own first blocks.
TEST_F(BlobFileTest, AMissReadsAheadTheBlocksTheReaderWants) {
  {
    auto file = Created();
    for (std::int32_t i = 1; i <= 20; ++i) {
      TMORVATBufferPin pin;
      ASSERT_TRUE(file->GetBuffer(nullptr, 0, i, false, ReadAheadNone, pin));
      pin.As<TMORVATBlock>().PutBlockData(0, 1, &i);
    }
    file->FlushBuffers();
    file->WriteHeader(false);
  }
  // Read is the number of blocks expected in the cache after one miss on block 1.
  struct TCase {
    const char* Name;
    std::int32_t Wanted;
    std::int32_t CacheBlocks;
    std::size_t Read;
  };
  // The expected run is the smallest of the blocks wanted, the 20 in the file and the cache's
  // blocks less one, but at least 1. Wanting 50 with a cache of 8 gives 7; with a cache of 1, the
  // block asked for is still read.
  const TCase cases[] = {{"one block", 1, 100, 1},
                         {"five blocks", 5, 100, 5},
                         {"no further than the file", 50, 100, 20},
                         {"a cache of 8 blocks", 50, 8, 7},
                         {"a cache of 1 block", 50, 1, 1}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The limit is in bytes of data area: 8 blocks are 8 * 46 = 368. It is set before the file is
    // opened, because opening sets up the block cache.
    Engine().SetMaxBlobBufferSize(c.CacheBlocks * DataArea);
    auto file = Opened();
    TChainReader reader(c.Wanted);
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetBuffer(&reader, 0, 1, true, ReadAheadForward, pin));
    // The whole run must come in with a single read, not one read per block.
    EXPECT_EQ(file->Reads(), 1u);
    EXPECT_EQ(file->CachedBlocks().size(), c.Read);
  }
  // Without a cursor, one block.
  auto file = Opened();
  TMORVATBufferPin pin;
  ASSERT_TRUE(file->GetBuffer(nullptr, 0, 1, true, ReadAheadForward, pin));
  EXPECT_EQ(file->CachedBlocks().size(), 1u);
}

TEST_F(BlobFileTest, BlockDataStaysWithinTheDataArea) {
  auto file = Created();
  TMORVATBufferPin pin;
  file->GetBuffer(nullptr, 0, 1, false, ReadAheadNone, pin);
  auto& block = pin.As<TMORVATBlock>();
  // Eight bytes more than the data area, so the oversized transfers below name a count that these
  // buffers do hold.
  const Bytes full = Counting(DataArea + 8);
  Bytes got(DataArea + 8, 0);

  EXPECT_EQ(block.PutBlockData(0, DataArea, full.data()), DataArea);
  EXPECT_EQ(block.Length(), DataArea);
  EXPECT_TRUE(block.IsDirty());

  struct Case {
    const char* name;
    std::function<void()> transfer;
  };
  // Cases at or just over the edge: 0 + 47, 40 + 7 and 10 + 40 all pass 46, and a truncation must
  // start below 46. Each refused call has to leave the block as it was, so the next case starts
  // from the same full block.
  const Case cases[] = {
      {"a put one above the data area", [&] { block.PutBlockData(0, DataArea + 1, full.data()); }},
      {"a put from an offset past the end", [&] { block.PutBlockData(40, 7, full.data()); }},
      {"a put at a negative offset", [&] { block.PutBlockData(-1, 4, full.data()); }},
      {"a get one above the data area", [&] { block.GetBlockData(0, DataArea + 1, got.data()); }},
      {"a get from an offset past the end", [&] { block.GetBlockData(10, 40, got.data()); }},
      {"a truncation at the end", [&] { block.TruncateBlockData(DataArea); }},
      {"a length above the data area", [&] { block.SetLength(DataArea + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.transfer, Raises(ErrInvalidBlobLength));
    EXPECT_EQ(block.Length(), DataArea);
    EXPECT_EQ(Bytes(block.Buffer(), block.Buffer() + DataArea),
              Bytes(full.begin(), full.begin() + DataArea));
  }

  // A shorter length cuts reads but not the data area.
  block.SetLength(10);
  EXPECT_EQ(block.Size(), DataArea);
  EXPECT_EQ(block.GetBlockData(0, DataArea, got.data()), 10);
  // A put sets the length to where it ends, even if that is beyond the old length: 30 + 16 = 46,
  // up from 10. Bytes 10 to 29, left from the first put, count as data again.
  EXPECT_EQ(block.PutBlockData(30, 16, full.data()), 16);
  EXPECT_EQ(block.Length(), 46);

  block.TruncateBlockData(5);
  EXPECT_EQ(block.Length(), 5);
  // Truncation also clears the 41 bytes after the new length, so old data does not stay behind in
  // the block.
  EXPECT_EQ(Bytes(block.Buffer() + 5, block.Buffer() + DataArea), Bytes(DataArea - 5, 0));
}

// A block whose stored length passes its data area is still read, so that
// repair can give it the right length; transfers stay within the data area.
TEST_F(BlobFileTest, ABlockLongerThanItsDataAreaIsReadAndMended) {
  WriteChain(2);
  // Block 2 starts at 576 and its length follows two 4-byte numbers, at 584. The patch makes it
  // 65535.
  Patch(512 + BlockSize + 8, {0xFF, 0xFF});  // Length of block 2
  {
    auto file = Opened();
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetBuffer(nullptr, 0, 2, false, ReadAheadNone, pin));
    auto& block = pin.As<TMORVATBlock>();
    EXPECT_EQ(block.Length(), 0xFFFF);
    EXPECT_EQ(block.NextNumber(), 0);
    Bytes data(DataArea, 0xCC);
    // The count is the smaller of the 46 asked for and the stored 65535, so the read still ends
    // with the data area.
    EXPECT_EQ(block.GetBlockData(0, DataArea, data.data()), DataArea);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 20), Counting(20, 2));
    // One byte further on, 1 + 46 = 47 passes the data area; the stored length does not widen the
    // range.
    EXPECT_THAT([&] { block.GetBlockData(1, DataArea, data.data()); },
                Raises(ErrInvalidBlobLength));
    // 20 is what WriteChain put into block 2. Setting it marks the block dirty, so the flush
    // writes the mended length.
    block.SetLength(20);
    EXPECT_TRUE(block.IsDirty());
    pin.Release();
    file->FlushBuffers();
  }
  const Bytes bytes = Read();
  EXPECT_EQ(Bytes(bytes.begin() + 512 + BlockSize + 8, bytes.begin() + 512 + BlockSize + 10),
            Bytes({20, 0}));
}

// The free-block pointer and the block count against the file's blocks.
TEST_F(BlobFileTest, CheckHeader) {
  struct Case {
    std::int32_t blocks;  // in the file
    std::int32_t next_free;
    std::int32_t next_ending;
    bool valid;
  };
  // A header is valid when next_ending is blocks + 1 and next_free is 0 or a block from 1 to
  // blocks. With 4 blocks a free pointer of 5 fails, although the count of 5 is right; with 5
  // blocks it passes.
  const Case cases[] = {
      {0, 0, 1, true},
      {0, 1, 1, false},
      {4, 5, 5, false},
      {5, 5, 6, true},
      {5, 0, 6, true},
      {5, -1, 6, false},
      // A count below the file's blocks would hand out blocks in use.
      {5, 0, 5, false},
      {4, 0, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.blocks << " blocks, free " << c.next_free << ", ending " << c.next_ending);
    Created()->CloseFile();
    // The pointer is stored in full, so -1 becomes four 0xFF bytes. The count gets just its low
    // byte, so next_ending must stay below 256.
    Patch(25, {static_cast<std::uint8_t>(c.next_free), static_cast<std::uint8_t>(c.next_free >> 8),
               static_cast<std::uint8_t>(c.next_free >> 16),
               static_cast<std::uint8_t>(c.next_free >> 24),
               static_cast<std::uint8_t>(c.next_ending), 0, 0, 0});
    // The blocks the file holds follow from its length, so zeroed bytes after the header will do.
    if (c.blocks > 0) Patch(512, Bytes(static_cast<std::size_t>(c.blocks) * BlockSize, 0));
    // Opening accepts a header with wrong counts; it is CheckHeader that raises.
    auto file = Opened();
    if (c.valid)
      EXPECT_NO_THROW(file->CheckHeader());
    else
      EXPECT_THAT([&] { file->CheckHeader(); }, Raises(ErrHeaderCorrupt));
    file->CloseFile();
    std::remove(Name().c_str());
  }
}

TEST_F(BlobFileTest, RepairHeader) {
  WriteChain(2);
  // Half a block more than two blocks, a count of 5 and a free block past it.
  Patch(512 + 2 * BlockSize, Bytes(BlockSize / 2, 9));
  // Free pointer 7 and block count 5, where the two whole blocks call for a count of 3.
  Patch(25, {7, 0, 0, 0, 5, 0, 0, 0});
  auto file = Opened();
  std::vector<std::string> lines;
  auto log = [&](const std::string& line) { lines.push_back(line); };

  EXPECT_FALSE(file->RepairHeader(log, /*VerifyOnly=*/true));
  EXPECT_THAT(lines, testing::ElementsAre("BLOB blocks not aligned on even block size boundaries",
                                          "Physical BLOB block count not correct",
                                          "Invalid free BLOB block pointer in header"));
  // Verifying leaves the file alone: 512 + 160 bytes, the half block included.
  EXPECT_EQ(Read().size(), 512u + 5 * BlockSize / 2);
  EXPECT_EQ(file->GetHeader().NextEndingBlock, 5);

  lines.clear();
  // False although the faults are now mended: the result tells whether something was wrong, not
  // whether it still is.
  EXPECT_FALSE(file->RepairHeader(log, /*VerifyOnly=*/false));
  EXPECT_THAT(lines, testing::ElementsAre(
                         "BLOB blocks not aligned on even block size boundaries, error fixed",
                         "Physical BLOB block count not correct, error fixed",
                         "Invalid free BLOB block pointer in header, error fixed"));
  // The half block is cut off, the count becomes 2 + 1 = 3, and the bad pointer becomes 0, an
  // empty free chain.
  EXPECT_EQ(Read().size(), 512u + 2 * BlockSize);
  EXPECT_EQ(file->GetHeader().NextEndingBlock, 3);
  EXPECT_EQ(file->GetHeader().NextFreeBlock, 0);
  // Repair changes the header in memory and leaves it dirty; it reaches the disk with the caller's
  // WriteHeader.
  EXPECT_TRUE(file->GetHeader().IsDirty);
  file->WriteHeader(false);
  EXPECT_NO_THROW(file->CheckHeader());

  lines.clear();
  EXPECT_TRUE(file->RepairHeader(log, /*VerifyOnly=*/false));
  EXPECT_THAT(lines, testing::IsEmpty());
}

TEST_F(BlobFileTest, EncryptedHeaderAndBlocks) {
  table_.SetPassword("hemmelig");
  auto file = NewFile();
  // Set before CreateFile, since the header is encrypted as well as the blocks. The object that
  // reopens the file needs the same setting.
  file->SetEncrypted(true);
  file->CreateFile();
  const std::string secret = "Fortrolig besked";
  {
    TMORVATBufferPin pin;
    file->GetBuffer(nullptr, 0, 1, false, ReadAheadNone, pin);
    pin.As<TMORVATBlock>().PutBlockData(0, static_cast<std::int32_t>(secret.size()), secret.data());
  }
  file->FlushBuffers();
  file->WriteHeader(false);
  const TMORVATBlobHeader written = file->GetHeader();
  file->CloseFile();

  const Bytes bytes = Read();
  std::array<std::uint8_t, BlobHeaderSize> plain;
  written.Store(plain);
  EXPECT_NE(Bytes(bytes.begin(), bytes.begin() + 512), Bytes(plain.begin(), plain.end()));
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), secret.begin(), secret.end()), bytes.end());

  file = NewFile();
  file->SetEncrypted(true);
  file->OpenFile();
  // The copy was taken after the write had cleared IsDirty, and reading clears it too, so the two
  // headers can be equal.
  EXPECT_EQ(file->GetHeader(), written);
  TMORVATBufferPin pin;
  file->GetBuffer(nullptr, 0, 1, false, ReadAheadNone, pin);
  std::string got(secret.size(), ' ');
  // Asks for 46 bytes but gets the block's length, 16, which is exactly the room in the string.
  pin.As<TMORVATBlock>().GetBlockData(0, DataArea, got.data());
  EXPECT_EQ(got, secret);
}

TEST_F(BlobFileTest, ClearHeader) {
  WriteChain(2);
  auto file = Opened();
  // Gives ClearHeader a free-block pointer to reset, besides the count and the stamp.
  file->SetNextFreeBlockNumber(2);
  file->ClearHeader();
  // The blocks are cut off at once, while the emptied header waits in memory for the next
  // WriteHeader.
  EXPECT_EQ(Read().size(), 512u);
  EXPECT_EQ(file->GetHeader().UpdateStamp, 0);
  EXPECT_EQ(file->GetHeader().NextEndingBlock, 1);
  EXPECT_EQ(file->GetHeader().NextFreeBlock, 0);
  EXPECT_TRUE(file->GetHeader().IsDirty);
  file->WriteHeader(false);
  EXPECT_EQ(file->GetHeader().UpdateStamp, 1);
  EXPECT_EQ(Read().size(), 512u);

  // Inside a transaction the stamp rises without a write.
  file->UpdateHeaderStamp();
  EXPECT_EQ(file->GetHeader().UpdateStamp, 2);
  EXPECT_EQ(Read()[0], 1);
  auto other = Opened();
  // The unforced write goes through because UpdateHeaderStamp left the header dirty, and it raises
  // the stamp again, from 2 to 3. The other object read 1 when it opened, so it sees a change.
  file->WriteHeader(false);
  EXPECT_TRUE(other->CheckForChanges());
  EXPECT_EQ(other->GetHeader().UpdateStamp, 3);
}

}  // namespace
}  // namespace morvat
