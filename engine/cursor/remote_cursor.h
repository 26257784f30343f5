#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/bounded_reader.h"
#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/base/field_definition.h"
#include "engine/base/index_definition.h"
#include "engine/cursor/blob_buffer.h"
#include "engine/cursor/current_record.h"
#include "engine/expr/expr_tree.h"
#include "engine/storage/blob_header.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_header.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/remote_session.h"
#include "engine/storage/table_manager.h"

namespace morvat {

// The bytes of a request or reply header, as the cursor remembers the last
// one that may leave read-ahead records behind.
inline constexpr std::size_t RemoteHeaderSize = 27;
// Where the request code stands in it.
inline constexpr std::size_t RemoteHeaderCodeOffset = 21;
// The longest bookmark: the largest key and its record number tail.
inline constexpr std::size_t MaxRemoteBookmarkSize = 4110;

// The server cursor's state after a request: its record number and physical
// record number, the table's counts, last auto-increment id and last update,
// and where it stands (bookmark, BOF, EOF).
struct TMORVATRemoteCursorState {
  std::int32_t RecordNumber = 0;
  std::int32_t PhysicalRecordNumber = 0;
  std::int32_t RecordCount = 0;
  std::int32_t PhysicalRecordsUsed = 0;
  std::int32_t LastAutoIncID = 0;
  double LastUpdated = 0;
  std::int32_t TotalRecordCount = 0;
  bool IsBOF = false;
  bool IsEOF = false;
};

// The cursor state block as it travels: ten parameters, each a 4-byte length
// and its value, which stand at fixed places once the bookmark's width is
// known. The server writes the block and the client reads it in one piece.
struct TMORVATCursorStateLayout {
  // Where each parameter's length stands; its value follows it.
  static constexpr std::size_t RecordNumber = 0;
  static constexpr std::size_t PhysicalRecordNumber = 8;
  static constexpr std::size_t RecordCount = 16;
  static constexpr std::size_t PhysicalRecordsUsed = 24;
  static constexpr std::size_t LastAutoIncID = 32;
  static constexpr std::size_t LastUpdated = 40;  // a timestamp of 8 bytes
  static constexpr std::size_t TotalRecordCount = 52;
  static constexpr std::size_t Bookmark = 60;
  static constexpr std::size_t IsBOF(std::size_t BookmarkWidth) { return 64 + BookmarkWidth; }
  static constexpr std::size_t IsEOF(std::size_t BookmarkWidth) { return 69 + BookmarkWidth; }
  // The block's bytes, lengths included.
  static constexpr std::size_t Size(std::size_t BookmarkWidth) { return 74 + BookmarkWidth; }
};
static_assert(TMORVATCursorStateLayout::Size(0) == 10 * 4 + 6 * 4 + 8 + 2);

// Items written one after another into room of the request taken for them
// whole (PackParameters), each its length and its bytes as Pack packs them.
class TMORVATParamWriter {
 public:
  static constexpr std::size_t BooleanBytes = 4 + 1;
  static constexpr std::size_t IntegerBytes = 4 + 4;
  static constexpr std::size_t BytesOf(std::size_t Size) { return 4 + Size; }

  explicit TMORVATParamWriter(std::uint8_t* At) : FAt(At) {}
  void Bytes(const void* Data, std::size_t Size) {
    StoreLE<std::int32_t>(FAt, static_cast<std::int32_t>(Size));
    if (Size > 0) std::memcpy(FAt + 4, Data, Size);
    FAt += BytesOf(Size);
  }
  void Boolean(bool Value) {
    StoreLE<std::int32_t>(FAt, 1);
    FAt[4] = Value ? 1 : 0;
    FAt += BooleanBytes;
  }
  void Integer(std::int32_t Value) {
    StoreLE<std::int32_t>(FAt, 4);
    StoreLE<std::int32_t>(FAt + 4, Value);
    FAt += IntegerBytes;
  }

