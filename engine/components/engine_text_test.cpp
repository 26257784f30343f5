// The engine's text widened where it lies in a record: up to its 0, never
// past the field's bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "engine/components/engine_text.h"
#include "platform/rtl/code_page.h"

namespace morvat {
namespace {

// Each byte by the code page's table, one at a time: what the widening in
// blocks must give.
std::u16string ByTable(const char* Bytes, std::size_t Length) {
  std::u16string text;
  for (std::size_t i = 0; i < Length; ++i)
    text.push_back(rtl::AnsiToUnicode(Bytes[i]));
  return text;
}

// Bytes at Start of a block that ends where they do, so that a read past
// them is caught; Start moves them off the block's alignment.
class TPlacedBytes {
 public:
  TPlacedBytes(const std::string& Bytes, std::size_t Start)
      : FBlock(std::make_unique<char[]>(Start + Bytes.size())), FStart(Start) {
    std::memcpy(FBlock.get() + Start, Bytes.data(), Bytes.size());
  }
  const char* Data() const { return FBlock.get() + FStart; }

 private:
  std::unique_ptr<char[]> FBlock;
  std::size_t FStart;
};

// Every length from 0 to 100 (around the blocks of four, eight and sixteen
// bytes taken at a time), at every start within sixteen bytes, of bytes
// running through all 256 values from a first byte that differs with the
// length and the start, so that each value comes at each place of a block,
// the code page's own characters (0x80-0x9F) among them: the string and the
// widening into a block of exactly Length characters (nothing is written
// past it) each give every byte's character by the table.
TEST(EngineText, TextWidensEachByteAsTheTableDoes) {
  for (std::size_t length = 0; length <= 100; ++length) {
    for (std::size_t start = 0; start < 16; ++start) {
      std::string bytes;
      for (std::size_t i = 0; i < length; ++i)
        bytes.push_back(static_cast<char>((length * 37 + start * 11 + i) % 256));
      const TPlacedBytes placed(bytes, start);
      const std::u16string expected = ByTable(placed.Data(), length);
      ASSERT_EQ(FrameworkText(std::string_view(placed.Data(), length)), expected)
          << "length " << length << ", start " << start;
      const auto out = std::make_unique<char16_t[]>(length);
      WidenEngineText(placed.Data(), length, out.get());
      ASSERT_EQ(std::u16string(out.get(), length), expected)
          << "length " << length << ", start " << start;
    }
  }
  // The code page's own characters, and Danish letters, as they stand.
  EXPECT_EQ(FrameworkText("Bem\xE6rkning \x80 \x9F \xA0\xFF og s\xE5 videre"),
            u"Bem\u00E6rkning \u20AC \u0178 \u00A0\u00FF og s\u00E5 videre");
  EXPECT_EQ(FrameworkText("\xE6\xF8\xE5\xC6\xD8\xC5\x80"),
            u"\u00E6\u00F8\u00E5\u00C6\u00D8\u00C5\u20AC");
  EXPECT_EQ(FrameworkText("\x81\x8D\x8F\x90\x9D\x8A\x9A"),
            u"\u0081\u008D\u008F\u0090\u009D\u0160\u0161");
}

// The text before its first 0, at most Size bytes: every size from 0 to 100
// and every length up to it, at starts on and off the alignment, the text
// running through the bytes 1-255 and followed by its 0 and by bytes that
// are not part of it (of the code page's own among them). Also bytes at the
// edges of the code page's own characters, and its unassigned ones, at each
// place of a text of each length up to 40 (before its 0 and a byte of the
// code page's own). The widenings into a block of exactly Size characters
// end at the 0 or fill the size, give each byte's character by the table,
// and write nothing after the text (the fields' widening nothing past the
// Size); no byte past the Size is read.
TEST(EngineText, TerminatedTextWidensUpToItsZeroOrItsSize) {
  const auto widens = [](const std::string& Bytes, std::size_t Start,
                         std::size_t Length) -> testing::AssertionResult {
    const std::size_t size = Bytes.size();
    const TPlacedBytes placed(Bytes, Start);
    const std::u16string expected = ByTable(placed.Data(), Length);
    const auto out = std::make_unique<char16_t[]>(size);
    std::fill_n(out.get(), size, u'#');
    if (WidenTerminatedEngineText(placed.Data(), size, out.get()) != Length)
      return testing::AssertionFailure() << "the length differs";
    if (std::u16string(out.get(), size) != expected + std::u16string(size - Length, u'#'))
      return testing::AssertionFailure() << "the characters written differ";
    // The fields' widening may write past the text, within the Size.
    if (WidenFieldText(placed.Data(), size, out.get()) != Length)
      return testing::AssertionFailure() << "the field's length differs";
    if (std::u16string(out.get(), Length) != expected)
      return testing::AssertionFailure() << "the field's characters differ";
    return testing::AssertionSuccess();
  };
  for (std::size_t size = 0; size <= 100; ++size) {
    for (std::size_t length = 0; length <= size; ++length) {
      for (const std::size_t start : {0u, 1u, 7u, 13u}) {
        std::string bytes;
        for (std::size_t i = 0; i < size; ++i)
          bytes.push_back(static_cast<char>(1 + (size * 29 + start + i) % 255));
        if (length < size) bytes[length] = '\0';
        ASSERT_TRUE(widens(bytes, start, length))
            << "size " << size << ", length " << length << ", start " << start;
      }
    }
  }
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t place = 0; place < length; ++place) {
      for (const int value : {0x01, 0x7F, 0x80, 0x81, 0x8D, 0x8F, 0x90, 0x9D, 0x9F, 0xA0, 0xFF}) {
        std::string bytes(length, 'a');
        bytes[place] = static_cast<char>(value);
        bytes += std::string("\0\x80", 2);
        ASSERT_TRUE(widens(bytes, 0, length))
            << "length " << length << ", byte " << value << " at " << place;
      }
    }
  }
}

