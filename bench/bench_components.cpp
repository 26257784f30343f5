// Links: morvat_components
// The components beside the engine's own calls that they stand on, in one
// run on one engine: 10,000 OpenDatabase/CloseDatabase cycles of a session
// component on a folder (a temporary database component each time, the
// session keeping no connections, so that each cycle opens a database
// manager) beside the session manager's OpenDatabase/CloseDatabase; and
// 10,000 StartTransaction/Commit pairs of a database component on a
// database of one table beside its database manager's (no forced flush on
// either side).
//
// At the end the two ratios, the components' time over the engine's, are
// printed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_times.h"
#include "engine/base/field_definition.h"
#include "engine/components/components_unit.h"
#include "engine/components/database_component.h"
#include "engine/components/session_component.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/unicode_text.h"

namespace {

using namespace morvat;

constexpr std::int32_t Cycles = 10'000;

const TBenchRatios Ratios("the engine's own calls",
                          {{"OpenCloseDatabase", "EngineOpenCloseDatabase"},
                           {"StartCommit", "EngineStartCommit"}});

// The components started once for the run, a folder with one table, and a
// database component connected to it.
struct TComponents {
  TComponents() {
    Folder =
        std::filesystem::temp_directory_path() / ("bench_components_" + std::to_string(::getpid()));
    std::filesystem::create_directories(Folder / "cycles");
    InitializeComponents();
    Session = GetDefaultSession();
    Session->KeepConnections = false;
    Database = std::make_unique<TMORVATDatabase>(nullptr);
    Database->SetDatabaseName(u"Data");
    Database->SetDirectory(rtl::WideOf(Folder.string()));
    Database->Open();
    std::vector<TMORVATFieldDefinition> fields = {
        {.FieldNum = 1, .FieldName = TFieldName("Navn"), .DataType = dtString, .Length = 20},
        {.FieldNum = 2, .FieldName = TFieldName("Beloeb"), .DataType = dtInteger}};
    TMORVATNewTable table;
    table.FieldDefinitions = fields;
    TMORVATCursor cursor(*Database->Handle());
    cursor.SetTableName("Kunder");
    cursor.SetExclusive(true);
    cursor.CreateTable(table);
  }
  ~TComponents() {
    Database.reset();
    FinalizeComponents();
    std::filesystem::remove_all(Folder);
  }

  std::filesystem::path Folder;
  TMORVATSession* Session = nullptr;
  std::unique_ptr<TMORVATDatabase> Database;
};

TComponents& Components() {
  static TComponents components;
  return components;
}

void BM_OpenCloseDatabase(benchmark::State& State) {
  TMORVATSession& session = *Components().Session;
  const std::u16string folder = rtl::WideOf((Components().Folder / "cycles").string());
  TimeLaps(State, "OpenCloseDatabase", Cycles, [&] {
    for (std::int32_t i = 0; i < Cycles; ++i)
      session.CloseDatabase(session.OpenDatabase(folder));
  });
}

void BM_EngineOpenCloseDatabase(benchmark::State& State) {
  TMORVATSessionManager& manager = *Components().Session->Handle();
  const std::string folder = (Components().Folder / "cycles").string();
  TimeLaps(State, "EngineOpenCloseDatabase", Cycles, [&] {
    for (std::int32_t i = 0; i < Cycles; ++i)
      manager.CloseDatabase(manager.OpenDatabase(folder, folder, false, /*CompareNames=*/false));
  });
}

void BM_StartCommit(benchmark::State& State) {
  TMORVATDatabase& database = *Components().Database;
  TimeLaps(State, "StartCommit", Cycles, [&] {
    for (std::int32_t i = 0; i < Cycles; ++i) {
      database.StartTransaction();
      database.Commit(/*ForceFlush=*/false);
    }
  });
}

void BM_EngineStartCommit(benchmark::State& State) {
  TMORVATDatabaseManager& manager = *Components().Database->Handle();
  TimeLaps(State, "EngineStartCommit", Cycles, [&] {
    for (std::int32_t i = 0; i < Cycles; ++i) {
      manager.StartTransaction();
      manager.CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
    }
  });
}

}  // namespace

// The engine side of each pair runs first, on the same engine and folder.
BENCHMARK(BM_EngineOpenCloseDatabase)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenCloseDatabase)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EngineStartCommit)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartCommit)->Unit(benchmark::kMillisecond)->Iterations(5);
