/*
 * Turns a double into display text by working on decimal digit strings instead of binary
 * arithmetic. DecimalDigits reduces the value to at most 15 significant digits, and RoundToPlaces
 * cuts those to the decimals wanted and splits them at the decimal point; both format styles rest
 * on these two steps. FormatFloat picks one section of the format, parses it into tokens and lets
 * WriteSection fill them with digits. FormatFixed skips the parsing, and FormatMoney wraps its
 * result in the currency pattern. The sign travels apart from the digits, because it is dropped
 * when the rounded result is zero.
 */
#include "platform/rtl/format_float.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "platform/rtl/numbers.h"

namespace rtl {

namespace {

// Rounding here first hides binary noise: 2.675 is stored slightly below that value, but its 15
// digits read 2.67500000000000, so the later rounding to two decimals sees a true half.
constexpr int SignificantDigits = 15;

// A finite value as decimal digits: 0.Digits x 10^Exponent, Digits without
// leading or trailing zeros (empty for zero), rounded to 15 significant digits.
struct TDigits {
  bool Negative = false;
  std::string Digits;
  int Exponent = 0;
};

TDigits DecimalDigits(double Value) {
  TDigits d;
  // Zero, including negative zero, keeps the defaults: no digits, no sign, exponent 0.
  if (Value == 0) return d;
  char buffer[40];
  // One digit stands before the point, so the precision is one less than the digits wanted. The
  // longest text, with sign and three-digit exponent, is 22 characters and fits the buffer.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, Value,
                                    std::chars_format::scientific, SignificantDigits - 1);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  d.Negative = text[0] == '-';
  const std::size_t mark = text.find('e');
  for (std::size_t i = d.Negative ? 1 : 0; i < mark; ++i)
    if (text[i] != '.') d.Digits.push_back(text[i]);
  while (!d.Digits.empty() && d.Digits.back() == '0')
    d.Digits.pop_back();
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a "+" is stepped over while a "-" is left
  // for it to read.
  std::from_chars(text.data() + mark + (text[mark + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  // The text has one digit before the point, the struct has none: 2.675 arrives as 2.675e+00 and
  // becomes "2675" with exponent 1.
  d.Exponent = exponent + 1;
  return d;
}

// Adds one to the last digit of a digit string; true when a carry made it
// one digit longer.
bool Increment(std::string& Digits) {
  // Nines turn to zero and pass the carry left, so "199" becomes "200" and "999" becomes "1000".
  // An empty string becomes "1", which RoundToPlaces needs when no digit is kept but the first one
  // dropped rounds up, as for 0.5 with no decimals.
  for (std::size_t i = Digits.size(); i-- > 0;) {
    if (Digits[i] != '9') {
      ++Digits[i];
      return false;
    }
    Digits[i] = '0';
  }
  Digits.insert(Digits.begin(), '1');
  return true;
}

// The digits rounded (halves away from zero) to Places decimals: the integer
// digits without leading zeros (empty for none) and exactly Places decimals.
void RoundToPlaces(const TDigits& Number, int Places, std::string& IntPart, std::string& FracPart) {
  // The number of leading digits that survive. For 2.675 with two places it is 1 + 2 = 3: "267" is
  // kept, the next digit 5 rounds it up to "268", and the split gives "2" and "68". A negative
  // count means the value lies too far below the last place to round up, so the result is zero.
  const int keep = Number.Exponent + Places;
  std::string all;
  if (keep >= 0 && !Number.Digits.empty()) {
    all = Number.Digits.substr(
        0, std::min<std::size_t>(Number.Digits.size(), static_cast<std::size_t>(keep)));
    // Fills the places the digits do not reach: 3 with two places becomes "300".
    all.append(static_cast<std::size_t>(keep) - all.size(), '0');
    if (static_cast<std::size_t>(keep) < Number.Digits.size() &&
        Number.Digits[static_cast<std::size_t>(keep)] >= '5') {
      Increment(all);
    }
  }
  // Restores the zeros between the point and the first digit, so 0.05 with two places gives "05".
  // It also guarantees that the split below has at least Places characters.
  if (all.size() < static_cast<std::size_t>(Places))
    all.insert(0, static_cast<std::size_t>(Places) - all.size(), '0');
  IntPart = all.substr(0, all.size() - static_cast<std::size_t>(Places));
  FracPart = all.substr(all.size() - static_cast<std::size_t>(Places));
  const std::size_t first = IntPart.find_first_not_of('0');
  IntPart.erase(0, first == std::string::npos ? IntPart.size() : first);
}

bool AllZero(const std::string& A, const std::string& B) {
  return A.find_first_not_of('0') == std::string::npos &&
         B.find_first_not_of('0') == std::string::npos;
}

// Integer digits with a thousand separator between groups of three.
void AppendGrouped(std::string& Out, const std::string& Digits, char Separator) {
  for (std::size_t i = 0; i < Digits.size(); ++i) {
    // A separator goes where the digits still to come are a multiple of three: in "1234567" before
    // the 2 and the 5.
    if (i > 0 && (Digits.size() - i) % 3 == 0) Out += Separator;
    Out += Digits[i];
  }
}

// ---- FormatFloat

enum class TTokenKind { Text, IntDigit, FracDigit, DecimalPoint, Exponent };

struct TToken {
  TTokenKind Kind = TTokenKind::Text;
  std::string Text;           // Text
  bool Zero = false;          // digit: "0" rather than "#"
  bool ExponentSign = false;  // Exponent: "+" (sign always)
  int ExponentDigits = 0;     // Exponent: least digits
};

// One parsed section: the tokens in output order, and the counts that steer rounding and padding.
// "#,##0.0#" has 4 integer placeholders with at least 1 digit shown, and 2 decimal placeholders
// with at least 1 shown.
struct TSection {
  std::vector<TToken> Tokens;
  bool Thousands = false;
  int IntPlaceholders = 0;
  int MinIntDigits = 0;
  int FracPlaceholders = 0;
  int MinFracDigits = 0;
  bool Scientific = false;
};

TSection ParseSection(std::string_view Format) {
  TSection s;
  bool decimal = false;
  for (std::size_t i = 0; i < Format.size(); ++i) {
    const char c = Format[i];
    TToken token;
    if (c == '\'' || c == '"') {
      const std::size_t end = Format.find(c, i + 1);
      // A quote without a partner runs to the end of the section.
      const std::size_t stop = end == std::string_view::npos ? Format.size() : end;
      token.Text = std::string(Format.substr(i + 1, stop - i - 1));
      i = stop;
    } else if (c == '0' || c == '#') {
      token.Zero = c == '0';
      if (decimal) {
        token.Kind = TTokenKind::FracDigit;
        ++s.FracPlaceholders;
        // Overwritten at each "0", so the last one decides: in "0.0#0" all three decimals are
        // always shown.
        if (token.Zero) s.MinFracDigits = s.FracPlaceholders;
      } else {
        token.Kind = TTokenKind::IntDigit;
        ++s.IntPlaceholders;
      }
    } else if (c == '.') {
      if (decimal) continue;
      decimal = true;
      token.Kind = TTokenKind::DecimalPoint;
    } else if (c == ',') {
      // A comma counts wherever it stands in the section and leaves no token behind.
      s.Thousands = true;
      continue;
    } else if ((c == 'E' || c == 'e') && i + 1 < Format.size() &&
               (Format[i + 1] == '+' || Format[i + 1] == '-') && !s.Scientific) {
      token.Kind = TTokenKind::Exponent;
      token.Text = std::string(1, c);
      token.ExponentSign = Format[i + 1] == '+';
      i += 2;
      while (i < Format.size() && Format[i] == '0') {
        ++token.ExponentDigits;
        ++i;
      }
      // The scan stopped one past the last zero, and the loop's own step will advance again.
      --i;
      s.Scientific = true;
    } else {
      token.Text = std::string(1, c);
    }
    s.Tokens.push_back(std::move(token));
  }
  // Integer digits always shown: from the first "0" placeholder on.
  int position = 0;
  s.MinIntDigits = 0;
  for (const TToken& token : s.Tokens) {
    if (token.Kind != TTokenKind::IntDigit) continue;
    if (token.Zero) {
      s.MinIntDigits = s.IntPlaceholders - position;
      break;
    }
    ++position;
  }
  return s;
}

// Splits at semicolons outside quotes. There is always at least one section, possibly empty, and
// never more than three: further semicolons stay in the third. The views point into Format and
// must not outlive it.
std::vector<std::string_view> SplitSections(std::string_view Format) {
  std::vector<std::string_view> sections;
  std::size_t start = 0;
  char quote = 0;
  for (std::size_t i = 0; i < Format.size(); ++i) {
    const char c = Format[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ';' && sections.size() < 2) {
      sections.push_back(Format.substr(start, i - start));
      start = i + 1;
    }
  }
  sections.push_back(Format.substr(start));
  return sections;
}

// Magnitude comes without its sign; Minus asks for one, which is put before everything else,
// literal text included.
std::string WriteSection(const TSection& S, double Magnitude, bool Minus,
                         const TFormatSettings& Settings) {
  const TDigits number = DecimalDigits(Magnitude);
  std::string intPart;
  std::string fracPart;
  int exponent = 0;
  if (S.Scientific) {
    // Round to the significant digits the placeholders show, then place the
    // decimal point after the integer placeholders (at least one).
    const int intDigits = std::max(1, S.IntPlaceholders);
    TDigits scaled = number;
    if (!scaled.Digits.empty()) {
      // Moves the point behind the integer placeholders and keeps the shift as the exponent. 12345
      // under "0.00E+00" has exponent 5, so the shift is 4 and the digits round as 1.2345, giving
      // 1.23E+04. Zero keeps exponent 0.
      exponent = scaled.Exponent - intDigits;
      scaled.Exponent = intDigits;
    }
    RoundToPlaces(scaled, S.FracPlaceholders, intPart, fracPart);
    if (static_cast<int>(intPart.size()) > intDigits) {
      // A carry into a further digit: shift by one place.
      ++exponent;
      // 9.99 under "0.0E+0" rounds to "10" and "0"; moving the last integer digit over gives "1"
      // and "0" with exponent 1. The digit dropped at the end is a zero, since such a carry leaves
      // only zeros behind the 1.
      fracPart.insert(fracPart.begin(), intPart.back());
      fracPart.pop_back();
      intPart.pop_back();
    }
  } else {
    RoundToPlaces(number, S.FracPlaceholders, intPart, fracPart);
  }
  if (AllZero(intPart, fracPart)) Minus = false;
  // Optional decimals vanish only from the right; "#.##" with 3 loses both, and the separator then
  // goes too.
  while (static_cast<int>(fracPart.size()) > S.MinFracDigits && fracPart.back() == '0')
    fracPart.pop_back();
  if (static_cast<int>(intPart.size()) < S.MinIntDigits)
    intPart.insert(0, static_cast<std::size_t>(S.MinIntDigits) - intPart.size(), '0');

  std::string out = Minus ? "-" : "";
  // Digits beyond the placeholders when positive, placeholders without a digit when negative. For
  // "0" with 12345 it is 4, so the first placeholder writes four digits before its own. For
  // "#,##0" with 7 it is -3, so three placeholders write nothing.
  const int excess = static_cast<int>(intPart.size()) - S.IntPlaceholders;
  const char separator = S.Thousands ? Settings.ThousandSeparator : '\0';
  // Grouping depends on the index within intPart, not on the placeholder, so literal text between
  // placeholders does not disturb it.
  auto appendIntDigit = [&](int Index) {
    if (separator != '\0' && Index > 0 &&
        (intPart.size() - static_cast<std::size_t>(Index)) % 3 == 0)
      out += separator;
    out += intPart[static_cast<std::size_t>(Index)];
  };
  int intSeen = 0;
  int fracSeen = 0;
  bool intWritten = false;
  for (const TToken& token : S.Tokens) {
    switch (token.Kind) {
      case TTokenKind::Text:
        out += token.Text;
        break;
      case TTokenKind::IntDigit:
        if (intSeen == 0) {
          for (int i = 0; i < excess; ++i)
            appendIntDigit(i);
          intWritten = true;
        }
        if (const int index = excess + intSeen; index >= 0) appendIntDigit(index);
        ++intSeen;
        break;
      case TTokenKind::DecimalPoint:
        // A format such as ".00" has no integer placeholder before the point, so the whole integer
        // part is written here: 12.5 shows as 12.50.
        if (!intWritten) {
          for (int i = 0; i < static_cast<int>(intPart.size()); ++i)
            appendIntDigit(i);
          intWritten = true;
        }
        if (!fracPart.empty()) out += Settings.DecimalSeparator;
        break;
      case TTokenKind::FracDigit:
        if (fracSeen < static_cast<int>(fracPart.size()))
          out += fracPart[static_cast<std::size_t>(fracSeen)];
        ++fracSeen;
        break;
      case TTokenKind::Exponent: {
        out += token.Text;
        if (exponent < 0)
          out += '-';
        else if (token.ExponentSign)
          out += '+';
        std::string digits = IntToStr(exponent < 0 ? -exponent : exponent);
        if (static_cast<int>(digits.size()) < token.ExponentDigits)
          digits.insert(0, static_cast<std::size_t>(token.ExponentDigits) - digits.size(), '0');
        out += digits;
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::string FormatFloat(std::string_view Format, double Value, const TFormatSettings& Settings) {
  if (!std::isfinite(Value) || Format.empty()) return FloatToStr(Value, Settings);
  const std::vector<std::string_view> sections = SplitSections(Format);
  std::string_view section = sections[0];
  bool minus = Value < 0;
  // The second section supplies its own mark, such as parentheses, so the minus is switched off.
  // The choice looks at the value before rounding.
  if (minus && sections.size() >= 2 && !sections[1].empty()) {
    section = sections[1];
    minus = false;
  } else if (Value == 0 && sections.size() >= 3 && !sections[2].empty()) {
    section = sections[2];
  }
  // Reached when the first section is empty and no other applies, as for a positive value under
  // ";(0.00)".
  if (section.empty()) return FloatToStr(Value, Settings);
  return WriteSection(ParseSection(section), std::fabs(Value), minus, Settings);
}

std::string FormatFixed(double Value, int Decimals, bool Thousands,
                        const TFormatSettings& Settings) {
  if (!std::isfinite(Value)) return FloatToStr(Value, Settings);
  Decimals = std::clamp(Decimals, 0, 18);
  std::string intPart;
  std::string fracPart;
  RoundToPlaces(DecimalDigits(std::fabs(Value)), Decimals, intPart, fracPart);
  // RoundToPlaces returns no integer digits for values below one; fixed output shows a 0 there.
  if (intPart.empty()) intPart = "0";
  std::string out = Value < 0 && !AllZero(intPart, fracPart) ? "-" : "";
  if (Thousands)
    AppendGrouped(out, intPart, Settings.ThousandSeparator);
  else
    out += intPart;
  if (!fracPart.empty()) {
    out += Settings.DecimalSeparator;
    out += fracPart;
  }
  return out;
}

std::string FormatMoney(double Value, int Decimals, const TFormatSettings& Settings) {
  std::string number = FormatFixed(Value, Decimals, true, Settings);
  if (!std::isfinite(Value)) return number;
  // The sign is read from the text, not from Value, so an amount that rounds to zero takes the
  // positive pattern. It is then removed, since the pattern places its own.
  const bool negative = !number.empty() && number[0] == '-';
  if (negative) number.erase(0, 1);
  const std::string& c = Settings.CurrencyString;
  if (!negative) {
    switch (Settings.CurrencyFormat) {
      case 1:
        return number + c;
      case 2:
        return c + " " + number;
      case 3:
        return number + " " + c;
      // Covers 0 and any value above 3.
      default:
        return c + number;
    }
  }
  switch (Settings.NegCurrFormat) {
    case 1:
      return "-" + c + number;
    case 2:
      return c + "-" + number;
    case 3:
      return c + number + "-";
    case 4:
      return "(" + number + c + ")";
    case 5:
      return "-" + number + c;
    case 6:
      return number + "-" + c;
    case 7:
      return number + c + "-";
    case 8:
      return "-" + number + " " + c;
    case 9:
      return "-" + c + " " + number;
    case 10:
      return number + " " + c + "-";
    case 11:
      return c + " " + number + "-";
    case 12:
      return c + " -" + number;
    case 13:
      return number + "- " + c;
    case 14:
      return "(" + c + " " + number + ")";
    case 15:
      return "(" + number + " " + c + ")";
    // Covers 0 and any value above 15.
    default:
      return "(" + c + number + ")";
  }
}

}  // namespace rtl
