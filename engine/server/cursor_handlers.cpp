#include "engine/server/cursor_handlers.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/error_codes.h"
#include "engine/cursor/blob_buffer.h"
#include "engine/cursor/cursor.h"
#include "engine/server/cursor_state.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"

namespace morvat {

namespace {

// Bytes of a parameter's length, and of a message header.
constexpr std::int64_t LengthBytes = 4;
constexpr std::int64_t HeaderBytes = 27;

[[noreturn]] void RaiseCode(TMORVATErrorCode Code) {
  GetEngineManager().RaiseError(Code);
}

// The request's parameters and the reply's results of one cursor request.
class TCursorHandler {
 public:
  explicit TCursorHandler(const TMORVATCursorRequest& R) : FR(R), FQ(R.Request), FA(R.Reply) {}

  bool Serve(std::uint16_t Code);

 private:
  // ---- Reading the request

  TMORVATCursor& FindCursor(std::int32_t Handle) const {
    TMORVATHandleObject* object = FR.Cursors.FindObject(Handle);
    if (object == nullptr) RaiseCode(ErrInvalidRequest);
    // A cursor of the class itself, as a rule, is told by its type alone.
    auto* cursor = typeid(*object) == typeid(TMORVATCursor) ? static_cast<TMORVATCursor*>(object)
                                                            : dynamic_cast<TMORVATCursor*>(object);
    if (cursor == nullptr) RaiseCode(ErrInvalidRequest);
    return *cursor;
  }
  // The request's cursor. On a database the user may no longer read (his
  // rights changed while the cursor was open), only the requests that let
  // go of something are served; the others get 11288. A request that works
  // on the cursor's table or records needs the cursor open: on one that was
  // never opened, or whose open failed, it is 11308, as a client that
  // follows its cursors never sends it.
  TMORVATCursor& Cursor() {
    TMORVATCursor& C = FindCursor(FQ.UnpackInteger());
    if (!C.IsOpen() && !ServedClosed(FQ.ReceivedCode())) RaiseCode(ErrInvalidRequest);
    if (!LetsGo(FQ.ReceivedCode())) Require(C, CursorRightRead);
    return C;
  }
  static bool ServedClosed(std::uint16_t Code) {
    switch (Code) {
      case REQUEST_OPENCURSOR:
      case REQUEST_CLOSECURSOR:
      case REQUEST_FREECURSOR:
      case REQUEST_GETDATAHEADER:
        return true;
      default:
        return false;
    }
  }
  static bool LetsGo(std::uint16_t Code) {
    switch (Code) {
      case REQUEST_CLOSECURSOR:
      case REQUEST_FREECURSOR:
      case REQUEST_CANCELRECORD:
      case REQUEST_UNLOCKTABLE:
      case REQUEST_UNLOCKRECORD:
      case REQUEST_UNLOCKSEMAPHORE:
      case REQUEST_FREEBLOB:
      case REQUEST_FREEALLBLOBS:
        return true;
      default:
        return false;
    }
  }
  TMORVATDatabaseManager& Database() {
    const std::int32_t handle = FQ.UnpackInteger();
    TMORVATDatabaseManager* database = FR.FindDatabase ? FR.FindDatabase(handle) : nullptr;
    if (database == nullptr) RaiseCode(ErrInvalidRequest);
    return *database;
  }
  // A parameter of exactly Size bytes. A size the message cannot hold is
  // refused before anything is allocated for it.
  std::vector<std::uint8_t> Bytes(std::size_t Size) {
    if (static_cast<std::int64_t>(Size) > FQ.RemainingReplySize()) RaiseCode(ErrUncompressing);
    std::vector<std::uint8_t> bytes(Size);
    if (FQ.Unpack(bytes.data(), static_cast<std::uint32_t>(Size)) != Size)
      RaiseCode(ErrUncompressing);
    return bytes;
  }
  // A parameter of exactly Size bytes where it lies in the request.
  std::span<const std::uint8_t> View(std::size_t Size) {
    const std::span<const std::uint8_t> bytes = FQ.UnpackView();
    if (bytes.size() != Size) RaiseCode(ErrUncompressing);
    return bytes;
  }
  using TPosition = TMORVATClientPosition;
  TPosition Position(TMORVATCursor& C) { return TMORVATClientPosition::Unpack(FQ, C); }
  static void Verify(TMORVATCursor& C, TPosition& P) { P.Verify(C); }
  // A BLOB value of Size bytes: read once from the request into memory
  // that is not zero-filled first.
  TMORVATBlobBytes BlobBytes(std::int32_t Size) {
    if (Size > FQ.RemainingReplySize()) RaiseCode(ErrUncompressing);
    TMORVATBlobBytes bytes(static_cast<std::size_t>(Size));
    if (FQ.Unpack(bytes.data(), static_cast<std::uint32_t>(Size)) !=
        static_cast<std::uint32_t>(Size))
      RaiseCode(ErrUncompressing);
    return bytes;
  }
  std::vector<std::uint8_t> Record(TMORVATCursor& C) {
    return Bytes(static_cast<std::size_t>(C.RecordSize()));
  }
  std::uint32_t Rights(TMORVATCursor& C) const {
    return FR.RightsOf ? FR.RightsOf(C.DatabaseManager()) : ~0u;
  }
  void Require(TMORVATCursor& C, std::uint32_t Right) const {
    if ((Rights(C) & Right) == 0) RaiseCode(ErrNotAuthorized);
  }

