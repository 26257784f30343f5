#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/base_object.h"
#include "engine/base/data_types.h"
#include "engine/expr/expr_token.h"
#include "engine/expr/expr_tree.h"

namespace morvat {

class TMORVATQueryManager;
class TMORVATSourceTable;

// The aggregate a result column computes.
enum TMORVATResultCalculation : std::uint8_t {
  rcNone = 0,
  rcSum = 1,
  rcRunSum = 2,
  rcMin = 3,
  rcMax = 4,
  rcAvg = 5,
  rcStdDev = 6,
  rcStdDevSum = 7,  // only inside: a STDDEV column's sum, accumulated as float
  rcCount = 8,
  rcList = 9,
};

// The calculation of an aggregate operator (SUM ... LIST); rcNone for any
// other operator.
TMORVATResultCalculation AggregateCalculation(TMORVATExprOperator Operator);

// The clause classes are filled by the query manager's parsers and read by
// its preparation and execution, which are their friends; every other caller
// reads them.

// One column of a SELECT's result: a select-list item, or a hidden column
// that an aggregate inside an expression computes.
//
// As parsed: a plain column (FieldName and AliasName from the reference;
// "*" for all columns), an aggregate call over a plain column (the same,
// with its calculation), or an expression (IsExpression). The source and
// result types, numbers and the source table are settled when the select
// list is resolved.
class TMORVATResultField : public TMORVATBaseObject {
 public:
  explicit TMORVATResultField(TMORVATQueryManager& Owner) : FQueryManager(Owner) {}

  TMORVATQueryManager& QueryManager() const { return FQueryManager; }
  TMORVATSourceTable* SourceTable() const { return FSourceTable; }

  // The source column's name ("*" for a star item). Setting a new name also
  // makes it the result name while there is none (never "*").
  const std::string& FieldName() const { return FFieldName; }
  void SetFieldName(std::string_view Value);
  std::uint16_t FieldNum() const { return FFieldNum; }
  // The correlation name of the source table ("" when none was written).
  const std::string& AliasName() const { return FAliasName; }
  TMORVATDataType DataType() const { return FDataType; }
  TMORVATSubType SubType() const { return FSubType; }
  std::uint16_t DataSize() const { return FDataSize; }
  std::uint8_t DataDecimals() const { return FDataDecimals; }

  // The result column's name, and whether it was not given with AS.
  const std::string& ResultName() const { return FResultName; }
  bool AutoResultName() const { return FAutoResultName; }
  std::uint16_t ResultNum() const { return FResultNum; }
  TMORVATDataType ResultDataType() const { return FResultDataType; }
  TMORVATSubType ResultSubType() const { return FResultSubType; }
  std::uint16_t ResultDataSize() const { return FResultDataSize; }
  std::uint8_t ResultDataDecimals() const { return FResultDataDecimals; }

  bool IsExpression() const { return FIsExpression; }
  TMORVATResultCalculation CalculationType() const { return FCalculationType; }
  std::uint16_t CountNum() const { return FCountNum; }
  std::uint16_t SumNum() const { return FSumNum; }
  bool CountAll() const { return FCountAll; }
  const std::string& ListSeparator() const { return FListSeparator; }
  bool IsHidden() const { return FIsHidden; }
  bool IsAggregateExpression() const { return FIsAggregateExpression; }

  // The item as written (line breaks removed) and its tree; the AS name as
  // written and parsed.
  const std::string& ExpressionLiteral() const { return FExpressionLiteral; }
  TMORVATExprToken* ExpressionTokens() const { return FExpressionTokens.get(); }
  const std::string& ResultExpressionLiteral() const { return FResultExpressionLiteral; }
  TMORVATExprToken* ResultExpressionTokens() const { return FResultExpressionTokens.get(); }

 private:
  friend class TMORVATQueryManager;

