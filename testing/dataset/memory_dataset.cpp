/*
 * Serves a dataset out of an in-memory record store. An integer cursor marks the place in the
 * store; GetRecord steps it past records that the master link or the filter refuses and copies the
 * one it reaches into a buffer. The buffer's tail keeps the record's ID, which finds the record
 * again after others were inserted or removed. Field writes change the buffer alone until
 * InternalPost hands it to the store, while BLOB bytes enter the store when their stream is
 * destroyed. Filter, master and key tests read a record by putting the dataset in dsFilter over it
 * for a moment.
 */
#include "testing/dataset/memory_dataset.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/streams.h"
#include "platform/rtl/unicode_text.h"

namespace mtest {

using namespace dataset;

namespace {

// Copies byte by byte because the numbers lie at any offset in a record, often right after a
// one-byte flag, where a direct 32-bit read could be misaligned.
std::uint32_t LoadU32(const std::uint8_t* At) {
  std::uint32_t value;
  std::memcpy(&value, At, sizeof value);
  return value;
}

void StoreU32(std::uint8_t* At, std::uint32_t Value) {
  std::memcpy(At, &Value, sizeof Value);
}

}  // namespace

// ---- The BLOB stream

// A stream over the BLOB of one field of one record buffer. It notes the
// buffer's generation when made and checks it on every call: once the buffer
// holds another record (or is freed), every call raises and the destructor
// writes nothing.
class TMemoryBlobStream : public rtl::TStream {
 public:
  TMemoryBlobStream(TMemoryDataSet& DataSet, TField& Field, TBlobStreamMode Mode)
      : FDataSet(DataSet), FField(Field) {
    std::size_t size = 0;
    // Without an active record the stream stays unopened: Read and Write then answer 0 and the
    // destructor stores nothing.
    if (!FDataSet.GetActiveRecordBuffer(FBuffer, size)) return;
    if (Mode != bmRead) {
      const TDataSetState state = FDataSet.State();
      if (state != dsEdit && state != dsInsert) DatabaseError(messages::NotEditing, &FDataSet);
      if (Field.ReadOnly())
        DatabaseErrorFmt(messages::FieldReadOnly, {MessageText(Field.DisplayName())}, &FDataSet);
    }
    FGeneration = FDataSet.RecordBufferGeneration(FBuffer);
    const int column = Field.FieldNo() - 1;
    const std::uint8_t* slot = FBuffer + FDataSet.FStore->Offset(column);
    // A BLOB's slot is five bytes: a not-null byte, then the 4-byte number under which the store
    // keeps the bytes. The stream works on its own copy of them.
    if (slot[0] != 0) FBytes = FDataSet.FStore->Blob(LoadU32(slot + 1));
    FOpened = true;
    // bmWrite starts empty and counts as modified at once, so a stream that is opened and
    // destroyed without a write clears the field. The other modes keep the bytes that were there.
    if (Mode == bmWrite) {
      FBytes.clear();
      FModified = true;
    }
  }

  // This is where a change takes effect: the new bytes go into the store and their number into the
  // record buffer. Empty content leaves the slot zeroed, which reads as null. An exception must
  // not leave a destructor, so it goes to the application's handler instead.
  ~TMemoryBlobStream() override {
    if (!FOpened || !FModified || !BufferValid()) return;
    try {
      std::uint8_t* slot = FBuffer + FDataSet.FStore->Offset(FField.FieldNo() - 1);
      std::memset(slot, 0, 5);
      if (!FBytes.empty()) {
        slot[0] = 1;
        StoreU32(slot + 1, FDataSet.FStore->AddBlob(FBytes));
      }
      FDataSet.DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(&FField));
    } catch (...) {
      ApplicationHandleException(&FDataSet);
    }
  }

