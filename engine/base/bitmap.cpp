/*
 * Implements a resizable set of bits, numbered from 1 for callers and kept from index 0 in 32-bit
 * words, on top of a word array that holds short lengths inline and longer ones on the heap.
 * SetBitCount must give the set a size before bits can be stored; single-bit calls outside that
 * size do nothing or return false. Bits of the last word above the count are kept zero, and the
 * counting, searching and combining methods rely on it.
 */
#include "engine/base/bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace morvat {

// Keeps the words that fit and zeroes the others. A negative length counts as 0.
void TMORVATLongWordArray::SetLength(std::int32_t NewLength) {
  if (NewLength < 0) NewLength = 0;
  if (NewLength == FLength) return;
  const std::int32_t kept = std::min(NewLength, FLength);
  if (NewLength <= InlineWords) {
    // The words go through a local copy because FData may already point at FInline, and FData is
    // redirected before the heap block is freed.
    std::uint32_t words[InlineWords] = {};
    std::memcpy(words, FData, sizeof(std::uint32_t) * static_cast<std::size_t>(kept));
    std::memcpy(FInline, words, sizeof(words));
    FData = FInline;
    FHeap.reset();
  } else {
    std::unique_ptr<std::uint32_t, FreeWords> heap(static_cast<std::uint32_t*>(
        std::calloc(static_cast<std::size_t>(NewLength), sizeof(std::uint32_t))));
    // Thrown before any member changes, so the array stays as it was. Below, the old words are
    // copied before the move into FHeap frees the block they may live in.
    if (!heap) throw std::bad_alloc();
    std::memcpy(heap.get(), FData, sizeof(std::uint32_t) * static_cast<std::size_t>(kept));
    FHeap = std::move(heap);
    FData = FHeap.get();
    std::fill(std::begin(FInline), std::end(FInline), 0u);
  }
  FLength = NewLength;
}

TMORVATBitmap::~TMORVATBitmap() = default;

// Sizes are rounded up twice, to whole words and then to groups of eight words: 70 bits give an
// edge of 6, 96 allocated bits, 3 words and a capacity of 8.
void TMORVATBitmap::SetBitCount(std::int32_t Value) {
  if (Value < 0) Value = 0;
  const std::int32_t oldWordCount = FWordCount;
  FBitCount = Value;
  FEdgeBitCount = Value % 32;
  // Unsigned arithmetic, since adding 31 to a count near the 32-bit maximum would overflow a
  // signed integer.
  FAllocatedBitCount = (static_cast<std::uint32_t>(Value) + 31u) & ~31u;
  FWordCount = static_cast<std::int32_t>(FAllocatedBitCount / 32u);
  const std::int32_t capacity = (FWordCount + 7) & ~7;
  const bool grownArray = capacity > FCapacity;
  if (capacity != FCapacity) {
    // A new array keeps the words of the old one that fit and zeroes the rest.
    FBitmap.SetLength(capacity);
    FCapacity = capacity;
  }
  // Words that leave use are zeroed, so that the words above the count are
  // always clear and growing finds them so; a grown array is clear above the
  // old count already.
  if (!grownArray) {
    std::uint32_t* words = FBitmap.Data();
    // The upper end stops at the capacity because a shrunk array no longer has the old words:
    // going from 10 words to 3 leaves a capacity of 8, so words 3 to 7 are cleared.
    std::fill(words + std::min(oldWordCount, FWordCount),
              words + std::min(std::max(oldWordCount, FWordCount), FCapacity), 0u);
  }
  ClearEdge();
}

void TMORVATBitmap::ClearEdge() {
  // An edge of 6 keeps the low six bits, mask 0x3F. Edge 0 means the last word is full or there
  // are no words, so the index cannot become -1.
  if (FEdgeBitCount != 0) FBitmap.Data()[FWordCount - 1] &= (1u << FEdgeBitCount) - 1u;
}

bool TMORVATBitmap::BitSet(std::int32_t Value) const {
  if (Value < 1 || Value > FBitCount) return false;
  // Bit 33 has index 32, which is bit 0 of word 1.
  const std::uint32_t i = static_cast<std::uint32_t>(Value) - 1u;
  return (FBitmap.Data()[i >> 5] >> (i & 31u)) & 1u;
}

