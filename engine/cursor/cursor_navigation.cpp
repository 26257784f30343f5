// The cursor's index selection and navigation: the active index chosen by
// position or name, the moves in index order (on the index tree) and in
// physical order (over the record numbers of the visible records), the
// current record read and verified after each move, and the read-ahead
// counts the data file's cache asks for.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "engine/base/ansi_case.h"
#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

namespace {

// A count of steps that a negation cannot overflow.
std::int32_t StepCount(std::int32_t N) {
  return N == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max()
                                                       : (N < 0 ? -N : N);
}

}  // namespace

// ---------------------------------------------------------------------------
// Index selection

std::uint8_t TMORVATCursor::IndexCount() const {
  if (FRemote != nullptr)
    return FRemoteTable != nullptr ? static_cast<std::uint8_t>(FRemoteTable->Indexes.size() - 1)
                                   : 0;
  return Table().IndexFile().IndexCount();
}

void TMORVATCursor::SetIndexCount(std::uint8_t Value) {
  Table().IndexFile().SetIndexCount(Value);
}

bool TMORVATCursor::AutoPrimaryIndex() const {
  if (FRemote != nullptr)
    return FRemoteTable != nullptr && FRemoteTable->Indexes[0].IndexName.View().empty();
  return Table().IndexFile().AutoPrimaryIndex();
}

std::string TMORVATCursor::IndexName() const {
  return FKeys.Definition().IndexName.Str();
}

void TMORVATCursor::SetIndexName(std::string_view Value) {
  if (FRemote != nullptr) return RemoteSetIndexName(Value);
  if (!IsPhysicalNavigation() && AnsiSameText(Value, IndexName())) return;
  SetIndexPos(TMORVATIndexTree::IndexPosOfName(Table().IndexFile(), Value));
}

void TMORVATCursor::SetIndexPos(std::uint8_t Value) {
  if (Value == FIndexPos) return;
  if (FRemote != nullptr) return RemoteSetIndexPos(Value);
  RunOperation([&] {
    // A position the table does not have is refused before anything changes.
    SwitchIndex(Value);
    // A place of the old order means nothing in the new one.
    FPlaceSide = 0;
    Tree().ClearRange(TotalRecordCount());
    RefreshRangeAndFilters();
    RepositionCurrentRecord();
  });
}

void TMORVATCursor::SwitchIndex(std::uint8_t NewIndexPos) {
  if (NewIndexPos == FIndexPos) return;
  const TMORVATIndexFile& index = Table().IndexFile();
  if (NewIndexPos != PhysicalOrderIndexPos && NewIndexPos != TextIndexPos &&
      NewIndexPos > index.IndexCount())
    GetEngineManager().RaiseError(ErrInvalidIndexName, {.DatabaseName = ProperDatabaseName(),
                                                        .TableName = ProperTableName(),
                                                        .IndexName = std::to_string(NewIndexPos)});
  FIndexPos = PhysicalOrderIndexPos;
  if (NewIndexPos == PhysicalOrderIndexPos) {
    FKeys.ClearKeyDefinition();
  } else {
    FKeys.LoadIndex(NewIndexPos, index, FLayout);
    FIndexPos = NewIndexPos;
  }
  UpdateFiltersInEffect();
}

std::uint16_t TMORVATCursor::BookmarkSize() const {
  return IsPhysicalNavigation() ? sizeof(std::int32_t) : KeySize();
}

// ---------------------------------------------------------------------------
// Visible records

void TMORVATCursor::UpdateFiltersInEffect() {
  FFiltersInEffect = IsPhysicalNavigation() || FFilterSet->AnyActive();
  PublishFilterToTree();
}

void TMORVATCursor::CombineFilterBitmaps() {
  FFilterSet->CombineFilterBitmaps();
}

void TMORVATCursor::ForgetInvisibleRecord() {
  if (FCurRecordNumber <= 0) return;
  if (FFiltersInEffect && (FFilterSet->AnyActive() || RangeInEffect())) {
    FFilterSet->ForgetRecord(FCurRecordNumber);
  } else if (IsPhysicalNavigation()) {
    // Without active filters only a deleted slot is invisible: the walk need
    // not visit it again until the filters are combined anew.
    FFilterBitmap.ClearBit(FCurRecordNumber);
  }
}

