/*
 * Turns a saved query's text and the limits typed for it into an SQL statement, runs it, and can
 * write the result out as CSV. RunSavedQuery reads the limits from the current row of TSqlAfg, has
 * ReplaceParameterLines swap marker lines such as *D and *A1 for conditions, then opens a SELECT
 * and executes anything else. Typed values become quoted literals in BuildValueCondition, and
 * UpperCaseCondition relies on that quoting to find where each literal ends. The outcome of a run
 * is kept in a TSavedQueryView, whose FieldList has the form SaveQueryAsCsv takes for its columns.
 */
#include "app/saved_queries.h"

#include <fcntl.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/app_clock.h"
#include "app/app_messages.h"
#include "app/data_module.h"
#include "app/user_messages.h"
#include "engine/components/query_component.h"
#include "engine/components/table_component.h"
#include "platform/dataset/dataset.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/code_page.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/wait.h"

namespace tolva {

namespace {

// Makes an SQL string literal: it's becomes 'it''s'. UpperCaseCondition depends on the doubling to
// tell a quote within a value from the one that closes it.
std::u16string Quoted(std::u16string_view Text) {
  // A quote inside the value is doubled, so that it stays inside the
  // literal instead of ending it.
  std::u16string result = u"'";
  for (const char16_t c : Text) {
    result += c;
    if (c == u'\'') result += u'\'';
  }
  result += u'\'';
  return result;
}

// Whether a part, trimmed, is "AND" (the part after a range's lower end).
bool IsAndPart(std::u16string_view Part) {
  // BuildValueCondition stores typed values only in quoted form, so a user who types AND gets the
  // part 'AND', quotes included, which does not match here. The trimming is needed because the
  // part is stored as "AND " with a trailing space.
  std::size_t b = 0;
  std::size_t e = Part.size();
  while (b < e && Part[b] <= u' ')
    ++b;
  while (e > b && Part[e - 1] <= u' ')
    --e;
  return Part.substr(b, e - b) == u"AND";
}

std::u16string Wide(const std::string& Ansi) {
  return rtl::AnsiToWide(Ansi);
}

std::u16string CutTo255(std::u16string Text) {
  if (Text.size() > 255) Text.resize(255);
  return Text;
}

// Swaps single characters, so the length of the text stays the same. From is a set of characters,
// not a substring to search for.
std::u16string Replaced(std::u16string Text, std::u16string_view From, char16_t To) {
  for (char16_t& c : Text)
    if (From.find(c) != std::u16string_view::npos) c = To;
  return Text;
}

std::u16string RangeCondition(std::u16string_view Column, const std::u16string& From,
                              const std::u16string& To) {
  return CutTo255(std::u16string(Column) + u" BETWEEN '" + From + u"' AND  '" + To + u"'");
}

std::u16string IsoDate(rtl::TDateTime Date) {
  return Wide(rtl::FormatDateTime("yyyy-mm-dd", Date, *rtl::FormatSettings()));
}

std::u16string UpperFirst(std::u16string_view Line, std::size_t Count) {
  return rtl::WideUpperCase(Line.substr(0, Count));
}

// A null date reads as 0, the zero day of TDateTime, so a cleared FraDato gives a range that
// starts at that day rather than one without a lower end.
rtl::TDateTime DateOf(const dataset::TDataSet& DataSet, std::u16string_view Name) {
  const dataset::TField* field = DataSet.FieldByName(Name);
  return field->IsNull() ? 0 : field->AsDateTime();
}

// Appends 8-bit text to a CSV value, a double quote doubled (so that a ";"
// after it does not end the value).
void AppendCsvText(std::string& Buffer, std::string_view Text) {
  for (const char c : Text) {
    Buffer += c;
    if (c == '"') Buffer += '"';
  }
}

}  // namespace

ELimitTooLong::ELimitTooLong() : rtl::Exception(rtl::WideToAnsi(LimitTooLongMessage)) {}

// Reads Value one character at a time and collects SQL fragments in parts, which are joined at the
// end. "~" makes a range, "," separates alternatives and "%" asks for a match anywhere in the
// column. For column Nr, "10~20" gives Nr BETWEEN '10' AND '20', and "5,7" gives Nr = '5' OR Nr =
// '7'. Every limit that is exceeded throws ELimitTooLong; nothing is shortened.
std::u16string BuildValueCondition(std::u16string_view Value, std::u16string_view Column) {
  std::vector<std::u16string> parts;
  std::u16string token;
  // All fragments go through here, so the limits on part length and part count are checked before
  // anything is stored. The connecting words "AND " and " OR " count as parts too.
  const auto add = [&](std::u16string Part) {
    if (static_cast<int>(Part.size()) > MaxPartLength ||
        static_cast<int>(parts.size()) >= MaxConditionParts)
      throw ELimitTooLong();
    parts.push_back(std::move(Part));
  };
  const auto afterAnd = [&] { return !parts.empty() && IsAndPart(parts.back()); };
  // A value alone, or the upper end of a range.
  const auto single = [&](std::u16string_view Operator) {
    // The lower end has already written the column and BETWEEN, so the upper end adds its literal
    // alone.
    if (afterAnd()) return Quoted(token);
    return std::u16string(Column) + std::u16string(Operator) + Quoted(token);
  };
  for (const char16_t c : Value) {
    switch (c) {
      case u'~':
        // The text so far is the lower end. The "AND " part stored next is what afterAnd looks for
        // when the following separator, or the end of the value, closes the range.
        add(std::u16string(Column) + u" BETWEEN " + Quoted(token) + u" ");
        add(u"AND ");
        break;
      case u',':
        add(single(u" = "));
        add(u" OR ");
        break;
      case u'%':
        // The wildcards go on both sides of the text before the sign: "ab%c" gives LIKE '%ab%' OR
        // = 'c', each with the column in front. After "~" the text is taken as the plain upper end
        // of the range.
        add(afterAnd() ? Quoted(token)
                       : std::u16string(Column) + u" LIKE " + Quoted(u"%" + token + u"%"));
        add(u" OR ");
        break;
      default:
        if (static_cast<int>(token.size()) >= MaxTokenLength) throw ELimitTooLong();
        token += c;
        // Goes straight to the next character, past the token.clear() below, which is meant for
        // separators only.
        continue;
    }
    token.clear();
  }
  // A value ending in "," or "%" has no last token: its OR goes, and no
  // empty alternative is added (it would select the rows with an empty
  // column too).
  if (token.empty() && !parts.empty() && parts.back() == u" OR ")
    parts.pop_back();
  else
    add(single(u" = "));
  std::u16string condition;
  for (const std::u16string& part : parts)
    condition += part;
  if (static_cast<int>(condition.size()) > MaxConditionLength) throw ELimitTooLong();
  return condition;
}

// Makes a comparison ignore letter case by wrapping both the column and the literals: Navn =
// 'it''s' becomes UPPER(Navn) = UPPER('it''s'). Literals are recognised first, so a column name
// that occurs inside a typed value is left alone.
std::u16string UpperCaseCondition(std::u16string_view Column, std::u16string_view Condition) {
  std::u16string result;
  result.reserve(Condition.size() * 2);
  std::size_t i = 0;
  while (i < Condition.size()) {
    if (Condition[i] == u'\'') {
      // The literal runs to its closing quote; a doubled quote belongs to it.
      std::size_t j = i + 1;
      while (j < Condition.size()) {
        if (Condition[j] != u'\'') {
          ++j;
        } else if (j + 1 < Condition.size() && Condition[j + 1] == u'\'') {
          j += 2;
        } else {
          break;
        }
      }
      if (j >= Condition.size()) {
        // No closing quote: not a literal to wrap.
        result += Condition.substr(i);
        break;
      }
      result += u"UPPER(";
      result += Condition.substr(i, j + 1 - i);
      result += u")";
      i = j + 1;
    } else if (!Column.empty() && Condition.substr(i, Column.size()) == Column) {
      // The test for an empty Column matters: an empty name would match at every position and move
      // i forward by nothing, so the loop would never end.
      result += u"UPPER(";
      result += Column;
      result += u")";
      i += Column.size();
    } else {
      result += Condition[i++];
    }
  }
  return result;
}

std::u16string DateRangeCondition(std::u16string_view Column, rtl::TDateTime From,
                                  rtl::TDateTime To) {
  // Only the dates are touched: a column written with its table's name
  // ("DebJour.Dato") keeps its dot.
  return RangeCondition(Column, Replaced(IsoDate(From), u".:", u'-'),
                        Replaced(IsoDate(To), u".:", u'-'));
}

std::u16string TimeRangeCondition(std::u16string_view Column, rtl::TDateTime From,
                                  rtl::TDateTime To) {
  const auto time = [](rtl::TDateTime Value) {
    // The "tt" format follows the format settings, so the time separator may be "-"; it is turned
    // into ":" for the SQL text, as in 08-30-00 to 08:30:00.
    return Replaced(Wide(rtl::FormatDateTime("tt", Value, *rtl::FormatSettings())), u"-:", u':');
  };
  return RangeCondition(Column, time(From), time(To));
}

TQueryLimits LimitsOf(const dataset::TDataSet& SqlAfg) {
  TQueryLimits limits;
  const auto text = [&](std::u16string_view Name) { return SqlAfg.FieldByName(Name)->AsString(); };
  limits.PromptDato = text(u"PromptDato");
  limits.FraDato = DateOf(SqlAfg, u"FraDato");
  limits.TilDato = DateOf(SqlAfg, u"TilDato");
  limits.PromptKl = text(u"PromptKl");
  limits.FraKlokken = DateOf(SqlAfg, u"FraKlokken");
  limits.TilKlokken = DateOf(SqlAfg, u"TilKlokken");
  limits.Prompt1 = text(u"Prompt1");
  limits.AfgGen1 = text(u"AfgGen1");
  limits.Prompt2 = text(u"Prompt2");
  limits.AfgGen2 = text(u"AfgGen2");
  return limits;
}

// Returns exactly one line for each input line. A marker must be the whole line, with no spaces
// around it and in capitals; other lines are copied unchanged. The first condition with a prefix
// gets WHERE and later ones AND, unless the text brings its own WHERE.
std::vector<std::u16string> ReplaceParameterLines(const std::vector<std::u16string>& Lines,
                                                  const TQueryLimits& Limits) {
  std::vector<std::u16string> result;
  result.reserve(Lines.size());
  std::u16string prefix = u"WHERE";
  const auto valueLine = [&](const std::u16string& Value, const std::u16string& Column) {
    // An empty limit leaves an empty line and does not touch prefix. With *A1 empty and *A2
    // holding 5 for column Nr, the second line still begins with WHERE: WHERE (UPPER(Nr) =
    // UPPER('5')).
    if (Value.empty()) return std::u16string();
    // The parentheses hold the alternatives together, since AND binds tighter than OR and would
    // otherwise join only the nearest one to the other conditions.
    std::u16string line =
        prefix + u" (" + UpperCaseCondition(Column, BuildValueCondition(Value, Column)) + u")";
    prefix = u"AND";
    return line;
  };
  for (const std::u16string& line : Lines) {
    // Seen only at the very start of a line, in any letter case. The change applies to the markers
    // on the lines after it.
    if (UpperFirst(line, 5) == u"WHERE") prefix = u"AND";
    std::u16string replaced;
    if (line == u"*D") {
      replaced =
          prefix + u" " + DateRangeCondition(Limits.PromptDato, Limits.FraDato, Limits.TilDato);
    } else if (line == u"#D") {
      replaced = DateRangeCondition(Limits.PromptDato, Limits.FraDato, Limits.TilDato);
    } else if (line == u"#DF") {
      replaced = u"'" + IsoDate(Limits.FraDato) + u"'";
    } else if (line == u"#DT") {
      replaced = u"'" + IsoDate(Limits.TilDato) + u"'";
    } else if (line == u"*T") {
      replaced =
          prefix + u" " + TimeRangeCondition(Limits.PromptKl, Limits.FraKlokken, Limits.TilKlokken);
    } else if (line == u"*A1") {
      result.push_back(valueLine(Limits.AfgGen1, Limits.Prompt1));
      continue;
    } else if (line == u"*A2") {
      result.push_back(valueLine(Limits.AfgGen2, Limits.Prompt2));
      continue;
    } else {
      result.push_back(line);
      continue;
    }
    // The # markers add no prefix of their own, but they stand in a condition already begun, so
    // whatever follows them continues with AND.
    prefix = u"AND";
    result.push_back(std::move(replaced));
  }
  return result;
}

// Decides between Open and ExecSQL in RunSavedQuery. Only the first line counts, and it must begin
// with the word itself, in any letter case.
bool IsSelectStatement(const std::vector<std::u16string>& Lines) {
  return !Lines.empty() && UpperFirst(Lines.front(), 6) == u"SELECT";
}

// Accepts CR, LF and CRLF as line ends. Empty lines inside the text are kept, but a final line end
// adds no extra line: "a\r\n\r\nb\r\n" gives a, an empty line and b.
std::vector<std::u16string> SplitLines(std::u16string_view Text) {
  std::vector<std::u16string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < Text.size()) {
    if (Text[i] == u'\r' || Text[i] == u'\n') {
      lines.emplace_back(Text.substr(start, i - start));
      // Steps over the LF of a CRLF pair, which would otherwise count as a second, empty line.
      if (Text[i] == u'\r' && i + 1 < Text.size() && Text[i + 1] == u'\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < Text.size()) lines.emplace_back(Text.substr(start));
  return lines;
}

std::u16string JoinLines(const std::vector<std::u16string>& Lines) {
  std::u16string text;
  for (const std::u16string& line : Lines) {
    text += line;
    text += u"\r\n";
  }
  return text;
}

// Tells which limits a statement asks for, using the same whole-line markers as
// ReplaceParameterLines. The prefix test covers #D, #DF and #DT together.
TParameterUse ParameterUseOf(std::u16string_view Statement) {
  TParameterUse use;
  for (const std::u16string& line : SplitLines(Statement)) {
    if (line == u"*D" || line.starts_with(u"#D")) use.Date = true;
    if (line == u"*A1") use.Limit1 = true;
    if (line == u"*A2") use.Limit2 = true;
  }
  return use;
}

// Sets display formats on the fields themselves and returns one width per field in field order,
// with 0 where it chooses none. A string field of size 50 gets 30, one of size 20 gets 0.
std::vector<int> FormatResultFields(dataset::TDataSet& Result) {
  std::vector<int> widths;
  widths.reserve(static_cast<std::size_t>(Result.FieldCount()));
  for (int i = 0; i < Result.FieldCount(); ++i) {
    dataset::TField* field = Result.Fields()[i];
    int width = 0;
    switch (field->DataType()) {
      case dataset::ftString:
        if (field->Size() > 30) width = 30;
        break;
      case dataset::ftFloat:
        static_cast<dataset::TFloatField*>(field)->DisplayFormat = u"###,###,##0.00";
        break;
      case dataset::ftBoolean:
        static_cast<dataset::TBooleanField*>(field)->SetDisplayValues(u"Ja;Nej");
        width = 4;
        break;
      default:
        break;
    }
    widths.push_back(width);
  }
  return widths;
}

// Declined leaves View untouched. The steps after the prompts depend on their order: the row is
// posted, its limits are read, and the statement is built in full before Query is changed.
TRunResult RunSavedQuery(TDM& DM, morvat::TMORVATQuery& Query, TSavedQueryView& View) {
  morvat::TMORVATTable& row = *DM.TSqlAfg;
  // Without a saved query there is nothing to run (an edit would add an
  // empty row).
  if (row.IsEmpty()) return TRunResult::Declined;
  const std::u16string startTekst = row.FieldByName(u"StartTekst")->AsString();
  if (!startTekst.empty()) ui::MessageDlg(ui::QStr(startTekst), ui::mtInformation, {ui::mbOK});
  if (row.FieldByName(u"StartPrompt")->AsBoolean() &&
      ui::MessageDlg(QStringLiteral("Start k\u00F8rsel."), ui::mtConfirmation,
                     {ui::mbYes, ui::mbNo}) != ui::mrYes)
    return TRunResult::Declined;

  View.GroupFieldName = row.FieldByName(u"SamFelt")->AsString();
  // Emptied before anything can stop the run, so after a refused or updating run no columns from
  // an earlier result remain.
  View.FieldList.clear();
  // Posting keeps the limits the user entered for the next run (typing
  // them put the row in edit; a row in browse holds nothing to save).
  if (row.State() == dataset::dsEdit || row.State() == dataset::dsInsert) row.Post();
  std::vector<std::u16string> lines;
  try {
    lines =
        ReplaceParameterLines(SplitLines(row.FieldByName(u"SQLTxt")->AsString()), LimitsOf(row));
  } catch (const ELimitTooLong&) {
    // Refused, never cut: nothing runs.
    ShowText(LimitTooLongMessage);
    return TRunResult::Refused;
  }
  View.StatementAsRun = JoinLines(lines);

  Query.Close();
  // The same statement as the last run keeps its preparation.
  if (Query.SQL().Text() != View.StatementAsRun) Query.SQL().SetText(View.StatementAsRun);
  if (!IsSelectStatement(lines)) {
    {
      // The inner block ends the wait cursor before the message is shown; the SELECT path below
      // keeps its own until the function returns.
      ui::TWaitCursor wait;
      Query.ExecSQL();
    }
    ShowText(u"SQL opdateringsk\u00F8rsel er udf\u00F8rt...");
    return TRunResult::Updated;
  }
  ui::TWaitCursor wait;
  Query.Open();
  for (int i = 0; i < Query.FieldCount(); ++i)
    View.FieldList.push_back(Query.Fields()[i]->FieldName());
  View.CountText = u"Antal poster: " + rtl::WideOf(std::to_string(Query.RecordCount()));
  // Called for the display formats it sets on the fields; the widths are not used here.
  FormatResultFields(Query);
  return TRunResult::Opened;
}

// Writes the rows of Result with the columns in FieldList order and no heading line. Each value is
// quoted and followed by ";", the last one included, so 5 and a"b give "5";"a""b"; and a line end.
// Result is left at its end, and a failed write leaves the file with what had been written so far.
void SaveQueryAsCsv(dataset::TDataSet& Result, const std::vector<std::u16string>& FieldList,
                    const std::u16string& Path) {
  const std::string path = ui::QStr(Path).toStdString();
  const auto fail = [&](int Error) {
    throw rtl::Exception(rtl::WideToAnsi(u"Kan ikke skrive filen ") + rtl::WideToAnsi(Path) + ": " +
                         rtl::WideToAnsi(DanishSystemError(Error)));
  };
  // Dates and times are written as their fields write them (short date,
  // long time, or both), with the format read once rather than per value.
  struct TColumn {
    dataset::TField* Field;
    std::optional<rtl::TDateTimeFormat> Format;
  };
  // Held for the whole export, so every date and time column is built from the same settings.
  const std::shared_ptr<const rtl::TFormatSettings> settings = rtl::FormatSettings();
  std::vector<TColumn> columns;
  columns.reserve(FieldList.size());
  for (const std::u16string& name : FieldList) {
    TColumn& column = columns.emplace_back(TColumn{Result.FieldByName(name), std::nullopt});
    // A field with its own text handler gets no prepared format and is written through AsString
    // below.
    if (column.Field->OnGetText) continue;
    switch (column.Field->DataType()) {
      case dataset::ftDate:
        column.Format.emplace("ddddd", *settings);
        break;
      case dataset::ftTime:
        column.Format.emplace("tt", *settings);
        break;
      case dataset::ftDateTime:
        column.Format.emplace("c", *settings);
        break;
      default:
        break;
    }
  }

  // O_TRUNC empties an existing file at once. The columns are looked up before this, so an
  // exception there leaves the old file as it was.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail(errno);
  bool closed = false;
  const auto closeFile = [&] {
    // Set before the call, so that the closer does not close the descriptor a second time when
    // close itself fails. That failure is reported because some write errors only show up on
    // closing.
    closed = true;
    if (::close(fd) != 0) fail(errno);
  };
  // Closes the file when an exception leaves the function early. The flag is held by reference, so
  // the closer sees what closeFile has set since.
  struct TCloser {
    const bool& Closed;
    int Fd;
    ~TCloser() {
      if (!Closed) ::close(Fd);
    }
  } closer{closed, fd};

  std::string buffer;
  std::string text;
  const auto flush = [&] {
    std::size_t done = 0;
    while (done < buffer.size()) {
      // write may take only part of the data, so the loop carries on from done; a call interrupted
      // by a signal is simply repeated.
      const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno);
      }
      done += static_cast<std::size_t>(n);
    }
    buffer.clear();
  };
  Result.DisableControls();
  // Turns the controls back on however the function is left, also when a write throws.
  struct TEnable {
    dataset::TDataSet& DataSet;
    ~TEnable() { DataSet.EnableControls(); }
  } enable{Result};
  Result.First();
  while (!Result.Eof()) {
    for (const TColumn& column : columns) {
      buffer += '"';
      if (column.Format) {
        rtl::TDateTime value = 0;
        // A null date adds nothing between the quotes, which gives an empty value "".
        if (column.Field->GetData(&value, /*NativeFormat=*/false)) {
          text.clear();
          column.Format->AppendTo(text, value);
          AppendCsvText(buffer, text);
        }
      } else {
        // Straight into Windows-1252.
        for (const char16_t c : column.Field->AsString()) {
          char byte = static_cast<char>(c);
          // Characters below 0x80 are the same in both encodings and skip the conversion. One that
          // Windows-1252 lacks is written as "?".
          if (c >= 0x80 && !rtl::UnicodeToAnsi(c, byte)) byte = '?';
          buffer += byte;
          if (byte == '"') buffer += '"';
        }
      }
      buffer += "\";";
    }
    buffer += "\r\n";
    // Checked after whole rows, so the buffer holds at most about 64 KiB plus one row, however
    // large the result is.
    if (buffer.size() >= 65536) flush();
    Result.Next();
  }
  flush();
  // Called explicitly after the last flush, so that an error on closing reaches the caller as an
  // exception.
  closeFile();
}

// Sets and saves the date limits of the current row. Today gives today to today; the other buttons
// clear FraDato, which DateOf later reads as 0, and end at 2100-12-31 or today.
void SetQueryDates(TDM& DM, TDateButton Button) {
  morvat::TMORVATTable& row = *DM.TSqlAfg;
  if (Button == TDateButton::Today) row.Refresh();
  row.Edit();
  dataset::TField* from = row.FieldByName(u"FraDato");
  dataset::TField* to = row.FieldByName(u"TilDato");
  if (Button == TDateButton::Today)
    from->SetAsDateTime(Today());
  else
    from->Clear();
  to->SetAsDateTime(Button == TDateButton::UpTo2100 ? rtl::EncodeDate(2100, 12, 31) : Today());
  row.Post();
}

// Adds no separator after ProgramFolder, which must therefore end in one: "/srv/app/" and "Salg"
// give "/srv/app/RapportSQL/Salg.fr3".
std::u16string QueryTemplatePath(const std::u16string& ProgramFolder,
                                 const std::u16string& RapportNavn) {
  return ProgramFolder + u"RapportSQL/" + RapportNavn + u".fr3";
}

// True for names with a path separator, a control character or ".." in them, which could point
// outside the folder used by QueryTemplatePath. The dots count anywhere, so "a..b" is refused too;
// an empty name gives false.
bool IsUnsafeReportName(std::u16string_view Name) {
  if (Name.find(u"..") != std::u16string_view::npos) return true;
  for (const char16_t c : Name)
    if (c == u'/' || c == u'\\' || c < 32 || c == 127) return true;
  return false;
}

// Describes markers that ReplaceParameterLines handles, so a change to their meaning there has to
// be repeated in this text.
std::u16string ParameterHelpText() {
  return u"* Parametre i SQL s\u00E6tninger.\r\r"
         u"*A1 = Variabel afgr\u00E6nsning 1\r"
         u"*A2 = Variabel afgr\u00E6nsning 2\r"
         u"*D  = Dato afgr\u00E6nsning\r"
         u"#D  = Dato afgr\u00E6nsning uden AND\r"
         u"#DF = Dato afgr\u00E6nsning kun FRA og uden AND\r"
         u"#DT = Dato afgr\u00E6nsning kun TIL og uden AND";
}

}  // namespace tolva
