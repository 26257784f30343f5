// The query component: statements prepared with their parameters, a SELECT
// opened as the dataset (live and canned), scripts of several statements
// with their sums, error handling and the script's own transaction, the
// events around each statement, a master data source and SaveToTable.

#include "engine/components/query_component.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/components/dataset_test_fixture.h"
#include "engine/components/table_component.h"
#include "engine/sql/statement_manager.h"
#include "platform/dataset/data_source.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/strings.h"
#include "platform/rtl/unicode_text.h"

namespace morvat {
namespace {

using namespace dataset;
using mtest::DatabaseErrorOf;
using mtest::FieldOf;
using mtest::IndexOf;

class QueryComponentTest : public mtest::DataSetTest {
 protected:
  void SetUp() override {
    DataSetTest::SetUp();
    MakeAccounts();
  }

  TMORVATQuery& NewQuery(std::u16string_view Script) {
    Db();
    FQueries.push_back(std::make_unique<TMORVATQuery>(nullptr));
    TMORVATQuery& query = *FQueries.back();
    query.SetDatabaseName(u"Data");
    SetScript(query, Script);
    return query;
  }
  static void SetScript(TMORVATQuery& Query, std::u16string_view Script) {
    rtl::TWideStringList lines;
    lines.SetText(Script);
    Query.SetSQL(lines);
  }
  // Beloeb of Kladde in physical order, read through a query of its own.
  std::vector<std::u16string> Amounts() {
    TMORVATQuery& query = NewQuery(u"SELECT Beloeb FROM Kladde");
    query.Open();
    std::vector<std::u16string> amounts = Column(query, u"Beloeb");
    query.Close();
    return amounts;
  }

