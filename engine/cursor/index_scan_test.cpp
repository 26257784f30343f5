/*
 * Checks that records gathered through indexes are the ones a record-by-record evaluation, or a
 * list written out by hand, gives. A test fills a table, turns a condition into a token tree, has
 * the optimizer plan it and then lets the scan leave a bitmap on the root, which is compared as a
 * set of record numbers. Planning must come before building, because the scan goes by the level
 * and index number that planning leaves on the tokens. The evaluator handed to the scan counts its
 * calls and the records it tests, which shows when a condition was not answered by an index.
 */
#include "engine/cursor/index_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/filter_optimizer.h"
#include "engine/cursor/filter_test_table.h"
#include "engine/cursor/text_index.h"

namespace morvat {
namespace {

using mtest::BitsOf;
using mtest::FieldDef;
using mtest::Index;
using mtest::TRecordSet;
using mtest::Tree;

// Conditions marked Prefix are expected to be unserved in tables made with this locale, yet must
// still give the right records.
constexpr std::int32_t Danish = 1030;
constexpr std::int32_t IntMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t IntMax = std::numeric_limits<std::int32_t>::max();

// How a condition is planned: the level, and whether the planned count is
// the number of records the index gives.
struct TCase {
  std::string Text;
  // The level expected at the root of the tree after the last planning pass. A Prefix case in a
  // table with another locale than 0 is expected to be olNone instead.
  TMORVATOptimizeLevel Level;
  // Left false, the planned count is not compared at all, so a case without it says nothing about
  // how good the estimate is.
  bool ExactCount = false;
  bool CaseInsensitive = false;
  // A compare of the first characters, served under locale 0 only.
  bool Prefix = false;
};

// The table of the tests: N an integer, S a string of 10, both indexed (S
// also without case), U an integer without index. Each index on a field is
// descending when Descending.
class IndexScanTest : public mtest::FilterTableTest {
 protected:
  // The order of the index definitions fixes the index numbers that other tests use directly: N is
  // index 1 and S is index 2. Moving an entry would break every SwitchIndex and OptimizeNumber
  // check below.
  TMORVATCursor& MakeTable(bool Descending = false, std::int32_t LocaleID = 0) {
    const auto index = [Descending](std::string_view Name, std::int16_t Field,
                                    bool CaseInsensitive = false) {
      TMORVATIndexDefinition definition = Index(Name, {Field}, false, {}, CaseInsensitive);
      // Each of these indexes has a single key field, so the first flag alone turns the whole
      // index round.
      definition.KeyDescendingFields[0] = Descending;
      return definition;
    };
    return MakeAndOpen(
        "Liste", {FieldDef("N", dtInteger), FieldDef("S", dtString, 10), FieldDef("U", dtInteger)},
        {index("N", 1), index("S", 2), index("SNoCase", 2, /*CaseInsensitive=*/true)}, LocaleID);
  }

  // A record of N (IntMin + 1: NULL) and S (the empty text: NULL), U 0.
  std::int32_t Add(TMORVATCursor& Cursor, std::int32_t N, std::string_view S, std::int32_t U = 0) {
    // Records get their numbers in the order they are added, starting at 1, and the expected sets
    // below rely on that.
    return AddRecord(Cursor, [&](std::uint8_t* Record) {
      if (N == NullN)
        PutNull(Cursor, Record, 1);
      else
        PutInt(Cursor, Record, 1, N);
      PutText(Cursor, Record, 2, S);
      PutInt(Cursor, Record, 3, U);
    });
  }

  // The condition planned (with costs, reordered and planned again as a
  // filter does) and its records gathered through the indexes.
  TRecordSet ByIndex(TMORVATCursor& Cursor, TMORVATExprToken& Condition,
                     TMORVATFilterRecordEvaluator& Records) {
    // The scan takes its plan from the tokens, so the optimizer has to run over this same tree
    // first.
    TMORVATFilterOptimizer optimizer(Cursor);
    optimizer.GetExpressionOptimizeLevel(Condition, /*CalculateCosts=*/true);
    // A rewrite moves operands, so the levels and costs worked out before it no longer describe
    // the tree. The second pass runs only when something was rewritten.
    if (optimizer.RewriteExpression(Condition, /*UseCosts=*/true))
      optimizer.GetExpressionOptimizeLevel(Condition, /*CalculateCosts=*/true);
    TMORVATIndexScan scan(Cursor, Records);
    // True means that something was built. A freshly prepared tree carries no bitmap yet, so false
    // here would mean the scan skipped its work.
    EXPECT_TRUE(scan.BuildTokenBitmap(Condition, nullptr));
    return BitsOf(*Condition.Bitmap());
  }

