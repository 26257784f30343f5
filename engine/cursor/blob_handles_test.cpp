// BLOB handles of a cursor: values opened from and written into block chains
// of the table's BLOB file, the handles and their use counts, compression,
// damaged chains, values rewritten by others, and the BLOB steps of the
// posts of records (insert, update, delete), taken here in the order the
// posts take them.

#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/run_then_release.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/cursor/cursor_test_records.h"
#include "engine/cursor/cursor_test_slots.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/expr/expr_test_nodes.h"
#include "engine/storage/blob_file.h"
#include "platform/rtl/exceptions.h"
#include "testing/child_process.h"
#include "testing/file_bytes.h"

namespace morvat {
namespace {

using mtest::ErrorOf;
using mtest::FieldDef;
using TBytes = std::vector<std::uint8_t>;

// The fields of the table Noter.
constexpr std::int32_t Navn = 1;
constexpr std::int32_t Note = 2;     // a memo
constexpr std::int32_t Billede = 3;  // a graphic
// The data bytes of a block of the default BLOB block size.
constexpr std::int32_t BlockData =
    DefaultBlobBlockSize - static_cast<std::int32_t>(BlockHeaderSize);

// Count bytes that differ from block to block.
TBytes Pattern(std::size_t Count, std::uint8_t Seed = 1) {
  TBytes bytes(Count);
  for (std::size_t i = 0; i < Count; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + Seed + i / 251);
  return bytes;
}

TBytes Text(const std::string& Value) {
  return TBytes(Value.begin(), Value.end());
}

class BlobTest : public mtest::CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    MakeFieldTable("Noter", {FieldDef("Navn", dtString, 20), FieldDef("Note", dtBlob, 0, sbMemo),
                             FieldDef("Billede", dtBlob, 0, sbGraphic)});
  }

  static TBytes NewRecord(TMORVATCursor& Cursor) {
    TBytes record(static_cast<std::size_t>(Cursor.RecordSize()));
    Cursor.InitRecord(record.data());
    return record;
  }
  // The record of the slot, as a reader gets it.
  static TBytes Slot(TMORVATCursor& Cursor, std::int32_t Number) {
    TBytes record(static_cast<std::size_t>(Cursor.RecordSize()));
    Cursor.RunOperation([&] { Cursor.ReadRecordIntoBuffer(Number, record.data()); });
    return record;
  }
  static std::int32_t Reference(TMORVATCursor& Cursor, const TBytes& Record, std::int32_t Field) {
    return LoadLE<std::int32_t>(Record.data() + Cursor.GetFieldDefinition(Field).Offset + 1);
  }
  static std::int32_t Signature(TMORVATCursor& Cursor, const TBytes& Record, std::int32_t Field) {
    return Cursor.Layout().GetBlobSignature(Cursor.GetFieldDefinition(Field), Record.data());
  }
  static bool Blank(TMORVATCursor& Cursor, const TBytes& Record, std::int32_t Field) {
    return Record[Cursor.GetFieldDefinition(Field).Offset] == 0;
  }

  // Opens the field for writing and makes Value its whole value; it stays
  // open.
  static void Write(TMORVATCursor& Cursor, TBytes& Record, std::int32_t Field,
                    const TBytes& Value) {
    Cursor.OpenBlob(Field, Record.data(), BlobOpenWrite);
    Cursor.TruncateBlob(Field, Record.data(), 0);
    Cursor.PutBlob(Field, Record.data(), 0, Value.data(), static_cast<std::int32_t>(Value.size()));
  }
  // The field's whole value, opened for reading and freed again.
  static TBytes Read(TMORVATCursor& Cursor, TBytes& Record, std::int32_t Field) {
    const std::int32_t size = Cursor.OpenBlob(Field, Record.data(), BlobOpenRead);
    TBytes value(static_cast<std::size_t>(size));
    EXPECT_EQ(Cursor.GetBlob(Field, Record.data(), 0, value.data(), size), size);
    Cursor.FreeBlob(Field, Record.data());
    return value;
  }
  static TBytes Stored(TMORVATCursor& Cursor, std::int32_t Number, std::int32_t Field) {
    TBytes record = Slot(Cursor, Number);
    return Read(Cursor, record, Field);
  }

  // ---- The BLOB steps of posts, under the table's write lock and flushed
  // after, with the stored record put into its slot (mtest::StoreSlot); or,
  // with ThroughPosts, the cursor's own posts, which take the same steps
  // with everything else a post does.

  static inline bool ThroughPosts = false;

