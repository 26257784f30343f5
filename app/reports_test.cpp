/*
 * Drives TReports through real printing, previewing, designing and mailing, with the outer ends
 * replaced. Printers write to a PDF file, the sendmail program is a script, and dialogs are
 * answered by a TDialogAnswerer. Because PrintReport waits inside its dialogs, a test queues the
 * answers first, then prints, and then checks that no dialog was unexpected and no answer is left
 * over. Results are read from what a user would get: files, log rows, popup times, PDF text and
 * received mail.
 */
#include "app/reports.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDir>
#include <QFile>
#include <QPrinter>
#include <QRegularExpression>

#include "app/report_test_fixture.h"
#include "platform/report/report_designer.h"
#include "platform/report/report_fixture.h"
#include "platform/report/report_preview.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"
#include "testing/mail/smtp_server.h"

namespace reports_test {

using namespace mtest::report_templates;
using mtest::TDialogAnswerer;
using rtl::EncodeDate;

using rtest::RunTool;

// A line "Name: value" of pdfinfo's output.
QString PdfInfoValue(const QString& Info, const QString& Name) {
  // The multiline option lets "^" match at each line start, so the name is found anywhere in the
  // output. Without a match the result is empty, and toInt on it gives 0.
  const QRegularExpressionMatch m =
      QRegularExpression("^" + Name + ":\\s+(.*)$", QRegularExpression::MultilineOption)
          .match(Info);
  return m.captured(1).trimmed();
}

// Sets the sendmail program of the mail layer while it lives.
class TSendmailProgram {
 public:
  // Copies the old value before setenv runs, since the pointer from getenv may not survive the
  // change.
  explicit TSendmailProgram(const std::string& Program) {
    if (const char* old = ::getenv(mail::SendmailVariable)) FOld = old, FHadOld = true;
    ::setenv(mail::SendmailVariable, Program.c_str(), 1);
  }
  ~TSendmailProgram() {
    if (FHadOld)
      ::setenv(mail::SendmailVariable, FOld.c_str(), 1);
    else
      ::unsetenv(mail::SendmailVariable);
  }

 private:
  std::string FOld;
  // Tells a variable that was unset from one that was set to an empty text, so that the destructor
  // restores the right state.
  bool FHadOld = false;
};

// A shell script in the test's folder, executable.
std::string WriteScript(const std::string& Path, const std::string& Body) {
  QFile f(QString::fromStdString(Path));
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(("#!/bin/sh\n" + Body + "\n").c_str());
  // Closed before anyone runs it: the text has to be on disk, and Linux refuses to execute a file
  // that is still open for writing.
  f.close();
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // Returned so that the call can stand directly as the argument of TSendmailProgram.
  return Path;
}

// Adds two distinguishable printer names, a firm name and a printer factory that writes to a file.
// Whether something was printed shows in two places: the names in Printers and the file at
// PrintFile.
class PrintRouting : public mtest::ReportAppTest {
 protected:
  void SetUp() override {
    ReportAppTest::SetUp();
    DM->TPrinter->First();
    DM->TPrinter->Edit();
    DM->TPrinter->FieldByName(u"ListePrinter")->SetAsString(u"Listeprinter");
    DM->TPrinter->FieldByName(u"FormularPrinter")->SetAsString(u"Formularprinter");
    DM->TPrinter->Post();
    SetSystem(u"FirmaNavn", dataset::Variant(u"Bødker Data ApS"));
    // Prints go to a PDF file; the printer names asked for are kept.
    report::SetPrinterFactory([this](const QString& Name) {
      // Noted before the printer is made, so the list holds each request in order. An empty entry
      // is a request for the default printer, which differs from an empty list.
      Printers.append(Name);
      auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
      printer->setOutputFormat(QPrinter::PdfFormat);
      // Each print goes to the same file, so a test that checks for the file in a loop has to
      // remove it between rounds.
      printer->setOutputFileName(PrintFile());
      return printer;
    });
  }
  void TearDown() override {
    // The factory captures this fixture, so it is taken out before the fixture goes away.
    report::SetPrinterFactory(nullptr);
    ReportAppTest::TearDown();
  }

  QString PrintFile() const { return QStr(Folder() + u"/print.pdf"); }
  QString FilePath(const std::u16string& Name) const { return QStr(Folder() + u"/" + Name); }

