#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/format_settings.h"

namespace rtl {

// A currency value: a signed 64-bit count of ten-thousandths (the value with
// four fixed decimals), about -922,337,203,685,477.5808 to
// 922,337,203,685,477.5807.
using Currency = std::int64_t;
inline constexpr Currency CurrencyScale = 10000;

// The general currency form: the integer digits and, when the value has a
// fraction, the decimal separator and the decimals without trailing zeros
// ("12.5", "-0.0001", "100"). Settings gives the decimal separator; the form
// without it uses the process's settings.
std::string CurrToStr(Currency Value, const TFormatSettings& Settings);
std::string CurrToStr(Currency Value);

// Reads the forms that TryStrToFloat reads. Decimals beyond four are rounded,
// halves to even, exactly on the decimal digits; a value outside the currency
// range is refused. StrToCurr raises EConvertError
// ("'...' is not a valid floating point value").
bool TryStrToCurr(std::string_view Text, Currency& Value, const TFormatSettings& Settings);
Currency StrToCurr(std::string_view Text, const TFormatSettings& Settings);

}  // namespace rtl
