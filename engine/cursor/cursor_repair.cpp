#include <string>

#include "engine/base/run_then_release.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/table_repair.h"
#include "engine/storage/engine_manager.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/format_settings.h"

namespace morvat {

bool TMORVATCursor::RepairTable(bool VerifyOnly, bool FixBlobSignatures, bool /*SendProgress*/,
                                bool /*SendLog*/, bool ForceIndexRebuild,
                                bool RecoverDeletedRecords) {
  if (FIsOpen) RaiseCursorError(ErrTableInUse);
  if (!FExclusive) RaiseCursorError(ErrExclusiveRequired);
  if (!VerifyOnly && FReadOnly) RaiseCursorError(ErrAccessDenied);
  if (FDatabaseManager.InTransaction())
    FDatabaseManager.CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);

  // The close clears the events: they are the caller's again afterwards.
  const TMORVATLogEvent log = OnLog;
  const TMORVATSteppedProgressEvent progress = OnSteppedProgress;
  const auto line = [&](const std::string& Text) {
    if (log) log(Text);
  };
  const auto now = [] {
    return rtl::FormatDateTime("c", GetEngineManager().Clock().Now(), *rtl::FormatSettings());
  };
  const std::string kind = VerifyOnly ? "Verification of table " : "Repair of table ";

  bool valid = false;
  FRepairing = true;
  RunThenRelease(
      [&] {
        FRepairing = false;
        OnLog = log;
        OnSteppedProgress = progress;
      },
      [&] {
        OpenCursor();
        RunThenRelease([&] { CloseCursor(/*FreeIfTemporary=*/false); },
                       [&] {
                         line(kind + FTableName + " started at " + now());
                         valid = RunTableRepair(*this,
                                                {.VerifyOnly = VerifyOnly,
                                                 .FixBlobSignatures = FixBlobSignatures,
                                                 .ForceIndexRebuild = ForceIndexRebuild,
                                                 .RecoverDeletedRecords = RecoverDeletedRecords},
                                                log, progress);
                         line(kind + FTableName + " completed at " + now());
                       });
      });
  return valid;
}

}  // namespace morvat
