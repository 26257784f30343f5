#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/base_object.h"
#include "engine/base/error_codes.h"
#include "engine/base/md5.h"
#include "engine/base/sparse_bitmap.h"
#include "engine/storage/buffer_slabs.h"
#include "engine/storage/engine_file.h"

namespace morvat {

class TMORVATBuffer;
class TMORVATBufferedFile;
class TMORVATCursorServices;

// One line of the report of a header check (verify or repair).
using TMORVATRepairLogEvent = std::function<void(const std::string& Line)>;

// Read-ahead directions of TMORVATBufferedFile::GetBuffer.
inline constexpr std::uint8_t ReadAheadNone = 0;
inline constexpr std::uint8_t ReadAheadForward = 1;
inline constexpr std::uint8_t ReadAheadBackward = 2;

// What a table file needs of the open table that owns it. The table manager
// implements it; a file made without an owner (tests, tools) behaves as each
// call says under "without an owner".
class TMORVATBufferedFileOwner {
 public:
  virtual ~TMORVATBufferedFileOwner();

  // The names that errors of the file show. Without an owner: the file name
  // and no database.
  virtual std::string ProperTableName() const = 0;
  virtual std::string ProperDatabaseName() const = 0;
  // Called on a cache miss before the file is read. Unless the session uses
  // strict change detection, the table's read lock is taken for the cursor
  // (not when the cursor has the table exclusively or marked read-only); when
  // the lock was newly taken, change detection runs. True when another process
  // changed the table: the caches of all its files have then been dropped
  // (FreeBuffers) and the caller starts over. Without an owner: false.
  virtual bool ReadLockForMiss(TMORVATCursorServices* Cursor) = 0;
  // The table's written-to flag: set whenever one of its files writes a
  // header or blocks or is cut, cleared when the table closes. Without an
  // owner the file keeps a flag of its own.
  virtual void MarkWrittenTo() = 0;
  virtual bool WrittenTo() const = 0;
  // The table takes part in a running transaction. Without an owner: false.
  virtual bool InTransaction() const = 0;
  // The session forces the system's flush after every write. Without an
  // owner: false.
  virtual bool ForceBufferFlush() const = 0;
  // Encipher and decipher whole 8-byte blocks in place under the table's
  // password (the last Size mod 8 bytes stay as they are). Without an owner
  // there is no password: both raise 10498.
  virtual void Encrypt(void* Buffer, std::int32_t Size) = 0;
  virtual void Decrypt(void* Buffer, std::int32_t Size) = 0;
  // Finds the session password whose proof is the stored digest and makes it
  // the table's password, asking the session's password event while none
  // matches; raises 10498 when it gives up. Without an owner: 10498.
  virtual void VerifyDigest(const TMD5Digest& Digest) = 0;
  // The number of data records the cursor wants read at once in the
  // direction. Without an owner or a cursor: 1.
  virtual std::int32_t ReadAheadCount(TMORVATCursorServices* Cursor, std::uint8_t Direction) = 0;
};

// The state of one buffer, kept by its file in one compact table so that a
// cache hit touches one small record and nothing else: its block number, its
// use count and flags, and when it was last used.
struct TMORVATBufferState {
  TMORVATBuffer* Buffer = nullptr;
  std::int32_t Number = 0;
  // Outstanding gets not yet matched by a put-back.
  std::uint16_t UseCount = 0;
  bool Cached = false;  // in the file's lists
  bool IsDirty = false;
  bool WriteFlag = false;  // queued in the file's write list
  // Written back while a read of the same block was in progress: the next
  // refresh (from that read's data) is skipped once.
  bool ReadFlag = false;
  // In the file's list of buffers that became reusable (FNewVictims).
  bool NewVictim = false;
  // Read by a cursor's pass from one end of the file to the other and not
  // used since: its first use makes it the coldest buffer (see FColdTick).
  bool PassRead = false;
  // The file's use tick when the buffer was last got or made: the larger,
  // the more recently used.
  std::uint64_t LastUse = 0;
  // The change journal that holds the buffer's image (its epoch); another
  // value: none does yet.
  std::uint64_t JournalMark = 0;
};

// One cached block of a buffered file: its bytes (in the clear; descendants
// decipher on read and encipher on write) and, through its file, its number
// and its dirty and use state.
// TMORVATRecord, TMORVATPage and TMORVATBlock derive from it. A buffer must
// not outlive its file.
class TMORVATBuffer : public TMORVATBaseObject {
 public:
  // Sized to the owner's BufferSize.
  explicit TMORVATBuffer(TMORVATBufferedFile& Owner);
  ~TMORVATBuffer() override;

  // Takes the other buffer's dirty flag, number and the first bytes of it
  // (as many as the smaller of the two sizes holds).
  virtual void Copy(const TMORVATBuffer& ToCopy);
  // Zero-fills the bytes and clears the dirty and read flags, and the write
  // flag unless the buffer waits in its file's write list.
  virtual void Initialize(std::int32_t DefinitionPos);
  virtual bool IsEqualTo(const TMORVATBuffer& ToCompare) const;
  virtual bool IsEqualToBuffer(const void* BufferToCompare) const;

  // Size bytes in (the buffer becomes dirty) and out.
  void CopyBuffer(const void* BufferToCopy);
  void CopyToBuffer(void* BufferToCopyTo) const;

  // Fills the buffer from its block's bytes in the data of a read (the file's
  // IOBlockSize bytes at Block, which a descendant may decipher in place).
  // A buffer in use, dirty or with its read flag is left alone; the read flag
  // is cleared.
  void Read(std::uint8_t* Block);
  // Puts the buffer's contents into its block's place in the data of a write
  // (enciphered by descendants). The file clears the dirty and write flags
  // once the write has succeeded.
  void Write(std::uint8_t* Block);

  inline void IncUseCount();
  // Never below 0.
  inline void DecUseCount();
  inline void ClearUseCount();

  TMORVATBufferedFile& BufferedFile() const { return FBufferedFile; }
  std::uint8_t* Buffer() { return FBytes; }
  const std::uint8_t* Buffer() const { return FBytes; }
  inline bool IsDirty() const;
  inline void SetIsDirty(bool Value);
  inline bool WriteFlag() const;
  inline bool ReadFlag() const;
  inline std::uint16_t UseCount() const;
  inline std::int32_t Number() const;
  inline void SetNumber(std::int32_t Value);
  std::int32_t Size() const { return FSize; }
  // Reallocates when the size changes; the bytes are then zero.
  void SetSize(std::int32_t Value);
  // Sets the size keeping the bytes that stay; new bytes are zero. The
  // memory grows by half again when it must and is kept when the size
  // shrinks, so that a buffer resized a step at a time (an index page's key
  // slots) is not copied at every step.
  void Resize(std::int32_t Value);
  // The same for a copy about to fill every byte: bytes added are not zeroed.
  void ResizeToFill(std::int32_t Value);
  // Room for Value bytes without a copy as the size grows to them; the size
  // and the bytes stay.
  void Reserve(std::int32_t Value);
  std::int32_t Capacity() const { return FAllocated; }

