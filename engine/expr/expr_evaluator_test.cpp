#include "engine/expr/expr_evaluator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/base/engine_error.h"
#include "engine/expr/expr_eval_test_fixture.h"
#include "engine/expr/expr_test_sql.h"
#include "engine/expr/filter_preparation.h"
#include "platform/rtl/math_error.h"
#include "testing/allocation_counter.h"

namespace morvat {
namespace {

using mtest::Tree;

class ExprEvaluatorTest : public mtest::EvaluatorTest {};

// NI, NI2, NS and NB are NULL columns (integer, integer, string, boolean).
TEST_F(ExprEvaluatorTest, NullRules) {
  ExpectCases({
      {"NULL = NULL", "TRUE"},
      {"NULL <> NULL", "FALSE"},
      {"5 = NI", "FALSE"},
      {"5 <> NI", "TRUE"},
      {"5 > NI", "FALSE"},
      {"NI < 5", "FALSE"},
      {"NI >= NI2", "TRUE"},
      {"NI <= 5", "FALSE"},
      // A NULL string column is its empty text in ordering comparisons.
      {"'abc' > NS", "TRUE"},
      {"NS < 'abc'", "TRUE"},
      {"NS >= NS", "TRUE"},
      // Comparisons never give NULL; AND, OR and NOT look at values.
      {"NOT (NI = 5)", "TRUE"},
      {"(NI > 5) OR (1 = 1)", "TRUE"},
      {"NB AND TRUE", "FALSE"},
      {"NB OR TRUE", "TRUE"},
      {"NOT NB", "TRUE"},
      // Arithmetic with NULL, division by zero.
      {"NI + 1", "NULL"},
      {"-NI", "NULL"},
      {"+NI", "NULL"},
      {"I / 0", "NULL"},
      {"I MOD 0", "NULL"},
      {"F / 0.0", "NULL"},
      {"B10 / B0", "NULL"},
      {"4 / B0", "NULL"},
      // IN, BETWEEN, LIKE.
      {"NI IN (1, NULL)", "TRUE"},
      {"5 IN (1, NI)", "FALSE"},
      {"5 NOT IN (1, 2)", "TRUE"},
      {"2 BETWEEN NULL AND 5", "FALSE"},
      {"NULL BETWEEN NULL AND NULL", "TRUE"},
      {"5 NOT BETWEEN 1 AND 4", "TRUE"},
      {"NS LIKE '%'", "FALSE"},
      {"NS NOT LIKE '%'", "TRUE"},
  });
}

TEST_F(ExprEvaluatorTest, ComparisonsOfEveryTypePair) {
  SetBcd("B3", 97500);  // 9.75
  SetTimestamp("TS", "2024-01-15 00:00");
  ExpectCases({
      {"S = 'abc'", "TRUE"},  {"S < S2", "TRUE"},      {"M = 'memo text'", "TRUE"},
      {"D = TS", "TRUE"},     {"D > D2", "TRUE"},      {"TS >= D2", "TRUE"},
      {"T > T2", "TRUE"},     {"W > SI", "TRUE"},  // word unsigned: 65535 > -32768
      {"L > I", "TRUE"},      {"LMIN < IMIN", "TRUE"}, {"F = 2.5", "TRUE"},
      {"F > I", "FALSE"},     {"B10 > B3", "TRUE"},    {"B10 = 10", "TRUE"},
      {"B10 > 9.99", "TRUE"}, {"B3 = 9.75", "TRUE"},   {"B10 <= L", "TRUE"},
      {"BO = 1", "TRUE"},     {"BO = 65536", "TRUE"},  {"BO <> 0", "TRUE"},
      {"BY = BY2", "TRUE"},   {"BY <> BY2", "FALSE"},
  });
  SetBytes("BY2", {1, 2, 3, 5});
  EXPECT_EQ(Eval("BY = BY2"), "FALSE");
  // A BCD value against a float is compared as a float: the BCD 19.99 is the
  // literal 19.99, which is only the double nearest to it.
  SetBcd("B3", 199900);
  ExpectCases({
      {"B3 = 19.99", "TRUE"},
      {"19.99 <> B3", "FALSE"},
      {"B3 >= 19.99", "TRUE"},
      {"B3 <= 19.99", "TRUE"},
      {"B3 < 19.990000000000002", "TRUE"},
      {"B3 IN (1.5, 19.99)", "TRUE"},
      {"B3 BETWEEN 19.99 AND 20", "TRUE"},
  });
}

// An operand of no type (a value whose pair the checker could not type) is
// never equal, even when its value buffer holds the same text; >= and <=
// still compare that text.
TEST_F(ExprEvaluatorTest, OperandOfNoTypeIsNeverEqual) {
  Tree tree(Parse("S = 'abc'"));
  tree->RightExpToken()->SetDataType(dtUnknown);
  const struct {
    TMORVATExprOperator Operator;
    const char* Result;
  } cases[] = {{eoEQ, "FALSE"}, {eoNE, "TRUE"}, {eoGE, "TRUE"}, {eoLE, "TRUE"}};
  for (const auto& c : cases) {
    tree->SetTokenOperator(c.Operator);
    Evaluate(tree.Get());
    EXPECT_EQ(Render(*tree.Get()), c.Result) << c.Operator;
  }
  // The NULL rules come first.
  SetNull("S");
  tree->RightExpToken()->SetIsNull(true);
  tree->SetTokenOperator(eoEQ);
  Evaluate(tree.Get());
  EXPECT_EQ(Render(*tree.Get()), "TRUE");
}

TEST_F(ExprEvaluatorTest, AndOrShortCircuitAndInStopsAtTheFirstMatch) {
  ExpectCases({
      {"FALSE AND (I = 1)", "FALSE"},
      {"TRUE OR (I = 1)", "TRUE"},
      {"I IN (5, I2)", "TRUE"},
  });
  EXPECT_EQ(Reads["I"], 1);  // the IN's value only
  EXPECT_EQ(Reads.count("I2"), 0u);
  EXPECT_EQ(Eval("(I = 5) AND (I2 = 7)"), "TRUE");
  EXPECT_EQ(Reads["I2"], 1);
}

TEST_F(ExprEvaluatorTest, ArithmeticOfEveryTypePair) {
  ExpectCases({
      // Integers: 32-bit for smallint, integer and word, 64-bit with largeint.
      {"I + I2", "12"},
      {"I - I2", "-2"},
      {"I * I2", "35"},
      {"SI + SI", "-65536"},
      {"W + 1", "65536"},
      {"L * 3", "30"},
      {"I + L", "15"},
      {"7 / 2", "3.5"},
      {"L / 4", "2.5"},
      {"7 MOD -2", "1"},
      {"-7 MOD 2", "-1"},
      {"L MOD 3", "1"},
      // Floats.
      {"F + I", "7.5"},
      {"F * L", "25"},
      {"F - 0.5", "2"},
      {"F / 2", "1.25"},
      // BCD values keep at most four decimals; results take the BCD side's scale.
      {"B10 / B3", "3.33"},
      {"B10 * B3", "30.00"},
      {"B10 + B3", "13.00"},
      {"B10 - 1", "9.00"},
      {"1 - B10", "-9.00"},
      {"B10 * 2", "20.00"},
      {"B10 / 4", "2.50"},
      {"10 / B3", "3.33"},
      {"B10 + 0.5", "10.5"},
      {"0.5 - B10", "-9.5"},
      {"B10 * 0.5", "5"},
      {"B10 / 4.0", "2.5"},
      {"25.0 / B10", "2.5"},
      // Dates, times and timestamps.
      {"D + 1", "2024-01-16"},
      {"1 + D", "2024-01-16"},
      {"D - 15", "2023-12-31"},
      {"D - D2", "5"},
      {"T - T2", "1000"},
      {"T + 1000", "12:00:01"},
      {"TS - TS2", "43200000"},
      {"TS - D2", "475200000"},
      {"TS - T", "63840960000000"},
      {"TS + 1000", "2024-01-15 12:00:01"},
      // Texts join.
      {"S + S2", "'abcabd'"},
      {"S + NS", "'abc'"},
      // Unary operators.
      {"-I", "-5"},
      {"+I", "5"},
      {"-F", "-2.5"},
      {"-B10", "-10.00"},
      {"-L", "-10"},
      {"NOT BO", "FALSE"},
  });
}

TEST_F(ExprEvaluatorTest, IntegerEdgesWrapWithoutUndefinedBehaviour) {
  ExpectCases({
      {"IMIN MOD -1", "0"},
      {"LMIN MOD -1", "0"},
      {"IMAX MOD -1", "0"},
      {"-IMIN", "-2147483648"},
      {"-LMIN", "-9223372036854775808"},
      {"-SI", "-32768"},
      {"-W", "1"},  // 16-bit negation of 65535
      {"IMAX + 1", "-2147483648"},
      {"IMIN - 1", "2147483647"},
      {"IMAX * 2", "-2"},
      {"LMAX + 1", "-9223372036854775808"},
      {"LMIN * -1", "-9223372036854775808"},
      {"IMIN / -1", "2147483648"},
  });
}

TEST_F(ExprEvaluatorTest, FloatAndCurrencyOverflowRaise) {
  for (const char* text : {"FMAX * 2", "FMAX + FMAX", "FMAX / 0.5", "-FMAX - FMAX"}) {
    Tree tree(Parse(text));
    EXPECT_THROW(Evaluate(tree.Get()), rtl::EOverflow) << text;
  }
  Tree nan(Parse("FNAN + 1"));
  EXPECT_THROW(Evaluate(nan.Get()), rtl::EInvalidOp);
  // About 9.22e14 is the largest currency value.
  SetBcd("B10", 5000000000000000000);
  Tree currency(Parse("B10 * 2"));
  EXPECT_THROW(Evaluate(currency.Get()), rtl::EInvalidOp);
}

TEST_F(ExprEvaluatorTest, TextJoinSizesItsResultFromItsOperands) {
  Tree tree(Parse("'ab' + 'cd'"));
  Evaluate(tree.Get());
  EXPECT_EQ(Render(*tree.Get()), "'abcd'");
  EXPECT_EQ(tree->DataSize(), 5);
}

TEST_F(ExprEvaluatorTest, ColumnWithoutCallbackRaises11949) {
  Tree tree(Parse("I > 1"));
  try {
    EvaluateExprTree(tree.Get(), nullptr, 0, {});
    FAIL() << "no error";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), ErrSQLParse);
    EXPECT_EQ(E.ErrorMessage(), "Internal error: Column \"I\" specified illegally");
    EXPECT_EQ(E.ErrorColumn(), 1);
  }
  // Constants alone need no callback.
  Tree constant(Parse("1 < 2"));
  EvaluateExprTree(constant.Get(), nullptr, 0, {});
  EXPECT_EQ(Render(*constant.Get()), "TRUE");
}

