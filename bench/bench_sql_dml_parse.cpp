// Links: morvat_sql SQLite::SQLite3
// Parsing alone (the statement's parse into a fresh query manager, freed
// again, as a prepare begins; nothing prepared) of four statements, 10,000
// times each: an INSERT of ten "?" values, an UPDATE of three columns under
// two conditions, a DELETE with BETWEEN, and a CREATE TABLE of 20 columns
// with NOT NULL, DEFAULT and a table-level PRIMARY KEY. Side by side, SQLite
// prepares and finalizes the same texts over the same schema (the CREATE
// TABLE under a name not yet used). SQLite's prepare also resolves the names
// and generates its code, so it does more: the peer's time is an upper bound
// for ours. At the end the ratios, our time over SQLite's, are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <string>

#include "bench/bench_database.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_times.h"
#include "engine/base/error_codes.h"
#include "engine/expr/expr_parser.h"
#include "engine/expr/expr_verifier.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/statement_manager.h"

namespace {

using namespace morvat;

const TBenchRatios Ratios("SQLite's", {{"ParseInsert", "SQLitePrepareInsert"},
                                       {"ParseUpdate", "SQLitePrepareUpdate"},
                                       {"ParseDelete", "SQLitePrepareDelete"},
                                       {"ParseCreateTable", "SQLitePrepareCreateTable"}});

constexpr int Parses = 10000;

constexpr const char* InsertText =
    "INSERT INTO Orders (Id, CustId, ProdId, Amount, Qty, Status, Dato, Note, Discount, Region) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* UpdateText =
    "UPDATE Orders SET Amount = Amount * 1.25, Qty = Qty + 1, Note = 'rettet' "
    "WHERE Status = 2 AND Region > 5";
constexpr const char* DeleteText = "DELETE FROM Orders WHERE Amount BETWEEN 100 AND 500";
constexpr const char* CreateTableText =
    "CREATE TABLE Stock (Id INTEGER NOT NULL, Name VARCHAR(40) NOT NULL DEFAULT 'ukendt', "
    "Qty INTEGER NOT NULL DEFAULT 0, Price DECIMAL(10,2) DEFAULT 0, Weight FLOAT DEFAULT 0.5, "
    "Added DATE, Changed TIMESTAMP, Active BOOLEAN DEFAULT 1, Code CHAR(8) NOT NULL, "
    "Note VARCHAR(200), Shelf SMALLINT DEFAULT 1, Supplier INTEGER, "
    "Category VARCHAR(20) DEFAULT 'A', Colour VARCHAR(20), Size VARCHAR(10), "
    "Unit VARCHAR(10) DEFAULT 'stk', Vat DECIMAL(5,2) DEFAULT 25, MinQty INTEGER DEFAULT 0, "
    "MaxQty INTEGER DEFAULT 1000, Remark VARCHAR(100), PRIMARY KEY (Id))";

// The parse of a prepare, without what a prepare does after it: a fresh
// query manager parses the text with the statement's parser; it and the
// markers it collected go again at the end.
void ParseOnly(TMORVATStatementManager& Statement, const std::string& DatabaseName,
               const char* Sql) {
  auto query = std::make_unique<TMORVATQueryManager>(Statement);
  TMORVATExprParser& parser = *Statement.ExpressionParser();
  parser.SetErrorCode(ErrSQLParse);
  parser.SetErrorDBName(DatabaseName);
  parser.SetErrorTableName({});
  parser.SetErrorContext("SQL statement");
  parser.SetObjectContext(query.get());
  parser.SetExpression(Sql);
  TMORVATExprVerifier& verifier = *Statement.ExpressionVerifier();
  verifier.SetErrorCode(ErrSQLParse);
  verifier.SetErrorDBName(DatabaseName);
  verifier.SetErrorTableName({});
  verifier.SetErrorContext("SQL statement");
  parser.NextToken();
  query->ParseQuery(nullptr);
  Statement.ConstantParameters().Clear();
  parser.SetObjectContext(nullptr);
}

// Our side: the statement's parse checks the text and what it builds once
// (Check), then the parse alone is timed.
template <typename TCheck>
void OurParse(benchmark::State& State, const char* Name, const char* Sql, TCheck&& Check) {
  TBenchDatabase bench("bench_sql_dml_parse");
  auto statement = std::make_unique<TMORVATStatementManager>(*bench.Database);
  statement->ParseStatement(Sql);
  if (!Check(*statement->QueryManager())) State.SkipWithError("wrong parse");
  const std::string databaseName = statement->ProperDatabaseName();
  TimeLaps(State, Name, 1, [&] { ParseOnly(*statement, databaseName, Sql); });
  statement.reset();
}

void BM_ParseInsert(benchmark::State& State) {
  OurParse(State, "ParseInsert", InsertText, [](const TMORVATQueryManager& Query) {
    return Query.QueryType() == sqlInsert && Query.UpdateValues().size() == 10;
  });
}
BENCHMARK(BM_ParseInsert)->Iterations(Parses);

void BM_ParseUpdate(benchmark::State& State) {
  OurParse(State, "ParseUpdate", UpdateText, [](const TMORVATQueryManager& Query) {
    return Query.QueryType() == sqlUpdate && Query.UpdateFields().size() == 3 &&
           Query.HasWhereExpression();
  });
}
BENCHMARK(BM_ParseUpdate)->Iterations(Parses);

void BM_ParseDelete(benchmark::State& State) {
  OurParse(State, "ParseDelete", DeleteText, [](const TMORVATQueryManager& Query) {
    return Query.QueryType() == sqlDelete && Query.HasWhereExpression();
  });
}
BENCHMARK(BM_ParseDelete)->Iterations(Parses);

void BM_ParseCreateTable(benchmark::State& State) {
  OurParse(State, "ParseCreateTable", CreateTableText, [](const TMORVATQueryManager& Query) {
    return Query.QueryType() == sqlCreateTable && Query.CreateFields().size() == 20 &&
           Query.CreateIndexes().size() == 1;
  });
}
BENCHMARK(BM_ParseCreateTable)->Iterations(Parses);

// SQLite's side: the table the statements name is made first.
void SQLitePrepare(benchmark::State& State, const char* Name, const char* Sql) {
  TBenchSQLite sqlite("bench_sql_dml_parse", 2048);
  sqlite.Exec(
      "CREATE TABLE Orders (Id INTEGER PRIMARY KEY, CustId INTEGER, ProdId INTEGER, "
      "Amount REAL, Qty INTEGER, Status INTEGER, Dato TEXT, Note TEXT, Discount REAL, "
      "Region INTEGER)");
  sqlite3_finalize(sqlite.Prepare(Sql));
  TimeLaps(State, Name, 1, [&] { sqlite3_finalize(sqlite.Prepare(Sql)); });
}

void BM_SQLitePrepareInsert(benchmark::State& State) {
  SQLitePrepare(State, "SQLitePrepareInsert", InsertText);
}
BENCHMARK(BM_SQLitePrepareInsert)->Iterations(Parses);

void BM_SQLitePrepareUpdate(benchmark::State& State) {
  SQLitePrepare(State, "SQLitePrepareUpdate", UpdateText);
}
BENCHMARK(BM_SQLitePrepareUpdate)->Iterations(Parses);

void BM_SQLitePrepareDelete(benchmark::State& State) {
  SQLitePrepare(State, "SQLitePrepareDelete", DeleteText);
}
BENCHMARK(BM_SQLitePrepareDelete)->Iterations(Parses);

void BM_SQLitePrepareCreateTable(benchmark::State& State) {
  SQLitePrepare(State, "SQLitePrepareCreateTable", CreateTableText);
}
BENCHMARK(BM_SQLitePrepareCreateTable)->Iterations(Parses);

}  // namespace