 protected:
  // Copy the block's bytes in and out. The base copies Size bytes.
  virtual void ReadBlock(std::uint8_t* Block);
  virtual void WriteBlock(std::uint8_t* Block);

  // For a descendant with room of its own for InlineSize bytes (a record,
  // so that a small block costs no allocation of its own): bytes that fit
  // are kept there. The room is the descendant's member, whose storage
  // exists already.
  TMORVATBuffer(TMORVATBufferedFile& Owner, std::uint8_t* Inline, std::int32_t InlineSize);

 private:
  friend class TMORVATBufferedFile;
  inline TMORVATBufferState& State() const;

  // Makes Allocated bytes of memory, of which the first Keep come from the
  // bytes there were and the next up to Zeroed are zero; the rest is room
  // that Resize zeroes as the size grows into it.
  void Allocate(std::int32_t Allocated, std::int32_t Keep, std::int32_t Zeroed);

  TMORVATBufferedFile& FBufferedFile;
  const std::int32_t FSlot;  // its state's place in the file's table
  // The bytes: in the descendant's room when they fit, else in memory of
  // their own.
  std::uint8_t* FBytes = nullptr;
  std::unique_ptr<std::uint8_t[]> FHeap;
  std::uint8_t* const FInline = nullptr;
  const std::int32_t FInlineSize = 0;
  std::int32_t FSize = 0;
  std::int32_t FAllocated = 0;  // bytes at FBytes, at least FSize
};

// A cached buffer in a block of its file's slabs (buffer_slabs.h), with room
// of its own after the object for its bytes when they fit in the slabs'
// block size: a cache of many small blocks (records, BLOB blocks) then makes
// one allocation a buffer, a pop or a bump of a pointer, and its memory grows
// a slab at a time, not an allocation at a time. A descendant makes its
// objects with New, which gives the room and the descendant's constructor
// the pointer to it (the bytes after the object).
class TMORVATSlabBuffer : public TMORVATBuffer {
 public:
  // A block's first bytes name the slabs it goes back to.
  static void* operator new(std::size_t Size, TMORVATBufferSlabs& Slabs, std::size_t RoomSize);
  static void operator delete(void* Memory, TMORVATBufferSlabs& Slabs, std::size_t) noexcept;
  static void operator delete(void* Memory) noexcept;

 protected:
  TMORVATSlabBuffer(TMORVATBufferedFile& Owner, std::uint8_t* Room, std::int32_t RoomSize)
      : TMORVATBuffer(Owner, Room, RoomSize) {}

  // A T (constructed from Owner and its room size) in a block of Slabs,
  // with room for Length bytes rounded up to the alignment, at least
  // MinRoom; when that would pass the slabs' largest block, MinRoom alone
  // (the bytes then lie in memory of their own). Every block of the slabs
  // has the size of their first, so that later buffers take the room the
  // first one had.
  template <class T, class TOwner>
  static std::unique_ptr<TMORVATBuffer> New(TOwner& Owner, TMORVATBufferSlabs& Slabs,
                                            std::int32_t Length, std::size_t MinRoom) {
    // The room after the object is aligned for the values read from it.
    static_assert(sizeof(T) % alignof(std::uint64_t) == 0);
    const std::size_t room = RoomSize(Slabs, sizeof(T), Length, MinRoom);
    return std::unique_ptr<TMORVATBuffer>(new (Slabs, room)
                                              T(Owner, static_cast<std::int32_t>(room)));
  }

 private:
  static std::size_t RoomSize(const TMORVATBufferSlabs& Slabs, std::size_t ObjectSize,
                              std::int32_t Length, std::size_t MinRoom);
};

// The cached blocks of a file by number: an open-addressing table with
// linear probing, at most half full, so that a hit costs one probe into one
// small array in most cases. Block numbers are at least 1; 0 marks a free
// place.
class TMORVATBlockLookup {
 public:
  // The state slot of the block, -1 when it is not there.
  std::int32_t Find(std::int32_t BlockNumber) const {
    if (FEntries.empty()) return -1;
    for (std::size_t i = Home(BlockNumber);; i = (i + 1) & FMask) {
      const TEntry& entry = FEntries[i];
      if (entry.Number == BlockNumber) return entry.Slot;
      if (entry.Number == 0) return -1;
    }
  }
  // Starts loading the place where a Find of the block begins into the
  // processor's cache, so that the Find soon after does not wait for memory.
  void Prefetch(std::int32_t BlockNumber) const {
    if (!FEntries.empty()) __builtin_prefetch(&FEntries[Home(BlockNumber)]);
  }
  // The number must not be there yet. Grows first when needed, so that a
  // failure to allocate changes nothing.
  void Insert(std::int32_t BlockNumber, std::int32_t Slot);
  // Room for Count numbers in all, so that InsertReserved may add up to
  // that many without growing.
  void Reserve(std::size_t Count);
  // Insert after Reserve made room for the number: nothing fails.
  void InsertReserved(std::int32_t BlockNumber, std::int32_t Slot) noexcept {
    std::size_t i = Home(BlockNumber);
    while (FEntries[i].Number != 0)
      i = (i + 1) & FMask;
    FEntries[i] = {BlockNumber, Slot};
    ++FCount;
  }
  void Erase(std::int32_t BlockNumber) noexcept;
  void Clear() noexcept;
  std::size_t Count() const { return FCount; }

 private:
  struct TEntry {
    std::int32_t Number = 0;
    std::int32_t Slot = -1;
  };
  // Runs of RunLength consecutive numbers take consecutive places, so that
  // a walk in block order (a scan) reads the table's memory in order instead
  // of missing the processor's cache at every block; each run starts at a
  // scattered place. Longer runs would make one cluster of a window of
  // cached blocks (a scan through a full cache), and every erase from it
  // would walk the whole cluster.
  static constexpr int RunBits = 3;
  static constexpr std::uint32_t RunLength = 1u << RunBits;
  std::size_t Home(std::int32_t BlockNumber) const {
    const auto number = static_cast<std::uint32_t>(BlockNumber);
    const std::uint32_t run = (number >> RunBits) * 0x9E3779B1u;
    const std::uint64_t high = static_cast<std::uint64_t>(run) >> FShift;
    return ((static_cast<std::size_t>(high) << RunBits) | (number & (RunLength - 1))) & FMask;
  }
  void Rehash(std::size_t Count);

