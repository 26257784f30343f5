#pragma once

// Filling a table's caches before the timed runs. While a TWarmReads lives,
// the cursor's misses read the records from the files in runs (fewer than a
// whole pass's, so that they are cached as any read is) rather than one at
// a time, each with its lock and check for changes: the same cached records
// in a fraction of the time. The cursor reads one at a time again after it.
//
//   WarmScan(cursor);                  // one scan in the current order
//   { TWarmReads warm(cursor); while (cursor.GetNextRecord(...) == 0) ...; }

#include <cstdint>

#include "engine/cursor/cursor.h"

class TWarmReads {
 public:
  explicit TWarmReads(morvat::TMORVATCursor& Cursor)
      : FCursor(Cursor), FRecordsToRead(Cursor.RecordsToRead()) {
    FCursor.SetRecordsToRead(RunRecords);
  }
  ~TWarmReads() { FCursor.SetRecordsToRead(FRecordsToRead); }
  TWarmReads(const TWarmReads&) = delete;
  TWarmReads& operator=(const TWarmReads&) = delete;

 private:
  static constexpr std::int32_t RunRecords = 128;
  morvat::TMORVATCursor& FCursor;
  const std::int32_t FRecordsToRead;
};

inline void WarmScan(morvat::TMORVATCursor& Cursor) {
  TWarmReads warm(Cursor);
  Cursor.SetToBegin();
  while (Cursor.GetNextRecord(nullptr) == 0) {
  }
}
