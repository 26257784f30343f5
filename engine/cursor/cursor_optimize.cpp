// The cursor's optimize: a table rewritten in the order of one of its
// indexes, without deleted slots, and exchanged with its old files while
// both are held.

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/name_helpers.h"
#include "engine/base/run_then_release.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/record_layout.h"
#include "engine/cursor/table_exchange.h"
#include "engine/cursor/text_index.h"
#include "engine/storage/data_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/table_file_header.h"
#include "engine/storage/table_manager.h"

namespace morvat {

// Every live slot must be reached through the index; the header's count may
// be stale, the status bytes are not. The table is held exclusively and
// unchanged since it was opened, so its file holds every slot as the cache
// would: the slots are read in runs straight from it.
std::int32_t TMORVATCursor::CountLiveSlots() {
  TMORVATDataFile& data = DataFile();
  const std::int32_t slots = data.IOBlocksUsed();
  const std::int32_t slotSize = data.IOBlockSize();
  if (slots <= 0 || slotSize <= 0) return 0;
  constexpr std::int32_t RunBytes = 4 * 1024 * 1024;
  const std::int32_t perRun = std::max(1, RunBytes / slotSize);
  std::vector<std::uint8_t> run(static_cast<std::size_t>(perRun) * slotSize);
  std::int32_t live = 0;
  for (std::int32_t first = 1; first <= slots; first += perRun) {
    const std::int32_t count = std::min(perRun, slots - first + 1);
    ReadFileAt(data, data.BlockPosition(first), run.data(), count * slotSize);
    for (std::int32_t i = 0; i < count; ++i) {
      std::uint8_t* slot = run.data() + static_cast<std::size_t>(i) * slotSize;
      if (data.Encrypted()) data.DecryptBytes(slot, slotSize);
      if (GetRecordStatus(slot) == RecordStatusLive) ++live;
    }
  }
  return live;
}

std::int32_t TMORVATCursor::OptimizeTable(std::string_view OptimizeIndexName, bool SuppressBackups,
                                          bool SendProgress) {
  if (FRemote != nullptr) return RemoteOptimizeTable(OptimizeIndexName, SuppressBackups);
  CheckTransaction();
  CheckNotOpen();
  CheckExclusive();
  CheckNotReadOnly();
  FDatabaseManager.CheckNotReadOnly(ProperTableName());

  TMORVATEngineManager& engine = GetEngineManager();
  const bool inMemory = FDatabaseManager.InMemory();
  const std::string directory = FDatabaseManager.Directory();
  const std::string table = BareTableName(FTableName, /*Temporary=*/false);
  const std::array<const std::string*, 3> extensions = {
      &engine.DataExtension(), &engine.IndexExtension(), &engine.BlobExtension()};
  const std::array<const std::string*, 3> backupExtensions = {
      &engine.DataBackupExtension(), &engine.IndexBackupExtension(), &engine.BlobBackupExtension()};

  std::unique_ptr<TMORVATCursor> work;
  std::string workName;
  std::string asideName;
  bool exchanged = false;
  std::int32_t written = 0;

  // The table stays open, and so held exclusively, until its files were
  // exchanged: nobody else opens it meanwhile.
  OpenCursor();
  RunThenRelease(
      [&] {
        if (work != nullptr && work->IsOpen()) work->CloseAfterFailure();
        work.reset();
        if (FIsOpen) CloseAfterFailure();
        if (!exchanged && !workName.empty()) {
          try {
            FDatabaseManager.DeleteTable(workName);
          } catch (const std::exception&) {
            // The optimize's own error is the one raised.
          }
        }
      },
      [&] {
        SetIndexName(OptimizeIndexName);

        // The work table beside the table, of the same structure.
        TMORVATNewTable definition;
        const std::span<const TMORVATFieldDefinition> physical = DataFile().FieldDefinitions();
        const std::vector<TMORVATFieldDefinition> fieldDefinitions(physical.begin(),
                                                                   physical.end());
        definition.FieldDefinitions = fieldDefinitions;
        definition.IndexDefinitions = {};
        definition.NumberOfIndexes = IndexCount();
        for (std::uint8_t pos = 0; pos <= IndexCount() && pos < TextIndexPos; ++pos)
          definition.IndexDefinitions[pos] = GetIndexDefinition(pos);
        definition.IndexDefinitions[TextIndexPos] = GetIndexDefinition(TextIndexPos);
        workName = StripFileExt(FDatabaseManager.GetTempTableName(), engine.DataExtension());
        work = CreateTableAlike(FDatabaseManager, workName, definition, /*ForRecords=*/true);

        std::vector<std::int32_t> fields(FLayout.PhysicalFieldCount());
        for (std::size_t i = 0; i < fields.size(); ++i)
          fields[i] = static_cast<std::int32_t>(i + 1);
        RunOperation([&] {
          written = CopyRecords(*work, fields, SendProgress, /*WholeTable=*/true);
          if (CountLiveSlots() != written) RaiseCursorError(ErrIndexPagesCorrupt);
          // A key of the index that led to no live record was passed over.
          if (GetIndexSpaceStats(FIndexPos).KeyCount != written)
            RaiseCursorError(ErrIndexPagesCorrupt);
        });
        work->SetLastAutoIncID(LastAutoIncID());
        work->SetLastRecordID(LastRecordID());
        // The new files are whole on the disk before they take the name.
        work->Table().FlushBuffers({.ForceDataHeader = true,
                                    .ForceIndexHeader = true,
                                    .ForceBlobHeader = true,
                                    .ForceOSFlush = true});
        work->SynchLastUpdateStamps();

        // Both tables are held while the names change, so that nobody else
        // opens the table meanwhile.
        asideName = SuppressBackups
                        ? StripFileExt(FDatabaseManager.GetTempTableName(), engine.DataExtension())
                        : table;
        const std::array<const std::string*, 3>& asideExtensions =
            SuppressBackups ? extensions : backupExtensions;
        std::array<std::string, 3> names;
        std::array<std::string, 3> aside;
        for (std::size_t i = 0; i < names.size(); ++i) {
          names[i] = directory + table + *extensions[i];
          aside[i] = directory + asideName + *asideExtensions[i];
        }
        ExchangeHeldTableFiles(Table(), work->Table(), inMemory, names, aside);
        exchanged = true;
        // The new files were flushed whole: closing writes nothing they need.
        work->CloseAfterFailure();
        CloseAfterFailure();
      });
  if (SuppressBackups && !asideName.empty()) {
    for (const std::string* extension : extensions) {
      try {
        TMORVATFileExchange(inMemory).DeleteExisting(directory + asideName + *extension);
      } catch (const std::exception&) {
        // The table is optimised; a file left under a work name harms nothing.
      }
    }
  }
  return written;
}

}  // namespace morvat
