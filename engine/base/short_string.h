#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace morvat {

// A length-prefixed 8-bit text of at most MaxLength characters, as fixed
// layouts hold it: a length byte, the characters, zeros up to the width.
// Assigning a longer text keeps its first MaxLength characters.
template <std::size_t MaxLength>
class TShortString {
  static_assert(MaxLength >= 1 && MaxLength <= 255, "the length is one byte");

 public:
  // Bytes the text takes in a layout.
  static constexpr std::size_t Width = 1 + MaxLength;

  constexpr TShortString() = default;
  constexpr explicit TShortString(std::string_view Text) { Assign(Text); }

  // Text may lie in this string's own characters (a trimmed or cut view of
  // itself): it is copied before they are cleared.
  constexpr void Assign(std::string_view Text) {
    const std::size_t length = std::min(Text.size(), MaxLength);
    if (std::is_constant_evaluated()) {
      std::array<char, MaxLength> chars{};
      std::copy_n(Text.data(), length, chars.data());
      FChars = chars;
    } else if (Text.data() >= FChars.data() && Text.data() < FChars.data() + MaxLength) {
      // The characters move first, then the rest is cleared.
      std::memmove(FChars.data(), Text.data(), length);
      std::memset(FChars.data() + length, 0, MaxLength - length);
    } else {
      FChars.fill(0);
      if (length != 0) std::memcpy(FChars.data(), Text.data(), length);
    }
    FLength = static_cast<std::uint8_t>(length);
  }
  TShortString& operator=(std::string_view Text) {
    Assign(Text);
    return *this;
  }

  constexpr std::size_t Length() const { return std::min<std::size_t>(FLength, MaxLength); }
  constexpr bool Empty() const { return Length() == 0; }
  constexpr std::string_view View() const { return {FChars.data(), Length()}; }
  std::string Str() const { return std::string(View()); }

  // Whether the length byte this text was loaded with promised more than
  // MaxLength characters (damage). The text holds the first MaxLength; it is
  // stored back with a valid length byte.
  constexpr bool Overlong() const { return FLength > MaxLength; }

  // The length byte is taken as stored and bounded by Length(); characters
  // after the text are not taken over.
  void Load(std::span<const std::uint8_t, Width> Bytes) {
    FLength = Bytes[0];
    FChars.fill(0);
    std::copy_n(Bytes.begin() + 1, Length(), FChars.begin());
  }
  // Writes the length byte, the characters and zeros up to the width.
  void Store(std::span<std::uint8_t, Width> Bytes) const {
    Bytes[0] = static_cast<std::uint8_t>(Length());
    std::copy_n(FChars.begin(), Length(), Bytes.begin() + 1);
    std::fill(Bytes.begin() + 1 + Length(), Bytes.end(), 0);
  }

  friend bool operator==(const TShortString&, const TShortString&) = default;

 private:
  std::uint8_t FLength = 0;
  std::array<char, MaxLength> FChars{};
};

}  // namespace morvat
