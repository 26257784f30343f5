#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/bulk_append.h"

namespace morvat {

class TMORVATCursor;

// Appends records, as the cursor's posts would store them, to a table that
// was empty when the run began and that a transaction of the caller's own
// holds (no other process writes it, and a failure ends in the rollback of
// that transaction): the slots are written to the data file in runs past the
// end its header gives, where nobody reads them until a commit writes the
// header, and the keys wait to be added to the trees in key order. The
// rollback takes everything back by reading the headers again: the slots
// past the end are ignored and the trees' pages were only ever cached.
//
// Records are taken a few at a time, so that their digests are worked out
// side by side: Append may keep a record waiting, and StoreWaiting stores
// those (raising the first failure among them, in their order). Finish must
// come before every commit of the transaction (and before anything else
// reads the table); after a failure the object is dropped and the
// transaction rolled back.
class TMORVATTransactionAppend {
 public:
  // Whether the cursor's table can take records this way now: open for
  // writing in a transaction, empty (no slot used), without BLOB fields, a
  // full-text index or cached updates, and without trigger or error events
  // that might read the table in the middle of a post.
  static bool Applies(const TMORVATCursor& Target);

  // ExpectedRecords: how many records are likely to come before the next
  // Finish, for the room of their keys.
  TMORVATTransactionAppend(TMORVATCursor& Target, std::size_t ExpectedRecords);
  ~TMORVATTransactionAppend();
  TMORVATTransactionAppend(const TMORVATTransactionAppend&) = delete;
  TMORVATTransactionAppend& operator=(const TMORVATTransactionAppend&) = delete;

  // Takes a copy of Record (a record buffer of the cursor) to store as an
  // insert does: live, its auto-increment fields and record ID given, its
  // fields' validity checked, its hash set and its unique keys checked
  // (the key violation of the first unique index that holds the key
  // already). A failure is raised once the records taken before it are
  // stored.
  void Append(const std::uint8_t* Record);
  // Stores the records taken and not yet stored.
  void StoreWaiting();
  // The records written and their keys added; the headers' stamps raised
  // so that the commit that follows tells the table changed.
  void Finish();
  // After the transaction was rolled back: the slots written past the end
  // that the header gives again are cut off the data file, under the
  // table's write lock, so that a verification finds the file as long as
  // its header says (and another process's appends since stay). Nothing
  // when the lock cannot be had: the header's count still tells the slots
  // in use.
  void CutPastEnd() noexcept;

 private:
  struct TUniqueIndex;
  void Store(std::uint8_t* Record);
  [[noreturn]] void RaiseKeyViolation(const std::string& IndexName);

  TMORVATCursor& FTarget;
  TMORVATBulkAppend FBulk;
  std::size_t FRecordSize;
  // Records taken, waiting to be digested and stored: FWaiting of FBatch.
  std::size_t FBatchRecords;
  std::vector<std::uint8_t> FBatch;
  std::vector<std::uint8_t*> FBatchRecordsAt;
  std::size_t FWaiting = 0;
  // Whether records were taken since the last Finish.
  bool FTaken = false;
  std::vector<std::unique_ptr<TUniqueIndex>> FUnique;
};

}  // namespace morvat
