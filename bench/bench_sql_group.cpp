// Links: morvat_sql SQLite::SQLite3
// Grouped, DISTINCT and merged SELECT results beside SQLite running the same
// statements over the same table: 1,000,000 rows of the five-field table
// (bench_five_fields.h: Nummer the integer key, Navn indexed, Beloeb a float,
// Dato an integer without an index holding 3,650 values, By the text of
// N mod 4):
//
//   GroupBy    SELECT Dato, COUNT(*), SUM(Beloeb), AVG(Beloeb) FROM Fem
//              GROUP BY Dato                         (3,650 groups)
//   Distinct   SELECT DISTINCT Dato, By FROM Fem     (7,300 pairs)
//   Union      SELECT * FROM Fem WHERE Nummer BETWEEN 1 AND 100000 UNION
//              SELECT * FROM Fem WHERE Nummer BETWEEN 50001 AND 150000
//                                                    (150,000 rows)
//
// Each side prepares its statement once; a lap executes it and reads every
// row's columns. Both sides keep their files in one temporary folder with
// caches of 64 MiB; SQLite's temporary results go to files there too. The
// rows of the two sides are checked equal. At the end the ratios, our time
// over SQLite's, are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_five_fields.h"
#include "bench/bench_sql_tables.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_times.h"
#include "engine/base/byte_order.h"
#include "engine/cursor/cursor.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/session_manager.h"

namespace {

using namespace morvat;

constexpr std::int32_t RowCount = 1'000'000;
constexpr std::int32_t CacheBytes = 64 * 1024 * 1024;

constexpr const char* GroupBySelect =
    "SELECT Dato, COUNT(*), SUM(Beloeb), AVG(Beloeb) FROM Fem GROUP BY Dato";
constexpr const char* DistinctSelect = "SELECT DISTINCT Dato, By FROM Fem";
constexpr const char* UnionSelect =
    "SELECT * FROM Fem WHERE Nummer BETWEEN 1 AND 100000 UNION "
    "SELECT * FROM Fem WHERE Nummer BETWEEN 50001 AND 150000";
// SQLite reads BY as a keyword: the column's name quoted, the rest alike.
constexpr const char* SQLiteDistinctSelect = "SELECT DISTINCT Dato, \"By\" FROM Fem";

const TBenchRatios Ratios("SQLite's", {{"GroupBy", "SQLiteGroupBy"},
                                       {"Distinct", "SQLiteDistinct"},
                                       {"Union", "SQLiteUnion"}});

std::string NameOf(std::int32_t N) {
  return BenchCustomerName(N, 100'003);
}
std::string TownOf(std::int32_t N) {
  return std::to_string(N % 4);
}
std::int32_t DateOf(std::int32_t N) {
  return 20000 + N % 3650;
}

// ---------------------------------------------------------------------------
// Ours

struct TMorvat {
  TMorvat() {
    TMORVATEngineManager& engine = GetEngineManager();
    engine.SetMaxDataBufferSize(CacheBytes);
    engine.SetMaxDataBufferCount(4 * RowCount);
    engine.SetMaxIndexBufferSize(CacheBytes);
    engine.SetMaxIndexBufferCount(CacheBytes / 1024);
    Bench.Session->SetPrivateDirectory(Bench.Folder.string());
    CreateFiveFieldTable(*Bench.Database, "Fem");
    FillBenchTable(*Bench.Database, "Fem", RowCount,
                   [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
                     const std::string name = NameOf(N);
                     const std::string town = TownOf(N);
                     const double amount = BenchAmount(N);
                     const std::int32_t date = DateOf(N);
                     Cursor.PutField(1, Record, &N);
                     Cursor.PutField(2, Record, name.c_str());
                     Cursor.PutField(3, Record, &amount);
                     Cursor.PutField(4, Record, &date);
                     Cursor.PutField(5, Record, town.c_str());
                   });
  }

  TBenchDatabase Bench{"bench_sql_group"};
};

TMorvat& Morvat() {
  static TMorvat morvat;
  return morvat;
}

class TOurStatement {
 public:
  explicit TOurStatement(const char* Sql) : FStatement(*Morvat().Bench.Database) {
    FStatement.PrepareStatement(Sql);
  }

  // Executes the statement and reads every column of every row: the rows,
  // the values folded into Sum.
  std::int64_t Run(double& Sum) {
    TMORVATCursor* result = nullptr;
    std::string plan;
    FStatement.ExecuteStatement(result, {}, {}, false, plan);
    FRecord.resize(static_cast<std::size_t>(result->RecordSize()));
    std::int64_t rows = 0;
    std::uint8_t value[64];
    while (result->GetNextRecord(FRecord.data()) == 0) {
      for (std::int32_t pos = 1; pos <= result->FieldCount(); ++pos) {
        const TMORVATFieldDefinition& field = result->GetFieldDefinitionByPos(pos);
        if (field.Hidden) continue;
        bool blank = true;
        result->GetField(pos, FRecord.data(), value, blank);
        if (blank) continue;
        if (field.DataType == dtFloat)
          Sum += LoadLE<double>(value);
        else if (field.DataType == dtString)
          Sum += value[0];
        else if (field.DataType == dtLargeInt)
          Sum += static_cast<double>(LoadLE<std::int64_t>(value));
        else
          Sum += LoadLE<std::int32_t>(value);
      }
      ++rows;
    }
    return rows;
  }

 private:
  TMORVATStatementManager FStatement;
  std::vector<std::uint8_t> FRecord;
};

// ---------------------------------------------------------------------------
// SQLite

struct TSQLite {
  TSQLite() {
    Db.Exec(("PRAGMA temp_store_directory = '" + Morvat().Bench.Folder.string() + "'").c_str());
    Db.Exec("PRAGMA temp_store = FILE");
    Db.Exec("CREATE TABLE Fem (Nummer INTEGER, Navn TEXT, Beloeb REAL, Dato INTEGER, \"By\" TEXT)");
    Db.Exec("CREATE UNIQUE INDEX FemNummer ON Fem (Nummer)");
    Db.Exec("CREATE INDEX FemNavn ON Fem (Navn)");
    Db.Exec("BEGIN");
    sqlite3_stmt* insert = Db.Prepare("INSERT INTO Fem VALUES (?, ?, ?, ?, ?)");
    for (std::int32_t n = 1; n <= RowCount; ++n) {
      const std::string name = NameOf(n);
      const std::string town = TownOf(n);
      sqlite3_bind_int(insert, 1, n);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, BenchAmount(n));
      sqlite3_bind_int(insert, 4, DateOf(n));
      sqlite3_bind_text(insert, 5, town.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Db.Exec("COMMIT");
    Db.Exec("ANALYZE");
  }

  TBenchSQLite Db{"bench_sql_group", CacheBytes / 1024};
};

TSQLite& SQLite() {
  static TSQLite sqlite;
  return sqlite;
}

// Every column of every row read, as ours reads them.
class TSQLiteStatement {
 public:
  explicit TSQLiteStatement(const char* Sql) : FHolder(SQLite().Db, Sql) {}

  std::int64_t Run(double& Sum) {
    sqlite3_stmt* const statement = FHolder.Statement;
    std::int64_t rows = 0;
    const int columns = sqlite3_column_count(statement);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(statement, c)) {
          case SQLITE_TEXT:
            Sum += sqlite3_column_text(statement, c)[0];
            break;
          case SQLITE_NULL:
            break;
          default:
            Sum += sqlite3_column_double(statement, c);
        }
      }
      ++rows;
    }
    sqlite3_reset(statement);
    return rows;
  }

