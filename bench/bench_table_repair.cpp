// Links: morvat_cursor SQLite::SQLite3
// Verification and repair of a table of 250,000 records (five fields:
// Nummer integer, Navn string(20), Beloeb float, Gruppe integer and a BLOB
// Data; the automatic primary index and the indexes Navne and Grupper; one
// record in ten with a 4 KB BLOB in the default 512-byte blocks), beside
// SQLite on the same rows in a table of five columns with two indexes.
// The verification stands beside PRAGMA integrity_check, the repair with a
// forced index rebuild (which also walks every BLOB chain) beside
// integrity_check followed by REINDEX. Both sides get the same cache memory
// (64 MiB: the engine's data, index and BLOB caches 64 MiB each at most,
// SQLite's page cache 64 MiB); the settings are printed in each label.
// Files lie in a temporary folder. Each iteration is one whole run; items
// are records. BENCH_RECORDS in the environment sets another record count
// (a quick look). At the end the ratios, our time over SQLite's, are
// printed.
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
#include "bench/bench_sqlite.h"
#include "bench/bench_times.h"
#include "engine/base/byte_order.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/table_manager.h"

namespace {

using namespace morvat;

const std::int32_t RecordCount =
    std::getenv("BENCH_RECORDS") != nullptr ? std::atoi(std::getenv("BENCH_RECORDS")) : 250'000;
constexpr std::int32_t BlobEvery = 10;
constexpr std::int32_t BlobBytes = 4096;
constexpr std::int32_t CacheBytes = 64 * 1024 * 1024;

std::string NameOf(std::int32_t N) {
  return BenchCustomerName(N, 1'000'003);
}
std::int32_t GroupOf(std::int32_t N) {
  return N % 997;
}
std::vector<std::uint8_t> BlobOf(std::int32_t N) {
  std::vector<std::uint8_t> bytes(BlobBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(N + i * 31);
  return bytes;
}

TMORVATIndexDefinition IndexOn(const char* Name, std::int16_t Field) {
  TMORVATIndexDefinition index{};
  index.IndexName = TIndexName(Name);
  index.KeyFields[0] = Field;
  return index;
}

// The table Poster, its records and BLOB chains written slot by slot and
// block by block, its indexes built by a repair.
struct TMorvatTable {
  TMorvatTable() {
    TMORVATEngineManager& engine = GetEngineManager();
    engine.SetMaxDataBufferSize(CacheBytes);
    engine.SetMaxDataBufferCount(CacheBytes / 64);
    engine.SetMaxIndexBufferSize(CacheBytes);
    engine.SetMaxIndexBufferCount(CacheBytes / 1024);
    engine.SetMaxBlobBufferSize(CacheBytes);
    engine.SetMaxBlobBufferCount(CacheBytes / 512);
    TMORVATDatabaseManager* database = Bench.Database;

    std::vector<TMORVATFieldDefinition> fields(5);
    const char* names[] = {"Nummer", "Navn", "Beloeb", "Gruppe", "Data"};
    const TMORVATDataType types[] = {dtInteger, dtString, dtFloat, dtInteger, dtBlob};
    for (std::size_t i = 0; i < fields.size(); ++i) {
      fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
      fields[i].FieldName = names[i];
      fields[i].DataType = types[i];
    }
    fields[1].Length = 20;
    TMORVATNewTable definition;
    definition.IndexDefinitions[1] = IndexOn("Navne", 2);
    definition.IndexDefinitions[2] = IndexOn("Grupper", 4);
    definition.NumberOfIndexes = 2;
    TMORVATStructureVerifier("Poster", "Data")
        .VerifyTableStructure(0, false, false, definition.IndexDefinitions,
                              definition.NumberOfIndexes, fields, definition.NewBlobBlockSize,
                              definition.NewIndexPageSize, "", /*RenumberFields=*/true);
    definition.FieldDefinitions = fields;
    TMORVATTableManager* table = database->CreateTable("Poster", definition, false);
    TMORVATDataFile& data = table->DataFile();
    const std::int32_t area = table->BlobFile().BufferSize();
    std::int32_t next_block = 1;
    for (std::int32_t n = 1; n <= RecordCount; ++n) {
      TMORVATBufferPin pin;
      if (!table->GetRecord(nullptr, n, false, ReadAheadNone, pin))
        throw std::runtime_error("slot");
      auto& record = pin.As<TMORVATRecord>();
      std::uint8_t* bytes = record.Buffer();
      const auto put = [&](std::size_t Field, const void* Value, std::size_t Size) {
        bytes[fields[Field].Offset] = 1;
        std::memcpy(bytes + fields[Field].Offset + 1, Value, Size);
      };
      const std::string name = NameOf(n);
      const double amount = BenchAmount(n);
      const std::int32_t group = GroupOf(n);
      put(0, &n, 4);
      put(1, name.c_str(), name.size() + 1);
      put(2, &amount, 8);
      put(3, &group, 4);
      if (n % BlobEvery == 0) {
        const std::vector<std::uint8_t> blob = BlobOf(n);
        const std::int32_t signature = data.NextBlobSignature();
        const std::int32_t first = next_block;
        for (std::int32_t done = 0; done < BlobBytes;) {
          TMORVATBufferPin block_pin;
          if (!table->GetBlock(nullptr, next_block, false, ReadAheadNone, block_pin))
            throw std::runtime_error("block");
          auto& block = block_pin.As<TMORVATBlock>();
          const std::int32_t length = std::min(area, BlobBytes - done);
          block.SetPrevNumber(next_block == first ? 0 : next_block - 1);
          block.SetNextNumber(done + length < BlobBytes ? next_block + 1 : 0);
          block.SetSignature(signature);
          block.SetTotalLength(BlobBytes);
          block.PutBlockData(0, length, blob.data() + done);
          done += length;
          ++next_block;
        }
        bytes[fields[4].Offset] = 1;
        StoreLE<std::int32_t>(bytes + fields[4].Offset + 1, first);
        StoreLE<std::int32_t>(bytes + fields[4].Offset + 5, signature);
      }
      record.SetID(n);
      record.SetIsDirty(true);
      data.IncRecordCount();
    }
    data.SetLastRecordID(RecordCount);
    database->CloseTable(table, {});
    // The first repair stores the records' hashes and builds the indexes.
    Repair(/*VerifyOnly=*/false, /*Force=*/true, /*Quiet=*/true);
    if (!Repair(/*VerifyOnly=*/true, /*Force=*/false)) throw std::runtime_error("index build");
  }

  bool Repair(bool VerifyOnly, bool Force, bool Quiet = false) {
    TMORVATCursor cursor(*Bench.Database);
    cursor.SetTableName("Poster");
    cursor.SetExclusive(true);
    std::vector<std::string> lines;
    cursor.OnLog = [&lines](const std::string& Line) { lines.push_back(Line); };
    const bool valid = cursor.RepairTable(VerifyOnly, false, false, false, Force);
    if (!valid && !Quiet) {
      for (const std::string& line : lines)
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    return valid;
  }

  TBenchDatabase Bench{"bench_table_repair"};
};

TMorvatTable& MorvatTable() {
  static TMorvatTable table;
  return table;
}

class TSQLiteTable : public TBenchSQLite {
 public:
  TSQLiteTable() : TBenchSQLite("bench_table_repair", 64 * 1024) {
    Exec("PRAGMA journal_mode = OFF");
    Exec("CREATE TABLE t (a INTEGER, b TEXT, c REAL, d INTEGER, e BLOB)");
    sqlite3_stmt* insert = Prepare("INSERT INTO t (a, b, c, d, e) VALUES (?, ?, ?, ?, ?)");
    Exec("BEGIN");
    for (std::int32_t n = 1; n <= RecordCount; ++n) {
      const std::string name = NameOf(n);
      sqlite3_bind_int(insert, 1, n);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, BenchAmount(n));
      sqlite3_bind_int(insert, 4, GroupOf(n));
      if (n % BlobEvery == 0) {
        const std::vector<std::uint8_t> blob = BlobOf(n);
        sqlite3_bind_blob(insert, 5, blob.data(), BlobBytes, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(insert, 5);
      }
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    Exec("COMMIT");
    sqlite3_finalize(insert);
    Exec("CREATE INDEX tb ON t (b)");
    Exec("CREATE INDEX td ON t (d)");
  }
  // True when integrity_check answers "ok".
  bool IntegrityCheck() {
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(Db, "PRAGMA integrity_check", -1, &check, nullptr) != SQLITE_OK)
      std::abort();
    bool ok = sqlite3_step(check) == SQLITE_ROW &&
              std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok") == 0;
    sqlite3_finalize(check);
    return ok;
  }
};

TSQLiteTable& SQLiteTable() {
  static TSQLiteTable table;
  return table;
}

const TBenchRatios Ratios("SQLite's",
                          {{"Verify", "SQLite integrity_check"},
                           {"RepairForcedRebuild", "SQLite integrity_check and REINDEX"}});

// Times Run once per iteration under Name, the settings in the label.
template <typename TRun>
void TimeRuns(benchmark::State& State, const char* Name, const char* Settings, TRun&& Run) {
  TimeLaps(State, Name, RecordCount, Run);
  State.SetLabel(Settings);
}

const char* const MorvatSettings = "caches: data, index, BLOB 64 MiB each at most";
const char* const SQLiteSettings = "cache_size -65536 (64 MiB), page_size 4096";

void BM_Verify_Morvat(benchmark::State& State) {
  TMorvatTable& table = MorvatTable();
  table.Repair(true, false);  // warms the caches
  TimeRuns(State, "Verify", MorvatSettings, [&] {
    if (!table.Repair(true, false)) State.SkipWithError("not valid");
  });
}
BENCHMARK(BM_Verify_Morvat)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Verify_SQLiteIntegrityCheck(benchmark::State& State) {
  TSQLiteTable& db = SQLiteTable();
  db.IntegrityCheck();
  TimeRuns(State, "SQLite integrity_check", SQLiteSettings, [&] {
    if (!db.IntegrityCheck()) State.SkipWithError("not ok");
  });
}
BENCHMARK(BM_Verify_SQLiteIntegrityCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RepairForcedRebuild_Morvat(benchmark::State& State) {
  TMorvatTable& table = MorvatTable();
  TimeRuns(State, "RepairForcedRebuild", MorvatSettings, [&] {
    if (!table.Repair(false, true)) State.SkipWithError("not valid");
  });
}
BENCHMARK(BM_RepairForcedRebuild_Morvat)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RepairForcedRebuild_SQLiteIntegrityCheckReindex(benchmark::State& State) {
  TSQLiteTable& db = SQLiteTable();
  TimeRuns(State, "SQLite integrity_check and REINDEX", SQLiteSettings, [&] {
    if (!db.IntegrityCheck()) State.SkipWithError("not ok");
    db.Exec("REINDEX t");
  });
}
BENCHMARK(BM_RepairForcedRebuild_SQLiteIntegrityCheckReindex)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
