// Remote sessions and their databases as the components drive them, against
// a scripted server on 127.0.0.1: activation, settings, the login event,
// transactions, backup and restore with their callbacks, deactivation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/components/components_test_fixture.h"
#include "engine/components/database_component.h"
#include "engine/components/session_component.h"
#include "engine/remote/remote_session_client.h"
#include "engine/storage/remote_codes.h"
#include "platform/rtl/strings.h"
#include "testing/remote/scripted_server.h"

namespace morvat::session_component_remote_test {
namespace {

using mtest::TBytes;
using mtest::TScriptedConnection;
using mtest::TScriptedServer;
using mtest::U;
using Codes = std::vector<std::uint16_t>;

// Bytes are written as ints to spare a cast at each call; the narrowing keeps only the low eight
// bits, so values must stay within 0 to 255.
TBytes Hex(std::initializer_list<int> Bytes) {
  TBytes bytes;
  for (const int b : Bytes) bytes.push_back(static_cast<std::uint8_t>(b));
  return bytes;
}

// The last parameters of a code; empty when it never came.
TBytes ParamsOf(TScriptedServer& Server, std::uint16_t Code) {
  TBytes params;
  // The loop runs to the end on purpose: each later match overwrites the earlier one. After two
  // backups a test therefore reads the flags of the second.
  for (const mtest::TScriptedRequest& request : Server.Requests())
    if (request.Code == Code) params = request.Params;
  return params;
}

Codes CodesAfterLogin(TScriptedServer& Server) {
  Codes codes = Server.Codes();
  // Drops the connect and login requests that open a conversation. The session must have logged in
  // first, as fewer than two recorded codes would put the end of the erased range past the vector.
  codes.erase(codes.begin(), codes.begin() + 2);
  return codes;
}

// The log lines and steps of a backup or restore, sent only when asked.
void SendProgressAndLog(TScriptedConnection& C, const std::string& Operation, bool Progress,
                        bool Log) {
  // Callback 5 carries a single string. The flag is tested here, so the sequence below can be
  // written once for all four combinations of progress and log.
  const auto line = [&](const std::string& Text) {
    if (Log) C.Callback(5, [&](TMORVATMessageCodec& R) { R.PackString(Text); });
  };
  // Callback 4 carries the step's text and then its percentage; the packing order is part of the
  // message.
  const auto step = [&](const std::string& Text, std::uint16_t Percent) {
    if (Progress)
      C.Callback(4, [&](TMORVATMessageCodec& R) {
        R.PackString(Text);
        R.PackWord(Percent);
      });
  };
  // With both flags set this gives two log lines, two steps and a last log line. The backup test
  // compares the events in exactly this order, so a change here must be made there too.
  line(Operation + " of database testdb started");
  line("Starting " + Operation + " of table kunder");
  step("kunder (data)", 50);
  step("kunder (data)", 100);
  line(Operation + " of table kunder completed");
}

// A database server as far as sessions and databases go: the database
// "testdb" (number 3) holds the tables kunder and ordrer.
bool ServeDatabases(TScriptedConnection& C) {
  TMORVATMessageCodec& codec = C.Codec();
  switch (C.Code()) {
    case REQUEST_OPENDATADIR:
      C.Reply([](TMORVATMessageCodec& R) {
        // The number given here comes back in later requests about this database, which is why the
        // tests look for 3 in their parameters.
        R.PackInteger(3);
        R.PackBoolean(false);
      });
      return true;
    case REQUEST_GETTABLENAMES:
      C.Reply([](TMORVATMessageCodec& R) {
        // The count precedes the names, so it must be kept equal to the number of strings packed
        // after it.
        R.PackInteger(2);
        R.PackString("kunder");
        R.PackString("ordrer");
      });
      return true;
    case REQUEST_BACKUP:
    case REQUEST_RESTORE: {
      // Parameters can only be taken in order and the two flags come last, so everything before
      // them has to be stepped over.
      codec.SkipUnpack();  // the database
      codec.SkipUnpack();  // the backup's name
      // Only a backup carries these two. Without the skip the description would be read as the
      // table count; with it on a restore, the count itself would be lost.
      if (C.Code() == REQUEST_BACKUP) {
        codec.SkipUnpack();  // the description
        codec.SkipUnpack();  // the compression
      }
      const std::int32_t count = codec.UnpackInteger();
      // One parameter for each table name: a backup of kunder alone skips one, an empty list none.
      for (std::int32_t i = 0; i < count; ++i) codec.SkipUnpack();
      const bool progress = codec.UnpackBoolean();
      const bool log = codec.UnpackBoolean();
      // The callbacks go out before the reply, because the reply ends the request and the handlers
      // must have run by the time Backup or Restore returns.
      SendProgressAndLog(C, C.Code() == REQUEST_BACKUP ? "Backup" : "Restore", progress, log);
      C.Reply([](TMORVATMessageCodec& R) { R.PackBoolean(true); });
      return true;
    }
    default:
      // Requests whose answer holds no data, such as starting, committing or rolling back a
      // transaction, get an empty reply. A new request that expects values needs a case of its
      // own.
      C.Reply();
      return true;
  }
}

// Gives each test its own scripted server and one session pointed at it. The session is built on
// the first call of Remote() and left closed, so a test can change settings that an active session
// refuses. FSession is declared after FServer and so would also be destroyed before it.
class SessionRemoteTest : public mtest::ComponentsTest {
 protected:
  SessionRemoteTest() : FServer([](TScriptedConnection& C) { C.Serve(ServeDatabases); }) {}

