/*
 * Tests the server side of the engine in one process: log records, the two listeners, sessions,
 * the sweep of dead sessions and the administration calls. Most tests share one pattern: a client
 * thread object connects through Manager(), gets a session that comes locked, logs in, and then
 * loses its connection by Reset. What happened is read back from the session, from the user counts
 * kept by Config() and from the log. Time comes from FClock, which tests advance by hand, so waits
 * and ages can be checked to the millisecond. Tests that need real sockets start the main server
 * and hand its threads scripts to run.
 */
#include "engine/server/server_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/server/server_test_fixture.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/string_list.h"
#include "testing/remote/raw_frame_client.h"

namespace server_manager_test {

using namespace morvat;
using mtest::TClientIdentity;
using mtest::TClientThread;
using mtest::TScriptThread;
using mtest::TSignal;
using ::testing::ElementsAre;

// Adds to the shared fixture a way to change single settings, a shortcut for connecting and
// logging in, and a listing of session handles. The helpers go through Manager(), Config() and
// Engine() at each call, so they keep working after a test restarts the engine.
class ServerManagerTest : public mtest::ServerTest {
 protected:
  // The base has to come first, because SetServer needs a running engine and its configuration.
  // With an interval of 3600 seconds the sweep's timer stays out of the way, so a session count
  // changes only by what a test does.
  void SetUp() override {
    mtest::ServerTest::SetUp();
    // The sweeps come from the tests alone.
    SetServer([](TMORVATConfigServer& Server) { Server.DeadSessionInterval = 3600; });
  }

  // Changes the settings as an administrator does.
  static void SetServer(const std::function<void(TMORVATConfigServer&)>& Change) {
    // ModifyServerConfig takes the whole set of settings, not one of them. Change therefore edits
    // a copy of the current ones, and whatever it leaves alone is written back as it was.
    TMORVATConfigServer s = Config().GetServer();
    Change(s);
    Engine().ModifyServerConfig(s.DenyLogins, s.MaxConnections, s.Timeout, s.DeadSessionInterval,
                                s.DeadSessionExpires, s.MaxDeadSessions, s.TemporaryDirectory,
                                s.AuthorizedAddresses, s.BlockedAddresses);
  }

  // A session of the client's stand-in connection, logged in as User when
  // one is given (counted as the login handler counts it), and unlocked.
  TMORVATServerSession* Connect(TClientThread& Thread, std::string_view User = {}) {
    // The session comes back locked, so the login runs under that lock and Unlock has to be last.
    // The pointer returned is not locked, and it is good only until the session is removed.
    TMORVATServerSession* session = Manager().ConnectServerSession(Thread);
    if (!User.empty()) {
      // This call counts the connection as well as checking the limit. A login without it would
      // leave the user's count one too low, and the later disconnect would lower a count that was
      // never raised.
      EXPECT_TRUE(Config().CheckUserMaxConnections(User));
      Manager().LoginServerSession(*session, User);
    }
    session->Unlock();
    return session;
  }

  // The handles of the database server's sessions, in order.
  static std::vector<std::int32_t> SessionHandles() {
    // Sessions are numbered from 1, and the first number without a session ends the loop. Only id
    // is kept; the other variables are there because the call fills them all.
    std::vector<std::int32_t> handles;
    std::int32_t id;
    rtl::TDateTime created, last;
    std::string user, address, lastAddress;
    bool encrypted;
    for (std::int32_t n = 1; Manager().GetServerSessionInfo(n, id, created, last, user, address,
                                                            encrypted, lastAddress);
         ++n)
      handles.push_back(id);
    return handles;
  }
};

// ---------------------------------------------------------------------------
// The log record

// The golden record, written from the record's table: every text longer
// than its room, a request whose name is longer than its room.
TEST_F(ServerManagerTest, ALogRecordIsLaidOutAsItsTableSays) {
  // Lengths of 300, 70 and 40 exceed the rooms of 255, 60 and 30 in the record. Each character
  // follows from its position, so a text copied from the wrong place or cut at the wrong end shows
  // up as a difference.
  std::string text(300, ' '), address(70, ' '), user(40, ' ');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>('A' + i % 26);
  for (std::size_t i = 0; i < address.size(); ++i)
    address[i] = static_cast<char>('0' + i % 10);
  for (std::size_t i = 0; i < user.size(); ++i)
    user[i] = static_cast<char>('a' + i % 26);
  // Empties the log so that the event below is its one record and can be read as records[0].
  ClearLog();
  Manager().LogEvent({.Category = lcWarning,
                      .EventType = leDeadSession,
                      .SessionHandle = 7,
                      .ThreadID = 0x01020304,
                      .RequestCode = 1181,
                      .UserName = user,
                      .Encrypted = true,
                      .Address = address,
                      .UniqueID = "{not kept}",
                      .ClientVersion = 43800,
                      .Text = text,
                      .Time = 2.0});
  const std::vector<TMORVATLogRecord> records = LogRecords();
  ASSERT_EQ(records.size(), 1u);

  // The fields meet without padding. The text has its length at 10 and its characters at 11 to
  // 265, so the next field begins at 266; the last one begins at 408 and takes 8 bytes, which
  // gives 416.
  std::vector<std::uint8_t> golden(416, 0);
  const auto put = [&](std::size_t Offset, std::initializer_list<std::uint8_t> Bytes) {
    std::copy(Bytes.begin(), Bytes.end(), golden.begin() + static_cast<std::ptrdiff_t>(Offset));
  };
  // A text is one length byte followed by its characters, without a terminator. The length must
  // fit a byte, which is why callers pass at most 255 characters.
  const auto putText = [&](std::size_t Offset, std::string_view Text) {
    golden[Offset] = static_cast<std::uint8_t>(Text.size());
    std::copy(Text.begin(), Text.end(), golden.begin() + static_cast<std::ptrdiff_t>(Offset) + 1);
  };
  // The time is a double with its lowest byte first; 2.0 has the bits 0x4000000000000000, so only
  // the last of the eight bytes is set.
  put(0, {0, 0, 0, 0, 0, 0, 0, 0x40});  // 2.0
  put(8, {1, 8});
  putText(10, std::string_view(text).substr(0, 255));
  // 45100 is 0xB02C, stored with the low byte first in eight bytes. The event above does not
  // supply this number, so the manager has to put it in; the client's 43800, 0xAB18, follows it.
  put(266, {0x2c, 0xb0, 0, 0, 0, 0, 0, 0});  // 45100
  put(274, {0x18, 0xab, 0, 0, 0, 0, 0, 0});  // 43800
  putText(282, std::string_view(address).substr(0, 60));
  put(343, {1});
  putText(344, std::string_view(user).substr(0, 30));
  // The request code 1181 is 0x049D, so its two bytes are 9d and 04.
  put(375, {0x9d, 0x04});
  // The event carries only the code. The manager looks up the name and cuts it to the 30
  // characters that fit, which is why it ends in SIZ.
  putText(377, "REQUEST_GETADMINTHREADCACHESIZ");
  // Thread 0x01020304 with its low byte first reads 4, 3, 2, 1, and session 7 follows. No bytes
  // are left for the UniqueID given above, which the record does not keep.
  put(408, {4, 3, 2, 1, 7, 0, 0, 0});
  const std::array<std::uint8_t, 416> bytes = records[0].Bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), golden);

  // Loading the bytes and writing them again must give the same 416, which fails if Load and Bytes
  // disagree on the place or width of a field.
  TMORVATLogRecord loaded;
  loaded.Load(bytes);
  EXPECT_EQ(loaded.Bytes(), bytes);
}

