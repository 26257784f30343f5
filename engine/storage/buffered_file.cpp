#include "engine/storage/buffered_file.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "engine/storage/engine_manager.h"
#include "engine/storage/shared_file.h"

namespace morvat {

namespace {

// Holds the shared file's section across a seek and the transfer after it.
class TFileSectionGuard {
 public:
  explicit TFileSectionGuard(TMORVATEngineFile& File) : FFile(File) { FFile.LockFile(); }
  ~TFileSectionGuard() { FFile.UnlockFile(); }
  TFileSectionGuard(const TFileSectionGuard&) = delete;
  TFileSectionGuard& operator=(const TFileSectionGuard&) = delete;

 private:
  TMORVATEngineFile& FFile;
};

}  // namespace

TMORVATBufferedFileOwner::~TMORVATBufferedFileOwner() = default;

// ---------------------------------------------------------------------------
// TMORVATBuffer

TMORVATBuffer::TMORVATBuffer(TMORVATBufferedFile& Owner) : FBufferedFile(Owner) {
  SetSize(Owner.BufferSize());
}

TMORVATBuffer::~TMORVATBuffer() = default;

void TMORVATBuffer::SetSize(std::int32_t Value) {
  if (Value == FSize && FBuffer != nullptr) return;
  FBuffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(std::max(Value, 0)));
  FSize = std::max(Value, 0);
}

void TMORVATBuffer::Copy(const TMORVATBuffer& ToCopy) {
  FIsDirty = ToCopy.FIsDirty;
  FNumber = ToCopy.FNumber;
  std::memcpy(FBuffer.get(), ToCopy.FBuffer.get(),
              static_cast<std::size_t>(std::min(FSize, ToCopy.FSize)));
}

void TMORVATBuffer::Initialize(std::int32_t) {
  std::memset(FBuffer.get(), 0, static_cast<std::size_t>(FSize));
  FIsDirty = false;
  FWriteFlag = false;
  FReadFlag = false;
}

bool TMORVATBuffer::IsEqualTo(const TMORVATBuffer& ToCompare) const {
  return FSize == ToCompare.FSize &&
         std::memcmp(FBuffer.get(), ToCompare.FBuffer.get(), static_cast<std::size_t>(FSize)) == 0;
}

bool TMORVATBuffer::IsEqualToBuffer(const void* BufferToCompare) const {
  return std::memcmp(FBuffer.get(), BufferToCompare, static_cast<std::size_t>(FSize)) == 0;
}

void TMORVATBuffer::CopyBuffer(const void* BufferToCopy) {
  std::memcpy(FBuffer.get(), BufferToCopy, static_cast<std::size_t>(FSize));
  FIsDirty = true;
}

void TMORVATBuffer::CopyToBuffer(void* BufferToCopyTo) const {
  std::memcpy(BufferToCopyTo, FBuffer.get(), static_cast<std::size_t>(FSize));
}

void TMORVATBuffer::Read(std::uint8_t* Block) {
  if (FUseCount > 0 || FIsDirty || FReadFlag) {
    FReadFlag = false;
    return;
  }
  ReadBlock(Block);
  FIsDirty = false;
}

void TMORVATBuffer::Write(std::uint8_t* Block) {
  WriteBlock(Block);
}

void TMORVATBuffer::ReadBlock(std::uint8_t* Block) {
  std::memcpy(FBuffer.get(), Block, static_cast<std::size_t>(FSize));
}

void TMORVATBuffer::WriteBlock(std::uint8_t* Block) {
  std::memcpy(Block, FBuffer.get(), static_cast<std::size_t>(FSize));
}

// ---------------------------------------------------------------------------
// TMORVATBufferPin

TMORVATBufferPin::TMORVATBufferPin(TMORVATBufferPin&& Other) noexcept
    : FFile(std::exchange(Other.FFile, nullptr)),
      FBuffer(std::exchange(Other.FBuffer, nullptr)),
      FGeneration(Other.FGeneration) {}

