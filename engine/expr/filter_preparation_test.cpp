/*
 * Checks the prepared trees by their shape and by their answers. Most tests parse a filter text,
 * prepare it, inspect node types, constants and partial lengths, then set column values in the
 * fixture and evaluate. Several also evaluate the parsed tree, to show that a rewrite does not
 * change the answer. Column values stay set between evaluations, so a test must set the columns
 * whose earlier values would disturb it. The last tests call the pattern check and the in-place
 * rewrites directly.
 */
#include "engine/expr/filter_preparation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/expr_eval_test_fixture.h"
#include "engine/expr/expr_tree.h"
#include "platform/rtl/date_time.h"
#include "testing/engine/fake_clock.h"

namespace morvat {
namespace {

using mtest::Tree;

// Adds preparation and evaluation of whole filters to the evaluator fixture, whose record supplies
// the columns.
class FilterPreparationTest : public mtest::EvaluatorTest {
 protected:
  // The filter text parsed, checked as a filter is and prepared; the parsed
  // tree is freed, as a filter frees it.
  TMORVATExprToken* Prepared(std::string_view Text, bool CaseInsensitive = false,
                             bool NoPartialMatch = false) {
    // Ends with this function, so each later evaluation runs without the source tree.
    Tree parsed(Parse(Text, /*TransformBooleans=*/true));
    return PrepareFilterTree(parsed.Get(), 0, CaseInsensitive, NoPartialMatch, Reader());
  }

  bool Passes(TMORVATExprToken* Filter) {
    Evaluate(Filter);
    // A Boolean value is two bytes wide, and nonzero means that the record passes.
    return LoadLE<std::uint16_t>(Filter->Value()) != 0;
  }

