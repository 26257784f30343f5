#include "engine/base/like_match.h"

#include <cstring>

#include "engine/base/locale_compare.h"

namespace morvat {

namespace {

enum class TTokenKind { AnyRun, AnyOne, Literal, Never };

struct TToken {
  TTokenKind Kind;
  char Char;         // the character of a literal
  std::size_t Next;  // pattern position after the token
};

// Matches the text against a pattern read token by token. A mismatch returns
// to the last any-run wildcard seen and lets it take one more character; only
// the last one needs to be remembered, since each piece between two any-runs
// is matched at its earliest place. A rest of the pattern made only of any-run
// wildcards matches whatever text is left, also none.
template <class TNextToken, class TSameChar>
bool MatchTokens(std::string_view text, std::size_t patternLength, TNextToken nextToken,
                 TSameChar sameChar) {
  constexpr std::size_t NoPosition = static_cast<std::size_t>(-1);
  std::size_t t = 0;
  std::size_t p = 0;
  std::size_t runPattern = NoPosition;  // pattern position after the last any-run
  std::size_t runText = 0;              // text position where that any-run started
  for (;;) {
    if (p < patternLength) {
      const TToken token = nextToken(p);
      if (token.Kind == TTokenKind::AnyRun) {
        runPattern = token.Next;
        runText = t;
        p = token.Next;
        continue;
      }
      // Neither a trailing escape nor a character-consuming token can be
      // matched once the text is used up, whatever an any-run took.
      if (token.Kind == TTokenKind::Never || t == text.size()) return false;
      if (token.Kind == TTokenKind::AnyOne || sameChar(text[t], token.Char)) {
        ++t;
        p = token.Next;
        continue;
      }
    } else if (t == text.size()) {
      return true;
    }
    if (runPattern == NoPosition || runText >= text.size()) return false;
    t = ++runText;
    p = runPattern;
  }
}

}  // namespace

bool MatchLikePattern(std::uint32_t LocaleID, const char* Text, const char* Pattern, char Escape) {
  std::string_view text = Text != nullptr ? std::string_view(Text) : std::string_view();
  std::string_view pattern = Pattern != nullptr ? std::string_view(Pattern) : std::string_view();
  auto nextToken = [pattern, Escape](std::size_t p) -> TToken {
    const char c = pattern[p];
    if (Escape != '\0' && c == Escape) {
      if (p + 1 >= pattern.size()) return {TTokenKind::Never, '\0', p + 1};
      return {TTokenKind::Literal, pattern[p + 1], p + 2};
    }
    if (c == '%') return {TTokenKind::AnyRun, '\0', p + 1};
    if (c == '_') return {TTokenKind::AnyOne, '\0', p + 1};
    return {TTokenKind::Literal, c, p + 1};
  };
  auto sameChar = [LocaleID](char textChar, char patternChar) {
    return textChar == patternChar ||
           (LocaleID != 0 && CompareCharLocale(LocaleID, textChar, patternChar) == 0);
  };
  return MatchTokens(text, pattern.size(), nextToken, sameChar);
}

bool WildcardMatch(std::string_view Text, std::string_view Pattern, bool SQLStyle,
                   bool CaseSensitive, std::string_view Escape) {
  const char anyRun = SQLStyle ? '%' : '*';
  const bool hasEscape = Escape.size() == 1;
  const char escape = hasEscape ? Escape[0] : '\0';
  auto nextToken = [Pattern, anyRun, SQLStyle, hasEscape, escape](std::size_t p) -> TToken {
    const char c = Pattern[p];
    if (hasEscape && c == escape && p + 1 < Pattern.size())
      return {TTokenKind::Literal, Pattern[p + 1], p + 2};
    if (c == anyRun) return {TTokenKind::AnyRun, '\0', p + 1};
    if (SQLStyle && c == '_') return {TTokenKind::AnyOne, '\0', p + 1};
    return {TTokenKind::Literal, c, p + 1};
  };
  auto sameChar = [CaseSensitive](char textChar, char patternChar) {
    return textChar == patternChar ||
           CompareTextUserLocale(std::string_view(&textChar, 1), std::string_view(&patternChar, 1),
                                 !CaseSensitive) == 0;
  };
  return MatchTokens(Text, Pattern.size(), nextToken, sameChar);
}

}  // namespace morvat