TMORVATBufferPin& TMORVATBufferPin::operator=(TMORVATBufferPin&& Other) noexcept {
  if (this != &Other) {
    Release();
    FFile = std::exchange(Other.FFile, nullptr);
    FBuffer = std::exchange(Other.FBuffer, nullptr);
    FGeneration = Other.FGeneration;
  }
  return *this;
}

void TMORVATBufferPin::Release() noexcept {
  if (FBuffer == nullptr) return;
  if (FFile->FGeneration == FGeneration) FFile->PutBuffer(FBuffer);
  FBuffer = nullptr;
  FFile = nullptr;
}

// ---------------------------------------------------------------------------
// TMORVATBufferedFile: owner calls and names

TMORVATBufferedFile::TMORVATBufferedFile(TMORVATBufferedFileOwner* TableManager)
    : FTableManager(TableManager) {}

TMORVATBufferedFile::~TMORVATBufferedFile() {
  // Buffers go with the members; the engine file closes the file.
  FreeBuffers();
}

std::string TMORVATBufferedFile::ProperFileName() const {
  return FTableManager != nullptr ? FTableManager->ProperTableName() : FFileName;
}

std::string TMORVATBufferedFile::ProperDatabaseName() const {
  return FTableManager != nullptr ? FTableManager->ProperDatabaseName() : std::string();
}

void TMORVATBufferedFile::RaiseTableError(TMORVATErrorCode ErrorCode,
                                          std::string_view Message) const {
  TMORVATErrorNames names;
  names.DatabaseName = ProperDatabaseName();
  names.TableName = ProperFileName();
  names.Message = Message;
  GetEngineManager().RaiseError(ErrorCode, names);
}

void TMORVATBufferedFile::RaiseBuffersCorrupt(std::int32_t BlockNumber) const {
  RaiseTableError(BuffersCorruptCode(), "block " + std::to_string(BlockNumber));
}

void TMORVATBufferedFile::MarkWrittenTo() {
  if (FTableManager != nullptr)
    FTableManager->MarkWrittenTo();
  else
    FWrittenTo = true;
}

bool TMORVATBufferedFile::WrittenTo() const {
  return FTableManager != nullptr ? FTableManager->WrittenTo() : FWrittenTo;
}

bool TMORVATBufferedFile::InTransaction() const {
  return FTableManager != nullptr && FTableManager->InTransaction();
}

bool TMORVATBufferedFile::ForceBufferFlush() const {
  return FTableManager != nullptr && FTableManager->ForceBufferFlush();
}

std::int32_t TMORVATBufferedFile::GetReadAheadCount(TMORVATCursor*, std::uint8_t) {
  return 1;
}

// ---------------------------------------------------------------------------
// Open, close, capacity

void TMORVATBufferedFile::OpenFile() {
  if (!FIsOpen) TMORVATEngineFile::OpenFile();
}

void TMORVATBufferedFile::CloseFile() {
  if (!FIsOpen) return;
  FreeBuffers();
  TMORVATEngineFile::CloseFile();
  FWrittenTo = false;
}

void TMORVATBufferedFile::ReserveRoom(std::size_t Count) {
  // Every list has room for every buffer, so that queuing a buffer for
  // writing never allocates.
  FBuffers.reserve(Count);
  FNumbers.reserve(Count);
  FWriteBuffers.reserve(Count);
}

void TMORVATBufferedFile::SetCapacity(std::int32_t Value) {
  FCapacity = std::max(Value, 0);
  ReserveRoom(static_cast<std::size_t>(std::max(FCapacity, BufferCount())));
}

void TMORVATBufferedFile::InitializeBuffers() {
  FCacheHits = 0;
  FCacheMisses = 0;
  FReads = 0;
  FWrites = 0;
  SetCapacity(GetMaxBuffers());
  FReadAheadBuffers = GetReadAheadReserve();
}

void TMORVATBufferedFile::ClearHeader() {
  {
    TFileSectionGuard section(*this);
    Seek(HeaderSize(), FileSeekFromBeginning);
    Write(nullptr, 0);
  }
  if (ForceBufferFlush()) Flush();
  MarkWrittenTo();
}

