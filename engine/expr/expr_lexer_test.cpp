/*
 * Feeds short texts to the tokenizer side of TMORVATExprParser and checks the tokens, positions,
 * error reports and text ranges that come back. The fixture sets the error code and context, then
 * each test drives the parser by hand: SetExpression loads a text, NextToken steps through it, and
 * MarkSaveToken, MarkStatement or MarkExpression fix where a later range of text begins. The
 * parser is built with a null owner, so no statement stands behind it. No grammar entry such as
 * ParseExpression1 is called here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/expr/expr_parser.h"
#include "engine/storage/test_engine.h"

namespace morvat {
namespace {

class ExprLexerTest : public mtest::EngineTest {
 protected:
  // The code and context set here are what the error tests expect back: ErrFilterError, and
  // messages that end in "in filter expression".
  void SetUp() override {
    EngineTest::SetUp();
    Parser.SetErrorCode(ErrFilterError);
    Parser.SetErrorContext("filter expression");
  }

  // Every token of the text as "code:literal=value", the value only where it
  // differs from the literal.
  std::vector<std::string> Tokens(std::string_view Text) {
    // Loading the text restarts the parser, so one parser serves every case of a loop.
    Parser.SetExpression(Text);
    std::vector<std::string> tokens;
    while (Parser.NextToken() != tkEndOfText) {
      // The cast keeps a byte above 127 positive where char is signed: the token for "\xFF" prints
      // as 255 and not as -1.
      std::string token = std::to_string(static_cast<std::uint8_t>(Parser.Token())) + ":" +
                          Parser.TokenLiteralString();
      if (Parser.TokenAsString() != Parser.TokenLiteralString())
        token += "=" + Parser.TokenAsString();
      tokens.push_back(token);
    }
    return tokens;
  }

  TMORVATExprParser Parser{nullptr};
};

TEST_F(ExprLexerTest, TokensOfEveryKind) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // The expected lists show where tokens split. "2e-3x" is a real followed by a name, "a--b" loses
  // b to a comment, and "1.2.3" and "12E" are each a single real, so a malformed number passes
  // this stage and is left to the conversion in the grammar.
  const Case cases[] = {
      {"Name_1 $x", {"1:Name_1", "36:$", "1:x"}},
      {"a!b$c@d _x \xE6gte\xFE", {"1:a!b$c@d", "1:_x", "1:\xE6gte\xFE"}},
      {"\xFF", {"255:\xFF"}},
      {"[My Field] [a''b]", {"2:[My Field]=My Field", "2:[a''b]=a'b"}},
      {"'O''Brien' ''", {"3:'O''Brien'=O'Brien", "3:''="}},
      {"\"Col\"\"x\" \"a''b\"", {"4:\"Col\"\"x\"=Col\"x", "4:\"a''b\"=a'b"}},
      {"#65 # #1a", {"5:#65", "5:#", "5:#1", "1:a"}},
      {"12 12+3", {"6:12", "6:12", "43:+", "6:3"}},
      {"1.5 .5 1e5 1E+5 2e-3x", {"7:1.5", "7:.5", "7:1e5", "7:1E+5", "7:2e-3", "1:x"}},
      {"1.2.3 12E .5.5", {"7:1.2.3", "7:12E", "7:.5", "7:.5"}},
      {"a.b .x", {"1:a", "46:.", "1:b", "46:.", "1:x"}},
      {"(),*+-/<=>?|",
       {"40:(", "41:)", "44:,", "42:*", "43:+", "45:-", "47:/", "60:<", "61:=", "62:>", "63:?",
        "124:|"}},
      {"a -- to the end\r\nb /* over\nlines */ c", {"1:a", "1:b", "1:c"}},
      {"- -5 a--b", {"45:-", "45:-", "6:5", "1:a"}},
      {"\x01\x1F \t", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Tokens(c.text), c.tokens);
  }
}

TEST_F(ExprLexerTest, TextEndsAtItsFirstZero) {
  // The lengths are given explicitly because a string_view made from a plain literal would itself
  // stop at the zero byte, and the parser would never see what follows it.
  Parser.SetExpression(std::string_view("a b\0c", 5));
  EXPECT_EQ(Parser.Expression(), "a b");
  EXPECT_EQ(Tokens(std::string_view("a\0b", 3)), std::vector<std::string>{"1:a"});
}

