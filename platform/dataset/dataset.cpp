/*
 * Holds the behaviour that datasets share, while derived classes supply the cursor through the
 * Internal hooks. Opening runs the hooks, allocates a window of record buffers and fills it;
 * closing undoes this in a fixed order. State changes and data events go to the attached data
 * sources, whose links in turn decide how many records the window holds. DisableControls and
 * EnableControls bracket work whose events are to be merged, and temporary states let handlers
 * look at a buffer other than the current record.
 */
#include "platform/dataset/dataset.h"

#include <algorithm>
#include <atomic>

#include "platform/dataset/data_source.h"

namespace dataset {

namespace {

// A layout number for bookmarks: never the same twice in the process.
std::uint64_t NewBookmarkLayout() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

}  // namespace

TDataSet::TDataSet(TComponent* AOwner)
    : TComponent(AOwner),
      FFields(this),
      FFieldDefs(this, this),
      FWindow([this] { return AllocRecordBuffer(); },
              [this](TRecordBuffer& Buffer) { FreeRecordBuffer(Buffer); }) {}

TDataSet::~TDataSet() {
  NotifyDestruction();
  // A derived dataset closes itself in its own destructor, while its hooks
  // still stand; buffers left now cannot go back to a hook.
  if (FWindow.Allocated()) FWindow.Forget();
  // The state is inactive before the sources are told, and the loop uses a copy because their
  // handlers run during it.
  StoreState(dsInactive);
  const std::vector<TDataSource*> sources = FDataSources;
  for (TDataSource* source : sources)
    source->DataSetGone();
  FDataSources.clear();
  // Fields leave FFields during the loop, so it needs a copy. Fields owned by this dataset or by
  // nobody are deleted; those of another owner survive without a dataset.
  const std::vector<TField*> fields(FFields.begin(), FFields.end());
  for (TField* field : fields) {
    if (field->Owner() == this || field->Owner() == nullptr) {
      delete field;
    } else {
      FFields.Remove(field);
      field->FDataSet = nullptr;
    }
  }
}

// ---- Opening and closing

void TDataSet::SetActive(bool Value) {
  if (Loading()) {
    // Opening waits for Loaded, when the other properties have been read as well.
    FStreamedActive = Value;
    return;
  }
  if (Value == Active()) return;
  if (Value)
    OpenDataSet();
  else
    CloseDataSet();
}

void TDataSet::Loaded() {
  TComponent::Loaded();
  if (FStreamedActive) {
    FStreamedActive = false;
    SetActive(true);
  }
}

void TDataSet::OpenDataSet() {
  DoBeforeOpen();
  StoreState(dsOpening);
  try {
    // Must be read before OpenCursor, which may create fields. CloseCursor relies on it to destroy
    // only fields that were not there before opening.
    FDefaultFields = FFields.Count() == 0;
    OpenCursor(false);
    // Each opening gets its own number, so bookmarks of an earlier one can be told apart.
    FBookmarkLayout = NewBookmarkLayout();
    FWindow.Allocate(FBufferCount);
    FModified = false;
    FBOF = true;
    InternalFirst();
    GetNextRecords();
    FWindow.SetActive(0);
    // Without records both FBOF and FEOF are set.
    FEOF = FWindow.Count() == 0;
  } catch (...) {
    // The state goes back without the event that SetState would send, and the cleanup's own
    // failure is swallowed so that it cannot hide the first one.
    StoreState(dsInactive);
    try {
      CloseCursor();
    } catch (...) {
      // The failure to open is the one reported.
    }
    throw;
  }
  SetState(dsBrowse);
  DoAfterOpen();
  if (!IsEmpty()) DoAfterScroll();
}

void TDataSet::CloseDataSet() {
  // Runs outside the try block: an exception from the event or from Cancel keeps the dataset open.
  // Once CloseCursor has begun, the dataset ends inactive even if it fails, but AfterClose is then
  // skipped.
  DoBeforeClose();
  try {
    CloseCursor();
  } catch (...) {
    FBOF = FEOF = true;
    SetState(dsInactive);
    throw;
  }
  FBOF = FEOF = true;
  SetState(dsInactive);
  DoAfterClose();
}

void TDataSet::OpenCursor(bool InfoQuery) {
  if (InfoQuery)
    InternalInitFieldDefs();
  else
    InternalOpen();
}

// The buffers are freed while the cursor still stands, and the two pointers are cleared because
// they may point into them. This also runs after a failed open and after one for definitions only,
// so InternalClose must cope with a cursor that never opened fully.
void TDataSet::CloseCursor() {
  FWindow.FreeAll();
  FCalcBuffer = nullptr;
  FFilterBuffer = nullptr;
  InternalClose();
  BindFields(false);
  if (FDefaultFields) DestroyFields();
}

void TDataSet::InitFieldDefs() {
  if (IsCursorOpen()) {
    InternalInitFieldDefs();
    return;
  }
  try {
    // Opened only to read the definitions; no window is allocated and no state event is sent here.
    OpenCursor(true);
  } catch (...) {
    try {
      CloseCursor();
    } catch (...) {
    }
    throw;
  }
  CloseCursor();
}

void TDataSet::UpdateIndexDefs() {}

void TDataSet::DefChanged(TObject*) {}

void TDataSet::PropertyChanged() {
  FFieldDefs.SetUpdated(false);
}

bool TDataSet::IsEmpty() const {
  return FWindow.Count() == 0;
}

// ---- State

void TDataSet::SetState(TDataSetState Value) {
  if (FState == Value) return;
  StoreState(Value);
  // Cleared before the event, so handlers already see an unmodified record in the new state.
  FModified = false;
  DataEvent(deUpdateState, 0);
}

// Switches the state without an event and counts the nesting. Each call needs a RestoreState with
// the returned value; TStateScope pairs them even when an exception passes.
TDataSetState TDataSet::SetTempState(TDataSetState Value) {
  const TDataSetState old = FState;
  StoreState(Value);
  ++FDisableState;
  return old;
}

void TDataSet::RestoreState(TDataSetState Value) {
  if (FDisableState > 0) --FDisableState;
  StoreState(Value);
}

// The old buffers are saved along with the state, so scopes can nest: a filter handler that causes
// a calculation gets its own buffer back afterwards.
TDataSet::TStateScope::TStateScope(TDataSet& DataSet, TDataSetState State, TRecordBuffer Buffer)
    : FDataSet(DataSet),
      FOldState(DataSet.SetTempState(State)),
      FOldFilterBuffer(DataSet.FFilterBuffer),
      FOldCalcBuffer(DataSet.FCalcBuffer) {
  if (State == dsFilter) DataSet.FFilterBuffer = Buffer;
  if (State == dsCalcFields || State == dsInternalCalc) DataSet.FCalcBuffer = Buffer;
}

TDataSet::TStateScope::~TStateScope() {
  FDataSet.FFilterBuffer = FOldFilterBuffer;
  FDataSet.FCalcBuffer = FOldCalcBuffer;
  FDataSet.RestoreState(FOldState);
}

void TDataSet::DataSetClosedError() const {
  DatabaseError(messages::DataSetClosed, this);
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError(messages::DataSetOpen, this);
}

void TDataSet::CheckCanModify() {
  if (!GetCanModify()) DatabaseError(messages::DataSetReadOnly, this);
}

bool TDataSet::GetCanModify() {
  return true;
}

bool TDataSet::GetIsIndexField(TField*) {
  return false;
}

void TDataSet::SetBookmarkSize(int Value) {
  if (Value == FBookmarkSize) return;
  FBookmarkSize = Value;
  BookmarkLayoutChanged();
}

void TDataSet::BookmarkLayoutChanged() {
  FBookmarkLayout = NewBookmarkLayout();
}

// ---- Data events, controls and links

void TDataSet::FieldChanged(TField* Field) {
  // Fields of other kinds, such as calculated ones, do not mark the record as modified.
  if (Field->FieldKind() == fkData || Field->FieldKind() == fkInternalCalc) FModified = true;
  if (FState != dsSetKey) {
    // Calculated fields are brought up to date first, so that whoever hears of the change reads
    // the new values.
    if (AutoCalcFields && FCalcFieldCount > 0 && (FState == dsEdit || FState == dsInsert))
      GetCalcFields(FWindow.ActiveBuffer());
    Field->Change();
  }
}

void TDataSet::NotifyDataSources(TDataEvent Event, std::intptr_t Info) {
  // By index: a handler may add or remove data sources; each one present
  // when its turn comes is told once.
  for (std::size_t i = 0; i < FDataSources.size(); ++i) {
    TDataSource* source = FDataSources[i];
    source->DataEvent(Event, Info);
    if (i < FDataSources.size() && FDataSources[i] != source) {
      const auto it = std::find(FDataSources.begin(), FDataSources.end(), source);
      // With sources A, B and C, if A is removed during B's turn, B is found at 0 and C follows at
      // 1. If B removes itself, i steps back to 0 and C again follows at 1. At index 0 the
      // unsigned step back wraps, and the loop's increment brings it to 0 again.
      i = it == FDataSources.end() ? i - 1 : static_cast<std::size_t>(it - FDataSources.begin());
    }
  }
}

void TDataSet::DisableControls() {
  // Only the outermost call clears the notes, so a nested one keeps what was blocked before it.
  if (FDisableCount++ == 0) {
    FBlockedChange = false;
    FBlockedLayout = false;
    FBlockedState = false;
  }
}

void TDataSet::EnableControls() {
  // A surplus call returns here without bringing the count below zero.
  if (FDisableCount == 0 || --FDisableCount > 0) return;
  const bool state = FBlockedState;
  const bool layout = FBlockedLayout;
  const bool change = FBlockedChange;
  // Cleared before notifying, since a handler may disable controls again. State goes first so that
  // links are active when the data event arrives, and a layout change already makes them reread
  // the data, so the plain change is not sent as well.
  FBlockedState = FBlockedLayout = FBlockedChange = false;
  if (state) NotifyDataSources(deUpdateState, 0);
  if (layout)
    NotifyDataSources(deLayoutChange, 0);
  else if (change)
    NotifyDataSources(deDataSetChange, 0);
}

TDataSource* TDataSet::GetDataSource() const {
  return nullptr;
}

bool TDataSet::IsLinkedTo(const TDataSource* Source) const {
  // Bounded: a chain made circular elsewhere cannot hold this up.
  const TDataSource* source = GetDataSource();
  for (int step = 0; source != nullptr && step < 1000; ++step) {
    if (source == Source) return true;
    source = source->DataSet() != nullptr ? source->DataSet()->GetDataSource() : nullptr;
  }
  return false;
}

void TDataSet::GetDetailLinkFields(std::vector<TField*>& MasterFields,
                                   std::vector<TField*>& DetailFields) {
  MasterFields.clear();
  DetailFields.clear();
}

void TDataSet::AddDataSource(TDataSource* Source) {
  FDataSources.push_back(Source);
  UpdateBufferCount();
}

void TDataSet::RemoveDataSource(TDataSource* Source) {
  FDataSources.erase(std::remove(FDataSources.begin(), FDataSources.end(), Source),
                     FDataSources.end());
  UpdateBufferCount();
}

void TDataSet::UpdateBufferCount() {
  int count = 1;
  for (const TDataSource* source : FDataSources)
    for (int i = 0; i < source->LinkCount(); ++i)
      count = std::max(count, source->Links(i)->BufferCount());
  // The largest view decides: links of 1, 5 and 3 rows give a window of 5, and without links it is
  // 1.
  if (count != FBufferCount) SetBufferCount(count);
}

void TDataSet::SetBufferCount(int Value) {
  FBufferCount = Value;
  // While closed the number is only kept; OpenDataSet allocates with it.
  if (!FWindow.Allocated()) return;
  FWindow.Resize(Value);
  // A larger window is filled forwards first and then backwards, which matters near the end of the
  // data, where too few records follow. If fetching fails, links are still told, because the
  // window has already been resized.
  if (FState == dsBrowse && FWindow.Count() < FWindow.Capacity() && FWindow.Count() > 0) {
    try {
      GetNextRecords();
      GetPriorRecords();
    } catch (...) {
      DataEvent(deDataSetChange, 0);
      throw;
    }
  }
  DataEvent(deDataSetChange, 0);
}

void TDataSet::SetActiveRecordIndex(int Index) {
  if (FWindow.Count() == 0) return;
  // With 10 records an index of 12 selects 9 and a negative one selects 0.
  FWindow.SetActive(std::clamp(Index, 0, FWindow.Count() - 1));
}

// ---- Hooks with an answer of their own

std::size_t TDataSet::GetRecordBufferSize() {
  return 0;
}

bool TDataSet::InternalBookmarkValid(std::span<const std::uint8_t>) {
  return false;
}

int TDataSet::InternalCompareBookmarks(std::span<const std::uint8_t>,
                                       std::span<const std::uint8_t>) {
  return 0;
}

// An override that does not call this must check required fields itself.
void TDataSet::InternalPost() {
  CheckRequiredFields();
}

void TDataSet::InternalEdit() {}

void TDataSet::InternalCancel() {}

void TDataSet::InternalRefresh() {}

void TDataSet::InternalHandleException() {
  ApplicationHandleException(this);
}

void TDataSet::ClearCalcFields(TRecordBuffer) {}

void TDataSet::InitRecord(TRecordBuffer Buffer) {
  InternalInitRecord(Buffer);
  ClearCalcFields(Buffer);
  SetBookmarkFlag(Buffer, bfInserted);
}

int TDataSet::GetRecordCount() {
  return -1;
}

int TDataSet::GetRecNo() {
  return -1;
}

void TDataSet::SetRecNoValue(int) {}

bool TDataSet::IsSequenced() {
  return true;
}

bool TDataSet::FindRecord(bool, bool) {
  return false;
}

void TDataSet::CloseBlob(TField*) {}

bool TDataSet::GetCurrentRecord(TRecordBuffer) {
  return false;
}

bool TDataSet::Locate(std::u16string_view, const Variant&, TLocateOptions) {
  AbstractError();
}

Variant TDataSet::Lookup(std::u16string_view, const Variant&, std::u16string_view) {
  AbstractError();
}

// ---- Filters

void TDataSet::SetFiltered(bool Value) {
  // A closed dataset only notes the value, to be applied when it opens.
  if (!Active()) {
    FFiltered = Value;
    return;
  }
  // A pending edit is settled under the old filter; if that throws, the filter stays as it was.
  // First then refetches from the start, as the current record may no longer pass. The setters
  // below keep the same order, but only while a filter is in force.
  CheckBrowseMode();
  if (FFiltered == Value) return;
  FFiltered = Value;
  First();
}

void TDataSet::SetFilterOptions(TFilterOptions Value) {
  if (Active() && FFiltered) CheckBrowseMode();
  FFilterOptions = Value;
  if (Active() && FFiltered) First();
}

void TDataSet::SetFilterText(const std::u16string& Value) {
  if (Active() && FFiltered) CheckBrowseMode();
  FFilterText = Value;
  if (Active() && FFiltered) First();
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent Value) {
  if (Active() && FFiltered) CheckBrowseMode();
  FOnFilterRecord = std::move(Value);
  if (Active() && FFiltered) First();
}

bool TDataSet::FilterRecordAccepted(TRecordBuffer Buffer) {
  if (!FOnFilterRecord) return true;
  // During the handler the dataset is in dsFilter and FFilterBuffer is the tested record, not the
  // current one.
  const TStateScope scope(*this, dsFilter, Buffer);
  bool accept = true;
  try {
    FOnFilterRecord(this, accept);
  } catch (...) {
    InternalHandleException();
    // The handler may have refused the record before it failed, so the answer is set again and a
    // failure hides no record.
    accept = true;
  }
  return accept;
}

void TDataSet::SetBlockReadSize(int Value) {
  if (Value > 0) {
    CheckActive();
    CheckBrowseMode();
    FBlockReadSize = Value;
    SetState(dsBlockRead);
  } else {
    FBlockReadSize = 0;
    // Zero or less ends block reading, but leaves any other state alone.
    if (FState == dsBlockRead) SetState(dsBrowse);
  }
}

// ---- Events

#define DATASET_EVENT_HOOK(Hook, Event) \
  void TDataSet::Hook() {               \
    if (Event) Event(this);             \
  }
// Each line defines one hook that calls its event if one is set. DoBeforeClose is written out
// below because it does more.
DATASET_EVENT_HOOK(DoAfterCancel, AfterCancel)
DATASET_EVENT_HOOK(DoAfterClose, AfterClose)
DATASET_EVENT_HOOK(DoAfterDelete, AfterDelete)
DATASET_EVENT_HOOK(DoAfterEdit, AfterEdit)
DATASET_EVENT_HOOK(DoAfterInsert, AfterInsert)
DATASET_EVENT_HOOK(DoAfterOpen, AfterOpen)
DATASET_EVENT_HOOK(DoAfterPost, AfterPost)
DATASET_EVENT_HOOK(DoAfterRefresh, AfterRefresh)
DATASET_EVENT_HOOK(DoBeforeCancel, BeforeCancel)
DATASET_EVENT_HOOK(DoBeforeDelete, BeforeDelete)
DATASET_EVENT_HOOK(DoBeforeEdit, BeforeEdit)
DATASET_EVENT_HOOK(DoBeforeInsert, BeforeInsert)
DATASET_EVENT_HOOK(DoBeforeOpen, BeforeOpen)
DATASET_EVENT_HOOK(DoBeforePost, BeforePost)
DATASET_EVENT_HOOK(DoBeforeRefresh, BeforeRefresh)
DATASET_EVENT_HOOK(DoOnCalcFields, OnCalcFields)
DATASET_EVENT_HOOK(DoOnNewRecord, OnNewRecord)
#undef DATASET_EVENT_HOOK

void TDataSet::DoBeforeClose() {
  if (BeforeClose) BeforeClose(this);
  // The state is read after the event, so a handler can still post the record; only an edit left
  // open is cancelled.
  if (FState == dsEdit || FState == dsInsert || FState == dsSetKey) Cancel();
}

}  // namespace dataset
