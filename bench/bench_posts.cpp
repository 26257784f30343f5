// Links: morvat_cursor SQLite::SQLite3
// Records posted and read back, beside SQLite doing the same to the same
// rows: 100,000 inserts of a record of five fields (Nummer integer, Navn
// string(20), Beloeb float, Dato integer, By string(20)) into a table with a
// unique primary index on Nummer and a secondary index on Navn, inside one
// transaction; 100,000 reads of single records by bookmark, in a shuffled
// order, reading every field; and a scan of every record in the order of
// the secondary index, reading every field.
//
// SQLite's table has the same structure: its rows in a rowid table, a unique
// index on a and an index on b; its lookups go by rowid (its record
// identity, as the bookmark is the cursor's), its scan "ORDER BY b" through
// the index on b. Both run on files in a temporary folder with 16 MiB caches,
// and write without syncing (synchronous OFF; the transaction's commit
// without a forced flush). The cursor shares its table. The cursor's
// lookups are timed in the primary index (a key searched in the tree) and in
// physical order (the bookmark is the record number).
//
// Each side fills its table once before the timed fills: the first fill of
// a process pays for the first touch of the memory its caches grow into,
// and whichever side ran second would otherwise find the memory the first
// one gave back (SQLite's first fill in a process of its own is a quarter
// slower than its later ones, ours about a third).
//
// At the end the three ratios, our time over SQLite's, are printed.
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
#include <random>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_five_fields.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_warm_scan.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"

