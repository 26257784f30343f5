/*
 * Runs the invoice import against real files and tables and checks what it leaves behind. A test
 * builds lines column by column with NameRecord and PaymentRecord, and the fixture writes them to
 * a file named in the setting FakImport. It then runs the import with queued answers for the
 * dialogs and hands back the dialogs seen, so an empty result means that no message was shown.
 * Draft lines and customers are read back through TAdvisKladde and TStamOpl2, whose current row is
 * shared state: a test must position the table before it reads a field with Draft or Customer.
 */
#include "app/invoice_import.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app_test_fixture.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/forms.h"
#include "platform/ui/qt_text.h"

namespace invoice_import_test {

using rtl::TDateTime;

// Takes day, month, year as the file's ddmmyyyy does, and turns them round for EncodeDate, which
// wants the year first.
TDateTime D(int Day, int Month, int Year) {
  return rtl::EncodeDate(Year, Month, Day);
}
// The value counts ten-thousandths of a krone: 1234 kroner and 50 øre are 12'345'000, and 7 kroner
// and 5 øre are 70'500.
rtl::Currency Units(std::int64_t Value) {
  return Value;
}

// Lines of the producing program, column by column.
// Name record: 1-5 "BS022", 6-13 filler, 14-17 "0240", 18-21 filler,
// 22 "1", 23-51 filler, 52-79 the name (28 characters).
std::string NameRecord(const std::string& Name28, char Flag = '1') {
  // The pieces must add up to 51 characters before the name: 5 + 8 + 4 + 4 + 1 + 29. A shorter or
  // longer filler would move the name out of columns 52-79.
  return "BS022"
         "00001234"
         "0240"
         "0000" +
         std::string(1, Flag) + "00000000000000000000000000000" + Name28;
}
// Payment record: 1-5 "BS042", 6-13 filler, 14-17 "0280", 18-27 filler,
// 28-42 customer number, 43-51 filler, 52-59 due date ddmmyyyy, 60 filler,
// 61-71 kroner, 72-73 øre, 74-83 invoice number.
std::string PaymentRecord(const std::string& Konto15, const std::string& Due8,
                          const std::string& Kroner11, const std::string& Ore2,
                          const std::string& Invoice10) {
  // The fixed pieces put the customer number at 28 (5 + 8 + 4 + 10 = 27 before it) and the due
  // date at 52 (15 + 9 more). The arguments are not padded here, so one of the wrong length shifts
  // the columns after it. The invoice number comes last and may be shorter, since the import takes
  // the part the line has.
  return "BS042"
         "00001234"
         "0280"
         "0000000000" +
         Konto15 + "000000000" + Due8 + "0" + Kroner11 + Ore2 + Invoice10;
}
const std::string JensHansen = "Jens Hansen                 ";
const std::string OleOlsen = "Ole Olsen                   ";

// One customer as number and name. The defaulted comparison lets a test compare a whole list with
// a single EXPECT_EQ.
struct TDraftLine {
  std::u16string Konto;
  std::u16string Navn;  // of the customer
  bool operator==(const TDraftLine&) const = default;
};

class InvoiceImport : public mtest::AppTest {
 protected:
  // A decimal comma before the import, which sets ".".
  void SetUp() override {
    AppTest::SetUp();
    UseDanishDates([](rtl::TFormatSettings& Settings) { Settings.DecimalSeparator = ','; });
  }

