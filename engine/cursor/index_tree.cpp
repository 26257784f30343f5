#include "engine/cursor/index_tree.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/run_then_release.h"
#include "engine/base/sparse_bitmap.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

namespace {

static_assert(std::is_trivially_copyable_v<TMORVATPage::TInsertUndo> &&
              sizeof(TMORVATPage::TInsertUndo) <= TMORVATBufferedFile::JournalStateSize);

// The journal's undo of a key inserted into a leaf.
void TakeBackInsert(TMORVATBuffer& Page, const std::uint8_t* State) {
  TMORVATPage::TInsertUndo undo;
  std::memcpy(&undo, State, sizeof undo);
  static_cast<TMORVATPage&>(Page).TakeBackInsert(undo);
}

static_assert(std::is_trivially_copyable_v<TMORVATPage::TDeleteUndo>);

// The journal's undo of a key deleted from a leaf: the undo, then the slot.
void TakeBackDelete(TMORVATBuffer& Page, const std::uint8_t* State) {
  TMORVATPage::TDeleteUndo undo;
  std::memcpy(&undo, State, sizeof undo);
  static_cast<TMORVATPage&>(Page).TakeBackDelete(undo, State + sizeof undo);
}

// A search or move that keeps finding the table changed (or an empty
// neighbour leaf, which only damage explains once the read lock is held)
// gives up with 8965.
constexpr int MaxRestarts = 16;

// The name errors give the unnamed primary index.
constexpr std::string_view PrimaryIndexName = "Primary";

std::int32_t ClampSequence(std::int64_t Value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(Value, INT32_MIN, INT32_MAX));
}

}  // namespace

struct TMORVATIndexTree::TLeafPos {
  TMORVATBufferPin Pin;
  std::int32_t Pos = 0;
  std::int32_t Seq = 0;
  // Whether Seq was counted on the way down (or from a position whose
  // sequence number was), not left over from before.
  bool Exact = true;

  TMORVATPage& Page() const { return Pin.As<TMORVATPage>(); }
  std::uint8_t* Key() const { return Page().GetKey(Pos); }
};

struct TMORVATIndexTree::TTreePath {
  // Trees are seldom deeper than a few levels: the pins of the first ones
  // are at hand, the rest made when a deep tree needs them (a path is made
  // for every edit).
  static constexpr std::size_t NearLevels = 8;
  std::array<TMORVATBufferPin, NearLevels + 1> Near;
  std::unique_ptr<std::array<TMORVATBufferPin, MaxTreeLevels + 1>> Deep;

  TMORVATBufferPin& Pin(std::size_t Level) {
    if (Level <= NearLevels) return Near[Level];
    if (!Deep) Deep = std::make_unique<std::array<TMORVATBufferPin, MaxTreeLevels + 1>>();
    return (*Deep)[Level];
  }
  TMORVATPage& operator[](std::int32_t Level) const {
    const auto at = static_cast<std::size_t>(Level);
    return (at <= NearLevels ? Near[at] : (*Deep)[at]).As<TMORVATPage>();
  }
};

struct TMORVATIndexTree::TVerifyState {
  std::int32_t PhysicalRecordsUsed = 0;
  bool Statistics = true;
  std::int32_t LeafLevel = 0;
  // Per level the page met last and its right link.
  std::array<std::uint32_t, MaxTreeLevels + 1> LastPage{};
  std::array<std::uint32_t, MaxTreeLevels + 1> LastRight{};
};

TMORVATIndexTree::TMORVATIndexTree(TMORVATIndexFile& IndexFile, const TMORVATKeyBuilder& Keys,
                                   TMORVATCursorServices* Cursor)
    : FIndexFile(IndexFile),
      FKeys(Keys),
      FCursor(Cursor),
      FCurrentPage(IndexFile),
      FBeginBuffer(MaxKeyBufferSize, 0),
      FEndBuffer(MaxKeyBufferSize, 0) {
  FCurrentPage.Initialize(IndexPos());
}

TMORVATIndexTree::~TMORVATIndexTree() = default;

// ---------------------------------------------------------------------------
// State

std::uint32_t TMORVATIndexTree::RootPageNumber() const {
  return FIndexFile.GetRootPageNumber(IndexPos());
}

void TMORVATIndexTree::SetRootPageNumber(std::uint32_t Value) {
  FIndexFile.SetRootPageNumber(IndexPos(), Value);
}

void TMORVATIndexTree::ClearEditPath() {
  const auto end = static_cast<std::size_t>(FEditLevels) + 1;
  std::fill_n(FParentPages.begin(), end, 0);
  std::fill_n(FIndexKeyCounters.begin(), end, 0);
  FEditLevels = 0;
}

std::uint32_t TMORVATIndexTree::ParentPage(std::int32_t Level) const {
  return Level >= 1 && Level <= MaxTreeLevels ? FParentPages[static_cast<std::size_t>(Level)] : 0;
}

std::int32_t TMORVATIndexTree::IndexKeyCounter(std::int32_t Level) const {
  return Level >= 1 && Level <= MaxTreeLevels ? FIndexKeyCounters[static_cast<std::size_t>(Level)]
                                              : 0;
}

void TMORVATIndexTree::SetFilterBitmap(const TMORVATSparseBitmap* Bitmap,
                                       std::int32_t RecordCount) {
  FFilterBitmap = Bitmap;
  FFilterRecordCount = Bitmap != nullptr ? RecordCount : 0;
}

std::uint32_t TMORVATIndexTree::CurrentRecordNumber() {
  if (FCurKeyCounter < 1 || FCurKeyCounter > FCurrentPage.NumberOfKeys()) return 0;
  return FCurrentPage.GetRecordNumber(FCurKeyCounter);
}

bool TMORVATIndexTree::GetIndexKeyUnique(std::int32_t IndexPos) const {
  return FIndexFile.GetIndexDefinition(IndexPos).KeyUnique;
}

void TMORVATIndexTree::RaiseKeyViolation() const {
  TMORVATErrorNames names;
  names.DatabaseName = FIndexFile.ProperDatabaseName();
  names.TableName = FIndexFile.TableName();
  const std::string_view name = FKeys.Definition().IndexName.View();
  names.IndexName = name.empty() ? PrimaryIndexName : name;
  GetEngineManager().RaiseError(ErrDuplicateKey, names);
}

std::uint8_t TMORVATIndexTree::IndexPosOfName(const TMORVATIndexFile& IndexFile,
                                              std::string_view Name) {
  for (std::uint8_t pos = 0; pos <= IndexFile.IndexCount(); ++pos) {
    if (AnsiSameText(IndexFile.GetIndexDefinition(pos).IndexName.View(), Name)) return pos;
  }
  TMORVATErrorNames names;
  names.DatabaseName = IndexFile.ProperDatabaseName();
  names.TableName = IndexFile.TableName();
  names.IndexName = Name;
  GetEngineManager().RaiseError(ErrInvalidIndexName, names);
}

void TMORVATIndexTree::RaiseCorrupt(std::uint32_t PageNumber) const {
  FIndexFile.RaiseBuffersCorrupt(static_cast<std::int32_t>(PageNumber));
}

template <class TWork>
void TMORVATIndexTree::Restarting(TWork Work) {
  for (int tries = 0; !Work(); ++tries) {
    if (tries == MaxRestarts) RaiseCorrupt(RootPageNumber());
    if (FOnRestart) FOnRestart();
  }
}

// ---------------------------------------------------------------------------
// Pages

bool TMORVATIndexTree::FetchPage(std::uint32_t PageNumber, TMORVATBufferPin& Pin) {
  if (PageNumber == 0 || !FIndexFile.IsValidPageNumber(PageNumber)) RaiseCorrupt(PageNumber);
  if (!FIndexFile.GetBuffer(FCursor, IndexPos(), static_cast<std::int32_t>(PageNumber),
                            /*ReadAhead=*/false, ReadAheadNone, Pin))
    return false;
  const TMORVATPage& page = Pin.As<TMORVATPage>();
  if (page.PageType() > ptRootLeaf || page.KeySize() != KeySize()) RaiseCorrupt(PageNumber);
  return true;
}

TMORVATPage& TMORVATIndexTree::FetchForEdit(std::uint32_t PageNumber, TMORVATBufferPin& Pin) {
  // Edits hold the table write lock, so no other process can have changed
  // the table; pages already pinned would be gone if one had.
  if (!FetchPage(PageNumber, Pin)) RaiseCorrupt(PageNumber);
  return Pin.As<TMORVATPage>();
}

void TMORVATIndexTree::CheckTreePage(TMORVATPage& Page, std::int32_t Level) const {
  const std::uint8_t type = Page.PageType();
  const bool fits =
      Level == 1 ? type == ptRoot || type == ptRootLeaf : type == ptInternal || type == ptLeaf;
  if (!fits || Page.NumberOfKeys() == 0) RaiseCorrupt(static_cast<std::uint32_t>(Page.Number()));
}

TMORVATPage& TMORVATIndexTree::AllocatePage(TMORVATBufferPin& Pin) {
  FIndexFile.NoteChange();
  const bool from_chain = FIndexFile.GetHeader().NextFreePage != 0;
  const std::uint32_t number = FIndexFile.GetNextFreePageNumber();
  if (from_chain && !FIndexFile.IsValidPageNumber(number)) RaiseCorrupt(number);
  // The page after the last one is appended by the cache without a read.
  if (!FIndexFile.GetBuffer(FCursor, IndexPos(), static_cast<std::int32_t>(number),
                            /*ReadAhead=*/false, ReadAheadNone, Pin))
    RaiseCorrupt(number);
  TMORVATPage& page = Pin.As<TMORVATPage>();
  if (from_chain) {
    // A free page holds no keys and leads on to another free page or none.
    const std::uint32_t next = page.RightNumber();
    if (page.NumberOfKeys() != 0 || next == number ||
        (next != 0 && !FIndexFile.IsValidPageNumber(next)))
      RaiseCorrupt(number);
    FIndexFile.SetNextFreePageNumber(next);
  }
  page.Initialize(IndexPos());
  page.SetIsDirty(true);
  return page;
}

void TMORVATIndexTree::ReleasePage(TMORVATPage& Page) {
  const std::uint32_t head = FIndexFile.GetHeader().NextFreePage;
  Page.SetNumberOfKeys(0);
  Page.SetLeftNumber(0);
  Page.SetRightNumber(head);
  Page.CalcCompressedSize();
  Page.SetIsDirty(true);
  FIndexFile.SetNextFreePageNumber(static_cast<std::uint32_t>(Page.Number()));
}

// ---------------------------------------------------------------------------
// Searching pages

std::int32_t TMORVATIndexTree::LowerBound(TMORVATPage& Page, const std::uint8_t* Key, bool& Equal,
                                          bool TryLast) const {
  const std::int32_t n = Page.NumberOfKeys();
  Equal = false;
  if (n == 0) return 1;
  Page.GetKey(n);  // every slot is there
  const std::uint8_t* slots = Page.GetKey(1);
  const std::size_t slot_size = TKeySlot::SlotSize(KeySize());
  if (TryLast && Compare(slots + static_cast<std::size_t>(n - 1) * slot_size, Key) < 0)
    return n + 1;
  std::int32_t lo = 1;
  std::int32_t hi = n + 1;
  bool hi_equal = false;
  const auto slot = [&](std::int32_t Pos) {
    return slots + static_cast<std::size_t>(Pos - 1) * slot_size;
  };
  while (lo < hi) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    // The keys the next step may look at are fetched from memory while this
    // one is compared: a page seldom used is not in the processor's cache.
    __builtin_prefetch(slot(lo + (mid - lo) / 2));
    __builtin_prefetch(slot(mid + 1 + (hi - mid - 1) / 2));
    const int result = Compare(slot(mid), Key);
    if (result < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
      hi_equal = result == 0;
    }
  }
  Equal = hi_equal && lo <= n;
  return lo;
}

