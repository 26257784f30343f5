// The block cache with 32 KB blocks and the engine's default buffer limits,
// holding 4,096 blocks: a hit (GetBuffer and the pin's put-back) on random
// blocks beside a std::unordered_map lookup of the same block numbers, and a
// pass over every block in order, copying each out, beside memcpy of the same
// bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "engine/storage/buffered_file.h"
#include "engine/storage/engine_manager.h"

namespace {

using namespace morvat;

constexpr std::int32_t BlockSize = 32 * 1024;
constexpr std::int32_t BlockCount = 4096;
constexpr std::size_t LookupCount = 1 << 16;

// A table file of 32 KB blocks after a 512-byte header, with the data
// file's cache settings.
class TBenchFile : public TMORVATBufferedFile {
 public:
  TBenchFile() : TMORVATBufferedFile(nullptr) {}

  std::unique_ptr<TMORVATBuffer> CreateBuffer() override {
    return std::make_unique<TMORVATBuffer>(*this);
  }
  TMORVATErrorCode BuffersCorruptCode() const override { return ErrDataRecordsCorrupt; }
  void CheckFileFull() override {}
  void IncEndingBlock() override { ++FBlocksUsed; }
  std::int32_t GetMaxBuffers() const override {
    const TMORVATEngineManager& m = GetEngineManager();
    return std::max(1, std::min(m.MaxDataBufferSize() / BlockSize, m.MaxDataBufferCount()));
  }
  std::int32_t GetReadAheadReserve() const override { return std::max(1, BufferCapacity() / 4); }
  std::int32_t IOBlockSize() const override { return BlockSize; }
  std::int32_t BufferSize() const override { return BlockSize; }
  std::int32_t HeaderSize() const override { return 512; }
  std::int32_t IOBlocksUsed() const override { return FBlocksUsed; }
  std::int32_t LastUpdateStamp() const override { return 0; }
  std::int32_t BufferExpand() const override { return 64; }
  void ReadHeader() override {}
  bool WriteHeader(bool) override { return false; }
  void UpdateHeaderStamp() override {}
  bool CheckForChanges() override { return false; }
  void CheckHeader() override {}
  bool RepairHeader(const TMORVATRepairLogEvent&, bool) override { return true; }

 private:
  std::int32_t FBlocksUsed = 0;
};

// An exclusive memory file whose 4,096 blocks are all cached (a file that
// buffers all its blocks, as a result set's index does), and random block
// numbers to look up.
struct TSetup {
  TSetup() {
    CreateEngineManager().Initialize("morvat.lck");
    File.SetInMemory(true);
    File.SetFileName("Memory/bench.dat");
    File.SetExclusive(true);
    File.CreateFile();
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
  ~TSetup() {
    File.CloseFile();
    FreeEngineManager();
  }

  TBenchFile File;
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

}  // namespace
