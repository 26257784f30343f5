// Links: morvat_cursor SQLite::SQLite3
// Optimize of a table of 250,000 records after every third was deleted,
// beside SQLite's VACUUM after the same deletions. The table: Nummer integer
// (unique primary index), Navn string(20) (index Navne), Beloeb float, Dato
// integer, Note BLOB, one record in ten with a Note of 4 KB; SQLite's table
// t (a INTEGER, b TEXT, c REAL, d INTEGER, e BLOB) with a unique index on a
// and an index on b. Timed: the cursor's OptimizeTable in the order of its
// primary index with backups suppressed, from the call to its return (the
// new files flushed and closed); SQLite's VACUUM. The tables as they were
// before are put back between iterations, untimed. Neither flushes the
// system's buffers (SQLite: synchronous OFF). Caches: 64 MB on each side (the
// engine's data, index and BLOB caches of the old and the new table
// together, SQLite's page cache); beside them the optimize holds at most
// 16 MB of keys, which it adds in key order. At the end the ratio, our time
// over SQLite's, is printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_poster.h"
#include "bench/bench_times.h"
#include "engine/base/byte_order.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"

namespace {

using namespace morvat;

constexpr std::int32_t RecordCount = 250'000;
constexpr std::int32_t LiveCount = RecordCount - RecordCount / 3;
constexpr std::int32_t CacheBytes = 64 * 1024 * 1024;
constexpr std::size_t NoteSize = 4096;

std::string NameOf(std::int32_t N) {
  return BenchCustomerName(N, 1'000'003);
}
std::vector<std::uint8_t> NoteOf(std::int32_t N) {
  std::vector<std::uint8_t> note(NoteSize);
  for (std::size_t i = 0; i < NoteSize; ++i)
    note[i] = static_cast<std::uint8_t>(N * 31 + i * 7);
  return note;
}

void PrintSettings() {
  static bool printed = false;
  if (printed) return;
  printed = true;
  std::printf(
      "records %d, every third deleted, one in ten with a BLOB of %zu bytes; caches %d MB on "
      "each side; no flushes of the system's buffers (SQLite: synchronous OFF, page size "
      "4096)\n",
      RecordCount, NoteSize, CacheBytes / (1024 * 1024));
}

struct TMorvatTable {
  TMorvatTable() {
    TMORVATEngineManager& engine = GetEngineManager();
    // The old and the new table each hold half, 64 MB in all, most of it
    // for the indexes: records are read in runs and appended straight to
    // the new file.
    engine.SetMaxDataBufferSize(CacheBytes / 64);
    engine.SetMaxDataBufferCount(2 * RecordCount);
    engine.SetMaxIndexBufferSize(CacheBytes / 2 - CacheBytes / 64 - CacheBytes / 16);
    engine.SetMaxIndexBufferCount(RecordCount);
    engine.SetMaxBlobBufferSize(CacheBytes / 16);

    const std::vector<TMORVATFieldDefinition> fields = BenchFields({{"Nummer", dtInteger},
                                                                    {"Navn", dtString},
                                                                    {"Beloeb", dtFloat},
                                                                    {"Dato", dtInteger},
                                                                    {"Note", dtBlob}});
    TMORVATNewTable definition;
    definition.FieldDefinitions = fields;
    AddPosterIndexes(definition);

    TMORVATCursor cursor(*Bench.Database);
    cursor.SetTableName("Poster");
    cursor.SetExclusive(true);
    cursor.CreateTable(definition, {.LeaveOpen = true});
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    for (std::int32_t n = 1; n <= RecordCount; ++n) {
      cursor.InitRecord(record.data());
      const std::string name = NameOf(n);
      const double amount = n * 1.25;
      const std::int32_t date = 730000 + n % 3650;
      cursor.PutField(1, record.data(), &n);
      cursor.PutField(2, record.data(), name.c_str());
      cursor.PutField(3, record.data(), &amount);
      cursor.PutField(4, record.data(), &date);
      if (n % 10 == 0) {
        const std::vector<std::uint8_t> note = NoteOf(n);
        cursor.OpenBlob(5, record.data(), BlobOpenWrite);
        cursor.PutBlob(5, record.data(), 0, note.data(), static_cast<std::int32_t>(note.size()));
      }
      cursor.AppendRecord(record.data(), false, true, false, false, false);
      if (n % 10 == 0) cursor.FreeBlob(5, record.data());
    }
    cursor.SetIndexPos(PhysicalOrderIndexPos);
    cursor.SetToBegin();
    for (std::int32_t n = 1; cursor.GetNextRecord(nullptr) == 0; ++n) {
      if (n % 3 != 0) continue;
      cursor.GetCurrentRecord(record.data());
      cursor.DeleteRecord(record.data(), false);
    }
    if (cursor.TotalRecordCount() != LiveCount) std::abort();
    cursor.CloseCursor(false);
    for (const char* extension : {".dat", ".idx", ".blb"})
      std::filesystem::copy_file(File(extension), Saved(extension));
  }
  std::filesystem::path File(const char* Extension) const {
    return Bench.Folder / (std::string("Poster") + Extension);
  }
  std::filesystem::path Saved(const char* Extension) const {
    return Bench.Folder / (std::string("Saved") + Extension);
  }
  // The table as it was before its optimize.
  void PutBack() {
    for (const char* extension : {".dat", ".idx", ".blb"}) {
      std::filesystem::remove(File(extension));
      std::filesystem::copy_file(Saved(extension), File(extension));
    }
  }

