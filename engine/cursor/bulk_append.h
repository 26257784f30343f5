#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace morvat {

class TMORVATCursor;

// Fills a new table that its cursor holds exclusively (open, empty, nobody
// else reading it) with records, faster than one post each: the slots are
// written to the data file in runs, and the keys of every index are held
// back (16 MB at most) and added in key order, so that the trees fill from
// one end to the other instead of at random places. The BLOBs open on a
// record (physical fields, for writing) are written whole into chains of
// the table, and the words of the full-text index added. Finish (also after
// a failure) writes what is held back.
class TMORVATBulkAppend {
 public:
  explicit TMORVATBulkAppend(TMORVATCursor& Target);
  ~TMORVATBulkAppend();
  TMORVATBulkAppend(const TMORVATBulkAppend&) = delete;
  TMORVATBulkAppend& operator=(const TMORVATBulkAppend&) = delete;

  // Whether a unique index holds the record's key already (among the keys
  // added and those held back, compared byte for byte); IndexName is then
  // its name ("Primary" for the primary index).
  bool FindDuplicate(const std::uint8_t* Record, std::string& IndexName);
  // Stores the record (its status, ID and hash as given) in the next slot:
  // its BLOBs written, its keys held back, its words added. Its slot number.
  std::int32_t Append(std::uint8_t* Record);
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