  static void Posting(TMORVATCursor& Cursor, const std::function<void()>& Steps) {
    Cursor.WriteLockTable();
    RunThenRelease([&] { Cursor.WriteUnlockTable(); },
                   [&] {
                     Steps();
                     Cursor.FlushBuffers();
                   });
  }
  // Inserts the record into the slot: the slot after the last, or a deleted
  // one, whose chains the new record takes over. The BLOBs the caller opened
  // stay open; the record's header gets the slot's number and the ID.
  static void Insert(TMORVATCursor& Cursor, TBytes& Record, std::int32_t Number) {
    if (ThroughPosts) {
      EXPECT_EQ(mtest::PostInsert(Cursor, Record.data()), Number);
      return;
    }
    Posting(Cursor, [&] {
      TMORVATBlobHandles& blobs = Cursor.Blobs();
      const TMORVATPostBlobs posted = blobs.TakePostBlobs(Record.data(), true);
      TBytes stored = Record;
      PutRecordStatus(stored.data(), 0);
      PutRecordNo(stored.data(), Number);
      Cursor.SetRecordID(stored.data(), false);
      TBytes slot(stored.size(), 0);
      if (Number <= Cursor.PhysicalRecordsUsed()) slot = Slot(Cursor, Number);
      blobs.CopyBlobBlocks(slot.data(), stored.data(), true);
      blobs.UpdateBlobBlocks(stored.data(), posted, true);
      blobs.UpdateBlobSignatures(stored.data(), posted);
      blobs.WriteChangedBlobs(posted);
      blobs.UpdateBlobBlocks(stored.data(), posted, false);
      blobs.FreeAllBlobs(false);
      mtest::StoreSlot(Cursor, Number, stored.data());
      Cursor.SetRecordID(stored.data(), true);
      PutRecordNo(Record.data(), Number);
      PutRecordID(Record.data(), GetRecordID(stored.data()));
    });
  }
  // Stores the record (read from the slot and changed) into its slot; gives
  // whether a BLOB was written.
  static bool Update(TMORVATCursor& Cursor, TBytes& Record, std::int32_t Number) {
    bool written = false;
    if (ThroughPosts) {
      // The edit begins on a buffer of the record's hash, so that the BLOBs
      // open on Record stay as they are.
      EXPECT_TRUE(mtest::StandOn(Cursor, Number));
      TBytes probe = NewRecord(Cursor);
      PutRecordHash(probe.data(), GetRecordHash(Record.data()));
      EXPECT_EQ(Cursor.GetCurrentRecord(probe.data(), /*LockIt=*/true), 0);
      const std::int32_t stamp = Cursor.TableManager()->BlobFile().GetHeader().UpdateStamp;
      Cursor.ModifyRecord(Record.data(), true, true, false);
      return Cursor.TableManager()->BlobFile().GetHeader().UpdateStamp != stamp;
    }
    Posting(Cursor, [&] {
      TMORVATBlobHandles& blobs = Cursor.Blobs();
      const TMORVATPostBlobs posted = blobs.TakePostBlobs(Record.data(), true);
      TBytes stored = Record;
      blobs.UpdateBlobSignatures(stored.data(), posted);
      written = blobs.WriteChangedBlobs(posted);
      blobs.UpdateBlobBlocks(stored.data(), posted, false);
      blobs.FreeAllBlobs(false);
      mtest::StoreSlot(Cursor, Number, stored.data());
    });
    return written;
  }
  static void Delete(TMORVATCursor& Cursor, std::int32_t Number) {
    if (ThroughPosts) {
      EXPECT_TRUE(mtest::StandOn(Cursor, Number));
      mtest::PostDelete(Cursor);
      return;
    }
    Posting(Cursor, [&] {
      TMORVATBlobHandles& blobs = Cursor.Blobs();
      TBytes image = Slot(Cursor, Number);
      blobs.DeleteAllBlobs(image.data());
      const TMORVATPostBlobs posted = blobs.TakePostBlobs(image.data(), true);
      blobs.UpdateBlobSignatures(image.data(), posted);
      blobs.WriteChangedBlobs(posted);
      blobs.UpdateBlobBlocks(image.data(), posted, false);
      blobs.FreeAllBlobs(false);
      PutRecordStatus(image.data(), RecordStatusDeleted);
      mtest::StoreSlot(Cursor, Number, image.data());
    });
  }
  // A new record with the values in Note and Billede, inserted into the slot.
  static void InsertValues(TMORVATCursor& Cursor, std::int32_t Number, const TBytes& NoteValue,
                           const TBytes& BilledeValue = {}) {
    TBytes record = NewRecord(Cursor);
    Cursor.PutField(Navn, record.data(), "Bo");
    Write(Cursor, record, Note, NoteValue);
    Write(Cursor, record, Billede, BilledeValue);
    Insert(Cursor, record, Number);
    Cursor.FreeBlob(Note, record.data());
    Cursor.FreeBlob(Billede, record.data());
  }

  // A block of the BLOB file through the cache (changes stay in the cache).
  static TMORVATBlock& Block(TMORVATCursor& Cursor, std::int32_t Number, TMORVATBufferPin& Pin) {
    EXPECT_TRUE(Cursor.TableManager()->GetBlock(nullptr, Number, false, ReadAheadNone, Pin));
    return Pin.As<TMORVATBlock>();
  }
  static TMORVATBlockHeader BlockHeader(TMORVATCursor& Cursor, std::int32_t Number) {
    TMORVATBufferPin pin;
    return Block(Cursor, Number, pin).Header();
  }
  // The numbers of a chain, following NextNumber from its first block.
  static std::vector<std::int32_t> Chain(TMORVATCursor& Cursor, std::int32_t First) {
    std::vector<std::int32_t> chain;
    for (std::int32_t block = First; block != 0 && chain.size() < 100;
         block = BlockHeader(Cursor, block).NextNumber)
      chain.push_back(block);
    return chain;
  }
};

// The post cases, with the BLOB steps alone and through the cursor's posts;
// after each, no stored record holds the handle of an open buffer.
class BlobPostTest : public BlobTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    BlobTest::SetUp();
    ThroughPosts = GetParam();
  }
  void TearDown() override {
    ThroughPosts = false;
    for (TMORVATCursor* cursor : Opened) {
      for (std::int32_t n = 1; n <= cursor->PhysicalRecordsUsed(); ++n) {
        const TBytes slot = Slot(*cursor, n);
        EXPECT_GE(Reference(*cursor, slot, Note), 0) << "record " << n;
        EXPECT_GE(Reference(*cursor, slot, Billede), 0) << "record " << n;
      }
    }
    BlobTest::TearDown();
  }
  TMORVATCursor& OpenNoter() { return *Opened.emplace_back(&Open("Noter")); }

  std::vector<TMORVATCursor*> Opened;
};

INSTANTIATE_TEST_SUITE_P(StepsAndPosts, BlobPostTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return Info.param ? "ThroughPosts" : "BlobSteps";
                         });

// ---------------------------------------------------------------------------
// Opening, handles and use counts

TEST_F(BlobTest, AFieldWithoutAChainOpensEmptyAndBlank) {
  TMORVATCursor& cursor = Open("Noter");
  TBytes record = NewRecord(cursor);
  record[cursor.GetFieldDefinition(Note).Offset] = 1;
  EXPECT_EQ(cursor.OpenBlob(Note, record.data(), BlobOpenRead), 0);
  EXPECT_EQ(Reference(cursor, record, Note), -1);
  EXPECT_TRUE(Blank(cursor, record, Note));
  EXPECT_TRUE(cursor.ValidBlobHandle(Note, record.data()));
  EXPECT_FALSE(cursor.ValidBlobHandle(Billede, record.data()));
  // The next field open takes the next handle.
  cursor.OpenBlob(Billede, record.data(), BlobOpenRead);
  EXPECT_EQ(Reference(cursor, record, Billede), -2);
}

TEST_F(BlobTest, OpeningAFieldAgainCountsAUseOfTheSameHandle) {
  TMORVATCursor& cursor = Open("Noter");
  InsertValues(cursor, 1, Pattern(700));
  TBytes record = Slot(cursor, 1);
  const std::int32_t chain = Reference(cursor, record, Note);
  ASSERT_GT(chain, 0);

  EXPECT_EQ(cursor.OpenBlob(Note, record.data(), BlobOpenRead), 700);
  EXPECT_EQ(cursor.OpenBlob(Note, record.data(), BlobOpenRead), 700);
  TMORVATBlobBuffer& open = cursor.FindBlobBuffer(1);
  EXPECT_EQ(open.UseCount(), 2);
  EXPECT_EQ(open.BlockNumber(), chain);
  EXPECT_EQ(open.RecordNumber(), 1);
  EXPECT_EQ(open.OpenMode(), BlobOpenRead);
  EXPECT_FALSE(Blank(cursor, record, Note));

  cursor.FreeBlob(Note, record.data());
  EXPECT_EQ(Reference(cursor, record, Note), -1);
  EXPECT_EQ(open.UseCount(), 1);
  cursor.FreeBlob(Note, record.data());
  EXPECT_EQ(Reference(cursor, record, Note), chain);
  EXPECT_FALSE(Blank(cursor, record, Note));
  EXPECT_EQ(ErrorOf([&] { cursor.FindBlobBuffer(1); }), ErrInvalidBlobHandle);
  EXPECT_EQ(ErrorOf([&] { cursor.FreeBlob(Note, record.data()); }), ErrInvalidBlobHandle);
}

