// The remote forms of the session manager and the database manager against a
// scripted server: databases opened and closed on the server, passwords,
// table lists, transactions, backup and restore with their callbacks, and
// replies that claim more than they hold.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/remote/remote_session_test_fixture.h"
#include "engine/storage/database_manager.h"
#include "platform/rtl/string_list.h"

namespace morvat::remote_database_test {
namespace {

using namespace remote_session_test;
using Codes = std::vector<std::uint16_t>;

TBytes Hex(std::initializer_list<int> Bytes) {
  TBytes bytes;
  for (const int b : Bytes) bytes.push_back(static_cast<std::uint8_t>(b));
  return bytes;
}

// Replies as the test sets them, by request code; 0 without parameters for
// any other code.
class RemoteDatabaseTest : public RemoteSessionTest {
 protected:
  using TReply = std::function<void(TScriptedConnection&)>;

  void SetUp() override {
    RemoteSessionTest::SetUp();
    // The open reply most tests run with: handle 3, which the requests checked below carry as
    // their first parameter, and false for not read-only.
    FReplies[REQUEST_OPENDATADIR] = [](TScriptedConnection& C) {
      C.Reply([](TMORVATMessageCodec& R) {
        R.PackInteger(3);
        R.PackBoolean(false);
      });
    };
    FServer = std::make_unique<TScriptedServer>([this](TScriptedConnection& C) {
      C.Serve([this](TScriptedConnection& C) {
        // The map is searched at each request, so a reply set in the middle of a test counts from
        // the next request with that code.
        const auto reply = FReplies.find(C.Code());
        if (reply == FReplies.end())
          C.Reply();
        else
          reply->second(C);
        return true;
      });
    });
    Open(*FServer);
  }
  // The client lets go of its databases and disconnects while the server still answers; with the
  // server gone first, those calls could meet a dead connection.
  void TearDown() override {
    FManager->ResetDatabases(false);
    FClient->Disconnect();
    FServer.reset();
    RemoteSessionTest::TearDown();
  }

  // The codes after the login.
  Codes Sent() {
    Codes codes = FServer->Codes();
    // Drops the messages of connecting and logging in. With fewer than two recorded codes this
    // erase would be undefined, so Sent needs the session that SetUp opens.
    codes.erase(codes.begin(), codes.begin() + 2);
    return codes;
  }

  TMORVATDatabaseManager* OpenTestDatabase() {
    return FManager->OpenDatabase("testdb", "", false, false);
  }

