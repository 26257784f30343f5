#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/base/base_object.h"
#include "engine/base/error_codes.h"
#include "engine/expr/expr_token.h"

namespace morvat {

// ---------------------------------------------------------------------------
// Parse options: what an expression may contain.

enum TMORVATParseModifiers : std::uint8_t {
  pmAllowAggregates = 0,      // SUM, RUNSUM, AVG, STDDEV, MIN, MAX, COUNT, LIST
  pmAllowAllFields = 1,       // "*" and table.* as a primary
  pmAllowExtPredicates = 2,   // LIKE, BETWEEN, IN and their NOT forms, IS [NOT] NULL
  pmAllowParameters = 3,      // "?" parameter markers
  pmAllowSubSelects = 4,      // IN (SELECT ...)
  pmAllowTableQualifier = 5,  // table.column
};

// A set of modifiers in one byte, bit n standing for modifier n.
class TMORVATParseOptions {
 public:
  constexpr TMORVATParseOptions() = default;
  constexpr TMORVATParseOptions(std::initializer_list<TMORVATParseModifiers> Modifiers) {
    for (TMORVATParseModifiers modifier : Modifiers)
      FBits |= Bit(modifier);
  }

  constexpr std::uint8_t Bits() const { return FBits; }
  constexpr bool Contains(TMORVATParseModifiers Modifier) const {
    return (FBits & Bit(Modifier)) != 0;
  }
  constexpr TMORVATParseOptions With(TMORVATParseModifiers Modifier) const {
    return FromBits(static_cast<std::uint8_t>(FBits | Bit(Modifier)));
  }
  constexpr TMORVATParseOptions Without(TMORVATParseModifiers Modifier) const {
    return FromBits(static_cast<std::uint8_t>(FBits & ~Bit(Modifier)));
  }
  friend constexpr bool operator==(TMORVATParseOptions, TMORVATParseOptions) = default;

 private:
  static constexpr std::uint8_t Bit(TMORVATParseModifiers Modifier) {
    return static_cast<std::uint8_t>(1u << Modifier);
  }
  static constexpr TMORVATParseOptions FromBits(std::uint8_t Bits) {
    TMORVATParseOptions options;
    options.FBits = Bits;
    return options;
  }

  std::uint8_t FBits = 0;
};

// ---------------------------------------------------------------------------
// Token codes: a code below 8 names a kind of token, any other code is the
// character itself ("(" 40, ")" 41, "*" 42, "," 44, "." 46, "?" 63, ...).

inline constexpr char tkEndOfText = 0;
inline constexpr char tkIdentifier = 1;     // also every keyword and function name
inline constexpr char tkBracketedName = 2;  // [name]
inline constexpr char tkString = 3;         // 'text'
inline constexpr char tkQuotedName = 4;     // "name"
inline constexpr char tkCharCode = 5;       // # followed by digits
inline constexpr char tkInteger = 6;        // digits only
inline constexpr char tkReal = 7;           // digits with "." or an exponent

// ---------------------------------------------------------------------------

class TMORVATQueryServices;

// The lexer and recursive-descent parser of filter and SQL expressions.
//
// A cursor parses a filter with it; the SQL engine drives it token by token
// through a whole statement (SetExpression, NextToken, the Check and Skip
// tests, the marks) and calls its expression levels for every expression
// inside the statement. For IN (SELECT ...) it hands the token stream to the
// SQL engine (sql_services.h), which parses the sub-select on this parser.
//
// Precedence levels, each parsing the next for its operands:
//   1  level2 { OR level2 }
//   2  level3 { AND level3 }
//   3  NOT level4 | level4                   (NOT applies once)
//   4  level5 [ comparison or predicate ]     (at most one: a = b = c stops at a = b)
//   5  level6 { + | - | || level6 }
//   6  level7 { * | / | MOD level7 }
//   7  + level8 | - level8 | level8          (one sign only)
//   8  primary: constant, column, parameter, (expression), function, CASE
// The right operands of levels 1, 2, 4, 5 and 6 and the operand of NOT are
// parsed without pmAllowAllFields; so are function arguments (COUNT's
// excepted, which may be "*").
//
// Trees are at most MaxExprTreeDepth nodes deep and primaries nest at most
// MaxExprTreeDepth deep (brackets, function arguments, sub-selects): deeper
// text is refused with the invalid-expression error at the node or token
// that passes the bound, so that every later recursive walk of the tree is
// bounded too.
//
// Every error is an engine error of ErrorCode (10051 for filters, 11949 for
// SQL) with the database and table names, the message and the line and
// column. A failing parse frees every node it made; the caller gets nothing.
//
// Not thread-safe: every cursor and statement owns its parser.
class TMORVATExprParser : public TMORVATBaseObject {
 public:
  // Owner: the statement (a TMORVATStatementServices) for SQL, the cursor
  // for filters.
  explicit TMORVATExprParser(TMORVATBaseObject* Owner);
  ~TMORVATExprParser() override;

