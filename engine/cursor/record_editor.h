#pragma once

#include <cstdint>

namespace morvat {

// The record edits that a cursor's record blocks apply, one record at a time:
// an insert, an update of the current record (begun by GetCurrentRecord with
// LockIt), a delete of the current record, and the end of an edit without a
// post. Each raises the engine's error on failure; the block reports it in
// the record's header and goes on with the next record.
//
// The cursor takes its editor with SetRecordEditor; the cursor's own insert,
// update and delete operations are the editor of a table cursor. A cursor
// without an editor refuses every record of a block write with 11013, as a
// read-only cursor's edits are refused.
class TMORVATRecordEditor {
 public:
  virtual ~TMORVATRecordEditor() = default;

  // Stores the record of RecordBuffer as a new record; the buffer's header
  // receives the slot number. The cursor then stands on the new record.
  virtual void AppendRecord(std::uint8_t* RecordBuffer, bool RefreshFilter, bool SetRecordHash,
                            bool SkipKeyChecks, bool SkipAutoInc, bool CopyRecordNo) = 0;
  // Replaces the current record with RecordBuffer.
  virtual void ModifyRecord(std::uint8_t* RecordBuffer, bool UnlockIt, bool RefreshFilter,
                            bool SkipKeyChecks) = 0;
  // Deletes the current record; RecordBuffer is the caller's copy of it.
  virtual void DeleteRecord(std::uint8_t* RecordBuffer, bool RefreshFilter) = 0;
  virtual void CancelRecord() = 0;
};

}  // namespace morvat
