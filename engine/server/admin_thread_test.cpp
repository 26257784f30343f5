// The administration server's connections: connect, login and the refusals
// with their log lines, the requests of a logged-in administrator, and the
// requests refused on a connection's state. The connections are served by the
// server's own request loop over real TCP; the clients are remote sessions
// and raw frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/remote/remote_administration.h"
#include "engine/remote/remote_session_client.h"
#include "engine/server/server_test_fixture.h"
#include "engine/server/server_thread.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/remote_request.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/exceptions.h"
#include "testing/remote/raw_frame_client.h"

namespace morvat::admin_thread_test {
namespace {

using Names = std::vector<std::string>;

using mtest::ErrorCodeOf;

class AdminThreadTest : public mtest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    Engine().SetServerFactory(
        [](TMORVATEngineManager& Engine, const TMORVATServerSettings& Settings) {
          return std::unique_ptr<TMORVATServer>(new mtest::TTestServerManager(Engine, Settings));
        });
    StartEngine(
        [](TMORVATServerSettings& Settings) { Settings.EncryptionPassword = "quintamblor"; });
    Manager().StartAdminServer();
    FPort = Manager().AdminServer().LocalPort();
    Manager().AddServerUser("clerk", "pw", "", false, 10);
  }
  void TearDown() override {
    for (TMORVATSessionManager* manager : FManagers)
      Engine().CloseSession(manager);
    ServerTest::TearDown();
  }

  // A remote session of the administration server, connected.
  TMORVATRemoteSessionClient& Connect(bool Encrypted = true) {
    TMORVATSessionManager* manager = nullptr;
    Engine().StartSession(manager);
    FManagers.push_back(manager);
    auto client = std::make_unique<TMORVATRemoteSessionClient>(*manager);
    TMORVATRemoteSessionClient& result = *client;
    manager->SetRemoteSession(std::move(client));
    result.SetPort(FPort);
    result.SetIsEncrypted(Encrypted);
    result.Connect();
    return result;
  }
  TMORVATRemoteSessionClient& Login(const std::string& User, const std::string& Password) {
    TMORVATRemoteSessionClient& client = Connect();
    client.SetUserName(User);
    client.SetPassword(Password);
    client.Login();
    return client;
  }
  bool Logged(const std::string& Text) {
    const std::vector<std::string> texts = LogTexts();
    return std::find(texts.begin(), texts.end(), Text) != texts.end();
  }

  int FPort = 0;
  std::vector<TMORVATSessionManager*> FManagers;
};

TEST_F(AdminThreadTest, AnAdministratorLogsInAndAdministers) {
  TMORVATRemoteSessionClient& client = Login("Admin", "KeqWorp");
  EXPECT_TRUE(Logged("Admin connection accepted"));
  EXPECT_TRUE(Logged("Admin login"));
  TMORVATRemoteAdministration admin(client.SessionManager());
  admin.AddRemoteUser("bogholder", "pw", "", false, 3);
  Names names;
  Manager().GetServerUserNames(names);
  EXPECT_EQ(names, (Names{"Admin", "bogholder", "clerk"}));
  EXPECT_EQ(admin.GetRemoteServerName(), "TESTSRV");
  EXPECT_EQ(admin.GetRemoteAdminPort(), FPort);
  // Not served here.
  EXPECT_EQ(ErrorCodeOf([&] { admin.GetRemoteMainThreadCacheSize(); }), ErrInvalidRequest);
  EXPECT_EQ(ErrorCodeOf([&] {
              TMORVATRemoteRequest request(client, REQUEST_GETTABLENAMES);
              client.PackInteger(1);
              request.Exchange();
            }),
            ErrInvalidRequest);
  // Denied logins do not concern administrators.
  Manager().ModifyServerConfig(true, 100, 60, 30, 0, 64, File("temp"), {"*"}, {});
  TMORVATRemoteSessionClient& second = Login("admin", "KeqWorp");
  EXPECT_TRUE(second.LoggedIn());
  // The administrator's own handle is no database-server session.
  EXPECT_FALSE(admin.DisconnectRemoteSession(client.RemoteID()));
  EXPECT_FALSE(admin.RemoveRemoteSession(second.RemoteID()));
  EXPECT_EQ(admin.GetRemoteSessionCount(), 0);
  EXPECT_EQ(admin.GetRemoteServerDescription(), "The tests' server");
  client.Logout();
}

TEST_F(AdminThreadTest, ConnectionsThatAreRefused) {
  EXPECT_EQ(ErrorCodeOf([&] { Connect(/*Encrypted=*/false); }), ErrEncryptionRequired);
  EXPECT_TRUE(Logged("Admin connection rejected, encrypted connection required"));
  Manager().ModifyServerConfig(false, 100, 60, 30, 0, 64, File("temp"), {"*"}, {"127.0.0.1"});
  EXPECT_EQ(ErrorCodeOf([&] { Connect(); }), ErrAddressBlocked);
  EXPECT_TRUE(Logged("Admin connection rejected, address is blocked"));
}