void TMORVATCursor::PublishFilterToTree() {
  if (FTree == nullptr) return;
  // In index order the tree walks the filter bitmap only while a filter is
  // active; physical order does not use the tree.
  const bool tree_filters = FFiltersInEffect && !IsPhysicalNavigation();
  FTree->SetFilterBitmap(tree_filters ? &FFilterBitmap : nullptr, FFilterRecordCount);
}

bool TMORVATCursor::CurrentRecordIsVisible() {
  // A record was read only from a slot in use.
  if (FCurRecordNumber == 0) return false;
  const bool deleted = GetRecordStatus(FCurrentRecord.data()) == RecordStatusDeleted;
  // In physical order the walk's bits are the view: a live record read from
  // a slot in use is in it, whatever the filters.
  if (!deleted && IsPhysicalNavigation()) return true;
  if (FFiltersInEffect)
    return FFilterSet->CheckRecordFilters(FCurRecordNumber, FCurrentRecord.data());
  if (deleted) return false;
  // The record may have changed since its key was read: its own key decides.
  if (FTree->RangeInEffect()) {
    FKeys.GetKeyValues(FCurrentRecord.data(), FKeyBuffer.data());
    const std::uint16_t size = KeySize();
    if (FKeys.CompareKeys(FKeyBuffer.data(), FTree->BeginKey(), size) < 0 ||
        FKeys.CompareKeys(FKeyBuffer.data(), FTree->EndKey(), size) > 0)
      return false;
  }
  return true;
}

void TMORVATCursor::RefreshRangeAndFilters() {
  if (FRangeFilterUpdating || FTree == nullptr) return;
  FRangeFilterUpdating = true;
  struct TDone {
    bool& Flag;
    ~TDone() { Flag = false; }
  } done{FRangeFilterUpdating};
  FTree->CalcRangeSequenceNumbers(TotalRecordCount());
  // The table changed: no filter's cached records can be trusted.
  FFilterSet->ResetFilters();
  if (FFiltersInEffect) FFilterSet->RefreshFilters();
}

// ---------------------------------------------------------------------------
// Positions

void TMORVATCursor::SetEmpty() {
  Tree().SetEmpty();
  FCurRecordNumber = 0;
  FFilterRecordCount = 0;
  PublishFilterToTree();
}

void TMORVATCursor::SetToBeginOfRange() {
  if (IsPhysicalNavigation())
    SetToPhysicalEdge(/*Last=*/false);
  else if (FilterKeysInEffect())
    SetToFilterKey(0, /*AtBOF=*/false, /*AtEOF=*/false);
  else
    Tree().SetToBeginOfRange();
}

void TMORVATCursor::SetToEndOfRange() {
  if (IsPhysicalNavigation())
    SetToPhysicalEdge(/*Last=*/true);
  else if (FilterKeysInEffect())
    SetToFilterKey(FFilterSet->FilterKeyCount() - 1, /*AtBOF=*/false, /*AtEOF=*/false);
  else
    Tree().SetToEndOfRange();
}

bool TMORVATCursor::FilterKeysInEffect() const {
  return !IsPhysicalNavigation() && FFilterSet->FilterKeysInEffect();
}

void TMORVATCursor::SetToFilterKey(std::int32_t Pos, bool AtBOF, bool AtEOF) {
  TMORVATCursorFilters& filters = *FFilterSet;
  const std::int32_t count = filters.FilterKeyCount();
  if (count <= 0) {
    SetEmpty();
    return;
  }
  if (Pos >= count) {
    Pos = count - 1;
    AtEOF = true;
  }
  if (Pos < 0) {
    Pos = 0;
    AtBOF = true;
  }
  // Keys of records gone from the index meanwhile are dropped on the way.
  if (!Tree().FindKeyAndSequence(filters.FilterKey(Pos))) {
    SetEmpty();
    return;
  }
  filters.SetFilterKeyPos(Pos);
  FTree->SetBOF(AtBOF);
  FTree->SetEOF(AtEOF);
}

void TMORVATCursor::SetToPhysicalEdge(bool Last) {
  std::int32_t edge = Last ? PhysicalRecordsUsed() + 1 : 0;
  const bool found = Last ? FFilterBitmap.PriorBitSet(edge) : FFilterBitmap.NextBitSet(edge);
  if (VisibleRecordCount() <= 0 || !found) {
    SetEmpty();
    return;
  }
  FCurRecordNumber = edge;
  FTree->SetBOF(false);
  FTree->SetEOF(false);
}

