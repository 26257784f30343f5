#include "engine/base/import_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace morvat {
namespace {

// The parser's text in a heap block of exactly its size (with the
// terminator), so that the address sanitizer sees any read past its end.
class ExactText {
 public:
  explicit ExactText(const std::string& text) : FBytes(new char[text.size() + 1]) {
    std::memcpy(FBytes.get(), text.c_str(), text.size() + 1);
  }
  const char* Data() const { return FBytes.get(); }

 private:
  std::unique_ptr<char[]> FBytes;
};

struct Token {
  char Code;
  std::string Value;
  bool operator==(const Token&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Token& t) {
  return os << "{" << static_cast<int>(t.Code) << ", \"" << t.Value << "\"}";
}

class ImportParserTest : public ::testing::Test {
 protected:
  ImportParserTest() : FParser(nullptr) {
    FParser.SetFieldDelimiter(',');
    FParser.SetErrorCode(11309);
    FParser.SetErrorDBName("shop");
    FParser.SetErrorTableName("customers");
    FParser.SetErrorContext("import data");
  }

  void Start(const std::string& text) {
    FText = std::make_unique<ExactText>(text);
    FParser.SetExpression(FText->Data());
  }

  // All tokens up to and including the end of the text.
  std::vector<Token> Tokens(const std::string& text) {
    Start(text);
    std::vector<Token> result;
    for (int guard = 0; guard < 100; ++guard) {
      const char code = FParser.NextToken();
      result.push_back({code, FParser.TokenAsString()});
      // The value as text, whole and cut to a room of two.
      char text[64];
      EXPECT_EQ(std::string(text, FParser.TokenAsText(text, sizeof text)), result.back().Value);
      EXPECT_EQ(std::string(text, FParser.TokenAsText(text, 2)), result.back().Value.substr(0, 2));
      if (code == ImportTokenEnd) break;
    }
    return result;
  }

  // Runs an action that must raise, and returns the error.
  template <class Action>
  EMORVATImportParserError Raised(Action action) {
    try {
      action();
    } catch (const EMORVATImportParserError& e) {
      return e;
    }
    ADD_FAILURE() << "no error raised";
    return EMORVATImportParserError(0, "", "", "", 0, 0);
  }

