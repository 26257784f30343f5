// The record window of TDataSet: fetching into it, navigation,
// resynchronising and bookmarks.

#include <algorithm>

#include "platform/dataset/dataset.h"

namespace dataset {

namespace {
constexpr char FetchFailed[] = "The record could not be fetched";
}

TGetResult TDataSet::Fetch(TRecordBuffer Buffer, TGetMode Mode) {
  // An error result becomes an exception here, so callers need to tell only grOK from having run
  // off the data.
  const TGetResult result = GetRecord(Buffer, Mode, true);
  if (result == grError) DatabaseError(FetchFailed, this);
  return result;
}

void TDataSet::SetCurrentRecord(int Index) {
  // Current is the window record the data cursor stands on. When it is already Index, the provider
  // need not be moved.
  if (FWindow.Current() == Index) return;
  const TRecordBuffer buffer = FWindow.Buffer(Index);
  switch (GetBookmarkFlag(buffer)) {
    case bfCurrent:
    case bfInserted:
      InternalSetToRecord(buffer);
      break;
    case bfBOF:
      InternalFirst();
      break;
    case bfEOF:
      InternalLast();
      break;
  }
  // Noted only after the move succeeded; if it throws, the window does not claim a position the
  // cursor never reached.
  FWindow.SetCurrent(Index);
}

void TDataSet::UpdateCursorPos() {
  // Fetching leaves the cursor at an edge of the window, so Edit, Delete and Refresh call this
  // before acting on the active record.
  if (FWindow.Count() > 0) SetCurrentRecord(FWindow.Active());
}

inline bool TDataSet::FetchNext() {
  const int last = FWindow.Count() - 1;
  // gmNext reads relative to the data cursor, which must therefore stand on the window's last
  // record. In an empty window it starts from wherever the caller put the cursor, as First does
  // with InternalFirst. The record stays in the spare buffer; the caller decides how it enters the
  // window.
  if (last >= 0 && FWindow.Current() != last) SetCurrentRecord(last);
  if (Fetch(FWindow.Spare(), gmNext) != grOK) {
    // The failed fetch may have moved the cursor off the window's records, so the noted position
    // no longer holds.
    CursorPosChanged();
    return false;
  }
  return true;
}

bool TDataSet::GetNextRecord() {
  if (!FetchNext()) return false;
  FWindow.RenewSpare();
  FWindow.AppendSpare();
  return true;
}

bool TDataSet::GetPriorRecord() {
  if (FWindow.Count() > 0) SetCurrentRecord(0);
  if (Fetch(FWindow.Spare(), gmPrior) != grOK) {
    CursorPosChanged();
    return false;
  }
  FWindow.RenewSpare();
  FWindow.PrependSpare();
  return true;
}

int TDataSet::GetNextRecords() {
  int fetched = 0;
  // Stops at a full window or at the end of the data, whichever comes first.
  while (FWindow.Count() < FWindow.Capacity() && GetNextRecord())
    ++fetched;
  return fetched;
}

int TDataSet::GetPriorRecords() {
  int fetched = 0;
  while (FWindow.Count() < FWindow.Capacity() && GetPriorRecord())
    ++fetched;
  return fetched;
}

void TDataSet::ClearBuffers() {
  FWindow.Empty();
}

void TDataSet::RebuildRecordBuffers() {
  FWindow.FreeAll();
  FWindow.Allocate(FBufferCount);
}

void TDataSet::RefillAfterFailure() {
  // The window holds what it got; an empty one stands at both ends.
  if (FWindow.Count() == 0) FBOF = FEOF = true;
  DataEvent(deDataSetChange, 0);
}

void TDataSet::FinishEdit() {
  if (FState == dsSetKey) {
    Post();
    return;
  }
  // Must precede the FModified test: listeners to deUpdateRecord may still hand over pending
  // input, which decides between Post and Cancel.
  UpdateRecord();
  if (FModified)
    Post();
  else
    Cancel();
}

void TDataSet::UpdateRecord() {
  if (!IsEditState(FState)) DatabaseError(messages::NotEditing, this);
  DataEvent(deUpdateRecord, 0);
}

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  // With the window empty, the first fetch does not reposition the cursor and so continues from
  // InternalFirst.
  ClearBuffers();
  try {
    InternalFirst();
    GetNextRecords();
  } catch (...) {
    FWindow.SetActive(0);
    RefillAfterFailure();
    throw;
  }
  FWindow.SetActive(0);
  FBOF = true;
  FEOF = FWindow.Count() == 0;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalLast();
    GetPriorRecords();
  } catch (...) {
    FWindow.SetActive(std::max(0, FWindow.Count() - 1));
    RefillAfterFailure();
    throw;
  }
  // The last row becomes active; for an empty window max turns -1 into 0.
  FWindow.SetActive(std::max(0, FWindow.Count() - 1));
  FEOF = true;
  FBOF = FWindow.Count() == 0;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

