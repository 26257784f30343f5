#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/base/base_object.h"

namespace morvat {

// An inner node (level 0, 1 or 2) of a sparse bitmap's four-level radix tree.
// A level-0 node spans 2^31 bit numbers, level 1 2^24, level 2 2^16 and a
// leaf 256; each of an inner node's 256 children spans 1/256 of its span.
struct TMORVATSparseBitmapNode {
  // The presence map: bit c (bit c mod 64 of word c div 64) is set when child
  // c exists and holds bits.
  std::uint64_t FBitmap[4];
  // Child c's reference in the pool of the level below (inner nodes for
  // levels 0 and 1, leaves for level 2); 0 when there is none. A child exists
  // exactly when its presence bit is set: an emptied child is unlinked at once.
  std::uint32_t FNodes[256];
};

// A leaf (level 3): 256 bits of the set, bit i being bit i mod 64 of word
// i div 64.
struct TMORVATSparseBitmapLeaf {
  std::uint64_t FBitmap[4];
};

// The nodes of one kind of one bitmap, in one block of memory, so that nodes
// are cheap to make and lie close together. A node is named by its byte
// offset in the block (its reference), which a lookup adds to the block's
// address without scaling. The node at offset 0 is all zero and never
// changes: a missing child (reference 0) reads as an empty node, so a lookup
// can follow children without testing for their absence. Freed nodes are
// reused before the block grows.
template <class T>
class TMORVATSparseBitmapPool {
 public:
  TMORVATSparseBitmapPool() = default;
  TMORVATSparseBitmapPool(const TMORVATSparseBitmapPool&) = delete;
  TMORVATSparseBitmapPool& operator=(const TMORVATSparseBitmapPool&) = delete;
  ~TMORVATSparseBitmapPool();

  T* At(std::uint32_t Ref) { return reinterpret_cast<T*>(reinterpret_cast<char*>(FData) + Ref); }
  const T* At(std::uint32_t Ref) const {
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(FData) + Ref);
  }
  // Nodes handed out and not freed, the empty node not counted.
  std::uint32_t Used() const {
    return FCount == 0 ? 0 : FCount - 1 - static_cast<std::uint32_t>(FFree.size());
  }
  std::uint32_t Capacity() const { return FCapacity; }

  // Drops every node; then hands out Count zeroed nodes (the empty node and,
  // when Count is 2, a root at reference sizeof(T)) with room for Capacity
  // nodes in all.
  void Reset(std::uint32_t Count, std::uint32_t Capacity);
  // The same, keeping the memory for the nodes to come.
  void Rewind(std::uint32_t Count);
  // The reference of a new zeroed node. May move the block.
  std::uint32_t New() {
    std::uint32_t ref;
    if (!FFree.empty()) {
      ref = FFree.back();
      FFree.pop_back();
    } else {
      if (FCount == FCapacity) Grow();
      ref = FCount++ * static_cast<std::uint32_t>(sizeof(T));
    }
    std::memset(static_cast<void*>(At(ref)), 0, sizeof(T));
    return ref;
  }
  // Never allocates: the pool keeps room in its free list for every node.
  void Free(std::uint32_t Ref) { FFree.push_back(Ref); }
  void Swap(TMORVATSparseBitmapPool& Other) noexcept;

 private:
  void Grow();

  T* FData = nullptr;
  std::uint32_t FCount = 0;  // nodes handed out, the empty node and freed ones included
  std::uint32_t FCapacity = 0;
  std::vector<std::uint32_t> FFree;  // references of freed nodes
};

extern template class TMORVATSparseBitmapPool<TMORVATSparseBitmapNode>;
extern template class TMORVATSparseBitmapPool<TMORVATSparseBitmapLeaf>;

// A set of bit numbers 1..BitCount (at most 2^31 - 1), such as the record
// numbers of a filter or range, stored as a four-level radix tree so that a
// few bits in a large range cost a few nodes.
//
// Bit numbers outside 1..BitCount are ignored by SetBit and ClearBit and never
// set for BitSet; bits above BitCount are always clear (lowering BitCount
// clears them). SetBits builds no nodes: the bitmap holds every bit up to
// BitCount without a tree until a change needs one (a cleared bit, a grown
// count, an AND), so that a set of all records that is soon replaced costs
// nothing. Emptied nodes leave the tree at once. A non-minimal bitmap
// keeps their memory for reuse until it is destroyed, so that clearing and
// rebuilding it costs no allocation; a minimal one gives the memory back once
// most of it is free, so that its memory follows the bits it holds.
//
// Not safe for concurrent use, not even by readers only: the searches remember
// the leaf they ended in to continue a walk cheaply, so they count as changes.
class TMORVATSparseBitmap : public TMORVATBaseObject {
 public:
  // InitialLevel 0 (the default) spans all positive 32-bit numbers; a root of
  // a higher level spans only its node span, which then bounds BitCount.
  // Objects per bit are never stored, so OwnsObjects has no effect.
  explicit TMORVATSparseBitmap(bool Minimal, bool OwnsObjects = true,
                               std::int32_t InitialLevel = 0);
  ~TMORVATSparseBitmap() override;

