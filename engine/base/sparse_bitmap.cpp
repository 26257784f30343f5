#include "engine/base/sparse_bitmap.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/rtl/exceptions.h"

namespace morvat {

static_assert(sizeof(TMORVATSparseBitmapNode) == 32 + 256 * 4);
static_assert(sizeof(TMORVATSparseBitmapLeaf) == 32);
static_assert(std::is_trivially_copyable_v<TMORVATSparseBitmapNode> &&
                  std::is_trivially_copyable_v<TMORVATSparseBitmapLeaf>,
              "pools move their nodes with realloc");

// ---------------------------------------------------------------------------
// Pools

template <class T>
TMORVATSparseBitmapPool<T>::~TMORVATSparseBitmapPool() {
  std::free(FData);
}

template <class T>
void TMORVATSparseBitmapPool<T>::Reset(std::uint32_t Count, std::uint32_t Capacity) {
  Capacity = std::max(Capacity, Count);
  // Room for every node to be freed, so that freeing never allocates.
  std::vector<std::uint32_t> free;
  free.reserve(Capacity);
  T* data = nullptr;
  if (Capacity > 0) {
    data = static_cast<T*>(std::malloc(std::size_t{Capacity} * sizeof(T)));
    if (data == nullptr) throw std::bad_alloc();
    std::memset(static_cast<void*>(data), 0, std::size_t{Count} * sizeof(T));
  }
  std::free(FData);
  FData = data;
  FCount = Count;
  FCapacity = Capacity;
  FFree.swap(free);
}

template <class T>
void TMORVATSparseBitmapPool<T>::Rewind(std::uint32_t Count) {
  if (Count > FCapacity) {
    Reset(Count, Count);
    return;
  }
  std::memset(static_cast<void*>(FData), 0, std::size_t{Count} * sizeof(T));
  FCount = Count;
  FFree.clear();
}

template <class T>
void TMORVATSparseBitmapPool<T>::Grow() {
  // Growing by half keeps both the copying and the spare room within the
  // nodes in use. At most 2^23 + 2 nodes are ever needed, so neither the
  // count nor a reference (below 2^30) can overflow.
  const std::uint32_t capacity = std::max<std::uint32_t>(4, FCapacity + FCapacity / 2);
  // First, so that a failure leaves the pool as it was and freeing never
  // allocates.
  FFree.reserve(capacity);
  void* data = std::realloc(static_cast<void*>(FData), std::size_t{capacity} * sizeof(T));
  if (data == nullptr) throw std::bad_alloc();
  FData = static_cast<T*>(data);
  FCapacity = capacity;
}

template <class T>
void TMORVATSparseBitmapPool<T>::Swap(TMORVATSparseBitmapPool& Other) noexcept {
  std::swap(FData, Other.FData);
  std::swap(FCount, Other.FCount);
  std::swap(FCapacity, Other.FCapacity);
  FFree.swap(Other.FFree);
}

template class TMORVATSparseBitmapPool<TMORVATSparseBitmapNode>;
template class TMORVATSparseBitmapPool<TMORVATSparseBitmapLeaf>;

// ---------------------------------------------------------------------------
// The algorithms of the sparse bitmap, on 0-based bit indexes (bit n is index
// n - 1). Positions inside a node are relative to the node's first index; an
// inner node of level L addresses child c = position >> ChildShift(L).
//
// Nodes are named by their references. Making a node may move its pool, so
// a pointer to a node of this bitmap is never kept across a call that makes
// nodes: it is taken again from the reference.

struct TMORVATSparseBitmapOps {
  using B = TMORVATSparseBitmap;
  using Node = TMORVATSparseBitmapNode;
  using Leaf = TMORVATSparseBitmapLeaf;

  static constexpr std::uint32_t LeafLevel = 3;
  static constexpr std::uint32_t MapBits = 256;
  // The root's reference, in the pool of its level.
  template <std::uint32_t L>
  static constexpr std::uint32_t Root = L == LeafLevel ? B::LeafRoot : B::NodeRoot;

  static constexpr std::uint32_t ChildShift(std::uint32_t Level) { return 24 - 8 * Level; }
  static constexpr std::uint32_t ChildSpan(std::uint32_t Level) {
    return std::uint32_t{1} << ChildShift(Level);
  }
  // The numbers a node of the level spans (level 0: the positive 32-bit numbers).
  static constexpr std::uint32_t NodeSpan(std::int32_t Level) {
    return Level == 0 ? std::uint32_t{1} << 31 : std::uint32_t{1} << (32 - 8 * Level);
  }

  // ---- 256-bit maps: a node's presence map or a leaf's bits ----