TEST_F(AdminThreadTest, LoginsThatAreRefused) {
  struct TCase {
    const char* User;
    const char* Password;
    TMORVATErrorCode Code;
  };
  for (const TCase test :
       {TCase{"clerk", "pw", ErrNotAdministrator}, TCase{"Admin", "wrong", ErrInvalidLogin},
        TCase{"nobody", "pw", ErrInvalidLogin}}) {
    SCOPED_TRACE(test.User);
    ClearLog();
    TMORVATRemoteSessionClient& client = Connect();
    client.SetUserName(test.User);
    client.SetPassword(test.Password);
    int asked = 0;
    client.OnLogin = [&](std::string&, std::string&) { return ++asked > 5; };
    TMORVATErrorCode code = 0;
    try {
      client.Login();
    } catch (const EMORVATEngineError& E) {
      code = E.ErrorCode();
      if (code == ErrNotAdministrator) {
        EXPECT_THAT(E.what(), testing::HasSubstr("The user 'clerk' is not authorized"));
      }
    } catch (const rtl::EAbort&) {
      code = ErrInvalidLogin;
    }
    EXPECT_EQ(code, test.Code);
    EXPECT_TRUE(Logged("Invalid admin login"));
    EXPECT_FALSE(client.LoggedIn());
  }
}

// A request before login and a second login are refused, nothing changed;
// the third refused login closes the connection.
TEST_F(AdminThreadTest, TheConnectionsStateDecides) {
  TMORVATRemoteSessionClient& client = Connect();
  // Before login: refused, the connection stays.
  EXPECT_EQ(ErrorCodeOf([&] {
              TMORVATRemoteRequest request(client, REQUEST_GETUSERNAMES);
              request.Exchange();
            }),
            ErrInvalidRequest);
  const std::int32_t id = client.RemoteID();
  EXPECT_NE(Manager().AcquireAdminSession(id, /*Lock=*/false), nullptr);
  // Three refused logins (here, blocks that do not decrypt to a user) are
  // answered; the server closes after the third, so that a fourth never
  // gets an answer, and the session that never logged in goes.
  // A refusal is a bare result code.
  const auto badLogin = [&] {
    TMORVATRemoteRequest request(client, REQUEST_LOGIN);
    const std::uint8_t block[8] = {200, 1, 2, 3, 4, 5, 6, 7};
    client.PackInteger(8);
    client.Pack(block, 8);
    client.EndPack();
    client.SendReceive();
    return client.GetResultCode();
  };
  for (int i = 0; i < TMORVATAdminThread::MaxLoginFailures; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(badLogin(), ErrInvalidLogin);
  }
  const TMORVATErrorCode fourth = ErrorCodeOf(badLogin);
  EXPECT_NE(fourth, 0);
  EXPECT_NE(fourth, ErrInvalidLogin);
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = Manager().AcquireAdminSession(id, /*Lock=*/false) == nullptr;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);

  // A second login on a logged-in connection changes nothing.
  TMORVATRemoteSessionClient& admin = Login("Admin", "KeqWorp");
  const std::int32_t adminID = admin.RemoteID();
  Manager().AddServerUser("second", "pw", "", true, 10);
  admin.SetUserName("second");
  admin.SetPassword("pw");
  EXPECT_EQ(ErrorCodeOf([&] { admin.Login(); }), ErrInvalidRequest);
  TMORVATAdminSession* session = Manager().AcquireAdminSession(adminID, /*Lock=*/false);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->UserName(), "Admin");
}

// The database server's codes on the administration port, and the
// administration codes it has no handler for, get 11308 after login; the
// connection stays and is served on.
TEST_F(AdminThreadTest, TheDatabaseServersCodesAreInvalidHere) {
  TMORVATRemoteSessionClient& admin = Login("Admin", "KeqWorp");
  const auto resultOf = [&](std::uint16_t Code) {
    return ErrorCodeOf([&] {
      TMORVATRemoteRequest request(admin, Code);
      request.Exchange();
    });
  };
  std::vector<std::uint16_t> codes = {REQUEST_DELALLMEMTABLES, REQUEST_GETMAINTHREADCACHESIZE,
                                      REQUEST_GETADMINTHREADCACHESIZE, REQUEST_PROCEDURE};
  for (std::uint16_t code = REQUEST_GETTABLENAMES; code <= RequestModifyUserPassword; ++code)
    codes.push_back(code);
  for (const std::uint16_t code : codes) {
    SCOPED_TRACE(code);
    EXPECT_EQ(resultOf(code), ErrInvalidRequest);
  }
  EXPECT_TRUE(admin.Connected());
  EXPECT_EQ(TMORVATRemoteAdministration(admin.SessionManager()).GetRemoteServerName(), "TESTSRV");
}

