/*
 * Runs a server inside the test process and checks how it dispatches requests, from the first
 * connect to the logout. Socket clients send numbered requests, and handlers that the tests
 * install for codes such as 50 run on the server's threads, where they send replies or ask the
 * client back through callbacks. Results that a reply cannot carry come back through atomics and
 * captured variables, which the tests poll with a time limit. A client must connect and log in
 * before its handler runs. The session rights tests work on the manager directly, without a
 * socket, and the memory folder test calls a single static function.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <latch>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/server/server_test_client.h"
#include "engine/server/server_test_fixture.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/session_manager.h"
#include "testing/remote/raw_frame_client.h"

namespace morvat::server_dispatch_test {
namespace {

using mtest::Boolean;
using mtest::TBytes;
using mtest::TClient;
using mtest::TReply;
using testing::ElementsAre;
using testing::IsEmpty;

// The invalid-request reply: eight empty names and, to a client of 4.09 or
// later (known once it connected), line and column 0.
void ExpectInvalidRequest(const TReply& Reply, std::size_t Params = 10) {
  // An ASSERT leaves only this helper, so the calling test goes on after a failure here. It also
  // keeps the loops below from indexing parameters that are not there.
  ASSERT_TRUE(Reply.Got);
  EXPECT_EQ(Reply.Code, ErrInvalidRequest);
  ASSERT_EQ(Reply.Params.size(), Params);
  for (std::size_t i = 0; i < 8; ++i)
    EXPECT_THAT(Reply.Params[i], IsEmpty());
  // With Params 10 this checks the numbers at 8 and 9. With 8, the form sent to a connection that
  // has not connected yet, it does not run at all.
  for (std::size_t i = 8; i < Params; ++i)
    EXPECT_EQ(Reply.Number(i), 0);
}

// Each test gets a fresh listener on a port read back from the server. Handlers belong to the
// manager and stay installed until another one for the same code replaces them, so a test can
// change what request 50 does while its clients stay connected.
class ServerDispatchTest : public mtest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Request serving is set up before the listener starts, so the first connection already finds
    // it in place.
    Manager().ServeRequests();
    Manager().StartMainServer();
    FPort = Manager().MainServer().LocalPort();
  }
  void TearDown() override {
    // The listener stops before the base fixture takes down what it runs on, the reverse of the
    // order in SetUp.
    Manager().StopMainServer();
    ServerTest::TearDown();
  }

  // A client connected and logged in as the administrator.
  std::unique_ptr<TClient> LoggedIn() {
    // EXPECT is used because ASSERT cannot return from a function with a result. A failed login
    // therefore still hands back a client, and the failure shows up again in the caller's later
    // requests.
    auto client = std::make_unique<TClient>(FPort);
    EXPECT_EQ(client->Connect().Code, 0);
    EXPECT_EQ(client->Login("Admin", "KeqWorp").Code, 0);
    return client;
  }
  // After every hostile row: a new client logs in and is served.
  void ExpectServerServes() {
    auto client = LoggedIn();
    // This replaces whatever handler the test had for request 50, which is why the tests call
    // ExpectServerServes as their last step.
    Manager().SetHandler(
        50, [](mtest::TDispatchThread& Thread, TMORVATServerSession&) { Thread.SendResult(0); });
    EXPECT_EQ(client->Request(50).Code, 0);
    client->Send(REQUEST_LOGOUT);
    EXPECT_TRUE(client->Raw().WaitClosed(10000));
  }
  // Waits until the server has seen every closed connection go.
  static void WaitForUnlogged(std::int32_t Count) {
    // Polls for at most 2000 times 5 ms, about 10 s, because the server notices a closed socket on
    // its own threads some time after the client closed it. The check below reads the count afresh
    // and reports the value if time ran out.
    for (int i = 0; i < 2000 && Manager().UnloggedConnections(false, "127.0.0.1") != Count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Manager().UnloggedConnections(false, "127.0.0.1"), Count);
  }

  // The listener's current port. A test that restarts the listener has to read it again before it
  // makes new clients.
  int FPort = 0;
};

TEST_F(ServerDispatchTest, AConnectGetsItsSessionAndALogoutEndsIt) {
  TClient client(FPort);
  // A ping, even first, gets no reply and keeps the first exchange plain.
  client.Send(REQUEST_PING);
  // Had the ping been answered, this would read the ping's reply in place of the connect's, and
  // the checks below would fail.
  const TReply reply = client.Connect();
  ASSERT_TRUE(reply.Got);
  EXPECT_EQ(reply.Code, 0);
  ASSERT_EQ(reply.Params.size(), 5u);
  EXPECT_GT(reply.Number(0), 0);
  EXPECT_EQ(reply.Number(1), 45100);
  EXPECT_EQ(reply.Number(2), 1);
  EXPECT_FALSE(reply.Text(3).empty());
  EXPECT_EQ(reply.Text(4).size(), 38u);
  EXPECT_EQ(Manager().GetServerSessionCount(), 1);

  // A 4.22 client gets neither the build number nor the unique id.
  TClient old(FPort);
  // Of the five values above, a client announcing 42200 gets three; the two missing ones are the
  // texts checked at positions 3 and 4.
  const TReply oldReply = old.Connect(42200);
  EXPECT_EQ(oldReply.Code, 0);
  EXPECT_EQ(oldReply.Params.size(), 3u);

  {
    const TReply login = client.Login("Admin", "KeqWorp");
    EXPECT_TRUE(login.Got);
    EXPECT_EQ(login.Code, 0);
  }
  client.Send(REQUEST_LOGOUT);
  EXPECT_TRUE(client.Raw().WaitClosed(10000)) << "closed without a reply";
  // This client did not log in, so closing its socket is enough to end its session; the other one
  // had to send a logout. Both must be gone before the count reaches 0.
  old.Raw().Close();
  for (int i = 0; i < 1000 && Manager().GetServerSessionCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Manager().GetServerSessionCount(), 0);
}

TEST_F(ServerDispatchTest, BeforeLoginOnlyLoginIsServed) {
  bool ran = false;
  Manager().SetHandler(50, [&](mtest::TDispatchThread& Thread, TMORVATServerSession&) {
    ran = true;
    Thread.SendResult(0);
  });
  {
    // No connect was sent here, so the server does not know the client's version and the reply has
    // 8 parameters, not 10.
    TClient early(FPort);
    ExpectInvalidRequest(early.Request(50), 8);
  }
  TClient client(FPort);
  ASSERT_EQ(client.Connect().Code, 0);
  // Empties the log after the connect, so the check for an empty log further down covers just the
  // refused requests.
  ClearLog();
  for (const std::uint16_t code : {50, 40, 80, 770, 780, 1090, 9999}) {
    SCOPED_TRACE(code);
    ExpectInvalidRequest(client.Request(code));
  }
  // A second connect or reconnect is refused; the connection stays.
  ExpectInvalidRequest(client.Connect());
  // The handle and the unique id are the client's real ones, so the refusal comes from the state
  // of the connection and not from wrong values.
  ExpectInvalidRequest(client.Reconnect(client.Handle, client.UniqueID));
  EXPECT_FALSE(ran);
  EXPECT_THAT(LogTexts(), IsEmpty());

  ASSERT_EQ(client.Login("Admin", "KeqWorp").Code, 0);
  EXPECT_EQ(client.Request(50).Code, 0);
  EXPECT_TRUE(ran);
  // Logging in does not open these codes. 780 is the answer to a callback, and no callback is
  // waiting here.
  for (const std::uint16_t code : {770, 780, 850, 1171, 9999}) {
    SCOPED_TRACE(code);
    ExpectInvalidRequest(client.Request(code));
  }
  // A second login would change the user under the open databases.
  ExpectInvalidRequest(client.Login("Admin", "KeqWorp"));
  // A refused second login must not be counted: the user still has one connection, not two.
  EXPECT_EQ(Config().UserConnections("Admin"), 1);
  ExpectServerServes();
}

// The administration server's codes on the database port: only the user's
// own password and rights and the server's names, databases, procedures and
// clocks are answered; every other one gets 11308 and changes nothing.
TEST_F(ServerDispatchTest, TheDatabasePortAnswersFewAdministrationCodes) {
  Manager().DispatchOthers();
  auto client = LoggedIn();
  using mtest::ParamString;
  struct TCase {
    std::uint16_t Code;
    TBytes Params;
    std::uint16_t Result;
  };
  // The password is changed to the one it already has, so later logins in this test still work.
  // The two REQUEST_GETDBUSER rows name the same unknown database: asked about the logged-in user
  // the server reports the database, asked about somebody else it reports the user.
  const TCase answered[] = {
      {RequestModifyUserPassword, mtest::Concat({ParamString("Admin"), ParamString("KeqWorp")}), 0},
      {REQUEST_GETDBNAMES, {}, 0},
      {REQUEST_GETPROCNAMES, {}, 0},
      {REQUEST_GETDBUSER, mtest::Concat({ParamString("nowhere"), ParamString("Admin")}),
       ErrDatabaseNotFound},
      {REQUEST_GETDBUSER, mtest::Concat({ParamString("nowhere"), ParamString("clerk")}),
       ErrDatabaseUserNotFound},
      {REQUEST_GETSERVERNAME, {}, 0},
      {REQUEST_GETSERVERDESC, {}, 0},
      {REQUEST_GETDATETIME, {}, 0},
      {REQUEST_GETUTCDATETIME, {}, 0}};
  for (const TCase& test : answered) {
    SCOPED_TRACE(test.Code);
    EXPECT_EQ(client->Request(test.Code, test.Params).Code, test.Result);
  }
  // The answered codes that the sweep below has to skip. A code that is answered but neither
  // listed here nor outside the swept range would fail the test, so a newly served code in the
  // range must be added.
  const std::set<std::uint16_t> served = {REQUEST_GETDBNAMES, REQUEST_GETPROCNAMES,
                                          REQUEST_GETDBUSER, REQUEST_GETSERVERNAME,
                                          REQUEST_GETSERVERDESC};
  // Taken before the sweep and compared after it, to show that none of the refused codes added or
  // removed a user.
  const std::vector<std::string> users = Config().GetUserList();
  for (std::uint16_t code = REQUEST_GETUSERNAMES; code <= REQUEST_REMOVESESSION; ++code) {
    if (served.count(code) != 0) continue;
    SCOPED_TRACE(code);
    ExpectInvalidRequest(client->Request(code));
  }
  EXPECT_FALSE(Manager().Stopped()) << "1120 stopped the server";
  EXPECT_EQ(Config().GetUserList(), users);
  ExpectServerServes();
}

TEST_F(ServerDispatchTest, AHandlersErrorBecomesItsReplyAndItsLogLine) {
  // Raise runs inside the handler on the server's thread. Log holds the expected start of the log
  // line, and an empty Log means that the error must leave no record.
  struct TCase {
    const char* Name;
    std::function<void()> Raise;
    std::uint16_t Code;
    std::vector<std::string> Log;
  };
  const TCase cases[] = {
      {"a duplicate key is the client's own business",
       [] { GetEngineManager().RaiseError(ErrDuplicateKey, TMORVATErrorNames{}); },
       ErrDuplicateKey,
       {}},
      {"another engine error",
       [] { GetEngineManager().RaiseError(ErrDatabaseNotFound, {.DatabaseName = "db"}); },
       ErrDatabaseNotFound,
       {"Engine error [MORVAT Engine Error # 11294"}},
      {"any other exception",
       [] { throw std::runtime_error("it broke"); },
       ErrUnknownConnectionError,
       {"Engine error [it broke]"}},
  };
  auto client = LoggedIn();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Serve turns what Raise throws into the reply and, except for the duplicate key, a log
    // record. The handler refers to the current case, so it is installed anew in each round before
    // the request goes out.
    Manager().SetHandler(50, [&](mtest::TDispatchThread& Thread, TMORVATServerSession& Session) {
      Thread.Serve(Session, c.Raise, "SELECT 1");
    });
    // Cleared in each round, so that the records counted below belong to this request alone.
    ClearLog();
    const TReply reply = client->Request(50);
    EXPECT_EQ(reply.Code, c.Code);
    EXPECT_EQ(reply.Params.size(), 10u);
    const std::vector<TMORVATLogRecord> log = LogRecords();
    // The sizes must match before c.Log[0] is read: a case without expected lines has no first
    // element, and an unexpected record would otherwise index past the end.
    ASSERT_EQ(log.size(), c.Log.size());
    if (!log.empty()) {
      EXPECT_THAT(log[0].Text.Str(), testing::StartsWith(c.Log[0]));
      EXPECT_THAT(log[0].Text.Str(), testing::EndsWith("] Additional info [SELECT 1]"));
      EXPECT_EQ(log[0].Category, lcError);
      EXPECT_EQ(log[0].ClientUser.Str(), "Admin");
      EXPECT_EQ(log[0].ClientRequest, 50);
      EXPECT_EQ(log[0].ClientSession, client->Handle);
      EXPECT_EQ(log[0].ClientVersion, 45100);
      EXPECT_EQ(log[0].ClientAddress.Str(), "127.0.0.1");
    }
  }
  // The connection goes on.
  Manager().SetHandler(
      50, [](mtest::TDispatchThread& Thread, TMORVATServerSession&) { Thread.SendResult(0); });
  EXPECT_EQ(client->Request(50).Code, 0);
}

TEST_F(ServerDispatchTest, BuffersGrownForARequestGoBackOnceTheConnectionIsQuiet) {
  auto client = LoggedIn();
  // Each reply tells the size of the receive buffer that held its request.
  Manager().SetHandler(50, [](mtest::TDispatchThread& Thread, TMORVATServerSession&) {
    // The size is taken before the reply is begun, while the buffer is still the one that received
    // this request.
    const auto size = static_cast<std::int32_t>(Thread.Codec()->ReceiveBufferSize());
    Thread.BeginReply();
    Thread.Codec()->PackInteger(size);
    Thread.Codec()->EndPack();
  });
  // 1 << 20 is 1048576 bytes of payload. The buffer must be larger than that, since the frame
  // holds more than the bare value.
  const TBytes value(1 << 20, 9);
  const mtest::TReply large =
      client->Request(50, mtest::Param(value.data(), static_cast<std::uint32_t>(value.size())));
  ASSERT_EQ(large.Code, 0);
  EXPECT_GT(large.Int(0), 1 << 20);
  // A probe after a pause longer than the server's idle wait of a second
  // finds 64 KiB (or the buffer still kept while the server has not yet
  // seen the pause: then it tries again).
  std::int32_t seen = 0;
  // At most ten probes of 1.3 s, so about 13 s in all. Each probe is traffic itself, so each try
  // needs a full quiet pause of its own before it.
  for (int i = 0; i < 10 && seen != 65536; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const mtest::TReply probe = client->Request(50);
    ASSERT_EQ(probe.Code, 0);
    seen = probe.Int(0);
  }
  EXPECT_EQ(seen, 65536);
}

TEST_F(ServerDispatchTest, ASilentClientIsCutOffAndItsSessionWaits) {
  TMORVATConfigServer server = Config().GetServer();
  // Changed before the client connects, so that its connection runs under the short timeout from
  // the start.
  server.Timeout = 1;
  Config().ModifyServer(server);
  auto client = LoggedIn();
  // Copied because the session is taken up again from a different connection, which has to present
  // both values.
  const std::int32_t handle = client->Handle;
  const std::string uniqueID = client->UniqueID;
  EXPECT_TRUE(client->Raw().WaitClosed(20000));
  for (int i = 0; i < 1000 && Manager().GetConnectedServerSessionCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Manager().GetServerSessionCount(), 1) << "logged in: it stays, dead";
  EXPECT_EQ(Manager().GetConnectedServerSessionCount(), 0);

  TClient back(FPort);
  // The reconnect stands in for both connect and login: no login follows, and request 50 is served
  // all the same.
  EXPECT_EQ(back.Reconnect(handle, uniqueID).Code, 0);
  Manager().SetHandler(50, [](mtest::TDispatchThread& Thread, TMORVATServerSession& Session) {
    Thread.BeginReply();
    Thread.Codec()->PackInteger(Session.Handle());
    Thread.Codec()->EndPack();
  });
  const TReply reply = back.Request(50);
  EXPECT_EQ(reply.Code, 0);
  EXPECT_EQ(reply.Number(0), handle) << "logged in still, in its own session";

  // One that never logged in is gone with its connection.
  TClient anonymous(FPort);
  ASSERT_EQ(anonymous.Connect().Code, 0);
  EXPECT_TRUE(anonymous.Raw().WaitClosed(20000));
  // Waits for one session, not none. The one left is the logged-in session from above, which is
  // kept even if its new connection has been cut off in the meantime.
  for (int i = 0; i < 1000 && Manager().GetServerSessionCount() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Manager().GetServerSessionCount(), 1);
}

TEST_F(ServerDispatchTest, ConnectionsThatDoNotLogInAreLimited) {
  Manager().SetConnectWait(300);
  // No valid connect within the wait: closed, pings or not.
  TClient silent(FPort);
  silent.Send(REQUEST_PING);
  EXPECT_TRUE(silent.Raw().WaitClosed(20000));

  // Three refused logins close the connection after the third reply.
  Manager().SetConnectWait(TMORVATServerManager::DefaultConnectWait);
  TClient guesser(FPort);
  ASSERT_EQ(guesser.Connect().Code, 0);
  EXPECT_EQ(guesser.Login("Admin", "wrong").Code, ErrInvalidLogin);
  // Differs from the right password only in the case of its first letter, so the comparison must
  // be case-sensitive. The unknown user in the next line gets the same error code as a wrong
  // password.
  EXPECT_EQ(guesser.Login("Admin", "keqWorp").Code, ErrInvalidLogin);
  EXPECT_EQ(guesser.Login("nobody", "KeqWorp").Code, ErrInvalidLogin);
  EXPECT_TRUE(guesser.Raw().WaitClosed(10000));

  // An address keeps 64 connections that have not logged in.
  WaitForUnlogged(0);
  // The connections opened earlier in this test count towards the same address, hence the wait for
  // 0 above. Without it the limit could be reached before the loop has made all 64.
  std::vector<std::unique_ptr<TClient>> crowd;
  for (int i = 0; i < TMORVATServerManager::MaxUnloggedPerAddress; ++i) {
    crowd.push_back(std::make_unique<TClient>(FPort));
    ASSERT_EQ(crowd.back()->Connect().Code, 0);
  }
  // The 65th connection. It is closed without having sent anything, so the limit applies on
  // arrival and not at the connect request.
  TClient extra(FPort);
  EXPECT_TRUE(extra.Raw().WaitClosed(10000));
  // One that logs in makes room.
  EXPECT_EQ(crowd.front()->Login("Admin", "KeqWorp").Code, 0);
  // After the login 63 connections are still not logged in, so this one is the 64th and is
  // accepted.
  TClient next(FPort);
  EXPECT_EQ(next.Connect().Code, 0);
  // The crowd has to be gone, and seen to be gone, before ExpectServerServes opens its own
  // connection; that one would otherwise run into the limit.
  crowd.clear();
  next.Raw().Close();
  WaitForUnlogged(0);
  ExpectServerServes();
}

// A handler of request 50 that sends the callback of the type its
// parameter names and replies with the answer it got (or its default).
void SendCallbackOfType(mtest::TDispatchThread& Thread, TMORVATServerSession& Session,
                        std::atomic<std::int64_t>& Answer) {
  // Serve wraps the whole exchange, so an error raised on the way becomes the reply to the
  // request.
  Thread.Serve(Session, [&] {
    TMORVATMessageCodec& codec = *Thread.Codec();
    const std::uint16_t type = codec.UnpackWord();
    // Stays -1 for the callbacks that bring no answer back, and for a type the switch does not
    // know.
    std::int64_t answer = -1;
    switch (type) {
      case ctPassword:
        answer = Thread.PasswordCallback() ? 1 : 0;
        break;
      case ctFilterRecord:
        answer = Thread.FilterRecordCallback("rec", 3, 7, 42) ? 1 : 0;
        break;
      case ctProgress:
        Thread.ProgressCallback(40);
        break;
      case ctAbortProgress: {
        // Starts as false, so the 1 that is expected when no answer comes must have been written
        // by the callback itself.
        bool abort = false;
        Thread.AbortProgressCallback(30, abort);
        answer = abort ? 1 : 0;
        break;
      }
      case ctSteppedProgress:
        Thread.SteppedProgressCallback("Step", 50);
        break;
      case ctLog:
        Thread.LogCallback("a line");
        break;
      case ctDataLost: {
        // Two flags in one number: goOn counts 2 and stopAsking 1, so yes to both gives 3. goOn
        // starts as true, so the default of 0 shows that the callback cleared it.
        bool goOn = true, stopAsking = false;
        Thread.DataLostCallback(2, "context", goOn, stopAsking);
        answer = (goOn ? 2 : 0) + (stopAsking ? 1 : 0);
        break;
      }
      case ctProcedureProgress: {
        bool abort = false;
        Thread.ProcedureProgressCallback("status", 60, abort);
        answer = abort ? 1 : 0;
        break;
      }
      case ctCacheError: {
        // 9 is neither the answer the test sends (2) nor the default (0), so a response left
        // untouched would be noticed.
        std::uint8_t response = 9;
        Thread.CacheErrorCallback(5, 3, "new", "old", std::runtime_error("bad"), 1, true, response);
        answer = response;
        break;
      }
      default:
        break;
    }
    // Stored before the reply is packed, because a client that has closed its connection gets no
    // reply and the test can learn the result only from here.
    Answer = answer;
    Thread.BeginReply();
    codec.PackInt64(answer);
    codec.EndPack();
  });
}

TBytes Word(std::uint16_t Value) {
  // Low byte first, whatever the byte order of the machine: 0x0102 becomes the bytes 02 01.
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(Value),
                                 static_cast<std::uint8_t>(Value >> 8)};
  return mtest::Param(bytes, 2);
}

TEST_F(ServerDispatchTest, CallbacksAreAnsweredOrTakeTheirDefaults) {
  // One callback type with what the client must receive, what it answers, and the value the
  // handler must report with an answer and without one.
  struct TCase {
    std::uint16_t Type;
    std::vector<std::string> Params;  // after the type, as text ("" for a number)
    TBytes Answer;                    // the 780's parameters; empty: none awaited
    std::int64_t Answered;
    std::int64_t Default;
  };
  const TCase cases[] = {
      {ctPassword, {}, mtest::Concat({Boolean(true)}), 1, 0},
      {ctFilterRecord, {"rec", "", ""}, Boolean(true), 1, 0},
      {ctProgress, {""}, {}, -1, -1},
      {ctAbortProgress, {"", ""}, Boolean(false), 0, 1},
      {ctSteppedProgress, {"Step", ""}, {}, -1, -1},
      {ctLog, {"a line"}, {}, -1, -1},
      {ctDataLost, {"", "context", "", ""}, mtest::Concat({Boolean(true), Boolean(true)}), 3, 0},
      {ctProcedureProgress, {"status", "", ""}, Boolean(false), 0, 1},
      {ctCacheError,
       {"new", "old", "", "", "", "", "", "", "", "", "bad", "", "", "", ""},
       mtest::Concat({mtest::Param("\x02", 1)}),
       2,
       0},
  };
  std::atomic<std::int64_t> answer{0};
  Manager().SetHandler(50, [&](mtest::TDispatchThread& Thread, TMORVATServerSession& Session) {
    SendCallbackOfType(Thread, Session, answer);
  });
  TMORVATConfigServer server = Config().GetServer();
  // Keeps the timed-out rounds short: a callback without an answer gives up after this timeout and
  // takes its default.
  server.Timeout = 1;
  Config().ModifyServer(server);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type);
    for (const char* way : {"answered", "timed out", "cut off"}) {
      SCOPED_TRACE(way);
      const bool waits = !c.Answer.empty();
      // A callback that awaits no answer can neither time out nor be cut off while waiting, so it
      // runs once.
      if (!waits && std::string(way) != "answered") continue;
      auto client = LoggedIn();
      // -2 means that the handler has not finished. No outcome uses it: the answers lie between 0
      // and 3, and -1 stands for none.
      answer = -2;
      client->Send(50, Word(c.Type));
      const TReply callback = client->Read();
      ASSERT_EQ(callback.Code, ResultCallback);
      // The callback's first parameter is its type, so there is one more than the case lists. An
      // empty text in the case stands for a number, whose presence is counted but whose value is
      // not compared.
      ASSERT_EQ(callback.Params.size(), c.Params.size() + 1);
      EXPECT_EQ(callback.Number(0), c.Type);
      for (std::size_t i = 0; i < c.Params.size(); ++i)
        if (!c.Params[i].empty()) {
          EXPECT_EQ(callback.Text(i + 1), c.Params[i]) << i;
        }
      if (std::string(way) == "cut off") {
        // The callback has been read already, so the handler is past sending it and loses the
        // client while it waits for the answer.
        client->Raw().Close();
        for (int i = 0; i < 2000 && answer == -2; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(answer, c.Default);
        continue;
      }
      if (std::string(way) == "answered" && waits) client->Send(REQUEST_CALLBACKRESPONSE, c.Answer);
      // In the timed-out round nothing was sent, so this read has to outlast the server's timeout.
      // The reply then carries the default, over a connection that is still open.
      const TReply reply = client->Read(20000);
      EXPECT_EQ(reply.Code, 0);
      ASSERT_EQ(reply.Params.size(), 1u);
      EXPECT_EQ(reply.Number(0), std::string(way) == "answered" ? c.Answered : c.Default);
    }
  }
}

TEST_F(ServerDispatchTest, ARequestsBytesOutlastACallbackWithALargerAnswer) {
  // The handler holds the first parameter where it lies in the request,
  // asks the client, and reads on after the answer.
  const TBytes value(100000, 0x11);
  Manager().SetHandler(50, [&](mtest::TDispatchThread& Thread, TMORVATServerSession& Session) {
    Thread.Serve(Session, [&] {
      TMORVATMessageCodec& codec = *Thread.Codec();
      // A view into the request's bytes, not a copy. It must stay valid while the callback below
      // receives another message on the same connection.
      const std::span<const std::uint8_t> view = codec.UnpackView();
      const bool passes = Thread.FilterRecordCallback("rec", 3, 7, 42);
      const bool same = std::equal(view.begin(), view.end(), value.begin(), value.end());
      // Unpacked after the callback on purpose: the position within the request must survive the
      // reading of the answer.
      const std::int32_t next = codec.UnpackInteger();
      Thread.BeginReply();
      codec.PackBoolean(passes);
      codec.PackBoolean(same);
      codec.PackInteger(next);
      codec.EndPack();
    });
  });
  auto client = LoggedIn();
  // An answer far larger than the buffer the request came in.
  const TBytes large(400000, 0x22);
  // The lambda supplies the answer when the callback arrives. The filter takes its result from the
  // first parameter; the 400000 bytes after it only make the message large. They are 0x22 where
  // the request has 0x11, so an overwritten request would compare unequal.
  const mtest::TReply reply = client->RequestAnswering(
      50, mtest::Concat({mtest::Param(value.data(), value.size()), mtest::ParamInteger(77)}),
      nullptr, [&](const mtest::TReply&) {
        return mtest::Concat({Boolean(true), mtest::Param(large.data(), large.size())});
      });
  ASSERT_EQ(reply.Code, 0);
  EXPECT_EQ(reply.Number(0), 1) << "the answer read";
  EXPECT_EQ(reply.Number(1), 1) << "the request's bytes as they came";
  EXPECT_EQ(reply.Int(2), 77) << "unpacking goes on where it was";
}

TEST_F(ServerDispatchTest, TheFilterCallbackCarriesTheCursorFromVersion440) {
  std::atomic<std::int64_t> answer{0};
  Manager().SetHandler(50, [&](mtest::TDispatchThread& Thread, TMORVATServerSession& Session) {
    SendCallbackOfType(Thread, Session, answer);
  });
  // Each pair of versions sits on both sides of a change: 43900 and 44000 for the filter callback,
  // 41800 and 41900 for the cache error. Params counts the callback type as well, so the 4 of the
  // filter are the type and three values, with the cursor's 42 last.
  struct TCase {
    std::int64_t Version;
    std::uint16_t Type;
    std::size_t Params;
  } cases[] = {{43900, ctFilterRecord, 3},
               {44000, ctFilterRecord, 4},
               {41800, ctCacheError, 15},
               {41900, ctCacheError, 16}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Version);
    TClient client(FPort);
    ASSERT_EQ(client.Connect(c.Version).Code, 0);
    ASSERT_EQ(client.Login("Admin", "KeqWorp").Code, 0);
    client.Send(50, Word(c.Type));
    const TReply callback = client.Read();
    EXPECT_EQ(callback.Params.size(), c.Params);
    if (c.Type == ctFilterRecord && c.Params == 4) {
      EXPECT_EQ(callback.Number(3), 42);
    }
    client.Send(REQUEST_CALLBACKRESPONSE, Boolean(true));
    EXPECT_EQ(client.Read().Code, 0);
  }
}

TEST_F(ServerDispatchTest, RequestsServedWhileACallbackWaits) {
  std::atomic<std::int64_t> answer{0};
  Manager().SetHandler(50, [&](mtest::TDispatchThread& Thread, TMORVATServerSession& Session) {
    SendCallbackOfType(Thread, Session, answer);
  });
  // Records the order in which the handlers for 80 and 640 ran. A refused request must leave no
  // entry, which is how the 640 sent during the password callback is checked.
  std::vector<std::uint16_t> served;
  for (const std::uint16_t code : {80, 640})
    Manager().SetHandler(code,
                         [&served, code](mtest::TDispatchThread& Thread, TMORVATServerSession&) {
                           served.push_back(code);
                           Thread.SendResult(0);
                         });
  auto client = LoggedIn();
  // Inside a password callback: 80 served, 640 not, a connect not.
  client->Send(50, Word(ctPassword));
  ASSERT_EQ(client->Read().Code, ResultCallback);
  // Sent while the handler of request 50 still waits for its answer. This nested request gets its
  // own reply first; the reply to 50 follows only after the callback has been answered.
  EXPECT_EQ(client->Request(80, mtest::ParamString("secret")).Code, 0);
  ExpectInvalidRequest(client->Request(640));
  ExpectInvalidRequest(client->Connect());
  client->Send(REQUEST_PING);
  client->Send(REQUEST_CALLBACKRESPONSE, Boolean(true));
  // The next thing to arrive is the reply to request 50, so the ping sent in between was neither
  // answered nor taken for the callback's answer.
  TReply reply = client->Read();
  EXPECT_EQ(reply.Code, 0) << "the outer request's own reply";
  EXPECT_EQ(reply.Number(0), 1);
  EXPECT_THAT(served, ElementsAre(80));
  // Inside a filter callback 640 is served.
  client->Send(50, Word(ctFilterRecord));
  ASSERT_EQ(client->Read().Code, ResultCallback);
  EXPECT_EQ(client->Request(640).Code, 0);
  client->Send(REQUEST_CALLBACKRESPONSE, Boolean(false));
  reply = client->Read();
  EXPECT_EQ(reply.Number(0), 0);
  EXPECT_THAT(served, ElementsAre(80, 640));
}

TEST_F(ServerDispatchTest, ACallbackThatCannotGoOutLetsTheOperationGoOn) {
  // The handler reports as a long operation does, many times over, and
  // then finishes its work; its client has gone.
  constexpr int Reports = 64;
  // -1 until the handler has made all its reports. It is set after stillConnected, so once the
  // test sees a count, the connection state belongs to the same round.
  std::atomic<int> reported{-1};
  std::atomic<bool> stillConnected{true};
  std::atomic<bool> clientGone{false};
  Manager().SetHandler(50, [&](mtest::TDispatchThread& Thread, TMORVATServerSession& Session) {
    Thread.Serve(Session, [&] {
      const std::uint16_t type = Thread.Codec()->UnpackWord();
      // Holds the reports back until the client has closed its socket; otherwise the first ones
      // might still be delivered to it.
      while (!clientGone)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      int done = 0;
      // Many reports are needed because TCP may accept a send after the other side has closed and
      // fail only on a later one. The loop has to run to its end although the connection is lost
      // on the way.
      for (; done < Reports; ++done) {
        if (type == ctProgress) Thread.ProgressCallback(static_cast<std::uint16_t>(done));
        if (type == ctSteppedProgress) Thread.SteppedProgressCallback("Step", 10);
        if (type == ctLog) Thread.LogCallback("a line of the operation's log");
      }
      stillConnected = Thread.ClientSocketWrapper()->Connected();
      reported = done;
      Thread.SendResult(0);
    });
  });
  for (const std::uint16_t type : {ctProgress, ctSteppedProgress, ctLog}) {
    SCOPED_TRACE(type);
    reported = -1;
    clientGone = false;
    auto client = LoggedIn();
    client->Send(50, Word(type));
    client->Raw().Close();
    // Set only after the close, since it releases the handler.
    clientGone = true;
    for (int i = 0; i < 2000 && reported < 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(reported, Reports) << "every report made, the operation finished";
    EXPECT_FALSE(stillConnected) << "a send failed and closed the connection";
  }
  ExpectServerServes();
}

TEST_F(ServerDispatchTest, ATerminatingThreadAsksItsClientNothing) {
  // Sets the thread's terminate flag only (its connection stays open), then
  // asks the client as the operations do.
  std::atomic<std::int64_t> answer{-2};
  Manager().SetHandler(50, [&](mtest::TDispatchThread& Thread, TMORVATServerSession& Session) {
    // The qualified name calls the base class's Terminate directly and bypasses any override.
    Thread.TMORVATThread::Terminate();
    SendCallbackOfType(Thread, Session, answer);
  });
  struct TCase {
    std::uint16_t Type;
    std::int64_t Default;
  } const cases[] = {
      {ctAbortProgress, 1}, {ctDataLost, 0}, {ctProcedureProgress, 1}, {ctCacheError, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type);
    answer = -2;
    auto client = LoggedIn();
    client->Send(50, Word(c.Type));
    // The connection ends with its thread: no callback came before.
    EXPECT_FALSE(client->Read(10000).Got);
    // The client may see its connection end before the handler has stored its result, so the value
    // is awaited separately.
    for (int i = 0; i < 2000 && answer == -2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(answer, c.Default);
    // A thread terminates only as its listener stops, which then frees it:
    // the next case gets a listener of fresh threads.
    client.reset();
    Manager().StopMainServer();
    Manager().StartMainServer();
    // The restarted listener may have a different port, and the next LoggedIn uses FPort.
    FPort = Manager().MainServer().LocalPort();
  }
  ExpectServerServes();
}

// The engine session of a server session answers its questions through
// it: paths, rights and their checks.
class ServerSessionRightsTest : public mtest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    bool directoryError = false;
    ASSERT_TRUE(Config().AddUser("bob", "pw", 10, false, ""));
    // Both databases point to the same folder, but bob gets rights for "db" alone. What tells them
    // apart in these tests is therefore the configuration, not the files.
    ASSERT_TRUE(Config().AddDatabase("db", "", directoryError, Dir()));
    ASSERT_TRUE(Config().AddDatabase("other", "", directoryError, Dir()));
    ASSERT_TRUE(Config().AddDatabaseUser("db", "bob", AllDatabaseRights));
  }
  // Takes a session through connect, the check of the user's connection limit and login by calling
  // the manager directly, in the order given here. The pointer is only borrowed; the tests do not
  // free it.
  TMORVATServerSession* LoggedIn(mtest::TClientThread& Client, std::string_view User) {
    TMORVATServerSession* session = Manager().ConnectServerSession(Client);
    EXPECT_TRUE(Config().CheckUserMaxConnections(User));
    Manager().LoginServerSession(*session, User);
    session->Unlock();
    return session;
  }
};

TEST_F(ServerSessionRightsTest, EachCheckRaisesForItsOwnMissingRight) {
  auto client = Client({.Process = "PC-7:55"});
  TMORVATServerSession* session = LoggedIn(*client, "bob");
  TMORVATSessionManager& engineSession = *session->SessionManager();
  std::string path;
  engineSession.DoGetPath("db", path);
  TMORVATDatabaseManager* database = engineSession.OpenDatabase("db", path, false, true);
  // The position in this array is the number of the right's bit, so the order must follow the
  // bits: CheckRead is bit 0, CheckUpdate bit 2, CheckRestore bit 10.
  const std::function<void(TMORVATDatabaseManager&)> checks[] = {
      [&](TMORVATDatabaseManager& D) { session->CheckRead(D); },
      [&](TMORVATDatabaseManager& D) { session->CheckInsert(D); },
      [&](TMORVATDatabaseManager& D) { session->CheckUpdate(D); },
      [&](TMORVATDatabaseManager& D) { session->CheckDelete(D); },
      [&](TMORVATDatabaseManager& D) { session->CheckCreate(D); },
      [&](TMORVATDatabaseManager& D) { session->CheckAlter(D); },
      [&](TMORVATDatabaseManager& D) { session->CheckDrop(D); },
      [&](TMORVATDatabaseManager& D) { session->CheckRename(D); },
      [&](TMORVATDatabaseManager& D) { session->CheckMaintain(D); },
      [&](TMORVATDatabaseManager& D) { session->CheckBackup(D); },
      [&](TMORVATDatabaseManager& D) { session->CheckRestore(D); },
  };
  for (std::uint32_t missing = 0; missing < 11; ++missing) {
    SCOPED_TRACE(missing);
    // Takes away a single right. For missing = 2 the mask is 1 << 2 = 4, so CheckUpdate must raise
    // and the other ten must pass. The database stays open throughout, so the checks have to
    // follow a change made after it was opened.
    ASSERT_TRUE(Config().ModifyDatabaseUser("db", "bob", AllDatabaseRights & ~(1u << missing)));
    for (std::uint32_t right = 0; right < 11; ++right) {
      if (right != missing) {
        EXPECT_NO_THROW(checks[right](*database)) << right;
        continue;
      }
      try {
        checks[right](*database);
        // Reached only if the check returned without raising; a bare try block would let that pass
        // unnoticed.
        ADD_FAILURE() << "no error";
      } catch (const EMORVATEngineError& E) {
        EXPECT_EQ(E.ErrorCode(), ErrNotAuthorized);
        EXPECT_THAT(E.what(), testing::HasSubstr("The user 'bob' is not authorized to perform "
                                                 "this operation with the database 'db'"));
      }
      // The engine's own check goes the same way.
      EXPECT_THROW(engineSession.DoCheckRights(database, static_cast<std::uint8_t>(right)),
                   EMORVATEngineError);
    }
  }
  engineSession.CloseDatabase(database);
}

TEST_F(ServerSessionRightsTest, PathsAndRightsComeFromTheConfiguration) {
  auto client = Client({.Process = "PC-7:55"});
  TMORVATServerSession* session = LoggedIn(*client, "bob");
  TMORVATSessionManager& engineSession = *session->SessionManager();
  std::string path;
  engineSession.DoGetPath("db", path);
  EXPECT_FALSE(path.empty());
  std::uint32_t rights = 0;
  engineSession.DoGetRights("db", rights);
  EXPECT_EQ(rights, AllDatabaseRights);
  // A database bob may not read, and one that is not configured.
  for (const char* name : {"other", "nowhere"}) {
    // "other" is configured but bob has no rights to it, and "nowhere" is not configured. Both
    // give the same error, so the user cannot tell a forbidden database from one that does not
    // exist.
    SCOPED_TRACE(name);
    try {
      engineSession.DoGetPath(name, path);
      ADD_FAILURE() << "no error";
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), ErrDatabaseNotFound);
    }
  }
  // "Memory" in any case: all rights, the client's own folder, which the
  // sweep knows.
  engineSession.DoGetRights("MEMORY", rights);
  EXPECT_EQ(rights, AllDatabaseRights);
  engineSession.DoGetPath("mEmOrY", path);
  EXPECT_EQ(path, session->MemoryFolder());
  // The manager lists the folder with a trailing slash, while the session's own path has none.
  EXPECT_THAT(Manager().ClientMemoryFolders(), testing::Contains(path + "/"));
}

TEST(ServerSessionMemoryFolderTest, TwoClientsNeverShareAFolder) {
  // Folder has three parts joined by plus signs: the process name without its trailing digits,
  // those digits, and the user. Special characters are escaped as a percent sign and two hex
  // digits, and the percent sign is escaped too. So "PC+1" gives PC%2B, 1 and the user, while a
  // process really called "PC%2B" gives PC%252B, an empty middle part and the user.
  struct TCase {
    const char* Process;
    const char* User;
    const char* Folder;
  } cases[] = {
      {"PC-7:55", "bob", "PC-7%3A+55+bob"},
      {"PC-7:56", "bob", "PC-7%3A+56+bob"},
      {"PC-7:55", "eve", "PC-7%3A+55+eve"},
      {"../x*?", "a/b\\c", "..%2Fx%2A%3F++a%2Fb%5Cc"},
      {"PC+1", "2+x", "PC%2B+1+2%2Bx"},
      {"PC%2B", "1", "PC%252B++1"},
      {"PC\t9", "", "PC%09+9+"},
  };
  std::set<std::string> folders;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Process);
    const std::string folder = TMORVATServerSession::MemoryFolderOf(c.Process, c.User);
    EXPECT_EQ(folder, c.Folder);
    // The insertion reports false if an earlier case already produced this name, so two cases
    // sharing a folder fail here.
    EXPECT_TRUE(folders.insert(folder).second);
  }
  // The folders of one computer begin with its name.
  EXPECT_EQ(TMORVATServerSession::MemoryFolderOf("PC-7:55", "bob").rfind("PC-7", 0), 0u);
}

TEST_F(ServerDispatchTest, ManyClientsAtOnceEachHaveTheirOwnSession) {
  Manager().SetHandler(50, [](mtest::TDispatchThread& Thread, TMORVATServerSession& Session) {
    Thread.BeginReply();
    Thread.Codec()->PackInteger(Session.Handle());
    Thread.Codec()->EndPack();
  });
  constexpr int Clients = 64;
  // Each thread writes only its own element, so no lock is needed, and the test reads them after
  // the joins. 0 marks a client that failed.
  std::vector<std::int64_t> seen(Clients, 0);
  // All are logged in at once before any logs out.
  std::latch served(Clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < Clients; ++i)
    threads.emplace_back([&, i] {
      TClient client(FPort);
      if (client.Connect().Code == 0 && client.Login("Admin", "KeqWorp").Code == 0) {
        const TReply reply = client.Request(50);
        if (reply.Code == 0 && reply.Number(0) == client.Handle) seen[i] = client.Handle;
      }
      // Stands outside the condition so that a failed client arrives as well; if one stayed away,
      // the others would wait here for good.
      served.arrive_and_wait();
      client.Send(REQUEST_LOGOUT);
      client.Raw().WaitClosed(10000);
    });
  for (std::thread& thread : threads)
    thread.join();
  // Equal handles collapse in the set, so 64 entries mean 64 different values. A single failed
  // client would still give 64, namely 63 handles and the 0, which is why 0 is looked for
  // separately.
  const std::set<std::int64_t> handles(seen.begin(), seen.end());
  EXPECT_EQ(handles.size(), static_cast<std::size_t>(Clients));
  EXPECT_EQ(handles.count(0), 0u);
  for (int i = 0; i < 1000 && Manager().GetServerSessionCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Manager().GetServerSessionCount(), 0);
  EXPECT_EQ(Config().UserConnections("Admin"), 0);
}

TEST_F(ServerDispatchTest, HandlesOfAnotherSessionAreInvalid) {
  // 60 opens the client's in-memory database; 50 looks a handle up.
  Manager().SetHandler(60, [](mtest::TDispatchThread& Thread, TMORVATServerSession& Session) {
    Thread.Serve(Session, [&] {
      TMORVATSessionManager& engineSession = *Session.SessionManager();
      std::string path;
      engineSession.DoGetPath("Memory", path);
      TMORVATDatabaseManager* database = engineSession.OpenDatabase("Memory", path, false, false);
      Thread.BeginReply();
      Thread.Codec()->PackInteger(database->Handle());
      Thread.Codec()->EndPack();
    });
  });
  Manager().SetHandler(50, [](mtest::TDispatchThread& Thread, TMORVATServerSession& Session) {
    Thread.Serve(Session, [&] {
      // A missing or wrongly sized parameter raises here, before the lookup, and so gets a
      // different error code from a handle that the session does not have.
      const std::int32_t handle = Thread.Codec()->UnpackInteger();
      TMORVATServerThread::GetDatabaseByHandle(Session, handle);
      Thread.SendResult(0);
    });
  });
  auto owner = LoggedIn();
  const TReply opened = owner->Request(60);
  ASSERT_EQ(opened.Code, 0);
  const auto handle = static_cast<std::int32_t>(opened.Number(0));
  // Shows that the handle works for the session that opened it, so the refusals below come from
  // asking in another session.
  EXPECT_EQ(owner->Request(50, mtest::ParamInteger(handle)).Code, 0);
  auto other = LoggedIn();
  // The first value is a handle that is still open in the owner's session; the others are zero, a
  // negative number and a very large one.
  for (const std::int32_t wrong : {handle, 0, -1, 1 << 30}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(other->Request(50, mtest::ParamInteger(wrong)).Code, ErrInvalidRequest);
  }
  // A parameter that is not there, or of another width.
  EXPECT_EQ(other->Request(50).Code, ErrUncompressing);
  EXPECT_EQ(other->Request(50, mtest::ParamInt64(handle)).Code, ErrUncompressing);
  ExpectServerServes();
}

}  // namespace
}  // namespace morvat::server_dispatch_test
