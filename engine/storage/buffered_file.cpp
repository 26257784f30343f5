#include "engine/storage/buffered_file.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "engine/storage/cursor_services.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/shared_file.h"

namespace morvat {

TMORVATBufferedFileOwner::~TMORVATBufferedFileOwner() = default;

// ---------------------------------------------------------------------------
// TMORVATBuffer

TMORVATBuffer::TMORVATBuffer(TMORVATBufferedFile& Owner) : TMORVATBuffer(Owner, nullptr, 0) {}

TMORVATBuffer::TMORVATBuffer(TMORVATBufferedFile& Owner, std::uint8_t* Inline,
                             std::int32_t InlineSize)
    : FBufferedFile(Owner),
      FSlot(Owner.AllocateState(this)),
      FInline(Inline),
      FInlineSize(Inline != nullptr ? std::max(InlineSize, 0) : 0) {
  try {
    SetSize(Owner.BufferSize());
  } catch (...) {
    Owner.FreeState(FSlot);
    throw;
  }
}

TMORVATBuffer::~TMORVATBuffer() {
  FBufferedFile.FreeState(FSlot);
  GiveBufferMemory(FHeap.release(), static_cast<std::size_t>(FAllocated));
}

void TMORVATBuffer::Allocate(std::int32_t Allocated, std::int32_t Keep, std::int32_t Zeroed) {
  if (FInline != nullptr && Allocated <= FInlineSize) {
    if (FBytes != FInline && Keep > 0)
      std::memmove(FInline, FBytes, static_cast<std::size_t>(Keep));
    std::memset(FInline + Keep, 0, static_cast<std::size_t>(FInlineSize - Keep));
    FBytes = FInline;
    GiveBufferMemory(FHeap.release(), static_cast<std::size_t>(FAllocated));
    FAllocated = FInlineSize;
    return;
  }
  // The room past the bytes in use is zeroed when the size grows into it,
  // not here: a page's key slots grow into room of several kilobytes.
  // From memory kept since a dropped cache when there is some of the size.
  auto size = static_cast<std::size_t>(Allocated);
  std::unique_ptr<std::uint8_t[]> heap(TakeBufferMemory(size));
  if (Keep > 0) std::memcpy(heap.get(), FBytes, static_cast<std::size_t>(Keep));
  if (Zeroed > Keep) std::memset(heap.get() + Keep, 0, static_cast<std::size_t>(Zeroed - Keep));
  GiveBufferMemory(FHeap.release(), static_cast<std::size_t>(FAllocated));
  FHeap = std::move(heap);
  FBytes = FHeap.get();
  FAllocated = static_cast<std::int32_t>(size);
}

void TMORVATBuffer::SetSize(std::int32_t Value) {
  Value = std::max(Value, 0);
  if (Value == FSize && FBytes != nullptr) return;
  Allocate(Value, 0, Value);
  FSize = Value;
}

void TMORVATBuffer::Resize(std::int32_t Value) {
  Value = std::max(Value, 0);
  if (Value > FAllocated || FBytes == nullptr) {
    Allocate(static_cast<std::int32_t>(
                 std::clamp<std::int64_t>(FAllocated + FAllocated / 2, Value, INT32_MAX)),
             FSize, Value);
  } else if (Value > FSize) {
    std::memset(FBytes + FSize, 0, static_cast<std::size_t>(Value - FSize));
  }
  FSize = Value;
}

void TMORVATBuffer::ResizeToFill(std::int32_t Value) {
  Value = std::max(Value, 0);
  if (Value > FAllocated || FBytes == nullptr)
    Allocate(static_cast<std::int32_t>(
                 std::clamp<std::int64_t>(FAllocated + FAllocated / 2, Value, INT32_MAX)),
             /*Keep=*/0, /*Zeroed=*/0);
  FSize = Value;
}

void TMORVATBuffer::Reserve(std::int32_t Value) {
  if (Value > FAllocated && FBytes != nullptr) Allocate(Value, FSize, FSize);
}

void TMORVATBuffer::Copy(const TMORVATBuffer& ToCopy) {
  SetIsDirty(ToCopy.IsDirty());
  SetNumber(ToCopy.Number());
  std::memcpy(FBytes, ToCopy.FBytes, static_cast<std::size_t>(std::min(FSize, ToCopy.FSize)));
}

void TMORVATBuffer::Initialize(std::int32_t) {
  std::memset(FBytes, 0, static_cast<std::size_t>(FSize));
  TMORVATBufferState& state = State();
  // A buffer queued for writing stays queued: the write list holds it.
  if (!state.Cached) state.WriteFlag = false;
  state.ReadFlag = false;
  SetIsDirty(false);
}

bool TMORVATBuffer::IsEqualTo(const TMORVATBuffer& ToCompare) const {
  return FSize == ToCompare.FSize &&
         std::memcmp(FBytes, ToCompare.FBytes, static_cast<std::size_t>(FSize)) == 0;
}

bool TMORVATBuffer::IsEqualToBuffer(const void* BufferToCompare) const {
  return std::memcmp(FBytes, BufferToCompare, static_cast<std::size_t>(FSize)) == 0;
}

void TMORVATBuffer::CopyBuffer(const void* BufferToCopy) {
  std::memcpy(FBytes, BufferToCopy, static_cast<std::size_t>(FSize));
  SetIsDirty(true);
}

void TMORVATBuffer::CopyToBuffer(void* BufferToCopyTo) const {
  std::memcpy(BufferToCopyTo, FBytes, static_cast<std::size_t>(FSize));
}

void TMORVATBuffer::Read(std::uint8_t* Block) {
  TMORVATBufferState& state = State();
  if (state.UseCount > 0 || state.IsDirty || state.ReadFlag) {
    state.ReadFlag = false;
    return;
  }
  ReadBlock(Block);
  State().IsDirty = false;
}

void TMORVATBuffer::Write(std::uint8_t* Block) {
  WriteBlock(Block);
}

void TMORVATBuffer::ReadBlock(std::uint8_t* Block) {
  std::memcpy(FBytes, Block, static_cast<std::size_t>(FSize));
}

void TMORVATBuffer::WriteBlock(std::uint8_t* Block) {
  std::memcpy(Block, FBytes, static_cast<std::size_t>(FSize));
}

// ---------------------------------------------------------------------------
// TMORVATSlabBuffer

namespace {
// A buffer's block: the slabs it came from, then the object, then its room.
constexpr std::size_t SlabBlockHeader = alignof(std::max_align_t);
static_assert(SlabBlockHeader >= sizeof(TMORVATBufferSlabs*));
constexpr std::size_t RoomAlignment = alignof(std::max_align_t);
}  // namespace

std::size_t TMORVATSlabBuffer::RoomSize(const TMORVATBufferSlabs& Slabs, std::size_t ObjectSize,
                                        std::int32_t Length, std::size_t MinRoom) {
  const std::size_t fixed = SlabBlockHeader + ObjectSize;
  if (Slabs.BlockSize() != 0) return Slabs.BlockSize() - fixed;
  const std::size_t length = std::max(static_cast<std::size_t>(std::max(Length, 0)), MinRoom);
  const std::size_t room = (length + RoomAlignment - 1) / RoomAlignment * RoomAlignment;
  return fixed + room > TMORVATBufferSlabs::MaxBlockBytes ? MinRoom : room;
}

void* TMORVATSlabBuffer::operator new(std::size_t Size, TMORVATBufferSlabs& Slabs,
                                      std::size_t RoomSize) {
  auto* block = static_cast<std::byte*>(Slabs.Take(SlabBlockHeader + Size + RoomSize));
  TMORVATBufferSlabs* const owner = &Slabs;
  std::memcpy(block, &owner, sizeof(owner));
  return block + SlabBlockHeader;
}

void TMORVATSlabBuffer::operator delete(void* Memory, TMORVATBufferSlabs& Slabs,
                                        std::size_t) noexcept {
  Slabs.Give(static_cast<std::byte*>(Memory) - SlabBlockHeader);
}

void TMORVATSlabBuffer::operator delete(void* Memory) noexcept {
  if (Memory == nullptr) return;
  std::byte* block = static_cast<std::byte*>(Memory) - SlabBlockHeader;
  TMORVATBufferSlabs* owner = nullptr;
  std::memcpy(&owner, block, sizeof(owner));
  owner->Give(block);
}

// ---------------------------------------------------------------------------
// TMORVATBlockLookup

void TMORVATBlockLookup::Insert(std::int32_t BlockNumber, std::int32_t Slot) {
  if (2 * (FCount + 1) > FEntries.size()) Rehash(std::max<std::size_t>(16, 2 * FEntries.size()));
  std::size_t i = Home(BlockNumber);
  while (FEntries[i].Number != 0)
    i = (i + 1) & FMask;
  FEntries[i] = {BlockNumber, Slot};
  ++FCount;
}

void TMORVATBlockLookup::Reserve(std::size_t Count) {
  std::size_t size = std::max<std::size_t>(16, FEntries.size());
  while (2 * Count > size)
    size *= 2;
  if (size != FEntries.size()) Rehash(size);
}

void TMORVATBlockLookup::Erase(std::int32_t BlockNumber) noexcept {
  if (FEntries.empty()) return;
  std::size_t hole = Home(BlockNumber);
  while (FEntries[hole].Number != BlockNumber) {
    if (FEntries[hole].Number == 0) return;
    hole = (hole + 1) & FMask;
  }
  // Moves back every entry after the hole that may not stay behind it, so
  // that no probe sequence is broken. An entry that follows the entry before
  // it in the same run has its home one place after that one's: it lies as
  // far from home and moves back exactly when that one did, so that the rest
  // of a run costs no home of its own. (The entry before the first has no
  // number: none follows it.)
  std::uint32_t prior = 0xFFFFFFFFu;
  bool priorMoved = false;
  for (std::size_t i = (hole + 1) & FMask; FEntries[i].Number != 0; i = (i + 1) & FMask) {
    const auto number = static_cast<std::uint32_t>(FEntries[i].Number);
    bool move = priorMoved;
    if (number != prior + 1 || (number & (RunLength - 1)) == 0) {
      const std::size_t home = Home(FEntries[i].Number);
      move = ((i - home) & FMask) >= ((i - hole) & FMask);
    }
    if (move) {
      FEntries[hole] = FEntries[i];
      hole = i;
    }
    prior = number;
    priorMoved = move;
  }
  FEntries[hole] = TEntry{};
  --FCount;
}

void TMORVATBlockLookup::Clear() noexcept {
  std::fill(FEntries.begin(), FEntries.end(), TEntry{});
  FCount = 0;
}

void TMORVATBlockLookup::Rehash(std::size_t Count) {
  std::vector<TEntry, TMORVATLargeTableAllocator<TEntry>> old(Count);
  old.swap(FEntries);
  FMask = Count - 1;
  FShift = 32 - (std::countr_zero(Count) - RunBits);
  for (const TEntry& entry : old) {
    if (entry.Number == 0) continue;
    std::size_t i = Home(entry.Number);
    while (FEntries[i].Number != 0)
      i = (i + 1) & FMask;
    FEntries[i] = entry;
  }
}

// ---------------------------------------------------------------------------
// TMORVATBufferedFile: owner calls and names

TMORVATBufferedFile::TMORVATBufferedFile(TMORVATBufferedFileOwner* TableManager)
    : FTableManager(TableManager) {
  // Every block number there can be.
  FNumbers.SetBitCount(INT32_MAX);
}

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

std::int32_t TMORVATBufferedFile::GetReadAheadCount(TMORVATCursorServices*, std::uint8_t) {
  return 1;
}

// ---------------------------------------------------------------------------
// Open, close, capacity

void TMORVATBufferedFile::OpenFile() {
  if (FIsOpen) return;
  DropView();
  FNoView = false;
  TMORVATEngineFile::OpenFile();
}

void TMORVATBufferedFile::CreateFile() {
  DropView();
  FNoView = false;
  TMORVATEngineFile::CreateFile();
}

void TMORVATBufferedFile::CloseFile() {
  DropView();
  if (!FIsOpen) return;
  if (!FKeepCacheOnClose) FreeBuffers();
  EndWriteImages();
  FContentsUnknown = false;
  TMORVATEngineFile::CloseFile();
  FWrittenTo = false;
}

void TMORVATBufferedFile::CloseFileKeepingCache() noexcept {
  FKeepCacheOnClose = FWriteBuffers.empty() && !FJournaling && !FContentsUnknown;
  CloseFile();
  FKeepCacheOnClose = false;
}

void TMORVATBufferedFile::ReserveRoom(std::size_t Count) {
  // The write list has room for every buffer, so that queuing a buffer for
  // writing never allocates. It grows by half again at least, as a cache
  // that cannot evict grows by a few buffers at a time.
  if (Count > FWriteBuffers.capacity())
    FWriteBuffers.reserve(std::max(Count, FWriteBuffers.capacity() + FWriteBuffers.capacity() / 2));
}

void TMORVATBufferedFile::SetCapacity(std::int32_t Value) {
  FCapacity = std::max(Value, 0);
  ReserveRoom(static_cast<std::size_t>(std::max(FCapacity, BufferCount())));
}

void TMORVATBufferedFile::InitializeBuffers() {
  // Kept buffers may be of a size the file no longer has.
  FSpareBuffers.clear();
  FCacheHits = 0;
  FCacheMisses = 0;
  FReads = 0;
  FWrites = 0;
  SetCapacity(GetMaxBuffers());
  FReadAheadBuffers = GetReadAheadReserve();
}

void TMORVATBufferedFile::ClearHeader() {
  {
    TMORVATFileSection section(*this);
    Seek(HeaderSize(), FileSeekFromBeginning);
    Write(nullptr, 0);
  }
  if (ForceBufferFlush()) Flush();
  MarkWrittenTo();
}

// ---------------------------------------------------------------------------
// States and lists

std::int32_t TMORVATBufferedFile::AllocateState(TMORVATBuffer* Buffer) {
  std::int32_t slot;
  if (!FFreeStates.empty()) {
    slot = FFreeStates.back();
    FFreeStates.pop_back();
  } else {
    if (FStates.size() >= static_cast<std::size_t>(INT32_MAX)) throw std::bad_alloc();
    // Room for the place's return first, so that freeing never allocates;
    // grown by half again, so that a cache filling up does not reallocate
    // at every new buffer.
    if (FFreeStates.capacity() <= FStates.size())
      FFreeStates.reserve(std::max(FStates.size() + 1, FStates.size() + FStates.size() / 2));
    // A table that grows into mapped memory fills it before it moves again.
    if (FStates.size() == FStates.capacity())
      FStates.reserve(LargeTableRoom(std::max<std::size_t>(16, 2 * FStates.size()),
                                     sizeof(TMORVATBufferState)));
    FStates.emplace_back();
    slot = static_cast<std::int32_t>(FStates.size() - 1);
  }
  StateOf(slot) = TMORVATBufferState{};
  StateOf(slot).Buffer = Buffer;
  return slot;
}

void TMORVATBufferedFile::FreeState(std::int32_t Slot) noexcept {
  StateOf(Slot) = TMORVATBufferState{};
  FFreeStates.push_back(Slot);
}

std::vector<std::int32_t> TMORVATBufferedFile::CachedBlocks() const {
  std::vector<std::int32_t> numbers;
  numbers.reserve(FLookup.Count());
  for (std::int32_t number = 0; FNumbers.NextBitSet(number);)
    numbers.push_back(number);
  return numbers;
}

bool TMORVATBufferedFile::AllCached(std::int32_t First, std::int32_t Last) const {
  for (std::int32_t number = First; number <= Last; ++number) {
    if (FLookup.Find(number) < 0) return false;
  }
  return true;
}

void TMORVATBufferedFile::InsertBuffer(std::unique_ptr<TMORVATBuffer> Buffer) {
  // Everything that can fail comes first; the buffer then joins every list.
  const std::size_t count = FLookup.Count();
  if (FWriteBuffers.capacity() <= count) ReserveRoom(2 * count + 1);
  if (FNewVictims.capacity() <= count) FNewVictims.reserve(2 * count + 2);
  if (FColdVictims.capacity() <= count) FColdVictims.reserve(2 * count + 2);
  const std::int32_t slot = Buffer->FSlot;
  if (FBuffers.size() < FStates.size()) FBuffers.resize(FStates.size());
  const std::int32_t number = StateOf(slot).Number;
  FNumbers.SetBit(number);
  try {
    FLookup.Insert(number, slot);
  } catch (...) {
    FNumbers.ClearBit(number);
    throw;
  }
  FBuffers[static_cast<std::size_t>(slot)] = std::move(Buffer);
  TMORVATBufferState& state = StateOf(slot);
  state.Cached = true;
  state.PassRead = false;
  state.LastUse = ++FUseTick;
  state.JournalMark = 0;
}

std::unique_ptr<TMORVATBuffer> TMORVATBufferedFile::RemoveBuffer(std::int32_t Slot) {
  const TMORVATBufferState& state = StateOf(Slot);
  const std::int32_t number = state.Number;
  if (!state.Cached || FLookup.Find(number) != Slot) RaiseBuffersCorrupt(number);
  FNumbers.ClearBit(number);
  FLookup.Erase(number);
  StateOf(Slot).Cached = false;
  return std::move(FBuffers[static_cast<std::size_t>(Slot)]);
}

void TMORVATBufferedFile::FreeBuffers(bool KeepBuffers) noexcept {
  DropView();
  DropVictims();
  FWriteBuffers.clear();
  FNumbers.ClearBits();
  FLookup.Clear();
  const auto keep = static_cast<std::size_t>(KeepBuffers ? std::max(FCapacity, 0) : 0);
  if (keep == 0) {
    FSpareBuffers.clear();
  } else {
    try {
      FSpareBuffers.reserve(std::min(keep, FSpareBuffers.size() + FBuffers.size()));
    } catch (const std::bad_alloc&) {
      // Without room to keep them they go like the others.
    }
  }
  // A buffer lies at its slot: the slot is not read from the buffer, whose
  // memory would be loaded for it, one buffer after another.
  for (std::size_t slot = 0; slot < FBuffers.size(); ++slot) {
    std::unique_ptr<TMORVATBuffer>& buffer = FBuffers[slot];
    if (buffer == nullptr) continue;
    if (FSpareBuffers.size() < std::min(keep, FSpareBuffers.capacity())) {
      StateOf(static_cast<std::int32_t>(slot)) = TMORVATBufferState{.Buffer = buffer.get()};
      FSpareBuffers.push_back(std::move(buffer));
    } else {
      buffer.reset();
    }
  }
  ++FGeneration;
}

// ---------------------------------------------------------------------------
// Getting and putting back

void TMORVATBufferedFile::PrefetchAhead(std::int32_t BufferNum, std::int32_t Slot,
                                        std::uint8_t Direction) const {
  if (BufferNum <= LookupAhead || BufferNum >= INT32_MAX - LookupAhead) return;
  const std::int32_t sign = Direction == ReadAheadBackward ? -1 : 1;
  FLookup.Prefetch(BufferNum + sign * LookupAhead);
  const std::int32_t stateNumber = BufferNum + sign * StateAhead;
  const std::int32_t stateSlot = FLookup.Find(stateNumber);
  FAheadSlots[static_cast<std::uint32_t>(stateNumber) % AheadSlots] = {stateNumber, stateSlot};
  if (stateSlot >= 0) __builtin_prefetch(&StateOf(stateSlot));
  // The blocks of a file are of one size: the block in hand, which its
  // reader is about to read, tells whether their bytes lie in the object's
  // own room (a record's) or in memory of their own (too many for the
  // room).
  const TMORVATBuffer* current = StateOf(Slot).Buffer;
  const bool outOfLine = current != nullptr && current->FBytes != current->FInline;
  // The object: its fields, and the bytes it holds in its own room.
  const std::int32_t bufferSlot = FindAhead(BufferNum + sign * BufferAhead);
  if (bufferSlot >= 0) {
    if (const auto* buffer = reinterpret_cast<const char*>(StateOf(bufferSlot).Buffer);
        buffer != nullptr) {
      if (outOfLine) {
        __builtin_prefetch(buffer);
        __builtin_prefetch(buffer + sizeof(TMORVATBuffer) - 1);
      } else {
        for (std::size_t line = 0; line < PrefetchedBufferLines; ++line)
          __builtin_prefetch(buffer + line * 64);
      }
    }
  }
  // Bytes of their own, which the object (loaded by now) points to. Bytes
  // in the room came with the object: reading an object ahead of its time
  // only to find that out would wait for memory at every block.
  if (!outOfLine) return;
  const std::int32_t bytesSlot = FindAhead(BufferNum + sign * BytesAhead);
  if (bytesSlot < 0) return;
  const TMORVATBuffer* buffer = StateOf(bytesSlot).Buffer;
  if (buffer == nullptr) return;
  // The lines the bytes touch, counted from the line of their first.
  const auto first = reinterpret_cast<std::uintptr_t>(buffer->FBytes);
  const std::uintptr_t start = first & ~std::uintptr_t{63};
  const std::size_t lines = std::min<std::size_t>(
      PrefetchedByteLines,
      (first + static_cast<std::size_t>(std::max(buffer->FSize, 1)) - 1 - start) / 64 + 1);
  for (std::size_t line = 0; line < lines; ++line)
    __builtin_prefetch(reinterpret_cast<const char*>(start + line * 64));
}

const std::uint8_t* TMORVATBufferedFile::UncachedBlockBytesSlow(std::int32_t BufferNum) {
  DropView();
  if (FNoView || !FIsOpen) return nullptr;
  // A file that can give no block where it lies (on disk, shared,
  // enciphered) says so before anything else, so that its reads of cached
  // blocks do not come here again.
  if (!FInMemory || !FExclusive || !StoresBlocksAsRead()) {
    FNoView = true;
    return nullptr;
  }
  if (FJournaling || BufferNum < 1 || BufferNum > IOBlocksUsed() || FLookup.Find(BufferNum) >= 0)
    return nullptr;
  const std::int32_t size = IOBlockSize();
  if (size < 1) return nullptr;
  const std::shared_ptr<TMORVATFile> file = BaseFile();
  auto* memory = dynamic_cast<TMORVATMemoryFile*>(file.get());
  if (memory == nullptr || memory->Spilled()) {
    FNoView = file != nullptr;
    return nullptr;
  }
  // The whole blocks that lie in the chunk of the block asked for; one that
  // crosses into the next chunk is copied out whole.
  const std::int64_t at = BlockPosition(BufferNum);
  std::int64_t begin = 0;
  std::int64_t end = 0;
  const std::uint8_t* chunk = memory->StoredChunk(at, begin, end);
  if (chunk == nullptr) return nullptr;
  if (end - at < size) {
    FViewCopy.resize(static_cast<std::size_t>(size));
    TMORVATFileSection section(*this);
    if (Seek(at, FileSeekFromBeginning) != at ||
        Read(FViewCopy.data(), size, /*IgnoreLessBytes=*/true) != size)
      return nullptr;
    return FViewCopy.data();
  }
  const std::int64_t blocksFrom = BlockPosition(1);
  const std::int64_t first = begin <= blocksFrom ? 1 : (begin - blocksFrom + size - 1) / size + 1;
  const std::int64_t last = std::min<std::int64_t>(IOBlocksUsed(), (end - blocksFrom) / size);
  FView = {.Bytes = chunk + (BlockPosition(static_cast<std::int32_t>(first)) - begin),
           .First = static_cast<std::int32_t>(first),
           .Last = static_cast<std::int32_t>(last),
           .BlockSize = size};
  return FView.Bytes + static_cast<std::ptrdiff_t>(BufferNum - FView.First) * size;
}

bool TMORVATBufferedFile::ReadsBlocksInPlace() {
  if (FNoView || !FIsOpen || !FInMemory || !FExclusive || !StoresBlocksAsRead()) return false;
  const std::shared_ptr<TMORVATFile> file = BaseFile();
  auto* memory = dynamic_cast<TMORVATMemoryFile*>(file.get());
  return memory != nullptr && !memory->Spilled();
}

bool TMORVATBufferedFile::GetBufferSlow(TMORVATCursorServices* Cursor, std::int32_t DefinitionPos,
                                        std::int32_t BufferNum, bool ReadAhead,
                                        std::uint8_t Direction, TMORVATBufferPin& Pin) {
  // A number read from a damaged page, chain or free list must not make the
  // file seek before its blocks or far past its end, and a damaged header
  // whose block size is not positive places no block at all.
  const std::int64_t used = IOBlocksUsed();
  if (BufferNum < 1 || BufferNum > used + 1 || IOBlockSize() < 1) RaiseBuffersCorrupt(BufferNum);

  std::int32_t slot = FLookup.Find(BufferNum);
  if (BufferNum == used + 1) {
    // Appending: the block exists in the cache only, until it is flushed.
    CheckFileFull();
    if (slot >= 0) RaiseBuffersCorrupt(BufferNum);
    // A block appended to a full cache (a filling larger than the cache)
    // is used once, as a pass reads a block: unless it is used again, it
    // goes before the blocks the cache held, the last appended first, so
    // that the cache keeps the first part of the filling, which a later
    // walk from the start finds, where plain recency would have kept the
    // last part only to evict each block just before that walk reached it.
    // (Held past the limit: the cache grows in a transaction, whose blocks
    // wait for its commit.)
    const bool cold = BufferCount() >= GetMaxBuffers();
    std::unique_ptr<TMORVATBuffer> buffer = GetFreeBuffer(DefinitionPos, BufferNum);
    slot = buffer->FSlot;
    InsertBuffer(std::move(buffer));
    if (cold) MakeCold(StateOf(slot));
    PinSlot(slot, Pin);
    ++FCacheHits;
    IncEndingBlock();
    if (FJournaling) JournalSlot(slot);
    return true;
  }

  if (slot >= 0) {
    Used(StateOf(slot));
    ++FCacheHits;
  } else {
    if (FTableManager != nullptr && FTableManager->ReadLockForMiss(Cursor)) return false;
    const std::int32_t count = RunLength(Cursor, BufferNum, ReadAhead, Direction);
    const bool pass =
        ReadAhead && Direction != ReadAheadNone && Cursor != nullptr && Cursor->WholePass();
    slot = ReadBuffers(DefinitionPos, BufferNum, Direction, count, pass);
    if (slot < 0 || StateOf(slot).Number != BufferNum) RaiseBuffersCorrupt(BufferNum);
    // The block asked for is used now.
    if (StateOf(slot).PassRead) Used(StateOf(slot));
  }
  if (FJournaling && StateOf(slot).JournalMark != FJournalEpoch) JournalSlot(slot);
  return PinSlot(slot, Pin);
}

void TMORVATBufferedFile::QueueBuffer(std::int32_t Slot) noexcept {
  StateOf(Slot).WriteFlag = true;
  // Room is reserved for every buffer held (ReserveRoom).
  FWriteBuffers.push_back(Slot);
}

std::int32_t TMORVATBufferedFile::RunLength(TMORVATCursorServices* Cursor, std::int32_t BufferNum,
                                            bool ReadAhead, std::uint8_t Direction) {
  if (!ReadAhead || Direction == ReadAheadNone) return 1;
  std::int64_t count = GetReadAheadCount(Cursor, Direction);
  // The nearest cached blocks after and before BufferNum (which is not
  // cached).
  std::int32_t next = BufferNum;
  std::int32_t prior = BufferNum;
  const bool between = FNumbers.NextBitSet(next) && FNumbers.PriorBitSet(prior);
  // Never past the file's ends; between two cached blocks, only the gap.
  if (Direction == ReadAheadForward) {
    count =
        std::min<std::int64_t>(count, static_cast<std::int64_t>(IOBlocksUsed()) + 1 - BufferNum);
    if (between) count = std::min<std::int64_t>(count, next - static_cast<std::int64_t>(BufferNum));
  } else {
    count = std::min<std::int64_t>(count, BufferNum);
    if (between)
      count = std::min<std::int64_t>(count, BufferNum - static_cast<std::int64_t>(prior));
  }
  // One read moves at most the largest 32-bit count of bytes.
  count = std::min<std::int64_t>(count, INT32_MAX / std::max(IOBlockSize(), 1));
  return static_cast<std::int32_t>(std::max<std::int64_t>(count, 1));
}

std::int32_t TMORVATBufferedFile::ReadBuffers(std::int32_t DefinitionPos, std::int32_t BufferNum,
                                              std::uint8_t Direction, std::int32_t Count,
                                              bool Pass) {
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
    TMORVATFileSection section(*this);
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

  std::int32_t result = -1;
  // The block asked for is handled last, so that no other block of the run
  // can take its buffer.
  for (std::int32_t step = 0; step < Count; ++step) {
    const std::int32_t offset = Direction == ReadAheadBackward ? step : Count - 1 - step;
    if (offset >= whole) continue;
    const std::int32_t number = first + offset;
    std::uint8_t* block = FReadBuffer.get() + static_cast<std::ptrdiff_t>(offset) * block_size;
    std::int32_t slot = FLookup.Find(number);
    if (slot >= 0) {
      StateOf(slot).Buffer->Read(block);
    } else {
      std::unique_ptr<TMORVATBuffer> fresh = GetFreeBuffer(DefinitionPos, number);
      slot = fresh->FSlot;
      fresh->Read(block);
      InsertBuffer(std::move(fresh));
      StateOf(slot).PassRead = Pass;
      // The block asked for is pinned next; the others are reusable now.
      if (number != BufferNum) NoteReusable(StateOf(slot));
    }
    if (number == BufferNum) result = slot;
  }
  return result;
}

std::int32_t TMORVATBufferedFile::CacheWrittenBlocks(std::int32_t First, std::int32_t Count,
                                                     std::uint8_t* Blocks) {
  if (FJournaling || First < 1 || Count < 1) return 0;
  const std::int32_t blockSize = IOBlockSize();
  // The blocks that may join: those of the file, as many as the cache has
  // room for.
  const auto inFile = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::int64_t{IOBlocksUsed()} - First + 1, 0, Count));
  const std::int64_t room = std::int64_t{FCapacity} - BufferCount();
  if (inFile == 0 || room <= 0) return 0;
  // Room in every list for all of them, taken before anything changes, as
  // InsertBuffer takes it for one: the blocks then join without a check or
  // a growth each.
  const std::size_t total =
      FLookup.Count() + static_cast<std::size_t>(std::min<std::int64_t>(inFile, room));
  if (FWriteBuffers.capacity() <= total) ReserveRoom(2 * total + 1);
  if (FNewVictims.capacity() <= total) FNewVictims.reserve(2 * total + 2);
  if (FColdVictims.capacity() <= total) FColdVictims.reserve(2 * total + 2);
  FLookup.Reserve(total);
  // The buffers taken next are the spare ones from the last, each somewhere
  // else in memory: those a few blocks ahead are loaded meanwhile, and then
  // (once a buffer is loaded, which names its slot) their states; so are the
  // lookup's places for the numbers ahead.
  constexpr std::size_t SpareAhead = 8;
  constexpr std::size_t SpareStateAhead = 4;
  std::int32_t cached = 0;
  for (std::int32_t offset = 0; offset < inFile && BufferCount() < FCapacity; ++offset) {
    const std::int32_t number = First + offset;
    if (number < INT32_MAX - LookupAhead) FLookup.Prefetch(number + LookupAhead);
    const std::size_t spares = FSpareBuffers.size();
    if (spares > SpareAhead) {
      const auto* ahead =
          reinterpret_cast<const char*>(FSpareBuffers[spares - 1 - SpareAhead].get());
      for (std::size_t line = 0; line < PrefetchedBufferLines; ++line)
        __builtin_prefetch(ahead + line * 64, 1);
    }
    if (spares > SpareStateAhead) {
      const auto slot =
          static_cast<std::size_t>(FSpareBuffers[spares - 1 - SpareStateAhead]->FSlot);
      if (slot < FStates.size()) __builtin_prefetch(FStates.data() + slot, 1);
    }
    if (FLookup.Find(number) >= 0) continue;
    // The block fills every byte of the buffer: it is not zeroed first as
    // NewBuffer zeroes it.
    std::unique_ptr<TMORVATBuffer> fresh = SpareOrCreatedBuffer();
    const std::int32_t slot = fresh->FSlot;
    if (FBuffers.size() < FStates.size()) FBuffers.resize(FStates.size());
    fresh->ReadBlock(Blocks + static_cast<std::ptrdiff_t>(offset) * blockSize);
    // The bit may need a new leaf (and fail, the buffer then going with
    // nothing changed); nothing fails after it.
    FNumbers.SetBit(number);
    FLookup.InsertReserved(number, slot);
    FBuffers[static_cast<std::size_t>(slot)] = std::move(fresh);
    TMORVATBufferState& state = StateOf(slot);
    state.Number = number;
    state.UseCount = 0;
    state.Cached = true;
    state.IsDirty = false;
    state.WriteFlag = false;
    state.ReadFlag = false;
    state.PassRead = false;
    state.LastUse = ++FUseTick;
    state.JournalMark = 0;
    NoteReusable(state);
    ++cached;
  }
  return cached;
}