  std::int64_t Read(void* Buffer, std::int64_t Count) override {
    Check();
    if (!FOpened || Count <= 0 || FPosition >= Size()) return 0;
    const std::int64_t n = std::min(Count, Size() - FPosition);
    std::memcpy(Buffer, FBytes.data() + FPosition, static_cast<std::size_t>(n));
    FPosition += n;
    return n;
  }

  std::int64_t Write(const void* Buffer, std::int64_t Count) override {
    Check();
    if (!FOpened || Count <= 0) return 0;
    std::int64_t end = 0;
    // The overflow test comes first, since a wrapped sum could pass the size test. An end of
    // exactly 2^31 bytes is still accepted.
    if (__builtin_add_overflow(FPosition, Count, &end) || end > (std::int64_t{1} << 31))
      throw rtl::EStreamError("Stream write error");
    // When the position lies past the end, the gap is filled with zeros: with 3 bytes, position 5
    // and 2 bytes to write, the size becomes 7 and bytes 3 and 4 are zero.
    if (end > Size()) FBytes.resize(static_cast<std::size_t>(end));
    std::memcpy(FBytes.data() + FPosition, Buffer, static_cast<std::size_t>(Count));
    FPosition = end;
    FModified = true;
    return Count;
  }

  std::int64_t Seek(std::int64_t Offset, rtl::TSeekOrigin Origin) override {
    Check();
    const std::int64_t base =
        Origin == rtl::soBeginning ? 0 : (Origin == rtl::soCurrent ? FPosition : Size());
    FPosition = SeekTarget(base, Offset);
    return FPosition;
  }

  std::int64_t Size() override { return static_cast<std::int64_t>(FBytes.size()); }

  // Growing adds zero bytes. The position stays where it was, so after shrinking it may lie past
  // the end, where Read answers 0. Setting the size it already has does not mark the stream
  // modified.
  void SetSize(std::int64_t NewSize) override {
    Check();
    if (NewSize < 0 || NewSize > (std::int64_t{1} << 31))
      throw rtl::EStreamError("Invalid stream size");
    if (NewSize == Size()) return;
    FBytes.resize(static_cast<std::size_t>(NewSize));
    FModified = true;
  }

 private:
  bool BufferValid() const { return FDataSet.RecordBufferGeneration(FBuffer) == FGeneration; }
  // An unopened stream has no buffer to compare, so it passes here and each caller deals with it.
  void Check() const {
    if (FOpened && !BufferValid()) DatabaseError(messages::BlobBufferGone, &FDataSet);
  }

  TMemoryDataSet& FDataSet;
  TField& FField;
  TRecordBuffer FBuffer = nullptr;
  std::uint64_t FGeneration = 0;
  std::string FBytes;
  std::int64_t FPosition = 0;
  bool FOpened = false;
  bool FModified = false;
};

// ---- TMemoryDataSet

TMemoryDataSet::TMemoryDataSet(TComponent* AOwner, std::shared_ptr<TMemoryStore> Store)
    : TDataSet(AOwner), FStore(std::move(Store)), FMasterLink(this) {
  // Both events lead to the same refetch: with the master disabled, MasterAccepts lets every
  // record through, so the window must be filled again then too.
  FMasterLink.OnMasterChange = [this](TObject*) { MasterChanged(); };
  FMasterLink.OnMasterDisable = [this](TObject*) { MasterChanged(); };
}

TMemoryDataSet::~TMemoryDataSet() {
  NotifyDestruction();
  // The hook is dropped before Close so that closing does not call back into the test. Close has
  // to run here, while this class's overrides still answer the base class, and the shared buffer
  // is freed after it because the window may use it until then.
  OnHook = nullptr;
  try {
    Close();
  } catch (...) {
  }
  FMasterLink.SetDataSource(nullptr);
  delete[] FSharedBuffer;
}

void TMemoryDataSet::SetMasterSource(TDataSource* Source) {
  if (Source != nullptr && Source->IsLinkedTo(this))
    DatabaseError(messages::CircularDataLink, this);
  FMasterLink.SetDataSource(Source);
}

