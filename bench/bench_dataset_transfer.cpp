// Links: morvat_components SQLite::SQLite3
// Moving many records through the table component beside the cursor's own
// calls on the same tables of the same database, in one run:
//
//   Save     250,000 five-field records (bench_five_fields.h) saved as a
//            record stream: TMORVATTable::SaveToStream into a memory stream
//            beside the cursor's SaveToStream into a buffer.
//   Load     that stream loaded into an empty table inside one transaction:
//            TMORVATTable::LoadFromStream of the memory stream beside the
//            cursor's LoadFromStream of the buffer.
//   Apply    10,000 modified records of a table of 100,000 applied from the
//            cached-updates copy inside one transaction: the dataset's
//            ApplyCachedUpdates (which also leaves caching: a refresh and a
//            resynchronisation) beside the copy's ApplyCachedUpdatesToCursor.
//   Export   the 250,000 records as delimited text: TMORVATTable's
//            ExportTable beside the cursor's ExportTable with the same field
//            definitions and formats.
//   Import   that file into an empty table inside one transaction.
//
// The caches (256 MiB) hold every table. At the end the ratios, the table
// component's time over the cursor's, are printed; the cursor's ratios over
// SQLite are those of bench_streams and bench_text_transfer in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_components_folder.h"
#include "bench/bench_database.h"
#include "bench/bench_five_fields.h"
#include "bench/bench_times.h"
#include "engine/components/table_component.h"
#include "engine/cursor/record_stream.h"
#include "platform/rtl/streams.h"

namespace {

using namespace morvat;

constexpr std::int32_t BigCount = 250'000;
constexpr std::int32_t SmallCount = 100'000;
constexpr std::int32_t ChangeCount = 10'000;
constexpr std::int32_t CacheBytes = 256 * 1024 * 1024;

void Note(benchmark::State& State, const char* Name, const TBenchLaps& Laps, std::int32_t Items) {
  BenchTimes().Note(State, Name, Laps, Items);
}
const TBenchRatios Ratios("the cursor's", {{"TableSave", "CursorSave"},
                                           {"TableLoad", "CursorLoad"},
                                           {"TableApplyCachedUpdates", "CursorApplyCachedUpdates"},
                                           {"TableExport", "CursorExport"},
                                           {"TableImport", "CursorImport"}});

struct TSetup {
  TSetup() {
    CreateFiveFieldTable(DB(), "Stor");
    Fill("Stor", BigCount);
  }
  TMORVATDatabaseManager& DB() { return *Components.Database->Handle(); }
  std::unique_ptr<TMORVATCursor> Open(const std::string& Name) {
    auto cursor = std::make_unique<TMORVATCursor>(DB());
    cursor->SetTableName(Name);
    cursor->OpenCursor();
    return cursor;
  }
  void Fill(const std::string& Name, std::int32_t Count) {
    std::unique_ptr<TMORVATCursor> cursor = Open(Name);
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor->RecordSize()));
    Components.Database->StartTransaction();
    for (std::int32_t n = 1; n <= Count; ++n)
      AppendFiveFieldRecord(*cursor, record.data(), n, BenchCustomerName(n, 1'000'003),
                            "By " + std::to_string(n % 977), BenchAmount(n));
    Components.Database->Commit(/*ForceFlush=*/false);
  }
  std::unique_ptr<TMORVATTable> Table(const std::string& Name) {
    auto table = std::make_unique<TMORVATTable>(nullptr);
    table->SetDatabaseName(u"Data");
    table->SetTableName(rtl::WideOf(Name));
    return table;
  }
  std::string NewTable(const char* Prefix) {
    const std::string name = Prefix + std::to_string(++Tables);
    CreateFiveFieldTable(DB(), name);
    return name;
  }
  std::string File(const char* Name) const { return (Components.Folder / Name).string(); }
  static std::vector<const TMORVATFieldDefinition*> Fields(TMORVATCursor& Cursor) {
    std::vector<const TMORVATFieldDefinition*> fields;
    for (std::int32_t pos = 1; pos <= Cursor.FieldCount(); ++pos)
      fields.push_back(&Cursor.GetFieldDefinitionByPos(pos));
    return fields;
  }

  TBenchComponents Components{"bench_dataset_transfer", CacheBytes, 3 * BigCount, CacheBytes};
  std::int32_t Tables = 0;
};

TSetup& Setup() {
  static TSetup setup;
  return setup;
}

template <class TWork>
void Time(TBenchLaps& Laps, TWork Work) {
  const auto start = std::chrono::steady_clock::now();
  Work();
  Laps.Add(SecondsSince(start));
}

