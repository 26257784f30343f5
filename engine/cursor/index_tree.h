#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/cursor/key_builder.h"
#include "engine/storage/buffered_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_page.h"

namespace morvat {

class TMORVATSparseBitmap;

// The deepest a tree may be: levels 1 (the root) to 64.
inline constexpr std::int32_t MaxTreeLevels = 64;

// The B+-tree of a cursor's active index and the cursor's place in it. A
// cursor owns one and forwards its key maintenance, searches and moves in
// index order to it; the unit keeps the tree-path state (level, parent pages
// and key positions per level), the private copy of the current leaf with the
// position on it, the sequence number, the range and its bounds, and the
// beginning and end flags.
//
// Tree shape. The root page number is the index header's root of the active
// index position (0: an empty tree). A tree of one page has a root of type
// ptRootLeaf; otherwise the root is ptRoot, the other internal pages
// ptInternal and the leaves ptLeaf. Leaves hold every key in key order with
// its record number. An internal page holds one key per child: a copy of the
// first key of the child's subtree, the child's page number and (with key
// statistics) the lower-key count, the number of leaf keys under the child.
// The pages of each level are chained left to right across parents. Free
// pages form the free chain through RightNumber; the unit takes and gives back
// pages there itself.
//
// Positions. A sequence number is the 1-based ordinal of a key among all keys
// of the index, found by adding lower-key counts on the way down. A range (its
// begin and end keys, padded by the caller) and a filter bitmap of record
// numbers restrict the visible keys; the begin and end sequence numbers bound
// the range. The cursor is on a visible key, at a crack (FBOF: before the
// first visible key, standing on it; FEOF: after the last, standing on it),
// or empty (both flags).
//
// Pages come from the index file's block cache, pinned for the step that needs
// them. A read that misses the cache may find that another process changed
// the table (the cache is then dropped): a search or move then starts over
// from the root, at most a fixed number of times; an edit cannot start over
// and raises 8965 (edits run under the table write lock, which rules this
// out). Every descent stops with 8965 below level 64, every walk along a
// level after as many pages as the file holds, and every page that does not
// fit its place (type, key size, no keys, a neighbour link that does not
// point back) raises 8965 naming the page.
//
// Callers hold the table lock the operation needs (read under the cursor's
// change detection, write for edits). Used by one thread at a time, as its
// cursor is. The index file and the key builder must outlive the unit; the
// key builder's active index is the tree's index.
class TMORVATIndexTree {
 public:
  // Cursor is handed to the block cache with each page read (read-ahead
  // counts and change detection); it may be null.
  TMORVATIndexTree(TMORVATIndexFile& IndexFile, const TMORVATKeyBuilder& Keys,
                   TMORVATCursorServices* Cursor = nullptr);
  ~TMORVATIndexTree();
  TMORVATIndexTree(const TMORVATIndexTree&) = delete;
  TMORVATIndexTree& operator=(const TMORVATIndexTree&) = delete;

  // ---- State

  std::uint32_t RootPageNumber() const;
  std::uint8_t CurIndexLevel() const { return FCurIndexLevel; }
  // The parent page and the key position chosen at a level (1 .. 64) by the
  // last edit.
  std::uint32_t ParentPage(std::int32_t Level) const;
  std::int32_t IndexKeyCounter(std::int32_t Level) const;
  // The copy of the current leaf and the position on it.
  const TMORVATPage& CurrentPage() const { return FCurrentPage; }
  std::int32_t CurKeyCounter() const { return FCurKeyCounter; }
  std::int32_t SequenceNumber() const { return FSequenceNumber; }
  std::int32_t BeginSequenceNumber() const { return FBeginSequenceNumber; }
  std::int32_t EndSequenceNumber() const { return FEndSequenceNumber; }
  bool IsEOF() const { return FEOF; }
  bool IsBOF() const { return FBOF; }
  void SetEOF(bool Value) { FEOF = Value; }
  void SetBOF(bool Value) { FBOF = Value; }
  // MoveBy(1) (Forward) or MoveBy(-1) when the next visible key is on the
  // copy of the current leaf (StepOnCopy); false, with nothing changed,
  // otherwise.
  bool StepOneOnCopy(bool Forward) { return VisibleRecordCount() > 0 && StepOnCopy(Forward); }
  // The position among the visible records: SequenceNumber -
  // BeginSequenceNumber + 1.
  std::int32_t RecordNumber() const { return FSequenceNumber - FBeginSequenceNumber + 1; }
  // The filter's record count when a filter is set; else the range's size
  // when both bounds are above 0; else 0.
  std::int32_t VisibleRecordCount() const {
    if (FFilterBitmap != nullptr) return FFilterRecordCount;
    if (FBeginSequenceNumber > 0 && FEndSequenceNumber > 0)
      return std::max(FEndSequenceNumber - FBeginSequenceNumber + 1, 0);
    return 0;
  }

