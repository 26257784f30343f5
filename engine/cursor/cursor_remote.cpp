// The cursor of a remote session: each operation is a request to the server
// cursor (TMORVATRemoteCursor), and the position, counts and bookmark are
// those of the last state block the server sent. The record layout and the
// keys of the active index are built from the table's description, which
// comes with the session's first open of the table and is shared by the
// session's other cursors on it.

#include <algorithm>
#include <cassert>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#include "engine/base/byte_order.h"
#include "engine/cursor/blob_buffer.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/ansi_case.h"

namespace morvat {

// A BLOB field's bytes in a record: the not-null byte, the reference (a
// block number, or minus the handle of an open buffer) and the signature.
constexpr std::size_t RemoteBlobReferenceOffset = 1;

void TMORVATCursor::BridgeRemoteEvents() {
  TMORVATRemoteCursorEvents& events = FRemote->Events;
  events.OnProgress = [this](std::uint16_t Percent) {
    DoProgress(static_cast<std::uint8_t>(std::min<std::uint16_t>(Percent, 100)));
  };
  events.OnSteppedProgress = [this](const std::string& Step, std::uint16_t Percent) {
    DoSteppedProgress(Step, static_cast<std::uint8_t>(std::min<std::uint16_t>(Percent, 100)));
  };
  events.OnLog = [this](const std::string& Message) { DoLog(Message); };
  events.OnFilter = [this](std::int32_t CursorRemoteID, std::span<const std::uint8_t> Record,
                           std::int32_t RecordNumber) {
    return RemoteFilterRecord(CursorRemoteID, Record, RecordNumber);
  };
  events.OnDataLost = [this](std::uint8_t Cause, const std::string& Context, bool& Continue,
                             bool& StopAsking) {
    DoDataLost(static_cast<TDataLossCause>(Cause), Context, Continue, StopAsking);
  };
}

std::shared_ptr<const TMORVATRemoteTableInfo> TMORVATCursor::RemoteKnownTable() const {
  // Another open cursor of the session on the table has the description.
  for (std::int32_t i = 0; i < FDatabaseManager.CursorCount(); ++i) {
    auto* other = dynamic_cast<TMORVATCursor*>(FDatabaseManager.Cursor(i));
    if (other != nullptr && other != this && other->FRemoteTable != nullptr &&
        rtl::AnsiSameText(other->FTableName, FTableName))
      return other->FRemoteTable;
  }
  return nullptr;
}

void TMORVATCursor::RemoteOpenCursor() {
  TMORVATRemoteCursor& remote = *FRemote;
  if (remote.RemoteID() == 0) {
    remote.Create(FDatabaseManager.RemoteID());
    FRemoteID = remote.RemoteID();
  }
  std::shared_ptr<const TMORVATRemoteTableInfo> known = RemoteKnownTable();
  TMORVATRemoteTableInfo info;
  std::uint8_t indexPos = PrimaryIndexPos;
  const bool described = remote.Open(FTableName, FExclusive, FReadOnly,
                                     /*NeedDescription=*/known == nullptr, info, indexPos);
  RemoteTakeOpenState(described ? std::make_shared<const TMORVATRemoteTableInfo>(std::move(info))
                                : std::move(known),
                      indexPos);
}

void TMORVATCursor::RemoteTakeOpenState(std::shared_ptr<const TMORVATRemoteTableInfo> Table,
                                        std::uint8_t IndexPos) {
  TMORVATRemoteCursor& remote = *FRemote;
  FIsOpen = true;
  try {
    FRemoteTable = std::move(Table);
    const TMORVATRemoteTableInfo& table = *FRemoteTable;
    if (table.ReadOnly) FReadOnly = true;
    FMarkedReadOnly = table.MarkedReadOnly;
    if (FMarkedReadOnly) FReadOnly = true;
    // Borrowed by the layout: the shared description outlives its use.
    FLayout.Open(table.Fields, table.DataHeader.RecordLength, table.DataHeader.LocaleID);
    if (!ResultSet()) SetFieldOrigins(FLayout.FieldDefinitions());
    NoteLayoutChange();
    const auto size = static_cast<std::size_t>(FLayout.RecordSize());
    FCurrentRecord.assign(size, 0);
    FLastRecord.assign(size, 0);
    FScratchRecord.assign(size, 0);
    FKeyBuffer.assign(MaxKeyBufferSize, 0);
    remote.SetRecordSize(FLayout.RecordSize());
    remote.SetRecordsToRead(FRecordsToRead);
    RemoteSelectIndex(IndexPos);
    // The bookmark of the index that the server cursor stands in.
    if (BookmarkSize() != remote.BookmarkSize())
      GetEngineManager().RaiseError(ErrUncompressing,
                                    {.RemoteName = remote.Session().GetRemoteLocation()});
  } catch (...) {
    RemoteCloseCursor();
    throw;
  }
}

void TMORVATCursor::RemoteOpenResult(bool ReadFields, bool DefaultFields, bool LegacyTokenTypes,
                                     std::vector<TMORVATExprTree>& Trees) {
  assert(FRemote != nullptr && !FIsOpen);
  TMORVATRemoteCursor& remote = *FRemote;
  TMORVATRemoteResultIdentity identity;
  TMORVATRemoteTableInfo info;
  TMORVATRemoteResultFields fields;
  std::uint8_t indexPos = PrimaryIndexPos;
  const bool described = remote.ReadResult(identity, /*NeedDescription=*/false, info, indexPos,
                                           ReadFields ? &fields : nullptr, LegacyTokenTypes);
  FRemoteID = identity.RemoteID;
  SetTableName(identity.TableName);
  FExclusive = identity.Exclusive;
  FTemporary = identity.Temporary;
  // The statement owns the cursor whatever the server calls it: a dataset
  // never frees a result set.
  SetResultSet(true);
  FSourceTable = identity.SourceTable;
  std::shared_ptr<const TMORVATRemoteTableInfo> table =
      described ? std::make_shared<const TMORVATRemoteTableInfo>(std::move(info))
                : RemoteKnownTable();
  // A live result on a table that no other cursor of the session describes.
  if (table == nullptr)
    GetEngineManager().RaiseError(ErrUncompressing,
                                  {.RemoteName = remote.Session().GetRemoteLocation()});
  RemoteTakeOpenState(std::move(table), indexPos);
  try {
    if (ReadFields)
      SetFieldMapping(fields.Fields);
    else if (DefaultFields)
      SetDefaultFieldMapping();
  } catch (...) {
    RemoteCloseCursor();
    throw;
  }
  for (TMORVATExprTree& tree : fields.Trees)
    Trees.push_back(std::move(tree));
}

void TMORVATCursor::RemoteTakeRunState() {
  // A new run of the statement: the BLOBs, filters and range of the
  // earlier one are gone on the server.
  FBlobs.FreeAllBlobs(/*ForceFree=*/true);
  FFilterSet->FreeFilters();
  FFiltersInEffect = false;
  FFilterBitmap.SetBitCount(0);
  FFilterRecordCount = 0;
  FRemote->ReadRunState();
  FCurRecordNumber = FRemote->State().PhysicalRecordNumber;
}

void TMORVATCursor::RemoteCloseCursor() noexcept {
  // The server's close gives the table's locks back with the cursor; a
  // server out of reach raises nothing here.
  FRemote->Close();
  FRemoteTable.reset();
  FRemoteRecordLocks.clear();
  FRemoteTableLock = false;
  FRemoteRange = false;
  ClearOpenState();
}

void TMORVATCursor::RemoteSelectIndex(std::uint8_t IndexPos) {
  const TMORVATRemoteTableInfo& table = *FRemoteTable;
  FIndexPos = PhysicalOrderIndexPos;
  if (IndexPos == PhysicalOrderIndexPos) {
    FKeys.ClearKeyDefinition();
    return;
  }
  const TMORVATIndexDefinition* definition = nullptr;
  if (IndexPos == TextIndexPos)
    definition = &table.TextIndex;
  else if (IndexPos < table.Indexes.size())
    definition = &table.Indexes[IndexPos];
  if (definition == nullptr)
    GetEngineManager().RaiseError(ErrInvalidIndexName, {.DatabaseName = ProperDatabaseName(),
                                                        .TableName = ProperTableName(),
                                                        .IndexName = std::to_string(IndexPos)});
  FKeys.LoadKeyDefinition(IndexPos, *definition, FLayout);
  FIndexPos = IndexPos;
}

void TMORVATCursor::RemoteSetIndexName(std::string_view Value) {
  const TMORVATRemoteTableInfo& table = *FRemoteTable;
  std::uint8_t position = 0;
  bool found = Value.empty();
  for (std::size_t i = 0; i < table.Indexes.size() && !found; ++i) {
    if (rtl::AnsiSameText(table.Indexes[i].IndexName.View(), Value)) {
      position = static_cast<std::uint8_t>(i);
      found = true;
    }
  }
  if (!found)
    GetEngineManager().RaiseError(ErrInvalidIndexName, {.DatabaseName = ProperDatabaseName(),
                                                        .TableName = ProperTableName(),
                                                        .IndexName = std::string(Value)});
  if (position == FIndexPos) return;
  try {
    FRemote->SetIndexName(Value);
  } catch (const EMORVATEngineError& E) {
    if (E.ErrorCode() != ErrUncompressing) throw;
    // The server cursor switched, but its answer did not arrive whole: a
    // damaged reply, or a reply lost with the connection, after which the
    // switch went again carrying the old index's bookmark, which no longer
    // fits the server cursor. That cursor stands in step on the client's
    // record in the new index; a refresh with a position of the new width
    // (which a cursor in step does not move to) brings its state.
    const std::exception_ptr first = std::current_exception();
    const std::uint8_t old = FIndexPos;
    RemoteSelectIndex(position);
    FRemote->SetBookmarkSize(BookmarkSize());
    try {
      FRemote->Refresh();
    } catch (const EMORVATEngineError&) {
      // The server kept the old index after all.
      RemoteSelectIndex(old);
      FRemote->SetBookmarkSize(BookmarkSize());
      std::rethrow_exception(first);
    }
    return;
  }
  RemoteSelectIndex(position);
  if (BookmarkSize() != FRemote->BookmarkSize())
    GetEngineManager().RaiseError(ErrUncompressing,
                                  {.RemoteName = FRemote->Session().GetRemoteLocation()});
}

void TMORVATCursor::RemoteSetIndexPos(std::uint8_t Value) {
  // The server cursor switches by name only: the primary index answers to
  // the empty name; physical order and the full-text index have none.
  if (FRemoteTable == nullptr || Value >= FRemoteTable->Indexes.size())
    GetEngineManager().RaiseError(ErrInvalidIndexName, {.DatabaseName = ProperDatabaseName(),
                                                        .TableName = ProperTableName(),
                                                        .IndexName = std::to_string(Value)});
  RemoteSetIndexName(Value == PrimaryIndexPos ? std::string_view()
                                              : FRemoteTable->Indexes[Value].IndexName.View());
}

TMORVATErrorCode TMORVATCursor::RemoteTookRecord(TMORVATErrorCode Code,
                                                 std::uint8_t* RecordBuffer) {
  if (Code == 0) {
    if (RecordBuffer != nullptr && RecordBuffer != FCurrentRecord.data())
      std::memcpy(FCurrentRecord.data(), RecordBuffer, FCurrentRecord.size());
    FCurRecordNumber = FRemote->State().PhysicalRecordNumber;
  } else {
    std::fill(FCurrentRecord.begin(), FCurrentRecord.end(), 0);
    FCurRecordNumber = 0;
  }
  return Code;
}

TMORVATErrorCode TMORVATCursor::RemoteTookReadAhead(TMORVATErrorCode Code,
                                                    std::uint8_t* RecordBuffer) {
  // The record where it lies in the read-ahead reply, viewed rather than
  // copied a second time; the remote cursor has the view copied before its
  // next request replaces the reply.
  const std::uint8_t* record = FRemote->ReadAheadRecord();
  if (Code != 0 || record == nullptr ||
      FCurrentRecord.size() != static_cast<std::size_t>(FRemote->RecordSize())) [[unlikely]]
    return RemoteTookRecord(Code, RecordBuffer);
  FCurrentRecord.View(record);
  FCurRecordNumber = FRemote->State().PhysicalRecordNumber;
  return Code;
}

TMORVATErrorCode TMORVATCursor::RemoteGetCurrentRecord(std::uint8_t* RecordBuffer, bool LockIt) {
  std::uint8_t* target = RecordBuffer != nullptr ? RecordBuffer : FCurrentRecord.data();
  // With LockIt the server cursor begins the edit, locking the record under
  // pessimistic locking; the client keeps account of that lock.
  const TMORVATErrorCode code = FRemote->GetCurrentRecord(target, LockIt);
  RemoteTookRecord(code, target);
  if (code == 0 && LockIt) {
    std::memcpy(FLastRecord.data(), target, FLastRecord.size());
    if (!SkipsLocks() && SessionManager().LockProtocol() == lpPessimistic)
      FRemoteRecordLocks.push_back(FRemote->State().PhysicalRecordNumber);
  }
  return code;
}

TMORVATErrorCode TMORVATCursor::RemoteCloneCurrentRecord(std::uint8_t* RecordBuffer) {
  std::vector<std::uint8_t> record(static_cast<std::size_t>(FLayout.RecordSize()));
  std::vector<std::vector<std::uint8_t>> values;
  const TMORVATErrorCode code = FRemote->CloneCurrentRecord(record.data(), values);
  if (code != 0) {
    if (RecordBuffer != nullptr) std::memset(RecordBuffer, 0, record.size());
    return code;
  }
  RemoteTookRecord(code, nullptr);
  // The values came for every BLOB buffer of the server cursor, in handle
  // order: those this cursor opened there, and the clone's copies, which
  // the clone's BLOB fields name. A value is matched to its copy by the
  // copy's place among all those handles.
  struct TCopy {
    std::int32_t FieldNum = 0;
    std::int32_t RemoteID = 0;
  };
  std::vector<TCopy> copies;
  std::vector<std::int32_t> handles;
  const std::span<TMORVATFieldDefinition> fields = FLayout.FieldDefinitions();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TMORVATFieldDefinition& field = fields[i];
    if (field.DataType != dtBlob || field.ExpressionField) continue;
    std::uint8_t* at = record.data() + field.Offset;
    const std::int32_t reference = LoadLE<std::int32_t>(at + RemoteBlobReferenceOffset);
    if (at[0] != 0 && reference < 0 && reference != std::numeric_limits<std::int32_t>::min()) {
      copies.push_back({LogicalFieldNumber(static_cast<std::int32_t>(i + 1)), -reference});
      handles.push_back(-reference);
    }
    // A server handle must never pass for a buffer of this cursor: the
    // copy opened below puts its own.
    StoreLE<std::int32_t>(at + RemoteBlobReferenceOffset, 0);
    if (reference >= 0) std::fill_n(at, 1 + field.DataSize, 0);
  }
  const TMORVATHandleObjects& open = FBlobs.BlobBuffers();
  for (std::int32_t h = 1; h <= open.NumObjects(); ++h) {
    const auto* buffer = dynamic_cast<const TMORVATBlobBuffer*>(open.FindObject(h));
    if (buffer != nullptr && buffer->RemoteID() != 0) handles.push_back(buffer->RemoteID());
  }
  std::sort(handles.begin(), handles.end());
  if (std::adjacent_find(handles.begin(), handles.end()) != handles.end() ||
      handles.size() != values.size())
    GetEngineManager().RaiseError(ErrUncompressing,
                                  {.RemoteName = FRemote->Session().GetRemoteLocation()});
  if (RecordBuffer == nullptr) return code;
  std::memcpy(RecordBuffer, record.data(), record.size());
  try {
    for (const TCopy& copy : copies) {
      const auto place = std::lower_bound(handles.begin(), handles.end(), copy.RemoteID);
      const std::vector<std::uint8_t>& value =
          values[static_cast<std::size_t>(place - handles.begin())];
      const TRemoteBlobCopy taken{.RemoteID = copy.RemoteID, .Bytes = value};
      FRemoteBlobCopy = &taken;
      // Opened for writing, as a local clone's values are: the server holds
      // the value already, so that only a change made here goes with the post.
      RunThenRelease([&] { FRemoteBlobCopy = nullptr; },
                     [&] {
                       FBlobs.OpenBlob(copy.FieldNum, RecordBuffer, BlobOpenWrite,
                                       /*UsePhysicalFields=*/false, /*SystemBlob=*/false);
                     });
    }
  } catch (...) {
    ReleaseRecordBlobs(RecordBuffer);
    throw;
  }
  return code;
}

