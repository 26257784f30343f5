#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/storage/sql_services.h"

namespace morvat {

class TMORVATCursor;
class TMORVATDatabaseManager;
class TMORVATQueryManager;

// A table that a statement reads or writes: a table of FROM or JOIN, the
// target of INSERT, UPDATE and DELETE, or a table that LASTAUTOINC() or
// IDENT_CURRENT() names. The parser gives it its name, correlation name,
// EXCLUSIVE flag, output order and position; preparation opens its database
// and cursor, execution reads its rows.
class TMORVATSourceTable : public TMORVATSourceTableServices {
 public:
  explicit TMORVATSourceTable(TMORVATQueryManager& Owner);
  ~TMORVATSourceTable() override;

  TMORVATQueryManager& QueryManager() const { return FQueryManager; }

  // The table's open cursor; nil while it is not open.
  TMORVATBaseObject* Cursor() const override;
  TMORVATDatabaseManager* DatabaseManager() const { return FDatabaseManager; }

  // The table's name without folder and data file extension.
  std::string TableName() const override { return FTableName; }
  // Ignored while the table is open. A name with a folder ("\" or "/" in
  // it, or ":") names the table's file: the database is that folder (the
  // in-memory database when the folder is "Memory" in any case; on a server
  // the folder as a database name). A bare name is a table of the
  // statement's database. The correlation name, while none is set, becomes
  // the table name.
  void SetTableName(std::string_view Value);
  // The database: a directory without its trailing delimiter, "Memory", or
  // on a server a database name.
  const std::string& DatabaseName() const { return FDatabaseName; }
  // The correlation name. Ignored while the table is open.
  const std::string& AliasName() const { return FAliasName; }
  void SetAliasName(std::string_view Value);

  // Position in the join order (1 = the first table) and in the order of
  // appearance in the statement (for "*" expansion).
  std::int32_t JoinOrder() const { return FJoinOrder; }
  void SetJoinOrder(std::int32_t Value) { FJoinOrder = Value; }
  std::int32_t OutputOrder() const { return FOutputOrder; }
  void SetOutputOrder(std::int32_t Value) { FOutputOrder = Value; }
  // EXCLUSIVE was written: the cursor opens the table exclusively.
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value) { FExclusive = Value; }
  // The position of the table's name in the statement, for errors.
  std::int32_t Line() const { return FLine; }
  void SetLine(std::int32_t Value) { FLine = Value; }
  std::int32_t Column() const { return FColumn; }
  void SetColumn(std::int32_t Value) { FColumn = Value; }

 private:
  bool IsOpen() const { return FCursor != nullptr; }

  TMORVATQueryManager& FQueryManager;
  TMORVATDatabaseManager* FDatabaseManager = nullptr;
  std::unique_ptr<TMORVATCursor> FCursor;
  std::int32_t FJoinOrder = 0;
  std::int32_t FOutputOrder = 0;
  std::string FDatabaseName;
  std::string FTableName;
  std::string FAliasName;
  bool FExclusive = false;
  std::int32_t FLine = 0;
  std::int32_t FColumn = 0;
};

}  // namespace morvat
