// Server procedures as the components call and serve them: a remote session
// component against the database server that an engine of type server runs
// in the process (its OnServerProcedure handler the procedure), and against
// scripted servers for hostile replies and lost connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/components/components_test_fixture.h"
#include "engine/components/engine_component.h"
#include "engine/components/engine_events.h"
#include "engine/components/params.h"
#include "engine/components/session_component.h"
#include "engine/components/test_server_engine.h"
#include "engine/remote/remote_test_fixture.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/server_hooks.h"
#include "platform/rtl/exceptions.h"
#include "testing/remote/scripted_server.h"

namespace morvat::remote_procedure_test {
namespace {

using dataset::TFieldType;
using mtest::U;
using remote_test::RaisedCode;
using testing::HasSubstr;

// One parameter as a handler or a caller sees it.
struct TSeen {
  std::u16string Name;
  TFieldType DataType;
  bool IsNull;
  std::string Bytes;  // AsBlob of a value, empty for NULL

  friend bool operator==(const TSeen&, const TSeen&) = default;
};

// Flattens a parameter list into plain values, so that one == compares names, types, NULLs, bytes
// and order together. The values are copied, so a list taken before a call still stands when the
// call has changed RemoteParams. A NULL and an empty value both have empty Bytes; IsNull tells
// them apart.
std::vector<TSeen> Seen(const TMORVATParams& Params) {
  std::vector<TSeen> seen;
  for (int i = 0; i < Params.Count(); ++i) {
    const TMORVATParam* p = Params.Items(i);
    seen.push_back({p->Name(), p->DataType(), p->IsNull(), p->IsNull() ? "" : p->AsBlob()});
  }
  return seen;
}

// One megabyte (1 << 20 bytes) in a pattern that differs read backwards: it starts 5, 18, 31 and
// ends with 248, since 255 * 13 + 5 = 3320, which leaves 248 in a byte. A handler that failed to
// reverse it would therefore be noticed.
std::string MiB() {
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 13 + 5);
  return bytes;
}

// The session comes back configured but not connected; the caller sets it active. Each one is
// named "Fjern", so an earlier one should be gone before the next connects.
std::unique_ptr<TMORVATSession> RemoteSession(int Port, std::string_view User,
                                              std::string_view Password) {
  auto session = std::make_unique<TMORVATSession>(nullptr);
  session->SetSessionName(U("Fjern"));
  session->SetSessionType(stRemote);
  session->SetRemoteAddress(U("127.0.0.1"));
  session->SetRemotePort(Port);
  session->SetRemoteUser(U(User));
  session->SetRemotePassword(U(Password));
  session->SetRemotePing(false);
  return session;
}

class RemoteProcedureTest : public mtest::ComponentsTest {
 protected:
  // The server has to run before procedures and users are added to its configuration. "echo" and
  // "fails" are the registered names; "p" is left out on purpose of the missing-procedure case.
  // The user "clerk" is no administrator and starts with no right to either procedure.
  void SetUp() override {
    mtest::ComponentsTest::SetUp();
    FPort = mtest::StartTestServer(Dir());
    GetEngineManager().AddServerProcedure("echo", "");
    GetEngineManager().AddServerProcedure("fails", "");
    GetEngineManager().AddServerUser("clerk", "pw", "", false, 10);
  }
  // The client's session goes while the server still runs, so its logout has somewhere to go; then
  // the engine stops, then the base fixture cleans up. A test that has already done the first two
  // steps itself passes through here without harm, as reset on an empty pointer does nothing.
  void TearDown() override {
    FSession.reset();
    GetDefaultEngine()->SetActive(false);
    mtest::ComponentsTest::TearDown();
  }
  // A second call replaces the session, and references to the earlier one or its RemoteParams die
  // with it. The new component is built before the assignment destroys the old one, so a test that
  // changes user resets FSession first to keep two sessions named "Fjern" from existing together.
  TMORVATSession& Session(std::string_view User = "Admin", std::string_view Password = "KeqWorp") {
    FSession = RemoteSession(FPort, User, Password);
    FSession->SetActive(true);
    return *FSession;
  }
  TMORVATEngineEvents& Events() { return GetDefaultEngine()->Events(); }