int TDataSet::StepNext() {
  CheckBrowseMode();
  if (FEOF) return 0;
  DoBeforeScroll();
  const bool oldBOF = FBOF;
  FBOF = false;
  int shift = 0;
  int moved = 1;
  if (FWindow.Active() < FWindow.Count() - 1) {
    FWindow.SetActive(FWindow.Active() + 1);
  } else {
    bool fetched = false;
    try {
      fetched = FetchNext();
    } catch (...) {
      // No row was left, so the old flag is put back before the error goes on.
      FBOF = oldBOF;
      throw;
    }
    if (fetched) {
      shift = FWindow.AdvanceToSpare();
    } else {
      FEOF = true;
      moved = 0;
    }
  }
  DataEvent(deDataSetScroll, shift);
  DoAfterScroll();
  return moved;
}

int TDataSet::MoveBy(int Distance) {
  if (Distance == 1) return StepNext();
  CheckBrowseMode();
  // At the end already reached, nothing happens and no scroll events fire.
  if (Distance == 0 || (Distance > 0 && FEOF) || (Distance < 0 && FBOF)) return 0;
  DoBeforeScroll();
  const bool oldBOF = FBOF;
  const bool oldEOF = FEOF;
  FBOF = FEOF = false;
  int moved = 0;
  // How far the window's first record moved in the data.
  int shift = 0;
  try {
    while (Distance > 0) {
      if (FWindow.Active() < FWindow.Count() - 1) {
        FWindow.SetActive(FWindow.Active() + 1);
      } else {
        if (!FetchNext()) {
          // Running out of data is no error: MoveBy(10) with 3 records ahead stops on the last
          // one, sets FEOF and returns 3.
          FEOF = true;
          break;
        }
        shift += FWindow.AdvanceToSpare();
      }
      --Distance;
      ++moved;
    }
    while (Distance < 0) {
      if (FWindow.Active() > 0) {
        FWindow.SetActive(FWindow.Active() - 1);
      } else {
        if (!GetPriorRecord()) {
          FBOF = true;
          break;
        }
        --shift;
        // The fetched record now stands at the front of the window, so row 0 is the new active
        // one.
        FWindow.SetActive(0);
      }
      ++Distance;
      ++moved;
    }
  } catch (...) {
    // After a partial move the new position stands and listeners are told of it; the flags are
    // restored only if nothing moved.
    if (moved == 0 && shift == 0) {
      FBOF = oldBOF;
      FEOF = oldEOF;
    } else {
      DataEvent(deDataSetScroll, shift);
    }
    throw;
  }
  DataEvent(deDataSetScroll, shift);
  DoAfterScroll();
  return moved;
}

