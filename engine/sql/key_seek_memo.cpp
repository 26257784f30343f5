/*
 * Looks up values in a hash table whose slots hold indexes into one flat buffer of row copies.
 * Find counts lookups and hits; Add weighs those counts once the memo is full, and either keeps
 * what it has or drops everything and stops. Growth moves only the slots, so row indexes stay
 * valid.
 */
#include "engine/sql/key_seek_memo.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace morvat {

namespace {

constexpr std::size_t FirstSlotCount = 64;

}  // namespace

TMORVATKeySeekMemo::TMORVATKeySeekMemo(std::int32_t RowSize)
    : FRowSize(std::max(RowSize, 1)),
      FMaxCount(static_cast<std::int32_t>(
          std::min<std::int64_t>(MaxValues, MaxRowBytes / std::max(RowSize, 1)))) {}

std::size_t TMORVATKeySeekMemo::SlotOf(std::uint64_t Value) const {
  // Fibonacci hashing: the high bits of the product spread values that
  // differ in any bits, sequential ones too.
  const int bits = std::countr_zero(FSlots.size());
  // With 64 slots bits is 6 and the shift 58, giving 0 to 63. A table without slots has no valid
  // result, so Find returns early and Add grows first.
  return static_cast<std::size_t>((Value * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

bool TMORVATKeySeekMemo::Find(std::uint64_t Value, const std::uint8_t*& Row) {
  Row = nullptr;
  ++FLookups;
  if (FCount == 0) return false;
  const std::size_t mask = FSlots.size() - 1;
  for (std::size_t at = SlotOf(Value);; at = (at + 1) & mask) {
    const TSlot& slot = FSlots[at];
    if (slot.Row == Empty) return false;
    if (slot.Value != Value) continue;
    ++FHits;
    // The pointer leads into FRows, so a later Add that stores a row may invalidate it.
    if (slot.Row != NoRow)
      Row = FRows.data() + static_cast<std::size_t>(slot.Row) * static_cast<std::size_t>(FRowSize);
    return true;
  }
}

void TMORVATKeySeekMemo::Add(std::uint64_t Value, const std::uint8_t* Row) {
  if (FStopped) return;
  if (FCount >= FMaxCount) {
    // After 16384 values each missed once, the next miss makes 0 < 16385 and stops the memo.
    if (FHits * 4 >= FLookups) return;
    FStopped = true;
    FCount = 0;
    std::vector<TSlot>().swap(FSlots);
    std::vector<std::uint8_t>().swap(FRows);
    return;
  }
  // The 33rd value gives 66 > 64 and doubles the table; the free half guarantees that probing
  // ends.
  if (static_cast<std::size_t>(FCount + 1) * 2 > FSlots.size()) Grow();
  const std::size_t mask = FSlots.size() - 1;
  std::size_t at = SlotOf(Value);
  for (; FSlots[at].Row != Empty; at = (at + 1) & mask)
    if (FSlots[at].Value == Value) return;
  TSlot& slot = FSlots[at];
  slot.Value = Value;
  slot.Row = NoRow;
  if (Row != nullptr) {
    slot.Row = static_cast<std::int32_t>(FRows.size() / static_cast<std::size_t>(FRowSize));
    FRows.insert(FRows.end(), Row, Row + FRowSize);
  }
  ++FCount;
}

void TMORVATKeySeekMemo::Clear() {
  if (FCount == 0) return;
  // The slots stay allocated, and the lookup and hit counts carry on.
  std::fill(FSlots.begin(), FSlots.end(), TSlot{});
  FRows.clear();
  FCount = 0;
}

void TMORVATKeySeekMemo::Grow() {
  std::vector<TSlot> old(std::max(FirstSlotCount, FSlots.size() * 2));
  old.swap(FSlots);
  const std::size_t mask = FSlots.size() - 1;
  for (const TSlot& slot : old) {
    if (slot.Row == Empty) continue;
    // The slot depends on the table's size, so each value is placed anew.
    std::size_t at = SlotOf(slot.Value);
    while (FSlots[at].Row != Empty)
      at = (at + 1) & mask;
    FSlots[at] = slot;
  }
}

}  // namespace morvat
