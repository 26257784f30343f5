/*
 * Runs the exports and imports against a test database and checks the bytes of the files, the rows
 * left in the tables, the messages and the notice window. SetUp points the settings row at files
 * in the test's own folder; a test then changes settings or rows, runs an operation and reads the
 * result back through the fixture's helpers. The tests share the data module's tables with the
 * operations, so the row a table stands on, its index and its filter carry over from one step to
 * the next. Settings must be in place before the operation runs, and a test that swaps the
 * engine's clock or file factory puts it back.
 */
#include "app/imp_exp.h"

#include <gtest/gtest.h>

#include <QString>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/app_test_fixture.h"
#include "app/forms/info_form.h"
#include "platform/rtl/code_page.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "testing/engine/faulty_file.h"
#include "testing/file_bytes.h"

namespace imp_exp_test {

using morvat::TMORVATTable;

// The settings of the files as a Danish user has them: ";" between fields,
// values in double quotes, dd.mm.yyyy dates with ".", decimal ",".
class ImpExpTest : public mtest::AppTest {
 public:
  // The base class goes first, since the settings row and the folder that the lines below use come
  // from it.
  void SetUp() override {
    AppTest::SetUp();
    SetSystem(u"FilFeltDel", u";");
    SetSystem(u"FilFeltCh", u"\"");
    SetSystem(u"FilDatoSep", u".");
    SetSystem(u"FilDatoFormat", u"dd.mm.yyyy");
    SetSystem(u"FilDecSep", u",");
    SetSystem(u"DebExport", Path("kunder_ud.csv"));
    SetSystem(u"IndExport", Path("indbet_ud.csv"));
    SetSystem(u"DebImport", Path("kunder_ind.csv"));
    SetSystem(u"FakImport", Path("faktura_ind.csv"));
  }
  // The notice is closed before the base class takes the rest down, also when a failed ASSERT has
  // ended a test early.
  void TearDown() override {
    tolva::CloseNotice();
    AppTest::TearDown();
  }

  // The UTF-16 form of a path, as the settings row and the messages hold it; File gives the narrow
  // form for the standard library.
  std::u16string Path(const std::string& Name) const {
    return FolderWithDelimiter() + rtl::WideOf(Name);
  }
  std::string File(const std::string& Name) const { return Dir() + "/" + Name; }
  std::string Read(const std::string& Name) const {
    const mtest::TBytes bytes = mtest::ReadBytes(File(Name));
    return std::string(bytes.begin(), bytes.end());
  }
  // The bytes go out unconverted, so a test spells a Windows-1252 letter itself, "\xF8" for ø, and
  // writes its own CR LF.
  void Write(const std::string& Name, const std::string& Bytes) const {
    mtest::WriteBytes(File(Name), mtest::TBytes(Bytes.begin(), Bytes.end()));
  }
  // The names of the files in the test's folder that are none of the
  // database's.
  std::vector<std::string> TextFiles() const {
    // Anything without a database extension counts, so a temporary file left behind by an export
    // shows up here too.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
      const std::string name = entry.path().filename().string();
      const std::string ext = entry.path().extension().string();
      if (ext != ".DAT" && ext != ".IDX" && ext != ".BLB" && ext != ".LCK" && ext != ".dat" &&
          ext != ".idx" && ext != ".blb" && ext != ".lck")
        names.push_back(name);
    }
    // A directory is iterated in no fixed order; sorting lets the tests compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The customer's field as text (empty for no customer).
  std::u16string CustomerField(const std::u16string& Konto, const char16_t* Field) {
    // FindKey searches by the current index, so KontoIdx is chosen first. The index stays chosen
    // and the table stays on the row found. A customer that is missing gives "<ingen>", which
    // tells it apart from a customer whose field is empty.
    TMORVATTable& t = *DM->TStamOpl2;
    t.SetIndexName(u"KontoIdx");
    t.Refresh();
    if (!t.FindKey({dataset::Variant(Konto)})) return u"<ingen>";
    return t.FieldByName(Field)->AsString();
  }
  int CustomerCount() {
    DM->TStamOpl2->Refresh();
    return DM->TStamOpl2->RecordCount();
  }