TEST_F(ServerManagerTest, TheHostsLogIsAskedForCountAndRecords) {
  TMORVATLogRecord record;
  // The text is set beforehand so that the zeros expected below prove that the call clears the
  // record and does not merely leave it alone.
  record.Text.Assign("left as it was");
  Manager().GetLogRecord(3, record);
  const std::array<std::uint8_t, 416> zeros{};
  EXPECT_EQ(record.Bytes(), zeros) << "a record no handler fills is zeros";
  EXPECT_EQ(Manager().GetLogCount(), 0);

  Engine().SetHook(Engine().ServerHooks().OnServerLogCount,
                   TMORVATServerLogCountEvent([](std::int32_t& Count) { Count = 12; }));
  // The handler sets only the session, from the number it is asked for. The number 5 must
  // therefore come through unchanged, and the text must be empty.
  Engine().SetHook(Engine().ServerHooks().OnServerLogRecord,
                   TMORVATServerLogRecordEvent([](std::int32_t Number, TMORVATLogRecord& Record) {
                     Record.ClientSession = Number;
                   }));
  EXPECT_EQ(Manager().GetLogCount(), 12);
  // Asks through the engine this time, not the manager, and must reach the same handler.
  Engine().GetServerLogRecord(5, record);
  EXPECT_EQ(record.ClientSession, 5);
  EXPECT_TRUE(record.Text.Empty());
}

// ---------------------------------------------------------------------------
// Listeners

TEST_F(ServerManagerTest, ListenersStartOnceAndStopEveryConnection) {
  // Restarts the engine with an empty administration address, which the log reports as all
  // addresses. ClearLog has to follow it, or entries written while the engine starts could be
  // counted below.
  StartEngine([](TMORVATServerSettings& Settings) { Settings.AdminAddress.clear(); });
  ClearLog();
  // An up time of -1 means the main server is not running, which keeps it apart from a server
  // started less than a second ago, whose up time is 0.
  EXPECT_EQ(Manager().GetUpTime(), -1);
  // Each listener is started twice, but the log must hold one text for each. A second start of a
  // running listener is neither an error nor a restart.
  Manager().StartMainServer();
  Manager().StartMainServer();
  Manager().StartAdminServer();
  Manager().StartAdminServer();
  EXPECT_THAT(LogTexts(), ElementsAre("Starting server on address 127.0.0.1 and port 0",
                                      "Starting admin server on all addresses and port 0"));
  EXPECT_EQ(LogRecords()[0].EventType, leServerStart);
  // The up time counts whole seconds and drops the rest, so 5500 milliseconds give 5.
  FClock->Advance(5500);
  EXPECT_EQ(Manager().GetUpTime(), 5);

  // Two clients whose connections stay until they are closed.
  TSignal served[2];
  // The scripts are added before any client connects, so that each connection finds one waiting.
  // Each has its own signal, and served outlives the threads because the server is stopped before
  // the test ends.
  for (TSignal& signal : served)
    Manager().AddScript([&signal](TScriptThread& Thread) {
      signal.Set();
      Thread.WaitForClose();
    });
  // The setting is port 0, which lets the system choose a free one, so the real port has to be
  // asked for after the start.
  const int port = Manager().MainServer().LocalPort();
  mtest::TRawFrameClient first(port), second(port);
  // A client's connect can succeed before the server has handed the connection to a thread. Only
  // after both signals is a count of 2 certain.
  served[0].Wait();
  served[1].Wait();
  EXPECT_EQ(Manager().MainServer().ActiveConnections(), 2);

  ClearLog();
  // The second stop must do nothing, as the single text expected below shows. That single text
  // also shows that the administration listener, still running, is not stopped along with the main
  // one.
  Manager().StopMainServer();
  Manager().StopMainServer();
  EXPECT_TRUE(first.WaitClosed(10000));
  EXPECT_TRUE(second.WaitClosed(10000));
  // Nothing here waits for the server's threads themselves, so StopMainServer has to have ended
  // them by the time it returns.
  EXPECT_EQ(Manager().MainServer().ActiveConnections(), 0);
  EXPECT_EQ(Manager().MainServer().ActiveThreads(), 0);
  EXPECT_THAT(LogTexts(), ElementsAre("Stopping server on address 127.0.0.1 and port 0"));
  EXPECT_EQ(Manager().GetUpTime(), -1);
}

TEST_F(ServerManagerTest, ABusyPortIsLoggedAndRaised) {
  Manager().StartMainServer();
  // Borrows a port that was free a moment ago. It is kept in a local because the engine that chose
  // it is replaced by the next statement.
  const int port = Manager().MainServer().LocalPort();
  StartEngine([port](TMORVATServerSettings& Settings) {
    Settings.MainPort = port;
    Settings.AdminPort = port;
  });
  // The first engine's server is gone with its listener; a second one holds
  // the port now.
  TMORVATServerSocketWrapper holder;
  // The holder is a local of the test, so it keeps the port through both failed starts.
  holder.Listen({}, "127.0.0.1", {}, port);
  ClearLog();
  EXPECT_ANY_THROW(Manager().StartMainServer());
  EXPECT_ANY_THROW(Manager().StartAdminServer());
  const std::vector<std::string> texts = LogTexts();
  // Each attempt writes two entries: the announcement at 0 and 2, the error at 1 and 3. The
  // failure is therefore both logged and raised to the caller.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "Starting server on address 127.0.0.1 and port " + std::to_string(port));
  // Only the beginning and the end of the text are compared, since the socket error between them
  // depends on the platform.
  EXPECT_THAT(texts[1], ::testing::StartsWith("Internal error starting server [Socket error: "));
  EXPECT_THAT(texts[1], ::testing::EndsWith("]"));
  EXPECT_THAT(texts[3], ::testing::StartsWith("Internal error starting admin server [Socket "));
  EXPECT_EQ(LogRecords()[1].Category, lcError);
  EXPECT_TRUE(Manager().Stopped());
}

// ---------------------------------------------------------------------------
// Sessions

TEST_F(ServerManagerTest, SessionsConnectLogInAndGoByKind) {
  auto client = Client({.Process = "PC-7:55", .ThreadValue = 3, .Address = "10.0.0.9"});
  TMORVATServerSession* session = Manager().ConnectServerSession(*client);
  EXPECT_EQ(client->SessionHandle(), session->Handle());
  // 38 characters are the 36 of a GUID's text and its two braces.
  EXPECT_EQ(session->UserUniqueID().size(), 38u);
  EXPECT_EQ(session->UserAddress(), "10.0.0.9");
  // Exact equality is possible because nothing advances the fixture's clock between the connect
  // and this check.
  EXPECT_EQ(session->Created(), FClock->Now());
  EXPECT_FALSE(session->TryLock()) << "a new session comes locked";
  // The count is taken before the login, in the order that Connect uses too.
  ASSERT_TRUE(Config().CheckUserMaxConnections("admin"));
  Manager().LoginServerSession(*session, "admin");
  // The name joins the user and the handle with an underscore, so two sessions of one user never
  // share a name: handle 3 would give admin_3.
  EXPECT_EQ(session->SessionManager()->Name(), "admin_" + std::to_string(session->Handle()));
  EXPECT_EQ(session->SessionManager()->UserName(), "admin");
  EXPECT_EQ(session->SessionManager()->Address(), "10.0.0.9");
  session->Unlock();

  auto adminClient = Client();
  TMORVATAdminSession* admin = Manager().ConnectAdminSession(*adminClient);
  admin->Unlock();
  EXPECT_EQ(Manager().GetServerSessionCount(), 1) << "administration sessions are not counted";
  EXPECT_EQ(Manager().GetConnectedServerSessionCount(), 1);
  // Each lookup also checks the kind of session, so a handle that exists but belongs to the other
  // kind gives null, just like the unknown handle 999.
  EXPECT_EQ(Manager().AcquireServerSession(admin->Handle(), true), nullptr);
  EXPECT_EQ(Manager().AcquireAdminSession(session->Handle(), true), nullptr);
  EXPECT_EQ(Manager().AcquireServerSession(999, true), nullptr);
  // An administrator's disconnect or remove of its own handle finds no
  // database-server session and leaves it alone.
  EXPECT_FALSE(Manager().DisconnectServerSession(admin->Handle()));
  EXPECT_FALSE(Manager().RemoveServerSession(admin->Handle()));
  // Finding the session takes its lock, hence the Unlock below. That it can be locked at all shows
  // that the two refused calls did not keep the lock.
  EXPECT_EQ(Manager().AcquireAdminSession(admin->Handle(), true), admin);
  EXPECT_TRUE(admin->Connected());
  admin->Unlock();

  std::int32_t id;
  rtl::TDateTime created, last;
  std::string user, address, lastAddress;
  // Starts as true so that the false expected below must have been written by the call.
  bool encrypted = true;
  ASSERT_TRUE(
      Manager().GetServerSessionInfo(1, id, created, last, user, address, encrypted, lastAddress));
  EXPECT_EQ(id, session->Handle());
  EXPECT_EQ(user, "admin");
  EXPECT_EQ(address, "10.0.0.9");
  EXPECT_FALSE(encrypted);
  // Two sessions exist, but the administration session has no number of its own here, so number 2
  // is already past the end.
  EXPECT_FALSE(
      Manager().GetServerSessionInfo(2, id, created, last, user, address, encrypted, lastAddress));

  // The server's limit counts connected database-server sessions.
  SetServer([](TMORVATConfigServer& Server) { Server.MaxConnections = 2; });
  // One database-server session is connected against a limit of 2, so there is room. The next one
  // makes it 2 and the check fails, and losing that connection brings it back to 1. The second
  // session never logs in and is counted all the same.
  EXPECT_TRUE(Manager().CheckMaxConnections());
  auto another = Client();
  Connect(*another);
  EXPECT_FALSE(Manager().CheckMaxConnections());
  another->Reset();
  EXPECT_TRUE(Manager().CheckMaxConnections());
}