  int FPort = 0;
  std::unique_ptr<TMORVATSession> FSession;
};

TEST_F(RemoteProcedureTest, ParametersGoAndComeBackWhole) {
  const std::string big = MiB();
  std::mutex lock;  // guards received
  std::vector<TSeen> received;
  Events().SetOnServerProcedure(
      [&](dataset::TObject*, TMORVATSession* ServerSession, const std::u16string& Name) {
        // An ASSERT in this lambda leaves the handler, not the test; the comparisons after the
        // call then fail as well.
        ASSERT_EQ(Name, u"echo");
        TMORVATParams& params = ServerSession->RemoteParams();
        {
          std::lock_guard<std::mutex> guard(lock);
          // Taken before the handler changes anything, so it holds what crossed the wire and can
          // be set against what the caller sent.
          received = Seen(params);
        }
        // The BLOB goes back reversed, and one parameter more.
        std::string data = params.ParamByName(u"Data")->AsBlob();
        std::reverse(data.begin(), data.end());
        params.ParamByName(u"Data")->SetAsBlob(data);
        params.CreateParam(dataset::ftString, u"Svar")->SetAsString(u"ok");
      });

  TMORVATSession& session = Session();
  TMORVATParams& params = session.RemoteParams();
  // 9 + 61 = 70 characters, ten more than a name keeps; "Parameter" and 51 of the x's survive.
  const std::u16string longName = u"Parameter" + std::u16string(61, u'x');
  params.CreateParam(dataset::ftInteger, longName)->SetAsInteger(7);
  params.CreateParam(dataset::ftString, u"Tekst")->SetAsString(u"abc");
  params.CreateParam(dataset::ftInteger, u"Tom");
  params.CreateParam(dataset::ftFloat, u"Pris")->SetAsFloat(2.5);
  params.CreateParam(dataset::ftBoolean, u"Ja")->SetAsBoolean(true);
  // Below the 32-bit minimum of -2,147,483,648, so a value cut to 32 bits on the way would show.
  params.CreateParam(dataset::ftLargeint, u"Stor")->SetAsLargeInt(-5'000'000'000);
  params.CreateParam(dataset::ftBlob, u"Data")->SetAsBlob(big);
  params.CreateParam(dataset::ftMemo, u"Notat")->SetAsMemo(u"abc");
  // Must be read before the call, because the reply replaces the contents of RemoteParams.
  std::vector<TSeen> sent = Seen(params);
  session.CallRemoteProcedure(u"echo");

  // Names are kept to 60 characters.
  sent[0].Name = longName.substr(0, 60);
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(received, sent);
  }
  std::vector<TSeen> expected = sent;
  // Index 6 is "Data", the seventh parameter created above. The rest of the list has to return as
  // it went, with the shortened first name, and "Svar" follows as the ninth.
  std::reverse(expected[6].Bytes.begin(), expected[6].Bytes.end());
  expected.push_back({u"Svar", dataset::ftString, false, "ok"});
  EXPECT_EQ(Seen(session.RemoteParams()), expected);
  EXPECT_EQ(session.RemoteParamByName(u"Svar")->AsString(), u"ok");
  EXPECT_THROW(session.RemoteParamByName(u"Ingen"), rtl::Exception);
}

TEST_F(RemoteProcedureTest, ProgressReachesTheCallerWhoseAbortReturns) {
  std::mutex lock;  // guards aborts, written on the server's thread
  std::vector<bool> aborts;
  Events().SetOnServerProcedure(
      [&](dataset::TObject*, TMORVATSession* ServerSession, const std::u16string&) {
        for (std::uint16_t percent : {25, 50, 75}) {
          bool abort = false;
          // The call returns with the caller's answer in abort, so the handler can stop between
          // two steps. The answer at 25 is false and at 50 true; the handler then returns and 75
          // is never sent.
          ServerSession->SendProcedureProgress(u"Halvvejs \u00E6", percent, abort);
          {
            std::lock_guard<std::mutex> guard(lock);
            aborts.push_back(abort);
          }
          if (abort) return;
        }
      });
  TMORVATSession& session = Session();
  std::vector<std::pair<std::u16string, std::uint16_t>> heard;
  session.OnRemoteProcedureProgress = [&](dataset::TObject* Sender, const std::u16string& Status,
                                          std::uint16_t PercentDone, bool& Abort) {
    EXPECT_EQ(Sender, &session);
    heard.emplace_back(Status, PercentDone);
    Abort = PercentDone >= 50;
  };
  session.CallRemoteProcedure(u"echo");
  EXPECT_EQ(heard, (std::vector<std::pair<std::u16string, std::uint16_t>>{
                       {u"Halvvejs \u00E6", 25}, {u"Halvvejs \u00E6", 50}}));
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(aborts, (std::vector<bool>{false, true}));
  }
  // The handler created no parameters and the caller sent none, so an aborted procedure leaves an
  // empty list.
  EXPECT_TRUE(session.RemoteParams().Count() == 0);

