// The block cache of a data file with 32 KB records and the engine's default
// buffer limits, holding 4,096 blocks: 65,536 hits (GetBuffer and the pin's
// put-back) on random blocks beside std::unordered_map lookups of the same
// block numbers, and a pass over every block in order, copying each out,
// beside memcpy of the same bytes. Then a scan of far more blocks than the
// cache holds, where every block is a miss that evicts the least recently
// used buffer: of a file in memory, and of the same file on disk beside
// plain reads of its blocks through pread. At the end the ratios, our time
// over the peer's, are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_times.h"
#include "engine/storage/data_file.h"
#include "engine/storage/engine_manager.h"

namespace {

using namespace morvat;

constexpr std::int32_t BlockSize = 32 * 1024;
constexpr std::int32_t BlockCount = 4096;
constexpr std::size_t LookupCount = 1 << 16;

const TBenchRatios Ratios("the peer's", {{"CacheHitRandom", "UnorderedMapLookupRandom"},
                                         {"CacheSequentialPass", "MemcpySequentialPass"},
                                         {"CacheScanFile buffers:1024 exclusive:1", "PreadScan"},
                                         {"CacheScanFile buffers:1024 exclusive:0", "PreadScan"},
                                         {"CacheScanFile buffers:8192 exclusive:1", "PreadScan"},
                                         {"CacheScanFile buffers:8192 exclusive:0", "PreadScan"}});

// One engine for every file of the benchmarks.
void UseEngine() {
  struct TEngine {
    TEngine() { CreateEngineManager().Initialize("morvat.lck"); }
    ~TEngine() { FreeEngineManager(); }
  };
  static TEngine engine;
}

// The data file of a table whose records are 32 KB (one bytes field of
// 32,742 bytes: 25 + 32,743 rounded up to 32,768), open exclusively in
// memory with all 4,096 records cached (the engine's default limits allow
// one 32 KB buffer; the file keeps every block, as a result set's index
// does), and random record numbers to look up.
struct TSetup {
  TSetup() {
    UseEngine();
    File.SetInMemory(true);
    File.SetFileName("Memory/bench.dat");
    File.SetExclusive(true);
    File.CreateFile();
    TMORVATFieldDefinition field;
    field.FieldNum = 1;
    field.FieldName = "Data";
    field.DataType = dtBytes;
    field.Length = 32742;
    field.Offset = RecordHeaderSize;
    SetFieldDataSize(field);
    File.UpdateHeader(0, 1, 0, false, {}, "", DefaultIndexPageSize, DefaultBlobBlockSize, 0);
    File.SetFieldDefinitions(std::span<const TMORVATFieldDefinition>(&field, 1));
    if (File.RecordLength() != BlockSize) throw std::runtime_error("not 32 KB records");
    File.InitializeBuffers();
    File.SetBufferAll(true);
    std::vector<std::uint8_t> bytes(BlockSize);
    for (std::int32_t n = 1; n <= BlockCount; ++n) {
      TMORVATBufferPin pin;
      File.GetBuffer(nullptr, 0, n, false, ReadAheadNone, pin);
      std::memset(bytes.data(), n & 0xFF, bytes.size());
      pin->CopyBuffer(bytes.data());
      Map.emplace(n, pin.Buffer());
    }
    File.FlushBuffers();
    if (File.BufferCount() != BlockCount) throw std::runtime_error("not all blocks cached");
    std::mt19937 random(5);
    for (std::size_t i = 0; i < LookupCount; ++i)
      Numbers.push_back(1 + static_cast<std::int32_t>(random() % BlockCount));
  }
  ~TSetup() { File.CloseFile(); }