// ---------------------------------------------------------------------------
// Record streams

void BM_CursorSave(benchmark::State& State) {
  std::unique_ptr<TMORVATCursor> cursor = Setup().Open("Stor");
  std::vector<std::uint8_t> stream;
  TBenchLaps laps;
  for (auto _ : State) {
    Time(laps, [&] { cursor->SaveToStream(stream, StreamModeRecords, false); });
    benchmark::DoNotOptimize(stream.data());
  }
  Note(State, "CursorSave", laps, BigCount);
}
BENCHMARK(BM_CursorSave)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TableSave(benchmark::State& State) {
  std::unique_ptr<TMORVATTable> table = Setup().Table("Stor");
  table->Open();
  rtl::TMemoryStream stream;
  TBenchLaps laps;
  for (auto _ : State) {
    Time(laps, [&] { table->SaveToStream(stream); });
    benchmark::DoNotOptimize(stream.Memory());
  }
  Note(State, "TableSave", laps, BigCount);
}
BENCHMARK(BM_TableSave)->Unit(benchmark::kMillisecond)->Iterations(3);

// Fills a new table each time, through the table component or a cursor,
// inside one transaction; the time of the fill is noted under Name.
template <class TByTable, class TByCursor>
void IntoNewTable(benchmark::State& State, bool ThroughTable, const char* Name, TByTable ByTable,
                  TByCursor ByCursor) {
  TSetup& setup = Setup();
  TBenchLaps laps;
  for (auto _ : State) {
    State.PauseTiming();
    const std::string name = setup.NewTable("Ny");
    std::unique_ptr<TMORVATCursor> cursor;
    std::unique_ptr<TMORVATTable> table;
    if (ThroughTable) {
      table = setup.Table(name);
      table->Open();
    } else {
      cursor = setup.Open(name);
    }
    State.ResumeTiming();
    Time(laps, [&] {
      setup.Components.Database->StartTransaction();
      if (ThroughTable)
        ByTable(*table);
      else
        ByCursor(*cursor);
      setup.Components.Database->Commit(/*ForceFlush=*/false);
    });
    State.PauseTiming();
    const std::int32_t count =
        ThroughTable ? table->PhysicalRecordCount() : cursor->TotalRecordCount();
    if (count != BigCount) State.SkipWithError("records missing");
    table.reset();
    cursor.reset();
    setup.DB().DeleteTable(name);
    State.ResumeTiming();
  }
  Note(State, Name, laps, BigCount);
}

