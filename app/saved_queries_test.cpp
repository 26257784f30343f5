/*
 * Takes the saved queries from text to result: first the pure functions that build conditions and
 * replace parameter lines, then whole runs against the fixture's database. The text tests compare
 * complete strings, so blanks, brackets and doubled quotes count too. The database tests share one
 * fixture, which gives each test its own query and view. A test inserts an SQLAFG row, which
 * becomes the current one and so the one that runs, and then looks at the view, the open query,
 * the tables or the written file. The presses for expected dialogs must be queued before the call
 * that shows them.
 */
#include "app/saved_queries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/app_test_fixture.h"
#include "engine/components/query_component.h"
#include "platform/rtl/format_settings.h"
#include "platform/ui/qt_text.h"
#include "testing/ui/ui_fixture.h"

namespace {

using tolva::BuildValueCondition;
using tolva::ELimitTooLong;
using tolva::ReplaceParameterLines;
using tolva::TQueryLimits;
using tolva::UpperCaseCondition;

// Narrows UTF-16 text so that a failed comparison prints readable text. It is also needed where
// one side is narrow already, such as the message of an exception or a plain literal.
std::string A(std::u16string_view Text) {
  return rtl::WideToAnsi(Text);
}

// ---------------------------------------------------------------------------
// Value conditions

struct TValueCase {
  std::u16string Value;
  std::u16string Condition;
  // The expected result of UpperCaseCondition on the condition built from Value.
  std::u16string CaseBlind;
};

// "~" and "," work from left to right: in "1000~1999,2500" the "~" ties 1000 to the value after it
// as a BETWEEN, and the "," then starts a new alternative, joined by OR. A "%" ends its value as
// well, which is why "ab%1000" gives two alternatives without any comma.
TEST(ValueCondition, TypedValuesOnKonto) {
  const TValueCase cases[] = {
      {u"1000", u"Konto = '1000'", u"UPPER(Konto) = UPPER('1000')"},
      {u"1000,2000", u"Konto = '1000' OR Konto = '2000'",
       u"UPPER(Konto) = UPPER('1000') OR UPPER(Konto) = UPPER('2000')"},
      {u"1000~1999", u"Konto BETWEEN '1000' AND '1999'",
       u"UPPER(Konto) BETWEEN UPPER('1000') AND UPPER('1999')"},
      {u"1000~1999,2500", u"Konto BETWEEN '1000' AND '1999' OR Konto = '2500'",
       u"UPPER(Konto) BETWEEN UPPER('1000') AND UPPER('1999') OR UPPER(Konto) = UPPER('2500')"},
      // No empty alternative after a closing "%" or ",": it would bring the
      // rows with an empty column too.
      {u"abc%", u"Konto LIKE '%abc%'", u"UPPER(Konto) LIKE UPPER('%abc%')"},
      {u"1000,", u"Konto = '1000'", u"UPPER(Konto) = UPPER('1000')"},
      {u"ab%1000", u"Konto LIKE '%ab%' OR Konto = '1000'",
       u"UPPER(Konto) LIKE UPPER('%ab%') OR UPPER(Konto) = UPPER('1000')"},
      // Blanks belong to the value.
      {u" 10 ", u"Konto = ' 10 '", u"UPPER(Konto) = UPPER(' 10 ')"},
      // A quote stays inside its literal, also through the case-blind step.
      {u"O'Hara", u"Konto = 'O''Hara'", u"UPPER(Konto) = UPPER('O''Hara')"},
      {u"x' OR 'a'='a", u"Konto = 'x'' OR ''a''=''a'", u"UPPER(Konto) = UPPER('x'' OR ''a''=''a')"},
  };
  for (const TValueCase& c : cases) {
    SCOPED_TRACE(A(c.Value));
    // The case-blind step gets the condition just built, not the expected one, so an error in the
    // first function can fail both checks.
    const std::u16string condition = BuildValueCondition(c.Value, u"Konto");
    EXPECT_EQ(A(condition), A(c.Condition));
    EXPECT_EQ(A(UpperCaseCondition(u"Konto", condition)), A(c.CaseBlind));
  }
}

// The column name is also the start of the value. A plain search and replace would turn the
// literal into 'UPPER(Navn)esen' and select other rows.
TEST(ValueCondition, ColumnNameInsideAValueIsNotWrapped) {
  const std::u16string condition = BuildValueCondition(u"Navnesen", u"Navn");
  EXPECT_EQ(A(UpperCaseCondition(u"Navn", condition)), "UPPER(Navn) = UPPER('Navnesen')");
}

TEST(ValueCondition, ValuesBeyondTheLimitsAreRefusedNeverCut) {
  // At the limits: accepted whole. 23 alternatives make 249 characters.
  const std::u16string twenty(20, u'1');
  // Twenty characters is the longest token accepted; the first refused case below has one more.
  EXPECT_EQ(A(BuildValueCondition(twenty, u"Konto")), "Konto = '" + A(twenty) + "'");
  std::u16string many = u"1";
  for (int i = 1; i < 23; ++i)
    many += u",1";
  // One alternative, K = '1', is 7 characters and " OR " is 4, so 23 alternatives make 23 * 7 + 22
  // * 4 = 249. One more adds 11 and gives 260, which is over 255 and is used as a refused case
  // below.
  EXPECT_EQ(BuildValueCondition(many, u"K").size(), 249u);
  // Konto LIKE '%...%' with 20 characters is a part of 35.
  EXPECT_NO_THROW(BuildValueCondition(u"abcdefghijklmnopqrst%", u"Konto"));

  // Eight values of 20 digits, each followed by a comma. On Konto each makes a part of 30
  // characters, within the limit of 40, but eight parts and their separators are already 8 * 30 +
  // 8 * 4 = 272 characters. Only the limit on the joined condition can refuse this one.
  std::u16string eight;
  for (char16_t digit = u'1'; digit <= u'8'; ++digit)
    eight += std::u16string(20, digit) + u",";
  // The column counts towards the length of a part: StamOpl.Navn with LIKE and a 20-character
  // value makes 12 + 6 + 24 = 42 characters, while the same value on Konto makes 35 and is
  // accepted above. The 120 commas hold no value at all, yet are refused because separators count
  // as parts.
  const struct {
    const char* Name;
    std::u16string Value;
    std::u16string Column;
  } refused[] = {
      {"a token of 21 characters", std::u16string(21, u'1'), u"Konto"},
      {"also after a separator", u"1," + std::u16string(21, u'2'), u"Konto"},
      {"a part over 40 characters", u"abcdefghijklmnopqrst%", u"StamOpl.Navn"},
      {"more than 100 parts", std::u16string(120, u','), u"K"},
      {"260 characters", many + u",1", u"K"},
      {"eight long alternatives", eight + u"9", u"Konto"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Name);
    try {
      BuildValueCondition(c.Value, c.Column);
      // Reached only when nothing was raised, so a value that is silently accepted or cut fails
      // the test here.
      ADD_FAILURE() << "accepted";
    } catch (const ELimitTooLong& e) {
      EXPECT_EQ(e.Message(), A(tolva::LimitTooLongMessage));
    }
  }
}

// ---------------------------------------------------------------------------
// Range conditions and parameter lines

TQueryLimits MarchLimits() {
  // A range on the first value and a partial match on the second give two conditions that cannot
  // be mistaken for each other when lines are swapped. The time limits keep their defaults.
  TQueryLimits limits;
  limits.PromptDato = u"Dato";
  limits.FraDato = rtl::EncodeDate(2025, 3, 1);
  limits.TilDato = rtl::EncodeDate(2025, 3, 31);
  limits.Prompt1 = u"Konto";
  limits.AfgGen1 = u"1000~1999";
  limits.Prompt2 = u"Navn";
  limits.AfgGen2 = u"abc%";
  return limits;
}

TEST(RangeCondition, DatesAndTimes) {
  EXPECT_EQ(A(tolva::DateRangeCondition(u"Dato", rtl::EncodeDate(2025, 3, 1),
                                        rtl::EncodeDate(2025, 3, 31))),
            "Dato BETWEEN '2025-03-01' AND  '2025-03-31'");
  // The table's name before the column keeps its dot (a "-" would make a
  // subtraction).
  EXPECT_EQ(A(tolva::DateRangeCondition(u"DebJour.Dato", rtl::EncodeDate(2025, 3, 1),
                                        rtl::EncodeDate(2025, 3, 31))),
            "DebJour.Dato BETWEEN '2025-03-01' AND  '2025-03-31'");

  // The format settings belong to the whole process, so a copy is kept and put back at the end for
  // the tests that follow. The check in between is an EXPECT, which lets the test go on to the
  // restoring line when it fails.
  rtl::TFormatSettings saved = *rtl::FormatSettings();
  rtl::TFormatSettings s = saved;
  // With this separator the time is formatted as 08-05-00, so the colons in the expected text can
  // only come from the replacement inside TimeRangeCondition.
  s.TimeSeparator = '-';
  s.LongTimeFormat = "hh:nn:ss";
  rtl::SetFormatSettings(s);
  EXPECT_EQ(A(tolva::TimeRangeCondition(u"Kl.Tid", rtl::EncodeTime(8, 5, 0, 0),
                                        rtl::EncodeTime(16, 30, 15, 0))),
            "Kl.Tid BETWEEN '08:05:00' AND  '16:30:15'");
  rtl::SetFormatSettings(saved);
}

// Expected has as many entries as Lines: a parameter line is replaced where it stands, never
// removed or split.
struct TLinesCase {
  const char* Name;
  std::vector<std::u16string> Lines;
  std::vector<std::u16string> Expected;
};

TEST(ParameterLines, ReplacedWithTheRightPrefix) {
  // The brackets keep a value with alternatives together. AND binds tighter than OR, so without
  // them "WHERE Belob > 0 AND Konto = '1' OR Konto = '2'" would also bring every row of account 2,
  // whatever its amount.
  const std::u16string a1 = u"(UPPER(Konto) BETWEEN UPPER('1000') AND UPPER('1999'))";
  const std::u16string a2 = u"(UPPER(Navn) LIKE UPPER('%abc%'))";
  // A single BETWEEN holds no OR, so the date condition stands without brackets.
  const std::u16string dates = u"Dato BETWEEN '2025-03-01' AND  '2025-03-31'";
  // Only a line that begins with WHERE turns the prefix to AND; a WHERE further along a line does
  // not. In the "#DF alone" case it is therefore the replaced line itself that makes the following
  // "*A2" start with AND.
  const TLinesCase cases[] = {
      {"no WHERE: WHERE, then AND",
       {u"SELECT * FROM DebJour", u"*A1", u"*A2"},
       {u"SELECT * FROM DebJour", u"WHERE " + a1, u"AND " + a2}},
      {"after the statement's own WHERE",
       {u"SELECT * FROM DebJour", u"where Belob > 0", u"*A1"},
       {u"SELECT * FROM DebJour", u"where Belob > 0", u"AND " + a1}},
      {"date line",
       {u"SELECT * FROM DebJour", u"*D", u"*A1"},
       {u"SELECT * FROM DebJour", u"WHERE " + dates, u"AND " + a1}},
      {"#D, #DF and #DT use no prefix but turn it to AND",
       {u"SELECT * FROM DebJour WHERE Dato >=", u"#DF", u"AND Dato <=", u"#DT"},
       {u"SELECT * FROM DebJour WHERE Dato >=", u"'2025-03-01'", u"AND Dato <=", u"'2025-03-31'"}},
      {"#DF alone turns the prefix",
       {u"SELECT * FROM X", u"#DF", u"*A2"},
       {u"SELECT * FROM X", u"'2025-03-01'", u"AND " + a2}},
      {"#D", {u"SELECT * FROM X WHERE", u"#D"}, {u"SELECT * FROM X WHERE", dates}},
      {"a leading blank makes no parameter line",
       {u"SELECT * FROM X", u" *D", u"*D "},
       {u"SELECT * FROM X", u" *D", u"*D "}},
  };
  for (const TLinesCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto got = ReplaceParameterLines(c.Lines, MarchLimits());
    // Stops here on a wrong count, as the loop below would otherwise index past the end of
    // Expected.
    ASSERT_EQ(got.size(), c.Expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(A(got[i]), A(c.Expected[i])) << "line " << i;
  }
}

// If the empty "*A1" had used up the WHERE, the statement would go on with "AND ..." after the
// table name and would not be valid SQL.
TEST(ParameterLines, AnEmptyValueLeavesAnEmptyLineAndThePrefix) {
  TQueryLimits limits = MarchLimits();
  limits.AfgGen1.clear();
  const auto got = ReplaceParameterLines({u"SELECT * FROM X", u"*A1", u"*A2"}, limits);
  EXPECT_EQ(A(got[1]), "");
  EXPECT_EQ(A(got[2]), "WHERE (UPPER(Navn) LIKE UPPER('%abc%'))");
}

TEST(ParameterLines, ValueBeyondTheLimitsIsRefused) {
  TQueryLimits limits = MarchLimits();
  // One character more than a token may have. The error of BuildValueCondition must come through
  // ReplaceParameterLines unchanged.
  limits.AfgGen2 = std::u16string(21, u'x');
  EXPECT_THROW(ReplaceParameterLines({u"SELECT * FROM X", u"*A2"}, limits), ELimitTooLong);
}

TEST(ParameterLines, LinesAndStatementKind) {
  // CR LF counts as one break: counted separately, the two characters would give five lines
  // instead of four.
  EXPECT_EQ(tolva::SplitLines(u"a\r\nb\rc\nd").size(), 4u);
  // The closing CR LF ends the last line and does not start an empty one. JoinLines puts CR LF
  // after the last line too, so splitting joined lines gives the same lines back.
  EXPECT_EQ(tolva::SplitLines(u"a\r\n\r\nb\r\n"), (std::vector<std::u16string>{u"a", u"", u"b"}));
  EXPECT_EQ(A(tolva::JoinLines({u"a", u"b"})), "a\r\nb\r\n");
  EXPECT_TRUE(tolva::IsSelectStatement({u"select * from x"}));
  // The test for SELECT looks at the very start of the first line, so a leading blank or a comment
  // line makes the statement run as an update.
  EXPECT_FALSE(tolva::IsSelectStatement({u" SELECT * FROM X"}));
  EXPECT_FALSE(tolva::IsSelectStatement({u"/* liste */", u"SELECT * FROM X"}));
  EXPECT_FALSE(tolva::IsSelectStatement({u"UPDATE X SET A = 1"}));

  // "#DF" counts as a date line because it begins with "#D". " *A1" has a leading blank and is no
  // parameter line, so the first limit stays unused.
  const tolva::TParameterUse use = tolva::ParameterUseOf(u"SELECT\r\n#DF\r\n*A2\r\n *A1");
  EXPECT_TRUE(use.Date);
  EXPECT_FALSE(use.Limit1);
  EXPECT_TRUE(use.Limit2);
}

TEST(ReportName, UnsafeNamesAreRecognised) {
  for (const char16_t* name : {u"../x", u"a/b", u"a\\b", u"..", u"a\tb", u"a\nb"})
    EXPECT_TRUE(tolva::IsUnsafeReportName(name)) << A(name);
  // A single dot is allowed, as in "Liste 2025.1"; two dots in a row are not.
  for (const char16_t* name : {u"Debitorliste", u"Liste 2025.1", u"\u00C6bler"})
    EXPECT_FALSE(tolva::IsUnsafeReportName(name)) << A(name);
  EXPECT_EQ(A(tolva::ParameterHelpText()),
            A(u"* Parametre i SQL s\u00E6tninger.\r\r*A1 = Variabel afgr\u00E6nsning 1\r"
              u"*A2 = Variabel afgr\u00E6nsning 2\r*D  = Dato afgr\u00E6nsning\r"
              u"#D  = Dato afgr\u00E6nsning uden AND\r"
              u"#DF = Dato afgr\u00E6nsning kun FRA og uden AND\r"
              u"#DT = Dato afgr\u00E6nsning kun TIL og uden AND"));
}

// ---------------------------------------------------------------------------
// Running saved queries on the application's database

class SavedQueryTest : public mtest::AppTest {
 public:
  void SetUp() override {
    AppTest::SetUp();
    // Created without an owner, so the unique_ptr alone deletes it.
    Query = std::make_unique<morvat::TMORVATQuery>(nullptr);
    Query->SetDatabaseName(u"TOLVA");
  }
  void TearDown() override {
    // The reverse of SetUp: the query is released before the base class takes its own part down.
    Query.reset();
    AppTest::TearDown();
  }

  // Saves a query and makes it the current row.
  void AddSavedQuery(const std::u16string& Sql, const std::u16string& AfgGen1 = {},
                     bool StartPrompt = false, const std::u16string& StartTekst = {}) {
    morvat::TMORVATTable& t = *DM->TSqlAfg;
    t.Insert();
    t.FieldByName(u"Navn")->SetAsString(u"Test");
    t.FieldByName(u"SQLTxt")->SetAsString(Sql);
    // Prompt1 is the column that an "*A1" line puts its condition on, so AfgGen1 = "2000" becomes
    // a condition on Konto.
    t.FieldByName(u"Prompt1")->SetAsString(u"Konto");
    // Without a value the field is not assigned at all, so the row keeps it as a new row has it.
    if (!AfgGen1.empty()) t.FieldByName(u"AfgGen1")->SetAsString(AfgGen1);
    t.FieldByName(u"SamFelt")->SetAsString(u"Konto");
    t.FieldByName(u"StartPrompt")->SetAsBoolean(StartPrompt);
    if (!StartTekst.empty()) t.FieldByName(u"StartTekst")->SetAsString(StartTekst);
    t.Post();
  }

  std::unique_ptr<morvat::TMORVATQuery> Query;
  // Filled by RunSavedQuery and read by the checks after it.
  tolva::TSavedQueryView View;
};

TEST_F(SavedQueryTest, SelectOpensWithTheLimitsReplaced) {
  AddCustomer(u"1001", u"AKTIV", u"Jensen ApS");
  AddCustomer(u"1002", u"AKTIV", u"Hansen");
  AddCustomer(u"2001", u"AKTIV", u"Olsen");
  AddSavedQuery(u"SELECT Konto, Navn FROM StamOpl\r\n*A1\r\nORDER BY Konto", u"2000");
  // The limit typed in the window, not yet posted, is posted and used.
  DM->TSqlAfg->Edit();
  // The row is left in edit state here. The run must use this range and not the posted 2000, which
  // would match none of the three customers.
  DM->TSqlAfg->FieldByName(u"AfgGen1")->SetAsString(u"1000~1999");
  mtest::TDialogAnswerer answers;
  ASSERT_EQ(tolva::RunSavedQuery(*DM, *Query, View), tolva::TRunResult::Opened);
  // The row has neither a start text nor the start question, so a successful SELECT shows no
  // dialog.
  EXPECT_EQ(answers.Seen().size(), 0u);
  EXPECT_EQ(A(View.StatementAsRun),
            "SELECT Konto, Navn FROM StamOpl\r\n"
            "WHERE (UPPER(Konto) BETWEEN UPPER('1000') AND UPPER('1999'))\r\nORDER BY Konto\r\n");
  // 1001 and 1002 lie within 1000 to 1999; 2001 does not.
  EXPECT_EQ(A(View.CountText), "Antal poster: 2");
  EXPECT_EQ(View.FieldList, (std::vector<std::u16string>{u"Konto", u"Navn"}));
  EXPECT_EQ(A(View.GroupFieldName), "Konto");
  EXPECT_EQ(A(Query->FieldByName(u"Konto")->AsString()), "1001");
  EXPECT_EQ(DM->TSqlAfg->State(), dataset::dsBrowse);
  // Reads the row from the table again, so the next check sees what was posted and not what was
  // left in the buffer.
  DM->TSqlAfg->Refresh();
  EXPECT_EQ(A(DM->TSqlAfg->FieldByName(u"AfgGen1")->AsString()), "1000~1999");
}

TEST_F(SavedQueryTest, StartTextAndQuestionComeFirstAndNoEndsTheRun) {
  AddSavedQuery(u"SELECT Konto FROM StamOpl", {}, /*StartPrompt=*/true, u"L\u00E6s dette");
  {
    mtest::TDialogAnswerer answers;
    // The presses are used in the order the dialogs appear: first the start text, then the
    // question.
    answers.Press("OK");
    answers.Press("Nej");
    EXPECT_EQ(tolva::RunSavedQuery(*DM, *Query, View), tolva::TRunResult::Declined);
    ASSERT_EQ(answers.Seen().size(), 2u);
    EXPECT_EQ(answers.Seen()[0].Text, QString::fromUtf8("L\u00E6s dette"));
    EXPECT_EQ(answers.Seen()[0].Caption, QString("Information"));
    EXPECT_EQ(answers.Seen()[1].Text, QString::fromUtf8("Start k\u00F8rsel."));
    EXPECT_EQ(answers.Seen()[1].Buttons, (QStringList{"Ja", "Nej"}));
  }
  // Answering No leaves the query closed, and the same query can be run again afterwards.
  EXPECT_FALSE(Query->Active());
  mtest::TDialogAnswerer answers;
  answers.Press("OK");
  answers.Press("Ja");
  EXPECT_EQ(tolva::RunSavedQuery(*DM, *Query, View), tolva::TRunResult::Opened);
}

TEST_F(SavedQueryTest, OtherStatementsRunAsAnUpdate) {
  AddCustomer(u"1001", u"AKTIV", u"Jensen ApS");
  AddCustomer(u"1002", u"AKTIV", u"Hansen");
  // The "*A1" line becomes the WHERE of the UPDATE. The second customer is there to show that rows
  // outside the limit keep their name.
  AddSavedQuery(u"UPDATE StamOpl SET Navn = 'Ny'\r\n*A1", u"1002");
  mtest::TDialogAnswerer answers;
  answers.Press("OK");
  ASSERT_EQ(tolva::RunSavedQuery(*DM, *Query, View), tolva::TRunResult::Updated);
  ASSERT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(answers.Seen()[0].Text,
            QString::fromUtf8("SQL opdateringsk\u00F8rsel er udf\u00F8rt..."));
  EXPECT_EQ(A(DM->DebtorName(u"1002")), "Ny");
  EXPECT_EQ(A(DM->DebtorName(u"1001")), "Jensen ApS");
  // An update has no rows to show, so the query is not left open.
  EXPECT_FALSE(Query->Active());
}

TEST_F(SavedQueryTest, ValueBeyondTheLimitsRunsNothing) {
  AddCustomer(u"1001", u"AKTIV", u"Jensen ApS");
  // A DELETE shows the damage most clearly: if the condition were cut or dropped and the statement
  // still ran, customer 1001 would be gone.
  AddSavedQuery(u"DELETE FROM StamOpl\r\n*A1", std::u16string(21, u'1'));
  mtest::TDialogAnswerer answers;
  answers.Press("OK");
  EXPECT_EQ(tolva::RunSavedQuery(*DM, *Query, View), tolva::TRunResult::Refused);
  // ReplaceParameterLines raises, but RunSavedQuery shows the message to the user and returns
  // Refused, so its caller has nothing to catch.
  ASSERT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(ui::U16(answers.Seen()[0].Text), std::u16string(tolva::LimitTooLongMessage));
  EXPECT_EQ(A(DM->DebtorName(u"1001")), "Jensen ApS");
}

TEST_F(SavedQueryTest, ResultFieldsAreFormattedForTheGrid) {
  AddCustomer(u"1001", u"AKTIV", u"Jensen ApS");
  DM->TStamOpl2->First();
  DM->TStamOpl2->Edit();
  DM->TStamOpl2->FieldByName(u"SendEmail")->SetAsBoolean(true);
  DM->TStamOpl2->Post();
  // The product with 1.5 gives a plain floating-point column, next to two strings of different
  // width and a Boolean.
  Query->SQL().SetText(u"SELECT Email, Navn, LbNr * 1.5 AS F, SendEmail FROM StamOpl");
  Query->Open();
  // Email with 100 characters is shown 30 wide. Navn with exactly 30 is not wider than the limit,
  // so it keeps its own width, returned as 0.
  const std::vector<int> widths = tolva::FormatResultFields(*Query);
  // Email holds 100 characters, Navn 30.
  EXPECT_EQ(widths, (std::vector<int>{30, 0, 0, 4}));
  // Must hold before the cast below, which does not check the field's class itself.
  ASSERT_EQ(Query->FieldByName(u"F")->DataType(), dataset::ftFloat);
  EXPECT_EQ(A(static_cast<dataset::TFloatField*>(Query->FieldByName(u"F"))->DisplayFormat),
            "###,###,##0.00");
  EXPECT_EQ(A(Query->FieldByName(u"SendEmail")->DisplayText()), "Ja");
  Query->Close();

  // Currency keeps its own format.
  Query->SQL().SetText(u"SELECT Belob FROM AdvisDeb");
  Query->Open();
  tolva::FormatResultFields(*Query);
  EXPECT_EQ(A(static_cast<dataset::TFloatField*>(Query->FieldByName(u"Belob"))->DisplayFormat), "");
}

TEST_F(SavedQueryTest, CsvFileHoldsQuotedValuesWithoutHeading) {
  AddCustomer(u"1001", u"AKTIV", u"Jensen ApS");
  AddCustomer(u"1002", u"AKTIV", u"S\u00F8ren \"Bager\"; Hansen");
  AddSavedQuery(u"SELECT Konto, Navn FROM StamOpl");
  ASSERT_EQ(tolva::RunSavedQuery(*DM, *Query, View), tolva::TRunResult::Opened);
  const std::string path = rtl::WideToAnsi(FolderWithDelimiter()) + "ud.csv";
  {
    std::ofstream old(path);
    // Longer than the new content, so any of it left behind would show at the end of the file.
    old << "older and longer content that must go";
  }
  tolva::SaveQueryAsCsv(*Query, View.FieldList, rtl::AnsiToWide(path));
  // Binary mode keeps CR and LF as they were written, so the row ends are compared too.
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // \xF8 is the single Windows-1252 byte of the Danish letter; in UTF-8 it would be two bytes. The
  // ";" after "Bager" lies within the quotes and does not end the field.
  EXPECT_EQ(bytes.str(),
            "\"1001\";\"Jensen ApS\";\r\n"
            "\"1002\";\"S\xF8ren \"\"Bager\"\"; Hansen\";\r\n");
}

TEST_F(SavedQueryTest, CsvDatesAndTimesAreWrittenAsTheirFieldsWriteThem) {
  DM->TDebJour2->Insert();
  DM->TDebJour2->FieldByName(u"Konto")->SetAsString(u"1001");
  DM->TDebJour2->FieldByName(u"Dato")->SetAsDateTime(rtl::EncodeDate(2025, 3, 5));
  DM->TDebJour2->Post();
  // The second row gets no Dato and so stands for an empty date in the file.
  DM->TDebJour2->Insert();
  DM->TDebJour2->FieldByName(u"Konto")->SetAsString(u"1002");
  DM->TDebJour2->Post();
  Query->SQL().SetText(u"SELECT Konto, Dato, CURRENT_TIME AS Kl FROM DebJour ORDER BY Konto");
  Query->Open();
  std::string expected;
  // The expected text is taken from the fields themselves, since the current time differs from run
  // to run. The loop leaves the query at its end, so SaveQueryAsCsv has to go back to the first
  // row on its own.
  for (Query->First(); !Query->Eof(); Query->Next())
    expected += "\"" + A(Query->FieldByName(u"Konto")->AsString()) + "\";\"" +
                A(Query->FieldByName(u"Dato")->AsString()) + "\";\"" +
                A(Query->FieldByName(u"Kl")->AsString()) + "\";\r\n";
  const std::string path = rtl::WideToAnsi(FolderWithDelimiter()) + "datoer.csv";
  tolva::SaveQueryAsCsv(*Query, {u"Konto", u"Dato", u"Kl"}, rtl::AnsiToWide(path));
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), expected);
  // Checked separately because both sides come from the same field texts: an empty date must give
  // an empty pair of quotes and not some zero date.
  EXPECT_NE(expected.find("\"1002\";\"\";"), std::string::npos) << expected;
}

