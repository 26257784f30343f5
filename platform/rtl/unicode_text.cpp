/*
 * Maps and compares UTF-16 text one code unit at a time, without locale rules, and hands 8-bit
 * conversion to the code page functions. Both case-blind comparisons fold through WideUpperChar,
 * so they agree on which texts are equal.
 */
#include "platform/rtl/unicode_text.h"

#include "platform/rtl/code_page.h"

namespace rtl {

char16_t WideUpperChar(char16_t C) {
  if (C < 0x80) return C >= u'a' && C <= u'z' ? static_cast<char16_t>(C - 32) : C;
  // 0xF7 is left out because subtracting 32 would turn the division sign into 0xD7, the
  // multiplication sign.
  if (C >= 0xE0 && C <= 0xFE && C != 0xF7) return static_cast<char16_t>(C - 32);
  switch (C) {
    // The offset of 32 does not hold from here on: 0xFF would become 0xDF, another letter.
    case 0xFF:
      return 0x178;
    case 0x153:
      return 0x152;
    case 0x161:
      return 0x160;
    case 0x17E:
      return 0x17D;
    default:
      return C;
  }
}

std::u16string WideUpperCase(std::u16string_view Text) {
  std::u16string result(Text);
  for (char16_t& c : result)
    c = WideUpperChar(c);
  return result;
}

bool WideSameText(std::u16string_view A, std::u16string_view B) {
  // Folding replaces unit by unit and never alters the length, so texts of different sizes cannot
  // match.
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i)
    if (A[i] != B[i] && WideUpperChar(A[i]) != WideUpperChar(B[i])) return false;
  return true;
}

int WideCompareText(std::u16string_view A, std::u16string_view B) {
  const std::size_t n = std::min(A.size(), B.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t a = WideUpperChar(A[i]);
    const char16_t b = WideUpperChar(B[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  // With the common part equal, the shorter text sorts first: "a" before "AB".
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

int WideCompareStr(std::u16string_view A, std::u16string_view B) {
  const int order = A.compare(B);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

std::u16string AnsiToWide(std::string_view Text) {
  std::u16string result;
  result.reserve(Text.size());
  for (const char c : Text)
    result.push_back(AnsiToUnicode(c));
  return result;
}

std::string WideToAnsi(std::u16string_view Text) {
  return UnicodeToAnsiString(Text, '?');
}

}  // namespace rtl
