#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base_object.h"
#include "engine/base/byte_order.h"
#include "engine/base/error_codes.h"
#include "engine/base/field_definition.h"
#include "engine/base/index_definition.h"
#include "engine/base/locale_compare.h"
#include "engine/base/md5.h"
#include "engine/base/run_then_release.h"
#include "engine/base/sparse_bitmap.h"
#include "engine/base/text_helpers.h"
#include "engine/cursor/blob_handles.h"
#include "engine/cursor/current_record.h"
#include "engine/cursor/deferred_keys.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/key_builder.h"
#include "engine/cursor/record_editor.h"
#include "engine/cursor/record_layout.h"
#include "engine/cursor/record_stream.h"
#include "engine/cursor/remote_cursor.h"
#include "engine/cursor/table_upgrade.h"
#include "engine/cursor/text_index.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/storage/cursor_services.h"
#include "engine/storage/data_file.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/table_manager.h"

namespace morvat {

class TMORVATSessionManager;
class TMORVATCursorFilters;
class TMORVATTextIndex;

// Why a structural operation would lose data (the data-loss event's cause).
enum TDataLossCause : std::uint8_t {
  dlUnknown = 0,
  dlKeyViolation = 1,
  dlValidityCheckFail = 2,
  dlFieldDeletion = 3,
  dlFieldConversion = 4,
};

// The cursor's events, set by its owner after every open (a close clears
// them): progress of a long operation as a whole percentage, and the
// question whether to go on when data would be lost (ContextInfo names the
// field or index; the handler may set Continue to false, and StopAsking to
// stop further questions).
using TMORVATProgressEvent = std::function<void(std::uint8_t PercentDone)>;
using TMORVATDataLostEvent = std::function<void(
    TDataLossCause Cause, const std::string& ContextInfo, bool& Continue, bool& StopAsking)>;

// What a cursor's flush writes (FlushBuffers).
struct TMORVATCursorFlushOptions {
  // Writes even on an exclusive cursor, which otherwise keeps its changes
  // cached and only raises the header stamps.
  bool ForceFlush = false;
  bool AdjustBuffers = false;
  bool ForceDataHeader = false;
  bool ForceIndexHeader = false;
  bool ForceBlobHeader = false;
};

// The full-text rules of a new table and what else CreateTable does.
struct TMORVATCreateTableOptions {
  // The engine's default rules, the stop words replaced by a given list and
  // each character set by one that is not empty.
  const TMORVATLocaleStringList* TextIndexStopWords = nullptr;
  TMORVATCharSet TextIndexSpaceChars{};
  TMORVATCharSet TextIndexIncludeChars{};
  // Replaces a table of the name; without it 13060 when one exists (also
  // when another process makes it meanwhile), with nothing touched.
  bool OverwriteExisting = false;
  // The cursor stays open on the new table, else it is closed.
  bool LeaveOpen = false;
};

// A table's new structure and settings (AlterTable), as a new table's
// (UseTemporaryFlag, IsResultSet and FailIfExists aside). The field
// definitions are in their new order and carry in FieldNum the number of the
// existing field each one comes from (a number no existing field has: a new
// field); the key fields of the index definitions name fields by those
// numbers. NewLastAutoIncID -1 keeps the table's value; a value below the
// largest stored one is raised to it.
struct TMORVATAlterTable : TMORVATNewTable {
  TMORVATAlterTable() { NewLastAutoIncID = -1; }
  // Null keeps the table's stop words; an empty set keeps the table's set.
  const TMORVATLocaleStringList* NewTextIndexStopWords = nullptr;
  TMORVATCharSet NewTextIndexSpaceChars{};
  TMORVATCharSet NewTextIndexIncludeChars{};
  // No copy of the old files (or of the old index file) is kept.
  bool SuppressBackups = false;
};

// The index position of physical order, and the position that stands for
// "no index selected yet" while a cursor opens (it stays on a repairing
// cursor, which selects none).
inline constexpr std::uint8_t NoIndexSelected = 128;

// The engine's table cursor: one object per open table or result set, the
// unit of every record operation. It belongs to a database manager, which
// lists it (and frees it with itself), and works on the table manager that
// holds the table's files; cursors of one database on one table share that
// table manager, each with its own position, index, record buffers and
// modes.
//
// The cursor is a facade over parts that own their state: the record layout
// (the logical and physical fields and everything done to the bytes of a
// record buffer), the key builder (the active index's keys), the index tree
// (the active index's B-tree with the position, range and crack flags in
// it), the table manager (files, caches, locks, flushing, change detection
// on disk) and the database manager (opening and closing tables).
//
// States:
//
//               OpenCursor                     CloseCursor
//   closed ------------------------> open --------------------> closed
//     ^  \_ a failure on the way: ____/  \                  (reusable: may be
//     |     closed again, the table       \ RunOperation    opened again, under
//     |     manager given back             v                another name too)
//     |                               in an operation
//     |                               (DetectChanges at its start; the table
//     |                               read lock released at its end, also
//     |                               on failure)
//   Destroy / Reset close first. TableName changes only while closed (10031).
//   A close whose table manager fails to write an exclusive table raises and
//   leaves the cursor open, so that closing can be tried again.
//
// Change detection. Every header of a table file carries an update stamp
// that rises with every write of a change; the cursor remembers the three it
// last saw. An operation starts with DetectChanges: under the session's
// StrictChangeDetection it takes the table read lock in the lock file (the
// table manager then re-reads the data header from disk and drops stale
// blocks) and holds it to the operation's end; otherwise it only compares
// the remembered stamps with the table manager's in memory, and the read
// lock is taken by the block cache on the first miss, which also detects
// another process's change and makes the read start over. Either way a
// detected change refreshes the cursor (stamps, range and filters, position).
// An exclusive or marked read-only cursor takes no lock file locks and never
// reports changes.
//
// Record, table and semaphore locks go through the table manager, which
// tries them LockRetries + 1 times LockWait apart; an exclusive or marked
// read-only cursor takes and releases no record or table locks.
//
// Used by one thread at a time; not locked itself. Operations that need an
// open table (locks, flushes, records, keys) may only be called while open.
class TMORVATCursor : public TMORVATCursorServices,
                      public TMORVATExprCursorServices,
                      public TMORVATRecordEditor,
                      private TMORVATRecordOwner,
                      private TMORVATTextIndexMemoSource {
 public:
  // The database manager lists the cursor.
  explicit TMORVATCursor(TMORVATDatabaseManager& Owner);
  // Takes the cursor off its database's list, then closes it. Never raises:
  // a failure to close is the engine's last error.
  ~TMORVATCursor() override;
  TMORVATCursor(const TMORVATCursor&) = delete;
  TMORVATCursor& operator=(const TMORVATCursor&) = delete;

  // Closes the cursor (a temporary table's changes dropped).
  void Reset() override;
  std::int32_t RemoteID() const override { return FRemoteID; }
  // The installed events of the cursor, and the judges of its filters that
  // ask one (SetFilterEventHandlers), take the handlers' place.
  void SetEventHandlers(const TMORVATDatabaseEventHandlers& Handlers) override;
  // Every filter of the cursor that asks a judge asks this one (when given)
  // from now on.
  void SetFilterEventHandlers(const TMORVATFilterEvent& FilterHandler);
  void SetRemoteID(std::int32_t Value) { FRemoteID = Value; }
  // A cursor of a remote session works on a server cursor (cursor_remote.cpp):
  // its operations are requests, its position and counts the server's.
  bool IsRemote() const { return FRemote != nullptr; }
  // The BLOB handles' remote steps: the open of a field (640) fills the new
  // buffer with the server's value, and the last free of a buffer frees the
  // server's (650; a failure there is the server's to clean up).
  void RemoteOpenBlob(const TMORVATFieldDefinition& Field, const std::uint8_t* RecordBuffer,
                      TMORVATBlobBuffer& Buffer);
  void RemoteFreeBlob(const TMORVATBlobBuffer& Buffer) noexcept;
  TMORVATRemoteCursor* RemoteCursor() const { return FRemote.get(); }
  // A statement's remote result: the cursor opens from the rest of the
  // statement's reply (the server's result cursor, its table's description
  // unless another cursor of the database has it, its state and index;
  // with ReadFields the result's field mapping, whose expression trees go
  // to Trees, else the default mapping with DefaultFields). Closing it
  // sends nothing: the server's statement owns its cursor.
  void RemoteOpenResult(bool ReadFields, bool DefaultFields, bool LegacyTokenTypes,
                        std::vector<TMORVATExprTree>& Trees);
  // A new run of the statement whose result this is: its state from the
  // rest of the run's reply, nothing read ahead of the earlier run kept.
  void RemoteTakeRunState();
  // The description of the open table that the server sent (null while
  // closed and for a local cursor).
  const TMORVATRemoteTableInfo* RemoteTableInfo() const { return FRemoteTable.get(); }
  // The records the block cache reads at once for this cursor:
  // CountReadAheadRecords with RecordsToRead as the most.
  std::int32_t ReadAheadCount(std::uint8_t Direction) override;
  // The blocks of the BLOB chain being read that the BLOB file's cache reads
  // at once.
  std::int32_t ReadAheadBlocks() override { return FBlobs.ReadAheadBlocks(); }
  // While it reads runs of at least WholePassRecordsToRead records.
  bool WholePass() const override;

  TMORVATDatabaseManager& DatabaseManager() const { return FDatabaseManager; }
  TMORVATSessionManager& SessionManager() const { return FDatabaseManager.SessionManager(); }
  // Null while closed.
  TMORVATTableManager* TableManager() const { return FTableManager; }

  // ---- Names

  const std::string& TableName() const override { return FTableName; }
  // The file-name part of the value without the data extension, cut to 60
  // characters. 10031 while open.
  void SetTableName(std::string_view Value);
  const std::string& ErrorTableName() const { return FErrorTableName; }
  void SetErrorTableName(std::string_view Value);
  // The name errors show: ErrorTableName when set, else TableName.
  std::string ProperTableName() const override;
  std::string ProperDatabaseName() const override;

  // ---- Modes, set before the cursor is opened

  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value) { FExclusive = Value; }
  // Set by opening too, when the table's files could be opened for reading
  // only.
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  // A file of the table is read-only on disk (known once open).
  bool MarkedReadOnly() const { return FMarkedReadOnly; }
  bool ResultSet() const { return FLayout.ResultSet(); }
  void SetResultSet(bool Value) { FLayout.SetResultSet(Value); }
  bool SourceTable() const { return FSourceTable; }
  void SetSourceTable(bool Value) { FSourceTable = Value; }
  bool Temporary() const { return FTemporary; }
  void SetTemporary(bool Value) { FTemporary = Value; }
  // The engine's own open: it counts no user of the table.
  bool SystemOpen() const { return FSystemOpen; }
  void SetSystemOpen(bool Value) { FSystemOpen = Value; }
  // Opened to be repaired: no header checks, no index selected.
  bool Repairing() const { return FRepairing; }
  void SetRepairing(bool Value) { FRepairing = Value; }
  // Opened to alter the structure: no header checks, fields by number.
  bool AlteringStructure() const { return FLayout.AlteringStructure(); }
  void SetAlteringStructure(bool Value);
  bool SuppressRecordIDs() const { return FLayout.SuppressRecordIDs(); }
  void SetSuppressRecordIDs(bool Value) { FLayout.SetSuppressRecordIDs(Value); }
  bool SuppressTriggers() const { return FSuppressTriggers; }
  void SetSuppressTriggers(bool Value) { FSuppressTriggers = Value; }
  bool SuppressFieldTrimming() const { return FLayout.SuppressFieldTrimming(); }
  void SetSuppressFieldTrimming(bool Value) { FLayout.SetSuppressFieldTrimming(Value); }
  // Lazy change detection does not compare the stamps.
  bool NoCursorChangeDetection() const { return FNoCursorChangeDetection; }
  void SetNoCursorChangeDetection(bool Value) { FNoCursorChangeDetection = Value; }
  std::int32_t RecordsToRead() const { return FRecordsToRead; }
  void SetRecordsToRead(std::int32_t Value) {
    FRecordsToRead = Value;
    if (FRemote != nullptr) FRemote->SetRecordsToRead(Value);
  }
  std::int32_t ReadAheadRecords() const { return FReadAheadRecords; }
  void SetReadAheadRecords(std::int32_t Value) { FReadAheadRecords = Value; }

  // ---- The component that shows this cursor's records to the host's
  // trigger and error handlers: made by the host on first need, reused, and
  // freed with the cursor (after it closed).

  TMORVATBaseObject* CallbackRecordObject() const { return FCallbackRecordObject.get(); }
  void SetCallbackRecordObject(std::unique_ptr<TMORVATBaseObject> Value) {
    FCallbackRecordObject = std::move(Value);
  }

  // ---- Events (cleared by every close)

  TMORVATSteppedProgressEvent OnSteppedProgress;
  TMORVATLogEvent OnLog;
  TMORVATProgressEvent OnProgress;
  TMORVATDataLostEvent OnDataLost;

  // ---- Opening and closing

  // Opens the table through the database (nothing when open): the logical
  // fields become copies of the table's with their origins, the record
  // buffers are made, and unless the cursor is repairing the primary index
  // is selected (physical order for a source table). Any failure closes the
  // cursor again, giving the table back, before it is raised.
  void OpenCursor();
  // Nothing when closed. Gives the table back to the database (a temporary
  // table's changes dropped with FreeIfTemporary), then clears the fields,
  // record buffers, position and events. When the table manager fails to
  // write an exclusive table, the error is raised and the cursor stays open.
  void CloseCursor(bool FreeIfTemporary);
  bool IsOpen() const { return FIsOpen; }

  // ---- A result set's own fields

  // The logical fields become the verified copies of NewFieldDefinitions,
  // each expression field placed after the stored record (9492, 10038,
  // 10000, 10006 and 9477 as verification finds them; 10000 for a stored
  // field outside the stored record). Nothing changes on failure.
  void SetFieldMapping(std::span<const TMORVATFieldDefinition> NewFieldDefinitions);
  // The same, the list taken over (and changed by the verification) instead
  // of copied.
  void SetFieldMapping(std::vector<TMORVATFieldDefinition>&& NewFieldDefinitions);
  // The current logical fields with their expression fields placed after
  // the stored record and the origins of a table's fields.
  void SetDefaultFieldMapping();

  // ---- Table properties, open or closed (closed: from the data header on
  // disk, which must be of a known version with its password at hand)