TEST_F(ServerManagerTest, ASessionThatNeverLoggedInGoesWithItsConnection) {
  auto first = Client();
  auto second = Client();
  TMORVATServerSession* anonymous = Connect(*first);
  TMORVATServerSession* named = Connect(*second, "Admin");
  // The handle is copied while the session exists. The session object is gone after first->Reset,
  // so reading it from there would touch freed memory; the named session survives its Reset and
  // can still be asked.
  const std::int32_t anonymousHandle = anonymous->Handle();
  ClearLog();
  first->Reset();
  second->Reset();
  EXPECT_EQ(Manager().AcquireServerSession(anonymousHandle, false), nullptr);
  // The false asks for a lookup without a lock, so there is nothing to unlock afterwards.
  EXPECT_EQ(Manager().AcquireServerSession(named->Handle(), false), named);
  EXPECT_FALSE(named->Connected());
  EXPECT_EQ(first->SessionHandle(), 0);
  // When the connection ends, the current address moves to LastAddress and UserAddress is emptied.
  // Log records and host notifications about a dead session still have an address that way.
  EXPECT_EQ(named->LastAddress(), "127.0.0.1");
  EXPECT_TRUE(named->UserAddress().empty());
  // Both ends are logged, including that of the session that disappears. The anonymous one went
  // first, so the record at 1 belongs to the named session.
  EXPECT_THAT(LogTexts(), ElementsAre("Connection closed", "Connection closed"));
  EXPECT_EQ(LogRecords()[1].EventType, leDisconnect);
  EXPECT_EQ(LogRecords()[1].ClientUser.Str(), "Admin");
  EXPECT_EQ(LogRecords()[1].ClientSession, named->Handle());
  EXPECT_EQ(Manager().GetServerSessionCount(), 1);
}

TEST_F(ServerManagerTest, UserCountsFollowConnectionsAndEndAtZero) {
  // The 3 is the user's connection limit, which the loop below uses up exactly.
  ASSERT_TRUE(Config().AddUser("bob", "pw", 3, false, ""));
  std::vector<std::unique_ptr<TClientThread>> clients;
  std::vector<TMORVATServerSession*> sessions;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Client({.UniqueID = {}}));
    sessions.push_back(Connect(*clients.back(), "bob"));
  }
  EXPECT_EQ(Config().UserConnections("bob"), 3);
  EXPECT_FALSE(Config().CheckUserMaxConnections("bob")) << "the user's limit is reached";

  // A connection drops: its session stays, dead, and counts no more.
  clients[0]->Reset();
  EXPECT_EQ(Config().UserConnections("bob"), 2);
  // The client comes back on a new connection: counted again by the
  // reconnect's check.
  auto back = Client({.Version = 45100, .UniqueID = sessions[0]->UserUniqueID()});
  TMORVATServerSession* found = nullptr;
  // A reconnect does not count the user by itself. The count stays at 2 here until
  // CountSessionUser raises it to 3, so whoever reconnects a session has to make both calls.
  ASSERT_TRUE(Manager().ReconnectServerSession(*back, sessions[0]->Handle(), found));
  EXPECT_EQ(found, sessions[0]);
  EXPECT_TRUE(Manager().CountSessionUser(*back));
  EXPECT_EQ(Config().UserConnections("bob"), 3);
  // A reconnect that displaces a live connection takes its count over.
  auto again = Client({.Version = 45100, .UniqueID = sessions[1]->UserUniqueID()});
  // This session still had a live connection. Detaching it lowers the count from 3 to 2 at once,
  // and CountSessionUser then raises it to 3 again, so the user is never counted twice for one
  // session.
  ASSERT_TRUE(Manager().ReconnectServerSession(*again, sessions[1]->Handle(), found));
  EXPECT_EQ(Config().UserConnections("bob"), 2);
  EXPECT_TRUE(Manager().CountSessionUser(*again));
  EXPECT_EQ(Config().UserConnections("bob"), 3);
  // The displaced connection ends without touching the session.
  clients[1]->Reset();
  // The old client's Reset must see that the session now belongs to another thread. Were it to
  // detach the session anyway, the new connection would lose it and the count would fall to 2.
  EXPECT_EQ(sessions[1]->Thread(), again.get());
  EXPECT_EQ(again->SessionHandle(), sessions[1]->Handle());
  EXPECT_EQ(Config().UserConnections("bob"), 3);

  // Disconnect and remove by an administrator lower it.
  EXPECT_TRUE(Manager().DisconnectServerSession(sessions[2]->Handle()));
  EXPECT_EQ(Config().UserConnections("bob"), 2);
  EXPECT_TRUE(Manager().RemoveServerSession(sessions[1]->Handle()));
  EXPECT_EQ(Config().UserConnections("bob"), 1);
  // Removing a dead session changes nothing more.
  EXPECT_TRUE(Manager().RemoveServerSession(sessions[2]->Handle()));
  EXPECT_EQ(Config().UserConnections("bob"), 1);
  // The last live connection ends, 1 to 0. The session is still there and dead, which is why one
  // more remove is needed before the session count reaches 0.
  back->Reset();
  EXPECT_EQ(Config().UserConnections("bob"), 0);
  EXPECT_TRUE(Manager().RemoveServerSession(sessions[0]->Handle()));
  EXPECT_EQ(Manager().GetServerSessionCount(), 0);
  EXPECT_EQ(Config().UserConnections("bob"), 0);
  EXPECT_EQ(Config().UserConnections("Admin"), 0);
}

