#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace morvat {

class TMORVATCursor;
struct TMORVATDataHeader;

// The current data header that the 127-byte data header of an old table
// format (version byte 0 to 5) stands for, and the old table's password
// (empty unless encrypted): counters and record chain, field counts, the
// BLOB block size rounded up to a multiple of 8, the last update time, the
// description, the locale joined from the language and sort identifiers, the
// user versions, the old version byte; one last ID for both record IDs and
// auto-increment values;
// record count 0, index page size 4096, the engine's signature, the password
// digest zero. The description and password of an encrypted table are
// unscrambled with the engine's seeds for old strings. False when the bytes
// are not a plausible old header: too short, not an old version, a string
// longer than its room, an encrypted table without a password, no slot
// count, a last update that is not a number, a record length without room
// for fields, more BLOB fields than fields.
bool ConvertOldDataHeader(std::span<const std::uint8_t> OldHeader, TMORVATDataHeader& Header,
                          std::string& Password);

// The repair that ends an upgrade. It runs on WorkCursor, a closed and
// exclusive cursor of the same database on the upgraded files under a work
// name, whose errors and log lines name the table being upgraded and whose
// log and stepped-progress handlers are the upgrading cursor's; SendProgress
// and SendLog are the upgrade's own. It is to repair the table with its BLOB
// signatures taken over from the records.
using TMORVATUpgradeRepairEvent =
    std::function<void(TMORVATCursor& WorkCursor, bool SendProgress, bool SendLog)>;

// Converts the cursor's closed table from one of the old table formats
// (version bytes 0 to 5) into the current one. See TMORVATCursor::UpgradeTable.
void UpgradeTable(TMORVATCursor& Cursor, bool SendProgress, bool SendLog,
                  const TMORVATUpgradeRepairEvent& Repair);

}  // namespace morvat
