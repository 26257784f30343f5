// SELECT from text to result: live or canned, the homes of the WHERE
// conditions (joins, filters with their costs, per-row tests), the join
// ordering, the result table's definitions, the generation of its rows
// (TOP, row limits, record IDs, progress and abort, failures) and saving.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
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
#include "engine/storage/table_manager.h"
#include "platform/rtl/string_list.h"
#include "testing/engine/faulty_file.h"

namespace mtest {
namespace select_execution_test {

using namespace morvat;
using TRows = std::vector<std::string>;

class SelectExecutionTest : public SelectResultTest {
 protected:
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
  // No filter on b: the join seeks b's key in its index on K.
  EXPECT_EQ(FiltersOf("b"), 0u);
  EXPECT_EQ(Text(Query().TempScanExpressionTokens()), "b.F = 2");
  EXPECT_EQ(Select("SELECT a.Id, b.Id FROM a LEFT OUTER JOIN b ON b.K = a.K"),
            (TRows{"1 | NULL", "2 | 1", "3 | 2", "3 | 3", "4 | NULL"}));
  // A comparison with the target's column is no join into it (which would
  // make it the target of two joins), but a test on each row.
  EXPECT_EQ(Select("SELECT a.Id, b.Id FROM a LEFT OUTER JOIN b ON b.K = a.K JOIN a c ON c.Id = "
                   "a.Id WHERE b.F = c.K"),
            (TRows{"2 | 1"}));
  EXPECT_EQ(Text(Query().ScanExpressionTokens()), "b.F = c.K");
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

TEST_F(DriverChoiceTest, AnOrderThatStaysIsKeptAtLaterExecutions) {
  MakeTables(/*SmallIndexed=*/false, /*LargeIndexed=*/true);
  const auto joinOrders = [&] {
    std::vector<std::string> orders;
    for (const auto& table : Query().SourceTables())
      orders.push_back(table->AliasName() + " " + std::to_string(table->JoinOrder()));
    return orders;
  };
  Statement->PrepareStatement(
      "SELECT large.Id, small.Id FROM large JOIN small ON small.K = large.K WHERE large.Id <= 20");
  EXPECT_EQ(joinOrders(), (std::vector<std::string>{"large 1", "small 2"}));
  for (std::int32_t run = 0; run < 3; ++run) {
    TMORVATCursor* result = nullptr;
    std::string plan;
    Statement->ExecuteStatement(result, {}, {}, false, plan);
    EXPECT_EQ(joinOrders(), (std::vector<std::string>{"small 1", "large 2"}));
    EXPECT_EQ(result->RecordCount(), 20);
  }
}

TEST_F(DriverChoiceTest, ALeftOuterJoinedTableNeverDrives) {
  MakeTables(/*SmallIndexed=*/false, /*LargeIndexed=*/true);
  // small would drive an inner join; as the target of a LEFT OUTER join it
  // stands for no row where none matches, and stays behind large.
  TMORVATCursor* result =
      Execute("SELECT large.Id, small.Id FROM large LEFT OUTER JOIN small ON small.K = large.K");
  EXPECT_EQ(Driver(), "large");
  EXPECT_EQ(result->RecordCount(), 1000);
  result = Execute(
      "SELECT large.Id, small.Id, s2.Id FROM large JOIN small ON small.K = large.K LEFT OUTER "
      "JOIN small s2 ON s2.Id = small.Id");
  EXPECT_NE(Driver(), "s2");
  EXPECT_EQ(result->RecordCount(), 1000);
}

TEST_F(DriverChoiceTest, TheOrderStaysWhenOnlyTheSmallTablesJoinColumnIsIndexed) {
  // Driving from small would read large without an index: the level would
  // fall from full to none.
  MakeTables(/*SmallIndexed=*/true, /*LargeIndexed=*/false);
  Execute("SELECT large.Id, small.Id FROM large JOIN small ON small.K = large.K");
  EXPECT_EQ(Driver(), "large");
  EXPECT_EQ(Statement->RowsAffected(), 1000);
}

// ---------------------------------------------------------------------------
// The result table

// The 768-byte image of a result column's definition, written by hand from
// the layout of a field definition: FieldNum at 0, the name length-prefixed
// at 2, DataType at 164, SubType at 165, Length at 166, Decimals at 168,
// DataSize at 169, DataDecimals at 171, Offset at 172, Hidden at 485,
// FieldOrigin at 486, OriginFieldNum at 587, FieldDatabaseOrigin at 591.
struct TGoldenField {
  std::uint8_t Number;
  std::string_view Name;
  std::uint8_t DataType;
  std::uint8_t SubType;
  std::uint8_t Length;
  std::uint8_t Decimals;
  std::uint8_t DataSize;
  std::uint8_t Offset;
  std::string_view Origin;
  std::string_view DatabaseOrigin;
};

std::array<std::uint8_t, FieldDefinitionSize> GoldenField(const TGoldenField& F) {
  std::array<std::uint8_t, FieldDefinitionSize> bytes{};
  const auto text = [&](std::size_t At, std::string_view Text) {
    bytes[At] = static_cast<std::uint8_t>(Text.size());
    std::copy(Text.begin(), Text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(At + 1));
  };
  bytes[0] = F.Number;
  text(2, F.Name);
  bytes[164] = F.DataType;
  bytes[165] = F.SubType;
  bytes[166] = F.Length;
  bytes[168] = F.Decimals;
  bytes[169] = F.DataSize;
  bytes[171] = F.Decimals;
  bytes[172] = F.Offset;
  text(486, F.Origin);
  bytes[587] = F.Number;
  text(591, F.DatabaseOrigin);
  return bytes;
}

// The image of a primary index: KeySize at 61, KeyDescending at 126,
// KeyCaseInsensitive at 127, KeyUnique at 128 (always), KeyCompressionType
// at 129 (always 3), KeyFieldCount at 130, the descending flags from 131,
// the key fields (16-bit) from 259.
std::array<std::uint8_t, IndexDefinitionSize> GoldenPrimary(
    std::uint8_t KeySize, bool Descending, bool CaseInsensitive,
    std::vector<std::pair<std::int16_t, bool>> Fields) {
  std::array<std::uint8_t, IndexDefinitionSize> bytes{};
  bytes[61] = KeySize;
  bytes[126] = Descending ? 1 : 0;
  bytes[127] = CaseInsensitive ? 1 : 0;
  bytes[128] = 1;
  bytes[129] = 3;
  bytes[130] = static_cast<std::uint8_t>(Fields.size());
  for (std::size_t i = 0; i < Fields.size(); ++i) {
    bytes[131 + i] = Fields[i].second ? 1 : 0;
    StoreLE<std::int16_t>(bytes.data() + 259 + 2 * i, Fields[i].first);
  }
  return bytes;
}

class ResultTableTest : public SelectExecutionTest {
 protected:
  void SetUp() override {
    SelectExecutionTest::SetUp();
    MakeTable("Kunder",
              {FieldDef("Id", dtInteger), FieldDef("Navn", dtString, 20),
               FieldDef("Beloeb", dtInteger), FieldDef("Note", dtBlob, 0, sbMemo)},
              Index("", {1}, true),
              {{1, std::string("anna"), 100, std::string("en note")},
               {2, std::string("Bo"), 50, NullValue},
               {3, std::string("Carl"), 75, NullValue}});
  }
  // The result cursor's definition at the position as a 768-byte image (its
  // FieldPos, a lookup's note of the position, left out).
  static std::array<std::uint8_t, FieldDefinitionSize> FieldImage(const TMORVATCursor& Cursor,
                                                                  std::int32_t Pos) {
    TMORVATFieldDefinition definition = Cursor.GetFieldDefinitionByPos(Pos);
    definition.FieldPos = 0;
    std::array<std::uint8_t, FieldDefinitionSize> bytes{};
    definition.Store(bytes, TFieldDefinitionImage::AllMembers);
    return bytes;
  }
  static std::array<std::uint8_t, IndexDefinitionSize> PrimaryImage(const TMORVATCursor& Cursor) {
    std::array<std::uint8_t, IndexDefinitionSize> bytes{};
    Cursor.GetIndexDefinition(PrimaryIndexPos).Store(bytes);
    return bytes;
  }
};

TEST_F(ResultTableTest, ColumnsAndPrimaryIndexGoldenBytes) {
  TMORVATCursor* result = Execute(
      "SELECT Navn, Beloeb + 1 AS Amount, Beloeb AS Amount, Id AS RecordID, "
      "CAST(Beloeb AS DECIMAL(10, 2)) AS Penge, Navn + '!' AS Udraab, CAST(Navn AS BYTES(5)) "
      "AS Data FROM Kunder ORDER BY 3 DESC, 1 NOCASE");
  ASSERT_FALSE(Statement->IsLiveResult());
  ASSERT_EQ(result->FieldCount(), 7);
  const std::string directory = Database->Directory();
  const TGoldenField golden[] = {
      // A source column: the source field's definition with its origin.
      {1, "Navn", dtString, 0, 20, 0, 21, 25, "Kunder.Navn", directory},
      // A computed column: its type and size only.
      {2, "Amount", dtInteger, 0, 0, 0, 4, 47, "", ""},
      {3, "Amount_1", dtInteger, 0, 0, 0, 4, 52, "Kunder.Beloeb", directory},
      {4, "RecordID_1", dtInteger, 0, 0, 0, 4, 57, "Kunder.Id", directory},
      {5, "Penge", dtBCD, 0, 0, 2, 34, 62, "", ""},
      {6, "Udraab", dtString, 0, 21, 0, 22, 97, "", ""},
      {7, "Data", dtBytes, 0, 5, 0, 5, 120, "", ""},
  };
  for (const TGoldenField& field : golden) {
    SCOPED_TRACE(field.Name);
    EXPECT_EQ(FieldImage(*result, field.Number), GoldenField(field));
  }
  // The ORDER BY columns with their DESC flags, NOCASE, the record ID last:
  // 5 + 22 + 5 bytes.
  EXPECT_EQ(PrimaryImage(*result),
            GoldenPrimary(32, false, true, {{3, true}, {1, false}, {RecordIDFieldNum, false}}));
  EXPECT_EQ(ResultRows(*result), (TRows{"anna | 101 | 100 | 1 | 100 | anna! | 616E6E6100",
                                        "Carl | 76 | 75 | 3 | 75 | Carl! | 4361726C00",
                                        "Bo | 51 | 50 | 2 | 50 | Bo! | 426F000000"}));

  // Every item descending: the index is descending.
  result = Execute("SELECT Navn FROM Kunder ORDER BY Navn DESC");
  EXPECT_EQ(PrimaryImage(*result), GoldenPrimary(27, true, false, {{1, true}, {-1, false}}));
  EXPECT_EQ(ResultRows(*result), (TRows{"anna", "Carl", "Bo"}));
  // Without ORDER BY: each column that shows the first table's key, then
  // the record ID.
  result = Execute("SELECT Beloeb, Id, Navn, Id AS Igen FROM Kunder");
  EXPECT_EQ(PrimaryImage(*result),
            GoldenPrimary(15, false, false, {{2, false}, {4, false}, {-1, false}}));
}

TEST_F(ResultTableTest, AResultTableKeyedOnItsRecordIDsKeepsItsSourceRowsIDs) {
  // Delete the first row, so that IDs and positions differ.
  {
    TMORVATCursor table(*Database);
    table.SetTableName("Kunder");
    table.OpenCursor();
    std::vector<std::uint8_t> record(static_cast<std::size_t>(table.RecordSize()));
    ASSERT_EQ(table.GetNextRecord(record.data()), 0);
    table.DeleteRecord(record.data(), false);
  }
  TMORVATCursor* result = Execute("SELECT Navn, Note FROM Kunder");
  EXPECT_TRUE(result->AutoPrimaryIndex());
  std::vector<std::int32_t> ids;
  std::vector<std::uint8_t> record(static_cast<std::size_t>(result->RecordSize()));
  result->SetToBegin();
  while (result->GetNextRecord(record.data()) == 0)
    ids.push_back(GetRecordID(record.data()));
  EXPECT_EQ(ids, (std::vector<std::int32_t>{2, 3}));
  // With a join the rows take new IDs.
  result = Execute("SELECT a.Navn FROM Kunder a, Kunder b WHERE a.Id = b.Id");
  ids.clear();
  result->SetToBegin();
  while (result->GetNextRecord(record.data()) == 0)
    ids.push_back(GetRecordID(record.data()));
  EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2}));
}

