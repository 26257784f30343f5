#include "engine/base/object_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace morvat {
namespace {

// An object that records its destruction in a shared log and can run a hook
// from its destructor.
class TTracked : public TMORVATBaseObject {
 public:
  TTracked(std::string Name, std::vector<std::string>* Log, int Key = 0)
      : FName(std::move(Name)), FLog(Log), FKey(Key) {}
  ~TTracked() override {
    if (FLog) FLog->push_back(FName);
    if (OnDestroy) OnDestroy(this);
  }

  const std::string& Name() const { return FName; }
  int Key() const { return FKey; }
  std::function<void(TTracked*)> OnDestroy;

 private:
  std::string FName;
  std::vector<std::string>* FLog;
  int FKey;
};

TTracked* AsTracked(TMORVATBaseObject* object) {
  return static_cast<TTracked*>(object);
}

// A list of objects a, b, c, ... owned by the fixture (not by the list), for
// tests of order.
class ObjectListOrderTest : public ::testing::Test {
 protected:
  void Fill(TMORVATObjectList& list, int count) {
    for (int i = 0; i < count; ++i) {
      FObjects.push_back(std::make_unique<TTracked>(std::string(1, char('a' + i)), nullptr));
      list.Add(FObjects.back().get());
    }
  }
  static std::string Names(const TMORVATObjectList& list) {
    std::string names;
    for (std::int32_t i = 0; i < list.Count(); ++i)
      names += list.GetObject(i) ? AsTracked(list.GetObject(i))->Name() : "-";
    return names;
  }

  std::vector<std::unique_ptr<TTracked>> FObjects;
};

TEST_F(ObjectListOrderTest, ExchangeIsAMove) {
  struct Case {
    std::int32_t from, to;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {0, 2, "bcad"}, {3, 0, "dabc"}, {1, 1, "abcd"}, {2, 3, "abdc"}, {0, 3, "bcda"},
  };
  for (const Case& c : cases) {
    TMORVATObjectList list;
    Fill(list, 4);
    list.Exchange(c.from, c.to);
    EXPECT_EQ(Names(list), c.expected) << c.from << "->" << c.to;
    EXPECT_EQ(list.Count(), 4);
  }
}

TEST_F(ObjectListOrderTest, InsertExtractFindAndEnds) {
  TMORVATObjectList list;
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(list.Last(), nullptr);
  Fill(list, 3);
  TTracked x("x", nullptr);
  list.Insert(0, &x);
  list.Insert(2, &x);
  list.Insert(5, FObjects[0].get());
  EXPECT_EQ(Names(list), "xaxbca");
  EXPECT_EQ(list.Find(&x), 0);  // the first reference from the start
  EXPECT_EQ(list.Find(FObjects[2].get()), 4);
  TTracked absent("y", nullptr);
  EXPECT_EQ(list.Find(&absent), -1);
  EXPECT_FALSE(list.Remove(&absent));
  EXPECT_EQ(list.First(), &x);
  EXPECT_EQ(list.Last(), FObjects[0].get());

  EXPECT_EQ(list.Extract(2), &x);
  EXPECT_EQ(Names(list), "xabca");
  // The vacated element is null again: growing the count shows it as null.
  list.SetCount(6);
  EXPECT_EQ(Names(list), "xabca-");
  EXPECT_TRUE(list.Remove(&x));
  EXPECT_EQ(Names(list), "abca-");
}

TEST_F(ObjectListOrderTest, AssignSharesObjects) {
  TMORVATObjectList source;
  Fill(source, 3);
  std::vector<std::string> log;
  TMORVATObjectList target(true);
  target.Add(new TTracked("old", &log));
  target.Assign(source);
  EXPECT_EQ(log, std::vector<std::string>{"old"});
  EXPECT_EQ(Names(target), "abc");
  EXPECT_EQ(target.GetObject(1), source.GetObject(1));
  source.Assign(source);  // assigning a list to itself keeps it
  EXPECT_EQ(Names(source), "abc");
  // The objects belong to the fixture, not to the target.
  while (target.Count() > 0)
    target.Extract(0);
}

TEST(ObjectListTest, CapacityGrowsInStepsAndNeverShrinks) {
  TMORVATObjectList list;
  EXPECT_EQ(list.Capacity(), 0);
  TTracked object("o", nullptr);
  list.Add(&object);
  EXPECT_EQ(list.Capacity(), 256);
  for (int i = 1; i < 256; ++i)
    list.Add(&object);
  EXPECT_EQ(list.Capacity(), 256);
  list.Add(&object);  // the 257th
  EXPECT_EQ(list.Capacity(), 512);
  list.SetCount(1000);
  EXPECT_EQ(list.Capacity(), 1024);
  EXPECT_EQ(list.GetObject(999), nullptr);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 1024);
  list.SetCount(-3);
  EXPECT_EQ(list.Count(), 0);
}