  std::u16string FilePath() const { return FolderWithDelimiter() + u"BSFIL.TXT"; }
  // Writes the file (CR LF line ends) and names it in the settings.
  void WriteFile(const std::vector<std::string>& Lines) {
    // Binary mode keeps the CR LF below as written. The stream closes when this method returns, so
    // the lines are on disk before RunImport opens the file.
    std::ofstream out(rtl::WideToAnsi(FilePath()), std::ios::binary);
    for (const std::string& line : Lines)
      out << line << "\r\n";
    SetSystem(u"FakImport", dataset::Variant(FilePath()));
  }
  // Imports the lines; the messages shown are answered with OK.
  std::vector<mtest::TDialogSeen> Import(const std::vector<std::string>& Lines) {
    WriteFile(Lines);
    return RunImport();
  }
  // Runs the import on whatever file FakImport names already, so a test can prepare the setting or
  // the clock itself. Messages is the number of OK answers queued, not the number of dialogs
  // expected; the caller checks that on the result.
  std::vector<mtest::TDialogSeen> RunImport(int Messages = 4) {
    mtest::TDialogAnswerer answers;
    for (int i = 0; i < Messages; ++i)
      answers.Press(QStringLiteral("OK"));
    tolva::ImportFixedColumnInvoices(*DM);
    return answers.Seen();
  }

