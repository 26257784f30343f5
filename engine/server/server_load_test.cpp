// Many clients at once against morvat-server as a child process, on one
// table: sessions on threads of the test and in child processes forked
// before the test starts a thread, each running transactions of inserts and
// an increment of a shared counter under its record lock, with block reads
// between them; then the same load through a proxy that cuts connections
// while an administrator disconnects sessions. What the clients were told
// is compared with what the table holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/cursor/cursor.h"
#include "engine/remote/remote_administration.h"
#include "engine/remote/remote_session_client.h"
#include "engine/server/daemon_test_fixture.h"
#include "engine/server/server_configuration.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "testing/child_process.h"
#include "testing/remote/load_client.h"
#include "testing/remote/loopback_proxy.h"

namespace morvat::server_load_test {
namespace {

namespace fs = std::filesystem;
using daemon_test::ReadText;
using daemon_test::TAdministrator;
using daemon_test::TDaemon;
using mtest::TLoadClient;
using mtest::TLoadOutcome;

constexpr std::int32_t ThreadClients = 48;
constexpr std::int32_t ChildClients = 16;
constexpr std::int32_t Transactions = 50;
constexpr std::int32_t InsertsPerTransaction = 5;
constexpr std::int32_t Clients = ThreadClients + ChildClients;
static_assert(Clients * Transactions * InsertsPerTransaction == 16000);

class DaemonLoadTest : public daemon_test::ServerProgramTest {
 protected:
  std::string Database() const { return Data() + "/testdb"; }
  std::string OutcomeFile(std::int32_t Client) const {
    return File("outcome-" + std::to_string(Client));
  }
  // The daemon with lock time-outs and the pre-login limit of 1 s.
  std::vector<std::string> LoadArguments() const {
    std::vector<std::string> arguments = Arguments();
    for (const char* option : {"--lock-timeout", "1", "--login-limit", "1"})
      arguments.emplace_back(option);
    return arguments;
  }

  // Children that wait for the test's signal, then run the load of client
  // Client as a remote session of an engine of their own against the main
  // port of the ready file, and leave their outcome in a file.
  void ForkClients(std::int32_t Count, std::int32_t FirstClient) {
    for (std::int32_t i = 0; i < Count; ++i) {
      const std::int32_t client = FirstClient + i;
      FChildren.push_back(std::make_unique<mtest::ChildProcess>(
          [this, client](mtest::ChildProcess& Self) -> int {
            if (!Self.WaitForParent(120000)) return 2;
            int mainPort = 0, adminPort = 0;
            if (!WaitReady(mainPort, adminPort)) return 3;
            TLoadOutcome outcome;
            try {
              TMORVATEngineManager& engine = CreateEngineManager();
              engine.Initialize("morvat.lck");
              {
                TLoadClient load(engine, {.Port = mainPort,
                                          .Client = client,
                                          .InsertsPerTransaction = InsertsPerTransaction});
                load.RunTransactions(Transactions);
                outcome = load.Outcome();
                load.Logout();
              }
              FreeEngineManager();
            } catch (const std::exception& E) {
              if (outcome.Failure.empty()) outcome.Failure = E.what();
            }
            outcome.Write(OutcomeFile(client));
            return 0;
          }));
    }
  }
  // Starts the children and waits for them; their outcomes.
  std::vector<TLoadOutcome> RunChildren(std::int32_t FirstClient) {
    for (auto& child : FChildren)
      child->SignalChild();
    std::vector<TLoadOutcome> outcomes;
    for (std::size_t i = 0; i < FChildren.size(); ++i) {
      EXPECT_EQ(FChildren[i]->Join(600000), 0) << "child " << i;
      outcomes.push_back(
          TLoadOutcome::Read(OutcomeFile(FirstClient + static_cast<std::int32_t>(i))));
    }
    return outcomes;
  }

