/*
 * Tests the main window on a new database by driving its menu entries, shortcuts, page changes and
 * focus moves, then checking tables, dialogs, files and status texts. The base fixture makes the
 * window, hands it the data module and collects displayed exceptions in Errors; derived fixtures
 * add import files or customers to search. Helpers write rows through second tables such as
 * TStamOpl2, so the tables the window shows must be refreshed before they hold them. A
 * TDialogAnswerer has to exist, with its answers given, before the step that opens a dialog.
 */
#include "app/forms/main_form.h"
#include "app/forms/sending_pages.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QShortcut>
#include <QTableView>
#include <QToolButton>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_fixture.h"
#include "app/forms/customer_page.h"
#include "app/forms/info_form.h"
#include "app/forms/settings_pages.h"
#include "app/forms/sql_form.h"
#include "app/imp_exp.h"
#include "app/report_routing.h"
#include "app/schema_upgrade.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/application.h"
#include "platform/ui/data_controls.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/forms.h"
#include "platform/ui/navigator.h"
#include "platform/ui/qt_text.h"
#include "testing/file_bytes.h"
#include "testing/ui/ui_fixture.h"

namespace main_form_test {

namespace fs = std::filesystem;
using morvat::TMORVATTable;

QString Q(const char* Utf8) {
  return QString::fromUtf8(Utf8);
}

// The main window on a new database, its program folder the test's own.
class MainFormTest : public mtest::AppTest {
 public:
  void SetUp() override {
    AppTest::SetUp();
    // The folder is set before the window exists, because SetDataModule passes it on to the
    // settings pages and the reports.
    ui::SetProgramFolder(ui::QStr(FolderWithDelimiter()));
    // Failures caught on the way land in this list instead of on the screen, which lets a test end
    // by checking that it is empty.
    ui::SetExceptionDisplay([this](const QString& Message) { Errors.append(Message); });
    Form = std::make_unique<tolva::TMainForm>();
    Form->SetDataModule(DM.get());
    Page = Form->CustomerPage;
  }
  void TearDown() override {
    tolva::CloseNotice();
    // The window goes while the data module it points to still exists. The display handler
    // captures this fixture, so it is removed after the window, and a failure during destruction
    // still reaches Errors.
    Form.reset();
    ui::SetExceptionDisplay(nullptr);
    AppTest::TearDown();
  }

  // The lines form one SQL statement that runs past the open table objects, so they show its
  // effect after a refresh.
  void Exec(std::initializer_list<std::u16string_view> Lines) {
    tolva::RunUpgradeStatement(*DM, std::span(Lines.begin(), Lines.size()));
  }
  // The folder already ends in its delimiter, so the name is simply appended.
  std::u16string Path(const std::string& Name) const {
    return FolderWithDelimiter() + rtl::WideOf(Name);
  }

  // Shows the window and makes it the active one, so that the focus moves.
  void ShowActive() {
    Form->show();
    QApplication::setActiveWindow(Form.get());
    Form->activateWindow();
    // Runs the waiting events, so that the activation has taken effect before a test starts to
    // move the focus.
    QApplication::processEvents();
  }

  // Posts through TStamOpl2 so that TStamOpl, the table the window moves in, keeps its current
  // customer. The status is AKTIV unless a test changes it afterwards.
  void AddCustomerWith(const std::u16string& Konto, const std::u16string& Navn,
                       const std::u16string& Adresse1 = {}, const std::u16string& Adresse2 = {},
                       const std::u16string& PostNr = {}) {
    TMORVATTable& t = *DM->TStamOpl2;
    t.Insert();
    t.FieldByName(u"Konto")->SetAsString(Konto);
    t.FieldByName(u"PBSStatus")->SetAsString(u"AKTIV");
    t.FieldByName(u"Navn")->SetAsString(Navn);
    t.FieldByName(u"Adresse1")->SetAsString(Adresse1);
    t.FieldByName(u"Adresse2")->SetAsString(Adresse2);
    t.FieldByName(u"PostNr")->SetAsString(PostNr);
    t.Post();
  }

  // Every row gets the same date, 1 March 2025, so tests tell rows apart by text and amount.
  void AddJournalRow(const std::u16string& Konto, double Belob, const std::u16string& Tekst) {
    TMORVATTable& t = *DM->TDebJour2;
    t.Insert();
    t.FieldByName(u"Konto")->SetAsString(Konto);
    t.FieldByName(u"Dato")->SetAsDateTime(rtl::EncodeDate(2025, 3, 1));
    t.FieldByName(u"Tekst")->SetAsString(Tekst);
    t.FieldByName(u"Belob")->SetAsFloat(Belob);
    t.Post();
  }

  // The amount is fixed at 100, which leaves the text to identify the line.
  void AddDraftLine(const std::u16string& Konto, const std::u16string& Tekst) {
    TMORVATTable& t = *DM->TAdvisDeb2;
    t.Insert();
    t.FieldByName(u"Konto")->SetAsString(Konto);
    t.FieldByName(u"Tekst")->SetAsString(Tekst);
    t.FieldByName(u"Belob")->SetAsFloat(100);
    t.Post();
  }

  // The customers come first because the statement and draft rows follow the current customer.
  void RefreshCustomers() {
    for (TMORVATTable* t : {DM->TStamOpl, DM->TStamOpl2, DM->TDebJour, DM->TAdvisDeb})
      t->Refresh();
  }

  // The number of the customer the window stands on, read from TStamOpl and not from the second
  // table.
  std::u16string Current() { return DM->TStamOpl->FieldByName(u"Konto")->AsString(); }

  // The window's enabled keyboard commands of a key.
  std::vector<QShortcut*> Shortcuts(const QKeySequence& Key) {
    // Disabled shortcuts are left out. SetDataModule switches off those of the settings pages, and
    // with them counted Ctrl+Alt+S would be found more than once.
    std::vector<QShortcut*> found;
    for (QShortcut* shortcut : Form->findChildren<QShortcut*>())
      if (shortcut->isEnabled() && shortcut->key() == Key) found.push_back(shortcut);
    return found;
  }
  // Emits the shortcut's signal instead of sending a key event, so the window need not be shown or
  // active. A failed ASSERT leaves just this helper; the calling test carries on and is marked as
  // failed.
  void Press(const QKeySequence& Key) {
    const std::vector<QShortcut*> found = Shortcuts(Key);
    ASSERT_EQ(found.size(), 1u) << Key.toString().toStdString();
    emit found[0]->activated();
  }
  // The event goes straight to the widget, past the shortcut and focus handling of a real key
  // press.
  static void SendKey(QWidget* Control, int Key) {
    QKeyEvent press(QEvent::KeyPress, Key, Qt::NoModifier);
    QApplication::sendEvent(Control, &press);
  }
  // Types a text over a line edit's whole text, as the user does.
  static void Type(QLineEdit* Control, const QString& Text) {
    // With the whole text selected, the first character typed replaces it and the rest follow. An
    // empty Text leaves the old content in place.
    Control->selectAll();
    for (const QChar c : Text) {
      // Qt's key codes of the printable ASCII characters are their upper
      // case codes.
      QKeyEvent press(QEvent::KeyPress, c.toUpper().unicode(), Qt::NoModifier, QString(c));
      QApplication::sendEvent(Control, &press);
    }
  }
  static QColor TextColour(QWidget* Control) { return Control->palette().color(QPalette::Text); }