  std::vector<TEntry, TMORVATLargeTableAllocator<TEntry>> FEntries;
  std::size_t FMask = 0;
  // 32 less the bits of the table's count of runs' places: a run's place
  // comes from the highest bits of its product, which every bit of the run
  // number stirs. (Lower bits of the product spread neighbouring runs
  // unevenly: the runs of a few windows of cached blocks then form long
  // clusters, which each erase walks.)
  int FShift = 32;
  std::size_t FCount = 0;
};

// A buffer taken from a buffered file, held until the pin is released or
// destroyed, on every path. Move-only. A pin must not outlive its file. When
// the file dropped its cache meanwhile (FreeBuffers: a rollback, a change by
// another process), the pin lets go without touching the buffer, which is
// gone.
class TMORVATBufferPin {
 public:
  TMORVATBufferPin() = default;
  TMORVATBufferPin(TMORVATBufferPin&& Other) noexcept { Take(Other); }
  TMORVATBufferPin& operator=(TMORVATBufferPin&& Other) noexcept {
    if (this != &Other) {
      Release();
      Take(Other);
    }
    return *this;
  }
  TMORVATBufferPin(const TMORVATBufferPin&) = delete;
  TMORVATBufferPin& operator=(const TMORVATBufferPin&) = delete;
  ~TMORVATBufferPin() { Release(); }

  // Puts the buffer back now; nothing when the pin holds none.
  inline void Release() noexcept;

  explicit operator bool() const { return FBuffer != nullptr; }
  TMORVATBuffer* Buffer() const { return FBuffer; }
  TMORVATBuffer* operator->() const { return FBuffer; }
  // The buffer as the file's buffer class.
  template <class T>
  T& As() const {
    return static_cast<T&>(*FBuffer);
  }

 private:
  friend class TMORVATBufferedFile;
  void Take(TMORVATBufferPin& Other) noexcept {
    FFile = Other.FFile;
    FBuffer = Other.FBuffer;
    FSlot = Other.FSlot;
    FGeneration = Other.FGeneration;
    Other.FBuffer = nullptr;
  }

  TMORVATBufferedFile* FFile = nullptr;
  TMORVATBuffer* FBuffer = nullptr;
  std::int32_t FSlot = -1;
  std::uint64_t FGeneration = 0;
};

// An engine file made of a header and numbered blocks of one size, with a
// cache of those blocks: the base of the data, index and BLOB files. Block n
// (1-based) lies at HeaderSize + (n - 1) x IOBlockSize.
//
// The cache keeps its buffers in an ordered set of block numbers (for runs
// and write order), recency by use ticks, a lookup table by number (for
// hits) and a write list of dirty buffers put back and waiting to be written.
// A miss reads a run of neighbouring blocks with one read; FlushBuffers
// writes each run of nearby dirty blocks with one write. Eviction
// depends on the mode: a file open exclusively reuses a clean buffer nobody
// uses, flushing first when every buffer is dirty; a shared file reuses one
// only while the dirty buffers plus the read-ahead reserve are fewer than the
// buffers held, and otherwise grows by BufferExpand. AdjustBuffers shrinks
// the cache back to GetMaxBuffers. Finding the buffer to reuse and taking a
// buffer out cost O(log n) amortised in the n buffers held; a hit costs a
// probe of the lookup and, at its put-back, one entry in a list.
//
// Locks: the file and its buffers belong to one table manager and are used
// under that table's locks; the cache takes no lock of its own. The shared
// file's section brackets each seek with its read or write, so that other
// openers of the same file in this process cannot move the position in
// between.
class TMORVATBufferedFile : public TMORVATEngineFile {
 public:
  // TableManager may be null (a file without an owner).
  explicit TMORVATBufferedFile(TMORVATBufferedFileOwner* TableManager);
  ~TMORVATBufferedFile() override;

  std::string ProperFileName() const override;
  // The engine file's open, unless already open.
  void OpenFile() override;
  void CreateFile() override;
  // When open: FreeBuffers, then the engine file's close.
  void CloseFile() override;
  // Closes as CloseFile does but keeps the cached blocks, when none waits
  // to be written and no journal runs (else they go as with CloseFile): for
  // a table closed with its caches kept, whose next open uses them only
  // when nothing changed the file meanwhile and drops them otherwise.
  void CloseFileKeepingCache() noexcept;
  // Rises with every FreeBuffers (the cache dropped).
  std::uint64_t Generation() const { return FGeneration; }
  // Counts the changes of cached blocks that their editors note (an index
  // tree's edits) and every undo of a journal, so that what was worked out
  // from the blocks (a copy of a page, a position in a tree) knows whether
  // they may have changed since; Generation tells whether they were dropped.
  void NoteChange() { ++FChanges; }
  std::uint64_t Changes() const { return FChanges; }
  // Whether the block is in the cache.
  bool IsCached(std::int32_t BlockNumber) const { return FLookup.Find(BlockNumber) >= 0; }

  // ---- Block traffic

