/*
 * Computes an expression tree over one record, leaving every result in the value buffer of the
 * node that produced it. EvaluateExprTree packs the record, locale and column callback into a
 * context; Evaluate goes down the tree by node type, computes the operands and passes them to the
 * comparison and arithmetic routines. Those routines choose their rule from the operands' data
 * types and write plain bytes, without setting the result's data type, which must therefore suit
 * the operator beforehand. NULL is a flag beside the value, and NULL results are also zero-filled
 * because several readers look at the bytes alone.
 */
#include "engine/expr/expr_evaluator.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/base/error_codes.h"
#include "engine/base/like_match.h"
#include "engine/base/locale_compare.h"
#include "engine/expr/expr_eval_support.h"
#include "engine/expr/expr_verifier.h"
#include "engine/expr/value_conversion.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/sql_services.h"
#include "platform/rtl/math_error.h"

namespace morvat {

TMORVATExprCursorServices::~TMORVATExprCursorServices() = default;

namespace expr_eval {

namespace {

constexpr long double MSecsPerDay = 86400000.0L;
// A currency value is the number x 10000 in a 64-bit integer: 2.5 is 25000.
constexpr long double CurrencyScale = 10000.0L;
// 2^63 as a long double: the first value beyond the 64-bit integers.
constexpr long double TwoPow63 = 9223372036854775808.0L;

}  // namespace

// As long as the longest fixed-width value, so that a number or boolean read from a node without a
// buffer is 0 or FALSE. The array is static and the pointer stays valid.
const std::uint8_t* ZeroValue() {
  static const std::uint8_t zeros[MaxFixedValueSize] = {};
  return zeros;
}

[[noreturn]] void RaiseExpressionError(const TMORVATExprToken& Token, const std::string& Message) {
  GetEngineManager().RaiseError(
      ErrSQLParse,
      TMORVATErrorNames{.Message = Message, .Line = Token.Line(), .Column = Token.Column()});
}

// Length leaves out the terminator, and a negative one counts as 0. The limit is tested in 64
// bits, before the size is narrowed to 32, and the terminator is written here, so callers fill in
// just the characters.
char* TextResult(TMORVATExprToken& Token, std::int64_t Length) {
  if (Length < 0) Length = 0;
  if (Length + 1 > MaxExprResultSize)
    RaiseExpressionError(
        Token, "Result size must be less than or equal to " + std::to_string(MaxExprResultSize));
  const auto size = static_cast<std::int32_t>(Length + 1);
  Token.SetDataSize(size);
  auto* text = reinterpret_cast<char*>(WriteValue(Token, size));
  text[Length] = 0;
  return text;
}

void SetTextResult(TMORVATExprToken& Token, std::string_view Text, bool EmptyIsNull) {
  char* out = TextResult(Token, static_cast<std::int64_t>(Text.size()));
  if (!Text.empty()) std::memmove(out, Text.data(), Text.size());
  // Sets the flag either way, so a NULL left from an earlier record is cleared by a text that is
  // not empty.
  Token.SetIsNull(EmptyIsNull && Text.empty());
}

// The null flag is not consulted: a NULL made by SetNullResult has zero bytes and so counts as
// false.
bool ConditionValue(const TMORVATExprToken& Token) {
  const std::uint8_t* value = ReadValue(Token);
  switch (Token.DataType()) {
    case dtInteger:
      return LoadLE<std::uint32_t>(value) != 0;
    case dtLargeInt:
      return LoadLE<std::uint64_t>(value) != 0;
    default:
      return LoadLE<std::uint16_t>(value) != 0;
  }
}

void SetNullResult(TMORVATExprToken& Token) {
  Token.SetIsNull(true);
  // A negative size counts as 0. The zeros matter to readers that skip the null flag, such as
  // BooleanValue and ConditionValue, which would otherwise see the previous record's value.
  const std::int32_t size = Token.DataSize() > 0 ? Token.DataSize() : 0;
  std::memset(WriteValue(Token, size), 0, static_cast<std::size_t>(size));
}

double CheckedFloat(long double Value) {
  // Tested after the narrowing to double, so a finite long double beyond the double range, which
  // becomes infinite here, is caught as well.
  const auto result = static_cast<double>(Value);
  if (std::isnan(result)) throw rtl::EInvalidOp();
  if (std::isinf(result)) throw rtl::EOverflow();
  return result;
}

void SetFloatResult(TMORVATExprToken& Token, long double Value) {
  StoreLE<double>(WriteValue(Token), CheckedFloat(Value));
}

std::int64_t NearestCurrency(long double Value) {
  if (!std::isfinite(Value)) throw rtl::EInvalidOp();
  // Value is already scaled by 10000. In the default rounding mode halves go to the even
  // neighbour: 12344.5 gives 12344 and 12345.5 gives 12346.
  const long double nearest = std::nearbyint(Value);
  // The lower bound is allowed and the upper is not: -2^63 is a 64-bit integer, 2^63 is one too
  // many, and casting it would be undefined.
  if (nearest < -TwoPow63 || nearest >= TwoPow63) throw rtl::EInvalidOp();
  return static_cast<std::int64_t>(nearest);
}

std::int64_t CurrencyOf(const TMORVATExprToken& Token) {
  return BcdToCurrency(ReadValue(Token));
}

void SetCurrencyResult(TMORVATExprToken& Token, std::uint8_t Scale, std::int64_t Currency) {
  CurrencyToBcd(Scale, WriteValue(Token), Currency);
}

void TakeValue(TMORVATExprToken& Dest, const TMORVATExprToken& Source) {
  if (&Dest == &Source) return;
  // A negative size copies no bytes, though Dest still takes the size as it is.
  const std::int32_t size = Source.DataSize() > 0 ? Source.DataSize() : 0;
  Dest.SetDataSize(Source.DataSize());
  std::uint8_t* out = WriteValue(Dest, size);
  if (size > 0) std::memcpy(out, ReadValue(Source), static_cast<std::size_t>(size));
  Dest.SetIsNull(Source.IsNull());
  Dest.SetInvalidValue(Source.InvalidValue());
  Dest.SetDataType(Source.DataType());
  Dest.SetSubType(Source.SubType());
  Dest.SetDataDecimals(Source.DataDecimals());
}

// Joins two texts into Result's DataSize.
void ConcatenateTexts(const TMORVATExprToken& Left, const TMORVATExprToken& Right,
                      TMORVATExprToken& Result) {
  if (Result.DataSize() < 1) Result.SetDataSize(1);
  const auto size = static_cast<std::size_t>(Result.DataSize());
  char* out = reinterpret_cast<char*>(WriteValue(Result, Result.DataSize()));
  // One byte is kept for the terminator. With DataSize 6, \"abc\" and \"defg\" have room for 5
  // characters: 3 from the left, 2 from the right, giving \"abcde\".
  std::size_t room = size - 1;
  const std::size_t leftLength = TextLength(Left) < room ? TextLength(Left) : room;
  std::memmove(out, TextOf(Left), leftLength);
  room -= leftLength;
  const std::size_t rightLength = TextLength(Right) < room ? TextLength(Right) : room;
  std::memmove(out + leftLength, TextOf(Right), rightLength);
  out[leftLength + rightLength] = 0;
}

// ---------------------------------------------------------------------------
// Comparisons

namespace {

// How two non-NULL values compare. Booleans and bytes are only equal or not
// (Differ); a pair the comparison rules do not cover is Unordered, never
// equal.
enum class TOrder : std::uint8_t { Less, Equal, Greater, Differ, Unordered };

// Works from < and == alone, so a NaN on either side fails all three tests and comes out
// Unordered: = is then false, <> true, and the four ordering operators false.
template <class T>
TOrder OrderOf(T Left, T Right) {
  if (Left < Right) return TOrder::Less;
  if (Right < Left) return TOrder::Greater;
  if (Left == Right) return TOrder::Equal;
  return TOrder::Unordered;  // a float that is not a number
}

TOrder OrderOfSign(int Sign) {
  return Sign < 0 ? TOrder::Less : Sign > 0 ? TOrder::Greater : TOrder::Equal;
}

// A date or timestamp as milliseconds.
long double MilliSecondsOf(TMORVATDataType DataType, const std::uint8_t* Value) {
  // A date is a 32-bit count of days and a timestamp a double of milliseconds, so day 2 becomes
  // 172800000 and the two can be compared.
  return DataType == dtDate ? LoadLE<std::int32_t>(Value) * MSecsPerDay
                            : static_cast<long double>(LoadLE<double>(Value));
}

bool WholeOrBooleanIsSet(TMORVATDataType DataType, const std::uint8_t* Value) {
  return DataType == dtBoolean ? LoadLE<std::uint16_t>(Value) != 0
                               : WholeValueOf(DataType, Value) != 0;
}

// A text pair: both texts, or a text and an operand of no type (whose value
// buffer then holds the text compared).
bool IsTextPair(TMORVATDataType Left, TMORVATDataType Right) {
  // Two operands of no type are not a text pair; at least one side must be a text.
  return (IsTextType(Left) && (IsTextType(Right) || Right == dtUnknown)) ||
         (Left == dtUnknown && IsTextType(Right));
}

// Picks the comparison from the pair of types, the narrowest rule first: texts, whole numbers,
// then the left type's own rules, a boolean on the right, and last mixed numbers. The null flags
// are not looked at, so CompareTokens must apply the NULL rules before calling.
TOrder OrderTokens(const TMORVATExprToken& Left, const TMORVATExprToken& Right,
                   std::uint32_t LocaleID) {
  const TMORVATDataType lt = Left.DataType();
  const TMORVATDataType rt = Right.DataType();
  if (IsTextPair(lt, rt))
    return OrderOfSign(CompareStrLocale(LocaleID, TextOf(Left), TextOf(Right), false, 0));
  const std::uint8_t* l = ReadValue(Left);
  const std::uint8_t* r = ReadValue(Right);
  // Compared as 64-bit integers and so exactly; as doubles, 9223372036854775807 and
  // 9223372036854775806 would be equal.
  if (IsWholeType(lt) && IsWholeType(rt)) return OrderOf(WholeValueOf(lt, l), WholeValueOf(rt, r));
  switch (lt) {
    case dtDate:
      // Two dates compare by day number. A date with a timestamp falls through to the
      // milliseconds, where the date stands for its midnight.
      if (rt == dtDate) return OrderOf(LoadLE<std::int32_t>(l), LoadLE<std::int32_t>(r));
      [[fallthrough]];
    case dtTimestamp:
      if (rt == dtDate || rt == dtTimestamp)
        return OrderOf(static_cast<double>(MilliSecondsOf(lt, l)),
                       static_cast<double>(MilliSecondsOf(rt, r)));
      return TOrder::Unordered;
    case dtTime:
      if (rt == dtTime) return OrderOf(LoadLE<std::int32_t>(l), LoadLE<std::int32_t>(r));
      return TOrder::Unordered;
    case dtBoolean:
      // A whole number counts as TRUE when it is not 0, so 5 equals TRUE. Unequal values give
      // Differ, which makes >= and <= false as well.
      if (rt == dtBoolean || IsWholeType(rt))
        return (LoadLE<std::uint16_t>(l) != 0) == (WholeOrBooleanIsSet(rt, r)) ? TOrder::Equal
                                                                               : TOrder::Differ;
      return TOrder::Unordered;
    case dtBytes:
    case dtVarBytes: {
      if (rt != dtBytes && rt != dtVarBytes) return TOrder::Unordered;
      // The left operand's size says how many bytes are compared, and both buffers must hold that
      // many before memcmp may read them.
      const std::int32_t size = Left.DataSize() > 0 ? Left.DataSize() : 0;
      if (size > Left.ValueBufferSize() || size > Right.ValueBufferSize()) return TOrder::Differ;
      return std::memcmp(l, r, static_cast<std::size_t>(size)) == 0 ? TOrder::Equal
                                                                    : TOrder::Differ;
    }
    default:
      break;
  }
  // The mirror of the dtBoolean case above, for a whole number on the left.
  if (rt == dtBoolean && IsWholeType(lt))
    return WholeOrBooleanIsSet(lt, l) == (LoadLE<std::uint16_t>(r) != 0) ? TOrder::Equal
                                                                         : TOrder::Differ;
  // Numbers: a BCD value as its currency value, a whole number x 10000.
  const bool lNumber = IsWholeType(lt) || lt == dtFloat || lt == dtBCD;
  const bool rNumber = IsWholeType(rt) || rt == dtFloat || rt == dtBCD;
  if (!lNumber || !rNumber) return TOrder::Unordered;
  // Currency values are 64-bit integers, so two BCD values compare without rounding, whatever
  // their scales.
  if (lt == dtBCD && rt == dtBCD) return OrderOf(CurrencyOf(Left), CurrencyOf(Right));
  if ((lt == dtBCD && rt == dtFloat) || (lt == dtFloat && rt == dtBCD)) {
    // A BCD value against a float compares as the float nearest to it: the
    // float 19.99 only approximates 19.99, so x 10000 it never meets the
    // currency value 199900 exactly.
    const auto asFloat = [](const TMORVATExprToken& Token, const std::uint8_t* Value) {
      return Token.DataType() == dtBCD ? static_cast<double>(CurrencyOf(Token)) / 10000.0
                                       : LoadLE<double>(Value);
    };
    return OrderOf(asFloat(Left, l), asFloat(Right, r));
  }
  if (lt == dtBCD || rt == dtBCD) {
    // A BCD value meets a whole number on the currency scale: 3 becomes 30000, which equals the
    // BCD value 3.00.
    const long double lv = lt == dtBCD ? static_cast<long double>(CurrencyOf(Left))
                                       : NumericValueOf(lt, l) * CurrencyScale;
    const long double rv = rt == dtBCD ? static_cast<long double>(CurrencyOf(Right))
                                       : NumericValueOf(rt, r) * CurrencyScale;
    return OrderOf(lv, rv);
  }
  // What is left is a float with a float or a whole number, compared as long doubles.
  return OrderOf(NumericValueOf(lt, l), NumericValueOf(rt, r));
}

}  // namespace

// Settles NULL first and leaves the rest to OrderTokens. NULL = NULL, NULL >= NULL and NULL <=
// NULL are true, NULL <> 5 is true, and NULL > 5 is false. The answer is a plain true or false, so
// no comparison yields NULL.
bool CompareTokens(TMORVATExprOperator Operator, const TMORVATExprToken& Left,
                   const TMORVATExprToken& Right, std::uint32_t LocaleID) {
  const bool leftNull = Left.IsNull();
  const bool rightNull = Right.IsNull();
  const bool bothNull = leftNull && rightNull;
  const bool anyNull = leftNull || rightNull;
  // After the NULL rules, an operand of no type is never equal to anything
  // (its value buffer may still hold a text, which only >= and <= read).
  const bool untyped = Left.DataType() == dtUnknown || Right.DataType() == dtUnknown;
  switch (Operator) {
    case eoEQ:
      if (anyNull) return bothNull;
      return !untyped && OrderTokens(Left, Right, LocaleID) == TOrder::Equal;
    case eoNE:
      if (anyNull) return !bothNull;
      return untyped || OrderTokens(Left, Right, LocaleID) != TOrder::Equal;
    default:
      break;
  }
  // Texts compare their value buffers whatever the null flags say.
  if (anyNull && !IsTextPair(Left.DataType(), Right.DataType()))
    return Operator == eoGE || Operator == eoLE ? bothNull : false;
  const TOrder order = OrderTokens(Left, Right, LocaleID);
  switch (Operator) {
    case eoGT:
      return order == TOrder::Greater;
    case eoLT:
      return order == TOrder::Less;
    // Spelled out as Greater or Equal, not as \"not Less\", since Differ and Unordered must make
    // >= false too.
    case eoGE:
      return order == TOrder::Greater || order == TOrder::Equal;
    case eoLE:
      return order == TOrder::Less || order == TOrder::Equal;
    default:
      return false;
  }
}

}  // namespace expr_eval

// ---------------------------------------------------------------------------
// Arithmetic

namespace {

using expr_eval::CheckedFloat;
using expr_eval::CurrencyOf;
using expr_eval::IsShortWholeType;
using expr_eval::IsTextType;
using expr_eval::IsWholeType;
using expr_eval::NearestCurrency;
using expr_eval::ReadValue;
using expr_eval::SetCurrencyResult;
using expr_eval::SetNullResult;
using expr_eval::TextLength;
using expr_eval::TextOf;
using expr_eval::WriteValue;

// The constants of the same names above sit in the unnamed namespace inside expr_eval and are not
// found from here.
constexpr long double MSecsPerDay = 86400000.0L;
constexpr long double CurrencyScale = 10000.0L;

using expr_eval::SetFloatResult;
using expr_eval::SetInt32Result;
using expr_eval::SetInt64Result;

// The operand's low 32 bits (a count of days or milliseconds added to a date
// or time).
std::uint32_t Low32(TMORVATDataType DataType, const std::uint8_t* Value) {
  // Negative counts work through wrap-around: -1 becomes 0xFFFFFFFF, and adding that to a 32-bit
  // day number goes back one day.
  return static_cast<std::uint32_t>(WholeValueOf(DataType, Value));
}

// Smallint, integer, word and largeint with each other: 32-bit when both are
// of the short types, else 64-bit; wrapping.
void WholeArithmetic(TMORVATExprOperator Operator, std::int64_t A, std::int64_t B, bool Wide,
                     TMORVATExprToken& Result) {
  if (Operator == eoMOD) {
    // A zero divisor gives NULL, as it does for division, and must be tested before the % below,
    // where it would be undefined.
    if (B == 0) return SetNullResult(Result);
    // x MOD -1 is 0; computed apart, since the most negative value MOD -1
    // has no representable quotient.
    if (Wide) return SetInt64Result(Result, B == -1 ? 0 : static_cast<std::uint64_t>(A % B));
    // The remainder takes the sign of the left operand: 7 MOD -2 is 1 and -7 MOD 2 is -1.
    const auto a = static_cast<std::int32_t>(static_cast<std::uint32_t>(A));
    const auto b = static_cast<std::int32_t>(static_cast<std::uint32_t>(B));
    return SetInt32Result(Result, b == -1 ? 0 : static_cast<std::uint32_t>(a % b));
  }
  // Computed as unsigned because signed overflow is undefined, while unsigned wraps: in 32 bits
  // 2147483647 + 1 gives -2147483648.
  const auto a = static_cast<std::uint64_t>(A);
  const auto b = static_cast<std::uint64_t>(B);
  std::uint64_t bits = 0;
  switch (Operator) {
    case eoADD:
      bits = a + b;
      break;
    case eoSUB:
      bits = a - b;
      break;
    case eoMUL:
      bits = Wide ? a * b
                  : static_cast<std::uint32_t>(static_cast<std::uint32_t>(a) *
                                               static_cast<std::uint32_t>(b));
      break;
    default:
      // Division does not come here; NumberArithmetic handles it first. Another operator leaves
      // Result unwritten.
      return;
  }
  if (Wide) return SetInt64Result(Result, bits);
  SetInt32Result(Result, static_cast<std::uint32_t>(bits));
}

bool IsNumberType(TMORVATDataType DataType) {
  return IsWholeType(DataType) || DataType == dtFloat || DataType == dtBCD;
}

// Pairs of numbers of which one is a BCD value.
void BcdArithmetic(TMORVATExprOperator Operator, const TMORVATExprToken& Left,
                   const TMORVATExprToken& Right, TMORVATExprToken& Result) {
  const TMORVATDataType lt = Left.DataType();
  const TMORVATDataType rt = Right.DataType();
  const bool leftBcd = lt == dtBCD;
  const bool rightBcd = rt == dtBCD;
  // The result takes the scale of the BCD operand, and of the left one when both are BCD.
  const std::uint8_t scale = leftBcd ? Left.DataDecimals() : Right.DataDecimals();

  if (leftBcd && rightBcd) {
    const auto l = static_cast<long double>(CurrencyOf(Left));
    const auto r = static_cast<long double>(CurrencyOf(Right));
    switch (Operator) {
      case eoADD:
        return SetCurrencyResult(Result, scale, NearestCurrency(l + r));
      case eoSUB:
        return SetCurrencyResult(Result, scale, NearestCurrency(l - r));
      case eoMUL:
        // Each factor carries a 10000, so one is divided out: 10 x 3 is 100000 x 30000 / 10000 =
        // 300000, which is 30.
        return SetCurrencyResult(Result, scale, NearestCurrency(l * r / CurrencyScale));
      case eoDIV:
        if (r == 0) return SetNullResult(Result);
        // The two scales cancel in the quotient and one is put back: 10 / 3 is 100000 / 30000 x
        // 10000, rounded to 33333, which is 3.3333.
        return SetCurrencyResult(Result, scale, NearestCurrency(l / r * CurrencyScale));
      default:
        return;
    }
  }

  // c: the BCD side's currency value; v: the other side's value.
  const auto c = static_cast<long double>(CurrencyOf(leftBcd ? Left : Right));
  const TMORVATExprToken& other = leftBcd ? Right : Left;
  const long double v = NumericValueOf(other.DataType(), ReadValue(other));

  if (other.DataType() == dtFloat) {
    switch (Operator) {
      case eoADD:
        // With a float operand the result is a float. The sum is formed on the currency scale and
        // brought back: 10 + 2.5 is (100000 + 25000) / 10000 = 12.5.
        return SetFloatResult(Result, (c + v * CurrencyScale) / CurrencyScale);
      case eoSUB:
        return SetFloatResult(Result, leftBcd ? (c - v * CurrencyScale) / CurrencyScale
                                              : (v * CurrencyScale - c) / CurrencyScale);
      case eoMUL:
        return SetFloatResult(Result, c * v / CurrencyScale);
      case eoDIV:
        if (leftBcd) {
          if (v == 0) return SetNullResult(Result);
          return SetFloatResult(Result, c / v / CurrencyScale);
        }
        if (c == 0) return SetNullResult(Result);
        // Here the divisor carries the 10000, so it is multiplied back: 2.5 / 3 is 2.5 / 30000 x
        // 10000, about 0.8333.
        return SetFloatResult(Result, v / c * CurrencyScale);
      default:
        return;
    }
  }

  if (!IsWholeType(other.DataType())) return;
  switch (Operator) {
    case eoADD:
      return SetCurrencyResult(Result, scale, NearestCurrency(c + v * CurrencyScale));
    case eoSUB:
      return SetCurrencyResult(
          Result, scale, NearestCurrency(leftBcd ? c - v * CurrencyScale : v * CurrencyScale - c));
    case eoMUL:
      // A whole factor has no scale, so the product is already a currency value: 10 x 5 is 100000
      // x 5 = 500000, which is 50. Dividing a BCD value by a whole number needs no rescaling
      // either.
      return SetCurrencyResult(Result, scale, NearestCurrency(c * v));
    case eoDIV:
      if (leftBcd) {
        if (v == 0) return SetNullResult(Result);
        return SetCurrencyResult(Result, scale, NearestCurrency(c / v));
      }
      if (c == 0) return SetNullResult(Result);
      // 10000 twice: once to cancel the divisor's scale and once to give the result its own. 5 /
      // 10 is 5 / 100000 x 100000000 = 5000, which is 0.5.
      return SetCurrencyResult(Result, scale, NearestCurrency(v / c * 100000000.0L));
    default:
      return;
  }
}

void NumberArithmetic(TMORVATExprOperator Operator, const TMORVATExprToken& Left,
                      const TMORVATExprToken& Right, TMORVATExprToken& Result) {
  const TMORVATDataType lt = Left.DataType();
  const TMORVATDataType rt = Right.DataType();
  if (lt == dtBCD || rt == dtBCD) {
    // MOD with a BCD operand writes nothing, as does MOD with a float further down.
    if (Operator != eoMOD) BcdArithmetic(Operator, Left, Right, Result);
    return;
  }
  const std::uint8_t* l = ReadValue(Left);
  const std::uint8_t* r = ReadValue(Right);
  if (Operator == eoDIV) {
    // Division gives a float even for two whole numbers, so 7 / 2 is 3.5, and a zero divisor gives
    // NULL instead of raising an error.
    const long double divisor = NumericValueOf(rt, r);
    if (divisor == 0) return SetNullResult(Result);
    return SetFloatResult(Result, NumericValueOf(lt, l) / divisor);
  }
  // Two whole numbers stay whole, in 64 bits as soon as one of them is a largeint.
  if (IsWholeType(lt) && IsWholeType(rt))
    return WholeArithmetic(Operator, WholeValueOf(lt, l), WholeValueOf(rt, r),
                           lt == dtLargeInt || rt == dtLargeInt, Result);
  if (Operator == eoMOD) return;
  // Added, subtracted and multiplied in double, not long double. A result beyond the double range
  // becomes infinite, and SetFloatResult raises rtl::EOverflow for it.
  const auto a = static_cast<double>(NumericValueOf(lt, l));
  const auto b = static_cast<double>(NumericValueOf(rt, r));
  switch (Operator) {
    case eoADD:
      return SetFloatResult(Result, a + b);
    case eoSUB:
      return SetFloatResult(Result, a - b);
    case eoMUL:
      return SetFloatResult(Result, a * b);
    default:
      return;
  }
}

// Dates, times and timestamps with counts and with each other.
void DateTimeArithmetic(TMORVATExprOperator Operator, const TMORVATExprToken& Left,
                        const TMORVATExprToken& Right, TMORVATExprToken& Result) {
  TMORVATDataType lt = Left.DataType();
  TMORVATDataType rt = Right.DataType();
  const std::uint8_t* l = ReadValue(Left);
  const std::uint8_t* r = ReadValue(Right);
  // Swaps the local types and pointers and leaves the nodes alone. Subtraction is not swapped: a
  // count minus a date matches none of the cases below, and Result is left unwritten.
  if (Operator == eoADD && IsWholeType(lt)) {
    // n + date is date + n.
    std::swap(lt, rt);
    std::swap(l, r);
  }
  if (Operator != eoADD && Operator != eoSUB) return;
  const bool add = Operator == eoADD;
  if (IsWholeType(rt)) {
    switch (lt) {
      case dtDate:
      case dtTime: {
        const auto value = LoadLE<std::uint32_t>(l);
        // The count is in the unit of the left operand, days for a date and milliseconds for a
        // time. The sum wraps at 32 bits and is not brought back into one day.
        return SetInt32Result(Result, add ? value + Low32(rt, r) : value - Low32(rt, r));
      }
      case dtTimestamp: {
        const double value = LoadLE<double>(l);
        // Counts added to a timestamp are milliseconds, so 86400000 moves it by a day, unlike a
        // date, where 1 does.
        const auto n = static_cast<double>(WholeValueOf(rt, r));
        return SetFloatResult(Result, add ? value + n : value - n);
      }
      default:
        return;
    }
  }
  // From here on both operands are dates, times or timestamps, or of a type without a rule; only
  // differences are defined.
  if (add) return;
  // Gives days for two dates and milliseconds for two times: 12:00 less 11:59:59 is 1000.
  if ((lt == dtDate && rt == dtDate) || (lt == dtTime && rt == dtTime))
    return SetInt32Result(Result, LoadLE<std::uint32_t>(l) - LoadLE<std::uint32_t>(r));
  if (lt != dtTimestamp) return;
  const double value = LoadLE<double>(l);
  switch (rt) {
    case dtDate:
      // The date is first taken to milliseconds, so 2024-01-15 12:00 less 2024-01-15 gives
      // 43200000.
      return SetFloatResult(Result,
                            value - static_cast<double>(LoadLE<std::int32_t>(r) * MSecsPerDay));
    case dtTime:
      return SetFloatResult(Result, value - LoadLE<std::int32_t>(r));
    case dtTimestamp:
      return SetFloatResult(Result, value - LoadLE<double>(r));
    default:
      return;
  }
}

bool IsDateTimeType(TMORVATDataType DataType) {
  return DataType == dtDate || DataType == dtTime || DataType == dtTimestamp;
}

void EvaluateArithmetic(TMORVATExprOperator Operator, const TMORVATExprToken& Left,
                        const TMORVATExprToken& Right, TMORVATExprToken& Result) {
  // Must precede the NULL test: joining texts ignores the null flags, so a NULL text of zero bytes
  // joins as the empty text and 'abc' + NULL is 'abc'.
  if (Operator == eoADD && IsTextType(Left.DataType()) && IsTextType(Right.DataType()))
    return expr_eval::ConcatenateTexts(Left, Right, Result);
  if (Left.IsNull() || Right.IsNull()) return SetNullResult(Result);
  // One date, time or timestamp is enough to choose the calendar rules, which then deal with a
  // count on the other side. Pairs that fit neither test leave Result as it is.
  if (IsDateTimeType(Left.DataType()) || IsDateTimeType(Right.DataType()))
    return DateTimeArithmetic(Operator, Left, Right, Result);
  if (IsNumberType(Left.DataType()) && IsNumberType(Right.DataType()))
    NumberArithmetic(Operator, Left, Right, Result);
}

}  // namespace

// Both operands must already be evaluated. Results are written without clearing Result's null
// flag, so the caller clears it first, as EvaluateBinary and EvaluateCompare do; SetNullResult
// then sets it where the answer is NULL.
void EvaluateBinaryOperator(TMORVATExprOperator Operator, const TMORVATExprToken& Left,
                            const TMORVATExprToken& Right, std::uint32_t LocaleID,
                            TMORVATExprToken& Result) {
  switch (Operator) {
    case eoEQ:
    case eoNE:
    case eoGT:
    case eoLT:
    case eoGE:
    case eoLE:
      return expr_eval::SetBooleanResult(Result,
                                         expr_eval::CompareTokens(Operator, Left, Right, LocaleID));
    case eoAND:
      // Both operands are at hand here, so nothing is saved by skipping one; the skipping is done
      // in EvaluateBinary. The null flags are not read, so a zero-filled NULL counts as FALSE.
      return expr_eval::SetBooleanResult(
          Result, expr_eval::BooleanValue(Left) && expr_eval::BooleanValue(Right));
    case eoOR:
      return expr_eval::SetBooleanResult(
          Result, expr_eval::BooleanValue(Left) || expr_eval::BooleanValue(Right));
    case eoADD:
    case eoSUB:
    case eoMUL:
    case eoDIV:
    case eoMOD:
      return EvaluateArithmetic(Operator, Left, Right, Result);
    default:
      return;
  }
}

void EvaluateUnaryOperator(TMORVATExprOperator Operator, const TMORVATExprToken& Operand,
                           TMORVATExprToken& Result) {
  // Comes before the NULL test: NOT reads the bytes alone, so NOT of a zero-filled NULL is TRUE,
  // not NULL.
  if (Operator == eoNOT)
    return expr_eval::SetBooleanResult(Result, !expr_eval::BooleanValue(Operand));
  if (Operator != eoMINUS && Operator != eoPLUS) return;
  if (Operand.IsNull()) return SetNullResult(Result);
  const bool minus = Operator == eoMINUS;
  const std::uint8_t* value = ReadValue(Operand);
  switch (Operand.DataType()) {
    case dtDate:
    case dtTime:
    case dtInteger: {
      // Negated as unsigned, so the most negative value wraps to itself instead of overflowing.
      const auto bits = LoadLE<std::uint32_t>(value);
      return SetInt32Result(Result, minus ? 0u - bits : bits);
    }
    case dtSmallInt:
    case dtWord: {
      // Only 16 bits are read and written, so minus on the word 1 gives the bits of 65535.
      const auto bits = LoadLE<std::uint16_t>(value);
      StoreLE<std::uint16_t>(WriteValue(Result),
                             minus ? static_cast<std::uint16_t>(0u - bits) : bits);
      return;
    }
    case dtLargeInt: {
      const auto bits = LoadLE<std::uint64_t>(value);
      return SetInt64Result(Result, minus ? 0u - bits : bits);
    }
    case dtFloat:
    case dtTimestamp: {
      const double number = LoadLE<double>(value);
      // Changing the sign cannot leave the double range, so no range check is made, and a NaN
      // operand is passed on.
      StoreLE<double>(WriteValue(Result), minus ? -number : number);
      return;
    }
    case dtBCD: {
      const std::int64_t currency = CurrencyOf(Operand);
      // The negation of the most negative currency value is beyond the range.
      if (minus && currency == std::numeric_limits<std::int64_t>::min()) throw rtl::EInvalidOp();
      return SetCurrencyResult(Result, Operand.DataDecimals(), minus ? -currency : currency);
    }
    default:
      return;
  }
}

// Right comes before Left in the parameter list, and callers must keep to that order. Only = and
// <> are computed, and Result is left unwritten for other operators. Two NULLs are equal, one NULL
// is not equal to a value.
void EvaluateStringCompare(TMORVATExprOperator Operator, std::int32_t PartialLength,
                           bool CaseInsensitive, std::uint32_t LocaleID, TMORVATExprToken& Result,
                           const TMORVATExprToken& Right, const TMORVATExprToken& Left) {
  if (Operator != eoEQ && Operator != eoNE) return;
  bool equal;
  if (Left.IsNull() || Right.IsNull()) {
    equal = Left.IsNull() && Right.IsNull();
  } else if (Right.DataType() == dtUnknown) {
    // A right operand of no type equals no text, as in CompareTokens, even if its buffer still
    // holds one.
    equal = false;
  } else {
    equal = CompareStrLocale(LocaleID, TextOf(Left), TextOf(Right), CaseInsensitive,
                             PartialLength) == 0;
  }
  expr_eval::SetBooleanResult(Result, Operator == eoEQ ? equal : !equal);
}

// ---------------------------------------------------------------------------
// The walk

namespace expr_eval {

namespace {

void EvaluateColumn(TMORVATExprToken& Token, const TContext& Context) {
  // Cleared before the callback, which sets it again for a blank column; a NULL of the previous
  // record would otherwise stay.
  Token.SetIsNull(false);
  if (!Context.OnEvaluateField)
    RaiseExpressionError(
        Token, "Internal error: Column \"" + Token.FieldName() + "\" specified illegally");
  Context.OnEvaluateField(Context.RecordData, Token);
  // Texts are kept terminated within their size, which every reader of them
  // relies on.
  if (Token.DataType() == dtString || (Token.DataType() == dtBlob && Token.SubType() == sbMemo)) {
    if (Token.DataSize() < 1) Token.SetDataSize(1);
    // Overwrites the last byte within DataSize, so a text that fills the whole size loses its last
    // character to the terminator.
    WriteValue(Token, Token.DataSize())[Token.DataSize() - 1] = 0;
  }
}

void EvaluateBinary(TMORVATExprToken& Token, const TContext& Context) {
  Token.SetIsNull(false);
  TMORVATExprToken* left = Token.LeftExpToken();
  TMORVATExprToken* right = Token.RightExpToken();
  // A node that lacks an operand keeps its old bytes, with the null flag cleared.
  if (left == nullptr || right == nullptr) return;
  const TMORVATExprOperator op = Token.TokenOperator();
  Evaluate(left, Context);
  if (op == eoAND || op == eoOR) {
    // The left operand decides when it is false for AND, true for OR.
    const bool leftValue = BooleanValue(*left);
    // For OR this returns when the left is TRUE, for AND when it is FALSE. The right side is then
    // not evaluated: its columns are not read and its errors not raised.
    if (leftValue == (op == eoOR)) return SetBooleanResult(Token, leftValue);
    Evaluate(right, Context);
    // The left side did not decide, so the result is the right side's value alone.
    return SetBooleanResult(Token, BooleanValue(*right));
  }
  Evaluate(right, Context);
  if (op == eoADD && IsTextType(left->DataType()) && IsTextType(right->DataType())) {
    // Both sizes count a terminator and the result needs one: 'abc' (4) and 'de' (3) give 6 bytes,
    // so 5 characters are asked for. This has to happen before the join, which cuts its output to
    // the node's DataSize, and after the operands are evaluated, which can change their sizes.
    const std::int64_t size = static_cast<std::int64_t>(left->DataSize()) + right->DataSize() - 1;
    TextResult(Token, size - 1);
    Token.SetDataDecimals(0);
  }
  EvaluateBinaryOperator(op, *left, *right, Context.LocaleID, Token);
}

void EvaluateCompare(TMORVATExprToken& Token, const TContext& Context) {
  Token.SetIsNull(false);
  TMORVATExprToken* left = Token.LeftExpToken();
  TMORVATExprToken* right = Token.RightExpToken();
  if (left == nullptr || right == nullptr) return;
  Evaluate(left, Context);
  Evaluate(right, Context);
  // A text on the left decides: the node's partial length and case setting apply here, while the
  // general comparison below takes neither.
  if (IsTextType(left->DataType()))
    return EvaluateStringCompare(Token.TokenOperator(), Token.PartialLength(),
                                 Token.CaseInsensitive(), Context.LocaleID, Token, *right, *left);
  EvaluateBinaryOperator(Token.TokenOperator(), *left, *right, Context.LocaleID, Token);
}

void EvaluateLike(TMORVATExprToken& Token, const TContext& Context) {
  TMORVATExprToken* value = Token.GetArgumentExpToken(0);
  TMORVATExprToken* pattern = Token.GetArgumentExpToken(1);
  TMORVATExprToken* escape = Token.GetArgumentExpToken(2);
  if (value == nullptr || pattern == nullptr) return;
  Evaluate(value, Context);
  Evaluate(pattern, Context);
  // The escape is evaluated too: it may be a column or a function.
  Evaluate(escape, Context);
  // Just the first byte of the escape text is used. A missing, NULL or empty escape gives 0.
  const char escapeChar = escape != nullptr && !escape->IsNull() ? TextOf(*escape)[0] : 0;
  // A NULL value or pattern makes LIKE false and therefore NOT LIKE true.
  const bool like =
      !value->IsNull() && !pattern->IsNull() &&
      MatchLikePattern(Context.LocaleID, TextOf(*value), TextOf(*pattern), escapeChar);
  SetBooleanResult(Token, Token.TokenOperator() == eoLIKE ? like : !like);
}

void EvaluateIn(TMORVATExprToken& Token, const TContext& Context) {
  TMORVATExprToken* value = Token.GetArgumentExpToken(0);
  if (value == nullptr) return;
  Evaluate(value, Context);
  bool found = false;
  // Argument 0 is the value and the list starts at 1. The loop stops at the first match, so later
  // items are not evaluated.
  for (std::int32_t i = 1; i < Token.ArgumentCount() && !found; ++i) {
    TMORVATExprToken* item = Token.GetArgumentExpToken(i);
    if (item == nullptr) continue;
    Evaluate(item, Context);
    // Uses the rules of =, so a NULL value is found when the list has a NULL, and otherwise is
    // not, which makes NOT IN true.
    found = CompareTokens(eoEQ, *value, *item, Context.LocaleID);
  }
  SetBooleanResult(Token, Token.TokenOperator() == eoIN ? found : !found);
}

void EvaluateSubSelectIn(TMORVATExprToken& Token) {
  TMORVATExprToken* subSelect = Token.GetArgumentExpToken(1);
  // The parser makes the sub-select node with its query as the source object
  // (a tree read from a peer has none): no type check at each outer row,
  // where it would cost as much as the lookup of the value.
  auto* query = subSelect != nullptr ? static_cast<TMORVATQueryServices*>(subSelect->SourceObject())
                                     : nullptr;
  assert(query == nullptr ||
         query == dynamic_cast<TMORVATQueryServices*>(subSelect->SourceObject()));
  bool found = false;
  if (query != nullptr) {
    // The filter is built for this node before the records are counted, as the count is what
    // answers the test. Without a query nothing is found, and NOT IN is true.
    query->BuildSubSelectFilter(Token);
    found = query->ResultRecordCount() > 0;
  }
  SetBooleanResult(Token, Token.TokenOperator() == eoSUBIN ? found : !found);
}

void EvaluateBetween(TMORVATExprToken& Token, const TContext& Context) {
  TMORVATExprToken* value = Token.GetArgumentExpToken(0);
  TMORVATExprToken* low = Token.GetArgumentExpToken(1);
  TMORVATExprToken* high = Token.GetArgumentExpToken(2);
  if (value == nullptr || low == nullptr || high == nullptr) return;
  Evaluate(value, Context);
  Evaluate(low, Context);
  Evaluate(high, Context);
  // Both bounds are included, and bounds given in the wrong order match nothing. A NULL value
  // between two bounds that are not NULL fails >= unless text is compared, so NOT BETWEEN is then
  // true.
  const bool between = CompareTokens(eoGE, *value, *low, Context.LocaleID) &&
                       CompareTokens(eoLE, *value, *high, Context.LocaleID);
  SetBooleanResult(Token, Token.TokenOperator() == eoBETWEEN ? between : !between);
}

void EvaluateExtBinary(TMORVATExprToken& Token, const TContext& Context) {
  // Cleared once for all the predicates below, which answer TRUE or FALSE and do not produce NULL.
  Token.SetIsNull(false);
  switch (Token.TokenOperator()) {
    case eoLIKE:
    case eoNOTLIKE:
      return EvaluateLike(Token, Context);
    case eoIN:
    case eoNOTIN:
      return EvaluateIn(Token, Context);
    case eoSUBIN:
    case eoNOTSUBIN:
      return EvaluateSubSelectIn(Token);
    case eoBETWEEN:
    case eoNOTBETWEEN:
      return EvaluateBetween(Token, Context);
    default:
      return;
  }
}

}  // namespace

// Operands are computed before the node that uses them, and their results stay in their own nodes.
// The same tree can be walked again for the next record, which is why the flags are reset on the
// way.
void Evaluate(TMORVATExprToken* Token, const TContext& Context) {
  if (Token == nullptr) return;
  // Reset before the node is computed, so a mark from an earlier evaluation does not carry over.
  Token->SetInvalidValue(false);
  switch (Token->TokenType()) {
    case etUNARY:
      Token->SetIsNull(false);
      if (Token->LeftExpToken() == nullptr) return;
      Evaluate(Token->LeftExpToken(), Context);
      return EvaluateUnaryOperator(Token->TokenOperator(), *Token->LeftExpToken(), *Token);
    case etBINARY:
      return EvaluateBinary(*Token, Context);
    case etCOMPARE:
      return EvaluateCompare(*Token, Context);
    case etEXTBINARY:
      return EvaluateExtBinary(*Token, Context);
    case etFIELD:
      return EvaluateColumn(*Token, Context);
    case etFUNC:
      return EvaluateFunction(*Token, Context);
    default:
      // Null, constant and tuple nodes: a constant carries its value.
      return;
  }
}

}  // namespace expr_eval

void EvaluateExprTree(TMORVATExprToken* Root, const void* RecordData, std::uint32_t LocaleID,
                      const TMORVATEvaluateFieldEvent& OnEvaluateField) {
  // The context refers to the callback without copying it, which is enough because it is used only
  // during this call. A null Root does nothing.
  const expr_eval::TContext context{RecordData, LocaleID, OnEvaluateField};
  expr_eval::Evaluate(Root, context);
}

}  // namespace morvat