 private:
  std::uint8_t* FAt;
};

// The description of a table that the server sends with the first open of
// the table by a session: its read-only flags, headers, password and the
// definitions of its fields and indexes.
struct TMORVATRemoteTableInfo {
  bool ReadOnly = false;
  bool MarkedReadOnly = false;
  TMORVATDataHeader DataHeader;
  std::array<std::uint8_t, DataHeaderSize> DataHeaderBytes{};
  std::string Password;
  std::vector<TMORVATFieldDefinition> Fields;
  std::array<std::uint8_t, IndexHeaderSize> IndexHeaderBytes{};
  // Positions 0 .. the index count, then the full-text index (position 31).
  std::vector<TMORVATIndexDefinition> Indexes;
  TMORVATIndexDefinition TextIndex;
  std::array<std::uint8_t, BlobHeaderSize> BlobHeaderBytes{};
};

// A statement's result cursor as the server names it in a prepare reply:
// its handle, table name and kind.
struct TMORVATRemoteResultIdentity {
  std::int32_t RemoteID = 0;
  std::string TableName;
  bool Exclusive = false;
  bool Temporary = false;
  bool ResultSet = false;
  bool SourceTable = false;
};

// The field mapping of a live result that the server sends: the logical
// definitions, and the expression trees that the expression fields' point to.
struct TMORVATRemoteResultFields {
  std::vector<TMORVATFieldDefinition> Fields;
  std::vector<TMORVATExprTree> Trees;
};

// A changed BLOB value that a post carries: the server's handle of its
// buffer, whether the engine opened it, and the bytes.
struct TMORVATRemoteBlobValue {
  std::int32_t RemoteID = 0;
  bool EngineAllocated = false;
  std::span<const std::uint8_t> Bytes;
};

// The callbacks a server makes while a cursor's request waits, served by the
// cursor's owner. Unassigned events answer as the session does without them.
struct TMORVATRemoteCursorEvents {
  // Whether the record passes the callback filter of the cursor with that
  // remote id; false when the owner knows no such cursor or filter.
  std::function<bool(std::int32_t CursorRemoteID, std::span<const std::uint8_t> Record,
                     std::int32_t RecordNumber)>
      OnFilter;
  std::function<void(std::uint16_t PercentDone)> OnProgress;
  std::function<void(const std::string& Step, std::uint16_t PercentDone)> OnSteppedProgress;
  std::function<void(const std::string& Message)> OnLog;
  std::function<void(std::uint8_t Cause, const std::string& Context, bool& Continue,
                     bool& StopAsking)>
      OnDataLost;
  // Failure: the server's error, rebuilt from its names under the
  // callback's code. Response starts at 0.
  std::function<void(std::int32_t RecordNumber, std::uint8_t Operation, bool Retrying,
                     std::span<const std::uint8_t> NewRecord,
                     std::span<const std::uint8_t> OldRecord, const EMORVATEngineError& Failure,
                     std::uint8_t& Response)>
      OnCacheError;
};

// The full-text rules as a create or alter request carries them and the
// text-index request answers: the stop words (none given: the table's
// engine defaults, sent as the count -1) and the two character sets as the
// strings of their members.
struct TMORVATRemoteTextRules {
  bool HasStopWords = false;
  std::vector<std::string> StopWords;
  std::string SpaceChars;
  std::string IncludeChars;
};

// What an expression filter request (720) gives back: the server's handle
// of the filter and the level its plan reached.
struct TMORVATRemoteFilter {
  std::int32_t Handle = 0;
  std::uint8_t OptimizeLevel = 0;
};

// The remote half of a cursor: the requests by which a cursor of a remote
// session works on its server cursor, and the remote state that the replies
// leave (the server cursor's handle, its state and bookmark, the last
// request header and the read-ahead reply being consumed).
//
// Every reply is read through a bounded reader over the reply's parameter
// bytes: a parameter announced longer than the bytes left, or a record,
// bookmark or state block unlike the cursor's sizes, raises 15002 and leaves
// the remembered state as it was.
//
// Read-ahead: GetNextRecord and GetPriorRecord ask for RecordsToRead records
// at once and keep the reply; the calls that follow in the same direction are
// served from it until it is used up or another request of the cursor (other
// than the lock, flush, header and BLOB requests) went out in between.
//
// The record size and bookmark size are the owner's (they come with the open
// and change with the index); the owner sets them before the requests that
// carry records or bookmarks. Used under the owner's thread; the session's
// request lock serialises the requests themselves.
class TMORVATRemoteCursor {
 public:
  explicit TMORVATRemoteCursor(TMORVATRemoteSession& Session) : FSession(Session) {}
  TMORVATRemoteCursor(const TMORVATRemoteCursor&) = delete;
  TMORVATRemoteCursor& operator=(const TMORVATRemoteCursor&) = delete;

