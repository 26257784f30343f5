#include "engine/storage/table_changes.h"

#include "engine/storage/table_manager.h"

namespace morvat {

TMORVATTableChanges::TMORVATTableChanges(TMORVATTableManager& Table, bool Indexes) {
  TMORVATBufferedFile* files[] = {&Table.DataFile(), Indexes ? &Table.IndexFile() : nullptr,
                                  Table.HasBlobFields() ? &Table.BlobFile() : nullptr};
  try {
    for (std::size_t i = 0; i < FFiles.size(); ++i)
      if (files[i] != nullptr && files[i]->BeginJournal()) FFiles[i] = files[i];
  } catch (...) {
    Keep();
    throw;
  }
}

TMORVATTableChanges::~TMORVATTableChanges() {
  Keep();
}

void TMORVATTableChanges::Keep() noexcept {
  for (TMORVATBufferedFile*& file : FFiles) {
    if (file != nullptr) file->EndJournal();
    file = nullptr;
  }
}

void TMORVATTableChanges::Undo(bool Rewrite) noexcept {
  for (TMORVATBufferedFile*& file : FFiles) {
    if (file != nullptr) file->UndoJournal(Rewrite);
    file = nullptr;
  }
}

}  // namespace morvat