// ---------------------------------------------------------------------------
// The lists

std::size_t TMORVATBufferedFile::FindIndex(std::int32_t BlockNumber) const {
  return static_cast<std::size_t>(std::lower_bound(FNumbers.begin(), FNumbers.end(), BlockNumber) -
                                  FNumbers.begin());
}

void TMORVATBufferedFile::InsertBuffer(std::size_t Index, std::unique_ptr<TMORVATBuffer> Buffer) {
  if (FBuffers.size() == FBuffers.capacity()) ReserveRoom(2 * FBuffers.size() + 1);
  FNumbers.insert(FNumbers.begin() + static_cast<std::ptrdiff_t>(Index), Buffer->FNumber);
  FBuffers.insert(FBuffers.begin() + static_cast<std::ptrdiff_t>(Index), std::move(Buffer));
}

std::unique_ptr<TMORVATBuffer> TMORVATBufferedFile::RemoveBuffer(TMORVATBuffer* Buffer) {
  const std::size_t index = FindIndex(Buffer->FNumber);
  if (!IsCached(index, Buffer->FNumber) || FBuffers[index].get() != Buffer)
    RaiseBuffersCorrupt(Buffer->FNumber);
  std::unique_ptr<TMORVATBuffer> removed = std::move(FBuffers[index]);
  FBuffers.erase(FBuffers.begin() + static_cast<std::ptrdiff_t>(index));
  FNumbers.erase(FNumbers.begin() + static_cast<std::ptrdiff_t>(index));
  return removed;
}

void TMORVATBufferedFile::Unlink(TMORVATBuffer* Buffer) {
  if (Buffer->FPrevBuffer != nullptr)
    Buffer->FPrevBuffer->FNextBuffer = Buffer->FNextBuffer;
  else
    FFirstBuffer = Buffer->FNextBuffer;
  if (Buffer->FNextBuffer != nullptr)
    Buffer->FNextBuffer->FPrevBuffer = Buffer->FPrevBuffer;
  else
    FLastBuffer = Buffer->FPrevBuffer;
  Buffer->FPrevBuffer = nullptr;
  Buffer->FNextBuffer = nullptr;
}

void TMORVATBufferedFile::LinkFirst(TMORVATBuffer* Buffer) {
  Buffer->FPrevBuffer = nullptr;
  Buffer->FNextBuffer = FFirstBuffer;
  if (FFirstBuffer != nullptr)
    FFirstBuffer->FPrevBuffer = Buffer;
  else
    FLastBuffer = Buffer;
  FFirstBuffer = Buffer;
}

void TMORVATBufferedFile::MoveToFront(TMORVATBuffer* Buffer) {
  if (Buffer == FFirstBuffer) return;
  Unlink(Buffer);
  LinkFirst(Buffer);
}

void TMORVATBufferedFile::FreeBuffers() noexcept {
  FFirstBuffer = nullptr;
  FLastBuffer = nullptr;
  FWriteBuffers.clear();
  FBuffers.clear();
  FNumbers.clear();
  ++FGeneration;
}

// ---------------------------------------------------------------------------
// Getting and putting back

