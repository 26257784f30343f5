// The administration server's requests, served by the handler over a real
// connection (a scripted server's, which does the connect and login) to a
// remote session that sends them with its administration calls; each
// change read back through the server manager, and the other way round.
#include "engine/server/admin_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/remote/remote_administration.h"
#include "engine/remote/remote_session_client.h"
#include "engine/server/server_test_fixture.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/remote_request.h"
#include "engine/storage/session_manager.h"
#include "testing/remote/scripted_server.h"

namespace morvat::admin_requests_test {
namespace {

using mtest::TScriptedConnection;
using mtest::TScriptedServer;
using Names = std::vector<std::string>;

using mtest::ErrorCodeOf;

// Two ends in one process: FServer answers requests with HandleAdminRequest on the very server
// manager that Manager() returns, and FClient sends them. A test can therefore make a change at
// one end and look at it from the other.
class AdminRequestsTest : public mtest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The outer function is given a connection, the inner one serves a request on it. It returns
    // true after an error reply as well, and the tests go on to send further requests over the
    // same connection.
    FServer = std::make_unique<TScriptedServer>([](TScriptedConnection& C) {
      C.Serve([](TScriptedConnection& C) {
        TMORVATMessageCodec& codec = C.Codec();
        try {
          // On false the handler has built no reply, so the invalid-request error has to be packed
          // here, as the real administration thread does with its own reply.
          if (!HandleAdminRequest(Manager(), codec, C.Code()))
            codec.PackError(ErrInvalidRequest, {});
        } catch (const std::exception& E) {
          // An exception must not leave this function: the Send below is what answers the client,
          // and it is reached after a result, a refusal and an error alike.
          codec.PackException(E);
        }
        codec.Send(C.Socket(), 20000);
        return true;
      });
    });
    Engine().StartSession(FManager);
    auto client = std::make_unique<TMORVATRemoteSessionClient>(*FManager);
    // Taken before the move below, which leaves client empty. From then on FManager owns the
    // object and FClient only points to it.
    FClient = client.get();
    FManager->SetRemoteSession(std::move(client));
    // The port is known once FServer exists, which is why the server is made before the client.
    FClient->SetPort(FServer->Port());
    FClient->SetUserName("Admin");
    FClient->SetPassword("pw");
    FClient->Connect();
    FClient->Login();
  }
  void TearDown() override {
    // The reverse of SetUp: the client's session is closed while its server is still there, then
    // the server goes, and last the base fixture, whose manager the server's callback uses.
    Engine().CloseSession(FManager);
    FServer.reset();
    ServerTest::TearDown();
  }
  TMORVATRemoteAdministration Admin() { return TMORVATRemoteAdministration(*FManager); }

  std::unique_ptr<TScriptedServer> FServer;
  TMORVATSessionManager* FManager = nullptr;
  // Owned by FManager, so not to be used after CloseSession.
  TMORVATRemoteSessionClient* FClient = nullptr;
};

