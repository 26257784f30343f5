// The server's statement requests end to end: frames made by hand over
// loopback to a server engine dispatching as the database server does.
#include "engine/server/statement_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/cursor/cursor.h"
#include "engine/expr/expr_token.h"
#include "engine/expr/expr_tree.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_session.h"
#include "engine/server/server_test_client.h"
#include "engine/server/server_test_fixture.h"
#include "engine/sql/sql_clauses.h"
#include "engine/storage/remote_codes.h"

namespace morvat::statement_handlers_test {
namespace {

namespace fs = std::filesystem;
using mtest::Boolean;
using mtest::Concat;
using mtest::Param;
using mtest::ParamInteger;
using mtest::ParamString;
using mtest::ParamWord;
using mtest::TBytes;
using mtest::TClient;
using mtest::TReply;

using mtest::RAll;
using mtest::RAlter;
using mtest::RCreate;
using mtest::RDelete;
using mtest::RDrop;
using mtest::RInsert;
using mtest::RMaintain;
using mtest::RRead;
using mtest::RRename;
using mtest::RUpdate;

bool HasText(const TReply& Reply, std::string_view Value) {
  for (std::size_t i = 0; i < Reply.Params.size(); ++i)
    if (Reply.Text(i) == Value) return true;
  return false;
}

// Where the parts of a prepare reply of a SELECT stand.
struct TPrepared {
  std::uint8_t Type = 0;
  bool Live = false;
  std::int32_t Rights = 0;
  std::int32_t Cursor = 0;
  std::string TableName;
  bool Described = false;
  bool DescribedReadOnly = false;
  std::int32_t RecordCount = -1;
};

class StatementHandlersTest : public mtest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    FData = Dir() + "/testdb";
    FOther = Dir() + "/other";
    bool directoryError = false;
    ASSERT_TRUE(Config().AddDatabase("testdb", "", directoryError, FData));
    ASSERT_TRUE(Config().AddDatabase("other", "", directoryError, FOther));
    ASSERT_TRUE(Config().AddUser("clerk", "pw", 10, false, ""));
    ASSERT_TRUE(Config().AddDatabaseUser("testdb", "clerk", RAll));
    ASSERT_TRUE(Config().AddDatabaseUser("other", "clerk", RAll));
    Manager().ServeRequests();
    Manager().DispatchOthers();
    Manager().StartMainServer();
    FClient = NewClient();
    FDatabase = OpenDatabase("testdb");
    ASSERT_EQ(Run("CREATE TABLE t (a INTEGER, b VARCHAR(10))").Code, 0);
    ASSERT_EQ(Run("INSERT INTO t (a, b) VALUES (1, 'en')").Code, 0);
    ASSERT_EQ(Run("INSERT INTO t (a, b) VALUES (2, 'to')").Code, 0);
  }
  void TearDown() override {
    for (auto* client : {&FClient, &FSecond}) {
      if (*client) {
        (*client)->Send(REQUEST_LOGOUT);
        EXPECT_TRUE((*client)->Raw().WaitClosed(10000));
      }
      client->reset();
    }
    Manager().StopMainServer();
    ServerTest::TearDown();
  }

