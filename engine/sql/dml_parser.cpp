// The grammar of the statements that change rows:
//
//   INSERT INTO table [[AS] alias] [EXCLUSIVE]
//     [( column {, column} )]
//     VALUES ( value {, value} ) | SELECT ... | ( SELECT ... )
//     [COMMIT INTERVAL n [FLUSH] | COMMIT FLUSH]
//   UPDATE table [[AS] alias] [EXCLUSIVE]
//     SET column = value {, column = value}
//     [FROM entry {, entry}]          the first entry names the table again
//     [WHERE condition] [COMMIT ...]
//     [NOJOINOPTIMIZE] [JOINOPTIMIZECOSTS] [NOWHEREJOINS]
//   DELETE FROM entry {, entry}       the first entry is the table
//     [WHERE condition] [COMMIT ...]
//     [NOJOINOPTIMIZE] [JOINOPTIMIZECOSTS] [NOWHEREJOINS]
//
// Entries and joins are those of SELECT's FROM. The table a statement
// changes is its first source table. An INSERT without a column list has the
// one target column "*" (all columns); its source query is a SELECT of its
// own, read to its end (ORDER BY, merges and trailing options included), in
// SubQueries.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/locale_compare.h"
#include "engine/base/name_helpers.h"
#include "engine/expr/expr_verifier.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

namespace {

// An INSERT target's correlation name written without AS is none of these.
constexpr std::array<std::string_view, 3> InsertAliasStopWords{"EXCLUSIVE", "VALUES", "SELECT"};
// Nor an UPDATE target's of these.
constexpr std::array<std::string_view, 2> UpdateAliasStopWords{"EXCLUSIVE", "SET"};
// Nor a FROM entry's of UPDATE and DELETE of these. FULL is among them so
// that a FULL JOIN is refused rather than read as an alias followed by an
// inner join, as in SELECT.
constexpr std::array<std::string_view, 11> ChangeFromStopWords{"EXCLUSIVE",
                                                               "LEFT",
                                                               "RIGHT",
                                                               "INNER",
                                                               "JOIN",
                                                               "WHERE",
                                                               "COMMIT",
                                                               "NOJOINOPTIMIZE",
                                                               "JOINOPTIMIZECOSTS",
                                                               "NOWHEREJOINS",
                                                               "FULL"};

constexpr TMORVATParseOptions TargetColumnOptions{pmAllowTableQualifier};
constexpr TMORVATParseOptions InsertValueOptions{pmAllowExtPredicates, pmAllowParameters};
constexpr TMORVATParseOptions UpdateValueOptions{pmAllowExtPredicates, pmAllowParameters,
                                                 pmAllowTableQualifier};
constexpr TMORVATParseOptions WhereOptions{pmAllowExtPredicates, pmAllowParameters,
                                           pmAllowSubSelects, pmAllowTableQualifier};

// The expected-expression error naming Expected, for text already read
// (Found, which began at Line and Column).
[[noreturn]] void ExpectedAt(TMORVATExprVerifier& Verifier, std::int32_t Line, std::int32_t Column,
                             const std::string& Found, std::string_view Expected) {
  TMORVATExprTree node(new TMORVATExprToken());
  node->SetTokenLiteral(Found);
  node->SetLine(Line);
  node->SetColumn(Column);
  Verifier.ExpectedExpressionError(node.get(), Expected);
}

}  // namespace

// ---------------------------------------------------------------------------
// INSERT

