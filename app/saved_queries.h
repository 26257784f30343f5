#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/date_time.h"
#include "platform/rtl/exceptions.h"

namespace dataset {
class TDataSet;
}
namespace morvat {
class TMORVATQuery;
}

namespace tolva {

class TDM;

// Saved queries: SQL statements kept in SQLAFG whose parameter lines are
// replaced, before they run, by conditions built from the limits the user
// entered in the row (a date range, a time range and two free-text values).

// ---- Conditions

// The limits of a value condition. A value that needs more is refused, never
// cut (a cut condition selects other rows than the user asked for).
inline constexpr int MaxTokenLength = 20;       // typed characters between separators
inline constexpr int MaxPartLength = 40;        // characters of one part of the condition
inline constexpr int MaxConditionParts = 100;   // parts, separators included
inline constexpr int MaxConditionLength = 255;  // characters of the joined condition

// Raised when a value is beyond the limits above.
class ELimitTooLong : public rtl::Exception {
 public:
  ELimitTooLong();
};
inline constexpr std::u16string_view LimitTooLongMessage =
    u"Afgr\u00E6nsningen er for lang: h\u00F8jst 20 tegn pr. v\u00E6rdi, 40 tegn pr. del, 100 "
    u"dele og 255 tegn i alt.";

// The condition on Column of a value typed by the user: "~" makes a range
// with the next value, "," an alternative, "%" a partial match ("abc%" gives
// Column LIKE '%abc%'); other characters, blanks included, belong to the
// value. A quote inside a value is doubled. A "%" or "," at the end adds
// nothing. Raises ELimitTooLong beyond the limits.
std::u16string BuildValueCondition(std::u16string_view Value, std::u16string_view Column);

// The condition made case-blind: outside quoted texts every occurrence of
// Column (case-sensitive) becomes UPPER(Column), and every quoted text
// 'x' (a doubled quote belonging to it) becomes UPPER('x').
std::u16string UpperCaseCondition(std::u16string_view Column, std::u16string_view Condition);

// Column BETWEEN 'yyyy-mm-dd' AND  'yyyy-mm-dd' (two blanks after AND); a
// "." or ":" within the dates becomes "-", the column is left as it stands.
// Cut to 255 characters.
std::u16string DateRangeCondition(std::u16string_view Column, rtl::TDateTime From,
                                  rtl::TDateTime To);
// Column BETWEEN 'time' AND  'time', the times in the process's long time
// format with every "-" within them turned into ":". Cut to 255 characters.
std::u16string TimeRangeCondition(std::u16string_view Column, rtl::TDateTime From,
                                  rtl::TDateTime To);

// ---- Parameter lines

// The limits of one saved query, as its SQLAFG row holds them.
struct TQueryLimits {
  std::u16string PromptDato;
  rtl::TDateTime FraDato = 0;
  rtl::TDateTime TilDato = 0;
  std::u16string PromptKl;
  rtl::TDateTime FraKlokken = 0;
  rtl::TDateTime TilKlokken = 0;
  std::u16string Prompt1;
  std::u16string AfgGen1;
  std::u16string Prompt2;
  std::u16string AfgGen2;
};
// The limits of the current row of an SQLAFG dataset (an empty date or time
// is 0).
TQueryLimits LimitsOf(const dataset::TDataSet& SqlAfg);

// The statement's lines with the parameter lines replaced. A line is a
// parameter line only when it equals "*D", "#D", "#DF", "#DT", "*T", "*A1"
// or "*A2" exactly. The prefix of "*D", "*T", "*A1" and "*A2" is "WHERE"
// until a line beginning with WHERE (any case) or a replaced line has been
// passed, then "AND"; an "*A1" or "*A2" line whose value is empty becomes an
// empty line and leaves the prefix as it is. Raises ELimitTooLong for a
// value beyond the limits.
std::vector<std::u16string> ReplaceParameterLines(const std::vector<std::u16string>& Lines,
                                                  const TQueryLimits& Limits);

// True when the statement's first line begins with SELECT (any case); any
// other statement is run as an update.
bool IsSelectStatement(const std::vector<std::u16string>& Lines);

// Which parameter lines a statement holds, for the window's limit fields:
// the date fields for a line "*D" or one beginning with "#D", the first
// and second value fields for "*A1" and "*A2".
struct TParameterUse {
  bool Date = false;
  bool Limit1 = false;
  bool Limit2 = false;
};
TParameterUse ParameterUseOf(std::u16string_view Statement);

// The lines of a text (split at CR LF, a lone CR or a lone LF) and the text
// of lines (joined by CR LF).
std::vector<std::u16string> SplitLines(std::u16string_view Text);
std::u16string JoinLines(const std::vector<std::u16string>& Lines);

// ---- Running a saved query

// What the query window shows of the last run.
struct TSavedQueryView {
  // The column the result grid groups its rows by (SamFelt).
  std::u16string GroupFieldName;
  // The result's column names (the field list of the CSV file).
  std::vector<std::u16string> FieldList;
  // "Antal poster: " + the row count.
  std::u16string CountText;
  // The statement as run (the SQL window's memo).
  std::u16string StatementAsRun;
};

enum class TRunResult {
  Declined,  // the user answered No to "Start kørsel."
  Refused,   // a value beyond the limits; nothing run
  Updated,   // run as an update
  Opened     // a SELECT opened on Query
};

// Runs the current row of DM.TSqlAfg on Query (a query of the application's
// database): its StartTekst shown, the question "Start kørsel." when
// StartPrompt is set, an edited row posted (the entered limits kept), the
// parameter lines replaced, then either run as an update ("SQL
// opdateringskørsel er udført...") or opened, its fields formatted for the
// grid (FormatResultFields). Errors of the statement pass on.
TRunResult RunSavedQuery(TDM& DM, morvat::TMORVATQuery& Query, TSavedQueryView& View);

// The grid's formats of a result: string fields wider than 30 characters
// shown 30 wide, plain floating-point fields as "###,###,##0.00", Boolean
// fields 4 wide as "Ja" and "Nej". Returns the display width in characters
// of each field (0: the field's own).
std::vector<int> FormatResultFields(dataset::TDataSet& Result);

// Writes every row of Result (first to last) into a new file at Path
// (replacing one that exists), in Windows-1252: each field of FieldList as
// a double quote, its text, a double quote and ";", each row ending with
// CR LF; no heading line. A double quote inside a text is doubled. Raises a
// failure naming the file when it cannot be written; the rows written so
// far stay.
void SaveQueryAsCsv(dataset::TDataSet& Result, const std::vector<std::u16string>& FieldList,
                    const std::u16string& Path);

// The date buttons of the query window, on the current SQLAFG row (read
// again, edited and posted): "DD" from today to today, "- D" from no date
// to today, "2100" from no date to 31 December 2100.
enum class TDateButton { Today, UpToToday, UpTo2100 };
void SetQueryDates(TDM& DM, TDateButton Button);

// The template of a saved query's report: ProgramFolder (ending with "/")
// + "RapportSQL/" + RapportNavn + ".fr3".
std::u16string QueryTemplatePath(const std::u16string& ProgramFolder,
                                 const std::u16string& RapportNavn);

// A report template name that would leave the "RapportSQL" folder or hold a
// control character ("/", "\", ".." or a character below 32).
bool IsUnsafeReportName(std::u16string_view Name);
inline constexpr std::u16string_view UnsafeReportNameMessage =
    u"Rapport navn m\u00E5 ikke indeholde / \\ .. eller styretegn.";

// The "Vis parm" text (lines joined by CR).
std::u16string ParameterHelpText();

}  // namespace tolva
