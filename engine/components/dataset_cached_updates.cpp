// Cached updates of the engine datasets: the dataset moves onto its cursor's
// cached-updates cursor (a private copy of the records in the in-memory
// database), edits there, and applies the changes to its own cursor in one
// pass or drops them. The filters, the range and a table's master link are
// parked while it caches and given back on every way out: cancel, apply,
// a failed begin, and a close.

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "engine/base/run_then_release.h"
#include "engine/components/dataset.h"
#include "engine/components/record_dataset.h"
#include "engine/components/table_component.h"
#include "engine/cursor/record_stream.h"
#include "platform/rtl/exceptions.h"

namespace morvat {

using namespace dataset;

void TMORVATDataSet::BeginCachedUpdates() {
  CheckActive();
  if (FCachingUpdates) return;
  TMORVATCursor* own = FHandle;
  // Made and filled before anything moves: a failure here changes nothing.
  TMORVATCursor& cache = own->GetCachedUpdatesCursor();
  cache.SetRecordsToRead(own->RecordsToRead());
  cache.SetReadAheadRecords(own->ReadAheadRecords());
  FCachedHandle = own;
  FHandle = &cache;
  FCachingUpdates = true;
  FCachedUpdatesModified = false;
  bool parked = false;
  try {
    SaveFilterState();
    parked = true;
    CursorPosChanged();
    UpdateCursorPos();
    Resync(0);
  } catch (...) {
    ReturnToOwnCursor();
    if (parked) {
      try {
        RestoreFilterState();
        CursorPosChanged();
        Resync(0);
      } catch (...) {
        // The failure to begin is the one reported.
      }
    }
    throw;
  }
}

void TMORVATDataSet::ReturnToOwnCursor() noexcept {
  if (FCachedHandle != nullptr) FHandle = FCachedHandle;
  FCachedHandle = nullptr;
  FCachingUpdates = false;
  FCachedUpdatesModified = false;
}

void TMORVATDataSet::CancelCachedUpdates() {
  if (!FCachingUpdates) return;
  const TDataSetState state = State();
  if (state == dsEdit || state == dsInsert || state == dsSetKey) Cancel();
  // The copy's filters and range go with the copy; the own cursor's come
  // back with the parked state.
  RunThenRelease(
      [this] {
        ReturnToOwnCursor();
        RestoreFilterState();
        FHandle->Refresh();
        CursorPosChanged();
        UpdateCursorPos();
        Resync(0);
      },
      [this] { SuspendFilters(); });
}

void TMORVATDataSet::ApplyCachedUpdates() {
  if (!FCachingUpdates) return;
  CheckBrowseMode();
  TMORVATCursor& own = *FCachedHandle;
  TMORVATCursor& cache = *FHandle;
  try {
    if (OnCachedUpdateError) {
      own.OnCacheError = [this](TMORVATCursor& Cursor, std::int32_t RecordNumber, std::uint16_t,
                                std::uint8_t* RecordBuffer, std::uint8_t* OldRecordBuffer,
                                const std::exception& E, std::uint8_t OperationType, bool Retrying,
                                std::uint8_t& Response) {
        CacheErrorBridge(Cursor, RecordNumber, RecordBuffer, OldRecordBuffer, E, OperationType,
                         Retrying, Response);
      };
    }
    RunThenRelease(
        [&own, &cache] {
          own.OnCacheError = nullptr;
          // The entries' buffers are gone with the apply: an edit the
          // handler left is dropped without touching them.
          if (auto* record = dynamic_cast<components::TMORVATRecord*>(cache.CallbackRecordObject()))
            record->RecordDataSet().DropEdit();
        },
        [&] {
          try {
            cache.ApplyCachedUpdatesToCursor(own, /*SendErrors=*/true);
          } catch (const rtl::EAbort&) {
            // The handler's uaAbort: the apply ends quietly here.
          }
        });
  } catch (...) {
    try {
      CancelCachedUpdates();
    } catch (...) {
      // The failure of the apply is the one reported.
    }
    if (FCachingUpdates) {
      ReturnToOwnCursor();
      GiveBackParkedValues();
    }
    throw;
  }
  CancelCachedUpdates();
}

void TMORVATDataSet::CacheErrorBridge(TMORVATCursor& Cursor, std::int32_t RecordNumber,
                                      std::uint8_t* RecordBuffer, std::uint8_t* OldRecordBuffer,
                                      const std::exception& E, std::uint8_t OperationType,
                                      bool Retrying, std::uint8_t& Response) {
  Response = CacheResponseFail;
  if (!OnCachedUpdateError) return;
  // The copy's cursor keeps the wrapper that shows the record.
  TMORVATCursor& cache = *FHandle;
  auto* record = dynamic_cast<components::TMORVATRecord*>(cache.CallbackRecordObject());
  if (record == nullptr) {
    auto made = std::make_unique<components::TMORVATRecord>();
    record = made.get();
    cache.SetCallbackRecordObject(std::move(made));
  }
  if (!Retrying) {
    // The old record's BLOBs are read through copies of their own, which
    // the cursor frees once the handler has answered. Both buffers are the
    // applying cursor's, with its layout and its BLOB handles: the wrapper
    // reads them through that cursor, not through the copy's. Binding drops
    // an edit left from the entry before without touching its buffers.
    if (Cursor.BlobFieldCount() > 0) Cursor.CreateBlobCopies(OldRecordBuffer);
    record->BindRecord(&Cursor, RecordNumber, RecordBuffer, OldRecordBuffer,
                       /*PhysicalFields=*/false);
    record->EditRecord();
  }
  TUpdateAction action = uaFail;
  OnCachedUpdateError(this, record, E, static_cast<TUpdateType>(OperationType), action);
  switch (action) {
    case uaFail:
      Response = CacheResponseFail;
      break;
    case uaAbort:
      Response = CacheResponseAbort;
      break;
    case uaRetry:
      Response = CacheResponseRetry;
      break;
    case uaSkip:
    case uaApplied:
      Response = 3;
      break;
    default:
      Response = CacheResponseFail;
      break;
  }
}

void TMORVATDataSet::RefreshCachedUpdates() {
  FCachedUpdatesModified = false;
  FCachedHandle->Refresh();
  // The refill makes the copy's table anew: its filters and range are gone,
  // so the handles that named them are dropped, not asked about.
  FExprFilter = 0;
  FFuncFilter = 0;
  FFilterExecutionTime = 0;
  // The refill selects the own cursor's index in the copy; the dataset may
  // have chosen another one while caching.
  const std::string index = FHandle->IndexName();
  FCachedHandle->GetCachedUpdatesCursor();
  if (FHandle->IndexName() != index) FHandle->SetIndexName(index);
  if (Filtered() || FInternalFiltered) ActivateFilters();
  for (std::size_t i = 3; i <= 4; ++i)
    if (FKeyBuffers[i] != nullptr) ClearKeyBuffer(*FKeyBuffers[i]);
  ApplyRangeBuffers();
  CursorPosChanged();
  UpdateCursorPos();
}

void TMORVATDataSet::GiveBackParkedValues() {
  FExprFilter = 0;
  FFuncFilter = 0;
  FInternalFiltered = false;
  FFilterExecutionTime = 0;
  StoreFilterText(FSaveFilterText, FSaveFilterOptions);
  StoreOnFilterRecord(std::exchange(FSaveOnFilterRecord, nullptr));
  StoreFiltered(FSaveFiltered);
  FSaveFilterText.clear();
  FSaveExprFilter = 0;
  FSaveFuncFilter = 0;
}

// ---------------------------------------------------------------------------
// The table's master link, parked while caching

void TMORVATTable::GiveBackParkedValues() {
  TMORVATDBDataSet::GiveBackParkedValues();
  // The link is put back quietly: the dataset is closing, and its range
  // goes with its cursor.
  auto change = std::exchange(FMasterLink.OnMasterChange, nullptr);
  auto disable = std::exchange(FMasterLink.OnMasterDisable, nullptr);
  RunThenRelease(
      [&] {
        FMasterLink.OnMasterChange = std::move(change);
        FMasterLink.OnMasterDisable = std::move(disable);
      },
      [&] {
        TDataSource* source = std::exchange(FSaveMasterSource, nullptr);
        FMasterLink.SetFieldNames(std::exchange(FSaveMasterFields, {}));
        FMasterLink.SetDataSource(source);
      });
}

void TMORVATTable::Notification(TComponent* AComponent, TOperation Operation) {
  TMORVATDBDataSet::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent != nullptr && AComponent == FSaveMasterSource)
    FSaveMasterSource = nullptr;
}

}  // namespace morvat
