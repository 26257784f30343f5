// TMORVATDataSet: opening and closing, the record buffers, fetching,
// bookmarks, positions, read sizes and the operations of whole tables.

#include "engine/components/dataset.h"

#include <algorithm>
#include <cstring>

#include "engine/base/byte_order.h"
#include "engine/base/md5.h"
#include "engine/base/run_then_release.h"
#include "engine/components/component_messages.h"
#include "engine/components/engine_text.h"
#include "engine/storage/engine_manager.h"
#include "platform/dataset/errors.h"

namespace morvat {

using namespace dataset;

namespace {

// The information area: the record number, then the bookmark flag.
constexpr std::int32_t RecInfoSize = 8;
constexpr std::int32_t RecInfoFlagOffset = 4;

}  // namespace

TMORVATDataSet::TMORVATDataSet(TComponent* AOwner) : TMORVATBaseDataSet(AOwner) {}

TMORVATDataSet::~TMORVATDataSet() {
  NotifyDestruction();
  try {
    // During destruction virtual calls stop at this class, so the close runs this class's
    // CloseCursor and FreeCursor, not a derived override.
    Close();
  } catch (...) {
    // A dataset that goes cannot report its close.
  }
  // FreeCursor clears FHandle, so a handle still set here means the close failed before reaching
  // it.
  if (FHandle != nullptr) DropCursor();
  try {
    SetUpdateObject(nullptr);
  } catch (...) {
    // The update object's own unlinking failed; the link is gone here.
  }
  FUpdateObject = nullptr;
}

// ---------------------------------------------------------------------------
// Opening and closing

TMORVATCursor* TMORVATDataSet::CreateCursor() {
  // Without an override, OpenCursor turns this null into the CursorNotCreated error.
  return nullptr;
}

void TMORVATDataSet::FreeCursor() {
  // The handle is cleared before the close, so a close that throws leaves no pointer to a deleted
  // cursor, and a second call finds null and returns. A result-set cursor is only unlinked.
  TMORVATCursor* cursor = std::exchange(FHandle, nullptr);
  if (cursor == nullptr || cursor->ResultSet()) return;
  // Freed also when the close fails (the cursor's destructor closes it
  // again, quietly), so that nothing stays open behind a closed dataset.
  const std::unique_ptr<TMORVATCursor> owned(cursor);
  owned->CloseCursor(/*FreeIfTemporary=*/true);
}

void TMORVATDataSet::DropCursor() noexcept {
  try {
    FreeCursor();
  } catch (...) {
    // The failure that ended the open is the one reported.
  }
  // FreeCursor is virtual, and an override may throw before it clears the handle; the dataset must
  // still count as closed, since IsCursorOpen tests this pointer.
  FHandle = nullptr;
}

void TMORVATDataSet::OpenCursor(bool InfoQuery) {
  FHandle = CreateCursor();
  if (FHandle == nullptr) DatabaseError(morvat::messages::CursorNotCreated);
  try {
    TMORVATBaseDataSet::OpenCursor(InfoQuery);
  } catch (...) {
    // The open may have failed after InternalOpen allocated some or all of its buffers. Neither
    // cleanup call can throw, so the exception passed on is the one that ended the open.
    FreeOpenBuffers();
    DropCursor();
    throw;
  }
}

void TMORVATDataSet::CloseCursor() {
  // Streams are detached while the cursor still exists; FreeCursor takes it away further down.
  DetachBlobStreams();
  // A caching dataset closes its own cursor (which frees the copy) and
  // keeps the framework values it parked.
  const bool caching = FCachingUpdates;
  // FreeCursor closes whatever FHandle points to, so the own cursor must be back in place first.
  // The flag was copied above because the release step still needs it after this call.
  if (caching) ReturnToOwnCursor();
  // The arguments stand in reverse order of running: the second, the framework's close with
  // InternalClose, runs first while the cursor is still there, then the first frees the cursor,
  // even when that close throws.
  RunThenRelease(
      [this, caching] {
        FreeCursor();
        if (caching) GiveBackParkedValues();
      },
      [this] { TMORVATBaseDataSet::CloseCursor(); });
}

void TMORVATDataSet::InternalOpen() {
  TMORVATCursor& cursor = *FHandle;
  FRecordSize = cursor.RecordSize();
  FCanModify = !cursor.ReadOnly();
  NoteFieldForms();
  // Marking the definitions as out of date makes Update read them from this cursor instead of
  // keeping those of an earlier open.
  FieldDefs().SetUpdated(false);
  FieldDefs().Update();
  GetIndexInfo();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  ApplyDisplayLabels();
  ApplyFieldOrigins();
  // The layout needs CalcFieldsSize(), which is known only once the fields exist and are bound.
  // The old-record buffer below is sized by the FRecBufSize computed here.
  ComputeBufferLayout();
  FOldRecordBuffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(FRecBufSize));
  // Each of the six key buffers gets a parked twin. A key holds only the record part, without
  // calculated fields, information area or bookmark, and the cursor clears it because blank values
  // depend on its record format.
  for (std::size_t i = 0; i < KeyBufferCount; ++i) {
    for (auto* buffers : {&FKeyBuffers, &FSaveKeyBuffers}) {
      auto key = std::make_unique<TKeyBuffer>();
      key->Record.resize(static_cast<std::size_t>(FRecordSize));
      cursor.ClearRecord(key->Record.data());
      (*buffers)[i] = std::move(key);
    }
  }
  // The read sizes may have been set while the dataset was closed, when their setters could only
  // store them; the new cursor learns them here.
  cursor.SetRecordsToRead(FRemoteReadSize);
  cursor.SetReadAheadRecords(FLocalReadSize);
  CursorOpened();
  // Filter handles belong to one cursor, so a filter text or handler set while closed becomes a
  // cursor filter only now.
  if (Filtered()) ActivateFilters();
  // This comes last, so that the first fetch starts at the first record wherever CursorOpened or
  // the filters left the cursor.
  cursor.SetToBegin();
}

