// Tests of the receive page, driven as a user drives it: the file chosen in
// the real file dialog, the questions answered, the result lines read from
// the grid, the printed report seen by its number.

#include "app/forms/receive_page.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app_helpers.h"
#include "app/forms/fil_kopi_form.h"
#include "app/report_test_fixture.h"
#include "platform/report/report_preview.h"
#include "platform/ui/application.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/qt_text.h"
#include "testing/ui/ui_fixture.h"

namespace receive_page_test {

using tolva::TNetsFileKind;
using tolva::TReceiveCommand;

// A line of a Nets file: the pieces at their columns (from 1), blanks
// between and to column 80.
std::string NetsLine(std::initializer_list<std::pair<std::size_t, std::string>> Pieces) {
  std::string line(80, ' ');
  for (const auto& [column, text] : Pieces)
    line.replace(column - 1, text.size(), text);
  return line;
}

// The start and end records of a payment file: "0602" in columns 17-20 of
// the first line, "BS992" in columns 1-5 of the last.
const std::string PaymentStart = NetsLine({{1, "BS002"}, {6, "00012345"}, {17, "0602"}});
const std::string PaymentEnd = NetsLine({{1, "BS992"}, {6, "00012345"}, {17, "0602"}});

// A payment line "042" of a code, customer 1001 unless given, on 14 March
// 2025 (yymmdd in columns 50-55), the sign in 56, the øre in 57-69.
std::string PaymentLine(const std::string& Code, const std::string& Ore,
                        const std::string& Sign = "+",
                        const std::string& Konto = "000000000001001") {
  return NetsLine({{1, "BS042"},
                   {6, "00012345"},
                   {14, Code},
                   {26, Konto},
                   {50, "250314"},
                   {56, Sign},
                   {57, Ore}});
}

// The lines of a file, each ended by CR LF.
std::string LinesOf(const std::vector<std::string>& Lines) {
  std::string bytes;
  for (const std::string& line : Lines)
    bytes += line + "\r\n";
  return bytes;
}

// A payment file of one payment "0580" of customer 1001.
std::string PaymentFile(const std::string& Ore = "0000000123450",
                        const std::string& Code = "0580") {
  return LinesOf({PaymentStart, PaymentLine(Code, Ore), PaymentEnd});
}

// An agreement file: "30" in columns 37-38 of the first line; customer 1002
// active ("500", the number in columns 9-23); the end record "999".
const std::string AgreementStart = NetsLine({{1, "BS002"}, {37, "30"}});
const std::string AgreementEnd = NetsLine({{1, "999"}, {9, "999999999999999"}});
std::string AgreementLine(const std::string& Kind, const std::string& Konto) {
  return NetsLine({{1, Kind}, {4, "12345"}, {9, Konto}});
}
std::string AgreementFile() {
  return LinesOf({AgreementStart, AgreementLine("500", "000000000001002"), AgreementEnd});
}

// A receipt: "0690" in columns 17-20 of the first line, then a note
// "0920": code 580, customer, date, 1000.50 in øre, error 0105.
std::string ReceiptFile() {
  return NetsLine({{1, "LS042"}, {6, "00012345"}, {14, "000"}, {17, "0690"}}) + "\r\n" +
         NetsLine({{1, "LS042"},
                   {6, "00012345"},
                   {14, "0920"},
                   {18, "580"},
                   {21, "000000000001001"},
                   {36, "250310"},
                   {42, "0000000100050"},
                   {55, "0105"}}) +
         "\r\n";
}

const std::vector<std::u16string> ReceiptMemo = {
    u"Bemærkning.",
    u"",
    u"Transaktionskode:   Træk",
    u"Debitors kundenummer hos kreditor:   000000000001001",
    u"Betalingsdato ÅÅMMDD:   250310",
    u"Beløb ialt:   1000.50",
    u"Fejlnummer:   0105  Dato eksisterer ikke.",
};

// Its helpers are public, so that tables of cases can call them.
class ReceivePage : public mtest::ReportAppTest {
 public:
  void SetUp() override {
    ReportAppTest::SetUp();
    QDir().mkpath(QStr(Folder() + u"/Modtag"));
    QDir().mkpath(QStr(Folder() + u"/FilKopi"));
    SetSystem(u"MappeModtag", dataset::Variant(Folder() + u"/Modtag/"));
    ui::SetExceptionDisplay([this](const QString& Message) { Errors << Message; });
    AddCustomer(u"1001", u"AKTIV");
    AddCustomer(u"1002", u"OPRET");
    Host = std::make_unique<QWidget>();
    Host->resize(1000, 560);
    Page = std::make_unique<tolva::TReceivePage>(*DM, *Reports, Host.get());
    Host->show();
  }
  void TearDown() override {
    Page.reset();
    Host.reset();
    ui::SetExceptionDisplay(nullptr);
    ReportAppTest::TearDown();
  }