std::int32_t TMORVATIndexTree::ChooseOnPage(TMORVATPage& Page, const std::uint8_t* Key,
                                            TLeafChoice Choice, bool TryLast) const {
  const std::int32_t n = Page.NumberOfKeys();
  if (Choice == TLeafChoice::First) return 1;
  if (Choice == TLeafChoice::Last) return n;
  bool equal = false;
  const std::int32_t at = LowerBound(Page, Key, equal, TryLast);
  return ChooseAtBound(Page, at, equal, Choice);
}

std::int32_t TMORVATIndexTree::ChooseAtBound(TMORVATPage& Page, std::int32_t At, bool Equal,
                                             TLeafChoice Choice) {
  if (Equal) return At;
  // Inner pages always take the child whose first key is the last one not
  // above the key (the first child when every key is above it).
  if (IsInternalPage(Page.PageType()) || Choice == TLeafChoice::Floor) return std::max(At - 1, 1);
  if (Choice == TLeafChoice::Ceiling) return std::min<std::int32_t>(At, Page.NumberOfKeys());
  return At - 1;  // FloorOrBefore: 0 in front of every key
}

std::int32_t TMORVATIndexTree::LowerBoundNear(TMORVATPage& Page, const std::uint8_t* Key,
                                              std::int32_t Hint, bool& Equal, bool TryLast) const {
  const std::int32_t n = Page.NumberOfKeys();
  if (Hint >= 1 && Hint <= n) {
    const std::uint8_t* slots = Page.GetKey(1);
    const std::size_t slot_size = TKeySlot::SlotSize(KeySize());
    const auto compare = [&](std::int32_t Pos) {
      return Compare(slots + static_cast<std::size_t>(Pos - 1) * slot_size, Key);
    };
    Page.GetKey(n);  // every slot is there
    const int at_hint = compare(Hint);
    if (at_hint >= 0) {
      // The bound is the hint when the key before it is below the key.
      if (Hint == 1 || compare(Hint - 1) < 0) {
        Equal = at_hint == 0;
        return Hint;
      }
    } else {
      // Or the next position, when the key there is not below the key.
      const int after = Hint == n ? 1 : compare(Hint + 1);
      if (after >= 0) {
        Equal = Hint < n && after == 0;
        return Hint + 1;
      }
    }
  }
  return LowerBound(Page, Key, Equal, TryLast);
}

std::uint32_t TMORVATIndexTree::KeysBefore(TMORVATPage& Page, std::int32_t Pos) {
  if (IsLeafPage(Page.PageType())) return static_cast<std::uint32_t>(Pos - 1);
  const std::int32_t last = std::min<std::int32_t>(Pos - 1, Page.NumberOfKeys());
  if (last < 1) return 0;
  const std::size_t slot_size = TKeySlot::SlotSize(Page.KeySize());
  const std::uint8_t* count = Page.GetKey(1) + TKeySlot::LowerKeyCountOffset(Page.KeySize());
  Page.GetKey(last);
  // Four sums side by side (the counts wrap as one sum would).
  std::uint32_t sums[4] = {0, 0, 0, 0};
  std::int32_t i = 0;
  for (; i + 4 <= last; i += 4, count += 4 * slot_size) {
    sums[0] += LoadLE<std::uint32_t>(count);
    sums[1] += LoadLE<std::uint32_t>(count + slot_size);
    sums[2] += LoadLE<std::uint32_t>(count + 2 * slot_size);
    sums[3] += LoadLE<std::uint32_t>(count + 3 * slot_size);
  }
  for (; i < last; ++i, count += slot_size)
    sums[0] += LoadLE<std::uint32_t>(count);
  return sums[0] + sums[1] + sums[2] + sums[3];
}

bool TMORVATIndexTree::Descend(const std::uint8_t* Key, TLeafChoice Choice, TLeafPos& Leaf,
                               std::int64_t Wanted) {
  Leaf.Pin.Release();
  Leaf.Pos = 0;
  Leaf.Seq = 0;
  Leaf.Exact = true;
  std::uint32_t number = RootPageNumber();
  if (number == 0) return true;
  // The sequence number of the first leaf key under the chosen key.
  std::int64_t seq = 1;
  for (std::int32_t level = 1;; ++level) {
    if (level > MaxTreeLevels) RaiseCorrupt(number);
    // The child's number is known: the parent goes back before the child comes.
    if (!FetchPage(number, Leaf.Pin)) return false;
    TMORVATPage& page = Leaf.Page();
    CheckTreePage(page, level);
    const std::int32_t n = page.NumberOfKeys();
    if (IsInternalPage(page.PageType())) {
      std::int32_t pos = 1;
      if (Choice != TLeafChoice::Sequence) {
        pos = ChooseOnPage(page, Key, Choice);
        seq += KeysBefore(page, pos);
      } else {
        // The last child whose first key's sequence number is not above the
        // wanted one.
        for (; pos < n; ++pos) {
          const std::uint32_t count = page.GetLowerKeyCount(pos);
          if (seq + count > Wanted) break;
          seq += count;
        }
      }
      number = page.GetRecordNumber(pos);
      continue;
    }
    Leaf.Pos = Choice == TLeafChoice::Sequence
                   ? static_cast<std::int32_t>(std::clamp<std::int64_t>(Wanted - seq + 1, 1, n))
                   : ChooseOnPage(page, Key, Choice);
    Leaf.Seq = ClampSequence(seq + Leaf.Pos - 1);
    return true;
  }
}

bool TMORVATIndexTree::NearLeaf(const std::uint8_t* Key, TLeafChoice Choice, TLeafPos& Leaf,
                                bool& Near) {
  Near = false;
  const std::int32_t count = FCurrentPage.NumberOfKeys();
  const std::int32_t at = FCurKeyCounter;
  const auto number = static_cast<std::uint32_t>(FCurrentPage.Number());
  // The position's sequence number must be the one a descent counted, on
  // an index that keeps lower-key counts, with nothing in the index file
  // changed since (SequenceMark).
  if ((Choice != TLeafChoice::Ceiling && Choice != TLeafChoice::Floor) || !FSequenceExact ||
      FSequenceMark != SequenceMark() || FKeys.Definition().NoKeyStatistics || count == 0 ||
      at < 1 || at > count || number == 0 || FCurrentPage.KeySize() != KeySize() ||
      !FIndexFile.IsValidPageNumber(number))
    return true;
  TMORVATBufferPin pin;
  if (!FetchPage(number, pin)) return false;
  TMORVATPage& page = pin.As<TMORVATPage>();
  // The leaf as the copy shows it, its keys' sequence numbers as the
  // position holds them; another leaf's pages are not looked at otherwise.
  if (!IsLeafPage(page.PageType()) || page.NumberOfKeys() != count ||
      std::memcmp(page.GetKey(at), FCurrentPage.GetKey(at), TKeySlot::SlotSize(KeySize())) != 0)
    return true;
  // The sequence number of the leaf's first key.
  std::int64_t first = static_cast<std::int64_t>(FSequenceNumber) - at + 1;
  // A leaf holding keys on both sides of Key, or Key itself, is the one a
  // descent reaches: every key below its first lies on leaves before it,
  // every key above its last on leaves after it.
  const auto covers = [&](TMORVATPage& Page) {
    const std::int32_t n = Page.NumberOfKeys();
    return n > 0 && Compare(Page.GetKey(1), Key) <= 0 && Compare(Page.GetKey(n), Key) >= 0;
  };
  if (!covers(page)) {
    const bool right = Compare(page.GetKey(count), Key) < 0;
    const std::uint32_t next = right ? page.RightNumber() : page.LeftNumber();
    if (next == 0 || next == number || !FIndexFile.IsValidPageNumber(next)) return true;
    TMORVATBufferPin neighbour;
    if (!FetchPage(next, neighbour)) return false;
    TMORVATPage& other = neighbour.As<TMORVATPage>();
    if (other.PageType() != ptLeaf ||
        (right ? other.LeftNumber() : other.RightNumber()) != number || !covers(other))
      return true;
    first = right ? first + count : first - other.NumberOfKeys();
    pin = std::move(neighbour);
  }
  TMORVATPage& leaf = pin.As<TMORVATPage>();
  Leaf.Pos = ChooseOnPage(leaf, Key, Choice);
  Leaf.Seq = ClampSequence(first + Leaf.Pos - 1);
  Leaf.Exact = true;
  Leaf.Pin = std::move(pin);
  Near = true;
  return true;
}

// ---------------------------------------------------------------------------
// Moving on the leaves

bool TMORVATIndexTree::Visible(TMORVATPage& Page, std::int32_t Pos) const {
  if (FRangeInEffect) {
    const std::uint8_t* key = Page.GetKey(Pos);
    if (Compare(key, FBeginBuffer.data()) < 0 || Compare(key, FEndBuffer.data()) > 0) return false;
  }
  if (FFilterBitmap != nullptr &&
      !FFilterBitmap->BitSet(static_cast<std::int32_t>(Page.GetRecordNumber(Pos))))
    return false;
  return true;
}

bool TMORVATIndexTree::NeighbourLeaf(TMORVATPage& Page, bool Right, TMORVATBufferPin& Pin) {
  const std::uint32_t number = Right ? Page.RightNumber() : Page.LeftNumber();
  if (!FetchPage(number, Pin)) return false;
  TMORVATPage& next = Pin.As<TMORVATPage>();
  const std::uint32_t back = Right ? next.LeftNumber() : next.RightNumber();
  if (next.PageType() != ptLeaf || back != static_cast<std::uint32_t>(Page.Number()))
    RaiseCorrupt(number);
  // A neighbour without keys is being changed: start over.
  return next.NumberOfKeys() > 0;
}

TMORVATIndexTree::TStep TMORVATIndexTree::Step(TLeafPos& Leaf, bool Forward) {
  TMORVATPage& page = Leaf.Page();
  const std::int32_t step = Forward ? 1 : -1;
  if (Forward ? Leaf.Pos < page.NumberOfKeys() : Leaf.Pos > 1) {
    Leaf.Pos += step;
    Leaf.Seq += step;
    return TStep::Moved;
  }
  if ((Forward ? page.RightNumber() : page.LeftNumber()) == 0) return TStep::End;
  TMORVATBufferPin next;
  if (!NeighbourLeaf(page, Forward, next)) return TStep::Restart;
  Leaf.Pin = std::move(next);
  Leaf.Pos = Forward ? 1 : Leaf.Page().NumberOfKeys();
  Leaf.Seq += step;
  return TStep::Moved;
}

