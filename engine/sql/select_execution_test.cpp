// SELECT from text to result: live or canned, the homes of the WHERE
// conditions (joins, filters with their costs, per-row tests), the join
// ordering, the result table's definitions, the generation of its rows
// (TOP, row limits, record IDs, progress and abort, failures) and saving.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/error_codes.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/expr/expr_tree.h"
#include "engine/sql/join.h"
#include "engine/sql/source_table_fixture.h"
#include "engine/storage/engine_manager.h"
#include "testing/engine/faulty_file.h"

namespace mtest {
namespace select_execution_test {

using namespace morvat;
using TRows = std::vector<std::string>;

class SelectExecutionTest : public SourceTableTest {
 protected:
  void SetUp() override {
    SourceTableTest::SetUp();
    PrivateDirectory = Dir() + "/private";
    std::filesystem::create_directories(PrivateDirectory);
    Session->SetPrivateDirectory(PrivateDirectory);
  }

  // t: Id (the key), A (indexed), B, C (a text): rows n = 1 .. Count with
  // A = n mod 3, B = 10 - n, C = "r" n.
  void MakeNumbers(std::string_view Name = "t", std::int32_t Count = 10) {
    std::vector<std::vector<TSqlValue>> rows;
    for (std::int32_t n = 1; n <= Count; ++n)
      rows.push_back({n, n % 3, 10 - n, "r" + std::to_string(n)});
    MakeTable(Name,
              {FieldDef("Id", dtInteger), FieldDef("A", dtInteger), FieldDef("B", dtInteger),
               FieldDef("C", dtString, 10)},
              Index("", {1}, /*Unique=*/true), rows, nullptr, 0, {Index("ByA", {2})});
  }

  TMORVATQueryManager& Query() const { return *Statement->QueryManager(); }

  // The names of the files in the private directory.
  std::vector<std::string> PrivateFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(PrivateDirectory))
      names.push_back(entry.path().filename().string());
    return names;
  }

  std::string PrivateDirectory;
};

// ---------------------------------------------------------------------------
// Live or canned

TEST_F(SelectExecutionTest, ALiveResultIsTheFirstTablesCursorOnlyWhenNothingNeedsATable) {
  MakeNumbers();
  MakeNumbers("u", 2);
  struct TCase {
    const char* Sql;
    bool WantLive;
    bool Live;
    std::uint8_t IndexPos;
  };
  const TCase cases[] = {
      {"SELECT * FROM t WHERE A = 1", true, true, PrimaryIndexPos},
      {"SELECT * FROM t WHERE A = 1", false, false, PrimaryIndexPos},
      {"SELECT Id * 2, C FROM t", true, true, PrimaryIndexPos},
      // ORDER BY an indexed column stays on that index.
      {"SELECT * FROM t ORDER BY A", true, true, 1},
      {"SELECT * FROM t ORDER BY Id", true, true, PrimaryIndexPos},
      // Orders no index gives, TOP, a join and INTO need a table.
      {"SELECT * FROM t ORDER BY B", true, false, PrimaryIndexPos},
      {"SELECT * FROM t ORDER BY A DESC", true, false, PrimaryIndexPos},
      {"SELECT * FROM t TOP 5", true, false, PrimaryIndexPos},
      {"SELECT * FROM t, u", true, false, PrimaryIndexPos},
      {"SELECT t.Id FROM t JOIN u ON u.Id = t.Id", true, false, PrimaryIndexPos},
      {"SELECT * INTO r FROM t", true, false, PrimaryIndexPos},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TMORVATCursor* result = Execute(c.Sql, c.WantLive);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Statement->IsLiveResult(), c.Live);
    EXPECT_EQ(Statement->InPlaceResult(), c.Live);
    TMORVATCursor* source = Query().MasterSourceTable()->TableCursor();
    EXPECT_EQ(result == source, c.Live);
    if (c.Live) {
      EXPECT_EQ(Query().OrderByIndexPos(), c.IndexPos);
      EXPECT_EQ(result->IndexPos(), c.IndexPos);
      EXPECT_TRUE(result->ResultSet());
    }
  }
  // The live and the canned result hold the same rows.
  EXPECT_EQ(Select("SELECT * FROM t WHERE A = 1", true),
            (TRows{"1 | 1 | 9 | r1", "4 | 1 | 6 | r4", "7 | 1 | 3 | r7", "10 | 1 | 0 | r10"}));
  EXPECT_EQ(Select("SELECT * FROM t WHERE A = 1", false),
            (TRows{"1 | 1 | 9 | r1", "4 | 1 | 6 | r4", "7 | 1 | 3 | r7", "10 | 1 | 0 | r10"}));
  EXPECT_EQ(Select("SELECT C, A FROM t WHERE Id > 6 ORDER BY A", true),
            (TRows{"r9 | 0", "r7 | 1", "r10 | 1", "r8 | 2"}));
}

