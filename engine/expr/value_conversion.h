#pragma once

#include <cstdint>

#include "engine/base/byte_order.h"
#include "engine/base/data_types.h"

namespace morvat {

class TMORVATExprToken;

// Conversion of one engine value to another engine data type.
//
// Values are in their record representation, all numbers little-endian:
//   string     zero-terminated 8-bit text (a buffer of n bytes holds at most
//              n - 1 characters)
//   date       signed 32-bit day number, 0001-01-01 being day 1
//   BLOB       the bytes (in expression values only), a memo's text
//              zero-terminated
//   boolean    16 bits, 0 false, any other value true
//   smallint, integer, word, largeint
//              signed 16-bit, signed 32-bit, unsigned 16-bit, signed 64-bit
//   float      64-bit double
//   BCD        the 34-byte packed decimal of bcd.h, always taken through a
//              currency value (ten-thousandths in 64 bits)
//   bytes, varbytes
//              raw bytes
//   time       signed 32-bit milliseconds since midnight
//   timestamp  double: day number x 86,400,000 + milliseconds of the day
// Dates, times and timestamps here are never the class library's TDateTime.

// Converts the value in Buffer in place from one data type, size and scale
// to another; true when it converted. Never raises.
//
// Buffer holds at least max(FromSize, ToSize) bytes, and at least 513 when
// the target is a string (text results are written whole from the start of
// Buffer, zero-terminated). Source text is read up to its terminator or
// FromSize bytes. A same-type value stays (a string is cut to ToSize - 1
// characters); bytes and varbytes stay as they are (to BLOB: ToSize zero
// bytes and false); a BLOB source stays. A pair without a rule gives ToSize
// zero bytes and false. A rule that fails (text that does not read, a float
// that is not finite or whose integer part is beyond 64 bits, a currency
// value out of range, a value with no text form) gives false and the
// failure value: 0 for numbers, booleans and times, an empty text, day
// 693594 for a date read from text, 59,926,521,600,000 for a timestamp read
// from text.
//
// Numbers, booleans, dates and times become text and back in the engine's
// literal forms (literals.h), except BCD text, which uses the process's
// decimal separator. Booleans made from text are 1, from numbers 65535.
// Sizes are 32-bit here, so that values beyond 65535 bytes (long texts of
// expressions) keep their sizes.
bool ConvertFieldValue(TMORVATDataType FromType, std::int32_t FromSize, std::uint8_t FromDecimals,
                       void* Buffer, std::uint8_t ToDecimals, std::int32_t ToSize,
                       TMORVATDataType ToType);

// Converts a value that is to be stored in a column of ToType: as
// ConvertFieldValue, except that a whole number beyond the range of a
// smallint, word or integer column (a number, a BCD value or a text, a
// fraction cut off) does not convert: false and ToSize zero bytes where
// ConvertFieldValue keeps the number's low bits. The stores of SQL INSERT
// and UPDATE, imports, record streams and table alterations take it;
// conversions inside expressions keep ConvertFieldValue's rules.
bool ConvertColumnValue(TMORVATDataType FromType, std::int32_t FromSize, std::uint8_t FromDecimals,
                        void* Buffer, std::uint8_t ToDecimals, std::int32_t ToSize,
                        TMORVATDataType ToType);

// Converts between the numeric, boolean, date and timestamp types, clamping
// a value that does not fit the target and setting Overflow when it did. A
// float is first truncated toward zero to a 64-bit integer and a BCD value's
// value / 10000 the same way; a float that is not finite or beyond 64 bits
// raises rtl::EInvalidOp, as does a BCD result beyond the currency range.
// Any other pair, the same type included, writes nothing to Dest.
void CastValueClamped(TMORVATDataType FromType, const void* Value, TMORVATDataType ToType,
                      bool& Overflow, void* Dest, std::uint8_t ToDecimals);

// Gives Dest the value of Source converted to Dest's data type, size and
// scale, which Dest keeps. A NULL Source makes Dest NULL (a BLOB Dest of
// size 1) with a zeroed value. A value that does not convert makes Dest NULL.
// A string Dest is always terminated within its size; a boolean Dest holds
// 0 or 1.
void AssignTokenValue(TMORVATExprToken& Dest, const TMORVATExprToken& Source);

// The value of a smallint, integer, word or largeint, a float, or a BCD
// value / 10000; 0 for any other type.
long double NumericValueOf(TMORVATDataType DataType, const void* Value);
// The value of a smallint, word or integer, the low 32 bits of a largeint; 0
// for any other type (floats and BCD values included).
std::int32_t IntegerValueOf(TMORVATDataType DataType, const void* Value);
// The whole value of a smallint, word, integer or largeint; 0 for any other
// type. Inline: comparisons of whole numbers read it for every record.
inline std::int64_t WholeValueOf(TMORVATDataType DataType, const void* Value) {
  switch (DataType) {
    case dtSmallInt:
      return LoadLE<std::int16_t>(Value);
    case dtInteger:
      return LoadLE<std::int32_t>(Value);
    case dtWord:
      return LoadLE<std::uint16_t>(Value);
    case dtLargeInt:
      return LoadLE<std::int64_t>(Value);
    default:
      return 0;
  }
}

// 0 and 1 stay; any other value becomes 1.
constexpr std::uint16_t NormalizeBoolWord(std::uint16_t Value) {
  return Value == 0 ? 0 : 1;
}
// -1, 0 or 1 by the sign.
constexpr std::int32_t CompareSign(std::int32_t Value) {
  return (Value > 0) - (Value < 0);
}

}  // namespace morvat
