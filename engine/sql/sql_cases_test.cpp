// The driver of the SQL case files: every file cases/*.case is one test,
// whose cases run in order on one statement each, against one database (the
// test's own folder) for the whole file, so that earlier cases can make what
// later ones read.
//
// A case file holds cases and tables separated by blank lines; a line that
// starts with "#" between them is a comment. A case:
//
//   [offsets LINE COLUMN]       optional: where the statement starts in a
//                               larger script (1 1 without it); the column
//                               shifts the statement's first line only
//   statement line              one or more lines, joined with line feeds
//   ...                         (no blank line inside)
//   ----
//   expectation
//
// Expectations:
//
//   error CODE LINE COLUMN      the statement fails with engine error CODE
//   MESSAGE                     at LINE, COLUMN (0 0 for execution errors),
//                               MESSAGE being the error's own text: for
//                               11949 what stands between "SQL parsing
//                               error - " and " at line"; no line for
//                               an error without a message
//   ok                          the statement prepares and executes
//   affected N                  the same, reporting N rows affected
//   rows                        the statement returns these rows, one a
//   ROW                         line, its columns separated by " | ", NULL
//   ...                         for a null value; in this order when the
//                               statement has an ORDER BY of its own, else
//                               in any order (as a multiset); "rows" alone
//                               for none
//
// A table, made in the database through the cursor for the cases after it:
//
//   table NAME
//   COLUMN TYPE [key] [index] | ...     the columns: TYPE is integer,
//                                       smallint, float, date, string(N),
//                                       memo or blob(N) (a BLOB of sub-type
//                                       N); the key columns, in order, make
//                                       the primary index (none: the
//                                       automatic one); each index column
//                                       gets a secondary index of its name
//   VALUE | ...                         a row: NULL, a number, a date
//   ...                                 (yyyy-mm-dd) or a text as it stands
//
// Values in rows are written the same way: integers and floats in their
// shortest decimal form, dates yyyy-mm-dd, texts, memos and BLOBs as they
// are.
//
// For example:
//
//   # The keyword after the select list.
//   offsets 3 10
//   SELECT a FORM t
//   ----
//   error 11949 3 24
//   Expected FROM but instead found t in SELECT SQL statement
//
// A failing case is reported at its file and line (the line of its first
// statement line).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/literals.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/sql/source_table_fixture.h"

namespace mtest {
namespace {

using namespace morvat;

// A table a case file makes.
struct TSqlFixtureTable {
  std::string Name;
  std::vector<TMORVATFieldDefinition> Fields;
  std::vector<std::int16_t> Key;
  std::vector<std::int16_t> Indexed;
  std::vector<std::vector<TSqlValue>> Rows;
};

struct TSqlCase {
  std::string FileName;
  std::int32_t FileLine = 0;
  // A table to make instead of a statement to run.
  std::optional<TSqlFixtureTable> Table;
  std::string Statement;
  std::int32_t LineOffset = 1;
  std::int32_t ColumnOffset = 1;
  enum class TExpect { Error, Ok, Rows } Expect = TExpect::Ok;
  TSqlError Error;
  std::vector<std::string> Rows;
  // The rows affected that an "affected" case expects; -1 for any.
  std::int32_t Affected = -1;
};

std::string TrimBlanks(std::string_view Text) {
  while (!Text.empty() && Text.front() == ' ')
    Text.remove_prefix(1);
  while (!Text.empty() && Text.back() == ' ')
    Text.remove_suffix(1);
  return std::string(Text);
}

// The parts of a line between " | ", trimmed.
std::vector<std::string> SplitColumns(std::string_view Line) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t bar = Line.find(" | ");
    parts.push_back(TrimBlanks(Line.substr(0, bar)));
    if (bar == std::string_view::npos) return parts;
    Line.remove_prefix(bar + 3);
  }
}

// A column of a table block: NAME TYPE [key] [index]; false when malformed.
bool ReadColumn(const std::string& Text, TSqlFixtureTable& Table) {
  std::istringstream words(Text);
  std::string name;
  std::string type;
  if (!(words >> name >> type)) return false;
  TMORVATFieldDefinition field;
  std::uint16_t length = 0;
  unsigned subType = 0;
  if (type == "integer") {
    field = FieldDef(name, dtInteger);
  } else if (type == "smallint") {
    field = FieldDef(name, dtSmallInt);
  } else if (type == "float") {
    field = FieldDef(name, dtFloat);
  } else if (type == "date") {
    field = FieldDef(name, dtDate);
  } else if (type == "memo") {
    field = FieldDef(name, dtBlob, 0, sbMemo);
  } else if (std::sscanf(type.c_str(), "string(%hu)", &length) == 1) {
    field = FieldDef(name, dtString, length);
  } else if (std::sscanf(type.c_str(), "blob(%u)", &subType) == 1 && subType < 256) {
    field = FieldDef(name, dtBlob, 0, static_cast<TMORVATSubType>(subType));
  } else {
    return false;
  }
  Table.Fields.push_back(field);
  const auto number = static_cast<std::int16_t>(Table.Fields.size());
  for (std::string flag; words >> flag;) {
    if (flag == "key")
      Table.Key.push_back(number);
    else if (flag == "index")
      Table.Indexed.push_back(number);
    else
      return false;
  }
  return true;
}

