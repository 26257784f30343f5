// The server-procedure request end to end: frames made by hand over loopback
// to a server engine dispatching as the database server does, the host's
// procedure a handler of the test.
#include "engine/server/procedure_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/error_codes.h"
#include "engine/server/server_test_client.h"
#include "engine/server/server_test_fixture.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/exceptions.h"

namespace morvat::procedure_requests_test {
namespace {

using mtest::Boolean;
using mtest::Concat;
using mtest::Param;
using mtest::ParamString;
using mtest::ParamWord;
using mtest::TBytes;
using mtest::TClient;
using mtest::TReply;

// A callback frame bears this code where a reply has its result, and the kind of callback as its
// first parameter.
constexpr std::uint16_t CallbackCode = 11284;
constexpr std::uint16_t ProcedureProgressCallback = 7;

// A 768-byte definition by the layout: number (0), name (2), data type
// (164), data size (169); every other byte zero.
TBytes DefinitionImage(std::uint16_t Number, std::string_view Name, std::uint8_t DataType,
                       std::uint16_t DataSize) {
  // The whole image is compared with what the server sends back, so the bytes not set here must be
  // zero. A name may have at most 161 characters, bytes 3 to 163, before it meets the data type.
  TBytes bytes(768, 0);
  // Words are stored low byte first, so number 1 becomes 01 00.
  bytes[0] = static_cast<std::uint8_t>(Number);
  bytes[1] = static_cast<std::uint8_t>(Number >> 8);
  bytes[2] = static_cast<std::uint8_t>(Name.size());
  std::copy(Name.begin(), Name.end(), bytes.begin() + 3);
  bytes[164] = DataType;
  bytes[169] = static_cast<std::uint8_t>(DataSize);
  bytes[170] = static_cast<std::uint8_t>(DataSize >> 8);
  return bytes;
}

// One Integer parameter "n" with its value.
TBytes IntegerSet(std::uint8_t Value) {
  const TBytes image = DefinitionImage(1, "n", 6, 4);
  // A leading 1, then the value as four bytes, low byte first: 7 gives 1, 7, 0, 0, 0.
  const std::uint8_t value[] = {1, Value, 0, 0, 0};
  return Concat({ParamWord(1), Param(image.data(), image.size()), Param(value, sizeof value)});
}

// What the test's procedure saw of its call.
struct TCall {
  std::string Name;
  std::vector<TMORVATFieldDefinition> Definitions;
  std::vector<std::uint8_t> Record;
  bool InsideEngine = false;
  // Set only by a call that reports progress; otherwise it stays false.
  bool Abort = false;
};

// Runs a server over loopback with a fixed set of users and procedures. A test installs the
// handler, logs clients in and sends frames; the handler leaves what it saw in FCall, which the
// test reads back through Call().
class ProcedureRequestsTest : public mtest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(Config().AddUser("alice", "pw", 10, false, ""));
    ASSERT_TRUE(Config().AddUser("boss", "pw", 10, true, ""));
    ASSERT_TRUE(Config().AddProcedure("p", "alice may run it"));
    // The last argument is the execute right: alice has it for "p" but is listed without it for
    // "r", while "q" has no users at all.
    ASSERT_TRUE(Config().AddProcedureUser("p", "alice", 1));
    ASSERT_TRUE(Config().AddProcedure("q", "nobody is listed"));
    ASSERT_TRUE(Config().AddProcedure("r", "alice is listed without the right"));
    ASSERT_TRUE(Config().AddProcedureUser("r", "alice", 0));
    Manager().ServeRequests();
    Manager().DispatchOthers();
    Manager().StartMainServer();
  }
  void TearDown() override {
    // The server lets go of the sessions before the engine goes.
    for (std::unique_ptr<TClient>& client : FClients) {
      client->Send(REQUEST_LOGOUT);
      // Waiting for the server to close the connection shows that it has handled the logout; only
      // then are the clients dropped and the server stopped.
      EXPECT_TRUE(client->Raw().WaitClosed(10000));
    }
    FClients.clear();
    Manager().StopMainServer();
    ServerTest::TearDown();
  }

  TClient& LoggedIn(std::string_view User) {
    // The clients are held by pointer so that a reference returned earlier stays valid when a
    // second login makes the vector grow.
    FClients.push_back(std::make_unique<TClient>(Manager().MainServer().LocalPort()));
    TClient& client = *FClients.back();
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_EQ(client.Connect().Code, 0);
    EXPECT_EQ(client.Login(User, "pw").Code, 0);
    return client;
  }

