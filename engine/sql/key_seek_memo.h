#pragma once

#include <cstdint>
#include <vector>

namespace morvat {

// The rows that a join's seeks in a unique index found for the outer values
// they sought, so that a value sought again is answered without a search:
// each value (its stored bytes, at most 8) with the target's row, or with
// none. The owner drops them (Clear) whenever what the seek's answers
// depend on changed. At most MaxValues values and MaxRowBytes of rows are
// kept; a value beyond that is not kept and is sought each time. A memo that
// fills while fewer than one lookup in four finds its value stops for good
// (values sought about once each only cost its upkeep): it keeps nothing
// more and finds nothing.
//
// Used by the one thread that uses its statement.
class TMORVATKeySeekMemo {
 public:
  static constexpr std::int32_t MaxValues = 1 << 14;
  static constexpr std::int64_t MaxRowBytes = std::int64_t{1} << 20;

  // Rows of RowSize bytes (at least 1).
  explicit TMORVATKeySeekMemo(std::int32_t RowSize);

  // Whether the value is kept; Row is then its row, nil when it has none.
  bool Find(std::uint64_t Value, const std::uint8_t*& Row);
  // Keeps the value with a copy of the row (nil: none), unless it is kept
  // already or the memo is full.
  void Add(std::uint64_t Value, const std::uint8_t* Row);
  // Forgets every value.
  void Clear();
  std::int32_t Count() const { return FCount; }
  bool Stopped() const { return FStopped; }

 private:
  // Row: Empty for a free slot, NoRow for a value without a row, else the
  // row's index in FRows.
  static constexpr std::int32_t Empty = -1;
  static constexpr std::int32_t NoRow = -2;
  struct TSlot {
    std::uint64_t Value = 0;
    std::int32_t Row = Empty;
  };

  std::size_t SlotOf(std::uint64_t Value) const;
  void Grow();

  std::int32_t FRowSize;
  std::int32_t FMaxCount;
  std::int32_t FCount = 0;
  // Lookups by Find, and those that found their value.
  std::int64_t FLookups = 0;
  std::int64_t FHits = 0;
  bool FStopped = false;
  // Open addressing with linear probing; never more than half full. The
  // number of slots is 0 or a power of 2.
  std::vector<TSlot> FSlots;
  std::vector<std::uint8_t> FRows;
};

}  // namespace morvat