void TMORVATDataSet::InternalClose() {
  // The handles are only forgotten, because the cursor that issued them is freed next. Filtered
  // itself is not touched, so the next InternalOpen makes the filters again.
  FExprFilter = 0;
  FFuncFilter = 0;
  FInternalFiltered = false;
  FreeOpenBuffers();
  FIndexFieldMap.fill(0);
  FCaseInsIndex = false;
  FKeySize = 0;
  FIndexFieldCount = 0;
  FCanModify = false;
  FNewRecordSource.clear();
  ForgetFieldForms();
}

void TMORVATDataSet::FreeOpenBuffers() noexcept {
  FOldRecordBuffer.reset();
  // FKeyBuffer is a plain pointer to one of the key buffers owned by the array, so it must not
  // outlive them.
  FKeyBuffer = nullptr;
  for (std::size_t i = 0; i < KeyBufferCount; ++i) {
    FKeyBuffers[i].reset();
    FSaveKeyBuffers[i].reset();
  }
}

void TMORVATDataSet::ClearFieldDefinitions() {
  FieldDefs().Clear();
}

void TMORVATDataSet::InternalInitFieldDefs() {
  TMORVATCursor& cursor = *FHandle;
  ClearFieldDefinitions();
  FieldDefs().BeginUpdate();
  // The loop in the second argument runs first and EndUpdate after it, so that a definition
  // refused by CheckFieldSize does not leave the definitions in their update state.
  RunThenRelease([this] { FieldDefs().EndUpdate(); },
                 [&] {
                   for (std::int32_t position = 1; position <= cursor.FieldCount(); ++position) {
                     const TMORVATFieldDefinition& definition =
                         cursor.GetFieldDefinitionByPos(position);
                     if (definition.Hidden) continue;
                     TFieldDefinitionValues values = ReadFieldDefinition(definition);
                     if (values.FieldType == ftUnknown) continue;
                     // Sizes come from the table's files: checked before any
                     // field or buffer is made by them.
                     CheckFieldSize(values.FieldType, values.Size);
                     // The number is the cursor's position, not a count of the definitions made:
                     // with position 2 hidden, positions 1 and 3 keep the numbers 1 and 3. The
                     // labels and origins later find their engine field by it.
                     values.FieldNum = position;
                     AddFieldDefinition(values);
                   }
                 });
}

