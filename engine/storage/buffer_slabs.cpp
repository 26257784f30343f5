#include "engine/storage/buffer_slabs.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "engine/base/sanitizer_poison.h"

namespace morvat {

namespace {

constexpr std::size_t BlockAlignment = alignof(std::max_align_t);
constexpr std::size_t HugePage = TMORVATBufferSlabs::HugeSlabBytes;

std::size_t WholeHugePages(std::size_t Bytes) {
  return (Bytes + HugePage - 1) / HugePage * HugePage;
}

// Whole huge pages, aligned to them: only an aligned range can be one. A
// huge page more is mapped and the aligned part cut out of it.
std::byte* MapHugePages(std::size_t Bytes) {
  const std::size_t size = WholeHugePages(Bytes);
  const std::size_t mapped = size + HugePage;
  void* area = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(area);
  const std::uintptr_t aligned = (start + HugePage - 1) & ~(HugePage - 1);
  if (aligned > start) munmap(area, aligned - start);
  const std::uintptr_t end = aligned + size;
  if (start + mapped > end) munmap(reinterpret_cast<void*>(end), start + mapped - end);
  // Only advice: without huge pages the range is made of the usual pages.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<std::byte*>(aligned);
}

void UnmapHugePages(void* Memory, std::size_t Bytes) noexcept {
  munmap(Memory, WholeHugePages(Bytes));
}

// Huge slabs whose cache was dropped (its table closed), kept for the next
// cache that grows, up to MaxPooledSlabs of them: memory mapped afresh is
// zeroed by the system page by page at its first touch, which costs as much
// as filling the cache again from the file's bytes. Shared by the files of
// every session of the process, under its own lock.
class TSlabPool {
 public:
  static constexpr std::size_t MaxPooledSlabs = 32;

  ~TSlabPool() {
    for (std::byte* slab : FSlabs) {
      MORVAT_UNPOISON(slab, HugePage);
      UnmapHugePages(slab, HugePage);
    }
  }
  // A pooled slab, or null when there is none.
  std::byte* Take() noexcept {
    const std::lock_guard<std::mutex> lock(FLock);
    if (FSlabs.empty()) return nullptr;
    std::byte* slab = FSlabs.back();
    FSlabs.pop_back();
    return slab;
  }
  // False when the pool is full (the caller unmaps the slab).
  bool Give(std::byte* Slab) noexcept {
    const std::lock_guard<std::mutex> lock(FLock);
    if (FSlabs.size() == MaxPooledSlabs) return false;
    FSlabs.push_back(Slab);
    return true;
  }

 private:
  std::mutex FLock;
  std::vector<std::byte*> FSlabs = [] {
    std::vector<std::byte*> slabs;
    slabs.reserve(MaxPooledSlabs);
    return slabs;
  }();
};

TSlabPool& SlabPool() {
  static TSlabPool pool;
  return pool;
}

// The smaller slabs a cache grows through on its way to huge ones (each four
// times the last, from FirstSlabBytes), kept alike when their cache is
// dropped: those of a few hundred kilobytes and more come mapped on their
// own from the heap and go back to the system when freed, so that a table
// filled and dropped again and again (a query's result) faulted them in page
// by page every time. At most MaxPooledSmallSlabs of each size.
class TSmallSlabPool {
 public:
  static constexpr std::size_t MaxPooledSmallSlabs = 4;
  static constexpr std::size_t Sizes = 5;

  ~TSmallSlabPool() {
    for (std::size_t size = 0; size < Sizes; ++size) {
      for (std::size_t i = 0; i < FCounts[size]; ++i) {
        MORVAT_UNPOISON(FSlabs[size][i], SizeOf(size));
        ::operator delete (FSlabs[size][i], std::align_val_t{BlockAlignment});
      }
    }
  }
  // A pooled slab of Bytes, or null when there is none.
  std::byte* Take(std::size_t Bytes) noexcept {
    const std::size_t size = IndexOf(Bytes);
    if (size == Sizes) return nullptr;
    const std::lock_guard<std::mutex> lock(FLock);
    return FCounts[size] == 0 ? nullptr : FSlabs[size][--FCounts[size]];
  }
  // False when the pool holds no slabs of the size or is full of them.
  bool Give(std::byte* Slab, std::size_t Bytes) noexcept {
    const std::size_t size = IndexOf(Bytes);
    if (size == Sizes) return false;
    const std::lock_guard<std::mutex> lock(FLock);
    if (FCounts[size] == MaxPooledSmallSlabs) return false;
    FSlabs[size][FCounts[size]++] = Slab;
    return true;
  }