// Walks users, databases and procedures through add, read, change and delete. Writes by the client
// are read at the manager and the other way round, so an error that packing and unpacking share
// cannot cancel itself out unseen.
TEST_F(AdminRequestsTest, UsersDatabasesAndProceduresBothWays) {
  TMORVATRemoteAdministration admin = Admin();
  TMORVATServerManager& m = Manager();
  admin.AddRemoteUser("clerk", "pw", "Bogholder", false, 5);
  std::string password, description;
  bool administrator = true;
  std::uint16_t connections = 0;
  m.GetServerUser("clerk", password, description, administrator, connections);
  EXPECT_EQ(password, "pw");
  EXPECT_EQ(description, "Bogholder");
  EXPECT_FALSE(administrator);
  EXPECT_EQ(connections, 5);
  m.ModifyServerUser("clerk", "pw2", "", true, 9);
  admin.GetRemoteUser("clerk", password, description, administrator, connections);
  EXPECT_EQ(password, "pw2");
  EXPECT_TRUE(administrator);
  EXPECT_EQ(connections, 9);
  Names names;
  admin.GetRemoteUserNames(names);
  // Admin was not added by this test; it is there from the start and is the one name left after
  // the deletes at the end.
  EXPECT_EQ(names, (Names{"Admin", "clerk"}));

  admin.AddRemoteDatabase("kunder", "Kunder", File("kunder"));
  // The value has bits in two bytes: rights cut to a single byte on the way would come back as 0x1
  // instead of 0x201.
  admin.AddRemoteDatabaseUser("kunder", "clerk", 0x201);
  std::uint32_t rights = 0;
  m.GetServerDatabaseUser("kunder", "clerk", rights);
  EXPECT_EQ(rights, 0x201u);
  admin.ModifyRemoteDatabaseUser("kunder", "clerk", 0x3);
  admin.GetRemoteDatabaseUser("kunder", "clerk", rights);
  EXPECT_EQ(rights, 0x3u);
  admin.GetRemoteDatabaseUserNames("kunder", names);
  EXPECT_EQ(names, Names{"clerk"});
  std::string path;
  admin.GetRemoteDatabase("kunder", description, path);
  EXPECT_EQ(description, "Kunder");
  admin.GetRemoteDatabaseNames(names);
  EXPECT_EQ(names, Names{"kunder"});

  admin.AddRemoteProcedure("rykker", "Rykker");
  admin.AddRemoteProcedureUser("rykker", "clerk", 1);
  m.GetServerProcedureUser("rykker", "clerk", rights);
  EXPECT_EQ(rights, 1u);
  admin.GetRemoteProcedure("rykker", description);
  EXPECT_EQ(description, "Rykker");
  admin.GetRemoteProcedureNames(names);
  EXPECT_EQ(names, Names{"rykker"});

  // The deletes run from the inside out, the users of an object before the object and the account
  // last, so that each still finds what it names.
  admin.DeleteRemoteProcedureUser("rykker", "clerk");
  admin.DeleteRemoteProcedure("rykker");
  admin.DeleteRemoteDatabaseUser("kunder", "clerk");
  admin.DeleteRemoteDatabase("kunder");
  admin.DeleteRemoteUser("clerk");
  m.GetServerUserNames(names);
  EXPECT_EQ(names, Names{"Admin"});
  // names still holds Admin from the call above, so an empty result also shows that the list is
  // replaced and not added to.
  m.GetServerDatabaseNames(names);
  EXPECT_TRUE(names.empty());
}

// The errors of the configuration reach the client with their names.
TEST_F(AdminRequestsTest, ErrorsNameWhatTheyConcern) {
  TMORVATRemoteAdministration admin = Admin();
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    TMORVATErrorCode Code;
  };
  // Outputs for calls that are expected to raise. text serves as password and description at once,
  // since nobody reads it.
  std::string text;
  bool flag = false;
  std::uint16_t word = 0;
  std::uint32_t rights = 0;
  // Some rows fix more than a code. ADMIN collides with Admin and memory is refused in lower case,
  // so names are compared without regard to case. An empty user on the database or procedure none
  // gives the user-name error, so that check comes before the lookup of the object. The two thread
  // cache calls have no handler; their error is the one the fixture packs when HandleAdminRequest
  // returns false.
  const std::vector<TCase> cases = {
      {"empty user", [&] { admin.AddRemoteUser("", "pw", "", false, 1); }, ErrUserNameInvalid},
      {"user exists", [&] { admin.AddRemoteUser("ADMIN", "pw", "", false, 1); }, ErrUserExists},
      {"no user", [&] { admin.GetRemoteUser("nobody", text, text, flag, word); }, ErrUserNotFound},
      {"empty database", [&] { admin.AddRemoteDatabase("", "", "x"); }, ErrDatabaseNameInvalid},
      {"Memory", [&] { admin.AddRemoteDatabase("memory", "", "x"); }, ErrDatabaseNameInvalid},
      {"remote_query", [&] { admin.AddRemoteDatabase("remote_query", "", "x"); },
       ErrDatabaseNameInvalid},
      {"no database", [&] { admin.GetRemoteDatabaseUser("none", "clerk", rights); },
       ErrDatabaseNotFound},
      {"empty database user", [&] { admin.AddRemoteDatabaseUser("none", "", 1); },
       ErrDatabaseUserNameInvalid},
      {"empty procedure user", [&] { admin.AddRemoteProcedureUser("none", "", 1); },
       ErrProcedureUserNameInvalid},
      {"no procedure", [&] { admin.DeleteRemoteProcedure("none"); }, ErrProcedureNotFound},
      {"no event", [&] { admin.DeleteRemoteEvent("none"); }, ErrEventNotFound},
      {"thread cache", [&] { admin.GetRemoteMainThreadCacheSize(); }, ErrInvalidRequest},
      {"admin thread cache", [&] { admin.GetRemoteAdminThreadCacheSize(); }, ErrInvalidRequest},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    EXPECT_EQ(ErrorCodeOf(test.Call), test.Code);
  }
  // The loop has shown that this call raises. Here the exception itself is opened, to see that the
  // name crossed the connection with the code.
  try {
    admin.GetRemoteUser("nobody", text, text, flag, word);
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorUserName(), "nobody");
  }
  try {
    // The reserved name in mixed case: it is recognised, yet the error carries the spelling that
    // was sent and not the form used for comparing.
    admin.AddRemoteDatabase("Remote_Query", "", "x");
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorDatabaseName(), "Remote_Query");
  }
  Names names;
  // Read at the manager: none of the refused adds left a database behind.
  Manager().GetServerDatabaseNames(names);
  EXPECT_TRUE(names.empty());
}