  std::string ReceivePath(const std::string& Name) const { return Dir() + "/Modtag/" + Name; }

  // Puts the file into the receive folder and reads it by "Indlæs filer",
  // choosing it in the file dialog; what the dialog showed is kept.
  void ReadFile(mtest::TDialogAnswerer& Answers, const std::string& Name,
                const std::string& Bytes) {
    PutAndChoose(Answers, Name, Bytes);
    Press(TReceiveCommand::IndlaesFiler);
  }
  // The same, leaving the press to the test (which answers the reader's
  // questions first).
  void PutAndChoose(mtest::TDialogAnswerer& Answers, const std::string& Name,
                    const std::string& Bytes) {
    std::ofstream(ReceivePath(Name), std::ios::binary) << Bytes;
    Answers.Answer([this, Name](QWidget* Dialog) {
      auto* dialog = qobject_cast<QFileDialog*>(Dialog);
      ASSERT_NE(dialog, nullptr);
      DialogFilters = dialog->nameFilters();
      DialogFolder = QDir(dialog->directory()).absolutePath();
      mtest::TDialogAnswerer::TypeText(Dialog, QString::fromStdString(Name));
      QMetaObject::invokeMethod(dialog, "accept");
    });
  }

  void Press(TReceiveCommand Command) {
    QPushButton* button = Page->Button(Command);
    ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
    button->click();
  }

  // Which of the five commands are enabled, in toolbar order.
  std::vector<bool> Enabled() const {
    std::vector<bool> enabled;
    for (int i = 0; i < tolva::ReceiveCommandCount; ++i)
      enabled.push_back(Page->Button(static_cast<TReceiveCommand>(i))->isEnabled());
    return enabled;
  }

  // The rows of the result grid as shown, column by column.
  std::vector<QStringList> GridRows() const {
    std::vector<QStringList> rows;
    ui::TDataSetModel& model = *Page->Grid()->Model();
    for (int r = 0; r < model.rowCount(); ++r) {
      QStringList cells;
      for (int c = 0; c < model.columnCount(); ++c)
        cells << model.CellText(r, c);
      rows.push_back(cells);
    }
    return rows;
  }
  int ResultLogRows() {
    DM->TLogFil2->Refresh();
    return DM->TLogFil2->RecordCount();
  }

  struct TJournalRow {
    std::u16string Konto, Tekst;
    rtl::Currency Belob;
    bool operator==(const TJournalRow&) const = default;
  };
  std::vector<TJournalRow> Journal() {
    std::vector<TJournalRow> rows;
    morvat::TMORVATTable& t = *DM->TDebJour2;
    t.Refresh();
    for (t.First(); !t.Eof(); t.Next())
      rows.push_back({t.FieldByName(u"Konto")->AsString(), t.FieldByName(u"Tekst")->AsString(),
                      t.FieldByName(u"Belob")->AsCurrency()});
    return rows;
  }

  // The TEMPDATA rows' memo texts.
  std::vector<std::u16string> TempMemos() {
    std::vector<std::u16string> memos;
    morvat::TMORVATTable& t = *DM->TTempData;
    t.Refresh();
    for (t.First(); !t.Eof(); t.Next())
      memos.push_back(t.FieldByName(u"MemoTxt")->AsString());
    return memos;
  }

  // The numbers of the reports that "Udskriv" tried to print, from the
  // notices of their missing templates.
  std::vector<int> ReportsTried() const {
    std::vector<int> numbers;
    const std::string prefix = "Der er ikke designet en udskrift. ";
    for (const auto& [text, milliseconds] : PopupClock->Popups)
      if (text.starts_with(prefix)) numbers.push_back(std::stoi(text.substr(prefix.size())));
    return numbers;
  }

