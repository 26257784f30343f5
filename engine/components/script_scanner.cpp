// The SQL script scanner: cuts the next statement out of a script, turning
// named parameter markers into the engine's positional "?" and keeping the
// script's line and column, so that the engine's error positions refer to
// the script.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/components/params.h"
#include "engine/sql/statement_types.h"
#include "platform/rtl/code_page.h"
#include "platform/rtl/unicode_text.h"

namespace morvat {

using namespace dataset;

namespace {

// The Windows-1252 byte by which a character is judged; -1 for one that the
// code page lacks, which is an ordinary character.
int ByteOf(char16_t C) {
  if (C < 0x80) return C;
  char byte = 0;
  if (!rtl::UnicodeToAnsi(C, byte)) return -1;
  return static_cast<std::uint8_t>(byte);
}

bool IsPlain(char16_t C) {
  return C > 32 && C < 127 && C != u'\'' && C != u'"' && C != u'[' && C != u':' && C != u';' &&
         C != u'-' && C != u'/';
}

bool IsNameByte(int Byte) {
  return (Byte >= 'A' && Byte <= 'Z') || (Byte >= 'a' && Byte <= 'z') ||
         (Byte >= '0' && Byte <= '9') || Byte == '_' || Byte == '!' || Byte == '$' || Byte == '@' ||
         (Byte >= 128 && Byte <= 254);
}

struct TTypeName {
  std::u16string_view Name;
  TFieldType Type;
};

constexpr TTypeName TypeNames[] = {
    {u"SMALLINT", ftSmallint},  {u"WORD", ftWord},           {u"INTEGER", ftInteger},
    {u"INT", ftInteger},        {u"LARGEINT", ftLargeint},   {u"AUTOINC", ftAutoInc},
    {u"DECIMAL", ftBCD},        {u"NUMERIC", ftBCD},         {u"FLOAT", ftFloat},
    {u"MONEY", ftCurrency},     {u"CHARACTER", ftFixedChar}, {u"CHAR", ftFixedChar},
    {u"VARCHAR", ftString},     {u"WIDECHAR", ftWideString}, {u"GUID", ftGuid},
    {u"BYTES", ftBytes},        {u"BINARY", ftBytes},        {u"VARBYTES", ftVarBytes},
    {u"VARBINARY", ftVarBytes}, {u"DATE", ftDate},           {u"TIME", ftTime},
    {u"TIMESTAMP", ftDateTime}, {u"BOOLEAN", ftBoolean},     {u"BOOL", ftBoolean},
    {u"BIT", ftBoolean},        {u"LONGVARBINARY", ftBlob},  {u"BLOB", ftBlob},
    {u"LONGVARCHAR", ftMemo},   {u"MEMO", ftMemo},           {u"GRAPHIC", ftGraphic},
};

TFieldType TypeOfName(std::u16string_view Name) {
  if (Name.empty()) return ftUnknown;
  for (const TTypeName& entry : TypeNames)
    if (rtl::WideSameText(entry.Name, Name)) return entry.Type;
  return ftUnknown;
}

// The scanner's state over one script: the 0-based index of the next
// character, the line and the index at which the current line begins.
class TScriptReader {
 public:
  TScriptReader(std::u16string_view Text, std::size_t Index, std::int32_t Line,
                std::int64_t LineStart)
      : FText(Text), FIndex(Index), FLine(Line), FLineStart(LineStart) {}