  // A session of the application's passes no progress anywhere.
  bool abort = false;
  session.SendProcedureProgress(u"x", 1, abort);
  EXPECT_FALSE(abort);
}

TEST_F(RemoteProcedureTest, RefusedMissingAndFailingProcedures) {
  TMORVATSession& admin = Session();
  // Gives the list something to lose: a count of 0 after the call shows that the reply replaced
  // it, not that it was empty all along.
  admin.RemoteParams().CreateParam(dataset::ftInteger, u"n")->SetAsInteger(1);
  // Without a handler the procedure gives nothing back.
  admin.CallRemoteProcedure(u"echo");
  EXPECT_EQ(admin.RemoteParams().Count(), 0);

  // The exception is thrown on the server's side and has to reach the caller as an engine error
  // that still carries its text. Other names pass through the handler without effect.
  Events().SetOnServerProcedure(
      [&](dataset::TObject*, TMORVATSession*, const std::u16string& Name) {
        if (Name == u"fails") throw rtl::Exception("the procedure fails");
      });
  try {
    admin.CallRemoteProcedure(u"fails");
    ADD_FAILURE() << "no error";
  } catch (const EMORVATEngineError& E) {
    EXPECT_THAT(E.what(), HasSubstr("the procedure fails"));
  }
  try {
    // "p" was never registered in SetUp, so the server refuses it before the handler is reached;
    // the client puts the name and the server's address into the message.
    admin.CallRemoteProcedure(u"p");
    ADD_FAILURE() << "no error";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), ErrProcedureNotFound);
    EXPECT_THAT(
        E.what(),
        HasSubstr("The procedure 'p' does not exist on the database server at '127.0.0.1'"));
  }
  FSession.reset();

  // A user without the execute right meets the same refusal.
  TMORVATSession& clerk = Session("clerk", "pw");
  EXPECT_EQ(RaisedCode([&] { clerk.CallRemoteProcedure(u"echo"); }), ErrProcedureNotFound);
  // The right is added while the clerk's session is open, and the next call on that same session
  // succeeds: rights are looked up at the call, not fixed at login.
  GetEngineManager().AddServerProcedureUser("echo", "clerk", 1);
  EXPECT_EQ(RaisedCode([&] { clerk.CallRemoteProcedure(u"echo"); }), 0);
}

TEST_F(RemoteProcedureTest, TheEngineStopsWhileAClientsSessionGoesWithItsWrapper) {
  // The procedure's handler leaves a session component around the client's
  // server session, which goes with it at the client's logout, on the
  // connection's thread, while the engine stops on this one.
  Events().SetOnServerProcedure([](dataset::TObject*, TMORVATSession*, const std::u16string&) {});
  // The hook below refers to these locals from the connection's thread, so the test waits for the
  // logout before it goes on to its end.
  std::mutex lock;
  std::condition_variable changed;
  bool loggingOut = false;  // guarded by lock
  // The logout is logged on the connection's thread before its session goes.
  GetEngineManager().SetHook(GetEngineManager().ServerHooks().OnServerLogEvent,
                             TMORVATServerLogEventEvent([&](const TMORVATLogRecord& Record) {
                               if (Record.Text.Str() != "Logout") return;
                               {
                                 std::lock_guard<std::mutex> guard(lock);
                                 loggingOut = true;
                               }
                               // Signalled before the sleep: the test's thread wakes while this
                               // one is still inside the hook, and has 300 ms to begin stopping
                               // the engine before the session is taken down.
                               changed.notify_all();
                               // Time for the engine's stop to begin.
                               std::this_thread::sleep_for(std::chrono::milliseconds(300));
                             }));
  Session().CallRemoteProcedure(u"echo");
  FSession.reset();
  {
    std::unique_lock<std::mutex> guard(lock);
    // If the logout was logged before this thread got here, the flag is already set and the wait
    // returns at once; a notification sent early is not lost.
    changed.wait(guard, [&] { return loggingOut; });
  }
  GetDefaultEngine()->SetActive(false);
  EXPECT_FALSE(GetDefaultEngine()->Active());
}

