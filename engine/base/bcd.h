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

}  // namespace morvat