TEST_F(ServerManagerTest, AReconnectMustComeFromTheSessionsClient) {
  // One row: the client that makes the session, the client that asks for it afterwards, and
  // whether it must get it.
  struct TCase {
    const char* Name;
    TClientIdentity Maker;
    TClientIdentity Taker;
    bool Taken;
  };
  const std::string id = "{00000000-0000-0000-0000-000000000001}";
  // Version 43700 is 4.37. Such clients are matched by process, whatever its letter case, and by
  // thread. Sessions made by 4.38 or later need the unique id, and a matching process and thread
  // do not replace it, even when the taker claims to be older.
  const TCase cases[] = {
      {"4.37: process and thread",
       {.Version = 43700, .Process = "PC:1", .ThreadValue = 5},
       {.Version = 43700, .Process = "pc:1", .ThreadValue = 5},
       true},
      {"4.37: another thread",
       {.Version = 43700, .Process = "PC:1", .ThreadValue = 5},
       {.Version = 43700, .Process = "PC:1", .ThreadValue = 6},
       false},
      {"4.38: by the unique id",
       {.Version = 43800},
       {.Version = 45100, .Process = "other", .ThreadValue = 9, .UniqueID = "UNIQUE"},
       true},
      {"4.38: one claiming 4.37 with its process and thread",
       {.Version = 43800, .Process = "PC:1", .ThreadValue = 5},
       {.Version = 43700, .Process = "PC:1", .ThreadValue = 5},
       false},
      {"4.38: another unique id", {.Version = 45100}, {.Version = 45100, .UniqueID = id}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto maker = Client(c.Maker);
    TMORVATServerSession* session = Connect(*maker, "Admin");
    // The session has to be dead before the attempt; only then does Connected() afterwards tell
    // whether the taker got it.
    maker->Reset();
    TClientIdentity taker = c.Taker;
    // The unique id is made at connect, so the table cannot hold it. The marker text is replaced
    // here by the id of this row's session.
    if (taker.UniqueID == "UNIQUE") taker.UniqueID = session->UserUniqueID();
    auto client = Client(taker);
    TMORVATServerSession* found = nullptr;
    EXPECT_EQ(Manager().ReconnectServerSession(*client, session->Handle(), found), c.Taken);
    EXPECT_EQ(session->Connected(), c.Taken);
    EXPECT_EQ(found, c.Taken ? session : nullptr);
    // Removes the session whether it is live or dead, so that each row starts without sessions and
    // without a count left on the user.
    EXPECT_TRUE(Manager().RemoveServerSession(session->Handle()));
  }
  auto client = Client();
  TMORVATServerSession* found = nullptr;
  // 0 is the handle of a client that has no session, so it must never match one.
  EXPECT_FALSE(Manager().ReconnectServerSession(*client, 0, found));
}

TEST_F(ServerManagerTest, ASessionHeldElsewhereIsWaitedForThenRefused) {
  auto owner = Client({.Version = 45100});
  TMORVATServerSession* session = Connect(*owner, "Admin");
  ASSERT_TRUE(session->TryLock());  // a request of another thread holds it
  auto taker = Client({.Version = 45100, .UniqueID = session->UserUniqueID()});
  TMORVATServerSession* found = nullptr;
  // The handle is read once here, so the calls below do not depend on the session object.
  const std::int32_t handle = session->Handle();
  const std::function<void()> calls[] = {
      [&] { Manager().ReconnectServerSession(*taker, handle, found); },
      [&] { Manager().DisconnectServerSession(handle); },
      [&] { Manager().RemoveServerSession(handle); },
  };
  // Each call tries for about two seconds of the fixture's clock and then raises the lock error.
  // The upper bound of 2100 catches a call that waits twice. As none of them gets the lock, the
  // session is unchanged for the next one.
  for (const auto& call : calls) {
    const mtest::TWaited waited = mtest::Waited(*FClock, call);
    EXPECT_EQ(waited.Error, ErrSessionLock);
    EXPECT_GE(waited.Milliseconds, 2000u);
    EXPECT_LT(waited.Milliseconds, 2100u);
  }
  // The same call once more, this time for the wording of the error, which has to name the
  // session's handle.
  try {
    Manager().DisconnectServerSession(handle);
  } catch (const EMORVATEngineError& E) {
    EXPECT_STREQ(
        E.what(),
        ("MORVAT Engine Error # 10243 Cannot lock the session (ID: " + std::to_string(handle) + ")")
            .c_str());
  }
  // AcquireServerSession waits just as long, but it reports failure by returning null instead of
  // raising, so a caller has to check its result.
  const mtest::TWaited acquired = mtest::Waited(
      *FClock, [&] { EXPECT_EQ(Manager().AcquireServerSession(handle, true), nullptr); });
  EXPECT_EQ(acquired.Error, 0);
  EXPECT_GE(acquired.Milliseconds, 2000u);
  EXPECT_EQ(Manager().AcquireServerSession(handle, false), session) << "unlocked lookups find it";
  // Gives back the lock taken by TryLock at the start. The unlocked lookup before it took none,
  // while the locked one after it needs its own Unlock.
  session->Unlock();
  EXPECT_EQ(Manager().AcquireServerSession(handle, true), session);
  session->Unlock();
}

// A connection that ends while its session is held elsewhere waits for it,
// so that the thread never goes back to serve another client while the
// session still names it.
TEST_F(ServerManagerTest, AnEndingConnectionWaitsForItsSession) {
  auto client = Client();
  TMORVATServerSession* session = Connect(*client, "Admin");
  ASSERT_TRUE(session->TryLock());
  // Reset runs on a thread of its own because it blocks until this test unlocks the session;
  // called directly, it would never return.
  std::thread ending([&] { client->Reset(); });
  // Past several of the operations' waits.
  while (FClock->Elapsed() < 7000)
    std::this_thread::yield();
  // 7000 milliseconds are more than three waits of 2000. Unlike the calls of the previous test,
  // the ending connection must not give up, so the session is still attached.
  EXPECT_TRUE(session->Connected());
  session->Unlock();
  // The join comes before the checks, since only then has Reset surely finished.
  ending.join();
  EXPECT_FALSE(session->Connected());
  EXPECT_EQ(client->SessionHandle(), 0);
}

// A reconnect from a new connection closes the one the session had; that
// connection, as it ends, leaves the session on the new one.
TEST_F(ServerManagerTest, AReconnectShutsTheOldConnectionAndKeepsTheNew) {
  Manager().StartMainServer();
  const int port = Manager().MainServer().LocalPort();
  TSignal loggedIn, reconnected, oldEnded;
  std::int32_t handle = 0;
  std::string uniqueID;
  // The scripts run on the server's threads and use this test's locals by reference. The handle
  // and the unique id are written before loggedIn is set and read only after waiting for it, so
  // the threads never use them at the same time.
  Manager().AddScript([&](TScriptThread& Thread) {
    Thread.SetClient({.Version = 45100});
    TMORVATServerSession* session = Manager().ConnectServerSession(Thread);
    Config().CheckUserMaxConnections("Admin");
    Manager().LoginServerSession(*session, "Admin");
    handle = session->Handle();
    uniqueID = session->UserUniqueID();
    session->Unlock();
    loggedIn.Set();
    // Returns when the reconnect shuts this connection. The Reset after it is the normal end of a
    // connection, and it must leave alone a session that has since moved to another thread.
    Thread.WaitForClose();
    Thread.Reset();
    oldEnded.Set();
  });
  mtest::TRawFrameClient oldClient(port);
  loggedIn.Wait();
  // Added only after the first client is logged in, so the first connection cannot pick up this
  // script by mistake.
  Manager().AddScript([&](TScriptThread& Thread) {
    Thread.SetClient({.Version = 45100, .UniqueID = uniqueID});
    TMORVATServerSession* session = nullptr;
    EXPECT_TRUE(Manager().ReconnectServerSession(Thread, handle, session));
    EXPECT_TRUE(Manager().CountSessionUser(Thread));
    reconnected.Set();
    Thread.WaitForClose();
  });
  mtest::TRawFrameClient newClient(port);
  reconnected.Wait();
  EXPECT_TRUE(oldClient.WaitClosed(10000));
  // Without this wait the checks below could run before the old connection's Reset and would prove
  // nothing about it.
  oldEnded.Wait();
  TMORVATServerSession* session = Manager().AcquireServerSession(handle, true);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->Connected());
  session->Unlock();
  // One session, one count: the old connection's count was given up and the new one counted once.
  EXPECT_EQ(Config().UserConnections("Admin"), 1);
  // Cancelling the session's work closes the new connection.
  session->CancelProgress();
  EXPECT_TRUE(newClient.WaitClosed(10000));
  // The second script does not call Reset, so its thread detaches the session as it finishes, and
  // the stop waits for that. The checks after it can then run without a signal.
  Manager().StopMainServer();
  EXPECT_FALSE(session->Connected()) << "the session stays, dead";
  EXPECT_EQ(Config().UserConnections("Admin"), 0);
}