  // Called before a search or move starts over because a page read found
  // the table changed, so that the owner brings what depends on the table
  // (the range's bounds, the filter) up to date first.
  void SetOnRestart(std::function<void()> Handler) { FOnRestart = std::move(Handler); }

  // The cursor's filter in index order: only keys whose record number is set
  // in the bitmap are visible, and RecordCount records pass it. Null: no
  // filter. The bitmap stays the cursor's.
  void SetFilterBitmap(const TMORVATSparseBitmap* Bitmap, std::int32_t RecordCount);
  bool FiltersInEffect() const { return FFilterBitmap != nullptr; }

  // ---- Keys and positions

  // The key and record number at the current position; null and 0 when the
  // cursor stands on no key.
  const std::uint8_t* GetCurrentKey() {
    if (FCurKeyCounter < 1 || FCurKeyCounter > FCurrentPage.NumberOfKeys()) return nullptr;
    return FCurrentPage.GetKey(FCurKeyCounter);
  }
  std::uint32_t CurrentRecordNumber();
  // Whether the index at IndexPos keeps each key once.
  bool GetIndexKeyUnique(std::int32_t IndexPos) const;
  // 9729 naming the active index ("Primary" for the unnamed primary index).
  [[noreturn]] void RaiseKeyViolation() const;

  // ---- Maintenance (under the table write lock)

  // Inserts the key with its record number, splitting pages that overflow.
  // Unique indexes are checked by the caller (KeyExists, RaiseKeyViolation).
  // With KeepPlace the key's leaf, position and sequence number are kept for
  // StandOnInsertedKey (not when the insert split the leaf or made the key
  // its first).
  void AddKey(const std::uint8_t* Key, std::uint32_t RecordNumber, bool KeepPlace = false);
  // Deletes the key, which must be there whole: a missing key raises 8965
  // before anything changes.
  void RemoveKey(const std::uint8_t* Key);
  // Deletes OldKey (8965 before anything changes when it is missing) and
  // inserts NewKey with the record number.
  void ReplaceKey(const std::uint8_t* OldKey, const std::uint8_t* NewKey,
                  std::uint32_t RecordNumber);
  // Gives every page of the index back to the free chain (children before
  // their parent) and leaves the index empty. The tree is walked, each page
  // once, and checked first: a page that does not fit its place, a page
  // named twice, or a descent below level 64 raises 8965 before any page is
  // released.
  void FreeIndexPages();
  // Fills the active index, which must be empty (8965 otherwise), with the
  // keys that Next gives until it returns false, in ascending key order and
  // each once (nothing checks): the leaves are filled in turn as far as
  // each holds and chained, then each level above from the first key of
  // each page below, with the counts of the keys under it, up to one root.
  // What was loaded when Next or a page raises stays in the pages.
  using TNextSortedKey = std::function<bool(const std::uint8_t*& Key, std::uint32_t& RecordNumber)>;
  void LoadSortedKeys(const TNextSortedKey& Next);
  // The same with Count entries, each a key followed by its record number
  // (four bytes, little-endian), Stride bytes apart: taken as they lie when
  // they lie in ascending key order (Order null), else in the order of the
  // entry numbers in Order (Count of them); without a call for each key.
  void LoadSortedEntries(const std::uint8_t* Entries, std::uint32_t Count, std::size_t Stride,
                         const std::uint32_t* Order = nullptr);
  // A fresh page for the active index, dirty and pinned: the free chain's
  // head, or a new page at the end. The full-text parameter pages are taken
  // here too.
  TMORVATPage& AllocatePage(TMORVATBufferPin& Pin);