  TMORVATImportParser FParser;
  std::unique_ptr<ExactText> FText;
};

constexpr char V = ImportTokenValue;
constexpr char SQ = ImportTokenSingleQuoted;
constexpr char DQ = ImportTokenDoubleQuoted;
constexpr char CR = ImportTokenCarriageReturn;
constexpr char LF = ImportTokenLineFeed;
constexpr char END = ImportTokenEnd;

TEST_F(ImportParserTest, TokensAndValues) {
  struct Case {
    const char* Text;
    std::vector<Token> Expected;
  };
  const Case cases[] = {
      {"a,b\r\n", {{V, "a"}, {',', ","}, {V, "b"}, {CR, "\r"}, {LF, "\n"}, {END, ""}}},
      {"", {{END, ""}}},
      // Leading blanks are skipped, blanks inside and at the end are kept.
      {"   a b  ,x", {{V, "a b  "}, {',', ","}, {V, "x"}, {END, ""}}},
      // Doubled quotes of the value's own kind become one; the other kind stays.
      {"'it''s'", {{SQ, "it's"}, {END, ""}}},
      {"\"say \"\"hi\"\"\"", {{DQ, "say \"hi\""}, {END, ""}}},
      {"'a\"\"b'", {{SQ, "a\"\"b"}, {END, ""}}},
      {"\"a''b\"", {{DQ, "a''b"}, {END, ""}}},
      {"'',\"\"\"\"", {{SQ, ""}, {',', ","}, {DQ, "\""}, {END, ""}}},
      // The delimiter inside a quoted value is text.
      {"'a,b',c", {{SQ, "a,b"}, {',', ","}, {V, "c"}, {END, ""}}},
      // An unquoted value undoes both kinds of doubled quotes.
      {"it''s", {{V, "it's"}, {END, ""}}},
      {"5\"\"x", {{V, "5\"x"}, {END, ""}}},
      {"ab'c,d", {{V, "ab'c"}, {',', ","}, {V, "d"}, {END, ""}}},
      // A line feed alone and empty columns.
      {"a\nb", {{V, "a"}, {LF, "\n"}, {V, "b"}, {END, ""}}},
      {",,", {{',', ","}, {',', ","}, {END, ""}}},
      // Scanning goes on right after a closing quote.
      {"'x'y", {{SQ, "x"}, {V, "y"}, {END, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Tokens(c.Text), c.Expected);
  }
}

TEST_F(ImportParserTest, OtherDelimiterAndEndIsSticky) {
  FParser.SetFieldDelimiter(';');
  EXPECT_EQ(Tokens("a,b;c"), (std::vector<Token>{{V, "a,b"}, {';', ";"}, {V, "c"}, {END, ""}}));
  EXPECT_EQ(FParser.NextToken(), ImportTokenEnd);
  EXPECT_EQ(FParser.NextToken(), ImportTokenEnd);
  EXPECT_TRUE(FParser.CheckToken(ImportTokenEnd));
}

TEST_F(ImportParserTest, LiteralStringIsTheRawToken) {
  Start("  'it''s' ,\"q\"");
  FParser.NextToken();
  EXPECT_EQ(FParser.TokenLiteralString(), "'it''s'");
  EXPECT_EQ(FParser.TokenPtr(), FText->Data() + 2);
  FParser.NextToken();
  EXPECT_EQ(FParser.TokenLiteralString(), ",");
  FParser.NextToken();
  EXPECT_EQ(FParser.TokenLiteralString(), "\"q\"");
}

TEST_F(ImportParserTest, CheckTokenSymbolAndString) {
  Start(
      "Name,'NAME',\xE6"
      "ble,'x'");
  FParser.NextToken();
  EXPECT_TRUE(FParser.CheckToken(ImportTokenValue));
  EXPECT_TRUE(FParser.CheckTokenSymbol("nAME"));
  EXPECT_FALSE(FParser.CheckTokenSymbol("Nam"));
  EXPECT_FALSE(FParser.CheckTokenString("Name"));
  FParser.NextToken();
  FParser.NextToken();
  EXPECT_TRUE(FParser.CheckTokenString("name"));
  EXPECT_FALSE(FParser.CheckTokenSymbol("name"));
  FParser.NextToken();
  FParser.NextToken();
  EXPECT_TRUE(
      FParser.CheckTokenSymbol("\xC6"
                               "BLE"));  // Windows-1252 case pairs
  FParser.NextToken();
  FParser.NextToken();
  EXPECT_TRUE(FParser.CheckTokenString("X"));
}

// ---------------------------------------------------------------------------
// Errors: message, line and column

TEST_F(ImportParserTest, ErrorTexts) {
  struct Case {
    const char* What;
    const char* Text;
    int TokensBefore;  // NextToken calls before the action
    int Action;        // 0 NextToken, 1 ExpectedTokenError(LF), 2 ExpectedExpressionError,
                       // 3 InvalidExpressionError, 4 InvalidError
    std::string Message;
    std::int32_t Column;
  };
  const Case cases[] = {
      // A quoted value that its line ends: the token starts at the quote.
      {"open quote, line end", "'abc\r\n", 0, 0, "Expected ' but instead found 'abc in import data",
       1},
      {"open quote, text end", "x,\"ab", 2, 0, "Expected \" but instead found \"ab in import data",
       3},
      {"open quote after doubled quote", "  'a''", 0, 0,
       "Expected ' but instead found 'a'' in import data", 3},
      {"lone quote at the end", "'", 0, 0, "Expected ' but instead found ' in import data", 1},
      // A missing line feed: "Missing" when the token is the end, a carriage
      // return or a line feed; otherwise "Expected ... but instead found".
      {"missing at end", "a\r", 3, 1, "Missing \n in import data", 3},
      {"missing at carriage return", "a\r\r", 3, 1, "Missing \n in import data", 3},
      {"missing at line feed", "a,\n", 3, 1, "Missing \n in import data", 3},
      {"expected, found value", "a\r b", 3, 1, "Expected \n but instead found b in import data", 4},
      {"expected, found delimiter", "a\r,", 3, 1, "Expected \n but instead found , in import data",
       3},
      // Expected words: "Missing" only at the end of the text.
      {"words at end", "", 1, 2, "Missing field name in import data", 1},
      {"words at value", "xyz", 1, 2, "Expected field name but instead found xyz in import data",
       1},
      {"words at carriage return", "\r", 1, 2,
       "Expected field name but instead found \r in import data", 1},
      // Two blanks between "found" and "in".
      {"invalid expression", "1,abc", 3, 3, "Invalid expression abc found  in import data", 3},
      {"invalid", "", 0, 4, "No fields specified in import data", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Start(c.Text);
    for (int i = 0; i < c.TokensBefore; ++i)
      FParser.NextToken();
    const EMORVATImportParserError e = Raised([&] {
      switch (c.Action) {
        case 0:
          FParser.NextToken();
          break;
        case 1:
          FParser.ExpectedTokenError('\n');
        case 2:
          FParser.ExpectedExpressionError("field name");
        case 3:
          FParser.InvalidExpressionError();
        default:
          FParser.InvalidError("No fields specified");
      }
    });
    EXPECT_EQ(e.Message(), c.Message);
    EXPECT_EQ(e.ErrorCode(), 11309);
    EXPECT_EQ(e.TableName(), "customers");
    EXPECT_EQ(e.DatabaseName(), "shop");
    EXPECT_EQ(e.Line(), 1);
    EXPECT_EQ(e.Column(), c.Column);
  }
}

TEST_F(ImportParserTest, ColumnCountsFromTheStartOfTheCurrentLine) {
  Start("a,b\r\n  c,dd\r\n");
  while (!FParser.CheckToken(ImportTokenLineFeed))
    FParser.NextToken();
  FParser.IncLine();
  EXPECT_EQ(FParser.CurLine(), 2);
  FParser.NextToken();  // c
  EXPECT_EQ(FParser.CurColumn(), 3);
  FParser.NextToken();  // ,
  FParser.NextToken();  // dd
  const EMORVATImportParserError e = Raised([&] { FParser.InvalidExpressionError(); });
  EXPECT_EQ(e.Message(), "Invalid expression dd found  in import data");
  EXPECT_EQ(e.Line(), 2);
  EXPECT_EQ(e.Column(), 5);
  // A new text starts again at line 1.
  Start("x");
  EXPECT_EQ(FParser.CurLine(), 1);
  FParser.NextToken();
  EXPECT_EQ(FParser.CurColumn(), 1);
}

// ---------------------------------------------------------------------------
// The raiser that the engine manager installs

struct RaisedValues {
  TMORVATErrorCode Code;
  std::string DatabaseName, TableName, Message;
  std::int32_t Line, Column;
};

RaisedValues LastRaised;

void ThrowingRaiser(TMORVATErrorCode code, const std::string& db, const std::string& table,
                    const std::string& message, std::int32_t line, std::int32_t column) {
  LastRaised = {code, db, table, message, line, column};
  throw rtl::EDatabaseError("routed: " + message);
}

void ReturningRaiser(TMORVATErrorCode, const std::string&, const std::string&, const std::string&,
                     std::int32_t, std::int32_t) {}

class RaiserGuard {
 public:
  explicit RaiserGuard(TMORVATImportErrorRaiser raiser)
      : FPrevious(SetImportParserErrorRaiser(raiser)) {}
  ~RaiserGuard() { SetImportParserErrorRaiser(FPrevious); }

 private:
  TMORVATImportErrorRaiser FPrevious;
};

TEST_F(ImportParserTest, ErrorsGoThroughTheInstalledRaiser) {
  RaiserGuard guard(&ThrowingRaiser);
  Start("a,b\r\nxy");
  for (int i = 0; i < 5; ++i)
    FParser.NextToken();
  FParser.IncLine();
  FParser.NextToken();
  try {
    FParser.InvalidExpressionError();
    FAIL() << "no error raised";
  } catch (const EMORVATImportParserError&) {
    FAIL() << "the raiser was passed by";
  } catch (const rtl::EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "routed: Invalid expression xy found  in import data");
  }
  EXPECT_EQ(LastRaised.Code, 11309);
  EXPECT_EQ(LastRaised.DatabaseName, "shop");
  EXPECT_EQ(LastRaised.TableName, "customers");
  EXPECT_EQ(LastRaised.Message, "Invalid expression xy found  in import data");
  EXPECT_EQ(LastRaised.Line, 2);
  EXPECT_EQ(LastRaised.Column, 1);
}

TEST_F(ImportParserTest, ARaiserThatReturnsStillEndsInAnError) {
  RaiserGuard guard(&ReturningRaiser);
  Start("");
  const EMORVATImportParserError e = Raised([&] { FParser.InvalidError("No fields specified"); });
  EXPECT_EQ(e.Message(), "No fields specified in import data");
}

// ---------------------------------------------------------------------------
// Mended behaviour

TEST_F(ImportParserTest, BlankDelimiterSeparatesColumns) {
  FParser.SetFieldDelimiter(' ');
  EXPECT_EQ(Tokens("1 ab  'c d'\r\n"), (std::vector<Token>{{V, "1"},
                                                           {' ', " "},
                                                           {V, "ab"},
                                                           {' ', " "},
                                                           {' ', " "},
                                                           {SQ, "c d"},
                                                           {CR, "\r"},
                                                           {LF, "\n"},
                                                           {END, ""}}));
}

// A delimiter whose byte is the code of a value token could not be told from
// such a value (and a value's text would then be cut from a quote that is
// not there): it is refused with the parser's error, whatever the text.
// Other control characters delimit as any character does.
TEST_F(ImportParserTest, DelimitersThatAreValueCodesAreRefused) {
  for (const char delimiter : {V, SQ, DQ}) {
    const std::string code = std::to_string(static_cast<int>(delimiter));
    SCOPED_TRACE(code);
    FParser.SetFieldDelimiter(delimiter);
    for (const std::string& text :
         {std::string(1, delimiter), "a" + std::string(1, delimiter) + "'b'", std::string()}) {
      Start(text);
      const EMORVATImportParserError e = Raised([&] { FParser.NextToken(); });
      EXPECT_EQ(e.Message(), "Invalid field delimiter #" + code + " in import data");
      EXPECT_EQ(e.ErrorCode(), 11309);
      EXPECT_EQ(e.TableName(), "customers");
      EXPECT_EQ(e.Column(), 1);
    }
  }
  FParser.SetFieldDelimiter('\x02');
  EXPECT_EQ(Tokens("a\x02'b'"),
            (std::vector<Token>{{V, "a"}, {'\x02', "\x02"}, {SQ, "b"}, {END, ""}}));
}

TEST_F(ImportParserTest, UnclosedValueGivesItsPartialText) {
  Start("'ab''c\r\n");
  Raised([&] { FParser.NextToken(); });
  EXPECT_TRUE(FParser.CheckToken(ImportTokenSingleQuoted));
  EXPECT_EQ(FParser.TokenAsString(), "ab'c");
  EXPECT_EQ(FParser.TokenLiteralString(), "'ab''c");
}

TEST_F(ImportParserTest, NoTextCountsAsEmpty) {
  TMORVATImportParser fresh(nullptr);
  EXPECT_EQ(fresh.NextToken(), ImportTokenEnd);
  EXPECT_EQ(fresh.CurLine(), 1);
  fresh.SetExpression(nullptr);
  EXPECT_EQ(fresh.NextToken(), ImportTokenEnd);
  EXPECT_EQ(fresh.TokenAsString(), "");
}

// A text of known length: a zero byte inside it is refused where it stands
// (never taken for the end), and the lines count from the line given.
TEST_F(ImportParserTest, ZeroByteInsideAKnownLengthIsRefusedAtItsPlace) {
  struct Case {
    std::string Text;
    std::int32_t Column;
  };
  const std::vector<Case> cases = {
      {std::string("ab,c\0d", 6), 5},      // between values
      {std::string("ab,\"c\0d\"", 8), 6},  // inside a quoted value
      {std::string("\0", 1), 1},           // the whole text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Column);
    const std::string text = c.Text;
    FText = std::make_unique<ExactText>(text);
    FParser.SetExpression(FText->Data(), text.size(), 40);
    const auto e = Raised([&] {
      for (int guard = 0; guard < 10; ++guard)
        FParser.NextToken();
    });
    EXPECT_EQ(e.Message(), "Invalid character #0 in import data");
    EXPECT_EQ(e.Line(), 40);
    EXPECT_EQ(e.Column(), c.Column);
  }
}

TEST_F(ImportParserTest, KnownLengthTextEndsAtItsTerminatorAndCountsFromTheStartLine) {
  const std::string text = "a\r\nb";
  FText = std::make_unique<ExactText>(text);
  FParser.SetExpression(FText->Data(), text.size(), 70000);
  EXPECT_EQ(FParser.NextToken(), V);
  EXPECT_EQ(FParser.NextToken(), ImportTokenCarriageReturn);
  EXPECT_EQ(FParser.NextToken(), ImportTokenLineFeed);
  FParser.IncLine();
  EXPECT_EQ(FParser.NextToken(), V);
  EXPECT_EQ(FParser.NextToken(), ImportTokenEnd);
  EXPECT_EQ(FParser.CurLine(), 70001);
  const auto e = Raised([&] { FParser.InvalidExpressionError(); });
  EXPECT_EQ(e.Line(), 70001);
  EXPECT_EQ(e.Column(), 2);
}

}  // namespace
}  // namespace morvat