// ---------------------------------------------------------------------------
// Eviction

std::unique_ptr<TMORVATBuffer> TMORVATBufferedFile::NewBuffer(std::int32_t DefinitionPos,
                                                              std::int32_t BlockNumber) {
  std::unique_ptr<TMORVATBuffer> buffer = SpareOrCreatedBuffer();
  buffer->Initialize(DefinitionPos);
  buffer->SetNumber(BlockNumber);
  return buffer;
}

std::int32_t TMORVATBufferedFile::FindReusable() {
  // Cold buffers go first, the one used last first; stale entries go on the
  // way.
  while (!FColdVictims.empty()) {
    const auto [tick, slot] = FColdVictims.back();
    FColdVictims.pop_back();
    const TMORVATBufferState& state = StateOf(slot);
    if (state.LastUse == tick && Reusable(state)) return slot;
  }
  do {
    // The older of the queues' oldest goes first; stale entries go on the
    // way. A long run of them means the buffers were mostly used again
    // since the queue was filled (a pass through every cached block): one
    // search of every buffer then fills it anew, at a fraction of what
    // taking each stale entry off costs. The run that starts the search is
    // a share of the queues, so that its cost is spread over as many
    // entries taken off.
    const std::size_t staleLimit =
        std::max(MinStaleVictims, (FVictims.size() + FLateVictims.size()) / 32);
    std::size_t stale = 0;
    while (!FVictims.empty() || !FLateVictims.empty()) {
      if (stale == staleLimit) {
        FVictims.clear();
        FLateVictims.clear();
        ClearNewVictims();
        FRescanVictims = true;
        break;
      }
      std::pair<std::uint64_t, std::int32_t> entry;
      if (FLateVictims.empty() ||
          (!FVictims.empty() && FVictims.back() < FLateVictims.front())) {
        entry = FVictims.back();
        FVictims.pop_back();
      } else {
        std::pop_heap(FLateVictims.begin(), FLateVictims.end(), std::greater<>());
        entry = FLateVictims.back();
        FLateVictims.pop_back();
      }
      const TMORVATBufferState& state = StateOf(entry.second);
      if (state.LastUse == entry.first && Reusable(state)) return entry.second;
      ++stale;
    }
  } while (RefillVictims());
  return -1;
}

