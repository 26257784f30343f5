// The framework's reading of SQL text: the table a statement names and the
// fields of its ORDER BY, for a data provider's questions.

#include "platform/dataset/sql_text.h"

#include <vector>

#include "platform/rtl/unicode_text.h"

namespace dataset {

namespace {

// A word of the text: a name or keyword (quoted and bracketed names without
// their marks, Quoted set), or one other character.
struct TWord {
  // For a literal, Text is just the opening mark, so nothing inside the quotes can match a keyword
  // or a comma later on.
  std::u16string Text;
  bool Quoted = false;
  bool Name = false;
};

// The dot counts as a name character, so "t.a" comes out as one word, and digits do too, so "1" is
// a Name word that GetIndexForOrderBy has to turn down itself. Characters from 128 up are accepted
// without a closer look, which keeps names with letters such as "ø" whole.
bool IsNameChar(char16_t C) {
  return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || (C >= u'0' && C <= u'9') ||
         C == u'_' || C == u'$' || C == u'.' || C >= 128;
}

// Splits the text in one pass. Each branch moves i forward, so the loop ends on malformed text
// too; a comment, literal or quoted name that is never closed runs to the end of the text.
std::vector<TWord> Words(std::u16string_view SQL) {
  std::vector<TWord> words;
  std::size_t i = 0;
  const std::size_t n = SQL.size();
  while (i < n) {
    const char16_t c = SQL[i];
    if (c <= u' ') {
      ++i;
    } else if (c == u'-' && i + 1 < n && SQL[i + 1] == u'-') {
      while (i < n && SQL[i] != u'\r' && SQL[i] != u'\n')
        ++i;
    } else if (c == u'/' && i + 1 < n && SQL[i + 1] == u'*') {
      const std::size_t end = SQL.find(u"*/", i + 2);
      i = end == std::u16string_view::npos ? n : end + 2;
    } else if (c == u'\'') {
      // A literal: a word of its own that is no name.
      std::size_t j = i + 1;
      while (j < n) {
        if (SQL[j] == u'\'') {
          // A doubled quote stands for a quote inside the literal, so 'it''s' is stepped over as
          // one literal instead of ending after "it".
          if (j + 1 < n && SQL[j + 1] == u'\'') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      words.push_back({std::u16string(u"'"), false, false});
      i = j < n ? j + 1 : n;
    } else if (c == u'"' || c == u'[') {
      const char16_t close = c == u'"' ? u'"' : u']';
      const std::size_t end = SQL.find(close, i + 1);
      const std::size_t stop = end == std::u16string_view::npos ? n : end;
      // The flags tell a quoted name from a keyword: "order" in quotes is still a Name, but Is
      // refuses it.
      words.push_back({std::u16string(SQL.substr(i + 1, stop - i - 1)), true, true});
      i = stop < n ? stop + 1 : n;
    } else if (IsNameChar(c)) {
      std::size_t j = i;
      while (j < n && IsNameChar(SQL[j]))
        ++j;
      words.push_back({std::u16string(SQL.substr(i, j - i)), false, true});
      i = j;
    } else {
      words.push_back({std::u16string(1, c), false, false});
      ++i;
    }
  }
  return words;
}

bool Is(const TWord& Word, std::u16string_view Keyword) {
  return !Word.Quoted && Word.Name && rtl::WideSameText(Word.Text, Keyword);
}

// A name without the table that qualifies it.
std::u16string Unqualified(const std::u16string& Name) {
  // The last dot decides, so "db.t.a" gives "a".
  const std::size_t dot = Name.rfind(u'.');
  return dot == std::u16string::npos ? Name : Name.substr(dot + 1);
}

}  // namespace

// The first word picks the keyword to look for; a statement that starts with something else gives
// an empty name.
std::u16string GetTableNameFromSQL(std::u16string_view SQL) {
  const std::vector<TWord> words = Words(SQL);
  if (words.empty()) return {};
  std::u16string_view after;
  if (Is(words[0], u"SELECT") || Is(words[0], u"DELETE")) {
    after = u"FROM";
  } else if (Is(words[0], u"INSERT")) {
    after = u"INTO";
  } else if (Is(words[0], u"UPDATE")) {
    return words.size() > 1 && words[1].Name ? words[1].Text : std::u16string();
  } else {
    return {};
  }
  // The bound guarantees a word after the keyword, so a statement that ends in FROM leaves the
  // loop and gives an empty name.
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    if (!Is(words[i], after)) continue;
    const TWord& table = words[i + 1];
    // A literal or the "(" of a subquery after the keyword is no table name.
    if (!table.Name) return {};
    // A second table (a list or a join) leaves no one table.
    for (std::size_t j = i + 2; j < words.size() && j <= i + 4; ++j) {
      if (words[j].Text == u"," || Is(words[j], u"JOIN") || Is(words[j], u"INNER") ||
          Is(words[j], u"LEFT") || Is(words[j], u"RIGHT") || Is(words[j], u"FULL"))
        return {};
    }
    // The qualifier stays on here, unlike in ORDER BY fields: "FROM dbo.t" gives "dbo.t".
    return table.Text;
  }
  return {};
}

std::unique_ptr<TIndexDef> GetIndexForOrderBy(std::u16string_view SQL) {
  const std::vector<TWord> words = Words(SQL);
  std::size_t i = 0;
  for (; i + 1 < words.size(); ++i)
    if (Is(words[i], u"ORDER") && Is(words[i + 1], u"BY")) break;
  // Without a match i stops at the last word, so this test holds, as it does for no words at all.
  // When ORDER BY ends the text the test lets it through, the field loop never runs and the check
  // for empty fields returns null.
  if (i + 1 >= words.size()) return nullptr;
  std::u16string fields;
  std::u16string descending;
  i += 2;
  while (i < words.size()) {
    const TWord& field = words[i];
    // The Quoted test must come before front(), because a quoted name can be empty while an
    // unquoted one has at least one character. A leading digit means a column position such as
    // "ORDER BY 1", which names no field.
    if (!field.Name || (!field.Quoted && field.Text.front() >= u'0' && field.Text.front() <= u'9'))
      return nullptr;
    // A dot inside quotes belongs to the name, so only unquoted names lose their qualifier.
    const std::u16string name = field.Quoted ? field.Text : Unqualified(field.Text);
    fields += (fields.empty() ? u"" : u";") + name;
    ++i;
    if (i < words.size() && (Is(words[i], u"DESC") || Is(words[i], u"DESCENDING"))) {
      descending += (descending.empty() ? u"" : u";") + name;
      ++i;
    } else if (i < words.size() && (Is(words[i], u"ASC") || Is(words[i], u"ASCENDING"))) {
      ++i;
    }
    if (i < words.size() && words[i].Text == u",") {
      ++i;
      continue;
    }
    // Whatever follows a field other than a comma or ";" makes the order more than plain names. In
    // "Upper(a)" the word Upper is first taken as a field, and the "(" then leads here.
    if (i < words.size() && words[i].Text != u";") return nullptr;
    break;
  }
  if (fields.empty()) return nullptr;
  auto index = std::make_unique<TIndexDef>();
  index->SetFields(fields);
  if (!descending.empty()) {
    index->SetDescFields(descending);
    index->SetOptions(index->Options() | ixDescending);
  }
  return index;
}

}  // namespace dataset
