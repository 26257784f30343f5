/*
 * Converts between a currency's count of ten-thousandths and the packed decimal layout, one digit
 * at a time in integer arithmetic, so no binary fraction can disturb a decimal. Both directions
 * work on an unsigned magnitude, which has room for 2^63, the size of the lowest currency value,
 * and handle the sign apart. The two Try functions write their output only once the whole
 * conversion has succeeded. CurrencyToBcd and BcdToCurrency call them and turn a false result into
 * an EConvertError.
 */
#include "platform/rtl/bcd.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/rtl/exceptions.h"

namespace rtl {

namespace {

constexpr int CurrencyPlaces = 4;

// Index counts from the leftmost digit, starting at 0: index 3 is the low nibble of byte 3.
int DigitAt(const std::uint8_t* Bcd, int Index) {
  const std::uint8_t pair = Bcd[2 + Index / 2];
  return Index % 2 == 0 ? pair >> 4 : pair & 0x0F;
}

void PutDigit(std::uint8_t* Bcd, int Index, int Digit) {
  std::uint8_t& pair = Bcd[2 + Index / 2];
  pair = Index % 2 == 0 ? static_cast<std::uint8_t>((pair & 0x0F) | (Digit << 4))
                        : static_cast<std::uint8_t>((pair & 0xF0) | Digit);
}

}  // namespace

bool TryCurrencyToBcd(Currency Value, int Precision, int Places, std::uint8_t* Bcd) {
  if (Precision < 1 || Precision > BcdMaxPrecision || Places < 0 || Places > 63 ||
      Places > Precision) {
    return false;
  }
  // The magnitude in ten-thousandths, brought to Places decimals.
  std::uint64_t magnitude =
      Value < 0 ? 0 - static_cast<std::uint64_t>(Value) : static_cast<std::uint64_t>(Value);
  int shift = Places - CurrencyPlaces;
  // Division cuts without rounding: 12.3456 is held as 123456 and becomes 1234 for two places.
  for (; shift < 0; ++shift)
    magnitude /= 10;
  // Digits of the magnitude from the right, then the zeros that the extra
  // places add after them.
  std::uint8_t out[BcdSize] = {};
  out[0] = static_cast<std::uint8_t>(Precision);
  int index = Precision - 1;
  // Places is at most Precision, so these Places - 4 zeros cannot run past the first digit.
  for (int i = 0; i < shift; ++i)
    PutDigit(out, index--, 0);
  while (magnitude != 0) {
    // A digit is left but no position is: the value needs more digits than Precision allows.
    if (index < 0) return false;
    PutDigit(out, index--, static_cast<int>(magnitude % 10));
    magnitude /= 10;
  }
  // The sign depends on the digits written, not on Value alone: -0.0001 with two places is cut to
  // 0 and must not become a negative zero.
  bool zero = true;
  for (int i = 0; i < Precision && zero; ++i)
    zero = DigitAt(out, i) == 0;
  out[1] = static_cast<std::uint8_t>(Places | (Value < 0 && !zero ? 0x80 : 0));
  std::memcpy(Bcd, out, BcdSize);
  return true;
}

bool TryBcdToCurrency(const std::uint8_t* Bcd, Currency& Value) {
  const int precision = Bcd[0];
  const int places = Bcd[1] & 0x3F;
  const bool negative = (Bcd[1] & 0x80) != 0;
  if (precision == 0) {
    Value = 0;
    return true;
  }
  if (precision > BcdMaxPrecision || places > precision) return false;
  // The value in ten-thousandths, accumulated over the digits down to the
  // fourth decimal; the rest decides the rounding.
  const int kept = precision - places + std::min(places, CurrencyPlaces);
  // 2^63, the magnitude of the lowest value. The positive maximum is one less; that difference is
  // settled after rounding.
  constexpr std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<Currency>::max()) + 1;
  std::uint64_t magnitude = 0;
  for (int i = 0; i < precision; ++i) {
    const int digit = DigitAt(Bcd, i);
    // Tested before the skip below, so a bad digit is refused even among the decimals that only
    // decide the rounding.
    if (digit > 9) return false;
    if (i >= kept) continue;
    // Dividing the limit instead of multiplying the magnitude keeps the test itself from
    // overflowing.
    if (magnitude > (limit - static_cast<std::uint64_t>(digit)) / 10) return false;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(digit);
  }
  // With fewer than four places the count is scaled up: 12.34 gives 1234, then 123400.
  for (int i = places; i < CurrencyPlaces; ++i) {
    if (magnitude > limit / 10) return false;
    magnitude *= 10;
  }
  if (kept < precision) {
    // Halves to even: above half rounds up, exactly half to an even last digit.
    const int first = DigitAt(Bcd, kept);
    bool rest = false;
    for (int i = kept + 1; i < precision; ++i)
      rest = rest || DigitAt(Bcd, i) != 0;
    // For 0.123456 the kept count is 1234, first is 5 and the 6 sets rest, so the result is 1235.
    if (first > 5 || (first == 5 && (rest || magnitude % 2 == 1))) ++magnitude;
  }
  // Rounding may have raised the magnitude to the limit or past it; exactly 2^63 is valid only as
  // a negative value.
  if (magnitude > limit || (magnitude == limit && !negative)) return false;
  Value = negative ? static_cast<Currency>(0 - magnitude) : static_cast<Currency>(magnitude);
  return true;
}

void CurrencyToBcd(Currency Value, int Precision, int Places, std::uint8_t* Bcd) {
  if (!TryCurrencyToBcd(Value, Precision, Places, Bcd)) throw EConvertError("BCD overflow");
}

Currency BcdToCurrency(const std::uint8_t* Bcd) {
  Currency value = 0;
  if (!TryBcdToCurrency(Bcd, value)) throw EConvertError("Invalid BCD value");
  return value;
}

}  // namespace rtl
