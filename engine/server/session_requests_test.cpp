/*
 * Drives the session request handlers over real socket connections and compares their replies, log
 * lines and effects with what a client should see. A raw-frame client sends hand-built frames, and
 * a script on the server's thread runs Serve, which picks the handler and answers as the
 * dispatcher would. The tests then look into the server manager, the configuration and the engine
 * directly, which works because a reply is sent after its handler has finished. Connect comes
 * first on a connection, then login, then the other requests; a reconnect can stand in for the
 * first two. The last test replaces the raw client with the engine's own remote session client.
 */
#include "engine/server/session_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "engine/base/byte_order.h"
#include "engine/base/md5.h"
#include "engine/remote/remote_session_client.h"
#include "engine/server/server_test_fixture.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/string_list.h"
#include "testing/remote/raw_frame_client.h"

namespace session_requests_test {

using namespace morvat;
using mtest::Concat;
using mtest::MakeFrame;
using mtest::Param;
using mtest::ParamByte;
using mtest::ParamInt64;
using mtest::ParamInteger;
using mtest::ParamString;
using mtest::ParamWithLength;
using mtest::ParamWord;
using mtest::TBytes;
using mtest::TScriptThread;
using ::testing::Contains;
using ::testing::ElementsAre;

// MD5("MORVATSIGN"), the digest that heads every message.
const mtest::TDigestBytes Signature = {0x39, 0x12, 0x57, 0xda, 0xe1, 0x5f, 0xb9, 0x3e,
                                       0xdf, 0xbd, 0xa6, 0x81, 0x03, 0x0c, 0x8f, 0x26};

// A reply as it must come: result code, then the parameters, plain.
TBytes Reply(std::uint16_t ResultCode, const TBytes& Params = {}) {
  // Comparing a whole frame built here with the one received also proves that no extra parameter
  // follows, which a check of the code alone would miss.
  return MakeFrame(Signature, ResultCode, Params);
}

// The connect request of a client of Version.
TBytes ConnectParams(std::int64_t Version, bool Encrypted = false,
                     std::string_view Process = "HOST-1.100", std::int32_t ThreadValue = 7) {
  // The order is version, encryption flag, process text, thread value. A reconnect differs: the
  // handle comes between version and flag, and the unique id ends it.
  return Concat({ParamInt64(Version), ParamByte(Encrypted ? 1 : 0), ParamString(Process),
                 ParamInteger(ThreadValue)});
}

// The 38-character unique id that ends a connect reply (after its length).
std::string TrailingUniqueID(const TBytes& Frame, std::size_t ParamEnd) {
  // ParamEnd is the index just past the id, so the caller must first make sure that the frame is
  // at least that long.
  return std::string(Frame.begin() + static_cast<std::ptrdiff_t>(ParamEnd - 38),
                     Frame.begin() + static_cast<std::ptrdiff_t>(ParamEnd));
}

// The result code of a reply frame.
std::uint16_t ResultOf(const TBytes& Frame) {
  // The code is the two bytes at offset 21 and the parameters start at 27. A frame too short to
  // hold that head, as when the connection closed, gives 0xFFFF, which no test expects, so the
  // check fails instead of reading past the end.
  return Frame.size() < 27 ? 0xFFFF : LoadLE<std::uint16_t>(Frame.data() + 21);
}

// Serves a connection as the database server's dispatcher does for these
// requests: connect, reconnect and logout without a session; every other
// request with the session locked, a login check before all but login.
// Failures become the error reply; a refused connect closes after its reply.
void Serve(TScriptThread& Thread, const TMORVATSessionRequestCallbacks& Callbacks) {
  TMORVATServerManager& server = Thread.ServerManager();
  TMORVATSocketWrapper& socket = *Thread.ClientSocketWrapper();
  TMORVATMessageCodec& codec = *Thread.Codec();
  for (;;) {
    // A receive that does not complete, for instance because the client has gone, ends the script
    // without a reply.
    if (codec.Receive(socket, 10000) != rrComplete) return;
    bool reply = true;
    bool close = false;
    try {
      codec.BeginUnpack();
      const std::uint16_t code = codec.ReceivedCode();
      // Connect and reconnect run without a session because they are what ties one to the thread;
      // the other branches find it through the thread's session handle.
      if (code == REQUEST_CONNECTPARAMS) {
        close = !ServeConnect(Thread);
      } else if (code == REQUEST_RECONNECT) {
        close = !ServeReconnect(Thread);
      } else if (code == REQUEST_LOGOUT) {
        // Logout has freed the session when this returns, so there is nothing to unlock, and the
        // missing reply makes the loop end below.
        ServeLogout(Thread);
        reply = false;
      } else {
        // Acquires and locks in one step. The null check stands outside the inner try, so that its
        // error does not reach the Unlock there with no session.
        TMORVATServerSession* session = server.AcquireServerSession(Thread.SessionHandle(), true);
        if (session == nullptr) server.EngineManager().RaiseError(ErrInvalidRequest);
        // The lock must be released on a failure too, or the next request on this session would
        // find it still held. The rethrow hands the error on to the outer handler, which packs the
        // reply.
        try {
          // Login is let through before the user name is looked at, since the name is empty until
          // a login succeeds. An empty name therefore means "not logged in" for the other codes,
          // and they answer 11308.
          if (code == REQUEST_LOGIN)
            ServeLogin(Thread, *session);
          else if (session->UserName().empty() || !IsSessionRequest(code))
            server.EngineManager().RaiseError(ErrInvalidRequest);
          else
            ServeSessionRequest(Thread, *session, code, Callbacks);
        } catch (...) {
          session->Unlock();
          throw;
        }
        // Unlocked before the reply goes out: once a client has read its reply, the handler is
        // done and a test may look at the session without a lock.
        session->Unlock();
      }
    } catch (const std::exception& E) {
      // The failure turns into the reply itself, so the Send below serves both outcomes and the
      // connection stays open unless close was set.
      codec.PackException(E);
    }
    if (reply && !codec.Send(socket, 10000)) return;
    // Tested after the Send, so a refused connect still gets its result code before the connection
    // closes.
    if (close || !reply) return;
    // Done between requests, when the reply built in the codec has been sent and its buffers are
    // no longer needed.
    codec.ShrinkBuffers();
  }
}

// Gives each test a running server with the users alice and bob, and the steps most tests start
// with: connect, log in, add and open a database. Clients run on the test's thread while Serve
// runs on the server's, so the fixture's Callbacks are read from another thread and should be set
// before a client connects.
class SessionRequestsTest : public mtest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    Config().AddUser("alice", "pw", 100, false, "");
    Config().AddUser("bob", "pw2", 100, false, "");
    Manager().StartMainServer();
  }

  // A client connection served by the handlers.
  std::unique_ptr<mtest::TRawFrameClient> Open() {
    // The script is added before the client connects, so that the new connection finds it ready to
    // serve.
    Manager().AddScript([this](TScriptThread& Thread) { Serve(Thread, Callbacks); });
    return std::make_unique<mtest::TRawFrameClient>(Manager().MainServer().LocalPort());
  }

  // Sends one request and waits for its reply, so it does not suit logout, which answers nothing;
  // Logout below sends its frame itself.
  TBytes Exchange(mtest::TRawFrameClient& Client, std::uint16_t Code, const TBytes& Params) {
    EXPECT_TRUE(Client.Send(MakeFrame(Signature, Code, Params)));
    return Client.ReadFrame(10000);
  }

  // The login block of the user and password, encrypted with the server's
  // key as a client does.
  static TBytes LoginParams(std::string_view User, std::string_view Password) {
    // Two length bytes plus both texts, rounded up to whole 8-byte blocks and filled with zeros.
    // For "alice" and "pw" that is 5 + 2 + 2 = 9 bytes, so (9 + 7) / 8 * 8 = 16.
    TBytes block((User.size() + Password.size() + 2 + 7) / 8 * 8, 0);
    block[0] = static_cast<std::uint8_t>(User.size());
    std::memcpy(block.data() + 1, User.data(), User.size());
    block[1 + User.size()] = static_cast<std::uint8_t>(Password.size());
    std::memcpy(block.data() + 2 + User.size(), Password.data(), Password.size());
    Encrypt(block);
    // The size travels as a parameter of its own before the block, which also has its own length;
    // the server can compare the two.
    return Concat(
        {ParamInteger(static_cast<std::int32_t>(block.size())), Param(block.data(), block.size())});
  }
  // Encrypts in place. The cipher state is made anew for each call, so equal blocks give equal
  // bytes, which lets a test compare a block built by hand with the one from LoginParams.
  static void Encrypt(TBytes& Block) {
    const TMD5Digest key = Manager().EncryptionDigest();
    TMORVATMemoryPtr state;
    std::int32_t bytes = 0;
    Engine().CryptoInit(key.Bytes.data(), 16, state, bytes);
    Engine().Encrypt(state.get(), Block.data(), static_cast<std::int32_t>(Block.size()));
  }

  // A client connected and logged in as alice.
  std::unique_ptr<mtest::TRawFrameClient> LoggedIn() {
    auto client = Open();
    const TBytes connected = Exchange(*client, 0, ConnectParams(45100));
    EXPECT_EQ(ResultOf(connected), 0);
    // The handle is the reply's first parameter: the parameters start at 27 and four length bytes
    // come before the value, hence 31.
    LastHandle = LoadLE<std::int32_t>(connected.data() + 31);
    EXPECT_EQ(Exchange(*client, 20, LoginParams("alice", "pw")), Reply(0));
    return client;
  }

  // Logs the client out and waits until its session is gone.
  void Logout(mtest::TRawFrameClient& Client, std::int32_t Handle) {
    // Logout has no reply, so the closed connection is the first sign that it was served. The loop
    // then waits for the session itself to go, because the tests that follow rely on the user's
    // connection count having dropped.
    EXPECT_TRUE(Client.Send(MakeFrame(Signature, 30, {})));
    EXPECT_TRUE(Client.WaitClosed(10000));
    while (Manager().AcquireServerSession(Handle, false) != nullptr)
      std::this_thread::yield();
  }

  // The configured database "testdb" in the test's folder "db", which alice
  // may read (and, with Rights, more).
  std::string AddTestDatabase(std::uint32_t Rights = ConfigRightRead) {
    // The folder is made first so that a test can put files into it before or after the database
    // is opened.
    const std::string folder = File("db");
    std::filesystem::create_directories(folder);
    bool directoryError = false;
    EXPECT_TRUE(Config().AddDatabase("testdb", "", directoryError, folder));
    EXPECT_TRUE(Config().AddDatabaseUser("testdb", "alice", Rights));
    return folder;
  }

  // Opens testdb and answers its handle.
  std::int32_t OpenTestDatabase(mtest::TRawFrameClient& Client) {
    // The byte after the name is the KeepSharedTablesOpen value: LoggedIn connects as version
    // 45100, which is past KeepTablesOpenClientVersion (41700), so the handler expects it.
    const TBytes reply = Exchange(Client, 60, Concat({ParamString("testdb"), ParamByte(0)}));
    EXPECT_EQ(ResultOf(reply), 0);
    return LoadLE<std::int32_t>(reply.data() + 31);
  }

  // A logged-in session of the stand-in client, left dead.
  std::int32_t DeadSession(mtest::TClientThread& Thread, std::string_view User) {
    // Goes through the manager directly instead of a socket. The user's connection is checked
    // before the login, the lock is released, and detaching the thread then leaves the session in
    // place but not connected, ready for a reconnect.
    TMORVATServerSession* session = Manager().ConnectServerSession(Thread);
    EXPECT_TRUE(Config().CheckUserMaxConnections(User));
    Manager().LoginServerSession(*session, User);
    session->Unlock();
    const std::int32_t handle = session->Handle();
    Manager().DetachServerSession(Thread);
    return handle;
  }

  // Passed to Serve by reference; empty unless a test sets a member.
  TMORVATSessionRequestCallbacks Callbacks;
  // The session of the last client LoggedIn made.
  std::int32_t LastHandle = 0;
};

