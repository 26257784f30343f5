// Statements run by kind: IN and NOT IN sub-selects against a model, what
// the other kinds prepare, the transaction statements between processes,
// the plan's banners, and the failures a statement recovers from.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/sql/source_table_fixture.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/table_manager.h"
#include "platform/rtl/numbers.h"
#include "testing/child_process.h"
#include "testing/engine/fake_clock.h"
#include "testing/engine/faulty_file.h"

namespace mtest {
namespace statement_execution_test {

using namespace morvat;
using TRows = std::vector<std::string>;

class StatementExecutionTest : public SelectResultTest {
 protected:
  TMORVATQueryManager& SubQuery(std::size_t Index = 0) const {
    return *Query().SubQueries().at(Index);
  }

  // The rows of a table read through a cursor of its own, sorted.
  TRows TableRows(std::string_view Name) {
    TMORVATCursor cursor(*Database);
    cursor.SetTableName(Name);
    cursor.OpenCursor();
    TRows rows = ResultRows(cursor);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The table's row count as another process sees it.
  std::int32_t RowCountInChild(std::string_view Name) {
    const std::string directory = Dir();
    const std::string table(Name);
    return RunInChild([directory, table] {
      TMORVATSessionManager session(GetEngineManager());
      TMORVATDatabaseManager* database = session.OpenDatabase("Data", directory, false, false);
      TMORVATCursor cursor(*database);
      cursor.SetTableName(table);
      cursor.OpenCursor();
      return static_cast<int>(cursor.RecordCount());
    });
  }

  // Appends a row of two integers to the table through a cursor.
  void PostRow(std::string_view Name, std::int32_t First, std::int32_t Second) {
    TMORVATCursor cursor(*Database);
    cursor.SetTableName(Name);
    cursor.OpenCursor();
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.ClearRecord(record.data());
    cursor.PutField(1, record.data(), &First);
    cursor.PutField(2, record.data(), &Second);
    cursor.AppendRecord(record.data(), true, true, false, false, false);
  }
};

// ---------------------------------------------------------------------------
// IN and NOT IN sub-selects against a model

class SubSelectModelTest : public StatementExecutionTest {
 protected:
  struct TRow {
    std::int32_t Id;
    std::optional<std::int32_t> Number;
    std::optional<std::string> Text;
  };

  // o<Seed> (outer): Id, V (indexed), S; i<Seed> (inner): Id, W (indexed),
  // T. Numbers 0 .. 5 and short texts in mixed case, a sixth of them NULL.
  void MakeTables(std::uint32_t Seed) {
    std::mt19937 random(Seed);
    const auto make = [&](std::string_view Name, std::string_view Number, std::string_view Text,
                          std::vector<TRow>& Model) {
      static const char* const texts[] = {"ab", "AB", "Ab", "cd", "CD", "ef"};
      std::vector<std::vector<TSqlValue>> rows;
      Model.clear();
      for (std::int32_t id = 1; id <= 30; ++id) {
        TRow row{id, std::nullopt, std::nullopt};
        if (random() % 6 != 0) row.Number = static_cast<std::int32_t>(random() % 6);
        if (random() % 6 != 0) row.Text = texts[random() % 6];
        Model.push_back(row);
        rows.push_back({id, row.Number ? TSqlValue(*row.Number) : NullValue,
                        row.Text ? TSqlValue(*row.Text) : NullValue});
      }
      MakeTable(
          Name,
          {FieldDef("Id", dtInteger), FieldDef(Number, dtInteger), FieldDef(Text, dtString, 8)},
          Index("", {1}, true), rows, nullptr, 0, {Index("By" + std::string(Number), {2})});
    };
    make("o" + std::to_string(Seed), "V", "S", Outer);
    make("i" + std::to_string(Seed), "W", "T", Inner);
  }

  static std::string Upper(std::string Text) {
    for (char& c : Text)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Text;
  }

