#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace rtl {

// Plain (non-linguistic) upper and lower case of 8-bit Windows-1252 text:
// a-z, the accented letters of 0xC0-0xFE (but the multiplication and division
// signs), and the pairs the code page places in 0x80-0x9F (Š/š, Œ/œ, Ž/ž, Ÿ/ÿ).
// ß and µ have no single-byte partner and stay as they are.
namespace ansi_case_detail {

constexpr std::array<std::uint8_t, 256> MakeUpperTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = static_cast<std::uint8_t>(c);
  for (int c = 'a'; c <= 'z'; ++c)
    t[c] = static_cast<std::uint8_t>(c - 32);
  for (int c = 0xE0; c <= 0xFE; ++c)
    if (c != 0xF7) t[c] = static_cast<std::uint8_t>(c - 32);
  t[0x9A] = 0x8A;  // š -> Š
  t[0x9C] = 0x8C;  // œ -> Œ
  t[0x9E] = 0x8E;  // ž -> Ž
  t[0xFF] = 0x9F;  // ÿ -> Ÿ
  return t;
}

constexpr std::array<std::uint8_t, 256> MakeLowerTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = static_cast<std::uint8_t>(c);
  for (int c = 'A'; c <= 'Z'; ++c)
    t[c] = static_cast<std::uint8_t>(c + 32);
  for (int c = 0xC0; c <= 0xDE; ++c)
    if (c != 0xD7) t[c] = static_cast<std::uint8_t>(c + 32);
  t[0x8A] = 0x9A;
  t[0x8C] = 0x9C;
  t[0x8E] = 0x9E;
  t[0x9F] = 0xFF;
  return t;
}

}  // namespace ansi_case_detail

inline constexpr std::array<std::uint8_t, 256> AnsiUpperTable = ansi_case_detail::MakeUpperTable();
inline constexpr std::array<std::uint8_t, 256> AnsiLowerTable = ansi_case_detail::MakeLowerTable();

inline char AnsiUpperChar(char c) {
  return static_cast<char>(AnsiUpperTable[static_cast<std::uint8_t>(c)]);
}
inline char AnsiLowerChar(char c) {
  return static_cast<char>(AnsiLowerTable[static_cast<std::uint8_t>(c)]);
}

// In place over a zero-terminated string.
inline void AnsiUpperInPlace(char* text) {
  for (; *text != '\0'; ++text)
    *text = AnsiUpperChar(*text);
}
inline void AnsiLowerInPlace(char* text) {
  for (; *text != '\0'; ++text)
    *text = AnsiLowerChar(*text);
}

// True when the two texts are equal but for the case of their letters.
inline bool AnsiSameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AnsiUpperChar(a[i]) != AnsiUpperChar(b[i])) return false;
  return true;
}

inline std::string AnsiUpperCase(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    c = AnsiUpperChar(c);
  return result;
}
inline std::string AnsiLowerCase(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    c = AnsiLowerChar(c);
  return result;
}

}  // namespace rtl