  void AddTempData(const std::u16string& Tekst, const std::u16string& Memo = {}) {
    morvat::TMORVATTable& t = *DM->TTempData;
    t.Insert();
    t.FieldByName(u"Tekst")->SetAsString(Tekst);
    t.FieldByName(u"MemoTxt")->SetAsString(Memo);
    t.Post();
  }

  // Answers the preview: notes its page count, exports the pages to Path as
  // a PDF when a path is given, and closes it.
  void AnswerPreview(TDialogAnswerer& Answers, int& Pages, const QString& Path = {}) {
    // Pages is held by reference and written when the preview opens, so the variable must outlive
    // the print. If it still has its starting value of 0, no preview appeared. Path is copied, so
    // a temporary may be passed.
    Answers.Answer([&Pages, Path](QWidget* Dialog) {
      auto* preview = qobject_cast<report::TPreviewDialog*>(Dialog);
      ASSERT_NE(preview, nullptr);
      Pages = preview->PageCount();
      if (!Path.isEmpty()) preview->Export(report::TExportKind::Pdf, Path);
      // Closes the preview; until then PrintReport does not return.
      preview->Action("Luk")->trigger();
    });
  }

  QStringList Printers;
};

// The seven rows are made once, routed to the preview on the list printer;
// a row the user routed elsewhere stays so.
TEST_F(PrintRouting, EnsureReportRowsMakesTheMissingRowsOnce) {
  // Made first with route 2 and printer 2, values that differ from the defaults 0 and 1. If a
  // later call overwrote the row, the comparison would show it.
  Reports->EnsureReportRow(110, 2, 2, u"Opkrævninger", u"Nets Opkrævninger");
  Reports->EnsureReportRows();
  Reports->EnsureReportRows();
  struct TRow {
    std::int32_t Nr;
    std::u16string TilSkPrEm;
    std::int32_t PrinterNr;
    std::u16string Tekst, Notat;
  };
  // Listed by rising number, the order in which the table is expected to deliver its rows.
  const std::vector<TRow> expected = {
      {100, u"0", 1, u"Aftaler", u"Nets Aftaler"},
      {110, u"2", 2, u"Opkrævninger", u"Nets Opkrævninger"},
      {120, u"0", 1, u"Følgebrev", u"Følgebrev"},
      {130, u"0", 1, u"Følgebrev", u"Følgebrev"},
      {140, u"0", 1, u"Logfil", u"Logfil"},
      {150, u"0", 1, u"Logfil", u"Logfil"},
      {300, u"0", 1, u"EmailAdvis", u"EmailAdvis"},
  };
  morvat::TMORVATTable& t = *DM->TUdskriftNr;
  std::size_t i = 0;
  for (t.First(); !t.Eof(); t.Next(), ++i) {
    // Stops before expected[i] would be read past its end if there are too many rows. Too few rows
    // are caught by the count after the loop.
    ASSERT_LT(i, expected.size());
    SCOPED_TRACE(expected[i].Nr);
    EXPECT_EQ(t.FieldByName(u"Nr")->AsInteger(), expected[i].Nr);
    EXPECT_EQ(t.FieldByName(u"TilSkPrEm")->AsString(), expected[i].TilSkPrEm);
    EXPECT_EQ(t.FieldByName(u"PrinterNr")->AsInteger(), expected[i].PrinterNr);
    EXPECT_EQ(t.FieldByName(u"Tekst")->AsString(), expected[i].Tekst);
    EXPECT_EQ(t.FieldByName(u"Notat")->AsString(), expected[i].Notat);
    EXPECT_EQ(t.FieldByName(u"VenstreMargin")->AsInteger(), 1);
  }
  EXPECT_EQ(i, expected.size());
}

// The routing text decides: "0" the preview of the prepared pages, "1" the
// printer, "2" the PDF by mail (to no one for a number other than 300: a
// refused send, the sendmail program never run), anything else nothing.
TEST_F(PrintRouting, RoutingSendsTheReportWhereTheRowSays) {
  SaveTemplate(120, CoveringLetter());
  AddTempData(u"Filen PBSDataSend.TXT er sendt til Nets.");
  // The script creates this file when it runs, so its absence at the end shows that the mail was
  // refused before the program was started.
  const std::string marker = File("sendmail-ran");
  TSendmailProgram sendmail(WriteScript(File("sendmail.sh"), "touch " + marker));
  enum TSeen { Preview, Printed, Mailed, Nothing };
  const struct {
    std::u16string Route;
    TSeen Seen;
  } cases[] = {{u"0", Preview}, {u"1", Printed}, {u"2", Mailed}, {u"7", Nothing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(ui::QStr(c.Route).toStdString());
    // Removes the traces of the round before. Without this the file printed for "1" would still be
    // there in the rounds for "2" and "7".
    QFile::remove(PrintFile());
    Printers.clear();
    Route(120, c.Route);
    // The log keeps its rows through the rounds, so the check is on growth: one more row for the
    // mail, none for the others.
    const std::size_t logRows = EmailLog().size();
    TDialogAnswerer answers;
    int previewPages = 0;
    // Exactly the dialogs that belong to the route are queued. Route "7" queues none, so a dialog
    // there would count as unexpected.
    if (c.Seen == Preview) AnswerPreview(answers, previewPages);
    if (c.Seen == Printed)
      answers.Answer([](QWidget* Dialog) { qobject_cast<QDialog*>(Dialog)->accept(); });
    if (c.Seen == Mailed) answers.Press("OK");
    Reports->PrintReport(120, true);
    EXPECT_EQ(answers.Unexpected(), 0);
    EXPECT_EQ(answers.Pending(), 0);
    EXPECT_EQ(previewPages, c.Seen == Preview ? 1 : 0);
    EXPECT_EQ(QFile::exists(PrintFile()), c.Seen == Printed);
    EXPECT_EQ(Printers, c.Seen == Printed ? QStringList{"Listeprinter"} : QStringList{});
    const std::vector<mtest::TEmailLogRow> log = EmailLog();
    ASSERT_EQ(log.size(), logRows + (c.Seen == Mailed ? 1 : 0));
    if (c.Seen == Mailed) {
      EXPECT_EQ(log.back().Status, u"Fejl");
      EXPECT_EQ(log.back().TilEmail, u"");
      ASSERT_EQ(answers.Seen().size(), 1u);
      // The message is compared by its beginning; the reason that follows is the mail layer's own
      // text.
      EXPECT_TRUE(answers.Seen()[0].Text.startsWith("E-mail fejl.....\n"))
          << answers.Seen()[0].Text.toStdString();
    }
  }
  EXPECT_FALSE(QFile::exists(QString::fromStdString(marker)));
  // The failed mail is told in a message box, and the other routes show no notice, so no popup
  // time was recorded.
  EXPECT_TRUE(PopupClock->Popups.empty());
}

// The printer of the row: 1 the list printer, 2 the form printer, any other
// none (the default printer); without a routing row, the list printer.
TEST_F(PrintRouting, PrinterChoiceOfTheRoutingRow) {
  SaveTemplate(120, CoveringLetter());
  AddTempData(u"Linje");
  const struct {
    std::int32_t PrinterNr;
    // For printer 3 the expected list holds one empty name: a printer was asked for, without a
    // name. An empty list would mean that nothing was printed.
    QString Printer;
  } cases[] = {{1, "Listeprinter"}, {2, "Formularprinter"}, {3, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.PrinterNr);
    Printers.clear();
    Route(120, u"1", c.PrinterNr);
    // Without the print dialog the route to the printer opens no window, so no answers are queued.
    Reports->PrintReport(120, false);
    EXPECT_EQ(Printers, QStringList{c.Printer});
  }
  // Delete works on the current row, so the lookup must succeed first.
  ASSERT_TRUE(DM->TUdskriftNr->FindKey({dataset::Variant(120)}));
  DM->TUdskriftNr->Delete();
  Printers.clear();
  TDialogAnswerer answers;
  int pages = 0;
  AnswerPreview(answers, pages);
  Reports->PrintReport(120, true);
  EXPECT_EQ(pages, 1);
  // The name is set before the route is chosen, so it can be checked although the report went to
  // the preview and no printer was made.
  EXPECT_EQ(Reports->Report.PrinterName, "Listeprinter");
  EXPECT_EQ(answers.Unexpected(), 0);
}

// A routing text that is not a number is a conversion error; a missing
// template is a notice for 2000 ms; neither prints.
TEST_F(PrintRouting, BadRoutingTextAndMissingTemplatePrintNothing) {
  // The template has to exist here: without it PrintReport would return with the notice before it
  // reads the routing text, and nothing would be thrown.
  SaveTemplate(120, CoveringLetter());
  Route(120, u"x");
  EXPECT_THROW(Reports->PrintReport(120, true), rtl::EConvertError);
  // Report 130 has a valid route to the printer but no template, so the missing file alone is what
  // stops the print.
  Route(130, u"1");
  Reports->PrintReport(130, true);
  EXPECT_EQ(
      PopupClock->Popups,
      (std::map<std::string, std::uint64_t>{{"Der er ikke designet en udskrift. 130", 2000}}));
  EXPECT_TRUE(Printers.isEmpty());
  EXPECT_FALSE(QFile::exists(PrintFile()));
}

// Whatever the report did to the process formats, "," is the decimal
// separator afterwards.
TEST_F(PrintRouting, DecimalSeparatorIsCommaAfterwards) {
  SaveTemplate(120, CoveringLetter());
  Route(120, u"0");
  TDialogAnswerer answers;
  // The change happens while the preview is open, after PrintReport has set the formats at its
  // start. Only setting them again on the way out can bring the comma back.
  answers.Answer([](QWidget* Dialog) {
    rtl::TFormatSettings s = *rtl::FormatSettings();
    s.DecimalSeparator = '.';
    rtl::SetFormatSettings(s);
    qobject_cast<report::TPreviewDialog*>(Dialog)->Action("Luk")->trigger();
  });
  Reports->PrintReport(120, true);
  EXPECT_EQ(rtl::FormatSettings()->DecimalSeparator, ',');
  EXPECT_EQ(rtl::FormatSettings()->ShortDateFormat, "dd.mm.yyyy");
  EXPECT_EQ(answers.Unexpected(), 0);
}

// Design mode: a missing template is made empty at its path and designed;
// an existing one is loaded into the designer; nothing is printed. The
// switch is told for 2000 ms each way.
TEST_F(PrintRouting, DesignModeOpensTheDesigner) {
  // Routed to the printer on purpose: if design mode were ignored, the print would show in
  // Printers.
  Route(110, u"1");
  Reports->ToggleDesignMode();
  EXPECT_TRUE(Reports->DesignMode());
  const QString path = QStr(Reports->TemplatePath(110));
  std::vector<report::TReportTemplate> designed;
  TDialogAnswerer answers;
  // Keeps a copy of the template the designer was opened with, then leaves without saving. Used
  // for both prints, so designed holds one entry per designer opened.
  const auto closeDesigner = [&](QWidget* Dialog) {
    auto* designer = qobject_cast<report::TReportDesigner*>(Dialog);
    ASSERT_NE(designer, nullptr);
    designed.push_back(designer->Template());
    designer->reject();
  };
  answers.Answer(closeDesigner);
  Reports->PrintReport(110, true);
  ASSERT_TRUE(QFile::exists(path));
  // The first print has written an empty template to the path. The file is then replaced, so that
  // the second print must take the branch that loads it.
  EXPECT_TRUE(report::LoadTemplate(path).Bands.empty());
  SaveTemplate(110, Collection());
  answers.Answer(closeDesigner);
  Reports->PrintReport(110, true);
  ASSERT_EQ(designed.size(), 2u);
  EXPECT_TRUE(designed[0].Bands.empty());
  EXPECT_EQ(designed[1], Collection());
  // Leaving the designer by reject has not changed the file.
  EXPECT_EQ(report::LoadTemplate(path), Collection());
  EXPECT_TRUE(Printers.isEmpty());
  Reports->ToggleDesignMode();
  EXPECT_FALSE(Reports->DesignMode());
  EXPECT_EQ(PopupClock->Popups,
            (std::map<std::string, std::uint64_t>{{"Udskrifter er i design mode", 2000},
                                                  {"Udskrifter er i udskriv mode", 2000}}));
  EXPECT_EQ(answers.Unexpected(), 0);
}

// A damaged template raises an error naming it; nothing is printed and the
// file stays as it was, also in design mode.
TEST_F(PrintRouting, DamagedTemplateIsNeitherPrintedNorOverwritten) {
  // The broken file is written in a block of its own, so it is closed and complete on disk before
  // the first print reads it.
  const QString path = QStr(Reports->TemplatePath(120));
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The text breaks off inside the list of bands, so it cannot be read as a whole template.
    f.write("{\"format\": \"morvat-report\", \"version\": 1, \"bands\": [");
  }
  Route(120, u"1");
  // Printing first, then design mode: the single switch in the second round turns the mode on, and
  // TearDown turns it off again.
  for (bool design : {false, true}) {
    if (design) Reports->ToggleDesignMode();
    try {
      Reports->PrintReport(120, false);
      ADD_FAILURE() << "no error";
    } catch (const report::EReportError& e) {
      // The message must name the template, so that a user can tell which file is damaged.
      EXPECT_NE(e.Message().find("120.fr3"), std::string::npos) << e.Message();
    }
  }
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "{\"format\": \"morvat-report\", \"version\": 1, \"bands\": [");
  EXPECT_TRUE(Printers.isEmpty());
}