 private:
  static std::size_t SizeOf(std::size_t Index) {
    return TMORVATBufferSlabs::FirstSlabBytes << (2 * Index);
  }
  static std::size_t IndexOf(std::size_t Bytes) {
    for (std::size_t size = 0; size < Sizes; ++size)
      if (SizeOf(size) == Bytes) return size;
    return Sizes;
  }

  std::mutex FLock;
  std::byte* FSlabs[Sizes][MaxPooledSmallSlabs] = {};
  std::size_t FCounts[Sizes] = {};
};
static_assert((TMORVATBufferSlabs::FirstSlabBytes << (2 * TSmallSlabPool::Sizes)) >= HugePage);

TSmallSlabPool& SmallSlabPool() {
  static TSmallSlabPool pool;
  return pool;
}

// The blocks of TakeBufferMemory's sizes given back, a list per size
// linked through the blocks' first bytes.
class TBufferMemoryPool {
 public:
  static constexpr std::size_t Sizes = BufferMemoryMaxBytes / BufferMemoryStep;

  ~TBufferMemoryPool() {
    for (std::size_t size = 0; size < Sizes; ++size) {
      while (FFree[size] != nullptr) {
        TFreeBlock* block = FFree[size];
        MORVAT_UNPOISON(block, SizeOf(size));
        FFree[size] = block->Next;
        delete[] reinterpret_cast<std::uint8_t*>(block);
      }
    }
  }
  // Whether blocks of Bytes (rounded) are kept.
  static bool Kept(std::size_t Bytes) {
    return Bytes >= BufferMemoryMinBytes && Bytes <= BufferMemoryMaxBytes;
  }
  // A kept block of Bytes (rounded, Kept), or null.
  std::uint8_t* Take(std::size_t Bytes) noexcept {
    const std::size_t size = IndexOf(Bytes);
    const std::lock_guard<std::mutex> lock(FLock);
    TFreeBlock* block = FFree[size];
    if (block == nullptr) return nullptr;
    MORVAT_UNPOISON(block, Bytes);
    FFree[size] = block->Next;
    FKept -= Bytes;
    return reinterpret_cast<std::uint8_t*>(block);
  }
  // False when the pool is full.
  bool Give(std::uint8_t* Memory, std::size_t Bytes) noexcept {
    const std::size_t size = IndexOf(Bytes);
    const std::lock_guard<std::mutex> lock(FLock);
    if (FKept + Bytes > MaxKeptBufferMemory) return false;
    auto* block = reinterpret_cast<TFreeBlock*>(Memory);
    block->Next = FFree[size];
    FFree[size] = block;
    FKept += Bytes;
    MORVAT_POISON(Memory, Bytes);
    return true;
  }
  std::size_t KeptBytes() {
    const std::lock_guard<std::mutex> lock(FLock);
    return FKept;
  }

 private:
  struct TFreeBlock {
    TFreeBlock* Next;
  };
  static std::size_t SizeOf(std::size_t Index) { return (Index + 1) * BufferMemoryStep; }
  static std::size_t IndexOf(std::size_t Bytes) { return Bytes / BufferMemoryStep - 1; }

