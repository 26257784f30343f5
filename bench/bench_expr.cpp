// Links: morvat_expr SQLite::SQLite3
// Parsing, and parsing then type-checking, a WHERE expression of 200
// comparisons joined by AND and OR, side by side with SQLite preparing
// SELECT * FROM t WHERE the same expression. SQLite has no step that only
// parses: its prepare parses, resolves the columns and compiles, so it is
// the peer of both; parsing then checking is the same work short of the
// compiling, parsing alone the share of it that the parser is. At the end
// the ratios, our time over SQLite's, are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_times.h"
#include "engine/base/ansi_case.h"
#include "engine/base/error_codes.h"
#include "engine/expr/expr_parser.h"
#include "engine/expr/expr_tree.h"
#include "engine/expr/expr_verifier.h"
#include "engine/storage/engine_manager.h"

namespace {

constexpr int kComparisons = 200;

const TBenchRatios Ratios("SQLite's",
                          {{"ParseWhere", "SQLitePrepare"}, {"ParseCheckWhere", "SQLitePrepare"}});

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

// The table's columns, c0 to c199, typed after the comparisons that use them:
// INTEGER, VARCHAR(20), FLOAT, INTEGER, and so on.
struct TColumn {
  std::string Name;
  morvat::TMORVATDataType DataType;
  std::int32_t DataSize;
};

std::vector<TColumn> ColumnTable() {
  std::vector<TColumn> columns;
  for (int i = 0; i < kComparisons; ++i) {
    switch (i % 4) {
      case 1:
        columns.push_back({"c" + std::to_string(i), morvat::dtString, 21});
        break;
      case 2:
        columns.push_back({"c" + std::to_string(i), morvat::dtFloat, 8});
        break;
      default:
        columns.push_back({"c" + std::to_string(i), morvat::dtInteger, 4});
        break;
    }
  }
  return columns;
}

void SetUpParser(morvat::TMORVATExprParser& Parser) {
  Parser.SetErrorCode(morvat::ErrSQLParse);
  Parser.SetErrorContext("SQL statement");
}

constexpr morvat::TMORVATParseOptions kWhereOptions{
    morvat::pmAllowExtPredicates, morvat::pmAllowParameters, morvat::pmAllowSubSelects,
    morvat::pmAllowTableQualifier};

morvat::TMORVATExprToken* ParseWhere(morvat::TMORVATExprParser& Parser, const std::string& Text) {
  Parser.SetExpression(Text);
  Parser.NextToken();
  return Parser.ParseCompleteExpression(kWhereOptions);
}

void BM_ParseWhere_Morvat(benchmark::State& state) {
  EnsureEngine();
  const std::string text = WhereExpression();
  morvat::TMORVATExprParser parser(nullptr);
  SetUpParser(parser);
  TimeLaps(state, "ParseWhere", 0, [&] {
    morvat::TMORVATExprToken* tree = ParseWhere(parser, text);
    benchmark::DoNotOptimize(tree);
    morvat::FreeExprTree(tree);
  });
}
BENCHMARK(BM_ParseWhere_Morvat);

// Parsing and checking, the columns resolved by name (ignoring case) from the
// column table, as a cursor resolves its filter's columns.
void BM_ParseCheckWhere_Morvat(benchmark::State& state) {
  EnsureEngine();
  const std::string text = WhereExpression();
  const std::vector<TColumn> columns = ColumnTable();
  morvat::TMORVATExprParser parser(nullptr);
  SetUpParser(parser);
  morvat::TMORVATExprVerifier verifier;
  verifier.SetErrorCode(morvat::ErrSQLParse);
  verifier.SetErrorContext("SQL statement");
  verifier.SetOnVerifyField([&columns](morvat::TMORVATExprToken& Token) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (!morvat::AnsiSameText(Token.FieldName(), columns[i].Name)) continue;
      Token.SetDataType(columns[i].DataType);
      Token.SetDataSize(columns[i].DataSize);
      Token.SetFieldNumber(static_cast<std::uint16_t>(i + 1));
      return true;
    }
    return false;
  });
  const auto parseAndCheck = [&] {
    morvat::TMORVATExprToken* tree = ParseWhere(parser, text);
    verifier.VerifyExpression(tree, /*TransformBooleans=*/true, /*AllowUnknownTypes=*/false,
                              /*SetupParameters=*/true);
    return tree;
  };
  // The measured work must end in a typed tree.
  morvat::TMORVATExprToken* checked = parseAndCheck();
  if (checked->DataType() != morvat::dtBoolean || checked->LeftExpToken()->DataSize() != 2)
    std::abort();
  morvat::FreeExprTree(checked);
  TimeLaps(state, "ParseCheckWhere", 0, [&] {
    morvat::TMORVATExprToken* tree = parseAndCheck();
    benchmark::DoNotOptimize(tree);
    morvat::FreeExprTree(tree);
  });
}
BENCHMARK(BM_ParseCheckWhere_Morvat);

void BM_ParseWhere_SQLitePrepare(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  std::string create = "CREATE TABLE t (";
  for (int i = 0; i < kComparisons; ++i)
    create += (i > 0 ? ", c" : "c") + std::to_string(i);
  create += ")";
  if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  const std::string sql = "SELECT * FROM t WHERE " + WhereExpression();
  TimeLaps(state, "SQLitePrepare", 0, [&] {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) std::abort();
    sqlite3_finalize(statement);
  });
  sqlite3_close(db);
}
BENCHMARK(BM_ParseWhere_SQLitePrepare);

}  // namespace
