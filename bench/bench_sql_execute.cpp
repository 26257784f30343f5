// Links: morvat_sql SQLite::SQLite3
// Statements prepared and executed, beside SQLite doing the same work over
// the same tables: T (100,000 rows of five fields: Id the integer key, A an
// integer, B a float, C a text of 20 characters, D an integer), Customers
// (10,000 rows: Id the integer key, Region 0 .. 99 indexed, Name) and Orders
// (100,000 rows: Id the integer key, Cust indexed, about ten orders of each
// customer, Amount). Every field of every row is read.
//
//   PointPrepare  SELECT * FROM T WHERE Id = ?, a live result, the statement
//                 made, prepared, executed and freed for each lookup; SQLite
//                 prepares, binds, steps and finalizes
//   PointCanned   the same SELECT with no live result wanted, prepared once
//                 and executed for each lookup (its result table emptied and
//                 filled again); SQLite runs "DELETE FROM r; INSERT INTO r
//                 SELECT * FROM T WHERE Id = ?" on a temporary table r and
//                 reads r
//   InSubSelect   SELECT * FROM Orders WHERE Cust IN (SELECT Id FROM
//                 Customers WHERE Region = ?): 100 customers, about 1,000
//                 orders. Each order is tested against the sub-select's
//                 filter, reset for it, so SQLite reads "FROM Orders NOT
//                 INDEXED"; the time per outer row tested is shown as
//                 OuterRowTime
//
// Both sides run on files in a temporary folder with caches of one size
// (64 MiB), without syncing writes, read a few times before the timing so
// that the caches are warm; the tables are built untimed. Both sides' row
// counts are checked equal. At the end the ratios, our time over SQLite's,
// are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_point_table.h"
#include "bench/bench_sql_tables.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_times.h"
#include "engine/base/byte_order.h"
#include "engine/base/field_definition.h"
#include "engine/cursor/cursor.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/statement_manager.h"

namespace {

using namespace morvat;

constexpr std::int32_t TCount = 100'000;
constexpr std::int32_t CustomerCount = 10'000;
constexpr std::int32_t Regions = 100;
constexpr std::int32_t OrderCount = 100'000;
constexpr std::int32_t CacheBytes = 64 * 1024 * 1024;
// Executions per timed lap.
constexpr std::int32_t PointLookups = 1'000;
constexpr std::int32_t SubSelectRuns = 4;

constexpr const char* PointSelect = "SELECT * FROM T WHERE Id = ?";
constexpr const char* InSubSelect =
    "SELECT * FROM Orders WHERE Cust IN (SELECT Id FROM Customers WHERE Region = ?)";
constexpr const char* SQLiteInSubSelect =
    "SELECT * FROM Orders NOT INDEXED WHERE Cust IN (SELECT Id FROM Customers WHERE Region = ?)";

const TBenchRatios Ratios("SQLite's", {{"PointPrepare", "SQLitePointPrepare"},
                                       {"PointCanned", "SQLitePointCanned"},
                                       {"InSubSelect", "SQLiteInSubSelect"}});

std::int32_t CustomerOf(std::int32_t Order) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(Order) * 7919 % CustomerCount) + 1;
}
// The keys and regions of a lap.
std::int32_t PointKey(std::int32_t I) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(I) * 104729 % TCount) + 1;
}
std::int32_t RegionOf(std::int32_t I) {
  return I * 37 % Regions;
}

// ---------------------------------------------------------------------------
// Ours

