/*
 * Runs the expression parser over short texts and compares the resulting node trees, or the raised
 * errors, with expected values. The path is the same nearly everywhere: set the text, load the
 * first token, call a parse level, hold the returned tree in an owner that frees it, then render
 * it with Shape or walk its nodes. Fixtures differ in who owns the parser: a plain filter setup, a
 * test statement that records sub-queries and parameters, and a setup that passes the parsed tree
 * on to the verifier. Errors travel as engine exceptions, which FailureOf turns into comparable
 * values. One parser serves many texts in a row, so the tables also show that a failed or finished
 * parse does not disturb the next.
 */
#include "engine/expr/expr_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/byte_order.h"
#include "engine/base/error_codes.h"
#include "engine/expr/expr_test_nodes.h"
#include "engine/expr/expr_test_sql.h"
#include "engine/expr/expr_verifier.h"
#include "engine/storage/test_engine.h"

namespace morvat {
namespace {

using mtest::Tree;

// The default of ExprParserTest::Parse. With each of these features switched on, a refusal in the
// error table comes from the syntax and not from an absent option.
constexpr TMORVATParseOptions AllOptions{pmAllowAggregates,    pmAllowAllFields,
                                         pmAllowExtPredicates, pmAllowParameters,
                                         pmAllowSubSelects,    pmAllowTableQualifier};
// Extended predicates alone, which is why "t.x = 1" stops at the "." and "x = ?" at the "?" under
// it.
constexpr TMORVATParseOptions FilterOptions{pmAllowExtPredicates};
// Turns off even LIKE, BETWEEN, IN and IS NULL, while plain comparisons such as "x = 1" still
// parse.
constexpr TMORVATParseOptions NoOptions{};

// A tree as text: binary nodes as (left literal right), unary ones as
// (literal operand), extended and function nodes as literal[arguments],
// columns as alias.name, a sub-select as {its text}, parameters as ?, a NULL
// without a literal as NULL, other constants as their literal.
std::string Shape(const TMORVATExprToken* Node) {
  // An absent child prints as text, so a wrongly built tree shows up as a shape mismatch and not
  // as a crash of the test.
  if (Node == nullptr) return "nil";
  switch (Node->TokenType()) {
    case etUNARY: {
      // The literal of a sign node spans its operand as well, "-Qty" for example, so just its
      // first character is taken: "-5" gives "(- 5)". NOT is printed in upper case however it was
      // written.
      const std::string sign =
          Node->TokenOperator() == eoNOT ? "NOT" : Node->TokenLiteral().substr(0, 1);
      return "(" + sign + " " + Shape(Node->LeftExpToken()) + ")";
    }
    case etBINARY:
      // The literal keeps the spelling of the text, so "a and b" stays in lower case. IS NULL is
      // an operator with a NULL constant on its right, hence shapes such as "(a IS NULL NULL)".
      return "(" + Shape(Node->LeftExpToken()) + " " + Node->TokenLiteral() + " " +
             Shape(Node->RightExpToken()) + ")";
    case etEXTBINARY:
    case etFUNC: {
      std::string text = Node->TokenLiteral() + "[";
      // Arguments print in index order with a comma before all but the first. A node without
      // arguments gives "PI[]".
      for (std::int32_t i = 0; i < Node->ArgumentCount(); ++i)
        text += (i > 0 ? "," : "") + Shape(Node->GetArgumentExpToken(i));
      return text + "]";
    }
    case etFIELD:
      // A column node without a field name is how a sub-select appears in a tree. This test has to
      // precede the next line, which would print an empty name.
      if (Node->FieldName().empty()) return "{" + Node->TokenLiteral() + "}";
      return (Node->SourceAlias().empty() ? "" : Node->SourceAlias() + ".") + Node->FieldName();
    case etCONST:
      // Tested before NULL, because a parameter without a bound value also reports IsNull, as
      // ParametersTakeTheTypeTheyMeet shows.
      if (Node->IsParameter()) return "?";
      // The empty string '' is NULL too, but it has a literal and so prints as ''.
      if (Node->IsNull() && Node->TokenLiteral().empty()) return "NULL";
      return Node->TokenLiteral();
    // A node kind that Shape does not know yields a text no expected shape contains, so the
    // comparison fails.
    default:
      return "?kind";
  }
}

// Counts the nodes on the longest path down, through operands and arguments alike: nothing is 0, a
// lone column 1, "a + b" 2. The recursion goes as deep as the tree itself.
std::int32_t Depth(const TMORVATExprToken* Node) {
  if (Node == nullptr) return 0;
  std::int32_t depth = std::max(Depth(Node->LeftExpToken()), Depth(Node->RightExpToken()));
  for (std::int32_t i = 0; i < Node->ArgumentCount(); ++i)
    depth = std::max(depth, Depth(Node->GetArgumentExpToken(i)));
  return depth + 1;
}

// An error reduced to what the tests compare. The default value stands for "nothing was raised",
// so comparing with Failure{} asserts success. The defaulted equality covers the message and both
// position fields.
struct Failure {
  std::string message;
  // Zero means no position. Positions given by the parser start at 1, even for an empty text.
  std::int32_t line = 0;
  std::int32_t column = 0;
  friend bool operator==(const Failure&, const Failure&) = default;
  // GoogleTest picks this operator up when a comparison fails and prints the message and position
  // with it.
  friend std::ostream& operator<<(std::ostream& Out, const Failure& F) {
    return Out << "\"" << F.message << "\" at " << F.line << ":" << F.column;
  }
};

// The failure of Action, or an empty one when it raises nothing.
template <class TAction>
Failure FailureOf(TAction Action, TMORVATErrorCode ExpectedCode) {
  try {
    Action();
  } catch (const EMORVATEngineError& E) {
    // A non-fatal check: a wrong code marks the test as failed, yet the message and position are
    // still returned and compared. Exceptions of other types are not caught here and end the test.
    EXPECT_EQ(E.ErrorCode(), ExpectedCode);
    return {E.ErrorMessage(), E.ErrorLine(), E.ErrorColumn()};
  }
  // Reached when Action returned normally. A test that expects an error then fails on the
  // comparison with this empty value.
  return {};
}

// A filter parser, as a cursor sets it up.
class ExprParserTest : public mtest::EngineTest {
 protected:
  // The context set here ends up as the tail of each message, "Missing ) in filter expression" for
  // instance, and the code is what FailureOf below expects. Changing either breaks the expected
  // texts throughout.
  void SetUp() override {
    EngineTest::SetUp();
    Parser.SetErrorCode(ErrFilterError);
    Parser.SetErrorContext("filter expression");
  }

  // The parse levels begin at the current token, so NextToken must load the first one before the
  // call. The complete parse also refuses text left over after the expression. The caller owns the
  // returned tree and normally hands it to a Tree at once.
  TMORVATExprToken* Parse(std::string_view Text, TMORVATParseOptions Options = AllOptions) {
    Parser.SetExpression(Text);
    Parser.NextToken();
    return Parser.ParseCompleteExpression(Options);
  }
  std::string ShapeOf(std::string_view Text, TMORVATParseOptions Options = AllOptions) {
    Tree tree(Parse(Text, Options));
    return Shape(tree.Get());
  }
  // Hides the free function of the same name, which is why the tests qualify that one with
  // morvat::. The Tree inside the lambda frees the nodes if the text parses after all.
  Failure FailureOf(std::string_view Text, TMORVATParseOptions Options = AllOptions) {
    return morvat::FailureOf([&] { Tree tree(Parse(Text, Options)); }, ErrFilterError);
  }

