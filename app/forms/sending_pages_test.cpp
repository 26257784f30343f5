#include "app/forms/sending_pages.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/advice_mail.h"
#include "app/collection_dates.h"
#include "app/forms/info_form.h"
#include "app/nets/nets_test_fixture.h"
#include "app/reports.h"
#include "platform/dataset/fields.h"
#include "platform/ui/application.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/forms.h"
#include "platform/ui/lookup_edit.h"
#include "platform/ui/navigator.h"
#include "platform/ui/qt_text.h"
#include "testing/file_bytes.h"
#include "testing/ui/ui_fixture.h"

namespace sending_pages_test {

using morvat::TMORVATTable;
using ui::QStr;

// The enabled states of the six commands of "Send til Nets" and status
// panel 2, as one text: "B U E D S O | status", a letter for a command
// that is on and "-" for one that is off.
struct TCollectionStates {
  const char* Buttons;
  QString Status;
};

// The columns of the draft grid.
enum TDraftColumn { cKonto, cDato, cForfald, cPBSOpkDato, cFakturaNr, cBelob, cTekst, cStatus };

// The sending pages in a small window of their own that does what the main
// window does on its page changes (status panel 2 emptied, the draft
// refreshed, the entry points called, the Danish formats on page 3) and for
// F2; the creditor of the collection (creditor 12345, CVR 87654321,
// registration and account 12340001234567, 3 advice days), the mailbox
// "https://mailbox.example/nets", and customers 1001 and 1002 active and
// 1003 passive.
class SendingPages : public mtest::NetsTest {
 public:
  enum { ProgramPage, CustomerPage, AgreementPage, DraftPage };

  void SetUp() override {
    NetsTest::SetUp();
    SetSystem(u"LevSeNummer", dataset::Variant(std::u16string(u"87654321")));
    SetSystem(u"PBSDage", dataset::Variant(3));
    SetSystem(u"MailboxPath", dataset::Variant(std::u16string(u"https://mailbox.example/nets")));
    UseDanishDates(DanishNumbers);
    SavedProgramFolder = ui::ProgramFolder();
    ui::SetProgramFolder(QStr(FolderWithDelimiter()));
    ui::SetExceptionDisplay([this](const QString& Message) { Errors.append(Message); });
    tolva::SetSkipEarlierCollectionCheck(false);
    AddCustomer(u"1001", u"AKTIV");
    AddCustomer(u"1002", u"AKTIV");
    AddCustomer(u"1003", u"PASSIV");
    DM->TStamOplLU->Refresh();

    Reports = std::make_unique<tolva::TReports>(*DM, FolderWithDelimiter());
    Advice = std::make_unique<tolva::TAdviceMail>(*DM, *Reports);
    Window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(Window.get());
    Tabs = new QTabWidget(Window.get());
    layout->addWidget(Tabs);
    Tabs->addTab(new QWidget(), QStringLiteral("Program"));
    Tabs->addTab(new QWidget(), QStringLiteral("Kunder"));
    auto* agreementHost = new QWidget();
    auto* draftHost = new QWidget();
    Tabs->addTab(agreementHost, QStringLiteral("Send aftaler"));
    Tabs->addTab(draftHost, QStringLiteral("Indtast og send opkrævninger"));
    Pages =
        std::make_unique<tolva::TSendingPages>(*DM, *Reports, *Advice, agreementHost, draftHost,
                                               [this](const QString& Text) { StatusText = Text; });
    ui::On(Tabs, &QTabWidget::currentChanged, [this](int Index) {
      StatusText.clear();
      DM->TAdvisKladde->Refresh();
      if (Index == AgreementPage) Pages->AgreementPageEntered();
      if (Index == DraftPage) {
        UseDanishDates(DanishNumbers);
        Pages->DraftPageEntered();
      }
    });
    ui::AddShortcut(Window.get(), QKeySequence(Qt::Key_F2), [this] { Pages->CopyDraftLine(); });
    Window->resize(1010, 700);
    Window->show();
    QApplication::setActiveWindow(Window.get());
    Tabs->setCurrentIndex(DraftPage);
  }

  void TearDown() override {
    Window.reset();
    Pages.reset();
    Advice.reset();
    Reports.reset();
    tolva::CloseNotice();
    tolva::SetSkipEarlierCollectionCheck(false);
    ui::SetExceptionDisplay(nullptr);
    ui::SetProgramFolder(SavedProgramFolder);
    NetsTest::TearDown();
  }

  // Numbers and amounts as a Danish desktop shows them.
  static void DanishNumbers(rtl::TFormatSettings& Settings) {
    Settings.DecimalSeparator = ',';
    Settings.ThousandSeparator = '.';
    Settings.CurrencyString = "kr.";
    Settings.CurrencyFormat = 2;
    Settings.NegCurrFormat = 12;
  }

  // ---- The user's hands

  void Key(int Key, Qt::KeyboardModifiers Modifiers = Qt::NoModifier) {
    // The popup of a command, closed, leaves no window active offscreen (a
    // desktop gives the window its activation back).
    if (QApplication::activeWindow() != Window.get()) QApplication::setActiveWindow(Window.get());
    QWidget* target = QApplication::focusWidget();
    if (target == nullptr || !target->isVisible()) target = Window.get();
    QTest::keyClick(target, static_cast<Qt::Key>(Key), Modifiers);
  }
  // Types Text over the cell of the column (the first key opens its
  // editor, which then holds the text typed and nothing else).
  void TypeCell(int Column, const QString& Text) {
    Pages->DraftGrid()->setFocus();
    Pages->DraftGrid()->SetCurrentColumn(Column);
    QTest::keyClicks(Pages->DraftGrid()->View(), Text.left(1));
    auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(edit, nullptr) << "no editor in column " << Column;
    edit->setText(Text.left(1));
    QTest::keyClicks(edit, Text.mid(1));
  }
  // The customer typed and chosen from the list that opens.
  void ChooseCustomer(const QString& Typed) {
    TypeCell(cKonto, Typed);
    auto* lookup = qobject_cast<ui::TLookupEdit*>(QApplication::focusWidget());
    ASSERT_NE(lookup, nullptr);
    ASSERT_TRUE(lookup->DroppedDown());
    Key(Qt::Key_Return);
  }
  // A new line typed into the grid and left (which posts it). Due: the due
  // date as typed, or none.
  void TypeLine(const QString& Konto, const QString& Due, const QString& FakturaNr,
                const QString& Amount) {
    Pages->DraftGrid()->setFocus();
    Key(Qt::Key_Insert);
    ChooseCustomer(Konto);
    Key(Qt::Key_Tab);
    TypeCell(cDato, QStringLiteral("01.03.2025"));
    Key(Qt::Key_Tab);
    if (!Due.isEmpty()) {
      TypeCell(cForfald, Due);
      Key(Qt::Key_Tab);
    }
    TypeCell(cFakturaNr, FakturaNr);
    Key(Qt::Key_Tab);
    TypeCell(cBelob, Amount);
    Key(Qt::Key_Tab);
    TypeCell(cTekst, QStringLiteral("Faktura ") + FakturaNr);
    Key(Qt::Key_Up);
  }

  void Click(const QString& Caption, bool Agreement = false) {
    QPushButton* button = Pages->Button(Caption, Agreement);
    ASSERT_NE(button, nullptr) << Caption.toStdString();
    ASSERT_TRUE(button->isEnabled()) << Caption.toStdString();
    button->click();
  }
  void ShowSubPage(int Index) { Pages->SubPages()->setCurrentIndex(Index); }

  // ---- What the pages show

