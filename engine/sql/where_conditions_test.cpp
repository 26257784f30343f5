// Which tables a condition reads, whether it links two tables, and the
// merging of table lists.

#include <gtest/gtest.h>

#include <string>

#include "engine/sql/source_table_fixture.h"

namespace mtest {
namespace {

using namespace morvat;

// Two case tables drive the checks: one calls the static list merge directly, the other prepares a
// SELECT over tables a and b and queries its WHERE token tree. Both compare a returned flag and a
// string filled by reference, which ExtractWhereJoins uses together to pick a filter, join or scan
// condition.
TEST(MergeTableNamesTest, ListsMergeWhenOneHoldsTheOther) {
  struct TCase {
    const char* First;
    const char* Second;
    const char* Merged;
    // The return value, true when neither list holds every name of the other. Merging "a" with "a"
    // gives false, so ExtractWhereJoins leaves a.K = a.F in WHERE.
    bool Differ;
  };
  const TCase cases[] = {
      {"", "", "", false},        {"a", "", "a", false},      {"", "b", "b", false},
      {"a", "A", "a", false},     {"a", "b", "a;b", true},    {"a;b", "B;a", "a;b", false},
      {"a;b", "a", "a;b", false}, {"b", "a;b", "a;b", false}, {"a;b;c", "c;a", "a;b;c", false},
      {"a;b", "c", "", true},     {"a;b", "a;c", "", true},   {"a;b", "c;d;e", "", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.First) + " + " + c.Second);
    // The junk proves that the output is overwritten even when the result is empty, as for "a;b" +
    // "c".
    std::string merged = "junk";
    EXPECT_EQ(TMORVATQueryManager::MergeTableNames(c.First, c.Second, merged), c.Differ);
    EXPECT_EQ(merged, c.Merged);
  }
}

using WhereConditionsTest = SourceTableTest;

TEST_F(WhereConditionsTest, TablesOfAnExpressionAndJoinConditions) {
  MakeKeyTable("a", {});
  MakeKeyTable("b", {});
  struct TCase {
    const char* Condition;
    // Empty with Mixes set leaves the list unchecked; empty without it, as for 1 = 1, is compared.
    const char* Tables;
    bool Mixes;
    // Independent of Mixes: a.K = 1 OR a.F = b.F links tables without mixing, so ExtractWhereJoins
    // tests both before keeping an OR.
    bool JoinCondition;
  };
  const TCase cases[] = {
      {"a.K = 1", "a", false, false},
      {"1 = 1", "", false, false},
      {"a.K = a.F", "a", false, false},
      // A comparison of two tables' columns joins them; it does not mix them.
      {"a.K = b.K", "a;b", false, true},
      {"a.K + 1 > b.F", "a;b", false, true},
      {"NOT (a.K = b.K)", "a;b", false, true},
      {"a.K = b.K AND a.F = b.F", "a;b", false, true},
      {"a.K = 1 OR a.F = b.F", "a;b", false, true},
      {"a.K + b.K = 1", "", true, false},
      {"a.K = 1 OR b.K = 2", "a;b", true, false},
      {"a.K BETWEEN 1 AND a.F", "a", false, false},
      {"a.K BETWEEN 1 AND b.F", "", true, true},
      {"a.K IN (1, b.K)", "", true, true},
      {"ABS(a.K) = 2", "a", false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Condition);
    TMORVATQueryManager& query = Prepare(std::string("SELECT * FROM a, b WHERE ") + c.Condition);
    query.OpenSourceTables();
    query.VerifyWhereConditions(true, true);
    std::string tables;
    EXPECT_EQ(query.GetExpressionTables(query.WhereExpressionTokens(), tables), c.Mixes);
    // A list that mixes keeps only two single names.
    if (!c.Mixes || *c.Tables != 0) {
      EXPECT_EQ(tables, c.Tables);
    }
    EXPECT_EQ(query.IsJoinCondition(query.WhereExpressionTokens()), c.JoinCondition);
  }
}

}  // namespace
}  // namespace mtest
