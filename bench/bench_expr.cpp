// Parsing a WHERE expression of 200 comparisons joined by AND and OR, side by
// side with SQLite preparing SELECT * FROM t WHERE the same expression.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "engine/base/error_codes.h"
#include "engine/expr/expr_parser.h"
#include "engine/expr/expr_tree.h"
#include "engine/storage/engine_manager.h"

namespace {

constexpr int kComparisons = 200;

// c0 = 0 AND c1 > 'v1' AND c2 <= 2.5 OR c3 <> 3 AND ...
std::string WhereExpression() {
  std::string text;
  for (int i = 0; i < kComparisons; ++i) {
    if (i > 0) text += i % 4 == 0 ? " OR " : " AND ";
    const std::string column = "c" + std::to_string(i);
    switch (i % 4) {
      case 0:
        text += column + " = " + std::to_string(i);
        break;
      case 1:
        text += column + " > 'v" + std::to_string(i) + "'";
        break;
      case 2:
        text += column + " <= " + std::to_string(i) + ".5";
        break;
      default:
        text += column + " <> " + std::to_string(i);
        break;
    }
  }
  return text;
}

void EnsureEngine() {
  static const bool ready = [] {
    morvat::CreateEngineManager().Initialize("morvat.lck");
    return true;
  }();
  (void)ready;
}

void BM_ParseWhere_Morvat(benchmark::State& state) {
  EnsureEngine();
  const std::string text = WhereExpression();
  morvat::TMORVATExprParser parser(nullptr);
  parser.SetErrorCode(morvat::ErrSQLParse);
  parser.SetErrorContext("SQL statement");
  const morvat::TMORVATParseOptions where{morvat::pmAllowExtPredicates, morvat::pmAllowParameters,
                                          morvat::pmAllowSubSelects, morvat::pmAllowTableQualifier};
  for (auto _ : state) {
    parser.SetExpression(text);
    parser.NextToken();
    morvat::TMORVATExprToken* tree = parser.ParseCompleteExpression(where);
    benchmark::DoNotOptimize(tree);
    morvat::FreeExprTree(tree);
  }
}
BENCHMARK(BM_ParseWhere_Morvat);

void BM_ParseWhere_SQLitePrepare(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  std::string create = "CREATE TABLE t (";
  for (int i = 0; i < kComparisons; ++i)
    create += (i > 0 ? ", c" : "c") + std::to_string(i);
  create += ")";
  if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  const std::string sql = "SELECT * FROM t WHERE " + WhereExpression();
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) std::abort();
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_ParseWhere_SQLitePrepare);

}  // namespace
