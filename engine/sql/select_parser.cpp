// The SELECT grammar, also of sub-selects, merged queries and the source
// query of INSERT ... SELECT:
//
//   SELECT @@IDENTITY
//   SELECT [ALL] [DISTINCT] item {, item} [INTO table]
//     FROM entry {, entry}                     entry: {(} table [[AS] alias]
//     [WHERE condition]                               [EXCLUSIVE] {join}
//     [GROUP BY column {, column}]              join: [INNER | LEFT [OUTER] |
//     [HAVING condition]                              RIGHT [OUTER]] JOIN table
//     [ORDER BY column [ASC | DESC] {, ...} [NOCASE]] [[AS] alias] [EXCLUSIVE]
//     [TOP n] [LOCALE CODE n | LOCALE name]           ON condition {)}
//     [ENCRYPTED WITH 'password'] [NOJOINOPTIMIZE]
//     [JOINOPTIMIZECOSTS] [NOWHEREJOINS]
//     {UNION | INTERSECT | EXCEPT [ALL | DISTINCT] SELECT ...}
//     [ORDER BY ...] [trailing options]        (of the whole merged result)
//
// An item is an expression with an optional [AS] name; a column is a column
// reference or a select-list position. A statement may be written in
// parentheses. Merged queries take no ORDER BY and no merges of their own.

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "engine/base/byte_order.h"
#include "engine/expr/expr_verifier.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

namespace {

// A FROM entry's correlation name written without AS is none of these.
// FULL is among them so that a FULL JOIN is refused rather than read as an
// alias followed by an inner join.
constexpr std::array<std::string_view, 20> FromStopWords{
    "EXCLUSIVE",    "LEFT",      "RIGHT",     "INNER",          "JOIN",
    "WHERE",        "ORDER",     "GROUP",     "HAVING",         "TOP",
    "RANGE",        "ENCRYPTED", "LOCALE",    "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS",
    "NOWHEREJOINS", "UNION",     "INTERSECT", "EXCEPT",         "FULL"};

// The source query of an INSERT leaves COMMIT to the INSERT.
constexpr std::array<std::string_view, FromStopWords.size() + 1> InsertSourceStopWords = [] {
  std::array<std::string_view, FromStopWords.size() + 1> words{};
  for (std::size_t i = 0; i < FromStopWords.size(); ++i)
    words[i] = FromStopWords[i];
  words.back() = "COMMIT";
  return words;
}();

constexpr TMORVATParseOptions SelectItemOptions{pmAllowAggregates, pmAllowAllFields,
                                                pmAllowExtPredicates, pmAllowTableQualifier};
constexpr TMORVATParseOptions WhereOptions{pmAllowExtPredicates, pmAllowParameters,
                                           pmAllowSubSelects, pmAllowTableQualifier};
constexpr TMORVATParseOptions HavingOptions{pmAllowAggregates, pmAllowExtPredicates,
                                            pmAllowTableQualifier};
constexpr TMORVATParseOptions ColumnOptions{pmAllowTableQualifier};

bool IsAggregateCall(const TMORVATExprToken& Node) {
  return Node.TokenType() == etFUNC && AggregateCalculation(Node.TokenOperator()) != rcNone;
}

// A walk over a tree, depth first from the left: the visitor answers for
// each node whether to go into its operands, to pass over them, or to stop
// the walk at it. Trees are at most MaxExprTreeDepth deep.
enum class TWalk : std::uint8_t { Descend, Skip, Stop };

// The node the walk stopped at; nil when it went through.
template <class TVisit>
TMORVATExprToken* WalkTree(TMORVATExprToken* Node, TVisit&& Visit) {
  if (Node == nullptr) return nullptr;
  const TWalk walk = Visit(*Node);
  if (walk == TWalk::Stop) return Node;
  if (walk == TWalk::Skip) return nullptr;
  if (TMORVATExprToken* found = WalkTree(Node->LeftExpToken(), Visit)) return found;
  if (TMORVATExprToken* found = WalkTree(Node->RightExpToken(), Visit)) return found;
  for (std::int32_t i = 0; i < Node->ArgumentCount(); ++i)
    if (TMORVATExprToken* found = WalkTree(Node->GetArgumentExpToken(i), Visit)) return found;
  return nullptr;
}

// The lines and columns of a tree into its copy (which CopyExprTree leaves
// out), so that errors found in the copy point into the statement.
void CopyPositions(const TMORVATExprToken& Original, TMORVATExprToken& Copy) {
  Copy.SetLine(Original.Line());
  Copy.SetColumn(Original.Column());
  if (Original.LeftExpToken() != nullptr)
    CopyPositions(*Original.LeftExpToken(), *Copy.LeftExpToken());
  if (Original.RightExpToken() != nullptr)
    CopyPositions(*Original.RightExpToken(), *Copy.RightExpToken());
  for (std::int32_t i = 0; i < Original.ArgumentCount(); ++i)
    if (Original.GetArgumentExpToken(i) != nullptr)
      CopyPositions(*Original.GetArgumentExpToken(i), *Copy.GetArgumentExpToken(i));
}

// The digits of an integer token as a number no larger than Max; false when
// it is larger.
bool IntegerTokenValue(std::string_view Digits, std::uint64_t Max, std::uint64_t& Value) {
  const auto [end, error] = std::from_chars(Digits.data(), Digits.data() + Digits.size(), Value);
  return error == std::errc() && end == Digits.data() + Digits.size() && Value <= Max;
}

}  // namespace