  std::string CollectionButtons() {
    std::string shown;
    const std::pair<const char*, char> buttons[] = {
        {"Beregn data", 'B'},      {"Udskriv", 'U'},           {"Send e-mail", 'E'},
        {"Dan fil til Nets", 'D'}, {"Send fil til Nets", 'S'}, {"Opdater kladde", 'O'}};
    for (const auto& [caption, letter] : buttons) {
      if (!shown.empty()) shown += ' ';
      shown += Pages->Button(QString::fromUtf8(caption))->isEnabled() ? letter : '-';
    }
    return shown;
  }
  std::string AgreementButtons() {
    std::string shown;
    const std::pair<const char*, char> buttons[] = {{"Dan aftaler", 'A'},
                                                    {"Udskriv aftaler", 'U'},
                                                    {"Dan fil til Nets", 'D'},
                                                    {"Send fil til Nets", 'S'}};
    for (const auto& [caption, letter] : buttons) {
      if (!shown.empty()) shown += ' ';
      shown += Pages->Button(QString::fromUtf8(caption), true)->isEnabled() ? letter : '-';
    }
    return shown;
  }
  void ExpectStates(const TCollectionStates& Expected) {
    EXPECT_EQ(CollectionButtons(), Expected.Buttons);
    EXPECT_EQ(StatusText, Expected.Status);
  }

  // The draft's lines as "Konto FakturaNr Status", in the grid's order.
  std::vector<std::string> DraftLines() {
    std::vector<std::string> lines;
    TMORVATTable& draft = *DM->TAdvisKladde2;
    draft.Refresh();
    for (draft.First(); !draft.Eof(); draft.Next())
      lines.push_back(rtl::WideToAnsi(draft.FieldByName(u"Konto")->AsString() + u" " +
                                      draft.FieldByName(u"FakturaNr")->AsString() + u" " +
                                      draft.FieldByName(u"Status")->AsString()));
    return lines;
  }
  std::vector<std::u16string> FileLogTypes() {
    std::vector<std::u16string> types;
    TMORVATTable& log = *DM->TFilLog2;
    log.Refresh();
    for (log.First(); !log.Eof(); log.Next())
      types.push_back(log.FieldByName(u"FilType")->AsString());
    return types;
  }
  // A draft line posted as is (no page involved).
  void PostLine(const std::u16string& Konto, const std::u16string& FakturaNr,
                const std::u16string& Status, double Amount = 10,
                rtl::TDateTime Date = rtl::EncodeDate(2025, 3, 14)) {
    TMORVATTable& t = *DM->TAdvisKladde2;
    t.Insert();
    t.FieldByName(u"Konto")->SetAsString(Konto);
    t.FieldByName(u"FakturaNr")->SetAsString(FakturaNr);
    t.FieldByName(u"Status")->SetAsString(Status);
    t.FieldByName(u"UnikID")->SetAsString(u"U" + FakturaNr);
    t.FieldByName(u"Belob")->SetAsFloat(Amount);
    t.FieldByName(u"Forfald")->SetAsDateTime(Date);
    t.FieldByName(u"PBSOpkDato")->SetAsDateTime(Date);
    t.Post();
    DM->TAdvisKladde->Refresh();
  }
  void PostSentLine(const std::u16string& Konto, const std::u16string& FakturaNr) {
    TMORVATTable& t = *DM->TAdvisLog2;
    t.Insert();
    t.FieldByName(u"Konto")->SetAsString(Konto);
    t.FieldByName(u"FakturaNr")->SetAsString(FakturaNr);
    t.Post();
  }
  // Deletes every draft line (no page involved).
  void DeleteDraft() {
    TMORVATTable& t = *DM->TAdvisKladde2;
    t.Refresh();
    t.First();
    while (!t.IsEmpty())
      t.Delete();
    DM->TAdvisKladde->Refresh();
  }
  // "Beregn data" as the user presses it (both checks off: no dialog).
  void Compute() {
    ShowSubPage(1);
    Click(QStringLiteral("Beregn data"));
  }

