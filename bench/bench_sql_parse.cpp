// Links: morvat_sql SQLite::SQLite3
// Parsing a SELECT of three joined tables with a WHERE of 20 terms
// (comparisons, BETWEEN, LIKE and IN, joined by AND and OR) and an ORDER BY
// of two columns into a fresh query manager (the statement's prepare, which
// frees the previous one), side by side with SQLite preparing and finalizing
// the same text over the same schema. SQLite's prepare also resolves the
// names and plans the statement, so it does more: the peer's time is an upper
// bound for ours. At the end the ratio, our time over SQLite's, is printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "bench/bench_database.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_times.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/statement_manager.h"

namespace {

using namespace morvat;

const TBenchRatios Ratios("SQLite's", {{"ParseSelect", "SQLitePrepareSelect"}});

constexpr const char* WhereTerms[] = {
    "o.Amount > 100",
    "o.Qty <= 5",
    "c.City = 'Aarhus'",
    "c.Zip BETWEEN 8000 AND 8999",
    "p.Title LIKE 'Bog%'",
    "o.Status IN (1, 2, 3)",
    "o.Dato >= '2024-01-01'",
    "p.Price < 250.5",
    "c.Country <> 'SE'",
    "o.Note LIKE '%hast%'",
    "p.Stock BETWEEN 1 AND 100",
    "c.Rating IN (4, 5)",
    "o.Discount = 0",
    "p.Category IN ('A', 'B', 'C')",
    "o.Region <> 7",
    "c.Name LIKE 'K%'",
    "p.Weight <= 12.75",
    "o.CustId > 0",
    "o.ProdId BETWEEN 10 AND 90000",
    "c.Id < 1000000",
};

// Every fourth term starts an OR.
const std::string& SelectText() {
  static const std::string text = [] {
    std::string sql =
        "SELECT o.Id, c.Name, p.Title FROM Orders o JOIN Customers c ON c.Id = o.CustId "
        "LEFT JOIN Products p ON p.Id = o.ProdId WHERE ";
    int i = 0;
    for (const char* term : WhereTerms) {
      if (i > 0) sql += i % 4 == 0 ? " OR " : " AND ";
      sql += term;
      ++i;
    }
    return sql + " ORDER BY c.Name, o.Id DESC";
  }();
  return text;
}

void BM_ParseSelect(benchmark::State& State) {
  TBenchDatabase bench("bench_sql_parse");
  auto statement = std::make_unique<TMORVATStatementManager>(*bench.Database);
  const std::string& sql = SelectText();
  statement->ParseStatement(sql);
  TimeLaps(State, "ParseSelect", 1, [&] { statement->ParseStatement(sql); });
  if (statement->QueryManager()->SourceTables().size() != 3) State.SkipWithError("wrong parse");
  statement.reset();
}
BENCHMARK(BM_ParseSelect);

void BM_SQLitePrepareSelect(benchmark::State& State) {
  TBenchSQLite sqlite("bench_sql_parse", 2048);
  sqlite.Exec(
      "CREATE TABLE Orders (Id INTEGER PRIMARY KEY, CustId INTEGER, ProdId INTEGER, "
      "Amount REAL, Qty INTEGER, Status INTEGER, Dato TEXT, Note TEXT, Discount REAL, "
      "Region INTEGER)");
  sqlite.Exec(
      "CREATE TABLE Customers (Id INTEGER PRIMARY KEY, Name TEXT, City TEXT, Zip INTEGER, "
      "Country TEXT, Rating INTEGER)");
  sqlite.Exec(
      "CREATE TABLE Products (Id INTEGER PRIMARY KEY, Title TEXT, Price REAL, Stock INTEGER, "
      "Category TEXT, Weight REAL)");
  const std::string& sql = SelectText();
  sqlite3_finalize(sqlite.Prepare(sql.c_str()));
  TimeLaps(State, "SQLitePrepareSelect", 1, [&] { sqlite3_finalize(sqlite.Prepare(sql.c_str())); });
}
BENCHMARK(BM_SQLitePrepareSelect);

}  // namespace
