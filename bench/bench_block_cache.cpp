// The block cache of a data file with 32 KB records and the engine's default
// buffer limits, holding 4,096 blocks: a hit (GetBuffer and the pin's put-back) on random
// blocks beside a std::unordered_map lookup of the same block numbers, and a
// pass over every block in order, copying each out, beside memcpy of the same
// bytes. Then a scan of far more blocks than the cache holds, where every
// block is a miss that evicts the least recently used buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "engine/storage/data_file.h"
#include "engine/storage/engine_manager.h"

namespace {

using namespace morvat;

constexpr std::int32_t BlockSize = 32 * 1024;
constexpr std::int32_t BlockCount = 4096;
constexpr std::size_t LookupCount = 1 << 16;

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
  std::size_t i = 0;
  for (auto _ : State) {
    TMORVATBufferPin pin;
    s.File.GetBuffer(nullptr, 0, s.Numbers[i], false, ReadAheadNone, pin);
    benchmark::DoNotOptimize(pin.Buffer());
    i = (i + 1) & (LookupCount - 1);
  }
}
BENCHMARK(BM_CacheHitRandom);

void BM_UnorderedMapLookupRandom(benchmark::State& State) {
  TSetup& s = Setup();
  std::size_t i = 0;
  for (auto _ : State) {
    TMORVATBuffer* buffer = s.Map.find(s.Numbers[i])->second;
    benchmark::DoNotOptimize(buffer);
    i = (i + 1) & (LookupCount - 1);
  }
}
BENCHMARK(BM_UnorderedMapLookupRandom);

void BM_CacheSequentialPass(benchmark::State& State) {
  TSetup& s = Setup();
  std::vector<std::uint8_t> out(BlockSize);
  for (auto _ : State) {
    for (std::int32_t n = 1; n <= BlockCount; ++n) {
      TMORVATBufferPin pin;
      s.File.GetBuffer(nullptr, 0, n, true, ReadAheadForward, pin);
      pin->CopyToBuffer(out.data());
      benchmark::ClobberMemory();
    }
  }
  State.SetBytesProcessed(State.iterations() * std::int64_t{BlockCount} * BlockSize);
}
BENCHMARK(BM_CacheSequentialPass)->Unit(benchmark::kMillisecond);

void BM_MemcpySequentialPass(benchmark::State& State) {
  TSetup& s = Setup();
  std::vector<const std::uint8_t*> blocks;
  for (std::int32_t n = 1; n <= BlockCount; ++n)
    blocks.push_back(s.Map.at(n)->Buffer());
  std::vector<std::uint8_t> out(BlockSize);
  for (auto _ : State) {
    for (const std::uint8_t* block : blocks) {
      std::memcpy(out.data(), block, BlockSize);
      benchmark::ClobberMemory();
    }
  }
  State.SetBytesProcessed(State.iterations() * std::int64_t{BlockCount} * BlockSize);
}
BENCHMARK(BM_MemcpySequentialPass)->Unit(benchmark::kMillisecond);

constexpr std::int32_t ScanRecordLength = 32;
constexpr std::int32_t ScanBlockCount = 200'000;

// A data file in memory of 200,000 records of 32 bytes (one integer field:
// 25 + 1 + 4 rounded up to 8), written once and closed.
struct TScanFile {
  TScanFile() {
    UseEngine();
    File.SetInMemory(true);
    File.SetFileName("Memory/scan.dat");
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
    File.CloseFile();
  }

  TMORVATDataFile File{nullptr};
};

TScanFile& ScanFile() {
  static TScanFile file;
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
// block and should not grow with the cache.
void BM_CacheScanPastCapacity(benchmark::State& State) {
  TScanFile& s = ScanFile();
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
  for (auto _ : State) {
    for (std::int32_t n = 1; n <= ScanBlockCount; ++n) {
      TMORVATBufferPin pin;
      s.File.GetBuffer(nullptr, 0, n, true, ReadAheadForward, pin);
      pin->CopyToBuffer(out.data());
      benchmark::ClobberMemory();
    }
  }
  if (s.File.BufferCount() != State.range(0)) State.SkipWithError("the cache grew");
  if (s.File.QueuedBufferCount() != dirty) State.SkipWithError("changed blocks were written");
  State.counters["per_block"] = benchmark::Counter(
      ScanBlockCount, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  s.File.CloseFile();
  engine.SetMaxDataBufferSize(default_size);
}
BENCHMARK(BM_CacheScanPastCapacity)
    ->ArgNames({"buffers", "exclusive", "dirty"})
    ->ArgsProduct({{1024, 8192}, {1, 0}, {0}})
    ->ArgsProduct({{1024, 8192}, {1}, {1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