namespace {

using namespace morvat;

constexpr std::int32_t RecordCount = 100'000;
constexpr std::int32_t CacheBytes = 16 * 1024 * 1024;

std::string NameOf(std::int32_t N) {
  return BenchCustomerName(N, 100'003);
}
std::string TownOf(std::int32_t N) {
  return "By " + std::to_string(N % 977);
}

void Note(benchmark::State& State, const char* Name, const TBenchLaps& Laps) {
  BenchTimes().Note(State, Name, Laps, RecordCount);
}

const TBenchRatios Ratios("SQLite's", {{"Insert", "SQLiteInsert"},
                                       {"ReadByBookmark (primary index)", "SQLiteReadByRowid"},
                                       {"ReadByBookmark (physical order)", "SQLiteReadByRowid"},
                                       {"ScanInIndexOrder", "SQLiteScanInIndexOrder"}});

// ---------------------------------------------------------------------------
// Ours

struct TMorvat {
  TMorvat() {
    // Caches of 16 MiB whatever their blocks' count.
    GetEngineManager().SetMaxDataBufferSize(CacheBytes);
    GetEngineManager().SetMaxDataBufferCount(2 * RecordCount);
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

  // Inserts the records through the cursor's posts in one transaction.
  void Fill(const std::string& Name) {
    TMORVATCursor* cursor = Open(Name);
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor->RecordSize()));
    Bench.Database->StartTransaction({Name});
    for (std::int32_t n = 1; n <= RecordCount; ++n)
      AppendFiveFieldRecord(*cursor, record.data(), n, NameOf(n), TownOf(n), BenchAmount(n));
    Bench.Database->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
    delete cursor;
  }

  TBenchDatabase Bench{"bench_posts"};
};

TMorvat& Morvat() {
  static TMorvat morvat;
  return morvat;
}

// The table the reads and scans use, filled once.
const std::string& ReadTable() {
  static const std::string name = [] {
    Morvat().CreateTable("Lesen");
    Morvat().Fill("Lesen");
    return std::string("Lesen");
  }();
  return name;
}

// Every field of the record, summed into a number that the compiler keeps.
std::int64_t ReadFields(TMORVATCursor& Cursor, const std::uint8_t* Record) {
  std::int32_t nummer = 0;
  std::int32_t date = 0;
  double amount = 0;
  char name[21];
  char town[21];
  bool blank = false;
  Cursor.GetField(1, Record, &nummer, blank);
  Cursor.GetField(2, Record, name, blank);
  Cursor.GetField(3, Record, &amount, blank);
  Cursor.GetField(4, Record, &date, blank);
  Cursor.GetField(5, Record, town, blank);
  return nummer + date + name[0] + town[0] + static_cast<std::int64_t>(amount);
}

void BM_Insert(benchmark::State& State) {
  TMorvat& morvat = Morvat();
  // Every fill makes the table anew under the same name, as SQLite's side
  // makes its table t anew: the first open of a name the database has never
  // seen lists it in the database's lock file with a write synced to disk,
  // paid once in the database's life for each name, which a timed fill of a
  // new name would pay and SQLite's fills never do.
  const std::string name = "Poster";
  // The untimed first fill (see above).
  morvat.CreateTable(name);
  morvat.Fill(name);
  morvat.Bench.Database->DeleteTable(name);
  TBenchLaps laps;
  for (auto _ : State) {
    State.PauseTiming();
    morvat.CreateTable(name);
    State.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    morvat.Fill(name);
    laps.Add(SecondsSince(start));
    State.PauseTiming();
    morvat.Bench.Database->DeleteTable(name);
    State.ResumeTiming();
  }
  Note(State, "Insert", laps);
}
BENCHMARK(BM_Insert)->Unit(benchmark::kMillisecond)->Iterations(3);

void ReadByBookmark(benchmark::State& State, std::uint8_t IndexPos, const char* Name) {
  TMORVATCursor* cursor = Morvat().Open(ReadTable());
  cursor->SetIndexPos(IndexPos);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor->RecordSize()));
  const std::size_t size = cursor->BookmarkSize();
  std::vector<std::vector<std::uint8_t>> bookmarks;
  {
    TWarmReads warm(*cursor);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == 0) {
      bookmarks.emplace_back(size);
      cursor->GetBookmark(bookmarks.back().data());
    }
  }
  if (bookmarks.size() != RecordCount) State.SkipWithError("records missing");
  std::shuffle(bookmarks.begin(), bookmarks.end(), std::mt19937(7));
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    std::int64_t sum = 0;
    for (const std::vector<std::uint8_t>& bookmark : bookmarks) {
      if (!cursor->SetToBookmark(bookmark.data(), /*NearSet=*/false) ||
          cursor->GetCurrentRecord(record.data()) != 0) {
        State.SkipWithError("bookmark not found");
        break;
      }
      sum += ReadFields(*cursor, record.data());
    }
    benchmark::DoNotOptimize(sum);
    laps.Add(SecondsSince(start));
  }
  delete cursor;
  Note(State, Name, laps);
}

void BM_ReadByBookmark_PrimaryIndex(benchmark::State& State) {
  ReadByBookmark(State, PrimaryIndexPos, "ReadByBookmark (primary index)");
}
BENCHMARK(BM_ReadByBookmark_PrimaryIndex)->Unit(benchmark::kMillisecond);

void BM_ReadByBookmark_PhysicalOrder(benchmark::State& State) {
  ReadByBookmark(State, PhysicalOrderIndexPos, "ReadByBookmark (physical order)");
}
BENCHMARK(BM_ReadByBookmark_PhysicalOrder)->Unit(benchmark::kMillisecond);

void BM_ScanInIndexOrder(benchmark::State& State) {
  TMORVATCursor* cursor = Morvat().Open(ReadTable());
  cursor->SetIndexPos(1);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor->RecordSize()));
  WarmScan(*cursor);
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    std::int64_t sum = 0;
    std::int32_t count = 0;
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == 0) {
      sum += ReadFields(*cursor, record.data());
      ++count;
    }
    if (count != RecordCount) State.SkipWithError("records missing");
    benchmark::DoNotOptimize(sum);
    laps.Add(SecondsSince(start));
  }
  delete cursor;
  Note(State, "ScanInIndexOrder", laps);
}
BENCHMARK(BM_ScanInIndexOrder)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// SQLite

