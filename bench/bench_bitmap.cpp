// The sparse record bitmap side by side with a plain bit vector
// (std::vector<std::uint64_t>) doing the same work, and the sparse bitmap's
// memory for scattered bits.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "engine/base/sparse_bitmap.h"

namespace {

using morvat::TMORVATSparseBitmap;

// Bytes the process has taken from malloc, in its heap and in mapped blocks
// (the sparse bitmap keeps its nodes in blocks from malloc).
std::int64_t LiveBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// The peer: a plain vector of 64-bit words with the same 1-based interface.
class PlainBitVector {
 public:
  explicit PlainBitVector(std::int32_t BitCount)
      : FBitCount(BitCount), FWords((static_cast<std::size_t>(BitCount) + 63) / 64) {}
  void SetBit(std::int32_t Value) {
    if (Value < 1 || Value > FBitCount) return;
    const auto i = static_cast<std::uint32_t>(Value - 1);
    FWords[i >> 6] |= std::uint64_t{1} << (i & 63);
  }
  bool BitSet(std::int32_t Value) const {
    if (Value < 1 || Value > FBitCount) return false;
    const auto i = static_cast<std::uint32_t>(Value - 1);
    return (FWords[i >> 6] >> (i & 63)) & 1;
  }
  bool NextBitSet(std::int32_t& Value) const {
    if (Value >= FBitCount) return false;
    std::uint32_t i = Value < 0 ? 0 : static_cast<std::uint32_t>(Value);
    std::size_t w = i >> 6;
    std::uint64_t bits = FWords[w] & (~std::uint64_t{0} << (i & 63));
    while (bits == 0) {
      if (++w == FWords.size()) return false;
      bits = FWords[w];
    }
    Value =
        static_cast<std::int32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)) + 1);
    return true;
  }
  void ClearBit(std::int32_t Value) {
    if (Value < 1 || Value > FBitCount) return;
    const auto i = static_cast<std::uint32_t>(Value - 1);
    FWords[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
  }
  void ClearBits() { std::fill(FWords.begin(), FWords.end(), 0); }
  void SetBits() {
    std::fill(FWords.begin(), FWords.end(), ~std::uint64_t{0});
    if (FBitCount % 64 != 0) FWords.back() >>= 64 - FBitCount % 64;
  }
  bool PriorBitSet(std::int32_t& Value) const {
    if (Value <= 1) return false;
    const std::uint32_t i = static_cast<std::uint32_t>(Value) - 2;
    std::size_t w = i >> 6;
    std::uint64_t bits = FWords[w] & (~std::uint64_t{0} >> (63 - (i & 63)));
    while (bits == 0) {
      if (w == 0) return false;
      bits = FWords[--w];
    }
    Value = static_cast<std::int32_t>(w * 64 + 63 -
                                      static_cast<std::size_t>(std::countl_zero(bits)) + 1);
    return true;
  }

 private:
  std::int32_t FBitCount;
  std::vector<std::uint64_t> FWords;
};

constexpr std::int32_t SetBits = 1000000;

// 1,000,000 distinct bit numbers: spread at random over Range numbers, or
// consecutive from 1 when Range equals their count.
std::vector<std::int32_t> MakeBits(std::int32_t Range, std::uint32_t Seed) {
  std::vector<std::int32_t> bits;
  bits.reserve(SetBits);
  if (Range == SetBits) {
    for (std::int32_t b = 1; b <= SetBits; ++b)
      bits.push_back(b);
    return bits;
  }
  std::vector<bool> used(static_cast<std::size_t>(Range) + 1);
  std::mt19937 random(Seed);
  std::uniform_int_distribution<std::int32_t> pick(1, Range);
  while (static_cast<std::int32_t>(bits.size()) < SetBits) {
    const std::int32_t b = pick(random);
    if (!used[static_cast<std::size_t>(b)]) {
      used[static_cast<std::size_t>(b)] = true;
      bits.push_back(b);
    }
  }
  return bits;
}