  QString SavedProgramFolder;
  QStringList Errors;
  QString StatusText;
  std::unique_ptr<tolva::TReports> Reports;
  std::unique_ptr<tolva::TAdviceMail> Advice;
  std::unique_ptr<QWidget> Window;
  QTabWidget* Tabs = nullptr;
  std::unique_ptr<tolva::TSendingPages> Pages;
};

// The grids' columns as headed, the navigators' buttons and the draft's
// stored layout.
TEST_F(SendingPages, ColumnsAndNavigators) {
  PostLine(u"1001", u"F1", u"OK");
  Compute();
  Click(QStringLiteral("Dan aftaler"), true);
  struct TCase {
    ui::TDataGrid* Grid;
    QStringList Titles;
  };
  const std::vector<TCase> cases = {
      {Pages->DraftGrid(),
       {"Konto", "Bilagsdato", "Forfaldsdato", "Nets trækdato", "FakturaNr", "Beløb", "Tekst",
        "Status"}},
      {Pages->CollectionGrid(), {"PBS dato", "Konto", "Navn", "Beløb", "Antal"}},
      {Pages->AgreementGrid(),
       // (the query's own name of the CVR column)
       {"Konto", "Nyt nummer", "Navn", "PostNr", "ByNavn", "CVRNummer", "BankRegNr", "BankKonto",
        "Nets Status"}}};
  for (const TCase& c : cases) {
    QStringList titles;
    for (int i = 0; i < c.Grid->ColumnCount(); ++i)
      titles << c.Grid->Model()->headerData(i, Qt::Horizontal).toString();
    EXPECT_EQ(titles, c.Titles);
  }
  const ui::TDataSetModel& draft = *Pages->DraftGrid()->Model();
  for (int column = 0; column < draft.ColumnCount(); ++column)
    EXPECT_EQ(draft.CellEditable(column), column != cPBSOpkDato) << column;
  EXPECT_FALSE(Pages->CollectionGrid()->Model()->CellEditable(1));
  EXPECT_EQ(Pages->DraftGrid()->LayoutSection, QStringLiteral("OpkKladde"));
  EXPECT_EQ(Pages->CollectionGrid()->Model()->GroupFieldName(), u"PbsOpkDato");
  const auto shown = [](ui::TDBNavigator* Navigator) {
    QStringList hints;
    for (int b = 0; b < ui::NavigateButtonCount; ++b) {
      const auto which = static_cast<ui::TNavigateBtn>(b);
      if (!Navigator->Button(which)->isHidden()) hints << ui::TDBNavigator::Hint(which);
    }
    return hints;
  };
  EXPECT_EQ(shown(Pages->DraftNavigator()), (QStringList{"Første", "Forrige", "Næste", "Sidste",
                                                         "Opret", "Slet", "Godkende", "Genlæs"}));
  EXPECT_EQ(shown(Pages->CollectionNavigator()),
            (QStringList{"Første", "Forrige", "Næste", "Sidste"}));
  // The navigator deletes without a question; a line deleted leaves the
  // computation as stale as one changed.
  mtest::TDialogAnswerer answers;
  ShowSubPage(0);
  ASSERT_TRUE(DM->QueryOpk->Active());
  Pages->DraftNavigator()->BtnClick(ui::nbDelete);
  EXPECT_TRUE(answers.Seen().empty());
  EXPECT_TRUE(DraftLines().empty());
  EXPECT_FALSE(DM->QueryOpk->Active());
}

// The collection typed into the draft, computed, written, sent and
// booked, with the commands' states and status texts after every step.
TEST_F(SendingPages, CollectionEndToEnd) {
  ASSERT_EQ(Pages->SubPages()->tabText(0), QStringLiteral("Kladde"));
  ASSERT_EQ(Pages->SubPages()->tabText(1), QStringLiteral("Send til Nets"));
  TypeLine("100", "14.03.2025", "F1", "1234,50");
  TypeLine("1002", "14.03.2025", "K7", "-250,00");
  TypeLine("1003", "14.03.2025", "F9", "50,00");
  ASSERT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();
  // The first line copied with F2 and changed into the second invoice.
  Pages->DraftGrid()->setFocus();
  Key(Qt::Key_Home, Qt::ControlModifier);
  Key(Qt::Key_F2);
  Key(Qt::Key_End, Qt::ControlModifier);
  TypeCell(cForfald, QStringLiteral("21.03.2025"));
  Key(Qt::Key_Tab);
  TypeCell(cFakturaNr, QStringLiteral("F2"));
  Key(Qt::Key_Tab);
  TypeCell(cBelob, QStringLiteral("100"));
  Key(Qt::Key_Up);
  ASSERT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();

  // Leaving "Forfaldsdato" filled "Nets trækdato": a Friday 14 March due
  // date is collected then, as is 21 March.
  struct TLine {
    std::u16string Konto, FakturaNr;
    double Belob;
    rtl::TDateTime Dato, Forfald, PBSOpkDato;
  };
  std::vector<TLine> lines;
  TMORVATTable& draft = *DM->TAdvisKladde2;
  for (draft.First(); !draft.Eof(); draft.Next())
    lines.push_back(
        {draft.FieldByName(u"Konto")->AsString(), draft.FieldByName(u"FakturaNr")->AsString(),
         draft.FieldByName(u"Belob")->AsFloat(), draft.FieldByName(u"Dato")->AsDateTime(),
         draft.FieldByName(u"Forfald")->AsDateTime(),
         draft.FieldByName(u"PBSOpkDato")->AsDateTime()});
  const rtl::TDateTime march14 = rtl::EncodeDate(2025, 3, 14);
  const rtl::TDateTime march21 = rtl::EncodeDate(2025, 3, 21);
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::tuple<std::u16string, std::u16string, double, rtl::TDateTime>> expected = {
      {u"1001", u"F1", 1234.50, march14},
      {u"1002", u"K7", -250.00, march14},
      {u"1003", u"F9", 50.00, march14},
      {u"1001", u"F2", 100.00, march21}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].Konto, std::get<0>(expected[i]));
    EXPECT_EQ(lines[i].FakturaNr, std::get<1>(expected[i]));
    EXPECT_DOUBLE_EQ(lines[i].Belob, std::get<2>(expected[i]));
    EXPECT_EQ(lines[i].Dato, rtl::EncodeDate(2025, 3, 1));
    EXPECT_EQ(lines[i].Forfald, std::get<3>(expected[i]));
    EXPECT_EQ(lines[i].PBSOpkDato, std::get<3>(expected[i]));
  }
  // The footer is the draft's total.
  EXPECT_EQ(Pages->DraftGrid()->FooterText(cBelob), QStringLiteral("1.134,50"));

  mtest::TDialogAnswerer answers;
  mtest::TUrlRecorder urls({"https", "http", "file"});
  const std::int32_t batch = SystemNumber(u"BatchNr");
  struct TStep {
    const char* Name;
    std::function<void()> Act;
    TCollectionStates Expected;
  };
  const std::vector<TStep> steps = {
      {"entered", [&] { ShowSubPage(1); }, {"B - - - - -", ""}},
      {"Beregn data",
       [&] { Click(QStringLiteral("Beregn data")); },
       {"B U E D - -", "Data er klar til at blive sendt til Nets."}},
      {"Dan fil til Nets",
       [&] {
         answers.Press("Ja");
         answers.Press("OK");
         Click(QStringLiteral("Dan fil til Nets"));
       },
       {"B - - - S O", "Fil til Nets er dannet, send den via Nets postkasse.."}},
      {"Send fil til Nets",
       [&] {
         answers.Press("Ja");
         Click(QStringLiteral("Send fil til Nets"));
       },
       {"B - - - - O", "Data er klar til at blive opdateret, hvis kvittering fra Nets er ok."}},
      {"Opdater kladde",
       [&] {
         answers.Press("Ja");
         answers.Press("OK");
         Click(QStringLiteral("Opdater kladde"));
       },
       {"B - - - - -", "Data er opdateret."}},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    step.Act();
    ExpectStates(step.Expected);
    EXPECT_EQ(answers.Pending(), 0);
    if (std::string(step.Name) == "Dan fil til Nets") {
      // 8 records of 80 bytes and CR LF, written by hand from the record
      // layouts; the archive copy holds the same bytes.
      const std::string golden = mtest::Golden({
          "000|0×5|0×15|␣13|40|250305|␣6|DAN|␣9|87654321|X|␣9",
          "001|12345|0×15|250314|12340001234567|␣37",
          "580|12345|000000000001001|0×22|00000123450|␣24",
          "585|12345|000000000001002|0×22|00000025000|␣24",
          "999|12345|999999999999999|0000002|0000000123450|0000000025000|␣24",
          "001|12345|0×15|250321|12340001234567|␣37",
          "580|12345|000000000001001|0×22|00000010000|␣24",
          "999|12345|999999999999999|0000001|0000000010000|0×13|␣24",
      });
      ASSERT_EQ(golden.size(), 8u * 82u);
      EXPECT_EQ(mtest::FileText(DeliveryPath()), golden);
      std::vector<std::filesystem::path> archived;
      for (const auto& entry : std::filesystem::directory_iterator(ArchiveFolder()))
        archived.push_back(entry.path());
      ASSERT_EQ(archived.size(), 1u);
      EXPECT_EQ(mtest::FileText(archived[0]), golden);
      EXPECT_EQ(FileLogTypes(), (std::vector<std::u16string>{u"Opkrævninger dannet"}));
      EXPECT_TRUE(SystemFlag(u"FakOpdat"));
    }
    if (std::string(step.Name) == "Send fil til Nets") {
      EXPECT_EQ(urls.Opened, QStringList{QStringLiteral("https://mailbox.example/nets")});
      EXPECT_EQ(FileLogTypes(),
                (std::vector<std::u16string>{u"Opkrævninger dannet", u"Opkrævninger sendt"}));
    }
  }
  EXPECT_EQ(answers.Unexpected(), 0);
  ASSERT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();

  // Booked: the passive customer's line stays in the draft, the others are
  // sent lines of the batch with a journal row per customer and date.
  EXPECT_EQ(DraftLines(), (std::vector<std::string>{"1003 F9 "}));
  EXPECT_EQ(RowCount(*DM->TAdvisKladde), 1);
  EXPECT_FALSE(DM->QueryOpk->Active());
  std::vector<std::string> sent;
  TMORVATTable& log = *DM->TAdvisLog2;
  log.SetIndexName(u"");
  log.Refresh();
  for (log.First(); !log.Eof(); log.Next()) {
    EXPECT_EQ(log.FieldByName(u"BatchNr")->AsInteger(), batch);
    sent.push_back(rtl::WideToAnsi(log.FieldByName(u"FakturaNr")->AsString()));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"F1", "K7", "F2"}));
  std::vector<std::tuple<std::u16string, double, rtl::TDateTime, std::u16string>> journal;
  TMORVATTable& rows = *DM->TDebJour2;
  rows.SetIndexName(u"");
  rows.Refresh();
  for (rows.First(); !rows.Eof(); rows.Next())
    journal.emplace_back(
        rows.FieldByName(u"Konto")->AsString(), rows.FieldByName(u"Belob")->AsFloat(),
        rows.FieldByName(u"Forfald")->AsDateTime(), rows.FieldByName(u"Tekst")->AsString());
  EXPECT_EQ(journal,
            (std::vector<std::tuple<std::u16string, double, rtl::TDateTime, std::u16string>>{
                {u"1001", 1234.50, march14, u"Nets opkrævning."},
                {u"1002", -250.00, march14, u"Nets opkrævning."},
                {u"1001", 100.00, march21, u"Nets opkrævning."}}));
  EXPECT_EQ(SystemNumber(u"BatchNr"), batch + 1);
  EXPECT_FALSE(SystemFlag(u"FakOpdat"));
  EXPECT_EQ(FileLogTypes(),
            (std::vector<std::u16string>{u"Opkrævninger dannet", u"Opkrævninger sendt",
                                         u"Opkrævninger opdateret"}));
}