TMORVATIndexTree::TStep TMORVATIndexTree::Seek(TLeafPos& Leaf, bool Forward) {
  // The walk leaves Leaf alone until it finds a visible key.
  TMORVATBufferPin walk;
  TMORVATPage* page = &Leaf.Page();
  std::int32_t pos = Leaf.Pos;
  std::int64_t seq = Leaf.Seq;
  std::int64_t pages = 0;
  const std::int32_t step = Forward ? 1 : -1;
  // The range's bound ahead ends the walk; keys short of the one behind are
  // passed over.
  const std::uint8_t* ahead = Forward ? FEndBuffer.data() : FBeginBuffer.data();
  const std::uint8_t* behind = Forward ? FBeginBuffer.data() : FEndBuffer.data();
  for (;;) {
    if (Forward ? pos < page->NumberOfKeys() : pos > 1) {
      pos += step;
    } else {
      const std::uint32_t next_number = Forward ? page->RightNumber() : page->LeftNumber();
      if (next_number == 0) return TStep::End;
      if (++pages > FIndexFile.IOBlocksUsed()) RaiseCorrupt(next_number);
      TMORVATBufferPin next;
      if (!NeighbourLeaf(*page, Forward, next)) return TStep::Restart;
      walk = std::move(next);
      page = &walk.As<TMORVATPage>();
      pos = Forward ? 1 : page->NumberOfKeys();
    }
    seq += step;
    if (FRangeInEffect) {
      const std::uint8_t* key = page->GetKey(pos);
      if (Compare(key, ahead) * step > 0) return TStep::End;
      if (Compare(key, behind) * step < 0) continue;
    }
    if (FFilterBitmap != nullptr &&
        !FFilterBitmap->BitSet(static_cast<std::int32_t>(page->GetRecordNumber(pos))))
      continue;
    if (walk) Leaf.Pin = std::move(walk);
    Leaf.Pos = pos;
    Leaf.Seq = ClampSequence(seq);
    return TStep::Moved;
  }
}

bool TMORVATIndexTree::CloneLeaf(const TLeafPos& Leaf, TLeafPos& Clone) {
  // The page is pinned, so this is a cache hit.
  if (!FetchPage(static_cast<std::uint32_t>(Leaf.Page().Number()), Clone.Pin)) return false;
  Clone.Pos = Leaf.Pos;
  Clone.Seq = Leaf.Seq;
  Clone.Exact = Leaf.Exact;
  return true;
}

void TMORVATIndexTree::Commit(const TLeafPos& Leaf, bool AtBeginning, bool AtEnd) {
  // The copy serves the current key and its record number, and every move
  // checks the current key against the page itself first: a move along the
  // leaf the copy was taken of keeps the copy while nothing in the index
  // file changed since and it holds as many keys and the same slot at the
  // new position (a scan copies each leaf once). After a change the leaf
  // may hold the same number of keys in another order (a key moved within
  // it): the copy is taken again.
  TMORVATPage& page = Leaf.Page();
  const std::int32_t keys = page.NumberOfKeys();
  if (FSequenceMark != SequenceMark() || FCurrentPage.Number() != page.Number() ||
      FCurrentPage.NumberOfKeys() != keys || Leaf.Pos < 1 || Leaf.Pos > keys ||
      std::memcmp(FCurrentPage.GetKey(Leaf.Pos), page.GetKey(Leaf.Pos),
                  TKeySlot::SlotSize(KeySize())) != 0)
    FCurrentPage.Copy(page);
  FCurKeyCounter = Leaf.Pos;
  FSequenceNumber = Leaf.Seq;
  FSequenceExact = Leaf.Exact;
  FSequenceMark = SequenceMark();
  FBOF = AtBeginning;
  FEOF = AtEnd;
}

bool TMORVATIndexTree::FindRangeEdge(bool Last, TLeafPos& Leaf, bool& Found) {
  Found = false;
  const bool descended =
      FRangeInEffect ? Descend(Last ? FEndBuffer.data() : FBeginBuffer.data(),
                               Last ? TLeafChoice::Floor : TLeafChoice::Ceiling, Leaf)
                     : Descend(nullptr, Last ? TLeafChoice::Last : TLeafChoice::First, Leaf);
  if (!descended) return false;
  if (!Leaf.Pin) return true;
  if (Visible(Leaf.Page(), Leaf.Pos)) {
    Found = true;
    return true;
  }
  // A key beyond the range's other end: nothing is visible.
  if (FRangeInEffect && (Last ? Compare(Leaf.Key(), FBeginBuffer.data()) < 0
                              : Compare(Leaf.Key(), FEndBuffer.data()) > 0))
    return true;
  const TStep step = Seek(Leaf, /*Forward=*/!Last);
  Found = step == TStep::Moved;
  return step != TStep::Restart;
}

// ---------------------------------------------------------------------------
// Positioning

bool TMORVATIndexTree::SearchKey(const std::uint8_t* Key, bool Nearest, bool KeepCrackFlags) {
  bool found = false;
  // A search that starts over (the table changed) descends from the root.
  bool tryNear = true;
  Restarting([&] {
    return SearchOnce(Key, Nearest, KeepCrackFlags, found, std::exchange(tryNear, false));
  });
  return found;
}

bool TMORVATIndexTree::SearchOnce(const std::uint8_t* Key, bool Nearest, bool KeepCrackFlags,
                                  bool& Found, bool TryNear) {
  Found = false;
  if (VisibleRecordCount() <= 0) {
    SetEmpty();
    return true;
  }
  const bool old_bof = FBOF;
  const bool old_eof = FEOF;
  TLeafPos leaf;
  bool eof = false;
  if (FRangeInEffect && Compare(Key, FBeginBuffer.data()) < 0) {
    // Nothing visible lies below the range: its start is the nearest key.
    if (!Nearest) return true;
    bool any = false;
    if (!FindRangeEdge(/*Last=*/false, leaf, any)) return false;
    if (!any) {
      SetEmpty();
      return true;
    }
  } else if (FRangeInEffect && Compare(Key, FEndBuffer.data()) > 0) {
    if (!Nearest) return true;
    bool any = false;
    if (!FindRangeEdge(/*Last=*/true, leaf, any)) return false;
    if (!any) {
      SetEmpty();
      return true;
    }
    eof = true;
  } else {
    const TLeafChoice choice = Nearest ? TLeafChoice::Ceiling : TLeafChoice::Floor;
    bool near = false;
    if (TryNear && !NearLeaf(Key, choice, leaf, near)) return false;
    if (!near && !Descend(Key, choice, leaf)) return false;
    if (!leaf.Pin) {
      SetEmpty();
      return true;
    }
    const int order = Compare(leaf.Key(), Key);
    if (order == 0 && Visible(leaf.Page(), leaf.Pos)) {
      Found = true;
    } else if (!Nearest) {
      return true;
    } else if (order < 0 || !Visible(leaf.Page(), leaf.Pos)) {
      // On to the first visible key above; past the end, back to the last
      // visible key below.
      TStep step = FRangeInEffect && Compare(leaf.Key(), FEndBuffer.data()) > 0
                       ? TStep::End
                       : Seek(leaf, /*Forward=*/true);
      if (step == TStep::Restart) return false;
      if (step == TStep::End) {
        if (order >= 0 || !Visible(leaf.Page(), leaf.Pos)) {
          step = Seek(leaf, /*Forward=*/false);
          if (step == TStep::Restart) return false;
          if (step == TStep::End) {
            SetEmpty();
            return true;
          }
        }
        eof = true;
      }
    }
  }
  bool bof = false;
  if (KeepCrackFlags) {
    // A crack survives when no visible key lies beyond it.
    if (old_bof) {
      TLeafPos probe;
      if (!CloneLeaf(leaf, probe)) return false;
      const TStep step = Seek(probe, /*Forward=*/false);
      if (step == TStep::Restart) return false;
      bof = step == TStep::End;
    }
    if (old_eof && !eof) {
      TLeafPos probe;
      if (!CloneLeaf(leaf, probe)) return false;
      const TStep step = Seek(probe, /*Forward=*/true);
      if (step == TStep::Restart) return false;
      eof = step == TStep::End;
    }
  }
  Commit(leaf, bof, eof);
  return true;
}

void TMORVATIndexTree::RepositionByKey(const std::uint8_t* Key) {
  if (VisibleRecordCount() <= 0) {
    SetEmpty();
    return;
  }
  // After a change the way down is taken afresh: the sequence numbers the
  // position holds may be those of before.
  bool found = false;
  Restarting([&] { return SearchOnce(Key, /*Nearest=*/true, /*KeepCrackFlags=*/true, found); });
}

bool TMORVATIndexTree::StandOnInsertedKey(const std::uint8_t* Key) {
  const TInsertPlace place = FInsertPlace;
  FInsertPlace = {};
  if (!place.Kept || place.IndexPos != IndexPos() || FKeys.IsPhysicalOrder() || FRangeInEffect ||
      FFilterBitmap != nullptr || VisibleRecordCount() <= 0 ||
      !FIndexFile.IsValidPageNumber(place.Page))
    return false;
  TLeafPos leaf;
  if (!FetchPage(place.Page, leaf.Pin)) return false;
  TMORVATPage& page = leaf.Page();
  const std::int32_t n = page.NumberOfKeys();
  const std::int32_t pos = place.Pos;
  if (!IsLeafPage(page.PageType()) || pos < 2 || pos > n) return false;
  // Keys on both sides that differ from it: a search for it ends here.
  if (Compare(page.GetKey(pos), Key) != 0 || Compare(page.GetKey(pos - 1), Key) >= 0) return false;
  const bool last = pos == n;
  if (last ? page.RightNumber() != 0 : Compare(page.GetKey(pos + 1), Key) <= 0) return false;
  leaf.Pos = pos;
  leaf.Seq = place.Seq;
  // A key appended to the leaf the cursor stood on: its copy takes the new
  // key and header instead of the whole page again.
  const std::size_t slot_size = TKeySlot::SlotSize(KeySize());
  if (last && FCurrentPage.Number() == page.Number() && FCurrentPage.NumberOfKeys() == n - 1 &&
      FCurrentPage.KeySize() == KeySize() &&
      std::memcmp(FCurrentPage.GetKey(n - 1), page.GetKey(n - 1), slot_size) == 0) {
    FCurrentPage.CopyAppendedKey(page);
    // The copy is the leaf as it is now.
    FSequenceMark = SequenceMark();
  }
  // As after the search: a key lies before it, so no crack survives there;
  // one after it survives only at the end of the index.
  Commit(leaf, /*AtBeginning=*/false, /*AtEnd=*/FEOF && last);
  return true;
}

bool TMORVATIndexTree::StayOnKey(const std::uint8_t* Key, std::uint32_t RecordNumber) {
  const std::int32_t count = FCurrentPage.NumberOfKeys();
  const std::int32_t at = FCurKeyCounter;
  const auto number = static_cast<std::uint32_t>(FCurrentPage.Number());
  if (FBOF || FEOF || !FSequenceExact || VisibleRecordCount() <= 0 || count == 0 || at < 1 ||
      at > count || number == 0 || FCurrentPage.KeySize() != KeySize() ||
      !IsLeafPage(FCurrentPage.PageType()) || !FIndexFile.IsValidPageNumber(number) ||
      !FIndexFile.IsCached(static_cast<std::int32_t>(number)) ||
      FCurrentPage.GetRecordNumber(at) != RecordNumber ||
      Compare(FCurrentPage.GetKey(at), Key) != 0)
    return false;
  TMORVATBufferPin pin;
  if (!FetchPage(number, pin)) return false;
  TMORVATPage& page = pin.As<TMORVATPage>();
  if (!IsLeafPage(page.PageType()) || page.NumberOfKeys() != count ||
      std::memcmp(page.GetKey(at), FCurrentPage.GetKey(at), TKeySlot::SlotSize(KeySize())) != 0 ||
      !Visible(page, at))
    return false;
  // A search would find the key here and count the same sequence number:
  // the tree is as it was when the position was taken.
  FSequenceMark = SequenceMark();
  return true;
}