TEST_F(ResultTableTest, APrimaryKeyKeepsTo128Fields) {
  std::string columns = "Id";
  std::string order = "1";
  for (int i = 1; i < 140; ++i) {
    columns += ", Id";
    order += ", " + std::to_string(i + 1);
  }
  for (const std::string& sql : {"SELECT " + columns + " FROM Kunder",
                                 "SELECT " + columns + " FROM Kunder ORDER BY " + order}) {
    TMORVATCursor* result = Execute(sql);
    const TMORVATIndexDefinition& primary = result->GetIndexDefinition(PrimaryIndexPos);
    EXPECT_EQ(primary.KeyFieldCount, MaxKeyFields);
    EXPECT_EQ(primary.KeyFields[MaxKeyFields - 1], RecordIDFieldNum);
    EXPECT_EQ(result->RecordCount(), 3);
  }
}

TEST_F(ResultTableTest, TheResultTableIsATemporaryTableOfThePrivateDirectoryGoneAfterReset) {
  EXPECT_TRUE(PrivateFiles().empty());
  TMORVATCursor* result = Execute("SELECT Navn FROM Kunder ORDER BY Navn");
  EXPECT_TRUE(result->Exclusive());
  EXPECT_TRUE(result->Temporary());
  EXPECT_TRUE(result->ResultSet());
  EXPECT_TRUE(result->SuppressTriggers());
  EXPECT_EQ(result->ProperTableName(), "query (" + result->TableName() + ")");
  EXPECT_EQ(result->DatabaseManager().Directory(), PrivateDirectory + "/");
  // Its files are memory files of the directory: nothing on the disk.
  EXPECT_FALSE(PrivateMemoryFiles().empty());
  EXPECT_EQ(PrivateFiles(), std::vector<std::string>{});
  // A statement prepared again makes a table of its own.
  const std::string first = result->TableName();
  TMORVATStatementManager other(*Database);
  other.PrepareStatement("SELECT Navn FROM Kunder");
  EXPECT_NE(other.ResultCursor()->TableName(), first);
  other.Reset();
  Statement->Reset();
  EXPECT_EQ(PrivateFiles(), std::vector<std::string>{});
  EXPECT_EQ(PrivateMemoryFiles(), std::vector<std::string>{});
}