  // ---- Lookups

  // Whether the key is there, all KeySize bytes equal.
  bool KeyExists(const std::uint8_t* Key);
  // The same for a key about to be inserted: when it is not there, the way
  // down to where it goes is kept for the next AddKey of the same key into
  // the active index, which follows it instead of searching again. A kept
  // way goes with any edit of its index by this tree and with
  // ForgetKeptWays; the caller vouches that nothing else edits the index
  // before the insert (a post holds the table throughout).
  bool KeyExistsForInsert(const std::uint8_t* Key);
  void ForgetKeptWays() {
    for (TKeptWay& way : FKeptWays)
      way.Kept = false;
  }
  // Edits look for a key's place on each page of the way down near where
  // the index's last edit found its key on the page first (see
  // DescendForEdit); this forgets those places, so that the next edits
  // search whole pages (the same places are found either way).
  void ForgetEditHints() { FEditHints.clear(); }
  bool HasKey(const std::uint8_t* Key) { return KeyExists(Key); }
  // Whether the key is there with the record number, every internal key on
  // the way down being its child's first key.
  bool KeyExistsForRecord(const std::uint8_t* Key, std::uint32_t RecordNumber);
  // Whether the subtree of the page is sound: every page has keys in
  // ascending order and the type of its place; a given ParentKey is its first
  // key; each child verifies with its key and lower-key count and holds no
  // key at or above the next key of its parent; leaf record numbers lie in
  // 1 .. PhysicalRecordsUsed; the pages of each level are chained both ways;
  // with key statistics the subtree holds Count keys. Give the root with a
  // null ParentKey and the table's record count. Pages that cannot be read
  // raise.
  bool VerifyIndexPage(std::uint32_t PageNumber, const std::uint8_t* ParentKey, std::int32_t Count,
                       std::int32_t PhysicalRecordsUsed);

  // ---- Positioning (under change detection or the table read lock)

  // Looks for the key among the visible keys. Found: the cursor stands on it,
  // flags clear. Not found without Nearest: nothing moves. With Nearest the
  // cursor stands on the first visible key above it, or past the end (on the
  // last visible key, FEOF), or is empty. With KeepCrackFlags a crack flag
  // that was set survives when no visible key lies beyond it in its
  // direction. A key below the range's begin stands at the range's start,
  // one above its end past the range's end.
  bool SearchKey(const std::uint8_t* Key, bool Nearest, bool KeepCrackFlags);
  // Finds the first key equal to Key without its record ID tail (the whole
  // key of a unique index), ignoring range and filter; stands on it when
  // found, the sequence number left as it was.
  bool FindExactKey(const std::uint8_t* Key);
  // Finds the whole key, ignoring range and filter; stands on it with its
  // sequence number when found.
  bool FindKeyAndSequence(const std::uint8_t* Key);
  // Stands on the N-th visible record (RecordNumber N): before the first
  // (FBOF) or after the last (FEOF) when N lies outside. Needs key
  // statistics.
  void SetToSequenceNumber(std::int32_t N);

  // ---- Range

  // Store KeySize bytes of the key.
  void SetBeginKey(const std::uint8_t* Key);
  void SetEndKey(const std::uint8_t* Key);
  void SetRangeInEffect(bool Value) { FRangeInEffect = Value; }
  bool RangeInEffect() const { return FRangeInEffect; }
  const std::uint8_t* BeginKey() const { return FBeginBuffer.data(); }
  const std::uint8_t* EndKey() const { return FEndBuffer.data(); }
  // No range: keys zeroed, bounds 1 and the table's record count.
  void ClearRange(std::int32_t TotalRecordCount);
  // The bounds of the range's keys: without a range or with a filter 1 and
  // the table's record count; a begin key above the end key gives 0 and 0.
  // Without key statistics the bounds only tell whether the range holds a
  // key (1 and 1, or 0 and 0).
  void CalcRangeSequenceNumbers(std::int32_t TotalRecordCount);
  // The sequence numbers of the first key at or above BeginKey and of the
  // last key at or below EndKey, each 0 when there is none.
  void KeyRangeSequenceNumbers(const std::uint8_t* BeginKey, const std::uint8_t* EndKey,
                               std::int32_t& First, std::int32_t& Last);

