/*
 * Builds the sample data and the report layout that tests and the gallery share. TLine values go
 * through MakeLines into an in-memory store, whose column names are the ones that the expressions
 * of ListTemplate refer to under the dataset name "Data". Text and Band are the building blocks of
 * the templates, and TDanishFormats switches the format settings for as long as it lives.
 */
#include "testing/report/sample_reports.h"

namespace rtest {

TDanishFormats::TDanishFormats() : FSaved(*rtl::FormatSettings()) {
  // Starts from a copy of the settings in force, so fields not set below keep their values.
  rtl::TFormatSettings s = FSaved;
  s.DecimalSeparator = ',';
  s.ThousandSeparator = '.';
  s.DateSeparator = '.';
  s.ShortDateFormat = "dd.mm.yyyy";
  rtl::SetFormatSettings(s);
}

TDanishFormats::~TDanishFormats() {
  // Puts back what this guard found, so nested guards have to end in reverse order.
  rtl::SetFormatSettings(FSaved);
}

std::shared_ptr<mtest::TMemoryStore> MakeLines(const std::vector<TLine>& Lines) {
  using namespace dataset;
  // AppendRow below passes its values in this column order, so the two lists must change together.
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

std::vector<TLine> SampleLines() {
  const rtl::TDateTime first = rtl::EncodeDate(2025, 3, 10);
  const rtl::TDateTime second = rtl::EncodeDate(2025, 3, 17);
  // The sums to expect are 1675.25 for the first date, 1234577.89 for the second and 1236253.14 in
  // total. Account 1001 comes on both dates, and the data includes a negative amount, a semicolon
  // and Danish letters.
  return {
      {first, u"1001", u"Bødker Å/S", 1500},          {first, u"1002", u"Jens Ærø", 250.5},
      {first, u"1003", u"Søren; Østergaard", -75.25}, {second, u"1001", u"Bødker Å/S", 1234567.89},
      {second, u"1004", u"Åse Møller", 10},
  };
}

report::TReportObject Text(double Left, double Top, double Width, const QString& Value,
                           const QString& Format, report::TAlign Align) {
  report::TReportObject o;
  o.Kind = report::TObjectKind::Text;
  o.Left = Left;
  o.Top = Top;
  o.Width = Width;
  // A default for one line of text; callers that need more raise it afterwards, as the title of
  // ListTemplate does with 8.
  o.Height = 5;
  o.Text = Value;
  o.Format = Format;
  o.Align = Align;
  return o;
}

report::TReportBand Band(report::TBandKind Kind, double Height,
                         std::vector<report::TReportObject> Objects) {
  report::TReportBand b;
  b.Kind = Kind;
  b.Height = Height;
  b.Objects = std::move(Objects);
  return b;
}

report::TReportTemplate ListTemplate() {
  using namespace report;
  // The order of the bands matters to callers: the gallery adds its picture to Bands[0], the
  // title.
  TReportTemplate t;
  TReportBand title = Band(TBandKind::ReportTitle, 12, {Text(0, 0, 190, "Opkrævninger")});
  title.Objects[0].Font.Size = 16;
  title.Objects[0].Height = 8;
  title.Objects[0].Font.Bold = true;
  t.Bands.push_back(title);
  // The lefts 0, 25 and 140 come back in the data band, and the sums use 140 with width 40 too, so
  // amounts line up right-aligned under their heading.
  t.Bands.push_back(Band(TBandKind::PageHeader, 8,
                         {Text(0, 0, 25, "Konto"), Text(25, 0, 80, "Navn"),
                          Text(140, 0, 40, "Beløb", {}, TAlign::Right)}));
  TReportBand group =
      Band(TBandKind::GroupHeader, 8, {Text(0, 1, 80, "Dato: [Data.\"Dato\"]", "dd.mm.yyyy")});
  // Names the field without the brackets that expressions inside a text need.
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
  // The same SUM expression as in the group footer; here it covers the whole list, not one date.
  t.Bands.push_back(
      Band(TBandKind::Summary, 10,
           {Text(25, 2, 60, "Total ([COUNT(Data.\"Konto\")] linjer)"),
            Text(140, 2, 40, "[SUM(Data.\"Belob\")]", "###,###,##0.00", TAlign::Right)}));
  t.Bands.push_back(Band(TBandKind::PageFooter, 8,
                         {Text(140, 2, 40, "Side [Page] af [Pages]", {}, TAlign::Right)}));
  return t;
}

}  // namespace rtest