void TMORVATCursor::SetToPhysicalRecordNumber(std::int32_t N) {
  const std::int32_t used = PhysicalRecordsUsed();
  if (used == 0) {
    SetEmpty();
    return;
  }
  FCurRecordNumber = std::clamp(N, 1, used);
  FTree->SetBOF(false);
  FTree->SetEOF(false);
  RepositionPhysical();
}

void TMORVATCursor::RepositionPhysical() {
  if (VisibleRecordCount() <= 0) {
    SetEmpty();
    return;
  }
  // At or after the record number, else before it.
  std::int32_t at = FCurRecordNumber - 1;
  if (!FFilterBitmap.NextBitSet(at)) {
    at = FCurRecordNumber + 1;
    if (!FFilterBitmap.PriorBitSet(at)) {
      SetEmpty();
      return;
    }
  }
  FCurRecordNumber = at;
  // A crack survives only where no visible record lies beyond it.
  std::int32_t probe = at;
  if (FTree->IsBOF() && FFilterBitmap.PriorBitSet(probe)) FTree->SetBOF(false);
  probe = at;
  if (FTree->IsEOF() && FFilterBitmap.NextBitSet(probe)) FTree->SetEOF(false);
}

void TMORVATCursor::RepositionCurrentRecord() {
  // A repairing cursor stands nowhere.
  if (FTree == nullptr || FIndexPos == NoIndexSelected) return;
  // The place to find: the one the cursor stands beside, else its record's
  // (the key of the record as the cursor read it last, or its slot).
  const bool placed = FPlaceSide != 0 || FCurRecordNumber != 0;
  if (FPlaceSide == 0) {
    FPlace.resize(BookmarkSize());
    if (IsPhysicalNavigation()) {
      StoreLE<std::int32_t>(FPlace.data(), FCurRecordNumber);
    } else {
      FKeys.GetKeyValues(FCurrentRecord.data(), FKeyBuffer.data());
      std::copy_n(FKeyBuffer.begin(), FPlace.size(), FPlace.begin());
    }
  }
  FPlaceSide = 0;
  if (IsPhysicalNavigation()) {
    FCurRecordNumber = LoadLE<std::int32_t>(FPlace.data());
    RepositionPhysical();
  } else if (FilterKeysInEffect()) {
    // The entry of the key, or the one after where it would be; a crack
    // stays where no entry lies beyond it.
    std::int32_t at = 0;
    FFilterSet->FindFilterKey(FPlace.data(), at);
    const std::int32_t last = FFilterSet->FilterKeyCount() - 1;
    SetToFilterKey(at, FTree->IsBOF() && at == 0, (FTree->IsEOF() && at >= last) || at > last);
  } else {
    FTree->RepositionByKey(FPlace.data());
  }
  RefreshCurrentRecord();
  VerifyCurrentRecord(ReadAheadNone);
  if (placed) StandBesidePlace(FPlace.data());
}

void TMORVATCursor::StandBesidePlace(const std::uint8_t* Place) {
  FPlaceSide = 0;
  // At a crack, or with nothing visible, the flags tell where it stands.
  if (PositionCode() != 0) return;
  std::array<std::uint8_t, MaxKeyBufferSize> now;
  GetBookmark(now.data());
  const int order = CompareBookmarks(now.data(), Place);
  if (order == 0) return;
  if (Place != FPlace.data()) FPlace.assign(Place, Place + BookmarkSize());
  FPlaceSide = static_cast<std::int8_t>(order);
}

void TMORVATCursor::RepositionInsertedRecord(std::int32_t IndexStamp) {
  // The record inserted is where the cursor stands.
  FPlaceSide = 0;
  if (FTree == nullptr || FIndexPos == NoIndexSelected || IsPhysicalNavigation() ||
      FilterKeysInEffect() || Table().LastIndexUpdateStamp() != IndexStamp) {
    if (FTree != nullptr) FTree->ForgetInsertPlace();
    RepositionCurrentRecord();
    return;
  }
  FKeys.GetKeyValues(FCurrentRecord.data(), FKeyBuffer.data());
  if (!FTree->StandOnInsertedKey(FKeyBuffer.data())) {
    // Found by its key, or beside its place when it is not in view.
    RepositionCurrentRecord();
    return;
  }
  RefreshCurrentRecord();
  VerifyCurrentRecord(ReadAheadNone);
}

