// Writes three reports as PDF files into the folder given and shows the
// preview and the designer, saving a picture of the screen for each scene
// (scripts/screenshots runs it under Xvfb and turns the PDFs into PNG
// pages):
//
//   list.pdf     draft lines grouped by collection date over several pages,
//                with a picture, sums per date, a total and page numbers;
//   form.pdf     a letter to one customer: address in a frame, its lines,
//                a text that wraps, a rule;
//   receipt.pdf  a receipt memo of 200 lines running over pages.
//
//   morvat_report_gallery OUTPUT_FOLDER
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <cstdio>

#include "platform/dataset/component.h"
#include "platform/report/report.h"
#include "platform/report/report_designer.h"
#include "platform/report/report_preview.h"
#include "platform/ui/application.h"
#include "testing/report/sample_reports.h"
#include "testing/ui/screen_shots.h"

namespace {

using namespace report;
using rtest::Band;
using rtest::Text;

// Forty lines on each of four collection dates.
std::vector<rtest::TLine> ManyLines() {
  const char16_t* names[] = {u"Bødker Å/S",   u"Jens Ærø",        u"Søren Østergaard",
                             u"Åse Møller",   u"Frederiksberg Ø", u"Kærgård & Søn ApS",
                             u"Lærke Hjørne", u"Grøn Æble I/S"};
  std::vector<rtest::TLine> lines;
  for (int d = 0; d < 4; ++d)
    for (int i = 0; i < 40; ++i) {
      const int n = d * 40 + i;
      lines.push_back(
          {rtl::EncodeDate(2025, 3, 10 + 7 * d),
           std::u16string(u"10") + (n < 10 ? u"0" : u"") + QString::number(n).toStdU16String(),
           names[n % 8], (n % 13) * 125.5 - 300 + (n == 7 ? 1234567.89 : 0)});
    }
  return lines;
}

TReportTemplate ListWithPicture(const QString& Logo) {
  TReportTemplate t = rtest::ListTemplate();
  TReportObject logo;
  logo.Kind = TObjectKind::Picture;
  logo.Left = 160;
  logo.Width = 30;
  logo.Height = 10;
  logo.Text = Logo;
  t.Bands[0].Objects.push_back(logo);
  return t;
}

// A letter to the first customer of "Data": address in a frame, the lines,
// a text that wraps at its width, a rule above the total.
TReportTemplate FormTemplate() {
  TReportTemplate t;
  TReportObject frame;
  frame.Kind = TObjectKind::Frame;
  frame.Width = 90;
  frame.Height = 28;
  TReportObject name = Text(3, 3, 84, "[Data.\"Navn\"]");
  name.Font.Bold = true;
  TReportObject heading = Text(110, 0, 80, "Formular/Nota", {}, TAlign::Right);
  heading.Font.Size = 18;
  heading.Height = 9;
  t.Bands.push_back(
      Band(TBandKind::ReportTitle, 40,
           {frame, name, Text(3, 9, 84, "Kundenr. [Data.\"Konto\"]"),
            Text(3, 15, 84, "Vestergade 12, 2. th."), Text(3, 21, 84, "8000 Aarhus C"), heading,
            Text(110, 12, 80, "Dato [Date]", {}, TAlign::Right)}));
  TReportBand data =
      Band(TBandKind::MasterData, 6,
           {Text(0, 0, 30, "[Data.\"Dato\"]", "dd.mm.yyyy"), Text(30, 0, 100, "[Data.\"Navn\"]"),
            Text(140, 0, 50, "[Data.\"Belob\"]", "###,###,##0.00", TAlign::Right)});
  data.DataSet = "Data";
  t.Bands.push_back(data);
  TReportObject rule;
  rule.Kind = TObjectKind::Line;
  rule.Left = 120;
  rule.Width = 70;
  rule.Height = 0;
  rule.LineWidth = 0.4;
  TReportObject total = Text(140, 2, 50, "[SUM(Data.\"Belob\")]", "###,###,##0.00", TAlign::Right);
  total.Font.Bold = true;
  TReportObject note =
      Text(0, 12, 120,
           "Beløbet trækkes via Betalingsservice på forfaldsdagen. Har du spørgsmål til "
           "opkrævningen, er du velkommen til at kontakte os på telefon eller e-mail; husk at "
           "oplyse dit kundenummer.");
  note.Kind = TObjectKind::Memo;
  note.Font.Italic = true;
  t.Bands.push_back(Band(TBandKind::Summary, 30, {rule, Text(90, 2, 40, "I alt"), total, note}));
  return t;
}

// A memo of 200 lines in the summary, with page numbers.
TReportTemplate ReceiptTemplate() {
  TReportTemplate t;
  TReportObject memo = Text(0, 0, 190, "[Data.\"Notat\"]");
  memo.Kind = TObjectKind::Memo;
  memo.Font.Name = "Courier New";
  t.Bands.push_back(Band(TBandKind::PageHeader, 10, {Text(0, 0, 190, "Kvittering fra Nets")}));
  TReportBand data = Band(TBandKind::MasterData, 5, {memo});
  data.DataSet = "Data";
  t.Bands.push_back(data);
  t.Bands.push_back(Band(TBandKind::PageFooter, 8,
                         {Text(140, 2, 50, "Side [Page] af [Pages]", {}, TAlign::Right)}));
  return t;
}

QString ReceiptText() {
  QStringList lines;
  for (int i = 1; i <= 200; ++i)
    lines.append(QStringLiteral("%1  BS0420001  Aftale %2 tilmeldt  Konto 10%3  OK")
                     .arg(i, 3)
                     .arg(1000 + i)
                     .arg(i % 90, 2, 10, QLatin1Char('0')));
  return lines.join(QStringLiteral("\r\n"));
}

}  // namespace