  std::unique_ptr<TClient> NewClient(std::int64_t Version = 45100) {
    auto client = std::make_unique<TClient>(Manager().MainServer().LocalPort());
    EXPECT_EQ(client->Connect(Version).Code, 0);
    EXPECT_EQ(client->Login("clerk", "pw").Code, 0);
    return client;
  }
  // A client of another version in place of the test's client.
  void Reconnect(std::int64_t Version) {
    FClient->Send(REQUEST_LOGOUT);
    EXPECT_TRUE(FClient->Raw().WaitClosed(10000));
    FClient = NewClient(Version);
    FVersion = Version;
    FDatabase = OpenDatabase("testdb");
  }
  std::int32_t OpenDatabase(std::string_view Name) {
    const TReply reply = FClient->Request(
        REQUEST_OPENDATADIR,
        FVersion >= 41700 ? Concat({ParamString(Name), Boolean(false)}) : ParamString(Name));
    EXPECT_EQ(reply.Code, 0) << Name;
    return reply.Params.empty() ? 0 : static_cast<std::int32_t>(reply.Number(0));
  }
  std::int32_t NewStatement(std::int32_t Database = 0, TClient* Client = nullptr) {
    const TReply reply =
        (Client != nullptr ? *Client : *FClient)
            .Request(REQUEST_CREATESTMT, ParamInteger(Database != 0 ? Database : FDatabase));
    EXPECT_EQ(reply.Code, 0);
    return reply.Params.empty() ? 0 : static_cast<std::int32_t>(reply.Number(0));
  }
  TBytes PrepareParams(std::int32_t Statement, std::string_view SQL, bool Live = false,
                       std::int32_t Line = 1, std::int32_t Column = 1) {
    TBytes params =
        Concat({ParamInteger(Statement), ParamInteger(static_cast<std::int32_t>(SQL.size())),
                Param(SQL.data(), SQL.size()), Boolean(Live), ParamInteger(-1)});
    if (FVersion >= PrepareOffsetsClientVersion)
      params = Concat({params, ParamInteger(Line), ParamInteger(Column)});
    return params;
  }
  TReply Prepare(std::int32_t Statement, std::string_view SQL, bool Live = false) {
    return FClient->Request(REQUEST_PREPARESTMT, PrepareParams(Statement, SQL, Live));
  }
  TBytes ExecuteParams(std::int32_t Statement, bool Progress = false, bool DataLost = false,
                       bool Log = false, bool Plan = false) {
    TBytes params = Concat({ParamInteger(Statement), ParamWord(0)});
    if (FVersion >= GeneratePlanClientVersion) params = Concat({params, Boolean(Plan)});
    return Concat({params, Boolean(Progress), Boolean(DataLost), Boolean(Log)});
  }
  // Reads the reply of a request, answering its callbacks by Answer; the
  // callbacks into Callbacks.
  TReply Exchange(std::uint16_t Code, const TBytes& Params,
                  std::vector<TReply>* Callbacks = nullptr,
                  const std::function<TBytes(const TReply&)>& Answer = {}) {
    return FClient->RequestAnswering(Code, Params, Callbacks, Answer);
  }
  TReply Execute(std::int32_t Statement) {
    return FClient->Request(REQUEST_EXECUTESTMT, ExecuteParams(Statement));
  }
  TReply Free(std::int32_t Statement) {
    return FClient->Request(REQUEST_FREESTMT, ParamInteger(Statement));
  }
  // Create, prepare, execute and free: the first failure's reply, else
  // the execution's.
  TReply Run(std::string_view SQL, std::int32_t Database = 0) {
    const std::int32_t statement = NewStatement(Database);
    TReply reply = Prepare(statement, SQL);
    if (reply.Code == 0) reply = Execute(statement);
    EXPECT_EQ(Free(statement).Code, 0);
    return reply;
  }
  // The parts of a 4.51 client's prepare reply of a SELECT.
  static TPrepared Parse(const TReply& Reply) {
    TPrepared p;
    if (Reply.Code != 0 || Reply.Params.size() < 20) return p;
    p.Type = Reply.Params[0].at(0);
    p.Live = Reply.Params[1].at(0) != 0;
    // Each parameter's expression: its size and its tree.
    const std::size_t rights = 5 + 2 * static_cast<std::size_t>(Reply.Number(4));
    p.Rights = static_cast<std::int32_t>(Reply.Number(rights));
    const std::size_t identity = rights + (p.Live ? 3 : 1);
    p.Cursor = static_cast<std::int32_t>(Reply.Number(identity));
    p.TableName = Reply.Text(identity + 1);
    const std::size_t after = identity + 6;
    p.Described = Reply.Params[after].size() == 1 && Reply.Params[after + 2].size() == 512;
    if (p.Described) p.DescribedReadOnly = Reply.Params[after].at(0) != 0;
    // The state block and the index position end the reply of SELECT *.
    p.RecordCount = static_cast<std::int32_t>(Reply.Number(Reply.Params.size() - 9));
    return p;
  }
  void SetRights(std::uint32_t Rights, std::string_view Database = "testdb") {
    ASSERT_TRUE(Config().ModifyDatabaseUser(Database, "clerk", Rights));
  }
  std::vector<std::string> LogWith(std::string_view Part) {
    std::vector<std::string> found;
    for (const std::string& text : LogTexts())
      if (text.find(Part) != std::string::npos) found.push_back(text);
    return found;
  }

  std::string FData;
  std::string FOther;
  std::int64_t FVersion = 45100;
  std::unique_ptr<TClient> FClient;
  std::unique_ptr<TClient> FSecond;
  std::int32_t FDatabase = 0;
};

// A 4.51 client's prepare of "SELECT * FROM t", byte by byte: the statement,
// the SQL's length and text, no live result, no row limit, line 1, column 1.
TEST_F(StatementHandlersTest, AHandMadePrepareOfACannedSelectDescribesItsResult) {
  const std::int32_t statement = NewStatement();
  TBytes golden = {0x04, 0x00, 0x00, 0x00};
  for (int shift = 0; shift < 32; shift += 8)
    golden.push_back(static_cast<std::uint8_t>(statement >> shift));
  const TBytes rest = {0x04, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x00, 0x00,  // length 15
                       0x0f, 0x00, 0x00, 0x00, 'S',  'E',  'L',  'E',  'C', 'T',
                       ' ',  '*',  ' ',  'F',  'R',  'O',  'M',  ' ',  't',  // the text
                       0x01, 0x00, 0x00, 0x00, 0x00,                         // canned
                       0x04, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,       // no limit
                       0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,       // line 1
                       0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};      // column 1
  golden.insert(golden.end(), rest.begin(), rest.end());
  const TReply reply = FClient->Request(REQUEST_PREPARESTMT, golden);
  ASSERT_EQ(reply.Code, 0);
  // Type, live, in place, all columns; the parameter count.
  EXPECT_EQ(reply.Params[0], TBytes{1});
  EXPECT_EQ(reply.Params[1], TBytes{0});
  EXPECT_EQ(reply.Params[2], TBytes{0});
  EXPECT_EQ(reply.Number(4), 0);
  const TPrepared p = Parse(reply);
  EXPECT_EQ(p.Rights, static_cast<std::int32_t>(RAll));
  // The identity: exclusive, temporary, a result set, no source table.
  EXPECT_EQ(reply.Params[8], TBytes{1});
  EXPECT_EQ(reply.Params[9], TBytes{1});
  EXPECT_EQ(reply.Params[10], TBytes{1});
  EXPECT_EQ(reply.Params[11], TBytes{0});
  EXPECT_TRUE(p.Described);
  EXPECT_FALSE(p.DescribedReadOnly);

  const TReply executed = Execute(statement);
  ASSERT_EQ(executed.Code, 0);
  ASSERT_EQ(executed.Params.size(), 2u + 1u + 10u);
  EXPECT_EQ(executed.Number(1), 2);      // rows affected
  EXPECT_EQ(executed.Number(2), RAll);   // the result's rights
  EXPECT_EQ(executed.Number(3 + 2), 2);  // the result's record count
  // The cursor the client reads by the prepare's handle holds the run's rows.
  TMORVATServerSession* session = Manager().AcquireServerSession(FClient->Handle, /*Lock=*/false);
  ASSERT_NE(session, nullptr);
  auto* result = dynamic_cast<TMORVATCursor*>(session->FindCursor(p.Cursor));
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(result->IsOpen());
  EXPECT_EQ(result->RecordCount(), 2);
  // The result cursor is the statement's: the client reads it, never
  // closes or frees it; after the statement it is gone.
  EXPECT_EQ(FClient->Request(REQUEST_CLOSECURSOR, ParamInteger(p.Cursor)).Code, ErrInvalidRequest);
  EXPECT_EQ(FClient->Request(REQUEST_FREECURSOR, ParamInteger(p.Cursor)).Code, ErrInvalidRequest);
  ASSERT_EQ(Free(statement).Code, 0);
  EXPECT_EQ(FClient->Request(REQUEST_FREECURSOR, ParamInteger(p.Cursor)).Code, ErrInvalidRequest);
  for (std::uint16_t code :
       {REQUEST_PREPARESTMT, REQUEST_EXECUTESTMT, REQUEST_FREESTMT, REQUEST_SAVERESULT}) {
    const TBytes params =
        code == REQUEST_PREPARESTMT   ? PrepareParams(statement, "SELECT * FROM t")
        : code == REQUEST_EXECUTESTMT ? ExecuteParams(statement)
        : code == REQUEST_SAVERESULT
            ? Concat({ParamInteger(statement), ParamString(""), ParamString("k"), Boolean(false)})
            : ParamInteger(statement);
    EXPECT_EQ(FClient->Request(code, params).Code, ErrInvalidRequest) << code;
  }
}