void TMORVATQueryManager::ParseSelect() {
  TMORVATExprParser& parser = Parser();
  if (parser.CheckToken('@')) {
    parser.NextToken();
    parser.ErrorIfNotSkipToken('@');
    parser.ErrorIfNotSymbol("IDENTITY");
    parser.NextToken();
    FIdentityOnly = true;
    return CheckEndOfStatement();
  }
  if (parser.CheckTokenSymbol("ALL")) parser.NextToken();
  if (parser.CheckTokenSymbol("DISTINCT")) {
    FDistinctResult = true;
    FDistinctPosition = {parser.CurLine(), parser.CurColumn()};
    parser.NextToken();
  }
  do {
    ParseSelectItem();
  } while (parser.SkipToken(','));
  if (FResultFields.size() == 1) {
    const TMORVATResultField& only = *FResultFields.front();
    FSelectAllColumns =
        !only.IsExpression() && only.CalculationType() == rcNone && only.FieldName() == "*";
  }

  if (parser.CheckTokenSymbol("INTO")) {
    // Only the statement's own query writes into a table.
    if (FParentQuery != nullptr) parser.InvalidExpressionError();
    parser.NextToken();
    FResultTableName = ParseTableName();
    FWantLiveResult = false;
  }
  parser.ErrorIfNotSymbol("FROM");
  parser.NextToken();
  if (FSubSelectType == stInsertSelect)
    ParseTableList(InsertSourceStopWords);
  else
    ParseTableList(FromStopWords);

  if (parser.CheckTokenSymbol("WHERE")) {
    parser.NextToken();
    FWhereExpressionTokens = ParseExpression(&TMORVATExprParser::ParseExpression1, WhereOptions);
    FHasWhereExpression = true;
  }
  if (parser.CheckTokenSymbol("GROUP")) {
    FGroupByPosition = {parser.CurLine(), parser.CurColumn()};
    parser.NextToken();
    parser.ErrorIfNotSymbol("BY");
    parser.NextToken();
    FGroupedResult = true;
    ParseGroupBy();
  }
  if (parser.CheckTokenSymbol("HAVING")) {
    parser.NextToken();
    FHavingExpressionTokens = ParseExpression(&TMORVATExprParser::ParseExpression1, HavingOptions);
    FHasHavingExpression = true;
    FHavingResult = true;
  }
  if (!IsMergeQuery() && parser.CheckTokenSymbol("ORDER")) ParseOrderBy();
  ParseTrailingOptions();
  if (FUsingParentheses) parser.ErrorIfNotSkipToken(')');
  if (IsMergeQuery()) return;

  if (!FOrderedResult) ParseMergeQueries();
  // A sub-select is read in the order of its first column.
  if (FSubSelectType == stSubSelect && !FOrderedResult) SetAutoOrder();
  if (FSubSelectType == stNone) CheckEndOfStatement();
}