  TMORVATDataFile File{nullptr};
  std::unordered_map<std::int32_t, TMORVATBuffer*> Map;
  std::vector<std::int32_t> Numbers;
};

TSetup& Setup() {
  static TSetup setup;
  return setup;
}

void BM_CacheHitRandom(benchmark::State& State) {
  TSetup& s = Setup();
  TimeLaps(State, "CacheHitRandom", LookupCount, [&] {
    for (const std::int32_t number : s.Numbers) {
      TMORVATBufferPin pin;
      s.File.GetBuffer(nullptr, 0, number, false, ReadAheadNone, pin);
      benchmark::DoNotOptimize(pin.Buffer());
    }
  });
}
BENCHMARK(BM_CacheHitRandom)->Unit(benchmark::kMicrosecond);

void BM_UnorderedMapLookupRandom(benchmark::State& State) {
  TSetup& s = Setup();
  TimeLaps(State, "UnorderedMapLookupRandom", LookupCount, [&] {
    for (const std::int32_t number : s.Numbers) {
      TMORVATBuffer* buffer = s.Map.find(number)->second;
      benchmark::DoNotOptimize(buffer);
    }
  });
}
BENCHMARK(BM_UnorderedMapLookupRandom)->Unit(benchmark::kMicrosecond);

void BM_CacheSequentialPass(benchmark::State& State) {
  TSetup& s = Setup();
  std::vector<std::uint8_t> out(BlockSize);
  TimeLaps(State, "CacheSequentialPass", 0, [&] {
    for (std::int32_t n = 1; n <= BlockCount; ++n) {
      TMORVATBufferPin pin;
      s.File.GetBuffer(nullptr, 0, n, true, ReadAheadForward, pin);
      pin->CopyToBuffer(out.data());
      benchmark::ClobberMemory();
    }
  });
  State.SetBytesProcessed(State.iterations() * std::int64_t{BlockCount} * BlockSize);
}
BENCHMARK(BM_CacheSequentialPass)->Unit(benchmark::kMillisecond);

void BM_MemcpySequentialPass(benchmark::State& State) {
  TSetup& s = Setup();
  std::vector<const std::uint8_t*> blocks;
  for (std::int32_t n = 1; n <= BlockCount; ++n)
    blocks.push_back(s.Map.at(n)->Buffer());
  std::vector<std::uint8_t> out(BlockSize);
  TimeLaps(State, "MemcpySequentialPass", 0, [&] {
    for (const std::uint8_t* block : blocks) {
      std::memcpy(out.data(), block, BlockSize);
      benchmark::ClobberMemory();
    }
  });
  State.SetBytesProcessed(State.iterations() * std::int64_t{BlockCount} * BlockSize);
}
BENCHMARK(BM_MemcpySequentialPass)->Unit(benchmark::kMillisecond);

constexpr std::int32_t ScanRecordLength = 32;
constexpr std::int32_t ScanBlockCount = 200'000;

// A data file of 200,000 records of 32 bytes (one integer field: 25 + 1 + 4
// rounded up to 8), written once and closed: in memory, or on disk in a
// temporary folder, removed again when the benchmarks end.
struct TScanFile {
  explicit TScanFile(bool InMemory) {
    UseEngine();
    if (!InMemory) {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "bench_block_cache_XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
      Folder = pattern;
    }
    File.SetInMemory(InMemory);
    File.SetFileName(InMemory ? "Memory/scan.dat" : Folder + "/scan.dat");
    File.SetExclusive(true);
    File.CreateFile();
    TMORVATFieldDefinition field;
    field.FieldNum = 1;
    field.FieldName = "Nummer";
    field.DataType = dtInteger;
    field.Offset = RecordHeaderSize;
    SetFieldDataSize(field);
    File.UpdateHeader(0, 1, 0, false, {}, "", DefaultIndexPageSize, DefaultBlobBlockSize, 0);
    File.SetFieldDefinitions(std::span<const TMORVATFieldDefinition>(&field, 1));
    if (File.RecordLength() != ScanRecordLength) throw std::runtime_error("not 32-byte records");
    File.InitializeBuffers();
    for (std::int32_t n = 1; n <= ScanBlockCount; ++n) {
      TMORVATBufferPin pin;
      File.GetBuffer(nullptr, 0, n, false, ReadAheadNone, pin);
      std::memcpy(pin->Buffer() + RecordHeaderSize + 1, &n, sizeof n);
      pin->SetIsDirty(true);
    }
    File.FlushBuffers();
    File.WriteHeader(true);
    File.WriteFieldDefinitions();
    FirstBlock = File.BlockPosition(1);
    if (File.BlockPosition(2) - FirstBlock != ScanRecordLength)
      throw std::runtime_error("not 32-byte blocks");
    File.CloseFile();
  }
  ~TScanFile() {
    if (!Folder.empty()) std::filesystem::remove_all(Folder);
  }
  TScanFile(const TScanFile&) = delete;
  TScanFile& operator=(const TScanFile&) = delete;