TEST_F(StatementHandlersTest, ALiveResultIsDescribedOnlyWhenTheSessionHasNoCursorOnTheTable) {
  const std::int32_t statement = NewStatement();
  TPrepared p = Parse(Prepare(statement, "SELECT * FROM t WHERE a = 1", /*Live=*/true));
  ASSERT_TRUE(p.Live);
  EXPECT_EQ(p.TableName, "t");
  EXPECT_TRUE(p.Described);
  EXPECT_FALSE(p.DescribedReadOnly);

  // A canned result is described all the same; a second live one on t is not.
  const std::int32_t canned = NewStatement();
  EXPECT_TRUE(Parse(Prepare(canned, "SELECT * FROM t ORDER BY b")).Described);
  const std::int32_t second = NewStatement();
  p = Parse(Prepare(second, "SELECT * FROM t WHERE a = 2", /*Live=*/true));
  ASSERT_TRUE(p.Live);
  EXPECT_FALSE(p.Described);

  // A user who may only read gets a read-only live result.
  ASSERT_EQ(Free(statement).Code, 0);
  ASSERT_EQ(Free(second).Code, 0);
  SetRights(RRead);
  p = Parse(Prepare(NewStatement(), "SELECT * FROM t WHERE a = 1", /*Live=*/true));
  ASSERT_TRUE(p.Live);
  EXPECT_EQ(p.Rights, static_cast<std::int32_t>(RRead));
  EXPECT_TRUE(p.Described);
  EXPECT_TRUE(p.DescribedReadOnly);
}

// The database a live result's statement opened is the statement's: the
// client closes only its own opens of it.
TEST_F(StatementHandlersTest, ACloseOfADatabaseAStatementOpenedIsRefused) {
  const std::int32_t other = OpenDatabase("other");
  ASSERT_EQ(Run("CREATE TABLE o (a INTEGER)", other).Code, 0);
  const std::int32_t statement = NewStatement();
  const TReply live = Prepare(statement, "SELECT * FROM \"\\other\\o\" WHERE a = 1", true);
  ASSERT_EQ(live.Code, 0);
  ASSERT_EQ(live.Params[1], TBytes{1});
  EXPECT_EQ(live.Text(6), "other");
  ASSERT_EQ(live.Number(7), other);
  EXPECT_EQ(FClient->Request(REQUEST_CLOSEDATADIR, ParamInteger(other)).Code, 0);
  EXPECT_EQ(FClient->Request(REQUEST_CLOSEDATADIR, ParamInteger(other)).Code, ErrInvalidRequest);
  // The statement's result still runs.
  EXPECT_EQ(Execute(statement).Code, 0);
}

// A live result's expression column travels as its tree, in the old token
// numbering to a client of 4.05.
TEST_F(StatementHandlersTest, ALiveResultsExpressionTreeFollowsTheClientsNumbering) {
  std::vector<std::uint8_t> trees[2];
  for (int i = 0; i < 2; ++i) {
    if (i == 1) Reconnect(40500);
    const TReply reply = Prepare(NewStatement(), "SELECT a, a + 1 AS c FROM t WHERE a = 1", true);
    ASSERT_EQ(reply.Code, 0);
    ASSERT_EQ(reply.Params[1], TBytes{1});
    ASSERT_EQ(reply.Params[3], TBytes{0});
    const std::size_t n = reply.Params.size();
    // The field count, two definitions, the tree's size and the tree.
    EXPECT_EQ(reply.Number(n - 5), 2);
    EXPECT_EQ(reply.Number(n - 2), static_cast<std::int64_t>(reply.Params[n - 1].size()));
    trees[i] = reply.Params[n - 1];
  }
  ASSERT_EQ(trees[0].size(), trees[1].size());
  EXPECT_NE(trees[0], trees[1]);
  TMORVATExprToken* legacy = nullptr;
  UnpackExprTree(trees[1].data(), static_cast<std::int32_t>(trees[1].size()), legacy,
                 /*LegacyTokenTypes=*/true);
  const TMORVATExprTree owned(legacy);
  std::vector<std::uint8_t> repacked;
  PackExprTree(legacy, repacked);
  EXPECT_EQ(repacked, trees[0]);
}