struct TMorvat {
  TMorvat() {
    TMORVATEngineManager& engine = GetEngineManager();
    engine.SetMaxDataBufferSize(CacheBytes);
    engine.SetMaxDataBufferCount(4 * TCount);
    engine.SetMaxIndexBufferSize(CacheBytes);
    engine.SetMaxIndexBufferCount(CacheBytes / 1024);
    Bench.Session->SetPrivateDirectory(Bench.Folder.string());
    TMORVATDatabaseManager& database = *Bench.Database;
    MakeBenchT(database, TCount);
    CreateBenchTable(database, "Customers",
                     {BenchField("Id", dtInteger), BenchField("Region", dtInteger),
                      BenchField("Name", dtString, 20)},
                     /*IndexedField=*/2);
    FillBenchTable(database, "Customers", CustomerCount,
                   [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
                     const std::int32_t region = N % Regions;
                     const std::string name = BenchTextOf(N);
                     Cursor.PutField(1, Record, &N);
                     Cursor.PutField(2, Record, &region);
                     Cursor.PutField(3, Record, name.c_str());
                   });
    CreateBenchTable(database, "Orders",
                     {BenchField("Id", dtInteger), BenchField("Cust", dtInteger),
                      BenchField("Amount", dtInteger)},
                     /*IndexedField=*/2);
    FillBenchTable(database, "Orders", OrderCount,
                   [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
                     const std::int32_t customer = CustomerOf(N);
                     const std::int32_t amount = N % 500;
                     Cursor.PutField(1, Record, &N);
                     Cursor.PutField(2, Record, &customer);
                     Cursor.PutField(3, Record, &amount);
                   });
  }

  TBenchDatabase Bench{"bench_sql_execute", /*KeepSharedTablesOpen=*/true};
};

TMorvat& Morvat() {
  static TMorvat morvat;
  return morvat;
}

std::int64_t OurRun(TMORVATStatementManager& Statement, TBenchIntParameter& Parameter,
                    std::int32_t Value, std::vector<std::uint8_t>& Record, std::int64_t& Sum) {
  Parameter.Set(Value);
  TMORVATCursor* result = nullptr;
  std::string plan;
  Statement.ExecuteStatement(result, {&Parameter.Definition, 1}, Parameter.Buffer, false, plan);
  return ReadBenchCursorRows(*result, Record, Sum);
}

// ---------------------------------------------------------------------------
// SQLite

struct TSQLite {
  TSQLite() {
    FillSQLiteT(Db, TCount);
    Db.Exec("CREATE TABLE Customers (Id INTEGER PRIMARY KEY, Region INTEGER, Name TEXT)");
    Db.Exec("CREATE INDEX CustomersRegion ON Customers (Region)");
    Db.Exec("CREATE TABLE Orders (Id INTEGER PRIMARY KEY, Cust INTEGER, Amount INTEGER)");
    Db.Exec("CREATE INDEX OrdersCust ON Orders (Cust)");
    Db.Exec("CREATE TEMP TABLE r (Id INTEGER, A INTEGER, B REAL, C TEXT, D INTEGER)");
    Db.Exec("BEGIN");
    sqlite3_stmt* insert = Db.Prepare("INSERT INTO Customers VALUES (?, ?, ?)");
    for (std::int32_t n = 1; n <= CustomerCount; ++n) {
      const std::string name = BenchTextOf(n);
      sqlite3_bind_int(insert, 1, n);
      sqlite3_bind_int(insert, 2, n % Regions);
      sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      Step(insert);
    }
    sqlite3_finalize(insert);
    insert = Db.Prepare("INSERT INTO Orders VALUES (?, ?, ?)");
    for (std::int32_t n = 1; n <= OrderCount; ++n) {
      sqlite3_bind_int(insert, 1, n);
      sqlite3_bind_int(insert, 2, CustomerOf(n));
      sqlite3_bind_int(insert, 3, n % 500);
      Step(insert);
    }
    sqlite3_finalize(insert);
    Db.Exec("COMMIT");
    Db.Exec("ANALYZE");
  }
  static void Step(sqlite3_stmt* Statement) {
    if (sqlite3_step(Statement) != SQLITE_DONE) std::abort();
    sqlite3_reset(Statement);
  }

  TBenchSQLite Db{"bench_sql_execute", CacheBytes / 1024};
};

TSQLite& SQLite() {
  static TSQLite sqlite;
  return sqlite;
}

void BM_PointPrepare(benchmark::State& State) {
  TMorvat& morvat = Morvat();
  TBenchIntParameter parameter;
  std::vector<std::uint8_t> record;
  RunCase(State, "PointPrepare", "SQLitePointPrepare", [&](std::int64_t& Sum) {
    std::int64_t rows = 0;
    for (std::int32_t i = 0; i < PointLookups; ++i) {
      TMORVATStatementManager statement(*morvat.Bench.Database);
      statement.SetWantLiveResult(true);
      statement.PrepareStatement(PointSelect);
      rows += OurRun(statement, parameter, PointKey(i), record, Sum);
    }
    return rows;
  });
}

