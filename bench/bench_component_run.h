#pragma once

// The engine components of one benchmark run: started once on a folder of
// their own in the temporary folder, the engine's table caches set, a
// database component "Data" connected to the folder, and a cursor that
// keeps the run's table open from when it is made to the end, so that its
// caches stay filled. Everything goes with the object.
//
//   TBenchComponentRun run("bench_x", {.DataBytes = ..., ...}, MakeTable, "Kunder");

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/components/components_unit.h"
#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/database_manager.h"
#include "platform/rtl/unicode_text.h"

struct TBenchCaches {
  std::int32_t DataBytes = 0;
  std::int32_t DataCount = 0;
  std::int32_t IndexBytes = 0;
};

struct TBenchComponentRun {
  TBenchComponentRun(const std::string& Prefix, const TBenchCaches& Caches,
                     const std::function<void(morvat::TMORVATDatabaseManager&)>& MakeTable,
                     const char* Table) {
    using namespace morvat;
    Folder = std::filesystem::temp_directory_path() / (Prefix + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(Folder);
    InitializeComponents();
    TMORVATEngine& engine = *GetDefaultEngine();
    engine.SetMaxTableDataBufferSize(Caches.DataBytes);
    engine.SetMaxTableDataBufferCount(Caches.DataCount);
    engine.SetMaxTableIndexBufferSize(Caches.IndexBytes);
    engine.SetMaxTableIndexBufferCount(Caches.IndexBytes / 1024);
    Database = std::make_unique<TMORVATDatabase>(nullptr);
    Database->SetDatabaseName(u"Data");
    Database->SetDirectory(rtl::WideOf(Folder.string()));
    Database->Open();
    MakeTable(*Database->Handle());
    Holder = std::make_unique<TMORVATCursor>(*Database->Handle());
    Holder->SetTableName(Table);
    Holder->OpenCursor();
  }
  ~TBenchComponentRun() {
    Holder->CloseCursor(false);
    Holder.reset();
    Database.reset();
    morvat::FinalizeComponents();
    std::filesystem::remove_all(Folder);
  }
  TBenchComponentRun(const TBenchComponentRun&) = delete;
  TBenchComponentRun& operator=(const TBenchComponentRun&) = delete;

  std::filesystem::path Folder;
  std::unique_ptr<morvat::TMORVATDatabase> Database;
  std::unique_ptr<morvat::TMORVATCursor> Holder;
};