  std::vector<TRow> Outer;
  std::vector<TRow> Inner;
};

TEST_F(SubSelectModelTest, RowsEqualTheModelForLiveAndCannedSubSelects) {
  // A sub-select's rows: the inner rows with Id in the range, its column
  // the number or the upper-cased text.
  struct TSubSelect {
    const char* Sql;  // "%" stands for the bound
    bool Live;
    bool Text;
    bool Below;  // Id <= bound, else Id > bound
  };
  const TSubSelect subSelects[] = {
      {"SELECT W FROM i WHERE Id > %", true, false, false},
      {"SELECT W + 0 FROM i WHERE Id > %", false, false, false},
      {"SELECT W FROM i WHERE Id <= % ORDER BY W DESC", false, false, true},
      {"SELECT UPPER(T) FROM i WHERE Id > %", false, true, false},
      {"SELECT UPPER(T) FROM i WHERE Id <= % TOP 40", false, true, true},
      {"SELECT CAST(W AS LARGEINT) FROM i WHERE Id > %", false, false, false},
      {"SELECT CAST(W AS SMALLINT) FROM i WHERE Id <= %", false, false, true},
  };
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    MakeTables(seed);
    for (const TSubSelect& sub : subSelects) {
      for (const std::int32_t bound : {0, 12, 30}) {
        for (const bool negated : {false, true}) {
          std::string subSql = sub.Sql;
          subSql.replace(subSql.find('%'), 1, std::to_string(bound));
          subSql.replace(subSql.find("FROM i"), 6, "FROM i" + std::to_string(seed));
          const std::string sql = "SELECT Id FROM o" + std::to_string(seed) + " WHERE " +
                                  (sub.Text ? "UPPER(S)" : "V") +
                                  (negated ? " NOT IN (" : " IN (") + subSql + ")";
          SCOPED_TRACE(sql + " seed " + std::to_string(seed));
          TRows expected;
          for (const TRow& outer : Outer) {
            bool found = false;
            for (const TRow& inner : Inner) {
              if (sub.Below ? inner.Id > bound : inner.Id <= bound) continue;
              // NULL = NULL holds.
              found =
                  found || (sub.Text ? (outer.Text.has_value() == inner.Text.has_value() &&
                                        (!outer.Text || Upper(*outer.Text) == Upper(*inner.Text)))
                                     : outer.Number == inner.Number);
            }
            if (found != negated) expected.push_back(std::to_string(outer.Id));
          }
          TRows rows = Select(sql);
          std::sort(rows.begin(), rows.end());
          std::sort(expected.begin(), expected.end());
          EXPECT_EQ(rows, expected);
          EXPECT_EQ(SubQuery().IsLiveResult(), sub.Live);
          // Built once, reset for every further outer row.
          EXPECT_EQ(SubQuery().SubSelectFilterBuilds(), 1);
          EXPECT_EQ(SubQuery().SubSelectFilterResets(),
                    static_cast<std::int32_t>(Outer.size()) - 1);
          // Numbers are looked up among the result's values; texts need the
          // filter on the result cursor.
          EXPECT_EQ(SubQuery().SubSelectFilterHandle() != 0, sub.Text);
        }
      }
    }
  }
}

TEST_F(SubSelectModelTest, ASubSelectRunsOnceAndItsParametersAreCheckedAtEachRun) {
  MakeTables(4);
  const auto expected = [&](std::int32_t Bound) {
    TRows rows;
    for (const TRow& outer : Outer) {
      bool found = false;
      for (const TRow& inner : Inner)
        found = found || (inner.Id > Bound && outer.Number == inner.Number);
      if (found) rows.push_back(std::to_string(outer.Id));
    }
    return rows;
  };
  const char* sql = "SELECT Id FROM o4 WHERE V IN (SELECT W FROM i4 WHERE Id > ?)";
  TRows rows = Select(sql, false, {20});
  std::sort(rows.begin(), rows.end());
  TRows model = expected(20);
  std::sort(model.begin(), model.end());
  EXPECT_EQ(rows, model);

  // A value whose type does not fit fails at its marker; the statement then
  // runs with a good one.
  TMORVATCursor* result = nullptr;
  std::string plan;
  const TSqlError error = SqlErrorOf([&] {
    std::vector<TMORVATFieldDefinition> definitions(1);
    definitions[0].FieldNum = 1;
    definitions[0].FieldName = "Param_0";
    definitions[0].DataType = dtString;
    definitions[0].DataSize = 4;
    const std::vector<std::uint8_t> buffer{1, 'a', 'b', 'c', 0};
    Statement->ExecuteStatement(result, definitions, buffer, false, plan);
  });
  EXPECT_EQ(error.Code, ErrSQLParse);
  EXPECT_EQ(error.Line, 1);
  EXPECT_EQ(error.Column, 59);
  rows = ResultRows(*ExecutePrepared({5}));
  std::sort(rows.begin(), rows.end());
  model = expected(5);
  std::sort(model.begin(), model.end());
  EXPECT_EQ(rows, model);
}

TEST_F(StatementExecutionTest, AResultTableRunAgainHoldsOnlyTheNewRows) {
  // Few rows are deleted from the result table, many cut with its files;
  // either way the next run starts from an empty table.
  std::vector<std::vector<TSqlValue>> rows;
  for (std::int32_t n = 1; n <= 40; ++n)
    rows.push_back({n, n <= 20 ? n % 4 : 9, 100 - n});
  MakeKeyTable("t", rows);
  Statement->PrepareStatement("SELECT Id, F FROM t WHERE K = ? ORDER BY F");
  for (const std::int32_t k : {1, 0, 7, 9, 2, 9, 3}) {
    SCOPED_TRACE(k);
    TRows expected;
    for (std::int32_t n = 40; n >= 1; --n)
      if ((n <= 20 ? n % 4 : 9) == k)
        expected.push_back(std::to_string(n) + " | " + std::to_string(100 - n));
    EXPECT_EQ(ResultRows(*ExecutePrepared({k})), expected);
    EXPECT_EQ(Statement->RowsAffected(), static_cast<std::int32_t>(expected.size()));
  }
}

// ---------------------------------------------------------------------------
// Live or canned sub-selects of statements that change a table

TEST_F(StatementExecutionTest, AnInSubSelectOfTheTableAStatementChangesIsTakenWhole) {
  MakeKeyTable("t", {{1, 1, 1}});
  MakeKeyTable("u", {{1, 1, 1}});
  struct TCase {
    const char* Sql;
    std::vector<bool> Live;  // each sub-select, depth first
  };
  const TCase cases[] = {
      {"DELETE FROM t WHERE K IN (SELECT Id FROM t WHERE F = 1)", {false}},
      {"DELETE FROM t WHERE K IN (SELECT Id FROM u)", {true}},
      {"UPDATE t SET K = 1 WHERE K IN (SELECT Id FROM T)", {false}},
      {"DELETE FROM t WHERE K IN (SELECT F FROM u WHERE F IN (SELECT K FROM t))", {false, false}},
      {"DELETE FROM t WHERE K IN (SELECT F FROM u WHERE F IN (SELECT Id FROM u))", {false, true}},
      {"SELECT * FROM t WHERE K IN (SELECT Id FROM t)", {true}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    Statement->PrepareStatement(c.Sql);
    std::vector<bool> live;
    const std::function<void(const TMORVATQueryManager&)> walk =
        [&](const TMORVATQueryManager& Query) {
          for (const auto& sub : Query.SubQueries()) {
            live.push_back(sub->IsLiveResult());
            walk(*sub);
          }
        };
    walk(Query());
    EXPECT_EQ(live, c.Live);
  }
}

// ---------------------------------------------------------------------------
// The other kinds

TEST_F(StatementExecutionTest, EveryKindPreparesLiveWithoutALimitAndNamesItsTable) {
  MakeKeyTable("t", {{1, 1, 1}});
  struct TCase {
    const char* Sql;
    const char* TableName;
    bool TargetCursor;
  };
  const TCase cases[] = {
      {"SELECT * FROM t", "", false},
      {"INSERT INTO t VALUES (2, 2, 2)", "t", false},
      {"UPDATE t SET K = 2", "t", false},
      {"DELETE FROM t WHERE K = 1", "t", false},
      {"EMPTY TABLE t", "t", true},
      {"OPTIMIZE TABLE t", "t", true},
      {"EXPORT TABLE t TO \"x.txt\"", "t", true},
      {"IMPORT TABLE t FROM \"x.txt\"", "t", true},
      {"VERIFY TABLE t", "t", true},
      {"REPAIR TABLE t", "t", true},
      {"UPGRADE TABLE t", "t", true},
      {"DROP TABLE t", "t", true},
      {"RENAME TABLE t TO v", "t", true},
      {"DROP INDEX t.ByK", "t", true},
      {"START TRANSACTION", "", false},
      {"ROLLBACK", "", false},
      {"COMMIT", "", false},
  };
  Statement->SetWantLiveResult(false);
  Statement->SetMaxNumOfRows(5);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    Statement->PrepareStatement(c.Sql);
    EXPECT_EQ(Statement->TableName(), c.TableName);
    const bool select = Statement->StatementType() == sqlSelect;
    EXPECT_EQ(Query().WantLiveResult(), !select);
    EXPECT_EQ(Query().MaxNumOfRows(), select ? 5 : -1);
    // The table statements make a cursor on their table, not opened.
    TMORVATCursor* cursor = Statement->ResultCursor();
    if (c.TargetCursor) {
      ASSERT_NE(cursor, nullptr);
      EXPECT_EQ(cursor->TableName(), "t");
      EXPECT_FALSE(cursor->IsOpen());
    } else if (!select) {
      EXPECT_EQ(cursor, nullptr);
    }
  }
  // A missing target is found only when the statement runs.
  Statement->PrepareStatement("EMPTY TABLE nope");
  EXPECT_EQ(Statement->TableName(), "nope");
  EXPECT_EQ(TableRows("t"), (TRows{"1 | 1 | 1"}));
}

TEST_F(StatementExecutionTest, AFailingPrepareLeavesNothingOpen) {
  MakeKeyTable("t", {{1, 1, 1}, {2, 2, 2}});
  MakeKeyTable("u", {{1, 1, 1}});
  const std::uint16_t databaseUses = Database->UseCount();
  const char* failing[] = {
      // A sub-select failing after the outer and the sub-select's tables
      // were opened, and a canned sub-select's result table made.
      "SELECT Id FROM t WHERE K IN (SELECT F + 0 FROM u) AND K IN (SELECT Nope FROM u)",
      // A live result counted as its table's client before the extra table
      // fails to open.
      "SELECT Id, LASTAUTOINC('nope') FROM t",
      "DELETE FROM t WHERE K IN (SELECT F FROM u) AND Nope = 1",
      // Definitions failing after the target's database was opened, and
      // after the target was opened to be read.
      "CREATE TABLE x (a INTEGER, PRIMARY KEY (nope))",
      "ALTER TABLE t ADD Id INTEGER",
      "CREATE INDEX i ON t (nope)",
  };
  for (const bool live : {false, true}) {
    for (const char* sql : failing) {
      SCOPED_TRACE(sql);
      Statement->SetWantLiveResult(live);
      EXPECT_NE(SqlErrorOf([&] { Statement->PrepareStatement(sql); }).Code, 0);
      EXPECT_FALSE(Statement->Prepared());
      EXPECT_EQ(Database->CursorCount(), 0);
      EXPECT_EQ(Database->UseCount(), databaseUses);
      for (std::int32_t i = 0; i < Database->TableManagerCount(); ++i) {
        EXPECT_EQ(Database->TableManager(i)->UseCount(), 0);
        EXPECT_EQ(Database->TableManager(i)->ClientUseCount(), 0);
      }
      EXPECT_EQ(PrivateFiles(), TRows{});
    }
  }
  // The statement prepares again.
  EXPECT_EQ(Select("SELECT Id FROM t WHERE K IN (SELECT F FROM u)"), TRows{"1"});
}

// ---------------------------------------------------------------------------
// Transactions

TEST_F(StatementExecutionTest, TransactionsBySql) {
  MakeKeyTable("t", {{1, 1, 1}});
  MakeKeyTable("v", {{1, 1, 1}});
  const std::string name = Database->ProperDatabaseName();
  const auto run = [&](const char* Sql) { return SqlErrorOf([&] { Execute(Sql); }); };
  const auto executionError = [&](const std::string& Message) {
    return TSqlError{ErrSQLExecution, Message, 0, 0, {}};
  };
  const TSqlError none{};
  // The files count their flushes to the disk.
  auto files = std::make_shared<TFileFaults>();
  Engine().SetFileFactory(FaultyFileFactory(files));
  EXPECT_EQ(run("COMMIT"), executionError("No transaction in progress for " + name + " database"));
  EXPECT_EQ(run("ROLLBACK"),
            executionError("No transaction in progress for " + name + " database"));
  EXPECT_FALSE(Database->InTransaction());

  // The whole database: another process sees the rows after COMMIT.
  EXPECT_EQ(run("START TRANSACTION"), none);
  EXPECT_TRUE(Database->InTransaction());
  EXPECT_FALSE(Database->RestrictedTransaction());
  EXPECT_EQ(run("START TRANSACTION"),
            executionError("Transaction already in progress for " + name + " database"));
  EXPECT_TRUE(Database->InTransaction());
  PostRow("t", 2, 2);
  PostRow("v", 2, 2);
  EXPECT_EQ(RowCountInChild("t"), 1);
  EXPECT_EQ(RowCountInChild("v"), 1);
  const auto flushes = files->Count(TFileCall::Flush);
  EXPECT_EQ(run("COMMIT FLUSH"), none);
  EXPECT_GT(files->Count(TFileCall::Flush), flushes);
  EXPECT_FALSE(Database->InTransaction());
  EXPECT_EQ(RowCountInChild("t"), 2);
  EXPECT_EQ(RowCountInChild("v"), 2);
  // Without FLUSH the files are written, not forced to the disk.
  const auto flushed = files->Count(TFileCall::Flush);
  EXPECT_EQ(run("START TRANSACTION"), none);
  PostRow("v", 4, 4);
  EXPECT_EQ(run("COMMIT WORK"), none);
  EXPECT_EQ(files->Count(TFileCall::Flush), flushed);
  EXPECT_EQ(RowCountInChild("v"), 3);

  // Only the tables named take part; ROLLBACK removes their rows.
  EXPECT_EQ(run("START TRANSACTION WITH t"), none);
  EXPECT_TRUE(Database->RestrictedTransaction());
  PostRow("t", 3, 3);
  PostRow("v", 3, 3);
  EXPECT_EQ(RowCountInChild("t"), 2);
  EXPECT_EQ(RowCountInChild("v"), 4);
  EXPECT_EQ(run("ROLLBACK WORK"), none);
  EXPECT_FALSE(Database->InTransaction());
  EXPECT_EQ(TableRows("t"), (TRows{"1 | 1 | 1", "2 | 2 | NULL"}));
  EXPECT_EQ(RowCountInChild("t"), 2);
  EXPECT_EQ(RowCountInChild("v"), 4);
  EXPECT_EQ(Statement->RowsAffected(), 0);
  Statement.reset();
  Engine().SetFileFactory(nullptr);
}

// ---------------------------------------------------------------------------
// The plan's banners, figures of aborted runs, damaged join trees

class PlanTest : public StatementExecutionTest {
 protected:
  void SetUp() override {
    StatementExecutionTest::SetUp();
    Clock = std::make_shared<TFakeClock>();
    Engine().SetClock(Clock);
    MakeKeyTable("t", {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}});
    MakeKeyTable("u", {{1, 1, 1}, {2, 2, 2}, {3, 9, 9}});
  }
  void TearDown() override {
    Statement.reset();
    Engine().SetClock(nullptr);
    StatementExecutionTest::TearDown();
  }
  std::shared_ptr<TFakeClock> Clock;
};

TEST_F(PlanTest, BannersOfTheStatementAndItsSubQueries) {
  // Each progress report of a generation takes 8 ms.
  Statement->OnAbortProgress = [&](std::uint8_t, bool&) { Clock->Advance(8); };
  Statement->PrepareStatement("SELECT Id FROM t\nWHERE K IN ( SELECT F FROM u ORDER BY F DESC )  ");
  TMORVATCursor* result = nullptr;
  std::string plan;
  Statement->ExecuteStatement(result, {}, {}, /*GenPlan=*/true, plan);
  const std::string equals(80, '=');
  const std::string dashes(80, '-');
  // The statement's whole text (its line break as CR LF), then the
  // sub-query's banner and its own text, trimmed.
  const std::vector<std::string> opening{
      equals,
      "SQL statement (Executed with 4.51 Build 1)",
      equals,
      "",
      "SELECT Id FROM t\r\nWHERE K IN ( SELECT F FROM u ORDER BY F DESC )",
      "",
      dashes,
      "Sub-query",
      dashes,
      "",
      "SELECT F FROM u ORDER BY F DESC",
      "",
  };
  const std::vector<std::string> closing{
      equals,
      ">>>>> 2 rows affected in " + rtl::FloatToStr(Statement->ExecutionTime()) + " seconds",
      equals,
  };
  const std::vector<std::string>& lines = Statement->Plan();
  ASSERT_GT(lines.size(), opening.size() + closing.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + opening.size()), opening);
  EXPECT_EQ(std::vector<std::string>(lines.end() - closing.size(), lines.end()), closing);
  // The sub-query's sections end in its closing rule before the
  // statement's own sections.
  const auto rule = std::find(lines.begin() + opening.size(), lines.end(), dashes);
  ASSERT_LT(rule + 2, lines.end());
  EXPECT_EQ(rule[1], "");
  EXPECT_EQ(rule[2], "Tables Involved");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), dashes), 3);
  std::string text;
  for (const std::string& line : lines)
    text += line + "\r\n";
  EXPECT_EQ(plan, text);
  EXPECT_GT(Statement->ExecutionTime(), 0.0);

  // Within one tick: 0 seconds; without a plan wanted: no text.
  Statement->OnAbortProgress = nullptr;
  Statement->ExecuteStatement(result, {}, {}, /*GenPlan=*/true, plan);
  EXPECT_EQ(Statement->Plan().back(), equals);
  EXPECT_EQ(Statement->Plan()[Statement->Plan().size() - 2], ">>>>> 2 rows affected in 0 seconds");
  Statement->ExecuteStatement(result, {}, {}, /*GenPlan=*/false, plan);
  EXPECT_EQ(plan, "");
  EXPECT_TRUE(Statement->Plan().empty());
}

