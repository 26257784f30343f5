#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace morvat {

// Memory for the cached buffers of one file, in blocks of one size carved
// from slabs that the file owns. A table's cache makes a buffer for every
// record it appends and drops them all when the table closes: taking a block
// is a pop or a bump of a pointer, and the first touch of a large table's
// buffers costs a fault per huge page rather than one per page of the
// system's.
//
// Slabs grow from a few blocks taken from the heap, so that a small table
// holds little, to slabs of 2 MiB mapped on their own and offered to the
// system as huge pages. When the last block comes back every slab goes.
// Free blocks are poisoned under AddressSanitizer, so that a use after free
// is still caught. Used under the lock that guards the file's buffers.
class TMORVATBufferSlabs {
 public:
  static constexpr std::size_t FirstSlabBytes = std::size_t{4} << 10;
  static constexpr std::size_t HugeSlabBytes = std::size_t{2} << 20;
  // The largest block.
  static constexpr std::size_t MaxBlockBytes = FirstSlabBytes;

  TMORVATBufferSlabs() = default;
  ~TMORVATBufferSlabs();
  TMORVATBufferSlabs(const TMORVATBufferSlabs&) = delete;
  TMORVATBufferSlabs& operator=(const TMORVATBufferSlabs&) = delete;

  // A block of at least Size bytes, aligned for any object. Every block has
  // the size the first one was asked for (rounded up to the alignment); a
  // larger Size raises std::bad_alloc.
  void* Take(std::size_t Size);
  // Gives back a block that Take returned.
  void Give(void* Block) noexcept;
  // Lets go of every huge slab whose blocks have all come back (but the one
  // being carved), to the process's pool of huge slabs, where the memory,
  // faulted in already, serves a commit's images or another cache: for a
  // cache that gave back many blocks at once (shrunk to its limit after a
  // transaction grew it), which it does not take again soon. Costs a pass
  // over the free blocks.
  void ReleaseFreeSlabs() noexcept;

  std::size_t LiveBlocks() const { return FLive; }
  // The size of every block, fixed by the first Take; 0 before it.
  std::size_t BlockSize() const { return FBlockSize; }
  std::size_t SlabCount() const { return FSlabs.size(); }

 private:
  struct TFreeBlock {
    TFreeBlock* Next;
  };
  struct TSlab {
    std::byte* Bytes;
    std::size_t Size;
    bool Mapped;  // mapped on its own, else from the heap
  };

  static TSlab MakeSlab(std::size_t Size);
  static void FreeSlab(const TSlab& Slab) noexcept;
  void ReleaseSlabs() noexcept;

  std::size_t FBlockSize = 0;
  TFreeBlock* FFree = nullptr;
  std::vector<TSlab> FSlabs;
  // Bytes of the last slab handed out by bumping.
  std::size_t FCarved = 0;
  std::size_t FLive = 0;
};

// The bytes of a cached buffer that lie in memory of their own (an index
// page's key slots). Sizes from BufferMemoryMinBytes to BufferMemoryMaxBytes
// are rounded up to a whole number of BufferMemoryStep bytes (Bytes becomes
// the size taken), and such blocks given back are kept for the next buffer
// of their size, up to MaxKeptBufferMemory bytes in all: a table's cache
// drops its pages when the table closes, and the heap may hand that memory
// back to the system, so that the next table's pages were faulted in again
// page by page. Shared by the files of the process, under its own lock.
inline constexpr std::size_t BufferMemoryStep = 512;
inline constexpr std::size_t BufferMemoryMinBytes = 1024;
inline constexpr std::size_t BufferMemoryMaxBytes = std::size_t{64} << 10;
inline constexpr std::size_t MaxKeptBufferMemory = std::size_t{64} << 20;
// Memory of at least Bytes, to be freed by delete[] or given back.
std::uint8_t* TakeBufferMemory(std::size_t& Bytes);
// Memory that TakeBufferMemory gave of Bytes (as it set them): kept, or
// freed.
void GiveBufferMemory(std::uint8_t* Memory, std::size_t Bytes) noexcept;
// The bytes kept for reuse.
std::size_t KeptBufferMemory();

// Memory for a large table of one file's cache (its buffers' states, its
// block lookup): from MappedTableBytes up it is mapped on its own, whole
// huge pages offered to the system as such, so that a table grown for a
// large cache is faulted in by the huge page; smaller ones come from the
// heap. A heap grows by the page, each faulted in at its first touch, and
// the heap of a thread that has not yet freed as much (a server's
// connection) has no pages faulted in before: a cache growing by a few
// thousand buffers a request then paid a fault for every hundred of them.
inline constexpr std::size_t MappedTableBytes = std::size_t{64} << 10;
void* AllocateLargeTable(std::size_t Bytes);
void FreeLargeTable(void* Memory, std::size_t Bytes) noexcept;
// The count of elements of ElementBytes each, at least Count, that fill the
// memory AllocateLargeTable gives a table of Count of them: from
// MappedTableBytes up, its whole huge pages.
std::size_t LargeTableRoom(std::size_t Count, std::size_t ElementBytes);

// Memory of HugeChunkBytes in whole huge pages, for a large area of one use
// (the images a commit keeps of what it overwrites, the staging area of its
// writes): taken from, and given back to, the pool that keeps the huge slabs
// of dropped caches, so that memory faulted in once serves the next commit,
// or the next cache that grows, instead of being faulted in again page by
// page. Each chunk is poisoned for the address sanitizer while pooled.
inline constexpr std::size_t HugeChunkBytes = TMORVATBufferSlabs::HugeSlabBytes;
std::uint8_t* TakeHugeChunk();
void GiveHugeChunk(std::uint8_t* Chunk) noexcept;
struct TMORVATHugeChunkGiver {
  void operator()(std::uint8_t* Chunk) const noexcept { GiveHugeChunk(Chunk); }
};
using TMORVATHugeChunk = std::unique_ptr<std::uint8_t[], TMORVATHugeChunkGiver>;

template <class T>
struct TMORVATLargeTableAllocator {
  using value_type = T;
  TMORVATLargeTableAllocator() = default;
  template <class U>
  TMORVATLargeTableAllocator(const TMORVATLargeTableAllocator<U>&) noexcept {}
  T* allocate(std::size_t Count) {
    if (Count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(AllocateLargeTable(Count * sizeof(T)));
  }
  void deallocate(T* Memory, std::size_t Count) noexcept {
    FreeLargeTable(Memory, Count * sizeof(T));
  }
  template <class U>
  bool operator==(const TMORVATLargeTableAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace morvat