// A host's connect handler that raises reaches the caller; no session is
// left behind.
TEST_F(ServerManagerTest, ARaisingHostHandlerReachesItsCaller) {
  Engine().SetHook(Engine().ServerHooks().OnServerConnect,
                   TMORVATServerConnectEvent([](bool, const std::string&, TMORVATServerUserData&) {
                     throw rtl::Exception("the host refuses");
                   }));
  auto client = Client();
  EXPECT_THROW(Manager().ConnectServerSession(*client), rtl::Exception);
  // The exception must not leave half a connection: no session remains in the table, and the
  // client holds no handle.
  EXPECT_EQ(Manager().GetServerSessionCount(), 0);
  EXPECT_EQ(client->SessionHandle(), 0);

  // An empty handler removes the hook, without which the Connect below would raise again.
  Engine().SetHook(Engine().ServerHooks().OnServerConnect, TMORVATServerConnectEvent());
  Engine().SetHook(Engine().ServerHooks().OnServerDisconnect,
                   TMORVATServerDisconnectEvent([](TMORVATBaseObject*, const std::string&) {
                     throw rtl::Exception("the host fails");
                   }));
  TMORVATServerSession* session = Connect(*client, "Admin");
  // The handler raises in the middle of the disconnect. The caller gets the exception, but the
  // session is already dead and the user's count lowered, so a failing host cannot leak
  // connections.
  EXPECT_THROW(Manager().DisconnectServerSession(session->Handle()), rtl::Exception);
  EXPECT_FALSE(session->Connected()) << "detached all the same";
  EXPECT_EQ(Config().UserConnections("Admin"), 0);
  // Locking succeeds, so the failed disconnect has released the session's lock on its way out.
  EXPECT_EQ(Manager().AcquireServerSession(session->Handle(), true), session);
  session->Unlock();

  // A log that raises leaves the sweep going: every dead session beyond the
  // limit goes.
  SetServer([](TMORVATConfigServer& Server) { Server.MaxDeadSessions = 0; });
  // Removed before other->Reset, which would otherwise run into the raising handler.
  Engine().SetHook(Engine().ServerHooks().OnServerDisconnect, TMORVATServerDisconnectEvent());
  auto other = Client();
  Connect(*other, "Admin");
  other->Reset();
  // Set last, so that the connects and the disconnect above can still write their log entries. Two
  // dead sessions are left, and with a limit of 0 both must go although the handler raises for
  // each.
  Engine().SetHook(Engine().ServerHooks().OnServerLogEvent,
                   TMORVATServerLogEventEvent(
                       [](const TMORVATLogRecord&) { throw rtl::Exception("the log is full"); }));
  Manager().RemoveDeadSessions();
  EXPECT_EQ(Manager().GetServerSessionCount(), 0);
}

// The host's notifications carry the object it attached at connect.
TEST_F(ServerManagerTest, TheHostHearsOfSessionsWithItsObject) {
  // Records its own destruction, so the list of events shows when the object is freed and not only
  // that it is.
  struct TUserData : TMORVATBaseObject {
    std::vector<std::string>* Events;
    explicit TUserData(std::vector<std::string>* E) : Events(E) {}
    ~TUserData() override { Events->push_back("freed"); }
  };
  std::vector<std::string> events;
  TMORVATServerHooks& hooks = Engine().ServerHooks();
  Engine().SetHook(hooks.OnServerConnect,
                   TMORVATServerConnectEvent([&](bool Encrypted, const std::string& Address,
                                                 TMORVATServerUserData& UserData) {
                     events.push_back("connect " + Address + (Encrypted ? " encrypted" : ""));
                     // The session takes ownership of the object here. Reconnect, login and
                     // disconnect handlers see it only as a plain pointer and must not free it.
                     UserData = std::make_unique<TUserData>(&events);
                   }));
  Engine().SetHook(
      hooks.OnServerReconnect, TMORVATServerReconnectEvent([&](bool, const std::string& Address,
                                                               TMORVATBaseObject* UserData) {
        events.push_back("reconnect " + Address + (UserData != nullptr ? " with data" : ""));
      }));
  Engine().SetHook(hooks.OnServerLogin,
                   TMORVATServerLoginEvent([&](const std::string& User, TMORVATBaseObject*) {
                     events.push_back("login " + User);
                   }));
  Engine().SetHook(hooks.OnServerDisconnect,
                   TMORVATServerDisconnectEvent([&](TMORVATBaseObject*, const std::string& Last) {
                     events.push_back("disconnect " + Last);
                   }));
  // Logout is handed the owning pointer itself, so the handler may free the object. The reset puts
  // "freed" directly after "logout".
  Engine().SetHook(hooks.OnServerLogout,
                   TMORVATServerLogoutEvent([&](TMORVATServerUserData& UserData) {
                     events.push_back("logout");
                     UserData.reset();
                   }));
  auto first = Client({.Version = 45100, .Encrypted = true, .Address = "10.1.1.1"});
  TMORVATServerSession* session = Connect(*first, "Admin");
  first->Reset();
  auto second =
      Client({.Version = 45100, .UniqueID = session->UserUniqueID(), .Address = "10.2.2.2"});
  TMORVATServerSession* found = nullptr;
  ASSERT_TRUE(Manager().ReconnectServerSession(*second, session->Handle(), found));
  // The session is live at this point, yet the host hears only the logout: the expected list has
  // no disconnect for 10.2.2.2.
  EXPECT_TRUE(Manager().RemoveServerSession(session->Handle()));
  EXPECT_THAT(events,
              ElementsAre("connect 10.1.1.1 encrypted", "login Admin", "disconnect 10.1.1.1",
                          "reconnect 10.2.2.2 with data", "logout", "freed"));
}

// ---------------------------------------------------------------------------
// Dead sessions

TEST_F(ServerManagerTest, TheSweepRemovesTheDeadBeyondTheLimit) {
  // With DeadSessionExpires at 0, age removes nothing, so the limit of 64 alone decides what goes.
  SetServer([](TMORVATConfigServer& Server) {
    Server.MaxDeadSessions = 64;
    Server.DeadSessionExpires = 0;
  });
  auto client = Client();
  auto live = Client();
  std::vector<std::int32_t> handles;
  // Makes 70 dead sessions with one client, whose Reset ends each connection before the next
  // connect. 70 less 64 leaves 6 to remove.
  for (int i = 0; i < 70; ++i) {
    handles.push_back(Connect(*client, "Admin")->Handle());
    client->Reset();
    if (i == 30) Connect(*live, "Admin");  // a live one among them
  }
  FClock->Advance(100u * 24 * 3600 * 1000);  // any age
  ClearLog();
  Manager().RemoveDeadSessions();
  // The sweep keeps the first 64 dead sessions in handle order and removes those after them. The
  // live session does not use up any of the 64.
  std::vector<std::int32_t> expected(handles.begin(), handles.begin() + 64);
  expected.push_back(live->SessionHandle());
  // The live session connected in the middle, so its handle belongs among the others and not at
  // the end where it was appended.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(SessionHandles(), expected);
  const std::vector<TMORVATLogRecord> records = LogRecords();
  ASSERT_EQ(records.size(), 6u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].Text.Str(), "Dead session removed");
    EXPECT_EQ(records[i].Category, lcWarning);
    EXPECT_EQ(records[i].EventType, leDeadSession);
    // The records follow the order of removal: record 0 names handles[64] and record 5 names
    // handles[69].
    EXPECT_EQ(records[i].ClientSession, handles[64 + i]);
    EXPECT_EQ(records[i].ClientUser.Str(), "Admin");
    // A dead session has no current address, so the record has to take the last one.
    EXPECT_EQ(records[i].ClientAddress.Str(), "127.0.0.1");
  }
}

TEST_F(ServerManagerTest, ADeadSessionGoesASecondAfterItExpires) {
  SetServer([](TMORVATConfigServer& Server) { Server.DeadSessionExpires = 600; });
  auto client = Client();
  TMORVATServerSession* session = Connect(*client, "Admin");
  client->Reset();
  auto other = Client();
  TMORVATServerSession* locked = Connect(*other, "Admin");
  other->Reset();
  // The age is cut to whole seconds and has to be greater than the limit: 600999 milliseconds
  // count as 600 and stay, while one more makes 601 and the session goes. Both sessions died at
  // the same clock time, so they expire together.
  FClock->Advance(600 * 1000 + 999);
  Manager().RemoveDeadSessions();
  EXPECT_EQ(SessionHandles().size(), 2u) << "600.999 seconds are 600 whole seconds";
  FClock->Advance(1);
  ASSERT_TRUE(locked->TryLock());  // one that cannot be locked is passed over
  Manager().RemoveDeadSessions();
  // Only the locked session is left. The sweep does not wait for it as a disconnect would, so one
  // busy session cannot hold up the rest.
  EXPECT_THAT(SessionHandles(), ElementsAre(locked->Handle()));
  (void)session;
  // With the lock given back, the next sweep takes the session it passed over.
  locked->Unlock();
  Manager().RemoveDeadSessions();
  EXPECT_TRUE(SessionHandles().empty());
}

