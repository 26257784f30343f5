/*
 * Runs templates built in code through PrepareReport and checks the pages that come back: the
 * texts of a page in order, where items stand in millimetres, the kinds of the bands, the outline
 * and the errors. The fixture holds one dataset under the name "Data" and one variable, and hands
 * both to the engine at each call. A test that wants other records or another path therefore
 * changes DataSets or Variables first and prepares afterwards. Texts are mostly compared as whole
 * lists, so a missing, doubled or misplaced band shows at once.
 */
#include "platform/report/report_engine.h"

#include <gtest/gtest.h>

#include <QImage>

#include "platform/report/report_fixture.h"
#include "platform/ui/qt_text.h"

// Registered during static initialisation, so that it is known before googletest sets up its
// environments and runs the first test. Googletest owns the object and deletes it.
static auto* const QtEnv = testing::AddGlobalTestEnvironment(new mtest::TQtEnvironment);

namespace report_engine_test {

using namespace report;
using rtest::Band;
using rtest::Text;

// The members are initialised in the order they are declared, and the DataSets initialiser reads
// Data through this; Data must therefore stay declared above DataSets.
class Preparation : public rtest::TReportTest {
 protected:
  // Reads DataSets and Variables as they are at the moment of the call, so whatever a test
  // attaches or sets before it takes effect.
  TPreparedReport Prepare(const TReportTemplate& Template) {
    return PrepareReport(Template, "liste.fr3", DataSets, Variables);
  }
  // Gives the message of the EReportError, or a null string when preparation succeeds; callers
  // that look for a text in the message thus fail in that case too. Any other exception passes
  // through and fails the test.
  QString Error(const TReportTemplate& Template) {
    try {
      Prepare(Template);
    } catch (const EReportError& e) {
      return ui::QAnsi(e.Message());
    }
    return {};
  }