TEST_F(BlobTest, AWriterTakesOverWhatTheEngineOpened) {
  TMORVATCursor& cursor = Open("Noter");
  TBytes record = NewRecord(cursor);
  cursor.OpenBlob(Note, record.data(), BlobOpenWrite, false, /*SystemBlob=*/true);
  TMORVATBlobBuffer& open = cursor.FindBlobBuffer(1);
  EXPECT_TRUE(open.EngineAllocated());
  cursor.OpenBlob(Note, record.data(), BlobOpenWrite);
  EXPECT_FALSE(open.EngineAllocated());
  EXPECT_EQ(open.UseCount(), 1);
  // Freeing the engine's buffers leaves it now.
  cursor.FreeAllBlobs(false);
  EXPECT_TRUE(cursor.ValidBlobHandle(Note, record.data()));
  cursor.FreeAllBlobs(true);
  EXPECT_FALSE(cursor.ValidBlobHandle(Note, record.data()));
}

TEST_F(BlobTest, HandlesAreFoundThroughTheField) {
  TMORVATCursor& cursor = Open("Noter");
  TBytes record = NewRecord(cursor);
  std::uint8_t byte = 0;
  struct TCase {
    const char* Name;
    std::int32_t Reference;
    TMORVATErrorCode Read;
    TMORVATErrorCode Open;
  };
  const TCase cases[] = {
      {"no chain", 0, ErrInvalidBlobHandle, 0},
      {"a chain", 1, ErrInvalidBlobHandle, ErrBlobBlocksCorrupt},
      {"a handle not open", -5, ErrInvalidBlobHandle, ErrInvalidBlobOffset},
      {"the most negative reference", INT32_MIN, ErrInvalidBlobHandle, ErrInvalidBlobOffset},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    StoreLE<std::int32_t>(record.data() + cursor.GetFieldDefinition(Note).Offset + 1, c.Reference);
    EXPECT_EQ(ErrorOf([&] { cursor.GetBlob(Note, record.data(), 0, &byte, 1); }), c.Read);
    EXPECT_EQ(ErrorOf([&] { cursor.GetBlobSize(Note, record.data()); }), c.Read);
    EXPECT_EQ(ErrorOf([&] { cursor.TruncateBlob(Note, record.data(), 0); }), c.Read);
    EXPECT_FALSE(cursor.ValidBlobHandle(Note, record.data()));
    EXPECT_EQ(ErrorOf([&] { cursor.OpenBlob(Note, record.data(), BlobOpenRead); }), c.Open);
    cursor.FreeAllBlobs(true);
  }
  EXPECT_EQ(ErrorOf([&] { cursor.OpenBlob(Navn, record.data(), BlobOpenRead); }),
            ErrInvalidBlobField);
  EXPECT_EQ(ErrorOf([&] { cursor.OpenBlob(9, record.data(), BlobOpenRead); }), ErrInvalidFieldName);
  EXPECT_FALSE(cursor.ValidBlobHandle(Navn, record.data()));
  EXPECT_EQ(ErrorOf([&] { cursor.FindBlobBuffer(0); }), ErrInvalidBlobHandle);
}

TEST_F(BlobTest, The257thOpenFailsAndLeavesNoHandle) {
  TMORVATCursor& cursor = Open("Noter");
  std::vector<TBytes> records(MaxOpenBlobs + 1, NewRecord(cursor));
  for (std::int32_t i = 0; i < MaxOpenBlobs; ++i)
    cursor.OpenBlob(Note, records[static_cast<std::size_t>(i)].data(), BlobOpenWrite);
  EXPECT_EQ(Reference(cursor, records[MaxOpenBlobs - 1], Note), -MaxOpenBlobs);

  TBytes& last = records[MaxOpenBlobs];
  EXPECT_THROW(cursor.OpenBlob(Note, last.data(), BlobOpenWrite), rtl::Exception);
  EXPECT_EQ(Reference(cursor, last, Note), 0);
  EXPECT_EQ(cursor.Blobs().BlobBuffers().NumObjects(), MaxOpenBlobs + 1);
  EXPECT_FALSE(cursor.Blobs().BlobBuffers().ObjectExists(MaxOpenBlobs + 1));

  // A freed handle is given out again.
  cursor.FreeBlob(Note, records[41].data());
  cursor.OpenBlob(Note, last.data(), BlobOpenWrite);
  EXPECT_EQ(Reference(cursor, last, Note), -42);
}

// ---------------------------------------------------------------------------
// Reading and writing values

TEST_F(BlobTest, ValuesAroundTheBlockDataSize) {
  TMORVATCursor& cursor = Open("Noter");
  struct TCase {
    std::size_t Size;
    std::int32_t Blocks;
  };
  const TCase cases[] = {{0, 0},
                         {1, 1},
                         {BlockData - 1, 1},
                         {BlockData, 1},
                         {BlockData + 1, 2},
                         {2 * BlockData, 2},
                         {2 * BlockData + 1, 3},
                         {10'000, 21}};
  std::int32_t number = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Size);
    const std::int32_t before = cursor.PhysicalBlocksUsed();
    const TBytes value = Pattern(c.Size, static_cast<std::uint8_t>(number));
    InsertValues(cursor, ++number, value);
    EXPECT_EQ(cursor.PhysicalBlocksUsed() - before, c.Blocks);
    EXPECT_EQ(Stored(cursor, number, Note), value);
    EXPECT_EQ(Stored(cursor, number, Billede), TBytes());
    TBytes record = Slot(cursor, number);
    EXPECT_EQ(Blank(cursor, record, Note), c.Size == 0);
    if (c.Blocks > 0) {
      EXPECT_EQ(Chain(cursor, Reference(cursor, record, Note)).size(),
                static_cast<std::size_t>(c.Blocks));
    }
  }
}

