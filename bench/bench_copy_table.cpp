// Links: morvat_cursor SQLite::SQLite3
// A copy of a table of 250,000 records with its indexes and records,
// beside SQLite: the cursor's CopyTable with CopyIndexes and CopyData of a
// table with a primary index on Nummer and a secondary index on Navn, against
// SQLite's INSERT INTO ... SELECT with an explicit column list (so that it
// encodes every row, as a copy through its rows must) into an empty table
// with the same indexes (a rowid table, as the data file is, with a unique
// index on the number and an index on the name), in one transaction. Timed: the copy and the
// target's flush and close (SQLite: BEGIN to COMMIT); the target is dropped
// between iterations, untimed for SQLite (the engine's copy replaces its
// target itself). Neither flushes the system's buffers (SQLite: synchronous
// OFF). Caches: 64 MB in all on each side: the engine's data, index and BLOB
// caches of source and target together, SQLite's page cache. Beside its
// caches the copy holds at most 16 MB of keys, which it adds in key order.
// At the end the ratio, our time over SQLite's, is printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_poster.h"
#include "bench/bench_times.h"
#include "bench/bench_warm_scan.h"
#include "engine/base/byte_order.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/storage/data_file.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/table_manager.h"

namespace {

using namespace morvat;

constexpr std::int32_t RecordCount = 250'000;
constexpr std::int32_t CacheBytes = 64 * 1024 * 1024;

std::string NameOf(std::int32_t N) {
  return BenchCustomerName(N, 1'000'003);
}

// Poster: Nummer integer (primary index), Navn string(20) (index Navne),
// Beloeb float.
struct TMorvatTable {
  TMorvatTable() {
    TMORVATEngineManager& engine = GetEngineManager();
    // Source and target each hold half, 64 MB in all, nearly all of it for
    // the indexes: the copy reads the source's records in runs and writes
    // the target's straight to its file, while the keys go in at random
    // places of the target's indexes.
    engine.SetMaxDataBufferSize(CacheBytes / 64);
    engine.SetMaxDataBufferCount(2 * RecordCount);
    engine.SetMaxIndexBufferSize(CacheBytes / 2 - CacheBytes / 32);
    engine.SetMaxIndexBufferCount(RecordCount);
    engine.SetMaxBlobBufferSize(CacheBytes / 64);
    TMORVATDatabaseManager* database = Bench.Database;
    TMORVATNewTable definition;
    AddPosterIndexes(definition);
    TMORVATTableManager* table =
        MakePoster(*database, definition, RecordCount, NameOf, BenchAmount);
    database->CloseTable(table, {});

    // The keys of both indexes, added through a cursor's tree.
    auto* cursor = new TMORVATCursor(*database);
    cursor->SetTableName("Poster");
    cursor->SetExclusive(true);
    cursor->SetRepairing(true);
    cursor->OpenCursor();
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor->RecordSize()));
    std::vector<std::uint8_t> key(MaxKeyBufferSize);
    for (const std::uint8_t pos : {PrimaryIndexPos, std::uint8_t{1}}) {
      cursor->SwitchIndex(pos);
      for (std::int32_t n = 1; n <= RecordCount; ++n) {
        cursor->ReadRecordIntoBuffer(n, record.data());
        cursor->GetKeyValues(record.data(), key.data());
        cursor->Tree().AddKey(key.data(), static_cast<std::uint32_t>(n));
      }
    }
    delete cursor;
    Source = new TMORVATCursor(*database);
    Source->SetTableName("Poster");
    Source->OpenCursor();
  }

  TBenchDatabase Bench{"bench_copy_table"};
  TMORVATCursor* Source = nullptr;
};

TMorvatTable& MorvatTable() {
  static TMorvatTable table;
  return table;
}

struct TSQLiteTable {
  TSQLiteTable() {
    Poster.Exec("CREATE UNIQUE INDEX nummer ON t (a)");
    Poster.Exec("CREATE INDEX navne ON t (b)");
  }
  void Exec(const char* Sql) { Poster.Exec(Sql); }

  TSQLitePoster Poster{"bench_copy_table", CacheBytes / 1024, RecordCount, NameOf, BenchAmount};
};

TSQLiteTable& SQLiteTable() {
  static TSQLiteTable table;
  return table;
}

const TBenchRatios Ratios("SQLite's", {{"CopyTable", "SQLiteInsertSelect"}});

// The copy holds every record once in each index, in key order.
void CheckCopy() {
  auto* copy = new TMORVATCursor(*MorvatTable().Bench.Database);
  copy->SetTableName("Kopi");
  copy->OpenCursor();
  for (const std::uint8_t pos : {PrimaryIndexPos, std::uint8_t{1}}) {
    const TWarmReads inRuns(*copy);
    copy->SetIndexPos(pos);
    copy->SetToBegin();
    std::vector<std::uint8_t> previous;
    std::vector<std::uint8_t> key(copy->KeySize());
    std::int32_t count = 0;
    while (copy->GetNextRecord(nullptr) == 0) {
      copy->GetKeyValues(copy->CurrentRecord(), key.data());
      if (!previous.empty() && copy->CompareKeys(previous.data(), key.data(), copy->KeySize()) > 0)
        std::abort();
      previous = key;
      ++count;
    }
    if (count != RecordCount) std::abort();
  }
  delete copy;
}

void BM_MorvatCopyTable(benchmark::State& State) {
  TMORVATCursor& source = *MorvatTable().Source;
  TimeLaps(State, "CopyTable", RecordCount, [&] {
    source.CopyTable("", "Kopi", /*CopyIndexes=*/true, /*SendProgress=*/false,
                     /*CopyData=*/true);
  });
  CheckCopy();
}
BENCHMARK(BM_MorvatCopyTable)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SQLiteInsertSelect(benchmark::State& State) {
  TSQLiteTable& table = SQLiteTable();
  TimeLaps(
      State, "SQLiteInsertSelect", RecordCount,
      [&] {
        table.Exec("DROP TABLE IF EXISTS kopi");
        table.Exec("CREATE TABLE kopi (a INTEGER, b TEXT, c REAL)");
        table.Exec("CREATE UNIQUE INDEX kopi_nummer ON kopi (a)");
        table.Exec("CREATE INDEX kopi_navne ON kopi (b)");
      },
      [&] {
        table.Exec("BEGIN");
        table.Exec("INSERT INTO kopi (a, b, c) SELECT a, b, c FROM t");
        table.Exec("COMMIT");
      });
}
BENCHMARK(BM_SQLiteInsertSelect)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
