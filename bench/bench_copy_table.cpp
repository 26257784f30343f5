// A copy of a table of 1,000,000 records with its indexes and records,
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
#include "engine/base/byte_order.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/storage/data_file.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/table_manager.h"

namespace {

using namespace morvat;

constexpr std::int32_t RecordCount = 1'000'000;
constexpr std::int32_t CacheBytes = 64 * 1024 * 1024;

std::string NameOf(std::int32_t N) {
  return "Kunde " + std::to_string(static_cast<std::int64_t>(N) * 7919 % 1'000'003);
}
double AmountOf(std::int32_t N) {
  return N * 1.25;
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

    std::vector<TMORVATFieldDefinition> fields(3);
    const char* names[] = {"Nummer", "Navn", "Beloeb"};
    const TMORVATDataType types[] = {dtInteger, dtString, dtFloat};
    for (std::size_t i = 0; i < fields.size(); ++i) {
      fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
      fields[i].FieldName = names[i];
      fields[i].DataType = types[i];
    }
    fields[1].Length = 20;
    TMORVATNewTable definition;
    TMORVATIndexDefinition& primary = definition.IndexDefinitions[PrimaryIndexPos];
    primary.KeyUnique = true;
    primary.KeyFields[0] = 1;
    TMORVATIndexDefinition& byName = definition.IndexDefinitions[++definition.NumberOfIndexes];
    byName.IndexName = TIndexName("Navne");
    byName.KeyFields[0] = 2;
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
      StoreLE<std::int32_t>(bytes + fields[0].Offset + 1, n);
      const std::string name = NameOf(n);
      bytes[fields[1].Offset] = 1;
      std::memcpy(bytes + fields[1].Offset + 1, name.c_str(), name.size() + 1);
      bytes[fields[2].Offset] = 1;
      StoreLE<double>(bytes + fields[2].Offset + 1, AmountOf(n));
      record.SetID(n);
      record.SetIsDirty(true);
      data.IncRecordCount();
    }
    data.SetLastRecordID(RecordCount);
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
    std::remove(FileName.c_str());
    if (sqlite3_open(FileName.c_str(), &Db) != SQLITE_OK) std::abort();
    Exec("PRAGMA page_size = 4096");
    Exec("PRAGMA cache_size = -65536");
    Exec("PRAGMA synchronous = OFF");
    Exec("CREATE TABLE t (a INTEGER, b TEXT, c REAL)");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(Db, "INSERT INTO t (a, b, c) VALUES (?, ?, ?)", -1, &insert, nullptr) !=
        SQLITE_OK)
      std::abort();
    Exec("BEGIN");
    for (std::int32_t n = 1; n <= RecordCount; ++n) {
      const std::string name = NameOf(n);
      sqlite3_bind_int(insert, 1, n);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, AmountOf(n));
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    Exec("COMMIT");
    sqlite3_finalize(insert);
    Exec("CREATE UNIQUE INDEX nummer ON t (a)");
    Exec("CREATE INDEX navne ON t (b)");
  }
  ~TSQLiteTable() {
    sqlite3_close(Db);
    std::remove(FileName.c_str());
  }
  void Exec(const char* Sql) {
    if (sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }

  const std::string FileName = (std::filesystem::temp_directory_path() /
                                ("bench_copy_table_" + std::to_string(::getpid()) + ".db"))
                                   .string();
  sqlite3* Db = nullptr;
};

TSQLiteTable& SQLiteTable() {
  static TSQLiteTable table;
  return table;
}

void Report(benchmark::State& State) {
  State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations()) * RecordCount);
}

void BM_MorvatCopyTable(benchmark::State& State) {
  TMORVATCursor& source = *MorvatTable().Source;
  for (auto _ : State) {
    source.CopyTable("", "Kopi", /*CopyIndexes=*/true, /*SendProgress=*/false,
                     /*CopyData=*/true);
  }
  Report(State);
}
BENCHMARK(BM_MorvatCopyTable)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SQLiteInsertSelect(benchmark::State& State) {
  TSQLiteTable& table = SQLiteTable();
  for (auto _ : State) {
    State.PauseTiming();
    table.Exec("DROP TABLE IF EXISTS kopi");
    table.Exec("CREATE TABLE kopi (a INTEGER, b TEXT, c REAL)");
    table.Exec("CREATE UNIQUE INDEX kopi_nummer ON kopi (a)");
    table.Exec("CREATE INDEX kopi_navne ON kopi (b)");
    State.ResumeTiming();
    table.Exec("BEGIN");
    table.Exec("INSERT INTO kopi (a, b, c) SELECT a, b, c FROM t");
    table.Exec("COMMIT");
  }
  Report(State);
}
BENCHMARK(BM_SQLiteInsertSelect)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
