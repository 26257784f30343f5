#include "engine/base/bcd.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/base/literals.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/math_error.h"
#include "platform/rtl/numbers.h"

namespace morvat {

namespace {

constexpr std::size_t BcdFractionSize = 32;  // bytes of digits
constexpr std::uint8_t BcdMaxPrecision = 2 * BcdFractionSize;
constexpr std::uint8_t BcdSignBit = 0x80;
constexpr std::uint8_t BcdPlacesMask = 0x3F;
constexpr std::uint64_t CurrencyUnit = 10000;  // ten-thousandths per unit

static_assert(BcdSize == 2 + BcdFractionSize);

[[noreturn]] void RaiseBcdOverflow() {
  throw rtl::EConvertError("BCD overflow");
}
[[noreturn]] void RaiseInvalidBcd() {
  throw rtl::EConvertError("Invalid BCD value");
}

std::uint64_t Magnitude(std::int64_t Value) {
  return Value < 0 ? 0 - static_cast<std::uint64_t>(Value) : static_cast<std::uint64_t>(Value);
}

constexpr unsigned FloatPlacesCap = 20;
constexpr unsigned CurrencyPlacesCap = 4;

// Places are taken as an unsigned byte and capped.
unsigned PlacesOf(int Places, unsigned Cap) {
  return std::min(static_cast<unsigned>(static_cast<std::uint8_t>(Places)), Cap);
}

// 10^Places, exact in extended precision for every place count used here.
long double PowerOfTen(unsigned Places) {
  long double power = 1;
  for (unsigned i = 0; i < Places; ++i)
    power *= 10;
  return power;
}

// Value times 10^Places, checked.
long double Scaled(long double Value, unsigned Places) {
  if (!std::isfinite(Value)) throw rtl::EInvalidOp();
  const long double scaled = Value * PowerOfTen(Places);
  if (!std::isfinite(scaled)) throw rtl::EOverflow();
  return scaled;
}

// The divisor that leaves Places of the four decimals of a currency value.
std::int64_t CurrencyStep(unsigned Places) {
  std::int64_t step = 1;
  for (unsigned i = Places; i < CurrencyPlacesCap; ++i)
    step *= 10;
  return step;
}

template <typename Conversion>
bool Converts(Conversion Convert) {
  try {
    Convert();
    return true;
  } catch (const rtl::Exception&) {
    return false;
  }
}

bool IsIntegerInRange(std::string_view Text, std::int32_t Low, std::int32_t High) {
  std::int32_t value;
  return rtl::TryStrToInt(Text, value) && value >= Low && value <= High;
}

}  // namespace

void CurrencyToBcd(std::uint8_t Scale, void* Bcd, std::int64_t Value) {
  // The engine's digits: BcdEnginePrecision of them, the integer digits
  // right-aligned before Scale decimal places.
  std::array<std::uint8_t, BcdEnginePrecision> digits{};
  if (Scale > BcdEnginePrecision) RaiseBcdOverflow();
  const std::uint64_t magnitude = Magnitude(Value);
  std::uint64_t integer = magnitude / CurrencyUnit;
  const std::uint64_t fraction = magnitude % CurrencyUnit;
  // The currency value holds four decimals; places beyond them are 0 and
  // decimals beyond Scale are dropped.
  std::uint64_t divisor = CurrencyUnit / 10;
  for (std::size_t i = 0; i < Scale && divisor != 0; ++i, divisor /= 10) {
    digits[BcdEnginePrecision - Scale + i] = static_cast<std::uint8_t>(fraction / divisor % 10);
  }
  for (std::size_t position = BcdEnginePrecision - Scale; integer != 0; integer /= 10) {
    if (position == 0) RaiseBcdOverflow();
    digits[--position] = static_cast<std::uint8_t>(integer % 10);
  }
  bool nonZero = false;
  for (std::uint8_t digit : digits)
    nonZero = nonZero || digit != 0;

  auto* bytes = static_cast<std::uint8_t*>(Bcd);
  std::memset(bytes, 0, BcdSize);
  bytes[0] = BcdEnginePrecision;
  bytes[1] = static_cast<std::uint8_t>(Scale | (Value < 0 && nonZero ? BcdSignBit : 0));
  for (std::size_t i = 0; i < BcdEnginePrecision; i += 2) {
    bytes[2 + i / 2] = static_cast<std::uint8_t>(digits[i] << 4 | digits[i + 1]);
  }
}

std::int64_t BcdToCurrency(const void* Bcd) {
  const auto* bytes = static_cast<const std::uint8_t*>(Bcd);
  const std::uint8_t precision = bytes[0];
  if (precision == 0) return 0;
  const std::uint8_t places = bytes[1] & BcdPlacesMask;
  const bool negative = (bytes[1] & BcdSignBit) != 0;
  if (precision > BcdMaxPrecision || places > precision) RaiseInvalidBcd();

  auto digitAt = [bytes](std::size_t index) {
    const std::uint8_t pair = bytes[2 + index / 2];
    const std::uint8_t digit = index % 2 == 0 ? pair >> 4 : pair & 0x0F;
    if (digit > 9) RaiseInvalidBcd();
    return digit;
  };

  // Largest magnitude: 2^63 for a negative value, 2^63 - 1 otherwise.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  // Ten-thousandths accumulate as integer digits and the first four places;
  // a digit may push the value past the limit only by less than one step, so
  // the check before each step keeps the arithmetic within 64 bits.
  std::uint64_t value = 0;
  auto append = [&value, limit](std::uint8_t digit) {
    if (value > (limit - digit) / 10) RaiseBcdOverflow();
    value = value * 10 + digit;
  };
  const std::size_t integerDigits = precision - places;
  for (std::size_t i = 0; i < integerDigits; ++i)
    append(digitAt(i));
  for (std::size_t i = 0; i < 4; ++i)
    append(i < places ? digitAt(integerDigits + i) : 0);
  if (places > 4) {
    // Places beyond four: round to the nearest ten-thousandth, halves to even.
    const std::uint8_t first = digitAt(integerDigits + 4);
    bool rest = false;
    for (std::size_t i = integerDigits + 5; i < precision; ++i)
      rest = rest || digitAt(i) != 0;
    const bool up = first > 5 || (first == 5 && (rest || value % 2 != 0));
    if (up) {
      if (value == limit) RaiseBcdOverflow();
      ++value;
    }
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

std::int64_t LegacyBCDToCurrency(std::int64_t Value) {
  // The integer's own decimal text keeps every digit.
  std::string digits = rtl::IntToStr(Value);
  const bool negative = digits[0] == '-';
  if (negative) digits.erase(0, 1);
  const std::size_t places = static_cast<std::size_t>(digits.back() - '0');
  digits.pop_back();
  if (digits.size() < places) digits.insert(0, places - digits.size(), '0');
  const bool onlyPlaces = digits.size() == places;
  const auto settings = rtl::FormatSettings();
  digits.insert(digits.size() - places, 1, settings->DecimalSeparator);
  if (onlyPlaces) digits.insert(0, 1, '0');
  if (negative) digits.insert(0, 1, '-');
  return rtl::StrToCurr(digits, *settings);
}

long double RoundFloat(int Places, long double Value) {
  const unsigned places = PlacesOf(Places, FloatPlacesCap);
  const long double scaled = Scaled(Value, places);
  if (Value == 0) return 0;
  const long double rounded = Value > 0 ? std::truncl(scaled + 0.5L) : std::truncl(scaled - 0.5L);
  return rounded / PowerOfTen(places);
}

long double TruncateFloat(int Places, long double Value) {
  // In extended precision throughout: a 64-bit integer would overflow for
  // many places (1.5 to 19 places).
  const unsigned places = PlacesOf(Places, FloatPlacesCap);
  const long double scaled = Scaled(Value, places);
  if (Value == 0) return 0;
  return std::truncl(scaled) / PowerOfTen(places);
}

// Both work on the ten-thousandths exactly: the value cut to the kept
// decimals is a whole multiple of the step, so no rounding of an
// intermediate result can move it.
std::int64_t RoundCurrency(int Places, std::int64_t Value) {
  const std::int64_t step = CurrencyStep(PlacesOf(Places, CurrencyPlacesCap));
  std::int64_t kept = Value / step;
  const std::int64_t rest = Value % step;
  if (rest != 0 && Magnitude(rest) * 2 >= static_cast<std::uint64_t>(step)) {
    kept += Value > 0 ? 1 : -1;  // halves away from zero
  }
  std::int64_t result;
  if (__builtin_mul_overflow(kept, step, &result)) throw rtl::EInvalidOp();
  return result;
}

std::int64_t TruncateCurrency(int Places, std::int64_t Value) {
  const std::int64_t step = CurrencyStep(PlacesOf(Places, CurrencyPlacesCap));
  return Value / step * step;
}

std::string IntToEngineStr(std::int32_t Value) {
  return rtl::IntToStr(Value);
}

std::string Int64ToEngineStr(std::int64_t Value) {
  return rtl::IntToStr(Value);
}

std::int32_t EngineStrToInt(std::string_view Text) {
  return rtl::StrToInt(Text);
}

std::string FloatToPlainStr(double Value) {
  return rtl::FloatToStr(Value);
}

bool IsIntegerStr(std::string_view Text) {
  return IsIntegerInRange(Text, std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::max());
}

bool IsWordStr(std::string_view Text) {
  return IsIntegerInRange(Text, 0, 65535);
}

bool IsSmallIntStr(std::string_view Text) {
  return IsIntegerInRange(Text, -32768, 32767);
}

bool IsLargeIntStr(std::string_view Text) {
  std::int64_t value;
  return rtl::TryStrToInt64(Text, value);
}

bool IsEngineBooleanStr(std::string_view Text) {
  return Converts([Text] { EngineStrToBoolean(Text); });
}

bool IsEngineFloatStr(std::string_view Text) {
  return Converts([Text] { EngineStrToFloat(Text); });
}

bool IsEngineCurrStr(std::string_view Text) {
  return Converts([Text] { EngineStrToCurr(Text); });
}

bool IsEngineDateStr(std::string_view Text) {
  return Converts([Text] { EngineStrToDate(Text); });
}

bool IsEngineTimeStr(std::string_view Text) {
  return Converts([Text] { EngineStrToTime(Text); });
}

bool IsEngineDateTimeStr(std::string_view Text) {
  return Converts([Text] { EngineStrToDateTime(Text); });
}

bool IsLocaleDateStr(std::string_view Text) {
  rtl::TDateTime value;
  return rtl::TryStrToDate(Text, value, *rtl::FormatSettings());
}

bool IsLocaleTimeStr(std::string_view Text) {
  rtl::TDateTime value;
  return rtl::TryStrToTime(Text, value, *rtl::FormatSettings());
}

bool IsLocaleDateTimeStr(std::string_view Text) {
  rtl::TDateTime value;
  return rtl::TryStrToDateTime(Text, value, *rtl::FormatSettings());
}

}  // namespace morvat