TEST_F(SelectExecutionTest, AnEditThroughALiveResultChangesTheTable) {
  MakeNumbers();
  TMORVATCursor* result = Execute("SELECT C AS Navn, Id * 2 AS Dobbelt FROM t WHERE A = 2", true);
  ASSERT_TRUE(Statement->IsLiveResult());
  // The field mapping: the source column with its origin, the computed one
  // as an expression field.
  ASSERT_EQ(result->FieldCount(), 2);
  EXPECT_EQ(result->GetFieldDefinitionByPos(1).FieldName.View(), "Navn");
  EXPECT_EQ(result->GetFieldDefinitionByPos(1).FieldOrigin.View(), "t.C");
  EXPECT_EQ(result->GetFieldDefinitionByPos(1).OriginFieldNum, 4);
  EXPECT_TRUE(result->GetFieldDefinitionByPos(2).ExpressionField);
  EXPECT_EQ(ResultRows(*result), (TRows{"r2 | 4", "r5 | 10", "r8 | 16"}));

  std::vector<std::uint8_t> record(static_cast<std::size_t>(result->RecordSize()));
  result->SetToBegin();
  ASSERT_EQ(result->GetNextRecord(record.data()), 0);
  ASSERT_EQ(result->GetCurrentRecord(record.data(), /*LockIt=*/true), 0);
  result->PutField(1, record.data(), "ny");
  result->ModifyRecord(record.data(), /*UnlockIt=*/true, /*RefreshFilter=*/true,
                       /*SkipKeyChecks=*/false);

  TMORVATCursor table(*Database);
  table.SetTableName("t");
  table.OpenCursor();
  std::vector<std::uint8_t> row(static_cast<std::size_t>(table.RecordSize()));
  std::vector<std::string> texts;
  while (table.GetNextRecord(row.data()) == 0)
    texts.push_back(ValueText(table, 4, row.data()));
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "ny"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "r2"), 0);
}

TEST_F(SelectExecutionTest, ALiveResultShowsWhatAnotherProcessCommittedOnceExecutedAgain) {
  MakeNumbers();
  TMORVATCursor* result = Execute("SELECT Id FROM t WHERE A = 0", true);
  EXPECT_EQ(ResultRows(*result), (TRows{"3", "6", "9"}));
  const std::string directory = Dir();
  EXPECT_EQ(RunInChild([directory] {
              TMORVATSessionManager session(GetEngineManager());
              TMORVATDatabaseManager* database =
                  session.OpenDatabase("Data", directory, false, false);
              TMORVATCursor cursor(*database);
              cursor.SetTableName("t");
              cursor.OpenCursor();
              std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
              cursor.ClearRecord(record.data());
              const std::int32_t id = 12;
              const std::int32_t a = 0;
              cursor.PutField(1, record.data(), &id);
              cursor.PutField(2, record.data(), &a);
              cursor.AppendRecord(record.data(), false, true, false, false, false);
              return 0;
            }),
            0);
  TMORVATCursor* again = nullptr;
  std::string plan;
  Statement->ExecuteStatement(again, {}, {}, false, plan);
  EXPECT_EQ(again, result);
  EXPECT_EQ(ResultRows(*again), (TRows{"3", "6", "9", "12"}));
}