void TMemoryDataSet::MasterChanged() {
  if (!Active()) return;
  // A pending edit has to be settled before First moves away from its record.
  CheckBrowseMode();
  First();
}

// Where a buffer's tail begins. With 40 record bytes and 12 for calculated fields it is 52: the ID
// lies at 52 to 55, the flag at 56, the index at 57 to 60, and the whole buffer takes 61 bytes.
// Code that reads or writes the tail must use these same offsets.
std::size_t TMemoryDataSet::InfoOffset() const {
  return static_cast<std::size_t>(FStore->RecordSize() + CalcFieldsSize());
}

std::uint32_t TMemoryDataSet::BufferId(TRecordBuffer Buffer) const {
  return LoadU32(Buffer + InfoOffset());
}

std::vector<int> TMemoryDataSet::WindowIds() {
  std::vector<int> ids;
  for (int i = 0; i < WindowRecordCount(); ++i)
    ids.push_back(static_cast<int>(BufferId(WindowBuffer(i))));
  return ids;
}

// ---- Buffers

TRecordBuffer TMemoryDataSet::AllocRecordBuffer() {
  Hook("AllocRecordBuffer");
  if (AliasBuffers) {
    if (FSharedBuffer == nullptr) FSharedBuffer = new std::uint8_t[GetRecordBufferSize()]();
    return FSharedBuffer;
  }
  ++FBuffersAllocated;
  return new std::uint8_t[GetRecordBufferSize()]();
}

void TMemoryDataSet::FreeRecordBuffer(TRecordBuffer& Buffer) {
  // The shared buffer belongs to the dataset and stays until the destructor; the caller's pointer
  // is just cleared. When there is no shared buffer, a null pointer compares equal to it and is
  // not counted as a release.
  if (Buffer != FSharedBuffer) {
    delete[] Buffer;
    --FBuffersAllocated;
  }
  Buffer = nullptr;
}

int TMemoryDataSet::GetRecordSize() {
  return FStore->RecordSize();
}

std::size_t TMemoryDataSet::GetRecordBufferSize() {
  return InfoOffset() + InfoSize;
}

void TMemoryDataSet::ClearCalcFields(TRecordBuffer Buffer) {
  std::memset(Buffer + FStore->RecordSize(), 0, static_cast<std::size_t>(CalcFieldsSize()));
}

// In dsFilter the buffer under test is either the store's own record or, during Scan, the
// temporary buffer. The latter is a full buffer with a tail, so it is left to the base class; for
// the former the size stops at the record bytes, beyond which nothing may be read.
bool TMemoryDataSet::GetActiveRecordBuffer(TRecordBuffer& Buffer, std::size_t& Size) {
  if (State() == dsFilter && FilterBuffer() != TempBuffer()) {
    // A filter tests the store's own record: no calculated-field area.
    Buffer = FilterBuffer();
    Size = static_cast<std::size_t>(FStore->RecordSize());
    return Buffer != nullptr;
  }
  return TDataSet::GetActiveRecordBuffer(Buffer, Size);
}

// ---- Bookmarks

void TMemoryDataSet::GetBookmarkData(TRecordBuffer Buffer, std::span<std::uint8_t> Data) {
  // The bookmark is the record's ID and not its index, so it still finds the record after inserts
  // and deletes. The 4 bytes match the size set in InternalOpen.
  std::memcpy(Data.data(), Buffer + InfoOffset(), 4);
}

void TMemoryDataSet::SetBookmarkData(TRecordBuffer Buffer, std::span<const std::uint8_t> Data) {
  std::memcpy(Buffer + InfoOffset(), Data.data(), 4);
}

TBookmarkFlag TMemoryDataSet::GetBookmarkFlag(TRecordBuffer Buffer) {
  return static_cast<TBookmarkFlag>(Buffer[InfoOffset() + 4]);
}