bool TMORVATIndexTree::FindExactKey(const std::uint8_t* Key) {
  const std::int32_t length =
      FKeys.Definition().KeyUnique ? KeySize() : KeySize() - static_cast<std::int32_t>(KeyTailSize);
  std::vector<std::uint8_t> low(Key, Key + KeySize());
  FKeys.FillKeyRemainderLow(low.data(), length);
  bool found = false;
  Restarting([&] {
    found = false;
    TLeafPos leaf;
    if (!Descend(low.data(), TLeafChoice::Ceiling, leaf)) return false;
    if (!leaf.Pin) return true;
    if (Compare(leaf.Key(), low.data()) < 0) {
      const TStep step = Step(leaf, /*Forward=*/true);
      if (step == TStep::Restart) return false;
      if (step == TStep::End) return true;
    }
    if (FKeys.CompareKeys(leaf.Key(), Key, length) != 0) return true;
    const std::int32_t sequence = FSequenceNumber;
    Commit(leaf, false, false);
    FSequenceNumber = sequence;
    FSequenceExact = false;
    found = true;
    return true;
  });
  return found;
}

bool TMORVATIndexTree::FindKeyAndSequence(const std::uint8_t* Key) {
  bool found = false;
  // Keys looked up one after another in index order (a filter's keys) mostly
  // lie on the leaf of the position or the next one: that leaf is taken
  // without the way down. A search that starts over descends from the root.
  bool tryNear = true;
  Restarting([&] {
    found = false;
    TLeafPos leaf;
    bool near = false;
    if (std::exchange(tryNear, false) && !NearLeaf(Key, TLeafChoice::Floor, leaf, near))
      return false;
    if (!near && !Descend(Key, TLeafChoice::Floor, leaf)) return false;
    if (!leaf.Pin || Compare(leaf.Key(), Key) != 0) return true;
    Commit(leaf, false, false);
    found = true;
    return true;
  });
  return found;
}

void TMORVATIndexTree::SetToSequenceNumber(std::int32_t N) {
  SetToBeginOfRange();
  if (FBOF && FEOF) return;
  if (N < RecordNumber()) {
    FBOF = true;
    return;
  }
  SetToEndOfRange();
  if (FBOF && FEOF) return;
  if (N > RecordNumber()) {
    FEOF = true;
    return;
  }
  const std::int64_t wanted = static_cast<std::int64_t>(N) + FBeginSequenceNumber - 1;
  Restarting([&] {
    TLeafPos leaf;
    if (!Descend(nullptr, TLeafChoice::Sequence, leaf, wanted)) return false;
    if (!leaf.Pin) {
      SetEmpty();
      return true;
    }
    if (!Visible(leaf.Page(), leaf.Pos)) {
      TStep step = Seek(leaf, /*Forward=*/true);
      if (step == TStep::End) step = Seek(leaf, /*Forward=*/false);
      if (step == TStep::Restart) return false;
      if (step == TStep::End) {
        SetEmpty();
        return true;
      }
    }
    Commit(leaf, false, false);
    return true;
  });
}

// ---------------------------------------------------------------------------
// Range

void TMORVATIndexTree::SetBeginKey(const std::uint8_t* Key) {
  FRangeBuffersClear = false;
  std::fill(FBeginBuffer.begin(), FBeginBuffer.end(), 0);
  std::memcpy(FBeginBuffer.data(), Key, KeySize());
}

void TMORVATIndexTree::SetEndKey(const std::uint8_t* Key) {
  FRangeBuffersClear = false;
  std::fill(FEndBuffer.begin(), FEndBuffer.end(), 0);
  std::memcpy(FEndBuffer.data(), Key, KeySize());
}

void TMORVATIndexTree::ClearRange(std::int32_t TotalRecordCount) {
  if (!FRangeBuffersClear) {
    std::fill(FBeginBuffer.begin(), FBeginBuffer.end(), 0);
    std::fill(FEndBuffer.begin(), FEndBuffer.end(), 0);
    FRangeBuffersClear = true;
  }
  FBeginSequenceNumber = 1;
  FEndSequenceNumber = TotalRecordCount;
  FRangeInEffect = false;
}

void TMORVATIndexTree::CalcRangeSequenceNumbers(std::int32_t TotalRecordCount) {
  if (!FRangeInEffect || FFilterBitmap != nullptr) {
    FBeginSequenceNumber = 1;
    FEndSequenceNumber = TotalRecordCount;
    return;
  }
  FBeginSequenceNumber = 0;
  FEndSequenceNumber = 0;
  if (Compare(FBeginBuffer.data(), FEndBuffer.data()) > 0) return;
  if (FKeys.Definition().NoKeyStatistics) {
    // Without lower-key counts a sequence number is only a position within
    // its leaf, and two of them on different leaves give no size: the
    // bounds only tell whether the range holds a key, so that a range over
    // several leaves does not look empty.
    bool any = false;
    Restarting([&] {
      TLeafPos leaf;
      return FindRangeEdge(/*Last=*/false, leaf, any);
    });
    FBeginSequenceNumber = FEndSequenceNumber = any ? 1 : 0;
    return;
  }
  KeyRangeSequenceNumbers(FBeginBuffer.data(), FEndBuffer.data(), FBeginSequenceNumber,
                          FEndSequenceNumber);
}

void TMORVATIndexTree::KeyRangeSequenceNumbers(const std::uint8_t* BeginKey,
                                               const std::uint8_t* EndKey, std::int32_t& First,
                                               std::int32_t& Last) {
  Restarting([&] {
    First = 0;
    Last = 0;
    TLeafPos leaf;
    if (!Descend(BeginKey, TLeafChoice::Ceiling, leaf)) return false;
    if (!leaf.Pin) return true;
    // A leaf whose keys are all below the begin key: its right neighbour's
    // first key is the first one at or above it.
    TStep step = Compare(leaf.Key(), BeginKey) < 0 ? Step(leaf, /*Forward=*/true) : TStep::Moved;
    if (step == TStep::Restart) return false;
    if (step == TStep::Moved) First = leaf.Seq;
    if (!Descend(EndKey, TLeafChoice::Floor, leaf)) return false;
    if (!leaf.Pin) return true;
    step = Compare(leaf.Key(), EndKey) > 0 ? Step(leaf, /*Forward=*/false) : TStep::Moved;
    if (step == TStep::Restart) return false;
    if (step == TStep::Moved) Last = leaf.Seq;
    return true;
  });
}

// ---------------------------------------------------------------------------
// Navigation

void TMORVATIndexTree::SetEmpty() {
  FSequenceNumber = 0;
  FSequenceExact = false;
  FBeginSequenceNumber = 0;
  FEndSequenceNumber = 0;
  FBOF = true;
  FEOF = true;
  FCurrentPage.Initialize(IndexPos());
  FCurKeyCounter = 0;
}

void TMORVATIndexTree::SetToBeginOfRange() {
  SetToRangeEdge(/*Last=*/false);
}

void TMORVATIndexTree::SetToEndOfRange() {
  SetToRangeEdge(/*Last=*/true);
}

void TMORVATIndexTree::SetToRangeEdge(bool Last) {
  if (VisibleRecordCount() <= 0) {
    SetEmpty();
    return;
  }
  Restarting([&] {
    TLeafPos leaf;
    bool found = false;
    if (!FindRangeEdge(Last, leaf, found)) return false;
    if (found)
      Commit(leaf, false, false);
    else
      SetEmpty();
    return true;
  });
}

void TMORVATIndexTree::SetToBegin() {
  // No visible key lies before the first one: a step back would only stop.
  SetToBeginOfRange();
  if (!FEOF) FBOF = true;
}

void TMORVATIndexTree::SetToEnd() {
  SetToEndOfRange();
  if (!FBOF) FEOF = true;
}

bool TMORVATIndexTree::CurrentLeaf(TLeafPos& Leaf, bool& Positioned,
                                   std::vector<std::uint8_t>& Held) {
  Positioned = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::int32_t count = FCurrentPage.NumberOfKeys();
    if (count == 0 || FCurKeyCounter < 1) return true;
    const std::uint32_t number = static_cast<std::uint32_t>(FCurrentPage.Number());
    const std::int32_t pos = std::min<std::int32_t>(FCurKeyCounter, count);
    if (number != 0 && FIndexFile.IsValidPageNumber(number)) {
      if (!FIndexFile.GetBuffer(FCursor, IndexPos(), static_cast<std::int32_t>(number),
                                /*ReadAhead=*/false, ReadAheadNone, Leaf.Pin))
        return false;
      TMORVATPage& page = Leaf.Page();
      // The page may have been changed, freed or reused since it was copied:
      // only a leaf that still holds the current key there will do.
      const std::int32_t on_page = std::min<std::int32_t>(pos, page.NumberOfKeys());
      if (IsLeafPage(page.PageType()) && page.KeySize() == KeySize() && on_page >= 1 &&
          Compare(page.GetKey(on_page), FCurrentPage.GetKey(pos)) == 0) {
        Leaf.Pos = on_page;
        Leaf.Seq = FSequenceNumber - (FCurKeyCounter - on_page);
        // Counted from the position's sequence number: as exact as that
        // is, while no tree of the file changed since it was taken.
        Leaf.Exact = FSequenceExact && FSequenceMark == SequenceMark();
        Positioned = true;
        return true;
      }
      Leaf.Pin.Release();
    }
    const std::vector<std::uint8_t> key(FCurrentPage.GetKey(pos),
                                        FCurrentPage.GetKey(pos) + KeySize());
    if (Held.empty()) Held = key;
    bool found = false;
    if (!SearchOnce(key.data(), /*Nearest=*/true, /*KeepCrackFlags=*/true, found)) return false;
  }
  return false;
}

bool TMORVATIndexTree::StepOnCopy(bool Forward) {
  const std::int32_t count = FCurrentPage.NumberOfKeys();
  // The page itself still cached: a step that would read it from the file
  // (and find there what another process changed) goes the usual way.
  if (FSequenceMark != SequenceMark() || count == 0 || FCurKeyCounter < 1 ||
      FCurKeyCounter > count || !IsLeafPage(FCurrentPage.PageType()) ||
      FCurrentPage.KeySize() != KeySize() || FCurrentPage.Number() < 1 ||
      !FIndexFile.IsCached(FCurrentPage.Number()))
    return false;
  const std::int32_t step = Forward ? 1 : -1;
  const std::uint8_t* ahead = Forward ? FEndBuffer.data() : FBeginBuffer.data();
  const std::uint8_t* behind = Forward ? FBeginBuffer.data() : FEndBuffer.data();
  for (std::int32_t pos = FCurKeyCounter + step; pos >= 1 && pos <= count; pos += step) {
    if (FRangeInEffect) {
      const std::uint8_t* key = FCurrentPage.GetKey(pos);
      if (Compare(key, ahead) * step > 0) return false;
      if (Compare(key, behind) * step < 0) continue;
    }
    if (FFilterBitmap != nullptr &&
        !FFilterBitmap->BitSet(static_cast<std::int32_t>(FCurrentPage.GetRecordNumber(pos))))
      continue;
    // As Commit takes a position on the leaf the copy shows.
    FSequenceNumber =
        ClampSequence(static_cast<std::int64_t>(FSequenceNumber) + pos - FCurKeyCounter);
    FCurKeyCounter = pos;
    FBOF = false;
    FEOF = false;
    return true;
  }
  return false;
}