// A temporary result keeps its data and its index in memory, nothing on the
// disk: the index orders and finds its rows as one on disk would, takes a
// merge's index and is emptied and filled again by each run, and every file
// of it goes with the statement, also after a failed run.
TEST_F(ResultTableTest, AResultsIndexLivesInMemoryAndGoesWithTheStatement) {
  const auto memoryFiles = [] {
    rtl::TStringList names;
    GetEngineManager().GetFileNames(/*IsMemory=*/true, "*", /*IncludePath=*/true,
                                    /*IncludeExtensions=*/true, names);
    std::vector<std::string> list;
    for (std::int32_t i = 0; i < names.Count(); ++i)
      list.push_back(names[i]);
    std::sort(list.begin(), list.end());
    return list;
  };
  const std::string index = GetEngineManager().IndexTempExtension();
  const std::string data = GetEngineManager().DataTempExtension();
  TMORVATCursor* result = Execute("SELECT Navn, Beloeb FROM Kunder ORDER BY Beloeb DESC");
  EXPECT_TRUE(result->TableManager()->IndexFile().InMemory());
  EXPECT_TRUE(result->TableManager()->DataFile().InMemory());
  // A file that grows large moves to an unnamed file of the directory.
  EXPECT_EQ(result->TableManager()->DataFile().SpillFolder(), PrivateDirectory + "/");
  EXPECT_EQ(result->TableManager()->IndexFile().SpillFolder(), PrivateDirectory + "/");
  const std::string base = PrivateDirectory + "/" + result->TableName();
  std::vector<std::string> both{base + data, base + index};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(memoryFiles(), both);
  EXPECT_EQ(PrivateFiles(), std::vector<std::string>{});
  EXPECT_EQ(ResultRows(*result), (TRows{"anna | 100", "Carl | 75", "Bo | 50"}));
  // Found by its key, and filled again with a parameter's rows.
  std::int32_t key = 75;
  std::vector<std::uint8_t> record(static_cast<std::size_t>(result->RecordSize()));
  result->InitRecord(record.data());
  result->PutField(2, record.data(), &key);
  EXPECT_TRUE(result->CompareFind(record.data(), 1));
  std::vector<std::uint8_t> found(record.size());
  ASSERT_EQ(result->GetCurrentRecord(found.data()), 0);
  char name[21] = {};
  bool blank = true;
  result->GetField(1, found.data(), name, blank);
  EXPECT_EQ(std::string(name), "Carl");
  Execute("SELECT Navn FROM Kunder WHERE Beloeb > ? ORDER BY Navn", false, {60});
  EXPECT_EQ(ResultRows(*Statement->ResultCursor()), (TRows{"Carl", "anna"}));
  EXPECT_EQ(ResultRows(*ExecutePrepared({70})), (TRows{"Carl", "anna"}));
  EXPECT_EQ(ResultRows(*ExecutePrepared({80})), (TRows{"anna"}));
  // A merge adds its index to the table in memory and takes it away again.
  TRows merged = Select("SELECT Navn FROM Kunder WHERE Id < 3 UNION SELECT Navn FROM Kunder");
  std::sort(merged.begin(), merged.end());
  EXPECT_EQ(merged, (TRows{"Bo", "Carl", "anna"}));
  Statement->Reset();
  EXPECT_EQ(PrivateFiles(), std::vector<std::string>{});
  EXPECT_EQ(memoryFiles(), std::vector<std::string>{});

  // A run that fails part-way leaves nothing behind once the statement goes.
  Statement = std::make_unique<TMORVATStatementManager>(*Database);
  Statement->PrepareStatement("SELECT Navn, Beloeb FROM Kunder ORDER BY Navn");
  Statement->OnAbortProgress = [](std::uint8_t, bool&) { throw std::runtime_error("stop"); };
  Session->SetProgress(10);
  TMORVATCursor* again = nullptr;
  std::string plan;
  EXPECT_THROW(Statement->ExecuteStatement(again, {}, {}, false, plan), std::runtime_error);
  EXPECT_EQ(memoryFiles().size(), 2u);
  Statement.reset();
  EXPECT_EQ(PrivateFiles(), std::vector<std::string>{});
  EXPECT_EQ(memoryFiles(), std::vector<std::string>{});
}