  // Declared before FServer and so destroyed after it: the server's script reads this map.
  std::map<std::uint16_t, TReply> FReplies;
  std::unique_ptr<TScriptedServer> FServer;
};

// Two opens of one database share a manager and one server handle. The use count goes 1, 2, 1, 0,
// and only the first open and the last close send a request.
TEST_F(RemoteDatabaseTest, AnOpenDatabaseIsCountedHereAndClosedOnceThere) {
  TMORVATDatabaseManager* first = OpenTestDatabase();
  // The name differs in case and outer blanks and the third argument is another, yet no second
  // open goes out.
  TMORVATDatabaseManager* second = FManager->OpenDatabase(" TESTDB ", "", true, false);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(first->IsRemote());
  EXPECT_EQ(first->RemoteID(), 3);
  EXPECT_EQ(first->UseCount(), 2);
  EXPECT_EQ(first->ProperDatabaseName(), "testdb");
  FManager->CloseDatabase(first);
  EXPECT_EQ(Sent(), (Codes{REQUEST_OPENDATADIR}));
  // The last close goes to the server; a failure there is passed over.
  FReplies[REQUEST_CLOSEDATADIR] = [](TScriptedConnection& C) { C.ReplyError(ErrInvalidRequest); };
  FManager->CloseDatabase(second);
  EXPECT_EQ(Sent(), (Codes{REQUEST_OPENDATADIR, REQUEST_CLOSEDATADIR}));
  EXPECT_EQ(ParamsOf(*FServer, REQUEST_CLOSEDATADIR), mtest::ParamInteger(3));
  EXPECT_FALSE(FManager->HasOpenDirectories());
  // A refused open leaves nothing open.
  FReplies[REQUEST_OPENDATADIR] = [](TScriptedConnection& C) {
    C.ReplyError(ErrDatabaseNotFound, {.DatabaseName = "nowhere"});
  };
  EXPECT_EQ(RaisedCode([&] { FManager->OpenDatabase("nowhere", "", false, false); }),
            ErrDatabaseNotFound);
  EXPECT_FALSE(FManager->HasOpenDirectories());
}

TEST_F(RemoteDatabaseTest, PasswordsGoToTheServer) {
  // An empty password is dropped here: four calls make three requests.
  FManager->AddPassword("");
  FManager->AddPassword("hemmelig");
  FManager->DeletePassword("hemmelig");
  FManager->DeleteAllPasswords();
  EXPECT_EQ(Sent(), (Codes{REQUEST_ADDPASSWORD, REQUEST_DELPASSWORD, REQUEST_DELALLPASSWORDS}));
  EXPECT_EQ(ParamsOf(*FServer, REQUEST_ADDPASSWORD), mtest::ParamString("hemmelig"));
  EXPECT_EQ(ParamsOf(*FServer, REQUEST_DELPASSWORD), mtest::ParamString("hemmelig"));
  EXPECT_TRUE(ParamsOf(*FServer, REQUEST_DELALLPASSWORDS).empty());
  EXPECT_EQ(FManager->PasswordCount(), 0);
}

// The reply is a count and then that many names, and the count is believed only as far as the
// names are really there: -1, or 1000000 with one name, raises ErrUncompressing.
TEST_F(RemoteDatabaseTest, TableNamesAndCountsBeyondTheReply) {
  struct TCase {
    const char* Name;
    std::int32_t Count;
    std::vector<std::string> Names;
    TMORVATErrorCode Raised;
  };
  const TCase cases[] = {
      {"two", 2, {"kunder", "ordrer"}, 0},
      {"none", 0, {}, 0},
      {"negative", -1, {}, ErrUncompressing},
      {"more than the reply holds", 1000000, {"kunder"}, ErrUncompressing},
  };
  TMORVATDatabaseManager* database = OpenTestDatabase();
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    FReplies[REQUEST_GETTABLENAMES] = [&](TScriptedConnection& C) {
      C.Reply([&](TMORVATMessageCodec& R) {
        R.PackInteger(test.Count);
        for (const std::string& name : test.Names) R.PackString(name);
      });
    };
    rtl::TStringList names;
    // An entry from before the call has to be gone afterwards: the case "two" expects 2 names, not
    // 3, and "none" expects 0.
    names.Add("left over");
    EXPECT_EQ(RaisedCode([&] { database->ListTableNames(names); }), test.Raised);
    if (test.Raised != 0) continue;
    ASSERT_EQ(names.Count(), static_cast<int>(test.Names.size()));
    for (int i = 0; i < names.Count(); ++i) EXPECT_EQ(names[i], test.Names[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(ParamsOf(*FServer, REQUEST_GETTABLENAMES), mtest::ParamInteger(3));
  // The connection carries on after a bad reply.
  FReplies.erase(REQUEST_GETTABLENAMES);
  EXPECT_EQ(RaisedCode([&] { FManager->AddPassword("x"); }), 0);
}

// The state here changes only with a request that the server accepted. Calls that do not fit the
// state, a start while one runs or a commit while none does, send nothing and raise nothing.
TEST_F(RemoteDatabaseTest, TransactionsMirrorTheServers) {
  TMORVATDatabaseManager* database = OpenTestDatabase();
  std::vector<std::uint8_t> triggers;
  Engine().OnTransactionTrigger = [&](std::uint8_t TriggerType, TMORVATSessionManager*,
                                      TMORVATDatabaseManager* Database,
                                      const std::vector<std::string>* Tables) {
    EXPECT_EQ(Database, database);
    triggers.push_back(TriggerType);
    // A start hands the trigger a table list exactly when the transaction is restricted: a pointer
    // for {"kunder"}, null for the start without arguments.
    if (TriggerType == 0) {
      EXPECT_EQ(Tables != nullptr, database->RestrictedTransaction());
    }
  };
  database->StartTransaction({"kunder"});
  EXPECT_TRUE(database->InTransaction());
  EXPECT_TRUE(database->RestrictedTransaction());
  database->StartTransaction();  // one runs: nothing
  // The server ends its transaction at a commit that keeps the locks too.
  database->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/false);
  EXPECT_FALSE(database->InTransaction());
  database->CommitTransaction(true, true);  // none runs: nothing
  database->StartTransaction();
  database->RollbackTransaction();
  EXPECT_FALSE(database->InTransaction());
  EXPECT_EQ(Sent(), (Codes{REQUEST_OPENDATADIR, REQUEST_STARTTRANS, REQUEST_COMMITTRANS,
                           REQUEST_STARTTRANS, REQUEST_ROLLBACKTRANS}));
  // After the handle come two one-byte parameters, each a length of 1 in four little-endian bytes
  // and then the value 0, for the two false arguments.
  EXPECT_EQ(ParamsOf(*FServer, REQUEST_COMMITTRANS),
            mtest::Concat({mtest::ParamInteger(3), Hex({1, 0, 0, 0, 0, 1, 0, 0, 0, 0})}));
  // Start 0, commit 1, start 0, rollback 2: the calls that did nothing fire no trigger either.
  EXPECT_EQ(triggers, (std::vector<std::uint8_t>{0, 1, 0, 2}));
  // A refused start leaves no transaction.
  FReplies[REQUEST_STARTTRANS] = [](TScriptedConnection& C) { C.ReplyError(ErrTransactionLock); };
  EXPECT_EQ(RaisedCode([&] { database->StartTransaction(); }), ErrTransactionLock);
  EXPECT_FALSE(database->InTransaction());
  // The handler refers to locals of this test and must not be left for what TearDown still does
  // with the engine.
  Engine().OnTransactionTrigger = nullptr;
}

// The client learns read-only from the open reply, so this reply has to be in place before the
// open. StartTransaction then returns quietly without a request.
TEST_F(RemoteDatabaseTest, AReadOnlyDatabaseStartsNoTransaction) {
  FReplies[REQUEST_OPENDATADIR] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) {
      R.PackInteger(4);
      R.PackBoolean(true);
    });
  };
  TMORVATDatabaseManager* database = OpenTestDatabase();
  EXPECT_TRUE(database->ReadOnly());
  database->StartTransaction();
  EXPECT_FALSE(database->InTransaction());
  EXPECT_EQ(Sent(), (Codes{REQUEST_OPENDATADIR}));
}