// A value of a row for the field; false when it does not read as one.
bool ReadValue(const std::string& Text, const TMORVATFieldDefinition& Field, TSqlValue& Value) {
  if (Text == "NULL") {
    Value = NullValue;
    return true;
  }
  try {
    switch (Field.DataType) {
      case dtInteger:
      case dtSmallInt:
        Value = static_cast<std::int32_t>(std::stol(Text));
        return true;
      case dtFloat:
        Value = std::stod(Text);
        return true;
      case dtDate:
        Value = EngineStrToDate(Text);
        return true;
      default:
        Value = Text;
        return true;
    }
  } catch (const std::exception&) {
    return false;
  }
}

// The cases of a file; a malformed case is reported (at its line) and left out.
std::vector<TSqlCase> ReadCaseFile(const std::filesystem::path& Path) {
  std::ifstream file(Path);
  EXPECT_TRUE(file.is_open()) << Path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  const std::string name = Path.string();
  std::vector<TSqlCase> cases;
  std::size_t i = 0;
  auto malformed = [&](std::size_t Line, const std::string& What) {
    ADD_FAILURE_AT(name.c_str(), static_cast<int>(Line + 1)) << "malformed case: " << What;
  };
  while (i < lines.size()) {
    if (lines[i].empty() || lines[i][0] == '#') {
      ++i;
      continue;
    }
    TSqlCase sqlCase;
    sqlCase.FileName = name;
    const std::size_t start = i;
    if (lines[i].rfind("table ", 0) == 0) {
      sqlCase.FileLine = static_cast<std::int32_t>(i + 1);
      TSqlFixtureTable table;
      table.Name = TrimBlanks(lines[i].substr(6));
      bool valid = i + 1 < lines.size() && !lines[i + 1].empty();
      if (valid)
        for (const std::string& column : SplitColumns(lines[i + 1]))
          valid = valid && ReadColumn(column, table);
      i += 2;
      for (; valid && i < lines.size() && !lines[i].empty(); ++i) {
        const std::vector<std::string> values = SplitColumns(lines[i]);
        valid = values.size() == table.Fields.size();
        std::vector<TSqlValue>& row = table.Rows.emplace_back();
        for (std::size_t n = 0; valid && n < values.size(); ++n)
          valid = ReadValue(values[n], table.Fields[n], row.emplace_back());
      }
      if (!valid) {
        malformed(start, "a table needs its name, its columns and rows of their values");
        while (i < lines.size() && !lines[i].empty())
          ++i;
        continue;
      }
      sqlCase.Table = std::move(table);
      cases.push_back(std::move(sqlCase));
      continue;
    }
    int lineOffset = 1;
    int columnOffset = 1;
    char rest = 0;
    if (std::sscanf(lines[i].c_str(), "offsets %d %d %c", &lineOffset, &columnOffset, &rest) == 2) {
      sqlCase.LineOffset = lineOffset;
      sqlCase.ColumnOffset = columnOffset;
      ++i;
    }
    sqlCase.FileLine = static_cast<std::int32_t>(i + 1);
    std::vector<std::string> statement;
    while (i < lines.size() && !lines[i].empty() && lines[i] != "----")
      statement.push_back(lines[i++]);
    if (statement.empty() || i >= lines.size() || lines[i] != "----" || i + 1 >= lines.size()) {
      malformed(start, "a statement, \"----\" and an expectation are needed");
      while (i < lines.size() && !lines[i].empty())
        ++i;
      continue;
    }
    for (std::size_t n = 0; n < statement.size(); ++n)
      sqlCase.Statement += (n > 0 ? "\n" : "") + statement[n];
    const std::string& expectation = lines[++i];
    ++i;
    unsigned code = 0;
    int line = 0;
    int column = 0;
    int affected = 0;
    if (expectation == "ok") {
      sqlCase.Expect = TSqlCase::TExpect::Ok;
    } else if (std::sscanf(expectation.c_str(), "affected %d %c", &affected, &rest) == 1) {
      sqlCase.Expect = TSqlCase::TExpect::Ok;
      sqlCase.Affected = affected;
    } else if (expectation == "rows") {
      sqlCase.Expect = TSqlCase::TExpect::Rows;
      while (i < lines.size() && !lines[i].empty())
        sqlCase.Rows.push_back(lines[i++]);
    } else if (std::sscanf(expectation.c_str(), "error %u %d %d %c", &code, &line, &column,
                           &rest) == 3) {
      // An error without a message of its own has no message line.
      sqlCase.Expect = TSqlCase::TExpect::Error;
      const bool message = i < lines.size() && !lines[i].empty();
      sqlCase.Error = {
          static_cast<TMORVATErrorCode>(code), message ? lines[i++] : "", line, column, {}};
    } else {
      malformed(start, "unknown expectation \"" + expectation + "\"");
      while (i < lines.size() && !lines[i].empty())
        ++i;
      continue;
    }
    if (i < lines.size() && !lines[i].empty()) {
      malformed(i, "a blank line must end the case");
      while (i < lines.size() && !lines[i].empty())
        ++i;
    }
    cases.push_back(std::move(sqlCase));
  }
  return cases;
}

