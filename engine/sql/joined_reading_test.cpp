// The joined reading (FirstRow, NextRow, LastRow, PriorRow) against a model:
// nested loops over plain vectors that follow the join tree and test each
// condition row by row with the expression evaluator, so that its NULL
// rules hold on both sides.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/sql/join.h"
#include "engine/sql/source_table_fixture.h"
#include "engine/sql/statement_manager.h"

namespace mtest {
namespace {

using namespace morvat;

// ---------------------------------------------------------------------------
// The model

struct TModelRow {
  std::int32_t Id;
  std::optional<std::int32_t> K;
  std::optional<std::int32_t> F;
};
using TModelTables = std::vector<std::vector<TModelRow>>;
// One row index per table; -1 for NULL (no row).
using TModelRowSet = std::vector<int>;

// An operand: a column (table number, 'I' for Id, 'K' or 'F'), the sum of two columns,
// or an integer.
struct TOperand {
  int Table = -1;
  char Column = 0;
  int Table2 = -1;
  char Column2 = 0;
  std::int32_t Constant = 0;
};
TOperand Col(int Table, char Column) {
  return {Table, Column};
}
TOperand Sum(TOperand A, TOperand B) {
  return {A.Table, A.Column, B.Table, B.Column};
}
TOperand Const(std::int32_t Value) {
  return {.Constant = Value};
}

struct TModelCondition {
  TMORVATExprOperator Operator;
  TOperand Left;
  TOperand Right;
};

void SetInteger(TMORVATExprToken& Token, std::optional<std::int32_t> Value) {
  Token.SetTokenType(etCONST);
  Token.SetDataType(dtInteger);
  Token.SetDataSize(4);
  Token.SetIsNull(!Value.has_value());
  StoreLE<std::int32_t>(Token.Value(), Value.value_or(0));
}

std::optional<std::int32_t> ColumnValue(const TModelTables& Tables, const TModelRowSet& Rows,
                                        int Table, char Column) {
  const int row = Rows[static_cast<std::size_t>(Table)];
  if (row < 0) return std::nullopt;
  const TModelRow& r = Tables[static_cast<std::size_t>(Table)][static_cast<std::size_t>(row)];
  if (Column == 'I') return r.Id;
  return Column == 'K' ? r.K : r.F;
}

// The operand's value, computed by the evaluator.
void Evaluate(const TModelTables& Tables, const TModelRowSet& Rows, const TOperand& Operand,
              TMORVATExprToken& Result) {
  if (Operand.Table < 0) return SetInteger(Result, Operand.Constant);
  SetInteger(Result, ColumnValue(Tables, Rows, Operand.Table, Operand.Column));
  if (Operand.Table2 < 0) return;
  TMORVATExprToken first;
  TMORVATExprToken second;
  SetInteger(first, ColumnValue(Tables, Rows, Operand.Table, Operand.Column));
  SetInteger(second, ColumnValue(Tables, Rows, Operand.Table2, Operand.Column2));
  EvaluateBinaryOperator(eoADD, first, second, 0, Result);
}

bool Holds(const TModelTables& Tables, const TModelRowSet& Rows,
           const std::vector<TModelCondition>& Conditions) {
  for (const TModelCondition& condition : Conditions) {
    TMORVATExprToken left;
    TMORVATExprToken right;
    TMORVATExprToken result;
    Evaluate(Tables, Rows, condition.Left, left);
    Evaluate(Tables, Rows, condition.Right, right);
    result.SetDataType(dtBoolean);
    result.SetDataSize(2);
    EvaluateBinaryOperator(condition.Operator, left, right, 0, result);
    if (LoadLE<std::int16_t>(result.Value()) == 0) return false;
  }
  return true;
}

struct TModelJoin {
  int Source;
  int Target;
  bool LeftOuter;
  // Empty: cartesian.
  std::vector<TModelCondition> Conditions;
};

// The join tree's rows, read as its nested loops: for each row of a table
// that passes the condition of the join into it (and its scan
// conditions), the rows of its joins' subtrees one inside the other. A
// subtree without rows below a left outer join gives one NULL row; a table
// without a row (NULL) makes the targets of its joins with conditions
// NULL, while those without conditions read their rows.
class TModel {
 public:
  TModel(const TModelTables& Tables, int Root, std::vector<TModelJoin> Joins,
         std::vector<std::vector<TModelCondition>> ScanConditions = {})
      : FTables(Tables), FRoot(Root), FJoins(std::move(Joins)), FScan(std::move(ScanConditions)) {
    FScan.resize(Tables.size());
  }

