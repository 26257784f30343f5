#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/ui/dialogs.h"

namespace tolva {

class TDM;

// The commands of the settings pages that need no window of their own.
// ProgramFolder ends with "/".

// "Indsæt standard mapper og filnavne": the send and receive folders under
// the program folder (ending with "/"), "PBSDataSend", "TXT" and "OLD".
void InsertDefaultFolders(TDM& DM, const std::u16string& ProgramFolder);
// "Indsæt standard fil typer": "D*.LS*", "V*.LS*", "T*.LS*".
void InsertDefaultFileTypes(TDM& DM);
// A folder or file button: the settings field := Value (edited and posted).
void SetSettingsField(TDM& DM, std::u16string_view Field, const std::u16string& Value);
// A folder chosen in a folder dialog, with the "/" the settings keep after a
// folder.
std::u16string FolderSetting(const std::u16string& ChosenFolder);

// "Vælg printer": the printer the process has selected now (also after a
// cancelled dialog) becomes the list printer of the PRINTER row.
void StoreListPrinter(TDM& DM);

// ---- Folder test ("Kontroller mapper/filer")

enum class TFolderTestResult {
  CreateFailed,  // the test file could not be made in the send folder
  CopyFailed,    // made, but not copied into "FilKopi"
  Done
};
// Writes 100 lines of test text (CR LF, Windows-1252) as "TEST_" + Filnavn +
// "." + FilExt in the send folder, copies it as "FilKopi/TEST_" + now as
// "yyyymmdd_hhmmss" + "_" + Filnavn + "." + FilExtArkiv, removes it from the
// send folder again (a delivery file waiting there is never touched), tells
// the user what to look for and shows the "FilKopi" folder through
// ShowFiles (unset: the file-open dialog).
TFolderTestResult TestFolders(
    TDM& DM, const std::u16string& ProgramFolder,
    const std::function<void(const ui::TOpenDialogOptions&)>& ShowFiles = {});
// The name the test writes in the send folder.
std::u16string FolderTestFileName(TDM& DM);

// ---- Resets

// Ctrl+Alt+S: True when the user lets the reset buttons be enabled.
bool ConfirmEnableResets();

enum class TResetResult {
  Declined,      // No to one of the questions
  BackupFailed,  // the backup was not made; nothing deleted
  Done
};
// "Nulstil ALLE saldi": the journal, the draft, the sent lines and the
// e-mail log are emptied after a backup (which the user may decline).
TResetResult ResetBalances(TDM& DM, const std::u16string& ProgramFolder);
// "Nulstil ALT": the same and every customer, after a silent backup.
TResetResult ResetEverything(TDM& DM, const std::u16string& ProgramFolder);

// ---- Sub-pages

// Changing from one settings sub-page to another: leaving "Generel setup"
// (index 1) with a change of the settings row not posted asks
// UnsavedGeneralSetup: Yes posts it, No discards it and reads the row again
// (as does leaving with an edit that changed nothing); from the other pages
// an open change is posted.
void SettingsPageChanging(TDM& DM, int FromPage);
inline constexpr std::u16string_view UnsavedGeneralSetup =
    u"Ændringerne på Generel setup er ikke gemt.\rSkal de gemmes?";
inline constexpr int GeneralSetupPage = 1;

}  // namespace tolva