// Builds the expected reply piece by piece for versions on both sides of the limits: the build
// number comes from 42300 on, and the unique id is sent to 43800 but not to 43700. The oldest
// version accepted here is 40000.
TEST_F(SessionRequestsTest, ConnectRepliesFollowTheClientsVersion) {
  struct TCase {
    std::int64_t Version;
    bool BuildNumber;
    bool UniqueID;
  };
  const TBytes tag = ParamString("MORVAT Server 4.51 Build 1");
  for (const TCase& c :
       {TCase{45100, true, true}, TCase{43800, true, true}, TCase{43700, true, false},
        TCase{42200, false, false}, TCase{40000, false, false}}) {
    SCOPED_TRACE(c.Version);
    auto client = Open();
    const TBytes reply = Exchange(*client, 0, ConnectParams(c.Version));
    ASSERT_GE(reply.size(), 27u);
    // The handle is the one value the test cannot know beforehand, so it is taken from the reply
    // and put back into the expected frame.
    const std::int32_t handle = LoadLE<std::int32_t>(reply.data() + 31);
    // After the handle comes the server's version as an 8-byte value: 0x2C, 0xB0 is 0xB02C, or
    // 45100, whatever version the client sent.
    TBytes params = Concat({ParamInteger(handle), {0x08, 0, 0, 0, 0x2C, 0xB0, 0, 0, 0, 0, 0, 0}});
    if (c.BuildNumber) params = Concat({params, {0x04, 0, 0, 0, 0x01, 0, 0, 0}});
    params = Concat({params, tag});
    std::string uniqueID;
    if (c.UniqueID) {
      // The end of the id: 27 bytes of head, the parameters so far, four length bytes and 38
      // characters. With a build number the parameters so far are 8 + 12 + 8 + 30 = 58 bytes,
      // which gives 127.
      const std::size_t end = 27 + params.size() + 4 + 38;
      ASSERT_GE(reply.size(), end);
      uniqueID = TrailingUniqueID(reply, end);
      EXPECT_EQ(uniqueID.front(), '{');
      EXPECT_EQ(uniqueID.back(), '}');
      params = Concat({params, ParamString(uniqueID)});
    }
    EXPECT_EQ(reply, Reply(0, params));
    // The session must have kept the same id that the client was told, because a reconnect has to
    // present it.
    TMORVATServerSession* session = Manager().AcquireServerSession(handle, false);
    ASSERT_NE(session, nullptr);
    if (c.UniqueID) {
      EXPECT_EQ(session->UserUniqueID(), uniqueID);
    }
    EXPECT_EQ(session->UserProcess(), "HOST-1.100");
  }
  EXPECT_THAT(LogTexts(), Contains("Connection accepted"));
}

