// Uncontended costs of the engine's locks, side by side with the bare
// operations they are built from: a std::mutex lock + unlock, and an atomic
// round trip (compare-exchange, then store) as a bare spin lock does it.
//
// The process is made multi-threaded before any benchmark runs (an idle
// thread), as the engine's processes are where these locks matter: in a
// process with a single thread the C library takes its mutexes without
// atomic operations, which no spin lock can do.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "engine/base/sync.h"

namespace {

using namespace morvat;

const bool kMultiThreaded = [] {
  std::thread([] {
    for (;;)
      pause();
  }).detach();
  return true;
}();

void BM_BareMutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_BareMutexLockUnlock);

// With the default (sequentially consistent) ordering.
void BM_BareAtomicRoundTrip(benchmark::State& state) {
  std::atomic<std::int32_t> value{0};
  for (auto _ : state) {
    std::int32_t expected = 0;
    benchmark::DoNotOptimize(value.compare_exchange_strong(expected, -1));
    value.store(0);
  }
}
BENCHMARK(BM_BareAtomicRoundTrip);

// The cheapest form: acquiring exchange, releasing plain store.
void BM_BareAtomicRoundTripAcquireRelease(benchmark::State& state) {
  std::atomic<std::int32_t> value{0};
  for (auto _ : state) {
    std::int32_t expected = 0;
    benchmark::DoNotOptimize(value.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                                           std::memory_order_relaxed));
    value.store(0, std::memory_order_release);
  }
}
BENCHMARK(BM_BareAtomicRoundTripAcquireRelease);

void BM_CriticalSectionEnterLeave(benchmark::State& state) {
  TMORVATCriticalSection section;
  for (auto _ : state) {
    section.Enter();
    section.Leave();
  }
}
BENCHMARK(BM_CriticalSectionEnterLeave);

void BM_SpinLockRead(benchmark::State& state) {
  TMORVATReadWriteSpinLock lock;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lock.BeginRead());
    benchmark::DoNotOptimize(lock.EndRead());
  }
}
BENCHMARK(BM_SpinLockRead);

void BM_SpinLockWrite(benchmark::State& state) {
  TMORVATReadWriteSpinLock lock;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lock.BeginWrite());
    benchmark::DoNotOptimize(lock.EndWrite());
  }
}
BENCHMARK(BM_SpinLockWrite);

// For reference: the semaphore-based read-write lock and the event.
void BM_ReadWriteLockRead(benchmark::State& state) {
  TMORVATReadWriteLock lock;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lock.EnterRead(WaitInfinite));
    benchmark::DoNotOptimize(lock.LeaveRead());
  }
}
BENCHMARK(BM_ReadWriteLockRead);

void BM_EventSignalWait(benchmark::State& state) {
  TMORVATEvent event;
  for (auto _ : state) {
    event.Signal();
    benchmark::DoNotOptimize(event.WaitFor(0));
  }
}
BENCHMARK(BM_EventSignalWait);

}  // namespace