  // The host's procedure: records its call, reports progress when asked,
  // answers "n" + 1 as "r" or raises for "fails".
  void InstallProcedure(bool ReportProgress = false) {
    Engine().SetHook(
        Engine().ServerHooks().OnServerProcedure,
        TMORVATServerProcedureEvent(
            [this, ReportProgress](TMORVATSessionManager* Session, const std::string& Name,
                                   std::span<const TMORVATFieldDefinition> InDefinitions,
                                   std::span<const std::uint8_t> InRecord,
                                   std::span<const void* const>, std::uint16_t& OutCount,
                                   std::vector<TMORVATFieldDefinition>& OutDefinitions,
                                   std::vector<std::uint8_t>& OutRecord, std::uint16_t&,
                                   std::vector<std::vector<std::uint8_t>>&) {
              // The handler runs on the connection's thread while the test reads FCall from its
              // own. The lock is held through the progress callback too, so a test must answer the
              // callback before it uses Call(), or both sides wait for each other.
              std::lock_guard<std::mutex> lock(FCallLock);
              FCall.Name = Name;
              FCall.Definitions.assign(InDefinitions.begin(), InDefinitions.end());
              FCall.Record.assign(InRecord.begin(), InRecord.end());
              FCall.InsideEngine = Session->InsideEngine();
              if (Name == "fails") throw rtl::Exception("the procedure fails");
              if (ReportProgress) {
                bool abort = false;
                // Returns once the client has answered, with the client's choice in abort. The
                // handler only records it and goes on to give its result.
                Session->DoProcedureProgress("Halfway", 50, abort);
                FCall.Abort = abort;
              }
              // Leaves before InRecord[1] is read, since there is no value without parameters;
              // OutCount keeps the 0 it was given.
              if (InDefinitions.empty()) return;
              // Copying the input's definition keeps its number, type and size, so the reply
              // differs from the request in the name alone.
              TMORVATFieldDefinition result = InDefinitions[0];
              result.FieldName = TFieldName("r");
              OutDefinitions = {result};
              // Only the low byte is raised: 7 becomes 8, and 255 would wrap to 0 without a carry.
              OutRecord = {1, static_cast<std::uint8_t>(InRecord[1] + 1), 0, 0, 0};
              // Without this the filled definition would not be sent, as the server packs only as
              // many as the count says.
              OutCount = 1;
            }));
  }
  // Gives a copy, so the caller can examine it after the lock is released.
  TCall Call() {
    std::lock_guard<std::mutex> lock(FCallLock);
    return FCall;
  }

  std::vector<std::unique_ptr<TClient>> FClients;
  std::mutex FCallLock;  // guards FCall
  TCall FCall;
};

