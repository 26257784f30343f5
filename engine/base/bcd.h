#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvat {

// Numeric helpers of the engine: the stored BCD form and its conversions to
// and from the currency value (a signed 64-bit count of ten-thousandths)
// through which every BCD computation runs, rounding and truncation to a
// number of decimal places, the old table format's BCD values, integer text
// and the tests whether a text is a valid value of a type.

// A BCD value is 34 bytes:
//   0      precision: digits held; 32 in every value the engine writes, 0 reads as 0
//   1      bit 7 the sign (set when negative), bits 0..5 the decimal places
//   2..33  the digits, two per byte, the first digit in the high nibble
inline constexpr std::size_t BcdSize = 34;
inline constexpr std::uint8_t BcdEnginePrecision = 32;

// Writes Value (ten-thousandths) as a 34-byte BCD value with Scale decimal
// places at Bcd. Digits beyond Scale are cut toward zero, never rounded. A
// zero result is stored without the sign bit. Raises rtl::EConvertError when
// the integer digits do not fit beside Scale places in 32 digits.
void CurrencyToBcd(std::uint8_t Scale, void* Bcd, std::int64_t Value);

// The currency value of the 34-byte BCD value at Bcd; 0 when its precision is
// 0. Places beyond four are rounded, halves to even. Raises rtl::EConvertError
// for a malformed value (precision above 64, more places than digits, a digit
// above 9) or one outside the currency range.
std::int64_t BcdToCurrency(const void* Bcd);

// The currency value of a BCD value of the old table format, which keeps the
// decimal places in the last decimal digit of a 64-bit integer: 123452 is
// 123.45, -4503 is -0.45, -5 is 0. The text is read with the process's format
// settings; a result outside the currency range raises rtl::EConvertError.
std::int64_t LegacyBCDToCurrency(std::int64_t Value);

// Rounding and truncation to a number of decimal places. Places is taken as
// its low 8 bits and capped (at 20 for floats, at 4 for currency values), so
// -1 counts as the cap and 256 as 0. Rounding takes halves away from zero;
// truncation goes toward zero. A float that is not finite raises
// rtl::EInvalidOp; a currency result outside the currency range raises
// rtl::EInvalidOp.
long double RoundFloat(int Places, long double Value);
long double TruncateFloat(int Places, long double Value);
std::int64_t RoundCurrency(int Places, std::int64_t Value);
std::int64_t TruncateCurrency(int Places, std::int64_t Value);

// Decimal text of an integer, "-" before negative values.
std::string IntToEngineStr(std::int32_t Value);
std::string Int64ToEngineStr(std::int64_t Value);
// The 32-bit integer of a decimal text; raises rtl::EConvertError otherwise.
std::int32_t EngineStrToInt(std::string_view Text);

// A float's text in the general format with the process's current decimal
// separator (for texts shown to people, such as query plans).
std::string FloatToPlainStr(double Value);

// True exactly when the named conversion of Text succeeds.
bool IsIntegerStr(std::string_view Text);         // EngineStrToInt
bool IsWordStr(std::string_view Text);            // EngineStrToInt, 0..65535
bool IsSmallIntStr(std::string_view Text);        // EngineStrToInt, -32768..32767
bool IsLargeIntStr(std::string_view Text);        // 64-bit integer text
bool IsEngineBooleanStr(std::string_view Text);   // "TRUE" or "FALSE", any case
bool IsEngineFloatStr(std::string_view Text);     // EngineStrToFloat
bool IsEngineCurrStr(std::string_view Text);      // EngineStrToCurr
bool IsEngineDateStr(std::string_view Text);      // EngineStrToDate
bool IsEngineTimeStr(std::string_view Text);      // EngineStrToTime
bool IsEngineDateTimeStr(std::string_view Text);  // EngineStrToDateTime
// The date, time and date-and-time parsing of the process's current format
// settings (short date format, date and time separators, AM and PM strings).
bool IsLocaleDateStr(std::string_view Text);
bool IsLocaleTimeStr(std::string_view Text);
bool IsLocaleDateTimeStr(std::string_view Text);

}  // namespace morvat
