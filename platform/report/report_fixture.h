#pragma once

// What the report layer's tests share: Danish process formats, a dataset of
// draft lines, a template of a list grouped by date with sums, and the
// poppler tools run as child processes.

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/dataset/component.h"
#include "platform/report/report.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/clock.h"
#include "testing/dataset/memory_dataset.h"
#include "testing/temp_dir.h"
#include "testing/ui/ui_fixture.h"

// Qt's texts in test messages.
inline void PrintTo(const QString& Text, std::ostream* Out) {
  *Out << '"' << Text.toStdString() << '"';
}

namespace rtest {

// The process formats as the application sets them before a report:
// "," for decimals, "." for thousands and dates, dd.mm.yyyy; the formats in
// force before come back when the guard ends.
class TDanishFormats {
 public:
  TDanishFormats() {
    rtl::TFormatSettings s = FSaved;
    s.DecimalSeparator = ',';
    s.ThousandSeparator = '.';
    s.DateSeparator = '.';
    s.ShortDateFormat = "dd.mm.yyyy";
    rtl::SetFormatSettings(s);
  }
  ~TDanishFormats() { rtl::SetFormatSettings(FSaved); }
  TDanishFormats(const TDanishFormats&) = delete;
  TDanishFormats& operator=(const TDanishFormats&) = delete;

 private:
  rtl::TFormatSettings FSaved = *rtl::FormatSettings();
};

// One draft line.
struct TLine {
  rtl::TDateTime Date;
  std::u16string Account;
  std::u16string Name;
  double Amount;
  std::u16string Note = {};
};

// Draft lines with the columns Dato (date), Konto (string 15), Navn
// (string 40), Belob (currency) and Notat (memo), in the order given.
inline std::shared_ptr<mtest::TMemoryStore> MakeLines(const std::vector<TLine>& Lines) {
  using namespace dataset;
  auto store = std::make_shared<mtest::TMemoryStore>(std::vector<mtest::TMemoryColumn>{
      {u"Dato", ftDate, 0},
      {u"Konto", ftString, 15},
      {u"Navn", ftString, 40},
      {u"Belob", ftCurrency, 0},
      {u"Notat", ftMemo, 0},
  });
  for (const TLine& l : Lines)
    store->AppendRow({Variant::FromDate(l.Date), Variant(l.Account), Variant(l.Name),
                      Variant(l.Amount), Variant(l.Note)});
  return store;
}

// Three lines on 10.03.2025 and two on 17.03.2025.
inline std::vector<TLine> SampleLines() {
  const rtl::TDateTime first = rtl::EncodeDate(2025, 3, 10);
  const rtl::TDateTime second = rtl::EncodeDate(2025, 3, 17);
  return {
      {first, u"1001", u"Bødker Å/S", 1500},          {first, u"1002", u"Jens Ærø", 250.5},
      {first, u"1003", u"Søren; Østergaard", -75.25}, {second, u"1001", u"Bødker Å/S", 1234567.89},
      {second, u"1004", u"Åse Møller", 10},
  };
}

inline report::TReportObject Text(double Left, double Top, double Width, const QString& Value,
                                  const QString& Format = {},
                                  report::TAlign Align = report::TAlign::Left) {
  report::TReportObject o;
  o.Kind = report::TObjectKind::Text;
  o.Left = Left;
  o.Top = Top;
  o.Width = Width;
  o.Height = 5;
  o.Text = Value;
  o.Format = Format;
  o.Align = Align;
  return o;
}

inline report::TReportBand Band(report::TBandKind Kind, double Height,
                                std::vector<report::TReportObject> Objects) {
  report::TReportBand b;
  b.Kind = Kind;
  b.Height = Height;
  b.Objects = std::move(Objects);
  return b;
}

// A list of the lines of dataset "Data" grouped by date: a title, column
// headings on every page, a group header with the date, the lines, a group
// footer with the group's sum, a summary with the total and the count, and
// a page footer "Side n af m".
inline report::TReportTemplate ListTemplate() {
  using namespace report;
  TReportTemplate t;
  TReportBand title = Band(TBandKind::ReportTitle, 12, {Text(0, 0, 190, "Opkrævninger")});
  title.Objects[0].Font.Size = 16;
  title.Objects[0].Height = 8;
  title.Objects[0].Font.Bold = true;
  t.Bands.push_back(title);
  t.Bands.push_back(Band(TBandKind::PageHeader, 8,
                         {Text(0, 0, 25, "Konto"), Text(25, 0, 80, "Navn"),
                          Text(140, 0, 40, "Beløb", {}, TAlign::Right)}));
  TReportBand group =
      Band(TBandKind::GroupHeader, 8, {Text(0, 1, 80, "Dato: [Data.\"Dato\"]", "dd.mm.yyyy")});
  group.Group = "Data.\"Dato\"";
  group.Objects[0].Font.Bold = true;
  t.Bands.push_back(group);
  TReportBand data = Band(TBandKind::MasterData, 5,
                          {Text(0, 0, 25, "[Data.\"Konto\"]"), Text(25, 0, 80, "[Data.\"Navn\"]"),
                           Text(140, 0, 40, "[Data.\"Belob\"]", "###,###,##0.00", TAlign::Right)});
  data.DataSet = "Data";
  t.Bands.push_back(data);
  t.Bands.push_back(
      Band(TBandKind::GroupFooter, 8,
           {Text(25, 1, 80, "I alt for dato"),
            Text(140, 1, 40, "[SUM(Data.\"Belob\")]", "###,###,##0.00", TAlign::Right)}));
  t.Bands.push_back(
      Band(TBandKind::Summary, 10,
           {Text(25, 2, 60, "Total ([COUNT(Data.\"Konto\")] linjer)"),
            Text(140, 2, 40, "[SUM(Data.\"Belob\")]", "###,###,##0.00", TAlign::Right)}));
  t.Bands.push_back(Band(TBandKind::PageFooter, 8,
                         {Text(140, 2, 40, "Side [Page] af [Pages]", {}, TAlign::Right)}));
  return t;
}

// A test with the Qt application, a temporary folder, Danish formats and a
// fake clock on 2025-03-20.
class TReportTest : public mtest::TempDirTest {
 protected:
  TReportTest() {
    Clock->SetNow(rtl::EncodeDate(2025, 3, 20) + 0.5);
    ui::SetClock(Clock);
  }
  ~TReportTest() override { ui::SetClock(nullptr); }