  static bool MapTest(const std::uint64_t* M, std::uint32_t I) {
    return (M[I >> 6] >> (I & 63)) & 1;
  }
  static void MapSet(std::uint64_t* M, std::uint32_t I) {
    M[I >> 6] |= std::uint64_t{1} << (I & 63);
  }
  static void MapClear(std::uint64_t* M, std::uint32_t I) {
    M[I >> 6] &= ~(std::uint64_t{1} << (I & 63));
  }
  static bool MapEmpty(const std::uint64_t* M) { return (M[0] | M[1] | M[2] | M[3]) == 0; }
  // The first set index >= I (I may be 256), or -1.
  static int MapNext(const std::uint64_t* M, std::uint32_t I) {
    if (I >= MapBits) return -1;
    std::uint32_t q = I >> 6;
    std::uint64_t bits = M[q] & (~std::uint64_t{0} << (I & 63));
    while (bits == 0) {
      if (++q == 4) return -1;
      bits = M[q];
    }
    return static_cast<int>(q * 64 + static_cast<std::uint32_t>(std::countr_zero(bits)));
  }
  // The last set index <= I (I may be -1), or -1.
  static int MapPrior(const std::uint64_t* M, int I) {
    if (I < 0) return -1;
    std::uint32_t q = static_cast<std::uint32_t>(I) >> 6;
    std::uint64_t bits = M[q] & (~std::uint64_t{0} >> (63 - (I & 63)));
    while (bits == 0) {
      if (q == 0) return -1;
      bits = M[--q];
    }
    return static_cast<int>(q * 64 + 63 - static_cast<std::uint32_t>(std::countl_zero(bits)));
  }
  // The set index from I on in the direction of the search, or -1.
  template <bool Forward>
  static int MapFind(const std::uint64_t* M, std::uint32_t I) {
    return Forward ? MapNext(M, I) : MapPrior(M, static_cast<int>(I));
  }
  // Calls Fn for each set index from I on in the direction of the search,
  // until Fn returns true; reports whether it did.
  template <bool Forward, class F>
  static bool MapWalk(const std::uint64_t* M, std::uint32_t I, F&& Fn) {
    for (int b = MapFind<Forward>(M, I); b >= 0;
         b = Forward ? MapNext(M, static_cast<std::uint32_t>(b) + 1) : MapPrior(M, b - 1)) {
      if (Fn(static_cast<std::uint32_t>(b))) return true;
    }
    return false;
  }
  // Clears the indexes >= Count (Count in 0..256).
  static void MapLimit(std::uint64_t* M, std::uint32_t Count) {
    for (std::uint32_t q = 0; q < 4; ++q) {
      const std::uint32_t low = q * 64;
      if (Count >= low + 64) continue;
      M[q] &= Count <= low ? 0 : (std::uint64_t{1} << (Count - low)) - 1;
    }
  }
  // Sets the indexes < Count (Count in 1..256).
  static void MapSetRange(std::uint64_t* M, std::uint32_t Count) {
    for (std::uint32_t q = 0; q < 4 && Count > q * 64; ++q) {
      const std::uint32_t n = Count - q * 64;
      M[q] |= n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    }
  }
  static std::int64_t MapCount(const std::uint64_t* M) {
    return std::popcount(M[0]) + std::popcount(M[1]) + std::popcount(M[2]) + std::popcount(M[3]);
  }
  // Calls Fn(c) for each set index c of M; Fn may clear c.
  template <class F>
  static void ForEachPresent(const std::uint64_t* M, F&& Fn) {
    for (int c = MapNext(M, 0); c >= 0; c = MapNext(M, static_cast<std::uint32_t>(c) + 1)) {
      Fn(static_cast<std::uint32_t>(c));
    }
  }

  // ---- nodes ----

  static Node* At(B& Bitmap, std::uint32_t Ref) { return Bitmap.FNodePool.At(Ref); }
  static const Node* At(const B& Bitmap, std::uint32_t Ref) { return Bitmap.FNodePool.At(Ref); }
  // The map of the node of level L in Ref.
  template <std::uint32_t L>
  static std::uint64_t* MapOf(B& Bitmap, std::uint32_t Ref) {
    if constexpr (L == LeafLevel) {
      return Bitmap.FLeafPool.At(Ref)->FBitmap;
    } else {
      return Bitmap.FNodePool.At(Ref)->FBitmap;
    }
  }
  template <std::uint32_t L>
  static const std::uint64_t* MapOf(const B& Bitmap, std::uint32_t Ref) {
    if constexpr (L == LeafLevel) {
      return Bitmap.FLeafPool.At(Ref)->FBitmap;
    } else {
      return Bitmap.FNodePool.At(Ref)->FBitmap;
    }
  }

  // A new, empty child C of the level-L node in Ref.
  template <std::uint32_t L>
  static std::uint32_t NewChild(B& Bitmap, std::uint32_t Ref, std::uint32_t C) {
    std::uint32_t child;
    if constexpr (L + 1 == LeafLevel) {
      child = Bitmap.FLeafPool.New();
      Bitmap.ForgetLeaf();  // the leaves may have moved
    } else {
      child = Bitmap.FNodePool.New();
    }
    At(Bitmap, Ref)->FNodes[C] = child;
    return child;
  }

  template <std::uint32_t L>
  static std::uint32_t ChildOrCreate(B& Bitmap, std::uint32_t Ref, std::uint32_t C) {
    const std::uint32_t child = At(Bitmap, Ref)->FNodes[C];
    return child != 0 ? child : NewChild<L>(Bitmap, Ref, C);
  }

