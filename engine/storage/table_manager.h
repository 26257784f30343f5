#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/field_definition.h"
#include "engine/base/index_definition.h"
#include "engine/base/sparse_bitmap.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/buffered_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/file_watch.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_lock_set.h"
#include "engine/storage/table_password.h"

namespace morvat {

class TMORVATDatabaseManager;
class TMORVATSessionManager;
class TMORVATTableLockManager;

// The definitions of a table's 32 index positions: 0 the primary index, 1 to
// NumberOfIndexes the secondary indexes, 31 the full-text index.
using TMORVATIndexDefinitions = std::array<TMORVATIndexDefinition, IndexDefinitionSlots>;

// The definitions of a table without indexes of its own: the automatic
// primary index on the record ID and the engine's full-text definition.
const TMORVATIndexDefinitions& DefaultIndexDefinitions();

// A table name (trimmed) without the extension of its data file: the data
// extension, and for a temporary table also the temporary data extension,
// dropped when the name ends with it. Its files are named by this and their
// own extensions.
std::string BareTableName(std::string_view Name, bool IsTemporary);

// What a new table is made of (CreateTable).
struct TMORVATNewTable {
  std::int32_t NewLocaleID = 0;
  std::uint16_t NewUserMajorVersion = 0;
  std::uint16_t NewUserMinorVersion = 0;
  // An encrypted table is enciphered under NewPassword, which joins the
  // session's passwords.
  bool NewEncrypted = false;
  std::string NewPassword;
  std::string NewDescription;
  std::int32_t NewIndexPageSize = DefaultIndexPageSize;
  std::int32_t NewBlobBlockSize = DefaultBlobBlockSize;
  // -1 is stored as 0.
  std::int32_t NewLastAutoIncID = 0;
  std::span<const TMORVATFieldDefinition> FieldDefinitions;
  // The secondary indexes among IndexDefinitions.
  std::uint8_t NumberOfIndexes = 0;
  TMORVATIndexDefinitions IndexDefinitions = DefaultIndexDefinitions();
  // The files are temporary ones (deleted at their last close).
  bool UseTemporaryFlag = false;
  // A query's result: its index file keeps every page cached (on disk).
  bool IsResultSet = false;
  // The data file is made only when no file of its name exists (in any
  // case, or registered in memory): 13060 otherwise, with nothing touched.
  bool FailIfExists = false;
};

// What a flush (FlushBuffers) writes beyond the dirty blocks.
struct TMORVATFlushOptions {
  // Trims each cache back to its size afterwards.
  bool AdjustBuffers = false;
  // Writes the header even when nothing else of its file was written.
  bool ForceDataHeader = false;
  bool ForceIndexHeader = false;
  bool ForceBlobHeader = false;
  // Flushes the operating system's buffers of each file written (as the
  // session's ForceBufferFlush always does).
  bool ForceOSFlush = false;
};

// What FreeBuffers does after dropping the cached blocks unwritten.
struct TMORVATFreeBuffersOptions {
  bool AdjustBuffers = false;
  bool ReadHeaders = false;
  bool ReadIndexes = false;
  // The data file keeps its record buffers for the records that come next
  // (TMORVATBufferedFile::FreeBuffers).
  bool KeepRecordBuffers = false;
};

// One open table of a database manager, shared by all its cursors on that
// table: the table's data, index and BLOB files with their caches, the
// counts of its users, the session's record, table and semaphore locks on
// it, change detection, flushing, its part in transactions and its password.
// The database manager keeps it in its list sorted by name (it makes, finds
// and frees it); the table's BLOB file takes part only when the table has
// BLOB fields. The three files are reached directly (DataFile, IndexFile,
// BlobFile) for everything that only passes a call on to one of them.
//
// States:
//
//                  OpenTable / CreateTable
//   closed ----------------------------------> open, used (UseCount > 0)
//     ^  ^                                        |   ^
//     |  |  CloseTable by the last user           |   | OpenTable
//     |  +--------------------------------------- +   |
//     |     (exclusive, or tables not kept open)  v   |
//     |                                       open, kept (UseCount 0: a shared
//     +------------- CloseKeptFiles --------  table of a database that keeps
//                                             its tables open)
//
//   StartTransaction puts the table in a transaction, CommitTransaction with
//   ReleaseLocks or RollbackTransaction takes it out; a table in a
//   transaction stays open whatever its use count.
//
// Locks: the table manager is used by the cursors of one database manager on
// the thread of its session, and has no lock of its own. Between processes
// and sessions it coordinates through its entry in the database's lock file
// (the table read lock around reads from disk, the write lock around writes,
// the transaction byte; none for an exclusive or marked read-only table) and
// through the data file's byte-range locks of records, the table and
// semaphores. The engine's lock order is written down in lock_manager.h: the
// lock-file locks first, then the table's lock-file locks, then the byte
// locks here, then the files' sections and caches.
//
// The record, table and semaphore locks are the operating system's byte-range
// locks on the data file, taken without waiting and tried LockRetries + 1
// times LockWait milliseconds apart (on the engine manager's clock). A file
// opened read-only (a read-only database, or a table marked read-only on
// disk) can take only shared locks of the operating system: between
// processes its record, table and semaphore locks then exclude nobody, so
// two processes can both hold one semaphore of a read-only table. Within one
// process they still exclude each other.
class TMORVATTableManager : public TMORVATBaseObject, public TMORVATBufferedFileOwner {
 public:
  // ErrorTableName is the name errors show; empty for TableName itself.
  TMORVATTableManager(TMORVATDatabaseManager& Owner, std::string_view TableName,
                      std::string_view ErrorTableName = {});
  // Closes the table (dropping a temporary table's changes). Never raises: a
  // failure to write the table's changes is recorded as the engine's last
  // error (raised through the engine manager and caught here), and the files
  // are closed without them.
  ~TMORVATTableManager() override;

