/*
 * Gives report tests a working TReports on a data module, a controllable clock and ready-made
 * templates. SetUp of the fixture prepares clock, folders and printing mode before it builds
 * Reports. A test then adds customers and draft lines, opens the queries with ComputeCollection,
 * stores a template with SaveTemplate and sets its route with Route, after which a print can run.
 * The template builders name their datasets as TReports attaches them, so a renamed dataset must
 * change in both places.
 */
#pragma once

// What the tests of the reports and of the advice mails share: the
// application fixture with Danish formats, the program's report and mail
// folders, a clock that records how long each popup notice stayed, draft
// lines, and the collection queries opened on the draft.

#include <QDir>
#include <QFile>
#include <QString>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app_test_fixture.h"
#include "app/email_log.h"
#include "app/nets/nets_sending.h"
#include "app/report_routing.h"
#include "app/reports.h"
#include "engine/components/query_component.h"
#include "platform/ui/forms.h"
#include "platform/ui/qt_text.h"
#include "testing/engine/fake_clock.h"
#include "testing/report/sample_reports.h"

namespace mtest {

// The fake engine clock that also keeps, per popup text, the milliseconds
// slept while the popup showed it, and the sleeps taken with no popup.
class TPopupClock final : public morvat::TMORVATClock {
 public:
  std::uint32_t TickCount() override { return FClock.TickCount(); }
  // Books the time before passing it on, under the text the popup shows at that moment. Times for
  // equal texts add up: two notices of 2000 ms with the same text would read as one entry of 4000.
  void Sleep(std::uint32_t Milliseconds) override {
    if (ui::PopupForm().isVisible())
      Popups[ui::PopupForm().PanelLabel()->text().toStdString()] += Milliseconds;
    else
      Paused += Milliseconds;
    FClock.Sleep(Milliseconds);
  }
  void Yield() override { FClock.Yield(); }
  rtl::TDateTime Now() override { return FClock.Now(); }

  // Keyed by the popup's text in UTF-8. An empty map means that no sleep happened while a popup
  // was visible.
  std::map<std::string, std::uint64_t> Popups;
  // Milliseconds slept with no popup visible, such as the 1000 ms that MailReportAsPdf waits
  // before it makes the form.
  std::uint64_t Paused = 0;
  // Does the actual timekeeping. It is public so that SetUp can fix the date on it.
  TFakeClock FClock;
};

// One e-mail log row as the tests read it.
struct TEmailLogRow {
  // EmailLog fills these by position, and the six strings share one type, so a changed order here
  // would compile and mix up the columns.
  std::u16string Status, Konto, Initial, TilEmail, Vedr, Tekst;
  rtl::TDateTime Dato = 0;
};

// Base of the report tests. It owns the TReports under test, which works on the data module of
// AppTest, and the clock that the engine is switched to.
class ReportAppTest : public AppTest {
 public:
  void SetUp() override {
    AppTest::SetUp();
    // Noon on 5 March 2025: the half added to the date is half a day. A test can thus tell a
    // logged date from a logged date with time.
    PopupClock->FClock.SetNow(rtl::EncodeDate(2025, 3, 5) + 0.5);
    Engine().SetClock(PopupClock);
    // SaveTemplate writes into Rapport, and a test may place a form in EmailTemp itself, so both
    // folders exist before the test body runs.
    QDir().mkpath(QStr(Folder() + u"/Rapport"));
    QDir().mkpath(QStr(Folder() + u"/EmailTemp"));
    // Design mode is the program's: each test starts printing.
    tolva::SetReportDesignMode(false);
    Reports = std::make_unique<tolva::TReports>(*DM, FolderWithDelimiter());
  }
  void TearDown() override {
    // TReports holds a reference to the data module and has its tables attached, so it goes before
    // the base fixture is torn down.
    Reports.reset();
    tolva::SetReportDesignMode(false);
    AppTest::TearDown();
  }

  static QString QStr(const std::u16string& Text) { return ui::QStr(Text); }

  // A customer with the fields given beside number, status and name.
  void AddCustomerWith(const std::u16string& Konto, const std::u16string& Status,
                       const std::u16string& Navn,
                       const std::vector<std::pair<std::u16string, dataset::Variant>>& More) {
    morvat::TMORVATTable& t = *DM->TStamOpl2;
    t.Insert();
    t.FieldByName(u"Konto")->SetAsString(Konto);
    t.FieldByName(u"PBSStatus")->SetAsString(Status);
    t.FieldByName(u"Navn")->SetAsString(Navn);
    // The extra fields are set after the three fixed ones, so a field named again in More takes
    // the value given there.
    for (const auto& [field, value] : More)
      t.FieldByName(field)->SetValue(value);
    t.Post();
  }

