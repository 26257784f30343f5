// Every numbered report of a sample company, from a template made in the
// designer's format, printed to PDF: the text of the pages (pdftotext) holds
// the company, the rows and the totals, amounts and dates written the Danish
// way.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QString>

#include "app/report_test_fixture.h"
#include "app/reports.h"
#include "platform/rtl/currency.h"
#include "testing/app/sample_company.h"

namespace numbered_reports_test {

using mtest::ReportAppTest;

// The text of a PDF as pdftotext lays it out.
QString PdfText(const QString& Pdf) {
  QProcess process;
  process.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), Pdf, QStringLiteral("-")});
  if (!process.waitForFinished(60000)) return {};
  return QString::fromUtf8(process.readAllStandardOutput());
}

class NumberedReportsTest : public ReportAppTest {
 public:
  void SetUp() override {
    ReportAppTest::SetUp();
    mtest::FillSampleCompany(*DM, FolderWithDelimiter());
    mtest::WriteSampleReportTemplates(FolderWithDelimiter());
    Reports->EnsureReportRows();
    ComputeCollection();
    OpenQuery(*DM->QueryAft, tolva::QueryAftLines);
    // A receipt's lines, and result lines of a payment file.
    DM->TTempData->Insert();
    DM->TTempData->FieldByName(u"MemoTxt")
        ->SetAsString(
            u"Kvittering for modtaget fil\rAntal poster: 5\rBeløb i alt: 1.234.666.264,05");
    DM->TTempData->Post();
    DM->ClearResultLog();
    DM->AddResultLogRow(u"1001", u"Betaling modtaget", u"INDBETALT",
                        1234 * rtl::CurrencyScale + 5000, rtl::EncodeDate(2025, 3, 20));
    DM->AddResultLogRow(mtest::LongCustomerNumber, u"Betaling afvist", u"AFVIST",
                        -75 * rtl::CurrencyScale, rtl::EncodeDate(2025, 3, 20));
    DM->TLogFil2->Refresh();
    // The advice form is of one customer, as its caller leaves the views.
    DM->QueryOpk3->SetFiltered(false);
    DM->QueryOpk3->SetFilterText(u"Konto='1001'");
    DM->QueryOpk3->SetFiltered(true);
    DM->TStamOpl2->SetIndexName(u"KontoIdx");
    ASSERT_TRUE(DM->TStamOpl2->FindKey({dataset::Variant(std::u16string(u"1001"))}));
  }

  // Prints report Nr to a PDF as printing prepares it; its text.
  QString Printed(int Nr) {
    EXPECT_TRUE(Reports->LoadNumberedReport(Nr));
    Reports->Report.PrepareReport();
    const QString pdf =
        ui::QStr(FolderWithDelimiter()) + QString::number(Nr) + QStringLiteral(".pdf");
    Reports->Report.ExportPdf(pdf);
    EXPECT_TRUE(QFile::exists(pdf));
    return PdfText(pdf);
  }
};

TEST_F(NumberedReportsTest, EveryNumberPrintsTheSampleCompanyToPdf) {
  const QString company = ui::QStr(mtest::SampleCompanyName);
  struct TCase {
    int Nr;
    QStringList Texts;
  };
  const TCase cases[] = {
      {100,
       {"Aftaler til Nets", "1004", QString::fromUtf8("Fællesskabet Grønnegården"), "OPRET", "2002",
        "SLET", "Side 1 af 1"}},
      {110,
       {"Opkrævninger", "Nets trækdato", "20.03.2025", QString::fromUtf8("Søren Ærø Østergård"),
        "1.234,50", "98.765,43", "1.234.567.890,12", "-75,00", "1.234.668.265,05",
        "12345678901234"}},
      {120, {QString::fromUtf8("Følgebrev"), "Kvittering for modtaget fil", "Antal poster: 5"}},
      {130, {"Kvittering fra Nets", "1.234.666.264,05"}},
      {140, {"Aftaler fra Nets", "INDBETALT", "AFVIST", "-75,00", "1.159,50"}},
      {150, {"Indbetalinger fra Nets", "Betaling afvist", "12345678901234", "1.234,50"}},
      {tolva::AdviceFormReport,
       {"Advisering", QString::fromUtf8("Til: Søren Ærø Østergård, Åboulevarden 12, 2. th."),
        "20.03.2025", "Vandafledning marts", "1.234,50", QString::fromUtf8("Trækkes i alt")}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Nr);
    const QString text = Printed(c.Nr);
    EXPECT_TRUE(text.contains(company)) << text.toStdString();
    for (const QString& expected : c.Texts)
      EXPECT_TRUE(text.contains(expected)) << expected.toStdString() << "\n" << text.toStdString();
  }
  // The advice form holds its customer's lines only.
  EXPECT_FALSE(Printed(tolva::AdviceFormReport).contains(QStringLiteral("5102")));
}

}  // namespace numbered_reports_test