  // This value marks NULL and so cannot be stored as a number by Add. It sits one above the lowest
  // integer because the tests store IntMin itself as a real value.
  static constexpr std::int32_t NullN = IntMin + 1;
};

// ---------------------------------------------------------------------------
// Every comparison, on random tables with NULLs and deleted records, gives
// the same records through the indexes as evaluated record by record.

struct TTableKind {
  bool Descending;
  std::int32_t LocaleID;
};

// One list of conditions runs against four tables: ascending and descending keys, each under
// locale 0 and under Danish. The expected records come from evaluating the condition, so nothing
// here depends on which random values were drawn.
class IndexScanDifferential : public IndexScanTest,
                              public ::testing::WithParamInterface<TTableKind> {};

// = <> < <= > >= of N and S with values and NULL; an integer value's range
// runs to the ends of the type, a string's from the empty text to one longer
// than the field.
std::vector<TCase> ComparisonCases() {
  // Six operators with six numbers and nine texts make 90 cases. All of them must be served in
  // full with an exact count, whatever the locale.
  std::vector<TCase> cases;
  static const std::string_view operators[] = {"=", "<>", "<", "<=", ">", ">="};
  // The two ends of the type are the delicate values: nothing lies above 2147483647, so the range
  // of N > 2147483647 must come out empty rather than wrap round to the lowest integers.
  static const std::string_view numbers[] = {"0", "2", "-3", "NULL", "2147483647", "-2147483648"};
  // The texts with 'aa' and the byte E6 have another place in Danish order than in byte order, so
  // a range built with the wrong ordering would give other records.
  static const std::string_view texts[] = {"'b'", "'Smith'",    "'smith'", "'Sm'",           "NULL",
                                           "''",  "'\xE6ldre'", "'aa'",    "'zzzzzzzzzzzzz'"};
  for (const std::string_view op : operators) {
    for (const std::string_view value : numbers)
      cases.push_back({"N " + std::string(op) + " " + std::string(value), olFull, true});
    for (const std::string_view value : texts)
      cases.push_back({"S " + std::string(op) + " " + std::string(value), olFull, true});
  }
  return cases;
}

// The levels show how planning combines operands. An AND with one served side is olPartial, as in
// U > 5 AND N = 2, while an OR with an unserved side drops to olNone, as in N = 1 OR U > 5. NOT in
// front of a served condition is olPartial, but NOT BETWEEN and NOT IN are operators of their own
// and stay olFull. UPPER(S) is served only when the value is wrapped in UPPER too.
const TCase OtherCases[] = {
    {"N IS NULL", olFull, true},
    {"N IS NOT NULL", olFull, true},
    {"S IS NULL", olFull, true},
    {"S IS NOT NULL", olFull, true},
    {"N BETWEEN -1 AND 2", olFull},
    {"N BETWEEN 2 AND -1", olFull},
    {"N BETWEEN NULL AND 2", olFull},
    {"N BETWEEN -1 AND NULL", olFull},
    {"N BETWEEN NULL AND NULL", olFull},
    {"N BETWEEN -2147483648 AND 2147483647", olFull},
    {"N NOT BETWEEN -1 AND 2", olFull},
    {"N NOT BETWEEN 2 AND -1", olFull},
    {"N NOT BETWEEN NULL AND 2", olFull},
    {"N NOT BETWEEN -1 AND NULL", olFull},
    {"N NOT BETWEEN NULL AND NULL", olFull},
    {"S BETWEEN 'a' AND 'Sm'", olFull},
    {"S BETWEEN NULL AND 'b'", olFull},
    {"S BETWEEN '' AND 'b'", olFull},
    {"S BETWEEN 'b' AND NULL", olFull},
    {"S BETWEEN NULL AND NULL", olFull},
    {"S NOT BETWEEN 'a' AND 'Sm'", olFull},
    {"S NOT BETWEEN NULL AND 'b'", olFull},
    {"S NOT BETWEEN 'b' AND NULL", olFull},
    {"S NOT BETWEEN NULL AND NULL", olFull},
    {"N IN (1, 3, -2)", olFull},
    {"N IN (1, NULL)", olFull},
    {"N NOT IN (1, 3)", olFull},
    {"N NOT IN (1, NULL)", olFull},
    {"S IN ('a', 'Smith', NULL)", olFull},
    {"S NOT IN ('a', 'Smith')", olFull},
    {"S LIKE 'Sm%'", olFull, true, false, /*Prefix=*/true},
    {"S NOT LIKE 'Sm%'", olPartial, false, false, true},
    {"S LIKE '%m%'", olNone},
    {"S = 'Sm*'", olFull, true, false, true},
    {"S <> 'Sm*'", olPartial, false, false, true},
    {"S = 'zzzzzzzzzzzzz*'", olFull, true, false, true},
    {"S <> 'zzzzzzzzzzzzz*'", olPartial, false, false, true},
    {"S = '*'", olFull},
    {"S <> '*'", olFull},
    {"S = 'smith'", olFull, true, /*CaseInsensitive=*/true},
    {"S <> 'smith'", olFull, true, true},
    {"S = 'sm*'", olFull, true, true, true},
    {"S <> 'sm*'", olPartial, false, true, true},
    {"UPPER(S) = UPPER('smith')", olFull, true},
    {"UPPER(S) > UPPER('b')", olFull, true},
    {"UPPER(S) <= UPPER('sm')", olFull, true},
    {"UPPER(S) BETWEEN UPPER('a') AND UPPER('s')", olFull},
    {"UPPER(S) IN (UPPER('a'), UPPER('smith'))", olFull},
    {"LOWER(S) = LOWER('SMITH')", olFull, true},
    {"LOWER(S) < LOWER('Z')", olNone},
    {"UPPER(S) = 'SMITH'", olNone},
    {"N = 2.5", olNone},
    {"N < 2.5", olNone},
    {"U > 5", olNone},
    {"NOT (N = 1)", olPartial},
    {"NOT (N > 0)", olPartial},
    {"NOT (S IS NULL)", olPartial},
    {"NOT (U > 5)", olNone},
    {"N > 0 AND S < 'b'", olFull},
    {"N = 1 OR S = 'Smith'", olFull},
    {"N = 1 OR U > 5", olNone},
    {"U > 5 AND N = 2", olPartial},
    {"N >= 0 AND U > 5 AND S > 'a'", olPartial},
    {"NOT (N = 1 AND S = 'a')", olPartial},
    {"(N = 1 OR N = 2) AND NOT (S = 'a' OR S IS NULL)", olPartial},
    {"1 = 1", olFull},
    {"1 = 2", olFull},
    {"1 = 1 AND N > 0", olPartial},
    {"1 = 2 OR N > 0", olFull},
};

TEST_P(IndexScanDifferential, IndexesGiveTheRecordsOfRecordByRecordEvaluation) {
  TMORVATCursor& cursor = MakeTable(GetParam().Descending, GetParam().LocaleID);
  // A fixed seed gives the same table at each run of one build, so a failing condition can be run
  // again on the same records.
  std::mt19937 random(20240601);
  static const std::int32_t numbers[] = {-3, -2, -1, 0, 1, 2, 3, IntMin, IntMax};
  static const std::string_view texts[] = {
      "a",    "Ab",  "abc", "B", "b",  "ba", "Sm",   "Smart",    "Smith",    "smith",
      "Sims", "SMZ", "Z_",  "_", "zz", "aa", "\xE5", "\xE6ldre", "\xC6LDRE", "zzzzzzzzz"};
  // Gives a position from 0 to Count - 1. Count must be at least 1, since 0 - 1 wraps to the
  // largest size and the result would index past the array.
  const auto pick = [&random](std::size_t Count) {
    return std::uniform_int_distribution<std::size_t>(0, Count - 1)(random);
  };
  for (int i = 0; i < 300; ++i) {
    // About one record in five gets NULL in N, and independently one in five in S, so NULL keys
    // occur many times in each index.
    const bool nullN = pick(5) == 0;
    const bool nullS = pick(5) == 0;
    Add(cursor, nullN ? NullN : numbers[pick(std::size(numbers))],
        nullS ? "" : texts[pick(std::size(texts))], static_cast<std::int32_t>(pick(10)));
  }
  // Deletes records 3, 14, 25 and so on up to 300, which is 28 of them and leaves 272. They go
  // after the indexes were filled, so their numbers must not come back from conditions such as <>
  // that take in nearly the whole table.
  for (std::int32_t n = 3; n <= 300; n += 11)
    DeleteRecord(cursor, n);

  std::vector<TCase> cases = ComparisonCases();
  cases.insert(cases.end(), std::begin(OtherCases), std::end(OtherCases));
  RecordEvaluator records(cursor);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    Tree condition(Prepare(cursor, c.Text, c.CaseInsensitive));
    // Evaluated before ByIndex, which may reorder the tree, so the expected records belong to the
    // condition as it was written.
    const TRecordSet expected = RecordsByEvaluation(cursor, *condition.Get());
    EXPECT_EQ(ByIndex(cursor, *condition.Get(), records), expected);
    // S LIKE 'Sm%' is expected at olFull under locale 0 and at olNone under Danish. The records
    // above must agree in both cases; only the plan differs.
    const bool served = !c.Prefix || GetParam().LocaleID == 0;
    EXPECT_EQ(condition->OptimizeLevel(), served ? c.Level : olNone);
    // A planned count is compared only where an index serves the condition. It must equal the
    // number of matching live records, so deleted ones may not be counted.
    if (c.ExactCount && served) {
      EXPECT_EQ(condition->OptimizeCount(), static_cast<std::int32_t>(expected.size()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, IndexScanDifferential,
                         ::testing::Values(TTableKind{false, 0}, TTableKind{true, 0},
                                           TTableKind{false, Danish}, TTableKind{true, Danish}),
                         [](const ::testing::TestParamInfo<TTableKind>& Info) {
                           // The names become AscendingBytes, DescendingDanish and so on. Google
                           // Test needs them to be unique within the suite and free of spaces and
                           // punctuation.
                           return std::string(Info.param.Descending ? "Descending" : "Ascending") +
                                  (Info.param.LocaleID != 0 ? "Danish" : "Bytes");
                         });

// ---------------------------------------------------------------------------
// The records of comparisons on a small table, written out by hand.

class IndexScanEdges : public IndexScanTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IndexScanEdges, ComparisonsGiveTheirRecords) {
  TMORVATCursor& cursor = MakeTable(/*Descending=*/GetParam());
  Add(cursor, 1, "Smith");     // 1
  Add(cursor, 3, "Smart");     // 2
  Add(cursor, 5, "Sims");      // 3
  Add(cursor, NullN, "");      // 4
  Add(cursor, 7, "Brown");     // 5
  Add(cursor, 9, "Adams");     // 6, deleted
  Add(cursor, IntMax, "Zed");  // 7
  Add(cursor, IntMin, "Sm");   // 8
  // Deleted after its keys were added. With record 6 still live, N > 5 would give 5, 6 and 7, and
  // S < 'B' would give 4 and 6.
  DeleteRecord(cursor, 6);
  const TRecordSet all{1, 2, 3, 4, 5, 7, 8};
  struct TEdge {
    std::string_view Text;
    TRecordSet Records;
  };
  // The same sets must come out of ascending and descending indexes. In N NOT BETWEEN 3 AND 7 the
  // values 3, 5 and 7 fall out, leaving 1, NULL and both ends of the integers: records 1, 4, 7 and
  // 8. In S NOT BETWEEN NULL AND 'Sims' the NULL bound acts as the empty text, so records 4, 5 and
  // 3 lie inside and 1, 2, 7 and 8 remain.
  const TEdge cases[] = {
      // NULL numbers fail > but pass <>.
      {"N > 5", {5, 7}},
      {"N <> 5", {1, 2, 4, 5, 7, 8}},
      {"N >= NULL", {4}},
      {"N > NULL", {}},
      {"N <= NULL", {4}},
      {"N <> NULL", {1, 2, 3, 5, 7, 8}},
      // A NULL string is the empty text.
      {"S < 'B'", {4}},
      {"S <= 'Brown'", {4, 5}},
      {"S > NULL", {1, 2, 3, 5, 7, 8}},
      {"S >= NULL", all},
      {"S < NULL", {}},
      {"S = 'Sm*'", {1, 2, 8}},
      {"S <> 'Sm*'", {3, 4, 5, 7}},
      // The ends of the integers.
      {"N > 2147483647", {}},
      {"N >= 2147483647", {7}},
      {"N < -2147483648", {}},
      {"N <> -2147483648", {1, 2, 3, 4, 5, 7}},
      {"N <= -2147483648", {8}},
      // BETWEEN with a NULL bound gives nothing, NOT BETWEEN everything.
      {"N BETWEEN 3 AND NULL", {}},
      {"N BETWEEN 3 AND 7", {2, 3, 5}},
      {"N NOT BETWEEN 3 AND 7", {1, 4, 7, 8}},
      {"N NOT BETWEEN 3 AND NULL", all},
      {"N NOT BETWEEN NULL AND NULL", {1, 2, 3, 5, 7, 8}},
      {"S NOT BETWEEN NULL AND 'Sims'", {1, 2, 7, 8}},
      {"N IN (1, NULL)", {1, 4}},
      {"N NOT IN (1, 3)", {3, 4, 5, 7, 8}},
      {"NOT (N = 1)", {2, 3, 4, 5, 7, 8}},
      {"1 = 1", all},
      {"1 = 2", {}},
  };
  // One evaluator serves all the cases, so a single check of its call count after the loop covers
  // the whole list.
  RecordEvaluator records(cursor);
  for (const TEdge& c : cases) {
    SCOPED_TRACE(c.Text);
    Tree condition(Prepare(cursor, c.Text));
    EXPECT_EQ(ByIndex(cursor, *condition.Get(), records), c.Records);
  }
  // Nothing was tested record by record.
  EXPECT_EQ(records.Calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, IndexScanEdges, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return std::string(Info.param ? "Descending" : "Ascending");
                         });

// ---------------------------------------------------------------------------
// Building the bitmaps of a tree

class IndexScanBuild : public IndexScanTest {
 protected:
  void SetUp() override {
    IndexScanTest::SetUp();
    Cursor = &MakeTable();
    // N runs 1, 2, 3, 0 over and over, so each value has ten records; N = 1 has 1, 5, 9 up to 37.
    // S tells odd from even, and U equals the record number, which lets results on U be read off
    // directly.
    for (std::int32_t n = 1; n <= 40; ++n)
      Add(*Cursor, n % 4, n % 2 == 0 ? "even" : "odd", n);
    // Leaves 39 live records. Record 8 has N = 0 and S = 'even', so the counts for N = 1 and for
    // 'odd' are not touched.
    DeleteRecord(*Cursor, 8);
  }

  // The tree of the text, planned as a filter plans it.
  TMORVATExprToken* Planned(std::string_view Text) {
    // Returns the bare token; the tests hand it to a Tree at once.
    TMORVATExprToken* tree = Prepare(*Cursor, Text);
    TMORVATFilterOptimizer optimizer(*Cursor);
    optimizer.GetExpressionOptimizeLevel(*tree, true);
    if (optimizer.RewriteExpression(*tree, true)) optimizer.GetExpressionOptimizeLevel(*tree, true);
    return tree;
  }

  TMORVATCursor* Cursor = nullptr;
};

TEST_F(IndexScanBuild, ASecondBuildWithoutChangesRebuildsNothing) {
  RecordEvaluator records(*Cursor);
  TMORVATIndexScan scan(*Cursor, records);
  Tree indexed(Planned("N = 1 OR (S = 'odd' AND NOT (N = 3))"));
  EXPECT_TRUE(scan.BuildTokenBitmap(*indexed.Get(), nullptr));
  // The address is kept to show later that the second build left the very same bitmap in place,
  // not merely one with equal bits.
  const TMORVATSparseBitmap* bitmap = indexed->Bitmap();
  const TRecordSet first = BitsOf(*indexed->Bitmap());
  EXPECT_EQ(first, RecordsByEvaluation(*Cursor, *indexed.Get()));
  // False tells the caller that no bitmap changed, neither at the root nor further down.
  EXPECT_FALSE(scan.BuildTokenBitmap(*indexed.Get(), nullptr));
  EXPECT_EQ(indexed->Bitmap(), bitmap);
  EXPECT_EQ(BitsOf(*indexed->Bitmap()), first);

  // A condition tested record by record is not tested again either.
  Tree tested(Planned("U > 30"));
  EXPECT_TRUE(scan.BuildTokenBitmap(*tested.Get(), nullptr));
  EXPECT_FALSE(scan.BuildTokenBitmap(*tested.Get(), nullptr));
  EXPECT_EQ(records.Calls, 1);
  EXPECT_EQ(BitsOf(*tested->Bitmap()), (TRecordSet{31, 32, 33, 34, 35, 36, 37, 38, 39, 40}));

  // A bitmap freed (as the filter frees stale ones) is built again, and its
  // parents with it.
  indexed->LeftExpToken()->FreeBitmap();
  // Only the left operand lost its bitmap, yet the root must be combined again, since its own bits
  // were made from that operand. The result is true for the whole tree.
  EXPECT_TRUE(scan.BuildTokenBitmap(*indexed.Get(), nullptr));
  EXPECT_EQ(BitsOf(*indexed->Bitmap()), first);
}

TEST_F(IndexScanBuild, AnAndTestsItsRightOperandOnlyInTheRecordsOfItsLeft) {
  RecordEvaluator records(*Cursor);
  TMORVATIndexScan scan(*Cursor, records);
  Tree tree(Planned("U > 20 AND N = 1"));
  // The condition is written with U first. Planning must have moved N = 1 to the left, because the
  // left operand's records are what narrows the test of the right one.
  ASSERT_EQ(tree->LeftExpToken()->OptimizeLevel(), olFull);
  EXPECT_TRUE(scan.BuildTokenBitmap(*tree.Get(), nullptr));
  // N = 1 gives 1, 5, 9 up to 37, and of those only 21, 25, 29, 33 and 37 have U above 20.
  EXPECT_EQ(BitsOf(*tree->Bitmap()), (TRecordSet{21, 25, 29, 33, 37}));
  // The ten records of N = 1, no more.
  EXPECT_EQ(records.Tested, 10);

  // The records already known to pass (of filters before this one) narrow
  // the test too.
  TMORVATSparseBitmap existing(/*Minimal=*/true);
  // The bitmap gets its size from the table's physical records before any bit is set.
  existing.SetBitCount(Cursor->PhysicalRecordsUsed());
  existing.SetBit(25);
  existing.SetBit(26);
  Tree within(Planned("U > 20"));
  // The second operand of the call limits the test to records 25 and 26. The evaluator's total
  // therefore rises from 10 to 12, although U > 20 holds for twenty records.
  EXPECT_TRUE(scan.BuildTokenBitmap(*within.Get(), &existing));
  EXPECT_EQ(BitsOf(*within->Bitmap()), (TRecordSet{25, 26}));
  EXPECT_EQ(records.Tested, 12);
  // Tested again whenever such records are given.
  EXPECT_TRUE(scan.BuildTokenBitmap(*within.Get(), &existing));
}

TEST_F(IndexScanBuild, TheActiveIndexIsKeptAlsoWhenTheBuildFails) {
  // Index 2 is made active first because the condition below also needs index 1, so the scan has
  // to leave the active index and come back to it.
  Cursor->SwitchIndex(2);
  RecordEvaluator records(*Cursor);
  TMORVATIndexScan scan(*Cursor, records);
  Tree indexed(Planned("N = 1 AND NOT (S = 'odd')"));
  EXPECT_TRUE(scan.BuildTokenBitmap(*indexed.Get(), nullptr));
  EXPECT_EQ(Cursor->IndexPos(), 2);

  struct TFailing : TMORVATFilterRecordEvaluator {
    void EvaluateFilterRecords(TMORVATSparseBitmap&, TMORVATExprToken&,
                               TMORVATExprOperator) override {
      throw std::runtime_error("read failed");
    }
  } failing;
  TMORVATIndexScan failingScan(*Cursor, failing);
  // N = 1 is answered by index 1 before U > 3 reaches the evaluator, which throws. The cursor must
  // be back on index 2 even though the build ends in an exception.
  Tree tested(Planned("N = 1 AND U > 3"));
  EXPECT_THROW(failingScan.BuildTokenBitmap(*tested.Get(), nullptr), std::runtime_error);
  EXPECT_EQ(Cursor->IndexPos(), 2);
}

TEST_F(IndexScanBuild, AConditionNoIndexServesAnyMoreIsTestedRecordByRecord) {
  RecordEvaluator records(*Cursor);
  TMORVATIndexScan scan(*Cursor, records);
  // Planned with the index of N, which the tree then names wrongly: the
  // index of S is found again.
  Tree moved(Planned("S = 'even'"));
  ASSERT_EQ(moved->OptimizeNumber(), 2);
  // The tree now names index 1, whose keys hold N, while the condition is on S. Scanning by that
  // number would compare keys of the wrong field, so the scan has to check the index against the
  // condition and store the right number again.
  moved->SetOptimizeNumber(1);
  EXPECT_TRUE(scan.BuildTokenBitmap(*moved.Get(), nullptr));
  EXPECT_EQ(moved->OptimizeNumber(), 2);
  EXPECT_EQ(BitsOf(*moved->Bitmap()), RecordsByEvaluation(*Cursor, *moved.Get()));
  EXPECT_EQ(records.Calls, 0);

  // A condition on a field without index that claims to be served.
  Tree claimed(Planned("U = 5"));
  // Planning gives U = 5 no index, so the level set by hand is false. The scan must notice and
  // make one call to the evaluator instead of looking for keys.
  claimed->SetOptimizeLevel(olFull);
  EXPECT_TRUE(scan.BuildTokenBitmap(*claimed.Get(), nullptr));
  EXPECT_EQ(BitsOf(*claimed->Bitmap()), (TRecordSet{5}));
  EXPECT_EQ(records.Calls, 1);
}

TEST_F(IndexScanBuild, KeyRangesAddToTheBitsThereAndCountTheirKeys) {
  TMORVATKeyRanges ranges(*Cursor);
  // The ranges work on the cursor's active index, here the one on N, and leave it active.
  Cursor->SwitchIndex(1);
  std::vector<std::uint8_t> lowest(MaxKeyBufferSize);
  std::vector<std::uint8_t> highest(MaxKeyBufferSize);
  ranges.SetLowestKey(lowest.data());
  ranges.SetHighestKey(highest.data());
  // The 39 records that still have a key, which is also the number the count of the full range
  // must give.
  TRecordSet live;
  for (std::int32_t n = 1; n <= 40; ++n)
    if (n != 8) live.insert(n);

  // Bits set before stay (record 8 has no key: it is deleted).
  TMORVATSparseBitmap bitmap(/*Minimal=*/true);
  bitmap.SetBitCount(Cursor->PhysicalRecordsUsed());
  bitmap.SetBit(8);
  // The scan only sets bits for keys it meets and clears none. That is why bit 8 survives here and
  // has to be taken out by RemoveDeletedFromBitmap afterwards.
  ranges.ScanKeyRange(lowest.data(), highest.data(), bitmap);
  TRecordSet withDeleted = live;
  withDeleted.insert(8);
  EXPECT_EQ(BitsOf(bitmap), withDeleted);
  EXPECT_EQ(ranges.CountKeysInRange(lowest.data(), highest.data()), 39);
  ranges.RemoveDeletedFromBitmap(bitmap);
  EXPECT_EQ(BitsOf(bitmap), live);
  EXPECT_EQ(Cursor->IndexPos(), 1);

  // A range whose begin lies above its end holds nothing.
  TMORVATSparseBitmap none(/*Minimal=*/true);
  none.SetBitCount(Cursor->PhysicalRecordsUsed());
  // The begin key is compared with the end key before any page is read, so swapped bounds leave
  // the bitmap empty rather than filling it from the wrong side.
  ranges.ScanKeyRange(highest.data(), lowest.data(), none);
  EXPECT_TRUE(BitsOf(none).empty());
  EXPECT_EQ(ranges.CountKeysInRange(highest.data(), lowest.data()), 0);
}

// The full-text index, faked: the records it gives, and what it was asked.
class FakeTextSearch : public TMORVATTextSearchBitmapBuilder {
 public:
  void BuildTextSearchBitmap(TMORVATSparseBitmap& Bitmap, std::uint16_t FieldNum,
                             std::string_view SearchText, std::string_view FieldName) override {
    // The question is noted before the bitmap is changed, including its bit count, so the test can
    // check that the scan had sized the bitmap to the table first.
    Asked = std::to_string(FieldNum) + " " + std::string(FieldName) + " '" +
            std::string(SearchText) + "' of " + std::to_string(Bitmap.BitCount());
    Bitmap.ClearBits();
    for (const std::int32_t record : Records)
      Bitmap.SetBit(record);
  }
  TRecordSet Records;
  std::string Asked;
};

TEST_F(IndexScanBuild, TextSearchTakesItsRecordsFromTheFullTextIndex) {
  TMORVATCursor& cursor =
      MakeAndOpen("Noter", {FieldDef("N", dtInteger), FieldDef("Notes", dtString, 40)}, {}, 0, {2});
  // Notes is left unset: the fake decides which records match, so the stored text plays no part.
  for (std::int32_t n = 1; n <= 6; ++n)
    AddRecord(cursor, [&](std::uint8_t* Record) { PutInt(cursor, Record, 1, n); });
  DeleteRecord(cursor, 4);
  RecordEvaluator records(cursor);
  FakeTextSearch text;
  text.Records = {2, 5};
  TMORVATIndexScan scan(cursor, records, &text);
  TMORVATFilterOptimizer optimizer(cursor);

  Tree found(Prepare(cursor, "TEXTSEARCH('quick fox' IN Notes)"));
  ASSERT_EQ(optimizer.GetExpressionOptimizeLevel(*found.Get(), true), olFull);
  EXPECT_TRUE(scan.BuildTokenBitmap(*found.Get(), nullptr));
  EXPECT_EQ(BitsOf(*found->Bitmap()), (TRecordSet{2, 5}));
  EXPECT_EQ(text.Asked, "2 Notes 'quick fox' of 6");

  // NOT of a search: the other records.
  Tree other(Prepare(cursor, "NOT TEXTSEARCH('quick fox' IN Notes)"));
  optimizer.GetExpressionOptimizeLevel(*other.Get(), true);
  EXPECT_TRUE(scan.BuildTokenBitmap(*other.Get(), nullptr));
  // Of the six records, taking out 2 and 5 leaves 1, 3, 4 and 6. Record 4 is deleted and must go
  // as well, since turning the bits round would otherwise bring it in.
  EXPECT_EQ(BitsOf(*other->Bitmap()), (TRecordSet{1, 3, 6}));
  EXPECT_EQ(records.Calls, 0);

  // Without the full-text index at hand the search is tested record by
  // record.
  TMORVATIndexScan withoutText(cursor, records);
  Tree tested(Prepare(cursor, "TEXTSEARCH('quick fox' IN Notes)"));
  optimizer.GetExpressionOptimizeLevel(*tested.Get(), true);
  EXPECT_TRUE(withoutText.BuildTokenBitmap(*tested.Get(), nullptr));
  EXPECT_EQ(records.Calls, 1);
}

TEST_F(IndexScanBuild, ASearchOfStopWordsOnlyGivesEveryRecordThatIsNotDeleted) {
  TMORVATCursor& cursor =
      MakeAndOpen("Noter", {FieldDef("Notes", dtString, 40)}, {}, 0, /*TextFields=*/{1});
  TMORVATTextIndex text(*cursor.TableManager(), cursor.Layout(), &cursor, nullptr);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
  for (const std::string_view notes : {"the quick fox", "a quick dog", "", "the fox", "fox"}) {
    const std::int32_t number =
        AddRecord(cursor, [&](std::uint8_t* Record) { PutText(cursor, Record, 1, notes); });
    // The words are entered by hand from the stored record, as adding a record in this test does
    // not fill the text index.
    cursor.ReadRecordIntoBuffer(number, record.data());
    text.InsertTextIndexWords(record.data(), number);
  }
  // A delete takes the record's words out first.
  cursor.ReadRecordIntoBuffer(5, record.data());
  // The words are found from the record's contents, so the buffer must be read while the record
  // still exists.
  text.DeleteTextIndexWords(record.data());
  DeleteRecord(cursor, 5);
  RecordEvaluator records(cursor);
  TMORVATIndexScan scan(cursor, records, &text);
  TMORVATFilterOptimizer optimizer(cursor);
  struct TSearch {
    std::string_view Text;
    TRecordSet Records;
  };
  // 'quick fox' asks for both words: record 2 has only 'quick' and record 4 only 'fox', so record
  // 1 alone matches. 'fo*' finds 'fox' in 1 and 4; record 5 held it too but was deleted.
  const TSearch cases[] = {
      {"TEXTSEARCH('quick fox' IN Notes)", {1}},
      {"TEXTSEARCH('fo*' IN Notes)", {1, 4}},
      // 'the' and 'a' are stop words: every record, blank ones too.
      {"TEXTSEARCH('the' IN Notes)", {1, 2, 3, 4}},
      {"TEXTSEARCH('the a' IN Notes)", {1, 2, 3, 4}},
      {"TEXTSEARCH('' IN Notes)", {1, 2, 3, 4}},
  };
  for (const TSearch& c : cases) {
    SCOPED_TRACE(c.Text);
    Tree search(Prepare(cursor, c.Text));
    // Even a search with no word left to look up is planned as fully served, so the evaluator's
    // call count must still be 0 after the loop.
    ASSERT_EQ(optimizer.GetExpressionOptimizeLevel(*search.Get(), true), olFull);
    EXPECT_TRUE(scan.BuildTokenBitmap(*search.Get(), nullptr));
    EXPECT_EQ(BitsOf(*search->Bitmap()), c.Records);
  }
  EXPECT_EQ(records.Calls, 0);
}

}  // namespace
}  // namespace morvat
