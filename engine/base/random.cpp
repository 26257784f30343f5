#include "engine/base/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "engine/base/system_call.h"

namespace morvat {

namespace {

// The calling thread's generator and the process it was seeded in.
struct TThreadGenerator {
  std::mt19937_64 Engine;
  pid_t SeededIn = 0;
};

std::mt19937_64& ThreadEngine() {
  thread_local TThreadGenerator generator;
  const pid_t process = ::getpid();
  if (generator.SeededIn != process) {
    std::uint32_t seed[8];
    SystemRandomBytes(seed, sizeof seed);
    std::seed_seq sequence(std::begin(seed), std::end(seed));
    generator.Engine.seed(sequence);
    generator.SeededIn = process;
  }
  return generator.Engine;
}

}  // namespace

std::uint32_t RandomBelow(std::uint32_t Range) {
  if (Range == 0) return 0;
  std::uniform_int_distribution<std::uint32_t> distribution(0, Range - 1);
  return distribution(ThreadEngine());
}

double RandomFraction() {
  // 53 random bits: every double of the form n / 2^53.
  return static_cast<double>(ThreadEngine()() >> 11) * 0x1.0p-53;
}

void SystemRandomBytes(void* Buffer, std::size_t Count) {
  auto* bytes = static_cast<unsigned char*>(Buffer);
  const ssize_t got = TransferAll(
      Count, [&](std::size_t Done) { return ::getrandom(bytes + Done, Count - Done, 0); });
  if (got != static_cast<ssize_t>(Count))
    throw std::system_error(got < 0 ? errno : EIO, std::generic_category(), "getrandom");
}

}  // namespace morvat
