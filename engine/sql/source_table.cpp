/*
 * Turns the table name written in a statement into a table name and a database name. SetTableName
 * unifies the delimiters, then splits on whether the name has a folder; on a server
 * CheckServerTablePath examines that folder first. Both setters do nothing once a cursor is open,
 * so names must be given before opening.
 */
#include "engine/sql/source_table.h"

#include "engine/base/name_helpers.h"
#include "engine/cursor/cursor.h"
#include "engine/sql/join.h"
#include "engine/sql/query_manager.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"

namespace morvat {

TMORVATSourceTable::TMORVATSourceTable(TMORVATQueryManager& Owner) : FQueryManager(Owner) {}

void CheckServerTablePath(const TMORVATDatabaseManager& StatementDatabase, std::string_view Path) {
  const std::string name = StripPathDelimiters(Path);
  // Only the outer delimiters are stripped: "sales/" passes as a database name, while "a/b" is a
  // folder and goes to the session's check.
  if (NameIncludesPath(name) || name == "." || name == "..")
    StatementDatabase.SessionManager().DoConfineFileName(StatementDatabase, std::string(Path));
}

TMORVATSourceTable::~TMORVATSourceTable() {
  CloseTable();
}

TMORVATBaseObject* TMORVATSourceTable::Cursor() const {
  return static_cast<TMORVATCursorServices*>(FCursor.get());
}

void TMORVATSourceTable::SetTableName(std::string_view Value) {
  if (IsOpen()) return;
  const std::string name = NormalizePathDelimiters(Value);
  const std::string& extension = GetEngineManager().DataExtension();
  const TMORVATDatabaseManager& database = FQueryManager.DatabaseManager();
  const bool server = database.SessionManager().IsServer();
  if (NameIncludesPath(name)) {
    FTableName = ExtractFileNameNoExt(name, extension);
    const std::string_view path = ExtractFilePath(name);
    if (server) {
      // Must come before the assignment, so that a refused path never becomes the database name.
      CheckServerTablePath(database, path);
      FDatabaseName = StripPathDelimiters(path);
    } else if (IsMemoryDatabaseName(path))
      FDatabaseName = "Memory";
    else
      FDatabaseName = DropTrailingPathDelimiters(path);
  } else {
    FTableName = StripFileExt(name, extension);
    if (server)
      FDatabaseName = database.Name();
    else if (database.InMemory())
      FDatabaseName = "Memory";
    else
      FDatabaseName = DropTrailingPathDelimiters(database.Directory());
  }
  // Fills an empty alias only, so a later SetTableName leaves the earlier alias in place.
  if (FAliasName.empty()) FAliasName = FTableName;
}

void TMORVATSourceTable::SetAliasName(std::string_view Value) {
  if (!IsOpen()) FAliasName = Value;
}

}  // namespace morvat
