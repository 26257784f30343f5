#include "engine/base/like_match.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "engine/base/locale_compare.h"

namespace morvat::like_match_test {
namespace {

constexpr std::uint32_t EnglishUS = 1033;
constexpr std::uint32_t Danish = 1030;

struct TLikeCase {
  std::uint32_t Locale;
  const char* Text;
  const char* Pattern;
  char Escape;
  bool Expected;
};

TEST(MatchLikePattern, Table) {
  const TLikeCase cases[] = {
      {0, "abd", "ab%d", 0, true},
      {0, "abcd", "ab%d", 0, true},
      {0, "abxxd", "ab%d", 0, true},
      {0, "abc", "ab%d", 0, false},
      {0, "abdx", "ab%d", 0, false},
      {0, "abc", "a_c", 0, true},
      {0, "ac", "a_c", 0, false},
      {0, "abbc", "a_c", 0, false},
      {0, "", "%", 0, true},
      {0, "anything", "%", 0, true},
      {0, "", "", 0, true},
      {0, "a", "", 0, false},
      {0, "", "_", 0, false},
      // A rest of any-runs matches, also no text.
      {0, "a", "a%%", 0, true},
      {0, "", "%%", 0, true},
      {0, "abc", "%%c%%", 0, true},
      // Backtracking.
      {0, "aab", "%ab", 0, true},
      {0, "xaybzc", "%a%b%c", 0, true},
      {0, "abab", "a%b%c", 0, false},
      {0, "mississippi", "%iss%ppi", 0, true},
      {0, "mississippi", "m%iss%iss%iss%", 0, false},
      // Escapes.
      {0, "10%", "10\\%", '\\', true},
      {0, "100", "10\\%", '\\', false},
      {0, "10%x", "10\\%", '\\', false},
      {0, "a_c", "a\\_c", '\\', true},
      {0, "abc", "a\\_c", '\\', false},
      {0, "a\\b", "a\\\\b", '\\', true},
      {0, "10\\", "10\\%", 0, true},  // without an escape "\" is ordinary, "%" a run
      {0, "10\\x", "10\\%", 0, true},
      {0, "a!%b", "a!!!%b", '!', true},
      // An escape at the end of the pattern never matches.
      {0, "ab\\", "ab\\", '\\', false},
      {0, "ab", "ab\\", '\\', false},
      {0, "x\\", "%\\", '\\', false},
      {0, "", "\\", '\\', false},
      // Characters: bytes for locale 0, the locale's rules otherwise; case counts.
      {0, "ABC", "abc", 0, false},
      {EnglishUS, "ABC", "abc", 0, false},
      {0, "caf\xe9", "cafe", 0, false},
      {EnglishUS, "caf\xe9", "cafe", 0, true},
      {EnglishUS, "cafe", "caf\xe9", 0, true},
      {EnglishUS, "caf\xc9", "%e", 0, false},
      {EnglishUS, "caf\xe9s", "%e_", 0, true},
      {0,
       "\xe6"
       "ble",
       "\xe6%", 0, true},
      {Danish,
       "\xc6"
       "ble",
       "\xc6_le", 0, true},
  };
  for (const TLikeCase& c : cases)
    EXPECT_EQ(MatchLikePattern(c.Locale, c.Text, c.Pattern, c.Escape), c.Expected)
        << c.Locale << " '" << c.Text << "' LIKE '" << c.Pattern << "' escape " << c.Escape;
  EXPECT_TRUE(MatchLikePattern(0, nullptr, "%", 0));
  EXPECT_TRUE(MatchLikePattern(0, nullptr, nullptr, 0));
}

// Runs the wildcard tests under ICU's root collation whatever the machine's
// locale variables say.
class WildcardMatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv("LC_ALL")) FSaved = value;
    setenv("LC_ALL", "C", 1);
    ResetUserLocale();
  }
  void TearDown() override {
    if (FSaved)
      setenv("LC_ALL", FSaved->c_str(), 1);
    else
      unsetenv("LC_ALL");
    ResetUserLocale();
  }

 private:
  std::optional<std::string> FSaved;
};