void TMORVATIndexTree::MoveBy(std::int32_t N) {
  if (N == 0) return;
  if (VisibleRecordCount() <= 0) {
    SetEmpty();
    return;
  }
  // A step to a key of the same leaf, as in a scan, most of the time.
  if ((N == 1 || N == -1) && StepOnCopy(/*Forward=*/N > 0)) return;
  const bool forward = N > 0;
  const std::int64_t steps = forward ? N : -static_cast<std::int64_t>(N);
  // The key the position held, when it had to be found again (kept over a
  // start from the beginning).
  std::vector<std::uint8_t> held;
  Restarting([&] {
    TLeafPos leaf;
    bool positioned = false;
    if (!CurrentLeaf(leaf, positioned, held)) return false;
    std::int64_t taken = 0;
    if (positioned && !held.empty() && Compare(leaf.Key(), held.data()) * (forward ? 1 : -1) > 0) {
      // The key the position held is gone (deleted, or moved elsewhere):
      // the key found in its place lies beyond it in the move's direction,
      // one step from it already.
      taken = 1;
    } else if (!positioned) {
      if (VisibleRecordCount() <= 0) {
        SetEmpty();
        return true;
      }
      // On no key: entering at the range's start (end) is the first step.
      bool found = false;
      if (!FindRangeEdge(/*Last=*/!forward, leaf, found)) return false;
      if (!found) {
        SetEmpty();
        return true;
      }
      taken = 1;
    }
    bool ran_out = false;
    for (; taken < steps; ++taken) {
      const TStep step = Seek(leaf, forward);
      if (step == TStep::Restart) return false;
      if (step == TStep::End) {
        ran_out = true;
        break;
      }
    }
    if (!ran_out) {
      Commit(leaf, false, false);
      return true;
    }
    // Out of visible keys: the last (first) visible one, at the crack.
    if (!Visible(leaf.Page(), leaf.Pos)) {
      const TStep step = Seek(leaf, !forward);
      if (step == TStep::Restart) return false;
      if (step == TStep::End) {
        SetEmpty();
        return true;
      }
    }
    Commit(leaf, /*AtBeginning=*/!forward, /*AtEnd=*/forward);
    return true;
  });
}

// ---------------------------------------------------------------------------
// Lookups and scans

bool TMORVATIndexTree::KeyExists(const std::uint8_t* Key) {
  bool found = false;
  Restarting([&] {
    TLeafPos leaf;
    if (!Descend(Key, TLeafChoice::Floor, leaf)) return false;
    found = leaf.Pin && Compare(leaf.Key(), Key) == 0;
    return true;
  });
  return found;
}

bool TMORVATIndexTree::KeyExistsForInsert(const std::uint8_t* Key) {
  const std::uint8_t index = IndexPos();
  auto way = std::find_if(FKeptWays.begin(), FKeptWays.end(),
                          [index](const TKeptWay& Way) { return Way.IndexPos == index; });
  if (way == FKeptWays.end()) {
    way = FKeptWays.emplace(FKeptWays.end());
    way->IndexPos = index;
  }
  way->Kept = false;
  const bool try_last = FAppendsAtEnd.test(index);
  bool found = false;
  // The choices of KeyExists's descent, which are those of an insert's up to
  // the leaf.
  Restarting([&] {
    found = false;
    std::uint32_t number = RootPageNumber();
    if (number == 0) return true;
    way->Root = number;
    TMORVATBufferPin pin;
    for (std::int32_t level = 1;; ++level) {
      if (level > MaxTreeLevels) RaiseCorrupt(number);
      if (!FetchPage(number, pin)) return false;
      TMORVATPage& page = pin.As<TMORVATPage>();
      CheckTreePage(page, level);
      way->Pages[static_cast<std::size_t>(level)] = number;
      bool equal = false;
      const std::int32_t at = LowerBound(page, Key, equal, try_last);
      if (IsInternalPage(page.PageType())) {
        const std::int32_t pos = equal ? at : std::max(at - 1, 1);
        way->Positions[static_cast<std::size_t>(level)] = pos;
        number = page.GetRecordNumber(pos);
        continue;
      }
      found = equal;
      if (!found) {
        way->Positions[static_cast<std::size_t>(level)] = at - 1;
        way->Levels = level;
        way->Key.assign(Key, Key + KeySize());
        way->Kept = true;
      }
      return true;
    }
  });
  return found;
}

bool TMORVATIndexTree::KeyExistsForRecord(const std::uint8_t* Key, std::uint32_t RecordNumber) {
  bool found = false;
  Restarting([&] {
    found = false;
    std::uint32_t number = RootPageNumber();
    if (number == 0) return true;
    // The parent stays pinned while its child is checked against it.
    std::array<TMORVATBufferPin, 2> pins;
    std::size_t current = 0;
    std::int32_t parent_pos = 0;
    for (std::int32_t level = 1;; ++level) {
      if (level > MaxTreeLevels) RaiseCorrupt(number);
      if (!FetchPage(number, pins[current])) return false;
      TMORVATPage& page = pins[current].As<TMORVATPage>();
      CheckTreePage(page, level);
      if (level > 1 &&
          Compare(pins[1 - current].As<TMORVATPage>().GetKey(parent_pos), page.GetKey(1)) != 0)
        return true;
      const std::int32_t pos = ChooseOnPage(page, Key, TLeafChoice::Floor);
      if (IsLeafPage(page.PageType())) {
        found = Compare(page.GetKey(pos), Key) == 0 && page.GetRecordNumber(pos) == RecordNumber;
        return true;
      }
      parent_pos = pos;
      number = page.GetRecordNumber(pos);
      current = 1 - current;
    }
  });
  return found;
}

bool TMORVATIndexTree::AddKeysToBitmap(const std::uint8_t* BeginKey, const std::uint8_t* EndKey,
                                       TMORVATSparseBitmap& Bitmap) {
  if (Compare(BeginKey, EndKey) > 0) return true;
  TLeafPos leaf;
  if (!Descend(BeginKey, TLeafChoice::Ceiling, leaf)) return false;
  if (!leaf.Pin) return true;
  if (Compare(leaf.Key(), BeginKey) < 0) {
    const TStep step = Step(leaf, /*Forward=*/true);
    if (step != TStep::Moved) return step == TStep::End;
  }
  std::int64_t pages = 0;
  for (;;) {
    TMORVATPage& page = leaf.Page();
    const std::int32_t n = page.NumberOfKeys();
    std::int32_t last = n;
    if (Compare(page.GetKey(n), EndKey) > 0) {
      bool equal = false;
      const std::int32_t at = LowerBound(page, EndKey, equal);
      last = equal ? at : at - 1;
    }
    for (std::int32_t pos = leaf.Pos; pos <= last; ++pos)
      Bitmap.SetBit(static_cast<std::int32_t>(page.GetRecordNumber(pos)));
    if (last < n || page.RightNumber() == 0) return true;
    if (++pages > FIndexFile.IOBlocksUsed()) RaiseCorrupt(page.RightNumber());
    TMORVATBufferPin next;
    if (!NeighbourLeaf(page, /*Right=*/true, next)) return false;
    leaf.Pin = std::move(next);
    leaf.Pos = 1;
  }
}

std::int32_t TMORVATIndexTree::CountConsecutiveRecords(std::int32_t MaxCount,
                                                       std::uint8_t Direction) {
  const std::int32_t n = FCurrentPage.NumberOfKeys();
  if (n == 0 || FCurKeyCounter < 1 || FCurKeyCounter > n || MaxCount < 1) return 0;
  const std::int64_t step = Direction == ReadAheadBackward ? -1 : 1;
  const std::int64_t first = FCurrentPage.GetRecordNumber(FCurKeyCounter);
  // The run may lie either way along the leaf: records added in reverse
  // order (to freed slots, say) have numbers that fall as their keys rise.
  const auto run = [&](std::int32_t KeyStep) {
    std::int32_t count = 1;
    for (std::int32_t pos = FCurKeyCounter + KeyStep; count < MaxCount && pos >= 1 && pos <= n;
         pos += KeyStep) {
      if (FCurrentPage.GetRecordNumber(pos) != first + step * count) break;
      ++count;
    }
    return count;
  };
  return std::max(run(1), run(-1));
}

std::uint8_t TMORVATIndexTree::RecordDirection(std::uint8_t Direction,
                                               std::uint32_t CurrentRecord) {
  const std::int32_t pos = FCurKeyCounter;
  const std::int32_t next = Direction == ReadAheadBackward ? pos - 1 : pos + 1;
  const std::int32_t count = FCurrentPage.NumberOfKeys();
  // A position past the leaf's keys (the walk's end) names no record.
  if (Direction == ReadAheadNone || pos < 1 || pos > count || next < 1 || next > count)
    return Direction;
  const std::int64_t gap = static_cast<std::int64_t>(FCurrentPage.GetRecordNumber(next)) -
                           static_cast<std::int64_t>(CurrentRecord);
  if (gap == 1) return ReadAheadForward;
  if (gap == -1) return ReadAheadBackward;
  return Direction;
}

// ---------------------------------------------------------------------------
// Editing

void TMORVATIndexTree::AddKey(const std::uint8_t* Key, std::uint32_t RecordNumber, bool KeepPlace) {
  FIndexFile.NoteChange();
  InsertTreeKey(Key, RecordNumber, KeepPlace);
}

void TMORVATIndexTree::RemoveKey(const std::uint8_t* Key) {
  FIndexFile.NoteChange();
  DeleteTreeKey(Key);
}

void TMORVATIndexTree::ReplaceKey(const std::uint8_t* OldKey, const std::uint8_t* NewKey,
                                  std::uint32_t RecordNumber) {
  FIndexFile.NoteChange();
  DeleteTreeKey(OldKey);
  InsertTreeKey(NewKey, RecordNumber, /*KeepPlace=*/false);
}

std::int32_t TMORVATIndexTree::DescendForEdit(const std::uint8_t* Key, bool ForDelete,
                                              TTreePath& Path) {
  FCurIndexLevel = 1;
  ClearEditPath();
  const bool try_last = !ForDelete && FAppendsAtEnd.test(IndexPos());
  // Deletes and inserts keep apart: a key changed goes from one place to
  // another, and the next change does the same close to both.
  const std::size_t hint = IndexPos() * 2u + (ForDelete ? 1u : 0u);
  if (FEditHints.size() <= hint) FEditHints.resize(hint + 1u);
  TEditHints& hints = FEditHints[hint];
  std::uint32_t number = RootPageNumber();
  for (std::int32_t level = 1;; ++level) {
    // Nothing has changed yet: a tree deeper than allowed (a page pointing
    // back to an ancestor) is refused untouched.
    if (level > MaxTreeLevels) RaiseCorrupt(number);
    const auto at = static_cast<std::size_t>(level);
    TMORVATPage& page = FetchForEdit(number, Path.Pin(at));
    CheckTreePage(page, level);
    NoteEditLevel(level);
    FParentPages[at] = level == 1 ? 0 : static_cast<std::uint32_t>(Path[level - 1].Number());
    FCurIndexLevel = static_cast<std::uint8_t>(level);
    const bool internal = IsInternalPage(page.PageType());
    const TLeafChoice choice =
        internal || ForDelete ? TLeafChoice::Floor : TLeafChoice::FloorOrBefore;
    // The bound the last edit of the index found on the page is tried first:
    // edits one after another often go to keys close together.
    const bool hinted = level <= EditHintLevels;
    bool equal = false;
    const std::int32_t bound = hinted && hints.Pages[at] == number
                                   ? LowerBoundNear(page, Key, hints.Bounds[at], equal, try_last)
                                   : LowerBound(page, Key, equal, try_last);
    if (hinted) {
      hints.Pages[at] = number;
      hints.Bounds[at] = bound;
    }
    const std::int32_t pos = ChooseAtBound(page, bound, equal, choice);
    FIndexKeyCounters[at] = pos;
    if (!internal) return level;
    number = page.GetRecordNumber(pos);
  }
}

