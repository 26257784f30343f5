// The query manager's side of the SQL-engine services that the expression
// language calls (engine/storage/sql_services.h).

#include <utility>

#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/filter.h"
#include "engine/expr/expr_token.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/sql_conditions.h"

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
  if (FSubSelectFilterHandle != 0 && FSubSelectInToken == &InToken) {
    // The outer value again, for the outer tables' current rows.
    cursor.ResetFilter(FSubSelectFilterHandle, nullptr, SourceFieldReader(),
                       static_cast<std::uint32_t>(FLocaleID), /*ForceReset=*/false);
    ++FSubSelectFilterResets;
    return;
  }
  if (FSubSelectFilterHandle != 0) {
    // Another IN node (its constant is linked to that node's outer value).
    cursor.DropFilter(std::exchange(FSubSelectFilterHandle, 0));
    FSubSelectInToken = nullptr;
  }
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
  FSubSelectInToken = &InToken;
  ++FSubSelectFilterBuilds;
  const TMORVATFilter& filter = cursor.FindFilter(FSubSelectFilterHandle);
  if (const TMORVATExprToken* tokens = filter.FilterTokens())
    PlanSubQueryExecution(*tokens, filter.OptimizeLevel(), filter.Rewritten(),
                          tokens->OptimizeCost());
  cursor.ActivateFilter(FSubSelectFilterHandle);
}

std::int32_t TMORVATQueryManager::ResultRecordCount() {
  return FResultCursor != nullptr ? FResultCursor->RecordCount() : 0;
}

}  // namespace morvat
