#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base_object.h"
#include "engine/base/object_list.h"
#include "engine/storage/engine_file.h"

namespace rtl {
class TStringList;
}  // namespace rtl

namespace morvat {

class TMORVATDatabaseLockManager;

// Processes that share a database coordinate through its lock file: the
// file's contents give every table a number, its table ID, that is the same in
// every process (lock_file.h), and byte ranges far beyond the file's end are
// locked with the operating system's byte-range locks, at the places of the
// engine manager's lock layout. A lock request never waits in the operating
// system: the waits here try, yield the time slice and try again until a
// time-out in seconds has passed on the tick count.
//
// Lock order of the engine, outermost first: the lock-file read and write
// locks; the table read, write and transaction locks of the lock file; a table
// manager's own locks; a file's section; the block cache. The lock managers
// take a file's section only inside their own operations, while they read or
// write the lock file's contents.

// The locks that this process holds on one table, as a set in one byte.
using TMORVATLockStates = std::uint8_t;
inline constexpr TMORVATLockStates lsReadLocked = 1;
inline constexpr TMORVATLockStates lsWriteLocked = 2;
inline constexpr TMORVATLockStates lsTransLocked = 4;

// A lock slot: one of the bytes 1 to LockSlotCount - 1 of a read range,
// picked at random for each try so that readers of different processes almost
// never collide; the last byte of a range is never a slot.
inline constexpr std::uint32_t LockSlotCount = 65535;

// The lock-file locks are waited for this many seconds.
inline constexpr std::uint16_t LockFileLockTimeout = 90;

// How long opening the lock file tries to create or open it before the
// database is used read-only, in milliseconds: on disk, and for the in-memory
// database.
inline constexpr std::uint32_t LockFileOpenTimeLimit = 1000;
inline constexpr std::uint32_t MemoryLockFileOpenTimeLimit = 130;

// Lists the database's table names at the moment a new lock file is made.
using TMORVATListTableNamesEvent = std::function<void(rtl::TStringList& TableNames)>;

// One table's entry in the lock file, and the locks that this process holds
// on the table. Used by the table's manager on the thread of its session;
// not guarded.
//
// Lock states (a set: a transaction byte can be held beside either lock):
//
//            ReadLock                      WriteLock(T)
//   {} ---------------> {Read}     {} ------------------> {Write} (+{Trans} when T)
//      <---------------                <------------------
//            ReadUnlock                    WriteUnlock(T)
//
//            TransLock
//   {} ---------------> {Trans} ---- WriteLock(false) ----> {Trans, Write}
//      <---------------
//            TransUnlock
//
//   ReadLock takes nothing and gives false while any state is held (a write
//   or transaction lock already keeps other writers out). A second lock of a
//   kind already held takes nothing. The database lock manager's
//   TransLockDatabase and TransWriteLockDatabase set Trans and Write on every
//   listed table without taking the table's own bytes, and their unlocks
//   clear them again.
class TMORVATTableLockManager : public TMORVATBaseObject {
 public:
  TMORVATTableLockManager(TMORVATDatabaseLockManager& Owner, std::int32_t TableID,
                          std::string_view TableName);
  ~TMORVATTableLockManager() override;

  // The 1-based position of the table's name in the lock file.
  std::int32_t TableID() const { return FTableID; }
  // The name as stored in the lock file.
  const std::string& TableName() const { return FTableName; }
  TMORVATLockStates LockStates() const { return FLockStates; }
  const std::string& ProperDatabaseName() const;

