// The function nodes of the evaluator: built-in functions, aggregates for one
// record, the conditional functions, the database functions and custom
// functions.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/base/field_definition.h"
#include "engine/base/locale_compare.h"
#include "engine/base/name_helpers.h"
#include "engine/base/random.h"
#include "engine/base/text_helpers.h"
#include "engine/expr/date_arithmetic.h"
#include "engine/expr/expr_eval_support.h"
#include "engine/expr/expr_verifier.h"
#include "engine/expr/value_conversion.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/sql_services.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/math_error.h"

namespace morvat::expr_eval {

namespace {

// 2^63 as a long double: the first value beyond the 64-bit integers.
constexpr long double TwoPow63 = 9223372036854775808.0L;
constexpr double Pi = 3.141592653589793;
constexpr double DegreesPerRadian = 57.29577951308232;
constexpr double RadiansPerDegree = 0.017453292519943295;

// Evaluates argument Index (when there is one) and returns it.
TMORVATExprToken* EvaluateArgument(TMORVATExprToken& Token, std::int32_t Index,
                                   const TContext& Context) {
  // The call is made before the pointer is tested, so a missing argument comes back as nullptr.
  // Callers must check the result before they read a value from it.
  TMORVATExprToken* argument = Token.GetArgumentExpToken(Index);
  Evaluate(argument, Context);
  return argument;
}

// A count, position or number of places: 0 for a float or BCD value.
std::int32_t IntegerArgument(const TMORVATExprToken* Argument) {
  // A missing argument also counts as 0, which is how ROUND without a second argument comes to
  // round to 0 places.
  return Argument != nullptr ? IntegerValueOf(Argument->DataType(), ReadValue(*Argument)) : 0;
}

long double NumberOf(const TMORVATExprToken& Argument) {
  // The common form for the functions that calculate with one number. EvaluateAbs, and the
  // rounding of BCD and whole values, read the stored value instead, so that those results don't
  // pass through a floating-point type.
  return NumericValueOf(Argument.DataType(), ReadValue(Argument));
}

void SetInteger(TMORVATExprToken& Token, std::int32_t Value) {
  SetInt32Result(Token, static_cast<std::uint32_t>(Value));
}

// The value truncated toward zero to 64 bits; rtl::EInvalidOp beyond them or
// for a value that is not a number.
std::int64_t TruncToInt64(long double Value) {
  // This test has to come first: a NaN compares false with both bounds below and would reach the
  // cast, whose result is undefined for it.
  if (!std::isfinite(Value)) throw rtl::EInvalidOp();
  const long double whole = std::trunc(Value);
  // The range is half open because -2^63 is a valid 64-bit integer while 2^63 is not. The bounds
  // apply to the truncated value, so a fraction just below -2^63 is still accepted where long
  // double can hold one.
  if (whole < -TwoPow63 || whole >= TwoPow63) throw rtl::EInvalidOp();
  return static_cast<std::int64_t>(whole);
}

// ---- Strings

// UPPER, LOWER and TRIM work on their text argument's value in place.
char* TakeText(TMORVATExprToken& Token, const TMORVATExprToken& Argument) {
  // The argument's value goes into this node first, and the caller then changes the node's own
  // buffer. The argument node keeps its last value unchanged.
  TakeValue(Token, Argument);
  // A value with no bytes has no terminator, and the in-place routines need one to find the end of
  // the text. An empty text is stored for it, with the NULL state of the argument.
  if (Token.DataSize() < 1) SetTextResult(Token, {}, Argument.IsNull());
  return reinterpret_cast<char*>(WriteValue(Token, Token.DataSize()));
}

void EvaluateCase(TMORVATExprToken& Token, const TContext& Context) {
  const TMORVATExprToken* text = EvaluateArgument(Token, 0, Context);
  if (text == nullptr) return;
  char* value = TakeText(Token, *text);
  if (Token.TokenOperator() == eoUPPER)
    UpperCaseLocale(Context.LocaleID, value);
  else
    LowerCaseLocale(Context.LocaleID, value);
}

void EvaluateSubstring(TMORVATExprToken& Token, const TContext& Context) {
  const TMORVATExprToken* text = EvaluateArgument(Token, 0, Context);
  const TMORVATExprToken* from = EvaluateArgument(Token, 1, Context);
  const TMORVATExprToken* count = EvaluateArgument(Token, 2, Context);
  if (text == nullptr) return;
  const std::string_view value = TextView(*text);
  // Position and length are kept in 64 bits, so the subtraction below cannot overflow even for the
  // largest 32-bit start.
  std::int64_t start = IntegerArgument(from);
  if (start < 1) start = 1;
  // Characters left from the 1-based start. For 'abcdef' from 3 for 2 this gives 6 - 3 + 1 = 4,
  // the count lowers it to 2, and substr(2, 2) gives 'cd'. From 9 it gives -2, which becomes 0 and
  // so a NULL result. Without a count the rest of the text is taken.
  std::int64_t n = static_cast<std::int64_t>(value.size()) - start + 1;
  if (count != nullptr && IntegerArgument(count) < n) n = IntegerArgument(count);
  if (n < 0) n = 0;
  SetTextResult(Token,
                n > 0
                    ? value.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(n))
                    : std::string_view(),
                /*EmptyIsNull=*/true);
}

// The result is sized before it is written: the hits are counted first, then the buffer is made,
// then the text is built in it. CountOccurrences and ReplaceAllStr therefore have to agree on what
// a hit is.
void EvaluateReplace(TMORVATExprToken& Token, const TContext& Context) {
  const TMORVATExprToken* search = EvaluateArgument(Token, 0, Context);
  const TMORVATExprToken* replacement = EvaluateArgument(Token, 1, Context);
  const TMORVATExprToken* text = EvaluateArgument(Token, 2, Context);
  if (search == nullptr || replacement == nullptr || text == nullptr) return;
  // The result's length in 64 bits, so that many replacements cannot wrap it.
  const std::int64_t growth = static_cast<std::int64_t>(TextLength(*replacement)) -
                              static_cast<std::int64_t>(TextLength(*search));
  // Each hit changes the length by growth, which is negative for a shorter replacement. Replacing
  // 'X' by 'yyy' in 'aXbX' gives growth 2 and two hits, so 4 + 2 * 2 = 8 characters for
  // 'ayyybyyy'.
  const std::int64_t length =
      static_cast<std::int64_t>(TextLength(*text)) +
      static_cast<std::int64_t>(CountOccurrences(TextOf(*search), TextOf(*text))) * growth;
  char* out = TextResult(Token, length);
  // The limit is the node's data size, which TextResult has to set first. Swapping the two calls
  // would limit the copy by the size of the previous result.
  ReplaceAllStr(TextOf(*search), TextOf(*replacement), TextOf(*text), out,
                static_cast<std::size_t>(Token.DataSize()));
  // A result without characters is NULL, for instance when the whole text is replaced by an empty
  // one.
  Token.SetIsNull(out[0] == 0);
}

void EvaluateSearch(TMORVATExprToken& Token, const TContext& Context) {
  const TMORVATExprToken* sub = EvaluateArgument(Token, 0, Context);
  const TMORVATExprToken* text = EvaluateArgument(Token, 1, Context);
  if (sub == nullptr || text == nullptr) return;
  std::int32_t result = 0;
  // A NULL text gives 0 and not NULL: nothing can be found in it, so the result stays an ordinary
  // integer.
  if (!text->IsNull())
    result = Token.TokenOperator() == eoPOS ? PosInStr(TextOf(*sub), TextOf(*text))
                                            : CountOccurrences(TextOf(*sub), TextOf(*text));
  SetInteger(Token, result);
}

void EvaluateTrim(TMORVATExprToken& Token, const TContext& Context) {
  // The character is evaluated like any argument: it may be a column or a
  // function, not only a constant.
  const TMORVATExprToken* character = EvaluateArgument(Token, 0, Context);
  const TMORVATExprToken* text = EvaluateArgument(Token, 1, Context);
  if (character == nullptr || text == nullptr) return;
  // Only the first character of the argument counts; a longer text has no further effect. For an
  // empty text this is the terminator, 0.
  const char c = TextOf(*character)[0];
  char* value = TakeText(Token, *text);
  switch (Token.TokenOperator()) {
    case eoTRIMLEADING:
      TrimCharLeading(value, c);
      break;
    case eoTRIMTRAILING:
      StrTrimTrailing(value, c);
      break;
    default:
      TrimCharBoth(value, c);
      break;
  }
  // Trimming can remove everything, as with blanks trimmed from a text of blanks only. The NULL
  // state is therefore set from what is left and not from the argument.
  Token.SetIsNull(value[0] == 0);
}

void EvaluateLength(TMORVATExprToken& Token, const TContext& Context) {
  const TMORVATExprToken* text = EvaluateArgument(Token, 0, Context);
  if (text == nullptr) return;
  // The length of a NULL text is 0, not NULL, so a comparison such as LENGTH(S) = 0 also holds for
  // a NULL column.
  SetInteger(Token, text->IsNull() ? 0 : static_cast<std::int32_t>(TextLength(*text)));
}

// LEFT, RIGHT and REPEAT size their results from the real length of what
// they give, in 64 bits.
void EvaluateLeftRight(TMORVATExprToken& Token, const TContext& Context) {
  const TMORVATExprToken* text = EvaluateArgument(Token, 0, Context);
  const TMORVATExprToken* count = EvaluateArgument(Token, 1, Context);
  if (text == nullptr || count == nullptr) return;
  const std::string_view value = TextView(*text);
  // A negative count is treated as 0, which selects no characters and so gives NULL. Without this
  // step the cast to an unsigned type would turn -1 into a huge count.
  const std::size_t n =
      IntegerArgument(count) < 0 ? 0 : static_cast<std::size_t>(IntegerArgument(count));
  std::string_view result;
  if (Token.TokenOperator() == eoLEFT)
    result = value.substr(0, n);
  else if (n <= value.size())
    result = value.substr(value.size() - n);
  // With a count of 2, 'abcd' gives 'ab' for LEFT and, from position 4 - 2 = 2, 'cd' for RIGHT.
  // The view still points into the argument's buffer, so it has to be stored before that argument
  // is evaluated again.
  SetTextResult(Token, result, /*EmptyIsNull=*/true);
}

void EvaluateRepeat(TMORVATExprToken& Token, const TContext& Context) {
  const TMORVATExprToken* text = EvaluateArgument(Token, 0, Context);
  const TMORVATExprToken* count = EvaluateArgument(Token, 1, Context);
  if (text == nullptr || count == nullptr) return;
  const std::int32_t n = IntegerArgument(count) < 0 ? 0 : IntegerArgument(count);
  // One factor is widened before the multiplication. A text of 50000 characters repeated 50000
  // times needs 2500000000, which is beyond 32 bits; the full length reaches TextResult, which has
  // to deal with the size.
  const std::int64_t length = static_cast<std::int64_t>(TextLength(*text)) * n;
  char* out = TextResult(Token, length);
  if (length > 0) RepeatChars(TextOf(*text), n, out);
  Token.SetIsNull(length == 0);
}

void EvaluateConcat(TMORVATExprToken& Token, const TContext& Context) {
  const TMORVATExprToken* first = EvaluateArgument(Token, 0, Context);
  const TMORVATExprToken* second = EvaluateArgument(Token, 1, Context);
  if (first == nullptr || second == nullptr) return;
  // Each data size includes a terminator, while TextResult takes a length without one, hence the
  // 2. Operands of sizes 3 and 3 ('ab' and 'cd') ask for 4 characters. The data sizes give the
  // room needed, and ConcatenateTexts then fills it from the operands' values.
  TextResult(Token, static_cast<std::int64_t>(first->DataSize()) + second->DataSize() - 2);
  Token.SetDataDecimals(0);
  ConcatenateTexts(*first, *second, Token);
}

// ---- Conversions, dates and times

// YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND,
// MSECOND of a date (no time parts), a time (no date or week parts) or a
// timestamp.
std::int32_t EvaluateExtract(TMORVATExprOperator Operator, const TMORVATExprToken& Argument) {
  const std::uint8_t* value = ReadValue(Argument);
  rtl::TTimeStamp stamp;
  bool hasDate = true;
  bool hasTime = true;
  switch (Argument.DataType()) {
    case dtDate:
      stamp.Date = LoadLE<std::int32_t>(value);
      hasTime = false;
      break;
    case dtTime:
      stamp.Time = LoadLE<std::int32_t>(value);
      hasDate = false;
      break;
    case dtTimestamp:
      stamp = rtl::MSecsToTimeStamp(LoadLE<double>(value));
      break;
    default:
      // Any other argument type gives 0 for every part, and not NULL. NULL arguments don't get
      // here, as EvaluateRuns handles them before the call.
      return 0;
  }
  // The time parts are cut from the milliseconds since midnight. 45296789 is 12:34:56.789: divided
  // by 3600000 it gives 12, 754 minutes modulo 60 give 34, 45296 seconds modulo 60 give 56, and
  // the remainder by 1000 is 789.
  const std::int32_t ms = hasTime ? stamp.Time : 0;
  switch (Operator) {
    case eoEXTRACTHOUR:
      return ms / 3600000;
    case eoEXTRACTMINUTE:
      return ms / 60000 % 60;
    case eoEXTRACTSECOND:
      return ms / 1000 % 60;
    case eoEXTRACTMSECOND:
      return ms % 1000;
    default:
      break;
  }
  if (!hasDate) return 0;
  // The time part is set to 0, so week, weekday and day of the year are worked out from midnight
  // of the date, and a timestamp gives the same answer as its date alone.
  const rtl::TDateTime moment = rtl::TimeStampToDateTime(rtl::TTimeStamp{0, stamp.Date});
  int year = 0;
  int month = 0;
  int day = 0;
  rtl::DecodeDate(moment, year, month, day);
  switch (Operator) {
    case eoEXTRACTYEAR:
      return year;
    case eoEXTRACTMONTH:
      return month;
    case eoEXTRACTDAY:
      return day;
    case eoEXTRACTWEEK:
      return ISOWeekNumber(moment);
    case eoEXTRACTDAYOFWEEK:
      return DayOfWeekISO(moment);
    case eoEXTRACTDAYOFYEAR:
      return DayOfYearNumber(moment);
    default:
      return 0;
  }
}

std::int64_t SplitMSecs(TMORVATExprOperator Operator, std::int64_t MSecs) {
  switch (Operator) {
    case eoMSECSYEARS:
      return YearsFromMSecs(MSecs);
    case eoMSECSDAYS:
      return DaysFromMSecs(MSecs);
    case eoMSECSHOURS:
      return HoursFromMSecs(MSecs);
    case eoMSECSMINS:
      return MinutesFromMSecs(MSecs);
    case eoMSECSSECS:
      return SecondsFromMSecs(MSecs);
    default:
      return MSecsFromMSecs(MSecs);
  }
}

void EvaluateNow(TMORVATExprToken& Token) {
  // The clock is read once and both parts come from that reading. Two readings around midnight
  // could join the old date with the new time.
  const rtl::TTimeStamp now = rtl::DateTimeToTimeStamp(GetEngineManager().Clock().Now());
  switch (Token.TokenOperator()) {
    case eoCURDATE:
      return SetInteger(Token, now.Date);
    case eoCURTIME:
      return SetInteger(Token, now.Time);
    default:
      // A timestamp is stored as a double that counts milliseconds: the day number times the
      // milliseconds of a day, plus the time of day. EvaluateExtract takes the same form apart
      // again with MSecsToTimeStamp.
      StoreLE<double>(WriteValue(Token),
                      static_cast<double>(now.Date) * rtl::MSecsPerDay + now.Time);
      return;
  }
}

// ---- Conditions

// The node takes the chosen argument's value in its own type.
void AssignArgument(TMORVATExprToken& Token, TMORVATExprToken* Argument, const TContext& Context) {
  if (Argument == nullptr) return;
  Evaluate(Argument, Context);
  // AssignTokenValue is used where the argument's type may differ from the node's, as with the
  // branches of IF or CASE, whose types need not be the same. Functions that keep their argument's
  // type use TakeValue.
  AssignTokenValue(Token, *Argument);
}

void EvaluateCoalesce(TMORVATExprToken& Token, const TContext& Context) {
  for (std::int32_t i = 0; i < Token.ArgumentCount(); ++i) {
    TMORVATExprToken* argument = EvaluateArgument(Token, i, Context);
    // The search ends at the first value that is not NULL, so later arguments are not evaluated
    // and keep whatever value they had from an earlier record.
    if (argument != nullptr && !argument->IsNull()) return AssignTokenValue(Token, *argument);
  }
  SetNullResult(Token);
}

void EvaluateNullIf(TMORVATExprToken& Token, const TContext& Context) {
  const TMORVATExprToken* first = EvaluateArgument(Token, 0, Context);
  const TMORVATExprToken* second = EvaluateArgument(Token, 1, Context);
  if (first == nullptr || second == nullptr) return;
  // The comparison follows the NULL rules of =, under which two NULLs are equal. NULLIF of two
  // NULLs therefore takes the equal branch, and a NULL beside a value counts as different.
  const bool equal = CompareTokens(eoEQ, *first, *second, Context.LocaleID);
  // A third argument, when the node has one, is a work node that receives the outcome of the
  // comparison. Its NULL state is cleared first because it may be left over from an earlier
  // record.
  if (TMORVATExprToken* work = Token.GetArgumentExpToken(2)) {
    work->SetIsNull(false);
    SetBooleanResult(*work, equal);
  }
  if (equal) return SetNullResult(Token);
  TakeValue(Token, *first);
}

// The node holds two lists: argument 0 has the conditions and argument 1 the results, matched by
// index. Conditions are evaluated in order up to the first that holds, and only the chosen result
// is evaluated, so a branch that would raise an error does no harm unless it is selected.
void EvaluateCaseExpression(TMORVATExprToken& Token, const TContext& Context) {
  TMORVATExprToken* conditions = Token.GetArgumentExpToken(0);
  TMORVATExprToken* results = Token.GetArgumentExpToken(1);
  if (conditions == nullptr || results == nullptr) return;
  for (std::int32_t i = 0; i < conditions->ArgumentCount(); ++i) {
    TMORVATExprToken* condition = conditions->GetArgumentExpToken(i);
    Evaluate(condition, Context);
    if (condition != nullptr && ConditionValue(*condition))
      return AssignArgument(Token, results->GetArgumentExpToken(i), Context);
  }
  // When no condition holds, the last result is taken. The list of results has to end with that
  // fallback, one entry beyond the conditions: with two conditions, index 2.
  AssignArgument(Token, results->GetArgumentExpToken(results->ArgumentCount() - 1), Context);
}

// ---- Numbers

void EvaluateAbs(TMORVATExprToken& Token, const TMORVATExprToken& Argument) {
  const std::uint8_t* value = ReadValue(Argument);
  // The most negative integers stay themselves.
  switch (Argument.DataType()) {
    case dtSmallInt: {
      // The sign is read from the signed form, but the negation is done on unsigned bits, where
      // wrapping is defined. -5 is stored as 65531, and 0 - 65531 gives 5 in 16 bits; -32768 is
      // stored as 32768 and comes out as 32768, the same bits. The wider integers below work
      // alike.
      const auto bits = LoadLE<std::uint16_t>(value);
      StoreLE<std::uint16_t>(WriteValue(Token), LoadLE<std::int16_t>(value) < 0
                                                    ? static_cast<std::uint16_t>(0u - bits)
                                                    : bits);
      return;
    }
    case dtInteger: {
      const auto bits = LoadLE<std::uint32_t>(value);
      StoreLE<std::uint32_t>(WriteValue(Token), LoadLE<std::int32_t>(value) < 0 ? 0u - bits : bits);
      return;
    }
    case dtLargeInt: {
      const auto bits = LoadLE<std::uint64_t>(value);
      StoreLE<std::uint64_t>(WriteValue(Token), LoadLE<std::int64_t>(value) < 0 ? 0u - bits : bits);
      return;
    }
    case dtWord:
      StoreLE<std::uint16_t>(WriteValue(Token), LoadLE<std::uint16_t>(value));
      return;
    case dtFloat:
      StoreLE<double>(WriteValue(Token), std::fabs(LoadLE<double>(value)));
      return;
    case dtBCD: {
      const std::int64_t currency = CurrencyOf(Argument);
      // The smallest 64-bit value has no positive counterpart, and negating it as a signed number
      // is undefined. Unlike the integer types, a BCD value raises an error here and does not
      // wrap.
      if (currency == std::numeric_limits<std::int64_t>::min()) throw rtl::EInvalidOp();
      return SetCurrencyResult(Token, Argument.DataDecimals(), currency < 0 ? -currency : currency);
    }
    default:
      return;
  }
}

// ROUND and TRUNCATE: whole numbers stay.
void EvaluateRounding(TMORVATExprToken& Token, const TMORVATExprToken& Argument,
                      std::int32_t Places) {
  const bool round = Token.TokenOperator() == eoROUND;
  switch (Argument.DataType()) {
    case dtFloat: {
      const long double x = NumberOf(Argument);
      return SetFloatResult(Token, round ? RoundFloat(Places, x) : TruncateFloat(Places, x));
    }
    case dtBCD: {
      const std::int64_t c = CurrencyOf(Argument);
      // ROUND takes the scale the node was given, TRUNCATE the scale of its argument. Both work on
      // the currency integer, so the value is never turned into a float.
      return SetCurrencyResult(Token, round ? Token.DataDecimals() : Argument.DataDecimals(),
                               round ? RoundCurrency(Places, c) : TruncateCurrency(Places, c));
    }
    default:
      if (IsWholeType(Argument.DataType()))
        std::memcpy(WriteValue(Token), ReadValue(Argument), sizeof(std::int64_t));
      return;
  }
}

// The functions that give NULL for a value outside their domain (a result
// that is not a finite number).
void EvaluateDomainFunction(TMORVATExprToken& Token, long double X) {
  long double result;
  switch (Token.TokenOperator()) {
    case eoACOS:
      result = std::acos(X);
      break;
    case eoASIN:
      result = std::asin(X);
      break;
    case eoCOT:
      result = 1.0L / std::tan(X);
      break;
    case eoEXP:
      result = std::exp(X);
      break;
    case eoLOG:
      result = std::log(X);
      break;
    default:
      result = std::log10(X);
      break;
  }
  // The test is made after narrowing to double, because a result may be finite as a long double
  // and still too large to store: EXP(1000) is about 2e434, beyond a double. It also catches
  // ACOS(2), which is not a number, and LOG(0), which is minus infinity. All of them give NULL.
  const auto value = static_cast<double>(result);
  if (!std::isfinite(value)) return SetNullResult(Token);
  StoreLE<double>(WriteValue(Token), value);
}

// CEILING and FLOOR, in 64 bits.
void EvaluateCeilingFloor(TMORVATExprToken& Token, long double X) {
  // CEILING(-2.5) gives -2 and FLOOR(-2.5) gives -3. A result outside the 64-bit integers raises
  // an error, whereas the functions above give NULL outside their domain.
  const long double whole = Token.TokenOperator() == eoCEILING ? std::ceil(X) : std::floor(X);
  if (!std::isfinite(whole) || whole < -TwoPow63 || whole >= TwoPow63) throw rtl::EInvalidOp();
  SetInt64Result(Token, static_cast<std::uint64_t>(static_cast<std::int64_t>(whole)));
}

void EvaluateRand(TMORVATExprToken& Token, const TContext& Context) {
  const TMORVATExprToken* range = EvaluateArgument(Token, 0, Context);
  double value;
  // A missing or NULL range asks for a random fraction. This is why RAND can't go through
  // EvaluateNumberFunction, which would turn a NULL argument into a NULL result.
  if (range == nullptr || range->IsNull()) {
    value = RandomFraction();
  } else {
    // A range of 0 or less gives 0.
    const std::int32_t n = IntegerArgument(range);
    value = n > 0 ? RandomBelow(static_cast<std::uint32_t>(n)) : 0;
  }
  StoreLE<double>(WriteValue(Token), value);
}

// Functions of one number: NULL for a NULL argument.
void EvaluateNumberFunction(TMORVATExprToken& Token, const TContext& Context) {
  const TMORVATExprToken* argument = EvaluateArgument(Token, 0, Context);
  const TMORVATExprToken* second = nullptr;
  const TMORVATExprOperator op = Token.TokenOperator();
  // Only these four have a second argument. It is evaluated before any NULL test, so both nodes
  // hold values of the current record even when the result is NULL.
  if (op == eoROUND || op == eoTRUNCATE || op == eoATAN2 || op == eoPOWER)
    second = EvaluateArgument(Token, 1, Context);
  if (argument == nullptr) return;
  // For ATAN2 and POWER a missing or NULL second argument also makes the result NULL. ROUND and
  // TRUNCATE are left out on purpose of this test, since their number of places may be absent.
  if (argument->IsNull() ||
      ((op == eoATAN2 || op == eoPOWER) && (second == nullptr || second->IsNull())))
    return SetNullResult(Token);
  const long double x = NumberOf(*argument);
  switch (op) {
    case eoABS:
      return EvaluateAbs(Token, *argument);
    case eoROUND:
    case eoTRUNCATE:
      return EvaluateRounding(Token, *argument, IntegerArgument(second));
    case eoACOS:
    case eoASIN:
    case eoCOT:
    case eoEXP:
    case eoLOG:
    case eoLOG10:
      return EvaluateDomainFunction(Token, x);
    case eoATAN:
      return SetFloatResult(Token, std::atan(x));
    case eoCOS:
      return SetFloatResult(Token, std::cos(x));
    case eoSIN:
      return SetFloatResult(Token, std::sin(x));
    case eoSQRT:
      return SetFloatResult(Token, std::sqrt(x));
    case eoTAN:
      return SetFloatResult(Token, std::tan(x));
    case eoATAN2:
      return SetFloatResult(Token, std::atan2(x, NumberOf(*second)));
    case eoPOWER:
      return SetFloatResult(Token, std::pow(x, NumberOf(*second)));
    case eoDEGREES:
      return SetFloatResult(Token, static_cast<double>(x) * DegreesPerRadian);
    case eoRADIANS:
      return SetFloatResult(Token, static_cast<double>(x) * RadiansPerDegree);
    case eoCEILING:
    case eoFLOOR:
      return EvaluateCeilingFloor(Token, x);
    case eoSIGN:
      // The difference of the two comparisons gives the sign: -3.5 gives 0 - 1 = -1, a positive
      // number 1 - 0 = 1, and 0 gives 0.
      return SetInteger(Token, (x > 0) - (x < 0));
    default:
      return;
  }
}

// ---- Database functions

// The cursor services behind a data source: a cursor, or a source table's
// open cursor; nil for anything else.
TMORVATExprCursorServices* CursorOf(TMORVATBaseObject* DataSource) {
  // The casts return nullptr for a null pointer or another kind of object, so a node without a
  // data source, or a source table without a cursor, gives no services. Callers have to test for
  // that.
  if (auto* table = dynamic_cast<TMORVATSourceTableServices*>(DataSource))
    return dynamic_cast<TMORVATExprCursorServices*>(table->Cursor());
  return dynamic_cast<TMORVATExprCursorServices*>(DataSource);
}

void EvaluateTextSearch(TMORVATExprToken& Token, const TContext& Context) {
  const TMORVATExprToken* words = EvaluateArgument(Token, 0, Context);
  const TMORVATExprToken* column = EvaluateArgument(Token, 1, Context);
  if (words == nullptr || column == nullptr) return;
  TMORVATExprCursorServices* cursor = CursorOf(column->DataSource());
  if (Token.TokenOperator() == eoTEXTSEARCH)
    return SetBooleanResult(
        Token, cursor != nullptr && cursor->TextSearch(column->FieldNumber(), column->FieldName(),
                                                       TextView(*words), TextView(*column)));
  SetInteger(Token, cursor != nullptr
                        ? cursor->TextOccurs(column->FieldNumber(), column->FieldName(),
                                             TextView(*words), TextView(*column))
                        : 0);
}

void EvaluateLastAutoInc(TMORVATExprToken& Token) {
  // Only a source table is accepted here; a cursor set directly as the data source gives 0, as
  // does a table that has no cursor.
  auto* table = dynamic_cast<TMORVATSourceTableServices*>(Token.DataSource());
  TMORVATExprCursorServices* cursor = table != nullptr ? CursorOf(table) : nullptr;
  SetInteger(Token, cursor != nullptr ? cursor->LastAutoIncID() : 0);
}

// ---- Custom functions

// The largest number of parameters a declaration holds.
constexpr std::int32_t MaxCustomFunctionParams = 64;
// The byte in front of each argument's data in the input record: 1 when a value is present, 0 for
// NULL.
constexpr std::uint8_t FlagSize = 1;

// The name under which an argument reaches the handler: for a column, the
// table's name (that of the node's data source, else the column's
// qualifier), the column's name and the argument's number joined by "_";
// else "Param_" and the number.
std::string CustomArgumentName(const TMORVATExprToken& Token, const TMORVATExprToken& Argument,
                               std::int32_t Number) {
  // For example, the column Amount as second argument of a node whose table is Orders is named
  // Orders_Amount_2, and a constant in third place Param_3. The number keeps the names apart when
  // one column is passed twice.
  if (Argument.TokenType() != etFIELD) return "Param_" + std::to_string(Number);
  std::string table;
  if (auto* source = dynamic_cast<TMORVATSourceTableServices*>(Token.DataSource()))
    table = source->TableName();
  else if (auto* cursor = dynamic_cast<TMORVATExprCursorServices*>(Token.DataSource()))
    table = cursor->TableName();
  else
    table = Argument.SourceAlias();
  return table + "_" + Argument.FieldName() + "_" + std::to_string(Number);
}

// Gives the node the handler's result, or NULL when there is none (also for
// a result size out of range).
void TakeCustomResult(TMORVATExprToken& Token, const TMORVATMemoryPtr& Result, std::int32_t Size) {
  // The upper limit is exclusive, which leaves room for the terminator that may be added below:
  // the final size is at most MaxExprResultSize.
  if (Result == nullptr || Size < 0 || Size >= MaxExprResultSize) return SetNullResult(Token);
  const bool text = Token.DataType() == dtString || Token.SubType() == sbMemo;
  // A text without its terminator gets one.
  const bool terminate =
      text && (Size == 0 || static_cast<const std::uint8_t*>(Result.get())[Size - 1] != 0);
  const std::int32_t size = Size + (terminate ? 1 : 0);
  Token.SetDataSize(size);
  std::uint8_t* value = WriteValue(Token, size);
  // At least MaxFixedValueSize bytes are cleared, even for a smaller result. A handler that
  // returns fewer bytes than the node's type is read with then leaves zeros behind its data, not
  // bytes of the previous record.
  std::memset(value, 0,
              static_cast<std::size_t>(size < MaxFixedValueSize ? MaxFixedValueSize : size));
  if (Size > 0) std::memcpy(value, Result.get(), static_cast<std::size_t>(Size));
  Token.SetIsNull(false);
}

void EvaluateCustomFunction(TMORVATExprToken& Token, const TContext& Context) {
  TMORVATEngineManager& engine = GetEngineManager();
  // The definition is looked up by name once and kept in the node, so later records skip the
  // search. A name that was not found is looked up again at the next evaluation.
  if (Token.FunctionDefinition() == nullptr)
    Token.SetFunctionDefinition(engine.GetFunctionDefinitionByName(Token.TokenLiteral()));
  const TMORVATFunctionDefinition* definition = Token.FunctionDefinition();
  // A declaration that is gone since the expression was parsed gives NULL.
  if (definition == nullptr) return SetNullResult(Token);

  std::int32_t count = definition->ParamCount;
  if (count > MaxCustomFunctionParams) count = MaxCustomFunctionParams;
  // The count is the smallest of the declared parameters, the fixed limit and the arguments
  // present. The handler receives this number, and arguments beyond it are neither evaluated nor
  // passed.
  if (count > Token.ArgumentCount()) count = Token.ArgumentCount();
  for (std::int32_t i = 0; i < count; ++i)
    EvaluateArgument(Token, i, Context);

  // The input record: per argument a flag byte and its parameter bytes.
  std::vector<std::int32_t> offsets(static_cast<std::size_t>(count));
  std::int32_t recordSize = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    offsets[static_cast<std::size_t>(i)] = recordSize;
    const TMORVATExprToken* argument = Token.GetArgumentExpToken(i);
    // Offsets are fixed before the record is created. Arguments of 4 and 11 bytes get the offsets
    // 0 and 5, and the record needs 5 + 12 = 17 bytes.
    recordSize += FlagSize + (argument != nullptr ? argument->GetParamDataSize() : 0);
  }
  // The extra byte keeps the record from being empty when there are no arguments, so data() still
  // points to real memory. The zeros also mark a missing argument as NULL, because its flag byte
  // is never written.
  std::vector<std::uint8_t> record(static_cast<std::size_t>(recordSize) + 1, 0);
  std::vector<TMORVATFieldDefinition> definitions(static_cast<std::size_t>(count));
  std::vector<TMORVATFieldDefinition*> definitionPointers(static_cast<std::size_t>(count));
  std::vector<TMORVATMemoryPtr> blobs(static_cast<std::size_t>(count));
  std::vector<const void*> blobPointers(static_cast<std::size_t>(count), nullptr);

