// Links: morvat_components SQLite::SQLite3
// A unique index on a string of 20 characters added to a table of 1,000,000
// records through the table component's AddIndex (the table closed: it opens
// its own exclusive cursor, builds the index, frees the cursor), beside the
// cursor's own AddSecondaryIndex on an exclusive cursor opened for it, and
// SQLite's CREATE UNIQUE INDEX on the same rows (the cursor's goal there is
// 2). Files in a temporary folder without flushes to the device, 64 MiB of
// cache for index pages. The index is dropped again between iterations
// (untimed). Each iteration is one build; items are records. At the end the
// ratios, the table's time over the cursor's and over SQLite's, are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/bench_components_folder.h"
#include "bench/bench_poster_table.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_times.h"
#include "engine/components/table_component.h"

namespace {

using namespace morvat;

constexpr std::int32_t RecordCount = 1'000'000;
constexpr std::int32_t CacheBytes = 64 * 1024 * 1024;

const TBenchRatios CursorRatio("the cursor's",
                               {{"AddIndex through the table", "AddSecondaryIndex of the cursor"}});
const TBenchRatios SQLiteRatio("SQLite's",
                               {{"AddIndex through the table", "SQLite CREATE UNIQUE INDEX"}});

struct TPosters {
  TPosters() {
    MakePosterTable(*Components.Database->Handle(), RecordCount, PosterNummer, PosterName);
    // One untimed build, so that every timed one finds the table's caches
    // filled.
    TMORVATCursor cursor(*Components.Database->Handle());
    cursor.SetTableName("Poster");
    cursor.SetExclusive(true);
    cursor.OpenCursor();
    TMORVATIndexDefinition index{};
    index.IndexName = TIndexName("Ny");
    index.KeyUnique = true;
    index.KeyFields[0] = 2;
    cursor.AddSecondaryIndex(index);
    cursor.DeleteIndex("Ny");
    cursor.CloseCursor(false);
  }
  TBenchComponents Components{"bench_table_add_index", 256 << 20, 2'000'000, CacheBytes};
};

TPosters& Posters() {
  static TPosters posters;
  return posters;
}

struct TSQLitePosters : TBenchSQLite {
  TSQLitePosters() : TBenchSQLite("bench_table_add_index", 64 * 1024) {
    FillPosterSQLite(*this, RecordCount, PosterNummer, PosterName);
  }
};

TSQLitePosters& SQLitePosters() {
  static TSQLitePosters posters;
  return posters;
}

std::unique_ptr<TMORVATCursor> OpenExclusive() {
  auto cursor = std::make_unique<TMORVATCursor>(*Posters().Components.Database->Handle());
  cursor->SetTableName("Poster");
  cursor->SetExclusive(true);
  cursor->OpenCursor();
  return cursor;
}

void DropIndex(benchmark::State& State) {
  std::unique_ptr<TMORVATCursor> cursor = OpenExclusive();
  if (cursor->TotalRecordCount() != RecordCount) State.SkipWithError("records lost");
  cursor->DeleteIndex("Ny");
  cursor->CloseCursor(false);
}

void BM_AddIndex_Table(benchmark::State& State) {
  Posters();
  TMORVATTable table(nullptr);
  table.SetDatabaseName(u"Data");
  table.SetTableName(u"Poster");
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    table.AddIndex(u"Ny", u"Navn", dataset::ixUnique);
    laps.Add(SecondsSince(start));
    State.PauseTiming();
    DropIndex(State);
    State.ResumeTiming();
  }
  BenchTimes().Note(State, "AddIndex through the table", laps, RecordCount);
}
BENCHMARK(BM_AddIndex_Table)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AddIndex_Cursor(benchmark::State& State) {
  Posters();
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<TMORVATCursor> cursor = OpenExclusive();
    TMORVATIndexDefinition index{};
    index.IndexName = TIndexName("Ny");
    index.KeyUnique = true;
    index.KeyFields[0] = 2;
    cursor->AddSecondaryIndex(index);
    cursor->CloseCursor(false);
    cursor.reset();
    laps.Add(SecondsSince(start));
    State.PauseTiming();
    DropIndex(State);
    State.ResumeTiming();
  }
  BenchTimes().Note(State, "AddSecondaryIndex of the cursor", laps, RecordCount);
}
BENCHMARK(BM_AddIndex_Cursor)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AddIndex_SQLite(benchmark::State& State) {
  TSQLitePosters& posters = SQLitePosters();
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    posters.Exec("CREATE UNIQUE INDEX ny ON t (b)");
    laps.Add(SecondsSince(start));
    State.PauseTiming();
    posters.Exec("DROP INDEX ny");
    State.ResumeTiming();
  }
  BenchTimes().Note(State, "SQLite CREATE UNIQUE INDEX", laps, RecordCount);
}
BENCHMARK(BM_AddIndex_SQLite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