  // Leaves TAdvisKladde at its end, so a test calls First or Last before it reads fields with
  // Draft.
  std::vector<std::u16string> DraftKontos() {
    std::vector<std::u16string> result;
    morvat::TMORVATTable& t = *DM->TAdvisKladde;
    for (t.First(); !t.Eof(); t.Next())
      result.push_back(t.FieldByName(u"Konto")->AsString());
    return result;
  }
  // Every customer as number and name, in number order.
  std::vector<TDraftLine> Customers() {
    std::vector<TDraftLine> result;
    morvat::TMORVATTable& t = *DM->TStamOpl2;
    // The order is that of KontoIdx, which compares the numbers as text: "10000000000001" comes
    // before "1001". The walk leaves the table at its end, so FindCustomer is needed before
    // Customer.
    t.SetIndexName(u"KontoIdx");
    for (t.First(); !t.Eof(); t.Next())
      result.push_back({t.FieldByName(u"Konto")->AsString(), t.FieldByName(u"Navn")->AsString()});
    return result;
  }
  // Besides telling whether the number exists, this moves TStamOpl2 to the row that Customer then
  // reads.
  bool FindCustomer(const std::u16string& Konto) {
    DM->TStamOpl2->SetIndexName(u"KontoIdx");
    return DM->TStamOpl2->FindKey({dataset::Variant(Konto)});
  }
  dataset::TField& Customer(std::u16string_view Field) {
    return *DM->TStamOpl2->FieldByName(Field);
  }
  dataset::TField& Draft(std::u16string_view Field) {
    return *DM->TAdvisKladde->FieldByName(Field);
  }
};

// Two payments of the same customer, one due well ahead and one already due, show both ways the
// collection date comes out.
TEST_F(InvoiceImport, APaymentRecordBecomesADraftLineAndAnActiveCustomer) {
  const auto seen = Import({
      NameRecord(JensHansen),
      PaymentRecord("000000000001001", "14032025", "00000001234", "50", "F1        "),
      PaymentRecord("000000000001001", "01032025", "00000000007", "05", "0000004711"),
  });
  EXPECT_TRUE(seen.empty());
  ASSERT_EQ(DraftKontos(), (std::vector<std::u16string>{u"1001", u"1001"}));
  DM->TAdvisKladde->First();
  EXPECT_EQ(Draft(u"Tekst").AsString(), u"Overført fra Kvantel");
  // The string field keeps no trailing blanks.
  EXPECT_EQ(Draft(u"FakturaNr").AsString(), u"F1");
  EXPECT_EQ(Draft(u"BilagsNr").AsString(), u"F1");
  EXPECT_EQ(Draft(u"Belob").AsCurrency(), Units(12'345'000));
  // The line's own date is the day of the import, 5 March 2025 on the test's clock, not a date
  // from the file.
  EXPECT_EQ(Draft(u"Dato").AsDateTime(), D(5, 3, 2025));
  EXPECT_EQ(Draft(u"Forfald").AsDateTime(), D(14, 3, 2025));
  // Due on a Friday more than the three advice days ahead: that day.
  EXPECT_EQ(Draft(u"PBSOpkDato").AsDateTime(), D(14, 3, 2025));
  // The import fills seven fields of the draft line; Status and UnikID are not among them and stay
  // null.
  EXPECT_TRUE(Draft(u"Status").IsNull());
  EXPECT_TRUE(Draft(u"UnikID").IsNull());
  DM->TAdvisKladde->Next();
  // Leading zeros are dropped from the customer number but kept in the invoice number.
  EXPECT_EQ(Draft(u"FakturaNr").AsString(), u"0000004711");
  EXPECT_EQ(Draft(u"Belob").AsCurrency(), Units(70'500));
  EXPECT_EQ(Draft(u"Forfald").AsDateTime(), D(1, 3, 2025));
  // Due already: today + 3 advice days is a Saturday, so Monday.
  EXPECT_EQ(Draft(u"PBSOpkDato").AsDateTime(), D(10, 3, 2025));
  // The first payment inserts the customer and the second finds it by number, so there is one row
  // for two draft lines.
  EXPECT_EQ(Customers(), (std::vector<TDraftLine>{{u"1001", u"Jens Hansen"}}));
  ASSERT_TRUE(FindCustomer(u"1001"));
  EXPECT_EQ(Customer(u"PBSStatus").AsString(), u"AKTIV");
}

TEST_F(InvoiceImport, RecordsAndTheRememberedName) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Lines;
    std::vector<std::u16string> Draft;
    std::vector<TDraftLine> Customers;
  };
  // The cases below cut this record up by offset: substr(0, 13) keeps columns 1-13 and substr(17)
  // resumes at column 18, so a code put between them lands in columns 14-17.
  const std::string pay2002 =
      PaymentRecord("000000000002002", "31122024", "00000000100", "00", "A");
  // A customer number that is empty once its zeros are dropped skips the record, with no draft
  // line and no customer. The remembered name holds for the payments that follow until another
  // name record with "1" in column 22 replaces it, whoever the customer is. It starts empty in a
  // new import, so the third case gets no name from the first.
  const TCase cases[] = {
      {"all-zero customer number",
       {NameRecord(JensHansen),
        PaymentRecord("000000000000000", "31122024", "00000000100", "00", "A")},
       {},
       {}},
      {"blank customer number",
       {PaymentRecord("               ", "31122024", "00000000100", "00", "A")},
       {},
       {}},
      {"no name record before", {pay2002}, {u"2002"}, {{u"2002", u""}}},
      {"another customer's name record before",
       {NameRecord(OleOlsen),
        PaymentRecord("000000000001001", "31122024", "00000000100", "00", "A"), pay2002},
       {u"1001", u"2002"},
       {{u"1001", u"Ole Olsen"}, {u"2002", u"Ole Olsen"}}},
      {"a name record with 2 in column 22 keeps the name",
       {NameRecord(JensHansen), NameRecord(OleOlsen, '2'), pay2002},
       {u"2002"},
       {{u"2002", u"Jens Hansen"}}},
      {"other kinds and BS042 without 0280 are skipped",
       {"BS002000012340240", "XX042" + pay2002.substr(5),
        pay2002.substr(0, 13) + "0281" + pay2002.substr(17),
        "BS0220000123402400000100000000000000000000000000000Navn uden 0240"},
       {},
       {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Import(c.Lines);
    EXPECT_EQ(DraftKontos(), c.Draft);
    EXPECT_EQ(Customers(), c.Customers);
    // The cases share one database, so both tables are emptied before the next one; otherwise its
    // lists would also hold the earlier rows.
    for (morvat::TMORVATTable* t : {DM->TAdvisKladde, DM->TStamOpl2}) {
      t->Refresh();
      while (!t->IsEmpty()) {
        t->First();
        t->Delete();
      }
    }
  }
}

// The due date and amount columns; a record whose due date or amount
// cannot be read gives no draft line and is named with its cells.
TEST_F(InvoiceImport, DueAndAmountColumns) {
  struct TCase {
    std::string Due;
    std::string Kroner;
    std::string Ore;
    TDateTime Forfald;
    std::int64_t Units;
    const char* Refused;  // the message's line; null: imported
  };
  // 31022025 has eight digits but is no real date, so the digits alone do not decide. The amount
  // is quoted as one cell of thirteen columns, kroner and øre together. 99999999999.99 is the
  // largest amount these columns can hold.
  const TCase cases[] = {
      {"31122024", "00000001234", "50", D(31, 12, 2024), 12'345'000, nullptr},
      {"01012030", "99999999999", "99", D(1, 1, 2030), 999'999'999'999'900, nullptr},
      {"31022025", "00000000001", "00", 0, 0, "linje 1: Forfald \"31022025\" kan ikke læses"},
      {"1403AB25", "000000000AB", "00", 0, 0,
       "linje 1: Forfald \"1403AB25\" kan ikke læses, Belob \"000000000AB00\" kan ikke læses"},
      {"14032025", "0000000x234", "50", 0, 0, "linje 1: Belob \"0000000x23450\" kan ikke læses"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Due + " " + c.Kroner);
    // Draft lines pile up from case to case here, so a refusal is checked by an unchanged count
    // and an import by the last line.
    const int before = static_cast<int>(DraftKontos().size());
    const auto seen = Import({PaymentRecord("000000000000077", c.Due, c.Kroner, c.Ore, "X")});
    if (c.Refused != nullptr) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].Text, QString::fromUtf8("Følgende linjer er ikke indlæst:\n") +
                                  QString::fromUtf8(c.Refused));
      EXPECT_EQ(static_cast<int>(DraftKontos().size()), before);
      continue;
    }
    EXPECT_TRUE(seen.empty());
    DM->TAdvisKladde->Last();
    ASSERT_EQ(Draft(u"Konto").AsString(), u"77");
    EXPECT_EQ(Draft(u"Forfald").AsDateTime(), c.Forfald);
    EXPECT_EQ(Draft(u"Belob").AsCurrency(), Units(c.Units));
  }
}