  TMORVATRemoteSession& Session() const { return FSession; }
  std::int32_t RemoteID() const { return FRemoteID; }
  void SetRemoteID(std::int32_t Value) { FRemoteID = Value; }
  std::int32_t RecordSize() const { return FRecordSize; }
  void SetRecordSize(std::int32_t Value) { FRecordSize = Value; }
  std::uint16_t BookmarkSize() const { return FBookmarkSize; }
  void SetBookmarkSize(std::uint16_t Value);
  std::int32_t RecordsToRead() const { return FRecordsToRead; }
  void SetRecordsToRead(std::int32_t Value) { FRecordsToRead = Value < 1 ? 1 : Value; }

  // The state of the last state block read, and the bookmark in it.
  const TMORVATRemoteCursorState& State() const { return FState; }
  std::int32_t RecordCount() const { return FState.RecordCount; }
  std::span<const std::uint8_t> Bookmark() const { return {FBookmark, FBookmarkSize}; }
  // The header of the last request that may leave read-ahead records behind.
  const std::array<std::uint8_t, RemoteHeaderSize>& LastRequestHeader() const {
    return FLastRequestHeader;
  }
  // Read-ahead records still unread.
  bool HasBufferedRecords() const { return FLocalUnpackPos < FLocalReply.size(); }
  // The record that the last GetNextRecord or GetPriorRecord read, where it
  // lies in the read-ahead reply (null when it read none): valid until the
  // cursor's next request, which first has Holder (when set) take its own
  // copy of what it views there.
  const std::uint8_t* ReadAheadRecord() const { return FReadAheadRecord; }
  void SetRecordHolder(TMORVATCurrentRecord* Holder) { FRecordHolder = Holder; }

  TMORVATRemoteCursorEvents Events;

  // ---- Life and position

  // 140: a server cursor in the database of that remote id.
  void Create(std::int32_t DatabaseRemoteID);
  // 150: opens the table; Info receives the table's description when the
  // server sent one (the result: true), which the client tells by the first
  // parameter's width. NeedDescription: the client has none; 15002 when then
  // none came. Gives the server's index position.
  bool Open(std::string_view TableName, bool Exclusive, bool ReadOnly, bool NeedDescription,
            TMORVATRemoteTableInfo& Info, std::uint8_t& IndexPos);
  // 160 and 170; failures are swallowed, the local state cleared. A
  // statement's result sends neither: the server's statement owns its
  // cursor.
  void Close();
  void Free();

  // ---- A statement's result, read from the rest of the statement's reply
  // instead of being opened by request

  // The identity block, the description when the server sent one (the
  // result: true; NeedDescription as for Open), the state block and the
  // server's index position; with Fields also the field definitions block
  // (expression trees in the old token numbering with LegacyTokenTypes).
  // The cursor then belongs to the statement.
  bool ReadResult(TMORVATRemoteResultIdentity& Identity, bool NeedDescription,
                  TMORVATRemoteTableInfo& Info, std::uint8_t& IndexPos,
                  TMORVATRemoteResultFields* Fields, bool LegacyTokenTypes);
  // The state block that the rest of a run's reply holds: the result of a
  // new run, whose rows replace all read ahead.
  void ReadRunState();
  bool StatementResult() const { return FStatementResult; }
  void SetIndexName(std::string_view IndexName);      // 180
  void SetToBegin();                                  // 190
  void SetToEnd();                                    // 200
  void SetToRecordNumber(std::int32_t RecordNumber);  // 210
  void SetToCursor(TMORVATRemoteCursor& Source);      // 220
  void Refresh();                                     // 330
  bool SetToBookmark(std::span<const std::uint8_t> Bookmark, bool NearSet,
                     bool SuppressChangeDetection);  // 340