  // Udlignet and Forfald are left unset, which the export shows as "False" and an empty value. The
  // fixed date, Bilag and Tekst appear literally in the expected lines of the payment tests, so a
  // change here must be made there as well.
  void AddPayment(const std::u16string& Konto, double Belob, bool Exported = false) {
    TMORVATTable& t = *DM->TDebJour2;
    t.Insert();
    t.FieldByName(u"Konto")->SetAsString(Konto);
    t.FieldByName(u"Dato")->SetAsDateTime(rtl::EncodeDate(2025, 3, 5));
    t.FieldByName(u"Bilag")->SetAsInteger(7);
    t.FieldByName(u"Tekst")->SetAsString(u"Indbetaling");
    t.FieldByName(u"Belob")->SetAsFloat(Belob);
    t.FieldByName(u"PostType")->SetAsInteger(2);
    t.FieldByName(u"Export")->SetAsBoolean(Exported);
    t.Post();
  }
  // Journal rows still to be exported.
  int NotExported() {
    // Counts through the same table object the tests filter, so a filter still switched on would
    // hide rows from the count. The table is left at its end.
    TMORVATTable& t = *DM->TDebJour2;
    t.Refresh();
    int count = 0;
    for (t.First(); !t.Eof(); t.Next())
      count += t.FieldByName(u"Export")->AsBoolean() ? 0 : 1;
    return count;
  }
};

// ---- The pieces

TEST(SplitImportLine, CellsOfALine) {
  struct TCase {
    const char16_t* Line;
    const char16_t* D;
    const char16_t* Q;
    std::vector<std::u16string> Cells;
  };
  const TCase cases[] = {
      {u"a;b;c", u";", u"\"", {u"a", u"b", u"c"}},
      // The export's own form: every value quoted, a delimiter after each.
      {u"\"a\";\"b\";", u";", u"\"", {u"a", u"b", u""}},
      // Quotes go even in the middle of a value.
      {u"ab\"c\"d;e", u";", u"\"", {u"abcd", u"e"}},
      // A delimiter between quotes belongs to the value.
      {u"\"Jensen; Hansen\";\"x\"", u";", u"\"", {u"Jensen; Hansen", u"x"}},
      {u"a b", u"", u"\"", {u"a b"}},
      {u"a;\"b", u"", u"", {u"a;\"b"}},
      {u"\"a;b\"", u";", u"", {u"\"a", u"b\""}},
      {u"", u";", u"\"", {u""}},
      {u" a ; b ", u";", u"", {u" a ", u" b "}},
      // A quote left open holds the rest of the line together.
      {u"a;\"b;c", u";", u"\"", {u"a", u"b;c"}},
      // A quote character that is also the delimiter is only a quote.
      {u"a;b", u";", u";", {u"ab"}},
  };
  // Cut into the strings of the line before, and of a longer line first.
  std::vector<std::u16string> reused(40, u"left over");
  // The first case has to bring 40 old strings down to 3 cells; each later case starts from the
  // cells of the one before, so text or cells left behind would show as a difference.
  for (const TCase& c : cases) {
    EXPECT_EQ(tolva::SplitImportLine(c.Line, c.D, c.Q), c.Cells) << rtl::WideToAnsi(c.Line);
    tolva::SplitImportLine(c.Line, c.D, c.Q, reused);
    EXPECT_EQ(reused, c.Cells) << rtl::WideToAnsi(c.Line);
  }
}

// Thirty-five numbers, each followed by a delimiter, would make 36 cells. The last cell kept is
// "30" alone, so the rest of the line is dropped and not gathered into it.
TEST(SplitImportLine, ThirtyCellsAtMost) {
  std::u16string line;
  for (int n = 1; n <= 35; ++n)
    line += rtl::WideOf(std::to_string(n)) + u";";
  const std::vector<std::u16string> cells = tolva::SplitImportLine(line, u";", u"\"");
  ASSERT_EQ(cells.size(), 30u);
  EXPECT_EQ(cells.back(), u"30");
}

TEST(CleanExportValue, LineBreaksBecomeOneBlankAndTheValueIsCut) {
  // The CR turns into the blank and the LF is dropped, which is why a line break gives one blank
  // and not two.
  EXPECT_EQ(tolva::CleanExportValue(u"Linje 1\r\nLinje 2"), u"Linje 1 Linje 2");
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and "c" is one. The tab and the 01 vanish without a blank, while the quote stays.
  EXPECT_EQ(tolva::CleanExportValue(u"a\tb\x01"
                                    u"c\"d"),
            u"abc\"d");
  EXPECT_EQ(tolva::CleanExportValue(std::u16string(300, u'x')), std::u16string(250, u'x'));
}

// ---- Export

const char* const CustomerHeading =
    "\"Konto\";\"Navn\";\"Adresse1\";\"Adresse2\";\"PostNr\";\"ByNavn\";\"CvrNummer\";"
    "\"BankRegNr\";\"BankKonto\";\"PBSStatus\";\"SidsteStatus\";\"Notat\";\"Telefon\";"
    "\"Telefax\";\"Mobil\";\"Email\";\"Www\";\"SendEmail\";\"NytKundeNr\";\r\n";

// The quotes inside the name are written as they are, not doubled, and æ becomes the single byte
// E6. A boolean is written as "True", an unset field as an empty pair of quotes.
TEST_F(ImpExpTest, CustomerExportWritesEveryColumnQuotedInTheSystemCodePage) {
  AddCustomer(u"100", u"AKTIV", u"Hvæs; og \"co\"");
  TMORVATTable& t = *DM->TStamOpl2;
  // Only one customer exists, so the last row is the one just added.
  t.Last();
  t.Edit();
  t.FieldByName(u"Notat")->SetAsString(u"Linje 1\r\nLinje 2");
  t.FieldByName(u"SendEmail")->SetAsBoolean(true);
  t.Post();
  ASSERT_TRUE(tolva::ExportCustomers(*DM));
  EXPECT_EQ(Read("kunder_ud.csv"),
            std::string(CustomerHeading) +
                "\"100\";\"Hv\xE6s; og \"co\"\";\"\";\"\";\"\";\"\";\"\";\"\";\"\";\"AKTIV\";\"\";"
                "\"Linje 1 Linje 2\";\"\";\"\";\"\";\"\";\"\";\"True\";\"\";\r\n");
}

TEST_F(ImpExpTest, ExportedValuesAreCleanedAsCleanExportValueCleansThem) {
  // Runs of printable characters of every length around eight, broken by
  // characters dropped, turned into a blank or beyond ASCII, and values
  // around the cut at 250.
  const std::u16string notes[] = {
      u"abcdefgh",
      u"abcdefg\r\nhijklmnop",
      u"abcdefgh\r\nijklmnopq\trs",
      u"Hv\u00e6s og \u00f8lstue p\u00e5 \u00c5en, \u20ac 5 ~\x7f",
      u"0123456\u00e6789abcdefghijklmnopqrstu",
      std::u16string(249, u'x') + u"\r\ny",
      std::u16string(300, u'y'),
      std::u16string(246, u'z') + u"\tabcdefghijk",
      u"\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c abcdefghijklmnop",
  };
  TMORVATTable& t = *DM->TStamOpl2;
  // Customers are numbered from 1, so note n belongs to customer n + 1. Edit needs the table to
  // stand on the customer just added.
  for (std::size_t n = 0; n < std::size(notes); ++n) {
    AddCustomer(rtl::WideOf(std::to_string(n + 1)), u"AKTIV");
    t.Edit();
    t.FieldByName(u"Notat")->SetAsString(notes[n]);
    t.Post();
  }
  ASSERT_TRUE(tolva::ExportCustomers(*DM));
  const std::string file = Read("kunder_ud.csv");
  for (std::size_t n = 0; n < std::size(notes); ++n) {
    // The line end in front and the closing quote behind make this match a customer number only at
    // the start of a line. The heading line supplies the line end for the first customer.
    const std::string start = "\r\n\"" + std::to_string(n + 1) + "\";";
    const std::size_t at = file.find(start);
    ASSERT_NE(at, std::string::npos) << n;
    // Skips the two characters of the CR LF that was matched and stops before the next one,
    // leaving the customer's line alone.
    const std::string line = file.substr(at + 2, file.find("\r\n", at + 2) - at - 2);
    // Notat is the twelfth column.
    std::size_t cell = 0;
    // Each step jumps past the three characters between two values, so eleven steps from the start
    // of column 1 end on the first character of column 12. Empty columns work too, as the
    // separator is then found at once. This holds only while no value contains the sequence
    // itself.
    for (int column = 1; column < 12; ++column)
      cell = line.find("\";\"", cell) + 3;
    EXPECT_EQ(line.substr(cell, line.find("\";\"", cell) - cell),
              rtl::UnicodeToAnsiString(tolva::CleanExportValue(notes[n])))
        << n;
  }
}

// The leading blank of the heading survives and no quotes or delimiter are added, only the line
// end. With no quote character the values stand bare, still with a delimiter after each of the 19
// columns.
TEST_F(ImpExpTest, AStoredHeadingIsWrittenAsItStands) {
  SetSystem(u"FilOvskExpKunder", u" Nr;Navn");
  SetSystem(u"FilFeltCh", u"");
  AddCustomer(u"7", u"OPRET", u"A");
  ASSERT_TRUE(tolva::ExportCustomers(*DM));
  EXPECT_EQ(Read("kunder_ud.csv"), " Nr;Navn\r\n7;A;;;;;;;;OPRET;;;;;;;;;;\r\n");
}

// Customer 200 is left out because its row is already marked. The row written still says "False"
// under Export, since it is marked only after the file is in place. The second run therefore finds
// nothing and leaves a heading alone.
TEST_F(ImpExpTest, PaymentsAreExportedOnceWithTheFilesFormats) {
  AddPayment(u"100", -1234.5);
  AddPayment(u"200", 10, /*Exported=*/true);
  const std::string heading =
      "\"Konto\";\"Dato\";\"Bilag\";\"Tekst\";\"Belob\";\"Udlignet\";\"Forfald\";\"PostType\";"
      "\"Export\";\r\n";
  ASSERT_TRUE(tolva::ExportPayments(*DM));
  EXPECT_EQ(Read("indbet_ud.csv"),
            heading +
                "\"100\";\"05.03.2025\";\"7\";\"Indbetaling\";\"-1234,5\";\"False\";\"\";"
                "\"2\";\"False\";\r\n");
  EXPECT_EQ(NotExported(), 0);
  ASSERT_TRUE(tolva::ExportPayments(*DM));
  EXPECT_EQ(Read("indbet_ud.csv"), heading);
  // Only the finished file may remain, with no temporary file beside it.
  EXPECT_EQ(TextFiles(), (std::vector<std::string>{"indbet_ud.csv"}));
}

TEST_F(ImpExpTest, OnlyThePaymentsWrittenAreMarked) {
  AddPayment(u"100", 1);
  AddPayment(u"200", 2);
  // A view left filtered by earlier work shows one of the two.
  DM->TDebJour2->SetFilter(u"Konto = '100'");
  DM->TDebJour2->SetFiltered(true);
  ASSERT_TRUE(tolva::ExportPayments(*DM));
  // The filter must go before the count: with it on, the count would miss customer 200, the very
  // row that has to be still unmarked.
  DM->TDebJour2->SetFiltered(false);
  EXPECT_EQ(NotExported(), 1);
  EXPECT_NE(Read("indbet_ud.csv").find("\"100\""), std::string::npos);
  EXPECT_EQ(Read("indbet_ud.csv").find("\"200\""), std::string::npos);
}

TEST_F(ImpExpTest, AFailedWriteKeepsTheOldFileAndMarksNothing) {
  Write("indbet_ud.csv", "gammel\r\n");
  AddPayment(u"100", 1);
  auto faults = std::make_shared<mtest::TFileFaults>();
  // Faults strike only names ending in ".tmp", so the database's own files work on while the
  // export's first write meets a full disk.
  faults->SetFilter([](std::string_view Name) { return Name.ends_with(".tmp"); });
  faults->FailCall(mtest::TFileCall::Write, 1, mtest::TFileFault::DiskFull);
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  EXPECT_THROW(tolva::ExportPayments(*DM), rtl::Exception);
  // The engine gets its ordinary files back before the rows are read again.
  Engine().SetFileFactory(nullptr);
  // Shows that the exception came from the planned fault and not from something earlier.
  EXPECT_EQ(faults->Injected(), 1);
  EXPECT_EQ(Read("indbet_ud.csv"), "gammel\r\n");
  EXPECT_EQ(NotExported(), 1);
  EXPECT_EQ(TextFiles(), (std::vector<std::string>{"indbet_ud.csv"}));
  // The notice must be gone even though the export ended with an exception.
  EXPECT_FALSE(tolva::InfoForm().isVisible());
}

// The folder in the path does not exist, so each try fails. The test clock shows ten waits of 200
// ms, 2000 ms in all, before the one message, and none of the notice's pauses.
TEST_F(ImpExpTest, ATargetThatCannotBeMadeIsTriedTenTimes) {
  SetSystem(u"DebExport", Path("ingen_mappe/kunder.csv"));
  mtest::TDialogAnswerer answers;
  answers.Press(QStringLiteral("OK"));
  const std::uint64_t before = Clock->Elapsed();
  EXPECT_FALSE(tolva::ExportCustomers(*DM));
  EXPECT_EQ(Clock->Elapsed() - before, 10u * 200u);
  ASSERT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(answers.Seen()[0].Text, QStringLiteral("Fejl ved åbning af fil: ") +
                                        QString::fromStdU16String(Path("ingen_mappe/kunder.csv")));
}

TEST_F(ImpExpTest, TheNoticeTellsWhatIsDoneWithItsPauses) {
  AddPayment(u"100", 1);
  auto stepping = std::make_shared<mtest::TSteppingClock>();
  // Each change of what the notice shows, with the milliseconds slept
  // before it.
  std::vector<std::pair<QString, std::uint64_t>> seen;
  // Runs at each sleep and notes the text only when it differs from the last one seen; a hidden
  // notice counts as an empty text.
  stepping->OnSleep = [&] {
    const QString text =
        tolva::InfoForm().isVisible() ? tolva::InfoForm().TextLabel()->text() : QString();
    if (seen.empty() || seen.back().first != text)
      seen.emplace_back(text, stepping->FClock.Elapsed());
  };
  Engine().SetClock(stepping);
  ASSERT_TRUE(tolva::ExportPayments(*DM));
  const std::uint64_t total = stepping->FClock.Elapsed();
  // The hook refers to locals of this test, so the stepping clock may not stay in the engine once
  // the test is over.
  Engine().SetClock(Clock);
  EXPECT_FALSE(tolva::InfoForm().isVisible());
  // The first sleep, 200 ms, comes before the notice is shown. The working text then stands from
  // 200 to 700 ms and the closing text from 700 to 2700.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(QString(), std::uint64_t{0}));
  EXPECT_EQ(seen[1].first, QStringLiteral("Udlæser indbetalinger til ASCII/kommafil."));
  EXPECT_EQ(seen[1].second, 200u);
  EXPECT_EQ(seen[2].first, QStringLiteral("Udlæsning af indbetalinger er færdig."));
  EXPECT_EQ(seen[2].second, 200u + 500u);
  EXPECT_EQ(total, 200u + 500u + 2000u);
  EXPECT_EQ(tolva::InfoForm().size(), QSize(617, 43));
}

TEST_F(ImpExpTest, SeparatorsThatCannotWorkAreRefusedBeforeAnyFile) {
  const std::vector<std::pair<const char16_t*, const char16_t*>> cases = {{u"FilDatoSep", u"."},
                                                                          {u"FilDecSep", u","}};
  for (const auto& [field, kept] : cases) {
    // One separator is emptied at a time and put back at the end of the round, so each refusal has
    // a single cause.
    SetSystem(field, u"");
    mtest::TDialogAnswerer answers;
    answers.Press(QStringLiteral("OK"));
    answers.Press(QStringLiteral("OK"));
    EXPECT_FALSE(tolva::ExportCustomers(*DM));
    // The import file does not exist either; getting the separator message and not the one about
    // opening a file shows that the settings are checked first.
    EXPECT_FALSE(tolva::ImportCustomers(*DM));
    ASSERT_EQ(answers.Seen().size(), 2u);
    EXPECT_EQ(answers.Seen()[0].Text,
              QString::fromStdU16String(std::u16string(tolva::SeparatorRefusal)));
    SetSystem(field, kept);
  }
  // Without quotes a delimiter equal to the decimal separator would cut
  // amounts; with quotes it cannot.
  SetSystem(u"FilDecSep", u";");
  // With ";" in both roles and no quotes, an amount such as 1;5 would read as two cells. Inside
  // quotes it remains one, so the same setting passes further down.
  SetSystem(u"FilFeltCh", u"");
  {
    mtest::TDialogAnswerer answers;
    answers.Press(QStringLiteral("OK"));
    EXPECT_FALSE(tolva::ExportPayments(*DM));
    EXPECT_EQ(answers.Seen().size(), 1u);
  }
  // Has to stand before the last export, which does make a file.
  EXPECT_TRUE(TextFiles().empty());
  SetSystem(u"FilFeltCh", u"\"");
  EXPECT_TRUE(tolva::ExportPayments(*DM));
}

// ---- Customer import

TEST_F(ImpExpTest, ACustomerFileMustBeginWithKonto) {
  // The name must match in case and position, without a leading blank. An empty first line is
  // refused as well, although blank lines further down a customer file are passed over.
  const std::vector<std::string> headings = {"konto;Navn", "Navn;Konto", " Konto;Navn", ""};
  for (const std::string& heading : headings) {
    Write("kunder_ind.csv", heading + "\r\n100;A\r\n");
    mtest::TDialogAnswerer answers;
    answers.Press(QStringLiteral("OK"));
    EXPECT_FALSE(tolva::ImportCustomers(*DM)) << heading;
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Text, QStringLiteral("Første felt i filen er ikke \"Konto\""));
    EXPECT_EQ(CustomerCount(), 0);
  }
}

