// The statement of a remote session against a scripted server: the bytes of
// its requests written out by hand, the callbacks of a run, the server's
// transaction followed on the client, requests that went out before a lost
// connection, and prepare replies that a hostile server makes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/expr/expr_token.h"
#include "engine/expr/expr_tree.h"
#include "engine/remote/remote_session_test_fixture.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/database_manager.h"

namespace morvat::remote_statement_test {
namespace {

using namespace remote_session_test;
using Codes = std::vector<std::uint16_t>;
using mtest::Concat;
using mtest::ParamInteger;

TBytes Hex(std::initializer_list<int> Bytes) {
  TBytes bytes;
  for (const int b : Bytes)
    bytes.push_back(static_cast<std::uint8_t>(b));
  return bytes;
}

TBytes Text(std::string_view S) {
  return TBytes(S.begin(), S.end());
}

constexpr std::int32_t DatabaseID = 3;
constexpr std::int32_t StatementID = 41;

// A "?" marker as a server packs it: an Integer constant.
TBytes PackedMarker() {
  TMORVATExprTree token(new TMORVATExprToken);
  token->SetTokenType(etCONST);
  token->SetIsParameter(true);
  token->SetDataType(dtInteger);
  token->SetDataSize(4);
  std::vector<std::uint8_t> bytes;
  PackExprTree(token.get(), bytes);
  return bytes;
}

// The first items of a prepare reply: the kind and three flags.
void PackKind(TMORVATMessageCodec& R, TMORVATStatementType Kind, bool Live = true) {
  R.PackByte(Kind);
  R.PackBoolean(Live);
  R.PackBoolean(false);
  R.PackBoolean(false);
}

// A prepare reply of a statement that is not a SELECT, with Markers markers.
void ReplyPrepared(TScriptedConnection& C, TMORVATStatementType Kind, int Markers = 0) {
  C.Reply([&](TMORVATMessageCodec& R) {
    PackKind(R, Kind);
    R.PackInteger(Markers);
    const TBytes marker = PackedMarker();
    for (int i = 0; i < Markers; ++i) {
      R.PackInteger(static_cast<std::int32_t>(marker.size()));
      R.Pack(marker.data(), static_cast<std::uint32_t>(marker.size()));
    }
    R.PackString("t");
  });
}

// An execute reply: time, rows, then what Pack adds.
void ReplyExecuted(TScriptedConnection& C,
                   const std::function<void(TMORVATMessageCodec&)>& Pack = nullptr) {
  C.Reply([&](TMORVATMessageCodec& R) {
    R.PackDouble(0.25);
    R.PackInteger(2);
    if (Pack) Pack(R);
  });
}

class RemoteStatementTest : public RemoteSessionTest {
 protected:
  using TReply = std::function<void(TScriptedConnection&)>;

  // A server of that version answering by FReplies (0 without parameters
  // for other codes); requests in FDrop close the first connection
  // unanswered.
  void Start(std::int64_t Version = 45100) {
    FReplies[REQUEST_OPENDATADIR] = [](TScriptedConnection& C) {
      C.Reply([](TMORVATMessageCodec& R) {
        R.PackInteger(DatabaseID);
        R.PackBoolean(false);
      });
    };
    FReplies[REQUEST_CREATESTMT] = [](TScriptedConnection& C) {
      C.Reply([](TMORVATMessageCodec& R) { R.PackInteger(StatementID); });
    };
    mtest::TScriptedSettings settings;
    settings.Connect.Version = Version;
    FServer = std::make_unique<TScriptedServer>(
        [this](TScriptedConnection& C) {
          C.Serve([this](TScriptedConnection& C) {
            if (C.Index() == 0 && FDrop.count(C.Code()) != 0) return false;
            const auto reply = FReplies.find(C.Code());
            if (reply == FReplies.end())
              C.Reply();
            else
              reply->second(C);
            return true;
          });
        },
        settings);
    Open(*FServer);
    FDatabase = FManager->OpenDatabase("testdb", "", false, false);
  }
  void TearDown() override {
    FStatement.reset();
    if (FServer != nullptr) {
      FManager->ResetDatabases(false);
      FClient->Disconnect();
      FServer.reset();
    }
    RemoteSessionTest::TearDown();
  }