  // Returns the node of level L in Ref and every node below it to the pools.
  template <std::uint32_t L>
  static void FreeTree(B& Bitmap, std::uint32_t Ref) {
    if constexpr (L == LeafLevel) {
      Bitmap.FLeafPool.Free(Ref);
    } else {
      for (std::uint32_t c = 0; c < MapBits; ++c) {
        const std::uint32_t child = At(Bitmap, Ref)->FNodes[c];
        if (child != 0) FreeTree<L + 1>(Bitmap, child);
      }
      Bitmap.FNodePool.Free(Ref);
    }
  }

  // Removes child C of the level-L node in Ref from the set: unlinks it,
  // returns it and its children to the pools and clears its presence bit.
  template <std::uint32_t L>
  static void ReleaseChild(B& Bitmap, std::uint32_t Ref, std::uint32_t C) {
    Node* node = At(Bitmap, Ref);
    MapClear(node->FBitmap, C);
    const std::uint32_t child = node->FNodes[C];
    node->FNodes[C] = 0;
    FreeTree<L + 1>(Bitmap, child);
  }

  // After an operation on child C: its presence bit when it holds bits, else
  // it is released.
  template <std::uint32_t L>
  static void Settle(B& Bitmap, std::uint32_t Ref, std::uint32_t C, bool NotEmpty) {
    if (NotEmpty) {
      MapSet(At(Bitmap, Ref)->FBitmap, C);
    } else {
      ReleaseChild<L>(Bitmap, Ref, C);
    }
  }

  // Releases the present children from First on.
  template <std::uint32_t L>
  static void ReleaseFrom(B& Bitmap, std::uint32_t Ref, std::uint32_t First) {
    const std::uint64_t* m = At(Bitmap, Ref)->FBitmap;
    for (int c = MapNext(m, First); c >= 0; c = MapNext(m, static_cast<std::uint32_t>(c) + 1)) {
      ReleaseChild<L>(Bitmap, Ref, static_cast<std::uint32_t>(c));
    }
  }

  // ---- dispatch on the root's level ----

  template <class F>
  static decltype(auto) ByLevel(std::int32_t Level, F&& Fn) {
    switch (Level) {
      case 0:
        return Fn(std::integral_constant<std::uint32_t, 0>{});
      case 1:
        return Fn(std::integral_constant<std::uint32_t, 1>{});
      case 2:
        return Fn(std::integral_constant<std::uint32_t, 2>{});
      default:
        return Fn(std::integral_constant<std::uint32_t, 3>{});
    }
  }

  // The room of a new bitmap: the empty node, the root and, under an inner
  // root, the nodes and the leaf of one bit, so that a set of a single
  // record (a key looked up) grows no pool.
  static constexpr std::uint32_t StartNodes = 4;
  static constexpr std::uint32_t StartLeaves = 2;

  // A root of the level and nothing else.
  static void Start(B& Bitmap, std::int32_t RootLevel) {
    TMORVATSparseBitmapPool<Node> nodes;
    TMORVATSparseBitmapPool<Leaf> leaves;
    if (RootLevel == static_cast<std::int32_t>(LeafLevel)) {
      leaves.Reset(2, StartLeaves);
    } else {
      nodes.Reset(2, StartNodes);
      leaves.Reset(1, StartLeaves);
    }
    Bitmap.FNodePool.Swap(nodes);
    Bitmap.FLeafPool.Swap(leaves);
    Bitmap.FRootLevel = RootLevel;
    Bitmap.SetDirectCount();
    Bitmap.ForgetLeaf();
  }

  // Empties the set: a minimal bitmap whose pools grew past a new one's
  // starts afresh, any other keeps the memory of its pools.
  static void Clear(B& Bitmap) {
    if (Bitmap.FMinimal &&
        (Bitmap.FNodePool.Capacity() > StartNodes || Bitmap.FLeafPool.Capacity() > StartLeaves)) {
      Start(Bitmap, Bitmap.FRootLevel);
    } else {
      const bool leafRoot = Bitmap.FRootLevel == static_cast<std::int32_t>(LeafLevel);
      if (!leafRoot) Bitmap.FNodePool.Rewind(2);
      Bitmap.FLeafPool.Rewind(leafRoot ? 2 : 1);
      Bitmap.ForgetLeaf();
    }
  }

  // A minimal bitmap moves its nodes into pools of their size once most of
  // its pools' room is free, so that its memory follows the bits it holds.
  static void Shrink(B& Bitmap) {
    if (!Bitmap.FMinimal) return;
    const auto wasteful = [](const auto& Pool, std::size_t NodeBytes) {
      const std::size_t spare = Pool.Capacity() - std::size_t{Pool.Used()};
      return spare * NodeBytes >= 16384 && spare > 3 * std::size_t{Pool.Used()};
    };
    if (!wasteful(Bitmap.FNodePool, sizeof(Node)) && !wasteful(Bitmap.FLeafPool, sizeof(Leaf)))
      return;
    const bool leafRoot = Bitmap.FRootLevel == static_cast<std::int32_t>(LeafLevel);
    const std::uint32_t usedNodes = Bitmap.FNodePool.Used();
    const std::uint32_t usedLeaves = Bitmap.FLeafPool.Used();
    TMORVATSparseBitmapPool<Node> nodes;
    TMORVATSparseBitmapPool<Leaf> leaves;
    if (!leafRoot) nodes.Reset(2, usedNodes + usedNodes / 4 + 2);
    leaves.Reset(leafRoot ? 2 : 1, usedLeaves + usedLeaves / 4 + 2);
    ByLevel(Bitmap.FRootLevel, [&](auto L) {
      CopyInto<decltype(L)::value>(Bitmap, Root<decltype(L)::value>, nodes, leaves,
                                   Root<decltype(L)::value>);
    });
    Bitmap.FNodePool.Swap(nodes);
    Bitmap.FLeafPool.Swap(leaves);
    Bitmap.ForgetLeaf();
  }