void TMemoryDataSet::SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) {
  Buffer[InfoOffset() + 4] = Value;
}

bool TMemoryDataSet::InternalBookmarkValid(std::span<const std::uint8_t> Bookmark) {
  return FStore->IndexOfId(LoadU32(Bookmark.data()), -1) >= 0;
}

int TMemoryDataSet::InternalCompareBookmarks(std::span<const std::uint8_t> Bookmark1,
                                             std::span<const std::uint8_t> Bookmark2) {
  // Order is by present place in the store, not by ID. A bookmark whose record is gone has a
  // negative index and so comes before those still there.
  const int a = FStore->IndexOfId(LoadU32(Bookmark1.data()), -1);
  const int b = FStore->IndexOfId(LoadU32(Bookmark2.data()), -1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

void TMemoryDataSet::InternalGotoBookmark(std::span<const std::uint8_t> Bookmark) {
  Hook("InternalGotoBookmark");
  // The cursor is set after the check, so a bookmark that is not found raises and leaves it where
  // it was.
  const int index = FStore->IndexOfId(LoadU32(Bookmark.data()), -1);
  if (index < 0) DatabaseError(messages::RecordNotFound, this);
  FCursor = index;
}

// ---- Opening and fetching

void TMemoryDataSet::OpenCursor(bool InfoQuery) {
  Hook(InfoQuery ? "OpenCursor(info)" : "OpenCursor");
  TDataSet::OpenCursor(InfoQuery);
}

void TMemoryDataSet::CloseCursor() {
  Hook("CloseCursor");
  TDataSet::CloseCursor();
}

void TMemoryDataSet::InternalInitFieldDefs() {
  Hook("InternalInitFieldDefs");
  ++FInitFieldDefsCount;
  FieldDefs().BeginUpdate();
  try {
    FieldDefs().Clear();
    for (const TMemoryColumn& column : FStore->Columns())
      FieldDefs().Add(column.Name, column.Type, column.Size, column.Required);
  } catch (...) {
    // EndUpdate has to match BeginUpdate on the failing path as well, or the definitions would
    // stay in their updating state.
    FieldDefs().EndUpdate();
    throw;
  }
  FieldDefs().EndUpdate();
}

void TMemoryDataSet::InternalOpen() {
  Hook("InternalOpen");
  FCursorOpen = true;
  // The order matters: the definitions come from the store's columns, default fields are created
  // from the definitions, and binding needs the fields to exist.
  FieldDefs().Update();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  SetBookmarkSize(4);
  // The cursor starts before the first record, so the first gmNext fetches index 0.
  FCursor = -1;
}

void TMemoryDataSet::InternalClose() {
  Hook("InternalClose");
  FCursorOpen = false;
  FCursor = -1;
}

void TMemoryDataSet::InternalFirst() {
  Hook("InternalFirst");
  FCursor = -1;
}

void TMemoryDataSet::InternalLast() {
  Hook("InternalLast");
  // One past the last record, so that the next gmPrior lands on the last one.
  FCursor = FStore->Count();
}

void TMemoryDataSet::InternalSetToRecord(TRecordBuffer Buffer) {
  const std::uint32_t id = BufferId(Buffer);
  if (id == 0) return;  // a new record, not in the store
  // The index noted at the fetch goes along as a hint, since the record may have moved in the
  // meantime. If the ID is no longer in the store, the cursor stays put.
  std::int32_t hint;
  std::memcpy(&hint, Buffer + InfoOffset() + 5, sizeof hint);
  const int index = FStore->IndexOfId(id, hint);
  if (index >= 0) FCursor = index;
}

// Compares detail and master fields in pairs by their place in the two lists and stops at the
// first difference; a name without a partner is ignored. Without an active link or master fields
// every record passes. The state scope makes the detail fields read the given store record instead
// of the window. The const_cast is for the buffer type alone: SetFieldData refuses writes to
// stored fields in dsFilter.
bool TMemoryDataSet::MasterAccepts(const std::uint8_t* Record) {
  const std::vector<TField*>& masters = FMasterLink.Fields();
  if (!FMasterLink.Active() || masters.empty()) return true;
  std::vector<TField*> details;
  GetFieldList(details, DetailFields);
  const TStateScope scope(*this, dsFilter, const_cast<std::uint8_t*>(Record));
  bool accept = true;
  for (std::size_t i = 0; i < masters.size() && i < details.size() && accept; ++i)
    accept = VarSameValue(details[i]->Value(), masters[i]->Value());
  return accept;
}

bool TMemoryDataSet::Accepted(int Index) {
  auto* record = const_cast<std::uint8_t*>(FStore->Record(Index));
  if (!MasterAccepts(record)) return false;
  return !Filtered() || FilterRecordAccepted(record);
}

// Fills the record bytes and the tail but leaves the calculated area between them as it was;
// GetRecord has that computed afterwards.
void TMemoryDataSet::FillBuffer(TRecordBuffer Buffer, int Index) {
  std::memcpy(Buffer, FStore->Record(Index), static_cast<std::size_t>(FStore->RecordSize()));
  std::uint8_t* info = Buffer + InfoOffset();
  StoreU32(info, FStore->Id(Index));
  info[4] = bfCurrent;
  const std::int32_t hint = Index;
  std::memcpy(info + 5, &hint, sizeof hint);
}

TGetResult TMemoryDataSet::FailedFetch(bool DoCheck) {
  // Cleared before raising, so that one request makes one fetch fail and a retry gets through.
  FFailAt = 0;
  if (DoCheck) DatabaseError("Fetch " + std::to_string(FFetchCount) + " failed", this);
  return grError;
}

// Say 5 records of which indexes 1 and 3 pass: from 2 upwards this gives 3, from 4 upwards it
// gives 5, the count, and from 0 downwards it gives -1. Callers test for these ends.
int TMemoryDataSet::AcceptedFrom(int Index, int Step) {
  while (Index >= 0 && Index < FStore->Count() && !Accepted(Index))
    Index += Step;
  return Index;
}

TGetResult TMemoryDataSet::GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) {
  ++FFetchCount;
  // FFailAt is an absolute count: after 7 fetches, FailFetch(1) sets it to 8, which the next call
  // reaches.
  if (FFailAt != 0 && FFetchCount == FFailAt) return FailedFetch(DoCheck);
  // Without a filter or a master every record passes.
  const bool all = !Filtered() && !(FMasterLink.Active() && !FMasterLink.Fields().empty());
  const int count = FStore->Count();
  int index = FCursor;
  switch (GetMode) {
    case gmCurrent:
      if (index < 0 || index >= count || !(all || Accepted(index))) {
        if (DoCheck) DatabaseError("The memory dataset has no current record", this);
        return grError;
      }
      break;
    case gmNext:
      index = all ? index + 1 : AcceptedFrom(index + 1, 1);
      if (index >= count) {
        // Parking the cursor at the count lets a following gmPrior start from the last record,
        // just as -1 below lets gmNext start from the first.
        FCursor = count;
        return grEOF;
      }
      break;
    case gmPrior:
      // The cursor may stand beyond the end if the store has shrunk: with 3 records and the cursor
      // at 5, the next index tried is 2. A cursor of -1 gives -2, which ends as grBOF.
      index = std::min(index, count) - 1;
      if (!all) index = AcceptedFrom(index, -1);
      if (index < 0) {
        FCursor = -1;
        return grBOF;
      }
      break;
  }
  FCursor = index;
  FillBuffer(Buffer, index);
  GetCalcFields(Buffer);
  return grOK;
}

// ---- Field values

bool TMemoryDataSet::GetFieldData(TField* Field, void* Buffer) {
  const int fieldNo = Field->FieldNo();
  if (fieldNo <= 0) return GetCalcFieldData(Field, Buffer);
  // Browsing and editing read the window's current record; the other states
  // ask which buffer they read.
  const TDataSetState state = State();
  TRecordBuffer record = nullptr;
  if (state == dsBrowse || state == dsEdit || state == dsInsert) {
    record = ActiveBuffer();
  } else {
    std::size_t size = 0;
    GetActiveRecordBuffer(record, size);
  }
  if (record == nullptr) return false;
  const int column = fieldNo - 1;
  const std::uint8_t* slot = record + FStore->Offset(column);
  if (slot[0] == 0) return false;
  // A null Buffer asks just whether there is a value. For a BLOB the slot holds a store number,
  // not data, so nothing is copied and the content is read through CreateBlobStream.
  if (Buffer == nullptr || FStore->IsBlob(column)) return true;
  // The usual sizes copied without a call.
  switch (FStore->NativeSize(column)) {
    case 2:
      std::memcpy(Buffer, slot + 1, 2);
      break;
    case 4:
      std::memcpy(Buffer, slot + 1, 4);
      break;
    case 8:
      std::memcpy(Buffer, slot + 1, 8);
      break;
    default:
      std::memcpy(Buffer, slot + 1, static_cast<std::size_t>(FStore->NativeSize(column)));
      break;
  }
  return true;
}

TDataSet::TFieldDataPlace TMemoryDataSet::GetFieldDataPlace(TField* Field) {
  // A buffer holds the store's record bytes first: the field reads its
  // column's not-null byte and value there, a BLOB's through its stream.
  const int column = Field->FieldNo() - 1;
  // An empty place sends the field through GetFieldData. That is needed for calculated fields,
  // which have no column, for BLOBs, and where the column's size differs from the field's, since a
  // direct read would take the wrong number of bytes.
  if (ReadThroughGetFieldData || column < 0 ||
      column >= static_cast<int>(FStore->Columns().size()) || FStore->IsBlob(column) ||
      FStore->NativeSize(column) != Field->DataSize()) {
    return {};
  }
  return {FStore->Offset(column), FStore->Offset(column) + 1};
}

void TMemoryDataSet::SetFieldData(TField* Field, const void* Buffer) {
  const TDataSetState state = State();
  if (state != dsEdit && state != dsInsert && state != dsSetKey && state != dsCalcFields &&
      state != dsFilter && state != dsNewValue && state != dsInternalCalc) {
    DatabaseError(messages::NotEditing, this);
  }
  if (Field->FieldNo() <= 0) {
    SetCalcFieldData(Field, Buffer);
    // A calculated field may be written in these states too, but silently: the change event is for
    // writes that belong to an edit.
    if (state != dsCalcFields && state != dsFilter && state != dsNewValue)
      DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(Field));
    return;
  }
  // A filter reads the store's own record, which no field write may change.
  if (state == dsCalcFields || state == dsFilter) DatabaseError(messages::NotEditing, this);
  // Key values may be set on read-only fields, because dsSetKey does not change the record.
  if (Field->ReadOnly() && state != dsSetKey)
    DatabaseErrorFmt(messages::FieldReadOnly, {MessageText(Field->DisplayName())}, this);
  // Validation comes before the buffer is touched, so a value it rejects by raising leaves the
  // record unchanged.
  Field->Validate(Buffer);
  TRecordBuffer record = nullptr;
  std::size_t size = 0;
  if (!GetActiveRecordBuffer(record, size)) DatabaseError(messages::NotEditing, this);
  const int column = Field->FieldNo() - 1;
  std::uint8_t* slot = record + FStore->Offset(column);
  const auto native = static_cast<std::size_t>(FStore->NativeSize(column));
  if (Buffer == nullptr) {
    // Null clears the value bytes along with the flag, so no old value stays behind in the buffer.
    std::memset(slot, 0, 1 + native);
  } else if (!FStore->IsBlob(column)) {
    slot[0] = 1;
    // memmove, because the caller's value may itself lie in this record buffer.
    std::memmove(slot + 1, Buffer, native);
  }
  if (state != dsNewValue) DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(Field));
}