  std::int32_t LastAutoIncID() const override;
  // Only while open.
  void SetLastAutoIncID(std::int32_t Value) override;
  std::int32_t BlobBlockSize() const;
  std::int32_t BlobBlockBufferSize() const;
  std::int32_t IndexPageSize() const;
  std::int32_t IndexPageBufferSize() const;
  std::int32_t LocaleID() const;
  std::uint16_t UserMajorVersion() const;
  std::uint16_t UserMinorVersion() const;
  // The table format version as text ("4.00").
  std::string VersionNum() const;
  std::string Description() const;
  // A date-time (days since 1899-12-30): the header's stored value plus
  // 693,594.
  double LastUpdated() const;
  bool Encrypted() const;
  // The password that opens the table; empty when none.
  std::string Password() const;
  // The data header and the password that opens it. Closed: the data file
  // is opened shared and its first 512 bytes read; 12036 for a file that is
  // not a table of this engine's version or signature, 10498 for an
  // encrypted table whose password the session does not have and its
  // password event does not give. The header of an old table format comes
  // converted into the current form (ConvertOldDataHeader; 12036 when it is
  // not plausible), and its password must be one the session has.
  void GetDataHeader(TMORVATDataHeader& Header, std::string& TablePassword) const;

  // ---- Table properties of an open table (0 while closed)

  std::int32_t PhysicalRecordsUsed() const {
    if (FRemote != nullptr) return FRemote->State().PhysicalRecordsUsed;
    return FIsOpen ? DataFile().IOBlocksUsed() : 0;
  }
  std::int32_t PhysicalPagesUsed() const;
  std::int32_t PhysicalBlocksUsed() const;
  std::int32_t LastRecordID() const override;
  void SetLastRecordID(std::int32_t Value) override;
  // The next record ID, taken (the header's counter moves on).
  std::int32_t NextRecordID();
  std::int32_t LastBlobSignature() const;
  void SetLastBlobSignature(std::int32_t Value);
  std::int32_t NextBlobSignature();
  std::int32_t NextFreeRecordNumber() const;
  void SetNextFreeRecordNumber(std::int32_t Value);
  // (Inline: a step in physical order asks for it with every record.)
  std::int32_t TotalRecordCount() const {
    if (FRemote != nullptr) return FRemote->State().TotalRecordCount;
    return FIsOpen ? DataFile().RecordCount() : 0;
  }
  void SetTotalRecordCount(std::int32_t Value);
  std::int32_t PhysicalRecordSize() const;
  std::uint16_t PhysicalFieldCount() const;
  std::uint16_t BlobFieldCount() const;

  // ---- Change detection

  // The remembered stamps become the table manager's.
  void SynchLastUpdateStamps();
  // Whether another cursor or process changed the table since the stamps
  // were remembered (memory only); false for an exclusive or marked
  // read-only cursor.
  bool PerformChangeDetection() const;
  // The start of every operation (see the class comment).
  void DetectChanges();
  // Lazy detection: refreshes when the stamps differ, unless
  // NoCursorChangeDetection.
  void RefreshIfChanged();
  // Strict detection once, whatever the session's setting: the table read
  // lock taken (the table manager comparing the data header on disk) and
  // released.
  void Refresh();
  // The refresh after a change, without any test.
  void ForceRefresh();

  // Runs Body as one operation of the cursor: DetectChanges first (unless
  // left out), the table read lock released at the end, also when Body or
  // the detection fails. Operations nest; only the outermost detects and
  // releases.
  template <class TBody>
  void RunOperation(TBody Body, bool WithChangeDetection = true);

  // ---- Table read and write locks (nothing for an exclusive or marked
  // read-only cursor). A lock that finds the table changed refreshes the
  // cursor; so does the read lock when an active callback filter exists.

  void ReadLockTable();
  void ReadUnlockTable();
  void WriteLockTable();
  void WriteUnlockTable();

  // ---- Record, table and semaphore locks

  // An operation: 0 stands for the current record (a deleted slot the cursor
  // stands on by its slot number, not by the free-chain link its header
  // holds). Nothing for an exclusive or marked read-only cursor. 10258 for
  // record 0, a record this table manager holds already, or after
  // LockRetries + 1 failed tries LockWait apart (the table read lock given up
  // during each wait). Then the record-lock trigger (unless suppressed), and
  // a refresh when a change was found.
  void LockRecord(std::int32_t RecordToLock = 0);
  // 10242 for a record not held; inside a transaction the record stays
  // locked until it ends. Then the record-unlock trigger (unless
  // suppressed).
  void UnlockRecord(std::int32_t RecordToUnlock);
  // Inside a transaction, the locks of the records First .. Last, which the
  // caller is about to lock one by one, taken by one call of the system;
  // LockRecord then only counts each of them held (with its trigger). False,
  // nothing locked, when the run cannot be taken (see the table manager's
  // LockRecordRun) or the cursor takes no locks.
  bool LockRecordRun(std::int32_t First, std::int32_t Last);
  // Gives back the records of the runs that LockRecord did not take over.
  void TrimRecordLockRuns();
  // Inside a transaction, the table lock taken at once for the transaction
  // (see the table manager's LockTableForTransaction) by a caller about to
  // lock many records; LockRecord then takes nothing (with its trigger).
  // False when it cannot be taken or the cursor takes no locks.
  bool LockTableForTransaction();
  // Whether this table manager holds the record's lock in any way: locked,
  // kept by the transaction, or in a run; true when the cursor takes no
  // locks.
  bool HoldsRecordLock(std::int32_t Record) const;
  // Whether this table manager holds the current record's lock.
  bool RecordIsLocked() const;
  bool TableIsLocked() const;
  // An operation. 10241 while the table manager holds the table lock or a
  // record lock (its own or its transaction's), or after LockRetries + 1
  // failed tries; a refresh when a change was found.
  void LockTable();
  // 10242 when no table lock is held.
  void UnlockTable();
  // False for a number outside the engine's semaphore range or when every
  // try fails; never raises.
  bool LockSemaphore(std::int32_t SemaphoreToLock);
  bool UnlockSemaphore(std::int32_t SemaphoreToUnlock);

  // ---- Buffers and sizes

  // Writes the table's changes (see TMORVATCursorFlushOptions), then
  // remembers the stamps, so that the cursor does not take its own change
  // for another's.
  void FlushBuffers(const TMORVATCursorFlushOptions& Options = {});
  void FreeBuffers(const TMORVATFreeBuffersOptions& Options = {});
  void FlushOSBuffers();
  // Bytes of the table's files (0 while closed); TableSize is their sum.
  std::int64_t TableSize() const;
  std::int64_t DataFileSize() const;
  std::int64_t IndexFileSize() const;
  std::int64_t BlobFileSize() const;

  // ---- Field and index definitions. Field numbers are positions unless
  // the structure is being altered, when they are the stored FieldNum.
  // Unknown numbers, positions and names raise 9985.

  // Takes a new value whenever the field definitions or the record layout
  // the cursor shows may change: opening and closing (also by the structural
  // operations, which reopen), a field mapping, a definition updated in
  // place, and a change of AlteringStructure. No two cursors share a value,
  // now or later, so that a holder of one value may skip comparing
  // definitions while the value holds.
  std::uint64_t LayoutCounter() const { return FLayoutCounter; }
  std::uint16_t FieldCount() const { return FLayout.FieldCount(); }
  // Bytes of a record buffer: the stored record and the expression fields.
  std::int32_t RecordSize() const { return FLayout.RecordSize(); }
  bool HasValidityChecks() const { return FLayout.HasValidityChecks(); }
  bool HasDefaultValues() const { return FLayout.HasDefaultValues(); }
  bool HasExpressionFields() const { return FLayout.HasExpressionFields(); }
  bool HasAutoIncFields() const { return FLayout.HasAutoIncFields(); }

  const TMORVATFieldDefinition& GetFieldDefinition(std::int32_t FieldNum) const;
  const TMORVATFieldDefinition& GetPhysicalFieldDefinition(std::int32_t FieldNum) const;
  const TMORVATFieldDefinition& GetFieldDefinitionByPos(std::int32_t FieldPos) const;
  // Physical positions -1 and -2 are the record ID and record hash.
  const TMORVATFieldDefinition& GetPhysicalFieldDefinitionByPos(std::int32_t FieldPos) const;
  const TMORVATFieldDefinition& GetFieldDefinitionByNumber(std::int32_t FieldNum) const;
  const TMORVATFieldDefinition& GetPhysicalFieldDefinitionByNumber(std::int32_t FieldNum) const;
  // Without regard to case; the first that matches.
  const TMORVATFieldDefinition& GetFieldDefinitionByName(std::string_view FieldName) const;
  // The logical position (1..FieldCount) of one of the cursor's own field
  // definitions; 0 for any other.
  std::int32_t FieldPosOf(const TMORVATFieldDefinition& Field) const;
  const TMORVATFieldDefinition& GetPhysicalFieldDefinitionByName(std::string_view FieldName) const;
  bool FieldExists(std::string_view FieldName) const;
  // The physical field a logical field of that name comes from; null when
  // it comes from none (OriginFieldNum 0). 9985 for an unknown name.
  const TMORVATFieldDefinition* GetPhysicalFieldDefinitionForFieldName(
      std::string_view FieldName) const;
  // 65535 for RecordID, 65534 for RecordHash, the position, or 0.
  std::uint16_t GetPhysicalFieldNumber(std::string_view FieldName) const;
  // The whole logical definition at the position; 9985 outside
  // 1..FieldCount, 10000 for a definition outside the record.
  void UpdateFieldDefinitionByPos(std::int32_t FieldPos, const TMORVATFieldDefinition& Definition);
  // The table's definition at the position takes the new number, name,
  // sub-type, description, required flag and constraint texts (10000
  // outside the definitions).
  void UpdatePhysicalFieldDefinitionByPos(std::int32_t FieldPos,
                                          const TMORVATFieldDefinition& Definition);
  // The definition of an index position (0..31).
  const TMORVATIndexDefinition& GetIndexDefinition(std::int32_t IndexPos) const;

  // ---- Record buffers (RecordSize bytes each, while open)

  // The record at the cursor's position, the record as it was before an
  // edit (or the slot being inserted), and the record a post builds.
  std::uint8_t* CurrentRecord() { return FCurrentRecord.data(); }
  std::uint8_t* LastRecord() { return FLastRecord.data(); }
  std::uint8_t* ScratchRecord() { return FScratchRecord.data(); }

  void ClearRecord(std::uint8_t* Record) const { FLayout.ClearRecord(Record); }
  // Clears the buffer and puts the default values (dates and times of the
  // engine's clock).
  void InitRecord(std::uint8_t* Record) { FLayout.InitRecord(Record); }
  void GetField(std::int32_t FieldNum, const std::uint8_t* Record, void* FieldBuffer,
                bool& IsBlank) const {
    FLayout.GetField(FieldNum, Record, FieldBuffer, IsBlank);
  }
  void PutField(std::int32_t FieldNum, std::uint8_t* Record, const void* FieldBuffer,
                bool BlobEmpty = false, bool WriteToExpressions = false) {
    FLayout.PutField(FieldNum, Record, FieldBuffer, BlobEmpty, WriteToExpressions);
  }
  void GetPhysicalField(std::int32_t FieldNum, const std::uint8_t* Record, void* FieldBuffer,
                        bool& IsBlank) const {
    FLayout.GetPhysicalField(FieldNum, Record, FieldBuffer, IsBlank);
  }
  void PutPhysicalField(std::int32_t FieldNum, std::uint8_t* Record, const void* FieldBuffer,
                        bool BlobEmpty = false) {
    FLayout.PutPhysicalField(FieldNum, Record, FieldBuffer, BlobEmpty);
  }
  void CalculateFields(std::uint8_t* Record) { FLayout.CalculateFields(Record); }
  void CheckRecordValidity(const std::uint8_t* Record) { FLayout.CheckRecordValidity(Record); }
  void SetAutoIncFields(std::uint8_t* Record, bool Increment) {
    FLayout.SetAutoIncFields(Record, Increment);
  }
  void SetRecordID(std::uint8_t* Record, bool Increment) { FLayout.SetRecordID(Record, Increment); }
  TMD5Digest CalcRecordHash(const std::uint8_t* Record) { return FLayout.CalcRecordHash(Record); }
  void PutRecordHashes(std::span<std::uint8_t* const> Records) { FLayout.PutRecordHashes(Records); }
  // The record ID and the hash that a record buffer's header holds.
  std::int32_t GetRecordID(const std::uint8_t* Record) const { return morvat::GetRecordID(Record); }
  void PutRecordID(std::uint8_t* Record, std::int32_t Value) const {
    morvat::PutRecordID(Record, Value);
  }
  TMD5Digest GetRecordHash(const std::uint8_t* Record) const {
    return morvat::GetRecordHash(Record);
  }
  // Nothing for 0; any other code raises the engine error of that code with
  // ErrorMessage and the table's and database's names (a reading code that a
  // caller decided to raise).
  void CheckError(TMORVATErrorCode ErrorCode, std::string_view ErrorMessage = {}) const;

  // Reads the record slot into Buffer through the block cache (its read-ahead
  // run in Direction when ReadAhead): the stored record, the expression
  // fields computed after it. A live record's header carries its number
  // (GetRecordNo) unless the cursor keeps cached updates. A read that the
  // cache refused because another process changed the table is made again.
  // 8962 for a number outside the slots in use.
  void ReadRecordIntoBuffer(std::int32_t RecordNumber, std::uint8_t* Buffer, bool ReadAhead = false,
                            std::uint8_t Direction = ReadAheadNone);
  // The record slot as the cache holds it, pinned in Pin, got as
  // ReadRecordIntoBuffer gets it (without its copy, its number or its
  // expression fields), for a look at its stored bytes.
  void PinRecord(std::int32_t RecordNumber, bool ReadAhead, std::uint8_t Direction,
                 TMORVATBufferPin& Pin);
  // As one operation without change detection, the record slot read into
  // Buffer as ReadRecordIntoBuffer reads it, the cursor staying where it
  // stands: a look at a record still to come. Only a slot that the cache
  // holds (or, for a table in memory held alone, that lies in memory as the
  // file stores it) is looked at, so that the look reads nothing from the
  // disk (and can neither fail nor find another process's change there).
  // False, Buffer then unspecified, for a slot not cached, outside the slots
  // in use or free.
  bool PeekRecord(std::int32_t RecordNumber, std::uint8_t* Buffer);
  // As PeekRecord, in one operation, the live records of the slots in view
  // (the filters' bits, when filters are in effect) that follow After in
  // slot order, no further than After + Reach: at most Max of them, each
  // into the next RecordSize bytes of Buffers and its slot into Slots. The
  // look ends at the first slot in view that the cache does not hold (a read
  // still to come); a free slot is passed over. The count read.
  std::size_t PeekRecordsAfter(std::int32_t After, std::int32_t Reach, std::size_t Max,
                               std::uint8_t* Buffers, std::int32_t* Slots);
  // The pinned record slot into Buffer, as ReadRecordIntoBuffer puts it.
  void CopyPinnedRecord(std::int32_t RecordNumber, TMORVATRecord& Record, std::uint8_t* Buffer);
  // PeekRecord's look at one slot of the table's data file, within an
  // operation.
  bool PeekSlot(TMORVATDataFile& Data, std::int32_t RecordNumber, std::uint8_t* Buffer);
  // The same for a slot's StoredSize bytes as the file stores them.
  void CopyStoredRecord(std::int32_t RecordNumber, const std::uint8_t* Stored,
                        std::int32_t StoredSize, std::uint8_t* Buffer);
  // Whether the cache holds the record slot.
  bool IsRecordCached(std::int32_t RecordNumber) const;

