/*
 * Converts field values between column types in their stored little-endian form. ConvertFieldValue
 * works in place: it picks a rule by source type, and that rule reads the source from the buffer
 * before storing the result over it. ConvertColumnValue puts a range check in front of it, so that
 * a whole number too large for a narrow column fails instead of losing its high bits.
 * CastValueClamped is a separate path that writes to its own destination and limits values to the
 * target's range. AssignTokenValue moves a value between expression tokens, running
 * ConvertFieldValue on a scratch copy unless a blob is involved.
 */
#include "engine/expr/value_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/base/literals.h"
#include "engine/expr/expr_token.h"
#include "engine/storage/engine_manager.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/math_error.h"
#include "platform/rtl/numbers.h"

namespace morvat {

namespace {

// A timestamp is a double holding the day number times this factor plus the milliseconds of the
// day: day 2 at 01:00 is 2 x 86400000 + 3600000 = 176400000.
constexpr double MSecsPerDay = 86400000.0;
// What a failed conversion of text leaves for a date and a timestamp:
// 1899-12-30 00:00.
constexpr std::int32_t FailureDate = rtl::DateDelta;
constexpr double FailureTimestamp = FailureDate * MSecsPerDay;
// The work buffer of AssignTokenValue is at least this large, and so is any
// buffer that receives text.
constexpr std::int32_t MinWorkBufferSize = 513;
// True as ConvertFieldValue writes it for numeric sources; text sources and CastValueClamped write
// 1 instead. Code that reads a boolean word must therefore test it against zero or pass it through
// NormalizeBoolWord.
constexpr std::uint16_t AllOnesBoolean = 0xFFFF;

// 2^63 as a long double: the first value beyond the 64-bit integers.
constexpr long double TwoPow63 = 9223372036854775808.0L;

// The integer part of a float as a 64-bit integer; false when the float is
// not finite or its integer part does not fit.
bool TruncToInt64(long double Value, std::int64_t& Result) {
  if (!std::isfinite(Value)) return false;
  const long double whole = std::trunc(Value);
  // The bounds differ because -2^63 is itself a valid 64-bit integer while 2^63 is not. The test
  // has to come before the cast, whose behavior is undefined for a value that does not fit.
  if (whole < -TwoPow63 || whole >= TwoPow63) return false;
  Result = static_cast<std::int64_t>(whole);
  return true;
}

// The nearest 64-bit integer, halves to even; false as above.
bool RoundToInt64(long double Value, std::int64_t& Result) {
  if (!std::isfinite(Value)) return false;
  // nearbyint follows the current rounding mode, which is halves to even by default: 2.5 gives 2
  // and 3.5 gives 4.
  const long double nearest = std::nearbyint(Value);
  if (nearest < -TwoPow63 || nearest >= TwoPow63) return false;
  Result = static_cast<std::int64_t>(nearest);
  return true;
}

// Value x 10000 as a currency value; false beyond the currency range.
bool WholeToCurrency(std::int64_t Value, std::int64_t& Result) {
  // The builtin answers true on overflow, hence the negation. With a scale of 10000 the largest
  // whole number that fits is 922337203685477.
  return !__builtin_mul_overflow(Value, rtl::CurrencyScale, &Result);
}

bool IsWholeType(TMORVATDataType DataType) {
  return DataType == dtSmallInt || DataType == dtInteger || DataType == dtWord ||
         DataType == dtLargeInt;
}

bool IsBytesType(TMORVATDataType DataType) {
  return DataType == dtBytes || DataType == dtVarBytes;
}

// The low 16, 32 or 64 bits of the value in a smallint, word, integer or
// largeint.
void StoreWholeBits(TMORVATDataType DataType, void* Dest, std::int64_t Value) {
  // Going through unsigned makes the narrowing a plain cut of the high bits: 70000 stored in a
  // smallint becomes 70000 - 65536 = 4464, and -1 stored in a word becomes 65535. Range checks are
  // up to the caller.
  const auto bits = static_cast<std::uint64_t>(Value);
  switch (DataType) {
    case dtSmallInt:
    case dtWord:
      StoreLE<std::uint16_t>(Dest, static_cast<std::uint16_t>(bits));
      break;
    case dtInteger:
      StoreLE<std::uint32_t>(Dest, static_cast<std::uint32_t>(bits));
      break;
    case dtLargeInt:
      StoreLE<std::uint64_t>(Dest, bits);
      break;
    default:
      break;
  }
}

void StoreText(void* Buffer, const std::string& Text) {
  // The extra byte is the terminating zero. The length is not checked against the buffer, which is
  // why a buffer that receives text must hold at least MinWorkBufferSize bytes.
  std::memcpy(Buffer, Text.c_str(), Text.size() + 1);
}

// A currency value as fixed-point text with exactly Decimals decimals
// (rounded half away from zero when fewer than four), "-" before negative
// values, no thousands separators.
std::string CurrencyToFixedText(std::int64_t Value, std::uint8_t Decimals, char Separator) {
  const bool negative = Value < 0;
  // Negating as unsigned also works for the smallest 64-bit value, whose signed negation would
  // overflow.
  std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(Value) : static_cast<std::uint64_t>(Value);
  if (Decimals < 4) {
    // The unit is one step of the last kept decimal, counted in ten-thousandths. With two decimals
    // it is 100, so 12345 (1.2345) becomes (12345 + 50) / 100 * 100 = 12300 and prints as 1.23,
    // while 12350 becomes 12400 and prints as 1.24.
    std::uint64_t unit = 1;
    for (int i = Decimals; i < 4; ++i)
      unit *= 10;
    magnitude = (magnitude + unit / 2) / unit * unit;
  }
  // The sign is decided after rounding, so that -0.0040 with two decimals prints as 0.00 and not
  // as -0.00.
  std::string text = negative && magnitude != 0 ? "-" : "";
  text += std::to_string(magnitude / rtl::CurrencyScale);
  if (Decimals > 0) {
    std::string fraction = std::to_string(magnitude % rtl::CurrencyScale);
    // The remainder needs its leading zeros back before it is cut or padded: 500 becomes "0500",
    // which gives "05" for two decimals and "050000" for six.
    fraction.insert(0, 4 - fraction.size(), '0');
    fraction.resize(Decimals, '0');
    text += Separator;
    text += fraction;
  }
  return text;
}

// ---- ConvertFieldValue's rules by source type. Each reads its source from
// Buffer and writes the result there; a failure raises (rtl::Exception) or
// answers Failed.

enum class TRuleResult { Done, Failed, Missing };

// Parses the text with the engine's own readers and stores the result over it. Text that cannot be
// read raises, which ConvertFieldValue turns into a failure.
TRuleResult ConvertFromString(std::int32_t FromSize, void* Buffer, std::uint8_t ToDecimals,
                              TMORVATDataType ToType) {
  const auto* chars = static_cast<const char*>(Buffer);
  // The text is copied out first because the result overwrites the same bytes. The length stops at
  // the first zero or at FromSize, so text that fills its field without a terminator is read
  // correctly.
  const std::string text(chars, strnlen(chars, static_cast<std::size_t>(FromSize)));
  switch (ToType) {
    case dtDate:
      StoreLE<std::int32_t>(Buffer, EngineStrToDate(text));
      return TRuleResult::Done;
    case dtBoolean:
      StoreLE<std::uint16_t>(Buffer, EngineStrToBoolean(text) ? 1 : 0);
      return TRuleResult::Done;
    case dtSmallInt:
    case dtWord:
    case dtInteger:
      // Only the low bits of the parsed number are kept for smallint and word; ConvertColumnValue
      // is the entry that rejects such numbers beforehand.
      StoreWholeBits(ToType, Buffer, EngineStrToInt(text));
      return TRuleResult::Done;
    case dtFloat:
      StoreLE<double>(Buffer, EngineStrToFloat(text));
      return TRuleResult::Done;
    case dtBCD:
      // The text passes through a currency value, so no more than four decimals can reach the BCD
      // field.
      CurrencyToBcd(ToDecimals, Buffer, rtl::StrToCurr(text, *rtl::FormatSettings()));
      return TRuleResult::Done;
    case dtTime:
      StoreLE<std::int32_t>(Buffer, EngineStrToTime(text));
      return TRuleResult::Done;
    case dtTimestamp:
      StoreLE<double>(Buffer, EngineStrToDateTime(text));
      return TRuleResult::Done;
    case dtLargeInt:
      StoreLE<std::int64_t>(Buffer, rtl::StrToInt64(text));
      return TRuleResult::Done;
    case dtBytes:
    case dtVarBytes:
      return TRuleResult::Done;
    default:
      return TRuleResult::Missing;
  }
}

TRuleResult ConvertFromDate(void* Buffer, TMORVATDataType ToType) {
  const std::int32_t date = LoadLE<std::int32_t>(Buffer);
  switch (ToType) {
    case dtString:
      StoreText(Buffer, DateToEngineStr(date));
      return TRuleResult::Done;
    case dtTimestamp:
      // A date alone becomes midnight of that day: day 1 gives 86400000.
      StoreLE<double>(Buffer, date * MSecsPerDay);
      return TRuleResult::Done;
    default:
      return TRuleResult::Missing;
  }
}

TRuleResult ConvertFromBoolean(void* Buffer, std::uint8_t ToDecimals, TMORVATDataType ToType) {
  // Any nonzero word counts as true, which covers both 1 and the all-ones form.
  const bool value = LoadLE<std::uint16_t>(Buffer) != 0;
  switch (ToType) {
    case dtString:
      StoreText(Buffer, BooleanToEngineStr(value));
      return TRuleResult::Done;
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt:
      StoreWholeBits(ToType, Buffer, value ? 1 : 0);
      return TRuleResult::Done;
    case dtFloat:
      StoreLE<double>(Buffer, value ? 1.0 : 0.0);
      return TRuleResult::Done;
    case dtBCD:
      CurrencyToBcd(ToDecimals, Buffer, value ? rtl::CurrencyScale : 0);
      return TRuleResult::Done;
    default:
      return TRuleResult::Missing;
  }
}

// Smallint, integer, word and largeint sources.
TRuleResult ConvertFromWhole(TMORVATDataType FromType, void* Buffer, std::uint8_t ToDecimals,
                             TMORVATDataType ToType) {
  // The value is read into a local before anything is stored, since the result may be wider than
  // the source and lies on the same bytes.
  const std::int64_t value = WholeValueOf(FromType, Buffer);
  switch (ToType) {
    case dtString:
      StoreText(Buffer, Int64ToEngineStr(value));
      return TRuleResult::Done;
    case dtBoolean:
      StoreLE<std::uint16_t>(Buffer, value != 0 ? AllOnesBoolean : 0);
      return TRuleResult::Done;
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt:
      StoreWholeBits(ToType, Buffer, value);
      return TRuleResult::Done;
    case dtFloat:
      StoreLE<double>(Buffer, static_cast<double>(value));
      return TRuleResult::Done;
    case dtBCD: {
      std::int64_t currency;
      // A whole number beyond the currency range fails here, because BCD values are built from
      // currency.
      if (!WholeToCurrency(value, currency)) return TRuleResult::Failed;
      CurrencyToBcd(ToDecimals, Buffer, currency);
      return TRuleResult::Done;
    }
    default:
      return TRuleResult::Missing;
  }
}

TRuleResult ConvertFromFloat(void* Buffer, std::uint8_t ToDecimals, TMORVATDataType ToType) {
  const double value = LoadLE<double>(Buffer);
  switch (ToType) {
    case dtString:
      StoreText(Buffer, FloatToEngineStr(value));
      return TRuleResult::Done;
    case dtBoolean:
      // Any nonzero fraction is true, so 0.25 gives true where a conversion to a whole number
      // would give 0. NaN also compares unequal to zero and gives true.
      StoreLE<std::uint16_t>(Buffer, value != 0 ? AllOnesBoolean : 0);
      return TRuleResult::Done;
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt: {
      std::int64_t whole;
      // NaN, infinities and values beyond 64 bits fail, but a value that is merely too large for
      // the target is cut: 70000.9 becomes 70000 and then 4464 in a smallint.
      if (!TruncToInt64(value, whole)) return TRuleResult::Failed;
      StoreWholeBits(ToType, Buffer, whole);
      return TRuleResult::Done;
    }
    case dtBCD: {
      std::int64_t currency;
      // Unlike the whole-number targets, this one rounds: 1.23456 becomes 12345.6 and is stored as
      // 12346 ten-thousandths.
      if (!RoundToInt64(static_cast<long double>(value) * rtl::CurrencyScale, currency))
        return TRuleResult::Failed;
      CurrencyToBcd(ToDecimals, Buffer, currency);
      return TRuleResult::Done;
    }
    default:
      return TRuleResult::Missing;
  }
}

TRuleResult ConvertFromBcd(std::uint8_t FromDecimals, void* Buffer, TMORVATDataType ToType) {
  // Targets without a rule are turned away before the BCD bytes are decoded, so an exception from
  // decoding cannot turn a missing rule into a failed one.
  switch (ToType) {
    case dtString:
    case dtBoolean:
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt:
    case dtFloat:
      break;
    default:
      return TRuleResult::Missing;
  }
  const std::int64_t currency = BcdToCurrency(Buffer);
  switch (ToType) {
    case dtString:
      // The source field's decimals set the width of the text, and the separator comes from the
      // current format settings, so the same value can print differently under other settings.
      StoreText(Buffer, CurrencyToFixedText(currency, FromDecimals,
                                            rtl::FormatSettings()->DecimalSeparator));
      break;
    case dtBoolean:
      StoreLE<std::uint16_t>(Buffer, currency != 0 ? AllOnesBoolean : 0);
      break;
    case dtFloat:
      StoreLE<double>(Buffer,
                      static_cast<double>(static_cast<long double>(currency) / rtl::CurrencyScale));
      break;
    default:
      // Integer division drops the fraction toward zero: -15000, which is -1.5, gives -1. The low
      // bits are then stored as for the other whole-number results.
      StoreWholeBits(ToType, Buffer, currency / rtl::CurrencyScale);
      break;
  }
  return TRuleResult::Done;
}

TRuleResult ConvertFromTime(void* Buffer, TMORVATDataType ToType) {
  const std::int32_t time = LoadLE<std::int32_t>(Buffer);
  switch (ToType) {
    case dtString:
      StoreText(Buffer, TimeToEngineStr(/*TwentyFourHour=*/true, time));
      return TRuleResult::Done;
    case dtTimestamp: {
      // A time carries no date, so the engine clock's current day is used. The same time value
      // therefore gives different timestamps on different days.
      const std::int32_t today = rtl::DateTimeToTimeStamp(GetEngineManager().Clock().Now()).Date;
      StoreLE<double>(Buffer, today * MSecsPerDay + time);
      return TRuleResult::Done;
    }
    default:
      return TRuleResult::Missing;
  }
}

TRuleResult ConvertFromTimestamp(void* Buffer, TMORVATDataType ToType) {
  const double timestamp = LoadLE<double>(Buffer);
  switch (ToType) {
    case dtString:
      StoreText(Buffer, DateTimeToEngineStr(/*TwentyFourHour=*/true, timestamp));
      return TRuleResult::Done;
    case dtDate:
      StoreLE<std::int32_t>(Buffer, rtl::MSecsToTimeStamp(timestamp).Date);
      return TRuleResult::Done;
    case dtTime:
      StoreLE<std::int32_t>(Buffer, rtl::MSecsToTimeStamp(timestamp).Time);
      return TRuleResult::Done;
    default:
      return TRuleResult::Missing;
  }
}

// The types that have rules as sources.
bool HasConversionRules(TMORVATDataType DataType) {
  switch (DataType) {
    case dtString:
    case dtDate:
    case dtBoolean:
    case dtSmallInt:
    case dtInteger:
    case dtFloat:
    case dtBCD:
    case dtTime:
    case dtTimestamp:
    case dtWord:
    case dtLargeInt:
      return true;
    default:
      return false;
  }
}

// Expects a source type that HasConversionRules accepts, because the default branch treats
// whatever is left as a whole number. ConvertFieldValue makes that check before calling.
TRuleResult ConvertByRule(TMORVATDataType FromType, std::int32_t FromSize,
                          std::uint8_t FromDecimals, void* Buffer, std::uint8_t ToDecimals,
                          TMORVATDataType ToType) {
  // Every source with rules keeps its bytes for bytes and varbytes, text
  // included (the first min(FromSize, ToSize) bytes are the value).
  if (IsBytesType(ToType)) return TRuleResult::Done;
  switch (FromType) {
    case dtString:
      return ConvertFromString(FromSize, Buffer, ToDecimals, ToType);
    case dtDate:
      return ConvertFromDate(Buffer, ToType);
    case dtBoolean:
      return ConvertFromBoolean(Buffer, ToDecimals, ToType);
    case dtFloat:
      return ConvertFromFloat(Buffer, ToDecimals, ToType);
    case dtBCD:
      return ConvertFromBcd(FromDecimals, Buffer, ToType);
    case dtTime:
      return ConvertFromTime(Buffer, ToType);
    case dtTimestamp:
      return ConvertFromTimestamp(Buffer, ToType);
    default:
      return ConvertFromWhole(FromType, Buffer, ToDecimals, ToType);
  }
}

}  // namespace

// Buffer must be large enough for both the source and the result, and for MinWorkBufferSize bytes
// when the result is text. True means the bytes now stand for the target type or needed no rule.
// False means the first ToSize bytes were cleared, apart from the special values that failed text
// leaves in a date or timestamp.
bool ConvertFieldValue(TMORVATDataType FromType, std::int32_t FromSize, std::uint8_t FromDecimals,
                       void* Buffer, std::uint8_t ToDecimals, std::int32_t ToSize,
                       TMORVATDataType ToType) {
  auto* buffer = static_cast<std::uint8_t*>(Buffer);
  // A negative size would become an enormous count once cast to size_t in the memset and strnlen
  // calls.
  if (FromSize < 0) FromSize = 0;
  if (ToSize < 0) ToSize = 0;

  if (FromType == ToType) {
    // Text cut to a shorter field needs a new terminator inside it: from 20 bytes to 10, the zero
    // goes to index 9 and at most nine characters remain.
    if (FromType == dtString && ToSize < FromSize && ToSize > 0) buffer[ToSize - 1] = 0;
    return true;
  }
  // Bytes sources are never interpreted, whatever the target. The data stays as it is, with a zero
  // in its last byte when it is cut; only a blob target is refused and cleared.
  if (IsBytesType(FromType)) {
    if (ToType == dtBlob) {
      std::memset(buffer, 0, static_cast<std::size_t>(ToSize));
      return false;
    }
    if (ToSize < FromSize && ToSize > 0) buffer[ToSize - 1] = 0;
    return true;
  }
  // Source types outside the rule set count as converted, with their bytes untouched.
  if (!HasConversionRules(FromType)) return true;

  TRuleResult result;
  try {
    result = ConvertByRule(FromType, FromSize, FromDecimals, Buffer, ToDecimals, ToType);
  } catch (const rtl::Exception&) {
    result = TRuleResult::Failed;
  }
  if (result == TRuleResult::Done) return true;

  // A failed rule and a missing one clear the target alike. Only a failed one can go on to set a
  // special value, which has to be written after this clearing.
  std::memset(buffer, 0, static_cast<std::size_t>(ToSize));
  if (result == TRuleResult::Failed) {
    if (ToType == dtString) {
      // With a ToSize of 0 the memset clears nothing, so the text is made empty explicitly.
      buffer[0] = 0;
    } else if (FromType == dtString && ToType == dtDate) {
      // An unreadable date becomes day FailureDate rather than day 0, but only when the source was
      // text.
      StoreLE<std::int32_t>(buffer, FailureDate);
    } else if (FromType == dtString && ToType == dtTimestamp) {
      StoreLE<double>(buffer, FailureTimestamp);
    }
  }
  return false;
}

namespace {

// The whole number that a value of FromType gives a smallint, word or
// integer before its low bits are taken (a float's or BCD value's fraction
// cut off, a text read as ConvertFieldValue reads it); false when it gives
// none, which leaves the decision to ConvertFieldValue.
bool WholeNumberBeforeCut(TMORVATDataType FromType, std::int32_t FromSize, const void* Buffer,
                          long double& Value) {
  try {
    switch (FromType) {
      case dtSmallInt:
      case dtInteger:
      case dtWord:
      case dtLargeInt:
        Value = static_cast<long double>(WholeValueOf(FromType, Buffer));
        return true;
      case dtFloat: {
        const long double value = LoadLE<double>(Buffer);
        // Answering false sends the value on to ConvertFieldValue, whose own float rule fails it.
        if (!std::isfinite(value)) return false;
        Value = std::trunc(value);
        return true;
      }
      case dtBCD:
        Value = static_cast<long double>(BcdToCurrency(Buffer) / rtl::CurrencyScale);
        return true;
      case dtString: {
        const auto* chars = static_cast<const char*>(Buffer);
        // Sizes and terminators are handled as in ConvertFromString, so that the number checked
        // here is the same one the conversion will store.
        Value = EngineStrToInt(std::string_view(
            chars, strnlen(chars, static_cast<std::size_t>(std::max(FromSize, 0)))));
        return true;
      }
      default:
        return false;
    }
  } catch (const rtl::Exception&) {
    // Unreadable text is not reported from here; ConvertFieldValue reads it again and reports the
    // failure.
    return false;
  }
}

// The types whose conversions keep the low bits of a whole number.
bool IsNarrowWholeType(TMORVATDataType Type) {
  return Type == dtSmallInt || Type == dtWord || Type == dtInteger;
}

// Tells whether the number survives the cut to the column's width. 70000 fits an integer but
// neither a smallint nor a word, and -1 fits a smallint but not a word. Types that are not narrow
// always pass.
bool FitsWholeColumn(TMORVATDataType Type, long double Value) {
  switch (Type) {
    case dtSmallInt:
      return Value >= std::numeric_limits<std::int16_t>::min() &&
             Value <= std::numeric_limits<std::int16_t>::max();
    case dtWord:
      return Value >= 0 && Value <= std::numeric_limits<std::uint16_t>::max();
    case dtInteger:
      return Value >= std::numeric_limits<std::int32_t>::min() &&
             Value <= std::numeric_limits<std::int32_t>::max();
    default:
      return true;
  }
}

}  // namespace

// The strict form of ConvertFieldValue: 70000 for a smallint column answers false and clears the
// target, where ConvertFieldValue alone would store 4464 and answer true. The check must run first
// because the conversion overwrites the source. Equal types skip it, as nothing is cut then.
bool ConvertColumnValue(TMORVATDataType FromType, std::int32_t FromSize, std::uint8_t FromDecimals,
                        void* Buffer, std::uint8_t ToDecimals, std::int32_t ToSize,
                        TMORVATDataType ToType) {
  long double whole = 0;
  if (FromType != ToType && IsNarrowWholeType(ToType) &&
      WholeNumberBeforeCut(FromType, FromSize, Buffer, whole) && !FitsWholeColumn(ToType, whole)) {
    std::memset(Buffer, 0, static_cast<std::size_t>(std::max(ToSize, 0)));
    return false;
  }
  return ConvertFieldValue(FromType, FromSize, FromDecimals, Buffer, ToDecimals, ToSize, ToType);
}

// ---------------------------------------------------------------------------

namespace {

// The pairs that CastValueClamped handles. Text, bytes and time have no rule on either side, and a
// whole type to itself is left out too.
bool HasClampRule(TMORVATDataType FromType, TMORVATDataType ToType) {
  switch (ToType) {
    case dtDate:
      return FromType == dtTimestamp;
    case dtTimestamp:
      return FromType == dtDate;
    case dtBoolean:
      return IsWholeType(FromType);
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt:
      return FromType != ToType && (FromType == dtBoolean || FromType == dtFloat ||
                                    FromType == dtBCD || IsWholeType(FromType));
    case dtFloat:
      return FromType == dtBCD || IsWholeType(FromType);
    case dtBCD:
      return FromType == dtFloat || IsWholeType(FromType);
    default:
      return false;
  }
}

// The source as a whole number: a float or BCD value truncated toward zero,
// a boolean as 0 or 1.
std::int64_t LoadTruncated(TMORVATDataType FromType, const void* Value) {
  switch (FromType) {
    case dtBoolean:
      return NormalizeBoolWord(LoadLE<std::uint16_t>(Value));
    case dtFloat: {
      std::int64_t whole;
      // A float that is not finite or lies beyond 64 bits raises, since there is no whole number
      // left to clamp.
      if (!TruncToInt64(LoadLE<double>(Value), whole)) throw rtl::EInvalidOp();
      return whole;
    }
    case dtBCD:
      return BcdToCurrency(Value) / rtl::CurrencyScale;
    default:
      return WholeValueOf(FromType, Value);
  }
}

// Only ever sets Overflow and never clears it, so the caller must start it at false.
std::int64_t Clamp(std::int64_t Value, std::int64_t Low, std::int64_t High, bool& Overflow) {
  if (Value < Low) {
    Overflow = true;
    return Low;
  }
  if (Value > High) {
    Overflow = true;
    return High;
  }
  return Value;
}

}  // namespace

// Value is only read, and the result goes to Dest. A pair without a clamp rule leaves Dest
// untouched and Overflow false. Overflow reports clamping to a smallint, integer or word; a float
// or whole number that cannot be represented at all raises EInvalidOp instead.
void CastValueClamped(TMORVATDataType FromType, const void* Value, TMORVATDataType ToType,
                      bool& Overflow, void* Dest, std::uint8_t ToDecimals) {
  Overflow = false;
  if (!HasClampRule(FromType, ToType)) return;
  if (ToType == dtDate) {
    StoreLE<std::int32_t>(Dest, rtl::MSecsToTimeStamp(LoadLE<double>(Value)).Date);
    return;
  }
  if (ToType == dtTimestamp) {
    StoreLE<double>(Dest, LoadLE<std::int32_t>(Value) * MSecsPerDay);
    return;
  }
  // The numeric targets below all start from this truncated number, so a float of 2.75 reaches a
  // BCD field as 2, whereas ConvertFieldValue would keep the fraction.
  const std::int64_t value = LoadTruncated(FromType, Value);
  switch (ToType) {
    case dtBoolean:
      StoreLE<std::uint16_t>(Dest, value != 0 ? 1 : 0);
      break;
    case dtSmallInt:
      // Here 70000 becomes 32767 with Overflow set, in contrast to the bit cut of StoreWholeBits.
      StoreLE<std::int16_t>(Dest, static_cast<std::int16_t>(Clamp(value, -32768, 32767, Overflow)));
      break;
    case dtInteger:
      StoreLE<std::int32_t>(
          Dest, static_cast<std::int32_t>(Clamp(value, -2147483648LL, 2147483647LL, Overflow)));
      break;
    case dtWord:
      StoreLE<std::uint16_t>(Dest, static_cast<std::uint16_t>(Clamp(value, 0, 65535, Overflow)));
      break;
    case dtLargeInt:
      // Needs no clamping, because LoadTruncated has already raised for anything beyond 64 bits.
      StoreLE<std::int64_t>(Dest, value);
      break;
    case dtFloat:
      StoreLE<double>(Dest, static_cast<double>(value));
      break;
    case dtBCD: {
      std::int64_t currency;
      if (!WholeToCurrency(value, currency)) throw rtl::EInvalidOp();
      CurrencyToBcd(ToDecimals, Dest, currency);
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------------------

namespace {

bool IsBlob(const TMORVATExprToken& Token) {
  return Token.DataType() == dtBlob;
}

// Makes sure the buffer holds DataSize bytes (it always does unless it was
// released on purpose).
std::uint8_t* ValueOf(TMORVATExprToken& Token) {
  // At least one byte is requested even for an empty token, so that a terminator has a place to
  // go. Growing the buffer may move it, so fetch the pointer again after a change of DataSize.
  if (Token.ValueBufferSize() < Token.DataSize() || Token.Value() == nullptr)
    Token.SetValueBufferSize(Token.DataSize() < 1 ? 1 : Token.DataSize());
  return Token.Value();
}

std::size_t SizeOf(const TMORVATExprToken& Token) {
  return Token.DataSize() > 0 ? static_cast<std::size_t>(Token.DataSize()) : 0;
}

// The source's value bytes that exist.
std::size_t AvailableBytes(const TMORVATExprToken& Token) {
  const std::size_t buffer =
      Token.Value() != nullptr ? static_cast<std::size_t>(Token.ValueBufferSize()) : 0;
  // The declared size can exceed the buffer when the buffer was released; copies must use the
  // smaller of the two, which is zero without a buffer.
  return SizeOf(Token) < buffer ? SizeOf(Token) : buffer;
}

void TerminateText(TMORVATExprToken& Token) {
  std::uint8_t* value = ValueOf(Token);
  // The terminator takes the last byte of the declared size, so a token of 10 bytes holds at most
  // nine characters.
  value[Token.DataSize() > 0 ? Token.DataSize() - 1 : 0] = 0;
}

// Takes one of three routes: a null source makes Dest null, two tokens without a blob go through
// ConvertFieldValue, and anything with a blob is copied as raw bytes. Dest must be a different
// token from Source, as its size and bytes change while Source is still being read.
void AssignValue(TMORVATExprToken& Dest, const TMORVATExprToken& Source) {
  if (Source.IsNull()) {
    Dest.SetIsNull(true);
    // A null blob shrinks to one byte. The size is set before ValueOf and the memset, which both
    // depend on it.
    if (IsBlob(Dest)) Dest.SetDataSize(1);
    std::memset(ValueOf(Dest), 0, SizeOf(Dest));
    return;
  }

  if (!IsBlob(Dest) && !IsBlob(Source)) {
    // The work buffer holds the whole source and the whole result, and the
    // 513 bytes that text results need, with a zero after them.
    std::size_t size = MinWorkBufferSize;
    if (SizeOf(Source) > size) size = SizeOf(Source);
    if (SizeOf(Dest) > size) size = SizeOf(Dest);
    std::vector<std::uint8_t> work(size + 1, 0);
    // Source bytes that are missing stay zero from the vector's initialization.
    if (AvailableBytes(Source) > 0)
      std::memcpy(work.data(), Source.Value(), AvailableBytes(Source));
    if (!ConvertFieldValue(Source.DataType(), Source.DataSize(), Source.DataDecimals(), work.data(),
                           Dest.DataDecimals(), Dest.DataSize(), Dest.DataType())) {
      // A failed conversion is not an error for the caller: Dest simply becomes null, and any
      // special failure value in the work buffer is dropped.
      std::memset(ValueOf(Dest), 0, SizeOf(Dest));
      Dest.SetIsNull(true);
      return;
    }
    // Exactly Dest's declared size is copied, so longer text is cut here and gets its terminator
    // back just below.
    std::memcpy(ValueOf(Dest), work.data(), SizeOf(Dest));
    Dest.SetIsNull(false);
    if (Dest.DataType() == dtString) TerminateText(Dest);
    return;
  }

  // Only a blob source gets this far with a text target. Its bytes are taken as text without
  // conversion, cut to the field or padded with zeros.
  if (Dest.DataType() == dtString) {
    std::uint8_t* value = ValueOf(Dest);
    std::memset(value, 0, SizeOf(Dest));
    const std::size_t count =
        AvailableBytes(Source) < SizeOf(Dest) ? AvailableBytes(Source) : SizeOf(Dest);
    if (count > 0) std::memcpy(value, Source.Value(), count);
    Dest.SetIsNull(false);
    TerminateText(Dest);
    return;
  }

  // A memo ends in a zero, so bytes that come from neither text nor another memo get one extra
  // byte for it: 10 source bytes make 11. Otherwise the size stays the same and the zero
  // overwrites the last byte.
  const bool addTerminator = Dest.SubType() == sbMemo && Source.DataType() != dtString &&
                             Source.SubType() != Dest.SubType();
  // Dest takes on the source's size, which must happen before ValueOf so that the buffer is large
  // enough for the copy.
  Dest.SetDataSize(Source.DataSize() + (addTerminator ? 1 : 0));
  std::uint8_t* value = ValueOf(Dest);
  std::memset(value, 0, SizeOf(Dest));
  if (AvailableBytes(Source) > 0) std::memcpy(value, Source.Value(), AvailableBytes(Source));
  Dest.SetIsNull(false);
  if (Dest.SubType() == sbMemo) TerminateText(Dest);
}

}  // namespace

void AssignTokenValue(TMORVATExprToken& Dest, const TMORVATExprToken& Source) {
  // A node given its own value keeps it.
  if (&Dest != &Source) AssignValue(Dest, Source);
  // A conversion can leave the all-ones form of true, so the stored word is normalized after each
  // assignment, including when a token is assigned to itself.
  if (Dest.DataType() == dtBoolean) {
    std::uint8_t* value = ValueOf(Dest);
    StoreLE<std::uint16_t>(value, NormalizeBoolWord(LoadLE<std::uint16_t>(value)));
  }
}

// Types that are not numeric give 0, which the result alone does not distinguish from a real zero.
long double NumericValueOf(TMORVATDataType DataType, const void* Value) {
  switch (DataType) {
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt:
      return static_cast<long double>(WholeValueOf(DataType, Value));
    case dtFloat:
      return LoadLE<double>(Value);
    case dtBCD:
      // The cast comes before the division so that the fraction is kept: 12345 gives 1.2345.
      return static_cast<long double>(BcdToCurrency(Value)) / rtl::CurrencyScale;
    default:
      return 0;
  }
}

std::int32_t IntegerValueOf(TMORVATDataType DataType, const void* Value) {
  switch (DataType) {
    case dtSmallInt:
    case dtWord:
    case dtInteger:
      return static_cast<std::int32_t>(WholeValueOf(DataType, Value));
    case dtLargeInt:
      // A largeint keeps only its low 32 bits and is not clamped: 4294967297 gives 1.
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(LoadLE<std::uint64_t>(Value)));
    default:
      return 0;
  }
}

}  // namespace morvat