// An event goes as sent, out-of-range days too, and comes back with its
// last run.
TEST_F(AdminRequestsTest, EventsKeepWhatTheyAreSent) {
  TMORVATRemoteAdministration admin = Admin();
  const std::array<bool, 7> days{true, true, false, false, false, false, false};
  std::array<bool, 12> months{};
  months[0] = true;
  // After the description come run type 2, start date 45292.0, end date 0, start time 0.25, end
  // time 0 and interval 0, then the days, day of month 1, day of week 7 and the months.
  // GetRemoteEvent returns them in the same order, with the last run at the end.
  admin.AddRemoteEvent("nat", "Backup", 2, 45292.0, 0, 0.25, 0, 0, days, 1, 7, months);
  // Modifying an event that does not exist raises and does not create it. The add that follows
  // sends the same values and succeeds, so it was the name that was refused and not the odd
  // numbers.
  EXPECT_EQ(ErrorCodeOf([&] {
              admin.ModifyRemoteEvent("ude", "x", 9, 0, 0, 0, 0, 0, days, 0, 200, months);
            }),
            ErrEventNotFound);
  admin.AddRemoteEvent("ude", "x", 9, 0, 0, 0, 0, 0, days, 0, 200, months);
  std::string description;
  std::uint8_t runType = 0, dayOfMonth = 0, dayOfWeek = 0;
  // lastRun starts at -1 so that the 0 expected for an event that has not run must have come from
  // the server.
  double startDate = 0, endDate = 0, startTime = 0, endTime = 0, lastRun = -1;
  std::uint16_t interval = 0;
  std::array<bool, 7> readDays{};
  std::array<bool, 12> readMonths{};
  admin.GetRemoteEvent("nat", description, runType, startDate, endDate, startTime, endTime,
                       interval, readDays, dayOfMonth, dayOfWeek, readMonths, lastRun);
  EXPECT_EQ(description, "Backup");
  EXPECT_EQ(runType, 2);
  EXPECT_EQ(startDate, 45292.0);
  EXPECT_EQ(startTime, 0.25);
  EXPECT_EQ(readDays, days);
  EXPECT_EQ(dayOfMonth, 1);
  EXPECT_EQ(dayOfWeek, 7);
  EXPECT_EQ(readMonths, months);
  EXPECT_EQ(lastRun, 0);
  // Reads into the same variables, so 9, 0 and 200 have to replace the 2, 1 and 7 of the first
  // event.
  admin.GetRemoteEvent("ude", description, runType, startDate, endDate, startTime, endTime,
                       interval, readDays, dayOfMonth, dayOfWeek, readMonths, lastRun);
  EXPECT_EQ(runType, 9);
  EXPECT_EQ(dayOfMonth, 0);
  EXPECT_EQ(dayOfWeek, 200);
  Names names;
  admin.GetRemoteEventNames(names);
  EXPECT_EQ(names, (Names{"nat", "ude"}));
}

