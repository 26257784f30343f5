// Links: morvat_sql SQLite::SQLite3
// The joined reading of FROM Orders o JOIN Customers c ON c.Id = o.CustId
// (100,000 orders with a primary index on Id and none on CustId; 1,000
// customers with a primary index on Id): every joined row through FirstRow
// and NextRow, reading o.Id and c.Name, beside SQLite stepping the same
// SELECT over Orders(Id INTEGER PRIMARY KEY, CustId INTEGER) and
// Customers(Id INTEGER PRIMARY KEY, Name TEXT) and reading the same columns,
// and beside the same walk written by hand on two cursors: the orders in
// physical order, and for each a filter on the customers whose constant is
// evaluated again from the order (as the join's filter is).
//
// Only the stepping is timed: the statement's preparation, its tables'
// opening and its join filter, and SQLite's sqlite3_prepare_v2, stay
// outside (sqlite3_reset between runs). Both sides run on files in a
// temporary folder with 16 MiB caches, read a few times before the timing
// so that the caches are warm.
//
// At the end the ratios, our time over SQLite's and over the walk by hand,
// are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_sql_tables.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_times.h"
#include "bench/bench_warm_scan.h"
#include "engine/base/field_definition.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/expr/expr_token.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/statement_manager.h"

namespace {

using namespace morvat;

constexpr std::int32_t OrderCount = 100'000;
constexpr std::int32_t CustomerCount = 1'000;
constexpr std::int32_t CacheBytes = 16 * 1024 * 1024;
// Untimed passes before the timing: the caches filled, and the memory that
// the reading's bitmaps and buffers take from the heap touched.
constexpr int WarmPasses = 3;
constexpr const char* JoinSelect =
    "SELECT o.Id, c.Name FROM Orders o JOIN Customers c ON c.Id = o.CustId";

const TBenchRatios Ratios("SQLite's and the walk by hand",
                          {{"JoinedRows", "SQLiteJoinedRows"}, {"JoinedRows", "HandWalk"}});

std::int32_t CustomerOf(std::int32_t Order) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(Order) * 7919 % CustomerCount) + 1;
}

std::string NameOf(std::int32_t Customer) {
  return "Kunde " + std::to_string(Customer);
}

// ---------------------------------------------------------------------------
// Ours

struct TMorvat {
  TMorvat() {
    GetEngineManager().SetMaxDataBufferSize(CacheBytes);
    GetEngineManager().SetMaxDataBufferCount(2 * OrderCount);
    GetEngineManager().SetMaxIndexBufferSize(CacheBytes);
    GetEngineManager().SetMaxIndexBufferCount(CacheBytes / 1024);
    TMORVATDatabaseManager& database = *Bench.Database;
    CreateBenchTable(database, "Customers",
                     {BenchField("Id", dtInteger), BenchField("Name", dtString, 20)});
    CreateBenchTable(database, "Orders",
                     {BenchField("Id", dtInteger), BenchField("CustId", dtInteger)});
    FillBenchTable(database, "Customers", CustomerCount,
                   [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
                     const std::string name = NameOf(N);
                     Cursor.PutField(1, Record, &N);
                     Cursor.PutField(2, Record, name.c_str());
                   });
    FillBenchTable(database, "Orders", OrderCount,
                   [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
                     const std::int32_t customer = CustomerOf(N);
                     Cursor.PutField(1, Record, &N);
                     Cursor.PutField(2, Record, &customer);
                   });
    // Both tables kept open to the end, their caches filled once for every
    // benchmark.
    for (const char* name : {"Customers", "Orders"}) {
      auto& holder = Holders.emplace_back(std::make_unique<TMORVATCursor>(database));
      holder->SetTableName(name);
      holder->OpenCursor();
      WarmScan(*holder);
    }
  }
  ~TMorvat() {
    for (auto& holder : Holders)
      holder->CloseCursor(false);
  }

  TBenchDatabase Bench{"bench_sql_join"};
  std::vector<std::unique_ptr<TMORVATCursor>> Holders;
};

TMorvat& Morvat() {
  static TMorvat morvat;
  return morvat;
}

// Every joined row of the prepared query: the sum of the order numbers and
// the names' lengths, which the compiler keeps.
std::int64_t ReadJoinedRows(TMORVATQueryManager& Query, TMORVATSourceTable& Orders,
                            TMORVATSourceTable& Customers) {
  std::int64_t sum = 0;
  TMORVATCursor& orders = *Orders.TableCursor();
  TMORVATCursor& customers = *Customers.TableCursor();
  char name[21];
  for (bool more = Query.FirstRow(); more; more = Query.NextRow()) {
    std::int32_t id = 0;
    bool blank = false;
    orders.GetField(1, Orders.CurRecordBuffer(), &id, blank);
    customers.GetField(2, Customers.CurRecordBuffer(), name, blank);
    sum += id + static_cast<std::int64_t>(std::strlen(name));
  }
  return sum;
}

std::int64_t ExpectedSum() {
  std::int64_t sum = 0;
  for (std::int32_t n = 1; n <= OrderCount; ++n)
    sum += n + static_cast<std::int64_t>(NameOf(CustomerOf(n)).size());
  return sum;
}

