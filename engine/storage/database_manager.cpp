/*
 * Keeps one open database of a session: its cursors, its statements and a list of table managers
 * sorted by name. OpenTable and CreateTable look a name up in that list, reuse the manager found
 * there or list a new one, and CloseTable takes the manager off again once neither a user nor a
 * transaction needs it. After a transaction, unused managers may move with their caches to a small
 * second list, from which the next plain open of the same table takes them back. Whatever creates,
 * renames or deletes a table's files drops such caches first. The lists own the managers, so the
 * pointers handed out are borrowed and end with DeleteTableManager.
 */
#include "engine/storage/database_manager.h"

#include <algorithm>
#include <exception>
#include <ranges>
#include <utility>

#include "engine/base/ansi_case.h"
#include "engine/base/engine_error.h"
#include "engine/base/name_helpers.h"
#include "engine/base/run_then_release.h"
#include "engine/base/sync.h"
#include "engine/storage/cursor_services.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/file_registry.h"
#include "engine/storage/lock_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/sql_services.h"
#include "platform/rtl/string_list.h"

namespace morvat {

namespace {

// The file-name part of a path.
std::string_view FileNamePart(std::string_view Path) {
  // Both separators count, so "data\sub/orders" gives "orders". A path that ends in a separator
  // gives an empty view, since substr may start at the very end. The result points into the
  // caller's text and lives no longer than it.
  const std::size_t delimiter = Path.find_last_of("\\/");
  return delimiter == std::string_view::npos ? Path : Path.substr(delimiter + 1);
}

}  // namespace

// Brings a name given with blanks or a path to the form that TableExists looks up and builds a
// file name from. The cut to MaxTableNameLength comes last, so the path doesn't use up any of the
// length.
std::string ReducedTableName(std::string_view Name, bool IsTemporary) {
  std::string reduced = BareTableName(FileNamePart(Trim(Name)), IsTemporary);
  if (reduced.size() > MaxTableNameLength) reduced.resize(MaxTableNameLength);
  return reduced;
}

int CompareTableNames(std::string_view Left, std::string_view Right) {
  // Never by a language's collation: it takes names apart from their bytes
  // (it passes over some characters), and would give two tables, with two
  // files, one table manager.
  const std::string_view left = Trim(Left);
  const std::string_view right = Trim(Right);
  // After the bytes both names share, the shorter name sorts first: "ab" against "ABC" is equal
  // over two bytes, then gives 0 - 1 = -1. "Orders " and "ORDERS" give 0. The order of
  // FTableManagers rests on this function, so a change here changes where FindTableManager looks.
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    // Compared as unsigned bytes, so that characters from 128 up sort after the ASCII ones whether
    // or not the platform's char is signed.
    const auto l = static_cast<std::uint8_t>(AnsiUpperChar(left[i]));
    const auto r = static_cast<std::uint8_t>(AnsiUpperChar(right[i]));
    if (l != r) return l < r ? -1 : 1;
  }
  return (left.size() > right.size()) - (left.size() < right.size());
}

// ---------------------------------------------------------------------------
// Life cycle

TMORVATDatabaseManager::TMORVATDatabaseManager(TMORVATSessionManager& Owner,
                                               std::string_view NewName,
                                               std::string_view NewDirectory)
    : FSessionManager(Owner),
      FName(NewName.substr(0, MaxDatabaseNameLength)),
      FDirectory(NewDirectory) {
  // InMemory and ProperDatabaseName read FName and FDirectory, so the lock manager is made in the
  // body, when these are set.
  FLockManager =
      std::make_unique<TMORVATDatabaseLockManager>(FDirectory, InMemory(), ProperDatabaseName());
  FLockManager->Open([this](rtl::TStringList& TableNames) { ListTableNames(TableNames); });
  // Asked only once the lock manager is open. From here on CheckNotReadOnly refuses changes by
  // this flag, and OpenTable passes it to each manager it lists anew.
  FReadOnly = FLockManager->ReadOnly();
}

