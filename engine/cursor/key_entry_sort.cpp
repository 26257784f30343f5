#include "engine/cursor/key_entry_sort.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "engine/base/byte_order.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/key_builder.h"
#include "engine/storage/buffer_slabs.h"

namespace morvat {

namespace {

// The bytes of a key that a sort packs into numbers: eight and four.
constexpr std::size_t PackedBytes = sizeof(std::uint64_t) + sizeof(std::uint32_t);

// The positions where some entry's key byte differs from the first key's
// (Count at least 1): those alone decide the keys' order.
std::vector<std::uint16_t> VaryingPositions(const std::uint8_t* Entries, std::uint32_t Count,
                                            std::size_t Stride, std::uint16_t KeySize) {
  const std::uint8_t* first = Entries;
  std::vector<std::uint8_t> differs(KeySize, 0);
  for (std::uint32_t i = 1; i < Count; ++i) {
    const std::uint8_t* key = Entries + static_cast<std::size_t>(i) * Stride;
    for (std::size_t at = 0; at < KeySize; ++at)
      differs[at] |= key[at] ^ first[at];
  }
  std::vector<std::uint16_t> varying;
  for (std::size_t at = 0; at < KeySize; ++at)
    if (differs[at] != 0) varying.push_back(static_cast<std::uint16_t>(at));
  return varying;
}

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
  const std::size_t packed = std::min(Varying.size(), PackedBytes);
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
  SortByVaryingBytes(Order, Entries, Count, Stride, KeySize,
                     VaryingPositions(Entries, Count, Stride, KeySize));
}

// Loads the empty Tree with the entries of a plain-order index whose keys
// differ in no more than twelve byte positions: those bytes, packed, are
// sorted together with the record numbers, and each key is made again from
// the first one with its own bytes put back, so that the entries are not
// read again in key order, each somewhere else in memory. False, with
// nothing done, for keys that differ in more positions and for equal keys
// of a unique index.
struct TPackedKey {
  std::uint64_t High;  // the first eight varying bytes, the first highest
  std::uint32_t Low;   // the next four
  std::uint32_t Record;
};

// The packed keys of the last load of the thread, whose memory the next
// load takes again: memory fresh from the system costs a page fault for
// every page first touched, which for a million keys outweighs the sort.
// At most MaxKeptPackedKeys are kept; from 2 MiB up the memory is faulted
// in by the huge page.
constexpr std::size_t MaxKeptPackedKeys = 4 * 1024 * 1024;
using TPackedKeys = std::vector<TPackedKey, TMORVATLargeTableAllocator<TPackedKey>>;
thread_local TPackedKeys KeptPackedKeys;

bool LoadPackedKeys(TMORVATIndexTree& Tree, const std::uint8_t* Entries, std::uint32_t Count,
                    std::size_t Stride, std::uint16_t KeySize, bool Unique) {
  const std::vector<std::uint16_t> varying = VaryingPositions(Entries, Count, Stride, KeySize);
  if (varying.size() > PackedBytes) return false;
  const std::size_t high = std::min<std::size_t>(varying.size(), sizeof(std::uint64_t));
  // Taken from the thread's kept memory (none for a load inside a load)
  // and given back at the end.
  TPackedKeys held = std::exchange(KeptPackedKeys, {});
  struct TGiveBack {
    TPackedKeys& Held;
    ~TGiveBack() {
      if (Held.capacity() <= MaxKeptPackedKeys && Held.capacity() > KeptPackedKeys.capacity())
        KeptPackedKeys = std::move(Held);
    }
  } giveBack{held};
  if (held.size() < Count) held.resize(Count);
  TPackedKey* const keys = held.data();
  for (std::uint32_t i = 0; i < Count; ++i) {
    const std::uint8_t* entry = Entries + static_cast<std::size_t>(i) * Stride;
    TPackedKey& key = keys[i];
    key = {0, 0, LoadLE<std::uint32_t>(entry + KeySize)};
    for (std::size_t v = 0; v < high; ++v)
      key.High = (key.High << 8) | entry[varying[v]];
    for (std::size_t v = high; v < varying.size(); ++v)
      key.Low = (key.Low << 8) | entry[varying[v]];
  }
  std::sort(keys, keys + Count, [](const TPackedKey& A, const TPackedKey& B) {
    if (A.High != B.High) return A.High < B.High;
    if (A.Low != B.Low) return A.Low < B.Low;
    return A.Record < B.Record;
  });
  for (std::uint32_t i = 1; Unique && i < Count; ++i)
    if (keys[i].High == keys[i - 1].High && keys[i].Low == keys[i - 1].Low) return false;
  // Every key holds the first key's bytes outside the varying positions.
  std::vector<std::uint8_t> key(Entries, Entries + KeySize);
  std::uint32_t next = 0;
  Tree.LoadSortedKeys([&](const std::uint8_t*& Key, std::uint32_t& RecordNumber) {
    if (next == Count) return false;
    const TPackedKey& packed = keys[next++];
    for (std::size_t v = 0; v < high; ++v)
      key[varying[v]] = static_cast<std::uint8_t>(packed.High >> (8 * (high - 1 - v)));
    for (std::size_t v = high; v < varying.size(); ++v)
      key[varying[v]] = static_cast<std::uint8_t>(packed.Low >> (8 * (varying.size() - 1 - v)));
    Key = key.data();
    RecordNumber = packed.Record;
    return true;
  });
  return true;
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
  if (!inOrder && Tree.RootPageNumber() == 0 && Keys.PlainOrder() &&
      LoadPackedKeys(Tree, Entries, Count, Stride, KeySize, Unique))
    return;
  std::unique_ptr<std::uint32_t[]> order;
  if (!inOrder) {
    order = std::make_unique_for_overwrite<std::uint32_t[]>(Count);
    SortInto(order.get(), Keys, Entries, Count, Stride, KeySize);
  }
  const auto entryAt = [&](std::uint32_t At) { return inOrder ? At : order[At]; };
  bool sortedLoad = Count > 0 && Tree.RootPageNumber() == 0;
  if (inOrder) {
    sortedLoad = sortedLoad && (!Unique || distinct);
  } else {
    for (std::uint32_t i = 1; Unique && sortedLoad && i < Count; ++i)
      sortedLoad = Keys.CompareKeys(entryKey(order[i - 1]), entryKey(order[i]), KeySize) != 0;
  }
  if (sortedLoad) {
    Tree.LoadSortedEntries(Entries, Count, Stride, inOrder ? nullptr : order.get());
    return;
  }
  for (std::uint32_t i = 0; i < Count; ++i) {
    const std::uint8_t* key = entryKey(entryAt(i));
    Tree.AddKey(key, LoadLE<std::uint32_t>(key + KeySize));
  }
}

}  // namespace morvat