bool TMORVATBufferedFile::RefillVictims() {
  // Room for every buffer, and for as many again in the late heap, for the
  // buffers that join it later.
  FVictims.reserve(FStates.size());
  FLateVictims.reserve(2 * FStates.size());
  std::uint64_t newest = 0;
  const auto take = [&](std::int32_t Slot) {
    const TMORVATBufferState& state = StateOf(Slot);
    if (!Reusable(state)) return;
    FVictims.emplace_back(state.LastUse, Slot);
    newest = std::max(newest, state.LastUse);
  };
  const bool rescan = FRescanVictims;
  if (rescan) {
    for (std::size_t slot = 0; slot < FStates.size(); ++slot)
      take(static_cast<std::int32_t>(slot));
  } else {
    for (const std::int32_t slot : FNewVictims)
      take(slot);
  }
  ClearNewVictims();
  FRescanVictims = false;
  // A search of every buffer (the queue went stale: a walk used most
  // buffers again) sorts only the oldest share of many; the rest, all used
  // later, wait among the new victims for the next fill. Such a search
  // mostly precedes a few evictions only, before the blocks read meanwhile
  // take their turn (a pass's), where sorting every buffer held would cost
  // more than the evictions.
  if (rescan && FVictims.size() >= MinPartialVictims && FNewVictims.capacity() >= FVictims.size()) {
    const std::size_t oldest = FVictims.size() / PartialVictimsShare;
    std::nth_element(FVictims.begin(), FVictims.begin() + static_cast<std::ptrdiff_t>(oldest),
                     FVictims.end());
    // The entries from the oldest-th on are used no earlier than it.
    newest = FVictims[oldest].first;
    for (std::size_t i = oldest + 1; i < FVictims.size(); ++i)
      ListNewVictim(StateOf(FVictims[i].second));
    FVictims.resize(oldest + 1);
  }
  FVictimLimit = newest;
  std::sort(FVictims.begin(), FVictims.end(), std::greater<>());
  return !FVictims.empty();
}