// The chain as the file holds it, written by hand from the layout: the first
// block with the signature and the total length, the next with neither,
// linked both ways.
TEST_F(BlobTest, TheChainOnDisk) {
  TMORVATCursor& cursor = Open("Noter");
  const TBytes value = Pattern(BlockData + 1);
  InsertValues(cursor, 1, value);
  TBytes record = Slot(cursor, 1);
  EXPECT_EQ(Reference(cursor, record, Note), 1);
  EXPECT_EQ(Signature(cursor, record, Note), 1);
  // Billede's empty value, written after it, took the next one.
  EXPECT_EQ(cursor.LastBlobSignature(), 2);

  const TBytes file = mtest::ReadBytes(File("Noter.blb"));
  ASSERT_EQ(file.size(), 512u + 2 * 512);
  auto le = [](std::int32_t Value, std::size_t Size) {
    TBytes bytes(Size);
    for (std::size_t i = 0; i < Size; ++i)
      bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(Value) >> (8 * i));
    return bytes;
  };
  TBytes first = le(0, 4);  // PrevNumber
  for (const TBytes& part : {le(2, 4), le(494, 2), le(1, 4), le(495, 4)})
    first.insert(first.end(), part.begin(), part.end());
  first.insert(first.end(), value.begin(), value.begin() + 494);
  TBytes second = le(1, 4);
  for (const TBytes& part : {le(0, 4), le(1, 2), le(0, 4), le(0, 4)})
    second.insert(second.end(), part.begin(), part.end());
  second.push_back(value.back());
  second.resize(512, 0);
  EXPECT_EQ(TBytes(file.begin() + 512, file.begin() + 1024), first);
  EXPECT_EQ(TBytes(file.begin() + 1024, file.end()), second);
}

TEST_F(BlobTest, GetAndPutAtOffsets) {
  TMORVATCursor& cursor = Open("Noter");
  TBytes record = NewRecord(cursor);
  Write(cursor, record, Note, Text("abcdef"));
  char out[8] = {};
  struct TCase {
    std::int32_t Offset;
    std::int32_t Count;
    std::int32_t Actual;
    const char* Bytes;
  };
  const TCase reads[] = {{0, 6, 6, "abcdef"},
                         {2, 10, 4, "cdef"},
                         {6, 1, 0, ""},
                         {9, 1, 0, ""},
                         {INT32_MAX, 1, 0, ""},
                         {1, 0, 0, ""},
                         {1, INT32_MAX, 5, "bcdef"}};
  for (const TCase& c : reads) {
    SCOPED_TRACE(c.Offset);
    std::memset(out, 0, sizeof(out));
    EXPECT_EQ(cursor.GetBlob(Note, record.data(), c.Offset, out, c.Count), c.Actual);
    EXPECT_STREQ(out, c.Bytes);
  }
  // A write past the end zero-fills the gap.
  cursor.PutBlob(Note, record.data(), 8, "xy", 2);
  EXPECT_EQ(cursor.GetBlobSize(Note, record.data()), 10);
  TBytes value(10);
  cursor.GetBlob(Note, record.data(), 0, value.data(), 10);
  EXPECT_EQ(value, (TBytes{'a', 'b', 'c', 'd', 'e', 'f', 0, 0, 'x', 'y'}));
  // Truncating to nothing marks the field blank; a write makes it not blank.
  cursor.TruncateBlob(Note, record.data(), 0);
  EXPECT_TRUE(Blank(cursor, record, Note));
  cursor.TruncateBlob(Note, record.data(), 3);
  EXPECT_FALSE(Blank(cursor, record, Note));
  cursor.GetBlob(Note, record.data(), 0, value.data(), 3);
  EXPECT_EQ(TBytes(value.begin(), value.begin() + 3), TBytes(3, 0));

  // A value opened for reading is not written.
  TBytes reading = NewRecord(cursor);
  cursor.OpenBlob(Note, reading.data(), BlobOpenRead);
  cursor.PutBlob(Note, reading.data(), 0, "z", 1);
  cursor.TruncateBlob(Note, reading.data(), 5);
  EXPECT_EQ(cursor.GetBlobSize(Note, reading.data()), 0);
  EXPECT_FALSE(cursor.FindBlobBuffer(2).IsDirty());
}

// Offsets and counts are signed 32-bit values: negative ones are refused and
// sums cannot wrap.
TEST_F(BlobTest, NegativeOffsetsAndCountsAndValuesPastTheLargestSizeAreRefused) {
  TMORVATCursor& cursor = Open("Noter");
  TBytes record = NewRecord(cursor);
  Write(cursor, record, Note, Text("abc"));
  char byte = 'q';
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    TMORVATErrorCode Code;
  };
  const TCase cases[] = {
      {"read at -1", [&] { cursor.GetBlob(Note, record.data(), -1, &byte, 1); },
       ErrInvalidBlobOffset},
      {"read -1 bytes", [&] { cursor.GetBlob(Note, record.data(), 0, &byte, -1); },
       ErrInvalidBlobLength},
      {"read of the most negative count",
       [&] { cursor.GetBlob(Note, record.data(), 1, &byte, INT32_MIN); }, ErrInvalidBlobLength},
      {"write at -1", [&] { cursor.PutBlob(Note, record.data(), -1, &byte, 1); },
       ErrInvalidBlobOffset},
      {"write of -1 bytes", [&] { cursor.PutBlob(Note, record.data(), 0, &byte, -1); },
       ErrInvalidBlobLength},
      {"write past 2^31 - 1", [&] { cursor.PutBlob(Note, record.data(), INT32_MAX, &byte, 1); },
       ErrInvalidBlobLength},
      {"truncate to -1", [&] { cursor.TruncateBlob(Note, record.data(), -1); },
       ErrInvalidBlobLength},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ErrorOf(c.Call), c.Code);
    EXPECT_EQ(cursor.GetBlobSize(Note, record.data()), 3);
  }
  TBytes value(3);
  cursor.GetBlob(Note, record.data(), 0, value.data(), 3);
  EXPECT_EQ(value, Text("abc"));
}

TEST_F(BlobTest, AShorterRewriteReadsBackExactlyAndKeepsTheOldTail) {
  TMORVATCursor& cursor = Open("Noter");
  InsertValues(cursor, 1, Pattern(3000));
  const std::int32_t blocks = cursor.PhysicalBlocksUsed();
  EXPECT_EQ(blocks, 7);
  TBytes record = Slot(cursor, 1);
  const std::int32_t chain = Reference(cursor, record, Note);

  for (const std::size_t size : {std::size_t{600}, std::size_t{0}, std::size_t{3000}}) {
    SCOPED_TRACE(size);
    const TBytes value = Pattern(size, 9);
    Write(cursor, record, Note, value);
    EXPECT_TRUE(Update(cursor, record, 1));
    cursor.FreeBlob(Note, record.data());
    // The same chain, no block more, the whole old chain still linked.
    EXPECT_EQ(Reference(cursor, record, Note), chain);
    EXPECT_EQ(cursor.PhysicalBlocksUsed(), blocks);
    EXPECT_EQ(Chain(cursor, chain).size(), 7u);
    EXPECT_EQ(BlockHeader(cursor, chain).TotalLength, static_cast<std::int32_t>(size));
    EXPECT_EQ(Stored(cursor, 1, Note), value);
    record = Slot(cursor, 1);
  }
  EXPECT_EQ(cursor.TableManager()->BlobFile().GetHeader().NextFreeBlock, 0);
}