  // Copies the present nodes from Ref down into the pools, to the node To.
  template <std::uint32_t L>
  static void CopyInto(const B& Bitmap, std::uint32_t Ref, TMORVATSparseBitmapPool<Node>& Nodes,
                       TMORVATSparseBitmapPool<Leaf>& Leaves, std::uint32_t To) {
    if constexpr (L == LeafLevel) {
      std::copy_n(MapOf<L>(Bitmap, Ref), 4, Leaves.At(To)->FBitmap);
    } else {
      const Node* from = At(Bitmap, Ref);
      std::copy_n(from->FBitmap, 4, Nodes.At(To)->FBitmap);
      ForEachPresent(from->FBitmap, [&](std::uint32_t c) {
        const std::uint32_t child = L + 1 == LeafLevel ? Leaves.New() : Nodes.New();
        Nodes.At(To)->FNodes[c] = child;
        CopyInto<L + 1>(Bitmap, from->FNodes[c], Nodes, Leaves, child);
      });
    }
  }

  // Runs a whole-set operation that makes nodes. Should making one fail
  // (no memory), children may be linked whose presence bits are not yet set;
  // the tree is made sound again before the error passes on: each linked
  // child gets the presence bit its bits call for, and empty ones are
  // unlinked (their memory stays in the pools until they are rebuilt).
  template <class F>
  static void Guarded(B& Bitmap, F&& Fn) {
    try {
      ByLevel(Bitmap.FRootLevel, Fn);
    } catch (...) {
      Bitmap.ForgetLeaf();
      ByLevel(Bitmap.FRootLevel,
              [&](auto L) { Mend<decltype(L)::value>(Bitmap, Root<decltype(L)::value>); });
      throw;
    }
  }

  // Reports whether the node holds bits, after mending the nodes below it.
  template <std::uint32_t L>
  static bool Mend(B& Bitmap, std::uint32_t Ref) {
    if constexpr (L < LeafLevel) {
      for (std::uint32_t c = 0; c < MapBits; ++c) {
        Node* node = At(Bitmap, Ref);
        const std::uint32_t child = node->FNodes[c];
        if (child != 0 && Mend<L + 1>(Bitmap, child)) {
          MapSet(node->FBitmap, c);
        } else {
          MapClear(node->FBitmap, c);
          node->FNodes[c] = 0;
        }
      }
    }
    return !MapEmpty(MapOf<L>(Bitmap, Ref));
  }

  // ---- single bits ----

  template <std::uint32_t L>
  static bool Test(const B& Bitmap, std::uint32_t Ref, std::uint32_t Index) {
    if constexpr (L == LeafLevel) {
      return MapTest(MapOf<L>(Bitmap, Ref), Index & 0xFF);
    } else {
      return Test<L + 1>(Bitmap, At(Bitmap, Ref)->FNodes[(Index >> ChildShift(L)) & 0xFF], Index);
    }
  }

  // Sets bit Index below the node of level L in Ref, making missing nodes;
  // returns the words of its leaf.
  template <std::uint32_t L>
  static std::uint64_t* SetBelow(B& Bitmap, std::uint32_t Ref, std::uint32_t Index) {
    if constexpr (L == LeafLevel) {
      std::uint64_t* words = MapOf<L>(Bitmap, Ref);
      MapSet(words, Index & 0xFF);
      return words;
    } else {
      const std::uint32_t c = (Index >> ChildShift(L)) & 0xFF;
      const std::uint32_t child = ChildOrCreate<L>(Bitmap, Ref, c);
      std::uint64_t* words = SetBelow<L + 1>(Bitmap, child, Index);
      MapSet(At(Bitmap, Ref)->FBitmap, c);
      return words;
    }
  }

  // Clears bit Index below the node of level L in Ref; true when the node is
  // empty then. Empty children are released on the way back up, also a leaf
  // whose last bit was cleared already.
  template <std::uint32_t L>
  static bool ClearBelow(B& Bitmap, std::uint32_t Ref, std::uint32_t Index) {
    if constexpr (L == LeafLevel) {
      std::uint64_t* words = MapOf<L>(Bitmap, Ref);
      MapClear(words, Index & 0xFF);
      if (!MapEmpty(words)) return false;
      Bitmap.ForgetLeaf();  // it may be this leaf, which is now empty
      return true;
    } else {
      const std::uint32_t c = (Index >> ChildShift(L)) & 0xFF;
      const std::uint32_t child = At(Bitmap, Ref)->FNodes[c];
      if (child == 0 || !ClearBelow<L + 1>(Bitmap, child, Index)) return false;
      ReleaseChild<L>(Bitmap, Ref, c);
      return MapEmpty(At(Bitmap, Ref)->FBitmap);
    }
  }