  // ---- BLOBs of record buffers (TMORVATBlobHandles tells the rules).
  // FieldNum counts from 1: a physical field with UsePhysicalFields, else a
  // logical one. Open BLOBs are freed when the cursor closes.

  // 10030 when the handle is not open.
  TMORVATBlobBuffer& FindBlobBuffer(std::int32_t Handle) const {
    return FBlobs.FindBlobBuffer(Handle);
  }
  // Gives the value's size; Mode is BlobOpenRead, BlobOpenWrite or
  // BlobOpenCopy. An operation of the cursor.
  std::int32_t OpenBlob(std::int32_t FieldNum, std::uint8_t* RecordBuffer, std::uint8_t Mode,
                        bool UsePhysicalFields = false, bool SystemBlob = false) {
    return FBlobs.OpenBlob(FieldNum, RecordBuffer, Mode, UsePhysicalFields, SystemBlob);
  }
  void FreeBlob(std::int32_t FieldNum, std::uint8_t* RecordBuffer, bool UsePhysicalFields = false) {
    FBlobs.FreeBlob(FieldNum, RecordBuffer, UsePhysicalFields);
  }
  // Gives the bytes copied.
  std::int32_t GetBlob(std::int32_t FieldNum, const std::uint8_t* RecordBuffer, std::int32_t Offset,
                       void* Buffer, std::int32_t ReadBytes, bool UsePhysicalFields = false) const {
    return FBlobs.GetBlob(FieldNum, RecordBuffer, Offset, Buffer, ReadBytes, UsePhysicalFields);
  }
  void PutBlob(std::int32_t FieldNum, std::uint8_t* RecordBuffer, std::int32_t Offset,
               const void* Buffer, std::int32_t WriteBytes, bool UsePhysicalFields = false) {
    FBlobs.PutBlob(FieldNum, RecordBuffer, Offset, Buffer, WriteBytes, UsePhysicalFields);
  }
  void TruncateBlob(std::int32_t FieldNum, std::uint8_t* RecordBuffer, std::int32_t NewBytes,
                    bool UsePhysicalFields = false) {
    FBlobs.TruncateBlob(FieldNum, RecordBuffer, NewBytes, UsePhysicalFields);
  }
  std::int32_t GetBlobSize(std::int32_t FieldNum, const std::uint8_t* RecordBuffer,
                           bool UsePhysicalFields = false) const {
    return FBlobs.GetBlobSize(FieldNum, RecordBuffer, UsePhysicalFields);
  }
  bool ValidBlobHandle(std::int32_t FieldNum, const std::uint8_t* RecordBuffer,
                       bool UsePhysicalFields = false) const {
    return FBlobs.ValidBlobHandle(FieldNum, RecordBuffer, UsePhysicalFields);
  }
  void DeleteAllBlobs(std::uint8_t* RecordBuffer) { FBlobs.DeleteAllBlobs(RecordBuffer); }
  void CopyBlobBlocks(const std::uint8_t* SourceRecordBuffer, std::uint8_t* DestRecordBuffer,
                      bool UsePhysicalFields = false) {
    FBlobs.CopyBlobBlocks(SourceRecordBuffer, DestRecordBuffer, UsePhysicalFields);
  }
  void CancelAllBlobs(std::uint8_t* RecordBuffer) { FBlobs.CancelAllBlobs(RecordBuffer); }
  void FreeAllBlobs(bool ForceFree);
  void CreateBlobCopies(std::uint8_t* RecordBuffer, bool UsePhysicalFields = false) {
    FBlobs.CreateBlobCopies(RecordBuffer, UsePhysicalFields);
  }
  // The table of open BLOBs, with the steps of a post.
  TMORVATBlobHandles& Blobs() { return FBlobs; }
  const TMORVATBlobHandles& Blobs() const { return FBlobs; }

  // The parts, for the cursor's own operations. The tree exists while open.
  TMORVATRecordLayout& Layout() { return FLayout; }
  const TMORVATRecordLayout& Layout() const { return FLayout; }
  const TMORVATKeyBuilder& Keys() const { return FKeys; }
  // (Inline: a fetch takes the current key through it with every record.)
  TMORVATIndexTree& Tree() const {
    assert(FTree != nullptr && "the cursor is open");
    return *FTree;
  }

  // ---- Keys of the active index

  // 0 primary, 1..30 secondary, 31 full-text, 255 physical order;
  // NoIndexSelected before an index is selected.
  std::uint8_t IndexPos() const { return FIndexPos; }
  bool IsPhysicalNavigation() const { return FIndexPos == PhysicalOrderIndexPos; }
  // Makes the index at the position (0..IndexCount, 31, or 255) the active
  // one; nothing when it is already. 10022 naming the position for one the
  // table does not have, 8961 for a damaged definition (the cursor is then
  // in physical order).
  void SwitchIndex(std::uint8_t NewIndexPos);
  std::uint16_t KeySize() const { return FKeys.KeySize(); }
  void GetKeyValues(const std::uint8_t* Record, std::uint8_t* Key) const {
    FKeys.GetKeyValues(Record, Key);
  }
  int CompareKeys(const std::uint8_t* Key1, const std::uint8_t* Key2, std::int32_t Length) const {
    return FKeys.CompareKeys(Key1, Key2, Length);
  }
  void FillKeyRemainderLow(std::uint8_t* Key, std::int32_t Length) const {
    FKeys.FillKeyRemainderLow(Key, Length);
  }
  void FillKeyRemainderHigh(std::uint8_t* Key, std::int32_t Length) const {
    FKeys.FillKeyRemainderHigh(Key, Length);
  }

  // ---- Index selection (while open)

  // The table's indexes after the primary one (1 .. 30).
  std::uint8_t IndexCount() const;
  void SetIndexCount(std::uint8_t Value);
  bool AutoPrimaryIndex() const;
  // The active index's name; empty for an unnamed primary index and in
  // physical order.
  std::string IndexName() const;
  // Selects the index of that name, ignoring letter case (the empty name is
  // the primary index; the full-text index is never chosen by name), as
  // SetIndexPos does. Nothing when Value is the active index's name in any
  // letter case and the cursor is not in physical order. 10022 naming Value
  // when the table has no such index.
  void SetIndexName(std::string_view Value);
  // Nothing when the position is the active one; else an operation: the
  // index is switched (10022 and 8961 as SwitchIndex raises them, before
  // anything changes), the range dropped, the visible records counted again
  // and the current record found again in the new order.
  void SetIndexPos(std::uint8_t Value);
  // Bytes of a bookmark: 4 (a record number) in physical order, else the
  // active index's key size.
  std::uint16_t BookmarkSize() const;

  // ---- Position (the index tree's and, in physical order, the record
  // number; all false and 0 while closed)

  // Before the first visible record (standing on it), after the last
  // (standing on it); both when nothing is visible.
  bool IsBOF() const {
    return FTree != nullptr ? FTree->IsBOF() : FRemote != nullptr && FRemote->State().IsBOF;
  }
  bool IsEOF() const {
    return FTree != nullptr ? FTree->IsEOF() : FRemote != nullptr && FRemote->State().IsEOF;
  }
  // The position among all keys of the active index; 0 in physical order.
  std::int32_t SequenceNumber() const {
    return FTree != nullptr && !IsPhysicalNavigation() ? FTree->SequenceNumber() : 0;
  }
  // The first and last sequence numbers of the visible records.
  std::int32_t BeginSequenceNumber() const {
    return FTree != nullptr ? FTree->BeginSequenceNumber() : 0;
  }
  std::int32_t EndSequenceNumber() const {
    return FTree != nullptr ? FTree->EndSequenceNumber() : 0;
  }
  // The record number of the current record (in physical order the
  // position); 0 on none.
  std::int32_t CurRecordNumber() const { return FCurRecordNumber; }
  bool RangeInEffect() const { return FTree != nullptr ? FTree->RangeInEffect() : FRemoteRange; }
  bool FiltersInEffect() const { return FFiltersInEffect; }

  // ---- Navigation. Each public move is an operation that ends with the
  // current record read and verified: the cursor stands on a visible record,
  // at a crack (IsBOF or IsEOF) or is empty (both). Physical order walks the
  // record numbers of the visible records and passes over deleted slots.

  // The first visible record, with IsBOF set.
  void SetToBegin();
  // While set, a change of the filter set (a drop, an activation, a reset)
  // leaves the position as it is instead of finding the current record
  // again: for a caller that replaces the filters and sets the position
  // itself right after, with SetToBegin. Navigation verifies the record it
  // stands on as ever.
  void SetFilterRepositionDeferred(bool Value) { FFilterRepositionDeferred = Value; }
  bool FilterRepositionDeferred() const { return FFilterRepositionDeferred; }
  // The last visible record, with IsEOF set.
  void SetToEnd();
  // The Value-th visible record (RecordNumber Value): before the first
  // (IsBOF) or after the last (IsEOF) when there is none. Whether the cursor
  // now stands on it (in physical order, where records have no sequence
  // numbers, on the Value-th active record in slot order).
  bool SetToRecordNumber(std::int32_t Value);
  // N visible records forward (N > 0) or back; running out stops on the last
  // (first) one with IsEOF (IsBOF) set.
  void MoveBy(std::int32_t N);

  // The steps that the public moves and the record operations are made of,
  // for the cursor's own operations (no change detection of their own).
  // Direction is ReadAheadNone, ReadAheadForward or ReadAheadBackward.

  // Reads the record of the position into the current record buffer (with
  // read-ahead in Direction); none clears it.
  void RefreshCurrentRecord(std::uint8_t Direction = ReadAheadNone);
  // Moves on past records that are not visible (deleted since their key was
  // read, outside the range or failing the filters): forward for
  // ReadAheadNone and ReadAheadForward, setting IsEOF when the search turns
  // back; backward for ReadAheadBackward, setting IsBOF. None visible: both
  // flags set.
  void VerifyCurrentRecord(std::uint8_t Direction);
  // Nothing visible: sequence numbers, counts and record number 0, both
  // flags set.
  void SetEmpty();
  void SetToBeginOfRange();
  void SetToEndOfRange();
  // Physical order only: the active record at N (clamped to the slots in
  // use) or the nearest after it, else before it; flags clear.
  void SetToPhysicalRecordNumber(std::int32_t N);
  // The range's sequence bounds and the visible records counted again.
  void RefreshRangeAndFilters();
  // Finds the current record again after a change (by its key, or in
  // physical order by its record number; beside a place, the place),
  // keeping a crack only where no visible record lies beyond it, then reads
  // and verifies it. A record no longer in view leaves the cursor on the
  // nearest visible one beside its place (StandBesidePlace).
  void RepositionCurrentRecord();
  // After a positioning that looked for the place Place (a bookmark): when
  // the cursor stands on another visible record, not at a crack, it stands
  // beside the place, and a move goes from the place (FPlaceSide).
  void StandBesidePlace(const std::uint8_t* Place);
  // The same after this cursor's insert of the current record, whose index
  // header stamp was IndexStamp right after it: while the stamp holds,
  // nothing else changed the index, and the tree stands on the key at the
  // place the insert kept for it when it can.
  void RepositionInsertedRecord(std::int32_t IndexStamp);
  // The same after this cursor's update of the current record (in Slot),
  // when only other indexes changed: the caller vouches that the position
  // was exact (PositionExact) before the update and that nothing changed
  // the index file since the update's own changes. The tree stays where it
  // stands when the record's key in the index is the one there; false, with
  // nothing done, otherwise.
  bool StayOnUpdatedRecord(std::int32_t Slot);

  // ---- Read-ahead (asked by the data file's cache on a miss)

  // The records to read at once in Direction, at least ReadAheadRecords:
  // those that follow on from the current one by record number, at most
  // MaxCount (on the current leaf in index order, in the visible records in
  // physical order). Counted in TotalReadAheads and TotalSizeReadAheads.
  std::int32_t CountReadAheadRecords(std::int32_t MaxCount, std::uint8_t Direction);
  // The visible record numbers that run on by one from the current one in
  // Direction, at most MaxCount, at least 1.
  std::int32_t CountReadAheadBits(std::int32_t MaxCount, std::uint8_t Direction);
  // For a pass over the visible records from first to last (copy, export,
  // saving to a stream): while it lives, a miss reads the records that
  // follow one another in runs of at least WholePassRecordsToRead, in
  // place of one record a read.
  class TWholePassReadAhead {
   public:
    static constexpr std::int32_t WholePassRecordsToRead = 256;
    explicit TWholePassReadAhead(TMORVATCursor& Cursor)
        : FCursor(Cursor), FOld(Cursor.FRecordsToRead) {
      FCursor.FRecordsToRead = std::max(FOld, WholePassRecordsToRead);
    }
    ~TWholePassReadAhead() { FCursor.FRecordsToRead = FOld; }
    TWholePassReadAhead(const TWholePassReadAhead&) = delete;
    TWholePassReadAhead& operator=(const TWholePassReadAhead&) = delete;

   private:
    TMORVATCursor& FCursor;
    std::int32_t FOld;
  };
  std::int32_t TotalReadAheads() const { return FTotalReadAheads; }
  std::int32_t TotalSizeReadAheads() const { return FTotalSizeReadAheads; }

  // ---- Reading records. The operations return 0 (a record),
  // ErrBeginningOfTable, ErrEndOfTable or ErrNoCurrentRecord (nothing
  // visible) instead of raising; every other failure raises. Record buffers
  // are RecordSize bytes, header included; on a code other than 0 a given
  // buffer is zeroed.