TEST_F(InvoiceImport, EnsureImportedCustomerActivatesAnyStatusAndInsertsOnlyThreeFields) {
  for (const char16_t* status : {u"AKTIV", u"PASSIV", u"SLET", u"OPRETTET"}) {
    SCOPED_TRACE(rtl::WideToAnsi(status));
    // A number of its own for each status, such as "KPASSIV", so that the loop starts from a
    // separate customer each time.
    const std::u16string konto = u"K" + std::u16string(status);
    AddCustomer(konto, status, u"Gammelt navn");
    tolva::EnsureImportedCustomer(*DM, konto, u"Nyt navn");
    ASSERT_TRUE(FindCustomer(konto));
    EXPECT_EQ(Customer(u"PBSStatus").AsString(), u"AKTIV");
    // A customer that exists keeps its name; the name passed in is used for an insert alone.
    EXPECT_EQ(Customer(u"Navn").AsString(), u"Gammelt navn");
  }
  DM->TSystem->First();
  // The next customer number is noted before the insert, to show below that the insert does not
  // use it up.
  const std::int32_t next = DM->TSystem->FieldByName(u"NasteKundeNr")->AsInteger();
  tolva::EnsureImportedCustomer(*DM, u"5555", u"Ny kunde");
  ASSERT_TRUE(FindCustomer(u"5555"));
  for (int i = 0; i < DM->TStamOpl2->FieldCount(); ++i) {
    dataset::TField& field = *DM->TStamOpl2->Fields()[i];
    const std::u16string& name = field.FieldName();
    if (name == u"LbNr") continue;
    SCOPED_TRACE(rtl::WideToAnsi(name));
    if (name == u"Konto")
      EXPECT_EQ(field.AsString(), u"5555");
    else if (name == u"Navn")
      EXPECT_EQ(field.AsString(), u"Ny kunde");
    else if (name == u"PBSStatus")
      EXPECT_EQ(field.AsString(), u"AKTIV");
    else
      EXPECT_TRUE(field.IsNull());
  }
  // Reads the settings row again, so that the comparison is with the stored number and not with
  // the row as loaded before the insert.
  DM->TSystem->Refresh();
  EXPECT_EQ(DM->TSystem->FieldByName(u"NasteKundeNr")->AsInteger(), next);
}