TEST_F(ImpExpTest, CustomersAreInsertedOrGetOnlyTheHeadingsColumns) {
  AddCustomer(u"100", u"AKTIV", u"Gammelt navn");
  DM->TStamOpl2->Edit();
  DM->TStamOpl2->FieldByName(u"Telefon")->SetAsString(u"12345678");
  DM->TStamOpl2->Post();
  // Blank lines are passed over; values trimmed; an unknown column and a
  // value the field refuses are left out; a name is cut to its field.
  Write("kunder_ind.csv",
        "\"Konto\";\"Navn\";\"PBSStatus\";\"Ukendt\";\"SendEmail\";\"ByNavn\";\r\n"
        "\r\n"
        " 100 ;\"  Nyt navn \";AKTIV;x;ja;\"K\xF8"
        "benhavn\";\r\n"
        "200;\"Jensen; Hansen & Co\";OPRET;x;True;Aarhus;\r\n"
        "300;" +
            std::string(45, 'n') +
            ";PASSIV\r\n"
            "   \r\n");
  // " 100 " is trimmed and so finds the existing customer instead of inserting another. The line
  // for 300 ends after three cells, fewer than the heading names, and is still taken.
  ASSERT_TRUE(tolva::ImportCustomers(*DM));
  // Customer 100 from before plus 200 and 300; the blank lines add none.
  EXPECT_EQ(CustomerCount(), 3);
  EXPECT_EQ(CustomerField(u"100", u"Navn"), u"Nyt navn");
  // Telefon is not in the heading, so the old number stays.
  EXPECT_EQ(CustomerField(u"100", u"Telefon"), u"12345678");
  // "ja" is the value the field refuses; the other cells of the same line are still stored.
  EXPECT_EQ(CustomerField(u"100", u"SendEmail"), u"");
  EXPECT_EQ(CustomerField(u"100", u"ByNavn"), u"København");
  EXPECT_EQ(CustomerField(u"200", u"Navn"), u"Jensen; Hansen & Co");
  EXPECT_EQ(CustomerField(u"200", u"PBSStatus"), u"OPRET");
  EXPECT_EQ(CustomerField(u"200", u"SendEmail"), u"True");
  EXPECT_EQ(CustomerField(u"200", u"ByNavn"), u"Aarhus");
  // The 45 letters are cut to 30. A name may be shortened, unlike the values in the next test.
  EXPECT_EQ(CustomerField(u"300", u"Navn"), std::u16string(30, u'n'));
  EXPECT_EQ(CustomerField(u"300", u"PBSStatus"), u"PASSIV");
}

