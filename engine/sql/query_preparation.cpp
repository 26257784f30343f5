// The preparation of a query: the clauses that cannot run yet refused, a
// SELECT's tables opened and its lists resolved, the choice between a live
// result (the first table's own cursor) and a canned one (a result table),
// the joins of a canned result built, and its result table made; and the
// join ordering that each execution of a joined SELECT runs.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/filter_optimizer.h"
#include "engine/expr/expr_verifier.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/sql_conditions.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

namespace {

// The most ORDER BY items, and the most of them the result's key holds (so
// that the record ID still fits among the 128 key fields).
constexpr std::size_t MaxOrderByColumns = 1024;

}  // namespace

// ---------------------------------------------------------------------------
// Preparation

void TMORVATQueryManager::PrepareQuery() {
  // The sub-selects first, each with its own errors at its own place, so
  // that this query's conditions find their results' columns resolved and
  // know whether they are live.
  for (const auto& query : FSubQueries)
    query->PrepareQuery();
  for (const auto& query : FMergeQueries)
    query->PrepareQuery();
  switch (FQueryType) {
    case sqlSelect:
      return PrepareSelect();
    case sqlInsert:
      return PrepareInsert();
    case sqlUpdate:
    case sqlDelete:
      return PrepareUpdateDelete();
    case sqlCreateTable:
      return PrepareCreateTable();
    case sqlAlterTable:
      return PrepareAlterTable();
    case sqlCreateIndex:
      return PrepareCreateIndex();
    case sqlStartTransaction:
    case sqlRollback:
    case sqlCommit:
      return;
    default:
      // The table and index statements: the target plays the result table.
      return PrepareResultCursor();
  }
}

void TMORVATQueryManager::RefuseKind() const {
  ExecuteError(std::string(StatementKindName(FQueryType)) + " statements are not supported yet");
}

void TMORVATQueryManager::VerifyScanAndJoins() {
  if (FHasScanExpressions)
    VerifyScanConditions(/*AllowUnknownTypes=*/true, /*SetupParameters=*/true);
  if (FJoinedResult) {
    VerifyAllJoins(/*AllowUnknownTypes=*/true, /*SetupParameters=*/true);
    ReduceAllJoins();
    if (FHasWhereExpression) MoveWhereJoins(FNoWhereJoins);
  }
  MakeJoinTree();
}

void TMORVATQueryManager::PrepareSelect() {
  if (FIdentityOnly) {
    PrepareResultCursor();
    CreateResultTable();
    return;
  }
  OpenSourceTables();
  ResolveResultColumns();
  // Grouping: merged queries checked, HAVING, a single grouped row.
  PrepareGrouping();
  if (FOrderedResult) ResolveOrderByColumns();
  FindOrderByIndex();

  if (CanBeLive()) {
    FInPlaceResult = true;
    FIsLiveResult = true;
    if (FHasWhereExpression) {
      VerifyWhereConditions(/*AllowUnknownTypes=*/true, /*SetupParameters=*/true);
      MoveWhereJoins(FNoWhereJoins);
    }
    TMORVATCursor& cursor = *MasterSourceTable()->TableCursor();
    if (FSubSelectType == stNone && FMergeType == mtNone) {
      // The table counts the result as a client while it is open; the close
      // of the source table counts it off again.
      cursor.SetResultSet(true);
      if (cursor.TableManager() != nullptr) cursor.TableManager()->IncClientUseCount();
    }
    OpenExtraTables();
    SetLiveFieldMapping();
    FResultCursor = &cursor;
    cursor.SetIndexPos(FSubSelectType == stSubSelect || FMergeType != mtNone ? PhysicalOrderIndexPos
                                                                             : FOrderByIndexPos);
    return;
  }

  FInPlaceResult = false;
  FIsLiveResult = false;
  ChainSourceTables();
  AddJoinExpressions(/*AllowUnknownTypes=*/true);
  ReverseRightOuterJoins();
  // The result table keeps its own order, unless TOP takes the first rows
  // in the order of an existing index.
  if (FTopRows < 0)
    FOrderByExistingIndex = false;
  else
    FindOrderByIndex();
  if (FHasWhereExpression) {
    VerifyWhereConditions(/*AllowUnknownTypes=*/true, /*SetupParameters=*/true);
    MoveWhereJoins(FNoWhereJoins);
  }
  SortSourceTablesByJoinOrder();
  RenumberJoinOrders();
  PruneCartesianJoins();
  VerifyScanAndJoins();
  // Grouping: HAVING, GROUP BY, DISTINCT and the hidden columns.
  PrepareCannedGrouping();
  PrepareResultCursor();
  if (!FResultTableName.empty()) {
    // The statement may not write into a table it reads: refused before
    // anything is written (the execution would replace it).
    for (const auto& table : FSourceTables) {
      if (table->DatabaseManager() != FResultDatabaseManager ||
          CompareTableNames(table->TableName(), FResultTableCursor->TableName()) != 0)
        continue;
      GetEngineManager().RaiseError(ErrAccessDenied,
                                    {.DatabaseName = FResultDatabaseManager->ProperDatabaseName(),
                                     .TableName = FResultTableCursor->TableName()});
    }
  } else {
    // An INTO table is made at the first execution, so that a statement
    // prepared and never run leaves it as it was.
    CreateResultTable();
  }
  OpenExtraTables();
}

