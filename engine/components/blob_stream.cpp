// The BLOB stream of the engine datasets.

#include "engine/components/blob_stream.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "engine/base/byte_order.h"
#include "engine/components/base_dataset.h"
#include "engine/components/dataset.h"
#include "engine/cursor/cursor.h"
#include "platform/dataset/dataset.h"

namespace morvat {

using namespace dataset;

namespace {

// Positions and counts are handed to the cursor as 32-bit signed integers, so 2147483647 is the
// highest usable value.
constexpr std::int64_t MaxBlobPosition = std::numeric_limits<std::int32_t>::max();

// In these states the constructor opens a handle even for a modified field, and the destructor
// frees it again.
bool PassingBufferState(TDataSetState State) {
  return State == dsFilter || State == dsOldValue;
}

}  // namespace

// ---------------------------------------------------------------------------
// The dataset's side

std::unique_ptr<rtl::TStream> TMORVATBaseDataSet::CreateBlobStream(TField* Field,
                                                                   TBlobStreamMode Mode) {
  return std::make_unique<TMORVATBlobStream>(Field, Mode);
}

void TMORVATBaseDataSet::DetachBlobStreams() noexcept {
  // Each stream leaves the list as it is detached.
  while (!FBlobStreams.empty())
    FBlobStreams.back()->Detach();
}

// ---------------------------------------------------------------------------
// The stream

TMORVATBlobStream::TMORVATBlobStream(TField* Field, TBlobStreamMode Mode) {
  FField = dynamic_cast<TBlobField*>(Field);
  FDataSet = Field != nullptr ? dynamic_cast<TMORVATBaseDataSet*>(Field->DataSet()) : nullptr;
  if (FField == nullptr || FDataSet == nullptr) InvalidCast();
  FFieldNo = Field->FieldNo();
  FPhysical = FDataSet->FPhysicalFields;
  TRecordBuffer buffer = nullptr;
  std::size_t size = 0;
  // Without a record buffer the stream still exists but stays inert: it is not registered, and
  // reads and writes return 0.
  if (!FDataSet->GetActiveRecordBuffer(buffer, size) || buffer == nullptr) {
    FDataSet = nullptr;
    return;
  }
  FBuffer = buffer;
  TMORVATCursor* cursor = FDataSet->Handle();
  if (cursor == nullptr) {
    FDataSet = nullptr;
    return;
  }
  const TDataSetState state = FDataSet->State();
  FPassingBuffer = PassingBufferState(state);
  FNeedHandle = FField->Modified() && !cursor->ValidBlobHandle(FFieldNo, FBuffer, FPhysical);
  // A modified field whose record already has a valid handle skips this block and shares that
  // handle, so the stream sees the pending value. FOwnHandle is set only in here, after OpenBlob
  // has succeeded.
  if (FPassingBuffer || !FField->Modified() || FNeedHandle) {
    std::uint8_t mode = BlobOpenRead;
    if (Mode != bmRead) {
      if (FField->ReadOnly())
        DatabaseErrorFmt(dataset::messages::FieldReadOnly, {MessageText(FField->DisplayName())},
                         FDataSet);
      mode = BlobOpenWrite;
      if (state != dsEdit && state != dsInsert && state != dsSetKey) {
        // Only the record dataset of a trigger reads where it cannot write.
        if (dynamic_cast<TMORVATDataSet*>(FDataSet) != nullptr)
          DatabaseError(dataset::messages::NotEditing, FDataSet);
        mode = BlobOpenRead;
        // Changing Mode as well keeps a bmWrite request from reaching the truncation below.
        Mode = bmRead;
      }
    }
    cursor->OpenBlob(FFieldNo, FBuffer, mode, FPhysical);
    FOwnHandle = true;
  }
  // Must be set before Truncate is called, because Cursor() returns null until then and nothing
  // would be cut.
  FOpened = true;
  FDataSet->FBlobStreams.push_back(this);
  // Write mode starts from an empty value. Truncate also sets FModified, so the field counts as
  // changed even if nothing is written afterwards.
  if (Mode == bmWrite) {
    try {
      Truncate();
    } catch (...) {
      // The stream is never handed out: nothing stays open behind it.
      Detach();
      // The destructor does not run when a constructor throws, so the handle has to be released
      // here.
      if (FOwnHandle) cursor->FreeBlob(FFieldNo, FBuffer, FPhysical);
      throw;
    }
  }
}

TMORVATBlobStream::~TMORVATBlobStream() {
  if (FDataSet == nullptr) return;
  TMORVATBaseDataSet* dataSet = FDataSet;
  TMORVATCursor* cursor = Cursor();
  // Detach clears FDataSet, which Cursor() depends on; that is why the dataset and the cursor are
  // fetched first.
  Detach();
  if (cursor == nullptr) return;
  try {
    // A later stream on this field sees the flag and picks up the pending handle instead of
    // opening the stored value.
    if (FModified) FField->SetModified(true);
    // A changed value stays pending in the record under its handle; only a
    // handle taken to read, or on a passing buffer, goes again.
    if (FOwnHandle && (FPassingBuffer || !FModified))
      cursor->FreeBlob(FFieldNo, FBuffer, FPhysical);
  } catch (...) {
    dataSet->InternalHandleException();
  }
  // The change is announced after the handle is settled, and in its own try block, so an exception
  // handled above does not by itself suppress the event.
  if (!FModified) return;
  try {
    dataSet->DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(FField));
  } catch (...) {
    dataSet->InternalHandleException();
  }
}