  // A draft line.
  void AddDraftLine(const std::u16string& Konto, const std::u16string& FakturaNr, double Belob,
                    rtl::TDateTime PbsOpkDato, const std::u16string& Tekst = u"Faktura") {
    morvat::TMORVATTable& t = *DM->TAdvisDeb2;
    t.Insert();
    t.FieldByName(u"Konto")->SetAsString(Konto);
    t.FieldByName(u"FakturaNr")->SetAsString(FakturaNr);
    t.FieldByName(u"Tekst")->SetAsString(Tekst);
    t.FieldByName(u"Belob")->SetAsFloat(Belob);
    // The line is dated 20 days before its collection date: a collection on 10 March 2025 gives 18
    // February. The due date below equals the collection date.
    t.FieldByName(u"Dato")->SetAsDateTime(PbsOpkDato - 20);
    t.FieldByName(u"Forfald")->SetAsDateTime(PbsOpkDato);
    t.FieldByName(u"PBSOpkDato")->SetAsDateTime(PbsOpkDato);
    t.Post();
  }

  // Closes the query before its text changes and clears the old lines, since Add appends. The same
  // query can therefore be opened again and again with new text.
  static void OpenQuery(morvat::TMORVATQuery& Query, const std::vector<std::u16string>& Lines) {
    Query.Close();
    Query.SQL().Clear();
    for (const std::u16string& line : Lines)
      Query.SQL().Add(line);
    Query.Open();
  }
  // The collection queries opened on the draft, as "Beregn data" leaves
  // them.
  void ComputeCollection() {
    OpenQuery(*DM->QueryOpk, tolva::QueryOpkLines);
    OpenQuery(*DM->QueryOpk2, tolva::QueryOpk2Lines);
    // A filter left on this query, such as the one on a single Konto for the advice form, would
    // hide the other customers' lines.
    DM->QueryOpk3->SetFiltered(false);
    OpenQuery(*DM->QueryOpk3, tolva::QueryOpk3Lines);
    OpenQuery(*DM->QueryAdvis, tolva::QueryAdvisLines);
  }

  // Routes report Nr ("0" preview, "1" printer, "2" e-mail) on a printer.
  void Route(std::int32_t Nr, const std::u16string& TilSkPrEm, std::int32_t PrinterNr = 1) {
    morvat::TMORVATTable& rows = *DM->TUdskriftNr;
    // Makes the rows first, so that the lookup below succeeds for each number in ReportNumbers.
    // For another number the assertion fails and ends this helper, not the test that called it.
    Reports->EnsureReportRows();
    ASSERT_TRUE(rows.FindKey({dataset::Variant(Nr)}));
    // Edits the row that FindKey has just moved to, so nothing may move the table between the two
    // calls.
    rows.Edit();
    rows.FieldByName(u"TilSkPrEm")->SetAsString(TilSkPrEm);
    rows.FieldByName(u"PrinterNr")->SetAsInteger(PrinterNr);
    rows.Post();
  }

  // Writes to the path that printing reads from, replacing a template already stored for the
  // number.
  void SaveTemplate(std::int32_t Nr, const report::TReportTemplate& Template) {
    report::SaveTemplate(Template, QStr(Reports->TemplatePath(Nr)));
  }

  std::vector<TEmailLogRow> EmailLog() {
    std::vector<TEmailLogRow> rows;
    morvat::TMORVATTable& t = *DM->TEmailLog2;
    // Refreshes before reading, so that rows logged since the last read are seen. The rows come in
    // the table's current order, and tests take the last one as the newest.
    t.Refresh();
    for (t.First(); !t.Eof(); t.Next())
      rows.push_back({t.FieldByName(u"Status")->AsString(), t.FieldByName(u"Konto")->AsString(),
                      t.FieldByName(u"Initial")->AsString(), t.FieldByName(u"TilEmail")->AsString(),
                      t.FieldByName(u"Vedr")->AsString(), t.FieldByName(u"Tekst")->AsString(),
                      t.FieldByName(u"Dato")->AsDateTime()});
    return rows;
  }