// Replies by the client's version.
TEST_F(StatementHandlersTest, RepliesFollowTheClientsVersion) {
  struct TCase {
    std::int64_t Version;
    std::size_t PrepareParams;  // of "DELETE FROM t WHERE a = ?"
    bool HasHandle;             // a live result's database handle
    std::size_t ExecuteParams;  // of "SELECT * FROM t", a plan asked
  };
  const TCase cases[] = {
      {40300, 5, false, 13},                        // type, three flags, the table name
      {40800, 6, false, 13},                        // and the parameter count
      {41100, 6, false, 15},                        // and the plan
      {42400, 6, true, 15},                         // and the database handle
      {44600, 6, true, 15},  {44700, 8, true, 15},  // and the parameter's expression
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Version);
    Reconnect(c.Version);
    const TReply prepared = Prepare(NewStatement(), "DELETE FROM t WHERE a = ?");
    ASSERT_EQ(prepared.Code, 0);
    EXPECT_EQ(prepared.Params.size(), c.PrepareParams);
    EXPECT_EQ(prepared.Text(c.PrepareParams - 1), "t");
    if (c.PrepareParams > 5) {
      EXPECT_EQ(prepared.Number(4), 1);
    }

    const TReply live = Prepare(NewStatement(), "SELECT * FROM t WHERE a = 1", /*Live=*/true);
    ASSERT_EQ(live.Code, 0);
    const std::size_t name = c.Version > 40300 ? 6 : 5;
    EXPECT_EQ(live.Text(name), "testdb");
    // Without the handle the cursor's handle follows the name.
    const std::int32_t cursorAfter = static_cast<std::int32_t>(live.Number(name + 1));
    if (c.HasHandle) {
      EXPECT_EQ(live.Text(name + 3), "t");
    } else {
      EXPECT_EQ(live.Text(name + 2), "t");
      EXPECT_GT(cursorAfter, 0);
    }

    const std::int32_t select = NewStatement();
    ASSERT_EQ(Prepare(select, "SELECT * FROM t").Code, 0);
    const TReply executed = FClient->Request(
        REQUEST_EXECUTESTMT, ExecuteParams(select, false, false, false, /*Plan=*/true));
    ASSERT_EQ(executed.Code, 0);
    EXPECT_EQ(executed.Params.size(), c.ExecuteParams);
    if (c.ExecuteParams == 15) {
      EXPECT_EQ(executed.Number(2), static_cast<std::int64_t>(executed.Params[3].size()));
    }
  }
}

TEST_F(StatementHandlersTest, AnOldClientsPrepareTakesNoOffsetsAndItsStartTransactionIsNotLogged) {
  Reconnect(40500);
  std::int32_t statement = NewStatement();
  // No offsets: line 1, column 14 of the text itself.
  TReply reply = FClient->Request(REQUEST_PREPARESTMT, PrepareParams(statement, "SELECT a FROM"));
  EXPECT_EQ(reply.Code, ErrSQLParse);
  ClearLog();
  reply = Run("START TRANSACTION");
  ASSERT_EQ(reply.Code, 0);
  EXPECT_EQ(reply.Params.size(), 2u);
  EXPECT_TRUE(LogWith("Transaction started").empty());
  ASSERT_EQ(Run("ROLLBACK").Code, 0);
}

TEST_F(StatementHandlersTest, TransactionsAreLoggedAndRolledBackRowsAreGone) {
  ClearLog();
  TReply reply = Run("START TRANSACTION WITH t");
  ASSERT_EQ(reply.Code, 0);
  ASSERT_EQ(reply.Params.size(), 4u);
  EXPECT_EQ(reply.Number(2), 1);
  EXPECT_EQ(reply.Text(3), "t");
  ASSERT_EQ(Run("INSERT INTO t (a) VALUES (3)").Code, 0);
  ASSERT_EQ(Run("ROLLBACK").Code, 0);
  reply = Run("START TRANSACTION");
  ASSERT_EQ(reply.Code, 0);
  EXPECT_EQ(reply.Number(2), 0);
  ASSERT_EQ(Run("COMMIT").Code, 0);
  EXPECT_EQ(LogWith("Restricted transaction started [START TRANSACTION WITH t]").size(), 1u);
  EXPECT_EQ(LogWith("Transaction rolled back [ROLLBACK]").size(), 1u);
  EXPECT_EQ(LogWith("Transaction started [START TRANSACTION]").size(), 1u);
  EXPECT_EQ(LogWith("Transaction committed [COMMIT]").size(), 1u);
  EXPECT_EQ(Run("SELECT * FROM t").Number(1), 2);

  // COMMIT alone fails as locally.
  reply = Run("COMMIT");
  EXPECT_EQ(reply.Code, ErrSQLExecution);
  // The error's names: the message's own part and the database.
  EXPECT_TRUE(HasText(reply, "No transaction in progress for testdb database"));
  EXPECT_TRUE(HasText(reply, "testdb"));
}

TEST_F(StatementHandlersTest, AParseErrorCountsFromTheScriptsPlaceAndIsLoggedWithItsSQL) {
  const std::int32_t statement = NewStatement();
  ClearLog();
  const TReply reply = FClient->Request(
      REQUEST_PREPARESTMT, PrepareParams(statement, "SELECT a FROM", false, /*Line=*/2, 1));
  ASSERT_EQ(reply.Code, ErrSQLParse);
  bool found = false;
  for (std::size_t i = 0; i < reply.Params.size(); ++i)
    found = found ||
            reply.Text(i).find("Missing table name in SELECT SQL statement") != std::string::npos;
  EXPECT_TRUE(found);
  // Line and column close the error reply's names.
  EXPECT_EQ(reply.Number(reply.Params.size() - 2), 2);
  EXPECT_EQ(reply.Number(reply.Params.size() - 1), 14);
  const std::vector<std::string> logged = LogWith("Additional info [SELECT a FROM]");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("Engine error [", 0), 0u);
}

