// Links: morvat_cursor SQLite::SQLite3
// A full scan of a table of 100,000 records reading three fields (an
// integer, a string of 20 and a float) of every record, beside SQLite
// scanning the same rows of a table of three columns. The cursor reads
// record by record with GetNextRecord into a caller's buffer and GetField
// from it, in the order of the automatic primary index (record IDs, as
// SQLite's rowid order) and in physical order; SQLite steps
// "SELECT a, b, c FROM t". Both run on files in a temporary folder with
// caches that hold the whole table (16 MiB), warmed by a scan before the
// timed ones; the cursor shares its table (no exclusive open), under lazy
// change detection. Each iteration is one whole scan; items are records. At
// the end the ratios, our time over SQLite's, are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_poster.h"
#include "bench/bench_times.h"
#include "bench/bench_warm_scan.h"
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

constexpr std::int32_t RecordCount = 100'000;
constexpr std::int32_t CacheBytes = 16 * 1024 * 1024;

const TBenchRatios Ratios("SQLite's", {{"Scan (primary index)", "SQLiteScan"},
                                       {"Scan (physical order)", "SQLiteScan"}});

std::string NameOf(std::int32_t N) {
  return BenchCustomerName(N, 100'003);
}

// The folder, the engine and the table Poster (Nummer integer, Navn
// string(20), Beloeb float; the automatic primary index), written through
// the table manager and indexed by the primary index rebuilder.
struct TMorvatTable {
  TMorvatTable() {
    // Caches that hold the whole table.
    GetEngineManager().SetMaxDataBufferSize(CacheBytes);
    GetEngineManager().SetMaxDataBufferCount(2 * RecordCount);
    GetEngineManager().SetMaxIndexBufferSize(CacheBytes);
    TMORVATDatabaseManager* database = Bench.Database;
    TMORVATTableManager* table = MakePoster(*database, {}, RecordCount, NameOf, BenchAmount);
    RebuildPrimaryIndex(*table);
    database->CloseTable(table, {});
  }

  TBenchDatabase Bench{"bench_cursor_scan"};
};

TMorvatTable& MorvatTable() {
  static TMorvatTable table;
  return table;
}

class TSQLiteTable {
 public:
  TSQLiteTable() {
    if (sqlite3_prepare_v2(Poster.Db, "SELECT a, b, c FROM t", -1, &Select, nullptr) != SQLITE_OK)
      std::abort();
  }
  ~TSQLiteTable() { sqlite3_finalize(Select); }

  TSQLitePoster Poster{"bench_cursor_scan", CacheBytes / 1024, RecordCount, NameOf, BenchAmount};
  sqlite3_stmt* Select = nullptr;
};

void ScanMorvat(benchmark::State& State, std::uint8_t IndexPos, const char* Name) {
  TMorvatTable& table = MorvatTable();
  auto* cursor = new TMORVATCursor(*table.Bench.Database);
  cursor->SetTableName("Poster");
  cursor->OpenCursor();
  cursor->SetIndexPos(IndexPos);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor->RecordSize()));
  char name[21];
  // The first scan fills the caches.
  WarmScan(*cursor);
  TimeLaps(State, Name, RecordCount, [&] {
    std::int64_t sum = 0;
    std::int32_t count = 0;
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == 0) {
      std::int32_t nummer = 0;
      double beloeb = 0;
      bool blank = false;
      cursor->GetField(1, record.data(), &nummer, blank);
      cursor->GetField(2, record.data(), name, blank);
      cursor->GetField(3, record.data(), &beloeb, blank);
      sum += nummer + name[0] + static_cast<std::int64_t>(beloeb);
      ++count;
    }
    if (count != RecordCount) State.SkipWithError("records missing");
    benchmark::DoNotOptimize(sum);
  });
  delete cursor;
}

void BM_Scan_Morvat_PrimaryIndex(benchmark::State& State) {
  ScanMorvat(State, PrimaryIndexPos, "Scan (primary index)");
}
BENCHMARK(BM_Scan_Morvat_PrimaryIndex)->Unit(benchmark::kMillisecond);

void BM_Scan_Morvat_PhysicalOrder(benchmark::State& State) {
  ScanMorvat(State, PhysicalOrderIndexPos, "Scan (physical order)");
}
BENCHMARK(BM_Scan_Morvat_PhysicalOrder)->Unit(benchmark::kMillisecond);

void BM_Scan_SQLite(benchmark::State& State) {
  TSQLiteTable db;
  // The first scan fills the cache.
  while (sqlite3_step(db.Select) == SQLITE_ROW) {
  }
  sqlite3_reset(db.Select);
  TimeLaps(State, "SQLiteScan", RecordCount, [&] {
    std::int64_t sum = 0;
    std::int32_t count = 0;
    while (sqlite3_step(db.Select) == SQLITE_ROW) {
      const std::int32_t a = sqlite3_column_int(db.Select, 0);
      const unsigned char* b = sqlite3_column_text(db.Select, 1);
      const double c = sqlite3_column_double(db.Select, 2);
      sum += a + b[0] + static_cast<std::int64_t>(c);
      ++count;
    }
    sqlite3_reset(db.Select);
    if (count != RecordCount) State.SkipWithError("rows missing");
    benchmark::DoNotOptimize(sum);
  });
}
BENCHMARK(BM_Scan_SQLite)->Unit(benchmark::kMillisecond);

}  // namespace
