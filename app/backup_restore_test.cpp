/*
 * Exercises making a backup of the database and restoring it, at two levels. The lower tests call
 * the backup and restore functions directly and compare the result code, the dialog texts and the
 * customers left in the tables; the last one goes through the menus of a running program and a
 * restart. Dialogs are answered from a queue that is filled before the call, in the order the
 * dialogs will come. Restore tests start from a backup with one customer and live data with two,
 * so the customer list tells which data is in place. File names follow from the clock the fixture
 * sets.
 */
#include "app/backup_restore.h"

#include <gtest/gtest.h>

#include <QFileDialog>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/app_test_fixture.h"
#include "app/danish_formats_fixture.h"
#include "app/forms/konv_form.h"
#include "app/program_test_fixture.h"
#include "app/schema_upgrade.h"
#include "engine/components/database_component.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/strings.h"
#include "platform/ui/qt_text.h"
#include "testing/ui/ui_fixture.h"

namespace mtest {

// The application with its backup folder, at 10:15:00 on 5 March 2025.
class BackupTest : public AppTest {
 public:
  // The base SetUp runs first because it provides the clock and the folder used here. The clock is
  // set before a backup is made, since its time goes into the file name and the description.
  void SetUp() override {
    AppTest::SetUp();
    Clock->SetNow(rtl::EncodeDate(2025, 3, 5) + rtl::EncodeTime(10, 15, 0, 0));
    std::filesystem::create_directories(Path(u"Sikkerhedskopi"));
  }

  // Gives a name inside the test's data folder as a std::string for the std::filesystem calls; the
  // folder already ends in a delimiter, so the two are simply joined.
  std::string Path(std::u16string_view Name) const {
    return ui::QStr(FolderWithDelimiter() + std::u16string(Name)).toStdString();
  }
  // Makes the backup folder unusable: a file stands in its place.
  void BlockBackupFolder() {
    // The directory has to go first, as a file cannot be opened for writing under the name of an
    // existing directory. The temporary stream closes at the end of its statement, so the file is
    // on disk when the method returns.
    std::filesystem::remove_all(Path(u"Sikkerhedskopi"));
    std::ofstream(Path(u"Sikkerhedskopi")) << "x";
  }
  // The texts of the dialogs, as they were shown.
  static QStringList Texts(const TDialogAnswerer& Answers) {
    QStringList texts;
    for (const TDialogSeen& seen : Answers.Seen())
      texts << seen.Text;
    return texts;
  }
  // Puts an expected text through the same line break conversion as the dialogs, so that constants
  // written with "\r" can be compared with what was seen.
  static QString Shown(std::u16string_view Text) { return ui::LineBreaks(ui::QStr(Text)); }

  // Joins the customer numbers in dataset order, each followed by a semicolon: customers 100 and
  // 200 give "100;200;", an empty table gives an empty string. The Refresh comes first so that
  // rows written through another dataset or brought by a restore are seen. The cursor is left at
  // the end.
  std::u16string Customers() {
    std::u16string konti;
    DM->TStamOpl2->Refresh();
    DM->TStamOpl2->First();
    while (!DM->TStamOpl2->Eof()) {
      konti += DM->TStamOpl2->FieldByName(u"Konto")->AsString() + u";";
      DM->TStamOpl2->Next();
    }
    return konti;
  }

