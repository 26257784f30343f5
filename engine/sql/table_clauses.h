#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/base_object.h"
#include "engine/base/data_types.h"
#include "engine/base/field_definition.h"
#include "engine/base/index_definition.h"
#include "engine/expr/expr_token.h"
#include "engine/sql/sql_clauses.h"

namespace morvat {

class TMORVATQueryManager;

// The clauses of CREATE TABLE, ALTER TABLE and CREATE INDEX, filled by the
// query manager's parser (table_parser.cpp) and turned into field and index
// definitions by its preparation, which are their friends.

// One column clause: a column of CREATE TABLE, or an ADD, REDEFINE or DROP
// of ALTER TABLE.
//
// The type (DataType 0 when none was written, as REDEFINE and DROP allow)
// was checked by the type checker when it was read. Each option carries a
// Set flag, so that REDEFINE changes only what it names. DEFAULT, MIN and MAX
// are kept as the text written (a sign and a constant's text), at most
// MaxFieldTextLength characters.
class TMORVATCreateField : public TMORVATBaseObject {
 public:
  explicit TMORVATCreateField(TMORVATQueryManager& Owner) : FQueryManager(Owner) {}

  TMORVATQueryManager& QueryManager() const { return FQueryManager; }
  const std::string& FieldName() const { return FFieldName; }
  // REDEFINE's new name; "" when the column keeps its name.
  const std::string& NewFieldName() const { return FNewFieldName; }
  // The column's number, given at preparation.
  std::uint16_t FieldNum() const { return FFieldNum; }
  TMORVATDataType DataType() const { return FDataType; }
  TMORVATSubType SubType() const { return FSubType; }
  // Characters of a string, bytes of BYTES and VARBYTES; else 0.
  std::uint16_t Length() const { return FLength; }
  // The scale of a DECIMAL.
  std::uint8_t Decimals() const { return FDecimals; }

  const std::string& Description() const { return FDescription; }
  bool DescriptionSet() const { return FDescriptionSet; }
  // NOT NULL (true) or NULLABLE (false).
  bool Required() const { return FRequired; }
  bool RequiredSet() const { return FRequiredSet; }
  TFieldCharCase CharCase() const { return FCharCase; }
  bool CharCaseSet() const { return FCharCaseSet; }
  // The BLOB compression level as written (its range is checked where the
  // table is made).
  std::uint8_t Compression() const { return FCompression; }
  bool CompressionSet() const { return FCompressionSet; }
  const std::string& MinimumValue() const { return FMinimumValue; }
  bool MinimumValueSet() const { return FMinimumValueSet; }
  const std::string& MaximumValue() const { return FMaximumValue; }
  bool MaximumValueSet() const { return FMaximumValueSet; }
  const std::string& DefaultValue() const { return FDefaultValue; }
  bool DefaultValueSet() const { return FDefaultValueSet; }

  // The ALTER TABLE action; none of them for a CREATE TABLE column.
  bool AddField() const { return FAddField; }
  bool RedefineField() const { return FRedefineField; }
  bool DropField() const { return FDropField; }
  // AT n: the column's new position from 1; 0 when not given.
  std::uint16_t AtPos() const { return FAtPos; }
  // The column's name as parsed (a column node, which also carries the type
  // read after it), and REDEFINE's new name (nil when none).
  const std::string& ExpressionLiteral() const { return FExpressionLiteral; }
  TMORVATExprToken* ExpressionTokens() const { return FExpressionTokens.get(); }
  const std::string& NewExpressionLiteral() const { return FNewExpressionLiteral; }
  TMORVATExprToken* NewExpressionTokens() const { return FNewExpressionTokens.get(); }
  // REDEFINE or DROP ... IF EXISTS; ADD ... IF NOT EXISTS.
  bool OnlyIfExists() const { return FOnlyIfExists; }
  bool OnlyIfNotExists() const { return FOnlyIfNotExists; }

 private:
  friend class TMORVATQueryManager;

