#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/index_tree.h"
#include "engine/cursor/key_builder.h"

namespace morvat {

class TMORVATCursor;

// An index of a cursor's open table reached directly, past the cursor's
// active index: its key builder and tree, a buffer for one key, and the
// name that errors and questions give it ("Primary" for the primary index).
struct TMORVATIndexAccess {
  TMORVATIndexAccess(TMORVATCursor& Cursor, std::uint8_t IndexPos);
  // The record's key, in Key.
  const std::uint8_t* KeyOf(const std::uint8_t* Record) {
    Keys.GetKeyValues(Record, Key.data());
    return Key.data();
  }

  std::uint8_t Pos = 0;
  bool Unique = false;
  std::string Name;
  TMORVATKeyBuilder Keys;
  std::unique_ptr<TMORVATIndexTree> Tree;
  std::vector<std::uint8_t> Key;
};

// Fills a new table that its cursor holds exclusively (open, empty, nobody
// else reading it) with records, faster than one post each: the slots are
// written to the data file in runs, and the keys of every index are held
// back (256 MB at most) and added in key order: an empty tree is loaded
// from one end to the other, page after page, instead of key by key. The BLOBs open on a
// record (physical fields, for writing) are written whole into chains of
// the table, and the words of the full-text index added. Finish (also after
// a failure) writes what is held back. With CacheRecords the records written
// also join the table's cache while it has room, for a table that is read
// right after it is filled (a query's result), unless the table is in memory
// and read where its records lie.
class TMORVATBulkAppend {
 public:
  explicit TMORVATBulkAppend(TMORVATCursor& Target, bool CacheRecords = false);
  ~TMORVATBulkAppend();
  TMORVATBulkAppend(const TMORVATBulkAppend&) = delete;
  TMORVATBulkAppend& operator=(const TMORVATBulkAppend&) = delete;

  // Whether a unique index holds the record's key already (among the keys
  // added and those held back, compared byte for byte); IndexName is then
  // its name ("Primary" for the primary index).
  bool FindDuplicate(const std::uint8_t* Record, std::string& IndexName);
  // Stores the record (its status, ID and hash as given) in the next slot:
  // its BLOBs written, its keys held back, its words added; the table's last
  // record ID follows the record's (written at Finish), so that records
  // added later get IDs of their own. Its slot number.
  std::int32_t Append(std::uint8_t* Record);
  // The same, with the record's primary key made already (the primary
  // index's KeySize bytes), which is then not made again.
  std::int32_t Append(std::uint8_t* Record, const std::uint8_t* PrimaryKey);
  // Room for the keys of Records more records to be held back without
  // growing their store step by step (a caller that knows how many come).
  void Reserve(std::size_t Records);
  // The last run written and every key held back added.
  void Finish();

 private:
  struct TIndexWriter;
  struct TState;
  void AddPendingKeys();

  TMORVATCursor& FTarget;
  std::unique_ptr<TState> FState;
};

}  // namespace morvat