  // Built with a null owner, so no statement stands behind it to create queries or list
  // parameters. NeedsTheOptionAStatementAndAQuery shows what such a parser still accepts.
  TMORVATExprParser Parser{nullptr};
};

// ---- Precedence and operators

TEST_F(ExprParserTest, PrecedenceAndNodes) {
  // The shape covers the whole tree; type, op and dataType describe its root alone.
  struct Case {
    std::string text;
    std::string shape;
    TMORVATExprTokenType type;
    TMORVATExprOperator op;
    // What the parser itself assigns before any column is resolved. Logical and comparison nodes
    // are dtBoolean; in these rows arithmetic takes the type of its left operand, so "2.5 * a" is
    // dtFloat and "a + b * c - d" stays dtUnknown.
    TMORVATDataType dataType;
  };
  // Grouping is read from the brackets: NOT binds looser than "=" but tighter than AND, and equal
  // levels group to the left. In "a BETWEEN 1 AND 2 AND b" the first AND belongs to BETWEEN and
  // the second joins b. Split or swapped operators are normalised, so "> <" and "><" both become
  // "<>", whereas keyword predicates keep their inner blanks as written.
  const Case cases[] = {
      {"a OR b AND c", "(a OR (b AND c))", etBINARY, eoOR, dtBoolean},
      {"a and b or c AND d", "((a and b) or (c AND d))", etBINARY, eoOR, dtBoolean},
      {"a OR b OR c", "((a OR b) OR c)", etBINARY, eoOR, dtBoolean},
      {"NOT a = 1 AND b", "((NOT (a = 1)) AND b)", etBINARY, eoAND, dtBoolean},
      {"NOT a", "(NOT a)", etUNARY, eoNOT, dtBoolean},
      {"a + b * c - d", "((a + (b * c)) - d)", etBINARY, eoSUB, dtUnknown},
      {"'x' || b + c", "(('x' || b) + c)", etBINARY, eoADD, dtString},
      {"'x' | | b", "('x' || b)", etBINARY, eoADD, dtString},
      {"2 MOD b / c", "((2 MOD b) / c)", etBINARY, eoDIV, dtInteger},
      {"2.5 * a", "(2.5 * a)", etBINARY, eoMUL, dtFloat},
      {"a mod 2", "(a mod 2)", etBINARY, eoMOD, dtUnknown},
      {"-5 * +b", "((- 5) * (+ b))", etBINARY, eoMUL, dtInteger},
      {"-5", "(- 5)", etUNARY, eoMINUS, dtInteger},
      {"+a", "(+ a)", etUNARY, eoPLUS, dtUnknown},
      {"(a + b) * c", "((a + b) * c)", etBINARY, eoMUL, dtUnknown},
      {"a + b = c * d", "((a + b) = (c * d))", etBINARY, eoEQ, dtBoolean},
      {"Qty >< 5", "(Qty <> 5)", etBINARY, eoNE, dtBoolean},
      {"Qty > < 5", "(Qty <> 5)", etBINARY, eoNE, dtBoolean},
      {"Qty <> 5", "(Qty <> 5)", etBINARY, eoNE, dtBoolean},
      {"Qty < > 5", "(Qty <> 5)", etBINARY, eoNE, dtBoolean},
      {"Qty <= 5", "(Qty <= 5)", etBINARY, eoLE, dtBoolean},
      {"Qty < = 5", "(Qty <= 5)", etBINARY, eoLE, dtBoolean},
      {"Qty >= 5", "(Qty >= 5)", etBINARY, eoGE, dtBoolean},
      {"Qty < 5", "(Qty < 5)", etBINARY, eoLT, dtBoolean},
      {"Qty > -5", "(Qty > (- 5))", etBINARY, eoGT, dtBoolean},
      {"a BETWEEN 1 AND 2 AND b", "(BETWEEN[a,1,2] AND b)", etBINARY, eoAND, dtBoolean},
      {"a BETWEEN 1 AND 2", "BETWEEN[a,1,2]", etEXTBINARY, eoBETWEEN, dtBoolean},
      {"a NOT  between 1 AND 2", "NOT  between[a,1,2]", etEXTBINARY, eoNOTBETWEEN, dtBoolean},
      {"a LIKE 'x%'", "LIKE[a,'x%']", etEXTBINARY, eoLIKE, dtBoolean},
      {"a NOT LIKE 'x!%' ESCAPE '!'", "NOT LIKE[a,'x!%','!']", etEXTBINARY, eoNOTLIKE, dtBoolean},
      {"a IN (1, 2 + 3)", "IN[a,1,(2 + 3)]", etEXTBINARY, eoIN, dtBoolean},
      {"a NOT IN ('x')", "NOT IN[a,'x']", etEXTBINARY, eoNOTIN, dtBoolean},
      {"a IS NULL", "(a IS NULL NULL)", etBINARY, eoEQ, dtBoolean},
      {"a is  not null", "(a is  not null NULL)", etBINARY, eoNE, dtBoolean},
      {"NOT a IS NULL", "(NOT (a IS NULL NULL))", etUNARY, eoNOT, dtBoolean},
      {"a + 1 IN (2)", "IN[(a + 1),2]", etEXTBINARY, eoIN, dtBoolean},
  };
  for (const Case& c : cases) {
    // Adds the text of the row to any failure message below it, as the line number alone would not
    // tell which row failed.
    SCOPED_TRACE(c.text);
    Tree tree(Parse(c.text));
    EXPECT_EQ(Shape(tree.Get()), c.shape);
    EXPECT_EQ(tree->TokenType(), c.type);
    EXPECT_EQ(tree->TokenOperator(), c.op);
    EXPECT_EQ(tree->DataType(), c.dataType);
  }
}

// Lines and columns count from 1. In the first line Name takes columns 1 to 4, "=" is at 6, the
// ten characters of the quoted text begin at 8, and AND follows at 19. The bracket at 2:10 makes
// no node, so x is found at 2:11.
TEST_F(ExprParserTest, NodesCarryTheirTextAndPosition) {
  Parser.SetObjectContext(&Parser);  // any object: every node names it
  Tree tree(Parse("Name = 'O''Brien' AND\n  -Qty > (x)"));
  const TMORVATExprToken* name = tree->LeftExpToken()->LeftExpToken();
  const TMORVATExprToken* quoted = tree->LeftExpToken()->RightExpToken();
  const TMORVATExprToken* minus = tree->RightExpToken()->LeftExpToken();
  struct Expect {
    const TMORVATExprToken* node;
    std::string literal;
    std::int32_t line, column;
  };
  // A binary node is placed at its operator and a sign node at its sign, not at the start of the
  // left operand: the root is at AND, 1:19.
  for (const Expect& e :
       {Expect{tree.Get(), "AND", 1, 19}, Expect{name, "Name", 1, 1},
        Expect{tree->LeftExpToken(), "=", 1, 6}, Expect{quoted, "'O''Brien'", 1, 8},
        Expect{minus, "-Qty", 2, 3}, Expect{minus->LeftExpToken(), "Qty", 2, 4},
        Expect{tree->RightExpToken()->RightExpToken(), "x", 2, 11}}) {
    SCOPED_TRACE(e.literal);
    EXPECT_EQ(e.node->TokenLiteral(), e.literal);
    EXPECT_EQ(e.node->Line(), e.line);
    EXPECT_EQ(e.node->Column(), e.column);
    EXPECT_EQ(e.node->SourceObject(), &Parser);
  }
  // The literal keeps the doubled quote of the text while the value holds the decoded characters,
  // closed by a zero byte.
  EXPECT_STREQ(reinterpret_cast<const char*>(quoted->Value()), "O'Brien");
}

// ---- Constants

std::vector<std::uint8_t> Bytes(std::int32_t Value) {
  // The overload chosen by the argument's type decides the width, so a plain int gives the 4 bytes
  // of a dtInteger. Little-endian order matches how constants store their value.
  std::vector<std::uint8_t> bytes(4);
  StoreLE<std::int32_t>(bytes.data(), Value);
  return bytes;
}
std::vector<std::uint8_t> Bytes(std::int64_t Value) {
  // A dtLargeInt has 8 bytes, so the rows spell std::int64_t out to select this overload.
  std::vector<std::uint8_t> bytes(8);
  StoreLE<std::int64_t>(bytes.data(), Value);
  return bytes;
}
std::vector<std::uint8_t> Bytes(double Value) {
  // Compares floats by their bits, which demands the exact double the compiler makes of the same
  // digits.
  std::vector<std::uint8_t> bytes(8);
  StoreLE<double>(bytes.data(), Value);
  return bytes;
}
std::vector<std::uint8_t> Bytes(std::string_view Text) {
  // Copies the whole view, embedded zeros included. The rows therefore pass an explicit length
  // such as ("A\0", 2), since a view built from a bare C string would stop at the first zero.
  return std::vector<std::uint8_t>(Text.begin(), Text.end());
}

// A whole number takes the narrowest type that holds it: 2147483647 is dtInteger, one more is
// dtLargeInt, and one past 9223372036854775807 falls over to dtFloat. A point or an exponent gives
// dtFloat at once, so "1e3" is 1000.0. Character constants such as #65 become one-character
// strings, and leading zeros are accepted.
TEST_F(ExprParserTest, Constants) {
  struct Case {
    std::string text;
    TMORVATDataType dataType;
    // String sizes include the closing zero: 'O''Brien' decodes to 7 characters and has size 8, ''
    // has size 1. NULL has no bytes at all.
    std::int32_t dataSize;
    // The empty string counts as NULL, although it keeps its string type and its size of 1. #0
    // does not, as it holds one character whose code is zero.
    bool isNull;
    std::vector<std::uint8_t> value;  // the first DataSize bytes
  };
  const Case cases[] = {
      {"0", dtInteger, 4, false, Bytes(0)},
      {"2147483647", dtInteger, 4, false, Bytes(2147483647)},
      {"2147483648", dtLargeInt, 8, false, Bytes(std::int64_t{2147483648})},
      {"9223372036854775807", dtLargeInt, 8, false, Bytes(std::int64_t{9223372036854775807})},
      {"9223372036854775808", dtFloat, 8, false, Bytes(9223372036854775808.0)},
      {"12345678901234567890", dtFloat, 8, false, Bytes(12345678901234567890.0)},
      {"1.5", dtFloat, 8, false, Bytes(1.5)},
      {".25", dtFloat, 8, false, Bytes(0.25)},
      {"1e3", dtFloat, 8, false, Bytes(1000.0)},
      {"2E-2", dtFloat, 8, false, Bytes(0.02)},
      {"'O''Brien'", dtString, 8, false, Bytes(std::string_view("O'Brien\0", 8))},
      {"''", dtString, 1, true, Bytes(std::string_view("\0", 1))},
      {"#0", dtString, 2, false, Bytes(std::string_view("\0\0", 2))},
      {"#65", dtString, 2, false, Bytes(std::string_view("A\0", 2))},
      {"#00255", dtString, 2, false, Bytes(std::string_view("\xFF\0", 2))},
      {"TRUE", dtBoolean, 2, false, {1, 0}},
      {"false", dtBoolean, 2, false, {0, 0}},
      {"NULL", dtUnknown, 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Tree tree(Parse(c.text));
    EXPECT_EQ(tree->TokenType(), etCONST);
    // The literal is the source text unchanged, quotes and leading zeros included, and later error
    // messages quote it.
    EXPECT_EQ(tree->TokenLiteral(), c.text);
    EXPECT_EQ(tree->DataType(), c.dataType);
    EXPECT_EQ(tree->DataSize(), c.dataSize);
    EXPECT_EQ(tree->IsNull(), c.isNull);
    // Reads as many bytes as the row lists, which for these rows is the data size. For NULL the
    // range is empty.
    EXPECT_EQ(std::vector<std::uint8_t>(tree->Value(), tree->Value() + c.value.size()), c.value);
  }
}

TEST_F(ExprParserTest, LongStringLiteralGrowsItsBuffer) {
  const std::string text(3000, 'x');
  Tree tree(Parse("'" + text + "'"));
  // 3000 characters and the closing zero. The next check compares the content too, so characters
  // lost while the buffer grows would be noticed.
  EXPECT_EQ(tree->DataSize(), 3001);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tree->Value())), text);
}

// ---- Columns

