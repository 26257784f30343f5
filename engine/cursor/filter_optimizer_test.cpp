#include "engine/cursor/filter_optimizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/cursor/filter_test_table.h"
#include "engine/expr/expr_tree.h"

namespace morvat {
namespace {

using mtest::FieldDef;
using mtest::Index;
using mtest::Tree;

// The tree's text with every AND in parentheses, to show its order.
std::string Shape(const TMORVATExprToken& Token) {
  if (Token.TokenType() == etBINARY && Token.TokenOperator() == eoAND)
    return "(" + Shape(*Token.LeftExpToken()) + " AND " + Shape(*Token.RightExpToken()) + ")";
  return ExprTreeToText(&Token);
}

TEST(FilterOptimizeLevels, AndAndOrCombineLevelsByTheirTables) {
  struct TLevels {
    TMORVATOptimizeLevel Left, Right, And, Or;
  };
  const TLevels cases[] = {
      {olNone, olNone, olNone, olNone},          {olNone, olPartial, olPartial, olNone},
      {olNone, olFull, olPartial, olNone},       {olPartial, olNone, olPartial, olNone},
      {olFull, olNone, olPartial, olNone},       {olPartial, olPartial, olPartial, olPartial},
      {olPartial, olFull, olPartial, olPartial}, {olFull, olPartial, olPartial, olPartial},
      {olFull, olFull, olFull, olFull},
  };
  for (const TLevels& c : cases) {
    SCOPED_TRACE(std::to_string(c.Left) + " " + std::to_string(c.Right));
    EXPECT_EQ(EvaluateAndOptimizeLevels(c.Left, c.Right), c.And);
    EXPECT_EQ(EvaluateOrOptimizeLevels(c.Left, c.Right), c.Or);
  }
}

TEST(FilterKeyThreshold, AtOnePercentOf10000Records100KeepKeysAnd101DoNot) {
  struct TThreshold {
    std::int32_t Passing, Slots;
    std::uint8_t Percent;
    bool Keys;
  };
  const TThreshold cases[] = {
      {100, 10000, 1, true}, {101, 10000, 1, false},
      {0, 10000, 1, false},  {1, 0, 1, false},
      {1, 100, 0, false},    {3, 100, 3, true},
      {3, 99, 3, false},     {2147483647, 2147483647, 100, true},
  };
  for (const TThreshold& c : cases) {
    SCOPED_TRACE(std::to_string(c.Passing) + " of " + std::to_string(c.Slots));
    EXPECT_EQ(WithinFilterKeyThreshold(c.Passing, c.Slots, c.Percent), c.Keys);
  }
}

class FilterOptimizerTest : public mtest::FilterTableTest {
 protected:
  // Plans the filter text and returns the planned tree.
  TMORVATExprToken* Planned(TMORVATCursor& Cursor, std::string_view Text, bool Costs = true,
                            bool CaseInsensitive = false) {
    TMORVATExprToken* tree = Prepare(Cursor, Text, CaseInsensitive);
    TMORVATFilterOptimizer(Cursor).GetExpressionOptimizeLevel(*tree, Costs);
    return tree;
  }

