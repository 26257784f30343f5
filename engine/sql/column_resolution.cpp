// Column references of a query: the select list expanded, typed, bound and
// named; names found among the source tables and the result columns; and
// the callbacks through which the type checker and the evaluator reach
// column data.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "engine/base/locale_compare.h"
#include "engine/cursor/cursor.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/expr/expr_tree.h"
#include "engine/expr/expr_verifier.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/sql_conditions.h"
#include "engine/sql/statement_manager.h"

namespace morvat {

namespace {

// The most columns a result has, and the longest result column name.
constexpr std::size_t MaxResultColumns = 1024;
constexpr std::size_t MaxResultNameLength = 60;
// The largest string column (with its terminator), bytes column.
constexpr std::int32_t MaxStringColumnSize = 513;
// Also the figure named in the size error for strings: their 513 bytes are 512 characters and a
// terminator.
constexpr std::int32_t MaxBytesColumnSize = 512;

bool SameName(std::string_view A, std::string_view B) {
  return SameTextNoCase(A, B);
}

// The last Count characters of Text.
std::string_view LastChars(std::string_view Text, std::size_t Count) {
  // The result is a view of Text, so a caller that keeps it has to copy it.
  return Text.size() > Count ? Text.substr(Text.size() - Count) : Text;
}

// The name of a result column that was given none.
std::string DefaultResultName(std::string_view ColumnName, TMORVATResultCalculation Calculation) {
  // SUM over the column Price gives "Sum Of Price", while SUM over a calculation has no column
  // name and gives "Sum Of Expr".
  const bool computed = ColumnName.empty();
  const std::string subject = computed ? "Expr" : std::string(ColumnName);
  switch (Calculation) {
    case rcNone:
      return computed ? "Expression" : subject;
    case rcSum:
      return "Sum Of " + subject;
    case rcRunSum:
      return "Running Sum Of " + subject;
    case rcMin:
      return "Min Of " + subject;
    case rcMax:
      return "Max Of " + subject;
    case rcAvg:
      return "Average Of " + subject;
    case rcStdDev:
      return "StdDev Of " + subject;
    case rcCount:
      return "Count Of " + subject;
    case rcList:
      return computed ? "List of Expr" : "List Of " + subject;
    case rcStdDevSum:
      return {};
  }
  return {};
}

// COUNT(*) also has "*" as its field name, but its calculation keeps it from being expanded like a
// star.
bool IsStarItem(const TMORVATResultField& Field) {
  return !Field.IsExpression() && Field.CalculationType() == rcNone && Field.FieldName() == "*";
}

// True for a plain aggregate call and also for an expression built on aggregates, whose own
// calculation type may be rcNone.
bool IsAggregateColumn(const TMORVATResultField& Field) {
  return Field.CalculationType() != rcNone || Field.IsAggregateExpression();
}

}  // namespace

// One shared reader, made on first use, so evaluating an expression for each row does not build a
// new callback. It needs no query object, because the table is found through the token.
const TMORVATEvaluateFieldEvent& SourceFieldReader() {
  static const TMORVATEvaluateFieldEvent reader = &TMORVATQueryManager::GetSourceFieldValue;
  return reader;
}

// ---------------------------------------------------------------------------
// Lookups

TMORVATSourceTable* TMORVATQueryManager::FindSourceColumn(std::string_view AliasName,
                                                          std::string_view ColumnName,
                                                          std::uint16_t& FieldNumber,
                                                          bool EmptyMeansTable) const {
  // Stays 0 when the whole table was asked for, as well as on failure. A caller that needs a
  // column must test the number and not just the returned table.
  FieldNumber = 0;
  const bool wholeTable = ColumnName == "*" || (EmptyMeansTable && ColumnName.empty());
  if (!AliasName.empty()) {
    for (const auto& table : FSourceTables) {
      // A table of this alias that lacks the column does not end the search; the loop goes on to
      // the next table.
      if (!SameName(table->AliasName(), AliasName)) continue;
      if (wholeTable) return table.get();
      if (const std::uint16_t number = table->FindField(ColumnName); number != 0) {
        FieldNumber = number;
        return table.get();
      }
    }
    return nullptr;
  }
  // Without an alias, a star stands for the master table.
  if (wholeTable) return MasterSourceTable();
  // Without an alias the first table that has the column wins, so the order of FSourceTables
  // decides for a name that several tables share.
  for (const auto& table : FSourceTables) {
    if (const std::uint16_t number = table->FindField(ColumnName); number != 0) {
      FieldNumber = number;
      return table.get();
    }
  }
  return nullptr;
}

// No alias means the master table, and null means that the alias is unknown. Tables sharing an
// alias resolve to the first of them.
TMORVATSourceTable* TMORVATQueryManager::FindSourceTable(std::string_view AliasName) const {
  if (AliasName.empty()) return MasterSourceTable();
  for (const auto& table : FSourceTables)
    if (SameName(table->AliasName(), AliasName)) return table.get();
  return nullptr;
}

TMORVATResultField* TMORVATQueryManager::FindResultColumn(bool AllowAggregates,
                                                          std::string_view ColumnName,
                                                          std::uint16_t& ResultFieldNum,
                                                          std::string_view AliasName) const {
  ResultFieldNum = 0;
  for (const auto& field : FResultFields) {
    // AllowAggregates limits only the match by source column name. For SUM(Price) named Total, the
    // name Price finds the column only when aggregates are allowed, while Total without an alias
    // finds it either way.
    const bool byColumn = (AllowAggregates || field->CalculationType() == rcNone) &&
                          SameName(field->FieldName(), ColumnName);
    // With an alias the result name is left out of account, since a table's correlation name can
    // only qualify a source column.
    const bool found = !AliasName.empty() ? byColumn && SameName(field->AliasName(), AliasName)
                                          : byColumn || SameName(field->ResultName(), ColumnName);
    if (!found) continue;
    ResultFieldNum = field->ResultNum();
    return field.get();
  }
  return nullptr;
}

// Compares whole trees, so an expression is found by its content and not by its name. The first
// equal column is returned.
TMORVATResultField* TMORVATQueryManager::FindResultExpression(const TMORVATExprToken* Tree) const {
  for (const auto& field : FResultFields)
    if (SameExprTree(field->ExpressionTokens(), Tree)) return field.get();
  return nullptr;
}

// ---------------------------------------------------------------------------
// Result names

std::string TMORVATQueryManager::MakeResultName(std::size_t Position, std::string_view ResultName,
                                                std::string_view ColumnName,
                                                TMORVATResultCalculation Calculation) const {
  // A given name that is too long keeps its end, not its beginning. An empty one is replaced by a
  // name made from the column and its calculation.
  std::string base(LastChars(ResultName, MaxResultNameLength));
  if (base.empty()) base = DefaultResultName(ColumnName, Calculation);
  // Only the columns before this one are compared. Names are given from first to last, so each
  // later column makes way for the earlier ones, and the column at Position does not clash with
  // itself.
  const std::size_t earlier = std::min(Position, FResultFields.size());
  const auto clashes = [&](std::string_view Name) {
    // These two names are kept from result columns even when no other column has them, so a column
    // called RecordID becomes RecordID_1.
    if (SameName(Name, "RecordID") || SameName(Name, "RecordHash")) return true;
    for (std::size_t i = 0; i < earlier; ++i)
      if (SameName(FResultFields[i]->ResultName(), Name)) return true;
    return false;
  };
  // The number is put on the base name and not on the last attempt. With Price and Price_1 taken,
  // a third Price first tries Price_1 and then gets Price_2.
  std::string name = base;
  // Each clash takes the next number, and the scan starts again.
  for (std::size_t number = 1; clashes(name); ++number) {
    const std::string suffix = "_" + std::to_string(number);
    // The base gives up characters at its front to make room for the suffix: with "_1", a name of
    // 60 characters keeps its last 58.
    name = std::string(LastChars(base, MaxResultNameLength - suffix.size())) + suffix;
  }
  return name;
}

// ---------------------------------------------------------------------------
// The select list

void TMORVATQueryManager::AddAllColumns(TMORVATSourceTable& Table, std::size_t& Position,
                                        std::int32_t Line, std::int32_t Column) {
  // Inserts the table's columns at Position and moves Position behind them, so that several tables
  // can be expanded one after another and the caller goes on with the item that followed the star.
  TMORVATCursor& cursor = *Table.TableCursor();
  const std::uint16_t count = cursor.PhysicalFieldCount();
  for (std::uint16_t number = 1; number <= count; ++number) {
    const TMORVATFieldDefinition& definition = cursor.GetPhysicalFieldDefinition(number);
    if (definition.Hidden) continue;
    // Checked as the stars expand, so that no list of more columns is made.
    if (Position >= MaxResultColumns)
      Verifier().GeneralError(
          Line, Column,
          "Maximum number of columns (" + std::to_string(MaxResultColumns) + ") exceeded");
    const std::string name = definition.FieldName.Str();
    auto field = std::make_unique<TMORVATResultField>(*this);
    field->FSourceTable = &Table;
    field->FAliasName = Table.AliasName();
    field->SetFieldName(name);
    field->FFieldNum = number;
    // Counted from 1. ResolveResultColumns sets the number again once the list is complete.
    field->FResultNum = static_cast<std::uint16_t>(Position + 1);
    field->FExpressionLiteral = name;
    field->FDataType = definition.DataType;
    field->FSubType = definition.SubType;
    field->FDataSize = definition.DataSize;
    field->FDataDecimals = definition.DataDecimals;
    // The column gets a field token like one written out in the select list, because the later
    // type check works on each column's tree.
    TMORVATExprTree token(new TMORVATExprToken);
    token->SetTokenType(etFIELD);
    token->SetSourceObject(this);
    token->SetSourceAlias(Table.AliasName());
    token->SetTokenLiteral(name);
    token->SetFieldName(name);
    token->SetDataType(definition.DataType);
    token->SetSubType(definition.SubType);
    token->SetDataSize(definition.DataSize);
    token->SetDataDecimals(definition.DataDecimals);
    // The star's own place in the statement, so that an error on an expanded column points to the
    // star.
    token->SetLine(Line);
    token->SetColumn(Column);
    field->FExpressionTokens = std::move(token);
    // Inserted before it is named: MakeResultName looks only at the columns in front of Position,
    // and the items that followed the star move back by one.
    FResultFields.insert(FResultFields.begin() + static_cast<std::ptrdiff_t>(Position),
                         std::move(field));
    FResultFields[Position]->FResultName = MakeResultName(Position, name, name, rcNone);
    ++Position;
  }
}

// The order of the steps matters: columns are typed and numbered only when the list has its final
// length, and the GROUP BY and IN checks need the flags and hidden marks of the finished list. The
// code after an error call counts on that call not returning, as it goes on to use what was just
// found missing.
void TMORVATQueryManager::ResolveResultColumns() {
  TMORVATExprVerifier& verifier = Verifier();

  // 1. The hidden columns of the aggregates inside expressions go last.
  for (auto& hidden : FHiddenResultFields)
    FResultFields.push_back(std::move(hidden));
  // The moved-from entries are empty pointers and must not stay behind.
  FHiddenResultFields.clear();

  // 2, 3. Stars expand in place; the columns are counted as they come.
  std::size_t position = 0;
  // The position is not advanced after a star, because AddAllColumns has already moved it past the
  // new columns. If a table gave none, the next item now stands at this position.
  while (position < FResultFields.size()) {
    TMORVATResultField& item = *FResultFields[position];
    if (!IsStarItem(item)) {
      ++position;
      continue;
    }
    TMORVATExprToken* star = item.ExpressionTokens();
    if (!item.AutoResultName())
      verifier.GeneralError(star, "Invalid use of column correlation name " + item.ResultName());
    const std::int32_t line = star->Line();
    const std::int32_t column = star->Column();
    // Stays null for a star without an alias, which takes the columns of all the source tables.
    TMORVATSourceTable* named = nullptr;
    if (!item.AliasName().empty()) {
      named = FindSourceTable(item.AliasName());
      if (named == nullptr) verifier.ExpectedTokenTypesError(star, {etFIELD});
    }
    // The star item goes; its tree with it once the columns are in.
    std::unique_ptr<TMORVATResultField> removed = std::move(FResultFields[position]);
    FResultFields.erase(FResultFields.begin() + static_cast<std::ptrdiff_t>(position));
    if (named != nullptr) {
      AddAllColumns(*named, position, line, column);
    } else {
      std::vector<TMORVATSourceTable*> tables;
      for (const auto& table : FSourceTables)
        tables.push_back(table.get());
      // Sorts a copy of the list, so the order in which names are looked up in FSourceTables does
      // not change. Tables with the same output order keep their order.
      std::stable_sort(tables.begin(), tables.end(), [](const auto* A, const auto* B) {
        return A->OutputOrder() < B->OutputOrder();
      });
      for (TMORVATSourceTable* table : tables)
        AddAllColumns(*table, position, line, column);
    }
  }
  if (FResultFields.size() > MaxResultColumns)
    verifier.GeneralError(
        FResultFields[MaxResultColumns]->ExpressionTokens(),
        "Maximum number of columns (" + std::to_string(MaxResultColumns) + ") exceeded");

  // 4. Types and sizes.
  verifier.SetOnVerifyField([this](TMORVATExprToken& Token) { return ResolveColumnField(Token); },
                            this);
  for (const auto& owned : FResultFields) {
    TMORVATResultField& field = *owned;
    TMORVATExprToken* tree = field.ExpressionTokens();
    if (tree == nullptr) continue;
    verifier.VerifyExpression(tree, /*TransformBooleans=*/false, /*AllowUnknownTypes=*/true,
                              /*SetupParameters=*/false);
    // For a direct aggregate call the data type describes the argument and the result type
    // describes the call: COUNT over a string column has string data and the type of a count as
    // its result.
    const bool aggregateCall = field.CalculationType() != rcNone && !field.IsAggregateExpression();
    const TMORVATExprToken* source = aggregateCall ? tree->GetArgumentExpToken(0) : tree;
    // A call without an argument is described by its own type.
    if (source == nullptr) source = tree;
    field.FDataType = source->DataType();
    field.FSubType = source->SubType();
    // Limited before the cast, as a size outside 16 bits would otherwise be cut to an unrelated
    // number.
    field.FDataSize = static_cast<std::uint16_t>(std::clamp<std::int32_t>(
        source->DataSize(), 0, aggregateCall ? MaxStringColumnSize : 65535));
    field.FDataDecimals = source->DataDecimals();
    field.FResultDataType = tree->DataType();
    field.FResultSubType = tree->SubType();
    field.FResultDataDecimals = tree->DataDecimals();
    std::int32_t size = tree->DataSize();
    if (field.FResultDataType == dtBlob) {
      FHasBlobFields = true;
      if (field.IsExpression()) FHasBlobExpressions = true;
    }
    const auto tooLarge = [&] {
      return "Maximum field size (" + std::to_string(MaxBytesColumnSize) +
             ") exceeded for column expression " + field.ExpressionLiteral();
    };
    // A size of 0 or 1 leaves no room for a character beside the terminator and is taken as not
    // known, so the column gets the full 513 bytes.
    if (field.FResultDataType == dtString) {
      if (size > MaxStringColumnSize) verifier.GeneralError(tree, tooLarge());
      if (size <= 1) size = MaxStringColumnSize;
    } else if (field.FResultDataType == dtBytes || field.FResultDataType == dtVarBytes) {
      // Bytes have no terminator, so here only a size of 0 means not known, and a size of 1 is
      // kept.
      if (size > MaxBytesColumnSize) verifier.GeneralError(tree, tooLarge());
      if (size == 0) size = MaxBytesColumnSize;
    } else if (tree->TokenType() == etCONST && tree->IsNull()) {
      // Reached by a NULL constant that is neither string nor bytes, which gives the column no
      // usable type.
      verifier.GeneralError(tree, "Invalid column expression");
    }
    field.FResultDataSize = static_cast<std::uint16_t>(std::clamp<std::int32_t>(size, 0, 65535));
  }

  // 5. Tables, numbers and names.
  for (std::size_t p = 0; p < FResultFields.size(); ++p) {
    TMORVATResultField& field = *FResultFields[p];
    // The final number, counted from 1. The aggregates and the HAVING condition use it to find the
    // column in the result row.
    field.FResultNum = static_cast<std::uint16_t>(p + 1);
    if (field.CalculationType() == rcCount && field.FieldName() == "*") {
      // The flag keeps FillAggregateColumns from reading a column. The table's first field is
      // still bound below, so that the result column has a source field like the others.
      field.FCountAll = true;
      TMORVATSourceTable* table = FindSourceTable(field.AliasName());
      if (table == nullptr) verifier.ExpectedTokenTypesError(field.ExpressionTokens(), {etFIELD});
      field.FSourceTable = table;
      field.FAliasName = table->AliasName();
      std::uint16_t number = 0;
      table->FindFirstFieldName(number, field.FFieldName);
      field.FFieldNum = number;
      // Named from "*" and not from the first field just bound, so an unnamed COUNT(*) becomes
      // "Count Of *".
      field.FResultName = MakeResultName(p, field.ResultName(), "*", rcCount);
    } else {
      if (!field.FieldName().empty()) {
        std::uint16_t number = 0;
        TMORVATSourceTable* table =
            FindSourceColumn(field.AliasName(), field.FieldName(), number, false);
        if (table == nullptr) {
          // The error points to the first column within the expression when there is one, rather
          // than to the root of the tree.
          const TMORVATExprToken* column = FindFirstFieldToken(field.ExpressionTokens());
          verifier.ExpectedTokenTypesError(column != nullptr ? column : field.ExpressionTokens(),
                                           {etFIELD});
        }
        field.FSourceTable = table;
        // A column written without an alias takes over that of the table it was found in.
        field.FAliasName = table->AliasName();
        field.FFieldNum = number;
      } else {
        // A computed column without a name: the table of its correlation
        // name, else the first table.
        TMORVATSourceTable* table = FindSourceTable(field.AliasName());
        if (table == nullptr) table = MasterSourceTable();
        field.FSourceTable = table;
      }
      field.FResultName =
          MakeResultName(p, field.ResultName(), field.FieldName(), field.CalculationType());
    }
    // An expression without any plain column sets neither flag, so a constant may stand beside
    // COUNT(*) without GROUP BY.
    if (IsAggregateColumn(field)) {
      FContainsCalcFields = true;
    } else if (!field.IsExpression() || field.ExpressionTokens() == nullptr ||
               HasNonAggregatedColumn(field.ExpressionTokens())) {
      FContainsNonCalcFields = true;
    }
  }

  // 7. Aggregates beside plain columns need GROUP BY.
  if (FContainsCalcFields && FContainsNonCalcFields && FGroupByFields.empty()) {
    const auto first = std::find_if(FResultFields.begin(), FResultFields.end(),
                                    [](const auto& F) { return IsAggregateColumn(*F); });
    verifier.GeneralError((*first)->ExpressionTokens(),
                          "Invalid use of aggregate function(s), the necessary GROUP BY clause "
                          "is missing");
  }

  // 8. An IN sub-select gives one column.
  if (FSubSelectType == stSubSelect) {
    // Hidden columns do not count. Stars are expanded by now, so a star over a table with two
    // visible columns is refused at the second one.
    std::size_t visible = 0;
    for (const auto& field : FResultFields) {
      if (field->IsHidden() || ++visible < 2) continue;
      verifier.GeneralError(field->ExpressionTokens(),
                            "The number of columns in an IN sub-query cannot be more than 1");
    }
  }
}

// ---------------------------------------------------------------------------
// Field callbacks

bool TMORVATQueryManager::ResolveColumnField(TMORVATExprToken& FieldToken) const {
  // The token may belong to another query than this one, and its name must then be searched among
  // that query's tables.
  const TMORVATQueryManager& query = OwnQuery(FieldToken);
  std::uint16_t number = 0;
  TMORVATSourceTable* table =
      query.FindSourceColumn(FieldToken.SourceAlias(), FieldToken.FieldName(), number, false);
  // The number is tested too, because a star finds a table without naming a column.
  if (table == nullptr || number == 0) return false;
  const TMORVATFieldDefinition& definition =
      table->TableCursor()->GetPhysicalFieldDefinition(number);
  // This binding is what GetSourceFieldValue reads the value through, so a token must be resolved
  // before it is evaluated on source rows.
  FieldToken.SetDataSource(table);
  FieldToken.SetFieldNumber(number);
  FieldToken.SetSourceAlias(table->AliasName());
  FieldToken.SetDataType(definition.DataType);
  FieldToken.SetSubType(definition.SubType);
  FieldToken.SetDataSize(definition.DataSize);
  FieldToken.SetDataDecimals(definition.DataDecimals);
  return true;
}

bool TMORVATQueryManager::ResolveConditionField(TMORVATExprToken& FieldToken) const {
  const TMORVATQueryManager& query = OwnQuery(FieldToken);
  if (&query != this && query.SubSelectType() == stSubSelect) {
    // The node of an IN sub-select stands for the sub-select's column.
    if (query.FResultFields.empty()) return false;
    const TMORVATResultField& first = *query.FResultFields.front();
    // When the sub-select has a result of its own, the token takes the number, name and type of
    // its first result column, and no source table is bound.
    if (!query.IsLiveResult()) {
      FieldToken.SetSourceAlias(first.AliasName());
      FieldToken.SetFieldNumber(first.ResultNum());
      FieldToken.SetFieldName(first.ResultName());
      FieldToken.SetDataType(first.ResultDataType());
      FieldToken.SetSubType(first.ResultSubType());
      FieldToken.SetDataSize(first.ResultDataSize());
      FieldToken.SetDataDecimals(first.ResultDataDecimals());
      return true;
    }
    // With a live result the values come from the source table, so the token takes the first
    // column's source name and is resolved below like any column.
    FieldToken.SetFieldName(first.FieldName());
  }
  return ResolveColumnField(FieldToken);
}

bool TMORVATQueryManager::ResolveAggregateArgumentField(TMORVATExprToken& FieldToken) const {
  const TMORVATExprToken* parent = FieldToken.UpperExpToken();
  // Accepted without being bound: a field that is not directly the argument of an aggregate call
  // is passed over here. Returning true therefore does not mean that the token has a data source.
  if (parent == nullptr || parent->TokenType() != etFUNC ||
      AggregateCalculation(parent->TokenOperator()) == rcNone)
    return true;
  return ResolveColumnField(FieldToken);
}

bool TMORVATQueryManager::ResolveHavingField(TMORVATExprToken& FieldToken) const {
  std::uint16_t number = 0;
  // HAVING is tested on group rows, so names are looked up among the result columns, aggregates
  // included, and not among the source tables. The token gets a result column number, which
  // GetResultFieldValue later reads from the row.
  const TMORVATResultField* field = FindResultColumn(
      /*AllowAggregates=*/true, FieldToken.FieldName(), number, FieldToken.SourceAlias());
  if (field == nullptr) return false;
  FieldToken.SetFieldNumber(number);
  FieldToken.SetSourceAlias(field->AliasName());
  FieldToken.SetDataType(field->ResultDataType());
  FieldToken.SetSubType(field->ResultSubType());
  FieldToken.SetDataSize(field->ResultDataSize());
  FieldToken.SetDataDecimals(field->ResultDataDecimals());
  return true;
}

// ---------------------------------------------------------------------------
// Value callbacks

namespace {

void SetNullValue(TMORVATExprToken& FieldToken) {
  FieldToken.SetIsNull(true);
  // Null text has a data size of 1, just its terminator, so that code reading the value by its
  // size finds an empty string.
  if (FieldToken.DataType() == dtString || FieldToken.SubType() == sbMemo)
    FieldToken.SetDataSize(1);
  // At least one byte is cleared, whatever the data size says, but never more than the buffer
  // holds.
  const std::int32_t size =
      std::min(std::max(FieldToken.DataSize(), 1), FieldToken.ValueBufferSize());
  std::memset(FieldToken.Value(), 0, static_cast<std::size_t>(size));
}

}  // namespace

void TMORVATQueryManager::GetSourceFieldValue(const void* /*RecordData*/,
                                              TMORVATExprToken& FieldToken) {
  // Read for every column of every row: the usual exact type is told by its
  // type information alone, before the general cast.
  TMORVATBaseObject* source = FieldToken.DataSource();
  // The null test comes first because typeid on a null pointer's object throws. Other types
  // derived from the table class are still found by the cast, and a null source stays null.
  auto* table = source != nullptr && typeid(*source) == typeid(TMORVATSourceTable)
                    ? static_cast<TMORVATSourceTable*>(source)
                    : dynamic_cast<TMORVATSourceTable*>(source);
  // A token without a bound table or an open cursor reads as NULL instead of failing.
  if (table == nullptr || table->TableCursor() == nullptr) return SetNullValue(FieldToken);
  // The stored field as the cursor reads it: a string within its field's
  // bytes, a BLOB read whole from its chain.
  table->TableCursor()->Layout().GetColumnValue(table->CurRecordBuffer(), FieldToken);
}

void TMORVATQueryManager::GetResultFieldValue(TMORVATCursor& ResultCursor, const void* RecordData,
                                              TMORVATExprToken& FieldToken) {
  // Without a record the token becomes NULL, so an expression can still be evaluated.
  if (RecordData == nullptr) return SetNullValue(FieldToken);
  ResultCursor.Layout().GetColumnValue(static_cast<const std::uint8_t*>(RecordData), FieldToken);
}

void TMORVATQueryManager::GetResultFieldValue(const void* RecordData,
                                              TMORVATExprToken& FieldToken) const {
  // Before a result cursor is set, result columns read as NULL.
  if (FResultCursor == nullptr) return SetNullValue(FieldToken);
  GetResultFieldValue(*FResultCursor, RecordData, FieldToken);
}

// ---------------------------------------------------------------------------
// Evaluations

bool TMORVATQueryManager::EvaluateOnSourceRows(TMORVATExprToken* Tree) {
  // A missing condition holds for each row. Otherwise the fields come from the records their
  // tables stand on, so the tables must be positioned before the call.
  if (Tree == nullptr) return true;
  EvaluateExprTree(Tree, nullptr, static_cast<std::uint32_t>(FLocaleID), SourceFieldReader());
  return ConditionValue(*Tree);
}

// The value is left in the tree for the caller to read; a null tree is passed over.
void TMORVATQueryManager::EvaluateConstant(TMORVATExprToken* Tree) {
  if (Tree != nullptr)
    EvaluateExprTree(Tree, nullptr, static_cast<std::uint32_t>(FLocaleID), SourceFieldReader());
}

bool TMORVATQueryManager::ScanConditionsTrue() {
  return EvaluateOnSourceRows(FScanExpressionTokens.get());
}

// A separate tree from that of ScanConditionsTrue, tested in the same way: without such conditions
// each row passes.
bool TMORVATQueryManager::TempScanConditionsTrue() {
  return EvaluateOnSourceRows(FTempScanExpressionTokens.get());
}

}  // namespace morvat