bool TMORVATCursor::StayOnUpdatedRecord(std::int32_t Slot) {
  if (FTree == nullptr || FIndexPos == NoIndexSelected || IsPhysicalNavigation() ||
      FilterKeysInEffect() || Slot < 1)
    return false;
  FKeys.GetKeyValues(FCurrentRecord.data(), FKeyBuffer.data());
  if (!FTree->StayOnKey(FKeyBuffer.data(), static_cast<std::uint32_t>(Slot))) return false;
  RefreshCurrentRecord();
  VerifyCurrentRecord(ReadAheadNone);
  return true;
}

void TMORVATCursor::MovePosition(std::int32_t N) {
  // Beside its place, the cursor stands one step from it already in the
  // direction of the record it stands on.
  const std::int8_t side = std::exchange(FPlaceSide, 0);
  if (side != 0 && (side > 0) == (N > 0)) N -= side;
  if (N == 0) return;
  if (IsPhysicalNavigation()) {
    MovePhysical(N);
    return;
  }
  if (FilterKeysInEffect()) {
    // Running out stops on the last (first) entry with the crack set.
    const std::int32_t from = FFilterSet->FilterKeyPos();
    const std::int64_t target = static_cast<std::int64_t>(from) + N;
    SetToFilterKey(static_cast<std::int32_t>(
                       std::clamp<std::int64_t>(target, -1, FFilterSet->FilterKeyCount())),
                   false, false);
    return;
  }
  Tree().MoveBy(N);
}

bool TMORVATCursor::SlotIsActive(std::int32_t Number, bool Forward) {
  // A bit past the slots in use (the table emptied since the walk's bits
  // were set) stands for no record; reading it would append a slot.
  if (Number < 1 || Number > PhysicalRecordsUsed()) return false;
  // A read refused because another process changed the table is made again,
  // the range's bounds following the change (as ReadRecordIntoBuffer does).
  for (int attempt = 0; attempt < 2; ++attempt) {
    TMORVATBufferPin pin;
    if (!Table().GetRecord(this, Number, /*ReadAhead=*/true,
                           Forward ? ReadAheadForward : ReadAheadBackward, pin)) {
      RefreshRangeAndFilters();
      continue;
    }
    return pin.As<TMORVATRecord>().Status() != RecordStatusDeleted;
  }
  RaiseCursorError(ErrReadingFile);
}

void TMORVATCursor::WalkPhysical(std::int32_t& At, std::int32_t& Passed, std::int32_t Wanted,
                                 bool Forward) {
  // Without deleted slots every set bit is an active record.
  if (PhysicalRecordsUsed() <= TotalRecordCount()) {
    if (Forward)
      FFilterBitmap.NextBitsSet(At, Passed, Wanted);
    else
      FFilterBitmap.PriorBitsSet(At, Passed, Wanted);
    return;
  }
  // The walk holds the bits of deleted slots until it meets them: they are
  // dropped, not counted.
  while (Passed < Wanted) {
    std::int32_t next = At;
    if (!(Forward ? FFilterBitmap.NextBitSet(next) : FFilterBitmap.PriorBitSet(next))) return;
    if (!SlotIsActive(next, Forward)) {
      FFilterBitmap.ClearBit(next);
      continue;
    }
    At = next;
    ++Passed;
  }
}

void TMORVATCursor::MovePhysical(std::int32_t N) {
  if (VisibleRecordCount() <= 0) {
    SetEmpty();
    return;
  }
  // One step from a record to the next set bit, without deleted slots to
  // drop on the way: the step of every walk in physical order.
  if ((N == 1 || N == -1) && FCurRecordNumber > 0 && PhysicalRecordsUsed() <= TotalRecordCount()) {
    std::int32_t at = FCurRecordNumber;
    if (N > 0 ? FFilterBitmap.NextBitSet(at) : FFilterBitmap.PriorBitSet(at)) {
      FCurRecordNumber = at;
      FTree->SetBOF(false);
      FTree->SetEOF(false);
      return;
    }
  }
  const std::int32_t wanted = StepCount(N);
  std::int32_t at = FCurRecordNumber;
  std::int32_t passed = 0;
  // From no record at all, the walk back enters at the last one.
  if (N < 0 && at == 0) at = FFilterBitmap.BitCount() + 1;
  WalkPhysical(at, passed, wanted, /*Forward=*/N > 0);
  if (passed == 0 && FCurRecordNumber == 0) {
    SetEmpty();
    return;
  }
  if (passed > 0) FCurRecordNumber = at;
  const bool ran_out = passed < wanted;
  FTree->SetBOF(ran_out && N < 0);
  FTree->SetEOF(ran_out && N > 0);
}

