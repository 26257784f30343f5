#pragma once

// What the benchmarks of point statements over T share, on both sides: the
// table T (Id the integer key, A = Id mod 1,000 without an index, B a float,
// C a text of 20 characters, D = Id / 7), made and filled untimed; one
// integer parameter of the engine's lower call; SQLite's rows read column by
// column; and the timing of a case whose rows must equal the other side's.
//
//   MakeBenchT(database, 100'000);  FillSQLiteT(sqlite, 100'000);
//   RunCase(State, "PointPrepare", "SQLitePointPrepare", [&](std::int64_t& Sum) { ... });

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_sql_tables.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_times.h"
#include "engine/base/byte_order.h"
#include "engine/base/field_definition.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/database_manager.h"

// Laps run untimed first, so that the caches are warm.
inline constexpr int BenchWarmPasses = 2;

// C of row N.
inline std::string BenchTextOf(std::int32_t N) {
  std::string text = "Tekst " + std::to_string(N);
  text.resize(20, '.');
  return text;
}

inline void MakeBenchT(morvat::TMORVATDatabaseManager& Database, std::int32_t Count) {
  using namespace morvat;
  CreateBenchTable(
      Database, "T",
      {BenchField("Id", dtInteger), BenchField("A", dtInteger), BenchField("B", dtFloat),
       BenchField("C", dtString, 20), BenchField("D", dtInteger)});
  FillBenchTable(Database, "T", Count,
                 [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
                   const std::int32_t a = N % 1000;
                   const double b = N * 1.25;
                   const std::string c = BenchTextOf(N);
                   const std::int32_t d = N / 7;
                   Cursor.PutField(1, Record, &N);
                   Cursor.PutField(2, Record, &a);
                   Cursor.PutField(3, Record, &b);
                   Cursor.PutField(4, Record, c.c_str());
                   Cursor.PutField(5, Record, &d);
                 });
}

// SQLite's T of the same rows, in one transaction.
inline void FillSQLiteT(TBenchSQLite& Db, std::int32_t Count) {
  Db.Exec("CREATE TABLE T (Id INTEGER PRIMARY KEY, A INTEGER, B REAL, C TEXT, D INTEGER)");
  Db.Exec("BEGIN");
  sqlite3_stmt* insert = Db.Prepare("INSERT INTO T VALUES (?, ?, ?, ?, ?)");
  for (std::int32_t n = 1; n <= Count; ++n) {
    const std::string text = BenchTextOf(n);
    sqlite3_bind_int(insert, 1, n);
    sqlite3_bind_int(insert, 2, n % 1000);
    sqlite3_bind_double(insert, 3, n * 1.25);
    sqlite3_bind_text(insert, 4, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 5, n / 7);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Db.Exec("COMMIT");
}

// One integer parameter of the lower call: its definition and its slot (a
// has-value byte and 4 bytes).
struct TBenchIntParameter {
  TBenchIntParameter() {
    Definition.FieldNum = 1;
    Definition.FieldName = "Param_0";
    Definition.DataType = morvat::dtInteger;
    Definition.DataSize = 4;
  }
  void Set(std::int32_t Value) {
    Buffer[0] = 1;
    morvat::StoreLE<std::int32_t>(Buffer.data() + 1, Value);
  }
  morvat::TMORVATFieldDefinition Definition;
  std::vector<std::uint8_t> Buffer = std::vector<std::uint8_t>(5, 0);
};

// Reads every field of every row of the result from where it stands: the
// rows; the first bytes of the values summed into Sum.
inline std::int64_t ReadBenchCursorRows(morvat::TMORVATCursor& Result,
                                        std::vector<std::uint8_t>& Record, std::int64_t& Sum) {
  Record.resize(static_cast<std::size_t>(Result.RecordSize()));
  std::int64_t rows = 0;
  std::uint8_t value[64];
  const std::int32_t fields = Result.FieldCount();
  while (Result.GetNextRecord(Record.data()) == 0) {
    for (std::int32_t field = 1; field <= fields; ++field) {
      bool blank = false;
      Result.GetField(field, Record.data(), value, blank);
      Sum += value[0];
    }
    ++rows;
  }
  return rows;
}

// Steps the statement to its end, reading every column of every row, and
// resets it.
inline std::int64_t ReadSQLiteRows(sqlite3_stmt* Statement, std::int64_t& Sum) {
  std::int64_t rows = 0;
  const int columns = sqlite3_column_count(Statement);
  while (sqlite3_step(Statement) == SQLITE_ROW) {
    for (int column = 0; column < columns; ++column) {
      switch (sqlite3_column_type(Statement, column)) {
        case SQLITE_INTEGER:
          Sum += sqlite3_column_int(Statement, column);
          break;
        case SQLITE_FLOAT:
          Sum += static_cast<std::int64_t>(sqlite3_column_double(Statement, column));
          break;
        case SQLITE_TEXT:
          Sum += sqlite3_column_text(Statement, column)[0];
          break;
        default:
          break;
      }
    }
    ++rows;
  }
  sqlite3_reset(Statement);
  return rows;
}

// The rows of a lap of each case, so that the two sides can be compared.
inline std::int64_t& BenchRowsOf(const std::string& Name) {
  static std::map<std::string, std::int64_t> rows;
  return rows[Name];
}

// Warms the caches with Lap, then times it; items are the lap's rows, which
// must equal the other side's.
template <class TLap>
void RunCase(benchmark::State& State, const std::string& Name, const std::string& Other,
             TLap&& Lap) {
  std::int64_t sum = 0;
  std::int64_t rows = 0;
  for (int pass = 0; pass < BenchWarmPasses; ++pass)
    rows = Lap(sum);
  BenchRowsOf(Name) = rows;
  TimeLaps(State, Name, rows, [&] { Lap(sum); });
  benchmark::DoNotOptimize(sum);
  const std::int64_t otherRows = BenchRowsOf(Other);
  if (otherRows != 0 && otherRows != rows) State.SkipWithError("the two sides' rows differ");
}
