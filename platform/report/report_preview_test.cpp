/*
 * Drives the preview dialog and the report's printing from end to end on one report of three
 * pages, with no printer and nobody at the screen. Answers to modal dialogs are queued before the
 * call that opens them, because that call returns only once the dialog is closed. Results are read
 * back from the files written, with pdfinfo for the page count and pdftotext for the text, so both
 * tools must be installed. Tests that print first route the output to a file in the temporary
 * folder.
 */
#include "platform/report/report_preview.h"

#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QAction>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QRegularExpression>
#include <QTreeWidget>

#include "platform/report/report_fixture.h"

namespace report_preview_test {

using namespace report;

// A report of three pages with five date groups.
class Viewing : public rtest::TReportTest {
 protected:
  // Thirty lines to a day by integer division: 10 to 13 March get thirty each and 14 March the
  // last ten. The outline test relies on these five dates, and several tests on the three pages
  // they fill.
  Viewing() {
    std::vector<rtest::TLine> lines;
    for (int i = 0; i < 130; ++i)
      lines.push_back({rtl::EncodeDate(2025, 3, 10) + i / 30, u"1", u"Kunde", 100.0});
    Report.DataSets.Attach("Data", OpenData(rtest::MakeLines(lines)));
    Report.Template = rtest::ListTemplate();
    Report.FileName = "110.fr3";
    Report.PdfInfo = {"Nets Opkrævninger", "Bødker Å/S", "TOLVA"};
    Report.PrepareReport();
  }
  // The factory set by PrintToFiles captures this fixture, so it must be gone before the fixture
  // is.
  ~Viewing() override { SetPrinterFactory(nullptr); }

  // Prints go to PDF files here; the printer names asked for are kept.
  void PrintToFiles() {
    // Each print writes the same print.pdf, so PrintedPages tells about the latest one.
    SetPrinterFactory([this](const QString& Name) {
      Printers.append(Name);
      auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
      printer->setOutputFormat(QPrinter::PdfFormat);
      printer->setOutputFileName(Path("print.pdf"));
      return printer;
    });
  }
  // The count as text, such as "3". Without a Pages line in the output it is empty, and the
  // comparison in the test fails.
  QString PrintedPages() {
    const QString info = rtest::RunTool("pdfinfo", {Path("print.pdf")});
    const QRegularExpressionMatch m = QRegularExpression("Pages:\\s+(\\d+)").match(info);
    return m.captured(1);
  }