  std::unique_ptr<tolva::TMainForm> Form;
  // Belongs to Form, so it is not to be used once TearDown has reset the window.
  tolva::TCustomerPage* Page = nullptr;
  QStringList Errors;
};

// ---- Frame, menus and keys

TEST_F(MainFormTest, FramePagesStatusBarMenusAndKeys) {
  EXPECT_EQ(Form->size(), QSize(1010, 740));
  // Equal minimum and maximum sizes are what keep the user from resizing the window.
  EXPECT_EQ(Form->minimumSize(), QSize(1010, 740));
  EXPECT_EQ(Form->maximumSize(), QSize(1010, 740));
  const QStringList pages = {"Program",
                             "Kunder",
                             "Send aftaler",
                             Q("Indtast og send opkrævninger"),
                             "Modtag aftaler og indbetalinger",
                             "Tilpasning"};
  ASSERT_EQ(Form->MainPages->count(), pages.size());
  for (int i = 0; i < pages.size(); ++i)
    EXPECT_EQ(Form->MainPages->tabText(i), pages[i]);
  // The hosts are compared by pointer, which ties the members to the indexes 2, 3 and 4 that
  // MainPageChanged relies on.
  EXPECT_EQ(Form->MainPages->widget(2), Form->AgreementPage);
  EXPECT_EQ(Form->MainPages->widget(3), Form->DraftPage);
  EXPECT_EQ(Form->MainPages->widget(4), Form->ReceivePage);
  ASSERT_EQ(Form->StatusBar1->PanelCount(), 3);
  EXPECT_EQ(Form->StatusBar1->Panel(0)->minimumWidth(), 250);
  EXPECT_EQ(Form->StatusBar1->Panel(1)->minimumWidth(), 150);
  EXPECT_EQ(Form->StatusBar1->Panel(2)->minimumWidth(), 50);

  // The menu as written ("&&" shows one "&"); no "www".
  struct TMenu {
    QString Caption;
    QStringList Entries;
  };
  const TMenu menus[] = {
      {"Afslut program", {}},
      {"Udskrifter", {}},
      {"Import/Eksport",
       {"Import af kunder && faktura", "Eksport af kunder && indbetalinger", "Import af kunder",
        "Import af faktura", "Eksport af kunder", "Eksport af indbetalinger",
        "Import fra BS-Format til kladde"}},
      {"Eksterne programmer", {"Program 1", "Program 2", "Program 3"}},
      {"Sikkerhedskopiering", {"Sikkerhedskopi", Q("Indlæs sikkerhedskopi")}},
  };
  const QList<QAction*> top = Form->menuBar()->actions();
  // An ASSERT, because the loop below indexes top with the positions of menus.
  ASSERT_EQ(top.size(), static_cast<qsizetype>(std::size(menus)));
  for (std::size_t m = 0; m < std::size(menus); ++m) {
    SCOPED_TRACE(menus[m].Caption.toStdString());
    EXPECT_EQ(top[m]->text(), menus[m].Caption);
    // A top entry without a menu leaves this list empty, which is what "Afslut program" and
    // "Udskrifter" are expected to give.
    QStringList entries;
    if (top[m]->menu() != nullptr)
      for (QAction* entry : top[m]->menu()->actions())
        entries << entry->text();
    EXPECT_EQ(entries, menus[m].Entries);
  }
  EXPECT_EQ(mtest::PlainCaption(Form->MenuAction("Import af kunder && faktura")->text()),
            "Import af kunder & faktura");

  // Each key is the window's once, whichever page shows.
  for (const QKeySequence& key :
       {QKeySequence(Qt::Key_F4), QKeySequence(Qt::Key_F7), QKeySequence(Qt::Key_F8),
        QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_F12), QKeySequence(Qt::Key_F2),
        QKeySequence(Qt::CTRL | Qt::Key_F11), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S)}) {
    // Two enabled shortcuts on one key would make Qt report the key as ambiguous and run neither.
    EXPECT_EQ(Shortcuts(key).size(), 1u) << key.toString().toStdString();
    for (QShortcut* shortcut : Shortcuts(key))
      EXPECT_EQ(shortcut->context(), Qt::WindowShortcut);
  }
  // The settings pages sit on page 5.
  ASSERT_NE(Form->SettingsPages, nullptr);
  // The settings pages are children of the host through its layout, so ancestry is tested and not
  // the tab widget itself.
  EXPECT_TRUE(Form->SettingsPage->isAncestorOf(Form->SettingsPages));
  EXPECT_EQ(Form->SetupPages->tabText(1), "Generel setup");
  EXPECT_EQ(Form->TabSheet7, Form->SetupPages->widget(1));
}

TEST_F(MainFormTest, KeyboardCommandsOfOtherPagesAndSettings) {
  int copies = 0;
  // Replaces the hook that SetDataModule installed, so F2 counts here and copies no draft line.
  Form->OnCopyDraftLine = [&] { ++copies; };
  Press(QKeySequence(Qt::Key_F2));
  EXPECT_EQ(copies, 1);

  // Ctrl+Alt+S works from the customer page too, after its question.
  Form->MainPages->setCurrentIndex(1);
  // This button shows the effect of the key: it must stay disabled after "Nej" and become enabled
  // after "Ja".
  QPushButton* resetAll = Form->SettingsPages->Button("Nulstil ALT");
  ASSERT_NE(resetAll, nullptr);
  {
    mtest::TDialogAnswerer answers;
    answers.Press("Nej");
    Press(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S));
    EXPECT_FALSE(resetAll->isEnabled());
    answers.Press("Ja");
    Press(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S));
    EXPECT_TRUE(resetAll->isEnabled());
    // Two questions for two key presses: the first refusal is not remembered.
    EXPECT_EQ(answers.Seen().size(), 2u);
  }

  // Ctrl+F11 without a hook enables the saved-queries window's design
  // buttons.
  const std::uint64_t before = Clock->Elapsed();
  Press(QKeySequence(Qt::CTRL | Qt::Key_F11));
  // No test step made the window, so a pointer here means the key made it through MakeSQLGenForm.
  ASSERT_NE(Form->SQLGenForm, nullptr);
  EXPECT_TRUE(Form->SQLGenForm->Button("Rapport design")->isEnabled());
  // The notice is given 2000 ms, and the fixture's clock moves on by exactly that time.
  EXPECT_EQ(Clock->Elapsed() - before, 2000u);
}

// The window made with its data module carries its sending pages: the page
// changes and F2 reach them without any hook set by hand.
TEST_F(MainFormTest, TheSendingPagesAnswerThePageChangesAndF2) {
  AddCustomerWith(u"100", u"Anne");
  RefreshCustomers();
  // The pointer is there because SetDataModule made the pages; before that SendingPages returns
  // null.
  tolva::TSendingPages* pages = Form->SendingPages();
  ASSERT_NE(pages, nullptr);
  Form->MainPages->setCurrentIndex(2);
  EXPECT_TRUE(pages->Button("Dan aftaler", /*Agreement=*/true)->isEnabled());
  // On entry the agreements can be made, while the file for Nets cannot be written yet.
  EXPECT_FALSE(pages->Button("Dan fil til Nets", /*Agreement=*/true)->isEnabled());

  // The line is inserted before page 3 is entered, so that the page finds a draft line when its
  // hook runs.
  Exec({u"INSERT INTO AdvisDeb (Konto, Tekst, Belob, Dato, Forfald)",
        u"VALUES ('100', 'Kontingent', 100, '2025-03-05', '2025-03-14')"});
  Form->MainPages->setCurrentIndex(3);
  // TAdvisKladde is not among the views that MainPageChanged refreshes, so the test refreshes it
  // to be sure of seeing the inserted line.
  DM->TAdvisKladde->Refresh();
  ASSERT_EQ(DM->TAdvisKladde->RecordCount(), 1);
  Press(QKeySequence(Qt::Key_F2));
  // One line before the key and two after it: the copy went through the window's own hook.
  EXPECT_EQ(DM->TAdvisKladde->RecordCount(), 2);
  EXPECT_TRUE(Errors.empty()) << Errors.join('|').toStdString();
}

