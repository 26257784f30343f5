// A remote session of the components against the database server that an
// engine of type server runs in the process, over TCP on 127.0.0.1: activate,
// open a database, a transaction committed, close; the server's log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/components_test_fixture.h"
#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/components/engine_events.h"
#include "engine/components/engine_text.h"
#include "engine/components/session_component.h"
#include "engine/components/test_server_engine.h"
#include "engine/remote/remote_session_client.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/server_hooks.h"
#include "platform/rtl/strings.h"

namespace morvat::server_end_to_end_test {
namespace {

using mtest::U;

class ServerEndToEndTest : public mtest::ComponentsTest {
 protected:
  // The session goes while the base fixture is still set up, because its destructor unregisters it
  // from the engine instance and closes its handle there.
  void TearDown() override {
    FSession.reset();
    mtest::ComponentsTest::TearDown();
  }
  // Returns a copy made under the lock, so a test can search it while the server's hook goes on
  // appending.
  std::vector<std::string> LogTexts() {
    std::lock_guard<std::mutex> lock(FLogLock);
    return FLog;
  }
  // A remote session (FSession, inactive) of the administrator against the
  // server at the port.
  TMORVATSession& RemoteSession(std::uint16_t Port) {
    // The assignment destroys the session of an earlier call before the new one is named, so the
    // same name can be taken again. A reference returned by that earlier call is invalid from here
    // on.
    FSession = std::make_unique<TMORVATSession>(nullptr);
    TMORVATSession& session = *FSession;
    session.SetSessionName(U("Fjern"));
    // Type, address, port, user and password are refused in an active session, so they are set
    // here, before a test activates it.
    session.SetSessionType(stRemote);
    session.SetRemoteAddress(U("127.0.0.1"));
    session.SetRemotePort(Port);
    session.SetRemoteUser(U("Admin"));
    session.SetRemotePassword(U("KeqWorp"));
    session.SetRemotePing(false);
    return session;
  }