  TMORVATBaseObject* Owner() const { return FOwner; }

  // ---- Error settings and context

  TMORVATErrorCode ErrorCode() const { return FErrorCode; }
  void SetErrorCode(TMORVATErrorCode Value) { FErrorCode = Value; }
  const std::string& ErrorDBName() const { return FErrorDBName; }
  void SetErrorDBName(std::string_view Value) { FErrorDBName = Value; }
  const std::string& ErrorTableName() const { return FErrorTableName; }
  void SetErrorTableName(std::string_view Value) { FErrorTableName = Value; }
  // The words after " in " in every message ("filter expression").
  const std::string& ErrorContext() const { return FErrorContext; }
  void SetErrorContext(std::string_view Value) { FErrorContext = Value; }
  // Stored as every new node's SourceObject; while SQL is parsed, the query
  // being parsed (sub-selects are attached to it).
  TMORVATBaseObject* ObjectContext() const { return FObjectContext; }
  void SetObjectContext(TMORVATBaseObject* Value) { FObjectContext = Value; }

  // ---- The text and the lexer

  // Takes a copy of the text up to its first zero byte, puts every position
  // at its start and clears the marks; the token code becomes 0. LineOffset
  // and ColumnOffset are the line and column of the text's first character
  // (filters 1 and 1). Call NextToken to read the first token. A text of
  // 2^31 - 1 bytes or more raises std::bad_alloc.
  void SetExpression(std::string_view ExpressionBuffer, std::int32_t LineOffset = 1,
                     std::int32_t ColumnOffset = 1);
  // The text given to SetExpression.
  std::string Expression() const { return std::string(FExpression.data(), FTextLength); }

  // Reads the next token and returns its code. Blanks (characters 1 to 32)
  // and comments ("--" to the end of the line, "/*" to "*/") are skipped; a
  // line feed, a carriage return, or both in that order end a line. A string
  // or quoted name not closed on its line, a bracketed name not closed on its
  // line and a block comment not closed in the text raise the expected-token
  // error ("Missing ...") at their start.
  char NextToken();
  char Token() const { return FToken; }

  // The current token's text as written; the text from the saved token to
  // the end of the current token.
  std::string TokenLiteralString() const;
  std::string SaveTokenLiteralString() const;
  // The current token's value: for quoted and bracketed tokens the text
  // between the delimiters, doubled quotes made single ("''" in strings;
  // both kinds in names); for the others the text as written.
  std::string TokenAsString() const;

  // An identifier, bracketed name or quoted name; a string literal.
  bool TokenIsSymbol() const {
    return FToken == tkIdentifier || FToken == tkBracketedName || FToken == tkQuotedName;
  }
  bool TokenIsString() const { return FToken == tkString; }
  bool CheckToken(char Code) const { return FToken == Code; }
  // An identifier (only) equal to the keyword ignoring case.
  bool CheckTokenSymbol(std::string_view Keyword) const;
  // A string literal whose value equals the text ignoring case.
  bool CheckTokenString(std::string_view Text) const;
  // When the current token has the code, reads the next one and returns true.
  bool SkipToken(char Code);
  // The expected-token error for Code unless the current token has it;
  // ErrorIfNotSkipToken then reads the next token.
  void ErrorIfNotToken(char Code);
  void ErrorIfNotSkipToken(char Code);
  // The expected-expression error naming the keyword unless CheckTokenSymbol.
  void ErrorIfNotSymbol(std::string_view Keyword);

