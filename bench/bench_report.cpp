// Links: morvat_report morvat_testing_report
// A list of 50,000 draft lines (the in-memory test dataset) grouped by
// collection date with a sum per date and a total, about 1,000 A4 pages, the
// way the application prints its collection list:
//
//   Prepare      the template filled from the dataset into prepared pages
//                (every record read, every value formatted, pages broken);
//   ExportPdf    the prepared pages written as a PDF through the layer's
//                export (QPdfWriter, fonts embedded);
//   PlainPdf     the same prepared items painted straight onto a QPdfWriter
//                with QPainter, by a loop written here: one font per style,
//                drawText into each item's rectangle, the lines drawn; what
//                the export costs at the least.
//
// The ratio printed: the export's time over the plain painting's (the
// layer's overhead); the times of preparation and export and their sum are
// printed after the runs. One export before the timed runs loads the fonts
// for PDF output, so that the first side to run does not pay for it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <memory>

#include "bench/bench_dialogs.h"
#include "bench/bench_times.h"
#include "platform/dataset/component.h"
#include "platform/report/report.h"
#include "platform/report/report_painter.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/format_settings.h"
#include "platform/ui/application.h"
#include "platform/ui/qt_text.h"
#include "testing/dataset/memory_dataset.h"
#include "testing/report/sample_reports.h"