TEST_F(StatementHandlersTest, HostilePrepareAndForeignStatementsAreRefused) {
  const std::int32_t statement = NewStatement();
  // A negative length; a text of another length than the one given.
  EXPECT_EQ(
      FClient
          ->Request(REQUEST_PREPARESTMT,
                    Concat({ParamInteger(statement), ParamInteger(-1), Param("x", 1),
                            Boolean(false), ParamInteger(-1), ParamInteger(1), ParamInteger(1)}))
          .Code,
      ErrInvalidRequest);
  EXPECT_EQ(
      FClient
          ->Request(REQUEST_PREPARESTMT,
                    Concat({ParamInteger(statement), ParamInteger(5), Param("SELECT", 6),
                            Boolean(false), ParamInteger(-1), ParamInteger(1), ParamInteger(1)}))
          .Code,
      ErrUncompressing);
  // Nesting to the parser's bound fails as an SQL error on the connection's
  // thread.
  const std::string deep =
      "SELECT * FROM t WHERE " + std::string(5000, '(') + "a = 1" + std::string(5000, ')');
  EXPECT_EQ(Prepare(statement, deep).Code, ErrSQLParse);
  const std::string nested =
      "SELECT * FROM t WHERE " + std::string(1000, '(') + "a = 1" + std::string(1000, ')');
  EXPECT_EQ(Prepare(statement, nested).Code, 0);
  // A database or statement of another session.
  FSecond = NewClient();
  EXPECT_EQ(FSecond->Request(REQUEST_CREATESTMT, ParamInteger(FDatabase)).Code, ErrInvalidRequest);
  EXPECT_EQ(FSecond->Request(REQUEST_PREPARESTMT, PrepareParams(statement, "SELECT * FROM t")).Code,
            ErrInvalidRequest);
  EXPECT_EQ(FSecond->Request(REQUEST_EXECUTESTMT, ExecuteParams(statement)).Code,
            ErrInvalidRequest);
  EXPECT_EQ(FSecond->Request(REQUEST_FREESTMT, ParamInteger(statement)).Code, ErrInvalidRequest);
  // The statement still serves its own client.
  ASSERT_EQ(Prepare(statement, "SELECT * FROM t").Code, 0);
  EXPECT_EQ(Execute(statement).Code, 0);
}

// Each kind of statement needs its right on the database of its target.
TEST_F(StatementHandlersTest, EachKindOfStatementNeedsItsRight) {
  ASSERT_EQ(Run("CREATE INDEX i ON t (a)").Code, 0);
  struct TCase {
    const char* SQL;
    std::uint32_t Missing;
    TMORVATErrorCode Code;
  };
  const TCase cases[] = {
      {"SELECT * FROM t", RRead, ErrDatabaseNotFound},
      {"EXPORT TABLE t TO \"e.txt\"", RRead, ErrDatabaseNotFound},
      {"INSERT INTO t (a) VALUES (5)", RInsert, ErrNotAuthorized},
      {"IMPORT TABLE t FROM \"e.txt\"", RInsert, ErrNotAuthorized},
      {"UPDATE t SET a = 5", RUpdate, ErrNotAuthorized},
      {"DELETE FROM t", RDelete, ErrNotAuthorized},
      {"EMPTY TABLE t", RDelete, ErrNotAuthorized},
      {"CREATE TABLE n (a INTEGER)", RCreate, ErrNotAuthorized},
      {"CREATE INDEX j ON t (b)", RCreate, ErrNotAuthorized},
      {"ALTER TABLE t ADD COLUMN z INTEGER", RAlter, ErrNotAuthorized},
      {"OPTIMIZE TABLE t", RMaintain, ErrNotAuthorized},
      {"VERIFY TABLE t", RMaintain, ErrNotAuthorized},
      {"REPAIR TABLE t", RMaintain, ErrNotAuthorized},
      {"DROP INDEX t.i", RDrop, ErrNotAuthorized},
      {"DROP TABLE t", RDrop, ErrNotAuthorized},
      {"RENAME TABLE t TO u", RRename, ErrNotAuthorized},
      // SELECT ... INTO makes a table, replacing one of its name.
      {"SELECT * INTO k FROM t", RCreate, ErrNotAuthorized},
      {"SELECT * INTO t FROM t", RDrop, ErrNotAuthorized},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.SQL);
    SetRights(RAll & ~c.Missing);
    const std::int32_t statement = NewStatement();
    const TReply reply = Prepare(statement, c.SQL);
    EXPECT_EQ(reply.Code, c.Code);
    if (c.Code == ErrNotAuthorized) {
      EXPECT_TRUE(HasText(reply, "clerk"));
      EXPECT_TRUE(HasText(reply, "testdb"));
    }
    EXPECT_EQ(Free(statement).Code, 0);
  }
  // Nothing changed.
  SetRights(RAll);
  EXPECT_EQ(Run("SELECT * FROM t").Number(1), 2);
  EXPECT_FALSE(fs::exists(FData + "/n.dat"));
  EXPECT_FALSE(fs::exists(FData + "/k.dat"));
  EXPECT_FALSE(fs::exists(FData + "/e.txt"));
}