  std::vector<std::unique_ptr<TMORVATQuery>> FQueries;
  void TearDown() override {
    FQueries.clear();
    DataSetTest::TearDown();
  }
};

// ---------------------------------------------------------------------------
// One statement

TEST_F(QueryComponentTest, PrepareTypesParametersAndHoldsTheDatabase) {
  TMORVATQuery& query =
      NewQuery(u"SELECT * FROM Kladde WHERE Beloeb > :Mindst AND Konto = ? AND Beloeb < :Mest");
  ASSERT_EQ(query.ParamCount(), 2);
  EXPECT_EQ(query.Params().Item(0)->DataType(), ftUnknown);
  // The statement as sent, its line break included.
  EXPECT_EQ(query.Text(),
            u"SELECT * FROM Kladde WHERE Beloeb > ? AND Konto = ? AND Beloeb < ?\r\n");
  EXPECT_EQ(query.SQLStatementType(), stUnknown);
  EXPECT_EQ(query.DBFlags(), 0);

  query.Prepare();
  EXPECT_TRUE(query.Prepared());
  EXPECT_EQ(query.DBFlags(), 1u << dbfPrepared);
  EXPECT_EQ(query.SQLStatementType(), stSelect);
  // Positions beyond the named parameters add "Param_" and the position;
  // the types are the engine's.
  ASSERT_EQ(query.ParamCount(), 3);
  EXPECT_EQ(query.Params().Item(0)->Name(), u"Mindst");
  EXPECT_EQ(query.Params().Item(0)->DataType(), ftInteger);
  EXPECT_EQ(query.Params().Item(1)->Name(), u"Mest");
  EXPECT_EQ(query.Params().Item(2)->Name(), u"Param_2");

  query.UnPrepare();
  EXPECT_FALSE(query.Prepared());
  EXPECT_EQ(query.DBFlags(), 0);
  EXPECT_EQ(query.SQLStatementType(), stUnknown);
}

TEST_F(QueryComponentTest, NoStatementIsRefused) {
  for (const std::u16string script : {u"", u"   ", u" ;; ;\r\n;"}) {
    TMORVATQuery& query = NewQuery(script);
    EXPECT_EQ(DatabaseErrorOf([&] { query.Prepare(); }), "No SQL statement available");
    EXPECT_EQ(DatabaseErrorOf([&] { query.ExecSQL(); }), "No SQL statement available");
    EXPECT_EQ(DatabaseErrorOf([&] { query.Open(); }), "No SQL statement available");
    EXPECT_FALSE(query.Active());
    EXPECT_EQ(query.DBFlags(), 0);
  }
}

TEST_F(QueryComponentTest, ExecSQLOpensASelectWithItsParameters) {
  TMORVATQuery& query = NewQuery(u"SELECT * FROM Kladde WHERE Konto = :Konto");
  query.ParamByName(u"Konto")->SetAsString(u"10");
  query.ExecSQL();
  ASSERT_TRUE(query.Active());
  EXPECT_EQ(Column(query, u"Beloeb"), (std::vector<std::u16string>{u"2", u"4"}));
  EXPECT_EQ(query.DBFlags(), (1u << dbfOpened) | (1u << dbfPrepared));
  query.Close();
  EXPECT_EQ(query.DBFlags(), 1u << dbfPrepared);

  // The prepared statement runs again with a new value.
  query.ParamByName(u"Konto")->SetAsString(u"20");
  query.Open();
  EXPECT_EQ(Column(query, u"Beloeb"), (std::vector<std::u16string>{u"1", u"3", u"5"}));
}

// Parameters read from a stored component's "ParamData" stay as stored while
// the SQL is set, and their values reach the run.
TEST_F(QueryComponentTest, StoredParametersReachTheRun) {
  const std::vector<std::uint8_t> stored = {
      0x01, 0x00, 0x00, 0x00,                            // one parameter
      0x05, 0x00, 0x00, 0x00, 'K', 'o', 'n',  't', 'o',  // its name
      0x01,                                              // ftString
      0x03, 0x00, 0x00, 0x00, '1', '0', 0x00,            // "10"
      0x00, 0x01,                                        // not NULL, Bound
  };
  Db();
  TMORVATQuery query(nullptr);
  query.BeginLoading();
  query.SetDatabaseName(u"Data");
  SetScript(query, u"SELECT * FROM Kladde WHERE Konto = :Konto");
  query.ReadParamData(stored);
  query.Loaded();
  ASSERT_EQ(query.ParamCount(), 1);
  EXPECT_EQ(query.ParamByName(u"Konto")->DataType(), ftString);
  EXPECT_TRUE(query.ParamByName(u"Konto")->Bound());
  query.ExecSQL();
  EXPECT_EQ(Column(query, u"Beloeb"), (std::vector<std::u16string>{u"2", u"4"}));
  query.Close();

  // Malformed data leaves no parameters.
  EXPECT_THROW(query.ReadParamData(std::span(stored).first(10)), rtl::EDatabaseError);
  EXPECT_EQ(query.ParamCount(), 0);
}

TEST_F(QueryComponentTest, ExecSQLOfAStatementOtherThanASelectLeavesTheDatasetClosed) {
  TMORVATQuery& query = NewQuery(u"START TRANSACTION");
  query.ExecSQL();
  EXPECT_FALSE(query.Active());
  EXPECT_EQ(query.SQLStatementType(), stStartTransaction);
  EXPECT_TRUE(Db().InTransaction());
  // Prepared, but not open.
  EXPECT_EQ(query.DBFlags(), 1u << dbfPrepared);
  Db().Rollback();
}

TEST_F(QueryComponentTest, LongTextsAndWindows1252Cross) {
  // A text of more than 512 characters goes as a BLOB with its bytes,
  // though the marker is a string.
  TMORVATQuery& query = NewQuery(u"SELECT * FROM Kunder WHERE Navn = :Navn OR Konto = :Konto");
  query.ParamByName(u"Navn")->SetAsString(std::u16string(600, u'x'));
  query.ParamByName(u"Konto")->SetAsString(u"20");
  query.Open();
  EXPECT_EQ(Column(query, u"Navn"), (std::vector<std::u16string>{u"Kunde 2"}));
  query.Close();

  // Letters of the code page reach the engine and come back unchanged; one
  // it lacks is refused, never sent as "?".
  TMORVATQuery& live = NewQuery(u"SELECT * FROM Kunder WHERE Konto = '30'");
  live.SetRequestLive(true);
  live.Open();
  live.Edit();
  live.FieldByName(u"Navn")->SetAsString(u"\u00c6\u00d8\u00c5");
  live.Post();
  live.Close();
  TMORVATQuery& literal = NewQuery(
      u"SELECT '\u00e6\u00f8\u00e5' AS F\u00e6rve, Konto AS K\u00e5nto FROM Kunder "
      u"WHERE Navn = :N\u00f8gle");
  literal.ParamByName(u"N\u00f8gle")->SetAsString(u"\u00c6\u00d8\u00c5");
  literal.Open();
  EXPECT_EQ(Column(literal, u"K\u00e5nto"), (std::vector<std::u16string>{u"30"}));
  EXPECT_EQ(literal.FieldByName(u"F\u00e6rve")->AsString(), u"\u00e6\u00f8\u00e5");
  literal.Close();
  SetScript(literal, u"SELECT '\u0100' FROM Kunder");
  EXPECT_THROW(literal.Open(), rtl::EConvertError);
  SetScript(literal, u"SELECT * FROM Kunder WHERE Navn = :P");
  literal.ParamByName(u"P")->SetAsString(u"\u0100");
  EXPECT_THROW(literal.Open(), rtl::EConvertError);
  EXPECT_FALSE(literal.Active());
}

TEST_F(QueryComponentTest, LiveResultEditsReachTheTable) {
  TMORVATQuery& query = NewQuery(u"SELECT * FROM Kladde WHERE Konto = '10'");
  query.SetRequestLive(true);
  query.Open();
  EXPECT_TRUE(query.ResultIsLive());
  EXPECT_FALSE(query.ReadOnly());
  ASSERT_TRUE(query.CanModify());
  query.First();
  query.Edit();
  query.FieldByName(u"Beloeb")->SetAsInteger(99);
  query.Post();
  query.Close();
  EXPECT_EQ(Amounts(), (std::vector<std::u16string>{u"1", u"99", u"3", u"4", u"5"}));
}

TEST_F(QueryComponentTest, RecordCountsOfALiveResultFollowItsWhereAndTheDatasetsFilter) {
  // Kladde holds the amounts 1..5 of the accounts 20, 10, 20, 10, 20.
  TMORVATQuery& query = NewQuery(u"SELECT * FROM Kladde WHERE Konto = '20'");
  query.SetRequestLive(true);
  query.Open();
  ASSERT_TRUE(query.ResultIsLive());
  EXPECT_EQ(query.RecordCount(), 3);
  query.SetFilterText(u"Beloeb > 1");
  query.SetFiltered(true);
  EXPECT_EQ(query.RecordCount(), 2);
  EXPECT_EQ(Column(query, u"Beloeb"), (std::vector<std::u16string>{u"3", u"5"}));
  query.SetFiltered(false);
  EXPECT_EQ(query.RecordCount(), 3);
}

TEST_F(QueryComponentTest, CannedResultAndReadOnly) {
  // Ordered by a column no index serves: the result is a copy, which the
  // dataset may change as far as its cursor allows.
  TMORVATQuery& query = NewQuery(u"SELECT * FROM Kladde ORDER BY Beloeb DESC");
  query.SetRequestLive(true);
  query.Open();
  EXPECT_FALSE(query.ResultIsLive());
  EXPECT_EQ(query.ReadOnly(), query.StmtHandle()->ResultCursor()->ReadOnly());
  EXPECT_EQ(Column(query, u"Beloeb"), (std::vector<std::u16string>{u"5", u"4", u"3", u"2", u"1"}));
  query.Close();

  // ReadOnly refuses edits of a live result, and needs a closed dataset.
  TMORVATQuery& live = NewQuery(u"SELECT * FROM Kladde");
  live.SetRequestLive(true);
  live.SetReadOnly(true);
  live.Open();
  EXPECT_TRUE(live.ResultIsLive());
  EXPECT_FALSE(live.CanModify());
  EXPECT_NE(DatabaseErrorOf([&] { live.SetReadOnly(false); }), "");
}

TEST_F(QueryComponentTest, MaxRowCountLimitsTheResult) {
  TMORVATQuery& query = NewQuery(u"SELECT * FROM Kladde");
  query.SetMaxRowCount(2);
  query.Open();
  EXPECT_EQ(Column(query, u"Beloeb"), (std::vector<std::u16string>{u"1", u"2"}));
  query.Close();
  // Also reaching the prepared statement.
  query.SetMaxRowCount(3);
  query.Open();
  EXPECT_EQ(Column(query, u"Beloeb").size(), 3u);
}

TEST_F(QueryComponentTest, ChangingTheScriptClosesAndUnprepares) {
  TMORVATQuery& query = NewQuery(u"SELECT * FROM Kladde");
  int changes = 0;
  query.OnSQLChanged = [&](TObject*) { ++changes; };
  query.Open();
  SetScript(query, u"SELECT * FROM Kladde");
  EXPECT_TRUE(query.Active());
  EXPECT_EQ(changes, 0);
  SetScript(query, u"SELECT * FROM Kunder");
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(query.Active());
  EXPECT_FALSE(query.Prepared());
  EXPECT_EQ(query.DBFlags(), 0);
}

TEST_F(QueryComponentTest, ANewDatabaseOrSessionNameUnpreparesAPreparedQuery) {
  for (const bool session : {false, true}) {
    SCOPED_TRACE(session ? "SessionName" : "DatabaseName");
    TMORVATQuery& query = NewQuery(u"SELECT * FROM Kladde");
    query.Prepare();
    ASSERT_TRUE(query.Prepared());
    // A prepared statement holds the database; the new name lets it go
    // rather than refusing the change.
    if (session)
      query.SetSessionName(u"Default");
    else
      query.SetDatabaseName(u"Other");
    EXPECT_FALSE(query.Prepared());
    EXPECT_EQ(query.DBFlags(), 0);
  }
}

// ---------------------------------------------------------------------------
// Scripts

TEST_F(QueryComponentTest, AScriptSumsItsStatementsAndKeepsTheLastPlan) {
  TMORVATQuery& query = NewQuery(
      u"SELECT * FROM Kladde WHERE Konto = '10';\r\n"
      u"SELECT * FROM Kunder;\r\n"
      u"SELECT * FROM Kladde WHERE Konto = '20'");
  query.SetGeneratePlan(true);
  // Each statement takes a second of the engine's clock.
  query.OnQueryProgress = [this](TObject*, std::uint16_t, bool&) { Clock->Advance(1000); };
  query.ExecSQL();
  EXPECT_EQ(query.RowsAffected(), 2 + 3 + 3);
  EXPECT_GT(query.ExecutionTime(), 0.0);
  const std::u16string plan = query.Plan().Text();
  EXPECT_NE(plan.find(u"Kladde"), std::u16string::npos);
  EXPECT_EQ(plan.find(u"Kunder"), std::u16string::npos);
  // Open on the last SELECT, the script back at its first statement.
  ASSERT_TRUE(query.Active());
  EXPECT_EQ(Column(query, u"Beloeb"), (std::vector<std::u16string>{u"1", u"3", u"5"}));
  EXPECT_EQ(query.Text(), u"SELECT * FROM Kladde WHERE Konto = '10'\r\n");
  query.Close();

  // Ending in a statement other than a SELECT, the dataset stays closed.
  SetScript(query, u"SELECT * FROM Kunder; START TRANSACTION; ROLLBACK");
  query.ExecSQL();
  EXPECT_FALSE(query.Active());
  EXPECT_EQ(query.RowsAffected(), 3);
  // The last statement stays prepared until the next run.
  EXPECT_EQ(query.DBFlags(), 1u << dbfPrepared);
}

TEST_F(QueryComponentTest, EmptyStatementsAreSkipped) {
  TMORVATQuery& query = NewQuery(u"SELECT * FROM Kladde;;\r\n  ; SELECT * FROM Kunder;");
  int runs = 0;
  query.AfterExecute = [&](TObject*) { ++runs; };
  query.ExecSQL();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(query.RowsAffected(), 5 + 3);
  ASSERT_TRUE(query.Active());
  EXPECT_EQ(Column(query, u"Konto"), (std::vector<std::u16string>{u"10", u"20", u"30"}));
}

TEST_F(QueryComponentTest, OnQueryErrorDecidesHowTheRunGoesOn) {
  struct TCase {
    const char* Name;
    std::vector<TAbortAction> Answers;  // the handler's answers in turn
    int Errors;
    int Runs;  // AfterExecute
    std::int32_t Rows;
    bool Open;
  };
  const TCase cases[] = {
      {"continue", {aaContinue}, 1, 3, 5 + 3, true},
      {"retry, then continue", {aaRetry, aaContinue}, 2, 4, 5 + 3, true},
      {"abort", {aaAbort}, 1, 2, 5, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATQuery& query =
        NewQuery(u"SELECT * FROM Kladde;\r\nSELECT * FROM Mangler;\r\nSELECT * FROM Kunder");
    int errors = 0;
    int runs = 0;
    query.OnQueryError = [&](TObject*, std::exception&, TAbortAction& Action) {
      Action = c.Answers[static_cast<std::size_t>(errors++)];
    };
    query.AfterExecute = [&](TObject*) { ++runs; };
    query.ExecSQL();
    EXPECT_EQ(errors, c.Errors);
    EXPECT_EQ(runs, c.Runs);
    EXPECT_EQ(query.RowsAffected(), c.Rows);
    EXPECT_EQ(query.Active(), c.Open);
    EXPECT_EQ(query.Text(), u"SELECT * FROM Kladde\r\n");
  }

  // Unhandled, the failure passes on.
  TMORVATQuery& query = NewQuery(u"SELECT * FROM Kladde;\r\nSELECT * FROM Mangler");
  EXPECT_THROW(query.ExecSQL(), EMORVATEngineError);
  EXPECT_FALSE(query.Active());
  EXPECT_EQ(query.DBFlags(), 0);
  EXPECT_EQ(query.Text(), u"SELECT * FROM Kladde\r\n");
}

// A statement of more named markers than a statement takes is refused when
// it is prepared, at its first marker too many, and the script goes on with
// the statement after it.
TEST_F(QueryComponentTest, AStatementOfTooManyMarkersIsRefusedAndTheScriptGoesOn) {
  std::u16string script = u"SELECT * FROM Kladde WHERE Beloeb IN (";
  // The engine's column of the marker: the markers before it are "?".
  const auto markerColumn = static_cast<std::int32_t>(script.size() + 3 * 1024 + 1);
  for (int i = 0; i < 5000; ++i)
    script += (i > 0 ? u", :p" : u":p") + rtl::AnsiToWide(std::to_string(i));
  script += u");\r\nSELECT * FROM Kunder";
  TMORVATQuery& query = NewQuery(script);
  EXPECT_EQ(query.Params().Count(), 1025);
  try {
    query.Prepare();
    ADD_FAILURE() << "prepared";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), ErrSQLParse);
    EXPECT_EQ(E.ErrorMessage(),
              "Maximum number of parameters (1024) exceeded in SELECT SQL statement");
    EXPECT_EQ(E.ErrorLine(), 1);
    EXPECT_EQ(E.ErrorColumn(), markerColumn);
  }
  int errors = 0;
  query.OnQueryError = [&](TObject*, std::exception&, TAbortAction& Action) {
    ++errors;
    Action = aaContinue;
  };
  query.ExecSQL();
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(query.Active());
  EXPECT_EQ(query.Text(), u"SELECT * FROM Kunder\r\n");
}

// A script repeating an INSERT of constants and parameters runs the one
// prepared statement again; one of other values prepares each. Both ways
// each statement takes the parameters that OnGetParams gives it (a value
// not given again is the one before), a key violation handled by
// OnQueryError leaves the others, and the sums count the rows.
TEST_F(QueryComponentTest, RepeatedInsertsOfAScriptEachTakeTheirOwnParameters) {
  struct TCase {
    const char* Name;
    const char16_t* Insert;
  };
  const TCase cases[] = {
      {"constants and parameters", u"INSERT INTO Kunder (Konto, Navn) VALUES (:Konto, :Navn)"},
      {"an expression", u"INSERT INTO Kunder (Konto, Navn) VALUES (:Konto, UPPER(:Navn))"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::u16string script;
    for (int i = 0; i < 4; ++i)
      script += std::u16string(c.Insert) + u";\r\n";
    TMORVATQuery& query = NewQuery(script + u"SELECT Konto, Navn FROM Kunder ORDER BY Konto");
    // Konto 100, 10 (a key violation), 200 as an integer, 300; Navn only
    // with the first.
    const std::vector<std::u16string> kontos = {u"100", u"10", u"", u"300"};
    int run = 0;
    query.OnGetParams = [&](TObject*) {
      if (run == 0) query.ParamByName(u"Navn")->SetAsString(u"NY");
      if (run == 2)
        query.ParamByName(u"Konto")->SetAsInteger(200);
      else
        query.ParamByName(u"Konto")->SetAsString(kontos[static_cast<std::size_t>(run)]);
      ++run;
    };
    int errors = 0;
    query.OnQueryError = [&](TObject*, std::exception&, TAbortAction& Action) {
      ++errors;
      Action = aaContinue;
    };
    query.ExecSQL();
    EXPECT_EQ(run, 4);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(query.RowsAffected(), 3 + 6);
    EXPECT_EQ(Column(query, u"Konto"),
              (std::vector<std::u16string>{u"10", u"100", u"20", u"200", u"30", u"300"}));
    EXPECT_EQ(Column(query, u"Navn"), (std::vector<std::u16string>{u"Kunde 1", u"NY", u"Kunde 2",
                                                                   u"NY", u"Kunde 3", u"NY"}));
    query.Close();
    NewQuery(u"DELETE FROM Kunder WHERE Navn = 'NY'").ExecSQL();
  }
}

// Statements that differ only in their markers' names: each has the
// parameters of its own names, the values of a name carried on.
TEST_F(QueryComponentTest, EachStatementOfAScriptHasTheParametersOfItsMarkers) {
  TMORVATQuery& query = NewQuery(
      u"INSERT INTO Kunder (Konto, Navn) VALUES (:Konto, :Navn);\r\n"
      u"INSERT INTO Kunder (Konto, Navn) VALUES (:Konto, :Navn);\r\n"
      u"INSERT INTO Kunder (Konto, Navn) VALUES (:Konto, :Andet);\r\n"
      u"SELECT Konto, Navn FROM Kunder WHERE Konto >= 'K' ORDER BY Konto");
  std::vector<std::vector<std::u16string>> names;
  int run = 0;
  query.OnGetParams = [&](TObject*) {
    names.emplace_back();
    for (int i = 0; i < query.Params().Count(); ++i)
      names.back().push_back(query.Params().Item(i)->Name());
    if (run == 0) query.ParamByName(u"Navn")->SetAsString(u"A");
    if (run == 2) query.ParamByName(u"Andet")->SetAsString(u"C");
    query.ParamByName(u"Konto")->SetAsString(u"K" + rtl::AnsiToWide(std::to_string(run)));
    ++run;
  };
  query.ExecSQL();
  EXPECT_EQ(names, (std::vector<std::vector<std::u16string>>{
                       {u"Konto", u"Navn"}, {u"Konto", u"Navn"}, {u"Konto", u"Andet"}}));
  EXPECT_EQ(Column(query, u"Konto"), (std::vector<std::u16string>{u"K0", u"K1", u"K2"}));
  EXPECT_EQ(Column(query, u"Navn"), (std::vector<std::u16string>{u"A", u"A", u"C"}));
}

TEST_F(QueryComponentTest, AnErrorGivesItsPlaceInTheScript) {
  TMORVATQuery& query = NewQuery(
      u"SELECT * FROM Kladde;\r\n"
      u"SELECT * FROM Kunder;\r\n"
      u"  SELECT Konto FRM Kunder");
  try {
    query.ExecSQL();
    FAIL() << "no error";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorLine(), 3);
    // "FRM" is taken as Konto's alias: the error is at "Kunder".
    EXPECT_EQ(E.ErrorColumn(), 20);
  }
}

TEST_F(QueryComponentTest, TheScriptsOwnTransactionIsRolledBack) {
  struct TCase {
    const char* Name;
    const char16_t* Script;
    bool Handled;  // with aaAbort
    bool CallersTransaction;
    bool InTransactionAfter;
  };
  const TCase cases[] = {
      {"unhandled", u"START TRANSACTION; SELECT * FROM Mangler", false, false, false},
      {"aborted", u"START TRANSACTION; SELECT * FROM Mangler", true, false, false},
      // A START TRANSACTION that failed started nothing of the script's.
      {"the caller's, unhandled", u"START TRANSACTION; SELECT * FROM Mangler", false, true, true},
      {"the caller's, aborted", u"START TRANSACTION; SELECT * FROM Mangler", true, true, true},
      // Committed, the transaction is no longer the script's own.
      {"committed",
       u"START TRANSACTION; COMMIT; START TRANSACTION WITH Kladde; SELECT * FROM Mangler", false,
       false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.CallersTransaction) Db().StartTransaction();
    TMORVATQuery& query = NewQuery(c.Script);
    if (c.Handled)
      query.OnQueryError = [](TObject*, std::exception&, TAbortAction& Action) {
        // The caller's transaction makes START TRANSACTION fail: go on to
        // the next failure, which aborts.
        Action = aaAbort;
      };
    if (c.Handled)
      query.ExecSQL();
    else
      EXPECT_THROW(query.ExecSQL(), EMORVATEngineError);
    EXPECT_EQ(Db().InTransaction(), c.InTransactionAfter);
    if (Db().InTransaction()) Db().Rollback();
  }
}

TEST_F(QueryComponentTest, EventsAroundEachStatement) {
  TMORVATQuery& query = NewQuery(u"SELECT * FROM Kladde WHERE Konto = :Konto; START TRANSACTION");
  std::vector<std::string> events;
  query.OnGetParams = [&](TObject*) {
    events.push_back("params");
    query.ParamByName(u"Konto")->SetAsString(u"10");
  };
  query.BeforeExecute = [&](TObject*) { events.push_back("before"); };
  query.OnQueryProgress = [&](TObject*, std::uint16_t, bool&) {
    if (events.back() != "progress") events.push_back("progress");
  };
  query.AfterExecute = [&](TObject*) { events.push_back("after"); };
  query.ExecSQL();
  Db().Rollback();
  // START TRANSACTION has no parameters' or progress events.
  EXPECT_EQ(events,
            (std::vector<std::string>{"params", "before", "progress", "after", "before", "after"}));
  EXPECT_EQ(query.RowsAffected(), 2);
  // The statement's events are unbound after it.
  ASSERT_NE(query.StmtHandle(), nullptr);
  EXPECT_FALSE(query.StmtHandle()->OnAbortProgress);

  // An abort from the progress event ends the SELECT's pass early.
  SetScript(query, u"SELECT * FROM Kladde ORDER BY Beloeb");
  query.OnGetParams = nullptr;
  query.OnQueryProgress = [&](TObject*, std::uint16_t, bool& Abort) { Abort = true; };
  query.ExecSQL();
  EXPECT_LT(query.RowsAffected(), 5);
  query.Close();

  // AfterExecute follows a handled failure (here of the prepare, before
  // BeforeExecute).
  SetScript(query, u"SELECT * FROM Mangler");
  events.clear();
  query.OnQueryError = [&](TObject*, std::exception&, TAbortAction& Action) {
    events.push_back("error");
    Action = aaContinue;
  };
  query.ExecSQL();
  EXPECT_EQ(events, (std::vector<std::string>{"error", "after"}));
  EXPECT_FALSE(query.Active());
}

// The table statements' events reach the dataset's events of their kind, and
// only those, while the statement runs.
TEST_F(QueryComponentTest, TableStatementsReachTheEventsOfTheirKind) {
  struct TCase {
    std::u16string Script;
    std::vector<std::string> Reached;
  };
  // The exported file goes into the test's folder.
  const TCase cases[] = {
      {u"OPTIMIZE TABLE Kladde", {"optimize 50"}},
      {u"EXPORT TABLE Kladde TO \"" + Folder() + u"/ud.txt\"", {"export 50"}},
      {u"IMPORT TABLE Kladde FROM \"ind.txt\"", {"import 50"}},
      {u"VERIFY TABLE Kladde", {"verify Tr\xE6 50", "verify log Linje"}},
      {u"REPAIR TABLE Kladde", {"repair Tr\xE6 50", "repair log Linje"}},
      {u"UPGRADE TABLE Kladde", {"upgrade Tr\xE6 50", "upgrade log Linje"}},
      {u"DELETE FROM Kladde WHERE Konto = \'99\'", {"query 50"}},
      {u"START TRANSACTION", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.Script));
    TMORVATQuery& query = NewQuery(c.Script);
    std::vector<std::string> reached;
    const auto progress = [&](const char* Name) {
      return [&reached, Name](TObject*, std::uint16_t Percent) {
        reached.push_back(std::string(Name) + " " + std::to_string(Percent));
      };
    };
    const auto stepped = [&](const char* Name) {
      return [&reached, Name](TObject*, const std::u16string& Step, std::uint16_t Percent) {
        reached.push_back(std::string(Name) + " " + rtl::WideToAnsi(Step) + " " +
                          std::to_string(Percent));
      };
    };
    const auto log = [&](const char* Name) {
      return [&reached, Name](TObject*, const std::u16string& Line) {
        reached.push_back(std::string(Name) + " " + rtl::WideToAnsi(Line));
      };
    };
    query.OnAlterProgress() = progress("alter");
    query.OnIndexProgress() = progress("index");
    query.OnOptimizeProgress() = progress("optimize");
    query.OnExportProgress() = progress("export");
    query.OnImportProgress() = progress("import");
    query.OnVerifyProgress() = stepped("verify");
    query.OnRepairProgress() = stepped("repair");
    query.OnUpgradeProgress() = stepped("upgrade");
    query.OnVerifyLog() = log("verify log");
    query.OnRepairLog() = log("repair log");
    query.OnUpgradeLog() = log("upgrade log");
    query.OnDataLost() = [&](TObject*, TDataLossCause, const std::u16string&, bool&, bool&) {
      reached.push_back("data lost");
    };
    query.OnQueryProgress = [&](TObject*, std::uint16_t Percent, bool&) {
      reached.push_back("query " + std::to_string(Percent));
    };
    // What the statement's events reach, fired as the engine fires them.
    int runs = 0;
    query.BeforeExecute = [&](TObject*) {
      ++runs;
      TMORVATStatementManager& statement = *query.StmtHandle();
      bool abort = false;
      bool go = true;
      bool stop = false;
      if (statement.OnAbortProgress) statement.OnAbortProgress(50, abort);
      if (statement.OnProgress) statement.OnProgress(50);
      if (statement.OnSteppedProgress) statement.OnSteppedProgress("Tr\xE6", 50);
      if (statement.OnLog) statement.OnLog("Linje");
      if (statement.OnDataLost) statement.OnDataLost(dlFieldConversion, "Felt", go, stop);
      EXPECT_EQ(reached, c.Reached);
    };
    bool unbound = false;
    query.AfterExecute = [&](TObject*) {
      TMORVATStatementManager& statement = *query.StmtHandle();
      unbound = !statement.OnAbortProgress && !statement.OnProgress &&
                !statement.OnSteppedProgress && !statement.OnLog && !statement.OnDataLost;
    };
    query.OnQueryError = [](TObject*, std::exception&, TAbortAction& Action) {
      Action = aaContinue;
    };
    query.ExecSQL();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(unbound);
    if (Db().InTransaction()) Db().Rollback();
  }
}