TEST_F(ImpExpTest, NumbersAddressesAndAccountsAreNeverTakenCut) {
  AddCustomer(u"100", u"AKTIV");
  // 35 letters and the 9 characters of "@firma.dk"; the file adds an "x", making 45. A shortened
  // address or account could belong to somebody else, so a value too long is left out whole.
  const std::string email45 = std::string(35, 'a') + "@firma.dk";  // 44 characters
  Write("kunder_ind.csv",
        "Konto;Email;BankKonto;Navn;PBSStatus\r\n"
        "100;" +
            email45 +
            "x;12345678901;Ny;AKTIV\r\n"
            "123456789012345;a@b.dk;1;Femten cifre;AKTIV\r\n"
            "400;a@b.dk;1234567890;Ti cifre;AKTIV\r\n");
  ASSERT_TRUE(tolva::ImportCustomers(*DM));
  // Customer 100 keeps its (empty) address and account but takes its name.
  EXPECT_EQ(CustomerField(u"100", u"Email"), u"");
  EXPECT_EQ(CustomerField(u"100", u"BankKonto"), u"");
  EXPECT_EQ(CustomerField(u"100", u"Navn"), u"Ny");
  // Neither the fifteen-digit number nor its fourteen-digit prefix.
  EXPECT_EQ(CustomerField(u"12345678901234", u"Navn"), u"<ingen>");
  EXPECT_EQ(CustomerField(u"400", u"BankKonto"), u"1234567890");
  // Customers 100 and 400 only: the line with the fifteen-digit number was not inserted under any
  // number.
  EXPECT_EQ(CustomerCount(), 2);
}

