#include "engine/cursor/record_condition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/filter_test_table.h"
#include "engine/expr/expr_test_nodes.h"

namespace morvat {
namespace {

using mtest::FieldDef;

// Werte: S smallint, I integer, W word, L largeint, F float, B boolean,
// D date, T time, Z timestamp, Name string(10), Betrag BCD, J integer.
class RecordConditionTest : public mtest::FilterTableTest {
 protected:
  TMORVATCursor& MakeWerte() {
    return MakeAndOpen(
        "Werte",
        {FieldDef("S", dtSmallInt), FieldDef("I", dtInteger), FieldDef("W", dtWord),
         FieldDef("L", dtLargeInt), FieldDef("F", dtFloat), FieldDef("B", dtBoolean),
         FieldDef("D", dtDate), FieldDef("T", dtTime), FieldDef("Z", dtTimestamp),
         FieldDef("Name", dtString, 10), FieldDef("Betrag", dtBCD), FieldDef("J", dtInteger)},
        {});
  }

  // Records whose fields are NULL now and then and otherwise take values
  // around the constants of the conditions: negative, zero, the limits of
  // the types, a float that is not a number.
  static void AddWerte(TMORVATCursor& Cursor, std::int32_t Count) {
    std::mt19937 random(5);
    const auto pick = [&](auto First, auto... Values) {
      const decltype(First) values[] = {First, Values...};
      return values[random() % (1 + sizeof...(Values))];
    };
    const auto put = [&](std::uint8_t* Record, std::int32_t Field, const auto& Value) {
      if (random() % 6 == 0)
        Cursor.PutField(Field, Record, nullptr);
      else
        Cursor.PutField(Field, Record, &Value);
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int32_t n = 0; n < Count; ++n) {
      AddRecord(Cursor, [&](std::uint8_t* Record) {
        put(Record, 1,
            pick(std::int16_t{-32768}, std::int16_t{-3}, std::int16_t{0}, std::int16_t{2},
                 std::int16_t{5}, std::int16_t{32767}));
        put(Record, 2, pick(-3, 0, 2, 3, 5, 40000, std::numeric_limits<std::int32_t>::min()));
        put(Record, 3, pick(std::uint16_t{0}, std::uint16_t{7}, std::uint16_t{65535}));
        put(Record, 4,
            pick(std::int64_t{-5}, std::int64_t{5}, std::int64_t{7},
                 std::numeric_limits<std::int64_t>::max()));
        put(Record, 5, pick(-2.5, -0.0, 0.0, 2.5, 3.0, 1e300, nan));
        put(Record, 6, pick(std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{0xFFFF}));
        // Days and milliseconds of 2024-01-15 12:30, and neighbours.
        put(Record, 7, pick(738899, 738900, 738901));
        put(Record, 8, pick(45000000, 45000001, 0));
        put(Record, 9, pick(63842905800000.0, 63842905800001.0, 0.0));
        put(Record, 12, pick(-3, 2, 3));
      });
    }
    DeleteRecord(Cursor, 4);
  }