  bool AtEnd() const { return FIndex >= FText.size(); }
  char16_t Peek(std::size_t Ahead = 0) const {
    return FIndex + Ahead < FText.size() ? FText[FIndex + Ahead] : u'\0';
  }
  std::size_t Index() const { return FIndex; }
  std::int32_t Line() const { return FLine; }
  std::int64_t LineStart() const { return FLineStart; }
  // From here on the characters are read as before but copied nowhere.
  void Discard() { FDiscard = true; }
  bool Discarding() const { return FDiscard; }
  // While discarding: moves past the characters that cannot end the
  // statement, begin a quoted text, a bracketed name or a comment, or break
  // a line (a marker's name is no different from them then).
  void SkipDiscarded() {
    static constexpr std::array<bool, 128> stops = [] {
      std::array<bool, 128> table{};
      for (const char c : {'\'', '"', '[', ';', '-', '/', '\r', '\n'})
        table[static_cast<std::size_t>(c)] = true;
      return table;
    }();
    const std::size_t size = FText.size();
    const char16_t* text = FText.data();
    std::size_t at = FIndex;
    // Eight characters at a time while none of them stops (the rest of a
    // long statement is mostly such runs), then one by one.
    using TLanes = std::uint16_t __attribute__((vector_size(16)));
    for (; at + 8 <= size; at += 8) {
      TLanes lanes;
      std::memcpy(&lanes, text + at, sizeof lanes);
      const auto hits = (lanes == u'\'') | (lanes == u'"') | (lanes == u'[') | (lanes == u';') |
                        (lanes == u'-') | (lanes == u'/') | (lanes == u'\r') | (lanes == u'\n');
      std::uint64_t halves[2];
      static_assert(sizeof hits == sizeof halves);
      std::memcpy(halves, &hits, sizeof halves);
      if ((halves[0] | halves[1]) != 0) break;
    }
    while (at < size && (text[at] >= 128 || !stops[text[at]]))
      ++at;
    FIndex = at;
  }

  // Moves past one character into Out; a line feed, a carriage return, or a
  // carriage return with its line feed counts one line.
  void Copy(std::u16string& Out) {
    const char16_t c = FText[FIndex++];
    if (!FDiscard) Out.push_back(c);
    if (c == u'\r' && Peek() == u'\n') {
      if (!FDiscard) Out.push_back(FText[FIndex]);
      ++FIndex;
    }
    if (c == u'\r' || c == u'\n') {
      ++FLine;
      FLineStart = static_cast<std::int64_t>(FIndex);
    }
  }
  void Skip() { ++FIndex; }

  // Moves past the characters that follow which the scan copies as they
  // are, one after another, into Out: ASCII characters that are neither
  // gaps nor quotes, brackets, markers, separators or the start of a
  // comment.
  void CopyPlainRun(std::u16string& Out) {
    const std::size_t from = FIndex;
    while (FIndex < FText.size() && IsPlain(FText[FIndex]))
      ++FIndex;
    if (!FDiscard) Out.append(FText.substr(from, FIndex - from));
  }

  // Gaps: characters below 33, "--" comments up to the line break, "/*"
  // comments through "*/" (or the end of the text), copied whole.
  void CopyGaps(std::u16string& Out) {
    while (!AtEnd()) {
      const int byte = ByteOf(Peek());
      if (byte >= 0 && byte < 33) {
        Copy(Out);
      } else if (Peek() == u'-' && Peek(1) == u'-') {
        while (!AtEnd() && Peek() != u'\r' && Peek() != u'\n')
          Copy(Out);
      } else if (Peek() == u'/' && Peek(1) == u'*') {
        Copy(Out);
        Copy(Out);
        while (!AtEnd() && !(Peek() == u'*' && Peek(1) == u'/'))
          Copy(Out);
        if (!AtEnd()) {
          Copy(Out);
          Copy(Out);
        }
      } else {
        return;
      }
    }
  }

  // A quoted text from its opening quote through the closing one (a doubled
  // quote does not close it), or to the end of the text.
  void CopyQuoted(std::u16string& Out) {
    const char16_t quote = Peek();
    Copy(Out);
    while (!AtEnd()) {
      if (Peek() == quote) {
        Copy(Out);
        if (Peek() != quote || AtEnd()) return;
      }
      Copy(Out);
    }
  }