struct TWildcardCase {
  const char* Text;
  const char* Pattern;
  bool SQLStyle;
  bool CaseSensitive;
  const char* Escape;
  bool Expected;
};

TEST_F(WildcardMatchTest, Table) {
  const TWildcardCase cases[] = {
      {"ADMIN", "adm*", false, false, "", true},
      {"ADMIN", "adm?", false, false, "", false},  // "?" is an ordinary character
      {"ADM?", "adm?", false, false, "", true},
      {"ADMIN", "adm*", false, true, "", false},
      {"ADMIN", "ADM*", false, true, "", true},
      {"\xc9t\xe9", "\xe9T\xc9", false, false, "", true},  // case ignored
      {"ete", "\xe9t\xe9", false, false, "", false},       // marks count
      {"192.168.1.7", "192.168.*", false, false, "", true},
      {"192.168.1.7", "*.7", false, false, "", true},
      {"ab", "a%", false, false, "", false},  // "%" and "_" are ordinary without SQL style
      {"a%", "a%", false, false, "", true},
      {"a_", "a_", false, false, "", true},
      {"ab", "a_", false, false, "", false},
      // SQL style.
      {"ADMIN", "adm%", true, false, "", true},
      {"ADMIN", "adm_n", true, false, "", true},
      {"ab", "a*", true, false, "", false},
      {"a*", "a*", true, false, "", true},
      // Escapes: one character; at the end of the pattern an ordinary one.
      {"a*", "a\\*", false, false, "\\", true},
      {"ab", "a\\*", false, false, "\\", false},
      {"a\\", "a\\", false, false, "\\", true},
      {"a", "a\\", false, false, "\\", false},
      {"a_b", "a!_b", true, false, "!", true},
      {"axb", "a!_b", true, false, "!", false},
      {"a\\x", "a\\*", false, false, "\\\\", true},  // a longer escape is none
      // A rest of any-runs matches, also no text.
      {"", "*", false, false, "", true},
      {"", "**", false, false, "", true},
      {"a", "a**", false, false, "", true},
      {"", "%%", true, false, "", true},
      {"", "", false, false, "", true},
      {"", "a", false, false, "", false},
      {"a", "", false, false, "", false},
      {"xaybzc", "*a*b*c", false, true, "", true},
      {"abab", "a*b*c", false, true, "", false},
  };
  for (const TWildcardCase& c : cases)
    EXPECT_EQ(WildcardMatch(c.Text, c.Pattern, c.SQLStyle, c.CaseSensitive, c.Escape), c.Expected)
        << "'" << c.Text << "' ~ '" << c.Pattern << "' sql=" << c.SQLStyle
        << " case=" << c.CaseSensitive << " escape '" << c.Escape << "'";
}

// Patterns with many any-runs against a long text that almost matches: a
// matcher that retries every split of the text would never finish.
TEST_F(WildcardMatchTest, ManyAnyRunsStayLinear) {
  const std::string text(20000, 'a');
  std::string globPattern;
  std::string likePattern;
  for (int i = 0; i < 60; ++i) {
    globPattern += "*a";
    likePattern += "%a";
  }
  globPattern += "*b";
  likePattern += "%b";
  EXPECT_FALSE(WildcardMatch(text, globPattern, false, true, ""));
  EXPECT_FALSE(WildcardMatch(text, likePattern, true, false, ""));
  EXPECT_FALSE(MatchLikePattern(0, text.c_str(), likePattern.c_str(), 0));
  EXPECT_FALSE(MatchLikePattern(EnglishUS, text.c_str(), likePattern.c_str(), 0));
  EXPECT_TRUE(WildcardMatch(text + "b", globPattern, false, true, ""));
  EXPECT_TRUE(MatchLikePattern(EnglishUS, (text + "b").c_str(), likePattern.c_str(), 0));
}

}  // namespace
}  // namespace morvat::like_match_test
