// The join tree of a query as its preparation sets it up: joins from FROM
// and JOIN, RIGHT OUTER joins turned round, surplus cartesian joins pruned,
// conditions split, and the operations of the join ordering.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/expr/expr_tree.h"
#include "engine/sql/join.h"
#include "engine/sql/source_table_fixture.h"

namespace mtest {
namespace {

using namespace morvat;

class JoinTreeTest : public SourceTableTest {
 protected:
  void SetUp() override {
    SourceTableTest::SetUp();
    for (const char* name : {"a", "b", "c"})
      MakeKeyTable(name, {{1, 1, 1}, {2, 2, 2}});
  }

  // The query parsed, its tables opened and its columns resolved.
  TMORVATQueryManager& Opened(std::string_view Sql) {
    TMORVATQueryManager& query = Prepare(Sql);
    query.OpenSourceTables();
    query.ResolveResultColumns();
    return query;
  }

  // Each join as "source>target type: condition", the tables in list order.
  static std::vector<std::string> Joins(const TMORVATQueryManager& Query) {
    std::vector<std::string> joins;
    for (const auto& table : Query.SourceTables())
      for (const auto& join : table->Joins())
        joins.push_back(table->AliasName() + ">" + join->TargetTable().AliasName() + " " +
                        std::to_string(join->JoinType()) + ": " +
                        ExprTreeToText(join->JoinTokens()));
    return joins;
  }

  static std::vector<std::string> Order(const TMORVATQueryManager& Query) {
    std::vector<std::string> order;
    for (const auto& table : Query.SourceTables())
      order.push_back(table->AliasName() + std::to_string(table->JoinOrder()));
    return order;
  }

