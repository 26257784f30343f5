#include "engine/storage/buffer_slabs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <vector>

namespace morvat {
namespace {

// Enough blocks of a record's size to fill the small slabs and reach slabs
// of huge pages.
constexpr std::size_t RecordBlock = 200;
constexpr std::size_t ManyBlocks = 20'000;

// Every block is its own: blocks taken side by side, from the small slabs
// through the huge ones, are aligned, never overlap, and keep what was
// written into them while the others are written.
TEST(BufferSlabsTest, BlocksAreDistinctAlignedAndKeepTheirBytes) {
  TMORVATBufferSlabs slabs;
  std::vector<std::uint8_t*> blocks;
  for (std::size_t i = 0; i < ManyBlocks; ++i) {
    auto* block = static_cast<std::uint8_t*>(slabs.Take(RecordBlock));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
    std::memset(block, static_cast<int>(i % 251), RecordBlock);
    blocks.push_back(block);
  }
  EXPECT_EQ(slabs.LiveBlocks(), ManyBlocks);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto expected = static_cast<std::uint8_t>(i % 251);
    ASSERT_TRUE(std::all_of(blocks[i], blocks[i] + RecordBlock, [&](std::uint8_t Byte) {
      return Byte == expected;
    })) << i;
  }
  std::vector<std::uint8_t*> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 1; i < sorted.size(); ++i)
    ASSERT_GE(sorted[i] - sorted[i - 1], static_cast<std::ptrdiff_t>(RecordBlock));
  for (std::uint8_t* block : blocks)
    slabs.Give(block);
}

// A block given back is the next one taken; when the last block comes back
// every slab goes, and blocks are made afresh after that.
TEST(BufferSlabsTest, BlocksGivenBackAreReusedAndTheLastOneReleasesTheSlabs) {
  TMORVATBufferSlabs slabs;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < ManyBlocks; ++i)
    blocks.push_back(slabs.Take(RecordBlock));
  const std::size_t slab_count = slabs.SlabCount();
  EXPECT_GT(slab_count, 1u);

  void* middle = blocks[ManyBlocks / 2];
  slabs.Give(middle);
  EXPECT_EQ(slabs.LiveBlocks(), ManyBlocks - 1);
  EXPECT_EQ(slabs.Take(RecordBlock), middle);
  EXPECT_EQ(slabs.SlabCount(), slab_count);

  for (void* block : blocks)
    slabs.Give(block);
  EXPECT_EQ(slabs.LiveBlocks(), 0u);
  EXPECT_EQ(slabs.SlabCount(), 0u);

  void* again = slabs.Take(RecordBlock);
  EXPECT_EQ(slabs.SlabCount(), 1u);
  slabs.Give(again);
}

// The huge slabs of a cache that went are kept for the next cache that
// grows: its blocks past the small slabs lie in that memory, and blocks of
// the other slabs' sizes are carved from it just as well.
TEST(BufferSlabsTest, HugeSlabsOfACacheThatWentServeTheNextCache) {
  std::set<std::uintptr_t> huge;
  {
    TMORVATBufferSlabs first;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < ManyBlocks; ++i)
      blocks.push_back(first.Take(RecordBlock));
    // The last block lies in a huge slab (the first slabs hold far fewer).
    huge.insert(reinterpret_cast<std::uintptr_t>(blocks.back()) &
                ~(TMORVATBufferSlabs::HugeSlabBytes - 1));
    for (void* block : blocks)
      first.Give(block);
  }
  TMORVATBufferSlabs second;
  std::vector<std::uint8_t*> blocks;
  for (std::size_t i = 0; i < ManyBlocks; ++i) {
    auto* block = static_cast<std::uint8_t*>(second.Take(RecordBlock / 2));
    std::memset(block, 0x5A, RecordBlock / 2);
    blocks.push_back(block);
  }
  EXPECT_EQ(huge.count(reinterpret_cast<std::uintptr_t>(blocks.back()) &
                       ~(TMORVATBufferSlabs::HugeSlabBytes - 1)),
            1u);
  for (std::uint8_t* block : blocks)
    second.Give(block);
}