TEST_F(ServerManagerTest, ACrowdedTableIsSweptBeforeAConnect) {
  SetServer([](TMORVATConfigServer& Server) { Server.MaxDeadSessions = 0; });
  auto client = Client();
  for (int i = 0; i < 10; ++i) {
    // Each round leaves one dead session. The limit of 0 allows none, but they stay because
    // nothing has run a sweep yet.
    Connect(*client, "Admin");
    client->Reset();
  }
  auto admin = Client();
  // Administration sessions share the table, though they are not in the session count. Together
  // with the 10 dead ones they fill it until exactly MinFreeSessions entries are free.
  const int fill = TMORVATServerManager::MaxSessions - TMORVATServerManager::MinFreeSessions - 10;
  for (int i = 0; i < fill; ++i)
    Manager().ConnectAdminSession(*admin)->Unlock();
  EXPECT_EQ(Manager().GetServerSessionCount(), 10) << "exactly 64 free entries: no sweep yet";
  // With 64 entries free this connect does not sweep, so the 10 dead sessions and the new one make
  // 11. It leaves 63 free, which is below the minimum, and the following connect therefore sweeps
  // first: the 10 go and 2 remain.
  Connect(*client);
  EXPECT_EQ(Manager().GetServerSessionCount(), 11);
  Connect(*client);
  EXPECT_EQ(Manager().GetServerSessionCount(), 2) << "63 free: the dead went first";
}

// With no database-server session left, the sweep deletes the in-memory
// files of the clients' folders, and only those.
TEST_F(ServerManagerTest, TheLastSweepDeletesOnlyTheClientsMemoryFiles) {
  // Creates an in-memory file and closes it at once. The file outlives its handle, so something
  // has to delete it later.
  const auto create = [](const std::string& Name) {
    TMORVATFile* file = nullptr;
    const std::int32_t handle = Engine().CreateFile(Name, /*IsMemory=*/true, file, false, false);
    ASSERT_GT(handle, 0) << Name;
    Engine().CloseFile(file, /*IsMemory=*/true, handle);
  };
  // CLIENT-B differs from its folder only in letter case and must be deleted. client-ab merely
  // begins like client-a and must stay, so the whole folder name has to match.
  for (const char* name :
       {"client-a/t.dat", "client-a/t.idx", "CLIENT-B/u.dat", "host/v.dat", "client-ab/w.dat"})
    create(name);
  Manager().AddClientMemoryFolder("client-a");
  // The trailing separator must make no difference to which files are found.
  Manager().AddClientMemoryFolder("client-b\\");
  auto client = Client();
  Connect(*client, "Admin");
  // The client is still connected, so this sweep must leave all five files alone.
  Manager().RemoveDeadSessions();
  rtl::TStringList names;
  Engine().GetFileNames(true, "*", true, true, names);
  EXPECT_EQ(names.Count(), 5) << "a session is left";
  EXPECT_TRUE(Manager().RemoveServerSession(client->SessionHandle()));
  Manager().RemoveDeadSessions();
  Engine().GetFileNames(true, "*", true, true, names);
  std::vector<std::string> left;
  for (int i = 0; i < names.Count(); ++i)
    left.push_back(names[i]);
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("client-ab/w.dat", "host/v.dat"));
  // The sweep forgets the folders along with their files, so a later one does not delete what a
  // host puts there afterwards.
  EXPECT_TRUE(Manager().ClientMemoryFolders().empty());
}

// ---------------------------------------------------------------------------
// The engine's server administration and events

TEST_F(ServerManagerTest, AdministrationRaisesEachRowsErrorNamingTheServer) {
  bool directoryError;
  // Provides the names that the "taken" rows collide with, and the database and procedure in which
  // other rows look for a user who is not there.
  ASSERT_TRUE(Config().AddDatabase("db", "", directoryError, File("db")));
  ASSERT_TRUE(Config().AddDatabaseUser("db", "alice", ConfigRightRead));
  ASSERT_TRUE(Config().AddProcedure("proc", ""));
  ASSERT_TRUE(Config().AddProcedureUser("proc", "alice", ConfigRightExecute));
  ASSERT_TRUE(Config().AddEvent("ev", TMORVATConfigEvent()));
  // No folder can be created below a plain file, so this path is refused whatever rights the test
  // runs with.
  FTemp.WriteFile("plain", "a file");
  const std::string refused = File("plain") + "/sub";
  TMORVATEngineManager& e = Engine();
  // Targets for the calls' results. They are shared by all rows, since each call raises and the
  // values are not looked at.
  std::string s1, s2;
  bool b = false;
  std::uint16_t w = 0;
  std::uint32_t r = 0;
  std::vector<std::string> list;
  std::uint8_t u8 = 0;
  rtl::TDateTime d = 0;
  std::array<bool, 7> days{};
  std::array<bool, 12> months{};
  // Name fields that a row leaves out are empty, and they are compared too. A row therefore also
  // says which names the error must not carry.
  struct TRow {
    const char* Name;
    std::function<void()> Call;
    TMORVATErrorCode Code;
    std::string User, Database, Procedure, Event;
  };
  // An unknown database or procedure is reported before an unknown user, and then without the
  // user's name. Names are matched without regard to case but reported as the caller wrote them:
  // adding "DB" collides with "db", and the error says "DB".
  const std::vector<TRow> rows = {
      {"GetServerUser", [&] { e.GetServerUser("nobody", s1, s2, b, w); }, 11291, "nobody"},
      {"AddServerUser empty", [&] { e.AddServerUser("", "p", "", false, 1); }, 11290},
      {"AddServerUser taken", [&] { e.AddServerUser("ADMIN", "p", "", false, 1); }, 11292, "ADMIN"},
      {"ModifyServerUser", [&] { e.ModifyServerUser("nobody", "p", "", false, 1); }, 11291,
       "nobody"},
      {"ModifyServerUserPassword", [&] { e.ModifyServerUserPassword("nobody", "p"); }, 11291,
       "nobody"},
      {"DeleteServerUser", [&] { e.DeleteServerUser("nobody"); }, 11291, "nobody"},
      {"GetServerDatabase", [&] { e.GetServerDatabase("nodb", s1, s2); }, 11294, "", "nodb"},
      {"AddServerDatabase empty", [&] { e.AddServerDatabase("", "", Dir()); }, 11293},
      {"AddServerDatabase Memory", [&] { e.AddServerDatabase("Memory", "", Dir()); }, 11293, "",
       "Memory"},
      {"AddServerDatabase remote_query", [&] { e.AddServerDatabase("remote_query", "", Dir()); },
       11293, "", "remote_query"},
      {"AddServerDatabase refused folder", [&] { e.AddServerDatabase("new", "", refused); }, 11293,
       "", "new"},
      {"AddServerDatabase taken", [&] { e.AddServerDatabase("DB", "", Dir()); }, 11295, "", "DB"},
      {"ModifyServerDatabase", [&] { e.ModifyServerDatabase("nodb", "", Dir()); }, 11294, "",
       "nodb"},
      {"ModifyServerDatabase refused folder", [&] { e.ModifyServerDatabase("db", "", refused); },
       11293, "", "db"},
      {"DeleteServerDatabase", [&] { e.DeleteServerDatabase("nodb"); }, 11294, "", "nodb"},
      {"GetServerDatabaseUserNames", [&] { e.GetServerDatabaseUserNames("nodb", list); }, 11294, "",
       "nodb"},
      {"GetServerDatabaseUser no database", [&] { e.GetServerDatabaseUser("nodb", "alice", r); },
       11294, "", "nodb"},
      {"GetServerDatabaseUser", [&] { e.GetServerDatabaseUser("db", "bob", r); }, 11297, "bob",
       "db"},
      {"AddServerDatabaseUser no database", [&] { e.AddServerDatabaseUser("nodb", "bob", 1); },
       11294, "", "nodb"},
      {"AddServerDatabaseUser taken", [&] { e.AddServerDatabaseUser("db", "ALICE", 1); }, 11298,
       "ALICE", "db"},
      {"ModifyServerDatabaseUser", [&] { e.ModifyServerDatabaseUser("db", "bob", 1); }, 11297,
       "bob", "db"},
      {"DeleteServerDatabaseUser", [&] { e.DeleteServerDatabaseUser("db", "bob"); }, 11297, "bob",
       "db"},
      {"GetServerProcedure", [&] { e.GetServerProcedure("np", s1); }, 11300, "", "", "np"},
      {"AddServerProcedure empty", [&] { e.AddServerProcedure("", ""); }, 11299},
      {"AddServerProcedure taken", [&] { e.AddServerProcedure("PROC", ""); }, 11301, "", "",
       "PROC"},
      {"ModifyServerProcedure", [&] { e.ModifyServerProcedure("np", ""); }, 11300, "", "", "np"},
      {"DeleteServerProcedure", [&] { e.DeleteServerProcedure("np"); }, 11300, "", "", "np"},
      {"GetServerProcedureUserNames", [&] { e.GetServerProcedureUserNames("np", list); }, 11300, "",
       "", "np"},
      {"GetServerProcedureUser no procedure", [&] { e.GetServerProcedureUser("np", "bob", r); },
       11300, "", "", "np"},
      {"GetServerProcedureUser", [&] { e.GetServerProcedureUser("proc", "bob", r); }, 11303, "bob",
       "", "proc"},
      {"AddServerProcedureUser taken", [&] { e.AddServerProcedureUser("proc", "alice", 1); }, 11304,
       "alice", "", "proc"},
      {"ModifyServerProcedureUser", [&] { e.ModifyServerProcedureUser("proc", "bob", 1); }, 11303,
       "bob", "", "proc"},
      {"DeleteServerProcedureUser", [&] { e.DeleteServerProcedureUser("proc", "bob"); }, 11303,
       "bob", "", "proc"},
      {"GetServerEvent",
       [&] { e.GetServerEvent("ne", s1, u8, d, d, d, d, w, days, u8, u8, months, d); }, 11306, "",
       "", "", "ne"},
      {"AddServerEvent empty",
       [&] { e.AddServerEvent("", "", 0, 0, 0, 0, 0, 0, days, 0, 0, months); }, 11305},
      {"AddServerEvent taken",
       [&] { e.AddServerEvent("EV", "", 0, 0, 0, 0, 0, 0, days, 0, 0, months); }, 11307, "", "", "",
       "EV"},
      {"ModifyServerEvent",
       [&] { e.ModifyServerEvent("ne", "", 0, 0, 0, 0, 0, 0, days, 0, 0, months); }, 11306, "", "",
       "", "ne"},
      {"DeleteServerEvent", [&] { e.DeleteServerEvent("ne"); }, 11306, "", "", "", "ne"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    try {
      row.Call();
      // Reached only when the call raised nothing, which counts as a failure of its row.
      ADD_FAILURE() << "nothing raised";
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), row.Code);
      EXPECT_EQ(E.ErrorRemoteName(), "TESTSRV");
      EXPECT_EQ(E.ErrorUserName(), row.User);
      EXPECT_EQ(E.ErrorDatabaseName(), row.Database);
      EXPECT_EQ(E.ErrorProcedureName(), row.Procedure);
      EXPECT_EQ(E.ErrorEventName(), row.Event);
    }
  }
  // The refused calls must not have left anything behind, such as the database "new" whose folder
  // could not be made.
  std::vector<std::string> names;
  e.GetServerDatabaseNames(names);
  EXPECT_THAT(names, ElementsAre("db")) << "nothing changed";
  e.GetServerUserNames(names);
  EXPECT_THAT(names, ElementsAre("Admin"));
}