  void CopyBracketed(std::u16string& Out) {
    while (!AtEnd()) {
      const bool closing = Peek() == u']';
      Copy(Out);
      if (closing) return;
    }
  }

  // A run of name characters (empty while discarding).
  std::u16string ReadName() {
    std::u16string name;
    while (!AtEnd() && IsNameByte(ByteOf(Peek()))) {
      if (!FDiscard) name.push_back(FText[FIndex]);
      ++FIndex;
    }
    return name;
  }

  // The name of a marker after its ":": a run of name characters, or the
  // characters between double quotes (two standing for one) or between
  // brackets. Line breaks in a quoted name are counted.
  std::u16string ReadMarkerName() {
    std::u16string name;
    if (Peek() == u'"') {
      Skip();
      while (!AtEnd()) {
        if (Peek() == u'"') {
          Skip();
          if (Peek() != u'"' || AtEnd()) return name;
        }
        Copy(name);
      }
      return name;
    }
    if (Peek() == u'[') {
      Skip();
      while (!AtEnd() && Peek() != u']')
        Copy(name);
      if (!AtEnd()) Skip();
      return name;
    }
    return ReadName();
  }

 private:
  std::u16string_view FText;
  std::size_t FIndex;
  std::int32_t FLine;
  std::int64_t FLineStart;
  bool FDiscard = false;
};

}  // namespace

void TMORVATParams::ScanStatement(std::u16string_view Text, std::int32_t& Position,
                                  std::u16string& Statement, bool CreateParams,
                                  std::int32_t& LastColumn, std::int32_t& LastLine,
                                  std::int32_t& Column, std::int32_t& Line) {
  if (CreateParams) Clear();
  LastLine = Line;
  LastColumn = Column;
  Statement.clear();
  const std::size_t start = Position < 1 ? 0 : static_cast<std::size_t>(Position) - 1;
  TScriptReader reader(Text, start, Line,
                       static_cast<std::int64_t>(start) - (static_cast<std::int64_t>(Column) - 1));
  std::int32_t markers = 0;
  while (!reader.AtEnd()) {
    if (reader.Discarding()) reader.SkipDiscarded();
    reader.CopyGaps(Statement);
    if (reader.AtEnd()) break;
    const char16_t c = reader.Peek();
    if (c == u'\'' || c == u'"') {
      reader.CopyQuoted(Statement);
    } else if (c == u'[') {
      reader.CopyBracketed(Statement);
    } else if (c == u':') {
      reader.Skip();
      std::u16string name = reader.ReadMarkerName();
      TFieldType type = ftUnknown;
      if (reader.Peek() == u':' && reader.Peek(1) == u':') {
        reader.Skip();
        reader.Skip();
        type = TypeOfName(reader.ReadName());
      }
      if (reader.Discarding()) continue;
      if (CreateParams) {
        // A marker without a name still stands for its "?": item i is the
        // i-th marker.
        if (name.empty()) name = u"Param_" + rtl::AnsiToWide(std::to_string(Count()));
        TMORVATParam* param = AddParam();
        param->SetName(name);
        // A later marker of a name without a type leaves the first one's.
        if (type != ftUnknown || param->ParamRef() == param) param->SetDataType(type);
      }
      Statement.push_back(u'?');
      // A statement of more markers than the engine takes ends at the first
      // one too many, where the engine refuses it (it reads no further): the
      // rest of its text is read only for where the next statement begins,
      // and makes neither text nor parameters.
      if (++markers > MaxStatementParameters) reader.Discard();
    } else if (c == u';') {
      reader.Skip();
      reader.CopyGaps(Statement);
      break;
    } else {
      reader.Copy(Statement);
      reader.CopyPlainRun(Statement);
    }
  }
  Position = static_cast<std::int32_t>(reader.Index()) + 1;
  Line = reader.Line();
  Column =
      static_cast<std::int32_t>(static_cast<std::int64_t>(reader.Index()) - reader.LineStart() + 1);
}

}  // namespace morvat
