// Links: morvat_components SQLite::SQLite3
// A full scan of 1,000,000 records of a table of eight fields (an integer, a
// string of 20, a float, a money field, a date, a time, a Boolean and a
// string of 30; no BLOB) in three ways, in one run:
//   DataSetScan   the dataset over the cursor: First, then Next to the end,
//                 reading every field through field objects taken once (the
//                 texts as UTF-16 strings, dates and times as TDateTime);
//   CursorScan    the cursor's own scan: GetNextRecord into a buffer and
//                 GetField of every field, texts as Windows-1252;
//   SQLiteScan    SQLite stepping a prepared SELECT * over the same rows,
//                 reading every column.
// And CursorScanUtf16, the cursor's scan that also turns both texts into
// UTF-16 strings, as the dataset does and SQLite does not: its time over
// CursorScan is what UTF-16 costs, and the dataset's time over it what the
// dataset adds to the least that handing out UTF-16 texts costs (the goal:
// at most 1.1).
//
// Both engines run on files in a temporary folder with caches that hold the
// whole table, warmed by a scan before the timed ones (the engine's table
// stays open throughout, so that its caches stay filled); the table is
// opened shared, in the order of its automatic primary index (record IDs, as
// SQLite's rowid order). Each iteration is one whole scan; items are
// records. At the end the ratios, our time over the cursor's and over
// SQLite's, are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_components_folder.h"
#include "bench/bench_database.h"
#include "bench/bench_poster.h"
#include "bench/bench_sqlite.h"
#include "bench/bench_times.h"
#include "engine/components/components_unit.h"
#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/components/engine_text.h"
#include "engine/components/test_table_dataset.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/primary_index_rebuild.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/table_manager.h"
#include "platform/rtl/unicode_text.h"

