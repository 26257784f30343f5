// Links: morvat_components SQLite::SQLite3
// The dataset's filters over the 1,000,000 records of Poster (Nummer,
// Navn, Beloeb, Gruppe with the index ByGruppe, Klasse without one, both
// 0 .. 99 spread over the table), side by side in one run with the cursor's
// own filters and SQLite's SELECTs of the same rows:
//   DataSet IndexedEquality   Filtered True and Filter "Gruppe = 7" (1 % of
//                             the records, from the index), set anew for
//                             every read, the records read through the field
//                             objects (Nummer, Navn as UTF-16 into a
//                             buffer, Beloeb) from First to Eof;
//   Cursor IndexedEquality    AddFilter, ActivateFilter and GetNextRecord
//                             with GetField of the same three fields, then
//                             DropFilter;
//   DataSet RecordByRecord,
//   Cursor RecordByRecord     the same with "Klasse = 7", tested record by
//                             record over every record;
//   DataSet FilterRecord      OnFilterRecord reading Klasse through its field
//                             object, against
//   Cursor FilterCallback     the cursor's callback filter reading Klasse from
//                             the record buffer;
//   SQLite IndexedEquality,
//   SQLite RecordByRecord     SELECT a, b, c FROM t WHERE g = 7 (through an
//                             index on g) and WHERE k = 7 (a scan).
// Every side reads in physical order (SQLite in rowid order) from files in
// a temporary folder with caches that hold the whole table, warmed before
// the timed runs; each iteration builds its filter anew and reads the
// 10,000 passing records, which are the items. At the end the ratios, our
// time over the cursor's and over SQLite's, are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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
#include "engine/components/test_table_dataset.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/primary_index_rebuild.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/table_manager.h"
#include "platform/rtl/unicode_text.h"

namespace {

using namespace morvat;

constexpr std::int32_t RecordCount = 1'000'000;
constexpr std::int32_t Selected = RecordCount / 100;
constexpr std::int32_t DataCacheBytes = 256 * 1024 * 1024;
constexpr std::int32_t IndexCacheBytes = 64 * 1024 * 1024;

const TBenchRatios CursorRatios("the cursor's own filter",
                                {{"DataSet IndexedEquality", "Cursor IndexedEquality"},
                                 {"DataSet RecordByRecord", "Cursor RecordByRecord"},
                                 {"DataSet FilterRecord", "Cursor FilterCallback"}});
const TBenchRatios SQLiteRatios("SQLite's", {{"DataSet IndexedEquality", "SQLite IndexedEquality"},
                                             {"Cursor IndexedEquality", "SQLite IndexedEquality"},
                                             {"DataSet RecordByRecord", "SQLite RecordByRecord"},
                                             {"Cursor RecordByRecord", "SQLite RecordByRecord"}});

std::string NameOf(std::int32_t N) {
  return BenchCustomerName(N, 100'003);
}
// The group of a record, 0 .. 99, spread over the table.
std::int32_t GroupOf(std::int32_t N) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(N) * 7919 % 100);
}

// The components started once for the run on a folder of their own, with
// Poster written straight into its slots and its index ByGruppe built by a
// cursor, and a database component connected to the folder. The table stays
// open (and its caches filled) throughout.
struct TComponents : TBenchComponents {
  TComponents()
      : TBenchComponents("bench_dataset_filters", DataCacheBytes, 2 * RecordCount,
                         IndexCacheBytes) {
    TMORVATDatabaseManager& database = *Database->Handle();
    TMORVATTableManager* table =
        MakeSlotTable(database, "Poster",
                      BenchFields({{"Nummer", dtInteger},
                                   {"Navn", dtString},
                                   {"Beloeb", dtFloat},
                                   {"Gruppe", dtInteger},
                                   {"Klasse", dtInteger}}),
                      TMORVATNewTable(), RecordCount, [](std::int32_t N, const TSlotPut& Put) {
                        const std::string name = NameOf(N);
                        Put(0, LEBytes(N).data(), 4);
                        Put(1, name.c_str(), name.size() + 1);
                        Put(2, LEBytes(BenchAmount(N)).data(), 8);
                        Put(3, LEBytes(GroupOf(N)).data(), 4);
                        Put(4, LEBytes(GroupOf(N)).data(), 4);
                      });
    RebuildPrimaryIndex(*table);
    database.CloseTable(table, {});
    TMORVATCursor cursor(database);
    cursor.SetTableName("Poster");
    cursor.SetExclusive(true);
    cursor.OpenCursor();
    TMORVATIndexDefinition byGroup{};
    byGroup.IndexName = TIndexName("ByGruppe");
    byGroup.KeyFields[0] = 4;
    cursor.AddSecondaryIndex(byGroup);
    cursor.CloseCursor(false);
    HoldWarm("Poster");
  }
};

