#include "engine/base/random.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

#include "engine/base/system_call.h"

namespace morvat {

namespace {

// The forks this process has seen, counted in the child as fork returns: a
// generator seeded under another count was seeded in the parent. Counting
// spares a draw the system call that asking for the process ID costs.
std::atomic<std::uint64_t> ForkCount{0};

void CountFork() noexcept {
  ForkCount.fetch_add(1, std::memory_order_relaxed);
}

// Registers the count once, before the first generator is seeded; when the
// system cannot register it, the process ID is compared at every draw.
bool WatchForks() {
  static const bool watching = ::pthread_atfork(nullptr, nullptr, &CountFork) == 0;
  return watching;
}

// The calling thread's generator and the process it was seeded in.
struct TThreadGenerator {
  std::mt19937_64 Engine;
  bool Seeded = false;
  std::uint64_t SeededAfter = 0;  // the fork count at the seeding
  pid_t SeededIn = 0;
};

std::mt19937_64& ThreadEngine() {
  thread_local TThreadGenerator generator;
  const bool watching = WatchForks();
  const std::uint64_t forks = ForkCount.load(std::memory_order_relaxed);
  if (generator.Seeded && generator.SeededAfter == forks &&
      (watching || generator.SeededIn == ::getpid()))
    return generator.Engine;
  std::uint32_t seed[8];
  SystemRandomBytes(seed, sizeof seed);
  std::seed_seq sequence(std::begin(seed), std::end(seed));
  generator.Engine.seed(sequence);
  generator.Seeded = true;
  generator.SeededAfter = forks;
  generator.SeededIn = ::getpid();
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