void TMORVATCursor::RemoteForgetRecordLock(std::int32_t RecordNumber) {
  const auto at = std::find(FRemoteRecordLocks.begin(), FRemoteRecordLocks.end(), RecordNumber);
  if (at != FRemoteRecordLocks.end()) FRemoteRecordLocks.erase(at);
}

std::vector<TMORVATRemoteBlobValue> TMORVATCursor::RemotePostBlobs(
    const std::uint8_t* RecordBuffer, std::vector<std::uint8_t>& Record) {
  Record.assign(RecordBuffer, RecordBuffer + FLayout.RecordSize());
  std::vector<TMORVATRemoteBlobValue> values;
  if (FRemoteTable == nullptr || FRemoteTable->DataHeader.BlobFieldCount == 0) return values;
  for (std::int32_t i = 1; i <= FieldCount(); ++i) {
    const TMORVATFieldDefinition& field = GetFieldDefinition(i);
    if (field.DataType != dtBlob || field.ExpressionField) continue;
    if (!FBlobs.ValidBlobHandle(i, RecordBuffer, /*UsePhysicalFields=*/false)) continue;
    std::uint8_t* reference = Record.data() + field.Offset + RemoteBlobReferenceOffset;
    TMORVATBlobBuffer& buffer = FBlobs.FindBlobBuffer(-LoadLE<std::int32_t>(reference));
    // The server knows the buffer by its own handle; a buffer it never
    // opened stands for the stored value.
    StoreLE<std::int32_t>(reference,
                          buffer.RemoteID() != 0 ? -buffer.RemoteID() : buffer.BlockNumber());
    if (!buffer.IsDirty() || buffer.RemoteID() == 0) continue;
    values.push_back({.RemoteID = buffer.RemoteID(),
                      .EngineAllocated = buffer.EngineAllocated(),
                      .Bytes = {buffer.Buffer(), static_cast<std::size_t>(buffer.Size())}});
  }
  return values;
}