bool TMORVATBufferedFile::GetBuffer(TMORVATCursor* Cursor, std::int32_t DefinitionPos,
                                    std::int32_t BufferNum, bool ReadAhead, std::uint8_t Direction,
                                    TMORVATBufferPin& Pin) {
  Pin.Release();
  // A number read from a damaged page, chain or free list must not make the
  // file seek before its blocks or far past its end.
  const std::int64_t used = IOBlocksUsed();
  if (BufferNum < 1 || BufferNum > used + 1) RaiseBuffersCorrupt(BufferNum);

  std::size_t index = 0;
  if (BufferNum == used + 1) {
    // Appending: the block exists in the cache only, until it is flushed.
    CheckFileFull();
    index = FindIndex(BufferNum);
    if (IsCached(index, BufferNum)) RaiseBuffersCorrupt(BufferNum);
    std::unique_ptr<TMORVATBuffer> buffer = GetFreeBuffer(DefinitionPos, BufferNum, index);
    TMORVATBuffer* appended = buffer.get();
    InsertBuffer(index, std::move(buffer));
    appended->IncUseCount();
    ++FCacheHits;
    IncEndingBlock();
    Pin = TMORVATBufferPin(this, appended, FGeneration);
    return true;
  }

  TMORVATBuffer* found = FFirstBuffer;
  for (std::int32_t i = MRUBuffers(); i > 0 && found != nullptr; --i, found = found->FNextBuffer) {
    if (found->FNumber == BufferNum) break;
  }
  if (found == nullptr || found->FNumber != BufferNum) {
    index = FindIndex(BufferNum);
    found = IsCached(index, BufferNum) ? FBuffers[index].get() : nullptr;
  }
  if (found != nullptr) {
    MoveToFront(found);
    ++FCacheHits;
  } else {
    if (FTableManager != nullptr && FTableManager->ReadLockForMiss(Cursor)) return false;
    index = FindIndex(BufferNum);
    const std::int32_t count = RunLength(Cursor, BufferNum, index, ReadAhead, Direction);
    found = ReadBuffers(DefinitionPos, BufferNum, Direction, count);
    if (found == nullptr || found->FNumber != BufferNum) RaiseBuffersCorrupt(BufferNum);
  }
  found->IncUseCount();
  Pin = TMORVATBufferPin(this, found, FGeneration);
  return true;
}

void TMORVATBufferedFile::PutBuffer(TMORVATBuffer* BufferToRelease) noexcept {
  if (BufferToRelease == nullptr) return;
  BufferToRelease->DecUseCount();
  if (BufferToRelease->FIsDirty && !BufferToRelease->FWriteFlag) {
    BufferToRelease->FWriteFlag = true;
    // Room is reserved for every buffer held (SetCapacity).
    FWriteBuffers.push_back(BufferToRelease);
  }
}

std::int32_t TMORVATBufferedFile::RunLength(TMORVATCursor* Cursor, std::int32_t BufferNum,
                                            std::size_t Index, bool ReadAhead,
                                            std::uint8_t Direction) {
  if (!ReadAhead || Direction == ReadAheadNone) return 1;
  std::int64_t count = GetReadAheadCount(Cursor, Direction);
  const std::size_t cached = FNumbers.size();
  // Never past the file's ends; between two cached blocks, only the gap.
  if (Direction == ReadAheadForward) {
    count =
        std::min<std::int64_t>(count, static_cast<std::int64_t>(IOBlocksUsed()) + 1 - BufferNum);
    if (Index > 0 && Index < cached)
      count = std::min<std::int64_t>(count, FNumbers[Index] - static_cast<std::int64_t>(BufferNum));
  } else {
    count = std::min<std::int64_t>(count, BufferNum);
    if (Index > 0 && Index < cached)
      count =
          std::min<std::int64_t>(count, BufferNum - static_cast<std::int64_t>(FNumbers[Index - 1]));
  }
  // One read moves at most the largest 32-bit count of bytes.
  count = std::min<std::int64_t>(count, INT32_MAX / std::max(IOBlockSize(), 1));
  return static_cast<std::int32_t>(std::max<std::int64_t>(count, 1));
}

