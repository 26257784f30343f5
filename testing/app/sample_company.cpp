/*
 * Fills a program folder's tables with a small fictitious Danish company and writes report
 * templates that print it. FillSampleCompany runs the helpers from settings to saved queries; they
 * position or insert a record, set its fields through SetText or a typed setter, and post it.
 * Customers is the shared source: customer rows and post codes are read from it, and the journal,
 * history and draft rows refer to its Konto values. The templates are a separate path:
 * WriteSampleReportTemplates asks SampleReportTemplate for the bands of a report number and saves
 * them as a file. Both entry points join paths straight onto ProgramFolder, so it has to end with
 * a slash.
 */
#include "testing/app/sample_company.h"

#include <QDir>
#include <QString>
#include <vector>

#include "app/data_module.h"
#include "app/reports.h"
#include "engine/components/table_component.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/date_time.h"
#include "platform/ui/qt_text.h"
#include "testing/report/sample_reports.h"

namespace mtest {

namespace {

using morvat::TMORVATTable;

// The pointers refer to string literals and own nothing. None may be null: AddCustomers reads
// Email[0], and the other members are turned into string views.
struct TSampleCustomer {
  const char16_t* Konto;
  const char16_t* Navn;
  const char16_t* Adresse;
  const char16_t* PostNr;
  const char16_t* By;
  const char16_t* Status;
  const char16_t* Email;
};

// The order matters, because AddCustomers derives the bank account and the CvrNummer from the
// row's position. The rows for 1001, 1002, 1003 and LongCustomerNumber have to stay, since
// journal, history or draft lines refer to them. Four different statuses occur: AKTIV, OPRET, VENT
// and SLET.
const TSampleCustomer Customers[] = {
    {u"1001", u"Søren Ærø Østergård", u"Åboulevarden 12, 2. th.", u"8000", u"Aarhus C", u"AKTIV",
     u"soeren@example.dk"},
    {u"1002", u"Bjørn & Søn Tømrerfirma ApS", u"Nørregade 7", u"5000", u"Odense C", u"AKTIV",
     u"bjorn@example.dk"},
    {u"1003", u"Åse Lærkesen", u"Strandvejen 233", u"2900", u"Hellerup", u"AKTIV", u""},
    {u"1004", u"Fællesskabet Grønnegården", u"Ølstykkevej 3", u"3650", u"Ølstykke", u"OPRET",
     u"gron@example.dk"},
    {LongCustomerNumber, u"Københavns Blomsterhandel", u"Vesterbrogade 148", u"1620",
     u"København V", u"AKTIV", u"blomster@example.dk"},
    {u"2001", u"Hans Christian Møller", u"Præstøvej 9", u"4700", u"Næstved", u"VENT", u""},
    {u"2002", u"Ærtebjerg Gårdbutik I/S", u"Ærtebjergvej 1", u"4690", u"Haslev", u"SLET",
     u"gaard@example.dk"},
};

// Writes to the current record, so the caller calls Insert or Edit first and Post afterwards.
// Value is copied into a string of its own here, which is why a view of a temporary will do.
void SetText(TMORVATTable& Table, std::u16string_view Field, std::u16string_view Value) {
  Table.FieldByName(Field)->SetAsString(std::u16string(Value));
}

// Edits the first record instead of inserting one, so TSystem must already hold its settings
// record. Fields not named here keep their values. With the folder "/tmp/p/" MappeSend becomes
// "/tmp/p/PBSFiler/Send/"; without the last slash it would be "/tmp/pPBSFiler/Send/".
void Settings(tolva::TDM& DM, const std::u16string& ProgramFolder) {
  TMORVATTable& system = *DM.TSystem;
  system.First();
  system.Edit();
  SetText(system, u"FirmaNavn", SampleCompanyName);
  // A carriage return alone parts the lines inside one field, here and in the notes, mails and SQL
  // texts below.
  SetText(system, u"Adresse", u"Vandværksvej 1\r8600 Silkeborg");
  SetText(system, u"LevSeNummer", u"12345678");
  SetText(system, u"LevIdent", u"00012345");
  SetText(system, u"RegKontoNr", u"12340001234567");
  SetText(system, u"KreditorNr", u"01234");
  SetText(system, u"IndbTxt", u"Vand og varme");
  system.FieldByName(u"PBSDage")->SetAsInteger(3);
  SetText(system, u"MailboxPath", u"https://www.nets.eu");
  SetText(system, u"MailboxPathAft", u"https://www.nets.eu");
  SetText(system, u"EmailFra", u"bogholderi@example.dk");
  SetText(system, u"EmailNavn", u"Eksempel Vand & Varme");
  SetText(system, u"EmailHost", u"127.0.0.1");
  system.FieldByName(u"EmailPort")->SetAsInteger(25);
  // These are stored as text only; no folder or file is created here.
  SetText(system, u"MappeSend", ProgramFolder + u"PBSFiler/Send/");
  SetText(system, u"MappeModtag", ProgramFolder + u"PBSFiler/Modtag/");
  SetText(system, u"Filnavn", u"PBSDataSend");
  SetText(system, u"FilExt", u"TXT");
  SetText(system, u"FilExtArkiv", u"OLD");
  SetText(system, u"FilFeltDel", u";");
  SetText(system, u"FilFeltCh", u"\"");
  SetText(system, u"FilDatoSep", u".");
  SetText(system, u"FilDecSep", u",");
  SetText(system, u"FilDatoFormat", u"dd.mm.yyyy");
  SetText(system, u"DebExport", ProgramFolder + u"kunder.csv");
  SetText(system, u"IndExport", ProgramFolder + u"indbetalinger.csv");
  // The same file as DebExport, so an import of customers reads what an export has written.
  SetText(system, u"DebImport", ProgramFolder + u"kunder.csv");
  SetText(system, u"FakImport", ProgramFolder + u"fakturaer.csv");
  SetText(system, u"PlukIn01", u"/usr/bin/true");
  SetText(system, u"PlukIn01Navn", u"Lønsystem");
  // One above 2002, the Konto of the last row in Customers. A sample customer added as 2003 would
  // need this raised too.
  system.FieldByName(u"NasteKundeNr")->SetAsInteger(2003);
  system.Post();
}

// Writes through TStamOpl2, not the TStamOpl that the gallery moves about in; FillSampleCompany
// refreshes that one afterwards. The counter n is the row's position in Customers, from 0.
void AddCustomers(tolva::TDM& DM) {
  TMORVATTable& t = *DM.TStamOpl2;
  int n = 0;
  for (const TSampleCustomer& c : Customers) {
    t.Insert();
    SetText(t, u"Konto", c.Konto);
    SetText(t, u"Navn", c.Navn);
    SetText(t, u"Adresse1", c.Adresse);
    SetText(t, u"PostNr", c.PostNr);
    SetText(t, u"ByNavn", c.By);
    SetText(t, u"PBSStatus", c.Status);
    SetText(t, u"Email", c.Email);
    // The first character of an empty string is its terminator, 0, so a customer without an
    // address gets SendEmail false.
    t.FieldByName(u"SendEmail")->SetAsBoolean(c.Email[0] != 0);
    SetText(t, u"BankRegNr", u"1234");
    // Makes the accounts differ by row: row 0 gets 000123450 and row 6 gets 000123456. The length
    // stays at nine digits for up to ten customers.
    SetText(t, u"BankKonto", QStringLiteral("00012345%1").arg(n).toStdU16String());
    // Alternates by row so that both cases occur in the data: rows 1, 3 and 5 get 87654321.
    SetText(t, u"CvrNummer", n % 2 == 0 ? u"" : u"87654321");
    SetText(t, u"Telefon", u"86 12 34 56");
    SetText(t, u"Notat", u"Ringes op før kl. 16.\rAftale om betaling den 1. i måneden.");
    t.Post();
    ++n;
  }
}

void AddPostCodesAndHolidays(tolva::TDM& DM) {
  TMORVATTable& codes = *DM.TPostNr;
  for (const TSampleCustomer& c : Customers) {
    // A code that is already in the table is left as it is, town name included. This also lets
    // several customers share a post code, in which case the first one's By is kept.
    if (codes.FindKey({dataset::Variant(std::u16string(c.PostNr))})) continue;
    codes.Insert();
    SetText(codes, u"PostNr", c.PostNr);
    SetText(codes, u"Bynavn", c.By);
    codes.Post();
  }
  TMORVATTable& days = *DM.THellig;
  // The year is not in the rows but fixed as 2025 where the date is encoded. All but 25 December
  // follow Easter Sunday, 20 April 2025: Skærtorsdag is 3 days before it, Kr. himmelfartsdag 39
  // days after and 2. pinsedag 50 days after. Another year therefore needs new days, not just a
  // new year number.
  const struct {
    int Month, Day;
    const char16_t* Name;
  } holidays[] = {{4, 17, u"Skærtorsdag"}, {4, 18, u"Langfredag"},
                  {4, 21, u"2. påskedag"}, {5, 29, u"Kr. himmelfartsdag"},
                  {6, 9, u"2. pinsedag"},  {12, 25, u"Juledag"}};
  for (const auto& h : holidays) {
    days.Insert();
    days.FieldByName(u"Dato")->SetAsDateTime(rtl::EncodeDate(2025, h.Month, h.Day));
    SetText(days, u"Navn", h.Name);
    days.Post();
  }
}

// One list of rows serves two tables: the journal takes all five, the history the three that are
// not negative. The journal leaves 1001 at 1234.50 - 1234.50 = 0, 1002 at 98765.43 and
// LongCustomerNumber at 1234567890.12 - 75 = 1234567815.12.
void AddJournalAndHistory(tolva::TDM& DM) {
  TMORVATTable& journal = *DM.TDebJour2;
  const struct {
    const char16_t* Konto;
    // A day of February 2025, the month used in both loops, so it may not exceed 28.
    int Day;
    const char16_t* Tekst;
    double Belob;
  } rows[] = {{u"1001", 3, u"Faktura 5001 vandafledning", 1234.5},
              {u"1001", 28, u"Indbetaling Nets", -1234.5},
              {u"1002", 3, u"Faktura 5002 fjernvarme kvartal", 98765.43},
              {LongCustomerNumber, 3, u"Faktura 5003 årsafregning", 1234567890.12},
              {LongCustomerNumber, 28, u"Kreditnota 6001", -75}};
  for (const auto& r : rows) {
    journal.Insert();
    SetText(journal, u"Konto", r.Konto);
    journal.FieldByName(u"Dato")->SetAsDateTime(rtl::EncodeDate(2025, 2, r.Day));
    SetText(journal, u"Tekst", r.Tekst);
    journal.FieldByName(u"Belob")->SetAsFloat(r.Belob);
    journal.Post();
  }
  TMORVATTable& history = *DM.TAdvisLog2;
  for (const auto& r : rows) {
    // Payments and credit notes carry a negative amount and are no advice of a charge, so they
    // stay out of the history. A zero amount would be kept.
    if (r.Belob < 0) continue;
    history.Insert();
    SetText(history, u"Konto", r.Konto);
    SetText(history, u"Tekst", r.Tekst);
    SetText(history, u"FakturaNr", u"5000");
    history.FieldByName(u"Belob")->SetAsFloat(r.Belob);
    history.FieldByName(u"Dato")->SetAsDateTime(rtl::EncodeDate(2025, 2, r.Day));
    // The collection date and the sending date agree with the mail logged below, which is dated 24
    // February and names 03.03.2025 in its subject. Change them together.
    history.FieldByName(u"PBSOpkDato")->SetAsDateTime(rtl::EncodeDate(2025, 3, 3));
    history.FieldByName(u"SendtDato")->SetAsDateTime(rtl::EncodeDate(2025, 2, 24));
    history.Post();
  }
  TMORVATTable& mails = *DM.TEmailLog2;
  mails.Insert();
  mails.FieldByName(u"Dato")->SetAsDateTime(rtl::EncodeDate(2025, 2, 24));
  // The time of day has a field of its own beside Dato: 10:15.
  mails.FieldByName(u"Klokken")->SetAsDateTime(rtl::EncodeTime(10, 15, 0, 0));
  SetText(mails, u"Status", u"OK");
  SetText(mails, u"Konto", u"1001");
  SetText(mails, u"TilEmail", u"soeren@example.dk");
  SetText(mails, u"Vedr", u"Nets transaktioner pr. 03.03.2025");
  SetText(mails, u"Tekst", u"Konto: 1001\rNavn.: Søren Ærø Østergård");
  mails.Post();
}

// All lines share their dates: issued 5 March 2025, due and collected on 20 March.
// LongCustomerNumber has both a charge and a credit note, netting 1234567815.12, and the five
// lines add up to 1234668265.05, which gives the amount columns a wide figure to hold.
void AddDraft(tolva::TDM& DM) {
  TMORVATTable& draft = *DM.TAdvisDeb2;
  const struct {
    const char16_t* Konto;
    const char16_t* FakturaNr;
    const char16_t* Tekst;
    double Belob;
  } lines[] = {{u"1001", u"5101", u"Vandafledning marts", 1234.5},
               {u"1002", u"5102", u"Fjernvarme kvartal 2", 98765.43},
               {u"1003", u"5103", u"Måleraflæsning", 450},
               {LongCustomerNumber, u"5104", u"Årsafregning 2024", 1234567890.12},
               {LongCustomerNumber, u"6102", u"Kreditnota for for meget betalt", -75}};
  for (const auto& l : lines) {
    draft.Insert();
    SetText(draft, u"Konto", l.Konto);
    SetText(draft, u"FakturaNr", l.FakturaNr);
    // The voucher number repeats the invoice number, so the lines can be told apart by either.
    SetText(draft, u"BilagsNr", l.FakturaNr);
    SetText(draft, u"Tekst", l.Tekst);
    draft.FieldByName(u"Belob")->SetAsFloat(l.Belob);
    draft.FieldByName(u"Dato")->SetAsDateTime(rtl::EncodeDate(2025, 3, 5));
    draft.FieldByName(u"Forfald")->SetAsDateTime(rtl::EncodeDate(2025, 3, 20));
    draft.FieldByName(u"PBSOpkDato")->SetAsDateTime(rtl::EncodeDate(2025, 3, 20));
    draft.Post();
  }
}

// The lines *A1 and *D in the texts are markers, not SQL, so the texts are not complete statements
// as stored. The query with *A1 fills Prompt1 and the one with *D fills PromptDato, each with a
// column name.
void AddSavedQuery(tolva::TDM& DM) {
  TMORVATTable& queries = *DM.TSqlAfg;
  queries.Insert();
  SetText(queries, u"Navn", u"Kunder med e-mail");
  SetText(queries, u"SQLTxt",
          u"SELECT Konto, Navn, ByNavn, Email\rFROM StamOpl\r*A1\rORDER BY Konto");
  SetText(queries, u"Prompt1", u"Konto");
  queries.Post();
  queries.Insert();
  SetText(queries, u"Navn", u"Saldo pr. kunde");
  SetText(queries, u"SQLTxt",
          u"SELECT Konto, Sum(Belob) Saldo\rFROM DebJour\r*D\rGROUP BY Konto\rORDER BY Konto");
  SetText(queries, u"PromptDato", u"Dato");
  queries.Post();
}

// ---- Templates

using report::TAlign;
using report::TBandKind;
using report::TReportObject;
using rtest::Band;
using rtest::Text;

// These two strings are built when the program starts, before main, so SampleReportTemplate should
// not be called from the initialiser of a global in another source.
const QString Amount = QStringLiteral("###,###,##0.00");
const QString Date = QStringLiteral("dd.mm.yyyy");

// Top is fixed at 0. A heading that belongs lower in its band has to be moved afterwards, as the
// advice form does.
TReportObject Heading(double Left, double Width, const QString& Caption,
                      TAlign Align = TAlign::Left) {
  TReportObject object = Text(Left, 0, Width, Caption, {}, Align);
  object.Font.Bold = true;
  return object;
}

// The bracketed part stays in the text as an expression for the report to fill in; FirmaNavn is a
// field that Settings sets. The object is 8 high in a band of 12, which leaves 4 free beneath the
// title.
report::TReportBand Title(const QString& Caption) {
  TReportObject title = Text(0, 0, 190, Caption + QStringLiteral(" - [Setup.\"FirmaNavn\"]"));
  title.Font.Size = 14;
  title.Font.Bold = true;
  title.Height = 8;
  return Band(TBandKind::ReportTitle, 12, {title});
}

report::TReportBand PageFooter() {
  return Band(TBandKind::PageFooter, 6,
              {Text(0, 0, 190, QStringLiteral("Side [Page] af [Pages]"), {}, TAlign::Right)});
}

}  // namespace

// Meant to run once on a new company: apart from the settings and post codes, the helpers insert
// without looking for existing rows.
void FillSampleCompany(tolva::TDM& DM, const std::u16string& ProgramFolder) {
  Settings(DM, ProgramFolder);
  AddCustomers(DM);
  AddPostCodesAndHolidays(DM);
  AddJournalAndHistory(DM);
  AddDraft(DM);
  AddSavedQuery(DM);
  // Customers, draft, journal, history and mail log were written through the second table objects,
  // those ending in 2. Refreshing the first ones lets them show the new rows.
  for (TMORVATTable* t : {DM.TStamOpl, DM.TAdvisDeb, DM.TAdvisKladde, DM.TDebJour, DM.TAdvisLog,
                          DM.TEmailLog, DM.TPostNr, DM.THellig, DM.TSqlAfg})
    t->Refresh();
}

// The column layouts share a row 190 wide, so the last column ends there: 170 + 20 in report 100,
// 140 + 50 in the others with columns. A data band's DataSet has to match the name before the dot
// in its expressions.
report::TReportTemplate SampleReportTemplate(int Nr) {
  report::TReportTemplate t;
  switch (Nr) {
    case 100:
      t.Bands = {
          Title(QStringLiteral("Aftaler til Nets")),
          Band(TBandKind::PageHeader, 6,
               {Heading(0, 32, QStringLiteral("Kundenr")), Heading(34, 60, QStringLiteral("Navn")),
                Heading(96, 40, QStringLiteral("By")),
                Heading(138, 30, QStringLiteral("Reg./konto")),
                Heading(170, 20, QStringLiteral("Status"))}),
          Band(TBandKind::MasterData, 6,
               {Text(0, 0, 32, QStringLiteral("[Data.\"Konto\"]")),
                Text(34, 0, 60, QStringLiteral("[Data.\"Navn\"]")),
                Text(96, 0, 40, QStringLiteral("[Data.\"PostNr\"] [Data.\"ByNavn\"]")),
                Text(138, 0, 30, QStringLiteral("[Data.\"BankRegNr\"] [Data.\"BankKonto\"]")),
                Text(170, 0, 20, QStringLiteral("[Data.\"PBSStatus\"]"))}),
          PageFooter()};
      // Index 2 is the MasterData band in the list above. A band inserted before it would shift
      // the index.
      t.Bands[2].DataSet = QStringLiteral("Data");
      break;
    case 110: {
      report::TReportBand group =
          Band(TBandKind::GroupHeader, 7,
               {Heading(0, 100, QStringLiteral("Nets trækdato [DataDato.\"PbsOpkDato\"]"))});
      // The group key is a bare expression, while the same field in the heading text stands in
      // brackets. The band must be complete before t.Bands is assigned, because the list copies
      // it.
      group.Group = QStringLiteral("DataDato.\"PbsOpkDato\"");
      report::TReportBand data =
          Band(TBandKind::MasterData, 6,
               {Text(0, 0, 32, QStringLiteral("[DataDato.\"Konto\"]")),
                Text(34, 0, 60, QStringLiteral("[DataDato.\"Navn\"]")),
                Text(96, 0, 24, QStringLiteral("[DataDato.\"FakturaNr\"]")),
                Text(140, 0, 50, QStringLiteral("[DataDato.\"Beløb\"]"), Amount, TAlign::Right)});
      data.DataSet = QStringLiteral("DataDato");
      // The same SUM stands in two bands, and the band decides what it covers: one date in the
      // group footer, the whole report in the summary. The field is spelled Beløb here but Belob
      // in 140 and 150, and each spelling belongs to its own data set.
      t.Bands = {
          Title(QStringLiteral("Opkrævninger")),
          Band(TBandKind::PageHeader, 6,
               {Heading(0, 32, QStringLiteral("Kundenr")), Heading(34, 60, QStringLiteral("Navn")),
                Heading(96, 24, QStringLiteral("Faktura")),
                Heading(140, 50, QStringLiteral("Beløb"), TAlign::Right)}),
          group,
          data,
          Band(TBandKind::GroupFooter, 7,
               {Text(96, 0, 40, QStringLiteral("I alt for datoen")),
                Text(140, 0, 50, QStringLiteral("[SUM(DataDato.\"Beløb\")]"), Amount,
                     TAlign::Right)}),
          Band(TBandKind::Summary, 8,
               {Heading(96, 40, QStringLiteral("Total")),
                Text(140, 0, 50, QStringLiteral("[SUM(DataDato.\"Beløb\")]"), Amount,
                     TAlign::Right)}),
          PageFooter()};
      break;
    }
    case 120:
    case 130: {
      TReportObject memo = Text(0, 0, 190, QStringLiteral("[Data.\"MemoTxt\"]"));
      // MemoTxt can hold several lines, such as the receipt text the gallery inserts. The kind is
      // set before Band copies the object.
      memo.Kind = report::TObjectKind::Memo;
      report::TReportBand data = Band(TBandKind::MasterData, 6, {memo});
      data.DataSet = QStringLiteral("Data");
      t.Bands = {
          Title(Nr == 120 ? QStringLiteral("Følgebrev") : QStringLiteral("Kvittering fra Nets")),
          data, PageFooter()};
      break;
    }
    // The two reports differ in their title alone.
    case 140:
    case 150: {
      report::TReportBand data =
          Band(TBandKind::MasterData, 6,
               {Text(0, 0, 32, QStringLiteral("[Data.\"Konto\"]")),
                Text(34, 0, 80, QStringLiteral("[Data.\"Tekst\"]")),
                Text(116, 0, 24, QStringLiteral("[Data.\"Status\"]")),
                Text(140, 0, 50, QStringLiteral("[Data.\"Belob\"]"), Amount, TAlign::Right)});
      data.DataSet = QStringLiteral("Data");
      t.Bands = {
          Title(Nr == 140 ? QStringLiteral("Aftaler fra Nets")
                          : QStringLiteral("Indbetalinger fra Nets")),
          Band(TBandKind::PageHeader, 6,
               {Heading(0, 32, QStringLiteral("Kundenr")), Heading(34, 80, QStringLiteral("Tekst")),
                Heading(116, 24, QStringLiteral("Status")),
                Heading(140, 50, QStringLiteral("Beløb"), TAlign::Right)}),
          data,
          Band(TBandKind::Summary, 8,
               {Heading(116, 24, QStringLiteral("Total")),
                Text(140, 0, 50, QStringLiteral("[SUM(Data.\"Belob\")]"), Amount, TAlign::Right)}),
          PageFooter()};
      break;
    }
    // This number comes from a constant and must differ from the literal cases, or the switch does
    // not compile.
    case tolva::AdviceFormReport: {
      report::TReportBand data = Band(
          TBandKind::MasterData, 6,
          {Text(0, 0, 30, QStringLiteral("[Opkrævninger.\"PbsOpkDato\"]"), Date),
           Text(32, 0, 24, QStringLiteral("[Opkrævninger.\"FakturaNr\"]")),
           Text(58, 0, 80, QStringLiteral("[Opkrævninger.\"Tekst\"]")),
           Text(140, 0, 50, QStringLiteral("[Opkrævninger.\"Beløb\"]"), Amount, TAlign::Right)});
      data.DataSet = QStringLiteral("Opkrævninger");
      // Heading puts the captions at top 0, where the address line already stands. The loop after
      // this list moves the objects of Bands[1] from index 1 on down to 6, within a band 12 high,
      // so the address must stay first and the page header second.
      t.Bands = {
          Title(QStringLiteral("Advisering")),
          Band(
              TBandKind::PageHeader, 12,
              {Text(0, 0, 190, QStringLiteral("Til: [Kunder.\"Navn\"], [Kunder.\"Adresse1\"]")),
               Heading(0, 30, QStringLiteral("Trækdato")),
               Heading(32, 24, QStringLiteral("Faktura")), Heading(58, 80, QStringLiteral("Tekst")),
               Heading(140, 50, QStringLiteral("Beløb"), TAlign::Right)}),
          data,
          Band(TBandKind::Summary, 8,
               {Heading(58, 80, QStringLiteral("Trækkes i alt")),
                Text(140, 0, 50, QStringLiteral("[SUM(Opkrævninger.\"Beløb\")]"), Amount,
                     TAlign::Right)}),
          PageFooter()};
      // The address line stands above the headings.
      for (std::size_t n = 1; n < t.Bands[1].Objects.size(); ++n)
        t.Bands[1].Objects[n].Top = 6;
      break;
    }
    // An unknown number yields a template without bands.
    default:
      break;
  }
  return t;
}

// With the folder "/tmp/p/", report 100 goes to "/tmp/p/Rapport/100.fr3". The gallery deletes
// 120.fr3 by that name to get the notice of a missing template, then calls this again to bring it
// back.
void WriteSampleReportTemplates(const std::u16string& ProgramFolder) {
  const QString folder = ui::QStr(ProgramFolder) + QStringLiteral("Rapport/");
  QDir().mkpath(folder);
  for (const tolva::TReportNumber& number : tolva::ReportNumbers)
    report::SaveTemplate(SampleReportTemplate(number.Nr),
                         folder + QString::number(number.Nr) + QStringLiteral(".fr3"));
}

}  // namespace mtest
