// Links: morvat_cursor SQLite::SQLite3
// Record streams beside SQLite doing the same work to the same rows.
//
// Tables of five fields (Nummer integer, Navn string(20), Beloeb float, Dato
// integer, By string(20)) with a unique primary index on Nummer and a
// secondary index on Navn; SQLite's rowid table has the same columns, a
// unique index on a and an index on b. Both run on files in a temporary
// folder with 256 MiB caches (room for every row) and write without syncing.
//
//   Save        250,000 records saved as a mode-0 stream, beside SQLite
//               selecting every row into a memory buffer.
//   Load        that stream loaded into an empty table inside one
//               transaction, beside SQLite inserting the rows with a
//               prepared INSERT in one transaction.
//   Apply       10,000 cached modifications of a table of 100,000 records:
//               the mode-2 save of the changed copy plus its load into the
//               table inside one transaction, beside SQLite updating those
//               rows by rowid in one transaction; also into an exclusive
//               destination, which takes no record locks.
//
// At the end the ratios, our time over SQLite's, are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_five_fields.h"
#include "bench/bench_sqlite.h"
#include "engine/base/byte_order.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/record_stream.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"

namespace {

using namespace morvat;

constexpr std::int32_t BigCount = 250'000;
constexpr std::int32_t SmallCount = 100'000;
constexpr std::int32_t ChangeCount = 10'000;
constexpr std::int32_t CacheBytes = 256 * 1024 * 1024;

std::string NameOf(std::int32_t N) {
  return BenchCustomerName(N, 1'000'003);
}
std::string TownOf(std::int32_t N) {
  return "By " + std::to_string(N % 977);
}
// The records changed: every tenth.
std::int32_t ChangedRecord(std::int32_t I) {
  return 10 * I + 1;
}

void Note(benchmark::State& State, const char* Name, const TBenchLaps& Laps, std::int32_t Items) {
  BenchTimes().Note(State, Name, Laps, Items);
}
const TBenchRatios Ratios("SQLite's", {{"Save", "SQLiteSelect"},
                                       {"Load", "SQLiteInsert"},
                                       {"ApplyCachedChanges", "SQLiteUpdateByRowid"},
                                       {"ApplyCachedChanges (exclusive)", "SQLiteUpdateByRowid"}});

// ---------------------------------------------------------------------------
// Ours

struct TMorvat {
  TMorvat() {
    GetEngineManager().SetMaxDataBufferSize(CacheBytes);
    GetEngineManager().SetMaxDataBufferCount(2 * BigCount);
    GetEngineManager().SetMaxIndexBufferSize(CacheBytes);
    GetEngineManager().SetMaxIndexBufferCount(CacheBytes / 1024);
  }

  void CreateTable(const std::string& Name) { CreateFiveFieldTable(*Bench.Database, Name); }

  TMORVATCursor* Open(const std::string& Name) {
    auto* cursor = new TMORVATCursor(*Bench.Database);
    cursor->SetTableName(Name);
    cursor->OpenCursor();
    return cursor;
  }

  void Fill(const std::string& Name, std::int32_t Count) {
    TMORVATCursor* cursor = Open(Name);
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor->RecordSize()));
    Bench.Database->StartTransaction({Name});
    for (std::int32_t n = 1; n <= Count; ++n)
      AppendFiveFieldRecord(*cursor, record.data(), n, NameOf(n), TownOf(n), BenchAmount(n));
    Bench.Database->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
    delete cursor;
  }

  TBenchDatabase Bench{"bench_streams"};
  std::int32_t Tables = 0;
};

TMorvat& Morvat() {
  static TMorvat morvat;
  return morvat;
}

const std::string& BigTable() {
  static const std::string name = [] {
    Morvat().CreateTable("Stor");
    Morvat().Fill("Stor", BigCount);
    return std::string("Stor");
  }();
  return name;
}