void TMORVATQueryManager::ParseInsert() {
  TMORVATExprParser& parser = Parser();
  FWantLiveResult = true;
  parser.ErrorIfNotSymbol("INTO");
  parser.NextToken();
  // No other table can have the target's name yet.
  TMORVATSourceTable& target = AddSourceTable();
  const std::string alias = ParseCorrelationName(InsertAliasStopWords);
  if (!alias.empty()) target.SetAliasName(alias);
  if (parser.CheckTokenSymbol("EXCLUSIVE")) {
    target.SetExclusive(true);
    parser.NextToken();
  }

  // "(" opens the column list or a source query in parentheses.
  bool sourceInParentheses = false;
  if (parser.SkipToken('(')) {
    if (parser.CheckTokenSymbol("SELECT")) {
      sourceInParentheses = true;
    } else {
      do {
        ParseTargetColumn();
      } while (parser.SkipToken(','));
      parser.ErrorIfNotSkipToken(')');
    }
  }
  if (FUpdateFields.empty()) {
    // All columns: a column "*" where the list would stand, so that errors
    // about the number of columns point there.
    parser.MarkSaveToken();
    auto all = std::make_unique<TMORVATUpdateField>(*this);
    all->FExpressionTokens.reset(parser.GetNewExpToken());
    all->FExpressionTokens->SetTokenType(etFIELD);
    all->FExpressionTokens->SetTokenLiteral("*");
    all->FExpressionTokens->SetFieldName("*");
    all->FExpressionLiteral = "*";
    all->FFieldName = "*";
    FUpdateFields.push_back(std::move(all));
  }

  if (!sourceInParentheses && parser.CheckTokenSymbol("VALUES")) {
    parser.NextToken();
    parser.ErrorIfNotSkipToken('(');
    do {
      ParseUpdateValue(InsertValueOptions);
    } while (parser.SkipToken(','));
    parser.ErrorIfNotSkipToken(')');
  } else {
    if (!parser.CheckTokenSymbol("SELECT")) parser.ExpectedExpressionError("VALUES or SELECT");
    ParseInsertSource(sourceInParentheses);
  }
  ParseCommitOption();
  CheckEndOfStatement();
}

void TMORVATQueryManager::ParseInsertSource(bool InParentheses) {
  auto created = std::make_unique<TMORVATQueryManager>(FStatementManager);
  TMORVATQueryManager& source = *created;
  AddSubQuery(std::move(created));
  source.SetWantLiveResult(true);
  source.SetSubSelectType(stInsertSelect);
  // Written in parentheses, the source query closes them itself, as a
  // statement in parentheses does: before any UNION, INTERSECT or EXCEPT.
  source.FUsingParentheses = InParentheses;
  ParseNestedQuery(source);
}

void TMORVATQueryManager::ParseTargetColumn() {
  FUpdateFields.push_back(std::make_unique<TMORVATUpdateField>(*this));
  TMORVATUpdateField& field = *FUpdateFields.back();
  field.FExpressionTokens = ParseExpression(&TMORVATExprParser::ParseExpression8,
                                            TargetColumnOptions, &field.FExpressionLiteral);
  const TMORVATExprToken& column = *field.FExpressionTokens;
  Verifier().CheckFieldTokenType(&column);
  field.FAliasName = column.SourceAlias();
  field.FFieldName = column.FieldName();
}

void TMORVATQueryManager::ParseUpdateValue(TMORVATParseOptions Options) {
  FUpdateValues.push_back(std::make_unique<TMORVATUpdateValue>(*this));
  TMORVATUpdateValue& value = *FUpdateValues.back();
  value.FExpressionTokens =
      ParseExpression(&TMORVATExprParser::ParseExpression1, Options, &value.FExpressionLiteral);
}

// ---------------------------------------------------------------------------
// UPDATE

void TMORVATQueryManager::ParseUpdate() {
  TMORVATExprParser& parser = Parser();
  FWantLiveResult = true;
  TMORVATSourceTable& target = AddSourceTable();
  const std::string alias = ParseCorrelationName(UpdateAliasStopWords);
  if (!alias.empty()) target.SetAliasName(alias);
  if (parser.CheckTokenSymbol("EXCLUSIVE")) {
    target.SetExclusive(true);
    parser.NextToken();
  }
  parser.ErrorIfNotSymbol("SET");
  parser.NextToken();
  do {
    ParseTargetColumn();
    parser.ErrorIfNotSkipToken('=');
    ParseUpdateValue(UpdateValueOptions);
  } while (parser.SkipToken(','));
  if (parser.CheckTokenSymbol("FROM")) {
    parser.NextToken();
    ParseUpdateFrom();
  }
  ParseWhere();
  ParseCommitOption();
  ParseJoinOptions();
  CheckEndOfStatement();
}