TEST_F(PlanTest, ARunWhoseSubQueryAbortsReportsNothingOfTheLastRun) {
  std::vector<std::pair<std::int32_t, double>> triggered;
  Engine().OnSQLTrigger = [&](TMORVATSessionManager*, TMORVATDatabaseManager*, TMORVATStatementType,
                              const std::string&, double Time,
                              std::int32_t Rows) { triggered.emplace_back(Rows, Time); };
  bool abort = false;
  Statement->OnAbortProgress = [&](std::uint8_t, bool& Abort) {
    Clock->Advance(8);
    Abort = abort;
  };
  TMORVATCursor* result = Execute("SELECT Id FROM t WHERE K IN (SELECT F + 0 FROM u)");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Statement->RowsAffected(), 2);
  EXPECT_GT(Statement->ExecutionTime(), 0.0);
  abort = true;
  std::string plan;
  Statement->ExecuteStatement(result, {}, {}, false, plan);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(Statement->RowsAffected(), 0);
  EXPECT_EQ(Statement->ExecutionTime(), 0.0);
  ASSERT_EQ(triggered.size(), 2u);
  EXPECT_EQ(triggered[1], (std::pair<std::int32_t, double>{0, 0.0}));
  // The cause gone, it runs again.
  abort = false;
  Statement->ExecuteStatement(result, {}, {}, false, plan);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(ResultRows(*result), (TRows{"1", "2"}));
  Engine().OnSQLTrigger = nullptr;
}

