/*
 * Stores variable-length data in fixed-size blocks, each holding a small header with links and
 * lengths in front of its data area. Blocks are cached buffers: their setters and data writes
 * change memory and mark the block dirty, while ReadBlock and WriteBlock convert between that form
 * and the encrypted unit used for file transfers. The file object supplies block sizes, cache
 * limits and encryption, and keeps its own header with the first number past the last block and
 * the head of the free blocks. Opening reads and checks that header before the buffers are set up,
 * and separate routines check or repair it against the physical file size.
 */
#include "engine/storage/blob_file.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <span>

#include "engine/base/bounded_reader.h"
#include "engine/storage/cursor_services.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/shared_file.h"

namespace morvat {

// ---------------------------------------------------------------------------
// TMORVATBlock

TMORVATBlock::TMORVATBlock(TMORVATBlobFile& Owner, std::int32_t RoomSize)
    : TMORVATSlabBuffer(Owner, reinterpret_cast<std::uint8_t*>(this + 1), RoomSize) {}

std::unique_ptr<TMORVATBuffer> TMORVATBlock::New(TMORVATBlobFile& Owner,
                                                 TMORVATBufferSlabs& Slabs) {
  // The constructor takes the bytes right behind the object as its data area, so the room asked
  // for here must match BufferSize(), which already leaves out the block header.
  return TMORVATSlabBuffer::New<TMORVATBlock>(Owner, Slabs, Owner.BufferSize(), 0);
}

TMORVATBlock::~TMORVATBlock() = default;

TMORVATBlobFile& TMORVATBlock::BlobFile() const {
  // The cast is unchecked; it holds because the constructor accepts only a TMORVATBlobFile as
  // owner.
  return static_cast<TMORVATBlobFile&>(BufferedFile());
}

void TMORVATBlock::Copy(const TMORVATBuffer& ToCopy) {
  TMORVATBuffer::Copy(ToCopy);
  // A source that is another kind of buffer has no block header, so this block then keeps the one
  // it had.
  if (const auto* block = dynamic_cast<const TMORVATBlock*>(&ToCopy)) FHeader = block->FHeader;
}

void TMORVATBlock::Initialize(std::int32_t DefinitionPos) {
  TMORVATBuffer::Initialize(DefinitionPos);
  FHeader = TMORVATBlockHeader{};
}

void TMORVATBlock::SetPrevNumber(std::int32_t Value) {
  // The block becomes dirty only when AssignChanged reports a change, which spares a write for a
  // repeated value. The other header setters follow the same rule.
  if (AssignChanged(FHeader.PrevNumber, Value)) SetIsDirty(true);
}

void TMORVATBlock::SetNextNumber(std::int32_t Value) {
  if (AssignChanged(FHeader.NextNumber, Value)) SetIsDirty(true);
}

void TMORVATBlock::SetLength(std::uint16_t Value) {
  // Checked before the assignment, so a length beyond the data area raises and leaves the header
  // untouched.
  CheckRange(0, Value);
  if (AssignChanged(FHeader.Length, Value)) SetIsDirty(true);
}

void TMORVATBlock::SetSignature(std::int32_t Value) {
  if (AssignChanged(FHeader.Signature, Value)) SetIsDirty(true);
}

void TMORVATBlock::SetTotalLength(std::int32_t Value) {
  if (AssignChanged(FHeader.TotalLength, Value)) SetIsDirty(true);
}

void TMORVATBlock::CheckRange(std::int64_t Offset, std::int64_t Count) const {
  // The sum is formed in 64 bits, so two large 32-bit values cannot wrap past the test. With a
  // size of 500, offset 400 and count 100 pass, while count 101 raises.
  if (Offset < 0 || Count < 0 || Offset + Count > Size()) BlobFile().RaiseInvalidBlobLength();
}

std::int32_t TMORVATBlock::GetBlockData(std::int32_t Offset, std::int32_t LengthToGet,
                                        void* BlobBuffer) {
  CheckRange(0, LengthToGet);
  // The request was checked against the data area first, so a damaged stored length cannot push
  // count beyond it. The result may be less than was asked for, and callers must use the returned
  // count.
  const std::int32_t count = std::min<std::int32_t>(LengthToGet, FHeader.Length);
  CheckRange(Offset, count);
  if (count > 0) std::memcpy(BlobBuffer, Buffer() + Offset, static_cast<std::size_t>(count));
  return count;
}

std::int32_t TMORVATBlock::PutBlockData(std::int32_t Offset, std::int32_t LengthToSet,
                                        const void* BlobBuffer) {
  CheckRange(0, LengthToSet);
  CheckRange(Offset, LengthToSet);
  // The length becomes the end of this write, even if the block held more: with 300 bytes stored,
  // writing 50 at offset 100 leaves a length of 150.
  FHeader.Length = static_cast<std::uint16_t>(Offset + LengthToSet);
  if (LengthToSet > 0)
    std::memcpy(Buffer() + Offset, BlobBuffer, static_cast<std::size_t>(LengthToSet));
  SetIsDirty(true);
  return LengthToSet;
}

void TMORVATBlock::TruncateBlockData(std::int32_t Offset) {
  // An offset equal to the size is refused too; 0 empties the whole block.
  if (Offset < 0 || Offset >= Size()) BlobFile().RaiseInvalidBlobLength();
  FHeader.Length = static_cast<std::uint16_t>(Offset);
  std::memset(Buffer() + Offset, 0, static_cast<std::size_t>(Size() - Offset));
  SetIsDirty(true);
}

// Decrypts in the caller's buffer, so that buffer holds plain data afterwards. The header is
// loaded into a local and assigned last, so a raise on the way leaves FHeader as it was.
void TMORVATBlock::ReadBlock(std::uint8_t* Block) {
  TMORVATBlobFile& file = BlobFile();
  file.DecryptUnit(Block, file.IOBlockSize());
  TMORVATBoundedReader reader(
      Block, static_cast<std::size_t>(std::max(file.IOBlockSize(), 0)),
      TMORVATDamageHandler([this] { BufferedFile().RaiseBuffersCorrupt(Number()); }));
  TMORVATBlockHeader header;
  header.Load(std::span<const std::uint8_t, BlockHeaderSize>(reader.Take(BlockHeaderSize),
                                                             BlockHeaderSize));
  // A length past the data area is taken as it is: transfers are bounded by
  // the data area, and repair reads such a block to give it its length.
  reader.CopyTo(Buffer(), static_cast<std::size_t>(Size()));
  FHeader = header;
}

// Block needs room for the header plus the whole data area. Encryption comes last and works on
// that image, so the cached block stays readable.
void TMORVATBlock::WriteBlock(std::uint8_t* Block) {
  TMORVATBlobFile& file = BlobFile();
  FHeader.Store(std::span<std::uint8_t, BlockHeaderSize>(Block, BlockHeaderSize));
  std::memcpy(Block + BlockHeaderSize, Buffer(), static_cast<std::size_t>(Size()));
  file.EncryptUnit(Block, file.IOBlockSize());
}

// ---------------------------------------------------------------------------
// TMORVATBlobFile: life cycle

TMORVATBlobFile::TMORVATBlobFile(TMORVATBufferedFileOwner* TableManager)
    : TMORVATBufferedFile(TableManager) {}

TMORVATBlobFile::~TMORVATBlobFile() = default;

void TMORVATBlobFile::OpenFile() {
  TMORVATBufferedFile::OpenFile();
  try {
    FHeader = TMORVATBlobHeader{};
    ReadHeader();
    // Only the version and signature are tested at this point; the block count and free pointer
    // are judged by CheckHeader and RepairHeader. Any failure closes the file again before the
    // error goes on to the caller.
    if (const TMORVATErrorCode error =
            TableFileHeaderError(FHeader.VersionNum, FHeader.FileSignature))
      RaiseTableError(error);
    InitializeBuffers();
  } catch (...) {
    CloseFile();
    throw;
  }
}

void TMORVATBlobFile::CreateFile() {
  TMORVATBufferedFile::CreateFile();
  FHeader = TMORVATBlobHeader{};
  FHeader.VersionNum = TableFileVersion;
  FHeader.FileSignature = GetEngineManager().SignatureDigest();
  // Block numbers start at 1 and this field names the first one past the end, so 1 means no
  // blocks.
  FHeader.NextEndingBlock = 1;
  FHeader.IsDirty = true;
  InitializeBuffers();
}

void TMORVATBlobFile::RaiseInvalidBlobLength() const {
  RaiseTableError(ErrInvalidBlobLength);
}

// ---------------------------------------------------------------------------
// The block cache's needs

std::unique_ptr<TMORVATBuffer> TMORVATBlobFile::CreateBuffer() {
  return TMORVATBlock::New(*this, BufferSlabs());
}

void TMORVATBlobFile::CheckFileFull() {
  if (FileSize() > GetEngineManager().MaximumFileSize()) RaiseTableError(ErrTableFull);
}

void TMORVATBlobFile::IncEndingBlock() {
  ++FHeader.NextEndingBlock;
  FHeader.IsDirty = true;
}

std::int32_t TMORVATBlobFile::GetMaxBuffers() const {
  const TMORVATEngineManager& engine = GetEngineManager();
  const std::int32_t count = engine.MaxBlobBufferCount();
  const std::int32_t size = BufferSize();
  if (size <= 0) return std::max(count, 1);
  // The memory limit and the count limit both apply, with at least one buffer. A limit of
  // 1,000,000 bytes and 500-byte buffers allows 2000, which a count of 800 lowers to 800.
  return std::max(1, std::min(engine.MaxBlobBufferSize() / size, count));
}

std::int32_t TMORVATBlobFile::GetReadAheadCount(TMORVATCursorServices* Cursor, std::uint8_t) {
  if (Cursor == nullptr) return 1;
  // Read-ahead leaves one buffer out where it can: with 10 buffers, a wish for 32 gives 9. The
  // inner max keeps the upper bound from falling below 1, as std::clamp requires.
  return std::clamp(Cursor->ReadAheadBlocks(), 1, std::max(1, GetMaxBuffers() - 1));
}

std::int32_t TMORVATBlobFile::BufferSize() const {
  return FBlobBlockSize - static_cast<std::int32_t>(BlockHeaderSize);
}

std::int32_t TMORVATBlobFile::IOBlocksUsed() const {
  // A damaged count must not make the file reach before its blocks.
  return std::max(FHeader.NextEndingBlock, 1) - 1;
}

void TMORVATBlobFile::EncryptUnit(void* Buffer, std::int32_t Size) {
  morvat::EncryptUnit(*this, FEncrypted, Buffer, Size);
}

void TMORVATBlobFile::DecryptUnit(void* Buffer, std::int32_t Size) {
  morvat::DecryptUnit(*this, FEncrypted, Buffer, Size);
}

// ---------------------------------------------------------------------------
// Header

void TMORVATBlobFile::ReadHeader() {
  ReadHeaderUnit<BlobHeaderSize>(*this, FEncrypted, FHeader);
}

bool TMORVATBlobFile::WriteHeader(bool ForceHeader) {
  if (!WriteHeaderUnit<BlobHeaderSize>(*this, FEncrypted, ForceHeader, FHeader)) return false;
  MarkWrittenTo();
  return true;
}

void TMORVATBlobFile::UpdateHeaderStamp() {
  RaiseHeaderStamp(FHeader);
  MarkWrittenTo();
}

// The file signature is not reset here, unlike the version, stamp and block numbers.
void TMORVATBlobFile::ClearHeader() {
  TMORVATBufferedFile::ClearHeader();
  FHeader.VersionNum = TableFileVersion;
  FHeader.UpdateStamp = 0;
  FHeader.NextEndingBlock = 1;
  FHeader.NextFreeBlock = 0;
  FHeader.IsDirty = true;
}

// Rereads the header over the copy in memory, so header changes not yet written would be lost. Any
// difference in the stamp counts as a change, not just a higher one.
bool TMORVATBlobFile::CheckForChanges() {
  const std::int32_t stamp = FHeader.UpdateStamp;
  ReadHeader();
  return FHeader.UpdateStamp != stamp;
}

std::int32_t TMORVATBlobFile::GetNextFreeBlockNumber() const {
  // Zero means no free block, so the number past the end is offered instead. Nothing is reserved:
  // the same number comes back until SetNextFreeBlockNumber or IncEndingBlock moves the header on.
  return FHeader.NextFreeBlock != 0 ? FHeader.NextFreeBlock : FHeader.NextEndingBlock;
}

void TMORVATBlobFile::SetNextFreeBlockNumber(std::int32_t Value) {
  if (AssignChanged(FHeader.NextFreeBlock, Value)) FHeader.IsDirty = true;
}

// ---------------------------------------------------------------------------
// Checks and repair

std::int64_t TMORVATBlobFile::PhysicalBlockCount() {
  const std::int64_t data = GetSize() - static_cast<std::int64_t>(BlobHeaderSize);
  // Whole blocks only: 1250 bytes after the header with 500-byte blocks give 2. A file no longer
  // than its header gives 0.
  return data > 0 && FBlobBlockSize > 0 ? data / FBlobBlockSize : 0;
}

bool TMORVATBlobFile::FreeBlockPointerValid() const {
  return IsValidBlockNumber(FHeader.NextFreeBlock, FHeader.NextEndingBlock);
}

void TMORVATBlobFile::CheckHeader() {
  if (!FreeBlockPointerValid() || FHeader.NextEndingBlock != PhysicalBlockCount() + 1)
    RaiseTableError(ErrHeaderCorrupt);
}

bool TMORVATBlobFile::RepairHeader(const TMORVATRepairLogEvent& Log, bool VerifyOnly) {
  bool valid = true;
  // Logs the fault and returns true only when repairing, so each fix below is skipped in a
  // verify-only run.
  auto fault = [&](const char* Line) {
    valid = false;
    Log(VerifyOnly ? std::string(Line) : std::string(Line) + ", error fixed");
    return !VerifyOnly;
  };
  const std::int64_t size = GetSize();
  const std::int64_t data = size - static_cast<std::int64_t>(BlobHeaderSize);
  const std::int64_t remainder = data > 0 && FBlobBlockSize > 0 ? data % FBlobBlockSize : 0;
  if (remainder != 0 && fault("BLOB blocks not aligned on even block size boundaries")) {
    // A write of nothing ends the file there.
    WriteFileAt(*this, size - remainder, nullptr, 0);
    if (ForceBufferFlush()) Flush();
    MarkWrittenTo();
  }
  const std::int64_t blocks = PhysicalBlockCount() + 1;
  // Must precede the free pointer test, which uses NextEndingBlock as its limit.
  if (FHeader.NextEndingBlock != blocks && fault("Physical BLOB block count not correct"))
    FHeader.NextEndingBlock = static_cast<std::int32_t>(std::min<std::int64_t>(blocks, INT32_MAX));
  if (!FreeBlockPointerValid() && fault("Invalid free BLOB block pointer in header"))
    FHeader.NextFreeBlock = 0;
  // A repair run marks the header dirty even if no fault was found.
  if (!VerifyOnly) {
    FHeader.VersionNum = TableFileVersion;
    FHeader.IsDirty = true;
  }
  // False means faults were found, even when all of them have been fixed.
  return valid;
}

}  // namespace morvat
