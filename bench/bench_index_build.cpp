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
// A prime above the record count: n * 7919 mod it is a different number
// for every record.
constexpr std::int64_t Modulus = 1'000'003;

std::int32_t NummerOf(std::int32_t N) {
  return static_cast<std::int32_t>(N * 7919LL % 100'003);
}
std::string NameOf(std::int32_t N) {
  char name[32];
  std::snprintf(name, sizeof(name), "Kunde%015lld", static_cast<long long>(N * 7919LL % Modulus));
  return name;
}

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
    TMORVATDatabaseManager* database = Bench.Database;
    std::vector<TMORVATFieldDefinition> fields(2);
    fields[0] = {.FieldNum = 1, .FieldName = TFieldName("Nummer"), .DataType = dtInteger};
    fields[1] = {
        .FieldNum = 2, .FieldName = TFieldName("Navn"), .DataType = dtString, .Length = 20};
    TMORVATNewTable definition;
    TMORVATStructureVerifier("Poster", "Data")
        .VerifyTableStructure(0, false, false, definition.IndexDefinitions,
                              definition.NumberOfIndexes, fields, definition.NewBlobBlockSize,
                              definition.NewIndexPageSize, "", /*RenumberFields=*/true);
    definition.FieldDefinitions = fields;
    TMORVATTableManager* table = database->CreateTable("Poster", definition, false);
    TMORVATDataFile& data = table->DataFile();
    for (std::int32_t n = 1; n <= RecordCount; ++n) {
      TMORVATBufferPin pin;
      if (!table->GetRecord(nullptr, n, false, ReadAheadNone, pin))
        throw std::runtime_error("slot");
      auto& record = pin.As<TMORVATRecord>();
      std::uint8_t* bytes = record.Buffer();
      bytes[fields[0].Offset] = 1;
      StoreLE<std::int32_t>(bytes + fields[0].Offset + 1, NummerOf(n));
      const std::string name = NameOf(n);
      bytes[fields[1].Offset] = 1;
      std::memcpy(bytes + fields[1].Offset + 1, name.c_str(), name.size() + 1);
      record.SetID(n);
      record.SetIsDirty(true);
      data.IncRecordCount();
    }
    data.SetLastRecordID(RecordCount);
    RebuildPrimaryIndex(*table);
    database->CloseTable(table, {});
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
    Exec("CREATE TABLE t (a INTEGER, b TEXT)");
    sqlite3_stmt* insert = Prepare("INSERT INTO t (a, b) VALUES (?, ?)");
    Exec("BEGIN");
    for (std::int32_t n = 1; n <= RecordCount; ++n) {
      const std::string name = NameOf(n);
      sqlite3_bind_int(insert, 1, NummerOf(n));
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    Exec("COMMIT");
    sqlite3_finalize(insert);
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