void TMORVATBlobStream::Detach() noexcept {
  // A second call does nothing. The BLOB handle is not freed here; that is left to the callers.
  if (FDataSet == nullptr) return;
  auto& streams = FDataSet->FBlobStreams;
  streams.erase(std::remove(streams.begin(), streams.end(), this), streams.end());
  FDataSet = nullptr;
}

TMORVATCursor* TMORVATBlobStream::Cursor() const {
  // Asked afresh for each operation, so a stream whose dataset has let go of it gets null and does
  // nothing.
  if (!FOpened || FDataSet == nullptr) return nullptr;
  return FDataSet->Handle();
}

bool TMORVATBlobStream::Writable() const {
  TMORVATCursor* cursor = Cursor();
  if (cursor == nullptr || !cursor->ValidBlobHandle(FFieldNo, FBuffer, FPhysical)) return false;
  // The field holds minus the handle of its open buffer after the not-null
  // byte.
  const TMORVATFieldDefinition& field = FPhysical ? cursor->GetPhysicalFieldDefinition(FFieldNo)
                                                  : cursor->GetFieldDefinition(FFieldNo);
  // The 1 skips the not-null byte. A stored -7 refers to open buffer 7; zero or more means no open
  // buffer, so the stream is not writable.
  const std::int32_t reference = LoadLE<std::int32_t>(FBuffer + field.Offset + 1);
  return reference < 0 && cursor->FindBlobBuffer(-reference).OpenMode() == BlobOpenWrite;
}

std::int64_t TMORVATBlobStream::Read(void* Buffer, std::int64_t Count) {
  TMORVATCursor* cursor = Cursor();
  if (cursor == nullptr || Count <= 0) return 0;
  const auto count = static_cast<std::int32_t>(std::min(Count, MaxBlobPosition));
  const std::int32_t read = cursor->GetBlob(FFieldNo, FBuffer, static_cast<std::int32_t>(FPosition),
                                            Buffer, count, FPhysical);
  // The position moves by what the cursor delivered, which may be less than was asked for.
  FPosition += read;
  return read;
}

std::int64_t TMORVATBlobStream::Write(const void* Buffer, std::int64_t Count) {
  TMORVATCursor* cursor = Cursor();
  if (cursor == nullptr || Count <= 0 || !Writable()) return 0;
  // Subtracting avoids an overflow in the sum: at position 2147483000 there is room for 647 bytes,
  // and a Count of 648 raises.
  if (Count > MaxBlobPosition - FPosition) throw rtl::EStreamError("Invalid stream size");
  const auto count = static_cast<std::int32_t>(Count);
  cursor->PutBlob(FFieldNo, FBuffer, static_cast<std::int32_t>(FPosition), Buffer, count,
                  FPhysical);
  FPosition += count;
  // Set only after PutBlob has returned, so a write that throws does not mark the field as
  // changed.
  FModified = true;
  return count;
}

std::int64_t TMORVATBlobStream::Seek(std::int64_t Offset, rtl::TSeekOrigin Origin) {
  std::int64_t base = 0;
  if (Origin == rtl::soCurrent)
    base = FPosition;
  else if (Origin == rtl::soEnd)
    base = Size();
  const std::int64_t target = SeekTarget(base, Offset);
  // Checked before FPosition is assigned, so a refused seek leaves the position where it was. The
  // BLOB's current size is no limit here.
  if (target > MaxBlobPosition) throw rtl::EStreamError("Invalid stream position");
  FPosition = target;
  return FPosition;
}

std::int64_t TMORVATBlobStream::Size() {
  TMORVATCursor* cursor = Cursor();
  if (cursor == nullptr) return 0;
  return cursor->GetBlobSize(FFieldNo, FBuffer, FPhysical);
}

void TMORVATBlobStream::SetSize(std::int64_t NewSize) {
  // The range is checked first, so a bad size raises even on a detached or read-only stream.
  if (NewSize < 0 || NewSize > MaxBlobPosition) throw rtl::EStreamError("Invalid stream size");
  TMORVATCursor* cursor = Cursor();
  if (cursor == nullptr || !Writable()) return;
  // An unchanged size returns early and causes no change event.
  if (NewSize == cursor->GetBlobSize(FFieldNo, FBuffer, FPhysical)) return;
  cursor->TruncateBlob(FFieldNo, FBuffer, static_cast<std::int32_t>(NewSize), FPhysical);
  FModified = true;
}

void TMORVATBlobStream::Truncate() {
  TMORVATCursor* cursor = Cursor();
  if (cursor == nullptr || !Writable()) return;
  // Cuts at the current position. Unlike SetSize, it marks the field as changed even when the
  // length stays the same.
  cursor->TruncateBlob(FFieldNo, FBuffer, static_cast<std::int32_t>(FPosition), FPhysical);
  FModified = true;
}

}  // namespace morvat