  // Waits for a read slot of the table; 10225 when the engine's read-lock
  // time-out passes first. False, taking nothing, while any state is held.
  bool ReadLock();
  // Releases the read slot (10226 when that fails); nothing unless held.
  void ReadUnlock();
  // False at once when the write lock is held. With TransLock, first takes
  // the table's transaction byte unless the transaction state is held; then
  // waits for the table's write range. Both waits use the engine's write-lock
  // time-out and fail with 10227; a failure gives back the transaction byte
  // only when this call took it. True exactly when this call took the
  // transaction byte (the table manager then looks for changes).
  bool WriteLock(bool TransLock);
  // Releases the write range (10228 when that fails); nothing unless held.
  // With TransUnlock also the transaction byte, when this table holds it
  // itself (10228 when that fails); a transaction state that the database's
  // transaction lock set stays.
  void WriteUnlock(bool TransUnlock);
  // Waits for the table's transaction byte with the engine's transaction-lock
  // time-out (10229); false, taking nothing, when the state is held.
  bool TransLock();
  // Releases the transaction byte (10230 when that fails); nothing unless
  // this table holds the byte itself: a transaction state that the
  // database's transaction lock set (or MarkTransLocked) stays.
  void TransUnlock();
  // Marks the table transaction-locked without taking its byte, for a table
  // that joins a running database transaction, whose lock covers the byte;
  // TransUnlockDatabase clears the mark with the others.
  void MarkTransLocked() { FLockStates |= lsTransLocked; }

 private:
  friend class TMORVATDatabaseLockManager;

  [[noreturn]] void RaiseTableError(std::uint16_t ErrorCode) const;
  std::int64_t ReadLockBase() const;
  std::int64_t WriteLockOffset() const;
  std::int64_t TransLockOffset() const;

  TMORVATDatabaseLockManager& FLockManager;
  const std::int32_t FTableID;
  const std::string FTableName;
  TMORVATLockStates FLockStates = 0;
  std::uint16_t FReadLockSlot = 0;
  // The transaction byte is held by this table itself (TransLock, or
  // WriteLock with TransLock), not only covered by the database's lock.
  bool FTransByteHeld = false;
  // The write range is held by this table itself (WriteLock), not only
  // covered by the database's transaction write lock.
  bool FWriteRangeHeld = false;
};

// The lock file of one database (a folder on disk, or the in-memory
// database) and its list of table lock managers, one per listed name, in
// table-ID order. Owned by the database manager and used on the thread of its
// session; not guarded itself. Several lock managers of one process on one
// database share the file: its section guards the reads and writes of its
// contents between them, and the lock-file read and write locks guard them
// between processes.
//
// A read-only lock manager (the lock file could not be opened for writing,
// or not at all) locks nothing: every lock and unlock succeeds at once, the
// list is never read or written, and the database is read-only.
class TMORVATDatabaseLockManager : public TMORVATBaseObject {
 public:
  // Directory ends with a path delimiter (or is empty); the lock file is
  // Directory + the engine manager's lock file name. Errors name the database
  // by ProperDatabaseName.
  TMORVATDatabaseLockManager(std::string_view Directory, bool InMemory,
                             std::string_view ProperDatabaseName);
  // Gives back every lock still held (ReleaseLocks), then closes the lock
  // file. The locks belong to the open file, which outlives this object
  // while another lock manager of the process has it open (and a memory
  // file until the engine goes), so they are released here rather than left
  // to the file's last close.
  ~TMORVATDatabaseLockManager() override;

  // Opens the lock file, making it when there is none: a new lock file is
  // written whole under a hidden name of its own, seeded with the names that
  // ListTableNames gives (at most MaxLockFileTables), and put in place by a
  // rename that never replaces a file, so that of two processes making it at
  // once one wins and the other opens the winner's file. Then reads the list.
  // A lock file that is missing, shorter than its header or cannot be opened
  // counts as busy and is tried again until LockFileOpenTimeLimit (on disk)
  // or MemoryLockFileOpenTimeLimit has passed on the engine's clock; then the
  // lock manager is read-only. A lock file that is there and whole is read
  // under the lock-file read lock: 10221 when that cannot be had, 9217 for a
  // damaged list.
  void Open(const TMORVATListTableNamesEvent& ListTableNames);

  // The table lock manager of the name, adding the name at the end of the
  // list (9480 beyond MaxLockFileTables), all under the lock-file write lock.
  TMORVATTableLockManager* AddTable(std::string_view TableName);
  // The 0-based index of the name in the list, -1 when absent. Case is
  // ignored by the Windows-1252 case tables, as in file names, so that every
  // process finds the same entry whatever its locale.
  std::int32_t FindTable(std::string_view TableName) const;
  // 9480 when the list holds MaxLockFileTables names already.
  void CheckTableLimit() const;