std::vector<std::string> CaseFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(MORVAT_SQL_CASES_DIR))
    if (entry.path().extension() == ".case") files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  return files;
}

class SqlCaseFile : public SourceTableTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void MakeFixtureTable(const TSqlCase& Case) {
    const TSqlFixtureTable& table = *Case.Table;
    TMORVATIndexDefinition primary = AutoPrimaryIndexDefinition;
    if (!table.Key.empty()) {
      primary = {};
      primary.KeyUnique = true;
      std::copy(table.Key.begin(), table.Key.end(), primary.KeyFields.begin());
    }
    std::vector<TMORVATIndexDefinition> secondary;
    for (const std::int16_t field : table.Indexed)
      secondary.push_back(
          Index(table.Fields[static_cast<std::size_t>(field - 1)].FieldName.View(), {field}));
    const TSqlError error = SqlErrorOf(
        [&] { MakeTable(table.Name, table.Fields, primary, table.Rows, nullptr, 0, secondary); });
    if (error.Code != 0)
      ADD_FAILURE_AT(Case.FileName.c_str(), Case.FileLine)
          << "table " << table.Name << " not made: " << error;
  }

  void Run(const TSqlCase& Case) {
    if (Case.Table.has_value()) return MakeFixtureTable(Case);
    const char* file = Case.FileName.c_str();
    TMORVATStatementManager statement(*Database);
    TMORVATCursor* result = nullptr;
    std::vector<std::string> rows;
    const TSqlError error = SqlErrorOf([&] {
      statement.PrepareStatement(Case.Statement, Case.LineOffset, Case.ColumnOffset);
      std::string plan;
      statement.ExecuteStatement(result, {}, {}, /*GenPlan=*/false, plan);
      if (result != nullptr) rows = ResultRows(*result);
    });
    if (Case.Expect == TSqlCase::TExpect::Error) {
      if (!(error == Case.Error))
        ADD_FAILURE_AT(file, Case.FileLine)
            << "statement:\n"
            << Case.Statement << "\nexpected error " << Case.Error << "\nbut got " << error;
      return;
    }
    if (error.Code != 0) {
      ADD_FAILURE_AT(file, Case.FileLine) << "statement:\n"
                                          << Case.Statement << "\nfailed with " << error;
      return;
    }
    if (Case.Affected >= 0 && statement.RowsAffected() != Case.Affected)
      ADD_FAILURE_AT(file, Case.FileLine)
          << "statement:\n"
          << Case.Statement << "\naffected " << statement.RowsAffected() << " rows, not "
          << Case.Affected;
    if (Case.Expect != TSqlCase::TExpect::Rows) return;
    if (result == nullptr) {
      ADD_FAILURE_AT(file, Case.FileLine) << "statement:\n" << Case.Statement << "\ngave no rows";
      return;
    }
    std::vector<std::string> expected = Case.Rows;
    // Without an ORDER BY of its own the statement's rows come in any order.
    const TMORVATQueryManager& query = *statement.QueryManager();
    if (!query.OrderedResult() || query.AutoOrderedResult()) {
      std::sort(expected.begin(), expected.end());
      std::sort(rows.begin(), rows.end());
    }
    if (rows != expected) {
      std::string got;
      for (const std::string& row : rows)
        got += "\n  " + row;
      ADD_FAILURE_AT(file, Case.FileLine) << "statement:\n"
                                          << Case.Statement << "\ngave the rows:" << got;
    }
  }
};

TEST_P(SqlCaseFile, Cases) {
  const std::vector<TSqlCase> cases =
      ReadCaseFile(std::filesystem::path(MORVAT_SQL_CASES_DIR) / GetParam());
  EXPECT_FALSE(cases.empty()) << GetParam() << " holds no case";
  for (const TSqlCase& sqlCase : cases)
    Run(sqlCase);
}

INSTANTIATE_TEST_SUITE_P(Files, SqlCaseFile, ::testing::ValuesIn(CaseFiles()),
                         [](const ::testing::TestParamInfo<std::string>& Info) {
                           std::string name = Info.param.substr(0, Info.param.rfind('.'));
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace mtest
