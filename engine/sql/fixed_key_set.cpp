// A set of byte strings of one size, numbered in the order they came.

#include "engine/sql/fixed_key_set.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace morvat {

void TFixedKeySet::Reset(std::size_t Size) {
  FSize = Size;
  FCount = 0;
  FBytes.clear();
  std::fill(FSlots.begin(), FSlots.end(), TSlot{});
}

std::uint64_t TFixedKeySet::HashOf(const std::uint8_t* Key) const {
  // Eight bytes at a time, each word stirred in by a multiplication; the
  // high half folded into the low, whose bits pick the slot.
  constexpr std::uint64_t Multiplier = 0x9E3779B97F4A7C15u;
  std::uint64_t hash = FSize;
  std::size_t at = 0;
  for (; at + 8 <= FSize; at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, Key + at, 8);
    hash = (hash ^ word) * Multiplier;
    hash ^= hash >> 29;
  }
  if (at < FSize) {
    // The tail: the last eight bytes, overlapping the words before, or the
    // few bytes of a short key; loaded without a call that takes a length.
    std::uint64_t word = 0;
    if (FSize >= 8) {
      std::memcpy(&word, Key + FSize - 8, 8);
    } else {
      for (std::size_t i = 0; i < FSize; ++i)
        word |= std::uint64_t{Key[i]} << (8 * i);
    }
    hash = (hash ^ word) * Multiplier;
  }
  hash ^= hash >> 32;
  return hash * Multiplier ^ (hash >> 29);
}

std::uint32_t TFixedKeySet::Insert(const std::uint8_t* Key, bool& Added) {
  if ((FCount + 1) * 4 > FSlots.size() * 3) Grow();
  const std::uint64_t hash = HashOf(Key);
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = FSlots.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    TSlot& slot = FSlots[at];
    if (slot.Number == EmptySlot) {
      if (FCount >= EmptySlot - 1) throw std::bad_alloc();
      FBytes.insert(FBytes.end(), Key, Key + FSize);
      slot = {tag, static_cast<std::uint32_t>(FCount++)};
      Added = true;
      return slot.Number;
    }
    if (slot.Hash == tag && std::memcmp(this->Key(slot.Number), Key, FSize) == 0) {
      Added = false;
      return slot.Number;
    }
  }
}

void TFixedKeySet::Grow() {
  std::vector<TSlot> slots(std::max<std::size_t>(64, 2 * FSlots.size()));
  const std::size_t mask = slots.size() - 1;
  for (std::uint32_t number = 0; number < FCount; ++number) {
    const std::uint64_t hash = HashOf(Key(number));
    std::size_t at = hash & mask;
    while (slots[at].Number != EmptySlot)
      at = (at + 1) & mask;
    slots[at] = {static_cast<std::uint32_t>(hash >> 32), number};
  }
  FSlots.swap(slots);
}

}  // namespace morvat