void TMORVATCursor::RemoteOpenBlob(const TMORVATFieldDefinition& Field,
                                   const std::uint8_t* RecordBuffer, TMORVATBlobBuffer& Buffer) {
  if (FRemoteBlobCopy != nullptr) {
    // The value came with the reply already.
    Buffer.SetRemoteID(FRemoteBlobCopy->RemoteID);
    const std::span<const std::uint8_t> bytes = FRemoteBlobCopy->Bytes;
    std::uint8_t* value = Buffer.AllocateValue(static_cast<std::int32_t>(bytes.size()));
    if (!bytes.empty()) std::memcpy(value, bytes.data(), bytes.size());
    Buffer.SetIsDirty(false);
    return;
  }
  // The server opens the field of the record as the client holds it (a
  // stored reference), and brings its own handle and the whole value.
  std::vector<std::uint8_t> record(RecordBuffer, RecordBuffer + FLayout.RecordSize());
  const std::int32_t position = FieldPosOf(Field);
  const bool physical = position == 0;
  TMORVATBlobBytes value;
  FRemote->OpenBlob(static_cast<std::uint16_t>(physical ? Field.FieldNum : position), record.data(),
                    Buffer.OpenMode(), physical, Buffer.EngineAllocated(), value);
  const std::int32_t handle =
      -LoadLE<std::int32_t>(record.data() + Field.Offset + RemoteBlobReferenceOffset);
  if (handle <= 0)
    GetEngineManager().RaiseError(ErrUncompressing,
                                  {.RemoteName = FRemote->Session().GetRemoteLocation()});
  Buffer.SetRemoteID(handle);
  // The buffer takes the received copy's memory over.
  Buffer.SetValue(std::move(value));
  Buffer.SetIsDirty(false);
}