TMORVATDatabaseManager::~TMORVATDatabaseManager() {
  try {
    Reset(/*AResetCursors=*/false);
  } catch (const std::exception&) {
    // The engine recorded the error; the database goes all the same.
  }
  // Cursors close their tables while they go; the list of tables is freed
  // after them.
  FFreeing = true;
  // The order matters. FTransactionTableManagers holds bare pointers to managers that
  // FTableManagers owns, so it is emptied before they are freed. While FFreeing is set, Unlist
  // leaves the lists alone, so that an object freed by Clear doesn't change the list that is being
  // cleared.
  FKeptCaches.clear();
  FStatementManagerList.Clear();
  FCursorList.Clear();
  FTransactionTableManagers.clear();
  FTableManagers.Clear();
  FFreeing = false;
}

void TMORVATDatabaseManager::Reset(bool AResetCursors) {
  // The earlier value is put back rather than false, so a Reset called within another leaves the
  // flag set until the outer one ends. The restoring object does this also when an exception
  // leaves the method.
  const bool resetting = FResetting;
  FResetting = true;
  struct TRestore {
    bool& Flag;
    bool Value;
    ~TRestore() { Flag = Value; }
  } restore{FResetting, resetting};
  FCallbackDatabaseObject.reset();
  // The statements and cursors are reset also when the rollback fails.
  RunThenRelease(
      [&] {
        for (std::int32_t i = 0; i < FStatementManagerList.Count(); ++i)
          static_cast<TMORVATStatementServices*>(FStatementManagerList.GetObject(i))->Reset();
        // The destructor passes false, because it frees the cursors right afterwards; the
        // statements are reset either way.
        if (!AResetCursors) return;
        for (std::int32_t i = 0; i < FCursorList.Count(); ++i)
          static_cast<TMORVATCursorServices*>(FCursorList.GetObject(i))->Reset();
      },
      [&] {
        // A remote database's transaction is the server's, which closing
        // the database there rolls back.
        if (!FRemote) RollbackTransaction();
      });
}

std::string TMORVATDatabaseManager::ProperDatabaseName() const {
  // A remote database, or one in a server's session, goes by its name; otherwise the directory
  // stands for it, without blanks around it or the delimiter at its end, so "/data/sales/" becomes
  // "/data/sales". Errors raised through RaiseTableError show this text.
  if (FRemote || FSessionManager.IsServer()) return FName;
  return DropTrailingPathDelimiter(Trim(FDirectory));
}

bool TMORVATDatabaseManager::InMemory() const {
  // The session's rule, by which it gave the database its directory.
  return IsMemoryDatabaseName(FName);
}

std::uint8_t TMORVATDatabaseManager::ProgressPercent() const {
  return FSessionManager.ProgressPercent();
}

void TMORVATDatabaseManager::IncUseCount() {
  ++FUseCount;
}

void TMORVATDatabaseManager::DecUseCount() {
  // The count stops at zero, so one release too many doesn't make it negative and spoil the next
  // IncUseCount.
  if (FUseCount > 0) --FUseCount;
}

void TMORVATDatabaseManager::RaiseTableError(TMORVATErrorCode ErrorCode,
                                             std::string_view TableName) const {
  GetEngineManager().RaiseError(
      ErrorCode, {.DatabaseName = ProperDatabaseName(), .TableName = std::string(TableName)});
}

// ---------------------------------------------------------------------------
// Cursors and statements

void TMORVATDatabaseManager::AddCursor(TMORVATCursorServices* Cursor) {
  FCursorList.Add(Cursor);
}

// Takes an object off its list without freeing it, as Extract gives up ownership where Delete does
// not. An object that isn't listed is passed over, so a second call does no harm.
void TMORVATDatabaseManager::Unlist(TMORVATObjectList& List, const TMORVATBaseObject* Object) {
  if (FFreeing) return;
  const std::int32_t index = List.Find(Object);
  if (index >= 0) List.Extract(index);
}

void TMORVATDatabaseManager::RemoveCursor(TMORVATCursorServices* Cursor) {
  FSessionManager.DoRemoveCursor(Cursor);
  Unlist(FCursorList, Cursor);
}

TMORVATCursorServices* TMORVATDatabaseManager::Cursor(std::int32_t Index) const {
  return static_cast<TMORVATCursorServices*>(FCursorList.GetObject(Index));
}

// Searches the cursors in list order and gives the first with this ID, or null when none has it.
TMORVATCursorServices* TMORVATDatabaseManager::FindCursorByRemoteID(std::int32_t ID) const {
  for (std::int32_t i = 0; i < FCursorList.Count(); ++i) {
    auto* cursor = static_cast<TMORVATCursorServices*>(FCursorList.GetObject(i));
    if (cursor->RemoteID() == ID) return cursor;
  }
  return nullptr;
}