int main(int argc, char** argv) {
  ui::TApplication app(argc, argv);
  const QString output = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
  QDir().mkpath(output);
  ui::SetExceptionDisplay([](const QString& Message) {
    std::fprintf(stderr, "error: %s\n", Message.toLocal8Bit().constData());
  });
  rtest::TDanishFormats formats;
  mtest::TScreenShots shots(output, QStringLiteral("report_"));

  // A picture from a file, as templates name them.
  const QString logo = output + QStringLiteral("/logo.bmp");
  {
    QImage image(300, 100, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setBrush(QColor(30, 90, 160));
    p.drawEllipse(5, 5, 90, 90);
    p.setFont(QFont(QStringLiteral("Arial"), 28, QFont::Bold));
    p.drawText(QRect(100, 0, 200, 100), Qt::AlignCenter, QStringLiteral("TOLVA"));
    p.end();
    image.save(logo);
  }

  dataset::TComponent owner(nullptr);
  auto* lines = new mtest::TMemoryDataSet(&owner, rtest::MakeLines(ManyLines()));
  lines->Open();
  std::vector<rtest::TLine> one = rtest::SampleLines();
  one.resize(3);
  auto* customer = new mtest::TMemoryDataSet(&owner, rtest::MakeLines(one));
  customer->Open();
  auto* receipt = new mtest::TMemoryDataSet(
      &owner, rtest::MakeLines(
                  {{rtl::EncodeDate(2025, 3, 20), u"", u"", 0, ReceiptText().toStdU16String()}}));
  receipt->Open();

  TReport list;
  list.DataSets.Attach("Data", lines);
  list.Template = ListWithPicture(logo);
  list.FileName = "110.fr3";
  list.PdfInfo = {"Nets Opkrævninger", "Gallery ApS", "TOLVA"};
  TReport form;
  form.DataSets.Attach("Data", customer);
  form.Template = FormTemplate();
  form.FileName = "300.fr3";
  form.PdfInfo = {"FENNIK Formular", "Gallery ApS", "TOLVA"};
  TReport kvittering;
  kvittering.DataSets.Attach("Data", receipt);
  kvittering.Template = ReceiptTemplate();
  kvittering.FileName = "130.fr3";
  kvittering.PdfInfo = {"Følgebrev", "Gallery ApS", "TOLVA"};
  for (auto [r, name] : {std::pair{&list, "list"}, {&form, "form"}, {&kvittering, "receipt"}}) {
    r->PrepareReport();
    const QString pdf = QStringLiteral("%1/%2.pdf").arg(output, QLatin1String(name));
    r->ExportPdf(pdf);
    std::printf("%s: %zu pages\n", pdf.toLocal8Bit().constData(), r->Pages().Pages.size());
  }

  {
    TPreviewDialog preview(list.Pages(), {{}, list.PdfInfo});
    preview.show();
    shots.Shoot("preview");
    preview.GoToPage(2);
    shots.Shoot("preview_page_2");
  }
  {
    TPreviewDialog preview(form.Pages(), {{}, form.PdfInfo});
    preview.show();
    shots.Shoot("preview_form");
  }
  {
    TReportDesigner designer(list.Template, output + QStringLiteral("/designed.fr3"), list.DataSets,
                             list.Variables);
    designer.show();
    designer.Select(3, 2);
    shots.Shoot("designer");
    designer.Select(2);
    shots.Shoot("designer_band");
  }
  {
    TReportDesigner designer(form.Template, output + QStringLiteral("/form.fr3"), form.DataSets,
                             form.Variables);
    designer.show();
    designer.Select(2, 3);
    shots.Shoot("designer_form");
  }
  return 0;
}