  // A copy of the current record. With LockIt the edit of it begins: the
  // current record becomes the before-image (LastRecord), and under
  // pessimistic locking the record is locked (10258 passed through); unless
  // the cursor is exclusive, a RecordBuffer whose hash differs from the
  // current record's, or a deleted current record, raises 8708: before the
  // lock is tried when the operation's change detection already shows it,
  // else with the lock given back first. No lock is left behind when a code
  // other than 0 is returned.
  TMORVATErrorCode GetCurrentRecord(std::uint8_t* RecordBuffer, bool LockIt = false);
  // Begins the edit of the current record as GetCurrentRecord(RecordBuffer,
  // true) does, for a caller that changes many records in a transaction: a
  // record whose lock the transaction holds already (kept, in a run, or the
  // table's) is not locked again when the lock and the unlock that ends the
  // post would tell nobody (no trigger handlers, no change of the table to
  // catch up with); the locks are left as the pair would leave them.
  // LockHeld then tells the caller to post with ModifyRecord's UnlockIt
  // false, so that the pair is left out whole.
  TMORVATErrorCode BeginTransactionEdit(std::uint8_t* RecordBuffer, bool& LockHeld);
  // Posts an edit that BeginTransactionEdit began with LockHeld true, as
  // ModifyRecord(RecordBuffer, false, false, false) posts it, in one frame:
  // such a post gives back no lock and refreshes no filter, and with no
  // trigger handler fires nothing (with one it is ModifyRecord). KeysKept:
  // the record differs from the current one only in fields that
  // FieldsOutsideKeys found outside every key, so that its keys are not
  // compared and no index changes.
  void PostTransactionEdit(std::uint8_t* RecordBuffer, bool KeysKept);
  // BeginTransactionEdit(RecordBuffer) giving LockHeld true and then
  // PostTransactionEdit(NewRecord, KeysKept), in one operation, for a caller
  // that worked NewRecord out from RecordBuffer, its copy of the current
  // record, before the edit began: the same checks (8708 for a copy that is
  // not the current record as stored) and the same post, without the
  // before-image or a copy of the record handed back (RecordBuffer is left
  // as it is). Digest, when given, is the record hash of NewRecord's bytes
  // (see SetKnownRecordHash). Where the pair would lock the record, fire a
  // trigger or the error event, or not begin the edit at all (a code other
  // than 0), nothing is done and false is returned: the caller then takes
  // the pair.
  bool UpdateHeldRecord(const std::uint8_t* RecordBuffer, const std::uint8_t* NewRecord,
                        const TMD5Digest* Digest, bool KeysKept);
  // Whether none of the physical fields numbered shares a byte with a key
  // field of any index, so that a record changed in those fields alone keeps
  // every key. False for a table with expression fields, which follow the
  // others and may be keyed, or for a field the table does not have.
  bool FieldsOutsideKeys(std::span<const std::int32_t> FieldNumbers) const;
  // The current record's fields, read and verified afresh, into a zeroed
  // RecordBuffer (which may be null), the header left zero: auto-increment
  // fields stay blank, so that an insert of the copy draws new values, and
  // BLOB fields get copies of their own. ErrNoCurrentRecord when nothing is
  // visible.
  TMORVATErrorCode CloneCurrentRecord(std::uint8_t* RecordBuffer);
  // The next (prior) visible record; from IsBOF (IsEOF) the first (last).
  // From beside a place (a record that left the view, RepositionCurrentRecord)
  // the first visible record after (before) the place. RecordBuffer may be
  // null: the cursor only moves.
  TMORVATErrorCode GetNextRecord(std::uint8_t* RecordBuffer);
  TMORVATErrorCode GetPriorRecord(std::uint8_t* RecordBuffer);
  // The current record's buffer itself (no copy).
  const std::uint8_t* CurrentRecordBuffer() const { return FCurrentRecord.data(); }

  // ---- Counts and numbers (no change detection)

  // The visible records: the filters' count when filters are in effect
  // (always in physical order), else the size of the range (the whole index
  // without one).
  // (Inline: a fetch asks for it with every record.)
  std::int32_t RecordCount() const {
    if (FTree == nullptr) return FRemote != nullptr ? FRemote->RecordCount() : 0;
    return FFiltersInEffect ? FFilterRecordCount : FTree->VisibleRecordCount();
  }
  // The 1-based position of the current record among the visible records;
  // 0 with none, and in physical order.
  std::int32_t RecordNumber() const {
    if (FTree == nullptr) return FRemote != nullptr ? FRemote->State().RecordNumber : 0;
    // The cheap answers first: physical order and a crack need no count.
    if (IsPhysicalNavigation() || FTree->SequenceNumber() <= 0) return 0;
    return RecordCount() != 0 ? FTree->RecordNumber() : 0;
  }
  // The slot number of the current record; 0 when nothing is visible.
  std::int32_t PhysicalRecordNumber() {
    if (FRemote != nullptr) return FRemote->State().PhysicalRecordNumber;
    if (RecordCount() == 0) return 0;
    if (IsPhysicalNavigation()) return FCurRecordNumber;
    return static_cast<std::int32_t>(FTree->CurrentRecordNumber());
  }
  bool InTransaction() const {
    if (FRemote != nullptr) return FDatabaseManager.InTransaction();
    return FIsOpen && Table().InTransaction();
  }
  // The table's count of active records, by one.
  void IncRecordCount();
  void DecRecordCount();

  // ---- Bookmarks (BookmarkSize bytes: the current key of the active
  // index, or in physical order the 4-byte record number)

  // Zeros when the cursor stands on no key. (Inline: a fetch takes the
  // bookmark of every record.)
  void GetBookmark(std::uint8_t* Buffer) {
    if (Buffer == nullptr) return;
    if (FRemote != nullptr) [[unlikely]] {
      const std::span<const std::uint8_t> bookmark = FRemote->Bookmark();
      std::memcpy(Buffer, bookmark.data(), std::min<std::size_t>(bookmark.size(), BookmarkSize()));
      return;
    }
    if (IsPhysicalNavigation()) {
      StoreLE<std::int32_t>(Buffer, FCurRecordNumber);
      return;
    }
    const std::uint8_t* key = Tree().GetCurrentKey();
    if (key == nullptr) [[unlikely]]
      std::memset(Buffer, 0, KeySize());
    else
      CopyKey(Buffer, key, KeySize());
  }
  void ClearBookmark(std::uint8_t* Buffer) const;
  // -1, 0 or 1: by the active index's key order, in physical order by the
  // record numbers as signed 32-bit values.
  int CompareBookmarks(const std::uint8_t* First, const std::uint8_t* Second) const;
  // Goes to the bookmarked record (an operation unless
  // SuppressChangeDetection), or when it is not visible to the nearest
  // visible record at or after it (past the end the last, with IsEOF),
  // beside the bookmark's place (StandBesidePlace). The current record is
  // then read and verified forward. True with NearSet; otherwise whether the
  // cursor stands on the bookmarked record (false for a record deleted
  // since).
  bool SetToBookmark(const std::uint8_t* Bookmark, bool NearSet,
                     bool SuppressChangeDetection = false);
  // The server's check before it serves a client's request: unless already
  // synchronised, the crack flags become the client's and the cursor goes
  // to the client's bookmark (near) when its own differs.
  void VerifyBookmarkPosition(const std::uint8_t* Bookmark, bool WasBOF, bool WasEOF);
  bool ServerSynched() const { return FServerSynched; }
  void SetServerSynched(bool Value) { FServerSynched = Value; }

  // Goes to the current record of another cursor on the same table (an
  // operation): by its key in the active index, or in physical order by its
  // record number. 8710 when that record is not visible through this cursor
  // or the other cursor is closed or of another record layout.
  void SetToCursor(TMORVATCursor& Source);

  // ---- Record blocks. A block is NumRecords record buffers (RecordSize
  // bytes each) and as many bookmarks (BookmarkSize bytes each), one after
  // the other. Reads fill slots in view order and stop at the view's end:
  // NumRecords comes back as the slots filled, and the result is 0, or
  // ErrEndOfTable (ErrBeginningOfTable going back) with the slot after the
  // last one filled zeroed.

  TMORVATErrorCode ReadFirstRecordBlock(std::int32_t& NumRecords, std::uint8_t* RecordsBuffer,
                                        std::uint8_t* BookmarksBuffer);
  // From the record after the current one.
  TMORVATErrorCode ReadNextRecordBlock(std::int32_t& NumRecords, std::uint8_t* RecordsBuffer,
                                       std::uint8_t* BookmarksBuffer);
  // The records before the current one, in ascending order from slot 1 also
  // when fewer are there than asked for.
  TMORVATErrorCode ReadPriorRecordBlock(std::int32_t& NumRecords, std::uint8_t* RecordsBuffer,
                                        std::uint8_t* BookmarksBuffer);
  TMORVATErrorCode ReadLastRecordBlock(std::int32_t& NumRecords, std::uint8_t* RecordsBuffer,
                                       std::uint8_t* BookmarksBuffer);
  // From the record whose RecordNumber is ReadOffset.
  TMORVATErrorCode ReadAbsoluteRecordBlock(std::int32_t ReadOffset, std::int32_t& NumRecords,
                                           std::uint8_t* RecordsBuffer,
                                           std::uint8_t* BookmarksBuffer);
  // From the bookmarked record (ReadOffset 0), the record after it (1), and
  // so on; a bookmark not found gives ErrEndOfTable and no records. With
  // ResetPosition the cursor goes back to the bookmark (near) afterwards, also
  // when the read failed.
  TMORVATErrorCode ReadBookmarkRecordBlock(std::int32_t ReadOffset, const std::uint8_t* Bookmark,
                                           bool ResetPosition, std::int32_t& NumRecords,
                                           std::uint8_t* RecordsBuffer,
                                           std::uint8_t* BookmarksBuffer);

  // Block writes and refreshes never raise for one record: each record's
  // header carries its outcome, the status byte 0 (done), 1 (gone or
  // deleted) or 2 (failed) and, in its OriginalNumber, the engine error
  // code (8708 for a record that no longer exists).

  // The records of the bookmarks read again.
  void RefreshRecordBlock(std::int32_t NumRecords, std::uint8_t* RecordsBuffer,
                          std::uint8_t* BookmarksBuffer);
  // Block parameters: the field values of one record as a client sends
  // them, for each logical field in order a not-null byte and the value as
  // stored (DataSize bytes), and for a BLOB field a byte, its 32-bit size
  // and a 32-bit slot whose bytes are ignored: BLOB values travel beside the
  // parameters, one for each BLOB field in order. Parameters that do not
  // hold what the fields need fail the record with 11308.
  struct TBlockParams {
    std::span<const std::uint8_t> Values;
    std::span<const std::span<const std::uint8_t>> BlobValues;
  };
  // Inserts a record of the parameters, built in RecordBuffer; its bookmark
  // goes to BookmarkBuffer. RecordsAdded is 1 when it was stored.
  void AddRecordBlock(std::int32_t& RecordsAdded, const TBlockParams& Params,
                      std::uint8_t* RecordBuffer, std::uint8_t* BookmarkBuffer);
  // Updates the bookmarked record with the parameters: RecordBuffer holds the
  // client's copy of the record (its hash is compared as an edit begins) and
  // receives the stored record.
  void UpdateRecordBlock(std::int32_t& RecordsUpdated, const TBlockParams& Params,
                         std::uint8_t* RecordBuffer, std::uint8_t* BookmarkBuffer);
  // Deletes the bookmarked records (each record buffer the client's copy).
  void DeleteRecordBlock(std::int32_t NumRecords, std::int32_t& RecordsDeleted,
                         std::uint8_t* RecordsBuffer, std::uint8_t* BookmarksBuffer);
  // The edits that block writes apply (see TMORVATRecordEditor): the
  // cursor's own unless another is set; null: none.
  void SetRecordEditor(TMORVATRecordEditor* Editor) { FRecordEditor = Editor; }

  // ---- Filters (cursor_filters.h tells how they are built and kept). A
  // cursor shows only the records that pass all its active filters. Each
  // operation below is an operation of the cursor; the filters go when the
  // cursor closes.

  // Makes an inactive filter and returns its handle (the lowest free one):
  // of the text FilterExpr (parsed, checked as a boolean expression and
  // prepared; 10051 when it is not), else of the tree NextToken as it is,
  // else of the callback FilterHandler (10051 "invalid filter specified"
  // when none is given). 9482 when the cursor has 64 filters already. A
  // failing add leaves no filter behind.
  std::int32_t AddFilter(std::string_view FilterExpr, TMORVATExprToken* NextToken = nullptr,
                         TMORVATFilterEvent FilterHandler = nullptr,
                         const TMORVATFilterOptions& Options = {});
  // 10050 for an unknown handle.
  TMORVATFilter& FindFilter(std::int32_t FilterHandle) const;
  // Handle 0 stands for every filter. Dropping and deactivating combine the
  // remaining filters; activating builds the filter's records first.
  void DropFilter(std::int32_t FilterHandle);
  void ActivateFilter(std::int32_t FilterHandle);
  void DeactivateFilter(std::int32_t FilterHandle);
  // Activates the filter after its parameter constants were evaluated
  // again through FieldEvaluationHandler (TMORVATFilter::
  // ResetFilterExpression); its records are built again only when a
  // constant changed or they are not current.
  void ResetFilter(std::int32_t FilterHandle, const std::uint8_t* RecordBuffer,
                   const TMORVATEvaluateFieldEvent& FieldEvaluationHandler, std::uint32_t LocaleID,
                   bool ForceReset = false);
  // The optimise levels of all filters ANDed; olNone without filters.
  TMORVATOptimizeLevel FilterOptimizeLevel() const;
  // Seconds the last activation took to build.
  double FilterExecutionTime() const;
  TMORVATCursorFilters& Filters() const { return *FFilterSet; }
  // The passing records of the filters and the range that navigation
  // walks, and their count.
  const TMORVATSparseBitmap& FilterBitmap() const { return FFilterBitmap; }
  std::int32_t FilterRecordCount() const { return FFilterRecordCount; }

  // ---- Upkeep of range and filters after the cursor's own record edits,
  // called by the post with the table write lock held, after the record's
  // slot and keys were written: the range's sequence bounds, and while
  // filters are in effect the record's bit in the range, each active filter
  // and the combined set, and the key list. No filter is built again.

  // After an insert (OldRecordBuffer null) or an update of the record in
  // slot RecordUpdated; RecordBuffer holds the stored record.
  void RefreshRangeAndFilterUpdate(std::int32_t RecordUpdated, const std::uint8_t* RecordBuffer,
                                   const std::uint8_t* OldRecordBuffer);
  // After the delete of the record in slot RecordDeleted; RecordBuffer holds
  // the record as it was.
  void RefreshRangeAndFilterDelete(std::int32_t RecordDeleted, const std::uint8_t* RecordBuffer);

  // ---- Verify and repair of a closed table (cursor_repair.cpp,
  // table_repair.h tells the checks)

  // Checks the table file by file and record by record, each finding one
  // line through OnLog and progress through OnSteppedProgress (local handlers
  // are called whenever assigned, whatever SendLog and SendProgress say;
  // the cursor stays closed), and unless VerifyOnly mends what it
  // finds (indexes rebuilt from the records). True when nothing was wrong.
  // A verification writes nothing, and a repair ends with the table
  // consistent; the table's upgrade ends with a repair through this call.
  // The cursor must be closed (10031) and exclusive (10253) and, unless
  // VerifyOnly, not read-only (11013); a pending transaction of the
  // database is committed first. Errors that stop the open (a damaged data
  // or BLOB header) are raised with the cursor closed again.
  bool RepairTable(bool VerifyOnly, bool FixBlobSignatures, bool SendProgress, bool SendLog,
                   bool ForceIndexRebuild, bool RecoverDeletedRecords = false);