std::u16string TMemoryDataSet::MemoBytesToText(TField*, std::string_view Bytes) {
  return TextOfUtf8(Bytes);
}

std::string TMemoryDataSet::MemoTextToBytes(TField*, std::u16string_view Text) {
  return Utf8Of(Text);
}

std::unique_ptr<rtl::TStream> TMemoryDataSet::CreateBlobStream(TField* Field,
                                                               TBlobStreamMode Mode) {
  // The stream keeps references to this dataset and the field and uses them in its destructor, so
  // both must outlive it.
  return std::make_unique<TMemoryBlobStream>(*this, *Field, Mode);
}

// ---- Editing

void TMemoryDataSet::InitRecord(TRecordBuffer Buffer) {
  TDataSet::InitRecord(Buffer);
  // ID 0 marks a buffer whose record is not in the store yet; InternalSetToRecord relies on it to
  // leave the cursor alone.
  StoreU32(Buffer + InfoOffset(), 0);
}

void TMemoryDataSet::InternalInitRecord(TRecordBuffer Buffer) {
  Hook("InternalInitRecord");
  std::memset(Buffer, 0, GetRecordBufferSize());
}

void TMemoryDataSet::InternalAddRecord(TRecordBuffer Buffer, bool Append) {
  Hook("InternalAddRecord");
  // An insert goes in at the cursor, which is first brought into range: -1 becomes 0, and 5 in a
  // store of 3 records becomes 3.
  FCursor = Append ? FStore->Count() : std::clamp(FCursor, 0, FStore->Count());
  FStore->Insert(FCursor, Buffer);
}