  TMORVATStatementManager& NewStatement() {
    FStatement = std::make_unique<TMORVATStatementManager>(*FDatabase);
    return *FStatement;
  }
  // The codes after the login and the database's open.
  Codes Sent() {
    Codes codes = FServer->Codes();
    codes.erase(codes.begin(), codes.begin() + 3);
    return codes;
  }
  // The parameters of every request of the code, in order.
  std::vector<TBytes> AllParamsOf(std::uint16_t Code) {
    std::vector<TBytes> all;
    for (const mtest::TScriptedRequest& request : FServer->Requests())
      if (request.Code == Code) all.push_back(request.Params);
    return all;
  }
  void Execute(TMORVATStatementManager& Statement, bool SendProgress = false) {
    TMORVATCursor* result = nullptr;
    std::string plan;
    Statement.ExecuteStatement(result, {}, {}, /*GenPlan=*/false, plan, SendProgress);
  }

  std::map<std::uint16_t, TReply> FReplies;
  std::set<std::uint16_t> FDrop;
  std::unique_ptr<TScriptedServer> FServer;
  TMORVATDatabaseManager* FDatabase = nullptr;
  std::unique_ptr<TMORVATStatementManager> FStatement;
};

// ---------------------------------------------------------------------------
// Requests

// The prepare of "SELECT * FROM t" without a live result or a row limit,
// up to the offsets.
TBytes PrepareHead() {
  return Concat({Hex({4, 0, 0, 0, StatementID, 0, 0, 0}), Hex({4, 0, 0, 0, 15, 0, 0, 0}),
                 Hex({15, 0, 0, 0}), Text("SELECT * FROM t"), Hex({1, 0, 0, 0, 0}),
                 Hex({4, 0, 0, 0, 0xff, 0xff, 0xff, 0xff})});
}

TEST_F(RemoteStatementTest, CreatePrepareAndFreeSendTheBytesOfTheirTables) {
  Start();
  FReplies[REQUEST_PREPARESTMT] = [](TScriptedConnection& C) { C.ReplyError(ErrSQLParse); };
  TMORVATStatementManager& statement = NewStatement();
  EXPECT_TRUE(statement.IsRemote());
  EXPECT_EQ(statement.RemoteID(), StatementID);
  EXPECT_EQ(RaisedCode([&] { statement.PrepareStatement("SELECT * FROM t"); }), ErrSQLParse);
  FStatement.reset();
  EXPECT_EQ(Sent(), (Codes{REQUEST_CREATESTMT, REQUEST_PREPARESTMT, REQUEST_FREESTMT}));
  EXPECT_EQ(ParamsOf(*FServer, REQUEST_CREATESTMT), Hex({4, 0, 0, 0, DatabaseID, 0, 0, 0}));
  EXPECT_EQ(ParamsOf(*FServer, REQUEST_PREPARESTMT),
            Concat({PrepareHead(), Hex({4, 0, 0, 0, 1, 0, 0, 0}), Hex({4, 0, 0, 0, 1, 0, 0, 0})}));
  EXPECT_EQ(ParamsOf(*FServer, REQUEST_FREESTMT), Hex({4, 0, 0, 0, StatementID, 0, 0, 0}));
}

TEST_F(RemoteStatementTest, AServerBefore409GetsNoOffsetsAndOneBefore411NoPlanFlag) {
  Start(40800);
  FReplies[REQUEST_PREPARESTMT] = [](TScriptedConnection& C) { ReplyPrepared(C, sqlDelete); };
  FReplies[REQUEST_EXECUTESTMT] = [](TScriptedConnection& C) { ReplyExecuted(C); };
  TMORVATStatementManager& statement = NewStatement();
  statement.PrepareStatement("SELECT * FROM t");
  EXPECT_EQ(ParamsOf(*FServer, REQUEST_PREPARESTMT), PrepareHead());
  Execute(statement);
  EXPECT_EQ(ParamsOf(*FServer, REQUEST_EXECUTESTMT),
            Concat({Hex({4, 0, 0, 0, StatementID, 0, 0, 0}), Hex({2, 0, 0, 0, 0, 0}),
                    Hex({1, 0, 0, 0, 0}), Hex({1, 0, 0, 0, 0}), Hex({1, 0, 0, 0, 0})}));
}

TEST_F(RemoteStatementTest, ExecuteServesTheCallbacksOfItsRun) {
  Start();
  FReplies[REQUEST_PREPARESTMT] = [](TScriptedConnection& C) { ReplyPrepared(C, sqlDelete, 1); };
  FReplies[REQUEST_EXECUTESTMT] = [](TScriptedConnection& C) {
    C.Callback(2, [](TMORVATMessageCodec& R) { R.PackWord(50); });
    C.Callback(3, [](TMORVATMessageCodec& R) {
      R.PackWord(60);
      R.PackBoolean(false);
    });
    ASSERT_TRUE(C.Next());
    // A type that awaits an answer and that the statement does not serve:
    // the session's answer for none (a record rejected).
    C.Callback(1, [](TMORVATMessageCodec& R) {
      const TBytes record(4, 0);
      R.Pack(record.data(), 4);
      R.PackInteger(1);
      R.PackInteger(9);
    });
    ASSERT_TRUE(C.Next());
    // A type that awaits nothing and is unknown here: passed over.
    C.Callback(9);
    ReplyExecuted(C);
  };
  TMORVATStatementManager& statement = NewStatement();
  statement.PrepareStatement("DELETE FROM t WHERE a = ?");
  EXPECT_EQ(statement.StatementType(), sqlDelete);
  EXPECT_EQ(statement.TableName(), "t");
  EXPECT_EQ(statement.ParametersCount(), 1);
  std::vector<std::uint16_t> progress;
  statement.OnProgress = [&](std::uint8_t Percent) { progress.push_back(Percent); };
  statement.OnAbortProgress = [&](std::uint8_t Percent, bool& Abort) {
    progress.push_back(Percent);
    Abort = true;
  };
  Execute(statement, /*SendProgress=*/true);
  EXPECT_EQ(progress, (std::vector<std::uint16_t>{50, 60}));
  EXPECT_EQ(statement.RowsAffected(), 2);
  EXPECT_DOUBLE_EQ(statement.ExecutionTime(), 0.25);
  EXPECT_EQ(AllParamsOf(REQUEST_CALLBACKRESPONSE), (std::vector<TBytes>{Hex({1, 0, 0, 0, 1}),
                                                                         Hex({1, 0, 0, 0, 0})}));
  // The handle, no parameters, the plan and the three flags.
  EXPECT_EQ(ParamsOf(*FServer, REQUEST_EXECUTESTMT),
            Concat({Hex({4, 0, 0, 0, StatementID, 0, 0, 0}), Hex({2, 0, 0, 0, 0, 0}),
                    Hex({1, 0, 0, 0, 0}), Hex({1, 0, 0, 0, 1}), Hex({1, 0, 0, 0, 0}),
                    Hex({1, 0, 0, 0, 0})}));
}

TEST_F(RemoteStatementTest, TheClientsDatabaseFollowsTheServersTransaction) {
  Start();
  TMORVATStatementType kind = sqlStartTransaction;
  FReplies[REQUEST_PREPARESTMT] = [&](TScriptedConnection& C) { ReplyPrepared(C, kind); };
  FReplies[REQUEST_EXECUTESTMT] = [&](TScriptedConnection& C) {
    ReplyExecuted(C, [&](TMORVATMessageCodec& R) {
      if (kind != sqlStartTransaction) return;
      R.PackInteger(2);
      R.PackString("t");
      R.PackString("u");
    });
  };
  std::vector<std::uint8_t> triggers;
  Engine().OnTransactionTrigger = [&](std::uint8_t TriggerType, TMORVATSessionManager*,
                                      TMORVATDatabaseManager*,
                                      const std::vector<std::string>* Tables) {
    triggers.push_back(TriggerType);
    if (TriggerType == 0) {
      ASSERT_NE(Tables, nullptr);
      EXPECT_EQ(*Tables, (std::vector<std::string>{"t", "u"}));
    }
  };
  TMORVATStatementManager& statement = NewStatement();
  statement.PrepareStatement("START TRANSACTION WITH t, u");
  Execute(statement);
  EXPECT_TRUE(FDatabase->InTransaction());
  EXPECT_TRUE(FDatabase->RestrictedTransaction());
  kind = sqlCommit;
  statement.PrepareStatement("COMMIT");
  Execute(statement);
  EXPECT_FALSE(FDatabase->InTransaction());
  Engine().OnTransactionTrigger = nullptr;
  EXPECT_EQ(triggers, (std::vector<std::uint8_t>{0, 1}));
  // The server did the transaction's work: no request of the database's.
  EXPECT_EQ(Sent(), (Codes{REQUEST_CREATESTMT, REQUEST_PREPARESTMT, REQUEST_EXECUTESTMT,
                           REQUEST_PREPARESTMT, REQUEST_EXECUTESTMT}));
}

TEST_F(RemoteStatementTest, ARequestThatWentOutBeforeALostConnectionIsNotSentAgain) {
  // Each request of a statement changes something on the server.
  Start();
  FReplies[REQUEST_PREPARESTMT] = [](TScriptedConnection& C) { ReplyPrepared(C, sqlInsert); };
  TMORVATStatementManager& statement = NewStatement();
  statement.PrepareStatement("INSERT INTO t VALUES (1)");
  FDrop = {REQUEST_EXECUTESTMT};
  EXPECT_EQ(RaisedCode([&] { Execute(statement); }), ErrConnectionLost);
  Codes executes;
  for (const std::uint16_t code : FServer->Codes())
    if (code == REQUEST_EXECUTESTMT) executes.push_back(code);
  EXPECT_EQ(executes.size(), 1u);
  // The next request reconnects first and runs once.
  FReplies[REQUEST_EXECUTESTMT] = [](TScriptedConnection& C) { ReplyExecuted(C); };
  Execute(statement);
  EXPECT_EQ(statement.RowsAffected(), 2);
}

// ---------------------------------------------------------------------------
// A SELECT's result

constexpr std::int32_t ResultCursorID = 55;

// The prepare reply of a SELECT with a result table: no markers, the rights,
// the result cursor's identity, the table's description, its state and its
// index position (physical order).
void ReplyCannedSelect(TScriptedConnection& C) {
  C.Reply([](TMORVATMessageCodec& R) {
    PackKind(R, sqlSelect, /*Live=*/false);
    R.PackInteger(0);
    R.PackInteger(-1);
    R.PackInteger(ResultCursorID);
    R.PackString("t");
    R.PackBoolean(false);
    R.PackBoolean(true);
    R.PackBoolean(true);
    R.PackBoolean(false);
    PackDescription(R, false);
    PackState(R, 0, Hex({0, 0, 0, 0}), /*AtBOF=*/true);
    R.PackByte(255);
  });
}

// A record of the table: the header, then ID not null with Value.
TBytes Record(std::int32_t Value) {
  TBytes record(30, 0);
  record[25] = 1;
  for (int i = 0; i < 4; ++i)
    record[26 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(Value) >> (8 * i));
  return record;
}

std::int32_t ValueOf(const TBytes& Record) {
  std::int32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<std::int32_t>(Record[26 + i]) << (8 * i);
  return value;
}

TEST_F(RemoteStatementTest, ARunAgainShowsOnlyItsOwnRows) {
  Start();
  int run = 0;
  FReplies[REQUEST_PREPARESTMT] = ReplyCannedSelect;
  FReplies[REQUEST_EXECUTESTMT] = [&](TScriptedConnection& C) {
    ++run;
    ReplyExecuted(C, [](TMORVATMessageCodec& R) {
      R.PackInteger(-1);
      PackState(R, 0, Hex({0, 0, 0, 0}), /*AtBOF=*/true);
    });
  };
  // Ten rows of the run at once: run x 100 + 1 and on.
  FReplies[REQUEST_GETNEXTRECORD] = [&](TScriptedConnection& C) {
    C.Reply([&](TMORVATMessageCodec& R) {
      for (int i = 1; i <= 10; ++i) {
        R.PackInteger(0);
        PackState(R, i, Hex({i, 0, 0, 0}));
        const TBytes record = Record(run * 100 + i);
        R.Pack(record.data(), static_cast<std::uint32_t>(record.size()));
      }
    });
  };
  TMORVATStatementManager& statement = NewStatement();
  statement.PrepareStatement("SELECT * FROM t");
  TMORVATCursor* cursor = statement.ResultCursor();
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->RemoteID(), ResultCursorID);
  EXPECT_EQ(cursor->RecordSize(), 30);
  // The result's database is the client's alone.
  EXPECT_EQ(cursor->DatabaseManager().Name(), "Remote_Query");
  cursor->SetRecordsToRead(10);
  TBytes record(30);
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    TMORVATCursor* result = nullptr;
    std::string plan;
    statement.ExecuteStatement(result, {}, {}, false, plan);
    EXPECT_EQ(result, cursor);
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    EXPECT_EQ(ValueOf(record), pass * 100 + 1);
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    EXPECT_EQ(ValueOf(record), pass * 100 + 2);
  }
  Codes reads;
  for (const std::uint16_t code : Sent())
    if (code == REQUEST_GETNEXTRECORD) reads.push_back(code);
  EXPECT_EQ(reads.size(), 2u);
  // Freeing the statement closes its result here; the server's statement
  // owns the server's cursor and no request of a database or cursor goes.
  FStatement.reset();
  EXPECT_EQ(Sent().back(), REQUEST_FREESTMT);
  for (const std::uint16_t code : Sent()) {
    EXPECT_NE(code, REQUEST_CLOSECURSOR);
    EXPECT_NE(code, REQUEST_FREECURSOR);
    EXPECT_NE(code, REQUEST_CLOSEDATADIR);
  }
}