// When the setting supplies the heading, the file's first line is read as data, and its words
// become a customer numbered "Konto" with the name "Navn".
TEST_F(ImpExpTest, AHeadingSettingMakesTheFilesFirstLineACustomer) {
  SetSystem(u"FilOvskImpKunder", u"Konto;Navn;PBSStatus");
  Write("kunder_ind.csv", "Konto;Navn;PBSStatus\r\n5;Fem;AKTIV\r\n");
  ASSERT_TRUE(tolva::ImportCustomers(*DM));
  EXPECT_EQ(CustomerField(u"Konto", u"Navn"), u"Navn");
  EXPECT_EQ(CustomerField(u"5", u"Navn"), u"Fem");
}

TEST_F(ImpExpTest, ThirtyColumnsAreImported) {
  std::string heading = "Konto;PBSStatus";
  std::string line = "9;AKTIV";
  // Unknown names fill columns 3 to 30, so the real fields added after the loop fall just beyond
  // the limit of 30 cells.
  for (int n = 3; n <= 30; ++n) {
    heading += ";X" + std::to_string(n);
    line += ";x";
  }
  // Columns 31 to 35.
  heading += ";Navn;Telefon;Mobil;Www;Email";
  line += ";N;T;M;W;E";
  Write("kunder_ind.csv", heading + "\r\n" + line + "\r\n");
  ASSERT_TRUE(tolva::ImportCustomers(*DM));
  EXPECT_EQ(CustomerField(u"9", u"PBSStatus"), u"AKTIV");
  // The customer is inserted from the first columns, while Navn and Email, columns 31 and 35, stay
  // empty.
  EXPECT_EQ(CustomerField(u"9", u"Navn"), u"");
  EXPECT_EQ(CustomerField(u"9", u"Email"), u"");
}