  // The table of the cost example: A a string of 2 with an index of key
  // size 8 (10 records hold 'aa', the others 'bb'), B an integer with an
  // index of key size 9 (record n holds n), Pad a string without index that
  // makes the record 200 bytes; 1,010 records.
  TMORVATCursor& CostTable() {
    TMORVATCursor& cursor = MakeAndOpen(
        "Kosten",
        {FieldDef("A", dtString, 2), FieldDef("B", dtInteger), FieldDef("Pad", dtString, 164)},
        {Index("A", {1}), Index("B", {2})});
    for (std::int32_t n = 1; n <= 1010; ++n) {
      AddRecord(cursor, [&](std::uint8_t* Record) {
        PutText(cursor, Record, 1, n <= 10 ? "aa" : "bb");
        PutInt(cursor, Record, 2, n);
      });
    }
    EXPECT_EQ(cursor.PhysicalRecordSize(), 200);
    EXPECT_EQ(cursor.GetIndexDefinition(1).KeySize, 8);
    EXPECT_EQ(cursor.GetIndexDefinition(2).KeySize, 9);
    return cursor;
  }
};

TEST_F(FilterOptimizerTest, TheSmallestIndexOnTheFieldIsChosenOfEqualsTheFirst) {
  const auto descending = [](TMORVATIndexDefinition Definition) {
    Definition.KeyDescendingFields[0] = true;
    return Definition;
  };
  TMORVATCursor& cursor = MakeAndOpen(
      "Valg", {FieldDef("X", dtInteger), FieldDef("Y", dtInteger), FieldDef("Name", dtString, 20)},
      {Index("XY", {1, 2}), Index("X", {1}), descending(Index("XDown", {1})),
       Index("NameNoCase", {3}, false, {}, /*CaseInsensitive=*/true), Index("Name", {3}),
       Index("YNoCase", {2}, false, {}, /*CaseInsensitive=*/true)});
  ASSERT_EQ(cursor.GetIndexDefinition(1).KeySize, 14);
  ASSERT_EQ(cursor.GetIndexDefinition(2).KeySize, 9);
  ASSERT_EQ(cursor.GetIndexDefinition(3).KeySize, 9);
  struct TChoice {
    std::string_view Text;
    bool CaseInsensitive;
    std::int32_t Index;
  };
  const TChoice cases[] = {
      {"X = 1", false, 2},
      {"X > 1", false, 2},
      // Only an index without case serves UPPER and a compare without case.
      {"UPPER(Name) = UPPER('a')", false, 4},
      {"Name = 'a'", true, 4},
      {"Name = 'a'", false, 5},
      // Case does not matter for an integer.
      {"Y = 1", false, 6},
      {"Y = 1", true, 6},
  };
  for (const TChoice& c : cases) {
    SCOPED_TRACE(c.Text);
    Tree tree(Planned(cursor, c.Text, true, c.CaseInsensitive));
    EXPECT_EQ(tree->OptimizeLevel(), olFull);
    EXPECT_EQ(tree->OptimizeNumber(), c.Index);
    // Planning leaves the cursor's index as it was.
    EXPECT_EQ(cursor.IndexPos(), PrimaryIndexPos);
  }
  Tree none(Planned(cursor, "X + 0 = 1"));
  EXPECT_EQ(none->OptimizeLevel(), olNone);
  EXPECT_EQ(none->OptimizeNumber(), -1);

  // A smaller index at a later position wins.
  TMORVATCursor& later = MakeAndOpen("Senere", {FieldDef("X", dtInteger)},
                                     {Index("X", {1}), Index("XUnik", {1}, true)});
  Tree unique(Planned(later, "X = 1"));
  EXPECT_EQ(unique->OptimizeNumber(), 2);
}

TEST_F(FilterOptimizerTest, AnAndOperandDearerThroughItsIndexThanTestingIsDemoted) {
  TMORVATCursor& cursor = CostTable();
  const std::int64_t scan = 1010 * 200;

  Tree example(Planned(cursor, "A = 'aa' AND B > 10"));
  const TMORVATExprToken& equal = *example->LeftExpToken();
  const TMORVATExprToken& range = *example->RightExpToken();
  EXPECT_EQ(equal.OptimizeLevel(), olFull);
  EXPECT_EQ(equal.OptimizeCount(), 10);
  EXPECT_EQ(equal.OptimizeCost(), 10 * 8 + 32);
  // 1,000 records through an index of key size 9 cost 12,600, testing the
  // equality's 10 records 2,000.
  EXPECT_EQ(range.OptimizeLevel(), olNone);
  EXPECT_EQ(range.OptimizeCount(), 10);
  EXPECT_EQ(range.OptimizeCost(), 2000);
  EXPECT_EQ(example->OptimizeLevel(), olPartial);
  EXPECT_EQ(example->OptimizeCount(), 10);
  EXPECT_EQ(example->OptimizeCost(), 112 + 2000);

  // A range of 10 records (cost 126) stays on its index.
  Tree small(Planned(cursor, "A = 'aa' AND B > 1000"));
  EXPECT_EQ(small->RightExpToken()->OptimizeLevel(), olFull);
  EXPECT_EQ(small->RightExpToken()->OptimizeCost(), 10 * 9 + 36);
  EXPECT_EQ(small->OptimizeLevel(), olFull);
  EXPECT_EQ(small->OptimizeCost(), 112 + 126);

  // Equal costs: the left operand's, not the sum.
  Tree equalCosts(Planned(cursor, "B = 1 AND B = 2"));
  EXPECT_EQ(equalCosts->OptimizeLevel(), olFull);
  EXPECT_EQ(equalCosts->OptimizeCount(), 1);
  EXPECT_EQ(equalCosts->OptimizeCost(), 9 + 3);

  // Without costs nothing is demoted.
  Tree levels(Planned(cursor, "A = 'aa' AND B > 10", /*Costs=*/false));
  EXPECT_EQ(levels->OptimizeLevel(), olFull);

  // A field without index: every record tested.
  Tree unindexed(Planned(cursor, "Pad = 'x'"));
  EXPECT_EQ(unindexed->OptimizeLevel(), olNone);
  EXPECT_EQ(unindexed->OptimizeCount(), 1010);
  EXPECT_EQ(unindexed->OptimizeCost(), scan);
}

TEST_F(FilterOptimizerTest, OrNotAndConstantConditions) {
  TMORVATCursor& cursor = CostTable();
  const std::int64_t scan = 1010 * 200;

  // OR with a side tested record by record is tested record by record.
  Tree mixed(Planned(cursor, "A = 'aa' OR Pad = 'x'"));
  EXPECT_EQ(mixed->OptimizeLevel(), olNone);
  EXPECT_EQ(mixed->OptimizeCount(), 1010);
  EXPECT_EQ(mixed->OptimizeCost(), scan);
  Tree both(Planned(cursor, "A = 'aa' OR B > 1000"));
  EXPECT_EQ(both->OptimizeLevel(), olFull);
  EXPECT_EQ(both->OptimizeCount(), 20);
  EXPECT_EQ(both->OptimizeCost(), 112 + 126);

  // NOT of an indexed comparison: its records are read as well.
  Tree negated(Planned(cursor, "NOT (A = 'aa')"));
  EXPECT_EQ(negated->OptimizeLevel(), olPartial);
  EXPECT_EQ(negated->OptimizeCount(), 10);
  EXPECT_EQ(negated->OptimizeCost(), 112 + 10 * 200);
  Tree notIndexed(Planned(cursor, "NOT (Pad = 'x')"));
  EXPECT_EQ(notIndexed->OptimizeLevel(), olNone);

  // <> of a prefix: the slots less the prefix's keys, and their records.
  Tree prefix(Planned(cursor, "A <> 'a*'"));
  EXPECT_EQ(prefix->OptimizeLevel(), olPartial);
  EXPECT_EQ(prefix->OptimizeCount(), 1000);
  EXPECT_EQ(prefix->OptimizeCost(), 1000 * 8 + 3200 + 1000 * 200);

  // A condition without a column is full alone, and none under an AND.
  Tree constant(Planned(cursor, "1 = 1"));
  EXPECT_EQ(constant->OptimizeLevel(), olFull);
  EXPECT_EQ(constant->OptimizeCount(), 1010);
  Tree constantAnd(Planned(cursor, "1 = 1 AND A = 'aa'"));
  EXPECT_EQ(constantAnd->LeftExpToken()->OptimizeLevel(), olNone);
  EXPECT_EQ(constantAnd->OptimizeLevel(), olPartial);

  // A constant that the column's type cannot hold exactly is compared
  // record by record.
  Tree inexact(Planned(cursor, "B = 2.5"));
  EXPECT_EQ(inexact->OptimizeLevel(), olNone);
  Tree exact(Planned(cursor, "B = 2.0"));
  EXPECT_EQ(exact->OptimizeLevel(), olFull);
}

TEST_F(FilterOptimizerTest, RewritingPutsTheCheapestConditionFirst) {
  TMORVATCursor& cursor = CostTable();
  TMORVATFilterOptimizer optimizer(cursor);
  struct TRewrite {
    std::string_view Text;
    bool Costs;
    std::string_view Shape;
    bool Rewritten;
  };
  const TRewrite cases[] = {
      {"B > 10 AND A = 'aa'", true, "(A = 'aa' AND B > 10)", true},
      // Without costs: the index-served condition before the tested one.
      {"Pad = 'x' AND A = 'aa'", false, "(A = 'aa' AND Pad = 'x')", true},
      // The cheapest of a chain goes to its shallowest leftmost place.
      {"(Pad = 'x' AND B > 10) AND A = 'aa'", true, "(A = 'aa' AND (B > 10 AND Pad = 'x'))", true},
      {"Pad = 'x' AND (B > 10 AND A = 'aa')", true, "(A = 'aa' AND (B > 10 AND Pad = 'x'))", true},
      // Equal costs and levels keep the order, and so does the cheapest
      // condition in front.
      {"B = 2 AND B = 1", true, "(B = 2 AND B = 1)", false},
      {"A = 'aa' AND B > 10", true, "(A = 'aa' AND B > 10)", false},
  };
  for (const TRewrite& c : cases) {
    SCOPED_TRACE(c.Text);
    Tree tree(Planned(cursor, c.Text, c.Costs));
    EXPECT_EQ(optimizer.RewriteExpression(*tree.Get(), c.Costs), c.Rewritten);
    EXPECT_EQ(Shape(*tree.Get()), c.Shape);
    // Planned again, the order stays.
    optimizer.GetExpressionOptimizeLevel(*tree.Get(), c.Costs);
    EXPECT_FALSE(optimizer.RewriteExpression(*tree.Get(), c.Costs));
    EXPECT_EQ(Shape(*tree.Get()), c.Shape);
  }
}

TEST_F(FilterOptimizerTest, AnIndexWithoutKeyStatisticsCountsNothing) {
  TMORVATIndexDefinition plain = Index("N", {1});
  plain.NoKeyStatistics = true;
  TMORVATCursor& cursor = MakeAndOpen("Uden", {FieldDef("N", dtInteger)}, {plain});
  for (std::int32_t n = 1; n <= 20; ++n)
    AddRecord(cursor, [&](std::uint8_t* Record) { PutInt(cursor, Record, 1, n); });
  Tree tree(Planned(cursor, "N > 5"));
  EXPECT_EQ(tree->OptimizeLevel(), olFull);
  EXPECT_EQ(tree->OptimizeCount(), 0);
  EXPECT_EQ(tree->OptimizeCost(), 0);
}

TEST_F(FilterOptimizerTest, OnlyTextSearchEqualToTrueIsServedByTheFullTextIndex) {
  TMORVATCursor& cursor = MakeAndOpen(
      "Noter", {FieldDef("Notes", dtString, 40), FieldDef("Other", dtString, 40)}, {}, 0, {1});
  struct TRating {
    std::string_view Text;
    TMORVATOptimizeLevel Level;
  };
  const TRating cases[] = {
      {"TEXTSEARCH('quick fox' IN Notes)", olFull},
      {"TEXTSEARCH('quick fox' IN Notes) = TRUE", olFull},
      {"TEXTSEARCH('quick fox' IN Notes) = FALSE", olNone},
      {"TEXTSEARCH('quick fox' IN Notes) <> TRUE", olNone},
      {"NOT TEXTSEARCH('quick fox' IN Notes)", olPartial},
      // The searched field must be one of the full-text index's.
      {"TEXTSEARCH('quick fox' IN Other)", olNone},
      {"TEXTSEARCH(Other IN Notes)", olNone},
  };
  for (const TRating& c : cases) {
    SCOPED_TRACE(c.Text);
    Tree tree(Planned(cursor, c.Text));
    EXPECT_EQ(tree->OptimizeLevel(), c.Level);
    if (c.Level == olFull) {
      // The full-text index keeps no key statistics.
      EXPECT_EQ(tree->OptimizeCount(), 0);
      EXPECT_EQ(tree->OptimizeCost(), 0);
    }
  }
}

}  // namespace
}  // namespace morvat
