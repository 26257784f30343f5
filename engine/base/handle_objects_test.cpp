#include "engine/base/handle_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/exceptions.h"

namespace morvat {
namespace {

// A handle object that records its destruction and may call back into a
// table from its destructor.
class TItem : public TMORVATHandleObject {
 public:
  explicit TItem(std::vector<std::string>* Log = nullptr, std::string Name = "")
      : FLog(Log), FName(std::move(Name)) {}
  ~TItem() override {
    if (FLog) FLog->push_back(FName);
    if (OnDestroy) OnDestroy(this);
  }
  std::function<void(TItem*)> OnDestroy;

 private:
  std::vector<std::string>* FLog;
  std::string FName;
};

std::vector<std::int32_t> HandlesInUse(const TMORVATHandleObjects& table) {
  std::vector<std::int32_t> handles;
  std::int32_t handle = 0;
  TMORVATHandleObject* object = nullptr;
  while (table.NextObject(handle, object)) {
    EXPECT_EQ(object->Handle(), handle);
    EXPECT_EQ(table.FindObject(handle), object);
    handles.push_back(handle);
  }
  return handles;
}

TEST(HandleObjectsTest, LowestFreeHandleFirstAndFullTable) {
  TMORVATHandleObjects table(64, false);
  std::vector<TItem*> items;
  for (int i = 0; i < 64; ++i) {
    items.push_back(new TItem());
    table.AddObject(items.back());
    ASSERT_EQ(items.back()->Handle(), i + 1);
  }
  TItem extra;
  try {
    table.AddObject(&extra);
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_STREQ(e.what(), "Handle objects container capacity (64) exceeded");
  }
  EXPECT_EQ(extra.Handle(), 0);  // nothing changed
  EXPECT_EQ(HandlesInUse(table).size(), 64u);

  // Freed handles come back lowest first.
  std::unique_ptr<TItem> second(items[1]), fifth(items[4]);
  EXPECT_TRUE(table.RemoveObject(fifth.get()));
  EXPECT_TRUE(table.RemoveObject(second.get()));
  auto* a = new TItem();
  auto* b = new TItem();
  table.AddObject(a);
  table.AddObject(b);
  EXPECT_EQ(a->Handle(), 2);
  EXPECT_EQ(b->Handle(), 5);
}

TEST(HandleObjectsTest, LookupsAndWalkOrder) {
  TMORVATHandleObjects table(64, false);
  auto* one = new TItem();
  auto* two = new TItem();
  auto* three = new TItem();
  for (TItem* item : {one, two, three})
    table.AddObject(item);
  std::unique_ptr<TItem> removed(one);
  table.RemoveObject(one);
  auto* again = new TItem();
  table.AddObject(again);
  EXPECT_EQ(again->Handle(), 1);
  EXPECT_EQ(HandlesInUse(table), (std::vector<std::int32_t>{1, 2, 3}));

  struct Case {
    std::int32_t handle;
    bool exists;
  };
  for (const Case& c : std::vector<Case>{
           {0, false}, {-1, false}, {1, true}, {3, true}, {4, false}, {64, false}, {65, false}}) {
    EXPECT_EQ(table.ObjectExists(c.handle), c.exists) << c.handle;
    EXPECT_EQ(table.FindObject(c.handle) != nullptr, c.exists) << c.handle;
  }
  std::int32_t handle = 3;
  TMORVATHandleObject* object = nullptr;
  EXPECT_FALSE(table.NextObject(handle, object));
  EXPECT_EQ(handle, 3);
}

TEST(HandleObjectsTest, ArraysGrowByASixteenthOfTheSize) {
  struct Case {
    std::int32_t size;
    std::vector<std::pair<std::int32_t, std::int32_t>> handleThenCapacity;
  };
  const std::vector<Case> cases = {
      {4096, {{1, 256}, {255, 256}, {256, 512}, {511, 512}, {4096, 4352}}},
      {64, {{1, 4}, {3, 4}, {4, 8}, {64, 68}}},
      {10, {{1, 2}, {2, 3}, {10, 11}}},  // under 16: steps of one
  };
  for (const Case& c : cases) {
    TMORVATHandleObjects table(c.size, true);
    EXPECT_EQ(table.ObjectCapacity(), 0);
    for (const auto& [handle, capacity] : c.handleThenCapacity) {
      auto* item = new TItem();
      item->SetHandle(handle);
      table.SetObject(item);
      EXPECT_EQ(table.ObjectCapacity(), capacity) << c.size << " handle " << handle;
      EXPECT_EQ(table.NumObjects(), handle + 1);
      EXPECT_TRUE(table.LockObject(item, 0));  // the lock array grew alike
      EXPECT_TRUE(table.UnlockObject(item));
    }
  }
  // A table of one handle and a table of none.
  TMORVATHandleObjects one(1, false), none(0, false);
  one.AddObject(new TItem());
  TItem item;
  EXPECT_THROW(one.AddObject(&item), rtl::Exception);
  EXPECT_THROW(none.AddObject(&item), rtl::Exception);
}

TEST(HandleObjectsTest, SetAndClearKeepTheObject) {
  std::vector<std::string> log;
  TMORVATHandleObjects table(64, false);
  TItem outside(&log, "outside");
  for (std::int32_t handle : {0, -3, 65}) {
    outside.SetHandle(handle);
    table.SetObject(&outside);
    table.ClearObject(&outside);
    EXPECT_EQ(outside.Handle(), handle);
  }
  EXPECT_TRUE(HandlesInUse(table).empty());

  auto item = std::make_unique<TItem>(&log, "item");
  item->SetHandle(7);
  table.SetObject(item.get());
  EXPECT_EQ(table.FindObject(7), item.get());
  table.ClearObject(item.get());
  EXPECT_EQ(item->Handle(), 7);  // untouched
  EXPECT_FALSE(table.ObjectExists(7));
  EXPECT_TRUE(log.empty());  // never freed by the table
  auto* next = new TItem(&log, "next");
  table.AddObject(next);
  EXPECT_EQ(next->Handle(), 1);
}

// Every outcome of RemoveObject, with what it does to the handle and to the
// handle's lock.
TEST(HandleObjectsTest, RemoveObjectResults) {
  TMORVATHandleObjects table(64, true);
  TItem probe;  // locks handles to see whether a lock is held

  // Handle 0: false, nothing changes.
  TItem none;
  EXPECT_FALSE(table.RemoveObject(&none, true));
  EXPECT_EQ(none.Handle(), 0);

  // In use: true, handle free, the lock released when asked.
  auto in = std::make_unique<TItem>();
  table.AddObject(in.get(), true);
  ASSERT_EQ(in->Handle(), 1);
  probe.SetHandle(1);
  EXPECT_FALSE(table.LockObject(&probe, 0));
  EXPECT_TRUE(table.RemoveObject(in.get(), true));
  EXPECT_EQ(in->Handle(), 0);
  EXPECT_FALSE(table.ObjectExists(1));
  EXPECT_TRUE(table.LockObject(&probe, 0));
  EXPECT_TRUE(table.UnlockObject(&probe));

  // Handle free (cleared before): false, but the handle is reset to 0.
  auto cleared = std::make_unique<TItem>();
  table.AddObject(cleared.get());
  table.ClearObject(cleared.get());
  EXPECT_FALSE(table.RemoveObject(cleared.get()));
  EXPECT_EQ(cleared->Handle(), 0);

  // Out of range: false, handle reset.
  TItem far;
  far.SetHandle(1000);
  EXPECT_FALSE(table.RemoveObject(&far, true));
  EXPECT_EQ(far.Handle(), 0);

  // A stale handle now given to another object: false, and the other object
  // keeps its handle and its lock.
  auto stale = std::make_unique<TItem>();
  table.AddObject(stale.get());
  table.ClearObject(stale.get());
  auto* holder = new TItem();
  table.AddObject(holder, true);
  ASSERT_EQ(holder->Handle(), stale->Handle());
  EXPECT_FALSE(table.RemoveObject(stale.get(), true));
  EXPECT_EQ(stale->Handle(), 0);
  EXPECT_EQ(table.FindObject(holder->Handle()), holder);
  probe.SetHandle(holder->Handle());
  EXPECT_FALSE(table.LockObject(&probe, 0));
  auto* next = new TItem();
  table.AddObject(next);
  EXPECT_NE(next->Handle(), holder->Handle());
  EXPECT_TRUE(table.UnlockObject(holder));
}

TEST(HandleObjectsTest, LockAndUnlockRefusals) {
  TMORVATHandleObjects plain(64, false);
  auto* item = new TItem();
  plain.AddObject(item, true);  // no lock on a table that is not lockable
  EXPECT_FALSE(plain.LockObject(item, 0));
  EXPECT_FALSE(plain.UnlockObject(item));

  TMORVATHandleObjects lockable(64, true);
  auto* first = new TItem();
  lockable.AddObject(first);
  EXPECT_FALSE(lockable.UnlockObject(first));  // no lock yet
  // Handle 2 lies inside the grown arrays (4 elements) but was never stored:
  // a lock taken on it could never be released, and would later refuse the
  // object that is given handle 2.
  TItem probe;
  for (std::int32_t handle : {0, -1, 65, 2, 3}) {
    probe.SetHandle(handle);
    EXPECT_FALSE(lockable.LockObject(&probe, 0)) << handle;
    EXPECT_FALSE(lockable.UnlockObject(&probe)) << handle;
  }
  auto* second = new TItem();
  EXPECT_NO_THROW(lockable.AddObject(second, true));
  EXPECT_EQ(second->Handle(), 2);
  EXPECT_TRUE(lockable.UnlockObject(second));

  EXPECT_TRUE(lockable.LockObject(first, -1));
  EXPECT_FALSE(lockable.LockObject(first, 1));  // held
  EXPECT_TRUE(lockable.UnlockObject(first));
}

// The lock outlives its object: a handle whose lock is still held when it is
// given out again cannot be locked, and the new object stays in the table.
TEST(HandleObjectsTest, CannotLockNewHandleObject) {
  TMORVATHandleObjects table(16, true);
  auto old = std::make_unique<TItem>();
  table.AddObject(old.get(), true);
  EXPECT_TRUE(table.RemoveObject(old.get(), false));  // still locked

  auto* fresh = new TItem();
  try {
    table.AddObject(fresh, true);
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot lock new handle object (1)");
  }
  EXPECT_EQ(fresh->Handle(), 1);
  EXPECT_EQ(table.FindObject(1), fresh);  // stored, and freed with the table
}

// FreeObjects frees every object; a destructor that removes its object from
// the table finds the handle free and leaves the handle's lock alone.
TEST(HandleObjectsTest, DestructorRemovesItselfDuringFreeObjects) {
  std::vector<std::string> log;
  std::vector<bool> results;
  TMORVATHandleObjects table(64, true);
  for (const char* name : {"a", "b", "c"}) {
    auto* item = new TItem(&log, name);
    item->OnDestroy = [&](TItem* self) { results.push_back(table.RemoveObject(self, true)); };
    table.AddObject(item, true);
  }
  table.FreeObjects();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(results, std::vector<bool>(3, false));
  EXPECT_TRUE(HandlesInUse(table).empty());
  // The locks taken by AddObject are still held.
  auto* next = new TItem();
  EXPECT_THROW(table.AddObject(next, true), rtl::Exception);
  EXPECT_EQ(next->Handle(), 1);

  // The destructor frees what is left the same way.
  log.clear();
  {
    TMORVATHandleObjects owner(8, false);
    auto* item = new TItem(&log, "d");
    item->OnDestroy = [&](TItem* self) { results.push_back(owner.RemoveObject(self)); };
    owner.AddObject(item);
  }
  EXPECT_EQ(log, std::vector<std::string>{"d"});
}

// Threads that lock one handle for the first time at once share one lock:
// they exclude each other, and no second lock is made (a second one would
// also be reported as a leak by the sanitizer build).
TEST(HandleObjectsTest, FirstLocksUnderContentionMakeOneLock) {
  constexpr int Threads = 8;
  constexpr int Rounds = 50;
  for (int round = 0; round < Rounds; ++round) {
    TMORVATHandleObjects table(64, true);
    auto* item = new TItem();
    table.AddObject(item);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> entered{0};
    std::latch start(Threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
      workers.emplace_back([&] {
        start.arrive_and_wait();
        // Two locks would leave one of them held for good; the generous
        // time-out turns that into a failure instead of a hang.
        if (!table.LockObject(item, 30000)) return;
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        for (int i = 0; i < 50; ++i)
          std::this_thread::yield();
        inside.fetch_sub(1);
        entered.fetch_add(1);
        table.UnlockObject(item);
      });
    }
    for (std::thread& worker : workers)
      worker.join();
    ASSERT_EQ(entered.load(), Threads) << round;  // nobody timed out
    ASSERT_EQ(overlaps.load(), 0) << round;
  }
}

// A server locks and unlocks sessions on many threads while new sessions are
// added under its own table lock, which makes the arrays grow. The lockers
// here go over every handle stored so far, so that first locks (which make
// the handle's lock) and later ones both meet the growth: a lock slot that
// moved under a locking thread is caught by the sanitizer build, and a lock
// made in a slot that was then dropped leaves a handle that cannot be locked.
TEST(HandleObjectsTest, LocksStayUsableWhileTheTableGrows) {
  constexpr int Lockers = 4;
  for (int round = 0; round < 4; ++round) {
    TMORVATHandleObjects table(4096, true);
    table.AddObject(new TItem());
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::latch start(Lockers + 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < Lockers; ++t) {
      workers.emplace_back([&, t] {
        TItem probe;
        start.arrive_and_wait();
        std::uint32_t next = static_cast<std::uint32_t>(t);
        do {
          const auto stored = static_cast<std::uint32_t>(table.NumObjects() - 1);
          probe.SetHandle(static_cast<std::int32_t>(1 + next % stored));
          if (!table.LockObject(&probe, -1) || !table.UnlockObject(&probe)) failures.fetch_add(1);
          next += Lockers;
        } while (!stop.load());
      });
    }
    start.arrive_and_wait();
    // Sixteen growths of the arrays, from 256 to 4352 elements.
    for (int i = 1; i < 4096; ++i)
      table.AddObject(new TItem());
    stop.store(true);
    for (std::thread& worker : workers)
      worker.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(table.ObjectCapacity(), 4096 + 256);
    // Every handle has one lock that is free again.
    TItem probe;
    for (std::int32_t handle = 1; handle <= 4096; ++handle) {
      probe.SetHandle(handle);
      ASSERT_TRUE(table.LockObject(&probe, 0)) << handle;
      ASSERT_TRUE(table.UnlockObject(&probe)) << handle;
    }
  }
}

}  // namespace
}  // namespace morvat