void TMORVATCursor::SetToSequenceNumber(std::int32_t N) {
  if (FilterKeysInEffect()) {
    if (N < 1) {
      SetToFilterKey(0, /*AtBOF=*/true, /*AtEOF=*/false);
      return;
    }
    SetToFilterKey(N - 1, false, false);
    return;
  }
  if (!IsPhysicalNavigation()) {
    Tree().SetToSequenceNumber(N);
    return;
  }
  if (VisibleRecordCount() <= 0) {
    SetEmpty();
    return;
  }
  if (N < 1) {
    SetToBeginOfRange();
    if (!FTree->IsEOF()) FTree->SetBOF(true);
    return;
  }
  std::int32_t at = 0;
  std::int32_t passed = 0;
  WalkPhysical(at, passed, N, /*Forward=*/true);
  if (passed == 0) {
    SetEmpty();
    return;
  }
  FCurRecordNumber = at;
  FTree->SetBOF(false);
  FTree->SetEOF(passed < N);
}

// ---------------------------------------------------------------------------
// The current record

void TMORVATCursor::RefreshCurrentRecord(std::uint8_t Direction) {
  // The record read is where the cursor stands now.
  FPlaceSide = 0;
  const std::uint32_t record = IsPhysicalNavigation() ? static_cast<std::uint32_t>(FCurRecordNumber)
                                                      : Tree().CurrentRecordNumber();
  if (record == 0 ||
      record > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    FCurRecordNumber = 0;
    FLayout.ClearRecord(FCurrentRecord.data());
    FLayout.CalculateFields(FCurrentRecord.data());
    return;
  }
  FCurRecordNumber = static_cast<std::int32_t>(record);
  // A walk along a filter's keys goes from record to record of the filter,
  // not to the slots next to the record, so nothing is read ahead: the keys
  // were gathered by reading each of those records, which the cache holds.
  if (FilterKeysInEffect())
    Direction = ReadAheadNone;
  else if (!IsPhysicalNavigation())
    Direction = Tree().RecordDirection(Direction, record);
  ReadRecordIntoBuffer(FCurRecordNumber, FCurrentRecord.data(), Direction != ReadAheadNone,
                       Direction);
}

void TMORVATCursor::VerifyCurrentRecord(std::uint8_t Direction) {
  TMORVATIndexTree& tree = Tree();
  const bool forward = Direction != ReadAheadBackward;
  const auto at_end = [&](bool Forward) { return Forward ? tree.IsEOF() : tree.IsBOF(); };
  const auto step = [&](bool Forward) {
    ForgetInvisibleRecord();
    MovePosition(Forward ? 1 : -1);
    RefreshCurrentRecord(Forward ? ReadAheadForward : ReadAheadBackward);
  };
  // On in the direction while records are not visible; at the end of the
  // view, back again, and a visible record found on the way back stands at
  // the crack.
  while (!at_end(forward)) {
    if (CurrentRecordIsVisible()) return;
    step(forward);
  }
  while (!at_end(!forward)) {
    if (CurrentRecordIsVisible()) {
      if (forward)
        tree.SetEOF(true);
      else
        tree.SetBOF(true);
      return;
    }
    step(!forward);
  }
  tree.SetBOF(true);
  tree.SetEOF(true);
}

// ---------------------------------------------------------------------------
// Moves

void TMORVATCursor::SetToBeginSteps() {
  SetToBeginOfRange();
  RefreshCurrentRecord(ReadAheadForward);
  VerifyCurrentRecord(ReadAheadForward);
  // On the first of a filter's keys, its record in view: the step back would
  // find the same key and read the same record again only to stand at the
  // crack before it, which is set here.
  if (FilterKeysInEffect() && FFilterSet->FilterKeyPos() == 0 && FPlaceSide == 0 &&
      FCurRecordNumber != 0 && !FTree->IsBOF() && !FTree->IsEOF()) {
    FTree->SetBOF(true);
    return;
  }
  MovePosition(-1);
  RefreshCurrentRecord(ReadAheadBackward);
  VerifyCurrentRecord(ReadAheadBackward);
}