  rtest::TDanishFormats Formats;
  // Shared with the engine, which gets it in SetUp, while the tests go on reading the recorded
  // times from it.
  std::shared_ptr<TPopupClock> PopupClock = std::make_shared<TPopupClock>();
  std::unique_ptr<tolva::TReports> Reports;
};

// ---- The seven numbered reports' templates, as a user could design them.

namespace report_templates {

using report::TAlign;
using report::TBandKind;
using report::TReportBand;
using report::TReportObject;
using report::TReportTemplate;
using rtest::Band;
using rtest::Text;

// The pattern is written with "," for groups and "." for decimals, but the output follows the
// process formats: 1500 prints as 1.500,00 under the Danish ones.
inline constexpr const char* Money = "###,###,##0.00";
inline constexpr const char* Day = "dd.mm.yyyy";

inline TReportBand Title(const QString& Caption) {
  TReportBand title = Band(TBandKind::ReportTitle, 16,
                           {Text(0, 0, 190, Caption), Text(0, 8, 120, "[Setup.\"FirmaNavn\"]"),
                            Text(130, 8, 60, "Udskrevet [Date]", Day, TAlign::Right)});
  // Object 0 is the caption. Its larger font gets a height of 8, which ends just where the second
  // line of the title begins.
  title.Objects[0].Font.Size = 16;
  title.Objects[0].Font.Bold = true;
  title.Objects[0].Height = 8;
  return title;
}
inline TReportBand PageFooter() {
  // Starts at 130 and is 60 wide, so the right-aligned text ends at 190, the right edge that the
  // full-width texts use.
  return Band(TBandKind::PageFooter, 8,
              {Text(130, 2, 60, "Side [Page] af [Pages]", {}, TAlign::Right)});
}
// A band repeated for each row of DataSet. The name must be one that TReports attaches for the
// report number, or the fields in the objects cannot be found.
inline TReportBand Data(const QString& DataSet, std::vector<TReportObject> Objects) {
  TReportBand data = Band(TBandKind::MasterData, 5, std::move(Objects));
  data.DataSet = DataSet;
  return data;
}
// A text object turned into a memo by its kind alone; position, width and value are set as for a
// plain text.
inline TReportObject Memo(double Left, double Top, double Width, const QString& Value) {
  TReportObject memo = Text(Left, Top, Width, Value);
  memo.Kind = report::TObjectKind::Memo;
  return memo;
}

// 100: the agreements waiting to be sent.
inline TReportTemplate Agreements() {
  TReportTemplate t;
  t.Bands = {Title("Nets aftaler"),
             Band(TBandKind::PageHeader, 7,
                  {Text(0, 0, 25, "Konto"), Text(25, 0, 60, "Navn"), Text(85, 0, 25, "CVR"),
                   Text(110, 0, 40, "Bank"), Text(160, 0, 30, "Status")}),
             Data("Data", {Text(0, 0, 25, "[Data.\"Konto\"]"), Text(25, 0, 60, "[Data.\"Navn\"]"),
                           Text(85, 0, 25, "[Data.\"CVRNummer\"]"),
                           Text(110, 0, 50, "[Data.\"BankRegNr\"] [Data.\"BankKonto\"]"),
                           Text(160, 0, 30, "[Data.\"PBSStatus\"]")}),
             Band(TBandKind::Summary, 8, {Text(0, 2, 100, "Antal: [COUNT(Data.\"Konto\")]")}),
             PageFooter()};
  return t;
}

// 110: the collection by collection date.
inline TReportTemplate Collection() {
  TReportTemplate t;
  TReportBand group =
      Band(TBandKind::GroupHeader, 8, {Text(0, 1, 100, "Trækdato [DataDato.\"PbsOpkDato\"]", Day)});
  // A new group begins when this value changes, so the query has to deliver its rows ordered by
  // collection date. The sum expression is the same in the group footer and the summary; the band
  // decides whether it covers one date or the whole report.
  group.Group = "DataDato.\"PbsOpkDato\"";
  group.Objects[0].Font.Bold = true;
  t.Bands = {Title("Nets opkrævninger"),
             Band(TBandKind::PageHeader, 7,
                  {Text(0, 0, 25, "Konto"), Text(25, 0, 70, "Navn"), Text(95, 0, 30, "Faktura"),
                   Text(150, 0, 40, "Beløb", {}, TAlign::Right)}),
             group,
             Data("DataDato",
                  {Text(0, 0, 25, "[DataDato.\"Konto\"]"), Text(25, 0, 70, "[DataDato.\"Navn\"]"),
                   Text(95, 0, 30, "[DataDato.\"FakturaNr\"]"),
                   Text(150, 0, 40, "[DataDato.\"Beløb\"]", Money, TAlign::Right)}),
             Band(TBandKind::GroupFooter, 8,
                  {Text(25, 1, 70, "I alt for datoen"),
                   Text(150, 1, 40, "[SUM(DataDato.\"Beløb\")]", Money, TAlign::Right)}),
             Band(TBandKind::Summary, 10,
                  {Text(25, 2, 70, "Total ([COUNT(DataDato.\"Konto\")] linjer)"),
                   Text(150, 2, 40, "[SUM(DataDato.\"Beløb\")]", Money, TAlign::Right)}),
             PageFooter()};
  return t;
}

// 120: the covering letter of a file sent, one text line per row.
inline TReportTemplate CoveringLetter() {
  TReportTemplate t;
  t.Bands = {Title("Følgebrev"),
             Band(TBandKind::PageHeader, 7, {Text(0, 0, 190, "Fil sendt til Nets")}),
             Data("Data", {Text(0, 0, 190, "[Data.\"Tekst\"]")}), PageFooter()};
  return t;
}

// 130: the receipt, its memo running over as many pages as it needs.
inline TReportTemplate Receipt() {
  TReportTemplate t;
  t.Bands = {
      Title("Kvittering fra Nets"),
      Data("Data", {Text(0, 0, 190, "[Data.\"Tekst\"]"), Memo(0, 6, 190, "[Data.\"MemoTxt\"]")}),
      PageFooter()};
  // Band 1 is the data band. Data gives it a height of 5, but the memo starts at 6, so the height
  // is raised to hold the memo's first line.
  t.Bands[1].Height = 12;
  return t;
}

// 140 and 150: the result lines of the file read.
inline TReportTemplate ResultLog(const QString& Caption) {
  // One layout serves both numbers, which read the same result table; just the caption tells them
  // apart.
  TReportTemplate t;
  t.Bands = {
      Title(Caption),
      Band(TBandKind::PageHeader, 7,
           {Text(0, 0, 25, "Konto"), Text(25, 0, 80, "Tekst"), Text(105, 0, 30, "Status"),
            Text(135, 0, 25, "Dato"), Text(160, 0, 30, "Beløb", {}, TAlign::Right)}),
      Data("Data", {Text(0, 0, 25, "[Data.\"Konto\"]"), Text(25, 0, 80, "[Data.\"Tekst\"]"),
                    Text(105, 0, 30, "[Data.\"Status\"]"), Text(135, 0, 25, "[Data.\"Dato\"]", Day),
                    Text(160, 0, 30, "[Data.\"Belob\"]", Money, TAlign::Right)}),
      Band(TBandKind::Summary, 8,
           {Text(160, 2, 30, "[SUM(Data.\"Belob\")]", Money, TAlign::Right)}),
      PageFooter()};
  return t;
}

// 300: the advice form of one customer.
inline TReportTemplate AdviceForm() {
  // Reads two datasets: the address comes from the current row of Kunder, the lines from the rows
  // of Opkrævninger. The caller therefore places the customer view on the customer and filters the
  // lines to the same Konto before printing.
  TReportTemplate t;
  TReportBand address =
      Band(TBandKind::ReportTitle, 50,
           {Text(0, 0, 120, "[Setup.\"FirmaNavn\"]"), Text(0, 15, 120, "[Kunder.\"Navn\"]"),
            Text(0, 20, 120, "[Kunder.\"Adresse1\"]"),
            Text(0, 25, 120, "[Kunder.\"PostNr\"] [Kunder.\"ByNavn\"]"),
            Text(120, 15, 70, "Kundenr. [Kunder.\"Konto\"]", {}, TAlign::Right),
            Text(0, 38, 190, "Advisering om betalinger via Nets")});
  // Styling goes by position in the list above: object 0 is the firm's name, object 5 the heading.
  // Inserting a text before them moves the styling to another object.
  address.Objects[0].Font.Bold = true;
  address.Objects[5].Font.Size = 14;
  address.Objects[5].Height = 7;
  t.Bands = {
      address,
      Band(TBandKind::PageHeader, 7,
           {Text(0, 0, 30, "Trækdato"), Text(30, 0, 80, "Tekst"), Text(110, 0, 30, "Faktura"),
            Text(150, 0, 40, "Beløb", {}, TAlign::Right)}),
      Data("Opkrævninger", {Text(0, 0, 30, "[Opkrævninger.\"PbsOpkDato\"]", Day),
                            Text(30, 0, 80, "[Opkrævninger.\"Tekst\"]"),
                            Text(110, 0, 30, "[Opkrævninger.\"FakturaNr\"]"),
                            Text(150, 0, 40, "[Opkrævninger.\"Beløb\"]", Money, TAlign::Right)}),
      Band(TBandKind::Summary, 10,
           {Text(30, 2, 80, "I alt"),
            Text(150, 2, 40, "[SUM(Opkrævninger.\"Beløb\")]", Money, TAlign::Right)}),
      PageFooter()};
  return t;
}

}  // namespace report_templates

}  // namespace mtest
