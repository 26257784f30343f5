// Links: morvat_cursor SQLite::SQLite3
// Filters over a table of 250,000 records, beside SQLite selecting the
// same rows of a table of the same columns: an equality filter on an indexed
// field that passes 1 % of the records (answered from the index's keys),
// read in physical order, against SQLite's SELECT through an index on the
// column; and the same condition on a field without an index (tested record
// by record over every record), against SQLite's SELECT that scans the
// table. Each iteration adds and activates the filter (SQLite: prepares the
// statement), reads three fields of every passing record, and drops the
// filter; items are the records passed. Both run on files in a temporary
// folder with caches that hold the whole table, warmed before the timed
// runs; the cursor shares its table (no exclusive open), under lazy change
// detection. At the end the ratios, our time over SQLite's, are printed.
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
#include "bench/bench_sqlite.h"
#include "bench/bench_warm_scan.h"
#include "engine/base/byte_order.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/primary_index_rebuild.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/storage/data_file.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/table_manager.h"

namespace {

using namespace morvat;

constexpr std::int32_t RecordCount = 250'000;
constexpr std::int32_t Selected = RecordCount / 100;
constexpr std::int32_t CacheBytes = 256 * 1024 * 1024;

const TBenchRatios Ratios("SQLite's", {{"Filter IndexedEquality", "SQLite IndexedEquality"},
                                       {"Filter RecordByRecord", "SQLite RecordByRecord"}});

std::string NameOf(std::int32_t N) {
  return BenchCustomerName(N, 100'003);
}
// The group of a record, 0 .. 99, spread over the table.
std::int32_t GroupOf(std::int32_t N) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(N) * 7919 % 100);
}

// Poster: Nummer integer, Navn string(20), Beloeb float, Gruppe integer
// (index ByGruppe), Klasse integer (no index, the same values as Gruppe).
struct TMorvatTable {
  TMorvatTable() {
    TMORVATEngineManager& engine = GetEngineManager();
    engine.SetMaxDataBufferSize(CacheBytes);
    engine.SetMaxDataBufferCount(2 * RecordCount);
    engine.SetMaxIndexBufferSize(CacheBytes / 4);
    engine.SetMaxIndexBufferCount(RecordCount);
    TMORVATDatabaseManager* database = Bench.Database;

    std::vector<TMORVATFieldDefinition> fields(5);
    const char* names[] = {"Nummer", "Navn", "Beloeb", "Gruppe", "Klasse"};
    const TMORVATDataType types[] = {dtInteger, dtString, dtFloat, dtInteger, dtInteger};
    for (std::size_t i = 0; i < fields.size(); ++i) {
      fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
      fields[i].FieldName = names[i];
      fields[i].DataType = types[i];
    }
    fields[1].Length = 20;
    TMORVATNewTable definition;
    TMORVATIndexDefinition& byGroup = definition.IndexDefinitions[++definition.NumberOfIndexes];
    byGroup.IndexName = TIndexName("ByGruppe");
    byGroup.KeyFields[0] = 4;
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
      const auto put = [&](std::size_t Field, auto Value) {
        bytes[fields[Field].Offset] = 1;
        StoreLE<decltype(Value)>(bytes + fields[Field].Offset + 1, Value);
      };
      put(0, n);
      const std::string name = NameOf(n);
      bytes[fields[1].Offset] = 1;
      std::memcpy(bytes + fields[1].Offset + 1, name.c_str(), name.size() + 1);
      put(2, BenchAmount(n));
      put(3, GroupOf(n));
      put(4, GroupOf(n));
      record.SetID(n);
      record.SetIsDirty(true);
      data.IncRecordCount();
    }
    data.SetLastRecordID(RecordCount);
    RebuildPrimaryIndex(*table);
    database->CloseTable(table, {});

    // The keys of ByGruppe, added through a cursor's tree.
    auto* cursor = new TMORVATCursor(*database);
    cursor->SetTableName("Poster");
    cursor->SetExclusive(true);
    cursor->OpenCursor();
    cursor->SwitchIndex(1);
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor->RecordSize()));
    std::vector<std::uint8_t> key(MaxKeyBufferSize);
    for (std::int32_t n = 1; n <= RecordCount; ++n) {
      cursor->ReadRecordIntoBuffer(n, record.data());
      cursor->GetKeyValues(record.data(), key.data());
      cursor->Tree().AddKey(key.data(), static_cast<std::uint32_t>(n));
    }
    cursor->SwitchIndex(PrimaryIndexPos);
    delete cursor;

    // Kept open to the end, its caches filled by one scan, so that every
    // benchmark reads the table warm without reading it from the files again.
    Holder = std::make_unique<TMORVATCursor>(*database);
    Holder->SetTableName("Poster");
    Holder->OpenCursor();
    WarmScan(*Holder);
  }
  ~TMorvatTable() { Holder->CloseCursor(false); }

  TBenchDatabase Bench{"bench_filters"};
  std::unique_ptr<TMORVATCursor> Holder;
};

TMorvatTable& MorvatTable() {
  static TMorvatTable table;
  return table;
}