TMORVATBuffer* TMORVATBufferedFile::ReadBuffers(std::int32_t DefinitionPos, std::int32_t BufferNum,
                                                std::uint8_t Direction, std::int32_t Count) {
  ++FCacheMisses;
  const std::int32_t block_size = IOBlockSize();
  const std::int32_t first = Direction == ReadAheadBackward ? BufferNum - Count + 1 : BufferNum;
  struct TReadRun {
    TMORVATBufferedFile& File;
    ~TReadRun() {
      File.FReadBuffer.reset();
      File.FReadSize = 0;
      File.FReadFilePos = 0;
    }
  } run{*this};
  FReadSize = static_cast<std::int64_t>(Count) * block_size;
  FReadFilePos = BlockPosition(first);
  FReadBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(FReadSize));

  std::int32_t got = 0;
  {
    TFileSectionGuard section(*this);
    if (Seek(FReadFilePos, FileSeekFromBeginning) != FReadFilePos) RaiseFileError(ErrReadingFile);
    got = Read(FReadBuffer.get(), static_cast<std::int32_t>(FReadSize), /*IgnoreLessBytes=*/true);
  }
  const std::int32_t whole = got / block_size;
  // The file may end before the run when the blocks past its end exist only
  // in the cache so far (appended, not yet written): when every block the
  // read did not bring is cached, or when this process wrote to a table it
  // holds alone or inside a transaction. Otherwise the file is too short.
  if (got < FReadSize && !AllCached(first + whole, first + Count - 1) &&
      !((Exclusive() || InTransaction()) && WrittenTo()))
    RaiseFileError(ErrReadingFile);
  ++FReads;
  FTotalReads += got;

  TMORVATBuffer* result = nullptr;
  // The block asked for is handled last, so that no other block of the run
  // can take its buffer.
  for (std::int32_t step = 0; step < Count; ++step) {
    const std::int32_t offset = Direction == ReadAheadBackward ? step : Count - 1 - step;
    if (offset >= whole) continue;
    const std::int32_t number = first + offset;
    std::uint8_t* block = FReadBuffer.get() + static_cast<std::ptrdiff_t>(offset) * block_size;
    std::size_t index = FindIndex(number);
    TMORVATBuffer* buffer = nullptr;
    if (IsCached(index, number)) {
      buffer = FBuffers[index].get();
      buffer->Read(block);
    } else {
      std::unique_ptr<TMORVATBuffer> fresh = GetFreeBuffer(DefinitionPos, number, index);
      buffer = fresh.get();
      buffer->Read(block);
      InsertBuffer(index, std::move(fresh));
    }
    if (number == BufferNum) result = buffer;
  }
  return result;
}