  TDanishFormatsInUse Formats;
  // The digits are the clock time of SetUp, 2025-03-05 and 10:15:00; changing the clock there
  // means changing this name too.
  const std::u16string BackupName = u"Sikkerhedskopi/TOLVA_Backup_20250305_101500.BCK";
};

const std::u16string_view BackupQuestion =
    u"Udl\u00E6s sikkerhedskopi af datafiler TIL harddisk.\rBem\u00E6rk! Backup gemmes med Dato og "
    u"klokken, s\u00E5 v\u00E6r opm\u00E6rksom p\u00E5 forbrug af diskplads efter mange backup.";
const std::u16string_view LocalOnly =
    u"Bem\u00E6rk! Dette er KUN en lokal sikkerhedskopi, som IKKE sikrer data hvis\rcomputerens "
    u"harddisk g\u00E5r i stykker eller den forsvinder af en eller anden \u00E5rsag.";
const std::u16string_view NotOk =
    u"Sikkerhedskopi er IKKE OK, Kontroller derfor for fejl p\u00E5 disk m.v.";

TEST_F(BackupTest, BackupHoldsTheFourteenTablesUnderTheClocksName) {
  // The presses are queued before the call because the dialogs are shown inside it: "Ja" for the
  // question, then one "OK" for each of the two messages.
  TDialogAnswerer answers;
  answers.Press("Ja");
  answers.Press("OK");
  answers.Press("OK");
  ASSERT_EQ(tolva::BackupDatabase(*DM, FolderWithDelimiter(), /*Silent=*/false),
            tolva::TBackupResult::Made);
  const std::u16string file = FolderWithDelimiter() + BackupName;
  EXPECT_EQ(Texts(answers),
            (QStringList{Shown(BackupQuestion),
                         Shown(u"Sikkerhedskopi er OK.\r\rFilnavn p\u00E5 sikkerhedskopi: " + file),
                         Shown(LocalOnly)}));
  EXPECT_EQ(answers.Seen()[0].Buttons, (QStringList{"Ja", "Nej"}));
  ASSERT_TRUE(std::filesystem::exists(ui::QStr(file).toStdString()));

  std::u16string description;
  rtl::TDateTime made = 0;
  rtl::TWideStringList tables;
  // Reads the description, time and table list back from the file itself, so the check does not
  // rest on what the backup call reported.
  ASSERT_TRUE(DM->Database->BackupInfo(file, description, made, tables));
  // Date and time stand together without a space, so 05.03.2025 and 10:15:00 become
  // "05.03.202510:15:00".
  EXPECT_EQ(rtl::WideToAnsi(description), "Backup 05.03.202510:15:00");
  // An ASSERT, since the loop below indexes the list up to 13. The names are compared without
  // regard to case, but their order must match BackupTableNames.
  ASSERT_EQ(tables.Count(), 14);
  for (int i = 0; i < 14; ++i)
    EXPECT_TRUE(rtl::WideSameText(tables[i], tolva::BackupTableNames[i])) << i;
}

TEST_F(BackupTest, NoToTheQuestionMakesNoBackup) {
  TDialogAnswerer answers;
  answers.Press("Nej");
  EXPECT_EQ(tolva::BackupDatabase(*DM, FolderWithDelimiter(), /*Silent=*/false),
            tolva::TBackupResult::Declined);
  EXPECT_EQ(answers.Seen().size(), 1u);
  // The folder was created empty in SetUp, so even a partly written file would show here.
  EXPECT_TRUE(std::filesystem::is_empty(Path(u"Sikkerhedskopi")));
}

TEST_F(BackupTest, SilentBackupSkipsOnlyTheQuestion) {
  TDialogAnswerer answers;
  // Two presses for two messages; Unexpected() at the end shows that no further dialog asked for
  // an answer.
  answers.Press("OK");
  answers.Press("OK");
  EXPECT_EQ(tolva::BackupDatabase(*DM, FolderWithDelimiter(), /*Silent=*/true),
            tolva::TBackupResult::Made);
  ASSERT_EQ(answers.Seen().size(), 2u);
  EXPECT_EQ(answers.Seen()[1].Text, Shown(LocalOnly));
  EXPECT_EQ(answers.Unexpected(), 0);
}

TEST_F(BackupTest, FailedBackupGivesBothFailureMessages) {
  // With a file in place of the folder the backup file cannot be created, which forces the failure
  // path without touching the database.
  BlockBackupFolder();
  TDialogAnswerer answers;
  answers.Press("OK");
  answers.Press("OK");
  EXPECT_EQ(tolva::BackupDatabase(*DM, FolderWithDelimiter(), /*Silent=*/true),
            tolva::TBackupResult::Failed);
  EXPECT_EQ(Texts(answers),
            (QStringList{Shown(NotOk), Shown(u"Bem\u00E6rk! " + std::u16string(NotOk))}));
  // A failed backup must leave the connection open, as the program goes on working with the same
  // data.
  EXPECT_TRUE(DM->Database->Connected());
}

// ---------------------------------------------------------------------------
// Restore

class RestoreTest : public BackupTest {
 public:
  // A backup holding customer 100 alone, then customer 200 added.
  void SetUp() override {
    BackupTest::SetUp();
    AddCustomer(u"100", u"AKTIV");
    {
      // The inner block ends this answerer before a test creates its own, so the setup's dialogs
      // are not among those the test counts.
      TDialogAnswerer answers;
      answers.Press("OK");
      answers.Press("OK");
      ASSERT_EQ(tolva::BackupDatabase(*DM, FolderWithDelimiter(), /*Silent=*/true),
                tolva::TBackupResult::Made);
    }
    // Added after the backup, so this customer exists in the live data only: "100;" means
    // restored, "100;200;" means untouched.
    AddCustomer(u"200", u"AKTIV");
    // Stands in for the file dialog. Choice is read when the hook is called, so a test can set it
    // after SetUp.
    Hooks.ChooseFile = [this]() -> std::optional<std::u16string> {
      ++Chosen;
      return Choice;
    };
    // Connects before opening the datasets, which need the connection, and counts the calls so
    // that a test can tell the data was reopened exactly once.
    Hooks.OpenDatabase = [this] {
      ++Opened;
      DM->Connect(FolderWithDelimiter());
      DM->OpenDatasets();
    };
    // Only counts, so the test process lives on and can inspect the data after the program would
    // have ended.
    Hooks.Terminate = [this] { ++Terminated; };
    Choice = FolderWithDelimiter() + BackupName;
  }

