#pragma once

#include <cstdint>
#include <memory>

#include "engine/storage/blob_header.h"
#include "engine/storage/buffered_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/table_file_header.h"

namespace morvat {

class TMORVATBlobFile;

// One block of a BLOB file, in the block cache: its header beside its
// buffer, which holds the block's data area. The header's setters mark the
// block dirty when the value changes. Data transfers stay within the data
// area: a transfer that would pass it raises 10029 and changes nothing.
class TMORVATBlock : public TMORVATSlabBuffer {
 public:
  // Made by New only: the room follows the object.
  TMORVATBlock(TMORVATBlobFile& Owner, std::int32_t RoomSize);
  ~TMORVATBlock() override;

  // A block in a block of its file's slabs, with its data area after it
  // when the slabs' block size allows: a large value written or read fills
  // the cache with thousands of blocks, each then one bump of a pointer in
  // a slab rather than two allocations of the heap.
  static std::unique_ptr<TMORVATBuffer> New(TMORVATBlobFile& Owner, TMORVATBufferSlabs& Slabs);

  // Takes the other block's bytes, dirty flag, number and header.
  void Copy(const TMORVATBuffer& ToCopy) override;
  // A zeroed block with a zeroed header.
  void Initialize(std::int32_t DefinitionPos) override;

  const TMORVATBlockHeader& Header() const { return FHeader; }
  std::int32_t PrevNumber() const { return FHeader.PrevNumber; }
  void SetPrevNumber(std::int32_t Value);
  std::int32_t NextNumber() const { return FHeader.NextNumber; }
  void SetNextNumber(std::int32_t Value);
  // The data bytes used; at most the data area (10029 above it). The data
  // area keeps its size.
  std::uint16_t Length() const { return FHeader.Length; }
  void SetLength(std::uint16_t Value);
  std::int32_t Signature() const { return FHeader.Signature; }
  void SetSignature(std::int32_t Value);
  std::int32_t TotalLength() const { return FHeader.TotalLength; }
  void SetTotalLength(std::int32_t Value);

  // Copies min(LengthToGet, Length) bytes from the data area at Offset and
  // gives that count. 10029 for a count above the data area or bytes past it.
  std::int32_t GetBlockData(std::int32_t Offset, std::int32_t LengthToGet, void* BlobBuffer);
  // Copies LengthToSet bytes into the data area at Offset; Length becomes
  // Offset + LengthToSet. Gives LengthToSet. 10029 for bytes past the data area.
  std::int32_t PutBlockData(std::int32_t Offset, std::int32_t LengthToSet, const void* BlobBuffer);
  // Length becomes Offset and the data area is zero from there on. 10029 for
  // an offset at or past the end of the data area.
  void TruncateBlockData(std::int32_t Offset);

 protected:
  // Deciphers the block in place when the table is encrypted, then takes the
  // header and the data area.
  void ReadBlock(std::uint8_t* Block) override;
  // Puts the header and the data area into the block, enciphered when the
  // table is encrypted.
  void WriteBlock(std::uint8_t* Block) override;

 private:
  TMORVATBlobFile& BlobFile() const;
  // 10029 unless Offset .. Offset + Count lies within the data area.
  void CheckRange(std::int64_t Offset, std::int64_t Count) const;

  TMORVATBlockHeader FHeader;
};

// A table's BLOB file: its header and its blocks in the block cache, as
// TMORVATBlock buffers. Each BLOB value is a chain of blocks; freed blocks
// are chained from the header's NextFreeBlock through their NextNumber.
//
// The table sets the block size and whether the table is encrypted before
// the file is opened or created; encrypted tables encrypt the header and
// every block as units. The file belongs to its table manager and is used
// under its locks, like the block cache.
class TMORVATBlobFile : public TMORVATBufferedFile {
 public:
  explicit TMORVATBlobFile(TMORVATBufferedFileOwner* TableManager);
  ~TMORVATBlobFile() override;

  // ---- The table's parameters

  std::int32_t BlobBlockSize() const { return FBlobBlockSize; }
  void SetBlobBlockSize(std::int32_t Value) { FBlobBlockSize = Value; }
  bool Encrypted() const { return FEncrypted; }
  void SetEncrypted(bool Value) { FEncrypted = Value; }