// The seven reports from a small database: each previewed and exported to
// PDF from the preview; the PDF's text, title, author, subject and pages are
// read back with poppler's tools, and its pages turned into PNG pictures
// (kept in MORVAT_REPORT_PICTURES when that names a folder, for people to
// look at).
TEST_F(PrintRouting, TheSevenReportsFromTheDatabase) {
  // Three customers with different parts to play: 1001 has the address for the advice form, 1002
  // has Danish letters in the name, and 1003 is the one agreement that report 100 is expected to
  // count.
  AddCustomerWith(u"1001", u"AKTIV", u"Jensen ApS",
                  {{u"Adresse1", dataset::Variant(u"Vestergade 12")},
                   {u"PostNr", dataset::Variant(u"8000")},
                   {u"ByNavn", dataset::Variant(u"Aarhus C")},
                   {u"Email", dataset::Variant(u"jensen@example.dk")}});
  AddCustomerWith(u"1002", u"AKTIV", u"Ærø Møbler", {});
  AddCustomerWith(u"1003", u"OPRET", u"Nyborg Tømrer",
                  {{u"CvrNummer", dataset::Variant(u"12345678")},
                   {u"BankRegNr", dataset::Variant(u"1234")},
                   {u"BankKonto", dataset::Variant(u"0001234567")}});
  const rtl::TDateTime first = EncodeDate(2025, 3, 10), second = EncodeDate(2025, 3, 17);
  AddDraftLine(u"1001", u"F1", 1500, first);
  // The negative amount checks sign and sums: 1500 - 75.25 gives 1.424,75 for the first date, and
  // with 1.234.567,89 from the second date the total is 1.235.992,64.
  AddDraftLine(u"1002", u"K7", -75.25, first);
  AddDraftLine(u"1001", u"F2", 1234567.89, second);
  // Opened after the draft lines are posted, since the queries deliver what the tables held when
  // they were opened.
  ComputeCollection();
  mtest::ReportAppTest::OpenQuery(*DM->QueryAft, tolva::QueryAftLines);
  {
    // One result row serves both 140 and 150, which read the same table.
    morvat::TMORVATTable& t = *DM->TLogFil2;
    t.Insert();
    t.FieldByName(u"Konto")->SetAsString(u"1001");
    t.FieldByName(u"Tekst")->SetAsString(u"Betaling modtaget");
    t.FieldByName(u"Status")->SetAsString(u"INDBETALT");
    t.FieldByName(u"Belob")->SetAsFloat(1500);
    t.FieldByName(u"Dato")->SetAsDateTime(first);
    t.Post();
  }
  std::u16string receipt;
  // Enough lines to make the receipt's memo run over several pages; the case below demands at
  // least three, with the first and the last line both present.
  for (int i = 1; i <= 200; ++i)
    receipt += u"Kvitteringslinje " + rtl::AnsiToWide(std::to_string(i)) + u" fra Nets\r\n";

  // Title is the Notat of the routing row, not the caption inside the template. Texts are pieces
  // that must appear in the PDF's text, in any order.
  struct TCase {
    std::int32_t Nr;
    report::TReportTemplate Template;
    QString Title;
    QStringList Texts;
    int MinPages;
  };
  const std::vector<TCase> cases = {
      {100, Agreements(), "Nets Aftaler", {"Nyborg Tømrer", "12345678", "Antal: 1"}, 1},
      {110,
       Collection(),
       "Nets Opkrævninger",
       {"Trækdato 10.03.2025", "Trækdato 17.03.2025", "1.500,00", "-75,25", "1.424,75",
        "1.234.567,89", "1.235.992,64", "Jensen ApS", "Ærø Møbler"},
       1},
      {120, CoveringLetter(), "Følgebrev", {"Filen PBSDataSend.TXT er sendt til Nets."}, 1},
      {130,
       Receipt(),
       "Følgebrev",
       {"Kvitteringslinje 1 fra Nets", "Kvitteringslinje 200 fra Nets"},
       3},
      {140, ResultLog("Aftaler modtaget"), "Logfil", {"INDBETALT", "1.500,00", "10.03.2025"}, 1},
      {150, ResultLog("Indbetalinger modtaget"), "Logfil", {"Betaling modtaget", "1.500,00"}, 1},
      {300,
       AdviceForm(),
       "EmailAdvis",
       {"Jensen ApS", "Vestergade 12", "8000 Aarhus C", "Kundenr. 1001", "1.500,00",
        "1.236.067,89"},
       1},
  };
  const QString keep = qEnvironmentVariable("MORVAT_REPORT_PICTURES");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Nr);
    // Reports 120 and 130 read the same table, so it is emptied each round; otherwise the receipt
    // would also print the line of the covering letter.
    DM->TTempData->First();
    while (!DM->TTempData->IsEmpty())
      DM->TTempData->Delete();
    if (c.Nr == 120) AddTempData(u"Filen PBSDataSend.TXT er sendt til Nets.");
    if (c.Nr == 130) AddTempData(u"Kvittering", receipt);
    if (c.Nr == 300) {
      // The lookup by Konto needs the index on that field to be the active one.
      DM->TStamOpl2->SetIndexName(u"KontoIdx");
      ASSERT_TRUE(DM->TStamOpl2->FindKey({dataset::Variant(u"1001")}));
      // The filter is switched off while its text changes and then on again. With it the form
      // shows F1 and F2 of customer 1001: 1500 + 1234567.89 gives 1.236.067,89.
      DM->QueryOpk3->SetFiltered(false);
      DM->QueryOpk3->SetFilterText(u"Konto='1001'");
      DM->QueryOpk3->SetFiltered(true);
    }
    SaveTemplate(c.Nr, c.Template);
    Route(c.Nr, u"0");
    const QString pdf = FilePath(u"report.pdf");
    // The rounds export to the same name, so an old file must not pass for the new one.
    QFile::remove(pdf);
    TDialogAnswerer answers;
    int pages = 0;
    AnswerPreview(answers, pages, pdf);
    Reports->PrintReport(c.Nr, true);
    ASSERT_TRUE(QFile::exists(pdf));
    const QString info = RunTool("pdfinfo", {pdf});
    EXPECT_EQ(PdfInfoValue(info, "Title"), c.Title);
    // The page count that the preview showed has to match the exported file.
    EXPECT_EQ(PdfInfoValue(info, "Pages").toInt(), pages);
    EXPECT_GE(pages, c.MinPages);
    // The firm's name and the program's name are looked for in the PDF's metadata, because the
    // firm's name also stands on the page itself.
    const QString meta = RunTool("pdfinfo", {"-meta", pdf});
    EXPECT_TRUE(meta.contains("Bødker Data ApS")) << meta.toStdString();
    EXPECT_TRUE(meta.contains("TOLVA"));
    const QString text = RunTool("pdftotext", {"-layout", pdf, "-"});
    for (const QString& expected : c.Texts)
      EXPECT_TRUE(text.contains(expected)) << expected.toStdString() << "\n" << text.toStdString();
    EXPECT_TRUE(text.contains("Bødker Data ApS"));
    const QString pictures = FilePath(u"png");
    QDir().mkpath(pictures);
    RunTool("pdftoppm", {"-png", "-r", "60", pdf, pictures + "/r" + QString::number(c.Nr)});
    // pdftoppm writes one file per page and appends the page number to the prefix, so the files
    // that match the report number count its pages.
    EXPECT_EQ(QDir(pictures).entryList({"r" + QString::number(c.Nr) + "-*.png"}).size(), pages);
    if (!keep.isEmpty()) {
      QDir().mkpath(keep);
      QFile::copy(pdf, keep + "/" + QString::number(c.Nr) + ".pdf");
      for (const QString& png : QDir(pictures).entryList({"r" + QString::number(c.Nr) + "-*.png"}))
        QFile::copy(pictures + "/" + png, keep + "/" + png);
    }
    EXPECT_EQ(answers.Unexpected(), 0);
  }
}