 private:
  TBenchSQLiteStatement FHolder;
};

// ---------------------------------------------------------------------------
// The cases

std::int64_t& RowsOf(const std::string& Name) {
  static std::map<std::string, std::int64_t> rows;
  return rows[Name];
}

template <class TStatement>
void RunCase(benchmark::State& State, TStatement& Statement, const std::string& Case,
             const std::string& Name) {
  double sum = 0;
  const std::int64_t rows = Statement.Run(sum);
  RowsOf(Name) = rows;
  TimeLaps(State, Name, rows, [&] { Statement.Run(sum); });
  benchmark::DoNotOptimize(sum);
  const std::string other = Name.rfind("SQLite", 0) == 0 ? Case : "SQLite" + Case;
  const std::int64_t otherRows = RowsOf(other);
  if (otherRows != 0 && otherRows != rows) State.SkipWithError("the two sides' rows differ");
}

void BM_Ours(benchmark::State& State, const char* Case, const char* Sql) {
  TOurStatement statement(Sql);
  RunCase(State, statement, Case, Case);
}

void BM_SQLite(benchmark::State& State, const char* Case, const char* Sql) {
  TSQLiteStatement statement(Sql);
  RunCase(State, statement, Case, std::string("SQLite") + Case);
}

BENCHMARK_CAPTURE(BM_Ours, GroupBy, "GroupBy", GroupBySelect)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SQLite, GroupBy, "GroupBy", GroupBySelect)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, Distinct, "Distinct", DistinctSelect)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SQLite, Distinct, "Distinct", SQLiteDistinctSelect)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, Union, "Union", UnionSelect)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SQLite, Union, "Union", UnionSelect)->Unit(benchmark::kMillisecond);

}  // namespace