  // Points at the sample lines' dataset for the whole test, even after a test attaches another one
  // as "Data".
  mtest::TMemoryDataSet* Data = OpenData(rtest::MakeLines(rtest::SampleLines()));
  TReportDataSets DataSets = [this] {
    TReportDataSets d;
    d.Attach("Data", Data);
    return d;
  }();
  TReportVariables Variables = [] {
    TReportVariables v;
    v.Set("WPath", "/srv/tolva/");
    return v;
  }();
};

// The list grouped by date: headers with the date, the lines with their
// amounts in the Danish number format, each group's sum in its footer, the
// total and the count in the summary, pages numbered.
TEST_F(Preparation, GroupsSumsAndFormats) {
  // The sums follow from the five sample lines: 1500 + 250.50 - 75.25 = 1675.25 for the first
  // date, 1234567.89 + 10 = 1234577.89 for the second, and 1236253.14 for both. A group sum that
  // was not reset at the second header would show the total there instead.
  const TPreparedReport r = Prepare(rtest::ListTemplate());
  ASSERT_EQ(r.Pages.size(), 1u);
  EXPECT_EQ(rtest::PageTexts(r, 0), (QStringList{"Opkrævninger",
                                                 "Konto",
                                                 "Navn",
                                                 "Beløb",
                                                 "Dato: 10.03.2025",
                                                 "1001",
                                                 "Bødker Å/S",
                                                 "1.500,00",
                                                 "1002",
                                                 "Jens Ærø",
                                                 "250,50",
                                                 "1003",
                                                 "Søren; Østergaard",
                                                 "-75,25",
                                                 "I alt for dato",
                                                 "1.675,25",
                                                 "Dato: 17.03.2025",
                                                 "1001",
                                                 "Bødker Å/S",
                                                 "1.234.567,89",
                                                 "1004",
                                                 "Åse Møller",
                                                 "10,00",
                                                 "I alt for dato",
                                                 "1.234.577,89",
                                                 "Total (5 linjer)",
                                                 "1.236.253,14",
                                                 "Side 1 af 1"}));
  // Bands stack down the page from the top margin: title, page header, ...
  const TPreparedPage& page = r.Pages[0];
  // Asserted rather than expected, because the lines below index into the bands and would read
  // past the end.
  ASSERT_GE(page.Bands.size(), 4u);
  EXPECT_EQ(page.Bands[0].Kind, TBandKind::ReportTitle);
  EXPECT_EQ(page.Bands[1].Kind, TBandKind::PageHeader);
  // Rectangles are measured from the edge of the paper, margins included: item 0 is the title, at
  // the top margin of 10, and item 1 is "Konto", the first text of the page header.
  EXPECT_DOUBLE_EQ(page.Items[0].Rect.top(), 10);
  EXPECT_DOUBLE_EQ(page.Items[1].Rect.top(), 22);
  EXPECT_DOUBLE_EQ(page.Items[0].Rect.left(), 10);
  EXPECT_EQ(page.Bands.back().Kind, TBandKind::PageFooter);
  // The footer stands at the foot of the page however little is printed above it: 297 high, less
  // the margin of 10 and the footer's height of 8, plus the text's offset of 2 within its band, is
  // 281.
  EXPECT_DOUBLE_EQ(page.Items.back().Rect.top(), 297 - 10 - 8 + 2);
  // A lone number keeps its value for the exports.
  EXPECT_EQ(page.Items[7].ValueKind, TValueKind::Number);
  // Item 7 is the first line's amount: its text reads "1.500,00" while its value is the plain
  // number 1500.
  EXPECT_DOUBLE_EQ(page.Items[7].Value, 1500);
  EXPECT_EQ(page.Items[4].ValueKind, TValueKind::None);  // "Dato: " and the date
  // The outline: one entry per group, on its page.
  ASSERT_EQ(r.Outline.size(), 2u);
  EXPECT_EQ(r.Outline[1].Text, "Dato: 17.03.2025");
  // Pages in the outline count from 0, unlike the page numbers printed in the footer.
  EXPECT_EQ(r.Outline[1].Page, 0);
}

// Many lines: pages break before a band that does not fit, every page has
// its header and footer, the count of pages is known on every page, and
// no line is lost or doubled.
TEST_F(Preparation, PagesBreakBetweenBands) {
  std::vector<rtest::TLine> lines;
  // The whole-number division i / 40 moves the date on by a day after every 40 lines, so the 150
  // lines fall on four dates: three groups of 40 and a last one of 30. The names K0 to K149 make
  // each line recognisable in the output.
  for (int i = 0; i < 150; ++i)
    lines.push_back({rtl::EncodeDate(2025, 3, 10) + i / 40, u"K" + rtl::WideOf(std::to_string(i)),
                     u"Navn", 1.0});
  DataSets.Attach("Data", OpenData(rtest::MakeLines(lines)));
  const TPreparedReport r = Prepare(rtest::ListTemplate());
  ASSERT_GE(r.Pages.size(), 3u);
  const QString pages = QString::number(r.Pages.size());
  int seen = 0;
  for (int p = 0; p < static_cast<int>(r.Pages.size()); ++p) {
    const TPreparedPage& page = r.Pages[static_cast<std::size_t>(p)];
    // The title is printed on the first page only, above the page header; later pages start with
    // the page header itself.
    EXPECT_EQ(page.Bands.front().Kind, p == 0 ? TBandKind::ReportTitle : TBandKind::PageHeader);
    EXPECT_EQ(rtest::PageTexts(r, p).back(), QStringLiteral("Side %1 af %2").arg(p + 1).arg(pages));
    for (const TPreparedBand& band : page.Bands) {
      // The footer lies below the limit checked next, which holds for the other bands only.
      if (band.Kind == TBandKind::PageFooter) continue;
      // A band owns the run of page items from First, Count long. None of them may reach below 297
      // - 10 - 8 = 279, where the footer begins; the 1e-6 allows for rounding in the sums of
      // heights.
      for (int i = band.First; i < band.First + band.Count; ++i)
        EXPECT_LE(page.Items[static_cast<std::size_t>(i)].Rect.bottom(), 297 - 10 - 8 + 1e-6);
    }
    // "Konto" in the page header starts with a K as well, so the second character must be a digit
    // for a text to count as an account.
    for (const QString& text : rtest::PageTexts(r, p))
      if (text.startsWith(u'K') && text.size() > 1 && text[1].isDigit()) {
        // The counter runs on across the pages, so a lost, doubled or swapped line makes the
        // comparison fail at the place where it happens.
        EXPECT_EQ(text, QStringLiteral("K%1").arg(seen));
        ++seen;
      }
  }
  EXPECT_EQ(seen, 150);
  // One entry for each of the four dates: a group that runs on over a page break is not entered
  // again.
  EXPECT_EQ(r.Outline.size(), 4u);
}

// A memo of 200 lines stretches its band and runs on over pages, its lines
// in order, each once.
TEST_F(Preparation, LongMemoRunsOverPages) {
  QString receipt;
  for (int i = 1; i <= 200; ++i)
    receipt += QStringLiteral("Kvitteringslinje %1 æøå\r\n").arg(i);
  DataSets.Attach("Data", OpenData(rtest::MakeLines(
                              {{rtl::EncodeDate(2025, 3, 10), u"1", u"n", 0, ui::U16(receipt)}})));
  TReportTemplate t;
  // The header's page number shows that every page the memo runs on to is a full page with its own
  // header.
  t.Bands.push_back(Band(TBandKind::PageHeader, 10, {Text(0, 0, 100, "Følgebrev side [Page]")}));
  TReportObject memo = Text(0, 2, 150, "[Data.\"Notat\"]");
  memo.Kind = TObjectKind::Memo;
  // The band is only 10 high, far less than 200 lines need, so its height has to come from the
  // memo.
  TReportBand data = Band(TBandKind::MasterData, 10, {Text(0, 0, 50, "Kvittering"), memo});
  data.DataSet = "Data";
  t.Bands.push_back(data);
  const TPreparedReport r = Prepare(t);
  ASSERT_GE(r.Pages.size(), 3u);
  QStringList lines;
  for (int p = 0; p < static_cast<int>(r.Pages.size()); ++p) {
    const QStringList texts = rtest::PageTexts(r, p);
    EXPECT_EQ(texts[0], QStringLiteral("Følgebrev side %1").arg(p + 1));
    for (const TPreparedItem& item : r.Pages[static_cast<std::size_t>(p)].Items) {
      if (item.Kind != TObjectKind::Memo) continue;
      // This template has no page footer, so the memo may fill the page down to the bottom margin,
      // 297 - 10 = 287.
      EXPECT_LE(item.Rect.bottom(), 297 - 10 + 1e-6);
      // The line height is in millimetres and depends on the font, so it is held to a range and
      // not to one figure.
      EXPECT_GT(item.LineHeight, 3);
      EXPECT_LT(item.LineHeight, 6);
      // Each page holds its own piece of the memo as one item, its lines joined by a line feed.
      // The pieces are put together again in page order.
      lines += item.Text.split(u'\n');
    }
  }
  // 200 line breaks give 201 lines, the last one empty. A piece that ended with a break of its own
  // at the foot of a page would raise the count.
  ASSERT_EQ(lines.size(), 201);  // the text ends with a line break
  EXPECT_EQ(lines[0], "Kvitteringslinje 1 æøå");
  EXPECT_EQ(lines[199], "Kvitteringslinje 200 æøå");
  // "Kvittering" stands on the first page only.
  EXPECT_TRUE(rtest::PageTexts(r, 0).contains("Kvittering"));
  EXPECT_FALSE(rtest::PageTexts(r, 1).contains("Kvittering"));
}

// A page header that leaves no room: each page still takes one line of the
// memo, so preparation ends.
TEST_F(Preparation, NoRoomStillTakesALinePerPage) {
  TReportObject memo = Text(0, 0, 100, "1\n2\n3\n4\n5");
  memo.Kind = TObjectKind::Memo;
  TReportTemplate t;
  // The header starts at the top margin of 10 and ends at 290, past 287 where the bottom margin
  // begins, so no page has any room left for the memo.
  t.Bands.push_back(Band(TBandKind::PageHeader, 280, {Text(0, 0, 50, "Hoved")}));
  t.Bands.push_back(Band(TBandKind::Summary, 5, {memo}));
  const TPreparedReport r = Prepare(t);
  // Five lines at one per page make five pages.
  ASSERT_EQ(r.Pages.size(), 5u);
  for (int p = 0; p < 5; ++p)
    EXPECT_EQ(rtest::PageTexts(r, p), (QStringList{"Hoved", QString::number(p + 1)}));
}

// The wrapped lines joined by blanks must give the template's text again, so breaks may only take
// the place of a blank, never cut a word or drop one. The number of lines depends on the font's
// widths, hence only a lower bound. The item grows to the height of all its lines although the
// band is 5 high.
TEST_F(Preparation, MemoWrapsAtItsWidth) {
  TReportObject memo =
      Text(0, 0, 30, "Et langt ord og flere korte ord der ikke kan stå på en linje");
  memo.Kind = TObjectKind::Memo;
  TReportTemplate t;
  t.Bands.push_back(Band(TBandKind::Summary, 5, {memo}));
  const TPreparedReport r = Prepare(t);
  const TPreparedItem& item = r.Pages[0].Items[0];
  const QStringList lines = item.Text.split(u'\n');
  EXPECT_GE(lines.size(), 3);
  EXPECT_EQ(lines.join(u' '), memo.Text);
  EXPECT_NEAR(item.Rect.height(), lines.size() * item.LineHeight, 1e-9);
}

// Field values are shown as they are: brackets in them are never read.
TEST_F(Preparation, ValuesAreNeverEvaluated) {
  // The fields hold texts that would mean something in a template. "[Pages]" is the hardest case:
  // the count is known only when the last page is laid out, so filling it into finished texts
  // would also change this value.
  DataSets.Attach(
      "Data",
      OpenData(rtest::MakeLines({{rtl::EncodeDate(2025, 3, 10), u"[Page]",
                                  u"[WPath] [Data.\"Konto\"] [COUNT(x.y)]", 1, u"[Pages]"}})));
  TReportObject memo = Text(0, 5, 100, "[Data.\"Notat\"]");
  memo.Kind = TObjectKind::Memo;
  TReportTemplate t;
  TReportBand data = Band(TBandKind::MasterData, 10,
                          {Text(0, 0, 20, "[Data.\"Konto\"]"), Text(20, 0, 100, "[Data.\"Navn\"]"),
                           memo, Text(120, 0, 50, "[WPath]")});
  data.DataSet = "Data";
  t.Bands.push_back(data);
  EXPECT_EQ(
      rtest::PageTexts(Prepare(t), 0),
      (QStringList{"[Page]", "[WPath] [Data.\"Konto\"] [COUNT(x.y)]", "[Pages]", "/srv/tolva/"}));
}

// A date is shown as dd.mm.yyyy unless the object has a display format of its own. Variables are
// found whatever the case of their letters, as [wpath] finds WPath, and the text around the
// brackets is kept.
TEST_F(Preparation, DateAndVariables) {
  TReportTemplate t;
  t.Bands.push_back(
      Band(TBandKind::Summary, 5,
           {Text(0, 0, 50, "Udskrevet [Date]"), Text(50, 0, 50, "[Date]", "yyyy-mm-dd"),
            Text(100, 0, 50, "[wpath]logo")}));
  EXPECT_EQ(rtest::PageTexts(Prepare(t), 0),
            (QStringList{"Udskrevet 20.03.2025", "2025-03-20", "/srv/tolva/logo"}));
}

// An unknown dataset, field or variable, a sum of text, a missing picture:
// an error naming the template and the item, before any record is read.
TEST_F(Preparation, UnknownNamesAreErrorsNamingTheItem) {
  // Builds a template with a single data band, which is why these cases expect "bånd 1"; messages
  // count bands and objects from 1.
  auto withData = [](std::vector<TReportObject> Objects, QString DataSet = "Data") {
    TReportTemplate t;
    TReportBand b = Band(TBandKind::MasterData, 5, std::move(Objects));
    b.DataSet = DataSet;
    t.Bands.push_back(b);
    return t;
  };
  TReportObject picture;
  picture.Kind = TObjectKind::Picture;
  picture.Text = "[WPath]mangler.png";
  TReportTemplate group = rtest::ListTemplate();
  // Index 2 is the group header of the list template, named "bånd 3" in the message.
  group.Bands[2].Group = "Data.\"Dag\"";
  struct TCase {
    const char* Name;
    TReportTemplate Template;
    QString Expected;
  } cases[] = {
      {"dataset", withData({}, "Kunder"), "bånd 1 (masterData Kunder): ukendt datasæt \"Kunder\""},
      {"field", withData({Text(0, 0, 10, "x"), Text(0, 0, 10, "[Data.\"Adresse\"]")}),
       "bånd 1 (masterData Data), objekt 2: ukendt felt Data.\"Adresse\""},
      {"field of unknown dataset", withData({Text(0, 0, 10, "[Setup.\"FirmaNavn\"]")}),
       "objekt 1: ukendt datasæt \"Setup\""},
      {"variable", withData({Text(0, 0, 10, "[Firma]")}), "objekt 1: ukendt variabel [Firma]"},
      {"sum of text", withData({Text(0, 0, 10, "[SUM(Data.\"Navn\")]")}),
       "SUM af et felt der ikke er et tal: Data.\"Navn\""},
      {"picture", withData({picture}), "billedet \"/srv/tolva/mangler.png\" findes ikke"},
      {"group field", group, "bånd 3 (groupHeader Data.\"Dag\"): ukendt felt Data.\"Dag\""},
  };
  for (const TCase& c : cases) {
    Data->First();
    // Taken after First, so that fetches made by First itself are not blamed on the preparation.
    const int fetches = Data->FetchCount();
    const QString message = Error(c.Template);
    EXPECT_TRUE(message.startsWith("Rapportskabelonen liste.fr3: "))
        << c.Name << ": " << message.toStdString();
    EXPECT_TRUE(message.contains(c.Expected)) << c.Name << ": " << message.toStdString();
    EXPECT_EQ(Data->FetchCount(), fetches) << c.Name << ": records were read";
  }
}

TEST_F(Preparation, PicturesComeFromFiles) {
  QImage image(40, 20, QImage::Format_RGB32);
  image.fill(Qt::red);
  ASSERT_TRUE(image.save(Path("logo.png")));
  // The variable must end with a slash, since the template puts the file name straight after it.
  Variables.Set("WPath", QString::fromStdString(Dir()) + u'/');
  TReportObject picture;
  picture.Kind = TObjectKind::Picture;
  picture.Text = "[WPath]logo.png";
  TReportTemplate t;
  t.Bands.push_back(Band(TBandKind::PageHeader, 30, {picture}));
  const TPreparedReport r = Prepare(t);
  ASSERT_EQ(r.Pictures.size(), 1u);
  EXPECT_EQ(r.Pictures[0].size(), QSize(40, 20));
  // An item refers to its picture by its index in the report's Pictures.
  EXPECT_EQ(r.Pages[0].Items[0].Picture, 0);
}

// An empty dataset prints no group and no line; the summary still counts 0.
TEST_F(Preparation, EmptyDataPrintsTheFrameOnly) {
  // With no record there is no date to open a group with, so neither group header nor footer
  // appears, while the sum is still printed as 0,00.
  DataSets.Attach("Data", OpenData(rtest::MakeLines({})));
  const TPreparedReport r = Prepare(rtest::ListTemplate());
  ASSERT_EQ(r.Pages.size(), 1u);
  EXPECT_EQ(rtest::PageTexts(r, 0), (QStringList{"Opkrævninger", "Konto", "Navn", "Beløb",
                                                 "Total (0 linjer)", "0,00", "Side 1 af 1"}));
  EXPECT_TRUE(r.Outline.empty());
}

}  // namespace report_engine_test