// When the states of "Send til Nets" are kept and when they start over;
// a command that needs the computation refuses once it is closed.
TEST_F(SendingPages, CollectionStatesKeptOrStartedOver) {
  PostLine(u"1001", u"F1", u"");
  // Status panel 2: emptied by the window's page change, left by a change
  // of sub-page.
  const QString computed = QStringLiteral("Data er klar til at blive sendt til Nets.");
  struct TCase {
    const char* Name;
    std::function<void()> Between;
    const char* Buttons;
    QString Status;
  };
  const std::vector<TCase> cases = {
      {"page 3 entered again", [&] { Tabs->setCurrentIndex(CustomerPage); }, "B U E D - -", ""},
      {"sub-page changed",
       [&] {
         ShowSubPage(0);
         ShowSubPage(1);
       },
       "B - - - - -", computed},
      {"draft changed while away",
       [&] {
         Tabs->setCurrentIndex(CustomerPage);
         DM->TAdvisKladde->First();
         DM->TAdvisKladde->Edit();
         DM->TAdvisKladde->FieldByName(u"Tekst")->SetAsString(u"ændret");
         DM->TAdvisKladde->Post();
       },
       "B - - - - -", ""},
      {"line copied with F2 on another page",
       [&] {
         Tabs->setCurrentIndex(CustomerPage);
         Key(Qt::Key_F2);
       },
       "B - - - - -", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Tabs->setCurrentIndex(DraftPage);
    Compute();
    ASSERT_EQ(CollectionButtons(), "B U E D - -");
    c.Between();
    Tabs->setCurrentIndex(DraftPage);
    EXPECT_EQ(CollectionButtons(), c.Buttons);
    EXPECT_EQ(StatusText, c.Status);
  }
  EXPECT_EQ(DraftLines().size(), 2u);

  // The draft changes while "Send til Nets" shows (F2 works on every page):
  // each command that needs the computation refuses, asks nothing, and the
  // sub-page starts over.
  for (const char* command : {"Udskriv", "Send e-mail", "Dan fil til Nets"}) {
    SCOPED_TRACE(command);
    Compute();
    Key(Qt::Key_F2);
    mtest::TDialogAnswerer answers;
    answers.Press("OK");
    Click(QString::fromUtf8(command));
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Text,
              QStringLiteral("Kladden er ændret efter beregningen. Tryk på Beregn data igen."));
    EXPECT_EQ(CollectionButtons(), "B - - - - -");
    EXPECT_FALSE(std::filesystem::exists(DeliveryPath()));
  }
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();
}

// Duplicates stop "Beregn data" on the draft; returning starts over. The
// skip flag's warning comes with every change of sub-page.
TEST_F(SendingPages, DuplicatesAndTheSkipWarning) {
  SetSystem(u"KladdeChkKtoFakt", dataset::Variant(true));
  PostSentLine(u"1001", u"F1");
  PostLine(u"1001", u"F1", u"");
  {
    mtest::TDialogAnswerer answers;
    answers.Press("OK");
    Compute();
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Text,
              QStringLiteral("Der er fundet DUBLET status på en eller flere posteringer. "
                             "Kontroller kladden og prøv igen."));
    EXPECT_EQ(Pages->SubPages()->currentIndex(), 0);
    EXPECT_EQ(DraftLines(), (std::vector<std::string>{"1001 F1 FEJL_KF"}));
    ShowSubPage(1);
    EXPECT_EQ(CollectionButtons(), "B - - - - -");
  }
  const QString warning = QStringLiteral(
      "BEMÆRK! Kontroller Nets dato er ikke sat til, så der kan foretages overskrivning af data.");
  ShowSubPage(0);
  Pages->SkipCheck()->click();
  EXPECT_TRUE(tolva::SkipEarlierCollectionCheck());
  mtest::TDialogAnswerer answers;
  for (int i = 0; i < 4; ++i)
    answers.Press("OK");
  ShowSubPage(1);
  ShowSubPage(0);
  ShowSubPage(1);
  ShowSubPage(0);
  EXPECT_EQ(answers.Pending(), 0);
  ASSERT_EQ(answers.Seen().size(), 4u);
  for (const mtest::TDialogSeen& seen : answers.Seen())
    EXPECT_EQ(seen.Text, warning);
  Pages->SkipCheck()->click();
  EXPECT_FALSE(tolva::SkipEarlierCollectionCheck());
  const int seen = static_cast<int>(answers.Seen().size());
  ShowSubPage(1);
  EXPECT_EQ(static_cast<int>(answers.Seen().size()), seen);
}

// "Udskriv" prints the whole detailed collection; "Send e-mail" asks, runs
// the advice with its summary and gives "Dan fil til Nets" back; neither
// changes the other commands.
TEST_F(SendingPages, PrintAndAdviceKeepTheCommands) {
  PostLine(u"1001", u"F1", u"");
  Compute();
  DM->QueryOpk3->SetFilter(u"Konto='1001'");
  DM->QueryOpk3->SetFiltered(true);
  Click(QStringLiteral("Udskriv"));
  EXPECT_FALSE(DM->QueryOpk3->Filtered());
  EXPECT_EQ(StatusText, QStringLiteral("Data er udskrevet"));
  EXPECT_EQ(CollectionButtons(), "B U E D - -");

  mtest::TDialogAnswerer answers;
  answers.Press("Nej");
  Click(QStringLiteral("Send e-mail"));
  EXPECT_EQ(StatusText, QStringLiteral("Data er udskrevet"));
  answers.Press("Ja");
  answers.Press("OK");
  Click(QStringLiteral("Send e-mail"));
  ASSERT_EQ(answers.Seen().size(), 3u);
  EXPECT_EQ(answers.Seen()[0].Text,
            QStringLiteral("Send e-mail med advisering til kunder. Vent til der vises status for "
                           "forsendelsen."));
  // The customer has no address: no mail went, and neither the summary nor
  // the status says that one did.
  EXPECT_TRUE(answers.Seen()[2].Text.startsWith(
      QStringLiteral("Der er ikke sendt nogen e-mail: ingen kunde")))
      << answers.Seen()[2].Text.toStdString();
  EXPECT_EQ(StatusText, QStringLiteral("Ingen adviseringer er sendt."));
  EXPECT_EQ(CollectionButtons(), "B U E D - -");
  EXPECT_TRUE(Pages->CollectionGrid()->isEnabled());
  EXPECT_EQ(answers.Unexpected(), 0);
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();
}