// Each refusal must come as a result code without parameters, close the connection, write one
// warning and leave no session behind.
TEST_F(SessionRequestsTest, RefusedConnectsAnswerABareCodeAndClose) {
  struct TCase {
    const char* Name;
    std::function<void()> Arrange;
    std::int64_t Version;
    bool Encrypted;
    std::uint16_t Result;
    const char* Log;
  };
  // Returns a step to run later. It reads the current settings, changes one and writes them back,
  // so the others keep their values.
  const auto server = [](const std::function<void(TMORVATConfigServer&)>& Change) {
    return [Change] {
      TMORVATConfigServer settings = Config().GetServer();
      Change(settings);
      Config().ModifyServer(settings);
    };
  };
  const TCase cases[] = {
      {"version 5.00", {}, 50000, false, 11286, "Connection rejected, incorrect client version"},
      {"version 3.99", {}, 39900, false, 11286, "Connection rejected, incorrect client version"},
      {"plain to an encrypted-only server",
       [this] {
         // EncryptedOnly is a setting of the engine, not of the configured server, so the engine
         // has to start again with it, and the main server with the engine.
         StartEngine([](TMORVATServerSettings& Settings) { Settings.EncryptedOnly = true; });
         Manager().StartMainServer();
       },
       45100, false, 11277, "Connection rejected, encrypted connection required"},
      {"no connection left", server([](TMORVATConfigServer& S) { S.MaxConnections = 0; }), 45100,
       false, 11282, "Connection rejected, max connections reached"},
      {"blocked address",
       server([](TMORVATConfigServer& S) { S.BlockedAddresses = {"127.0.0.*"}; }), 45100, false,
       11283, "Connection rejected, address is blocked"},
  };
  // Taken once before the loop and written back for each case, so that MaxConnections = 0 from one
  // case does not refuse the next one for the wrong reason.
  const TMORVATConfigServer defaults = Config().GetServer();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    StartEngine();
    Config().ModifyServer(defaults);
    Manager().StartMainServer();
    if (c.Arrange) c.Arrange();
    // Cleared after Arrange, so that what a restart logs does not count; the check below allows
    // exactly one line.
    ClearLog();
    auto client = Open();
    EXPECT_EQ(Exchange(*client, 0, ConnectParams(c.Version, c.Encrypted)), Reply(c.Result));
    EXPECT_TRUE(client->WaitClosed(10000));
    EXPECT_THAT(LogTexts(), ElementsAre(c.Log));
    EXPECT_EQ(LogRecords().at(0).Category, lcWarning);
    EXPECT_EQ(Manager().GetServerSessionCount(), 0);
  }
}