  std::unique_ptr<QWidget> Host;
  std::unique_ptr<tolva::TReceivePage> Page;
  QStringList Errors;
  QStringList DialogFilters;
  QString DialogFolder;
};

const std::vector<bool> AllEnabled = {true, true, true, true, true};
const std::vector<bool> ApplyDisabled = {true, true, true, true, false};

// The whole way of a payment file: chosen in the receive folder, read into
// one result line, applied with Yes into the journal, printed as report 150.
TEST_F(ReceivePage, PaymentFileReadAppliedAndPrinted) {
  // Payments booked on the file's dates.
  SetSystem(u"DatoIndbet", false);
  Page->PageEntered();
  EXPECT_EQ(Enabled(), ApplyDisabled);
  mtest::TDialogAnswerer answers;
  ReadFile(answers, "D0001.LS1", PaymentFile());
  ASSERT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(answers.Seen()[0].Caption, QString::fromUtf8("Vælg fil der skal indlæses"));
  EXPECT_EQ(DialogFilters, (QStringList{QStringLiteral("Nets Filer (*.[lL]*)"),
                                        QStringLiteral("Alle filer (*)")}));
  EXPECT_EQ(DialogFolder, QStr(Folder() + u"/Modtag"));
  EXPECT_EQ(ui::U16(QDir::cleanPath(QStr(tolva::SystemText(*DM, u"TmpFilnavn")))),
            Folder() + u"/Modtag/D0001.LS1");
  EXPECT_EQ(DM->TSystem->State(), dataset::dsBrowse);

  EXPECT_EQ(Page->Results().FileKind(), TNetsFileKind::Payments);
  EXPECT_EQ(Page->Sheets()->currentIndex(), 1);
  EXPECT_EQ(Page->LowerPanel()->text(), QStringLiteral("Filen indeholder Nets indbetalinger."));
  EXPECT_EQ(Enabled(), AllEnabled);
  ASSERT_EQ(GridRows().size(), 1u);
  const QStringList row = GridRows()[0];
  EXPECT_EQ(row.mid(0, 3), (QStringList{"1001", "Kunde 1001", "INDBETALT"}));
  EXPECT_TRUE(row[3].endsWith("1.234,50")) << row[3].toStdString();
  EXPECT_EQ(row[4], QStringLiteral("14.03.2025"));
  DM->TLogFil->First();
  EXPECT_EQ(DM->TLogFil->FieldByName(u"Belob")->AsCurrency(), 12345000);
  EXPECT_FALSE(std::filesystem::exists(ReceivePath("D0001.LS1")));

  answers.Press("Ja");
  answers.Press("OK");
  Press(TReceiveCommand::OpdaterKunder);
  EXPECT_EQ(answers.Seen()[1].Text,
            QString::fromUtf8("Bogfør kladden og opdater indbetalinger på kunderne.."));
  EXPECT_EQ(answers.Seen()[2].Text, QString::fromUtf8("Opdatering af indbetalinger er færdig."));
  EXPECT_EQ(Journal(), (std::vector<TJournalRow>{{u"1001", u"Indbetaling", -12345000}}));
  ASSERT_EQ(GridRows().size(), 1u);
  EXPECT_EQ(GridRows()[0][2], QStringLiteral("OK - OPDATERET"));
  EXPECT_EQ(Enabled(), ApplyDisabled);

  // "Udskriv": one TEMPDATA row with the memo's text, report 150 in its
  // preview.
  DM->TTempData->Insert();
  DM->TTempData->FieldByName(u"MemoTxt")->SetAsString(u"gammel");
  DM->TTempData->Post();
  SaveTemplate(150, mtest::report_templates::ResultLog("Indbetalinger"));
  Route(150, u"0");
  int pages = 0;
  answers.Answer([&pages](QWidget* Dialog) {
    auto* preview = qobject_cast<report::TPreviewDialog*>(Dialog);
    ASSERT_NE(preview, nullptr);
    pages = preview->PageCount();
    preview->Action("Luk")->trigger();
  });
  Press(TReceiveCommand::Udskriv);
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(TempMemos(), std::vector<std::u16string>{u""});
  EXPECT_EQ(answers.Unexpected(), 0);
  EXPECT_EQ(answers.Pending(), 0);
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("|").toStdString();
}

// "Udskriv" prints by the kind of the last file: 120 before any read (the
// memo as the user typed it), 130 a receipt (its memo), 140 agreements, 150
// payments; always one TEMPDATA row holding the memo's whole text.
TEST_F(ReceivePage, PrintFollowsTheKindOfTheLastFile) {
  mtest::TDialogAnswerer answers;
  Page->Memo()->setPlainText(QStringLiteral("Følgebrev\nlinje 2"));
  Press(TReceiveCommand::Udskriv);
  EXPECT_EQ(ReportsTried(), std::vector<int>{120});
  EXPECT_EQ(TempMemos(), std::vector<std::u16string>{u"Følgebrev\r\nlinje 2\r\n"});

  ReadFile(answers, "K0001.LR1", ReceiptFile());
  EXPECT_EQ(Page->Sheets()->currentIndex(), 0);
  EXPECT_EQ(Page->UpperPanel()->text(),
            QString::fromUtf8("Filen indeholder kvittering eller anmærkning"));
  std::u16string memoText;
  QStringList memoLines;
  for (const std::u16string& line : ReceiptMemo) {
    memoText += line + u"\r\n";
    memoLines << ui::QStr(line);
  }
  EXPECT_EQ(Page->Memo()->toPlainText(), memoLines.join('\n'));
  EXPECT_EQ(Enabled(), ApplyDisabled);
  EXPECT_EQ(Reports->ReceiptMemo, ReceiptMemo);
  PopupClock->Popups.clear();
  Press(TReceiveCommand::Udskriv);
  EXPECT_EQ(ReportsTried(), std::vector<int>{130});
  EXPECT_EQ(TempMemos(), std::vector<std::u16string>{memoText});

  ReadFile(answers, "A0001.LA1", AgreementFile());
  EXPECT_EQ(Page->Sheets()->currentIndex(), 1);
  EXPECT_EQ(Page->LowerPanel()->text(), QStringLiteral("Filen indeholder Nets aftaler."));
  ASSERT_EQ(GridRows().size(), 1u);
  EXPECT_EQ(GridRows()[0].mid(0, 3), (QStringList{"1002", "Kunde 1002", "AKTIV"}));
  PopupClock->Popups.clear();
  Press(TReceiveCommand::Udskriv);
  EXPECT_EQ(ReportsTried(), std::vector<int>{140});

  ReadFile(answers, "D0001.LS1", PaymentFile());
  PopupClock->Popups.clear();
  Press(TReceiveCommand::Udskriv);
  EXPECT_EQ(ReportsTried(), std::vector<int>{150});
  EXPECT_EQ(TempMemos().size(), 1u);
  EXPECT_EQ(answers.Unexpected(), 0);
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("|").toStdString();
}

// "Opdater kunder" of an agreement file asks, applies and disables itself;
// after a receipt it only disables itself.
TEST_F(ReceivePage, ApplyAgreementsAndAfterAReceipt) {
  mtest::TDialogAnswerer answers;
  ReadFile(answers, "A0001.LA1", AgreementFile());
  answers.Press("Ja");
  answers.Press("OK");
  Press(TReceiveCommand::OpdaterKunder);
  EXPECT_EQ(answers.Seen().back().Text, QStringLiteral("Aftaler er opdateret. "));
  ASSERT_TRUE(DM->TStamOpl2->FindKey({dataset::Variant(u"1002")}));
  EXPECT_EQ(DM->TStamOpl2->FieldByName(u"PBSStatus")->AsString(), u"AKTIV");
  EXPECT_EQ(GridRows()[0][2], QStringLiteral("OK - OPDATERET"));
  EXPECT_EQ(Enabled(), ApplyDisabled);

  ReadFile(answers, "K0001.LR1", ReceiptFile());
  Page->Button(TReceiveCommand::OpdaterKunder)->setEnabled(true);
  const std::size_t seen = answers.Seen().size();
  Press(TReceiveCommand::OpdaterKunder);
  EXPECT_EQ(answers.Seen().size(), seen);
  EXPECT_EQ(Enabled(), ApplyDisabled);
  EXPECT_EQ(answers.Unexpected(), 0);
}

// Entering the page: what happens to the result lines, the file kind and
// "Opdater kunder" after each way the last read may have ended. Lines read
// and not applied in this run stay (their file has left the receive
// folder); everything else is emptied and the button disabled.
struct TEnterCase {
  const char* Name;
  // Reads and answers; the page is entered afterwards.
  void (*Before)(ReceivePage& Test, mtest::TDialogAnswerer& Answers);
  int RowsKept;
  bool ApplyEnabled;
};

class PageEntered : public ReceivePage, public testing::WithParamInterface<TEnterCase> {};

void ReadPayments(ReceivePage& T, mtest::TDialogAnswerer& A) {
  T.ReadFile(A, "D0001.LS1", PaymentFile());
}
// "Opdater kunder" answered Yes (then the closing message) or No.
void Apply(ReceivePage& T, mtest::TDialogAnswerer& A, const char* Answer) {
  A.Press(Answer);
  if (QString(Answer) == "Ja") A.Press("OK");
  T.Press(TReceiveCommand::OpdaterKunder);
}
void AddOldLine(ReceivePage& T) {
  T.DM->AddResultLogRow(u"1001", u"Gammel", u"INDBETALT", 100, rtl::EncodeDate(2025, 3, 1));
}

const TEnterCase EnterCases[] = {
    {"NothingRead", [](ReceivePage& T, mtest::TDialogAnswerer&) { AddOldLine(T); }, 0, false},
    {"PaymentsNotApplied", ReadPayments, 1, true},
    {"PaymentsApplied",
     [](ReceivePage& T, mtest::TDialogAnswerer& A) {
       ReadPayments(T, A);
       Apply(T, A, "Ja");
     },
     0, false},
    {"PaymentsDeclined",
     [](ReceivePage& T, mtest::TDialogAnswerer& A) {
       ReadPayments(T, A);
       Apply(T, A, "Nej");
     },
     1, true},
    {"AgreementsNotApplied",
     [](ReceivePage& T, mtest::TDialogAnswerer& A) { T.ReadFile(A, "A0001.LA1", AgreementFile()); },
     1, true},
    {"Receipt",
     [](ReceivePage& T, mtest::TDialogAnswerer& A) {
       T.ReadFile(A, "K0001.LR1", ReceiptFile());
       AddOldLine(T);
     },
     0, false},
    {"PaymentsThenARefusedFile",
     [](ReceivePage& T, mtest::TDialogAnswerer& A) {
       ReadPayments(T, A);
       // A payment line cut short: refused with a message, nothing changed.
       T.PutAndChoose(A, "D0002.LS1",
                      NetsLine({{1, "BS002"}, {17, "0602"}}) + "\r\nBS042        0580\r\n");
       A.Press("OK");
       T.Press(TReceiveCommand::IndlaesFiler);
     },
     1, true},
    {"PaymentsThenTheSameFileDeclined",
     [](ReceivePage& T, mtest::TDialogAnswerer& A) {
       ReadPayments(T, A);
       // Read before: the lines are emptied before the question, and No
       // leaves nothing to apply.
       T.PutAndChoose(A, "D0001.LS1", PaymentFile());
       A.Press("Nej");
       T.Press(TReceiveCommand::IndlaesFiler);
     },
     0, false},
};

TEST_P(PageEntered, KeepsOnlyLinesNotYetApplied) {
  const TEnterCase& c = GetParam();
  mtest::TDialogAnswerer answers;
  c.Before(*this, answers);
  const TNetsFileKind kind = Page->Results().FileKind();
  Page->Button(TReceiveCommand::HentFiler)->setEnabled(false);
  Page->Button(TReceiveCommand::IndlaesFiler)->setEnabled(false);
  Page->Button(TReceiveCommand::Udskriv)->setEnabled(false);
  Page->PageEntered();
  EXPECT_EQ(ResultLogRows(), c.RowsKept);
  EXPECT_EQ(static_cast<int>(GridRows().size()), c.RowsKept);
  EXPECT_EQ(Enabled(), c.ApplyEnabled ? AllEnabled : ApplyDisabled);
  EXPECT_EQ(Page->Results().FileKind(), kind);
  // Lines kept are still applied by the button.
  if (c.ApplyEnabled && kind == TNetsFileKind::Payments) {
    Apply(*this, answers, "Ja");
    EXPECT_EQ(Journal().size(), 1u);
    EXPECT_FALSE(Page->Unapplied());
  }
  EXPECT_EQ(answers.Unexpected(), 0);
  EXPECT_EQ(answers.Pending(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PageEntered, testing::ValuesIn(EnterCases),
                         [](const testing::TestParamInfo<TEnterCase>& Info) {
                           return std::string(Info.param.Name);
                         });

// Damaged agreement and payment files, each made from a good one, are
// refused whole when "Indlæs filer" reads them: one message names the line
// and the reason; the customers, the journal, the file log and the result
// lines stay as they were, and the file stays in the receive folder,
// neither archived nor logged.
TEST_F(ReceivePage, DamagedFilesAreRefusedWhole) {
  for (const char16_t* konto : {u"1003", u"1004", u"1005", u"1009"})
    AddCustomer(konto, u"AKTIV");
  // The lines of the last good file read stay.
  mtest::TDialogAnswerer answers;
  ReadFile(answers, "D0000.LS1", PaymentFile("0000000000100"));
  ASSERT_EQ(ResultLogRows(), 1);

  const auto customer = [](int Number) {
    std::string konto = std::to_string(Number);
    return std::string(15 - konto.size(), '0') + konto;
  };
  // Seven payments of customers 1001-1007, 125.00 kr. each.
  std::vector<std::string> payments;
  for (int n = 1; n <= 7; ++n)
    payments.push_back(PaymentLine("0580", "0000000012500", "1", customer(1000 + n)));
  std::vector<std::string> all{PaymentStart};
  all.insert(all.end(), payments.begin(), payments.end());
  all.push_back(PaymentEnd);
  const auto without = [](std::vector<std::string> Lines, std::size_t From) {
    Lines.resize(From);
    return Lines;
  };
  const auto replaced = [](std::string Line, std::size_t Column, const std::string& Text) {
    return Line.replace(Column - 1, Text.size(), Text);
  };
  const std::string agreement = AgreementLine("510", customer(1001));
  // UTF-8 "ø" (C3 B8) in the start record's name field.
  const std::string utf8Start = replaced(AgreementStart, 40, "Leverand\xC3\xB8rService");
  struct TCase {
    const char* Name;
    std::string Bytes;
    std::string Reason;
  };
  const std::vector<TCase> cases = {
      {"cut at a line end", LinesOf(without(all, 4)),
       "linje 4 er ikke slutrecorden (BS992): filen kan være afbrudt"},
      {"last line cut short", LinesOf(without(all, 7)) + all[7].substr(0, 40),
       "linje 8 er for kort: 40 tegn, men der skal være mindst 69"},
      {"agreement line of 79 characters",
       LinesOf({AgreementStart, agreement.substr(0, 4) + agreement.substr(5), AgreementEnd}),
       "linje 2: kundenummeret (kolonne 9-23) må kun bestå af cifre"},
      {"agreement line of 81 characters",
       LinesOf({AgreementStart, agreement.substr(0, 4) + "1" + agreement.substr(4), AgreementEnd}),
       "linje 2 er for lang: 81 tegn, men der må højst være 80"},
      {"agreement file in UTF-8", LinesOf({utf8Start, agreement, AgreementEnd}),
       "linje 1 er skrevet i UTF-8 (kolonne 48), men Nets' filer skrives i tegnsæt 865"},
      {"NUL in the customer number",
       LinesOf({PaymentStart, replaced(payments[0], 26, std::string("0000000001009\0 1", 16)),
                PaymentEnd}),
       "linje 2 har et kontroltegn i kolonne 39"},
      {"unknown sign", LinesOf({PaymentStart, replaced(payments[0], 56, "7"), PaymentEnd}),
       "linje 2: fortegnet i kolonne 56 er \"7\", men det skal være +, -, 0, 1 eller 2"},
      {"payout sign of a collected payment",
       LinesOf({PaymentStart, replaced(payments[0], 56, "2"), PaymentEnd}),
       "linje 2: fortegnet 2 (udbetaling) i kolonne 56 passer ikke til status INDBETALT"},
      {"empty file", "", "filen er tom"},
      {"no payment the reader knows",
       LinesOf({PaymentStart, replaced(payments[0], 14, "0236"), PaymentEnd}),
       "filen har ingen indbetalinger, som programmet kender"},
      {"start record and garbage", LinesOf({PaymentStart, "Dette er ikke en Nets fil"}),
       "linje 2 er ikke slutrecorden (BS992): filen kan være afbrudt"},
      {"agreements without their end record", LinesOf({AgreementStart, agreement}),
       "linje 2 er ikke slutrecorden (999): filen kan være afbrudt"},
      {"a line after the end record", LinesOf({AgreementStart, agreement, AgreementEnd, agreement}),
       "linje 4 står efter slutrecorden (999)"},
  };
  const auto customers = [this] {
    std::vector<std::u16string> rows;
    morvat::TMORVATTable& t = *DM->TStamOpl2;
    t.Refresh();
    for (t.First(); !t.Eof(); t.Next())
      rows.push_back(t.FieldByName(u"Konto")->AsString() + u" " +
                     t.FieldByName(u"PBSStatus")->AsString());
    return rows;
  };
  const auto fileLog = [this] {
    DM->TFilLog2->Refresh();
    return DM->TFilLog2->RecordCount();
  };
  const auto archived = [this] {
    return std::distance(std::filesystem::directory_iterator(Dir() + "/FilKopi"),
                         std::filesystem::directory_iterator());
  };
  const auto customersBefore = customers();
  const auto journalBefore = Journal();
  const int loggedBefore = fileLog();
  const auto archivedBefore = archived();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    mtest::TDialogAnswerer refused;
    PutAndChoose(refused, "D0001.LS1", c.Bytes);
    refused.Press("OK");
    Press(TReceiveCommand::IndlaesFiler);
    ASSERT_EQ(refused.Seen().size(), 2u);
    EXPECT_EQ(refused.Seen()[1].Text.toStdString(), "Filen D0001.LS1 er ikke indlæst: " + c.Reason);
    EXPECT_EQ(customers(), customersBefore);
    EXPECT_EQ(Journal(), journalBefore);
    EXPECT_EQ(fileLog(), loggedBefore);
    EXPECT_EQ(ResultLogRows(), 1);
    EXPECT_EQ(Page->Results().FileKind(), TNetsFileKind::Payments);
    EXPECT_EQ(archived(), archivedBefore);
    std::ifstream in(ReceivePath("D0001.LS1"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              c.Bytes);
  }
  // The whole file is read and applied once.
  answers.Press("Ja");
  answers.Press("OK");
  Press(TReceiveCommand::OpdaterKunder);
  ReadFile(answers, "D0002.LS1", LinesOf(all));
  EXPECT_EQ(ResultLogRows(), 7);
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("|").toStdString();
}

// The colours of the result lines, the whole row, as the grid shows them.
TEST_F(ReceivePage, ResultLineColours) {
  const QColor red(0xFF, 0, 0), blue(0, 0, 0xFF), normal;
  const struct {
    std::u16string Tekst, Status;
    QColor Color;
    bool Bold;
  } cases[] = {
      {u"Kunde 1001", u"INDBETALT", normal, false},
      {u"*** IKKE OK ***   Kunde 1001", u"AFMELDT", red, true},
      {u"***", u"INDBETALT", red, true},
      {u" *** ikke i starten", u"INDBETALT", normal, false},
      {u"Kunde 1001", u"AFMELDT", red, false},
      {u"Kunde 1001", u"AFVIST", red, false},
      {u"Kunde 1001", u"TILBAGEFØRT", red, false},
      {u"Kunde 1001", u"AFGANG", red, false},
      {u"Kunde 1001", u"UDBETALT", blue, false},
      {u"*** Kunde 1001", u"UDBETALT", blue, true},
      {u"Kunde 1001", u"OK - OPDATERET", normal, false},
      {u"Kunde 1001", u"afmeldt", normal, false},
  };
  for (const auto& c : cases)
    DM->AddResultLogRow(u"1001", c.Tekst, c.Status, 0, rtl::EncodeDate(2025, 3, 5));
  DM->TLogFil->Refresh();
  Page->Sheets()->setCurrentIndex(1);
  ui::TDataSetModel& model = *Page->Grid()->Model();
  model.SetRows(static_cast<int>(std::size(cases)));
  ASSERT_EQ(model.rowCount(), static_cast<int>(std::size(cases)));
  for (int r = 0; r < model.rowCount(); ++r) {
    const auto& c = cases[r];
    SCOPED_TRACE(ui::QStr(c.Tekst + u" / " + c.Status).toStdString());
    ASSERT_EQ(model.CellText(r, 1), ui::QStr(c.Tekst));
    for (int column = 0; column < model.columnCount(); ++column) {
      const QVariant color = model.data(model.index(r, column), Qt::ForegroundRole);
      EXPECT_EQ(color.isValid() ? color.value<QColor>() : QColor(), c.Color);
      const QVariant font = model.data(model.index(r, column), Qt::FontRole);
      EXPECT_EQ(font.isValid() && font.value<QFont>().bold(), c.Bold);
    }
  }
  EXPECT_EQ(Page->Grid()->LayoutSection, QStringLiteral("FraPBS"));
  QStringList titles;
  for (int column = 0; column < model.columnCount(); ++column)
    titles << model.headerData(column, Qt::Horizontal).toString();
  EXPECT_EQ(titles, (QStringList{"Konto", "Tekst", "Status", QString::fromUtf8("Beløb"), "Dato",
                                 "Klokken"}));
}

// "Hent filer fra Nets" hands the payments mailbox address to the desktop;
// an empty address opens nothing. "Flyt filer" shows the file copy window.
TEST_F(ReceivePage, MailboxAndFileCopyWindow) {
  mtest::TUrlRecorder urls({QStringLiteral("https")});
  SetSystem(u"MailboxPath", dataset::Variant(u"https://mailbox.example/aftaler"));
  SetSystem(u"MailboxPathAft", dataset::Variant(u"https://mailbox.example/betalinger"));
  Press(TReceiveCommand::HentFiler);
  EXPECT_EQ(urls.Opened, QStringList{"https://mailbox.example/betalinger"});
  SetSystem(u"MailboxPathAft", dataset::Variant(u""));
  {
    // No address: the user is told which setting to fill in.
    mtest::TDialogAnswerer answers;
    answers.Press("OK");
    Press(TReceiveCommand::HentFiler);
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_TRUE(answers.Seen()[0].Text.contains(QStringLiteral("www - Nets postkasse")))
        << answers.Seen()[0].Text.toStdString();
  }
  {
    // An address that no browser takes (only https has a handler here): the
    // user is told in Danish and is to open it in a browser.
    SetSystem(u"MailboxPathAft", dataset::Variant(u"http://mailbox.example/betalinger"));
    mtest::TDialogAnswerer answers;
    answers.Press("OK");
    Press(TReceiveCommand::HentFiler);
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_TRUE(answers.Seen()[0].Text.startsWith(
        QString::fromUtf8("Nets postkasse http://mailbox.example/betalinger kunne ikke åbnes: der "
                          "kan ikke startes en browser")))
        << answers.Seen()[0].Text.toStdString();
  }
  EXPECT_EQ(urls.Opened.size(), 1);

  mtest::TDialogAnswerer answers;
  answers.Answer([](QWidget* Dialog) {
    auto* form = qobject_cast<tolva::TFilKopiForm*>(Dialog);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->FileList()->count(), 0);
    form->Button(QStringLiteral("Luk vindue"))->click();
  });
  Press(TReceiveCommand::FlytFiler);
  ASSERT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(answers.Seen()[0].Caption, QStringLiteral("Fil kopiering"));
  EXPECT_EQ(answers.Unexpected(), 0);
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("|").toStdString();
}

// Pictures of the page after a payment file of several lines and of the
// file copy window with its lists, for people to look at: written into the
// folder that MORVAT_SHOTS_DIR names.
TEST_F(ReceivePage, Pictures) {
  const char* shots = std::getenv("MORVAT_SHOTS_DIR");
  if (shots == nullptr) GTEST_SKIP() << "MORVAT_SHOTS_DIR names no folder";
  const QString folder = QString::fromLocal8Bit(shots);
  QDir().mkpath(folder);
  const auto payment = [](const char* Code, const char* Konto, char Sign, const char* Ore) {
    return NetsLine({{1, "BS042"},
                     {14, Code},
                     {26, Konto},
                     {50, "250314"},
                     {56, std::string(1, Sign)},
                     {57, Ore}}) +
           "\r\n";
  };
  const std::string file = NetsLine({{1, "BS002"}, {17, "0602"}}) + "\r\n" +
                           payment("0580", "000000000001001", '+', "0000000123450") +
                           payment("0585", "000000000001002", '-', "0000000020000") +
                           payment("0530", "000000000001001", '-', "0000000005000") +
                           payment("0540", "000000000004711", '+', "0000000000000");
  // The formats of a Danish desktop.
  UseDanishDates([](rtl::TFormatSettings& S) {
    S.CurrencyString = "kr.";
    S.CurrencyFormat = 3;
    S.NegCurrFormat = 8;
    S.LongTimeFormat = "hh:nn:ss";
  });
  SetSystem(u"DatoIndbet", false);
  mtest::TDialogAnswerer answers;
  Page->PageEntered();
  ReadFile(answers, "D0001.LS1", file);
  Host->setWindowTitle(QString::fromUtf8("Modtag aftaler og indbetalinger"));
  EXPECT_TRUE(Host->grab().save(folder + "/receive_page_payments.png"));

  QDir().mkpath(QStr(Folder() + u"/Download"));
  SetSystem(u"MappeFilerDownload", dataset::Variant(Folder() + u"/Download/"));
  SetSystem(u"KopierFilType_1", dataset::Variant(u"D*.LS*"));
  SetSystem(u"KopierFilType_2", dataset::Variant(u"V*.LS*"));
  SetSystem(u"KopierFilType_3", dataset::Variant(u"T*.LS*"));
  for (const char* name : {"D0002.LS1", "v0003.ls2", "T 4.LS1", "noter.txt"})
    std::ofstream(Dir() + "/Download/" + name) << name;
  std::filesystem::create_directory(Dir() + "/Download/D8.LS1");
  answers.Answer([&](QWidget* Dialog) {
    auto* form = qobject_cast<tolva::TFilKopiForm*>(Dialog);
    ASSERT_NE(form, nullptr);
    form->Button("Vis filer")->click();
    form->Button("Kopierer filer")->click();
    form->Button("Slet filer")->click();
    EXPECT_TRUE(form->grab().save(folder + "/file_copy_window.png"));
    form->Button("Luk vindue")->click();
  });
  Press(TReceiveCommand::FlytFiler);
  EXPECT_EQ(answers.Unexpected(), 0);
}

}  // namespace receive_page_test
