#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/handle_objects.h"
#include "engine/base/object_list.h"
#include "engine/storage/table_manager.h"
#include "platform/rtl/date_time.h"

namespace rtl {
class TStringList;
}  // namespace rtl

namespace morvat {

class TMORVATCursorServices;
struct TMORVATDatabaseEventHandlers;
class TMORVATDatabaseLockManager;
class TMORVATEngineFile;
class TMORVATRemoteSession;
class TMORVATSessionManager;
class TMORVATStatementServices;

// The longest table and database name the engine keeps.
inline constexpr std::size_t MaxTableNameLength = 60;
inline constexpr std::size_t MaxDatabaseNameLength = 60;

// A table name as the engine keeps it: without its path and its data
// extension (the temporary data extension for a temporary table), trimmed
// and cut to MaxTableNameLength characters.
std::string ReducedTableName(std::string_view Name, bool IsTemporary = false);

// The order of a database's list of tables: the names trimmed and compared
// without regard to case by the Windows-1252 case tables, as the lock file
// matches a table's entry. Exactly -1, 0 or 1.
int CompareTableNames(std::string_view Left, std::string_view Right);

// The trigger types of a transaction, passed to the engine manager's
// TransactionTrigger.
inline constexpr std::uint8_t TransactionStarted = 0;
inline constexpr std::uint8_t TransactionCommitted = 1;
inline constexpr std::uint8_t TransactionRolledBack = 2;

// How a table is opened through its database (OpenTable).
struct TMORVATOpenTableOptions {
  // No other user, in any process.
  bool IsExclusive = false;
  // The files use the engine's temporary extensions and go at their last close.
  bool IsTemporary = false;
  bool IsResultSet = false;
  // A query's source table: counts a user, not a client.
  bool IsSourceTable = false;
  // The engine's own open: counts neither a user nor a client.
  bool IsSystemOpen = false;
  bool DoHeaderChecks = true;
  // Opened to be repaired (see TMORVATTableManager::Repairing).
  bool IsRepairing = false;
};

// How a table is closed through its database (CloseTable): as it was opened.
struct TMORVATCloseTableOptions {
  // A temporary table's changes are dropped instead of written.
  bool FreeIfTemporary = false;
  bool IsResultSet = false;
  bool IsSourceTable = false;
  bool IsSystemOpen = false;
};

// Progress of a long operation with a status text and a percentage, and one
// line of a log.
using TMORVATSteppedProgressEvent =
    std::function<void(const std::string& Status, std::uint8_t PercentDone)>;
using TMORVATLogEvent = std::function<void(const std::string& Line)>;

// One open database of a session: a directory on disk, or the in-memory
// database, whose tables are the data files in it. The session makes one per
// directory and shares it through its use count. It keeps the table managers
// of its open tables sorted by name, the cursors and statements made on it
// (and frees them with itself), and the lock manager of the directory's lock
// file; it creates, opens, closes, renames and deletes tables.
//
// A table manager is listed from its first open until it is closed with no
// users and no transaction; a database that keeps its tables open
// (KeepTablesOpen) keeps a shared table's manager open and listed without
// users until CloseUnusedTables, a rename, a delete, a create of that name or
// the database's end. The end of a transaction closes every unused table;
// such a database keeps the caches of the shared ones on disk with their
// managers, unlisted, for the next open of the name, which uses them only
// when nothing changed the files meanwhile. Table names in the list compare
// trimmed and without regard to case by the Windows-1252 case tables, as the
// lock file matches them (never by a language's collation).
//
// Transactions group the session's changes to the database's tables so that
// they reach the files together or not at all (database_transaction.cpp):
//
//                     StartTransaction([] or Tables)
//            idle ---------------------------------> full or restricted
//             ^  <---------------------------------    |    |  ^
//             |    CommitTransaction(ReleaseLocks)     |    |  | CommitTransaction
//             |    or RollbackTransaction              |    +--+ (no ReleaseLocks)
//             |                                        |
//             +------ RollbackTransaction --- broken <-+ a commit failing part-way
//
// A full transaction holds the database transaction lock of the lock file
// (the transaction bytes of every table ID) and takes in every open table
// and every table opened while it runs, result sets excepted. A restricted
// one takes the transaction byte of each listed table, in ascending table-ID
// order after the tables without a lock-file entry, so that processes whose
// lists overlap never wait for each other in a cycle. While it runs the
// participants write nothing; a commit writes them under the write locks,
// last participant first; a commit without ReleaseLocks writes and goes on.
// A commit that fails part-way leaves the transaction broken: the tables
// committed before the failure stay committed, the failing one keeps its
// changes unwritten in its transaction, every further commit fails (9218
// naming that table), and only the rollback ends it, dropping what is left.
//
// A database of a remote session lives on the server: it has no directory
// and no lock file, and its table list, transactions, backup and restore are
// requests to the server (database_remote.cpp), whose progress and log lines
// come back as callbacks to OnSteppedProgress and OnLog. Its transaction
// state mirrors the server's: a commit ends it there, as a rollback does.
//
// Locks: a database manager is used on the thread of its session and is not
// locked; other processes are kept out by the lock file and the files' own
// locks.
class TMORVATDatabaseManager : public TMORVATHandleObject {
 public:
  // The name is cut to MaxDatabaseNameLength characters; the directory ends
  // with a path delimiter (empty for the in-memory database without one).
  // Opens the directory's lock file, making it seeded with the directory's
  // table names when there is none; the database is read-only when the lock
  // file cannot be written.
  TMORVATDatabaseManager(TMORVATSessionManager& Owner, std::string_view NewName,
                         std::string_view NewDirectory);
  // The database that the server opened for a remote session under its
  // number RemoteID.
  TMORVATDatabaseManager(TMORVATSessionManager& Owner, std::string_view NewName,
                         std::int32_t RemoteID, bool ReadOnly);
  // Reset, then frees the statements, the cursors, the table managers and the
  // lock manager, which first gives back every lock of the lock file still
  // held. Never raises.
  ~TMORVATDatabaseManager() override;