  // ---- Text search of the expression language, by the table's full-text
  // rules (TMORVATTextIndex); null while closed.
  bool TextSearch(std::uint16_t FieldNum, std::string_view FieldName, std::string_view SearchWords,
                  std::string_view Value) override;
  std::int32_t TextOccurs(std::uint16_t FieldNum, std::string_view FieldName,
                          std::string_view SearchWords, std::string_view Value) override;
  TMORVATTextIndex* TextIndex() const { return FTextIndex.get(); }

  // ---- Find, locate and ranges (cursor_find.cpp), and the full-text word
  // rules (cursor_text_rules.cpp)

  // Whether an index at positions 0 .. IndexCount has the name, ignoring
  // case.
  bool IndexExists(std::string_view NewName) const;
  // Call the cursor's event when it is assigned.
  void DoSteppedProgress(const std::string& Step, std::uint8_t PercentDone);
  void DoLog(const std::string& LogMessage);
  void DoProgress(std::uint8_t PercentDone);
  void DoDataLost(TDataLossCause Cause, const std::string& ContextInfo, bool& Continue,
                  bool& StopAsking);

  // Makes the record in slot RecNumber the current record (an operation):
  // read, the crack flags clear. A number outside the slots in use leaves no
  // current record (the buffer zeroed).
  void SetCurrentRecord(std::int32_t RecNumber);
  // Whether the current record's key in the active index equals KeyBuffer
  // over the first CompareLength bytes.
  bool CompareCurrentRecordToKey(const std::uint8_t* KeyBuffer, std::int32_t CompareLength);

  // Searches are made in the active index, among the visible records. In
  // physical order (or before an index is selected) there are no keys: the
  // finds give false without moving and SetRange does nothing.
  //
  // Finds the key of Buffer (a record buffer, or a key of KeySize bytes when
  // KeyProvided); an operation. A search by the leading SearchFieldCount key
  // fields (and PartialLength characters of the next one), or any search of
  // a non-unique index (SearchFieldCount 0 and PartialLength 0: all key
  // fields, whatever the record ID), stands on the first key at or after the
  // key and tells whether it agrees over that length. A search of a unique
  // index's whole key stands on it when found; when not, a soft seek
  // (IsSoftSeek) stands on the next greater key (past the last: on the last
  // record), else the cursor stays. Without a soft seek a found record is
  // checked against the key once more after it was read. NewRecordBuffer,
  // when given, receives the current record in every case. A null Buffer
  // gives false.
  bool Find(bool KeyProvided, const std::uint8_t* Buffer, std::int32_t SearchFieldCount,
            bool IsSoftSeek, std::int32_t PartialLength, std::uint8_t* NewRecordBuffer);
  // The first key equal to Buffer's (without the record ID tail), range and
  // filters aside; when found the record is read and copied out. Runs inside
  // the caller's operation.
  bool ExactFind(const std::uint8_t* Buffer, std::uint8_t* NewRecordBuffer);
  // Stands on the first visible record whose key in the active index
  // agrees with Key (KeySize bytes, as GetKeyValues makes them) over the
  // leading CompareLength bytes, and copies it into RecordBuffer; false
  // when there is none (the cursor then stands where the search ended). An
  // operation that takes no memory of the heap, for lookups made again and
  // again (cursor_seek.cpp).
  bool SeekKeyPrefix(const std::uint8_t* Key, std::int32_t CompareLength,
                     std::uint8_t* RecordBuffer);
  // What SeekKeyPrefix's answer depends on besides the key: the active
  // index, the table's update stamps (which every change of its records
  // raises) and its caches' generations and counts of changes.
  struct TSeekMark {
    std::uint8_t IndexPos = 0;
    std::int32_t DataStamp = 0;
    std::int32_t IndexStamp = 0;
    std::uint64_t DataGeneration = 0;
    std::uint64_t IndexGeneration = 0;
    std::uint64_t DataChanges = 0;
    std::uint64_t IndexChanges = 0;
    bool operator==(const TSeekMark&) const = default;
  };
  TSeekMark SeekMark() const;
  // Whether SeekKeyPrefix answers a key as it answered it before while
  // SeekMark stays as it was: no filter or range limits the records seen,
  // no expression field is computed as a record is read, and the cursor's
  // change detection reads nothing from disk (not strict, or the cursor
  // takes no locks).
  bool SeekAnswersRepeat() const;
  // Stands on the first key at or after Buffer's (an operation); true when
  // it agrees over the leading SearchFieldCount fields (0 or all fields: when
  // it is the key itself).
  bool CompareFind(const std::uint8_t* Buffer, std::int32_t SearchFieldCount);
  // Finds the first record whose listed fields (the table's stored field
  // numbers, at most 128, whatever columns the cursor shows) equal those of
  // RecordBuffer, strings without regard to case
  // when IsCaseInsensitive, the last one over LastPartialLength characters
  // when that is not 0; an operation. It goes through the first index that
  // begins with the fields (strings: of the same case rule), unless a range
  // is in effect on another index; else through a temporary filter. A miss
  // through the active index leaves the cursor where the search ended (at
  // the nearest key); a miss through another index or the filter brings it
  // back to where it stood. NewRecordBuffer receives the record found.
  bool Locate(std::span<const std::int16_t> Fields, const std::uint8_t* RecordBuffer,
              bool IsCaseInsensitive, std::int32_t LastPartialLength,
              std::uint8_t* NewRecordBuffer);
  // The first index position 0 .. IndexCount whose leading key fields are
  // Fields, with the same case rule when a field is a string (and the same
  // descending flags with MatchDescending).
  bool IndexAvailableForFields(std::span<const std::int16_t> Fields, bool IsCaseInsensitive,
                               bool MatchDescending, std::uint8_t& AvailableIndexPos) const;
  // Whether Second serves First: the same key fields (with PartialFieldsMatch
  // First's fields may lead Second's), the same case rule when First has a
  // string field, and with DescendingFieldsMatch the same descending flags.
  bool CompareIndexDefinitions(const TMORVATIndexDefinition& First,
                               const TMORVATIndexDefinition& Second, bool PartialFieldsMatch,
                               bool DescendingFieldsMatch) const;
  // Restricts the visible records to the keys from the begin to the end key
  // (an operation), each from a record buffer or a key (KeysProvided): a key
  // of the leading BeginFieldCount (EndFieldCount) fields, or of a
  // non-unique index (0: all fields), covers every key that agrees over
  // them; no begin buffer is the lowest key, no end buffer the highest (an
  // open end). The current record is found again.
  void SetRange(bool KeysProvided, const std::uint8_t* BeginBuffer, std::int32_t BeginFieldCount,
                const std::uint8_t* EndBuffer, std::int32_t EndFieldCount);
  // The whole index visible again; the current record found again.
  void ResetRange();

  // The table's full-text word rules, read once per open (or after another
  // cursor's change) from the rule pages (8965 for damaged pages).
  void GetTextIndexParams();
  const TMORVATLocaleStringList& TextStopWords();
  TMORVATCharSet TextSpaceChars();
  TMORVATCharSet TextIncludeChars();
  // Takes new rules (null stop words: none). Rules that differ from those in
  // effect re-index the table's words under the table write lock and are
  // written at once, so that the words of every record follow the rules
  // that later edits apply; otherwise they are written when the cursor
  // closes. A failure leaves the rules to be read again.
  void SetTextIndexParams(const TMORVATLocaleStringList* StopWords,
                          const TMORVATCharSet& SpaceChars, const TMORVATCharSet& IncludeChars);

  // ---- Upgrade of a table of an old format

  // Converts the closed table from one of the old table formats (version
  // bytes 0 to 5) into the current one, reporting its steps to OnLog and
  // OnSteppedProgress (both cleared at the end). A pending transaction is
  // committed first; the cursor must be closed (10031), exclusive (10253) and
  // not read-only (11013). A table at version 6 or above is only logged. The
  // old files are read and checked whole before anything is written: 12036
  // for files that are not plausible, also an encrypted table scrambled
  // otherwise than the engine scrambles; 9477, 9492, 9498 for limits; 15878
  // for a locale the system lacks; 10498 for a password the session does not
  // get. The new files are written under a work name in the table's
  // directory, repaired there by UpgradeRepair, and only then exchanged with
  // the old ones, which keep the upgrade extensions; both are held
  // exclusively through the exchange, so that another process opening the
  // table is refused (11013) throughout. On failure the old table stays as
  // it was and the new files are deleted.
  void UpgradeTable(bool SendProgress, bool SendLog);
  // The repair that ends an upgrade (RepairTable with the BLOB signatures
  // taken over and the indexes rebuilt); none leaves the new indexes empty
  // and the record count 0.
  TMORVATUpgradeRepairEvent UpgradeRepair;

  // ---- Alter table (cursor_alter.cpp)

  // Gives the closed table the new structure and keeps its records, by the
  // cheapest way: when only names, descriptions or header settings that
  // need no record differ, the definitions and the data header are
  // rewritten; when only indexes or full-text rules differ, the changed
  // indexes are built again in place (the index file saved first); else
  // every record is copied, converted, into a new table made in the work
  // database, whose files then take the table's place (the old ones kept
  // under the backup extensions unless SuppressBackups). Records that cannot
  // be carried over are told to OnDataLost (dlFieldDeletion,
  // dlFieldConversion, dlKeyViolation, dlValidityCheckFail, dlUnknown with
  // the field or index name); an answer not to go on ends the call without
  // an error and with the table as it was. A pending transaction is
  // committed first; 10031 while open, 10253 unless exclusive, 11013 when
  // read-only or the table is in use elsewhere, and the structure's own
  // verification errors, all before anything changes.
  void AlterTable(const TMORVATAlterTable& Alteration);

  // ---- Structural operations (cursor_indexes.cpp): the state checks that
  // guard them, and indexes added to and dropped from a table that holds
  // records, dumped and measured.

  // 10253 unless the cursor is exclusive.
  void CheckExclusive() const;
  // 11013 when the cursor is read-only.
  void CheckNotReadOnly() const;
  // 10031 while the cursor is open.
  void CheckNotOpen() const;
  // Commits a transaction running on the database, unless the cursor is a
  // result set that is not a source table.
  void CheckTransaction();

  // Adds the index and builds it from every active record of the table
  // (whatever the range and filters show). A running transaction is
  // committed first; 10253 unless exclusive, 11013 when read-only; the
  // definition's KeySize and KeyFieldCount are computed (10023 for an
  // unknown key field or one after the 0 that ends the list, 12292 for a
  // BLOB field, 10026 for a key of 0 bytes, above 4,106 or above a third of
  // a page), then the index file is saved and the definition stored (the
  // index file's 9487, 9993, 10010, 10022, 10027), all before the table
  // changes. The keys are gathered slot by slot in batches of the index
  // cache's size, each sorted and put into the index in key order: the
  // first loaded page by page while the index is empty, the others added
  // key by key. A record whose key the unique index holds already (from a
  // lower slot) is a key violation: with SuppressKeyViolation it is removed
  // unasked; else OnDataLost is asked (dlKeyViolation, the error's
  // message), and it is removed when the answer goes on. Another failure at
  // a record asks with dlUnknown and leaves the record without a key, or,
  // without a handler, stops the build and is raised; a failed page write
  // while an index is loaded is told (dlUnknown) and stops the build,
  // raised unless the answer was to stop. Once StopAsking is set,
  // violations are removed and other failures passed over. Continue false
  // stops the build: the saved index file is put back and the table's
  // caches are read again, so that the table is as it was. Removed records
  // lose their keys in the other indexes, their BLOBs and their full-text
  // words, and their slots go to the free chain, after the last record,
  // once the new index was written. OnProgress is told the percentage of
  // slots passed in steps of the session's ProgressPercent, and 100 at the
  // end. The cursor ends on its former index at the beginning, without a
  // range.
  void AddPrimaryIndex(TMORVATIndexDefinition& NewIndexDefinition,
                       bool SuppressKeyViolation = false);
  void AddSecondaryIndex(TMORVATIndexDefinition& NewIndexDefinition,
                         bool SuppressKeyViolation = false);
  // KeySize and KeyFieldCount of a new index over the stored Fields in
  // pages of PageBufferSize bytes, as adding it computes them (a primary
  // index is unique): 10023 for an unknown key field or one after the 0
  // that ends the list, 12292 for a BLOB field, 10026 for a key of 0 bytes
  // or too large.
  void ComputeNewIndexKeySize(TMORVATIndexDefinition& Definition, bool Primary,
                              std::span<const TMORVATFieldDefinition> Fields,
                              std::int32_t PageBufferSize) const;
  // Fills the (empty) automatic primary index from every active record and
  // counts the table's records again.
  void BuildAutoPrimaryIndex();
  // Drops the index of the name (trimmed, any case; the empty name is the
  // primary index). 10253, 11013 as adding; 10022 naming it when the table
  // has none, before anything changes. A user primary index gives way to
  // the automatic one. The cursor ends on the primary index at the
  // beginning.
  void DeleteIndex(std::string_view DeleteIndexName);
  // Frees the pages of the index at the position (a secondary or full-text
  // index, or a user primary index), then drops its definition (with
  // AdjustIndexDefinitions the later secondary indexes move down one slot
  // with their roots); with AddPrimaryIfNeeded a dropped user primary index
  // is replaced by the automatic one, built over every active record.
  void DeleteIndexByPos(std::uint8_t CurIndexPos, bool AddPrimaryIfNeeded,
                        bool AdjustIndexDefinitions);
  // Drops every secondary index and a user primary index; the full-text
  // index stays.
  void DeleteAllIndexes();
  // The index's pages as text, from its root in key order; empty without a
  // root. The walk visits each page once; a page that cannot be dumped
  // (damaged, or met again) ends its own text where it failed.
  std::string DumpIndex(std::uint8_t IndexPosToDump);
  // Pages and bytes of an index: internal and leaf (external) pages counted
  // and their free (GetIndexFreeSpaceStats) or used (GetIndexSpaceStats)
  // bytes summed, and the keys of the leaves. 8965 for a damaged page or a
  // page met twice.
  struct TIndexSpaceStats {
    std::int32_t InternalCount = 0;
    std::int64_t InternalSpace = 0;
    std::int32_t ExternalCount = 0;
    std::int64_t ExternalSpace = 0;
    std::int64_t KeyCount = 0;
  };
  TIndexSpaceStats GetIndexFreeSpaceStats(std::uint8_t IndexPosToCheck);
  TIndexSpaceStats GetIndexSpaceStats(std::uint8_t IndexPosToCheck);

