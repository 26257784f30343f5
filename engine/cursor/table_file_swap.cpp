// The exchange of a table's files with those of a work table made beside
// it: the old files aside, the new ones in, or everything back.

#include "engine/cursor/table_file_swap.h"

#include "engine/cursor/table_exchange.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/table_manager.h"

namespace morvat {

std::array<std::string, 3> TableFileNamesWith(const TMORVATDatabaseManager& Database,
                                              std::string_view TableName,
                                              const std::array<std::string, 3>& Extensions) {
  const std::string base = Database.Directory() + BareTableName(TableName, /*IsTemporary=*/false);
  return {base + Extensions[0], base + Extensions[1], base + Extensions[2]};
}

void SwapTableFiles(TMORVATDatabaseManager& Database, std::string_view TableName,
                    std::string_view WorkName, const std::array<std::string, 3>& Aside) {
  TMORVATEngineManager& engine = GetEngineManager();
  const bool inMemory = Database.InMemory();
  const std::array<std::string, 3> current =
      TableFileNamesWith(Database, TableName,
                         {engine.DataExtension(), engine.IndexExtension(), engine.BlobExtension()});
  TMORVATFileExchange exchange(inMemory);
  try {
    for (std::size_t i = 0; i < current.size(); ++i) {
      if (!engine.FileExists(current[i], inMemory, false)) continue;
      exchange.DeleteExisting(Aside[i]);
      exchange.Move(current[i], Aside[i]);
    }
    Database.RenameTable(WorkName, Database, TableName, /*BackupExtensions=*/false);
  } catch (...) {
    exchange.Undo();
    throw;
  }
}

}  // namespace morvat