  tolva::TRestoreHooks Hooks;
  // An empty optional stands for a cancelled file dialog.
  std::optional<std::u16string> Choice;
  int Chosen = 0;
  int Opened = 0;
  int Terminated = 0;
};

const std::u16string_view FirstQuestion =
    u"V\u00E6lg sikkerhedskopi der skal indl\u00E6ses.\rBem\u00E6rk! Eksisterende data "
    u"overskrives med data fra sikkerhedskopi.";
const std::u16string_view SecondQuestion =
    u"Indl\u00E6s sikkerhedskopi af datafiler.\rEr du HELT sikker p\u00E5 at sikkerhedskopien "
    u"skal indl\u00E6ses.";
const std::u16string_view NotRestored = u"FEJL! Sikkerhedskopien er IKKE indl\u00E6st.";
const std::u16string_view ProgramEnds = u"TOLVA afslutter, start programmet igen.";

TEST_F(RestoreTest, RestoreBringsTheBackupsTablesBackAndEndsTheProgram) {
  EXPECT_EQ(rtl::WideToAnsi(Customers()), "100;200;");
  TDialogAnswerer answers;
  // Two "Ja" for the two questions, then "OK" for the result and for the notice that the program
  // ends.
  for (const char* button : {"Ja", "Ja", "OK", "OK"})
    answers.Press(button);
  EXPECT_EQ(tolva::RestoreDatabase(*DM, FolderWithDelimiter(), Hooks),
            tolva::TRestoreResult::Restored);
  EXPECT_EQ(Texts(answers),
            (QStringList{Shown(FirstQuestion), Shown(SecondQuestion),
                         Shown(u"Sikkerhedskopien er indl\u00E6st og er ok."),
                         Shown(u"Sikkerhedskopi er indl\u00E6st og TOLVA afslutter, start "
                               u"programmet igen.")}));
  EXPECT_EQ(Chosen, 1);
  EXPECT_EQ(Opened, 1);
  EXPECT_EQ(Terminated, 1);
  EXPECT_EQ(rtl::WideToAnsi(Customers()), "100;");
}

TEST_F(RestoreTest, NoToEitherQuestionChangesNothing) {
  // Round 0 says "Nej" to the first question; round 1 says "Ja" to it and "Nej" to the second.
  for (int declined = 0; declined < 2; ++declined) {
    TDialogAnswerer answers;
    if (declined == 1) answers.Press("Ja");
    answers.Press("Nej");
    EXPECT_EQ(tolva::RestoreDatabase(*DM, FolderWithDelimiter(), Hooks),
              tolva::TRestoreResult::Declined);
    EXPECT_EQ(answers.Unexpected(), 0);
  }
  // The counters only go up, so a sum of 0 over both rounds means neither hook was ever called.
  EXPECT_EQ(Opened + Terminated, 0);
  EXPECT_EQ(rtl::WideToAnsi(Customers()), "100;200;");
}

// Every failure shows "FEJL!", opens the data again and ends the program;
// nothing is replaced.
TEST_F(RestoreTest, FailedRestoresOpenTheDataAgainAndEndTheProgram) {
  const std::string garbage = Path(u"Sikkerhedskopi/skidt.BCK");
  std::ofstream(garbage) << std::string(600, 'x');
  // Tells how the failure text is checked: exactly the fixed text, the fixed text with a message
  // after it, or just the fixed beginning where either form is accepted.
  enum TShown { Alone, WithMessage, Either };
  struct TCase {
    const char* Name;
    std::optional<std::u16string> File;
    TShown Shows;
  };
  const TCase cases[] = {
      // The second question still comes; the empty name is refused.
      {"cancelled dialog", std::nullopt, Either},
      {"missing file", FolderWithDelimiter() + u"Sikkerhedskopi/findes_ikke.BCK", Alone},
      {"no backup", ui::U16(QString::fromStdString(garbage)), Alone},
      // A name the code page lacks: refused by a raised conversion error,
      // whose message follows on a line of its own.
      {"raised", FolderWithDelimiter() + u"Sikkerhedskopi/\u0100.BCK", WithMessage},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Choice = c.File;
    // Reset for each case, as the checks below expect exactly one call per restore. The data needs
    // no reset, because a failed restore leaves both customers in place for the next case.
    Opened = Terminated = 0;
    TDialogAnswerer answers;
    for (const char* button : {"Ja", "Ja", "OK", "OK"})
      answers.Press(button);
    EXPECT_EQ(tolva::RestoreDatabase(*DM, FolderWithDelimiter(), Hooks),
              tolva::TRestoreResult::Failed);
    // Stops here if a dialog is missing, since entries up to index 3 are read below.
    ASSERT_EQ(answers.Seen().size(), 4u);
    EXPECT_EQ(answers.Seen()[1].Text, Shown(SecondQuestion));
    const QString shown = answers.Seen()[2].Text;
    if (c.Shows == Alone) {
      EXPECT_EQ(shown, Shown(NotRestored));
    }
    if (c.Shows == WithMessage) {
      EXPECT_TRUE(shown.startsWith(Shown(NotRestored) + "\n")) << shown.toStdString();
      // Longer than the fixed text plus the line break, so some message follows; its wording is
      // left open.
      EXPECT_GT(shown.size(), Shown(NotRestored).size() + 1);
    }
    // Holds for all cases, and is the only check of this text for the cancelled dialog.
    EXPECT_TRUE(shown.startsWith(Shown(NotRestored))) << shown.toStdString();
    EXPECT_EQ(answers.Seen()[3].Text, Shown(ProgramEnds));
    EXPECT_EQ(Opened, 1);
    EXPECT_EQ(Terminated, 1);
    EXPECT_TRUE(DM->TStamOpl->Active());
    EXPECT_EQ(rtl::WideToAnsi(Customers()), "100;200;");
  }
}

// The program's own OpenDatabase after a restore (no hook set): a backup of
// an older data version asks the two upgrade questions; Yes twice upgrades
// the restored data, No leaves it as restored. The program ends either way.
TEST_F(RestoreTest, RestoreOfAnOlderDataVersionAsksItsUpgradeQuestions) {
  // A second backup, a second later, made at data version 576 with
  // customers 100 and 200; customer 300 comes after it.
  Clock->SetNow(Clock->Now() + rtl::EncodeTime(0, 0, 1, 0));
  // Set before the backup so that 576 is stored in it; the live data goes back to 578 afterwards,
  // so a 576 found later can only have come from the restore.
  SetSystem(u"Version", 576);
  {
    TDialogAnswerer answers;
    answers.Press("OK");
    answers.Press("OK");
    ASSERT_EQ(tolva::BackupDatabase(*DM, FolderWithDelimiter(), /*Silent=*/true),
              tolva::TBackupResult::Made);
  }
  SetSystem(u"Version", 578);
  AddCustomer(u"300", u"AKTIV");
  // The clock was moved on one second, so the name ends in 101501 and the backup from SetUp is not
  // overwritten.
  Choice = FolderWithDelimiter() + u"Sikkerhedskopi/TOLVA_Backup_20250305_101501.BCK";
  // A copy, so the file choice and the termination count still work on the fixture's members while
  // the open hook alone is cleared.
  tolva::TRestoreHooks hooks = Hooks;
  hooks.OpenDatabase = nullptr;
  // The program's upgrade-log window, which the upgrade writes into.
  tolva::TKonvForm konvForm;

  struct TCase {
    std::vector<const char*> Upgrade;  // the answers to the upgrade questions
    const char* Message;
    std::int32_t Version;
  };
  // The declined case comes first: both cases share konvForm, and its log must still be empty when
  // that case is checked.
  const TCase cases[] = {
      {{"Nej"}, "Opdatering af TOLVA er afbrudt.", 576},
      {{"Ja", "Ja"}, "TOLVA filsystem er opdateret, programmet afsluttes, start igen.", 578},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    Terminated = 0;
    TDialogAnswerer answers;
    answers.Press("Ja");
    answers.Press("Ja");
    answers.Press("OK");
    // The upgrade questions come after the "restored and ok" message, and are followed by the
    // upgrade's own message and the final notice, hence the two "OK" after the loop.
    for (const char* answer : c.Upgrade)
      answers.Press(answer);
    answers.Press("OK");
    answers.Press("OK");
    EXPECT_EQ(tolva::RestoreDatabase(*DM, FolderWithDelimiter(), hooks),
              tolva::TRestoreResult::Restored);
    EXPECT_EQ(answers.Unexpected(), 0);
    EXPECT_EQ(answers.Pending(), 0);
    const QStringList texts = Texts(answers);
    // Five dialogs come in both cases: two questions, the restore result, the upgrade's message
    // and the final notice. One "Nej" makes 6 texts, two "Ja" make 7. Index 3 is therefore the
    // first upgrade question, and the upgrade's message is last but one.
    ASSERT_EQ(texts.size(), 5 + static_cast<int>(c.Upgrade.size()));
    EXPECT_TRUE(
        texts[3].startsWith(QString::fromUtf8("TOLVA datafiler er version: 576\n\n"
                                              "Skal datafiler opdateres til version: 578")))
        << texts[3].toStdString();
    EXPECT_EQ(texts[texts.size() - 2], QString::fromUtf8(c.Message));
    EXPECT_EQ(texts.back(), Shown(u"Sikkerhedskopi er indl\u00E6st og TOLVA afslutter, start "
                                  u"programmet igen."));
    EXPECT_EQ(Terminated, 1);
    // A declined upgrade leaves the datasets closed until the next start.
    const bool upgraded = c.Upgrade.size() == 2;
    EXPECT_EQ(DM->TStamOpl->Active(), upgraded);
    EXPECT_EQ(konvForm.LogLines().isEmpty(), !upgraded);
    // The checks below read the tables, so the datasets a declined upgrade left closed are opened
    // by hand.
    if (!upgraded) DM->OpenDatasets();
    EXPECT_EQ(tolva::StoredDataVersion(*DM), c.Version);
    // Customer 300 was added after the second backup and must be gone whether or not the data was
    // upgraded.
    EXPECT_EQ(rtl::WideToAnsi(Customers()), "100;200;");
  }
}

TEST_F(RestoreTest, DialogStartsInTheBackupFolderWithBackupsFirst) {
  // Checks the options alone, without showing a dialog.
  const ui::TOpenDialogOptions options = tolva::BackupDialogOptions(FolderWithDelimiter());
  EXPECT_EQ(ui::U16(options.StartPath), FolderWithDelimiter() + u"Sikkerhedskopi/");
  EXPECT_EQ(ui::NameFiltersOf(options.Filter).size(), 2);
  EXPECT_TRUE(options.Filter.contains("*.BCK"));
  EXPECT_TRUE(options.Filter.endsWith("*.*"));
}

}  // namespace mtest

