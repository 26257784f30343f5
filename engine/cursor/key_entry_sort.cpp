#include "engine/cursor/key_entry_sort.h"

#include <algorithm>
#include <cstring>

#include "engine/base/byte_order.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/key_builder.h"

namespace morvat {

std::vector<std::uint32_t> SortKeyEntries(const TMORVATKeyBuilder& Keys,
                                          const std::uint8_t* Entries, std::uint32_t Count,
                                          std::size_t Stride, std::uint16_t KeySize) {
  const auto entryKey = [&](std::uint32_t Entry) {
    return Entries + static_cast<std::size_t>(Entry) * Stride;
  };
  const auto entryRecord = [&](std::uint32_t Entry) {
    return LoadLE<std::uint32_t>(entryKey(Entry) + KeySize);
  };
  std::vector<std::uint32_t> order(Count);
  if (!Keys.PlainOrder()) {
    for (std::uint32_t i = 0; i < Count; ++i)
      order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t A, std::uint32_t B) {
      const int compared = Keys.CompareKeys(entryKey(A), entryKey(B), KeySize);
      return compared != 0 ? compared < 0 : entryRecord(A) < entryRecord(B);
    });
    return order;
  }
  // Keys of plain bytes are sorted by twenty-four of their bytes as three
  // numbers (the first ones after those that all keys share) and their
  // record numbers, held side by side; the rest of longer keys is compared
  // only where those bytes are equal: far fewer reads of the entries than
  // comparisons through them.
  std::size_t shared = KeySize;
  for (std::uint32_t i = 1; i < Count && shared > 0; ++i) {
    const std::uint8_t* first = entryKey(0);
    const std::uint8_t* key = entryKey(i);
    std::size_t same = 0;
    while (same < shared && first[same] == key[same])
      ++same;
    shared = same;
  }
  const std::size_t start = std::min<std::size_t>(shared, KeySize);
  constexpr std::size_t Words = 3;
  constexpr std::size_t PrefixBytes = Words * sizeof(std::uint64_t);
  const std::size_t rest = std::min<std::size_t>(KeySize - start, PrefixBytes) + start;
  struct TSortKey {
    std::uint64_t Prefix[Words];
    std::uint32_t Record;
    std::uint32_t Entry;
  };
  std::vector<TSortKey> keys(Count);
  for (std::uint32_t i = 0; i < Count; ++i) {
    // The bytes past the key's end count as zeros.
    std::uint8_t prefix[PrefixBytes] = {};
    std::memcpy(prefix, entryKey(i) + start, rest - start);
    TSortKey& key = keys[i];
    for (std::size_t w = 0; w < Words; ++w)
      key.Prefix[w] = LoadBE<std::uint64_t>(prefix + w * sizeof(std::uint64_t));
    key.Record = entryRecord(i);
    key.Entry = i;
  }
  const auto before = [&](const TSortKey& A, const TSortKey& B) {
    for (std::size_t w = 0; w < Words; ++w)
      if (A.Prefix[w] != B.Prefix[w]) return A.Prefix[w] < B.Prefix[w];
    const int compared =
        KeySize > rest ? TMORVATKeyBuilder::CompareKeyBytes(
                             entryKey(A.Entry) + rest, entryKey(B.Entry) + rest, KeySize - rest)
                       : 0;
    return compared != 0 ? compared < 0 : A.Record < B.Record;
  };
  // Entries made in key order (a table filled in the order of its primary
  // key) are left as they are.
  if (!std::is_sorted(keys.begin(), keys.end(), before))
    std::sort(keys.begin(), keys.end(), before);
  for (std::uint32_t i = 0; i < Count; ++i)
    order[i] = keys[i].Entry;
  return order;
}

void AddKeyEntries(TMORVATIndexTree& Tree, const TMORVATKeyBuilder& Keys,
                   const std::uint8_t* Entries, std::uint32_t Count, std::size_t Stride,
                   std::uint16_t KeySize, bool Unique) {
  const std::vector<std::uint32_t> order = SortKeyEntries(Keys, Entries, Count, Stride, KeySize);
  const auto entryKey = [&](std::uint32_t Entry) {
    return Entries + static_cast<std::size_t>(Entry) * Stride;
  };
  bool sortedLoad = Count > 0 && Tree.RootPageNumber() == 0;
  for (std::uint32_t i = 1; Unique && sortedLoad && i < Count; ++i)
    sortedLoad = Keys.CompareKeys(entryKey(order[i - 1]), entryKey(order[i]), KeySize) != 0;
  if (sortedLoad) {
    std::uint32_t next = 0;
    Tree.LoadSortedKeys([&](const std::uint8_t*& Key, std::uint32_t& RecordNumber) {
      if (next == Count) return false;
      Key = entryKey(order[next++]);
      RecordNumber = LoadLE<std::uint32_t>(Key + KeySize);
      return true;
    });
    return;
  }
  for (const std::uint32_t entry : order) {
    const std::uint8_t* key = entryKey(entry);
    Tree.AddKey(key, LoadLE<std::uint32_t>(key + KeySize));
  }
}

}  // namespace morvat
