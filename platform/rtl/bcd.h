#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rtl/currency.h"

namespace rtl {

// The 34-byte BCD value of the class library, in which BCD fields and
// parameters hold their values:
//   0      precision: the number of digits held (0 reads as zero)
//   1      bit 7 the sign (set when negative), bits 0..5 the decimal places
//   2..33  the digits, two per byte, the first digit in the high nibble
inline constexpr std::size_t BcdSize = 34;
inline constexpr std::uint8_t BcdMaxPrecision = 64;

// Writes Value as Precision digits (1..64) of which Places (0..63, at most
// Precision) are decimals. Decimals of the value beyond Places are cut
// toward zero. False, with Bcd untouched, when the arguments are out of range
// or the integer digits do not fit.
bool TryCurrencyToBcd(Currency Value, int Precision, int Places, std::uint8_t* Bcd);
// The currency value of a BCD value; decimals beyond four are rounded, halves
// to even. False for a malformed value (precision above 64, more places than
// digits, a digit above 9) or one outside the currency range.
bool TryBcdToCurrency(const std::uint8_t* Bcd, Currency& Value);

// The same, raising EConvertError ("Invalid BCD value", "BCD overflow").
void CurrencyToBcd(Currency Value, int Precision, int Places, std::uint8_t* Bcd);
Currency BcdToCurrency(const std::uint8_t* Bcd);

}  // namespace rtl