  // A dataset over the store, open, owned by the test.
  mtest::TMemoryDataSet* OpenData(std::shared_ptr<mtest::TMemoryStore> Store) {
    auto* data = new mtest::TMemoryDataSet(&Owner, std::move(Store));
    data->Open();
    return data;
  }

  QString Path(const char* Name) const { return QString::fromStdString(File(Name)); }

  TDanishFormats Formats;
  std::shared_ptr<mtest::TFakeUiClock> Clock = std::make_shared<mtest::TFakeUiClock>();
  dataset::TComponent Owner{nullptr};
};

// A tool's standard output, its exit code 0 expected (QProcess, no shell).
inline QString RunTool(const QString& Program, const QStringList& Arguments) {
  QProcess process;
  process.start(Program, Arguments);
  EXPECT_TRUE(process.waitForFinished(120000)) << Program.toStdString();
  EXPECT_EQ(process.exitCode(), 0)
      << Program.toStdString() << ": " << process.readAllStandardError().toStdString();
  return QString::fromUtf8(process.readAllStandardOutput());
}

// The texts of a prepared page, in item order.
inline QStringList PageTexts(const report::TPreparedReport& Report, int Page) {
  QStringList texts;
  for (const report::TPreparedItem& item : Report.Pages[static_cast<std::size_t>(Page)].Items)
    if (item.Kind == report::TObjectKind::Text || item.Kind == report::TObjectKind::Memo)
      texts.append(item.Text);
  return texts;
}

}  // namespace rtest