std::int32_t TMORVATIndexTree::FollowKeptWay(const std::uint8_t* Key, TTreePath& Path) {
  const std::uint8_t index = IndexPos();
  const auto way = std::find_if(FKeptWays.begin(), FKeptWays.end(), [index](const TKeptWay& Way) {
    return Way.Kept && Way.IndexPos == index;
  });
  if (way == FKeptWays.end()) return 0;
  way->Kept = false;
  const std::int32_t levels = way->Levels;
  if (way->Root != RootPageNumber() || levels < 1 || levels > MaxTreeLevels ||
      way->Key.size() != KeySize() || std::memcmp(way->Key.data(), Key, KeySize()) != 0)
    return 0;
  FCurIndexLevel = 1;
  ClearEditPath();
  for (std::int32_t level = 1; level <= levels; ++level) {
    const auto at = static_cast<std::size_t>(level);
    TMORVATPage& page = FetchForEdit(way->Pages[at], Path.Pin(at));
    CheckTreePage(page, level);
    const std::int32_t pos = way->Positions[at];
    const bool leaf = level == levels;
    // Each page must still lead to the next, and the leaf hold the position.
    if (leaf ? !IsLeafPage(page.PageType()) || pos < 0 || pos > page.NumberOfKeys()
             : !IsInternalPage(page.PageType()) || pos < 1 || pos > page.NumberOfKeys() ||
                   page.GetRecordNumber(pos) != way->Pages[at + 1])
      return 0;
    NoteEditLevel(level);
    FParentPages[at] = level == 1 ? 0 : way->Pages[at - 1];
    FCurIndexLevel = static_cast<std::uint8_t>(level);
    FIndexKeyCounters[at] = pos;
  }
  return levels;
}

void TMORVATIndexTree::InsertTreeKey(const std::uint8_t* Key, std::uint32_t RecordNumber,
                                     bool KeepPlace) {
  if (FKeys.IsPhysicalOrder()) RaiseCorrupt(0);
  // The kept way, if any, is the insert's to follow (or forget).
  if (FInsertPlace.IndexPos == IndexPos()) FInsertPlace = {};
  if (RootPageNumber() == 0) {
    ForgetKeptWay();
    TMORVATBufferPin pin;
    TMORVATPage& page = AllocatePage(pin);
    page.SetPageType(ptRootLeaf);
    std::int32_t pos = 0;
    page.InsertKey(Key, pos);
    page.SetRecordNumber(pos, RecordNumber);
    page.UpdateKeyCompression(pos, /*Inserted=*/true, /*CountsOnly=*/false);
    SetRootPageNumber(static_cast<std::uint32_t>(page.Number()));
    FCurIndexLevel = 1;
    ClearEditPath();
    NoteEditLevel(1);
    FIndexKeyCounters[1] = pos;
    return;
  }
  TTreePath path;
  // The pages of the path are journaled here, before they change: most
  // inserts change an inner page by one count only, whose bytes are all a
  // post inside a transaction needs to be able to take back.
  std::int32_t level = 0;
  FIndexFile.SetDeferJournalImages(true);
  RunThenRelease([&] { FIndexFile.SetDeferJournalImages(false); },
                 [&] {
                   level = FollowKeptWay(Key, path);
                   if (level == 0) level = DescendForEdit(Key, /*ForDelete=*/false, path);
                 });
  CountKeyOnPath(path, level, /*Added=*/true);
  // The leaf takes the key back out; a split or a new first key journals it
  // whole first.
  TMORVATPage& leaf = path[level];
  const TMORVATPage::TInsertUndo undo =
      leaf.InsertUndo(FIndexKeyCounters[static_cast<std::size_t>(level)] + 1);
  FIndexFile.JournalChange(leaf, &TakeBackInsert, &undo, sizeof undo);
  const std::int32_t before = leaf.NumberOfKeys();
  InsertIntoPage(path, level, Key, 0, RecordNumber);
  // A leaf that split holds fewer keys than before.
  const std::int32_t pos = FIndexKeyCounters[static_cast<std::size_t>(level)];
  const bool kept = leaf.NumberOfKeys() == before + 1;
  FAppendsAtEnd.set(IndexPos(), kept && pos == before + 1 && leaf.RightNumber() == 0);
  if (!KeepPlace || !kept || pos < 2) return;
  // The sequence number as a search counts it on the same way down.
  std::int64_t seq = pos;
  for (std::int32_t up = 1; up < level; ++up)
    seq += KeysBefore(path[up], FIndexKeyCounters[static_cast<std::size_t>(up)]);
  FInsertPlace = {.Kept = true,
                  .IndexPos = IndexPos(),
                  .Page = static_cast<std::uint32_t>(leaf.Number()),
                  .Pos = pos,
                  .Seq = ClampSequence(seq)};
}

// The key counts of the pages above the leaf on the path, each journaled as
// its four bytes alone, go one up (a key added below) or one down.
void TMORVATIndexTree::CountKeyOnPath(TTreePath& Path, std::int32_t Level, bool Added) {
  for (std::int32_t up = 1; up < Level; ++up) {
    TMORVATPage& page = Path[up];
    const std::int32_t pos = FIndexKeyCounters[static_cast<std::size_t>(up)];
    const std::size_t offset =
        static_cast<std::size_t>(std::max(pos - 1, 0)) * TKeySlot::SlotSize(KeySize()) +
        TKeySlot::LowerKeyCountOffset(KeySize());
    FIndexFile.JournalBytes(page, static_cast<std::int32_t>(offset), sizeof(std::uint32_t));
    if (Added)
      page.IncLowerKeyCount(pos);
    else
      page.DecLowerKeyCount(pos);
  }
}

void TMORVATIndexTree::JournalPath(TTreePath& Path, std::int32_t Level) {
  for (std::int32_t level = 1; level <= Level; ++level)
    FIndexFile.JournalBuffer(Path[level]);
}

void TMORVATIndexTree::InsertIntoPage(TTreePath& Path, std::int32_t Level, const std::uint8_t* Key,
                                      std::uint32_t LowerKeyCount, std::uint32_t Number) {
  TMORVATPage& page = Path[Level];
  std::int32_t& pos = FIndexKeyCounters[static_cast<std::size_t>(Level)];
  page.InsertKey(Key, pos);
  page.SetRecordNumber(pos, Number);
  if (IsInternalPage(page.PageType())) page.SetLowerKeyCount(pos, LowerKeyCount);
  page.UpdateKeyCompression(pos, /*Inserted=*/true, /*CountsOnly=*/false);
  if (pos == 1) PropagateFirstKey(Path, Level, Key);
  if (page.PageDataOverflowed()) SplitPage(Path, Level);
}

void TMORVATIndexTree::PropagateFirstKey(TTreePath& Path, std::int32_t Level,
                                         const std::uint8_t* Key) {
  JournalPath(Path, Level);
  for (std::int32_t level = Level;
       level > 1 && FIndexKeyCounters[static_cast<std::size_t>(level)] == 1; --level) {
    std::int32_t& parent_pos = FIndexKeyCounters[static_cast<std::size_t>(level - 1)];
    if (parent_pos == 0) parent_pos = 1;
    Path[level - 1].UpdateKey(Key, parent_pos);
  }
}

void TMORVATIndexTree::SplitPage(TTreePath& Path, std::int32_t Level) {
  JournalPath(Path, Level);
  TMORVATPage& old = Path[Level];
  const bool was_root = old.PageType() == ptRoot || old.PageType() == ptRootLeaf;
  if (was_root && Level != 1) {
    TMORVATErrorNames names;
    names.DatabaseName = FIndexFile.ProperDatabaseName();
    names.TableName = FIndexFile.TableName();
    GetEngineManager().RaiseError(ErrTableFull, names);
  }
  TMORVATBufferPin fresh_pin;
  TMORVATPage& fresh = AllocatePage(fresh_pin);
  DivideKeys(old, fresh);
  if (was_root) {
    // A new root above the two halves.
    TMORVATBufferPin root_pin;
    TMORVATPage& root = AllocatePage(root_pin);
    root.SetPageType(ptRoot);
    std::int32_t pos = 0;
    for (TMORVATPage* child : {&old, &fresh}) {
      root.InsertKey(child->GetKey(1), pos);
      root.SetRecordNumber(pos, static_cast<std::uint32_t>(child->Number()));
      root.SetLowerKeyCount(pos, child->TotalLowerKeyCount());
    }
    SetRootPageNumber(static_cast<std::uint32_t>(root.Number()));
    FIndexKeyCounters[static_cast<std::size_t>(Level)] = 2;
    return;
  }
  TMORVATPage& parent = Path[Level - 1];
  parent.SetLowerKeyCount(FIndexKeyCounters[static_cast<std::size_t>(Level - 1)],
                          old.TotalLowerKeyCount());
  InsertIntoPage(Path, Level - 1, fresh.GetKey(1), fresh.TotalLowerKeyCount(),
                 static_cast<std::uint32_t>(fresh.Number()));
}

void TMORVATIndexTree::DivideKeys(TMORVATPage& Old, TMORVATPage& New) {
  const bool internal = IsInternalPage(Old.PageType());
  // The old page's right neighbour must point back to it before anything moves.
  const std::uint32_t right = Old.RightNumber();
  TMORVATBufferPin right_pin;
  if (right != 0) {
    TMORVATPage& neighbour = FetchForEdit(right, right_pin);
    if (IsInternalPage(neighbour.PageType()) != internal ||
        neighbour.LeftNumber() != static_cast<std::uint32_t>(Old.Number()))
      RaiseCorrupt(right);
  }
  const std::int32_t n = Old.NumberOfKeys();
  const std::int32_t keep = n - n / 2;
  const std::int32_t moving = n - keep;
  const std::size_t slot_size = TKeySlot::SlotSize(KeySize());
  const std::uint8_t type = internal ? ptInternal : ptLeaf;
  Old.SetPageType(type);
  New.SetPageType(type);
  // The new page fills up as the old one did: it takes the old one's room
  // at once rather than grow into it a step at a time.
  New.Reserve(Old.Capacity());
  New.SetNumberOfKeys(static_cast<std::uint16_t>(moving));
  std::memcpy(New.GetKey(1), Old.GetKey(keep + 1), static_cast<std::size_t>(moving) * slot_size);
  Old.SetNumberOfKeys(static_cast<std::uint16_t>(keep));

  New.SetLeftNumber(static_cast<std::uint32_t>(Old.Number()));
  New.SetRightNumber(right);
  Old.SetRightNumber(static_cast<std::uint32_t>(New.Number()));
  if (right != 0)
    right_pin.As<TMORVATPage>().SetLeftNumber(static_cast<std::uint32_t>(New.Number()));

  // The first moved key is now a first key: packed whole.
  New.UpdateKeyCompression(1, /*Inserted=*/true, /*CountsOnly=*/true);
  if (internal) return;
  Old.CalcCompressedSize();
  New.CalcCompressedSize();
  if (New.KeyCompressionType() == icNone) return;

  // Halves by count may not fit by packed size: move keys across the cut.
  const std::int32_t room = FIndexFile.BufferSize();
  std::vector<std::uint8_t> key(KeySize());
  while (Old.CompressedSize() > room && Old.NumberOfKeys() > 1) {
    std::int32_t last = Old.NumberOfKeys();
    const std::uint32_t number = Old.GetRecordNumber(last);
    std::memcpy(key.data(), Old.GetKey(last), key.size());
    Old.UpdateKeyCompression(last, /*Inserted=*/false, /*CountsOnly=*/false);
    Old.DeleteKey(last);
    std::int32_t pos = 0;
    New.InsertKey(key.data(), pos);
    New.SetRecordNumber(pos, number);
    New.UpdateKeyCompression(pos, /*Inserted=*/true, /*CountsOnly=*/false);
    if (New.CompressedSize() > room) RaiseCorrupt(static_cast<std::uint32_t>(New.Number()));
  }
  while (New.CompressedSize() > room && New.NumberOfKeys() > 1) {
    std::int32_t first = 1;
    const std::uint32_t number = New.GetRecordNumber(first);
    std::memcpy(key.data(), New.GetKey(first), key.size());
    New.UpdateKeyCompression(first, /*Inserted=*/false, /*CountsOnly=*/false);
    New.DeleteKey(first);
    std::int32_t pos = Old.NumberOfKeys();
    Old.InsertKey(key.data(), pos);
    Old.SetRecordNumber(pos, number);
    Old.UpdateKeyCompression(pos, /*Inserted=*/true, /*CountsOnly=*/false);
    if (Old.CompressedSize() > room) RaiseCorrupt(static_cast<std::uint32_t>(Old.Number()));
  }
  if (Old.PageDataOverflowed() || New.PageDataOverflowed())
    RaiseCorrupt(static_cast<std::uint32_t>(Old.Number()));
}

