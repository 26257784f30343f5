#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rtl {

// Helpers shared by the text conversions of numbers, currency values, dates
// and times.

// The conversion error for Text: "'<Text>' <What>".
[[noreturn]] void RaiseConvertError(std::string_view Text, std::string_view What);

// A decimal number read from text: its value is Digits (a decimal integer
// without leading zeros, empty for zero) times ten to the power Exponent.
struct TDecimalText {
  bool Negative = false;
  std::string Digits;
  std::int32_t Exponent = 0;
};

// Reads blanks, an optional sign, digits with at most one DecimalSeparator
// (at least one digit in all), an optional exponent ("E" or "e", an optional
// sign, digits) and blanks. False when the text has any other form.
bool ScanDecimalText(std::string_view Text, char DecimalSeparator, TDecimalText& Number);

}  // namespace rtl