TEST_F(AdminRequestsTest, SettingsAndTheirBadCounts) {
  TMORVATRemoteAdministration admin = Admin();
  admin.ModifyRemoteConfig(false, 200, 30, 0, 600, 8, File("temp"), {"127.0.0.1", "10.0.0.*"},
                           {"10.0.0.13"});
  bool deny = true;
  std::uint16_t maxConnections = 0, timeout = 0, interval = 9, expires = 0, maxDead = 0;
  std::string folder;
  // Filled beforehand to show that the lists read are replaced, not extended.
  Names authorized{"other"}, blocked{"other"};
  admin.GetRemoteConfig(deny, maxConnections, timeout, interval, expires, maxDead, folder,
                        authorized, blocked);
  EXPECT_FALSE(deny);
  EXPECT_EQ(maxConnections, 200);
  // 30 was sent and 60 comes back: the server raises a timeout that is too short. The 90 sent
  // below is kept.
  EXPECT_EQ(timeout, 60);
  EXPECT_EQ(expires, 600);
  EXPECT_EQ(maxDead, 8);
  EXPECT_EQ(authorized, (Names{"127.0.0.1", "10.0.0.*"}));
  EXPECT_EQ(blocked, Names{"10.0.0.13"});
  admin.ModifyRemoteConfig(false, 200, 90, 1, 600, 8, File("temp"), {}, {});
  admin.GetRemoteConfig(deny, maxConnections, timeout, interval, expires, maxDead, folder,
                        authorized, blocked);
  EXPECT_EQ(timeout, 90);
  // The interval of 1 sent above has become 1000 in the manager's timer, a factor of 1000.
  EXPECT_EQ(Manager().DeadSessionTimerInterval(), 1000u);

  // Counts of addresses that the message cannot hold: nothing changes.
  for (const std::int32_t count : {-1, 4, 0x7fffffff}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(ErrorCodeOf([&] {
                // Packed by hand, because ModifyRemoteConfig takes lists and could not send a
                // count that disagrees with them. One address follows whatever the count claims:
                // -1 is negative, 4 and 0x7fffffff are more than the rest of the message holds.
                TMORVATRemoteRequest request(*FClient, REQUEST_MODIFYCONFIG);
                FClient->PackBoolean(true);
                // The five words are the connection limit, the timeout, the interval, the expiry
                // and the limit of dead sessions.
                for (int i = 0; i < 5; ++i)
                  FClient->PackWord(100);
                FClient->PackString("/tmp");
                FClient->PackInteger(count);
                FClient->PackString("10.0.0.1");
                request.Exchange();
              }),
              ErrInvalidRequest);
    admin.GetRemoteConfig(deny, maxConnections, timeout, interval, expires, maxDead, folder,
                          authorized, blocked);
    // The refused request carried true and 100 for these two. Finding false and 200 shows that the
    // counts are checked before the first setting is stored.
    EXPECT_FALSE(deny);
    EXPECT_EQ(maxConnections, 200);
  }
  // Days that are not 7 bytes.
  EXPECT_EQ(ErrorCodeOf([&] {
              // Valid up to the days: name, description, run type, the four dates and times,
              // interval. The handler expects seven bytes next and gets a field of six, which
              // fails on its width.
              TMORVATRemoteRequest request(*FClient, REQUEST_ADDEVENT);
              FClient->PackString("e");
              FClient->PackString("");
              FClient->PackByte(1);
              for (int i = 0; i < 4; ++i)
                FClient->PackDouble(0);
              FClient->PackWord(0);
              const std::uint8_t days[6] = {};
              FClient->Pack(days, 6);
              request.Exchange();
            }),
            ErrUncompressing);
  Names events;
  // The parameters are read before the event is added, so the broken request leaves none.
  Manager().GetServerEventNames(events);
  EXPECT_TRUE(events.empty());
}