  for (std::int32_t i = 0; i < count; ++i) {
    const auto index = static_cast<std::size_t>(i);
    TMORVATFieldDefinition& field = definitions[index];
    // The handler gets arrays of pointers into these vectors. They have their full size from the
    // start and must not grow afterwards, as that would leave the pointers dangling.
    definitionPointers[index] = &field;
    const TMORVATExprToken* argument = Token.GetArgumentExpToken(i);
    field.FieldNum = static_cast<std::int16_t>(i + 1);
    field.Offset = static_cast<std::uint16_t>(offsets[index]);
    if (argument == nullptr) {
      field.FieldName = "Param_" + std::to_string(i + 1);
      continue;
    }
    field.FieldName = CustomArgumentName(Token, *argument, i + 1);
    field.DataType = argument->GetParamDataType();
    field.SubType = argument->GetParamSubType();
    field.DataSize = static_cast<std::uint16_t>(argument->GetParamDataSize());
    field.DataDecimals = argument->DataDecimals();
    std::uint8_t* slot = record.data() + offsets[index];
    argument->GetParamData(slot + FlagSize, blobs[index]);
    // The entry in blobs owns the memory, and the handler sees only the raw pointer. blobs must
    // therefore live until the call has returned.
    blobPointers[index] = blobs[index].get();
    bool present = !argument->IsNull();
    // Fixed-length strings are left out and keep their trailing blanks.
    if (present && argument->DataType() == dtString && argument->SubType() != sbFixed) {
      // Trailing blanks are not part of a text argument; blanks only are NULL.
      std::size_t length = TextLength(*argument);
      while (length > 0 && TextOf(*argument)[length - 1] == ' ')
        --length;
      present = length > 0;
      if (blobs[index] != nullptr) {
        // A text passed as a blob has its length in the slot, terminator included. For 'ab'
        // followed by two blanks the length falls from 4 to 2, the slot gets 3 and the blob ends
        // at index 2.
        StoreLE<std::int32_t>(slot + FlagSize, static_cast<std::int32_t>(length + 1));
        static_cast<char*>(blobs[index].get())[length] = 0;
      } else {
        // A text held in the slot itself is cleared from its new end to the end of the field,
        // which removes the blanks and ends the text. The field's data size must not be smaller
        // than the length.
        std::memset(slot + FlagSize + length, 0, static_cast<std::size_t>(field.DataSize) - length);
      }
    }
    slot[0] = present ? 1 : 0;
  }