TEST_F(ProcedureRequestsTest, OnlyConfiguredProceduresRunForTheirUsers) {
  InstallProcedure();
  TClient& alice = LoggedIn("alice");
  TClient& boss = LoggedIn("boss");
  struct TCase {
    const char* Name;
    TClient& Client;
    std::string Procedure;
    std::uint16_t Code;
  };
  const TCase cases[] = {
      {"not configured", alice, "none", ErrProcedureNotFound},
      {"not configured, for an administrator", boss, "none", ErrProcedureNotFound},
      {"not listed", alice, "q", ErrProcedureNotFound},
      {"listed without the execute right", alice, "r", ErrProcedureNotFound},
      {"listed with it", alice, "p", 0},
      {"an administrator without an entry", boss, "q", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TReply reply =
        c.Client.Request(REQUEST_PROCEDURE, Concat({ParamString(c.Procedure), IntegerSet(7)}));
    EXPECT_EQ(reply.Code, c.Code);
    // A refused request has no output set to check, and FCall would still hold an earlier call.
    if (c.Code != 0) {
      // The error reply names the procedure (the seventh of its names).
      ASSERT_GE(reply.Params.size(), 7u);
      EXPECT_EQ(reply.Text(6), c.Procedure);
      continue;
    }
    EXPECT_EQ(Call().Name, c.Procedure);
    // The reply: the count 1, the definition named "r", the value 8.
    ASSERT_EQ(reply.Params.size(), 3u);
    EXPECT_EQ(reply.Params[0], (TBytes{0x01, 0x00}));
    EXPECT_EQ(reply.Params[1], DefinitionImage(1, "r", 6, 4));
    EXPECT_EQ(reply.Params[2], (TBytes{0x01, 0x08, 0x00, 0x00, 0x00}));
  }
  // Each call overwrites FCall, so this is the last case, the administrator's "q" with the value
  // 7.
  const TCall call = Call();
  EXPECT_TRUE(call.InsideEngine);
  ASSERT_EQ(call.Definitions.size(), 1u);
  EXPECT_EQ(call.Definitions[0].FieldName.Str(), "n");
  EXPECT_EQ(call.Record, (std::vector<std::uint8_t>{1, 7, 0, 0, 0}));
}

TEST_F(ProcedureRequestsTest, WithoutHandlerOrOutputTheReplyIsTheCountAlone) {
  TClient& alice = LoggedIn("alice");
  TReply reply = alice.Request(REQUEST_PROCEDURE, Concat({ParamString("p"), IntegerSet(7)}));
  EXPECT_EQ(reply.Code, 0);
  EXPECT_EQ(reply.Params, (std::vector<TBytes>{{0x00, 0x00}}));

  // A procedure called without parameters gives none back.
  InstallProcedure();
  // A count of 0 is the whole set: neither definitions nor a record follow. The handler was
  // installed after the login, and the open connection uses it all the same.
  reply = alice.Request(REQUEST_PROCEDURE, Concat({ParamString("p"), ParamWord(0)}));
  EXPECT_EQ(reply.Code, 0);
  EXPECT_EQ(reply.Params, (std::vector<TBytes>{{0x00, 0x00}}));
  EXPECT_TRUE(Call().Definitions.empty());
  EXPECT_TRUE(Call().Record.empty());
}

TEST_F(ProcedureRequestsTest, FailuresAreErrorRepliesAndTheConnectionGoesOn) {
  // Added while the server is already running; the configuration is asked at each request, so no
  // restart is needed.
  ASSERT_TRUE(Config().AddProcedure("fails", ""));
  ASSERT_TRUE(Config().AddProcedureUser("fails", "alice", 1));
  InstallProcedure();
  TClient& alice = LoggedIn("alice");
  struct TCase {
    const char* Name;
    TBytes Params;
    std::uint16_t Code;
  };
  const TBytes image = DefinitionImage(1, "n", 6, 4);
  // Each case stops at a different stage. The count 1025 comes with no definitions, yet the code
  // is not the one for missing data, so the count is refused before they are read. The short value
  // has four bytes where a 4-byte Integer takes five with its leading byte.
  const TCase cases[] = {
      {"a raising procedure", Concat({ParamString("fails"), IntegerSet(7)}),
       ErrUnknownConnectionError},
      {"no name", {}, ErrUncompressing},
      {"1025 parameters", Concat({ParamString("p"), ParamWord(1025)}), ErrInvalidRequest},
      {"a value one byte short",
       Concat({ParamString("p"), ParamWord(1), Param(image.data(), image.size()),
               Param(image.data(), 4)}),
       ErrUncompressing},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TReply reply = alice.Request(REQUEST_PROCEDURE, c.Params);
    EXPECT_EQ(reply.Code, c.Code);
    // A good request on the same connection after each failure shows that nothing of the bad one
    // is left to be read as the next: 1 must come back as 2.
    const TReply next = alice.Request(REQUEST_PROCEDURE, Concat({ParamString("p"), IntegerSet(1)}));
    EXPECT_EQ(next.Code, 0);
    ASSERT_EQ(next.Params.size(), 3u);
    EXPECT_EQ(next.Params[2], (TBytes{0x01, 0x02, 0x00, 0x00, 0x00}));
  }
}

TEST_F(ProcedureRequestsTest, ProgressGoesToTheClientAndBringsItsAbort) {
  InstallProcedure(/*ReportProgress=*/true);
  TClient& alice = LoggedIn("alice");
  // Sending and reading are separate steps here because two frames answer the one request, first
  // the callback and then the reply.
  alice.Send(REQUEST_PROCEDURE, Concat({ParamString("p"), IntegerSet(7)}));
  const TReply callback = alice.Read();
  ASSERT_EQ(callback.Code, CallbackCode);
  ASSERT_EQ(callback.Params.size(), 4u);
  EXPECT_EQ(callback.Number(0), ProcedureProgressCallback);
  EXPECT_EQ(callback.Text(1), "Halfway");
  EXPECT_EQ(callback.Number(2), 50);
  EXPECT_EQ(callback.Params[3], (TBytes{0x00})) << "the Abort flag as it stands";
  // The handler is waiting inside DoProcedureProgress, so the reply can't come until this is sent.
  alice.Send(REQUEST_CALLBACKRESPONSE, Boolean(true));
  const TReply reply = alice.Read();
  // The abort doesn't turn the reply into an error by itself; this handler finishes normally, so
  // the code is 0.
  EXPECT_EQ(reply.Code, 0);
  EXPECT_TRUE(Call().Abort);
}

}  // namespace
}  // namespace morvat::procedure_requests_test