  // ---- Records. Record buffers are RecordSize bytes; the result is 0 for a
  // record read, else the engine code the server cursor gave.

  // 230; with LockIt the server locks the record (the request is then not
  // sent again after a lost connection).
  TMORVATErrorCode GetCurrentRecord(std::uint8_t* Record, bool LockIt);
  // 240; BlobValues receives the cursor's open BLOB buffers' values in
  // handle order.
  TMORVATErrorCode CloneCurrentRecord(std::uint8_t* Record,
                                      std::vector<std::vector<std::uint8_t>>& BlobValues);
  // 250 and 260 with read-ahead (Record may be null).
  TMORVATErrorCode GetNextRecord(std::uint8_t* Record);
  TMORVATErrorCode GetPriorRecord(std::uint8_t* Record);
  // 270, 280 and 290; the BLOB values travel in the request (11313 before
  // anything is sent when the request would pass the frame cap).
  void AppendRecord(const std::uint8_t* Record, bool RefreshFilter,
                    std::span<const TMORVATRemoteBlobValue> Blobs);
  void ModifyRecord(const std::uint8_t* Record, bool UnlockIt, bool RefreshFilter,
                    std::span<const TMORVATRemoteBlobValue> Blobs);
  void DeleteRecord(const std::uint8_t* Record, bool RefreshFilter);
  void CancelRecord();  // 300
  void FlushBuffers(bool ForceFlush, bool AdjustBuffers, bool ForceDataHeader,
                    bool ForceIndexHeader, bool ForceBlobHeader);  // 310
  void FlushOSBuffers();                                           // 320

  // ---- Locks and table facts

  void LockTable();                              // 390
  void UnlockTable();                            // 400
  void UnlockRecord(std::int32_t RecordNumber);  // 410
  bool LockSemaphore(std::int32_t Semaphore);    // 420
  bool UnlockSemaphore(std::int32_t Semaphore);  // 430
  std::int64_t TableSize();                      // 451

  // ---- Record blocks (records NumRecords x RecordSize bytes, bookmarks
  // NumRecords x BookmarkSize). A read gives the result and NumRecords the
  // records read; a result of 0 with fewer records than asked for means that
  // more may follow.

  // 1290 first, 1270 next, 1280 prior and 1300 last block. The server reads
  // a next or prior block from where it stands: after a read-ahead, past the
  // client, so that the position goes first (330).
  TMORVATErrorCode ReadRecordBlock(TMORVATRequestCode Code, std::int32_t& NumRecords,
                                   std::uint8_t* Records, std::uint8_t* Bookmarks);
  TMORVATErrorCode ReadAbsoluteRecordBlock(std::int32_t ReadOffset, std::int32_t& NumRecords,
                                           std::uint8_t* Records,
                                           std::uint8_t* Bookmarks);  // 1310
  TMORVATErrorCode ReadBookmarkRecordBlock(std::int32_t ReadOffset,
                                           std::span<const std::uint8_t> Bookmark,
                                           bool ResetPosition, std::int32_t& NumRecords,
                                           std::uint8_t* Records,
                                           std::uint8_t* Bookmarks);  // 1320
  void RefreshRecordBlock(std::int32_t NumRecords, std::uint8_t* Records,
                          std::uint8_t* Bookmarks);  // 1330
  // 1340 and 1350: the field values as FieldValues gives them (one per
  // logical field: a BLOB field's 9-byte entry, else the not-null byte and
  // the value), the BLOB values in field order.
  std::int32_t AddRecordBlock(std::span<const TMORVATFieldDefinition> Fields,
                              std::span<const std::uint8_t> FieldValues,
                              std::span<const std::span<const std::uint8_t>> BlobValues,
                              std::uint8_t* Record, std::uint8_t* Bookmark);
  std::int32_t UpdateRecordBlock(std::span<const TMORVATFieldDefinition> Fields,
                                 std::span<const std::uint8_t> FieldValues,
                                 std::span<const std::span<const std::uint8_t>> BlobValues,
                                 std::uint8_t* Record, std::uint8_t* Bookmark);
  std::int32_t DeleteRecordBlock(std::int32_t NumRecords, std::uint8_t* Records,
                                 std::uint8_t* Bookmarks);  // 1360