  // A remote session of the scripted server's, not yet active.
  TMORVATSession& Remote() {
    // Later calls return the same session with whatever the test has changed since; the defaults
    // below are not applied again.
    if (FSession == nullptr) {
      FSession = std::make_unique<TMORVATSession>(nullptr);
      FSession->SetSessionName(U("Fjern"));
      FSession->SetSessionType(stRemote);
      // The port is read from the running server, so no fixed number has to be free on the
      // machine.
      FSession->SetRemotePort(FServer.Port());
      FSession->SetRemoteUser(U("alice"));
      FSession->SetRemotePassword(U("pw"));
    }
    return *FSession;
  }
  void TearDown() override {
    // The session goes first, while the server it may still be connected to exists and before the
    // base fixture takes down its own state.
    FSession.reset();
    mtest::ComponentsTest::TearDown();
  }

  TScriptedServer FServer;
  std::unique_ptr<TMORVATSession> FSession;
};

TEST_F(SessionRemoteTest, ActivationConnectsLogsInAndSendsTheSettings) {
  TMORVATSession& session = Remote();
  session.SetLockRetryCount(3);
  // Pings are off because this test compares the complete list of requests.
  session.SetRemotePing(false);
  std::vector<TTraceEventType> traced;
  session.SetRemoteTrace(true);
  session.OnRemoteTrace = [&](dataset::TObject* Sender, const TMORVATTraceRecord& Record) {
    EXPECT_EQ(Sender, &session);
    traced.push_back(Record.EventType);
  };
  EXPECT_EQ(session.CurrentRemoteID(), 0);
  session.Open();
  EXPECT_EQ(FServer.Codes(),
            (Codes{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_SESSIONPARAMS}));
  // A parameter is a four-byte length followed by its value, as in 1, 0, 0, 0, 1 for a one-byte 1.
  // Byte 14 is the value byte of the lock retry count; a setting added before it would move it.
  EXPECT_EQ(ParamsOf(FServer, REQUEST_SESSIONPARAMS)[14], 3);
  EXPECT_EQ(session.CurrentRemoteID(), 7);
  EXPECT_EQ(session.CurrentRemoteUser(), U("alice"));
  // Only the first and last trace events are pinned down; what is traced between them may vary.
  EXPECT_EQ(traced.front(), teConnect);
  // Tables are listed through a database made for the listing.
  rtl::TWideStringList tables;
  session.GetTableNames(U("testdb"), tables);
  ASSERT_EQ(tables.Count(), 2);
  EXPECT_EQ(tables[0], U("kunder"));
  EXPECT_EQ(tables[1], U("ordrer"));
  // The database made for the listing is gone again, so the session counts none.
  EXPECT_EQ(session.DatabaseCount(), 0);
  EXPECT_EQ(ParamsOf(FServer, REQUEST_GETTABLENAMES), mtest::ParamInteger(3));
  // The trace handler refers to a local vector, while the session lives on until TearDown. Closing
  // here brings the disconnect event in while that vector still exists.
  session.Close();
  // The server works on its own side of the connection, so the test waits for the end of it before
  // reading the codes; otherwise the logout might not be recorded yet.
  ASSERT_TRUE(FServer.WaitForEnded(1));
  EXPECT_EQ(CodesAfterLogin(FServer),
            (Codes{REQUEST_SESSIONPARAMS, REQUEST_OPENDATADIR, REQUEST_GETTABLENAMES,
                   REQUEST_CLOSEDATADIR, REQUEST_LOGOUT}));
  EXPECT_EQ(session.CurrentRemoteID(), 0);
  EXPECT_TRUE(session.CurrentRemoteUser().empty());
  EXPECT_EQ(traced.back(), teDisconnect);
}

TEST_F(SessionRemoteTest, LiveRemoteSettings) {
  TMORVATSession& session = Remote();
  session.SetRemotePing(false);
  session.Open();
  TMORVATRemoteSessionClient* client = session.RemoteClient();
  ASSERT_NE(client, nullptr);
  // A level above 9 is ignored.
  session.SetRemoteCompression(12);
  EXPECT_EQ(session.RemoteCompression(), 0);
  EXPECT_EQ(client->Compression(), 0);
  session.SetRemoteCompression(6);
  EXPECT_EQ(client->Compression(), 6);
  session.SetRemoteTimeout(90);
  EXPECT_EQ(client->TimeOut(), 90);
  session.SetRemotePingInterval(45);
  EXPECT_EQ(client->PingInterval(), 45);
  session.SetRemoteTrace(true);
  EXPECT_TRUE(client->Tracing());
  // Session settings go to the server when they change, and only then.
  const std::size_t before = FServer.Requests().size();
  // Writing back the value already held must not cost a request, which the unchanged count shows.
  session.SetLockRetryCount(session.LockRetryCount());
  session.SetProgressSteps(session.ProgressSteps());
  EXPECT_EQ(FServer.Requests().size(), before);
  session.SetLockWaitTime(250);
  EXPECT_EQ(FServer.Requests().size(), before + 1);
  // Byte 19 lies five past the retry count: one byte of value and four of the next length. The
  // wait time 250 fits in a byte, so its lowest byte is enough to compare.
  EXPECT_EQ(ParamsOf(FServer, REQUEST_SESSIONPARAMS)[19], 250);
  // Inactive-only settings stay so.
  EXPECT_EQ(mtest::DatabaseErrorOf([&] { session.SetRemoteUser(U("bo")); }),
            "Cannot perform this operation on an active session");
}

TEST_F(SessionRemoteTest, TheLoginEvent) {
  TMORVATSession& session = Remote();
  // Remote() has filled in a user, and it is blanked so that the session has to ask for one.
  session.SetRemoteUser(u"");
  std::vector<std::u16string> asked;
  // The handler holds this by reference, so changing it later steers the second open without a new
  // handler.
  bool proceed = true;
  session.OnRemoteLogin = [&](dataset::TObject*, std::u16string& User, std::u16string& Password,
                              bool& Continue) {
    asked.push_back(User);
    User = U("alice");
    Password = U("pw");
    Continue = proceed;
  };
  session.Open();
  // One entry, and an empty one: the event came once and was handed the blank user.
  EXPECT_EQ(asked, (std::vector<std::u16string>{u""}));
  EXPECT_EQ(session.CurrentRemoteUser(), U("alice"));
  session.Close();
  // Declined: a silent abort, and the session stays inactive.
  proceed = false;
  EXPECT_THROW(session.Open(), rtl::EAbort);
  EXPECT_FALSE(session.Active());
}

TEST_F(SessionRemoteTest, DatabaseComponentsOpenTheServersDatabase) {
  TMORVATSession& session = Remote();
  TMORVATDatabase database(&session);
  database.SetDatabaseName(U("Kunder"));
  // The slashes are there to be removed: the open request below carries plain testdb.
  database.SetRemoteDatabase(U("/testdb/"));
  database.SetKeepTablesOpen(true);
  database.Open();
  EXPECT_TRUE(database.Connected());
  EXPECT_EQ(ParamsOf(FServer, REQUEST_OPENDATADIR),
            mtest::Concat({mtest::ParamString("testdb"), Hex({1, 0, 0, 0, 1})}));
  // A second open of the name is counted here; the server sees one.
  TMORVATDatabase* temporary = session.OpenDatabase(U("testdb"));
  // Equal handles show that the temporary component shares the open database instead of opening it
  // again.
  EXPECT_EQ(temporary->Handle(), database.Handle());
  session.CloseDatabase(temporary);
  // Closing only lowers the count of a temporary database; this removes the component itself. The
  // request list at the end has one open and one close, so neither step reached the server.
  session.DropConnections();

  database.StartTransaction();
  EXPECT_TRUE(database.InTransaction());
  database.Commit(/*ForceFlush=*/false);
  EXPECT_FALSE(database.InTransaction());
  rtl::TWideStringList tables;
  tables.Add(U("kunder"));
  tables.Add(U("ordrer"));
  // A transaction limited to tables sends their count and names after the database number: 3, 2,
  // kunder, ordrer. ParamsOf gives the last start, so it is this one that is compared, not the
  // unrestricted one.
  database.StartTransaction(&tables);
  database.Rollback();
  EXPECT_FALSE(database.InTransaction());
  EXPECT_EQ(ParamsOf(FServer, REQUEST_STARTTRANS),
            mtest::Concat({mtest::ParamInteger(3), mtest::ParamInteger(2),
                           mtest::ParamString("kunder"), mtest::ParamString("ordrer")}));
  EXPECT_EQ(ParamsOf(FServer, REQUEST_COMMITTRANS),
            mtest::Concat({mtest::ParamInteger(3), Hex({1, 0, 0, 0, 1, 1, 0, 0, 0, 0})}));
  EXPECT_EQ(ParamsOf(FServer, REQUEST_ROLLBACKTRANS), mtest::ParamInteger(3));
  database.Close();
  // The session is still open here, so the list ends with the closing of the database and has no
  // logout.
  EXPECT_EQ(CodesAfterLogin(FServer),
            (Codes{REQUEST_SESSIONPARAMS, REQUEST_OPENDATADIR, REQUEST_STARTTRANS,
                   REQUEST_COMMITTRANS, REQUEST_STARTTRANS, REQUEST_ROLLBACKTRANS,
                   REQUEST_CLOSEDATADIR}));
}

TEST_F(SessionRemoteTest, BackupAndRestoreReportAsTheServerWorks) {
  TMORVATSession& session = Remote();
  TMORVATDatabase database(&session);
  database.SetDatabaseName(U("Kunder"));
  database.SetRemoteDatabase(U("testdb"));
  database.Open();
  rtl::TWideStringList tables;
  tables.Add(U("kunder"));
  std::vector<std::u16string> events;
  const auto log = [&](dataset::TObject* Sender, const std::u16string& Line) {
    EXPECT_EQ(Sender, &database);
    events.push_back(Line);
  };
  const auto progress = [&](dataset::TObject*, const std::u16string& Step, std::uint16_t Percent) {
    // Step and percentage are joined into one string, so log lines and steps share a vector and
    // their order can be checked together.
    events.push_back(Step + u" " + U(std::to_string(Percent)));
  };
  const std::vector<std::u16string> expected = {
      U("Backup of database testdb started"), U("Starting Backup of table kunder"),
      U("kunder (data) 50"), U("kunder (data) 100"), U("Backup of table kunder completed")};

  // Without handlers the server is asked for neither.
  EXPECT_TRUE(database.Backup(U("kunder.bak"), U("Kunder"), 9, tables));
  EXPECT_TRUE(events.empty());
  // The last ten bytes are the progress and log flags, five bytes each, and both are 0. The 9
  // before the table count is the compression passed to Backup.
  EXPECT_EQ(ParamsOf(FServer, REQUEST_BACKUP),
            mtest::Concat({mtest::ParamInteger(3), mtest::ParamString("kunder.bak"),
                           mtest::ParamString("Kunder"), Hex({1, 0, 0, 0, 9}),
                           mtest::ParamInteger(1), mtest::ParamString("kunder"),
                           Hex({1, 0, 0, 0, 0, 1, 0, 0, 0, 0})}));

  database.OnBackupLog = log;
  database.OnBackupProgress = progress;
  EXPECT_TRUE(database.Backup(U("kunder.bak"), U("Kunder"), 9, tables));
  EXPECT_EQ(events, expected);
  const TBytes backup = ParamsOf(FServer, REQUEST_BACKUP);
  // The same ten bytes, now with both flags at 1 because both handlers are set.
  EXPECT_EQ(TBytes(backup.end() - 10, backup.end()), Hex({1, 0, 0, 0, 1, 1, 0, 0, 0, 1}));

  events.clear();
  // OnRestoreProgress is left unset. The backup's progress handler is still in place but does not
  // count for a restore, so the flags become 0 and 1 and no steps arrive.
  database.OnRestoreLog = log;
  EXPECT_TRUE(database.Restore(U("kunder.bak"), tables));
  EXPECT_EQ(events, (std::vector<std::u16string>{U("Restore of database testdb started"),
                                                 U("Starting Restore of table kunder"),
                                                 U("Restore of table kunder completed")}));
  const TBytes restore = ParamsOf(FServer, REQUEST_RESTORE);
  EXPECT_EQ(TBytes(restore.end() - 10, restore.end()), Hex({1, 0, 0, 0, 0, 1, 0, 0, 0, 1}));
  // The connection carries on.
  EXPECT_TRUE(database.Backup(U("kunder.bak"), U("Kunder"), 0, tables));
}

TEST_F(SessionRemoteTest, RemoteEventsReachTheComponent) {
  TMORVATSession& session = Remote();
  int reconnects = 0;
  session.OnRemoteReconnect = [&](dataset::TObject* Sender, bool& Continue, bool&) {
    EXPECT_EQ(Sender, &session);
    ++reconnects;
    // Without this answer the session would have no leave to connect again, and the listing below
    // could not succeed.
    Continue = true;
  };
  std::vector<std::uint16_t> sent;
  session.OnRemoteSendProgress = [&](dataset::TObject*, std::int32_t, std::uint16_t Percent) {
    sent.push_back(Percent);
  };
  session.Open();
  // Connect, login, settings: each reported from 0 to 100.
  EXPECT_EQ(sent, (std::vector<std::uint16_t>{0, 100, 0, 100, 0, 100}));
  // Cuts the connection under an active session. The next request meets the break, asks through
  // the event and is then carried out, so the caller still gets both tables.
  session.RemoteClient()->ChaosDisconnect();
  rtl::TWideStringList tables;
  session.GetTableNames(U("testdb"), tables);
  EXPECT_EQ(reconnects, 1);
  EXPECT_EQ(tables.Count(), 2);
  // Memory tables of this computer, at the server.
  session.RemoveAllRemoteMemoryTables();
  EXPECT_EQ(FServer.Codes().back(), REQUEST_DELALLMEMTABLES);
  // The handlers refer to locals of this test, so the session is closed before they go out of
  // scope.
  session.Close();
}

}  // namespace
}  // namespace morvat::session_component_remote_test
