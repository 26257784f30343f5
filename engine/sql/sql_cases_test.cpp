// The driver of the SQL case files: every file cases/*.case is one test,
// whose cases run in order on one statement each, against one database (the
// test's own folder) for the whole file, so that earlier cases can make what
// later ones read.
//
// A case file holds cases separated by blank lines; a line that starts with
// "#" between cases is a comment. A case:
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
//                               error - " and " at line"
//   ok                          the statement prepares and executes
//   rows                        the statement returns these rows, one a
//   ROW                         line, its columns separated by " | ", NULL
//   ...                         for a null value; in this order when the
//                               statement has an ORDER BY of its own, else
//                               in any order (as a multiset)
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

#include "engine/sql/sql_test_fixture.h"

namespace mtest {
namespace {

using namespace morvat;

struct TSqlCase {
  std::string FileName;
  std::int32_t FileLine = 0;
  std::string Statement;
  std::int32_t LineOffset = 1;
  std::int32_t ColumnOffset = 1;
  enum class TExpect { Error, Ok, Rows } Expect = TExpect::Ok;
  TSqlError Error;
  std::vector<std::string> Rows;
};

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
    if (expectation == "ok") {
      sqlCase.Expect = TSqlCase::TExpect::Ok;
    } else if (expectation == "rows") {
      sqlCase.Expect = TSqlCase::TExpect::Rows;
      while (i < lines.size() && !lines[i].empty())
        sqlCase.Rows.push_back(lines[i++]);
    } else if (std::sscanf(expectation.c_str(), "error %u %d %d %c", &code, &line, &column,
                           &rest) == 3 &&
               i < lines.size() && !lines[i].empty()) {
      sqlCase.Expect = TSqlCase::TExpect::Error;
      sqlCase.Error = {static_cast<TMORVATErrorCode>(code), lines[i++], line, column, {}};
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

class SqlCaseFile : public SqlTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void Run(const TSqlCase& Case) {
    const char* file = Case.FileName.c_str();
    TMORVATStatementManager statement(*Database);
    TMORVATCursor* result = nullptr;
    const TSqlError error = SqlErrorOf([&] {
      statement.PrepareStatement(Case.Statement, Case.LineOffset, Case.ColumnOffset);
      std::string plan;
      statement.ExecuteStatement(result, {}, {}, /*GenPlan=*/false, plan);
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
    if (Case.Expect == TSqlCase::TExpect::Rows)
      ADD_FAILURE_AT(file, Case.FileLine) << "rows cannot be compared yet: no result cursor";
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
