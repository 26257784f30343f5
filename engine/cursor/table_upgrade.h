#pragma once

#include <functional>

namespace morvat {

class TMORVATCursor;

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
