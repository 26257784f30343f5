// Links: morvat_cursor SQLite::SQLite3
// Alteration of a table of 1,000,000 records beside SQLite. The Poster table
// has a primary index on Nummer (integer) and a secondary index on Navn
// (string(20)). Timed: Nummer changed from an integer to a string of 12
// characters and back in turn (a full rebuild: every record converted into
// a new table whose files take the table's place, both indexes built again)
// against SQLite's CREATE TABLE, INSERT ... SELECT with CAST, DROP, ALTER
// TABLE ... RENAME and the two CREATE INDEX in one transaction. Both keep
// no backup, work in the same folder (the engine keeps its work table in the
// table's own directory) and flush none of the system's buffers (SQLite:
// synchronous OFF); caches of 64 MB on each side. Also timed: renaming Navn
// (a rewrite of the definitions) on the table of 1,000,000 records and on
// one of 1,000. At the end the ratio, our time over SQLite's, is printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_poster.h"
#include "bench/bench_times.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/table_manager.h"

namespace {

using namespace morvat;

constexpr std::int32_t RecordCount = 1'000'000;
constexpr std::int32_t CacheBytes = 64 * 1024 * 1024;

const TBenchRatios Ratios("SQLite's", {{"AlterIntegerToString", "SQLiteAlterIntegerToString"}});

std::string NameOf(std::int32_t N) {
  return BenchCustomerName(N, 1'000'003);
}

// The engine, its session and the database of the large table.
TBenchDatabase& Bench() {
  static TBenchDatabase bench("bench_alter_table");
  return bench;
}

// The engine's Poster of Count records with both indexes, closed, in a
// folder of its own.
struct TMorvatTable {
  explicit TMorvatTable(std::int32_t Count) {
    TBenchDatabase& bench = Bench();
    if (Count == RecordCount) {
      Database = bench.Database;
    } else {
      const std::string folder = (bench.Folder / "lille").string();
      std::filesystem::create_directories(folder);
      Database = bench.Session->OpenDatabase("Lille", folder, false, false);
    }
    TMORVATEngineManager& engine = GetEngineManager();
    engine.SetMaxDataBufferSize(CacheBytes / 8);
    engine.SetMaxDataBufferCount(2 * RecordCount);
    engine.SetMaxIndexBufferSize(CacheBytes - CacheBytes / 4);
    engine.SetMaxIndexBufferCount(RecordCount);
    engine.SetMaxBlobBufferSize(CacheBytes / 8);
    engine.SetTempTablesInDatabase(true);
    // Written without keys, then given its indexes by an alteration that
    // changes only them.
    TMORVATTableManager* table =
        MakePoster(*Database, TMORVATNewTable{}, Count, NameOf, BenchAmount);
    Database->CloseTable(table, {});
    Structure(false);
    TMORVATIndexDefinition primary{};
    primary.KeyUnique = true;
    primary.KeyFields[0] = 1;
    TMORVATIndexDefinition byName{};
    byName.IndexName = TIndexName("Navne");
    byName.KeyFields[0] = 2;
    New.IndexDefinitions[PrimaryIndexPos] = primary;
    New.IndexDefinitions[1] = byName;
    New.NumberOfIndexes = 1;
    Alter();
    Structure(true);
  }

  // The table's structure, with Change Nummer an integer or a string.
  void Structure(bool NummerText, bool Change = true) {
    TMORVATCursor cursor(*Database);
    cursor.SetTableName("Poster");
    cursor.SetExclusive(true);
    cursor.OpenCursor();
    Fields.clear();
    for (std::int32_t i = 1; i <= cursor.PhysicalFieldCount(); ++i)
      Fields.push_back(cursor.GetPhysicalFieldDefinitionByPos(i));
    New = {};
    New.NumberOfIndexes = cursor.IndexCount();
    for (std::size_t pos = 0; pos < IndexDefinitionSlots; ++pos)
      New.IndexDefinitions[pos] = cursor.GetIndexDefinition(static_cast<std::int32_t>(pos));
    New.NewLocaleID = cursor.LocaleID();
    New.NewIndexPageSize = cursor.IndexPageSize();
    New.NewBlobBlockSize = cursor.BlobBlockSize();
    New.SuppressBackups = true;
    cursor.CloseCursor(false);
    if (Change) {
      Fields[0].DataType = NummerText ? dtString : dtInteger;
      Fields[0].Length = NummerText ? 12 : 0;
    }
    New.FieldDefinitions = Fields;
  }
  void Alter() {
    auto* cursor = new TMORVATCursor(*Database);
    cursor->SetTableName("Poster");
    cursor->SetExclusive(true);
    cursor->AlterTable(New);
    delete cursor;
  }

