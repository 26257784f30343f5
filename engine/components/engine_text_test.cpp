// The engine's text widened where it lies in a record: up to its 0, never
// past the field's bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/components/engine_text.h"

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

}  // namespace
}  // namespace morvat
