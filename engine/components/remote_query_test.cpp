// Query components of a remote session against the database server that an
// engine of type server runs in the process, over TCP on 127.0.0.1, side by
// side with a local session on a folder of its own: one script run both
// ways must give the same rows, rows affected and parameter types.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/base/field_definition.h"
#include "engine/components/components_test_fixture.h"
#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/components/query_component.h"
#include "engine/components/session_component.h"
#include "engine/components/test_server_engine.h"
#include "engine/cursor/cursor.h"
#include "engine/expr/expr_token.h"
#include "engine/expr/expr_tree.h"
#include "engine/remote/message_codec.h"
#include "engine/remote/remote_session_client.h"
#include "engine/remote/remote_test_fixture.h"
#include "engine/server/server_configuration.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/session_manager.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/strings.h"
#include "platform/rtl/unicode_text.h"
#include "testing/remote/loopback_proxy.h"
#include "testing/remote/raw_frame_client.h"
#include "testing/remote/scripted_server.h"

namespace morvat::remote_query_test {
namespace {

using mtest::U;
using remote_test::RaisedBy;
using remote_test::TRaised;

// Keeps two databases side by side: "Data" on the local folder in the default session, and "Egen"
// in the session "Fjern", which reaches the server's "Kunder" on the remote folder. The folders
// are separate, so one script can create the same tables on both sides. Tests choose the side
// through NewQuery and may call Connect again for another user or a proxy.
class RemoteQueryTest : public mtest::ComponentsTest {
 protected:
  void SetUp() override {
    mtest::ComponentsTest::SetUp();
    std::filesystem::create_directories(Dir() + "/remote");
    std::filesystem::create_directories(Dir() + "/local");
    FPort = mtest::StartTestServer(Dir() + "/remote");
    FLocal = std::make_unique<TMORVATDatabase>(nullptr);
    FLocal->SetDatabaseName(u"Data");
    FLocal->SetDirectory(U(Dir() + "/local"));
    FLocal->Open();
    Connect("Admin", "KeqWorp");
  }
  // The remote session and its database "Egen" on the server's "Kunder",
  // logged in as the user, through FProxy when there is one; the queries
  // of an earlier session go first.
  void Connect(std::string_view User, std::string_view Password) {
    // Queries find their database by name and the database its session, so they are taken down in
    // that order and built in the reverse one. References that NewQuery gave out earlier are dead
    // after this.
    FQueries.clear();
    FRemote.reset();
    FSession.reset();
    FSession = std::make_unique<TMORVATSession>(nullptr);
    FSession->SetSessionName(u"Fjern");
    FSession->SetSessionType(stRemote);
    FSession->SetRemoteAddress(u"127.0.0.1");
    // The port is read at connect time. A test that wants the proxy creates FProxy and then calls
    // Connect again, as SetUp has already connected directly.
    FSession->SetRemotePort(FProxy != nullptr ? FProxy->Port() : FPort);
    FSession->SetRemoteUser(U(User));
    FSession->SetRemotePassword(U(Password));
    FSession->SetRemotePing(false);
    FSession->SetActive(true);
    FRemote = std::make_unique<TMORVATDatabase>(nullptr);
    FRemote->SetSessionName(u"Fjern");
    // The client's queries say "Egen"; the server's messages, plans and rights say "Kunder".
    // Comparisons with local texts have to allow for this.
    FRemote->SetDatabaseName(u"Egen");
    FRemote->SetRemoteDatabase(u"Kunder");
    FRemote->Open();
  }
  // The remote session of the user "clerk", the only user of "Kunder", with
  // the rights (configuration bits) there.
  void ConnectAsClerk(std::uint32_t Rights) {
    TMORVATEngineManager& engine = GetEngineManager();
    engine.AddServerUser("clerk", "pw", "", /*IsAdministrator=*/false, 10);
    // The entry for "*" goes, so that the rights given to "clerk" are the ones that decide. The
    // engine manager runs in this process and is called directly, so no administrator's session is
    // needed.
    engine.DeleteServerDatabaseUser("Kunder", "*");
    engine.AddServerDatabaseUser("Kunder", "clerk", Rights);
    Connect("clerk", "pw");
  }
  // Clients go before the engine they talk to, and the proxy goes after both, since a session may
  // be connected through it until its end.
  void TearDown() override {
    FQueries.clear();
    FRemote.reset();
    FSession.reset();
    FLocal.reset();
    GetDefaultEngine()->SetActive(false);
    FProxy.reset();
    mtest::ComponentsTest::TearDown();
  }

  // The fixture owns the query. The vector holds pointers, so a returned reference stays valid
  // while more queries are added, but not past FQueries.clear(). A local query gets no session
  // name and so uses the default session.
  TMORVATQuery& NewQuery(bool IsRemote, std::u16string_view Script) {
    FQueries.push_back(std::make_unique<TMORVATQuery>(nullptr));
    TMORVATQuery& query = *FQueries.back();
    if (IsRemote) query.SetSessionName(u"Fjern");
    query.SetDatabaseName(IsRemote ? u"Egen" : u"Data");
    rtl::TWideStringList lines;
    lines.SetText(Script);
    query.SetSQL(lines);
    return query;
  }
  // Every field of every row as text, from the first row.
  static std::vector<std::u16string> Rows(TMORVATQuery& Query) {
    std::vector<std::u16string> rows;
    for (Query.First(); !Query.Eof(); Query.Next()) {
      std::u16string row;
      for (int i = 0; i < Query.FieldCount(); ++i) {
        const dataset::TField* field = Query.Fields()[i];
        row += field->IsNull() ? u"<null>" : field->AsString();
        row += u"|";
      }
      rows.push_back(row);
    }
    return rows;
  }
  TMORVATSessionManager& RemoteManager() { return *FSession->Handle(); }