// Reaches the cursors listed at the time of the call. AddCursor passes no handlers on, so a cursor
// added later doesn't get these from here.
void TMORVATDatabaseManager::SetCursorEventHandlers(const TMORVATDatabaseEventHandlers& Handlers) {
  for (std::int32_t i = 0; i < FCursorList.Count(); ++i)
    static_cast<TMORVATCursorServices*>(FCursorList.GetObject(i))->SetEventHandlers(Handlers);
}

void TMORVATDatabaseManager::SetStatementEventHandlers(
    const TMORVATDatabaseEventHandlers& Handlers) {
  for (std::int32_t i = 0; i < FStatementManagerList.Count(); ++i)
    static_cast<TMORVATStatementServices*>(FStatementManagerList.GetObject(i))
        ->SetEventHandlers(Handlers);
}

void TMORVATDatabaseManager::AddStatementManager(TMORVATStatementServices* StatementManager) {
  FStatementManagerList.Add(StatementManager);
}

void TMORVATDatabaseManager::RemoveStatementManager(TMORVATStatementServices* StatementManager) {
  FSessionManager.DoRemoveStatementManager(StatementManager);
  Unlist(FStatementManagerList, StatementManager);
}

// ---------------------------------------------------------------------------
// Tables

bool TMORVATDatabaseManager::FindTableManager(std::string_view TableName,
                                              std::int32_t& Index) const {
  // A binary search, which works only while the list is sorted by CompareTableNames. When the name
  // is missing, Index is the place where it belongs: with A, C and E listed, a search for D gives
  // false and 2, and CreateTable and OpenTable insert there. The index holds only until the list
  // changes.
  const auto positions = std::views::iota(0, FTableManagers.Count());
  const auto first = std::ranges::partition_point(positions, [&](std::int32_t Position) {
    return CompareTableNames(TableManager(Position)->TableName(), TableName) < 0;
  });
  Index = static_cast<std::int32_t>(first - positions.begin());
  return Index < FTableManagers.Count() &&
         CompareTableNames(TableManager(Index)->TableName(), TableName) == 0;
}

std::int32_t TMORVATDatabaseManager::IndexOf(const TMORVATTableManager* TableManager) const {
  return FTableManagers.Find(TableManager);
}

void TMORVATDatabaseManager::DeleteTableManager(std::int32_t Index) {
  // The transaction's list holds a bare pointer to the manager, so the entry goes before Delete
  // frees it. Later managers then move down by one place, which is why loops that call this run
  // from the end.
  std::erase(FTransactionTableManagers, TableManager(Index));
  FTableManagers.Delete(Index);
}

void TMORVATDatabaseManager::ListTableNames(rtl::TStringList& TableNameList) {
  if (FRemote) return RemoteListTableNames(TableNameList);
  GetEngineManager().GetFileNames(InMemory(), FDirectory + "*" + GetEngineManager().DataExtension(),
                                  /*IncludePath=*/false, /*IncludeExtensions=*/false,
                                  TableNameList);
}

bool TMORVATDatabaseManager::TableExists(std::string_view SearchTableName, bool OpenOnly,
                                         bool IsTemporary) {
  TMORVATEngineManager& engine = GetEngineManager();
  const std::string& extension = IsTemporary ? engine.DataTempExtension() : engine.DataExtension();
  // A listed manager answers first, without a look at the disk. Only then does OpenOnly rule out
  // tables that merely have a file. The remote side is asked with the name as the caller gave it,
  // not the reduced one.
  const std::string name = ReducedTableName(SearchTableName, IsTemporary);
  std::int32_t index;
  if (FindTableManager(name, index)) return true;
  if (OpenOnly) return false;
  if (FRemote) return RemoteTableExists(SearchTableName);
  return engine.FileExists(FDirectory + name + extension, InMemory(), false);
}