TEST_F(BlobTest, ACompressedValueRoundTripsAtEveryLevel) {
  std::vector<TMORVATFieldDefinition> fields;
  for (std::uint8_t level = 1; level <= 9; ++level) {
    fields.push_back(FieldDef("Niveau" + std::to_string(level), dtBlob, 0, sbMemo));
    fields.back().Compression = level;
  }
  MakeFieldTable("Pakket", fields);
  TMORVATCursor& cursor = Open("Pakket");
  std::string text;
  for (int i = 0; text.size() < 5000; ++i)
    text += "Faktura " + std::to_string(i % 37) + " til kunde " + std::to_string(i % 11) + ". ";
  const TBytes value = Text(text);

  TBytes record = NewRecord(cursor);
  for (std::int32_t field = 1; field <= 9; ++field)
    Write(cursor, record, field, value);
  Insert(cursor, record, 1);
  // A buffer kept open after the post still holds the plain value.
  TBytes open(value.size());
  cursor.GetBlob(1, record.data(), 0, open.data(), static_cast<std::int32_t>(open.size()));
  EXPECT_EQ(open, value);
  cursor.FreeAllBlobs(true);

  TBytes stored = Slot(cursor, 1);
  for (std::int32_t field = 1; field <= 9; ++field) {
    SCOPED_TRACE(field);
    EXPECT_EQ(Read(cursor, stored, field), value);
    // The chain holds the zlib stream of the value.
    std::vector<std::int32_t> chain = Chain(cursor, Reference(cursor, stored, field));
    TBytes kept;
    for (const std::int32_t number : chain) {
      TMORVATBufferPin pin;
      TMORVATBlock& block = Block(cursor, number, pin);
      kept.insert(kept.end(), block.Buffer(), block.Buffer() + block.Length());
    }
    const std::int32_t total = BlockHeader(cursor, chain.front()).TotalLength;
    ASSERT_LT(total, static_cast<std::int32_t>(value.size()) / 4);
    kept.resize(static_cast<std::size_t>(total));
    EXPECT_EQ(kept[0], 0x78);
    TBytes plain(value.size() + 1);
    uLongf length = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &length, kept.data(), kept.size()), Z_OK);
    plain.resize(length);
    EXPECT_EQ(plain, value);
  }

  // A damaged stream is refused and leaves no handle.
  {
    TMORVATBufferPin pin;
    TMORVATBlock& block = Block(cursor, Reference(cursor, stored, 1), pin);
    block.Buffer()[10] ^= 0xFF;
    block.SetIsDirty(true);
  }
  EXPECT_EQ(ErrorOf([&] { cursor.OpenBlob(1, stored.data(), BlobOpenRead); }), ErrUncompressing);
  EXPECT_FALSE(cursor.ValidBlobHandle(1, stored.data()));
  EXPECT_EQ(cursor.Blobs().BlobBuffers().ObjectExists(1), false);
}

// The full-text index takes the words of a memo's value as it was opened out
// when the record is posted: that value is kept.
TEST_F(BlobTest, ATextIndexedValueIsKeptAsItWasOpened) {
  std::vector<TMORVATFieldDefinition> fields = {FieldDef("Navn", dtString, 20),
                                                FieldDef("Note", dtBlob, 0, sbMemo),
                                                FieldDef("Billede", dtBlob, 0, sbGraphic)};
  for (std::size_t i = 0; i < fields.size(); ++i)
    fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
  TMORVATNewTable definition;
  definition.IndexDefinitions[TextIndexPos].KeyFieldCount = 1;
  definition.IndexDefinitions[TextIndexPos].KeyFields[0] = Note;
  TMORVATStructureVerifier("Tekster", "Data")
      .VerifyTableStructure(0, false, false, definition.IndexDefinitions, 0, fields,
                            definition.NewBlobBlockSize, definition.NewIndexPageSize, "",
                            /*RenumberFields=*/true);
  definition.FieldDefinitions = fields;
  Db().CloseTable(Db().CreateTable("Tekster", definition, false), {});
  TMORVATCursor& cursor = Open("Tekster");
  InsertValues(cursor, 1, Text("gamle ord"), Text("billede"));

  TBytes record = Slot(cursor, 1);
  cursor.OpenBlob(Note, record.data(), BlobOpenWrite);
  cursor.OpenBlob(Billede, record.data(), BlobOpenWrite);
  cursor.PutBlob(Note, record.data(), 0, "nye", 3);
  const TMORVATBlobBuffer& note = cursor.FindBlobBuffer(1);
  EXPECT_EQ(TBytes(note.OldBuffer(), note.OldBuffer() + note.OldSize()), Text("gamle ord"));
  EXPECT_EQ(TBytes(note.Buffer(), note.Buffer() + note.Size()), Text("nyele ord"));
  EXPECT_EQ(cursor.FindBlobBuffer(2).OldSize(), 0);
}

TEST_F(BlobTest, ALongValueIsReadInFewReads) {
  TMORVATCursor& cursor = Open("Noter");
  const TBytes value = Pattern(30 * BlockData);
  InsertValues(cursor, 1, value);
  TBytes record = Slot(cursor, 1);
  TMORVATBlobFile& file = cursor.TableManager()->BlobFile();
  cursor.FreeBuffers();
  const std::uint32_t reads = file.Reads();
  EXPECT_EQ(Read(cursor, record, Note), value);
  // The first block alone, then the rest at once.
  EXPECT_EQ(file.Reads() - reads, 2u);
}

// ---------------------------------------------------------------------------
// Damaged chains