  TMORVATDatabaseManager& DatabaseManager() const { return FDatabaseManager; }
  TMORVATSessionManager& SessionManager() const;
  const std::string& TableName() const { return FTableName; }
  void SetTableName(std::string_view Value) { FTableName = Value; }
  const std::string& ErrorTableName() const { return FErrorTableName; }

  // ---- Modes, set by the database manager before the table is opened

  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value) { FExclusive = Value; }
  // No write of any kind reaches the files. After opening also true when a
  // file could only be opened for reading.
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  // A file of the table is read-only on disk.
  bool MarkedReadOnly() const { return FMarkedReadOnly; }
  // A temporary table's files use the engine's temporary extensions.
  bool Temporary() const { return FTemporary; }
  void SetTemporary(bool Value) { FTemporary = Value; }
  // The table is opened to be repaired: its data header's sizes are not
  // checked, and an index file that cannot be read is saved under the index
  // backup extension and made anew.
  bool Repairing() const { return FRepairing; }
  void SetRepairing(bool Value) { FRepairing = Value; }

  bool IsOpen() const { return FIsOpen; }
  bool InTransaction() const override { return FInTransaction; }
  // The index file was missing (or, while repairing, unreadable) at the
  // open and was made anew with only the automatic primary index.
  bool MissingIndex() const { return FMissingIndex; }
  TMORVATTableLockManager* TableLocks() const { return FTableManagerLocks; }

  // ---- Use counts: every open that is not a system open counts a user;
  // client cursors are counted by the database manager's rule. A decrement
  // of 0 leaves 0.

  std::uint16_t UseCount() const { return FUseCount; }
  void IncUseCount();
  void DecUseCount();
  std::uint16_t ClientUseCount() const { return FClientUseCount; }
  void IncClientUseCount();
  void DecClientUseCount();

  // ---- Opening, creating, closing