  TBenchDatabase Bench{"bench_optimize"};
};

TMorvatTable& MorvatTable() {
  static TMorvatTable table;
  return table;
}

struct TSQLiteTable {
  TSQLiteTable()
      : FileName((std::filesystem::temp_directory_path() /
                  ("bench_optimize_" + std::to_string(::getpid()) + ".db"))
                     .string()),
        SavedName(FileName + ".saved") {
    std::remove(FileName.c_str());
    Open();
    Exec("CREATE TABLE t (a INTEGER, b TEXT, c REAL, d INTEGER, e BLOB)");
    Exec("CREATE UNIQUE INDEX nummer ON t (a)");
    Exec("CREATE INDEX navne ON t (b)");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(Db, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr) !=
        SQLITE_OK)
      std::abort();
    Exec("BEGIN");
    for (std::int32_t n = 1; n <= RecordCount; ++n) {
      const std::string name = NameOf(n);
      sqlite3_bind_int(insert, 1, n);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, n * 1.25);
      sqlite3_bind_int(insert, 4, 730000 + n % 3650);
      if (n % 10 == 0) {
        const std::vector<std::uint8_t> note = NoteOf(n);
        sqlite3_bind_blob(insert, 5, note.data(), static_cast<int>(note.size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(insert, 5);
      }
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    Exec("COMMIT");
    sqlite3_finalize(insert);
    Exec("DELETE FROM t WHERE a % 3 = 0");
    sqlite3_close(Db);
    std::filesystem::copy_file(FileName, SavedName);
    Open();
  }
  ~TSQLiteTable() {
    sqlite3_close(Db);
    std::remove(FileName.c_str());
    std::remove(SavedName.c_str());
  }
  void Open() {
    if (sqlite3_open(FileName.c_str(), &Db) != SQLITE_OK) std::abort();
    Exec("PRAGMA page_size = 4096");
    Exec(("PRAGMA cache_size = -" + std::to_string(CacheBytes / 1024)).c_str());
    Exec("PRAGMA synchronous = OFF");
  }
  void PutBack() {
    sqlite3_close(Db);
    std::filesystem::remove(FileName);
    std::filesystem::copy_file(SavedName, FileName);
    Open();
  }
  void Exec(const char* Sql) {
    if (sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }

  const std::string FileName;
  const std::string SavedName;
  sqlite3* Db = nullptr;
};

TSQLiteTable& SQLiteTable() {
  static TSQLiteTable table;
  return table;
}

const TBenchRatios Ratios("SQLite's", {{"OptimizeTable", "SQLiteVacuum"}});

void BM_MorvatOptimizeTable(benchmark::State& State) {
  PrintSettings();
  TMorvatTable& table = MorvatTable();
  TMORVATCursor cursor(*table.Bench.Database);
  cursor.SetTableName("Poster");
  cursor.SetExclusive(true);
  TimeLaps(
      State, "OptimizeTable", LiveCount, [&] { table.PutBack(); },
      [&] {
        if (cursor.OptimizeTable("", /*SuppressBackups=*/true, /*SendProgress=*/false) != LiveCount)
          std::abort();
      });
}
BENCHMARK(BM_MorvatOptimizeTable)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SQLiteVacuum(benchmark::State& State) {
  PrintSettings();
  TSQLiteTable& table = SQLiteTable();
  TimeLaps(
      State, "SQLiteVacuum", LiveCount, [&] { table.PutBack(); }, [&] { table.Exec("VACUUM"); });
}
BENCHMARK(BM_SQLiteVacuum)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
