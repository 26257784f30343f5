#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/base/base_object.h"

namespace morvat {

// ---------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------

// Result of a wait on an event or a semaphore.
using TMORVATWaitResult = std::int32_t;
inline constexpr TMORVATWaitResult WaitAbandoned = 0;
inline constexpr TMORVATWaitResult WaitSignalled = 1;
inline constexpr TMORVATWaitResult WaitTimedOut = 2;
inline constexpr TMORVATWaitResult WaitFailed = 3;

// Time-outs are milliseconds; this one waits without limit. Any other value is
// taken as an unsigned 32-bit count of milliseconds.
inline constexpr std::int32_t WaitInfinite = -1;

// ---------------------------------------------------------------------------
// System helpers
// ---------------------------------------------------------------------------

// Milliseconds of the monotonic clock, modulo 2^32 (wraps after about 49.7 days).
std::uint32_t TickCountNow();
// Gives the rest of the time slice to another ready thread.
void YieldThread();
// The running process's identifier.
std::uint32_t CurrentProcessID();
// The calling thread's kernel identifier.
std::uint32_t CurrentThreadID();

// ---------------------------------------------------------------------------
// Interlocked operations on 32-bit integers
// ---------------------------------------------------------------------------

// Stores NewValue in Target when Target equals Expected; returns the value found.
inline std::int32_t AtomicCompareExchange(std::atomic<std::int32_t>& Target, std::int32_t NewValue,
                                          std::int32_t Expected) {
  Target.compare_exchange_strong(Expected, NewValue);
  return Expected;
}
// Adds (subtracts) one; returns the new value.
inline std::int32_t AtomicIncrement(std::atomic<std::int32_t>& Target) {
  return ++Target;
}
inline std::int32_t AtomicDecrement(std::atomic<std::int32_t>& Target) {
  return --Target;
}

// ---------------------------------------------------------------------------
// Reader-writer spin lock routines over one counter
// ---------------------------------------------------------------------------
//
// The counter is 0 when free, n > 0 when held by n readers, -1 when held by one
// writer. The lock routines spin until they acquire or Timeout milliseconds have
// passed (unsigned; 0xFFFFFFFF is in practice without limit): a lost
// compare-exchange retries at once, a held lock is retried at once the first
// time and after yielding the time slice from then on. Readers are admitted
// whenever no writer holds the lock, so a stream of readers can keep a writer
// waiting. The uncontended path does one compare-exchange and never reads the
// clock; it is inline because every file section runs through it.

namespace spin_detail {
bool LockReadContended(std::atomic<std::int32_t>& Value, std::uint32_t Timeout);
bool LockWriteContended(std::atomic<std::int32_t>& Value, std::uint32_t Timeout);
}  // namespace spin_detail

// Acquires for reading; false when the time-out passed first.
inline bool SpinLockRead(std::atomic<std::int32_t>& Value, std::uint32_t Timeout) {
  std::int32_t current = Value.load(std::memory_order_relaxed);
  if (current >= 0 && Value.compare_exchange_strong(current, current + 1, std::memory_order_acquire,
                                                    std::memory_order_relaxed))
    return true;
  return spin_detail::LockReadContended(Value, Timeout);
}

// Acquires for writing (only from a free lock); false when the time-out passed first.
inline bool SpinLockWrite(std::atomic<std::int32_t>& Value, std::uint32_t Timeout) {
  std::int32_t expected = 0;
  if (Value.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                    std::memory_order_relaxed))
    return true;
  return spin_detail::LockWriteContended(Value, Timeout);
}

// Releases one reader; false, changing nothing, when no reader holds the lock.
inline bool SpinUnlockRead(std::atomic<std::int32_t>& Value) {
  std::int32_t current = Value.load(std::memory_order_relaxed);
  for (;;) {
    if (current <= 0) return false;
    if (Value.compare_exchange_weak(current, current - 1, std::memory_order_release,
                                    std::memory_order_relaxed))
      return true;
  }
}

// Releases the writer; false, changing nothing, when no writer holds the lock.
// Only the writer can move the counter away from -1, so a plain store frees it.
inline bool SpinUnlockWrite(std::atomic<std::int32_t>& Value) {
  if (Value.load(std::memory_order_relaxed) != -1) return false;
  Value.store(0, std::memory_order_release);
  return true;
}

// ---------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------

// In-process critical section, re-entrant for the thread that holds it.
// lock/unlock make it usable with std::lock_guard and std::unique_lock.
class TMORVATCriticalSection : public TMORVATBaseObject {
 public:
  TMORVATCriticalSection();
  ~TMORVATCriticalSection() override;