  // Names each file (database directory + table name, its data extension
  // replaced by the file's or the file's extension added; the temporary
  // extensions for a temporary table) and gives it the table's modes.
  void AssignTableParams(bool UseTemporaryFlag, bool IsResultSet);
  // Counts a user (unless a system open) and opens the files unless open.
  // A missing index file is made anew under the lock file's write lock, once
  // among all processes, and filled by the engine manager's index
  // rebuilder; an unreadable one raises 9217 unless repairing. A read-only
  // database refuses to make either (11013). The headers
  // are read (and with DoHeaderChecks checked) under the table read lock. A
  // failure leaves the files closed and the count as it was.
  void OpenTable(bool SystemOpen, bool DoHeaderChecks);
  // Counts a user off (unless a system open); the last one releases the
  // session's locks and, unless the database keeps a shared table open,
  // closes the files. An exclusive table is flushed first (a temporary one
  // with FreeIfTemporary drops its changes instead); when that flush fails
  // the error is raised, the user still counts and the table stays open
  // with its changes queued, so that closing can be tried again. A table in
  // a transaction stays open until the transaction ends.
  void CloseTable(bool FreeIfTemporary, bool SystemOpen);
  // Closes the files of an unused table that its database keeps open.
  void CloseKeptFiles();
  // Closes the files of an unused table as CloseKeptFiles does (its locks
  // given back, its files closed), but keeps their caches for the next open
  // of this manager. From the close on the files are watched
  // (TMORVATFileWatch); the next open uses the caches only when no file
  // changed meanwhile and the headers it reads, under the table read lock,
  // carry the update stamps and sizes the caches were of, and drops them
  // otherwise. True when the caches were kept; false, the table closed as
  // CloseKeptFiles closes it, for a table that cannot keep them: exclusive,
  // temporary, being repaired, in memory, enciphered, read-only on disk, or
  // with a file that cannot be watched.
  bool CloseKeepingCaches();
  // Whether caches kept at the last close wait for the next open.
  bool KeptCaches() const { return FKept.Kept; }
  // Creates the three files (the BLOB file only with BLOB fields) and counts
  // a user. An encrypted table's password joins the session's. On failure
  // the files that this call created are deleted again and nothing else is
  // touched.
  void CreateTable(const TMORVATNewTable& Definition);
  // Deletes the table's files (index and BLOB files when they exist). The
  // table must be closed. A file marked read-only on disk refuses the delete
  // (11013) before any file goes.
  void DeleteTable();
  // Renames each existing file to the new database's directory + the new
  // name (path and data extension dropped) + the file's extension, or, with
  // BackupExtensions, the engine's backup extensions, replacing a file of
  // that name. Without BackupExtensions, a file at any of the three new
  // names (a stray one too) refuses the rename with 11013 before anything
  // moves. The table must be closed. When a file cannot be renamed, the
  // files renamed before it get their old names back and the error is raised.
  void RenameTable(TMORVATDatabaseManager& NewDatabaseManager, std::string_view NewTableName,
                   bool BackupExtensions);
  // Clears every file's header (cutting the files) and drops the caches.
  void EmptyTable();
  // Clears the index header (cutting the index file) and drops its pages.
  void EmptyIndex();
  // Flushes, then copies the index file into a file of its own in
  // TempDirectory (of the memory registry with TempInMemory) and returns its
  // name: a name no other file has, claimed by an exclusive create, with the
  // index backup extension, so that builds on same-named tables of other
  // databases or processes never share a copy. A failed copy leaves no file.
  std::string InternalBackupIndex(std::string_view TempDirectory, bool TempInMemory);
  // Puts the copy SavedName back unless RemoveOnly; deletes it with
  // RemoveBackup; otherwise, when it lies elsewhere than the table's own
  // directory under table name + index backup extension, moves it there.
  void InternalRestoreIndex(std::string_view SavedName, bool SavedInMemory, bool RemoveOnly,
                            bool RemoveBackup);
  // The copy SavedName no longer needed: removed (deleted with RemoveBackup,
  // else kept beside the table as InternalRestoreIndex keeps it). A copy that
  // cannot be kept or removed stays for the temporary files' clean-up.
  void DropSavedIndex(std::string_view SavedName, bool SavedInMemory, bool RemoveBackup) noexcept;

  // ---- Headers

  void ReadHeaders();
  // The data header, the index header unless it was made anew, the BLOB header.
  void CheckHeaders();
  // The three files' reports (BLOB valid without BLOB fields).
  void RepairHeaders(const TMORVATRepairLogEvent& Log, bool VerifyOnly, bool& DataValid,
                     bool& IndexValid, bool& BlobValid);
  void ClearHeaders();
  void ClearIndexHeader();
  // The digest for an encrypted table comes from the session's password of
  // that text (GetDigestForPassword); 16 zero bytes otherwise.
  void UpdateDataHeader(std::int32_t NewLocaleID, std::uint16_t NewUserMajorVersion,
                        std::uint16_t NewUserMinorVersion, bool NewEncrypted,
                        std::string_view NewPassword, std::string_view NewDescription,
                        std::int32_t NewIndexPageSize, std::int32_t NewBlobBlockSize,
                        std::int32_t NewLastAutoIncID);

