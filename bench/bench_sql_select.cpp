// Links: morvat_sql SQLite::SQLite3
// SELECT statements from text to the last row, beside SQLite running the same
// statements over the same tables: Big (100,000 rows: Id the integer key, Num
// an indexed integer, Val an integer without an index holding 1 .. 1,000,
// Txt a text of 20 characters) and Small (1,000 rows: Id the integer key,
// Name a text). Each side prepares its statement once and executes it again
// and again (a bound parameter where the statement has one), reading every
// row's two columns:
//
//   Point     SELECT Id, Txt FROM Big WHERE Id = ?            (live)
//   Range     SELECT Id, Txt FROM Big WHERE Num BETWEEN ? AND ?
//                                     (1 % of the rows, live)
//   Scan      SELECT Id, Txt FROM Big WHERE Val = ?     (0.1 %, live), also
//             beside the cursor's own filtered scan of Big ("Val = n")
//   Join      SELECT b.Id, s.Name FROM Big b JOIN Small s ON s.Id = b.Val
//                                     (every row of Big, a result table)
//   OrderBy   SELECT Id, Val FROM Big ORDER BY Val
//                                     (every row, a result table with its
//                                     ORDER BY index)
//
// Both sides run on files in a temporary folder with caches of one size
// (64 MiB), without syncing writes, read a few times before the timing so
// that the caches are warm; SQLite in its normal locking mode. Both sides'
// row counts are checked equal. At the end the ratios, our time over
// SQLite's (and the scan's over the cursor's own), are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_sql_tables.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_times.h"
#include "engine/base/byte_order.h"
#include "engine/base/field_definition.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/statement_manager.h"

namespace {

using namespace morvat;

constexpr std::int32_t BigCount = 100'000;
constexpr std::int32_t SmallCount = 1'000;
constexpr std::int32_t CacheBytes = 64 * 1024 * 1024;
constexpr int WarmPasses = 2;
// Executions per pass of the statements that read few rows, and the passes
// of a timed lap over those same keys: a lap of tens of milliseconds, so
// that a short stall of the machine moves the ratio little.
constexpr std::int32_t PointLookups = 1'000;
constexpr std::int32_t RangeLookups = 20;
constexpr int LookupPasses = 5;
constexpr std::int32_t RangeWidth = BigCount / 100;
constexpr std::int32_t ScanLookups = 5;

constexpr const char* PointSelect = "SELECT Id, Txt FROM Big WHERE Id = ?";
constexpr const char* RangeSelect = "SELECT Id, Txt FROM Big WHERE Num BETWEEN ? AND ?";
constexpr const char* ScanSelect = "SELECT Id, Txt FROM Big WHERE Val = ?";
constexpr const char* JoinSelect = "SELECT b.Id, s.Name FROM Big b JOIN Small s ON s.Id = b.Val";
constexpr const char* OrderBySelect = "SELECT Id, Val FROM Big ORDER BY Val";

const TBenchRatios Ratios("SQLite's, and the cursor's own filtered scan",
                          {{"Point", "SQLitePoint"},
                           {"Range", "SQLiteRange"},
                           {"Scan", "SQLiteScan"},
                           {"Scan", "CursorScan"},
                           {"CursorScan", "SQLiteScan"},
                           {"Join", "SQLiteJoin"},
                           {"OrderBy", "SQLiteOrderBy"}});

// Num spreads the keys over the table; Val holds 1 .. 1,000.
std::int32_t NumOf(std::int32_t N) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(N) * 7919 % BigCount);
}
std::int32_t ValOf(std::int32_t N) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(N) * 31 % SmallCount) + 1;
}
std::string TextOf(std::int32_t N) {
  std::string text = "Tekst " + std::to_string(N);
  text.resize(20, '.');
  return text;
}
std::string NameOf(std::int32_t N) {
  return "Kunde " + std::to_string(N);
}

