// The execution of a prepared query: its sub-queries and merged queries
// first, then the statement by its kind, timed; for a SELECT the WHERE
// filters installed, and a canned result's table filled.

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/base/name_helpers.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

namespace {

// While it lives, changes of the cursor's filters leave its position alone
// (TMORVATCursor::SetFilterRepositionDeferred); End (or the end of its
// life, on every path) gives the usual upkeep back.
class TDeferredFilterReposition {
 public:
  explicit TDeferredFilterReposition(TMORVATCursor* Cursor) : FCursor(Cursor) {
    if (FCursor != nullptr) FCursor->SetFilterRepositionDeferred(true);
  }
  ~TDeferredFilterReposition() { End(); }
  TDeferredFilterReposition(const TDeferredFilterReposition&) = delete;
  TDeferredFilterReposition& operator=(const TDeferredFilterReposition&) = delete;
  void End() noexcept {
    if (FCursor != nullptr) FCursor->SetFilterRepositionDeferred(false);
    FCursor = nullptr;
  }

 private:
  TMORVATCursor* FCursor;
};

}  // namespace

bool TMORVATQueryManager::ExecuteQuery(TMORVATCursor*& ResultSet) {
  TMORVATClock& clock = GetEngineManager().Clock();
  const std::uint32_t start = clock.TickCount();
  // A run that ends early (a sub-query aborted) reports nothing of the last
  // one.
  ResultSet = nullptr;
  FRowsAffected = 0;
  FExecutionTime = 0;
  PlanBanner();
  for (const auto& query : FSubQueries) {
    TMORVATCursor* result = nullptr;
    if (!query->ExecuteQuery(result)) return false;
  }
  for (const auto& query : FMergeQueries) {
    TMORVATCursor* result = nullptr;
    if (!query->ExecuteQuery(result)) return false;
  }
  bool done = true;
  switch (FQueryType) {
    case sqlSelect:
      done = ExecuteSelect();
      ResultSet = FResultCursor;
      break;
    case sqlInsert:
      ResetWhereState();
      RefreshSourceTables();
      RefreshExtraTables();
      done = FSubQueries.empty() ? ExecuteInsertValues() : ExecuteInsertSelect();
      break;
    case sqlUpdate:
    case sqlDelete:
      ResetWhereState();
      if (FStatementManager.ParametersCount() > 0) ReverifyConditions();
      RefreshSourceTables();
      RefreshExtraTables();
      done = ExecuteRowChanges();
      break;
    case sqlStartTransaction:
    case sqlRollback:
    case sqlCommit:
      ExecuteTransaction();
      break;
    default:
      ExecuteTableStatement();
  }
  const std::uint32_t elapsed = TickDifference(start, clock.TickCount());
  FExecutionTime = elapsed > 0 ? elapsed / 1000.0 : 0;
  PlanClosing();
  return done;
}

void TMORVATQueryManager::ExecuteTransaction() {
  TMORVATDatabaseManager& database = DatabaseManager();
  const std::string name = database.ProperDatabaseName();
  if (FQueryType == sqlStartTransaction) {
    if (database.InTransaction())
      ExecuteError("Transaction already in progress for " + name + " database");
    database.StartTransaction(FTransactionTables);
    return;
  }
  if (!database.InTransaction())
    ExecuteError("No transaction in progress for " + name + " database");
  if (FQueryType == sqlRollback)
    database.RollbackTransaction();
  else
    database.CommitTransaction(/*ForceFlush=*/FCommitFlush, /*ReleaseLocks=*/true);
}

