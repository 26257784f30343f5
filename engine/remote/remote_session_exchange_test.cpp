// The remote session's exchange against a scripted server: settings sent on
// change, pings, logout, lost connections and what goes again after them,
// time-outs, and the callbacks of the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/sync.h"
#include "engine/remote/remote_session_test_fixture.h"
#include "engine/storage/database_manager.h"
#include "platform/rtl/exceptions.h"

namespace morvat::remote_session_exchange_test {
namespace {

using namespace remote_session_test;
using Codes = std::vector<std::uint16_t>;

using RemoteSessionExchangeTest = RemoteSessionTest;

// Drives the client through broken connections, late replies and server callbacks, with the timing
// set by the scripts and not by sleeps. A script ends a connection by returning, or by returning
// false from the function given to Serve, and the tests wait for that end where the client must
// meet a closed connection. What the client then did is read from the request codes of each
// connection, counted from 0, so a reconnect shows up as REQUEST_RECONNECT at the head of
// connection 1. Handlers on FClient and FManager stay set until replaced, so rounds that share
// them set them anew.
TBytes Hex(std::initializer_list<int> Bytes) {
  TBytes bytes;
  for (const int b : Bytes) bytes.push_back(static_cast<std::uint8_t>(b));
  return bytes;
}

// The reply to 1240, whatever came since.
void ReplyDateTime(TScriptedConnection& C) {
  C.Reply([](TMORVATMessageCodec& R) { R.PackDouble(ServerNow); });
}

// The first connection ends after the login (the client does not notice
// until it next sends); later ones are served, 1240 answered.
void CloseAfterLogin(TScriptedConnection& C) {
  if (C.Index() > 0) return C.Serve(ServeDateTime);
  C.AcceptConnect();
  ASSERT_TRUE(C.Next());
  C.Reply();
}

// A setting goes out when the session is logged in and the new value differs from the one held.
// Three calls make no difference and three do, hence three settings requests.
TEST_F(RemoteSessionExchangeTest, LiveSettingsGoOnlyWhenChanged) {
  TScriptedServer server([](TScriptedConnection& C) { C.Serve(); });
  // Not logged in yet: kept only.
  FManager->SetLockRetries(3);
  Open(server);
  // The baseline is taken after the login, so the check below covers just the three calls that
  // repeat the current values.
  const std::size_t before = server.Requests().size();
  FManager->SetLockRetries(3);
  FManager->SetProgress(TMORVATSessionManager::DefaultProgress);
  FManager->SetLockProtocol(lpPessimistic);
  EXPECT_EQ(server.Requests().size(), before);
  FManager->SetLockRetries(4);
  FManager->SetLockProtocol(lpOptimistic);
  FManager->SetForceBufferFlush(true);
  EXPECT_EQ(CodesOf(server, 0),
            (Codes{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_SESSIONPARAMS,
                   REQUEST_SESSIONPARAMS, REQUEST_SESSIONPARAMS}));
  // These are the parameters of the last of the three requests. Each request carries all six
  // settings, so this one also shows the retries of 4 and the protocol set before it.
  EXPECT_EQ(ParamsOf(server, REQUEST_SESSIONPARAMS),
            Hex({1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 4, 2, 0, 0, 0, 100, 0, 1, 0, 0, 0, 1,
                 2, 0, 0, 0, 20, 0}));
}

// A ping is no action of the user, so a lost connection is restored without calling OnReconnect.
// The handler here exists to fail the test if it is called.
TEST_F(RemoteSessionExchangeTest, APingReconnectsSilently) {
  TScriptedServer server(CloseAfterLogin);
  FClient->OnReconnect = [](bool&, bool&) { ADD_FAILURE() << "a ping asks nobody"; };
  Open(server);
  // Without this wait the ping could still go out on the first connection.
  ASSERT_TRUE(server.WaitForEnded(1));
  FClient->SendPing();
  // Two requests on the first connection and two on the second make four.
  server.WaitForRequests(4);
  EXPECT_EQ(CodesOf(server, 1), (Codes{REQUEST_RECONNECT, REQUEST_PING}));
  EXPECT_TRUE(FClient->Connected());
  EXPECT_FALSE(FClient->Pinging());
  EXPECT_EQ(GetDateTime(), ServerNow);
}

// No call in the test sends the ping: the third request, after connect and login, has to come from
// the client's own thread.
TEST_F(RemoteSessionExchangeTest, ThePingThreadPingsWhileLoggedIn) {
  TScriptedServer server([](TScriptedConnection& C) { C.Serve(); });
  FClient->SetPingInterval(1);
  FClient->SetPing(true);
  Open(server);
  // Waits for the first ping (a second or so).
  const std::vector<mtest::TScriptedRequest> requests = server.WaitForRequests(3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].Code, REQUEST_PING);
  // Pinging stops before the logout, so that no ping can get between it and the check of the last
  // code.
  FClient->SetPing(false);
  FClient->Logout();
  ASSERT_TRUE(server.WaitForEnded(1));
  EXPECT_EQ(server.Codes().back(), REQUEST_LOGOUT);
}

// The logout has to reach the server even if the connection is gone, since the session there would
// otherwise stay. One reconnect is tried for it, and OnReconnect is asked this time.
TEST_F(RemoteSessionExchangeTest, LogoutAfterAFailedSendReconnectsOnce) {
  // Lives outside both blocks because the handler that refers to it is still set during the second
  // one.
  int asked = 0;
  {
    TScriptedServer server(CloseAfterLogin);
    FClient->OnReconnect = [&](bool&, bool&) { ++asked; };
    Open(server);
    ASSERT_TRUE(server.WaitForEnded(1));
    FClient->Logout();
    server.WaitForRequests(4);
    EXPECT_EQ(CodesOf(server, 1), (Codes{REQUEST_RECONNECT, REQUEST_LOGOUT}));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(FClient->LoggedIn());
    EXPECT_FALSE(FClient->Connected());
  }
  {
    SCOPED_TRACE("the reconnect refused");
    TScriptedServer server([](TScriptedConnection& C) {
      // The second connection answers the reconnect with an error. The logout must swallow it and
      // still leave the client disconnected.
      if (C.Index() == 0) return CloseAfterLogin(C);
      ASSERT_TRUE(C.Next());
      C.Reply(nullptr, ErrConnectFailed);
    });
    Open(server);
    ASSERT_TRUE(server.WaitForEnded(1));
    EXPECT_NO_THROW(FClient->Logout());
    EXPECT_FALSE(FClient->Connected());
  }
}

// ChaosDisconnect breaks the connection from the client's side, so the next request finds it gone
// before anything is sent and may go over a new one.
TEST_F(RemoteSessionExchangeTest, ChaosDisconnectThenReconnectWithTheUniqueID) {
  TScriptedServer server([](TScriptedConnection& C) { C.Serve(ServeDateTime); });
  int asked = 0;
  bool proceed = true;
  bool stopAsking = false;
  // The handler reads both flags by reference, so the test changes its answers between requests
  // without setting it again.
  FClient->OnReconnect = [&](bool& Continue, bool& StopAsking) {
    ++asked;
    Continue = proceed;
    StopAsking = stopAsking;
  };
  Open(server);
  FClient->ChaosDisconnect();
  EXPECT_EQ(GetDateTime(), ServerNow);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(CodesOf(server, 1), (Codes{REQUEST_RECONNECT, REQUEST_GETDATETIME}));
  const TBytes reconnect = ParamsOf(server, REQUEST_RECONNECT);
  // The unique ID is the last parameter of the reconnect, so comparing the tail of the block is
  // enough and the other fields need not be built.
  const TBytes uniqueID = mtest::ParamString(server.Settings().Connect.UniqueID);
  ASSERT_GE(reconnect.size(), uniqueID.size());
  EXPECT_EQ(TBytes(reconnect.end() - static_cast<std::ptrdiff_t>(uniqueID.size()), reconnect.end()),
            uniqueID);
  // Declined: 11276, and nothing goes.
  proceed = false;
  FClient->ChaosDisconnect();
  EXPECT_EQ(RaisedCode([&] { GetDateTime(); }), ErrConnectionLost);
  EXPECT_EQ(asked, 2);
  // Declined for good: not asked again.
  stopAsking = true;
  EXPECT_EQ(RaisedCode([&] { GetDateTime(); }), ErrConnectionLost);
  EXPECT_EQ(RaisedCode([&] { GetDateTime(); }), ErrConnectionLost);
  // The first of the two requests asks for the third time and is told to stop; the second fails
  // without asking. The count of 2 connections shows that no declined request opened one.
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(server.Connections(), 2);
}

// The request that the first connection drops after reading it, and how
// the session goes on.
TEST_F(RemoteSessionExchangeTest, ADropAfterTheRequestWentOut) {
  struct TCase {
    std::uint16_t Dropped;
    bool SentAgain;
  };
  // Once a request is out, the client cannot know whether the server carried it out. Reading the
  // time does no harm twice, but an open or a commit might, so those raise the loss to the caller.
  for (const TCase test : {TCase{REQUEST_GETDATETIME, true}, TCase{REQUEST_OPENDATADIR, false},
                           TCase{REQUEST_COMMITTRANS, false}}) {
    SCOPED_TRACE(test.Dropped);
    TScriptedServer server([&](TScriptedConnection& C) {
      C.Serve([&](TScriptedConnection& C) {
        // The request has been read when this runs, and false ends the connection without a reply.
        // It applies to connection 0 alone, so a request sent again is served.
        if (C.Index() == 0 && C.Code() == test.Dropped) return false;
        if (C.Code() == REQUEST_GETDATETIME) return ServeDateTime(C);
        if (C.Code() == REQUEST_OPENDATADIR)
          C.Reply([](TMORVATMessageCodec& R) {
            R.PackInteger(5);
            R.PackBoolean(false);
          });
        else
          C.Reply();
        return true;
      });
    });
    int asked = 0;
    FClient->OnReconnect = [&](bool&, bool&) { ++asked; };
    Open(server);
    const auto act = [&] {
      switch (test.Dropped) {
        case REQUEST_GETDATETIME:
          EXPECT_EQ(GetDateTime(), ServerNow);
          break;
        case REQUEST_OPENDATADIR:
          FManager->OpenDatabase("testdb", "", false, false);
          break;
        default: {
          // A commit needs an open database and a started transaction. The script serves both on
          // the first connection and drops it at the commit.
          TMORVATDatabaseManager* database = FManager->OpenDatabase("other", "", false, false);
          database->StartTransaction();
          database->CommitTransaction(true, true);
        }
      }
    };
    if (test.SentAgain) {
      act();
      EXPECT_EQ(CodesOf(server, 1), (Codes{REQUEST_RECONNECT, test.Dropped}));
      EXPECT_EQ(asked, 1);
    } else {
      EXPECT_EQ(RaisedCode(act), ErrConnectionLost);
      // The loss is reported at once: no second connection is made and nobody is asked until a
      // later request needs the server.
      EXPECT_FALSE(FClient->Connected());
      EXPECT_EQ(server.Connections(), 1);
      EXPECT_EQ(asked, 0);
      // The next request reconnects.
      EXPECT_EQ(GetDateTime(), ServerNow);
      EXPECT_EQ(CodesOf(server, 1), (Codes{REQUEST_RECONNECT, REQUEST_GETDATETIME}));
    }
    const Codes codes = server.Codes();
    // Counted over both connections: 2 if the request was sent again, 1 if it was not.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), test.Dropped), test.SentAgain ? 2 : 1);
    // Databases opened in this round belong to a server that is about to go, so they are cleared
    // before the next round starts.
    FManager->ResetDatabases(false);
    FClient->Disconnect();
  }
}

// The counterpart of the drop after sending: a commit that has not left the client cannot have
// been carried out, so it may go over a new connection.
TEST_F(RemoteSessionExchangeTest, ACloseFoundBeforeSendingLeavesTheRequestUnsent) {
  TScriptedServer server([](TScriptedConnection& C) {
    C.Serve([](TScriptedConnection& C) {
      if (C.Code() == REQUEST_OPENDATADIR) {
        C.Reply([](TMORVATMessageCodec& R) {
          R.PackInteger(5);
          R.PackBoolean(false);
        });
        return true;
      }
      C.Reply();
      // The first connection ends after the start of the transaction.
      return C.Index() > 0 || C.Code() != REQUEST_STARTTRANS;
    });
  });
  Open(server);
  TMORVATDatabaseManager* database = FManager->OpenDatabase("testdb", "", false, false);
  database->StartTransaction();
  // The client must find the connection closed before it sends. If the commit went out first, it
  // would count as possibly done and raise an error.
  ASSERT_TRUE(server.WaitForEnded(1));
  database->CommitTransaction(true, true);
  EXPECT_FALSE(database->InTransaction());
  EXPECT_EQ(CodesOf(server, 1), (Codes{REQUEST_RECONNECT, REQUEST_COMMITTRANS}));
  // The 5 is the ID that the script gave the database on the first connection, and it stays valid
  // after the reconnect. The two Booleans are the arguments of the commit.
  EXPECT_EQ(ParamsOf(server, REQUEST_COMMITTRANS),
            mtest::Concat({mtest::ParamInteger(5), Hex({1, 0, 0, 0, 1, 1, 0, 0, 0, 1})}));
}

TEST_F(RemoteSessionExchangeTest, ARepliesLatePastTheTimeOut) {
  struct TCase {
    const char* Name;
    bool Handler;
    bool Stay;
  };
  for (const TCase test : {TCase{"no handler", false, false}, TCase{"declined", true, false},
                           TCase{"waited for", true, true}}) {
    SCOPED_TRACE(test.Name);
    TMORVATEvent asked;
    TScriptedServer server([&](TScriptedConnection& C) {
      C.Serve([&](TScriptedConnection& C) {
        // The reply is held until the client was asked, or for good.
        if (!test.Stay) {
          // Waits for another request that never comes. The call returns when the client gives up
          // and disconnects, and false then ends the script.
          C.Next();
          return false;
        }
        // The reply is held until the handler has run, so the time-out is certain to have passed
        // before the server answers.
        asked.WaitFor(20000);
        return ServeDateTime(C);
      });
    });
    std::atomic<int> calls{0};
    if (test.Handler)
      FClient->OnTimeout = [&](bool& StayConnected) {
        ++calls;
        StayConnected = test.Stay;
        asked.Signal();
      };
    else
      FClient->OnTimeout = nullptr;
    FClient->SetTimeOut(1);
    Open(server);
    if (test.Stay) {
      EXPECT_EQ(GetDateTime(), ServerNow);
      // At least one call and not exactly one, because a further time-out may pass before the held
      // reply arrives.
      EXPECT_GE(calls.load(), 1);
    } else {
      EXPECT_EQ(RaisedCode([&] { GetDateTime(); }), ErrConnectionLost);
      EXPECT_FALSE(FClient->Connected());
      EXPECT_EQ(calls.load(), test.Handler ? 1 : 0);
      // A time-out is not treated like a drop: even the request for the time, which is sent again
      // after a lost connection, is not repeated here.
      EXPECT_EQ(server.Connections(), 1);
    }
    FClient->Disconnect();
  }
}

// ---------------------------------------------------------------------------
// Callbacks

class RemoteSessionCallbackTest : public RemoteSessionTest,
                                  public ::testing::WithParamInterface<bool> {
 protected:
  // The base SetUp runs first, because the settings below are made on FClient.
  void SetUp() override {
    RemoteSessionTest::SetUp();
    // Encrypted at level 6, or plain.
    if (GetParam()) {
      FClient->SetIsEncrypted(true);
      FClient->SetCompression(6);
    }
  }
};

// A callback arrives while the client waits for the reply to its own request. Its handler may send
// a further request in between, here the added password, and the outer exchange must still end
// with the right reply.
TEST_P(RemoteSessionCallbackTest, APasswordCallbackAsksTheSession) {
  for (const bool handler : {true, false}) {
    SCOPED_TRACE(handler);
    TBytes answer;
    TScriptedServer server([&](TScriptedConnection& C) {
      C.Serve([&](TScriptedConnection& C) {
        C.Callback(0);
        // A password added meanwhile comes first.
        EXPECT_TRUE(C.Next());
        if (C.Code() == REQUEST_ADDPASSWORD) {
          EXPECT_EQ(C.Codec().UnpackString(), "secret");
          C.Reply();
          EXPECT_TRUE(C.Next());
        }
        EXPECT_EQ(C.Code(), REQUEST_CALLBACKRESPONSE);
        // Stored before the final reply is sent, so the answer is there by the time GetDateTime
        // returns in the test.
        answer = C.Params();
        ReplyDateTime(C);
      return true;
      });
    });
    if (handler)
      FManager->SetOnPassword([&] {
        FManager->AddPassword("secret");
        return true;
      });
    else
      FManager->SetOnPassword(nullptr);
    Open(server);
    EXPECT_EQ(GetDateTime(), ServerNow);
    // The answer is one Boolean, the handler's result. Without a handler the client must still
    // answer, with false, or the server would wait for good.
    EXPECT_EQ(answer, Hex({1, 0, 0, 0, handler ? 1 : 0}));
    EXPECT_EQ(CodesOf(server, 0),
              handler ? (Codes{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_GETDATETIME,
                               REQUEST_ADDPASSWORD, REQUEST_CALLBACKRESPONSE})
                      : (Codes{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_GETDATETIME,
                               REQUEST_CALLBACKRESPONSE}));
    FClient->Logout();
  }
}

TEST_P(RemoteSessionCallbackTest, AProcedureProgressCallbackAsksTheSession) {
  TBytes answer;
  TScriptedServer server([&](TScriptedConnection& C) {
    C.Serve([&](TScriptedConnection& C) {
      // The callback carries the status text, the percentage as a word and the current abort flag.
      // The flag goes out as false, so the true in the answer can only come from the handler.
      C.Callback(7, [](TMORVATMessageCodec& R) {
        R.PackString("halfway");
        R.PackWord(50);
        R.PackBoolean(false);
      });
      EXPECT_TRUE(C.Next());
      EXPECT_EQ(C.Code(), REQUEST_CALLBACKRESPONSE);
      answer = C.Params();
      ReplyDateTime(C);
      return true;
    });
  });
  std::string status;
  std::uint16_t percent = 0;
  FManager->OnProcedureProgress = [&](const std::string& Status, std::uint16_t PercentDone,
                                      bool& Abort) {
    status = Status;
    percent = PercentDone;
    Abort = true;
  };
  Open(server);
  EXPECT_EQ(GetDateTime(), ServerNow);
  EXPECT_EQ(status, "halfway");
  EXPECT_EQ(percent, 50);
  EXPECT_EQ(answer, Hex({1, 0, 0, 0, 1}));
}

// Callbacks that the waiting request does not serve: those that await an
// answer get the answer for none, the others none at all.
TEST_P(RemoteSessionCallbackTest, CallbacksTheRequestDoesNotServe) {
  struct TCase {
    std::uint16_t Type;
    std::optional<TBytes> Answer;
  };
  // Types 1, 3, 6 and 8 await an answer and get a neutral one, which is true for type 3 and two
  // Booleans for type 6. Types 2, 4 and 5 get none.
  const TCase cases[] = {
      {1, Hex({1, 0, 0, 0, 0})},
      {2, std::nullopt},
      {3, Hex({1, 0, 0, 0, 1})},
      {4, std::nullopt},
      {5, std::nullopt},
      {6, Hex({1, 0, 0, 0, 0, 1, 0, 0, 0, 0})},
      {8, Hex({1, 0, 0, 0, 0})},
  };
  std::vector<TBytes> answers;
  bool first = true;
  TScriptedServer server([&](TScriptedConnection& C) {
    C.Serve([&](TScriptedConnection& C) {
      // The callbacks come with the first request only.
      for (const TCase& test : cases) {
        if (!first) break;
        // The same 2000-character text and word go with each type, whether or not the client reads
        // them. What it leaves unread must not upset the next callback or the reply.
        C.Callback(test.Type, [](TMORVATMessageCodec& R) {
          R.PackString(std::string(2000, 'p'));
          R.PackWord(10);
        });
        // The script goes straight on to the next callback. An answer sent here by mistake would
        // be read in place of a later one and put the collected list out of step.
        if (!test.Answer) continue;
        EXPECT_TRUE(C.Next());
        EXPECT_EQ(C.Code(), REQUEST_CALLBACKRESPONSE);
        answers.push_back(C.Params());
      }
      first = false;
      ReplyDateTime(C);
      return true;
    });
  });
  Open(server);
  EXPECT_EQ(GetDateTime(), ServerNow);
  // Had anything gone after the last answer, it would come before this one.
  EXPECT_EQ(GetDateTime(), ServerNow);
  std::vector<TBytes> expected;
  for (const TCase& test : cases)
    if (test.Answer) expected.push_back(*test.Answer);
  EXPECT_EQ(answers, expected);
  const Codes codes = CodesOf(server, 0);
  // Connection 0 sees connect, login, the first request, four callback answers and the second
  // request, so the last code is the plain request again.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), REQUEST_CALLBACKRESPONSE), 4);
  EXPECT_EQ(codes.back(), REQUEST_GETDATETIME);
}

// A request may bring its own function for callbacks. Type 1 is answered with false when nobody
// serves it, so the true that the server receives shows that the function was used.
TEST_P(RemoteSessionCallbackTest, ARequestServesItsOwnCallbacks) {
  TBytes answer;
  TScriptedServer server([&](TScriptedConnection& C) {
    C.Serve([&](TScriptedConnection& C) {
      C.Callback(1, [](TMORVATMessageCodec& R) { R.PackInteger(42); });
      EXPECT_TRUE(C.Next());
      answer = C.Params();
      ReplyDateTime(C);
      return true;
    });
  });
  Open(server);
  std::vector<std::int32_t> seen;
  {
    TMORVATRemoteRequest request(*FClient, REQUEST_GETDATETIME);
    request.Exchange([&](std::uint16_t CallbackType) {
      EXPECT_EQ(CallbackType, 1);
      // The callback's values are read before the answer is packed, and the answer goes out before
      // the function returns to waiting for the reply.
      seen.push_back(FClient->UnpackInteger());
      FClient->AnswerCallback([&] { FClient->PackBoolean(true); });
      return true;
    });
    // After Exchange returns, the client holds the final reply and not the callback, so the next
    // value unpacked is the time.
    EXPECT_EQ(FClient->UnpackDouble(), ServerNow);
  }
  EXPECT_EQ(seen, (std::vector<std::int32_t>{42}));
  EXPECT_EQ(answer, Hex({1, 0, 0, 0, 1}));
}

// Bool supplies false and true, so each of the four callback tests runs once plain and once
// encrypted and compressed.
INSTANTIATE_TEST_SUITE_P(PlainOrEncrypted, RemoteSessionCallbackTest, ::testing::Bool());

}  // namespace
}  // namespace morvat::remote_session_exchange_test
