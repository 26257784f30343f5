// The exchange of a table's files with those of a work table made beside
// it: the old files aside, the new ones in, or everything back.

#include "engine/cursor/table_file_swap.h"

#include <exception>
#include <vector>

#include "engine/storage/database_manager.h"
#include "engine/storage/engine_file.h"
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
  struct TMove {
    std::string From;
    std::string To;
  };
  std::vector<TMove> moved;
  const auto rename = [&](const std::string& From, const std::string& To) {
    TMORVATEngineFile file;
    file.SetInMemory(inMemory);
    file.SetFileName(From);
    file.RenameFile(To);
  };
  const auto moveBack = [&] {
    for (auto file = moved.rbegin(); file != moved.rend(); ++file) {
      try {
        rename(file->To, file->From);
      } catch (const std::exception&) {
        // The error raised tells what went wrong first.
      }
    }
  };
  try {
    for (std::size_t i = 0; i < current.size(); ++i) {
      if (!engine.FileExists(current[i], inMemory, false)) continue;
      if (engine.FileExists(Aside[i], inMemory, false)) {
        TMORVATEngineFile file;
        file.SetInMemory(inMemory);
        file.SetFileName(Aside[i]);
        file.DeleteFile();
      }
      rename(current[i], Aside[i]);
      moved.push_back({current[i], Aside[i]});
    }
    Database.RenameTable(WorkName, Database, TableName, /*BackupExtensions=*/false);
  } catch (...) {
    moveBack();
    throw;
  }
}

}  // namespace morvat
