/*
 * Writes and reads currency values as text in integer arithmetic throughout. Writing splits the
 * magnitude into whole units and ten-thousandths. Reading takes the digits and exponent from
 * ScanDecimalText, moves them four decimal places and adds them up under a limit that depends on
 * the sign. TryStrToCurr sets Value only on success, and StrToCurr turns its failure into an
 * exception.
 */
#include "platform/rtl/currency.h"

#include <limits>

#include "platform/rtl/convert_text.h"
#include "platform/rtl/numbers.h"

namespace rtl {

namespace {

constexpr int CurrencyDecimals = 4;

}  // namespace

std::string CurrToStr(Currency Value, const TFormatSettings& Settings) {
  const bool negative = Value < 0;
  // Negated as unsigned, because the lowest value has no positive counterpart in a signed 64-bit
  // integer.
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(Value) : static_cast<std::uint64_t>(Value);
  std::string out = negative ? "-" : "";
  out += IntToStr(static_cast<std::int64_t>(magnitude / CurrencyScale));
  std::uint64_t fraction = magnitude % CurrencyScale;
  if (fraction != 0) {
    std::string decimals(CurrencyDecimals, '0');
    // Filled from the right so that leading zeros stay: a fraction of 500 gives "0500", then "05"
    // after the trimming. A nonzero fraction ensures that the trimming stops.
    for (int i = CurrencyDecimals - 1; i >= 0; --i, fraction /= 10) {
      decimals[static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
    }
    while (decimals.back() == '0')
      decimals.pop_back();
    out += Settings.DecimalSeparator;
    out += decimals;
  }
  return out;
}

std::string CurrToStr(Currency Value) {
  return CurrToStr(Value, *FormatSettings());
}

bool TryStrToCurr(std::string_view Text, Currency& Value, const TFormatSettings& Settings) {
  TDecimalText number;
  if (!ScanDecimalText(Text, Settings.DecimalSeparator, number)) return false;
  const std::string& digits = number.Digits;
  // Largest magnitude: 2^63 for a negative value, 2^63 - 1 otherwise.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) +
                              (number.Negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  auto append = [&magnitude, limit](std::uint64_t digit) {
    // Compares against the limit before multiplying, so the magnitude never wraps.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
    return true;
  };

  // The count of ten-thousandths is Digits times ten to the power shift.
  const std::int64_t shift = static_cast<std::int64_t>(number.Exponent) + CurrencyDecimals;
  if (digits.empty()) {
    magnitude = 0;
  } else if (shift >= 0) {
    // The limit has 19 digits, so anything longer than 20 is refused at once instead of looping
    // over a huge exponent; append judges the rest exactly.
    if (static_cast<std::int64_t>(digits.size()) + shift > 20) return false;
    for (char c : digits) {
      if (!append(static_cast<std::uint64_t>(c - '0'))) return false;
    }
    for (std::int64_t i = 0; i < shift; ++i) {
      if (!append(0)) return false;
    }
  } else {
    // Drop the last -shift digits, rounding halves to even. The digits have
    // no trailing zeros, so any digit after the first dropped one is not 0.
    const auto dropped = static_cast<std::uint64_t>(-shift);
    const std::size_t kept = dropped >= digits.size() ? 0 : digits.size() - dropped;
    for (std::size_t i = 0; i < kept; ++i) {
      if (!append(static_cast<std::uint64_t>(digits[i] - '0'))) return false;
    }
    // When more places are dropped than there are digits, the value is below a tenth of a
    // ten-thousandth and rounds to zero.
    const char first = dropped > digits.size() ? '0' : digits[kept];
    const bool rest = dropped <= digits.size() && kept + 1 < digits.size();
    // "0.00015" keeps the digit 1 and drops a 5 with nothing after it; 1 is odd, so the result is
    // 2.
    if (first > '5' || (first == '5' && (rest || magnitude % 2 != 0))) {
      // Rounding up can leave the range even though every kept digit fitted.
      if (magnitude == limit) return false;
      ++magnitude;
    }
  }
  Value = static_cast<Currency>(number.Negative ? 0 - magnitude : magnitude);
  return true;
}

Currency StrToCurr(std::string_view Text, const TFormatSettings& Settings) {
  Currency value;
  if (!TryStrToCurr(Text, value, Settings)) {
    RaiseConvertError(Text, "is not a valid floating point value");
  }
  return value;
}

}  // namespace rtl