  TMORVATMemoryPtr result;
  std::int32_t resultSize = 0;
  try {
    // The function's name is passed in upper case, so the handler can compare it without regard to
    // how the expression spelled it.
    engine.CustomFunction(AnsiUpperCase(Token.TokenLiteral()), static_cast<std::uint16_t>(count),
                          definitionPointers.data(), record.data(), blobPointers.data(),
                          Token.DataType(), Token.SubType(), resultSize, result);
  } catch (const EMORVATEngineError&) {
    // An error of the engine keeps its own code and text. This handler has to stand before the
    // general one, so that such an error is not wrapped a second time as an execution error.
    throw;
  } catch (const std::exception& E) {
    // A failing handler fails the evaluation, as any failed operation does:
    // a NULL in its place would be stored or compared as if it were the
    // function's value.
    engine.RaiseError(ErrSQLExecution, {.Message = E.what()});
  }
  TakeCustomResult(Token, result, resultSize);
}

// The operators that come in runs: EXTRACT's parts, the millisecond splits,
// the aggregates and the numeric functions of one number (MOD, PI and RAND
// among them are handled apart).
bool InRun(TMORVATExprOperator Operator, TMORVATExprOperator First, TMORVATExprOperator Last) {
  // This relies on the order of the operators in their enumeration. An operator inserted between
  // the two ends joins the run and is sent to that run's function.
  return Operator >= First && Operator <= Last;
}