  std::uint16_t FPort = 0;
  std::unique_ptr<mtest::TLoopbackProxy> FProxy;
  std::unique_ptr<TMORVATDatabase> FLocal;
  std::unique_ptr<TMORVATSession> FSession;
  std::unique_ptr<TMORVATDatabase> FRemote;
  // Prepared queries keep their tables open, so tests clear this list before statements that need
  // a table to themselves.
  std::vector<std::unique_ptr<TMORVATQuery>> FQueries;
};

// What a run of the script shows.
struct TScriptResult {
  std::vector<std::vector<dataset::TFieldType>> ParamTypes;
  // One entry per run, in script order: two CREATEs, three parameterised INSERTs, three plain
  // ones, the grouped SELECT, the UPDATE, the DELETE and the last SELECT make twelve.
  std::vector<std::int32_t> RowsAffected;
  std::vector<std::vector<std::u16string>> Rows;
  std::vector<std::u16string> TableNames;
  bool operator==(const TScriptResult&) const = default;
};

TEST_F(RemoteQueryTest, AScriptGivesTheSameRowsRemoteAndLocal) {
  const auto run = [this](bool IsRemote) {
    TScriptResult result;
    // Runs a statement and notes its outcome at once. ExecSQL leaves the result of a SELECT open,
    // so the returned query can be read and then closed by the caller.
    const auto exec = [&](std::u16string_view Script) {
      TMORVATQuery& query = NewQuery(IsRemote, Script);
      query.ExecSQL();
      result.RowsAffected.push_back(query.RowsAffected());
      result.TableNames.push_back(query.TableName());
      return &query;
    };
    exec(u"CREATE TABLE t (a INTEGER, s VARCHAR(20), e VARCHAR(10), f CHAR(6), "
         u"n DECIMAL(20, 2), d DATE, tm TIME, ts TIMESTAMP, b BOOLEAN, si SMALLINT, "
         u"li LARGEINT, fl FLOAT, m MEMO, x BLOB)");
    exec(u"CREATE TABLE u (a INTEGER, g VARCHAR(10))");
    TMORVATQuery& insert = NewQuery(
        IsRemote,
        u"INSERT INTO t (a, s, e, f, n, d, tm, ts, b, si, li, fl, m, x) VALUES "
        u"(:a, :s, :e, :f, :n, :d, :tm, :ts, :b, :si, :li, :fl, :m, :x)");
    // The types are read between Prepare and the first assigned value, so what is compared is what
    // preparing the statement found out and not what the SetAs calls bring with them.
    insert.Prepare();
    std::vector<dataset::TFieldType> types;
    for (int i = 0; i < insert.ParamCount(); ++i)
      types.push_back(insert.Params().Item(i)->DataType());
    result.ParamTypes.push_back(types);
    for (int n = 1; n <= 3; ++n) {
      insert.ParamByName(u"a")->SetAsInteger(n);
      insert.ParamByName(u"s")->SetAsString(n == 2 ? u"" : u"Kunde " + U(std::to_string(n)));
      // A blank string arrives NULL; a fixed-length one keeps its blanks.
      insert.ParamByName(u"e")->SetAsString(u"   ");
      insert.ParamByName(u"f")->SetAsString(u"  ab  ");
      // The value is scaled by 10,000, so n = 1 is 1.2345 and n = 2 is 2.4690. The column keeps
      // two decimals and cuts the rest: 1.23 and 2.46, whose sum is the 3.69 expected for group x
      // below.
      insert.ParamByName(u"n")->SetAsBCD(12345 * n);
      insert.ParamByName(u"d")->SetAsDate(rtl::EncodeDate(2024, 2, n));
      insert.ParamByName(u"tm")->SetAsTime(rtl::EncodeTime(10, n, 30, 0));
      insert.ParamByName(u"ts")->SetAsDateTime(rtl::EncodeDate(2024, 3, n) +
                                               rtl::EncodeTime(8, 0, n, 0));
      insert.ParamByName(u"b")->SetAsBoolean(n % 2 == 0);
      insert.ParamByName(u"si")->SetAsSmallInt(-n);
      // 2 to the power of 33, 34 and 35: none fits in 32 bits, so a shortened value would not
      // match.
      insert.ParamByName(u"li")->SetAsLargeInt(std::int64_t{1} << (32 + n));
      insert.ParamByName(u"fl")->SetAsFloat(n / 4.0);
      insert.ParamByName(u"m")->SetAsMemo(u"memo " + U(std::to_string(n)));
      // The length 3 is needed because the first byte is zero; without it the string would end
      // there. With the digit the BLOB is 4 bytes.
      insert.ParamByName(u"x")->SetAsBlob(std::string("\x00\x01\x02", 3) + std::to_string(n));
      insert.ExecSQL();
      result.RowsAffected.push_back(insert.RowsAffected());
    }
    exec(u"INSERT INTO u (a, g) VALUES (1, 'x')");
    exec(u"INSERT INTO u (a, g) VALUES (2, 'x')");
    exec(u"INSERT INTO u (a, g) VALUES (3, 'y')");
    TMORVATQuery* grouped =
        exec(u"SELECT u.g, COUNT(*) AS c, SUM(t.n) AS total FROM t INNER JOIN u ON t.a = u.a "
             u"GROUP BY u.g ORDER BY u.g");
    result.Rows.push_back(Rows(*grouped));
    grouped->Close();
    // Rows 2 and 3 are changed and row 3 is then deleted, which leaves row 1 as inserted and row 2
    // with 'rettet' for the final comparison.
    exec(u"UPDATE t SET s = 'rettet' WHERE a > 1");
    exec(u"DELETE FROM t WHERE a = 3");
    TMORVATQuery* all = exec(u"SELECT * FROM t ORDER BY a");
    result.Rows.push_back(Rows(*all));
    all->Close();
    return result;
  };
  const TScriptResult remote = run(true);
  const TScriptResult local = run(false);
  EXPECT_EQ(remote.ParamTypes, local.ParamTypes);
  EXPECT_EQ(remote.RowsAffected, local.RowsAffected);
  EXPECT_EQ(remote.TableNames, local.TableNames);
  // Guards the indexing below, and keeps two equally empty results from passing as equal.
  ASSERT_EQ(remote.Rows.size(), 2u);
  EXPECT_EQ(remote.Rows, local.Rows);
  // The runs did their work: two groups, two rows left, a blank string
  // NULL, the leading blanks of a fixed-length one kept.
  EXPECT_EQ(remote.Rows[0].size(), 2u);
  ASSERT_EQ(remote.Rows[1].size(), 2u);
  EXPECT_EQ(remote.Rows[0][0], u"x|2|3.69|");
  EXPECT_NE(remote.Rows[1][0].find(u"|Kunde 1|<null>|  ab|"), std::u16string::npos)
      << rtl::WideToAnsi(remote.Rows[1][0]);
}

// Rows read ahead in one run must not leak into the next. Of 30 rows 25 have k = 1 and 5 have k =
// 2, so the second run must give 26 to 30 alone; a kept buffer would show values such as 3 or 4
// first.
TEST_F(RemoteQueryTest, APreparedSelectRunAgainShowsOnlyTheNewRunsRows) {
  NewQuery(true, u"CREATE TABLE t (a INTEGER, k INTEGER)").ExecSQL();
  TMORVATQuery& insert = NewQuery(true, u"INSERT INTO t (a, k) VALUES (:a, :k)");
  for (int n = 1; n <= 30; ++n) {
    insert.ParamByName(u"a")->SetAsInteger(n);
    insert.ParamByName(u"k")->SetAsInteger(n <= 25 ? 1 : 2);
    insert.ExecSQL();
  }
  TMORVATQuery& select = NewQuery(true, u"SELECT a FROM t WHERE k = :k ORDER BY a");
  // Fewer than the 25 matching rows, so the first run is closed with rows buffered on the client
  // and others still on the server.
  select.SetRemoteReadSize(10);
  select.ParamByName(u"k")->SetAsInteger(1);
  select.Open();
  // Part of the first run's rows read, more read ahead.
  select.First();
  select.Next();
  EXPECT_EQ(select.FieldByName(u"a")->AsInteger(), 2);
  select.Close();
  select.ParamByName(u"k")->SetAsInteger(2);
  select.Open();
  std::vector<std::int32_t> rows;
  for (select.First(); !select.Eof(); select.Next())
    rows.push_back(select.FieldByName(u"a")->AsInteger());
  EXPECT_EQ(rows, (std::vector<std::int32_t>{26, 27, 28, 29, 30}));
}

TEST_F(RemoteQueryTest, ALiveResultIsEditedInItsTable) {
  NewQuery(true, u"CREATE TABLE t (a INTEGER, s VARCHAR(10))").ExecSQL();
  NewQuery(true, u"INSERT INTO t (a, s) VALUES (1, 'en')").ExecSQL();
  NewQuery(true, u"INSERT INTO t (a, s) VALUES (2, 'to')").ExecSQL();
  TMORVATQuery& live = NewQuery(true, u"SELECT * FROM t WHERE a = 1");
  // Has to be set before Open, as it decides whether the result is the table itself or a copy of
  // its rows.
  live.SetRequestLive(true);
  live.Open();
  EXPECT_TRUE(live.ResultIsLive());
  EXPECT_EQ(live.RecordCount(), 1);
  live.Edit();
  live.FieldByName(u"s")->SetAsString(u"rettet");
  live.Post();
  live.Close();
  // A second query reads the table afresh, so the edit is seen in the stored row and not just in
  // the buffer of the live result.
  TMORVATQuery& all = NewQuery(true, u"SELECT a, s FROM t ORDER BY a");
  all.Open();
  std::vector<std::u16string> texts;
  for (all.First(); !all.Eof(); all.Next())
    texts.push_back(all.FieldByName(u"s")->AsString());
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"rettet", u"to"}));
  // A live result of some columns takes the server's field mapping.
  TMORVATQuery& some = NewQuery(true, u"SELECT s FROM t WHERE a = 2");
  some.SetRequestLive(true);
  some.Open();
  EXPECT_TRUE(some.ResultIsLive());
  // "s" is the second column of t but the only one of this result, so field 1 here has to lead to
  // field 2 of the table.
  ASSERT_EQ(some.Fields().Count(), 1);
  EXPECT_EQ(some.FieldByName(u"s")->AsString(), u"to");
}