bool TMORVATQueryManager::CanBeLive() const {
  if (!FWantLiveResult || !FResultTableName.empty() || FDistinctResult || FJoinedResult ||
      FGroupedResult || FHavingResult)
    return false;
  if (FOrderedResult && (!FOrderByExistingIndex || FOrderByContainsExpressions)) return false;
  if (FHasBlobExpressions || FTopRows != -1 || !FMergeQueries.empty() || !FSubQueries.empty())
    return false;
  switch (FSubSelectType) {
    case stNone:
      return true;
    case stSubSelect:
      return !FHasExpressions && !ReadsChangedTable();
    case stInsertSelect: {
      const TMORVATSourceTable* target =
          FParentQuery != nullptr ? FParentQuery->MasterSourceTable() : nullptr;
      return target == nullptr || !ReadsTable(*target);
    }
  }
  return false;
}

bool TMORVATQueryManager::ReadsChangedTable() const {
  const TMORVATQueryManager* statement = this;
  while (statement->FParentQuery != nullptr)
    statement = statement->FParentQuery;
  if (statement->FQueryType != sqlUpdate && statement->FQueryType != sqlDelete) return false;
  const TMORVATSourceTable* target = statement->MasterSourceTable();
  return target != nullptr && ReadsTable(*target);
}

void TMORVATQueryManager::FindOrderByIndex() {
  FOrderByContainsExpressions = false;
  FOrderByIndexPos = 0;
  FOrderByExistingIndex = false;
  if (!FOrderedResult || FOrderByFields.empty()) return;
  const TMORVATSourceTable* first = MasterSourceTable();
  // An index holds at most MaxKeyFields fields.
  if (first == nullptr || FOrderByFields.size() > MaxKeyFields) return;
  TMORVATIndexDefinition wanted;
  wanted.KeyCaseInsensitive = FOrderByCaseInsensitive;
  wanted.KeyFieldCount = static_cast<std::uint8_t>(FOrderByFields.size());
  for (std::size_t i = 0; i < FOrderByFields.size(); ++i) {
    const TMORVATOrderByField& item = *FOrderByFields[i];
    if (item.FieldNum() < 1 || static_cast<std::size_t>(item.FieldNum()) > FResultFields.size())
      return;
    const TMORVATResultField& column =
        *FResultFields[static_cast<std::size_t>(item.FieldNum() - 1)];
    if (column.SourceTable() != first) return;
    if (column.IsExpression() || column.CalculationType() != rcNone) {
      FOrderByContainsExpressions = true;
      break;
    }
    wanted.KeyFields[i] = static_cast<std::int16_t>(column.FieldNum());
    wanted.KeyDescendingFields[i] = item.Descending();
    if (item.Descending()) wanted.KeyDescending = true;
  }
  if (!FMergeQueries.empty() || FOrderByContainsExpressions) return;
  const TMORVATCursor& cursor = *first->TableCursor();
  const bool descendingMatch = !(FSubSelectType == stSubSelect && FAutoOrderedResult);
  for (std::int32_t pos = 0; pos <= cursor.IndexCount(); ++pos) {
    if (!cursor.CompareIndexDefinitions(wanted, cursor.GetIndexDefinition(pos),
                                        /*PartialFieldsMatch=*/true, descendingMatch))
      continue;
    FOrderByExistingIndex = true;
    FOrderByIndexPos = static_cast<std::uint8_t>(pos);
    return;
  }
}

void TMORVATQueryManager::ResolveOrderByColumns() {
  TMORVATExprVerifier& verifier = Verifier();
  if (FOrderByFields.size() > MaxOrderByColumns)
    verifier.GeneralError(
        FOrderByFields[MaxOrderByColumns]->ExpressionTokens(),
        "Maximum number of ORDER BY columns (" + std::to_string(MaxOrderByColumns) + ") exceeded");
  for (const auto& item : FOrderByFields)
    BindColumnItem(*item, "ORDER BY");
}

// ---------------------------------------------------------------------------
// Join ordering

void TMORVATQueryManager::OrderJoins() {
  const TMORVATOptimizeLevel before = GetJoinsOptimizeLevel();
  ClearLastSmallestTables();
  for (std::size_t attempt = 0; attempt < FSourceTables.size(); ++attempt) {
    // Without a smaller candidate now, none comes later: nothing changes
    // between attempts but the tables tried.
    if (!SmallerDriverExists()) return;
    TMORVATSourceTable* previous = MakeSmallestTableDriver();
    const TMORVATOptimizeLevel after = GetJoinsOptimizeLevel();
    const bool fell =
        (before == olFull && after != olFull) || (before == olPartial && after == olNone);
    if (JoinOrderIsValid() && !fell) return;
    RestoreDriver(*previous);
  }
}

}  // namespace morvat
