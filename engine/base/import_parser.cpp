/*
 * Splits delimited text into tokens in one forward pass over the caller's buffer.
 * SetFieldDelimiter builds a table of character classes that drives the scan, and SetExpression
 * puts the pointers on a text. Each scan then leaves the token's code, its start and the scanning
 * position in fields. The value readers and error methods work from those fields, so their results
 * hold for the latest token until the next scan. Values are cut and their quotes undone only when
 * asked for, and errors of the parser leave through RaiseParserError.
 */
#include "engine/base/import_parser.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "engine/base/ansi_case.h"
#include "engine/base/name_helpers.h"

namespace morvat {

namespace {

// Shared by all parsers of the process. Being atomic, it can be swapped while another thread
// reports an error.
std::atomic<TMORVATImportErrorRaiser> ImportErrorRaiser{nullptr};

// The text that the parser scans when it has been given none.
constexpr char EmptyText[] = "";

}  // namespace

TMORVATImportErrorRaiser SetImportParserErrorRaiser(TMORVATImportErrorRaiser Raiser) {
  return ImportErrorRaiser.exchange(Raiser);
}

EMORVATImportParserError::EMORVATImportParserError(TMORVATErrorCode ErrorCode,
                                                   std::string DatabaseName, std::string TableName,
                                                   std::string Message, std::int32_t Line,
                                                   std::int32_t Column)
    : rtl::EDatabaseError(std::move(Message)),
      FErrorCode(ErrorCode),
      FDatabaseName(std::move(DatabaseName)),
      FTableName(std::move(TableName)),
      FLine(Line),
      FColumn(Column) {}

EMORVATImportParserError::~EMORVATImportParserError() = default;

TMORVATImportParser::TMORVATImportParser(TMORVATBaseObject* Owner) : FOwner(Owner) {
  // The class table must be filled before the first scan, since the zero byte ends a scan only
  // through its class bits.
  SetFieldDelimiter('\0');
  SetExpression(nullptr);
}

void TMORVATImportParser::SetFieldDelimiter(char Value) {
  FFieldDelimiter = Value;
  // Starts from zero so that the bits of an earlier delimiter do not survive a change.
  std::fill(std::begin(FCharClasses), std::end(FCharClasses), 0);
  for (const char c : {'\0', '\n', '\r'})
    FCharClasses[static_cast<unsigned char>(c)] = StopChar | EndsSingleQuoted | EndsDoubleQuoted;
  // Bits are added, not assigned, because the delimiter may be a character that already has
  // classes. With ',' the comma ends as 1 + 16 = 17, and a carriage return as 7 + 16 = 23.
  FCharClasses[static_cast<unsigned char>(Value)] |= StopChar;
  FCharClasses[static_cast<unsigned char>('\'')] |= EndsSingleQuoted | QuoteChar;
  FCharClasses[static_cast<unsigned char>('"')] |= EndsDoubleQuoted | QuoteChar;
  for (const char c : {'\r', '\n', Value}) {
    // Blanks before the token are skipped unless the blank is the
    // delimiter; quotes open values; zero may be the end or refused; a
    // delimiter that is a value's code is refused.
    const bool single = c != '\0' && c != '\'' && c != '"' && (c != ' ' || Value == ' ') &&
                        Value != ImportTokenValue && Value != ImportTokenSingleQuoted &&
                        Value != ImportTokenDoubleQuoted;
    if (single) FCharClasses[static_cast<unsigned char>(c)] |= SingleCharToken;
  }
}

TMORVATImportParser::~TMORVATImportParser() = default;

void TMORVATImportParser::SetExpression(const char* ExpressionBuffer) {
  const char* text = ExpressionBuffer != nullptr ? ExpressionBuffer : EmptyText;
  SetExpression(text, std::strlen(text), 1);
}

void TMORVATImportParser::SetExpression(const char* ExpressionBuffer, std::size_t Length,
                                        std::int32_t StartLine) {
  if (ExpressionBuffer == nullptr) {
    ExpressionBuffer = EmptyText;
    Length = 0;
  }
  // Every position restarts together, so an error raised before the first scan reports column 1.
  // The delimiter and the error fields keep their values.
  FExpression = ExpressionBuffer;
  FTextEnd = ExpressionBuffer + Length;
  FPtr = FExpression;
  FTokenPtr = FExpression;
  FStringPtr = FExpression;
  FLinePtr = FExpression;
  FQuoteClosed = false;
  FMayHaveQuotes = true;
  FToken = ImportTokenEnd;
  FCurLine = StartLine;
}

// Returns only for the terminator. For an earlier zero byte it first makes that byte the current
// token, so the error's column points at it: in "ab,c\0d" of length 6 the byte at offset 4 gives
// column 5.
void TMORVATImportParser::CheckZeroByte(const char* At) {
  if (At >= FTextEnd) return;
  FPtr = At;
  FTokenPtr = At;
  FToken = ImportTokenEnd;
  InvalidError("Invalid character #0");
}

void TMORVATImportParser::SkipBlanks() {
  while (*FPtr == ' ')
    ++FPtr;
}

// Call it after the line feed has been taken and before the next token is scanned; otherwise the
// columns of the new line are counted from the wrong place.
void TMORVATImportParser::IncLine() {
  ++FCurLine;
  FLinePtr = FPtr;
}

char TMORVATImportParser::ScanToken() {
  // With a blank as the field delimiter the blanks are the delimiters and
  // must not be passed over.
  if (FFieldDelimiter != ' ') SkipBlanks();
  // Set before any check can raise, because the error column is computed from it.
  FTokenPtr = FPtr;
  // Until the scan shows otherwise.
  FMayHaveQuotes = true;
  // NextToken cannot bypass this check: SetFieldDelimiter gives no character the SingleCharToken
  // bit when the delimiter is one of these codes.
  if (FFieldDelimiter == ImportTokenValue || FFieldDelimiter == ImportTokenSingleQuoted ||
      FFieldDelimiter == ImportTokenDoubleQuoted)
    InvalidError("Invalid field delimiter #" +
                 std::to_string(static_cast<unsigned char>(FFieldDelimiter)));
  const char first = *FPtr;

  if (first == '\'' || first == '"') {
    // Stored before the scan, so the partial text of an unclosed value can still be read after the
    // error.
    FToken = first == '\'' ? ImportTokenSingleQuoted : ImportTokenDoubleQuoted;
    const std::uint8_t ends = first == '\'' ? EndsSingleQuoted : EndsDoubleQuoted;
    const char* p = FPtr + 1;
    bool doubled = false;
    // No length test is needed: the terminating zero carries both end bits and stops the inner
    // loop.
    for (;;) {
      // Passes over the characters that need no look.
      while ((ClassOf(*p) & ends) == 0)
        ++p;
      const char c = *p;
      if (c == '\0') CheckZeroByte(p);
      if (c == '\0' || c == '\r' || c == '\n') {
        // The value is not closed on its line.
        FPtr = p;
        // With no closing quote to drop, TokenText must take everything up to this point.
        FStringPtr = p;
        FQuoteClosed = false;
        ExpectedTokenError(first);
      }
      ++p;
      if (c == first) {
        // A doubled quote stands for one quote; p[0] is at most the terminator.
        if (*p != first) break;
        // In 'it''s' the third quote follows the second, so both are passed and the scan goes on
        // to the last quote, which closes the value.
        ++p;
        doubled = true;
      }
    }
    FPtr = p;
    FStringPtr = p;
    FQuoteClosed = true;
    // Only doubled quotes of the value's own kind count. For 'a""b' this stays false and the text
    // is copied as it stands.
    FMayHaveQuotes = doubled;
    return FToken;
  }

  if (IsStopChar(first)) {
    if (first == '\0') CheckZeroByte(FPtr);
    FToken = first;
    // The end is not stepped over, so further calls return it again and never read past the
    // buffer.
    if (first != '\0') ++FPtr;
    return FToken;
  }

  // The first character is already known to be neither a quote nor a stop character. A quote
  // further on does not end the value: ab'c,d gives ab'c.
  const char* p = FPtr + 1;
  bool quotes = false;
  for (;;) {
    while ((ClassOf(*p) & (StopChar | QuoteChar)) == 0)
      ++p;
    if (IsStopChar(*p)) break;
    quotes = true;
    ++p;
  }
  FPtr = p;
  FMayHaveQuotes = quotes;
  FToken = ImportTokenValue;
  return FToken;
}

std::string TMORVATImportParser::TokenLiteralString() const {
  return std::string(FTokenPtr, static_cast<std::size_t>(FPtr - FTokenPtr));
}

std::string TMORVATImportParser::TokenAsString() const {
  std::string value;
  TokenAsString(value);
  return value;
}

namespace {

// Whether Text has a quote that may be doubled: Quote, or for no quote
// ('\0') either kind. One pass over the text (a search for either quote by
// find_first_of costs a library call per character).
bool HasQuote(char Quote, std::string_view Text) {
  if (Quote != '\0') return Text.find(Quote) != std::string_view::npos;
  return std::any_of(Text.begin(), Text.end(), [](char c) { return c == '\'' || c == '"'; });
}

}  // namespace

void TMORVATImportParser::TokenAsString(std::string& Value) const {
  // Neither quote: both kinds of doubled quotes are undone.
  const char quote =
      FToken == ImportTokenSingleQuoted || FToken == ImportTokenDoubleQuoted ? *FTokenPtr : '\0';
  const std::string_view text = TokenText();
  // FMayHaveQuotes can be true without any quote being there, so the text is searched before the
  // costlier rebuilding.
  if (FMayHaveQuotes && HasQuote(quote, text)) {
    Value = UndoubleQuotes(quote, text);
  } else {
    Value.assign(text);
  }
}

// The cut comes after undoubling, so Room counts bytes of the finished value: 'it''s' with Room 3
// gives it'. No terminator is written.
std::size_t TMORVATImportParser::UndoubledTokenAsText(char* Out, std::size_t Room) const {
  std::string value;
  TokenAsString(value);
  const std::size_t length = std::min(value.size(), Room);
  std::memcpy(Out, value.data(), length);
  return length;
}

// A quoted value never matches, even with equal text, so a keyword can be told from data.
bool TMORVATImportParser::CheckTokenSymbol(std::string_view Value) const {
  return FToken == ImportTokenValue && AnsiSameText(TokenAsString(), Value);
}

bool TMORVATImportParser::CheckTokenString(std::string_view Value) const {
  return (FToken == ImportTokenSingleQuoted || FToken == ImportTokenDoubleQuoted) &&
         AnsiSameText(TokenAsString(), Value);
}

// Decides by the character at the token's start, not by FToken. An unclosed quoted value starts
// with its quote and therefore reports "Expected" with the partial text.
void TMORVATImportParser::ExpectedTokenError(char ExpectedToken) const {
  const char at = *FTokenPtr;
  if (at == '\0' || at == '\r' || at == '\n')
    RaiseParserError("Missing " + std::string(1, ExpectedToken) + " in " + FErrorContext);
  RaiseParserError("Expected " + std::string(1, ExpectedToken) + " but instead found " +
                   TokenLiteralString() + " in " + FErrorContext);
}

void TMORVATImportParser::ExpectedExpressionError(std::string_view ExpectedExpression) const {
  if (*FTokenPtr == '\0')
    RaiseParserError("Missing " + std::string(ExpectedExpression) + " in " + FErrorContext);
  RaiseParserError("Expected " + std::string(ExpectedExpression) + " but instead found " +
                   TokenLiteralString() + " in " + FErrorContext);
}

void TMORVATImportParser::InvalidExpressionError() const {
  RaiseParserError("Invalid expression " + TokenLiteralString() + " found " + " in " +
                   FErrorContext);
}

void TMORVATImportParser::InvalidError(std::string_view InvalidMessage) const {
  RaiseParserError(std::string(InvalidMessage) + " in " + FErrorContext);
}

void TMORVATImportParser::RaiseParserError(std::string Message) const {
  const std::int32_t line = FCurLine;
  const std::int32_t column = CurColumn();
  // Loaded once, so the pointer tested is the pointer called even if the raiser is replaced
  // meanwhile. Message is moved only after the raiser has had its chance to read it.
  if (const TMORVATImportErrorRaiser raiser = ImportErrorRaiser.load(); raiser != nullptr)
    raiser(FErrorCode, FErrorDBName, FErrorTableName, Message, line, column);
  throw EMORVATImportParserError(FErrorCode, FErrorDBName, FErrorTableName, std::move(Message),
                                 line, column);
}

}  // namespace morvat
