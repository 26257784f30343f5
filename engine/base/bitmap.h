#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/base/base_object.h"

namespace morvat {

// A dynamic array of 32-bit words. Arrays of up to eight words (256 bits) live
// inside the object, so small bitmaps cost no allocation of their own; longer
// arrays live on the heap.
class TMORVATLongWordArray {
 public:
  TMORVATLongWordArray() = default;
  TMORVATLongWordArray(const TMORVATLongWordArray&) = delete;
  TMORVATLongWordArray& operator=(const TMORVATLongWordArray&) = delete;

  std::uint32_t* Data() { return FData; }
  const std::uint32_t* Data() const { return FData; }
  std::int32_t Length() const { return FLength; }

  // Keeps the first min(old, new) words; new words are 0.
  void SetLength(std::int32_t NewLength);

 private:
  static constexpr std::int32_t InlineWords = 8;

  struct FreeWords {
    void operator()(std::uint32_t* Words) const { std::free(Words); }
  };

  std::uint32_t FInline[InlineWords] = {};
  std::uint32_t* FData = FInline;
  // From calloc: a large array starts as untouched zero pages, so a bitmap
  // costs memory only where it is used.
  std::unique_ptr<std::uint32_t, FreeWords> FHeap;
  std::int32_t FLength = 0;
};

// A dense set of bits numbered from 1 to BitCount. Bit n is bit (n - 1) mod 32,
// counted from the least significant bit, of word (n - 1) div 32; bits above
// BitCount in the last word are always 0.
//
// Bit numbers outside 1..BitCount are ignored by SetBit and ClearBit and are
// never set for BitSet. The searches take their position as an in/out
// variable; a negative start counts as 0 and a start beyond the end as the end.
class TMORVATBitmap : public TMORVATBaseObject {
 public:
  TMORVATBitmap() = default;
  ~TMORVATBitmap() override;

  std::int32_t BitCount() const { return FBitCount; }
  // Resizes: new bits are 0, bits dropped by shrinking are lost. A negative
  // count is taken as 0.
  void SetBitCount(std::int32_t Value);

  bool BitSet(std::int32_t Value) const;
  void SetBit(std::int32_t Value);
  void ClearBit(std::int32_t Value);

  std::int32_t TotalBitsSet() const;

  // The first set (clear) bit after Value and not above BitCount; Value 0
  // starts at bit 1. True with Value moved to it, or false with Value unchanged.
  bool NextBitSet(std::int32_t& Value) const;
  bool NextBitClear(std::int32_t& Value) const;
  // The last set bit before Value (false when Value <= 1).
  bool PriorBitSet(std::int32_t& Value) const;

  // Pass over the set bits after (before) Value in order; at each one Value
  // becomes that bit and ResultValue is incremented. True as soon as
  // ResultValue reaches MaxBits (at once, passing nothing, when it already has);
  // otherwise true when at least one bit was passed.
  bool NextBitsSet(std::int32_t& Value, std::int32_t& ResultValue, std::int32_t MaxBits) const;
  bool PriorBitsSet(std::int32_t& Value, std::int32_t& ResultValue, std::int32_t MaxBits) const;

  // Word-by-word combination with Source over this bitmap's bits; where
  // Source is shorter, its missing bits count as 0.
  void AndBits(const TMORVATBitmap& Source);
  void OrBits(const TMORVATBitmap& Source);
  // Inverts bits 1..BitCount.
  void NotBits();
  void ClearBits();
  // Sets bits 1..BitCount.
  void SetBits();
  // Takes Source's BitCount and bits.
  void Assign(const TMORVATBitmap& Source);

 private:
  // Clears the bits above BitCount in the last word.
  void ClearEdge();

  TMORVATLongWordArray FBitmap;
  std::int32_t FWordCount = 0;
  std::int32_t FCapacity = 0;
  std::int32_t FBitCount = 0;
  std::uint32_t FAllocatedBitCount = 0;  // BitCount rounded up to 32; exceeds int32 near 2^31
  std::int32_t FEdgeBitCount = 0;
};

}  // namespace morvat
