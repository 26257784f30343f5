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
  TMORVATDeferredKeys(std::uint8_t IndexPos, std::uint16_t KeySize)
      : FIndexPos(IndexPos), FKeySize(KeySize) {}

  std::uint8_t IndexPos() const { return FIndexPos; }
  std::size_t Count() const { return FEntries.size() / EntrySize(); }

  void Add(const std::uint8_t* Key, std::uint32_t Slot) {
    const std::size_t at = FEntries.size();
    FEntries.resize(at + EntrySize());
    std::memcpy(FEntries.data() + at, Key, FKeySize);
    StoreLE<std::uint32_t>(FEntries.data() + at + FKeySize, Slot);
  }
  // Drops the keys added after the first Count.
  void Truncate(std::size_t Count) {
    FEntries.resize(std::min(Count, this->Count()) * EntrySize());
  }
  void Clear() noexcept {
    FEntries.clear();
    FEntries.shrink_to_fit();
  }

  // The keys and slots as AddKeyEntries takes them.
  const std::uint8_t* Entries() const { return FEntries.data(); }
  std::size_t EntrySize() const { return FKeySize + sizeof(std::uint32_t); }
  std::uint16_t KeySize() const { return FKeySize; }

 private:
  std::uint8_t FIndexPos;
  std::uint16_t FKeySize;
  // Per key: its bytes, then the slot (little-endian).
  std::vector<std::uint8_t> FEntries;
};

}  // namespace morvat
