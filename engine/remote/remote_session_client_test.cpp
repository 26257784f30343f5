// The remote session client against a scripted server: the bytes of the
// connect, login and settings requests, the trace record, what the server's
// version changes, and the refusals of connect and login.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/sync.h"
#include "engine/remote/remote_session_test_fixture.h"
#include "engine/storage/database_manager.h"
#include "platform/rtl/exceptions.h"
#include "testing/engine/fake_clock.h"

namespace morvat::remote_session_client_test {
namespace {

using namespace remote_session_test;

using RemoteSessionClientTest = RemoteSessionTest;

// Runs the client against in-process servers whose lambdas script each connection, and compares
// the recorded traffic byte for byte with blocks built by hand through Hex and the mtest::Param
// helpers. A parameter goes as a four-byte little-endian length followed by its value, so a
// Boolean true is 1, 0, 0, 0, 1. Tests start through Open, which also logs in, or through SetPort
// and Connect where the login is not wanted or is itself under test. FClient is shared by the
// rounds of a loop, so a round that got connected ends with a logout or disconnect before the next
// server takes its place.
TBytes Hex(std::initializer_list<int> Bytes) {
  TBytes bytes;
  for (const int b : Bytes) bytes.push_back(static_cast<std::uint8_t>(b));
  return bytes;
}

// The host name as the system gives it, cut to 15 characters.
std::string HostName() {
  // The buffer starts zeroed and the call gets one byte less than its size, so the text stays
  // terminated even when a long host name fills it.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return std::string(name).substr(0, 15);
}

// The encryption flag is the one byte that differs between the two rounds; version, process text
// and thread stay the same.
TEST_F(RemoteSessionClientTest, ConnectParametersPlainAndEncrypted) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    TScriptedServer server([](TScriptedConnection& C) { C.Serve(ServeDateTime); });
    FClient->SetIsEncrypted(encrypted);
    Open(server);
    // Version 4.51 as a Currency, the encryption flag, the process text,
    // the calling thread.
    const std::string process = HostName() + "." + std::to_string(getpid());
    // The value follows a length of 8. A Currency counts ten-thousandths, so 4.51 goes as 45100,
    // which is 0xB02C and appears as 2C B0 and six zero bytes.
    const TBytes expected = mtest::Concat(
        {Hex({0x08, 0x00, 0x00, 0x00, 0x2C, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
         Hex({0x01, 0x00, 0x00, 0x00, encrypted ? 1 : 0}), mtest::ParamString(process),
         mtest::ParamInteger(static_cast<std::int32_t>(CurrentThreadID()))});
    EXPECT_EQ(ParamsOf(server, REQUEST_CONNECTPARAMS), expected);
    // The session's ID and unique ID come from the reply to the connect request. The client has to
    // keep both, because a reconnect request sends them back to find the same session.
    EXPECT_EQ(FClient->RemoteID(), 7);
    EXPECT_EQ(FClient->RemoteEngineVersion(), 45100);
    EXPECT_EQ(FClient->RemoteEngineBuildNumber(), 1);
    EXPECT_EQ(FClient->RemoteUniqueID(), server.Settings().Connect.UniqueID);
    // Past the first exchange the messages are encrypted or not, both ways.
    EXPECT_EQ(GetDateTime(), ServerNow);
    FClient->Logout();
  }
}

// All six settings travel in one request, each with its own length in front. Four of them hold one
// byte and two hold a 16-bit word, so the total is 4 * 5 + 2 * 6 = 32 bytes.
TEST_F(RemoteSessionClientTest, SessionParametersWithTheDefaults) {
  TScriptedServer server([](TScriptedConnection& C) { C.Serve(); });
  Open(server);
  FClient->SetSessionParams();
  // ForceBufferFlush, StrictChangeDetection, LockRetries 15, LockWait 100,
  // LockProtocol, Progress 20.
  EXPECT_EQ(ParamsOf(server, REQUEST_SESSIONPARAMS),
            Hex({0x01, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 0x0F, 0x02, 0, 0, 0,
                 0x64, 0x00, 0x01, 0, 0, 0, 0x00, 0x02, 0, 0, 0, 0x14, 0x00}));
  // 27 header bytes and 32 parameter bytes make 64 on the wire.
  const std::uint8_t* header = FClient->LastRequestHeader();
  // 27 + 32 is 59, which is rounded up to the next multiple of 8. The size at offset 16 includes
  // that padding, while the parameter size at offset 23 is the count before it.
  EXPECT_EQ(LoadLE<std::int32_t>(header + 16), 64);
  EXPECT_EQ(LoadLE<std::uint16_t>(header + 21), REQUEST_SESSIONPARAMS);
  EXPECT_EQ(LoadLE<std::int32_t>(header + 23), 32);
}

// A login block is the user name and then the password, each behind a single length byte, with
// zeros up to a multiple of 8.
TEST_F(RemoteSessionClientTest, LoginBlocks) {
  struct TCase {
    std::string User;
    std::string Password;
    TBytes Plain;
  };
  // 300 does not fit a one-byte length, so the name has to be cut to 255 and the length byte must
  // say 255 too. The block is then 1 + 255 + 1 + 2 = 259 bytes, padded to 264.
  const std::string longName(300, 'u');
  TBytes longBlock = {255};
  longBlock.insert(longBlock.end(), 255, 'u');
  longBlock.insert(longBlock.end(), {2, 'p', 'w'});
  longBlock.resize(264, 0);
  // The two short cases take 1 + 5 + 1 + 2 = 9 and 1 + 2 + 1 + 6 = 10 bytes, and both are padded
  // to 16.
  const TCase cases[] = {
      {"alice", "pw", Hex({0x05, 0x61, 0x6C, 0x69, 0x63, 0x65, 0x02, 0x70, 0x77, 0, 0, 0, 0, 0, 0, 0})},
      {"bo", "secret", Hex({0x02, 'b', 'o', 0x06, 's', 'e', 'c', 'r', 'e', 't', 0, 0, 0, 0, 0, 0})},
      {longName, "pw", longBlock},
  };
  for (const TCase& test : cases) {
    for (const bool encrypted : {false, true}) {
      SCOPED_TRACE(test.User.substr(0, 8) + (encrypted ? " encrypted" : ""));
      // Declared before the server, so it outlives the script that holds a reference to it.
      std::vector<TBytes> blocks;
      TScriptedServer server([&](TScriptedConnection& C) {
        // The script takes the login by hand instead of leaving it to Serve, because the block has
        // to be captured before the reply. Serve then handles what follows, including the logout.
        C.AcceptConnect();
        ASSERT_TRUE(C.Next());
        ASSERT_EQ(C.Code(), REQUEST_LOGIN);
        blocks.push_back(C.LoginBlock());
        C.Reply();
        C.Serve();
      });
      FClient->SetIsEncrypted(encrypted);
      FClient->SetUserName(test.User);
      FClient->SetPassword(test.Password);
      Open(server);
      EXPECT_TRUE(FClient->LoggedIn());
      FClient->Logout();
      // The script fills blocks while the client runs, so the connection must have ended before
      // the vector is read here.
      ASSERT_TRUE(server.WaitForEnded(1));
      ASSERT_EQ(blocks.size(), 1u);
      // The same plain block is expected in both rounds: encryption must not change the layout
      // that the server finds.
      EXPECT_EQ(blocks[0], test.Plain);
    }
  }
}

// A trace record's 1567 bytes, from the table of its layout.
TBytes TraceRecord(double DateTime, int EventType, int Port, int RequestID,
                   const std::string& RequestName, int RequestSize, int ResultID,
                   const std::string& ResultName, int ReplySize) {
  // Fields without a value stay zero. The five texts take 256 bytes each, a length byte and 255
  // characters, which sets the offsets: 15 + 256 = 271, 271 + 256 = 527, and the four-byte port
  // then moves the next text to 531. The last size starts at 1563 and ends the record at 1567.
  TBytes bytes(1567, 0);
  // Writes a text with its length in front and leaves the rest of the field zero. Text must not
  // exceed 255 characters, or the length byte wraps and the copy runs into the next field.
  const auto text = [&](std::size_t At, const std::string& Text) {
    bytes[At] = static_cast<std::uint8_t>(Text.size());
    std::copy(Text.begin(), Text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(At) + 1);
  };
  StoreLE(bytes.data(), DateTime);
  bytes[8] = static_cast<std::uint8_t>(EventType);
  // 9: 4 bytes elapsed (0 on the fake clock), 13: not encrypted, 14: level 2
  bytes[14] = 2;
  text(15, "");
  text(271, "127.0.0.1");
  StoreLE<std::int32_t>(bytes.data() + 527, Port);
  text(531, "");
  text(787, "alice");
  StoreLE<std::uint16_t>(bytes.data() + 1043, static_cast<std::uint16_t>(RequestID));
  text(1045, RequestName);
  StoreLE<std::int32_t>(bytes.data() + 1301, RequestSize);
  StoreLE<std::uint16_t>(bytes.data() + 1305, static_cast<std::uint16_t>(ResultID));
  text(1307, ResultName);
  StoreLE<std::int32_t>(bytes.data() + 1563, ReplySize);
  return bytes;
}

// Compares whole records, so a field that shifts or a byte left unset shows up wherever it lies.
TEST_F(RemoteSessionClientTest, TraceRecords) {
  auto clock = std::make_shared<mtest::TFakeClock>();
  // With a clock that stands still, the records carry the same time and an elapsed time of 0,
  // which makes their bytes predictable.
  Engine().SetClock(clock);
  const double now = clock->Now();
  TScriptedServer server([](TScriptedConnection& C) { C.Serve(ServeDateTime); });
  std::vector<TMORVATTraceRecord> records;
  FClient->OnTrace = [&](const TMORVATTraceRecord& Record) {
    records.push_back(Record);
    // The record is stored before the throw. The exchange must still complete and the later
    // records must still arrive.
    throw rtl::Exception("a trace handler's failure goes no further");
  };
  FClient->SetTracing(true);
  FClient->SetCompression(2);
  Open(server);
  // Drops the records made by connecting and logging in, so that the count of three below covers
  // one request, its reply and the disconnect.
  records.clear();
  EXPECT_EQ(GetDateTime(), ServerNow);
  // Disconnect is used and not Logout, which would send a request of its own and add records to
  // the list.
  FClient->Disconnect();
  ASSERT_EQ(records.size(), 3u);
  const int port = server.Port();
  // The request: 12 parameter bytes (under 16, so not compressed) make 40.
  const TBytes request = TraceRecord(now, 3, port, 1240, "REQUEST_GETDATETIME", 32, 0, "", 0);
  const TBytes reply = TraceRecord(now, 4, port, 0, "", 0, 0, "MORVAT_NONE", 39);
  const TBytes disconnect = TraceRecord(now, 2, port, 0, "", 0, 0, "", 0);
  const auto bytes = [](const TMORVATTraceRecord& Record) {
    const TMORVATTraceRecord::TBytes all = Record.Bytes();
    return TBytes(all.begin(), all.end());
  };
  EXPECT_EQ(bytes(records[0]), request);
  EXPECT_EQ(bytes(records[1]), reply);
  EXPECT_EQ(bytes(records[2]), disconnect);
  // Texts are cut to 255 characters.
  TMORVATTraceRecord longHost;
  // The length at offset 15 must be 255 and the last character must land on offset 270. Offset 271
  // is the length of the next text, so a 0 there shows that the cut name did not spill over.
  longHost.RemoteHost = std::string(300, 'h');
  EXPECT_EQ(longHost.Bytes()[15], 255);
  EXPECT_EQ(longHost.Bytes()[15 + 255], 'h');
  EXPECT_EQ(longHost.Bytes()[271], 0);
}

// ---------------------------------------------------------------------------
// What the server's version changes

struct TGateCase {
  const char* Name;
  std::int64_t Version;
};

// The three versions lie on either side of two limits. The reply holds a build number from 4.23 on
// and a unique ID from 4.38 on, so 4.22 has neither, 4.37 has the first and 4.38 has both.
TEST_F(RemoteSessionClientTest, VersionGatesOfTheConnectReplyAndReconnect) {
  for (const TGateCase gate :
       {TGateCase{"4.22", 42200}, TGateCase{"4.37", 43700}, TGateCase{"4.38", 43800}}) {
    SCOPED_TRACE(gate.Name);
    mtest::TScriptedSettings settings;
    settings.Connect.Version = gate.Version;
    settings.Connect.Tag = "tag of " + std::string(gate.Name);
    TScriptedServer server(
        [](TScriptedConnection& C) {
          C.Serve([](TScriptedConnection& C) {
            // The first connection goes with its first request.
            if (C.Index() == 0) return false;
            return ServeDateTime(C);
          });
        },
        settings);
    Open(server);
    // The client must report 0 and an empty text for what an older server does not send, rather
    // than read past the end of the reply.
    EXPECT_EQ(FClient->RemoteEngineBuildNumber(), gate.Version >= 42300 ? 1 : 0);
    EXPECT_EQ(FClient->RemoteUniqueID(),
              gate.Version >= 43800 ? settings.Connect.UniqueID : std::string());
    // 1240 goes again over a new connection, whose request 10 carries the
    // unique id only to a 4.38 server.
    EXPECT_EQ(GetDateTime(), ServerNow);
    const std::string process = HostName() + "." + std::to_string(getpid());
    // The version sent is the client's own 45100, whatever the server's is. The 7 is the session's
    // ID from the connect reply, and the 0 is the encryption flag.
    TBytes expected = mtest::Concat(
        {mtest::ParamInt64(45100), mtest::ParamInteger(7), Hex({1, 0, 0, 0, 0}),
         mtest::ParamString(process),
         mtest::ParamInteger(static_cast<std::int32_t>(CurrentThreadID()))});
    if (gate.Version >= 43800)
      expected = mtest::Concat({expected, mtest::ParamString(settings.Connect.UniqueID)});
    EXPECT_EQ(ParamsOf(server, REQUEST_RECONNECT), expected);
    FClient->Logout();
  }
}

// Each gate is tested as a pair of neighbouring versions, one just below the limit and one on it,
// so a limit that moves by a hundredth fails one of the two.
TEST_F(RemoteSessionClientTest, VersionGatesOfRequests) {
  struct TCase {
    const char* Name;
    std::int64_t Version;
    // Makes the request; a database it opens is closed afterwards.
    std::function<TMORVATDatabaseManager*(RemoteSessionClientTest&)> Act;
    std::uint16_t Code;
    // The request's parameters; none when nothing may go out.
    std::optional<TBytes> Params;
  };
  const auto open = [](RemoteSessionClientTest& T) {
    return T.FManager->OpenDatabase("testdb", "", true, false);
  };
  // The database's ID comes from the script's reply to the open, which is why the expected start
  // requests begin with the integer 3.
  const auto start = [](RemoteSessionClientTest& T) {
    TMORVATDatabaseManager* database = T.FManager->OpenDatabase("testdb", "", false, false);
    database->StartTransaction({"a", "b"});
    return database;
  };
  const auto removeMemoryTables = [](RemoteSessionClientTest& T) {
    T.FClient->RemoveAllRemoteMemoryTables();
    return static_cast<TMORVATDatabaseManager*>(nullptr);
  };
  // From 4.06 on the table names follow the ID behind their count, here 2, then a and b. Below
  // that the ID goes alone, although the caller named the same tables.
  const TCase cases[] = {
      {"4.19 removes no memory tables", 41900, removeMemoryTables, REQUEST_DELALLMEMTABLES,
       std::nullopt},
      {"4.20 removes memory tables", 42000, removeMemoryTables, REQUEST_DELALLMEMTABLES,
       mtest::ParamString(GetComputerNameStr())},
      {"4.16 opens without keep-open", 41600, open, REQUEST_OPENDATADIR,
       mtest::ParamString("testdb")},
      {"4.17 opens with keep-open", 41700, open, REQUEST_OPENDATADIR,
       mtest::Concat({mtest::ParamString("testdb"), Hex({1, 0, 0, 0, 1})})},
      {"4.05 starts without a count", 40500, start, REQUEST_STARTTRANS, mtest::ParamInteger(3)},
      {"4.06 starts with the tables", 40600, start, REQUEST_STARTTRANS,
       mtest::Concat({mtest::ParamInteger(3), mtest::ParamInteger(2), mtest::ParamString("a"),
                      mtest::ParamString("b")})},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    mtest::TScriptedSettings settings;
    settings.Connect.Version = test.Version;
    TScriptedServer server(
        [](TScriptedConnection& C) {
          C.Serve([](TScriptedConnection& C) {
            // An open needs an ID and a Boolean in its reply, because the client unpacks them. The
            // other requests here get along with an empty reply.
            if (C.Code() != REQUEST_OPENDATADIR) {
              C.Reply();
              return true;
            }
            C.Reply([](TMORVATMessageCodec& R) {
              R.PackInteger(3);
              R.PackBoolean(false);
            });
            return true;
          });
        },
        settings);
    Open(server);
    TMORVATDatabaseManager* database = test.Act(*this);
    const std::vector<std::uint16_t> codes = server.Codes();
    // Looks through the codes first, since for 4.19 the right result is that the request never
    // left the client.
    const bool sent = std::find(codes.begin(), codes.end(), test.Code) != codes.end();
    EXPECT_EQ(sent, test.Params.has_value());
    if (test.Params) {
      EXPECT_EQ(ParamsOf(server, test.Code), *test.Params);
    }
    if (database != nullptr) FManager->CloseDatabase(database);
    FClient->Logout();
  }
}

TEST_F(RemoteSessionClientTest, ErrorRepliesByVersion) {
  for (const std::int64_t version : {40800, 40900}) {
    SCOPED_TRACE(version);
    mtest::TScriptedSettings settings;
    settings.Connect.Version = version;
    TScriptedServer server(
        [version](TScriptedConnection& C) {
          C.Serve([version](TScriptedConnection& C) {
            // The server packs for the client as old as itself.
            C.Codec().SetPeerVersion(version);
            C.ReplyError(ErrDuplicateKey, {.UserName = "alice",
                                           .DatabaseName = "testdb",
                                           .TableName = "t",
                                           .FieldName = "f",
                                           .IndexName = "i",
                                           .Message = "m",
                                           .ProcedureName = "p",
                                           .EventName = "e",
                                           .Line = 3,
                                           .Column = 4});
            return true;
          });
        },
        settings);
    Open(server);
    try {
      GetDateTime();
      ADD_FAILURE() << "no error";
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), ErrDuplicateKey);
      // The script gives no remote name among its fields, yet the error must name the address that
      // the client is connected to.
      EXPECT_EQ(E.ErrorRemoteName(), "127.0.0.1");
      EXPECT_EQ(E.ErrorTableName(), "t");
      EXPECT_EQ(E.ErrorEventName(), "e");
      // Line and column travel from 4.09 on. For a 4.08 server the client must leave them at 0 and
      // still read the texts before them correctly.
      EXPECT_EQ(E.ErrorLine(), version >= 40900 ? 3 : 0);
      EXPECT_EQ(E.ErrorColumn(), version >= 40900 ? 4 : 0);
    }
    // The connection stays.
    EXPECT_TRUE(FClient->Connected());
    FClient->Logout();
  }
}