TEST_F(BlobTest, DamagedChainsAreRefused) {
  TMORVATCursor& cursor = Open("Noter");
  // A chain of blocks 1, 2, 3, 4 (the value needs them all) and after it a
  // one-block value in block 5.
  InsertValues(cursor, 1, Pattern(4 * BlockData), Text("x"));
  TBytes record = Slot(cursor, 1);
  ASSERT_EQ(Chain(cursor, 1), (std::vector<std::int32_t>{1, 2, 3, 4}));
  struct TCase {
    const char* Name;
    std::int32_t Block;
    std::function<void(TMORVATBlock&)> Damage;
    TMORVATErrorCode Read;
  };
  const TCase cases[] = {
      {"a block pointing at itself", 1, [](TMORVATBlock& B) { B.SetNextNumber(1); },
       ErrBlobBlocksCorrupt},
      {"a longer cycle", 3, [](TMORVATBlock& B) { B.SetNextNumber(2); }, ErrBlobBlocksCorrupt},
      {"back to the first block", 3, [](TMORVATBlock& B) { B.SetNextNumber(1); },
       ErrBlobBlocksCorrupt},
      {"a link past the file", 2, [](TMORVATBlock& B) { B.SetNextNumber(6); },
       ErrBlobBlocksCorrupt},
      {"a negative link", 2, [](TMORVATBlock& B) { B.SetNextNumber(-2); }, ErrBlobBlocksCorrupt},
      {"a length the file's blocks cannot hold", 1,
       [](TMORVATBlock& B) { B.SetTotalLength(5 * BlockData + 1); }, ErrBlobBlocksCorrupt},
      {"the largest length", 1, [](TMORVATBlock& B) { B.SetTotalLength(INT32_MAX); },
       ErrBlobBlocksCorrupt},
      {"a negative length", 1, [](TMORVATBlock& B) { B.SetTotalLength(-1); }, ErrBlobBlocksCorrupt},
      {"a chain that ends early", 2, [](TMORVATBlock& B) { B.SetNextNumber(0); }, ErrEndOfBlob},
      {"a block shorter than its part", 3,
       [](TMORVATBlock& B) { B.SetLength(static_cast<std::uint16_t>(BlockData - 1)); },
       ErrEndOfBlob},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATBlockHeader saved;
    {
      TMORVATBufferPin pin;
      TMORVATBlock& block = Block(cursor, c.Block, pin);
      saved = block.Header();
      c.Damage(block);
    }
    EXPECT_EQ(ErrorOf([&] { cursor.OpenBlob(Note, record.data(), BlobOpenRead); }), c.Read);
    // A failed open leaves no buffer and the field as it was.
    EXPECT_EQ(Reference(cursor, record, Note), 1);
    EXPECT_EQ(cursor.Blobs().BlobBuffers().ObjectExists(1), false);
    TMORVATBufferPin pin;
    TMORVATBlock& block = Block(cursor, c.Block, pin);
    block.SetNextNumber(saved.NextNumber);
    block.SetTotalLength(saved.TotalLength);
    block.SetLength(saved.Length);
  }
  EXPECT_EQ(Read(cursor, record, Note), Pattern(4 * BlockData));

  // A record that names a block past the file.
  StoreLE<std::int32_t>(record.data() + cursor.GetFieldDefinition(Billede).Offset + 1, 6);
  EXPECT_EQ(ErrorOf([&] { cursor.OpenBlob(Billede, record.data(), BlobOpenRead); }),
            ErrBlobBlocksCorrupt);

  // A writer following the old chain does not run round a cycle either.
  Write(cursor, record, Note, Pattern(4 * BlockData, 3));
  {
    TMORVATBufferPin pin;
    Block(cursor, 3, pin).SetNextNumber(2);
  }
  EXPECT_EQ(ErrorOf([&] { Update(cursor, record, 1); }), ErrBlobBlocksCorrupt);
}

// ---------------------------------------------------------------------------
// Values rewritten and records deleted by others

TEST_F(BlobTest, AValueAnotherCursorRewroteIsReadAgainOnce) {
  TMORVATCursor& reader = Open("Noter");
  TMORVATCursor& writer = Open("Noter");
  InsertValues(writer, 1, Text("gammel"));
  TBytes stale = Slot(reader, 1);
  const std::int32_t oldSignature = Signature(reader, stale, Note);

  TBytes record = Slot(writer, 1);
  Write(writer, record, Note, Text("ny tekst"));
  Update(writer, record, 1);
  writer.FreeAllBlobs(true);

  // The chain's first block carries the new signature: the record is read
  // again and gives the value and signature with it.
  EXPECT_EQ(Read(reader, stale, Note), Text("ny tekst"));
  EXPECT_NE(Signature(reader, stale, Note), oldSignature);
  EXPECT_EQ(Signature(reader, stale, Note), Signature(reader, Slot(reader, 1), Note));

  // Once only: a record that still does not match its chain is damaged.
  TBytes damaged = Slot(writer, 1);
  const std::int32_t current = Signature(writer, damaged, Note);
  writer.Layout().PutBlobSignature(writer.GetFieldDefinition(Note), damaged.data(), current + 7);
  Posting(writer, [&] { mtest::StoreSlot(writer, 1, damaged.data()); });
  reader.Layout().PutBlobSignature(reader.GetFieldDefinition(Note), stale.data(), current + 5);
  EXPECT_EQ(ErrorOf([&] { reader.OpenBlob(Note, stale.data(), BlobOpenRead); }),
            ErrBlobBlocksCorrupt);
  EXPECT_FALSE(reader.ValidBlobHandle(Note, stale.data()));
}

TEST_F(BlobTest, AValueAnotherProcessRewroteIsReadAgain) {
  TMORVATCursor& cursor = Open("Noter");
  InsertValues(cursor, 1, Text("gammel"));
  TBytes stale = Slot(cursor, 1);
  cursor.FreeBuffers();
  stale = Slot(cursor, 1);
  const std::string directory = Dir();
  ASSERT_EQ(mtest::RunInChild([&] {
              TMORVATSessionManager session(GetEngineManager());
              TMORVATDatabaseManager* database =
                  session.OpenDatabase("Data", directory, false, false);
              auto* writer = new TMORVATCursor(*database);
              writer->SetTableName("Noter");
              writer->OpenCursor();
              TBytes record = Slot(*writer, 1);
              Write(*writer, record, Note, Text("fra en anden"));
              Update(*writer, record, 1);
              return 0;
            }),
            0);
  // The chain's block is not cached: the read lock taken for the miss finds
  // the change and the cache gives the read up; the record is read again
  // from disk.
  EXPECT_EQ(Read(cursor, stale, Note), Text("fra en anden"));
}

TEST_P(BlobPostTest, TheValueOfARecordDeletedWithItsValueGives8708) {
  TMORVATCursor& reader = OpenNoter();
  TMORVATCursor& writer = OpenNoter();
  InsertValues(writer, 1, Text("slettes"));
  InsertValues(writer, 2, Text("bliver"));
  TBytes stale = Slot(reader, 1);
  TBytes other = Slot(reader, 2);
  Delete(writer, 1);
  EXPECT_EQ(ErrorOf([&] { reader.OpenBlob(Note, stale.data(), BlobOpenRead); }), ErrRecordChanged);
  EXPECT_EQ(Reference(reader, stale, Note), Reference(reader, Slot(reader, 1), Note));

  // The slot taken by another record (another ID) is no better.
  InsertValues(writer, 1, Text("ny post"));
  EXPECT_EQ(ErrorOf([&] { reader.OpenBlob(Note, stale.data(), BlobOpenRead); }), ErrRecordChanged);
  EXPECT_EQ(Read(reader, other, Note), Text("bliver"));
}

// ---------------------------------------------------------------------------
// Posts