TEST_F(ResultTableTest, OrderByChecksAtTheItem) {
  std::string many = "SELECT Navn FROM Kunder ORDER BY 1";
  for (int i = 1; i < 1025; ++i)
    many += ", 1";
  EXPECT_EQ(SqlErrorOf([&] { Statement->PrepareStatement(many); }),
            ParseError("Maximum number of ORDER BY columns (1024) exceeded in SELECT SQL statement",
                       1, 34 + 3 * 1024));
  EXPECT_EQ(SqlErrorOf([&] { Statement->PrepareStatement("SELECT Note FROM Kunder ORDER BY 1"); }),
            ParseError("Invalid ORDER BY BLOB column number in SELECT SQL statement", 1, 34));
  EXPECT_EQ(
      SqlErrorOf([&] { Statement->PrepareStatement("SELECT Note FROM Kunder ORDER BY Note"); }),
      ParseError("Invalid ORDER BY BLOB column name in SELECT SQL statement", 1, 34));
}

// ---------------------------------------------------------------------------
// Generating the rows

class GenerationTest : public SelectExecutionTest {
 protected:
  void SetUp() override {
    SelectExecutionTest::SetUp();
    MakeNumbers();
  }
  // Executes the prepared statement again: its rows.
  TRows Again() {
    TMORVATCursor* result = nullptr;
    std::string plan;
    Statement->ExecuteStatement(result, {}, {}, false, plan);
    return ResultRows(*result);
  }
};