  // ---- Record edits (cursor_editing.cpp). Each post runs its steps under
  // the table's write lock (or its transaction) and the record's lock, with
  // triggers before and after it and the engine's error event on failure,
  // which may answer retry (the post runs again, its triggers too), abort
  // (a silent abort) or fail. A post that fails before its flush has
  // written everything leaves the table as it was: every block, page, BLOB
  // block and header it changed is put back before the error event is
  // asked. Once flushed the change stays: a failure after it (the after
  // trigger) is not posted again by a retry, which runs the after trigger
  // again. Errors in their order: 11013 (read-only cursor), the table lock,
  // 10258 (record lock), 8708 (the record changed or went since the edit
  // began), 8709 (delete without a current record), 9732/9730/9731
  // (validity), 9729 (duplicate key), then storage errors.

  // Stores RecordBuffer as a new record in the slot the free chain gives
  // (the one deleted last), else at the end; its header receives the slot
  // number and the cursor stands on the record.
  void AppendRecord(std::uint8_t* RecordBuffer, bool RefreshFilter, bool SetRecordHash,
                    bool SkipKeyChecks, bool SkipAutoInc, bool CopyRecordNo) override;
  // A run of appends inside a transaction that will be rolled back whole if
  // it fails (a statement's own transaction): from DeferIndexKeys on, each
  // append leaves the keys of the non-unique indexes other than the one the
  // cursor shows to InsertDeferredIndexKeys, which adds them in key order;
  // so too those of a unique index whose tree is empty, as long as the keys
  // come in ascending order (each is then checked against the greatest one
  // waiting; the first that does not puts those waiting into the tree, and
  // the index takes its keys at once from then on, as it does after
  // InsertDeferredIndexKeys). Each append still checks every unique key.
  // Nothing may read the table through those indexes before the keys are
  // in: only a cursor without triggers, record lock triggers or an error
  // event defers (those may read the table). InsertDeferredIndexKeys must
  // run before the transaction commits; when it fails, some keys are added
  // and the rest dropped, and the transaction must be rolled back.
  // EndDeferredIndexKeys drops what is still waiting (after a failure or an
  // abort whose rollback follows) and ends the run. ExpectedKeys: how many
  // appends the caller expects before the keys go in (room is reserved).
  void DeferIndexKeys(std::int32_t ExpectedKeys);
  void InsertDeferredIndexKeys();
  void EndDeferredIndexKeys() noexcept;
  // Replaces the current record (its edit begun with GetCurrentRecord and
  // LockIt) with RecordBuffer; with UnlockIt a pessimistic lock ends.
  void ModifyRecord(std::uint8_t* RecordBuffer, bool UnlockIt, bool RefreshFilter,
                    bool SkipKeyChecks) override;
  // A record whose hash (as the layout computes it) is known to be Digest:
  // until cleared, a modify whose record has the same hashed bytes takes
  // Digest instead of computing it, so that a caller that hashed many records
  // at once (TMORVATRecordLayout::CalcRecordHashes) saves the work. Record
  // must stay valid while set; any other record is hashed as usual.
  void SetKnownRecordHash(const std::uint8_t* Record, const TMD5Digest& Digest) {
    FKnownHashRecord = Record;
    FKnownHash = Digest;
  }
  void ClearKnownRecordHash() { FKnownHashRecord = nullptr; }
  // Deletes the current record; RecordBuffer is the caller's copy of it.
  void DeleteRecord(std::uint8_t* RecordBuffer, bool RefreshFilter) override;
  // Ends an edit without a post: a pessimistic lock is given back.
  void CancelRecord() override;
  // ---- Whole tables (cursor_tables.cpp). Each operation first commits a
  // running transaction of the database (unless the cursor is a result set
  // without a source table).

  // Makes the table of the cursor's name from the definition (its
  // UseTemporaryFlag and IsResultSet follow the cursor): 10031 while open,
  // 10253 unless exclusive, 11013 when read-only (or the database is); page
  // and block sizes rounded up to a multiple of 8, then the structure
  // verified (fields numbered by position, key fields following them);
  // 13060 as the options say; then the files and the full-text rules, all
  // written by the time it returns. A failure closes the cursor and removes
  // the files this call made.
  void CreateTable(const TMORVATNewTable& Definition,
                   const TMORVATCreateTableOptions& Options = {});
  // The table of the cursor's name, whose data header must be readable
  // (GetDataHeader's errors), goes or gets the new name, all of its files
  // together: 10031 while open, 11013 while another user has it or (rename)
  // when a file of the new name exists. A table kept open here without users
  // is closed first.
  void DeleteTable();
  void RenameTable(std::string_view NewTableName);
  // Open, exclusive and not read-only (10253, 11013): every record, key and
  // BLOB goes, the counters start again, the indexes and full-text rules
  // stay; written through to the disk by the time it returns. The cursor
  // stands at the beginning.
  void EmptyTable();
  // A new table NewTableName in the database NewDatabaseName (empty: the
  // cursor's own; "Memory": the in-memory database; else a directory) with
  // the cursor's visible fields renumbered 1..n (an expression field becomes
  // a stored field), with CopyIndexes the indexes on those fields (else the
  // automatic primary index) and the full-text rules, replacing a table of
  // that name. With CopyData the visible records follow in the current
  // order, each with its record ID and hash, BLOBs whole; the table's last
  // record ID and auto-increment value are the source's. The source is read
  // locked throughout; OnProgress hears the percentage in the session's
  // steps, 100 last. 11013 when the new table would be the source itself.
  void CopyTable(std::string_view NewDatabaseName, std::string_view NewTableName, bool CopyIndexes,
                 bool SendProgress, bool CopyData);
  // The bytes of BLOB file space that the records' values (whole blocks,
  // deleted slots' chains too) and the free chain take; 0 while closed or
  // without BLOB fields. A free chain that runs in a cycle raises 8963.
  std::int64_t GetBlobSpaceUsed();

  // ---- Record streams (cursor_streams.cpp; record_stream.h tells the
  // format and the modes)

  // Writes the cursor's records as a stream into DestBuffer (emptied
  // first): modes 0 and 1 the visible records in the cursor's order, mode 2
  // the changed slots (and, of a cached-updates cursor, the deleted ones) in
  // physical order; the cursor's order and range are kept. Progress goes to
  // OnProgress. 11313 for a stream that would pass 2^31 - 1 bytes; on a
  // failure DestBuffer keeps what was written.
  void SaveToStream(std::vector<std::uint8_t>& DestBuffer, std::uint8_t Mode, bool SendProgress);
  // Loads the stream's records: fields matched by name without regard to
  // case (9985 for one the cursor lacks) and converted; mode 0 appends with
  // new record IDs, hashes and auto-increment values, mode 1 keeps the
  // stream's record IDs, hashes and record numbers, mode 2 applies each
  // change, asking CacheError about each that fails. Format errors are
  // 11312 naming the reason (and the field); records loaded before an error
  // stay. The cursor's order, range and kept-ID state come back on every
  // path.
  void LoadFromStream(std::span<const std::uint8_t> SourceBuffer, std::uint8_t Mode,
                      bool SendProgress, bool SendErrors);
  // Response := 0, then OnCacheError when assigned; BLOBs open on
  // OldRecordBuffer are freed afterwards.
  void CacheError(std::int32_t RecordNumber, std::uint8_t* RecordBuffer,
                  std::uint8_t* OldRecordBuffer, const std::exception& E,
                  std::uint8_t OperationType, bool Retrying, std::uint8_t& Response);
  // A cached-updates cursor keeps its deleted slots off the free chain,
  // marked deleted: mode 2 writes them.
  bool CachedUpdates() const { return FCachedUpdates; }
  void SetCachedUpdates(bool Value) { FCachedUpdates = Value; }
  // Kept over closes, as the owner sets it once.
  TMORVATCacheErrorEvent OnCacheError;

  // ---- Cached updates (cached_updates.cpp): a private copy of the
  // cursor's records, a cached-updates cursor on a table of the in-memory
  // database of a session of its own, whose posts mark the slots they
  // change, and whose changes are applied later as a mode-2 stream.

  // The copy, made on the first call (failing, it leaves no session or
  // database behind); every call selects the cursor's index in it and fills
  // it again from the cursor's visible records.
  TMORVATCursor& GetCachedUpdatesCursor();
  // Null while none was made.
  TMORVATCursor* CacheCursor() const { return FCacheCursor; }
  // The copy emptied and loaded (mode 1) with the cursor's visible records.
  void PopulateCachedUpdates();
  // Called on a copy: its changes, saved in mode 2, loaded into DestCursor,
  // whose cache-error handler is asked about each that fails.
  void ApplyCachedUpdatesToCursor(TMORVATCursor& DestCursor, bool SendErrors);
  // The copy closed and freed, its database closed and its session ended;
  // also done by the cursor's close. Never raises.
  void FreeCachedUpdatesCursor() noexcept;

  // ---- Delimited text files (cursor_import_export.cpp). One line per
  // record, ended by a carriage return and a line feed; one column per field
  // definition, each followed by Delimiter except the last. A string is
  // written in double quotes with inner double quotes doubled; floats and
  // BCD values with DecSeparator; dates, times and timestamps (date, blank,
  // time) with DateFormat and TimeFormat under the process's format
  // settings; other types in the engine's literal forms. BLOB fields and
  // blank values are empty columns. A definition names a logical field of
  // the cursor (by name, without regard to case); a null one stands for a
  // column that is skipped. At most MaxTextTransferColumns columns. The
  // progress handler, when assigned, hears the percentage done (100 at the
  // end).
  //
  // Import reads the file in 64 KB pieces, each scanned in place. Each line
  // with content is appended as a record (a new record ID, its hash, key
  // checks and auto-increment values) built on a buffer of the default
  // values; a column left empty keeps its default. A value's text is cut at
  // 512 characters; BLOB values are not imported (the field stays blank).
  // Lines without any token are passed over. With ReadHeaders the first
  // line names the fields of the columns (the given definitions are not
  // used) and 9985 names one that the cursor lacks. Errors are 11309 with
  // the reason and the line and column of the file: "No fields specified",
  // "Invalid number of fields", "Invalid expression <text> found  in import
  // data" for a value that does not convert or a second value in one
  // column, a carriage return without a line feed, a line feed without a
  // carriage return, a zero byte, a line longer than 64 KB, and a Delimiter
  // that could never be read back (a blank, a quote, CR, LF, the bytes 0, 1,
  // 3 and 4), refused before the file is read. An error stops the import;
  // the records appended before it stay (inside a transaction they go with
  // its rollback). DecSeparator may equal Delimiter: integers and "."
  // decimals then still read, decimals written with that separator do not.
  // Returns the records appended.
  //
  // Export writes the cursor's visible records in its order (index, range,
  // filters), after a line of the fields' names when WriteHeaders. 11310
  // "No fields specified for export data" without definitions, and "Error
  // exporting data value" naming the field when a value has no text that
  // fits. What export writes is not always what import reads back: values
  // holding CR, LF or Delimiter outside double quotes (bytes), leading
  // blanks (bytes), date and time formats without every part, floats beyond
  // 15 digits; and a one-column line of a blank value is empty, which
  // import passes over. Returns the records written.
  static constexpr std::size_t MaxTextTransferColumns = 1024;
  std::int32_t ImportTable(std::string_view FileToImport, char Delimiter,
                           std::span<const TMORVATFieldDefinition* const> FieldDefinitions,
                           std::string_view DateFormat, std::string_view TimeFormat,
                           char DecSeparator, bool ReadHeaders, bool SendProgress);
  std::int32_t ExportTable(std::string_view ExportToFile, char Delimiter,
                           std::span<const TMORVATFieldDefinition* const> FieldDefinitions,
                           std::string_view DateFormat, std::string_view TimeFormat,
                           char DecSeparator, bool WriteHeaders, bool SendProgress);

  // ---- Optimize (cursor_optimize.cpp)

  // Rewrites the closed table (10031 while open, 10253 unless exclusive,
  // 11013 when read-only) with its records in the order of the index of the
  // name (the index naming's errors, before anything is written), without
  // deleted slots, with fresh index pages and packed BLOB chains; record IDs,
  // the last record ID and the last auto-increment value stay. The new files
  // are made beside the table under a work name while the table is held
  // exclusively, then exchanged with the old ones, all or none, while both
  // are still held, so that nobody opens or changes the table in between.
  // The old files stay under the backup extensions unless SuppressBackups.
  // 8965, changing nothing, when the index misses a record, reaches a
  // deleted slot or one record twice. OnProgress hears the percentage in
  // the session's steps, 100 last. The number of records written.
  std::int32_t OptimizeTable(std::string_view OptimizeIndexName, bool SuppressBackups,
                             bool SendProgress);

 private:
  // Copies Size bytes; a key of 4 to 16 bytes, as most are, by two moves
  // of a word that may overlap, without a call.
  static void CopyKey(std::uint8_t* To, const std::uint8_t* From, std::size_t Size) {
    if (Size >= 8 && Size <= 16)
      CopyByTwoWords<std::uint64_t>(To, From, Size);
    else if (Size >= 4 && Size < 8)
      CopyByTwoWords<std::uint32_t>(To, From, Size);
    else
      std::memcpy(To, From, Size);
  }
  template <class TWord>
  static void CopyByTwoWords(std::uint8_t* To, const std::uint8_t* From, std::size_t Size) {
    TWord first;
    TWord last;
    std::memcpy(&first, From, sizeof first);
    std::memcpy(&last, From + Size - sizeof last, sizeof last);
    std::memcpy(To, &first, sizeof first);
    std::memcpy(To + Size - sizeof last, &last, sizeof last);
  }
  // Where the cursor stood, to go back to after a miss.
  struct TSavedPosition {
    std::vector<std::uint8_t> Bookmark;
    bool AtBOF = false;
    bool AtEOF = false;
  };
  TSavedPosition SavePosition();
  void RestorePosition(const TSavedPosition& Saved);
  // The active index has keys (an index is selected, not physical order).
  bool HasActiveKeys() const;
  // SearchKey among the visible keys, through the filters' key list when it
  // serves navigation.
  bool SearchVisibleKey(const std::uint8_t* Key, bool Nearest);
  // Find's search and the record read (its steps before the final check);
  // the compare length used (0: the whole key).
  bool FindSteps(std::uint8_t* Key, std::int32_t SearchFieldCount, bool IsSoftSeek,
                 std::int32_t PartialLength, std::int32_t& CompareLength);
  bool LocateByIndex(std::uint8_t IndexPos, const std::uint8_t* RecordBuffer,
                     std::uint8_t* NewRecordBuffer, std::int32_t PartialLength, bool SoftSeek,
                     std::int32_t SearchFieldCount);
  bool LocateByFilter(std::span<const std::int16_t> Fields, const std::uint8_t* RecordBuffer,
                      bool IsCaseInsensitive, std::int32_t LastPartialLength,
                      std::uint8_t* NewRecordBuffer);
  // After a record was found through another index: the same record in the
  // active order.
  bool FindCurrentRecordInActiveOrder();
  // A range key of the active index from Buffer (see SetRange).
  void BuildRangeKey(bool KeyProvided, const std::uint8_t* Buffer, std::int32_t FieldCount,
                     bool High, std::uint8_t* Key) const;
  // Writes the word rules when they were changed (the cursor closes).
  void WriteChangedTextIndexParams();
  TMORVATTextIndex& OpenTextIndex() const;
  friend class TMORVATIndexBuild;
  friend class TMORVATTableAlter;
  // Where the work files of a structural operation go: the in-memory
  // database for an in-memory table (InMemory set), the table's own
  // directory when the engine keeps temporary tables there, else the
  // session's private directory.
  std::string WorkDirectory(bool& InMemory) const;
  // Takes a record out of the table after an index build: its keys out of
  // the indexes for which HoldsKey(position) is true, its full-text words
  // (with RemoveWords), its BLOBs emptied, its slot onto the free chain.
  void RemoveRecordSlot(std::int32_t RecordNumber,
                        const std::function<bool(std::uint8_t)>& HoldsKey, bool RemoveWords);
  // The saved index file copied back over the index file (and deleted), the
  // caches dropped and read again; the first failure kept in Error.
  void PutBackSavedIndex(const std::string& SavedName, bool SavedInMemory,
                         std::exception_ptr& Error) noexcept;
  // Walks the index's pages for the statistics (Free: free bytes, else used
  // ones).
  TIndexSpaceStats IndexSpaceStats(std::uint8_t IndexPos, bool Free);
  // The active index selected again, its definition read anew (after the
  // definitions changed under it).
  void ReselectIndex(std::uint8_t IndexPos);

