#pragma once

#include <cstdint>
#include <set>
#include <utility>

namespace morvat {

// The records a table manager has locked one by one (numbers from 1). Few
// are held at once as a rule: a post locks its record and lets it go again,
// row after row of a statement. The one record held alone is kept beside
// the set, so that such a lock and its release touch no tree; the set holds
// any others, and keeps the node of the last record it let go for the next.
class TMORVATRecordLockSet {
 public:
  bool Empty() const { return FLone == 0 && FMore.empty(); }
  bool Contains(std::int32_t Record) const {
    return Record == FLone || (!FMore.empty() && FMore.contains(Record));
  }
  // Record must be neither 0 nor held already.
  void Insert(std::int32_t Record) {
    if (FLone == 0) {
      FLone = Record;
    } else if (FSpare.empty()) {
      FMore.insert(Record);
    } else {
      FSpare.value() = Record;
      FMore.insert(std::move(FSpare));
    }
  }
  void Erase(std::int32_t Record) {
    if (Record == FLone) {
      FLone = 0;
    } else if (auto node = FMore.extract(Record); !node.empty()) {
      FSpare = std::move(node);
    }
  }
  void Clear() {
    FLone = 0;
    FMore.clear();
  }
  // The first record held at or after Record; false when none is.
  bool FirstFrom(std::int32_t& Record) const {
    std::int64_t first = INT64_MAX;
    if (FLone >= Record && FLone != 0) first = FLone;
    if (const auto at = FMore.lower_bound(Record); at != FMore.end() && *at < first) first = *at;
    if (first == INT64_MAX) return false;
    Record = static_cast<std::int32_t>(first);
    return true;
  }
  // The first record held after Record; false (Record unchanged) when none
  // is.
  bool NextAfter(std::int32_t& Record) const {
    if (Record == INT32_MAX) return false;
    std::int32_t next = Record + 1;
    if (!FirstFrom(next)) return false;
    Record = next;
    return true;
  }

 private:
  std::int32_t FLone = 0;
  std::set<std::int32_t> FMore;
  std::set<std::int32_t>::node_type FSpare;
};

}  // namespace morvat