// ---------------------------------------------------------------------------
// Master, links and copies

TEST_F(QueryComponentTest, AMasterSourceGivesUnboundParametersItsValues) {
  TMORVATTable master(nullptr);
  master.SetDatabaseName(u"Data");
  master.SetTableName(u"Kunder");
  master.SetIndexName(u"KontoIdx");
  TDataSource source(nullptr);
  source.SetDataSet(&master);
  TMORVATQuery& query = NewQuery(u"SELECT * FROM Kladde WHERE Upper(Kladde.Konto) = Upper(:Konto)");
  query.SetDataSource(&source);
  master.Open();
  query.Open();
  EXPECT_EQ(Column(query, u"Beloeb"), (std::vector<std::u16string>{u"2", u"4"}));
  std::vector<TField*> masterFields;
  std::vector<TField*> detailFields;
  query.GetDetailLinkFields(masterFields, detailFields);
  ASSERT_EQ(masterFields.size(), 1u);
  EXPECT_EQ(masterFields[0], master.FieldByName(u"Konto"));
  ASSERT_EQ(detailFields.size(), 1u);
  EXPECT_EQ(detailFields[0], query.FieldByName(u"Konto"));

  master.Next();
  EXPECT_EQ(Column(query, u"Beloeb"), (std::vector<std::u16string>{u"1", u"3", u"5"}));
  master.Next();
  EXPECT_TRUE(Column(query, u"Beloeb").empty());
  EXPECT_FALSE(query.ParamByName(u"Konto")->Bound());

  // A value given explicitly stays as the master moves.
  query.ParamByName(u"Konto")->SetAsString(u"10");
  master.First();
  master.Next();
  EXPECT_EQ(Column(query, u"Beloeb"), (std::vector<std::u16string>{u"2", u"4"}));
  query.Close();
  master.Close();
}