TEST_F(StatementHandlersTest, ASecondDatabaseIsCheckedApartAndMemoryGivesAll) {
  const std::int32_t other = OpenDatabase("other");
  ASSERT_EQ(Run("CREATE TABLE o (a INTEGER)", other).Code, 0);
  SetRights(RRead, "other");
  TReply reply = Run("INSERT INTO \"\\other\\o\" (a) VALUES (1)");
  EXPECT_EQ(reply.Code, ErrNotAuthorized);
  EXPECT_TRUE(HasText(reply, "other"));
  EXPECT_EQ(Run("INSERT INTO o (a) SELECT a FROM \"\\testdb\\t\"", other).Code, ErrNotAuthorized);
  EXPECT_EQ(Run("INSERT INTO t (a) SELECT a FROM \"\\other\\o\"").Code, 0);

  SetRights(0);
  SetRights(0, "other");
  const std::int32_t memory = OpenDatabase("Memory");
  ASSERT_EQ(Run("CREATE TABLE m (a INTEGER)", memory).Code, 0);
  ASSERT_EQ(Run("INSERT INTO m (a) VALUES (7)", memory).Code, 0);
  reply = Run("SELECT * FROM m", memory);
  ASSERT_EQ(reply.Code, 0);
  EXPECT_EQ(reply.Number(2), RAll);
  EXPECT_EQ(reply.Number(3 + 2), 1);
  ASSERT_EQ(Run("DROP TABLE m", memory).Code, 0);
}

TEST_F(StatementHandlersTest, FilesAndTablePathsStayInTheDatabasesFolder) {
  fs::create_directories(Dir() + "/outside");
  fs::create_symlink(Dir() + "/outside", FData + "/link");
  struct TCase {
    std::string SQL;
    TMORVATErrorCode Code;
  };
  const std::string absolute = Dir() + "/outside/e.txt";
  const TCase cases[] = {
      {"EXPORT TABLE t TO \"" + absolute + "\"", ErrNotAuthorized},
      {"EXPORT TABLE t TO \"../outside/e.txt\"", ErrNotAuthorized},
      {"EXPORT TABLE t TO \"link/e.txt\"", ErrNotAuthorized},
      {"IMPORT TABLE t FROM \"../outside/e.txt\"", ErrNotAuthorized},
      {"CREATE TABLE \"../outside/x\" (a INTEGER)", ErrNotAuthorized},
      {"DROP TABLE \"../outside/x\"", ErrNotAuthorized},
      {"SELECT * FROM \"../outside/x\"", ErrNotAuthorized},
      // An export never writes over a file of the engine's.
      {"EXPORT TABLE t TO \"t.dat\"", ErrNotAuthorized},
      {"EXPORT TABLE t TO \"morvat.lck\"", ErrNotAuthorized},
      {"EXPORT TABLE t TO \"e.txt\"", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.SQL);
    EXPECT_EQ(Run(c.SQL).Code, c.Code);
  }
  EXPECT_TRUE(fs::is_empty(Dir() + "/outside"));
  EXPECT_EQ(Run("SELECT * FROM t").Number(1), 2);
  EXPECT_TRUE(fs::exists(FData + "/e.txt"));
  // The in-memory database has no folder for files.
  const std::int32_t memory = OpenDatabase("Memory");
  ASSERT_EQ(Run("CREATE TABLE m (a INTEGER)", memory).Code, 0);
  EXPECT_EQ(Run("EXPORT TABLE m TO \"m.txt\"", memory).Code, ErrNotAuthorized);
}

// A canned result lies in the server's temporary folder, opened as a
// database of the session's: its handle, never given out, is no handle a
// client may use, or he would have every right in that folder.
TEST_F(StatementHandlersTest, TheFolderOfCannedResultsIsNoDatabaseOfTheClients) {
  const std::int32_t statement = NewStatement();
  const TPrepared canned = Parse(Prepare(statement, "SELECT * FROM t ORDER BY b"));
  ASSERT_FALSE(canned.Live);
  ASSERT_NE(canned.Cursor, 0);
  for (std::int32_t handle = 1; handle <= 256; ++handle) {
    if (handle == FDatabase) continue;
    SCOPED_TRACE(handle);
    EXPECT_EQ(FClient->Request(REQUEST_CREATESTMT, ParamInteger(handle)).Code, ErrInvalidRequest);
    EXPECT_EQ(FClient->Request(REQUEST_CREATECURSOR, ParamInteger(handle)).Code, ErrInvalidRequest);
    EXPECT_EQ(FClient->Request(REQUEST_GETTABLENAMES, ParamInteger(handle)).Code,
              ErrInvalidRequest);
  }
  // Nor is a file of that folder reached through the result's cursor.
  const TReply prepared = Prepare(statement, "SELECT * FROM t ORDER BY b");
  ASSERT_EQ(prepared.Code, 0);
  mtest::TRemoteCursor cursor;
  cursor.Handle = Parse(prepared).Cursor;
  cursor.TakeState(prepared, prepared.Params.size() - 11);
  // The folder is the system's, shared: the names are the test's own.
  const std::string folder = ExpandServerPath(Config().TemporaryDirectory());
  const std::string own = fs::path(Dir()).filename().string();
  std::ofstream(folder + "/" + own + "-kept.txt") << "1;x\n";
  const auto transfer = [&](std::uint16_t Code, std::string_view File) {
    return FClient->Request(
        Code, Concat({ParamInteger(cursor.Handle), cursor.Position(), ParamString(File),
                      Param(";", 1), ParamWord(0), ParamString("yyyy-mm-dd"),
                      ParamString("hh:nn:ss"), Param(",", 1), Boolean(false), Boolean(false)}));
  };
  EXPECT_EQ(transfer(REQUEST_EXPORTTABLE, own + "-made.txt").Code, ErrNotAuthorized);
  EXPECT_FALSE(fs::exists(folder + "/" + own + "-made.txt"));
  EXPECT_EQ(transfer(REQUEST_IMPORTTABLE, own + "-kept.txt").Code, ErrNotAuthorized);
  fs::remove(folder + "/" + own + "-kept.txt");
  // Nor a table of that folder other than the result's own.
  std::ofstream(folder + "/" + own + "-alien.dat") << "not the server's";
  EXPECT_EQ(FClient
                ->Request(REQUEST_DELETETABLE,
                          Concat({ParamInteger(cursor.Handle), ParamString(own + "-alien")}))
                .Code,
            ErrNotAuthorized);
  EXPECT_TRUE(fs::exists(folder + "/" + own + "-alien.dat"));
  fs::remove(folder + "/" + own + "-alien.dat");
  // The result itself is read as before.
  EXPECT_EQ(Execute(statement).Code, 0);
  EXPECT_EQ(Free(statement).Code, 0);
}