TEST_F(MainFormTest, TopLevelEntriesShowTheQueriesAndEndTheProgram) {
  Form->show();
  Form->MenuAction("Udskrifter")->trigger();
  ASSERT_NE(Form->SQLGenForm, nullptr);
  EXPECT_TRUE(Form->SQLGenForm->isVisible());
  // Not being modal means the main window can still be used, which the next step does through its
  // menu.
  EXPECT_FALSE(Form->SQLGenForm->isModal());
  // Closing hides the window but leaves the object with Form, so it can still be asked whether it
  // is visible.
  Form->MenuAction("Afslut program")->trigger();
  EXPECT_FALSE(Form->isVisible());
}

TEST_F(MainFormTest, ReportDesignModeTogglesWithItsNotice) {
  // The window is not shown in this test, so FormShow does not switch the mode off. Setting it
  // here gives the first key press a known start.
  tolva::SetReportDesignMode(false);
  struct TCase {
    bool Mode;
    const char* Notice;
  };
  // The cases depend on their order: the first press turns the mode on, the second turns it off
  // again.
  const TCase cases[] = {{true, "Udskrifter er i design mode"},
                         {false, "Udskrifter er i udskriv mode"}};
  for (const TCase& c : cases) {
    const std::uint64_t before = Clock->Elapsed();
    Press(QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_F12));
    EXPECT_EQ(tolva::ReportDesignMode(), c.Mode);
    EXPECT_EQ(ui::PopupForm().PanelLabel()->text(), Q(c.Notice));
    EXPECT_EQ(Clock->Elapsed() - before, 2000u);
  }
}

TEST_F(MainFormTest, ProgramItemRunsTheProgramInItsOwnFolder) {
  fs::create_directories(Dir() + "/prog");
  const std::string script = Dir() + "/prog/run.sh";
  {
    // The script writes to a relative path, so marker.txt appears in prog only when the program
    // was started with that folder as its working directory.
    const std::string text = "#!/bin/sh\necho ran > marker.txt\n";
    mtest::WriteBytes(script, mtest::TBytes(text.begin(), text.end()));
  }
  // Without the execute permission the system would refuse to start the script.
  fs::permissions(script, fs::perms::owner_all);
  SetSystem(u"PlukIn01", dataset::Variant(rtl::WideOf(script)));
  // Nothing is made at this path, so the second entry has a name to show but no program to start.
  SetSystem(u"PlukIn02", dataset::Variant(Path("findes/ikke.sh")));
  SetSystem(u"PlukIn01Navn", u"Marker");
  SetSystem(u"PlukIn02Navn", u"Forkert");
  // Called directly, this reads the new settings into the menu entries without the window being
  // shown.
  Form->FormShow();
  ASSERT_TRUE(Form->ProgramItems[0]->isVisible());
  EXPECT_EQ(Form->ProgramItems[1]->text(), "Forkert");
  // Starting from page 1 makes the change to page 0 visible; page 0 as a start would prove
  // nothing.
  Form->MainPages->setCurrentIndex(1);
  mtest::TDialogAnswerer answers;

  Form->ProgramItems[0]->trigger();
  EXPECT_EQ(Form->MainPages->currentIndex(), 0);
  // The program runs on its own; wait for its file (a bounded wait).
  const std::string marker = Dir() + "/prog/marker.txt";
  // At most 500 waits of 20 ms, so a program that never starts fails the test after about ten
  // seconds instead of hanging it.
  for (int n = 0; n < 500 && !fs::exists(marker); ++n)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(marker));

  // A wrong path does nothing visible.
  Form->MainPages->setCurrentIndex(1);
  Form->ProgramItems[1]->trigger();
  EXPECT_EQ(Form->MainPages->currentIndex(), 0);
  // The answerer was given no answer. It is here to record a dialog, and none may have come from
  // either program.
  EXPECT_TRUE(answers.Seen().empty());
  EXPECT_TRUE(Errors.empty());
}

// The entries of "Eksterne programmer" follow the settings when the menu
// opens, without a new start: a name given shows its entry, a name emptied
// hides it.
TEST_F(MainFormTest, ProgramMenuFollowsTheSettingsAtOnce) {
  Form->FormShow();
  QMenu* programs = nullptr;
  // The menu is found by its caption, because the window keeps the actions of the entries but no
  // pointer to the menu.
  for (QAction* action : Form->menuBar()->actions())
    if (action->text() == QStringLiteral("Eksterne programmer")) programs = action->menu();
  ASSERT_NE(programs, nullptr);
  const auto shown = [&] {
    // Emitting the signal by hand stands for opening the menu. The window has connected
    // ShowProgramItems to it, so the entries are up to date before they are read.
    emit programs->aboutToShow();
    QStringList texts;
    for (QAction* item : Form->ProgramItems)
      if (item->isVisible()) texts << item->text();
    return texts;
  };
  EXPECT_EQ(shown(), QStringList());
  // The second and third names are set while the first is left alone, which shows that each entry
  // is judged by its own field.
  SetSystem(u"PlukIn02Navn", u"Lønsystem");
  SetSystem(u"PlukIn03Navn", u"Regneark");
  EXPECT_EQ(shown(), (QStringList{QString::fromUtf8("Lønsystem"), "Regneark"}));
  SetSystem(u"PlukIn02Navn", u"");
  EXPECT_EQ(shown(), QStringList{"Regneark"});
}

// ---- Import and export questions

class MainFormFiles : public MainFormTest {
 public:
  void SetUp() override {
    MainFormTest::SetUp();
    // The files as a Danish user has them, in the test's folder.
    const std::pair<const char16_t*, std::u16string> settings[] = {
        {u"FilFeltDel", u";"},
        {u"FilFeltCh", u"\""},
        {u"FilDatoSep", u"."},
        {u"FilDatoFormat", u"dd.mm.yyyy"},
        {u"FilDecSep", u","},
        {u"DebExport", Path("kunder_ud.csv")},
        {u"IndExport", Path("indbet_ud.csv")},
        {u"DebImport", Path("kunder_ind.csv")},
        {u"FakImport", Path("faktura_ind.csv")}};
    // The settings are stored before any entry is triggered, since the operations read their file
    // names and formats from the settings row.
    for (const auto& [field, value] : settings)
      SetSystem(field, dataset::Variant(value));
    // Both files follow the settings above: semicolons between fields, a comma in 12,50 and points
    // in 10.03.2025. Customer 500 exists only in the customer file, and the invoice line refers to
    // that number.
    Write("kunder_ind.csv", "Konto;Navn;PBSStatus\r\n500;Ny kunde;AKTIV\r\n");
    Write("faktura_ind.csv", "Konto;Tekst;Belob;Forfald\r\n500;Faktura;12,50;10.03.2025\r\n");
    AddCustomerWith(u"100", u"Anne");
    // One payment that has not been exported yet, for the export entries to pick up or leave
    // alone.
    AddJournalRow(u"100", 10, u"Betaling");
  }
  void Write(const std::string& Name, const std::string& Bytes) const {
    mtest::WriteBytes(Dir() + "/" + Name, mtest::TBytes(Bytes.begin(), Bytes.end()));
  }
  bool Exists(const std::string& Name) const { return fs::exists(Dir() + "/" + Name); }
  // Refreshes first, so that rows written through SQL or through another table object are counted.
  int Count(TMORVATTable* Table) {
    Table->Refresh();
    return Table->RecordCount();
  }
};