TEST_F(ImpExpTest, ExportedCustomersComeBackAsTheyWere) {
  AddCustomer(u"100", u"AKTIV", u"Hvæs; \"og\" co");
  TMORVATTable& t = *DM->TStamOpl2;
  t.Edit();
  t.FieldByName(u"Email")->SetAsString(u"kunde@firma.dk");
  t.FieldByName(u"Notat")->SetAsString(u"Første; anden");
  t.Post();
  ASSERT_TRUE(tolva::ExportCustomers(*DM));
  // The file just exported becomes the import's source, byte for byte.
  std::filesystem::rename(File("kunder_ud.csv"), File("kunder_ind.csv"));
  // Other values are put in first, so the checks below can pass only if the import really writes
  // the fields back.
  t.Edit();
  t.FieldByName(u"Navn")->SetAsString(u"x");
  t.FieldByName(u"Email")->SetAsString(u"x");
  t.FieldByName(u"Notat")->SetAsString(u"x");
  t.Post();
  ASSERT_TRUE(tolva::ImportCustomers(*DM));
  // The quotes inside the name pair with the ones around it.
  EXPECT_EQ(CustomerField(u"100", u"Navn"), u"Hvæs; og co");
  EXPECT_EQ(CustomerField(u"100", u"Email"), u"kunde@firma.dk");
  EXPECT_EQ(CustomerField(u"100", u"Notat"), u"Første; anden");
  EXPECT_EQ(CustomerField(u"100", u"PBSStatus"), u"AKTIV");
  EXPECT_EQ(CustomerCount(), 1);
}