  void Enter() { FHandle.lock(); }
  void Leave() { FHandle.unlock(); }

  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex FHandle;
};

// Auto-reset event, created unsignalled. Signal releases one waiter (or the
// next wait when nobody waits); a successful wait consumes the signal. There
// is no reset operation.
class TMORVATEvent : public TMORVATBaseObject {
 public:
  TMORVATEvent();
  ~TMORVATEvent() override;

  void Signal();
  // Waits up to Timeout ms (WaitInfinite: without limit): WaitSignalled or WaitTimedOut.
  TMORVATWaitResult WaitFor(std::int32_t Timeout);

 private:
  std::mutex FLock;  // guards FSignalled
  std::condition_variable FChanged;
  bool FSignalled = false;
};

// Counting semaphore with a maximum count. A release past the maximum is
// ignored. A semaphore made with counts that make no sense (maximum below 1,
// initial count below 0 or above the maximum) is unusable: every wait answers
// WaitFailed and releases are ignored.
class TMORVATSemaphore : public TMORVATBaseObject {
 public:
  TMORVATSemaphore(std::int32_t AInitialCount, std::int32_t AMaxCount);
  ~TMORVATSemaphore() override;

  void Release();
  // Waits up to Timeout ms (WaitInfinite: without limit) for a count and takes it.
  TMORVATWaitResult WaitFor(std::int32_t Timeout);

 private:
  std::mutex FLock;  // guards FCount
  std::condition_variable FChanged;
  std::int32_t FCount;
  const std::int32_t FMaxCount;
  const bool FValid;
};

// Reader-writer spin lock on one counter (see the routines above). None of its
// operations takes a time-out. lock/unlock and lock_shared/unlock_shared make it
// usable with std::unique_lock and std::shared_lock.
class TMORVATReadWriteSpinLock : public TMORVATBaseObject {
 public:
  TMORVATReadWriteSpinLock() = default;
  ~TMORVATReadWriteSpinLock() override;

  bool BeginRead() { return SpinLockRead(FValue, 0xFFFFFFFFu); }
  bool EndRead() { return SpinUnlockRead(FValue); }
  bool BeginWrite() { return SpinLockWrite(FValue, 0xFFFFFFFFu); }
  bool EndWrite() { return SpinUnlockWrite(FValue); }

  void lock() { BeginWrite(); }
  void unlock() { EndWrite(); }
  void lock_shared() { BeginRead(); }
  void unlock_shared() { EndRead(); }

 private:
  std::atomic<std::int32_t> FValue{0};
};

// Reader-writer lock with timed enters. The readers hold the write semaphore
// together: the first reader takes it for all of them, the last one gives it
// back. FReadSemaphore guards FReaderCount. Time-outs are in ms, WaitInfinite
// waits without limit. Not bound to threads: any thread may leave.
class TMORVATReadWriteLock : public TMORVATBaseObject {
 public:
  TMORVATReadWriteLock();
  ~TMORVATReadWriteLock() override;

  // True when entered; false on time-out or failure, with nothing changed.
  bool EnterRead(std::int32_t WaitTimeout);
  bool LeaveRead();
  bool EnterWrite(std::int32_t WaitTimeout);
  bool LeaveWrite();

 private:
  TMORVATSemaphore FReadSemaphore{1, 1};
  TMORVATSemaphore FWriteSemaphore{1, 1};
  std::int32_t FReaderCount = 0;
};

// Holds a read-write lock for writing (Write) or for reading for the life of
// the object, entered without a time limit. Use the two names below.
template <bool Write>
class TMORVATReadWriteLockGuard {
 public:
  explicit TMORVATReadWriteLockGuard(TMORVATReadWriteLock& Lock) : FLock(Lock) {
    if constexpr (Write)
      FLock.EnterWrite(WaitInfinite);
    else
      FLock.EnterRead(WaitInfinite);
  }
  ~TMORVATReadWriteLockGuard() {
    if constexpr (Write)
      FLock.LeaveWrite();
    else
      FLock.LeaveRead();
  }
  TMORVATReadWriteLockGuard(const TMORVATReadWriteLockGuard&) = delete;
  TMORVATReadWriteLockGuard& operator=(const TMORVATReadWriteLockGuard&) = delete;

 private:
  TMORVATReadWriteLock& FLock;
};

using TMORVATReadLockGuard = TMORVATReadWriteLockGuard<false>;
using TMORVATWriteLockGuard = TMORVATReadWriteLockGuard<true>;

}  // namespace morvat
