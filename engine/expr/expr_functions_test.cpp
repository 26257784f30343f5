/*
 * Checks what SQL functions give when their text is parsed and evaluated, mostly by comparing the
 * rendered result with a literal. Tests that need a data size, a raw double or an error parse a
 * tree themselves, evaluate it and look at its node. Text search and LASTAUTOINC get their data
 * through doubles of a cursor and a source table, attached as the data source of a column or of
 * the node itself. Custom functions are declared through one engine event and run through another,
 * whose handler copies its arguments for the tests to examine. The declaring event has to be set
 * before the engine is reset and initialized.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/field_definition.h"
#include "engine/expr/expr_eval_test_fixture.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/storage/sql_services.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/math_error.h"
#include "testing/engine/fake_clock.h"

namespace morvat {
namespace {

using mtest::Tree;

// Adds nothing to the evaluator fixture; it names the suite and is the base of the custom function
// fixture further down.
class ExprFunctionsTest : public mtest::EvaluatorTest {};

TEST_F(ExprFunctionsTest, StringFunctions) {
  // An empty text renders as NULL, so LEFT with 0 and REPLACE of the whole text both expect NULL.
  // A start below 1 counts as 1 without using up the count: FROM 0 FOR 2 is 'ab'. LEFT and RIGHT
  // differ beyond the length, the first giving the whole text and the second nothing. OCCURS goes
  // on after each match, so 'aa' is in 'aaaa' twice, not three times.
  ExpectCases({
      {"SUBSTRING('abcdef' FROM 3 FOR 2)", "'cd'"},
      {"SUBSTRING('abcdef' FROM 0 FOR 2)", "'ab'"},
      {"SUBSTRING('abcdef' FROM 3)", "'cdef'"},
      {"SUBSTRING('abcdef' FROM 9)", "NULL"},
      {"SUBSTRING('abcdef' FROM 2 FOR -1)", "NULL"},
      {"SUBSTRING('abcdef' FROM 2 FOR 2147483647)", "'bcdef'"},
      {"LEFT('abc', 5)", "'abc'"},
      {"LEFT('abc', 0)", "NULL"},
      {"LEFT('abc', -3)", "NULL"},
      {"RIGHT('abc', 5)", "NULL"},
      {"RIGHT('abc', 2)", "'bc'"},
      {"LENGTH(NS)", "0"},
      {"LENGTH(S)", "3"},
      {"POSITION('' IN 'abc')", "0"},
      {"POSITION('c' IN 'abcabc')", "3"},
      {"POSITION('a' IN NS)", "0"},
      {"OCCURS('aa' IN 'aaaa')", "2"},
      {"REPLACE('a' WITH 'a' IN 'banana')", "'banana'"},
      {"REPLACE('an' WITH '' IN 'banana')", "'ba'"},
      {"REPLACE('a' WITH 'xyz' IN 'banana')", "'bxyznxyznxyz'"},
      {"REPLACE('banana' WITH '' IN 'banana')", "NULL"},
      {"TRIM(BOTH ' ' FROM '   ')", "NULL"},
      {"TRIM(LEADING 'x' FROM 'xxaxx')", "'axx'"},
      {"TRIM(TRAILING 'x' FROM 'xxaxx')", "'xxa'"},
      {"ALLTRIM('  a b  ')", "'a b'"},
      {"UPPER(NS)", "NULL"},
      {"UPPER('ab\xE6')", "'AB\xC6'"},
      {"LOWER(S2 + 'XY')", "'abdxy'"},
      {"REPEAT('ab', 3)", "'ababab'"},
      {"REPEAT('ab', 0)", "NULL"},
      {"REPEAT('ab', -2)", "NULL"},
      {"CONCAT('ab', NS)", "'ab'"},
      {"CONCAT(S, S2)", "'abcabd'"},
  });
}

TEST_F(ExprFunctionsTest, TextResultsAreSizedFromWhatTheyHold) {
  // LEFT with the largest count still makes a result of the text's size.
  Tree left(Parse("LEFT(S, 2147483647)"));
  Evaluate(left.Get());
  EXPECT_EQ(Render(*left.Get()), "'abc'");
  // Three characters and the terminator, whatever count was asked for.
  EXPECT_EQ(left->DataSize(), 4);
  Tree right(Parse("RIGHT(S, 2147483647)"));
  Evaluate(right.Get());
  // RIGHT with a count above the length is empty, which leaves the terminator alone.
  EXPECT_EQ(right->DataSize(), 1);
  // A repetition beyond the largest value is the expression error, never a
  // short buffer or a wrapped size. (A constant count is the checker's.)
  for (const std::int32_t count : {2147483647, 1431655766, 5592406}) {
    // S has 3 characters, so the counts ask for 6442450941, 4294967298 and 16777218 characters.
    // The second becomes 2 when wrapped to 32 bits and would pass a check made after the
    // multiplication; the third fits in 32 bits and must fail for its size alone.
    SetInt("I", count);
    Tree repeat(Parse("REPEAT(S, I)"));
    EXPECT_EQ(mtest::RaisedCode([&] { Evaluate(repeat.Get()); }), ErrSQLParse) << count;
  }
  SetInt("I", 2147483647);
  // Nothing repeated is still nothing, so the count that raised an error with S is accepted here.
  EXPECT_EQ(Eval("REPEAT(NS, I)"), "NULL");
  Tree largest(Parse("REPEAT('abcd', 4194303)"));
  Evaluate(largest.Get());
  // 4 times 4194303 is 16777212 characters, and the terminator makes 16777213. The strlen check
  // then shows that the buffer is filled to its end and not merely sized.
  EXPECT_EQ(largest->DataSize(), 16777213);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(largest->Value())), 16777212u);
}

TEST_F(ExprFunctionsTest, TrimTakesItsCharacterFromAnyExpression) {
  // Size 2 is room for one character and the terminator.
  DefineColumn("C", dtString, 2);
  SetText("C", "x");
  EXPECT_EQ(Eval("TRIM(BOTH C FROM 'xxaxx')"), "'a'");
  EXPECT_EQ(Eval("TRIM(LEADING LOWER('X') FROM 'xxaxx')"), "'axx'");
  SetText("C", "a");
  // The text begins and ends with 'x', so trimming 'a' stops at once on both sides and leaves the
  // 'a' in the middle alone.
  EXPECT_EQ(Eval("TRIM(BOTH C FROM 'xxaxx')"), "'xxaxx'");
}

TEST_F(ExprFunctionsTest, ConditionalFunctions) {
  // IFNULL chooses between its last two arguments and does not return the first: IFNULL(5, 1, 2)
  // is 2, not 5. 65536 has its low 16 bits clear, so a condition narrowed to 16 bits would turn
  // false. A CASE without ELSE is NULL when no branch matches.
  ExpectCases({
      {"IFNULL(NULL, 1, 2)", "1"},
      {"IFNULL(5, 1, 2)", "2"},
      {"IF(I > 1, 'big', 'small')", "'big'"},
      {"IF(I > 10 THEN 'big' ELSE 'small')", "'small'"},
      {"COALESCE(NI, NI2)", "NULL"},
      {"COALESCE(NI, I, I2)", "5"},
      {"NULLIF(NI, NI2)", "NULL"},
      {"NULLIF(1, 2)", "1"},
      {"NULLIF(I, 5)", "NULL"},
      {"CASE WHEN 1 = 2 THEN 'a' END", "NULL"},
      {"CASE I WHEN 4 THEN 'four' WHEN 5 THEN 'five' ELSE 'other' END", "'five'"},
      {"CASE WHEN I > 9 THEN 1 WHEN I > 3 THEN 2 ELSE 3 END", "2"},
      // A condition is its whole value: 65536 is true.
      {"IF(65536, 'yes', 'no')", "'yes'"},
      {"CASE WHEN 65536 THEN 'yes' ELSE 'no' END", "'yes'"},
  });
  // Only the branch taken is evaluated.
  EXPECT_EQ(Eval("IF(I > 1, I, I2)"), "5");
  EXPECT_EQ(Reads.count("I2"), 0u);
  EXPECT_EQ(Eval("COALESCE(I, I2)"), "5");
  EXPECT_EQ(Eval("CASE WHEN I > 1 THEN I ELSE I2 END"), "5");
  EXPECT_EQ(Reads.count("I2"), 0u);
}

TEST_F(ExprFunctionsTest, NumericFunctions) {
  SetFloat("F", 2.345);
  // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. The lowest value of an integer
  // type has no positive partner in its width, and ABS returns it unchanged. MOD(IMIN, -1) needs
  // care because the plain C++ operation overflows. Arguments outside the domain of LOG, ACOS or
  // COT, and an EXP too large for a double, give NULL instead of an error.
  ExpectCases({
      {"ROUND(I)", "5"},
      {"ROUND(2.5)", "3"},
      {"ROUND(-2.5)", "-3"},
      // The nearest double to 2.345 lies above it.
      {"ROUND(2.345, 2)", "2.35"},
      {"ROUND(F TO 2)", "2.35"},
      {"TRUNCATE(2.567, 2)", "2.56"},
      {"TRUNC(-2.9)", "-2"},
      {"ROUND(B10 / B3, 1)", "3.30"},
      {"TRUNCATE(B10 / B3)", "3.00"},
      {"ABS(-3)", "3"},
      {"ABS(SI)", "-32768"},
      {"ABS(IMIN)", "-2147483648"},
      {"ABS(LMIN)", "-9223372036854775808"},
      {"ABS(W)", "65535"},
      {"ABS(-B10)", "10.00"},
      {"ABS(NI)", "NULL"},
      {"MOD(7, -2)", "1"},
      {"MOD(IMIN, -1)", "0"},
      {"LOG(0)", "NULL"},
      {"LOG(-1)", "NULL"},
      {"LOG10(1000)", "3"},
      {"ACOS(2)", "NULL"},
      {"ASIN(1)", "1.5707963267948966"},
      {"EXP(1000)", "NULL"},
      {"COT(0)", "NULL"},
      {"CEILING(2.1)", "3"},
      {"CEIL(-2.1)", "-2"},
      {"FLOOR(-2.1)", "-3"},
      {"CEILING(1e10 + 0.5)", "10000000001"},
      {"FLOOR(-1e18 - 0.5)", "-1000000000000000000"},
      {"SIGN(-0.5)", "-1"},
      {"SIGN(0)", "0"},
      {"SIGN(B10)", "1"},
      {"POWER(2, 10)", "1024"},
      {"POWER(NI, 2)", "NULL"},
      {"ATAN2(1, 0)", "1.5707963267948966"},
      {"DEGREES(PI())", "180"},
      {"RADIANS(180)", "3.141592653589793"},
      {"SQRT(16)", "4"},
  });
}

TEST_F(ExprFunctionsTest, FloatErrorsOutsideTheNullFunctionsRaise) {
  // These functions raise where LOG or ACOS would give NULL. 1e19 is above the largest 64-bit
  // integer, about 9.22e18, so CEILING and FLOOR have no whole number to return.
  for (const char* text : {"SQRT(-1)", "SIN(FMAX * 0 + FNAN)", "CEILING(1e19)", "FLOOR(-1e19)",
                           "CEILING(FNAN)", "MSECSFROMMSECS(1e30)"}) {
    // Parsing stays outside the EXPECT_THROW, so only an error from the evaluation satisfies it.
    Tree tree(Parse(text));
    EXPECT_THROW(Evaluate(tree.Get()), rtl::EInvalidOp) << text;
  }
  // 10 to the power 400 exceeds the largest double, about 1.8e308, and that is an overflow rather
  // than an invalid operation.
  Tree power(Parse("POWER(10, 400)"));
  EXPECT_THROW(Evaluate(power.Get()), rtl::EOverflow);
}

TEST_F(ExprFunctionsTest, DatesAndMilliseconds) {
  // 90061001 ms is one day, one hour, one minute, one second and one millisecond, so each function
  // must return its own part and not the total. 2021-01-03 is a Sunday: day 7 of a week that
  // starts on Monday, and still in week 53 of the year before. A date has hour 0, and a time has
  // year and week 0.
  ExpectCases({
      {"MSECSFROMMSECS(90061001)", "1"},
      {"SECSFROMMSECS(90061001)", "1"},
      {"MINSFROMMSECS(90061001)", "1"},
      {"HOURSFROMMSECS(90061001)", "1"},
      {"DAYSFROMMSECS(90061001)", "1"},
      {"YEARSFROMMSECS(90061001)", "0"},
      {"SECSFROMMSECS(-1000)", "-1"},
      {"YEARSFROMMSECS(NI)", "NULL"},
      {"EXTRACT(HOUR FROM D)", "0"},
      {"EXTRACT(YEAR FROM D)", "2024"},
      {"EXTRACT(MONTH FROM D)", "1"},
      {"EXTRACT(DAY FROM D)", "15"},
      {"EXTRACT(WEEK FROM '2021-01-03')", "53"},
      {"EXTRACT(DAYOFWEEK FROM '2021-01-03')", "7"},
      {"EXTRACT(DAYOFYEAR FROM '2024-12-31')", "366"},
      {"EXTRACT(HOUR FROM TS)", "12"},
      {"EXTRACT(WEEK FROM TS)", "3"},
      {"EXTRACT(MINUTE FROM T2)", "59"},
      {"EXTRACT(SECOND FROM T2)", "59"},
      {"EXTRACT(YEAR FROM T2)", "0"},
      {"EXTRACT(WEEK FROM T2)", "0"},
      {"EXTRACT(MSECOND FROM '10:00:00.250')", "250"},
      {"EXTRACT(DAY FROM ND)", "NULL"},
      {"CAST('12' AS INTEGER)", "12"},
      {"CAST('x' AS INTEGER)", "NULL"},
      {"CAST(I AS VARCHAR(10))", "'5'"},
      {"CAST(TS AS DATE)", "2024-01-15"},
  });
}

TEST_F(ExprFunctionsTest, CurrentDateAndTimeComeFromTheEngineClock) {
  auto clock = std::make_shared<mtest::TFakeClock>();
  clock->SetNow(rtl::EncodeDate(2024, 2, 29) + rtl::EncodeTime(13, 5, 7, 250));
  // The test keeps its own pointer to the clock, so a later Advance also moves the time the engine
  // sees.
  Engine().SetClock(clock);
  EXPECT_EQ(Eval("CURRENT_DATE"), "2024-02-29");
  EXPECT_EQ(Eval("CURRENT_TIME"), "13:05:07.250");
  EXPECT_EQ(Eval("CURRENT_TIMESTAMP"), "2024-02-29 13:05:07.250");
  // The step is in milliseconds: 1000 takes 07.250 to 08.250.
  clock->Advance(1000);
  EXPECT_EQ(Eval("CURRENT_TIME()"), "13:05:08.250");
  const std::string guid = Eval("CURRENT_GUID");
  // The outer quotes come from rendering a text. Inside them are braces around 36 uppercase
  // hexadecimal digits and hyphens, and a second evaluation must give another value.
  EXPECT_THAT(guid, ::testing::MatchesRegex("'\\{[0-9A-F-]{36}\\}'"));
  EXPECT_NE(Eval("CURRENT_GUID"), guid);
}

TEST_F(ExprFunctionsTest, RandDrawsFractionsAndWholeNumbersBelowItsRange) {
  // Sets drop repeated values, so their sizes count the different draws.
  std::set<double> fractions;
  std::set<double> wholes;
  for (int i = 0; i < 200; ++i) {
    Tree plain(Parse("RAND()"));
    Evaluate(plain.Get());
    // Read as the stored double, which keeps the bounds exact; RAND(10) is also a double, although
    // its value is whole.
    const double fraction = LoadLE<double>(plain->Value());
    EXPECT_GE(fraction, 0.0);
    EXPECT_LT(fraction, 1.0);
    fractions.insert(fraction);
    Tree ranged(Parse("RAND(10)"));
    Evaluate(ranged.Get());
    const double whole = LoadLE<double>(ranged->Value());
    EXPECT_EQ(whole, std::floor(whole));
    EXPECT_GE(whole, 0.0);
    EXPECT_LT(whole, 10.0);
    wholes.insert(whole);
  }
  // A few repeats are tolerated among 200 fractions, but a generator stuck on one value or a short
  // cycle fails.
  EXPECT_GT(fractions.size(), 190u);
  // All of 0 to 9 must turn up. With even draws, a given number is missed 200 times with a chance
  // of 0.9 to the power 200, below one in a billion.
  EXPECT_EQ(wholes.size(), 10u);
  EXPECT_EQ(Eval("RAND(0)"), "0");
  EXPECT_EQ(Eval("RAND(-5)"), "0");
  // A NULL range acts like no range and gives a fraction. std::stod throws on the text NULL, so
  // this line also requires a number.
  const double null = std::stod(Eval("RAND(NI)"));
  EXPECT_LT(null, 1.0);
}

TEST_F(ExprFunctionsTest, AggregatesAreTheirArgumentForOneRecord) {
  // Without a group to run over, a single value is its own sum, maximum and average, and LIST has
  // no second item to separate.
  ExpectCases({
      {"SUM(I)", "5"},
      {"MAX(S)", "'abc'"},
      {"AVG(NI)", "NULL"},
      {"LIST(S, ',')", "'abc'"},
  });
}

// ---- Database functions through doubles of the cursor and the source table

class FakeCursor : public TMORVATBaseObject, public TMORVATExprCursorServices {
 public:
  // Logs its arguments as "number name [words] [value]" before it answers, so a test can compare
  // the whole call with one string. The answer is a case-sensitive search for SearchWords as one
  // piece.
  bool TextSearch(std::uint16_t FieldNum, std::string_view FieldName, std::string_view SearchWords,
                  std::string_view Value) override {
    Calls.push_back(std::to_string(FieldNum) + " " + std::string(FieldName) + " [" +
                    std::string(SearchWords) + "] [" + std::string(Value) + "]");
    return Value.find(SearchWords) != std::string_view::npos;
  }
  // Moves on by one character after each match, so overlapping matches count: 'aa' in 'aaaa' gives
  // 3. It adds nothing to Calls.
  std::int32_t TextOccurs(std::uint16_t, std::string_view, std::string_view SearchWords,
                          std::string_view Value) override {
    std::int32_t count = 0;
    for (std::size_t p = Value.find(SearchWords); p != std::string_view::npos;
         p = Value.find(SearchWords, p + 1))
      ++count;
    return count;
  }
  // Differs from 0, the result expected when no cursor can be reached.
  std::int32_t LastAutoIncID() const override { return 41; }
  const std::string& TableName() const override { return Name; }

  // TableName returns a reference to this member, so it must live as long as the cursor does.
  std::string Name = "Orders";

  std::vector<std::string> Calls;
};

// Stands for a table of a query. The cursor is borrowed from the test, and a null one means that
// the table is not open.
class FakeSourceTable : public TMORVATSourceTableServices {
 public:
  TMORVATBaseObject* Cursor() const override { return OpenCursor; }
  std::string TableName() const override { return "Invoices"; }
  TMORVATBaseObject* OpenCursor = nullptr;
};

TEST_F(ExprFunctionsTest, TextSearchAsksTheColumnsCursor) {
  SetText("S", "red green blue");
  // No cursor behind the column: false and 0.
  EXPECT_EQ(Eval("TEXTSEARCH('green' IN S)"), "FALSE");
  EXPECT_EQ(Eval("TEXTOCCURS('e' IN S)"), "0");

  FakeCursor cursor;
  ColumnSource = &cursor;
  EXPECT_EQ(Eval("TEXTSEARCH('green' IN S)"), "TRUE");
  EXPECT_EQ(Eval("TEXTSEARCH('black' IN S)"), "FALSE");
  // One 'e' in red, two in green and one in blue.
  EXPECT_EQ(Eval("TEXTOCCURS('e' IN S)"), "4");
  // Three functions ran, but only the two TEXTSEARCH calls are logged.
  ASSERT_EQ(cursor.Calls.size(), 2u);
  EXPECT_EQ(cursor.Calls[0], "18 S [green] [red green blue]");

  // Through a source table of a query: its open cursor, or none.
  FakeSourceTable table;
  ColumnSource = &table;
  EXPECT_EQ(Eval("TEXTSEARCH('green' IN S)"), "FALSE");
  table.OpenCursor = &cursor;
  EXPECT_EQ(Eval("TEXTSEARCH('green' IN S)"), "TRUE");
}

TEST_F(ExprFunctionsTest, LastAutoIncReadsTheSourceTablesCursor) {
  // One tree is evaluated again and again while only its data source changes, so the result has to
  // follow the source at evaluation time and not at the parse.
  Tree tree(Parse("LASTAUTOINC('Invoices')"));
  Evaluate(tree.Get());
  EXPECT_EQ(Render(*tree.Get()), "0");  // no source table: outside a query
  FakeSourceTable table;
  tree->SetDataSource(&table);
  Evaluate(tree.Get());
  EXPECT_EQ(Render(*tree.Get()), "0");  // not open
  FakeCursor cursor;
  table.OpenCursor = &cursor;
  Evaluate(tree.Get());
  EXPECT_EQ(Render(*tree.Get()), "41");
  // A cursor as the node's data source is no source table.
  tree->SetDataSource(&cursor);
  Evaluate(tree.Get());
  // The cursor itself would answer 41, so 0 shows both that it was not asked and that the earlier
  // result was not kept.
  EXPECT_EQ(Render(*tree.Get()), "0");
}

// ---- Custom functions through the engine manager's event

struct TCustomCall {
  std::string Name;
  std::vector<TMORVATFieldDefinition> Definitions;
  // The argument record, cut after the value of the last argument.
  std::vector<std::uint8_t> Record;
  // One entry for each argument; a null pointer and an empty text both end up as an empty string.
  std::vector<std::string> Blobs;
  std::uint8_t ResultType = 0;
};

class ExprCustomFunctionTest : public ExprFunctionsTest {
 protected:
  void SetUp() override {
    ExprFunctionsTest::SetUp();
    // Declares Join3 and Fails. ParamDefinitions holds two entries for each parameter, the type
    // and a 0, so three parameters need six.
    Engine().OnGetCustomFunctions = [](auto& Definitions) {
      auto join = std::make_unique<TMORVATFunctionDefinition>();
      join->SetName("Join3");
      join->ResultType = dtString;
      join->ParamCount = 3;
      join->ParamDefinitions = {dtString, 0, dtInteger, 0, dtString, 0};
      Definitions.push_back(std::move(join));
      auto fail = std::make_unique<TMORVATFunctionDefinition>();
      fail->SetName("Fails");
      fail->ResultType = dtInteger;
      fail->ParamCount = 1;
      fail->ParamDefinitions = {dtInteger, 0};
      Definitions.push_back(std::move(fail));
    };
    // Restarts the engine with the declaring event already in place, so that the expressions of
    // the tests can name the two functions.
    Engine().Reset();
    Engine().Initialize("morvat.lck");
    Engine().OnCustomFunction = [this](const std::string& Name, std::uint16_t Count,
                                       TMORVATFieldDefinition* const* Definitions,
                                       const void* Record, const void* const* Blobs,
                                       std::uint8_t ResultType, std::uint8_t,
                                       std::int32_t& ResultSize, TMORVATMemoryPtr& Result) {
      TCustomCall call;
      call.Name = Name;
      call.ResultType = ResultType;
      std::size_t size = 0;
      for (std::uint16_t i = 0; i < Count; ++i) {
        call.Definitions.push_back(*Definitions[i]);
        // Overwritten on each pass, so the last argument decides. Offset, flag byte and data size
        // give the record's length, for example 12 + 1 + 4 = 17. This needs the arguments to lie
        // in ascending order.
        size = Definitions[i]->Offset + 1u + Definitions[i]->DataSize;
        const auto* blob = static_cast<const char*>(Blobs[i]);
        call.Blobs.push_back(blob != nullptr ? blob : "");
      }
      const auto* bytes = static_cast<const std::uint8_t*>(Record);
      call.Record.assign(bytes, bytes + size);
      // Stored before the throw below, so a test can still examine the arguments of a call that
      // failed.
      Calls.push_back(call);
      // The handler gets the name in capitals, although it was declared as "Fails".
      if (Name == "FAILS") throw std::runtime_error("handler failed");
      const std::string text = "result";
      // The block passes to Result. It holds six characters and no terminator, so ResultSize alone
      // tells where the text ends.
      Result.reset(std::malloc(text.size()));
      std::memcpy(Result.get(), text.data(), text.size());
      ResultSize = static_cast<std::int32_t>(text.size());
    };
  }

  std::vector<TCustomCall> Calls;
};

TEST_F(ExprCustomFunctionTest, ArgumentsReachTheHandlerAsARecordWithDefinitions) {
  SetText("S", "abc  ");
  EXPECT_EQ(Eval("Join3(S, I + 1, '   ')"), "'result'");
  ASSERT_EQ(Calls.size(), 1u);
  const TCustomCall& call = Calls[0];
  EXPECT_EQ(call.Name, "JOIN3");
  EXPECT_EQ(call.ResultType, dtString);
  ASSERT_EQ(call.Definitions.size(), 3u);
  // A column is named after its table (here its qualifier, none), itself and
  // its number; other arguments "Param_" and the number.
  EXPECT_EQ(call.Definitions[0].FieldName.Str(), "_S_1");
  EXPECT_EQ(call.Definitions[1].FieldName.Str(), "Param_2");
  EXPECT_EQ(call.Definitions[2].FieldName.Str(), "Param_3");
  EXPECT_EQ(call.Definitions[0].FieldNum, 1);
  EXPECT_EQ(call.Definitions[2].FieldNum, 3);
  EXPECT_EQ(call.Definitions[1].DataType, dtInteger);
  // Offsets: a flag byte before each value; the text column's value is its
  // text and terminator.
  EXPECT_EQ(call.Definitions[0].Offset, 0);
  // S was set to five characters, so it takes 1 flag byte and 6 bytes of value even though two
  // blanks are dropped. The integer takes 1 + 4 bytes, which puts the third argument at 12.
  EXPECT_EQ(call.Definitions[1].Offset, 7);
  EXPECT_EQ(call.Definitions[2].Offset, 12);
  // Trailing blanks are dropped from texts; blanks only are NULL.
  const std::vector<std::uint8_t> expected = {
      1, 'a', 'b', 'c', 0, 0, 0,  // S
      1, 6,   0,   0,   0,        // I + 1
      0, 0,   0,   0,   0,        // '   '
  };
  EXPECT_EQ(call.Record, expected);

  // The table of the node's data source names column arguments.
  FakeCursor cursor;
  // The empty prefix of "_S_1" above becomes the cursor's table name, "Orders".
  Tree tree(Parse("Join3(S, 1, 'x')"));
  tree->SetDataSource(&cursor);
  Evaluate(tree.Get());
  EXPECT_EQ(Calls.back().Definitions[0].FieldName.Str(), "Orders_S_1");
}

TEST_F(ExprCustomFunctionTest, LongTextsTravelBesideTheRecord) {
  const std::string text(600, 'x');
  DefineColumn("LONG", dtString, 601);
  SetText("LONG", text + "   ");
  // 600 letters, 3 blanks and the terminator make 604, more than the 601 bytes the column was
  // defined with.
  Column("LONG").SetDataSize(604);
  EXPECT_EQ(Eval("Join3(LONG, 1, 'y')"), "'result'");
  const TCustomCall& call = Calls.back();
  EXPECT_EQ(call.Definitions[0].DataType, dtBlob);
  EXPECT_EQ(call.Definitions[0].SubType, sbMemo);
  // The record keeps 8 bytes for such an argument, the first four of them the length, while the
  // text itself comes through Blobs.
  EXPECT_EQ(call.Definitions[0].DataSize, 8);
  EXPECT_EQ(call.Blobs[0], text);
  EXPECT_EQ(LoadLE<std::int32_t>(call.Record.data() + 1), 601);  // length with the terminator
  EXPECT_EQ(call.Record[0], 1);
  // The short 'y' stays in the record and has no text beside it.
  EXPECT_EQ(call.Blobs[2], "");
}

TEST_F(ExprCustomFunctionTest, AFailingHandlerFailsTheEvaluationAMissingOneGivesNull) {
  // The handler's own message, as the execution error: its failure is no
  // value of the function.
  try {
    Eval("Fails(I)");
    // Without this line a call that raises nothing would pass the test.
    ADD_FAILURE() << "no error";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), ErrSQLExecution);
    EXPECT_EQ(E.ErrorMessage(), "handler failed");
  }
  ASSERT_EQ(Calls.size(), 1u);
  // The flag byte 1 for a value present, then I, which is 5, as four little-endian bytes.
  EXPECT_EQ(Calls[0].Record, (std::vector<std::uint8_t>{1, 5, 0, 0, 0}));
  // An engine error passes unchanged.
  Engine().OnCustomFunction = [](const std::string&, std::uint16_t, TMORVATFieldDefinition* const*,
                                 const void*, const void* const*, std::uint8_t, std::uint8_t,
                                 std::int32_t&, TMORVATMemoryPtr&) {
    throw EMORVATEngineError(ErrOutOfMemory, "", {}, 0, 0);
  };
  try {
    Eval("Fails(I)");
    ADD_FAILURE() << "no error";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), ErrOutOfMemory);
  }
  // With no handler at all the function is NULL and raises no error, unlike a handler that fails.
  Engine().OnCustomFunction = nullptr;
  EXPECT_EQ(Eval("Join3(S, 1, 'x')"), "NULL");
  // A declaration gone since the parse: NULL.
  Tree tree(Parse("Join3(S, 1, 'x')"));
  // The tree has to be parsed before this restart, because the case is a call that outlives the
  // declaration of its function.
  Engine().OnGetCustomFunctions = nullptr;
  Engine().Reset();
  Engine().Initialize("morvat.lck");
  Evaluate(tree.Get());
  EXPECT_EQ(Render(*tree.Get()), "NULL");
}

}  // namespace
}  // namespace morvat