// The report sent by mail: through msmtp to a real SMTP server on loopback,
// as "EmailFormular.PDF" titled "FENNIK Formular"; logged "OK" with the
// customer and the receipt memo; told for 1500 ms after a pause of 1000 ms.
TEST_F(PrintRouting, MailReportAsPdfSendsTheFormThroughTheSendmailProgram) {
  SetSystem(u"EmailFra", dataset::Variant(u"advis@boedker.dk"));
  SetSystem(u"EmailNavn", dataset::Variant(u"Bødker Advis"));
  SetSystem(u"BenytOutLookTxt", dataset::Variant(u"Hermed formularen.\r\nVenlig hilsen Bødker"));
  AddCustomerWith(u"1001", u"AKTIV", u"Jensen ApS",
                  {{u"Email", dataset::Variant(u"jensen@example.dk")}});
  AddDraftLine(u"1001", u"F1", 1500, EncodeDate(2025, 3, 10));
  ComputeCollection();
  // Puts the customer view on 1001. PrintReport takes the recipient from this row, and the log row
  // takes its Konto from it.
  DM->TStamOpl2->SetIndexName(u"KontoIdx");
  ASSERT_TRUE(DM->TStamOpl2->FindKey({dataset::Variant(u"1001")}));
  SaveTemplate(300, AdviceForm());
  Route(300, u"2");
  // Each memo line is logged with a line end after it, so this single line comes back with "\r\n"
  // at its end.
  Reports->ReceiptMemo = {u"Sendt via Outlook, se kopi i Sendt post."};
  QDir().mkpath(FilePath(u"mails"));
  QDir().mkpath(FilePath(u"msmtp"));
  mtest::TLoopbackSmtpServer server(File("mails"));
  mtest::TMsmtpSendmail msmtp(File("msmtp"), server.Port());
  // The form as it lies in EmailTemp while the sendmail program runs.
  const std::string formCopy = File("form-copy.pdf");
  // The script copies the form first and then hands over with exec, so msmtp gets the same
  // arguments and standard input, and its exit status is the one the program sees.
  TSendmailProgram sendmail(
      WriteScript(File("copying-sendmail.sh"), "cp '" + ui::QStr(Folder()).toStdString() +
                                                   "/EmailTemp/EmailFormular.PDF' '" + formCopy +
                                                   "' && exec '" + msmtp.Program() + "' \"$@\""));

  Reports->PrintReport(300, true);

  const std::vector<mtest::TReceivedMail> mails = server.Received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].From, "advis@boedker.dk");
  EXPECT_EQ(mails[0].Recipients, std::vector<std::string>{"jensen@example.dk"});
  const mtest::TMimeMessage m = mtest::SplitMime(mails[0].Content);
  EXPECT_EQ(mtest::DecodeHeader(m.Top.Header("Subject")), "Formular/Nota fra Bødker Data ApS");
  const std::string from = mtest::DecodeHeader(m.Top.Header("From"));
  EXPECT_NE(from.find("Bødker Advis"), std::string::npos) << from;
  EXPECT_NE(from.find("<advis@boedker.dk>"), std::string::npos) << from;
  // Part 0 is the text of the mail, part 1 the attached form.
  ASSERT_EQ(m.Parts.size(), 2u);
  std::string body = mtest::DecodeQuotedPrintable(m.Parts[0].Body);
  // Removes the carriage returns, so the comparison does not depend on how line ends were sent.
  std::erase(body, '\r');
  EXPECT_EQ(body, "Hermed formularen.\nVenlig hilsen Bødker");
  EXPECT_NE(m.Parts[1].Header("Content-Type").find("application/pdf"), std::string::npos);
  EXPECT_NE(m.Parts[1].Header("Content-Disposition").find("EmailFormular.PDF"), std::string::npos);
  const std::string pdf = mtest::DecodeBase64(m.Parts[1].Body);
  // Compares all bytes: the attachment is the file that lay in the folder while the mail was
  // handed over.
  EXPECT_EQ(pdf, mtest::TempDir::ReadFile(formCopy));
  {
    QFile f(FilePath(u"received.pdf"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(pdf.data(), static_cast<qint64>(pdf.size()));
  }
  EXPECT_EQ(PdfInfoValue(RunTool("pdfinfo", {FilePath(u"received.pdf")}), "Title"),
            "FENNIK Formular");
  const QString text = RunTool("pdftotext", {"-layout", FilePath(u"received.pdf"), "-"});
  EXPECT_TRUE(text.contains("Jensen ApS"));
  EXPECT_TRUE(text.contains("1.500,00"));
  // The form has to be gone after the hand-over, so that it cannot be taken for the next
  // customer's.
  EXPECT_FALSE(QFile::exists(FilePath(u"EmailTemp/EmailFormular.PDF")));

  const std::vector<mtest::TEmailLogRow> log = EmailLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Status, u"OK");
  EXPECT_EQ(log[0].Konto, u"1001");
  EXPECT_EQ(log[0].Initial, u"");
  EXPECT_EQ(log[0].TilEmail, u"jensen@example.dk");
  EXPECT_EQ(log[0].Vedr, u"Formular/Nota fra Bødker Data ApS");
  EXPECT_EQ(log[0].Tekst, u"Sendt via Outlook, se kopi i Sendt post.\r\n");
  // The clock stands at noon, but the logged date carries no time of day.
  EXPECT_EQ(log[0].Dato, EncodeDate(2025, 3, 5));
  EXPECT_EQ(
      PopupClock->Popups,
      (std::map<std::string, std::uint64_t>{{"E-mail er sendt til: jensen@example.dk", 1500}}));
  // Just the wait before the form is made falls outside a popup; the 1500 ms of the notice are
  // booked under its text above.
  EXPECT_EQ(PopupClock->Paused, 1000u);
}