// The limits before login hold on the administration port too: a
// connection without a valid connect within the wait is closed, and an
// address keeps 64 connections that have not logged in (the third refused
// login: above).
TEST_F(AdminThreadTest, ConnectionsThatDoNotLogInAreLimited) {
  const auto waitForUnlogged = [](std::int32_t Count) {
    for (int i = 0; i < 2000 && Manager().UnloggedConnections(true, "127.0.0.1") != Count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Manager().UnloggedConnections(true, "127.0.0.1");
  };
  Manager().SetConnectWait(300);
  {
    mtest::TRawFrameClient silent(FPort);
    EXPECT_TRUE(silent.WaitClosed(20000));
  }
  Manager().SetConnectWait(TMORVATServerManager::DefaultConnectWait);
  EXPECT_EQ(waitForUnlogged(0), 0);
  std::vector<TMORVATRemoteSessionClient*> crowd;
  for (int i = 0; i < TMORVATServerManager::MaxUnloggedPerAddress; ++i)
    crowd.push_back(&Connect());
  EXPECT_EQ(waitForUnlogged(TMORVATServerManager::MaxUnloggedPerAddress),
            TMORVATServerManager::MaxUnloggedPerAddress);
  {
    mtest::TRawFrameClient extra(FPort);
    EXPECT_TRUE(extra.WaitClosed(10000));
  }
  // One that logs in makes room.
  crowd.front()->SetUserName("Admin");
  crowd.front()->SetPassword("KeqWorp");
  crowd.front()->Login();
  TMORVATRemoteSessionClient& next = Login("Admin", "KeqWorp");
  EXPECT_TRUE(next.LoggedIn());
}

// An administrator demoted or deleted after his login: his next request is
// refused, the connection closes and his session goes.
TEST_F(AdminThreadTest, AnAdministratorWhoLostHisRightsIsServedNoMore) {
  struct TCase {
    const char* Name;
    std::function<void()> Change;
    TMORVATErrorCode Code;
  };
  const TCase cases[] = {
      {"demoted", [] { Manager().ModifyServerUser("boss", "pw", "", false, 10); },
       ErrNotAdministrator},
      {"deleted", [] { Manager().DeleteServerUser("boss"); }, ErrUserNotFound}};
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    Manager().AddServerUser("boss", "pw", "", true, 10);
    TMORVATRemoteSessionClient& boss = Login("boss", "pw");
    const std::int32_t id = boss.RemoteID();
    TMORVATRemoteAdministration calls(boss.SessionManager());
    EXPECT_EQ(calls.GetRemoteServerName(), "TESTSRV");
    test.Change();
    EXPECT_EQ(ErrorCodeOf([&] { calls.GetRemoteServerName(); }), test.Code);
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i) {
      gone = Manager().AcquireAdminSession(id, /*Lock=*/false) == nullptr;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone);
    if (std::string(test.Name) == "demoted") Manager().DeleteServerUser("boss");
  }
  // Another administrator is served on.
  EXPECT_EQ(
      TMORVATRemoteAdministration(Login("Admin", "KeqWorp").SessionManager()).GetRemoteServerName(),
      "TESTSRV");
}

// Logged-in administrators whose connection dropped stay dead; the sweep
// removes them as it removes the database server's, also when the database
// server has no session.
TEST_F(AdminThreadTest, DeadAdministratorsAreSweptByTheSameRules) {
  Manager().ModifyServerConfig(false, 100, 60, 30, /*DeadSessionExpires=*/600,
                               /*MaxDeadSessions=*/1, File("temp"), {"*"}, {});
  std::vector<std::unique_ptr<mtest::TClientThread>> threads;
  std::vector<std::int32_t> handles;
  for (int i = 0; i < 3; ++i) {
    threads.push_back(Client());
    TMORVATAdminSession* session = Manager().ConnectAdminSession(*threads.back());
    ASSERT_TRUE(Manager().Configuration().CheckUserMaxConnections("Admin"));
    Manager().LoginAdminSession(*session, "Admin");
    handles.push_back(session->Handle());
    session->Unlock();
    ASSERT_TRUE(Manager().DisconnectAdminSession(handles.back()));
    ASSERT_NE(Manager().AcquireAdminSession(handles.back(), /*Lock=*/false), nullptr);
  }
  EXPECT_EQ(Manager().GetServerSessionCount(), 0);
  ClearLog();
  Manager().RemoveDeadSessions();
  EXPECT_NE(Manager().AcquireAdminSession(handles[0], /*Lock=*/false), nullptr);
  EXPECT_EQ(Manager().AcquireAdminSession(handles[1], /*Lock=*/false), nullptr);
  EXPECT_EQ(Manager().AcquireAdminSession(handles[2], /*Lock=*/false), nullptr);
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Dead session removed", "Dead session removed"}));
  FClock->Advance(600 * 1000);
  Manager().RemoveDeadSessions();
  EXPECT_NE(Manager().AcquireAdminSession(handles[0], /*Lock=*/false), nullptr);
  FClock->Advance(1000);
  Manager().RemoveDeadSessions();
  EXPECT_EQ(Manager().AcquireAdminSession(handles[0], /*Lock=*/false), nullptr);
}

}  // namespace
}  // namespace morvat::admin_thread_test