// Backup and restore run through the same scripted conversation: two callbacks that await nothing,
// one that awaits an answer, another log line, then the reply.
TEST_F(RemoteDatabaseTest, BackupAndRestoreTakeTheirCallbacksInOrder) {
  TMORVATDatabaseManager* database = OpenTestDatabase();
  TBytes filterAnswer;
  for (const std::uint16_t code : {REQUEST_BACKUP, REQUEST_RESTORE}) {
    FReplies[code] = [&](TScriptedConnection& C) {
      C.Callback(5, [](TMORVATMessageCodec& R) { R.PackString("first line"); });
      C.Callback(4, [](TMORVATMessageCodec& R) {
        R.PackString("kunder (data)");
        R.PackWord(40);
      });
      // A callback the database does not serve gets the answer for none.
      C.Callback(1, [](TMORVATMessageCodec& R) { R.PackInteger(1); });
      // The script waits here for the client's answer; its parameters are kept for the check
      // below.
      EXPECT_TRUE(C.Next());
      filterAnswer = C.Params();
      C.Callback(5, [](TMORVATMessageCodec& R) { R.PackString("last line"); });
      // The final boolean is what Backup and Restore return, so false here is a result and not an
      // error.
      C.Reply([](TMORVATMessageCodec& R) { R.PackBoolean(false); });
    };
  }
  std::vector<std::string> events;
  // Both handlers write to one list, so the order between log lines and progress is checked too.
  database->OnLog = [&](const std::string& Line) { events.push_back(Line); };
  database->OnSteppedProgress = [&](const std::string& Step, std::uint8_t Percent) {
    events.push_back(Step + " " + std::to_string(Percent));
  };
  const std::vector<std::string> expected = {"first line", "kunder (data) 40", "last line"};
  EXPECT_FALSE(database->Backup("b.bak", "Beskrivelse", 6, {"kunder", "../x"}, true, true));
  EXPECT_EQ(events, expected);
  // The filter callback was answered with one boolean, false: length 1, then 0.
  EXPECT_EQ(filterAnswer, Hex({1, 0, 0, 0, 0}));
  // In order: the handle, the file name, the description, the byte 6, the number of tables and
  // each name as given, then the two true flags as single bytes 1.
  EXPECT_EQ(ParamsOf(*FServer, REQUEST_BACKUP),
            mtest::Concat({mtest::ParamInteger(3), mtest::ParamString("b.bak"),
                           mtest::ParamString("Beskrivelse"), Hex({1, 0, 0, 0, 6}),
                           mtest::ParamInteger(2), mtest::ParamString("kunder"),
                           mtest::ParamString("../x"), Hex({1, 0, 0, 0, 1, 1, 0, 0, 0, 1})}));
  // Without this the second run would be compared with six entries.
  events.clear();
  EXPECT_FALSE(database->Restore("b.bak", {"kunder"}, false, true));
  EXPECT_EQ(events, expected);
  EXPECT_EQ(ParamsOf(*FServer, REQUEST_RESTORE),
            mtest::Concat({mtest::ParamInteger(3), mtest::ParamString("b.bak"),
                           mtest::ParamInteger(1), mtest::ParamString("kunder"),
                           Hex({1, 0, 0, 0, 0, 1, 0, 0, 0, 1})}));
  // Refused on the server: raised.
  FReplies[REQUEST_BACKUP] = [](TScriptedConnection& C) { C.ReplyError(ErrNotAuthorized); };
  EXPECT_EQ(RaisedCode([&] { database->Backup("b.bak", "", 0, {}, false, false); }),
            ErrNotAuthorized);
}

