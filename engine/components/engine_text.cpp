#include "engine/components/engine_text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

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

namespace {

// The engine's text is widened in blocks of bytes where the build allows:
// bytes outside 0x80-0x9F are the code points of their value (ASCII and the
// Latin-1 letters, which Danish text is made of) and are spread from one
// byte to two; the code page's own characters, 0x80-0x9F, are put right by
// its table. The blocks go from the start of the bytes, the last one ending
// at their end: it may overlap the one before, whose characters it writes
// again alike, and whose bytes hold no 0. Texts shorter than the smallest
// block, or a build without the blocks, go one byte at a time.

#if defined(__SSE2__)
// A block of Size bytes (16, 8 or 4), read where it lies, in the low bytes.
template <std::size_t Size>
inline __m128i LoadBlock(const char* Text) {
  if constexpr (Size == 16) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text));
  } else if constexpr (Size == 8) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Text));
  } else {
    static_assert(Size == 4);
    std::int32_t four;
    std::memcpy(&four, Text, sizeof four);
    return _mm_cvtsi32_si128(four);
  }
}

// The bits of a block's bytes.
template <std::size_t Size>
constexpr unsigned BlockBits = (1u << Size) - 1;

// The bits of a block's 0 bytes, and of its bytes 0x80-0x9F (as signed
// bytes, those below 0xA0).
template <std::size_t Size>
inline unsigned ZeroBytes(__m128i Bytes) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Bytes, _mm_setzero_si128()))) &
         BlockBits<Size>;
}
template <std::size_t Size>
inline unsigned CodePageOwnBytes(__m128i Bytes) {
  return static_cast<unsigned>(
             _mm_movemask_epi8(_mm_cmplt_epi8(Bytes, _mm_set1_epi8(static_cast<char>(0xA0))))) &
         BlockBits<Size>;
}

// The bytes of a block whose bits are set in Own, by the table.
inline void WidenOwnByTable(const char* Text, unsigned Own, char16_t* Out) {
  for (; Own != 0; Own &= Own - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(Own));
    Out[i] = rtl::AnsiToUnicode(Text[i]);
  }
}

// A block's bytes widened: spread whole to characters, then those of the
// code page's own put right.
template <std::size_t Size>
inline void WidenBlock(const char* Text, __m128i Bytes, char16_t* Out) {
  const __m128i zero = _mm_setzero_si128();
  if constexpr (Size == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Out), _mm_unpacklo_epi8(Bytes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + 8), _mm_unpackhi_epi8(Bytes, zero));
  } else if constexpr (Size == 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Out), _mm_unpacklo_epi8(Bytes, zero));
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Out), _mm_unpacklo_epi8(Bytes, zero));
  }
  if (const unsigned own = CodePageOwnBytes<Size>(Bytes); own != 0) [[unlikely]]
    WidenOwnByTable(Text, own, Out);
}

// Calls Blocks with the size of the blocks (16, 8 or 4 bytes) for Length
// bytes and returns what it returns, or what OneByOne returns for a length
// too short for any.
template <class TBlocks, class TOneByOne>
inline auto InBlocks(std::size_t Length, TBlocks Blocks, TOneByOne OneByOne) {
  if (Length >= 16) return Blocks(std::integral_constant<std::size_t, 16>());
  if (Length >= 8) return Blocks(std::integral_constant<std::size_t, 8>());
  if (Length >= 4) return Blocks(std::integral_constant<std::size_t, 4>());
  return OneByOne();
}

// The bytes before the first 0 of Size bytes at most (Size at least
// BlockSize), block by block up to the one holding the 0, calling Each(At,
// Bytes) for each block; returns their count.
template <std::size_t BlockSize, class TEach>
inline std::size_t UpToZeroInBlocks(const char* Text, std::size_t Size, TEach Each) {
  for (std::size_t i = 0;;) {
    const std::size_t at = std::min(i, Size - BlockSize);
    const __m128i bytes = LoadBlock<BlockSize>(Text + at);
    Each(at, bytes);
    if (const unsigned zeros = ZeroBytes<BlockSize>(bytes); zeros != 0)
      return at + static_cast<std::size_t>(std::countr_zero(zeros));
    i = at + BlockSize;
    if (i == Size) return Size;
  }
}
#endif

// Length bytes widened into Out; nothing past them is read or written.
inline void Widen(const char* Text, std::size_t Length, char16_t* Out) {
  const auto oneByOne = [&] {
    for (std::size_t i = 0; i < Length; ++i)
      Out[i] = rtl::AnsiToUnicode(Text[i]);
  };
#if defined(__SSE2__)
  const auto inBlocks = [&](auto BlockSize) {
    constexpr std::size_t size = BlockSize;
    for (std::size_t at = 0; at < Length - size; at += size)
      WidenBlock<size>(Text + at, LoadBlock<size>(Text + at), Out + at);
    WidenBlock<size>(Text + Length - size, LoadBlock<size>(Text + Length - size),
                     Out + Length - size);
  };
  InBlocks(Length, inBlocks, oneByOne);
#else
  oneByOne();
#endif
}

// The text before the first 0 of Size bytes at most widened into Out, which
// has room for Size characters: each block up to the one holding the 0 is
// widened whole (bytes after the 0 too). Returns the text's length; nothing
// past the Size is read.
inline std::size_t WidenUpToZero(const char* Text, std::size_t Size, char16_t* Out) {
  const auto oneByOne = [&] {
    std::size_t length = 0;
    for (; length < Size && Text[length] != '\0'; ++length)
      Out[length] = rtl::AnsiToUnicode(Text[length]);
    return length;
  };
#if defined(__SSE2__)
  const auto inBlocks = [&](auto BlockSize) {
    return UpToZeroInBlocks<BlockSize>(Text, Size, [&](std::size_t At, __m128i Bytes) {
      WidenBlock<BlockSize>(Text + At, Bytes, Out + At);
    });
  };
  return InBlocks(Size, inBlocks, oneByOne);
#else
  return oneByOne();
#endif
}

// The bytes before the first 0, at most Size of them; nothing past them is
// read.
inline std::size_t TerminatedLength(const char* Text, std::size_t Size) {
  const auto oneByOne = [&] {
    const void* zero = std::memchr(Text, '\0', Size);
    return zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - Text) : Size;
  };
#if defined(__SSE2__)
  const auto inBlocks = [&](auto BlockSize) {
    return UpToZeroInBlocks<BlockSize>(Text, Size, [](std::size_t, __m128i) {});
  };
  return InBlocks(Size, inBlocks, oneByOne);
#else
  return oneByOne();
#endif
}

}  // namespace

std::u16string FrameworkText(std::string_view Text) {
  // Made at its length and widened where it lies.
  std::u16string text(Text.size(), u'\0');
  Widen(Text.data(), Text.size(), text.data());
  return text;
}

void WidenEngineText(const char* Text, std::size_t Length, char16_t* Out) {
  Widen(Text, Length, Out);
}

std::size_t WidenTerminatedEngineText(const char* Text, std::size_t Size, char16_t* Out) {
  const std::size_t length = TerminatedLength(Text, Size);
  Widen(Text, length, Out);
  return length;
}

std::size_t WidenFieldText(const char* Text, std::size_t Size, char16_t* Out) {
  return WidenUpToZero(Text, Size, Out);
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