  // ---- Navigation

  // Sequence numbers and bounds 0, both flags set, no current key.
  void SetEmpty();
  // Stand on the first (last) visible key, flags clear; empty when none.
  void SetToBeginOfRange();
  void SetToEndOfRange();
  // The tree's part of the cursor's SetToBegin (SetToEnd): the first (last)
  // visible key with FBOF (FEOF).
  void SetToBegin();
  void SetToEnd();
  // Moves N visible keys forward (N > 0) or back. Running out stops on the
  // last (first) visible key with FEOF (FBOF) set and the other flag clear.
  // A current leaf that no longer holds the current key is found again by
  // the key first; when the key is gone, the nearest visible key beyond its
  // place in the move's direction is the first step. A cursor on no key
  // enters at the first (last) visible key as its first step.
  void MoveBy(std::int32_t N);
  // Finds the key again after a change: nearest, keeping crack flags; empty
  // when nothing is visible.
  void RepositionByKey(const std::uint8_t* Key);
  // Stands on Key as RepositionByKey would, without a search, when Key is
  // the key the last AddKey with KeepPlace inserted into the active index and
  // it is sure to be found at its kept place: no range or filter, no edit of
  // that index by this tree since, and the key there with a smaller key
  // before it on its leaf and a larger one after it (or none, at the end of
  // the index). The caller vouches that nothing else changed the index since
  // the insert. False, with nothing changed, otherwise. The place is used
  // once.
  bool StandOnInsertedKey(const std::uint8_t* Key);
  // Whether the position's sequence number is the one a descent counts,
  // with nothing in the index file changed since the position was taken.
  bool PositionExact() const { return FSequenceExact && FSequenceMark == SequenceMark(); }
  // The index file's state, for a caller that checks later that nothing
  // changed it meanwhile.
  struct TSequenceMark {
    std::int32_t Stamp = 0;
    std::uint64_t Generation = 0;
    std::uint64_t Edits = 0;
    bool operator==(const TSequenceMark&) const = default;
  };
  TSequenceMark SequenceMark() const {
    return {FIndexFile.LastUpdateStamp(), FIndexFile.Generation(), FIndexFile.Changes()};
  }
  // Stays where the position stands, as RepositionByKey would find Key,
  // after changes of the other indexes of the file alone (the caller
  // vouches: the position was exact before them): the leaf, cached, as the
  // copy shows it, holding Key of that record where the position stands,
  // visible, and no crack flag set. False, with nothing changed, otherwise.
  bool StayOnKey(const std::uint8_t* Key, std::uint32_t RecordNumber);
  void ForgetInsertPlace() { FInsertPlace = {}; }

  // ---- Scans

  // Sets the bits of the record numbers of the keys from BeginKey to EndKey.
  // False when a page read found the table changed: the caller starts over.
  bool AddKeysToBitmap(const std::uint8_t* BeginKey, const std::uint8_t* EndKey,
                       TMORVATSparseBitmap& Bitmap);
  // The keys on the current leaf from the current position, either way
  // along it, whose record numbers run on by one (Direction
  // ReadAheadForward) or back, at most MaxCount; 0 without a current key.
  std::int32_t CountConsecutiveRecords(std::int32_t MaxCount, std::uint8_t Direction);
  // The way through the data file of a walk along the index in Direction
  // (not ReadAheadNone): back when the next key on the current leaf names
  // the record before the current one (records added to freed slots in
  // reverse order), ahead when it names the one after it, else Direction.
  // A miss then reads the run of records the walk meets next. CurrentRecord
  // is the current key's record number, which the caller has read already.
  std::uint8_t RecordDirection(std::uint8_t Direction, std::uint32_t CurrentRecord);

  // The index position (0 .. IndexCount) of the index named Name, ignoring
  // letter case; the empty name is the primary index, and the full-text
  // index is never chosen by name. 10022 naming Name when there is none.
  static std::uint8_t IndexPosOfName(const TMORVATIndexFile& IndexFile, std::string_view Name);