TEST_F(RemoteDatabaseTest, BackupInfo) {
  TMORVATDatabaseManager* database = OpenTestDatabase();
  // The reply reads both variables when it is sent, so changing them later changes the next reply
  // without setting it again.
  bool found = true;
  std::int32_t count = 2;
  FReplies[REQUEST_BACKUPINFO] = [&](TScriptedConnection& C) {
    C.Reply([&](TMORVATMessageCodec& R) {
      R.PackBoolean(found);
      R.PackString("Kunder");
      R.PackDouble(45000.25);
      R.PackInteger(count);
      R.PackString("kunder");
      R.PackString("ordrer");
    });
  };
  std::string description = "before";
  rtl::TDateTime made = 1;
  std::vector<std::string> tables;
  EXPECT_TRUE(database->BackupInfo("b.bak", description, made, tables));
  EXPECT_EQ(description, "Kunder");
  // Can be compared exactly, as 45000.25 has an exact binary form.
  EXPECT_EQ(made, 45000.25);
  EXPECT_EQ(tables, (std::vector<std::string>{"kunder", "ordrer"}));
  EXPECT_EQ(ParamsOf(*FServer, REQUEST_BACKUPINFO),
            mtest::Concat({mtest::ParamInteger(3), mtest::ParamString("b.bak")}));
  // Not found: the outputs stay, the list empty.
  found = false;
  // The reply still carries a description, a time and two names, and the client has to ignore them
  // because found is false.
  description = "before";
  EXPECT_FALSE(database->BackupInfo("b.bak", description, made, tables));
  EXPECT_EQ(description, "before");
  EXPECT_TRUE(tables.empty());
  // A count past the reply.
  found = true;
  count = 3;
  EXPECT_EQ(RaisedCode([&] { database->BackupInfo("b.bak", description, made, tables); }),
            ErrUncompressing);
}

TEST_F(RemoteDatabaseTest, TableExistsAsksTheServer) {
  TMORVATDatabaseManager* database = OpenTestDatabase();
  FReplies[REQUEST_TABLEEXISTS] = [](TScriptedConnection& C) {
    C.Codec().SkipUnpack();
    const std::string name = C.Codec().UnpackString();
    C.Reply([&](TMORVATMessageCodec& R) { R.PackBoolean(name == "kunder"); });
  };
  EXPECT_TRUE(database->TableExists("kunder", false, false));
  EXPECT_FALSE(database->TableExists("ordrer", false, false));
  // Open tables only: none are open here.
  EXPECT_FALSE(database->TableExists("kunder", true, false));
  EXPECT_EQ(Sent(), (Codes{REQUEST_OPENDATADIR, REQUEST_TABLEEXISTS, REQUEST_TABLEEXISTS}));
}

}  // namespace
}  // namespace morvat::remote_database_test
