/*
 * Tests two bitmap classes, a sparse one kept as a tree of 256-way nodes and a dense one of 32-bit
 * words, by applying each operation to a bitmap and to a simple reference side by side and
 * comparing what both report. The sparse bitmap is paired with an ordered set and the dense one
 * with a vector of booleans, and a seeded generator picks operations and bit numbers that cluster
 * around node borders and range limits. For the sparse bitmap a recursive walk also checks the
 * tree itself, since a damaged tree can still give right answers for a while. Fixed cases then pin
 * down exact results at the borders, memory use and the largest count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/bitmap.h"
#include "engine/base/sparse_bitmap.h"
#include "platform/rtl/exceptions.h"

namespace morvat {

// Walks a sparse bitmap's tree and checks its structure: presence bits that
// match non-empty children, no empty nodes in the tree, no bits above
// BitCount, every pool node in use reachable from the root exactly once, and
// the empty node of each pool untouched. Counts the nodes and the bytes.
class SparseBitmapTestAccess {
 public:
  // Nodes counts inner nodes and leaves together, the root included, so an empty sparse bitmap is
  // expected to show 1. Fault keeps only the first problem found, because later ones are often its
  // consequences.
  struct Shape {
    std::int64_t Nodes = 0;
    std::size_t Bytes = 0;  // the memory of the pools' nodes
    std::string Fault;      // empty when the tree is sound
  };

  // Collects the references of all nodes met on the way down from the root, then compares the size
  // of each set with the number of nodes its pool says are in use. A node that is in use but
  // cannot be reached makes the set smaller than that number.
  static Shape Inspect(const TMORVATSparseBitmap& Bitmap) {
    Shape shape;
    shape.Bytes = Bitmap.FNodePool.Capacity() * sizeof(TMORVATSparseBitmapNode) +
                  Bitmap.FLeafPool.Capacity() * sizeof(TMORVATSparseBitmapLeaf);
    std::set<std::uint32_t> nodes;
    std::set<std::uint32_t> leaves;
    // A root at level 3 is itself a leaf, so it has a different reference from a root that is an
    // inner node, and Walk must look it up in the leaf pool.
    Walk(Bitmap,
         Bitmap.FRootLevel == 3 ? TMORVATSparseBitmap::LeafRoot : TMORVATSparseBitmap::NodeRoot,
         Bitmap.FRootLevel, 0, nodes, leaves, shape);
    // Faults found by Walk are already stored by now and carry a level and base, so these more
    // general ones do not replace them.
    auto fault = [&](const std::string& What) {
      if (shape.Fault.empty()) shape.Fault = What;
    };
    if (nodes.size() != Bitmap.FNodePool.Used()) fault("inner nodes lost or shared");
    if (leaves.size() != Bitmap.FLeafPool.Used()) fault("leaves lost or shared");
    // The inner-node pool may have no memory at all, hence the capacity test before entry 0 is
    // read. The leaf pool is read without one, so entry 0 must exist there even in a new bitmap.
    if (Bitmap.FNodePool.Capacity() > 0 && !Zero(*Bitmap.FNodePool.At(0)))
      fault("empty inner node written");
    if (!Zero(*Bitmap.FLeafPool.At(0))) fault("empty leaf written");
    return shape;
  }

 private:
  template <class T>
  static bool Zero(const T& Node) {
    // Compares raw bytes over the full size of the node, so the one helper serves inner nodes and
    // leaves alike.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&Node);
    return std::all_of(bytes, bytes + sizeof(T), [](unsigned char b) { return b == 0; });
  }
  static bool Bit(const std::uint64_t* Map, int I) { return (Map[I / 64] >> (I % 64)) & 1; }

  // Returns the number of bits set below the node.
  static std::int64_t Walk(const TMORVATSparseBitmap& Bitmap, std::uint32_t Ref, std::int32_t Level,
                           std::uint64_t Base, std::set<std::uint32_t>& Nodes,
                           std::set<std::uint32_t>& Leaves, Shape& S) {
    // Counted on entry, before the checks for duplicates, so a node reached twice adds two here
    // but only one to its set.
    ++S.Nodes;
    auto fault = [&](const std::string& What) {
      if (S.Fault.empty())
        S.Fault = What + " at level " + std::to_string(Level) + " base " + std::to_string(Base);
    };
    // Children with reference 0 are skipped further down, so this can only fire for the root.
    if (Ref == 0) fault("the empty node used as a node");
    if (Level == 3) {
      if (!Leaves.insert(Ref).second) fault("leaf reached twice");
      const std::uint64_t* map = Bitmap.FLeafPool.At(Ref)->FBitmap;
      std::int64_t bits = 0;
      for (int i = 0; i < 256; ++i) {
        if (!Bit(map, i)) continue;
        ++bits;
        // Positions in the tree count from 0 while bit numbers count from 1, so position p holds
        // bit p + 1 and the last valid position is BitCount - 1. With 1000 bits the leaf at base
        // 768 may use i up to 231, which is bit 1000; i = 232 is a fault.
        if (Base + static_cast<std::uint64_t>(i) >= static_cast<std::uint64_t>(Bitmap.BitCount()))
          fault("bit above BitCount");
      }
      return bits;
    }
    if (!Nodes.insert(Ref).second) fault("inner node reached twice");
    const TMORVATSparseBitmapNode& node = *Bitmap.FNodePool.At(Ref);
    // Positions covered by one child: 2^24 below level 0, 65536 below level 1, and 256, a single
    // leaf, below level 2.
    const std::uint64_t childSpan = std::uint64_t{1} << (24 - 8 * Level);
    std::int64_t total = 0;
    for (int c = 0; c < 256; ++c) {
      const std::uint32_t child = node.FNodes[c];
      if (child == 0) {
        // A search that trusts this presence bit would descend into the shared empty node and find
        // nothing there.
        if (Bit(node.FBitmap, c)) fault("presence bit without child");
        continue;
      }
      const std::int64_t bits =
          Walk(Bitmap, child, Level + 1, Base + childSpan * static_cast<std::uint64_t>(c), Nodes,
               Leaves, S);
      if (Bit(node.FBitmap, c) != (bits > 0)) fault("presence bit does not match child");
      // Needed beside the check above: an emptied child whose presence bit is also clear is
      // consistent with its parent, yet it should have been unlinked and returned to its pool.
      if (bits == 0) fault("empty node kept in the tree");
      total += bits;
    }
    return total;
  }
};

namespace {

constexpr std::int32_t MaxInt = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t MinInt = std::numeric_limits<std::int32_t>::min();

using Ref = std::set<std::int32_t>;

// ---------------------------------------------------------------------------
// Reference searches over a std::set, with the guards of the sparse bitmap.

std::optional<std::int32_t> RefNext(const Ref& R, std::int32_t BitCount, std::int32_t Value) {
  // Nothing lies after the last bit, so a start at or beyond BitCount finds nothing.
  if (Value >= BitCount) return std::nullopt;
  // upper_bound gives the first bit strictly greater than the start, so a search never returns the
  // bit it started from. Negative starts are raised to 0, which makes bit 1 the first candidate.
  auto it = R.upper_bound(std::max(Value, 0));
  if (it == R.end()) return std::nullopt;
  return *it;
}

std::optional<std::int32_t> RefPrior(const Ref& R, std::int32_t Value) {
  if (Value <= 0) return std::nullopt;
  // lower_bound gives the first bit not below Value, so the entry before it is the largest one
  // strictly below. If that is begin(), there is none, which also covers the empty set. A Value
  // far above the last bit yields end(), and the step back lands on the last bit.
  auto it = R.lower_bound(Value);
  if (it == R.begin()) return std::nullopt;
  return *--it;
}

// What a run over several bits leaves behind: the return value, the final position and the running
// count, which continues from the count passed in.
struct BitsResult {
  bool Result;
  std::int32_t Value;
  std::int32_t Passed;
};

// The sparse bitmap's NextBitsSet / PriorBitsSet over a set (true only when
// MaxBits was reached).
BitsResult RefBits(const Ref& R, std::int32_t BitCount, std::int32_t Value, std::int32_t Start,
                   std::int32_t MaxBits, bool Forward) {
  BitsResult r{false, Value, Start};
  // The limit is already met, so the run succeeds without moving. This comes before any search, so
  // it holds even for an empty set.
  if (Start >= MaxBits) return {true, Value, Start};
  std::int32_t v = Value;
  for (;;) {
    const auto next = Forward ? RefNext(R, BitCount, v) : RefPrior(R, v);
    if (!next) return r;
    v = *next;
    // Stored at each step, so a run that ends early still reports the last bit it passed. With
    // bits 5, 9 and 12, a forward run from 0 with a limit of 5 gives false, position 12 and count
    // 3.
    r.Value = v;
    if (++r.Passed >= MaxBits) {
      r.Result = true;
      return r;
    }
  }
}

// ---------------------------------------------------------------------------
// Random bit numbers: clustered (so that leaves fill and empty), uniform,
// on node borders, and out of range.

class BitSource {
 public:
  // The four centres are drawn once and stay fixed, so repeated sets and clears hit the same few
  // leaves. The seed fixes the whole sequence of draws, so a failing step can be reached again.
  BitSource(std::uint32_t Seed, std::int32_t MaxCount) : FRandom(Seed) {
    for (int i = 0; i < 4; ++i)
      FCenters.push_back(Uniform(1, MaxCount));
  }

  // An empty range gives Low without a draw, because the standard distribution requires Low <=
  // High.
  std::int32_t Uniform(std::int32_t Low, std::int32_t High) {
    if (High < Low) return Low;
    return std::uniform_int_distribution<std::int32_t>(Low, High)(FRandom);
  }
  bool Chance(int Percent) { return Uniform(0, 99) < Percent; }

  // A bit number for a bitmap of BitCount bits (may lie outside 1..BitCount).
  std::int32_t Bit(std::int32_t BitCount) {
    // Out of 16 kinds, 0 to 7 lie near a centre, 8 to 11 are uniform, 12 and 13 sit on a border,
    // 14 is at the top of the range and 15 is an extreme value.
    const int kind = Uniform(0, 15);
    if (kind < 8) {
      // Added in 64 bits because a centre near the largest int32 plus 300 would overflow before
      // the clamp.
      const std::int64_t v =
          std::int64_t{FCenters[static_cast<std::size_t>(kind % 4)]} + Uniform(-300, 300);
      // The upper limit is at least 1, since clamp requires its limits in order. With no bits at
      // all the result is 1, which then lies outside the bitmap.
      return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 1, std::max(BitCount, 1)));
    }
    if (kind < 12) return Uniform(1, std::max(BitCount, 1));
    if (kind < 14) {
      // The last bit of a block and the first of the next, counted from 1: 32 and 33 for a dense
      // word, 256 and 257 for a leaf, 65536 and 65537 for a level-2 node, 16777216 and 16777217
      // for a level-1 node.
      static constexpr std::int64_t borders[] = {1,     32,    33,       256,     257,
                                                 65536, 65537, 16777216, 16777217};
      const std::int64_t b = borders[Uniform(0, 8)] + Uniform(-1, 1);
      return static_cast<std::int32_t>(std::clamp<std::int64_t>(b, 1, std::max(BitCount, 1)));
    }
    // The last three bit numbers; for a count of 0 or 1 some of these fall to 0 or below and test
    // the lower guard as well.
    if (kind == 14) return BitCount - Uniform(0, 2);
    static constexpr std::int32_t outside[] = {0, -1, MinInt, MaxInt};
    const std::int32_t o = outside[Uniform(0, 3)];
    // Below the largest count, the top value is replaced by BitCount + 1, the nearest number that
    // must be refused. At the largest count that sum would overflow, and MaxInt is then itself a
    // valid bit.
    return o == MaxInt && BitCount < MaxInt ? BitCount + 1 : o;
  }

  // A search start for a bitmap of BitCount bits.
  std::int32_t Start(std::int32_t BitCount) {
    if (Chance(10)) return Uniform(-3, 0);
    // Starts at the last bit or one beyond it. The largest count has no int32 value beyond it, so
    // only the bit itself is used.
    if (Chance(10)) return BitCount == MaxInt ? MaxInt : BitCount + Uniform(0, 1);
    return Bit(BitCount);
  }

  std::mt19937& Engine() { return FRandom; }

 private:
  std::mt19937 FRandom;
  std::vector<std::int32_t> FCenters;
};

// A sparse bitmap with its reference set.
struct SparseModel {
  // Each method makes the same change in the bitmap and in the set, so the two stay comparable as
  // long as changes go through here. A test that calls Bitmap directly must update Bits, and
  // BitCount where it changes, itself.
  SparseModel(bool Minimal, std::int32_t Count) : Bitmap(Minimal) { SetCount(Count); }

  void SetCount(std::int32_t Count) {
    Bitmap.SetBitCount(Count);
    BitCount = std::max(Count, 0);
    // Erasing the bits above the new count matters for later growth: they must come back as 0. A
    // negative count was taken as 0 above, which empties the set.
    Bits.erase(Bits.upper_bound(BitCount), Bits.end());
  }
  void Set(std::int32_t V) {
    Bitmap.SetBit(V);
    if (V >= 1 && V <= BitCount) Bits.insert(V);
  }
  void Clear(std::int32_t V) {
    Bitmap.ClearBit(V);
    // Needs no range test: Bits holds only valid numbers, and erasing one that is absent does
    // nothing.
    Bits.erase(V);
  }
  // Costs one set entry per bit, so it is meant for moderate counts. Inserting in ascending order
  // with the end as hint keeps each insertion cheap.
  void SetAll() {
    Bitmap.SetBits();
    Bits.clear();
    for (std::int32_t b = 1; b <= BitCount; ++b)
      Bits.insert(Bits.end(), b);
  }

  TMORVATSparseBitmap Bitmap;
  Ref Bits;
  std::int32_t BitCount = 0;
};

// Count is the number of attempts, not of resulting bits: repeated numbers and numbers outside the
// range add nothing.
void FillRandom(SparseModel& M, BitSource& Source, int Count) {
  for (int i = 0; i < Count; ++i)
    M.Set(Source.Bit(M.BitCount));
}

// Compares the whole bitmap with its reference: count, both walks, structure.
void ExpectMatches(SparseModel& M, const std::string& Where) {
  SCOPED_TRACE(Where);
  // A failed ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  ASSERT_EQ(M.Bitmap.BitCount(), M.BitCount);
  ASSERT_EQ(M.Bitmap.TotalBitsSet(), static_cast<std::int32_t>(M.Bits.size()));
  std::vector<std::int32_t> forward;
  // Each search starts strictly after the bit it found last, so starting at 0 covers bit 1 and the
  // loop ends at the first failure.
  for (std::int32_t v = 0; M.Bitmap.NextBitSet(v);)
    forward.push_back(v);
  ASSERT_EQ(forward, std::vector<std::int32_t>(M.Bits.begin(), M.Bits.end()));
  // From the end: BitCount + 1, or for the largest count the top bit by hand.
  std::vector<std::int32_t> backward;
  std::int32_t v = M.BitCount == MaxInt ? MaxInt : M.BitCount + 1;
  if (M.BitCount == MaxInt && M.Bitmap.BitSet(MaxInt)) backward.push_back(MaxInt);
  // The backward search excludes its start, so starting at BitCount itself would miss a set top
  // bit; that is why the start is one higher wherever this fits.
  while (M.Bitmap.PriorBitSet(v))
    backward.push_back(v);
  ASSERT_EQ(backward, std::vector<std::int32_t>(M.Bits.rbegin(), M.Bits.rend()));
  const auto shape = SparseBitmapTestAccess::Inspect(M.Bitmap);
  ASSERT_EQ(shape.Fault, "");
}

// ---------------------------------------------------------------------------
// Sparse bitmap: random operations against the reference.

struct RandomCase {
  // Besides being the initial count, this is the highest count the test ever resizes to, so the
  // decision whether operations on the whole range are affordable holds for all steps.
  std::int32_t BitCount;
  bool Minimal;
  std::uint32_t Seed;
  int Steps;
};

class SparseBitmapRandomTest : public ::testing::TestWithParam<RandomCase> {};

// Runs a weighted mix of operations. Single results are compared at once, while the full
// comparison, which walks all bits, runs only now and then.
TEST_P(SparseBitmapRandomTest, EveryOperationMatchesAReferenceSet) {
  const RandomCase param = GetParam();
  // NOT and SET build every node up to BitCount: only for moderate counts.
  const bool wholeRangeOps = param.BitCount <= 200000;
  BitSource source(param.Seed, param.BitCount);
  SparseModel m(param.Minimal, param.BitCount);
  FillRandom(m, source, 400);
  ASSERT_NO_FATAL_FAILURE(ExpectMatches(m, "after filling"));

  for (int step = 0; step < param.Steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Shares out of 100: 35 set, 25 clear, 7 test a bit, 8 search forward, 7 search backward, 8
    // run over several bits, 3 resize, 5 combine or clear, and 2 invert or fill.
    const int op = source.Uniform(0, 99);
    if (op < 35) {
      m.Set(source.Bit(m.BitCount));
    } else if (op < 60) {
      // Mostly bits that are set, so that leaves and their parents empty.
      if (!m.Bits.empty() && source.Chance(70)) {
        // Takes the first set bit at or above a random number, and wraps round to the lowest set
        // bit when there is none.
        auto it = m.Bits.lower_bound(source.Uniform(1, std::max(m.BitCount, 1)));
        m.Clear(it == m.Bits.end() ? *m.Bits.begin() : *it);
      } else {
        m.Clear(source.Bit(m.BitCount));
      }
    } else if (op < 67) {
      const std::int32_t v = source.Bit(m.BitCount);
      // Out-of-range numbers are never in the set, so for these the bitmap must answer false.
      ASSERT_EQ(m.Bitmap.BitSet(v), m.Bits.count(v) == 1) << v;
    } else if (op < 75) {
      const std::int32_t start = source.Start(m.BitCount);
      std::int32_t v = start;
      const auto expected = RefNext(m.Bits, m.BitCount, start);
      ASSERT_EQ(m.Bitmap.NextBitSet(v), expected.has_value()) << start;
      // On failure the position must be left as it was, which value_or(start) expresses.
      ASSERT_EQ(v, expected.value_or(start)) << start;
    } else if (op < 82) {
      const std::int32_t start = source.Start(m.BitCount);
      std::int32_t v = start;
      const auto expected = RefPrior(m.Bits, start);
      ASSERT_EQ(m.Bitmap.PriorBitSet(v), expected.has_value()) << start;
      ASSERT_EQ(v, expected.value_or(start)) << start;
    } else if (op < 90) {
      const bool forward = op < 86;
      const std::int32_t start = source.Start(m.BitCount);
      // A count above 0 checks that the run adds to what it is given. As the limit may be as low
      // as 0, some runs begin with the limit already met.
      const std::int32_t already = source.Chance(20) ? source.Uniform(0, 3) : 0;
      const std::int32_t maxBits =
          source.Chance(30) ? source.Uniform(0, 3) : source.Uniform(1, 600);
      std::int32_t v = start;
      std::int32_t passed = already;
      const bool result = forward ? m.Bitmap.NextBitsSet(v, passed, maxBits)
                                  : m.Bitmap.PriorBitsSet(v, passed, maxBits);
      const BitsResult expected = RefBits(m.Bits, m.BitCount, start, already, maxBits, forward);
      ASSERT_EQ(result, expected.Result) << start << " max " << maxBits;
      ASSERT_EQ(passed, expected.Passed) << start << " max " << maxBits;
      ASSERT_EQ(v, expected.Value) << start << " max " << maxBits;
    } else if (op < 93) {
      // Shrinking clears the bits above; growing again must not bring them back.
      const std::int32_t count = source.Chance(10) ? source.Uniform(-2, 0)
                                                   : source.Uniform(m.BitCount / 2, param.BitCount);
      m.SetCount(count);
    } else if (op < 98) {
      // The source is of either kind and can have fewer, as many or more bits than the target, so
      // combinations meet trees of differing shape and length.
      SparseModel other(source.Chance(50), std::max(0, param.BitCount - source.Uniform(0, 1000)));
      if (source.Chance(50)) other.SetCount(param.BitCount);
      if (wholeRangeOps && source.Chance(20))
        other.SetAll();
      else
        FillRandom(other, source, source.Uniform(0, 300));
      if (op == 93) {
        m.Bitmap.AndBits(other.Bitmap);
        // Bits that lie above the source's count are absent from its set, so the intersection
        // clears them in the target, as the bitmap must.
        Ref kept;
        std::set_intersection(m.Bits.begin(), m.Bits.end(), other.Bits.begin(), other.Bits.end(),
                              std::inserter(kept, kept.end()));
        m.Bits = std::move(kept);
      } else if (op == 94) {
        m.Bitmap.OrBits(other.Bitmap);
        // Combining keeps the target's count, so bits of a longer source are dropped.
        for (std::int32_t b : other.Bits)
          if (b <= m.BitCount) m.Bits.insert(b);
      } else if (op == 95) {
        m.Bitmap.Assign(other.Bitmap);
        m.Bits = other.Bits;
        m.BitCount = other.BitCount;
      } else if (op == 96) {
        // With itself as the source, each of these must leave the bits alone even though it reads
        // and writes the same nodes. The reference is therefore not touched.
        m.Bitmap.AndBits(m.Bitmap);
        m.Bitmap.OrBits(m.Bitmap);
        m.Bitmap.Assign(m.Bitmap);
      } else {
        m.Bitmap.ClearBits();
        m.Bits.clear();
      }
      // A combination may only read its source; a node shared by mistake or a bit changed in it
      // would show here.
      ASSERT_NO_FATAL_FAILURE(ExpectMatches(other, "source after the combination"));
    } else if (wholeRangeOps && source.Chance(40)) {
      if (op == 98) {
        m.Bitmap.NotBits();
        Ref inverted;
        for (std::int32_t b = 1; b <= m.BitCount; ++b)
          if (m.Bits.count(b) == 0) inverted.insert(inverted.end(), b);
        m.Bits = std::move(inverted);
      } else {
        m.SetAll();
      }
    }
    // First reached at step 399. A full comparison at each step would dominate the running time.
    if (step % 400 == 399) {
      ASSERT_NO_FATAL_FAILURE(ExpectMatches(m, "periodic check"));
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectMatches(m, "at the end"));
}

// The counts cover 3 full leaves plus 232 bits, a second level-2 node (above 65536), a second
// level-1 node (43 bits above 2^24) and the largest count, each in both kinds.
INSTANTIATE_TEST_SUITE_P(
    Counts, SparseBitmapRandomTest,
    ::testing::Values(RandomCase{1000, true, 11, 3000}, RandomCase{1000, false, 12, 3000},
                      RandomCase{70001, true, 13, 2000}, RandomCase{70001, false, 14, 2000},
                      RandomCase{16777259, true, 15, 3000}, RandomCase{16777259, false, 16, 3000},
                      RandomCase{MaxInt, true, 17, 3000}, RandomCase{MaxInt, false, 18, 3000}),
    [](const auto& Info) {
      // The suffix keeps the names unique, as the test framework requires, because each count
      // appears twice.
      return "Count" + std::to_string(Info.param.BitCount) +
             (Info.param.Minimal ? "Minimal" : "Kept");
    });

// ---------------------------------------------------------------------------
// Sparse bitmap: fixed cases.

TEST(SparseBitmapTest, RangeGuardsAtBitCount) {
  TMORVATSparseBitmap b(true);
  b.SetBitCount(1000);
  b.SetBit(1001);
  b.SetBit(0);
  b.SetBit(-7);
  EXPECT_EQ(b.TotalBitsSet(), 0);
  b.SetBit(1000);
  EXPECT_TRUE(b.BitSet(1000));
  EXPECT_FALSE(b.BitSet(1001));
  // The last bit is set, but a search starting on it must not report it again.
  std::int32_t v = 1000;
  EXPECT_FALSE(b.NextBitSet(v));
  EXPECT_EQ(v, 1000);
  v = 999;
  EXPECT_TRUE(b.NextBitSet(v));
  EXPECT_EQ(v, 1000);
  v = 0;
  EXPECT_FALSE(b.PriorBitSet(v));
  v = 5000;  // beyond BitCount + 1: the same as from the end
  EXPECT_TRUE(b.PriorBitSet(v));
  EXPECT_EQ(v, 1000);
  v = MinInt;  // any negative start searches from the beginning
  EXPECT_TRUE(b.NextBitSet(v));
  EXPECT_EQ(v, 1000);
}

TEST(SparseBitmapTest, WalksBitsInDifferentSubtrees) {
  for (bool minimal : {true, false}) {
    TMORVATSparseBitmap b(minimal);
    b.SetBitCount(30000000);
    // Set out of order on purpose. Counted from 0, bit 20000000 falls under root child 1, while
    // 70000 and 5 share root child 0 but differ one level below, so a walk has to climb by two
    // different distances.
    for (std::int32_t bit : {20000000, 5, 70000})
      b.SetBit(bit);
    std::vector<std::int32_t> seen;
    for (std::int32_t v = 0; b.NextBitSet(v);)
      seen.push_back(v);
    EXPECT_EQ(seen, (std::vector<std::int32_t>{5, 70000, 20000000}));
    seen.clear();
    for (std::int32_t v = b.BitCount() + 1; b.PriorBitSet(v);)
      seen.push_back(v);
    EXPECT_EQ(seen, (std::vector<std::int32_t>{20000000, 70000, 5}));
    EXPECT_EQ(b.TotalBitsSet(), 3);
  }
}

TEST(SparseBitmapTest, RunsReportTrueOnlyWhenMaxBitsIsReached) {
  struct Case {
    bool Forward;
    std::int32_t Start, MaxBits;
    bool Result;
    std::int32_t Value, Passed;
  };
  // A start is excluded from its own run: forward from 12 passes nothing, and backward from 13
  // with a limit of 2 passes 12 and 9. A limit of 0 succeeds without moving.
  const Case cases[] = {
      {true, 0, 2, true, 9, 2},    {false, 13, 2, true, 9, 2},  {true, 0, 5, false, 12, 3},
      {false, 13, 5, false, 5, 3}, {true, 12, 1, false, 12, 0}, {false, 5, 1, false, 5, 0},
      {true, 0, 0, true, 0, 0},    {true, 20, 1, false, 20, 0}, {false, 0, 1, false, 0, 0},
  };
  TMORVATSparseBitmap b(true);
  b.SetBitCount(20);
  for (std::int32_t bit : {5, 9, 12})
    b.SetBit(bit);
  for (const Case& c : cases) {
    std::int32_t v = c.Start;
    std::int32_t passed = 0;
    const bool r =
        c.Forward ? b.NextBitsSet(v, passed, c.MaxBits) : b.PriorBitsSet(v, passed, c.MaxBits);
    EXPECT_EQ(r, c.Result) << c.Forward << " " << c.Start << " " << c.MaxBits;
    EXPECT_EQ(v, c.Value) << c.Forward << " " << c.Start << " " << c.MaxBits;
    EXPECT_EQ(passed, c.Passed) << c.Forward << " " << c.Start << " " << c.MaxBits;
  }
}

TEST(SparseBitmapTest, NotAndSetCoverExactlyBitCount) {
  // One bit, then counts just below, on and just above a leaf of 256, one inside the second leaf,
  // and one just above a level-2 node of 65536.
  for (std::int32_t count : {1, 255, 256, 257, 300, 65537}) {
    SCOPED_TRACE(count);
    TMORVATSparseBitmap b(true);
    b.SetBitCount(count);
    b.NotBits();
    EXPECT_EQ(b.TotalBitsSet(), count);
    // From count - 1 only the last bit is left to find; for a count of 1 this starts at 0.
    std::int32_t v = count - 1;
    EXPECT_TRUE(b.NextBitSet(v));
    EXPECT_EQ(v, count);
    // Inverting whole leaves could leave bits set above the count, and growing would make them
    // visible. For 257 the new bits are 258 to 557.
    b.SetBitCount(count + 300);
    EXPECT_FALSE(b.BitSet(count + 1));
    EXPECT_EQ(b.TotalBitsSet(), count);
    // The old bits turn to 0 and the 300 added ones to 1, so cutting back to the old count below
    // must leave nothing but the root node.
    b.NotBits();
    EXPECT_EQ(b.TotalBitsSet(), 300);
    b.SetBitCount(count);
    EXPECT_EQ(b.TotalBitsSet(), 0);
    EXPECT_EQ(SparseBitmapTestAccess::Inspect(b).Nodes, 1);
    b.SetBits();
    EXPECT_EQ(b.TotalBitsSet(), count);
    EXPECT_EQ(SparseBitmapTestAccess::Inspect(b).Fault, "");
  }
}

// A set of every bit holds no nodes until a change needs them: every
// operation on it, and with it as the source, gives what the bits give.
TEST(SparseBitmapTest, SetOfEveryBitActsAsItsBits) {
  // Apply must change bitmap and reference together and leave the result in its first argument,
  // since only that one is checked afterwards.
  struct Step {
    const char* Name;
    std::function<void(SparseModel&, SparseModel&)> Apply;  // the full set, a sparse one
  };
  const auto intersect = [](Ref& Into, const Ref& Other) {
    Ref kept;
    std::set_intersection(Into.begin(), Into.end(), Other.begin(), Other.end(),
                          std::inserter(kept, kept.end()));
    Into = std::move(kept);
  };
  // The limit is the target's count, as a union does not extend the target.
  const auto unite = [](SparseModel& Into, const SparseModel& Other) {
    for (std::int32_t b : Other.Bits)
      if (b <= Into.BitCount) Into.Bits.insert(b);
  };
  const std::vector<Step> steps = {
      {"set a bit", [](SparseModel& F, SparseModel&) { F.Set(F.BitCount / 2 + 1); }},
      {"clear the first bit", [](SparseModel& F, SparseModel&) { F.Clear(1); }},
      {"clear a middle bit", [](SparseModel& F, SparseModel&) { F.Clear(F.BitCount / 2 + 1); }},
      {"clear the last bit", [](SparseModel& F, SparseModel&) { F.Clear(F.BitCount); }},
      {"clear a bit above the count",
       [](SparseModel& F, SparseModel&) { F.Clear(F.BitCount + 1); }},
      {"lower the count", [](SparseModel& F, SparseModel&) { F.SetCount(F.BitCount / 2); }},
      {"raise the count", [](SparseModel& F, SparseModel&) { F.SetCount(F.BitCount + 300); }},
      {"raise the count by one", [](SparseModel& F, SparseModel&) { F.SetCount(F.BitCount + 1); }},
      {"count to zero and back",
       [](SparseModel& F, SparseModel&) {
         // Saved first because SetCount overwrites it. Passing through 0 must lose the fact that
         // all bits were set, so the regained bits are 0.
         const std::int32_t count = F.BitCount;
         F.SetCount(0);
         F.SetCount(count);
       }},
      {"not",
       [](SparseModel& F, SparseModel&) {
         F.Bitmap.NotBits();
         F.Bits.clear();
       }},
      {"clear all",
       [](SparseModel& F, SparseModel&) {
         F.Bitmap.ClearBits();
         F.Bits.clear();
       }},
      {"and a sparse set",
       [&](SparseModel& F, SparseModel& S) {
         F.Bitmap.AndBits(S.Bitmap);
         intersect(F.Bits, S.Bits);
       }},
      {"or a sparse set",
       [&](SparseModel& F, SparseModel& S) {
         F.Bitmap.OrBits(S.Bitmap);
         unite(F, S);
       }},
      {"sparse and the full set",
       [&](SparseModel& F, SparseModel& S) {
         // The sparse set is the target here, so its result is moved into the full model for the
         // common check. The swaps carry over its bits and its count, which is 100 higher; the
         // sparse model is not used again.
         S.Bitmap.AndBits(F.Bitmap);
         intersect(S.Bits, F.Bits);
         std::swap(F.Bits, S.Bits);
         F.Bitmap.Assign(S.Bitmap);
         std::swap(F.BitCount, S.BitCount);
       }},
      {"sparse or the full set",
       [&](SparseModel& F, SparseModel& S) {
         // The target is longer than the full source: its bits above the source's count must
         // survive and no others may appear there.
         S.Bitmap.OrBits(F.Bitmap);
         unite(S, F);
         F.Bitmap.Assign(S.Bitmap);
         F.Bits = S.Bits;
         F.BitCount = S.BitCount;
       }},
      {"sparse assigned the full set",
       [](SparseModel& F, SparseModel& S) {
         S.Bitmap.Assign(F.Bitmap);
         S.Bits = F.Bits;
         S.BitCount = F.BitCount;
         // Changing the copy forces it to build its own nodes from the state it was assigned. Both
         // counts are equal by now, so the full model's count needs no update afterwards.
         S.Clear(S.BitCount / 3 + 1);
         F.Bitmap.Assign(S.Bitmap);
         F.Bits = S.Bits;
       }},
      {"full assigned a sparse set",
       [](SparseModel& F, SparseModel& S) {
         F.Bitmap.Assign(S.Bitmap);
         F.Bits = S.Bits;
         F.BitCount = S.BitCount;
       }},
      {"full and a full set of fewer bits",
       [](SparseModel& F, SparseModel&) {
         // Half of a count of 1 is 0, so in that case the source has no bits and clears
         // everything. The target keeps its count in each case.
         SparseModel fewer(true, F.BitCount / 2);
         fewer.SetAll();
         F.Bitmap.AndBits(fewer.Bitmap);
         F.Bits.erase(F.Bits.upper_bound(F.BitCount / 2), F.Bits.end());
       }},
  };
  // Counts within a leaf, on its border, and over more than one node of the
  // level above, in both kinds (the largest count in one, for time).
  const std::vector<std::pair<std::int32_t, bool>> kinds = {
      {1, true}, {256, false}, {257, true}, {257, false}, {70001, false}};
  for (const auto& [count, minimal] : kinds) {
    {
      for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.Name) + ", count " + std::to_string(count) +
                     (minimal ? ", minimal" : ""));
        SparseModel full(minimal, count);
        // Gives the tree a leaf first, so that SetAll has to deal with existing nodes and not only
        // with an empty tree.
        full.Set(count / 3 + 1);
        full.SetAll();
        // The other kind, and 100 bits longer, so that the source has set bits beyond the end of
        // the full set.
        SparseModel sparse(!minimal, count + 100);
        for (std::int32_t b : {1, 2, count / 2 + 1, count, count + 50, count + 100})
          sparse.Set(b);
        // The searches of the full set before the change.
        for (std::int32_t start : {-1, 0, 1, count / 2, count - 1, count, count + 1}) {
          for (bool forward : {true, false}) {
            std::int32_t v = start;
            std::int32_t passed = 0;
            const bool result = forward ? full.Bitmap.NextBitsSet(v, passed, 7)
                                        : full.Bitmap.PriorBitsSet(v, passed, 7);
            const BitsResult expected = RefBits(full.Bits, full.BitCount, start, 0, 7, forward);
            ASSERT_EQ(result, expected.Result) << start;
            ASSERT_EQ(passed, expected.Passed) << start;
            ASSERT_EQ(v, expected.Value) << start;
          }
          ASSERT_EQ(full.Bitmap.BitSet(start), full.Bits.count(start) == 1) << start;
        }
        step.Apply(full, sparse);
        ASSERT_NO_FATAL_FAILURE(ExpectMatches(full, "after the step"));
        // A change after the step finds the tree sound.
        full.Clear(count / 2 + 1);
        full.Set(1);
        ASSERT_NO_FATAL_FAILURE(ExpectMatches(full, "after a change"));
      }
    }
  }
}

// Emptied nodes leave the tree in both kinds; a minimal bitmap gives their
// memory back, another keeps it, so that clearing and rebuilding allocates
// nothing.
TEST(SparseBitmapTest, MinimalBitmapGivesMemoryBackOthersKeepIt) {
  // The memory of a new minimal bitmap, the amount to which a cleared one must return.
  const std::size_t fresh = SparseBitmapTestAccess::Inspect(TMORVATSparseBitmap(true)).Bytes;
  for (const bool minimal : {true, false}) {
    SCOPED_TRACE(minimal ? "minimal" : "kept");
    SparseModel m(minimal, MaxInt);
    m.Set(123456789);
    // One node on each of the four levels: root, level 1, level 2 and leaf.
    EXPECT_EQ(SparseBitmapTestAccess::Inspect(m.Bitmap).Nodes, 4);
    std::int32_t v = 0;
    ASSERT_TRUE(m.Bitmap.NextBitSet(v));  // the search remembers the leaf that is freed next
    m.Clear(123456789);
    EXPECT_EQ(SparseBitmapTestAccess::Inspect(m.Bitmap).Nodes, 1);
    // The walks in here would go wrong if the bitmap still used the position remembered by the
    // search above.
    ASSERT_NO_FATAL_FAILURE(ExpectMatches(m, "after clearing the only bit"));

    // Many scattered bits, then all but a few cleared one by one.
    std::mt19937 random(5);
    std::vector<std::int32_t> bits(4000);
    for (auto& bit : bits)
      bit = std::uniform_int_distribution<std::int32_t>(1, MaxInt)(random);
    for (std::int32_t bit : bits)
      m.Set(bit);
    const std::size_t full = SparseBitmapTestAccess::Inspect(m.Bitmap).Bytes;
    // The first ten entries are left alone, unless one of them occurs again later in the list; the
    // model tracks that case too.
    for (std::size_t i = 10; i < bits.size(); ++i)
      m.Clear(bits[i]);
    ASSERT_NO_FATAL_FAILURE(ExpectMatches(m, "after clearing most bits"));
    const std::size_t few = SparseBitmapTestAccess::Inspect(m.Bitmap).Bytes;
    if (minimal) {
      // About 10 of 4000 bits remain, 1 in 400. A limit of 1 in 20 leaves room for upper nodes and
      // unused pool capacity.
      EXPECT_LT(few, full / 20);
    } else {
      EXPECT_EQ(few, full);
    }

    // Clearing everything and building the same set again.
    m.Bitmap.ClearBits();
    m.Bits.clear();
    EXPECT_EQ(SparseBitmapTestAccess::Inspect(m.Bitmap).Bytes, minimal ? fresh : full);
    for (std::int32_t bit : bits)
      m.Set(bit);
    ASSERT_NO_FATAL_FAILURE(ExpectMatches(m, "after rebuilding"));
    if (!minimal) {
      // The same bits need the same number of nodes, so reusing the released ones leaves the
      // capacity exactly as it was.
      EXPECT_EQ(SparseBitmapTestAccess::Inspect(m.Bitmap).Bytes, full);
    }
  }
}

TEST(SparseBitmapTest, ScatteredBitsCostNodesInProportionToTheirNumber) {
  TMORVATSparseBitmap b(true);
  b.SetBitCount(MaxInt);
  const std::int32_t k = 2000;
  std::mt19937 random(21);
  std::set<std::int32_t> bits;
  // Loops on the size of the set, so repeated draws do not lower the number of distinct bits.
  while (static_cast<std::int32_t>(bits.size()) < k)
    bits.insert(std::uniform_int_distribution<std::int32_t>(1, MaxInt)(random));
  for (std::int32_t bit : bits)
    b.SetBit(bit);
  // For 2000 bits the limits below come to 4129 nodes and 5000000 bytes.
  const auto shape = SparseBitmapTestAccess::Inspect(b);
  EXPECT_EQ(shape.Fault, "");
  // At most a leaf, a level-2 and a level-1 node per bit, plus the 128 level-1
  // nodes the root can have; far from the 2^23 leaves of the whole range.
  EXPECT_LE(shape.Nodes, 1 + 128 + 2 * k);
  // About 1.1 KB a bit (a level-2 node and a leaf each) with room to grow,
  // where a plain bit vector of the range would take 256 MB.
  EXPECT_LE(shape.Bytes, std::size_t{k} * 2500);
  EXPECT_EQ(b.TotalBitsSet(), k);
  for (std::int32_t bit : bits)
    b.ClearBit(bit);
  EXPECT_EQ(SparseBitmapTestAccess::Inspect(b).Nodes, 1);
  // Only the root is still in the tree; the limit allows for what the pools keep in hand.
  EXPECT_LE(SparseBitmapTestAccess::Inspect(b).Bytes, std::size_t{16384});
}

TEST(SparseBitmapTest, OrDoesNotCarryBitsFromALargerSourceAboveBitCount) {
  TMORVATSparseBitmap source(true);
  source.SetBitCount(1000);
  // Bits 299, 300, 301 and 512 share one leaf (257 to 512), so it cannot be copied whole: the part
  // above 300 has to be masked off. Bit 1000 is in a leaf entirely above the target's count.
  for (std::int32_t bit : {1, 299, 300, 301, 512, 1000})
    source.SetBit(bit);
  TMORVATSparseBitmap b(true);
  b.SetBitCount(300);
  b.OrBits(source);
  EXPECT_EQ(b.TotalBitsSet(), 3);
  // Growing makes any bit carried over by mistake visible.
  b.SetBitCount(1000);
  EXPECT_FALSE(b.BitSet(301));
  EXPECT_FALSE(b.BitSet(512));
  EXPECT_EQ(SparseBitmapTestAccess::Inspect(b).Fault, "");
}

TEST(SparseBitmapTest, HigherRootLevelsSpanTheirNodeOnly) {
  // Root levels run from 0 to 3; a level outside that range is refused by the constructor.
  EXPECT_THROW(TMORVATSparseBitmap(true, true, 4), rtl::Exception);
  EXPECT_THROW(TMORVATSparseBitmap(true, true, -1), rtl::Exception);
  TMORVATSparseBitmap leafRoot(true, true, 3);
  leafRoot.SetBitCount(1000);
  // The requested count is cut to what the root can cover: 256 for a leaf root and, further down,
  // 65536 for level 2.
  EXPECT_EQ(leafRoot.BitCount(), 256);
  for (std::int32_t bit : {1, 200, 256, 257})
    leafRoot.SetBit(bit);
  leafRoot.ClearBit(200);
  EXPECT_TRUE(leafRoot.BitSet(256));
  EXPECT_FALSE(leafRoot.BitSet(200));
  EXPECT_FALSE(leafRoot.BitSet(257));
  EXPECT_EQ(leafRoot.TotalBitsSet(), 2);
  TMORVATSparseBitmap small(false, true, 2);
  small.SetBitCount(MaxInt);
  EXPECT_EQ(small.BitCount(), 65536);
  for (std::int32_t bit : {1, 200, 256, 40000, 65536, 65537})
    small.SetBit(bit);
  EXPECT_TRUE(small.BitSet(40000));
  EXPECT_TRUE(small.BitSet(65536));
  EXPECT_FALSE(small.BitSet(65537));
  EXPECT_FALSE(small.BitSet(257));
  EXPECT_EQ(SparseBitmapTestAccess::Inspect(small).Fault, "");

  TMORVATSparseBitmap wide(true);
  wide.SetBitCount(70000);
  for (std::int32_t bit : {1, 256, 999, 65536, 65537, 69999})
    wide.SetBit(bit);
  TMORVATSparseBitmap both(true);
  both.Assign(wide);
  // The trees differ in height, so the target's upper levels have no counterpart in the source.
  // Bits 65537 and 69999 lie beyond the source's span and must be cleared, and 999 is not set in
  // it.
  both.AndBits(small);
  std::vector<std::int32_t> seen;
  for (std::int32_t v = 0; both.NextBitSet(v);)
    seen.push_back(v);
  EXPECT_EQ(seen, (std::vector<std::int32_t>{1, 256, 65536}));
  small.OrBits(wide);
  // The union within the span is 1, 200, 256, 999, 40000 and 65536.
  EXPECT_EQ(small.TotalBitsSet(), 6);  // 65537 and 69999 lie beyond its span
  both.Assign(small);
  EXPECT_EQ(both.TotalBitsSet(), 6);
  EXPECT_EQ(SparseBitmapTestAccess::Inspect(both).Fault, "");
  // Assigning also took over the count of 65536, so this start is one past the end and must find
  // the last bit.
  std::int32_t v = 65537;
  ASSERT_TRUE(both.PriorBitSet(v));
  EXPECT_EQ(v, 65536);
}

// ---------------------------------------------------------------------------
// Dense bitmap against a plain vector of booleans.

struct DenseModel {
  // Bit V is stored at index V - 1. Growing adds false entries and shrinking discards the rest,
  // which matches what the bitmap promises.
  void SetCount(std::int32_t Count) {
    Bitmap.SetBitCount(Count);
    Bits.resize(static_cast<std::size_t>(std::max(Count, 0)), false);
  }
  std::int32_t Count() const { return static_cast<std::int32_t>(Bits.size()); }
  // The range is tested first, so the index is valid whenever it is used.
  bool Has(std::int32_t V) const { return V >= 1 && V <= Count() && Bits[V - 1]; }

  TMORVATBitmap Bitmap;
  std::vector<bool> Bits;
};

// A plain scan, slow but easy to trust as a reference. Set chooses whether set or clear bits are
// looked for. The counter has 64 bits because a start at the largest int32 plus one would
// overflow.
std::optional<std::int32_t> DenseNext(const DenseModel& M, std::int32_t Value, bool Set) {
  for (std::int64_t v = std::max(Value, 0) + std::int64_t{1}; v <= M.Count(); ++v)
    if (M.Has(static_cast<std::int32_t>(v)) == Set) return static_cast<std::int32_t>(v);
  return std::nullopt;
}

std::optional<std::int32_t> DensePrior(const DenseModel& M, std::int32_t Value) {
  // A start beyond the end is cut to Count + 1, so the scan begins at the last bit; a start of 1
  // or less leaves nothing to scan.
  for (std::int64_t v = std::min<std::int64_t>(Value, M.Count() + std::int64_t{1}) - 1; v >= 1; --v)
    if (M.Has(static_cast<std::int32_t>(v))) return static_cast<std::int32_t>(v);
  return std::nullopt;
}

void ExpectDenseMatches(const DenseModel& M) {
  ASSERT_EQ(M.Bitmap.BitCount(), M.Count());
  std::int32_t total = 0;
  for (std::int32_t v = 1; v <= M.Count(); ++v) {
    ASSERT_EQ(M.Bitmap.BitSet(v), M.Has(v)) << v;
    total += M.Has(v);
  }
  ASSERT_EQ(M.Bitmap.TotalBitsSet(), total);
  // Bits above BitCount are clear: a copy that grows shows none.
  TMORVATBitmap grown;
  grown.Assign(M.Bitmap);
  grown.SetBitCount(M.Count() + 100);
  // Searching from the old count looks only at the 100 new bits. With 33 bits, numbers 34 to 64
  // share the last word with bit 33, which is where leftovers would sit.
  std::int32_t v = M.Count();
  ASSERT_FALSE(grown.NextBitSet(v)) << "bit above BitCount: " << v;
}

class DenseBitmapRandomTest : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(DenseBitmapRandomTest, EveryOperationMatchesABitVector) {
  const std::int32_t maxCount = GetParam();
  // Derived from the count, so each case runs its own repeatable sequence.
  BitSource source(static_cast<std::uint32_t>(maxCount) * 7 + 1, maxCount);
  DenseModel m;
  m.SetCount(maxCount);
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Shares out of 100: 30 set, 20 clear, 22 search, 10 run over several bits, 4 resize, 8
    // combine or assign, and 2 each for inverting, filling and clearing.
    const int op = source.Uniform(0, 99);
    const std::int32_t count = m.Count();
    if (op < 30) {
      const std::int32_t v = source.Bit(count);
      m.Bitmap.SetBit(v);
      if (v >= 1 && v <= count) m.Bits[v - 1] = true;
    } else if (op < 50) {
      const std::int32_t v = source.Bit(count);
      m.Bitmap.ClearBit(v);
      if (v >= 1 && v <= count) m.Bits[v - 1] = false;
    } else if (op < 72) {
      const std::int32_t start = source.Start(count);
      std::int32_t v = start;
      std::optional<std::int32_t> expected;
      bool r;
      if (op < 58) {
        r = m.Bitmap.NextBitSet(v);
        expected = DenseNext(m, start, true);
      } else if (op < 65) {
        r = m.Bitmap.NextBitClear(v);
        expected = DenseNext(m, start, false);
      } else {
        r = m.Bitmap.PriorBitSet(v);
        expected = DensePrior(m, start);
      }
      ASSERT_EQ(r, expected.has_value()) << op << " from " << start;
      ASSERT_EQ(v, expected.value_or(start)) << op << " from " << start;
    } else if (op < 82) {
      // Dense runs: true when MaxBits was reached or at least one bit passed.
      const bool forward = op < 77;
      const std::int32_t start = source.Start(count);
      const std::int32_t maxBits = source.Uniform(0, 40);
      std::int32_t v = start;
      std::int32_t passed = 0;
      const bool r = forward ? m.Bitmap.NextBitsSet(v, passed, maxBits)
                             : m.Bitmap.PriorBitsSet(v, passed, maxBits);
      std::int32_t ev = start;
      std::int32_t epassed = 0;
      // Repeats the single search from the last bit found. With a limit of 0 it is never entered
      // and the position stays at the start.
      while (epassed < maxBits) {
        const auto n = forward ? DenseNext(m, ev, true) : DensePrior(m, ev);
        if (!n) break;
        ev = *n;
        ++epassed;
      }
      // Here a run that passed some bits but fell short of the limit also counts as success,
      // unlike in the sparse bitmap: two bits passed with a limit of 5 gives true.
      ASSERT_EQ(r, maxBits <= 0 || epassed > 0) << start << " max " << maxBits;
      ASSERT_EQ(passed, epassed) << start << " max " << maxBits;
      ASSERT_EQ(v, ev) << start << " max " << maxBits;
    } else if (op < 86) {
      m.SetCount(source.Chance(10) ? source.Uniform(-2, 0) : source.Uniform(0, maxCount));
    } else if (op < 94) {
      DenseModel other;
      other.SetCount(source.Chance(50) ? count : source.Uniform(0, maxCount));
      for (int i = 0; i < other.Count() / 3; ++i) {
        const std::int32_t v = source.Uniform(1, std::max(other.Count(), 1));
        other.Bitmap.SetBit(v);
        if (v <= other.Count()) other.Bits[v - 1] = true;
      }
      // Bits beyond the source's end count as 0, so AND clears them and OR keeps them. For an
      // assignment this loop changes nothing and the whole vector is replaced below.
      for (std::int32_t i = 0; i < count; ++i) {
        const bool theirs = i < other.Count() && other.Bits[i];
        if (op < 88) m.Bits[i] = m.Bits[i] && theirs;
        if (op >= 88 && op < 90) m.Bits[i] = m.Bits[i] || theirs;
      }
      if (op < 88) {
        m.Bitmap.AndBits(other.Bitmap);
      } else if (op < 90) {
        m.Bitmap.OrBits(other.Bitmap);
      } else {
        m.Bitmap.Assign(other.Bitmap);
        m.Bits = other.Bits;
      }
    } else if (op < 96) {
      m.Bitmap.NotBits();
      // Flips exactly Count entries, so the bitmap must not leave the unused part of its last word
      // inverted.
      m.Bits.flip();
    } else if (op < 98) {
      m.Bitmap.SetBits();
      m.Bits.assign(m.Bits.size(), true);
    } else {
      m.Bitmap.ClearBits();
      m.Bits.assign(m.Bits.size(), false);
    }
    if (step % 300 == 299) {
      ASSERT_NO_FATAL_FAILURE(ExpectDenseMatches(m));
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectDenseMatches(m));
}

// These take 1, 1, 2, 9, 32 and 129 words. 31 leaves one unused bit in its word, 33 just enters a
// second word, and 257 is the first count past the eight words that fit inside the object.
INSTANTIATE_TEST_SUITE_P(Counts, DenseBitmapRandomTest,
                         ::testing::Values(1, 31, 33, 257, 1000, 4099),
                         [](const auto& Info) { return "Count" + std::to_string(Info.param); });

TEST(DenseBitmapTest, ClearBitSearchStopsAtBitCount) {
  TMORVATBitmap b;
  b.SetBitCount(40);
  b.SetBits();
  std::int32_t v = 0;
  // The second word holds 24 unused bits that are 0, and a search for clear bits must not report
  // bit 41 from them.
  EXPECT_FALSE(b.NextBitClear(v));
  EXPECT_EQ(v, 0);
  EXPECT_EQ(b.TotalBitsSet(), 40);
  b.ClearBit(40);
  EXPECT_TRUE(b.NextBitClear(v));
  EXPECT_EQ(v, 40);
}

// The largest count: 2^26 words, whose rounded-up bit count (2^31) and bit
// numbers next to it do not fit the signed 32-bit range.
TEST(DenseBitmapTest, LargestBitCountKeepsItsTopBits) {
  TMORVATBitmap b;
  b.SetBitCount(MaxInt);
  ASSERT_EQ(b.BitCount(), MaxInt);
  // The first number is bit 0 of word 0, MaxInt - 33 is in the word before the last, and the other
  // two are in the last word, where only the topmost bit is unused.
  for (std::int32_t bit : {1, MaxInt - 33, MaxInt - 1, MaxInt})
    b.SetBit(bit);
  std::int32_t v = MaxInt - 33;
  ASSERT_TRUE(b.NextBitSet(v));
  EXPECT_EQ(v, MaxInt - 1);
  ASSERT_TRUE(b.NextBitSet(v));
  EXPECT_EQ(v, MaxInt);
  EXPECT_FALSE(b.NextBitSet(v));
  // Only bit MaxInt is left and it is set; the unused bit after it is 0 but must not be found.
  EXPECT_FALSE(b.NextBitClear(v = MaxInt - 1));
  ASSERT_TRUE(b.PriorBitSet(v = MaxInt));
  EXPECT_EQ(v, MaxInt - 1);
  std::int32_t passed = 0;
  v = MaxInt;
  // Passes MaxInt - 1 and then crosses into the previous word to reach MaxInt - 33.
  EXPECT_TRUE(b.PriorBitsSet(v, passed, 2));
  EXPECT_EQ(v, MaxInt - 33);
  EXPECT_TRUE(b.NextBitClear(v = MaxInt - 3));
  EXPECT_EQ(v, MaxInt - 2);
}

TEST(DenseBitmapTest, ResizeKeepsBitsBelowAndDropsBitsAbove) {
  TMORVATBitmap b;
  b.SetBitCount(300);  // ten words: the words no longer fit inside the object
  for (std::int32_t bit : {1, 32, 33, 256, 257, 300})
    b.SetBit(bit);
  b.SetBitCount(40);
  EXPECT_EQ(b.TotalBitsSet(), 3);
  b.SetBitCount(2000);
  // Bits 256, 257 and 300 were dropped by the shrink and must not return with the new words.
  EXPECT_EQ(b.TotalBitsSet(), 3);
  EXPECT_TRUE(b.BitSet(33));
  EXPECT_FALSE(b.BitSet(256));
  b.SetBitCount(-5);
  EXPECT_EQ(b.BitCount(), 0);
  std::int32_t v = 0;
  EXPECT_FALSE(b.NextBitSet(v));
  EXPECT_FALSE(b.NextBitClear(v));
  v = 1;
  EXPECT_FALSE(b.PriorBitSet(v));
  // With a count of 0 there is no last word to trim, and both calls must leave the bitmap empty.
  b.SetBits();
  b.NotBits();
  EXPECT_EQ(b.TotalBitsSet(), 0);
}

}  // namespace
}  // namespace morvat