template <class Bits>
void Fill(Bits& B, const std::vector<std::int32_t>& Values) {
  for (std::int32_t v : Values)
    B.SetBit(v);
}

// The sparse bitmap as the templates below make it.
struct Sparse : TMORVATSparseBitmap {
  explicit Sparse(std::int32_t BitCount) : TMORVATSparseBitmap(false) { SetBitCount(BitCount); }
};

// ---- NextBitSet / PriorBitSet over 1,000,000 set bits; Arg = range ----

template <class Bits, bool Forward>
void Walk(benchmark::State& State) {
  const auto range = static_cast<std::int32_t>(State.range(0));
  Bits b(range);
  Fill(b, MakeBits(range, 1));
  for (auto _ : State) {
    std::int64_t n = 0;
    if (Forward) {
      for (std::int32_t v = 0; b.NextBitSet(v);)
        ++n;
    } else {
      for (std::int32_t v = range + 1; b.PriorBitSet(v);)
        ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  State.SetItemsProcessed(State.iterations() * SetBits);
}

void BM_NextBitSet_Sparse(benchmark::State& State) {
  Walk<Sparse, true>(State);
}
void BM_NextBitSet_Vector(benchmark::State& State) {
  Walk<PlainBitVector, true>(State);
}
void BM_PriorBitSet_Sparse(benchmark::State& State) {
  Walk<Sparse, false>(State);
}
void BM_PriorBitSet_Vector(benchmark::State& State) {
  Walk<PlainBitVector, false>(State);
}

// ---- SetBit into a new bitmap and BitSet probes at random; Arg = range ----
// A sixteenth of the range is set, at random; the probes are 1,000,000 random
// numbers of the range (about one in sixteen set).

std::vector<std::int32_t> RandomBits(std::int32_t Range, std::int32_t Count, std::uint32_t Seed) {
  std::vector<std::int32_t> bits(static_cast<std::size_t>(Count));
  std::mt19937 random(Seed);
  std::uniform_int_distribution<std::int32_t> pick(1, Range);
  for (auto& b : bits)
    b = pick(random);
  return bits;
}

template <class Bits>
void SetRandom(benchmark::State& State) {
  const auto range = static_cast<std::int32_t>(State.range(0));
  const auto bits = RandomBits(range, range / 16, 2);
  for (auto _ : State) {
    Bits b(range);
    Fill(b, bits);
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(State.iterations() * static_cast<std::int64_t>(bits.size()));
}

// The same into a bitmap that is cleared and rebuilt, as a cursor rebuilds its
// filter bitmap: a non-minimal sparse bitmap keeps the memory of its nodes.
template <class Bits>
void RebuildRandom(benchmark::State& State) {
  const auto range = static_cast<std::int32_t>(State.range(0));
  const auto bits = RandomBits(range, range / 16, 2);
  Bits b(range);
  Fill(b, bits);
  for (auto _ : State) {
    b.ClearBits();
    Fill(b, bits);
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(State.iterations() * static_cast<std::int64_t>(bits.size()));
}

template <class Bits>
void TestRandom(benchmark::State& State) {
  const auto range = static_cast<std::int32_t>(State.range(0));
  Bits b(range);
  Fill(b, RandomBits(range, range / 16, 2));
  const auto probes = RandomBits(range, SetBits, 3);
  for (auto _ : State) {
    std::int64_t hits = 0;
    for (std::int32_t p : probes)
      hits += b.BitSet(p);
    benchmark::DoNotOptimize(hits);
  }
  State.SetItemsProcessed(State.iterations() * SetBits);
}

// From all bits set, a sixteenth of the range cleared at random, as a filter
// clears the records that fail it.
template <class Bits>
void ClearRandom(benchmark::State& State) {
  const auto range = static_cast<std::int32_t>(State.range(0));
  const auto bits = RandomBits(range, range / 16, 2);
  Bits b(range);
  for (auto _ : State) {
    State.PauseTiming();
    b.SetBits();
    State.ResumeTiming();
    for (std::int32_t v : bits)
      b.ClearBit(v);
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(State.iterations() * static_cast<std::int64_t>(bits.size()));
}

void BM_SetBitRandom_Sparse(benchmark::State& State) {
  SetRandom<Sparse>(State);
}
void BM_SetBitRandom_Vector(benchmark::State& State) {
  SetRandom<PlainBitVector>(State);
}
void BM_RebuildRandom_Sparse(benchmark::State& State) {
  RebuildRandom<Sparse>(State);
}
void BM_RebuildRandom_Vector(benchmark::State& State) {
  RebuildRandom<PlainBitVector>(State);
}
void BM_ClearBitRandom_Sparse(benchmark::State& State) {
  ClearRandom<Sparse>(State);
}
void BM_ClearBitRandom_Vector(benchmark::State& State) {
  ClearRandom<PlainBitVector>(State);
}
void BM_BitSetRandom_Sparse(benchmark::State& State) {
  TestRandom<Sparse>(State);
}
void BM_BitSetRandom_Vector(benchmark::State& State) {
  TestRandom<PlainBitVector>(State);
}

// ---- SetBit of bits 1..1,000,000 in order into a new bitmap ----

void BM_SetBitInOrder_Sparse(benchmark::State& State) {
  for (auto _ : State) {
    Sparse b(SetBits);
    for (std::int32_t v = 1; v <= SetBits; ++v)
      b.SetBit(v);
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(State.iterations() * SetBits);
}
void BM_SetBitInOrder_Vector(benchmark::State& State) {
  for (auto _ : State) {
    PlainBitVector b(SetBits);
    for (std::int32_t v = 1; v <= SetBits; ++v)
      b.SetBit(v);
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(State.iterations() * SetBits);
}

// ---- memory of k scattered bits over 1..2^31 - 1; Arg = k ----

void BM_Memory_ScatteredBits(benchmark::State& State) {
  const auto k = static_cast<std::int32_t>(State.range(0));
  std::mt19937 random(4);
  std::uniform_int_distribution<std::int32_t> pick(1, 0x7FFFFFFF);
  std::vector<std::int32_t> bits(static_cast<std::size_t>(k));
  for (auto& b : bits)
    b = pick(random);
  std::int64_t bytes = 0;
  for (auto _ : State) {
    const std::int64_t before = LiveBytes();
    TMORVATSparseBitmap b(true);
    b.SetBitCount(0x7FFFFFFF);
    Fill(b, bits);
    bytes = LiveBytes() - before;
    benchmark::DoNotOptimize(b.TotalBitsSet());
  }
  State.counters["bytes"] = static_cast<double>(bytes);
  State.counters["bytes_per_bit"] = static_cast<double>(bytes) / k;
  State.counters["vector_bytes"] = (0x7FFFFFFF + 63.0) / 64 * 8;  // the same bits in a plain vector
}

constexpr std::int64_t Spread = 10000000;  // 1,000,000 random bits of 10,000,000
constexpr std::int64_t Run = SetBits;      // bits 1..1,000,000

BENCHMARK(BM_NextBitSet_Sparse)->Arg(Spread)->Arg(Run)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NextBitSet_Vector)->Arg(Spread)->Arg(Run)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PriorBitSet_Sparse)->Arg(Spread)->Arg(Run)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PriorBitSet_Vector)->Arg(Spread)->Arg(Run)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetBitRandom_Sparse)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetBitRandom_Vector)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildRandom_Sparse)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildRandom_Vector)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BitSetRandom_Sparse)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BitSetRandom_Vector)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClearBitRandom_Sparse)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClearBitRandom_Vector)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetBitInOrder_Sparse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetBitInOrder_Vector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory_ScatteredBits)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