TEST_F(SendingPages, AgreementPageStatesAndMailbox) {
  AddCustomer(u"2001", u"OPRET");
  DM->TStamOpl2->Edit();
  DM->TStamOpl2->FieldByName(u"CvrNummer")->SetAsString(u"11223344");
  DM->TStamOpl2->FieldByName(u"BankRegNr")->SetAsString(u"1234");
  DM->TStamOpl2->FieldByName(u"BankKonto")->SetAsString(u"0001234567");
  DM->TStamOpl2->Post();
  Tabs->setCurrentIndex(AgreementPage);
  mtest::TDialogAnswerer answers;
  mtest::TUrlRecorder urls({"https"});
  struct TStep {
    const char* Name;
    std::function<void()> Act;
    const char* Buttons;
  };
  // A command of the page with the answers to its dialogs.
  const auto answered = [&](QStringList Answers, const char* Caption) {
    return [&answers, Answers, Caption, this] {
      for (const QString& answer : Answers)
        answers.Press(answer);
      Click(QString::fromUtf8(Caption), true);
    };
  };
  const std::vector<TStep> steps = {
      {"entered", [] {}, "A - - -"},
      {"Dan aftaler", [&] { Click(QStringLiteral("Dan aftaler"), true); }, "- U D -"},
      {"Dan fil til Nets", answered({"Ja", "OK"}, "Dan fil til Nets"), "- - - S"},
      {"Send fil til Nets", answered({"Ja"}, "Send fil til Nets"), "- - - S"},
      {"Send fil til Nets again", answered({"Ja"}, "Send fil til Nets"), "- - - S"},
      {"answered No", answered({"Nej"}, "Send fil til Nets"), "- - - S"},
      {"page 2 entered again",
       [&] {
         Tabs->setCurrentIndex(DraftPage);
         Tabs->setCurrentIndex(AgreementPage);
       },
       "A - - -"},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    step.Act();
    EXPECT_EQ(AgreementButtons(), step.Buttons);
    EXPECT_EQ(answers.Pending(), 0);
  }
  EXPECT_EQ(Pages->AgreementGrid()->Model()->CellText(0, 0), QStringLiteral("2001"));
  EXPECT_EQ(Pages->AgreementGrid()->Model()->headerData(1, Qt::Horizontal).toString(),
            QStringLiteral("Nyt nummer"));
  EXPECT_EQ(urls.Opened.size(), 2);
  EXPECT_EQ(FileLogTypes(),
            (std::vector<std::u16string>{u"Aftaler dannet", u"Aftaler sendt", u"Aftaler sendt"}));
  EXPECT_EQ(answers.Unexpected(), 0);
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();
}

// The agreement file and the collection file share the configured name: a
// file of the other kind that waits to be sent is not replaced (the user is
// told why), one already sent is, and so is a waiting file of the same
// kind (a corrected collection file).
TEST_F(SendingPages, WaitingDeliveryFilesAreNotReplaced) {
  AddCustomer(u"2001", u"SLET");
  PostLine(u"1001", u"F1", u"");
  const std::u16string path = DeliveryPathText();
  const QString collectionWaits = mtest::Shown(
      u"Filen " + path +
      u" er en opkrævningsfil, som endnu ikke er sendt til Nets, og den overskrives ikke. Send den "
      u"først med Send fil til Nets under Send til Nets.");
  const QString agreementsWait = mtest::Shown(
      u"Filen " + path +
      u" er en aftalefil, som endnu ikke er sendt til Nets, og den overskrives ikke. Send den "
      u"først med Send fil til Nets under Send aftaler.");
  // The mailbox opens in a browser, so that a file is sent.
  mtest::TUrlRecorder urls({"https"});
  mtest::TDialogAnswerer answers;
  const auto makeCollection = [&] {
    Tabs->setCurrentIndex(DraftPage);
    Compute();
    answers.Press("Ja");
    answers.Press("OK");
    Click(QStringLiteral("Dan fil til Nets"));
  };
  const auto makeAgreements = [&] {
    Tabs->setCurrentIndex(AgreementPage);
    Click(QStringLiteral("Dan aftaler"), true);
    answers.Press("Ja");
    answers.Press("OK");
    Click(QStringLiteral("Dan fil til Nets"), true);
  };
  const auto lastText = [&] { return answers.Seen().back().Text; };

  makeCollection();
  const std::string collection = mtest::FileText(DeliveryPath());
  ASSERT_TRUE(collection.starts_with("000")) << collection;
  // A corrected collection file replaces the waiting one.
  makeCollection();
  EXPECT_EQ(mtest::FileText(DeliveryPath()), collection);
  EXPECT_EQ(lastText(), mtest::Shown(u"Udlæsning af fakturaer er færdig. \r\rSend/overfør filen: " +
                                     path + u" til Nets via Internettet."));
  // The agreement file is refused while the collection file waits.
  makeAgreements();
  EXPECT_EQ(lastText(), collectionWaits);
  EXPECT_EQ(mtest::FileText(DeliveryPath()), collection);
  EXPECT_EQ(AgreementButtons(), "- U D -");
  DM->TStamOpl2->SetIndexName(u"KontoIdx");
  ASSERT_TRUE(DM->TStamOpl2->FindKey({dataset::Variant(u"2001")}));
  EXPECT_EQ(DM->TStamOpl2->FieldByName(u"PBSStatus")->AsString(), u"SLET");

  // Sent: the agreement file may take its place; then the collection file
  // waits behind it until the agreement file is sent.
  Tabs->setCurrentIndex(DraftPage);
  ShowSubPage(1);
  answers.Press("Ja");
  Click(QStringLiteral("Send fil til Nets"));
  makeAgreements();
  const std::string agreements = mtest::FileText(DeliveryPath());
  EXPECT_NE(agreements, collection);
  EXPECT_EQ(AgreementButtons(), "- - - S");
  makeCollection();
  EXPECT_EQ(lastText(), agreementsWait);
  EXPECT_EQ(mtest::FileText(DeliveryPath()), agreements);
  EXPECT_EQ(answers.Unexpected(), 0);
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();
}

// "Send fil til Nets" logs the file as sent only once the mailbox opened in
// a browser: an empty address and a system without a browser are told to
// the user (never a shell), log nothing and leave the command on for the
// next try.
TEST_F(SendingPages, TheFileIsSentOnlyWhenTheMailboxOpens) {
  SetSystem(u"MailboxPath", dataset::Variant(std::u16string()));
  PostLine(u"1001", u"F1", u"");
  mtest::TDialogAnswerer answers;
  Compute();
  answers.Press("Ja");
  answers.Press("OK");
  Click(QStringLiteral("Dan fil til Nets"));
  {
    // No handler for web addresses: the offscreen system starts no browser.
    mtest::TUrlRecorder files({"file", "mailto"});
    struct TCase {
      const char16_t* Address;
      QString Told;
    } cases[] = {
        {u"", QStringLiteral("Der er ikke angivet en adresse i \"www - Nets postkasse\"")},
        {u"https://mailbox.example/nets",
         QString::fromUtf8("Nets postkasse https://mailbox.example/nets kunne ikke åbnes: der kan "
                           "ikke startes en browser")},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(ui::QStr(c.Address).toStdString());
      SetSystem(u"MailboxPath", dataset::Variant(std::u16string(c.Address)));
      answers.Press("Ja");
      answers.Press("OK");
      Click(QStringLiteral("Send fil til Nets"));
      EXPECT_TRUE(files.Opened.isEmpty());
      EXPECT_TRUE(answers.Seen().back().Text.startsWith(c.Told))
          << answers.Seen().back().Text.toStdString();
      EXPECT_EQ(FileLogTypes(), (std::vector<std::u16string>{u"Opkrævninger dannet"}));
      EXPECT_EQ(CollectionButtons(), "B - - - S O");
    }
  }
  // With a browser the same command opens the mailbox and logs the file.
  mtest::TUrlRecorder urls({"https"});
  answers.Press("Ja");
  Click(QStringLiteral("Send fil til Nets"));
  EXPECT_EQ(urls.Opened, QStringList{QStringLiteral("https://mailbox.example/nets")});
  EXPECT_EQ(FileLogTypes(),
            (std::vector<std::u16string>{u"Opkrævninger dannet", u"Opkrævninger sendt"}));
  EXPECT_EQ(CollectionButtons(), "B - - - - O");
  EXPECT_EQ(answers.Unexpected(), 0);
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();
}