void TMORVATDataSet::CursorOpened() {}

void TMORVATDataSet::GetIndexInfo() {
  // Everything is cleared first, so each early return below leaves a consistent answer of no key
  // fields and key size 0.
  FIndexFieldMap.fill(0);
  FCaseInsIndex = false;
  FIndexFieldCount = 0;
  FKeySize = 0;
  if (FHandle == nullptr || FHandle->ResultSet()) return;
  const std::uint8_t position = FHandle->IndexPos();
  // Physical order (and a cursor on no index) has no keys.
  if (position > TextIndexPos) return;
  const TMORVATIndexDefinition& index = FHandle->GetIndexDefinition(position);
  FCaseInsIndex = index.KeyCaseInsensitive;
  FIndexFieldCount = index.KeyFieldCount;
  FIndexFieldMap = index.KeyFields;
  FKeySize = index.KeySize;
}

void TMORVATDataSet::SetAutoDisplayLabels(bool Value) {
  FAutoDisplayLabels = Value;
  ApplyDisplayLabels();
}

void TMORVATDataSet::ApplyDisplayLabels() {
  // Switching the labels off therefore leaves those already applied as they are.
  if (FHandle == nullptr || !FAutoDisplayLabels) return;
  for (TField* field : Fields()) {
    const TFieldKind kind = field->FieldKind();
    // Calculated and lookup fields have no engine field behind them. Kinds ordered after fkLookup
    // still pass when they carry an engine field number.
    if ((kind != fkData && kind <= fkLookup) || field->FieldNo() < 1) continue;
    const TMORVATFieldDefinition& definition = FHandle->GetFieldDefinition(field->FieldNo());
    if (!definition.Description.Empty())
      field->SetDisplayLabel(FrameworkText(definition.Description.View()));
  }
}

void TMORVATDataSet::ApplyFieldOrigins() {
  if (FHandle == nullptr) return;
  for (TField* field : Fields()) {
    const TFieldKind kind = field->FieldKind();
    if ((kind != fkData && kind <= fkLookup) || field->FieldNo() < 1) continue;
    // Unlike the display label, the origin is overwritten even when the engine's text is empty.
    field->Origin = FrameworkText(FHandle->GetFieldDefinition(field->FieldNo()).FieldOrigin.View());
  }
}

// ---------------------------------------------------------------------------
// Record buffers

void TMORVATDataSet::ComputeBufferLayout() {
  // The buffers the streams work on are about to go.
  DetachBlobStreams();
  FRecordSize = FHandle->RecordSize();
  const std::int32_t bookmarkSize = FHandle->BookmarkSize();
  // For a 100-byte record, 10 bytes of calculated fields and a 4-byte bookmark, the information
  // area starts at 110, its flag is at 114, the bookmark starts at 118 and the buffer takes 122
  // bytes.
  FRecInfoOfs = FRecordSize + CalcFieldsSize();
  FBookmarkOfs = FRecInfoOfs + RecInfoSize;
  FRecBufSize = FBookmarkOfs + bookmarkSize;
  SetBookmarkSize(bookmarkSize);
  // Another order's keys may have the same size.
  BookmarkLayoutChanged();
}

TRecordBuffer TMORVATDataSet::AllocRecordBuffer() {
  // The size is that of the current layout, so ComputeBufferLayout must have run, and buffers made
  // before a layout change do not fit the new one.
  return new std::uint8_t[static_cast<std::size_t>(FRecBufSize)]();
}

