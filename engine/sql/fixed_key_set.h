#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvat {

// Byte strings of one size (a result row's contents, a grouping key), each
// known by its number, the order in which it first came: the bytes kept one
// after the other, found through an open-addressed table of their hashes, so
// that an entry costs no allocation of its own and a lookup touches two
// small arrays. Clear keeps the memory for the next use.
class TFixedKeySet {
 public:
  explicit TFixedKeySet(std::size_t Size = 0) : FSize(Size) {}

  // Empties the set for keys of Size bytes; the memory stays.
  void Reset(std::size_t Size);
  // The number of the key equal to Key (Size bytes); a new key is added
  // with the next number, and Added tells which.
  std::uint32_t Insert(const std::uint8_t* Key, bool& Added);
  // Whether Key was new; it is then held.
  bool Add(const std::uint8_t* Key) {
    bool added = false;
    Insert(Key, added);
    return added;
  }
  std::size_t Count() const { return FCount; }
  // The bytes the set holds on to, kept or not in use.
  std::size_t MemoryBytes() const { return FSlots.capacity() * sizeof(TSlot) + FBytes.capacity(); }
  const std::uint8_t* Key(std::uint32_t Number) const { return FBytes.data() + Number * FSize; }

 private:
  static constexpr std::uint32_t EmptySlot = UINT32_MAX;
  struct TSlot {
    std::uint32_t Hash = 0;
    std::uint32_t Number = EmptySlot;
  };

  std::uint64_t HashOf(const std::uint8_t* Key) const;
  // Twice the slots (at least 64), every key placed again.
  void Grow();

  std::size_t FSize;
  std::size_t FCount = 0;
  std::vector<TSlot> FSlots;
  std::vector<std::uint8_t> FBytes;
};

}  // namespace morvat