  // The filter's answer for each value of the string column S (nullptr:
  // NULL).
  std::vector<bool> AnswersForS(TMORVATExprToken* Filter,
                                std::initializer_list<const char*> Values) {
    std::vector<bool> answers;
    for (const char* value : Values) {
      if (value == nullptr)
        SetNull("S");
      else
        SetText("S", value);
      // One filter serves the whole list, as it would record after record, so a state left over
      // from an earlier value would show. S keeps the last value afterwards.
      answers.push_back(Passes(Filter));
    }
    return answers;
  }
};

TEST_F(FilterPreparationTest, StarPatternsBecomePrefixCompares) {
  {
    Tree filter(Prepared("S = 'Sm*'"));
    EXPECT_EQ(filter->TokenType(), etCOMPARE);
    // The two characters before the star. "S" is shorter than the prefix and "sm" differs in case,
    // so both fail below.
    EXPECT_EQ(filter->PartialLength(), 2);
    EXPECT_EQ(Render(*filter->RightExpToken()), "'Sm'");
    EXPECT_EQ(filter->RightExpToken()->DataSize(), 3);
    EXPECT_EQ(AnswersForS(filter.Get(), {"Smith", "Sm", "S", "sm", nullptr}),
              (std::vector<bool>{true, true, false, false, false}));
  }
  {  // The whole text, star included.
    Tree filter(Prepared("S = 'Sm*'", false, /*NoPartialMatch=*/true));
    EXPECT_EQ(filter->TokenType(), etCOMPARE);
    // The pattern is recognised and makes a compare node, but NoPartialMatch stops before the
    // prefix is cut, so only the text "Sm*" itself matches.
    EXPECT_EQ(filter->PartialLength(), 0);
    EXPECT_EQ(AnswersForS(filter.Get(), {"Smith", "Sm*"}), (std::vector<bool>{false, true}));
  }
  {
    Tree filter(Prepared("S = 'a*b'"));
    // A star followed by another character is no trailing run, and with case counting nothing is
    // left to rewrite.
    EXPECT_EQ(filter->TokenType(), etBINARY);
    EXPECT_EQ(AnswersForS(filter.Get(), {"a*b", "axb"}), (std::vector<bool>{true, false}));
  }
  {  // Without case a*b is compared whole, its star a character.
    Tree filter(Prepared("S = 'a*b'", /*CaseInsensitive=*/true));
    EXPECT_EQ(filter->TokenType(), etCOMPARE);
    EXPECT_TRUE(filter->CaseInsensitive());
    EXPECT_EQ(filter->PartialLength(), 0);
    EXPECT_EQ(AnswersForS(filter.Get(), {"A*B", "axb"}), (std::vector<bool>{true, false}));
  }
  {
    Tree filter(Prepared("S <> 'sm*'", /*CaseInsensitive=*/true));
    // NULL does not start with the prefix, so <> holds for it.
    EXPECT_EQ(AnswersForS(filter.Get(), {"SMITH", "Jones", nullptr}),
              (std::vector<bool>{false, true, true}));
  }
  {  // Every record, NULL names included; <> none.
    Tree all(Prepared("S = '*'"));
    EXPECT_EQ(all->TokenType(), etBINARY);
    EXPECT_EQ(AnswersForS(all.Get(), {"x", nullptr}), (std::vector<bool>{true, true}));
    // Two stars are still one run with an empty prefix. The node keeps <> between two TRUE
    // constants, which fails for every record.
    Tree none(Prepared("S <> '**'"));
    EXPECT_EQ(AnswersForS(none.Get(), {"x", nullptr}), (std::vector<bool>{false, false}));
  }
}

TEST_F(FilterPreparationTest, LikePrefixesBecomeCompares) {
  // PartialLength counts the prefix after its escapes are resolved: 'a!%b%' gives a%b, hence 3,
  // and 'a!!%' gives a!, hence 2. It is checked only for rewritten rows.
  const struct {
    const char* Text;
    bool Rewritten;
    std::int32_t PartialLength;
  } cases[] = {
      {"S LIKE 'Sm%'", true, 2},
      {"S NOT LIKE 'Sm%%'", true, 2},
      {"S LIKE 'S_m%'", false, 0},
      {"S LIKE '%m'", false, 0},
      {"S LIKE 'Sm'", false, 0},
      {"S LIKE 'ab\\%%' ESCAPE '\\'", true, 3},
      {"S LIKE '\\%' ESCAPE '\\'", false, 0},
      // The escapes of the prefix are resolved as LIKE reads them.
      {"S LIKE 'a!%b%' ESCAPE '!'", true, 3},
      {"S LIKE 'a!!%' ESCAPE '!'", true, 2},
      {"S LIKE 'a%!' ESCAPE '!'", false, 0},
      // An escape known only per record keeps LIKE.
      {"S LIKE 'ab%' ESCAPE S2", false, 0},
      {"S LIKE S2", false, 0},
  };
  // The texts tell resolved escapes from unresolved ones: "abc" must fail 'ab\%%', whose prefix is
  // "ab%", and "a!%bc" must fail 'a!%b%', whose prefix is "a%b".
  const std::initializer_list<const char*> values = {"Smith", "Sm",  "Sim", "Sxm",  "ab%",  "ab%c",
                                                     "abc",   "%",   "a%b", "a%bc", "a!bc", "a!%bc",
                                                     "a!",    "a!x", "am",  "",     nullptr};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    Tree filter(Prepared(c.Text));
    EXPECT_EQ(filter->TokenType(), c.Rewritten ? etCOMPARE : etEXTBINARY);
    if (c.Rewritten) {
      EXPECT_EQ(filter->PartialLength(), c.PartialLength);
      // Value and pattern have become the left and right operands, and the escape is gone.
      EXPECT_EQ(filter->ArgumentCount(), 0);
    }
    // The same answers as LIKE itself (on texts; NULL comes below).
    Tree like(Parse(c.Text, true));
    for (const char* value : values) {
      if (value == nullptr) continue;
      SetText("S", value);
      // Only the two rows that name S2 read this, one as its escape and one as its whole pattern.
      SetText("S2", "!");
      EXPECT_EQ(Passes(filter.Get()), Passes(like.Get())) << value;
    }
  }
  Tree prefix(Prepared("S LIKE 'ab\\%%' ESCAPE '\\'"));
  // The escaped percent sign remains as a character, while the wildcard and the escape are gone.
  EXPECT_EQ(Render(*prefix->RightExpToken()), "'ab%'");
  // NULL LIKE 'Sm%' is false and NULL NOT LIKE 'Sm%' true, as LIKE says.
  Tree like(Prepared("S LIKE 'Sm%'"));
  Tree notLike(Prepared("S NOT LIKE 'Sm%'"));
  SetNull("S");
  EXPECT_FALSE(Passes(like.Get()));
  EXPECT_TRUE(Passes(notLike.Get()));
  // S LIKE '%' holds for every record, NULL included.
  Tree all(Prepared("S LIKE '%'"));
  EXPECT_EQ(AnswersForS(all.Get(), {"x", nullptr}), (std::vector<bool>{true, true}));
}

TEST_F(FilterPreparationTest, ColumnFreeSubtreesAreComputedOnce) {
  {
    Tree filter(Prepared("NOT (1 = 2)"));
    // NOT is a unary node without a column, so it folds itself even at the root, where no parent
    // decides for it.
    EXPECT_EQ(filter->TokenType(), etCONST);
    EXPECT_TRUE(Passes(filter.Get()));
  }
  {
    Tree filter(Prepared("F > -5"));
    const TMORVATExprToken* constant = filter->RightExpToken();
    EXPECT_EQ(constant->TokenType(), etCONST);
    // The whole number is folded against F and is exact as a float, so it takes the column's type.
    EXPECT_EQ(constant->DataType(), dtFloat);
    EXPECT_EQ(Render(*constant), "-5");
    EXPECT_EQ(constant->TokenLiteral(), "-5");
  }
  {
    Tree filter(Prepared("I + (2 * 3) = 11"));
    EXPECT_EQ(filter->LeftExpToken()->RightExpToken()->TokenType(), etCONST);
    EXPECT_EQ(Render(*filter->LeftExpToken()->RightExpToken()), "6");
    SetInt("I", 5);
    EXPECT_TRUE(Passes(filter.Get()));
  }
  // CURRENT_TIME is the time of the preparation.
  auto clock = std::make_shared<mtest::TFakeClock>();
  clock->SetNow(rtl::EncodeDate(2024, 3, 1) + rtl::EncodeTime(10, 0, 0, 0));
  // The clock must be in place before the filter is prepared, because folding reads it then.
  Engine().SetClock(clock);
  Tree filter(Prepared("T > CURRENT_TIME"));
  SetTime("T", "10:00:01");
  EXPECT_TRUE(Passes(filter.Get()));
  // Moves the clock past 10:00:01; a filter that read the time again would no longer pass.
  clock->Advance(3600000);
  EXPECT_TRUE(Passes(filter.Get()));
}

// A constant takes the column's type only when its value is exact in it;
// otherwise the comparison stays one of mixed types, exact, and cannot use an
// index on the column. The prepared filter answers as the checked tree does.
TEST_F(FilterPreparationTest, InexactConstantsKeepTheirType) {
  // Value goes into Column before the evaluation, and ConstantType is the type the folded constant
  // should end with. I = 2.0 is exact and becomes an integer; SI = 40000 does not fit and keeps
  // its type.
  const struct {
    const char* Text;
    const char* Column;
    std::int64_t Value;
    bool Passes;
    TMORVATDataType ConstantType;
  } cases[] = {
      {"I = 2.5", "I", 2, false, dtFloat},
      {"I < 2.5", "I", 2, true, dtFloat},
      {"I > 2.5", "I", 2, false, dtFloat},
      {"I > 2.5", "I", 3, true, dtFloat},
      {"I <= -2.5", "I", -2, false, dtFloat},
      {"I = 2.0", "I", 2, true, dtInteger},
      {"I = 1e300", "I", 2147483647, false, dtFloat},
      {"I < 3000000000", "I", 2147483647, true, dtLargeInt},
      {"SI = 40000", "SI", 32767, false, dtInteger},
      {"SI < 40000", "SI", 32767, true, dtInteger},
      {"SI = 300", "SI", 300, true, dtSmallInt},
      {"W > -1", "W", 0, true, dtInteger},
      {"W = 65535", "W", 65535, true, dtWord},
      {"F = 9007199254740993", "F", 0, false, dtLargeInt},
      {"L = 9007199254740992.0", "L", 9007199254740992, true, dtLargeInt},
      {"BO = 2", "BO", 1, true, dtBoolean},
      {"BO = 1", "BO", 1, true, dtBoolean},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    if (std::string_view(c.Column) == "F")
      SetFloat("F", 9007199254740992.0);
    else if (std::string_view(c.Column) == "I")
      SetInt("I", static_cast<std::int32_t>(c.Value));
    else
      SetWhole(c.Column, c.Value);
    Tree filter(Prepared(c.Text));
    Tree checked(Parse(c.Text, true));
    EXPECT_EQ(Passes(filter.Get()), c.Passes);
    // The unprepared tree must agree, so the expected answer belongs to the expression and not to
    // the rewrite.
    EXPECT_EQ(Passes(checked.Get()), c.Passes);
    const TMORVATExprToken& constant = *filter->RightExpToken();
    EXPECT_EQ(constant.DataType(), c.ConstantType);
    // An index can serve the comparison exactly when the constant ended in the column's type.
    EXPECT_EQ(IsIndexableConstant(*filter->LeftExpToken(), constant),
              c.ConstantType == filter->LeftExpToken()->DataType());
  }

  // Dates against timestamps: exact at midnight only.
  Tree midnight(Prepared("D = CAST('2024-01-15 00:00' AS TIMESTAMP)"));
  // Midnight loses nothing as a date, while 10:00 would lose its time and so stays a timestamp.
  EXPECT_EQ(midnight->RightExpToken()->DataType(), dtDate);
  EXPECT_TRUE(Passes(midnight.Get()));
  Tree morning(Prepared("D = CAST('2024-01-15 10:00' AS TIMESTAMP)"));
  EXPECT_EQ(morning->RightExpToken()->DataType(), dtTimestamp);
  EXPECT_FALSE(Passes(morning.Get()));
  Tree before(Prepared("D < CAST('2024-01-15 10:00' AS TIMESTAMP)"));
  // The date counts as midnight of the same day, which lies before 10:00.
  EXPECT_TRUE(Passes(before.Get()));

  // A decimal literal against a BCD column: no whole value, so it stays a
  // float, and the BCD 19.99 equals it.
  SetBcd("B3", 199900);
  Tree price(Prepared("B3 = 19.99"));
  EXPECT_EQ(price->RightExpToken()->DataType(), dtFloat);
  EXPECT_TRUE(Passes(price.Get()));

  // Lists and ranges fold each constant like their value.
  Tree in(Prepared("I IN (2.5, 3)"));
  // Argument 0 is the column, so the list items start at 1. Each is folded alone, and one list can
  // mix types.
  EXPECT_EQ(in->GetArgumentExpToken(1)->DataType(), dtFloat);
  EXPECT_EQ(in->GetArgumentExpToken(2)->DataType(), dtInteger);
  SetInt("I", 2);
  // Would pass if 2.5 had been cut to 2.
  EXPECT_FALSE(Passes(in.Get()));
  SetInt("I", 3);
  EXPECT_TRUE(Passes(in.Get()));
  // The bounds must stay fractional: a lower bound cut to 1 would let I = 1 pass.
  Tree between(Prepared("I BETWEEN 1.5 AND 2.5"));
  SetInt("I", 2);
  EXPECT_TRUE(Passes(between.Get()));
  SetInt("I", 1);
  EXPECT_FALSE(Passes(between.Get()));

  // A NULL takes the column's type.
  Tree null(Prepared("I = NULL"));
  EXPECT_EQ(null->RightExpToken()->DataType(), dtInteger);
  EXPECT_TRUE(null->RightExpToken()->IsNull());
}

TEST_F(FilterPreparationTest, AssignFoldedValueServesParameterConstantsToo) {
  // Only the type of SI serves as reference; the column itself is not evaluated.
  Tree column(Parse("SI"));
  TMORVATExprToken constant;
  Tree fits(Parse("20 + 1"));
  Evaluate(fits.Get());
  EXPECT_TRUE(AssignFoldedValue(constant, *fits.Get(), *column.Get()));
  EXPECT_EQ(constant.DataType(), dtSmallInt);
  EXPECT_EQ(Render(constant), "21");
  Tree large(Parse("20000 * 2"));
  Evaluate(large.Get());
  // The same constant is used again. The new value replaces 21 completely, and since 40000 does
  // not fit, the small integer type of the first call is gone as well.
  EXPECT_FALSE(AssignFoldedValue(constant, *large.Get(), *column.Get()));
  EXPECT_EQ(constant.DataType(), dtInteger);
  EXPECT_EQ(Render(constant), "40000");
}

TEST_F(FilterPreparationTest, CaseFunctionsMarkTheComparisonCaseInsensitive) {
  // A mark needs the same function on both sides, and for lists and ranges on every item; an
  // already upper-case 'ABC' does not count.
  const struct {
    const char* Text;
    bool CaseInsensitive;
  } cases[] = {
      {"UPPER(S) = UPPER('abc')", true},
      {"LOWER(S) <> LOWER('abc')", true},
      {"UPPER(S) = LOWER('abc')", false},
      {"UPPER(S) = 'ABC'", false},
      {"UPPER(S) LIKE UPPER('ab%')", true},
      {"UPPER(S) IN (UPPER('a'), UPPER('b'))", true},
      {"UPPER(S) IN (UPPER('a'), 'B')", false},
      {"LOWER(S) BETWEEN LOWER('a') AND LOWER('c')", true},
  };
  SetText("S", "abc");
  for (const auto& c : cases) {
    Tree filter(Prepared(c.Text));
    EXPECT_EQ(filter->CaseInsensitive(), c.CaseInsensitive) << c.Text;
  }
  Tree like(Prepared("UPPER(S) LIKE UPPER('ab%')"));
  // UPPER('ab%') is folded to 'AB%' before the pattern is read, so the prefix is 'AB', and
  // UPPER(S) gives 'ABC' for the "abc" set above.
  EXPECT_EQ(like->TokenType(), etCOMPARE);
  EXPECT_TRUE(Passes(like.Get()));
}

// The prepared tree stands alone: its parent links point within it and it is
// evaluated after the parsed tree is gone.
TEST_F(FilterPreparationTest, PreparedTreesStandAlone) {
  // One text that takes in AND, OR, a rewritten LIKE, BETWEEN, CASE and IN, so that links set by
  // the different Prepare methods are all walked.
  Tree filter(Prepared(
      "(I > 1 AND S LIKE 'ab%') OR (F BETWEEN 1 AND 3 AND CASE WHEN 1 = 1 THEN S ELSE 'x' END = "
      "'abc' AND UPPER(S) IN (UPPER('abc'), UPPER('b')))"));
  // A std::function, because the lambda has to call itself by name.
  std::function<void(const TMORVATExprToken*, const TMORVATExprToken*)> check =
      [&](const TMORVATExprToken* Node, const TMORVATExprToken* Parent) {
        if (Node == nullptr) return;
        EXPECT_EQ(Node->UpperExpToken(), Parent) << Node->TokenLiteral();
        check(Node->LeftExpToken(), Node);
        check(Node->RightExpToken(), Node);
        for (std::int32_t i = 0; i < Node->ArgumentCount(); ++i)
          check(Node->GetArgumentExpToken(i), Node);
      };
  check(filter.Get(), nullptr);
  SetInt("I", 0);
  SetText("S", "abc");
  EXPECT_TRUE(Passes(filter.Get()));
  SetText("S", "abd");
  EXPECT_FALSE(Passes(filter.Get()));
}

TEST_F(FilterPreparationTest, TrailingWildcardPatterns) {
  // The backslashes are doubled for C++: "ab\\%%" is ab\%%, whose last percent sign is the
  // wildcard, while "\\\\%" is an escaped backslash followed by a wildcard.
  const struct {
    const char* Text;
    char Wildcard;
    char Escape;
    bool Pattern;
  } cases[] = {
      {"Sm*", '*', 0, true},       {"*", '*', 0, true},         {"***", '*', 0, true},
      {"a*b*", '*', 0, false},     {"*a", '*', 0, false},       {"", '*', 0, false},
      {"abc", '*', 0, false},      {"ab%", '*', 0, false},      {"ab\\%%", '%', '\\', true},
      {"\\%", '%', '\\', false},   {"ab%\\", '%', '\\', false}, {"\\\\%", '%', '\\', true},
      {"a\\%b%", '%', '\\', true}, {"%a\\%", '%', '\\', false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsTrailingWildcardPattern(c.Text, c.Wildcard, c.Escape), c.Pattern) << c.Text;
}

TEST_F(FilterPreparationTest, ComparisonRewrites) {
  // Equality and AND stand for the operators that must come back unchanged.
  const struct {
    TMORVATExprOperator Operator;
    TMORVATExprOperator Mirrored;
  } mirrors[] = {{eoGT, eoLT}, {eoLT, eoGT}, {eoGE, eoLE},  {eoLE, eoGE},
                 {eoEQ, eoEQ}, {eoNE, eoNE}, {eoAND, eoAND}};
  for (const auto& m : mirrors) {
    TMORVATExprToken token;
    token.SetTokenOperator(m.Operator);
    MirrorCompareOperator(token);
    EXPECT_EQ(token.TokenOperator(), m.Mirrored);
  }
  // A reversed comparison keeps its meaning.
  for (const char* text : {"3 < I", "3 >= I", "7 <> I"}) {
    Tree comparison(Parse(text));
    const TMORVATExprToken* left = comparison->LeftExpToken();
    // Values below, at and above 3, so that < and >= are tested on both sides of the boundary.
    for (const std::int32_t value : {2, 3, 4}) {
      SetInt("I", value);
      const bool before = Passes(comparison.Get());
      ReverseComparison(*comparison.Get());
      EXPECT_EQ(Passes(comparison.Get()), before) << text << " " << value;
      // Reversing again restores the order for the next value, which the check of the left operand
      // after the loop confirms.
      ReverseComparison(*comparison.Get());
    }
    EXPECT_EQ(comparison->LeftExpToken(), left);
  }

  // (a AND b) AND c: exchanging a and c moves each to the other's place.
  Tree tree(Parse("(I > 1 AND I2 > 2) AND F > 3", true));
  TMORVATExprToken* inner = tree->LeftExpToken();
  TMORVATExprToken* a = inner->LeftExpToken();
  TMORVATExprToken* b = inner->RightExpToken();
  TMORVATExprToken* c = tree->RightExpToken();
  // a and c have different parents, so both child links and both parent links change.
  ExchangeTokenPositions(*a, *c);
  EXPECT_EQ(inner->LeftExpToken(), c);
  EXPECT_EQ(tree->RightExpToken(), a);
  EXPECT_EQ(c->UpperExpToken(), inner);
  EXPECT_EQ(a->UpperExpToken(), tree.Get());
  // Exchanging two children of one parent changes nothing, in either order.
  ExchangeTokenPositions(*c, *b);
  EXPECT_EQ(inner->LeftExpToken(), c);
  EXPECT_EQ(inner->RightExpToken(), b);
  ExchangeTokenPositions(*b, *c);
  EXPECT_EQ(inner->LeftExpToken(), c);
  EXPECT_EQ(inner->RightExpToken(), b);
  EXPECT_EQ(b->UpperExpToken(), inner);
  EXPECT_EQ(c->UpperExpToken(), inner);
  // Swapping siblings is the work of SwapOperandTokens, which returns the node it was given.
  EXPECT_EQ(&SwapOperandTokens(*inner), inner);
  EXPECT_EQ(inner->LeftExpToken(), b);
}

}  // namespace
}  // namespace morvat