  // Rolls a running transaction back, then resets every statement and,
  // with AResetCursors, every cursor.
  void Reset(bool AResetCursors);
  bool Resetting() const { return FResetting; }

  TMORVATSessionManager& SessionManager() const { return FSessionManager; }
  // A database of a remote session, and the server's number for it.
  bool IsRemote() const { return FRemote; }
  std::int32_t RemoteID() const { return FRemoteID; }
  // A remote database that the server opened for a statement's result, not
  // for a request of this session: closing it sends nothing.
  bool OpenedForResult() const { return FOpenedForResult; }
  void SetOpenedForResult(bool Value) { FOpenedForResult = Value; }
  // The server started (with the tables of a restricted start, else none),
  // committed or rolled back a transaction of the database for an SQL
  // statement: the client follows without a request, firing the
  // transaction trigger as its own would. Nothing when the state is so
  // already.
  void FollowRemoteTransaction(std::uint8_t TriggerType, const std::vector<std::string>& Tables);
  const std::string& Name() const { return FName; }
  const std::string& Directory() const { return FDirectory; }
  // The directory without its trailing delimiter (the name on a server and
  // for a remote database), as errors show it.
  std::string ProperDatabaseName() const;
  // The name is "Memory", in any case (IsMemoryDatabaseName).
  bool InMemory() const;
  // No table may be created, changed or deleted.
  bool ReadOnly() const { return FReadOnly; }
  bool KeepTablesOpen() const { return FKeepTablesOpen; }
  void SetKeepTablesOpen(bool Value) {
    FKeepTablesOpen = Value;
    if (!Value) FKeptCaches.clear();
  }
  TMORVATDatabaseLockManager& LockManager() const { return *FLockManager; }
  std::uint8_t ProgressPercent() const;

  // The number of the session's users; a decrement of 0 leaves 0.
  std::uint16_t UseCount() const { return FUseCount; }
  void IncUseCount();
  void DecUseCount();

  // ---- Transactions (see the class comment). Start, commit and rollback
  // do nothing in a read-only database; each fires the engine's transaction
  // trigger (unless SuppressTriggers) when it has done its work: a start, a
  // commit that releases its locks and a rollback, the first with the table
  // list of a restricted start. A handler's exception reaches the caller; a
  // failing start trigger rolls the start back.