TEST_F(ServerManagerTest, AdministrationChangesTheConfiguration) {
  TMORVATEngineManager& e = Engine();
  e.AddServerUser("bob", "secret", "Bob's", true, 7);
  std::string password, description;
  bool administrator = false;
  std::uint16_t connections = 0;
  // Asks in other letter case than the user was added with, so lookups must ignore it.
  e.GetServerUser("BOB", password, description, administrator, connections);
  EXPECT_EQ(password, "secret");
  EXPECT_EQ(description, "Bob's");
  EXPECT_TRUE(administrator);
  EXPECT_EQ(connections, 7);
  e.AddServerDatabase("db", "Data", File("db"));
  // A user entry may hold an asterisk. Here it is found again by its own text, so administration
  // treats it as a name and not as a pattern to match users with.
  e.AddServerDatabaseUser("db", "b*", AllDatabaseRights);
  std::uint32_t rights = 0;
  e.GetServerDatabaseUser("db", "B*", rights);
  EXPECT_EQ(rights, AllDatabaseRights);
  // The old entry must be gone afterwards, so the call replaces the list instead of adding to it.
  std::vector<std::string> names{"stale"};
  e.GetServerDatabaseUserNames("db", names);
  EXPECT_THAT(names, ElementsAre("b*"));
  e.AddServerProcedure("p", "Proc");
  e.AddServerProcedureUser("p", "*", ConfigRightExecute);
  e.GetServerProcedureUserNames("p", names);
  EXPECT_THAT(names, ElementsAre("*"));
  std::array<bool, 7> days{true, false, true};
  std::array<bool, 12> months{};
  months[3] = true;
  e.AddServerEvent("ev", "Nightly", rtWeekly, 45000, 46000, 0.25, 0.5, 2, days, 31, 6, months);
  std::string eventDescription;
  std::uint8_t runType = 0, dayOfMonth = 0, dayOfWeek = 0;
  // The last run starts at -1 so that the 0 checked below, which stands for an event that has not
  // run yet, must come from the call.
  rtl::TDateTime startDate, endDate, startTime, endTime, lastRun = -1;
  std::uint16_t interval = 0;
  std::array<bool, 7> daysOut{};
  std::array<bool, 12> monthsOut{};
  e.GetServerEvent("EV", eventDescription, runType, startDate, endDate, startTime, endTime,
                   interval, daysOut, dayOfMonth, dayOfWeek, monthsOut, lastRun);
  EXPECT_EQ(eventDescription, "Nightly");
  EXPECT_EQ(runType, rtWeekly);
  EXPECT_EQ(startDate, 45000);
  EXPECT_EQ(endTime, 0.5);
  EXPECT_EQ(interval, 2);
  EXPECT_EQ(daysOut, days);
  EXPECT_EQ(dayOfMonth, 31);
  EXPECT_EQ(dayOfWeek, 6);
  EXPECT_EQ(monthsOut, months);
  EXPECT_EQ(lastRun, 0);
  e.DeleteServerEvent("ev");
  e.GetServerEventNames(names);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(Config().IsDirty()) << "every change is written";
}

TEST_F(ServerManagerTest, ModifyServerConfigKeepsAMinuteOfTimeoutAndRestartsTheSweep) {
  TMORVATEngineManager& e = Engine();
  // The 3600 seconds set in SetUp; the timer itself counts in milliseconds.
  EXPECT_EQ(Manager().DeadSessionTimerInterval(), 3600u * 1000);
  // The timeout of 10 is below the minimum and must come back as 60. The interval of 5 seconds
  // must reach the running timer as 5000 milliseconds without a restart of the engine.
  e.ModifyServerConfig(true, 10, 10, 5, 100, 3, Dir(), {"10.*", "127.0.0.1"}, {"10.0.0.9"});
  bool deny = false;
  std::uint16_t maxConnections, timeout, interval, expires, maxDead;
  std::string temporary;
  std::vector<std::string> authorized{"stale"}, blocked;
  e.GetServerConfig(deny, maxConnections, timeout, interval, expires, maxDead, temporary,
                    authorized, blocked);
  EXPECT_TRUE(deny);
  EXPECT_EQ(maxConnections, 10);
  EXPECT_EQ(timeout, 60);
  EXPECT_EQ(interval, 5);
  EXPECT_EQ(expires, 100);
  EXPECT_EQ(maxDead, 3);
  EXPECT_EQ(temporary, Dir());
  EXPECT_THAT(authorized, ElementsAre("10.*", "127.0.0.1"));
  EXPECT_THAT(blocked, ElementsAre("10.0.0.9"));
  EXPECT_EQ(Manager().DeadSessionTimerInterval(), 5000u);
  // A timeout of 90 is above the minimum and is kept, while the interval of 0 is raised to 1. The
  // raised value is also what the configuration stores, so reading it back agrees with the timer.
  e.ModifyServerConfig(false, 10, 90, 0, 100, 3, Dir(), {"*"}, {});
  e.GetServerConfig(deny, maxConnections, timeout, interval, expires, maxDead, temporary,
                    authorized, blocked);
  EXPECT_EQ(timeout, 90);
  EXPECT_EQ(interval, 1) << "a sweep at least every second";
  EXPECT_EQ(Manager().DeadSessionTimerInterval(), 1000u);
}