void TMORVATDataSet::FreeRecordBuffer(TRecordBuffer& Buffer) {
  delete[] Buffer;
  Buffer = nullptr;
}

std::int32_t TMORVATDataSet::BufferRecordNumber(const std::uint8_t* Buffer) const {
  // The offset is not rounded up: a 101-byte record without calculated fields puts the number at
  // offset 101. It therefore goes through LoadLE and StoreLE, not through a cast pointer.
  return LoadLE<std::int32_t>(Buffer + FRecInfoOfs);
}

void TMORVATDataSet::SetBufferRecordNumber(std::uint8_t* Buffer, std::int32_t Value) const {
  StoreLE<std::int32_t>(Buffer + FRecInfoOfs, Value);
}

TBookmarkFlag TMORVATDataSet::GetBookmarkFlag(TRecordBuffer Buffer) {
  return static_cast<TBookmarkFlag>(Buffer[FRecInfoOfs + RecInfoFlagOffset]);
}

void TMORVATDataSet::SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) {
  Buffer[FRecInfoOfs + RecInfoFlagOffset] = Value;
}

void TMORVATDataSet::GetBookmarkData(TRecordBuffer Buffer, std::span<std::uint8_t> Data) {
  std::memcpy(Data.data(), Buffer + FBookmarkOfs, Data.size());
}

void TMORVATDataSet::SetBookmarkData(TRecordBuffer Buffer, std::span<const std::uint8_t> Data) {
  // The bookmark is the last part of the buffer, so Data must not be longer than the bookmark size
  // or the copy would run past the end.
  std::memcpy(Buffer + FBookmarkOfs, Data.data(), Data.size());
}

void TMORVATDataSet::ClearCalcFields(TRecordBuffer Buffer) {
  std::memset(Buffer + FRecordSize, 0, static_cast<std::size_t>(CalcFieldsSize()));
}

// ---------------------------------------------------------------------------
// Fetching

TGetResult TMORVATDataSet::GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) {
  if (FHandle == nullptr) [[unlikely]]
    return grError;
  TMORVATCursor& cursor = *FHandle;
  TMORVATErrorCode code = 0;
  try {
    // The step forward first, and a record read, laid out straight: a scan
    // fetches that way with every Next.
    if (GetMode == gmNext) [[likely]]
      code = cursor.GetNextRecord(Buffer);
    else if (GetMode == gmPrior)
      code = cursor.GetPriorRecord(Buffer);
    else if (GetMode == gmCurrent)
      code = cursor.GetCurrentRecord(Buffer);
  } catch (const rtl::Exception& E) {
    // Its engine code stands for the read's answer, its message kept.
    code = TMORVATEngineManager::ConvertExceptionToCode(E);
    if (code != 0) return FetchEnded(Buffer, code, E.Message(), DoCheck);
  }
  if (code != 0) [[unlikely]]
    return FetchEnded(Buffer, code, std::string(), DoCheck);
  // The flag written in place: this dataset's own layout, no virtual call.
  Buffer[FRecInfoOfs + RecInfoFlagOffset] = bfCurrent;
  SetBufferRecordNumber(Buffer, cursor.RecordNumber());
  // The flag and record number are already in place, because a calculation handler may ask for
  // RecNo, which GetRecNo reads from the calculation buffer.
  GetCalcFields(Buffer);
  cursor.GetBookmark(Buffer + FBookmarkOfs);
  return grOK;
}

TGetResult TMORVATDataSet::FetchEnded(TRecordBuffer Buffer, TMORVATErrorCode Code,
                                      const std::string& Message, bool DoCheck) {
  TMORVATCursor& cursor = *FHandle;
  switch (Code) {
    case ErrBeginningOfTable:
      SetBufferRecordNumber(Buffer, cursor.RecordNumber());
      return grBOF;
    case ErrEndOfTable:
      SetBufferRecordNumber(Buffer, cursor.RecordNumber());
      return grEOF;
    default:
      if (Code == ErrNoCurrentRecord) SetBufferRecordNumber(Buffer, cursor.RecordNumber());
      // Only real errors reach this check; the two ends of the table return above without raising,
      // even with DoCheck.
      if (DoCheck) cursor.CheckError(Code, Message);
      return grError;
  }
}

