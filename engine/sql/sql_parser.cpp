// Statement recognition and the grammar rules that every kind of statement
// shares: the end of a statement, expressions with their parameter limit,
// table names, correlation names, table lists and joins.

#include <array>
#include <string>
#include <string_view>

#include "engine/base/ansi_case.h"
#include "engine/base/locale_compare.h"
#include "engine/expr/expr_verifier.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/statement_manager.h"

namespace morvat {

namespace {

// The leading keywords of each kind; a kind of two words names the text
// expected when the second word is wrong.
struct TLeadingWords {
  std::string_view First;
  // Empty when the first word alone settles the kind; ParseStatement then looks at no second word.
  std::string_view Second;
  TMORVATStatementType Kind;
  std::string_view Expected;
};

constexpr std::string_view CreateExpected = "TABLE, INDEX, UNIQUE, or NOCASE";
constexpr std::string_view DropExpected = "TABLE or INDEX";

// Rows with the same first word must stand together: ParseStatement finds the first of them and
// walks on only while First stays equal, so a CREATE row placed after ALTER would never be
// matched.
constexpr TLeadingWords LeadingWords[] = {
    {"SELECT", {}, sqlSelect, {}},
    {"INSERT", {}, sqlInsert, {}},
    {"UPDATE", {}, sqlUpdate, {}},
    {"DELETE", {}, sqlDelete, {}},
    {"CREATE", "TABLE", sqlCreateTable, CreateExpected},
    {"CREATE", "INDEX", sqlCreateIndex, CreateExpected},
    {"CREATE", "UNIQUE", sqlCreateIndex, CreateExpected},
    {"CREATE", "NOCASE", sqlCreateIndex, CreateExpected},
    {"ALTER", "TABLE", sqlAlterTable, "TABLE"},
    {"EMPTY", "TABLE", sqlEmptyTable, "TABLE"},
    {"OPTIMIZE", "TABLE", sqlOptimizeTable, "TABLE"},
    {"EXPORT", "TABLE", sqlExportTable, "TABLE"},
    {"IMPORT", "TABLE", sqlImportTable, "TABLE"},
    {"VERIFY", "TABLE", sqlVerifyTable, "TABLE"},
    {"REPAIR", "TABLE", sqlRepairTable, "TABLE"},
    {"UPGRADE", "TABLE", sqlUpgradeTable, "TABLE"},
    {"DROP", "TABLE", sqlDropTable, DropExpected},
    {"DROP", "INDEX", sqlDropIndex, DropExpected},
    {"RENAME", "TABLE", sqlRenameTable, "TABLE"},
    {"START", "TRANSACTION", sqlStartTransaction, "TRANSACTION"},
    {"ROLLBACK", {}, sqlRollback, {}},
    {"COMMIT", {}, sqlCommit, {}},
};

constexpr std::string_view StatementWords =
    "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, "
    "IMPORT, VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT";

// A joined table's correlation name written without AS is neither of these.
constexpr std::array<std::string_view, 2> JoinedTableStopWords{"EXCLUSIVE", "ON"};

// Looks at the current token without consuming it; an empty list matches nothing.
bool IsOneOf(const TMORVATExprParser& Parser, std::span<const std::string_view> Words) {
  for (const std::string_view word : Words)
    if (Parser.CheckTokenSymbol(word)) return true;
  return false;
}

}  // namespace

TMORVATExprParser& TMORVATQueryManager::Parser() const {
  return *FStatementManager.ExpressionParser();
}

TMORVATExprVerifier& TMORVATQueryManager::Verifier() const {
  return *FStatementManager.ExpressionVerifier();
}

// ---------------------------------------------------------------------------
// Recognition

void TMORVATQueryManager::ParseQuery(TMORVATQueryServices* CallingQuery) {
  if (FIsOpen) return;
  // The statement made every query of it (CreateQueryManager).
  FParentQuery = static_cast<TMORVATQueryManager*>(CallingQuery);
  TMORVATExprParser& parser = Parser();
  if (parser.SkipToken('(')) {
    FUsingParentheses = true;
    // Marked once the parenthesis is skipped, so that FStatementText begins at SELECT and not at
    // "(".
    parser.MarkStatement();
    parser.MarkExpression();
    parser.ErrorIfNotSymbol("SELECT");
  } else {
    parser.MarkStatement();
    parser.MarkExpression();
    // A query inside another is a SELECT.
    if (FParentQuery != nullptr) parser.ErrorIfNotSymbol("SELECT");
  }
  // The queries nested in this one (sub-selects, merged queries) mark
  // their own texts.
  const char* mark = parser.StatementMark();
  ParseStatement();
  // Without this the text would begin at the nested query parsed last, because all nested queries
  // share this one parser and its mark.
  parser.RestoreStatementMark(mark);
  FStatementText = parser.StatementAsString();
}

void TMORVATQueryManager::ParseStatement() {
  TMORVATExprParser& parser = Parser();
  const TLeadingWords* words = nullptr;
  for (const TLeadingWords& candidate : LeadingWords) {
    if (parser.CheckTokenSymbol(candidate.First)) {
      words = &candidate;
      break;
    }
  }
  // The lines below dereference words, so they rely on this call not returning.
  if (words == nullptr) parser.ExpectedExpressionError(StatementWords);
  if (!words->Second.empty()) {
    parser.NextToken();
    const TLeadingWords* first = words;
    words = nullptr;
    // For CREATE NOCASE the walk starts at the CREATE TABLE row, passes INDEX and UNIQUE, and
    // stops at NOCASE, which gives sqlCreateIndex. It ends at the ALTER row, where First changes,
    // so CREATE followed by any other word fails with the text of CreateExpected.
    for (const TLeadingWords* candidate = first;
         candidate != std::end(LeadingWords) && candidate->First == first->First; ++candidate) {
      if (parser.CheckTokenSymbol(candidate->Second)) {
        words = candidate;
        break;
      }
    }
    if (words == nullptr) parser.ExpectedExpressionError(first->Expected);
    // Three CREATE rows share sqlCreateIndex, so the word that was written survives only in these
    // two flags. Whatever follows UNIQUE or NOCASE is still unread and is left to
    // ParseCreateIndex.
    FUniqueIndex = words->Second == "UNIQUE";
    FNoCaseIndex = words->Second == "NOCASE";
  }
  FQueryType = words->Kind;
  // The last keyword has to be passed before the context is built, since the text taken below runs
  // from the expression mark set in ParseQuery up to here.
  parser.NextToken();
  // The leading keywords as written, upper-cased: "CREATE TABLE SQL statement".
  SetErrorContext(AnsiUpperCase(parser.ExpressionAsString()) + " SQL statement");

  switch (FQueryType) {
    case sqlSelect:
      return ParseSelect();
    case sqlInsert:
      return ParseInsert();
    case sqlUpdate:
      return ParseUpdate();
    case sqlDelete:
      return ParseDelete();
    case sqlCreateTable:
      return ParseCreateTable();
    case sqlAlterTable:
      return ParseAlterTable();
    case sqlCreateIndex:
      return ParseCreateIndex();
    case sqlStartTransaction:
    case sqlRollback:
    case sqlCommit:
      return ParseTransaction();
    // EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR, UPGRADE, RENAME and both DROP kinds end
    // here, as would a kind added to LeadingWords without a case of its own.
    default:
      return ParseTableMaintenance();
  }
}

void TMORVATQueryManager::ParseNestedQuery(TMORVATQueryManager& Query) {
  // The nested query is the object context while it is parsed; this one
  // comes back also when that fails.
  TMORVATExprParser& parser = Parser();
  struct TRestore {
    TMORVATExprParser& Parser;
    TMORVATBaseObject* Context;
    ~TRestore() { Parser.SetObjectContext(Context); }
  } restore{parser, parser.ObjectContext()};
  // The old context is already saved in restore; with the two steps exchanged, the nested query
  // would be put back as the context.
  parser.SetObjectContext(&Query);
  // Passing this query as the parent is what makes ParseQuery insist on SELECT.
  Query.ParseQuery(this);
}

// Syntax errors come from the parser, while the table limit and duplicate names are reported
// through the verifier, so both need the same context.
void TMORVATQueryManager::SetErrorContext(const std::string& Context) {
  Parser().SetErrorContext(Context);
  Verifier().SetErrorContext(Context);
}

void TMORVATQueryManager::CheckEndOfStatement() {
  // What follows ";" is another statement, not read here.
  TMORVATExprParser& parser = Parser();
  // Only a check: a ";" stays the current token.
  if (!parser.CheckToken(';') && !parser.CheckToken(tkEndOfText))
    parser.ExpectedExpressionError("end of statement");
}

// ---------------------------------------------------------------------------
// Pieces

TMORVATExprTree TMORVATQueryManager::ParseExpression(TExprLevel Level, TMORVATParseOptions Options,
                                                     std::string* Literal) {
  TMORVATExprParser& parser = Parser();
  // The mark moves only when the text is wanted, so a caller that passes no Literal keeps its own
  // expression mark.
  if (Literal != nullptr) parser.MarkExpression();
  // Level is the parser method to start from, such as ParseExpression1 for a join condition. The
  // tree owns the node it returns from here on.
  TMORVATExprTree tree((parser.*Level)(Options));
  if (Literal != nullptr) *Literal = parser.ExpressionAsString();
  return tree;
}

std::string TMORVATQueryManager::ParseTableName() {
  TMORVATExprParser& parser = Parser();
  if (!parser.TokenIsSymbol()) parser.ExpectedExpressionError("table name");
  std::string name = parser.TokenAsString();
  parser.NextToken();
  // A folder and a table.
  if (parser.CheckToken('\\') || parser.CheckToken('/')) {
    parser.NextToken();
    if (!parser.TokenIsSymbol()) parser.ExpectedExpressionError("table name");
    // Either separator is stored as "/", so sales\orders and sales/orders both become
    // sales/orders. One folder at most is read: in a/b/c the name ends at b and the rest is left
    // to the caller.
    name += '/';
    name += parser.TokenAsString();
    parser.NextToken();
  }
  return name;
}

std::string TMORVATQueryManager::ParseDirectName(std::span<const std::string_view> StopWords) {
  TMORVATExprParser& parser = Parser();
  // A missing name is no error: the result is empty and the token stays. In "JOIN t ON ..." the
  // stop word ON is thus kept for ParseJoins instead of becoming the name of t.
  if (!parser.TokenIsSymbol() || IsOneOf(parser, StopWords)) return {};
  std::string name = parser.TokenAsString();
  parser.NextToken();
  return name;
}

std::string TMORVATQueryManager::ParseCorrelationName(std::span<const std::string_view> StopWords) {
  TMORVATExprParser& parser = Parser();
  if (!parser.CheckTokenSymbol("AS")) return ParseDirectName(StopWords);
  // After AS a name is required and StopWords are not consulted.
  parser.NextToken();
  if (!parser.TokenIsSymbol()) parser.ExpectedExpressionError("table correlation name");
  std::string name = parser.TokenAsString();
  parser.NextToken();
  return name;
}

TMORVATSourceTable& TMORVATQueryManager::AddSourceTable() {
  TMORVATExprParser& parser = Parser();
  // Taken before ParseTableName moves on, so the table keeps the position of its name for later
  // errors such as a duplicate correlation name.
  const std::int32_t line = parser.CurLine();
  const std::int32_t column = parser.CurColumn();
  if (FSourceTables.size() >= static_cast<std::size_t>(MaxQueryTables))
    Verifier().GeneralError(
        line, column, "Maximum number of tables (" + std::to_string(MaxQueryTables) + ") exceeded");
  const std::string name = ParseTableName();
  auto table = std::make_unique<TMORVATSourceTable>(*this);
  // Counts from 1 in the order written, joined tables included.
  table->SetOutputOrder(static_cast<std::int32_t>(FSourceTables.size()) + 1);
  table->SetLine(line);
  table->SetColumn(column);
  table->SetTableName(name);
  FSourceTables.push_back(std::move(table));
  // The list holds pointers, so this reference stays valid when later tables make the vector grow;
  // join expressions keep the address.
  return *FSourceTables.back();
}

TMORVATSourceTable& TMORVATQueryManager::ParseTableEntry(
    std::span<const std::string_view> StopWords) {
  TMORVATExprParser& parser = Parser();
  TMORVATSourceTable& table = AddSourceTable();
  const std::string alias = ParseCorrelationName(StopWords);
  if (!alias.empty()) table.SetAliasName(alias);
  // Reached only if StopWords holds EXCLUSIVE or a correlation name came first; otherwise the word
  // has already been taken as the name.
  if (parser.CheckTokenSymbol("EXCLUSIVE")) {
    table.SetExclusive(true);
    parser.NextToken();
  }
  CheckDuplicateAlias(table.AliasName(), table);
  return table;
}

void TMORVATQueryManager::ParseTableList(std::span<const std::string_view> StopWords) {
  TMORVATExprParser& parser = Parser();
  // Counted over the whole list, since ParseJoins lowers it through its reference parameter.
  std::int32_t openParentheses = 0;
  for (;;) {
    while (parser.SkipToken('('))
      ++openParentheses;
    ParseTableEntry(StopWords);
    ParseJoins(openParentheses);
    if (!parser.SkipToken(',')) return;
    // Tables separated by a comma count as joined, just as with JOIN.
    FJoinedResult = true;
  }
}

void TMORVATQueryManager::ParseJoins(std::int32_t& OpenParentheses) {
  TMORVATExprParser& parser = Parser();
  bool joined = false;
  for (;;) {
    // Kept for a bare JOIN, which therefore means the same as INNER JOIN.
    TMORVATJoinType joinType = jtInner;
    if (parser.CheckTokenSymbol("INNER")) {
      parser.NextToken();
    } else if (parser.CheckTokenSymbol("LEFT") || parser.CheckTokenSymbol("RIGHT")) {
      // The type has to be settled before NextToken drops the word. OUTER is optional and changes
      // nothing.
      joinType = parser.CheckTokenSymbol("LEFT") ? jtLeftOuter : jtRightOuter;
      parser.NextToken();
      if (parser.CheckTokenSymbol("OUTER")) parser.NextToken();
    } else if (!parser.CheckTokenSymbol("JOIN")) {
      break;
    }
    parser.ErrorIfNotSymbol("JOIN");
    parser.NextToken();
    TMORVATSourceTable& table = ParseTableEntry(JoinedTableStopWords);
    parser.ErrorIfNotSymbol("ON");
    parser.NextToken();
    TMORVATExprTree condition =
        ParseExpression(&TMORVATExprParser::ParseExpression1,
                        {pmAllowExtPredicates, pmAllowParameters, pmAllowTableQualifier});
    // The expression takes over the condition tree but only points to the table, which
    // FSourceTables owns.
    FJoinExpressions.push_back(
        std::make_unique<TMORVATJoinExpression>(*this, joinType, table, std::move(condition)));
    FJoinedResult = true;
    joined = true;
    // In "((a JOIN b ON x) JOIN c ON y)" the count starts at 2, falls to 1 after x and to 0 after
    // y. A further ")" was not opened by this list, for instance the one ending a sub-select, and
    // is left to the caller.
    while (OpenParentheses > 0 && parser.SkipToken(')'))
      --OpenParentheses;
  }
  // Full outer joins are not supported.
  if (parser.CheckTokenSymbol("FULL")) parser.InvalidExpressionError();
  // Parentheses close only after a join; one still open here fails with ")"
  // (a ")" around a single table is left to the end-of-statement check).
  if (OpenParentheses > 0 && (joined || !parser.CheckToken(')'))) parser.ExpectedTokenError(')');
}

void TMORVATQueryManager::CheckDuplicateAlias(std::string_view AliasName,
                                              const TMORVATSourceTable& NewTable) const {
  for (const auto& table : FSourceTables) {
    // NewTable is already in the list and would otherwise clash with itself. Case is ignored, so T
    // and t are duplicates.
    if (table.get() == &NewTable || CompareTextNoCase(table->AliasName(), AliasName) != 0) continue;
    // The position reported is that of the earlier table, not of the one just added.
    Verifier().GeneralError(table->Line(), table->Column(),
                            "Duplicate table or table correlation name " + std::string(AliasName));
  }
}

}  // namespace morvat
