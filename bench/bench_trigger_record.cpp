// Links: morvat_components
// 100,000 inserts through a cursor into a table of five fields, each with a
// before-insert trigger that sets the Navn field: through the components, a
// BeforeInsertTrigger handler writing it with FieldByName on the record it is
// handed; beside it, the engine manager's own trigger hook writing it into
// the record buffer with PutField. The table is emptied between iterations
// (untimed); each iteration is 100,000 inserts, items are records. At the end
// the ratio, the handler's time over the hook's, is printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_components_folder.h"
#include "bench/bench_times.h"
#include "engine/components/engine_events.h"
#include "engine/components/engine_instance.h"
#include "engine/components/record_dataset.h"
#include "engine/storage/engine_manager.h"
#include "platform/dataset/fields.h"

namespace {

using namespace morvat;

constexpr std::int32_t InsertCount = 100'000;

const TBenchRatios Ratios("the engine hook's",
                          {{"Insert with trigger handler", "Insert with engine hook"}});

struct TTriggerTable {
  TTriggerTable() {
    std::vector<TMORVATFieldDefinition> fields = {
        {.FieldNum = 1, .FieldName = TFieldName("Nummer"), .DataType = dtInteger},
        {.FieldNum = 2, .FieldName = TFieldName("Navn"), .DataType = dtString, .Length = 20},
        {.FieldNum = 3, .FieldName = TFieldName("Beloeb"), .DataType = dtFloat},
        {.FieldNum = 4, .FieldName = TFieldName("Dato"), .DataType = dtDate},
        {.FieldNum = 5, .FieldName = TFieldName("Note"), .DataType = dtString, .Length = 30}};
    TMORVATNewTable table;
    table.FieldDefinitions = fields;
    TMORVATCursor cursor(*Components.Database->Handle());
    cursor.SetTableName("Poster");
    cursor.SetExclusive(true);
    cursor.CreateTable(table, {.LeaveOpen = true});
    // One untimed pass, so that both runs find the caches and the memory
    // they grow into already there.
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    for (std::int32_t n = 1; n <= InsertCount; ++n) {
      cursor.InitRecord(record.data());
      cursor.PutField(1, record.data(), &n);
      cursor.AppendRecord(record.data(), false, true, false, false, false);
    }
    cursor.EmptyTable();
    cursor.CloseCursor(false);
  }
  TBenchComponents Components{"bench_trigger_record", 64 << 20, 100'000, 64 << 20};
};

TTriggerTable& Table() {
  static TTriggerTable table;
  return table;
}

void RunInserts(benchmark::State& State, const char* Name) {
  TTriggerTable& table = Table();
  TMORVATCursor cursor(*table.Components.Database->Handle());
  cursor.SetTableName("Poster");
  cursor.SetExclusive(true);
  cursor.OpenCursor();
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    for (std::int32_t n = 1; n <= InsertCount; ++n) {
      cursor.InitRecord(record.data());
      const double beloeb = n * 0.5;
      cursor.PutField(1, record.data(), &n);
      cursor.PutField(3, record.data(), &beloeb);
      cursor.PutField(5, record.data(), "Indsat");
      cursor.AppendRecord(record.data(), false, true, false, false, false);
    }
    laps.Add(SecondsSince(start));
    State.PauseTiming();
    if (cursor.TotalRecordCount() != InsertCount) State.SkipWithError("records lost");
    cursor.EmptyTable();
    State.ResumeTiming();
  }
  cursor.CloseCursor(false);
  BenchTimes().Note(State, Name, laps, InsertCount);
}

void BM_Insert_TriggerHandler(benchmark::State& State) {
  Table();
  TMORVATEngineEvents& events = GetEngineInstance()->Events();
  events.SetBeforeInsertTrigger([](dataset::TObject*, TMORVATSession*, TMORVATDatabase*,
                                   const std::u16string&, components::TMORVATRecord* Record) {
    Record->FieldByName(u"Navn")->SetAsString(u"Fra trigger");
  });
  RunInserts(State, "Insert with trigger handler");
  events.SetBeforeInsertTrigger(nullptr);
}
BENCHMARK(BM_Insert_TriggerHandler)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Insert_EngineHook(benchmark::State& State) {
  Table();
  TMORVATEngineManager& engine = GetEngineManager();
  // The components' bridge steps aside for the run.
  TMORVATTriggerEvent bridge = engine.HookCopy(engine.OnTrigger);
  engine.SetHook(
      engine.OnTrigger, TMORVATTriggerEvent([](std::uint8_t TriggerType, TMORVATSessionManager*,
                                               TMORVATDatabaseManager*, TMORVATCursor* Cursor,
                                               std::int32_t, void* RecordBuffer, void*) {
        if (TriggerType != 0) return;
        Cursor->PutPhysicalField(2, static_cast<std::uint8_t*>(RecordBuffer), "Fra trigger");
      }));
  RunInserts(State, "Insert with engine hook");
  engine.SetHook(engine.OnTrigger, std::move(bridge));
}
BENCHMARK(BM_Insert_EngineHook)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