// ---------------------------------------------------------------------------
// The homes of the WHERE conditions

class WhereHomesTest : public SelectExecutionTest {
 protected:
  void SetUp() override {
    SelectExecutionTest::SetUp();
    // a and b: Id (the key), K (indexed in b only), F.
    MakeTable("a", {FieldDef("Id", dtInteger), FieldDef("K", dtInteger), FieldDef("F", dtInteger)},
              Index("", {1}, true), {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, NullValue}});
    MakeTable("b", {FieldDef("Id", dtInteger), FieldDef("K", dtInteger), FieldDef("F", dtInteger)},
              Index("", {1}, true), {{1, 2, 2}, {2, 3, 5}, {3, 3, 2}, {4, 9, 2}}, nullptr, 0,
              {Index("ByK", {2}), Index("ByF", {3})});
  }

  static std::string Text(const TMORVATExprToken* Tree) {
    return Tree != nullptr ? ExprTreeToText(Tree) : "";
  }
  // The joins of the table: each its type and condition.
  std::vector<std::string> JoinsOf(std::string_view Alias) {
    std::vector<std::string> joins;
    for (const auto& join : Table(Query(), Alias).Joins())
      joins.push_back(std::to_string(join->JoinType()) + " " + join->TargetTable().AliasName() +
                      " " + Text(join->JoinTokens()));
    return joins;
  }
  std::size_t FiltersOf(std::string_view Alias) {
    return Table(Query(), Alias).TableCursor()->Filters().Filters().size();
  }
};

TEST_F(WhereHomesTest, AComparisonOfTwoTablesIsAnInnerJoinUnlessNoWhereJoins) {
  EXPECT_EQ(Select("SELECT a.Id, b.Id FROM a, b WHERE a.K = b.K"),
            (TRows{"2 | 1", "3 | 2", "3 | 3"}));
  EXPECT_EQ(JoinsOf("a"), (std::vector<std::string>{"1 b a.K = b.K"}));
  EXPECT_EQ(Query().ScanExpressionTokens(), nullptr);
  EXPECT_EQ(Query().WhereExpressionTokens(), nullptr);

  // The table written second joins to the first.
  EXPECT_EQ(Select("SELECT a.Id, b.Id FROM a, b WHERE b.K = a.K"),
            (TRows{"2 | 1", "3 | 2", "3 | 3"}));
  EXPECT_EQ(JoinsOf("a"), (std::vector<std::string>{"1 b a.K = b.K"}));

  EXPECT_EQ(Select("SELECT a.Id, b.Id FROM a, b WHERE a.K = b.K NOWHEREJOINS"),
            (TRows{"2 | 1", "3 | 2", "3 | 3"}));
  EXPECT_EQ(JoinsOf("a"), (std::vector<std::string>{"0 b "}));
  EXPECT_EQ(Text(Query().ScanExpressionTokens()), "a.K = b.K");
}

TEST_F(WhereHomesTest, AnOrOverAJoinConditionIsTestedOnEachRow) {
  EXPECT_EQ(Select("SELECT a.Id, b.Id FROM a, b WHERE a.K = b.K OR a.F = 1"),
            (TRows{"1 | 1", "1 | 2", "1 | 3", "1 | 4", "2 | 1", "3 | 2", "3 | 3"}));
  EXPECT_EQ(JoinsOf("a"), (std::vector<std::string>{"0 b "}));
  EXPECT_EQ(Text(Query().ScanExpressionTokens()), "a.K = b.K OR a.F = 1");
  // A NOT over conditions of two tables, and a sum of two tables' columns.
  EXPECT_EQ(
      Select("SELECT a.Id, b.Id FROM a, b WHERE NOT (a.K = 2 AND b.K = 3) AND a.Id + b.Id = 5"),
      (TRows{"1 | 4", "3 | 2", "4 | 1"}));
  EXPECT_NE(Query().ScanExpressionTokens(), nullptr);
}

