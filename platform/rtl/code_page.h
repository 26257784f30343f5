#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace rtl {

// Windows-1252, the code page of 8-bit text. Bytes 0x00-0x7F and 0xA0-0xFF
// are the code points of the same value; 0x80-0x9F hold the code page's
// typographic characters, and its five unassigned bytes stand for the C1
// controls of their value, so that every byte has a code point and comes back
// unchanged.
namespace code_page_detail {

inline constexpr std::array<char16_t, 32> Cp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

constexpr std::array<char16_t, 256> MakeAnsiToUnicodeTable() {
  std::array<char16_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = static_cast<char16_t>(c);
  for (int c = 0; c < 32; ++c)
    t[0x80 + c] = Cp1252High[c];
  return t;
}

}  // namespace code_page_detail

// The code point of each byte.
inline constexpr std::array<char16_t, 256> AnsiToUnicodeTable =
    code_page_detail::MakeAnsiToUnicodeTable();

inline char16_t AnsiToUnicode(char C) {
  return AnsiToUnicodeTable[static_cast<std::uint8_t>(C)];
}

// The byte of a code point; false when the code page has none.
bool UnicodeToAnsi(char32_t C, char& Out);

// UTF-16 text as 8-bit text; code points the code page lacks (and unpaired
// surrogates) become Substitute.
std::string UnicodeToAnsiString(std::u16string_view Text, char Substitute = '?');

// UTF-8 text as 8-bit text. False, with Out incomplete, when the text is
// malformed or holds a code point that the code page lacks.
bool Utf8ToAnsi(std::string_view Text, std::string& Out);

// UTF-16: appends the encoding of a code point (at most U+10FFFF), one unit
// or a surrogate pair.
void AppendUtf16(std::u16string& Out, char32_t C);

// UTF-8: appends the encoding of a code point (at most U+10FFFF).
void AppendUtf8(std::string& Out, char32_t C);
// Decodes the code point at Pos and moves past it. A malformed sequence
// (overlong, a surrogate, beyond U+10FFFF, cut short) gives false and moves
// past its first byte. Pos must be below Text's size.
bool NextUtf8(std::string_view Text, std::size_t& Pos, char32_t& C);

}  // namespace rtl