TEST_F(StatementHandlersTest, SavingAResultNeedsTheRightsOnBothDatabases) {
  const std::int32_t statement = NewStatement();
  ASSERT_EQ(Prepare(statement, "SELECT * FROM t").Code, 0);
  ASSERT_EQ(Execute(statement).Code, 0);
  const auto save = [&](std::string_view Database, std::string_view Table) {
    return FClient->Request(REQUEST_SAVERESULT,
                            Concat({ParamInteger(statement), ParamString(Database),
                                    ParamString(Table), Boolean(false)}));
  };
  SetRights(RAll & ~RCreate);
  EXPECT_EQ(save("", "k").Code, ErrNotAuthorized);
  SetRights(RAll);
  SetRights(RAll & ~RCreate, "other");
  EXPECT_EQ(save("other", "k").Code, ErrNotAuthorized);
  SetRights(RAll, "other");
  ASSERT_EQ(save("other", "k").Code, 0);
  EXPECT_TRUE(fs::exists(FOther + "/k.dat"));
  // Replacing it drops it.
  SetRights(RAll & ~RDrop, "other");
  EXPECT_EQ(save("other", "k").Code, ErrNotAuthorized);
  SetRights(RAll, "other");
  // A path in the table's name is dropped.
  ASSERT_EQ(save("other", "../x").Code, 0);
  EXPECT_TRUE(fs::exists(FOther + "/x.dat"));
  EXPECT_FALSE(fs::exists(Dir() + "/x.dat"));
  // A folder outside the database's.
  EXPECT_EQ(save("../outside", "k").Code, ErrNotAuthorized);
  // Progress as asked.
  std::vector<TReply> callbacks;
  const TReply reply = Exchange(
      REQUEST_SAVERESULT,
      Concat({ParamInteger(statement), ParamString("other"), ParamString("kp"), Boolean(true)}),
      &callbacks);
  ASSERT_EQ(reply.Code, 0);
  ASSERT_FALSE(callbacks.empty());
  for (const TReply& callback : callbacks)
    EXPECT_EQ(callback.Number(0), 2);
}

// A 768-byte parameter definition by the layout: number (0), name (2), data
// type (164), sub-type (165), DataSize (169); every other byte zero.
TBytes ParameterImage(std::uint8_t Number, std::string_view Name, std::uint8_t DataType,
                      std::uint8_t SubType, std::uint8_t DataSize) {
  TBytes bytes(768, 0);
  bytes[0] = Number;
  bytes[2] = static_cast<std::uint8_t>(Name.size());
  std::copy(Name.begin(), Name.end(), bytes.begin() + 3);
  bytes[164] = DataType;
  bytes[165] = SubType;
  bytes[169] = DataSize;
  return bytes;
}