  // ---- BLOBs

  // 640: Record receives the server's record (its field holding minus the
  // server's handle), Value the whole value, copied once from the reply into
  // memory of its own that a BLOB buffer can take over.
  void OpenBlob(std::uint16_t FieldNum, std::uint8_t* Record, std::uint8_t Mode,
                bool UsePhysicalFields, bool SystemBlob, TMORVATBlobBytes& Value);
  void FreeBlob(std::uint16_t FieldNum, const std::uint8_t* Record, bool UsePhysicalFields,
                bool SystemBlob);     // 650
  void FreeAllBlobs(bool ForceFree);  // 660

  // ---- Keys, searches and ranges (keys are the active index's KeySize
  // bytes, as the owner builds them; records RecordSize bytes). Record, when
  // given, receives the server cursor's record after the search.

  bool Find(std::span<const std::uint8_t> Key, std::int32_t SearchFieldCount, bool IsSoftSeek,
            std::uint16_t PartialLength, std::uint8_t* Record);  // 350
  // 360: the stored field numbers (1 to 128 of them) and the values in a
  // record; 11308 before anything is sent for another count.
  bool Locate(std::span<const std::int16_t> Fields, const std::uint8_t* Values,
              bool IsCaseInsensitive, std::uint16_t LastPartialLength,
              std::uint8_t* Record);  // 360
  void SetRange(std::span<const std::uint8_t> BeginKey, std::int32_t BeginFieldCount,
                std::span<const std::uint8_t> EndKey, std::int32_t EndFieldCount);  // 370
  void ResetRange();                                                                // 380

  // ---- Tables. The cursor is the server's tool: it need not be open, and
  // the operations that name a table set the server cursor's table name.

  // 470 and 480: the settings, rules and definitions of Table (its field
  // definitions, NumberOfIndexes + 1 index definitions from position 0 and
  // the full-text one); 11308 before anything is sent for more than 1024
  // fields or 30 secondary indexes.
  void CreateTable(std::string_view TableName, bool Temporary, const TMORVATNewTable& Table,
                   const TMORVATRemoteTextRules& Rules, bool OverwriteExisting);
  void AlterTable(std::string_view TableName, const TMORVATNewTable& Table,
                  const TMORVATRemoteTextRules& Rules, bool SuppressBackups, bool SendProgress,
                  bool SendDataLost);
  bool RepairTable(std::string_view TableName, bool VerifyOnly, bool FixBlobSignatures,
                   bool SendProgress, bool SendLog, bool ForceIndexRebuild);  // 490
  void UpgradeTable(std::string_view TableName, bool SendProgress, bool SendLog);  // 500
  void EmptyTable();                                                               // 510
  void DeleteTable(std::string_view TableName);                                    // 520
  void RenameTable(std::string_view TableName, std::string_view NewTableName);     // 530
  void OptimizeTable(std::string_view TableName, std::string_view IndexName, bool SuppressBackups,
                     bool SendProgress);  // 540
  // 550; CopyData goes to servers of 4.35 on (older ones copy the data).
  void CopyTable(std::string_view NewDatabaseName, std::string_view NewTableName, bool CopyIndexes,
                 bool SendProgress, bool CopyData);
  // 560 and 570: a file of the server in the database's folder, the
  // columns as field definitions.
  void TransferTable(TMORVATRequestCode Code, std::string_view FileName, char Delimiter,
                     std::span<const TMORVATFieldDefinition* const> Fields,
                     std::string_view DateFormat, std::string_view TimeFormat, char DecSeparator,
                     bool Headers, bool SendProgress);
  // 580 (11312 before anything is sent for a stream that would not fit in
  // one message) and 590.
  void LoadFromStream(std::span<const std::uint8_t> Stream, std::uint8_t Mode, bool SendProgress,
                      bool SendErrors);
  void SaveToStream(std::vector<std::uint8_t>& Stream, std::uint8_t Mode, bool SendProgress);
  // 600 and 610; SendDataLost goes to servers of 4.25 on.
  void AddIndex(bool Primary, const TMORVATIndexDefinition& Definition, bool SendProgress,
                bool SendDataLost);
  void DeleteIndex(std::string_view IndexName);  // 620
  void DeleteAllIndexes();                       // 630
  TMORVATRemoteTextRules GetTextIndexParams();   // 710
  // 440: the named table's data header and password.
  void GetDataHeader(std::string_view TableName, TMORVATDataHeader& Header, std::string& Password);