// Decimals are shown with at least two digits and with four where the value needs them: 45000
// gives 4.50, but 45123 gives 4.5123. The 4.00 server is set to build 7 and still shows Build 0,
// because a build number is read from 4.23 on.
TEST_F(RemoteSessionClientTest, RemoteEngineVersionText) {
  struct TCase {
    std::int64_t Version;
    std::int32_t Build;
    const char* Text;
  };
  for (const TCase test : {TCase{45000, 1, "4.50 Build 1"}, TCase{45100, 1, "4.51 Build 1"},
                           TCase{40500, 0, "4.05 Build 0"}, TCase{40000, 7, "4.00 Build 0"},
                           TCase{45123, 2, "4.5123 Build 2"}}) {
    mtest::TScriptedSettings settings;
    settings.Connect.Version = test.Version;
    settings.Connect.Build = test.Build;
    TScriptedServer server([](TScriptedConnection& C) { C.Serve(); }, settings);
    FClient->SetPort(server.Port());
    // Connects without a login, since the version is known as soon as the connect reply has been
    // read.
    FClient->Connect();
    EXPECT_EQ(FClient->GetRemoteEngineVersion(), test.Text);
    FClient->Disconnect();
  }
}

// ---------------------------------------------------------------------------
// Refusals

TEST_F(RemoteSessionClientTest, RefusedConnects) {
  // Each of these codes arrives as the result of the connect request itself. The client must raise
  // it unchanged, add the server's address and be left unconnected, ready for the next round's
  // port.
  for (const std::uint16_t code : {ErrVersionMismatch, ErrEncryptionRequired, ErrMaxConnections,
                                   ErrAddressBlocked}) {
    SCOPED_TRACE(code);
    TScriptedServer server([code](TScriptedConnection& C) {
      ASSERT_TRUE(C.Next());
      C.Reply(nullptr, code);
    });
    FClient->SetPort(server.Port());
    try {
      FClient->Connect();
      ADD_FAILURE() << "connected";
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), code);
      EXPECT_EQ(E.ErrorRemoteName(), "127.0.0.1");
    }
    EXPECT_FALSE(FClient->Connected());
  }
  // Nothing listens: 11280.
  int port = 0;
  {
    // The server exists just long enough to be given a port. Once the block ends nothing listens
    // there, so the connect below fails before a request can be sent.
    TScriptedServer server([](TScriptedConnection&) {});
    port = server.Port();
  }
  FClient->SetPort(port);
  EXPECT_EQ(RaisedCode([&] { FClient->Connect(); }), ErrConnectFailed);
  EXPECT_FALSE(FClient->Connected());
}