std::string TMORVATDatabaseManager::GetTempTableName(bool InMemory) {
  // The name is claimed by a file: a change.
  CheckNotReadOnly(FDirectory);
  const bool memory = InMemory || this->InMemory();
  TMORVATEngineManager& engine = GetEngineManager();
  const std::string& tempExtension = engine.DataTempExtension();
  // The name of the table is the file's with the data extension.
  const auto tableName = [&](std::string_view FileName) {
    // Only the file name is returned, without its directory and with the data extension in place
    // of the temporary one.
    return ChangeOrAddFileExt(FileNamePart(FileName), tempExtension, engine.DataExtension());
  };
  // On disk the engine claims the file name itself.
  if (!memory)
    return tableName(
        engine.GetTempFileName(FDirectory, tempExtension, /*InMemory=*/false, /*IsHidden=*/false));
  // In memory the name is claimed by making its file, which the registry
  // refuses (11013) for a name it holds in any case, also when another
  // thread has just claimed it: the next name is tried then. The thread's
  // digits, asked of the system once per thread, keep threads apart in the
  // names they try.
  thread_local const std::string threadDigits = TempFileNamePrefix(CurrentThreadID());
  std::int32_t failure = 0;
  const auto claim = [&](const std::string& Candidate) {
    TMORVATFile* file = nullptr;
    const std::int32_t handle = engine.CreateFile(Candidate, /*IsMemory=*/true, file,
                                                  /*IsTemporary=*/false, /*IsHidden=*/false,
                                                  /*FailIfExists=*/true);
    // The answer tells FindTempFileName whether to stop. A taken name gives false and the search
    // goes on; another error is noted in failure and gives true, since a further name wouldn't
    // help. Errors arrive as negative handles, so -N is noted as N and raised after the search.
    if (handle == -ErrAccessDenied) return false;
    if (handle < 0) {
      failure = -handle;
      return true;
    }
    // The handle is closed but the file isn't deleted, as it is the file that keeps the name
    // claimed.
    engine.CloseFile(file, /*IsMemory=*/true, handle);
    return true;
  };
  const std::string fileName = FindTempFileName(AppendPathDelimiter(FDirectory) + threadDigits,
                                                tempExtension, TempFileNameCount, claim);
  // The noted error is looked at first, because fileName isn't empty in that case. An empty name
  // means that the candidates ran out with each one refused.
  if (failure != 0) RaiseTableError(static_cast<TMORVATErrorCode>(failure), fileName);
  if (fileName.empty()) RaiseTableError(ErrAccessDenied, FDirectory);
  return tableName(fileName);
}

void TMORVATDatabaseManager::CheckNotReadOnly(std::string_view TableName) const {
  if (FReadOnly) RaiseTableError(ErrAccessDenied, TableName);
}

TMORVATTableManager* TMORVATDatabaseManager::CreateTable(std::string_view NewTableName,
                                                         const TMORVATNewTable& Definition,
                                                         bool IsTemporary) {
  CheckNotReadOnly(NewTableName);
  DropKeptCaches(NewTableName);
  std::int32_t index;
  // A listed manager is taken over only if it has no users and no transaction holds it. It is
  // already in its sorted place, so this branch inserts nothing.
  if (FindTableManager(NewTableName, index)) {
    TMORVATTableManager* tableManager = TableManager(index);
    if (tableManager->UseCount() > 0 || tableManager->InTransaction())
      RaiseTableError(ErrAccessDenied, NewTableName);
    // The old files are closed before they are made anew.
    tableManager->CloseKeptFiles();
    tableManager->SetExclusive(true);
    tableManager->SetTemporary(IsTemporary);
    try {
      tableManager->CreateTable(Definition);
    } catch (...) {
      // The old files are closed and the new ones weren't completed, so the manager no longer
      // describes a usable table. It goes off the list, and the next open starts with a fresh one.
      DeleteTableManager(index);
      throw;
    }
    return tableManager;
  }
  auto tableManager = std::make_unique<TMORVATTableManager>(*this, NewTableName);
  tableManager->SetExclusive(true);
  tableManager->SetTemporary(IsTemporary);
  tableManager->CreateTable(Definition);
  // Listed only after the files are made, so a failed creation leaves the list as it was and the
  // unique_ptr frees the manager. It is released only after Insert, so that it has an owner should
  // Insert throw.
  FTableManagers.Insert(index, tableManager.get());
  return tableManager.release();
}