  // ---- Locks. Each operation that gives a boolean "changed" tells whether
  // change detection found the table changed by another process (its caches
  // are then dropped).

  // Nothing while the table lock (or the transaction's) is held: false. 10258
  // for record 0 or a record already locked here. A record kept by the
  // transaction is taken over. Otherwise the record's byte is tried
  // LockRetries + 1 times LockWait apart, 10258 when every try fails; the
  // table read lock is taken first under lazy change detection, and given
  // up during every wait, so that the holder of the record can post. The
  // read lock of the try that succeeded stays held. A record appended inside
  // a transaction locks the records after it with it (LockAppendRun).
  bool LockRecord(std::int32_t RecordToLock);
  // The records locked at once when a transaction appends one (see
  // LockAppendRun).
  static constexpr std::int32_t AppendLockRunLength = 1024;
  // Nothing while a table lock is held. 10242 for record 0 or a record
  // locked neither here nor by the transaction, or when releasing fails. In
  // a transaction the byte stays locked until the transaction ends.
  void UnlockRecord(std::int32_t RecordToUnlock);
  // Releases the record locks and the table lock, or with TransactionLocks
  // those kept by the transaction.
  void UnlockAll(bool TransactionLocks);
  // 10241 while the table lock or any record lock is held, or when every
  // try fails. Change detection runs unless a lock-file lock is held.
  bool LockTable();
  // 10242 when no table lock is held or releasing fails; in a transaction
  // the lock is kept until it ends.
  void UnlockTable();
  // False for a number outside 1..SemaphoreLockRange or when every try
  // fails; never raises.
  bool LockSemaphore(std::int32_t SemaphoreToLock);
  bool UnlockSemaphore(std::int32_t SemaphoreToUnlock);
  void UnlockAllSemaphores();

  // Inside a transaction, locks the records First .. Last, which the caller
  // is about to lock one by one (a statement changing them in turn), by one
  // call of the system, as a run like an appended record's: each of them is
  // then locked here without touching the file. The run ends before the
  // first record held here already. False, with nothing locked, outside a
  // transaction, under a table lock, for a run of fewer than two records or
  // when another holder has a record of it: each record is then locked on
  // its own, with its retries. The caller gives back what it did not lock
  // with TrimLockRuns.
  bool LockRecordRun(std::int32_t First, std::int32_t Last);
  // Inside a transaction that holds no lock of the table yet: one try of
  // the table lock, kept as the transaction's until it ends, so that the
  // many record locks of a large batch of changes are no lock calls at all
  // (the system's lock calls grow slower with every byte lock the file
  // holds, and the transaction would keep each one). False, holding
  // nothing new, when not so placed or when another holder has a record.
  bool LockTableForTransaction();
  // Gives back the records of runs that no record lock took over, so that
  // of a run only the records locked or kept by the transaction stay held;
  // a run whose every record was locked stays whole. 10242 when the system
  // refuses.
  void TrimLockRuns();
  // Whether the record's lock is held here: locked, kept by the
  // transaction or in a run.
  bool HoldsRecordLock(std::int32_t Record) const;
  // For a record the transaction holds already (the table locked, its lock
  // kept by the transaction, or in a run) and not locked besides: leaves the
  // locks as LockRecord followed by UnlockRecord would leave them, without
  // the pair, and returns true. False, changing nothing, for any other
  // record, which is to be locked the usual way.
  bool LockAndKeepHeldRecord(std::int32_t Record);
  bool CheckForRecordLock(std::int32_t RecordNum) const;
  bool CheckForTransactionRecordLock(std::int32_t RecordNum) const;
  bool RecordIsLocked(std::int32_t RecordNum) const;
  bool TableIsLocked() const { return FTableLock; }
  bool SemaphoreIsLocked(std::int32_t Semaphore) const;