TEST_P(BlobPostTest, AReusedSlotTakesOverTheDeletedRecordsChains) {
  TMORVATCursor& cursor = OpenNoter();
  InsertValues(cursor, 1, Pattern(3 * BlockData), Text("billede"));
  TBytes first = Slot(cursor, 1);
  const std::int32_t noteChain = Reference(cursor, first, Note);
  const std::int32_t pictureChain = Reference(cursor, first, Billede);
  const std::int32_t blocks = cursor.PhysicalBlocksUsed();

  Delete(cursor, 1);
  // The chains stay with the slot, emptied, under new signatures.
  TBytes deleted = Slot(cursor, 1);
  EXPECT_EQ(Reference(cursor, deleted, Note), noteChain);
  EXPECT_EQ(BlockHeader(cursor, noteChain).TotalLength, 0);
  EXPECT_EQ(BlockHeader(cursor, noteChain).Signature, Signature(cursor, deleted, Note));
  EXPECT_NE(Signature(cursor, deleted, Note), Signature(cursor, first, Note));
  EXPECT_EQ(cursor.PhysicalBlocksUsed(), blocks);
  EXPECT_EQ(cursor.TableManager()->BlobFile().GetHeader().NextFreeBlock, 0);

  // A record stored in the slot takes the chains over: the one it writes
  // and the one it leaves blank.
  TBytes record = NewRecord(cursor);
  Write(cursor, record, Note, Pattern(2 * BlockData, 5));
  cursor.OpenBlob(Billede, record.data(), BlobOpenRead);
  Insert(cursor, record, 1);
  TBytes second = Slot(cursor, 1);
  // A value the caller keeps open after the post names the chain as the
  // record does.
  const TMORVATBlobBuffer& picture = cursor.FindBlobBuffer(2);
  EXPECT_EQ(picture.BlockNumber(), pictureChain);
  EXPECT_EQ(picture.Signature(), Signature(cursor, second, Billede));
  cursor.FreeAllBlobs(true);
  EXPECT_EQ(Reference(cursor, second, Note), noteChain);
  EXPECT_EQ(Reference(cursor, second, Billede), pictureChain);
  EXPECT_TRUE(Blank(cursor, second, Billede));
  EXPECT_EQ(cursor.PhysicalBlocksUsed(), blocks);
  EXPECT_EQ(Stored(cursor, 1, Note), Pattern(2 * BlockData, 5));
  EXPECT_EQ(Stored(cursor, 1, Billede), TBytes());
}

// A BLOB open on another record buffer, for reading or with a value not yet
// posted, is none of a post's business: its chain and its value stay its
// own record's.
TEST_P(BlobPostTest, BlobsOpenOnOtherRecordsSurviveAnInsertAndAnUpdate) {
  TMORVATCursor& cursor = OpenNoter();
  InsertValues(cursor, 1, Pattern(2 * BlockData, 1));
  TBytes reading = Slot(cursor, 1);
  const std::int32_t readChain = Reference(cursor, reading, Note);
  EXPECT_EQ(cursor.OpenBlob(Note, reading.data(), BlobOpenRead), 2 * BlockData);
  // Another record being edited, not posted.
  InsertValues(cursor, 2, Text("to"));
  TBytes editing = Slot(cursor, 2);
  Write(cursor, editing, Note, Text("ikke gemt"));

  TBytes inserted = NewRecord(cursor);
  Write(cursor, inserted, Note, Text("indsat"));
  Insert(cursor, inserted, 3);
  cursor.FreeBlob(Note, inserted.data());
  TBytes stored = Slot(cursor, 3);
  EXPECT_NE(Reference(cursor, stored, Note), readChain);
  EXPECT_EQ(Stored(cursor, 3, Note), Text("indsat"));

  Write(cursor, stored, Note, Pattern(3 * BlockData, 4));
  Update(cursor, stored, 3);
  cursor.FreeBlob(Note, stored.data());
  EXPECT_EQ(Stored(cursor, 3, Note), Pattern(3 * BlockData, 4));

  // The other buffers kept their chains and values.
  TMORVATBlobBuffer& read = cursor.FindBlobBuffer(-Reference(cursor, reading, Note));
  EXPECT_EQ(read.BlockNumber(), readChain);
  EXPECT_FALSE(read.IsDirty());
  TMORVATBlobBuffer& edit = cursor.FindBlobBuffer(-Reference(cursor, editing, Note));
  EXPECT_TRUE(edit.IsDirty());
  cursor.FreeAllBlobs(true);
  EXPECT_EQ(Stored(cursor, 1, Note), Pattern(2 * BlockData, 1));
  EXPECT_EQ(Stored(cursor, 2, Note), Text("to"));
  EXPECT_EQ(Reference(cursor, Slot(cursor, 1), Note), readChain);
}

// A record buffer copied from a stored record, with its BLOB opened and
// changed, and inserted: the new record gets the value in a chain of its own
// and the stored record keeps its chain and its value.
TEST_P(BlobPostTest, AnInsertedCopyOfARecordGetsChainsOfItsOwn) {
  TMORVATCursor& cursor = OpenNoter();
  InsertValues(cursor, 1, Text("original"), Text("billede"));
  TBytes copy = Slot(cursor, 1);
  const std::int32_t noteChain = Reference(cursor, copy, Note);
  Write(cursor, copy, Note, Text("kopi"));
  cursor.OpenBlob(Billede, copy.data(), BlobOpenRead);
  Insert(cursor, copy, 2);
  cursor.FreeAllBlobs(true);

  TBytes stored = Slot(cursor, 2);
  EXPECT_NE(Reference(cursor, stored, Note), noteChain);
  EXPECT_NE(Reference(cursor, stored, Billede), Reference(cursor, Slot(cursor, 1), Billede));
  EXPECT_EQ(Stored(cursor, 2, Note), Text("kopi"));
  EXPECT_EQ(Stored(cursor, 2, Billede), Text("billede"));
  EXPECT_EQ(Stored(cursor, 1, Note), Text("original"));
  EXPECT_EQ(Stored(cursor, 1, Billede), Text("billede"));
}

// A record read before its delete, its BLOB open for reading, is stored
// again into its own slot (the head of the free chain): the chain there was
// emptied by the delete, so the value open on the copy is written into it
// again, not left behind.
TEST_P(BlobPostTest, ARecordStoredAgainInItsOwnSlotKeepsItsValue) {
  TMORVATCursor& cursor = OpenNoter();
  InsertValues(cursor, 1, Pattern(2 * BlockData, 3), Text("billede"));
  TBytes copy = Slot(cursor, 1);
  const std::int32_t noteChain = Reference(cursor, copy, Note);
  EXPECT_EQ(cursor.OpenBlob(Note, copy.data(), BlobOpenRead), 2 * BlockData);
  Delete(cursor, 1);
  EXPECT_EQ(BlockHeader(cursor, noteChain).TotalLength, 0);

  Insert(cursor, copy, 1);
  cursor.FreeAllBlobs(true);
  TBytes stored = Slot(cursor, 1);
  EXPECT_EQ(Reference(cursor, stored, Note), noteChain);
  EXPECT_EQ(Stored(cursor, 1, Note), Pattern(2 * BlockData, 3));
}

