// Whole-file copies of a 200 MB file: the engine's plain copy beside
// std::filesystem::copy_file, and its level-1 compressed copy beside zlib's
// compress2 over the same bytes in 64 KB chunks.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/storage/engine_manager.h"
#include "engine/storage/shared_file.h"

namespace {

constexpr std::size_t kFileSize = 200u * 1024 * 1024;
constexpr std::size_t kChunkSize = 64 * 1024;

// Record-like bytes: names, amounts and dates with random digits, which
// deflate to about a third, as table files do.
std::vector<char> MakeContents() {
  static const char* const words[] = {"Hansen ", "Jensen ", "1250,00 ", "2024-03-01 ",
                                      "DK ",     "Nets ",   "kunde ",   "\n"};
  std::vector<char> bytes;
  bytes.reserve(kFileSize + 32);
  std::mt19937 random(7);
  while (bytes.size() < kFileSize) {
    const char* word = words[random() % std::size(words)];
    bytes.insert(bytes.end(), word, word + std::strlen(word));
    const std::uint32_t digits = random();
    for (int i = 0; i < 4; ++i)
      bytes.push_back(static_cast<char>('0' + (digits >> (8 * i)) % 10));
  }
  bytes.resize(kFileSize);
  return bytes;
}

// The source file in a folder of its own under /tmp, made once and removed
// with the folder when the benchmarks end; the engine manager that copies it.
struct TSetup {
  TSetup() {
    // Each deflate state is allocated and freed per chunk; giving the freed
    // top of the heap back to the system every time would dominate the
    // time of whichever side happens to free it last. Neither side does.
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    char folder[] = "/tmp/morvat-bench-files-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    Folder = folder;
    Source = Folder + "/source.dat";
    Target = Folder + "/target.dat";
    Contents = MakeContents();
    std::ofstream(Source, std::ios::binary).write(Contents.data(), kFileSize);

    bool markedReadOnly = false;
    bool readOnly = true;
    SourceHandle =
        Engine.OpenFile(Source, false, SourceFile, markedReadOnly, readOnly, false, false, false);
    if (SourceHandle <= 0) throw std::runtime_error("cannot open the source");
  }
  ~TSetup() {
    Engine.CloseFile(SourceFile, false, SourceHandle);
    Engine.Reset();
    std::filesystem::remove_all(Folder);
  }

  // Removes the target of the last copy, also from the engine's registry.
  void RemoveTarget() {
    Engine.DeleteFile(Target, false);
    std::filesystem::remove(Target);
  }

  std::string Folder;
  std::string Source;
  std::string Target;
  std::vector<char> Contents;
  morvat::TMORVATEngineManager Engine;
  morvat::TMORVATFile* SourceFile = nullptr;
  std::int32_t SourceHandle = 0;
};

TSetup& Setup() {
  static TSetup setup;
  return setup;
}

// Times one copy of the source per iteration into a target made anew.
template <class TCopy>
void TimeCopies(benchmark::State& state, TCopy Copy) {
  TSetup& setup = Setup();
  for (auto _ : state) {
    state.PauseTiming();
    setup.RemoveTarget();
    state.ResumeTiming();
    if (!Copy(setup)) state.SkipWithError("copy failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_RawCopy_FilesystemCopyFile(benchmark::State& state) {
  TimeCopies(state,
             [](TSetup& Setup) { return std::filesystem::copy_file(Setup.Source, Setup.Target); });
}
BENCHMARK(BM_RawCopy_FilesystemCopyFile)->Unit(benchmark::kMillisecond)->Iterations(8);

// The engine's copy into a new file at the compression level (0 plain).
void EngineCopyToFile(benchmark::State& state, std::uint8_t Level) {
  TimeCopies(state, [Level](TSetup& Setup) {
    return Setup.Engine.CopyToFile(*Setup.SourceFile, Setup.SourceHandle, false, Setup.Target,
                                   Level, nullptr, 5) == 0;
  });
}
BENCHMARK_CAPTURE(EngineCopyToFile, RawCopy, 0)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_Compress_ZlibCompress2In64KChunks(benchmark::State& state) {
  TSetup& setup = Setup();
  std::vector<Bytef> out(::compressBound(kChunkSize));
  for (auto _ : state) {
    for (std::size_t at = 0; at < kFileSize; at += kChunkSize) {
      uLongf length = out.size();
      ::compress2(out.data(), &length, reinterpret_cast<const Bytef*>(setup.Contents.data() + at),
                  kChunkSize, 1);
      benchmark::DoNotOptimize(length);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Compress_ZlibCompress2In64KChunks)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_CAPTURE(EngineCopyToFile, CompressedCopyLevel1, 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