  // The lock file's table locks (nothing for an exclusive or marked
  // read-only table). The read lock is a state, not a count: taking it while
  // held (or while the table lock is held) takes nothing and reports no
  // change. A newly taken read lock runs change detection; so does a write
  // lock that took the transaction byte (outside a transaction).
  bool ReadLockTable();
  void ReadUnlockTable();
  bool WriteLockTable();
  void WriteUnlockTable();

  // Re-reads the data header; when its update stamp changed, drops the
  // cached blocks of all files and re-reads the index and BLOB headers.
  bool PerformChangeDetection();

  // ---- Transactions of this table (the database's rules decide when)

  void StartTransaction();
  // Writes the changes, in a restricted transaction under the table's write
  // lock; with ReleaseLocks the table leaves the transaction and releases its
  // transaction byte and the locks kept for it. A failure leaves the table in
  // its transaction with all of that, for the rollback to drop; what the
  // commit wrote before it failed is put back first (blocks, headers and
  // definitions, the files cut to their sizes before), still under the write
  // lock, so that the files hold what they held before the commit, here and
  // for every other reader.
  void CommitTransaction(bool ForceFlush, bool ReleaseLocks);
  // Drops the unwritten changes and re-reads the headers; the locks kept for
  // the transaction go also when that fails.
  void RollbackTransaction();

  // ---- Buffers

  // Writes the dirty blocks of the data, index and BLOB files in that order,
  // each file's header when forced, when its blocks were written or when it
  // is dirty, and the definitions when changed; then the data header again
  // when another header was written, so that its update stamp changes with
  // every change of the table. Nothing for a read-only table; in a
  // transaction only the stamps of the headers asked for rise. A shared
  // table is written under its write lock.
  void FlushBuffers(const TMORVATFlushOptions& Options = {});
  // Raises the update stamps of the chosen headers without writing.
  void UpdateHeaderStamps(bool UpdateDataHeader, bool UpdateIndexHeader, bool UpdateBlobHeader);
  // Drops every cached block unwritten.
  void FreeBuffers(const TMORVATFreeBuffersOptions& Options = {});
  // Nothing when read-only or when every write is flushed already.
  void FlushOSBuffers();

  // ---- Passwords

  bool Encrypted() const { return FDataFile.Encrypted(); }
  // The text of the table's password; empty when none.
  const std::string& Password() const { return FDataPassword.Password(); }
  // The first session password of which Value is the stored proof; null when none.
  TMORVATPassword* CheckForDigest(const TMD5Digest& Value) const;
  // Makes the session's password of that text the table's and gives its
  // stored proof, asking the session's password event while the session
  // has none of that text; 10498 when it gives up.
  TMD5Digest GetDigestForPassword(std::string_view Value);
  TMORVATPassword* GetDataPassword(std::string_view Value) const;
  bool AskForPassword();

  // ---- The table's files and what depends on the BLOB fields

  TMORVATDataFile& DataFile() { return FDataFile; }
  const TMORVATDataFile& DataFile() const { return FDataFile; }
  TMORVATIndexFile& IndexFile() { return FIndexFile; }
  const TMORVATIndexFile& IndexFile() const { return FIndexFile; }
  TMORVATBlobFile& BlobFile() { return FBlobFile; }
  const TMORVATBlobFile& BlobFile() const { return FBlobFile; }
  bool HasBlobFields() const { return FDataFile.BlobFieldCount() > 0; }

  // Blocks of the caches, passing the cursor that reads (for its read-ahead).
  bool GetRecord(TMORVATCursorServices* Cursor, std::int32_t RecordNum, bool ReadAhead,
                 std::uint8_t Direction, TMORVATBufferPin& RecordToGet) {
    return FDataFile.GetBuffer(Cursor, 0, RecordNum, ReadAhead, Direction, RecordToGet);
  }
  bool GetPage(TMORVATCursorServices* Cursor, std::int32_t DefinitionPos, std::int32_t PageNum,
               TMORVATBufferPin& PageToGet);
  bool GetBlock(TMORVATCursorServices* Cursor, std::int32_t BlockNum, bool ReadAhead,
                std::uint8_t Direction, TMORVATBufferPin& BlockToGet);

