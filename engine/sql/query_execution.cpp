// The execution of a prepared query: its sub-queries and merged queries
// first, then the statement by its kind, timed; for a SELECT the WHERE
// filters installed, and a canned result's table filled.

#include <cstdint>

#include "engine/base/name_helpers.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

bool TMORVATQueryManager::ExecuteQuery(TMORVATCursor*& ResultSet) {
  TMORVATClock& clock = GetEngineManager().Clock();
  const std::uint32_t start = clock.TickCount();
  PlanBanner();
  for (const auto& query : FSubQueries) {
    TMORVATCursor* result = nullptr;
    if (!query->ExecuteQuery(result)) return false;
  }
  for (const auto& query : FMergeQueries) {
    TMORVATCursor* result = nullptr;
    if (!query->ExecuteQuery(result)) return false;
  }
  ResultSet = nullptr;
  bool done = true;
  switch (FQueryType) {
    case sqlSelect:
      done = ExecuteSelect();
      ResultSet = FResultCursor;
      break;
    default:
      ExecuteError("Statements cannot be executed yet");
  }
  const std::uint32_t elapsed = TickDifference(start, clock.TickCount());
  FExecutionTime = elapsed > 0 ? elapsed / 1000.0 : 0;
  PlanClosing();
  return done;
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
    FResultCursor->SetToBegin();
  } else {
    // INTO's table is made (replacing one of its name) at the first
    // execution.
    if (!FResultTableCreated) CreateResultTable();
    TMORVATCursor& result = *FResultTableCursor;
    if (!result.Filters().Filters().empty()) result.DropFilter(0);
    result.EmptyTable();
    result.SetIndexPos(FSubSelectType == stSubSelect || FMergeType != mtNone ? PhysicalOrderIndexPos
                                                                             : PrimaryIndexPos);
    // The conditions that indexes serve first, so that the record counts
    // of the join ordering reflect them; then the rest.
    PlanResultGeneration();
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
    PlanJoinExecution();
    done = GenerateRows();
    MergeResults();
    result.ForceRefresh();
    result.SetIndexPos(PrimaryIndexPos);
    result.SetToBegin();
  }
  FRowsAffected = FResultCursor->RecordCount();
  FIsOpen = true;
  return done;
}

}  // namespace morvat