TEST_F(GenerationTest, TopKeepsTheFirstRowsOfTheOrderAndStopsReadingWithoutOne) {
  // B has no index: the result table keeps the 3 smallest so far.
  EXPECT_EQ(Select("SELECT Id, B FROM t ORDER BY B TOP 3"), (TRows{"10 | 0", "9 | 1", "8 | 2"}));
  EXPECT_EQ(Select("SELECT Id, B FROM t ORDER BY B DESC, Id TOP 4"),
            (TRows{"1 | 9", "2 | 8", "3 | 7", "4 | 6"}));
  // Ties keep the order in which the rows came.
  EXPECT_EQ(Select("SELECT Id, A FROM t ORDER BY 2 TOP 2"), (TRows{"3 | 0", "6 | 0"}));
  // Without ORDER BY the third row is the last read.
  EXPECT_EQ(Select("SELECT Id FROM t TOP 3"), (TRows{"1", "2", "3"}));
  EXPECT_EQ(Query().MasterSourceTable()->TableCursor()->PhysicalRecordNumber(), 3);
  // An index's order (here the key's) is read in that order and stops too.
  EXPECT_EQ(Select("SELECT Id FROM t ORDER BY Id TOP 2"), (TRows{"1", "2"}));
}

TEST_F(GenerationTest, TheCallersRowLimit) {
  for (const std::int32_t limit : {0, 2, -1}) {
    SCOPED_TRACE(limit);
    Statement->SetMaxNumOfRows(limit);
    const std::size_t rows = limit < 0 ? 10u : static_cast<std::size_t>(limit);
    EXPECT_EQ(Select("SELECT Id FROM t").size(), rows);
    EXPECT_EQ(Select("SELECT Id FROM t, t u WHERE u.Id = t.Id").size(), rows);
    EXPECT_EQ(Statement->RowsAffected(), static_cast<std::int32_t>(rows));
  }
}

TEST_F(GenerationTest, ASecondExecutionGivesTheSameRows) {
  const TRows first = Select("SELECT Id, C FROM t WHERE B < 5 ORDER BY C DESC");
  EXPECT_EQ(first, (TRows{"9 | r9", "8 | r8", "7 | r7", "6 | r6", "10 | r10"}));
  EXPECT_EQ(Again(), first);
  EXPECT_EQ(Statement->RowsAffected(), 5);
}

// Rows are written to the result table as they come while they come in the
// result's key order, hundreds at a time, and held and sorted once one does
// not: either way every row is there once, in the key's order, with its own
// record hash. u: Id (the key) 1 .. 700; V = 2 Id for the first 600 rows
// (in order), then 1, 3, .. 199 (before all of them).
TEST_F(GenerationTest, RowsInAndOutOfTheKeysOrderAllArriveInOrderWithTheirHashes) {
  std::vector<std::vector<TSqlValue>> rows;
  std::vector<std::int32_t> values;
  for (std::int32_t n = 1; n <= 700; ++n) {
    const std::int32_t v = n <= 600 ? 2 * n : 2 * (n - 600) - 1;
    rows.push_back({n, v});
    values.push_back(v);
  }
  MakeTable("u", {FieldDef("Id", dtInteger), FieldDef("V", dtInteger)}, Index("", {1}, true), rows);
  std::vector<std::int32_t> byValue = values;
  std::sort(byValue.begin(), byValue.end());
  std::vector<std::int32_t> byId(700);
  for (std::int32_t n = 1; n <= 700; ++n)
    byId[static_cast<std::size_t>(n - 1)] = n;
  struct TCase {
    const char* Sql;
    // The first column of the rows, in order.
    const std::vector<std::int32_t>& First;
  };
  const TCase cases[] = {
      // Out of order from the 601st row on: held from there.
      {"SELECT V, Id FROM u ORDER BY V", byValue},
      // In the order of u's key throughout, alone and joined.
      {"SELECT Id, V FROM u", byId},
      {"SELECT u.Id, w.V FROM u, u w WHERE w.Id = u.Id", byId},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    for (int run = 0; run < 2; ++run) {
      TMORVATCursor& result = *Execute(c.Sql);
      std::vector<std::uint8_t> record(static_cast<std::size_t>(result.RecordSize()));
      std::vector<std::int32_t> first;
      result.SetToBegin();
      while (result.GetNextRecord(record.data()) == 0) {
        std::int32_t value = 0;
        bool blank = true;
        result.GetField(1, record.data(), &value, blank);
        first.push_back(value);
        ASSERT_EQ(result.GetRecordHash(record.data()), result.CalcRecordHash(record.data()))
            << "row " << first.size();
      }
      EXPECT_EQ(first, c.First);
    }
  }
}