void BM_SQLitePointPrepare(benchmark::State& State) {
  TSQLite& sqlite = SQLite();
  RunCase(State, "SQLitePointPrepare", "PointPrepare", [&](std::int64_t& Sum) {
    std::int64_t rows = 0;
    for (std::int32_t i = 0; i < PointLookups; ++i) {
      sqlite3_stmt* statement = sqlite.Db.Prepare(PointSelect);
      sqlite3_bind_int(statement, 1, PointKey(i));
      rows += ReadSQLiteRows(statement, Sum);
      sqlite3_finalize(statement);
    }
    return rows;
  });
}

// Our statement prepared once, with or without a live result wanted, and
// run Runs times a lap with the parameter values ValueOf(i).
void RunOurPrepared(benchmark::State& State, const std::string& Name, const char* Sql, bool Live,
                    std::int32_t Runs, std::int32_t (*ValueOf)(std::int32_t)) {
  TMORVATStatementManager statement(*Morvat().Bench.Database);
  statement.SetWantLiveResult(Live);
  statement.PrepareStatement(Sql);
  if (statement.IsLiveResult()) State.SkipWithError("not a result table");
  TBenchIntParameter parameter;
  std::vector<std::uint8_t> record;
  RunCase(State, Name, "SQLite" + Name, [&](std::int64_t& Sum) {
    std::int64_t rows = 0;
    for (std::int32_t i = 0; i < Runs; ++i)
      rows += OurRun(statement, parameter, ValueOf(i), record, Sum);
    return rows;
  });
}

void BM_PointCanned(benchmark::State& State) {
  RunOurPrepared(State, "PointCanned", PointSelect, /*Live=*/false, PointLookups, PointKey);
}

void BM_SQLitePointCanned(benchmark::State& State) {
  TSQLite& sqlite = SQLite();
  sqlite3_stmt* empty = sqlite.Db.Prepare("DELETE FROM r");
  sqlite3_stmt* fill = sqlite.Db.Prepare("INSERT INTO r SELECT * FROM T WHERE Id = ?");
  sqlite3_stmt* read = sqlite.Db.Prepare("SELECT * FROM r");
  RunCase(State, "SQLitePointCanned", "PointCanned", [&](std::int64_t& Sum) {
    std::int64_t rows = 0;
    for (std::int32_t i = 0; i < PointLookups; ++i) {
      TSQLite::Step(empty);
      sqlite3_bind_int(fill, 1, PointKey(i));
      TSQLite::Step(fill);
      rows += ReadSQLiteRows(read, Sum);
    }
    return rows;
  });
  sqlite3_finalize(read);
  sqlite3_finalize(fill);
  sqlite3_finalize(empty);
}

// Seconds per order tested.
void SetOuterRowTime(benchmark::State& State) {
  State.counters["OuterRowTime"] = benchmark::Counter(
      static_cast<double>(SubSelectRuns) * OrderCount,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_InSubSelect(benchmark::State& State) {
  // The outer SELECT reads a result table; the sub-select is live.
  RunOurPrepared(State, "InSubSelect", InSubSelect, /*Live=*/true, SubSelectRuns, RegionOf);
  SetOuterRowTime(State);
}

void BM_SQLiteInSubSelect(benchmark::State& State) {
  TSQLite& sqlite = SQLite();
  sqlite3_stmt* statement = sqlite.Db.Prepare(SQLiteInSubSelect);
  RunCase(State, "SQLiteInSubSelect", "InSubSelect", [&](std::int64_t& Sum) {
    std::int64_t rows = 0;
    for (std::int32_t i = 0; i < SubSelectRuns; ++i) {
      sqlite3_bind_int(statement, 1, RegionOf(i));
      rows += ReadSQLiteRows(statement, Sum);
    }
    return rows;
  });
  sqlite3_finalize(statement);
  SetOuterRowTime(State);
}

BENCHMARK(BM_PointPrepare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLitePointPrepare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointCanned)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLitePointCanned)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InSubSelect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteInSubSelect)->Unit(benchmark::kMillisecond);

}  // namespace