TEST_F(PlanTest, AJoinTreeLeftDamagedNeedsANewPrepare) {
  Execute("SELECT t.Id FROM t JOIN u ON u.K = t.K");
  // A re-rooting that finds the lists inconsistent (here: a table of
  // another statement).
  TMORVATStatementManager other(*Database);
  other.PrepareStatement("SELECT Id FROM u");
  TMORVATSourceTable& foreign = *other.QueryManager()->MasterSourceTable();
  const TSqlError error = SqlErrorOf(
      [&] { Query().MoveSourceTable(foreign, *Query().MasterSourceTable(), /*Insert=*/true); });
  EXPECT_EQ(error,
            (TSqlError{ErrSQLExecution, "Internal error: join optimization error", 0, 0, {}}));
  EXPECT_TRUE(Query().JoinTreeDamaged());
  TMORVATCursor* result = nullptr;
  std::string plan;
  EXPECT_EQ(SqlErrorOf([&] { Statement->ExecuteStatement(result, {}, {}, false, plan); }),
            (TSqlError{ErrSQLExecution, "The statement is not prepared", 0, 0, {}}));
  EXPECT_EQ(Select("SELECT t.Id FROM t JOIN u ON u.K = t.K"), (TRows{"1", "2"}));
}

}  // namespace statement_execution_test
}  // namespace mtest