struct TSQLiteTable : public TBenchSQLite {
  TSQLiteTable() : TBenchSQLite("bench_filters", 256 * 1024) {
    Exec("CREATE TABLE t (a INTEGER, b TEXT, c REAL, g INTEGER, k INTEGER)");
    sqlite3_stmt* insert = Prepare("INSERT INTO t (a, b, c, g, k) VALUES (?, ?, ?, ?, ?)");
    Exec("BEGIN");
    for (std::int32_t n = 1; n <= RecordCount; ++n) {
      const std::string name = NameOf(n);
      sqlite3_bind_int(insert, 1, n);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, BenchAmount(n));
      sqlite3_bind_int(insert, 4, GroupOf(n));
      sqlite3_bind_int(insert, 5, GroupOf(n));
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    Exec("COMMIT");
    sqlite3_finalize(insert);
    Exec("CREATE INDEX byg ON t (g)");
  }
};

TSQLiteTable& SQLiteTable() {
  static TSQLiteTable table;
  return table;
}

// One filtered read: the filter added and activated, three fields of every
// passing record read in physical order, the filter dropped. Returns the
// records read.
std::int32_t ReadFiltered(TMORVATCursor& Cursor, const std::string& Filter,
                          std::vector<std::uint8_t>& Record, std::int64_t& Sum) {
  char name[21];
  const std::int32_t handle = Cursor.AddFilter(Filter);
  Cursor.ActivateFilter(handle);
  std::int32_t count = 0;
  Cursor.SetToBegin();
  while (Cursor.GetNextRecord(Record.data()) == 0) {
    std::int32_t nummer = 0;
    double beloeb = 0;
    bool blank = false;
    Cursor.GetField(1, Record.data(), &nummer, blank);
    Cursor.GetField(2, Record.data(), name, blank);
    Cursor.GetField(3, Record.data(), &beloeb, blank);
    Sum += nummer + name[0] + static_cast<std::int64_t>(beloeb);
    ++count;
  }
  Cursor.DropFilter(handle);
  return count;
}

void FilterMorvat(benchmark::State& State, const std::string& Filter, const char* Name) {
  TMorvatTable& table = MorvatTable();
  auto* cursor = new TMORVATCursor(*table.Bench.Database);
  cursor->SetTableName("Poster");
  cursor->OpenCursor();
  cursor->SetIndexPos(PhysicalOrderIndexPos);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor->RecordSize()));
  std::int64_t sum = 0;
  // The first scan fills the caches.
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == 0) {
  }
  ReadFiltered(*cursor, Filter, record, sum);
  TimeLaps(State, Name, Selected, [&] {
    if (ReadFiltered(*cursor, Filter, record, sum) != Selected)
      State.SkipWithError("records missing");
  });
  benchmark::DoNotOptimize(sum);
  delete cursor;
}

void FilterSQLite(benchmark::State& State, const char* Sql, const char* Name) {
  TSQLiteTable& db = SQLiteTable();
  const auto select = [&db, Sql](std::int64_t& Sum) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.Db, Sql, -1, &statement, nullptr) != SQLITE_OK) std::abort();
    std::int32_t count = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const std::int32_t a = sqlite3_column_int(statement, 0);
      const unsigned char* b = sqlite3_column_text(statement, 1);
      const double c = sqlite3_column_double(statement, 2);
      Sum += a + b[0] + static_cast<std::int64_t>(c);
      ++count;
    }
    sqlite3_finalize(statement);
    return count;
  };
  std::int64_t sum = 0;
  // The first scan fills the cache.
  select(sum);
  if (sqlite3_exec(db.Db, "SELECT count(*) FROM t", nullptr, nullptr, nullptr) != SQLITE_OK)
    std::abort();
  TimeLaps(State, Name, Selected, [&] {
    if (select(sum) != Selected) State.SkipWithError("rows missing");
  });
  benchmark::DoNotOptimize(sum);
}

void BM_Filter_Morvat_IndexedEquality(benchmark::State& State) {
  FilterMorvat(State, "Gruppe = 7", "Filter IndexedEquality");
}
BENCHMARK(BM_Filter_Morvat_IndexedEquality)->Unit(benchmark::kMillisecond);

void BM_Filter_SQLite_IndexedEquality(benchmark::State& State) {
  FilterSQLite(State, "SELECT a, b, c FROM t WHERE g = 7", "SQLite IndexedEquality");
}
BENCHMARK(BM_Filter_SQLite_IndexedEquality)->Unit(benchmark::kMillisecond);

void BM_Filter_Morvat_RecordByRecord(benchmark::State& State) {
  FilterMorvat(State, "Klasse = 7", "Filter RecordByRecord");
}
BENCHMARK(BM_Filter_Morvat_RecordByRecord)->Unit(benchmark::kMillisecond);

void BM_Filter_SQLite_RecordByRecord(benchmark::State& State) {
  FilterSQLite(State, "SELECT a, b, c FROM t WHERE k = 7", "SQLite RecordByRecord");
}
BENCHMARK(BM_Filter_SQLite_RecordByRecord)->Unit(benchmark::kMillisecond);

}  // namespace