  // Gives block BufferNum, pinned. True with the block in Pin; false, with
  // Pin empty, when the read lock taken for a miss found a change by another
  // process (the cache is then dropped and the caller starts over). A number
  // below 1 or above IOBlocksUsed + 1, or any number while IOBlockSize is not
  // positive, raises the file's damaged-buffer error before anything is read; IOBlocksUsed + 1
  // appends a zeroed block without reading. With ReadAhead, a miss reads up to GetReadAheadCount
  // blocks in Direction, stopping at the next cached block and at the file's ends.
  bool GetBuffer(TMORVATCursorServices* Cursor, std::int32_t DefinitionPos, std::int32_t BufferNum,
                 bool ReadAhead, std::uint8_t Direction, TMORVATBufferPin& Pin) {
    Pin.Release();
    // A hit is handled here; a miss, an append and a refusal out of line.
    if (BufferNum >= 1 && BufferNum <= IOBlocksUsed()) {
      const std::int32_t slot = FLookup.Find(BufferNum);
      if (slot >= 0) {
        if (ReadAhead && Direction != ReadAheadNone) PrefetchAhead(BufferNum, slot, Direction);
        return PinHit(slot, Pin);
      }
    }
    return GetBufferSlow(Cursor, DefinitionPos, BufferNum, ReadAhead, Direction, Pin);
  }
  // Gives block BufferNum, pinned, as GetBuffer gives it, only when the
  // cache holds it; false, with Pin empty and nothing changed, when it does
  // not (or the number is not one of a block in use). Reads nothing.
  bool GetCachedBuffer(std::int32_t BufferNum, TMORVATBufferPin& Pin) {
    Pin.Release();
    if (BufferNum < 1 || BufferNum > IOBlocksUsed()) return false;
    const std::int32_t slot = FLookup.Find(BufferNum);
    return slot >= 0 && PinHit(slot, Pin);
  }
  // For a file in memory that this process holds alone: the bytes of block
  // BufferNum as the file stores them, read where they lie in the memory
  // file, when the cache does not hold the block, no journal runs and the
  // blocks are stored as they are read (not enciphered); null otherwise, and
  // the caller gets the block through the cache. The bytes are good until
  // the next call or change of the file. A pass through a table just filled
  // (a query's result) so reads each record where it was written, instead of
  // a buffer of the cache being made for it.
  const std::uint8_t* UncachedBlockBytes(std::int32_t BufferNum) {
    if (BufferNum >= FView.First && BufferNum <= FView.Last && !FJournaling &&
        FLookup.Find(BufferNum) < 0 && !FBaseFile.expired())
      return FView.Bytes + static_cast<std::ptrdiff_t>(BufferNum - FView.First) * FView.BlockSize;
    return FNoView ? nullptr : UncachedBlockBytesSlow(BufferNum);
  }
  // Whether UncachedBlockBytes may give blocks of this file (in memory, held
  // alone, stored as read, not spilled to the disk): blocks just written then
  // need not join the cache to be read again soon.
  bool ReadsBlocksInPlace();
  // For a walk through the blocks that will soon get BufferNum: starts
  // loading the memory where GetBuffer looks for it, and changes nothing.
  void PrefetchBuffer(std::int32_t BufferNum) const { FLookup.Prefetch(BufferNum); }
  // For a walk that reads ahead from BufferNum (cached, in state slot Slot)
  // in the direction: starts loading, for the blocks that come next, each
  // thing a hit on them reads in turn (the lookup's place, the buffer's
  // state, the buffer, its bytes when they lie outside it), each the
  // further ahead the earlier it is read, so that a walk through cached
  // blocks scattered in memory does not wait for memory at every block.
  // Changes nothing.
  // Out of line: a body that only loads and prefetches would be taken for
  // one without effects where it is inlined, and dropped.
  void PrefetchAhead(std::int32_t BufferNum, std::int32_t Slot, std::uint8_t Direction) const;
  static constexpr std::int32_t LookupAhead = 24;
  static constexpr std::int32_t StateAhead = 12;
  static constexpr std::int32_t BufferAhead = 6;
  // The first lines of a buffer's object: its fields and, for a record,
  // the bytes it holds in its own room.
  static constexpr std::size_t PrefetchedBufferLines = 3;
  // Bytes held outside the object: their first lines, the later the
  // fewer blocks ahead.
  static constexpr std::int32_t BytesAhead = 3;
  static constexpr std::size_t PrefetchedByteLines = 8;
  // The state slots that PrefetchAhead found for the blocks StateAhead
  // ahead, by block number modulo their count: the blocks BufferAhead and
  // BytesAhead ahead of the later gets of a walk are among them, found
  // again without a lookup. One is taken only while its state still holds
  // that block, cached.
  struct TAheadSlot {
    std::int32_t Number = 0;
    std::int32_t Slot = -1;
  };
  static constexpr std::size_t AheadSlots = 16;
  // A slot found StateAhead ahead is still there BufferAhead and BytesAhead
  // ahead, that many gets of a walk later.
  static_assert(StateAhead - BytesAhead < static_cast<std::int32_t>(AheadSlots) &&
                StateAhead - BufferAhead < static_cast<std::int32_t>(AheadSlots));
  // Writes the queued dirty buffers, one write per run of consecutive block
  // numbers, a run cut after MaxWriteBytes. True when something was written. When a write fails,
  // the buffers not yet written stay dirty and queued and the error is raised. Queued blocks at
  // most MaxBridgeBytes apart share a run too, when that joins at least MinBridgedRuns runs of
  // neighbours: the bytes between them are read from the file and written back as they were, so
  // that one write does the work of many small ones, whose cost in the
  // system grows with the size of the page each lands in. The file is
  // written only under the table's write lock (or alone, or in a
  // transaction), so nobody changes those bytes in between.
  bool FlushBuffers();
  static constexpr std::size_t MaxBridgeBytes = 4096;
  static constexpr std::size_t MinBridgedRuns = 4;
  static constexpr std::size_t MaxWriteBytes = std::size_t{256} << 10;
  static_assert(MaxWriteBytes <= INT32_MAX);
  // Caches blocks just written to the file straight from memory, as a read
  // of them would: Count whole blocks from First, whose bytes as the file
  // holds them lie at Blocks (deciphered in place by descendants). Only
  // blocks not cached yet, and only while the cache has room for them
  // without pushing other blocks out; nothing while a journal runs. The
  // blocks cached.
  std::int32_t CacheWrittenBlocks(std::int32_t First, std::int32_t Count, std::uint8_t* Blocks);
  // ---- Images of what a commit overwrites: from BeginWriteImages to
  // EndWriteImages every write of the file first keeps the bytes it
  // overwrites that lay within the file's size at its first write (a run of
  // FlushBuffers, a header, definitions; a cut keeps what it cuts), so that
  // a commit whose write fails part-way, having written some runs whole and
  // one maybe in part, can put the file back as it was: RestoreWriteImages
  // writes the images back, the latest first, and cuts the file to that
  // size. Bytes past that size keep nothing: the cut takes them.

  void BeginWriteImages();
  bool KeepingWriteImages() const { return FKeepingImages; }
  // Forgets the images (the commit is done).
  void EndWriteImages() noexcept;
  // Puts the file back and ends the images. True when the file holds again
  // what it held before the first write kept; false when a write back or
  // the cut failed as well: what the file holds is then unknown, so its
  // cache is dropped and not kept when it closes (CloseFileKeepingCache).
  // Raises nothing, and leaves the thread's last system error as it was, so
  // that the failure that led here is reported as it happened.
  bool RestoreWriteImages() noexcept;
  // The engine file's write, keeping the image first while images are kept.
  void Write(const void* Buffer, std::int32_t NumBytes) override;
  void CopyFromFile(std::string_view FromName, const TMORVATCopyFileEvent& OnCopyFile,
                    std::uint8_t ProgressPercent) override;
  void CopyFrom(TMORVATEngineFile& EngineFile, std::int64_t TotalBytes,
                const TMORVATCopyFileEvent& OnCopyFile, std::uint8_t ProgressPercent) override;

