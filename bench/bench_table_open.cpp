// Opening and closing a table that its database keeps open (64 tables kept,
// names looked up in turn) beside a std::map lookup of the same names with
// the same case-blind comparator plus a use-count change; and the change
// detection of a table whose data header did not change beside one plain
// read of 512 bytes from its data file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "engine/base/name_helpers.h"
#include "engine/storage/data_file.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/table_manager.h"

namespace {

using namespace morvat;

constexpr int TableCount = 64;

// The order of the database's list of tables.
struct TCaseBlindLess {
  bool operator()(const std::string& Left, const std::string& Right) const {
    return CompareTableNames(Left, Right) < 0;
  }
};

struct TSetup {
  TSetup() {
    TMORVATFieldDefinition field;
    field.FieldNum = 1;
    field.FieldName = "Navn";
    field.DataType = dtString;
    field.Length = 20;
    field.Offset = RecordHeaderSize;
    SetFieldDataSize(field);
    TMORVATNewTable table;
    table.FieldDefinitions = std::span<const TMORVATFieldDefinition>(&field, 1);
    for (int i = 0; i < TableCount; ++i) {
      const std::string name = "Tabel" + std::to_string(100 + i);
      Names.push_back(name);
      Database->CloseTable(Database->CreateTable(name, table, /*IsTemporary=*/false), {});
      // Opened shared and closed: kept open without users.
      Database->CloseTable(Database->OpenTable(name, "", {}), {});
      UseCounts.emplace(name, 0);
    }
    if (Database->TableManagerCount() != TableCount) throw std::runtime_error("tables not kept");
    Watched = Database->OpenTable(Names[0], "", {});
    Watched->ReadUnlockTable();
    DataFile = ::open((Folder / (Names[0] + ".dat")).c_str(), O_RDONLY);
  }
  ~TSetup() { ::close(DataFile); }

  TBenchDatabase Bench{"bench_table_open", /*KeepSharedTablesOpen=*/true};
  const std::filesystem::path& Folder = Bench.Folder;
  TMORVATDatabaseManager* const Database = Bench.Database;
  std::vector<std::string> Names;
  std::map<std::string, int, TCaseBlindLess> UseCounts;
  TMORVATTableManager* Watched = nullptr;
  int DataFile = -1;
};

TSetup& Setup() {
  static TSetup setup;
  return setup;
}

void BM_OpenCloseKeptTable(benchmark::State& State) {
  TSetup& setup = Setup();
  std::size_t i = 0;
  for (auto _ : State) {
    TMORVATTableManager* table = setup.Database->OpenTable(setup.Names[i], "", {});
    setup.Database->CloseTable(table, {});
    i = (i + 1) % TableCount;
  }
}
BENCHMARK(BM_OpenCloseKeptTable);

void BM_MapLookupAndUseCount(benchmark::State& State) {
  TSetup& setup = Setup();
  std::size_t i = 0;
  for (auto _ : State) {
    auto found = setup.UseCounts.find(setup.Names[i]);
    ++found->second;
    benchmark::DoNotOptimize(found->second);
    i = (i + 1) % TableCount;
  }
}
BENCHMARK(BM_MapLookupAndUseCount);

void BM_ChangeDetectionUnchanged(benchmark::State& State) {
  TSetup& setup = Setup();
  for (auto _ : State) {
    if (setup.Watched->PerformChangeDetection()) State.SkipWithError("changed");
  }
}
BENCHMARK(BM_ChangeDetectionUnchanged);

void BM_Read512Bytes(benchmark::State& State) {
  TSetup& setup = Setup();
  std::uint8_t header[512];
  for (auto _ : State) {
    if (::pread(setup.DataFile, header, sizeof header, 0) != sizeof header)
      State.SkipWithError("short read");
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_Read512Bytes);

}  // namespace