bool TMORVATBufferedFile::AllCached(std::int32_t First, std::int32_t Last) const {
  std::size_t index = FindIndex(First);
  for (std::int32_t number = First; number <= Last; ++number, ++index) {
    if (!IsCached(index, number)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Eviction

std::unique_ptr<TMORVATBuffer> TMORVATBufferedFile::NewBuffer(std::int32_t DefinitionPos,
                                                              std::int32_t BlockNumber) {
  std::unique_ptr<TMORVATBuffer> buffer = CreateBuffer();
  buffer->Initialize(DefinitionPos);
  buffer->FNumber = BlockNumber;
  LinkFirst(buffer.get());
  return buffer;
}

TMORVATBuffer* TMORVATBufferedFile::FindReusable() const {
  for (TMORVATBuffer* buffer = FLastBuffer; buffer != nullptr; buffer = buffer->FPrevBuffer) {
    if (!buffer->FIsDirty && !buffer->FWriteFlag && buffer->FUseCount == 0) return buffer;
  }
  return nullptr;
}

std::unique_ptr<TMORVATBuffer> TMORVATBufferedFile::GetFreeBuffer(std::int32_t DefinitionPos,
                                                                  std::int32_t BlockNumber,
                                                                  std::size_t& Index) {
  if (BufferCount() < FCapacity) return NewBuffer(DefinitionPos, BlockNumber);

  TMORVATBuffer* reusable = nullptr;
  if (Exclusive()) {
    if (!FBufferAll) {
      reusable = FindReusable();
      if (reusable == nullptr && FlushBuffers()) reusable = FindReusable();
    }
  } else if (FWriteBuffers.size() + static_cast<std::size_t>(std::max(FReadAheadBuffers, 0)) <
             FBuffers.size()) {
    // A shared file keeps headroom, so that read-ahead does not push out
    // the dirty buffers waiting for their write.
    reusable = FindReusable();
  }
  if (reusable == nullptr) {
    SetCapacity(FCapacity + BufferExpand());
    return NewBuffer(DefinitionPos, BlockNumber);
  }
  const std::size_t old_index = FindIndex(reusable->FNumber);
  std::unique_ptr<TMORVATBuffer> buffer = RemoveBuffer(reusable);
  if (old_index < Index) --Index;
  MoveToFront(reusable);
  reusable->Initialize(DefinitionPos);
  reusable->FNumber = BlockNumber;
  return buffer;
}

bool TMORVATBufferedFile::ReleaseOneBuffer() {
  TMORVATBuffer* buffer = FindReusable();
  if (buffer == nullptr && Exclusive()) {
    FlushBuffers();
    buffer = FindReusable();
  }
  if (buffer == nullptr) return false;
  std::unique_ptr<TMORVATBuffer> removed = RemoveBuffer(buffer);
  Unlink(buffer);
  return true;
}

void TMORVATBufferedFile::AdjustBuffers() {
  const std::int32_t limit = GetMaxBuffers();
  while (BufferCount() > limit && ReleaseOneBuffer()) {
  }
  SetCapacity(std::max(BufferCount(), limit));
}

// ---------------------------------------------------------------------------
// Write-back

bool TMORVATBufferedFile::FlushBuffers() {
  if (Exclusive()) {
    // Rebuilt in block order, so that the runs are as long as they can be.
    FWriteBuffers.clear();
    for (const auto& buffer : FBuffers) {
      if (buffer->FWriteFlag && buffer->FUseCount == 0) FWriteBuffers.push_back(buffer.get());
    }
  }
  const std::int32_t block_size = IOBlockSize();
  // A run is written from one staging area whose size a single write can move.
  const std::size_t max_run = static_cast<std::size_t>(INT32_MAX / std::max(block_size, 1));
  std::size_t start = 0;
  bool wrote = false;
  try {
    while (start < FWriteBuffers.size()) {
      std::size_t end = start + 1;
      while (end < FWriteBuffers.size() && end - start < max_run &&
             FWriteBuffers[end]->FNumber == FWriteBuffers[end - 1]->FNumber + 1)
        ++end;
      for (std::size_t i = start; i < end; ++i) {
        if (FWriteBuffers[i]->FUseCount > 0) RaiseBuffersCorrupt(FWriteBuffers[i]->FNumber);
      }
      const std::int64_t size = static_cast<std::int64_t>(end - start) * block_size;
      FWriteBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(size));
      for (std::size_t i = start; i < end; ++i)
        FWriteBuffers[i]->Write(FWriteBuffer.get() +
                                static_cast<std::ptrdiff_t>(i - start) * block_size);
      const std::int64_t position = BlockPosition(FWriteBuffers[start]->FNumber);
      {
        TFileSectionGuard section(*this);
        if (Seek(position, FileSeekFromBeginning) != position) RaiseFileError(ErrWritingFile);
        Write(FWriteBuffer.get(), static_cast<std::int32_t>(size));
      }
      for (std::size_t i = start; i < end; ++i) {
        TMORVATBuffer* buffer = FWriteBuffers[i];
        buffer->FIsDirty = false;
        buffer->FWriteFlag = false;
        const std::int64_t at = position + static_cast<std::int64_t>(i - start) * block_size;
        if (FReadSize > 0 && at >= FReadFilePos && at < FReadFilePos + FReadSize) {
          // A read of this block is in progress and holds its old bytes: the
          // refresh from it is skipped, and should the buffer be reused
          // before the read is done, the block is taken from the bytes just
          // written.
          buffer->FReadFlag = true;
          std::memcpy(FReadBuffer.get() + (at - FReadFilePos),
                      FWriteBuffer.get() + static_cast<std::ptrdiff_t>(i - start) * block_size,
                      static_cast<std::size_t>(
                          std::min<std::int64_t>(block_size, FReadFilePos + FReadSize - at)));
        }
      }
      MarkWrittenTo();
      ++FWrites;
      wrote = true;
      start = end;
    }
  } catch (...) {
    // What was written leaves the list; the rest stays dirty and queued.
    FWriteBuffers.erase(FWriteBuffers.begin(),
                        FWriteBuffers.begin() + static_cast<std::ptrdiff_t>(start));
    FWriteBuffer.reset();
    throw;
  }
  FWriteBuffers.clear();
  FWriteBuffer.reset();
  return wrote;
}

}  // namespace morvat