  // Drops every buffer, dirty ones unwritten. Pins still held let go without
  // touching their buffers. With KeepBuffers the buffers' memory is kept (as
  // many as the cache allows) and taken again for the next blocks cached, for
  // a file whose buffers keep one size (records) and which is filled again
  // right away (a result table emptied for its next filling): making and
  // freeing a buffer per block would cost more than the filling's copies.
  void FreeBuffers(bool KeepBuffers = false) noexcept;
  // Frees least recently used clean buffers while more than GetMaxBuffers
  // are held, then allows max(held, GetMaxBuffers).
  void AdjustBuffers();
  // Zeroes the statistics and sets the capacity and read-ahead reserve.
  virtual void InitializeBuffers();
  // Cuts the file right after the header.
  virtual void ClearHeader();

  // ---- Change journal: the undo of one change made of several blocks (a
  // record's post). While it runs, every block given out is remembered as it
  // was before the change (its bytes and dirty state; a block appended
  // meanwhile as not there), and so is the header; the cache grows rather
  // than writing blocks to make room. Undo puts all of it back.

  // Starts a journal; false (nothing done) when one runs already, which then
  // covers this change too.
  bool BeginJournal();
  bool Journaling() const { return FJournaling; }
  // Ends the journal, keeping the changes.
  void EndJournal() noexcept;
  // Puts every block back as it was when the journal began (appended ones
  // dropped) and the header too, its update stamp excepted, which never goes
  // back; then ends the journal. With Rewrite (part of the change may have
  // been written) every block put back and the header are marked dirty, to
  // be written again.
  void UndoJournal(bool Rewrite) noexcept;
  // Inside a transaction, while deferring, a get leaves the image of a dirty
  // block to its caller, who journals the block before changing it: whole
  // (JournalBuffer) or, for a change of a few bytes (JournalBytes), those
  // bytes, unless the block is journaled already.
  void SetDeferJournalImages(bool Value) { FDeferJournalImages = Value; }
  void JournalBuffer(const TMORVATBuffer& Buffer);
  void JournalBytes(const TMORVATBuffer& Buffer, std::int32_t Offset, std::int32_t Length);
  // Or, for a change that the block's own code takes back, that code: an
  // undo calls TakeBack with the block and a copy of the Size bytes of State
  // (at most JournalStateSize: room for an index page's undo of a delete
  // with the slot of a key of up to about 120 bytes; a larger state is
  // journaled whole).
  using TTakeBack = void (*)(TMORVATBuffer& Buffer, const std::uint8_t* State);
  static constexpr std::size_t JournalStateSize = 160;
  void JournalChange(const TMORVATBuffer& Buffer, TTakeBack TakeBack, const void* State,
                     std::size_t Size);

  // ---- What each table file supplies

  virtual std::unique_ptr<TMORVATBuffer> CreateBuffer() = 0;
  // The damaged-buffer error of the file kind: 8962, 8965 or 8963.
  virtual TMORVATErrorCode BuffersCorruptCode() const = 0;
  // Raises 9479 when no block can be appended.
  virtual void CheckFileFull() = 0;
  // Counts one block more in use (the header's count).
  virtual void IncEndingBlock() = 0;
  virtual std::int32_t GetMaxBuffers() const = 0;
  virtual std::int32_t GetReadAheadReserve() const = 0;
  virtual std::int32_t IOBlockSize() const = 0;
  // The bytes of a buffer, at most IOBlockSize.
  virtual std::int32_t BufferSize() const = 0;
  virtual std::int32_t HeaderSize() const = 0;
  virtual std::int32_t IOBlocksUsed() const = 0;
  virtual std::int32_t LastUpdateStamp() const = 0;
  virtual std::int32_t BufferExpand() const = 0;
  // Blocks read at once on a miss; 1 here.
  virtual std::int32_t GetReadAheadCount(TMORVATCursorServices* Cursor, std::uint8_t Direction);
  virtual void ReadHeader() = 0;
  virtual bool WriteHeader(bool ForceHeader) = 0;
  virtual void UpdateHeaderStamp() = 0;
  virtual bool CheckForChanges() = 0;
  // The header's copy for a change journal, and the header put back from it
  // (its update stamp kept; dirty with Rewrite). Nothing for a file that
  // keeps no header of its own.
  virtual void SaveJournalHeader() {}
  virtual void RestoreJournalHeader(bool Rewrite) { (void)Rewrite; }
  // Raises the file's damaged-header error at the first fault.
  virtual void CheckHeader() = 0;
  // Reports each fault as one line and, unless VerifyOnly, fixes it; true
  // when nothing was wrong.
  virtual bool RepairHeader(const TMORVATRepairLogEvent& Log, bool VerifyOnly) = 0;

  // ---- Properties

  TMORVATBufferedFileOwner* TableManager() const { return FTableManager; }
  std::string TableName() const { return ProperFileName(); }
  std::string ProperDatabaseName() const;
  std::int64_t FileSize() const {
    return HeaderSize() + static_cast<std::int64_t>(IOBlocksUsed()) * IOBlockSize();
  }
  // The byte where block n begins.
  std::int64_t BlockPosition(std::int32_t BlockNumber) const {
    return HeaderSize() + (static_cast<std::int64_t>(BlockNumber) - 1) * IOBlockSize();
  }
  std::uint32_t CacheHits() const { return FCacheHits; }
  std::uint32_t CacheMisses() const { return FCacheMisses; }
  std::uint32_t Reads() const { return FReads; }
  std::uint32_t Writes() const { return FWrites; }
  std::int64_t TotalReads() const { return FTotalReads; }
  std::int32_t ReadAheadBuffers() const { return FReadAheadBuffers; }
  bool BufferAll() const { return FBufferAll; }
  void SetBufferAll(bool Value) { FBufferAll = Value; }
  // Buffers held, and how many are allowed before the cache reuses or grows.
  std::int32_t BufferCount() const { return static_cast<std::int32_t>(FLookup.Count()); }
  std::int32_t BufferCapacity() const { return FCapacity; }
  std::int32_t QueuedBufferCount() const { return static_cast<std::int32_t>(FWriteBuffers.size()); }
  // The numbers of the cached blocks, in block order.
  std::vector<std::int32_t> CachedBlocks() const;

  // Raises the file kind's damaged-buffer error, naming the table, its
  // database and the block.
  [[noreturn]] void RaiseBuffersCorrupt(std::int32_t BlockNumber) const;

 protected:
  // Raises the code naming the table and its database.
  [[noreturn]] void RaiseTableError(TMORVATErrorCode ErrorCode,
                                    std::string_view Message = {}) const;
  // The owner's calls, with the behaviour of a file without an owner.
  void MarkWrittenTo();
  bool WrittenTo() const;
  bool InTransaction() const;
  bool ForceBufferFlush() const;
  // Memory for the buffers CreateBuffer makes, for a descendant that wants it.
  TMORVATBufferSlabs& BufferSlabs() { return FSlabs; }
  // Whether a block's buffer holds the block's bytes as the file stores
  // them (its read is a copy), so that UncachedBlockBytes may give them.
  virtual bool StoresBlocksAsRead() const { return false; }

