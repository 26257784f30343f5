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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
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
#include "engine/storage/remote_codes.h"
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
// The table that scans read while the load runs: the keys 0 to ScanRows,
// which is no multiple of a block.
constexpr char ScanTable[] = "s";
constexpr std::int32_t ScanRows = 2000;
// The load through a proxy that cuts connections. The transactions of all
// clients pass one at a time through the database's transaction lock, for
// which the others wait spinning in the server: the full load takes 60 to
// 90 s under the sanitizers on a busy machine, cuts or none. So the tests
// run a quarter of the clients with 20 transactions each, unless
// MORVAT_FULL_LOAD is set (to anything but 0), which runs the load of the
// first test; MORVAT_LOAD_SEED, when set, seeds the cuts and disconnects.
struct TCutLoad {
  std::int32_t ThreadClients = 12;
  std::int32_t ChildClients = 4;
  std::int32_t Transactions = 20;
  std::uint32_t Seed = 87;
};
TCutLoad CutLoad() {
  TCutLoad load;
  if (const char* full = std::getenv("MORVAT_FULL_LOAD");
      full != nullptr && *full != 0 && std::string_view(full) != "0")
    load = {.ThreadClients = 48, .ChildClients = 16, .Transactions = 50};
  if (const char* seed = std::getenv("MORVAT_LOAD_SEED"); seed != nullptr && *seed != 0)
    load.Seed = static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10));
  return load;
}
static_assert(Clients * Transactions * InsertsPerTransaction == 16000);