// Every cell of a line in its status's colour.
TEST_F(SendingPages, DraftRowColoursByStatus) {
  struct TCase {
    std::u16string Status;
    QColor Color;  // invalid: the grid's own black
    bool Bold;
  };
  const std::vector<TCase> cases = {{u"OK", {}, false},
                                    {u"", {}, false},
                                    {u"FEJL", {0x00, 0x00, 0xFF}, true},
                                    {u"OPRET", {0x00, 0x00, 0xFF}, true},
                                    {u"PASSIV", {0x00, 0x00, 0xFF}, true},
                                    {u"FEJL_KF", {0xFF, 0x00, 0x00}, true},
                                    {u"FEJL_ID", {0x80, 0x00, 0x80}, true}};
  for (const TCase& c : cases)
    PostLine(u"1001", u"F" + c.Status, c.Status);
  DM->TAdvisKladde->First();
  const ui::TDataSetModel& model = *Pages->DraftGrid()->Model();
  for (std::size_t row = 0; row < cases.size(); ++row) {
    SCOPED_TRACE(rtl::WideToAnsi(cases[row].Status));
    for (int column = 0; column < model.ColumnCount(); ++column) {
      const QModelIndex index = model.index(static_cast<int>(row), column);
      const QVariant color = model.data(index, Qt::ForegroundRole);
      if (cases[row].Color.isValid())
        EXPECT_EQ(color.value<QColor>(), cases[row].Color);
      else
        EXPECT_TRUE(!color.isValid() || color.value<QColor>() == QColor(Qt::black));
      EXPECT_EQ(model.data(index, Qt::FontRole).value<QFont>().bold(), cases[row].Bold);
    }
  }
}

// The rules of leaving a column: only a line being typed changes, and the
// invoice check only with KladdeChkKtoFakt.
TEST_F(SendingPages, ColumnRulesOnLeavingACell) {
  PostSentLine(u"1001", u"F5");
  const rtl::TDateTime stale = rtl::EncodeDate(2025, 1, 1);
  struct TCase {
    const char* Name;
    bool Check;
    int Column;
    QString Typed;  // empty: the cell is only passed through
    std::u16string Status;
    rtl::TDateTime PBSOpkDato;
  };
  const std::vector<TCase> cases = {
      {"sent invoice, check on", true, cFakturaNr, "F5", u"FEJL_KF", stale},
      {"new invoice, check on", true, cFakturaNr, "F6", u"", stale},
      {"sent invoice, check off", false, cFakturaNr, "F5", u"OK", stale},
      {"invoice only viewed, check on", true, cFakturaNr, "", u"OK", stale},
      {"due date typed", false, cForfald, "04.03.2025", u"OK", rtl::EncodeDate(2025, 3, 10)},
      {"due date only viewed", false, cForfald, "", u"OK", stale},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SetSystem(u"KladdeChkKtoFakt", dataset::Variant(c.Check));
    DeleteDraft();
    PostLine(u"1001", u"F1", u"OK");
    TMORVATTable& draft = *DM->TAdvisKladde;
    draft.First();
    draft.Edit();
    draft.FieldByName(u"PBSOpkDato")->SetAsDateTime(stale);
    draft.Post();
    Pages->DraftGrid()->setFocus();
    if (c.Typed.isEmpty())
      Pages->DraftGrid()->SetCurrentColumn(c.Column);
    else
      TypeCell(c.Column, c.Typed);
    Key(Qt::Key_Tab);
    EXPECT_EQ(draft.State(), c.Typed.isEmpty() ? dataset::dsBrowse : dataset::dsEdit);
    if (draft.State() == dataset::dsEdit) draft.Post();
    EXPECT_EQ(draft.FieldByName(u"Status")->AsString(), c.Status);
    EXPECT_EQ(draft.FieldByName(u"PBSOpkDato")->AsDateTime(), c.PBSOpkDato);
  }
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();
}

// A date that is no date, or letters in an amount: the field's error, and
// the line stays in edit with the text in its cell.
TEST_F(SendingPages, BadInputKeepsTheLineInEdit) {
  PostLine(u"1001", u"F1", u"OK");
  struct TCase {
    int Column;
    QString Typed;
  };
  for (const TCase& c : {TCase{cForfald, "32.13.2025"}, TCase{cDato, "igår"}, TCase{cBelob, "12x"},
                         TCase{cBelob, "tolv"}}) {
    SCOPED_TRACE(c.Typed.toStdString());
    Errors.clear();
    TypeCell(c.Column, c.Typed);
    Key(Qt::Key_Tab);
    EXPECT_EQ(Errors.size(), 1);
    EXPECT_TRUE(Pages->DraftGrid()->EditorOpen());
    EXPECT_EQ(Pages->DraftGrid()->EditorText(), c.Typed);
    EXPECT_EQ(DM->TAdvisKladde->State(), dataset::dsEdit);
    // Esc closes the cell, a second one cancels the line.
    Key(Qt::Key_Escape);
    Key(Qt::Key_Escape);
    EXPECT_EQ(DM->TAdvisKladde->State(), dataset::dsBrowse);
  }
  EXPECT_DOUBLE_EQ(DM->TAdvisKladde->FieldByName(u"Belob")->AsFloat(), 10);
}

// Tab from the last column goes on to the next line's first column, the
// line typed posted on the way, and from the last line to a new one whose
// customer cell takes the typing at once: never a cell open on a line out of
// edit, never an error. BackSpace empties the cell it opens.
TEST_F(SendingPages, TabFromTheLastColumnGoesOnToTheNextLine) {
  PostLine(u"1001", u"F1", u"FEJL_KF");
  PostLine(u"1002", u"F2", u"FEJL_KF");
  TMORVATTable& draft = *DM->TAdvisKladde;
  ui::TDataGrid& grid = *Pages->DraftGrid();
  draft.First();
  grid.setFocus();
  grid.SetCurrentColumn(cStatus);
  Key(Qt::Key_Backspace);
  ASSERT_TRUE(grid.EditorOpen());
  EXPECT_EQ(grid.EditorText(), QString());
  Key(Qt::Key_Tab);
  EXPECT_EQ(draft.State(), dataset::dsBrowse);
  EXPECT_EQ(draft.FieldByName(u"FakturaNr")->AsString(), u"F2");
  EXPECT_EQ(grid.CurrentColumn(), cKonto);
  EXPECT_FALSE(grid.EditorOpen());
  Key(Qt::Key_Tab);
  Key(Qt::Key_Tab);
  EXPECT_EQ(grid.CurrentColumn(), cForfald);
  EXPECT_EQ(draft.State(), dataset::dsBrowse);

  grid.SetCurrentColumn(cStatus);
  Key(Qt::Key_Backspace);
  Key(Qt::Key_Tab);
  EXPECT_EQ(draft.State(), dataset::dsInsert);
  EXPECT_EQ(grid.CurrentColumn(), cKonto);
  EXPECT_NE(qobject_cast<ui::TLookupEdit*>(QApplication::focusWidget()), nullptr);
  ChooseCustomer(QStringLiteral("1001"));
  Key(Qt::Key_Tab);
  EXPECT_EQ(grid.CurrentColumn(), cDato);
  EXPECT_EQ(draft.FieldByName(u"Konto")->AsString(), u"1001");
  Key(Qt::Key_Escape);
  Key(Qt::Key_Escape);
  EXPECT_EQ(draft.State(), dataset::dsBrowse);
  EXPECT_EQ(DraftLines(), (std::vector<std::string>{"1001 F1 ", "1002 F2 "}));
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();
}