// The keys the lookups of a lap use.
std::int32_t PointKey(std::int32_t I) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(I) * 104729 % BigCount) + 1;
}
std::int32_t RangeStart(std::int32_t I) {
  return I * 4'001 % (BigCount - RangeWidth);
}
std::int32_t ScanValue(std::int32_t I) {
  return I * 97 % SmallCount + 1;
}

// ---------------------------------------------------------------------------
// Ours

struct TMorvat {
  TMorvat() {
    TMORVATEngineManager& engine = GetEngineManager();
    engine.SetMaxDataBufferSize(CacheBytes);
    engine.SetMaxDataBufferCount(4 * BigCount);
    engine.SetMaxIndexBufferSize(CacheBytes);
    engine.SetMaxIndexBufferCount(CacheBytes / 1024);
    Bench.Session->SetPrivateDirectory(Bench.Folder.string());
    TMORVATDatabaseManager& database = *Bench.Database;
    CreateBenchTable(database, "Big",
                     {BenchField("Id", dtInteger), BenchField("Num", dtInteger),
                      BenchField("Val", dtInteger), BenchField("Txt", dtString, 20)},
                     /*IndexedField=*/2);
    CreateBenchTable(database, "Small",
                     {BenchField("Id", dtInteger), BenchField("Name", dtString, 20)});
    FillBenchTable(database, "Big", BigCount,
                   [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
                     const std::int32_t num = NumOf(N);
                     const std::int32_t val = ValOf(N);
                     const std::string text = TextOf(N);
                     Cursor.PutField(1, Record, &N);
                     Cursor.PutField(2, Record, &num);
                     Cursor.PutField(3, Record, &val);
                     Cursor.PutField(4, Record, text.c_str());
                   });
    FillBenchTable(database, "Small", SmallCount,
                   [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
                     const std::string name = NameOf(N);
                     Cursor.PutField(1, Record, &N);
                     Cursor.PutField(2, Record, name.c_str());
                   });
  }

  TBenchDatabase Bench{"bench_sql_select"};
};

TMorvat& Morvat() {
  static TMorvat morvat;
  return morvat;
}

// A statement prepared once, with its parameters' definitions and buffer.
class TOurStatement {
 public:
  TOurStatement(const char* Sql, bool Live) : FStatement(*Morvat().Bench.Database) {
    FStatement.SetWantLiveResult(Live);
    FStatement.PrepareStatement(Sql);
    // Each parameter an integer: a has-value byte and 4 bytes.
    for (std::int32_t i = 0; i < FStatement.ParametersCount(); ++i) {
      TMORVATFieldDefinition& parameter = FDefinitions.emplace_back();
      parameter.FieldNum = static_cast<std::int16_t>(i + 1);
      parameter.FieldName = "Param_" + std::to_string(i);
      parameter.DataType = dtInteger;
      parameter.DataSize = 4;
      parameter.Offset = static_cast<std::uint16_t>(i * 5);
    }
    FBuffer.assign(FDefinitions.size() * 5, 0);
  }
  bool IsLive() const { return FStatement.IsLiveResult(); }

  // Runs the statement with the integer parameters and reads every row's
  // first two columns: the rows, their first columns summed into Sum.
  std::int64_t Run(std::initializer_list<std::int32_t> Parameters, std::int64_t& Sum) {
    std::size_t i = 0;
    for (const std::int32_t value : Parameters) {
      const TMORVATFieldDefinition& parameter = FDefinitions[i++];
      FBuffer[parameter.Offset] = 1;
      StoreLE<std::int32_t>(FBuffer.data() + parameter.Offset + 1, value);
    }
    TMORVATCursor* result = nullptr;
    std::string plan;
    FStatement.ExecuteStatement(result, FDefinitions, FBuffer, false, plan);
    FRecord.resize(static_cast<std::size_t>(result->RecordSize()));
    std::int64_t rows = 0;
    char second[32];
    while (result->GetNextRecord(FRecord.data()) == 0) {
      std::int32_t first = 0;
      bool blank = false;
      result->GetField(1, FRecord.data(), &first, blank);
      result->GetField(2, FRecord.data(), second, blank);
      Sum += first + second[0];
      ++rows;
    }
    return rows;
  }

