// Session components made, activated and freed on several threads at once,
// while others switch the engine on and off; and databases of sessions of
// their own worked on side by side. Meant for the ThreadSanitizer build as
// much as for the plain one.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/components_test_fixture.h"
#include "engine/components/engine_events.h"
#include "engine/storage/session_manager.h"

namespace {

using namespace morvat;
using mtest::U;

// Adds nothing to the base fixture but gives these tests a suite name of their own, by which they
// can be run separately.
class ComponentsThreadsTest : public mtest::ComponentsTest {};

TEST_F(ComponentsThreadsTest, SessionsComeAndGoWhileTheEngineStartsAndStops) {
  constexpr int Makers = 4;
  constexpr int Rounds = 40;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < Makers; ++t) {
    // The index is captured by value because the loop goes on changing it; the failure counter is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < Rounds; ++i) {
        try {
          auto session = std::make_unique<TMORVATSession>(nullptr);
          // Thread and round make each name unique, from T0_0 to T3_39, so the makers never
          // collide over a session name.
          session->SetSessionName(U("T" + std::to_string(t) + "_" + std::to_string(i)));
          session->SetLockRetryCount(static_cast<std::uint8_t>(i));
          session->SetActive(true);
          // Even rounds free the session while it is active, odd rounds after it was switched off,
          // so both ways of going are tried.
          session->SetActive(i % 2 == 0);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&done] {
      TMORVATEngineInstance& instance = *GetEngineInstance();
      // Each switching thread ends when the makers are done or after 400 turns, whichever comes
      // first.
      for (int i = 0; !done && i < 400; ++i) {
        instance.SetActive(i % 2 == 0);
        (void)instance.Active();
      }
    });
  }
  for (int t = 0; t < Makers; ++t)
    threads[static_cast<std::size_t>(t)].join();
  // Set only after the makers, the first four threads, have been joined, so that the engine keeps
  // switching while they work.
  done = true;
  for (std::size_t t = Makers; t < threads.size(); ++t)
    threads[t].join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Instance().SessionCount(), 1);
  // The switching threads may have stopped with the engine off, so engine and default session are
  // turned on before the session managers are counted.
  Instance().SetActive(true);
  DefaultSession().SetActive(true);
  Engine().LockSessionList();
  EXPECT_EQ(Engine().SessionManagerList().Count(), 1);
  Engine().UnlockSessionList();
}

TEST_F(ComponentsThreadsTest, SessionsOfTheirOwnWorkOnDatabasesSideBySide) {
  constexpr int Workers = 4;
  constexpr int Rounds = 15;
  DefaultSession().SetActive(true);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < Workers; ++t) {
    // Each worker has a folder of its own, so the workers share the engine but no database files.
    const std::string folder = File("f" + std::to_string(t));
    std::filesystem::create_directory(folder);
    threads.emplace_back([t, folder, &failures] {
      try {
        for (int i = 0; i < Rounds; ++i) {
          TMORVATSession session(nullptr);
          // The name is the same in every round of a worker, which works because the session of
          // the round before was freed at the end of the loop body.
          session.SetSessionName(U("W" + std::to_string(t)));
          session.KeepConnections = i % 2 == 0;
          TMORVATDatabase* database = session.OpenDatabase(U(folder));
          database->StartTransaction();
          database->Commit(false);
          TMORVATDatabase named(nullptr);
          // Ties the database to this worker's session, so all workers can use the name
          // "Navngivet" at once. It is declared after the session and so is freed before it.
          named.SetSessionName(session.SessionName());
          named.SetDatabaseName(U("Navngivet"));
          named.SetDirectory(U(folder));
          named.Open();
          session.CloseDatabase(database);
          // With KeepConnections the closed database stays in the session beside the named one,
          // which makes 2; without it only the named one is left. The pointer is not used after
          // the close.
          if (session.DatabaseCount() != (i % 2 == 0 ? 2 : 1)) ++failures;
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Instance().SessionCount(), 1);
}

// An engine event that a session fires on a second thread runs its handler
// there.
TEST_F(ComponentsThreadsTest, EngineEventsRunOnTheThreadThatFiresThem) {
  TMORVATDatabase& db = Connected();
  TMORVATSessionManager& session = *DefaultSession().Handle();
  TMORVATEngineEvents& events = Instance().Events();
  // Written on the worker and read here only after the join, which orders the two accesses without
  // a lock.
  std::thread::id ran;
  events.SetCommitTrigger([&](dataset::TObject*, TMORVATSession*, TMORVATDatabase*) {
    ran = std::this_thread::get_id();
  });
  std::thread::id other;
  std::thread worker([&] {
    other = std::this_thread::get_id();
    Engine().TransactionTrigger(1, &session, db.Handle(), nullptr);
  });
  worker.join();
  EXPECT_EQ(ran, other);
  // The handler refers to a local variable, so it is removed before the test ends.
  events.SetCommitTrigger(nullptr);
}

// One thread sets and removes event handlers while another compresses and
// posts records: every engine call runs the old handler, the new one or the
// built-in behaviour, never half of one.
TEST_F(ComponentsThreadsTest, EngineEventsChangeWhileTheEngineWorks) {
  TMORVATDatabase& db = Connected();
  MakeTable(*db.Handle(), "Kunder", {1, 2, 3});
  TMORVATEngineEvents& events = Instance().Events();
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread assigner([&] {
    for (int i = 0; i < 200; ++i) {
      if (i % 2 == 0) {
        events.SetOnCompress([&](dataset::TObject*, const void* In, std::int32_t InBytes,
                                 std::uint8_t, std::vector<std::uint8_t>& Out) {
          ++calls;
          const auto* bytes = static_cast<const std::uint8_t*>(In);
          // The handler hands the input back unchanged, so the output is non-empty whether this
          // handler or the built-in compression ran.
          Out.assign(bytes, bytes + InBytes);
        });
        events.SetAfterUpdateTrigger([&](dataset::TObject*, TMORVATSession*, TMORVATDatabase*,
                                         const std::u16string&,
                                         components::TMORVATRecord*) { ++calls; });
      } else {
        events.SetOnCompress(nullptr);
        events.SetAfterUpdateTrigger(nullptr);
      }
      std::this_thread::yield();
    }
    stop = true;
  });
  const std::string text(500, 'y');
  int rounds = 0;
  // Runs as long as handlers are being changed, and at least 10 rounds even if the other thread
  // finishes early.
  while (!stop || rounds < 10) {
    std::vector<std::uint8_t> out;
    Engine().Compress(text.data(), static_cast<std::int32_t>(text.size()), 6, out);
    EXPECT_FALSE(out.empty());
    SetAmount(*db.Handle(), "Kunder", 2, rounds);
    ++rounds;
  }
  assigner.join();
  events.SetOnCompress(nullptr);
  events.SetAfterUpdateTrigger(nullptr);
  // Record 2 holds the number written last, one less than the count: after 10 rounds it is 9.
  // Records 1 and 3 must be untouched.
  EXPECT_EQ(Amounts(*db.Handle(), "Kunder"), (std::vector<std::int32_t>{1, rounds - 1, 3}));
}

}  // namespace