void TMORVATBitmap::SetBit(std::int32_t Value) {
  if (Value < 1 || Value > FBitCount) return;
  const std::uint32_t i = static_cast<std::uint32_t>(Value) - 1u;
  FBitmap.Data()[i >> 5] |= 1u << (i & 31u);
}

void TMORVATBitmap::ClearBit(std::int32_t Value) {
  if (Value < 1 || Value > FBitCount) return;
  const std::uint32_t i = static_cast<std::uint32_t>(Value) - 1u;
  FBitmap.Data()[i >> 5] &= ~(1u << (i & 31u));
}

std::int32_t TMORVATBitmap::TotalBitsSet() const {
  const std::uint32_t* words = FBitmap.Data();
  std::int32_t total = 0;
  // Counts whole words, which is right only because the unused edge bits are zero.
  for (std::int32_t w = 0; w < FWordCount; ++w)
    total += std::popcount(words[w]);
  return total;
}

namespace {

// Index (0-based) of the first bit at or after Start whose word, xor-ed with
// Flip, has it set; WordCount * 32 when there is none.
std::uint32_t ScanForward(const std::uint32_t* Words, std::int32_t WordCount, std::uint32_t Start,
                          std::uint32_t Flip) {
  std::uint32_t w = Start >> 5;
  // The first word is read unchecked, so Start must lie inside the words. Flip comes before the
  // mask, so bits below Start stay zero even when searching for clear bits.
  std::uint32_t bits = (Words[w] ^ Flip) & (~0u << (Start & 31u));
  while (bits == 0) {
    if (++w >= static_cast<std::uint32_t>(WordCount))
      return static_cast<std::uint32_t>(WordCount) * 32u;
    bits = Words[w] ^ Flip;
  }
  return (w << 5) + static_cast<std::uint32_t>(std::countr_zero(bits));
}

// Index (0-based) of the last set bit at or before Start; -1 when there is none.
std::int64_t ScanBackward(const std::uint32_t* Words, std::uint32_t Start) {
  std::uint32_t w = Start >> 5;
  // For Start 37 this keeps bits 0 to 5 of word 1.
  std::uint32_t bits = Words[w] & (~0u >> (31u - (Start & 31u)));
  while (bits == 0) {
    if (w == 0) return -1;
    bits = Words[--w];
  }
  return static_cast<std::int64_t>(w << 5) + 31 - std::countl_zero(bits);
}

}  // namespace

// Finds the first set bit after Value; 0 or less starts at bit 1. Value stays unchanged when
// nothing is found.
bool TMORVATBitmap::NextBitSet(std::int32_t& Value) const {
  if (Value >= FBitCount) return false;
  // The number of a bit is also the index of the bit after it, so no adjustment is needed.
  const std::uint32_t start = Value < 0 ? 0u : static_cast<std::uint32_t>(Value);
  const std::uint32_t found = ScanForward(FBitmap.Data(), FWordCount, start, 0u);
  if (found >= static_cast<std::uint32_t>(FBitCount)) return false;
  Value = static_cast<std::int32_t>(found + 1u);
  return true;
}

bool TMORVATBitmap::NextBitClear(std::int32_t& Value) const {
  if (Value >= FBitCount) return false;
  const std::uint32_t start = Value < 0 ? 0u : static_cast<std::uint32_t>(Value);
  const std::uint32_t found = ScanForward(FBitmap.Data(), FWordCount, start, ~0u);
  // The zero bits above BitCount in the last word are no clear bits of the set.
  if (found >= static_cast<std::uint32_t>(FBitCount)) return false;
  Value = static_cast<std::int32_t>(found + 1u);
  return true;
}

bool TMORVATBitmap::PriorBitSet(std::int32_t& Value) const {
  if (Value <= 1 || FBitCount == 0) return false;
  // Limits a Value past the end to one above the last bit, in 64 bits so that the addition cannot
  // overflow. Bit Value has index Value - 1, so the search starts at Value - 2.
  const std::int64_t before = std::min<std::int64_t>(Value, std::int64_t{FBitCount} + 1);
  const std::int64_t found = ScanBackward(FBitmap.Data(), static_cast<std::uint32_t>(before - 2));
  if (found < 0) return false;
  Value = static_cast<std::int32_t>(found + 1);
  return true;
}