  std::int32_t BitCount() const { return FBitCount; }
  // A negative count is taken as 0; lowering the count clears the bits above it.
  void SetBitCount(std::int32_t Value);

  bool BitSet(std::int32_t Value) const;
  void SetBit(std::int32_t Value);
  // FreeStoredObject concerns objects stored per bit, which this bitmap never
  // holds; it is accepted for its callers and has no effect.
  void ClearBit(std::int32_t Value, bool FreeStoredObject = true);

  std::int32_t TotalBitsSet() const;

  // The first set bit after Value (0, or any negative value, searches from the
  // start); false at once when Value >= BitCount. Value is moved only on true.
  bool NextBitSet(std::int32_t& Value);
  // The last set bit before Value; false at once when Value <= 0. To search
  // from the end pass BitCount + 1; any larger value acts the same.
  bool PriorBitSet(std::int32_t& Value);

  // Pass over the set bits after (before) Value, with the guards of
  // NextBitSet (PriorBitSet): at each one Value becomes that bit and
  // ResultValue is incremented. True only when ResultValue reaches MaxBits (at
  // once, passing nothing, when it already has); on false ResultValue tells
  // how many bits were passed and Value holds the last of them, if any.
  bool NextBitsSet(std::int32_t& Value, std::int32_t& ResultValue, std::int32_t MaxBits);
  bool PriorBitsSet(std::int32_t& Value, std::int32_t& ResultValue, std::int32_t MaxBits);

  // Combine with Source over bits 1..BitCount of this bitmap.
  void AndBits(const TMORVATSparseBitmap& Source);
  void OrBits(const TMORVATSparseBitmap& Source);
  // Inverts bits 1..BitCount; this builds every node up to BitCount.
  void NotBits();
  void ClearBits();
  // Sets bits 1..BitCount; the nodes are built by the first change that
  // needs them.
  void SetBits();
  // Copies Source's BitCount and bits.
  void Assign(const TMORVATSparseBitmap& Source);

 private:
  friend struct TMORVATSparseBitmapOps;
  friend class SparseBitmapTestAccess;

  using Node = TMORVATSparseBitmapNode;
  using Leaf = TMORVATSparseBitmapLeaf;

  // The root is the first node after the empty one in the pool of its level.
  static constexpr std::uint32_t NodeRoot = sizeof(Node);
  static constexpr std::uint32_t LeafRoot = sizeof(Leaf);
  static constexpr std::uint32_t NoLeaf = 0xFFFFFFFFu;  // never the base of a leaf

  // The slow paths, through the tree; Index and Start are 0-based.
  bool BitSetInTree(std::uint32_t Index) const;
  void SetBitInTree(std::uint32_t Index);
  // Also releases a leaf that the inline path has just emptied.
  void ClearBitInTree(std::uint32_t Index);
  bool NextBitSetInTree(std::int32_t& Value, std::uint32_t Start);
  bool PriorBitSetInTree(std::int32_t& Value, std::uint32_t Start);
  // Builds the nodes of a set of every bit (FFull), so that the tree holds
  // the bits again.
  void BuildFullTree();

  // The reference of the leaf of Index under a level-0 root, 0 when there is
  // none. Missing children are reference 0, whose node is empty: no tests.
  std::uint32_t DirectLeaf(std::uint32_t Index) const {
    std::uint32_t ref = FNodePool.At(NodeRoot)->FNodes[Index >> 24];
    ref = FNodePool.At(ref)->FNodes[(Index >> 16) & 0xFF];
    return FNodePool.At(ref)->FNodes[(Index >> 8) & 0xFF];
  }
  void SetDirectCount() {
    FDirectCount = FRootLevel == 0 && !FFull ? static_cast<std::uint32_t>(FBitCount) : 0;
  }
  void RememberLeaf(std::uint64_t* Words, std::uint32_t Base) {
    FLastLeafWords = Words;
    FLastLeafBase = Base;
  }
  void ForgetLeaf() {
    FLastLeafWords = nullptr;
    FLastLeafBase = NoLeaf;
  }

