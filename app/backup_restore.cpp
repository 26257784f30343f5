#include "app/backup_restore.h"

#include <QApplication>
#include <QString>
#include <exception>
#include <string>

#include "app/app_clock.h"
#include "app/app_messages.h"
#include "app/data_module.h"
#include "app/forms/konv_form.h"
#include "app/program.h"
#include "engine/components/database_component.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/strings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/application.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/wait.h"

namespace tolva {

namespace {

std::u16string Formatted(std::string_view Format, rtl::TDateTime Value) {
  return rtl::AnsiToWide(rtl::FormatDateTime(Format, Value, *rtl::FormatSettings()));
}

// The program's OpenDatabase after a restore. Its upgrade writes into the
// upgrade-log window that every run of the program makes at start (one of
// its own when there is none).
void OpenProgramDatabase(TDM& DM, const std::u16string& ProgramFolder) {
  for (QWidget* window : QApplication::topLevelWidgets())
    if (auto* konvForm = qobject_cast<TKonvForm*>(window)) {
      OpenDatabase(DM, *konvForm, ProgramFolder);
      return;
    }
  TKonvForm konvForm;
  OpenDatabase(DM, konvForm, ProgramFolder);
}

void BackupTables(rtl::TStrings& Tables) {
  for (const std::u16string_view name : BackupTableNames)
    Tables.Add(std::u16string(name));
}

}  // namespace

std::u16string BackupFileName(const std::u16string& ProgramFolder, rtl::TDateTime Now) {
  return ProgramFolder + u"Sikkerhedskopi/TOLVA_Backup_" + Formatted("yyyymmdd_hhnnss", Now) +
         u".BCK";
}

std::u16string BackupDescription(rtl::TDateTime Now) {
  return u"Backup " + Formatted("ddddd", Now) + Formatted("tt", Now);
}

TBackupResult BackupDatabase(TDM& DM, const std::u16string& ProgramFolder, bool Silent) {
  if (!Silent &&
      !Confirmed(u"Udl\u00E6s sikkerhedskopi af datafiler TIL harddisk.\r"
                 u"Bem\u00E6rk! Backup gemmes med Dato og klokken, s\u00E5 v\u00E6r opm\u00E6rksom "
                 u"p\u00E5 forbrug af diskplads efter mange backup."))
    return TBackupResult::Declined;
  const rtl::TDateTime now = tolva::Now();
  const std::u16string fileName = BackupFileName(ProgramFolder, now);
  bool made = false;
  {
    ui::TWaitCursor wait;
    rtl::TWideStringList tables;
    BackupTables(tables);
    made = DM.Database->Backup(fileName, BackupDescription(now), 9, tables);
    if (made)
      ShowText(u"Sikkerhedskopi er OK.\r\rFilnavn p\u00E5 sikkerhedskopi: " + fileName);
    else
      ShowText(u"Sikkerhedskopi er IKKE OK, Kontroller derfor for fejl p\u00E5 disk m.v.");
  }
  if (made) {
    ShowText(
        u"Bem\u00E6rk! Dette er KUN en lokal sikkerhedskopi, som IKKE sikrer data hvis\r"
        u"computerens harddisk g\u00E5r i stykker eller den forsvinder af en eller anden "
        u"\u00E5rsag.");
    return TBackupResult::Made;
  }
  ShowText(u"Bem\u00E6rk! Sikkerhedskopi er IKKE OK, Kontroller derfor for fejl p\u00E5 disk m.v.");
  return TBackupResult::Failed;
}

ui::TOpenDialogOptions BackupDialogOptions(const std::u16string& ProgramFolder) {
  ui::TOpenDialogOptions options;
  options.Title = QStringLiteral("Indl\u00E6s sikkerhedskopi");
  options.Filter = QStringLiteral("Sikkerhedskopi (*.BCK)|*.BCK|Alle filer (*.*)|*.*");
  options.StartPath = ui::QStr(ProgramFolder + u"Sikkerhedskopi/");
  return options;
}

TRestoreResult RestoreDatabase(TDM& DM, const std::u16string& ProgramFolder,
                               const TRestoreHooks& Hooks) {
  if (!Confirmed(u"V\u00E6lg sikkerhedskopi der skal indl\u00E6ses.\r"
                 u"Bem\u00E6rk! Eksisterende data overskrives med data fra sikkerhedskopi."))
    return TRestoreResult::Declined;
  std::optional<std::u16string> chosen;
  if (Hooks.ChooseFile) {
    chosen = Hooks.ChooseFile();
  } else if (const auto path = ui::OpenFileDialog(BackupDialogOptions(ProgramFolder))) {
    chosen = ui::U16(*path);
  }
  // A cancelled dialog leaves the name empty; the component refuses it.
  const std::u16string fileName = chosen.value_or(std::u16string());
  if (!Confirmed(u"Indl\u00E6s sikkerhedskopi af datafiler.\r"
                 u"Er du HELT sikker p\u00E5 at sikkerhedskopien skal indl\u00E6ses."))
    return TRestoreResult::Declined;

  bool restored = false;
  std::u16string failure;
  {
    ui::TWaitCursor wait;
    try {
      // No table may be held while it is replaced: the data module's
      // datasets close first (tables before queries, which the windows
      // open again while a table they follow is open), then the
      // disconnect closes the windows' own.
      DM.CloseDatasets();
      DM.Database->Close();
      DM.Database->Open();
      rtl::TWideStringList tables;
      BackupTables(tables);
      restored = DM.Database->Restore(fileName, tables);
    } catch (const std::exception& e) {
      // Raised instead of reported (a missing file, say): the program still
      // opens its data again and ends, as after a reported failure.
      const auto* error = dynamic_cast<const rtl::Exception*>(&e);
      failure = u"\r" + rtl::AnsiToWide(error != nullptr ? error->Message() : e.what());
    }
  }
  if (restored)
    ShowText(u"Sikkerhedskopien er indl\u00E6st og er ok.");
  else
    ShowText(u"FEJL! Sikkerhedskopien er IKKE indl\u00E6st." + failure);

  ui::Guarded([&] {
    if (Hooks.OpenDatabase)
      Hooks.OpenDatabase();
    else
      OpenProgramDatabase(DM, ProgramFolder);
  });
  if (restored)
    ShowText(u"Sikkerhedskopi er indl\u00E6st og TOLVA afslutter, start programmet igen.");
  else
    ShowText(u"TOLVA afslutter, start programmet igen.");
  if (Hooks.Terminate)
    Hooks.Terminate();
  else
    QApplication::quit();
  return restored ? TRestoreResult::Restored : TRestoreResult::Failed;
}

}  // namespace tolva