  TMORVATBufferedFileOwner* const FTableManager;

 private:
  friend class TMORVATBuffer;
  friend class TMORVATBufferPin;

  // State slots, given to every buffer for its life.
  std::int32_t AllocateState(TMORVATBuffer* Buffer);
  void FreeState(std::int32_t Slot) noexcept;
  TMORVATBufferState& StateOf(std::int32_t Slot) { return FStates[static_cast<std::size_t>(Slot)]; }
  const TMORVATBufferState& StateOf(std::int32_t Slot) const {
    return FStates[static_cast<std::size_t>(Slot)];
  }
  // A get that found the block cached: used, counted, journaled, pinned.
  bool PinHit(std::int32_t Slot, TMORVATBufferPin& Pin) {
    TMORVATBufferState& state = StateOf(Slot);
    Used(state);
    ++FCacheHits;
    if (FJournaling && state.JournalMark != FJournalEpoch) JournalSlot(Slot);
    return PinSlot(Slot, Pin);
  }
  bool PinSlot(std::int32_t Slot, TMORVATBufferPin& Pin) {
    TMORVATBufferState& state = StateOf(Slot);
    ++state.UseCount;
    Pin.FFile = this;
    Pin.FBuffer = state.Buffer;
    Pin.FSlot = Slot;
    Pin.FGeneration = FGeneration;
    return true;
  }
  // Gives the buffer its tick for a use: the next one, or the next cold one
  // at the first use of a block a pass read. The block made cold last keeps
  // its tick while no other block was used since: the step that made it
  // cold uses it again (a post reads its record back).
  void Used(TMORVATBufferState& State) noexcept {
    if (State.PassRead) [[unlikely]] {
      State.PassRead = false;
      MakeCold(State);
      return;
    }
    if (State.LastUse == FColdTick && FUseTick == FColdUseTick) [[unlikely]]
      return;
    State.LastUse = ++FUseTick;
  }
  void MakeCold(TMORVATBufferState& State) noexcept {
    State.LastUse = --FColdTick;
    FColdUseTick = FUseTick;
  }
  bool GetBufferSlow(TMORVATCursorServices* Cursor, std::int32_t DefinitionPos,
                     std::int32_t BufferNum, bool ReadAhead, std::uint8_t Direction,
                     TMORVATBufferPin& Pin);
  // Lets go of a buffer: a dirty buffer not yet queued joins the write list.
  void PutBuffer(std::int32_t Slot) noexcept {
    TMORVATBufferState& state = StateOf(Slot);
    if (state.UseCount > 0 && --state.UseCount == 0) NoteReusable(state);
    if (state.IsDirty && !state.WriteFlag) QueueBuffer(Slot);
  }
  void QueueBuffer(std::int32_t Slot) noexcept;
  // Whether the block, dirty in a transaction, may be journaled by a part
  // of Size bytes; otherwise it has been journaled whole, if at all needed.
  bool JournalsInPart(const TMORVATBuffer& Buffer, std::size_t Size);
  // Remembers the buffer's block for the running journal (see
  // SetDeferJournalImages for MayDefer).
  void JournalSlot(std::int32_t Slot, bool MayDefer = true);
  // Takes a buffer that nobody uses out of the cache and its write list.
  void DiscardSlot(std::int32_t Slot) noexcept;
  // Cuts the file after block Last when it is longer.
  void CutAfterBlock(std::int32_t Last) noexcept;

  // Takes the file's size as the images' at the first write kept.
  void NoteImagesSize();
  // Keeps the bytes of Count from Position (to the end of the kept size for
  // a cut, Count 0) that lie within the size the file had at the first
  // write kept, read from the file; its position is Position afterwards.
  void KeepWriteImage(std::int64_t Position, std::int32_t Count);
  // Keeps the images of the blocks queued for writing, before the first of
  // them is written: in block order, with one read for neighbours and for
  // blocks at most MaxImageGapBytes apart (the bytes between kept along),
  // so that a flush reads far fewer times than it writes runs, which a
  // shared file writes in the order queued.
  void KeepBlockImages();
  static constexpr std::size_t MaxImageGapBytes = 16384;
  // The longest image read at once: one chunk of the images' memory.
  static constexpr std::size_t MaxImageBytes = HugeChunkBytes;
  static_assert(MaxImageBytes <= INT32_MAX);
  // Room in the images' memory for the first bytes of an image of Length
  // (at most MaxImageBytes): all of them, or as many as the chunk being
  // filled has room for when that is at least MinImagePieceBytes, so that
  // the chunks are filled whole. Length becomes the bytes given room.
  std::uint8_t* ImageRoom(std::size_t& Length);
  static constexpr std::size_t MinImagePieceBytes = std::size_t{64} << 10;
  // Length bytes of the room left in the images' last chunk, taken for
  // another use while the images are kept; null when there are not as many.
  std::uint8_t* LeftImageRoom(std::size_t Length);

  // Whether every block First..Last is cached.
  bool AllCached(std::int32_t First, std::int32_t Last) const;
  // Puts the buffer into the lists, most recently used. The caller pins it
  // or notes it reusable (NoteReusable).
  void InsertBuffer(std::unique_ptr<TMORVATBuffer> Buffer);
  // Takes the buffer out of the lists.
  std::unique_ptr<TMORVATBuffer> RemoveBuffer(std::int32_t Slot);

