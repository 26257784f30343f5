#include "engine/cursor/key_entry_sort.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/base/byte_order.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/key_builder.h"

namespace morvat {

namespace {

// Sorts entries of plain-byte keys (see SortKeyEntries) whose bytes differ
// from one key to another only at the positions Varying (ascending; the
// others hold the same bytes in every key): by the first twelve of those
// bytes, packed into two numbers held beside the entry's number, and only
// where they are equal by the entries themselves from the next varying
// position on, then by record number. The comparisons rarely read the
// entries, and the elements sorted are small.
void SortByVaryingBytes(std::uint32_t* Order, const std::uint8_t* Entries, std::uint32_t Count,
                        std::size_t Stride, std::uint16_t KeySize,
                        const std::vector<std::uint16_t>& Varying) {
  const auto entryKey = [&](std::uint32_t Entry) {
    return Entries + static_cast<std::size_t>(Entry) * Stride;
  };
  const auto entryRecord = [&](std::uint32_t Entry) {
    return LoadLE<std::uint32_t>(entryKey(Entry) + KeySize);
  };
  struct TSortKey {
    std::uint64_t High;  // the first eight varying bytes, the first highest
    std::uint32_t Low;   // the next four
    std::uint32_t Entry;
  };
  static_assert(sizeof(TSortKey) == 16);
  constexpr std::size_t Packed = sizeof(std::uint64_t) + sizeof(std::uint32_t);
  const std::size_t packed = std::min(Varying.size(), Packed);
  const std::size_t high = std::min<std::size_t>(packed, sizeof(std::uint64_t));
  // Positions past the packed bytes; the bytes there are compared when the
  // packed ones are equal.
  const std::size_t rest = packed < Varying.size() ? Varying[packed] : KeySize;
  const auto keys = std::make_unique_for_overwrite<TSortKey[]>(Count);
  for (std::uint32_t i = 0; i < Count; ++i) {
    const std::uint8_t* key = entryKey(i);
    std::uint64_t highBytes = 0;
    for (std::size_t v = 0; v < high; ++v)
      highBytes = (highBytes << 8) | key[Varying[v]];
    std::uint32_t lowBytes = 0;
    for (std::size_t v = high; v < packed; ++v)
      lowBytes = (lowBytes << 8) | key[Varying[v]];
    // Fewer bytes than room count as zeros after them (the same for every
    // key, so left as they are).
    keys[i] = {highBytes, lowBytes, i};
  }
  const auto before = [&](const TSortKey& A, const TSortKey& B) {
    if (A.High != B.High) return A.High < B.High;
    if (A.Low != B.Low) return A.Low < B.Low;
    const int compared =
        rest < KeySize ? TMORVATKeyBuilder::CompareKeyBytes(
                             entryKey(A.Entry) + rest, entryKey(B.Entry) + rest, KeySize - rest)
                       : 0;
    return compared != 0 ? compared < 0 : entryRecord(A.Entry) < entryRecord(B.Entry);
  };
  std::sort(keys.get(), keys.get() + Count, before);
  for (std::uint32_t i = 0; i < Count; ++i)
    Order[i] = keys[i].Entry;
}

// How many entries ahead of the one added the next is loaded into the
// processor's cache.
constexpr std::uint32_t PrefetchAhead = 16;

// Order := the entries' order (see SortKeyEntries), Count of them.
void SortInto(std::uint32_t* Order, const TMORVATKeyBuilder& Keys, const std::uint8_t* Entries,
              std::uint32_t Count, std::size_t Stride, std::uint16_t KeySize) {
  const auto entryKey = [&](std::uint32_t Entry) {
    return Entries + static_cast<std::size_t>(Entry) * Stride;
  };
  for (std::uint32_t i = 0; i < Count; ++i)
    Order[i] = i;
  const auto entryBefore = [&](std::uint32_t A, std::uint32_t B) {
    const int compared = Keys.CompareKeys(entryKey(A), entryKey(B), KeySize);
    return compared != 0 ? compared < 0
                         : LoadLE<std::uint32_t>(entryKey(A) + KeySize) <
                               LoadLE<std::uint32_t>(entryKey(B) + KeySize);
  };
  // Entries made in key order (a table filled in the order of its primary
  // key) are left as they are, found so by one pass over them.
  if (Count < 2 || std::is_sorted(Order, Order + Count, entryBefore)) return;
  if (!Keys.PlainOrder()) {
    std::sort(Order, Order + Count, entryBefore);
    return;
  }
  // The positions where some key's byte differs from the first key's:
  // those alone decide the order.
  const std::uint8_t* first = entryKey(0);
  std::vector<std::uint8_t> differs(KeySize, 0);
  for (std::uint32_t i = 1; i < Count; ++i) {
    const std::uint8_t* key = entryKey(i);
    for (std::size_t at = 0; at < KeySize; ++at)
      differs[at] |= key[at] ^ first[at];
  }
  std::vector<std::uint16_t> varying;
  for (std::size_t at = 0; at < KeySize; ++at)
    if (differs[at] != 0) varying.push_back(static_cast<std::uint16_t>(at));
  SortByVaryingBytes(Order, Entries, Count, Stride, KeySize, varying);
}

}  // namespace

std::vector<std::uint32_t> SortKeyEntries(const TMORVATKeyBuilder& Keys,
                                          const std::uint8_t* Entries, std::uint32_t Count,
                                          std::size_t Stride, std::uint16_t KeySize) {
  std::vector<std::uint32_t> order(Count);
  SortInto(order.data(), Keys, Entries, Count, Stride, KeySize);
  return order;
}

void AddKeyEntries(TMORVATIndexTree& Tree, const TMORVATKeyBuilder& Keys,
                   const std::uint8_t* Entries, std::uint32_t Count, std::size_t Stride,
                   std::uint16_t KeySize, bool Unique) {
  const auto order = std::make_unique_for_overwrite<std::uint32_t[]>(Count);
  SortInto(order.get(), Keys, Entries, Count, Stride, KeySize);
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
      // The entries are taken in key order, each somewhere else in memory:
      // the ones a few steps ahead are loaded meanwhile.
      if (next + PrefetchAhead < Count) __builtin_prefetch(entryKey(order[next + PrefetchAhead]));
      Key = entryKey(order[next++]);
      RecordNumber = LoadLE<std::uint32_t>(Key + KeySize);
      return true;
    });
    return;
  }
  for (std::uint32_t i = 0; i < Count; ++i) {
    const std::uint8_t* key = entryKey(order[i]);
    Tree.AddKey(key, LoadLE<std::uint32_t>(key + KeySize));
  }
}

}  // namespace morvat