TEST_F(RemoteQueryTest, AfterALostConnectionTheNextRunReconnectsAndRunsOnce) {
  NewQuery(true, u"CREATE TABLE t (a INTEGER)").ExecSQL();
  TMORVATQuery& insert = NewQuery(true, u"INSERT INTO t (a) VALUES (:a)");
  insert.ParamByName(u"a")->SetAsInteger(1);
  insert.ExecSQL();
  auto& client = static_cast<TMORVATRemoteSessionClient&>(*RemoteManager().RemoteSession());
  // The connection goes between two runs, with no request under way, so the client may reconnect
  // and send the next INSERT without danger of storing a row twice. The cast holds because the
  // session is of type stRemote.
  client.ChaosDisconnect();
  insert.ParamByName(u"a")->SetAsInteger(2);
  insert.ExecSQL();
  EXPECT_EQ(insert.RowsAffected(), 1);
  TMORVATQuery& select = NewQuery(true, u"SELECT a FROM t ORDER BY a");
  select.Open();
  std::vector<std::int32_t> rows;
  for (select.First(); !select.Eof(); select.Next())
    rows.push_back(select.FieldByName(u"a")->AsInteger());
  // A lost second run would give 1 alone, and one sent twice would give 1, 2, 2.
  EXPECT_EQ(rows, (std::vector<std::int32_t>{1, 2}));
}

// A prepared SELECT whose connection was lost runs again on the new one:
// its statement and its result are the server's still.
TEST_F(RemoteQueryTest, APreparedSelectRunsAgainAfterALostConnection) {
  NewQuery(true, u"CREATE TABLE t (a INTEGER)").ExecSQL();
  for (int n = 1; n <= 30; ++n)
    NewQuery(true, u"INSERT INTO t (a) VALUES (" + U(std::to_string(n)) + u")").ExecSQL();
  TMORVATQuery& select = NewQuery(true, u"SELECT a FROM t WHERE a > :a ORDER BY a");
  select.SetRemoteReadSize(10);
  select.ParamByName(u"a")->SetAsInteger(20);
  select.Open();
  // Open already stands on the first row, and a > 20 makes that 21. This shows that the first run
  // worked before the connection is dropped.
  EXPECT_EQ(select.FieldByName(u"a")->AsInteger(), 21);
  select.Close();
  auto& client = static_cast<TMORVATRemoteSessionClient&>(*RemoteManager().RemoteSession());
  client.ChaosDisconnect();
  // The new value must reach the statement over the new connection: 27 gives three rows, while the
  // old 20 would give ten.
  select.ParamByName(u"a")->SetAsInteger(27);
  select.Open();
  std::vector<std::int32_t> rows;
  for (select.First(); !select.Eof(); select.Next())
    rows.push_back(select.FieldByName(u"a")->AsInteger());
  EXPECT_EQ(rows, (std::vector<std::int32_t>{28, 29, 30}));
}

// A marker's definition as GetStatementParameters gives it.
struct TMarker {
  std::string Name;
  int DataType;
  int SubType;
  int DataSize;
  int DataDecimals;
  int Offset;
  bool operator==(const TMarker&) const = default;
};