void TMORVATBufferedFile::ListNewVictim(TMORVATBufferState& State) noexcept {
  if (FNewVictims.size() == FNewVictims.capacity()) {
    // Left out, it is found by searching every buffer.
    ClearNewVictims();
    FRescanVictims = true;
    return;
  }
  State.NewVictim = true;
  FNewVictims.push_back(SlotOf(State));
}

void TMORVATBufferedFile::ClearNewVictims() noexcept {
  for (const std::int32_t slot : FNewVictims)
    StateOf(slot).NewVictim = false;
  FNewVictims.clear();
}

void TMORVATBufferedFile::QueueVictim(const TMORVATBufferState& State) noexcept {
  if (FLateVictims.size() == FLateVictims.capacity()) {
    DropVictims();
    return;
  }
  FLateVictims.emplace_back(State.LastUse, SlotOf(State));
  std::push_heap(FLateVictims.begin(), FLateVictims.end(), std::greater<>());
}

std::unique_ptr<TMORVATBuffer> TMORVATBufferedFile::GetFreeBuffer(std::int32_t DefinitionPos,
                                                                  std::int32_t BlockNumber) {
  if (BufferCount() < FCapacity) return NewBuffer(DefinitionPos, BlockNumber);

  std::int32_t reusable = -1;
  if (Exclusive()) {
    if (!FBufferAll) {
      reusable = FindReusable();
      // A journal's blocks stay unwritten until the change is made, and a
      // transaction's until its commit: the rollback drops them from the
      // cache only, so the cache grows instead.
      if (reusable < 0 && !FJournaling && !InTransaction() && FlushBuffers())
        reusable = FindReusable();
    }
  } else if (FWriteBuffers.size() + static_cast<std::size_t>(std::max(FReadAheadBuffers, 0)) <
             FLookup.Count()) {
    // A shared file keeps headroom, so that read-ahead does not push out
    // the dirty buffers waiting for their write.
    reusable = FindReusable();
  }
  if (reusable < 0) {
    SetCapacity(FCapacity + BufferExpand());
    return NewBuffer(DefinitionPos, BlockNumber);
  }
  std::unique_ptr<TMORVATBuffer> buffer = RemoveBuffer(reusable);
  buffer->Initialize(DefinitionPos);
  buffer->SetNumber(BlockNumber);
  return buffer;
}

