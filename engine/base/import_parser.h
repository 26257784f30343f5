#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/base/base_object.h"
#include "engine/base/error_codes.h"
#include "platform/rtl/exceptions.h"

namespace morvat {

// Token codes of TMORVATImportParser. The field delimiter, a carriage return,
// a line feed and the end of the text are their own character as the code.
inline constexpr char ImportTokenEnd = 0;
inline constexpr char ImportTokenValue = 1;         // unquoted value
inline constexpr char ImportTokenSingleQuoted = 3;  // value in single quotes
inline constexpr char ImportTokenDoubleQuoted = 4;  // value in double quotes
inline constexpr char ImportTokenLineFeed = 10;
inline constexpr char ImportTokenCarriageReturn = 13;

// ---------------------------------------------------------------------------
// How the parser's errors leave it.
//
// The parser sits below the engine manager, which raises every engine error.
// The engine manager installs a raiser with SetImportParserErrorRaiser that
// hands these values to its raising operation (code, database name, table
// name, message, line, column) and never returns. Without one, or should the
// raiser return, the parser throws EMORVATImportParserError with the same
// values.
using TMORVATImportErrorRaiser = void (*)(TMORVATErrorCode ErrorCode,
                                          const std::string& DatabaseName,
                                          const std::string& TableName, const std::string& Message,
                                          std::int32_t Line, std::int32_t Column);

// Installs the raiser (nullptr removes it). Returns the one it replaces.
TMORVATImportErrorRaiser SetImportParserErrorRaiser(TMORVATImportErrorRaiser Raiser);

// An error of the import parser raised while no raiser is installed. Its
// message is the parser's own text ("Missing ... in import data").
class EMORVATImportParserError : public rtl::EDatabaseError {
 public:
  EMORVATImportParserError(TMORVATErrorCode ErrorCode, std::string DatabaseName,
                           std::string TableName, std::string Message, std::int32_t Line,
                           std::int32_t Column);
  ~EMORVATImportParserError() override;

  TMORVATErrorCode ErrorCode() const { return FErrorCode; }
  const std::string& DatabaseName() const { return FDatabaseName; }
  const std::string& TableName() const { return FTableName; }
  std::int32_t Line() const { return FLine; }
  std::int32_t Column() const { return FColumn; }

 private:
  TMORVATErrorCode FErrorCode;
  std::string FDatabaseName;
  std::string FTableName;
  std::int32_t FLine;
  std::int32_t FColumn;
};

// ---------------------------------------------------------------------------
// Cuts the zero-terminated text of a delimited import file into tokens:
// quoted values, unquoted values, the field delimiter, carriage return, line
// feed and the end of the text. It works in place on the caller's buffer,
// which must stay alive and unchanged while the parser scans it. Lines are
// counted by the caller through IncLine; columns from the start of the line.
class TMORVATImportParser : public TMORVATBaseObject {
 public:
  explicit TMORVATImportParser(TMORVATBaseObject* Owner);
  ~TMORVATImportParser() override;

  // Starts on a new text: all positions at its start, token 0, line 1.
  // A nil buffer counts as an empty text.
  void SetExpression(const char* ExpressionBuffer);
  // Starts on a text of Length bytes followed by a zero byte, its first line
  // counted as StartLine (a caller that feeds a file piece by piece keeps
  // the line numbers of the whole file). A zero byte inside the text is
  // refused where it stands with the parser's error "Invalid character #0",
  // so that binary data never passes for the end of the text.
  void SetExpression(const char* ExpressionBuffer, std::size_t Length, std::int32_t StartLine);
  // Scans the next token and returns its code. A field delimiter whose byte
  // is the code of a value (1, 3 or 4) could not be told from that value and
  // is refused with the parser's error "Invalid field delimiter #<code>".
  char NextToken() {
    // A token of one character that needs no more look -- a carriage
    // return, a line feed, the field delimiter -- is taken here; the rest
    // by the full scan.
    const char first = *FPtr;
    if ((ClassOf(first) & SingleCharToken) == 0) return ScanToken();
    FTokenPtr = FPtr;
    FMayHaveQuotes = true;
    FToken = first;
    ++FPtr;
    return first;
  }
  // Passes over blanks (character 32 only).
  void SkipBlanks();
  // Counts a new line that starts at the scanning position.
  void IncLine();

  // The raw text of the current token, from its start to the scanning position.
  std::string TokenLiteralString() const;
  // The token's value: a quoted value without its quotes and with its own
  // kind of doubled quotes made single; any other token with both kinds of
  // doubled quotes made single.
  std::string TokenAsString() const;
  // The same into Value, whose room is reused: a file's values are read
  // without a new string each.
  void TokenAsString(std::string& Value) const;
  // The first Room bytes at most of the same into Out; returns how many.
  std::size_t TokenAsText(char* Out, std::size_t Room) const {
    if (FMayHaveQuotes) return UndoubledTokenAsText(Out, Room);
    const std::string_view text = TokenText();
    const std::size_t length = std::min(text.size(), Room);
    std::memcpy(Out, text.data(), length);
    return length;
  }

