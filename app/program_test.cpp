/*
 * Drives the program's start in two ways: most tests build a TProgram on a folder of their own and
 * look at its windows, tables and recorded errors, while the last ones call RunTolva or run the
 * built program in a child process. The fixture collects failures in Errors instead of showing
 * them. Dialogs are met by a TDialogAnswerer, whose answers must be queued before the call that
 * asks. Tests that start more than once reset Program in between, so that the next start works
 * from what is on disk.
 */
#include "app/program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/app_test_fixture.h"
#include "app/collection_dates.h"
#include "app/forms/konv_form.h"
#include "app/forms/main_form.h"
#include "app/report_routing.h"
#include "app/schema_upgrade.h"
#include "platform/ui/application.h"
#include "platform/ui/qt_text.h"
#include "testing/child_process.h"

namespace program_test {

namespace fs = std::filesystem;

// The files and folders under a folder, relative to it.
std::set<std::string> ListingOf(const std::string& Folder) {
  // The set holds folders as well as files and is sorted, so two listings compare equal whatever
  // order the file system gives.
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(Folder))
    names.insert(fs::relative(entry.path(), Folder).string());
  return names;
}

// The argument vector of the program with the arguments.
std::vector<char*> ArgvOf(const std::vector<std::string>& Arguments) {
  // The pointers lead into the strings of Arguments, which must outlive the vector's use. The
  // constness is cast away only because execv and RunTolva take char*.
  std::vector<char*> argv{const_cast<char*>("tolva")};
  for (const std::string& argument : Arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  // execv needs the null at the end. It counts in size(), so a caller that passes argc takes one
  // off.
  argv.push_back(nullptr);
  return argv;
}

// Starts the program tolva in a child process, offscreen, with the
// arguments; its exit code.
int RunProgram(const std::vector<std::string>& Arguments) {
  return mtest::RunInChild([&] {
    // The last argument of setenv says whether to overwrite: 1 forces the offscreen platform,
    // while the 0 below keeps LSAN_OPTIONS when it is already set.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The leak report leaves out the system libraries as the test runs do.
    setenv("LSAN_OPTIONS", "suppressions=" MORVAT_SOURCE_DIR "/testing/lsan_suppressions.txt", 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execv(TOLVA_PROGRAM, ArgvOf(Arguments).data());
    // Reached only when execv fails; 127 cannot be taken for the 0 that a second start is expected
    // to give.
    return 127;
  });
}

// The program runs in an empty folder of the test's own folder; the
// application fixture's data module is not used.
class ProgramTest : public mtest::AppTest {
 public:
  void SetUp() override {
    AppTest::SetUp();
    AppTest::DM.reset();
    fs::create_directory(ProgDir());
    // The display captures this fixture, so TearDown must remove it before the fixture goes.
    ui::SetExceptionDisplay([this](const QString& Message) { Errors << Message; });
  }
  void TearDown() override {
    // The windows and the data module go first, while the error display and the base fixture are
    // still there for them.
    Program.reset();
    ui::SetExceptionDisplay(nullptr);
    AppTest::TearDown();
  }

  // Without a slash at the end, as the command line may give it; FolderPath adds the slash that
  // TProgram and TInstanceLock need.
  std::string ProgDir() const { return Dir() + "/tolva"; }
  std::u16string ProgramFolder() const { return rtl::WideOf(FolderPath()); }
  std::string FolderPath() const { return ProgDir() + "/"; }

  // Starts the program's windows and data module on the test's folder.
  bool Start() {
    Program = std::make_unique<tolva::TProgram>(ProgramFolder());
    return Program->Start();
  }
  // Valid only after Start, which makes the data module; the constructor of TProgram just stores
  // the folder.
  tolva::TDM& Data() { return *Program->DM; }

  void Exec(std::initializer_list<std::u16string_view> Lines) {
    // The strings are the lines of one SQL statement, not several statements.
    tolva::RunUpgradeStatement(Data(), std::span(Lines.begin(), Lines.size()));
  }
  void SetStoredVersion(std::int32_t Version) {
    // The view points into a temporary string, which lives until the call of Exec is over.
    Exec({u"UPDATE System", rtl::WideOf("SET Version = " + std::to_string(Version))});
  }
  // Repeats the version check on the data module Start has made. It bypasses DataModuleCreate, so
  // a failure would reach the test as an exception and not land in Errors.
  bool OpenDatabase() { return tolva::OpenDatabase(Data(), *Program->KonvForm, ProgramFolder()); }

  std::unique_ptr<tolva::TProgram> Program;
  QStringList Errors;
};

TEST_F(ProgramTest, AFirstStartMakesTheFoldersAndANewDatabaseAndAsksNothing) {
  // No answer is queued: an empty Seen after the start proves that no question was asked.
  mtest::TDialogAnswerer answers;
  ASSERT_TRUE(Start());
  EXPECT_TRUE(answers.Seen().empty());
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("; ").toStdString();
  for (const std::u16string_view name : tolva::ProgramFolders)
    EXPECT_TRUE(fs::is_directory(FolderPath() + rtl::WideToAnsi(name))) << rtl::WideToAnsi(name);
  EXPECT_EQ(tolva::StoredDataVersion(Data()), 578);
  EXPECT_TRUE(Data().TFilLog2->Active());
  EXPECT_FALSE(Data().wwSumAdvisQuery->Active());
  EXPECT_EQ(ui::ApplicationTitle(), QString::fromUtf8("TOLVA Nets LeverandørService"));
  EXPECT_FALSE(Program->KonvForm->isVisible());
  EXPECT_EQ(Program->KonvForm->windowTitle(), QStringLiteral("Opdatering af TOLVA"));
  EXPECT_EQ(Program->KonvForm->size(), QSize(380, 602));

  // A second start in the same folder finds everything in place.
  fs::path kept = FolderPath() + "Rapport/100.fr3";
  // The file stands for the user's own content: if a start cleared or remade an existing folder,
  // it would be gone.
  std::ofstream(kept) << "x";
  Program.reset();
  ASSERT_TRUE(Start());
  EXPECT_TRUE(answers.Seen().empty());
  EXPECT_TRUE(fs::exists(kept));
}

TEST_F(ProgramTest, AFolderThatCannotBeMadeIsReportedOnceAndTheRestIsSkipped) {
  struct TCase {
    const char* Blocked;  // a file in the folder's place
    std::vector<const char*> Made;
  };
  // Made lists the names that stand before the blocked one in ProgramFolders. PBSFiler is the
  // first, so nothing is made; FilKopi is the fifth, so four folders are there.
  const TCase cases[] = {
      {"PBSFiler", {}},
      {"FilKopi", {"PBSFiler", "PBSFiler/Modtag", "PBSFiler/Send", "Sikkerhedskopi"}},
      {"EmailTemp",
       {"PBSFiler", "PBSFiler/Modtag", "PBSFiler/Send", "Sikkerhedskopi", "FilKopi", "Rapport",
        "RapportSQL"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Blocked);
    fs::remove_all(ProgDir());
    fs::create_directory(ProgDir());
    // A plain file is no folder to IsFolder, and mkdir then fails on the existing name.
    std::ofstream(FolderPath() + c.Blocked) << "";
    Errors.clear();
    mtest::TDialogAnswerer answers;
    // Start is true although the creation failed: the failure is shown and no end is asked for.
    ASSERT_TRUE(Start());
    EXPECT_EQ(Errors, QStringList(QString::fromUtf8("Kan ikke oprette mappen ") +
                                  QString::fromUtf8(FolderPath().c_str()) + c.Blocked));
    std::set<std::string> expected(c.Made.begin(), c.Made.end());
    // The blocking file is in the listing too. Comparing the whole set also shows that no database
    // file was written, as the failure comes before the connection.
    expected.insert(c.Blocked);
    EXPECT_EQ(ListingOf(ProgDir()), expected);
    EXPECT_FALSE(Data().Database->Connected());
    EXPECT_FALSE(Data().TSystem->Active());
    EXPECT_TRUE(answers.Seen().empty());
    // The main window shows without the settings.
    Program->MainForm->FormShow();
    EXPECT_EQ(Program->MainForm->StatusBar1->PanelText(0), QString());
    Program.reset();
  }
}

const QString Warning = QString::fromUtf8(
    "BEMÆRK! Det er MEGET VIGTIGT at tage en komplet sikkerhedskopi før opdateringen.");

// ConfirmUpgrade builds its text with \r, and the text seen in the dialog has \n in those places.
QString FirstQuestion(int Stored) {
  return QStringLiteral(
             "TOLVA datafiler er version: %1\n\nSkal datafiler opdateres til version: 578\n\n")
             .arg(Stored) +
         Warning;
}
QString SecondQuestion(int Stored) {
  return QString::fromUtf8(
             "TOLVA datafiler er version: %1\n\nEr du sikker på at datafiler skal opdateres til "
             "version: 578\n\n")
             .arg(Stored) +
         Warning;
}

TEST_F(ProgramTest, TheVersionCheckAsksTwiceAndUpgradesOnlyWithTwoYes) {
  struct TCase {
    int Stored;
    std::vector<const char*> Answers;
    const char* Message;  // the message after the questions
    int Final;
  };
  // With 577 and one "Nej" the second question never comes. 576 with two "Ja" ends at 578. 600
  // asks in the same way and ends the program, but the stored number stays 600, as the upgrade
  // does not lower it.
  const TCase cases[] = {
      {578, {}, nullptr, 578},
      {577, {"Nej"}, "Opdatering af TOLVA er afbrudt.", 577},
      {577, {"Ja", "Nej"}, "Opdatering af TOLVA er afbrudt.", 577},
      {576, {"Ja", "Ja"}, "TOLVA filsystem er opdateret, programmet afsluttes, start igen.", 578},
      {600, {"Ja", "Ja"}, "TOLVA filsystem er opdateret, programmet afsluttes, start igen.", 600},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Stored);
    fs::remove_all(ProgDir());
    fs::create_directory(ProgDir());
    ASSERT_TRUE(Start());
    // Start has just made a new database at 578, so the version is changed afterwards and the
    // check run again by OpenDatabase below.
    SetStoredVersion(c.Stored);
    // The hooks below keep a reference to this list, so Program is reset at the end of the pass,
    // while the list still exists. Each hook also calls the handler that was there before it.
    std::vector<dataset::TDataSet*> opened;
    for (int n = 0; n < Data().ComponentCount(); ++n)
      if (auto* table = dynamic_cast<morvat::TMORVATTable*>(Data().Components(n)))
        table->AfterOpen = [&opened, before = table->AfterOpen](dataset::TDataSet* DataSet) {
          opened.push_back(DataSet);
          if (before) before(DataSet);
        };
    mtest::TDialogAnswerer answers;
    for (const char* answer : c.Answers)
      answers.Press(QString::fromUtf8(answer));
    // The closing message is a dialog as well and needs its own answer, after those to the
    // questions.
    if (c.Message != nullptr) answers.Press(QStringLiteral("OK"));

    const bool ending = OpenDatabase();

    EXPECT_EQ(ending, c.Message != nullptr);
    EXPECT_EQ(answers.Unexpected(), 0);
    EXPECT_EQ(answers.Pending(), 0);
    // One dialog for each answer and one for the message: "Ja" and "Nej" with the message make 3,
    // equal versions make 0.
    ASSERT_EQ(answers.Seen().size(), c.Answers.size() + (c.Message != nullptr ? 1 : 0));
    if (!c.Answers.empty()) {
      EXPECT_EQ(answers.Seen()[0].Caption, QString::fromUtf8("Bekræft"));
      EXPECT_EQ(answers.Seen()[0].Text, FirstQuestion(c.Stored));
      EXPECT_EQ(answers.Seen()[0].Buttons, QStringList({"Ja", "Nej"}));
    }
    if (c.Answers.size() > 1) {
      EXPECT_EQ(answers.Seen()[1].Text, SecondQuestion(c.Stored));
    }
    if (c.Message != nullptr) {
      EXPECT_EQ(answers.Seen().back().Text, QString::fromUtf8(c.Message));
    }
    EXPECT_EQ(tolva::StoredDataVersion(Data()), c.Final);
    // Comparing with a std::string compares the characters; two plain pointers would compare
    // addresses.
    const bool upgraded = c.Answers.size() == 2 && c.Answers[1] == std::string("Ja");
    // The datasets open when the versions agree and also after an upgrade, although the program
    // then ends; after a refusal they stay closed.
    if (c.Message == nullptr || upgraded) {
      // The datasets open one after another in the start order.
      tolva::TDM& dm = Data();
      const std::vector<dataset::TDataSet*> order = {
          dm.TStamOpl,   dm.TStamOpl2,   dm.TStamOplSog,  dm.TStamOplKladde, dm.TStamOplLU,
          dm.TAdvisDeb,  dm.TAdvisDeb2,  dm.TAdvisKladde, dm.TAdvisKladde2,  dm.TAdvisLog,
          dm.TAdvisLog2, dm.TDebJour,    dm.TDebJour2,    dm.TSystem,        dm.TPostNr,
          dm.TSqlAfg,    dm.TLogFil,     dm.TLogFil2,     dm.TEmailLog,      dm.TEmailLog2,
          dm.THellig,    dm.TUdskriftNr, dm.TPrinter,     dm.TTempData,      dm.TFilLog,
          dm.TFilLog2};
      // The order is looked for as one unbroken run, so tables opened earlier, as during an
      // upgrade, do not disturb the check.
      EXPECT_NE(std::search(opened.begin(), opened.end(), order.begin(), order.end()),
                opened.end());
      EXPECT_TRUE(Data().TFilLog2->Active());
    } else {
      EXPECT_FALSE(Data().TStamOpl->Active());
    }
    Program.reset();
  }
  // Above the program's version the next start asks again.
  mtest::TDialogAnswerer answers;
  // The folder of the last case is still there with version 600, because a pass wipes the folder
  // only at its beginning. "Nej" to the first question and "OK" to the message make the two
  // dialogs.
  answers.Press("Nej");
  answers.Press("OK");
  EXPECT_FALSE(Start());
  EXPECT_EQ(answers.Seen().size(), 2u);
  EXPECT_EQ(answers.Seen()[0].Text, FirstQuestion(600));
}

TEST_F(ProgramTest, ASettingsTableWithoutItsRowOrAFolderWithoutItIsAnError) {
  ASSERT_TRUE(Start());
  Data().CloseDatasets();
  Exec({u"DELETE FROM System"});
  Program.reset();
  mtest::TDialogAnswerer answers;
  // A missing settings row does not end the program: the failure is reported once and the datasets
  // stay closed.
  ASSERT_TRUE(Start());
  EXPECT_TRUE(answers.Seen().empty());
  ASSERT_EQ(Errors.size(), 1);
  EXPECT_TRUE(Errors[0].contains("SYSTEM")) << Errors[0].toStdString();
  EXPECT_FALSE(Data().TStamOpl->Active());

  // Some tables but no SYSTEM: the engine's error on the missing table.
  Data().CloseDatasets();
  // The other application tables remain, so the start does not take the folder for an empty one
  // and makes no tables; reading the version then fails.
  Exec({u"DROP TABLE System"});
  Program.reset();
  Errors.clear();
  const std::set<std::string> before = ListingOf(ProgDir());
  ASSERT_TRUE(Start());
  EXPECT_TRUE(answers.Seen().empty());
  ASSERT_EQ(Errors.size(), 1);
  EXPECT_TRUE(Errors[0].contains("System", Qt::CaseInsensitive)) << Errors[0].toStdString();
  EXPECT_FALSE(Data().TStamOpl->Active());
}

TEST_F(ProgramTest, TheMainWindowShowsTheSettingsRow) {
  ASSERT_TRUE(Start());
  tolva::TMainForm& main = *Program->MainForm;
  morvat::TMORVATTable& system = *Data().TSystem;
  system.First();
  system.Edit();
  // The X is the 50th character, so the name cut to 50 ends in a letter and not in a blank.
  const std::u16string name = u"Firma med et meget langt navn der fylder mere endXhalvtreds tegn";
  system.FieldByName(u"FirmaNavn")->SetAsString(name.substr(0, 50));
  system.FieldByName(u"PlukIn02Navn")->SetAsString(u"Løn");
  system.Post();
  // Row 110 is made missing and row 100 gets values of the user's own. Showing the window must add
  // the first with its defaults and leave the second alone.
  Exec({u"DELETE FROM UdskriftNr WHERE Nr = 110"});
  Exec({u"INSERT INTO UdskriftNr (Nr, Tekst, TilSkPrEm, PrinterNr)",
        u"VALUES (100, 'Mine', '2', 2)"});
  // The two switches and the main page are moved away from the values expected below, so the
  // checks prove that showing the window resets them.
  tolva::SetReportDesignMode(true);
  tolva::SetSkipEarlierCollectionCheck(true);
  main.SetupPages->setCurrentIndex(0);
  main.MainPages->setCurrentIndex(1);

  main.FormShow();
  main.FormActivate();

  EXPECT_EQ(main.StatusBar1->PanelText(0), ui::QStr(name.substr(0, 50)));
  EXPECT_TRUE(main.StatusBar1->PanelText(1).startsWith("Dato: "));
  EXPECT_TRUE(main.StatusBar1->PanelText(1).contains("2025"));
  EXPECT_EQ(main.StatusBar1->PanelText(2), QString());
  EXPECT_EQ(main.VersionLabel->text(), QStringLiteral("Version 5.78 #01"));
  EXPECT_FALSE(tolva::ReportDesignMode());
  EXPECT_FALSE(tolva::SkipEarlierCollectionCheck());
  EXPECT_EQ(main.MainPages->currentIndex(), 0);
  // Only PlukIn02Navn was filled in. It belongs to item 1, as the items count from 0, and the
  // neighbours without a name stay hidden.
  EXPECT_FALSE(main.ProgramItems[0]->isVisible());
  EXPECT_TRUE(main.ProgramItems[1]->isVisible());
  EXPECT_EQ(main.ProgramItems[1]->text(), QString::fromUtf8("Løn"));
  EXPECT_FALSE(main.ProgramItems[2]->isVisible());
  EXPECT_EQ(main.windowTitle(), ui::QStr(name.substr(0, 50)));
  // Without a company name (empty or blank) the caption is the program's title.
  for (const char16_t* none : {u"", u"   "}) {
    system.Edit();
    system.FieldByName(u"FirmaNavn")->SetAsString(none);
    system.Post();
    main.FormActivate();
    EXPECT_EQ(main.windowTitle(), QString::fromUtf8("TOLVA Nets LeverandørService"));
  }
  // The seven routing rows, the user's own left as they are.
  morvat::TMORVATTable& rows = *Data().TUdskriftNr;
  rows.Refresh();
  EXPECT_EQ(rows.RecordCount(), 7);
  ASSERT_TRUE(rows.FindKey({dataset::Variant(100)}));
  EXPECT_EQ(rows.FieldByName(u"TilSkPrEm")->AsString(), u"2");
  ASSERT_TRUE(rows.FindKey({dataset::Variant(110)}));
  EXPECT_EQ(rows.FieldByName(u"Tekst")->AsString(), u"Opkrævninger");
  EXPECT_EQ(rows.FieldByName(u"TilSkPrEm")->AsString(), u"0");
  EXPECT_EQ(rows.FieldByName(u"PrinterNr")->AsInteger(), 1);
  EXPECT_EQ(rows.FieldByName(u"VenstreMargin")->AsInteger(), 1);

  // The e-mail settings follow BenytOutLook.
  for (const bool outLook : {false, true}) {
    system.Edit();
    system.FieldByName(u"BenytOutLook")->SetAsBoolean(outLook);
    system.Post();
    main.FormShow();
    // isHidden asks for the widget's own setting; isVisible would also be false when a parent is
    // not on screen.
    EXPECT_EQ(!main.EditEmailHost->isHidden(), !outLook);
    EXPECT_EQ(!main.ButtonTestEmail->isHidden(), !outLook);
    EXPECT_EQ(!main.CheckBenytPostTxt->isHidden(), !outLook);
    EXPECT_EQ(!main.MemoOutLookTxt->isHidden(), outLook);
    EXPECT_EQ(!main.LabelOutLookTxt->isHidden(), outLook);
  }
}

TEST_F(ProgramTest, LeavingTheGeneralSettingsDropsAnUnpostedChange) {
  ASSERT_TRUE(Start());
  tolva::TMainForm& main = *Program->MainForm;
  morvat::TMORVATTable& system = *Data().TSystem;
  system.First();
  system.Edit();
  // Without a Post the table stays in edit state, which is what leaving the page has to settle.
  system.FieldByName(u"FirmaNavn")->SetAsString(u"Ikke gemt");
  // The user is asked, and No drops the change.
  mtest::TDialogAnswerer answers;
  answers.Press("Nej");
  main.TabSheet7Exit();
  EXPECT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(system.State(), dataset::dsBrowse);
  // Empty is the name a new database starts with, so the typed text was dropped and not stored.
  EXPECT_EQ(system.FieldByName(u"FirmaNavn")->AsString(), u"");
}

TEST_F(ProgramTest, CtrlF11ShowsThePopupForTwoSeconds) {
  ASSERT_TRUE(Start());
  tolva::TMainForm& main = *Program->MainForm;
  bool enabled = false;
  main.OnShowSqlDesignButtons = [&] { enabled = true; };
  // The wait is measured on the fixture's clock, so it can be compared exactly with the 2000
  // milliseconds.
  const std::uint64_t before = Clock->Elapsed();
  main.VisKnapperSQLExecute();
  EXPECT_TRUE(enabled);
  EXPECT_EQ(Clock->Elapsed() - before, 2000u);
  EXPECT_EQ(ui::PopupForm().PanelLabel()->text(),
            QStringLiteral("Design knapper i udskrifter vises."));
}

TEST_F(ProgramTest, ASecondStartShowsThePopupAndEndsWithoutTouchingTheFolder) {
  const std::string folder = FolderPath();
  // The first instance: a process that holds the lock until told.
  mtest::ChildProcess first([folder](mtest::ChildProcess& Self) {
    tolva::TInstanceLock lock(folder);
    if (lock.State() != tolva::TInstanceLock::Taken) return 3;
    // The signal comes only after the lock is taken, so the parent cannot look at the folder too
    // early. The codes 3 and 2 tell a lock not taken from a failed wait.
    Self.SignalParent();
    return Self.WaitForParent() ? 0 : 2;
  });
  ASSERT_TRUE(first.WaitForChild());
  const std::set<std::string> before = ListingOf(ProgDir());
  EXPECT_EQ(before, std::set<std::string>({"tolva.lock"}));
  // The probe is a temporary that closes its own descriptor at the end of the statement; the lock
  // of the other process is not touched by that.
  EXPECT_EQ(tolva::TInstanceLock(folder).State(), tolva::TInstanceLock::HeldElsewhere);

  // The second start ends before a TProgram exists, so none of the program folders appear and the
  // listing stays at the lock file.
  EXPECT_EQ(RunProgram({"--folder", ProgDir()}), 0);
  EXPECT_EQ(ListingOf(ProgDir()), before);

  // When the first instance ends, the system drops its lock.
  first.SignalChild();
  // Join waits until the process has ended, so its lock is gone before the next probe asks for it.
  ASSERT_EQ(first.Join(), 0);
  EXPECT_EQ(tolva::TInstanceLock(folder).State(), tolva::TInstanceLock::Taken);
}

TEST_F(ProgramTest, AWrongCommandLineOrFolderEndsWithAMessage) {
  std::ofstream(FolderPath() + "fil") << "";
  // A folder with the lock file's name makes open fail for writing, which reaches the failure in
  // TInstanceLock's constructor.
  fs::create_directories(ProgDir() + "/laast/tolva.lock");
  struct TCase {
    std::vector<std::string> Arguments;
    int ExitCode;
    std::string Message;
  };
  // The first three cases fail while the arguments are read. "mangler" fails in realpath, "fil"
  // passes it and fails the folder check, and "laast" is a good folder whose lock file cannot be
  // opened.
  const TCase cases[] = {
      {{"--ukendt"}, 2, "usage: tolva [--folder DIR]"},
      {{"--folder"}, 2, "usage: tolva [--folder DIR]"},
      {{"--folder", ProgDir(), "x"}, 2, "usage: tolva [--folder DIR]"},
      {{"--folder", ProgDir() + "/mangler"}, 1, "No such file or directory"},
      {{"--folder", ProgDir() + "/fil"}, 1, "Not a directory"},
      {{"--folder", ProgDir() + "/laast"}, 1, "Is a directory"},
  };
  const std::set<std::string> before = ListingOf(ProgDir());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Arguments.back());
    std::vector<char*> argv = ArgvOf(c.Arguments);
    testing::internal::CaptureStderr();
    // Every case ends before the engine and the application are started, so RunTolva can run
    // inside the test process. The null at the end of argv is not counted.
    const int exitCode = tolva::RunTolva(static_cast<int>(argv.size()) - 1, argv.data());
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(exitCode, c.ExitCode);
    EXPECT_NE(message.find(c.Message), std::string::npos) << message;
    // A refused start leaves nothing behind, not even a new lock file.
    EXPECT_EQ(ListingOf(ProgDir()), before);
  }
}

}  // namespace program_test