TMORVATTableManager* TMORVATDatabaseManager::OpenTable(std::string_view ExistingTableName,
                                                       std::string_view ExistingErrorTableName,
                                                       const TMORVATOpenTableOptions& Options) {
  const auto countClient = [&](TMORVATTableManager& TableManager) {
    // CloseTable asks CountsClient the same question before it lowers the count. Open and close
    // must therefore be given the same source-table and result-set flags, or the count drifts.
    if (CountsClient(Options.IsSourceTable, Options.IsResultSet)) TableManager.IncClientUseCount();
  };
  const auto joinTransaction = [&](TMORVATTableManager& TableManager) {
    // A table opened during an unrestricted transaction takes part in it from the start. A
    // restricted transaction takes in no further tables here, and result sets stay outside.
    if (FInTransaction && !FRestrictedTransaction && !Options.IsResultSet)
      TableManager.StartTransaction();
  };
  std::int32_t index;
  if (FindTableManager(ExistingTableName, index)) {
    TMORVATTableManager* tableManager = TableManager(index);
    // A system open of a listed table borrows the manager as it is: nothing is opened or counted,
    // and the options for exclusive or temporary use have no effect.
    if (Options.IsSystemOpen) return tableManager;
    const bool used = tableManager->UseCount() > 0;
    const bool inTransaction = tableManager->InTransaction();
    if (used || inTransaction || FKeepTablesOpen) {
      // Exclusive use on either side counts: a shared open of a table that is held exclusively is
      // refused just as an exclusive open of a shared one is. For example, a used shared table
      // with a shared request gives false and is simply opened once more.
      const bool exclusive = tableManager->Exclusive() || Options.IsExclusive;
      // A table a transaction holds without users is opened again as it
      // stands. Its files and locks stay shared with other processes and its
      // changes stay the transaction's, so an exclusive open of a shared one
      // is refused: the cursor would write without the table's locks while
      // other processes may have it open.
      const bool reusable = !used && inTransaction && tableManager->Exclusive();
      if (!exclusive || reusable) {
        tableManager->OpenTable(/*SystemOpen=*/false, Options.DoHeaderChecks);
        countClient(*tableManager);
        return tableManager;
      }
      if (used || inTransaction) RaiseTableError(ErrAccessDenied, ExistingTableName);
      // Kept open without users: opened anew, exclusively.
      tableManager->CloseKeptFiles();
    }
    tableManager->SetExclusive(Options.IsExclusive);
    tableManager->SetTemporary(Options.IsTemporary);
    tableManager->SetRepairing(Options.IsRepairing);
    try {
      tableManager->OpenTable(/*SystemOpen=*/false, Options.DoHeaderChecks);
    } catch (...) {
      // Another user or the transaction may still need the manager, so it is deleted only when
      // neither holds it. The index is still the one found above, and the error goes on to the
      // caller.
      if (tableManager->UseCount() == 0 && !tableManager->InTransaction())
        DeleteTableManager(index);
      throw;
    }
    countClient(*tableManager);
    joinTransaction(*tableManager);
    return tableManager;
  }

  // Nothing is listed under this name, so index is the place to insert. Caches kept from an
  // earlier transaction save reading the table's state anew if they fit this open.
  std::unique_ptr<TMORVATTableManager> tableManager =
      TakeKeptCaches(ExistingTableName, ExistingErrorTableName, Options);
  if (tableManager == nullptr)
    tableManager =
        std::make_unique<TMORVATTableManager>(*this, ExistingTableName, ExistingErrorTableName);
  // The modes are set before OpenTable, also on a manager taken from the kept ones, which may have
  // been opened in another way before. The manager is listed only when the open has succeeded;
  // until then the unique_ptr frees it on an error.
  tableManager->SetExclusive(Options.IsExclusive);
  tableManager->SetTemporary(Options.IsTemporary);
  tableManager->SetReadOnly(FReadOnly);
  tableManager->SetRepairing(Options.IsRepairing);
  tableManager->OpenTable(Options.IsSystemOpen, Options.DoHeaderChecks);
  if (!Options.IsSystemOpen) countClient(*tableManager);
  joinTransaction(*tableManager);
  FTableManagers.Insert(index, tableManager.get());
  return tableManager.release();
}

