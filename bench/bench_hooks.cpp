// The engine manager's built-in cipher and compression hooks on 64 KB buffers,
// side by side with the raw Blowfish-CBC loop and with zlib called directly.
// At the end the ratios, the hook's time over the direct call's, are printed.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_times.h"
#include "engine/base/blowfish.h"
#include "engine/base/md5.h"
#include "engine/storage/engine_manager.h"

namespace {

// 65,536 bytes is a multiple of the 8-byte cipher block, so the raw loop leaves no tail
// unencrypted, and it fits the 32-bit lengths the hooks take.
constexpr std::size_t kBufferSize = 64 * 1024;

// Each call allocates and frees a deflate state; giving the freed top of the
// heap back to the system every time would dominate the time of whichever
// side happens to free it last (zlib's own, by the order of the runs).
// Neither side does.
[[maybe_unused]] const int KeepFreedHeap = ::mallopt(M_TRIM_THRESHOLD, 256 << 20);

// In each pair the hook comes first, its time being divided by the second's. The names must match
// those the benchmarks hand to TimeLaps, including the level that std::to_string appends.
const TBenchRatios Ratios("the direct call's", {{"Encrypt hook", "Blowfish-CBC loop"},
                                                {"Compress hook level 1", "zlib compress2 level 1"},
                                                {"Compress hook level 6", "zlib compress2 level 6"},
                                                {"Compress hook level 9", "zlib compress2 level 9"},
                                                {"Decompress hook", "zlib uncompress"}});

// Call this after the timed laps, when the iteration count is complete. The plain size is counted
// in both directions, so decompression rates are per byte unpacked, not per packed byte.
void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferSize));
}

// Record-like text: compresses, but not to nothing.
std::vector<std::uint8_t> MakeBuffer() {
  static const char* const words[] = {"Hansen ", "Jensen ", "1250,00 ", "2024-03-01 ",
                                      "DK ",     "Nets ",   "kunde ",   "\n"};
  std::vector<std::uint8_t> buffer;
  // The fixed seed gives every call the same bytes, so a hook and its direct counterpart work on
  // identical input.
  std::mt19937 random(11);
  while (buffer.size() < kBufferSize) {
    const char* word = words[random() % std::size(words)];
    buffer.insert(buffer.end(), word, word + std::strlen(word));
    buffer.push_back(static_cast<std::uint8_t>('0' + random() % 10));
  }
  // The last word may run past the end: from 65,535 bytes, the longest word (11 characters) and
  // its digit reach 65,547, and the excess is cut off here.
  buffer.resize(kBufferSize);
  return buffer;
}

void BM_Encrypt_RawBlowfishCBC(benchmark::State& state) {
  std::vector<std::uint8_t> buffer = MakeBuffer();
  const morvat::TMD5Digest key = morvat::MD5DigestString("password");
  morvat::TBlowfishState cipher;
  morvat::BlowfishInit(cipher, key.Bytes.data(), key.Bytes.size(), nullptr);
  TimeLaps(state, "Blowfish-CBC loop", 0, [&] {
    // Whole blocks only: 8,192 calls, the last at offset 65,528. Encryption is in place, so each
    // lap encrypts the previous lap's output; Blowfish does the same rounds whatever the bytes.
    for (std::size_t at = 0; at + 8 <= buffer.size(); at += 8)
      morvat::BlowfishEncryptCBC(cipher, buffer.data() + at);
    // The chaining value left by the last block would otherwise carry over into the next lap.
    morvat::BlowfishResetIV(cipher);
    benchmark::ClobberMemory();
  });
  SetBytes(state);
}
BENCHMARK(BM_Encrypt_RawBlowfishCBC);

void BM_Encrypt_EngineHook(benchmark::State& state) {
  std::vector<std::uint8_t> buffer = MakeBuffer();
  const morvat::TMD5Digest key = morvat::MD5DigestString("password");
  morvat::TMORVATEngineManager engine;
  morvat::TMORVATMemoryPtr context;
  std::int32_t contextBytes = 0;
  // 16 is the full length of an MD5 digest, so the hook gets the same key as the raw loop. The
  // context is made before the laps, which keeps the key setup out of the time.
  engine.CryptoInit(key.Bytes.data(), 16, context, contextBytes);
  TimeLaps(state, "Encrypt hook", 0, [&] {
    engine.Encrypt(context.get(), buffer.data(), static_cast<std::int32_t>(buffer.size()));
    benchmark::ClobberMemory();
  });
  SetBytes(state);
}
BENCHMARK(BM_Encrypt_EngineHook);

void BM_Compress_Zlib(benchmark::State& state) {
  const std::vector<std::uint8_t> buffer = MakeBuffer();
  const int level = static_cast<int>(state.range(0));
  // Room for zlib's worst case, so compress2 cannot fail for lack of space; its return code is not
  // looked at.
  std::vector<std::uint8_t> out(compressBound(buffer.size()));
  TimeLaps(state, "zlib compress2 level " + std::to_string(level), 0, [&] {
    // In and out parameter: compress2 replaces the capacity with the compressed length, so it is
    // set anew for every lap.
    uLongf outSize = out.size();
    compress2(out.data(), &outSize, buffer.data(), buffer.size(), level);
    benchmark::DoNotOptimize(outSize);
  });
  SetBytes(state);
}
BENCHMARK(BM_Compress_Zlib)->Arg(1)->Arg(6)->Arg(9);

void BM_Compress_EngineHook(benchmark::State& state) {
  const std::vector<std::uint8_t> buffer = MakeBuffer();
  const auto level = static_cast<std::uint8_t>(state.range(0));
  morvat::TMORVATEngineManager engine;
  std::vector<std::uint8_t> out;
  TimeLaps(state, "Compress hook level " + std::to_string(level), 0, [&] {
    engine.Compress(buffer.data(), static_cast<std::int32_t>(buffer.size()), level, out);
    benchmark::DoNotOptimize(out.data());
  });
  SetBytes(state);
}
BENCHMARK(BM_Compress_EngineHook)->Arg(1)->Arg(6)->Arg(9);

void BM_Decompress_Zlib(benchmark::State& state) {
  const std::vector<std::uint8_t> buffer = MakeBuffer();
  std::vector<std::uint8_t> packed(compressBound(buffer.size()));
  uLongf packedSize = packed.size();
  // Packed once, untimed, at the same level 6 as in the hook's benchmark. The call shortens
  // packedSize to the real length, which uncompress needs.
  compress2(packed.data(), &packedSize, buffer.data(), buffer.size(), 6);
  std::vector<std::uint8_t> out(kBufferSize);
  TimeLaps(state, "zlib uncompress", 0, [&] {
    uLongf outSize = out.size();
    uncompress(out.data(), &outSize, packed.data(), packedSize);
    benchmark::DoNotOptimize(outSize);
  });
  SetBytes(state);
}
BENCHMARK(BM_Decompress_Zlib);

void BM_Decompress_EngineHook(benchmark::State& state) {
  const std::vector<std::uint8_t> buffer = MakeBuffer();
  morvat::TMORVATEngineManager engine;
  std::vector<std::uint8_t> packed;
  engine.Compress(buffer.data(), static_cast<std::int32_t>(buffer.size()), 6, packed);
  std::vector<std::uint8_t> out;
  TimeLaps(state, "Decompress hook", 0, [&] {
    engine.Decompress(packed.data(), static_cast<std::int32_t>(packed.size()),
                      morvat::DecompressCopyChunkLimit, out);
    benchmark::DoNotOptimize(out.data());
  });
  SetBytes(state);
}
BENCHMARK(BM_Decompress_EngineHook);

}  // namespace