TEST_F(ExprLexerTest, LinesAndColumns) {
  // Only the first line is shifted by the column offset; CR LF, LF and a
  // lone CR each end one line, also inside comments.
  Parser.SetExpression("ab cd\r\n  ef\ngh\rij /* x\r\n*/ kl -- y\n mn", 3, 10);
  struct Position {
    std::string token;
    std::int32_t line, column;
  };
  const Position expected[] = {{"ab", 3, 10}, {"cd", 3, 13}, {"ef", 4, 3}, {"gh", 5, 1},
                               {"ij", 6, 1},  {"kl", 7, 4},  {"mn", 8, 2}};
  for (const Position& p : expected) {
    Parser.NextToken();
    EXPECT_EQ(Parser.TokenLiteralString(), p.token);
    EXPECT_EQ(Parser.CurLine(), p.line) << p.token;
    EXPECT_EQ(Parser.CurColumn(), p.column) << p.token;
  }
  EXPECT_EQ(Parser.NextToken(), tkEndOfText);
}

TEST_F(ExprLexerTest, SavedTokenKeepsItsLineAndColumn) {
  // With a column offset of 5, "first" starts three characters later, at column 8. "second" then
  // becomes the current token, so the checks tell the saved position from the current one.
  Parser.SetExpression("x  first\nsecond", 1, 5);
  Parser.NextToken();
  Parser.NextToken();
  Parser.MarkSaveToken();
  Parser.NextToken();
  EXPECT_EQ(Parser.CurSaveTokenLine(), 1);
  EXPECT_EQ(Parser.CurSaveTokenColumn(), 8);
  // The saved text runs from the start of the saved token to the end of the current one, line
  // break included.
  EXPECT_EQ(Parser.SaveTokenLiteralString(), "first\nsecond");

  // A new node takes its text and position from the saved range, which the grammar relies on
  // whenever it builds a node. The caller owns the node.
  std::unique_ptr<TMORVATExprToken> node(Parser.GetNewExpToken());
  EXPECT_EQ(node->TokenLiteral(), "first\nsecond");
  EXPECT_EQ(node->Line(), 1);
  EXPECT_EQ(node->Column(), 8);
}

TEST_F(ExprLexerTest, UnclosedTokensAreMissingTheirEnd) {
  struct Case {
    std::string text;
    std::string message;
    std::int32_t line, column;
  };
  // The position is that of the opening character, not of the place where the text or line ran
  // out: the quote in "Name = 'abc" is character 8. A line break ends a string or name unclosed,
  // while a comment may run over lines and fails only at the end of the text.
  const Case cases[] = {
      {"Name = 'abc", "Missing ' in filter expression", 1, 8},
      {"Name = 'abc\n'", "Missing ' in filter expression", 1, 8},
      {"x = \"abc\rdef\"", "Missing \" in filter expression", 1, 5},
      {"\n [abc", "Missing ] in filter expression", 2, 2},
      {"[abc\n]", "Missing ] in filter expression", 1, 1},
      {"a /* b\n\n c", "Missing / in filter expression", 1, 3},
      {"a /* b *", "Missing / in filter expression", 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parser.SetExpression(c.text);
    try {
      while (Parser.NextToken() != tkEndOfText) {
      }
      // Reached only when the whole text was tokenized without a throw.
      ADD_FAILURE() << "no error";
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), ErrFilterError);
      EXPECT_EQ(E.ErrorMessage(), c.message);
      EXPECT_EQ(E.ErrorLine(), c.line);
      EXPECT_EQ(E.ErrorColumn(), c.column);
    }
  }
}

