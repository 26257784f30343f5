#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/cursor/record_layout.h"

namespace morvat {

class TMORVATCursorServices;
class TMORVATEngineManager;
class TMORVATTableManager;

// The table's names and counters for a record layout of the table's own
// fields (which computes no expressions), for engine work on a table without
// a cursor's layout: key building, hashes. BLOB values are not read.
class TMORVATTableRecordOwner final : public TMORVATRecordOwner {
 public:
  explicit TMORVATTableRecordOwner(TMORVATTableManager& Table);

  std::string ProperTableName() const override;
  std::string ProperDatabaseName() const override;
  std::int32_t LastRecordID() const override;
  void SetLastRecordID(std::int32_t Value) override;
  std::int32_t LastAutoIncID() const override;
  void SetLastAutoIncID(std::int32_t Value) override;
  void SetSessionLastAutoInc(std::int32_t Value) override;
  // 10753 (invalid BLOB field): no BLOB value is read through this owner.
  void GetBlobValue(const TMORVATFieldDefinition& Field, const std::uint8_t* Record,
                    TMORVATExprToken& Token) override;

 private:
  TMORVATTableManager& FTable;
};

// Calls Visit with the buffer and number of every live record slot of the
// table's data file, in slot order (deleted slots passed over), reading
// ahead for the cursor (which may be null). Under the table's write lock,
// where no read finds the table changed; a read that does raises 8962.
void ForEachLiveRecord(
    TMORVATTableManager& Table, TMORVATCursorServices* Cursor,
    const std::function<void(const std::uint8_t* Record, std::int32_t RecordNumber)>& Visit);

// Fills a table's automatic primary index of a new index file from the
// records of its data file: each live record's key (its record ID) with its
// record number, deleted slots passed over, a key that is there already (a
// post made since the file was put in place) kept once; the table's record
// count becomes the number of live records. Runs under the table's write lock and
// flushes the table afterwards, both also after a failure. The table
// manager calls it through the engine's index rebuilder when it had to make
// a missing index file anew at an open.
void RebuildPrimaryIndex(TMORVATTableManager& Table);

// Makes RebuildPrimaryIndex the engine's index rebuilder. The host installs
// it once, after making the engine manager and before any table opens.
void InstallIndexRebuilder(TMORVATEngineManager& Engine);

}  // namespace morvat
