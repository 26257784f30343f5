#include "engine/base/short_string.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace morvat {
namespace {

using TName = TShortString<8>;

TEST(ShortString, AssignKeepsTheFirstCharactersAndZerosTheRest) {
  TName name("Kundenummer");
  EXPECT_EQ(name.View(), "Kundenum");
  name.Assign("Nr");
  std::array<std::uint8_t, TName::Width> bytes{};
  bytes.fill(0xEE);
  name.Store(bytes);
  EXPECT_EQ(bytes, (std::array<std::uint8_t, TName::Width>{2, 'N', 'r', 0, 0, 0, 0, 0, 0}));
}

// Names are trimmed and cut in place: the text assigned is a view of the
// string's own characters.
TEST(ShortString, AssignFromItsOwnCharacters) {
  TName name("  Navn  ");
  name.Assign(name.View().substr(2, 4));
  EXPECT_EQ(name.View(), "Navn");
  name.Assign(name.View());
  EXPECT_EQ(name.View(), "Navn");

  // A stored length byte that promises more than the width: assigning the
  // text it holds gives it a valid length.
  std::array<std::uint8_t, TName::Width> bytes = {200, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
  name.Load(bytes);
  ASSERT_TRUE(name.Overlong());
  name.Assign(name.View());
  EXPECT_FALSE(name.Overlong());
  EXPECT_EQ(name.View(), "ABCDEFGH");
}

}  // namespace
}  // namespace morvat