  // The number of blocks a miss of BufferNum reads, at least 1.
  std::int32_t RunLength(TMORVATCursorServices* Cursor, std::int32_t BufferNum, bool ReadAhead,
                         std::uint8_t Direction);
  // Reads the run and caches its blocks; the slot of BufferNum, or -1 when
  // that block was not read whole. The blocks it adds to the cache are
  // marked PassRead when Pass.
  std::int32_t ReadBuffers(std::int32_t DefinitionPos, std::int32_t BufferNum,
                           std::uint8_t Direction, std::int32_t Count, bool Pass = false);
  // A buffer for the block, new or reused, not in the lists.
  std::unique_ptr<TMORVATBuffer> GetFreeBuffer(std::int32_t DefinitionPos,
                                               std::int32_t BlockNumber);
  std::unique_ptr<TMORVATBuffer> NewBuffer(std::int32_t DefinitionPos, std::int32_t BlockNumber);
  // A kept spare buffer of the file's buffer size, else a new one; its
  // bytes as they are, its state as FreeBuffers or the making left it.
  // Inlined: a result table's records take one each as they are cached.
  [[gnu::always_inline]] std::unique_ptr<TMORVATBuffer> SpareOrCreatedBuffer() {
    std::unique_ptr<TMORVATBuffer> buffer;
    while (buffer == nullptr && !FSpareBuffers.empty()) {
      buffer = std::move(FSpareBuffers.back());
      FSpareBuffers.pop_back();
      if (buffer->Size() != BufferSize()) buffer.reset();
    }
    if (buffer == nullptr) buffer = CreateBuffer();
    return buffer;
  }
  // The least recently used buffer that is clean, not queued and not in use;
  // -1 when none.
  std::int32_t FindReusable();
  static bool Reusable(const TMORVATBufferState& State) {
    return State.Cached && !State.IsDirty && !State.WriteFlag && State.UseCount == 0;
  }
  // A buffer may have become reusable: when it is, it joins the victim
  // queue if it was used no later than the newest buffer there, else (once)
  // the list of those that join it when it runs out.
  void NoteReusable(TMORVATBufferState& State) noexcept {
    if (!Reusable(State)) return;
    if (State.LastUse < FirstTick && FColdVictims.size() < FColdVictims.capacity())
      FColdVictims.emplace_back(State.LastUse, SlotOf(State));
    else if (State.LastUse <= FVictimLimit)
      QueueVictim(State);
    else if (!State.NewVictim)
      ListNewVictim(State);
  }
  void ListNewVictim(TMORVATBufferState& State) noexcept;
  std::int32_t SlotOf(const TMORVATBufferState& State) const {
    return static_cast<std::int32_t>(&State - FStates.data());
  }
  void QueueVictim(const TMORVATBufferState& State) noexcept;
  // Fills the empty victim queues; false when no buffer is reusable.
  bool RefillVictims();
  // Forgets the queue: the next eviction searches every buffer.
  void DropVictims() noexcept {
    FVictims.clear();
    FLateVictims.clear();
    FColdVictims.clear();
    ClearNewVictims();
    FVictimLimit = 0;
    FRescanVictims = true;
  }
  void ClearNewVictims() noexcept;
  bool ReleaseOneBuffer();
  // Frees up to Count least recently used reusable buffers at once (more
  // than ManyBuffers are freed so).
  void ReleaseBuffers(std::int32_t Count);
  static constexpr std::int32_t ManyBuffers = 64;
  // The fewest stale entries taken off the victim queues in a row before they
  // are filled anew from every buffer (see FindReusable).
  static constexpr std::size_t MinStaleVictims = 64;
  // A search of every buffer that finds at least MinPartialVictims reusable
  // ones queues the oldest share (1 / PartialVictimsShare) of them.
  static constexpr std::size_t MinPartialVictims = 4096;
  static constexpr std::size_t PartialVictimsShare = 8;
  void SetCapacity(std::int32_t Value);
  void ReserveRoom(std::size_t Count);

  bool FWrittenTo = false;         // the written-to flag of a file without an owner
  bool FKeepCacheOnClose = false;  // during CloseFileKeepingCache
  mutable std::array<TAheadSlot, AheadSlots> FAheadSlots{};
  // The state slot of the cached block, -1 when it is not cached: from
  // FAheadSlots when there, else from the lookup.
  std::int32_t FindAhead(std::int32_t BlockNumber) const {
    const TAheadSlot& ahead = FAheadSlots[static_cast<std::uint32_t>(BlockNumber) % AheadSlots];
    if (ahead.Number == BlockNumber && ahead.Slot >= 0 &&
        static_cast<std::size_t>(ahead.Slot) < FStates.size()) {
      const TMORVATBufferState& state = StateOf(ahead.Slot);
      if (state.Number == BlockNumber && state.Cached) return ahead.Slot;
    }
    return FLookup.Find(BlockNumber);
  }

  // The run being read: its data, size and position (0 outside a read).
  std::unique_ptr<std::uint8_t[]> FReadBuffer;
  std::int64_t FReadSize = 0;
  std::int64_t FReadFilePos = 0;
  // Staging area of the run being written, when it is small (see
  // FlushBuffers).
  std::unique_ptr<std::uint8_t[]> FWriteBuffer;

  // Memory of the buffers a descendant makes there (BufferSlabs); declared
  // before every member that holds buffers, so that it goes after them.
  TMORVATBufferSlabs FSlabs;
  // The states of all buffers of the file, cached or not, and the free
  // places among them.
  std::vector<TMORVATBufferState, TMORVATLargeTableAllocator<TMORVATBufferState>> FStates;
  std::vector<std::int32_t> FFreeStates;
  // Recency: a buffer got or made takes the next tick. Eviction takes the
  // reusable buffer with the smallest tick, exactly as a most-recently-used
  // list would give it from its tail, without a search per eviction:
  // - FVictims queues reusable buffers with their ticks then, the oldest
  //   last, so that taking the oldest is a pop; FVictimLimit is the newest
  //   tick it was filled with. FLateVictims, a heap with the oldest on top,
  //   queues those that became reusable since with a tick up to the limit;
  //   the older of the two lists' oldest goes first. A queued buffer used
  //   since, or no longer reusable, is passed over when it comes to the top.
  // - A buffer that becomes reusable (read, put back unused, written) joins
  //   the late heap when its tick is up to the limit, else FNewVictims, in
  //   no order and once (its NewVictim flag); its tick is then larger than
  //   any queued. So the oldest valid entry of the two queues is the least
  //   recently used reusable buffer.
  // - When both queues run out, FVictims is filled from FNewVictims (those
  //   still reusable, with their ticks then), sorted, and the limit rises to
  //   the newest. (A fill sorts its entries once, where a heap of them would
  //   sift each through its depth as it is taken.)
  // Neither list grows past the room reserved for it: a full list is
  // forgotten and FRescanVictims set, and the next fill searches every
  // buffer. Each search or fill is paid for by as many entries as it reads,
  // so eviction costs O(log n) amortised in the n buffers held.
  // Blocks that a pass through the file (a cursor's WholePass) read, and
  // blocks appended to a cache held full, are used once: at that use they
  // take a cold tick, counted down from below
  // every ordinary tick, so that they go before any other buffer, the one
  // used last first. A pass through a file larger than the cache then
  // cycles through a few buffers and leaves the rest of the cache, which
  // the next pass finds, where plain recency would evict every block just
  // before the pass comes back to it.
  static constexpr std::uint64_t FirstTick = std::uint64_t{1} << 62;
  std::uint64_t FUseTick = FirstTick;
  std::uint64_t FColdTick = FirstTick;
  // FUseTick when the last cold tick was given.
  std::uint64_t FColdUseTick = 0;
  std::vector<std::pair<std::uint64_t, std::int32_t>> FVictims;
  std::vector<std::pair<std::uint64_t, std::int32_t>> FLateVictims;
  std::uint64_t FVictimLimit = 0;
  std::vector<std::int32_t> FNewVictims;
  // Buffers with cold ticks as they became reusable, the last on top: taken
  // before the other queues, without their search. (A cold buffer whose entry found
  // no room here is queued as any other.)
  std::vector<std::pair<std::uint64_t, std::int32_t>> FColdVictims;
  bool FRescanVictims = true;
  // The cached buffers by state slot (null where none is cached), the
  // numbers of the cached blocks in order, as the set bits of a bitmap (a
  // block appended or read next to cached ones costs a bit in a leaf already
  // there; its nodes are kept for reuse), and the lookup by number, which
  // holds the same numbers. The bitmap's searches remember where they ended,
  // so that even reading it changes it.
  std::vector<std::unique_ptr<TMORVATBuffer>> FBuffers;
  // Buffers kept by FreeBuffers for reuse: out of every list, their states
  // cleared.
  std::vector<std::unique_ptr<TMORVATBuffer>> FSpareBuffers;
  mutable TMORVATSparseBitmap FNumbers{/*Minimal=*/false};
  TMORVATBlockLookup FLookup;
  std::int32_t FCapacity = 0;
  // The slots of dirty buffers queued for writing; never more than the cache
  // holds, and its room is reserved as the cache grows, so queuing never
  // allocates.
  std::vector<std::int32_t> FWriteBuffers;
  // The stored blocks of one chunk of the memory file that UncachedBlockBytes
  // gives out, First to Last (none while First > Last): dropped at every
  // write, open, creation, close, copy into the file and FreeBuffers, so
  // that it never outlives the bytes it shows.
  struct TBlockView {
    const std::uint8_t* Bytes = nullptr;
    std::int32_t First = 1;
    std::int32_t Last = 0;
    std::int32_t BlockSize = 0;
  };
  TBlockView FView;
  // A block that crosses from one chunk into the next, copied.
  std::vector<std::uint8_t> FViewCopy;
  // The file cannot give blocks in place (not in memory, spilled, not held
  // alone, enciphered) until it is opened or made again.
  bool FNoView = false;
  const std::uint8_t* UncachedBlockBytesSlow(std::int32_t BufferNum);
  void DropView() noexcept { FView = TBlockView{}; }
  // Rises with every FreeBuffers, so that older pins know their buffer is gone.
  std::uint64_t FGeneration = 0;
  std::uint64_t FChanges = 0;