  TMORVATDatabaseManager* Database = nullptr;
  std::vector<TMORVATFieldDefinition> Fields;
  TMORVATAlterTable New;
};

TMorvatTable& MorvatTable(std::int32_t Count) {
  static TMorvatTable large(RecordCount);
  if (Count == RecordCount) return large;
  static TMorvatTable small(1000);
  return small;
}

void Report(benchmark::State& State, std::int32_t Count) {
  State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations()) * Count);
}

void BM_MorvatAlterIntegerToString(benchmark::State& State) {
  TMorvatTable& table = MorvatTable(RecordCount);
  bool text = true;
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    table.Alter();
    laps.Add(SecondsSince(start));
    State.PauseTiming();
    text = !text;
    table.Structure(text);
    State.ResumeTiming();
  }
  BenchTimes().Note(State, "AlterIntegerToString", laps, RecordCount);
}
BENCHMARK(BM_MorvatAlterIntegerToString)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SQLiteAlterIntegerToString(benchmark::State& State) {
  TSQLitePoster poster{"bench_alter_table", CacheBytes / 1024, RecordCount, NameOf, BenchAmount};
  poster.Exec("CREATE UNIQUE INDEX nummer ON t (a)");
  poster.Exec("CREATE INDEX navne ON t (b)");
  bool text = true;
  TimeLaps(State, "SQLiteAlterIntegerToString", RecordCount, [&] {
    poster.Exec("BEGIN");
    poster.Exec(text ? "CREATE TABLE n (a TEXT, b TEXT, c REAL)"
                     : "CREATE TABLE n (a INTEGER, b TEXT, c REAL)");
    poster.Exec(text ? "INSERT INTO n (a, b, c) SELECT CAST(a AS TEXT), b, c FROM t"
                     : "INSERT INTO n (a, b, c) SELECT CAST(a AS INTEGER), b, c FROM t");
    poster.Exec("DROP TABLE t");
    poster.Exec("ALTER TABLE n RENAME TO t");
    poster.Exec("CREATE UNIQUE INDEX nummer ON t (a)");
    poster.Exec("CREATE INDEX navne ON t (b)");
    poster.Exec("COMMIT");
    text = !text;
  });
}
BENCHMARK(BM_SQLiteAlterIntegerToString)->Unit(benchmark::kMillisecond)->Iterations(2);

// Navn renamed and back: the definitions and header rewritten.
void RenameField(benchmark::State& State, std::int32_t Count) {
  TMorvatTable& table = MorvatTable(Count);
  table.Structure(false, /*Change=*/false);
  bool renamed = false;
  for (auto _ : State) {
    renamed = !renamed;
    table.Fields[1].FieldName = TFieldName(renamed ? "Titel" : "Navn");
    table.New.FieldDefinitions = table.Fields;
    table.Alter();
  }
  Report(State, 1);
}
void BM_MorvatRenameField1000000(benchmark::State& State) {
  RenameField(State, RecordCount);
}
BENCHMARK(BM_MorvatRenameField1000000)->Unit(benchmark::kMillisecond);
void BM_MorvatRenameField1000(benchmark::State& State) {
  RenameField(State, 1000);
}
BENCHMARK(BM_MorvatRenameField1000)->Unit(benchmark::kMillisecond);

}  // namespace