  bool CheckToken(char Value) const { return FToken == Value; }
  // An unquoted value equal to Value ignoring case.
  bool CheckTokenSymbol(std::string_view Value) const;
  // A quoted value whose text equals Value ignoring case.
  bool CheckTokenString(std::string_view Value) const;

  [[noreturn]] void ExpectedTokenError(char ExpectedToken) const;
  [[noreturn]] void ExpectedExpressionError(std::string_view ExpectedExpression) const;
  [[noreturn]] void InvalidExpressionError() const;
  [[noreturn]] void InvalidError(std::string_view InvalidMessage) const;

  TMORVATBaseObject* Owner() const { return FOwner; }
  char FieldDelimiter() const { return FFieldDelimiter; }
  void SetFieldDelimiter(char Value);
  TMORVATErrorCode ErrorCode() const { return FErrorCode; }
  void SetErrorCode(TMORVATErrorCode Value) { FErrorCode = Value; }
  const std::string& ErrorDBName() const { return FErrorDBName; }
  void SetErrorDBName(std::string Value) { FErrorDBName = std::move(Value); }
  const std::string& ErrorTableName() const { return FErrorTableName; }
  void SetErrorTableName(std::string Value) { FErrorTableName = std::move(Value); }
  const std::string& ErrorContext() const { return FErrorContext; }
  void SetErrorContext(std::string Value) { FErrorContext = std::move(Value); }
  const char* TokenPtr() const { return FTokenPtr; }
  std::int32_t CurLine() const { return FCurLine; }
  // The column of the current token, from 1.
  std::int32_t CurColumn() const { return static_cast<std::int32_t>(FTokenPtr - FLinePtr) + 1; }

 private:
  // Classes of the characters, by byte: a stop character ends an unquoted
  // value (the zero byte, line feed, carriage return and the field
  // delimiter); the zero byte, line feed, carriage return and the quote
  // itself end the scan of a value in single or in double quotes; either
  // quote is a quote character.
  static constexpr std::uint8_t StopChar = 1;
  static constexpr std::uint8_t EndsSingleQuoted = 2;
  static constexpr std::uint8_t EndsDoubleQuoted = 4;
  static constexpr std::uint8_t QuoteChar = 8;
  // A whole token as it stands at the scanning position: a carriage return,
  // a line feed, the field delimiter (no blank skipped before it, no quote,
  // no zero byte, not a refused delimiter).
  static constexpr std::uint8_t SingleCharToken = 16;
  std::uint8_t ClassOf(char C) const { return FCharClasses[static_cast<unsigned char>(C)]; }
  bool IsStopChar(char C) const { return (ClassOf(C) & StopChar) != 0; }
  char ScanToken();
  // The token's text: a quoted value's without its quotes; doubled quotes
  // not yet undone.
  std::string_view TokenText() const {
    if (FToken != ImportTokenSingleQuoted && FToken != ImportTokenDoubleQuoted)
      return std::string_view(FTokenPtr, static_cast<std::size_t>(FPtr - FTokenPtr));
    const char* begin = FTokenPtr + 1;
    const char* end = FQuoteClosed ? FStringPtr - 1 : FStringPtr;
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
  }
  std::size_t UndoubledTokenAsText(char* Out, std::size_t Room) const;
  [[noreturn]] void RaiseParserError(std::string Message) const;
  // Refuses the zero byte at At when it is not the end of the text.
  void CheckZeroByte(const char* At);

  TMORVATBaseObject* FOwner;
  char FFieldDelimiter = '\0';
  std::uint8_t FCharClasses[256] = {};
  TMORVATErrorCode FErrorCode = 0;
  std::string FErrorDBName;
  std::string FErrorTableName;
  std::string FErrorContext;
  const char* FExpression = nullptr;
  // Where the text ends: its terminating zero. A zero byte before it is not
  // the end of the text.
  const char* FTextEnd = nullptr;
  const char* FPtr = nullptr;
  const char* FTokenPtr = nullptr;
  char FToken = ImportTokenEnd;
  // Just past the closing quote of the current quoted value; for a value
  // that the line or text ended before its closing quote, where it ended.
  const char* FStringPtr = nullptr;
  bool FQuoteClosed = false;
  // False when the scan saw no quote inside the current value: its text is
  // then taken as it stands.
  bool FMayHaveQuotes = true;
  std::int32_t FCurLine = 1;
  const char* FLinePtr = nullptr;
};

}  // namespace morvat