void BM_Save(benchmark::State& State) {
  TMORVATCursor* cursor = Morvat().Open(BigTable());
  std::vector<std::uint8_t> stream;
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    cursor->SaveToStream(stream, StreamModeRecords, false);
    laps.Add(SecondsSince(start));
    benchmark::DoNotOptimize(stream.data());
  }
  delete cursor;
  Note(State, "Save", laps, BigCount);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Load(benchmark::State& State) {
  TMorvat& morvat = Morvat();
  std::vector<std::uint8_t> stream;
  {
    TMORVATCursor* source = morvat.Open(BigTable());
    source->SaveToStream(stream, StreamModeRecords, false);
    delete source;
  }
  TBenchLaps laps;
  for (auto _ : State) {
    State.PauseTiming();
    const std::string name = "Last" + std::to_string(++morvat.Tables);
    morvat.CreateTable(name);
    TMORVATCursor* cursor = morvat.Open(name);
    State.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    morvat.Bench.Database->StartTransaction({name});
    cursor->LoadFromStream(stream, StreamModeRecords, false, false);
    morvat.Bench.Database->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
    laps.Add(SecondsSince(start));
    State.PauseTiming();
    if (cursor->TotalRecordCount() != BigCount) State.SkipWithError("records missing");
    delete cursor;
    morvat.Bench.Database->DeleteTable(name);
    State.ResumeTiming();
  }
  Note(State, "Load", laps, BigCount);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(3);

// A copy of the table as a cached-updates table holds it (loaded in mode 1,
// keeping record IDs, hashes and slot numbers), with every tenth record's
// amount changed and its slot marked changed.
void MakeChangedCopy(TMorvat& Morvat, const std::string& Table, const std::string& Copy) {
  Morvat.CreateTable(Copy);
  TMORVATCursor* source = Morvat.Open(Table);
  TMORVATCursor* copy = Morvat.Open(Copy);
  std::vector<std::uint8_t> stream;
  source->SaveToStream(stream, StreamModeRecordsWithHeaders, false);
  // Loaded in one transaction: written at the commit, not record by record.
  Morvat.Bench.Database->StartTransaction({Copy});
  copy->LoadFromStream(stream, StreamModeRecordsWithHeaders, false, false);
  Morvat.Bench.Database->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(copy->RecordSize()));
  copy->WriteLockTable();
  for (std::int32_t i = 0; i < ChangeCount; ++i) {
    TMORVATBufferPin pin;
    if (!copy->TableManager()->GetRecord(copy, ChangedRecord(i), false, ReadAheadNone, pin))
      std::abort();
    std::uint8_t* bytes = pin->Buffer();
    const double amount = -BenchAmount(ChangedRecord(i));
    std::memcpy(record.data(), bytes, static_cast<std::size_t>(copy->PhysicalRecordSize()));
    copy->PutField(3, record.data(), &amount);
    PutRecordStatus(record.data(), RecordStatusCachedUpdate);
    std::memcpy(bytes, record.data(), static_cast<std::size_t>(copy->PhysicalRecordSize()));
    pin->SetIsDirty(true);
  }
  copy->FlushBuffers({.ForceFlush = true});
  copy->WriteUnlockTable();
  delete copy;
  delete source;
}

void ApplyCachedChanges(benchmark::State& State, bool Exclusive, const char* Name) {
  TMorvat& morvat = Morvat();
  TBenchLaps laps;
  for (auto _ : State) {
    State.PauseTiming();
    const std::string name = "Rette" + std::to_string(++morvat.Tables);
    morvat.CreateTable(name);
    morvat.Fill(name, SmallCount);
    MakeChangedCopy(morvat, name, name + "K");
    TMORVATCursor* copy = morvat.Open(name + "K");
    auto* dest = new TMORVATCursor(*morvat.Bench.Database);
    dest->SetTableName(name);
    dest->SetExclusive(Exclusive);
    dest->OpenCursor();
    std::vector<std::uint8_t> stream;
    State.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    copy->SaveToStream(stream, StreamModeChanges, false);
    morvat.Bench.Database->StartTransaction({name});
    dest->LoadFromStream(stream, StreamModeChanges, false, false);
    morvat.Bench.Database->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
    laps.Add(SecondsSince(start));
    State.PauseTiming();
    std::vector<std::uint8_t> record(static_cast<std::size_t>(dest->RecordSize()));
    dest->RunOperation([&] { dest->ReadRecordIntoBuffer(ChangedRecord(7), record.data()); });
    double amount = 0;
    bool blank = true;
    dest->GetField(3, record.data(), &amount, blank);
    if (amount != -BenchAmount(ChangedRecord(7))) State.SkipWithError("change not applied");
    delete dest;
    delete copy;
    morvat.Bench.Database->DeleteTable(name);
    morvat.Bench.Database->DeleteTable(name + "K");
    State.ResumeTiming();
  }
  Note(State, Name, laps, ChangeCount);
}

void BM_ApplyCachedChanges(benchmark::State& State) {
  ApplyCachedChanges(State, /*Exclusive=*/false, "ApplyCachedChanges");
}
BENCHMARK(BM_ApplyCachedChanges)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same into an exclusive destination, which takes no record locks.
void BM_ApplyCachedChangesExclusive(benchmark::State& State) {
  ApplyCachedChanges(State, /*Exclusive=*/true, "ApplyCachedChanges (exclusive)");
}
BENCHMARK(BM_ApplyCachedChangesExclusive)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------------------
// SQLite