TEST_F(WhereHomesTest, OneTablesConditionsAreFiltersOrPerRowTestsByTheirCosts) {
  // A canned one-table result: an indexed condition is a filter counted in
  // the costs, an unindexed one a test on each row.
  EXPECT_EQ(Select("SELECT Id FROM b WHERE K = 3"), (TRows{"2", "3"}));
  EXPECT_TRUE(Query().WhereCostSet());
  EXPECT_GT(Query().TotalWhereCost(), 0);
  EXPECT_EQ(FiltersOf("b"), 1u);
  EXPECT_EQ(Query().TempScanExpressionTokens(), nullptr);

  EXPECT_EQ(Select("SELECT Id FROM a WHERE F = 3"), (TRows{"3"}));
  EXPECT_FALSE(Query().WhereCostSet());
  EXPECT_EQ(FiltersOf("a"), 0u);
  EXPECT_EQ(Text(Query().TempScanExpressionTokens()), "F = 3");

  // Joined: an unindexed condition is a filter while nothing cheaper is in
  // place ...
  EXPECT_EQ(Select("SELECT a.Id, b.Id FROM a JOIN b ON b.Id = a.Id WHERE a.F > 1"),
            (TRows{"2 | 2", "3 | 3"}));
  EXPECT_FALSE(Query().WhereCostSet());
  EXPECT_EQ(FiltersOf("a"), 1u);
  EXPECT_EQ(Query().TempScanExpressionTokens(), nullptr);
  // ... and a test on each row when the optimised filters cost less.
  EXPECT_EQ(Select("SELECT a.Id, b.Id FROM a JOIN b ON b.Id = a.Id WHERE b.K = 9 AND a.F > 1"),
            (TRows{}));
  EXPECT_TRUE(Query().WhereCostSet());
  EXPECT_EQ(Text(Query().TempScanExpressionTokens()), "a.F > 1");

  // A condition without columns is a filter of the first table.
  EXPECT_EQ(Select("SELECT a.Id, b.Id FROM a, b WHERE 1 = 0"), (TRows{}));
  EXPECT_EQ(Select("SELECT Id FROM a WHERE 1 = 0", true), (TRows{}));
  EXPECT_EQ(FiltersOf("a"), 1u);
}

TEST_F(WhereHomesTest, ALeftOuterTargetsConditionIsTestedOnEachRow) {
  // b.F is indexed; a filter would not see the NULL rows of b, which the
  // condition drops.
  EXPECT_EQ(Select("SELECT a.Id, b.Id FROM a LEFT OUTER JOIN b ON b.K = a.K WHERE b.F = 2"),
            (TRows{"2 | 1", "3 | 3"}));
  EXPECT_EQ(FiltersOf("b"), 1u);  // the join's own
  EXPECT_EQ(Text(Query().TempScanExpressionTokens()), "b.F = 2");
  EXPECT_EQ(Select("SELECT a.Id, b.Id FROM a LEFT OUTER JOIN b ON b.K = a.K"),
            (TRows{"1 | NULL", "2 | 1", "3 | 2", "3 | 3", "4 | NULL"}));
}

