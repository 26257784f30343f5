/*
 * Breaks decimal text into a sign, significant digits and a power of ten in one pass from left to
 * right. No floating-point value is formed, so a caller can round on the exact decimal digits. The
 * exponent collects the decimals read, the written exponent and the trailing zeros removed, and is
 * capped at the end. RaiseConvertError builds the message for callers that report bad text by
 * exception.
 */
#include "platform/rtl/convert_text.h"

#include "platform/rtl/exceptions.h"

namespace rtl {

namespace {

// An exponent beyond this magnitude gives zero or an overflow in any case;
// capping it keeps the arithmetic in range for texts with huge exponents.
constexpr std::int32_t ExponentCap = 100000;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

void RaiseConvertError(std::string_view Text, std::string_view What) {
  std::string message = "'";
  message.append(Text);
  message += "' ";
  message.append(What);
  throw EConvertError(std::move(message));
}

bool ScanDecimalText(std::string_view Text, char DecimalSeparator, TDecimalText& Number) {
  Number = TDecimalText{};
  std::size_t i = 0;
  const std::size_t n = Text.size();
  while (i < n && Text[i] == ' ')
    ++i;
  if (i < n && (Text[i] == '+' || Text[i] == '-')) Number.Negative = Text[i++] == '-';

  bool anyDigit = false;
  std::int64_t exponent = 0;
  // Each decimal lowers the exponent, including a leading zero that is not stored: "0.05" gives
  // the digits "5" and the exponent -2.
  auto takeDigits = [&](bool fraction) {
    for (; i < n && IsDigit(Text[i]); ++i) {
      anyDigit = true;
      if (fraction) --exponent;
      if (Number.Digits.empty() && Text[i] == '0') continue;  // leading zero
      Number.Digits.push_back(Text[i]);
    }
  };
  takeDigits(false);
  if (i < n && Text[i] == DecimalSeparator) {
    ++i;
    takeDigits(true);
  }
  if (!anyDigit) return false;

  if (i < n && (Text[i] == 'E' || Text[i] == 'e')) {
    ++i;
    bool negative = false;
    if (i < n && (Text[i] == '+' || Text[i] == '-')) negative = Text[i++] == '-';
    if (i == n || !IsDigit(Text[i])) return false;
    std::int64_t written = 0;
    for (; i < n && IsDigit(Text[i]); ++i) {
      // Once the cap is reached further digits are consumed but not added, so a very long exponent
      // is still read to its end without overflow.
      if (written < ExponentCap) written = written * 10 + (Text[i] - '0');
    }
    exponent += negative ? -written : written;
  }
  while (i < n && Text[i] == ' ')
    ++i;
  if (i != n) return false;

  // Trailing zeros of the digits move into the exponent.
  while (!Number.Digits.empty() && Number.Digits.back() == '0') {
    // "1200" becomes "12" with exponent 2. TryStrToCurr relies on the last digit not being 0 when
    // it rounds.
    Number.Digits.pop_back();
    ++exponent;
  }
  // Zero has a single form, so "0e99999999999" is plain zero and not an overflow.
  if (Number.Digits.empty()) exponent = 0;
  if (exponent > ExponentCap) exponent = ExponentCap;
  // The digit count widens the lower bound, so that a long run of digits still stands for less
  // than ten to the power -100000 after the capping.
  if (exponent < -ExponentCap - static_cast<std::int64_t>(Number.Digits.size())) {
    exponent = -ExponentCap - static_cast<std::int64_t>(Number.Digits.size());
  }
  Number.Exponent = static_cast<std::int32_t>(exponent);
  return true;
}

}  // namespace rtl
