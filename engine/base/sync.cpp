#include "engine/base/sync.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

namespace morvat {

// ---------------------------------------------------------------------------
// System helpers
// ---------------------------------------------------------------------------

std::uint32_t TickCountNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

void YieldThread() {
  sched_yield();
}

std::uint32_t CurrentProcessID() {
  return static_cast<std::uint32_t>(getpid());
}

// Not cached: a cached value would be wrong in a child made by fork.
std::uint32_t CurrentThreadID() {
  return static_cast<std::uint32_t>(gettid());
}

// ---------------------------------------------------------------------------
// Spin lock, contended paths
// ---------------------------------------------------------------------------

namespace {

// Spins on Value until TryAcquire succeeds or Timeout ms have passed. TryAcquire
// answers 1 when it acquired, 0 when it lost a race (retry at once) and -1 when
// the lock is held (retry at once on the first pass, after a yield later). The
// clock is first read when the loop is about to yield.
template <class TryAcquire>
bool SpinUntil(std::uint32_t Timeout, TryAcquire tryAcquire) {
  std::uint32_t start = 0;
  std::uint32_t elapsed = 0;
  bool clockStarted = false;
  for (std::uint32_t pass = 0;; ++pass) {
    int outcome;
    do {
      outcome = tryAcquire();
    } while (outcome == 0);
    if (outcome > 0) return true;
    if (pass == 0) continue;
    if (!clockStarted) {
      start = TickCountNow();
      clockStarted = true;
    }
    YieldThread();
    elapsed = TickCountNow() - start;
    if (elapsed >= Timeout) return false;
  }
}

}  // namespace

namespace spin_detail {

bool LockReadContended(std::atomic<std::int32_t>& Value, std::uint32_t Timeout) {
  return SpinUntil(Timeout, [&Value]() -> int {
    std::int32_t current = Value.load(std::memory_order_relaxed);
    if (current < 0) return -1;
    return Value.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)
               ? 1
               : 0;
  });
}

bool LockWriteContended(std::atomic<std::int32_t>& Value, std::uint32_t Timeout) {
  return SpinUntil(Timeout, [&Value]() -> int {
    std::int32_t expected = 0;
    if (Value.load(std::memory_order_relaxed) != 0) return -1;
    return Value.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                         std::memory_order_relaxed)
               ? 1
               : -1;
  });
}

}  // namespace spin_detail

// ---------------------------------------------------------------------------
// Waiting on a condition with a time-out in milliseconds
// ---------------------------------------------------------------------------

namespace {

// Waits on Changed (with Lock held) until Ready() holds or Timeout ms passed.
template <class Ready>
bool WaitUntilReady(std::unique_lock<std::mutex>& Lock, std::condition_variable& Changed,
                    std::int32_t Timeout, Ready ready) {
  if (Timeout == WaitInfinite) {
    Changed.wait(Lock, ready);
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<std::uint32_t>(Timeout));
  return Changed.wait_until(Lock, deadline, ready);
}

}  // namespace

// ---------------------------------------------------------------------------
// TMORVATCriticalSection
// ---------------------------------------------------------------------------

TMORVATCriticalSection::TMORVATCriticalSection() = default;
TMORVATCriticalSection::~TMORVATCriticalSection() = default;

// ---------------------------------------------------------------------------
// TMORVATEvent
// ---------------------------------------------------------------------------

TMORVATEvent::TMORVATEvent() = default;
TMORVATEvent::~TMORVATEvent() = default;

// Notified under the lock: a waiter may free the event as soon as its wait
// returns, and so must not return before the signaller is done with it.
void TMORVATEvent::Signal() {
  std::lock_guard<std::mutex> guard(FLock);
  FSignalled = true;
  FChanged.notify_one();
}

TMORVATWaitResult TMORVATEvent::WaitFor(std::int32_t Timeout) {
  try {
    std::unique_lock<std::mutex> guard(FLock);
    if (!WaitUntilReady(guard, FChanged, Timeout, [this] { return FSignalled; }))
      return WaitTimedOut;
    FSignalled = false;
    return WaitSignalled;
  } catch (const std::system_error&) {
    return WaitFailed;
  }
}

// ---------------------------------------------------------------------------
// TMORVATSemaphore
// ---------------------------------------------------------------------------

TMORVATSemaphore::TMORVATSemaphore(std::int32_t AInitialCount, std::int32_t AMaxCount)
    : FCount(AInitialCount),
      FMaxCount(AMaxCount),
      FValid(AMaxCount >= 1 && AInitialCount >= 0 && AInitialCount <= AMaxCount) {}

TMORVATSemaphore::~TMORVATSemaphore() = default;

void TMORVATSemaphore::Release() {
  if (!FValid) return;
  std::lock_guard<std::mutex> guard(FLock);  // notified under the lock, as Signal
  if (FCount >= FMaxCount) return;
  ++FCount;
  FChanged.notify_one();
}

TMORVATWaitResult TMORVATSemaphore::WaitFor(std::int32_t Timeout) {
  if (!FValid) return WaitFailed;
  try {
    std::unique_lock<std::mutex> guard(FLock);
    if (!WaitUntilReady(guard, FChanged, Timeout, [this] { return FCount > 0; }))
      return WaitTimedOut;
    --FCount;
    return WaitSignalled;
  } catch (const std::system_error&) {
    return WaitFailed;
  }
}

// ---------------------------------------------------------------------------
// TMORVATReadWriteSpinLock
// ---------------------------------------------------------------------------

TMORVATReadWriteSpinLock::~TMORVATReadWriteSpinLock() = default;

// ---------------------------------------------------------------------------
// TMORVATReadWriteLock
// ---------------------------------------------------------------------------

TMORVATReadWriteLock::TMORVATReadWriteLock() = default;
TMORVATReadWriteLock::~TMORVATReadWriteLock() = default;

bool TMORVATReadWriteLock::EnterRead(std::int32_t WaitTimeout) {
  if (FReadSemaphore.WaitFor(WaitTimeout) != WaitSignalled) return false;
  // FReadSemaphore is held from here on and given back on every path.
  struct ReleaseOnExit {
    TMORVATSemaphore& Semaphore;
    ~ReleaseOnExit() { Semaphore.Release(); }
  } releaseRead{FReadSemaphore};

  ++FReaderCount;
  if (FReaderCount > 1) return true;
  // The first reader takes the write semaphore for all readers.
  if (FWriteSemaphore.WaitFor(WaitTimeout) == WaitSignalled) return true;
  --FReaderCount;
  return false;
}

bool TMORVATReadWriteLock::LeaveRead() {
  FReadSemaphore.WaitFor(WaitInfinite);
  // A leave without a reader inside changes nothing: a count below zero would
  // let the next reader in past a writer.
  if (FReaderCount > 0) {
    --FReaderCount;
    if (FReaderCount == 0) FWriteSemaphore.Release();
  }
  FReadSemaphore.Release();
  return true;
}

bool TMORVATReadWriteLock::EnterWrite(std::int32_t WaitTimeout) {
  return FWriteSemaphore.WaitFor(WaitTimeout) == WaitSignalled;
}

bool TMORVATReadWriteLock::LeaveWrite() {
  FWriteSemaphore.Release();
  return true;
}

}  // namespace morvat
