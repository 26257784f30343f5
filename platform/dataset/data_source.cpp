/*
 * Carries a dataset's events to the views and detail datasets that follow it. An event enters at
 * the source's DataEvent, goes to the links first and then to the source's own handlers; each link
 * turns it into one of its virtual hooks. Source and link both cache the last state they saw and
 * call out only when it differs, so repeated state events are harmless. A master link uses the
 * same hooks to tell a detail dataset when to refetch or to stop following.
 */
#include "platform/dataset/data_source.h"

#include <algorithm>
#include <unordered_set>

#include "platform/dataset/dataset.h"

namespace dataset {

// ---- TDataSource

TDataSource::TDataSource(TComponent* AOwner) : TComponent(AOwner) {}

// The dataset is let go while the links are still attached, so that they hear of the change to
// inactive. Clearing their back pointers first would leave them believing they are active.
TDataSource::~TDataSource() {
  NotifyDestruction();
  SetDataSet(nullptr);
  for (TDataLink* link : FDataLinks)
    link->FDataSource = nullptr;
  FDataLinks.clear();
}

void TDataSource::SetDataSet(TDataSet* Value) {
  if (Value == FDataSet) return;
  // Checked before anything is changed, so a refused dataset leaves the present one in place.
  if (Value != nullptr && Value->IsLinkedTo(this)) DatabaseError(messages::CircularDataLink, this);
  if (FDataSet != nullptr) FDataSet->RemoveDataSource(this);
  FDataSet = Value;
  // Joining the dataset sizes its window for the links' views before UpdateState activates them
  // and they compute their ranges.
  if (FDataSet != nullptr) FDataSet->AddDataSource(this);
  UpdateState();
}

// Called by a dataset that is being destroyed; it is not asked to remove this source, since it
// clears its own list.
void TDataSource::DataSetGone() {
  FDataSet = nullptr;
  UpdateState();
}

void TDataSource::SetEnabled(bool Value) {
  if (Value == FEnabled) return;
  FEnabled = Value;
  UpdateState();
}

TDataSetState TDataSource::State() const {
  return FDataSet != nullptr && FEnabled ? FDataSet->State() : dsInactive;
}

void TDataSource::Edit() {
  if (AutoEdit && FDataSet != nullptr && FDataSet->State() == dsBrowse) FDataSet->Edit();
}

bool TDataSource::IsLinkedTo(const TDataSet* DataSet) const {
  // Each dataset follows at most one source, so the walk is a path; the
  // datasets it passed stop it at a cycle, however long the chain.
  std::unordered_set<const TDataSet*> visited;
  for (const TDataSource* source = this; source != nullptr;) {
    const TDataSet* dataSet = source->FDataSet;
    if (dataSet == nullptr) return false;
    if (dataSet == DataSet) return true;
    if (!visited.insert(dataSet).second) return false;
    source = dataSet->GetDataSource();
  }
  return false;
}

void TDataSource::UpdateState() {
  const TDataSetState state = State();
  if (state != FState) {
    FState = state;
    NotifyLinks(deUpdateState, 0);
    if (OnStateChange) OnStateChange(this);
  }
}

void TDataSource::NotifyLinks(TDataEvent Event, std::intptr_t Info) {
  // A hook may add or remove links, so the loop runs over a copy. A link that has left the real
  // list, perhaps by being destroyed, is only compared by address and not called; one added
  // meanwhile does not get this event.
  const std::vector<TDataLink*> links = FDataLinks;
  for (TDataLink* link : links)
    if (std::find(FDataLinks.begin(), FDataLinks.end(), link) != FDataLinks.end())
      link->DataEvent(Event, Info);
}

void TDataSource::DataEvent(TDataEvent Event, std::intptr_t Info) {
  if (Event == deUpdateState) {
    UpdateState();
    return;
  }
  // FState is the cached state, so a disabled source drops every event but deUpdateState.
  if (FState == dsInactive) return;
  NotifyLinks(Event, Info);
  switch (Event) {
    case deFieldChange:
    case deRecordChange:
      if (OnDataChange) OnDataChange(this, reinterpret_cast<TField*>(Info));
      break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
      if (OnDataChange) OnDataChange(this, nullptr);
      break;
    case deUpdateRecord:
      if (OnUpdateData) OnUpdateData(this);
      break;
    default:
      break;
  }
}

void TDataSource::AddDataLink(TDataLink* Link) {
  FDataLinks.push_back(Link);
  Link->FDataSource = this;
  // The link is already in the list, so the window can grow to its BufferCount before UpdateState
  // makes it active and places its view.
  if (FDataSet != nullptr) FDataSet->UpdateBufferCount();
  Link->UpdateState();
}

void TDataSource::RemoveDataLink(TDataLink* Link) {
  FDataLinks.erase(std::remove(FDataLinks.begin(), FDataLinks.end(), Link), FDataLinks.end());
  Link->FDataSource = nullptr;
  if (FDataSet != nullptr) FDataSet->UpdateBufferCount();
  // With the back pointer gone the state reads as dsInactive, so an active link gets ActiveChanged
  // here.
  Link->UpdateState();
}

// ---- TDataLink

TDataLink::TDataLink() = default;

TDataLink::~TDataLink() {
  if (FDataSource != nullptr) {
    // Unlinked without the hooks of a link that is going.
    TDataSource* source = FDataSource;
    source->FDataLinks.erase(
        std::remove(source->FDataLinks.begin(), source->FDataLinks.end(), this),
        source->FDataLinks.end());
    FDataSource = nullptr;
    // The window may now shrink to the largest view that remains.
    if (source->FDataSet != nullptr) source->FDataSet->UpdateBufferCount();
  }
}

void TDataLink::SetDataSource(TDataSource* Value) {
  if (Value == FDataSource) return;
  if (DataSourceFixed) DatabaseError(messages::DataSourceFixed);
  if (FDataSource != nullptr) FDataSource->RemoveDataLink(this);
  if (Value != nullptr) Value->AddDataLink(this);
}

TDataSet* TDataLink::DataSet() const {
  return FDataSource != nullptr ? FDataSource->DataSet() : nullptr;
}

void TDataLink::SetReadOnly(bool Value) {
  if (Value == FReadOnly) return;
  FReadOnly = Value;
  UpdateState();
}

int TDataLink::ActiveRecord() const {
  const TDataSet* dataSet = DataSet();
  // With the window's current record at index 7 and the view starting at index 5, the row is 2.
  return dataSet != nullptr && FActive ? dataSet->ActiveRecordIndex() - FFirstRecord : 0;
}

void TDataLink::SetActiveRecord(int Value) {
  TDataSet* dataSet = DataSet();
  if (dataSet != nullptr && FActive) dataSet->SetActiveRecordIndex(FFirstRecord + Value);
}

void TDataLink::SetBufferCount(int Value) {
  Value = std::max(1, Value);
  if (Value == FBufferCount) return;
  FBufferCount = Value;
  if (TDataSet* dataSet = DataSet()) dataSet->UpdateBufferCount();
  UpdateRange();
}

int TDataLink::RecordCount() const {
  const TDataSet* dataSet = DataSet();
  if (dataSet == nullptr || !FActive) return 0;
  return std::clamp(dataSet->WindowRecordCount() - FFirstRecord, 0, FBufferCount);
}

bool TDataLink::Edit() {
  if (FDataSource != nullptr && !FEditing && !FReadOnly) FDataSource->Edit();
  // FEditing changes only in UpdateState, when the dataset's new state comes back as an event; a
  // dataset that did not enter an edit state therefore gives False.
  return FEditing;
}

void TDataLink::UpdateRecord() {
  // DataEvent holds back RecordChanged while this is set. It must be cleared on the failing path
  // too, or the control would stop showing field changes.
  FUpdating = true;
  try {
    UpdateData();
  } catch (...) {
    FUpdating = false;
    throw;
  }
  FUpdating = false;
}

void TDataLink::UpdateState() {
  const TDataSetState state = FDataSource != nullptr ? FDataSource->State() : dsInactive;
  const bool active = state != dsInactive;
  // Activity is settled before editing, because editing requires an active link. A newly active
  // link starts its view at the top and then moves it to the current record before the hook runs.
  if (active != FActive) {
    FActive = active;
    FFirstRecord = 0;
    if (active) UpdateRange();
    ActiveChanged();
  }
  const bool editing =
      FActive && !FReadOnly && (state == dsEdit || state == dsInsert || state == dsSetKey);
  if (editing != FEditing) {
    FEditing = editing;
    EditingChanged();
  }
}

int TDataLink::UpdateRange() {
  const TDataSet* dataSet = DataSet();
  if (dataSet == nullptr || !FActive) return 0;
  // Moves the view no further than needed. With 5 rows from index 0, 10 records and the current
  // one at 7, the first row becomes 7 - 5 + 1 = 3 and the result is 3. With the first row at 8 and
  // the current record at 9, the limit 10 - 5 pulls it back to 5 and the result is -3.
  const int old = FFirstRecord;
  const int active = dataSet->ActiveRecordIndex();
  const int count = dataSet->WindowRecordCount();
  if (active < FFirstRecord) FFirstRecord = active;
  if (active >= FFirstRecord + FBufferCount) FFirstRecord = active - FBufferCount + 1;
  // Rows that the window can fill are not left empty at the end.
  FFirstRecord = std::max(0, std::min(FFirstRecord, std::max(0, count - FBufferCount)));
  if (active < FFirstRecord) FFirstRecord = active;
  return FFirstRecord - old;
}

void TDataLink::DataEvent(TDataEvent Event, std::intptr_t Info) {
  if (Event == deUpdateState) {
    UpdateState();
    return;
  }
  if (!FActive) return;
  switch (Event) {
    case deFieldChange:
    case deRecordChange:
      if (!FUpdating) RecordChanged(reinterpret_cast<TField*>(Info));
      break;
    case deDataSetChange:
      UpdateRange();
      DataSetChanged();
      break;
    case deDataSetScroll: {
      // The same records keep their rows; the view then follows the
      // current record.
      FFirstRecord -= static_cast<int>(Info);
      // Take 3 rows from index 7 in a window of 10 with the last record current. Info 1 puts the
      // first row at 6; if index 9 is still current, UpdateRange returns it to 7 and reports that
      // the view moved by 1.
      DataSetScrolled(UpdateRange());
      break;
    }
    case deLayoutChange:
      UpdateRange();
      LayoutChanged();
      break;
    case deUpdateRecord:
      UpdateRecord();
      break;
    case deCheckBrowseMode:
      CheckBrowseMode();
      break;
    case deFocusControl:
      FocusControl(reinterpret_cast<TField*>(Info));
      break;
    default:
      break;
  }
}

void TDataLink::ActiveChanged() {}
void TDataLink::CheckBrowseMode() {}
// The defaults form a chain from layout or scroll to DataSetChanged to RecordChanged(nullptr), so
// a link that overrides only RecordChanged still hears of them.
void TDataLink::DataSetChanged() {
  RecordChanged(nullptr);
}
void TDataLink::DataSetScrolled(int) {
  DataSetChanged();
}
void TDataLink::EditingChanged() {}
void TDataLink::FocusControl(TField*) {}
void TDataLink::LayoutChanged() {
  DataSetChanged();
}
void TDataLink::RecordChanged(TField*) {}
void TDataLink::UpdateData() {}
TDataSet* TDataLink::GetDetailDataSet() const {
  return nullptr;
}

TDetailDataLink::~TDetailDataLink() = default;

// ---- TMasterDataLink

TMasterDataLink::TMasterDataLink(TDataSet* DataSet) : FDataSet(DataSet) {}

TMasterDataLink::~TMasterDataLink() = default;

void TMasterDataLink::SetFieldNames(const std::u16string& Value) {
  if (Value == FFieldNames) return;
  FFieldNames = Value;
  ActiveChanged();
}

// DataSet() is the master and FDataSet the detail. The field pointers are resolved anew because
// they may belong to a closed or changed master, and a failed lookup leaves none behind. An open
// detail is then told to follow, or to stop when the master is inactive or no field is named.
void TMasterDataLink::ActiveChanged() {
  FFields.clear();
  if (Active() && DataSet() != nullptr) {
    try {
      DataSet()->GetFieldList(FFields, FFieldNames);
    } catch (...) {
      FFields.clear();
      throw;
    }
  }
  if (FDataSet != nullptr && FDataSet->Active() && !FDataSet->Destroying()) {
    if (Active() && !FFields.empty()) {
      if (OnMasterChange) OnMasterChange(this);
    } else if (OnMasterDisable) {
      OnMasterDisable(this);
    }
  }
}

void TMasterDataLink::CheckBrowseMode() {
  if (FDataSet != nullptr && FDataSet->Active()) FDataSet->CheckBrowseMode();
}

void TMasterDataLink::DataSetChanged() {
  RecordChanged(nullptr);
}

void TMasterDataLink::DataSetScrolled(int) {
  RecordChanged(nullptr);
}

void TMasterDataLink::LayoutChanged() {
  ActiveChanged();
}

void TMasterDataLink::RecordChanged(TField* Field) {
  if (FDataSet == nullptr || !FDataSet->Active() || FFields.empty() || !OnMasterChange) return;
  // A null field means that the whole record may have changed, so it passes; a single field counts
  // only if the detail follows it.
  if (Field != nullptr && std::find(FFields.begin(), FFields.end(), Field) == FFields.end()) return;
  OnMasterChange(this);
}

}  // namespace dataset
