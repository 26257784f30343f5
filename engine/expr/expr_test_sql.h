#pragma once

// A stand-in for the SQL engine's statement and query managers, for the tests
// of this folder: it parses a minimal SELECT on the statement's expression
// parser, as the SQL engine does for a sub-select.
//
//   [(] SELECT expr {, expr} FROM name [WHERE expr] [)]

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/expr/expr_parser.h"
#include "engine/expr/expr_tree.h"
#include "engine/storage/sql_services.h"

namespace mtest {

class TestStatement;

class TestQuery : public morvat::TMORVATQueryServices {
 public:
  explicit TestQuery(TestStatement& Statement) : FStatement(Statement) {}
  ~TestQuery() override {
    for (morvat::TMORVATExprToken*& tree : Trees)
      morvat::FreeExprTree(tree);
  }

  void AddSubQuery(std::unique_ptr<morvat::TMORVATQueryServices> NewSubQuery) override {
    SubQueries.push_back(std::move(NewSubQuery));
  }
  void ParseQuery(morvat::TMORVATQueryServices* CallingQuery) override;
  void SetWantLiveResult(bool Value) override { WantLiveResult = Value; }
  void SetSubSelectType(morvat::TMORVATSubSelectType Value) override { SubSelectType = Value; }
  std::string StatementText() const override { return Text; }
  morvat::TMORVATBaseObject* AddExtraTable(std::string_view TableName) override {
    ExtraTables.emplace_back(TableName);
    return nullptr;
  }

  // The evaluator's side of a sub-select: the handler stands for the filter
  // on the result rows and answers how many rows it keeps.
  void BuildSubSelectFilter(morvat::TMORVATExprToken& InToken) override {
    ++FilterBuilds;
    ResultCount = OnBuildSubSelectFilter ? OnBuildSubSelectFilter(InToken) : 0;
  }
  std::int32_t ResultRecordCount() override { return ResultCount; }

  TestQuery& SubQuery(std::size_t Index) const {
    return static_cast<TestQuery&>(*SubQueries.at(Index));
  }

  morvat::TMORVATQueryServices* CallingQuery = nullptr;
  // The parser's object context while this query was parsed.
  morvat::TMORVATBaseObject* ContextWhileParsing = nullptr;
  bool WantLiveResult = false;
  morvat::TMORVATSubSelectType SubSelectType = morvat::stNone;
  std::string Text;
  std::vector<std::string> ExtraTables;
  // The select items, then the WHERE condition.
  std::vector<morvat::TMORVATExprToken*> Trees;
  std::vector<std::unique_ptr<morvat::TMORVATQueryServices>> SubQueries;
  std::function<std::int32_t(morvat::TMORVATExprToken& InToken)> OnBuildSubSelectFilter;
  int FilterBuilds = 0;
  std::int32_t ResultCount = 0;

 private:
  TestStatement& FStatement;
};

class TestStatement : public morvat::TMORVATStatementServices {
 public:
  TestStatement() {
    Parser.SetErrorCode(morvat::ErrSQLParse);
    Parser.SetErrorContext("SQL statement");
    Parser.SetObjectContext(&Root);
  }

  std::unique_ptr<morvat::TMORVATQueryServices> CreateQueryManager() override {
    ++QueriesCreated;
    return std::make_unique<TestQuery>(*this);
  }
  morvat::TMORVATObjectList& ConstantParameters() override { return Parameters; }
  void AddConstantParameter(morvat::TMORVATExprToken& Node) override { Parameters.Add(&Node); }
  void Reset() override {}

  // Sets the text and reads its first token.
  void Start(std::string_view Text) {
    Parser.SetExpression(Text);
    Parser.NextToken();
  }

  morvat::TMORVATExprParser Parser{this};
  morvat::TMORVATObjectList Parameters{/*OwnsObjects=*/false};
  int QueriesCreated = 0;
  // The statement's own query, the parser's object context.
  TestQuery Root{*this};
};

inline void TestQuery::ParseQuery(morvat::TMORVATQueryServices* Calling) {
  using namespace morvat;
  TMORVATExprParser& parser = FStatement.Parser;
  CallingQuery = Calling;
  ContextWhileParsing = parser.ObjectContext();
  const bool parentheses = parser.SkipToken('(');
  parser.MarkStatement();
  parser.ErrorIfNotSymbol("SELECT");
  parser.NextToken();
  do {
    Trees.push_back(parser.ParseExpression1(
        {pmAllowAggregates, pmAllowAllFields, pmAllowExtPredicates, pmAllowTableQualifier}));
  } while (parser.SkipToken(','));
  parser.ErrorIfNotSymbol("FROM");
  parser.NextToken();
  if (!parser.TokenIsSymbol()) parser.ExpectedExpressionError("table name");
  parser.NextToken();
  if (parser.CheckTokenSymbol("WHERE")) {
    parser.NextToken();
    Trees.push_back(parser.ParseExpression1(
        {pmAllowExtPredicates, pmAllowParameters, pmAllowSubSelects, pmAllowTableQualifier}));
  }
  if (parentheses) parser.ErrorIfNotSkipToken(')');
  Text = parser.StatementAsString();
}

}  // namespace mtest