  // The lock-file write lock, which keeps every other process's lock-file
  // locks out (waited for LockFileLockTimeout seconds, 10223; 10224 when it
  // cannot be released). Work that must be done once among all processes,
  // such as making a table's missing index file, runs under it.
  void LockFileWriteLock();
  void LockFileWriteUnlock();

  // The database transaction lock: waits with the engine's transaction-lock
  // time-out (10229), then marks every listed table transaction-locked. The
  // unlock releases it (10230) and clears the marks, last table first.
  void TransLockDatabase();
  void TransUnlockDatabase();
  // The database transaction write lock, over the read and write ranges of
  // every table ID: waits with the engine's write-lock time-out (10229), then
  // marks every listed table write-locked. The unlock releases it (10230) and
  // clears the marks, last table first.
  void TransWriteLockDatabase();
  void TransWriteUnlockDatabase();

  bool ReadOnly() const { return FReadOnly; }
  const std::string& ProperDatabaseName() const { return FProperDatabaseName; }
  // The update count as last read or written.
  std::int32_t UpdateCount() const { return FUpdateCount; }
  std::int32_t TableCount() const { return FTableLockManagers.Count(); }
  // The table lock manager at a 0-based index (its table ID is Index + 1).
  TMORVATTableLockManager* TableLockManager(std::int32_t Index) const {
    return static_cast<TMORVATTableLockManager*>(FTableLockManagers.GetObject(Index));
  }
  const TMORVATEngineFile& LockFile() const { return FLockFile; }

 private:
  friend class TMORVATTableLockManager;

  // Releases the tables' read, write and transaction locks and the
  // database transaction locks held here, each as far as it goes; never
  // raises.
  void ReleaseLocks() noexcept;

  // One try at opening the lock file; false while it is busy.
  bool TryCreateLockFile(const TMORVATListTableNamesEvent& ListTableNames);
  bool TryOpenLockFile();

  void LockFileReadLock();
  void LockFileReadUnlock();
  // Brings the list up to the lock file's; nothing while the update count is
  // unchanged. 9217 for a damaged list.
  void ReadTableList();
  // Raises the update count and writes the whole list, names before header,
  // then flushes.
  void WriteTableList();
  // AddTable's work under the lock-file write lock.
  TMORVATTableLockManager* FindOrAppendTable(std::string_view TableName);
  // The list of a new lock file: the names ListTableNames gives.
  void SeedTableList(const TMORVATListTableNamesEvent& ListTableNames);
  std::vector<std::string> TableNames() const;

  // The wait primitives. LockSlot picks a slot for each try and keeps the
  // one it got in Slot; both give false when the time-out (seconds) passed.
  bool LockSlot(std::uint16_t& Slot, std::uint16_t Timeout, std::int64_t Base);
  bool UnlockSlot(std::uint16_t Slot, std::int64_t Base);
  bool LockRange(std::uint16_t Timeout, std::int64_t Length, std::int64_t Offset);
  bool UnlockRange(std::int64_t Length, std::int64_t Offset);

  // A database transaction lock, and the marks it sets on every listed
  // table (10229 and 10230).
  void LockDatabaseRange(std::uint16_t Timeout, std::int64_t Length, std::int64_t Offset,
                         TMORVATLockStates Mark);
  void UnlockDatabaseRange(std::int64_t Length, std::int64_t Offset, TMORVATLockStates Mark);

  [[noreturn]] void RaiseDatabaseError(std::uint16_t ErrorCode) const;
  std::int64_t LockFileRegionStart() const;

  const std::string FDirectory;
  const std::string FProperDatabaseName;
  TMORVATEngineFile FLockFile;
  std::int32_t FUpdateCount = 0;
  std::uint16_t FLockSlot = 0;
  TMORVATObjectList FTableLockManagers{true};
  // The database transaction locks held (lsTransLocked, lsWriteLocked).
  TMORVATLockStates FDatabaseLocks = 0;
  bool FReadOnly = false;
};

}  // namespace morvat