// Long lists filled side by side, so that neither can simply extend its
// storage: every element survives each growth, and the capacity the list
// reports is always the count rounded up to a step of 256.
TEST(ObjectListTest, LongListsKeepTheirElementsAcrossGrowth) {
  constexpr std::int32_t ObjectCount = 70000;
  std::vector<TMORVATBaseObject> objects(ObjectCount);
  TMORVATObjectList appended, inserted;
  TMORVATObjectStack stack;
  for (std::int32_t i = 0; i < ObjectCount; ++i) {
    appended.Add(&objects[static_cast<std::size_t>(i)]);
    inserted.Insert(inserted.Count(), &objects[static_cast<std::size_t>(ObjectCount - 1 - i)]);
    stack.Push(&objects[static_cast<std::size_t>(i)]);
    const std::int32_t steps = (i + 1 + 255) / 256 * 256;
    ASSERT_EQ(appended.Capacity(), steps) << i;
    ASSERT_EQ(inserted.Capacity(), steps) << i;
    ASSERT_EQ(stack.Capacity(), steps) << i;
  }
  for (std::int32_t i = 0; i < ObjectCount; ++i) {
    ASSERT_EQ(appended.GetObject(i), &objects[static_cast<std::size_t>(i)]) << i;
    ASSERT_EQ(inserted.GetObject(i), &objects[static_cast<std::size_t>(ObjectCount - 1 - i)]) << i;
  }
  // Growing the count in one go lands on the next step and adds nulls only.
  appended.SetCount(ObjectCount + 1000);
  EXPECT_EQ(appended.Capacity(), (ObjectCount + 1000 + 255) / 256 * 256);
  EXPECT_EQ(appended.GetObject(ObjectCount - 1), &objects[ObjectCount - 1]);
  for (std::int32_t i = ObjectCount; i < ObjectCount + 1000; ++i)
    ASSERT_EQ(appended.GetObject(i), nullptr) << i;
  for (std::int32_t i = ObjectCount - 1; i >= 0; --i)
    ASSERT_EQ(stack.Pop(), &objects[static_cast<std::size_t>(i)]) << i;
}

TEST(ObjectListTest, OwningListFreesAndNonOwningDoesNot) {
  std::vector<std::string> log;
  {
    TMORVATObjectList owning(true);
    for (const char* name : {"a", "b", "c", "d", "e", "f"})
      owning.Add(new TTracked(name, &log));
    TMORVATBaseObject* extracted = owning.Extract(1);  // b
    EXPECT_TRUE(log.empty());
    owning.Delete(0);  // a
    EXPECT_EQ(log, std::vector<std::string>{"a"});
    EXPECT_TRUE(owning.Remove(owning.GetObject(0)));  // c
    std::unique_ptr<TMORVATBaseObject> d(owning.GetObject(0));
    owning.SetObject(0, extracted);  // replaces d without freeing it
    owning.SetCount(2);              // drops f
    EXPECT_EQ(log, (std::vector<std::string>{"a", "c", "f"}));
    owning.Add(new TTracked("g", &log));
    log.clear();
  }
  // d went by its own pointer, then the list with g, e and b, last first.
  EXPECT_EQ(log, (std::vector<std::string>{"d", "g", "e", "b"}));

  log.clear();
  TTracked a("a", &log), b("b", &log);
  {
    TMORVATObjectList plain;
    plain.Add(&a);
    plain.Add(&b);
    plain.Delete(0);
    plain.SetCount(0);
    plain.Add(&a);
  }
  EXPECT_TRUE(log.empty());
}

// A destructor that removes its object from the list while the list frees it
// finds the object already gone, whichever way the list frees it.
TEST(ObjectListTest, DestructorMayRemoveItselfWhileBeingFreed) {
  std::vector<std::string> log;
  TMORVATObjectList list(true);
  std::vector<bool> found;
  auto make = [&](const char* name) {
    auto* object = new TTracked(name, &log);
    object->OnDestroy = [&](TTracked* self) { found.push_back(list.Remove(self)); };
    list.Add(object);
  };
  for (const char* name : {"a", "b", "c", "d"})
    make(name);
  list.Delete(1);
  list.SetCount(2);
  list.Clear();
  EXPECT_EQ(log, (std::vector<std::string>{"b", "d", "c", "a"}));
  EXPECT_EQ(found, std::vector<bool>(4, false));
}

int CompareKeys(TMORVATBaseObject* a, TMORVATBaseObject* b) {
  const int ka = AsTracked(a)->Key(), kb = AsTracked(b)->Key();
  return ka < kb ? -1 : ka > kb ? 1 : 0;
}