TEST_F(MainFormFiles, EveryQuestionShowsItsLinesAndNoDoesNothing) {
  struct TCase {
    const char* Entry;
    QStringList Lines;
  };
  const TCase cases[] = {
      {"Import af kunder && faktura",
       {Q("Indlæs CSV/TXT fil med kunder og fakturaer."),
        "Husk at kontrollere kladden efter import.",
        "Eksisterende kunder rettes og nye oprettes."}},
      {"Eksport af kunder && indbetalinger",
       {Q("Udlæs CSV/TXT fil med alle kunder og indbetalinger,"),
        Q("der ikke er udlæst tidligere."), Q("Bemærk! Kommafilerne overskrives med nye data.")}},
      {"Import af kunder",
       {Q("Indlæs CSV/TXT fil med kunder."), "Eksisterende kunder rettes og nye oprettes."}},
      {"Import af faktura",
       {Q("Indlæs CSV/TXT fil med fakturaer."), "Husk at kontrollere kladden efter import."}},
      {"Eksport af kunder", {Q("Udlæs CSV/TXT fil med alle kunder.")}},
      {"Eksport af indbetalinger",
       {Q("Udlæs CSV/TXT fil med indbetalinger,"), Q("der ikke er udlæst tidligere."),
        Q("Bemærk! Kommafilen overskrives med nye data.")}},
      {"Import fra BS-Format til kladde",
       {Q("Indlæs Kvantel tekstfil med fakturaer."), "Husk at kontrollere kladden efter import."}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Entry);
    // A new answerer for each entry keeps its list of seen dialogs to that entry, so the count of
    // one below is exact.
    mtest::TDialogAnswerer answers;
    answers.Press("Nej");
    QAction* entry = Form->MenuAction(Q(c.Entry));
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    ASSERT_EQ(answers.Seen().size(), 1u);
    // The window joins the lines with carriage returns, and the dialog's text is compared with
    // line feeds between them.
    EXPECT_EQ(answers.Seen()[0].Text, c.Lines.join('\n'));
    EXPECT_EQ(answers.Seen()[0].Buttons, QStringList({"Ja", "Nej"}));
    EXPECT_EQ(answers.Unexpected(), 0);
  }
  // Checked once after all seven refusals: no file written, the one customer from SetUp, no draft
  // line, and the payment still not marked as exported.
  EXPECT_FALSE(Exists("kunder_ud.csv"));
  EXPECT_FALSE(Exists("indbet_ud.csv"));
  EXPECT_EQ(Count(DM->TStamOpl2), 1);
  EXPECT_EQ(Count(DM->TAdvisDeb2), 0);
  DM->TDebJour2->First();
  EXPECT_FALSE(DM->TDebJour2->FieldByName(u"Export")->AsBoolean());
  EXPECT_TRUE(Errors.empty());
}

TEST_F(MainFormFiles, YesRunsBothOperationsOfACombinedEntry) {
  {
    mtest::TDialogAnswerer answers;
    // One answer is enough for a combined entry, since both operations run after the same
    // question.
    answers.Press("Ja");
    Form->MenuAction("Eksport af kunder && indbetalinger")->trigger();
    EXPECT_EQ(answers.Unexpected(), 0);
  }
  EXPECT_TRUE(Exists("kunder_ud.csv"));
  EXPECT_TRUE(Exists("indbet_ud.csv"));
  // The export may have changed the row through another table, so it is read again before the mark
  // is tested.
  DM->TDebJour2->Refresh();
  DM->TDebJour2->First();
  EXPECT_TRUE(DM->TDebJour2->FieldByName(u"Export")->AsBoolean());
  {
    mtest::TDialogAnswerer answers;
    answers.Press("Ja");
    Form->MenuAction("Import af kunder && faktura")->trigger();
    EXPECT_EQ(answers.Unexpected(), 0);
  }
  // Customer 100 from SetUp and 500 from the file make two, and the one invoice line gives one
  // draft line.
  EXPECT_EQ(Count(DM->TStamOpl2), 2);
  EXPECT_EQ(Count(DM->TAdvisDeb2), 1);
  EXPECT_TRUE(Errors.empty()) << Errors.join('|').toStdString();
}

// ---- Search

class MainFormSearch : public MainFormTest {
 public:
  void SetUp() override {
    MainFormTest::SetUp();
    // The rows are chosen to compete: "100" is one customer's number and begins the name of
    // customer 200. Their order by name differs from their order by number, which the F7 and F8
    // test needs.
    AddCustomerWith(u"100", u"Anne Hansen", u"Skovvej 1", u"", u"8000");
    AddCustomerWith(u"150", u"Cecilie Berg", u"Torvet 3", u"", u"7100");
    AddCustomerWith(u"200", u"100 Meter Huset", u"Havnen 9", u"", u"6000");
    AddCustomerWith(u"300", u"Bent Nielsen", u"Allé 5", u"Bagvej 2", u"8210");
    AddCustomerWith(u"400", u"Dorte Dam", u"Vej 7", u"", u"9000");
    RefreshCustomers();
  }
  // Customer 200 in number order, as a search starts in each case.
  void Reset() {
    // The index is set before FindKey, because the key is looked up in the current index. Under
    // NavnIdx the value 200 would be compared with names.
    DM->TStamOpl->SetIndexName(u"KontoIdx");
    ASSERT_TRUE(DM->TStamOpl->FindKey({dataset::Variant(std::u16string(u"200"))}));
  }
};

TEST_F(MainFormSearch, TheSearchFindsInItsOrderOrSaysNotFound) {
  const QColor red(0xFF, 0x00, 0x00);
  struct TCase {
    std::u16string Text;
    std::u16string Found;  // empty: not found
    std::u16string Index;
  };
  // Each case gives the text, the customer expected and the index the table is left on, which
  // tells which field matched. "bent" and "SKOVV" show that letter case does not count and that
  // the beginning of a field is enough.
  const TCase cases[] = {
      // A number that also begins another customer's name finds the number.
      {u"100", u"100", u"KontoIdx"},
      {u"bent", u"300", u"NavnIdx"},
      {u"SKOVV", u"100", u"Adresse1Idx"},
      {u"bagvej", u"300", u"Adresse2Idx"},
      {u"8210", u"300", u"PostNrIdx"},
      // The first two digits of a post code are no post code.
      {u"82", u"", u""},
      {u"Ingen", u"", u""},
      // Longer than every field: no hit and no error.
      {std::u16string(45, u'x'), u"", u""},
  };
  // Runs parallel to indexes below: position n is the field whose hit leaves the table on
  // indexes[n].
  ui::TDBEdit* const edits[] = {Page->KontoEdit, Page->NavnEdit, Page->Adresse1Edit,
                                Page->Adresse2Edit, Page->PostNrEdit};
  const char16_t* const indexes[] = {u"KontoIdx", u"NavnIdx", u"Adresse1Idx", u"Adresse2Idx",
                                     u"PostNrIdx"};
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.Text));
    Reset();
    DM->TStamOpl->SetIndexName(u"PostNrIdx");
    Reset();
    mtest::TDialogAnswerer answers;
    // An answer is given only where a message must come, so a hit that raised one would show up in
    // the check of Seen.
    if (c.Found.empty()) answers.Press("OK");
    EXPECT_EQ(Page->Search(ui::QStr(c.Text)), !c.Found.empty());
    if (c.Found.empty()) {
      ASSERT_EQ(answers.Seen().size(), 1u);
      EXPECT_EQ(answers.Seen()[0].Text, Q("Ikke fundet i søgning"));
      // A miss leaves the user on the same customer and in the same order as before the search.
      EXPECT_EQ(Current(), u"200");
      EXPECT_EQ(DM->TStamOpl->IndexName(), u"KontoIdx");
      continue;
    }
    EXPECT_TRUE(answers.Seen().empty());
    EXPECT_EQ(Current(), c.Found);
    EXPECT_EQ(DM->TStamOpl->IndexName(), c.Index);
    // The field that matched is red and the other four are black, so a mark left over from the
    // case before would be noticed.
    for (std::size_t n = 0; n < std::size(edits); ++n)
      EXPECT_EQ(TextColour(edits[n]), c.Index == indexes[n] ? red : QColor(Qt::black)) << n;
  }
  EXPECT_TRUE(Errors.empty()) << Errors.join('|').toStdString();
}

