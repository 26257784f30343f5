/*
 * Converts integers and doubles to text and back. Both integer readers go through one scanner that
 * collects an unsigned magnitude and a sign, and then apply the sign in their own width. Floats
 * are written by rounding to decimal digits and an exponent and placing the separator by hand;
 * they are read by rebuilding a plain digits-and-exponent text for std::from_chars. The Try forms
 * do the parsing and leave Value alone on failure, and the raising forms wrap them.
 */
#include "platform/rtl/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/rtl/convert_text.h"

namespace rtl {

namespace {

// Serves twice: as the number of significant digits kept and as the longest integer part still
// written in fixed notation.
constexpr int GeneralPrecision = 15;

// Blanks, optional sign, decimal digits, blanks; the magnitude at most Limit
// (Limit + 1 when negative).
bool TryScanInteger(std::string_view Text, std::uint64_t Limit, bool& Negative,
                    std::uint64_t& Magnitude) {
  std::size_t i = 0;
  const std::size_t n = Text.size();
  while (i < n && Text[i] == ' ')
    ++i;
  Negative = false;
  if (i < n && (Text[i] == '+' || Text[i] == '-')) Negative = Text[i++] == '-';
  // Two's complement reaches one further below zero than above it, so "-2147483648" passes where
  // "2147483648" does not.
  const std::uint64_t limit = Limit + (Negative ? 1 : 0);
  Magnitude = 0;
  const std::size_t first = i;
  for (; i < n && Text[i] >= '0' && Text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(Text[i] - '0');
    // Tests before multiplying, so Magnitude cannot wrap. With limit 2147483647 and Magnitude
    // 214748364, a next digit 7 gives 2147483640 / 10 = 214748364 and passes; an 8 gives 214748363
    // and is refused. Limit must be at least 9, or the subtraction would wrap.
    if (Magnitude > (limit - digit) / 10) return false;
    Magnitude = Magnitude * 10 + digit;
  }
  // At least one digit is required, so an empty text, blanks alone or a lone sign fail here.
  if (i == first) return false;
  while (i < n && Text[i] == ' ')
    ++i;
  return i == n;
}

}  // namespace

std::string IntToStr(std::int64_t Value) {
  // The longest result, "-9223372036854775808", has 20 characters. std::to_chars writes no
  // terminator, hence the string built from a pointer pair.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, Value);
  return std::string(buffer, result.ptr);
}

bool TryStrToInt64(std::string_view Text, std::int64_t& Value) {
  bool negative;
  std::uint64_t magnitude;
  if (!TryScanInteger(Text, std::numeric_limits<std::int64_t>::max(), negative, magnitude)) {
    return false;
  }
  // Negated while unsigned, because the magnitude of the lowest value, 2^63, has no positive
  // std::int64_t to negate.
  Value = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
  return true;
}

bool TryStrToInt(std::string_view Text, std::int32_t& Value) {
  bool negative;
  std::uint64_t magnitude;
  if (!TryScanInteger(Text, std::numeric_limits<std::int32_t>::max(), negative, magnitude)) {
    return false;
  }
  // Widened first so that 2147483648 can be negated before it is narrowed to 32 bits.
  const auto value = static_cast<std::int64_t>(magnitude);
  Value = static_cast<std::int32_t>(negative ? -value : value);
  return true;
}

std::int32_t StrToInt(std::string_view Text) {
  std::int32_t value;
  // A failed scan leaves value unset, so the return below relies on RaiseConvertError throwing.
  if (!TryStrToInt(Text, value)) RaiseConvertError(Text, "is not a valid integer value");
  return value;
}

std::int64_t StrToInt64(std::string_view Text) {
  std::int64_t value;
  if (!TryStrToInt64(Text, value)) RaiseConvertError(Text, "is not a valid integer value");
  return value;
}

std::string FloatToStr(double Value, const TFormatSettings& Settings) {
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value < 0 ? "-INF" : "INF";
  // Negative zero also compares equal to 0 and so loses its sign.
  if (Value == 0) return "0";

  // d.dddddddddddddde+x: the value rounded to 15 significant digits.
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, Value,
                                    std::chars_format::scientific, GeneralPrecision - 1);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const bool negative = text[0] == '-';
  const std::size_t mantissaStart = negative ? 1 : 0;
  const std::size_t exponentMark = text.find('e');
  std::string digits;
  for (std::size_t i = mantissaStart; i < exponentMark; ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  // Dropping trailing zeros makes the text the shortest one; 2.5 arrives as "250000000000000" and
  // leaves as "25".
  while (digits.size() > 1 && digits.back() == '0')
    digits.pop_back();
  int exponent = 0;
  // std::from_chars does not accept a leading '+', so it is stepped over, while a '-' is kept for
  // it to read.
  std::from_chars(text.data() + exponentMark + (text[exponentMark + 1] == '+' ? 2 : 1),
                  text.data() + text.size(), exponent);

  std::string out = negative ? "-" : "";
  const int integerDigits = exponent + 1;
  // 1E15 has exponent 15, so 16 integer digits, and takes the mantissa form. 0.00001 has exponent
  // -5, so integerDigits is -4 and it stays fixed; 0.000001 gives -5 and does not.
  if (integerDigits > GeneralPrecision || integerDigits < -4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += Settings.DecimalSeparator;
      out.append(digits, 1);
    }
    out += 'E';
    out += IntToStr(exponent);
  } else if (integerDigits <= 0) {
    // For 0.000012345 integerDigits is -4, so four zeros go between the separator and "12345".
    out += '0';
    out += Settings.DecimalSeparator;
    out.append(static_cast<std::size_t>(-integerDigits), '0');
    out += digits;
  } else if (static_cast<std::size_t>(integerDigits) >= digits.size()) {
    // The digits end before the units place: 100 has digits "1" and integerDigits 3, so two zeros
    // are appended.
    out += digits;
    out.append(static_cast<std::size_t>(integerDigits) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(integerDigits));
    out += Settings.DecimalSeparator;
    out.append(digits, static_cast<std::size_t>(integerDigits));
  }
  return out;
}

std::string FloatToStr(double Value) {
  return FloatToStr(Value, *FormatSettings());
}

bool TryStrToFloat(std::string_view Text, double& Value, const TFormatSettings& Settings) {
  TDecimalText number;
  if (!ScanDecimalText(Text, Settings.DecimalSeparator, number)) return false;
  // No digits stands for zero, whatever the exponent says.
  if (number.Digits.empty()) {
    Value = 0;
    return true;
  }
  // Digits "15" with Exponent -1 becomes "15e-1", a form that needs no decimal separator and so
  // does not depend on Settings.
  std::string canonical = number.Digits;
  canonical += 'e';
  canonical += IntToStr(number.Exponent);
  double value = 0;
  const auto result = std::from_chars(canonical.data(), canonical.data() + canonical.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // Too small for a double gives zero; too large is refused.
    const auto magnitude = static_cast<std::int64_t>(number.Digits.size()) + number.Exponent;
    if (magnitude > 0) return false;
    value = 0;
  } else if (result.ec != std::errc() || !std::isfinite(value)) {
    return false;
  }
  Value = number.Negative ? -value : value;
  return true;
}

double StrToFloat(std::string_view Text, const TFormatSettings& Settings) {
  double value;
  if (!TryStrToFloat(Text, value, Settings)) {
    RaiseConvertError(Text, "is not a valid floating point value");
  }
  return value;
}

}  // namespace rtl
