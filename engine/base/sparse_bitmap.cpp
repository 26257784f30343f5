#include "engine/base/sparse_bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>

#include "platform/rtl/exceptions.h"

namespace morvat {

static_assert(std::endian::native == std::endian::little,
              "node maps are read as 64-bit words of two consecutive 32-bit words");

using Node = TMORVATSparseBitmapNode;

// The algorithms of the sparse bitmap, on 0-based bit indexes (bit n is index
// n - 1). Positions inside a node are relative to the node's first index; an
// inner node of level L addresses child c = position >> ChildShift(L).
struct TMORVATSparseBitmapOps {
  static constexpr std::uint32_t LeafLevel = 3;
  static constexpr std::uint32_t MapBits = 256;

  static constexpr std::uint32_t ChildShift(std::uint32_t Level) { return 24 - 8 * Level; }
  static constexpr std::uint32_t ChildSpan(std::uint32_t Level) {
    return std::uint32_t{1} << ChildShift(Level);
  }
  // The numbers a node of the level spans (level 0: the positive 32-bit numbers).
  static constexpr std::uint32_t NodeSpan(std::int32_t Level) {
    return Level == 0 ? std::uint32_t{1} << 31 : std::uint32_t{1} << (32 - 8 * Level);
  }

  // ---- 256-bit maps (a node's TMORVATBitmap words) ----

  // A node's map is always 256 bits, which its word array keeps in place.
  static std::uint32_t* Words(Node* N) { return N->FBitmap.FBitmap.FInline; }
  static const std::uint32_t* Words(const Node* N) { return N->FBitmap.FBitmap.FInline; }

  static std::uint64_t Quad(const std::uint32_t* M, std::uint32_t Q) {
    std::uint64_t v;
    std::memcpy(&v, M + 2 * Q, sizeof v);
    return v;
  }
  static void PutQuad(std::uint32_t* M, std::uint32_t Q, std::uint64_t V) {
    std::memcpy(M + 2 * Q, &V, sizeof V);
  }
  static bool MapTest(const std::uint32_t* M, std::uint32_t I) {
    return (M[I >> 5] >> (I & 31)) & 1;
  }
  static void MapSet(std::uint32_t* M, std::uint32_t I) { M[I >> 5] |= 1u << (I & 31); }
  static void MapClear(std::uint32_t* M, std::uint32_t I) { M[I >> 5] &= ~(1u << (I & 31)); }
  static bool MapEmpty(const std::uint32_t* M) {
    return (Quad(M, 0) | Quad(M, 1) | Quad(M, 2) | Quad(M, 3)) == 0;
  }
  // The first set index >= I (I may be 256), or -1.
  static int MapNext(const std::uint32_t* M, std::uint32_t I) {
    if (I >= MapBits) return -1;
    std::uint32_t q = I >> 6;
    std::uint64_t bits = Quad(M, q) & (~std::uint64_t{0} << (I & 63));
    while (bits == 0) {
      if (++q == 4) return -1;
      bits = Quad(M, q);
    }
    return static_cast<int>(q * 64 + static_cast<std::uint32_t>(std::countr_zero(bits)));
  }
  // The last set index <= I (I may be -1), or -1.
  static int MapPrior(const std::uint32_t* M, int I) {
    if (I < 0) return -1;
    std::uint32_t q = static_cast<std::uint32_t>(I) >> 6;
    std::uint64_t bits = Quad(M, q) & (~std::uint64_t{0} >> (63 - (I & 63)));
    while (bits == 0) {
      if (q == 0) return -1;
      bits = Quad(M, --q);
    }
    return static_cast<int>(q * 64 + 63 - static_cast<std::uint32_t>(std::countl_zero(bits)));
  }
  // The set index from I on in the direction of the search, or -1.
  template <bool Forward>
  static int MapFind(const std::uint32_t* M, std::uint32_t I) {
    return Forward ? MapNext(M, I) : MapPrior(M, static_cast<int>(I));
  }
  // Calls Fn for each set index from I on in the direction of the search,
  // until Fn returns true; reports whether it did.
  template <bool Forward, class F>
  static bool MapWalk(const std::uint32_t* M, std::uint32_t I, F&& Fn) {
    for (int b = MapFind<Forward>(M, I); b >= 0;
         b = Forward ? MapNext(M, static_cast<std::uint32_t>(b) + 1) : MapPrior(M, b - 1)) {
      if (Fn(static_cast<std::uint32_t>(b))) return true;
    }
    return false;
  }
  // Clears the indexes >= Count (Count in 0..256).
  static void MapLimit(std::uint32_t* M, std::uint32_t Count) {
    for (std::uint32_t q = 0; q < 4; ++q) {
      const std::uint32_t low = q * 64;
      if (Count >= low + 64) continue;
      const std::uint64_t keep = Count <= low ? 0 : (std::uint64_t{1} << (Count - low)) - 1;
      PutQuad(M, q, Quad(M, q) & keep);
    }
  }
  // Sets the indexes < Count (Count in 1..256).
  static void MapSetRange(std::uint32_t* M, std::uint32_t Count) {
    for (std::uint32_t q = 0; q < 4 && Count > q * 64; ++q) {
      const std::uint32_t n = Count - q * 64;
      PutQuad(M, q, Quad(M, q) | (n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1));
    }
  }
  static std::int64_t MapCount(const std::uint32_t* M) {
    return std::popcount(Quad(M, 0)) + std::popcount(Quad(M, 1)) + std::popcount(Quad(M, 2)) +
           std::popcount(Quad(M, 3));
  }
  // Calls Fn(c) for each set index c of M; Fn may clear c.
  template <class F>
  static void ForEachPresent(const std::uint32_t* M, F&& Fn) {
    for (int c = MapNext(M, 0); c >= 0; c = MapNext(M, static_cast<std::uint32_t>(c) + 1)) {
      Fn(static_cast<std::uint32_t>(c));
    }
  }