// Sends malformed and wrong login blocks over a single connection. They share one answer, 11287
// with the log line "Invalid login", so a client cannot tell a bad block from a wrong password,
// and none of them spoils the connection for the valid login at the end.
TEST_F(SessionRequestsTest, LoginBlocksAreCheckedBeforeTheyAreRead) {
  auto client = Open();
  ASSERT_EQ(ResultOf(Exchange(*client, 0, ConnectParams(45100))), 0);
  TBytes good = LoginParams("alice", "pw");
  // The plain block of alice's login, as every client builds it.
  TBytes plain = {0x05, 0x61, 0x6C, 0x69, 0x63, 0x65, 0x02, 0x70, 0x77, 0, 0, 0, 0, 0, 0, 0};
  // Nine bytes in use, a length before each text, then seven zeros up to 16.
  TBytes encrypted = plain;
  Encrypt(encrypted);
  EXPECT_EQ(good, Concat({ParamInteger(16), Param(encrypted.data(), 16)}));

  TBytes longUser(16, 0);
  // The length claims 20 characters where 15 bytes follow it in the block.
  longUser[0] = 20;  // a user name running past the block
  Encrypt(longUser);
  TBytes longPassword = plain;
  longPassword[6] = 9;  // a password running past the block
  Encrypt(longPassword);
  // 520 is the first whole number of 8-byte blocks above MaxLoginBlockSize (512), so its size
  // alone is what rules it out.
  const TBytes big(520, 0);
  const struct {
    const char* Name;
    TBytes Params;
  } hostile[] = {
      {"size larger than the block", Concat({ParamInteger(24), Param(encrypted.data(), 16)})},
      {"size smaller than the block", Concat({ParamInteger(8), Param(encrypted.data(), 16)})},
      {"not whole blocks", Concat({ParamInteger(12), Param(encrypted.data(), 12)})},
      {"larger than any client sends", Concat({ParamInteger(520), Param(big.data(), 520)})},
      {"user name past the end", Concat({ParamInteger(16), Param(longUser.data(), 16)})},
      {"password past the end", Concat({ParamInteger(16), Param(longPassword.data(), 16)})},
      {"no block", ParamInteger(16)},
      {"empty block", Concat({ParamInteger(0), ParamWithLength(0, {})})},
      {"wrong password", LoginParams("alice", "PW")},
  };
  for (const auto& c : hostile) {
    SCOPED_TRACE(c.Name);
    ClearLog();
    EXPECT_EQ(Exchange(*client, 20, c.Params), Reply(11287));
    EXPECT_THAT(LogTexts(), ElementsAre("Invalid login"));
  }
  // The connection stays, and a sound login goes through.
  ClearLog();
  EXPECT_EQ(Exchange(*client, 20, good), Reply(0));
  EXPECT_THAT(LogTexts(), ElementsAre("Login"));
  EXPECT_EQ(LogRecords().at(0).ClientUser.Str(), "alice");
}

// The right and the wrong password get the same 11281, so the answer does not reveal which one was
// right.
TEST_F(SessionRequestsTest, DeniedLoginsAreRefusedWhateverThePassword) {
  TMORVATConfigServer settings = Config().GetServer();
  settings.DenyLogins = true;
  Config().ModifyServer(settings);
  auto client = Open();
  ASSERT_EQ(ResultOf(Exchange(*client, 0, ConnectParams(45100))), 0);
  ClearLog();
  EXPECT_EQ(Exchange(*client, 20, LoginParams("alice", "pw")), Reply(11281));
  EXPECT_EQ(Exchange(*client, 20, LoginParams("alice", "nope")), Reply(11281));
  EXPECT_THAT(LogTexts(), ElementsAre("Login denied", "Login denied"));
  // Requests still need a login.
  EXPECT_EQ(ResultOf(Exchange(*client, 900, {})), 11308);
}

// With a limit of one, the refused attempt must not use up a connection: if it did, the second
// login would still fail after the first client has gone.
TEST_F(SessionRequestsTest, AUsersConnectionLimitRefusesTheLoginAndCountsNothing) {
  Config().ModifyUser("alice", "pw", 1, false, "");
  auto first = LoggedIn();
  const std::int32_t firstHandle = LastHandle;
  auto second = Open();
  ASSERT_EQ(ResultOf(Exchange(*second, 0, ConnectParams(45100))), 0);
  ClearLog();
  EXPECT_EQ(Exchange(*second, 20, LoginParams("alice", "pw")), Reply(11282));
  EXPECT_THAT(LogTexts(), ElementsAre("Connection rejected, max user connections reached"));
  // The first logs out; its count goes, and the second's login is counted.
  Logout(*first, firstHandle);
  // The same connection tries again, since 11282 on a login leaves it open. Logout has waited for
  // the first session to disappear, so the count is already down.
  EXPECT_EQ(Exchange(*second, 20, LoginParams("alice", "pw")), Reply(0));
}

// Checks that a failed reconnect changes nothing: the session stays dead, no user connection is
// counted and the caller gets no session pointer.
TEST_F(SessionRequestsTest, ReconnectsAreCheckedBeforeTheSessionIsTaken) {
  std::string uniqueID;
  auto thread =
      Client({.Version = 45100, .Process = "HOST-1.100", .ThreadValue = 7, .Encrypted = true});
  const std::int32_t handle = DeadSession(*thread, "alice");
  uniqueID = Manager().AcquireServerSession(handle, false)->UserUniqueID();
  // Process, thread value and unique id are those of the session; just the encryption flag, 0
  // here, differs from how it was made.
  const TBytes reconnect =
      Concat({ParamInt64(45100), ParamInteger(handle), ParamByte(0), ParamString("HOST-1.100"),
              ParamInteger(7), ParamString(uniqueID)});
  // Plain, the unique id is no key to an encrypted session.
  {
    auto client = Open();
    ClearLog();
    EXPECT_EQ(Exchange(*client, 10, reconnect), Reply(11280));
    EXPECT_TRUE(client->WaitClosed(10000));
    EXPECT_THAT(LogTexts(), ElementsAre("Re-connection rejected, session not found"));
    // The log names the handle that was asked for, although no session was given out for it.
    EXPECT_EQ(LogRecords().at(0).ClientSession, handle);
    EXPECT_FALSE(Manager().AcquireServerSession(handle, false)->Connected());
  }
  // A session over its user's limit stays dead, and nothing is counted.
  Config().ModifyUser("alice", "pw", 1, false, "");
  // Takes alice's single connection, so that the reconnect below meets a full limit.
  auto other = LoggedIn();
  TMORVATServerSession* session = nullptr;
  // Matches the dead session in encryption, process, thread value and unique id, which leaves the
  // user's limit as the one thing that can refuse it.
  auto encryptedThread = Client({.Version = 45100,
                                 .Process = "HOST-1.100",
                                 .ThreadValue = 7,
                                 .UniqueID = uniqueID,
                                 .Encrypted = true});
  ClearLog();
  EXPECT_EQ(Manager().ReconnectCheckedServerSession(*encryptedThread, handle, session),
            ErrMaxConnections);
  EXPECT_EQ(session, nullptr);
  EXPECT_FALSE(Manager().AcquireServerSession(handle, false)->Connected());
  // Once the other logs out there is room.
  Logout(*other, LastHandle);
  // The same call with the same thread now succeeds, which shows that the refusal before it left
  // the session fit for reconnecting.
  EXPECT_EQ(Manager().ReconnectCheckedServerSession(*encryptedThread, handle, session), 0);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->Connected());
  // The reconnected session counts against the limit of one, so there is no room for another.
  EXPECT_FALSE(Config().CheckUserMaxConnections("alice"));
  Manager().DetachServerSession(*encryptedThread);
}

