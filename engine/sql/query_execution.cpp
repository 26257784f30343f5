// The execution of a prepared query: its sub-queries and merged queries
// first, then the statement by its kind, timed; for a SELECT the WHERE
// filters installed, and a canned result's table filled.

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/base/name_helpers.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/expr/expr_tree.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/engine_manager.h"
#include "platform/rtl/numbers.h"

namespace morvat {

namespace {

// The engine that runs the statements, as the plan names it.
constexpr std::string_view EngineVersionText = "4.51 Build 1";
// The rules of "=" and "-" around the plan's banners.
constexpr std::size_t PlanRuleWidth = 80;

std::string_view TrimRightBlanks(std::string_view Text) {
  while (!Text.empty() && static_cast<unsigned char>(Text.back()) <= ' ')
    Text.remove_suffix(1);
  return Text;
}

std::string_view TrimLeftBlanks(std::string_view Text) {
  while (!Text.empty() && static_cast<unsigned char>(Text.front()) <= ' ')
    Text.remove_prefix(1);
  return Text;
}

}  // namespace

bool TMORVATQueryManager::ExecuteQuery(TMORVATCursor*& ResultSet) {
  TMORVATClock& clock = GetEngineManager().Clock();
  const std::uint32_t start = clock.TickCount();
  // A run that ends early (a sub-query aborted) reports nothing of the last
  // one.
  ResultSet = nullptr;
  FRowsAffected = 0;
  FExecutionTime = 0;
  const bool plan = FStatementManager.GeneratePlan();
  if (plan) WritePlanBanner();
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
      RefuseKind();
    case sqlUpdate:
    case sqlDelete:
      ResetWhereState();
      if (FStatementManager.ParametersCount() > 0) ReverifyConditions();
      RefreshSourceTables();
      RefreshExtraTables();
      RefuseKind();
    case sqlStartTransaction:
    case sqlRollback:
    case sqlCommit:
      ExecuteTransaction();
      break;
    default:
      RefuseKind();
  }
  const std::uint32_t elapsed = TickDifference(start, clock.TickCount());
  FExecutionTime = elapsed > 0 ? elapsed / 1000.0 : 0;
  if (plan) WritePlanClosing();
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

// ---------------------------------------------------------------------------
// The plan's banners

void TMORVATQueryManager::AddPlanLine(std::string Text) {
  FStatementManager.AddPlanLine(std::move(Text));
}

void TMORVATQueryManager::WritePlanBanner() {
  const std::string_view text = TrimRightBlanks(FStatementText);
  if (FParentQuery == nullptr && FMergeType == mtNone) {
    const std::string rule(PlanRuleWidth, '=');
    AddPlanLine(rule);
    AddPlanLine("SQL statement (Executed with " + std::string(EngineVersionText) + ")");
    AddPlanLine(rule);
    AddPlanLine({});
    AddPlanLine(std::string(text));
    AddPlanLine({});
    return;
  }
  const std::string rule(PlanRuleWidth, '-');
  AddPlanLine(rule);
  AddPlanLine(FMergeType != mtNone ? MergeTypeToStr(FMergeType) + " query" : "Sub-query");
  AddPlanLine(rule);
  AddPlanLine({});
  AddPlanLine(std::string(TrimLeftBlanks(text)));
  AddPlanLine({});
}

void TMORVATQueryManager::WritePlanClosing() {
  if (FParentQuery == nullptr && FMergeType == mtNone) {
    const std::string rule(PlanRuleWidth, '=');
    AddPlanLine(rule);
    AddPlanLine(">>>>> " + std::to_string(FRowsAffected) + " rows affected in " +
                rtl::FloatToStr(FExecutionTime) + " seconds");
    AddPlanLine(rule);
    return;
  }
  AddPlanLine(std::string(PlanRuleWidth, '-'));
  AddPlanLine({});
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
  if (FInPlaceResult) {
    if (FHasWhereExpression) ApplyWhereFilters(/*OptimizedOnly=*/false);
    FResultCursor->SetToBegin();
  } else {
    // INTO's table is made (replacing one of its name) at the first
    // execution.
    if (!FResultTableCreated) CreateResultTable();
    TMORVATCursor& result = *FResultTableCursor;
    if (!result.Filters().Filters().empty()) result.DropFilter(0);
    ForgetSubSelectFilter();
    EmptyResultTable();
    result.SetIndexPos(FSubSelectType == stSubSelect || FMergeType != mtNone ? PhysicalOrderIndexPos
                                                                             : PrimaryIndexPos);
    // The conditions that indexes serve first, so that the record counts
    // of the join ordering reflect them; then the rest.
    if (FHasWhereExpression) ApplyWhereFilters(/*OptimizedOnly=*/true);
    if (FJoinedResult && !FOrderByExistingIndex) OrderJoins();
    if (FHasWhereExpression) ApplyWhereFilters(/*OptimizedOnly=*/false);
    if (FJoinedResult) BuildJoinFilters();
    done = FIdentityOnly ? GenerateIdentityRow() : GeneratePlainRows();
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