void TMORVATIndexTree::DeleteTreeKey(const std::uint8_t* Key) {
  if (FKeys.IsPhysicalOrder() || RootPageNumber() == 0) RaiseCorrupt(0);
  ForgetEditedPlace();
  TTreePath path;
  // The pages of the path are journaled here, before they change: most
  // deletes change an inner page by one count only, whose bytes are all a
  // post inside a transaction needs to be able to take back, and the leaf.
  std::int32_t level = 0;
  FIndexFile.SetDeferJournalImages(true);
  RunThenRelease([&] { FIndexFile.SetDeferJournalImages(false); },
                 [&] { level = DescendForEdit(Key, /*ForDelete=*/true, path); });
  TMORVATPage& leaf = path[level];
  std::int32_t& pos = FIndexKeyCounters[static_cast<std::size_t>(level)];
  // A key that is not there leaves every count as it was.
  if (Compare(leaf.GetKey(pos), Key) != 0) RaiseCorrupt(static_cast<std::uint32_t>(leaf.Number()));
  // A leaf that empties goes, taking its key out of the page above, which
  // may go on up the path: the whole path is journaled first.
  if (leaf.NumberOfKeys() <= 1) {
    JournalPath(path, level);
    CountKeyOnPath(path, level, /*Added=*/false);
    DeleteFromPage(path, level);
    return;
  }
  // A leaf that keeps keys puts the key back itself; the counts above it,
  // and the keys above it when its first key goes, are journaled as their
  // bytes alone.
  JournalLeafDelete(leaf, pos);
  CountKeyOnPath(path, level, /*Added=*/false);
  leaf.UpdateKeyCompression(pos, /*Inserted=*/false, /*CountsOnly=*/false);
  leaf.DeleteKey(pos);
  if (pos == 1) {
    const std::uint8_t* first = leaf.GetKey(1);
    for (std::int32_t at = level; at > 1 && FIndexKeyCounters[static_cast<std::size_t>(at)] == 1;
         --at) {
      std::int32_t& parent_pos = FIndexKeyCounters[static_cast<std::size_t>(at - 1)];
      if (parent_pos == 0) parent_pos = 1;
      TMORVATPage& parent = path[at - 1];
      FIndexFile.JournalBytes(
          parent, static_cast<std::int32_t>((parent_pos - 1) * TKeySlot::SlotSize(KeySize())),
          KeySize());
      parent.UpdateKey(first, parent_pos);
    }
  }
  // A leaf with keys left is never merged: only a root leaf is looked at.
  Rebalance(path, level);
}

void TMORVATIndexTree::JournalLeafDelete(TMORVATPage& Leaf, std::int32_t Pos) {
  const std::size_t slot_size = TKeySlot::SlotSize(KeySize());
  const std::size_t size = sizeof(TMORVATPage::TDeleteUndo) + slot_size;
  if (size > TMORVATBufferedFile::JournalStateSize) {
    FIndexFile.JournalBuffer(Leaf);
    return;
  }
  std::array<std::uint8_t, TMORVATBufferedFile::JournalStateSize> state;
  const TMORVATPage::TDeleteUndo undo =
      Leaf.DeleteUndo(Pos, state.data() + sizeof(TMORVATPage::TDeleteUndo));
  std::memcpy(state.data(), &undo, sizeof undo);
  FIndexFile.JournalChange(Leaf, &TakeBackDelete, state.data(), size);
}

void TMORVATIndexTree::DeleteFromPage(TTreePath& Path, std::int32_t Level) {
  TMORVATPage& page = Path[Level];
  std::int32_t& pos = FIndexKeyCounters[static_cast<std::size_t>(Level)];
  page.UpdateKeyCompression(pos, /*Inserted=*/false, /*CountsOnly=*/false);
  page.DeleteKey(pos);
  if (page.NumberOfKeys() > 0 && pos == 1) PropagateFirstKey(Path, Level, page.GetKey(1));
  Rebalance(Path, Level);
}

void TMORVATIndexTree::Rebalance(TTreePath& Path, std::int32_t Level) {
  TMORVATPage& page = Path[Level];
  const std::int32_t n = page.NumberOfKeys();
  if (Level == 1) {
    ShrinkRoot(page);
    return;
  }
  if (n == 0) {
    RemoveEmptyPage(Path, Level);
    return;
  }
  // Leaves are never merged; inner pages below half merge with or borrow
  // from a sibling.
  if (IsInternalPage(page.PageType()) && n < page.MaximumKeys() / 2) MergeOrBorrow(Path, Level);
}

void TMORVATIndexTree::RemoveEmptyPage(TTreePath& Path, std::int32_t Level) {
  TMORVATPage& page = Path[Level];
  UnlinkPage(page);
  ReleasePage(page);
  DeleteFromPage(Path, Level - 1);
}

void TMORVATIndexTree::UnlinkPage(TMORVATPage& Page) {
  const auto number = static_cast<std::uint32_t>(Page.Number());
  const std::uint32_t left = Page.LeftNumber();
  const std::uint32_t right = Page.RightNumber();
  // Both neighbours must point back before either changes.
  TMORVATBufferPin left_pin;
  TMORVATBufferPin right_pin;
  if (left != 0 && FetchForEdit(left, left_pin).RightNumber() != number) RaiseCorrupt(left);
  if (right != 0 && FetchForEdit(right, right_pin).LeftNumber() != number) RaiseCorrupt(right);
  if (left != 0) left_pin.As<TMORVATPage>().SetRightNumber(right);
  if (right != 0) right_pin.As<TMORVATPage>().SetLeftNumber(left);
}

void TMORVATIndexTree::ShrinkRoot(TMORVATPage& Root) {
  TMORVATBufferPin pin;
  TMORVATPage* root = &Root;
  for (std::int32_t level = 1;; ++level) {
    if (level > MaxTreeLevels) RaiseCorrupt(static_cast<std::uint32_t>(root->Number()));
    const std::int32_t n = root->NumberOfKeys();
    if (n == 0) {
      // No keys left: the tree is empty.
      ReleasePage(*root);
      SetRootPageNumber(0);
      return;
    }
    if (IsLeafPage(root->PageType()) || n > 1) return;
    // An inner root over one child hands the root over to it.
    const std::uint32_t child_number = root->GetRecordNumber(1);
    TMORVATBufferPin child_pin;
    TMORVATPage& child = FetchForEdit(child_number, child_pin);
    child.SetPageType(IsInternalPage(child.PageType()) ? ptRoot : ptRootLeaf);
    child.SetLeftNumber(0);
    child.SetRightNumber(0);
    SetRootPageNumber(child_number);
    ReleasePage(*root);
    pin = std::move(child_pin);
    root = &pin.As<TMORVATPage>();
  }
}

void TMORVATIndexTree::FreeIndexPages() {
  FIndexFile.NoteChange();
  ForgetEditedPlace();
  const std::uint32_t root = RootPageNumber();
  if (root == 0) return;
  // The whole tree is walked and checked before any page is released: a
  // page named twice (a cycle, or two parents) raises while nothing has
  // changed, instead of entering the free chain twice.
  std::vector<std::uint32_t> pages;
  std::unordered_set<std::uint32_t> seen;
  CollectSubtree(root, 1, pages, seen);
  for (const std::uint32_t number : pages) {
    TMORVATBufferPin pin;
    ReleasePage(FetchForEdit(number, pin));
  }
  SetRootPageNumber(0);
  SetEmpty();
}

void TMORVATIndexTree::LoadSortedKeys(const TNextSortedKey& Next) {
  LoadSorted</*KeysStay=*/false>(Next);
}

void TMORVATIndexTree::LoadSortedEntries(const std::uint8_t* Entries, std::uint32_t Count,
                                         std::size_t Stride, const std::uint32_t* Order) {
  const std::size_t key_size = KeySize();
  const auto entry = [&](std::uint32_t At) {
    return Entries + static_cast<std::size_t>(Order != nullptr ? Order[At] : At) * Stride;
  };
  // Entries taken in another order lie each somewhere else in memory: the
  // ones a few steps ahead are loaded meanwhile.
  constexpr std::uint32_t Ahead = 16;
  std::uint32_t next = 0;
  LoadSorted</*KeysStay=*/true>([&](const std::uint8_t*& Key, std::uint32_t& RecordNumber) {
    if (next == Count) return false;
    if (Order != nullptr && next + Ahead < Count) __builtin_prefetch(entry(next + Ahead));
    Key = entry(next++);
    RecordNumber = LoadLE<std::uint32_t>(Key + key_size);
    return true;
  });
}