  // ---- searches ----

  // The first (Forward) or last set position inside the node from Start on
  // in the direction of the search; the reference of the leaf it lies in.
  template <bool Forward, std::uint32_t L>
  static bool Search(const B& Bitmap, std::uint32_t Ref, std::uint32_t Start, std::uint32_t& Found,
                     std::uint32_t& LeafRef) {
    const std::uint64_t* m = MapOf<L>(Bitmap, Ref);
    if constexpr (L == LeafLevel) {
      const int r = MapFind<Forward>(m, Start);
      if (r < 0) return false;
      Found = static_cast<std::uint32_t>(r);
      LeafRef = Ref;
      return true;
    } else {
      constexpr std::uint32_t shift = ChildShift(L);
      constexpr std::uint32_t last = ChildSpan(L) - 1;
      // A later child is searched from its first (last) position.
      constexpr std::uint32_t fresh = Forward ? 0 : last;
      const std::uint32_t c = Start >> shift;
      std::uint32_t offset = Start & last;
      std::uint32_t from = c;
      if (!MapTest(m, c)) {
        if (!Forward && c == 0) return false;
        from = Forward ? c + 1 : c - 1;
        offset = fresh;
      }
      const Node* node = At(Bitmap, Ref);
      return MapWalk<Forward>(m, from, [&](std::uint32_t pc) {
        const bool found = Search<Forward, L + 1>(Bitmap, node->FNodes[pc], offset, Found, LeafRef);
        offset = fresh;
        if (found) Found |= pc << shift;
        return found;
      });
    }
  }

  template <bool Forward>
  static bool SearchFrom(const B& Bitmap, std::uint32_t Start, std::uint32_t& Found,
                         std::uint32_t& LeafRef) {
    return ByLevel(Bitmap.FRootLevel, [&](auto L) {
      return Search<Forward, decltype(L)::value>(Bitmap, Root<decltype(L)::value>, Start, Found,
                                                 LeafRef);
    });
  }

  // The set bit from Start on in the direction of the search; the bitmap
  // remembers its leaf.
  template <bool Forward>
  static bool Find(B& Bitmap, std::uint32_t Start, std::uint32_t& Found) {
    std::uint32_t leaf;
    if (!SearchFrom<Forward>(Bitmap, Start, Found, leaf)) return false;
    Bitmap.RememberLeaf(Bitmap.FLeafPool.At(leaf)->FBitmap, Found & ~0xFFu);
    return true;
  }

  // Passes over the set bits from Start on (NextBitsSet, PriorBitsSet).
  template <bool Forward>
  static bool Run(B& Bitmap, std::int32_t& Value, std::int32_t& ResultValue, std::int32_t MaxBits,
                  std::uint32_t Start) {
    for (;;) {
      std::uint32_t found;
      if ((Start & ~0xFFu) != Bitmap.FLastLeafBase) {
        if (!Find<Forward>(Bitmap, Start, found)) return false;
        Start = found;
      }
      const std::uint32_t base = Bitmap.FLastLeafBase;
      if (MapWalk<Forward>(Bitmap.FLastLeafWords, Start & 0xFF, [&](std::uint32_t b) {
            Value = static_cast<std::int32_t>(base + b + 1);
            return ++ResultValue >= MaxBits;
          })) {
        return true;
      }
      if (Forward ? base + MapBits >= static_cast<std::uint32_t>(Bitmap.FBitCount) : base == 0) {
        return false;
      }
      Start = Forward ? base + MapBits : base - 1;
    }
  }

  template <std::uint32_t L>
  static std::int64_t Count(const B& Bitmap, std::uint32_t Ref) {
    const std::uint64_t* m = MapOf<L>(Bitmap, Ref);
    if constexpr (L == LeafLevel) {
      return MapCount(m);
    } else {
      std::int64_t total = 0;
      ForEachPresent(
          m, [&](std::uint32_t c) { total += Count<L + 1>(Bitmap, At(Bitmap, Ref)->FNodes[c]); });
      return total;
    }
  }

  // ---- whole-set operations. Count is the number of the node's positions
  // that lie inside the bitmap's BitCount (1..node span); each reports "not
  // empty" ----

  // The children of a level-L node that hold its first Count positions:
  // 0..Last, each holding a full child span but the last, which holds LastCount.
  template <std::uint32_t L>
  struct ChildRange {
    explicit ChildRange(std::uint32_t Count)
        : Last((Count - 1) >> ChildShift(L)), LastCount(Count - (Last << ChildShift(L))) {}
    std::uint32_t CountOf(std::uint32_t C) const { return C == Last ? LastCount : ChildSpan(L); }
    std::uint32_t Last;
    std::uint32_t LastCount;
  };

