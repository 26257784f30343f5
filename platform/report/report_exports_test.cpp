#include "platform/report/report_exports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QRegularExpression>

#include "platform/report/report_fixture.h"
#include "platform/ui/qt_text.h"
#include "testing/mail/smtp_server.h"

namespace report_exports_test {

using namespace report;
using rtest::Band;
using rtest::Text;

class Exports : public rtest::TReportTest {
 protected:
  // The list of the sample lines, prepared.
  void PrepareList(std::vector<rtest::TLine> Lines = rtest::SampleLines()) {
    Report.DataSets.Attach("Data", OpenData(rtest::MakeLines(Lines)));
    Report.Template = rtest::ListTemplate();
    Report.FileName = "110.fr3";
    Report.PdfInfo = {"Nets Opkrævninger", "Bødker Å/S", "TOLVA"};
    Report.PrepareReport();
  }
  QByteArray Read(const QString& Path) {
    QFile f(Path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << Path.toStdString();
    return f.readAll();
  }

  TReport Report;
};

// One line per band that holds text, its texts left to right, ";" between
// them, Windows-1252 bytes, CR LF; a text with ";" quoted; a character the
// code page lacks as "?". The bytes are written here by hand.
TEST_F(Exports, CsvBytes) {
  const rtl::TDateTime day = rtl::EncodeDate(2025, 3, 10);
  Report.DataSets.Attach("Data",
                         OpenData(rtest::MakeLines({{day, u"1001", u"Bødker Å/S", 1500},
                                                    {day, u"1003", u"Søren; \"Øst\"", -75.25},
                                                    {day, u"1005", u"Łukasz €", 0.5}})));
  TReportBand data = Band(TBandKind::MasterData, 5,
                          {Text(140, 0, 40, "[Data.\"Belob\"]", "###,###,##0.00", TAlign::Right),
                           Text(0, 0, 25, "[Data.\"Konto\"]"), Text(25, 0, 80, "[Data.\"Navn\"]")});
  data.DataSet = "Data";
  TReportObject line;
  line.Kind = TObjectKind::Line;
  Report.Template.Bands = {
      Band(TBandKind::PageHeader, 8,
           {Text(0, 0, 25, "Konto"), Text(25, 0, 80, "Navn"), Text(140, 0, 40, "Beløb"), line}),
      data,
      Band(TBandKind::Summary, 8,
           {Text(140, 1, 40, "[SUM(Data.\"Belob\")]", "###,###,##0.00"), Text(25, 1, 80, "I alt")}),
      Band(TBandKind::PageFooter, 8, {line})};
  Report.PrepareReport();
  const QString path = Path("liste.csv");
  Report.ExportCsv(path);
  const QByteArray expected =
      "Konto;Navn;Bel\xF8"
      "b\r\n"
      "1001;B\xF8"
      "dker \xC5/S;1.500,00\r\n"
      "1003;\"S\xF8ren; \"\"\xD8st\"\"\";-75,25\r\n"
      "1005;?ukasz \x80;0,50\r\n"
      "I alt;1.425,25\r\n";
  EXPECT_EQ(Read(path), expected);
}

// The workbook reads back as a zip whose members' checksums hold, with one
// sheet of the same rows: texts as shared strings, amounts and dates as
// numbers in their formats.
TEST_F(Exports, XlsxReadsBack) {
  PrepareList();
  const QString path = Path("liste.xlsx");
  Report.ExportXlsx(path);
  EXPECT_FALSE(QFile::exists(Path(".liste.xlsx.part")));
  // Python's zipfile checks every member's CRC; the cells are listed as
  // "row column type value", shared strings resolved.
  const char* script = R"py(
import sys, zipfile, re
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None, "bad CRC"
names = z.namelist()
print("sheets", len([n for n in names if n.startswith("xl/worksheets/sheet")]))
strings = re.findall(r"<t[^>]*>([^<]*)</t>", z.read("xl/sharedStrings.xml").decode("utf-8"))
sheet = z.read("xl/worksheets/sheet1.xml").decode("utf-8")
for ref, attrs, body in re.findall(r'<c r="([A-Z]+[0-9]+)"([^>]*)>(.*?)</c>', sheet):
    value = re.search(r"<v>([^<]*)</v>", body).group(1)
    if 't="s"' in attrs:
        print(ref, "s", strings[int(value)])
    else:
        print(ref, "n", value)
styles = z.read("xl/styles.xml").decode("utf-8")
print("formats", " | ".join(re.findall(r'formatCode="([^"]*)"', styles)))
)py";
  const QStringList lines =
      rtest::RunTool("/usr/bin/python3", {"-c", script, path}).split(u'\n', Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_EQ(lines.first(), "sheets 1");
  auto has = [&](const QString& Line) {
    EXPECT_TRUE(lines.contains(Line)) << Line.toStdString() << " in\n"
                                      << lines.join(u'\n').toStdString();
  };
  has("A1 s Opkrævninger");
  has("A2 s Konto");
  has("C2 s Beløb");
  has("A3 s Dato: 10.03.2025");
  has("A4 s 1001");
  has("B4 s Bødker Å/S");
  has("C4 n 1500");
  has("C6 n -75.25");
  // A row holds its band's texts from the left: the footer's sum is its
  // second cell.
  has("A7 s I alt for dato");
  has("B7 n 1675.25");
  has("C9 n 1234567.89");
  has("B12 n 1236253.14");
  EXPECT_TRUE(lines.last().contains("###,###,##0.00")) << lines.last().toStdString();
}

// One JPEG picture per page, A4 at 150 dots per inch; all of them or none.
TEST_F(Exports, JpegPerPageAt150Dpi) {
  std::vector<rtest::TLine> lines;
  for (int i = 0; i < 70; ++i)
    lines.push_back({rtl::EncodeDate(2025, 3, 10), u"1", u"n", 1.0});
  PrepareList(lines);
  ASSERT_EQ(Report.Pages().Pages.size(), 2u);
  const QStringList files = Report.ExportJpeg(Path("liste.jpg"));
  EXPECT_EQ(files, (QStringList{Path("liste_1.jpg"), Path("liste_2.jpg")}));
  for (const QString& file : files) {
    QImageReader reader(file);
    EXPECT_EQ(reader.format(), "jpeg");
    EXPECT_EQ(reader.size(), QSize(1240, 1754));
  }
  // The second page cannot be written (a folder has its name): the first
  // goes again, the export is whole or not there.
  ASSERT_TRUE(QDir().mkpath(Path("andet_2.jpg")));
  EXPECT_THROW(Report.ExportJpeg(Path("andet.jpg")), EReportError);
  EXPECT_FALSE(QFile::exists(Path("andet_1.jpg")));
}

// The PDF: its pages, its title in the document information, author and
// subject in the XMP metadata, the Liberation fonts embedded, and the
// Danish texts and numbers found again as text.
TEST_F(Exports, PdfPagesMetadataFontsAndText) {
  std::vector<rtest::TLine> lines = rtest::SampleLines();
  for (int i = 0; i < 60; ++i)
    lines.push_back({rtl::EncodeDate(2025, 3, 24), u"2000", u"Kunde æøå", 1.0});
  PrepareList(lines);
  const QString path = Path("liste.pdf");
  Report.ExportPdf(path);
  const QString info = rtest::RunTool("pdfinfo", {path});
  EXPECT_TRUE(info.contains(QRegularExpression("Pages:\\s+2\n"))) << info.toStdString();
  EXPECT_TRUE(info.contains(QRegularExpression("Title:\\s+Nets Opkrævninger\n")))
      << info.toStdString();
  EXPECT_TRUE(info.contains(QRegularExpression("PDF version:\\s+1.6\n"))) << info.toStdString();
  EXPECT_TRUE(info.contains(QRegularExpression("Page size:\\s+595(.\\d+)? x 842(.\\d+)? pts")))
      << info.toStdString();
  const QString meta = rtest::RunTool("pdfinfo", {"-meta", path});
  EXPECT_TRUE(meta.contains("<dc:creator><rdf:Seq><rdf:li>Bødker Å/S</rdf:li>"))
      << meta.toStdString();
  EXPECT_TRUE(meta.contains("<rdf:li xml:lang=\"x-default\">TOLVA</rdf:li>")) << meta.toStdString();
  const QString fonts = rtest::RunTool("pdffonts", {path});
  EXPECT_TRUE(fonts.contains(QRegularExpression("LiberationSans\\s.*\\syes\\s")))
      << fonts.toStdString();
  EXPECT_TRUE(fonts.contains(QRegularExpression("LiberationSans-Bold\\s.*\\syes\\s")))
      << fonts.toStdString();
  const QString text = rtest::RunTool("pdftotext", {"-layout", path, "-"});
  for (const char* expected :
       {"Opkrævninger", "Dato: 10.03.2025", "Bødker Å/S", "1.500,00", "1.234.567,89",
        "Søren; Østergaard", "Side 1 af 2", "Side 2 af 2", "Total (65 linjer)"})
    EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected;
}

// An export that cannot be written names its file; nothing is left behind.
TEST_F(Exports, UnwritableTargetIsAnError) {
  PrepareList();
  for (const char* name :
       {"missing/liste.pdf", "missing/liste.csv", "missing/liste.xlsx", "missing/liste.jpg"}) {
    const QString path = Path(name);
    try {
      if (path.endsWith(".pdf")) Report.ExportPdf(path);
      if (path.endsWith(".csv")) Report.ExportCsv(path);
      if (path.endsWith(".xlsx")) Report.ExportXlsx(path);
      if (path.endsWith(".jpg")) Report.ExportJpeg(path);
      ADD_FAILURE() << name << " written";
    } catch (const EReportError& e) {
      EXPECT_TRUE(ui::QAnsi(e.Message()).contains(QFileInfo(path).path())) << e.Message();
    }
  }
  EXPECT_FALSE(QDir(Path("missing")).exists());
}

// ---- Mail export: the PDF reaches a real SMTP server on loopback through
// msmtp as the sendmail program.

class MailExport : public Exports {
 protected:
  MailExport() {
    ::mkdir(File("inbox").c_str(), 0700);
    ::mkdir(File("EmailTemp").c_str(), 0700);
  }
  mail::TMailMessage Message(const std::string& To) {
    mail::TMailMessage m;
    m.FromName = "Bødker Å/S";
    m.FromAddress = "post@boedker.example";
    m.Recipients = To;
    m.Subject = "Formular/Nota fra Bødker Å/S";
    m.Body = "Hermed formularen.";
    return m;
  }
  mtest::TLoopbackSmtpServer Server{File("inbox")};
  mtest::TMsmtpSendmail Sendmail{Dir(), Server.Port()};
  QString Pdf = Path("EmailTemp/EmailFormular.PDF");
};

// A file left by an earlier mail is never sent: the PDF sent is the one
// this call wrote, and the file is gone afterwards.
TEST_F(MailExport, SendsTheFileItWroteAndRemovesIt) {
  PrepareList();
  {
    QFile old(Pdf);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("the previous customer's form");
  }
  Report.PdfInfo.Title = "FENNIK Formular";
  const mail::TSendResult result = Report.MailAsPdf(Pdf, Message("kunde@example.dk"));
  ASSERT_TRUE(result.Sent) << result.Message();
  EXPECT_FALSE(QFile::exists(Pdf));
  const std::vector<mtest::TReceivedMail> received = Server.Received();
  ASSERT_EQ(received.size(), 1u);
  const mtest::TMimeMessage message = mtest::SplitMime(received[0].Content);
  ASSERT_EQ(message.Parts.size(), 2u);
  EXPECT_NE(message.Parts[1].Header("Content-Disposition").find("EmailFormular.PDF"),
            std::string::npos);
  const std::string pdf = mtest::DecodeBase64(message.Parts[1].Body);
  ASSERT_EQ(pdf.substr(0, 8), "%PDF-1.6");
  const QString copy = Path("received.pdf");
  {
    QFile f(copy);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(pdf.data(), static_cast<qsizetype>(pdf.size()));
  }
  EXPECT_TRUE(rtest::RunTool("pdfinfo", {copy})
                  .contains(QRegularExpression("Title:\\s+FENNIK Formular\n")));
  EXPECT_TRUE(rtest::RunTool("pdftotext", {copy, "-"}).contains("1.500,00"));
}

TEST_F(MailExport, RefusedSendIsReportedAndTheFileRemoved) {
  PrepareList();
  mail::TSendResult result = Report.MailAsPdf(Pdf, Message("refuse@example.dk"));
  EXPECT_FALSE(result.Sent);
  EXPECT_GT(result.ExitStatus, 0);
  EXPECT_FALSE(QFile::exists(Pdf));
  result = Report.MailAsPdf(Pdf, Message(""));
  EXPECT_FALSE(result.Sent);
  EXPECT_EQ(result.ExitStatus, -1);
  EXPECT_FALSE(QFile::exists(Pdf));
  EXPECT_TRUE(Server.Received().empty());
}

// A report that could not be prepared, or a PDF that could not be written,
// sends nothing.
TEST_F(MailExport, NothingPreparedOrWrittenNothingSent) {
  EXPECT_THROW(Report.MailAsPdf(Pdf, Message("kunde@example.dk")), EReportError);
  PrepareList();
  EXPECT_THROW(Report.MailAsPdf(Path("Mangler/EmailFormular.PDF"), Message("kunde@example.dk")),
               EReportError);
  EXPECT_TRUE(Server.Received().empty());
}

}  // namespace report_exports_test