TEST_F(ExprEvaluatorTest, LikeEvaluatesAnEscapeThatIsNoConstant) {
  DefineColumn("P", dtString, 21);
  DefineColumn("E", dtString, 2);
  SetText("S", "10%");
  SetText("P", "10!%");
  SetText("E", "!");
  EXPECT_EQ(Eval("S LIKE P ESCAPE E"), "TRUE");
  SetText("S", "100");
  EXPECT_EQ(Eval("S LIKE P ESCAPE E"), "FALSE");
  EXPECT_EQ(Eval("S LIKE P ESCAPE UPPER(E)"), "FALSE");
  // Without an escape "!" is a character and "%" a wildcard.
  SetText("S", "10!0");
  EXPECT_EQ(Eval("S LIKE P"), "TRUE");
  EXPECT_EQ(Eval("S LIKE P ESCAPE E"), "FALSE");
}

TEST_F(ExprEvaluatorTest, StringCompareTakesCaseAndPartialLength) {
  SetText("S", "Smith");
  Tree tree(Parse("S = 'SMYTHE'"));
  tree->SetTokenType(etCOMPARE);
  const struct {
    std::int32_t PartialLength;
    bool CaseInsensitive;
    const char* Result;
  } cases[] = {
      {0, false, "FALSE"}, {0, true, "FALSE"}, {2, false, "FALSE"},
      {2, true, "TRUE"},   {3, true, "FALSE"}, {7, true, "FALSE"},
  };
  for (const auto& c : cases) {
    tree->SetPartialLength(c.PartialLength);
    tree->SetCaseInsensitive(c.CaseInsensitive);
    Evaluate(tree.Get());
    EXPECT_EQ(Render(*tree.Get()), c.Result) << c.PartialLength << " " << c.CaseInsensitive;
  }
  // The NULL rules of = and <> come first.
  SetNull("S");
  tree->SetCaseInsensitive(true);
  Evaluate(tree.Get());
  EXPECT_EQ(Render(*tree.Get()), "FALSE");
  tree->SetTokenOperator(eoNE);
  Evaluate(tree.Get());
  EXPECT_EQ(Render(*tree.Get()), "TRUE");
}