void TMORVATBufferedFile::ReleaseBuffers(std::int32_t Count) {
  // Taking entries out of the lookup one by one may walk a long run of
  // consecutive blocks for each: the buffers leave the other lists first,
  // then the lookup is filled again with those that stay.
  std::vector<std::int32_t> going;
  going.reserve(static_cast<std::size_t>(Count));
  std::vector<std::pair<std::int32_t, std::int32_t>> staying;
  staying.reserve(FLookup.Count());
  while (static_cast<std::int32_t>(going.size()) < Count) {
    const std::int32_t slot = FindReusable();
    if (slot < 0) break;
    // No longer reusable, so that the search does not give it again.
    StateOf(slot).Cached = false;
    going.push_back(slot);
  }
  for (std::int32_t number = 0; FNumbers.NextBitSet(number);) {
    const std::int32_t slot = FLookup.Find(number);
    if (StateOf(slot).Cached) staying.emplace_back(number, slot);
  }
  // Nothing below allocates: the lookup keeps its size, and bits are
  // cleared in leaves that are there.
  for (const std::int32_t slot : going)
    FNumbers.ClearBit(StateOf(slot).Number);
  FLookup.Clear();
  for (const auto& [number, slot] : staying)
    FLookup.Insert(number, slot);
  for (const std::int32_t slot : going)
    FBuffers[static_cast<std::size_t>(slot)].reset();
  // The queues stay: the entries of the buffers gone are stale now, their
  // states cleared, and so passed over.
  // Many buffers gone at once leave whole slabs free, which other uses
  // take from the process's pool, faulted in already.
  if (going.size() > static_cast<std::size_t>(ManyBuffers)) FSlabs.ReleaseFreeSlabs();
}