TComponents& Components() {
  static TComponents components;
  return components;
}

// ---------------------------------------------------------------------------
// The dataset

// The dataset filtered (Filtered True); each read makes its filter anew
// through Refilter (a new Filter text, or a new OnFilterRecord handler: the
// dataset drops the old filter, adds the new one and activates it, as the
// cursor's loop adds, activates and drops one), then reads the passing
// records through the field objects from First to Eof.
void ReadDataSet(benchmark::State& State, mtest::TTableDataSet& Table, const char* Name,
                 const std::function<void(int Read)>& Refilter) {
  using dataset::TField;
  Table.Open();
  TField& number = *Table.FieldByName(u"Nummer");
  TField& name = *Table.FieldByName(u"Navn");
  TField& amount = *Table.FieldByName(u"Beloeb");
  std::vector<char16_t> text(static_cast<std::size_t>(name.Size()) + 1);
  Table.SetFiltered(true);
  int reads = 0;
  const auto read = [&] {
    Refilter(reads++);
    double sum = 0;
    std::int32_t count = 0;
    while (!Table.Eof()) {
      // The text in UTF-16 into a buffer of the caller's, as the cursor's
      // loop reads its 8-bit form into one: no string is allocated on
      // either side.
      if (!name.GetData(text.data())) text[0] = 0;
      sum += number.AsInteger() + text[0] + amount.AsFloat();
      ++count;
      Table.Next();
    }
    benchmark::DoNotOptimize(sum);
    return count;
  };
  read();
  TimeLaps(State, Name, Selected, [&] {
    if (read() != Selected) State.SkipWithError("records missing");
  });
}

// The same filter written two ways, in turn: the same text again would keep
// the filter it has.
void FilterDataSet(benchmark::State& State, const char* Field, const char* Name) {
  mtest::TTableDataSet table(nullptr, *Components().Database, u"Poster");
  table.PhysicalOrder = true;
  const std::u16string texts[] = {rtl::WideOf(std::string(Field) + " = 7"),
                                  rtl::WideOf("7 = " + std::string(Field))};
  ReadDataSet(State, table, Name, [&](int Read) { table.SetFilter(texts[Read % 2]); });
}

void BM_DataSet_IndexedEquality(benchmark::State& State) {
  FilterDataSet(State, "Gruppe", "DataSet IndexedEquality");
}
BENCHMARK(BM_DataSet_IndexedEquality)->Unit(benchmark::kMillisecond);

void BM_DataSet_RecordByRecord(benchmark::State& State) {
  FilterDataSet(State, "Klasse", "DataSet RecordByRecord");
}
BENCHMARK(BM_DataSet_RecordByRecord)->Unit(benchmark::kMillisecond);

void BM_DataSet_FilterRecord(benchmark::State& State) {
  mtest::TTableDataSet table(nullptr, *Components().Database, u"Poster");
  table.PhysicalOrder = true;
  dataset::TField* klasse = nullptr;
  ReadDataSet(State, table, "DataSet FilterRecord", [&](int) {
    if (klasse == nullptr) klasse = table.FieldByName(u"Klasse");
    table.SetOnFilterRecord(
        [klasse](dataset::TDataSet*, bool& Accept) { Accept = klasse->AsInteger() == 7; });
  });
}
BENCHMARK(BM_DataSet_FilterRecord)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The cursor