  std::mutex FLock;
  TFreeBlock* FFree[Sizes] = {};
  std::size_t FKept = 0;
};

TBufferMemoryPool& BufferMemoryPool() {
  static TBufferMemoryPool pool;
  return pool;
}

}  // namespace

TMORVATBufferSlabs::~TMORVATBufferSlabs() {
  ReleaseSlabs();
}

std::uint8_t* TakeBufferMemory(std::size_t& Bytes) {
  const std::size_t rounded = (Bytes + BufferMemoryStep - 1) / BufferMemoryStep * BufferMemoryStep;
  if (Bytes < BufferMemoryMinBytes || !TBufferMemoryPool::Kept(rounded))
    return new std::uint8_t[Bytes];
  Bytes = rounded;
  if (std::uint8_t* kept = BufferMemoryPool().Take(rounded); kept != nullptr) return kept;
  return new std::uint8_t[rounded];
}

void GiveBufferMemory(std::uint8_t* Memory, std::size_t Bytes) noexcept {
  if (Memory == nullptr) return;
  if (TBufferMemoryPool::Kept(Bytes) && Bytes % BufferMemoryStep == 0 &&
      BufferMemoryPool().Give(Memory, Bytes))
    return;
  delete[] Memory;
}

std::size_t KeptBufferMemory() {
  return BufferMemoryPool().KeptBytes();
}

void* AllocateLargeTable(std::size_t Bytes) {
  if (Bytes >= MappedTableBytes) return MapHugePages(Bytes);
  return ::operator new(Bytes);
}

void FreeLargeTable(void* Memory, std::size_t Bytes) noexcept {
  if (Memory == nullptr) return;
  if (Bytes >= MappedTableBytes)
    UnmapHugePages(Memory, Bytes);
  else
    ::operator delete(Memory);
}

std::uint8_t* TakeHugeChunk() {
  std::byte* chunk = SlabPool().Take();
  if (chunk == nullptr) chunk = MapHugePages(HugeChunkBytes);
  MORVAT_UNPOISON(chunk, HugeChunkBytes);
  return reinterpret_cast<std::uint8_t*>(chunk);
}

void GiveHugeChunk(std::uint8_t* Chunk) noexcept {
  if (Chunk == nullptr) return;
  auto* chunk = reinterpret_cast<std::byte*>(Chunk);
  MORVAT_POISON(chunk, HugeChunkBytes);
  if (SlabPool().Give(chunk)) return;
  MORVAT_UNPOISON(chunk, HugeChunkBytes);
  UnmapHugePages(chunk, HugeChunkBytes);
}

std::size_t LargeTableRoom(std::size_t Count, std::size_t ElementBytes) {
  if (ElementBytes == 0 || Count > static_cast<std::size_t>(-1) / ElementBytes / 2) return Count;
  const std::size_t bytes = Count * ElementBytes;
  if (bytes < MappedTableBytes) return Count;
  return WholeHugePages(bytes) / ElementBytes;
}

TMORVATBufferSlabs::TSlab TMORVATBufferSlabs::MakeSlab(std::size_t Size) {
  if (Size < HugeSlabBytes) {
    if (std::byte* pooled = SmallSlabPool().Take(Size); pooled != nullptr)
      return {pooled, Size, false};
    auto* bytes = static_cast<std::byte*>(::operator new (Size, std::align_val_t{BlockAlignment}));
    return {bytes, Size, false};
  }
  if (Size == HugeSlabBytes) {
    if (std::byte* pooled = SlabPool().Take(); pooled != nullptr) return {pooled, Size, true};
  }
  return {MapHugePages(Size), Size, true};
}

void TMORVATBufferSlabs::FreeSlab(const TSlab& Slab) noexcept {
  if (Slab.Mapped && Slab.Size == HugeSlabBytes) {
    // A pooled slab stays poisoned until it is carved again.
    MORVAT_POISON(Slab.Bytes, Slab.Size);
    if (SlabPool().Give(Slab.Bytes)) return;
  }
  if (!Slab.Mapped) {
    MORVAT_POISON(Slab.Bytes, Slab.Size);
    if (SmallSlabPool().Give(Slab.Bytes, Slab.Size)) return;
  }
  MORVAT_UNPOISON(Slab.Bytes, Slab.Size);
  if (Slab.Mapped)
    UnmapHugePages(Slab.Bytes, Slab.Size);
  else
    ::operator delete (Slab.Bytes, std::align_val_t{BlockAlignment});
}

void TMORVATBufferSlabs::ReleaseSlabs() noexcept {
  for (const TSlab& slab : FSlabs)
    FreeSlab(slab);
  FSlabs.clear();
  FFree = nullptr;
  FCarved = 0;
}

void* TMORVATBufferSlabs::Take(std::size_t Size) {
  if (FBlockSize == 0) {
    FBlockSize =
        std::max((Size + BlockAlignment - 1) / BlockAlignment * BlockAlignment, sizeof(TFreeBlock));
  }
  if (Size > FBlockSize || FBlockSize > FirstSlabBytes) throw std::bad_alloc();
  std::byte* block = nullptr;
  if (FFree != nullptr) {
    MORVAT_UNPOISON(FFree, sizeof(TFreeBlock));
    block = reinterpret_cast<std::byte*>(FFree);
    FFree = FFree->Next;
  } else {
    if (FSlabs.empty() || FCarved + FBlockSize > FSlabs.back().Size) {
      // Each slab four times the last, up to a huge page.
      const std::size_t size =
          FSlabs.empty() ? FirstSlabBytes : std::min(4 * FSlabs.back().Size, HugeSlabBytes);
      FSlabs.reserve(FSlabs.size() + 1);
      FSlabs.push_back(MakeSlab(size));
      MORVAT_POISON(FSlabs.back().Bytes, size);
      FCarved = 0;
    }
    block = FSlabs.back().Bytes + FCarved;
    FCarved += FBlockSize;
  }
  MORVAT_UNPOISON(block, FBlockSize);
  ++FLive;
  return block;
}

void TMORVATBufferSlabs::ReleaseFreeSlabs() noexcept {
  if (FBlockSize == 0 || FFree == nullptr || FSlabs.size() < 2) return;
  // The huge slabs by address (each aligned to a huge page, so a block's
  // slab is the huge page it lies in), with their free blocks counted; the
  // slab being carved stays.
  struct THuge {
    std::uintptr_t Start;
    std::size_t Slab;
    std::size_t Free;
  };
  std::vector<THuge> huge;
  // Which slabs go.
  std::vector<bool> going;
  try {
    huge.reserve(FSlabs.size());
    going.assign(FSlabs.size(), false);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (std::size_t i = 0; i + 1 < FSlabs.size(); ++i) {
    const TSlab& slab = FSlabs[i];
    if (slab.Mapped && slab.Size == HugeSlabBytes)
      huge.push_back({reinterpret_cast<std::uintptr_t>(slab.Bytes), i, 0});
  }
  if (huge.empty()) return;
  std::sort(huge.begin(), huge.end(),
            [](const THuge& A, const THuge& B) { return A.Start < B.Start; });
  const auto hugeOf = [&](const void* Block) -> THuge* {
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(Block) & ~(HugePage - 1);
    const auto it = std::lower_bound(
        huge.begin(), huge.end(), start,
        [](const THuge& Huge, std::uintptr_t Start) { return Huge.Start < Start; });
    return it != huge.end() && it->Start == start ? &*it : nullptr;
  };
  const auto next = [](TFreeBlock* Block) {
    MORVAT_UNPOISON(Block, sizeof(TFreeBlock));
    TFreeBlock* following = Block->Next;
    MORVAT_POISON(Block, sizeof(TFreeBlock));
    return following;
  };
  for (TFreeBlock* block = FFree; block != nullptr; block = next(block)) {
    if (THuge* slab = hugeOf(block); slab != nullptr) ++slab->Free;
  }
  // A slab carved whole holds this many blocks.
  const std::size_t perSlab = HugeSlabBytes / FBlockSize;
  std::size_t goingCount = 0;
  for (const THuge& slab : huge) {
    if (slab.Free == perSlab) {
      going[slab.Slab] = true;
      ++goingCount;
    }
  }
  if (goingCount == 0) return;
  // The free list without the blocks of the slabs that go, in its order.
  TFreeBlock* head = nullptr;
  TFreeBlock* tail = nullptr;
  for (TFreeBlock* block = FFree; block != nullptr;) {
    TFreeBlock* const following = next(block);
    if (const THuge* slab = hugeOf(block); slab == nullptr || !going[slab->Slab]) {
      if (tail == nullptr) {
        head = block;
      } else {
        MORVAT_UNPOISON(tail, sizeof(TFreeBlock));
        tail->Next = block;
        MORVAT_POISON(tail, sizeof(TFreeBlock));
      }
      tail = block;
    }
    block = following;
  }
  if (tail != nullptr) {
    MORVAT_UNPOISON(tail, sizeof(TFreeBlock));
    tail->Next = nullptr;
    MORVAT_POISON(tail, sizeof(TFreeBlock));
  }
  FFree = head;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < FSlabs.size(); ++i) {
    if (going[i])
      FreeSlab(FSlabs[i]);
    else
      FSlabs[kept++] = FSlabs[i];
  }
  FSlabs.resize(kept);
}

void TMORVATBufferSlabs::Give(void* Block) noexcept {
  if (Block == nullptr) return;
  if (--FLive == 0) {
    // The last block: every slab goes.
    ReleaseSlabs();
    return;
  }
  auto* free = static_cast<TFreeBlock*>(Block);
  free->Next = FFree;
  FFree = free;
  MORVAT_POISON(Block, FBlockSize);
}

}  // namespace morvat