TEST_F(ExprLexerTest, TokenTests) {
  Parser.SetExpression("select [select] 'Select' ( \"x\"");
  Parser.NextToken();
  EXPECT_TRUE(Parser.CheckTokenSymbol("SELECT"));
  EXPECT_TRUE(Parser.TokenIsSymbol());
  EXPECT_FALSE(Parser.CheckTokenSymbol("SELEC"));
  Parser.NextToken();
  EXPECT_FALSE(Parser.CheckTokenSymbol("SELECT"));  // identifiers only
  EXPECT_TRUE(Parser.TokenIsSymbol());
  Parser.NextToken();
  EXPECT_TRUE(Parser.TokenIsString());
  EXPECT_TRUE(Parser.CheckTokenString("SELECT"));
  EXPECT_FALSE(Parser.TokenIsSymbol());
  Parser.NextToken();
  // A failed SkipToken leaves the current token in place, so the next call can still match the
  // "(". The successful one also steps on to the quoted name.
  EXPECT_FALSE(Parser.SkipToken(')'));
  EXPECT_TRUE(Parser.SkipToken('('));
  EXPECT_TRUE(Parser.CheckToken(tkQuotedName));
  EXPECT_TRUE(Parser.TokenIsSymbol());
}

// The saved token is the first one; the current token is "b", else the end.
TEST_F(ExprLexerTest, ExpectedErrors) {
  struct Case {
    std::string text;
    std::function<void(TMORVATExprParser&)> raise;
    std::string message;
    std::int32_t line, column;
  };
  // When the text has ended, the message turns from "Expected ... but instead found" into "Missing
  // ...". Passing Saved moves the reported position to the saved token and widens the quoted text
  // to "x  a b".
  const Case cases[] = {
      {"x  a\n  b", [](auto& P) { P.ErrorIfNotToken('('); }, "Expected ( but instead found b in X",
       2, 3},
      {"x  a", [](auto& P) { P.ErrorIfNotSkipToken(')'); }, "Missing ) in X", 1, 5},
      {"x  a b", [](auto& P) { P.ErrorIfNotSymbol("FROM"); },
       "Expected FROM but instead found b in X", 1, 6},
      {"x  a b", [](auto& P) { P.ExpectedExpressionError("WITH or ,", /*Saved=*/true); },
       "Expected WITH or , but instead found x  a b in X", 1, 1},
      {"x  a", [](auto& P) { P.ExpectedExpressionError("WITH or ,", /*Saved=*/true); },
       "Missing WITH or , in X", 1, 1},
      {"x  a b", [](auto& P) { P.InvalidExpressionError(); }, "Invalid expression b found in X", 1,
       6},
      {"x  a b", [](auto& P) { P.InvalidExpressionError(/*Saved=*/true); },
       "Invalid expression x  a b found in X", 1, 1},
  };
  // Replaces the context from SetUp, so these messages end in "in X".
  Parser.SetErrorContext("X");
  Parser.SetErrorDBName("Db");
  Parser.SetErrorTableName("Orders");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parser.SetExpression(c.text);
    Parser.NextToken();
    Parser.MarkSaveToken();
    while (Parser.TokenLiteralString() != "b" && Parser.Token() != tkEndOfText)
      Parser.NextToken();
    try {
      c.raise(Parser);
      ADD_FAILURE() << "no error";
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), ErrFilterError);
      EXPECT_EQ(E.ErrorMessage(), c.message);
      EXPECT_EQ(E.ErrorDatabaseName(), "Db");
      EXPECT_EQ(E.ErrorTableName(), "Orders");
      EXPECT_EQ(E.ErrorLine(), c.line);
      EXPECT_EQ(E.ErrorColumn(), c.column);
    }
  }
}

TEST_F(ExprLexerTest, StatementAndExpressionTexts) {
  Parser.SetExpression("SELECT a,\r\n  b FROM t WHERE x");
  Parser.NextToken();
  Parser.MarkStatement();
  Parser.NextToken();
  Parser.MarkExpression();
  // Stops with FROM as the current token. Both ranges below leave out that token and the blank
  // before it.
  while (!Parser.CheckTokenSymbol("FROM"))
    Parser.NextToken();
  EXPECT_EQ(Parser.StatementAsString(), "SELECT a,\r\n  b");
  // The expression text drops the line break but keeps the two blanks after it; the statement text
  // above keeps the break.
  EXPECT_EQ(Parser.ExpressionAsString(), "a,  b");
  while (Parser.Token() != tkEndOfText)
    Parser.NextToken();
  EXPECT_EQ(Parser.StatementAsString(), "SELECT a,\r\n  b FROM t WHERE x");
}

}  // namespace
}  // namespace morvat