int TMORVATDataSet::FillWindow(bool Forward) {
  const auto fill = [&] {
    // The calls must name the base class: unqualified, they would reach the overrides below, which
    // call FillWindow again without end.
    return Forward ? TMORVATBaseDataSet::GetNextRecords() : TMORVATBaseDataSet::GetPriorRecords();
  };
  if (FHandle == nullptr) return fill();
  TMORVATCursor& cursor = *FHandle;
  const std::int32_t recordsToRead = cursor.RecordsToRead();
  // The window's buffers are filled in one call: the cursor may read as
  // many records at once.
  cursor.SetRecordsToRead(std::max<std::int32_t>(BufferCount(), recordsToRead));
  int fetched = 0;
  RunThenRelease([&] { cursor.SetRecordsToRead(recordsToRead); }, [&] { fetched = fill(); });
  return fetched;
}

int TMORVATDataSet::GetNextRecords() {
  return FillWindow(/*Forward=*/true);
}

int TMORVATDataSet::GetPriorRecords() {
  return FillWindow(/*Forward=*/false);
}

bool TMORVATDataSet::GetCurrentRecord(TRecordBuffer Buffer) {
  if (FHandle == nullptr || IsEmpty()) return false;
  if (GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
  // Filling the window moves the cursor away from the active record, so it is put back there
  // before the read. A failed read gives false and raises nothing.
  UpdateCursorPos();
  return FHandle->GetCurrentRecord(Buffer) == 0;
}

void TMORVATDataSet::InternalRefresh() {
  if (FCachingUpdates) {
    RefreshCachedUpdates();
    return;
  }
  FHandle->Refresh();
}

// ---------------------------------------------------------------------------
// Positions and bookmarks

void TMORVATDataSet::InternalFirst() {
  FHandle->SetToBegin();
}

void TMORVATDataSet::InternalLast() {
  FHandle->SetToEnd();
}

void TMORVATDataSet::InternalSetToRecord(TRecordBuffer Buffer) {
  if (GetBookmarkFlag(Buffer) == bfInserted) {
    // A new record stands beside the record that was current when it was
    // made.
    if (!FNewRecordSource.empty())
      FHandle->SetToBookmark(FNewRecordSource.data(), /*NearSet=*/false);
    return;
  }
  FHandle->SetToBookmark(Buffer + FBookmarkOfs, /*NearSet=*/false);
}

bool TMORVATDataSet::InternalBookmarkValid(std::span<const std::uint8_t> Bookmark) {
  if (FHandle == nullptr) return false;
  // The test below moves the cursor itself, so the framework is told first that the cursor may no
  // longer stand on the active record.
  CursorPosChanged();
  return FHandle->SetToBookmark(Bookmark.data(), /*NearSet=*/false);
}

int TMORVATDataSet::InternalCompareBookmarks(std::span<const std::uint8_t> Bookmark1,
                                             std::span<const std::uint8_t> Bookmark2) {
  if (FHandle == nullptr) return 0;
  const int order = FHandle->CompareBookmarks(Bookmark1.data(), Bookmark2.data());
  // The cursor's answer 2 counts as equal here; other answers pass unchanged.
  return order == 2 ? 0 : order;
}

void TMORVATDataSet::InternalGotoBookmark(std::span<const std::uint8_t> Bookmark) {
  // A record deleted since leaves the cursor beside it: that record is not
  // the one asked for.
  if (!FHandle->SetToBookmark(Bookmark.data(), /*NearSet=*/false))
    FHandle->CheckError(ErrRecordNotFound);
}

int TMORVATDataSet::GetRecNo() {
  // While calculated fields are computed, the record in question is in the calculation buffer and
  // need not be the active one. RecordID, SetRecordID and RecordHash choose the same way.
  const TRecordBuffer buffer = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
  return buffer != nullptr ? BufferRecordNumber(buffer) : 0;
}

void TMORVATDataSet::SetRecNoValue(int Value) {
  // Leaving an edit may post it and so change the record number, so this comes before the
  // comparison. Asking for the current number then fires no scroll events.
  CheckBrowseMode();
  if (Value == GetRecNo()) return;
  DoBeforeScroll();
  FHandle->SetToRecordNumber(Value);
  Resync(rmCenter);
  DoAfterScroll();
}

bool TMORVATDataSet::GetIsIndexField(TField* Field) {
  const int fieldNo = Field->FieldNo();
  if (fieldNo < 1) return false;
  // Only the leading entries in use are searched, and the clamp keeps the end within 128 entries
  // whatever count the index definition gave.
  const auto end = FIndexFieldMap.begin() + std::clamp(FIndexFieldCount, 0, 128);
  return std::find(FIndexFieldMap.begin(), end, fieldNo) != end;
}

// ---------------------------------------------------------------------------
// Read sizes

void TMORVATDataSet::SetRemoteReadSize(std::int32_t Value) {
  if (Value <= 0 || Value == FRemoteReadSize) return;
  FRemoteReadSize = Value;
  if (FHandle != nullptr) FHandle->SetRecordsToRead(Value);
}

void TMORVATDataSet::SetLocalReadSize(std::int32_t Value) {
  if (Value <= 0 || Value == FLocalReadSize) return;
  FLocalReadSize = Value;
  if (FHandle != nullptr) FHandle->SetReadAheadRecords(Value);
}

void TMORVATDataSet::SetBlockReadSize(int Value) {
  TMORVATBaseDataSet::SetBlockReadSize(Value);
  // A value of 0 reaches the framework but is ignored by SetRemoteReadSize: after 50 and then 0,
  // the remote read size is still 50.
  SetRemoteReadSize(Value);
}

// ---------------------------------------------------------------------------
// The record's identity, whole tables

std::int32_t TMORVATDataSet::RecordID() {
  CheckActive();
  const TRecordBuffer buffer = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
  return buffer != nullptr ? FHandle->GetRecordID(buffer) : 0;
}

void TMORVATDataSet::SetRecordID(std::int32_t Value) {
  CheckActive();
  const TRecordBuffer buffer = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
  if (buffer != nullptr) FHandle->PutRecordID(buffer, Value);
}

std::u16string TMORVATDataSet::RecordHash() {
  CheckActive();
  const TRecordBuffer buffer = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
  if (buffer == nullptr) return std::u16string();
  return FrameworkText(MD5DigestToHex(FHandle->GetRecordHash(buffer)));
}

void TMORVATDataSet::FlushBuffers() {
  CheckActive();
  if (FHandle == nullptr) return;
  // A shared table's changes are written as they are made; inside a
  // transaction they wait for its end.
  if (FHandle->Exclusive() && !FHandle->InTransaction())
    FHandle->FlushBuffers({.ForceFlush = true});
  // This runs for shared tables and inside transactions too, and covers what has already been
  // handed to the operating system.
  FHandle->FlushOSBuffers();
}

void TMORVATDataSet::ImportTable(const std::u16string&, char16_t, bool, const rtl::TStrings*,
                                 const std::u16string&, const std::u16string&, char16_t) {
  AbstractError();
}

void TMORVATDataSet::ExportTable(const std::u16string&, char16_t, bool, const rtl::TStrings*,
                                 const std::u16string&, const std::u16string&, char16_t) {
  AbstractError();
}

void TMORVATDataSet::LoadFromStream(rtl::TStream&) {
  AbstractError();
}

void TMORVATDataSet::SaveToStream(rtl::TStream&) {
  AbstractError();
}

}  // namespace morvat