void TMORVATCursor::RemoteFreeBlob(const TMORVATBlobBuffer& Buffer) noexcept {
  if (Buffer.RemoteID() == 0 || !FIsOpen) return;
  try {
    const TMORVATFieldDefinition& field = Buffer.FieldDefinition();
    std::vector<std::uint8_t> record(static_cast<std::size_t>(FLayout.RecordSize()), 0);
    record[field.Offset] = 1;
    StoreLE<std::int32_t>(record.data() + field.Offset + RemoteBlobReferenceOffset,
                          -Buffer.RemoteID());
    const std::int32_t position = FieldPosOf(field);
    FRemote->FreeBlob(static_cast<std::uint16_t>(position != 0 ? position : field.FieldNum),
                      record.data(), /*UsePhysicalFields=*/position == 0, Buffer.EngineAllocated());
  } catch (const std::exception&) {
    // A buffer the server freed already, or a server out of reach: its
    // buffers go with its cursor.
  }
}

void TMORVATCursor::FreeAllBlobs(bool ForceFree) {
  FBlobs.FreeAllBlobs(ForceFree);
  if (FRemote != nullptr && FIsOpen) FRemote->FreeAllBlobs(ForceFree);
}

void TMORVATCursor::RemoteAppendRecord(std::uint8_t* RecordBuffer, bool RefreshFilter) {
  std::vector<std::uint8_t> record;
  const std::vector<TMORVATRemoteBlobValue> blobs = RemotePostBlobs(RecordBuffer, record);
  FRemote->AppendRecord(record.data(), RefreshFilter, blobs);
  // The BLOB buffers the post wrote are done with.
  if (FRemoteTable->DataHeader.BlobFieldCount > 0) FBlobs.FreeAllBlobs(/*ForceFree=*/false);
  FCurRecordNumber = FRemote->State().PhysicalRecordNumber;
}