TEST_F(MainFormSearch, F8MovesInTheOrderOfTheSearch) {
  Reset();
  ASSERT_TRUE(Page->Search("bent"));
  Press(QKeySequence(Qt::Key_F8));
  EXPECT_EQ(Current(), u"150");  // "Cecilie" follows "Bent" by name
  // The first F7 goes back from "Cecilie" to "Bent", the second on to "Anne".
  Press(QKeySequence(Qt::Key_F7));
  Press(QKeySequence(Qt::Key_F7));
  EXPECT_EQ(Current(), u"100");  // "Anne" comes before "Bent"
  // A search that hits a number puts the table back in number order, where 400 follows 300. In
  // name order F8 would have led to customer 150 once more.
  ASSERT_TRUE(Page->Search("300"));
  Press(QKeySequence(Qt::Key_F8));
  EXPECT_EQ(Current(), u"400");
}

TEST_F(MainFormSearch, TheSearchFieldEmptiesOnEntryAndSwallowsEnter) {
  // Focus events need an active window, so showing it alone would not do for the checks below.
  ShowActive();
  Form->MainPages->setCurrentIndex(1);
  Page->SearchEdit->setText("gammel");
  // The focus is placed elsewhere first, so that the next line is a real entry into the search
  // field.
  Page->NavnEdit->setFocus();
  Page->SearchEdit->setFocus(Qt::MouseFocusReason);
  EXPECT_EQ(Page->SearchEdit->text(), QString());
  // F4 from another page: the customer page, the focus in the emptied field.
  Form->MainPages->setCurrentIndex(0);
  // Text is put in again, because the field was emptied by the entry above and F4 must be seen to
  // empty it itself.
  Page->SearchEdit->setText("igen");
  Press(QKeySequence(Qt::Key_F4));
  EXPECT_EQ(Form->MainPages->currentIndex(), 1);
  EXPECT_EQ(Page->SearchEdit->text(), QString());
  EXPECT_TRUE(Page->SearchEdit->hasFocus());

  // Enter runs the search but must not reach QLineEdit's own handling, which would emit
  // returnPressed and set this flag.
  bool returned = false;
  QObject::connect(Page->SearchEdit, &QLineEdit::returnPressed, [&] { returned = true; });
  Page->SearchEdit->setText("dorte");
  SendKey(Page->SearchEdit, Qt::Key_Return);
  EXPECT_FALSE(returned);
  EXPECT_EQ(Current(), u"400");
  // The index shows that "dorte" was found as a name.
  EXPECT_EQ(DM->TStamOpl->IndexName(), u"NavnIdx");
}

// ---- The customer's fields

TEST_F(MainFormTest, StatusListShowsTextsAndStoresCodes) {
  struct TCase {
    const char* Shown;
    const char16_t* Stored;
  };
  // The order is that of the list itself, since position n is compared with the n-th item.
  const TCase cases[] = {
      {"Passiv, Faktura sendes IKKE", u"PASSIV"}, {"Sendes til oprettelse", u"OPRET"},
      {"Afvent status fra Nets", u"VENT"},        {"Aktiv, fakturaer sendes", u"AKTIV"},
      {"Sendes til sletning", u"SLET"},           {"Sendes til kundenr rettelse", u"RET"}};
  ASSERT_EQ(Page->StatusCombo->count(), static_cast<int>(std::size(cases)));
  AddCustomerWith(u"100", u"Anne");
  RefreshCustomers();
  ShowActive();
  Form->MainPages->setCurrentIndex(1);
  // The stored status is AKTIV, so the field for a new number is still hidden. The last case, RET,
  // brings it out.
  EXPECT_FALSE(Page->NytKundeNrEdit->isVisible());
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(cases[n].Shown);
    EXPECT_EQ(Page->StatusCombo->itemText(static_cast<int>(n)), Q(cases[n].Shown));
    // Each round edits, chooses, and lets UpdateRecord move the control's value into the field.
    // Cancel then drops it, so every code is tried from the same stored row.
    DM->TStamOpl->Edit();
    Page->StatusCombo->ChooseValue(ui::QStr(cases[n].Stored));
    DM->TStamOpl->UpdateRecord();
    EXPECT_EQ(DM->TStamOpl->FieldByName(u"PBSStatus")->AsString(), cases[n].Stored);
    DM->TStamOpl->Cancel();
  }
  // "RET" showed "Nyt nr", which stays.
  EXPECT_TRUE(Page->NytKundeNrLabel->isVisible());
  EXPECT_TRUE(Page->NytKundeNrEdit->isVisible());
  EXPECT_EQ(Page->NytKundeNrLabel->text(), "Nyt nr");
}

TEST_F(MainFormTest, EnterMovesToTheNextFieldButNotInTheNote) {
  AddCustomerWith(u"100", u"Anne");
  RefreshCustomers();
  ShowActive();
  Form->MainPages->setCurrentIndex(1);
  // From is the field that gets the Enter key and To the one that must have the focus afterwards.
  // For the note both are the same, as Enter stays there as a line break.
  struct TCase {
    QWidget* From;
    QWidget* To;
  };
  const TCase cases[] = {{Page->NavnEdit, Page->Adresse1Edit},
                         {Page->Adresse1Edit, Page->Adresse2Edit},
                         {Page->StatusCombo, Page->CvrNummerEdit},
                         {Page->EmailEdit, Page->WwwEdit},
                         {Page->NotatMemo, Page->NotatMemo}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.From->objectName().toStdString());
    c.From->setFocus(Qt::OtherFocusReason);
    // Without this check a field that could not take the focus might pass, its target having been
    // focused by the case before.
    ASSERT_TRUE(c.From->hasFocus());
    SendKey(c.From, Qt::Key_Return);
    EXPECT_TRUE(c.To->hasFocus()) << QApplication::focusWidget()->objectName().toStdString();
  }
  // Enter in the check box moves on without ticking it.
  Page->SendEmailCheck->setFocus(Qt::OtherFocusReason);
  // The state is compared with itself and not with a fixed value, so the test does not depend on
  // what a new customer starts with.
  const bool ticked = Page->SendEmailCheck->isChecked();
  SendKey(Page->SendEmailCheck, Qt::Key_Return);
  EXPECT_FALSE(Page->SendEmailCheck->hasFocus());
  EXPECT_EQ(Page->SendEmailCheck->isChecked(), ticked);
}

TEST_F(MainFormTest, CustomerNavigatorRefreshesAndMovesTheFocus) {
  AddCustomerWith(u"100", u"Anne");
  AddCustomerWith(u"200", u"Bo");
  // All rows belong to customer 200, so moving there from 100 changes the count and makes a last
  // row to stand on.
  for (const char16_t* text : {u"Første", u"Anden", u"Sidste"}) {
    AddJournalRow(u"200", 1, text);
    AddDraftLine(u"200", text);
  }
  RefreshCustomers();
  ShowActive();
  Form->MainPages->setCurrentIndex(1);
  DM->TStamOpl->First();
  Page->Navigator->BtnClick(ui::nbNext);
  EXPECT_EQ(Current(), u"200");
  // The statement holds the current customer's three rows and stands on the one added last, as the
  // draft lines do.
  EXPECT_EQ(DM->TDebJour->RecordCount(), 3);
  EXPECT_EQ(DM->TDebJour->FieldByName(u"Tekst")->AsString(), u"Sidste");
  EXPECT_EQ(DM->TAdvisDeb->FieldByName(u"Tekst")->AsString(), u"Sidste");
  // A row added elsewhere shows after the next move.
  AddJournalRow(u"100", 5, u"Ny");
  Page->Navigator->BtnClick(ui::nbFirst);
  EXPECT_EQ(DM->TDebJour->RecordCount(), 1);

  Page->Navigator->BtnClick(ui::nbEdit);
  EXPECT_TRUE(Page->NavnEdit->hasFocus());
  // The number of an existing customer cannot be typed over, so editing starts in the name. An
  // insert needs a number first, so there the field is open and gets the focus.
  EXPECT_TRUE(Page->KontoEdit->ReadOnly());
  Page->Navigator->BtnClick(ui::nbCancel);
  Page->Navigator->BtnClick(ui::nbInsert);
  EXPECT_TRUE(Page->KontoEdit->hasFocus());
  EXPECT_FALSE(Page->KontoEdit->ReadOnly());
  Page->Navigator->BtnClick(ui::nbCancel);
}

