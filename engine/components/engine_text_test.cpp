// The engine's text widened where it lies in a record: up to its 0, never
// past the field's bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "engine/components/engine_text.h"
#include "platform/rtl/code_page.h"

namespace morvat {
namespace {

// Every length from 0 to the whole size, for sizes around the eight bytes
// taken at a time, with a character of the code page's upper half before,
// inside and after a block of eight: the text ends at its 0, or fills the
// size when there is none, and each byte becomes its character. The bytes
// lie in a block of exactly Size bytes, so that a read past them is caught.
TEST(EngineText, TerminatedTextWidensUpToItsZeroOrItsSize) {
  const std::string pattern =
      "Ab\xE6"
      "cdefg\x80hijklmn\xF8opq";
  const std::u16string widened = u"Ab\u00E6cdefg\u20AChijklmn\u00F8opq";
  for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 16u, 17u, 20u}) {
    for (std::size_t length = 0; length <= size; ++length) {
      SCOPED_TRACE("size " + std::to_string(size) + ", length " + std::to_string(length));
      const auto bytes = std::make_unique<char[]>(size);
      std::memcpy(bytes.get(), pattern.data(), length);
      if (length < size) {
        bytes[length] = '\0';
        // Bytes after the 0 are not part of the text.
        for (std::size_t i = length + 1; i < size; ++i)
          bytes[i] = 'x';
      }
      std::u16string out(size + 1, u'#');
      const std::size_t got = WidenTerminatedEngineText(bytes.get(), size, out.data());
      EXPECT_EQ(got, length);
      EXPECT_EQ(out.substr(0, got), widened.substr(0, length));
      EXPECT_EQ(out.substr(got), std::u16string(size + 1 - got, u'#'));
    }
  }
}

// The text read where it lies in a record: for every size up to 40 (around
// the blocks of eight and sixteen bytes) and every length, with a byte at
// each edge of the code page's own characters at each place of the text and
// after its 0, the fields' widening agrees with the one that writes nothing
// past the text. The bytes and the output lie in blocks of exactly Size, so
// that a read or write past them is caught.
TEST(EngineText, FieldTextWidensAsTheTerminatedText) {
  const auto compare = [](const std::string& Bytes) {
    const std::size_t size = Bytes.size();
    const auto bytes = std::make_unique<char[]>(size);
    std::memcpy(bytes.get(), Bytes.data(), size);
    const auto out = std::make_unique<char16_t[]>(size);
    const std::size_t length = WidenFieldText(bytes.get(), size, out.get());
    std::u16string expected(size + 1, u'#');
    expected.resize(WidenTerminatedEngineText(bytes.get(), size, expected.data()));
    ASSERT_EQ(std::u16string(out.get(), length), expected);
  };
  for (std::size_t size = 0; size <= 40; ++size) {
    for (std::size_t length = 0; length <= size; ++length) {
      std::string bytes;
      for (std::size_t i = 0; i < size; ++i)
        bytes.push_back(i < length ? static_cast<char>('A' + i % 26) : 'x');
      if (length < size) bytes[length] = '\0';
      SCOPED_TRACE("size " + std::to_string(size) + ", length " + std::to_string(length));
      compare(bytes);
      for (std::size_t place = 0; place < size; ++place) {
        if (place == length) continue;
        for (const int edge : {0x7F, 0x80, 0x9F, 0xA0, 0xFF}) {
          std::string changed = bytes;
          changed[place] = static_cast<char>(edge);
          SCOPED_TRACE("byte " + std::to_string(edge) + " at " + std::to_string(place));
          compare(changed);
        }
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

// Every length up to 40, around the sixteen and eight characters taken at a
// time, with a byte at each edge of the code page's own characters
// (0x80-0x9F, between ASCII and the Latin-1 letters) at each place, and
// every byte after prefixes that put it in each place of a block: each byte
// becomes its character, and nothing is read or written past the Length
// (the bytes and the output lie in blocks of exactly that size).
TEST(EngineText, TextWidensEachByteToItsCharacter) {
  const auto widened = [](const std::string& Bytes) {
    const auto bytes = std::make_unique<char[]>(Bytes.size());
    std::memcpy(bytes.get(), Bytes.data(), Bytes.size());
    const auto out = std::make_unique<char16_t[]>(Bytes.size());
    WidenEngineText(bytes.get(), Bytes.size(), out.get());
    return std::u16string(out.get(), Bytes.size());
  };
  const auto byTable = [](const std::string& Bytes) {
    std::u16string text;
    for (const char c : Bytes)
      text.push_back(rtl::AnsiToUnicode(c));
    return text;
  };
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string plain;
    for (std::size_t i = 0; i < length; ++i)
      plain.push_back(static_cast<char>('A' + i % 26));
    ASSERT_EQ(widened(plain), byTable(plain)) << "length " << length;
    for (std::size_t place = 0; place < length; ++place) {
      for (const int edge : {0x7F, 0x80, 0x9F, 0xA0, 0xFF}) {
        std::string bytes = plain;
        bytes[place] = static_cast<char>(edge);
        ASSERT_EQ(widened(bytes), byTable(bytes))
            << "length " << length << ", byte " << edge << " at " << place;
      }
    }
  }
  std::string every;
  for (int c = 0; c < 256; ++c)
    every.push_back(static_cast<char>(c));
  for (std::size_t prefix = 0; prefix < 16; ++prefix) {
    const std::string bytes = std::string(prefix, 'x') + every;
    ASSERT_EQ(widened(bytes), byTable(bytes)) << "prefix " << prefix;
  }
  // The code page's own characters, and Latin-1 letters, as they stand.
  EXPECT_EQ(FrameworkText("Bem\xE6rkning \x80 \x9F \xA0\xFF og s\xE5 videre"),
            u"Bem\u00E6rkning \u20AC \u0178 \u00A0\u00FF og s\u00E5 videre");
}

}  // namespace
}  // namespace morvat
