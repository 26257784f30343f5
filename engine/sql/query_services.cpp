// The query manager's side of the SQL-engine services that the expression
// language calls (engine/storage/sql_services.h).

#include <utility>

#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/filter.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/expr/expr_token.h"
#include "engine/expr/filter_preparation.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/sql_conditions.h"
#include "engine/sql/statement_manager.h"

namespace morvat {

void TMORVATQueryManager::AddSubQuery(std::unique_ptr<TMORVATQueryServices> NewSubQuery) {
  // The statement made it (CreateQueryManager): a query manager.
  FSubQueries.emplace_back(static_cast<TMORVATQueryManager*>(NewSubQuery.release()));
}

TMORVATBaseObject* TMORVATQueryManager::AddExtraTable(std::string_view TableName) {
  auto table = std::make_unique<TMORVATSourceTable>(*this);
  table->SetTableName(TableName);
  FExtraTables.push_back(std::move(table));
  return FExtraTables.back().get();
}

void TMORVATQueryManager::BuildSubSelectFilter(TMORVATExprToken& InToken) {
  if (FResultCursor == nullptr) ExecuteError("Internal error: sub-query filter error");
  TMORVATCursor& cursor = *FResultCursor;
  if (FSubSelectInToken == &InToken) {
    // The outer value again, for the outer tables' current rows.
    ++FSubSelectFilterResets;
    if (FindSubSelectValue()) return;
    if (FSubSelectFilterHandle == 0) return AddSubSelectFilter(InToken);
    cursor.ResetFilter(FSubSelectFilterHandle, nullptr, SourceFieldReader(),
                       static_cast<std::uint32_t>(FLocaleID), /*ForceReset=*/false);
    return;
  }
  if (FSubSelectInToken != nullptr) {
    // Another IN node (its constant is linked to that node's outer value).
    if (FSubSelectFilterHandle != 0) cursor.DropFilter(FSubSelectFilterHandle);
    ForgetSubSelectFilter();
  }
  FSubSelectInToken = &InToken;
  ++FSubSelectFilterBuilds;
  // The result's values once, read before any filter of ours narrows the
  // cursor; then each outer value is looked up among them.
  // A plan describes the sub-select's filter with its level and cost, so a
  // statement that writes one keeps the filter.
  if (FStatementManager.GeneratePlan()) return AddSubSelectFilter(InToken);
  FSubSelectValueTree = BuildSubSelectFilterTree(InToken);
  FSubSelectValues = TMORVATSubSelectValues::Gather(cursor, *FSubSelectValueTree->LeftExpToken());
  if (FSubSelectValues != nullptr) FindStoredOuterColumn();
  if (FindSubSelectValue()) return;
  AddSubSelectFilter(InToken);
}

void TMORVATQueryManager::AddSubSelectFilter(TMORVATExprToken& InToken) {
  TMORVATCursor& cursor = *FResultCursor;
  TMORVATExprTree tree = BuildSubSelectFilterTree(InToken);
  const TMORVATFilterOptions options{
      .FreeTokens = true,
      .UseExisting = false,
      .CalculateCosts = true,
      .CaseInsensitive = false,
      // The outer value is compared whole: a trailing "*" in it is no
      // pattern.
      .NoPartialMatch = true,
  };
  // A cursor with all its filters refuses the add before it takes the tree.
  if (static_cast<std::int32_t>(cursor.Filters().Filters().size()) >= MaxCursorFilters)
    cursor.AddFilter({}, tree.get(), nullptr, options);
  FSubSelectFilterHandle = cursor.AddFilter({}, tree.release(), nullptr, options);
  FSubSelectFound.reset();
  const TMORVATFilter& filter = cursor.FindFilter(FSubSelectFilterHandle);
  if (const TMORVATExprToken* tokens = filter.FilterTokens())
    PlanSubQueryExecution(*tokens, filter.OptimizeLevel(), filter.Rewritten(),
                          tokens->OptimizeCost());
  cursor.ActivateFilter(FSubSelectFilterHandle);
}

void TMORVATQueryManager::FindStoredOuterColumn() {
  const TMORVATExprToken& outer = *FSubSelectValueTree->RightExpToken()->ParamExpToken();
  if (outer.TokenType() != etFIELD) return;
  const TMORVATSourceTable* table = ColumnTable(outer);
  if (table == nullptr || table->TableCursor() == nullptr) return;
  const TMORVATCursor& cursor = *table->TableCursor();
  const std::uint16_t number = outer.FieldNumber();
  if (number < 1 || number > cursor.PhysicalFieldCount()) return;
  const TMORVATFieldDefinition& field = cursor.GetPhysicalFieldDefinition(number);
  if (!FSubSelectValues->SameField(field)) return;
  FSubSelectOuterTable = table;
  FSubSelectOuterOffset = field.Offset;
}

bool TMORVATQueryManager::FindSubSelectValue() {
  FSubSelectFound.reset();
  if (FSubSelectValues == nullptr) return false;
  if (FSubSelectOuterTable != nullptr) {
    // Its stored bytes are the value.
    FSubSelectFound = FSubSelectValues->ContainsStored(FSubSelectOuterTable->CurRecordBuffer() +
                                                       FSubSelectOuterOffset);
    return true;
  }
  // As a reset of the filter would take it: evaluated on the outer rows,
  // then folded to the column's type.
  TMORVATExprToken& column = *FSubSelectValueTree->LeftExpToken();
  TMORVATExprToken& constant = *FSubSelectValueTree->RightExpToken();
  TMORVATExprToken& outer = *constant.ParamExpToken();
  EvaluateExprTree(&outer, nullptr, static_cast<std::uint32_t>(FLocaleID), SourceFieldReader());
  AssignFoldedValue(constant, outer, column);
  FSubSelectFound = FSubSelectValues->Contains(constant);
  return FSubSelectFound.has_value();
}

void TMORVATQueryManager::ForgetSubSelectFilter() {
  FSubSelectFilterHandle = 0;
  FSubSelectInToken = nullptr;
  FSubSelectValues.reset();
  FSubSelectValueTree.reset();
  FSubSelectFound.reset();
  FSubSelectOuterTable = nullptr;
  FSubSelectOuterOffset = 0;
}

std::int32_t TMORVATQueryManager::ResultRecordCount() {
  if (FSubSelectFound.has_value()) return *FSubSelectFound ? 1 : 0;
  return FResultCursor != nullptr ? FResultCursor->RecordCount() : 0;
}

}  // namespace morvat