TEST_P(BlobPostTest, ValuesOfDifferentRecordsAreNeverWrittenAtOnePost) {
  TMORVATCursor& cursor = OpenNoter();
  InsertValues(cursor, 1, Text("en"));
  InsertValues(cursor, 2, Text("to"));
  TBytes record = Slot(cursor, 1);
  Write(cursor, record, Note, Text("een"));
  // The other field's buffer opened on record 2's buffer and its reference
  // copied over: a caller mixing records.
  TBytes other = Slot(cursor, 2);
  Write(cursor, other, Note, Text("tre"));
  cursor.OpenBlob(Billede, other.data(), BlobOpenWrite);
  cursor.TruncateBlob(Billede, other.data(), 0);
  const std::uint16_t picture = cursor.GetFieldDefinition(Billede).Offset;
  std::memcpy(record.data() + picture, other.data() + picture, 9);
  EXPECT_EQ(ErrorOf([&] { Update(cursor, record, 1); }), ErrBlobBlocksCorrupt);
  // Refused before anything was written: both records keep their values.
  cursor.FreeAllBlobs(true);
  EXPECT_EQ(Stored(cursor, 1, Note), Text("en"));
  EXPECT_EQ(Stored(cursor, 2, Note), Text("to"));
}

TEST_P(BlobPostTest, CopiesAreNeverWrittenBack) {
  TMORVATCursor& cursor = OpenNoter();
  InsertValues(cursor, 1, Text("kopieres"));
  TBytes record = Slot(cursor, 1);
  const std::int32_t chain = Reference(cursor, record, Note);
  const std::int32_t signature = Signature(cursor, record, Note);
  cursor.CreateBlobCopies(record.data());
  EXPECT_EQ(cursor.GetBlobSize(Note, record.data()), 8);
  EXPECT_EQ(cursor.FindBlobBuffer(1).OpenMode(), BlobOpenCopy);
  cursor.PutBlob(Note, record.data(), 0, "x", 1);
  EXPECT_FALSE(Update(cursor, record, 1));
  // The stored record holds its chain, not the copy's handle.
  TBytes stored = Slot(cursor, 1);
  EXPECT_EQ(Reference(cursor, stored, Note), chain);
  EXPECT_EQ(Signature(cursor, stored, Note), signature);
  EXPECT_EQ(Stored(cursor, 1, Note), Text("kopieres"));
}

TEST_F(BlobTest, CancellingFreesTheUnchangedAndTheEnginesValues) {
  TMORVATCursor& cursor = Open("Noter");
  InsertValues(cursor, 1, Text("note"), Text("billede"));
  // Unchanged: freed.
  TBytes record = Slot(cursor, 1);
  cursor.OpenBlob(Note, record.data(), BlobOpenRead);
  cursor.OpenBlob(Billede, record.data(), BlobOpenWrite);
  cursor.PutBlob(Billede, record.data(), 0, "x", 1);
  cursor.CancelAllBlobs(record.data());
  EXPECT_EQ(Reference(cursor, record, Note), Reference(cursor, Slot(cursor, 1), Note));
  // Changed by the caller: stays open; the same opened by the engine goes.
  EXPECT_TRUE(cursor.ValidBlobHandle(Billede, record.data()));
  cursor.FreeAllBlobs(true);
  record = Slot(cursor, 1);
  cursor.OpenBlob(Billede, record.data(), BlobOpenWrite, false, /*SystemBlob=*/true);
  cursor.PutBlob(Billede, record.data(), 0, "x", 1);
  // A field left blank stays open.
  cursor.OpenBlob(Note, record.data(), BlobOpenWrite);
  cursor.TruncateBlob(Note, record.data(), 0);
  cursor.CancelAllBlobs(record.data());
  EXPECT_FALSE(cursor.ValidBlobHandle(Billede, record.data()));
  EXPECT_TRUE(cursor.ValidBlobHandle(Note, record.data()));
}

TEST_F(BlobTest, ClosingFreesEveryValue) {
  TMORVATCursor& cursor = Open("Noter");
  TBytes record = NewRecord(cursor);
  Write(cursor, record, Note, Text("tabt"));
  cursor.CloseCursor(true);
  EXPECT_EQ(cursor.Blobs().BlobBuffers().ObjectExists(1), false);
  // A closed cursor has no BLOB fields to go through.
  TBytes other = record;
  cursor.CopyBlobBlocks(record.data(), other.data(), true);
  cursor.CreateBlobCopies(record.data(), true);
  EXPECT_TRUE(cursor.Blobs().TakePostBlobs(record.data(), true).empty());
  EXPECT_EQ(ErrorOf([&] { cursor.OpenBlob(Note, record.data(), BlobOpenRead); }),
            ErrInvalidFieldName);
}

// An expression field over a BLOB reads the stored value, and an open one
// as it is now.
TEST_F(BlobTest, ExpressionFieldsReadBlobValues) {
  TMORVATCursor& cursor = Open("Noter", [](TMORVATCursor& C) { C.SetResultSet(true); });
  InsertValues(cursor, 1, Text("Hej med dig"));
  std::vector<TMORVATFieldDefinition> fields;
  for (std::int32_t i = 1; i <= 3; ++i)
    fields.push_back(cursor.GetPhysicalFieldDefinition(i));
  TMORVATExprToken* note = mtest::Field("Note", dtBlob);
  note->SetFieldNumber(Note);
  note->SetSubType(sbMemo);
  mtest::Tree copy(note);
  fields.push_back(FieldDef("Kopi", dtString, 20));
  fields.back().FieldNum = 4;
  fields.back().ExpressionField = true;
  fields.back().ExpressionTokens = copy.Get();
  cursor.SetFieldMapping(fields);

  TBytes record = Slot(cursor, 1);
  char text[21] = {};
  bool blank = true;
  cursor.GetField(4, record.data(), text, blank);
  EXPECT_FALSE(blank);
  EXPECT_STREQ(text, "Hej med dig");
  // No handle was left open.
  EXPECT_EQ(cursor.Blobs().BlobBuffers().ObjectExists(1), false);

  Write(cursor, record, Note, Text("Farvel"));
  cursor.PutField(Navn, record.data(), "Bo");
  cursor.GetField(4, record.data(), text, blank);
  EXPECT_STREQ(text, "Farvel");
}

}  // namespace
}  // namespace morvat