// The definitions of the markers of a prepared statement describe them as
// locally, and every slot holds a value of its type, also that of a marker
// that takes its type from the column it is compared with: the caller fills
// the slots and runs the statement with them.
TEST_F(RemoteQueryTest, MarkersAreDescribedAsLocallyWithRoomForTheirValues) {
  const char* const statements[] = {
      "INSERT INTO t (a, s, n, m, d) VALUES (?, ?, ?, ?, ?)",
      "SELECT * FROM t WHERE a = ? AND s > ?",
      "UPDATE t SET a = ? + 1, s = UPPER(?) WHERE b = ?",
      "DELETE FROM t WHERE a IN (?, ?)",
      "SELECT a FROM t WHERE n BETWEEN ? AND ? OR d = ?",
  };
  // Copies the parts to be compared out of the engine's definitions. The buffer and the BLOB
  // holders are needed for the call but not looked at; the offsets in the definitions already tell
  // how the buffer is laid out.
  const auto markers = [](TMORVATStatementManager& Statement) {
    std::vector<TMORVATFieldDefinition> definitions;
    std::vector<std::uint8_t> buffer;
    std::uint16_t blobCount = 0;
    std::vector<TMORVATBlobHolder*> blobs;
    Statement.GetStatementParameters(definitions, buffer, blobCount, blobs);
    std::vector<TMarker> seen;
    for (const TMORVATFieldDefinition& d : definitions)
      seen.push_back({d.FieldName.Str(), d.DataType, d.SubType, d.DataSize, d.DataDecimals,
                      d.Offset});
    return seen;
  };
  for (const bool isRemote : {true, false}) {
    NewQuery(isRemote, u"CREATE TABLE t (a INTEGER, s VARCHAR(20), n DECIMAL(20, 2), m MEMO, "
                       u"d DATE, b BOOLEAN)")
        .ExecSQL();
    for (int n = 1; n <= 3; ++n)
      NewQuery(isRemote, u"INSERT INTO t (a, s) VALUES (" + U(std::to_string(n)) + u", 'x')")
          .ExecSQL();
  }
  // Works on the statement managers themselves, below the query component, because the slots and
  // their offsets are what is tested. Both are locals and so are gone before TearDown closes the
  // databases they refer to.
  TMORVATStatementManager remote(*FRemote->Handle());
  TMORVATStatementManager local(*FLocal->Handle());
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    remote.PrepareStatement(sql);
    local.PrepareStatement(sql);
    const std::vector<TMarker> seen = markers(remote);
    EXPECT_EQ(seen, markers(local));
    for (const TMarker& m : seen) {
      const auto type = static_cast<TMORVATDataType>(m.DataType);
      // Strings and BLOBs are left out here. The other types have one fixed size, and a marker
      // must have it even where its type comes from the column beside it, or there would be no
      // room for the value.
      if (type != dtString && type != dtBlob) {
        EXPECT_EQ(m.DataSize, GetExprDataSize(type, static_cast<TMORVATSubType>(m.SubType)))
            << m.Name;
      }
    }
  }
  // "a = ?" filled in where the definitions say, both ways.
  for (TMORVATStatementManager* statement : {&remote, &local}) {
    statement->PrepareStatement("SELECT a FROM t WHERE a = ?");
    std::vector<TMORVATFieldDefinition> definitions;
    std::vector<std::uint8_t> buffer;
    std::uint16_t blobCount = 0;
    std::vector<TMORVATBlobHolder*> blobs;
    ASSERT_EQ(statement->GetStatementParameters(definitions, buffer, blobCount, blobs), 1);
    ASSERT_EQ(definitions[0].DataType, dtInteger);
    ASSERT_EQ(definitions[0].DataSize, 4);
    // One not-null byte and four bytes for the integer.
    ASSERT_EQ(buffer.size(), 5u);
    // The slot starts with the not-null byte, so the value goes one byte further on: at offset 0
    // the buffer becomes 01 02 00 00 00. Of the rows 1, 2 and 3 exactly one matches.
    buffer[definitions[0].Offset] = 1;
    StoreLE<std::int32_t>(buffer.data() + definitions[0].Offset + 1, 2);
    TMORVATCursor* result = nullptr;
    std::string plan;
    statement->ExecuteStatement(result, definitions, buffer, false, plan);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->RecordCount(), 1);
  }
}

// The database's name in a text put as "<db>", so that a local and a
// remote text compare.
std::string WithoutDatabaseName(std::string Text, std::string_view Name) {
  // The search goes on at the place just replaced, so Name must not be empty or a part of "<db>";
  // it would be found there again without end. The names used here, "Kunder", "Data" and a
  // folder's path, meet this.
  for (std::size_t at = Text.find(Name); at != std::string::npos; at = Text.find(Name, at))
    Text.replace(at, Name.size(), "<db>");
  return Text;
}

// Failures of a script arrive as locally: the same code and text, lines
// and columns counted from the script; OnQueryError's actions go on with
// the next statement, end the run or run the failed statement again.
TEST_F(RemoteQueryTest, FailuresAndTheirHandlerAreTheLocalOnes) {
  struct TRun {
    std::vector<TRaised> Raised;
    std::vector<std::string> Handled;
    std::vector<std::vector<std::u16string>> Rows;
  };
  const auto run = [this](bool IsRemote) {
    TRun result;
    // Local messages name the database by its folder, remote ones by its name on the server. Both
    // are put as "<db>" before they are compared.
    const std::string database = IsRemote ? "Kunder" : Dir() + "/local";
    const auto raised = [&](std::u16string_view Script) {
      TRaised r = RaisedBy([&] { NewQuery(IsRemote, Script).ExecSQL(); });
      r.Message = WithoutDatabaseName(r.Message, database);
      result.Raised.push_back(r);
    };
    NewQuery(IsRemote, u"CREATE TABLE t (a INTEGER)").ExecSQL();
    raised(u"UPDATE t SET a = 1;\nSELECT a FROM");
    raised(u"COMMIT");
    raised(u"SELECT * FROM nowhere");
    // Each action of the handler over the same script.
    for (const TAbortAction action : {aaContinue, aaAbort, aaRetry}) {
      // Empties t, so the rows of each action stand alone: 1 and 3 when the run continues, 1 when
      // it is aborted, 1 and 3 after the retry, whose own row goes into u.
      NewQuery(IsRemote, u"DELETE FROM t").ExecSQL();
      TMORVATQuery& script =
          NewQuery(IsRemote, u"INSERT INTO t (a) VALUES (1);\nINSERT INTO u (a) VALUES (2);\n"
                             u"INSERT INTO t (a) VALUES (3)");
      // Called in the middle of the script's run. With aaRetry it runs another statement on the
      // same session before it answers, so the client has to be able to send a request while the
      // script is waiting for the handler.
      script.OnQueryError = [&, action](dataset::TObject*, std::exception& E,
                                        TAbortAction& Action) {
        result.Handled.push_back(WithoutDatabaseName(E.what(), database));
        Action = action;
        // The retry finds the table made meanwhile.
        if (action == aaRetry) NewQuery(IsRemote, u"CREATE TABLE u (a INTEGER)").ExecSQL();
      };
      script.ExecSQL();
      TMORVATQuery& rows = NewQuery(IsRemote, u"SELECT a FROM t ORDER BY a");
      rows.Open();
      result.Rows.push_back(Rows(rows));
    }
    return result;
  };
  const TRun remote = run(true);
  const TRun local = run(false);
  EXPECT_EQ(remote.Raised, local.Raised);
  EXPECT_EQ(remote.Handled, local.Handled);
  EXPECT_EQ(remote.Rows, local.Rows);
  ASSERT_EQ(remote.Raised.size(), 3u);
  EXPECT_EQ(remote.Raised[0].Code, ErrSQLParse);
  EXPECT_NE(remote.Raised[0].Message.find("SQL parsing error - Missing table name in SELECT SQL "
                                          "statement at line 3, column 1"),
            std::string::npos)
      << remote.Raised[0].Message;
  EXPECT_EQ(remote.Raised[1].Code, ErrSQLExecution);
  EXPECT_NE(remote.Raised[1].Message.find(
                "SQL execution error - No transaction in progress for <db> database"),
            std::string::npos)
      << remote.Raised[1].Message;
  // One call per action. The retried INSERT succeeds the second time, so the handler is not asked
  // again.
  EXPECT_EQ(remote.Handled.size(), 3u);
  EXPECT_EQ(remote.Rows, (std::vector<std::vector<std::u16string>>{
                             {u"1|", u"3|"}, {u"1|"}, {u"1|", u"3|"}}));
}