 private:
  friend class TMORVATRecordStreamSaver;
  friend class TMORVATRecordStreamLoader;
  bool FCachedUpdates = false;
  // The cursor of a cached-updates copy (also while its marks are off).
  bool FCacheCopy = false;
  TMORVATCursor* FCacheCursor = nullptr;
  TMORVATSessionManager* FCacheSessionManager = nullptr;
  TMORVATDatabaseManager* FCacheDatabaseManager = nullptr;
  // The copy's table (re)made empty with the cursor's structure.
  void CreateCacheTable(const std::string& Name);
  // The mode-1 stream that fills the copy: the fields the copy has (all
  // but the hidden ones).
  void SaveCopyStream(std::vector<std::uint8_t>& DestBuffer);

 private:
  friend class TMORVATCursorFilters;

  // The table manager of an open cursor.
  TMORVATTableManager& Table() const {
    assert(FTableManager != nullptr && "the cursor is open");
    return *FTableManager;
  }
  TMORVATDataFile& DataFile() const { return Table().DataFile(); }
  // Exclusive and marked read-only cursors take no locks.
  bool SkipsLocks() const { return FExclusive || FMarkedReadOnly; }
  // The number of the current record that record locks go by: its header's,
  // or for a deleted slot the slot's.
  std::int32_t CurrentRecordNo() const;
  [[noreturn]] void RaiseCursorError(TMORVATErrorCode ErrorCode,
                                     std::string_view FieldName = {}) const;

  // ---- Whole tables' steps (cursor_tables.cpp)
  // After a failed create: the cursor closed without writing, and the files
  // of the new table removed. Never raises.
  void AbandonCreatedTable() noexcept;
  // Closes the cursor after a failed open or create, its own failure
  // swallowed; a table manager that cannot be given back is let go.
  void CloseAfterFailure() noexcept;
  // A new table of the name in the database, replacing one there, with the
  // definitions of Table and this table's settings (locale, user versions,
  // encryption and password, description, page and block sizes, last
  // auto-increment value) and full-text rules; errors name this table. The
  // exclusive cursor on it, left open ForRecords and then appending records
  // as they are (record IDs and triggers suppressed).
  std::unique_ptr<TMORVATCursor> CreateTableAlike(TMORVATDatabaseManager& Database,
                                                  std::string_view TableName,
                                                  TMORVATNewTable& Table, bool ForRecords);
  // The records of the copy, appended to the target's files; the number
  // copied. With WholeTable every record reached must be live and its
  // record ID new (else 8965).
  std::int32_t CopyRecords(TMORVATCursor& Target, std::span<const std::int32_t> SourceFields,
                           bool SendProgress, bool WholeTable = false);
  // The slots of the open table whose status is live, read from its file
  // (cursor_optimize.cpp); the table must be held unchanged.
  std::int32_t CountLiveSlots();

  // OpenCursor's steps after the table manager was attached.
  void InitializeOpenCursor();
  // The logical fields' origins, as opening gives them.
  void SetFieldOrigins(std::span<TMORVATFieldDefinition> Fields) const;
  // Closing's steps after the table was given back; never raises.
  void ClearOpenState() noexcept;
  // LayoutCounter takes a new value.
  void NoteLayoutChange() noexcept;

  // The refresh after a detected change: stamps, range and filters, the
  // position.
  void RefreshAfterChange();
  // A read of this operation that missed the cache found the table changed
  // by another process (the table manager's stamps moved on): the cursor
  // refreshes now, so that the operation ends on the table as it is.
  void CatchUpWithChange();

  // ---- The remote branches (cursor_remote.cpp)
  void RemoteOpenCursor();
  // The description of the table that another open cursor of the database
  // holds; nil when none.
  std::shared_ptr<const TMORVATRemoteTableInfo> RemoteKnownTable() const;
  // The open cursor's layout, record buffers and index from the table's
  // description and the server's index position.
  void RemoteTakeOpenState(std::shared_ptr<const TMORVATRemoteTableInfo> Table,
                           std::uint8_t IndexPos);
  void RemoteCloseCursor() noexcept;
  // The index at the position becomes the active one from the description.
  void RemoteSelectIndex(std::uint8_t IndexPos);
  void RemoteSetIndexName(std::string_view Value);
  // An index position of the description, switched to by its name.
  void RemoteSetIndexPos(std::uint8_t Value);
  TMORVATErrorCode RemoteGetCurrentRecord(std::uint8_t* RecordBuffer, bool LockIt);
  // The server's clone: each BLOB value that is not blank comes with it and
  // is opened here on the clone as a copy of the server's buffer, which the
  // post writes (or the last free frees) there.
  TMORVATErrorCode RemoteCloneCurrentRecord(std::uint8_t* RecordBuffer);
  // A record read into the caller's buffer also becomes the current record.
  TMORVATErrorCode RemoteTookRecord(TMORVATErrorCode Code, std::uint8_t* RecordBuffer);
  // The same after a read-ahead read: the current record a view of the
  // record in the reply.
  TMORVATErrorCode RemoteTookReadAhead(TMORVATErrorCode Code, std::uint8_t* RecordBuffer);
  void RemoteAppendRecord(std::uint8_t* RecordBuffer, bool RefreshFilter);
  void RemoteModifyRecord(std::uint8_t* RecordBuffer, bool UnlockIt, bool RefreshFilter);
  // The BLOB values of a post: those of the BLOB buffers open on the record
  // that were written. Record receives the record as the server takes it:
  // each BLOB field open here holds the server's handle of its buffer.
  std::vector<TMORVATRemoteBlobValue> RemotePostBlobs(const std::uint8_t* RecordBuffer,
                                                      std::vector<std::uint8_t>& Record);
  void RemoteForgetRecordLock(std::int32_t RecordNumber);
  TMORVATErrorCode RemoteReadBlock(TMORVATRequestCode Code, std::int32_t& NumRecords,
                                   std::uint8_t* RecordsBuffer, std::uint8_t* BookmarksBuffer);
  void BridgeRemoteEvents();
  // The first stored field of a remote cursor's table that Matches (the
  // field and its position from 1); null when none does.
  const TMORVATFieldDefinition* RemotePhysicalField(
      const std::function<bool(const TMORVATFieldDefinition&, std::int32_t)>& Matches) const;
  // The remote branches of searches, ranges, filters, table, index, stream
  // and text-file operations (cursor_remote_search.cpp).
  // The server cursor, made when the cursor has none yet.
  TMORVATRemoteCursor& RemoteTool() const;
  void RemoteGetDataHeader(TMORVATDataHeader& Header, std::string& TablePassword) const;
  void RemoteStateChanged();
  bool RemoteHasKeys() const;
  void CheckRemoteBookmark() const;
  bool RemoteFind(bool KeyProvided, const std::uint8_t* Buffer, std::int32_t SearchFieldCount,
                  bool IsSoftSeek, std::int32_t PartialLength, std::uint8_t* NewRecordBuffer);
  bool RemoteLocate(std::span<const std::int16_t> Fields, const std::uint8_t* RecordBuffer,
                    bool IsCaseInsensitive, std::int32_t LastPartialLength,
                    std::uint8_t* NewRecordBuffer);
  void RemoteSetRange(bool KeysProvided, const std::uint8_t* BeginBuffer,
                      std::int32_t BeginFieldCount, const std::uint8_t* EndBuffer,
                      std::int32_t EndFieldCount);
  void RemoteResetRange();
  std::int32_t RemoteAddFilter(std::string_view FilterExpr, TMORVATExprToken* NextToken,
                               TMORVATFilterEvent FilterHandler,
                               const TMORVATFilterOptions& Options);
  void RemoteDropFilter(std::int32_t FilterHandle);
  void RemoteSwitchFilter(std::int32_t FilterHandle, bool Activate);
  // The callback filter's answer for a record of the cursor of the
  // database with that remote id; false for a cursor or filter not known.
  bool RemoteFilterRecord(std::int32_t CursorRemoteID, std::span<const std::uint8_t> Record,
                          std::int32_t RecordNumber);
  void RemoteCreateTable(const TMORVATNewTable& Definition,
                         const TMORVATCreateTableOptions& Options);
  void RemoteAlterTable(const TMORVATAlterTable& Alteration);
  bool RemoteRepairTable(bool VerifyOnly, bool FixBlobSignatures, bool ForceIndexRebuild);
  void RemoteUpgradeTable();
  void RemoteEmptyTable();
  void RemoteDeleteTable();
  void RemoteRenameTable(std::string_view NewTableName);
  std::int32_t RemoteOptimizeTable(std::string_view OptimizeIndexName, bool SuppressBackups);
  void RemoteCopyTable(std::string_view NewDatabaseName, std::string_view NewTableName,
                       bool CopyIndexes, bool CopyData);
  void RemoteSaveToStream(std::vector<std::uint8_t>& DestBuffer, std::uint8_t Mode);
  void RemoteLoadFromStream(std::span<const std::uint8_t> SourceBuffer, std::uint8_t Mode);
  std::int32_t RemoteTransferTable(bool Import, std::string_view FileName, char Delimiter,
                                   std::span<const TMORVATFieldDefinition* const> FieldDefinitions,
                                   std::string_view DateFormat, std::string_view TimeFormat,
                                   char DecSeparator, bool Headers);
  // The table's description with new index definitions, the index the
  // cursor stands in selected again.
  void RemoteTakeIndexes(TMORVATRemoteTableInfo Table);
  void RemoteAddIndex(bool Primary, TMORVATIndexDefinition& Definition);
  void RemoteDeleteIndex(std::string_view DeleteIndexName, bool All);
  void RemoteGetTextIndexParams();

  // ---- Navigation steps (cursor_navigation.cpp)
  // The bare move: N visible keys on the tree, or in physical order N set
  // bits of the visible records, without reading records.
  void MovePosition(std::int32_t N);
  void MovePhysical(std::int32_t N);
  // Passes up to Wanted active records from At in the direction, counting
  // them in Passed; At ends on the last one passed.
  void WalkPhysical(std::int32_t& At, std::int32_t& Passed, std::int32_t Wanted, bool Forward);
  // Whether the slot holds a record rather than a deleted one.
  bool SlotIsActive(std::int32_t Number, bool Forward);
  // The first (Last: the last) visible record in physical order, flags
  // clear; empty when none.
  void SetToPhysicalEdge(bool Last);
  void RepositionPhysical();
  void SetToSequenceNumber(std::int32_t N);
  // SetToBegin's and SetToEnd's steps inside an operation.
  void SetToBeginSteps();
  void SetToEndSteps();
  // In index order, the passing records' keys are few enough to be listed
  // (cursor_filters.h): navigation goes by the list's entries, each found in
  // the tree by its key.
  bool FilterKeysInEffect() const;
  // Stands on the list's entry at Pos (clipped to the list, the crack set
  // where it was clipped) with the flags given; empty when the list is or
  // the key is gone.
  void SetToFilterKey(std::int32_t Pos, bool AtBOF, bool AtEOF);
  // The visible-record count that navigation goes by.
  std::int32_t VisibleRecordCount() const {
    return FFiltersInEffect ? FFilterRecordCount : FTree->VisibleRecordCount();
  }
  // Whether the current record is visible: active, in the range, passing
  // the filters.
  bool CurrentRecordIsVisible();

  // ---- Visible records: the filters plug in here. FFilterBitmap holds the
  // record numbers that pass the active filters and the range, counted in
  // FFilterRecordCount; physical order always walks it. Without an active
  // filter it holds every slot in use and the count is the table's.
  // Filters are in effect in physical order and while a filter is active.
  void UpdateFiltersInEffect();
  // The filter bitmap and count rebuilt.
  void CombineFilterBitmaps();
  // Before a move past a record that is not visible: its bit is dropped.
  void ForgetInvisibleRecord();
  // Hands the filter bitmap to the tree while filters apply in index order.
  void PublishFilterToTree();