class TSQLite : public TBenchSQLite {
 public:
  TSQLite() : TBenchSQLite("bench_posts", 16 * 1024) {}
  void Create() {
    Exec("DROP TABLE IF EXISTS t");
    Exec("CREATE TABLE t (a INTEGER NOT NULL, b TEXT, c REAL, d INTEGER, e TEXT)");
    Exec("CREATE UNIQUE INDEX ia ON t (a)");
    Exec("CREATE INDEX ib ON t (b)");
  }
  void Fill() {
    sqlite3_stmt* insert = Prepare("INSERT INTO t (a, b, c, d, e) VALUES (?, ?, ?, ?, ?)");
    Exec("BEGIN");
    for (std::int32_t n = 1; n <= RecordCount; ++n)
      StepFiveColumns(insert, n, NameOf(n), TownOf(n), BenchAmount(n));
    Exec("COMMIT");
    sqlite3_finalize(insert);
  }
};

std::int64_t ReadColumns(sqlite3_stmt* Statement) {
  const std::int32_t a = sqlite3_column_int(Statement, 0);
  const unsigned char* b = sqlite3_column_text(Statement, 1);
  const double c = sqlite3_column_double(Statement, 2);
  const std::int32_t d = sqlite3_column_int(Statement, 3);
  const unsigned char* e = sqlite3_column_text(Statement, 4);
  return a + d + b[0] + e[0] + static_cast<std::int64_t>(c);
}

void BM_SQLiteInsert(benchmark::State& State) {
  TSQLite db;
  // The untimed first fill (see above).
  db.Create();
  db.Fill();
  TBenchLaps laps;
  for (auto _ : State) {
    State.PauseTiming();
    db.Create();
    State.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    db.Fill();
    laps.Add(SecondsSince(start));
  }
  Note(State, "SQLiteInsert", laps);
}
BENCHMARK(BM_SQLiteInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SQLiteReadByRowid(benchmark::State& State) {
  TSQLite db;
  db.Create();
  db.Fill();
  std::vector<std::int64_t> rowids;
  sqlite3_stmt* all = db.Prepare("SELECT rowid FROM t");
  while (sqlite3_step(all) == SQLITE_ROW)
    rowids.push_back(sqlite3_column_int64(all, 0));
  sqlite3_finalize(all);
  std::shuffle(rowids.begin(), rowids.end(), std::mt19937(7));
  sqlite3_stmt* select = db.Prepare("SELECT a, b, c, d, e FROM t WHERE rowid = ?");
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    std::int64_t sum = 0;
    for (const std::int64_t rowid : rowids) {
      sqlite3_bind_int64(select, 1, rowid);
      if (sqlite3_step(select) != SQLITE_ROW) {
        State.SkipWithError("row not found");
        break;
      }
      sum += ReadColumns(select);
      sqlite3_reset(select);
    }
    benchmark::DoNotOptimize(sum);
    laps.Add(SecondsSince(start));
  }
  sqlite3_finalize(select);
  Note(State, "SQLiteReadByRowid", laps);
}
BENCHMARK(BM_SQLiteReadByRowid)->Unit(benchmark::kMillisecond);

void BM_SQLiteScanInIndexOrder(benchmark::State& State) {
  TSQLite db;
  db.Create();
  db.Fill();
  sqlite3_stmt* select = db.Prepare("SELECT a, b, c, d, e FROM t INDEXED BY ib ORDER BY b");
  while (sqlite3_step(select) == SQLITE_ROW) {
  }
  sqlite3_reset(select);
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    std::int64_t sum = 0;
    std::int32_t count = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      sum += ReadColumns(select);
      ++count;
    }
    sqlite3_reset(select);
    if (count != RecordCount) State.SkipWithError("rows missing");
    benchmark::DoNotOptimize(sum);
    laps.Add(SecondsSince(start));
  }
  sqlite3_finalize(select);
  Note(State, "SQLiteScanInIndexOrder", laps);
}
BENCHMARK(BM_SQLiteScanInIndexOrder)->Unit(benchmark::kMillisecond);

}  // namespace
