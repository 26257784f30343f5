// The lexer half of TMORVATExprParser: the text, its tokens and positions,
// the marks and the parse errors.

#include <cstring>
#include <limits>
#include <new>

#include "engine/base/ansi_case.h"
#include "engine/base/name_helpers.h"
#include "engine/base/text_helpers.h"
#include "engine/expr/expr_parser.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

namespace {

// Control characters count as blanks too. Zero does not, and SkipBlanks relies on that to stop at
// the end of the text.
bool IsBlank(char C) {
  const auto c = static_cast<std::uint8_t>(C);
  return c >= 1 && c <= 32;
}

bool IsLineBreak(char C) {
  return C == '\r' || C == '\n';
}

bool IsExponentChar(char C) {
  return C == 'E' || C == 'e';
}

}  // namespace

// An empty text gives every position pointer a valid target, so NextToken works at once and
// reports the end of the text.
TMORVATExprParser::TMORVATExprParser(TMORVATBaseObject* Owner) : FOwner(Owner) {
  SetExpression({});
}

TMORVATExprParser::~TMORVATExprParser() = default;

// Replaces the text and puts all positions back to its start. Only the part before the first zero
// character counts. No token is read yet: the current one is tkEndOfText until NextToken is
// called.
void TMORVATExprParser::SetExpression(std::string_view ExpressionBuffer, std::int32_t LineOffset,
                                      std::int32_t ColumnOffset) {
  const std::size_t zero = ExpressionBuffer.find('\0');
  if (zero != std::string_view::npos) ExpressionBuffer = ExpressionBuffer.substr(0, zero);
  // Sizes and positions in the text are 32-bit (the terminator included).
  if (ExpressionBuffer.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::bad_alloc();
  // The parser scans its own copy, so the caller's buffer may go away. Assigning can move the
  // characters, which is why each pointer into the old text is set again below.
  FExpression.assign(ExpressionBuffer);
  FTextLength = ExpressionBuffer.size();
  const char* start = FExpression.c_str();
  FPtr = FTokenPtr = FSaveTokenPtr = FStringPtr = start;
  FStatementPtr = FExpressionPtr = FLastPtr = start;
  FLinePtr = FSaveLinePtr = start;
  FToken = tkEndOfText;
  FCurLine = FCurSaveTokenLine = LineOffset;
  FColumnOffset = FSaveColumnOffset = ColumnOffset;
}

// ---- Scanning

void TMORVATExprParser::MoveOverChar() {
  const char c = *FPtr++;
  // A carriage return directly before a line feed ends its line with the feed.
  if (c == '\n' || (c == '\r' && *FPtr != '\n')) {
    // Columns are measured from FLinePtr. The offset goes back to 1 here, so the caller's column
    // offset applies to the first line only.
    ++FCurLine;
    FLinePtr = FPtr;
    FColumnOffset = 1;
  }
}

void TMORVATExprParser::SkipBlanks() {
  while (IsBlank(*FPtr))
    MoveOverChar();
}

void TMORVATExprParser::SkipComments() {
  // Blanks and comments may alternate, so the loop runs until neither follows.
  for (;;) {
    SkipBlanks();
    if (FPtr[0] == '-' && FPtr[1] == '-') {
      // Stops before the line break and leaves it to SkipBlanks, which counts the line.
      while (*FPtr != '\0' && !IsLineBreak(*FPtr))
        ++FPtr;
    } else if (FPtr[0] == '/' && FPtr[1] == '*') {
      // Kept so that an unclosed comment is reported where it opens and not at the end of the
      // text.
      const std::int32_t line = FCurLine;
      const std::int32_t column = ColumnAt(FPtr, FLinePtr, FColumnOffset);
      FPtr += 2;
      while (!(FPtr[0] == '*' && FPtr[1] == '/')) {
        if (*FPtr == '\0') RaiseMissing("/", line, column);
        MoveOverChar();
      }
      FPtr += 2;
    } else {
      return;
    }
  }
}

// A string literal or quoted name: up to the next single Quote on the same
// line; two Quotes in a row stand for one.
void TMORVATExprParser::ScanQuoted(char Quote, char Code) {
  ++FPtr;
  for (;;) {
    const char c = *FPtr;
    if (c == '\0' || IsLineBreak(c))
      RaiseMissing(std::string_view(&Quote, 1), FCurLine, CurColumn());
    ++FPtr;
    if (c == Quote) {
      // In 'a''b' the second quote is followed by another, so both are passed and the token ends
      // at the last one. The doubled quote stays in the token until TokenAsString.
      if (*FPtr != Quote) break;
      ++FPtr;
    }
  }
  FStringPtr = FPtr;
  FToken = Code;
}

// Digits are an integer; ".", an exponent letter and a sign right after it
// make a real number (1.2.3 and 12E are real tokens that fail as numbers).
// A real number may also start with "." and a digit; a second "." ends it.
void TMORVATExprParser::ScanNumber() {
  FToken = tkInteger;
  if (*FPtr == '.') {
    FToken = tkReal;
    ++FPtr;
  }
  // Reflects a leading point only and does not change in the loop: 1.2.3 stays one token, while
  // .5.5 splits into .5 and .5.
  const bool dotSeen = FToken == tkReal;
  for (;;) {
    const char c = *FPtr;
    if (IsDigitChar(c)) {
      ++FPtr;
    } else if ((c == '.' && !dotSeen) || IsExponentChar(c) ||
               ((c == '+' || c == '-') && IsExponentChar(FPtr[-1]))) {
      // A sign belongs to the number only right after an exponent letter: 1E+5 is one token, but
      // in 1+5 the number ends at 1.
      FToken = tkReal;
      ++FPtr;
    } else {
      return;
    }
  }
}

char TMORVATExprParser::NextToken() {
  // The end of the previous token, taken before blanks and comments are skipped. StatementAsString
  // and ExpressionAsString stop here and so leave out the token read ahead.
  FLastPtr = FPtr;
  SkipComments();
  FTokenPtr = FPtr;
  const char c = *FPtr;
  if (IsIdentStartChar(c)) {
    ++FPtr;
    while (IsIdentChar(*FPtr) || IsExtraIdentChar(*FPtr))
      ++FPtr;
    FToken = tkIdentifier;
  } else if (c == '#') {
    ++FPtr;
    while (IsDigitChar(*FPtr))
      ++FPtr;
    FToken = tkCharCode;
  } else if (c == '\'') {
    ScanQuoted('\'', tkString);
  } else if (c == '"') {
    ScanQuoted('"', tkQuotedName);
  } else if (c == '[') {
    ++FPtr;
    // The first closing bracket ends the name; doubling it has no effect here, unlike with quotes.
    while (*FPtr != ']') {
      if (*FPtr == '\0' || IsLineBreak(*FPtr)) RaiseMissing("]", FCurLine, CurColumn());
      ++FPtr;
    }
    ++FPtr;
    FStringPtr = FPtr;
    FToken = tkBracketedName;
  } else if (IsDigitChar(c) || (c == '.' && IsDigitChar(FPtr[1]))) {
    ScanNumber();
  } else if (c == '\0') {
    // The position does not move, so further calls keep returning the end of the text.
    FToken = tkEndOfText;
  } else {
    // Any other character is its own token code, which lets callers test for a parenthesis or
    // comma by the character itself.
    ++FPtr;
    FToken = c;
  }
  return FToken;
}

// ---- The current token

std::string TMORVATExprParser::TokenLiteralString() const {
  return std::string(FTokenPtr, FPtr);
}

std::string TMORVATExprParser::SaveTokenLiteralString() const {
  // Runs from the marked token to the end of the current one, with everything between them.
  return std::string(FSaveTokenPtr, FPtr);
}

std::string TMORVATExprParser::TokenAsString() const {
  switch (FToken) {
    case tkString:
      // Cuts one delimiter off each end. The scanner accepts such a token only when it is closed,
      // so its length is at least 2.
      return UndoubleQuotes('\'', std::string_view(FTokenPtr + 1, FPtr - FTokenPtr - 2));
    case tkBracketedName:
    case tkQuotedName:
      return UndoubleQuotes('\0', std::string_view(FTokenPtr + 1, FPtr - FTokenPtr - 2));
    default:
      return TokenLiteralString();
  }
}

// Only a plain identifier can match, so a quoted or bracketed name is never taken for a keyword.
bool TMORVATExprParser::CheckTokenSymbol(std::string_view Keyword) const {
  return FToken == tkIdentifier &&
         AnsiSameText(std::string_view(FTokenPtr, FPtr - FTokenPtr), Keyword);
}

bool TMORVATExprParser::CheckTokenString(std::string_view Text) const {
  return FToken == tkString && AnsiSameText(TokenAsString(), Text);
}

// On true the token has been consumed and the next one is already current; on false nothing has
// moved.
bool TMORVATExprParser::SkipToken(char Code) {
  if (FToken != Code) return false;
  NextToken();
  return true;
}

void TMORVATExprParser::ErrorIfNotToken(char Code) {
  if (FToken != Code) ExpectedTokenError(Code);
}

void TMORVATExprParser::ErrorIfNotSkipToken(char Code) {
  ErrorIfNotToken(Code);
  NextToken();
}

void TMORVATExprParser::ErrorIfNotSymbol(std::string_view Keyword) {
  if (!CheckTokenSymbol(Keyword)) ExpectedExpressionError(Keyword);
}

// ---- Positions and marks

std::int32_t TMORVATExprParser::ColumnAt(const char* Ptr, const char* LinePtr,
                                         std::int32_t ColumnOffset) const {
  // With an offset of 1, the third character of a line is 2 + 1 = column 3.
  return static_cast<std::int32_t>(Ptr - LinePtr) + ColumnOffset;
}

std::int32_t TMORVATExprParser::CurColumn() const {
  // Correct because no token contains a line break, so FLinePtr is still the start of the token's
  // line.
  return ColumnAt(FTokenPtr, FLinePtr, FColumnOffset);
}

std::int32_t TMORVATExprParser::CurSaveTokenColumn() const {
  return ColumnAt(FSaveTokenPtr, FSaveLinePtr, FSaveColumnOffset);
}

// Line number, line start and column offset are saved with the pointer, because scanning on
// changes all three.
void TMORVATExprParser::MarkSaveToken() {
  FSaveTokenPtr = FTokenPtr;
  FCurSaveTokenLine = FCurLine;
  FSaveLinePtr = FLinePtr;
  FSaveColumnOffset = FColumnOffset;
}

// The literal runs from the mark to the end of the current token, so this must be called after
// MarkSaveToken and before the scanner moves beyond the expression. The caller owns the new node.
TMORVATExprToken* TMORVATExprParser::GetNewExpToken() {
  auto* node = new TMORVATExprToken;
  node->SetTokenLiteral(std::string_view(FSaveTokenPtr, FPtr - FSaveTokenPtr));
  node->SetLine(FCurSaveTokenLine);
  node->SetColumn(CurSaveTokenColumn());
  node->SetSourceObject(FObjectContext);
  return node;
}

std::string TMORVATExprParser::StatementAsString() const {
  if (FLastPtr <= FStatementPtr) return {};
  return std::string(FStatementPtr, FLastPtr);
}

std::string TMORVATExprParser::ExpressionAsString() const {
  if (FLastPtr <= FExpressionPtr) return {};
  return RemoveLineBreaks(std::string_view(FExpressionPtr, FLastPtr - FExpressionPtr));
}

// ---- Errors

void TMORVATExprParser::RaiseParseError(const std::string& Message, std::int32_t Line,
                                        std::int32_t Column) {
  // Must not return: ScanQuoted, for one, would otherwise step past the terminator and read on.
  GetEngineManager().RaiseError(FErrorCode, /*ErrorRemoteName=*/{}, /*ErrorUserName=*/{},
                                FErrorDBName, FErrorTableName, /*ErrorFieldName=*/{},
                                /*ErrorIndexName=*/{}, Message, /*ErrorProcedureName=*/{},
                                /*ErrorScheduledEventName=*/{}, Line, Column);
}

void TMORVATExprParser::RaiseMissing(std::string_view Expected, std::int32_t Line,
                                     std::int32_t Column) {
  RaiseParseError("Missing " + std::string(Expected) + " in " + FErrorContext, Line, Column);
}

void TMORVATExprParser::ExpectedTokenError(char Expected) {
  ExpectedExpressionError(std::string_view(&Expected, 1), /*Saved=*/false);
}

void TMORVATExprParser::ExpectedExpressionError(std::string_view Expected, bool Saved) {
  const std::int32_t line = Saved ? FCurSaveTokenLine : FCurLine;
  const std::int32_t column = Saved ? CurSaveTokenColumn() : CurColumn();
  // At the end of the text there is no token to quote, so the message names only what is missing.
  if (FToken == tkEndOfText) RaiseMissing(Expected, line, column);
  RaiseParseError("Expected " + std::string(Expected) + " but instead found " +
                      (Saved ? SaveTokenLiteralString() : TokenLiteralString()) + " in " +
                      FErrorContext,
                  line, column);
}

void TMORVATExprParser::InvalidExpressionError(bool Saved) {
  RaiseParseError("Invalid expression " +
                      (Saved ? SaveTokenLiteralString() : TokenLiteralString()) + " found in " +
                      FErrorContext,
                  Saved ? FCurSaveTokenLine : FCurLine, Saved ? CurSaveTokenColumn() : CurColumn());
}

void TMORVATExprParser::NotSupportedError(std::string_view What) {
  RaiseParseError(std::string(What) + " is not supported in " + FErrorContext, FCurLine,
                  CurColumn());
}

void TMORVATExprParser::RaiseTooDeep(const TMORVATExprToken& Node) {
  // The position comes from the node, since the parser may already be far beyond it.
  RaiseParseError("Invalid expression " + Node.TokenLiteral() + " found in " + FErrorContext,
                  Node.Line(), Node.Column());
}

}  // namespace morvat