  // ---- Packing the reply

  void PackState(TMORVATCursor& C) { PackCursorState(FA, C); }
  static std::int64_t StateBytes(TMORVATCursor& C) { return CursorStateBytes(C); }
  void PackDescription(TMORVATCursor& C);

  // ---- The requests

  void Create();
  void Open();
  void Close(bool FreeIt);
  void ReadRecords(bool Next);
  void ReadCurrent();
  void Post(bool Modify);
  void PutBlobValues(TMORVATCursor& C, std::vector<std::uint8_t>& Record,
                     bool TakeStoredReferences);
  void ReadBlock(std::uint16_t Code);
  void WriteBlock(bool Update);
  void DeleteBlock();
  void RefreshBlock();
  void OpenBlob();
  // The records of n that fit in one reply besides Fixed bytes.
  std::int32_t FitCount(std::int64_t Count, std::int64_t PerRecord, std::int64_t Fixed) const {
    const std::int64_t room = FA.FrameCap() - HeaderBytes - Fixed;
    const std::int64_t fits = PerRecord > 0 ? std::max<std::int64_t>(room / PerRecord, 0) : Count;
    return static_cast<std::int32_t>(std::min(Count, fits));
  }

  const TMORVATCursorRequest& FR;
  TMORVATMessageCodec& FQ;
  TMORVATMessageCodec& FA;
};

void TCursorHandler::PackDescription(TMORVATCursor& C) {
  PackTableDescription(FA, C, /*Writable=*/(Rights(C) & CursorRightsToWrite) != 0,
                       FR.ClientVersion);
}

void TCursorHandler::Create() {
  auto* cursor = new TMORVATCursor(Database());
  try {
    FR.Cursors.AddObject(cursor);
  } catch (...) {
    delete cursor;
    throw;
  }
  FA.PackInteger(cursor->Handle());
}

void TCursorHandler::Open() {
  TMORVATCursor& C = Cursor();
  Require(C, CursorRightRead);
  const std::string tableName = FQ.UnpackString();
  const bool exclusive = FQ.UnpackBoolean();
  const bool readOnly = FQ.UnpackBoolean();
  // An exclusive open shuts every writer out: a right to write is needed.
  if (exclusive) Require(C, CursorRightsToWrite);
  // The name stays bare: a path or an extension names the table of the
  // request's database (SetTableName keeps the file-name part).
  C.SetTableName(tableName);
  C.SetExclusive(exclusive);
  C.SetReadOnly(readOnly);
  C.OpenCursor();
  // The description goes with the session's first cursor on the table.
  if (FirstCursorOnTable(FR.Cursors, C)) PackDescription(C);
  PackState(C);
  FA.PackByte(C.IndexPos());
}

void TCursorHandler::Close(bool FreeIt) {
  TMORVATCursor& C = Cursor();
  // A result set's cursor belongs to its statement.
  if (C.ResultSet()) RaiseCode(ErrInvalidRequest);
  if (!FreeIt) {
    C.CloseCursor(true);
    return;
  }
  FR.Cursors.RemoveObject(&C);
  delete &C;
}

void TCursorHandler::ReadRecords(bool Next) {
  TMORVATCursor& C = Cursor();
  TPosition position = Position(C);
  std::int32_t count = FQ.UnpackInteger();
  if (count < 1) RaiseCode(ErrInvalidRequest);
  // No more groups than one reply holds.
  const std::int64_t group = LengthBytes + 2 + StateBytes(C) + LengthBytes + C.RecordSize();
  count = std::max(FitCount(count, group, 0), 1);
  Verify(C, position);
  // The cursor now stands past the client's position: by the records read
  // ahead, and by this one when the reply is lost and the client, which
  // sends a read again after a reconnect, asks once more. Out of step, the
  // next request's position brings it back.
  C.SetServerSynched(false);
  // Each group (the result, the state block, the record) is written in one
  // piece, the record straight from the cursor's own buffer (zeros when none
  // was read); what the state blocks share is taken once for them all.
  const TMORVATCursorStateWriter states(C);
  const auto recordSize = static_cast<std::uint32_t>(C.RecordSize());
  const std::size_t stateAt = LengthBytes + 2;
  const std::size_t recordAt = stateAt + states.Size() + LengthBytes;
  for (std::int32_t i = 0; i < count; ++i) {
    const TMORVATErrorCode result = Next ? C.GetNextRecord(nullptr) : C.GetPriorRecord(nullptr);
    std::uint8_t* const at = FA.PackParameters(recordAt + recordSize);
    StoreLE<std::int32_t>(at, 2);
    StoreLE<std::uint16_t>(at + LengthBytes, static_cast<std::uint16_t>(result));
    states.Write(at + stateAt);
    StoreLE<std::int32_t>(at + recordAt - LengthBytes, static_cast<std::int32_t>(recordSize));
    if (result == 0)
      std::memcpy(at + recordAt, C.CurrentRecord(), recordSize);
    else
      std::memset(at + recordAt, 0, recordSize);
    if (result != 0) break;
  }
}

void TCursorHandler::ReadCurrent() {
  TMORVATCursor& C = Cursor();
  TPosition position = Position(C);
  const std::span<const std::uint8_t> given = View(static_cast<std::size_t>(C.RecordSize()));
  const bool lockIt = FQ.UnpackBoolean();
  // A record lock shuts writers out: a right to write is needed.
  if (lockIt) Require(C, CursorRightsToWrite);
  Verify(C, position);
  // The reply (the result, the state block, the record) is written in one
  // piece: the cursor reads the record into the reply itself, over the
  // client's copy, and the result and state follow once it is read.
  const TMORVATCursorStateWriter states(C);
  const std::size_t stateAt = LengthBytes + 2;
  const std::size_t recordAt = stateAt + states.Size() + LengthBytes;
  const std::size_t offset =
      static_cast<std::size_t>(FA.PackParameters(recordAt + given.size()) - FA.PackedAt(0));
  std::memcpy(FA.PackedAt(offset + recordAt), given.data(), given.size());
  const TMORVATErrorCode result = C.GetCurrentRecord(FA.PackedAt(offset + recordAt), lockIt);
  std::uint8_t* const at = FA.PackedAt(offset);
  StoreLE<std::int32_t>(at, 2);
  StoreLE<std::uint16_t>(at + LengthBytes, static_cast<std::uint16_t>(result));
  states.Write(at + stateAt);
  StoreLE<std::int32_t>(at + recordAt - LengthBytes, static_cast<std::int32_t>(given.size()));
}

void TCursorHandler::PutBlobValues(TMORVATCursor& C, std::vector<std::uint8_t>& Record,
                                   bool TakeStoredReferences) {
  struct TValue {
    TMORVATBlobBuffer* Buffer;
    bool EngineAllocated;
    TMORVATBlobBytes Bytes;
  };
  // Everything is read and checked before a buffer changes.
  const std::int32_t count = FQ.UnpackInteger();
  // Each value takes at least three parameters of 4, 1 and 4 bytes.
  if (count < 0 || count > FQ.RemainingReplySize() / (3 * LengthBytes + 9))
    RaiseCode(ErrInvalidRequest);
  std::vector<TValue> values;
  values.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    TValue& value = values.emplace_back();
    value.Buffer = &C.FindBlobBuffer(FQ.UnpackInteger());
    value.EngineAllocated = FQ.UnpackBoolean();
    const std::int32_t size = FQ.UnpackInteger();
    if (size < 0) RaiseCode(ErrInvalidRequest);
    if (size > 0) value.Bytes = BlobBytes(size);
  }
  // The stored record: a BLOB field's reference at 1, its signature at 5.
  const std::uint8_t* stored = C.CurrentRecord();
  std::vector<bool> given(static_cast<std::size_t>(C.RecordSize()), false);
  for (TValue& value : values) {
    TMORVATBlobBuffer& buffer = *value.Buffer;
    buffer.SetEngineAllocated(value.EngineAllocated);
    const bool empty = value.Bytes.empty();
    // The buffer takes the value read from the request over.
    buffer.SetValue(std::move(value.Bytes));
    const std::uint16_t offset = buffer.FieldDefinition().Offset;
    if (offset + 1u + 4u <= Record.size()) {
      Record[offset] = empty ? 0 : 1;
      StoreLE<std::int32_t>(Record.data() + offset + 1, -buffer.Handle());
      given[offset] = true;
      // A modify writes the value into the stored record's own chain, not
      // into the chain the buffer was opened on, which the client's copy of
      // the record may have taken from another record.
      if (TakeStoredReferences && offset + 9u <= Record.size()) {
        buffer.SetBlockNumber(std::max(LoadLE<std::int32_t>(stored + offset + 1), 0));
        buffer.SetSignature(LoadLE<std::int32_t>(stored + offset + 5));
      }
    }
    buffer.SetIsDirty(true);
  }
  if (!TakeStoredReferences) return;
  // A BLOB field without a value keeps the stored record's reference and
  // signature, whatever the client's copy says: another record's chain must
  // never be taken over.
  for (std::int32_t i = 1; i <= C.FieldCount(); ++i) {
    const TMORVATFieldDefinition& field = C.GetFieldDefinition(i);
    if (field.DataType != dtBlob || field.ExpressionField || given[field.Offset]) continue;
    std::memcpy(Record.data() + field.Offset, stored + field.Offset, 1u + field.DataSize);
  }
}

void TCursorHandler::Post(bool Modify) {
  TMORVATCursor& C = Cursor();
  Require(C, Modify ? CursorRightUpdate : CursorRightInsert);
  TPosition position = Position(C);
  std::vector<std::uint8_t> record = Record(C);
  const bool unlockIt = Modify && FQ.UnpackBoolean();
  const bool refreshFilter = FQ.UnpackBoolean();
  Verify(C, position);
  PutBlobValues(C, record, Modify);
  if (Modify)
    C.ModifyRecord(record.data(), unlockIt, refreshFilter, false);
  else
    C.AppendRecord(record.data(), refreshFilter, true, false, false, false);
  PackState(C);
}

void TCursorHandler::ReadBlock(std::uint16_t Code) {
  TMORVATCursor& C = Cursor();
  std::int32_t offset = 0;
  std::vector<std::uint8_t> bookmark;
  bool resetPosition = false;
  if (Code == REQUEST_READABSOLUTERECORDBLOCK || Code == REQUEST_READBOOKMARKRECORDBLOCK)
    offset = FQ.UnpackInteger();
  if (Code == REQUEST_READBOOKMARKRECORDBLOCK) {
    bookmark = Bytes(C.BookmarkSize());
    resetPosition = FQ.UnpackBoolean();
  }
  std::int32_t n = FQ.UnpackInteger();
  if (n < 0) RaiseCode(ErrInvalidRequest);
  // Sized in 64 bits and cut to what one reply holds; a result of 0 with
  // fewer records than asked for then means that more follow.
  n = FitCount(n, C.RecordSize() + C.BookmarkSize(),
               LengthBytes + 2 + StateBytes(C) + LengthBytes + 4 + 2 * LengthBytes);
  // The reply (the result, the state block, the count, the records, the
  // bookmarks) is made in one piece with room for n records and bookmarks,
  // which the cursor reads straight into it; the room of those it did not
  // read goes back, the bookmarks moving up behind the records read.
  const TMORVATCursorStateWriter states(C);
  const auto recordSize = static_cast<std::size_t>(C.RecordSize());
  const auto bookmarkSize = static_cast<std::size_t>(C.BookmarkSize());
  const auto wanted = static_cast<std::size_t>(n);
  const std::size_t stateAt = LengthBytes + 2;
  const std::size_t countAt = stateAt + states.Size();
  const std::size_t recordsAt = countAt + LengthBytes + 4 + LengthBytes;
  const std::size_t bookmarksAt = recordsAt + wanted * recordSize + LengthBytes;
  std::uint8_t* const room = FA.PackParameters(bookmarksAt + wanted * bookmarkSize);
  std::uint8_t* const records = room + recordsAt;
  std::uint8_t* const bookmarks = room + bookmarksAt;
  TMORVATErrorCode result = 0;
  switch (Code) {
    case REQUEST_READFIRSTRECORDBLOCK:
      result = C.ReadFirstRecordBlock(n, records, bookmarks);
      break;
    case REQUEST_READNEXTRECORDBLOCK:
      result = C.ReadNextRecordBlock(n, records, bookmarks);
      break;
    case REQUEST_READPRIORRECORDBLOCK:
      result = C.ReadPriorRecordBlock(n, records, bookmarks);
      break;
    case REQUEST_READLASTRECORDBLOCK:
      result = C.ReadLastRecordBlock(n, records, bookmarks);
      break;
    case REQUEST_READABSOLUTERECORDBLOCK:
      result = C.ReadAbsoluteRecordBlock(offset, n, records, bookmarks);
      break;
    default:
      result =
          C.ReadBookmarkRecordBlock(offset, bookmark.data(), resetPosition, n, records, bookmarks);
      break;
  }
  const auto read = std::min(static_cast<std::size_t>(std::max(n, 0)), wanted);
  const std::size_t readBookmarksAt = recordsAt + read * recordSize + LengthBytes;
  if (read < wanted) {
    std::memmove(room + readBookmarksAt, bookmarks, read * bookmarkSize);
    FA.DropPacked(static_cast<std::uint32_t>((wanted - read) * (recordSize + bookmarkSize)));
  }
  StoreLE<std::int32_t>(room, 2);
  StoreLE<std::uint16_t>(room + LengthBytes, static_cast<std::uint16_t>(result));
  states.Write(room + stateAt);
  StoreLE<std::int32_t>(room + countAt, 4);
  StoreLE<std::int32_t>(room + countAt + LengthBytes, static_cast<std::int32_t>(read));
  StoreLE<std::int32_t>(room + recordsAt - LengthBytes,
                        static_cast<std::int32_t>(read * recordSize));
  StoreLE<std::int32_t>(room + readBookmarksAt - LengthBytes,
                        static_cast<std::int32_t>(read * bookmarkSize));
}

void TCursorHandler::RefreshBlock() {
  TMORVATCursor& C = Cursor();
  const std::int32_t n = FQ.UnpackInteger();
  if (n < 0) RaiseCode(ErrInvalidRequest);
  // Buffers of other than n records and bookmarks are refused before any
  // room is made for them.
  std::vector<std::uint8_t> records = Bytes(static_cast<std::size_t>(n) * C.RecordSize());
  std::vector<std::uint8_t> bookmarks = Bytes(static_cast<std::size_t>(n) * C.BookmarkSize());
  C.RefreshRecordBlock(n, records.data(), bookmarks.data());
  PackState(C);
  FA.Pack(records.data(), static_cast<std::uint32_t>(records.size()));
  FA.Pack(bookmarks.data(), static_cast<std::uint32_t>(bookmarks.size()));
}

void TCursorHandler::DeleteBlock() {
  TMORVATCursor& C = Cursor();
  Require(C, CursorRightDelete);
  const std::int32_t n = FQ.UnpackInteger();
  if (n < 0) RaiseCode(ErrInvalidRequest);
  // Buffers of other than n records and bookmarks are refused before any
  // room is made for them.
  std::vector<std::uint8_t> records = Bytes(static_cast<std::size_t>(n) * C.RecordSize());
  std::vector<std::uint8_t> bookmarks = Bytes(static_cast<std::size_t>(n) * C.BookmarkSize());
  std::int32_t deleted = 0;
  C.DeleteRecordBlock(n, deleted, records.data(), bookmarks.data());
  PackState(C);
  FA.PackInteger(deleted);
  FA.Pack(records.data(), static_cast<std::uint32_t>(records.size()));
}

void TCursorHandler::WriteBlock(bool Update) {
  // The most BLOB values one request may carry.
  constexpr std::size_t MaxBlobValues = 1024;
  TMORVATCursor& C = Cursor();
  Require(C, Update ? CursorRightUpdate : CursorRightInsert);
  std::vector<std::uint8_t> record = Record(C);
  std::vector<std::uint8_t> bookmark = Bytes(C.BookmarkSize());
  // The field values, one parameter per logical field, and the BLOB values
  // beside them, each BLOB's bytes its announced size. The BLOBs' bytes are
  // not copied: the cursor takes them from the request's buffer, which a
  // callback meanwhile leaves alone.
  std::vector<std::uint8_t> values;
  std::vector<std::span<const std::uint8_t>> blobs;
  for (std::int32_t i = 1; i <= C.FieldCount(); ++i) {
    const TMORVATFieldDefinition& field = C.GetFieldDefinition(i);
    if (field.DataType != dtBlob) {
      const std::span<const std::uint8_t> value = View(field.DataSize + 1u);
      values.insert(values.end(), value.begin(), value.end());
      continue;
    }
    const std::span<const std::uint8_t> entry = View(9);
    const std::int32_t size = LoadLE<std::int32_t>(entry.data() + 1);
    if (size < 0 || blobs.size() >= MaxBlobValues) RaiseCode(ErrInvalidRequest);
    values.insert(values.end(), entry.begin(), entry.end());
    blobs.push_back(View(static_cast<std::size_t>(size)));
  }
  const TMORVATCursor::TBlockParams params{values, blobs};
  std::int32_t count = 0;
  if (Update)
    C.UpdateRecordBlock(count, params, record.data(), bookmark.data());
  else
    C.AddRecordBlock(count, params, record.data(), bookmark.data());
  PackState(C);
  FA.PackInteger(count);
  FA.Pack(record.data(), static_cast<std::uint32_t>(record.size()));
  FA.Pack(bookmark.data(), static_cast<std::uint32_t>(bookmark.size()));
}

void TCursorHandler::OpenBlob() {
  TMORVATCursor& C = Cursor();
  const std::uint16_t fieldNum = FQ.UnpackWord();
  std::vector<std::uint8_t> record = Record(C);
  const std::uint8_t mode = FQ.UnpackByte();
  const bool usePhysical = FQ.UnpackBoolean();
  const std::int32_t size = C.OpenBlob(fieldNum, record.data(), mode, usePhysical, false);
  const TMORVATFieldDefinition& field =
      usePhysical ? C.GetPhysicalFieldDefinition(fieldNum) : C.GetFieldDefinition(fieldNum);
  TMORVATBlobBuffer& buffer =
      C.FindBlobBuffer(-LoadLE<std::int32_t>(record.data() + field.Offset + 1));
  // The whole value goes in one reply.
  if (HeaderBytes + 3 * LengthBytes + C.RecordSize() + 4 + static_cast<std::int64_t>(size) >
      FA.FrameCap()) {
    C.FreeBlob(fieldNum, record.data(), usePhysical);
    RaiseCode(ErrLoadStream);
  }
  FA.Pack(record.data(), static_cast<std::uint32_t>(record.size()));
  FA.PackInteger(size);
  // The value goes out from the BLOB buffer, which stays open with it.
  if (size > 0) FA.PackView(buffer.Buffer(), static_cast<std::uint32_t>(size));
}

bool TCursorHandler::Serve(std::uint16_t Code) {
  switch (Code) {
    case REQUEST_CREATECURSOR:
      Create();
      return true;
    case REQUEST_OPENCURSOR:
      Open();
      return true;
    case REQUEST_CLOSECURSOR:
    case REQUEST_FREECURSOR:
      Close(Code == REQUEST_FREECURSOR);
      return true;
    case REQUEST_SETINDEXNAME: {
      TMORVATCursor& C = Cursor();
      TPosition position = Position(C);
      const std::string name = FQ.UnpackString();
      Verify(C, position);
      C.SetIndexName(name);
      PackState(C);
      return true;
    }
    case REQUEST_SETTOBEGIN:
    case REQUEST_SETTOEND: {
      TMORVATCursor& C = Cursor();
      if (Code == REQUEST_SETTOBEGIN)
        C.SetToBegin();
      else
        C.SetToEnd();
      C.SetServerSynched(true);
      PackState(C);
      return true;
    }
    case REQUEST_SETTORECNO: {
      TMORVATCursor& C = Cursor();
      C.SetToRecordNumber(FQ.UnpackInteger());
      C.SetServerSynched(true);
      PackState(C);
      return true;
    }
    case REQUEST_SETTOCURSOR: {
      TMORVATCursor& C = Cursor();
      TPosition position = Position(C);
      TMORVATCursor& source = Cursor();
      TPosition sourcePosition = Position(source);
      Verify(C, position);
      // The source may have read ahead of its client.
      source.SetServerSynched(false);
      Verify(source, sourcePosition);
      C.SetToCursor(source);
      PackState(C);
      return true;
    }
    case REQUEST_GETCURRECORD:
      ReadCurrent();
      return true;
    case REQUEST_CLONECURRECORD: {
      TMORVATCursor& C = Cursor();
      TPosition position = Position(C);
      Verify(C, position);
      std::vector<std::uint8_t> record(static_cast<std::size_t>(C.RecordSize()));
      const TMORVATErrorCode result = C.CloneCurrentRecord(record.data());
      const TMORVATHandleObjects& buffers = C.Blobs().BlobBuffers();
      // Every value goes in the one reply: one past the frame cap is
      // refused as an open of the value is (640), and the copies the clone
      // made go again.
      std::int64_t bytes =
          HeaderBytes + LengthBytes + 2 + StateBytes(C) + LengthBytes + C.RecordSize();
      for (std::int32_t h = 1; h <= buffers.NumObjects(); ++h)
        if (auto* buffer = dynamic_cast<TMORVATBlobBuffer*>(buffers.FindObject(h)))
          bytes += 2 * LengthBytes + 4 + std::max<std::int64_t>(buffer->Size(), 0);
      if (bytes > FA.FrameCap()) {
        for (std::int32_t i = 1; i <= C.FieldCount(); ++i) {
          const TMORVATFieldDefinition& field = C.GetFieldDefinition(i);
          if (field.DataType != dtBlob || field.ExpressionField) continue;
          while (C.ValidBlobHandle(i, record.data(), /*UsePhysicalFields=*/false))
            C.FreeBlob(i, record.data(), /*UsePhysicalFields=*/false);
        }
        RaiseCode(ErrLoadStream);
      }
      FA.PackWord(static_cast<std::uint16_t>(result));
      PackState(C);
      FA.Pack(record.data(), static_cast<std::uint32_t>(record.size()));
      for (std::int32_t h = 1; h <= buffers.NumObjects(); ++h) {
        auto* buffer = dynamic_cast<TMORVATBlobBuffer*>(buffers.FindObject(h));
        if (buffer == nullptr) continue;
        FA.PackInteger(buffer->Size());
        if (buffer->Size() > 0)
          FA.Pack(buffer->Buffer(), static_cast<std::uint32_t>(buffer->Size()));
      }
      return true;
    }
    case REQUEST_GETNEXTRECORD:
    case REQUEST_GETPRIORRECORD:
      ReadRecords(Code == REQUEST_GETNEXTRECORD);
      return true;
    case REQUEST_APPENDRECORD:
    case REQUEST_MODIFYRECORD:
      Post(Code == REQUEST_MODIFYRECORD);
      return true;
    case REQUEST_DELETERECORD: {
      TMORVATCursor& C = Cursor();
      Require(C, CursorRightDelete);
      TPosition position = Position(C);
      std::vector<std::uint8_t> record = Record(C);
      const bool refreshFilter = FQ.UnpackBoolean();
      Verify(C, position);
      C.DeleteRecord(record.data(), refreshFilter);
      PackState(C);
      return true;
    }
    case REQUEST_CANCELRECORD:
      Cursor().CancelRecord();
      return true;
    case REQUEST_FLUSHBUFFERS: {
      TMORVATCursor& C = Cursor();
      TMORVATCursorFlushOptions options;
      options.ForceFlush = FQ.UnpackBoolean();
      options.AdjustBuffers = FQ.UnpackBoolean();
      options.ForceDataHeader = FQ.UnpackBoolean();
      options.ForceIndexHeader = FQ.UnpackBoolean();
      options.ForceBlobHeader = FQ.UnpackBoolean();
      C.FlushBuffers(options);
      return true;
    }
    case REQUEST_FLUSHOSBUFFERS:
      Cursor().FlushOSBuffers();
      return true;
    case REQUEST_REFRESH: {
      TMORVATCursor& C = Cursor();
      TPosition position = Position(C);
      Verify(C, position);
      C.Refresh();
      PackState(C);
      return true;
    }
    case REQUEST_SETTOBOOKMARK: {
      TMORVATCursor& C = Cursor();
      std::vector<std::uint8_t> bookmark = Bytes(C.BookmarkSize());
      const bool nearSet = FQ.UnpackBoolean();
      const bool suppress = FQ.UnpackBoolean();
      const bool found = C.SetToBookmark(bookmark.data(), nearSet, suppress);
      C.SetServerSynched(true);
      FA.PackBoolean(found);
      PackState(C);
      return true;
    }
    case REQUEST_LOCKTABLE: {
      TMORVATCursor& C = Cursor();
      Require(C, CursorRightsToWrite);
      C.LockTable();
      PackState(C);
      return true;
    }
    case REQUEST_UNLOCKTABLE:
      Cursor().UnlockTable();
      return true;
    case REQUEST_UNLOCKRECORD: {
      TMORVATCursor& C = Cursor();
      TPosition position = Position(C);
      const std::int32_t record = FQ.UnpackInteger();
      Verify(C, position);
      C.UnlockRecord(record);
      return true;
    }
    case REQUEST_LOCKSEMAPHORE: {
      TMORVATCursor& C = Cursor();
      FA.PackBoolean(C.LockSemaphore(FQ.UnpackInteger()));
      return true;
    }
    case REQUEST_UNLOCKSEMAPHORE: {
      TMORVATCursor& C = Cursor();
      FA.PackBoolean(C.UnlockSemaphore(FQ.UnpackInteger()));
      return true;
    }
    case REQUEST_GETDATAHEADER: {
      TMORVATCursor& C = Cursor();
      Require(C, CursorRightRead);
      // A path or an extension names the table of the cursor's database.
      C.SetTableName(FQ.UnpackString());
      PackDataHeader(FA, C, /*WithPassword=*/true);
      return true;
    }
    case REQUEST_TABLEEXISTS: {
      TMORVATDatabaseManager& database = Database();
      // Any table of the database's folder, open or not; never a temporary
      // one. The name's file-name part alone counts.
      FA.PackBoolean(database.TableExists(FQ.UnpackString(), /*OpenOnly=*/false,
                                          /*IsTemporary=*/false));
      return true;
    }
    case REQUEST_TABLESIZE:
      FA.PackInt64(Cursor().TableSize());
      return true;
    case REQUEST_READFIRSTRECORDBLOCK:
    case REQUEST_READNEXTRECORDBLOCK:
    case REQUEST_READPRIORRECORDBLOCK:
    case REQUEST_READLASTRECORDBLOCK:
    case REQUEST_READABSOLUTERECORDBLOCK:
    case REQUEST_READBOOKMARKRECORDBLOCK:
      ReadBlock(Code);
      return true;
    case REQUEST_REFRESHRECORDBLOCK:
      RefreshBlock();
      return true;
    case REQUEST_ADDRECORDBLOCK:
    case REQUEST_UPDATERECORDBLOCK:
      WriteBlock(Code == REQUEST_UPDATERECORDBLOCK);
      return true;
    case REQUEST_DELETERECORDBLOCK:
      DeleteBlock();
      return true;
    case REQUEST_OPENBLOB:
      OpenBlob();
      return true;
    case REQUEST_FREEBLOB: {
      TMORVATCursor& C = Cursor();
      const std::uint16_t fieldNum = FQ.UnpackWord();
      std::vector<std::uint8_t> record = Record(C);
      const bool usePhysical = FQ.UnpackBoolean();
      C.FreeBlob(fieldNum, record.data(), usePhysical);
      return true;
    }
    case REQUEST_FREEALLBLOBS: {
      TMORVATCursor& C = Cursor();
      C.FreeAllBlobs(FQ.UnpackBoolean());
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool HandleCursorRequest(const TMORVATCursorRequest& Request) {
  return TCursorHandler(Request).Serve(Request.Request.ReceivedCode());
}

}  // namespace morvat