  bool InTransaction() const { return FInTransaction; }
  bool RestrictedTransaction() const { return FRestrictedTransaction; }
  // An empty list starts a full transaction, else one restricted to the
  // named tables (path and data extension dropped), which are opened
  // without users when no table of theirs is open. Nothing while a
  // transaction runs. A start that fails rolls back what it started, closes
  // what it opened and raises: 10229 when a transaction lock cannot be had.
  void StartTransaction(const std::vector<std::string>& TablesList = {});
  // Writes every participant's changes, under the database's transaction
  // write lock (full) or each table's write lock (restricted), flushing the
  // system's buffers too with ForceFlush. With ReleaseLocks the transaction
  // ends, its locks go and the tables without users are closed; without it
  // the transaction goes on. Nothing when none runs.
  void CommitTransaction(bool ForceFlush, bool ReleaseLocks);
  // Drops every participant's unwritten changes, re-reads its headers and
  // releases the transaction's locks; the tables without users are closed.
  // Every participant is rolled back and the locks are released also when
  // one fails; the first failure is raised afterwards.
  void RollbackTransaction();
  // Commits a running transaction and releases its locks.
  void CheckTransaction();
  bool SuppressTriggers() const { return FSuppressTriggers; }
  void SetSuppressTriggers(bool Value) { FSuppressTriggers = Value; }
  // The participants of a restricted transaction, in the order of their
  // transaction locks.
  const std::vector<TMORVATTableManager*>& TransactionTableManagers() const {
    return FTransactionTableManagers;
  }

  // ---- Backup and restore (backup_restore.cpp). A backup file holds a
  // header (signature digest, version, date, description, table names) and
  // each table's data, index and BLOB files, plain or compressed. Each
  // operation first commits a running transaction (raised when that fails);
  // any later failure is logged ("Error during ...") and gives false. Log
  // lines go to OnLog, each file copy's progress to OnSteppedProgress;
  // SendProgress and SendLog only tell a server whether to pass them on to
  // its client.

  // Writes the tables into a new file beside BackupName under the database
  // transaction lock (readers go on, writers wait), then puts it in place of
  // any file of that name, which a failure leaves as it was. A BackupName
  // that names a file of the database is refused (11013); a missing table
  // gives 11010.
  bool Backup(std::string_view BackupName, std::string_view BackupDescription,
              std::uint8_t Compression, const std::vector<std::string>& BackupTables,
              bool SendProgress, bool SendLog);
  // Reads the header of a backup file of this engine's signature or the
  // default one. False, raising nothing, for a missing, foreign or damaged
  // file; the outputs are set only on success.
  bool BackupInfo(std::string_view BackupName, std::string& BackupDescription,
                  rtl::TDateTime& BackupDateTime, std::vector<std::string>& BackupTables);
  // Puts the named tables of the backup back into the directory, under their
  // stored names, all or nothing: the whole backup is read and checked into
  // hidden temporary files first, under the database transaction and write
  // locks (no process reads or writes any table meanwhile), and then every
  // chosen table's files are swapped in by renames. A table in use here or
  // elsewhere gives 11013 (one kept open here without users is closed
  // first), damage 9217, 12036 or 15002, and a read-only database 11013;
  // then no table file is touched.
  bool Restore(std::string_view BackupName, const std::vector<std::string>& BackupTables,
               bool SendProgress, bool SendLog);

  // ---- Cursors and statements, freed with the database. Each removes
  // itself when it goes (the session is told first).

  void AddCursor(TMORVATCursorServices* Cursor);
  void RemoveCursor(TMORVATCursorServices* Cursor);
  std::int32_t CursorCount() const { return FCursorList.Count(); }
  TMORVATCursorServices* Cursor(std::int32_t Index) const;
  // The first cursor of that remote ID; null when none.
  TMORVATCursorServices* FindCursorByRemoteID(std::int32_t ID) const;
  void AddStatementManager(TMORVATStatementServices* StatementManager);
  void RemoveStatementManager(TMORVATStatementServices* StatementManager);
  std::int32_t StatementManagerCount() const { return FStatementManagerList.Count(); }
  // The handlers take the place of the installed events (and filter judges)
  // of every cursor, or of every statement, of the database
  // (database_events.h).
  void SetCursorEventHandlers(const TMORVATDatabaseEventHandlers& Handlers);
  void SetStatementEventHandlers(const TMORVATDatabaseEventHandlers& Handlers);

  // ---- Tables

  // Clears the list, then adds the names (without path and extension) of the
  // data files in the directory, or in memory.
  void ListTableNames(rtl::TStringList& TableNameList);
  // Whether a table of the name (its path, its data extension, or the
  // temporary one for a temporary table, dropped and cut to 60 characters)
  // is open, or, unless OpenOnly, has its data file in the directory.
  bool TableExists(std::string_view SearchTableName, bool OpenOnly, bool IsTemporary);
  // A table name no table uses, with the data extension: the thread's digits,
  // a counter and the extension. The temporary data file of that name is
  // claimed for the caller at once (an empty file, made so that two threads
  // or processes never get one name); the caller's CreateTable reuses it.
  // 11013 in a read-only database. With InMemory the name is claimed among
  // the memory files only, for a table whose files are all kept in memory
  // (a temporary result table): nothing is made on the disk then.
  std::string GetTempTableName(bool InMemory = false);
  // 11013 naming the table when the database is read-only.
  void CheckNotReadOnly(std::string_view TableName) const;