// ---------------------------------------------------------------------------
// Hostile replies

TEST_F(RemoteStatementTest, ABadPrepareReplyLeavesNothingBehind) {
  const TBytes marker = PackedMarker();
  struct TCase {
    const char* Name;
    std::function<void(TMORVATMessageCodec&)> Pack;
    TMORVATErrorCode Expected;
  };
  const TCase cases[] = {
      {"unknown kind", [](TMORVATMessageCodec& R) { PackKind(R, static_cast<TMORVATStatementType>(21)); },
       ErrInvalidRequest},
      {"negative count",
       [](TMORVATMessageCodec& R) {
         PackKind(R, sqlInsert);
         R.PackInteger(-1);
       },
       ErrInvalidRequest},
      {"count above 1024",
       [](TMORVATMessageCodec& R) {
         PackKind(R, sqlInsert);
         R.PackInteger(1025);
       },
       ErrInvalidRequest},
      {"negative marker size",
       [](TMORVATMessageCodec& R) {
         PackKind(R, sqlInsert);
         R.PackInteger(1);
         R.PackInteger(-4);
       },
       ErrInvalidRequest},
      // The first marker is read whole before the second runs past the reply.
      {"marker past the reply",
       [&](TMORVATMessageCodec& R) {
         PackKind(R, sqlInsert);
         R.PackInteger(2);
         R.PackInteger(static_cast<std::int32_t>(marker.size()));
         R.Pack(marker.data(), static_cast<std::uint32_t>(marker.size()));
         R.PackInteger(4096);
         R.Pack(marker.data(), static_cast<std::uint32_t>(marker.size()));
       },
       ErrUncompressing},
      {"marker size unlike its bytes",
       [&](TMORVATMessageCodec& R) {
         PackKind(R, sqlInsert);
         R.PackInteger(1);
         R.PackInteger(2);
         R.Pack(marker.data(), static_cast<std::uint32_t>(marker.size()));
       },
       ErrUncompressing},
      // The result's rights are an Integer, nothing else.
      {"rights of two bytes",
       [](TMORVATMessageCodec& R) {
         PackKind(R, sqlSelect, /*Live=*/false);
         R.PackInteger(0);
         R.PackWord(0xffff);
       },
       ErrUncompressing},
      {"no result after the rights",
       [](TMORVATMessageCodec& R) {
         PackKind(R, sqlSelect, /*Live=*/false);
         R.PackInteger(0);
         R.PackInteger(-1);
       },
       ErrUncompressing},
  };
  Start();
  const TCase* current = nullptr;
  FReplies[REQUEST_PREPARESTMT] = [&](TScriptedConnection& C) {
    if (current != nullptr)
      C.Reply(current->Pack);
    else
      ReplyPrepared(C, sqlInsert, 1);
  };
  TMORVATStatementManager& statement = NewStatement();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    current = &c;
    EXPECT_EQ(RaisedCode([&] { statement.PrepareStatement("INSERT INTO t VALUES (?)"); }),
              c.Expected);
    EXPECT_EQ(statement.ParametersCount(), 0);
    EXPECT_EQ(statement.ResultCursor(), nullptr);
    EXPECT_EQ(FManager->FindDatabase(2), nullptr);
    // A statement not prepared does not run.
    EXPECT_EQ(RaisedCode([&] { Execute(statement); }), ErrSQLExecution);
    // The next good reply is read as it comes.
    current = nullptr;
    statement.PrepareStatement("INSERT INTO t VALUES (?)");
    EXPECT_EQ(statement.ParametersCount(), 1);
    std::vector<TMORVATFieldDefinition> definitions;
    std::vector<std::uint8_t> buffer;
    std::uint16_t blobCount = 0;
    std::vector<TMORVATBlobHolder*> blobs;
    EXPECT_EQ(statement.GetStatementParameters(definitions, buffer, blobCount, blobs), 1);
    EXPECT_EQ(definitions[0].DataType, dtInteger);
  }
}

}  // namespace
}  // namespace morvat::remote_statement_test
