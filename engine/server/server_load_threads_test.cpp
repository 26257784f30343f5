// Sixteen clients at once against a database server of the test process's
// own engine, each a remote session on a thread of the test running
// transactions of inserts and an increment of a shared counter under its
// record lock, with block reads between them. Run again under
// ThreadSanitizer: the server's threads, the clients' and the engine they
// share meet here on one table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/server/server_configuration.h"
#include "engine/server/server_manager.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "testing/remote/load_client.h"
#include "testing/temp_dir.h"

namespace morvat::server_load_threads_test {
namespace {

namespace fs = std::filesystem;
using mtest::TLoadClient;
using mtest::TLoadOutcome;

constexpr std::int32_t Clients = 16;
constexpr std::int32_t Transactions = 50;
constexpr std::int32_t InsertsPerTransaction = 5;

class ServerLoadThreadsTest : public mtest::TempDirTest {
 protected:
  void SetUp() override {
    TMORVATEngineManager& engine = CreateEngineManager();
    engine.SetIsServer(true);
    // Lock waits of a second, as the daemon's --lock-timeout 1.
    engine.SetReadLockTimeout(1);
    engine.SetWriteLockTimeout(1);
    engine.SetTransLockTimeout(1);
    InstallServerManager(engine);
    TMORVATServerSettings settings;
    settings.ServerName = "LOADSRV";
    // The passwords a client's engine takes by default, as the daemon's.
    settings.EncryptionPassword = std::string(DefaultConfigPassword);
    settings.ConfigPassword = std::string(DefaultConfigPassword);
    settings.ConfigFileName = File("server");
    settings.MainAddress = "127.0.0.1";
    settings.MainPort = 0;
    settings.AdminAddress = "127.0.0.1";
    settings.AdminPort = 0;
    engine.Initialize("morvat.lck", settings);
    fs::create_directories(Folder());
    TMORVATServerConfiguration& config = Server().Configuration();
    bool directoryError = false;
    ASSERT_TRUE(config.AddUser("load", "load", 100, false, ""));
    ASSERT_TRUE(config.AddDatabase("testdb", "", directoryError, Folder()));
    ASSERT_TRUE(config.AddDatabaseUser("testdb", "load", AllDatabaseRights));
    WithDatabase([](TMORVATDatabaseManager& Database) { mtest::CreateLoadTable(Database); });
    Server().StartMainServer();
  }
  void TearDown() override {
    Server().StopMainServer();
    FreeEngineManager();
  }

  std::string Folder() const { return File("testdb"); }
  static TMORVATServerManager& Server() {
    return static_cast<TMORVATServerManager&>(*GetEngineManager().Server());
  }
  // Work in the database through a local session of the engine.
  template <class TWork>
  void WithDatabase(TWork Work) {
    TMORVATSessionManager* session = nullptr;
    GetEngineManager().StartSession(session);
    // A session of a server engine finds its databases and rights through
    // these, as a connection's session does through the configuration.
    session->OnGetPath = [this](const std::string&, std::string& Path) { Path = Folder(); };
    session->OnGetRights = [](const std::string&, std::uint32_t& Rights) {
      Rights = AllDatabaseRights;
    };
    TMORVATDatabaseManager* database = session->OpenDatabase("testdb", Folder(), false, false);
    Work(*database);
    session->CloseDatabase(database);
    GetEngineManager().CloseSession(session);
  }
};

TEST_F(ServerLoadThreadsTest, SixteenClientsOnThreadsLoseAndRepeatNothing) {
  const int port = Server().MainServer().LocalPort();
  std::vector<TLoadOutcome> outcomes(Clients);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    threads.emplace_back([&outcomes, port, i] {
      try {
        TLoadClient load(GetEngineManager(),
                         {.Port = port,
                          .Client = static_cast<std::int32_t>(i + 1),
                          .InsertsPerTransaction = InsertsPerTransaction});
        load.RunTransactions(Transactions);
        outcomes[i] = load.Outcome();
        load.Logout();
      } catch (const std::exception& E) {
        outcomes[i].Failure = std::string("failed: ") + E.what();
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  // After the logouts: no session, no connection, and the threads idle in
  // the cache or gone.
  TMORVATServerSocketWrapper& listener = Server().MainServer();
  for (int i = 0; i < 1000 && (Server().GetServerSessionCount() != 0 ||
                               listener.ActiveConnections() != 0);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Server().GetServerSessionCount(), 0);
  EXPECT_EQ(listener.ActiveConnections(), 0);
  EXPECT_LE(listener.IdleThreads(), listener.ThreadCacheSize());
  EXPECT_EQ(Server().Configuration().UserConnections("load"), 0);

  for (const TLoadOutcome& outcome : outcomes) {
    EXPECT_EQ(outcome.Failure, "");
    EXPECT_EQ(outcome.Increments, Transactions);
    EXPECT_TRUE(outcome.InDoubt.empty());
  }
  WithDatabase([&](TMORVATDatabaseManager& Database) {
    const mtest::TLoadTable table = mtest::ReadLoadTable(Database);
    EXPECT_EQ(table.Keys.size(),
              static_cast<std::size_t>(Clients * Transactions * InsertsPerTransaction));
    EXPECT_EQ(table.Counter, Clients * Transactions);
    EXPECT_EQ(mtest::CheckLoad(table, outcomes), "");
    EXPECT_TRUE(mtest::VerifyLoadTable(Database));
  });
}

}  // namespace
}  // namespace morvat::server_load_threads_test