// The duplicate number: on leaving the number fields while inserting, and
// (mended) before posting an inserted customer or a renumbering onto a
// number in use.
TEST_F(MainFormTest, ANumberInUseIsRefused) {
  AddCustomerWith(u"100", u"Anne");
  AddCustomerWith(u"300", u"Bent");
  RefreshCustomers();
  ShowActive();
  Form->MainPages->setCurrentIndex(1);
  TMORVATTable& customer = *DM->TStamOpl;
  const QString inUse = Q("Kontonummer findes i forvejen.");

  // Leave is the field the focus goes out of, and Refused tells whether that must raise the
  // message. Number is used by the inserting cases alone.
  struct TLeaveCase {
    const char* Name;
    bool Insert;
    QString Number;
    ui::TDBEdit* Leave;
    bool Refused;
  };
  // The second case uses the number of a customer other than the current one, so the check has to
  // look beyond the row in view.
  const TLeaveCase leaving[] = {
      {"insert, number in use, leave Kundenr", true, "100", Page->KontoEdit, true},
      {"insert, another number in use, leave Kundenr", true, "300", Page->KontoEdit, true},
      {"insert, new number", true, "999", Page->KontoEdit, false},
      {"edit the name", false, "", Page->NavnEdit, false},
  };
  for (const TLeaveCase& c : leaving) {
    SCOPED_TRACE(c.Name);
    // Activated again for each case, since the message box of the case before may have taken the
    // activation.
    ShowActive();
    customer.First();
    if (c.Insert) {
      Page->Navigator->BtnClick(ui::nbInsert);
      Type(Page->KontoEdit, c.Number);
      ASSERT_EQ(Page->KontoEdit->text(), c.Number);
    } else {
      Page->Navigator->BtnClick(ui::nbEdit);
    }
    mtest::TDialogAnswerer answers;
    if (c.Refused) answers.Press("OK");
    // The focus is put in the field under test and then moved on to the telephone field. It is
    // this leaving that starts the check.
    c.Leave->setFocus(Qt::OtherFocusReason);
    Page->TelefonEdit->setFocus(Qt::TabFocusReason);
    if (c.Refused) {
      ASSERT_EQ(answers.Seen().size(), 1u);
      EXPECT_EQ(answers.Seen()[0].Text, inUse);
      // The focus returns there once the message is gone.
      EXPECT_EQ(Form->focusWidget(), Page->KontoEdit);
    } else {
      EXPECT_TRUE(answers.Seen().empty());
    }
    // Drops the open insert or edit, so that the next case starts from a table in browse state.
    customer.Cancel();
  }

  // Posted without leaving the field (a navigator button takes no focus):
  // refused all the same, the insert left open.
  ShowActive();
  customer.First();
  Page->Navigator->BtnClick(ui::nbInsert);
  Page->NavnEdit->setFocus(Qt::OtherFocusReason);  // leaves the new number as given
  // Set on the field object after the focus has left the number, so the check on leaving has not
  // seen 100. Only the one before posting can refuse it.
  customer.FieldByName(u"Konto")->SetAsString(u"100");
  customer.FieldByName(u"Navn")->SetAsString(u"Dublet");
  {
    mtest::TDialogAnswerer answers;
    answers.Press("OK");
    Page->Navigator->BtnClick(ui::nbPost);
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Text, inUse);
  }
  // Still inserting: the refusal stopped the post but kept what the user had entered.
  EXPECT_EQ(customer.State(), dataset::dsInsert);
  // Asked of the window and not of the application, because closing a dialog may leave no window
  // active while the form still knows its focus widget.
  EXPECT_EQ(Form->focusWidget(), Page->KontoEdit);
  customer.Cancel();
  // Counted through the second table to show that no third customer reached the database.
  DM->TStamOpl2->Refresh();
  EXPECT_EQ(DM->TStamOpl2->RecordCount(), 2);

  // Renumbering ("RET") onto a number in use is refused, also while
  // editing; onto a free number it is posted.
  struct TRenumberCase {
    std::u16string NewNumber;
    bool Refused;
  };
  // The refused number comes first, so customer 300 is unchanged when the free number 777 is tried
  // on it.
  for (const TRenumberCase& c : {TRenumberCase{u"100", true}, TRenumberCase{u"777", false}}) {
    SCOPED_TRACE(rtl::WideToAnsi(c.NewNumber));
    ShowActive();
    ASSERT_TRUE(customer.FindKey({dataset::Variant(std::u16string(u"300"))}));
    Page->Navigator->BtnClick(ui::nbEdit);
    Page->StatusCombo->ChooseValue("RET");
    // Only the new number is set. Konto stays 300, so the check must compare NytKundeNr with the
    // numbers in use.
    customer.FieldByName(u"NytKundeNr")->SetAsString(c.NewNumber);
    mtest::TDialogAnswerer answers;
    if (c.Refused) answers.Press("OK");
    Page->Navigator->BtnClick(ui::nbPost);
    if (c.Refused) {
      ASSERT_EQ(answers.Seen().size(), 1u);
      EXPECT_EQ(answers.Seen()[0].Text, inUse);
      EXPECT_EQ(customer.State(), dataset::dsEdit);
      EXPECT_EQ(Form->focusWidget(), Page->NytKundeNrEdit);
      customer.Cancel();
    } else {
      EXPECT_TRUE(answers.Seen().empty());
      // Back in browse state means the post went through.
      EXPECT_EQ(customer.State(), dataset::dsBrowse);
    }
  }
  EXPECT_TRUE(Errors.empty()) << Errors.join('|').toStdString();
}

TEST_F(MainFormTest, StatementFooterAndEnteringTheGridPostsTheCustomer) {
  // The expected texts below contain separators, so both are fixed here and not left to the
  // machine's settings.
  UseDanishDates([](rtl::TFormatSettings& S) {
    S.DecimalSeparator = ',';
    S.ThousandSeparator = '.';
  });
  AddCustomerWith(u"100", u"Anne");
  AddCustomerWith(u"200", u"Bo");
  AddJournalRow(u"100", 1000000, u"Stor");
  AddJournalRow(u"100", 1234.5, u"Lille");
  // A row of another customer, which must stay out of the first footer.
  AddJournalRow(u"200", -3, u"Anden kunde");
  RefreshCustomers();
  DM->TStamOpl->First();
  Page->ComputeStatementFooter();
  const int amount = Page->StatementGrid->Model()->ColumnOfField(u"Belob");
  // 1,000,000 and 1,234.50 add up to 1,001,234.50, written with points for thousands and a comma
  // for decimals. The -3 of customer 200 is not in it.
  EXPECT_EQ(Page->StatementGrid->FooterText(amount), "1.001.234,50");
  // The rows' amounts as money is shown, without a currency sign.
  DM->TDebJour->First();
  EXPECT_EQ(
      Page->StatementGrid->Model()->CellText(Page->StatementGrid->Model()->CurrentRow(), amount),
      "1.000.000,00");
  // Customer 200 has one row, so the footer must become -3,00 with nothing left of the sum before.
  DM->TStamOpl->Next();
  DM->TDebJour->Refresh();  // the grid asks for its footer again
  EXPECT_EQ(Page->StatementGrid->FooterText(amount), "-3,00");

  DM->TStamOpl->Edit();
  DM->TStamOpl->FieldByName(u"Navn")->SetAsString(u"Bo Nyt");
  // The handler is called directly in place of a focus move, so the window need not be shown.
  Page->StatementGrid->OnEnter(Page->StatementGrid);
  EXPECT_EQ(DM->TStamOpl->State(), dataset::dsBrowse);
  DM->TStamOpl2->Refresh();
  // Looked up through the second table, which shows that the name was stored and not just kept in
  // the edited row.
  ASSERT_TRUE(DM->TStamOpl2->Locate(u"Konto", dataset::Variant(std::u16string(u"200")), 0));
  EXPECT_EQ(DM->TStamOpl2->FieldByName(u"Navn")->AsString(), u"Bo Nyt");
}

