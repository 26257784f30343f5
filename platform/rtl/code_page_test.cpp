#include "platform/rtl/code_page.h"

#include <gtest/gtest.h>

namespace rtl {
namespace {

// Every byte has a code point and comes back unchanged, through UTF-16 and
// through UTF-8.
TEST(CodePage, EveryByteRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    char back = 0;
    ASSERT_TRUE(UnicodeToAnsi(AnsiToUnicode(c), back)) << b;
    EXPECT_EQ(back, c) << b;
    std::string utf8;
    AppendUtf8(utf8, AnsiToUnicode(c));
    std::size_t pos = 0;
    char32_t decoded = 0;
    ASSERT_TRUE(NextUtf8(utf8, pos, decoded)) << b;
    EXPECT_EQ(pos, utf8.size());
    EXPECT_EQ(decoded, AnsiToUnicode(c));
  }
}

TEST(CodePage, TypographicCharactersAndSubstitutes) {
  EXPECT_EQ(AnsiToUnicode('\x80'), u'\u20AC');  // euro sign
  EXPECT_EQ(AnsiToUnicode('\x8A'), u'\u0160');  // S with caron
  EXPECT_EQ(AnsiToUnicode('\xE6'), u'\u00E6');  // ae
  EXPECT_EQ(UnicodeToAnsiString(u"\u00C6bl\u20AC \u0101\U0001F600"),
            "\xC6"
            "bl\x80 ??");
  EXPECT_EQ(UnicodeToAnsiString(u"\xD800x"), "?x");  // unpaired surrogate
}

// Code points beyond the first 65536 take a surrogate pair.
TEST(CodePage, Utf16UnitsOfCodePoints) {
  const struct {
    char32_t CodePoint;
    std::u16string Units;
  } cases[] = {
      {U'A', {0x0041}},
      {U'\uFFFD', {0xFFFD}},
      {U'\U00010000', {0xD800, 0xDC00}},
      {U'\U0001F600', {0xD83D, 0xDE00}},
      {U'\U0010FFFF', {0xDBFF, 0xDFFF}},
  };
  for (const auto& c : cases) {
    std::u16string out = u"x";
    AppendUtf16(out, c.CodePoint);
    EXPECT_EQ(out, u"x" + c.Units) << static_cast<std::uint32_t>(c.CodePoint);
  }
}

TEST(CodePage, MalformedUtf8IsRefused) {
  const struct {
    std::string_view Text;
    std::size_t PosAfter;
  } cases[] = {
      {"\xC0\x80", 1},          // overlong
      {"\xED\xA0\x80", 1},      // surrogate
      {"\xF4\x90\x80\x80", 1},  // beyond U+10FFFF
      {"\xE2\x82", 1},          // cut short
      {"\x80", 1},              // a lone continuation byte
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    char32_t decoded;
    EXPECT_FALSE(NextUtf8(c.Text, pos, decoded));
    EXPECT_EQ(pos, c.PosAfter);
  }
  std::string four;
  AppendUtf8(four, U'\U0001F600');
  std::size_t pos = 0;
  char32_t decoded;
  ASSERT_TRUE(NextUtf8(four, pos, decoded));
  EXPECT_EQ(decoded, U'\U0001F600');
}

}  // namespace
}  // namespace rtl
