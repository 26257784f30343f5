#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app/upgrade_statements.h"

namespace tolva {

class TDM;
class TKonvForm;

// One group of an upgrade step: the line announcing it in the log (none when
// empty) and its statements, run in order.
struct TUpgradeGroup {
  std::u16string_view Announcement;
  std::vector<TStatementLines> Statements;
};

// One step of the schema upgrade. It applies when the stored version is at
// most Threshold (AtMost) or below it; it logs its title and done versions,
// runs its groups, stores NewVersion and pauses so that the user can read the
// log.
struct TUpgradeStep {
  bool AtMost;
  std::int32_t Threshold;
  std::u16string_view Title;
  std::u16string_view Done;
  std::vector<TUpgradeGroup> Groups;
  std::int32_t NewVersion;
  std::uint32_t PauseMs;

  bool AppliesTo(std::int32_t StoredVersion) const {
    return AtMost ? StoredVersion <= Threshold : StoredVersion < Threshold;
  }
};

// The twenty steps, in order.
const std::vector<TUpgradeStep>& UpgradeSteps();

// Brings the database of the data module up to the data version: shows the
// log window, runs every step that applies to the stored version (read again
// before each step) and closes the window. Each step stores its version as
// soon as it is done. A statement that fails raises: the later steps do not
// run, the stored version is the last completed step's and the log window
// stays open. The datasets on SYSTEM other than TSystem2 must be closed
// (SYSTEM is restructured); TSystem2 is left open.
void UpgradeSchema(TDM& DM, TKonvForm& KonvForm);

// Runs one statement through the data module's TempQuery; TSystem2 is closed
// around a restructuring of SYSTEM.
void RunUpgradeStatement(TDM& DM, TStatementLines Lines);

// The stored data version (SYSTEM.Version through TSystem2, opened when
// closed and refreshed). Raises a failure naming SYSTEM when the table has
// no row.
std::int32_t StoredDataVersion(TDM& DM);

}  // namespace tolva