class TSQLite : public TBenchSQLite {
 public:
  TSQLite() : TBenchSQLite("bench_streams", 256 * 1024) {}
  void Create(const char* Table) {
    Exec(("DROP TABLE IF EXISTS " + std::string(Table)).c_str());
    Exec(("CREATE TABLE " + std::string(Table) +
          " (a INTEGER NOT NULL, b TEXT, c REAL, d INTEGER, e TEXT)")
             .c_str());
    Exec(("CREATE UNIQUE INDEX " + std::string(Table) + "_a ON " + Table + " (a)").c_str());
    Exec(("CREATE INDEX " + std::string(Table) + "_b ON " + Table + " (b)").c_str());
  }
  void Fill(const char* Table, std::int32_t Count) {
    sqlite3_stmt* insert = Prepare(
        ("INSERT INTO " + std::string(Table) + " (a, b, c, d, e) VALUES (?, ?, ?, ?, ?)").c_str());
    Exec("BEGIN");
    for (std::int32_t n = 1; n <= Count; ++n)
      StepFiveColumns(insert, n, NameOf(n), TownOf(n), BenchAmount(n));
    Exec("COMMIT");
    sqlite3_finalize(insert);
  }
};

// The rows in a buffer: for each row its five columns, numbers in 8 bytes
// and texts with a length byte.
void SelectInto(TSQLite& Db, std::vector<std::uint8_t>& Buffer) {
  Buffer.clear();
  sqlite3_stmt* select = Db.Prepare("SELECT a, b, c, d, e FROM big ORDER BY a");
  const auto put = [&](const void* Bytes, std::size_t Size) {
    const auto* p = static_cast<const std::uint8_t*>(Bytes);
    Buffer.insert(Buffer.end(), p, p + Size);
  };
  const auto text = [&](int Column) {
    const auto size = static_cast<std::uint8_t>(sqlite3_column_bytes(select, Column));
    Buffer.push_back(size);
    put(sqlite3_column_text(select, Column), size);
  };
  while (sqlite3_step(select) == SQLITE_ROW) {
    const std::int64_t a = sqlite3_column_int64(select, 0);
    const double c = sqlite3_column_double(select, 2);
    const std::int64_t d = sqlite3_column_int64(select, 3);
    put(&a, sizeof a);
    text(1);
    put(&c, sizeof c);
    put(&d, sizeof d);
    text(4);
  }
  sqlite3_finalize(select);
}

void BM_SQLiteSelect(benchmark::State& State) {
  TSQLite db;
  db.Create("big");
  db.Fill("big", BigCount);
  std::vector<std::uint8_t> buffer;
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    SelectInto(db, buffer);
    laps.Add(SecondsSince(start));
    benchmark::DoNotOptimize(buffer.data());
  }
  Note(State, "SQLiteSelect", laps, BigCount);
}
BENCHMARK(BM_SQLiteSelect)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SQLiteInsert(benchmark::State& State) {
  TSQLite db;
  TBenchLaps laps;
  for (auto _ : State) {
    State.PauseTiming();
    db.Create("big");
    State.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    db.Fill("big", BigCount);
    laps.Add(SecondsSince(start));
  }
  Note(State, "SQLiteInsert", laps, BigCount);
}
BENCHMARK(BM_SQLiteInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SQLiteUpdateByRowid(benchmark::State& State) {
  TSQLite db;
  TBenchLaps laps;
  for (auto _ : State) {
    State.PauseTiming();
    db.Create("small");
    db.Fill("small", SmallCount);
    sqlite3_stmt* update =
        db.Prepare("UPDATE small SET a = ?, b = ?, c = ?, d = ?, e = ? WHERE rowid = ?");
    State.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    db.Exec("BEGIN");
    for (std::int32_t i = 0; i < ChangeCount; ++i) {
      const std::int32_t n = ChangedRecord(i);
      // Parameter 6 (the rowid) stays bound over the reset.
      sqlite3_bind_int64(update, 6, n);
      StepFiveColumns(update, n, NameOf(n), TownOf(n), -BenchAmount(n));
    }
    db.Exec("COMMIT");
    laps.Add(SecondsSince(start));
    sqlite3_finalize(update);
  }
  Note(State, "SQLiteUpdateByRowid", laps, ChangeCount);
}
BENCHMARK(BM_SQLiteUpdateByRowid)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