  // ---- Open, create

  // Opens the file and reads its header, which must be of this engine's
  // version (12035 for an older one, 12036 otherwise) and signature (12036);
  // then sets up the block cache. A failure closes the file again.
  void OpenFile() override;
  // Creates the file with a new header in memory (version, signature, no
  // blocks, dirty); the first WriteHeader puts it on disk.
  void CreateFile() override;

  // ---- The block cache's needs

  std::unique_ptr<TMORVATBuffer> CreateBuffer() override;
  TMORVATErrorCode BuffersCorruptCode() const override { return ErrBlobBlocksCorrupt; }
  // 9479 when the file is already larger than the engine's maximum file size.
  void CheckFileFull() override;
  void IncEndingBlock() override;
  std::int32_t GetMaxBuffers() const override;
  std::int32_t GetReadAheadReserve() const override { return 1; }
  std::int32_t IOBlockSize() const override { return FBlobBlockSize; }
  // The data area after the 18-byte block header.
  std::int32_t BufferSize() const override;
  std::int32_t HeaderSize() const override { return static_cast<std::int32_t>(BlobHeaderSize); }
  // NextEndingBlock - 1.
  std::int32_t IOBlocksUsed() const override;
  std::int32_t LastUpdateStamp() const override { return FHeader.UpdateStamp; }
  std::int32_t BufferExpand() const override { return 32; }
  // The blocks the reading cursor wants (ReadAheadBlocks), at most one fewer
  // than the cache holds, so that a run never pushes out its own first
  // blocks; 1 without a cursor.
  std::int32_t GetReadAheadCount(TMORVATCursorServices* Cursor, std::uint8_t Direction) override;

  // ---- Header

  // Reads the 512 bytes at offset 0 and clears IsDirty.
  void ReadHeader() override;
  // When forced or dirty: raises the stamp, writes the header (the header in
  // memory stays plain), marks the table written to and clears IsDirty. True
  // when it wrote.
  bool WriteHeader(bool ForceHeader) override;
  // Raises the stamp and marks the header dirty and the table written to,
  // writing nothing (inside transactions).
  void UpdateHeaderStamp() override;
  // Cuts the file after its header and empties the header: no blocks, no
  // free blocks, stamp 0, dirty.
  void ClearHeader() override;
  // Re-reads the header; true when its stamp changed.
  bool CheckForChanges() override;
  void SaveJournalHeader() override { FJournalHeader = FHeader; }
  void RestoreJournalHeader(bool Rewrite) override {
    RestoreHeaderFromJournal(FHeader, FJournalHeader, Rewrite);
  }
  const TMORVATBlobHeader& GetHeader() const { return FHeader; }

  // Raises 8961 when the free-block pointer is not a block of the file, or
  // when NextEndingBlock does not follow the blocks the file holds (blocks
  // appended at a lower number would overwrite live chains).
  void CheckHeader() override;
  // Inspects the file's length, the block count and the free-block pointer,
  // reporting each fault as a line through Log, and unless VerifyOnly mends
  // them (the caller writes the header). True when nothing was wrong.
  bool RepairHeader(const TMORVATRepairLogEvent& Log, bool VerifyOnly) override;

  // The block the next part of a chain takes: the head of the free chain, or
  // a new block at the end.
  std::int32_t GetNextFreeBlockNumber() const;
  void SetNextFreeBlockNumber(std::int32_t Value);

  // Raises 10029, naming the table.
  [[noreturn]] void RaiseInvalidBlobLength() const;

 private:
  friend class TMORVATBlock;

  // The blocks the file's length holds whole.
  std::int64_t PhysicalBlockCount();
  bool FreeBlockPointerValid() const;
  void EncryptUnit(void* Buffer, std::int32_t Size);
  void DecryptUnit(void* Buffer, std::int32_t Size);

  TMORVATBlobHeader FHeader;
  // The header as a change journal found it.
  TMORVATBlobHeader FJournalHeader;
  std::int32_t FBlobBlockSize = DefaultBlobBlockSize;
  bool FEncrypted = false;
};

}  // namespace morvat