  template <std::uint32_t L>
  static bool And(B& Bitmap, std::uint32_t Ref, const B& Source, std::uint32_t SourceRef,
                  std::uint32_t Count) {
    std::uint64_t* m = MapOf<L>(Bitmap, Ref);
    const std::uint64_t* sm = MapOf<L>(Source, SourceRef);
    if constexpr (L == LeafLevel) {
      for (int q = 0; q < 4; ++q)
        m[q] &= sm[q];
      MapLimit(m, Count);
    } else {
      const ChildRange<L> range(Count);
      ReleaseFrom<L>(Bitmap, Ref, range.Last + 1);
      // AND makes no nodes: the pointers stay valid.
      const Node* node = At(Bitmap, Ref);
      const Node* source = At(Source, SourceRef);
      ForEachPresent(m, [&](std::uint32_t c) {
        Settle<L>(Bitmap, Ref, c,
                  MapTest(sm, c) && And<L + 1>(Bitmap, node->FNodes[c], Source, source->FNodes[c],
                                               range.CountOf(c)));
      });
    }
    return !MapEmpty(m);
  }

  template <std::uint32_t L>
  static bool Or(B& Bitmap, std::uint32_t Ref, const B& Source, std::uint32_t SourceRef,
                 std::uint32_t Count) {
    if constexpr (L == LeafLevel) {
      std::uint64_t* m = MapOf<L>(Bitmap, Ref);
      const std::uint64_t* sm = MapOf<L>(Source, SourceRef);
      for (int q = 0; q < 4; ++q)
        m[q] |= sm[q];
      MapLimit(m, Count);  // the source may reach beyond this bitmap's BitCount
      return !MapEmpty(m);
    } else {
      // Source is another bitmap: its nodes do not move.
      const Node* source = At(Source, SourceRef);
      const ChildRange<L> range(Count);
      ForEachPresent(source->FBitmap, [&](std::uint32_t c) {
        if (c > range.Last) return;
        const std::uint32_t child = ChildOrCreate<L>(Bitmap, Ref, c);
        Settle<L>(Bitmap, Ref, c,
                  Or<L + 1>(Bitmap, child, Source, source->FNodes[c], range.CountOf(c)));
      });
      return !MapEmpty(At(Bitmap, Ref)->FBitmap);
    }
  }

  template <std::uint32_t L>
  static bool Not(B& Bitmap, std::uint32_t Ref, std::uint32_t Count) {
    if constexpr (L == LeafLevel) {
      std::uint64_t* m = MapOf<L>(Bitmap, Ref);
      for (int q = 0; q < 4; ++q)
        m[q] = ~m[q];
      MapLimit(m, Count);
      return !MapEmpty(m);
    } else {
      const ChildRange<L> range(Count);
      for (std::uint32_t c = 0; c <= range.Last; ++c) {
        const std::uint32_t child = ChildOrCreate<L>(Bitmap, Ref, c);
        Settle<L>(Bitmap, Ref, c, Not<L + 1>(Bitmap, child, range.CountOf(c)));
      }
      return !MapEmpty(At(Bitmap, Ref)->FBitmap);
    }
  }

  template <std::uint32_t L>
  static void SetAll(B& Bitmap, std::uint32_t Ref, std::uint32_t Count) {
    if constexpr (L == LeafLevel) {
      MapSetRange(MapOf<L>(Bitmap, Ref), Count);
    } else {
      const ChildRange<L> range(Count);
      for (std::uint32_t c = 0; c <= range.Last; ++c) {
        SetAll<L + 1>(Bitmap, ChildOrCreate<L>(Bitmap, Ref, c), range.CountOf(c));
        MapSet(At(Bitmap, Ref)->FBitmap, c);
      }
    }
  }

  // Clears the positions >= Count.
  template <std::uint32_t L>
  static bool Limit(B& Bitmap, std::uint32_t Ref, std::uint32_t Count) {
    std::uint64_t* m = MapOf<L>(Bitmap, Ref);
    if constexpr (L == LeafLevel) {
      MapLimit(m, Count);
    } else {
      const ChildRange<L> range(Count);
      ReleaseFrom<L>(Bitmap, Ref, range.Last + 1);
      if (MapTest(m, range.Last)) {
        Settle<L>(Bitmap, Ref, range.Last,
                  Limit<L + 1>(Bitmap, At(Bitmap, Ref)->FNodes[range.Last], range.LastCount));
      }
    }
    return !MapEmpty(m);
  }