// The plan of a run, as lines, without the times the runs took.
std::vector<std::string> PlanOf(TMORVATQuery& Query, std::string_view DatabaseName) {
  std::vector<std::string> lines;
  for (int i = 0; i < Query.Plan().Count(); ++i) {
    std::string line = rtl::WideToAnsi(Query.Plan().Strings(i));
    // Timing lines differ from run to run and are dropped whole; the remaining lines must match
    // exactly.
    if (line.find(" seconds") != std::string::npos) continue;
    lines.push_back(WithoutDatabaseName(line, DatabaseName));
  }
  return lines;
}

TEST_F(RemoteQueryTest, PlansAreTheLocalOnes) {
  const std::u16string_view statements[] = {
      u"SELECT t.a, u.g FROM t INNER JOIN u ON t.a = u.a WHERE t.a > 1 ORDER BY u.g",
      u"UPDATE t SET a = a + 10 WHERE a IN (SELECT a FROM u WHERE g = 'x')",
      u"SELECT g, COUNT(*) FROM u GROUP BY g",
  };
  // Indexed by isRemote: plans[1] holds the remote plans and plans[0] the local ones.
  std::vector<std::vector<std::string>> plans[2];
  for (const bool isRemote : {true, false}) {
    for (const auto script :
         {u"CREATE TABLE t (a INTEGER)", u"CREATE TABLE u (a INTEGER, g VARCHAR(5))",
          u"CREATE INDEX ua ON u (a)", u"INSERT INTO t (a) VALUES (1)",
          u"INSERT INTO t (a) VALUES (2)", u"INSERT INTO u (a, g) VALUES (2, 'x')"})
      NewQuery(isRemote, script).ExecSQL();
    // The same order on both sides keeps the data the same for each plan: the UPDATE turns a = 2
    // into 12, as 2 is the value that u lists with 'x'.
    for (const std::u16string_view sql : statements) {
      TMORVATQuery& query = NewQuery(isRemote, sql);
      query.SetGeneratePlan(true);
      query.ExecSQL();
      plans[isRemote].push_back(PlanOf(query, isRemote ? "Kunder" : "Data"));
    }
  }
  EXPECT_EQ(plans[true], plans[false]);
  // Two empty plans would be equal too; this asks that the remote ones have real content, and
  // equality carries it over to the local ones.
  for (const std::vector<std::string>& plan : plans[true])
    EXPECT_GT(plan.size(), 3u);
  // No plan unless asked.
  TMORVATQuery& plain = NewQuery(true, statements[2]);
  plain.ExecSQL();
  EXPECT_EQ(plain.Plan().Count(), 0);
}

// The events of a run, one line each: its kind and what it carried.
TEST_F(RemoteQueryTest, EventsOfEachKindReachTheQueryAsLocally) {
  const auto run = [this](bool IsRemote) {
    std::vector<std::string> events;
    for (const auto script : {u"CREATE TABLE t (a INTEGER, s VARCHAR(20))",
                              u"CREATE TABLE k (a INTEGER)"})
      NewQuery(IsRemote, script).ExecSQL();
    for (int n = 1; n <= 200; ++n)
      NewQuery(IsRemote, u"INSERT INTO t (a, s) VALUES (" + U(std::to_string(n)) +
                             u", 'tekst " + U(std::to_string(n)) + u"')")
          .ExecSQL();
    // Prepared statements hold their tables open; maintenance wants them alone.
    FQueries.clear();
    // Builds lines such as "alter 50" in the order in which the events arrive, so comparing the
    // lists compares their order as well. The kinds are counted by these first words further down.
    const auto note = [&](std::string Kind, auto Value) {
      events.push_back(Kind + " " + Value);
    };
    // DELETE: abort-progress only; the first call aborts it.
    TMORVATQuery& remove = NewQuery(IsRemote, u"DELETE FROM t WHERE a > 100");
    remove.OnQueryProgress = [&](dataset::TObject*, std::uint16_t Percent, bool& Abort) {
      note("query", std::to_string(Percent));
      // Set on the first call, and a single "query" line is expected below: after the abort no
      // further progress may come. 100 rows match the condition, among them the one looked up at
      // the end.
      Abort = true;
    };
    remove.OnAlterProgress() = [&](dataset::TObject*, std::uint16_t) { note("alter", ""); };
    remove.ExecSQL();
    FQueries.clear();
    // ALTER TABLE that loses data: progress and the question, answered
    // no, which leaves the table as it was.
    TMORVATQuery& alter = NewQuery(IsRemote, u"ALTER TABLE t DROP s");
    alter.OnAlterProgress() = [&](dataset::TObject*, std::uint16_t Percent) {
      note("alter", std::to_string(Percent));
    };
    // Answering no makes the ALTER fail, so the run is wrapped in RaisedBy and its error code
    // joins the list. It is then compared between the two sides like an event.
    alter.OnDataLost() = [&](dataset::TObject*, TDataLossCause Cause, const std::u16string& Context,
                             bool& Continue, bool&) {
      note("lost", std::to_string(Cause) + " " + rtl::WideToAnsi(Context));
      Continue = false;
    };
    TRaised refused = RaisedBy([&] { alter.ExecSQL(); });
    note("refused", std::to_string(refused.Code));
    FQueries.clear();
    // VERIFY and REPAIR: stepped progress and log lines.
    for (const auto script : {u"VERIFY TABLE t", u"REPAIR TABLE t"}) {
      TMORVATQuery& maintain = NewQuery(IsRemote, script);
      const auto stepped = [&](dataset::TObject*, const std::u16string& Step,
                               std::uint16_t Percent) {
        note("step", rtl::WideToAnsi(Step) + " " + std::to_string(Percent));
      };
      // A line without the time it names.
      const auto log = [&](dataset::TObject*, const std::u16string& Line) {
        const std::string line = rtl::WideToAnsi(Line);
        // A line without " at " is kept whole, since find gives npos and substr then takes
        // everything.
        note("log", line.substr(0, line.find(" at ")));
      };
      // Both statements get the handlers of both kinds. Should an event arrive as the wrong kind
      // it is still noted, and the texts of the steps and lines show which statement it came from.
      maintain.OnVerifyProgress() = stepped;
      maintain.OnVerifyLog() = log;
      maintain.OnRepairProgress() = stepped;
      maintain.OnRepairLog() = log;
      maintain.ExecSQL();
      FQueries.clear();
    }
    // Answers two questions at once: row 150 lies in the range of the aborted DELETE, and the
    // condition needs column s, which the refused ALTER would have dropped. "rows 1" shows that
    // both are still there.
    TMORVATQuery& count = NewQuery(IsRemote, u"SELECT COUNT(*) AS c FROM t WHERE s = 'tekst 150'");
    count.Open();
    note("rows", std::to_string(count.FieldByName(u"c")->AsInteger()));
    return events;
  };
  const std::vector<std::string> remote = run(true);
  const std::vector<std::string> local = run(false);
  EXPECT_EQ(remote, local);
  // Counts the lines that start with the kind. The two lists were found equal before, so looking
  // at the remote one is enough; the counts make sure that it is not merely equal and empty.
  const auto kinds = [&](std::string_view Kind) {
    return std::count_if(remote.begin(), remote.end(),
                         [&](const std::string& e) { return e.rfind(Kind, 0) == 0; });
  };
  EXPECT_EQ(kinds("query"), 1);
  EXPECT_GT(kinds("alter"), 0);
  EXPECT_EQ(kinds("lost"), 1);
  EXPECT_GT(kinds("step"), 0);
  EXPECT_GT(kinds("log"), 0);
  // The aborted DELETE removed nothing, the refused ALTER nothing either.
  EXPECT_EQ(remote.back(), "rows 1");
}