  std::int32_t LastDataUpdateStamp() const { return FDataFile.LastUpdateStamp(); }
  std::int32_t LastIndexUpdateStamp() const { return FIndexFile.LastUpdateStamp(); }
  // 0 without BLOB fields.
  std::int32_t LastBlobUpdateStamp() const {
    return HasBlobFields() ? FBlobFile.LastUpdateStamp() : 0;
  }
  std::int64_t DataFileSize() const { return FDataFile.FileSize(); }
  std::int64_t IndexFileSize() const { return FIndexFile.FileSize(); }
  // 0 without BLOB fields.
  std::int64_t BlobFileSize() const;

  // ---- The file owner's part

  std::string ProperTableName() const override;
  std::string ProperDatabaseName() const override;
  // Under lazy change detection, the table read lock for a cache miss.
  bool ReadLockForMiss(TMORVATCursorServices* Cursor) override;
  void MarkWrittenTo() override { FWrittenTo = true; }
  bool WrittenTo() const override { return FWrittenTo; }
  bool ForceBufferFlush() const override;
  // 10498 without a password.
  void Encrypt(void* Buffer, std::int32_t Size) override;
  void Decrypt(void* Buffer, std::int32_t Size) override;
  // Makes the first session password of which Digest is the stored proof
  // the table's, asking the session's password event while none is; 10498
  // when it gives up.
  void VerifyDigest(const TMD5Digest& Digest) override;
  std::int32_t ReadAheadCount(TMORVATCursorServices* Cursor, std::uint8_t Direction) override;

 private:
  [[noreturn]] void RaiseTableError(TMORVATErrorCode ErrorCode) const;
  TMORVATEngineManager& Engine() const;

  // Creates the data file; with FailIfExists only a new one (13060 when a
  // file of its name is there).
  void CreateDataFile(bool FailIfExists);
  // Gives the index and BLOB files the sizes and cipher of the data header.
  void AssignFileParams();
  void OpenFiles(bool DoHeaderChecks);
  // Opens the index file, making it anew when it is missing (or unreadable
  // while repairing).
  void OpenIndexFile();
  // Makes the missing index file, once among all processes.
  void RecreateMissingIndex();
  // Writes a new index file with the default definitions under the name.
  void WriteNewIndexFile(const std::string& FileName);
  // Saves an unreadable index file under the index backup extension.
  void BackupIndexFile();
  // Flushes or drops an exclusive table's changes and releases the
  // session's locks, before the last user closes.
  void ReleaseForClose(bool FreeIfTemporary);
  // Closes the files without writing; never raises. With KeepCaches the
  // files keep their cached blocks (CloseKeepingCaches), else caches kept
  // before go too.
  void CloseFiles(bool KeepCaches = false) noexcept;
  // At an open, after the headers were read: the caches kept at the last
  // close stay when nothing changed the files since (see
  // CloseKeepingCaches), else they are dropped.
  void CheckKeptCaches();
  // Stops watching the files; with Drop the caches go too.
  void ForgetKeptCaches(bool Drop) noexcept;
  // The session's locks released as far as possible; never raises.
  void AbandonLocks() noexcept;