// A result table in memory is read where its records lie in the file, not
// through a cache buffer each: what the reader gets must be what the table
// holds in every direction, for records that cross from one 64 KiB piece of
// the file into the next, and after edits, deletes and a flush of the
// result's cache. w: Id 1 .. 3000, V = 7 Id, T a text (records of an odd
// size, so that some cross). A look at a slot ahead of the walk gives the
// same.
TEST_F(GenerationTest, AResultInMemoryReadsBackWhatItHoldsAfterEditsToo) {
  constexpr std::int32_t Count = 3000;
  std::vector<std::vector<TSqlValue>> rows;
  for (std::int32_t n = 1; n <= Count; ++n)
    rows.push_back({n, 7 * n, "w" + std::to_string(n)});
  MakeTable("w", {FieldDef("Id", dtInteger), FieldDef("V", dtInteger), FieldDef("T", dtString, 14)},
            Index("", {1}, true), rows);
  // The model: Id -> "V | T" of the rows the result holds.
  std::map<std::int32_t, std::string> model;
  for (std::int32_t n = 1; n <= Count; ++n)
    model[n] = std::to_string(7 * n) + " | w" + std::to_string(n);
  TMORVATCursor& result = *Execute("SELECT Id, V, T FROM w");
  ASSERT_FALSE(Statement->IsLiveResult());
  ASSERT_GT(static_cast<std::int64_t>(result.PhysicalRecordSize()) * Count, 2 * 65536);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(result.RecordSize()));
  const auto row = [&] {
    return ValueText(result, 2, record.data()) + " | " + ValueText(result, 3, record.data());
  };
  const auto id = [&] {
    std::int32_t value = 0;
    bool blank = true;
    result.GetField(1, record.data(), &value, blank);
    return value;
  };
  // Every row forward and then backward, each with its own hash.
  const auto check = [&](const char* Step) {
    SCOPED_TRACE(Step);
    std::map<std::int32_t, std::string> forward;
    std::vector<std::int32_t> order;
    result.SetToBegin();
    while (result.GetNextRecord(record.data()) == 0) {
      ASSERT_EQ(result.GetRecordHash(record.data()), result.CalcRecordHash(record.data()));
      forward[id()] = row();
      order.push_back(id());
    }
    EXPECT_EQ(forward, model);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    std::vector<std::int32_t> backward;
    result.SetToEnd();
    while (result.GetPriorRecord(record.data()) == 0)
      backward.push_back(id());
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, order);
  };
  check("as filled");

  // Every 97th row changed and every 101st deleted, walking forward.
  std::vector<std::int32_t> deletedSlots;
  result.SetToBegin();
  while (result.GetNextRecord(record.data()) == 0) {
    const std::int32_t n = id();
    if (n % 101 == 0) {
      deletedSlots.push_back(GetRecordNo(record.data()));
      result.DeleteRecord(record.data(), /*RefreshFilter=*/true);
      model.erase(n);
    } else if (n % 97 == 0) {
      ASSERT_EQ(result.GetCurrentRecord(record.data(), /*LockIt=*/true), 0);
      const std::int32_t v = -n;
      result.PutField(2, record.data(), &v);
      result.PutField(3, record.data(), "ny");
      result.ModifyRecord(record.data(), /*UnlockIt=*/true, /*RefreshFilter=*/true,
                          /*SkipKeyChecks=*/false);
      model[n] = std::to_string(-n) + " | ny";
    }
  }
  check("edited, in the cache");
  result.FlushBuffers({.ForceFlush = true});
  check("edited, written");
  result.FreeBuffers();
  check("edited, the cache dropped");

  // A look at a slot gives what the walk reads there, also where the cache
  // holds nothing; a deleted slot gives none.
  std::vector<std::uint8_t> peeked(record.size());
  result.SetToBegin();
  while (result.GetNextRecord(record.data()) == 0) {
    ASSERT_TRUE(result.PeekRecord(GetRecordNo(record.data()), peeked.data())) << id();
    ASSERT_EQ(peeked, record) << id();
  }
  ASSERT_FALSE(deletedSlots.empty());
  for (const std::int32_t slot : deletedSlots)
    EXPECT_FALSE(result.PeekRecord(slot, peeked.data())) << slot;
}

TEST_F(GenerationTest, ProgressRunsFromStepToStepTo100AndAnAbortKeepsTheRowsSoFar) {
  std::vector<int> percents;
  int abortAt = 1000;
  Statement->OnAbortProgress = [&](std::uint8_t Percent, bool& Abort) {
    percents.push_back(Percent);
    Abort = Percent >= abortAt;
  };
  // Steps of 20 % (5 steps); each row of 10 is 10 %.
  Session->SetProgress(5);
  EXPECT_EQ(Select("SELECT Id FROM t").size(), 10u);
  EXPECT_EQ(percents, (std::vector<int>{20, 40, 60, 80, 100}));

  // Nothing to read: no division by the count, 100 at the end.
  percents.clear();
  EXPECT_EQ(Select("SELECT Id FROM t WHERE A = 7"), (TRows{}));
  EXPECT_EQ(percents, (std::vector<int>{100}));

  percents.clear();
  abortAt = 60;
  TMORVATCursor* result = Execute("SELECT Id, C FROM t ORDER BY C");
  EXPECT_EQ(ResultRows(*result), (TRows{"1 | r1", "2 | r2", "3 | r3", "4 | r4", "5 | r5"}));
  EXPECT_EQ(Statement->RowsAffected(), 5);
  EXPECT_EQ(percents, (std::vector<int>{20, 40, 60}));
  // The query says it was aborted.
  TMORVATCursor* again = nullptr;
  EXPECT_FALSE(Query().ExecuteQuery(again));
  EXPECT_EQ(again, result);
}