// Each kind of statement needs its right of its user on the database: a
// query of a user without it gets the server's refusal, and nothing
// changes.
TEST_F(RemoteQueryTest, EachKindOfStatementNeedsItsRightOfTheUser) {
  for (const auto script : {u"CREATE TABLE t (a INTEGER, b INTEGER)",
                            u"INSERT INTO t (a, b) VALUES (1, 2)", u"CREATE INDEX i ON t (a)"}) {
    NewQuery(true, script).ExecSQL();
    // A prepared statement holds its table open.
    FQueries.clear();
  }
  TMORVATEngineManager& engine = GetEngineManager();
  // Done after the tables exist, because it also ends the administrator's session that created
  // them.
  ConnectAsClerk(AllDatabaseRights);
  const std::string refusal =
      "The user 'clerk' is not authorized to perform this operation with the database "
      "'Kunder' on the database server at '127.0.0.1'";
  // Missing is the one right taken away while the statement runs, and Code is the error expected
  // without it.
  struct TCase {
    std::u16string_view SQL;
    TDatabaseRight Missing;
    TMORVATErrorCode Code;
  };
  // The right follows from the effect and not from the verb: EMPTY TABLE needs the right to
  // delete, and SELECT INTO and CREATE INDEX the right to create. Without the right to read, the
  // database counts as not found at all, so that case has another code and its message is not
  // checked.
  const TCase cases[] = {
      {u"SELECT * FROM t", drRead, ErrDatabaseNotFound},
      {u"INSERT INTO t (a) VALUES (5)", drInsert, ErrNotAuthorized},
      {u"UPDATE t SET a = 5", drUpdate, ErrNotAuthorized},
      {u"DELETE FROM t", drDelete, ErrNotAuthorized},
      {u"EMPTY TABLE t", drDelete, ErrNotAuthorized},
      {u"CREATE TABLE n (a INTEGER)", drCreate, ErrNotAuthorized},
      {u"CREATE INDEX j ON t (b)", drCreate, ErrNotAuthorized},
      {u"SELECT * INTO k FROM t", drCreate, ErrNotAuthorized},
      {u"ALTER TABLE t ADD COLUMN z INTEGER", drAlter, ErrNotAuthorized},
      {u"DROP INDEX t.i", drDrop, ErrNotAuthorized},
      {u"DROP TABLE t", drDrop, ErrNotAuthorized},
      {u"RENAME TABLE t TO u", drRename, ErrNotAuthorized},
      {u"VERIFY TABLE t", drMaintain, ErrNotAuthorized},
      {u"OPTIMIZE TABLE t", drMaintain, ErrNotAuthorized},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.SQL));
    // TDatabaseRight is a bit's position, so 1u << Missing is its mask and ~ leaves the other
    // rights in place. The change is made while the clerk is connected and has to hold for the
    // very next statement.
    engine.ModifyServerDatabaseUser("Kunder", "clerk",
                                    AllDatabaseRights & ~(1u << c.Missing));
    const TRaised raised = RaisedBy([&] { NewQuery(true, c.SQL).ExecSQL(); });
    EXPECT_EQ(raised.Code, c.Code);
    if (c.Code == ErrNotAuthorized) {
      EXPECT_NE(raised.Message.find(refusal), std::string::npos) << raised.Message;
    }
    // Runs after refused statements too, so a query that still holds t open cannot be the reason
    // why a later DROP, RENAME or OPTIMIZE fails.
    FQueries.clear();
  }
  // A user who may only read gets a live result he cannot edit.
  engine.ModifyServerDatabaseUser("Kunder", "clerk", ConfigRightRead);
  TMORVATQuery& live = NewQuery(true, u"SELECT * FROM t WHERE a = 1");
  live.SetRequestLive(true);
  live.Open();
  EXPECT_TRUE(live.ResultIsLive());
  // Live and editable are two things: the result still works on the table itself, but without the
  // right to update the component must not offer an edit.
  EXPECT_FALSE(live.CanModify());
  FQueries.clear();
  // With every right the same statements run; nothing was done before.
  engine.ModifyServerDatabaseUser("Kunder", "clerk", AllDatabaseRights);
  TMORVATQuery& rows = NewQuery(true, u"SELECT a, b FROM t");
  rows.Open();
  // The one row is unchanged, which rules out a hidden effect of the INSERT, UPDATE, DELETE, EMPTY
  // and DROP above.
  EXPECT_EQ(Rows(rows), std::vector<std::u16string>{u"1|2|"});
  // The tables that CREATE TABLE, SELECT INTO and RENAME would have made.
  for (const char* file : {"n.dat", "k.dat", "u.dat"})
    EXPECT_FALSE(std::filesystem::exists(Dir() + "/remote/" + file)) << file;
  NewQuery(true, u"INSERT INTO t (a) VALUES (5)").ExecSQL();
}