TEST_F(WhereHomesTest, ConditionsThatMixTablesNeverReachTheFiltersInPieces) {
  // A WHERE left as written, not sorted into its homes: a NOT, an OR and a
  // comparison that read two tables cannot be split into one filter per
  // table without changing what they mean.
  for (const char* condition :
       {"NOT (a.K = 2 AND b.K = 3)", "a.F = 1 OR b.F = 5", "a.Id + b.Id > 5", "a.K IN (1, b.K)"}) {
    SCOPED_TRACE(condition);
    TMORVATQueryManager& query = Prepare(std::string("SELECT a.Id FROM a, b WHERE ") + condition);
    query.OpenSourceTables();
    query.VerifyWhereConditions(true, true);
    EXPECT_EQ(SqlErrorOf([&] { query.ApplyWhereFilters(false); }),
              (TSqlError{ErrSQLExecution, "Internal error: table filter error", 0, 0, {}}));
  }
  // An AND of conditions on one table each is split: b's indexed condition
  // a filter, a's a test on each row, which costs less than its filter.
  TMORVATQueryManager& query = Prepare("SELECT a.Id FROM a, b WHERE a.K = 2 AND b.F = 5");
  query.OpenSourceTables();
  query.VerifyWhereConditions(true, true);
  query.ApplyWhereFilters(true);
  query.ApplyWhereFilters(false);
  EXPECT_EQ(FiltersOf("b"), 1u);
  EXPECT_EQ(FiltersOf("a"), 0u);
  EXPECT_EQ(Text(query.TempScanExpressionTokens()), "a.K = 2");
}

// ---------------------------------------------------------------------------
// Join ordering

class DriverChoiceTest : public SelectExecutionTest {
 protected:
  // small: 10 rows, large: 1,000 rows; each Id (the key) and K (1 .. 10),
  // K indexed in the tables named.
  void MakeTables(bool SmallIndexed, bool LargeIndexed) {
    const auto make = [&](std::string_view Name, std::int32_t Count, bool Indexed) {
      std::vector<std::vector<TSqlValue>> rows;
      for (std::int32_t n = 1; n <= Count; ++n)
        rows.push_back({n, (n - 1) % 10 + 1});
      std::vector<TMORVATIndexDefinition> indexes;
      if (Indexed) indexes.push_back(Index("ByK", {2}));
      MakeTable(Name, {FieldDef("Id", dtInteger), FieldDef("K", dtInteger)}, Index("", {1}, true),
                rows, nullptr, 0, indexes);
    };
    make("small", 10, SmallIndexed);
    make("large", 1000, LargeIndexed);
  }
  std::string Driver() const { return Query().MasterSourceTable()->AliasName(); }
};

TEST_F(DriverChoiceTest, TheSmallTableDrivesWhenTheLargeTablesJoinColumnIsIndexed) {
  MakeTables(/*SmallIndexed=*/false, /*LargeIndexed=*/true);
  TMORVATCursor* result =
      Execute("SELECT large.Id, small.Id FROM large JOIN small ON small.K = large.K");
  EXPECT_EQ(Driver(), "small");
  EXPECT_EQ(result->RecordCount(), 1000);
  Execute("SELECT large.Id, small.Id FROM large JOIN small ON small.K = large.K NOJOINOPTIMIZE");
  EXPECT_EQ(Driver(), "large");
  EXPECT_EQ(Statement->RowsAffected(), 1000);
  // An order that an index of the first table gives keeps its driver.
  Execute(
      "SELECT large.Id, small.Id FROM large JOIN small ON small.K = large.K ORDER BY "
      "large.Id TOP 5");
  EXPECT_EQ(Driver(), "large");
}

TEST_F(DriverChoiceTest, TheOrderStaysWhenOnlyTheSmallTablesJoinColumnIsIndexed) {
  // Driving from small would read large without an index: the level would
  // fall from full to none.
  MakeTables(/*SmallIndexed=*/true, /*LargeIndexed=*/false);
  Execute("SELECT large.Id, small.Id FROM large JOIN small ON small.K = large.K");
  EXPECT_EQ(Driver(), "large");
  EXPECT_EQ(Statement->RowsAffected(), 1000);
}

}  // namespace select_execution_test
}  // namespace mtest