  // ---- Reading steps (cursor_reading.cpp)
  // Copies the current record into Buffer (when given) for code 0, else
  // zeroes it; returns the code.
  TMORVATErrorCode CopyOutCurrentRecord(std::uint8_t* Buffer, TMORVATErrorCode Code);
  // GetCurrentRecord's steps; with LeaveHeldLock a lock the transaction
  // holds is left as it is (BeginTransactionEdit), LockHeld telling so.
  TMORVATErrorCode ReadCurrentRecord(std::uint8_t* RecordBuffer, bool LockIt, bool LeaveHeldLock,
                                     bool& LockHeld);
  // Leaves the locks as locking Record and unlocking it again would, when
  // the pair tells nobody (see BeginTransactionEdit); false when the record
  // is to be locked the usual way.
  bool LockAndKeepHeldRecord(std::int32_t Record);
  // The code of the position: 8709 both flags, 8705 IsBOF, 8706 IsEOF, else 0.
  TMORVATErrorCode PositionCode() const;
  // One visible record on in the direction, read and verified (from the
  // crack behind the cursor, the first one of the view); false at the end
  // of the view.
  bool StepRecord(bool Forward);
  // StepRecord's move and read of the record reached, not yet verified.
  void MoveAndRead(bool Forward);
  // Where a step set out from, for StepAgainFromOrigin: a record, the place
  // the cursor stood beside, or a crack at an end of the view.
  enum class TStepOrigin : std::uint8_t { Record, Place, Edge };
  // Called by a read that found the table changed by another session:
  // during a step's move and first read, keeps the key it set out from
  // (FStepFrom) before the read overwrites the current record.
  void KeepStepOrigin();
  // The step again, from its origin found anew in the changed table: the
  // first move went by index blocks cached before the change, so the slot
  // it read may hold another record now.
  void StepAgainFromOrigin(bool Forward);
  // StepRecord's moves and read from a record in view to the next one, when
  // it stands on a record and the next one is one step away (the next set
  // bit without deleted slots between, in physical order; the next key on
  // the copy of the current leaf, along an index without filters, which
  // the caller has made sure of); false, with nothing changed, otherwise.
  bool StepToNeighbour(bool Forward);
  // Fills a record block record after record: forward from its first slot,
  // backward from its last, a short block then moved to the front.
  TMORVATErrorCode FillBlock(bool Forward, std::int32_t& NumRecords, std::uint8_t* RecordsBuffer,
                             std::uint8_t* BookmarksBuffer);
  enum class TBlockStart : std::uint8_t { Here, First, Last };
  TMORVATErrorCode ReadRecordBlock(TBlockStart Start, bool Forward, std::int32_t& NumRecords,
                                   std::uint8_t* RecordsBuffer, std::uint8_t* BookmarksBuffer);
  // Ends a block's edit that failed; its own failure is not reported.
  static void CancelBlockEdit(TMORVATRecordEditor* Editing) noexcept;
  // The current record's fields into a cleared buffer, as a clone takes
  // them.
  void CloneFields(std::uint8_t* RecordBuffer);
  // Puts the block parameters into the record's fields.
  void PutBlockParams(const TBlockParams& Params, std::uint8_t* Record);
  TMORVATRecordEditor& Editor() const;
  // The logical field number of the field at a position (its stored number
  // while the structure is being altered).
  std::int32_t LogicalFieldNumber(std::int32_t FieldPos) const;

  // ---- BLOB values of whole records (logical fields)
  // Copies a BLOB field's value from Source into a value of Destination's
  // own (open for writing); writes Value as the whole value of the field,
  // opened for writing; frees the BLOBs open on a record buffer.
  void CopyBlobValue(const TMORVATFieldDefinition& Field, std::int32_t FieldNum,
                     const std::uint8_t* Source, std::uint8_t* Destination);
  void WriteBlobValue(std::int32_t FieldNum, std::uint8_t* Record,
                      std::span<const std::uint8_t> Value);
  void ReleaseRecordBlobs(std::uint8_t* Record) noexcept;

  // ---- Record edits' steps (cursor_editing.cpp)
  struct TPostBlobStates;
  // Runs a post until the error event answers other than retry: Before (the
  // before trigger) unless the change was made, then Steps(Posted), which
  // sets Posted once the change is flushed. RecordNumber gives the number
  // the error event is told.
  template <class TBefore, class TSteps, class TRecordNumber>
  void RunPost(std::uint8_t ErrorType, std::uint8_t* RecordBuffer, TBefore Before, TSteps Steps,
               TRecordNumber RecordNumber);
  // The table for a post: the transaction's (its change test only) or the
  // write lock, released by Body's end; Body runs under it with the index
  // position restored afterwards.
  template <class TBody>
  void RunLockedPost(TBody Body);
  void FireTrigger(std::uint8_t TriggerType, std::int32_t RecordNumber, std::uint8_t* RecordBuffer,
                   std::uint8_t* OldRecordBuffer);
  void InsertSteps(std::uint8_t* RecordBuffer, bool SetRecordHash, bool SkipKeyChecks,
                   bool SkipAutoInc, bool CopyRecordNo, std::int32_t Slot);
  // The change of an insert under its journal: the slot, the keys (those
  // of deferred indexes left waiting), the words, the BLOBs and the record.
  void InsertChange(const TMORVATPostBlobs& Posted, std::uint8_t* Record, std::int32_t Slot,
                    std::uint8_t Shown);
  // The keys waiting for the index at IndexPos while the cursor shows the
  // index Shown; null when its keys are added at once.
  TMORVATDeferredKeys* DeferredKeysOf(std::uint8_t IndexPos, std::uint8_t Shown) {
    if (FDeferredKeys.empty() || IndexPos == Shown) return nullptr;
    for (TMORVATDeferredKeys& keys : FDeferredKeys)
      if (keys.IndexPos() == IndexPos) return keys.Active() ? &keys : nullptr;
    return nullptr;
  }
  // The keys waiting for an index added to its tree in key order (the
  // index becomes the active one).
  void AddDeferredKeys(TMORVATDeferredKeys& Keys);
  // An insert's check of its key (FPostKey) against the keys waiting for a
  // unique index whose tree is empty: true when the key is above them all,
  // 9729 when it equals the greatest; otherwise the keys waiting go into the
  // tree, the index adds its keys at once from then on, and false: the
  // tree must be asked.
  bool CheckDeferredUniqueKey(TMORVATDeferredKeys& Keys);
  // 8708 unless the record whose edit began in Slot is still the current
  // one as the post finds it (see ModifyRecord).
  void CheckEditedRecord(std::int32_t Slot, bool Pessimistic) const;
  // KeysKept: as PostTransactionEdit's, the keys known to be unchanged.
  void ModifySteps(const std::uint8_t* RecordBuffer, bool SkipKeyChecks, std::int32_t Slot,
                   bool KeysKept = false);
  void DeleteSteps(std::int32_t Slot);
  // After an insert or delete that leaves range and filters as they are:
  // the visible records of an index without a range are counted again.
  void KeepUnrangedCount();
  // The steps of a change under its journal, flushed at the end; on
  // failure everything is put back (see TMORVATTableChanges). A change that
  // leaves every index alone (Indexes false) journals no index page.
  template <class TChange>
  void MakeChange(const TMORVATPostBlobs& Blobs, TChange Change, bool Indexes = true);
  // 9729 when a unique index would hold the record's key twice (an update
  // passes the record as it was: an unchanged key is not looked for).
  void CheckUniqueKeys(const std::uint8_t* Record, const std::uint8_t* OldRecord);
  // Whether an update may change a key of an index: a key is made of its
  // fields' bytes (and, in a non-unique index, the record ID), so when none
  // of those differ between the two records no key does.
  bool KeyFieldsDiffer(const std::uint8_t* Record, const std::uint8_t* OldRecord) const;
  // The record bytes that KeyFieldsDiffer compares: every key field's
  // not-null byte and value of every index, in order and merged where they
  // meet, so that an update compares a few runs of bytes instead of looking
  // up each key field of each index. Worked out again when the index file,
  // its definitions or its count of indexes, or the layout's physical
  // fields are other than those it was worked out from. Unknown: a key field
  // that the layout does not know, which counts as changed.
  struct TKeyBytes {
    const TMORVATIndexFile* IndexFile = nullptr;
    std::uint64_t DefinitionsStamp = 0;
    std::uint64_t PhysicalFieldsStamp = 0;
    std::int32_t IndexCount = -1;
    bool Unknown = false;
    // Offset and length of each run.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Runs;
  };
  const TKeyBytes& KeyBytes() const;
  // The slot at the free chain's head (or the next one at the end), pinned;
  // the head moves on. 8962 for a head that is not a free slot.
  TMORVATRecord& AllocateRecordSlot(std::int32_t Slot, TMORVATBufferPin& Pin);
  // The slot of a live record, pinned; 8708 when it is free.
  TMORVATRecord& LiveRecordSlot(std::int32_t Slot, TMORVATBufferPin& Pin);
  // The scratch record := the caller's record, live; the post's key buffers
  // sized.
  std::uint8_t* BeginScratchRecord(const std::uint8_t* RecordBuffer);
  // The hash a modify stores for the record: the known one when its hashed
  // bytes are the known record's, else computed.
  TMD5Digest ModifiedRecordHash(const std::uint8_t* Record);
  // The BLOBs open on the caller's record buffer that a post writes; none
  // for a table without BLOB fields.
  TMORVATPostBlobs PostBlobsOf(const std::uint8_t* RecordBuffer);
  // The slot takes the record's stored part (its status live).
  void StoreRecordSlot(TMORVATRecord& Slot, const std::uint8_t* Record) const;
  // The memo source of the full-text index: the cursor.
  TMORVATTextIndexMemoSource* MemoSource() { return this; }
  // The full-text index when the table has one, for a post's upkeep.
  TMORVATTextIndex* PostTextIndex() const;
  // Selects the index position again after a post switched indexes.
  void RestoreIndexPos(std::uint8_t IndexPos);
  // Gives back BLOBs that trigger handlers left open on the before-image.
  void ReleaseBeforeImageBlobs() noexcept;

  // TMORVATTextIndexMemoSource: the memos of the BLOBs being posted.
  void ForEachChangedMemo(const TMORVATFieldDefinition& Field,
                          const TChangedMemoEvent& Visit) override;
  std::string ReadStoredMemo(const TMORVATFieldDefinition& Field,
                             const std::uint8_t* Record) override;

  // TMORVATRecordOwner
  void SetSessionLastAutoInc(std::int32_t Value) override;
  void GetBlobValue(const TMORVATFieldDefinition& Field, const std::uint8_t* Record,
                    TMORVATExprToken& Token) override;

  TMORVATDatabaseManager& FDatabaseManager;
  TMORVATTableManager* FTableManager = nullptr;
  std::int32_t FRemoteID = 0;
  std::string FTableName;
  std::string FErrorTableName;

  std::int32_t FLastDataUpdateStamp = 0;
  std::int32_t FLastIndexUpdateStamp = 0;
  std::int32_t FLastBlobUpdateStamp = 0;

  bool FIsOpen = false;
  bool FExclusive = false;
  bool FReadOnly = false;
  bool FMarkedReadOnly = false;
  bool FSourceTable = false;
  bool FTemporary = false;
  bool FSystemOpen = false;
  bool FRepairing = false;
  bool FSuppressTriggers = false;
  bool FNoCursorChangeDetection = false;
  std::int32_t FRecordsToRead = 1;
  std::int32_t FReadAheadRecords = 1;
  // Depth of nested operations (RunOperation).
  std::int32_t FOperationDepth = 0;

  TMORVATRecordLayout FLayout{*this};
  std::uint64_t FLayoutCounter = 0;
  TMORVATBlobHandles FBlobs{*this};
  TMORVATKeyBuilder FKeys;
  std::uint8_t FIndexPos = NoIndexSelected;

  std::unique_ptr<TMORVATIndexTree> FTree;
  // The current record's slot number; in physical order the position.
  std::int32_t FCurRecordNumber = 0;
  bool FFiltersInEffect = false;
  TMORVATSparseBitmap FFilterBitmap{/*Minimal=*/false};
  std::int32_t FFilterRecordCount = 0;
  std::int32_t FTotalReadAheads = 0;
  std::int32_t FTotalSizeReadAheads = 0;
  bool FServerSynched = true;
  TMORVATRecordEditor* FRecordEditor = this;
  // The key of the current record, to find it again; keys are at most
  // KeySize() bytes, the size the key builder computed from the fields.
  std::vector<std::uint8_t> FKeyBuffer;
  // The place the cursor stands beside (a bookmark of the active order):
  // the record it stood on left the view, or a bookmark was not found, and
  // the cursor stands on the nearest visible record instead, after the
  // place (FPlaceSide 1) or before it (-1); 0 when it stands on its place.
  // A move toward the record it stands on counts that record as its first
  // step (MovePosition); every other positioning, a record read or handed
  // out and a change of the index end it.
  std::vector<std::uint8_t> FPlace;
  std::int8_t FPlaceSide = 0;
  // A step's move and first read are under way (StepRecord), from FStepOrigin;
  // FStepWentStale once a read on the way found the table changed, and then
  // FStepFrom holds the key the step set out from.
  bool FStepping = false;
  bool FStepWentStale = false;
  TStepOrigin FStepOrigin = TStepOrigin::Edge;
  std::vector<std::uint8_t> FStepFrom;
  // RefreshRangeAndFilters is running.
  bool FRangeFilterUpdating = false;
  // SetFilterRepositionDeferred.
  bool FFilterRepositionDeferred = false;

  TMORVATCurrentRecord FCurrentRecord;
  std::vector<std::uint8_t> FLastRecord;
  std::vector<std::uint8_t> FScratchRecord;
  // SetKnownRecordHash's record and digest; null: none.
  const std::uint8_t* FKnownHashRecord = nullptr;
  TMD5Digest FKnownHash;
  // KeyBytes, worked out when first asked for.
  mutable TKeyBytes FKeyBytes;

  // The filters (while open; freed by the close) and the full-text index
  // (made at the open).
  std::unique_ptr<TMORVATCursorFilters> FFilterSet;
  std::unique_ptr<TMORVATTextIndex> FTextIndex;
  // The BLOBs of the post running (null outside one), and the keys a post
  // builds: the new and the old one.
  const TMORVATPostBlobs* FPostBlobs = nullptr;
  std::vector<std::uint8_t> FPostKey;
  std::vector<std::uint8_t> FPostOldKey;
  // The keys the appends leave to InsertDeferredIndexKeys, per deferred
  // index (none outside a run of DeferIndexKeys).
  std::vector<TMORVATDeferredKeys> FDeferredKeys;
  // The remote half (a cursor of a remote session) and the table's
  // description, shared by the session's cursors on the table.
  std::unique_ptr<TMORVATRemoteCursor> FRemote;
  std::shared_ptr<const TMORVATRemoteTableInfo> FRemoteTable;
  // Remote locks the client keeps account of: the records it locked with
  // a read for an edit, and the table lock.
  std::vector<std::int32_t> FRemoteRecordLocks;
  bool FRemoteTableLock = false;
  // The server cursor shows a range; the full-text rules it last told.
  bool FRemoteRange = false;
  TMORVATLocaleStringList FRemoteStopWords;
  TMORVATCharSet FRemoteSpaceChars{};
  TMORVATCharSet FRemoteIncludeChars{};
  // A BLOB value that came with a reply (a clone's), which the next open
  // takes in place of asking the server: the server's handle of its buffer
  // and the bytes. Set only around that open.
  struct TRemoteBlobCopy {
    std::int32_t RemoteID = 0;
    std::span<const std::uint8_t> Bytes;
  };
  const TRemoteBlobCopy* FRemoteBlobCopy = nullptr;
  // Declared last: freed first, once the cursor has closed.
  std::unique_ptr<TMORVATBaseObject> FCallbackRecordObject;
};

template <class TBody>
void TMORVATCursor::RunOperation(TBody Body, bool WithChangeDetection) {
  if (FOperationDepth > 0) {
    Body();
    return;
  }
  ++FOperationDepth;
  RunThenRelease(
      [this] {
        --FOperationDepth;
        ReadUnlockTable();
      },
      [&] {
        if (WithChangeDetection) DetectChanges();
        Body();
      });
}

}  // namespace morvat
