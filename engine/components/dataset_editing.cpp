// TMORVATDataSet: new records, edit, post, delete and cancel, each carried
// out by the cursor.

#include <cstring>
#include <vector>

#include "engine/components/dataset.h"

namespace morvat {

using namespace dataset;

void TMORVATDataSet::InternalInitRecord(TRecordBuffer Buffer) {
  FHandle->InitRecord(Buffer);
  std::memset(Buffer + FRecInfoOfs, 0, static_cast<std::size_t>(FRecBufSize - FRecInfoOfs));
}

void TMORVATDataSet::InitRecord(TRecordBuffer Buffer) {
  // The record current as the new one is made: the one a copy takes.
  FNewRecordSource.clear();
  const TRecordBuffer active = ActiveBuffer();
  if (active != nullptr && GetBookmarkFlag(active) == bfCurrent)
    FNewRecordSource.assign(active + FBookmarkOfs, active + FRecBufSize);
  TMORVATBaseDataSet::InitRecord(Buffer);
  SetBookmarkFlag(Buffer, bfInserted);
  SetBufferRecordNumber(Buffer, 0);
}

void TMORVATDataSet::DoOnNewRecord() {
  const TRecordBuffer active = ActiveBuffer();
  bool copied = false;
  if (FCopyOnAppend && active != nullptr && !FNewRecordSource.empty()) {
    CursorPosChanged();
    // A record deleted meanwhile leaves nothing to copy.
    if (FHandle->SetToBookmark(FNewRecordSource.data(), /*NearSet=*/false)) {
      FHandle->CheckError(FHandle->CloneCurrentRecord(active));
      std::memcpy(FOldRecordBuffer.get(), active, static_cast<std::size_t>(FRecordSize));
      copied = true;
    }
  }
  if (!copied) FHandle->ClearRecord(FOldRecordBuffer.get());
  TMORVATBaseDataSet::DoOnNewRecord();
}

void TMORVATDataSet::InternalAddRecord(TRecordBuffer Buffer, bool) {
  FHandle->AppendRecord(Buffer, /*RefreshFilter=*/true, /*SetRecordHash=*/true,
                        /*SkipKeyChecks=*/false, /*SkipAutoInc=*/false, /*CopyRecordNo=*/false);
}

void TMORVATDataSet::InternalEdit() {
  const TRecordBuffer active = ActiveBuffer();
  const auto size = static_cast<std::size_t>(FRecordSize);
  // The read goes into a copy (the cursor compares its hash with the
  // record's): a failed read zeroes the copy, never the record shown.
  std::vector<std::uint8_t> copy(active, active + size);
  const TMORVATErrorCode code = FHandle->GetCurrentRecord(copy.data(), /*LockIt=*/true);
  if (code == 0) {
    std::memcpy(active, copy.data(), size);
    std::memcpy(FOldRecordBuffer.get(), copy.data(), size);
  }
  FHandle->CheckError(code);
}

void TMORVATDataSet::InternalPost() {
  TMORVATBaseDataSet::InternalPost();
  const TRecordBuffer active = ActiveBuffer();
  if (State() == dsEdit) {
    FHandle->ModifyRecord(active, /*UnlockIt=*/true, /*RefreshFilter=*/true,
                          /*SkipKeyChecks=*/false);
  } else {
    FHandle->AppendRecord(active, /*RefreshFilter=*/true, /*SetRecordHash=*/true,
                          /*SkipKeyChecks=*/false, /*SkipAutoInc=*/false,
                          /*CopyRecordNo=*/false);
    FNewRecordSource.clear();
  }
  if (FCachingUpdates) FCachedUpdatesModified = true;
}

void TMORVATDataSet::InternalCancel() {
  try {
    if (State() == dsEdit) FHandle->CancelRecord();
    if (const TRecordBuffer active = ActiveBuffer()) FHandle->CancelAllBlobs(active);
  } catch (...) {
    if (!Destroying()) throw;
  }
  FNewRecordSource.clear();
}

void TMORVATDataSet::DoBeforeDelete() {
  if (const TRecordBuffer active = ActiveBuffer())
    std::memcpy(FOldRecordBuffer.get(), active, static_cast<std::size_t>(FRecordSize));
  TMORVATBaseDataSet::DoBeforeDelete();
}

void TMORVATDataSet::InternalDelete() {
  InternalCancel();
  FHandle->DeleteRecord(ActiveBuffer(), /*RefreshFilter=*/true);
  if (FCachingUpdates) FCachedUpdatesModified = true;
}

}  // namespace morvat