// The navigator's + gives a new line whose customer cell takes the typing.
TEST_F(SendingPages, TheNavigatorsPlusOpensANewLineForTyping) {
  PostLine(u"1001", u"F1", u"OK");
  Pages->DraftNavigator()->BtnClick(ui::nbInsert);
  EXPECT_EQ(DM->TAdvisKladde->State(), dataset::dsInsert);
  EXPECT_EQ(Pages->DraftGrid()->CurrentColumn(), cKonto);
  auto* lookup = qobject_cast<ui::TLookupEdit*>(QApplication::focusWidget());
  ASSERT_NE(lookup, nullptr);
  QTest::keyClicks(lookup, QStringLiteral("1002"));
  Key(Qt::Key_Return);
  Pages->DraftNavigator()->BtnClick(ui::nbPost);
  EXPECT_EQ(DraftLines(), (std::vector<std::string>{"1001 F1 OK", "1002  "}));
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();
}

// F2 copies the current line through the second draft view, without its
// status and identifier, from any page; the footer follows.
TEST_F(SendingPages, CopyingADraftLine) {
  PostLine(u"1001", u"F1", u"FEJL_ID", 1234.5);
  PostLine(u"1002", u"K7", u"OK", -250);
  DM->TAdvisKladde->First();
  EXPECT_EQ(Pages->DraftGrid()->FooterText(cBelob), QStringLiteral("984,50"));
  Pages->DraftGrid()->setFocus();
  Key(Qt::Key_F2);
  Tabs->setCurrentIndex(CustomerPage);
  Key(Qt::Key_F2);
  Tabs->setCurrentIndex(DraftPage);
  EXPECT_EQ(DraftLines(),
            (std::vector<std::string>{"1001 F1 FEJL_ID", "1002 K7 OK", "1001 F1 ", "1001 F1 "}));
  TMORVATTable& draft = *DM->TAdvisKladde2;
  draft.Last();
  EXPECT_EQ(draft.FieldByName(u"UnikID")->AsString(), u"");
  EXPECT_EQ(draft.FieldByName(u"PBSOpkDato")->AsDateTime(), rtl::EncodeDate(2025, 3, 14));
  EXPECT_DOUBLE_EQ(draft.FieldByName(u"Belob")->AsFloat(), 1234.5);
  EXPECT_EQ(Pages->DraftGrid()->FooterText(cBelob), QStringLiteral("3.453,50"));
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();
}

// "Vis poster med fejl" shows the lines not "OK"; "Slet kladde" deletes
// the lines shown, after its question.
TEST_F(SendingPages, ErrorLinesAndDeletingTheDraft) {
  PostLine(u"1001", u"F1", u"OK");
  PostLine(u"1001", u"F2", u"FEJL_KF");
  PostLine(u"1002", u"F3", u"OK");
  PostLine(u"9999", u"F4", u"FEJL");
  Pages->ErrorsOnlyCheck()->click();
  EXPECT_EQ(RowCount(*DM->TAdvisKladde), 2);
  mtest::TDialogAnswerer answers;
  answers.Press("Nej");
  Click(QStringLiteral("Slet kladde"));
  EXPECT_EQ(DraftLines().size(), 4u);
  answers.Press("Ja");
  Click(QStringLiteral("Slet kladde"));
  ASSERT_EQ(answers.Seen().size(), 2u);
  EXPECT_EQ(answers.Seen()[1].Text,
            QStringLiteral("Slet alle poster i kladden. Kan ikke fortrydes."));
  EXPECT_EQ(DraftLines(), (std::vector<std::string>{"1001 F1 OK", "1002 F3 OK"}));
  EXPECT_EQ(RowCount(*DM->TAdvisKladde), 0);
  Pages->ErrorsOnlyCheck()->click();
  EXPECT_EQ(RowCount(*DM->TAdvisKladde), 2);
  EXPECT_EQ(Pages->DraftGrid()->FooterText(cBelob), QStringLiteral("20,00"));
  answers.Press("Ja");
  Click(QStringLiteral("Slet kladde"));
  EXPECT_TRUE(DraftLines().empty());
  EXPECT_EQ(Pages->DraftGrid()->FooterText(cBelob), QStringLiteral("0,00"));
  EXPECT_EQ(answers.Unexpected(), 0);
}

// "Vis forfald" shows the reasoning of the last collection date and reads
// "Fjern forfald" while it shows; the skip box hides it again.
TEST_F(SendingPages, CollectionDateList) {
  PostLine(u"1001", u"F1", u"OK");
  QPushButton* toggle = Pages->Button(QStringLiteral("Vis forfald"));
  EXPECT_TRUE(Pages->DateList()->isHidden());
  EXPECT_EQ(toggle->text(), QStringLiteral("Vis forfald"));
  TypeCell(cForfald, QStringLiteral("04.03.2025"));
  Key(Qt::Key_Tab);
  DM->TAdvisKladde->Post();
  // The grid scrolled to its last columns comes back to the customer's.
  QScrollBar* across = Pages->DraftGrid()->View()->horizontalScrollBar();
  across->setValue(across->maximum());
  toggle->click();
  EXPECT_FALSE(Pages->DateList()->isHidden());
  EXPECT_EQ(toggle->text(), QStringLiteral("Fjern forfald"));
  EXPECT_EQ(across->value(), 0);
  ASSERT_GE(Pages->DateList()->count(), 6);
  // Its lines show whole.
  EXPECT_GE(Pages->DateList()->viewport()->width(), Pages->DateList()->sizeHintForColumn(0));
  EXPECT_EQ(Pages->DateList()->item(1)->text(), QStringLiteral("Forfaldsdato  04.03.2025"));
  EXPECT_EQ(Pages->DateList()->item(Pages->DateList()->count() - 1)->text(),
            QStringLiteral("Forfaldsdato før check af tidligere opkrævninger  10.03.2025"));
  // Shown, it follows each new computation.
  TypeCell(cForfald, QStringLiteral("21.03.2025"));
  Key(Qt::Key_Tab);
  DM->TAdvisKladde->Post();
  EXPECT_EQ(Pages->DateList()->item(1)->text(), QStringLiteral("Forfaldsdato  21.03.2025"));
  toggle->click();
  EXPECT_TRUE(Pages->DateList()->isHidden());
  EXPECT_EQ(toggle->text(), QStringLiteral("Vis forfald"));
  toggle->click();
  Pages->SkipCheck()->click();
  EXPECT_TRUE(Pages->DateList()->isHidden());
  EXPECT_EQ(toggle->text(), QStringLiteral("Vis forfald"));
  EXPECT_TRUE(tolva::SkipEarlierCollectionCheck());
  // "Kontroller dato" hides it too, and leaves a popup.
  toggle->click();
  Click(QStringLiteral("Kontroller dato"));
  EXPECT_TRUE(Pages->DateList()->isHidden());
  EXPECT_EQ(DraftLines(), (std::vector<std::string>{"1001 F1 OK"}));
}