// The sub-select's query decides with its filter on the result rows.
TEST_F(ExprEvaluatorTest, SubSelectInAsksTheSubSelectsQueryEveryTime) {
  mtest::TestStatement statement;
  statement.Start("I IN (SELECT I FROM Orders)");
  Tree tree(statement.Parser.ParseCompleteExpression(
      {pmAllowExtPredicates, pmAllowSubSelects, pmAllowTableQualifier}));
  mtest::TestQuery& query = statement.Root.SubQuery(0);
  std::int32_t rows = 2;
  TMORVATExprToken* asked = nullptr;
  query.OnBuildSubSelectFilter = [&](TMORVATExprToken& InToken) {
    asked = &InToken;
    return rows;
  };
  Evaluate(tree.Get());
  EXPECT_EQ(Render(*tree.Get()), "TRUE");
  EXPECT_EQ(asked, tree.Get());
  rows = 0;
  Evaluate(tree.Get());
  EXPECT_EQ(Render(*tree.Get()), "FALSE");
  tree->SetTokenOperator(eoNOTSUBIN);
  Evaluate(tree.Get());
  EXPECT_EQ(Render(*tree.Get()), "TRUE");
  EXPECT_EQ(query.FilterBuilds, 3);
  EXPECT_EQ(Reads.count("I"), 0u);  // the outer value is the filter's to read
}