void EvaluateRuns(TMORVATExprToken& Token, const TContext& Context) {
  const TMORVATExprOperator op = Token.TokenOperator();
  if (InRun(op, eoSUM, eoSTDDEV) || op == eoLIST) {
    // For one record an aggregate is its argument; the SQL engine collects.
    if (TMORVATExprToken* argument = EvaluateArgument(Token, 0, Context)) {
      // The second argument of LIST is evaluated so that its node has a current value, but the
      // result is that of the first argument alone.
      if (op == eoLIST) EvaluateArgument(Token, 1, Context);
      TakeValue(Token, *argument);
    }
    return;
  }
  if (InRun(op, eoABS, eoTRUNCATE)) return EvaluateNumberFunction(Token, Context);
  const bool extract = InRun(op, eoEXTRACTYEAR, eoEXTRACTMSECOND);
  // An operator outside all the runs leaves the node's stored value as it was.
  if (!extract && !InRun(op, eoMSECSYEARS, eoMSECSMSECS)) return;
  const TMORVATExprToken* argument = EvaluateArgument(Token, 0, Context);
  if (argument == nullptr) return;
  if (argument->IsNull()) return SetNullResult(Token);
  if (extract) return SetInteger(Token, EvaluateExtract(op, *argument));
  // The milliseconds lose any fraction before they are split, and a number beyond 64 bits raises
  // an error. The part is then stored in a 32-bit result, which keeps its low 32 bits.
  const std::int64_t part = SplitMSecs(op, TruncToInt64(NumberOf(*argument)));
  SetInt32Result(Token, static_cast<std::uint32_t>(static_cast<std::uint64_t>(part)));
}

}  // namespace