void FilterCursor(benchmark::State& State, const char* Filter, const TMORVATFilterEvent& Callback,
                  const char* Name) {
  TMORVATCursor cursor(*Components().Database->Handle());
  cursor.SetTableName("Poster");
  cursor.OpenCursor();
  cursor.SetIndexPos(PhysicalOrderIndexPos);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
  const auto read = [&] {
    const std::int32_t handle = cursor.AddFilter(Filter, nullptr, Callback);
    cursor.ActivateFilter(handle);
    double sum = 0;
    std::int32_t count = 0;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) {
      std::int32_t nummer = 0;
      char name[21];
      double beloeb = 0;
      bool blank = false;
      cursor.GetField(1, record.data(), &nummer, blank);
      cursor.GetField(2, record.data(), name, blank);
      cursor.GetField(3, record.data(), &beloeb, blank);
      sum += nummer + name[0] + beloeb;
      ++count;
    }
    cursor.DropFilter(handle);
    benchmark::DoNotOptimize(sum);
    return count;
  };
  read();
  TimeLaps(State, Name, Selected, [&] {
    if (read() != Selected) State.SkipWithError("records missing");
  });
  cursor.CloseCursor(false);
}

void BM_Cursor_IndexedEquality(benchmark::State& State) {
  FilterCursor(State, "Gruppe = 7", nullptr, "Cursor IndexedEquality");
}
BENCHMARK(BM_Cursor_IndexedEquality)->Unit(benchmark::kMillisecond);

void BM_Cursor_RecordByRecord(benchmark::State& State) {
  FilterCursor(State, "Klasse = 7", nullptr, "Cursor RecordByRecord");
}
BENCHMARK(BM_Cursor_RecordByRecord)->Unit(benchmark::kMillisecond);

void BM_Cursor_FilterCallback(benchmark::State& State) {
  FilterCursor(
      State, "",
      [](TMORVATCursor& Cursor, std::int32_t, const std::uint8_t* Record, std::int32_t) {
        std::int32_t klasse = 0;
        bool blank = false;
        Cursor.GetField(5, Record, &klasse, blank);
        return !blank && klasse == 7;
      },
      "Cursor FilterCallback");
}
BENCHMARK(BM_Cursor_FilterCallback)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// SQLite

// Poster's rows as t (a, b, c), with g and k the group of each row and an
// index on g.
struct TSQLiteTable : public TSQLitePoster {
  TSQLiteTable()
      : TSQLitePoster("bench_dataset_filters", DataCacheBytes / 1024, RecordCount, NameOf,
                      BenchAmount) {
    Exec("ALTER TABLE t ADD COLUMN g INTEGER");
    Exec("ALTER TABLE t ADD COLUMN k INTEGER");
    Exec("UPDATE t SET g = a * 7919 % 100, k = a * 7919 % 100");
    Exec("CREATE INDEX byg ON t (g)");
  }
};

void FilterSQLite(benchmark::State& State, const char* Sql, const char* Name) {
  static TSQLiteTable table;
  const auto select = [&] {
    sqlite3_stmt* statement = table.Prepare(Sql);
    double sum = 0;
    std::int32_t count = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      sum += sqlite3_column_int(statement, 0) + sqlite3_column_text(statement, 1)[0] +
             sqlite3_column_double(statement, 2);
      ++count;
    }
    sqlite3_finalize(statement);
    benchmark::DoNotOptimize(sum);
    return count;
  };
  table.Exec("SELECT count(*) FROM t");
  select();
  TimeLaps(State, Name, Selected, [&] {
    if (select() != Selected) State.SkipWithError("rows missing");
  });
}

void BM_SQLite_IndexedEquality(benchmark::State& State) {
  FilterSQLite(State, "SELECT a, b, c FROM t WHERE g = 7", "SQLite IndexedEquality");
}
BENCHMARK(BM_SQLite_IndexedEquality)->Unit(benchmark::kMillisecond);

void BM_SQLite_RecordByRecord(benchmark::State& State) {
  FilterSQLite(State, "SELECT a, b, c FROM t WHERE k = 7", "SQLite RecordByRecord");
}
BENCHMARK(BM_SQLite_RecordByRecord)->Unit(benchmark::kMillisecond);

}  // namespace
