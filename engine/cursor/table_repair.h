#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace morvat {

class TMORVATTableManager;

// What a verification or repair of a table does (TMORVATCursor::RepairTable).
struct TMORVATRepairOptions {
  // Report only: nothing is written to any file of the table.
  bool VerifyOnly = false;
  // A chain whose first block carries another signature than the record's
  // field is taken over (its first block re-signed) instead of dropped, when
  // no other chain owns the block.
  bool FixBlobSignatures = false;
  // A repair rebuilds the indexes whatever the checks say and skips the key
  // checks of each record. A verification ignores it.
  bool ForceIndexRebuild = false;
  // Every deleted slot is made live again (implies ForceIndexRebuild).
  // Verifying only reports how many would be.
  bool RecoverDeletedRecords = false;
};

// The checks and mends of one table, opened exclusively for repairing (no
// header checks; TMORVATOpenTableOptions::IsRepairing), which the caller
// closes afterwards (a repair's changes are flushed here). Each finding is one line
// through Log; Progress gets a step text and a percentage. The result is
// whether the table was found without fault.
//
// The work, in order:
//   1. the three file headers (each file's own inspection) and the
//      full-text word rules;
//   2. one pass over every record slot: record IDs, the stored hash, the
//      keys of every index (summed), the auto-increment values, every BLOB chain
//      (blocks marked as they are met, so that a block two chains claim is
//      found), the full-text words;
//   3. after the pass: the chains whose first block was re-signed (heads
//      first), new record IDs above every ID met, the free-record and
//      free-block chains walked;
//   4. the shape of every index tree (each page once, 64 levels at most,
//      every leaf key to a live slot, the keys counted and their sum with
//      their slots equal to the records'), and the free-page chain walked
//      past the pages in use;
//   5. repairing, the indexes rebuilt from the records when they do not
//      match (formerly live slots first: a record that would repeat a key of
//      a unique index is deleted);
//   6. the last record ID, the last auto-increment value and the record
//      count.
// A verification keeps every change in memory; a repair writes through the
// table's caches and flushes at the end.
bool RunTableRepair(
    TMORVATTableManager& Table, const TMORVATRepairOptions& Options,
    const std::function<void(const std::string& Line)>& Log,
    const std::function<void(const std::string& Step, std::uint8_t Percent)>& Progress);

}  // namespace morvat