  TSqlError SetUpError(std::string_view Sql) {
    return SqlErrorOf([&] { SetUpJoins(Opened(Sql)); });
  }
};

using TStrings = std::vector<std::string>;

TEST_F(JoinTreeTest, JoinClausesJoinFromTheirParentWithTheTargetOnTheRight) {
  struct TCase {
    const char* Sql;
    TStrings Joins;
  };
  const TCase cases[] = {
      // Cartesian in FROM order.
      {"SELECT * FROM a, b, c", {"a>b 0: ", "b>c 0: "}},
      // Reversed: b's column goes to the right, the operator mirrored.
      {"SELECT * FROM a JOIN b ON b.K = a.K", {"a>b 1: a.K = b.K"}},
      {"SELECT * FROM a JOIN b ON b.K < a.F", {"a>b 1: a.F > b.K"}},
      {"SELECT * FROM a JOIN b ON a.K <= b.K", {"a>b 1: a.K <= b.K"}},
      // The parent of an AND is the later of its operands' parents.
      {"SELECT * FROM a JOIN b ON b.K = a.K JOIN c ON c.K = a.K AND c.F = b.F",
       {"a>b 1: a.K = b.K", "b>c 1: a.K = c.K AND b.F = c.F"}},
      // A second join from a: the cartesian join of b to c goes.
      {"SELECT * FROM a JOIN b ON b.K = a.K LEFT JOIN c ON c.F = a.F",
       {"a>b 1: a.K = b.K", "a>c 2: a.F = c.F"}},
      // The parent of IN: its first argument's table, when not the target
      // (IN mixes the tables: it goes to b's scan conditions).
      {"SELECT * FROM a JOIN b ON a.K IN (b.K, b.F)", {"a>b 1: "}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TMORVATQueryManager& query = Opened(c.Sql);
    SetUpJoins(query);
    EXPECT_EQ(Joins(query), c.Joins);
  }
}

TEST_F(JoinTreeTest, JoinClausesThatNameNoParentOrALaterTableFail) {
  struct TCase {
    const char* Sql;
    TSqlError Error;
  };
  const TCase cases[] = {
      {"SELECT * FROM a JOIN b ON b.K = c.K JOIN c ON c.F = a.F",
       ParseError("Table correlation name c in JOIN clause expression is invalid in SELECT SQL "
                  "statement",
                  1, 33)},
      {"SELECT * FROM a JOIN b ON b.K = a.K AND b.F = c.F + 0 JOIN c ON c.F = a.F",
       ParseError("Table correlation name c in JOIN clause expression is invalid in SELECT SQL "
                  "statement",
                  1, 47)},
      {"SELECT * FROM a JOIN b ON 1 = 1",
       ParseError("JOIN clause expression for table b is invalid in SELECT SQL statement", 1, 31)},
      {"SELECT * FROM a JOIN b ON b.K = 1",
       ParseError("JOIN clause expression for table b is invalid in SELECT SQL statement", 1, 33)},
      // The condition is a Boolean.
      {"SELECT * FROM a JOIN b ON b.K + a.K",
       ParseError("Expected NULL, Boolean expression but instead found + in SELECT SQL statement",
                  1, 31)},
      // A column no table has.
      {"SELECT * FROM a JOIN b ON b.K = a.Nothing",
       ParseError("Expected column name but instead found a.Nothing in SELECT SQL statement", 1,
                  33)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(SetUpError(c.Sql), c.Error);
  }
}

TEST_F(JoinTreeTest, RightOuterJoinsAreReadAsLeftOuterJoinsOfTheTreeTurnedRound) {
  TMORVATQueryManager& query = Opened("SELECT * FROM a RIGHT OUTER JOIN b ON b.K = a.K");
  SetUpJoins(query);
  EXPECT_EQ(Order(query), (TStrings{"b1", "a2"}));
  EXPECT_EQ(Joins(query), (TStrings{"b>a 2: b.K = a.K"}));

  // The turned join goes after b's joins it depends upon.
  TMORVATQueryManager& chain =
      Opened("SELECT * FROM a JOIN b ON b.K = a.K RIGHT JOIN c ON c.F = b.F");
  SetUpJoins(chain);
  EXPECT_EQ(Order(chain), (TStrings{"c1", "b2", "a3"}));
  EXPECT_EQ(Joins(chain), (TStrings{"c>b 2: c.F = b.F", "b>a 1: b.K = a.K"}));
}

TEST_F(JoinTreeTest, PruningDropsSurplusCartesianJoinsAndRefusesATableJoinedTwice) {
  TMORVATQueryManager& query = Opened("SELECT * FROM a, b JOIN c ON c.K = a.K");
  SetUpJoins(query);
  EXPECT_EQ(Joins(query), (TStrings{"a>b 0: ", "a>c 1: a.K = c.K"}));

  // Two conditions that join c from a and from b (as WHERE a.K = c.K AND
  // b.K = c.K would).
  TMORVATQueryManager& twice = Opened("SELECT * FROM a, b, c WHERE a.K = c.K AND b.K = c.K");
  twice.VerifyWhereConditions(false, true);
  twice.ChainSourceTables();
  TMORVATExprToken* where = twice.WhereExpressionTokens();
  Table(twice, "a")
      .AddJoin(jtInner, TMORVATExprTree(CopyExprTree(where->LeftExpToken())), Table(twice, "c"));
  Table(twice, "b")
      .AddJoin(jtInner, TMORVATExprTree(CopyExprTree(where->RightExpToken())), Table(twice, "c"));
  EXPECT_EQ(SqlErrorOf([&] { twice.PruneCartesianJoins(); }),
            ParseError("Table correlation name c is the target of multiple join conditions in "
                       "the WHERE or JOIN clause in SELECT SQL statement",
                       1, 21));
}

TEST_F(JoinTreeTest, ConditionsAreSplitBetweenTheJoinWhereAndScanConditions) {
  struct TCase {
    const char* Sql;
    const char* Join;
    const char* Where;
    const char* Scan;
  };
  const TCase cases[] = {
      // The part on b alone is a WHERE condition of an inner join ...
      {"SELECT * FROM a JOIN b ON a.K = b.K AND b.F = 1", "a.K = b.K", "b.F = 1", ""},
      // ... turned to have its column on the left.
      {"SELECT * FROM a JOIN b ON a.K = b.K AND 2 > a.F", "a.K = b.K", "a.F < 2", ""},
      // ... but it stays in a left outer join's condition.
      {"SELECT * FROM a LEFT JOIN b ON a.K = b.K AND a.F = 1", "a.K = b.K AND a.F = 1", "", ""},
      // A part that mixes the tables is tested on each of b's rows.
      {"SELECT * FROM a JOIN b ON a.K = b.K AND a.F + b.F > 5", "a.K = b.K", "", "a.F + b.F > 5"},
      // An OR that holds the join stays whole.
      {"SELECT * FROM a JOIN b ON a.K = b.K OR a.F = b.F", "a.K = b.K OR a.F = b.F", "", ""},
      {"SELECT * FROM a JOIN b ON (a.K = b.K OR a.F = b.F) AND b.F = 2", "a.K = b.K OR a.F = b.F",
       "b.F = 2", ""},
      // IN mixes the tables.
      {"SELECT * FROM a JOIN b ON a.K IN (b.K, b.F)", "", "", "a.K IN (b.K , b.F)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TMORVATQueryManager& query = Opened(c.Sql);
    SetUpJoins(query);
    const TMORVATJoin& join = *Table(query, "a").Joins().at(0);
    EXPECT_EQ(ExprTreeToText(join.JoinTokens()), c.Join);
    EXPECT_EQ(ExprTreeToText(query.WhereExpressionTokens()), c.Where);
    EXPECT_EQ(query.HasWhereExpression(), *c.Where != 0);
    EXPECT_EQ(ExprTreeToText(Table(query, "b").JoinScanTokens()), c.Scan);
  }
}

class JoinOrderingTest : public JoinTreeTest {
 protected:
  void SetUp() override {
    JoinTreeTest::SetUp();
    std::vector<std::vector<TSqlValue>> rows;
    for (std::int32_t id = 1; id <= 10; ++id)
      rows.push_back({id, id % 3, id});
    MakeKeyTable("big", rows);
    MakeKeyTable("small", {{1, 1, 1}, {2, 2, 2}});
  }
};

TEST_F(JoinOrderingTest, ASmallerTableDrivesAndTheDriverComesBack) {
  TMORVATQueryManager& query =
      Opened("SELECT * FROM big JOIN small ON small.Id = big.K JOIN c ON c.Id = big.F");
  SetUpJoins(query);
  const TStrings joins = Joins(query);
  EXPECT_EQ(joins, (TStrings{"big>small 1: big.K = small.Id", "big>c 1: big.F = c.Id"}));
  // Both conditions are served by the targets' primary indexes.
  EXPECT_EQ(query.GetJoinsOptimizeLevel(), olFull);

  query.ClearLastSmallestTables();
  EXPECT_TRUE(query.SmallerDriverExists());
  TMORVATSourceTable* previous = query.MakeSmallestTableDriver();
  EXPECT_EQ(previous, &Table(query, "big"));
  EXPECT_EQ(query.MasterSourceTable(), &Table(query, "small"));
  EXPECT_EQ(Order(query), (TStrings{"small1", "big2", "c3"}));
  EXPECT_EQ(Joins(query), (TStrings{"small>big 1: small.Id = big.K", "big>c 1: big.F = c.Id"}));
  EXPECT_TRUE(query.JoinOrderIsValid());
  // big's index does not serve big.K.
  EXPECT_EQ(query.GetJoinsOptimizeLevel(), olPartial);
  EXPECT_EQ(query.LastSmallestTables(), (std::vector<TMORVATSourceTable*>{&Table(query, "small")}));

  query.RestoreDriver(*previous);
  EXPECT_EQ(query.MasterSourceTable(), previous);
  EXPECT_EQ(Joins(query), joins);
  EXPECT_TRUE(query.JoinOrderIsValid());
  // small was tried; c, of 2 rows, is the next candidate.
  EXPECT_TRUE(query.SmallerDriverExists());
  query.MakeSmallestTableDriver();
  EXPECT_EQ(query.MasterSourceTable(), &Table(query, "c"));
}

TEST_F(JoinOrderingTest, NoDriverCandidateWithNoJoinOptimizeOrUnderALeftOuterJoin) {
  for (const char* sql :
       {"SELECT * FROM big JOIN small ON small.Id = big.K NOJOINOPTIMIZE",
        "SELECT * FROM big LEFT JOIN small ON small.Id = big.K",
        "SELECT * FROM big LEFT JOIN c ON c.Id = big.F JOIN small ON small.Id "
        "= c.K",
        // A table with scan conditions keeps the order.
        "SELECT * FROM big JOIN small ON small.Id = big.K AND small.F + big.F > 1",
        // The first table is the smallest already.
        "SELECT * FROM small JOIN big ON big.Id = small.K"}) {
    SCOPED_TRACE(sql);
    TMORVATQueryManager& query = Opened(sql);
    SetUpJoins(query);
    query.ClearLastSmallestTables();
    EXPECT_FALSE(query.SmallerDriverExists());
    TMORVATSourceTable* driver = query.MasterSourceTable();
    EXPECT_EQ(query.MakeSmallestTableDriver(), driver);
    EXPECT_EQ(query.MasterSourceTable(), driver);
  }
}

TEST_F(JoinOrderingTest, TreeQueries) {
  TMORVATQueryManager& query =
      Opened("SELECT * FROM big JOIN small ON small.Id = big.K LEFT JOIN a ON a.Id = small.K, b");
  SetUpJoins(query);
  TMORVATSourceTable& big = Table(query, "big");
  TMORVATSourceTable& small = Table(query, "small");
  TMORVATSourceTable& a = Table(query, "a");
  TMORVATSourceTable& b = Table(query, "b");
  EXPECT_EQ(query.GetJoinParent(jtInner, small), &big);
  EXPECT_EQ(query.GetJoinParent(jtLeftOuter, a), &small);
  EXPECT_EQ(query.GetJoinParent(jtNone, b), &a);
  EXPECT_EQ(query.GetJoinParent(jtInner, a), nullptr);
  EXPECT_TRUE(query.HasInnerParent(small));
  EXPECT_FALSE(query.HasInnerParent(a));
  EXPECT_TRUE(query.InOuterJoinTarget(jtLeftOuter, a));
  EXPECT_FALSE(query.InOuterJoinTarget(jtLeftOuter, small));
  EXPECT_EQ(&query.GetJoinRoot(a), &big);
  EXPECT_EQ(&query.GetJoinRoot(b), &b);
  EXPECT_TRUE(query.JoinsReach(big, a));
  // Cartesian joins do not count.
  EXPECT_FALSE(query.JoinsReach(big, b));
  const TMORVATJoin& toA = *small.Joins().at(0);
  EXPECT_FALSE(query.IsJoinTarget(toA, a));
  EXPECT_TRUE(toA.DependsUpon(small));
  EXPECT_FALSE(toA.DependsUpon(big));
  EXPECT_TRUE(big.Joins().at(0)->DependsUpon(a));
}

}  // namespace
}  // namespace mtest