TEST_F(SessionRequestsTest, APlainSessionReconnectsOverANewConnection) {
  auto thread = Client({.Version = 45100, .Process = "HOST-1.100", .ThreadValue = 7});
  const std::int32_t handle = DeadSession(*thread, "alice");
  const std::string uniqueID = Manager().AcquireServerSession(handle, false)->UserUniqueID();
  auto client = Open();
  ClearLog();
  EXPECT_EQ(Exchange(*client, 10,
                     Concat({ParamInt64(45100), ParamInteger(handle), ParamByte(0),
                             ParamString("HOST-1.100"), ParamInteger(7), ParamString(uniqueID)})),
            Reply(0));
  EXPECT_THAT(LogTexts(), ElementsAre("Re-connection accepted"));
  // This connection never logged in; the name comes from the session it took over.
  EXPECT_EQ(LogRecords().at(0).ClientUser.Str(), "alice");
  // The session is the client's again: a logged-in request is served.
  EXPECT_EQ(ResultOf(Exchange(*client, 1090, {})), 0);
  // A wrong id is no session.
  auto stranger = Open();
  EXPECT_EQ(Exchange(*stranger, 10,
                     Concat({ParamInt64(45100), ParamInteger(handle), ParamByte(0),
                             ParamString("HOST-1.100"), ParamInteger(7), ParamString("{x}")})),
            Reply(11280));
}

TEST_F(SessionRequestsTest, DatabasesOpenListAndRunTransactions) {
  const std::string folder = AddTestDatabase();
  // One byte is enough: the listing goes by the file's name, with the extension taken off, and
  // does not need a readable table.
  std::ofstream(folder + "/kunder" + Engine().DataExtension()).put('x');
  auto client = LoggedIn();
  const std::int32_t handle = OpenTestDatabase(*client);
  EXPECT_EQ(Exchange(*client, 50, ParamInteger(handle)),
            Reply(0, Concat({ParamInteger(1), ParamString("kunder")})));
  // Unknown and configured-but-unreadable databases.
  EXPECT_EQ(ResultOf(Exchange(*client, 60, Concat({ParamString("nodb"), ParamByte(0)}))), 11294);
  bool directoryError = false;
  Config().AddDatabase("hidden", "", directoryError, File("hidden"));
  // The database exists but alice has no right to it, and the code is the same 11294 as for an
  // unknown name.
  EXPECT_EQ(ResultOf(Exchange(*client, 60, Concat({ParamString("hidden"), ParamByte(0)}))), 11294);

  // The handle 1 belongs to the first session of the engine started for this test. No lock is
  // taken, as no request is running between two exchanges.
  TMORVATServerSession* session = Manager().AcquireServerSession(1, false);
  ASSERT_NE(session, nullptr);
  TMORVATDatabaseManager* database = session->SessionManager()->FindDatabase(handle);
  ASSERT_NE(database, nullptr);
  // A full transaction; a commit with release-locks false ends it all the same.
  EXPECT_EQ(Exchange(*client, 110, Concat({ParamInteger(handle), ParamInteger(0)})), Reply(0));
  EXPECT_TRUE(database->InTransaction());
  EXPECT_EQ(Exchange(*client, 120, Concat({ParamInteger(handle), ParamByte(0), ParamByte(0)})),
            Reply(0));
  EXPECT_FALSE(database->InTransaction());
  // A negative table count starts a transaction just as 0 does. For a backup, request 131, a
  // negative count is refused instead.
  EXPECT_EQ(Exchange(*client, 110, Concat({ParamInteger(handle), ParamInteger(-3)})), Reply(0));
  EXPECT_TRUE(database->InTransaction());
  EXPECT_EQ(Exchange(*client, 130, ParamInteger(handle)), Reply(0));
  EXPECT_FALSE(database->InTransaction());
  EXPECT_EQ(Exchange(*client, 70, ParamInteger(handle)), Reply(0));
  EXPECT_EQ(session->SessionManager()->FindDatabase(handle), nullptr);
}