void TMemoryDataSet::InternalPost() {
  Hook("InternalPost");
  // The base class's part runs first, so if it raises, nothing has reached the store.
  TDataSet::InternalPost();
  const TRecordBuffer buffer = ActiveBuffer();
  if (State() == dsEdit) {
    // An edit replaces the record at the cursor, so the cursor must stand on the edited record by
    // now.
    FStore->Update(FCursor, buffer);
    return;
  }
  // A new record goes before the record that follows it in the window, or
  // after the one before it, or at the end.
  const int active = ActiveRecordIndex();
  // Say the window shows IDs 7, new, 8 and 8 is at store index 4: the new record goes in at 4 and
  // 8 moves to 5. Without a following record, one after ID 7 at index 3 also gives 4.
  int position = FStore->Count();
  if (active + 1 < WindowRecordCount()) {
    const TRecordBuffer next = WindowBuffer(active + 1);
    position = FStore->IndexOfId(BufferId(next), -1);
  } else if (active > 0) {
    position = FStore->IndexOfId(BufferId(WindowBuffer(active - 1)), -1) + 1;
  }
  // The neighbour may have left the store since it was fetched; a negative place then becomes the
  // end.
  if (position < 0) position = FStore->Count();
  FStore->Insert(position, buffer);
  FCursor = position;
}