// A remote result saved as a table of the statement's database or of
// another one, with progress; a name with a path names a table of the
// target database; the rights of the target are the user's.
TEST_F(RemoteQueryTest, SaveToTableMakesTheResultATableOfTheTarget) {
  for (const auto script : {u"CREATE TABLE t (a INTEGER, s VARCHAR(10))",
                            u"INSERT INTO t (a, s) VALUES (1, 'en')",
                            u"INSERT INTO t (a, s) VALUES (2, 'to')",
                            u"INSERT INTO t (a, s) VALUES (3, 'tre')"})
    NewQuery(true, script).ExecSQL();
  std::filesystem::create_directories(Dir() + "/other");
  // The target has its own folder and its own user entry; without the entry for "*" the save into
  // "Andet" would have no rights to go by.
  GetEngineManager().AddServerDatabase("Andet", "", Dir() + "/other");
  GetEngineManager().AddServerDatabaseUser("Andet", "*", AllDatabaseRights);
  // Takes rows 2 and 3 of three, so the copy must hold the result and not the whole table.
  TMORVATQuery& result = NewQuery(true, u"SELECT a, s FROM t WHERE a > 1 ORDER BY a");
  int progress = 0;
  result.OnSaveProgress = [&](dataset::TObject*, std::uint16_t) { ++progress; };
  result.Open();
  result.SaveToTable(u"Kunder", u"kopi");
  EXPECT_GT(progress, 0);
  // No name: the statement's own database.
  result.SaveToTable(u"", u"egen");
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/remote/egen.dat"));
  // The path is left off and "andet" is made in the folder of "Andet". Had "../" been followed,
  // the file would lie one folder up, which is the place checked for its absence.
  result.SaveToTable(u"Andet", u"../andet");
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/other/andet.dat"));
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/andet.dat"));
  TMORVATQuery& saved = NewQuery(true, u"SELECT a, s FROM kopi ORDER BY a");
  saved.Open();
  EXPECT_EQ(Rows(saved), (std::vector<std::u16string>{u"2|to|", u"3|tre|"}));
  FQueries.clear();

  TMORVATEngineManager& engine = GetEngineManager();
  // Logs in anew with every right but the one to create. The table "ny" does not exist yet, so
  // saving it needs just that right.
  ConnectAsClerk(AllDatabaseRights & ~(1u << drCreate));
  TMORVATQuery& refused = NewQuery(true, u"SELECT a FROM t");
  refused.Open();
  EXPECT_EQ(mtest::EngineErrorOf([&] { refused.SaveToTable(u"Kunder", u"ny"); }), ErrNotAuthorized);
  // Replacing a table drops it.
  engine.ModifyServerDatabaseUser("Kunder", "clerk", AllDatabaseRights & ~(1u << drDrop));
  // The clerk may now create but not drop. "kopi" exists from the first part of the test, so
  // saving under its name would replace it and is refused, while "ny" is new and can be saved
  // below.
  EXPECT_EQ(mtest::EngineErrorOf([&] { refused.SaveToTable(u"Kunder", u"kopi"); }), ErrNotAuthorized);
  // Checked before the permitted save creates the file; it shows that the first refusal left
  // nothing behind.
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/remote/ny.dat"));
  refused.SaveToTable(u"Kunder", u"ny");
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/remote/ny.dat"));
}

// An INSERT whose reply is lost went out whole: it is not sent again, the
// caller hears of the lost connection, the row is there once, and the next
// run reconnects.
TEST_F(RemoteQueryTest, AnInsertWhoseReplyIsLostIsStoredOnceAndReported) {
  // Connecting again moves the session from the direct port to the proxy, which can count requests
  // and cut the connection.
  FProxy = std::make_unique<mtest::TLoopbackProxy>(FPort);
  Connect("Admin", "KeqWorp");
  NewQuery(true, u"CREATE TABLE t (a INTEGER)").ExecSQL();
  TMORVATQuery& insert = NewQuery(true, u"INSERT INTO t (a) VALUES (:a)");
  insert.ParamByName(u"a")->SetAsInteger(1);
  // Done ahead of ClearCodes, so that preparing is over and the execute request is the one that
  // meets the broken connection.
  insert.Prepare();
  FProxy->ClearCodes();
  FProxy->DropAfter(REQUEST_EXECUTESTMT);
  // The client cannot know whether the server ran the statement, so it must report the loss
  // instead of trying again. That the server did run it shows in row 1 below.
  EXPECT_EQ(mtest::EngineErrorOf([&] { insert.ExecSQL(); }), ErrConnectionLost);
  EXPECT_TRUE(FProxy->Dropped());
  EXPECT_EQ(FProxy->CountOf(REQUEST_EXECUTESTMT), 1);
  insert.ParamByName(u"a")->SetAsInteger(2);
  insert.ExecSQL();
  TMORVATQuery& rows = NewQuery(true, u"SELECT a FROM t ORDER BY a");
  rows.Open();
  // 1 is there once although its run ended in an error. A second sending would give 1, 1, 2, and a
  // request lost on its way just 2.
  EXPECT_EQ(Rows(rows), (std::vector<std::u16string>{u"1|", u"2|"}));
}

// The transaction statements of a script: the client's database follows
// the server's transaction without a transaction request of its own, and
// rolled-back rows are gone.
TEST_F(RemoteQueryTest, TheDatabaseFollowsTheTransactionsOfTheScript) {
  FProxy = std::make_unique<mtest::TLoopbackProxy>(FPort);
  Connect("Admin", "KeqWorp");
  for (const auto script : {u"CREATE TABLE t (a INTEGER)", u"CREATE TABLE u (a INTEGER)"}) {
    NewQuery(true, script).ExecSQL();
    FQueries.clear();
  }
  // Requests made while connecting and creating the tables are forgotten; the counts at the end
  // cover the scripts alone.
  FProxy->ClearCodes();
  // The first transaction names its tables and is rolled back, the second covers the whole
  // database and is committed. InTransaction is asked on the client's database component, which no
  // call in this test has told about either.
  NewQuery(true, u"START TRANSACTION WITH t, u").ExecSQL();
  EXPECT_TRUE(FRemote->InTransaction());
  NewQuery(true, u"INSERT INTO t (a) VALUES (1)").ExecSQL();
  NewQuery(true, u"ROLLBACK").ExecSQL();
  EXPECT_FALSE(FRemote->InTransaction());
  NewQuery(true, u"START TRANSACTION").ExecSQL();
  EXPECT_TRUE(FRemote->InTransaction());
  NewQuery(true, u"INSERT INTO t (a) VALUES (2)").ExecSQL();
  NewQuery(true, u"COMMIT").ExecSQL();
  EXPECT_FALSE(FRemote->InTransaction());
  // Zero of each: the state seen above came with the execution of the scripts. A request of the
  // client's own would start or end the transaction a second time.
  for (const std::uint16_t code : {REQUEST_STARTTRANS, REQUEST_COMMITTRANS, REQUEST_ROLLBACKTRANS})
    EXPECT_EQ(FProxy->CountOf(code), 0) << code;
  TMORVATQuery& rows = NewQuery(true, u"SELECT a FROM t");
  rows.Open();
  EXPECT_EQ(Rows(rows), std::vector<std::u16string>{u"2|"});
}