void TMORVATQueryManager::EmptyResultTable() {
  TMORVATCursor& result = *FResultTableCursor;
  // A temporary result of a few rows without BLOBs (a statement run again
  // and again for single rows) loses them one by one: cutting the files and
  // writing their headers costs system calls that outweigh a few deletes.
  // Others are cut, and so is a table whose last filling failed part-way
  // (its records and keys need not agree).
  constexpr std::int32_t FewResultRows = 16;
  const bool whole = std::exchange(FResultRowsWhole, false);
  if (!whole || !result.Temporary() || FHasBlobFields || result.RecordCount() > FewResultRows)
    return result.EmptyTable();
  std::vector<std::uint8_t> record(static_cast<std::size_t>(result.RecordSize()));
  // Each delete from the beginning: the cursor stands after a deleted
  // record on the one that followed it. A record that cannot be read is cut
  // with the rest.
  for (std::int32_t left = result.RecordCount(); left > 0; --left) {
    result.SetToBegin();
    if (result.GetNextRecord(record.data()) != 0) return result.EmptyTable();
    result.DeleteRecord(record.data(), /*RefreshFilter=*/false);
  }
}

void TMORVATQueryManager::StartRowScan() {
  // The conditions that indexes serve first, so that the record counts of
  // the join ordering reflect them; then the rest. UPDATE and DELETE scan
  // the same way but build no result set, so their plans have neither the
  // result nor the join execution section.
  const bool selecting = FQueryType == sqlSelect;
  if (selecting) PlanResultGeneration();
  PlanWhereSection(/*OptimizedOnly=*/true);
  if (FHasWhereExpression) ApplyWhereFilters(/*OptimizedOnly=*/true);
  if (FJoinedResult && !FOrderByExistingIndex) {
    PlanJoinOrdering(/*Before=*/true, false);
    const TMORVATSourceTable* driver = MasterSourceTable();
    OrderJoins();
    PlanJoinOrdering(/*Before=*/false, /*Changed=*/driver != MasterSourceTable());
  }
  PlanWhereSection(/*OptimizedOnly=*/false);
  if (FHasWhereExpression) ApplyWhereFilters(/*OptimizedOnly=*/false);
  PlanScanExpression();
  if (FJoinedResult) BuildJoinFilters();
  if (selecting) PlanJoinExecution();
}

void TMORVATQueryManager::ResetWhereState() {
  ResetSourceFilters();
}

void TMORVATQueryManager::ReverifyConditions() {
  if (FHasWhereExpression) VerifyWhereConditions(/*AllowUnknownTypes=*/true, false);
  if (FHasScanExpressions) VerifyScanConditions(/*AllowUnknownTypes=*/true, false);
  if (FJoinedResult) VerifyAllJoins(/*AllowUnknownTypes=*/true, false);
}

bool TMORVATQueryManager::ExecuteSelect() {
  // A live result's cursor is set to its beginning once its filters are
  // made again: finding its record after each change of them in between
  // would be lost work.
  TDeferredFilterReposition deferred(FInPlaceResult ? FResultCursor : nullptr);
  ResetWhereState();
  if (FStatementManager.ParametersCount() > 0) ReverifyConditions();
  RefreshSourceTables();
  RefreshExtraTables();
  bool done = true;
  PlanTablesInvolved();
  if (FInPlaceResult) {
    PlanResultGeneration();
    PlanWhereSection(/*OptimizedOnly=*/false);
    if (FHasWhereExpression) ApplyWhereFilters(/*OptimizedOnly=*/false);
    deferred.End();
    FResultCursor->SetToBegin();
  } else {
    // INTO's table is made (replacing one of its name) at the first
    // execution.
    if (!FResultTableCreated) CreateResultTable();
    TMORVATCursor& result = *FResultTableCursor;
    if (!result.Filters().Filters().empty()) result.DropFilter(0);
    ForgetSubSelectFilter();
    // A table made since the last execution has no rows to lose.
    if (std::exchange(FResultTableUnfilled, false))
      FResultRowsWhole = false;
    else
      EmptyResultTable();
    result.SetIndexPos(FSubSelectType == stSubSelect || FMergeType != mtNone ? PhysicalOrderIndexPos
                                                                             : PrimaryIndexPos);
    StartRowScan();
    done = GenerateRows();
    MergeResults();
    result.ForceRefresh();
    result.SetIndexPos(PrimaryIndexPos);
    result.SetToBegin();
    FResultRowsWhole = true;
  }
  FRowsAffected = FResultCursor->RecordCount();
  FIsOpen = true;
  return done;
}

}  // namespace morvat
