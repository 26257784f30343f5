#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/base/base_object.h"
#include "engine/base/bitmap.h"

namespace morvat {

class TMORVATSparseBitmapNode;

// Child references of a node, indexed by the 1-based child number (element 0
// is never used).
using TMORVATSparseBitmapNodes = std::unique_ptr<std::unique_ptr<TMORVATSparseBitmapNode>[]>;

// One node of a sparse bitmap's four-level radix tree. Levels 0 to 2 are inner
// nodes whose 256-bit map tells which children exist and are not empty; a
// level-3 leaf holds 256 bits of the set. A level-0 node spans 2^31 bit
// numbers, level 1 2^24, level 2 2^16 and a leaf 256.
class TMORVATSparseBitmapNode : public TMORVATBaseObject {
 public:
  // Children get level + 1 and the owner's Minimal and OwnsObjects.
  TMORVATSparseBitmapNode(TMORVATSparseBitmapNode* Owner, std::int32_t NodeLevel, bool Minimal,
                          bool OwnsObjects);
  ~TMORVATSparseBitmapNode() override;

 private:
  friend struct TMORVATSparseBitmapOps;
  friend class TMORVATSparseBitmap;
  friend class SparseBitmapTestAccess;

  std::int32_t FLevel;
  TMORVATBitmap FBitmap;
  TMORVATSparseBitmapNode* FUpperNode;
  bool FMinimal;      // an emptied child is freed rather than kept for reuse
  bool FOwnsObjects;  // kept for the children; leaves store no objects
  TMORVATSparseBitmapNodes FNodes;
  std::int32_t FNumNodes = 0;      // one more than the highest child index in use
  std::int32_t FNodeCapacity = 0;  // length of FNodes, grown in steps of 32
};

// A set of bit numbers 1..BitCount (at most 2^31 - 1), such as the record
// numbers of a filter or range, stored as a radix tree so that a few bits in a
// large range cost a few nodes.
//
// Bit numbers outside 1..BitCount are ignored by SetBit and ClearBit and never
// set for BitSet; bits above BitCount are always clear (lowering BitCount
// clears them). A non-minimal bitmap keeps emptied nodes for reuse until it is
// destroyed; a minimal one frees them at once.
//
// Not safe for concurrent use, not even by readers only: the searches remember
// the leaf they ended in to continue a walk cheaply, so they count as changes.
class TMORVATSparseBitmap : public TMORVATBaseObject {
 public:
  // InitialLevel 0 (the default) spans all positive 32-bit numbers; a root of
  // a higher level spans only its node span, which then bounds BitCount.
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
  // Sets bits 1..BitCount; this builds every node up to BitCount.
  void SetBits();
  // Copies Source's BitCount and bits.
  void Assign(const TMORVATSparseBitmap& Source);

 private:
  friend struct TMORVATSparseBitmapOps;
  friend class SparseBitmapTestAccess;

  static constexpr std::uint32_t NoLeaf = 0xFFFFFFFFu;  // never the base of a leaf

  // The slow paths, through the tree; Index and Start are 0-based.
  bool BitSetInTree(std::uint32_t Index) const;
  void SetBitInTree(std::uint32_t Index);
  bool NextBitSetInTree(std::int32_t& Value, std::uint32_t Start);
  bool PriorBitSetInTree(std::int32_t& Value, std::uint32_t Start);

  void RememberLeaf(std::uint32_t* Words, std::uint32_t Base) {
    FLastLeafWords = Words;
    FLastLeafBase = Base;
  }
  void ForgetLeaf() {
    FLastLeafWords = nullptr;
    FLastLeafBase = NoLeaf;
  }
  std::uint64_t LeafQuad(std::uint32_t Q) const {
    std::uint64_t v;
    std::memcpy(&v, FLastLeafWords + 2 * Q, sizeof v);
    return v;
  }

  std::int32_t FBitCount = 0;
  std::unique_ptr<TMORVATSparseBitmapNode> FRootNode;
  // The words of the leaf where the last search or SetBit ended and the
  // 0-based index of its first bit, so that walks and runs of nearby bits
  // skip the descent from the root. The leaf always has a bit set (so its
  // presence bits are set all the way up); it is forgotten whenever a leaf
  // empties or nodes may be freed.
  std::uint32_t* FLastLeafWords = nullptr;
  std::uint32_t FLastLeafBase = NoLeaf;
};

// The common cases stay inline: the bit lies in the remembered leaf.

inline bool TMORVATSparseBitmap::BitSet(std::int32_t Value) const {
  const std::uint32_t index = static_cast<std::uint32_t>(Value) - 1;
  if (Value < 1 || index >= static_cast<std::uint32_t>(FBitCount)) return false;
  if ((index & ~0xFFu) == FLastLeafBase)
    return (FLastLeafWords[(index >> 5) & 7] >> (index & 31)) & 1;
  return BitSetInTree(index);
}

inline void TMORVATSparseBitmap::SetBit(std::int32_t Value) {
  const std::uint32_t index = static_cast<std::uint32_t>(Value) - 1;
  if (Value < 1 || index >= static_cast<std::uint32_t>(FBitCount)) return;
  if ((index & ~0xFFu) == FLastLeafBase) {
    FLastLeafWords[(index >> 5) & 7] |= 1u << (index & 31);
    return;
  }
  SetBitInTree(index);
}

inline bool TMORVATSparseBitmap::NextBitSet(std::int32_t& Value) {
  if (Value >= FBitCount) return false;
  const std::uint32_t start = Value < 0 ? 0 : static_cast<std::uint32_t>(Value);
  if ((start & ~0xFFu) != FLastLeafBase) return NextBitSetInTree(Value, start);
  std::uint32_t q = (start & 0xFF) >> 6;
  std::uint64_t bits = LeafQuad(q) & (~std::uint64_t{0} << (start & 63));
  while (bits == 0) {
    if (++q == 4) return NextBitSetInTree(Value, FLastLeafBase + 256);
    bits = LeafQuad(q);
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
  std::uint64_t bits = LeafQuad(q) & (~std::uint64_t{0} >> (63 - (start & 63)));
  while (bits == 0) {
    if (q == 0) return FLastLeafBase != 0 && PriorBitSetInTree(Value, FLastLeafBase - 1);
    bits = LeafQuad(--q);
  }
  Value = static_cast<std::int32_t>(FLastLeafBase + q * 64 + 63 -
                                    static_cast<std::uint32_t>(std::countl_zero(bits)) + 1);
  return true;
}

}  // namespace morvat