// The sort as the engine has always done it: plain recursion on the left part,
// unguarded scans. The list's sort must put every object in the same place.
void ReferenceSort(std::vector<TMORVATBaseObject*>& items, int L, int R,
                   const TMORVATObjectSortCompare& compare) {
  int i;
  do {
    i = L;
    int j = R;
    TMORVATBaseObject* pivot = items[(unsigned(L) + unsigned(R)) >> 1];
    do {
      while (compare(items[i], pivot) == -1)
        ++i;
      while (compare(items[j], pivot) == 1)
        --j;
      if (i <= j) {
        if (i != j) std::swap(items[i], items[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    if (L < j) ReferenceSort(items, L, j, compare);
    L = i;
  } while (i < R);
}

TEST(ObjectListTest, SortPlacesEqualObjectsAsTheEngineAlwaysHas) {
  std::mt19937 random(12345);
  for (int round = 0; round < 200; ++round) {
    const int count = 1 + int(random() % 300);
    const int keys = 1 + int(random() % 20);  // many equal keys
    std::vector<std::unique_ptr<TTracked>> objects;
    TMORVATObjectList list;
    std::vector<TMORVATBaseObject*> expected;
    for (int i = 0; i < count; ++i) {
      objects.push_back(std::make_unique<TTracked>(std::to_string(i), nullptr, random() % keys));
      list.Add(objects.back().get());
      expected.push_back(objects.back().get());
    }
    if (count > 1) ReferenceSort(expected, 0, count - 1, CompareKeys);
    list.Sort(CompareKeys);
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(list.GetObject(i), expected[i]) << round << " " << i;
    for (int i = 1; i < count; ++i)
      ASSERT_LE(AsTracked(list.GetObject(i - 1))->Key(), AsTracked(list.GetObject(i))->Key());
  }
}

TEST(ObjectListTest, SortTakesResultsOtherThanMinusOneAndOneAsEqual) {
  std::mt19937 random(99);
  std::vector<std::unique_ptr<TTracked>> objects;
  TMORVATObjectList exact, loose;
  for (int i = 0; i < 500; ++i) {
    objects.push_back(std::make_unique<TTracked>(std::to_string(i), nullptr, random() % 7));
    exact.Add(objects.back().get());
    loose.Add(objects.back().get());
  }
  // Equal keys answer 2 or -2 by the names, which must not move anything.
  exact.Sort(CompareKeys);
  loose.Sort([](TMORVATBaseObject* a, TMORVATBaseObject* b) {
    const int result = CompareKeys(a, b);
    if (result != 0) return result;
    return AsTracked(a)->Name() < AsTracked(b)->Name() ? -2 : 2;
  });
  for (int i = 0; i < 500; ++i)
    ASSERT_EQ(exact.GetObject(i), loose.GetObject(i)) << i;

  // A list of fewer than two objects is never compared.
  TMORVATObjectList single;
  single.Add(objects[0].get());
  single.Sort([](TMORVATBaseObject*, TMORVATBaseObject*) -> int {
    ADD_FAILURE() << "compared";
    return 0;
  });
}

TEST(ObjectListTest, SortSurvivesAnInconsistentComparison) {
  std::vector<std::unique_ptr<TTracked>> objects;
  TMORVATObjectList list;
  for (int i = 0; i < 1000; ++i) {
    objects.push_back(std::make_unique<TTracked>(std::to_string(i), nullptr, i));
    list.Add(objects.back().get());
  }
  std::mt19937 random(7);
  // Random answers would run the scans off the ends of an unguarded sort.
  list.Sort([&](TMORVATBaseObject*, TMORVATBaseObject*) { return int(random() % 3) - 1; });
  std::vector<bool> seen(1000, false);
  for (int i = 0; i < 1000; ++i)
    seen[AsTracked(list.GetObject(i))->Key()] = true;
  EXPECT_EQ(seen, std::vector<bool>(1000, true));
  // Always "less" and always "greater" too.
  list.Sort([](TMORVATBaseObject*, TMORVATBaseObject*) { return -1; });
  list.Sort([](TMORVATBaseObject*, TMORVATBaseObject*) { return 1; });
  EXPECT_EQ(list.Count(), 1000);
}

TEST(ObjectStackTest, PushPopPeekAndOwnership) {
  std::vector<std::string> log;
  {
    TMORVATObjectStack stack;
    EXPECT_EQ(stack.Pop(), nullptr);
    EXPECT_EQ(stack.Peek(), nullptr);
    auto* a = new TTracked("a", &log);
    stack.Push(a);
    EXPECT_EQ(stack.Peek(), a);
    EXPECT_EQ(stack.Count(), 1);
    std::vector<TMORVATBaseObject*> more = {new TTracked("b", &log), new TTracked("c", &log)};
    stack.Push(more);
    EXPECT_EQ(stack.Count(), 3);
    EXPECT_EQ(stack.Peek(), more[1]);  // the last element ends on top
    TMORVATBaseObject* c = stack.Pop();
    EXPECT_EQ(c, more[1]);
    EXPECT_TRUE(log.empty());  // popping hands the object over
    delete c;
    stack.Push(new TTracked("d", &log));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"c", "d", "b", "a"}));  // the rest top first
}

TEST(ObjectStackTest, CapacityGrowsInStepsAndPoppedSlotsAreCleared) {
  TMORVATObjectStack stack;
  std::vector<TMORVATBaseObject*> many(300, nullptr);
  stack.Push(many);
  EXPECT_EQ(stack.Capacity(), 512);
  while (stack.Count() > 0)
    stack.Pop();
  EXPECT_EQ(stack.Capacity(), 512);
  TTracked kept("k", nullptr);
  stack.Push(&kept);
  EXPECT_EQ(stack.Pop(), &kept);
}

// An idle thread as the server caches them: its body sleeps on an event
// until it is terminated. It asks to free itself when it ends, which the
// thread stack must prevent before ending it. Its destructor records what it
// saw.
class TIdleThread : public TMORVATThread {
 public:
  struct TSeen {
    bool terminated, finished, freeOnTerminate;
  };

  TIdleThread(std::mutex* Lock, std::vector<TSeen>* Seen)
      : TMORVATThread(tpNormal), FLock(Lock), FSeen(Seen) {
    SetFreeOnTerminate(true);
  }
  ~TIdleThread() override {
    {
      std::lock_guard<std::mutex> guard(*FLock);
      FSeen->push_back({Terminated(), Finished(), FreeOnTerminate()});
    }
    TerminateAndWaitFor();
  }
  void Terminate() override {
    TMORVATThread::Terminate();
    FWake.Signal();
  }

 protected:
  void Execute() override {
    while (!Terminated())
      FWake.WaitFor(WaitInfinite);
  }

 private:
  TMORVATEvent FWake;
  std::mutex* FLock;
  std::vector<TSeen>* FSeen;
};

TEST(ThreadStackTest, ClearEndsEachThreadBeforeFreeingIt) {
  std::mutex lock;
  std::vector<TIdleThread::TSeen> seen;
  {
    TMORVATThreadStack stack;
    EXPECT_EQ(stack.Pop(), nullptr);
    std::vector<TIdleThread*> threads;
    for (int i = 0; i < 3; ++i) {
      threads.push_back(NewThread<TIdleThread>(&lock, &seen));
      stack.Push(threads.back());
    }
    EXPECT_EQ(stack.Count(), 3);
    EXPECT_EQ(stack.Pop(), threads[2]);
    stack.Push(threads[2]);
    stack.Clear();
    EXPECT_EQ(stack.Count(), 0);
    // The stack's destructor ends what is on it the same way.
    stack.Push(NewThread<TIdleThread>(&lock, &seen));
  }
  ASSERT_EQ(seen.size(), 4u);
  for (const TIdleThread::TSeen& s : seen) {
    EXPECT_TRUE(s.terminated);
    EXPECT_TRUE(s.finished);
    EXPECT_FALSE(s.freeOnTerminate);
  }
}

TEST(ThreadStackTest, PushAndPopFromSeveralThreads) {
  std::mutex lock;
  std::vector<TIdleThread::TSeen> seen;
  TMORVATThreadStack stack;
  std::vector<TIdleThread*> threads;
  for (int i = 0; i < 8; ++i)
    threads.push_back(NewThread<TIdleThread>(&lock, &seen));
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      // Each thread object is always either on the stack or held by exactly
      // one worker, so a lost or doubled element shows at the end.
      TMORVATThread* held[2] = {threads[2 * w], threads[2 * w + 1]};
      for (int round = 0; round < 500; ++round) {
        stack.Push(held[0]);
        stack.Push(held[1]);
        held[0] = stack.Pop();
        held[1] = stack.Pop();
      }
      stack.Push(held[0]);
      stack.Push(held[1]);
    });
  }
  for (std::thread& worker : workers)
    worker.join();
  EXPECT_EQ(stack.Count(), 8);
  std::vector<TMORVATThread*> left;
  while (TMORVATThread* thread = stack.Pop())
    left.push_back(thread);
  for (TIdleThread* thread : threads)
    EXPECT_EQ(std::count(left.begin(), left.end(), thread), 1);
  for (TMORVATThread* thread : left)
    stack.Push(thread);
}

}  // namespace
}  // namespace morvat