 private:
  // A position on a pinned leaf: the key at Pos, its sequence number Seq.
  struct TLeafPos;
  // The pinned pages from the root to the level being edited.
  struct TTreePath;
  enum class TLeafChoice : std::uint8_t { Floor, Ceiling, FloorOrBefore, First, Last, Sequence };
  enum class TStep : std::uint8_t { Moved, End, Restart };

  std::uint8_t IndexPos() const { return FKeys.IndexPos(); }
  std::uint16_t KeySize() const { return FKeys.KeySize(); }
  int Compare(const std::uint8_t* Key1, const std::uint8_t* Key2) const {
    return FKeys.CompareKeys(Key1, Key2, KeySize());
  }
  [[noreturn]] void RaiseCorrupt(std::uint32_t PageNumber) const;

  // Runs Work (which returns false to start over) until it completes; 8965
  // after too many restarts.
  template <class TWork>
  void Restarting(TWork Work);

  // ---- Pages
  // A page of the tree by number; false when the cache found the table
  // changed. Checks the number and that the page is an index page of the
  // active index.
  bool FetchPage(std::uint32_t PageNumber, TMORVATBufferPin& Pin);
  // The same for edits, which cannot start over.
  TMORVATPage& FetchForEdit(std::uint32_t PageNumber, TMORVATBufferPin& Pin);
  // 8965 unless the page fits a place at Level: a root at level 1, an inner
  // page or leaf below, with keys.
  void CheckTreePage(TMORVATPage& Page, std::int32_t Level) const;
  // Puts an emptied page on the free chain.
  void ReleasePage(TMORVATPage& Page);
  void SetRootPageNumber(std::uint32_t Value);

  // Zeroes the edit path's parent pages and key counters; an edit notes the
  // deepest level it sets in them.
  void ClearEditPath();
  void NoteEditLevel(std::int32_t Level) { FEditLevels = std::max(FEditLevels, Level); }

  // ---- Searching pages
  // The first position 1 .. n + 1 whose key is not below Key; Equal when it
  // is Key.
  // With TryLast the last key is looked at first (keys appended in order
  // go after it).
  std::int32_t LowerBound(TMORVATPage& Page, const std::uint8_t* Key, bool& Equal,
                          bool TryLast = false) const;
  std::int32_t ChooseOnPage(TMORVATPage& Page, const std::uint8_t* Key, TLeafChoice Choice,
                            bool TryLast = false) const;
  // The position ChooseOnPage gives for the lower bound At found on the page.
  static std::int32_t ChooseAtBound(TMORVATPage& Page, std::int32_t At, bool Equal,
                                    TLeafChoice Choice);
  // LowerBound, looking first whether the bound is Hint or the position
  // after it (two keys compared), which it is for a key close to the one
  // that found Hint.
  std::int32_t LowerBoundNear(TMORVATPage& Page, const std::uint8_t* Key, std::int32_t Hint,
                              bool& Equal, bool TryLast) const;
  // The leaf keys under the children before position Pos.
  static std::uint32_t KeysBefore(TMORVATPage& Page, std::int32_t Pos);
  // Descends to a leaf, counting sequence numbers; the choice Sequence goes
  // to the key whose sequence number is Wanted. An empty tree leaves the pin
  // empty. False: start over.
  bool Descend(const std::uint8_t* Key, TLeafChoice Choice, TLeafPos& Leaf,
               std::int64_t Wanted = 0);
  // Where Descend would end for the choice Floor or Ceiling, found without
  // a descent when the key lies between the first and the last key of the
  // current leaf or of a neighbour of it (searches one after another for
  // keys close together, a join's lookups), and the current leaf is still
  // as its copy shows it: Near tells whether Leaf was set. False: start
  // over.
  bool NearLeaf(const std::uint8_t* Key, TLeafChoice Choice, TLeafPos& Leaf, bool& Near);