TEST_F(QueryComponentTest, CircularDataLinksAreRefused) {
  TMORVATQuery& first = NewQuery(u"SELECT * FROM Kunder");
  TMORVATQuery& second = NewQuery(u"SELECT * FROM Kladde");
  TDataSource ofFirst(nullptr);
  ofFirst.SetDataSet(&first);
  TDataSource ofSecond(nullptr);
  ofSecond.SetDataSet(&second);
  EXPECT_EQ(DatabaseErrorOf([&] { first.SetDataSource(&ofFirst); }),
            "Circular data links are not allowed");
  second.SetDataSource(&ofFirst);
  EXPECT_EQ(DatabaseErrorOf([&] { first.SetDataSource(&ofSecond); }),
            "Circular data links are not allowed");
  EXPECT_EQ(first.DataSource(), nullptr);
  second.SetDataSource(nullptr);

  // However long the chain back to the query.
  constexpr int Length = 1200;
  std::vector<std::unique_ptr<TMORVATQuery>> chain;
  std::vector<std::unique_ptr<TDataSource>> sources;
  for (int i = 0; i < Length; ++i) {
    chain.push_back(std::make_unique<TMORVATQuery>(nullptr));
    if (i > 0) chain[i]->SetDataSource(sources.back().get());
    sources.push_back(std::make_unique<TDataSource>(nullptr));
    sources.back()->SetDataSet(chain[i].get());
  }
  EXPECT_EQ(DatabaseErrorOf([&] { chain[0]->SetDataSource(sources.back().get()); }),
            "Circular data links are not allowed");
  for (auto& query : chain)
    query->SetDataSource(nullptr);
}

TEST_F(QueryComponentTest, SaveToTableCopiesTheResult) {
  TMORVATQuery& query = NewQuery(u"SELECT * FROM Kladde WHERE Konto = '10'");
  // Closed, nothing happens.
  query.SaveToTable(Folder(), u"Kopi");
  query.Open();
  std::vector<std::uint16_t> progress;
  query.OnSaveProgress = [&](TObject*, std::uint16_t Percent) { progress.push_back(Percent); };
  query.SaveToTable(Folder(), u"Kopi");
  query.Close();
  TMORVATQuery& copy = NewQuery(u"SELECT * FROM Kopi");
  copy.Open();
  EXPECT_EQ(Column(copy, u"Beloeb"), (std::vector<std::u16string>{u"2", u"4"}));
  EXPECT_FALSE(progress.empty());
}

}  // namespace
}  // namespace morvat