  // Compiles the filter text as the cursor's filters prepare it.
  static bool Compiles(TMORVATCursor& Cursor, std::string_view Text,
                       TMORVATRecordCondition& Condition) {
    mtest::Tree tree(Prepare(Cursor, Text));
    return Condition.Compile(*tree.Get(), Cursor.Layout());
  }
};

TEST_F(RecordConditionTest, CompiledConditionsAnswerAsTheEvaluatorDoesForEveryRecord) {
  TMORVATCursor& cursor = MakeWerte();
  AddWerte(cursor, 120);
  const std::string_view texts[] = {
      // Whole numbers of every width, with constants and with each other.
      "S > 2", "S <= -3", "I = -3", "I <> 3", "I >= 40000", "W < 7", "W = 65535", "L > 5",
      "L = 9223372036854775807", "S = I", "I < W", "L >= S", "I = J", "J > I",
      // Constants compared the other way round, and constants that the
      // column's type cannot hold.
      "2 < I", "S = 40000", "I = 2.5", "I > 2.5",
      // Floats with floats and with whole numbers; NaN is unordered.
      "F > 2.5", "F = 0", "F <> 0", "F <= -2.5", "F >= I", "I < F", "F = F", "F <> F",
      // Booleans, dates, times and timestamps with their own kind.
      "B = TRUE", "B <> FALSE", "B = 1", "NOT (B = TRUE)", "D > CAST('2024-01-15' AS DATE)",
      "D = CAST('2024-01-15' AS DATE)", "T <= CAST('12:30:00' AS TIME)",
      "Z >= CAST('2024-01-15 12:30:00' AS TIMESTAMP)", "D = D",
      // NULL: equal only to NULL, never ordered.
      "I = NULL", "I <> NULL", "I >= NULL", "I <= NULL", "I > NULL", "F = NULL", "S = W",
      // AND, OR, NOT and constants as conditions.
      "I > 2 AND F < 3", "I > 2 OR S = 5", "NOT (I > 2) OR NOT (W = 7)",
      "(I > 2 OR L > 5) AND NOT (F > 2.5 AND B = TRUE)", "TRUE", "FALSE", "I > 2 AND TRUE",
      "FALSE OR W = 7"};
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
  for (const std::string_view text : texts) {
    SCOPED_TRACE(std::string(text));
    mtest::Tree tree(Prepare(cursor, text));
    TMORVATRecordCondition condition;
    ASSERT_TRUE(condition.Compile(*tree.Get(), cursor.Layout()));
    EXPECT_LE(condition.BytesRead(), cursor.RecordSize());
    std::int32_t held = 0;
    for (std::int32_t n = 1; n <= cursor.PhysicalRecordsUsed(); ++n) {
      cursor.ReadRecordIntoBuffer(n, record.data());
      const bool expected = Holds(cursor, *tree.Get(), record.data());
      EXPECT_EQ(condition.Holds(record.data()), expected) << "record " << n;
      held += expected ? 1 : 0;
    }
    // The records make every condition hold for some and fail for others,
    // but those that give one answer whatever the values.
    const std::set<std::string_view> constant = {"TRUE",    "FALSE",    "S = 40000",
                                                 "I = 2.5", "I > NULL", "D = D"};
    if (!constant.contains(text)) {
      EXPECT_GT(held, 0);
      EXPECT_LT(held, cursor.PhysicalRecordsUsed());
    }
  }
}

TEST_F(RecordConditionTest, OtherConditionsAreLeftToTheEvaluator) {
  TMORVATCursor& cursor = MakeWerte();
  const std::string_view texts[] = {
      "Name = 'Smith'",   "Name > 'B'",         "Name = 'Sm*'", "UPPER(Name) = 'SMITH'",
      "Name LIKE 'S%'",   "Betrag > 3",         "I IN (1, 2)",  "I BETWEEN 1 AND 3",
      "I + 1 > 3",        "ABS(I) = 3",         "D = Z",        "I > 2 AND Name = 'x'",
      "NOT (Betrag = 1)", "I = 2 OR I + 1 = 4",
  };
  for (const std::string_view text : texts) {
    SCOPED_TRACE(std::string(text));
    TMORVATRecordCondition condition;
    EXPECT_FALSE(Compiles(cursor, text, condition));
    EXPECT_FALSE(condition.Compiled());
    EXPECT_EQ(condition.BytesRead(), 0);
  }
  // A condition compiled before is forgotten by a failed compilation.
  TMORVATRecordCondition condition;
  ASSERT_TRUE(Compiles(cursor, "I > 2", condition));
  EXPECT_FALSE(Compiles(cursor, "Name = 'x'", condition));
  EXPECT_FALSE(condition.Compiled());
}

TEST_F(RecordConditionTest, BytesReadEndAtTheFurthestFieldCompared) {
  TMORVATCursor& cursor = MakeWerte();
  const auto end = [&](std::int32_t FieldNum) {
    const TMORVATFieldDefinition& field = cursor.GetPhysicalFieldDefinitionByNumber(FieldNum);
    return field.Offset + 1 + field.DataSize;
  };
  TMORVATRecordCondition condition;
  ASSERT_TRUE(Compiles(cursor, "I > 2", condition));
  EXPECT_EQ(condition.BytesRead(), end(2));
  ASSERT_TRUE(Compiles(cursor, "J = 1 OR S = 2", condition));
  EXPECT_EQ(condition.BytesRead(), end(12));
  ASSERT_TRUE(Compiles(cursor, "TRUE", condition));
  EXPECT_EQ(condition.BytesRead(), 0);
}

}  // namespace
}  // namespace morvat
