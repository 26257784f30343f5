/*
 * Frees a query's result, joins and tables in a fixed order, and passes context lookups, errors
 * and events on to the statement manager, which is held by reference and must outlive the query.
 */
#include "engine/sql/query_manager.h"

#include <utility>

#include "engine/sql/statement_manager.h"

namespace morvat {

TMORVATQueryManager::TMORVATQueryManager(TMORVATStatementManager& Owner)
    : FStatementManager(Owner) {}

TMORVATQueryManager::~TMORVATQueryManager() {
  // A live result's FResultCursor points to the first table's cursor, so the result closes while
  // that table still exists.
  CloseResult();
  FreeJoins();
  // The tables go before the result columns, whose trees a live result's
  // cursor holds in its field mapping.
  FSourceTables.clear();
  // Implicit destruction, in reverse order of declaration, would free FResultFields before both
  // table lists.
  FExtraTables.clear();
}

TMORVATSessionManager& TMORVATQueryManager::SessionManager() const {
  return FStatementManager.SessionManager();
}

TMORVATDatabaseManager& TMORVATQueryManager::DatabaseManager() const {
  return FStatementManager.DatabaseManager();
}

TMORVATSourceTable* TMORVATQueryManager::MasterSourceTable() const {
  return FSourceTables.empty() ? nullptr : FSourceTables.front().get();
}

void TMORVATQueryManager::AddMergeQuery(std::unique_ptr<TMORVATQueryManager> NewMergeQuery) {
  // Order matters: MergeResults folds these left to right.
  FMergeQueries.push_back(std::move(NewMergeQuery));
}

void TMORVATQueryManager::ExecuteError(std::string_view ErrorMessage) const {
  // Declared noreturn, so this call must throw; returning would be undefined behaviour.
  FStatementManager.ExecuteError(ErrorMessage);
}

void TMORVATQueryManager::DoAbortProgress(std::uint8_t PercentDone, bool& Abort) const {
  if (FStatementManager.OnAbortProgress) FStatementManager.OnAbortProgress(PercentDone, Abort);
}

void TMORVATQueryManager::DoProgress(std::uint8_t PercentDone) const {
  if (FStatementManager.OnProgress) FStatementManager.OnProgress(PercentDone);
}

void TMORVATQueryManager::DoSteppedProgress(const std::string& Status,
                                            std::uint8_t PercentDone) const {
  if (FStatementManager.OnSteppedProgress) FStatementManager.OnSteppedProgress(Status, PercentDone);
}

void TMORVATQueryManager::DoDataLost(TDataLossCause Cause, const std::string& ContextInfo,
                                     bool& Continue, bool& StopAsking) const {
  // Without a handler Continue and StopAsking keep the caller's values, which then serve as the
  // answer.
  if (FStatementManager.OnDataLost)
    FStatementManager.OnDataLost(Cause, ContextInfo, Continue, StopAsking);
}

void TMORVATQueryManager::DoLog(const std::string& Line) const {
  if (FStatementManager.OnLog) FStatementManager.OnLog(Line);
}

}  // namespace morvat