  // ---- Moving on the leaves
  bool Visible(TMORVATPage& Page, std::int32_t Pos) const;
  // One key on, across leaves.
  TStep Step(TLeafPos& Leaf, bool Forward);
  // On to the next visible key; the position stays on End.
  TStep Seek(TLeafPos& Leaf, bool Forward);
  // The next leaf to the right (left) of Page, checked; false: start over.
  bool NeighbourLeaf(TMORVATPage& Page, bool Right, TMORVATBufferPin& Pin);
  bool CloneLeaf(const TLeafPos& Leaf, TLeafPos& Clone);
  // Takes the position as the cursor's.
  void Commit(const TLeafPos& Leaf, bool AtBeginning, bool AtEnd);
  // The first (Last: the last) visible key; Found false when there is none.
  bool FindRangeEdge(bool Last, TLeafPos& Leaf, bool& Found);
  void SetToRangeEdge(bool Last);
  // The current leaf again, or the current key found again (the nearest
  // visible key at or after it, which Held receives when it is empty);
  // false: start over.
  bool CurrentLeaf(TLeafPos& Leaf, bool& Positioned, std::vector<std::uint8_t>& Held);
  // One visible key on along the copy of the current leaf, without reading
  // the page: while nothing changed the index file since the position was
  // taken, the copy is the page. False, with nothing changed, when the
  // next visible key is not on the copy, a key lies beyond the range on the
  // way, or the copy cannot be trusted.
  bool StepOnCopy(bool Forward);
  // With TryNear the current leaf and its neighbours are looked at first
  // (NearLeaf).
  bool SearchOnce(const std::uint8_t* Key, bool Nearest, bool KeepCrackFlags, bool& Found,
                  bool TryNear = false);

  // ---- Editing
  void InsertTreeKey(const std::uint8_t* Key, std::uint32_t RecordNumber, bool KeepPlace);
  // An edit of the active index: a kept place of its keys is gone, and so
  // is a kept way (which an insert takes first, see FollowKeptWay).
  void ForgetEditedPlace() {
    if (FInsertPlace.IndexPos == IndexPos()) FInsertPlace = {};
    ForgetKeptWay();
  }
  void ForgetKeptWay() {
    for (TKeptWay& way : FKeptWays) {
      if (way.IndexPos == IndexPos()) way.Kept = false;
    }
  }
  void DeleteTreeKey(const std::uint8_t* Key);
  // Descends for an edit, pinning the path and keeping the parent pages and
  // positions; the leaf's level. ForDelete chooses the floor key on the leaf,
  // else the key after which Key goes (0: in front).
  std::int32_t DescendForEdit(const std::uint8_t* Key, bool ForDelete, TTreePath& Path);
  // The way kept for inserting Key, pinned as DescendForEdit pins it, when
  // every page of it still leads to the next: the leaf's level; 0 when there
  // is none to follow. The index's kept way is gone afterwards either way.
  std::int32_t FollowKeptWay(const std::uint8_t* Key, TTreePath& Path);
  void InsertIntoPage(TTreePath& Path, std::int32_t Level, const std::uint8_t* Key,
                      std::uint32_t LowerKeyCount, std::uint32_t Number);
  void PropagateFirstKey(TTreePath& Path, std::int32_t Level, const std::uint8_t* Key);
  // Journals the pages of the path down to Level whole, before a change of
  // more than a count (see InsertTreeKey).
  void JournalPath(TTreePath& Path, std::int32_t Level);
  // One key more (Added) or fewer under each page above the leaf.
  void CountKeyOnPath(TTreePath& Path, std::int32_t Level, bool Added);
  void SplitPage(TTreePath& Path, std::int32_t Level);
  void DivideKeys(TMORVATPage& Old, TMORVATPage& New);
  void DeleteFromPage(TTreePath& Path, std::int32_t Level);
  // Journals the delete of the key at Pos from a leaf that keeps other keys:
  // as the page's own undo when it fits the journal's state, else whole.
  void JournalLeafDelete(TMORVATPage& Leaf, std::int32_t Pos);
  void Rebalance(TTreePath& Path, std::int32_t Level);
  // Unlinks an emptied page from its level, frees it and deletes its key
  // from the parent.
  void RemoveEmptyPage(TTreePath& Path, std::int32_t Level);
  // Links the page's neighbours on its level to each other.
  void UnlinkPage(TMORVATPage& Page);
  // Makes an only child the root while the root holds one key; a root with
  // none leaves the tree empty.
  void ShrinkRoot(TMORVATPage& Root);
  void MergeOrBorrow(TTreePath& Path, std::int32_t Level);
  // LoadSortedKeys with the next key from Next, called with the same
  // arguments as a TNextSortedKey. KeysStay: each key Next gives stays
  // where it lies until the load ends (else it is copied at once).
  template <bool KeysStay, class TNext>
  void LoadSorted(const TNext& Next);
  // Lists the pages of the subtree of the page at Level (1: the root),
  // children before their parent, each checked; 8965 for a page met twice or
  // a descent below level 64.
  void CollectSubtree(std::uint32_t PageNumber, std::int32_t Level,
                      std::vector<std::uint32_t>& Pages, std::unordered_set<std::uint32_t>& Seen);