TEST_F(AdminRequestsTest, TheServersStateAndSessions) {
  TMORVATRemoteAdministration admin = Admin();
  TMORVATServerManager& m = Manager();
  EXPECT_EQ(admin.GetRemoteServerName(), "TESTSRV");
  EXPECT_EQ(admin.GetRemoteServerDescription(), "The tests' server");
  EXPECT_EQ(admin.GetRemoteMainAddress(), "127.0.0.1");
  EXPECT_EQ(admin.GetRemoteAdminAddress(), "127.0.0.1");
  // -1 stands for a database server that is not running; once started, the time counts from 0.
  EXPECT_EQ(admin.GetRemoteUpTime(), -1);
  admin.StartRemoteServer();
  EXPECT_FALSE(m.Stopped());
  EXPECT_GE(admin.GetRemoteUpTime(), 0);
  EXPECT_EQ(admin.GetRemoteMainPort(), m.MainServer().LocalPort());
  EXPECT_GT(admin.GetRemoteMainPort(), 0);
  EXPECT_EQ(admin.GetRemoteMemoryUsage(), 0);
  admin.StopRemoteServer();
  EXPECT_TRUE(m.Stopped());
  // The local time comes from the fixture's FClock, so it can be compared for equality, unlike the
  // UTC time below.
  EXPECT_EQ(admin.GetRemoteDateTime(), FClock->Now());
  // The UTC time is the system's, read on the server while the request runs.
  const rtl::TDateTime utcBefore = m.GetUTCDateTime();
  const rtl::TDateTime utc = admin.GetRemoteUTCDateTime();
  EXPECT_GE(utc, utcBefore);
  EXPECT_LE(utc, m.GetUTCDateTime());
  EXPECT_EQ(admin.GetRemoteLogCount(), 0);
  TMORVATLogRecord record;
  record.Text = "kept";
  // The log is empty, so there is no record 1. The call does not raise; it overwrites record with
  // a blank one, and the text kept is gone.
  admin.GetRemoteLogRecord(1, record);
  EXPECT_EQ(record.Bytes(), TMORVATLogRecord().Bytes());

  // Two database-server sessions, one of them connected.
  std::unique_ptr<mtest::TClientThread> first = Client(), second = Client();
  // The session is handed back locked, hence the Unlock as soon as its handle has been read.
  TMORVATServerSession* one = m.ConnectServerSession(*first);
  const std::int32_t oneID = one->Handle();
  one->Unlock();
  TMORVATServerSession* two = m.ConnectServerSession(*second);
  m.LoginServerSession(*two, "clerk");
  const std::int32_t twoID = two->Handle();
  two->Unlock();
  // Both sessions are connected, so both counts are 2; that just one of them has logged in makes
  // no difference.
  EXPECT_EQ(admin.GetRemoteSessionCount(), 2);
  EXPECT_EQ(admin.GetRemoteConnectedSessionCount(), 2);
  std::int32_t id = 0;
  double created = 0, connected = 0;
  std::string user = "u", address = "a", last = "l";
  bool encrypted = true;
  // Sessions are numbered from 1, so 2 is the second one and 3 is past the end. That call returns
  // false and leaves the outputs as they were, which the preset user shows.
  ASSERT_TRUE(
      admin.GetRemoteSessionInfo(2, id, created, connected, user, address, encrypted, last));
  EXPECT_EQ(id, twoID);
  EXPECT_EQ(user, "clerk");
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_FALSE(encrypted);
  user = "u";
  EXPECT_FALSE(
      admin.GetRemoteSessionInfo(3, id, created, connected, user, address, encrypted, last));
  EXPECT_EQ(user, "u");
  // Disconnecting keeps the session in the list as a dead one: the total stays 2 and the connected
  // count falls to 1. Removing takes it out, and a second removal answers false instead of
  // raising.
  EXPECT_TRUE(admin.DisconnectRemoteSession(twoID));
  EXPECT_EQ(admin.GetRemoteSessionCount(), 2);
  EXPECT_EQ(admin.GetRemoteConnectedSessionCount(), 1);
  EXPECT_TRUE(admin.RemoveRemoteSession(twoID));
  EXPECT_FALSE(admin.RemoveRemoteSession(twoID));
  EXPECT_EQ(admin.GetRemoteSessionCount(), 1);
  // An administration session's handle is no database-server session.
  std::unique_ptr<mtest::TClientThread> third = Client();
  TMORVATAdminSession* administrator = m.ConnectAdminSession(*third);
  const std::int32_t adminID = administrator->Handle();
  administrator->Unlock();
  EXPECT_FALSE(admin.DisconnectRemoteSession(adminID));
  EXPECT_FALSE(admin.RemoveRemoteSession(adminID));
  // Both refusals left the administration session in place. It is not listed either: with one
  // database-server session left, position 2 is past the end.
  EXPECT_NE(m.AcquireAdminSession(adminID, /*Lock=*/false), nullptr);
  EXPECT_FALSE(
      admin.GetRemoteSessionInfo(2, id, created, connected, user, address, encrypted, last));
  m.RemoveAdminSession(adminID);
  m.RemoveServerSession(oneID);
}

// Codes the administration server does not serve here.
TEST_F(AdminRequestsTest, OtherCodesAreInvalidRequests) {
  for (const std::uint16_t code :
       {REQUEST_SESSIONPARAMS, REQUEST_DELALLMEMTABLES, REQUEST_GETTABLENAMES, REQUEST_OPENDATADIR,
        RequestModifyUserPassword, REQUEST_GETMAINTHREADCACHESIZE, REQUEST_GETADMINTHREADCACHESIZE,
        REQUEST_PROCEDURE, std::uint16_t{1255}}) {
    SCOPED_TRACE(code);
    // No message was ever received in this codec, so the handler has to turn the code down before
    // it reads a parameter. REQUEST_SESSIONPARAMS is among the codes because the administration
    // thread answers it itself.
    TMORVATMessageCodec codec(TMORVATCodecSide::Server);
    EXPECT_FALSE(HandleAdminRequest(Manager(), codec, code));
  }
}

}  // namespace
}  // namespace morvat::admin_requests_test
