// A remote session of the components against the database server that an
// engine of type server runs in the process, over TCP on 127.0.0.1: activate,
// open a database, a transaction committed, close; the server's log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/components_test_fixture.h"
#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/components/session_component.h"
#include "engine/components/test_server_engine.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/server_hooks.h"

namespace morvat::server_end_to_end_test {
namespace {

using mtest::U;

class ServerEndToEndTest : public mtest::ComponentsTest {
 protected:
  void TearDown() override {
    FSession.reset();
    mtest::ComponentsTest::TearDown();
  }
  std::vector<std::string> LogTexts() {
    std::lock_guard<std::mutex> lock(FLogLock);
    return FLog;
  }

  std::mutex FLogLock;  // guards FLog
  std::vector<std::string> FLog;
  std::unique_ptr<TMORVATSession> FSession;
};

TEST_F(ServerEndToEndTest, ARemoteSessionWorksAgainstTheServerEngine) {
  const std::uint16_t port = mtest::StartTestServer(Dir());
  Engine().SetHook(Engine().ServerHooks().OnServerLogEvent,
                   TMORVATServerLogEventEvent([this](const TMORVATLogRecord& Record) {
                     std::lock_guard<std::mutex> lock(FLogLock);
                     FLog.push_back(Record.Text.Str());
                   }));

  FSession = std::make_unique<TMORVATSession>(nullptr);
  TMORVATSession& session = *FSession;
  session.SetSessionName(U("Fjern"));
  session.SetSessionType(stRemote);
  session.SetRemoteAddress(U("127.0.0.1"));
  session.SetRemotePort(port);
  session.SetRemoteUser(U("Admin"));
  session.SetRemotePassword(U("KeqWorp"));
  session.SetRemotePing(false);
  session.SetActive(true);
  ASSERT_TRUE(session.Active());
  {
    TMORVATDatabase database(&session);
    database.SetDatabaseName(U("Egen"));
    database.SetRemoteDatabase(U("Kunder"));
    database.Open();
    EXPECT_TRUE(database.Connected());
    database.StartTransaction();
    EXPECT_TRUE(database.InTransaction());
    database.Commit(/*ForceFlush=*/true);
    EXPECT_FALSE(database.InTransaction());
    database.Close();
  }
  session.SetActive(false);
  FSession.reset();
  // The logout reaches the server after the client has gone.
  for (int i = 0; i < 2000; ++i) {
    const std::vector<std::string> texts = LogTexts();
    if (std::find(texts.begin(), texts.end(), "Logout") != texts.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(LogTexts(), testing::IsSupersetOf({"Connection accepted", "Login", "Logout"}));
  GetDefaultEngine()->SetActive(false);
}

}  // namespace
}  // namespace morvat::server_end_to_end_test
