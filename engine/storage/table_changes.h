#pragma once

#include <array>

#include "engine/storage/buffered_file.h"

namespace morvat {

class TMORVATTableManager;

// One change of a table that must happen whole or not at all (a record's
// post): the change journals of the table's data and index files and, when
// the table has BLOB fields, of its BLOB file, begun when it is made. Keep
// ends them with the change made; Undo puts every block, page, BLOB block
// and header back as it was (see TMORVATBufferedFile's journal); a change
// neither kept nor undone is kept when it goes. A change made while another
// runs on the same table is part of that one. A change that leaves every
// index alone may leave the index file out.
//
// Used under the table's write lock (or its transaction) on the thread of
// the table's session; nothing given out by the files may stay pinned
// across Undo.
class TMORVATTableChanges {
 public:
  // Without Indexes the change must not touch the index file: its pages
  // and header would not be put back.
  explicit TMORVATTableChanges(TMORVATTableManager& Table, bool Indexes = true);
  ~TMORVATTableChanges();
  TMORVATTableChanges(const TMORVATTableChanges&) = delete;
  TMORVATTableChanges& operator=(const TMORVATTableChanges&) = delete;

  void Keep() noexcept;
  // With Rewrite (a flush of the change had begun and may have written part
  // of it) what is put back is marked to be written again.
  void Undo(bool Rewrite) noexcept;

 private:
  // Begins File's journal unless another change has begun it.
  void Begin(TMORVATBufferedFile& File);

  // The files whose journals this change began, the first FCount of them
  // (every record's post makes a change: kept to the few it began).
  std::array<TMORVATBufferedFile*, 3> FFiles;
  std::size_t FCount = 0;
};

}  // namespace morvat