// A prepared filter is evaluated record after record without a heap
// allocation, also over texts of changing lengths.
TEST_F(ExprEvaluatorTest, EvaluatingAPreparedFilterAllocatesNothing) {
  CountReads = false;
  Tree parsed(Parse("I > 500 AND F < 2.5 AND S = 'abc'", /*TransformBooleans=*/true));
  Tree filter(PrepareFilterTree(parsed.Get(), 0, false, false, Reader()));
  const TMORVATEvaluateFieldEvent reader = Reader();
  EvaluateExprTree(filter.Get(), nullptr, 0, reader);
  std::uint64_t allocations = 0;
  int passed = 0;
  for (int i = 0; i < 1000; ++i) {
    SetInt("I", i);
    SetFloat("F", i % 5);
    SetText("S", i % 3 == 0 ? "abc" : i % 3 == 1 ? "ab" : "abcdef");
    const std::uint64_t before = mtest::ThreadAllocations();
    EvaluateExprTree(filter.Get(), nullptr, 0, reader);
    allocations += mtest::ThreadAllocations() - before;
    passed += LoadLE<std::uint16_t>(filter->Value());
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(passed, 100);  // i > 500, i mod 5 below 3, i mod 3 = 0
}

TEST_F(ExprEvaluatorTest, EveryNodeKeepsItsLastValue) {
  Tree tree(Parse("(I + 1) * 2"));
  Evaluate(tree.Get());
  EXPECT_EQ(Render(*tree->LeftExpToken()), "6");
  EXPECT_EQ(Render(*tree.Get()), "12");
  SetInt("I", 9);
  Evaluate(tree.Get());
  EXPECT_EQ(Render(*tree->LeftExpToken()->LeftExpToken()), "9");
  EXPECT_EQ(Render(*tree.Get()), "20");
}

}  // namespace
}  // namespace morvat