  // Position of the current token and of the saved token, 1-based.
  std::int32_t CurLine() const { return FCurLine; }
  std::int32_t CurColumn() const;
  std::int32_t CurSaveTokenLine() const { return FCurSaveTokenLine; }
  std::int32_t CurSaveTokenColumn() const;

  // Saves the current token as the start of the next node's text.
  void MarkSaveToken();
  // A new node whose literal is SaveTokenLiteralString, at the saved token's
  // line and column, with the ObjectContext as SourceObject. The caller owns it.
  TMORVATExprToken* GetNewExpToken();

  // The text from the mark to the end of the token before the current one;
  // ExpressionAsString without carriage returns and line feeds.
  void MarkStatement() { FStatementPtr = FTokenPtr; }
  std::string StatementAsString() const;
  // The mark, to be put back once a statement nested in the marked one has
  // set its own.
  const char* StatementMark() const { return FStatementPtr; }
  void RestoreStatementMark(const char* Mark) { FStatementPtr = Mark; }
  void MarkExpression() { FExpressionPtr = FTokenPtr; }
  std::string ExpressionAsString() const;

  // ---- Expressions. Each parses one expression of its level from the
  // current token and returns its tree, which the caller owns; the current
  // token is then the first one after it. Nothing checks that the text ends
  // there (see ParseCompleteExpression). ParseExpression1 is the entry for a
  // whole expression.

  TMORVATExprToken* ParseExpression1(TMORVATParseOptions ParseOptions);
  TMORVATExprToken* ParseExpression2(TMORVATParseOptions ParseOptions);
  TMORVATExprToken* ParseExpression3(TMORVATParseOptions ParseOptions);
  TMORVATExprToken* ParseExpression4(TMORVATParseOptions ParseOptions);
  TMORVATExprToken* ParseExpression5(TMORVATParseOptions ParseOptions);
  TMORVATExprToken* ParseExpression6(TMORVATParseOptions ParseOptions);
  TMORVATExprToken* ParseExpression7(TMORVATParseOptions ParseOptions);
  TMORVATExprToken* ParseExpression8(TMORVATParseOptions ParseOptions);

  // The rest of the text as one expression: parses at level 1 from the
  // current token and requires the end of the text; any token left after the expression
  // raises the invalid-expression error for it. (So NOT NOT x, - -5 and
  // a = b = c are refused: the grammar stops before the second NOT, fails at
  // the second sign and stops before the second "=".)
  TMORVATExprToken* ParseCompleteExpression(TMORVATParseOptions ParseOptions);

  // Reads an SQL type name at the current token into FieldToken's data type
  // and sub-type, with a length (argument 1) or a precision and scale
  // (arguments 1 and 2) where the type takes them. An unknown name gives
  // false with nothing read when IgnoreMissing is set, else the
  // expected-expression error "SQL data type".
  bool ParseDataTypeExpression(TMORVATExprToken& FieldToken, TMORVATParseOptions ParseOptions,
                               bool IgnoreMissing);

  // ---- Errors (never return)

  // "Expected X but instead found <current token> in <context>", or
  // "Missing X in <context>" at the end of the text; at the current token.
  [[noreturn]] void ExpectedTokenError(char Expected);
  // The same with a text. Saved: the found text runs from the saved token to
  // the end of the current one, at the saved token's position.
  [[noreturn]] void ExpectedExpressionError(std::string_view Expected, bool Saved = false);
  // "Invalid expression <found text> found in <context>", current or saved.
  [[noreturn]] void InvalidExpressionError(bool Saved = false);
  // "<What> is not supported in <context>", at the current token.
  [[noreturn]] void NotSupportedError(std::string_view What);

 private:
  struct TSubtree;
  struct TNestingGuard;

  // The lexer
  void SkipBlanks();
  void SkipComments();
  void MoveOverChar();
  void ScanQuoted(char Quote, char Code);
  void ScanNumber();
  std::int32_t ColumnAt(const char* Ptr, const char* LinePtr, std::int32_t ColumnOffset) const;

  // Errors
  [[noreturn]] void RaiseParseError(const std::string& Message, std::int32_t Line,
                                    std::int32_t Column);
  [[noreturn]] void RaiseMissing(std::string_view Expected, std::int32_t Line, std::int32_t Column);
  [[noreturn]] void RaiseTooDeep(const TMORVATExprToken& Node);