// Loads the stream into a new table each time, by the cursor or the table.
void Load(benchmark::State& State, bool ThroughTable) {
  rtl::TMemoryStream stream;
  Setup().Table("Stor")->SaveToStream(stream);
  IntoNewTable(
      State, ThroughTable, ThroughTable ? "TableLoad" : "CursorLoad",
      [&](TMORVATTable& Table) { Table.LoadFromStream(stream); },
      [&](TMORVATCursor& Cursor) {
        Cursor.LoadFromStream(stream.Bytes(), StreamModeRecords, false, false);
      });
}
void BM_CursorLoad(benchmark::State& State) {
  Load(State, /*ThroughTable=*/false);
}
BENCHMARK(BM_CursorLoad)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_TableLoad(benchmark::State& State) {
  Load(State, /*ThroughTable=*/true);
}
BENCHMARK(BM_TableLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------------------
// Cached updates

// Every tenth record of the cached-updates copy gets its amount negated
// through the copy's cursor (its posts mark the slots).
void ChangeCopy(TMORVATCursor& Copy) {
  std::vector<std::uint8_t> record(static_cast<std::size_t>(Copy.RecordSize()));
  for (std::int32_t i = 0; i < ChangeCount; ++i) {
    if (!Copy.SetToRecordNumber(10 * i + 1)) std::abort();
    if (Copy.GetCurrentRecord(record.data()) != 0) std::abort();
    if (Copy.GetCurrentRecord(record.data(), /*LockIt=*/true) != 0) std::abort();
    double amount = 0;
    bool blank = true;
    Copy.GetField(3, record.data(), &amount, blank);
    amount = -amount;
    Copy.PutField(3, record.data(), &amount);
    Copy.ModifyRecord(record.data(), true, true, false);
  }
}

void Apply(benchmark::State& State, bool ThroughTable) {
  TSetup& setup = Setup();
  TBenchLaps laps;
  for (auto _ : State) {
    State.PauseTiming();
    const std::string name = setup.NewTable("Rette");
    setup.Fill(name, SmallCount);
    std::unique_ptr<TMORVATCursor> cursor;
    std::unique_ptr<TMORVATTable> table;
    if (ThroughTable) {
      table = setup.Table(name);
      table->Open();
      table->BeginCachedUpdates();
      ChangeCopy(*table->Handle());
    } else {
      cursor = setup.Open(name);
      ChangeCopy(cursor->GetCachedUpdatesCursor());
    }
    State.ResumeTiming();
    Time(laps, [&] {
      setup.Components.Database->StartTransaction();
      if (ThroughTable)
        table->ApplyCachedUpdates();
      else
        cursor->CacheCursor()->ApplyCachedUpdatesToCursor(*cursor, false);
      setup.Components.Database->Commit(/*ForceFlush=*/false);
    });
    State.PauseTiming();
    table.reset();
    cursor.reset();
    std::unique_ptr<TMORVATCursor> check = setup.Open(name);
    std::vector<std::uint8_t> record(static_cast<std::size_t>(check->RecordSize()));
    check->RunOperation([&] { check->ReadRecordIntoBuffer(71, record.data()); });
    double amount = 0;
    bool blank = true;
    check->GetField(3, record.data(), &amount, blank);
    if (amount != -BenchAmount(71)) State.SkipWithError("change not applied");
    check.reset();
    setup.DB().DeleteTable(name);
    State.ResumeTiming();
  }
  Note(State, ThroughTable ? "TableApplyCachedUpdates" : "CursorApplyCachedUpdates", laps,
       ChangeCount);
}
void BM_CursorApplyCachedUpdates(benchmark::State& State) {
  Apply(State, /*ThroughTable=*/false);
}
BENCHMARK(BM_CursorApplyCachedUpdates)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_TableApplyCachedUpdates(benchmark::State& State) {
  Apply(State, /*ThroughTable=*/true);
}
BENCHMARK(BM_TableApplyCachedUpdates)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------------------
// Delimited text

void Export(benchmark::State& State, bool ThroughTable) {
  TSetup& setup = Setup();
  const std::string file = setup.File(ThroughTable ? "tabel.txt" : "cursor.txt");
  std::unique_ptr<TMORVATCursor> cursor = setup.Open("Stor");
  std::unique_ptr<TMORVATTable> table = setup.Table("Stor");
  table->Open();
  const auto fields = TSetup::Fields(*cursor);
  TBenchLaps laps;
  for (auto _ : State) {
    Time(laps, [&] {
      if (ThroughTable)
        table->ExportTable(rtl::WideOf(file), u';', false, nullptr, u"yyyy-mm-dd", u"hh:nn:ss",
                           u'.');
      else
        cursor->ExportTable(file, ';', fields, "yyyy-mm-dd", "hh:nn:ss", '.', false, false);
    });
    State.PauseTiming();
    std::filesystem::remove(file);
    State.ResumeTiming();
  }
  Note(State, ThroughTable ? "TableExport" : "CursorExport", laps, BigCount);
}
void BM_CursorExport(benchmark::State& State) {
  Export(State, /*ThroughTable=*/false);
}
BENCHMARK(BM_CursorExport)->Unit(benchmark::kMillisecond)->Iterations(2);
void BM_TableExport(benchmark::State& State) {
  Export(State, /*ThroughTable=*/true);
}
BENCHMARK(BM_TableExport)->Unit(benchmark::kMillisecond)->Iterations(2);

void Import(benchmark::State& State, bool ThroughTable) {
  TSetup& setup = Setup();
  const std::string file = setup.File("ind.txt");
  {
    std::unique_ptr<TMORVATCursor> source = setup.Open("Stor");
    source->ExportTable(file, ';', TSetup::Fields(*source), "yyyy-mm-dd", "hh:nn:ss", '.', false,
                        false);
  }
  IntoNewTable(
      State, ThroughTable, ThroughTable ? "TableImport" : "CursorImport",
      [&](TMORVATTable& Table) {
        Table.ImportTable(rtl::WideOf(file), u';', false, nullptr, u"yyyy-mm-dd", u"hh:nn:ss",
                          u'.');
      },
      [&](TMORVATCursor& Cursor) {
        Cursor.ImportTable(file, ';', TSetup::Fields(Cursor), "yyyy-mm-dd", "hh:nn:ss", '.', false,
                           false);
      });
}
void BM_CursorImport(benchmark::State& State) {
  Import(State, /*ThroughTable=*/false);
}
BENCHMARK(BM_CursorImport)->Unit(benchmark::kMillisecond)->Iterations(2);
void BM_TableImport(benchmark::State& State) {
  Import(State, /*ThroughTable=*/true);
}
BENCHMARK(BM_TableImport)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
