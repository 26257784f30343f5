// The commit points of INSERT ... SELECT, UPDATE and DELETE: what stays
// after a failure or an abort part-way, and what the statement reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/sql/source_table_fixture.h"
#include "engine/storage/engine_manager.h"

namespace mtest {
namespace {

using namespace morvat;

constexpr std::int32_t SourceRows = 2000;

class CommitIntervalTest : public SourceTableTest {
 protected:
  void SetUp() override {
    SourceTableTest::SetUp();
    std::vector<std::vector<TSqlValue>> rows;
    for (std::int32_t n = 1; n <= SourceRows; ++n)
      rows.push_back({n, n * 10});
    MakeTable("src", Fields(), Index("", {1}, /*Unique=*/true), rows);
  }

  static std::vector<TMORVATFieldDefinition> Fields() {
    return {FieldDef("Nummer", dtInteger), FieldDef("Beloeb", dtInteger)};
  }

  // A target, holding one row of key Taken (none for 0).
  void MakeTarget(std::int32_t Taken, std::string_view Name = "dst") {
    std::vector<std::vector<TSqlValue>> rows;
    if (Taken > 0) rows.push_back({Taken, 0});
    MakeTable(Name, Fields(), Index("", {1}, /*Unique=*/true), rows);
  }

  std::string CountOf(std::string_view Table) {
    return Select("SELECT COUNT(*) FROM " + std::string(Table)).at(0);
  }

  // The rows between commits that the engine's buffer settings give the
  // target: twice the buffer bytes over the record size, at most the
  // buffer count.
  std::int32_t ComputedInterval() {
    Execute("SELECT * FROM src", /*Live=*/true);
    const std::int32_t size =
        Statement->QueryManager()->MasterSourceTable()->TableCursor()->RecordSize();
    const TMORVATEngineManager& engine = GetEngineManager();
    return std::min(2 * engine.MaxDataBufferSize() / size, engine.MaxDataBufferCount());
  }
};

TEST_F(CommitIntervalTest, AKeyViolationKeepsTheRowsOfTheLastCommit) {
  struct TCase {
    const char* Clause;
    std::int32_t Interval;  // -1: the computed one
  } cases[] = {
      {"COMMIT INTERVAL 500", 500}, {"", -1}, {"COMMIT INTERVAL 0", 0}, {"COMMIT INTERVAL 1", 1}};
  std::int32_t number = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Clause);
    const std::string target = "dst" + std::to_string(++number);
    const std::int32_t interval = c.Interval >= 0 ? c.Interval : ComputedInterval();
    // The violation a little after the third commit point (or at row 1700).
    const std::int32_t taken = interval > 0 ? std::min(3 * interval + 200, 1700) : 1700;
    MakeTarget(taken, target);
    const TSqlError error =
        SqlErrorOf([&] { Execute("INSERT INTO " + target + " SELECT * FROM src " + c.Clause); });
    EXPECT_EQ(error.Code, ErrDuplicateKey);
    const std::int32_t kept = interval > 0 ? (taken - 1) / interval * interval : 0;
    EXPECT_EQ(Statement->RowsAffected(), kept);
    EXPECT_EQ(CountOf(target), std::to_string(kept + 1));
    EXPECT_FALSE(Database->InTransaction());
  }
}

TEST_F(CommitIntervalTest, AnAbortRollsBackToTheLastCommit) {
  MakeTarget(0);
  Statement->OnAbortProgress = [](std::uint8_t Percent, bool& Abort) { Abort = Percent >= 80; };
  Execute("INSERT INTO dst SELECT * FROM src COMMIT INTERVAL 500");
  EXPECT_EQ(Statement->RowsAffected(), 1500);
  EXPECT_EQ(CountOf("dst"), "1500");
  EXPECT_FALSE(Database->InTransaction());

  // UPDATE and DELETE the same way.
  Execute("UPDATE dst SET Beloeb = 0 COMMIT INTERVAL 500");
  EXPECT_EQ(Select("SELECT COUNT(*) FROM dst WHERE Beloeb = 0"), std::vector<std::string>{"1000"});
  Execute("DELETE FROM dst COMMIT INTERVAL 500");
  EXPECT_EQ(CountOf("dst"), "500");
  EXPECT_FALSE(Database->InTransaction());
}

TEST_F(CommitIntervalTest, TheCallersTransactionIsCommittedOnlyWithAnInterval) {
  MakeTarget(0);
  Execute("INSERT INTO dst SELECT * FROM src");
  Execute("START TRANSACTION");
  Execute("DELETE FROM dst WHERE Nummer <= 1000");
  EXPECT_EQ(Statement->RowsAffected(), 1000);
  EXPECT_TRUE(Database->InTransaction());
  Execute("UPDATE dst SET Beloeb = 0 WHERE Nummer > 1000 COMMIT INTERVAL 400");
  EXPECT_TRUE(Database->InTransaction());
  Execute("ROLLBACK");
  // The commits at 400 and 800 updated rows took the deletes with them.
  EXPECT_EQ(CountOf("dst"), "1000");
  EXPECT_EQ(Select("SELECT COUNT(*) FROM dst WHERE Beloeb = 0"), std::vector<std::string>{"800"});
}

// A parameter marker takes its column's type: a value given as text goes
// into an integer column converted.
TEST_F(CommitIntervalTest, ParametersTakeTheirColumnsTypes) {
  MakeTarget(0);
  Execute("INSERT INTO dst (Beloeb, Nummer) VALUES (?, ?)", false,
          {TSqlValue{std::string("75")}, 7});
  EXPECT_EQ(Statement->RowsAffected(), 1);
  EXPECT_EQ(Select("SELECT Nummer, Beloeb FROM dst"), std::vector<std::string>{"7 | 75"});
}

}  // namespace
}  // namespace mtest
