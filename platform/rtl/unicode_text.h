#pragma once

#include <string>
#include <string_view>

namespace rtl {

// UTF-16 text, the dataset framework's strings: plain case mapping and
// comparison without regard to case, and the conversions to and from 8-bit
// Windows-1252 text.

// The upper case of a UTF-16 code unit: a-z, the Latin-1 letters of
// 0xE0-0xFE (but the division sign), ÿ, and the Latin Extended-A letters of
// Windows-1252 (œ, š, ž). Every other unit stays as it is.
char16_t WideUpperChar(char16_t C);
std::u16string WideUpperCase(std::u16string_view Text);

// True when the texts are equal but for the case of their letters.
bool WideSameText(std::u16string_view A, std::u16string_view B);
// -1, 0 or 1 as A sorts before, with or after B: code-unit order of their
// upper-case forms.
int WideCompareText(std::u16string_view A, std::u16string_view B);
// The same in plain code-unit order.
int WideCompareStr(std::u16string_view A, std::u16string_view B);

// 8-bit Windows-1252 text as UTF-16 (every byte has a code point).
std::u16string AnsiToWide(std::string_view Text);
// UTF-16 text as Windows-1252; characters the code page lacks become "?".
// Meant for messages and other texts shown to people.
std::string WideToAnsi(std::u16string_view Text);

// ASCII text as UTF-16, for literals in code.
inline std::u16string WideOf(std::string_view Ascii) {
  return AnsiToWide(Ascii);
}

}  // namespace rtl