  // The change journal: its epoch (rising with every journal), the block
  // count when it began, per block remembered its number and image or
  // part, and the numbers of the blocks taken back by dropping them from
  // the cache: those appended since, and those clean in a transaction (its
  // flushes write nothing, so the file holds their bytes). A post in a
  // transaction mostly journals one such block: a number in a list, not an
  // entry. Spare image buffers are kept for the next journal.
  struct TJournalEntry {
    // Bytes is left as it is: an entry holds bytes only up to its part's
    // Length or its state's size, which it is given.
    TJournalEntry() noexcept {}
    std::int32_t Number = 0;
    std::unique_ptr<TMORVATBuffer> Image;
    // A few bytes of a dirty block in a transaction, from Offset (-1: none),
    // or the state its TakeBack puts back.
    std::int32_t Offset = -1;
    std::uint8_t Length = 0;
    TTakeBack TakeBack = nullptr;
    std::array<std::uint8_t, JournalStateSize> Bytes;
  };
  bool FJournaling = false;
  bool FDeferJournalImages = false;
  std::uint64_t FJournalEpoch = 0;
  std::int32_t FJournalBlocksUsed = 0;
  std::vector<TJournalEntry> FJournal;
  std::vector<std::int32_t> FJournalDrops;
  std::vector<std::unique_ptr<TMORVATBuffer>> FJournalSpares;

  // The images of what the running commit overwrote, in the order written,
  // and the size the file had at the first write kept (-1: none yet).
  // Their bytes lie in huge chunks that the process keeps from commit to
  // commit (TakeHugeChunk), so that a commit's images do not fault in fresh
  // memory page by page.
  struct TWriteImage {
    std::int64_t Position = 0;
    const std::uint8_t* Bytes = nullptr;
    std::int32_t Length = 0;
  };
  bool FKeepingImages = false;
  // A write back of images failed: the file's bytes are not known.
  bool FContentsUnknown = false;
  std::int64_t FImagesSize = -1;
  std::vector<TWriteImage> FImages;
  // The last chunk is the one being filled.
  std::vector<TMORVATHugeChunk> FImageChunks;
  std::size_t FImageChunkUsed = 0;  // its bytes taken

  std::uint32_t FCacheHits = 0;
  std::uint32_t FCacheMisses = 0;
  std::uint32_t FReads = 0;
  std::uint32_t FWrites = 0;
  std::int64_t FTotalReads = 0;
  std::int32_t FReadAheadBuffers = 0;
  bool FBufferAll = false;  // exclusive files never evict
};

// A file's header put back from its change journal's copy: the update stamp
// stays as it is now (stamps never go back, so that no reader takes the
// header put back for one it saw), and with Rewrite the header is to be
// written again.
template <class THeader>
void RestoreHeaderFromJournal(THeader& Header, const THeader& Saved, bool Rewrite) {
  const auto stamp = Header.UpdateStamp;
  Header = Saved;
  Header.UpdateStamp = stamp;
  if (Rewrite) Header.IsDirty = true;
}

// ---- Inline members that need the file

TMORVATBufferState& TMORVATBuffer::State() const {
  return FBufferedFile.StateOf(FSlot);
}
void TMORVATBuffer::IncUseCount() {
  ++State().UseCount;
}
void TMORVATBuffer::DecUseCount() {
  if (State().UseCount > 0 && --State().UseCount == 0) FBufferedFile.NoteReusable(State());
}
void TMORVATBuffer::ClearUseCount() {
  State().UseCount = 0;
  FBufferedFile.NoteReusable(State());
}
bool TMORVATBuffer::IsDirty() const {
  return State().IsDirty;
}
void TMORVATBuffer::SetIsDirty(bool Value) {
  State().IsDirty = Value;
  if (!Value) FBufferedFile.NoteReusable(State());
}
bool TMORVATBuffer::WriteFlag() const {
  return State().WriteFlag;
}
bool TMORVATBuffer::ReadFlag() const {
  return State().ReadFlag;
}
std::uint16_t TMORVATBuffer::UseCount() const {
  return State().UseCount;
}
std::int32_t TMORVATBuffer::Number() const {
  return State().Number;
}
void TMORVATBuffer::SetNumber(std::int32_t Value) {
  State().Number = Value;
}
void TMORVATBufferPin::Release() noexcept {
  if (FBuffer == nullptr) return;
  if (FFile->FGeneration == FGeneration) FFile->PutBuffer(FSlot);
  FBuffer = nullptr;
}

}  // namespace morvat