  // ---- Verifying
  struct TVerifyState;
  bool VerifyPage(TVerifyState& State, std::uint32_t PageNumber, std::int32_t Level,
                  const std::uint8_t* ParentKey, const std::uint8_t* NextKey, std::int64_t Count);

  TMORVATIndexFile& FIndexFile;
  const TMORVATKeyBuilder& FKeys;
  TMORVATCursorServices* const FCursor;

  // Tree path of the last edit: levels 1 .. 64 (index 0 unused).
  std::uint8_t FCurIndexLevel = 1;
  std::array<std::uint32_t, MaxTreeLevels + 1> FParentPages{};
  std::array<std::int32_t, MaxTreeLevels + 1> FIndexKeyCounters{};
  // The deepest level of the two arrays above written since they were last
  // cleared: every entry below it is zero, so a clear zeroes only the levels
  // an edit set (a tree is seldom more than a few levels deep).
  std::int32_t FEditLevels = 0;

  // Position.
  TMORVATPage FCurrentPage;
  std::int32_t FCurKeyCounter = 0;
  std::int32_t FSequenceNumber = 0;
  // Whether FSequenceNumber is the one a descent counts for the position,
  // and the state of the index file when the position was taken: its
  // header's update stamp, its cache's generation and its count of changes
  // (the edits of its trees by this tree or another one of the process).
  bool FSequenceExact = false;
  TSequenceMark FSequenceMark;
  bool FEOF = true;
  bool FBOF = true;

  // Range.
  std::int32_t FBeginSequenceNumber = 0;
  std::int32_t FEndSequenceNumber = 0;
  std::vector<std::uint8_t> FBeginBuffer;
  std::vector<std::uint8_t> FEndBuffer;
  // Both buffers hold zeros only (as made, and after ClearRange): clearing
  // them again, some 8 KB, is left out.
  bool FRangeBuffersClear = true;
  bool FRangeInEffect = false;

  // Filter (the cursor's).
  const TMORVATSparseBitmap* FFilterBitmap = nullptr;
  std::int32_t FFilterRecordCount = 0;

  std::function<void()> FOnRestart;

  // The place of the key inserted last with KeepPlace (see StandOnInsertedKey).
  struct TInsertPlace {
    bool Kept = false;
    std::uint8_t IndexPos = 0;
    std::uint32_t Page = 0;
    std::int32_t Pos = 0;
    std::int32_t Seq = 0;
  };
  TInsertPlace FInsertPlace;

  // The ways down kept by KeyExistsForInsert, one per index at most: per
  // level (1 .. Levels) the page and the position chosen on it, the leaf's
  // being the key's predecessor (0: in front).
  struct TKeptWay {
    bool Kept = false;
    std::uint8_t IndexPos = 0;
    std::uint32_t Root = 0;
    std::int32_t Levels = 0;
    std::array<std::uint32_t, MaxTreeLevels + 1> Pages{};
    std::array<std::int32_t, MaxTreeLevels + 1> Positions{};
    std::vector<std::uint8_t> Key;
  };
  std::vector<TKeptWay> FKeptWays;
  // Per index position, for its inserts and for its deletes, the lower
  // bounds the last one found on the pages of the first levels of its way
  // down (0: none), by page number.
  static constexpr std::int32_t EditHintLevels = 8;
  struct TEditHints {
    std::array<std::uint32_t, EditHintLevels + 1> Pages{};
    std::array<std::int32_t, EditHintLevels + 1> Bounds{};
  };
  std::vector<TEditHints> FEditHints;
  // The indexes whose last insert went to the end of the index: their next
  // searches for an insert look at each page's last key first.
  std::bitset<256> FAppendsAtEnd;
};

}  // namespace morvat