  // Creates the table's files (exclusively; the new manager counts one
  // user) and lists its manager. A listed manager of that name may have no
  // users and no transaction (else 11013): its kept files are closed first,
  // and it makes the new table. A failure leaves the manager unlisted and
  // only the files of others.
  TMORVATTableManager* CreateTable(std::string_view NewTableName, const TMORVATNewTable& Definition,
                                   bool IsTemporary);
  // The listed manager of the name, opened once more, or a new one opened
  // and listed. A system open takes a listed manager as it is. 11013 when an
  // exclusive open meets another user or an exclusive user; a manager kept
  // open without users is closed and opened exclusively instead. The client
  // count rises when the open is a source table and a result set alike.
  // A failure leaves nothing listed and no file open.
  TMORVATTableManager* OpenTable(std::string_view ExistingTableName,
                                 std::string_view ExistingErrorTableName,
                                 const TMORVATOpenTableOptions& Options);
  // One close of the manager (11010 when it is not listed); at its last
  // user it is unlisted and freed, unless the database keeps it open.
  void CloseTable(TMORVATTableManager* ExistingTableManager,
                  const TMORVATCloseTableOptions& Options);
  // The table must not be in use (11013); its kept files are closed first.
  // 11013 when either database is read-only.
  void RenameTable(std::string_view ExistingTableName, TMORVATDatabaseManager& NewDatabaseManager,
                   std::string_view NewTableName, bool BackupExtensions);
  void DeleteTable(std::string_view ExistingTableName);
  // Closes and unlists every manager without users or transaction, and
  // frees the managers closed with their caches kept.
  void CloseUnusedTables();
  // The managers closed with their caches kept at the end of a transaction.
  std::int32_t KeptCacheCount() const { return static_cast<std::int32_t>(FKeptCaches.size()); }

  bool HasOpenTables() const { return FTableManagers.Count() > 0; }
  std::int32_t TableManagerCount() const { return FTableManagers.Count(); }
  TMORVATTableManager* TableManager(std::int32_t Index) const {
    return static_cast<TMORVATTableManager*>(FTableManagers.GetObject(Index));
  }
  // Binary search by name: true with the match's index, else false with
  // the index where the name would go.
  bool FindTableManager(std::string_view TableName, std::int32_t& Index) const;

  // ---- Events

  TMORVATSteppedProgressEvent OnSteppedProgress;
  TMORVATLogEvent OnLog;
  void DoLog(const std::string& Line);
  // The progress of a file copy: the file's name without path, its data,
  // index or BLOB extension replaced by " (data)", " (indexes)" or
  // " (BLOBs)"; files of other extensions report nothing. A remote
  // database passes the server's text on as it is.
  void DoSteppedProgress(const std::string& FileName, std::uint8_t PercentDone);

  // An object of the host's that lives until the next reset.
  TMORVATBaseObject* CallbackDatabaseObject() const { return FCallbackDatabaseObject.get(); }
  void SetCallbackDatabaseObject(std::unique_ptr<TMORVATBaseObject> Value) {
    FCallbackDatabaseObject = std::move(Value);
  }

 private:
  [[noreturn]] void RaiseTableError(TMORVATErrorCode ErrorCode, std::string_view TableName) const;
  // The index of the manager in the list; -1 when not listed.
  std::int32_t IndexOf(const TMORVATTableManager* TableManager) const;
  // Takes a cursor or statement out of its list, unless the list is being
  // freed.
  void Unlist(TMORVATObjectList& List, const TMORVATBaseObject* Object);
  // Takes a listed manager out and frees it.
  void DeleteTableManager(std::int32_t Index);
  // A client when it is a source table and a result set alike.
  static bool CountsClient(bool IsSourceTable, bool IsResultSet) {
    return IsSourceTable == IsResultSet;
  }
  // The listed manager of the name for a rename or delete: unused (11013)
  // and with its files closed; null when none is listed.
  TMORVATTableManager* PrepareForFileChange(std::string_view TableName, std::int32_t& Index);