void TMORVATDatabaseManager::CloseTable(TMORVATTableManager* ExistingTableManager,
                                        const TMORVATCloseTableOptions& Options) {
  const std::int32_t index = IndexOf(ExistingTableManager);
  if (index < 0)
    RaiseTableError(ErrFileNotFound,
                    ExistingTableManager != nullptr ? ExistingTableManager->ProperTableName() : "");
  // A system close ignores FKeepTablesOpen: the manager goes as soon as it has no users and no
  // transaction.
  if (Options.IsSystemOpen) {
    ExistingTableManager->CloseTable(Options.FreeIfTemporary, /*SystemOpen=*/true);
    if (ExistingTableManager->UseCount() == 0 && !ExistingTableManager->InTransaction())
      DeleteTableManager(index);
    return;
  }
  if (ExistingTableManager->UseCount() > 0)
    ExistingTableManager->CloseTable(Options.FreeIfTemporary, /*SystemOpen=*/false);
  // With FKeepTablesOpen set, a shared table stays listed without users, ready for the next open,
  // while an exclusive one goes, as it would keep others out. The client count is lowered only for
  // a manager that stays, since a deleted one takes its count with it.
  if (ExistingTableManager->UseCount() == 0 && !ExistingTableManager->InTransaction() &&
      (!FKeepTablesOpen || ExistingTableManager->Exclusive())) {
    DeleteTableManager(index);
  } else if (CountsClient(Options.IsSourceTable, Options.IsResultSet)) {
    ExistingTableManager->DecClientUseCount();
  }
}

std::unique_ptr<TMORVATTableManager> TMORVATDatabaseManager::TakeKeptCaches(
    std::string_view TableName, std::string_view ErrorTableName,
    const TMORVATOpenTableOptions& Options) {
  const auto it = std::ranges::find_if(FKeptCaches, [&](const auto& Kept) {
    return CompareTableNames(Kept->TableName(), TableName) == 0;
  });
  if (it == FKeptCaches.end()) return nullptr;
  // The entry leaves the list whether or not it fits. If it doesn't, it is freed on return,
  // because the open that follows may change the table and leave these caches out of date. The
  // names must match exactly here: caches kept for "ORDERS" are found for "Orders" but not reused.
  std::unique_ptr<TMORVATTableManager> tableManager = std::move(*it);
  FKeptCaches.erase(it);
  // Only for the open that a new manager would get as it was: the same
  // names, shared, for use.
  if (tableManager->TableName() != TableName || tableManager->ErrorTableName() != ErrorTableName ||
      Options.IsSystemOpen || Options.IsExclusive || Options.IsTemporary || Options.IsRepairing ||
      Options.IsResultSet)
    return nullptr;
  return tableManager;
}

void TMORVATDatabaseManager::DropKeptCaches(std::string_view TableName) {
  std::erase_if(FKeptCaches, [&](const auto& Kept) {
    return CompareTableNames(Kept->TableName(), TableName) == 0;
  });
}

// The common start of RenameTable and DeleteTable. It gives the listed manager with its files
// closed, or null when none is listed, in which case the callers work through a manager of their
// own on the stack and Index must not be used to delete. A table in use or held by a transaction
// raises an error, but its kept caches are gone by then.
TMORVATTableManager* TMORVATDatabaseManager::PrepareForFileChange(std::string_view TableName,
                                                                  std::int32_t& Index) {
  DropKeptCaches(TableName);
  if (!FindTableManager(TableName, Index)) return nullptr;
  TMORVATTableManager* tableManager = TableManager(Index);
  if (tableManager->UseCount() > 0 || tableManager->InTransaction())
    RaiseTableError(ErrAccessDenied, TableName);
  tableManager->CloseKeptFiles();
  return tableManager;
}

void TMORVATDatabaseManager::RenameTable(std::string_view ExistingTableName,
                                         TMORVATDatabaseManager& NewDatabaseManager,
                                         std::string_view NewTableName, bool BackupExtensions) {
  // Both databases are checked before anything is closed or dropped, so a refusal leaves the two
  // as they were. Caches kept under the new name go too, as they would describe files other than
  // those about to arrive.
  CheckNotReadOnly(ExistingTableName);
  // The files arrive in the other database: a change there too.
  NewDatabaseManager.CheckNotReadOnly(NewTableName);
  NewDatabaseManager.DropKeptCaches(NewTableName);
  std::int32_t index;
  if (TMORVATTableManager* tableManager = PrepareForFileChange(ExistingTableName, index)) {
    tableManager->RenameTable(NewDatabaseManager, NewTableName, BackupExtensions);
    // Closed and unused: the next open of either name lists a manager anew.
    DeleteTableManager(index);
    return;
  }
  TMORVATTableManager tableManager(*this, ExistingTableName);
  tableManager.RenameTable(NewDatabaseManager, NewTableName, BackupExtensions);
}

