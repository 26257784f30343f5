// The query manager's side of the SQL-engine services that the expression
// language calls (engine/storage/sql_services.h).

#include <utility>

#include "engine/sql/query_manager.h"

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

void TMORVATQueryManager::BuildSubSelectFilter(TMORVATExprToken& /*InToken*/) {
  // Sub-selects run with the execution side of the engine.
  ExecuteError("Sub-selects cannot be executed yet");
}

std::int32_t TMORVATQueryManager::ResultRecordCount() {
  return 0;
}

}  // namespace morvat