  // ---- Filters, by the server's handles

  // 720: the packed tree (old node numbering for servers of 4.05 and
  // older, which also get the parameter that 4.11 dropped).
  TMORVATRemoteFilter AddExpressionFilter(std::span<const std::uint8_t> PackedTree,
                                          bool UseExisting, bool CalculateCosts);
  std::int32_t AddCallbackFilter(bool UseExisting, bool CalculateCosts);  // 730
  void DropFilter(std::int32_t Handle);                                   // 740
  // 750: the time the build took (0 from servers before 4.06).
  double ActivateFilter(std::int32_t Handle);
  void DeactivateFilter(std::int32_t Handle);  // 760

 private:
  class TReply;
  class TRequest;

  // A state block read from the reply, and its bookmark's bytes there; the
  // remembered state changes only when it is committed, once the whole reply
  // was found sound.
  struct TCursorInfo {
    TMORVATRemoteCursorState State;
    const std::uint8_t* Bookmark = nullptr;
  };
  TCursorInfo UnpackCursorInfo(TReply& Reply);
  // The same from the block's first byte, which the caller knows to hold
  // the whole block; 15002 for lengths unlike the cursor's.
  TCursorInfo CursorInfoAt(const std::uint8_t* At) const;
  void CheckCursorInfoAt(const std::uint8_t* At) const;
  void ReadStateAt(const std::uint8_t* At, TMORVATRemoteCursorState& State) const;
  // The bookmark copied into FBookmarkBuffer when it is a view of the
  // read-ahead reply.
  void OwnBookmark();
  // The table description of an open (and of a result) when the reply has
  // one, told by the width of its first parameter; then the bookmark width
  // of the state block that follows it.
  bool UnpackDescription(TReply& Reply, bool NeedDescription, TMORVATRemoteTableInfo& Info);
  void TakeStateBookmarkSize(const TReply& Reply);
  // A reply reader over the session's unread reply items.
  TReply UnreadReply() const;
  void CommitCursorInfo(const TCursorInfo& Info);
  void PackPosition();
  // The position as PackPosition packs it, written into room taken for
  // more items, and its bytes.
  std::size_t PositionBytes() const {
    return TMORVATParamWriter::BytesOf(FBookmarkSize) + 2 * TMORVATParamWriter::BooleanBytes;
  }
  void WritePosition(TMORVATParamWriter& Params);
  // Sends the built request, serving callbacks, and raises a server error;
  // remembers the header unless the code leaves read-ahead records valid.
  void Exchange();
  bool ServeCallback(std::uint16_t CallbackType);
  TMORVATErrorCode ReadAhead(TMORVATRequestCode Code, std::uint8_t* Record);
  TMORVATErrorCode ReadBlock(TMORVATRequestCode Code, std::int32_t& NumRecords,
                             std::uint8_t* Records, std::uint8_t* Bookmarks,
                             const std::function<void()>& PackParams);
  // 1330 and 1360: the count, the records and the bookmarks sent, the reply
  // read by ReadReply (11308 for a negative count).
  void SendRecordBlock(TMORVATRequestCode Code, std::int32_t NumRecords, std::uint8_t* Records,
                       std::uint8_t* Bookmarks, const std::function<void(TReply&)>& ReadReply);
  void PackBlobValues(std::span<const TMORVATRemoteBlobValue> Blobs);
  std::int32_t WriteBlock(TMORVATRequestCode Code, std::span<const TMORVATFieldDefinition> Fields,
                          std::span<const std::uint8_t> FieldValues,
                          std::span<const std::span<const std::uint8_t>> BlobValues,
                          std::uint8_t* Record, std::uint8_t* Bookmark);
  // 11313 when a request of that many bytes would pass the frame cap.
  void CheckRequestSize(std::uint64_t Bytes) const;
  // Sends the cursor's close or free; raises nothing.
  void Release(TMORVATRequestCode Code);
  void DropReadAhead();
  // Sends the built request, drops the records read ahead and takes the
  // state block that the reply brings.
  void ExchangeForState(TRequest& Request);
  // The state block after a request that may leave the server cursor in
  // another index: a bookmark of any width up to the largest.
  void CommitStateOfAnyWidth(TReply& Reply);
  // The reply of 350 and 360: found, the state block, the record when asked
  // for (Record not null).
  bool ReadSearchReply(TReply& Reply, std::uint8_t* Record);
  // The settings and full-text rules, and the definition lists, of 470 and
  // 480; 11308 for more definitions than a server holds.
  void PackTableSettings(const TMORVATNewTable& Table, const TMORVATRemoteTextRules& Rules);
  void PackDefinitions(const TMORVATNewTable& Table);
  void CheckDefinitionCounts(const TMORVATNewTable& Table) const;
  // 740, 750 and 760; the execution time of an activation.
  double FilterRequest(TMORVATRequestCode Code, std::int32_t Handle);
  [[noreturn]] void RaiseDamaged() const;