TEST_F(MainFormTest, SubGridsColumnsTitlesAndLayouts) {
  const QString amount = Q("Beløb");
  struct TGridCase {
    ui::TDataGrid* Grid;
    QString Page;
    std::vector<std::u16string> Fields;
    std::vector<std::pair<std::u16string, QString>> Titles;
    QString Section;
    bool ReadOnly;
  };
  // The cases stand in the order of the sub-pages, since the loop uses one index for both. Fields
  // are in display order; Titles names the captions to check and not every column.
  const TGridCase cases[] = {
      {Page->StatementGrid,
       "Kontoudtog",
       {u"Dato", u"Forfald", u"Bilag", u"Tekst", u"Belob", u"Udlignet", u"Export"},
       {{u"Belob", amount}},
       "Kontoudtog",
       false},
      {Page->HistoryGrid,
       "Historik",
       {u"Dato", u"Forfald", u"PBSOpkDato", u"FakturaNr", u"BilagsNr", u"Belob", u"SendtDato",
        u"BatchNr", u"Tekst", u"UnikID"},
       {{u"PBSOpkDato", "Nets dato"}, {u"Belob", amount}},
       "Historik",
       true},
      {Page->EmailGrid, "Email log", {u"Dato", u"Klokken", u"TilEmail", u"Status"}, {}, "", true},
      {Page->AllCustomersGrid,
       "Alle kunder oversigt",
       {u"Konto", u"Navn", u"Adresse1", u"PostNr", u"ByNavn", u"CvrNummer", u"BankRegNr",
        u"BankKonto", u"PBSStatus", u"Telefon", u"Mobil", u"SendEmail", u"Email", u"Www",
        u"NytKundeNr", u"Adresse2"},
       {{u"CvrNummer", "CVR Nummer"}},
       "",
       true},
  };
  ASSERT_EQ(Page->SubPages->count(), 4);
  for (int n = 0; n < 4; ++n) {
    const TGridCase& c = cases[n];
    SCOPED_TRACE(c.Page.toStdString());
    EXPECT_EQ(Page->SubPages->tabText(n), c.Page);
    // isAncestorOf is false for a widget and itself, so the second test allows for a grid that is
    // itself the tab's page.
    EXPECT_TRUE(Page->SubPages->widget(n)->isAncestorOf(c.Grid) ||
                Page->SubPages->widget(n) == c.Grid);
    EXPECT_EQ(c.Grid->DisplayedFields(), c.Fields);
    for (const auto& [field, title] : c.Titles)
      EXPECT_EQ(c.Grid->Model()->Columns()[c.Grid->Model()->ColumnOfField(field)].Title, title);
    EXPECT_EQ(c.Grid->LayoutSection, c.Section);
    EXPECT_EQ(c.Grid->ReadOnly(), c.ReadOnly);
  }
  // Columns count from 0, so 5 is Udlignet and 6 is Export in the field list above.
  const auto& statement = Page->StatementGrid->Model()->Columns();
  EXPECT_TRUE(statement[5].CheckBox);
  EXPECT_EQ(statement[5].CheckedText, "Ja");
  EXPECT_EQ(statement[5].UncheckedText, "Nej");
  EXPECT_TRUE(statement[6].CheckBox);
  EXPECT_EQ(Page->HistoryGrid->Model()->GroupFieldName(), u"Dato");
  EXPECT_TRUE(Page->EmailMemo->ReadOnly());

  // The navigators' buttons.
  const auto shown = [](ui::TDBNavigator* Navigator) {
    std::vector<ui::TNavigateBtn> buttons;
    // isHidden is used because the window is not shown in this test: isVisible would be false for
    // every button, while isHidden tells which were hidden on purpose.
    for (int b = 0; b < ui::NavigateButtonCount; ++b)
      if (!Navigator->Button(static_cast<ui::TNavigateBtn>(b))->isHidden())
        buttons.push_back(static_cast<ui::TNavigateBtn>(b));
    return buttons;
  };
  using B = std::vector<ui::TNavigateBtn>;
  // The buttons are collected in the order of their enum values, so the expected lists must be
  // written in that order too.
  EXPECT_EQ(shown(Page->StatementNavigator),
            B({ui::nbFirst, ui::nbPrior, ui::nbNext, ui::nbLast, ui::nbInsert, ui::nbDelete,
               ui::nbEdit, ui::nbPost, ui::nbCancel}));
  EXPECT_EQ(shown(Page->HistoryNavigator),
            B({ui::nbFirst, ui::nbPrior, ui::nbNext, ui::nbLast, ui::nbRefresh}));
  EXPECT_EQ(shown(Page->EmailNavigator),
            B({ui::nbFirst, ui::nbPrior, ui::nbNext, ui::nbLast, ui::nbDelete, ui::nbRefresh}));
}

TEST_F(MainFormTest, AnotherSubPageShowsTheLastRows) {
  AddCustomerWith(u"100", u"Anne");
  // The same two texts serve as statement text and as mail recipient, so one expected word finds
  // the last row in both tables.
  for (const char16_t* text : {u"Første", u"Sidste"}) {
    AddJournalRow(u"100", 1, text);
    TMORVATTable& mail = *DM->TEmailLog2;
    mail.Insert();
    mail.FieldByName(u"Konto")->SetAsString(u"100");
    mail.FieldByName(u"TilEmail")->SetAsString(text);
    mail.Post();
  }
  for (TMORVATTable* t : {DM->TEmailLog, DM->TDebJour})
    t->Refresh();
  RefreshCustomers();
  DM->TStamOpl->First();
  // Both tables are put on their first row, so standing on the last one afterwards is the work of
  // the page change.
  DM->TDebJour->First();
  DM->TEmailLog->First();
  Page->SubPages->setCurrentIndex(2);
  EXPECT_EQ(DM->TDebJour->FieldByName(u"Tekst")->AsString(), u"Sidste");
  EXPECT_EQ(DM->TEmailLog->FieldByName(u"TilEmail")->AsString(), u"Sidste");
}

// A customer whose post is refused stays open; the page change goes on.
TEST_F(MainFormTest, APageChangeGoesOnPastARefusedCustomer) {
  AddCustomerWith(u"100", u"Anne");
  RefreshCustomers();
  Form->MainPages->setCurrentIndex(1);
  DM->TStamOpl->Insert();
  // The number is taken, so the insert cannot be posted when the page change refreshes the
  // customers.
  DM->TStamOpl->FieldByName(u"Konto")->SetAsString(u"100");
  int receives = 0;
  // The window's own receive page still does its part of rule 5.
  Form->OnReceivePageEntered = [&, page = Form->OnReceivePageEntered] {
    ++receives;
    // The capture copied the old hook before the assignment replaced it, so this runs the window's
    // own page and does not call itself.
    page();
  };
  mtest::TDialogAnswerer answers;
  answers.Press("OK");
  Form->MainPages->setCurrentIndex(4);
  // One message is enough: the insert is pending in TStamOpl alone, and its refused post is not
  // tried again by the other refreshes.
  EXPECT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(DM->TStamOpl->State(), dataset::dsInsert);
  EXPECT_EQ(receives, 1);
  // The insert is dropped, so that no pending row is left to be posted or refused while the
  // fixture is taken down.
  DM->TStamOpl->Cancel();
}

// ---- Page changes and closing