TEST_F(InvoiceImport, EveryDraftLineGetsItsCollectionDateAgainWithTheControlsStill) {
  // A line there before, with a stale collection date.
  morvat::TMORVATTable& draft2 = *DM->TAdvisDeb2;
  draft2.Insert();
  draft2.FieldByName(u"Konto")->SetAsString(u"900");
  draft2.FieldByName(u"Forfald")->SetAsDateTime(D(20, 3, 2025));
  draft2.FieldByName(u"PBSOpkDato")->SetAsDateTime(D(1, 1, 2020));
  draft2.Post();
  // The line was posted through TAdvisDeb2, a different table object, so TAdvisKladde is refreshed
  // to see it.
  DM->TAdvisKladde->Refresh();
  bool controlsStill = true;
  int posts = 0;
  auto afterPost = DM->TAdvisKladde->AfterPost;
  // The import inserts its lines through TAdvisDeb2, so the posts counted here are those of the
  // collection dates. One post with the controls enabled turns controlsStill false for good. The
  // handler that was there before is still called.
  DM->TAdvisKladde->AfterPost = [&](dataset::TDataSet* DataSet) {
    ++posts;
    controlsStill = controlsStill && DataSet->ControlsDisabled();
    if (afterPost) afterPost(DataSet);
  };
  const std::vector<std::string> lines = {
      NameRecord(JensHansen),
      PaymentRecord("000000000001001", "14032025", "00000001234", "50", "F1        ")};
  Import(lines);
  // The same file again: the import does not look for duplicates, so the payment gives a second
  // draft line, while the customer stays one row.
  Import(lines);
  DM->TAdvisKladde->AfterPost = afterPost;
  EXPECT_TRUE(controlsStill);
  // Without at least one post, controlsStill would have kept its starting value and proved
  // nothing.
  EXPECT_GT(posts, 0);
  EXPECT_FALSE(DM->TAdvisKladde->ControlsDisabled());
  EXPECT_EQ(DraftKontos(), (std::vector<std::u16string>{u"900", u"1001", u"1001"}));
  DM->TAdvisKladde->First();
  EXPECT_EQ(Draft(u"PBSOpkDato").AsDateTime(), D(20, 3, 2025));
  // No file log row and no validation.
  DM->TFilLog->Refresh();
  EXPECT_TRUE(DM->TFilLog->IsEmpty());
  for (DM->TAdvisKladde->First(); !DM->TAdvisKladde->Eof(); DM->TAdvisKladde->Next())
    EXPECT_TRUE(Draft(u"Status").IsNull());
  EXPECT_EQ(Customers(), (std::vector<TDraftLine>{{u"1001", u"Jens Hansen"}}));
}