// ---------------------------------------------------------------------------
// The select list

void TMORVATQueryManager::ParseSelectItem() {
  TMORVATExprParser& parser = Parser();
  FResultFields.push_back(std::make_unique<TMORVATResultField>(*this));
  TMORVATResultField& field = *FResultFields.back();
  field.FExpressionTokens = ParseExpression(&TMORVATExprParser::ParseExpression1, SelectItemOptions,
                                            &field.FExpressionLiteral);
  TMORVATExprToken& tree = *field.FExpressionTokens;
  if (tree.TokenType() == etFIELD) {
    field.FAliasName = tree.SourceAlias();
    field.SetFieldName(tree.FieldName());
  } else if (IsAggregateCall(tree)) {
    SetupAggregate(field, tree, field.FExpressionLiteral);
  } else if (ContainsAggregate(&tree)) {
    AddAggregateColumns(field);
  } else {
    field.FIsExpression = true;
    FHasExpressions = true;
  }

  // The result name: AS and a column name, or a column name directly.
  if (parser.CheckTokenSymbol("AS")) {
    parser.NextToken();
  } else if (!parser.TokenIsSymbol() || parser.CheckTokenSymbol("INTO") ||
             parser.CheckTokenSymbol("FROM")) {
    return;
  }
  std::string literal;
  TMORVATExprTree name =
      ParseExpression(&TMORVATExprParser::ParseExpression8, ColumnOptions, &literal);
  Verifier().CheckFieldTokenType(name.get());
  field.FResultName = name->FieldName();
  field.FAutoResultName = false;
  field.FResultExpressionLiteral = std::move(literal);
  field.FResultExpressionTokens = std::move(name);
}

void TMORVATQueryManager::SetupAggregate(TMORVATResultField& Field, const TMORVATExprToken& Call,
                                         std::string_view CallText) {
  for (std::int32_t i = 0; i < Call.ArgumentCount(); ++i) {
    const TMORVATExprToken* nested =
        WalkTree(Call.GetArgumentExpToken(i), [](const TMORVATExprToken& Node) {
          return IsAggregateCall(Node) ? TWalk::Stop : TWalk::Descend;
        });
    if (nested != nullptr)
      Verifier().GeneralError(nested, "Invalid nesting of aggregate functions");
  }
  Field.FCalculationType = AggregateCalculation(Call.TokenOperator());
  FHasRunSums = FHasRunSums || Field.FCalculationType == rcRunSum;
  FHasAvgs = FHasAvgs || Field.FCalculationType == rcAvg;
  FHasStdDevs = FHasStdDevs || Field.FCalculationType == rcStdDev;
  const TMORVATExprToken* argument = Call.GetArgumentExpToken(0);
  if (argument != nullptr && argument->TokenType() == etFIELD) {
    // Over a plain column: named after it by default ("Sum Of x").
    Field.FAliasName = argument->SourceAlias();
    Field.SetFieldName(argument->FieldName());
    Field.FExpressionLiteral = CallText;
    Field.FResultName.clear();
  } else {
    Field.FIsExpression = true;
    FHasExpressions = true;
  }
}

void TMORVATQueryManager::AddAggregateColumns(TMORVATResultField& Field) {
  // Each aggregate call gets a hidden column that computes it on the group
  // row; the call keeps that column as its data source. Every column must
  // stand inside some aggregate.
  WalkTree(Field.FExpressionTokens.get(), [&](TMORVATExprToken& Node) {
    if (Node.TokenType() == etFIELD)
      Verifier().GeneralError(&Node, "Invalid use of non-aggregated column in expression");
    if (!IsAggregateCall(Node)) return TWalk::Descend;
    auto hidden = std::make_unique<TMORVATResultField>(*this);
    hidden->FIsHidden = true;
    hidden->FExpressionLiteral = ExprTreeToText(&Node);
    SetupAggregate(*hidden, Node, hidden->FExpressionLiteral);
    hidden->FExpressionTokens.reset(CopyExprTree(&Node));
    CopyPositions(Node, *hidden->FExpressionTokens);
    Node.SetDataSource(hidden.get());
    FHiddenResultFields.push_back(std::move(hidden));
    // Its operands belong to the aggregate.
    return TWalk::Skip;
  });
  Field.FIsExpression = true;
  Field.FIsAggregateExpression = true;
  FHasExpressions = true;
  FHasAggregateCalcs = true;
}

