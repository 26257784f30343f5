/*
 * Runs the settings actions against the fixture's data module and folder, and checks the files,
 * rows and dialogs they leave behind. The fixture fixes the clock and makes the folders that the
 * folder test and the backup write to. A test then queues button presses, calls an action and
 * compares the dialogs seen with the expected texts. The presses must be queued before the call,
 * in the order the dialogs come, because the action goes through its dialogs before it returns.
 * Failures are brought about on disk, by naming or removing a folder so that it is missing, or by
 * putting a file in its place.
 */
#include "app/settings_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/app_test_fixture.h"
#include "app/backup_restore.h"
#include "app/danish_formats_fixture.h"
#include "platform/rtl/format_settings.h"
#include "platform/ui/printers.h"
#include "platform/ui/qt_text.h"
#include "testing/ui/ui_fixture.h"

namespace mtest {

namespace {

std::string Ansi(std::u16string_view Text) {
  return rtl::WideToAnsi(Text);
}

std::string ReadFile(const std::string& Path) {
  // Binary mode keeps CR LF as it stands in the file, so that the folder test's line ends can be
  // compared byte for byte.
  std::ifstream in(Path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

class SettingsTest : public AppTest {
 public:
  void SetUp() override {
    AppTest::SetUp();
    // The fixed time shows up in file names: 5 March 2025 at 10:15:00 gives "20250305_101500" in
    // the name of the folder test's copy.
    Clock->SetNow(rtl::EncodeDate(2025, 3, 5) + rtl::EncodeTime(10, 15, 0, 0));
    // The backup, copy and send folders must exist for the success cases. Tests of a failure
    // remove or replace one of them afterwards.
    for (const char16_t* folder : {u"Sikkerhedskopi", u"FilKopi", u"PBSFiler/Send"})
      std::filesystem::create_directories(Path(folder));
  }

  std::string Path(std::u16string_view Name) const {
    return ui::QStr(FolderWithDelimiter() + std::u16string(Name)).toStdString();
  }
  // Reads a field of the settings row as Windows-1252 bytes, so an expected "å" is written "\xE5"
  // and not as UTF-8.
  std::string System(std::u16string_view Field) {
    DM->TSystem->First();
    return Ansi(DM->TSystem->FieldByName(Field)->AsString());
  }
  int Rows(morvat::TMORVATTable* Table) {
    // Refreshed before counting, so that the count comes from the table and not from rows the
    // dataset read earlier.
    Table->Refresh();
    return Table->RecordCount();
  }
  // A customer with one row in each table that a reset empties.
  void AddCustomerWithRows() {
    AddCustomer(u"100", u"AKTIV");
    for (morvat::TMORVATTable* table :
         {DM->TDebJour2, DM->TAdvisDeb2, DM->TAdvisLog2, DM->TEmailLog2}) {
      table->Insert();
      table->FieldByName(u"Konto")->SetAsString(u"100");
      table->Post();
    }
  }
  // Others is the count expected in each of the four tables that AddCustomerWithRows fills. The
  // settings row and the printer row must be there whatever was reset, so their count is fixed at
  // 1.
  void ExpectRows(int Customers, int Others) {
    EXPECT_EQ(Rows(DM->TStamOpl2), Customers);
    for (morvat::TMORVATTable* table :
         {DM->TDebJour2, DM->TAdvisDeb2, DM->TAdvisLog2, DM->TEmailLog2})
      EXPECT_EQ(Rows(table), Others) << Ansi(table->TableName());
    EXPECT_EQ(Rows(DM->TSystem), 1);
    EXPECT_EQ(Rows(DM->TPrinter), 1);
  }
  // Queues the presses in the order given, one for each dialog the action is expected to show.
  void Press(TDialogAnswerer& Answers, std::initializer_list<const char*> Buttons) {
    for (const char* button : Buttons)
      Answers.Press(button);
  }

  // A member, so that the Danish formats are in use before SetUp runs and until the test is over.
  TDanishFormatsInUse Formats;
};

TEST_F(SettingsTest, DefaultButtonsWriteTheirValues) {
  tolva::InsertDefaultFolders(*DM, FolderWithDelimiter());
  tolva::InsertDefaultFileTypes(*DM);
  EXPECT_EQ(System(u"MappeSend"), Ansi(FolderWithDelimiter()) + "PBSFiler/Send/");
  EXPECT_EQ(System(u"MappeModtag"), Ansi(FolderWithDelimiter()) + "PBSFiler/Modtag/");
  EXPECT_EQ(System(u"Filnavn"), "PBSDataSend");
  EXPECT_EQ(System(u"FilExt"), "TXT");
  EXPECT_EQ(System(u"FilExtArkiv"), "OLD");
  EXPECT_EQ(System(u"KopierFilType_1"), "D*.LS*");
  EXPECT_EQ(System(u"KopierFilType_2"), "V*.LS*");
  EXPECT_EQ(System(u"KopierFilType_3"), "T*.LS*");
  // The values must be posted, not left in an open edit that a later cancel would lose.
  EXPECT_EQ(DM->TSystem->State(), dataset::dsBrowse);

  // FolderSetting adds the "/" to "/hent" but leaves "/hent/" as it is, so choosing a folder that
  // already ends with one does not double it.
  tolva::SetSettingsField(*DM, u"MappeFilerDownload", tolva::FolderSetting(u"/hent"));
  EXPECT_EQ(System(u"MappeFilerDownload"), "/hent/");
  EXPECT_EQ(Ansi(tolva::FolderSetting(u"/hent/")), "/hent/");
}

TEST_F(SettingsTest, FolderTestCopiesUnderItsOwnNameAndLeavesADeliveryFile) {
  tolva::InsertDefaultFolders(*DM, FolderWithDelimiter());
  // A delivery file waiting for upload.
  std::ofstream(Path(u"PBSFiler/Send/PBSDataSend.TXT")) << "venter";
  TDialogAnswerer answers;
  answers.Press("OK");
  QString shownIn;
  EXPECT_EQ(tolva::TestFolders(
                *DM, FolderWithDelimiter(),
                [&](const ui::TOpenDialogOptions& Options) { shownIn = Options.StartPath; }),
            tolva::TFolderTestResult::Done);
  std::string lines;
  // The expected content is exactly 100 lines, each ended by CR LF, the last one too.
  for (int i = 0; i < 100; ++i)
    lines += "DETTE ER EN TEST AF TOLVA MAPPER OG FILER\r\n";
  EXPECT_EQ(ReadFile(Path(u"FilKopi/TEST_20250305_101500_PBSDataSend.OLD")), lines);
  // The waiting file differs from the test file only by the missing "TEST_" in front. Its
  // unchanged content shows that the test neither wrote over it nor removed it.
  EXPECT_EQ(ReadFile(Path(u"PBSFiler/Send/PBSDataSend.TXT")), "venter");
  EXPECT_FALSE(std::filesystem::exists(Path(u"PBSFiler/Send/TEST_PBSDataSend.TXT")));
  ASSERT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(answers.Seen()[0].Text,
            ui::LineBreaks(ui::QStr(
                u"Kontroller i filvinduet, der \u00E5bner efter dette, at der er oprettet en fil "
                u"med navnet\r\r\"TEST_XXXXXXXX_XXXXXX_PBSDataSend.OLD\"\r\rHvor XXXX er dato og "
                u"klokken er lig computerens dato og klokken.\r\rHvis der ikke er oprettet en "
                u"fil, s\u00E5 kontroller mapper og rettigheder p\u00E5 disken.\r\rPr\u00F8v et "
                u"par gange for at kontrollere det er ok med flere test.")));
  EXPECT_EQ(ui::U16(shownIn), FolderWithDelimiter() + u"FilKopi/");
}

TEST_F(SettingsTest, FolderTestThatCannotCreateTriesTenTimes) {
  tolva::InsertDefaultFolders(*DM, FolderWithDelimiter());
  // Set after the default folders, which would otherwise write over it. Nothing makes "mangler",
  // so creating the test file there fails.
  tolva::SetSettingsField(*DM, u"MappeSend", FolderWithDelimiter() + u"mangler/");
  TDialogAnswerer answers;
  answers.Press("OK");
  int shown = 0;
  const double before = tolva::Now();
  EXPECT_EQ(tolva::TestFolders(*DM, FolderWithDelimiter(),
                               [&](const ui::TOpenDialogOptions&) { ++shown; }),
            tolva::TFolderTestResult::CreateFailed);
  // The time is counted in days, so the difference times 86,400,000 is milliseconds. The waits
  // must add up to 2000 ms, as ten tries of 200 ms would.
  EXPECT_NEAR((tolva::Now() - before) * 86400000.0, 2000.0, 1.0);
  ASSERT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(answers.Seen()[0].Text,
            QString::fromUtf8("Fejl ved oprettelse af opkr\u00E6vnings fil, kontroller setup og "
                              "rettigheder p\u00E5 disk."));
  // Without a test file there is nothing to look for: the folder is not shown and nothing has been
  // copied.
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(std::filesystem::is_empty(Path(u"FilKopi")));
}

TEST_F(SettingsTest, FolderTestWhoseCopyFailsGoesOn) {
  tolva::InsertDefaultFolders(*DM, FolderWithDelimiter());
  // With the copy folder gone, the test file can still be made in the send folder, but the copy
  // has nowhere to go.
  std::filesystem::remove_all(Path(u"FilKopi"));
  TDialogAnswerer answers;
  // Two dialogs are expected: the copy error, and then the instructions that also follow a
  // successful copy.
  answers.Press("OK");
  answers.Press("OK");
  int shown = 0;
  EXPECT_EQ(tolva::TestFolders(*DM, FolderWithDelimiter(),
                               [&](const ui::TOpenDialogOptions&) { ++shown; }),
            tolva::TFolderTestResult::CopyFailed);
  ASSERT_EQ(answers.Seen().size(), 2u);
  EXPECT_EQ(answers.Seen()[0].Text,
            QString::fromUtf8("Fejl ved kopiering af opkr\u00E6vnings fil til FilKopi mappen, "
                              "kontroller setup og rettigheder p\u00E5 disk."));
  EXPECT_EQ(shown, 1);
  // The test file is removed from the send folder even though its copy failed.
  EXPECT_FALSE(std::filesystem::exists(Path(u"PBSFiler/Send/TEST_PBSDataSend.TXT")));
}

TEST_F(SettingsTest, TheProcesssPrinterBecomesTheListPrinter) {
  ui::SetPrinterSource([] { return ui::TPrinterList{{"Laser", "Kontor", "PDF"}, 0}; });
  // Indexes count from 0, so 2 selects the third printer, "PDF". Both the number and the name must
  // reach the row.
  ui::SetPrinterIndex(2);
  tolva::StoreListPrinter(*DM);
  // Taken away again before the checks, so that the made-up printers do not stay in place for
  // later tests.
  ui::SetPrinterSource(nullptr);
  DM->TPrinter->First();
  EXPECT_EQ(DM->TPrinter->FieldByName(u"ListePrinterNr")->AsInteger(), 2);
  EXPECT_EQ(Ansi(DM->TPrinter->FieldByName(u"ListePrinter")->AsString()), "PDF");
}

TEST_F(SettingsTest, ResetBalancesKeepsCustomersAndSettings) {
  AddCustomerWithRows();
  TDialogAnswerer answers;
  // In order: the start question, the offer of a backup, two messages of the backup, the final
  // question and the closing message. That order is why the texts checked below are at 0, 4 and 5.
  Press(answers, {"Ja", "Ja", "OK", "OK", "Ja", "OK"});
  EXPECT_EQ(tolva::ResetBalances(*DM, FolderWithDelimiter()), tolva::TResetResult::Done);
  ASSERT_EQ(answers.Seen().size(), 6u);
  EXPECT_EQ(answers.Seen()[0].Text,
            ui::LineBreaks(ui::QStr(u"Start Nulstilling af posteringer. (Debitor kontoudtog, "
                                    u"advis, log og e-mail )\rAlle saldi i programmet "
                                    u"NULSTILLES.\rStamdata og setup bevares.")));
  EXPECT_EQ(answers.Seen()[4].Text,
            QString::fromUtf8("Er du helt sikker p\u00E5 at saldi skal Nulstilles.."));
  EXPECT_EQ(answers.Seen()[5].Text,
            QString("Alle saldi er nulstillet og stamdata og setup bevaret."));
  ExpectRows(/*Customers=*/1, /*Others=*/0);
  EXPECT_FALSE(std::filesystem::is_empty(Path(u"Sikkerhedskopi")));
}

TEST_F(SettingsTest, ResetBalancesGoesOnAfterADeclinedBackup) {
  AddCustomerWithRows();
  TDialogAnswerer answers;
  // "Nej" to the backup also drops its two messages, leaving four dialogs of the six. The reset
  // itself still goes through.
  Press(answers, {"Ja", "Nej", "Ja", "OK"});
  EXPECT_EQ(tolva::ResetBalances(*DM, FolderWithDelimiter()), tolva::TResetResult::Done);
  EXPECT_EQ(answers.Unexpected(), 0);
  ExpectRows(1, 0);
}

TEST_F(SettingsTest, ResetsStopWhenTheBackupFailed) {
  AddCustomerWithRows();
  std::filesystem::remove_all(Path(u"Sikkerhedskopi"));
  // A plain file now has the backup folder's name, so no backup can be written inside it. The
  // temporary stream closes at the end of the statement, before the reset starts.
  std::ofstream(Path(u"Sikkerhedskopi")) << "x";
  {
    TDialogAnswerer answers;
    // The final question has no press here, because a failed backup must end the reset before it
    // is asked.
    Press(answers, {"Ja", "Ja", "OK", "OK"});
    EXPECT_EQ(tolva::ResetBalances(*DM, FolderWithDelimiter()), tolva::TResetResult::BackupFailed);
    EXPECT_EQ(answers.Unexpected(), 0);
    EXPECT_EQ(answers.Pending(), 0);
  }
  {
    TDialogAnswerer answers;
    // One press fewer than above: this reset makes its backup without asking first.
    Press(answers, {"Ja", "OK", "OK"});
    EXPECT_EQ(tolva::ResetEverything(*DM, FolderWithDelimiter()),
              tolva::TResetResult::BackupFailed);
    EXPECT_EQ(answers.Unexpected(), 0);
    EXPECT_EQ(answers.Pending(), 0);
  }
  // Checked after both attempts, so neither of them may have deleted a row.
  ExpectRows(1, 1);
}

TEST_F(SettingsTest, ResetEverythingAsksTwiceMoreAndEmptiesTheCustomers) {
  AddCustomerWithRows();
  {
    TDialogAnswerer answers;
    // The backup comes before the two last questions, so saying no to the second of them leaves a
    // backup behind but the rows untouched.
    Press(answers, {"Ja", "OK", "OK", "Ja", "Nej"});
    EXPECT_EQ(tolva::ResetEverything(*DM, FolderWithDelimiter()), tolva::TResetResult::Declined);
    ASSERT_EQ(answers.Seen().size(), 5u);
    EXPECT_EQ(answers.Seen()[0].Text,
              ui::LineBreaks(QStringLiteral("Start TOTAL NULSTILLING AF Medlemskartotek\rAlle "
                                            "Medlemmer, adviseringer og saldi SLETTES.\r"
                                            "Tilpasning / Setup bevares.")));
    EXPECT_EQ(answers.Seen()[3].Text,
              QString::fromUtf8("Er du helt sikker p\u00E5 at ALT SKAL SLETTES OG  NULSTILLES.."));
    EXPECT_EQ(answers.Seen()[4].Text,
              QString::fromUtf8(
                  "Sidste chance, er du helt sikker p\u00E5 at ALT SKAL SLETTES OG  NULSTILLES.."));
  }
  ExpectRows(1, 1);
  // The first answerer ended with its block, so this run starts with an empty list of seen
  // dialogs.
  TDialogAnswerer answers;
  Press(answers, {"Ja", "OK", "OK", "Ja", "Ja", "OK"});
  EXPECT_EQ(tolva::ResetEverything(*DM, FolderWithDelimiter()), tolva::TResetResult::Done);
  EXPECT_EQ(answers.Seen().back().Text, QString("Alle kunder, adviseringer og saldi er SLETTET."));
  ExpectRows(0, 0);
}

TEST_F(SettingsTest, ResetButtonsQuestion) {
  TDialogAnswerer answers;
  answers.Press("Nej");
  answers.Press("Ja");
  EXPECT_FALSE(tolva::ConfirmEnableResets());
  EXPECT_TRUE(tolva::ConfirmEnableResets());
  EXPECT_EQ(answers.Seen()[0].Text,
            ui::LineBreaks(ui::QStr(u"Aktiver Nulstil knapper.\rNulstil kan ikke fortrydes uden "
                                    u"en sikkerhedskopi indl\u00E6ses.")));
}

TEST_F(SettingsTest, LeavingGeneralSetupDiscardsOtherPagesPost) {
  SetSystem(u"FirmaNavn", dataset::Variant(std::u16string(u"Gammel")));
  // Leaves the edit open on purpose: leaving the page with a change not yet posted is what the
  // test is about.
  const auto edit = [&](const char16_t* Name) {
    DM->TSystem->Edit();
    DM->TSystem->FieldByName(u"FirmaNavn")->SetAsString(Name);
  };
  TDialogAnswerer answers;
  answers.Press("Nej");
  edit(u"Kasseret");
  tolva::SettingsPageChanging(*DM, tolva::GeneralSetupPage);
  ASSERT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(answers.Seen()[0].Text, ui::LineBreaks(ui::QStr(tolva::UnsavedGeneralSetup)));
  EXPECT_EQ(answers.Seen()[0].Buttons, QStringList({"Ja", "Nej"}));
  EXPECT_EQ(DM->TSystem->State(), dataset::dsBrowse);
  // The old name is back, so "Nej" dropped the typed value instead of posting it.
  EXPECT_EQ(System(u"FirmaNavn"), "Gammel");
  // Yes keeps what was typed; an edit that changed nothing asks nothing.
  answers.Press("Ja");
  edit(u"Gemt på siden");
  tolva::SettingsPageChanging(*DM, tolva::GeneralSetupPage);
  EXPECT_EQ(DM->TSystem->State(), dataset::dsBrowse);
  // Read again from the table, so that the check sees what was posted and not just what the
  // dataset still holds.
  DM->TSystem->Refresh();
  EXPECT_EQ(System(u"FirmaNavn"), "Gemt p\xE5 siden");
  // Edit without a new value. The count of seen dialogs stays at 2, which shows that the open edit
  // alone asks nothing, yet it must still be closed.
  DM->TSystem->Edit();
  tolva::SettingsPageChanging(*DM, tolva::GeneralSetupPage);
  EXPECT_EQ(answers.Seen().size(), 2u);
  EXPECT_EQ(DM->TSystem->State(), dataset::dsBrowse);
  edit(u"Gemt");
  // Page 0 is not the general setup page, so the change is posted, and no press is queued for a
  // question.
  tolva::SettingsPageChanging(*DM, 0);
  EXPECT_EQ(DM->TSystem->State(), dataset::dsBrowse);
  DM->TSystem->Refresh();
  EXPECT_EQ(System(u"FirmaNavn"), "Gemt");
}

}  // namespace mtest