  TReport Report;
  QStringList Printers;
};

TEST_F(Viewing, PreviewShowsThePagesAt100PercentWithOutlineAndNavigator) {
  const int pages = static_cast<int>(Report.Pages().Pages.size());
  ASSERT_EQ(pages, 3);
  TPreviewDialog preview(Report.Pages(), {"", Report.PdfInfo});
  preview.show();
  EXPECT_EQ(preview.windowTitle(), "Nets Opkrævninger");
  EXPECT_EQ(preview.PageCount(), 3);
  EXPECT_EQ(preview.Preview()->pageCount(), 3);
  EXPECT_EQ(preview.Preview()->zoomFactor(), 1.0);
  EXPECT_EQ(preview.CurrentPage(), 1);

  preview.Action("Næste side")->trigger();
  EXPECT_EQ(preview.CurrentPage(), 2);
  preview.Action("Sidste side")->trigger();
  EXPECT_EQ(preview.CurrentPage(), 3);
  // Already on the last page: the request for page 4 is held at 3.
  preview.Action("Næste side")->trigger();
  EXPECT_EQ(preview.CurrentPage(), 3);
  preview.Action("Første side")->trigger();
  EXPECT_EQ(preview.CurrentPage(), 1);
  preview.Action("Zoom ind")->trigger();
  EXPECT_GT(preview.Preview()->zoomFactor(), 1.0);
  preview.Action("100 %")->trigger();
  EXPECT_EQ(preview.Preview()->zoomFactor(), 1.0);

  // The outline lists the groups; each leads to its page.
  QTreeWidget* outline = preview.Outline();
  ASSERT_EQ(outline->topLevelItemCount(), 5);
  EXPECT_EQ(outline->topLevelItem(0)->text(0), "Dato: 10.03.2025");
  EXPECT_EQ(outline->topLevelItem(4)->text(0), "Dato: 14.03.2025");
  // Emitting the signal directly spares the test from finding the row's position on the screen.
  emit outline->itemClicked(outline->topLevelItem(4), 0);
  EXPECT_EQ(preview.CurrentPage(), Report.Pages().Outline[4].Page + 1);
  // The preview stood on page 1 before the click, so this shows that the entry really moved it.
  EXPECT_GT(preview.CurrentPage(), 1);

  // Nothing in it edits: no editable widget at all.
  EXPECT_EQ(preview.findChildren<QLineEdit*>().size(),
            preview.findChildren<QAbstractSpinBox*>().size());  // the page number's own edit

  // Its exports write what the pages hold.
  preview.Export(TExportKind::Pdf, Path("quick.pdf"));
  EXPECT_TRUE(
      rtest::RunTool("pdfinfo", {Path("quick.pdf")}).contains(QRegularExpression("Pages:\\s+3")));
  preview.Export(TExportKind::Csv, Path("quick.csv"));
  EXPECT_TRUE(QFile::exists(Path("quick.csv")));
}

// The modal preview of TReport: a dialog the user closes.
TEST_F(Viewing, ShowPreparedReportIsModal) {
  mtest::TDialogAnswerer answers;
  int seenPages = 0;
  // A failed ASSERT leaves only this lambda, not the test; seenPages then stays 0 and the check
  // below fails as well.
  answers.Answer([&](QWidget* Dialog) {
    auto* preview = qobject_cast<TPreviewDialog*>(Dialog);
    ASSERT_NE(preview, nullptr);
    seenPages = preview->PageCount();
    preview->Action("Luk")->trigger();
  });
  Report.ShowPreparedReport();
  EXPECT_EQ(seenPages, 3);
  EXPECT_EQ(answers.Unexpected(), 0);
}

// An export asks where to save the file: the dialog saves ("Gem"), it does
// not open; cancelled, nothing is written.
TEST_F(Viewing, ExportsAskWhereToSave) {
  TPreviewDialog preview(Report.Pages(), {"", Report.PdfInfo});
  mtest::TDialogAnswerer answers;
  // The first dialog is cancelled, the second one gets a file name and is saved.
  answers.Answer([](QWidget* Dialog) { qobject_cast<QDialog*>(Dialog)->reject(); });
  preview.Action("Hurtig PDF")->trigger();
  answers.Answer([&](QWidget* Dialog) {
    mtest::TDialogAnswerer::TypeText(Dialog, Path("gemt.pdf"));
    mtest::TDialogAnswerer::PressButton(Dialog, "Gem");
  });
  preview.Action("Hurtig PDF")->trigger();
  ASSERT_EQ(answers.Seen().size(), 2u);
  for (const auto& seen : answers.Seen()) {
    EXPECT_TRUE(seen.Buttons.contains("Gem")) << seen.Buttons.join("|").toStdString();
    EXPECT_FALSE(seen.Buttons.contains(QString::fromUtf8("Åbn")));
  }
  EXPECT_TRUE(
      rtest::RunTool("pdfinfo", {Path("gemt.pdf")}).contains(QRegularExpression("Pages:\\s+3")));
  // Only the second answer's file is there, so the cancelled export left nothing behind.
  EXPECT_EQ(QDir(Path("")).entryList({"*.pdf"}), QStringList{"gemt.pdf"});
  EXPECT_EQ(answers.Unexpected(), 0);
}

// Printing goes to the routed printer's name; every page is printed.
TEST_F(Viewing, PrintGoesToTheNamedPrinter) {
  PrintToFiles();
  Report.PrinterName = "Formularprinter";
  EXPECT_TRUE(Report.Print(false));
  EXPECT_EQ(Printers, QStringList{"Formularprinter"});
  EXPECT_EQ(PrintedPages(), "3");
  // Taken from the last page, it shows that page number and total were both filled in.
  EXPECT_TRUE(rtest::RunTool("pdftotext", {Path("print.pdf"), "-"}).contains("Side 3 af 3"));
}

// With the print dialog: cancel prints nothing; OK prints.
TEST_F(Viewing, PrintDialogCanCancel) {
  PrintToFiles();
  mtest::TDialogAnswerer answers;
  QStringList buttons;
  answers.Answer([&](QWidget* Dialog) {
    // Read while the dialog is still open and checked at the end of the test.
    buttons = mtest::TDialogAnswerer::Read(Dialog).Buttons;
    qobject_cast<QDialog*>(Dialog)->reject();
  });
  EXPECT_FALSE(Report.Print(true));
  // Has to be checked here, since the second print creates this very file.
  EXPECT_FALSE(QFile::exists(Path("print.pdf")));
  answers.Answer([&](QWidget* Dialog) { qobject_cast<QDialog*>(Dialog)->accept(); });
  EXPECT_TRUE(Report.Print(true));
  EXPECT_EQ(PrintedPages(), "3");
  EXPECT_EQ(answers.Unexpected(), 0);
  EXPECT_FALSE(buttons.isEmpty());
}

}  // namespace report_preview_test