void TDataSet::Resync(TResyncMode Mode) {
  const TRecordBuffer spare = FWindow.Spare();
  if ((Mode & rmExact) != 0) {
    CursorPosChanged();
    // An exact resync insists on the very record. Otherwise the next record takes its place, then
    // the prior one, which is how Delete finds a new active row; if neither exists the dataset is
    // empty.
    if (GetRecord(spare, gmCurrent, true) != grOK) DatabaseError(messages::RecordNotFound, this);
  } else if (GetRecord(spare, gmCurrent, false) != grOK && Fetch(spare, gmNext) != grOK &&
             Fetch(spare, gmPrior) != grOK) {
    ClearBuffers();
    FBOF = FEOF = true;
    DataEvent(deDataSetChange, 0);
    return;
  }
  // Centring in a window of 10 gives row 4; without rmCenter the active row is kept where
  // possible.
  const int target = (Mode & rmCenter) != 0 ? (FWindow.Capacity() - 1) / 2
                                            : std::min(FWindow.Active(), FWindow.Capacity() - 1);
  FWindow.RenewSpare();
  FWindow.ResetToSpare();
  try {
    // Each record put in front pushes the active row down by one until it reaches target. Then the
    // rows below are filled, and any room left at the end of the data is filled from above: with
    // 10 rows, target 6 and one record after it, two more go in front and the active row ends at
    // 8.
    while (FWindow.Active() < target && GetPriorRecord()) {
    }
    GetNextRecords();
    GetPriorRecords();
  } catch (...) {
    RefillAfterFailure();
    throw;
  }
  FBOF = FEOF = false;
  DataEvent(deDataSetChange, 0);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  DoBeforeRefresh();
  // Resync refetches the cursor's current record, so the cursor must first stand on the active
  // one.
  UpdateCursorPos();
  InternalRefresh();
  Resync(0);
  DoAfterRefresh();
}

// ---- Bookmarks

TBookmark TDataSet::GetBookmark() {
  TBookmark bookmark;
  const TRecordBuffer buffer = FWindow.ActiveBuffer();
  // An empty bookmark is returned rather than an error, also for a record being inserted, whose
  // flag is not bfCurrent. BeginInsertAppend tests for this.
  if (!Active() || FBookmarkSize <= 0 || buffer == nullptr ||
      GetBookmarkFlag(buffer) != bfCurrent) {
    return bookmark;
  }
  bookmark.FBytes.resize(static_cast<std::size_t>(FBookmarkSize));
  GetBookmarkData(buffer, bookmark.FBytes);
  bookmark.FLayout = FBookmarkLayout;
  return bookmark;
}

namespace {

bool Fits(const TBookmark& Bookmark, std::uint64_t Layout, int Size) {
  // The layout stamped by GetBookmark and the byte count must both agree before the bytes are
  // passed to the Internal methods.
  return !Bookmark.Empty() && Bookmark.Layout() == Layout &&
         Bookmark.Bytes().size() == static_cast<std::size_t>(Size);
}

}  // namespace

bool TDataSet::BookmarkValid(const TBookmark& Bookmark) {
  if (!Active() || !Fits(Bookmark, FBookmarkLayout, FBookmarkSize)) return false;
  return InternalBookmarkValid(Bookmark.Bytes());
}

void TDataSet::GotoBookmark(const TBookmark& Bookmark) {
  CheckBrowseMode();
  if (!Fits(Bookmark, FBookmarkLayout, FBookmarkSize))
    DatabaseError(messages::BookmarkForeign, this);
  DoBeforeScroll();
  InternalGotoBookmark(Bookmark.Bytes());
  // Exact, so a bookmark whose record cannot be fetched raises instead of landing on a neighbour.
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

int TDataSet::CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) {
  // Empty bookmarks equal each other and sort after all others.
  if (Bookmark1.Empty() && Bookmark2.Empty()) return 0;
  if (Bookmark2.Empty()) return -1;
  if (Bookmark1.Empty()) return 1;
  if (!Fits(Bookmark1, FBookmarkLayout, FBookmarkSize) ||
      !Fits(Bookmark2, FBookmarkLayout, FBookmarkSize)) {
    DatabaseError(messages::BookmarkForeign, this);
  }
  const int order = InternalCompareBookmarks(Bookmark1.Bytes(), Bookmark2.Bytes());
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace dataset