TEST_F(SavedQueryTest, CsvFileThatCannotBeWrittenRaisesNamingIt) {
  AddSavedQuery(u"SELECT Konto, Navn FROM StamOpl");
  ASSERT_EQ(tolva::RunSavedQuery(*DM, *Query, View), tolva::TRunResult::Opened);
  // The folder "mangler" is not created, so the file cannot be opened for writing.
  const std::u16string path = FolderWithDelimiter() + u"mangler/ud.csv";
  try {
    tolva::SaveQueryAsCsv(*Query, View.FieldList, path);
    ADD_FAILURE() << "no failure";
  } catch (const rtl::Exception& e) {
    EXPECT_NE(e.Message().find("mangler/ud.csv"), std::string::npos) << e.Message();
  }
}

TEST_F(SavedQueryTest, DateButtonsSetTheRange) {
  AddSavedQuery(u"SELECT Konto FROM StamOpl");
  // A fixed day, so the application's clock must stand on it for the test to pass.
  const rtl::TDateTime today = rtl::EncodeDate(2025, 3, 5);
  struct TCase {
    tolva::TDateButton Button;
    // Kept apart from From because an empty date and the value 0 are different things in the
    // field: the test asks IsNull.
    bool FromEmpty;
    rtl::TDateTime From;
    rtl::TDateTime To;
  };
  // The order matters: Today fills FraDato first, so the next case shows that the button really
  // empties a field that had a value.
  const TCase cases[] = {
      {tolva::TDateButton::Today, false, today, today},
      {tolva::TDateButton::UpToToday, true, 0, today},
      {tolva::TDateButton::UpTo2100, true, 0, rtl::EncodeDate(2100, 12, 31)},
  };
  for (const TCase& c : cases) {
    tolva::SetQueryDates(*DM, c.Button);
    EXPECT_EQ(DM->TSqlAfg->State(), dataset::dsBrowse);
    DM->TSqlAfg->Refresh();
    EXPECT_EQ(DM->TSqlAfg->FieldByName(u"FraDato")->IsNull(), c.FromEmpty);
    if (!c.FromEmpty) {
      EXPECT_EQ(DM->TSqlAfg->FieldByName(u"FraDato")->AsDateTime(), c.From);
    }
    EXPECT_EQ(DM->TSqlAfg->FieldByName(u"TilDato")->AsDateTime(), c.To);
  }
  EXPECT_EQ(A(tolva::QueryTemplatePath(u"/p/", u"Liste")), "/p/RapportSQL/Liste.fr3");
}

}  // namespace
