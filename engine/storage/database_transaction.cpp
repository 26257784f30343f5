// The database manager's transactions: start, commit and rollback over all
// of its tables or over a list of them, with the transaction locks of the
// lock file and the transaction trigger.

#include <algorithm>
#include <exception>

#include "engine/base/name_helpers.h"
#include "engine/base/run_then_release.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/lock_manager.h"
#include "engine/storage/remote_codes.h"

namespace morvat {

namespace {

// The order of a restricted transaction's locks: the tables without an entry
// in the lock file first, then by ascending table ID.
std::int32_t LockOrder(const TMORVATTableManager* TableManager) {
  const TMORVATTableLockManager* locks = TableManager->TableLocks();
  return locks == nullptr ? 0 : locks->TableID();
}

// Runs each step in turn, also after one failed; the first failure is raised
// at the end.
class TAllSteps {
 public:
  template <class TStep>
  void Run(TStep Step) {
    try {
      Step();
    } catch (...) {
      if (!FFailure) FFailure = std::current_exception();
    }
  }
  void RaiseFirst() {
    if (FFailure) std::rethrow_exception(FFailure);
  }

 private:
  std::exception_ptr FFailure;
};

}  // namespace

void TMORVATDatabaseManager::FireTransactionTrigger(std::uint8_t TriggerType,
                                                    const std::vector<std::string>* Tables) {
  if (!FSuppressTriggers)
    GetEngineManager().TransactionTrigger(TriggerType, &FSessionManager, this, Tables);
}

void TMORVATDatabaseManager::StartTransaction(const std::vector<std::string>& TablesList) {
  if (FReadOnly || FInTransaction) return;
  if (FRemote) return RemoteStartTransaction(TablesList);
  if (TablesList.empty()) {
    StartFullTransaction();
  } else {
    StartRestrictedTransaction(TablesList);
  }
}

void TMORVATDatabaseManager::StartRestrictedTransaction(
    const std::vector<std::string>& TablesList) {
  FRestrictedTransaction = true;
  FTransactionTableManagers.clear();
  try {
    std::vector<std::string> names;
    for (const std::string& name : TablesList)
      names.push_back(ReducedTableName(name));
    // A listed table that is not open takes part without users; it is
    // closed again when the transaction ends.
    for (const std::string& name : names) {
      std::int32_t index;
      if (!FindTableManager(name, index))
        OpenTable(name, "", {.IsSystemOpen = true, .DoHeaderChecks = true});
    }
    for (std::int32_t i = 0; i < FTableManagers.Count(); ++i) {
      TMORVATTableManager* tableManager = TableManager(i);
      const bool listed = std::ranges::any_of(names, [&](const std::string& Name) {
        return CompareTableNames(tableManager->TableName(), Name) == 0;
      });
      if (listed) FTransactionTableManagers.push_back(tableManager);
    }
    std::ranges::stable_sort(FTransactionTableManagers, {}, LockOrder);
    for (TMORVATTableManager* tableManager : FTransactionTableManagers)
      tableManager->StartTransaction();
    FInTransaction = true;
    FireTransactionTrigger(TransactionStarted, &TablesList);
  } catch (...) {
    TAllSteps steps;
    for (auto it = FTransactionTableManagers.rbegin(); it != FTransactionTableManagers.rend(); ++it)
      steps.Run([&] { (*it)->RollbackTransaction(); });
    FInTransaction = false;
    FRestrictedTransaction = false;
    FTransactionTableManagers.clear();
    // The tables opened for the transaction go again.
    steps.Run([&] { CloseUnusedTables(); });
    throw;
  }
}

void TMORVATDatabaseManager::StartFullTransaction() {
  FRestrictedTransaction = false;
  bool locked = false;
  try {
    FLockManager->TransLockDatabase();
    locked = true;
    for (std::int32_t i = 0; i < FTableManagers.Count(); ++i)
      TableManager(i)->StartTransaction();
    FInTransaction = true;
    FireTransactionTrigger(TransactionStarted, nullptr);
  } catch (...) {
    TAllSteps steps;
    for (std::int32_t i = FTableManagers.Count() - 1; i >= 0; --i)
      steps.Run([&] { TableManager(i)->RollbackTransaction(); });
    if (locked) steps.Run([&] { FLockManager->TransUnlockDatabase(); });
    FInTransaction = false;
    throw;
  }
}

void TMORVATDatabaseManager::CommitParticipant(TMORVATTableManager& TableManager, bool ForceFlush,
                                               bool ReleaseLocks) {
  try {
    TableManager.CommitTransaction(ForceFlush, ReleaseLocks);
  } catch (...) {
    // What the tables before it wrote cannot be taken back: only the
    // rollback ends the transaction now.
    FFailedCommitTable = TableManager.ProperTableName();
    throw;
  }
}

void TMORVATDatabaseManager::CommitTransaction(bool ForceFlush, bool ReleaseLocks) {
  if (FReadOnly || !FInTransaction) return;
  if (FRemote) return RemoteEndTransaction(REQUEST_COMMITTRANS, ForceFlush, ReleaseLocks);
  if (!FFailedCommitTable.empty()) RaiseTableError(ErrWritingFile, FFailedCommitTable);
  if (FRestrictedTransaction) {
    for (auto it = FTransactionTableManagers.rbegin(); it != FTransactionTableManagers.rend(); ++it)
      CommitParticipant(**it, ForceFlush, ReleaseLocks);
  } else {
    // No process reads or writes any table of the database meanwhile.
    FLockManager->TransWriteLockDatabase();
    RunThenRelease([&] { FLockManager->TransWriteUnlockDatabase(); },
                   [&] {
                     for (std::int32_t i = FTableManagers.Count() - 1; i >= 0; --i)
                       CommitParticipant(*TableManager(i), ForceFlush, ReleaseLocks);
                   });
    if (ReleaseLocks) FLockManager->TransUnlockDatabase();
  }
  if (ReleaseLocks) EndTransaction(TransactionCommitted);
}

void TMORVATDatabaseManager::RollbackTransaction() {
  if (FReadOnly || !FInTransaction) return;
  if (FRemote) return RemoteEndTransaction(REQUEST_ROLLBACKTRANS, /*ForceFlush=*/false, true);
  TAllSteps steps;
  if (FRestrictedTransaction) {
    for (auto it = FTransactionTableManagers.rbegin(); it != FTransactionTableManagers.rend(); ++it)
      steps.Run([&] { (*it)->RollbackTransaction(); });
  } else {
    for (std::int32_t i = FTableManagers.Count() - 1; i >= 0; --i)
      steps.Run([&] { TableManager(i)->RollbackTransaction(); });
    steps.Run([&] { FLockManager->TransUnlockDatabase(); });
  }
  steps.Run([&] { EndTransaction(TransactionRolledBack); });
  steps.RaiseFirst();
}

void TMORVATDatabaseManager::EndTransaction(std::uint8_t TriggerType) {
  FInTransaction = false;
  FRestrictedTransaction = false;
  FTransactionTableManagers.clear();
  FFailedCommitTable.clear();
  TAllSteps steps;
  steps.Run([&] { FireTransactionTrigger(TriggerType, nullptr); });
  steps.Run([&] { CloseTablesAfterTransaction(); });
  steps.RaiseFirst();
}

void TMORVATDatabaseManager::CheckTransaction() {
  if (FInTransaction) CommitTransaction(/*ForceFlush=*/true, /*ReleaseLocks=*/true);
}

}  // namespace morvat