// The second customer's line holds 70 KB of name. The customer before it stays, the one after it
// is never reached, and the notice is closed despite the exception.
TEST_F(ImpExpTest, ALineOver64KBStopsTheImportAfterTheLinesBefore) {
  Write("kunder_ind.csv", "Konto;Navn;PBSStatus\r\n1;A;AKTIV\r\n2;" + std::string(70 * 1024, 'x') +
                              ";AKTIV\r\n3;C;AKTIV\r\n");
  EXPECT_THROW(tolva::ImportCustomers(*DM), rtl::Exception);
  EXPECT_EQ(CustomerField(u"1", u"Navn"), u"A");
  EXPECT_EQ(CustomerCount(), 1);
  EXPECT_FALSE(tolva::InfoForm().isVisible());
}

// No source file is written here: a missing file gives a message and false, where the overlong
// line above gives an exception.
TEST_F(ImpExpTest, AMissingSourceIsReported) {
  mtest::TDialogAnswerer answers;
  answers.Press(QStringLiteral("OK"));
  EXPECT_FALSE(tolva::ImportCustomers(*DM));
  ASSERT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(answers.Seen()[0].Text, QStringLiteral("Fejl ved åbning af fil: ") +
                                        QString::fromStdU16String(Path("kunder_ind.csv")));
}

