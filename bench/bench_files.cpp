// Whole-file copies of a 200 MB file into a new file: the engine's plain copy
// beside std::filesystem::copy_file, and its level-1 compressed copy beside
// the plain system calls and zlib doing the same: the source read in 64 KB
// chunks, each deflated by compress2 at level 1 and written after its
// length, behind a header of the same size. At the end the ratios, our time
// over the peer's, are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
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

#include "bench/bench_times.h"
#include "engine/base/byte_order.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/file_registry.h"
#include "engine/storage/shared_file.h"

namespace {

constexpr std::size_t kFileSize = 200u * 1024 * 1024;
constexpr std::size_t kChunkSize = 64 * 1024;
static_assert(kChunkSize == morvat::CopyChunkSize);

const TBenchRatios Ratios("the peer's",
                          {{"EngineCopy (plain)", "copy_file"},
                           {"EngineCopy (level 1)", "read, compress2 and write (level 1)"}});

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
    std::ofstream(Source, std::ios::binary).write(MakeContents().data(), kFileSize);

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
void TimeCopies(benchmark::State& state, const char* Name, TCopy Copy) {
  TSetup& setup = Setup();
  TimeLaps(
      state, Name, 0, [&] { setup.RemoveTarget(); },
      [&] {
        if (!Copy(setup)) state.SkipWithError("copy failed");
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_RawCopy_FilesystemCopyFile(benchmark::State& state) {
  TimeCopies(state, "copy_file",
             [](TSetup& Setup) { return std::filesystem::copy_file(Setup.Source, Setup.Target); });
}
BENCHMARK(BM_RawCopy_FilesystemCopyFile)->Unit(benchmark::kMillisecond)->Iterations(8);

// The engine's copy into a new file at the compression level (0 plain).
void EngineCopyToFile(benchmark::State& state, std::uint8_t Level) {
  TimeCopies(state, Level == 0 ? "EngineCopy (plain)" : "EngineCopy (level 1)",
             [Level](TSetup& Setup) {
               return Setup.Engine.CopyToFile(*Setup.SourceFile, Setup.SourceHandle, false,
                                              Setup.Target, Level, nullptr, 5) == 0;
             });
}
BENCHMARK_CAPTURE(EngineCopyToFile, RawCopy, 0)->Unit(benchmark::kMillisecond)->Iterations(8);

bool WriteAll(int Handle, const void* Bytes, std::size_t Count) {
  return ::write(Handle, Bytes, Count) == static_cast<ssize_t>(Count);
}

// The compressed copy by the plain system calls and zlib: the header, then
// per 64 KB chunk of the source its deflated length and bytes.
bool CompressedCopy(const TSetup& Setup) {
  const int from = ::open(Setup.Source.c_str(), O_RDONLY | O_CLOEXEC);
  const int to = ::open(Setup.Target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  std::vector<Bytef> chunk(kChunkSize);
  std::vector<Bytef> out(::compressBound(kChunkSize));
  std::uint8_t header[morvat::CompressedCopyHeaderSize] = {};
  header[morvat::CompressedCopyMarkerSize] = 1;
  bool ok = from >= 0 && to >= 0 && WriteAll(to, header, sizeof header);
  while (ok) {
    const ssize_t count = ::read(from, chunk.data(), kChunkSize);
    if (count <= 0) {
      ok = count == 0;
      break;
    }
    uLongf length = out.size();
    std::uint8_t prefix[morvat::CompressedChunkLengthSize];
    ok = ::compress2(out.data(), &length, chunk.data(), static_cast<uLong>(count), 1) == Z_OK;
    morvat::StoreLE<std::uint32_t>(prefix, static_cast<std::uint32_t>(length));
    ok = ok && WriteAll(to, prefix, sizeof prefix) && WriteAll(to, out.data(), length);
  }
  if (from >= 0) ::close(from);
  if (to >= 0) ::close(to);
  return ok;
}

void BM_CompressedCopy_ReadCompress2Write(benchmark::State& state) {
  TimeCopies(state, "read, compress2 and write (level 1)", CompressedCopy);
}
BENCHMARK(BM_CompressedCopy_ReadCompress2Write)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_CAPTURE(EngineCopyToFile, CompressedCopyLevel1, 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
