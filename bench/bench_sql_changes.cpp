// Links: morvat_sql SQLite::SQLite3
// Data changes and an index made by SQL over 1,000,000 rows of the five-field
// table (bench_five_fields.h), beside SQLite running the same SQL over its
// copy of the table. Both sides write without syncing and have 64 MB caches;
// what a lap changed is put back untimed before the next.
//
//   Update        UPDATE of Beloeb over 100,000 rows chosen by a range of the
//                 unique Nummer, in a transaction of the caller's (START
//                 TRANSACTION ... COMMIT; ours without COMMIT INTERVAL)
//   Delete        DELETE of 100,000 rows by such a range, the same way
//   InsertSelect  INSERT ... SELECT of every row into an empty copy with the
//                 same indexes; ours in its own transaction with the computed
//                 commit interval, SQLite's in one transaction
//   CreateIndex   CREATE INDEX on By, its final flush included

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_five_fields.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_times.h"
#include "engine/cursor/cursor.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/engine_manager.h"

namespace {

using namespace morvat;

constexpr std::int32_t RowCount = 1'000'000;
constexpr std::int32_t RangeRows = 100'000;
constexpr std::int32_t CacheBytes = 64 * 1024 * 1024;
constexpr std::int32_t Laps = 3;

std::string NameOf(std::int32_t N) {
  return BenchCustomerName(N, 100'003);
}
std::string TownOf(std::int32_t N) {
  return "By " + std::to_string(N % 977);
}
// The first Nummer of lap I's range, a different range each lap.
std::int32_t RangeStart(std::int64_t Lap) {
  return static_cast<std::int32_t>(1 + (Lap * 3 % 9) * RangeRows);
}
std::string Range(std::int32_t First) {
  return std::to_string(First) + " AND " + std::to_string(First + RangeRows - 1);
}

const TBenchRatios Ratios("SQLite's", {{"Update", "SQLiteUpdate"},
                                       {"Delete", "SQLiteDelete"},
                                       {"InsertSelect", "SQLiteInsertSelect"},
                                       {"CreateIndex", "SQLiteCreateIndex"}});

// ---------------------------------------------------------------------------
// Ours

struct TMorvat {
  TMorvat() {
    TMORVATEngineManager& engine = GetEngineManager();
    engine.SetMaxDataBufferSize(CacheBytes);
    engine.SetMaxDataBufferCount(2 * RowCount);
    engine.SetMaxIndexBufferSize(CacheBytes);
    engine.SetMaxIndexBufferCount(CacheBytes / 1024);
    CreateFiveFieldTable(*Bench.Database, "F");
    Append(1, RowCount);
  }

  // Rows First .. Last appended through the cursor's posts in one
  // transaction.
  void Append(std::int32_t First, std::int32_t Last) {
    TMORVATCursor cursor(*Bench.Database);
    cursor.SetTableName("F");
    cursor.OpenCursor();
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    Bench.Database->StartTransaction({"F"});
    for (std::int32_t n = First; n <= Last; ++n)
      AppendFiveFieldRecord(cursor, record.data(), n, NameOf(n), TownOf(n), BenchAmount(n));
    Bench.Database->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
    cursor.CloseCursor(false);
  }

  // A statement prepared and run; the rows it affected.
  std::int32_t Run(const std::string& Sql) {
    Statement.PrepareStatement(Sql);
    TMORVATCursor* result = nullptr;
    std::string plan;
    Statement.ExecuteStatement(result, {}, {}, /*GenPlan=*/false, plan);
    return Statement.RowsAffected();
  }

  TBenchDatabase Bench{"bench_sql_changes", /*KeepSharedTablesOpen=*/true};
  TMORVATStatementManager Statement{*Bench.Database};
};

TMorvat& Morvat() {
  static TMorvat morvat;
  return morvat;
}

void Check(bool Condition) {
  if (!Condition) std::abort();
}

void BM_Update(benchmark::State& State) {
  TMorvat& ours = Morvat();
  std::int64_t lap = 0;
  TimeLaps(State, "Update", RangeRows, [&] {
    ours.Run("START TRANSACTION");
    Check(ours.Run("UPDATE F SET Beloeb = Beloeb + 1 WHERE Nummer BETWEEN " +
                   Range(RangeStart(lap++))) == RangeRows);
    ours.Run("COMMIT");
  });
}
BENCHMARK(BM_Update)->Unit(benchmark::kMillisecond)->Iterations(Laps);

void BM_Delete(benchmark::State& State) {
  TMorvat& ours = Morvat();
  std::int64_t lap = 0;
  std::int32_t first = 0;
  TimeLaps(
      State, "Delete", RangeRows,
      [&] {
        if (first > 0) ours.Append(first, first + RangeRows - 1);
        first = RangeStart(lap++);
      },
      [&] {
        ours.Run("START TRANSACTION");
        Check(ours.Run("DELETE FROM F WHERE Nummer BETWEEN " + Range(first)) == RangeRows);
        ours.Run("COMMIT");
      });
  ours.Append(first, first + RangeRows - 1);
}
BENCHMARK(BM_Delete)->Unit(benchmark::kMillisecond)->Iterations(Laps);

void BM_InsertSelect(benchmark::State& State) {
  TMorvat& ours = Morvat();
  TimeLaps(
      State, "InsertSelect", RowCount,
      [&] {
        ours.Run("DROP TABLE IF EXISTS G");
        CreateFiveFieldTable(*ours.Bench.Database, "G");
      },
      [&] { Check(ours.Run("INSERT INTO G SELECT * FROM F") == RowCount); });
  ours.Run("DROP TABLE G");
}
BENCHMARK(BM_InsertSelect)->Unit(benchmark::kMillisecond)->Iterations(Laps);

void BM_CreateIndex(benchmark::State& State) {
  TMorvat& ours = Morvat();
  TimeLaps(
      State, "CreateIndex", RowCount, [&] { ours.Run("DROP INDEX IF EXISTS F.Byer"); },
      [&] { ours.Run("CREATE INDEX Byer ON F (By)"); });
}
BENCHMARK(BM_CreateIndex)->Unit(benchmark::kMillisecond)->Iterations(Laps);

// ---------------------------------------------------------------------------
// SQLite

class TSQLite : public TBenchSQLite {
 public:
  TSQLite() : TBenchSQLite("bench_sql_changes", 64 * 1024) {
    Exec("CREATE TABLE t (a INTEGER NOT NULL, b TEXT, c REAL, d INTEGER, e TEXT)");
    Exec("CREATE UNIQUE INDEX ia ON t (a)");
    Exec("CREATE INDEX ib ON t (b)");
    Append(1, RowCount);
  }
  void Append(std::int32_t First, std::int32_t Last) {
    sqlite3_stmt* insert = Prepare("INSERT INTO t (a, b, c, d, e) VALUES (?, ?, ?, ?, ?)");
    Exec("BEGIN");
    for (std::int32_t n = First; n <= Last; ++n)
      StepFiveColumns(insert, n, NameOf(n), TownOf(n), BenchAmount(n));
    Exec("COMMIT");
    sqlite3_finalize(insert);
  }
  std::int32_t Changes() const { return sqlite3_changes(Db); }
};

TSQLite& SQLite() {
  static TSQLite sqlite;
  return sqlite;
}

void BM_SQLiteUpdate(benchmark::State& State) {
  TSQLite& sqlite = SQLite();
  std::int64_t lap = 0;
  TimeLaps(State, "SQLiteUpdate", RangeRows, [&] {
    sqlite.Exec("BEGIN");
    sqlite.Exec(("UPDATE t SET c = c + 1 WHERE a BETWEEN " + Range(RangeStart(lap++))).c_str());
    Check(sqlite.Changes() == RangeRows);
    sqlite.Exec("COMMIT");
  });
}
BENCHMARK(BM_SQLiteUpdate)->Unit(benchmark::kMillisecond)->Iterations(Laps);

void BM_SQLiteDelete(benchmark::State& State) {
  TSQLite& sqlite = SQLite();
  std::int64_t lap = 0;
  std::int32_t first = 0;
  TimeLaps(
      State, "SQLiteDelete", RangeRows,
      [&] {
        if (first > 0) sqlite.Append(first, first + RangeRows - 1);
        first = RangeStart(lap++);
      },
      [&] {
        sqlite.Exec("BEGIN");
        sqlite.Exec(("DELETE FROM t WHERE a BETWEEN " + Range(first)).c_str());
        Check(sqlite.Changes() == RangeRows);
        sqlite.Exec("COMMIT");
      });
  sqlite.Append(first, first + RangeRows - 1);
}
BENCHMARK(BM_SQLiteDelete)->Unit(benchmark::kMillisecond)->Iterations(Laps);

void BM_SQLiteInsertSelect(benchmark::State& State) {
  TSQLite& sqlite = SQLite();
  TimeLaps(
      State, "SQLiteInsertSelect", RowCount,
      [&] {
        sqlite.Exec("DROP TABLE IF EXISTS g");
        sqlite.Exec("CREATE TABLE g (a INTEGER NOT NULL, b TEXT, c REAL, d INTEGER, e TEXT)");
        sqlite.Exec("CREATE UNIQUE INDEX ga ON g (a)");
        sqlite.Exec("CREATE INDEX gb ON g (b)");
      },
      [&] {
        sqlite.Exec("BEGIN");
        sqlite.Exec("INSERT INTO g SELECT * FROM t");
        Check(sqlite.Changes() == RowCount);
        sqlite.Exec("COMMIT");
      });
  sqlite.Exec("DROP TABLE g");
}
BENCHMARK(BM_SQLiteInsertSelect)->Unit(benchmark::kMillisecond)->Iterations(Laps);

void BM_SQLiteCreateIndex(benchmark::State& State) {
  TSQLite& sqlite = SQLite();
  TimeLaps(
      State, "SQLiteCreateIndex", RowCount, [&] { sqlite.Exec("DROP INDEX IF EXISTS ie"); },
      [&] { sqlite.Exec("CREATE INDEX ie ON t (e)"); });
}
BENCHMARK(BM_SQLiteCreateIndex)->Unit(benchmark::kMillisecond)->Iterations(Laps);

}  // namespace