// A cache that gave back many blocks lets go of its huge slabs that hold
// none in use (but the one being carved) to the process's pool, from which
// the next huge chunk is taken, faulted in already; the blocks still in use
// keep their bytes, and the free blocks of the slabs kept are taken again
// before anything new is carved.
TEST(BufferSlabsTest, HugeSlabsWithNoBlockInUseGoToThePool) {
  constexpr std::uintptr_t HugeMask = ~(TMORVATBufferSlabs::HugeSlabBytes - 1);
  // The pool emptied first, so that what it gives next comes from here.
  std::vector<TMORVATHugeChunk> drained;
  for (std::size_t i = 0; i < 32; ++i)
    drained.emplace_back(TakeHugeChunk());

  TMORVATBufferSlabs slabs;
  std::vector<std::uint8_t*> blocks;
  // The huge slabs in the order carved, with their blocks.
  std::vector<std::uintptr_t> huge;
  std::map<std::uintptr_t, std::vector<std::size_t>> inHuge;
  while (huge.size() < 5) {
    auto* block = static_cast<std::uint8_t*>(slabs.Take(RecordBlock));
    std::memset(block, static_cast<int>(blocks.size() % 251), RecordBlock);
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block) & HugeMask;
    if (blocks.size() > 20'000 && (huge.empty() || huge.back() != start)) huge.push_back(start);
    if (!huge.empty() && huge.back() == start) inHuge[start].push_back(blocks.size());
    blocks.push_back(block);
  }
  // The first huge slab is whole only from 20,000 blocks on: from its
  // second carved block on the lists are complete for the slabs after it.
  const std::size_t slabCount = slabs.SlabCount();
  std::set<std::size_t> given;
  const auto give = [&](std::size_t I) {
    slabs.Give(blocks[I]);
    given.insert(I);
  };
  // Slabs 2 and 4 wholly, half of slab 3, a few blocks of the small slabs
  // and of the slab being carved (5).
  for (const std::size_t i : inHuge[huge[1]])
    give(i);
  for (const std::size_t i : inHuge[huge[3]])
    give(i);
  for (std::size_t k = 0; k < inHuge[huge[2]].size(); k += 2)
    give(inHuge[huge[2]][k]);
  for (const std::size_t i : {std::size_t{3}, std::size_t{500}, inHuge[huge[4]].front()})
    give(i);
  slabs.ReleaseFreeSlabs();
  EXPECT_EQ(slabs.SlabCount(), slabCount - 2);
  EXPECT_EQ(slabs.LiveBlocks(), blocks.size() - given.size());

  // The pool gives them out next.
  std::set<std::uintptr_t> pooled;
  for (int i = 0; i < 2; ++i) {
    drained.emplace_back(TakeHugeChunk());
    pooled.insert(reinterpret_cast<std::uintptr_t>(drained.back().get()));
  }
  EXPECT_EQ(pooled, (std::set<std::uintptr_t>{huge[1], huge[3]}));

  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (given.count(i) != 0) continue;
    const auto expected = static_cast<std::uint8_t>(i % 251);
    ASSERT_TRUE(std::all_of(blocks[i], blocks[i] + RecordBlock, [&](std::uint8_t Byte) {
      return Byte == expected;
    })) << i;
  }
  // The free blocks left are taken again before anything is carved.
  std::set<std::uint8_t*> free;
  for (const std::size_t i : given) {
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(blocks[i]) & HugeMask;
    if (start != huge[1] && start != huge[3]) free.insert(blocks[i]);
  }
  for (std::size_t k = 0; k < free.size(); ++k) {
    auto* block = static_cast<std::uint8_t*>(slabs.Take(RecordBlock));
    ASSERT_EQ(free.count(block), 1u) << k;
    std::memset(block, 0x77, RecordBlock);
  }
  EXPECT_EQ(slabs.SlabCount(), slabCount - 2);
  EXPECT_EQ(slabs.LiveBlocks(), blocks.size() - 2 * inHuge[huge[1]].size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(blocks[i]) & HugeMask;
    if (start != huge[1] && start != huge[3]) slabs.Give(blocks[i]);
  }
  EXPECT_EQ(slabs.SlabCount(), 0u);
}

// The blocks have the size the first one was asked for: a larger one is
// refused, a smaller one served.
TEST(BufferSlabsTest, ABlockLargerThanTheFirstIsRefused) {
  TMORVATBufferSlabs slabs;
  void* first = slabs.Take(RecordBlock);
  EXPECT_THROW(slabs.Take(RecordBlock + alignof(std::max_align_t)), std::bad_alloc);
  void* smaller = slabs.Take(RecordBlock / 2);
  EXPECT_NE(smaller, first);
  slabs.Give(smaller);
  slabs.Give(first);
  EXPECT_EQ(slabs.SlabCount(), 0u);
}