  TMORVATQueryManager& FQueryManager;
  TMORVATSourceTable* FSourceTable = nullptr;
  std::string FFieldName;
  std::uint16_t FFieldNum = 0;
  std::string FAliasName;
  TMORVATDataType FDataType = dtUnknown;
  TMORVATSubType FSubType = sbNone;
  std::uint16_t FDataSize = 0;
  std::uint8_t FDataDecimals = 0;
  std::string FResultName;
  bool FAutoResultName = true;
  std::uint16_t FResultNum = 0;
  TMORVATDataType FResultDataType = dtUnknown;
  TMORVATSubType FResultSubType = sbNone;
  std::uint16_t FResultDataSize = 0;
  std::uint8_t FResultDataDecimals = 0;
  bool FIsExpression = false;
  TMORVATResultCalculation FCalculationType = rcNone;
  std::uint16_t FCountNum = 0;
  std::uint16_t FSumNum = 0;
  bool FCountAll = false;
  std::string FListSeparator = ",";
  bool FIsHidden = false;
  bool FIsAggregateExpression = false;
  std::string FExpressionLiteral;
  TMORVATExprTree FExpressionTokens;
  std::string FResultExpressionLiteral;
  TMORVATExprTree FResultExpressionTokens;
};

// One JOIN ... ON clause as parsed; preparation turns it into a join of the
// source tables and takes its condition.
class TMORVATJoinExpression : public TMORVATBaseObject {
 public:
  TMORVATJoinExpression(TMORVATQueryManager& Owner, TMORVATJoinType JoinType,
                        TMORVATSourceTable& TargetTable, TMORVATExprTree JoinTokens)
      : FQueryManager(Owner),
        FJoinType(JoinType),
        FTargetTable(&TargetTable),
        FJoinTokens(std::move(JoinTokens)) {}

  TMORVATQueryManager& QueryManager() const { return FQueryManager; }
  TMORVATJoinType JoinType() const { return FJoinType; }
  TMORVATSourceTable* TargetTable() const { return FTargetTable; }
  // The condition; nil once a join has taken it.
  TMORVATExprToken* JoinTokens() const { return FJoinTokens.get(); }
  TMORVATExprTree TakeJoinTokens() { return std::move(FJoinTokens); }

 private:
  TMORVATQueryManager& FQueryManager;
  TMORVATJoinType FJoinType;
  TMORVATSourceTable* FTargetTable;
  TMORVATExprTree FJoinTokens;
};

// What an ORDER BY and a GROUP BY item share: a column reference
// (AliasName, FieldName) or a select-list position (FieldNum, kept as
// written, however large, until resolution checks it against the columns
// and makes it the result field number; 0 for a name).
class TMORVATColumnItem : public TMORVATBaseObject {
 public:
  explicit TMORVATColumnItem(TMORVATQueryManager& Owner) : FQueryManager(Owner) {}

  TMORVATQueryManager& QueryManager() const { return FQueryManager; }
  const std::string& FieldName() const { return FFieldName; }
  const std::string& AliasName() const { return FAliasName; }
  std::int64_t FieldNum() const { return FFieldNum; }
  const std::string& ExpressionLiteral() const { return FExpressionLiteral; }
  TMORVATExprToken* ExpressionTokens() const { return FExpressionTokens.get(); }

 private:
  friend class TMORVATQueryManager;

  TMORVATQueryManager& FQueryManager;
  std::string FFieldName;
  std::string FAliasName;
  std::int64_t FFieldNum = 0;
  std::string FExpressionLiteral;
  TMORVATExprTree FExpressionTokens;
};

// One ORDER BY item, ascending unless DESC was written.
class TMORVATOrderByField : public TMORVATColumnItem {
 public:
  using TMORVATColumnItem::TMORVATColumnItem;

  bool Descending() const { return FDescending; }

 private:
  friend class TMORVATQueryManager;

  bool FDescending = false;
};

// One GROUP BY item.
class TMORVATGroupByField : public TMORVATColumnItem {
 public:
  using TMORVATColumnItem::TMORVATColumnItem;
};

}  // namespace morvat