  // The load table in the database's folder, made by a local session of the
  // test's engine.
  void MakeLoadTable(TMORVATEngineManager& Engine) {
    fs::create_directories(Database());
    TMORVATSessionManager* session = nullptr;
    Engine.StartSession(session);
    TMORVATDatabaseManager* database = session->OpenDatabase("testdb", Database(), false, false);
    mtest::CreateLoadTable(*database);
    session->CloseDatabase(database);
    Engine.CloseSession(session);
  }
  // The database "testdb" on the folder and the user "load", who may do
  // everything in it.
  void ConfigureLoad(TAdministrator& Admin) {
    TMORVATRemoteAdministration calls = Admin.Calls();
    calls.AddRemoteDatabase("testdb", "", Database());
    calls.AddRemoteUser("load", "load", "", false, 500);
    calls.AddRemoteDatabaseUser("testdb", "load", AllDatabaseRights);
  }
  // What the table holds and whether it verifies, read by a local session
  // once the daemon has stopped.
  mtest::TLoadTable Stored(TMORVATEngineManager& Engine, bool& Verifies) {
    TMORVATSessionManager* session = nullptr;
    Engine.StartSession(session);
    TMORVATDatabaseManager* database = session->OpenDatabase("testdb", Database(), false, false);
    mtest::TLoadTable table = mtest::ReadLoadTable(*database);
    Verifies = mtest::VerifyLoadTable(*database);
    session->CloseDatabase(database);
    Engine.CloseSession(session);
    return table;
  }
  // Waits until no session is left and the daemon's threads are no more
  // than at Baseline: the daemon keeps no idle connection threads.
  void ExpectAllGone(TAdministrator& Admin, TDaemon& Daemon, int Baseline) {
    std::int32_t sessions = -1;
    for (int i = 0; i < 1000 && (sessions = Admin.Calls().GetRemoteSessionCount()) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sessions, 0);
    int threads = 0;
    for (int i = 0; i < 1000 && (threads = Daemon.Threads()) > Baseline; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(threads, Baseline);
  }

  void TearDown() override {
    FChildren.clear();
    FreeEngineManager();
    daemon_test::ServerProgramTest::TearDown();
  }

  std::vector<std::unique_ptr<mtest::ChildProcess>> FChildren;
};

TEST_F(DaemonLoadTest, SixtyFourClientsOnOneTableLoseAndRepeatNothing) {
  // The children first, while this process has no thread but its own.
  ForkClients(ChildClients, ThreadClients + 1);
  TMORVATEngineManager& engine = CreateEngineManager();
  engine.Initialize("morvat.lck");
  MakeLoadTable(engine);
  TDaemon daemon(LoadArguments(), Errors());
  int mainPort = 0, adminPort = 0;
  ASSERT_TRUE(WaitReady(mainPort, adminPort)) << ReadText(Errors());
  std::vector<TLoadOutcome> outcomes(ThreadClients);
  {
    TAdministrator admin(engine, adminPort);
    ConfigureLoad(admin);
    const int baseline = daemon.Threads();
    std::vector<std::thread> threads;
    for (std::int32_t i = 0; i < ThreadClients; ++i)
      threads.emplace_back([&, i] {
        try {
          TLoadClient load(engine, {.Port = mainPort,
                                    .Client = i + 1,
                                    .InsertsPerTransaction = InsertsPerTransaction});
          load.RunTransactions(Transactions);
          outcomes[static_cast<std::size_t>(i)] = load.Outcome();
          load.Logout();
        } catch (const std::exception& E) {
          outcomes[static_cast<std::size_t>(i)].Failure = E.what();
        }
      });
    const std::vector<TLoadOutcome> children = RunChildren(ThreadClients + 1);
    for (std::thread& thread : threads)
      thread.join();
    outcomes.insert(outcomes.end(), children.begin(), children.end());
    ExpectAllGone(admin, daemon, baseline);
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);

  std::int32_t lockErrors = 0;
  for (const TLoadOutcome& outcome : outcomes) {
    EXPECT_EQ(outcome.Failure, "");
    EXPECT_EQ(outcome.Increments, Transactions);
    EXPECT_TRUE(outcome.InDoubt.empty()) << "no connection was cut";
    lockErrors += outcome.LockErrors;
  }
  bool verifies = false;
  const mtest::TLoadTable table = Stored(engine, verifies);
  EXPECT_EQ(table.Keys.size(),
            static_cast<std::size_t>(Clients * Transactions * InsertsPerTransaction))
      << "beside the counter's row";
  EXPECT_EQ(table.Counter, Clients * Transactions);
  EXPECT_EQ(mtest::CheckLoad(table, outcomes), "");
  EXPECT_TRUE(verifies);
  // Sixty-four writers of one table meet each other's locks.
  EXPECT_GT(lockErrors, 0);
}

}  // namespace
}  // namespace morvat::server_load_test