void TMORVATQueryManager::ParseUpdateFrom() {
  TMORVATExprParser& parser = Parser();
  // As SELECT's table list, "(" counted across the entries.
  std::int32_t openParentheses = 0;
  for (bool first = true;; first = false) {
    while (parser.SkipToken('('))
      ++openParentheses;
    if (first)
      ParseUpdateFromTarget();
    else
      ParseTableEntry(ChangeFromStopWords);
    ParseJoins(openParentheses);
    if (!parser.SkipToken(',')) return;
    FJoinedResult = true;
  }
}

void TMORVATQueryManager::ParseUpdateFromTarget() {
  // The entry is the target itself: its name (without folder and data file
  // extension, any case) and a correlation name written for it must be the
  // target's.
  TMORVATExprParser& parser = Parser();
  TMORVATSourceTable& target = *FSourceTables.front();
  std::int32_t line = parser.CurLine();
  std::int32_t column = parser.CurColumn();
  parser.MarkExpression();
  const std::string written = ExtractFileNameNoExt(NormalizePathDelimiters(ParseTableName()),
                                                   GetEngineManager().DataExtension());
  if (CompareTextNoCase(written, target.TableName()) != 0)
    ExpectedAt(Verifier(), line, column, parser.ExpressionAsString(), "UPDATE table name");
  line = parser.CurLine();
  column = parser.CurColumn();
  parser.MarkExpression();
  const std::string alias = ParseCorrelationName(ChangeFromStopWords);
  if (!alias.empty() && CompareTextNoCase(alias, target.AliasName()) != 0)
    ExpectedAt(Verifier(), line, column, parser.ExpressionAsString(),
               "UPDATE table correlation name");
  if (parser.CheckTokenSymbol("EXCLUSIVE")) {
    target.SetExclusive(true);
    parser.NextToken();
  }
}

// ---------------------------------------------------------------------------
// DELETE

void TMORVATQueryManager::ParseDelete() {
  TMORVATExprParser& parser = Parser();
  FWantLiveResult = true;
  parser.ErrorIfNotSymbol("FROM");
  parser.NextToken();
  ParseTableList(ChangeFromStopWords);
  ParseWhere();
  ParseCommitOption();
  ParseJoinOptions();
  CheckEndOfStatement();
}

// ---------------------------------------------------------------------------
// What UPDATE and DELETE share

void TMORVATQueryManager::ParseWhere() {
  TMORVATExprParser& parser = Parser();
  if (!parser.CheckTokenSymbol("WHERE")) return;
  parser.NextToken();
  FWhereExpressionTokens = ParseExpression(&TMORVATExprParser::ParseExpression1, WhereOptions);
  FHasWhereExpression = true;
}

void TMORVATQueryManager::ParseCommitOption() {
  TMORVATExprParser& parser = Parser();
  if (!parser.CheckTokenSymbol("COMMIT")) return;
  parser.NextToken();
  if (parser.CheckTokenSymbol("INTERVAL")) {
    parser.NextToken();
    FCommitInterval =
        static_cast<std::int32_t>(ParseIntegerValue(std::numeric_limits<std::int32_t>::max()));
    FCommitIntervalSet = true;
    if (!parser.CheckTokenSymbol("FLUSH")) return;
  } else if (!parser.CheckTokenSymbol("FLUSH")) {
    parser.ExpectedExpressionError("INTERVAL and/or FLUSH");
  }
  FCommitFlush = true;
  parser.NextToken();
}

}  // namespace morvat
