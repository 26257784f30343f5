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
  // Keys of plain bytes are sorted by sixteen of their bytes as two numbers
  // (the first ones after those that all keys share), the rest compared
  // only where those are equal: far fewer reads of the entries than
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
  constexpr std::size_t PrefixBytes = 2 * sizeof(std::uint64_t);
  const std::size_t rest = std::min<std::size_t>(KeySize - start, PrefixBytes) + start;
  struct TSortKey {
    std::uint64_t Prefix;
    std::uint64_t Second;
    std::uint32_t Entry;
  };
  std::vector<TSortKey> keys(Count);
  for (std::uint32_t i = 0; i < Count; ++i) {
    const std::uint8_t* key = entryKey(i);
    std::uint64_t prefix[2] = {0, 0};
    for (std::size_t b = start; b < start + PrefixBytes; ++b) {
      std::uint64_t& part = prefix[(b - start) / sizeof(std::uint64_t)];
      part = (part << 8) | (b < rest ? key[b] : 0);
    }
    keys[i] = {prefix[0], prefix[1], i};
  }
  const auto before = [&](const TSortKey& A, const TSortKey& B) {
    if (A.Prefix != B.Prefix) return A.Prefix < B.Prefix;
    if (A.Second != B.Second) return A.Second < B.Second;
    const int compared =
        KeySize > rest ? TMORVATKeyBuilder::CompareKeyBytes(
                             entryKey(A.Entry) + rest, entryKey(B.Entry) + rest, KeySize - rest)
                       : 0;
    return compared != 0 ? compared < 0 : entryRecord(A.Entry) < entryRecord(B.Entry);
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
  const auto entryKey = [&](std::uint32_t Entry) {
    return Entries + static_cast<std::size_t>(Entry) * Stride;
  };
  // Entries that come in order already (a table filled in its key's order)
  // are taken as they lie, without a sort; the one pass over them also
  // finds whether two keys are equal.
  bool inOrder = true;
  bool distinct = true;
  for (std::uint32_t i = 1; inOrder && i < Count; ++i) {
    const int compared = Keys.CompareKeys(entryKey(i - 1), entryKey(i), KeySize);
    inOrder = compared < 0 || (compared == 0 && LoadLE<std::uint32_t>(entryKey(i - 1) + KeySize) <
                                                    LoadLE<std::uint32_t>(entryKey(i) + KeySize));
    distinct = distinct && compared != 0;
  }
  const std::vector<std::uint32_t> order =
      inOrder ? std::vector<std::uint32_t>{}
              : SortKeyEntries(Keys, Entries, Count, Stride, KeySize);
  const auto entryAt = [&](std::uint32_t At) { return inOrder ? At : order[At]; };
  bool sortedLoad = Count > 0 && Tree.RootPageNumber() == 0;
  if (inOrder) {
    sortedLoad = sortedLoad && (!Unique || distinct);
  } else {
    for (std::uint32_t i = 1; Unique && sortedLoad && i < Count; ++i)
      sortedLoad = Keys.CompareKeys(entryKey(order[i - 1]), entryKey(order[i]), KeySize) != 0;
  }
  if (sortedLoad) {
    std::uint32_t next = 0;
    Tree.LoadSortedKeys([&](const std::uint8_t*& Key, std::uint32_t& RecordNumber) {
      if (next == Count) return false;
      Key = entryKey(entryAt(next++));
      RecordNumber = LoadLE<std::uint32_t>(Key + KeySize);
      return true;
    });
    return;
  }
  for (std::uint32_t i = 0; i < Count; ++i) {
    const std::uint8_t* key = entryKey(entryAt(i));
    Tree.AddKey(key, LoadLE<std::uint32_t>(key + KeySize));
  }
}

}  // namespace morvat