  // The grammar
  using TLevel = TSubtree (TMORVATExprParser::*)(TMORVATParseOptions);
  template <class TParse>
  auto Guarded(TParse Parse) -> decltype(Parse());
  TMORVATExprToken* Entry(TLevel Level, TMORVATParseOptions Options);
  TSubtree ParseLogical(std::string_view Keyword, TMORVATExprOperator Operator, TLevel Operand,
                        TMORVATParseOptions Options);
  TSubtree ParseOr(TMORVATParseOptions Options);
  TSubtree ParseAnd(TMORVATParseOptions Options);
  TSubtree ParseNot(TMORVATParseOptions Options);
  TSubtree ParseComparison(TMORVATParseOptions Options);
  TSubtree ParsePredicate(TSubtree Left, TMORVATParseOptions Options);
  void ParseSubSelect(TSubtree& Node, TMORVATParseOptions Options);
  TSubtree ParseSum(TMORVATParseOptions Options);
  TSubtree ParseProduct(TMORVATParseOptions Options);
  TSubtree ParseSign(TMORVATParseOptions Options);
  TSubtree ParsePrimary(TMORVATParseOptions Options);
  TSubtree ParseIdentifier(TMORVATParseOptions Options);
  TSubtree ParseColumn(TMORVATParseOptions Options);
  TSubtree ParseConstant();
  TSubtree ParseFunction(std::ptrdiff_t Function, TMORVATParseOptions Options);
  TSubtree ParseCustomFunction(const TMORVATFunctionDefinition& Definition,
                               TMORVATParseOptions Options);
  TSubtree ParseCase(TMORVATParseOptions Options);
  TSubtree ParseCast(TMORVATParseOptions Options);
  bool ParseDataType(TMORVATExprToken& Node, std::int32_t& Depth, TMORVATParseOptions Options,
                     bool IgnoreMissing);

  // Building nodes; every link keeps the tree within MaxExprTreeDepth.
  TSubtree NewNode(TMORVATExprTokenType Type, TMORVATExprOperator Operator);
  TSubtree BinaryNode(TSubtree& Left, TMORVATExprOperator Operator);
  void NoteChildDepth(const TMORVATExprToken& Node, std::int32_t& Depth, std::int32_t ChildDepth);
  void SetLeft(TSubtree& Node, TSubtree Left);
  void SetRight(TSubtree& Node, TSubtree Right);
  void SetArgument(TMORVATExprToken& Node, std::int32_t& Depth, std::int32_t Index,
                   TSubtree Argument);
  void AddArgument(TSubtree& Node, TSubtree Argument);
  void CheckNotAllFields(const TMORVATExprToken& Left);
  void ExpectKeywordOrComma(std::string_view Keyword);
  bool SkipKeywordOrComma(std::string_view Keyword);

  TMORVATBaseObject* FOwner;
  TMORVATErrorCode FErrorCode = 0;
  std::string FErrorDBName;
  std::string FErrorTableName;
  std::string FErrorContext;
  TMORVATBaseObject* FObjectContext = nullptr;

  // The text, zero-terminated, and positions in it.
  std::string FExpression;
  std::size_t FTextLength = 0;
  const char* FPtr;                    // scan position
  const char* FTokenPtr;               // start of the current token
  const char* FSaveTokenPtr;           // start of the saved token
  char FToken = tkEndOfText;           // current token code
  const char* FStringPtr;              // just after the closing delimiter of a quoted token
  const char* FStatementPtr;           // MarkStatement
  const char* FExpressionPtr;          // MarkExpression
  const char* FLastPtr;                // end of the token before the current one
  std::int32_t FCurLine = 1;           // line of the scan position
  const char* FLinePtr;                // start of that line
  std::int32_t FColumnOffset = 1;      // column of that line's first character
  std::int32_t FCurSaveTokenLine = 1;  // the saved token's line,
  const char* FSaveLinePtr;            // its start
  std::int32_t FSaveColumnOffset = 1;  // and the column of its first character

  std::int32_t FNesting = 0;  // primaries and sub-selects being parsed
  std::int32_t FEntries = 0;  // public parse calls in progress
};

}  // namespace morvat