// A buffer's own memory given back is taken again by the next buffer of its
// size (sizes rounded up to the step); sizes outside the kept range are
// freed, and what is kept stops at its limit.
TEST(BufferMemoryTest, MemoryGivenBackServesTheNextBufferOfItsSize) {
  // Sizes no other buffer of the process asks for while the test runs.
  std::size_t size = 5 * BufferMemoryStep + 1;
  std::uint8_t* first = TakeBufferMemory(size);
  EXPECT_EQ(size, 6 * BufferMemoryStep);
  std::memset(first, 0x5A, size);
  const std::size_t kept = KeptBufferMemory();
  GiveBufferMemory(first, size);
  EXPECT_EQ(KeptBufferMemory(), kept + size);
  std::size_t again = 6 * BufferMemoryStep - 7;
  EXPECT_EQ(TakeBufferMemory(again), first);
  EXPECT_EQ(again, size);
  EXPECT_EQ(KeptBufferMemory(), kept);
  GiveBufferMemory(first, again);

  for (std::size_t odd : {std::size_t{100}, BufferMemoryMinBytes - 1, BufferMemoryMaxBytes + 1}) {
    SCOPED_TRACE(odd);
    std::size_t taken = odd;
    std::uint8_t* memory = TakeBufferMemory(taken);
    EXPECT_EQ(taken, odd);
    const std::size_t before = KeptBufferMemory();
    GiveBufferMemory(memory, taken);
    EXPECT_EQ(KeptBufferMemory(), before);
  }

  std::vector<std::uint8_t*> blocks;
  std::size_t largest = BufferMemoryMaxBytes;
  const std::size_t count = MaxKeptBufferMemory / largest + 2;
  for (std::size_t i = 0; i < count; ++i)
    blocks.push_back(TakeBufferMemory(largest));
  for (std::uint8_t* block : blocks)
    GiveBufferMemory(block, largest);
  EXPECT_LE(KeptBufferMemory(), MaxKeptBufferMemory);
  EXPECT_GT(KeptBufferMemory() + largest, MaxKeptBufferMemory);
}

// Tables of the cache grow through the allocator from the heap into mapped
// huge pages and back, their contents moving with them.
TEST(LargeTableAllocatorTest, ATableKeepsItsEntriesAsItGrowsPastTheHeap) {
  struct TEntry {
    std::int32_t Number;
    std::int32_t Slot;
  };
  std::vector<TEntry, TMORVATLargeTableAllocator<TEntry>> table;
  const std::size_t count = 3 * TMORVATBufferSlabs::HugeSlabBytes / sizeof(TEntry);
  for (std::size_t i = 0; i < count; ++i)
    table.push_back({static_cast<std::int32_t>(i), static_cast<std::int32_t>(~i)});
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(table.data()) % TMORVATBufferSlabs::HugeSlabBytes, 0u);
  for (std::size_t i = 0; i < count; i += 4099) {
    ASSERT_EQ(table[i].Number, static_cast<std::int32_t>(i));
    ASSERT_EQ(table[i].Slot, static_cast<std::int32_t>(~i));
  }
  table.resize(10);
  table.shrink_to_fit();
  EXPECT_EQ(table[9].Number, 9);
}

// A table from MappedTableBytes up is mapped as whole huge pages, and the
// room it is given fills them: grown to that room it does not move, and
// every element of it can be written. Below, the room is the count asked.
TEST(LargeTableAllocatorTest, ATableGivenItsRoomFillsItsHugePagesWithoutMoving) {
  struct TState {
    std::uint64_t Tick;
    std::int32_t Number;
    std::int32_t Slot;
    std::uint8_t Flags[24];
  };
  constexpr std::size_t Huge = TMORVATBufferSlabs::HugeSlabBytes;
  EXPECT_EQ(LargeTableRoom(10, sizeof(TState)), 10u);
  EXPECT_EQ(LargeTableRoom(MappedTableBytes / sizeof(TState) - 1, sizeof(TState)),
            MappedTableBytes / sizeof(TState) - 1);
  for (const std::size_t count :
       {MappedTableBytes / sizeof(TState) + 1, Huge / sizeof(TState) + 1}) {
    SCOPED_TRACE(count);
    const std::size_t room = LargeTableRoom(count, sizeof(TState));
    // As many as the whole huge pages of the table's mapping hold.
    const std::size_t mapped = (count * sizeof(TState) + Huge - 1) / Huge * Huge;
    EXPECT_GE(room, count);
    EXPECT_LE(room * sizeof(TState), mapped);
    EXPECT_GT((room + 1) * sizeof(TState), mapped);
    std::vector<TState, TMORVATLargeTableAllocator<TState>> table;
    table.reserve(room);
    const TState* const data = table.data();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % Huge, 0u);
    for (std::size_t i = 0; i < room; ++i)
      table.push_back({i, static_cast<std::int32_t>(i), static_cast<std::int32_t>(~i), {}});
    EXPECT_EQ(table.data(), data);
    EXPECT_EQ(table.back().Tick, room - 1);
  }
}

}  // namespace
}  // namespace morvat