  std::string Folder;
  TMORVATDataFile File{nullptr};
  // Where block 1 begins.
  std::int64_t FirstBlock = 0;
};

TScanFile& ScanFile() {
  static TScanFile file(/*InMemory=*/true);
  return file;
}

TScanFile& ScanFileOnDisk() {
  static TScanFile file(/*InMemory=*/false);
  return file;
}

// A scan in block order, with forward read-ahead (one block per miss for a
// file without a table), of 200,000 blocks through a cache of 1,024 buffers
// (the engine's default limits: 32 KB of 32-byte buffers) or of 8,192 (the
// default count limit, the size limit raised to match), the file open
// exclusively or shared. Every block is a miss; from the cache's capacity
// on, each miss evicts the least recently used buffer. With dirty, an
// exclusive cache first holds changed blocks in all but 8 of its buffers
// (as a table open exclusively keeps them until it is closed), so that every
// eviction chooses among the few clean ones. per_block is the time of one
// block and should not grow with the cache. The times are noted under Name,
// unless it is empty.
void ScanPastCapacity(benchmark::State& State, TScanFile& s, const std::string& Name) {
  TMORVATEngineManager& engine = GetEngineManager();
  const std::int32_t default_size = engine.MaxDataBufferSize();
  engine.SetMaxDataBufferSize(static_cast<std::int32_t>(State.range(0)) * ScanRecordLength);
  s.File.SetExclusive(State.range(1) != 0);
  s.File.OpenFile();
  const std::int32_t dirty =
      State.range(2) != 0 ? static_cast<std::int32_t>(State.range(0)) - 8 : 0;
  for (std::int32_t n = ScanBlockCount - dirty + 1; n <= ScanBlockCount; ++n) {
    TMORVATBufferPin pin;
    s.File.GetBuffer(nullptr, 0, n, false, ReadAheadNone, pin);
    pin->SetIsDirty(true);
  }
  std::vector<std::uint8_t> out(ScanRecordLength);
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    for (std::int32_t n = 1; n <= ScanBlockCount; ++n) {
      TMORVATBufferPin pin;
      s.File.GetBuffer(nullptr, 0, n, true, ReadAheadForward, pin);
      pin->CopyToBuffer(out.data());
      benchmark::ClobberMemory();
    }
    laps.Add(SecondsSince(start));
  }
  if (!Name.empty()) BenchTimes().Note(State, Name, laps, 0);
  if (s.File.BufferCount() != State.range(0)) State.SkipWithError("the cache grew");
  if (s.File.QueuedBufferCount() != dirty) State.SkipWithError("changed blocks were written");
  State.counters["per_block"] = benchmark::Counter(
      ScanBlockCount, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  s.File.CloseFile();
  engine.SetMaxDataBufferSize(default_size);
}

void BM_CacheScanPastCapacity(benchmark::State& State) {
  ScanPastCapacity(State, ScanFile(), "");
}
BENCHMARK(BM_CacheScanPastCapacity)
    ->ArgNames({"buffers", "exclusive", "dirty"})
    ->ArgsProduct({{1024, 8192}, {1, 0}, {0}})
    ->ArgsProduct({{1024, 8192}, {1}, {1}})
    ->Unit(benchmark::kMillisecond);

// The same scan of the file on disk, without changed blocks: every miss
// reads its block from the file.
void BM_CacheScanFile(benchmark::State& State) {
  ScanPastCapacity(State, ScanFileOnDisk(),
                   "CacheScanFile buffers:" + std::to_string(State.range(0)) +
                       " exclusive:" + std::to_string(State.range(1)));
}
BENCHMARK(BM_CacheScanFile)
    ->ArgNames({"buffers", "exclusive", "dirty"})
    ->ArgsProduct({{1024, 8192}, {1, 0}, {0}})
    ->Unit(benchmark::kMillisecond);

// Its peer: each block of the same file read by pread into the caller's
// buffer, in block order.
void BM_PreadScan(benchmark::State& State) {
  TScanFile& s = ScanFileOnDisk();
  const int handle = ::open(s.File.FileName().c_str(), O_RDONLY | O_CLOEXEC);
  if (handle < 0) throw std::runtime_error("cannot open the scan file");
  std::vector<std::uint8_t> out(ScanRecordLength);
  TimeLaps(State, "PreadScan", 0, [&] {
    for (std::int32_t n = 1; n <= ScanBlockCount; ++n) {
      if (::pread(handle, out.data(), ScanRecordLength,
                  s.FirstBlock + static_cast<std::int64_t>(n - 1) * ScanRecordLength) !=
          ScanRecordLength)
        State.SkipWithError("short read");
      benchmark::ClobberMemory();
    }
  });
  ::close(handle);
  State.counters["per_block"] = benchmark::Counter(
      ScanBlockCount, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PreadScan)->Unit(benchmark::kMillisecond);

}  // namespace
