/*
 * Journals a table's files as one unit, remembering just the journals it began so that Keep or
 * Undo ends those alone.
 */
#include "engine/storage/table_changes.h"

#include "engine/storage/table_manager.h"

namespace morvat {

TMORVATTableChanges::TMORVATTableChanges(TMORVATTableManager& Table, bool Indexes) {
  try {
    Begin(Table.DataFile());
    if (Indexes) Begin(Table.IndexFile());
    if (Table.HasBlobFields()) Begin(Table.BlobFile());
  } catch (...) {
    // The destructor does not run when a constructor throws, so journals already begun are ended
    // here.
    Keep();
    throw;
  }
}

TMORVATTableChanges::~TMORVATTableChanges() {
  Keep();
}

void TMORVATTableChanges::Begin(TMORVATBufferedFile& File) {
  // False means an enclosing change owns the journal, which must outlive this one.
  if (File.BeginJournal()) FFiles[FCount++] = &File;
}

void TMORVATTableChanges::Keep() noexcept {
  for (std::size_t i = 0; i < FCount; ++i)
    FFiles[i]->EndJournal();
  FCount = 0;
}

void TMORVATTableChanges::Undo(bool Rewrite) noexcept {
  for (std::size_t i = 0; i < FCount; ++i)
    FFiles[i]->UndoJournal(Rewrite);
  // Leaves the destructor's Keep nothing to end.
  FCount = 0;
}

}  // namespace morvat