namespace {

using namespace report;
using rtest::Band;
using rtest::Text;

constexpr int LineCount = 50'000;
// Lines per collection date: 100 groups.
constexpr int LinesPerDate = 500;

const TBenchRatios Ratios("plain QPainter's", {{"ExportPdf", "PlainPdf"}});

struct TState {
  rtest::TDanishFormats Formats;
  dataset::TComponent Owner{nullptr};
  mtest::TMemoryDataSet* Data = nullptr;
  TReportTemplate Template;
  TReportDataSets DataSets;
  TReportVariables Variables;
  std::unique_ptr<TPreparedReport> Prepared;
  QTemporaryDir Folder;
  double PrepareSeconds = 0;
  double ExportSeconds = 0;
};

TState& State() {
  static TState state;
  return state;
}

std::shared_ptr<mtest::TMemoryStore> Lines() {
  using namespace dataset;
  auto store = std::make_shared<mtest::TMemoryStore>(std::vector<mtest::TMemoryColumn>{
      {u"Dato", ftDate, 0},
      {u"Konto", ftString, 15},
      {u"Navn", ftString, 40},
      {u"FakturaNr", ftString, 12},
      {u"Belob", ftCurrency, 0},
  });
  const rtl::TDateTime first = rtl::EncodeDate(2025, 3, 3);
  for (int i = 0; i < LineCount; ++i) {
    store->AppendRow({Variant::FromDate(first + i / LinesPerDate),
                      Variant(ui::U16(QString::number(10000 + i % 3000))),
                      Variant(ui::U16(QStringLiteral("Kunde %1 Bødker Å/S").arg(i))),
                      Variant(ui::U16(QStringLiteral("F%1").arg(i))),
                      Variant((i % 997) * 12.5 - 1000)});
  }
  return store;
}

// The collection list: title, column headings on every page, a header per
// collection date, the lines, the date's sum, the total and page numbers.
TReportTemplate ListTemplate() {
  TReportTemplate t;
  TReportObject title = Text(0, 0, 190, "Nets Opkrævninger");
  title.Font = {"Arial", 14, true, false, false};
  title.Height = 8;
  t.Bands.push_back(Band(TBandKind::ReportTitle, 12, {title}));
  TReportObject rule;
  rule.Kind = TObjectKind::Line;
  rule.Top = 6;
  rule.Width = 190;
  rule.Height = 0;
  t.Bands.push_back(
      Band(TBandKind::PageHeader, 8,
           {Text(0, 0, 22, "Konto"), Text(22, 0, 70, "Navn"), Text(92, 0, 28, "Faktura"),
            Text(120, 0, 25, "Dato"), Text(150, 0, 40, "Beløb", {}, TAlign::Right), rule}));
  TReportBand group = Band(TBandKind::GroupHeader, 7,
                           {Text(0, 1, 90, "Opkrævningsdato [Data.\"Dato\"]", "dd.mm.yyyy")});
  group.Objects[0].Font.Bold = true;
  group.Group = "Data.\"Dato\"";
  t.Bands.push_back(group);
  TReportBand data = Band(
      TBandKind::MasterData, 5,
      {Text(0, 0, 22, "[Data.\"Konto\"]"), Text(22, 0, 70, "[Data.\"Navn\"]"),
       Text(92, 0, 28, "[Data.\"FakturaNr\"]"), Text(120, 0, 25, "[Data.\"Dato\"]", "dd.mm.yyyy"),
       Text(150, 0, 40, "[Data.\"Belob\"]", "###,###,##0.00", TAlign::Right)});
  data.DataSet = "Data";
  t.Bands.push_back(data);
  t.Bands.push_back(
      Band(TBandKind::GroupFooter, 8,
           {Text(22, 1, 90, "I alt for [Data.\"Dato\"]", "dd.mm.yyyy"),
            Text(150, 1, 40, "[SUM(Data.\"Belob\")]", "###,###,##0.00", TAlign::Right)}));
  t.Bands.push_back(
      Band(TBandKind::Summary, 10,
           {Text(22, 2, 90, "Total, [COUNT(Data.\"Konto\")] linjer"),
            Text(150, 2, 40, "[SUM(Data.\"Belob\")]", "###,###,##0.00", TAlign::Right)}));
  t.Bands.push_back(Band(TBandKind::PageFooter, 8,
                         {Text(0, 2, 100, "Udskrevet [Date]"),
                          Text(150, 2, 40, "Side [Page] af [Pages]", {}, TAlign::Right)}));
  return t;
}

void Setup() {
  TState& s = State();
  if (s.Data != nullptr) return;
  s.Data = new mtest::TMemoryDataSet(&s.Owner, Lines());
  s.Data->Open();
  s.DataSets.Attach("Data", s.Data);
  s.Template = ListTemplate();
  s.Prepared = std::make_unique<TPreparedReport>(
      PrepareReport(s.Template, "110.fr3", s.DataSets, s.Variables));
  // Fonts found, loaded and measured once for PDF output before anything is
  // timed, so that neither side pays for it in its first run.
  ExportPdf(*s.Prepared, s.Folder.filePath("warm.pdf"), {});
}

void BM_Prepare(benchmark::State& BState) {
  Setup();
  TState& s = State();
  TBenchLaps laps;
  for (auto _ : BState) {
    const auto start = std::chrono::steady_clock::now();
    TPreparedReport r = PrepareReport(s.Template, "110.fr3", s.DataSets, s.Variables);
    laps.Add(SecondsSince(start));
    benchmark::DoNotOptimize(r.Pages.size());
  }
  BenchTimes().Note(BState, "Prepare", laps, LineCount);
  s.PrepareSeconds = laps.Fastest();
  BState.counters["pages"] = static_cast<double>(s.Prepared->Pages.size());
}
BENCHMARK(BM_Prepare)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExportPdf(benchmark::State& BState) {
  Setup();
  TState& s = State();
  const QString path = s.Folder.filePath("export.pdf");
  TBenchLaps laps;
  for (auto _ : BState) {
    const auto start = std::chrono::steady_clock::now();
    ExportPdf(*s.Prepared, path, {"Nets Opkrævninger", "Bødker Å/S", "TOLVA"});
    laps.Add(SecondsSince(start));
  }
  BenchTimes().Note(BState, "ExportPdf", laps, LineCount);
  s.ExportSeconds = laps.Fastest();
  BState.counters["bytes"] = static_cast<double>(QFileInfo(path).size());
}
BENCHMARK(BM_ExportPdf)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same items painted by hand: fonts made once per style, each text
// drawn into its rectangle (right-aligned where its style says), each line
// drawn.
void PaintPlain(const TPreparedReport& R, const QString& Path) {
  QPdfWriter writer(Path);
  writer.setPdfVersion(QPagedPaintDevice::PdfVersion_1_6);
  writer.setResolution(1200);
  writer.setPageLayout(
      QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
  const double k = 1200 / 25.4;
  std::vector<QFont> fonts;
  for (const TItemStyle& style : R.Styles)
    fonts.push_back(MakeFont(style.Font));
  QPainter painter(&writer);
  for (std::size_t p = 0; p < R.Pages.size(); ++p) {
    if (p > 0) writer.newPage();
    for (const TPreparedItem& item : R.Pages[p].Items) {
      const QRectF rect(item.Rect.x() * k, item.Rect.y() * k, item.Rect.width() * k,
                        item.Rect.height() * k);
      const TItemStyle& style = R.Styles[static_cast<std::size_t>(item.Style)];
      if (item.Kind == TObjectKind::Line) {
        painter.setPen(QPen(Qt::black, style.LineWidth * k));
        painter.drawLine(rect.topLeft(), rect.bottomRight());
        painter.setPen(Qt::black);
        continue;
      }
      painter.setFont(fonts[static_cast<std::size_t>(item.Style)]);
      const int align = style.Align == TAlign::Right ? Qt::AlignRight : Qt::AlignLeft;
      painter.drawText(rect.adjusted(0.5 * k, 0, -0.5 * k, 0), align | Qt::AlignTop, item.Text);
    }
  }
}

void BM_PlainPdf(benchmark::State& BState) {
  Setup();
  TState& s = State();
  const QString path = s.Folder.filePath("plain.pdf");
  TimeLaps(BState, "PlainPdf", LineCount, [&] { PaintPlain(*s.Prepared, path); });
  BState.counters["bytes"] = static_cast<double>(QFileInfo(path).size());
}
BENCHMARK(BM_PlainPdf)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
  ui::TApplication application(argc, argv);
  TDialogTrap dialogs;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const TState& s = State();
  if (s.Prepared != nullptr)
    std::printf(
        "\n%zu lines on %zu pages: preparation %.2f s + PDF export %.2f s = %.2f s "
        "(fastest runs; goal under 5 s)\n",
        static_cast<std::size_t>(LineCount), s.Prepared->Pages.size(), s.PrepareSeconds,
        s.ExportSeconds, s.PrepareSeconds + s.ExportSeconds);
  return 0;
}