  std::mutex FLogLock;  // guards FLog
  std::vector<std::string> FLog;
  std::unique_ptr<TMORVATSession> FSession;
};

// Takes one session through its whole life, then looks for the traces it left in the server's log.
// The log hook is set before the session connects, so that the accepted connection falls into the
// recorded span.
TEST_F(ServerEndToEndTest, ARemoteSessionWorksAgainstTheServerEngine) {
  const std::uint16_t port = mtest::StartTestServer(Dir());
  Engine().SetHook(Engine().ServerHooks().OnServerLogEvent,
                   TMORVATServerLogEventEvent([this](const TMORVATLogRecord& Record) {
                     std::lock_guard<std::mutex> lock(FLogLock);
                     FLog.push_back(Record.Text.Str());
                   }));

  TMORVATSession& session = RemoteSession(port);
  session.SetActive(true);
  ASSERT_TRUE(session.Active());
  {
    // The inner block ends this database before the session goes, since the session's destructor
    // makes its databases let go and destroys the components it owns.
    TMORVATDatabase database(&session);
    database.SetDatabaseName(U("Egen"));
    // The two names differ: the session finds the database as Egen, while Kunder is the one meant
    // for the server.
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
    // 2000 rounds of 5 ms give the logout about 10 seconds. When they run out, the expectation
    // below fails instead of the test hanging.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A superset match, so further lines of the server and their order do not matter.
  EXPECT_THAT(LogTexts(), testing::IsSupersetOf({"Connection accepted", "Login", "Logout"}));
  GetDefaultEngine()->SetActive(false);
}

// An object the host attaches to a session; it notes when it goes.
class THostObject : public dataset::TObject {
 public:
  THostObject(int Number, std::atomic<int>& Freed) : FNumber(Number), FFreed(Freed) {}
  ~THostObject() override { ++FFreed; }
  int Number() const { return FNumber; }

 private:
  int FNumber;
  // The test's counter, which must outlive the object because the destructor still counts it up.
  // It is atomic since the object may go on a server thread.
  std::atomic<int>& FFreed;
};

std::string Narrow(const std::u16string& Text) {
  return EngineText(Text, "text");
}

// Gives 0 for no object and for one of another class. Real numbers start at 1, so a 0 in a heard
// line shows that the host's object did not arrive.
int NumberOf(dataset::TObject* UserData) {
  auto* object = dynamic_cast<THostObject*>(UserData);
  return object != nullptr ? object->Number() : 0;
}

// The handlers turn what they are told into lines of text, and the test compares these for two
// sessions in turn. They capture locals by reference, so the engine is stopped at the end, while
// those locals still exist.
TEST_F(ServerEndToEndTest, TheServersNotificationsReachTheEngineWithTheHostsObject) {
  TMORVATEngineEvents& events = GetDefaultEngine()->Events();
  std::mutex lock;  // guards heard
  std::vector<std::string> heard;
  const auto hear = [&](std::string Line) {
    std::lock_guard<std::mutex> guard(lock);
    heard.push_back(std::move(Line));
  };
  std::atomic<int> made{0};
  std::atomic<int> freed{0};
  // The first session's logout keeps the object (the session frees it),
  // the second's frees it itself.
  std::atomic<bool> logoutFrees{false};
  // Set before the server is started, or its start event would find no handler.
  events.SetOnServerStart([&](dataset::TObject* Sender) {
    EXPECT_EQ(Sender, &Instance());
    hear("start");
  });
  events.SetOnServerStop([&](dataset::TObject*) { hear("stop"); });
  events.SetOnServerConnect([&](dataset::TObject* Sender, bool IsEncrypted,
                                const std::u16string& ConnectAddress,
                                std::unique_ptr<dataset::TObject>& UserData) {
    EXPECT_EQ(Sender, &Instance());
    EXPECT_EQ(UserData, nullptr);
    UserData = std::make_unique<THostObject>(++made, freed);
    hear("connect " + std::to_string(made) + (IsEncrypted ? " encrypted " : " plain ") +
         Narrow(ConnectAddress));
  });
  events.SetOnServerReconnect([&](dataset::TObject*, bool, const std::u16string& ConnectAddress,
                                  dataset::TObject* UserData) {
    hear("reconnect " + std::to_string(NumberOf(UserData)) + " " + Narrow(ConnectAddress));
  });
  events.SetOnServerLogin(
      [&](dataset::TObject*, const std::u16string& UserName, dataset::TObject* UserData) {
        hear("login " + std::to_string(NumberOf(UserData)) + " " + Narrow(UserName));
      });
  events.SetOnServerDisconnect(
      [&](dataset::TObject*, dataset::TObject* UserData, const std::u16string& LastConnectAddress) {
        hear("disconnect " + std::to_string(NumberOf(UserData)) + " " + Narrow(LastConnectAddress));
      });
  events.SetOnServerLogout([&](dataset::TObject*, std::unique_ptr<dataset::TObject>& UserData) {
    hear("logout " + std::to_string(NumberOf(UserData.get())));
    // Logout gets the owning pointer where the other events get a plain one. If it is left set,
    // the bridge gives the object back to the session; a reset destroys it at once.
    if (logoutFrees) UserData.reset();
  });
  std::vector<std::string> logTexts;
  events.SetOnServerLogEvent([&](dataset::TObject*, const TMORVATLogRecord& LogRecord) {
    std::lock_guard<std::mutex> guard(lock);
    logTexts.push_back(LogRecord.Text.Str());
  });
  events.SetOnServerLogCount([](dataset::TObject*, std::int32_t& LogCount) { LogCount = 7; });
  events.SetOnServerLogRecord(
      [](dataset::TObject*, std::int32_t Number, TMORVATLogRecord& LogRecord) {
        EXPECT_TRUE(LogRecord.Text.Str().empty()) << "handed over zeroed";
        LogRecord.Text = "record " + std::to_string(Number);
      });
  events.SetOnServerScheduledEvent(
      [&](dataset::TObject*, const std::u16string& EventName, bool& Completed) {
        hear("event " + Narrow(EventName));
        Completed = true;
      });

  const std::uint16_t port = mtest::StartTestServer(Dir());
  const auto heardNow = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return heard;
  };
  // Waits about 10 seconds at most for one exact line, then records a failure and lets the test go
  // on.
  const auto waitToHear = [&](const std::string& Line) {
    for (int i = 0; i < 2000; ++i) {
      const std::vector<std::string> now = heardNow();
      if (std::find(now.begin(), now.end(), Line) != now.end()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "never heard: " << Line;
  };
  for (const bool frees : {false, true}) {
    SCOPED_TRACE(frees ? "the logout frees the object" : "the session frees the object");
    logoutFrees = frees;
    // The connect handler raises made before it uses it, so the coming object is number 1 in the
    // first round and 2 in the second.
    const int number = made + 1;
    const std::string n = std::to_string(number);
    {
      std::lock_guard<std::mutex> guard(lock);
      // Drops what was heard before, "start" included, because the comparison at the end of the
      // round allows no extra lines.
      heard.clear();
    }
    TMORVATSession& session = RemoteSession(port);
    EXPECT_EQ(session.CurrentRemoteID(), 0);
    EXPECT_TRUE(session.CurrentRemoteUser().empty());
    session.SetActive(true);
    // The session's number at the server and its user, while active.
    std::int32_t id = 0;
    rtl::TDateTime created = 0, lastConnected = 0;
    std::string user, address, lastAddress;
    bool encrypted = false;
    ASSERT_TRUE(Engine().GetServerSessionInfo(1, id, created, lastConnected, user, address,
                                              encrypted, lastAddress));
    EXPECT_EQ(session.CurrentRemoteID(), id);
    EXPECT_EQ(session.CurrentRemoteUser(), U("Admin"));
    // A lost connection, seen by the server: the next request reconnects
    // to the same session.
    session.RemoteClient()->ChaosDisconnect();
    // The server has to notice the loss before the next request, otherwise the disconnect might
    // not be heard ahead of the reconnect.
    for (int i = 0; i < 2000 && Engine().GetServerConnectedSessionCount() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rtl::TWideStringList tables;
    session.GetTableNames(U("Kunder"), tables);
    // The unchanged number, and the single login line expected below, show that the old session
    // was taken up again and no new one made.
    EXPECT_EQ(session.CurrentRemoteID(), id);
    session.SetActive(false);
    EXPECT_EQ(session.CurrentRemoteID(), 0);
    EXPECT_TRUE(session.CurrentRemoteUser().empty());
    FSession.reset();
    waitToHear("logout " + n);
    // The logout line is written before the object goes, in either round, so hearing it is not
    // enough and the counter is waited for as well.
    for (int i = 0; i < 2000 && freed != number; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(freed, number) << "the object goes once, with the session at the latest";
    EXPECT_THAT(heardNow(),
                testing::ElementsAre("connect " + n + " plain 127.0.0.1", "login " + n + " Admin",
                                     "disconnect " + n + " 127.0.0.1",
                                     "reconnect " + n + " 127.0.0.1", "logout " + n));
  }
  EXPECT_EQ(made, 2);

  // The host's log, asked for through the engine.
  EXPECT_EQ(Engine().GetServerLogCount(), 7);
  TMORVATLogRecord record;
  Engine().GetServerLogRecord(3, record);
  EXPECT_EQ(record.Text.Str(), "record 3");
  bool completed = false;
  Engine().ServerScheduledEvent("Nightly", completed);
  EXPECT_TRUE(completed);
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_THAT(logTexts, testing::IsSupersetOf({"Connection accepted", "Login", "Logout"}));
  }
  GetDefaultEngine()->SetActive(false);
  // Read after the engine has stopped, since "stop" is heard only then.
  const std::vector<std::string> last = heardNow();
  EXPECT_THAT(last, testing::IsSupersetOf({"event Nightly", "stop"}));
}

}  // namespace
}  // namespace morvat::server_end_to_end_test
