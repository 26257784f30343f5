// Links: OpenSSL::Crypto
// MD5 and Blowfish-CBC throughput on 64 KB buffers, side by side with
// OpenSSL. At the end the ratios, our time over OpenSSL's, are printed.
#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>
#include <openssl/md5.h>

#include <cstdint>
#include <vector>

#include "bench/bench_times.h"
#include "engine/base/blowfish.h"
#include "engine/base/md5.h"

namespace {

// Times the engine's MD5 and Blowfish-CBC and OpenSSL's versions on equal input. Every benchmark
// fills its own buffer with the same bytes, sets up its key outside the timed part, and hands one
// pass over the buffer to TimeLaps under a label. Those labels are the strings paired in Ratios,
// so a label changed in one place must be changed in the other. The byte count is set once the
// laps are done.
constexpr std::size_t kBufferSize = 64 * 1024;

const TBenchRatios Ratios("OpenSSL's", {{"MD5", "OpenSSL MD5"},
                                        {"BlowfishCBCEncrypt", "OpenSSL BlowfishCBCEncrypt"},
                                        {"BlowfishCBCDecrypt", "OpenSSL BlowfishCBCDecrypt"}});

void SetBytes(benchmark::State& state) {
  // Called after TimeLaps, because the iteration count is the number of passes only when the loop
  // has ended.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferSize));
}

std::vector<std::uint8_t> MakeBuffer() {
  std::vector<std::uint8_t> buffer(kBufferSize);
  // As 31 is odd, each run of 256 bytes holds every byte value once: 7, 38, 69 and so on, wrapping
  // from 255 at i = 8 to 30 at i = 9.
  for (std::size_t i = 0; i < buffer.size(); ++i)
    buffer[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return buffer;
}

void BM_MD5_Morvat(benchmark::State& state) {
  const std::vector<std::uint8_t> buffer = MakeBuffer();
  TimeLaps(state, "MD5", 0, [&] {
    morvat::TMD5Digest digest = morvat::MD5DigestBuffer(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(digest);
  });
  SetBytes(state);
}
BENCHMARK(BM_MD5_Morvat);

void BM_MD5_OpenSSL(benchmark::State& state) {
  const std::vector<std::uint8_t> buffer = MakeBuffer();
  unsigned char digest[MD5_DIGEST_LENGTH];
  TimeLaps(state, "OpenSSL MD5", 0, [&] {
    MD5(buffer.data(), buffer.size(), digest);
    benchmark::DoNotOptimize(digest);
  });
  SetBytes(state);
}
BENCHMARK(BM_MD5_OpenSSL);

// The engine's way: 16-byte key, zero IV, every buffer its own CBC chain.
template <void (*Cipher)(morvat::TBlowfishState&, void*)>
void BM_BlowfishCBC_Morvat(benchmark::State& state) {
  std::vector<std::uint8_t> buffer = MakeBuffer();
  const morvat::TMD5Digest key = morvat::MD5DigestString("password");
  morvat::TBlowfishState cipher;
  morvat::BlowfishInit(cipher, key.Bytes.data(), key.Bytes.size(), nullptr);
  const bool encrypt = Cipher == &morvat::BlowfishEncryptCBC;
  TimeLaps(state, encrypt ? "BlowfishCBCEncrypt" : "BlowfishCBCDecrypt", 0, [&] {
    // Works in place, 8 bytes a call: 8192 calls, the last at 65528. Each lap therefore takes the
    // previous lap's output as its input.
    for (std::size_t at = 0; at + 8 <= buffer.size(); at += 8)
      Cipher(cipher, buffer.data() + at);
    // Without the reset the next lap would carry on this lap's chain.
    morvat::BlowfishResetIV(cipher);
    benchmark::ClobberMemory();
  });
  SetBytes(state);
}
BENCHMARK(BM_BlowfishCBC_Morvat<morvat::BlowfishEncryptCBC>)->Name("BM_BlowfishCBCEncrypt_Morvat");
BENCHMARK(BM_BlowfishCBC_Morvat<morvat::BlowfishDecryptCBC>)->Name("BM_BlowfishCBCDecrypt_Morvat");

template <int Direction>
void BM_BlowfishCBC_OpenSSL(benchmark::State& state) {
  std::vector<std::uint8_t> buffer = MakeBuffer();
  // The same 16-byte key as on the engine's side.
  const morvat::TMD5Digest key = morvat::MD5DigestString("password");
  BF_KEY cipher;
  BF_set_key(&cipher, static_cast<int>(key.Bytes.size()), key.Bytes.data());
  TimeLaps(state,
           Direction == BF_ENCRYPT ? "OpenSSL BlowfishCBCEncrypt" : "OpenSSL BlowfishCBCDecrypt", 0,
           [&] {
             // BF_cbc_encrypt writes the last cipher block back into iv, so each lap needs a fresh
             // zero one.
             unsigned char iv[8] = {};
             BF_cbc_encrypt(buffer.data(), buffer.data(), static_cast<long>(buffer.size()), &cipher,
                            iv, Direction);
             benchmark::ClobberMemory();
           });
  SetBytes(state);
}
BENCHMARK(BM_BlowfishCBC_OpenSSL<BF_ENCRYPT>)->Name("BM_BlowfishCBCEncrypt_OpenSSL");
BENCHMARK(BM_BlowfishCBC_OpenSSL<BF_DECRYPT>)->Name("BM_BlowfishCBCDecrypt_OpenSSL");

}  // namespace