// The UTF-16 text up to its 0 or its size, narrowed into bytes: every
// length for sizes around the blocks of eight characters, with ASCII,
// Latin-1 letters and a character of the code page's own (the euro sign)
// at each place; a character the code page lacks, or either half of a
// surrogate pair, anywhere in the text refuses it, and anywhere after its 0
// does not matter. The characters lie in a block of exactly Size
// characters and the bytes go to a block of exactly Size bytes, so that a
// read or write past them is caught.
TEST(EngineText, TerminatedTextNarrowsUpToItsZeroOrItsSize) {
  const std::u16string pattern = u"Ab\u00E6cdefg\u20AChijklmn\u00F8opqrstuvwxyz";
  const std::string narrowed =
      "Ab\xE6"
      "cdefg\x80hijklmn\xF8opqrstuvwxyz";
  const auto narrow = [](const std::u16string& Chars, std::size_t Size, std::string& Out) {
    const auto text = std::make_unique<char16_t[]>(Size);
    std::memcpy(text.get(), Chars.data(), std::min(Size, Chars.size()) * sizeof(char16_t));
    const auto bytes = std::make_unique<char[]>(Size);
    std::size_t length = 0;
    if (!NarrowTerminatedEngineText(text.get(), Size, bytes.get(), length)) return false;
    Out.assign(bytes.get(), length);
    return true;
  };
  for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 20u, 24u}) {
    for (std::size_t length = 0; length <= size; ++length) {
      SCOPED_TRACE("size " + std::to_string(size) + ", length " + std::to_string(length));
      std::u16string chars = pattern.substr(0, length);
      if (length < size) {
        chars.push_back(u'\0');
        // After the 0: characters the code page lacks.
        chars.resize(size, u'\u0100');
      }
      std::string out;
      ASSERT_TRUE(narrow(chars, size, out));
      EXPECT_EQ(out, narrowed.substr(0, length));
      for (std::size_t place = 0; place < length; ++place) {
        for (const char16_t lacking :
             {char16_t{0x100}, char16_t{0xD800}, char16_t{0xDC00}, char16_t{0xFFFF}}) {
          std::u16string bad = chars;
          bad[place] = lacking;
          EXPECT_FALSE(narrow(bad, size, out)) << "at " << place;
        }
      }
    }
  }
}

}  // namespace
}  // namespace morvat