// Handles and counts are checked against what the session has and what the request holds, before
// they are used to look up or read anything. alice has all rights here, so a refusal for lack of
// rights (11288) cannot hide the 11308 looked for.
TEST_F(SessionRequestsTest, HostileHandlesAndCountsAreInvalidRequests) {
  AddTestDatabase(AllDatabaseRights);
  auto client = LoggedIn();
  const std::int32_t handle = OpenTestDatabase(*client);
  // A handle the session has not (another session's are numbered alike).
  const std::int32_t foreign = handle + 100;
  // Two names of one character, 10 bytes with their lengths. A count of 3 or 0x7FFFFFFF therefore
  // promises more names than the request holds.
  const TBytes names = Concat({ParamString("a"), ParamString("b")});
  const struct {
    const char* Name;
    std::uint16_t Code;
    TBytes Params;
  } cases[] = {
      {"50 foreign handle", 50, ParamInteger(foreign)},
      {"70 foreign handle", 70, ParamInteger(-1)},
      {"110 foreign handle", 110, Concat({ParamInteger(0), ParamInteger(0)})},
      {"110 count past the bytes", 110, Concat({ParamInteger(handle), ParamInteger(1000000)})},
      {"131 negative count", 131,
       Concat({ParamInteger(handle), ParamString("b.bak"), ParamString(""), ParamByte(0),
               ParamInteger(-1), ParamByte(0), ParamByte(0)})},
      {"131 count past the bytes", 131,
       Concat({ParamInteger(handle), ParamString("b.bak"), ParamString(""), ParamByte(0),
               ParamInteger(0x7FFFFFFF), names})},
      {"133 count past the bytes", 133,
       Concat({ParamInteger(handle), ParamString("b.bak"), ParamInteger(3), names})},
      {"132 foreign handle", 132, Concat({ParamInteger(foreign), ParamString("b.bak")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ResultOf(Exchange(*client, c.Code, c.Params)), 11308);
  }
  EXPECT_FALSE(std::filesystem::exists(File("db/b.bak")));
  // A parameter missing is 15002.
  EXPECT_EQ(ResultOf(Exchange(*client, 120, ParamInteger(handle))), 15002);
}

// Client-chosen backup names are resolved, links included, before they are compared with the
// database's folder. Both refused and accepted names are tried, then reading a backup's
// information and the in-memory database.
TEST_F(SessionRequestsTest, BackupNamesStayInTheDatabasesFolder) {
  const std::string folder = AddTestDatabase(AllDatabaseRights);
  std::filesystem::create_directories(File("outside"));
  std::filesystem::create_symlink(File("outside"), folder + "/link");
  // A link whose target does not exist yet: a write through it would make
  // the file outside.
  std::filesystem::create_symlink(File("outside/made.bak"), folder + "/dangling.bak");
  auto client = LoggedIn();
  const std::int32_t handle = OpenTestDatabase(*client);
  const auto backup = [&](std::string_view Name) {
    return Exchange(*client, 131,
                    Concat({ParamInteger(handle), ParamString(Name), ParamString("d"), ParamByte(0),
                            ParamInteger(0), ParamByte(0), ParamByte(0)}));
  };
  // Each name leaves the folder by another way: either delimiter, an absolute path, a link to a
  // folder, a detour and a link to a file. "sub/../../x.bak" resolves to x.bak beside the folder,
  // and the empty name to the folder itself, which is not below it.
  for (const std::string& name :
       {std::string("../x.bak"), std::string("..\\x.bak"), File("outside/x.bak"),
        std::string("link/x.bak"), std::string("sub/../../x.bak"), std::string("dangling.bak"),
        std::string("")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ResultOf(backup(name)), 11288);
  }
  EXPECT_FALSE(std::filesystem::exists(File("x.bak")));
  // Covers the absolute path and both links at once, including made.bak, which a write through the
  // dangling link would have created.
  EXPECT_TRUE(std::filesystem::is_empty(File("outside")));
  // Inside the folder the backup is made, and its information read back.
  EXPECT_EQ(backup("inside.bak"), Reply(0, ParamByte(1)));
  EXPECT_TRUE(std::filesystem::exists(folder + "/inside.bak"));
  const TBytes info =
      Exchange(*client, 132, Concat({ParamInteger(handle), ParamString("inside.bak")}));
  EXPECT_EQ(ResultOf(info), 0);
  // The first two parameters take five bytes each, four for the length and one for the value. What
  // follows them in the reply is not compared.
  EXPECT_EQ(TBytes(info.begin() + 27, info.begin() + 27 + 5 + 5),
            Concat({ParamByte(1), ParamString("d")}));
  EXPECT_EQ(ResultOf(Exchange(*client, 132, Concat({ParamInteger(handle), ParamString("../x")}))),
            11288);
  // The in-memory database has no folder for files.
  const TBytes memory = Exchange(*client, 60, Concat({ParamString("MEMORY"), ParamByte(0)}));
  ASSERT_EQ(ResultOf(memory), 0);
  const std::int32_t memoryHandle = LoadLE<std::int32_t>(memory.data() + 31);
  EXPECT_EQ(
      ResultOf(Exchange(*client, 131,
                        Concat({ParamInteger(memoryHandle), ParamString("m.bak"), ParamString(""),
                                ParamByte(0), ParamInteger(0), ParamByte(0), ParamByte(0)}))),
      11288);
}

// A name inside the folder is refused as well when it has the form of an engine file, so that the
// right to back up cannot be used to destroy a table.
TEST_F(SessionRequestsTest, ABackupNeverWritesOverTheDatabasesOwnFiles) {
  // Backup and read rights only: no right to change or drop a table.
  const std::string folder = AddTestDatabase(ConfigRightRead | (1u << 9));
  const std::string original = "table bytes";
  for (const char* file : {"t.dat", "t.idx", "t.blb"})
    std::ofstream(folder + "/" + file, std::ios::binary) << original;
  auto client = LoggedIn();
  const std::int32_t handle = OpenTestDatabase(*client);
  // The check ignores case (T.IDX), sees the resolved name (sub/../t.dat) and goes by the form of
  // the name, not by whether the file exists: nothing has made u.dbk.
  for (const char* name : {"t.dat", "T.IDX", "t.blb", "sub/../t.dat", "morvat.lck", "u.dbk"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(
        ResultOf(Exchange(*client, 131,
                          Concat({ParamInteger(handle), ParamString(name), ParamString("d"),
                                  ParamByte(0), ParamInteger(0), ParamByte(0), ParamByte(0)}))),
        11288);
  }
  // The contents are compared, not just the files' presence, because a backup that truncated a
  // table's file would leave it in place.
  for (const char* file : {"t.dat", "t.idx", "t.blb"}) {
    SCOPED_TRACE(file);
    std::ifstream in(folder + "/" + file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), original);
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/u.dbk"));
}

// The name b.bak is acceptable in itself, so 11288 here comes from the rights. As no such file
// exists, requests 132 and 133 also show that the rights are checked before the file is looked
// for.
TEST_F(SessionRequestsTest, BackupAndRestoreNeedTheirRights) {
  AddTestDatabase(ConfigRightRead);
  auto client = LoggedIn();
  const std::int32_t handle = OpenTestDatabase(*client);
  const TBytes backup =
      Exchange(*client, 131,
               Concat({ParamInteger(handle), ParamString("b.bak"), ParamString(""), ParamByte(0),
                       ParamInteger(0), ParamByte(0), ParamByte(0)}));
  EXPECT_EQ(ResultOf(backup), 11288);
  EXPECT_EQ(ResultOf(Exchange(*client, 132, Concat({ParamInteger(handle), ParamString("b.bak")}))),
            11288);
  EXPECT_EQ(ResultOf(Exchange(*client, 133,
                              Concat({ParamInteger(handle), ParamString("b.bak"), ParamInteger(0),
                                      ParamByte(0), ParamByte(0)}))),
            11288);
  EXPECT_FALSE(std::filesystem::exists(File("db/b.bak")));
}

TEST_F(SessionRequestsTest, TheUsersOwnRequests) {
  AddTestDatabase(ConfigRightRead | (1u << 9));
  bool directoryError = false;
  Config().AddDatabase("other", "", directoryError, File("other"));
  auto client = LoggedIn();
  // Only the databases alice may read.
  EXPECT_EQ(Exchange(*client, 900, {}), Reply(0, Concat({ParamInteger(1), ParamString("testdb")})));
  // The user name matches without regard to case; another user's rights are refused with 11297
  // even though bob exists.
  EXPECT_EQ(Exchange(*client, 990, Concat({ParamString("testdb"), ParamString("ALICE")})),
            Reply(0, ParamInteger(ConfigRightRead | (1u << 9))));
  EXPECT_EQ(ResultOf(Exchange(*client, 990, Concat({ParamString("testdb"), ParamString("bob")}))),
            11297);
  EXPECT_EQ(ResultOf(Exchange(*client, 990, Concat({ParamString("nodb"), ParamString("alice")}))),
            11294);
  // Here a database without rights (11297) and an unknown one (11294) are told apart, while
  // request 60 answers 11294 for both.
  EXPECT_EQ(ResultOf(Exchange(*client, 990, Concat({ParamString("other"), ParamString("alice")}))),
            11297);
  EXPECT_EQ(ResultOf(Exchange(*client, 840, Concat({ParamString("bob"), ParamString("x")}))),
            11291);
  // bob's old password still works, so the refused change left it alone.
  EXPECT_TRUE(Config().LoginUser("bob", "pw2"));
  EXPECT_EQ(Exchange(*client, 840, Concat({ParamString("Alice"), ParamString("new")})), Reply(0));
  EXPECT_TRUE(Config().LoginUser("alice", "new"));
  EXPECT_EQ(Exchange(*client, 1090, {}), Reply(0, ParamString("TESTSRV")));
  EXPECT_EQ(Exchange(*client, 1100, {}), Reply(0, ParamString("The tests' server")));
  const TBytes now = Exchange(*client, 1240, {});
  // 27 bytes of head, four of length, eight for the time value and one closing byte.
  EXPECT_EQ(now.size(), 40u);
  // An exact comparison of doubles, which needs a clock that does not move between the request and
  // this read.
  EXPECT_EQ(LoadLE<double>(now.data() + 31), Engine().Clock().Now());
}

// Sends the settings in one request and reads each back from the engine session. The values differ
// where they can, so that two swapped numbers would show.
TEST_F(SessionRequestsTest, SessionSettingsReachTheEngineSession) {
  auto client = LoggedIn();
  EXPECT_EQ(Exchange(*client, 40,
                     Concat({ParamByte(1), ParamByte(1), ParamByte(3), ParamWord(250), ParamByte(1),
                             ParamWord(10)})),
            Reply(0));
  TMORVATSessionManager& session = *Manager().AcquireServerSession(1, false)->SessionManager();
  EXPECT_TRUE(session.ForceBufferFlush());
  EXPECT_TRUE(session.StrictChangeDetection());
  EXPECT_EQ(session.LockRetries(), 3);
  EXPECT_EQ(session.LockWait(), 250);
  EXPECT_EQ(session.LockProtocol(), lpOptimistic);
  EXPECT_EQ(session.Progress(), 10);
  // A wider parameter is refused.
  EXPECT_EQ(ResultOf(Exchange(*client, 40,
                              Concat({ParamInteger(1), ParamByte(1), ParamByte(3), ParamWord(250),
                                      ParamByte(1), ParamWord(10)}))),
            15002);
}

// Three in-memory tables tell the sender's own folder from its neighbours': another process on the
// same computer, and a computer whose name merely starts with the same characters.
TEST_F(SessionRequestsTest, RemovingMemoryTablesReachesOnlyTheSendersOwn) {
  auto client = LoggedIn();  // process text "HOST-1.100"
  ASSERT_EQ(ResultOf(Exchange(*client, 60, Concat({ParamString("Memory"), ParamByte(0)}))), 0);
  // In-memory table files of this client, of another process of the
  // computer, and of another computer whose name begins alike.
  TMORVATFile* file = nullptr;
  const std::string own = TMORVATServerSession::MemoryFolderOf("HOST-1.100", "alice") + "/a";
  const std::string otherProcess =
      TMORVATServerSession::MemoryFolderOf("HOST-1.200", "alice") + "/b";
  const std::string otherComputer =
      TMORVATServerSession::MemoryFolderOf("HOST-10.100", "alice") + "/c";
  for (const std::string& name : {own, otherProcess, otherComputer}) {
    const std::int32_t fileHandle =
        Engine().CreateFile(name + Engine().DataExtension(), true, file, false, false);
    ASSERT_GT(fileHandle, 0);
    // Closing the file does not remove it from memory; the checks below still find all three.
    Engine().CloseFile(file, true, fileHandle);
  }
  // The tables' data files in memory.
  const auto remaining = [] {
    rtl::TStringList names;
    Engine().GetFileNames(true, "*", true, true, names);
    std::vector<std::string> list;
    for (std::int32_t i = 0; i < names.Count(); ++i)
      if (names[i].ends_with(Engine().DataExtension())) list.push_back(names[i]);
    return list;
  };
  // Empty, wildcard, partial and full process names are accepted with result 0 but remove nothing,
  // so success does not tell the client that a table was removed.
  for (const char* name : {"", "*", "HOST", "HOST-1.*", "HOST-1.100"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Exchange(*client, 41, ParamString(name)), Reply(0));
    EXPECT_EQ(remaining().size(), 3u);
  }
  // The name that works is the computer part of "HOST-1.100", in any case. Even so just this
  // process's table goes: HOST-1.200 is another process, and HOST-10.100 shares no more than the
  // first characters.
  EXPECT_EQ(Exchange(*client, 41, ParamString("host-1")), Reply(0));
  EXPECT_THAT(remaining(), ElementsAre(otherProcess + Engine().DataExtension(),
                                       otherComputer + Engine().DataExtension()));
}

TEST_F(SessionRequestsTest, BackupPassesItsLogOnOnlyWhenAsked) {
  AddTestDatabase(AllDatabaseRights);
  std::vector<std::string> lines;
  // Runs on the server's thread and writes into a local of the test. The test reads lines after a
  // reply, when the handler has finished.
  Callbacks.Log = [&lines](const std::string& Line) { lines.push_back(Line); };
  auto client = LoggedIn();
  const std::int32_t handle = OpenTestDatabase(*client);
  const auto backup = [&](bool SendLog) {
    return Exchange(
        *client, 131,
        Concat({ParamInteger(handle), ParamString("b.bak"), ParamString(""), ParamByte(0),
                ParamInteger(0), ParamByte(0), ParamByte(SendLog ? 1 : 0)}));
  };
  EXPECT_EQ(backup(false), Reply(0, ParamByte(1)));
  EXPECT_TRUE(lines.empty());
  // Backs up to the same name again. Replacing an earlier b.bak is allowed, as it is not a form
  // the engine uses for its own files.
  EXPECT_EQ(backup(true), Reply(0, ParamByte(1)));
  EXPECT_FALSE(lines.empty());
  // The handlers are gone after the request.
  TMORVATDatabaseManager* database =
      Manager().AcquireServerSession(LastHandle, false)->SessionManager()->FindDatabase(handle);
  // The database outlives the request, so handlers left on it would later call into something that
  // may be gone.
  EXPECT_FALSE(database->OnLog);
  EXPECT_FALSE(database->OnSteppedProgress);
}

// The engine's remote session client against the handlers: connect, login,
// settings, a database, its tables and transactions, logout; plain,
// encrypted and compressed.
TEST_F(SessionRequestsTest, ARemoteSessionWorksAgainstTheHandlers) {
  // Shared by the three rounds, so kunder is there in each of them without being made again.
  const std::string folder = AddTestDatabase(AllDatabaseRights);
  std::ofstream(folder + "/kunder" + Engine().DataExtension()).put('x');
  for (const auto& [encrypted, compression] :
       {std::pair{false, 0}, std::pair{true, 0}, std::pair{false, 6}}) {
    SCOPED_TRACE(std::to_string(encrypted) + " " + std::to_string(compression));
    ClearLog();
    // Added by hand because the remote client connects by itself instead of through Open; it has
    // to be there before Connect.
    Manager().AddScript([this](TScriptThread& Thread) { Serve(Thread, Callbacks); });
    TMORVATSessionManager* session = nullptr;
    Engine().StartSession(session);
    auto owned = std::make_unique<TMORVATRemoteSessionClient>(*session);
    // The reference is taken before ownership moves to the session. Moving the pointer leaves the
    // object where it is, so remote stays valid until the session is closed.
    TMORVATRemoteSessionClient& remote = *owned;
    session->SetRemoteSession(std::move(owned));
    remote.SetAddress("127.0.0.1");
    remote.SetPort(Manager().MainServer().LocalPort());
    remote.SetUserName("alice");
    remote.SetPassword("pw");
    remote.SetPing(false);
    remote.SetTimeOut(10);
    remote.SetIsEncrypted(encrypted);
    remote.SetEncryptPassword("");
    remote.SetCompression(static_cast<std::uint8_t>(compression));
    remote.Connect();
    remote.Login();
    ASSERT_TRUE(remote.LoggedIn());
    session->SetLockRetries(4);
    // The client's remote id is the handle of the server's session, so both ends can be compared.
    // The lock retries were set on the client's session alone and must have reached this one.
    TMORVATServerSession* served = Manager().AcquireServerSession(remote.RemoteID(), false);
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(served->SessionManager()->LockRetries(), 4);

    TMORVATDatabaseManager* database =
        session->OpenDatabase("testdb", "", /*KeepSharedTablesOpen=*/false, /*CompareNames=*/true);
    rtl::TStringList names;
    database->ListTableNames(names);
    ASSERT_EQ(names.Count(), 1);
    EXPECT_EQ(names[0], "kunder");
    database->StartTransaction();
    EXPECT_TRUE(database->InTransaction());
    database->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
    EXPECT_FALSE(database->InTransaction());
    database->StartTransaction();
    database->RollbackTransaction();
    EXPECT_FALSE(database->InTransaction());
    session->CloseDatabase(database);

    remote.Logout();
    remote.Disconnect();
    Engine().CloseSession(session);
    // Logout gets no reply, so the client side finishes before the server may have freed its
    // session. Waiting for zero ensures that the logout has been served before the log is read,
    // and that the next round starts without sessions.
    while (Manager().GetServerSessionCount() != 0)
      std::this_thread::yield();
    const std::vector<std::string> texts = LogTexts();
    EXPECT_THAT(texts, Contains("Connection accepted"));
    EXPECT_THAT(texts, Contains("Login"));
    EXPECT_THAT(texts, Contains("Logout"));
  }
}

}  // namespace session_requests_test
