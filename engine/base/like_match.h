#pragma once

#include <cstdint>
#include <string_view>

namespace morvat {

// True when the zero-terminated text matches the SQL LIKE pattern: "%" is any
// run of characters (also none), "_" exactly one character, and Escape (0 for
// none) makes the pattern character after it literal; an escape at the very
// end of the pattern never matches. Characters are compared with
// CompareCharLocale under the locale: byte for byte for locale 0, by the
// locale's linguistic rules (marks ignored, case significant) otherwise.
// Null pointers count as empty texts. Time is at most proportional to the
// text's length times the pattern's.
bool MatchLikePattern(std::uint32_t LocaleID, const char* Text, const char* Pattern, char Escape);

// True when the text matches the pattern. Without SQLStyle "*" is any run of
// characters and there is no one-character wildcard ("?" is ordinary); with
// SQLStyle "%" is any run and "_" one character. Escape, when it is exactly
// one character, makes the pattern character after it literal; an escape at
// the end of the pattern is an ordinary character. Characters are compared
// under the user's default locale, with or without case. Time is at most
// proportional to the text's length times the pattern's.
bool WildcardMatch(std::string_view Text, std::string_view Pattern, bool SQLStyle,
                   bool CaseSensitive, std::string_view Escape);

}  // namespace morvat