  // Makes the node in Ref hold the bits of Source's node in SourceRef (both
  // of level L). Only Source's non-empty children are copied, so a minimal
  // bitmap never receives empty nodes.
  template <std::uint32_t L>
  static void Copy(B& Bitmap, std::uint32_t Ref, const B& Source, std::uint32_t SourceRef) {
    if constexpr (L == LeafLevel) {
      std::copy_n(MapOf<L>(Source, SourceRef), 4, MapOf<L>(Bitmap, Ref));
    } else {
      const Node* source = At(Source, SourceRef);
      ForEachPresent(At(Bitmap, Ref)->FBitmap, [&](std::uint32_t c) {
        if (!MapTest(source->FBitmap, c)) ReleaseChild<L>(Bitmap, Ref, c);
      });
      ForEachPresent(source->FBitmap, [&](std::uint32_t c) {
        Copy<L + 1>(Bitmap, ChildOrCreate<L>(Bitmap, Ref, c), Source, source->FNodes[c]);
        MapSet(At(Bitmap, Ref)->FBitmap, c);
      });
    }
  }
};

using Ops = TMORVATSparseBitmapOps;

// ---------------------------------------------------------------------------

TMORVATSparseBitmap::TMORVATSparseBitmap(bool Minimal, bool /*OwnsObjects*/,
                                         std::int32_t InitialLevel)
    : FMinimal(Minimal) {
  if (InitialLevel < 0 || InitialLevel > static_cast<std::int32_t>(Ops::LeafLevel)) {
    throw rtl::Exception("Invalid sparse bitmap level " + std::to_string(InitialLevel));
  }
  Ops::Start(*this, InitialLevel);
}

TMORVATSparseBitmap::~TMORVATSparseBitmap() = default;

void TMORVATSparseBitmap::SetBitCount(std::int32_t Value) {
  if (Value < 0) Value = 0;
  const std::uint32_t span = Ops::NodeSpan(FRootLevel);
  if (static_cast<std::uint32_t>(Value) > span) Value = static_cast<std::int32_t>(span);
  if (FFull) {
    // Bits added above are clear: they need the tree.
    if (Value > FBitCount)
      BuildFullTree();
    else {
      FBitCount = Value;
      FFull = Value > 0;
      SetDirectCount();
      return;
    }
  }
  if (Value < FBitCount) {
    ForgetLeaf();
    if (Value == 0) {
      Ops::Clear(*this);
    } else {
      Ops::ByLevel(FRootLevel, [&](auto L) {
        return Ops::Limit<decltype(L)::value>(*this, Ops::Root<decltype(L)::value>,
                                              static_cast<std::uint32_t>(Value));
      });
      Ops::Shrink(*this);
    }
  }
  FBitCount = Value;
  SetDirectCount();
}

void TMORVATSparseBitmap::BuildFullTree() {
  if (!FFull) return;
  FFull = false;
  SetDirectCount();
  ForgetLeaf();
  Ops::Guarded(*this, [&](auto L) {
    Ops::SetAll<decltype(L)::value>(*this, Ops::Root<decltype(L)::value>,
                                    static_cast<std::uint32_t>(FBitCount));
  });
}

bool TMORVATSparseBitmap::BitSetInTree(std::uint32_t Index) const {
  if (FFull) return Index < static_cast<std::uint32_t>(FBitCount);
  return Ops::ByLevel(FRootLevel, [&](auto L) {
    return Ops::Test<decltype(L)::value>(*this, Ops::Root<decltype(L)::value>, Index);
  });
}

void TMORVATSparseBitmap::SetBitInTree(std::uint32_t Index) {
  if (FFull) return;
  std::uint64_t* words = Ops::ByLevel(FRootLevel, [&](auto L) {
    return Ops::SetBelow<decltype(L)::value>(*this, Ops::Root<decltype(L)::value>, Index);
  });
  RememberLeaf(words, Index & ~0xFFu);
}

void TMORVATSparseBitmap::ClearBitInTree(std::uint32_t Index) {
  BuildFullTree();
  Ops::ByLevel(FRootLevel, [&](auto L) {
    return Ops::ClearBelow<decltype(L)::value>(*this, Ops::Root<decltype(L)::value>, Index);
  });
  Ops::Shrink(*this);
}

std::int32_t TMORVATSparseBitmap::TotalBitsSet() const {
  if (FFull) return FBitCount;
  return static_cast<std::int32_t>(Ops::ByLevel(FRootLevel, [&](auto L) {
    return Ops::Count<decltype(L)::value>(*this, Ops::Root<decltype(L)::value>);
  }));
}

bool TMORVATSparseBitmap::NextBitSetInTree(std::int32_t& Value, std::uint32_t Start) {
  if (FFull) {
    if (Start >= static_cast<std::uint32_t>(FBitCount)) return false;
    Value = static_cast<std::int32_t>(Start + 1);
    return true;
  }
  std::uint32_t found;
  if (Start >= static_cast<std::uint32_t>(FBitCount) || !Ops::Find<true>(*this, Start, found)) {
    return false;
  }
  Value = static_cast<std::int32_t>(found + 1);
  return true;
}

bool TMORVATSparseBitmap::PriorBitSetInTree(std::int32_t& Value, std::uint32_t Start) {
  if (FFull) {
    // Start is below BitCount: the callers bound it.
    Value = static_cast<std::int32_t>(Start + 1);
    return true;
  }
  std::uint32_t found;
  if (!Ops::Find<false>(*this, Start, found)) return false;
  Value = static_cast<std::int32_t>(found + 1);
  return true;
}

bool TMORVATSparseBitmap::NextBitsSet(std::int32_t& Value, std::int32_t& ResultValue,
                                      std::int32_t MaxBits) {
  if (ResultValue >= MaxBits) return true;
  if (Value >= FBitCount) return false;
  if (FFull) {
    // Every bit after Value up to BitCount, as many as are wanted.
    const std::int64_t start = Value < 0 ? 0 : Value;
    const std::int64_t passed =
        std::min<std::int64_t>(FBitCount - start, std::int64_t{MaxBits} - ResultValue);
    Value = static_cast<std::int32_t>(start + passed);
    ResultValue = static_cast<std::int32_t>(ResultValue + passed);
    return ResultValue >= MaxBits;
  }
  return Ops::Run<true>(*this, Value, ResultValue, MaxBits,
                        Value < 0 ? 0 : static_cast<std::uint32_t>(Value));
}

bool TMORVATSparseBitmap::PriorBitsSet(std::int32_t& Value, std::int32_t& ResultValue,
                                       std::int32_t MaxBits) {
  if (ResultValue >= MaxBits) return true;
  if (Value <= 1 || FBitCount == 0) return false;
  const std::int64_t before = std::min<std::int64_t>(Value, std::int64_t{FBitCount} + 1);
  if (FFull) {
    // Every bit before Value down to 1, as many as are wanted.
    const std::int64_t passed =
        std::min<std::int64_t>(before - 1, std::int64_t{MaxBits} - ResultValue);
    Value = static_cast<std::int32_t>(before - passed);
    ResultValue = static_cast<std::int32_t>(ResultValue + passed);
    return ResultValue >= MaxBits;
  }
  return Ops::Run<false>(*this, Value, ResultValue, MaxBits,
                         static_cast<std::uint32_t>(before - 2));
}

void TMORVATSparseBitmap::AndBits(const TMORVATSparseBitmap& Source) {
  // With BitCount 0 the set is empty; with itself nothing changes.
  if (FBitCount == 0 || &Source == this) return;
  if (Source.FFull) {
    // Only the bits above the source's count go.
    if (Source.FBitCount < FBitCount) {
      const std::int32_t count = FBitCount;
      BuildFullTree();
      SetBitCount(Source.FBitCount);
      SetBitCount(count);
    }
    return;
  }
  BuildFullTree();
  ForgetLeaf();
  if (Source.FRootLevel == FRootLevel) {
    Ops::ByLevel(FRootLevel, [&](auto L) {
      return Ops::And<decltype(L)::value>(*this, Ops::Root<decltype(L)::value>, Source,
                                          Ops::Root<decltype(L)::value>,
                                          static_cast<std::uint32_t>(FBitCount));
    });
  } else {
    // Roots of different levels: keep each own bit that the source has.
    for (std::int32_t value = 0; NextBitSet(value);) {
      if (!Source.BitSet(value)) ClearBit(value);
    }
    ForgetLeaf();
  }
  Ops::Shrink(*this);
}

void TMORVATSparseBitmap::OrBits(const TMORVATSparseBitmap& Source) {
  if (FBitCount == 0 || &Source == this || FFull) return;
  ForgetLeaf();
  if (Source.FFull) {
    const std::int32_t count = std::min(FBitCount, Source.FBitCount);
    if (count == 0) return;
    Ops::Guarded(*this, [&](auto L) {
      Ops::SetAll<decltype(L)::value>(*this, Ops::Root<decltype(L)::value>,
                                      static_cast<std::uint32_t>(count));
    });
    return;
  }
  if (Source.FRootLevel == FRootLevel) {
    Ops::Guarded(*this, [&](auto L) {
      Ops::Or<decltype(L)::value>(*this, Ops::Root<decltype(L)::value>, Source,
                                  Ops::Root<decltype(L)::value>,
                                  static_cast<std::uint32_t>(FBitCount));
    });
  } else {
    // Roots of different levels: set each source bit inside this BitCount.
    std::uint32_t found;
    std::uint32_t leaf;
    for (std::uint32_t start = 0; start < static_cast<std::uint32_t>(FBitCount) &&
                                  Ops::SearchFrom<true>(Source, start, found, leaf) &&
                                  found < static_cast<std::uint32_t>(FBitCount);
         start = found + 1) {
      SetBit(static_cast<std::int32_t>(found + 1));
    }
    ForgetLeaf();
  }
  Ops::Shrink(*this);
}

void TMORVATSparseBitmap::NotBits() {
  if (FBitCount == 0) return;
  if (FFull) {
    // The tree is empty already.
    FFull = false;
    SetDirectCount();
    return;
  }
  ForgetLeaf();
  Ops::Guarded(*this, [&](auto L) {
    Ops::Not<decltype(L)::value>(*this, Ops::Root<decltype(L)::value>,
                                 static_cast<std::uint32_t>(FBitCount));
  });
  Ops::Shrink(*this);
}

void TMORVATSparseBitmap::ClearBits() {
  FFull = false;
  Ops::Clear(*this);
  SetDirectCount();
}

void TMORVATSparseBitmap::SetBits() {
  if (FBitCount == 0) return;
  Ops::Clear(*this);
  FFull = true;
  SetDirectCount();
}

void TMORVATSparseBitmap::Assign(const TMORVATSparseBitmap& Source) {
  if (&Source == this) return;
  ForgetLeaf();
  // A root of another level spans another range: start from a root like the source's.
  if (Source.FRootLevel != FRootLevel) Ops::Start(*this, Source.FRootLevel);
  // The count first: should the copy fail half-way, no bit lies above it.
  FBitCount = Source.FBitCount;
  if (Source.FFull) {
    Ops::Clear(*this);
    FFull = true;
    SetDirectCount();
    return;
  }
  FFull = false;
  SetDirectCount();
  Ops::Guarded(*this, [&](auto L) {
    Ops::Copy<decltype(L)::value>(*this, Ops::Root<decltype(L)::value>, Source,
                                  Ops::Root<decltype(L)::value>);
  });
  Ops::Shrink(*this);
}

}  // namespace morvat
