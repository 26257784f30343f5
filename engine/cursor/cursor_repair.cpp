#include <exception>
#include <string>

#include "engine/base/run_then_release.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/table_repair.h"
#include "engine/storage/engine_manager.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/format_settings.h"

namespace morvat {

namespace {

// Closes the table a repair opened, writing its changes. When they cannot be
// written the table is closed all the same, its changes dropped, so that no
// failure leaves its files open and locked; the error of the close is
// raised.
void CloseRepairedTable(TMORVATDatabaseManager& Database, TMORVATTableManager* Table) {
  try {
    Database.CloseTable(Table, {});
  } catch (...) {
    Table->SetReadOnly(true);
    try {
      Database.CloseTable(Table, {});
    } catch (const std::exception&) {
      // The first failure tells what went wrong.
    }
    throw;
  }
}

}  // namespace

bool TMORVATCursor::RepairTable(bool VerifyOnly, bool FixBlobSignatures, bool /*SendProgress*/,
                                bool /*SendLog*/, bool ForceIndexRebuild,
                                bool RecoverDeletedRecords) {
  if (FRemote != nullptr) return RemoteRepairTable(VerifyOnly, FixBlobSignatures, ForceIndexRebuild);
  if (FIsOpen) RaiseCursorError(ErrTableInUse);
  if (!FExclusive) RaiseCursorError(ErrExclusiveRequired);
  if (!VerifyOnly && FReadOnly) RaiseCursorError(ErrAccessDenied);
  if (FDatabaseManager.InTransaction())
    FDatabaseManager.CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);

  const auto line = [&](const std::string& Text) {
    if (OnLog) OnLog(Text);
  };
  const auto now = [] {
    return rtl::FormatDateTime("c", GetEngineManager().Clock().Now(), *rtl::FormatSettings());
  };
  const std::string kind = VerifyOnly ? "Verification of table " : "Repair of table ";

  // The table is opened by itself, not through the cursor's record layout,
  // which refuses the damaged field definitions a repair is there to mend.
  bool valid = false;
  FRepairing = true;
  RunThenRelease(
      [&] { FRepairing = false; },
      [&] {
        TMORVATTableManager* table = FDatabaseManager.OpenTable(FTableName, FErrorTableName,
                                                                {.IsExclusive = true,
                                                                 .IsTemporary = FTemporary,
                                                                 .DoHeaderChecks = false,
                                                                 .IsRepairing = true});
        RunThenRelease([&] { CloseRepairedTable(FDatabaseManager, table); },
                       [&] {
                         line(kind + FTableName + " started at " + now());
                         valid = RunTableRepair(*table,
                                                {.VerifyOnly = VerifyOnly,
                                                 .FixBlobSignatures = FixBlobSignatures,
                                                 .ForceIndexRebuild = ForceIndexRebuild,
                                                 .RecoverDeletedRecords = RecoverDeletedRecords},
                                                OnLog, OnSteppedProgress);
                         line(kind + FTableName + " completed at " + now());
                       });
      });
  return valid;
}

}  // namespace morvat