void TMORVATDatabaseManager::DeleteTable(std::string_view ExistingTableName) {
  CheckNotReadOnly(ExistingTableName);
  std::int32_t index;
  if (TMORVATTableManager* tableManager = PrepareForFileChange(ExistingTableName, index)) {
    // The manager leaves the list only after its files are deleted. If that raises an error, it
    // stays listed with its files closed.
    tableManager->DeleteTable();
    DeleteTableManager(index);
    return;
  }
  TMORVATTableManager tableManager(*this, ExistingTableName);
  tableManager.DeleteTable();
}

void TMORVATDatabaseManager::CloseUnusedTables() {
  FKeptCaches.clear();
  // Runs from the end, so that a deletion moves only places already visited. Tables in use or in a
  // transaction are left as they are.
  for (std::int32_t i = FTableManagers.Count() - 1; i >= 0; --i) {
    TMORVATTableManager* tableManager = TableManager(i);
    if (tableManager->UseCount() > 0 || tableManager->InTransaction()) continue;
    tableManager->CloseKeptFiles();
    DeleteTableManager(i);
  }
}

void TMORVATDatabaseManager::CloseTablesAfterTransaction() {
  for (std::int32_t i = FTableManagers.Count() - 1; i >= 0; --i) {
    TMORVATTableManager* tableManager = TableManager(i);
    if (tableManager->UseCount() > 0 || tableManager->InTransaction()) continue;
    // Without FKeepTablesOpen an unused table is closed for good. With it, the files are closed as
    // well, but the manager may live on in FKeptCaches for the sake of its caches.
    if (!FKeepTablesOpen) {
      tableManager->CloseKeptFiles();
      DeleteTableManager(i);
      continue;
    }
    // Room first, so that a kept manager always finds its place.
    FKeptCaches.reserve(MaxKeptCaches + 1);
    // False means that there is nothing to keep, and the manager is deleted like any other unused
    // one.
    if (!tableManager->CloseKeepingCaches()) {
      DeleteTableManager(i);
      continue;
    }
    // Drops an older entry of the same name, so that each name is kept once and TakeKeptCaches
    // can't come upon outdated caches.
    DropKeptCaches(tableManager->TableName());
    std::erase(FTransactionTableManagers, tableManager);
    // Between Extract and emplace_back nothing owns the manager. The room reserved above means
    // that emplace_back needn't allocate, so it can't throw here and leak it.
    FTableManagers.Extract(i);
    FKeptCaches.emplace_back(tableManager);
    // New entries go to the end, so the first is the one kept longest. If the limit were 3 with A,
    // B and C kept, adding D would drop A.
    if (FKeptCaches.size() > MaxKeptCaches) FKeptCaches.erase(FKeptCaches.begin());
  }
}

// ---------------------------------------------------------------------------
// Events

void TMORVATDatabaseManager::DoLog(const std::string& Line) {
  if (OnLog) OnLog(Line);
}

void TMORVATDatabaseManager::DoSteppedProgress(const std::string& FileName,
                                               std::uint8_t PercentDone) {
  if (!OnSteppedProgress) return;
  // The remote side's text is passed on as it came; only local progress is turned from a file name
  // into a table name with its kind.
  if (FRemote) return OnSteppedProgress(FileName, PercentDone);
  const TMORVATEngineManager& engine = GetEngineManager();
  const std::string_view name = FileNamePart(FileName);
  const std::pair<const std::string*, const char*> kinds[] = {
      {&engine.DataExtension(), " (data)"},
      {&engine.IndexExtension(), " (indexes)"},
      {&engine.BlobExtension(), " (BLOBs)"}};
  for (const auto& [extension, suffix] : kinds) {
    // The length is checked first, as the subtraction on unsigned sizes would wrap for a name
    // shorter than the extension. If the data extension were ".dat", "Orders.DAT" would be
    // reported as "Orders (data)". A file with none of the three extensions raises no event.
    if (name.size() < extension->size() ||
        !AnsiSameText(name.substr(name.size() - extension->size()), *extension))
      continue;
    OnSteppedProgress(std::string(name.substr(0, name.size() - extension->size())) + suffix,
                      PercentDone);
    return;
  }
}

}  // namespace morvat
