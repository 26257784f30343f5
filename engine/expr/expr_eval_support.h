#pragma once

// Shared by the sources of the evaluator (operators, functions, filter
// preparation); not for other callers.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/base/byte_order.h"
#include "engine/base/data_types.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/expr/expr_token.h"

namespace morvat::expr_eval {

// One evaluation: the record, the locale and the column callback.
struct TContext {
  const void* RecordData;
  std::uint32_t LocaleID;
  const TMORVATEvaluateFieldEvent& OnEvaluateField;
};

// Evaluates a subtree (nil: nothing) with the same record, locale and callback.
void Evaluate(TMORVATExprToken* Token, const TContext& Context);
// The function-node half of Evaluate.
void EvaluateFunction(TMORVATExprToken& Token, const TContext& Context);

// Fixed-width values are at most this long (a BCD value).
inline constexpr std::int32_t MaxFixedValueSize = 34;

// The value bytes to read; a node without a buffer reads as zeros.
const std::uint8_t* ZeroValue();
inline const std::uint8_t* ReadValue(const TMORVATExprToken& Token) {
  const std::uint8_t* value = Token.Value();
  return value != nullptr ? value : ZeroValue();
}

// The value buffer, made to hold at least Size bytes (and a fixed-width
// value) without changing DataSize.
inline std::uint8_t* WriteValue(TMORVATExprToken& Token, std::int32_t Size = MaxFixedValueSize) {
  if (Size < MaxFixedValueSize) Size = MaxFixedValueSize;
  if (Token.Value() == nullptr || Token.ValueBufferSize() < Size) Token.SetValueBufferSize(Size);
  return Token.Value();
}

inline bool IsTextType(TMORVATDataType DataType) {
  return DataType == dtString || DataType == dtBlob;
}
// Smallint, integer and word: the types whose arithmetic is 32-bit.
inline bool IsShortWholeType(TMORVATDataType DataType) {
  return DataType == dtSmallInt || DataType == dtInteger || DataType == dtWord;
}
inline bool IsWholeType(TMORVATDataType DataType) {
  return IsShortWholeType(DataType) || DataType == dtLargeInt;
}

// A text value: string and memo values are zero-terminated within DataSize
// (the column reader, the parser, the unpacker and every result of the
// evaluator keep them so); a value of no bytes is the empty text.
inline const char* TextOf(const TMORVATExprToken& Token) {
  return Token.DataSize() > 0 && Token.Value() != nullptr
             ? reinterpret_cast<const char*>(Token.Value())
             : "";
}
inline std::size_t TextLength(const TMORVATExprToken& Token) {
  return Token.DataSize() > 0 && Token.Value() != nullptr
             ? strnlen(TextOf(Token), static_cast<std::size_t>(Token.DataSize()))
             : 0;
}
inline std::string_view TextView(const TMORVATExprToken& Token) {
  return {TextOf(Token), TextLength(Token)};
}

// Sizes a text result of Length characters (DataSize Length + 1), raising
// the expression error above the largest value size, and returns its buffer.
char* TextResult(TMORVATExprToken& Token, std::int64_t Length);
// A text result holding Text; NULL when empty, if EmptyIsNull.
void SetTextResult(TMORVATExprToken& Token, std::string_view Text, bool EmptyIsNull);
// Joins the two texts into Result's DataSize (the caller sizes it; a
// longer result is cut), whatever their null flags.
void ConcatenateTexts(const TMORVATExprToken& Left, const TMORVATExprToken& Right,
                      TMORVATExprToken& Result);
// Engine error 11949 about the node, at its position.
[[noreturn]] void RaiseExpressionError(const TMORVATExprToken& Token, const std::string& Message);

// Fixed-width results, written in the node's buffer.
inline void SetInt32Result(TMORVATExprToken& Token, std::uint32_t Bits) {
  StoreLE<std::uint32_t>(WriteValue(Token), Bits);
}
inline void SetInt64Result(TMORVATExprToken& Token, std::uint64_t Bits) {
  StoreLE<std::uint64_t>(WriteValue(Token), Bits);
}
// A float result, checked as CheckedFloat says.
void SetFloatResult(TMORVATExprToken& Token, long double Value);

inline void SetBooleanResult(TMORVATExprToken& Token, bool Value) {
  StoreLE<std::uint16_t>(WriteValue(Token), Value ? 1 : 0);
}
inline bool BooleanValue(const TMORVATExprToken& Token) {
  return LoadLE<std::uint16_t>(ReadValue(Token)) != 0;
}
// Whether a condition holds: its whole value is not 0 (a boolean or smallint
// as 16 bits, an integer as 32, a largeint as 64).
bool ConditionValue(const TMORVATExprToken& Token);

// NULL, with the value zero-filled over its DataSize.
void SetNullResult(TMORVATExprToken& Token);

// A float result, raising rtl::EOverflow when infinite and rtl::EInvalidOp
// when not a number.
double CheckedFloat(long double Value);
// The nearest currency value, halves to even; rtl::EInvalidOp beyond the
// currency range or for a value that is not a number.
std::int64_t NearestCurrency(long double Value);
// The BCD value's currency value.
std::int64_t CurrencyOf(const TMORVATExprToken& Token);
// Writes a currency value as a BCD value of Scale places.
void SetCurrencyResult(TMORVATExprToken& Token, std::uint8_t Scale, std::int64_t Currency);

// Dest takes Source's value, null and invalid flags, data type, sub-type,
// size and scale (the value's DataSize bytes, not the whole buffer).
void TakeValue(TMORVATExprToken& Dest, const TMORVATExprToken& Source);

// Comparison of two values by the rules of =, <>, >, <, >=, <= (NULL rules
// included).
bool CompareTokens(TMORVATExprOperator Operator, const TMORVATExprToken& Left,
                   const TMORVATExprToken& Right, std::uint32_t LocaleID);

}  // namespace morvat::expr_eval