  // ---- children ----

  static Node* Child(const Node* N, std::uint32_t C) { return N->FNodes[C + 1].get(); }
  static Node* ChildOrNull(const Node* N, std::uint32_t C) {
    return static_cast<std::int32_t>(C) + 1 < N->FNodeCapacity ? Child(N, C) : nullptr;
  }

  static Node* CreateChild(Node* N, std::uint32_t C) {
    const std::int32_t index = static_cast<std::int32_t>(C) + 1;
    if (index >= N->FNodeCapacity) {
      const std::int32_t capacity = (index + 1 + 31) / 32 * 32;
      TMORVATSparseBitmapNodes nodes(new std::unique_ptr<Node>[static_cast<std::size_t>(capacity)]);
      for (std::int32_t i = 1; i < N->FNumNodes; ++i)
        nodes[i] = std::move(N->FNodes[i]);
      N->FNodes = std::move(nodes);
      N->FNodeCapacity = capacity;
    }
    N->FNodes[index] = std::make_unique<Node>(N, N->FLevel + 1, N->FMinimal, N->FOwnsObjects);
    N->FNumNodes = std::max(N->FNumNodes, index + 1);
    return N->FNodes[index].get();
  }

  static Node* ChildOrCreate(Node* N, std::uint32_t C) {
    Node* child = ChildOrNull(N, C);
    return child != nullptr ? child : CreateChild(N, C);
  }

  static void FreeChild(Node* N, std::int32_t Index) {
    N->FNodes[Index].reset();
    if (Index + 1 == N->FNumNodes) {
      while (N->FNumNodes > 1 && !N->FNodes[N->FNumNodes - 1])
        --N->FNumNodes;
      if (N->FNumNodes == 1) N->FNumNodes = 0;
    }
  }

  // Removes child C from the set: frees it in a minimal bitmap, else empties
  // it and keeps it for reuse; clears its presence bit.
  static void ReleaseChild(Node* N, std::uint32_t C) {
    MapClear(Words(N), C);
    if (N->FMinimal) {
      FreeChild(N, static_cast<std::int32_t>(C) + 1);
    } else {
      ClearNode(Child(N, C));
    }
  }

  // After an operation on child C: its presence bit when it holds bits, else
  // it is released.
  static void Settle(Node* N, std::uint32_t C, bool NotEmpty) {
    if (NotEmpty) {
      MapSet(Words(N), C);
    } else {
      ReleaseChild(N, C);
    }
  }

  // Releases the present children from First on.
  static void ReleaseFrom(Node* N, std::uint32_t First) {
    std::uint32_t* m = Words(N);
    for (int c = MapNext(m, First); c >= 0; c = MapNext(m, static_cast<std::uint32_t>(c) + 1)) {
      ReleaseChild(N, static_cast<std::uint32_t>(c));
    }
  }