void TMORVATCursor::RemoteModifyRecord(std::uint8_t* RecordBuffer, bool UnlockIt,
                                       bool RefreshFilter) {
  const std::int32_t number = FRemote->State().PhysicalRecordNumber;
  std::vector<std::uint8_t> record;
  const std::vector<TMORVATRemoteBlobValue> blobs = RemotePostBlobs(RecordBuffer, record);
  FRemote->ModifyRecord(record.data(), UnlockIt, RefreshFilter, blobs);
  if (FRemoteTable->DataHeader.BlobFieldCount > 0) FBlobs.FreeAllBlobs(/*ForceFree=*/false);
  if (UnlockIt && SessionManager().LockProtocol() == lpPessimistic) RemoteForgetRecordLock(number);
  FCurRecordNumber = FRemote->State().PhysicalRecordNumber;
}

TMORVATErrorCode TMORVATCursor::RemoteReadBlock(TMORVATRequestCode Code, std::int32_t& NumRecords,
                                                std::uint8_t* RecordsBuffer,
                                                std::uint8_t* BookmarksBuffer) {
  FRemote->SetBookmarkSize(BookmarkSize());
  return FRemote->ReadRecordBlock(Code, NumRecords, RecordsBuffer, BookmarksBuffer);
}

}  // namespace morvat