// "Import Faktura" with "*.*" in FakImport opens the file dialog in that
// folder; cancelling ends the command, a file chosen is imported, dated and
// validated.
TEST_F(SendingPages, ImportFakturaChoosesTheFileInTheSettingsFolder) {
  SetSystem(u"FilFeltDel", dataset::Variant(std::u16string(u";")));
  SetSystem(u"FilFeltCh", dataset::Variant(std::u16string(u"\"")));
  SetSystem(u"FilDatoSep", dataset::Variant(std::u16string(u".")));
  SetSystem(u"FilDatoFormat", dataset::Variant(std::u16string(u"dd.mm.yyyy")));
  SetSystem(u"FilDecSep", dataset::Variant(std::u16string(u",")));
  SetSystem(u"KladdeChkKtoFakt", dataset::Variant(true));
  const std::filesystem::path folder = std::filesystem::path(Dir()) / "Import";
  std::filesystem::create_directories(folder);
  const std::string bytes =
      "Konto;FakturaNr;Belob;Dato;Forfald\r\n1001;F1;1234,50;01.03.2025;04.03.2025\r\n"
      "4711;F2;10;01.03.2025;04.03.2025\r\n";
  mtest::WriteBytes((folder / "fakturaer.csv").string(), mtest::TBytes(bytes.begin(), bytes.end()));
  SetSystem(u"FakImport", dataset::Variant(rtl::WideOf(folder.string() + "/*.*")));
  QString opened;
  mtest::TDialogAnswerer answers;
  answers.Press("Nej");
  Click(QStringLiteral("Import Faktura"));
  ASSERT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(answers.Seen()[0].Text, QStringLiteral("Indlæs CSV/TXT fil med fakturaer.\n"
                                                   "Husk at kontrollere kladden efter import."));
  answers.Press("Ja");
  answers.Answer([&](QWidget* Dialog) {
    auto* dialog = qobject_cast<QFileDialog*>(Dialog);
    ASSERT_NE(dialog, nullptr);
    opened = dialog->directory().absolutePath();
    dialog->reject();
  });
  Click(QStringLiteral("Import Faktura"));
  EXPECT_EQ(opened, QString::fromStdString(folder.string()));
  EXPECT_TRUE(DraftLines().empty());
  answers.Press("Ja");
  answers.Answer([&](QWidget* Dialog) {
    auto* dialog = qobject_cast<QFileDialog*>(Dialog);
    ASSERT_NE(dialog, nullptr);
    dialog->selectFile(QString::fromStdString((folder / "fakturaer.csv").string()));
    static_cast<QDialog*>(dialog)->accept();
  });
  Click(QStringLiteral("Import Faktura"));
  EXPECT_EQ(answers.Pending(), 0);
  EXPECT_EQ(answers.Unexpected(), 0);
  EXPECT_EQ(DraftLines(), (std::vector<std::string>{"1001 F1 OK", "4711 F2 FEJL"}));
  DM->TAdvisKladde->First();
  EXPECT_EQ(DM->TAdvisKladde->FieldByName(u"PBSOpkDato")->AsDateTime(),
            rtl::EncodeDate(2025, 3, 10));
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();
}

// "Import Faktura" takes no line with a cell that its field refuses (an
// amount or a date it cannot read, an invoice number longer than its
// field): the message names each such line and cell, the other lines are
// imported, and "Beregn data" then computes the collection.
TEST_F(SendingPages, ImportFakturaRefusesLinesWithUnreadableCells) {
  SetSystem(u"FilFeltDel", dataset::Variant(std::u16string(u";")));
  SetSystem(u"FilFeltCh", dataset::Variant(std::u16string(u"\"")));
  SetSystem(u"FilDatoSep", dataset::Variant(std::u16string(u".")));
  SetSystem(u"FilDatoFormat", dataset::Variant(std::u16string(u"dd.mm.yyyy")));
  SetSystem(u"FilDecSep", dataset::Variant(std::u16string(u",")));
  const std::filesystem::path file = std::filesystem::path(Dir()) / "fakturaer.csv";
  const std::string bytes =
      "Konto;FakturaNr;Belob;Dato;Forfald\r\n"
      "1001;F1;1234,50;01.03.2025;04.03.2025\r\n"
      "1001;F2;12x,50;01.03.2025;04.03.2025\r\n"
      "1002;F3;10,00;01.03.2025;32.13.2025\r\n"
      "1002;123456789012;20,00;01.03.2025;04.03.2025\r\n"
      "1002;F5;-75,00;01.03.2025;04.03.2025\r\n";
  mtest::WriteBytes(file.string(), mtest::TBytes(bytes.begin(), bytes.end()));
  SetSystem(u"FakImport", dataset::Variant(rtl::WideOf(file.string())));
  mtest::TDialogAnswerer answers;
  answers.Press("Ja");
  answers.Press("OK");
  Click(QStringLiteral("Import Faktura"));
  ASSERT_EQ(answers.Seen().size(), 2u);
  EXPECT_EQ(answers.Seen()[1].Text.toStdString(),
            "Følgende linjer er ikke indlæst:\n"
            "linje 3: Belob \"12x,50\" kan ikke læses\n"
            "linje 4: Forfald \"32.13.2025\" kan ikke læses\n"
            "linje 5: FakturaNr \"123456789012\" har flere end 10 tegn");
  EXPECT_EQ(DraftLines(), (std::vector<std::string>{"1001 F1 OK", "1002 F5 OK"}));
  Compute();
  EXPECT_EQ(CollectionButtons(), "B U E D - -");
  EXPECT_EQ(answers.Unexpected(), 0);
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();
}

// A window that frees its members before its children: the grids left
// standing call nothing of the pages once they are gone.
TEST_F(SendingPages, PagesFreedBeforeTheirWindow) {
  PostLine(u"1001", u"F1", u"OK");
  Pages.reset();
  PostLine(u"1002", u"F2", u"FEJL");
  DM->TAdvisKladde->First();
  DM->TAdvisKladde->Delete();
  tolva::AddDateLogLine(u"Forfaldsdato", rtl::EncodeDate(2025, 3, 14));
  QApplication::processEvents();
  EXPECT_FALSE(Window->grab().isNull());
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("\n").toStdString();
}

// Pictures of the two sub-pages for people to look at, written only when
// SENDING_PAGES_SHOTS names a folder.
TEST_F(SendingPages, Pictures) {
  const char* folder = std::getenv("SENDING_PAGES_SHOTS");
  if (folder == nullptr || *folder == 0) GTEST_SKIP() << "SENDING_PAGES_SHOTS not set";
  PostLine(u"1001", u"F1", u"OK", 1234.5);
  PostLine(u"1002", u"K7", u"OK", -250);
  PostLine(u"1003", u"F9", u"PASSIV", 50);
  PostLine(u"1001", u"F1", u"FEJL_KF", 75);
  PostLine(u"1002", u"F8", u"FEJL_ID", 99.95, rtl::EncodeDate(2025, 3, 21));
  PostLine(u"4711", u"F3", u"FEJL", 10);
  DM->TAdvisKladde->First();
  QApplication::processEvents();
  EXPECT_TRUE(Window->grab().save(QString::fromUtf8(folder) + "/sending_pages_kladde.png"));
  SetSystem(u"KladdeChkKtoFakt", dataset::Variant(false));
  Compute();
  QApplication::processEvents();
  EXPECT_TRUE(Window->grab().save(QString::fromUtf8(folder) + "/sending_pages_send.png"));
  AddCustomer(u"2001", u"OPRET");
  AddCustomer(u"2002", u"SLET");
  Tabs->setCurrentIndex(AgreementPage);
  Click(QStringLiteral("Dan aftaler"), true);
  QApplication::processEvents();
  EXPECT_TRUE(Window->grab().save(QString::fromUtf8(folder) + "/sending_pages_aftaler.png"));
}

}  // namespace sending_pages_test