  TMORVATRemoteSession& FSession;
  std::int32_t FRemoteID = 0;
  std::int32_t FRecordSize = 0;
  std::uint16_t FBookmarkSize = 0;
  std::int32_t FRecordsToRead = 1;
  TMORVATRemoteCursorState FState;
  std::array<std::uint8_t, MaxRemoteBookmarkSize> FBookmarkBuffer{};
  // The bookmark's bytes: FBookmarkBuffer, or while the records read ahead
  // are read the bookmark of the group read last, where it lies in the
  // reply (taken into FBookmarkBuffer before the reply is dropped).
  const std::uint8_t* FBookmark = FBookmarkBuffer.data();
  std::array<std::uint8_t, RemoteHeaderSize> FLastRequestHeader{};
  // The read-ahead reply, taken over from the session as it was received;
  // its parameter bytes and the next unread one.
  TMORVATHeldReplyPtr FHeldReply;
  std::span<const std::uint8_t> FLocalReply;
  std::size_t FLocalUnpackPos = 0;
  // The record of the group read last, in FLocalReply; the owner's current
  // record, which may view it.
  const std::uint8_t* FReadAheadRecord = nullptr;
  TMORVATCurrentRecord* FRecordHolder = nullptr;
  // The server cursor stands ahead of the client's: it read ahead since the
  // last request that carried the client's position.
  bool FServerAhead = false;
  // A statement's result cursor: no close or free of its own.
  bool FStatementResult = false;
};

// The largest message either side sends (the frame cap of the codec).
inline constexpr std::int64_t RemoteFrameCap = 256 * 1024 * 1024;

}  // namespace morvat