 private:
  TMORVATStatementManager FStatement;
  std::vector<TMORVATFieldDefinition> FDefinitions;
  std::vector<std::uint8_t> FBuffer;
  std::vector<std::uint8_t> FRecord;
};

// ---------------------------------------------------------------------------
// SQLite

struct TSQLite {
  TSQLite() {
    Db.Exec("CREATE TABLE Big (Id INTEGER PRIMARY KEY, Num INTEGER, Val INTEGER, Txt TEXT)");
    Db.Exec("CREATE INDEX BigNum ON Big (Num)");
    Db.Exec("CREATE TABLE Small (Id INTEGER PRIMARY KEY, Name TEXT)");
    Db.Exec("BEGIN");
    sqlite3_stmt* insert = Db.Prepare("INSERT INTO Big VALUES (?, ?, ?, ?)");
    for (std::int32_t n = 1; n <= BigCount; ++n) {
      const std::string text = TextOf(n);
      sqlite3_bind_int(insert, 1, n);
      sqlite3_bind_int(insert, 2, NumOf(n));
      sqlite3_bind_int(insert, 3, ValOf(n));
      sqlite3_bind_text(insert, 4, text.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    insert = Db.Prepare("INSERT INTO Small VALUES (?, ?)");
    for (std::int32_t n = 1; n <= SmallCount; ++n) {
      const std::string name = NameOf(n);
      sqlite3_bind_int(insert, 1, n);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Db.Exec("COMMIT");
    Db.Exec("ANALYZE");
  }

  TBenchSQLite Db{"bench_sql_select", CacheBytes / 1024};
};

TSQLite& SQLite() {
  static TSQLite sqlite;
  return sqlite;
}

class TSQLiteStatement {
 public:
  explicit TSQLiteStatement(const char* Sql) : FStatement(SQLite().Db.Prepare(Sql)) {}
  ~TSQLiteStatement() { sqlite3_finalize(FStatement); }
  TSQLiteStatement(const TSQLiteStatement&) = delete;
  TSQLiteStatement& operator=(const TSQLiteStatement&) = delete;

  std::int64_t Run(std::initializer_list<std::int32_t> Parameters, std::int64_t& Sum) {
    int i = 1;
    for (const std::int32_t value : Parameters)
      sqlite3_bind_int(FStatement, i++, value);
    std::int64_t rows = 0;
    while (sqlite3_step(FStatement) == SQLITE_ROW) {
      const std::int32_t first = sqlite3_column_int(FStatement, 0);
      // The second column is a text but in OrderBy's statement.
      if (sqlite3_column_type(FStatement, 1) == SQLITE_INTEGER) {
        Sum += first + sqlite3_column_int(FStatement, 1);
      } else {
        const auto* second = reinterpret_cast<const char*>(sqlite3_column_text(FStatement, 1));
        Sum += first + second[0];
      }
      ++rows;
    }
    sqlite3_reset(FStatement);
    return rows;
  }

 private:
  sqlite3_stmt* FStatement;
};

// ---------------------------------------------------------------------------
// The cases: the same lap on both sides; each side's rows per lap noted so
// that the two can be compared.

std::int64_t& RowsOf(const char* Name) {
  static std::map<std::string, std::int64_t> rows;
  return rows[Name];
}

// One lap of a case: its executions, their rows.
template <class TStatement>
std::int64_t Lap(TStatement& Statement, const std::string& Case, std::int64_t& Sum) {
  std::int64_t rows = 0;
  if (Case == "Point") {
    for (int pass = 0; pass < LookupPasses; ++pass)
      for (std::int32_t i = 0; i < PointLookups; ++i)
        rows += Statement.Run({PointKey(i)}, Sum);
  } else if (Case == "Range") {
    for (int pass = 0; pass < LookupPasses; ++pass)
      for (std::int32_t i = 0; i < RangeLookups; ++i)
        rows += Statement.Run({RangeStart(i), RangeStart(i) + RangeWidth - 1}, Sum);
  } else if (Case == "Scan") {
    for (std::int32_t i = 0; i < ScanLookups; ++i)
      rows += Statement.Run({ScanValue(i)}, Sum);
  } else {
    rows += Statement.Run({}, Sum);
  }
  return rows;
}

template <class TStatement>
void RunCase(benchmark::State& State, TStatement& Statement, const std::string& Case,
             const std::string& Name) {
  std::int64_t sum = 0;
  std::int64_t rows = 0;
  for (int pass = 0; pass < WarmPasses; ++pass)
    rows = Lap(Statement, Case, sum);
  RowsOf(Name.c_str()) = rows;
  TimeLaps(State, Name, rows, [&] { Lap(Statement, Case, sum); });
  benchmark::DoNotOptimize(sum);
  const std::string other = Name.rfind("SQLite", 0) == 0 ? Case : "SQLite" + Case;
  const std::int64_t otherRows = RowsOf(other.c_str());
  if (otherRows != 0 && otherRows != rows) State.SkipWithError("the two sides' rows differ");
}

void BM_Ours(benchmark::State& State, const char* Case, const char* Sql, bool Live) {
  Morvat();
  TOurStatement statement(Sql, Live);
  if (statement.IsLive() != Live) State.SkipWithError("not the result wanted");
  RunCase(State, statement, Case, Case);
}

void BM_SQLite(benchmark::State& State, const char* Case, const char* Sql) {
  TSQLiteStatement statement(Sql);
  RunCase(State, statement, Case, std::string("SQLite") + Case);
}

BENCHMARK_CAPTURE(BM_Ours, Point, "Point", PointSelect, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SQLite, Point, "Point", PointSelect)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, Range, "Range", RangeSelect, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SQLite, Range, "Range", RangeSelect)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, Scan, "Scan", ScanSelect, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SQLite, Scan, "Scan", ScanSelect)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, Join, "Join", JoinSelect, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SQLite, Join, "Join", JoinSelect)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, OrderBy, "OrderBy", OrderBySelect, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SQLite, OrderBy, "OrderBy", OrderBySelect)->Unit(benchmark::kMillisecond);