void TMORVATCursor::SetToEndSteps() {
  SetToEndOfRange();
  RefreshCurrentRecord(ReadAheadBackward);
  VerifyCurrentRecord(ReadAheadBackward);
  MovePosition(1);
  RefreshCurrentRecord(ReadAheadForward);
  VerifyCurrentRecord(ReadAheadForward);
}

void TMORVATCursor::SetToBegin() {
  if (FRemote != nullptr) return FRemote->SetToBegin();
  RunOperation([this] {
    SetToBeginSteps();
    CatchUpWithChange();
  });
}

void TMORVATCursor::SetToEnd() {
  if (FRemote != nullptr) return FRemote->SetToEnd();
  RunOperation([this] {
    SetToEndSteps();
    CatchUpWithChange();
  });
}

bool TMORVATCursor::SetToRecordNumber(std::int32_t Value) {
  if (FRemote != nullptr) {
    FRemote->SetToRecordNumber(Value);
    return IsPhysicalNavigation() ? !IsBOF() && !IsEOF() : RecordNumber() == Value;
  }
  bool reached = false;
  RunOperation([&] {
    SetToSequenceNumber(Value);
    RefreshCurrentRecord(ReadAheadForward);
    VerifyCurrentRecord(ReadAheadForward);
    CatchUpWithChange();
    reached = IsPhysicalNavigation() ? !IsBOF() && !IsEOF() : RecordNumber() == Value;
  });
  return reached;
}

void TMORVATCursor::MoveBy(std::int32_t N) {
  if (N == 0) return;
  if (FRemote != nullptr) {
    // Step by step: the read-ahead serves the steps after the first.
    for (std::int32_t i = 0; i < N && FRemote->GetNextRecord(nullptr) == 0; ++i) {
    }
    for (std::int32_t i = 0; i > N && FRemote->GetPriorRecord(nullptr) == 0; --i) {
    }
    return;
  }
  RunOperation([&] {
    const std::uint8_t direction = N > 0 ? ReadAheadForward : ReadAheadBackward;
    MovePosition(N);
    RefreshCurrentRecord(direction);
    VerifyCurrentRecord(direction);
    CatchUpWithChange();
  });
}

// ---------------------------------------------------------------------------
// Read-ahead

bool TMORVATCursor::WholePass() const {
  return FRecordsToRead >= TWholePassReadAhead::WholePassRecordsToRead;
}

std::int32_t TMORVATCursor::ReadAheadCount(std::uint8_t Direction) {
  return CountReadAheadRecords(FRecordsToRead, Direction);
}

std::int32_t TMORVATCursor::CountReadAheadRecords(std::int32_t MaxCount, std::uint8_t Direction) {
  std::int32_t count = 0;
  if (FTree != nullptr && FIndexPos != NoIndexSelected) {
    count = IsPhysicalNavigation() ? CountReadAheadBits(MaxCount, Direction)
                                   : FTree->CountConsecutiveRecords(MaxCount, Direction);
  }
  count = std::max({1, count, FReadAheadRecords});
  // Statistics only: they wrap rather than overflow.
  FTotalReadAheads = static_cast<std::int32_t>(static_cast<std::uint32_t>(FTotalReadAheads) + 1);
  FTotalSizeReadAheads = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(FTotalSizeReadAheads) + static_cast<std::uint32_t>(count));
  return count;
}

std::int32_t TMORVATCursor::CountReadAheadBits(std::int32_t MaxCount, std::uint8_t Direction) {
  if (FCurRecordNumber < 1 || !FFilterBitmap.BitSet(FCurRecordNumber)) return 1;
  const bool forward = Direction != ReadAheadBackward;
  std::int32_t count = 1;
  std::int32_t at = FCurRecordNumber;
  while (count < MaxCount) {
    const std::int32_t next = forward ? at + 1 : at - 1;
    if (next < 1 || next > FFilterBitmap.BitCount() || !FFilterBitmap.BitSet(next)) break;
    at = next;
    ++count;
  }
  return count;
}

}  // namespace morvat
