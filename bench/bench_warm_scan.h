#pragma once

// One scan of a cursor's records that fills the table's caches before the
// timed runs. The records are read from the files in runs (fewer than a
// whole pass's, so that they are cached as any read is) rather than one at a
// time, each with its lock and check for changes: the same cached records,
// in a fraction of the time.

#include <cstdint>

#include "engine/cursor/cursor.h"

inline void WarmScan(morvat::TMORVATCursor& Cursor) {
  constexpr std::int32_t RunRecords = 128;
  const std::int32_t recordsToRead = Cursor.RecordsToRead();
  Cursor.SetRecordsToRead(RunRecords);
  Cursor.SetToBegin();
  while (Cursor.GetNextRecord(nullptr) == 0) {
  }
  Cursor.SetRecordsToRead(recordsToRead);
}
