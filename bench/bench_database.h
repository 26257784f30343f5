#pragma once

// The database of the benchmarks of tables: a temporary folder of the
// process, the engine, a session and the database of the folder, all gone
// again (the folder with its files) when the object goes.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"

struct TBenchDatabase {
  // The folder is named Prefix and the process ID, in the temporary folder.
  explicit TBenchDatabase(std::string_view Prefix, bool KeepSharedTablesOpen = false) {
    using namespace morvat;
    Folder = std::filesystem::temp_directory_path() /
             (std::string(Prefix) + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(Folder);
    CreateEngineManager().Initialize("morvat.lck");
    Session = std::make_unique<TMORVATSessionManager>(GetEngineManager());
    Database = Session->OpenDatabase("Data", Folder.string(), KeepSharedTablesOpen,
                                     /*CompareNames=*/false);
  }
  ~TBenchDatabase() {
    Session.reset();
    morvat::FreeEngineManager();
    std::filesystem::remove_all(Folder);
  }
  TBenchDatabase(const TBenchDatabase&) = delete;
  TBenchDatabase& operator=(const TBenchDatabase&) = delete;

  std::filesystem::path Folder;
  std::unique_ptr<morvat::TMORVATSessionManager> Session;
  morvat::TMORVATDatabaseManager* Database = nullptr;
};

// The customer name of record N among Spread names, the numbers spread over
// the table by a multiplier prime to Spread (in 64 bits: N may pass 271,000).
inline std::string BenchCustomerName(std::int32_t N, std::int32_t Spread) {
  return "Kunde " + std::to_string(static_cast<std::int64_t>(N) * 7919 % Spread);
}
inline double BenchAmount(std::int32_t N) {
  return N * 1.25;
}