  // Each row the Ids of the first TableCount tables, joined by "|".
  std::vector<std::string> Rows(std::size_t TableCount) const {
    TModelRowSet start(FTables.size(), -1);
    std::vector<std::string> rows;
    for (const TModelRowSet& rowSet : TableRows(FRoot, nullptr, start))
      rows.push_back(Text(rowSet, TableCount));
    return rows;
  }

 private:
  std::vector<const TModelJoin*> JoinsOf(int Table) const {
    std::vector<const TModelJoin*> joins;
    for (const TModelJoin& join : FJoins)
      if (join.Source == Table) joins.push_back(&join);
    return joins;
  }

  std::vector<TModelRowSet> TableRows(int Table, const TModelJoin* Into,
                                      const TModelRowSet& Outer) const {
    std::vector<TModelRowSet> rows;
    for (std::size_t r = 0; r < FTables[static_cast<std::size_t>(Table)].size(); ++r) {
      TModelRowSet rowSet = Outer;
      rowSet[static_cast<std::size_t>(Table)] = static_cast<int>(r);
      if (Into != nullptr && !Holds(FTables, rowSet, Into->Conditions)) continue;
      if (!Holds(FTables, rowSet, FScan[static_cast<std::size_t>(Table)])) continue;
      for (const TModelRowSet& full : Subtrees(Table, rowSet, /*Null=*/false))
        rows.push_back(full);
    }
    return rows;
  }

  std::vector<TModelRowSet> NullRows(int Table, const TModelRowSet& Outer) const {
    TModelRowSet rowSet = Outer;
    rowSet[static_cast<std::size_t>(Table)] = -1;
    return Subtrees(Table, rowSet, /*Null=*/true);
  }

  std::vector<TModelRowSet> Subtrees(int Table, const TModelRowSet& RowSet, bool Null) const {
    std::vector<TModelRowSet> partial{RowSet};
    for (const TModelJoin* join : JoinsOf(Table)) {
      std::vector<TModelRowSet> next;
      for (const TModelRowSet& outer : partial) {
        const bool conditional =
            !join->Conditions.empty() || !FScan[static_cast<std::size_t>(join->Target)].empty();
        std::vector<TModelRowSet> inner;
        if (!Null || !conditional) inner = TableRows(join->Target, join, outer);
        if (inner.empty()) {
          if (!join->LeftOuter && !Null) continue;
          inner = NullRows(join->Target, outer);
        }
        next.insert(next.end(), inner.begin(), inner.end());
      }
      partial = std::move(next);
    }
    return partial;
  }

  std::string Text(const TModelRowSet& RowSet, std::size_t TableCount) const {
    std::string text;
    for (std::size_t t = 0; t < TableCount; ++t) {
      const int row = RowSet[t];
      text += (t == 0 ? "" : "|") +
              (row < 0 ? std::string("NULL")
                       : std::to_string(FTables[t][static_cast<std::size_t>(row)].Id));
    }
    return text;
  }