// ---------------------------------------------------------------------------
// Restore in the running program

namespace backup_restore_test {

using mtest::TDialogAnswerer;

// Works on the tables of a started program, so StartProgram must have succeeded first. The helpers
// fetch the table through Data() on each call and keep no reference across a restart.
class RunningRestore : public mtest::RunningProgramTest {
 public:
  // The customers as number and name, and the draft lines as customer and
  // amount.
  std::vector<std::u16string> Customers() {
    std::vector<std::u16string> rows;
    morvat::TMORVATTable& t = *Data().TStamOpl2;
    t.Refresh();
    for (t.First(); !t.Eof(); t.Next())
      rows.push_back(t.FieldByName(u"Konto")->AsString() + u" " +
                     t.FieldByName(u"Navn")->AsString());
    return rows;
  }
  // Gives lines such as "1001 125", customer and amount, after a Refresh so that lines written
  // elsewhere are included.
  std::vector<std::u16string> Draft() {
    std::vector<std::u16string> rows;
    morvat::TMORVATTable& t = *Data().TAdvisDeb2;
    t.Refresh();
    for (t.First(); !t.Eof(); t.Next())
      rows.push_back(t.FieldByName(u"Konto")->AsString() + u" " +
                     t.FieldByName(u"Belob")->AsString());
    return rows;
  }
  void AddCustomer(const std::u16string& Konto, const std::u16string& Navn) {
    morvat::TMORVATTable& t = *Data().TStamOpl2;
    t.Insert();
    t.FieldByName(u"Konto")->SetAsString(Konto);
    t.FieldByName(u"Navn")->SetAsString(Navn);
    t.FieldByName(u"PBSStatus")->SetAsString(u"AKTIV");
    t.Post();
  }
  void AddDraftLine(const std::u16string& Konto, double Amount) {
    morvat::TMORVATTable& t = *Data().TAdvisDeb2;
    t.Insert();
    t.FieldByName(u"Konto")->SetAsString(Konto);
    t.FieldByName(u"Belob")->SetAsFloat(Amount);
    t.Post();
  }
};

// "Indlæs sikkerhedskopi" of the running program, with every page of the
// main window visited first: the backup chosen in the file dialog replaces
// the customers and the draft, the program ends, and the next start finds
// the data as it was at the backup.
TEST_F(RunningRestore, RestoreThroughTheMenuBringsTheBackupBack) {
  ASSERT_TRUE(StartProgram());
  AddCustomer(u"1001", u"Åse Ærø");
  AddDraftLine(u"1001", 125);
  for (int page = 0; page < Window().MainPages->count(); ++page) {
    Window().MainPages->setCurrentIndex(page);
    // Lets each page handle its pending events before the next is chosen, so the restore meets a
    // window whose pages have really been shown.
    QApplication::processEvents();
  }
  Window().MainPages->setCurrentIndex(0);
  {
    TDialogAnswerer answers;
    for (const char* button : {"Ja", "OK", "OK"})
      answers.Press(button);
    Menu("Sikkerhedskopi")->trigger();
    EXPECT_EQ(answers.Unexpected(), 0);
  }
  // The time in the name is 12:00:00, so it depends on the clock of the running program's fixture,
  // not on the one set in BackupTest.
  const std::string backup = ProgramPath("Sikkerhedskopi/TOLVA_Backup_20250305_120000.BCK");
  ASSERT_TRUE(std::filesystem::exists(backup));

  AddCustomer(u"1002", u"Bent Øst");
  AddDraftLine(u"1002", 75);
  // A new line for a customer that is in the backup: it must vanish too, which shows that the
  // draft is replaced and not merged.
  AddDraftLine(u"1001", 10);
  TDialogAnswerer answers;
  answers.Press("Ja");
  QStringList filters;
  // Answers the file dialog, which comes between the two questions, by typing the path. A failed
  // ASSERT here leaves only the lambda, not the test. The accept slot is called by name because
  // QFileDialog declares it protected.
  answers.Answer([&](QWidget* Dialog) {
    ASSERT_NE(qobject_cast<QFileDialog*>(Dialog), nullptr);
    TDialogAnswerer::TypeText(Dialog, QString::fromStdString(backup));
    QMetaObject::invokeMethod(Dialog, "accept");
  });
  for (const char* button : {"Ja", "OK", "OK"})
    answers.Press(button);
  Menu("Indlæs sikkerhedskopi")->trigger();
  EXPECT_EQ(answers.Unexpected(), 0);
  EXPECT_EQ(answers.Pending(), 0);
  // First question, file dialog, second question, result and final notice make five, so the two
  // messages stand at index 3 and 4.
  ASSERT_EQ(answers.Seen().size(), 5u);
  EXPECT_EQ(answers.Seen()[3].Text, QString::fromUtf8("Sikkerhedskopien er indlæst og er ok."));
  EXPECT_EQ(
      answers.Seen()[4].Text,
      QString::fromUtf8("Sikkerhedskopi er indlæst og TOLVA afslutter, start programmet igen."));
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("|").toStdString();

  // The program has ended itself, so the data is read in a fresh start, which shows that the
  // restored tables are on disk.
  ASSERT_TRUE(Restart());
  EXPECT_EQ(Customers(), (std::vector<std::u16string>{u"1001 Åse Ærø"}));
  EXPECT_EQ(Draft(), (std::vector<std::u16string>{u"1001 125"}));
}

}  // namespace backup_restore_test
