#include "engine/components/engine_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/rtl/code_page.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/strings.h"
#include "platform/rtl/unicode_text.h"

namespace morvat {

namespace {

[[noreturn]] void RaiseLackingCharacter(char32_t C, std::string_view Setting) {
  char code[16];
  std::snprintf(code, sizeof(code), "U+%04X", static_cast<unsigned>(C));
  throw rtl::EConvertError("The value of " + std::string(Setting) + " holds the character " + code +
                           ", which Windows-1252 lacks");
}

// Converts into Out when given, else only checks.
void Convert(std::u16string_view Text, std::string_view Setting, std::string* Out) {
  if (Out != nullptr) Out->reserve(Text.size());
  for (std::size_t i = 0; i < Text.size(); ++i) {
    const char16_t unit = Text[i];
    char byte = 0;
    if (unit < 0x80) {
      byte = static_cast<char>(unit);
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A pair stands for a character beyond the code page; a lone half for
      // no character at all.
      char32_t c = unit;
      if (unit <= 0xDBFF && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 && Text[i + 1] <= 0xDFFF)
        c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (Text[i + 1] - 0xDC00);
      RaiseLackingCharacter(c, Setting);
    } else if (!rtl::UnicodeToAnsi(unit, byte)) {
      RaiseLackingCharacter(unit, Setting);
    }
    if (Out != nullptr) Out->push_back(byte);
  }
}

}  // namespace

std::string EngineText(std::u16string_view Text, std::string_view Setting) {
  std::string out;
  Convert(Text, Setting, &out);
  return out;
}

void CheckEngineText(std::u16string_view Text, std::string_view Setting) {
  Convert(Text, Setting, nullptr);
}

std::u16string FrameworkText(std::string_view Text) {
  std::u16string text(Text.size(), u'\0');
  WidenEngineText(Text.data(), Text.size(), text.data());
  return text;
}

void WidenEngineText(const char* Text, std::size_t Length, char16_t* Out) {
  // Eight characters at a time: those of ASCII as they are, which they
  // mostly are, the others by the code page's table.
  std::size_t i = 0;
  for (; i + 8 <= Length; i += 8) {
    std::uint64_t eight;
    std::memcpy(&eight, Text + i, sizeof eight);
    if ((eight & 0x8080808080808080u) == 0) {
      for (std::size_t k = 0; k < 8; ++k)
        Out[i + k] = static_cast<char16_t>(Text[i + k]);
    } else {
      for (std::size_t k = 0; k < 8; ++k)
        Out[i + k] = rtl::AnsiToUnicode(Text[i + k]);
    }
  }
  for (; i < Length; ++i)
    Out[i] = rtl::AnsiToUnicode(Text[i]);
}

std::size_t WidenTerminatedEngineText(const char* Text, std::size_t Size, char16_t* Out) {
  // Eight bytes at a time while none of them is the 0.
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  std::size_t i = 0;
  for (; i + 8 <= Size; i += 8) {
    std::uint64_t eight;
    std::memcpy(&eight, Text + i, sizeof eight);
    if (((eight - ones) & ~eight & highs) != 0) break;
    if ((eight & highs) == 0) {
      for (std::size_t k = 0; k < 8; ++k)
        Out[i + k] = static_cast<char16_t>(Text[i + k]);
    } else {
      for (std::size_t k = 0; k < 8; ++k)
        Out[i + k] = rtl::AnsiToUnicode(Text[i + k]);
    }
  }
  for (; i < Size && Text[i] != '\0'; ++i)
    Out[i] = rtl::AnsiToUnicode(Text[i]);
  return i;
}

std::vector<std::string> EngineTextList(const rtl::TStrings* List, std::string_view Setting) {
  std::vector<std::string> strings;
  if (List == nullptr) return strings;
  strings.reserve(static_cast<std::size_t>(List->Count()));
  for (int i = 0; i < List->Count(); ++i)
    strings.push_back(EngineText(List->Strings(i), Setting));
  return strings;
}

namespace {

// Fills the list inside its update bracket, closed on every path.
template <class TFill>
void FillList(rtl::TStrings& List, TFill Fill) {
  List.BeginUpdate();
  try {
    List.Clear();
    Fill();
  } catch (...) {
    List.EndUpdate();
    throw;
  }
  List.EndUpdate();
}

}  // namespace

void SetFrameworkList(rtl::TStrings& List, const std::vector<std::string>& Strings) {
  FillList(List, [&] {
    for (const std::string& s : Strings)
      List.Add(FrameworkText(s));
  });
}

void SetFrameworkList(rtl::TStrings& List, const rtl::TStringList& Strings) {
  FillList(List, [&] {
    for (int i = 0; i < Strings.Count(); ++i)
      List.AddObject(FrameworkText(Strings[i]), Strings.Objects(i));
  });
}

}  // namespace morvat