class DaemonLoadTest : public daemon_test::ServerProgramTest {
 protected:
  std::string Database() const { return Data() + "/testdb"; }
  // The port the children connect to, written before they are signalled.
  std::string PortFile() const { return File("port"); }
  void WritePort(int Port) const { std::ofstream(PortFile()) << Port; }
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
  // Client as a remote session of an engine of their own against the port
  // of the port file, and leave their outcome in a file.
  void ForkClients(std::int32_t Count, std::int32_t FirstClient, std::int32_t TransactionCount) {
    for (std::int32_t i = 0; i < Count; ++i) {
      const std::int32_t client = FirstClient + i;
      FChildren.push_back(std::make_unique<mtest::ChildProcess>(
          [this, client, TransactionCount](mtest::ChildProcess& Self) -> int {
            if (!Self.WaitForParent(120000)) return 2;
            int port = 0;
            std::ifstream(PortFile()) >> port;
            TLoadOutcome outcome;
            try {
              TMORVATEngineManager& engine = CreateEngineManager();
              engine.Initialize("morvat.lck");
              {
                TLoadClient load(engine, {.Port = port,
                                          .Client = client,
                                          .InsertsPerTransaction = InsertsPerTransaction});
                load.RunTransactions(TransactionCount);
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

  // The test's engine, the load tables made by it, and the daemon on them
  // (killed at the end unless the test stopped it); false when the daemon
  // did not start.
  bool StartLoad(int& MainPort, int& AdminPort) {
    MakeLoadTable(CreateEngineManager());
    FDaemon = std::make_unique<TDaemon>(LoadArguments(), Errors());
    return WaitReady(MainPort, AdminPort);
  }

  // The load table in the database's folder, and the scan table of the keys
  // up to ScanRows, made by a local session of the test's engine, which is
  // initialised first.
  void MakeLoadTable(TMORVATEngineManager& Engine) {
    Engine.Initialize("morvat.lck");
    fs::create_directories(Database());
    TMORVATSessionManager* session = nullptr;
    Engine.StartSession(session);
    TMORVATDatabaseManager* database = session->OpenDatabase("testdb", Database(), false, false);
    mtest::CreateLoadTable(*database);
    mtest::CreateLoadTable(*database, ScanTable, ScanRows);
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

  // Clients 1 to Outcomes.size() on threads of their own, remote sessions
  // of the engine against the port, each leaving its outcome in its slot.
  static std::vector<std::thread> StartThreadClients(TMORVATEngineManager& Engine, int Port,
                                                     std::vector<TLoadOutcome>& Outcomes,
                                                     std::int32_t TransactionCount) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < Outcomes.size(); ++i)
      threads.emplace_back([&Engine, &Outcomes, Port, i, TransactionCount] {
        std::string step = "login";
        try {
          TLoadClient load(Engine, {.Port = Port,
                                    .Client = static_cast<std::int32_t>(i + 1),
                                    .InsertsPerTransaction = InsertsPerTransaction});
          load.RunTransactions(TransactionCount);
          Outcomes[i] = load.Outcome();
          step = "logout";
          load.Logout();
        } catch (const std::exception& E) {
          Outcomes[i].Failure = step + ": " + E.what();
        }
      });
    return threads;
  }

  void TearDown() override {
    FChildren.clear();
    FDaemon.reset();
    FreeEngineManager();
    daemon_test::ServerProgramTest::TearDown();
  }

  std::vector<std::unique_ptr<mtest::ChildProcess>> FChildren;
  std::unique_ptr<TDaemon> FDaemon;
};

TEST_F(DaemonLoadTest, SixtyFourClientsOnOneTableLoseAndRepeatNothing) {
  // The children first, while this process has no thread but its own.
  ForkClients(ChildClients, ThreadClients + 1, Transactions);
  int mainPort = 0, adminPort = 0;
  ASSERT_TRUE(StartLoad(mainPort, adminPort)) << ReadText(Errors());
  TMORVATEngineManager& engine = GetEngineManager();
  TDaemon& daemon = *FDaemon;
  WritePort(mainPort);
  std::vector<TLoadOutcome> outcomes(ThreadClients);
  {
    TAdministrator admin(engine, adminPort);
    ConfigureLoad(admin);
    const int baseline = daemon.Threads();
    std::vector<std::thread> threads = StartThreadClients(engine, mainPort, outcomes, Transactions);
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

// Scans of the scan table on a session of their own until Stop: each pass
// from the first block to the end; the passes that read other keys than
// every key once, in order.
class TScanner {
 public:
  TScanner(TMORVATEngineManager& Engine, int Port, std::atomic<bool>& Stop)
      : FThread([this, &Engine, Port, &Stop] { Run(Engine, Port, Stop); }) {}
  ~TScanner() {
    if (FThread.joinable()) FThread.join();
  }
  // Waits for the scans to end.
  void Join() { FThread.join(); }
  int Passes() const { return FPasses; }
  const std::vector<std::string>& Faults() const { return FFaults; }

 private:
  void Run(TMORVATEngineManager& Engine, int Port, std::atomic<bool>& Stop) {
    std::vector<std::int32_t> expected(ScanRows + 1);
    for (std::int32_t key = 0; key <= ScanRows; ++key)
      expected[static_cast<std::size_t>(key)] = key;
    try {
      TLoadClient scan(Engine, {.Port = Port, .Client = 999, .ScanTable = ScanTable});
      while (!Stop) {
        std::vector<std::int32_t> keys;
        do {
          const std::vector<std::int32_t> block = scan.ReadBlock();
          keys.insert(keys.end(), block.begin(), block.end());
        } while (!scan.ScanEnded() && keys.size() <= expected.size());
        if (keys != expected)
          FFaults.push_back("pass " + std::to_string(FPasses) + " read " +
                            std::to_string(keys.size()) + " keys");
        ++FPasses;
      }
      scan.Logout();
    } catch (const std::exception& E) {
      FFaults.push_back(E.what());
    }
  }

  int FPasses = 0;
  std::vector<std::string> FFaults;
  std::thread FThread;
};

// Lists the sessions of the daemon and disconnects one at random, over and
// over until Stop.
class TDisconnector {
 public:
  TDisconnector(TAdministrator& Admin, std::uint32_t Seed, std::atomic<bool>& Stop)
      : FThread([this, &Admin, Seed, &Stop] { Run(Admin, Seed, Stop); }) {}
  ~TDisconnector() {
    if (FThread.joinable()) FThread.join();
  }
  void Join() { FThread.join(); }
  int Disconnected() const { return FDisconnected; }
  int Refused() const { return FRefused; }
  const std::vector<std::string>& Faults() const { return FFaults; }

 private:
  void Run(TAdministrator& Admin, std::uint32_t Seed, std::atomic<bool>& Stop) {
    std::minstd_rand random(Seed);
    TMORVATRemoteAdministration calls = Admin.Calls();
    while (!Stop) {
      try {
        const std::int32_t count = calls.GetRemoteSessionCount();
        std::int32_t id = 0;
        rtl::TDateTime createdOn = 0, lastConnectedOn = 0;
        std::string user, address, lastAddress;
        bool encrypted = false;
        if (count > 0 &&
            calls.GetRemoteSessionInfo(static_cast<std::int32_t>(random() % count) + 1, id,
                                       createdOn, lastConnectedOn, user, address, encrypted,
                                       lastAddress) &&
            calls.DisconnectRemoteSession(id))
          ++FDisconnected;
      } catch (const EMORVATEngineError& E) {
        // A session busy with a request past the administrator's wait
        // refuses him; anything else is a fault.
        if (E.ErrorCode() == ErrSessionLock)
          ++FRefused;
        else
          FFaults.push_back(E.what());
      } catch (const std::exception& E) {
        FFaults.push_back(E.what());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  int FDisconnected = 0;
  int FRefused = 0;
  std::vector<std::string> FFaults;
  std::thread FThread;
};

TEST_F(DaemonLoadTest, ConnectionsCutAtRandomLoseNothingThatWasAcknowledged) {
  const TCutLoad load = CutLoad();
  RecordProperty("clients", load.ThreadClients + load.ChildClients);
  RecordProperty("seed", static_cast<int>(load.Seed));
  ForkClients(load.ChildClients, load.ThreadClients + 1, load.Transactions);
  int mainPort = 0, adminPort = 0;
  ASSERT_TRUE(StartLoad(mainPort, adminPort)) << ReadText(Errors());
  TMORVATEngineManager& engine = GetEngineManager();
  TDaemon& daemon = *FDaemon;
  std::vector<TLoadOutcome> outcomes(load.ThreadClients);
  int cuts = 0, disconnected = 0, refused = 0, passes = 0;
  {
    TAdministrator admin(engine, adminPort);
    ConfigureLoad(admin);
    {
      mtest::TLoopbackProxy proxy(mainPort);
      WritePort(proxy.Port());
      proxy.CutAtRandom(load.Seed, /*OneIn=*/100);
      std::atomic<bool> stop{false};
      TScanner scanner(engine, proxy.Port(), stop);
      TDisconnector disconnector(admin, /*Seed=*/load.Seed + 1143, stop);
      std::vector<std::thread> threads =
          StartThreadClients(engine, proxy.Port(), outcomes, load.Transactions);
      const std::vector<TLoadOutcome> children = RunChildren(load.ThreadClients + 1);
      for (std::thread& thread : threads)
        thread.join();
      outcomes.insert(outcomes.end(), children.begin(), children.end());
      stop = true;
      scanner.Join();
      disconnector.Join();
      EXPECT_THAT(scanner.Faults(), testing::IsEmpty());
      EXPECT_THAT(disconnector.Faults(), testing::IsEmpty());
      cuts = proxy.Cuts();
      disconnected = disconnector.Disconnected();
      refused = disconnector.Refused();
      passes = scanner.Passes();
    }
    EXPECT_EQ(admin.Calls().GetRemoteConnectedSessionCount(), 0);
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);

  std::int32_t lost = 0;
  for (const TLoadOutcome& outcome : outcomes) {
    EXPECT_EQ(outcome.Failure, "");
    EXPECT_EQ(outcome.Increments, load.Transactions);
    lost += outcome.ConnectionsLost;
  }
  bool verifies = false;
  const mtest::TLoadTable table = Stored(engine, verifies);
  EXPECT_EQ(mtest::CheckLoad(table, outcomes), "");
  EXPECT_TRUE(verifies);
  RecordProperty("cuts", cuts);
  RecordProperty("disconnected", disconnected);
  RecordProperty("refused", refused);
  RecordProperty("lost", lost);
  RecordProperty("passes", passes);
  // The cuts and disconnects happened, and the scans went on through them.
  EXPECT_GT(cuts, 0);
  EXPECT_GT(disconnected, 0);
  EXPECT_GT(lost, 0);
  EXPECT_GT(passes, 0);
}

TEST_F(DaemonLoadTest, AClientCutInsideATransactionKeepsItsSessionAndItsCommitHolds) {
  int mainPort = 0, adminPort = 0;
  ASSERT_TRUE(StartLoad(mainPort, adminPort)) << ReadText(Errors());
  TMORVATEngineManager& engine = GetEngineManager();
  TDaemon& daemon = *FDaemon;
  {
    TAdministrator admin(engine, adminPort);
    ConfigureLoad(admin);
    mtest::TLoopbackProxy proxy(mainPort);
    TLoadClient client(engine, {.Port = proxy.Port(), .Client = 1});
    // The prepared statement, before the transaction.
    EXPECT_EQ(client.PreparedSelect(0), 0);
    const std::int32_t id = client.Remote()->RemoteID();
    client.Database().StartTransaction();
    client.Insert(1000001);
    client.Insert(1000002);
    // The administrator cuts the connection: the next read goes out again
    // on a new connection, into the same session, transaction and cursors.
    EXPECT_TRUE(admin.Calls().DisconnectRemoteSession(id));
    EXPECT_EQ(client.ReadCounter(), 0);
    EXPECT_EQ(client.Remote()->RemoteID(), id);
    EXPECT_TRUE(client.Database().InTransaction());
    EXPECT_EQ(client.PointRead(1000001), 1);
    // The proxy loses a read's reply: read again on a new connection.
    proxy.DropAfter(REQUEST_GETNEXTRECORD);
    EXPECT_EQ(client.ReadCounter(), 0);
    EXPECT_TRUE(proxy.Dropped());
    EXPECT_EQ(client.Remote()->RemoteID(), id);
    EXPECT_EQ(client.PointRead(1000002), 1);
    client.Insert(1000003);
    client.IncrementCounter();
    // The statement prepared before the cuts runs in the transaction.
    EXPECT_EQ(client.PreparedSelect(1000003), 1);
    EXPECT_EQ(client.PreparedSelect(0), 1);
    client.Database().CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
    EXPECT_GE(proxy.Connections(), 3);
    client.Logout();
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
  bool verifies = false;
  const mtest::TLoadTable table = Stored(engine, verifies);
  EXPECT_THAT(table.Keys, testing::ElementsAre(1000001, 1000002, 1000003));
  EXPECT_EQ(table.Counter, 1);
  EXPECT_TRUE(verifies);
}

}  // namespace
}  // namespace morvat::server_load_test
