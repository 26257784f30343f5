// The plan text: the wrapping of its entries, and whole plans of SELECT
// statements against texts written by hand (plans/*.plan beside this file),
// their counts and costs those of the fixture's tables and the closing time
// the fake clock's.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/sql/source_table_fixture.h"
#include "engine/storage/engine_manager.h"
#include "platform/rtl/format_settings.h"
#include "testing/engine/fake_clock.h"

namespace mtest {
namespace plan_text_test {

using namespace morvat;

TEST(PlanLineTest, WrapsAtEightyColumns) {
  const std::string sixty(60, 'a');
  const std::string ninety(90, 'b');
  struct TCase {
    std::string Text;
    std::string Wrapped;
  } cases[] = {
      {"short line", "short line"},
      {std::string(80, 'x'), std::string(80, 'x')},
      // After the last blank that keeps the line within 80 columns.
      {sixty + " " + sixty, sixty + " \r\n" + sixty},
      {sixty + "," + sixty, sixty + ",\r\n" + sixty},
      {sixty + "-" + sixty, sixty + "-\r\n" + sixty},
      // A word over 80 stays whole and breaks at the next blank.
      {ninety + " end", ninety + " \r\nend"},
      {ninety, ninety},
      // Existing breaks count as breaks and become CR LF.
      {"one\ntwo\r\nthree\rfour", "one\r\ntwo\r\nthree\r\nfour"},
      {sixty + "\n" + sixty, sixty + "\r\n" + sixty},
      {"", ""},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(WrapPlanText(c.Text), c.Wrapped) << c.Text;
  // Three lines: no piece longer than 80 where a blank allows.
  std::string words;
  for (int i = 0; i < 40; ++i)
    words += "word" + std::to_string(i) + " ";
  const std::string wrapped = WrapPlanText(words);
  std::size_t start = 0;
  for (std::size_t end; (end = wrapped.find("\r\n", start)) != std::string::npos; start = end + 2)
    EXPECT_LE(end - start, 80u);
  EXPECT_LE(wrapped.size() - start, 80u);
}

class PlanTextTest : public SourceTableTest {
 protected:
  void SetUp() override {
    SourceTableTest::SetUp();
    Session->SetPrivateDirectory(Dir());
    MakeTable("Kunder",
              {FieldDef("Id", dtInteger), FieldDef("Navn", dtString, 20),
               FieldDef("By", dtString, 20), FieldDef("Beloeb", dtInteger)},
              Index("", {1}, /*Unique=*/true),
              {{1, "Anna", "Aarhus", 100},
               {2, "Bo", NullValue, 50},
               {3, "Carl", "Odense", 75},
               {4, "Dorte", "Aarhus", NullValue},
               {5, "Erik", "Vejle", 50}},
              nullptr, 0, {Index("By", {3})});
    std::vector<std::vector<TSqlValue>> orders;
    for (std::int32_t n = 1; n <= 40; ++n)
      orders.push_back({n, n % 5 + 1, n});
    MakeTable("Ordrer",
              {FieldDef("OrdreNr", dtInteger), FieldDef("KundeId", dtInteger),
               FieldDef("Antal", dtInteger)},
              Index("", {1}, /*Unique=*/true), orders, nullptr, 0, {Index("KundeId", {2})});
    Clock = std::make_shared<TFakeClock>();
    Engine().SetClock(Clock);
    // Each execution takes 16 milliseconds of the fake clock.
    Statement->OnAbortProgress = [this](std::uint8_t Percent, bool&) {
      if (Percent == 100) Clock->Advance(16);
    };
  }
  void TearDown() override {
    Engine().SetClock(nullptr);
    SourceTableTest::TearDown();
  }

  // The plan of the statement's execution.
  std::string PlanOf(std::string_view Sql, bool Live = false) {
    Statement->SetWantLiveResult(Live);
    Statement->PrepareStatement(Sql);
    TMORVATCursor* result = nullptr;
    std::string plan;
    Statement->ExecuteStatement(result, {}, {}, /*GenPlan=*/true, plan);
    return plan;
  }

  // A plan file, its lines ending in CR LF as the plan's.
  static std::string Expected(const std::string& Name) {
    std::ifstream file(std::string(MORVAT_SQL_PLANS_DIR) + "/" + Name);
    EXPECT_TRUE(file.is_open()) << Name;
    std::string text;
    for (std::string line; std::getline(file, line);)
      text += line + "\r\n";
    return text;
  }

  std::shared_ptr<TFakeClock> Clock;
};

TEST_F(PlanTextTest, NoPlanUnlessAsked) {
  Statement->PrepareStatement("SELECT Navn FROM Kunder WHERE Id = 1");
  TMORVATCursor* result = nullptr;
  std::string plan = "left over";
  Statement->ExecuteStatement(result, {}, {}, /*GenPlan=*/false, plan);
  EXPECT_EQ(plan, "");
  EXPECT_TRUE(Statement->Plan().empty());
}

TEST_F(PlanTextTest, Plans) {
  struct TCase {
    const char* Sql;
    bool Live;
    const char* File;
  } cases[] = {
      {"SELECT Navn, Beloeb FROM Kunder WHERE By = 'Aarhus'", true, "live_where.plan"},
      {"SELECT By, SUM(Beloeb) AS Total FROM Kunder GROUP BY By HAVING Total > 60 "
       "ORDER BY By NOCASE",
       false, "grouped_having.plan"},
      {"SELECT DISTINCT By FROM Kunder", false, "distinct.plan"},
      {"SELECT k.Navn, o.Antal FROM Ordrer o JOIN Kunder k ON k.Id = o.KundeId "
       "WHERE NOT (k.By = 'Vejle') JOINOPTIMIZECOSTS",
       false, "reordered_join.plan"},
      {"SELECT Id FROM Kunder WHERE Id < 3 UNION SELECT KundeId FROM Ordrer WHERE OrdreNr = 7",
       false, "union.plan"},
      {"SELECT Navn FROM Kunder WHERE Id IN (SELECT KundeId FROM Ordrer WHERE OrdreNr > 37)", false,
       "sub_query.plan"},
      {"UPDATE Kunder SET Beloeb = 0 FROM Kunder, Ordrer WHERE Kunder.Id = Ordrer.KundeId "
       "AND Kunder.Beloeb + Ordrer.Antal > 100",
       false, "update_scan.plan"},
  };
  for (const TCase& c : cases) {
    const std::string plan = PlanOf(c.Sql, c.Live);
    EXPECT_EQ(plan, Expected(c.File)) << c.Sql << "\n" << plan;
  }
}

// The closing time in the user's general float format: a Danish comma.
TEST_F(PlanTextTest, ClosingTimeInTheUsersFormat) {
  rtl::TFormatSettings danish = *rtl::FormatSettings();
  const rtl::TFormatSettings saved = danish;
  danish.DecimalSeparator = ',';
  rtl::SetFormatSettings(danish);
  const std::string plan = PlanOf("SELECT COUNT(*) FROM Kunder");
  rtl::SetFormatSettings(saved);
  EXPECT_NE(plan.find(">>>>> 1 rows affected in 0,016 seconds\r\n"), std::string::npos) << plan;
}

}  // namespace plan_text_test
}  // namespace mtest