  // Transactions (database_transaction.cpp).
  void StartRestrictedTransaction(const std::vector<std::string>& TablesList);
  void StartFullTransaction();
  // One participant's commit; a failure breaks the transaction.
  void CommitParticipant(TMORVATTableManager& TableManager, bool ForceFlush, bool ReleaseLocks);
  // After a commit that released its locks, or a rollback: the state goes,
  // the trigger fires and the unused tables close, the first failure raised.
  void EndTransaction(std::uint8_t TriggerType);
  // Closes and unlists every manager without users or transaction. A
  // database that keeps its tables open keeps the caches of those that can
  // (TMORVATTableManager::CloseKeepingCaches) with their managers, unlisted:
  // the next open of the same name takes the manager back.
  void CloseTablesAfterTransaction();
  // The manager closed with its caches kept under the name, taken out of
  // their list; null when none is there or the open asks for another kind
  // (then it is freed).
  std::unique_ptr<TMORVATTableManager> TakeKeptCaches(std::string_view TableName,
                                                      std::string_view ErrorTableName,
                                                      const TMORVATOpenTableOptions& Options);
  // Frees the manager closed with its caches kept under the name, if any.
  void DropKeptCaches(std::string_view TableName);
  void FireTransactionTrigger(std::uint8_t TriggerType, const std::vector<std::string>* Tables);

  // The remote forms (database_remote.cpp).
  TMORVATRemoteSession& Remote() const;
  // Receives the replies of a request, the progress (4) and log (5)
  // callbacks of a backup or restore to DoSteppedProgress and DoLog.
  bool ServeCallback(std::uint16_t CallbackType);
  void RemoteListTableNames(rtl::TStringList& TableNameList);
  bool RemoteTableExists(std::string_view SearchTableName);
  void RemoteStartTransaction(const std::vector<std::string>& TablesList);
  // A commit (120) or rollback (130); either ends the transaction.
  void RemoteEndTransaction(std::uint16_t RequestCode, bool ForceFlush, bool ReleaseLocks);
  bool RemoteBackup(std::string_view BackupName, std::string_view BackupDescription,
                    std::uint8_t Compression, const std::vector<std::string>& BackupTables,
                    bool SendProgress, bool SendLog);
  bool RemoteBackupInfo(std::string_view BackupName, std::string& BackupDescription,
                        rtl::TDateTime& BackupDateTime, std::vector<std::string>& BackupTables);
  bool RemoteRestore(std::string_view BackupName, const std::vector<std::string>& BackupTables,
                     bool SendProgress, bool SendLog);

  // Backup and restore (backup_restore.cpp).
  // Commits a running transaction, logs the operation's start ("backup" or
  // "restore"), runs the work and logs its end; a failure of the work is
  // logged and gives false.
  bool RunLogged(std::string_view Operation, const std::function<void()>& Work);
  // 11013 when the file would be one of the database's own.
  void CheckBackupName(std::string_view BackupName) const;
  void WriteBackup(std::string_view BackupName, std::string_view BackupDescription,
                   std::uint8_t Compression, const std::vector<std::string>& BackupTables);
  void ReadRestore(TMORVATEngineFile& Backup, const std::vector<std::string>& BackupTables);
  // Closes the unused managers of the named tables that the database keeps
  // open.
  void CloseKeptTables(const std::vector<std::string>& TableNames);
  // The date and time now, as log lines show it.
  static std::string NowText();

  TMORVATSessionManager& FSessionManager;
  const bool FRemote = false;
  const std::int32_t FRemoteID = 0;
  bool FOpenedForResult = false;
  std::string FName;
  std::string FDirectory;
  bool FReadOnly = false;
  bool FKeepTablesOpen = false;
  std::unique_ptr<TMORVATDatabaseLockManager> FLockManager;
  // A list is being freed: removals from it are skipped.
  bool FFreeing = false;
  TMORVATObjectList FTableManagers{/*OwnsObjects=*/true};
  // Managers closed with their caches kept, the latest closed last; at most
  // MaxKeptCaches, the earliest freed first.
  std::vector<std::unique_ptr<TMORVATTableManager>> FKeptCaches;
  static constexpr std::size_t MaxKeptCaches = 8;
  TMORVATObjectList FCursorList{/*OwnsObjects=*/true};
  TMORVATObjectList FStatementManagerList{/*OwnsObjects=*/true};
  std::uint16_t FUseCount = 0;
  bool FResetting = false;
  bool FInTransaction = false;
  bool FRestrictedTransaction = false;
  bool FSuppressTriggers = false;
  // The participants of a restricted transaction in locking order; not
  // owned (a manager leaves this list when it leaves the table list).
  std::vector<TMORVATTableManager*> FTransactionTableManagers;
  // The table whose commit failed: the transaction is broken until its
  // rollback. Empty otherwise.
  std::string FFailedCommitTable;
  std::unique_ptr<TMORVATBaseObject> FCallbackDatabaseObject;
};

}  // namespace morvat