bool TMORVATBufferedFile::ReleaseOneBuffer() {
  std::int32_t slot = FindReusable();
  // Not inside a transaction, whose blocks wait for its commit.
  if (slot < 0 && Exclusive() && !InTransaction()) {
    FlushBuffers();
    slot = FindReusable();
  }
  if (slot < 0) return false;
  RemoveBuffer(slot);
  return true;
}

void TMORVATBufferedFile::AdjustBuffers() {
  const std::int32_t limit = GetMaxBuffers();
  if (BufferCount() - limit > ManyBuffers) ReleaseBuffers(BufferCount() - limit);
  while (BufferCount() > limit && ReleaseOneBuffer()) {
  }
  SetCapacity(std::max(BufferCount(), limit));
}

// ---------------------------------------------------------------------------
// Write-back

bool TMORVATBufferedFile::FlushBuffers() {
  // A write may move the contents of a file in memory to the disk.
  DropView();
  if (Exclusive()) {
    // Rebuilt in block order, so that the runs are as long as they can be.
    FWriteBuffers.clear();
    for (std::int32_t number = 0; FNumbers.NextBitSet(number);) {
      const std::int32_t slot = FLookup.Find(number);
      const TMORVATBufferState& state = StateOf(slot);
      if (state.WriteFlag && state.UseCount == 0) FWriteBuffers.push_back(slot);
    }
  }
  const std::int32_t block_size = IOBlockSize();
  // A run is written from one staging area of at most MaxWriteBytes (or one
  // block), reused from run to run: a larger area costs a fault of fresh
  // memory at each page, and its bytes are out of the processor's cache by
  // the time the system copies them. A large area is a huge chunk, given
  // back at the end for the next flush (a small one is as cheap from the
  // heap, whose memory is in use already).
  static_assert(MaxWriteBytes <= HugeChunkBytes);
  constexpr std::size_t PooledStagingBytes = std::size_t{64} << 10;
  TMORVATHugeChunk stagingChunk;
  std::uint8_t* staging = nullptr;
  const std::size_t max_run =
      std::max<std::size_t>(1, MaxWriteBytes / static_cast<std::size_t>(std::max(block_size, 1)));
  std::int64_t staged = 0;
  const auto number = [&](std::size_t Index) { return StateOf(FWriteBuffers[Index]).Number; };
  const auto fits = [&](std::size_t Start, std::size_t End) {
    return static_cast<std::size_t>(number(End) - number(Start)) < max_run;
  };
  // The end of the run of consecutive blocks that begins at Start.
  const auto plain_end = [&](std::size_t Start) {
    std::size_t end = Start + 1;
    while (end < FWriteBuffers.size() && fits(Start, end) && number(end) == number(end - 1) + 1)
      ++end;
    return end;
  };
  // The end of the run that begins at Start, bridging gaps of at most
  // MaxBridgeBytes between ascending blocks; only the plain run when the
  // bridges would join fewer than MinBridgedRuns runs of neighbours, which
  // is not worth the read.
  const auto bridged_end = [&](std::size_t Start) {
    std::size_t end = Start + 1;
    std::size_t runs = 1;
    while (end < FWriteBuffers.size() && fits(Start, end)) {
      const std::int64_t gap = static_cast<std::int64_t>(number(end)) - number(end - 1) - 1;
      if (gap < 0 ||
          static_cast<std::uint64_t>(gap) * static_cast<std::uint64_t>(block_size) > MaxBridgeBytes)
        break;
      if (gap > 0) ++runs;
      ++end;
    }
    return runs >= MinBridgedRuns ? end : plain_end(Start);
  };
  std::size_t start = 0;
  bool wrote = false;
  if (FKeepingImages) KeepBlockImages();
  try {
    while (start < FWriteBuffers.size()) {
      std::size_t end = bridged_end(start);
      for (std::size_t i = start; i < end; ++i) {
        if (StateOf(FWriteBuffers[i]).UseCount > 0)
          RaiseBuffersCorrupt(StateOf(FWriteBuffers[i]).Number);
      }
      const std::int32_t first = number(start);
      TMORVATFileSection section(*this);
      const std::int64_t position = BlockPosition(first);
      std::int64_t size = (static_cast<std::int64_t>(number(end - 1)) - first + 1) * block_size;
      if (size > staged) {
        FWriteBuffer.reset();
        if (static_cast<std::size_t>(size) >= PooledStagingBytes &&
            static_cast<std::size_t>(size) <= HugeChunkBytes) {
          // The room left after the images in their last chunk, when there
          // is enough, is memory that need not be faulted in.
          staging = static_cast<std::size_t>(size) <= MaxWriteBytes ? LeftImageRoom(MaxWriteBytes)
                                                                    : nullptr;
          if (staging != nullptr) {
            staged = static_cast<std::int64_t>(MaxWriteBytes);
          } else {
            stagingChunk.reset(TakeHugeChunk());
            staging = stagingChunk.get();
            staged = static_cast<std::int64_t>(HugeChunkBytes);
          }
        } else {
          FWriteBuffer =
              std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(size));
          staging = FWriteBuffer.get();
          staged = size;
        }
      }
      if (static_cast<std::size_t>(number(end - 1) - first + 1) > end - start) {
        // The gaps are written back as the file holds them: read first, with
        // the run's blocks laid over them.
        if (Seek(position, FileSeekFromBeginning) != position) RaiseFileError(ErrReadingFile);
        const std::int32_t got =
            Read(staging, static_cast<std::int32_t>(size), /*IgnoreLessBytes=*/true);
        // Only the last block may lie past the file's end.
        if (got < size - block_size) {
          end = plain_end(start);
          size = static_cast<std::int64_t>(end - start) * block_size;
        }
      }
      for (std::size_t i = start; i < end; ++i) {
        // The blocks of a run lie anywhere in memory: the states and then the
        // buffers of the blocks a few ahead are fetched while this one is
        // copied.
        if (i + StateAhead < end) __builtin_prefetch(&StateOf(FWriteBuffers[i + StateAhead]));
        if (i + BufferAhead < end) {
          const auto* ahead =
              reinterpret_cast<const char*>(StateOf(FWriteBuffers[i + BufferAhead]).Buffer);
          for (std::size_t line = 0; line < PrefetchedBufferLines; ++line)
            __builtin_prefetch(ahead + line * 64);
        }
        const std::int64_t offset = static_cast<std::int64_t>(number(i) - first) * block_size;
        StateOf(FWriteBuffers[i]).Buffer->Write(staging + offset);
      }
      if (Seek(position, FileSeekFromBeginning) != position) RaiseFileError(ErrWritingFile);
      // Its blocks' images are kept already; the bytes of its gaps stay as
      // they are.
      TMORVATEngineFile::Write(staging, static_cast<std::int32_t>(size));
      for (std::size_t i = start; i < end; ++i) {
        TMORVATBufferState& state = StateOf(FWriteBuffers[i]);
        state.IsDirty = false;
        state.WriteFlag = false;
        NoteReusable(state);
        const std::int64_t offset = static_cast<std::int64_t>(state.Number - first) * block_size;
        const std::int64_t at = position + offset;
        if (FReadSize > 0 && at >= FReadFilePos && at < FReadFilePos + FReadSize) {
          // A read of this block is in progress and holds its old bytes: the
          // refresh from it is skipped, and should the buffer be reused
          // before the read is done, the block is made from the bytes just
          // written.
          state.ReadFlag = true;
          std::memcpy(FReadBuffer.get() + (at - FReadFilePos), staging + offset,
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

// ---------------------------------------------------------------------------
// Images of what a commit overwrites

void TMORVATBufferedFile::BeginWriteImages() {
  EndWriteImages();
  FKeepingImages = true;
}

void TMORVATBufferedFile::EndWriteImages() noexcept {
  FKeepingImages = false;
  FImagesSize = -1;
  FImages.clear();
  FImageChunks.clear();
  FImageChunkUsed = 0;
}

void TMORVATBufferedFile::Write(const void* Buffer, std::int32_t NumBytes) {
  DropView();
  if (FKeepingImages) [[unlikely]] {
    TMORVATFileSection section(*this);
    KeepWriteImage(GetPos(), NumBytes);
  }
  TMORVATEngineFile::Write(Buffer, NumBytes);
}

void TMORVATBufferedFile::CopyFromFile(std::string_view FromName,
                                       const TMORVATCopyFileEvent& OnCopyFile,
                                       std::uint8_t ProgressPercent) {
  DropView();
  TMORVATEngineFile::CopyFromFile(FromName, OnCopyFile, ProgressPercent);
}

void TMORVATBufferedFile::CopyFrom(TMORVATEngineFile& EngineFile, std::int64_t TotalBytes,
                                   const TMORVATCopyFileEvent& OnCopyFile,
                                   std::uint8_t ProgressPercent) {
  DropView();
  TMORVATEngineFile::CopyFrom(EngineFile, TotalBytes, OnCopyFile, ProgressPercent);
}

std::uint8_t* TMORVATBufferedFile::ImageRoom(std::size_t& Length) {
  if (Length > HugeChunkBytes) throw std::bad_alloc();
  const std::size_t left = FImageChunks.empty() ? 0 : HugeChunkBytes - FImageChunkUsed;
  if (left >= std::min(Length, MinImagePieceBytes)) {
    Length = std::min(Length, left);
    std::uint8_t* room = FImageChunks.back().get() + FImageChunkUsed;
    FImageChunkUsed += Length;
    return room;
  }
  FImageChunks.reserve(FImageChunks.size() + 1);
  FImageChunks.emplace_back(TakeHugeChunk());
  FImageChunkUsed = Length;
  return FImageChunks.back().get();
}

std::uint8_t* TMORVATBufferedFile::LeftImageRoom(std::size_t Length) {
  if (!FKeepingImages || FImageChunks.empty() || HugeChunkBytes - FImageChunkUsed < Length)
    return nullptr;
  std::uint8_t* room = FImageChunks.back().get() + FImageChunkUsed;
  FImageChunkUsed += Length;
  return room;
}

void TMORVATBufferedFile::NoteImagesSize() {
  if (FImagesSize >= 0) return;
  FImagesSize = GetSize();
  if (FImagesSize < 0) RaiseFileError(ErrWritingFile);
}

void TMORVATBufferedFile::KeepWriteImage(std::int64_t Position, std::int32_t Count) {
  NoteImagesSize();
  // A refused position fails the write that follows; nothing to keep.
  if (Position < 0 || Position >= FImagesSize) return;
  const std::int64_t end =
      Count == 0 ? FImagesSize : std::min<std::int64_t>(FImagesSize, Position + Count);
  // In pieces, so that a cut of a long end takes no room of its size at once.
  for (std::int64_t at = Position; at < end;) {
    auto piece = static_cast<std::size_t>(
        std::min<std::int64_t>(end - at, static_cast<std::int64_t>(MaxImageBytes)));
    FImages.reserve(FImages.size() + 1);
    std::uint8_t* room = ImageRoom(piece);
    const auto length = static_cast<std::int32_t>(piece);
    if (Seek(at, FileSeekFromBeginning) != at) RaiseFileError(ErrReadingFile);
    Read(room, length, /*IgnoreLessBytes=*/false);
    FImages.push_back({at, room, length});
    at += length;
  }
  // The write goes where it was to go.
  if (Seek(Position, FileSeekFromBeginning) != Position) RaiseFileError(ErrWritingFile);
}

void TMORVATBufferedFile::KeepBlockImages() {
  if (FWriteBuffers.empty()) return;
  TMORVATFileSection section(*this);
  NoteImagesSize();
  // Blocks appended since (most of a filling) keep nothing: those within
  // the kept size are the blocks up to LastKept. Worked out in block
  // numbers, so that a block costs a few compares.
  const std::int64_t blockSize = IOBlockSize();
  const std::int64_t headerSize = HeaderSize();
  const std::int64_t kept = FImagesSize - headerSize;
  const std::int64_t lastKept =
      kept <= 0 || blockSize <= 0 ? 0 : (kept + blockSize - 1) / blockSize;
  const auto within = [&](std::int32_t Number) { return Number <= lastKept; };
  // The most blocks between two kept along, and in one image.
  const std::int64_t gapBlocks =
      blockSize <= 0 ? 0 : static_cast<std::int64_t>(MaxImageGapBytes) / blockSize;
  const std::int64_t runBlocks =
      blockSize <= 0 ? 0 : static_cast<std::int64_t>(MaxImageBytes) / blockSize;
  // The blocks in ascending order, those within the kept size alone, as runs
  // of neighbours.
  const auto keepRuns = [&](std::size_t Count, const auto& NumberAt) {
    for (std::size_t i = 0; i < Count;) {
      const std::int64_t first = NumberAt(i);
      if (!within(static_cast<std::int32_t>(first))) {
        ++i;
        continue;
      }
      std::int64_t last = first;
      for (++i; i < Count; ++i) {
        const std::int32_t next = NumberAt(i);
        if (!within(next) || next - last - 1 > gapBlocks || next - first + 1 > runBlocks) break;
        last = std::max<std::int64_t>(last, next);
      }
      KeepWriteImage(headerSize + (first - 1) * blockSize,
                     static_cast<std::int32_t>((last - first + 1) * blockSize));
    }
  };
  const auto queued = [&](std::size_t I) { return StateOf(FWriteBuffers[I]).Number; };
  // Often queued in order already (a change walking the records): then
  // walked where they are, without a sorted copy, whose memory (4 bytes a
  // block, megabytes for a large change) would be fresh at each commit.
  bool ascending = true;
  for (std::size_t i = 1; i < FWriteBuffers.size() && ascending; ++i)
    ascending = queued(i - 1) <= queued(i);
  if (ascending) {
    keepRuns(FWriteBuffers.size(), queued);
    return;
  }
  std::vector<std::int32_t> numbers;
  for (const std::int32_t slot : FWriteBuffers) {
    const std::int32_t number = StateOf(slot).Number;
    if (within(number)) numbers.push_back(number);
  }
  std::ranges::sort(numbers);
  keepRuns(numbers.size(), [&](std::size_t I) { return numbers[I]; });
}

bool TMORVATBufferedFile::RestoreWriteImages() noexcept {
  DropView();
  if (!FKeepingImages) return true;
  bool restored = true;
  if (FImagesSize >= 0) {
    const std::int32_t osError = GetLastOSError();
    // Straight to the file, whose failures raise nothing and leave the
    // engine's last error alone.
    const std::shared_ptr<TMORVATFile> file = BaseFile();
    if (file == nullptr) {
      restored = false;
    } else {
      TMORVATFileSection section(*this);
      const auto put = [&](std::int64_t Position, const void* Bytes, std::int32_t Length) {
        if (file->Seek(FHandle, Position, FileSeekFromBeginning) != Position ||
            file->Write(FHandle, Bytes, Length) != Length)
          restored = false;
      };
      for (auto image = FImages.rbegin(); image != FImages.rend(); ++image)
        put(image->Position, image->Bytes, image->Length);
      const std::int64_t end = file->Seek(FHandle, 0, FileSeekFromEnd);
      if (end > FImagesSize)
        put(FImagesSize, nullptr, 0);
      else if (end < FImagesSize)
        restored = false;
      // A commit that flushes the system's buffers may have done so for a
      // file before this one failed: the images reach the disk too.
      if (restored) file->Flush(FHandle);
    }
    SetLastOSError(osError);
  }
  EndWriteImages();
  if (!restored) {
    FContentsUnknown = true;
    FreeBuffers();
  }
  return restored;
}

}  // namespace morvat