  TMORVATQueryManager& FQueryManager;
  std::string FFieldName;
  std::string FNewFieldName;
  std::uint16_t FFieldNum = 0;
  TMORVATDataType FDataType = dtUnknown;
  TMORVATSubType FSubType = sbNone;
  std::uint16_t FLength = 0;
  std::uint8_t FDecimals = 0;
  std::string FDescription;
  bool FDescriptionSet = false;
  bool FRequired = false;
  bool FRequiredSet = false;
  TFieldCharCase FCharCase = ccNoChange;
  bool FCharCaseSet = false;
  std::uint8_t FCompression = 0;
  bool FCompressionSet = false;
  std::string FMinimumValue;
  bool FMinimumValueSet = false;
  std::string FMaximumValue;
  bool FMaximumValueSet = false;
  std::string FDefaultValue;
  bool FDefaultValueSet = false;
  bool FAddField = false;
  bool FRedefineField = false;
  bool FDropField = false;
  std::uint16_t FAtPos = 0;
  std::string FExpressionLiteral;
  TMORVATExprTree FExpressionTokens;
  std::string FNewExpressionLiteral;
  TMORVATExprTree FNewExpressionTokens;
  bool FOnlyIfExists = false;
  bool FOnlyIfNotExists = false;
};

// One column of an index clause, ascending unless DESC was written.
class TMORVATCreateIndexField : public TMORVATBaseObject {
 public:
  explicit TMORVATCreateIndexField(TMORVATQueryManager& Owner) : FQueryManager(Owner) {}

  TMORVATQueryManager& QueryManager() const { return FQueryManager; }
  const std::string& FieldName() const { return FFieldName; }
  bool Descending() const { return FDescending; }
  // The column as parsed, for the errors of its mapping to a field.
  const std::string& ExpressionLiteral() const { return FExpressionLiteral; }
  TMORVATExprToken* ExpressionTokens() const { return FExpressionTokens.get(); }

 private:
  friend class TMORVATQueryManager;

  TMORVATQueryManager& FQueryManager;
  std::string FFieldName;
  bool FDescending = false;
  std::string FExpressionLiteral;
  TMORVATExprTree FExpressionTokens;
};

// One index clause: a primary key (IndexName empty) or UNIQUE column of
// CREATE TABLE, a table's PRIMARY KEY clause, ALTER TABLE's ADD, REDEFINE or
// DROP PRIMARY KEY, CREATE INDEX's index, or the TEXT INDEX.
class TMORVATCreateIndex : public TMORVATBaseObject {
 public:
  explicit TMORVATCreateIndex(TMORVATQueryManager& Owner) : FQueryManager(Owner) {}

  TMORVATQueryManager& QueryManager() const { return FQueryManager; }
  const std::string& IndexName() const { return FIndexName; }
  const std::vector<std::unique_ptr<TMORVATCreateIndexField>>& FieldsList() const {
    return FFieldsList;
  }
  bool Unique() const { return FUnique; }
  bool CaseInsensitive() const { return FCaseInsensitive; }
  TIndexCompression CompressionLevel() const { return FCompressionLevel; }
  bool NoKeyStats() const { return FNoKeyStats; }
  // The ALTER TABLE action on the primary key.
  bool AddIndex() const { return FAddIndex; }
  bool RedefineIndex() const { return FRedefineIndex; }
  bool DropIndex() const { return FDropIndex; }
  bool TextIndex() const { return FTextIndex; }
  // Where the clause begins, for its errors.
  std::int32_t Line() const { return FLine; }
  std::int32_t Column() const { return FColumn; }

 private:
  friend class TMORVATQueryManager;

  TMORVATQueryManager& FQueryManager;
  std::string FIndexName;
  std::vector<std::unique_ptr<TMORVATCreateIndexField>> FFieldsList;
  bool FUnique = false;
  bool FCaseInsensitive = false;
  TIndexCompression FCompressionLevel = icNone;
  bool FNoKeyStats = false;
  bool FAddIndex = false;
  bool FRedefineIndex = false;
  bool FDropIndex = false;
  bool FTextIndex = false;
  std::int32_t FLine = 0;
  std::int32_t FColumn = 0;
};

}  // namespace morvat
