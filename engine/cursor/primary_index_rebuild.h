#pragma once

#include <cstdint>
#include <functional>

namespace morvat {

class TMORVATCursorServices;
class TMORVATEngineManager;
class TMORVATTableManager;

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