  std::int32_t FBitCount = 0;
  std::int32_t FRootLevel = 0;
  // BitCount when the root is of level 0, whose lookups go straight down
  // inline; else 0, which sends every lookup the general way.
  std::uint32_t FDirectCount = 0;
  bool FMinimal;
  // Every bit 1..BitCount is set while the tree stays empty. The inline paths
  // then go the general way (FDirectCount is 0 and no leaf is remembered),
  // which answers from the flag or builds the tree first.
  bool FFull = false;
  // The inner nodes (the first after the empty one is the root, unless the
  // root is a leaf) and the leaves.
  TMORVATSparseBitmapPool<Node> FNodePool;
  TMORVATSparseBitmapPool<Leaf> FLeafPool;
  // The words of the leaf where the last search ended (or the last SetBit
  // that made nodes) and the 0-based index of its first bit, so that walks
  // over nearby bits skip the descent from the root. The leaf always has a bit set (so its
  // presence bits are set all the way up); it is forgotten whenever a leaf
  // empties or nodes may be freed or moved.
  std::uint64_t* FLastLeafWords = nullptr;
  std::uint32_t FLastLeafBase = NoLeaf;
};

// The common cases stay inline: a lookup from a level-0 root, and bits in the
// remembered leaf.

inline bool TMORVATSparseBitmap::BitSet(std::int32_t Value) const {
  // Value < 1 wraps to a number above every BitCount.
  const std::uint32_t index = static_cast<std::uint32_t>(Value) - 1;
  if (index >= FDirectCount) [[unlikely]]
    return index < static_cast<std::uint32_t>(FBitCount) && BitSetInTree(index);
  return (FLeafPool.At(DirectLeaf(index))->FBitmap[(index >> 6) & 3] >> (index & 63)) & 1;
}

inline void TMORVATSparseBitmap::SetBit(std::int32_t Value) {
  const std::uint32_t index = static_cast<std::uint32_t>(Value) - 1;
  if (index >= FDirectCount) [[unlikely]] {
    if (index < static_cast<std::uint32_t>(FBitCount)) SetBitInTree(index);
    return;
  }
  // A child exists only while it holds bits: when the leaf exists, the
  // presence bits above it are set and only the bit changes.
  const std::uint32_t ref = DirectLeaf(index);
  if (ref == 0) [[unlikely]]
    return SetBitInTree(index);
  std::uint64_t* words = FLeafPool.At(ref)->FBitmap;
  words[(index >> 6) & 3] |= std::uint64_t{1} << (index & 63);
}

inline void TMORVATSparseBitmap::ClearBit(std::int32_t Value, bool /*FreeStoredObject*/) {
  const std::uint32_t index = static_cast<std::uint32_t>(Value) - 1;
  if (index >= FDirectCount) [[unlikely]] {
    if (index < static_cast<std::uint32_t>(FBitCount)) ClearBitInTree(index);
    return;
  }
  const std::uint32_t ref = DirectLeaf(index);
  if (ref == 0) return;  // no leaf: the bit is clear
  std::uint64_t* words = FLeafPool.At(ref)->FBitmap;
  words[(index >> 6) & 3] &= ~(std::uint64_t{1} << (index & 63));
  // The leaf's last bit: the leaf, and the nodes it empties, leave the tree.
  if ((words[0] | words[1] | words[2] | words[3]) == 0) [[unlikely]]
    ClearBitInTree(index);
}

inline bool TMORVATSparseBitmap::NextBitSet(std::int32_t& Value) {
  if (Value >= FBitCount) return false;
  const std::uint32_t start = Value < 0 ? 0 : static_cast<std::uint32_t>(Value);
  if ((start & ~0xFFu) != FLastLeafBase) return NextBitSetInTree(Value, start);
  std::uint32_t q = (start & 0xFF) >> 6;
  std::uint64_t bits = FLastLeafWords[q] & (~std::uint64_t{0} << (start & 63));
  while (bits == 0) {
    if (++q == 4) return NextBitSetInTree(Value, FLastLeafBase + 256);
    bits = FLastLeafWords[q];
  }
  Value = static_cast<std::int32_t>(FLastLeafBase + q * 64 +
                                    static_cast<std::uint32_t>(std::countr_zero(bits)) + 1);
  return true;
}

inline bool TMORVATSparseBitmap::PriorBitSet(std::int32_t& Value) {
  if (Value <= 1 || FBitCount == 0) return false;
  const std::uint32_t start = (Value > FBitCount ? static_cast<std::uint32_t>(FBitCount) + 1
                                                 : static_cast<std::uint32_t>(Value)) -
                              2;
  if ((start & ~0xFFu) != FLastLeafBase) return PriorBitSetInTree(Value, start);
  std::uint32_t q = (start & 0xFF) >> 6;
  std::uint64_t bits = FLastLeafWords[q] & (~std::uint64_t{0} >> (63 - (start & 63)));
  while (bits == 0) {
    if (q == 0) return FLastLeafBase != 0 && PriorBitSetInTree(Value, FLastLeafBase - 1);
    bits = FLastLeafWords[--q];
  }
  Value = static_cast<std::int32_t>(FLastLeafBase + q * 64 + 63 -
                                    static_cast<std::uint32_t>(std::countl_zero(bits)) + 1);
  return true;
}

}  // namespace morvat
