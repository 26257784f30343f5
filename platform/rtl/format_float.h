#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/format_settings.h"

namespace rtl {

// Number texts for people, by format text or by fixed decimals. The digits
// are those of the value rounded to 15 significant digits, rounded again to
// the decimals shown with halves away from zero (so 2.675 shows as 2.68 with
// two decimals). A value that is not finite shows as FloatToStr shows it.

// Writes Value by Format, a text of up to three sections separated by ";":
// the first for positive values (and for all values when alone), the second
// for negative values (written without a minus sign of its own), the third
// for zero; an empty section falls back to the first. In a section:
//   0        a digit, shown also when it is a leading or trailing zero
//   #        a digit, left out when it is a leading or trailing zero
//   .        the decimal separator (the first one; the rest are ignored)
//   ,        thousand separators between groups of three integer digits
//   E+ E- e+ e-  scientific notation; the zeros after it give the exponent's
//            least digits, "+" shows the exponent's sign always, "-" only
//            when negative
//   '..' ".."  text copied as it stands
// Any other character is copied. Integer digits beyond the placeholders are
// all shown. An empty format gives FloatToStr's text.
std::string FormatFloat(std::string_view Format, double Value, const TFormatSettings& Settings);

// The value with exactly Decimals decimals (0..18), and thousand separators
// when Thousands.
std::string FormatFixed(double Value, int Decimals, bool Thousands,
                        const TFormatSettings& Settings);

// A money amount as the settings write it: Decimals decimals with thousand
// separators, placed with the currency string by CurrencyFormat (0 "$1",
// 1 "1$", 2 "$ 1", 3 "1 $") or, when negative, by NegCurrFormat (0 "($1)",
// 1 "-$1", 2 "$-1", 3 "$1-", 4 "(1$)", 5 "-1$", 6 "1-$", 7 "1$-", 8 "-1 $",
// 9 "-$ 1", 10 "1 $-", 11 "$ 1-", 12 "$ -1", 13 "1- $", 14 "($ 1)",
// 15 "(1 $)").
std::string FormatMoney(double Value, int Decimals, const TFormatSettings& Settings);

}  // namespace rtl