TEST_F(InvoiceImport, TheNoticeAndItsPausesAndTheFormatsAfterwards) {
  WriteFile({PaymentRecord("000000000001001", "14032025", "00000001234", "50", "F1")});
  auto clock = std::make_shared<mtest::TSteppingClock>();
  // The half added to the date is half a day, so the clock starts at noon.
  clock->FClock.SetNow(D(5, 3, 2025) + 0.5);
  Engine().SetClock(clock);
  // The notice's text while each pause runs, with the pause's milliseconds.
  std::vector<std::pair<QString, std::uint64_t>> pauses;
  std::uint64_t last = 0;
  // Time is booked on the text that was showing until now, and a new entry opens when the text
  // changes. The first call of the 2000 ms pause thus adds the 500 ms gone by to the reading text
  // before it opens the entry of the closing one. A hidden notice counts as an empty text and
  // would show up as an entry of its own.
  clock->OnSleep = [&] {
    const std::uint64_t now = clock->FClock.Elapsed();
    if (!pauses.empty()) pauses.back().second += now - last;
    last = now;
    ui::TInfoForm& notice = ui::InfoForm();
    const QString text = notice.isVisible() ? notice.TextLabel()->text() : QString();
    if (pauses.empty() || pauses.back().first != text) pauses.emplace_back(text, 0);
  };
  const auto seen = RunImport();
  // The hook refers to locals of this test, while the engine shares the clock, so it is taken off
  // before they go.
  clock->OnSleep = nullptr;
  // No later call books the time since the last one, so the rest of the final pause is added here.
  if (!pauses.empty()) pauses.back().second += clock->FClock.Elapsed() - last;
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(pauses, (std::vector<std::pair<QString, std::uint64_t>>{
                        {QStringLiteral("Indlæser fakturaer fra BS-Fil."), 500},
                        {QStringLiteral("Indlæsning af fakturaer er færdig."), 2000}}));
  EXPECT_FALSE(ui::InfoForm().isVisible());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(rtl::FormatSettings()->ShortDateFormat, "dd.mm.yyyy");
  // The test began with a decimal comma: the import puts back the short date format but leaves its
  // own decimal separator in force.
  EXPECT_EQ(rtl::FormatSettings()->DecimalSeparator, '.');
  EXPECT_EQ(rtl::FormatSettings()->DateSeparator, '.');
  EXPECT_FALSE(DM->Database->InTransaction());
}