// A query of a remote session against a scripted server of version 4.51,
// whose requests the test reads byte by byte.
class ScriptedQueryTest : public mtest::ComponentsTest {
 protected:
  // The server goes last, as closing the query, the database and the session may still send
  // requests that want a reply.
  void TearDown() override {
    FQuery.reset();
    FDatabase.reset();
    FSession.reset();
    FServer.reset();
    mtest::ComponentsTest::TearDown();
  }
  std::unique_ptr<mtest::TScriptedServer> FServer;
  std::unique_ptr<TMORVATSession> FSession;
  std::unique_ptr<TMORVATDatabase> FDatabase;
  std::unique_ptr<TMORVATQuery> FQuery;
};

// "INSERT INTO t (a) VALUES (:p)" with p an Integer 7: the execute request
// carries the statement, one definition named after the parameter, its
// slot, and the four flags.
TEST_F(ScriptedQueryTest, AnInsertsExecuteIsTheBytesOfItsParameters) {
  // Any number would do; what counts is that the client sends back the one it was given. Being a
  // constant below 256, it can stand as a single byte in the expected bytes.
  constexpr std::int32_t StatementID = 41;
  FServer = std::make_unique<mtest::TScriptedServer>([](mtest::TScriptedConnection& C) {
    C.Serve([](mtest::TScriptedConnection& C) {
      switch (C.Code()) {
        case REQUEST_OPENDATADIR:
          C.Reply([](TMORVATMessageCodec& R) {
            R.PackInteger(3);
            R.PackBoolean(false);
          });
          break;
        case REQUEST_CREATESTMT:
          C.Reply([](TMORVATMessageCodec& R) { R.PackInteger(StatementID); });
          break;
        case REQUEST_PREPARESTMT:
          C.Reply([](TMORVATMessageCodec& R) {
            R.PackByte(sqlInsert);
            R.PackBoolean(true);
            R.PackBoolean(false);
            R.PackBoolean(false);
            // One marker: an Integer constant.
            TMORVATExprTree marker(new TMORVATExprToken);
            // Built with the engine's own token and packed by its own routine, so the client
            // unpacks it as it would a real server's. The type and size set here come back in the
            // definition that the execute request carries.
            marker->SetTokenType(etCONST);
            marker->SetIsParameter(true);
            marker->SetDataType(dtInteger);
            marker->SetDataSize(4);
            std::vector<std::uint8_t> packed;
            PackExprTree(marker.get(), packed);
            // The number of markers, then the length and the bytes of the packed one, then the
            // table's name. The client reads these in sequence, so the order must be kept.
            R.PackInteger(1);
            R.PackInteger(static_cast<std::int32_t>(packed.size()));
            R.Pack(packed.data(), static_cast<std::uint32_t>(packed.size()));
            R.PackString("t");
          });
          break;
        case REQUEST_EXECUTESTMT:
          C.Reply([](TMORVATMessageCodec& R) {
            R.PackDouble(0);
            // The rows affected, which the query reports after the run.
            R.PackInteger(1);
          });
          break;
        default:
          // Requests that the test has no interest in get an empty reply, so the client does not
          // wait for one.
          C.Reply();
      }
      return true;
    });
  });
  FSession = std::make_unique<TMORVATSession>(nullptr);
  FSession->SetSessionName(u"Fjern");
  FSession->SetSessionType(stRemote);
  FSession->SetRemoteAddress(u"127.0.0.1");
  FSession->SetRemotePort(FServer->Port());
  FSession->SetRemoteUser(u"alice");
  FSession->SetRemotePassword(u"pw");
  FSession->SetRemotePing(false);
  FSession->SetActive(true);
  FDatabase = std::make_unique<TMORVATDatabase>(nullptr);
  FDatabase->SetSessionName(u"Fjern");
  FDatabase->SetDatabaseName(u"Egen");
  FDatabase->SetRemoteDatabase(u"testdb");
  FDatabase->Open();
  FQuery = std::make_unique<TMORVATQuery>(nullptr);
  FQuery->SetSessionName(u"Fjern");
  FQuery->SetDatabaseName(u"Egen");
  rtl::TWideStringList lines;
  lines.SetText(u"INSERT INTO t (a) VALUES (:p)");
  FQuery->SetSQL(lines);
  FQuery->ParamByName(u"p")->SetAsInteger(7);
  FQuery->ExecSQL();
  EXPECT_EQ(FQuery->RowsAffected(), 1);

  // The image of one field definition: byte 2 is the length of the name and byte 3 the name "p"
  // itself; 164 and 169 hold the type and the size of 4 that the marker was given. The other bytes
  // must be zero, so leftovers from memory would be noticed.
  std::vector<std::uint8_t> definition(768, 0);
  definition[0] = 0x01;
  definition[2] = 0x01;
  definition[3] = 'p';
  definition[164] = 0x06;
  definition[169] = 0x04;
  // A flag is a value of one byte, zero for false, behind its four-byte length.
  const mtest::TBytes flag = {0x01, 0x00, 0x00, 0x00, 0x00};
  // Each value follows its length in four little-endian bytes: 4 for the statement's number, 2 for
  // the count of definitions, 00 03 00 00 = 768 for the definition, and 5 for the slot, which is a
  // not-null byte and the integer 7.
  const mtest::TBytes golden = mtest::Concat({
      {0x04, 0x00, 0x00, 0x00, StatementID, 0x00, 0x00, 0x00},
      {0x02, 0x00, 0x00, 0x00, 0x01, 0x00},
      {0x00, 0x03, 0x00, 0x00},
      definition,
      {0x05, 0x00, 0x00, 0x00, 0x01, 0x07, 0x00, 0x00, 0x00},
      flag, flag, flag, flag,
  });
  // Without this count the loop would pass even if no execute request had come; exactly one also
  // rules out a second sending.
  int executes = 0;
  for (const mtest::TScriptedRequest& request : FServer->Requests()) {
    if (request.Code != REQUEST_EXECUTESTMT) continue;
    ++executes;
    EXPECT_EQ(request.Params, golden);
  }
  EXPECT_EQ(executes, 1);
}

}  // namespace
}  // namespace morvat::remote_query_test