void TMemoryDataSet::InternalEdit() {
  Hook("InternalEdit");
}

void TMemoryDataSet::InternalCancel() {
  Hook("InternalCancel");
}

void TMemoryDataSet::InternalRefresh() {
  Hook("InternalRefresh");
}

void TMemoryDataSet::InternalDelete() {
  Hook("InternalDelete");
  if (FCursor < 0 || FCursor >= FStore->Count()) DatabaseError(messages::RecordNotFound, this);
  // The cursor keeps its number and so stands on the record that followed, or on the count if the
  // last one was removed.
  FStore->Remove(FCursor);
}

void TMemoryDataSet::DoOnNewRecord() {
  // The hook runs before the base class's part, here and in the two methods below, so a test that
  // throws from it stops that part from happening.
  Hook("DoOnNewRecord");
  TDataSet::DoOnNewRecord();
}

void TMemoryDataSet::DoBeforeDelete() {
  Hook("DoBeforeDelete");
  TDataSet::DoBeforeDelete();
}

void TMemoryDataSet::DoBeforeClose() {
  Hook("DoBeforeClose");
  TDataSet::DoBeforeClose();
}

// ---- Counting and searching

int TMemoryDataSet::GetRecordCount() {
  CheckActive();
  int count = 0;
  // Counts by testing each record, so with a filter on, its test runs once for every record the
  // master accepts.
  for (int i = 0; i < FStore->Count(); ++i)
    if (Accepted(i)) ++count;
  return count;
}

