#pragma once

// The components started for a benchmark run on a folder of their own in the
// temporary folder (Prefix and the process ID): table caches of the sizes
// given and a database component "Data" connected to the folder. The
// components stop and the folder goes with the object.
//
//   TBenchComponents components("bench_dataset_cursor", 256 << 20, 2'000'000, 64 << 20);
//   MakeTable(*components.Database->Handle());

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "bench/bench_warm_scan.h"
#include "engine/components/components_unit.h"
#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/cursor/cursor.h"
#include "platform/rtl/unicode_text.h"

struct TBenchComponents {
  TBenchComponents(std::string_view Prefix, std::int32_t DataCacheBytes,
                   std::int32_t DataBufferCount, std::int32_t IndexCacheBytes) {
    using namespace morvat;
    Folder = std::filesystem::temp_directory_path() /
             (std::string(Prefix) + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(Folder);
    InitializeComponents();
    TMORVATEngine& engine = *GetDefaultEngine();
    engine.SetMaxTableDataBufferSize(DataCacheBytes);
    engine.SetMaxTableDataBufferCount(DataBufferCount);
    engine.SetMaxTableIndexBufferSize(IndexCacheBytes);
    engine.SetMaxTableIndexBufferCount(IndexCacheBytes / 1024);
    Database = std::make_unique<TMORVATDatabase>(nullptr);
    Database->SetDatabaseName(u"Data");
    Database->SetDirectory(rtl::WideOf(Folder.string()));
    Database->Open();
  }
  ~TBenchComponents() {
    if (Holder != nullptr) Holder->CloseCursor(false);
    Holder.reset();
    Database.reset();
    morvat::FinalizeComponents();
    std::filesystem::remove_all(Folder);
  }
  // Keeps the table open from here to the end (Holder), its caches filled by
  // one scan: every benchmark reads it warm.
  void HoldWarm(const std::string& TableName) {
    Holder = std::make_unique<morvat::TMORVATCursor>(*Database->Handle());
    Holder->SetTableName(TableName);
    Holder->OpenCursor();
    WarmScan(*Holder);
  }
  TBenchComponents(const TBenchComponents&) = delete;
  TBenchComponents& operator=(const TBenchComponents&) = delete;

  std::filesystem::path Folder;
  std::unique_ptr<morvat::TMORVATDatabase> Database;
  std::unique_ptr<morvat::TMORVATCursor> Holder;
};
