#include "engine/components/engine_text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// Windows-1252 bytes by the code page's table.
void WidenByTable(const char* Text, std::size_t Length, char16_t* Out) {
  for (std::size_t i = 0; i < Length; ++i)
    Out[i] = rtl::AnsiToUnicode(Text[i]);
}

#if defined(__SSE2__)
// Bytes outside 0x80-0x9F are the code points of their value (ASCII and the
// Latin-1 letters, which Danish text is made of): those are spread from one
// byte to two. The code page's own characters, 0x80-0x9F, go by its table.

// The bits of the bytes 0x80-0x9F of a block: as signed bytes, those below
// 0xA0.
inline unsigned CodePageOwnBytes(__m128i Bytes) {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmplt_epi8(Bytes, _mm_set1_epi8(static_cast<char>(0xA0)))));
}

// Sixteen bytes, and the first eight, spread to characters.
inline void SpreadSixteen(__m128i Bytes, char16_t* Out) {
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Out), _mm_unpacklo_epi8(Bytes, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + 8), _mm_unpackhi_epi8(Bytes, zero));
}
inline void SpreadEight(__m128i Bytes, char16_t* Out) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Out), _mm_unpacklo_epi8(Bytes, _mm_setzero_si128()));
}

// The bytes of a block whose bits are set in Own by the table.
inline void WidenOwnByTable(const char* Text, unsigned Own, char16_t* Out) {
  for (; Own != 0; Own &= Own - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(Own));
    Out[i] = rtl::AnsiToUnicode(Text[i]);
  }
}
#endif

}  // namespace

void WidenEngineText(const char* Text, std::size_t Length, char16_t* Out) {
#if defined(__SSE2__)
  // Sixteen characters at a time; a block holding any of the code page's
  // own characters goes by its table.
  std::size_t i = 0;
  for (; i + 16 <= Length; i += 16) {
    const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text + i));
    if (CodePageOwnBytes(sixteen) != 0)
      WidenByTable(Text + i, 16, Out + i);
    else
      SpreadSixteen(sixteen, Out + i);
  }
  if (i == Length) return;
  if (Length < 8) {
    WidenByTable(Text + i, Length - i, Out + i);
    return;
  }
  // The rest in eights, the last eight ending at the text's end (it may
  // overlap characters already written, which it writes again alike).
  for (;;) {
    const std::size_t at = std::min(i, Length - 8);
    const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Text + at));
    if ((CodePageOwnBytes(eight) & 0xFF) != 0)
      WidenByTable(Text + at, 8, Out + at);
    else
      SpreadEight(eight, Out + at);
    i = at + 8;
    if (i == Length) return;
  }
#else
  WidenByTable(Text, Length, Out);
#endif
}

std::size_t WidenFieldText(const char* Text, std::size_t Size, char16_t* Out) {
#if defined(__SSE2__)
  // Blocks of sixteen bytes (eight when the Size is smaller), the last one
  // ending at the Size: it may overlap bytes already looked at, which hold
  // no 0 and are written again alike. Each block is spread whole, its own
  // characters of the code page put right by the table, and the text ends
  // at the block's first 0.
  const __m128i zero = _mm_setzero_si128();
  if (Size >= 16) {
    for (std::size_t i = 0;;) {
      const std::size_t at = std::min(i, Size - 16);
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text + at));
      SpreadSixteen(block, Out + at);
      if (const unsigned own = CodePageOwnBytes(block); own != 0)
        WidenOwnByTable(Text + at, own, Out + at);
      const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, zero)));
      if (zeros != 0) return at + static_cast<std::size_t>(std::countr_zero(zeros));
      i = at + 16;
      if (i == Size) return Size;
    }
  }
  if (Size >= 8) {
    for (std::size_t i = 0;;) {
      const std::size_t at = std::min(i, Size - 8);
      const __m128i block = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Text + at));
      SpreadEight(block, Out + at);
      if (const unsigned own = CodePageOwnBytes(block) & 0xFF; own != 0)
        WidenOwnByTable(Text + at, own, Out + at);
      const auto zeros =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, zero))) & 0xFF;
      if (zeros != 0) return at + static_cast<std::size_t>(std::countr_zero(zeros));
      i = at + 8;
      if (i == Size) return Size;
    }
  }
#endif
  std::size_t i = 0;
  for (; i < Size && Text[i] != '\0'; ++i)
    Out[i] = rtl::AnsiToUnicode(Text[i]);
  return i;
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

namespace {

// NarrowTerminatedEngineText one character at a time (apart from the
// blocks' loop, which it would slow).
[[gnu::noinline]] bool NarrowEachChar(const char16_t* Text, std::size_t Size, char* Out,
                                      std::size_t& Length) {
  std::size_t i = 0;
  for (; i < Size && Text[i] != u'\0'; ++i) {
    const char16_t unit = Text[i];
    if (unit < 0x80)
      Out[i] = static_cast<char>(unit);
    else if ((unit >= 0xD800 && unit <= 0xDFFF) || !rtl::UnicodeToAnsi(unit, Out[i]))
      return false;
  }
  Length = i;
  return true;
}

}  // namespace

bool NarrowTerminatedEngineText(const char16_t* Text, std::size_t Size, char* Out,
                                std::size_t& Length) {
#if defined(__SSE2__)
  // Blocks of eight characters while they lie within the Size, the last one
  // ending at the Size (it may overlap characters already looked at, which
  // hold no 0): the 0 is looked for and a block of ASCII narrowed whole in
  // the same step. A text with any other character goes character by
  // character from its start.
  if (Size >= 8) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    for (std::size_t i = 0;;) {
      const std::size_t at = i + 8 <= Size ? i : Size - 8;
      const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text + at));
      // Two bits a character, from i on (those before were looked at).
      const unsigned zeros =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(chars, zero))) >> (2 * (i - at));
      const std::size_t end =
          zeros != 0 ? i + static_cast<std::size_t>(std::countr_zero(zeros)) / 2 : at + 8;
      const unsigned text = (1u << (2 * (end - at))) - 1;
      const unsigned ascii = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(chars, high), zero)));
      if ((~ascii & text) != 0) return NarrowEachChar(Text, Size, Out, Length);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + at), _mm_packus_epi16(chars, chars));
      if (zeros != 0 || end == Size) {
        Length = end;
        return true;
      }
      i = end;
    }
  }
#endif
  return NarrowEachChar(Text, Size, Out, Length);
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