void EvaluateFunction(TMORVATExprToken& Token, const TContext& Context) {
  // Nodes are evaluated record after record and keep their state in between, so a NULL from the
  // previous record has to be cleared first. Branches that only write a value, such as PI, depend
  // on it.
  Token.SetIsNull(false);
  switch (Token.TokenOperator()) {
    case eoUPPER:
    case eoLOWER:
      return EvaluateCase(Token, Context);
    case eoSUBSTRING:
      return EvaluateSubstring(Token, Context);
    case eoREPLACE:
      return EvaluateReplace(Token, Context);
    case eoPOS:
    case eoOCCURS:
      return EvaluateSearch(Token, Context);
    case eoTRIMLEADING:
    case eoTRIMTRAILING:
    case eoTRIMBOTH:
      return EvaluateTrim(Token, Context);
    case eoLENGTH:
      return EvaluateLength(Token, Context);
    case eoLEFT:
    case eoRIGHT:
      return EvaluateLeftRight(Token, Context);
    case eoREPEAT:
      return EvaluateRepeat(Token, Context);
    case eoCONCAT:
      return EvaluateConcat(Token, Context);

    case eoCAST:
      // The conversion to the target type is done by AssignTokenValue, since the node itself
      // carries the type named in the CAST.
      if (TMORVATExprToken* source = EvaluateArgument(Token, 0, Context))
        AssignTokenValue(Token, *source);
      return;
    case eoCURDATE:
    case eoCURTIME:
    case eoCURTIMESTAMP:
      return EvaluateNow(Token);
    case eoCURGUID:
      return SetTextResult(Token, NewGUIDStr(), /*EmptyIsNull=*/false);

    case eoIF:
      // Only the chosen branch is evaluated: argument 1 when the condition holds, otherwise
      // argument 2.
      if (TMORVATExprToken* condition = EvaluateArgument(Token, 0, Context))
        AssignArgument(Token, Token.GetArgumentExpToken(ConditionValue(*condition) ? 1 : 2),
                       Context);
      return;
    case eoIFNULL:
      // The node has three arguments: the tested value, the result when it is NULL and the result
      // when it is not. The tested value is not itself the fallback result.
      if (TMORVATExprToken* value = EvaluateArgument(Token, 0, Context))
        AssignArgument(Token, Token.GetArgumentExpToken(value->IsNull() ? 1 : 2), Context);
      return;
    case eoCOALESCE:
      return EvaluateCoalesce(Token, Context);
    case eoNULLIF:
      return EvaluateNullIf(Token, Context);
    case eoCASE:
      return EvaluateCaseExpression(Token, Context);
    case eoCASEOPTION:
    case eoCASERESULT:
      // These are the list nodes below a CASE. EvaluateCaseExpression reads their arguments
      // directly, so this loop runs only when a list node is evaluated by itself, and it then
      // evaluates all entries.
      for (std::int32_t i = 0; i < Token.ArgumentCount(); ++i)
        EvaluateArgument(Token, i, Context);
      return;

    case eoMOD: {
      const TMORVATExprToken* left = EvaluateArgument(Token, 0, Context);
      const TMORVATExprToken* right = EvaluateArgument(Token, 1, Context);
      if (left != nullptr && right != nullptr)
        EvaluateBinaryOperator(eoMOD, *left, *right, Context.LocaleID, Token);
      return;
    }
    case eoPI:
      StoreLE<double>(WriteValue(Token), Pi);
      return;
    case eoRAND:
      return EvaluateRand(Token, Context);

    case eoTEXTSEARCH:
    case eoTEXTOCCURS:
      return EvaluateTextSearch(Token, Context);
    case eoLASTAUTOINC:
    case eoIDENTCURRENT:
      return EvaluateLastAutoInc(Token);
    case eoCUSTOMFUNC:
      return EvaluateCustomFunction(Token, Context);
    default:
      // The cases above have to come first: MOD, PI and RAND lie within the run of numeric
      // functions and would otherwise be evaluated as functions of one number.
      return EvaluateRuns(Token, Context);
  }
}

}  // namespace morvat::expr_eval
