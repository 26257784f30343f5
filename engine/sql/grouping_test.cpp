// Grouped and DISTINCT results beyond the case files: every aggregate of
// every type against a model over seeded rows, the result table's hidden
// columns and temporary indexes, the choice between live, canned and
// grouped results, the index and count shortcuts of MIN, MAX and COUNT(*),
// sums that a 32-bit column would wrap, and the life of a grouped result
// (a second run, an abort, its files).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/base/literals.h"
#include "engine/cursor/cursor.h"
#include "engine/sql/source_table_fixture.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/math_error.h"
#include "testing/child_process.h"

namespace mtest {
namespace grouping_test {

using namespace morvat;
using TRows = std::vector<std::string>;

// Tables are made empty by MakeTable and then filled through AppendRows when a test needs computed
// rows, or raw values such as a BCD buffer that Fill writes itself.
class GroupingTest : public SelectResultTest {
 protected:
  // Appends rows whose fields are written as raw values by Fill.
  template <class TFill>
  void AppendRows(std::string_view Name, std::int32_t Count, TFill&& Fill) {
    // One record buffer serves every row. The row number n runs from 1 to Count, so a Fill that
    // writes it to the Id column gives the unique primary key distinct values.
    TMORVATCursor cursor(*Database);
    cursor.SetTableName(Name);
    cursor.OpenCursor();
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    for (std::int32_t n = 1; n <= Count; ++n) {
      // Clearing comes before each Fill because a Fill makes a NULL by simply not writing the
      // field. Without it, a skipped field would carry the previous row's value into the new row.
      cursor.ClearRecord(record.data());
      Fill(cursor, record.data(), n);
      cursor.AppendRecord(record.data(), false, true, false, false, false);
    }
  }
};

// ---------------------------------------------------------------------------
// Every aggregate against a model

struct TModelGroup {
  // Counts rows whether or not their columns are NULL, as COUNT(*) does. The per-column counts
  // below take only values present, and a minimum or maximum means nothing while its count is 0.
  std::int64_t Rows = 0;
  // Per column: count of values, integer sum, min, max.
  std::int64_t IntCount = 0, IntSum = 0, IntMin = 0, IntMax = 0;
  std::int64_t SmallCount = 0, SmallSum = 0, SmallMin = 0, SmallMax = 0;
  std::int64_t FloatCount = 0;
  // The sum and the sum of squares are enough to work out the deviation at the end, without
  // keeping the values.
  double FloatSum = 0, FloatSquares = 0, FloatMin = 0, FloatMax = 0;
  // Amounts are whole ten-thousandths: 1.23 is held as 12300. Sums are therefore exact integers.
  std::int64_t BcdCount = 0, BcdSum = 0, BcdMin = 0, BcdMax = 0;
  std::int64_t TextCount = 0;
  std::string TextMin, TextMax;
  std::int64_t DateCount = 0, DateSum = 0, DateMin = 0, DateMax = 0;
  // Times are milliseconds of the day. The sum is 64 bits wide because 25 late times already pass
  // the 32-bit range.
  std::int64_t TimeCount = 0, TimeSum = 0, TimeMin = 0, TimeMax = 0;
};

std::string Int(std::int64_t Value) {
  return std::to_string(Value);
}
// A BCD value of two places as the fixture shows it.
std::string Money(std::int64_t Currency) {
  // Division and remainder both cut towards zero, so the whole part and the fraction are built
  // apart. -1234500 gives "-123" and a remainder of -4500, which ends as "-123.45".
  std::string text = std::to_string(Currency / 10000);
  // Adding 10000 and dropping the first digit keeps the leading zeros: 500 becomes 10500, then
  // "0500", and "05" once the trailing zeros are gone.
  std::string fraction = std::to_string(std::abs(Currency % 10000) + 10000).substr(1);
  while (!fraction.empty() && fraction.back() == '0')
    fraction.pop_back();
  // Between -1 and 0 the whole part is 0 and has lost its sign, so it is put back here: -500 reads
  // "-0.05".
  if (Currency < 0 && Currency > -10000) text = "-" + text;
  return fraction.empty() ? text : text + "." + fraction;
}
// The nearest ten-thousandth of Sum / Count, halves to even, cut to two
// places.
std::int64_t MoneyAverage(std::int64_t Sum, std::int64_t Count) {
  // Works on integers alone, so no binary fraction can tip a half. A sum of 500 over 3 gives
  // quotient 166 and remainder 2; twice 2 exceeds 3, so it becomes 167 and is then cut to 100,
  // shown as 0.01. Count must not be 0; callers check it first.
  std::int64_t q = Sum / Count;
  const std::int64_t r = Sum % Count;
  const std::int64_t twice = 2 * (r < 0 ? -r : r);
  // An exact half moves only an odd quotient: 300 over 8 is 37.5 and becomes 38, while 500 over 8
  // is 62.5 and stays 62. The direction comes from Sum, since a quotient of 0 has no sign to go
  // by.
  if (twice > Count || (twice == Count && q % 2 != 0)) q += Sum < 0 ? -1 : 1;
  // Cuts towards zero, for negative averages too: -167 becomes -100.
  return q / 100 * 100;
}

TEST_F(GroupingTest, EveryAggregateAgainstAModel) {
  TMORVATFieldDefinition bcd = FieldDef("B", dtBCD);
  bcd.Decimals = 2;
  MakeTable("x",
            {FieldDef("Id", dtInteger), FieldDef("G", dtInteger), FieldDef("I", dtInteger),
             FieldDef("S", dtSmallInt), FieldDef("F", dtFloat), bcd, FieldDef("T", dtString, 8),
             FieldDef("D", dtDate), FieldDef("Tm", dtTime)},
            Index("", {1}, /*Unique=*/true), {});
  constexpr std::int32_t Rows = 6000;
  constexpr std::int32_t Groups = 300;
  // The seed is fixed and the numbers are reduced with %, not with a library distribution, so the
  // same rows come out on every run. Adding or moving a draw changes all the rows after it.
  std::mt19937 random(52);
  // The map's ascending order is relied on below, where model and result are walked side by side.
  std::map<std::int32_t, TModelGroup> model;
  AppendRows("x", Rows, [&](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
    const auto g = static_cast<std::int32_t>(random() % Groups);
    // The group enters the model before any column is drawn, so a row whose other columns are all
    // NULL still counts as a row of its group.
    TModelGroup& m = model[g];
    ++m.Rows;
    Cursor.PutField(1, Record, &N);
    Cursor.PutField(2, Record, &g);
    // A tenth of each column NULL.
    const auto present = [&] { return random() % 10 != 0; };
    // Count is raised last because 0 marks the first value, which must replace the initial zeros.
    // Otherwise a group of positive values would report a minimum of 0.
    const auto fold = [](std::int64_t& Count, std::int64_t& Min, std::int64_t& Max,
                         std::int64_t Value) {
      Min = Count == 0 ? Value : std::min(Min, Value);
      Max = Count == 0 ? Value : std::max(Max, Value);
      ++Count;
    };
    if (present()) {
      // Values run from -1,000,000,000 to 999,999,999. Each fits 32 bits, but three large ones of
      // the same sign do not, so SUM(I) has to be added in a wider type.
      const auto value = static_cast<std::int32_t>(random() % 2'000'000'000) - 1'000'000'000;
      Cursor.PutField(3, Record, &value);
      fold(m.IntCount, m.IntMin, m.IntMax, value);
      m.IntSum += value;
    }
    if (present()) {
      // The draw is unsigned, so it becomes an int before 30000 is taken off; the range is then
      // -30000 to 29999, inside a 16-bit column.
      const auto value = static_cast<std::int16_t>(static_cast<int>(random() % 60000) - 30000);
      Cursor.PutField(4, Record, &value);
      fold(m.SmallCount, m.SmallMin, m.SmallMax, value);
      m.SmallSum += value;
    }
    if (present()) {
      // Multiples of 1/64 from -500 to 1062.484375 are exact in binary, and at this size so are
      // their sums and squares. That is what allows the sum to be compared for equality below.
      const double value = static_cast<double>(random() % 100000) / 64.0 - 500;
      Cursor.PutField(5, Record, &value);
      m.FloatMin = m.FloatCount == 0 ? value : std::min(m.FloatMin, value);
      m.FloatMax = m.FloatCount == 0 ? value : std::max(m.FloatMax, value);
      ++m.FloatCount;
      m.FloatSum += value;
      m.FloatSquares += value * value;
    }
    if (present()) {
      // Cents only: the column keeps two places.
      const std::int64_t currency =
          (static_cast<std::int64_t>(random() % 2'000'000) - 1'000'000) * 100;
      // The amounts are multiples of 100 ten-thousandths, from -10000.00 to 9999.99, so storing
      // them with two places loses nothing the model would still count.
      std::uint8_t value[BcdSize];
      CurrencyToBcd(2, value, currency);
      Cursor.PutField(6, Record, value);
      fold(m.BcdCount, m.BcdMin, m.BcdMax, currency);
      m.BcdSum += currency;
    }
    if (present()) {
      // One to eight characters, which fills the column at most. Both cases and digits are mixed
      // so that a minimum or maximum taken without regard to case would differ from the model's,
      // which compares by character code.
      std::string text;
      for (int i = 0, length = static_cast<int>(random() % 8) + 1; i < length; ++i)
        text += static_cast<char>("aAbBzZ09"[random() % 8]);
      Cursor.PutField(7, Record, text.c_str());
      // The count is raised after the test, so the first text sets both ends and later ones are
      // compared.
      if (m.TextCount++ == 0) {
        m.TextMin = m.TextMax = text;
      } else {
        m.TextMin = std::min(m.TextMin, text);
        m.TextMax = std::max(m.TextMax, text);
      }
    }
    if (present()) {
      // Dates are whole day numbers here, so their average is an integer division like that of the
      // times.
      const auto value = static_cast<std::int32_t>(700'000 + random() % 50'000);
      Cursor.PutField(8, Record, &value);
      fold(m.DateCount, m.DateMin, m.DateMax, value);
      m.DateSum += value;
    }
    if (present()) {
      const auto value = static_cast<std::int32_t>(random() % 86'400'000);
      Cursor.PutField(9, Record, &value);
      fold(m.TimeCount, m.TimeMin, m.TimeMax, value);
      m.TimeSum += value;
    }
  });

  // The checks below address these thirty columns by position, counted from 1. A column added in
  // the middle shifts every later check.
  Execute(
      "SELECT G, COUNT(*), COUNT(I), SUM(I), AVG(I), MIN(I), MAX(I), SUM(S), AVG(S), MIN(S), "
      "MAX(S), SUM(F), AVG(F), STDDEV(F), MIN(F), MAX(F), SUM(B), AVG(B), MIN(B), MAX(B), "
      "MIN(T), MAX(T), COUNT(T), MIN(D), MAX(D), AVG(D), MIN(Tm), MAX(Tm), AVG(Tm), RUNSUM(I) "
      "FROM x GROUP BY G");
  TMORVATCursor& result = *Statement->ResultCursor();
  // The checker's types: SUM and AVG of INTEGER are LARGEINT, of SMALLINT
  // INTEGER; STDDEV is a float.
  const TMORVATDataType types[] = {dtInteger,  dtInteger, dtInteger, dtLargeInt, dtLargeInt,
                                   dtInteger,  dtInteger, dtInteger, dtInteger,  dtSmallInt,
                                   dtSmallInt, dtFloat,   dtFloat,   dtFloat};
  // Checks the first fourteen columns; the remaining ones are checked through their values only.
  for (std::size_t i = 0; i < std::size(types); ++i)
    EXPECT_EQ(result.GetFieldDefinitionByPos(static_cast<std::int32_t>(i + 1)).DataType, types[i])
        << i + 1;

  std::vector<std::uint8_t> record(static_cast<std::size_t>(result.RecordSize()));
  // Both readers look at the shared record buffer, so they speak of whichever row GetNextRecord
  // fetched last.
  const auto text = [&](std::int32_t Pos) { return ValueText(result, Pos, record.data()); };
  // NULL becomes NaN, which equals nothing, so a NULL where the model has a value fails the
  // comparison instead of passing as 0.
  const auto number = [&](std::int32_t Pos) {
    double value = 0;
    bool blank = true;
    result.GetField(Pos, record.data(), &value, blank);
    return blank ? NAN : value;
  };
  // Value is built before the call even when Count is 0. That is why the callers below guard each
  // division with a 0 of their own.
  const auto orNull = [](std::int64_t Count, const std::string& Value) {
    return Count == 0 ? std::string("NULL") : Value;
  };
  std::int64_t running = 0;
  bool runningSet = false;
  result.SetToBegin();
  // Result and model advance together, one group per row. A missing, extra or misplaced group
  // shows up at once as a wrong G.
  auto group = model.begin();
  while (result.GetNextRecord(record.data()) == 0) {
    // Must stop the test here: the next line would dereference the end of the map if the result
    // had a row too many.
    ASSERT_NE(group, model.end());
    const TModelGroup& m = group->second;
    SCOPED_TRACE("group " + Int(group->first));
    EXPECT_EQ(text(1), Int(group->first));
    EXPECT_EQ(text(2), Int(m.Rows));
    EXPECT_EQ(text(3), Int(m.IntCount));
    EXPECT_EQ(text(4), orNull(m.IntCount, Int(m.IntSum)));
    // The expected average of integers is cut towards zero, so a sum of -7 over 2 values gives -3.
    EXPECT_EQ(text(5), orNull(m.IntCount, Int(m.IntCount ? m.IntSum / m.IntCount : 0)));
    EXPECT_EQ(text(6), orNull(m.IntCount, Int(m.IntMin)));
    EXPECT_EQ(text(7), orNull(m.IntCount, Int(m.IntMax)));
    EXPECT_EQ(text(8), orNull(m.SmallCount, Int(m.SmallSum)));
    EXPECT_EQ(text(9), orNull(m.SmallCount, Int(m.SmallCount ? m.SmallSum / m.SmallCount : 0)));
    EXPECT_EQ(text(10), orNull(m.SmallCount, Int(m.SmallMin)));
    EXPECT_EQ(text(11), orNull(m.SmallCount, Int(m.SmallMax)));
    if (m.FloatCount > 0) {
      // Added in the rows' order, as the model adds them.
      EXPECT_EQ(number(12), m.FloatSum);
      // The quotient may be rounded, so a few units in the last place are allowed, unlike for the
      // sum above.
      EXPECT_DOUBLE_EQ(number(13), m.FloatSum / m.FloatCount);
      // The deviation of a sample, divided by one less than the count. A single value is set to 0,
      // as the formula would give 0 / 0, and the lower bound of 0 keeps a rounding error from
      // reaching the square root as a negative number.
      const double deviation =
          m.FloatCount == 1
              ? 0
              : std::sqrt(std::max(0.0, (m.FloatSquares - m.FloatSum * m.FloatSum / m.FloatCount) /
                                            (m.FloatCount - 1)));
      // The tolerance is relative for deviations above 1 and an absolute 1e-9 below that, since
      // subtracting two large, close numbers loses digits.
      EXPECT_NEAR(number(14), deviation, 1e-9 * std::max(1.0, deviation));
      EXPECT_EQ(number(15), m.FloatMin);
      EXPECT_EQ(number(16), m.FloatMax);
    } else {
      EXPECT_EQ(text(12), "NULL");
      EXPECT_EQ(text(14), "NULL");
    }
    EXPECT_EQ(text(17), orNull(m.BcdCount, Money(m.BcdSum)));
    EXPECT_EQ(text(18),
              orNull(m.BcdCount, Money(m.BcdCount ? MoneyAverage(m.BcdSum, m.BcdCount) : 0)));
    EXPECT_EQ(text(19), orNull(m.BcdCount, Money(m.BcdMin)));
    EXPECT_EQ(text(20), orNull(m.BcdCount, Money(m.BcdMax)));
    EXPECT_EQ(text(21), orNull(m.TextCount, m.TextMin));
    EXPECT_EQ(text(22), orNull(m.TextCount, m.TextMax));
    EXPECT_EQ(text(23), Int(m.TextCount));
    EXPECT_EQ(text(24), orNull(m.DateCount, DateToEngineStr(static_cast<std::int32_t>(m.DateMin))));
    EXPECT_EQ(text(25), orNull(m.DateCount, DateToEngineStr(static_cast<std::int32_t>(m.DateMax))));
    EXPECT_EQ(text(26), orNull(m.DateCount, DateToEngineStr(static_cast<std::int32_t>(
                                                m.DateCount ? m.DateSum / m.DateCount : 0))));
    // Times are compared as raw milliseconds, so the check does not depend on how a time is
    // written as text.
    const auto time = [&](std::int32_t Pos) {
      std::int32_t value = 0;
      bool blank = true;
      result.GetField(Pos, record.data(), &value, blank);
      return blank ? std::string("NULL") : Int(value);
    };
    EXPECT_EQ(time(27), orNull(m.TimeCount, Int(m.TimeMin)));
    EXPECT_EQ(time(28), orNull(m.TimeCount, Int(m.TimeMax)));
    EXPECT_EQ(time(29), orNull(m.TimeCount, Int(m.TimeCount ? m.TimeSum / m.TimeCount : 0)));
    // RUNSUM: the groups' sums added in the result's order.
    if (m.IntCount > 0) {
      // A group without values leaves the running sum as it was, and NULL appears only until the
      // first sum: group sums of 10, NULL and -4 show as 10, 10 and 6.
      running += m.IntSum;
      runningSet = true;
    }
    EXPECT_EQ(text(30), runningSet ? Int(running) : "NULL");
    ++group;
  }
  // Catches groups missing at the end of the result, which the loop cannot see.
  EXPECT_EQ(group, model.end());
}

// ---------------------------------------------------------------------------
// Result tables

class GroupedTableTest : public GroupingTest {
 protected:
  // Each value of A has two rows, but A = 2 has one NULL in B. COUNT(*) and COUNT(B) therefore
  // differ there, and a deviation of a single value is covered.
  void SetUp() override {
    GroupingTest::SetUp();
    MakeTable("t",
              {FieldDef("Id", dtInteger), FieldDef("A", dtInteger), FieldDef("B", dtFloat),
               FieldDef("C", dtString, 10)},
              Index("", {1}, /*Unique=*/true),
              {{1, 1, 1.0, "x"}, {2, 1, 3.0, "y"}, {3, 2, 2.0, "x"}, {4, 2, NullValue, "x"}});
  }
  // Lists the fields in position order and marks the hidden ones, so one comparison covers names,
  // order and visibility.
  std::vector<std::string> FieldNames(TMORVATCursor& Cursor) const {
    std::vector<std::string> names;
    for (std::int32_t pos = 1; pos <= Cursor.FieldCount(); ++pos) {
      const TMORVATFieldDefinition& field = Cursor.GetFieldDefinitionByPos(pos);
      names.push_back(field.FieldName.Str() + (field.Hidden ? " hidden" : ""));
    }
    return names;
  }
};

TEST_F(GroupedTableTest, HiddenColumnsAndTheGroupByIndex) {
  // For A = 1 the values 1 and 3 give average 2, deviation the root of 2, and R = 4 / 2. For A = 2
  // the NULL is left out of AVG and STDDEV but counted by COUNT(*), so the average is 2 while R is
  // 2 / 2 = 1.
  TMORVATCursor& result =
      *Execute("SELECT A, AVG(B), STDDEV(B), SUM(B) / COUNT(*) AS R FROM t GROUP BY A");
  // The parts of the expression R need columns of their own, and so do the count behind AVG and
  // the count and sum behind STDDEV. They follow the visible columns; the number ending a Sys__
  // name is that column's position, 7 to 9.
  EXPECT_EQ(FieldNames(result),
            (std::vector<std::string>{"A", "Average Of B", "StdDev Of B", "R", "Sum Of B hidden",
                                      "Count Of * hidden", "Sys__Avg__Count7 hidden",
                                      "Sys__StdDev__Count8 hidden", "Sys__StdDev__Sum9 hidden"}));
  EXPECT_EQ(result.GetFieldDefinitionByPos(7).DataType, dtInteger);
  EXPECT_EQ(result.GetFieldDefinitionByPos(9).DataType, dtFloat);
  EXPECT_EQ(ResultRows(result), (TRows{"1 | 2 | 1.4142135623731 | 2", "2 | 2 | 0 | 1"}));

  const TMORVATIndexDefinition& groupBy = result.GetIndexDefinition(1);
  EXPECT_EQ(groupBy.IndexName.Str(), "GroupBy");
  EXPECT_FALSE(groupBy.KeyUnique);
  EXPECT_EQ(groupBy.KeyFieldCount, 1);
  EXPECT_EQ(groupBy.KeyFields[0], 1);
  // Without ORDER BY the primary index is the grouping's, unique with the
  // record ID.
  const TMORVATIndexDefinition& primary = result.GetIndexDefinition(PrimaryIndexPos);
  EXPECT_TRUE(primary.KeyUnique);
  EXPECT_EQ(primary.KeyFieldCount, 2);
  EXPECT_EQ(primary.KeyFields[0], 1);
  EXPECT_EQ(primary.KeyFields[1], RecordIDFieldNum);
}

TEST_F(GroupedTableTest, TheDistinctIndexAndHashesThatHiddenColumnsLeaveAlone) {
  TMORVATCursor& result = *Execute("SELECT DISTINCT A, C FROM t");
  // Rows 3 and 4 are both 2 and "x", so four source rows leave three.
  EXPECT_EQ(ResultRows(result), (TRows{"1 | x", "1 | y", "2 | x"}));
  const TMORVATIndexDefinition& distinct = result.GetIndexDefinition(1);
  EXPECT_EQ(distinct.IndexName.Str(), "Distinct");
  EXPECT_FALSE(distinct.KeyUnique);
  EXPECT_EQ(distinct.KeyCompressionType, icDuplicate);
  EXPECT_EQ(distinct.KeyFieldCount, 1);
  // The key is the hash of the row, so it stays one field long however many columns are selected.
  EXPECT_EQ(distinct.KeyFields[0], RecordHashFieldNum);

  // An AVG row's hash: its hidden count does not take part.
  TMORVATCursor& grouped = *Execute("SELECT A, AVG(B) FROM t GROUP BY A");
  std::vector<std::uint8_t> row(static_cast<std::size_t>(grouped.RecordSize()));
  grouped.SetToBegin();
  ASSERT_EQ(grouped.GetNextRecord(row.data()), 0);
  const TMD5Digest before = grouped.CalcRecordHash(row.data());
  // Field 3 is the hidden count behind AVG. Only the buffer is changed, not the stored row, so the
  // hash is compared for the same row with one field altered.
  const std::int32_t other = 99;
  grouped.PutPhysicalField(3, row.data(), &other);
  EXPECT_EQ(grouped.CalcRecordHash(row.data()), before);
  // The counterpart to the check above: a change in the visible average must alter the hash, or
  // the first comparison would prove nothing.
  const double changed = 7;
  grouped.PutPhysicalField(2, row.data(), &changed);
  EXPECT_NE(grouped.CalcRecordHash(row.data()), before);
}

TEST_F(GroupedTableTest, WhatIsLiveCannedOrOneGroupedRow) {
  // The four flags are expected right after preparing; none of these statements is run.
  struct TCase {
    const char* Sql;
    bool Live;
    bool Grouped;
    bool SingleRow;
    bool Distinct;
  } cases[] = {
      {"SELECT * FROM t WHERE A = 1", true, false, false, false},
      {"SELECT DISTINCT * FROM t WHERE A = 1", false, false, false, true},
      {"SELECT COUNT(*) FROM t", false, true, true, false},
      {"SELECT MAX(B) * 2 FROM t", false, true, true, false},
      {"SELECT A, COUNT(*) FROM t GROUP BY A", false, true, false, false},
      // DISTINCT beside GROUP BY is dropped.
      {"SELECT DISTINCT A FROM t GROUP BY A", false, true, false, false},
  };
  for (const TCase& c : cases) {
    // A live result is asked for in every case, so where none is given the shape of the query is
    // the reason.
    Statement->SetWantLiveResult(true);
    Statement->PrepareStatement(c.Sql);
    EXPECT_EQ(Statement->IsLiveResult(), c.Live) << c.Sql;
    EXPECT_EQ(Query().GroupedResult(), c.Grouped) << c.Sql;
    EXPECT_EQ(Query().SingleRowResult(), c.SingleRow) << c.Sql;
    EXPECT_EQ(Query().DistinctResult(), c.Distinct) << c.Sql;
  }
  // HAVING without GROUP BY, also when every column is an aggregate.
  for (const char* sql : {"SELECT A FROM t HAVING A > 1", "SELECT COUNT(*) FROM t HAVING 1 = 1"})
    EXPECT_EQ(SqlErrorOf([&] { Statement->PrepareStatement(sql); }).Message,
              "A GROUP BY clause must exist in order to use the HAVING clause in SELECT SQL "
              "statement")
        << sql;
}

TEST_F(GroupedTableTest, AStatementsTextHoldsItsMergedQueries) {
  // The outer text runs to the end of the last merged query and the inner one starts at its own
  // SELECT. Both lose the trailing blank.
  TMORVATQueryManager& query = Prepare("SELECT A FROM t UNION SELECT Id FROM t WHERE Id > 2 ");
  EXPECT_EQ(query.StatementText(), "SELECT A FROM t UNION SELECT Id FROM t WHERE Id > 2");
  EXPECT_EQ(query.MergeQueries().front()->StatementText(), "SELECT Id FROM t WHERE Id > 2");
}

TEST_F(GroupedTableTest, AtMost127GroupByColumns) {
  // The list starts with one column and the loop adds 126, which makes exactly 127.
  std::string list = "A";
  for (int i = 1; i < 127; ++i)
    list += ", A";
  Statement->PrepareStatement("SELECT A FROM t GROUP BY " + list);
  // Naming the same column many times is allowed and changes nothing: A still forms two groups.
  EXPECT_EQ(Select("SELECT A FROM t GROUP BY " + list), (TRows{"1", "2"}));
  const std::string sql = "SELECT A FROM t GROUP BY " + list + ", A";
  const TSqlError error = SqlErrorOf([&] { Statement->PrepareStatement(sql); });
  // The error points at the last character of the statement, where the 128th column stands.
  EXPECT_EQ(error, ParseError("Maximum number of GROUP BY columns (127) exceeded in SELECT SQL "
                              "statement",
                              1, static_cast<std::int32_t>(sql.size())));
}

// ---------------------------------------------------------------------------
// Paths

TEST_F(GroupedTableTest, OneGroupedRowAlsoWithoutRowsToRead) {
  // With no rows to read, aggregates without GROUP BY still return one row, with counts of 0 and a
  // NULL sum, while grouped and DISTINCT queries return none.
  Statement->SetMaxNumOfRows(0);
  EXPECT_EQ(Select("SELECT COUNT(*), COUNT(B), SUM(B) FROM t"), (TRows{"0 | 0 | NULL"}));
  EXPECT_EQ(Select("SELECT A, COUNT(*) FROM t GROUP BY A"), (TRows{}));
  EXPECT_EQ(Select("SELECT DISTINCT A FROM t"), (TRows{}));
  // DISTINCT's limit counts the duplicates too.
  Statement->SetMaxNumOfRows(2);
  // The first two rows both have A = 1, so a limit of two source rows leaves one distinct value
  // and never reaches A = 2.
  EXPECT_EQ(Select("SELECT DISTINCT A FROM t"), (TRows{"1"}));
  Statement->SetMaxNumOfRows(-1);
}

TEST_F(GroupingTest, MinMaxAndCountThroughIndexesAndTheFilteredCount) {
  // Up and Dn hold the same values under an ascending and a descending index, so minimum and
  // maximum are each looked for from both ends. Each also has a NULL, which must not be taken for
  // the minimum.
  MakeTable("m",
            {FieldDef("Id", dtInteger), FieldDef("Up", dtInteger), FieldDef("Dn", dtInteger),
             FieldDef("N", dtInteger), FieldDef("S", dtString, 10)},
            Index("", {1}, /*Unique=*/true),
            {{1, 5, 5, NullValue, "apple"},
             {2, NullValue, NullValue, NullValue, "Banana"},
             {3, -2, -2, NullValue, "cherry"},
             {4, 9, 9, NullValue, NullValue}},
            nullptr, 0,
            {Index("Up", {2}),
             [] {
               TMORVATIndexDefinition index = Index("Dn", {3});
               index.KeyDescending = true;
               index.KeyDescendingFields[0] = true;
               return index;
             }(),
             Index("N", {4}),
             [] {
               // Ignoring case, this index puts "apple" first, while MIN(S) is "Banana", because
               // capital letters compare lower. The first key is therefore not the answer, and the
               // shortcut must not be used.
               TMORVATIndexDefinition index = Index("S", {5});
               index.KeyCaseInsensitive = true;
               return index;
             }()});
  // Simple is what SimpleFunctionResult must report. With Id < 4 the row holding 9 drops out, so
  // the maximum is 5; '%e%' matches "apple" and "cherry", and the NULL text does not count.
  struct TCase {
    const char* Sql;
    bool Simple;
    TRows Rows;
  } cases[] = {
      {"SELECT MIN(Up) FROM m", true, {"-2"}},
      {"SELECT MAX(Up) FROM m", true, {"9"}},
      {"SELECT MIN(Dn) FROM m", true, {"-2"}},
      {"SELECT MAX(Dn) FROM m", true, {"9"}},
      {"SELECT MAX(Dn) FROM m WHERE Id < 4", true, {"5"}},
      // Only NULL values: one NULL row, as without the index.
      {"SELECT MIN(N) FROM m", true, {"NULL"}},
      {"SELECT MAX(N) FROM m WHERE Id = 2", true, {"NULL"}},
      {"SELECT COUNT(*) FROM m WHERE Id > 1", true, {"3"}},
      {"SELECT COUNT(*) FROM m WHERE S LIKE '%e%'", true, {"2"}},
      // The index of S ignores case; MIN compares with it.
      {"SELECT MIN(S) FROM m", false, {"Banana"}},
      {"SELECT MAX(S) FROM m", false, {"cherry"}},
  };
  for (const TCase& c : cases) {
    // The statement runs first, since the flag on the next line is read from the query this call
    // leaves behind.
    EXPECT_EQ(Select(c.Sql), c.Rows) << c.Sql;
    EXPECT_EQ(Query().SimpleFunctionResult(), c.Simple) << c.Sql;
  }
}

// Thousands of groups held in memory: text keys that differ only in case
// are groups of their own, an empty text groups with NULL; counted and
// summed as a model counts them, in ascending order.
TEST_F(GroupingTest, ThousandsOfGroupsHeldInMemoryAgainstAModel) {
  MakeTable("g", {FieldDef("Id", dtInteger), FieldDef("K", dtString, 14), FieldDef("V", dtInteger)},
            Index("", {1}, /*Unique=*/true), {});
  constexpr std::int32_t Rows = 20000;
  constexpr std::int32_t Numbers = 3000;
  std::mt19937 random(58);
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> model;
  AppendRows("g", Rows, [&](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
    // Picks run from 0 to 6001: 3000 keys with a capital letter, the same 3000 with a small one,
    // and two further picks that both end as NULL.
    const auto pick = static_cast<std::int32_t>(random() % (2 * Numbers + 2));
    std::string key;
    if (pick < 2 * Numbers) {
      // Pick 5 gives "100005" and then "K00005"; pick 3005 gives "k00005". The fixed width of six
      // characters makes text order the same as number order.
      key = std::to_string(100000 + pick % Numbers);
      key[0] = pick < Numbers ? 'K' : 'k';
    } else if (pick == 2 * Numbers) {
      Cursor.PutField(2, Record, "");
      // An empty text is stored as NULL.
      key = "NULL";
    } else {
      key = "NULL";
    }
    const std::int32_t value = N % 7;
    Cursor.PutField(1, Record, &N);
    // For the last pick the field is never written, so it stays NULL from the cleared record; the
    // pick before it wrote an empty text above.
    if (key != "NULL") Cursor.PutField(2, Record, key.c_str());
    Cursor.PutField(3, Record, &value);
    auto& [count, sum] = model[key];
    ++count;
    sum += value;
  });
  TRows expected;
  for (const auto& [key, group] : model)
    expected.push_back(key + " | " + Int(group.first) + " | " + Int(group.second));
  TRows rows = Select("SELECT K, COUNT(*), SUM(V) FROM g GROUP BY K");
  ASSERT_EQ(rows.size(), expected.size());
  // Ascending within the keys of one case.
  TRows upper;
  TRows lower;
  // How the two cases interleave is not checked, only the order within each. The NULL row begins
  // with a capital N and falls into neither list.
  for (const std::string& row : rows) {
    if (row[0] == 'K') upper.push_back(row);
    if (row[0] == 'k') lower.push_back(row);
  }
  EXPECT_TRUE(std::is_sorted(upper.begin(), upper.end()));
  EXPECT_TRUE(std::is_sorted(lower.begin(), lower.end()));
  // Both lists are sorted the same way before comparing, so this last check is about contents
  // alone.
  std::sort(rows.begin(), rows.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows, expected);
}

TEST_F(GroupingTest, AveragesOfDatesAndTimesThatA32BitSumWouldWrap) {
  MakeTable("w",
            {FieldDef("Id", dtInteger), FieldDef("G", dtInteger), FieldDef("T", dtTime),
             FieldDef("D", dtDate), FieldDef("S", dtSmallInt), FieldDef("F", dtFloat)},
            Index("", {1}, /*Unique=*/true), {});
  AppendRows("w", 3000, [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
    // Fifty times noon is 50 * 43,200,000 = 2,160,000,000, just above the 32-bit limit of
    // 2,147,483,647; forty-nine would still fit.
    const std::int32_t group = N <= 50 ? 1 : 2;
    const std::int32_t noon = 12 * 3'600'000;
    const std::int32_t date = 700'000 + N % 2;
    const std::int16_t small = 30000;
    const double tenth = 0.1;
    Cursor.PutField(1, Record, &N);
    Cursor.PutField(2, Record, &group);
    // The second group gets no time at all, so its average must come out as NULL.
    if (group == 1) Cursor.PutField(3, Record, &noon);
    Cursor.PutField(4, Record, &date);
    Cursor.PutField(5, Record, &small);
    // 0.1 has no exact binary form, so the sum of squares and the squared sum need not cancel
    // exactly. The deviation must still read 0.
    if (N <= 3) Cursor.PutField(6, Record, &tenth);
  });
  // 50 times noon, about 3,000 dates and smallints: the averages as the
  // values are; three times 0.1 deviates by 0.
  TMORVATCursor& result = *Execute("SELECT G, AVG(T), AVG(D), AVG(S), STDDEV(F) FROM w GROUP BY G");
  std::vector<std::uint8_t> record(static_cast<std::size_t>(result.RecordSize()));
  result.SetToBegin();
  ASSERT_EQ(result.GetNextRecord(record.data()), 0);
  std::int32_t time = 0;
  bool blank = true;
  result.GetField(2, record.data(), &time, blank);
  EXPECT_EQ(time, 12 * 3'600'000);
  // Half of the dates are one day later, so the average of 700,000.5 is cut to 700,000.
  EXPECT_EQ(ValueText(result, 3, record.data()), DateToEngineStr(700'000));
  EXPECT_EQ(ValueText(result, 4, record.data()), "30000");
  EXPECT_EQ(ValueText(result, 5, record.data()), "0");
  ASSERT_EQ(result.GetNextRecord(record.data()), 0);
  // The second group's 2950 smallints add up to 88,500,000, far beyond 16 bits, and their average
  // is checked below as well.
  result.GetField(2, record.data(), &time, blank);
  EXPECT_TRUE(blank);
  EXPECT_EQ(ValueText(result, 4, record.data()), "30000");
}

// An aggregate of a constant reads the constant where it stands; the same
// constant behind an operator is evaluated for every row. Both give the
// same rows: NULL keys, no rows, one group, filters, every aggregate.
TEST_F(GroupedTableTest, AggregatesOfAConstantAsOfTheSameValueEvaluated) {
  MakeTable("n", {FieldDef("Id", dtInteger), FieldDef("K", dtString, 6)},
            Index("", {1}, /*Unique=*/true),
            {{1, "b"}, {2, NullValue}, {3, "a"}, {4, "b"}, {5, NullValue}, {6, "b"}});
  // A pair with the same value in two forms. The neutral operand changes how the argument is
  // worked out, not what it is worth.
  struct TCase {
    const char* Constant;
    const char* Evaluated;
  };
  const TCase aggregates[] = {
      {"SUM(1)", "SUM(1 + 0)"},           {"COUNT(1)", "COUNT(1 + 0)"},
      {"AVG(2)", "AVG(2 + 0)"},           {"SUM(2.5)", "SUM(2.5 + 0)"},
      {"STDDEV(3.5)", "STDDEV(3.5 + 0)"}, {"MIN('k')", "MIN('k' + '')"},
      {"MAX(7)", "MAX(7 + 0)"},           {"RUNSUM(1)", "RUNSUM(1 + 0)"},
      {"SUM(NULL)", "SUM(NULL + 0)"},
  };
  // The braces mark where the aggregate goes, once in each shape. Id > 6 matches no row of n,
  // whose highest Id is 6, so the empty case is covered both with and without GROUP BY.
  const char* shapes[] = {
      "SELECT K, {} Antal FROM n GROUP BY 1 ORDER BY 1",
      "SELECT K, {} Antal FROM n GROUP BY 1",
      "SELECT K, {} Antal FROM n WHERE K = 'b' GROUP BY 1 ORDER BY 1",
      "SELECT K, {} Antal FROM n WHERE Id > 6 GROUP BY 1 ORDER BY 1",
      "SELECT K, {} Antal FROM n WHERE K IS NULL GROUP BY 1",
      "SELECT {} FROM n",
      "SELECT {} FROM n WHERE Id > 6",
      "SELECT A, {} Antal FROM t GROUP BY A ORDER BY 2 DESC, 1",
      "SELECT C, {}, COUNT(*) FROM t WHERE B IS NOT NULL GROUP BY C HAVING COUNT(*) > 0",
  };
  // Shape is taken by value, so the replacement works on a copy and the shape can be used again
  // for the next aggregate.
  const auto fill = [](std::string Shape, const char* Aggregate) {
    return Shape.replace(Shape.find("{}"), 2, Aggregate);
  };
  // Nine aggregates in nine shapes give 81 pairs. Comparing pairs shows only that both forms
  // agree, which is why fixed results follow.
  for (const TCase& aggregate : aggregates)
    for (const char* shape : shapes)
      EXPECT_EQ(Select(fill(shape, aggregate.Constant)), Select(fill(shape, aggregate.Evaluated)))
          << fill(shape, aggregate.Constant);
  // The values themselves, by hand.
  EXPECT_EQ(Select("SELECT K, SUM(1) Antal FROM n GROUP BY 1 ORDER BY 1"),
            (TRows{"NULL | 2", "a | 1", "b | 3"}));
  EXPECT_EQ(Select("SELECT K, SUM(1) Antal FROM n WHERE Id > 6 GROUP BY 1 ORDER BY 1"), TRows{});
  EXPECT_EQ(Select("SELECT MIN('k'), AVG(2), COUNT(1) FROM n WHERE Id > 6"),
            (TRows{"NULL | NULL | 0"}));
}

TEST_F(GroupedTableTest, ASecondRunAnAbortAndTheFilesOfAGroupedResult) {
  const char* sql = "SELECT A, COUNT(*), LIST(C) FROM t GROUP BY A";
  const TRows rows = Select(sql);
  // LIST joins the texts with commas and keeps repeats, so the second group reads "x,x".
  EXPECT_EQ(rows, (TRows{"1 | 2 | x,y", "2 | 2 | x,x"}));
  TMORVATCursor* again = nullptr;
  std::string plan;
  // Runs the statement again without preparing it anew. Groups left over from the first run would
  // double the counts.
  Statement->ExecuteStatement(again, {}, {}, false, plan);
  EXPECT_EQ(ResultRows(*again), rows);

  // An abort at the second of four rows keeps the group of the first.
  Session->SetProgress(25);
  // With steps of 25 percent, each of the four rows is one step: the first reports 25 and goes on,
  // the second reports 50 and stops.
  Statement->OnAbortProgress = [](std::uint8_t Percent, bool& Abort) { Abort = Percent >= 50; };
  Statement->ExecuteStatement(again, {}, {}, false, plan);
  EXPECT_EQ(ResultRows(*again), (TRows{"1 | 1 | x"}));
  EXPECT_FALSE(Query().ExecuteQuery(again));
  // The callback is taken off again so that it cannot act on later work of this statement.
  Statement->OnAbortProgress = nullptr;
  // The result lives in memory files as long as the statement holds it and does not appear on
  // disk. Reset must then release those files as well.
  EXPECT_FALSE(PrivateMemoryFiles().empty());
  EXPECT_EQ(PrivateFiles(), std::vector<std::string>{});
  Statement->Reset();
  EXPECT_EQ(PrivateFiles(), std::vector<std::string>{});
  EXPECT_EQ(PrivateMemoryFiles(), std::vector<std::string>{});

  // A failure while the groups fill leaves no file behind either.
  Statement = std::make_unique<TMORVATStatementManager>(*Database);
  Statement->PrepareStatement("SELECT A, SUM(B) FROM t GROUP BY A");
  // The exception leaves from inside the callback, while the result table exists but is not
  // finished.
  Statement->OnAbortProgress = [](std::uint8_t, bool&) { throw std::runtime_error("stop"); };
  EXPECT_THROW(Statement->ExecuteStatement(again, {}, {}, false, plan), std::runtime_error);
  // The statement is destroyed before the files are looked at, so whatever it still held must be
  // gone by then.
  Statement.reset();
  EXPECT_EQ(PrivateFiles(), std::vector<std::string>{});
  EXPECT_EQ(PrivateMemoryFiles(), std::vector<std::string>{});
}

TEST_F(GroupedTableTest, AFailedMergeLeavesNoMergeIndexAndFloatSumsThatOverflowRaise) {
  MakeTable("big", {FieldDef("Id", dtInteger), FieldDef("F", dtFloat)},
            Index("", {1}, /*Unique=*/true), {{1, 1e300}, {2, 1e300}, {3, 1e30}});
  // Preparing succeeds although A is an integer and F a float; the mismatch is raised only when
  // the statement runs.
  Statement->PrepareStatement("SELECT A FROM t UNION SELECT F FROM big");
  TMORVATCursor* result = nullptr;
  std::string plan;
  EXPECT_EQ(SqlErrorOf([&] { Statement->ExecuteStatement(result, {}, {}, false, plan); }),
            (TSqlError{ErrSQLExecution,
                       "Internal error: type mismatch between columns in UNION, INTERSECT, or "
                       "EXCEPT operation",
                       0,
                       0,
                       {}}));
  // The result cursor is still there after the failure, so its indexes can be examined. The
  // temporary one must be gone and the cursor back on the primary index.
  TMORVATCursor& merged = *Statement->ResultCursor();
  for (std::int32_t pos = 1; pos <= merged.IndexCount(); ++pos)
    EXPECT_NE(merged.GetIndexDefinition(static_cast<std::uint8_t>(pos)).IndexName.Str(), "Merge");
  EXPECT_EQ(merged.IndexPos(), PrimaryIndexPos);

  // SUM and STDDEV beyond the float range raise as the evaluator does.
  for (const char* sql : {"SELECT SUM(F * 1e8) FROM big", "SELECT STDDEV(F) FROM big"}) {
    // Each product is 1e308 and still fits a double; only adding the second one passes the limit
    // of about 1.8e308. For STDDEV the square of 1e300 is already too large.
    Statement->PrepareStatement(sql);
    EXPECT_THROW(Statement->ExecuteStatement(result, {}, {}, false, plan), rtl::EOverflow) << sql;
  }
}

TEST_F(GroupingTest, MergedValuesTakeTheFirstQuerysColumns) {
  TMORVATFieldDefinition cents = FieldDef("B", dtBCD);
  cents.Decimals = 2;
  TMORVATFieldDefinition fine = FieldDef("B", dtBCD);
  fine.Decimals = 4;
  MakeTable("c", {FieldDef("Id", dtInteger), cents, FieldDef("Y", dtBytes, 2)},
            Index("", {1}, /*Unique=*/true), {});
  MakeTable("f", {FieldDef("Id", dtInteger), fine, FieldDef("Y", dtBytes, 6)},
            Index("", {1}, /*Unique=*/true), {});
  // Adds one row to either table. Bytes must be as long as the column, 2 or 6, because PutField
  // receives only a pointer.
  const auto fill = [&](std::string_view Table, std::int64_t Currency, std::uint8_t Scale,
                        std::vector<std::uint8_t> Bytes) {
    AppendRows(Table, 1, [&](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
      std::uint8_t value[BcdSize];
      CurrencyToBcd(Scale, value, Currency);
      Cursor.PutField(1, Record, &N);
      Cursor.PutField(2, Record, value);
      Cursor.PutField(3, Record, Bytes.data());
    });
  };
  fill("c", 12300, 2, {0xAB, 0xCD});
  fill("f", 12345, 4, {0xAB, 0xCD, 1, 2, 3, 4});
  // 1.2345 is cut to the column's two places, the bytes to its two: the
  // row equals the first query's.
  EXPECT_EQ(Select("SELECT B, Y FROM c UNION SELECT B, Y FROM f"), (TRows{"1.23 | ABCD"}));
  // Keeping both rows shows the second one as converted, which the query above cannot tell from a
  // row that was dropped.
  EXPECT_EQ(Select("SELECT B, Y FROM c UNION ALL SELECT B, Y FROM f"),
            (TRows{"1.23 | ABCD", "1.23 | ABCD"}));
}

TEST_F(GroupedTableTest, TwoProcessesSharingAPrivateDirectoryGetGroupedResultsOfTheirOwn) {
  // Both paths are copied so that the child can capture them by value and open a session of its
  // own on the same folders.
  const std::string directory = Dir();
  const std::string otherPrivate = PrivateDirectory;
  const auto resultTables = [&] {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(otherPrivate))
      if (entry.path().extension() == GetEngineManager().DataTempExtension()) ++count;
    return count;
  };
  // The child's return value is its exit code: 1 for wrong rows, 2 if the parent's signal does not
  // come. It holds its result open between the two signals, so both results exist at the same
  // time.
  ChildProcess child([directory, otherPrivate](ChildProcess& Self) {
    TMORVATSessionManager session(GetEngineManager());
    session.SetPrivateDirectory(otherPrivate);
    TMORVATDatabaseManager* database = session.OpenDatabase("Data", directory, false, false);
    auto statement = std::make_unique<TMORVATStatementManager>(*database);
    statement->PrepareStatement("SELECT C, COUNT(*) FROM t GROUP BY C");
    TMORVATCursor* result = nullptr;
    std::string plan;
    statement->ExecuteStatement(result, {}, {}, false, plan);
    if (ResultRows(*result) != TRows{"x | 3", "y | 1"}) return 1;
    Self.SignalParent();
    if (!Self.WaitForParent()) return 2;
    statement.reset();
    return 0;
  });
  // The parent runs its own query only once the child has a finished result.
  ASSERT_TRUE(child.WaitForChild());
  EXPECT_EQ(Select("SELECT A, SUM(B) FROM t GROUP BY A"), (TRows{"1 | 4", "2 | 2"}));
  // Each keeps its result in its own memory: the folder lists neither.
  EXPECT_EQ(resultTables(), 0u);
  // Sent after the folder has been counted, since the child drops its result as soon as it is
  // released.
  child.SignalChild();
  EXPECT_EQ(child.Join(), 0);
  Statement->Reset();
  EXPECT_EQ(PrivateFiles(), std::vector<std::string>{});
}

}  // namespace grouping_test
}  // namespace mtest