TEST_F(ServerManagerTest, ServerProceduresRunInsideTheEngine) {
  TMORVATSessionManager* session = nullptr;
  Engine().StartSession(session);
  // The results start with counts of 9 and filled lists. With no handler set, the call must empty
  // them all, or a caller would take old contents for the procedure's answer.
  std::uint16_t outCount = 9, blobCount = 9;
  std::vector<TMORVATFieldDefinition> outDefinitions(2);
  std::vector<std::uint8_t> outRecord(10);
  std::vector<std::vector<std::uint8_t>> outBlobs(3);
  Engine().ServerProcedure(session, "p", {}, {}, {}, outCount, outDefinitions, outRecord,
                           blobCount, outBlobs);
  EXPECT_EQ(outCount, 0);
  EXPECT_TRUE(outDefinitions.empty());
  EXPECT_TRUE(outRecord.empty());
  EXPECT_EQ(blobCount, 0);
  EXPECT_TRUE(outBlobs.empty());

  bool inside = false;
  Engine().SetHook(Engine().ServerHooks().OnServerProcedure,
                   TMORVATServerProcedureEvent(
                       [&](TMORVATSessionManager* Session, const std::string& Name,
                           std::span<const TMORVATFieldDefinition>, std::span<const std::uint8_t>,
                           std::span<const void* const>, std::uint16_t& OutCount,
                           std::vector<TMORVATFieldDefinition>&, std::vector<std::uint8_t>&,
                           std::uint16_t&, std::vector<std::vector<std::uint8_t>>&) {
                         // Read while the handler runs, the one time the mark must be set; the
                         // checks after the call see it cleared.
                         inside = Session->InsideEngine();
                         OutCount = 1;
                         if (Name == "fails") throw rtl::Exception("the procedure fails");
                       }));
  Engine().ServerProcedure(session, "p", {}, {}, {}, outCount, outDefinitions, outRecord,
                           blobCount, outBlobs);
  EXPECT_TRUE(inside);
  EXPECT_EQ(outCount, 1);
  EXPECT_FALSE(session->InsideEngine());
  // The mark is set before the handler and has to be cleared even when an exception passes
  // through. Left set, the session would seem to be inside the engine for good.
  EXPECT_THROW(Engine().ServerProcedure(session, "fails", {}, {}, {}, outCount,
                                        outDefinitions, outRecord, blobCount, outBlobs),
               rtl::Exception);
  EXPECT_FALSE(session->InsideEngine()) << "cleared when the handler raises too";
  Engine().CloseSession(session);
}

TEST_F(ServerManagerTest, ServerEventsReachTheirHandlers) {
  std::vector<std::string> events;
  TMORVATServerHooks& hooks = Engine().ServerHooks();
  Engine().SetHook(hooks.OnServerStart,
                   TMORVATServerNotifyEvent([&] { events.push_back("start"); }));
  Engine().SetHook(hooks.OnServerStop, TMORVATServerNotifyEvent([&] { events.push_back("stop"); }));
  Engine().SetHook(hooks.OnServerScheduledEvent,
                   TMORVATServerScheduledEventEvent([&](const std::string& Name, bool& Completed) {
                     events.push_back("event " + Name);
                     Completed = true;
                   }));
  // Passes in an object on purpose, so that the null expected below shows the call cleared it.
  TMORVATServerUserData data = std::make_unique<TMORVATBaseObject>();
  Engine().ServerConnect(false, "10.0.0.1", data);
  EXPECT_EQ(data, nullptr) << "no connect handler: no object";
  Engine().StartMainServer();
  Engine().StopMainServer();
  bool completed = false;
  Manager().ServerScheduledEvent("nightly", completed);
  // The handler's answer has to travel back through the reference.
  EXPECT_TRUE(completed);
  // Stopping as the server goes tells the host nothing more.
  Engine().StartMainServer();
  // The main server is running when the engine goes, yet the expected list ends with "start". The
  // list is declared before the hooks are set and outlives the engine here.
  Engine().Reset();
  EXPECT_THAT(events, ElementsAre("start", "stop", "event nightly", "start"));
}

// The engine's server goes only after the scheduled events that run.
TEST_F(ServerManagerTest, TheServerWaitsForRunningEvents) {
  // Atomic because the handler sets it on another thread while this one reads it.
  std::atomic<bool> finished{false};
  Engine().SetHook(Engine().ServerHooks().OnServerScheduledEvent,
                   TMORVATServerScheduledEventEvent([&](const std::string&, bool& Completed) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(200));
                     Completed = true;
                     finished = true;
                   }));
  TMORVATConfigEvent event;
  // An event that runs every minute within a year-wide range of dates, so that a single
  // CheckEvents finds it due.
  event.RunType = rtMinute;
  event.StartDate = rtl::EncodeDate(2024, 1, 1);
  event.EndDate = rtl::EncodeDate(2024, 12, 31);
  event.EndTime = rtl::EncodeTime(23, 59, 59, 999);
  ASSERT_TRUE(Config().AddEvent("slow", event));
  Manager().ScheduledEventTimer().CheckEvents();
  // Called while the handler is most likely still asleep. If Reset did not wait, finished would be
  // false, and the handler would go on to use an engine that is gone.
  Engine().Reset();
  EXPECT_TRUE(finished);
  // Its completion reached the file.
  StartEngine();
  ASSERT_TRUE(Config().GetEvent("slow", event));
  EXPECT_NE(event.LastRun, 0);
}

// Runs without the fixture on an engine that has no server. Calls that return a list empty it,
// those that fill single values leave them as they were, and the counts are 0.
TEST(ServerAdministrationOnAClient, DoesNothingAndRaisesNothing) {
  TMORVATEngineManager& e = CreateEngineManager();
  e.Initialize("morvat.lck");
  std::vector<std::string> list{"stale"};
  e.GetServerUserNames(list);
  EXPECT_TRUE(list.empty());
  std::string password = "kept";
  std::string description = "kept";
  bool administrator = true;
  std::uint16_t connections = 5;
  e.GetServerUser("Admin", password, description, administrator, connections);
  EXPECT_EQ(password, "kept");
  EXPECT_EQ(connections, 5);
  // On a server, both this empty name and the database name "Memory" raise an error; here not even
  // the arguments are checked.
  e.AddServerUser("", "", "", false, 0);
  e.AddServerDatabase("Memory", "", "");
  list = {"stale"};
  e.GetServerDatabaseUserNames("x", list);
  EXPECT_TRUE(list.empty());
  TMORVATLogRecord record;
  record.ClientSession = 4;
  e.GetServerLogRecord(1, record);
  EXPECT_EQ(record.ClientSession, 4);
  EXPECT_EQ(e.GetServerLogCount(), 0);
  // 0 here, unlike the -1 of a server whose listener is stopped.
  EXPECT_EQ(e.GetServerUpTime(), 0);
  EXPECT_EQ(e.GetServerSessionCount(), 0);
  EXPECT_FALSE(e.DisconnectServerSession(1));
  EXPECT_FALSE(e.RemoveServerSession(1));
  e.StartMainServer();
  e.ModifyServerConfig(false, 1, 1, 1, 1, 1, "", {}, {});
  // The engine was created by hand, so it has to be freed by hand. The test uses only EXPECT
  // checks, which do not leave the function early, so this is reached even after a failed one.
  FreeEngineManager();
}

}  // namespace server_manager_test