template <bool KeysStay, class TNext>
void TMORVATIndexTree::LoadSorted(const TNext& Next) {
  if (RootPageNumber() != 0) RaiseCorrupt(RootPageNumber());
  FIndexFile.NoteChange();
  ForgetEditedPlace();
  const std::size_t key_size = KeySize();
  // The pages of the level just built: each one's first key, number and
  // the count of leaf keys under it.
  struct TChild {
    std::size_t KeyOffset;
    std::uint32_t Number;
    std::uint32_t Count;
  };
  std::vector<TChild> children;
  std::vector<std::uint8_t> first_keys;

  // Builds one level: Take gives the next entry to append (false at the
  // end); each new page starts with the entry that the page before could
  // not hold. The pages are listed in Built. The entries go to the pages
  // a batch at a time; Take's key stays where it lies until the level is
  // built, unless Copy, when it is copied into the batch (a key given in
  // a buffer that the next one overwrites). Entries taken before Take
  // raises are appended first, as they would have been one at a time.
  constexpr std::size_t BatchKeys = 64;
  std::vector<TMORVATPage::TAppendedKey> batch(BatchKeys);
  std::vector<std::uint8_t> batch_keys;
  const auto build_level = [&](std::uint8_t PageType, bool Copy, const auto& Take,
                               std::vector<TChild>& Built, std::vector<std::uint8_t>& Keys) {
    TMORVATBufferPin pin;
    TMORVATPage* page = nullptr;
    const bool internal = IsInternalPage(PageType);
    if (Copy) batch_keys.resize(BatchKeys * key_size);
    for (bool more = true; more;) {
      std::size_t filled = 0;
      std::exception_ptr failure;
      try {
        for (; filled < BatchKeys; ++filled) {
          TMORVATPage::TAppendedKey& entry = batch[filled];
          if (!Take(entry.Key, entry.Number, entry.LowerKeyCount)) {
            more = false;
            break;
          }
          if (Copy) {
            std::uint8_t* copy = batch_keys.data() + filled * key_size;
            std::memcpy(copy, entry.Key, key_size);
            entry.Key = copy;
          }
        }
      } catch (...) {
        failure = std::current_exception();
      }
      for (std::size_t done = 0; done < filled;) {
        const std::span<const TMORVATPage::TAppendedKey> rest(batch.data() + done, filled - done);
        std::size_t took = page != nullptr ? page->AppendKeys(rest) : 0;
        if (took == 0) {
          TMORVATBufferPin fresh_pin;
          TMORVATPage& fresh = AllocatePage(fresh_pin);
          fresh.SetPageType(PageType);
          // The page fills about as far as the one before it: its slots get
          // that room at once rather than growing into it step by step.
          if (page != nullptr) fresh.Reserve(page->Capacity());
          const auto fresh_number = static_cast<std::uint32_t>(fresh.Number());
          if (page != nullptr) {
            fresh.SetLeftNumber(static_cast<std::uint32_t>(page->Number()));
            page->SetRightNumber(fresh_number);
            page->SetIsDirty(true);
          }
          pin = std::move(fresh_pin);
          page = &pin.As<TMORVATPage>();
          took = page->AppendKeys(rest);
          if (took == 0) RaiseCorrupt(fresh_number);
          page->SetIsDirty(true);
          Built.push_back({Keys.size(), fresh_number, 0});
          Keys.insert(Keys.end(), rest.front().Key, rest.front().Key + key_size);
        }
        TChild& last = Built.back();
        for (std::size_t i = done; i < done + took; ++i)
          last.Count += internal ? batch[i].LowerKeyCount : 1;
        done += took;
      }
      if (failure) std::rethrow_exception(failure);
    }
  };

  build_level(
      ptLeaf, !KeysStay,
      [&](const std::uint8_t*& Key, std::uint32_t& Number, std::uint32_t& Count) {
        Count = 0;
        return Next(Key, Number);
      },
      children, first_keys);
  if (children.empty()) return;
  // The levels above until one page is left: the root.
  std::int32_t levels = 1;
  while (children.size() > 1) {
    if (++levels > MaxTreeLevels) RaiseCorrupt(children.front().Number);
    std::vector<TChild> parents;
    std::vector<std::uint8_t> parent_keys;
    std::size_t next = 0;
    build_level(
        ptInternal, /*Copy=*/false,
        [&](const std::uint8_t*& Key, std::uint32_t& Number, std::uint32_t& Count) {
          if (next == children.size()) return false;
          const TChild& child = children[next++];
          Key = first_keys.data() + child.KeyOffset;
          Number = child.Number;
          Count = child.Count;
          return true;
        },
        parents, parent_keys);
    children = std::move(parents);
    first_keys = std::move(parent_keys);
  }
  TMORVATBufferPin pin;
  TMORVATPage& root = FetchForEdit(children.front().Number, pin);
  root.SetPageType(IsInternalPage(root.PageType()) ? ptRoot : ptRootLeaf);
  root.SetIsDirty(true);
  SetRootPageNumber(children.front().Number);
  SetEmpty();
}

void TMORVATIndexTree::CollectSubtree(std::uint32_t PageNumber, std::int32_t Level,
                                      std::vector<std::uint32_t>& Pages,
                                      std::unordered_set<std::uint32_t>& Seen) {
  if (Level > MaxTreeLevels || !Seen.insert(PageNumber).second) RaiseCorrupt(PageNumber);
  TMORVATBufferPin pin;
  TMORVATPage& page = FetchForEdit(PageNumber, pin);
  CheckTreePage(page, Level);
  if (IsInternalPage(page.PageType())) {
    const std::int32_t count = page.NumberOfKeys();
    std::vector<std::uint32_t> children(static_cast<std::size_t>(count));
    for (std::int32_t pos = 1; pos <= count; ++pos)
      children[static_cast<std::size_t>(pos - 1)] = page.GetRecordNumber(pos);
    // The pin goes before the children are read: a deep tree pins no more
    // than one page at a time.
    pin.Release();
    for (const std::uint32_t child : children)
      CollectSubtree(child, Level + 1, Pages, Seen);
  }
  // Children before their parent, as they are released.
  Pages.push_back(PageNumber);
}

void TMORVATIndexTree::MergeOrBorrow(TTreePath& Path, std::int32_t Level) {
  TMORVATPage& page = Path[Level];
  TMORVATPage& parent = Path[Level - 1];
  const std::int32_t q = FIndexKeyCounters[static_cast<std::size_t>(Level - 1)];
  // Only siblings under the same parent take part: an only child stays as
  // it is (the root above it shrinks when it is the root's only child).
  if (parent.NumberOfKeys() < 2) return;
  const auto number = static_cast<std::uint32_t>(page.Number());
  const std::int32_t n = page.NumberOfKeys();
  const std::int32_t maximum = page.MaximumKeys();
  const std::size_t slot_size = TKeySlot::SlotSize(KeySize());
  auto fetch_sibling = [&](std::uint32_t sibling_number, bool left,
                           TMORVATBufferPin& pin) -> TMORVATPage& {
    if ((left ? page.LeftNumber() : page.RightNumber()) != sibling_number) RaiseCorrupt(number);
    TMORVATPage& sibling = FetchForEdit(sibling_number, pin);
    if (sibling.PageType() != ptInternal ||
        (left ? sibling.RightNumber() : sibling.LeftNumber()) != number)
      RaiseCorrupt(sibling_number);
    return sibling;
  };
  auto bytes = [slot_size](std::int32_t count) {
    return static_cast<std::size_t>(count) * slot_size;
  };

  TMORVATBufferPin sibling_pin;
  if (q > 1) {
    TMORVATPage& left = fetch_sibling(parent.GetRecordNumber(q - 1), /*left=*/true, sibling_pin);
    const std::int32_t ln = left.NumberOfKeys();
    if (ln + n < maximum) {
      // Merge into the left sibling.
      left.SetNumberOfKeys(static_cast<std::uint16_t>(ln + n));
      std::memcpy(left.GetKey(ln + 1), page.GetKey(1), bytes(n));
      UnlinkPage(page);
      ReleasePage(page);
      parent.SetLowerKeyCount(q - 1, left.TotalLowerKeyCount());
      DeleteFromPage(Path, Level - 1);
      return;
    }
    // Borrow: the left sibling keeps the larger half.
    const std::int32_t keep = (ln + n + 1) / 2;
    const std::int32_t moving = ln - keep;
    page.SetNumberOfKeys(static_cast<std::uint16_t>(n + moving));
    std::memmove(page.GetKey(moving + 1), page.GetKey(1), bytes(n));
    std::memcpy(page.GetKey(1), left.GetKey(keep + 1), bytes(moving));
    left.SetNumberOfKeys(static_cast<std::uint16_t>(keep));
    parent.UpdateKey(page.GetKey(1), q);
    parent.SetLowerKeyCount(q, page.TotalLowerKeyCount());
    parent.SetLowerKeyCount(q - 1, left.TotalLowerKeyCount());
    return;
  }
  TMORVATPage& right = fetch_sibling(parent.GetRecordNumber(q + 1), /*left=*/false, sibling_pin);
  const std::int32_t rn = right.NumberOfKeys();
  if (n + rn < maximum) {
    // Merge into the right sibling.
    right.SetNumberOfKeys(static_cast<std::uint16_t>(rn + n));
    std::memmove(right.GetKey(n + 1), right.GetKey(1), bytes(rn));
    std::memcpy(right.GetKey(1), page.GetKey(1), bytes(n));
    UnlinkPage(page);
    ReleasePage(page);
    parent.UpdateKey(right.GetKey(1), q + 1);
    parent.SetLowerKeyCount(q + 1, right.TotalLowerKeyCount());
    DeleteFromPage(Path, Level - 1);
    return;
  }
  // Borrow: this page keeps the smaller half.
  const std::int32_t keep = (n + rn) / 2;
  const std::int32_t moving = keep - n;
  page.SetNumberOfKeys(static_cast<std::uint16_t>(keep));
  std::memcpy(page.GetKey(n + 1), right.GetKey(1), bytes(moving));
  std::memmove(right.GetKey(1), right.GetKey(moving + 1), bytes(rn - moving));
  right.SetNumberOfKeys(static_cast<std::uint16_t>(rn - moving));
  parent.SetLowerKeyCount(q, page.TotalLowerKeyCount());
  parent.UpdateKey(right.GetKey(1), q + 1);
  parent.SetLowerKeyCount(q + 1, right.TotalLowerKeyCount());
}

// ---------------------------------------------------------------------------
// Verifying

bool TMORVATIndexTree::VerifyIndexPage(std::uint32_t PageNumber, const std::uint8_t* ParentKey,
                                       std::int32_t Count, std::int32_t PhysicalRecordsUsed) {
  TVerifyState state;
  state.PhysicalRecordsUsed = PhysicalRecordsUsed;
  state.Statistics = !FKeys.Definition().NoKeyStatistics;
  if (!VerifyPage(state, PageNumber, 1, ParentKey, nullptr, Count)) return false;
  // Every level ends with a page without a right neighbour.
  for (std::int32_t level = 1; level <= MaxTreeLevels; ++level) {
    if (state.LastRight[static_cast<std::size_t>(level)] != 0) return false;
  }
  return true;
}

bool TMORVATIndexTree::VerifyPage(TVerifyState& State, std::uint32_t PageNumber, std::int32_t Level,
                                  const std::uint8_t* ParentKey, const std::uint8_t* NextKey,
                                  std::int64_t Count) {
  if (Level > MaxTreeLevels || PageNumber == 0 || !FIndexFile.IsValidPageNumber(PageNumber))
    return false;
  TMORVATBufferPin pin;
  if (!FIndexFile.GetBuffer(FCursor, IndexPos(), static_cast<std::int32_t>(PageNumber),
                            /*ReadAhead=*/false, ReadAheadNone, pin))
    return false;
  TMORVATPage& page = pin.As<TMORVATPage>();
  const std::uint8_t type = page.PageType();
  const std::int32_t n = page.NumberOfKeys();
  if (page.KeySize() != KeySize() || n == 0 || type > ptRootLeaf) return false;
  const bool is_root = PageNumber == RootPageNumber();
  if (is_root != (type == ptRoot || type == ptRootLeaf)) return false;
  if (Level > 1 && is_root) return false;

  // Keys in ascending order, starting with the parent's key and below the
  // parent's next key.
  if (ParentKey != nullptr && Compare(page.GetKey(1), ParentKey) != 0) return false;
  for (std::int32_t pos = 2; pos <= n; ++pos) {
    if (Compare(page.GetKey(pos - 1), page.GetKey(pos)) >= 0) return false;
  }
  if (NextKey != nullptr && Compare(page.GetKey(n), NextKey) >= 0) return false;

  // The level's chain, left to right.
  const auto at = static_cast<std::size_t>(Level);
  if (page.LeftNumber() != State.LastPage[at]) return false;
  if (State.LastPage[at] != 0 && State.LastRight[at] != PageNumber) return false;
  State.LastPage[at] = PageNumber;
  State.LastRight[at] = page.RightNumber();

  std::int64_t total = 0;
  if (IsLeafPage(type)) {
    if (State.LeafLevel == 0) State.LeafLevel = Level;
    if (State.LeafLevel != Level) return false;
    for (std::int32_t pos = 1; pos <= n; ++pos) {
      const std::uint32_t number = page.GetRecordNumber(pos);
      if (number < 1 || number > static_cast<std::uint32_t>(std::max(State.PhysicalRecordsUsed, 0)))
        return false;
    }
    total = n;
  } else {
    for (std::int32_t pos = 1; pos <= n; ++pos) {
      const std::uint32_t count = page.GetLowerKeyCount(pos);
      const std::uint8_t* next = pos < n ? page.GetKey(pos + 1) : NextKey;
      if (!VerifyPage(State, page.GetRecordNumber(pos), Level + 1, page.GetKey(pos), next, count))
        return false;
      total += count;
    }
  }
  return !State.Statistics || total == Count;
}

}  // namespace morvat