// A missing template is the message "E-mail fejl....." and nothing else; a
// form that cannot be made, and a mail that the sendmail program refuses,
// are logged "Fejl" and told with the reason; no earlier form is sent.
TEST_F(PrintRouting, MailReportAsPdfFailures) {
  SetSystem(u"EmailFra", dataset::Variant(u"advis@boedker.dk"));
  AddCustomerWith(u"1001", u"AKTIV", u"Jensen ApS", {});
  ComputeCollection();
  {
    TDialogAnswerer answers;
    answers.Press("OK");
    // No template has been saved yet, so the call ends at its first check with the bare message
    // and an empty log.
    EXPECT_FALSE(Reports->MailReportAsPdf(300, Reports->TemplatePath(300), u"a@b.dk"));
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Text, "E-mail fejl.....");
    EXPECT_TRUE(EmailLog().empty());
  }
  // A form of the previous customer is still there; this one cannot be made.
  {
    QFile old(FilePath(u"EmailTemp/EmailFormular.PDF"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // Stands for a leftover form. If the failed attempt sent or kept it, the checks on the marker
    // and on this path below would show it.
    old.write("%PDF-1.4 the previous customer's form");
  }
  report::TReportTemplate broken = AdviceForm();
  // Object 1 of the title band prints the customer's name. The field named here does not exist, so
  // the form cannot be made, and the error text must contain the field's name.
  broken.Bands[0].Objects[1].Text = "[Kunder.\"Ukendt\"]";
  SaveTemplate(300, broken);
  const std::string marker = File("sendmail-ran");
  {
    TSendmailProgram sendmail(WriteScript(File("sendmail.sh"), "touch " + marker));
    TDialogAnswerer answers;
    answers.Press("OK");
    EXPECT_FALSE(Reports->MailReportAsPdf(300, Reports->TemplatePath(300), u"a@b.dk"));
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_TRUE(answers.Seen()[0].Text.startsWith("E-mail fejl.....\n"));
    EXPECT_TRUE(answers.Seen()[0].Text.contains("Ukendt")) << answers.Seen()[0].Text.toStdString();
  }
  // The failure came while the form was being made, so the mail was not handed to the program at
  // all.
  EXPECT_FALSE(QFile::exists(QString::fromStdString(marker)));
  EXPECT_FALSE(QFile::exists(FilePath(u"EmailTemp/EmailFormular.PDF")));
  // The sendmail program refuses the mail.
  SaveTemplate(300, AdviceForm());
  {
    // Reads all of the mail before it refuses, so the sender does not fail on a closed pipe.
    // Status 75 and the error text must then both appear in the message.
    TSendmailProgram sendmail(
        WriteScript(File("refuse.sh"), "cat >/dev/null; echo 'postkø fuld' >&2; exit 75"));
    TDialogAnswerer answers;
    answers.Press("OK");
    EXPECT_FALSE(Reports->MailReportAsPdf(300, Reports->TemplatePath(300), u"a@b.dk"));
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Text,
              "E-mail fejl.....\nsendmail afsluttede med status 75: postkø fuld");
  }
  const std::vector<mtest::TEmailLogRow> log = EmailLog();
  // Three calls but two rows: the call without a template returned before the log was written.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Status, u"Fejl");
  EXPECT_EQ(log[1].Status, u"Fejl");
  EXPECT_EQ(log[1].TilEmail, u"a@b.dk");
  EXPECT_TRUE(PopupClock->Popups.empty());
  EXPECT_FALSE(QFile::exists(FilePath(u"EmailTemp/EmailFormular.PDF")));
}

}  // namespace reports_test