// ---- Invoice import

TEST_F(ImpExpTest, InvoicesGoIntoTheDraftWithTheirCollectionDates) {
  AddCustomer(u"100", u"AKTIV");
  // A line already in the draft, its collection date stale.
  TMORVATTable& draft = *DM->TAdvisKladde2;
  draft.Insert();
  draft.FieldByName(u"Konto")->SetAsString(u"100");
  draft.FieldByName(u"Forfald")->SetAsDateTime(rtl::EncodeDate(2025, 3, 20));
  draft.FieldByName(u"PBSOpkDato")->SetAsDateTime(rtl::EncodeDate(2025, 1, 1));
  draft.Post();
  // Today is Wednesday 5 March 2025 with 3 advice days: a due date of
  // yesterday is collected on Monday 10 March.
  Write("faktura_ind.csv",
        "Konto;Tekst;Belob;Dato;Forfald\r\n"
        "100; Faktura 1 ;1234,50;01.03.2025;04.03.2025\r\n"
        ";Uden kunde;10;01.03.2025;04.03.2025\r\n"
        "100;Uden dato;20;;21.03.2025\r\n");
  // The date of 1 January on the line already in the draft must be replaced too, as the import
  // computes the whole draft again and not only its own lines.
  ASSERT_TRUE(tolva::ImportInvoices(*DM, Path("faktura_ind.csv")));
  // The view's controls must be enabled again once the import is done.
  EXPECT_FALSE(DM->TAdvisKladde->ControlsDisabled());
  struct TLine {
    std::u16string Tekst;
    double Belob;
    rtl::TDateTime Dato;
    rtl::TDateTime PBSOpkDato;
  };
  std::vector<TLine> lines;
  TMORVATTable& view = *DM->TAdvisKladde;
  for (view.First(); !view.Eof(); view.Next())
    lines.push_back({view.FieldByName(u"Tekst")->AsString(), view.FieldByName(u"Belob")->AsFloat(),
                     view.FieldByName(u"Dato")->AsDateTime(),
                     view.FieldByName(u"PBSOpkDato")->AsDateTime()});
  // The old line and two from the file; the line with an empty Konto is left out.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].PBSOpkDato, rtl::EncodeDate(2025, 3, 20));
  // Not trimmed (the table keeps no trailing blanks of its own).
  EXPECT_EQ(lines[1].Tekst, u" Faktura 1");
  // "1234,50" is read with the decimal comma of the settings.
  EXPECT_EQ(lines[1].Belob, 1234.5);
  EXPECT_EQ(lines[1].Dato, rtl::EncodeDate(2025, 3, 1));
  EXPECT_EQ(lines[1].PBSOpkDato, rtl::EncodeDate(2025, 3, 10));
  // The third line of the file has no document date and takes its due date, 21 March, which is far
  // enough ahead to be the collection date as well.
  EXPECT_EQ(lines[2].Dato, rtl::EncodeDate(2025, 3, 21));
  EXPECT_EQ(lines[2].PBSOpkDato, rtl::EncodeDate(2025, 3, 21));
  // The import's entry is the last in the log and holds the bare file name, without the folder
  // that was passed in.
  DM->TFilLog->Last();
  EXPECT_EQ(DM->TFilLog->FieldByName(u"FilType")->AsString(), u"Import af fakturaer i kladde.");
  EXPECT_EQ(DM->TFilLog->FieldByName(u"FilNavn")->AsString(), u"faktura_ind.csv");
}

}  // namespace imp_exp_test