  const TModelTables& FTables;
  int FRoot;
  std::vector<TModelJoin> FJoins;
  std::vector<std::vector<TModelCondition>> FScan;
};

// ---------------------------------------------------------------------------
// The cases

constexpr int A = 0;
constexpr int B = 1;
constexpr int C = 2;

struct TJoinCase {
  // The tables are a%, b% and c%, "%" standing for the round's number.
  const char* From;
  int Root;
  std::vector<TModelJoin> Joins;
  std::vector<std::vector<TModelCondition>> Scan;
};

std::vector<TJoinCase> JoinCases() {
  const TModelCondition bKaK{eoEQ, Col(B, 'K'), Col(A, 'K')};
  return {
      {"FROM a% a, b% b, c% c", A, {{A, B, false, {}}, {B, C, false, {}}}, {}},
      {"FROM a% a JOIN b% b ON b.K = a.K", A, {{A, B, false, {bKaK}}}, {}},
      {"FROM a% a LEFT JOIN b% b ON b.K = a.K", A, {{A, B, true, {bKaK}}}, {}},
      // Read as b LEFT OUTER JOIN a.
      {"FROM a% a RIGHT OUTER JOIN b% b ON b.K = a.K",
       B,
       {{B, A, true, {{eoEQ, Col(A, 'K'), Col(B, 'K')}}}},
       {}},
      // Two joins from a: c advances first.
      {"FROM a% a JOIN b% b ON b.K = a.K JOIN c% c ON c.F = a.F",
       A,
       {{A, B, false, {bKaK}}, {A, C, false, {{eoEQ, Col(C, 'F'), Col(A, 'F')}}}},
       {}},
      {"FROM a% a INNER JOIN b% b ON b.K = a.K JOIN c% c ON c.K = b.F",
       A,
       {{A, B, false, {bKaK}}, {B, C, false, {{eoEQ, Col(C, 'K'), Col(B, 'F')}}}},
       {}},
      // a LEFT JOIN (b JOIN c): an a row without a b row that has a c row
      // is kept with NULLs.
      {"FROM a% a LEFT JOIN b% b ON b.K = a.K JOIN c% c ON c.K = b.K",
       A,
       {{A, B, true, {bKaK}}, {B, C, false, {{eoEQ, Col(C, 'K'), Col(B, 'K')}}}},
       {}},
      {"FROM a% a LEFT JOIN b% b ON b.K = a.K LEFT JOIN c% c ON c.F = b.F",
       A,
       {{A, B, true, {bKaK}}, {B, C, true, {{eoEQ, Col(C, 'F'), Col(B, 'F')}}}},
       {}},
      // The part that mixes the tables is a scan condition of b.
      {"FROM a% a JOIN b% b ON b.K = a.K AND a.F + b.F > 3",
       A,
       {{A, B, false, {bKaK}}},
       {{}, {{eoGT, Sum(Col(A, 'F'), Col(B, 'F')), Const(3)}}, {}}},
      // The part on a stays in the left outer join's condition: every a
      // row is kept, b NULL where a.F is not 1.
      {"FROM a% a LEFT JOIN b% b ON b.K = a.K AND a.F = 1",
       A,
       {{A, B, true, {bKaK, {eoEQ, Col(A, 'F'), Const(1)}}}},
       {}},
      // The cartesian chain goes on below a table without a row.
      {"FROM a% a LEFT JOIN b% b ON b.K = a.K, c% c",
       A,
       {{A, B, true, {bKaK}}, {B, C, false, {}}},
       {}},
      {"FROM a% a JOIN b% b ON b.K <= a.K",
       A,
       {{A, B, false, {{eoLE, Col(B, 'K'), Col(A, 'K')}}}},
       {}},
      // c joins from a, and its scan condition reads b, read before it:
      // when no c row passes, the next b row is tried.
      {"FROM a% a JOIN b% b ON b.K = a.K JOIN c% c ON c.K = a.K AND c.F + b.F > 3",
       A,
       {{A, B, false, {bKaK}}, {A, C, false, {{eoEQ, Col(C, 'K'), Col(A, 'K')}}}},
       {{}, {}, {{eoGT, Sum(Col(C, 'F'), Col(B, 'F')), Const(3)}}}},
      {"FROM a% a JOIN b% b ON b.K = a.K LEFT JOIN c% c ON c.K = a.K AND c.F + b.F > 3",
       A,
       {{A, B, false, {bKaK}}, {A, C, true, {{eoEQ, Col(C, 'K'), Col(A, 'K')}}}},
       {{}, {}, {{eoGT, Sum(Col(C, 'F'), Col(B, 'F')), Const(3)}}}},
      // Joins on the primary key, one from a computed value.
      {"FROM a% a JOIN b% b ON b.Id = a.F LEFT JOIN c% c ON c.Id = a.K + a.F",
       A,
       {{A, B, false, {{eoEQ, Col(B, 'I'), Col(A, 'F')}}},
        {A, C, true, {{eoEQ, Col(C, 'I'), Sum(Col(A, 'K'), Col(A, 'F'))}}}},
       {}},
  };
}

std::vector<TModelRow> RandomRows(std::mt19937& Random) {
  std::vector<TModelRow> rows(Random() % 6);
  const auto maybe = [&](int Max) -> std::optional<std::int32_t> {
    const int value = static_cast<int>(Random() % static_cast<unsigned>(Max + 2)) - 1;
    return value < 0 ? std::nullopt : std::optional<std::int32_t>(value);
  };
  for (std::size_t i = 0; i < rows.size(); ++i)
    rows[i] = {static_cast<std::int32_t>(i + 1), maybe(2), maybe(3)};
  return rows;
}

std::vector<std::vector<TSqlValue>> SqlRows(const std::vector<TModelRow>& Rows) {
  std::vector<std::vector<TSqlValue>> rows;
  const auto value = [](std::optional<std::int32_t> V) { return V ? TSqlValue(*V) : NullValue; };
  for (const TModelRow& row : Rows)
    rows.push_back({row.Id, value(row.K), value(row.F)});
  return rows;
}

std::string WithRound(std::string Text, int Round) {
  for (std::size_t at; (at = Text.find('%')) != std::string::npos;)
    Text.replace(at, 1, std::to_string(Round));
  return Text;
}

class JoinedReadingTest : public SourceTableTest {
 protected:
  // Random tables read through each case as the model reads them, forward
  // and back. With Indexed each table has an index on K and a descending
  // one on F, so that joins on K (and on the primary key) seek their keys,
  // while those on F use a filter.
  void ReadRandomTablesAsTheModel(bool Indexed) {
    const std::vector<TJoinCase> cases = JoinCases();
    std::mt19937 random(4711);
    bool sought = false;
    for (int round = 0; round < 24; ++round) {
      TModelTables tables;
      for (const char* name : {"a", "b", "c"}) {
        tables.push_back(RandomRows(random));
        const std::string table = WithRound(std::string(name) + "%", round);
        if (Indexed)
          MakeTable(table,
                    {FieldDef("Id", dtInteger), FieldDef("K", dtInteger), FieldDef("F", dtInteger)},
                    Index("", {1}, /*Unique=*/true), SqlRows(tables.back()), nullptr, 0,
                    {Index("K", {2}), Index("F", {3}, /*Unique=*/false, {0})});
        else
          MakeKeyTable(table, SqlRows(tables.back()));
      }
      for (const TJoinCase& joinCase : cases) {
        const std::string sql = WithRound(std::string("SELECT * ") + joinCase.From, round);
        SCOPED_TRACE(sql);
        std::vector<std::vector<TModelCondition>> scan = joinCase.Scan;
        scan.resize(3);
        TMORVATQueryManager& query = SetUpQuery(sql);
        for (const auto& table : query.SourceTables())
          for (const auto& join : table->Joins())
            sought = sought || join->SeeksKey();
        const std::vector<std::string> expected =
            TModel(tables, joinCase.Root, joinCase.Joins, scan).Rows(query.SourceTables().size());
        EXPECT_EQ(ReadRows(query), expected);
        std::vector<std::string> backwards = ReadRows(query, /*Forward=*/false);
        std::reverse(backwards.begin(), backwards.end());
        EXPECT_EQ(backwards, expected);
      }
    }
    EXPECT_TRUE(sought);
  }
};

TEST_F(JoinedReadingTest, RandomTablesReadAsTheModelForwardAndBack) {
  ReadRandomTablesAsTheModel(/*Indexed=*/false);
}

TEST_F(JoinedReadingTest, RandomIndexedTablesReadAsTheModelForwardAndBack) {
  ReadRandomTablesAsTheModel(/*Indexed=*/true);
}

// A join on an indexed column seeks the outer value's key instead of
// filtering: NULL finds the NULL rows, as the filter's NULL = NULL does;
// the target reads in that index while the join lasts.
TEST_F(JoinedReadingTest, AJoinOnAnIndexedColumnSeeksItsKey) {
  MakeKeyTable("a", {{1, 2, 0}, {2, NullValue, 0}, {3, 5, 0}, {4, 1, 0}});
  MakeTable("b", {FieldDef("Id", dtInteger), FieldDef("K", dtInteger), FieldDef("F", dtInteger)},
            Index("", {1}, true), {{1, 2, 0}, {2, NullValue, 0}, {3, 2, 0}, {4, NullValue, 0}},
            nullptr, 0, {Index("K", {2})});
  TMORVATQueryManager& query = SetUpQuery("SELECT * FROM a LEFT JOIN b ON b.K = a.K");
  const TMORVATJoin& join = *Table(query, "a").Joins().at(0);
  TMORVATCursor& target = *Table(query, "b").TableCursor();
  ASSERT_TRUE(join.SeeksKey());
  EXPECT_EQ(join.JoinFilterHandle(), 0);
  EXPECT_TRUE(target.Filters().Filters().empty());
  EXPECT_EQ(target.IndexPos(), 1);
  const std::vector<std::string> rows{"1|1", "1|3", "2|2", "2|4", "3|NULL", "4|NULL"};
  EXPECT_EQ(ReadRows(query), rows);
  EXPECT_EQ(ReadRows(query, /*Forward=*/false),
            (std::vector<std::string>(rows.rbegin(), rows.rend())));
  query.ResetJoinFilters();
  EXPECT_FALSE(join.SeeksKey());
  EXPECT_EQ(target.IndexPos(), PhysicalOrderIndexPos);
  // A reading builds the seek again.
  EXPECT_EQ(ReadRows(query), rows);
  EXPECT_TRUE(join.SeeksKey());
}

TEST_F(JoinedReadingTest, ATargetThatReadsAnEarlierSiblingMovesThatSibling) {
  MakeKeyTable("a", {{1, 1, 0}});
  MakeKeyTable("b", {{1, 1, 0}, {2, 1, 3}});
  MakeKeyTable("c", {{1, 1, 1}});
  // c joins from a; the part that reads b is c's scan condition. With the
  // first b row no c row passes it, with the second one does.
  TMORVATQueryManager& query =
      SetUpQuery("SELECT * FROM a JOIN b ON b.K = a.K JOIN c ON c.K = a.K AND c.F + b.F > 3");
  EXPECT_EQ(&query.GetJoinRoot(Table(query, "c")), &Table(query, "a"));
  EXPECT_EQ(query.GetJoinParent(jtInner, Table(query, "c")), &Table(query, "a"));
  EXPECT_EQ(ReadRows(query), (std::vector<std::string>{"1|2|1"}));
  EXPECT_EQ(ReadRows(query, /*Forward=*/false), (std::vector<std::string>{"1|2|1"}));
}

TEST_F(JoinedReadingTest, AnOuterValueMatchesAnIntegerKeyOnlyWhenItIsExact) {
  MakeTable("x", {FieldDef("Id", dtInteger), FieldDef("V", dtFloat)}, Index("", {1}, true),
            {{1, 1.5}, {2, 2.0}, {3, NullValue}});
  MakeTable("y", {FieldDef("K", dtInteger)}, Index("", {1}, true), {{1}, {2}, {3}});
  EXPECT_EQ(ReadRows(SetUpQuery("SELECT * FROM x JOIN y ON y.K = x.V")),
            (std::vector<std::string>{"2|2"}));
  EXPECT_EQ(ReadRows(SetUpQuery("SELECT * FROM x LEFT JOIN y ON y.K = x.V")),
            (std::vector<std::string>{"1|NULL", "2|2", "3|NULL"}));
}

TEST_F(JoinedReadingTest, EachJoinFilterIsBuiltOncePerExecution) {
  MakeKeyTable("a", {{1, 1, 0}, {2, 2, 0}, {3, 1, 0}});
  MakeKeyTable("b", {{1, 1, 0}, {2, 2, 0}, {3, 2, 0}});
  TMORVATQueryManager& query = SetUpQuery("SELECT * FROM a JOIN b ON b.K = a.K");
  const TMORVATJoin& join = *Table(query, "a").Joins().at(0);
  TMORVATCursor& target = *Table(query, "b").TableCursor();
  const std::int32_t handle = join.JoinFilterHandle();
  ASSERT_NE(handle, 0);
  const std::vector<std::string> rows{"1|1", "2|2", "2|3", "3|1"};
  EXPECT_EQ(ReadRows(query), rows);
  EXPECT_EQ(join.JoinFilterHandle(), handle);
  EXPECT_EQ(target.Filters().Filters().size(), 1u);
  // The next execution drops the filter and builds it again.
  query.ResetJoinFilters();
  EXPECT_EQ(join.JoinFilterHandle(), 0);
  EXPECT_TRUE(target.Filters().Filters().empty());
  query.BuildJoinFilters();
  EXPECT_EQ(target.Filters().Filters().size(), 1u);
  EXPECT_EQ(ReadRows(query), rows);
  // A reading whose filters were not built builds them, never reading the
  // target unfiltered.
  query.ResetJoinFilters();
  EXPECT_EQ(ReadRows(query), rows);
  EXPECT_EQ(target.Filters().Filters().size(), 1u);
}

// A join on a unique key answers an outer value it sought before without
// searching again only while the target is unchanged: a change of the
// target between two rows (by another statement) holds for every later
// row, under lazy and strict change detection alike.
TEST_F(JoinedReadingTest, ARepeatedSeekOfAUniqueKeySeesChangesOfTheTarget) {
  struct TCase {
    const char* Change;
    std::vector<std::string> Rest;
  };
  const std::vector<TCase> cases{
      {"UPDATE b% SET F = 11 WHERE Id = 1", {"4|1|11", "6|2|20"}},
      {"DELETE FROM b% WHERE Id = 2", {"4|1|10"}},
      {"INSERT INTO b% VALUES (3, 0, 30)", {"4|1|10", "5|3|30", "6|2|20"}},
      {"UPDATE b% SET Id = 3 WHERE Id = 1", {"5|3|10", "6|2|20"}},
  };
  // a.Id|b.Id|b.F
  const auto row = [](TMORVATQueryManager& Query) {
    std::int32_t f = 0;
    bool blank = true;
    const TMORVATSourceTable& b = Table(Query, "b");
    b.TableCursor()->GetField(3, b.CurRecordBuffer(), &f, blank);
    return RowId(Table(Query, "a")) + "|" + RowId(b) + "|" + (blank ? "NULL" : std::to_string(f));
  };
  int round = 0;
  for (const bool strict : {false, true}) {
    Session->SetStrictChangeDetection(strict);
    for (const TCase& change : cases) {
      SCOPED_TRACE(std::string(change.Change) + (strict ? ", strict" : ""));
      ++round;
      // a's K = 3 and 1 are sought before the change, and again after it.
      MakeKeyTable(WithRound("a%", round),
                   {{1, 1, 0}, {2, 3, 0}, {3, 2, 0}, {4, 1, 0}, {5, 3, 0}, {6, 2, 0}});
      MakeKeyTable(WithRound("b%", round), {{1, 0, 10}, {2, 0, 20}});
      TMORVATQueryManager& query =
          SetUpQuery(WithRound("SELECT * FROM a% a JOIN b% b ON b.Id = a.K", round));
      ASSERT_TRUE(Table(query, "a").Joins().at(0)->SeeksKey());
      std::vector<std::string> rows;
      ASSERT_TRUE(query.FirstRow());
      rows.push_back(row(query));
      ASSERT_TRUE(query.NextRow());
      rows.push_back(row(query));
      EXPECT_EQ(rows, (std::vector<std::string>{"1|1|10", "3|2|20"}));
      TMORVATStatementManager other(*Database);
      other.PrepareStatement(WithRound(change.Change, round));
      TMORVATCursor* result = nullptr;
      std::string plan;
      other.ExecuteStatement(result, {}, {}, /*GenPlan=*/false, plan);
      rows.clear();
      while (query.NextRow())
        rows.push_back(row(query));
      EXPECT_EQ(rows, change.Rest);
    }
  }
}

// The table under 1,024 correlation names, each joined to the one before:
// the tree is one chain, whose reading, set-up and re-rooting walk it in
// loops, in the sanitizers' default stack.
std::string ChainOfAliases(int Count, const char* JoinWord, const char* Plus) {
  std::string sql = "SELECT a1.Id FROM t a1";
  for (int i = 2; i <= Count; ++i) {
    const std::string alias = "a" + std::to_string(i);
    sql += std::string(" ") + JoinWord + " t " + alias + " ON " + alias + ".K = a" +
           std::to_string(i - 1) + ".K" + Plus;
  }
  return sql;
}

std::string Repeated(const std::string& Id, int Count) {
  std::string row = Id;
  for (int i = 1; i < Count; ++i)
    row += "|" + Id;
  return row;
}

TEST_F(JoinedReadingTest, AChainOf1024JoinsReadsWithoutRecursion) {
  constexpr int Count = 1024;
  MakeKeyTable("t", {{1, 10, 0}, {2, 20, 0}, {3, 30, 0}});
  TMORVATQueryManager& query = SetUpQuery(ChainOfAliases(Count, "JOIN", ""));
  ASSERT_EQ(query.SourceTables().size(), static_cast<std::size_t>(Count));
  const std::vector<std::string> rows{Repeated("1", Count), Repeated("2", Count),
                                      Repeated("3", Count)};
  EXPECT_EQ(ReadRows(query), rows);
  EXPECT_EQ(ReadRows(query, /*Forward=*/false),
            (std::vector<std::string>{rows[2], rows[1], rows[0]}));

  // The tree's walks along the chain.
  TMORVATSourceTable& first = Table(query, "a1");
  TMORVATSourceTable& last = Table(query, "a1024");
  EXPECT_TRUE(query.JoinsReach(first, last));
  EXPECT_FALSE(query.JoinsReach(last, first));
  EXPECT_EQ(&query.GetJoinRoot(last), &first);
  EXPECT_TRUE(query.InOuterJoinTarget(jtInner, last));
  first.BumpJoinOrders();
  EXPECT_EQ(last.JoinOrder(), Count);
  // The last table drives: the chain turned round.
  query.ResetJoinFilters();
  query.RerootJoins(jtInner, last);
  query.RenumberJoinOrders();
  EXPECT_EQ(query.MasterSourceTable(), &last);
  EXPECT_EQ(&query.GetJoinRoot(first), &last);
  EXPECT_TRUE(query.JoinOrderIsValid());
  query.BuildJoinFilters();
  EXPECT_EQ(ReadRows(query), rows);
}

TEST_F(JoinedReadingTest, AChainOf1024LeftOuterJoinsEndsInNulls) {
  constexpr int Count = 1024;
  MakeKeyTable("t", {{1, 1, 0}, {2, 2, 0}, {3, 3, 0}});
  TMORVATQueryManager& query = SetUpQuery(ChainOfAliases(Count, "LEFT JOIN", " + 1"));
  const auto row = [&](int FirstId) {
    std::string text;
    for (int i = 0; i < Count; ++i) {
      const int id = FirstId + i;
      text += (i == 0 ? "" : "|") + (id <= 3 ? std::to_string(id) : std::string("NULL"));
    }
    return text;
  };
  const std::vector<std::string> rows{row(1), row(2), row(3)};
  EXPECT_EQ(ReadRows(query), rows);
  EXPECT_EQ(ReadRows(query, /*Forward=*/false),
            (std::vector<std::string>{rows[2], rows[1], rows[0]}));
}

}  // namespace
}  // namespace mtest
