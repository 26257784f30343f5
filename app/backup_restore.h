#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rtl/date_time.h"
#include "platform/ui/dialogs.h"

namespace tolva {

class TDM;

// Backup and restore of the application's fourteen tables through the
// database component, into and from one compressed file per backup in the
// program folder's "Sikkerhedskopi" folder.

// The tables, in the order they are backed up and restored.
inline constexpr std::u16string_view BackupTableNames[] = {
    u"ADVISDEB", u"ADVISLOG", u"DEBJOUR", u"EMAILLOG", u"FILLOG", u"HELLIG",   u"LOGFIL",
    u"POSTNR",   u"PRINTER",  u"SQLAFG",  u"STAMOPL",  u"SYSTEM", u"TEMPDATA", u"UDSKRIFTNR"};

// ProgramFolder (ending with "/") + "Sikkerhedskopi/TOLVA_Backup_" + Now as
// "yyyymmdd_hhmmss" + ".BCK".
std::u16string BackupFileName(const std::u16string& ProgramFolder, rtl::TDateTime Now);
// "Backup " + Now's date in the short date format + its time in the long
// time format, nothing between them.
std::u16string BackupDescription(rtl::TDateTime Now);

enum class TBackupResult {
  Made,      // the file was written whole
  Declined,  // the user answered No to the question
  Failed     // the database component reported a failure; its messages shown
};

// Backs the tables up under BackupFileName of the application's clock, level
// 9. Unless Silent, asks first; the messages after the backup are shown in
// either case. A failure the component raises instead of reporting passes
// on.
TBackupResult BackupDatabase(TDM& DM, const std::u16string& ProgramFolder, bool Silent);

// What a restore needs of the running program.
struct TRestoreHooks {
  // Chooses the backup file; nothing when cancelled. Unset: the file-open
  // dialog of BackupDialogOptions.
  std::function<std::optional<std::u16string>()> ChooseFile;
  // Opens the database and its datasets again, checking the data version
  // (which may offer the upgrade). A failure is shown, the restore goes on
  // to its end. Unset: the program's OpenDatabase, its upgrade log in the
  // program's upgrade-log window.
  std::function<void()> OpenDatabase;
  // Asks the program to end. Unset: the Qt application's quit.
  std::function<void()> Terminate;
};

// The file dialog of a restore: the "Sikkerhedskopi" folder, backups
// ("*.BCK") first, all files second.
ui::TOpenDialogOptions BackupDialogOptions(const std::u16string& ProgramFolder);

enum class TRestoreResult {
  Declined,  // No to one of the two questions; nothing changed
  Restored,  // restored; the program ends
  Failed     // not restored (reported or raised); the program ends
};

// Restores the tables from a chosen backup after two questions, then opens
// the database again and ends the program, also after a failure ("FEJL!
// Sikkerhedskopien er IKKE indlæst.", for a raised one with its message).
// A file that is no backup replaces nothing.
TRestoreResult RestoreDatabase(TDM& DM, const std::u16string& ProgramFolder,
                               const TRestoreHooks& Hooks);

}  // namespace tolva
