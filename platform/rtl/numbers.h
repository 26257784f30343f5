#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/format_settings.h"

namespace rtl {

// Integer and float text. Readers accept blanks around the number; a text
// they cannot read raises EConvertError ("'...' is not a valid integer value",
// "'...' is not a valid floating point value"), the Try forms return false.

// Decimal text, "-" before negative values.
std::string IntToStr(std::int64_t Value);

// Blanks, an optional sign and decimal digits, within the type's range.
bool TryStrToInt(std::string_view Text, std::int32_t& Value);
bool TryStrToInt64(std::string_view Text, std::int64_t& Value);
std::int32_t StrToInt(std::string_view Text);
std::int64_t StrToInt64(std::string_view Text);

// The general float form: the shortest text of the value rounded to 15
// significant digits, in fixed notation when it has at most 15 integer
// digits and is at least 0.00001 in magnitude, else as a mantissa and "E"
// with the exponent ("1.5E-7", "1E20"). Settings gives the decimal separator;
// the form without it uses the process's settings. Values that are not finite
// are "NAN", "INF" and "-INF".
std::string FloatToStr(double Value, const TFormatSettings& Settings);
std::string FloatToStr(double Value);

// Blanks, an optional sign, digits with at most one decimal separator of
// Settings, an optional exponent ("E", optional sign, digits) and blanks.
// The value is the double nearest the text; a magnitude too small for a
// double gives 0 and one too large is refused.
bool TryStrToFloat(std::string_view Text, double& Value, const TFormatSettings& Settings);
double StrToFloat(std::string_view Text, const TFormatSettings& Settings);

}  // namespace rtl