  static void ClearNode(Node* N) {
    std::uint32_t* m = Words(N);
    if (N->FLevel < static_cast<std::int32_t>(LeafLevel)) {
      if (N->FMinimal) {
        for (std::int32_t i = 1; i < N->FNumNodes; ++i)
          N->FNodes[i].reset();
        N->FNumNodes = 0;
      } else {
        // Children without a presence bit are empty already.
        ForEachPresent(m, [&](std::uint32_t c) { ClearNode(Child(N, c)); });
      }
    }
    std::fill(m, m + 8, 0u);
  }

  // The nodes from the root down to the leaf of one index, with the child
  // taken at each inner node.
  struct Path {
    Node* Nodes[LeafLevel];
    std::uint32_t Children[LeafLevel];
    std::uint32_t Depth = 0;
  };

  // The leaf of Index, creating missing nodes when Create; nullptr when one
  // is missing otherwise. Children are followed by reference: a child without
  // its presence bit is empty, which its leaf shows as well.
  template <bool Create>
  static Node* Descend(Node* Root, std::uint32_t Index, Path& P) {
    Node* node = Root;
    for (std::uint32_t level = static_cast<std::uint32_t>(Root->FLevel); level < LeafLevel;
         ++level) {
      const std::uint32_t c = (Index >> ChildShift(level)) & 0xFF;
      P.Nodes[P.Depth] = node;
      P.Children[P.Depth++] = c;
      node = Create ? ChildOrCreate(node, c) : ChildOrNull(node, c);
      if (node == nullptr) return nullptr;
    }
    return node;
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

  // ---- searches ----

  // The first (Forward) or last set position inside N from Start on in the
  // direction of the search; the leaf it lies in.
  template <bool Forward, std::uint32_t L>
  static bool Search(const Node* N, std::uint32_t Start, std::uint32_t& Found, Node*& Leaf) {
    const std::uint32_t* m = Words(N);
    if constexpr (L == LeafLevel) {
      const int r = MapFind<Forward>(m, Start);
      if (r < 0) return false;
      Found = static_cast<std::uint32_t>(r);
      Leaf = const_cast<Node*>(N);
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
      return MapWalk<Forward>(m, from, [&](std::uint32_t pc) {
        const bool found = Search<Forward, L + 1>(Child(N, pc), offset, Found, Leaf);
        offset = fresh;
        if (found) Found |= pc << shift;
        return found;
      });
    }
  }

  template <bool Forward>
  static bool SearchFrom(const Node* Root, std::uint32_t Start, std::uint32_t& Found, Node*& Leaf) {
    return ByLevel(Root->FLevel, [&](auto L) {
      return Search<Forward, decltype(L)::value>(Root, Start, Found, Leaf);
    });
  }

  // The set bit from Start on in the direction of the search; the bitmap
  // remembers its leaf.
  template <bool Forward>
  static bool Find(TMORVATSparseBitmap& B, std::uint32_t Start, std::uint32_t& Found) {
    Node* leaf;
    if (!SearchFrom<Forward>(B.FRootNode.get(), Start, Found, leaf)) return false;
    B.RememberLeaf(Words(leaf), Found & ~0xFFu);
    return true;
  }

  // Passes over the set bits from Start on (NextBitsSet, PriorBitsSet).
  template <bool Forward>
  static bool Run(TMORVATSparseBitmap& B, std::int32_t& Value, std::int32_t& ResultValue,
                  std::int32_t MaxBits, std::uint32_t Start) {
    for (;;) {
      std::uint32_t found;
      if ((Start & ~0xFFu) != B.FLastLeafBase) {
        if (!Find<Forward>(B, Start, found)) return false;
        Start = found;
      }
      const std::uint32_t base = B.FLastLeafBase;
      if (MapWalk<Forward>(B.FLastLeafWords, Start & 0xFF, [&](std::uint32_t b) {
            Value = static_cast<std::int32_t>(base + b + 1);
            return ++ResultValue >= MaxBits;
          })) {
        return true;
      }
      if (Forward ? base + MapBits >= static_cast<std::uint32_t>(B.FBitCount) : base == 0) {
        return false;
      }
      Start = Forward ? base + MapBits : base - 1;
    }
  }

  template <std::uint32_t L>
  static std::int64_t Count(const Node* N) {
    const std::uint32_t* m = Words(N);
    if constexpr (L == LeafLevel) {
      return MapCount(m);
    } else {
      std::int64_t total = 0;
      ForEachPresent(m, [&](std::uint32_t c) { total += Count<L + 1>(Child(N, c)); });
      return total;
    }
  }

  // ---- whole-set operations. Count is the number of N's positions that lie
  // inside the bitmap's BitCount (1..node span); each reports "not empty" ----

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
  static bool And(Node* N, const Node* S, std::uint32_t Count) {
    std::uint32_t* m = Words(N);
    const std::uint32_t* sm = Words(S);
    if constexpr (L == LeafLevel) {
      for (int w = 0; w < 8; ++w)
        m[w] &= sm[w];
      MapLimit(m, Count);
    } else {
      const ChildRange<L> range(Count);
      ReleaseFrom(N, range.Last + 1);
      ForEachPresent(m, [&](std::uint32_t c) {
        Settle(N, c, MapTest(sm, c) && And<L + 1>(Child(N, c), Child(S, c), range.CountOf(c)));
      });
    }
    return !MapEmpty(m);
  }

  template <std::uint32_t L>
  static bool Or(Node* N, const Node* S, std::uint32_t Count) {
    std::uint32_t* m = Words(N);
    const std::uint32_t* sm = Words(S);
    if constexpr (L == LeafLevel) {
      for (int w = 0; w < 8; ++w)
        m[w] |= sm[w];
      MapLimit(m, Count);  // the source may reach beyond this bitmap's BitCount
    } else {
      const ChildRange<L> range(Count);
      ForEachPresent(sm, [&](std::uint32_t c) {
        if (c <= range.Last) {
          Settle(N, c, Or<L + 1>(ChildOrCreate(N, c), Child(S, c), range.CountOf(c)));
        }
      });
    }
    return !MapEmpty(m);
  }

  template <std::uint32_t L>
  static bool Not(Node* N, std::uint32_t Count) {
    std::uint32_t* m = Words(N);
    if constexpr (L == LeafLevel) {
      for (int w = 0; w < 8; ++w)
        m[w] = ~m[w];
      MapLimit(m, Count);
    } else {
      const ChildRange<L> range(Count);
      for (std::uint32_t c = 0; c <= range.Last; ++c) {
        Settle(N, c, Not<L + 1>(ChildOrCreate(N, c), range.CountOf(c)));
      }
    }
    return !MapEmpty(m);
  }

  template <std::uint32_t L>
  static void SetAll(Node* N, std::uint32_t Count) {
    std::uint32_t* m = Words(N);
    if constexpr (L == LeafLevel) {
      MapSetRange(m, Count);
    } else {
      const ChildRange<L> range(Count);
      for (std::uint32_t c = 0; c <= range.Last; ++c) {
        SetAll<L + 1>(ChildOrCreate(N, c), range.CountOf(c));
        MapSet(m, c);
      }
    }
  }

  // Clears the positions >= Count.
  template <std::uint32_t L>
  static bool Limit(Node* N, std::uint32_t Count) {
    std::uint32_t* m = Words(N);
    if constexpr (L == LeafLevel) {
      MapLimit(m, Count);
    } else {
      const ChildRange<L> range(Count);
      ReleaseFrom(N, range.Last + 1);
      if (MapTest(m, range.Last)) {
        Settle(N, range.Last, Limit<L + 1>(Child(N, range.Last), range.LastCount));
      }
    }
    return !MapEmpty(m);
  }

  // Makes N hold the bits of S (both of level L). Only S's non-empty
  // children are copied, so a minimal bitmap never receives empty nodes.
  template <std::uint32_t L>
  static void Copy(Node* N, const Node* S) {
    std::uint32_t* m = Words(N);
    const std::uint32_t* sm = Words(S);
    if constexpr (L == LeafLevel) {
      std::copy(sm, sm + 8, m);
    } else {
      ForEachPresent(m, [&](std::uint32_t c) {
        if (!MapTest(sm, c)) ReleaseChild(N, c);
      });
      ForEachPresent(sm, [&](std::uint32_t c) {
        Copy<L + 1>(ChildOrCreate(N, c), Child(S, c));
        MapSet(m, c);
      });
    }
  }
};

using Ops = TMORVATSparseBitmapOps;

// ---------------------------------------------------------------------------

TMORVATSparseBitmapNode::TMORVATSparseBitmapNode(TMORVATSparseBitmapNode* Owner,
                                                 std::int32_t NodeLevel, bool Minimal,
                                                 bool OwnsObjects)
    : FLevel(NodeLevel), FUpperNode(Owner), FMinimal(Minimal), FOwnsObjects(OwnsObjects) {
  FBitmap.SetBitCount(static_cast<std::int32_t>(Ops::MapBits));
}

TMORVATSparseBitmapNode::~TMORVATSparseBitmapNode() = default;

TMORVATSparseBitmap::TMORVATSparseBitmap(bool Minimal, bool OwnsObjects,
                                         std::int32_t InitialLevel) {
  if (InitialLevel < 0 || InitialLevel > static_cast<std::int32_t>(Ops::LeafLevel)) {
    throw rtl::Exception("Invalid sparse bitmap level " + std::to_string(InitialLevel));
  }
  FRootNode = std::make_unique<Node>(nullptr, InitialLevel, Minimal, OwnsObjects);
}

TMORVATSparseBitmap::~TMORVATSparseBitmap() = default;

void TMORVATSparseBitmap::SetBitCount(std::int32_t Value) {
  if (Value < 0) Value = 0;
  const std::uint32_t span = Ops::NodeSpan(FRootNode->FLevel);
  if (static_cast<std::uint32_t>(Value) > span) Value = static_cast<std::int32_t>(span);
  if (Value < FBitCount) {
    ForgetLeaf();
    Node* root = FRootNode.get();
    if (Value == 0) {
      Ops::ClearNode(root);
    } else {
      Ops::ByLevel(root->FLevel, [&](auto L) {
        return Ops::Limit<decltype(L)::value>(root, static_cast<std::uint32_t>(Value));
      });
    }
  }
  FBitCount = Value;
}

bool TMORVATSparseBitmap::BitSetInTree(std::uint32_t Index) const {
  Ops::Path path;
  const Node* leaf = Ops::Descend<false>(FRootNode.get(), Index, path);
  return leaf != nullptr && Ops::MapTest(Ops::Words(leaf), Index & 0xFF);
}

void TMORVATSparseBitmap::SetBitInTree(std::uint32_t Index) {
  Ops::Path path;
  Node* node = Ops::Descend<true>(FRootNode.get(), Index, path);
  std::uint32_t* leaf = Ops::Words(node);
  const bool wasEmpty = Ops::MapEmpty(leaf);
  Ops::MapSet(leaf, Index & 0xFF);
  RememberLeaf(leaf, Index & ~0xFFu);
  if (!wasEmpty) return;
  // Presence bits go on only now that the path is complete and not empty.
  for (std::uint32_t d = path.Depth; d-- > 0;) {
    std::uint32_t* m = Ops::Words(path.Nodes[d]);
    if (Ops::MapTest(m, path.Children[d])) break;
    Ops::MapSet(m, path.Children[d]);
  }
}

void TMORVATSparseBitmap::ClearBit(std::int32_t Value, bool /*FreeStoredObject*/) {
  if (Value < 1 || Value > FBitCount) return;
  const std::uint32_t index = static_cast<std::uint32_t>(Value) - 1;
  Ops::Path path;
  Node* node = Ops::Descend<false>(FRootNode.get(), index, path);
  if (node == nullptr) return;
  std::uint32_t* leaf = Ops::Words(node);
  if (!Ops::MapTest(leaf, index & 0xFF)) return;
  Ops::MapClear(leaf, index & 0xFF);
  if (!Ops::MapEmpty(leaf)) return;
  ForgetLeaf();  // it may be this leaf, which is now empty or freed
  // Release the emptied leaf, and each parent below the root that it empties.
  for (std::uint32_t d = path.Depth; d-- > 0;) {
    Ops::ReleaseChild(path.Nodes[d], path.Children[d]);
    if (d == 0 || !Ops::MapEmpty(Ops::Words(path.Nodes[d]))) break;
  }
}

std::int32_t TMORVATSparseBitmap::TotalBitsSet() const {
  const Node* root = FRootNode.get();
  return static_cast<std::int32_t>(
      Ops::ByLevel(root->FLevel, [&](auto L) { return Ops::Count<decltype(L)::value>(root); }));
}

bool TMORVATSparseBitmap::NextBitSetInTree(std::int32_t& Value, std::uint32_t Start) {
  std::uint32_t found;
  if (Start >= static_cast<std::uint32_t>(FBitCount) || !Ops::Find<true>(*this, Start, found)) {
    return false;
  }
  Value = static_cast<std::int32_t>(found + 1);
  return true;
}

bool TMORVATSparseBitmap::PriorBitSetInTree(std::int32_t& Value, std::uint32_t Start) {
  std::uint32_t found;
  if (!Ops::Find<false>(*this, Start, found)) return false;
  Value = static_cast<std::int32_t>(found + 1);
  return true;
}

bool TMORVATSparseBitmap::NextBitsSet(std::int32_t& Value, std::int32_t& ResultValue,
                                      std::int32_t MaxBits) {
  if (ResultValue >= MaxBits) return true;
  if (Value >= FBitCount) return false;
  return Ops::Run<true>(*this, Value, ResultValue, MaxBits,
                        Value < 0 ? 0 : static_cast<std::uint32_t>(Value));
}

bool TMORVATSparseBitmap::PriorBitsSet(std::int32_t& Value, std::int32_t& ResultValue,
                                       std::int32_t MaxBits) {
  if (ResultValue >= MaxBits) return true;
  if (Value <= 1 || FBitCount == 0) return false;
  const std::int64_t before = std::min<std::int64_t>(Value, std::int64_t{FBitCount} + 1);
  return Ops::Run<false>(*this, Value, ResultValue, MaxBits,
                         static_cast<std::uint32_t>(before - 2));
}

void TMORVATSparseBitmap::AndBits(const TMORVATSparseBitmap& Source) {
  ForgetLeaf();
  Node* root = FRootNode.get();
  if (FBitCount == 0) {
    Ops::ClearNode(root);
    return;
  }
  const Node* source = Source.FRootNode.get();
  if (source->FLevel == root->FLevel) {
    Ops::ByLevel(root->FLevel, [&](auto L) {
      return Ops::And<decltype(L)::value>(root, source, static_cast<std::uint32_t>(FBitCount));
    });
    return;
  }
  // Roots of different levels: keep each own bit that the source has.
  for (std::int32_t value = 0; NextBitSet(value);) {
    if (!Source.BitSet(value)) ClearBit(value);
  }
  ForgetLeaf();
}

void TMORVATSparseBitmap::OrBits(const TMORVATSparseBitmap& Source) {
  ForgetLeaf();
  if (FBitCount == 0) return;
  Node* root = FRootNode.get();
  const Node* source = Source.FRootNode.get();
  if (source->FLevel == root->FLevel) {
    Ops::ByLevel(root->FLevel, [&](auto L) {
      return Ops::Or<decltype(L)::value>(root, source, static_cast<std::uint32_t>(FBitCount));
    });
    return;
  }
  // Roots of different levels: set each source bit inside this BitCount.
  std::uint32_t found;
  Node* leaf;
  for (std::uint32_t start = 0; start < static_cast<std::uint32_t>(FBitCount) &&
                                Ops::SearchFrom<true>(source, start, found, leaf) &&
                                found < static_cast<std::uint32_t>(FBitCount);
       start = found + 1) {
    SetBit(static_cast<std::int32_t>(found + 1));
  }
  ForgetLeaf();
}

void TMORVATSparseBitmap::NotBits() {
  ForgetLeaf();
  if (FBitCount == 0) return;
  Node* root = FRootNode.get();
  Ops::ByLevel(root->FLevel, [&](auto L) {
    return Ops::Not<decltype(L)::value>(root, static_cast<std::uint32_t>(FBitCount));
  });
}

void TMORVATSparseBitmap::ClearBits() {
  ForgetLeaf();
  Ops::ClearNode(FRootNode.get());
}

void TMORVATSparseBitmap::SetBits() {
  ForgetLeaf();
  if (FBitCount == 0) return;
  Node* root = FRootNode.get();
  Ops::ByLevel(root->FLevel, [&](auto L) {
    Ops::SetAll<decltype(L)::value>(root, static_cast<std::uint32_t>(FBitCount));
  });
}

void TMORVATSparseBitmap::Assign(const TMORVATSparseBitmap& Source) {
  if (&Source == this) return;
  ForgetLeaf();
  const Node* source = Source.FRootNode.get();
  if (source->FLevel != FRootNode->FLevel) {
    FRootNode = std::make_unique<Node>(nullptr, source->FLevel, FRootNode->FMinimal,
                                       FRootNode->FOwnsObjects);
  }
  Node* root = FRootNode.get();
  Ops::ByLevel(root->FLevel, [&](auto L) { Ops::Copy<decltype(L)::value>(root, source); });
  FBitCount = Source.FBitCount;
}

}  // namespace morvat