TEST_F(GenerationTest, IdentityRowSavingAndTheSqlTrigger) {
  struct TTrigger {
    std::uint8_t Type;
    std::string Sql;
    std::int32_t Rows;
  };
  std::vector<TTrigger> triggers;
  Engine().OnSQLTrigger = [&](TMORVATSessionManager*, TMORVATDatabaseManager* Database,
                              std::uint8_t Type, const std::string& Sql, double Time,
                              std::int32_t Rows) {
    EXPECT_GE(Time, 0);
    EXPECT_NE(Database, nullptr);
    triggers.push_back({Type, Sql, Rows});
  };
  Session->SetSessionLastAutoInc(42);
  TMORVATCursor* identity = Execute("SELECT @@IDENTITY");
  EXPECT_EQ(identity->GetFieldDefinitionByPos(1).FieldName.View(), "Identity");
  EXPECT_EQ(ResultRows(*identity), (TRows{"42"}));
  EXPECT_EQ(Select("SELECT Id FROM t WHERE A = 0"), (TRows{"3", "6", "9"}));
  ASSERT_EQ(triggers.size(), 2u);
  EXPECT_EQ(triggers[1].Type, sqlSelect);
  EXPECT_EQ(triggers[1].Sql, "SELECT Id FROM t WHERE A = 0");
  EXPECT_EQ(triggers[1].Rows, 3);
  Engine().OnSQLTrigger = nullptr;

  // A live result and a canned one saved as tables of their own.
  std::vector<int> progress;
  Statement->OnProgress = [&](std::uint8_t Percent) { progress.push_back(Percent); };
  Execute("SELECT C, Id * 2 AS D FROM t WHERE A = 1", true);
  ASSERT_TRUE(Statement->IsLiveResult());
  Statement->SaveResultToTable("", "kopi", true);
  EXPECT_EQ(progress.back(), 100);
  Execute("SELECT Id, B FROM t WHERE A = 2 ORDER BY B");
  Statement->SaveResultToTable(Dir(), "kopi2", false);
  EXPECT_EQ(Select("SELECT * FROM kopi ORDER BY D"),
            (TRows{"r1 | 2", "r4 | 8", "r7 | 14", "r10 | 20"}));
  EXPECT_EQ(Select("SELECT * FROM kopi2"), (TRows{"8 | 2", "5 | 5", "2 | 8"}));
}

TEST_F(GenerationTest, AComputedTextThatOutgrowsItsColumnIsCutToIt) {
  // REPLACE is typed with its value's size, 11 for C: the result is cut to
  // 10 characters and the next column stays whole.
  EXPECT_EQ(Select("SELECT REPLACE('r' WITH 'xxxxxxxxxxxx' IN C), Id FROM t WHERE Id >= 9"),
            (TRows{"xxxxxxxxxx | 9", "xxxxxxxxxx | 10"}));
  EXPECT_EQ(Select("SELECT REPLACE('r' WITH 'xxxxxxxx' IN C) AS R, Id FROM t WHERE Id = 10", true),
            (TRows{"xxxxxxxx10 | 10"}));
}

TEST_F(GenerationTest, AWriteFailureWhileTheResultFillsPassesItsErrorAndTheNextRunIsWhole) {
  MakeTable("m", {FieldDef("Id", dtInteger), FieldDef("Note", dtBlob, 0, sbMemo)},
            Index("", {1}, true),
            {{1, std::string(3000, 'a')}, {2, NullValue}, {3, std::string(5000, 'c')}});
  auto faults = std::make_shared<TFileFaults>();
  const std::string privateFolder = PrivateDirectory;
  faults->SetFilter([privateFolder](std::string_view Name) {
    return Name.find(privateFolder) != std::string_view::npos;
  });
  Engine().SetFileFactory(FaultyFileFactory(faults));
  // Opened after the factory was set, so that the result's files report.
  Statement = std::make_unique<TMORVATStatementManager>(*Database);
  const std::string sql = "SELECT Id, Note, Id * 2 FROM m ORDER BY 3 DESC";
  const TRows whole = {"3 | " + std::string(5000, 'c') + " | 6", "2 | NULL | 4",
                       "1 | " + std::string(3000, 'a') + " | 2"};
  EXPECT_EQ(Select(sql), whole);
  std::int32_t failures = 0;
  for (std::int32_t n = 1;; ++n) {
    faults->ClearPlanned();
    const std::int32_t struck = faults->Injected();
    faults->FailCall(TFileCall::Write, faults->Count(TFileCall::Write) + n, TFileFault::IOError);
    TMORVATCursor* result = nullptr;
    std::string plan;
    const TSqlError error =
        SqlErrorOf([&] { Statement->ExecuteStatement(result, {}, {}, false, plan); });
    const bool failed = faults->Injected() > struck;
    faults->ClearPlanned();
    if (!failed) break;
    SCOPED_TRACE(n);
    ++failures;
    EXPECT_NE(error.Code, 0);
    EXPECT_TRUE(Statement->Prepared());
    EXPECT_EQ(Again(), whole);
    ASSERT_LT(n, 200);
  }
  EXPECT_GT(failures, 2);
}