// ---------------------------------------------------------------------------
// GROUP BY and ORDER BY

void TMORVATQueryManager::ParseColumnItem(TMORVATColumnItem& Item) {
  Item.FExpressionTokens = ParseExpression(&TMORVATExprParser::ParseExpression8, ColumnOptions,
                                           &Item.FExpressionLiteral);
  const TMORVATExprToken& node = *Item.FExpressionTokens;
  if (node.TokenType() == etFIELD) {
    Item.FAliasName = node.SourceAlias();
    Item.FFieldName = node.FieldName();
    return;
  }
  Verifier().CheckFieldConstantTokenType(&node);
  // A select-list position, kept as written until the list is resolved.
  if (node.IsNull() || (node.DataType() != dtInteger && node.DataType() != dtLargeInt))
    Verifier().ExpectedExpressionError(&node, "column number");
  Item.FFieldNum = node.DataType() == dtInteger ? LoadLE<std::int32_t>(node.Value())
                                                : LoadLE<std::int64_t>(node.Value());
}

void TMORVATQueryManager::ParseGroupBy() {
  do {
    FGroupByFields.push_back(std::make_unique<TMORVATGroupByField>(*this));
    ParseColumnItem(*FGroupByFields.back());
  } while (Parser().SkipToken(','));
}

void TMORVATQueryManager::ParseOrderBy() {
  TMORVATExprParser& parser = Parser();
  FOrderByLine = parser.CurLine();
  FOrderByColumn = parser.CurColumn();
  parser.NextToken();
  parser.ErrorIfNotSymbol("BY");
  parser.NextToken();
  FOrderedResult = true;
  do {
    FOrderByFields.push_back(std::make_unique<TMORVATOrderByField>(*this));
    TMORVATOrderByField& item = *FOrderByFields.back();
    ParseColumnItem(item);
    item.FDescending = ParseDescending();
  } while (parser.SkipToken(','));
  if (parser.CheckTokenSymbol("NOCASE")) {
    FOrderByCaseInsensitive = true;
    parser.NextToken();
  }
}

bool TMORVATQueryManager::ParseDescending() {
  TMORVATExprParser& parser = Parser();
  if (parser.CheckTokenSymbol("ASC") || parser.CheckTokenSymbol("ASCENDING")) {
    parser.NextToken();
  } else if (parser.CheckTokenSymbol("DESC") || parser.CheckTokenSymbol("DESCENDING")) {
    parser.NextToken();
    return true;
  }
  return false;
}

void TMORVATQueryManager::SetAutoOrder() {
  TMORVATExprTree one(new TMORVATExprToken());
  one->SetTokenType(etCONST);
  one->SetTokenLiteral("1");
  one->SetDataType(dtInteger);
  one->SetDataSize(sizeof(std::int32_t));
  StoreLE<std::int32_t>(one->Value(), 1);
  one->SetSourceObject(this);
  auto item = std::make_unique<TMORVATOrderByField>(*this);
  item->FExpressionLiteral = "1";
  item->FExpressionTokens = std::move(one);
  item->FFieldNum = 1;
  FOrderByFields.push_back(std::move(item));
  FOrderedResult = true;
  FAutoOrderedResult = true;
  FOrderByCaseInsensitive = false;
}

// ---------------------------------------------------------------------------
// Trailing options, each at most once and in this order

void TMORVATQueryManager::ParseTrailingOptions() {
  TMORVATExprParser& parser = Parser();
  if (parser.CheckTokenSymbol("TOP")) {
    parser.NextToken();
    std::uint64_t rows = 0;
    if (!parser.CheckToken(tkInteger) ||
        !IntegerTokenValue(parser.TokenLiteralString(), std::numeric_limits<std::int32_t>::max(),
                           rows))
      parser.ExpectedExpressionError("Integer");
    FTopRows = static_cast<std::int32_t>(rows);
    parser.NextToken();
  }
  if (parser.CheckTokenSymbol("LOCALE")) ParseLocale();
  if (parser.CheckTokenSymbol("ENCRYPTED")) ParseEncryption();
  ParseJoinOptions();
}

