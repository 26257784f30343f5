#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/base/byte_order.h"

namespace morvat {

// The keys of one index that a run of inserts leaves to be added together:
// each key with the slot of its record, in the order the inserts made them.
// Added to the tree in key order (AddKeyEntries), neighbouring keys go into
// the same pages one after another rather than each into a page of its own,
// and an empty tree is loaded page after page.
class TMORVATDeferredKeys {
 public:
  // Unique: the keys of a unique index, whose tree was empty when the run
  // began; the greatest key waiting is kept for the inserts' checks.
  TMORVATDeferredKeys(std::uint8_t IndexPos, std::uint16_t KeySize, bool Unique)
      : FIndexPos(IndexPos), FKeySize(KeySize), FUnique(Unique) {}

  std::uint8_t IndexPos() const { return FIndexPos; }
  bool Unique() const { return FUnique; }
  // Whether the inserts still leave their keys here (see Stop).
  bool Active() const { return FActive; }
  // The inserts add their keys to the tree from now on.
  void Stop() { FActive = false; }
  std::size_t Count() const { return FEntries.size() / EntrySize(); }

  void Add(const std::uint8_t* Key, std::uint32_t Slot) {
    const std::size_t at = FEntries.size();
    FEntries.resize(at + EntrySize());
    std::memcpy(FEntries.data() + at, Key, FKeySize);
    StoreLE<std::uint32_t>(FEntries.data() + at + FKeySize, Slot);
  }
  // Drops the keys added after the first Count; the greatest key is then
  // no longer known.
  void Truncate(std::size_t Count) {
    if (Count >= this->Count()) return;
    FEntries.resize(Count * EntrySize());
    FGreatestKnown = false;
  }
  // Room for Count keys, so that a long run does not copy them as it grows.
  void Reserve(std::size_t Count) { FEntries.reserve(Count * EntrySize()); }
  // Every key dropped; the room stays for the next run.
  void Clear() noexcept {
    FEntries.clear();
    FGreatest.clear();
    FGreatestKnown = true;
  }

  // Of a unique index: the greatest key waiting, null when none waits;
  // GreatestKnown false when keys were dropped since it was set.
  const std::uint8_t* Greatest() const { return FGreatest.empty() ? nullptr : FGreatest.data(); }
  bool GreatestKnown() const { return FGreatestKnown; }
  void SetGreatest(const std::uint8_t* Key) { FGreatest.assign(Key, Key + FKeySize); }

  // The keys and slots as AddKeyEntries takes them.
  const std::uint8_t* Entries() const { return FEntries.data(); }
  std::size_t EntrySize() const { return FKeySize + sizeof(std::uint32_t); }
  std::uint16_t KeySize() const { return FKeySize; }

 private:
  std::uint8_t FIndexPos;
  std::uint16_t FKeySize;
  bool FUnique;
  bool FActive = true;
  // Per key: its bytes, then the slot (little-endian).
  std::vector<std::uint8_t> FEntries;
  std::vector<std::uint8_t> FGreatest;
  bool FGreatestKnown = true;
};

}  // namespace morvat
