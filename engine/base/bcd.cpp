#include "engine/base/bcd.h"

#include <array>
#include <cstring>
#include <limits>

#include "platform/rtl/exceptions.h"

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

}  // namespace morvat