TEST_F(RemoteSessionClientTest, RefusedLogins) {
  // Logins refuse with code until the script says otherwise.
  const auto refusing = [](std::uint16_t Code) {
    return [Code](TScriptedConnection& C) {
      C.AcceptConnect();
      // Runs until the client ends the connection, so one script can refuse any number of
      // attempts. Requests other than a login get no reply.
      while (C.Next()) {
        if (C.Code() == REQUEST_LOGIN) C.Reply(nullptr, Code);
      }
    };
  };
  {
    SCOPED_TRACE("three wrong passwords with a handler that goes on");
    TScriptedServer server(refusing(ErrInvalidLogin));
    int asked = 0;
    FClient->OnLogin = [&](std::string& User, std::string& Password) {
      ++asked;
      // The user name is empty at both calls: the name given the first time is not offered back at
      // the second.
      EXPECT_TRUE(User.empty());
      User = "alice";
      Password = "wrong";
      return true;
    };
    FClient->SetPort(server.Port());
    FClient->Connect();
    // After the second answer is refused as well, the client stops asking, raises the server's
    // code and drops the connection.
    EXPECT_EQ(RaisedCode([&] { FClient->Login(); }), ErrInvalidLogin);
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(FClient->Connected());
    EXPECT_FALSE(FClient->LoggedIn());
  }
  {
    SCOPED_TRACE("a wrong password without a handler");
    TScriptedServer server(refusing(ErrInvalidLogin));
    // FClient keeps its handler from block to block, so the one set above has to be removed here.
    // It stays removed for the blocks below.
    FClient->OnLogin = nullptr;
    FClient->SetUserName("alice");
    FClient->SetPassword("wrong");
    FClient->SetPort(server.Port());
    FClient->Connect();
    // Without a handler nobody can supply another password, so the login ends in the silent EAbort
    // and not in an engine error.
    EXPECT_THROW(FClient->Login(), rtl::EAbort);
    EXPECT_FALSE(FClient->Connected());
    server.WaitForRequests(2);
    // One login and nothing after it: the client neither tries the same password again nor says
    // goodbye with a logout.
    EXPECT_EQ(server.Codes(), (std::vector<std::uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_LOGIN}));
  }
  {
    SCOPED_TRACE("logins denied");
    TScriptedServer server(refusing(ErrServerDeniesLogins));
    FClient->SetUserName("alice");
    FClient->SetPassword("pw");
    FClient->SetPort(server.Port());
    FClient->Connect();
    // Unlike a wrong password, this refusal raises its own error even though no handler is set,
    // and the error names the user who was turned away.
    try {
      FClient->Login();
      ADD_FAILURE() << "logged in";
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), ErrServerDeniesLogins);
      EXPECT_EQ(E.ErrorUserName(), "alice");
      EXPECT_EQ(E.ErrorRemoteName(), "127.0.0.1");
    }
    EXPECT_FALSE(FClient->Connected());
  }
  {
    SCOPED_TRACE("no credentials and no handler");
    TScriptedServer server([](TScriptedConnection& C) { C.Serve(); });
    // Clears the name left from the block above. This server would accept a login, so the abort
    // comes from the client, which has nothing to log in with.
    FClient->SetUserName("");
    FClient->SetPort(server.Port());
    FClient->Connect();
    EXPECT_THROW(FClient->Login(), rtl::EAbort);
    EXPECT_FALSE(FClient->Connected());
  }
}

}  // namespace
}  // namespace morvat::remote_session_client_test