// An execute of "INSERT INTO p (a, m) VALUES (?, ?)" with an Integer 7 and
// the memo "abc", byte by byte as a 4.51 client sends it.
TEST_F(StatementHandlersTest, AHandMadeParameterSetReachesTheStatement) {
  ASSERT_EQ(Run("CREATE TABLE p (a INTEGER, m MEMO)").Code, 0);
  const std::int32_t statement = NewStatement();
  ASSERT_EQ(Prepare(statement, "INSERT INTO p (a, m) VALUES (?, ?)").Code, 0);
  const TBytes integer = ParameterImage(1, "Param_0", 6, 0, 4);
  const TBytes memo = ParameterImage(2, "Param_1", 3, 22, 8);
  const TBytes set = {0x02, 0x00, 0x00, 0x00, 0x02, 0x00};  // two parameters
  const TBytes integerValue = {0x05, 0x00, 0x00, 0x00, 0x01, 0x07, 0x00, 0x00, 0x00};
  const TBytes memoSlot = {0x09, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const TBytes memoBytes = {0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'};
  const auto request = [&](const TBytes& Set) {
    return FClient->Request(REQUEST_EXECUTESTMT,
                            Concat({ParamInteger(statement), Set, Boolean(false), Boolean(false),
                                    Boolean(false), Boolean(false)}));
  };
  const TReply reply = request(Concat({set, Param(integer.data(), 768), Param(memo.data(), 768),
                                       integerValue, memoSlot, memoBytes}));
  ASSERT_EQ(reply.Code, 0);
  EXPECT_EQ(reply.Number(1), 1);
  EXPECT_EQ(Run("SELECT * FROM p WHERE a = 7 AND m = 'abc'").Number(1), 1);

  // More parameters than a statement takes; a definition cut short; BLOB
  // bytes unlike the slot's size: refused before the statement runs.
  EXPECT_EQ(request(ParamWord(1025)).Code, ErrInvalidRequest);
  EXPECT_EQ(request(Concat({ParamWord(1), Param(integer.data(), 767), integerValue})).Code,
            ErrUncompressing);
  EXPECT_EQ(request(Concat({set, Param(integer.data(), 768), Param(memo.data(), 768), integerValue,
                            memoSlot, Param("ab", 2)}))
                .Code,
            ErrUncompressing);
  EXPECT_EQ(Run("SELECT * FROM p").Number(1), 1);
}

// A prepared canned SELECT run again with another value: the result the
// client reads holds the second run's rows only.
TEST_F(StatementHandlersTest, ASecondRunOfASelectReplacesItsRows) {
  const std::int32_t statement = NewStatement();
  const TPrepared p = Parse(Prepare(statement, "SELECT * FROM t WHERE a >= ?"));
  ASSERT_GT(p.Cursor, 0);
  const TBytes definition = ParameterImage(1, "Param_0", 6, 0, 4);
  const auto run = [&](std::uint8_t Value) {
    const TBytes value = {0x05, 0x00, 0x00, 0x00, 0x01, Value, 0x00, 0x00, 0x00};
    return FClient->Request(
        REQUEST_EXECUTESTMT,
        Concat({ParamInteger(statement), ParamWord(1), Param(definition.data(), 768), value,
                Boolean(false), Boolean(false), Boolean(false), Boolean(false)}));
  };
  TReply reply = run(1);
  ASSERT_EQ(reply.Code, 0);
  EXPECT_EQ(reply.Number(3 + 2), 2);
  reply = run(2);
  ASSERT_EQ(reply.Code, 0);
  EXPECT_EQ(reply.Number(3 + 2), 1);
  TMORVATServerSession* session = Manager().AcquireServerSession(FClient->Handle, /*Lock=*/false);
  ASSERT_NE(session, nullptr);
  auto* result = dynamic_cast<TMORVATCursor*>(session->FindCursor(p.Cursor));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->RecordCount(), 1);
}

// The callbacks a run sends by its kind and flags; none after a failure.
TEST_F(StatementHandlersTest, RunsSendTheCallbacksOfTheirKind) {
  for (int i = 3; i < 40; ++i)
    ASSERT_EQ(Run("INSERT INTO t (a, b) VALUES (" + std::to_string(i) + ", 'x')").Code, 0);
  const auto types = [](const std::vector<TReply>& Callbacks) {
    std::vector<std::int64_t> found;
    for (const TReply& reply : Callbacks)
      if (std::find(found.begin(), found.end(), reply.Number(0)) == found.end())
        found.push_back(reply.Number(0));
    std::sort(found.begin(), found.end());
    return found;
  };
  // DELETE: abort-progress only; an abort stops it.
  std::int32_t statement = NewStatement();
  ASSERT_EQ(Prepare(statement, "DELETE FROM t").Code, 0);
  std::vector<TReply> callbacks;
  TReply reply = Exchange(
      REQUEST_EXECUTESTMT, ExecuteParams(statement, /*Progress=*/true, true, true), &callbacks,
      [](const TReply& Callback) { return Callback.Number(0) == 3 ? Boolean(true) : TBytes{}; });
  ASSERT_FALSE(callbacks.empty());
  EXPECT_EQ(types(callbacks), std::vector<std::int64_t>{3});
  EXPECT_GT(Run("SELECT * FROM t").Number(1), 0);
  ASSERT_EQ(Free(statement).Code, 0);

  // VERIFY: stepped progress and log lines.
  statement = NewStatement();
  ASSERT_EQ(Prepare(statement, "VERIFY TABLE t").Code, 0);
  callbacks.clear();
  reply = Exchange(REQUEST_EXECUTESTMT, ExecuteParams(statement, true, true, true), &callbacks);
  ASSERT_EQ(reply.Code, 0);
  EXPECT_EQ(types(callbacks), (std::vector<std::int64_t>{4, 5}));
  ASSERT_EQ(Free(statement).Code, 0);

  // ALTER TABLE: progress; a failing one sends nothing after its failure.
  statement = NewStatement();
  ASSERT_EQ(Prepare(statement, "ALTER TABLE t ADD COLUMN z INTEGER").Code, 0);
  callbacks.clear();
  reply = Exchange(
      REQUEST_EXECUTESTMT, ExecuteParams(statement, true, true, false), &callbacks,
      [](const TReply& Callback) {
        return Callback.Number(0) == 6 ? Concat({Boolean(true), Boolean(false)}) : TBytes{};
      });
  ASSERT_EQ(reply.Code, 0);
  ASSERT_FALSE(callbacks.empty());
  for (const TReply& callback : callbacks)
    EXPECT_TRUE(callback.Number(0) == 2 || callback.Number(0) == 6);
  ASSERT_EQ(Free(statement).Code, 0);

  // CREATE INDEX over duplicate keys: progress and the data-loss question.
  statement = NewStatement();
  ASSERT_EQ(Prepare(statement, "CREATE UNIQUE INDEX u ON t (b)").Code, 0);
  callbacks.clear();
  reply = Exchange(
      REQUEST_EXECUTESTMT, ExecuteParams(statement, true, true, false), &callbacks,
      [](const TReply& Callback) {
        return Callback.Number(0) == 6 ? Concat({Boolean(false), Boolean(false)}) : TBytes{};
      });
  ASSERT_FALSE(callbacks.empty());
  EXPECT_EQ(callbacks.back().Number(0), 6);
  for (const TReply& callback : callbacks)
    EXPECT_TRUE(callback.Number(0) == 2 || callback.Number(0) == 6);

  // The statement's events are gone: a run without flags sends nothing.
  ASSERT_EQ(Prepare(statement, "DELETE FROM t WHERE a = 3").Code, 0);
  callbacks.clear();
  reply = Exchange(REQUEST_EXECUTESTMT, ExecuteParams(statement), &callbacks);
  ASSERT_EQ(reply.Code, 0);
  EXPECT_TRUE(callbacks.empty());
}

}  // namespace
}  // namespace morvat::statement_handlers_test