// A scripted server whose reply to 1251 the test gives.
class ScriptedProcedureTest : public mtest::ComponentsTest {
 protected:
  void TearDown() override {
    FSession.reset();
    mtest::ComponentsTest::TearDown();
  }
  std::unique_ptr<TMORVATSession> FSession;
};

TEST_F(ScriptedProcedureTest, HostileRepliesAreRefusedAndNothingIsReadPast) {
  // Reply writes the body sent back to the call, and Code is the error the client must raise on
  // reading it.
  struct TCase {
    const char* Name;
    std::function<void(TMORVATMessageCodec&)> Reply;
    TMORVATErrorCode Code;
  };
  const std::vector<TCase> cases = {
      {"1025 parameters", [](TMORVATMessageCodec& R) { R.PackWord(1025); }, ErrInvalidRequest},
      {"a definition of 767 bytes",
       [](TMORVATMessageCodec& R) {
         // The count announces one parameter, but its definition is one byte short of the 768 that
         // the next case sends whole.
         R.PackWord(1);
         const std::vector<std::uint8_t> image(767, 0);
         R.Pack(image.data(), 767);
       },
       ErrUncompressing},
      {"a BLOB past the reply",
       [](TMORVATMessageCodec& R) {
         R.PackWord(1);
         std::vector<std::uint8_t> image(768, 0);
         // The definition is complete this time and describes a BLOB whose slot takes 8 bytes, so
         // the reader gets as far as the value itself.
         image[164] = 3;
         image[169] = 8;
         R.Pack(image.data(), 768);
         // A not-null byte and 8 bytes of BLOB slot. The length ff ff ff 7f is 2,147,483,647 in
         // little-endian order, yet the reply ends right after the slot; the client must refuse it
         // by comparing with what is left.
         const std::uint8_t slot[] = {1, 0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0};
         R.Pack(slot, sizeof slot);
       },
       ErrUncompressing},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    mtest::TScriptedServer server([&](mtest::TScriptedConnection& C) {
      C.Serve([&](mtest::TScriptedConnection& C) {
        C.Reply(c.Reply);
        return true;
      });
    });
    FSession = RemoteSession(server.Port(), "alice", "pw");
    FSession->SetActive(true);
    FSession->RemoteParams().CreateParam(dataset::ftInteger, u"n")->SetAsInteger(1);
    EXPECT_EQ(RaisedCode([&] { FSession->CallRemoteProcedure(u"p"); }), c.Code);
    // The server lives for one pass of the loop, so the session has to let go of it before the
    // pass ends.
    FSession.reset();
  }
}

TEST_F(ScriptedProcedureTest, ACallThatWentOutWholeIsNotSentAgain) {
  mtest::TScriptedServer server([](mtest::TScriptedConnection& C) {
    C.Serve([](mtest::TScriptedConnection& C) {
      // The call arrives whole; the connection goes before the reply.
      C.Close();
      return false;
    });
  });
  FSession = RemoteSession(server.Port(), "alice", "pw");
  FSession->SetActive(true);
  FSession->RemoteParams().CreateParam(dataset::ftInteger, u"n")->SetAsInteger(1);
  EXPECT_EQ(RaisedCode([&] { FSession->CallRemoteProcedure(u"p"); }), ErrConnectionLost);
  const std::vector<std::uint16_t> codes = server.Codes();
  // Other requests are in the list too, so the procedure's code is counted alone. Two would mean
  // that the client had sent the call again by itself, and a procedure with side effects would
  // then run twice.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), REQUEST_PROCEDURE), 1);
}

}  // namespace
}  // namespace morvat::remote_procedure_test
