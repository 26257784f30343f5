/*
 * Converts text between Windows-1252 bytes, UTF-16 and UTF-8, one code point at a time.
 * UnicodeToAnsi looks up a single byte and NextUtf8 decodes a single sequence; the string
 * functions loop over them. The two loops treat failure differently: UTF-16 input gets a
 * substitute and goes on, while UTF-8 input ends at the first code point that cannot be converted.
 */
#include "platform/rtl/code_page.h"

namespace rtl {

bool UnicodeToAnsi(char32_t C, char& Out) {
  if (C < 0x80 || (C >= 0xA0 && C <= 0xFF)) {
    Out = static_cast<char>(C);
    return true;
  }
  // The index in the table plus 0x80 is the byte. When nothing matches, Out keeps its earlier
  // content.
  for (int i = 0; i < 32; ++i) {
    if (code_page_detail::Cp1252High[i] == C) {
      Out = static_cast<char>(0x80 + i);
      return true;
    }
  }
  return false;
}

std::string UnicodeToAnsiString(std::u16string_view Text, char Substitute) {
  std::string result;
  result.reserve(Text.size());
  for (std::size_t i = 0; i < Text.size(); ++i) {
    const char16_t unit = Text[i];
    char c = Substitute;
    // A valid pair is consumed as a whole and gives one substitute, not two. A lone surrogate goes
    // to UnicodeToAnsi, which finds no byte for it.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 &&
        Text[i + 1] <= 0xDFFF) {
      ++i;  // a pair: beyond the code page
    } else if (!UnicodeToAnsi(unit, c)) {
      c = Substitute;
    }
    result.push_back(c);
  }
  return result;
}

bool Utf8ToAnsi(std::string_view Text, std::string& Out) {
  Out.clear();
  std::size_t pos = 0;
  while (pos < Text.size()) {
    char32_t c;
    char ansi;
    if (!NextUtf8(Text, pos, c) || !UnicodeToAnsi(c, ansi)) return false;
    Out.push_back(ansi);
  }
  return true;
}

void AppendUtf16(std::u16string& Out, char32_t C) {
  if (C < 0x10000) {
    Out.push_back(static_cast<char16_t>(C));
  } else {
    // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give 0xD83D, its lower ten bits 0x200
    // give 0xDE00.
    Out.push_back(static_cast<char16_t>(0xD800 + ((C - 0x10000) >> 10)));
    Out.push_back(static_cast<char16_t>(0xDC00 + ((C - 0x10000) & 0x3FF)));
  }
}

void AppendUtf8(std::string& Out, char32_t C) {
  if (C < 0x80) {
    Out.push_back(static_cast<char>(C));
  } else if (C < 0x800) {
    Out.push_back(static_cast<char>(0xC0 | (C >> 6)));
    Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
  } else if (C < 0x10000) {
    // Four bits, then six and six: U+20AC becomes E2 82 AC.
    Out.push_back(static_cast<char>(0xE0 | (C >> 12)));
    Out.push_back(static_cast<char>(0x80 | ((C >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
  } else {
    Out.push_back(static_cast<char>(0xF0 | (C >> 18)));
    Out.push_back(static_cast<char>(0x80 | ((C >> 12) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | ((C >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
  }
}

bool NextUtf8(std::string_view Text, std::size_t& Pos, char32_t& C) {
  // Pos passes the lead byte before any check, so after a failure a caller can resume at the next
  // byte without looping forever.
  const auto lead = static_cast<std::uint8_t>(Text[Pos++]);
  int follow;
  char32_t least;
  if (lead < 0x80) {
    C = lead;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // Leads 0xC0 and 0xC1 are left out because they could only start overlong forms.
    follow = 1, least = 0x80, C = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2, least = 0x800, C = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    follow = 3, least = 0x10000, C = lead & 0x07;
  } else {
    return false;
  }
  if (Text.size() - Pos < static_cast<std::size_t>(follow)) return false;
  for (int i = 0; i < follow; ++i) {
    const auto next = static_cast<std::uint8_t>(Text[Pos + i]);
    if ((next & 0xC0) != 0x80) return false;
    C = (C << 6) | (next & 0x3F);
  }
  // The lead byte alone does not rule out overlong forms: E0 80 80 decodes to 0, below the least
  // value 0x800 for three bytes.
  if (C < least || C > 0x10FFFF || (C >= 0xD800 && C <= 0xDFFF)) return false;
  Pos += follow;
  return true;
}

}  // namespace rtl