  // Tries Lock LockRetries + 1 times, LockWait apart, calling BeforeWait and
  // AfterWait around each wait; false when every try failed.
  template <class TLock, class TBeforeWait, class TAfterWait>
  bool TryWithRetries(TLock Lock, TBeforeWait BeforeWait, TAfterWait AfterWait);
  // The bit set in the bitmap, its bit count raised first when needed.
  static void SetLockBit(TMORVATSparseBitmap& Bitmap, std::int32_t Number);
  static bool HasBitsSet(TMORVATSparseBitmap& Bitmap);
  // Records appended inside a transaction are locked ahead, a run of
  // AppendLockRunLength records at a time by one call of the system, while a
  // transaction runs: the records of a run are then locked here without
  // touching the file. The bytes of a run stay locked until the transaction
  // ends, like the record locks it keeps, so no other process locks a record
  // of it; the records not appended yet are known to nobody else. Runs of
  // records that a statement is about to change (LockRecordRun) are kept
  // with them.
  bool InAppendLockRun(std::int32_t Record) const {
    if (FAppendLockRuns.empty()) return false;
    // Appending, and a statement's rows, work in the last run: it is looked
    // at first, without the walk down the tree.
    const auto& [first, last] = *FAppendLockRuns.rbegin();
    if (Record >= first) return Record <= last;
    return InEarlierLockRun(Record);
  }
  // Whether Record, before the last run's first, lies in another run.
  bool InEarlierLockRun(std::int32_t Record) const;
  // Locks the run that begins with an appended record inside a transaction;
  // false when the record is not appended there or the run cannot be locked
  // (then the record is locked on its own).
  bool LockAppendRun(std::int32_t Record);
  // Gives the runs back but for the records locked here (KeepRecordLocks)
  // and those the transaction keeps (KeepTransactionLocks), which stay
  // locked each on its own; the runs given back, as first and last record.
  // 10242 when the system refuses.
  std::vector<std::pair<std::int32_t, std::int32_t>> ReleaseAppendLockRuns(
      bool KeepRecordLocks, bool KeepTransactionLocks);
  // Writes the file's dirty blocks, then its header when forced, when
  // blocks were written or when it is dirty; true when anything was written.
  static bool WriteFile(TMORVATBufferedFile& File, bool ForceHeader, bool& HeaderWritten);
  // The system's flush of a file written to, and the trim of its cache.
  static void FinishFile(TMORVATBufferedFile& File, bool Wrote, bool OSFlush, bool AdjustBuffers);
  // Directory + the table name without its data extension + Extension.
  std::string FileNameFor(std::string_view Directory, std::string_view Extension) const;
  // Raises the negated engine code of a copy's result, naming the file.
  void CheckCopy(std::int32_t Result, std::string_view FileName) const;
  // A shared table is written under its write lock (debug builds check).
  void CheckWriteLocked() const;
  bool LazyChangeDetection() const;

  TMORVATDatabaseManager& FDatabaseManager;
  std::uint16_t FUseCount = 0;
  std::uint16_t FClientUseCount = 0;
  std::string FTableName;
  std::string FErrorTableName;
  bool FIsOpen = false;
  bool FExclusive = false;
  bool FReadOnly = false;
  bool FMarkedReadOnly = false;
  bool FTemporary = false;
  // The files of a temporary result table are kept in memory, the name
  // claimed among the memory files (TMORVATDatabaseManager::GetTempTableName):
  // the table goes when it closes, so its files on disk would only ever be
  // made, written and deleted again. A file that grows large moves to an
  // unnamed file of the database's folder. Decided when the table is made.
  bool FResultInMemory = false;
  bool FRepairing = false;
  // The table's entry in the lock file; null when exclusive or marked
  // read-only. Owned by the database's lock manager.
  TMORVATTableLockManager* FTableManagerLocks = nullptr;
  // The records locked here: few as a rule, each locked and unlocked in a
  // post, so a set, which costs no nodes of a radix tree at each of them.
  TMORVATRecordLockSet FRecordLocks;
  TMORVATSparseBitmap FTransactionRecordLocks{/*Minimal=*/true};
  // The runs of records locked ahead, by first record: the last.
  std::map<std::int32_t, std::int32_t> FAppendLockRuns;
  bool FTableLock = false;
  bool FTransactionTableLock = false;
  TMORVATSparseBitmap FSemaphoreLocks{/*Minimal=*/true};
  bool FMissingIndex = false;
  bool FInTransaction = false;
  bool FWrittenTo = false;
  // A copy of the session password that opened the table (it shares that
  // password's cipher context and does not own it). Declared before the
  // files, whose closing may still encipher, so that it goes after them.
  TMORVATPassword FDataPassword;
  TMORVATDataFile FDataFile{this};
  TMORVATIndexFile FIndexFile{this};
  TMORVATBlobFile FBlobFile{this};
  // The caches kept at the last close: the watch on the files and what
  // their headers said then. Declared after the files, so that the watch
  // goes first.
  struct TKeptCaches {
    bool Kept = false;
    TMORVATFileWatch Watch;
    std::int32_t DataStamp = 0;
    std::int32_t IndexStamp = 0;
    std::int32_t BlobStamp = 0;
    std::int64_t DataSize = 0;
    std::int64_t IndexSize = 0;
    std::int64_t BlobSize = 0;
  };
  TKeptCaches FKept;
};

}  // namespace morvat