int TMemoryDataSet::GetRecNo() {
  const TRecordBuffer buffer = ActiveBuffer();
  // With a filter on there is no number to give. Otherwise it is the store index plus one, so the
  // record at index 4 is number 5.
  if (buffer == nullptr || Filtered()) return -1;
  std::int32_t hint;
  std::memcpy(&hint, buffer + InfoOffset() + 5, sizeof hint);
  return FStore->IndexOfId(BufferId(buffer), hint) + 1;
}

// Searches from index 0 upwards wherever the cursor stands, and leaves the cursor alone. The
// fields read the temporary buffer while the keys are compared, and on a match that buffer still
// holds the record, which Lookup depends on.
int TMemoryDataSet::Scan(const TLocateKeys& Keys, TLocateOptions Options) {
  const TRecordBuffer temp = TempBuffer();
  for (int i = 0; i < FStore->Count(); ++i) {
    if (!Accepted(i)) continue;
    FillBuffer(temp, i);
    const TStateScope scope(*this, dsFilter, temp);
    if (KeysMatch(Keys, Options)) return i;
  }
  return -1;
}

bool TMemoryDataSet::Locate(std::u16string_view KeyFields, const Variant& KeyValues,
                            TLocateOptions Options) {
  CheckBrowseMode();
  const TLocateKeys keys = PrepareLocateKeys(KeyFields, KeyValues);
  DoBeforeScroll();
  const int found = Scan(keys, Options);
  // On failure the cursor and the window stay as they were, though the before-scroll step has
  // already run.
  if (found < 0) return false;
  FCursor = found;
  Resync(rmExact | rmCenter);
  DoAfterScroll();
  return true;
}

Variant TMemoryDataSet::Lookup(std::u16string_view KeyFields, const Variant& KeyValues,
                               std::u16string_view ResultFields) {
  CheckBrowseMode();
  const TLocateKeys keys = PrepareLocateKeys(KeyFields, KeyValues);
  std::vector<TField*> results;
  GetFieldList(results, ResultFields);
  if (Scan(keys, 0) < 0) return Variant();
  // The values come from the temporary buffer that Scan filled, so neither the cursor nor the
  // window moves.
  return BufferFieldValues(TempBuffer(), ResultFields);
}

bool TMemoryDataSet::FindRecord(bool Restart, bool GoForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  SetFound(false);
  // Brings the cursor to the window's current record, from which a search without Restart goes on.
  UpdateCursorPos();
  const int count = FStore->Count();
  // The start lies one step outside the range: with 5 records a restart forward begins at -1 and
  // tries 0 first, and one backward begins at 5 and tries 4.
  int index = Restart ? (GoForward ? -1 : count) : FCursor;
  const int step = GoForward ? 1 : -1;
  for (index += step; index >= 0 && index < count; index += step) {
    auto* record = const_cast<std::uint8_t*>(FStore->Record(index));
    // The filter is asked directly and not through Accepted, so the search obeys it even while
    // Filtered is off.
    if (MasterAccepts(record) && FilterRecordAccepted(record)) break;
  }
  if (index < 0 || index >= count) return false;
  FCursor = index;
  Resync(rmExact | rmCenter);
  SetFound(true);
  DoAfterScroll();
  return true;
}

}  // namespace mtest
