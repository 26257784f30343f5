#pragma once

#include <cstdint>
#include <string>

#include "engine/base/base_object.h"
#include "engine/base/data_types.h"
#include "engine/expr/expr_token.h"
#include "engine/sql/sql_clauses.h"

namespace morvat {

class TMORVATQueryManager;
class TMORVATSourceTable;

// The clauses of INSERT and UPDATE, filled by the query manager's parser
// (dml_parser.cpp) and read by its preparation and execution, which are
// their friends.

// One target column of INSERT (its column list, or the one column "*" that
// stands for all columns) or of UPDATE (a SET column).
//
// As parsed: the column's token (a column reference, or for "*" a column
// node at the place where the column list would stand, so that errors about
// the number of columns point there), its text, its table qualifier and its
// name. The target table, field number and type are settled when the columns
// are resolved against the target.
class TMORVATUpdateField : public TMORVATBaseObject {
 public:
  explicit TMORVATUpdateField(TMORVATQueryManager& Owner) : FQueryManager(Owner) {}

  TMORVATQueryManager& QueryManager() const { return FQueryManager; }
  TMORVATSourceTable* SourceTable() const { return FSourceTable; }
  // "*" for all columns.
  const std::string& FieldName() const { return FFieldName; }
  std::uint16_t FieldNum() const { return FFieldNum; }
  // The table qualifier as written ("" when none).
  const std::string& AliasName() const { return FAliasName; }
  TMORVATDataType DataType() const { return FDataType; }
  TMORVATSubType SubType() const { return FSubType; }
  std::uint16_t DataSize() const { return FDataSize; }
  std::uint8_t DataDecimals() const { return FDataDecimals; }
  const std::string& ExpressionLiteral() const { return FExpressionLiteral; }
  TMORVATExprToken* ExpressionTokens() const { return FExpressionTokens.get(); }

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
  std::string FExpressionLiteral;
  TMORVATExprTree FExpressionTokens;
};

// One value of INSERT ... VALUES or of an UPDATE's SET, paired by position
// with the target columns: its tree and its text.
class TMORVATUpdateValue : public TMORVATBaseObject {
 public:
  explicit TMORVATUpdateValue(TMORVATQueryManager& Owner) : FQueryManager(Owner) {}

  TMORVATQueryManager& QueryManager() const { return FQueryManager; }
  const std::string& ExpressionLiteral() const { return FExpressionLiteral; }
  TMORVATExprToken* ExpressionTokens() const { return FExpressionTokens.get(); }

 private:
  friend class TMORVATQueryManager;

  TMORVATQueryManager& FQueryManager;
  std::string FExpressionLiteral;
  TMORVATExprTree FExpressionTokens;
};

}  // namespace morvat
