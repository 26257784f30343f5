// Links: morvat_cursor SQLite::SQLite3
// An index added to a table of 1,000,000 records, beside SQLite's CREATE
// INDEX on the same rows: a non-unique index on an integer (values repeat
// about ten times), then a unique index on a string of 20 characters. The
// cursor opens the table exclusively and AddSecondaryIndex builds the index;
// its final flush and the close are timed too. SQLite runs CREATE INDEX in
// its own transaction. Both work on files in a temporary folder without
// flushes to the device (synchronous off; the session's ForceBufferFlush
// off) and with 64 MiB of cache for index pages (SQLite's page cache, the
// engine's index cache). Between iterations, untimed, the index is dropped
// again. Each iteration is one build; items are records. At the end the
// ratios, our time over SQLite's, are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_poster_table.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_times.h"
#include "engine/base/byte_order.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/primary_index_rebuild.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/storage/data_file.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/table_manager.h"

namespace {

using namespace morvat;

constexpr std::int32_t RecordCount = 1'000'000;
constexpr std::int32_t CacheBytes = 64 * 1024 * 1024;

const TBenchRatios Ratios("SQLite's",
                          {{"IndexBuild integer", "SQLite CREATE INDEX integer"},
                           {"IndexBuild unique string", "SQLite CREATE UNIQUE INDEX string"}});

// The table Poster (Nummer integer, Navn string(20)) with its automatic
// primary index, written through the table manager.
struct TMorvatTable {
  TMorvatTable() {
    GetEngineManager().SetMaxIndexBufferSize(CacheBytes);
    // The size decides, not the count of pages.
    GetEngineManager().SetMaxIndexBufferCount(CacheBytes / 1024);
    MakePosterTable(*Bench.Database, RecordCount, PosterNummer, PosterName);
  }

  TBenchDatabase Bench{"bench_index_build"};
};

TMorvatTable& MorvatTable() {
  static TMorvatTable table;
  return table;
}

class TSQLiteTable : public TBenchSQLite {
 public:
  TSQLiteTable() : TBenchSQLite("bench_index_build", 64 * 1024) {
    FillPosterSQLite(*this, RecordCount, PosterNummer, PosterName);
  }
};

TSQLiteTable& SQLiteTable() {
  static TSQLiteTable table;
  return table;
}

void Note(benchmark::State& State, const char* Name, const TBenchLaps& Laps) {
  BenchTimes().Note(State, Name, Laps, RecordCount);
}

TMORVATCursor* OpenExclusive(TMorvatTable& Table) {
  auto* cursor = new TMORVATCursor(*Table.Bench.Database);
  cursor->SetTableName("Poster");
  cursor->SetExclusive(true);
  cursor->OpenCursor();
  return cursor;
}

void BuildMorvat(benchmark::State& State, const char* Name, std::int16_t Field, bool Unique) {
  TMorvatTable& table = MorvatTable();
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    TMORVATCursor* cursor = OpenExclusive(table);
    TMORVATIndexDefinition index{};
    index.IndexName = TIndexName("Ny");
    index.KeyUnique = Unique;
    index.KeyFields[0] = Field;
    cursor->AddSecondaryIndex(index);
    delete cursor;
    laps.Add(SecondsSince(start));
    State.PauseTiming();
    cursor = OpenExclusive(table);
    if (cursor->TotalRecordCount() != RecordCount) State.SkipWithError("records lost");
    cursor->DeleteIndex("Ny");
    delete cursor;
    State.ResumeTiming();
  }
  Note(State, Name, laps);
}

void BuildSQLite(benchmark::State& State, const char* Name, const char* Create) {
  TSQLiteTable& table = SQLiteTable();
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    table.Exec(Create);
    laps.Add(SecondsSince(start));
    State.PauseTiming();
    table.Exec("DROP INDEX ny");
    State.ResumeTiming();
  }
  Note(State, Name, laps);
}

void BM_IndexBuild_Integer_Morvat(benchmark::State& State) {
  BuildMorvat(State, "IndexBuild integer", 1, false);
}
BENCHMARK(BM_IndexBuild_Integer_Morvat)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IndexBuild_Integer_SQLite(benchmark::State& State) {
  BuildSQLite(State, "SQLite CREATE INDEX integer", "CREATE INDEX ny ON t (a)");
}
BENCHMARK(BM_IndexBuild_Integer_SQLite)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IndexBuild_UniqueString_Morvat(benchmark::State& State) {
  BuildMorvat(State, "IndexBuild unique string", 2, true);
}
BENCHMARK(BM_IndexBuild_UniqueString_Morvat)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IndexBuild_UniqueString_SQLite(benchmark::State& State) {
  BuildSQLite(State, "SQLite CREATE UNIQUE INDEX string", "CREATE UNIQUE INDEX ny ON t (b)");
}
BENCHMARK(BM_IndexBuild_UniqueString_SQLite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