TEST_F(MainFormTest, PageChangeRules) {
  AddCustomerWith(u"100", u"Anne");
  RefreshCustomers();
  int agreements = 0;
  int receives = 0;
  // Filled from inside the hook, so the values show which decimal separator was in force when the
  // draft page was told, not just afterwards.
  std::vector<char> decimalsAtDraft;
  Form->OnAgreementPageEntered = [&] { ++agreements; };
  Form->OnDraftPageEntered = [&] {
    decimalsAtDraft.push_back(rtl::FormatSettings()->DecimalSeparator);
  };
  // The window's own receive page still does its part of rule 5.
  Form->OnReceivePageEntered = [&, page = Form->OnReceivePageEntered] {
    ++receives;
    page();
  };

  // Rule 1: every page change empties panel 2 and refreshes the views.
  Form->ShowStatus2("Besked");
  EXPECT_EQ(Form->StatusBar1->PanelText(2), "Besked");
  // Written by SQL past the table objects, so the counts of two below can come only from the
  // refresh at the page change.
  Exec({u"INSERT INTO StamOpl (Konto, Navn, PBSStatus)", u"VALUES ('900', 'Udefra', 'AKTIV')"});
  Form->MainPages->setCurrentIndex(1);
  EXPECT_EQ(Form->StatusBar1->PanelText(2), QString());
  EXPECT_EQ(DM->TStamOpl->RecordCount(), 2);
  EXPECT_EQ(DM->TStamOpl2->RecordCount(), 2);

  // Rule 2: the statement in number order on page 1.
  DM->TDebJour->SetIndexFieldNames(u"Konto");
  // Page 1 is already current, and selecting it again would raise no change. The test leaves it
  // and returns so that the rule runs.
  Form->MainPages->setCurrentIndex(0);
  Form->MainPages->setCurrentIndex(1);
  EXPECT_EQ(DM->TDebJour->IndexName(), u"KontoIdx");

  // Rule 3.
  Form->MainPages->setCurrentIndex(2);
  EXPECT_EQ(agreements, 1);

  // Rule 4: the Danish formats, also after an export set its own.
  SetSystem(u"FilFeltDel", u";");
  SetSystem(u"FilDatoSep", u"-");
  SetSystem(u"FilDatoFormat", u"yyyy-mm-dd");
  SetSystem(u"FilDecSep", u".");
  SetSystem(u"DebExport", dataset::Variant(Path("kunder.csv")));
  // Entered once before the export, which gives the first of the two values recorded in
  // decimalsAtDraft.
  Form->MainPages->setCurrentIndex(3);
  ASSERT_TRUE(tolva::ExportCustomers(*DM));
  // Shows that the export really leaves its own separator in force; without that the next checks
  // would prove nothing.
  EXPECT_EQ(rtl::FormatSettings()->DecimalSeparator, '.');
  Form->MainPages->setCurrentIndex(1);
  Form->MainPages->setCurrentIndex(3);
  EXPECT_EQ(rtl::FormatSettings()->DecimalSeparator, ',');
  EXPECT_EQ(rtl::FormatSettings()->DateSeparator, '.');
  EXPECT_EQ(rtl::FormatSettings()->ShortDateFormat, "dd.mm.yyyy");
  // Two entries to the page, two commas: one before the export and one after it had set a point.
  EXPECT_EQ(decimalsAtDraft, std::vector<char>({',', ','}));

  // Rule 5: the result lines emptied.
  DM->AddResultLogRow(u"100", u"Linje", u"AKTIV", 0, rtl::EncodeDate(2025, 3, 5));
  DM->TLogFil2->Refresh();
  // Makes sure there is a line to remove before page 4 is entered.
  ASSERT_EQ(DM->TLogFil2->RecordCount(), 1);
  Form->MainPages->setCurrentIndex(4);
  DM->TLogFil2->Refresh();
  EXPECT_EQ(DM->TLogFil2->RecordCount(), 0);
  EXPECT_EQ(receives, 1);
  EXPECT_TRUE(Errors.empty()) << Errors.join('|').toStdString();
}

TEST_F(MainFormTest, SettingsAreDroppedLeavingGeneralSetupAndPostedOnClose) {
  TMORVATTable& system = *DM->TSystem;
  // Both the main page and the sub-page must be set, since MainPageChanged asks about the settings
  // only for index 1 under page 5.
  Form->MainPages->setCurrentIndex(5);
  Form->SetupPages->setCurrentIndex(1);
  system.First();
  system.Edit();
  system.FieldByName(u"FirmaNavn")->SetAsString(u"Ikke gemt");
  {
    // The user is asked before the change goes; No drops it.
    mtest::TDialogAnswerer answers;
    answers.Press("Nej");
    Form->MainPages->setCurrentIndex(1);
    // One question for the page change, although the window has left the page by the time it is
    // asked.
    EXPECT_EQ(answers.Seen().size(), 1u);
  }
  EXPECT_EQ(system.State(), dataset::dsBrowse);
  EXPECT_EQ(system.FieldByName(u"FirmaNavn")->AsString(), u"");

  Form->show();
  system.Edit();
  system.FieldByName(u"FirmaNavn")->SetAsString(u"Gemt ved lukning");
  // No answerer is set up: closing posts the open edit without a question, unlike leaving the
  // settings page.
  EXPECT_TRUE(Form->close());
  EXPECT_EQ(system.State(), dataset::dsBrowse);
  // Read again from the database, to tell a stored name from one still held in the edit.
  system.Refresh();
  EXPECT_EQ(system.FieldByName(u"FirmaNavn")->AsString(), u"Gemt ved lukning");
}

// A picture of the customer page for people to look at, when a folder is
// named.
TEST_F(MainFormTest, ScreenShot) {
  const QByteArray folder = qgetenv("TOLVA_SCREENSHOTS");
  // An ordinary run skips here. With a folder named, the pictures get fixed names, so each run
  // replaces those before it.
  if (folder.isEmpty()) GTEST_SKIP() << "TOLVA_SCREENSHOTS names no folder";
  UseDanishDates([](rtl::TFormatSettings& S) {
    S.DecimalSeparator = ',';
    S.ThousandSeparator = '.';
  });
  SetSystem(u"FirmaNavn", u"Foreningen Eksempel");
  AddCustomerWith(u"100", u"Anne Hansen", u"Skovvej 1", u"1. sal", u"8000");
  AddCustomerWith(u"200", u"Bent Nielsen", u"Allé 5", u"", u"8210");
  // 1,250, -1,250 and 300 leave a sum of 300 for the statement's footer.
  AddJournalRow(u"100", 1250, u"Kontingent 2025");
  AddJournalRow(u"100", -1250, u"Indbetaling");
  AddJournalRow(u"100", 300, u"Ekstra");
  RefreshCustomers();
  Form->show();
  Form->MainPages->setCurrentIndex(1);
  DM->TStamOpl->First();
  DM->TDebJour->Refresh();
  // Layout and painting wait in the event queue; running them first keeps half-built pages out of
  // the picture.
  QApplication::processEvents();
  // grab draws the window into a pixmap by itself, so other windows on the screen do not get into
  // the picture.
  Form->grab().save(QString::fromLocal8Bit(folder) + QStringLiteral("/main_form_page1.png"));
  Form->MainPages->setCurrentIndex(0);
  Form->grab().save(QString::fromLocal8Bit(folder) + QStringLiteral("/main_form_page0.png"));
  Form->MainPages->setCurrentIndex(5);
  Form->grab().save(QString::fromLocal8Bit(folder) + QStringLiteral("/main_form_page5.png"));
  // The last picture shows "Generel setup", the sub-page at index 1 of the settings.
  Form->SetupPages->setCurrentIndex(1);
  Form->grab().save(QString::fromLocal8Bit(folder) + QStringLiteral("/main_form_page5_1.png"));
}

}  // namespace main_form_test