// ---------------------------------------------------------------------------
// INTO and ENCRYPTED WITH

TEST_F(GenerationTest, IntoReplacesItsTableAtTheFirstExecutionOnly) {
  MakeNumbers("dest", 2);
  const TRows before = Select("SELECT * FROM dest");
  // Prepared and never run: the table stays.
  Statement->PrepareStatement("SELECT Id, C INTO dest FROM t WHERE A = 1");
  Statement->Reset();
  Statement = std::make_unique<TMORVATStatementManager>(*Database);
  EXPECT_EQ(Select("SELECT * FROM dest"), before);

  TMORVATCursor* result = Execute("SELECT Id, C INTO dest FROM t WHERE A = 1");
  EXPECT_EQ(ResultRows(*result), (TRows{"1 | r1", "4 | r4", "7 | r7", "10 | r10"}));
  EXPECT_EQ(Again(), (TRows{"1 | r1", "4 | r4", "7 | r7", "10 | r10"}));
  Statement->Reset();
  Statement = std::make_unique<TMORVATStatementManager>(*Database);
  EXPECT_EQ(Select("SELECT * FROM dest"), (TRows{"1 | r1", "4 | r4", "7 | r7", "10 | r10"}));
}

TEST_F(GenerationTest, IntoOneOfTheStatementsOwnTablesIsRefused) {
  MakeNumbers("dest", 2);
  const TRows before = Select("SELECT * FROM dest");
  for (const char* sql :
       {"SELECT Id INTO t FROM t", "SELECT a.Id INTO dest FROM t a, dest b WHERE b.Id = a.Id"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(SqlErrorOf([&] { Statement->PrepareStatement(sql); }).Code, ErrAccessDenied);
    EXPECT_FALSE(Statement->Prepared());
  }
  EXPECT_EQ(Select("SELECT * FROM dest"), before);
  EXPECT_EQ(Select("SELECT Id FROM t").size(), 10u);
}

TEST_F(GenerationTest, EncryptedWithLendsItsPasswordOnlyForTheCreation) {
  EXPECT_EQ(Select("SELECT Id FROM t WHERE A = 2 ENCRYPTED WITH 'hemmelig'"),
            (TRows{"2", "5", "8"}));
  EXPECT_TRUE(Statement->ResultCursor()->Encrypted());
  EXPECT_FALSE(Session->CheckForPassword("hemmelig"));
  // An INTO table held by another cursor cannot be made: the password goes
  // all the same.
  MakeNumbers("dest", 1);
  TMORVATCursor holder(*Database);
  holder.SetTableName("dest");
  holder.SetExclusive(true);
  holder.OpenCursor();
  Statement->PrepareStatement("SELECT Id INTO dest FROM t ENCRYPTED WITH 'hemmelig'");
  TMORVATCursor* result = nullptr;
  std::string plan;
  EXPECT_EQ(SqlErrorOf([&] { Statement->ExecuteStatement(result, {}, {}, false, plan); }).Code,
            ErrAccessDenied);
  EXPECT_FALSE(Session->CheckForPassword("hemmelig"));
  // A session that knew it keeps it.
  Session->AddPassword("hemmelig");
  holder.CloseCursor(false);
  Statement->ExecuteStatement(result, {}, {}, false, plan);
  EXPECT_EQ(result->RecordCount(), 10);
  EXPECT_TRUE(Session->CheckForPassword("hemmelig"));
}

// ---------------------------------------------------------------------------
// Two processes

TEST_F(GenerationTest, TwoProcessesSharingAPrivateDirectoryGetResultTablesOfTheirOwn) {
  const std::string directory = Dir();
  const std::string privateFolder = PrivateDirectory;
  const auto resultTables = [&] {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(privateFolder))
      if (entry.path().extension() == GetEngineManager().DataTempExtension()) ++count;
    return count;
  };
  ChildProcess child([directory, privateFolder](ChildProcess& Self) {
    TMORVATSessionManager session(GetEngineManager());
    session.SetPrivateDirectory(privateFolder);
    TMORVATDatabaseManager* database = session.OpenDatabase("Data", directory, false, false);
    auto statement = std::make_unique<TMORVATStatementManager>(*database);
    statement->PrepareStatement("SELECT Id FROM t WHERE A = 1 ORDER BY Id DESC");
    TMORVATCursor* result = nullptr;
    std::string plan;
    statement->ExecuteStatement(result, {}, {}, false, plan);
    if (ResultRows(*result) != TRows{"10", "7", "4", "1"}) return 1;
    Self.SignalParent();
    if (!Self.WaitForParent()) return 2;
    statement.reset();
    return 0;
  });
  ASSERT_TRUE(child.WaitForChild());
  EXPECT_EQ(Select("SELECT Id FROM t WHERE A = 2 ORDER BY Id DESC"), (TRows{"8", "5", "2"}));
  // Each keeps its result in its own memory: the folder lists neither.
  EXPECT_EQ(resultTables(), 0u);
  child.SignalChild();
  EXPECT_EQ(child.Join(), 0);
  Statement->Reset();
  EXPECT_EQ(PrivateFiles(), std::vector<std::string>{});
}

}  // namespace select_execution_test
}  // namespace mtest