// The second name is the folder itself. On Linux fopen can open a folder for reading, so it is the
// import's check for a regular file that turns it down.
TEST_F(InvoiceImport, AFileThatCannotBeOpenedChangesNothing) {
  AddCustomer(u"1001", u"PASSIV");
  for (const std::u16string& name :
       {FolderWithDelimiter() + u"MANGLER.TXT", FolderWithDelimiter()}) {
    SetSystem(u"FakImport", dataset::Variant(name));
    const auto seen = RunImport(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Text, ui::QStr(u"Fejl ved åbning af fil: " + name));
    EXPECT_TRUE(DraftKontos().empty());
    ASSERT_TRUE(FindCustomer(u"1001"));
    EXPECT_EQ(Customer(u"PBSStatus").AsString(), u"PASSIV");
    EXPECT_FALSE(ui::InfoForm().isVisible());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
}

TEST_F(InvoiceImport, RefusedLinesAreNamedAtTheEnd) {
  // A 15-character customer number would be cut to its first 14
  // characters: another customer's number.
  AddCustomer(u"10000000000001", u"PASSIV");
  const auto seen = Import({
      NameRecord(JensHansen),
      PaymentRecord("100000000000010", "14032025", "00000001234", "50", "F1"),
      PaymentRecord("000000000001001", "14032025", "00000000002", "00", "F3"),
      "BS042" + std::string(tolva::MaxInvoiceLineLength, 'x'),
      PaymentRecord("999999999999999", "14032025", "00000000003", "00", "F4"),
      PaymentRecord("000000000001002", "14032025", "00000000002", "00", "F5"),
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Text.toStdString(),
            "Følgende linjer er ikke indlæst:\n"
            "linje 2: Konto \"100000000000010\" har flere end 14 cifre\n"
            "linje 4: linjen har flere end 65536 tegn\n"
            "linje 5: Konto \"999999999999999\" har flere end 14 cifre");
  EXPECT_EQ(DraftKontos(), (std::vector<std::u16string>{u"1001", u"1002"}));
  EXPECT_EQ(Customers(), (std::vector<TDraftLine>{{u"10000000000001", u"Kunde 10000000000001"},
                                                  {u"1001", u"Jens Hansen"},
                                                  {u"1002", u"Jens Hansen"}}));
  ASSERT_TRUE(FindCustomer(u"10000000000001"));
  EXPECT_EQ(Customer(u"PBSStatus").AsString(), u"PASSIV");
}

// "Søren Sørensen" is 14 bytes in Windows-1252, so 14 blanks fill the name's 28 columns. The
// columns are counted in characters, one byte each in the file.
TEST_F(InvoiceImport, ShortLinesAndWindowsBytes) {
  // The name's "ø" as the byte 0xF8; the first payment ends inside the
  // amount, the second inside the due date: neither is imported.
  const auto seen = Import({
      NameRecord(std::string("S\xF8ren S\xF8rensen") + std::string(14, ' ')),
      PaymentRecord("000000000003003", "14032025", "00000001234", "50", "F1").substr(0, 65),
      PaymentRecord("000000000004004", "14032025", "00000001234", "50", "F1").substr(0, 53),
      PaymentRecord("000000000005005", "14032025", "00000001234", "50", "F1"),
  });
  ASSERT_EQ(seen.size(), 1u);
  // A cell is quoted with the part the line has. Cut after column 65, the amount keeps columns
  // 61-65, "00000", and the due date is whole. Cut after column 53, the due date keeps "14" and
  // the amount is empty.
  EXPECT_EQ(seen[0].Text.toStdString(),
            "Følgende linjer er ikke indlæst:\n"
            "linje 2: Belob \"00000\" kan ikke læses\n"
            "linje 3: Forfald \"14\" kan ikke læses, Belob \"\" kan ikke læses");
  EXPECT_EQ(DraftKontos(), (std::vector<std::u16string>{u"5005"}));
  // Customers 3003 and 4004 are not created either, because a record is refused before its
  // customer is looked up.
  EXPECT_EQ(Customers(), (std::vector<TDraftLine>{{u"5005", u"Søren Sørensen"}}));
}

TEST_F(InvoiceImport, AnErrorStopsTheImportAtItsLineAndKeepsWhatWasPosted) {
  WriteFile({
      PaymentRecord("000000000001001", "14032025", "00000000001", "00", "F1"),
      PaymentRecord("000000000002002", "14032025", "00000000002", "00", "F2"),
      PaymentRecord("000000000003003", "14032025", "00000000003", "00", "F3"),
  });
  // Lets customer 1001 through and fails on the second record, at the post of its customer.
  DM->TStamOpl2->BeforePost = [](dataset::TDataSet* DataSet) {
    if (DataSet->FieldByName(u"Konto")->AsString() == u"2002")
      throw rtl::EDatabaseError("Kunden kan ikke gemmes");
  };
  EXPECT_THROW(tolva::ImportFixedColumnInvoices(*DM), rtl::EDatabaseError);
  DM->TStamOpl2->BeforePost = nullptr;
  EXPECT_FALSE(DM->Database->InTransaction());
  // The draft line is posted before its customer, so 2002 has a line but no customer row. The
  // error commits what was posted, and the third record is not reached.
  EXPECT_EQ(DraftKontos(), (std::vector<std::u16string>{u"1001", u"2002"}));
  EXPECT_EQ(Customers(), (std::vector<TDraftLine>{{u"1001", u""}}));
  // The failed insert was cancelled before the error went on, so the table is not left in insert
  // state.
  EXPECT_EQ(DM->TStamOpl2->State(), dataset::dsBrowse);
  EXPECT_FALSE(DM->TAdvisKladde->ControlsDisabled());
  EXPECT_FALSE(ui::InfoForm().isVisible());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(rtl::FormatSettings()->ShortDateFormat, "dd.mm.yyyy");
}

}  // namespace invoice_import_test