// Moves Value forward over set bits, adding each to ResultValue until it reaches MaxBits. The
// count continues from what the caller passes in. With bits 3, 5 and 9 set, Value 3, count 0 and
// MaxBits 5, it ends at Value 9 with count 2 and returns true, because at least one bit was
// passed.
bool TMORVATBitmap::NextBitsSet(std::int32_t& Value, std::int32_t& ResultValue,
                                std::int32_t MaxBits) const {
  if (ResultValue >= MaxBits) return true;
  if (Value >= FBitCount) return false;
  const std::uint32_t* words = FBitmap.Data();
  std::uint32_t start = Value < 0 ? 0u : static_cast<std::uint32_t>(Value);
  bool passed = false;
  std::uint32_t w = start >> 5;
  std::uint32_t bits = words[w] & (~0u << (start & 31u));
  for (;;) {
    while (bits != 0) {
      const std::uint32_t i = (w << 5) + static_cast<std::uint32_t>(std::countr_zero(bits));
      // Removes the lowest set bit, the one just found.
      bits &= bits - 1u;
      Value = static_cast<std::int32_t>(i + 1u);
      passed = true;
      if (++ResultValue >= MaxBits) return true;
    }
    if (++w >= static_cast<std::uint32_t>(FWordCount)) return passed;
    bits = words[w];
  }
}

// The mirror of NextBitsSet: walks down from the bit before Value, taking the highest set bit of
// each word first.
bool TMORVATBitmap::PriorBitsSet(std::int32_t& Value, std::int32_t& ResultValue,
                                 std::int32_t MaxBits) const {
  if (ResultValue >= MaxBits) return true;
  if (Value <= 1 || FBitCount == 0) return false;
  const std::uint32_t* words = FBitmap.Data();
  const std::uint32_t start =
      static_cast<std::uint32_t>(std::min<std::int64_t>(Value, std::int64_t{FBitCount} + 1) - 2);
  bool passed = false;
  std::uint32_t w = start >> 5;
  std::uint32_t bits = words[w] & (~0u >> (31u - (start & 31u)));
  for (;;) {
    while (bits != 0) {
      const std::uint32_t top = 31u - static_cast<std::uint32_t>(std::countl_zero(bits));
      bits &= ~(1u << top);
      Value = static_cast<std::int32_t>((w << 5) + top + 1u);
      passed = true;
      if (++ResultValue >= MaxBits) return true;
    }
    if (w == 0) return passed;
    bits = words[--w];
  }
}

void TMORVATBitmap::AndBits(const TMORVATBitmap& Source) {
  std::uint32_t* words = FBitmap.Data();
  const std::uint32_t* source = Source.FBitmap.Data();
  const std::int32_t common = std::min(FWordCount, Source.FWordCount);
  for (std::int32_t w = 0; w < common; ++w)
    words[w] &= source[w];
  // Words the source lacks count as zeros.
  std::fill(words + common, words + FWordCount, 0u);
}

void TMORVATBitmap::OrBits(const TMORVATBitmap& Source) {
  std::uint32_t* words = FBitmap.Data();
  const std::uint32_t* source = Source.FBitmap.Data();
  const std::int32_t common = std::min(FWordCount, Source.FWordCount);
  for (std::int32_t w = 0; w < common; ++w)
    words[w] |= source[w];
  // A longer source can bring in bits above this set's count: with 40 bits here and 64 there, bit
  // 50 falls into the shared word 1.
  ClearEdge();
}

void TMORVATBitmap::NotBits() {
  std::uint32_t* words = FBitmap.Data();
  for (std::int32_t w = 0; w < FWordCount; ++w)
    words[w] = ~words[w];
  // Inverting turned the unused edge bits into ones.
  ClearEdge();
}

void TMORVATBitmap::ClearBits() {
  std::uint32_t* words = FBitmap.Data();
  std::fill(words, words + FWordCount, 0u);
}

void TMORVATBitmap::SetBits() {
  std::uint32_t* words = FBitmap.Data();
  std::fill(words, words + FWordCount, ~0u);
  ClearEdge();
}

void TMORVATBitmap::Assign(const TMORVATBitmap& Source) {
  if (&Source == this) return;
  SetBitCount(Source.FBitCount);
  // Both sets now have the same word count, and the source's edge is already clear.
  std::copy(Source.FBitmap.Data(), Source.FBitmap.Data() + FWordCount, FBitmap.Data());
}

}  // namespace morvat