// The cursor's own filtered scan: a filter "Val = n" on Big, every passing
// record's two columns read, n as in the statement's laps.
void BM_CursorScan(benchmark::State& State) {
  TMorvat& morvat = Morvat();
  TMORVATCursor cursor(*morvat.Bench.Database);
  cursor.SetTableName("Big");
  cursor.SetReadOnly(true);
  cursor.OpenCursor();
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
  const auto lap = [&](std::int64_t& Sum) {
    std::int64_t rows = 0;
    for (std::int32_t i = 0; i < ScanLookups; ++i) {
      const std::int32_t filter =
          cursor.AddFilter("Val = " + std::to_string(ScanValue(i)), nullptr, nullptr,
                           {.CalculateCosts = true, .NoPartialMatch = true});
      cursor.ActivateFilter(filter);
      cursor.SetToBegin();
      char text[32];
      while (cursor.GetNextRecord(record.data()) == 0) {
        std::int32_t id = 0;
        bool blank = false;
        cursor.GetField(1, record.data(), &id, blank);
        cursor.GetField(4, record.data(), text, blank);
        Sum += id + text[0];
        ++rows;
      }
      cursor.DropFilter(filter);
    }
    return rows;
  };
  std::int64_t sum = 0;
  std::int64_t rows = 0;
  for (int pass = 0; pass < WarmPasses; ++pass)
    rows = lap(sum);
  TimeLaps(State, "CursorScan", rows, [&] { lap(sum); });
  benchmark::DoNotOptimize(sum);
  if (RowsOf("Scan") != 0 && RowsOf("Scan") != rows) State.SkipWithError("the rows differ");
}
BENCHMARK(BM_CursorScan)->Unit(benchmark::kMillisecond);

}  // namespace
