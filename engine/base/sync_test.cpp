#include "engine/base/sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/child_process.h"

namespace morvat {
namespace {

// Runs a function on a thread of its own; the test joins it when the helper goes.
class Helper {
 public:
  template <class F>
  explicit Helper(F body) : FThread(std::move(body)) {}
  ~Helper() {
    if (FThread.joinable()) FThread.join();
  }
  void Join() { FThread.join(); }

 private:
  std::thread FThread;
};

// Runs Acquire on a thread of its own and checks that it has not returned
// after each of Releases but the last, and that it returns after the last.
// The "not returned yet" checks cannot fail falsely; a slow thread can only
// make them miss a fault on one run.
void ExpectWaitsUntilReleased(const std::function<void()>& Acquire,
                              const std::vector<std::function<void()>>& Releases) {
  std::atomic<bool> returned{false};
  TMORVATEvent started;
  Helper waiter([&] {
    started.Signal();
    Acquire();
    returned = true;
  });
  ASSERT_EQ(started.WaitFor(WaitInfinite), WaitSignalled);
  for (const auto& release : Releases) {
    EXPECT_FALSE(returned.load());
    release();
  }
  waiter.Join();
  EXPECT_TRUE(returned.load());
}

// ---------------------------------------------------------------------------
// System helpers
// ---------------------------------------------------------------------------

TEST(SyncSystem, ThreadAndProcessIdentifiers) {
  EXPECT_EQ(CurrentProcessID(), static_cast<std::uint32_t>(getpid()));
  // The main thread's kernel identifier is the process identifier.
  EXPECT_EQ(CurrentThreadID(), CurrentProcessID());
  std::uint32_t other = 0;
  Helper([&] { other = CurrentThreadID(); }).Join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, CurrentThreadID());
}

TEST(SyncSystem, ThreadIdentifierInForkedChildIsTheChildsOwn) {
  const std::uint32_t parent = CurrentThreadID();
  EXPECT_EQ(mtest::RunInChild([parent] {
              return CurrentThreadID() == static_cast<std::uint32_t>(getpid()) &&
                             CurrentThreadID() != parent
                         ? 0
                         : 1;
            }),
            0);
}

TEST(SyncSystem, TickCountIsMonotonicMillisecondsModulo32Bits) {
  timespec now{};
  const std::uint32_t before = TickCountNow();
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint32_t after = TickCountNow();
  const auto expected =
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
  // Differences in unsigned 32-bit arithmetic, as callers compute them.
  EXPECT_LE(static_cast<std::uint32_t>(expected - before),
            static_cast<std::uint32_t>(after - before));
  EXPECT_LE(static_cast<std::uint32_t>(after - expected),
            static_cast<std::uint32_t>(after - before));
}

TEST(SyncAtomic, CompareExchangeIncrementDecrement) {
  std::atomic<std::int32_t> value{5};
  EXPECT_EQ(AtomicCompareExchange(value, 9, 4), 5);  // no match: unchanged
  EXPECT_EQ(value.load(), 5);
  EXPECT_EQ(AtomicCompareExchange(value, 9, 5), 5);  // match: stored
  EXPECT_EQ(value.load(), 9);
  EXPECT_EQ(AtomicIncrement(value), 10);
  EXPECT_EQ(AtomicDecrement(value), 9);
}

// ---------------------------------------------------------------------------
// Critical section
// ---------------------------------------------------------------------------

TEST(SyncCriticalSection, ReentrantForOwnerAndExcludesOthersUntilFullyLeft) {
  TMORVATCriticalSection section;
  section.Enter();
  section.Enter();  // re-entry by the owner does not block
  section.Leave();
  // Still held once by this thread: another thread enters after the last Leave.
  ExpectWaitsUntilReleased([&] { std::lock_guard<TMORVATCriticalSection> guard(section); },
                           {[&] { section.Leave(); }});
}

// ---------------------------------------------------------------------------
// Event
// ---------------------------------------------------------------------------

TEST(SyncEvent, SignalIsConsumedByOneWaitAndDoesNotCount) {
  TMORVATEvent event;
  EXPECT_EQ(event.WaitFor(0), WaitTimedOut);  // created unsignalled
  EXPECT_EQ(event.WaitFor(1), WaitTimedOut);
  event.Signal();
  event.Signal();  // a second signal before any wait adds nothing
  EXPECT_EQ(event.WaitFor(0), WaitSignalled);
  EXPECT_EQ(event.WaitFor(0), WaitTimedOut);  // consumed: auto-reset
}

TEST(SyncEvent, SignalReleasesExactlyOneOfTwoWaiters) {
  TMORVATEvent event;
  TMORVATSemaphore returned(0, 2);
  std::atomic<int> signalled{0};
  auto waiter = [&] {
    if (event.WaitFor(WaitInfinite) == WaitSignalled) ++signalled;
    returned.Release();
  };
  Helper first(waiter);
  Helper second(waiter);

  event.Signal();
  ASSERT_EQ(returned.WaitFor(WaitInfinite), WaitSignalled);
  // The signal went to that one waiter and is not left for anyone else.
  EXPECT_EQ(event.WaitFor(0), WaitTimedOut);
  EXPECT_EQ(signalled.load(), 1);

  event.Signal();
  ASSERT_EQ(returned.WaitFor(WaitInfinite), WaitSignalled);
  first.Join();
  second.Join();
  EXPECT_EQ(signalled.load(), 2);
}

// ---------------------------------------------------------------------------
// Semaphore
// ---------------------------------------------------------------------------

TEST(SyncSemaphore, ReleasePastMaximumIsIgnored) {
  TMORVATSemaphore semaphore(0, 2);
  EXPECT_EQ(semaphore.WaitFor(0), WaitTimedOut);
  for (int i = 0; i < 5; ++i)
    semaphore.Release();
  EXPECT_EQ(semaphore.WaitFor(0), WaitSignalled);
  EXPECT_EQ(semaphore.WaitFor(0), WaitSignalled);
  EXPECT_EQ(semaphore.WaitFor(0), WaitTimedOut);
}

TEST(SyncSemaphore, InitialCountIsAvailable) {
  TMORVATSemaphore semaphore(1, 1);
  EXPECT_EQ(semaphore.WaitFor(0), WaitSignalled);
  EXPECT_EQ(semaphore.WaitFor(0), WaitTimedOut);
}

TEST(SyncSemaphore, SenselessCountsMakeEveryWaitFail) {
  struct Case {
    std::int32_t initial, maximum;
  };
  for (const Case& c : {Case{0, 0}, Case{2, 1}, Case{-1, 1}, Case{0, -5}}) {
    SCOPED_TRACE(testing::Message() << c.initial << "/" << c.maximum);
    TMORVATSemaphore semaphore(c.initial, c.maximum);
    semaphore.Release();
    EXPECT_EQ(semaphore.WaitFor(0), WaitFailed);
    EXPECT_EQ(semaphore.WaitFor(WaitInfinite), WaitFailed);
  }
}

TEST(SyncSemaphore, WaiterReturnsOnlyAfterRelease) {
  TMORVATSemaphore semaphore(0, 1);
  ExpectWaitsUntilReleased([&] { EXPECT_EQ(semaphore.WaitFor(WaitInfinite), WaitSignalled); },
                           {[&] { semaphore.Release(); }});
}

// ---------------------------------------------------------------------------
// Read-write spin lock
// ---------------------------------------------------------------------------

TEST(SyncSpinLock, ReleasingWhatIsNotHeldReturnsFalseAndChangesNothing) {
  // Each case brings the lock into a state, makes the wrong release, and then
  // shows by legal operations that the state is what it was.
  TMORVATReadWriteSpinLock freeLock;
  EXPECT_FALSE(freeLock.EndRead());
  EXPECT_FALSE(freeLock.EndWrite());
  EXPECT_TRUE(freeLock.BeginWrite());  // still free
  EXPECT_TRUE(freeLock.EndWrite());
  EXPECT_FALSE(freeLock.EndWrite());

  TMORVATReadWriteSpinLock readLock;
  EXPECT_TRUE(readLock.BeginRead());
  EXPECT_TRUE(readLock.BeginRead());
  EXPECT_FALSE(readLock.EndWrite());  // readers hold it, not a writer
  EXPECT_TRUE(readLock.EndRead());
  EXPECT_TRUE(readLock.EndRead());
  EXPECT_FALSE(readLock.EndRead());  // exactly two readers were counted

  TMORVATReadWriteSpinLock writeLock;
  EXPECT_TRUE(writeLock.BeginWrite());
  EXPECT_FALSE(writeLock.EndRead());  // a writer holds it
  std::atomic<std::int32_t> counter{-1};
  EXPECT_FALSE(SpinUnlockRead(counter));
  EXPECT_EQ(counter.load(), -1);
  EXPECT_TRUE(writeLock.EndWrite());
}

TEST(SyncSpinLock, TimedRoutinesGiveUpOnAHeldLockWithoutChangingIt) {
  std::atomic<std::int32_t> counter{-1};  // a writer holds it
  EXPECT_FALSE(SpinLockRead(counter, 2));
  EXPECT_FALSE(SpinLockWrite(counter, 2));
  EXPECT_EQ(counter.load(), -1);
  counter = 3;  // three readers hold it
  EXPECT_FALSE(SpinLockWrite(counter, 2));
  EXPECT_EQ(counter.load(), 3);
  EXPECT_TRUE(SpinLockRead(counter, 2));
  EXPECT_EQ(counter.load(), 4);
}

TEST(SyncSpinLock, WriterWaitsForReaderAndReaderForWriter) {
  TMORVATReadWriteSpinLock lock;
  ASSERT_TRUE(lock.BeginRead());
  ASSERT_TRUE(lock.BeginRead());
  ExpectWaitsUntilReleased([&] { EXPECT_TRUE(lock.BeginWrite()); },
                           {[&] { lock.EndRead(); }, [&] { lock.EndRead(); }});
  // Write-held now (the lock has no owner thread); a reader waits for EndWrite.
  ExpectWaitsUntilReleased([&] { EXPECT_TRUE(lock.BeginRead()); },
                           {[&] { EXPECT_TRUE(lock.EndWrite()); }});
  EXPECT_TRUE(lock.EndRead());
  EXPECT_FALSE(lock.EndRead());
}

TEST(SyncSpinLock, WritersExcludeEachOtherAndReaders) {
  TMORVATReadWriteSpinLock lock;
  std::int64_t total = 0;  // guarded by lock
  std::atomic<bool> torn{false};
  constexpr int Threads = 4;
  constexpr int Rounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < Rounds; ++i) {
        {
          std::unique_lock<TMORVATReadWriteSpinLock> write(lock);
          const std::int64_t seen = total;
          total = seen + 1;  // a second writer inside would lose an increment
          total = seen + 2;
        }
        {
          std::shared_lock<TMORVATReadWriteSpinLock> read(lock);
          if (total % 2 != 0) torn = true;  // a writer inside while reading
        }
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(total, 2 * Threads * Rounds);
  EXPECT_FALSE(torn.load());
}

// ---------------------------------------------------------------------------
// Read-write lock
// ---------------------------------------------------------------------------

TEST(SyncReadWriteLock, TimedEnterReadAgainstWriterFailsAndChangesNothing) {
  for (std::int32_t timeout : {0, 3}) {
    SCOPED_TRACE(timeout);
    TMORVATReadWriteLock lock;
    ASSERT_TRUE(lock.EnterWrite(WaitInfinite));
    EXPECT_FALSE(lock.EnterRead(timeout));
    // The writer still holds it: the failed reader did not take or give back
    // the write semaphore.
    EXPECT_FALSE(lock.EnterWrite(0));
    EXPECT_TRUE(lock.LeaveWrite());
    // The read semaphore was given back and the reader count is 0 again: the
    // next reader must take the write semaphore (a count left at 1 would let it
    // in without, and a writer would then get in beside it).
    EXPECT_TRUE(lock.EnterRead(0));
    EXPECT_FALSE(lock.EnterWrite(0));
    EXPECT_TRUE(lock.LeaveRead());
    EXPECT_TRUE(lock.EnterWrite(0));
    EXPECT_TRUE(lock.LeaveWrite());
  }
}

TEST(SyncReadWriteLock, ReaderBehindAWaitingFirstReaderTimesOutCleanly) {
  TMORVATReadWriteLock lock;
  ASSERT_TRUE(lock.EnterWrite(WaitInfinite));
  std::atomic<bool> firstIn{false};
  Helper first([&] {
    EXPECT_TRUE(lock.EnterRead(WaitInfinite));  // waits for the writer, holding the count
    firstIn = true;
  });
  // Whether or not the first reader holds the read semaphore yet, a reader
  // with no time to wait cannot get past the writer.
  EXPECT_FALSE(lock.EnterRead(0));
  EXPECT_FALSE(firstIn.load());
  EXPECT_TRUE(lock.LeaveWrite());
  first.Join();
  EXPECT_TRUE(lock.EnterRead(0));  // second reader shares
  EXPECT_FALSE(lock.EnterWrite(0));
  EXPECT_TRUE(lock.LeaveRead());
  EXPECT_FALSE(lock.EnterWrite(0));  // one reader still inside
  EXPECT_TRUE(lock.LeaveRead());
  EXPECT_TRUE(lock.EnterWrite(0));
}

TEST(SyncReadWriteLock, WriterWaitingForEverWaitsForBothReaders) {
  TMORVATReadWriteLock lock;
  ASSERT_TRUE(lock.EnterRead(WaitInfinite));
  ASSERT_TRUE(lock.EnterRead(WaitInfinite));
  ExpectWaitsUntilReleased([&] { EXPECT_TRUE(lock.EnterWrite(WaitInfinite)); },
                           {[&] { lock.LeaveRead(); }, [&] { lock.LeaveRead(); }});
  EXPECT_FALSE(lock.EnterRead(0));
  EXPECT_TRUE(lock.LeaveWrite());
  EXPECT_TRUE(lock.EnterRead(0));
}

TEST(SyncReadWriteLock, LeaveReadWithoutReaderChangesNothing) {
  TMORVATReadWriteLock lock;
  EXPECT_TRUE(lock.LeaveRead());  // nobody inside: answers true
  // The next reader is the first one again and shuts writers out.
  EXPECT_TRUE(lock.EnterRead(0));
  EXPECT_FALSE(lock.EnterWrite(0));
  EXPECT_TRUE(lock.LeaveRead());
  EXPECT_TRUE(lock.EnterWrite(0));
  EXPECT_FALSE(lock.EnterRead(0));
  EXPECT_TRUE(lock.LeaveWrite());
}

TEST(SyncReadWriteLock, GuardsHoldTheLockForTheirScope) {
  TMORVATReadWriteLock lock;
  {
    const TMORVATReadLockGuard first(lock);
    const TMORVATReadLockGuard second(lock);  // readers share
    EXPECT_FALSE(lock.EnterWrite(0));
  }
  {
    const TMORVATWriteLockGuard writer(lock);
    EXPECT_FALSE(lock.EnterRead(0));
    EXPECT_FALSE(lock.EnterWrite(0));
  }
  // Both kinds gave the lock back on leaving their scope, also by an exception.
  EXPECT_THROW(
      {
        const TMORVATWriteLockGuard writer(lock);
        throw std::runtime_error("left");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.EnterWrite(0));
  EXPECT_TRUE(lock.LeaveWrite());
}

}  // namespace
}  // namespace morvat
