// Links: morvat_cursor morvat_testing_engine
// Upgrade of a version-5 table of 1,000,000 records (five fields, two
// indexes, no BLOBs), the steps before the closing repair (timed alone: the
// repair that ends an upgrade is replaced by one that does nothing),
// unencrypted, with its files just written and so in the system's cache;
// beside it a plain loop that reads and writes the same files in blocks of
// 256 KB. The upgrade is to take at most twice the copy's time; the ratio
// is printed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_times.h"
#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/cursor/cursor.h"
#include "testing/engine/old_table_writer.h"

namespace {

constexpr std::int32_t Records = 1'000'000;

const TBenchRatios Ratios("the copy's", {{"Upgrade", "Copy"}});

void Note(benchmark::State& State, const char* Name, const TBenchLaps& Laps) {
  BenchTimes().Note(State, Name, Laps, Records);
}

struct TOldFiles {
  std::string Data;
  std::string Index;
};

// The writer's table of one record, its slot repeated with new record IDs
// and numbers.
const TOldFiles& OldTable() {
  static const TOldFiles files = [] {
    mtest::TOldTable table;
    table.Version = 5;
    table.LastID = Records;
    table.Fields = {{.Name = "Navn", .DataType = 1, .Length = 30},
                    {.Name = "Nummer", .DataType = 6},
                    {.Name = "Beloeb", .DataType = 8, .Decimals = 2, .BcdScale = 2},
                    {.Name = "Dato", .DataType = 2},
                    {.Name = "Vaerdi", .DataType = 7}};
    std::string bcd(34, '\0');
    morvat::CurrencyToBcd(2, bcd.data(), 1234500);
    table.Records = {{.ID = 1,
                      .Values = {mtest::OldString("Kunde nummer et", 30), mtest::OldInt32(1), bcd,
                                 mtest::OldInt32(738000), mtest::OldDouble(2.5)}}};
    table.Indexes = {{.Name = "", .KeySize = 5, .Unique = true, .Fields = {2}},
                     {.Name = "Navn", .KeySize = 36, .Fields = {1}}};
    const mtest::TOldTableFiles one = mtest::WriteOldTable(table);
    const std::size_t length = static_cast<std::size_t>(one.RecordLength);
    const std::size_t start = one.Data.size() - length;
    TOldFiles result{one.Data.substr(0, start), one.Index};
    result.Data.reserve(start + length * Records);
    std::string slot = one.Data.substr(start);
    for (std::int32_t id = 1; id <= Records; ++id) {
      morvat::StoreLE<std::int32_t>(slot.data() + 5, id);
      result.Data += slot;
    }
    morvat::StoreLE<std::int32_t>(result.Data.data() + 13, Records + 1);
    return result;
  }();
  return files;
}

void WriteFile(const std::filesystem::path& Path, const std::string& Bytes) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

// Puts the old table's files in place and takes the last run's away. The
// files are written once; a later lap gets them back from where the last
// upgrade put them aside (the upgrade only reads them), still in the
// system's cache, rather than writing them anew.
void PutOldTable(const TBenchDatabase& Db) {
  namespace fs = std::filesystem;
  const bool kept = fs::exists(Db.Folder / "Kunder.dup") && fs::exists(Db.Folder / "Kunder.iup");
  for (const auto& entry : fs::directory_iterator(Db.Folder)) {
    const fs::path extension = entry.path().extension();
    if (extension != ".lck" && !(kept && (extension == ".dup" || extension == ".iup")))
      fs::remove(entry.path());
  }
  if (kept) {
    fs::rename(Db.Folder / "Kunder.dup", Db.Folder / "Kunder.dat");
    fs::rename(Db.Folder / "Kunder.iup", Db.Folder / "Kunder.idx");
  } else {
    WriteFile(Db.Folder / "Kunder.dat", OldTable().Data);
    WriteFile(Db.Folder / "Kunder.idx", OldTable().Index);
  }
}

void BM_UpgradeVersion5(benchmark::State& State) {
  TBenchDatabase db("bench_upgrade");
  TBenchLaps laps;
  for (auto _ : State) {
    State.PauseTiming();
    PutOldTable(db);
    State.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto cursor = std::make_unique<morvat::TMORVATCursor>(*db.Database);
    cursor->SetTableName("Kunder");
    cursor->SetExclusive(true);
    cursor->UpgradeRepair = [](morvat::TMORVATCursor&, bool, bool) {};
    cursor->UpgradeTable(/*SendProgress=*/false, /*SendLog=*/false);
    cursor.reset();
    laps.Add(SecondsSince(start));
  }
  Note(State, "Upgrade", laps);
  State.SetLabel("1,000,000 records, 5 fields, 2 indexes, unencrypted, no repair, warm cache");
}

// Reads the file and writes a copy of it in blocks of 256 KB.
void CopyFile(const std::filesystem::path& From, const std::filesystem::path& To) {
  const int in = ::open(From.c_str(), O_RDONLY);
  const int out = ::open(To.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got <= 0) break;
    if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) break;
  }
  ::close(in);
  ::close(out);
}

void BM_CopyTableFiles(benchmark::State& State) {
  TBenchDatabase db("bench_upgrade_copy");
  TBenchLaps laps;
  for (auto _ : State) {
    State.PauseTiming();
    // The copy only reads the table's files: a later lap takes the last
    // one's copies away.
    if (laps.Count() == 0) {
      PutOldTable(db);
    } else {
      std::filesystem::remove(db.Folder / "Kopi.dat");
      std::filesystem::remove(db.Folder / "Kopi.idx");
    }
    State.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    CopyFile(db.Folder / "Kunder.dat", db.Folder / "Kopi.dat");
    CopyFile(db.Folder / "Kunder.idx", db.Folder / "Kopi.idx");
    laps.Add(SecondsSince(start));
  }
  Note(State, "Copy", laps);
  State.SetLabel("the same files, read and written in blocks of 256 KB");
}

BENCHMARK(BM_UpgradeVersion5)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CopyTableFiles)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
