/*
 * Carries out the actions of the settings window: filling in defaults, storing single settings,
 * testing the delivery folders and resetting the data. Settings live in one row reached through
 * TSystem, and the folder test reads that row as it stands, edits included. The folder test writes
 * a file where deliveries go, copies it to FilKopi and removes the first one. Both resets follow
 * the same order: a question, a backup, a further confirmation and only then the deletion, so that
 * a refusal or a failed backup leaves the tables untouched.
 */
#include "app/settings_actions.h"

#include <fcntl.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/app_clock.h"
#include "app/app_helpers.h"
#include "app/app_messages.h"
#include "app/backup_restore.h"
#include "app/data_module.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/printers.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/wait.h"

namespace tolva {

namespace {

// A field of the settings row as it stands (also while it is edited).
std::u16string CurrentSystemText(TDM& DM, std::u16string_view Field) {
  return DM.TSystem->FieldByName(Field)->AsString();
}

// Edits the settings row, read again first, and posts what Change set.
void EditSystem(TDM& DM, const std::function<void(dataset::TDataSet&)>& Change) {
  dataset::TDataSet& system = *DM.TSystem;
  // Refreshing before Edit makes the change start from the stored row, so that Post does not write
  // back older values of the other fields.
  system.Refresh();
  system.First();
  system.Edit();
  Change(system);
  system.Post();
}

// A path of the settings, which may be written with "\", as the system's.
std::string SystemPath(const std::u16string& Path) {
  return ui::SlashPath(ui::QStr(Path)).toStdString();
}

// Relies on Delete leaving the cursor on a remaining row, which is why First is called just once.
// An empty table passes straight through.
void EmptyTable(dataset::TDataSet& DataSet) {
  DataSet.First();
  while (!DataSet.IsEmpty())
    DataSet.Delete();
}

// Empties the tables of a reset, in order, then shows every view of them
// (and of the customers) read again.
void EmptyTables(TDM& DM, bool Customers) {
  {
    // The inner block ends the wait cursor once the deletions are done, before the views are
    // refreshed.
    ui::TWaitCursor wait;
    EmptyTable(*DM.TDebJour2);
    EmptyTable(*DM.TAdvisDeb2);
    EmptyTable(*DM.TAdvisLog2);
    EmptyTable(*DM.TEmailLog2);
    // Customers go last, after the journal and advice rows that carry their account number.
    if (Customers) EmptyTable(*DM.TStamOpl2);
  }
  // Several datasets show the same table, and those not used for the deletion would still show the
  // old rows. Closed ones stay closed.
  for (dataset::TDataSet* view : std::initializer_list<dataset::TDataSet*>{
           DM.TDebJour, DM.TDebJour2, DM.TAdvisDeb, DM.TAdvisDeb2, DM.TAdvisKladde,
           DM.TAdvisKladde2, DM.TAdvisLog, DM.TAdvisLog2, DM.TEmailLog, DM.TEmailLog2, DM.TStamOpl,
           DM.TStamOpl2, DM.TStamOplSog, DM.TStamOplLU, DM.TStamOplKladde})
    if (view->Active()) view->Refresh();
}

}  // namespace

// ProgramFolder must end with a separator, as the names are appended directly: "/p/" gives
// "/p/PBSFiler/Send/". The folders are only written to the settings here, not created.
void InsertDefaultFolders(TDM& DM, const std::u16string& ProgramFolder) {
  EditSystem(DM, [&](dataset::TDataSet& System) {
    System.FieldByName(u"MappeSend")->SetAsString(ProgramFolder + u"PBSFiler/Send/");
    System.FieldByName(u"MappeModtag")->SetAsString(ProgramFolder + u"PBSFiler/Modtag/");
    System.FieldByName(u"Filnavn")->SetAsString(u"PBSDataSend");
    System.FieldByName(u"FilExt")->SetAsString(u"TXT");
    System.FieldByName(u"FilExtArkiv")->SetAsString(u"OLD");
  });
}

// Replaces whatever the three fields held; the rest of the settings row keeps its values.
void InsertDefaultFileTypes(TDM& DM) {
  EditSystem(DM, [](dataset::TDataSet& System) {
    System.FieldByName(u"KopierFilType_1")->SetAsString(u"D*.LS*");
    System.FieldByName(u"KopierFilType_2")->SetAsString(u"V*.LS*");
    System.FieldByName(u"KopierFilType_3")->SetAsString(u"T*.LS*");
  });
}

// Unlike EditSystem, this neither refreshes nor moves to the first row, so the dataset must
// already be open on the settings row.
void SetSettingsField(TDM& DM, std::u16string_view Field, const std::u16string& Value) {
  dataset::TDataSet& system = *DM.TSystem;
  system.Edit();
  system.FieldByName(Field)->SetAsString(Value);
  system.Post();
}

// Other code appends file names directly to a folder setting, so it has to end with "/":
// "/data/send" becomes "/data/send/", and "/data/send/" stays as it is. An empty choice gives "/".
std::u16string FolderSetting(const std::u16string& ChosenFolder) {
  if (!ChosenFolder.empty() && ChosenFolder.back() == u'/') return ChosenFolder;
  return ChosenFolder + u"/";
}

// Stores the index and the name of the selected printer in one Post, so that the two stay in step.
void StoreListPrinter(TDM& DM) {
  dataset::TDataSet& printer = *DM.TPrinter;
  printer.Edit();
  printer.FieldByName(u"ListePrinterNr")->SetAsInteger(ui::PrinterIndex());
  printer.FieldByName(u"ListePrinter")->SetAsString(ui::U16(ui::PrinterName()));
  printer.Post();
}

// With the default settings and program folder "/p/" this gives
// "/p/PBSFiler/Send/TEST_PBSDataSend.TXT". Values still being edited are used too, so a setting
// can be tried before it is posted.
std::u16string FolderTestFileName(TDM& DM) {
  return CurrentSystemText(DM, u"MappeSend") + u"TEST_" + CurrentSystemText(DM, u"Filnavn") + u"." +
         CurrentSystemText(DM, u"FilExt");
}

TFolderTestResult TestFolders(TDM& DM, const std::u16string& ProgramFolder,
                              const std::function<void(const ui::TOpenDialogOptions&)>& ShowFiles) {
  DM.TSystem->First();
  // The test has a name of its own: a delivery file waiting in the send
  // folder for upload stays as it is.
  const std::string path = SystemPath(FolderTestFileName(DM));
  std::error_code ignored;
  // Clears what an earlier test may have left. Normally there is no such file, so the result is
  // ignored.
  std::filesystem::remove(path, ignored);

  int fd = -1;
  // Makes up to ten attempts, each preceded by Pause(200), the first included. The loop ends early
  // once a descriptor is obtained.
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
    Pause(200);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  // Shared by the two ways of failing, opening and writing, so that both show the same message and
  // give the same result.
  const auto createFailed = [&] {
    ShowText(
        u"Fejl ved oprettelse af opkr\u00E6vnings fil, kontroller setup og rettigheder p\u00E5 "
        u"disk.");
    return TFolderTestResult::CreateFailed;
  };
  if (fd < 0) return createFailed();
  std::string text;
  for (int i = 0; i < 100; ++i)
    text += "DETTE ER EN TEST AF TOLVA MAPPER OG FILER\r\n";
  std::size_t done = 0;
  bool written = true;
  // One write may take only part of the text: if 4096 of the 4300 bytes are accepted, the next
  // call offers the remaining 204. An interrupted call is repeated; a result of 0 counts as
  // failure, so the loop cannot spin without progress.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some write errors are reported only on closing, so a failed close counts as a failed write.
  if (::close(fd) != 0) written = false;
  if (!written) {
    // An incomplete test file must not stay behind in the send folder.
    std::filesystem::remove(path, ignored);
    return createFailed();
  }

  TFolderTestResult result = TFolderTestResult::Done;
  // The name takes the form "TEST_yyyymmdd_hhnnss_PBSDataSend.OLD" with default settings, where nn
  // is minutes. A second test within the same second overwrites the first one's copy.
  const std::u16string copy = ProgramFolder + u"FilKopi/TEST_" +
                              rtl::AnsiToWide(rtl::FormatDateTime("yyyymmdd_hhnnss", tolva::Now(),
                                                                  *rtl::FormatSettings())) +
                              u"_" + CurrentSystemText(DM, u"Filnavn") + u"." +
                              CurrentSystemText(DM, u"FilExtArkiv");
  std::error_code error;
  std::filesystem::copy_file(path, SystemPath(copy),
                             std::filesystem::copy_options::overwrite_existing, error);
  // A failed copy does not end the test: the send folder is still tidied and the file window still
  // opens, but the result stays CopyFailed.
  if (error) {
    ShowText(
        u"Fejl ved kopiering af opkr\u00E6vnings fil til FilKopi mappen, kontroller setup og "
        u"rettigheder p\u00E5 disk.");
    result = TFolderTestResult::CopyFailed;
  }
  std::filesystem::remove(path, ignored);

  ShowText(
      u"Kontroller i filvinduet, der \u00E5bner efter dette, at der er oprettet en fil med "
      u"navnet\r\r\"TEST_XXXXXXXX_XXXXXX_PBSDataSend.OLD\"\r\r"
      u"Hvor XXXX er dato og klokken er lig computerens dato og klokken.\r\r"
      u"Hvis der ikke er oprettet en fil, s\u00E5 kontroller mapper og rettigheder p\u00E5 "
      u"disken.\r\rPr\u00F8v et par gange for at kontrollere det er ok med flere test.");
  ui::TOpenDialogOptions files;
  files.StartPath = ui::QStr(ProgramFolder + u"FilKopi/");
  // A caller may supply its own way of showing the files; with an empty function the ordinary
  // dialog opens.
  if (ShowFiles)
    ShowFiles(files);
  else
    ui::OpenFileDialog(files);
  return result;
}

bool ConfirmEnableResets() {
  return Confirmed(
      u"Aktiver Nulstil knapper.\rNulstil kan ikke fortrydes uden en sikkerhedskopi "
      u"indl\u00E6ses.");
}

TResetResult ResetBalances(TDM& DM, const std::u16string& ProgramFolder) {
  if (!Confirmed(u"Start Nulstilling af posteringer. (Debitor kontoudtog, advis, log og e-mail "
                 u")\rAlle saldi i programmet NULSTILLES.\rStamdata og setup bevares."))
    return TResetResult::Declined;
  // A declined backup goes on (the user chose so); a failed one stops.
  if (BackupDatabase(DM, ProgramFolder, /*Silent=*/false) == TBackupResult::Failed)
    return TResetResult::BackupFailed;
  // Asked after the backup, so Declined can also be returned when a backup has already been made.
  if (!Confirmed(u"Er du helt sikker p\u00E5 at saldi skal Nulstilles.."))
    return TResetResult::Declined;
  EmptyTables(DM, /*Customers=*/false);
  ShowText(u"Alle saldi er nulstillet og stamdata og setup bevaret.");
  return TResetResult::Done;
}

TResetResult ResetEverything(TDM& DM, const std::u16string& ProgramFolder) {
  if (!Confirmed(u"Start TOTAL NULSTILLING AF Medlemskartotek\r"
                 u"Alle Medlemmer, adviseringer og saldi SLETTES.\rTilpasning / Setup bevares."))
    return TResetResult::Declined;
  // Here the backup runs with Silent set, unlike in ResetBalances. Only Failed stops the reset;
  // other results go on to the questions.
  if (BackupDatabase(DM, ProgramFolder, /*Silent=*/true) == TBackupResult::Failed)
    return TResetResult::BackupFailed;
  // The last question appears only if the one before it was accepted; refusing either leaves every
  // table as it was.
  if (!Confirmed(u"Er du helt sikker p\u00E5 at ALT SKAL SLETTES OG  NULSTILLES..") ||
      !Confirmed(u"Sidste chance, er du helt sikker p\u00E5 at ALT SKAL SLETTES OG  NULSTILLES.."))
    return TResetResult::Declined;
  EmptyTables(DM, /*Customers=*/true);
  ShowText(u"Alle kunder, adviseringer og saldi er SLETTET.");
  return TResetResult::Done;
}

// FromPage is the page being left. The general page needs an explicit decision about pending
// changes, while the other pages have theirs posted without a question.
void SettingsPageChanging(TDM& DM, int FromPage) {
  dataset::TDataSet& system = *DM.TSystem;
  if (FromPage == GeneralSetupPage) {
    // Settings of that page are kept only when posted on it: a change not
    // posted is saved or dropped as the user answers, never dropped unasked.
    const bool editing = system.State() == dataset::dsEdit || system.State() == dataset::dsInsert;
    // The question is asked only for an edit that changed something; an untouched edit is
    // cancelled silently below.
    if (editing && system.Modified() && Confirmed(UnsavedGeneralSetup)) {
      system.Post();
      return;
    }
    // Reached when the user declines or nothing was changed. The edit is dropped first, then the
    // refresh shows the stored values again.
    if (editing) system.Cancel();
    system.Refresh();
    return;
  }
  if (system.State() == dataset::dsEdit || system.State() == dataset::dsInsert) system.Post();
}

}  // namespace tolva