namespace {

using namespace morvat;

constexpr std::int32_t RecordCount = 1'000'000;
// Caches that hold the whole table: about 115 bytes a record, and its keys.
constexpr std::int32_t DataCacheBytes = 256 * 1024 * 1024;
constexpr std::int32_t IndexCacheBytes = 64 * 1024 * 1024;

const TBenchRatios CursorRatios("the cursor's own scan",
                                {{"DataSetScan", "CursorScan"}, {"CursorScanUtf16", "CursorScan"}});
const TBenchRatios Utf16Ratios("the cursor's scan with UTF-16 texts",
                               {{"DataSetScan", "CursorScanUtf16"}});
const TBenchRatios SQLiteRatios("SQLite's", {{"DataSetScan", "SQLiteScan"}});

// The values of record n.
std::string NameOf(std::int32_t N) {
  return BenchCustomerName(N, 100'003);
}
std::string NoteOf(std::int32_t N) {
  return "Bem\xE6rkning nr. " + std::to_string(N);
}
double MoneyOf(std::int32_t N) {
  return (N % 100'000) * 0.25;
}
std::int32_t DayOf(std::int32_t N) {
  return 738000 + N % 3650;
}
std::int32_t TimeOf(std::int32_t N) {
  return N * 997 % 86'400'000;
}

// The components started once for the run on a folder of their own, the
// table Kunder written straight into its slots with its automatic primary
// index, and a database component connected to the folder.
struct TComponents : TBenchComponents {
  TComponents()
      : TBenchComponents("bench_dataset_cursor", DataCacheBytes, 2 * RecordCount, IndexCacheBytes) {
    MakeTable(*Database->Handle());
    HoldWarm("Kunder");
  }

  static void MakeTable(TMORVATDatabaseManager& Database) {
    std::vector<TMORVATFieldDefinition> fields = BenchFields({{"Nummer", dtInteger},
                                                              {"Navn", dtString},
                                                              {"Beloeb", dtFloat},
                                                              {"Penge", dtFloat},
                                                              {"Dato", dtDate},
                                                              {"Tid", dtTime},
                                                              {"Aktiv", dtBoolean},
                                                              {"Note", dtString}});
    fields[3].SubType = sbMoney;
    fields[7].Length = 30;
    TMORVATTableManager* table =
        MakeSlotTable(Database, "Kunder", fields, TMORVATNewTable(), RecordCount,
                      [](std::int32_t N, const TSlotPut& Put) {
                        const std::string name = NameOf(N);
                        const std::string note = NoteOf(N);
                        const std::uint16_t active = N % 3 == 0 ? 1 : 0;
                        Put(0, LEBytes(N).data(), 4);
                        Put(1, name.c_str(), name.size() + 1);
                        Put(2, LEBytes(BenchAmount(N)).data(), 8);
                        Put(3, LEBytes(MoneyOf(N)).data(), 8);
                        Put(4, LEBytes(DayOf(N)).data(), 4);
                        Put(5, LEBytes(TimeOf(N)).data(), 4);
                        Put(6, LEBytes(active).data(), 2);
                        Put(7, note.c_str(), note.size() + 1);
                      });
    RebuildPrimaryIndex(*table);
    Database.CloseTable(table, {});
  }
};

TComponents& Components() {
  static TComponents components;
  return components;
}

void BM_Scan_DataSet(benchmark::State& State) {
  TComponents& components = Components();
  mtest::TTableDataSet table(nullptr, *components.Database, u"Kunder");
  table.Open();
  using dataset::TField;
  TField& number = *table.FieldByName(u"Nummer");
  TField& name = *table.FieldByName(u"Navn");
  TField& amount = *table.FieldByName(u"Beloeb");
  TField& money = *table.FieldByName(u"Penge");
  TField& day = *table.FieldByName(u"Dato");
  TField& time = *table.FieldByName(u"Tid");
  TField& active = *table.FieldByName(u"Aktiv");
  TField& note = *table.FieldByName(u"Note");
  const auto scan = [&] {
    double sum = 0;
    std::int32_t count = 0;
    table.First();
    while (!table.Eof()) {
      const std::u16string text = name.AsString();
      const std::u16string remark = note.AsString();
      sum += number.AsInteger() + text[0] + remark.size() + amount.AsFloat() +
             static_cast<double>(money.AsCurrency()) + day.AsDateTime() + time.AsDateTime() +
             (active.AsBoolean() ? 1 : 0);
      ++count;
      table.Next();
    }
    if (count != RecordCount) State.SkipWithError("records missing");
    benchmark::DoNotOptimize(sum);
  };
  TimeLaps(State, "DataSetScan", RecordCount, scan);
}
BENCHMARK(BM_Scan_DataSet)->Unit(benchmark::kMillisecond);

// The cursor's own scan; with Utf16 both texts also become UTF-16 strings.
void ScanCursor(benchmark::State& State, bool Utf16, const char* Name) {
  TComponents& components = Components();
  TMORVATCursor cursor(*components.Database->Handle());
  cursor.SetTableName("Kunder");
  cursor.OpenCursor();
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
  const auto scan = [&] {
    double sum = 0;
    std::int32_t count = 0;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) {
      std::int32_t number = 0;
      char name[21];
      double amount = 0;
      double money = 0;
      std::int32_t day = 0;
      std::int32_t time = 0;
      std::uint16_t active = 0;
      char note[31];
      bool blank = false;
      cursor.GetField(1, record.data(), &number, blank);
      cursor.GetField(2, record.data(), name, blank);
      cursor.GetField(3, record.data(), &amount, blank);
      cursor.GetField(4, record.data(), &money, blank);
      cursor.GetField(5, record.data(), &day, blank);
      cursor.GetField(6, record.data(), &time, blank);
      cursor.GetField(7, record.data(), &active, blank);
      cursor.GetField(8, record.data(), note, blank);
      if (Utf16) {
        const std::u16string text = FrameworkText(name);
        const std::u16string remark = FrameworkText(note);
        sum += text[0] + remark.size();
      } else {
        sum += name[0] + std::strlen(note);
      }
      sum += number + amount + money + day + time + active;
      ++count;
    }
    if (count != RecordCount) State.SkipWithError("records missing");
    benchmark::DoNotOptimize(sum);
  };
  TimeLaps(State, Name, RecordCount, scan);
  cursor.CloseCursor(false);
}

void BM_Scan_Cursor(benchmark::State& State) {
  ScanCursor(State, /*Utf16=*/false, "CursorScan");
}
BENCHMARK(BM_Scan_Cursor)->Unit(benchmark::kMillisecond);

void BM_Scan_CursorUtf16(benchmark::State& State) {
  ScanCursor(State, /*Utf16=*/true, "CursorScanUtf16");
}
BENCHMARK(BM_Scan_CursorUtf16)->Unit(benchmark::kMillisecond);

// SQLite's table t of the same rows, made once for the run, with its cache
// filled by one scan.
struct TSQLiteTable {
  TSQLiteTable() {
    db.Exec(
        "CREATE TABLE t (nummer INTEGER, navn TEXT, beloeb REAL, penge REAL, dato INTEGER, "
        "tid INTEGER, aktiv INTEGER, note TEXT)");
    sqlite3_stmt* insert = db.Prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    db.Exec("BEGIN");
    for (std::int32_t n = 1; n <= RecordCount; ++n) {
      const std::string name = NameOf(n);
      const std::string note = NoteOf(n);
      sqlite3_bind_int(insert, 1, n);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, BenchAmount(n));
      sqlite3_bind_double(insert, 4, MoneyOf(n));
      sqlite3_bind_int(insert, 5, DayOf(n));
      sqlite3_bind_int(insert, 6, TimeOf(n));
      sqlite3_bind_int(insert, 7, n % 3 == 0 ? 1 : 0);
      sqlite3_bind_text(insert, 8, note.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    db.Exec("COMMIT");
    sqlite3_finalize(insert);
    Select = db.Prepare("SELECT * FROM t");
    while (sqlite3_step(Select) == SQLITE_ROW) {
    }
    sqlite3_reset(Select);
  }
  ~TSQLiteTable() { sqlite3_finalize(Select); }

  TBenchSQLite db{"bench_dataset_cursor", DataCacheBytes / 1024};
  sqlite3_stmt* Select = nullptr;
};

void BM_Scan_SQLite(benchmark::State& State) {
  static TSQLiteTable table;
  sqlite3_stmt* select = table.Select;
  const auto scan = [&] {
    double sum = 0;
    std::int32_t count = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      const std::int32_t number = sqlite3_column_int(select, 0);
      const unsigned char* name = sqlite3_column_text(select, 1);
      const double amount = sqlite3_column_double(select, 2);
      const double money = sqlite3_column_double(select, 3);
      const std::int32_t day = sqlite3_column_int(select, 4);
      const std::int32_t time = sqlite3_column_int(select, 5);
      const std::int32_t active = sqlite3_column_int(select, 6);
      const unsigned char* note = sqlite3_column_text(select, 7);
      sum += number + name[0] + sqlite3_column_bytes(select, 7) + note[0] + amount + money + day +
             time + active;
      ++count;
    }
    sqlite3_reset(select);
    if (count != RecordCount) State.SkipWithError("rows missing");
    benchmark::DoNotOptimize(sum);
  };
  TimeLaps(State, "SQLiteScan", RecordCount, scan);
}
BENCHMARK(BM_Scan_SQLite)->Unit(benchmark::kMillisecond);

}  // namespace