void BM_JoinedRows(benchmark::State& State) {
  TMorvat& morvat = Morvat();
  TMORVATStatementManager statement(*morvat.Bench.Database);
  statement.ParseStatement(JoinSelect);
  TMORVATQueryManager& query = *statement.QueryManager();
  query.OpenSourceTables();
  query.ResolveResultColumns();
  query.ChainSourceTables();
  query.AddJoinExpressions(false);
  query.ReverseRightOuterJoins();
  query.SortSourceTablesByJoinOrder();
  query.RenumberJoinOrders();
  query.PruneCartesianJoins();
  query.VerifyAllJoins(false, true);
  query.ReduceAllJoins();
  query.BuildJoinFilters();
  TMORVATSourceTable& orders = *query.FindSourceTable("o");
  TMORVATSourceTable& customers = *query.FindSourceTable("c");
  const std::int64_t expected = ExpectedSum();
  for (int pass = 0; pass < WarmPasses; ++pass)
    if (ReadJoinedRows(query, orders, customers) != expected)
      State.SkipWithError("wrong joined rows");
  std::int64_t sum = 0;
  TimeLaps(State, "JoinedRows", OrderCount,
           [&] { sum = ReadJoinedRows(query, orders, customers); });
  if (sum != expected) State.SkipWithError("wrong joined rows");
}
BENCHMARK(BM_JoinedRows)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The same walk by hand: for each order, the customers' filter "Id = the
// order's CustId", its constant evaluated again from the order's record.
void BM_HandWalk(benchmark::State& State) {
  TMorvat& morvat = Morvat();
  TMORVATCursor orders(*morvat.Bench.Database);
  orders.SetTableName("Orders");
  orders.SetReadOnly(true);
  orders.SetSourceTable(true);
  orders.OpenCursor();
  TMORVATCursor customers(*morvat.Bench.Database);
  customers.SetTableName("Customers");
  customers.SetReadOnly(true);
  customers.SetSourceTable(true);
  customers.OpenCursor();
  const std::int32_t filter = customers.AddFilter("Id = 0", nullptr, nullptr,
                                                  {.UseExisting = true, .NoPartialMatch = true});
  // The order's CustId, read by the filter's callback.
  TMORVATExprToken custId;
  custId.SetTokenType(etFIELD);
  custId.SetFieldName("CustId");
  custId.SetFieldNumber(2);
  custId.SetDataType(dtInteger);
  custId.SetDataSize(4);
  customers.FindFilter(filter).FilterTokens()->RightExpToken()->SetParamExpToken(&custId);
  const TMORVATEvaluateFieldEvent readOrder = [&](const void* Record, TMORVATExprToken& Token) {
    orders.Layout().GetColumnValue(static_cast<const std::uint8_t*>(Record), Token);
  };
  std::vector<std::uint8_t> order(static_cast<std::size_t>(orders.RecordSize()));
  std::vector<std::uint8_t> customer(static_cast<std::size_t>(customers.RecordSize()));
  bool first = true;
  const auto walk = [&] {
    std::int64_t sum = 0;
    char name[21];
    orders.SetToBegin();
    while (orders.GetNextRecord(order.data()) == 0) {
      customers.ResetFilter(filter, order.data(), readOrder, 0, first);
      first = false;
      customers.SetToBegin();
      while (customers.GetNextRecord(customer.data()) == 0) {
        std::int32_t id = 0;
        bool blank = false;
        orders.GetField(1, order.data(), &id, blank);
        customers.GetField(2, customer.data(), name, blank);
        sum += id + static_cast<std::int64_t>(std::strlen(name));
      }
    }
    return sum;
  };
  const std::int64_t expected = ExpectedSum();
  for (int pass = 0; pass < WarmPasses; ++pass)
    if (walk() != expected) State.SkipWithError("wrong joined rows");
  std::int64_t sum = 0;
  TimeLaps(State, "HandWalk", OrderCount, [&] { sum = walk(); });
  if (sum != expected) State.SkipWithError("wrong joined rows");
}
BENCHMARK(BM_HandWalk)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// ---------------------------------------------------------------------------
// SQLite

void BM_SQLiteJoinedRows(benchmark::State& State) {
  TBenchSQLite sqlite("bench_sql_join", CacheBytes / 1024);
  sqlite.Exec("CREATE TABLE Customers (Id INTEGER PRIMARY KEY, Name TEXT)");
  sqlite.Exec("CREATE TABLE Orders (Id INTEGER PRIMARY KEY, CustId INTEGER)");
  sqlite.Exec("BEGIN");
  sqlite3_stmt* insert = sqlite.Prepare("INSERT INTO Customers VALUES (?, ?)");
  for (std::int32_t n = 1; n <= CustomerCount; ++n) {
    const std::string name = NameOf(n);
    sqlite3_bind_int(insert, 1, n);
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  insert = sqlite.Prepare("INSERT INTO Orders VALUES (?, ?)");
  for (std::int32_t n = 1; n <= OrderCount; ++n) {
    sqlite3_bind_int(insert, 1, n);
    sqlite3_bind_int(insert, 2, CustomerOf(n));
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite.Exec("COMMIT");
  sqlite3_stmt* select = sqlite.Prepare(JoinSelect);
  const auto step = [&] {
    std::int64_t sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      const std::int32_t id = sqlite3_column_int(select, 0);
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
      sum += id + static_cast<std::int64_t>(std::strlen(name));
    }
    sqlite3_reset(select);
    return sum;
  };
  const std::int64_t expected = ExpectedSum();
  for (int pass = 0; pass < WarmPasses; ++pass)
    if (step() != expected) State.SkipWithError("wrong joined rows");
  std::int64_t sum = 0;
  TimeLaps(State, "SQLiteJoinedRows", OrderCount, [&] { sum = step(); });
  if (sum != expected) State.SkipWithError("wrong joined rows");
  sqlite3_finalize(select);
}
BENCHMARK(BM_SQLiteJoinedRows)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