void TMORVATQueryManager::ParseJoinOptions() {
  TMORVATExprParser& parser = Parser();
  if (parser.CheckTokenSymbol("NOJOINOPTIMIZE")) {
    FNoJoinOptimizations = true;
    parser.NextToken();
  }
  if (parser.CheckTokenSymbol("JOINOPTIMIZECOSTS")) {
    FJoinOptimizeCosts = true;
    parser.NextToken();
  }
  if (parser.CheckTokenSymbol("NOWHEREJOINS")) {
    FNoWhereJoins = true;
    parser.NextToken();
  }
}

void TMORVATQueryManager::ParseEncryption() {
  TMORVATExprParser& parser = Parser();
  parser.NextToken();
  parser.ErrorIfNotSymbol("WITH");
  parser.NextToken();
  if (!parser.TokenIsString()) parser.ExpectedExpressionError("String");
  FEncryptionPassword = parser.TokenAsString();
  FEncrypted = !FEncryptionPassword.empty();
  FEncryptedSet = true;
  parser.NextToken();
}

void TMORVATQueryManager::ParseLocale() {
  TMORVATExprParser& parser = Parser();
  const TMORVATEngineManager& engine = GetEngineManager();
  parser.NextToken();
  if (parser.CheckTokenSymbol("CODE")) {
    parser.NextToken();
    std::uint64_t code = 0;
    if (!parser.CheckToken(tkInteger) ||
        !IntegerTokenValue(parser.TokenLiteralString(), std::numeric_limits<std::uint32_t>::max(),
                           code) ||
        !engine.IsValidLocale(static_cast<std::int32_t>(static_cast<std::uint32_t>(code))))
      parser.ExpectedExpressionError("locale code");
    FLocaleID = static_cast<std::int32_t>(static_cast<std::uint32_t>(code));
  } else {
    const std::string name = parser.TokenAsString();
    if ((!parser.TokenIsSymbol() && !parser.TokenIsString()) || !engine.IsValidLocaleConstant(name))
      parser.ExpectedExpressionError("locale constant");
    FLocaleID = engine.ConvertLocaleConstantToID(name);
  }
  FLocaleIDSet = true;
  parser.NextToken();
}

// ---------------------------------------------------------------------------
// UNION, INTERSECT, EXCEPT

void TMORVATQueryManager::ParseMergeQueries() {
  TMORVATExprParser& parser = Parser();
  bool merged = false;
  for (;;) {
    TMORVATMergeType mergeType;
    TMORVATMergeType allType;
    const TClausePosition keyword{parser.CurLine(), parser.CurColumn()};
    if (parser.CheckTokenSymbol("UNION")) {
      mergeType = mtUnion;
      allType = mtUnionAll;
    } else if (parser.CheckTokenSymbol("INTERSECT")) {
      mergeType = mtIntersect;
      allType = mtIntersectAll;
    } else if (parser.CheckTokenSymbol("EXCEPT")) {
      mergeType = mtExcept;
      allType = mtExceptAll;
    } else {
      break;
    }
    parser.NextToken();
    if (parser.CheckTokenSymbol("ALL")) {
      mergeType = allType;
      parser.NextToken();
    } else if (parser.CheckTokenSymbol("DISTINCT")) {
      parser.NextToken();
    }
    auto created = std::make_unique<TMORVATQueryManager>(FStatementManager);
    TMORVATQueryManager& merge = *created;
    AddMergeQuery(std::move(created));
    merge.SetWantLiveResult(true);
    merge.SetMergeType(mergeType);
    merge.FMergePosition = keyword;
    ParseNestedQuery(merge);
    merged = true;
  }
  if (!merged) return;
  // The whole merged result's order and options.
  if (parser.CheckTokenSymbol("ORDER")) ParseOrderBy();
  ParseTrailingOptions();
}

}  // namespace morvat