TEST_F(ExprParserTest, Columns) {
  // Brackets and double quotes delimit a name and drop out of it: blanks just inside brackets are
  // trimmed, a doubled quote becomes one, and a function name such as Count turns into a plain
  // column. The literal keeps the source form.
  struct Case {
    std::string text;
    std::string fieldName, sourceAlias, literal;
  };
  // A bracketed table path is cut down to an alias: the directory goes, and so does the extension
  // .DAT, giving "Cust", while "Cust.txt" keeps its ending. A "*" is an ordinary column node named
  // "*", with or without an alias.
  const Case cases[] = {
      {"Qty", "Qty", "", "Qty"},
      {"[ My Field ]", "My Field", "", "[ My Field ]"},
      {"\"My\"\"Col\"", "My\"Col", "", "\"My\"\"Col\""},
      {"[Count]", "Count", "", "[Count]"},
      {"\"Sum\"", "Sum", "", "\"Sum\""},
      {"t.x", "x", "t", "t.x"},
      {"t . [ x ]", "x", "t", "t . [ x ]"},
      {"[c:\\data\\Cust.DAT].Name", "Name", "Cust", "[c:\\data\\Cust.DAT].Name"},
      {"[/data/Cust.txt].\"Name\"", "Name", "Cust.txt", "[/data/Cust.txt].\"Name\""},
      {"t.*", "*", "t", "t.*"},
      {"*", "*", "", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Tree tree(Parse(c.text));
    EXPECT_EQ(tree->TokenType(), etFIELD);
    EXPECT_EQ(tree->FieldName(), c.fieldName);
    EXPECT_EQ(tree->SourceAlias(), c.sourceAlias);
    EXPECT_EQ(tree->TokenLiteral(), c.literal);
  }
}

// ---- What the options allow

TEST_F(ExprParserTest, OptionsGate) {
  // Aggregates without table qualifiers, enough for "COUNT(*)" but not for "COUNT(t.*)", which
  // gets the second option through With.
  constexpr TMORVATParseOptions aggregates{pmAllowAggregates};
  struct Case {
    std::string text;
    TMORVATParseOptions options;
    std::string refused;  // the found text of the invalid-expression error; empty: parses
  };
  // The refused text tells how far the parser had read. A negated predicate is quoted from its NOT
  // on with the blanks as written, "NOT  LIKE", and a misplaced star together with the token after
  // it, "* +". COUNT accepts a star where SUM does not.
  const Case cases[] = {
      // The filter options allow predicates only.
      {"SUM(x) > 1", FilterOptions, "SUM"},
      {"Count(x)", FilterOptions, "Count"},
      {"[Count] + \"Sum\"", FilterOptions, ""},
      {"x = ?", FilterOptions, "?"},
      {"t.x = 1", FilterOptions, "."},
      {"x IN (SELECT y FROM t)", FilterOptions, "SELECT"},
      {"*", FilterOptions, "*"},
      {"x LIKE 'a' AND x BETWEEN 1 AND 2 AND x IN (1) AND x IS NOT NULL", FilterOptions, ""},
      // Predicates: the current token, or from NOT or IS on.
      {"x LIKE 'a'", NoOptions, "LIKE"},
      {"x BETWEEN 1 AND 2", NoOptions, "BETWEEN"},
      {"x IN (1)", NoOptions, "IN"},
      {"x NOT  LIKE 'a'", NoOptions, "NOT  LIKE"},
      {"x NOT IN (1)", NoOptions, "NOT IN"},
      {"x IS NULL", NoOptions, "IS NULL"},
      {"x IS NOT NULL", NoOptions, "IS NOT NULL"},
      {"x = 1", NoOptions, ""},
      // Everything with every option.
      {"SUM(x) + COUNT(*) > ? AND t.x = 1", AllOptions, ""},
      {"COUNT(*)", aggregates, ""},
      {"COUNT(t.*)", aggregates.With(pmAllowTableQualifier), ""},
      {"SUM(*)", AllOptions, "*"},
      {"t.*", FilterOptions.With(pmAllowTableQualifier), "*"},
      // "*" is a left operand of nothing and a right operand nowhere.
      {"a + *", AllOptions, "*"},
      {"a = *", AllOptions, "*"},
      {"* + a", AllOptions, "* +"},
      {"t.* = 1", AllOptions, "t.* ="},
      {"* IS NULL", AllOptions, "* IS"},
      {"* NOT LIKE 'a'", AllOptions, "* NOT"},
      {"(*)", AllOptions, "*"},
      // IF's parts may hold predicates, IFNULL's may not.
      {"IF(a LIKE 'x' THEN 1 ELSE 2)", NoOptions, ""},
      {"IFNULL(a LIKE 'x' THEN 1 ELSE 2)", NoOptions, "LIKE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Failure failure = FailureOf(c.text, c.options);
    // For a refusal the message alone is compared, since the error table covers positions. "x = ?"
    // under FilterOptions must give "Invalid expression ? found in filter expression".
    if (c.refused.empty())
      EXPECT_EQ(failure, Failure{});
    else
      EXPECT_EQ(failure.message, "Invalid expression " + c.refused + " found in filter expression");
  }
}

// ---- Functions

TEST_F(ExprParserTest, FunctionSyntaxes) {
  // Keyword and comma forms must give the same tree: "LEFT(Name FOR 3)" and "LEFT(Name, 3)" both
  // become LEFT[Name,3]. Synonyms such as LCASE and LOWER share an operator, and the literal still
  // shows which one was written.
  struct Case {
    std::string text;
    std::string shape;
    TMORVATExprOperator op;
    // The parser sets a type where the function alone determines it, LENGTH being dtInteger of 4
    // bytes. Elsewhere, as for SUM or IF, type and size keep these defaults; string functions and
    // CAST have a type but size 0.
    TMORVATDataType dataType = dtUnknown;  // the preset
    std::int32_t dataSize = 0;
  };
  // Some parts of the syntax end up in the operator and not among the arguments: "EXTRACT(YEAR
  // FROM d)" has the single argument d, and TRIM's LEADING selects eoTRIMLEADING. For CAST the
  // length and scale follow the value, so DECIMAL(10, 2) gives CAST[a,10,2]. The short trims
  // receive a blank as their first argument, which makes them look like a full TRIM.
  const Case cases[] = {
      {"SUM(a)", "SUM[a]", eoSUM},
      {"RUNSUM(a + 1)", "RUNSUM[(a + 1)]", eoRUNSUM},
      {"AVG(a)", "AVG[a]", eoAVG},
      {"STDDEV(a)", "STDDEV[a]", eoSTDDEV},
      {"MIN(a)", "MIN[a]", eoMIN},
      {"max(a)", "max[a]", eoMAX},
      {"COUNT(*)", "COUNT[*]", eoCOUNT},
      {"LIST(a)", "LIST[a]", eoLIST},
      {"LIST(a, ';')", "LIST[a,';']", eoLIST},
      {"LOWER(a)", "LOWER[a]", eoLOWER, dtString},
      {"LCASE(a)", "LCASE[a]", eoLOWER, dtString},
      {"UPPER(a)", "UPPER[a]", eoUPPER, dtString},
      {"UCASE(a)", "UCASE[a]", eoUPPER, dtString},
      {"LEFT(Name FOR 3)", "LEFT[Name,3]", eoLEFT, dtString},
      {"LEFT(Name, 3)", "LEFT[Name,3]", eoLEFT, dtString},
      {"RIGHT(a for 2)", "RIGHT[a,2]", eoRIGHT, dtString},
      {"REPEAT(a, 2)", "REPEAT[a,2]", eoREPEAT, dtString},
      {"CONCAT(a WITH b)", "CONCAT[a,b]", eoCONCAT, dtString},
      {"CONCAT(a, b)", "CONCAT[a,b]", eoCONCAT, dtString},
      {"LENGTH(a)", "LENGTH[a]", eoLENGTH, dtInteger, 4},
      {"SUBSTRING(a FROM 2)", "SUBSTRING[a,2]", eoSUBSTRING, dtString},
      {"SUBSTRING(a FROM 2 FOR 3)", "SUBSTRING[a,2,3]", eoSUBSTRING, dtString},
      {"SUBSTRING(a, 2, 3)", "SUBSTRING[a,2,3]", eoSUBSTRING, dtString},
      {"REPLACE('x' WITH 'y' IN a)", "REPLACE['x','y',a]", eoREPLACE, dtString},
      {"REPLACE('x', 'y', a)", "REPLACE['x','y',a]", eoREPLACE, dtString},
      {"POS('x' IN a)", "POS['x',a]", eoPOS, dtInteger, 4},
      {"POSITION('x', a)", "POSITION['x',a]", eoPOS, dtInteger, 4},
      {"OCCURS('x' IN a)", "OCCURS['x',a]", eoOCCURS, dtInteger, 4},
      {"CAST(a AS INTEGER)", "CAST[a]", eoCAST, dtInteger},
      {"CAST(a + 1, VARCHAR(10))", "CAST[(a + 1),10]", eoCAST, dtString},
      {"CAST(a AS DECIMAL(10, 2))", "CAST[a,10,2]", eoCAST, dtBCD},
      {"TRIM(LEADING 'x' FROM a)", "TRIM['x',a]", eoTRIMLEADING, dtString},
      {"TRIM(TRAILING ' ', a)", "TRIM[' ',a]", eoTRIMTRAILING, dtString},
      {"TRIM(BOTH #9 FROM a || b)", "TRIM[#9,(a || b)]", eoTRIMBOTH, dtString},
      {"LTRIM(a)", "LTRIM[ ,a]", eoTRIMLEADING, dtString},
      {"RTRIM(a)", "RTRIM[ ,a]", eoTRIMTRAILING, dtString},
      {"ALLTRIM(a)", "ALLTRIM[ ,a]", eoTRIMBOTH, dtString},
      {"EXTRACT(YEAR FROM d)", "EXTRACT[d]", eoEXTRACTYEAR, dtInteger, 4},
      {"EXTRACT(month, d)", "EXTRACT[d]", eoEXTRACTMONTH, dtInteger, 4},
      {"EXTRACT(WEEK FROM d)", "EXTRACT[d]", eoEXTRACTWEEK, dtInteger, 4},
      {"EXTRACT(DAY FROM d)", "EXTRACT[d]", eoEXTRACTDAY, dtInteger, 4},
      {"EXTRACT(DAYOFWEEK FROM d)", "EXTRACT[d]", eoEXTRACTDAYOFWEEK, dtInteger, 4},
      {"EXTRACT(DAYOFYEAR FROM d)", "EXTRACT[d]", eoEXTRACTDAYOFYEAR, dtInteger, 4},
      {"EXTRACT(HOUR FROM d)", "EXTRACT[d]", eoEXTRACTHOUR, dtInteger, 4},
      {"EXTRACT(MINUTE FROM d)", "EXTRACT[d]", eoEXTRACTMINUTE, dtInteger, 4},
      {"EXTRACT(SECOND FROM d)", "EXTRACT[d]", eoEXTRACTSECOND, dtInteger, 4},
      {"EXTRACT(MSECOND FROM d)", "EXTRACT[d]", eoEXTRACTMSECOND, dtInteger, 4},
      {"YEARSFROMMSECS(a)", "YEARSFROMMSECS[a]", eoMSECSYEARS, dtInteger, 4},
      {"DAYSFROMMSECS(a)", "DAYSFROMMSECS[a]", eoMSECSDAYS, dtInteger, 4},
      {"HOURSFROMMSECS(a)", "HOURSFROMMSECS[a]", eoMSECSHOURS, dtInteger, 4},
      {"MINSFROMMSECS(a)", "MINSFROMMSECS[a]", eoMSECSMINS, dtInteger, 4},
      {"SECSFROMMSECS(a)", "SECSFROMMSECS[a]", eoMSECSSECS, dtInteger, 4},
      {"MSECSFROMMSECS(a)", "MSECSFROMMSECS[a]", eoMSECSMSECS, dtInteger, 4},
      {"ABS(a)", "ABS[a]", eoABS},
      {"ROUND(a)", "ROUND[a]", eoROUND},
      {"ROUND(a TO 2)", "ROUND[a,2]", eoROUND},
      {"ROUND(a, 2)", "ROUND[a,2]", eoROUND},
      {"TRUNCATE(a, 1)", "TRUNCATE[a,1]", eoTRUNCATE},
      {"TRUNC(a)", "TRUNC[a]", eoTRUNCATE},
      {"MOD(a, 2)", "MOD[a,2]", eoMOD},
      {"ATAN2(a, b)", "ATAN2[a,b]", eoATAN2, dtFloat, 8},
      {"ACOS(a)", "ACOS[a]", eoACOS, dtFloat, 8},
      {"ASIN(a)", "ASIN[a]", eoASIN, dtFloat, 8},
      {"ATAN(a)", "ATAN[a]", eoATAN, dtFloat, 8},
      {"COS(a)", "COS[a]", eoCOS, dtFloat, 8},
      {"COT(a)", "COT[a]", eoCOT, dtFloat, 8},
      {"DEGREES(a)", "DEGREES[a]", eoDEGREES, dtFloat, 8},
      {"EXP(a)", "EXP[a]", eoEXP, dtFloat, 8},
      {"LOG(a)", "LOG[a]", eoLOG, dtFloat, 8},
      {"LOG10(a)", "LOG10[a]", eoLOG10, dtFloat, 8},
      {"RADIANS(a)", "RADIANS[a]", eoRADIANS, dtFloat, 8},
      {"SIN(a)", "SIN[a]", eoSIN, dtFloat, 8},
      {"SQRT(a)", "SQRT[a]", eoSQRT, dtFloat, 8},
      {"TAN(a)", "TAN[a]", eoTAN, dtFloat, 8},
      {"CEILING(a)", "CEILING[a]", eoCEILING, dtLargeInt, 8},
      {"CEIL(a)", "CEIL[a]", eoCEILING, dtLargeInt, 8},
      {"FLOOR(a)", "FLOOR[a]", eoFLOOR, dtLargeInt, 8},
      {"SIGN(a)", "SIGN[a]", eoSIGN, dtInteger, 4},
      {"PI", "PI[]", eoPI, dtFloat, 8},
      {"PI()", "PI[]", eoPI, dtFloat, 8},
      {"POWER(a TO 2)", "POWER[a,2]", eoPOWER, dtFloat, 8},
      {"POWER(a, 2)", "POWER[a,2]", eoPOWER, dtFloat, 8},
      {"RAND", "RAND[]", eoRAND, dtFloat, 8},
      {"RAND()", "RAND[]", eoRAND, dtFloat, 8},
      {"RAND(10)", "RAND[10]", eoRAND, dtFloat, 8},
      {"RAND(RANGE 10)", "RAND[10]", eoRAND, dtFloat, 8},
      {"IF(a THEN b ELSE c)", "IF[a,b,c]", eoIF},
      {"IF(a = 1, b, c)", "IF[(a = 1),b,c]", eoIF},
      {"IFNULL(a THEN b ELSE c)", "IFNULL[a,b,c]", eoIFNULL},
      {"NULLIF(a, b)", "NULLIF[a,b]", eoNULLIF},
      {"COALESCE(a)", "COALESCE[a]", eoCOALESCE},
      {"COALESCE(a, NULL, c)", "COALESCE[a,NULL,c]", eoCOALESCE},
      {"TEXTSEARCH('x' IN a)", "TEXTSEARCH['x',a]", eoTEXTSEARCH, dtBoolean},
      {"TEXTOCCURS('x', a)", "TEXTOCCURS['x',a]", eoTEXTOCCURS, dtWord},
      {"LASTAUTOINC('t')", "LASTAUTOINC['t']", eoLASTAUTOINC, dtInteger, 4},
      {"IDENT_CURRENT('t')", "IDENT_CURRENT['t']", eoIDENTCURRENT, dtInteger, 4},
      {"CURRENT_DATE", "CURRENT_DATE[]", eoCURDATE, dtDate, 4},
      {"CURRENT_TIME()", "CURRENT_TIME[]", eoCURTIME, dtTime, 4},
      {"CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP[]", eoCURTIMESTAMP, dtTimestamp, 8},
      {"current_guid", "current_guid[]", eoCURGUID, dtString, 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Tree tree(Parse(c.text));
    EXPECT_EQ(Shape(tree.Get()), c.shape);
    EXPECT_EQ(tree->TokenType(), etFUNC);
    EXPECT_EQ(tree->TokenOperator(), c.op);
    EXPECT_EQ(tree->DataType(), c.dataType);
    EXPECT_EQ(tree->DataSize(), c.dataSize);
  }
}

// RTRIM names no character to trim, so the parser creates the constant itself. Its size is 2, the
// blank and the closing zero, just like a one-character literal from the text.
TEST_F(ExprParserTest, TrimsBlanksWithAConstantOfOneBlank) {
  Tree tree(Parse("RTRIM(a)"));
  const TMORVATExprToken* blank = tree->GetArgumentExpToken(0);
  EXPECT_EQ(blank->TokenType(), etCONST);
  EXPECT_EQ(blank->DataType(), dtString);
  EXPECT_EQ(blank->DataSize(), 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(blank->Value()), " ");
}

// A CASE node has two arguments, a list of conditions and a list of results, matched by index. The
// form with an operand is turned into comparisons, so "CASE a + 1 WHEN 1" starts with the
// condition ((a + 1) = 1). The last result, one more than there are conditions, is the ELSE value.
TEST_F(ExprParserTest, CaseExpressions) {
  {
    Tree tree(Parse("CASE a + 1 WHEN 1 THEN 'x' WHEN 2 THEN 'y' ELSE 'z' END"));
    EXPECT_EQ(Shape(tree.Get()), "CASE[CASE[((a + 1) = 1),((a + 1) = 2)],CASE['x','y','z']]");
    const TMORVATExprToken* conditions = tree->GetArgumentExpToken(0);
    EXPECT_EQ(conditions->TokenOperator(), eoCASEOPTION);
    EXPECT_EQ(tree->GetArgumentExpToken(1)->TokenOperator(), eoCASERESULT);
    // Each condition has an operand of its own.
    const TMORVATExprToken* first = conditions->GetArgumentExpToken(0);
    const TMORVATExprToken* second = conditions->GetArgumentExpToken(1);
    EXPECT_EQ(first->TokenOperator(), eoEQ);
    EXPECT_EQ(first->DataType(), dtBoolean);
    // Compares pointers at two levels, the sum and the column a inside it, because a shallow copy
    // would share the inner nodes and free them twice with the tree.
    EXPECT_NE(first->LeftExpToken(), second->LeftExpToken());
    EXPECT_NE(first->LeftExpToken()->LeftExpToken(), second->LeftExpToken()->LeftExpToken());
  }
  {
    Tree tree(Parse("case when a > 1 then 'x' end"));
    EXPECT_EQ(Shape(tree.Get()), "case[case[(a > 1)],case['x',NULL]]");
    // One condition, yet two results: without an ELSE the parser appends a NULL constant, so the
    // result list has an entry for the case where no condition holds.
    const TMORVATExprToken* otherwise = tree->GetArgumentExpToken(1)->GetArgumentExpToken(1);
    EXPECT_TRUE(otherwise->IsNull());
    EXPECT_EQ(otherwise->TokenLiteral(), "NULL");
  }
}

// Built-in names win over custom functions, and custom functions over columns, unless the name is
// bracketed.
TEST_F(ExprParserTest, FunctionNamesBeatColumnsAndCustomFunctions) {
  // The engine is reset and initialised again around the assignment of the handler, so the
  // definitions are in place before the first row is parsed.
  Engine().Reset();
  Engine().OnGetCustomFunctions = [](auto& Definitions) {
    auto define = [&](std::string_view Name, std::uint8_t ResultType, std::uint8_t ResultSubType,
                      std::uint8_t ParamCount) {
      auto definition = std::make_unique<TMORVATFunctionDefinition>();
      definition->SetName(Name);
      definition->ResultType = ResultType;
      definition->ResultSubType = ResultSubType;
      definition->ParamCount = ParamCount;
      // Ownership of the definition passes to the list handed in, so nothing may use the local
      // pointer afterwards.
      Definitions.push_back(std::move(definition));
    };
    define("Discount", dtFloat, sbMoney, 2);
    define("Today", dtDate, sbNone, 0);
    define("Label", dtString, sbNone, 1);
    // Clashes with the built-in LEFT on purpose. It declares one parameter, so the two-argument
    // call checked further down could not parse if this definition were chosen.
    define("Left", dtInteger, sbNone, 1);
  };
  Engine().Initialize("morvat.lck");

  struct Case {
    std::string text;
    std::string shape;
    TMORVATDataType dataType;
    TMORVATSubType subType;
    std::int32_t dataSize;
  };
  // Names match without regard to case, and the node takes type, subtype and size from the
  // definition. Arguments are full expressions, as "a = 1 OR b" shows.
  const Case cases[] = {
      {"discount(a, b + 1)", "discount[a,(b + 1)]", dtFloat, sbMoney, 8},
      {"Today()", "Today[]", dtDate, sbNone, 4},
      {"Label(a = 1 OR b)", "Label[((a = 1) OR b)]", dtString, sbNone, 513},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Tree tree(Parse(c.text));
    EXPECT_EQ(Shape(tree.Get()), c.shape);
    EXPECT_EQ(tree->TokenOperator(), eoCUSTOMFUNC);
    EXPECT_EQ(tree->DataType(), c.dataType);
    EXPECT_EQ(tree->SubType(), c.subType);
    EXPECT_EQ(tree->DataSize(), c.dataSize);
  }
  // The temporary Tree lives until the end of the statement, so the node is still valid when its
  // operator is read.
  EXPECT_EQ(Tree(Parse("Left(a, 1)"))->TokenOperator(), eoLEFT);
  EXPECT_EQ(Tree(Parse("[Today]"))->TokenType(), etFIELD);

  // A custom function without parameters still needs its brackets, unlike PI or CURRENT_DATE. The
  // position is just behind the name: five letters, so column 6.
  EXPECT_EQ(FailureOf("Today"), (Failure{"Missing ( in filter expression", 1, 6}));
  // Too few arguments are noticed at the closing bracket, column 11, and too many in the next
  // check at the second comma, column 14. The declared parameter count decides which token has to
  // follow.
  EXPECT_EQ(FailureOf("Discount(a)"),
            (Failure{"Expected , but instead found ) in filter expression", 1, 11}));
  EXPECT_EQ(FailureOf("Discount(a, b, c)"),
            (Failure{"Expected ) but instead found , in filter expression", 1, 14}));
  EXPECT_EQ(FailureOf("Label(*)"),
            (Failure{"Invalid expression * found in filter expression", 1, 7}));
}

// ---- Errors: messages and positions. The table runs under the sanitizers,
// which see every node of a failed parse freed once.

TEST_F(ExprParserTest, ErrorMessagesAndPositions) {
  struct Case {
    std::string text;
    Failure failure;
  };
  // The tail that the error context of the fixture adds to each message.
  const std::string in = " in filter expression";
  // An unexpected token is reported at its first character, and an end of text one column past the
  // last character: "a AND" has five characters, so 1:6. Line breaks restart the column, so the
  // open bracket in the fourth row is reported at 3:5. Malformed numbers are quoted in full, as
  // are values out of range such as #256 or 400 nines.
  const Case cases[] = {
      {"", {"Missing expression" + in, 1, 1}},
      {"a AND", {"Missing expression" + in, 1, 6}},
      {"(a = 1", {"Missing )" + in, 1, 7}},
      {"a = 1 AND\n  (b = \n 'x'", {"Missing )" + in, 3, 5}},
      {"a = )", {"Expected expression but instead found )" + in, 1, 5}},
      {"- -5", {"Expected expression but instead found -" + in, 1, 3}},
      {"a = b = c", {"Invalid expression = found" + in, 1, 7}},
      {"NOT NOT x", {"Invalid expression x found" + in, 1, 9}},
      {"a = 1 b = 2", {"Invalid expression b found" + in, 1, 7}},
      {"a | b", {"Expected | but instead found b" + in, 1, 5}},
      {"x IS 5", {"Expected NULL or NOT but instead found 5" + in, 1, 6}},
      {"x IS NOT 5", {"Expected NULL but instead found 5" + in, 1, 10}},
      {"x NOT 5", {"Expected expression but instead found 5" + in, 1, 7}},
      {"x BETWEEN 1 OR 2", {"Expected AND but instead found OR" + in, 1, 13}},
      {"x IN 1", {"Expected ( but instead found 1" + in, 1, 6}},
      {"x IN (1 2)", {"Expected ) but instead found 2" + in, 1, 9}},
      {"x IN ()", {"Expected expression but instead found )" + in, 1, 7}},
      {"x LIKE 'a' ESCAPE", {"Missing expression" + in, 1, 18}},
      {"t. = 1", {"Expected identifier but instead found =" + in, 1, 4}},
      {"t.'x'", {"Expected identifier but instead found 'x'" + in, 1, 3}},
      {"1.2.3", {"Expected numeric expression but instead found 1.2.3" + in, 1, 1}},
      {"a + 12E", {"Expected numeric expression but instead found 12E" + in, 1, 5}},
      {std::string(400, '9'),
       {"Expected numeric expression but instead found " + std::string(400, '9') + in, 1, 1}},
      {"a = #256", {"Expected character constant but instead found #256" + in, 1, 5}},
      {"a = #", {"Expected character constant but instead found #" + in, 1, 5}},
      {"a = #99999999999999999999",
       {"Expected character constant but instead found #99999999999999999999" + in, 1, 5}},
      {"LEFT(Name 3)", {"Expected FOR or , but instead found 3" + in, 1, 11}},
      {"LEFT Name", {"Expected ( but instead found Name" + in, 1, 6}},
      {"LOWER(a", {"Missing )" + in, 1, 8}},
      {"MOD(a 2)", {"Expected , but instead found 2" + in, 1, 7}},
      {"NULLIF(a b)", {"Expected , but instead found b" + in, 1, 10}},
      {"TRIM(a FROM b)", {"Expected LEADING, TRAILING, or BOTH but instead found a" + in, 1, 6}},
      {"EXTRACT(CENTURY FROM d)",
       {"Expected YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or "
        "MSECOND but instead found CENTURY" +
            in,
        1, 9}},
      {"SUBSTRING(a 1)", {"Expected FROM or , but instead found 1" + in, 1, 13}},
      {"REPLACE(a WITH b c)", {"Expected IN or , but instead found c" + in, 1, 18}},
      {"CAST(a AS TEXT)", {"Expected SQL data type but instead found TEXT" + in, 1, 11}},
      {"CAST(a VARCHAR(2))", {"Expected AS or , but instead found VARCHAR" + in, 1, 8}},
      {"CAST(a AS CHAR)", {"Expected ( but instead found )" + in, 1, 15}},
      {"CAST(a AS DECIMAL(10))", {"Expected , but instead found )" + in, 1, 21}},
      {"IF(a THEN b c)", {"Expected ELSE or , but instead found c" + in, 1, 13}},
      {"POWER(a TO)", {"Expected expression but instead found )" + in, 1, 11}},
      {"PI(", {"Missing )" + in, 1, 4}},
      {"CURRENT_DATE(1)", {"Expected ) but instead found 1" + in, 1, 14}},
      {"RAND(RANGE)", {"Expected expression but instead found )" + in, 1, 11}},
      {"COALESCE(a,)", {"Expected expression but instead found )" + in, 1, 12}},
      {"TEXTSEARCH('x' a)", {"Expected IN or , but instead found a" + in, 1, 16}},
      {"CASE a THEN 1 END", {"Expected WHEN but instead found THEN" + in, 1, 8}},
      {"CASE WHEN a 1 END", {"Expected THEN but instead found 1" + in, 1, 13}},
      {"CASE WHEN a THEN 1", {"Missing END" + in, 1, 19}},
      {"CASE a WHEN 1 THEN 'x' WHEN 2 'y' END",
       {"Expected THEN but instead found 'y'" + in, 1, 31}},
      {"CASE a + b WHEN 1 THEN 'x' WHEN 2 THEN 'y' ELSE", {"Missing expression" + in, 1, 48}},
      {"CASE a WHEN 1 THEN 'x' WHEN (2 THEN 'y' END",
       {"Expected ) but instead found THEN" + in, 1, 32}},
      {"ABS(a) + LOWER(b, c)", {"Expected ) but instead found ," + in, 1, 17}},
      {"a IN (1, 2, LEFT(b, c d))", {"Expected ) but instead found d" + in, 1, 23}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares message, line and column together. The parser is the same for all rows, so a row
    // also fails if an earlier error left something behind.
    EXPECT_EQ(FailureOf(c.text), c.failure);
  }
}

// Level one returns at the first token that cannot continue the expression and leaves it current,
// here b at column 7. The complete parse refuses the same text at that very position, as the error
// table shows.
TEST_F(ExprParserTest, LevelOneStopsAfterAWholeExpression) {
  Parser.SetExpression("a = 1 b = 2");
  Parser.NextToken();
  Tree tree(Parser.ParseExpression1(FilterOptions));
  EXPECT_EQ(Shape(tree.Get()), "(a = 1)");
  EXPECT_EQ(Parser.TokenLiteralString(), "b");
  EXPECT_EQ(Parser.CurColumn(), 7);
}

// Each level handles its own operators and everything that binds tighter. Most texts run on with a
// looser operator to show where the level stops: level 6 takes "-b * c" and leaves "+ d" unread.
TEST_F(ExprParserTest, EveryLevelIsAnEntry) {
  struct Case {
    // A pointer to a member function, so one loop can drive all the levels.
    TMORVATExprToken* (TMORVATExprParser::*level)(TMORVATParseOptions);
    std::string text, shape;
  };
  const Case cases[] = {
      {&TMORVATExprParser::ParseExpression1, "NOT a = -b * c + d AND e OR f",
       "(((NOT (a = (((- b) * c) + d))) AND e) OR f)"},
      {&TMORVATExprParser::ParseExpression2, "NOT a = -b * c + d AND e OR f",
       "((NOT (a = (((- b) * c) + d))) AND e)"},
      {&TMORVATExprParser::ParseExpression3, "NOT a = -b AND e", "(NOT (a = (- b)))"},
      {&TMORVATExprParser::ParseExpression4, "a = -b * c + d AND e", "(a = (((- b) * c) + d))"},
      {&TMORVATExprParser::ParseExpression5, "-b * c + d = e", "(((- b) * c) + d)"},
      {&TMORVATExprParser::ParseExpression6, "-b * c + d", "((- b) * c)"},
      {&TMORVATExprParser::ParseExpression7, "-b * c", "(- b)"},
      {&TMORVATExprParser::ParseExpression8, "b * c", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parser.SetExpression(c.text);
    Parser.NextToken();
    // The inner brackets are required, because a call binds tighter than the .* operator. What the
    // level leaves unread is dropped by the next SetExpression.
    Tree tree((Parser.*c.level)(FilterOptions));
    EXPECT_EQ(Shape(tree.Get()), c.shape);
  }
}

// ---- SQL type names

TEST_F(ExprParserTest, DataTypeNames) {
  // A marker value put into the node beforehand. If it is still there afterwards, the parser did
  // not set the subtype: INTEGER leaves it alone, while VARCHAR writes sbNone.
  constexpr TMORVATSubType untouched = 99;
  struct Case {
    std::string text;
    TMORVATDataType dataType;
    TMORVATSubType subType;
    std::string arguments;  // the shapes of arguments 1 and 2
  };
  // IDENTITY after INT or INTEGER is a second word that changes the subtype. DECIMAL, NUMERIC and
  // FLOAT may go without their brackets, and a length can be a whole expression, "(2 + 3)", or a
  // parameter.
  const Case cases[] = {
      {"SMALLINT", dtSmallInt, untouched, ""},
      {"word", dtWord, untouched, ""},
      {"INTEGER", dtInteger, untouched, ""},
      {"INT IDENTITY", dtInteger, sbAutoInc, ""},
      {"INTEGER identity", dtInteger, sbAutoInc, ""},
      {"LARGEINT", dtLargeInt, untouched, ""},
      {"AUTOINC", dtInteger, sbAutoInc, ""},
      {"DECIMAL", dtBCD, untouched, ""},
      {"NUMERIC(10, 2)", dtBCD, untouched, "10,2"},
      {"FLOAT", dtFloat, untouched, ""},
      {"FLOAT(5, ?)", dtFloat, untouched, "5,?"},
      {"MONEY", dtFloat, sbMoney, ""},
      {"CHARACTER(5)", dtString, sbFixed, "5"},
      {"CHAR(5)", dtString, sbFixed, "5"},
      {"VARCHAR((2 + 3))", dtString, sbNone, "(2 + 3)"},
      {"WIDECHAR(3)", dtString, sbWide, "3"},
      {"GUID", dtString, sbGUID, ""},
      {"BYTES(4)", dtBytes, untouched, "4"},
      {"BINARY(4)", dtBytes, untouched, "4"},
      {"VARBYTES(4)", dtVarBytes, untouched, "4"},
      {"VARBINARY(4)", dtVarBytes, untouched, "4"},
      {"DATE", dtDate, untouched, ""},
      {"TIME", dtTime, untouched, ""},
      {"TIMESTAMP", dtTimestamp, untouched, ""},
      {"BOOLEAN", dtBoolean, untouched, ""},
      {"BOOL", dtBoolean, untouched, ""},
      {"BIT", dtBoolean, untouched, ""},
      {"BLOB", dtBlob, sbNone, ""},
      {"LONGVARBINARY", dtBlob, sbNone, ""},
      {"LONGVARCHAR", dtBlob, sbMemo, ""},
      {"MEMO", dtBlob, sbMemo, ""},
      {"GRAPHIC", dtBlob, sbGraphic, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The added words show that the type parser stops right after the type and leaves NOT as the
    // current token, also where optional brackets were not given.
    Parser.SetExpression(c.text + " NOT NULL");
    Parser.NextToken();
    Tree column(new TMORVATExprToken);
    column->SetSubType(untouched);
    EXPECT_TRUE(Parser.ParseDataTypeExpression(*column.Get(), AllOptions, false));
    EXPECT_TRUE(Parser.CheckTokenSymbol("NOT"));
    EXPECT_EQ(column->DataType(), c.dataType);
    EXPECT_EQ(column->SubType(), c.subType);
    // A length is stored as an argument and not evaluated here, so the size stays 0 even for
    // VARCHAR.
    EXPECT_EQ(column->DataSize(), 0);
    std::string arguments;
    // Starts at 1 because slot 0 is kept for the value being cast, as in CAST[a,10,2]. A column
    // definition has no such value, so the slot must be empty.
    for (std::int32_t i = 1; i < column->ArgumentCount(); ++i)
      arguments += (i > 1 ? "," : "") + Shape(column->GetArgumentExpToken(i));
    EXPECT_EQ(arguments, c.arguments);
    EXPECT_EQ(column->GetArgumentExpToken(0), nullptr);
  }
}

// With IgnoreMissing set, an unknown name is answered with false, the token is not consumed and
// the node is not changed, so the caller can try another reading of the same token.
TEST_F(ExprParserTest, UnknownDataTypeNames) {
  Parser.SetExpression("TEXT(10)");
  Parser.NextToken();
  Tree column(new TMORVATExprToken);
  EXPECT_FALSE(Parser.ParseDataTypeExpression(*column.Get(), AllOptions, /*IgnoreMissing=*/true));
  EXPECT_EQ(Parser.TokenLiteralString(), "TEXT");
  EXPECT_EQ(column->DataType(), dtUnknown);
  // Needs no new SetExpression: the first call left TEXT as the current token, and the error is
  // therefore reported at 1:1.
  EXPECT_EQ(
      morvat::FailureOf([&] { Parser.ParseDataTypeExpression(*column.Get(), AllOptions, false); },
                        ErrFilterError),
      (Failure{"Expected SQL data type but instead found TEXT in filter expression", 1, 1}));
  // A bracketed name is never a type name.
  Parser.SetExpression("[INTEGER]");
  Parser.NextToken();
  EXPECT_FALSE(Parser.ParseDataTypeExpression(*column.Get(), AllOptions, true));
}

// The checker range-checks lengths and scales: the parser hands them over at
// their full width.
TEST_F(ExprParserTest, LengthsKeepTheirSixtyFourBits) {
  // 4294967296 is 2 to the power of 32. Cut to 32 bits it would become 0, and 4294967297 would
  // become 1, two values that look like a normal scale and length.
  Tree tree(Parse("CAST(a AS DECIMAL(10, 4294967296)) + CAST(b AS VARCHAR(4294967297))"));
  const TMORVATExprToken* scale = tree->LeftExpToken()->GetArgumentExpToken(2);
  const TMORVATExprToken* length = tree->RightExpToken()->GetArgumentExpToken(1);
  EXPECT_EQ(scale->DataType(), dtLargeInt);
  EXPECT_EQ(LoadLE<std::int64_t>(scale->Value()), 4294967296);
  EXPECT_EQ(length->DataType(), dtLargeInt);
  EXPECT_EQ(LoadLE<std::int64_t>(length->Value()), 4294967297);
}

// ---- Depth

std::string Chain(std::string_view Operator, std::int32_t Terms) {
  // Chain("OR", 3) gives "a0 OR a1 OR a2", which groups to the left, so a0 ends up as the deepest
  // node.
  std::string text = "a0";
  for (std::int32_t i = 1; i < Terms; ++i)
    text += " " + std::string(Operator) + " a" + std::to_string(i);
  return text;
}

// Nested("ABS(", "a", ")", 2) gives "ABS(ABS(a))", while a count of 0 leaves the inner text alone.
std::string Nested(std::string_view Open, std::string_view Inner, std::string_view Close,
                   std::int32_t Count) {
  std::string text;
  for (std::int32_t i = 0; i < Count; ++i)
    text += Open;
  text += Inner;
  for (std::int32_t i = 0; i < Count; ++i)
    text += Close;
  return text;
}

// The bound applies to the depth of the finished tree and also to the nesting of the text, so
// brackets are limited although they leave no nodes behind.
TEST_F(ExprParserTest, TreesStayWithinTheDepthBound) {
  // A chain of n terms is n nodes deep.
  {
    Tree tree(Parse(Chain("OR", MaxExprTreeDepth)));
    EXPECT_EQ(Depth(tree.Get()), MaxExprTreeDepth);
    std::vector<std::uint8_t> packed;
    // A tree exactly at the bound must also survive packing, so the two steps have to agree on the
    // limit.
    EXPECT_GT(PackExprTree(tree.Get(), packed), 0);
  }
  const std::string tooLong = Chain("+", MaxExprTreeDepth + 1);
  // The tail of the over-long chain from the blank before its last operator on, used to work out
  // the column. With "a0 + a1" the sizes are 7 and 5, and 7 - 5 + 2 = 4 is the column of the "+".
  const std::string lastOperator = " + a" + std::to_string(MaxExprTreeDepth);
  EXPECT_EQ(FailureOf(tooLong),
            (Failure{"Invalid expression + found in filter expression", 1,
                     static_cast<std::int32_t>(tooLong.size() - lastOperator.size() + 2)}));

  // Functions add a level each, brackets none; both nest primaries.
  {
    // One ABS node per level plus the column a itself makes exactly MaxExprTreeDepth.
    Tree tree(Parse(Nested("ABS(", "a", ")", MaxExprTreeDepth - 1)));
    EXPECT_EQ(Depth(tree.Get()), MaxExprTreeDepth);
  }
  {
    Tree tree(Parse(Nested("(", "a", ")", MaxExprTreeDepth - 1)));
    EXPECT_EQ(Depth(tree.Get()), 1);
  }
  // One more bracket than in the accepted case. The error names the token inside the innermost
  // bracket, which stands one column after the MaxExprTreeDepth opening ones.
  EXPECT_EQ(FailureOf(Nested("(", "a", ")", MaxExprTreeDepth)),
            (Failure{"Invalid expression a found in filter expression", 1, MaxExprTreeDepth + 1}));
  EXPECT_EQ(FailureOf(Nested("-(", "a", ")", MaxExprTreeDepth)).message,
            "Invalid expression a found in filter expression");
  // A bound reached by a chain below nested calls.
  const Failure mixed = FailureOf(Nested("ABS(", Chain("+", 1000), ")", 30));
  EXPECT_EQ(mixed.message, "Invalid expression ABS found in filter expression");
  // The ABS whose depth passes the bound, counted from the outside.
  EXPECT_EQ(mixed.column, 1 + 4 * (30 - 1 - (MaxExprTreeDepth - 1000)));
}

// ---- Sub-selects, through a stand-in for the SQL engine

constexpr TMORVATParseOptions WhereOptions{pmAllowExtPredicates, pmAllowParameters,
                                           pmAllowSubSelects, pmAllowTableQualifier};

// Works through a test statement that holds the parser, the root query and the parameter list.
// Errors therefore carry ErrSQLParse and end in "SQL statement".
class ExprParserSubSelectTest : public mtest::EngineTest {
 protected:
  Failure FailureOf(std::string_view Text) {
    // Start stays outside the guarded action, so what is reported comes from the parse itself.
    // Level one is used, which leaves text behind the expression unread.
    Statement.Start(Text);
    return morvat::FailureOf([&] { Tree tree(Statement.Parser.ParseExpression1(WhereOptions)); },
                             ErrSQLParse);
  }
  mtest::TestStatement Statement;
};

// When a bracket after IN opens with SELECT, the parser hands over to a new query and then carries
// on with the outer text. The nodes, the context and the parameters must come out as if the
// sub-select had been read in line.
TEST_F(ExprParserSubSelectTest, HandsTheSelectToTheSqlEngine) {
  Statement.Start(
      "c = ? AND a IN (SELECT x FROM t WHERE y = ?) AND b NOT IN (\n SELECT z FROM u) AND d = ?");
  Tree tree(Statement.Parser.ParseExpression1(WhereOptions));
  EXPECT_EQ(Statement.Parser.Token(), tkEndOfText);
  EXPECT_EQ(
      Shape(tree.Get()),
      "((((c = ?) AND IN[a,{SELECT x FROM t WHERE y = ?}]) AND NOT IN[b,{SELECT z FROM u}]) AND "
      "(d = ?))");
  // During a sub-select the context is the new query; afterwards it has to be the root again, or
  // the nodes of "d = ?" would name the wrong query.
  EXPECT_EQ(Statement.Parser.ObjectContext(), &Statement.Root);
  ASSERT_EQ(Statement.Root.SubQueries.size(), 2u);

  const TMORVATExprToken* in = tree->LeftExpToken()->LeftExpToken()->RightExpToken();
  const TMORVATExprToken* notIn = tree->LeftExpToken()->RightExpToken();
  // IN over a sub-select has operators of its own, eoSUBIN and eoNOTSUBIN, where a list of values
  // gives eoIN and eoNOTIN.
  EXPECT_EQ(in->TokenOperator(), eoSUBIN);
  EXPECT_EQ(notIn->TokenOperator(), eoNOTSUBIN);
  for (std::size_t i = 0; i < 2; ++i) {
    // Argument 0 is the tested column, argument 1 a column node without a field name that carries
    // the query as its source object.
    const TMORVATExprToken* node = (i == 0 ? in : notIn)->GetArgumentExpToken(1);
    mtest::TestQuery& query = Statement.Root.SubQuery(i);
    EXPECT_EQ(node->TokenType(), etFIELD);
    EXPECT_EQ(node->SourceObject(), &query);
    EXPECT_TRUE(query.WantLiveResult);
    EXPECT_EQ(query.SubSelectType, stSubSelect);
    EXPECT_EQ(query.CallingQuery, &Statement.Root);
    // Recorded while the sub-select was being parsed: the parser's context was the query itself,
    // which is how the nodes inside come to name it in the next check.
    EXPECT_EQ(query.ContextWhileParsing, &query);
    EXPECT_EQ(query.Trees.front()->SourceObject(), &query);
  }
  EXPECT_EQ(in->GetArgumentExpToken(1)->Line(), 1);
  // Points at the SELECT word and not at the bracket, which stands at column 16.
  EXPECT_EQ(in->GetArgumentExpToken(1)->Column(), 17);
  EXPECT_EQ(notIn->GetArgumentExpToken(1)->Line(), 2);
  EXPECT_EQ(notIn->GetArgumentExpToken(1)->Column(), 2);
  EXPECT_EQ(in->GetArgumentExpToken(0)->SourceObject(), &Statement.Root);

  // Parameters in the order of the text, the sub-select's among them.
  ASSERT_EQ(Statement.Parameters.Count(), 3);
  EXPECT_EQ(Statement.Parameters.GetObject(0),
            tree->LeftExpToken()->LeftExpToken()->LeftExpToken()->RightExpToken());
  EXPECT_EQ(Statement.Parameters.GetObject(1),
            Statement.Root.SubQuery(0).Trees.back()->RightExpToken());
  // The list refers to the very nodes in the trees, not to copies, so a tree has to outlive the
  // use of its parameters.
  EXPECT_EQ(Statement.Parameters.GetObject(2), tree->RightExpToken()->RightExpToken());
}

// Two levels deep, each query is adopted by the one around it and its text spans from its SELECT
// to before its closing bracket, so the outer text contains the inner one.
TEST_F(ExprParserSubSelectTest, NestedSubSelects) {
  const std::string text = "a IN (SELECT x FROM t WHERE y IN (SELECT z FROM u WHERE v = ?))";
  Statement.Start(text);
  // Both marks are set at the first token. The sub-selects mark their own text with the same
  // parser, so the outer marks survive only if each sub-select puts them back.
  Statement.Parser.MarkStatement();
  Statement.Parser.MarkExpression();
  Tree tree(Statement.Parser.ParseExpression1(WhereOptions));
  // The outer marks outlive the sub-selects' own.
  EXPECT_EQ(Statement.Parser.StatementAsString(), text);
  EXPECT_EQ(Statement.Parser.ExpressionAsString(), text);
  mtest::TestQuery& outer = Statement.Root.SubQuery(0);
  ASSERT_EQ(outer.SubQueries.size(), 1u);
  mtest::TestQuery& inner = outer.SubQuery(0);
  EXPECT_EQ(inner.CallingQuery, &outer);
  EXPECT_EQ(inner.Text, "SELECT z FROM u WHERE v = ?");
  EXPECT_EQ(outer.Text, "SELECT x FROM t WHERE y IN (SELECT z FROM u WHERE v = ?)");
  // Leaving both levels must unwind the context step by step, from inner to outer to the root.
  EXPECT_EQ(Statement.Parser.ObjectContext(), &Statement.Root);
  EXPECT_EQ(Statement.Parameters.Count(), 1);
}

TEST_F(ExprParserSubSelectTest, FailuresRestoreTheContextAndTheParameters) {
  // Earlier expressions of the statement keep their parameters.
  Statement.Start("x = ?");
  // Kept alive to the end of the test, because the parameter list goes on naming its "?" node.
  Tree earlier(Statement.Parser.ParseExpression1(WhereOptions));
  ASSERT_EQ(Statement.Parameters.Count(), 1);

  struct Case {
    std::string text;
    Failure failure;
  };
  const std::string in = " in SQL statement";
  // The rows fail at different depths: inside a sub-select, at its end, in a nested one and
  // halfway through a CASE. Most have already listed markers by then, the first one two of them.
  const Case cases[] = {
      {"a = ? AND b IN (SELECT x FROM t WHERE y = ? AND)",
       {"Expected expression but instead found )" + in, 1, 48}},
      {"a = ? AND b IN (SELECT x FROM t WHERE y = ?", {"Missing )" + in, 1, 44}},
      {"b IN (SELECT x t)", {"Expected FROM but instead found t" + in, 1, 16}},
      {"b IN (SELECT x FROM t WHERE y IN (SELECT 1 FROM u WHERE ? = (?)) AND ?",
       {"Missing )" + in, 1, 71}},
      {"b IN (SELECT x FROM t WHERE CASE y WHEN ? THEN 1 WHEN 2 THEN",
       {"Missing expression" + in, 1, 61}},
      {"b IN (SELECT)", {"Expected expression but instead found )" + in, 1, 13}},
  };
  // Row four opens a sub-select within a sub-select, so the root adopts the outer and the outer
  // adopts the inner. That inner query is the 1 added in the final count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FailureOf(c.text), c.failure);
    EXPECT_EQ(Statement.Parser.ObjectContext(), &Statement.Root);
    // The markers added by the failed text must be gone again, as their nodes were freed with the
    // tree, while the one from the earlier expression stays in first place.
    EXPECT_EQ(Statement.Parameters.Count(), 1);
    EXPECT_EQ(Statement.Parameters.GetObject(0), earlier->RightExpToken());
  }
  // The queries made stay with the query that adopted them.
  EXPECT_EQ(static_cast<std::size_t>(Statement.QueriesCreated),
            Statement.Root.SubQueries.size() + 1);
}

// A CASE operand is copied into every condition and then freed: a marker in
// it would leave the statement's list naming a freed node, and the copies
// would never get its value. Markers in the other parts are listed in order.
TEST_F(ExprParserSubSelectTest, ACaseOperandTakesNoParameter) {
  // The position is that of the marker inside the operand, on the second line.
  EXPECT_EQ(FailureOf("a = ? AND CASE\n ? + 1 WHEN 1 THEN 'x' END = 'x'"),
            (Failure{"Invalid expression ? found in SQL statement", 2, 2}));
  // The marker of "a = ?" is gone as well, although it was valid, because the whole expression was
  // given up.
  EXPECT_EQ(Statement.Parameters.Count(), 0);

  Statement.Start("CASE a WHEN ? THEN ? ELSE ? END = b");
  Tree tree(Statement.Parser.ParseExpression1(WhereOptions));
  const TMORVATExprToken* node = tree->LeftExpToken();
  const TMORVATExprToken* conditions = node->GetArgumentExpToken(0);
  const TMORVATExprToken* results = node->GetArgumentExpToken(1);
  ASSERT_EQ(Statement.Parameters.Count(), 3);
  // The condition is "a = ?", so its marker is the right operand. The list order is WHEN, THEN,
  // ELSE, the order of the text, although conditions and results sit in separate branches of the
  // tree.
  EXPECT_EQ(Statement.Parameters.GetObject(0), conditions->GetArgumentExpToken(0)->RightExpToken());
  EXPECT_EQ(Statement.Parameters.GetObject(1), results->GetArgumentExpToken(0));
  EXPECT_EQ(Statement.Parameters.GetObject(2), results->GetArgumentExpToken(1));
}

// Takes away one requirement at a time: the option, the query in the context, and the statement
// that owns the parser. Each refusal names SELECT.
TEST_F(ExprParserSubSelectTest, NeedsTheOptionAStatementAndAQuery) {
  // The control: the same text parses when all three are present, so the refusals below are due to
  // what is taken away.
  EXPECT_EQ(FailureOf("a IN (SELECT x FROM t)").message, "");
  Statement.Start("a IN (SELECT x FROM t)");
  EXPECT_EQ(morvat::FailureOf([&] { Tree tree(Statement.Parser.ParseExpression1(FilterOptions)); },
                              ErrSQLParse),
            (Failure{"Invalid expression SELECT found in SQL statement", 1, 7}));
  // FailureOf calls Start again, so this check relies on Start leaving the object context as it
  // is.
  Statement.Parser.SetObjectContext(nullptr);
  EXPECT_EQ(FailureOf("a IN (SELECT x FROM t)").message,
            "Invalid expression SELECT found in SQL statement");
  // A parser whose owner is no statement: a cursor's.
  TMORVATExprParser filter(nullptr);
  filter.SetErrorCode(ErrFilterError);
  filter.SetErrorContext("filter expression");
  filter.SetObjectContext(&Statement.Root);
  filter.SetExpression("a IN (SELECT x FROM t) AND b = ?");
  filter.NextToken();
  EXPECT_EQ(
      morvat::FailureOf([&] { Tree tree(filter.ParseExpression1(WhereOptions)); }, ErrFilterError)
          .message,
      "Invalid expression SELECT found in filter expression");
  // A marker needs no statement: it parses into a parameter node even though no list is there to
  // record it.
  filter.SetExpression("b = ?");
  filter.NextToken();
  Tree parameter(filter.ParseExpression1(WhereOptions));
  EXPECT_TRUE(parameter->RightExpToken()->IsParameter());
  // The first text alone created a query. The refused ones stop before that, so no half-made query
  // is left behind.
  EXPECT_EQ(Statement.QueriesCreated, 1);
}

// ---- Parsed, then checked: the two steps of compiling a filter or a WHERE
// clause, meeting on real trees.

// A filter parser and a checker set up as a cursor sets them up, over the
// columns of a small table.
class ExprParseCheckTest : public ExprParserTest {
 protected:
  // What the lookup below copies into a column node. The position in the table gives the field
  // number.
  struct Column {
    std::string_view Name;
    TMORVATDataType DataType;
    std::int32_t DataSize;
  };
  static constexpr Column Columns[] = {{"Name", dtString, 21},
                                       {"Qty", dtInteger, 4},
                                       {"Active", dtBoolean, 2},
                                       {"OrderDate", dtDate, 4}};

  // The checker gets the same code and context as the parser, so an error reads alike whichever
  // step raises it, and CompileFailure can expect a single code.
  void SetUp() override {
    ExprParserTest::SetUp();
    Verifier.SetErrorCode(ErrFilterError);
    Verifier.SetErrorContext("filter expression");
    Verifier.SetOnVerifyField([this](TMORVATExprToken& Token) {
      // Counts names that are not found as well, so zero proves that the checker never asked.
      ++Resolved;
      for (std::size_t i = 0; i < std::size(Columns); ++i) {
        // Names match without regard to case, so "qty" in a filter finds the column Qty.
        if (!AnsiSameText(Token.FieldName(), Columns[i].Name)) continue;
        Token.SetDataType(Columns[i].DataType);
        Token.SetDataSize(Columns[i].DataSize);
        // Field numbers start at 1: Qty is second in the table and gets 2, Active gets 3.
        Token.SetFieldNumber(static_cast<std::uint16_t>(i + 1));
        return true;
      }
      // Tells the checker that the name is unknown, which it reports as "Expected column name" at
      // the position of the node.
      return false;
    });
  }

  // Parses and checks Text as a filter: booleans rewritten, unknown types
  // allowed, no parameters.
  TMORVATExprToken* Compile(std::string_view Text) {
    Tree tree(Parse(Text, FilterOptions));
    // An error thrown here still frees the parsed tree, because the local Tree owns it until the
    // next line.
    Verifier.VerifyExpression(tree.Get(), true, true, false);
    // Takes the pointer out and leaves null, so the Tree frees nothing at the end of the function
    // and the caller becomes the owner.
    return std::exchange(tree.Ref(), nullptr);
  }
  Failure CompileFailure(std::string_view Text) {
    return morvat::FailureOf([&] { Tree tree(Compile(Text)); }, ErrFilterError);
  }

  TMORVATExprVerifier Verifier;
  int Resolved = 0;
};

// The fatal check leaves just this helper, so a null node is reported without being read, and the
// calling test goes on.
void ExpectTyped(const TMORVATExprToken* Node, TMORVATDataType DataType, std::int32_t DataSize) {
  ASSERT_NE(Node, nullptr);
  EXPECT_EQ(Node->DataType(), DataType) << Node->TokenLiteral();
  EXPECT_EQ(Node->DataSize(), DataSize) << Node->TokenLiteral();
}

// The parser leaves columns untyped; the checker looks them up and works upwards. Comparisons and
// the AND become booleans of 2 bytes, while the constants keep the type and size the parser gave
// them.
TEST_F(ExprParseCheckTest, AFilterBecomesTyped) {
  Tree tree(Compile("Name = 'x' AND\n  qty > 5"));
  // Fatal, because the lines below follow child pointers that exist only in a tree of this shape.
  ASSERT_EQ(Shape(tree.Get()), "((Name = 'x') AND (qty > 5))");
  ExpectTyped(tree.Get(), dtBoolean, 2);
  const TMORVATExprToken* name = tree->LeftExpToken();
  const TMORVATExprToken* qty = tree->RightExpToken();
  ExpectTyped(name, dtBoolean, 2);
  ExpectTyped(name->LeftExpToken(), dtString, 21);
  ExpectTyped(name->RightExpToken(), dtString, 2);
  ExpectTyped(qty->LeftExpToken(), dtInteger, 4);
  ExpectTyped(qty->RightExpToken(), dtInteger, 4);
  EXPECT_EQ(qty->LeftExpToken()->FieldNumber(), 2);
  // One lookup for each of the two column nodes.
  EXPECT_EQ(Resolved, 2);
  // The checker links every parsed node to its parent.
  EXPECT_EQ(tree->UpperExpToken(), nullptr);
  EXPECT_EQ(qty->UpperExpToken(), tree.Get());
  EXPECT_EQ(qty->RightExpToken()->UpperExpToken(), qty);
}

// A boolean column standing alone as a condition is rewritten, at the root, under NOT or beside
// OR. One that is already an operand of a comparison stays as it is.
TEST_F(ExprParseCheckTest, BooleanColumnsBecomeComparisonsWithTrue) {
  const struct {
    std::string_view text, shape;
  } cases[] = {
      {"Active", "(Active = TRUE)"},
      {"NOT Active AND Qty > 5", "((NOT (Active = TRUE)) AND (Qty > 5))"},
      {"Qty > 5 OR (Active)", "((Qty > 5) OR (Active = TRUE))"},
      {"Active = FALSE", "(Active = FALSE)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Tree tree(Compile(c.text));
    EXPECT_EQ(Shape(tree.Get()), c.shape);
  }
  Tree tree(Compile("NOT Active"));
  const TMORVATExprToken* rewritten = tree->LeftExpToken();
  EXPECT_EQ(rewritten->TokenType(), etBINARY);
  EXPECT_EQ(rewritten->TokenOperator(), eoEQ);
  ExpectTyped(rewritten, dtBoolean, 2);
  ExpectTyped(rewritten->LeftExpToken(), dtBoolean, 2);
  EXPECT_EQ(rewritten->LeftExpToken()->TokenType(), etFIELD);
  // The rewriting puts a comparison above the column, which keeps its type and field number.
  EXPECT_EQ(rewritten->LeftExpToken()->FieldNumber(), 3);
  const TMORVATExprToken* trueConstant = rewritten->RightExpToken();
  EXPECT_EQ(trueConstant->TokenType(), etCONST);
  ExpectTyped(trueConstant, dtBoolean, 2);
  // TRUE is stored in two bytes as the number 1, the same form the parser gives a TRUE read from
  // the text.
  EXPECT_EQ(LoadLE<std::uint16_t>(trueConstant->Value()), 1);
}

TEST_F(ExprParseCheckTest, DateLiteralsAreConvertedInPlace) {
  // Days counted from 0001-01-01 as day 1: 2024-02-28 is 738944, 2024-12-31
  // is 739251.
  Tree compared(Compile("OrderDate = '2024-02-28'"));
  const TMORVATExprToken* literal = compared->RightExpToken();
  // The string constant turns into a 4-byte date while its literal stays, so a later message can
  // still quote what was written.
  ExpectTyped(literal, dtDate, 4);
  EXPECT_EQ(literal->TokenLiteral(), "'2024-02-28'");
  // The 2023 years before hold 2023 * 365 + 505 - 20 + 5 = 738885 days, counting the leap days of
  // the Gregorian calendar. January 28 days into February adds 31 + 28 = 59, which gives 738944;
  // the whole leap year of 366 days gives 739251.
  EXPECT_EQ(LoadLE<std::int32_t>(literal->Value()), 738944);

  // Either side, and every bound of a BETWEEN.
  Tree reversed(Compile("'2024-02-28' < OrderDate"));
  EXPECT_EQ(LoadLE<std::int32_t>(reversed->LeftExpToken()->Value()), 738944);
  Tree between(Compile("OrderDate BETWEEN '2024-02-28' AND '2024-12-31'"));
  ExpectTyped(between->GetArgumentExpToken(1), dtDate, 4);
  EXPECT_EQ(LoadLE<std::int32_t>(between->GetArgumentExpToken(2)->Value()), 739251);

  // February 30 does not exist, so the text cannot be converted and is reported as a string where
  // a date was expected. The position is that of the literal, column 14 of the second line.
  EXPECT_EQ(CompileFailure("Qty > 5 AND\n OrderDate = '2024-02-30'"),
            (Failure{"Expected NULL, Date, Time, or Timestamp expression but instead found "
                     "'2024-02-30' in filter expression",
                     2, 14}));
}

// Parsing finishes before checking begins, so an unclosed bracket hides any error the checker
// would have found.
TEST_F(ExprParseCheckTest, ParseAndCheckErrorsWithTheirPositions) {
  // A parse error: the checker never sees a tree.
  EXPECT_EQ(CompileFailure("Name = 'x' AND\n  (Qty > 5"),
            (Failure{"Missing ) in filter expression", 2, 11}));
  // No column was looked up, which shows that the checker did not run.
  EXPECT_EQ(Resolved, 0);
  // Check errors at the position the parser gave the node at fault.
  EXPECT_EQ(CompileFailure("Name = 'x' AND\n  Qty > 'abc'"),
            (Failure{"Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, "
                     "Float, or BCD expression but instead found 'abc' in filter expression",
                     2, 9}));
  // The tab counts as one column, so the misspelt name stands at 2:2.
  EXPECT_EQ(CompileFailure("Qty > 5 OR\n\tNmae = 'x'"),
            (Failure{"Expected column name but instead found Nmae in filter expression", 2, 2}));
}

// The copies of a CASE operand point at the operand's text, like every
// other node.
TEST_F(ExprParseCheckTest, CaseOperandCopiesKeepTheirPositions) {
  {
    // The sum is placed at its "+", 2:2, while Qty is at 1:6 and the constant 1 at 2:4. Both
    // copies must give these positions, and not those of the WHEN they were copied into.
    Tree tree(Parse("CASE Qty\n + 1 WHEN 1 THEN 'x' WHEN 2 THEN 'y' END"));
    const TMORVATExprToken* conditions = tree->GetArgumentExpToken(0);
    for (std::int32_t i = 0; i < 2; ++i) {
      const TMORVATExprToken* sum = conditions->GetArgumentExpToken(i)->LeftExpToken();
      EXPECT_EQ(sum->Line(), 2);
      EXPECT_EQ(sum->Column(), 2);
      EXPECT_EQ(sum->LeftExpToken()->Line(), 1);
      EXPECT_EQ(sum->LeftExpToken()->Column(), 6);
      EXPECT_EQ(sum->RightExpToken()->Column(), 4);
    }
  }
  // The name sits in the operand, so the checker meets it in a copy. The error still points at
  // column 7, where the operand was written.
  EXPECT_EQ(CompileFailure("Qty > 5 OR\n CASE Nmae WHEN 1 THEN 'a' END = 'a'"),
            (Failure{"Expected column name but instead found Nmae in filter expression", 2, 7}));
  EXPECT_EQ(CompileFailure("CASE Qty + 'x' WHEN 1 THEN 'a' END = 'a'").line, 1);
}

TEST_F(ExprParseCheckTest, ParametersTakeTheTypeTheyMeet) {
  // Replaces the filter setup of the fixture in both parser and checker, because FailureOf is told
  // to expect ErrSQLParse here.
  Parser.SetErrorCode(ErrSQLParse);
  Parser.SetErrorContext("SQL statement");
  Verifier.SetErrorCode(ErrSQLParse);
  Verifier.SetErrorContext("SQL statement");
  const auto check = [&](std::string_view Text) {
    Tree tree(Parse(Text, WhereOptions));
    // Differs from Compile in the last two flags: unknown types are refused, and a parameter takes
    // its type from the operand beside it.
    Verifier.VerifyExpression(tree.Get(), true, false, /*SetupParameters=*/true);
    return std::exchange(tree.Ref(), nullptr);
  };
  // The marker meets Qty inside the sum before the comparison with 5 is looked at, so it becomes
  // an integer, and the sum does too.
  Tree typed(check("Qty + ? > 5"));
  const TMORVATExprToken* parameter = typed->LeftExpToken()->RightExpToken();
  ASSERT_TRUE(parameter->IsParameter());
  // A NULL of the column's type, sized when a value is bound.
  ExpectTyped(parameter, dtInteger, 0);
  EXPECT_TRUE(parameter->IsNull());
  ExpectTyped(typed->LeftExpToken(), dtInteger, 4);

  // Two markers compared with each other have no type to take over. The error points at the first
  // of them, after three blanks on the second line.
  EXPECT_EQ(morvat::FailureOf([&] { Tree tree(check("Qty > 5 AND\n   ? = ?")); }, ErrSQLParse),
            (Failure{"Cannot infer parameter type in SQL statement", 2, 4}));
}

}  // namespace
}  // namespace morvat
