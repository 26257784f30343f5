// Tests of reading Nets result files: kinds, receipts, agreement and payment
// rows, logging, archiving, the question for a file read before, and the
// refusal of bad files.

#include "app/nets/result_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/nets/nets_results_fixture.h"
#include "testing/engine/faulty_file.h"

namespace result_files_test {

using mtest::Ore;
using tolva::TNetsFileKind;
using tolva::TReceiveButton;

// The files below are written column by column from the record layouts; a
// comment above each names the columns of its pieces. Lines end in CR LF.

// A receipt: the first line holds "0690" in columns 17-20.
//   1-5 "LS042", 6-13 creditor, 14-17 type, 17-20 "0690" on the first line
const std::string ReceiptFirst =
    "LS042"
    "00012345"
    "000"
    "0690" +
    std::string(60, ' ');
// "0900": 18-24 changes, 25-30 date, 31-44 unused, 45-51 debits, 52-64 debit
// øre, 65-71 credits, 72-84 credit øre.
const std::string Receipt0900 =
    "LS042"
    "00012345"
    "0900"
    "0000003"
    "250310"
    "00000000000000"
    "0000005"
    "0000000150024"
    "0000001"
    "0000000025000";
// "0910": 18-20 code, 21-35 customer, 36-43 CVR, 44-47 registration,
// 48-57 account, 58-63 date, 64-76 øre, 77-80 error.
const std::string Receipt0910 =
    "LS042"
    "00012345"
    "0910"
    "510"
    "000000000004711"
    "12345678"
    "1234"
    "0004567890"
    "250301"
    "0000000000000"
    "1231";
// "0920": 18-20 code, 21-35 customer, 36-41 date, 42-54 øre, 55-58 error.
const std::string Receipt0920 =
    "LS042"
    "00012345"
    "0920"
    "580"
    "000000000001234"
    "250310"
    "0000000100050"
    "9999" +
    std::string(22, ' ');

// An agreement file: "30" in columns 37-38 of the first line.
const std::string AgreementFirst =
    "BS002"
    "00012345"
    "0000" +
    std::string(19, ' ') + "30" + std::string(42, ' ');
// 1-3 kind, 4-8 creditor, 9-23 customer.
std::string Agreement(const std::string& Kind, const std::string& Konto) {
  // The pieces are joined without padding or a check, so the caller must give exact widths: 3
  // (Kind) + 5 + 15 (Konto) + 57 blanks make 80, the length limit of an agreement line. A shorter
  // Konto moves the blanks left and shortens the line, which the refusal test uses on purpose.
  return Kind + "12345" + Konto + std::string(57, ' ');
}

// A payment file: "0602" in columns 17-20 of the first line.
const std::string PaymentFirst =
    "BS002"
    "00012345"
    "000"
    "0602" +
    std::string(60, ' ');
// Its end record: "BS992" in columns 1-5.
const std::string PaymentEnd =
    "BS992"
    "00012345"
    "000"
    "0602" +
    std::string(60, ' ');
// 1-2 "BS", 3-5 "042", 6-13 creditor, 14-17 code, 18-25 unused, 26-40
// customer, 41-49 unused, 50-55 date, 56 sign, 57-69 øre, 70-80 blank.
std::string Payment(const std::string& Code, const std::string& Konto, const std::string& Date,
                    const std::string& Sign, const std::string& Ore) {
  // The arguments must have the widths of their columns: Code 4, Konto 15, Date 6, Sign 1 and Ore
  // 13 characters, which with the fixed pieces give 80. One character too few in Konto would move
  // the date, sign and amount one column left, and the reader would take them from the wrong
  // places. The parameter Ore is text here and hides the function mtest::Ore.
  return "BS"
         "042"
         "00012345" +
         Code + "00000000" + Konto + "000000000" + Date + Sign + Ore + std::string(11, ' ');
}

// The last line gets its CR LF too. SplitResultLines gives no empty line for a final break, so the
// number of lines read equals the number passed in.
std::string FileOf(const std::vector<std::string>& Lines) {
  std::string bytes;
  for (const std::string& line : Lines)
    bytes += line + "\r\n";
  return bytes;
}

// A payment file of the lines between its start and end records.
std::string PaymentFileOf(const std::vector<std::string>& Lines) {
  std::vector<std::string> all{PaymentFirst};
  all.insert(all.end(), Lines.begin(), Lines.end());
  all.push_back(PaymentEnd);
  return FileOf(all);
}

// A line of blanks with texts at 1-based columns.
std::string LineWith(std::initializer_list<std::pair<std::size_t, std::string>> Puts) {
  // Columns count from 1 and string positions from 0, hence column - 1. Replacing as many
  // characters as the text has keeps the line at 80 and the other columns in place, as long as the
  // text ends by column 80. Where two texts overlap, the later one wins.
  std::string line(80, ' ');
  for (const auto& [column, text] : Puts)
    line.replace(column - 1, text.size(), text);
  return line;
}

// Pins both the columns of the codes and their precedence when a line holds several: "0602" beats
// "30", and "30" beats "0690". "PB" in columns 1-2 switches off the agreement code alone, so a
// line with "PB", "0690" and "30" is still a receipt.
TEST(NetsResultTextTest, KindOfTheFirstLine) {
  struct TCase {
    const char* Name;
    std::string Line;
    TNetsFileKind Kind;
  };
  // In "code in other columns" the texts are one column off: columns 17-20 then read "602 " or
  // "690"-like shifted text is not accepted, and columns 37-38 read " 3". The short line has 17
  // characters, so it ends on the first column of the code; it and the empty line must give
  // Unknown without reading past their end.
  const TCase cases[] = {
      {"receipt", LineWith({{17, "0690"}}), TNetsFileKind::Receipt},
      {"agreements", LineWith({{37, "30"}}), TNetsFileKind::Agreements},
      {"agreements need no PB", LineWith({{1, "PB"}, {37, "30"}}), TNetsFileKind::Unknown},
      {"payments", LineWith({{17, "0602"}}), TNetsFileKind::Payments},
      {"agreements override a receipt", LineWith({{17, "0690"}, {37, "30"}}),
       TNetsFileKind::Agreements},
      {"payments override agreements", LineWith({{17, "0602"}, {37, "30"}}),
       TNetsFileKind::Payments},
      {"receipt of PB", LineWith({{1, "PB"}, {17, "0690"}, {37, "30"}}), TNetsFileKind::Receipt},
      {"code in other columns", LineWith({{16, "0602"}, {38, "30"}}), TNetsFileKind::Unknown},
      {"line too short", "LS042000123450000", TNetsFileKind::Unknown},
      {"empty line", "", TNetsFileKind::Unknown},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(tolva::NetsFileKindOf(c.Line), c.Kind);
  }
}

// The input goes through AnsiToWide first because FixDanishLetters works on characters that were
// read as Windows-1252, not on raw bytes.
TEST(NetsResultTextTest, DanishLettersAndCodeTexts) {
  // The six bytes of code page 865, read as Windows-1252, and bytes around.
  EXPECT_EQ(tolva::FixDanishLetters(rtl::AnsiToWide("\x8F\x9D\x91\x92\x86\x9B")), u"ÅØæÆåø");
  // The expected text puts the same four bytes through AnsiToWide, so it says that they come out
  // unchanged. 0xC5 is already Å in Windows-1252; the other three are letters in code page 865
  // too, but not Danish ones, and are left alone.
  EXPECT_EQ(tolva::FixDanishLetters(rtl::AnsiToWide("\x92r\x9B \x84\x94\x8E\xC5 A-z")),
            u"Ærø " + rtl::AnsiToWide("\x84\x94\x8E\xC5") + u" A-z");
  EXPECT_EQ(tolva::RecordTypeText(u"510"), u"Oprettelse af træktilladelse.");
  EXPECT_EQ(tolva::RecordTypeText(u"000"), u"Afmeldt træktilladelse initieret af Nets");
  // 581 lies next to the known code 580, so the lookup has to match the whole code and not a
  // prefix or range.
  EXPECT_EQ(tolva::RecordTypeText(u"581"), u"Ukendt");
  EXPECT_EQ(tolva::NetsErrorText(u"1387"),
            u"Betaling ej ajourført, er indberettet før opret af træktilladelse.");
  EXPECT_EQ(tolva::NetsErrorText(u"0105"), u"Dato eksisterer ikke.");
  // Error numbers are matched as four-character text: "0105" is known, while "105" without its
  // leading zero is not.
  EXPECT_EQ(tolva::NetsErrorText(u"105"), u"Ukendt");
  EXPECT_EQ(tolva::SignFactor(u"+"), 1);
  EXPECT_EQ(tolva::SignFactor(u"-"), -1);
  // A blank counts as minus here, whereas SignedPaymentAmount gives no amount at all for a blank.
  // The two are not interchangeable.
  EXPECT_EQ(tolva::SignFactor(u" "), -1);
}

// The sign column of a payment: "+" and "-" as they stand, "0" no amount,
// "1" (a collection) and "2" (a payout) the sign that Nets reports the
// status with; anything else, a collection paid out or a payout collected,
// none.
TEST(NetsResultTextTest, SignOfAPayment) {
  struct TCase {
    char Sign;
    const char16_t* Status;
    std::optional<rtl::Currency> Amount;
  };
  // An empty pair of braces is an optional without a value, which means the combination is not
  // allowed; that differs from the 0 of sign "0", which is a valid amount of nothing. The first
  // two cases show that an explicit "+" or "-" wins over the status, even for a payout with "+".
  // With "1" and "2" the same status gives opposite signs: TILBAGEFØRT is -500 for a collection
  // and 500 for a payout.
  const TCase cases[] = {
      {'+', u"UDBETALT", 500},     {'-', u"INDBETALT", -500}, {'0', u"INDBETALT", 0},
      {'1', u"INDBETALT", 500},    {'1', u"AFVIST", -500},    {'1', u"AFMELDT", -500},
      {'1', u"TILBAGEFØRT", -500}, {'1', u"UDBETALT", {}},    {'2', u"UDBETALT", -500},
      {'2', u"TILBAGEFØRT", 500},  {'2', u"INDBETALT", {}},   {' ', u"INDBETALT", {}},
      {'3', u"AFVIST", {}},        {'\0', u"INDBETALT", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(1, c.Sign) + " " + rtl::WideToAnsi(c.Status));
    EXPECT_EQ(tolva::SignedPaymentAmount(c.Sign, c.Status, 500), c.Amount);
  }
}

TEST(NetsResultTextTest, NameOfTheFile) {
  struct TCase {
    const char* Name;
    std::u16string Setting;
    std::u16string FileName;
  };
  // The slash and 199 letters fill exactly 200 characters, so the second slash is character 201
  // and is not searched. The name then starts after the first slash, and its 199 letters are cut
  // to 50.
  const std::u16string deep = u"/" + std::u16string(199, u'a') + u"/x.L01";
  const TCase cases[] = {
      {"folder with /", u"/home/nets/Modtag/LS0001.L01", u"LS0001.L01"},
      {"folder with \\", u"C:\\Nets\\Modtag\\LS0001.L01", u"LS0001.L01"},
      {"last of both", u"C:\\Nets/Modtag\\a/LS.L01", u"LS.L01"},
      {"no separator", u"LS0001.L01", u""},
      {"blanks trimmed", u"/nets/  LS.L01  ", u"LS.L01"},
      {"at most 50", u"/nets/" + std::u16string(60, u'n'), std::u16string(50, u'n')},
      // Only the first 200 characters are searched: the separator there is
      // the one before the long folder name.
      {"separator past 200", deep, std::u16string(50, u'a')},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(tolva::ResultFileNameOf(c.Setting), c.FileName);
  }
}

// The input mixes CR LF, LF and a lone CR. CR LF must count as one break, or "a" would be followed
// by an empty line; two in a row give one empty line, which is kept. The last line has 301
// characters and no break: it is still returned, cut to "e" and 249 x.
TEST(NetsResultTextTest, LinesEndInAnyBreakAndAreCut) {
  const std::string longLine(300, 'x');
  EXPECT_EQ(tolva::SplitResultLines("a\r\nb\nc\rd\r\n\r\ne" + longLine),
            (std::vector<std::string>{"a", "b", "c", "d", "", "e" + std::string(249, 'x')}));
  // No bytes give no lines, not one empty line. That keeps an empty file distinguishable from a
  // file holding a blank line.
  EXPECT_EQ(tolva::SplitResultLines(""), std::vector<std::string>{});
  EXPECT_EQ(tolva::SplitResultLines("a\r\n"), std::vector<std::string>{"a"});
}

using ResultFilesTest = mtest::NetsResultsTest;

TEST_F(ResultFilesTest, ReceiptShowsItsEntries) {
  mtest::TDialogAnswerer answers;
  // The 0930 line ends the file to show that a record type without a memo entry is passed over:
  // the expected memo stops after the entry of the 0920 line.
  const std::string bytes = FileOf({ReceiptFirst, Receipt0900, Receipt0910, Receipt0920,
                                    "LS042"
                                    "00012345"
                                    "0930" +
                                        std::string(60, '0')});
  ASSERT_TRUE(Read("KV0001.L01", bytes));
  EXPECT_EQ(Results->FileKind(), TNetsFileKind::Receipt);
  // Counts lose their leading zeros, and amounts in øre get two decimals: 0000000150024 becomes
  // 1500.24. Customer and account numbers keep their zeros, since a receipt is shown as received.
  // The 0900 entry takes the first 14 memo lines and ends with a blank one; the 0910 and 0920
  // entries have no blank line after them. Error 1231 has a text, 9999 falls back to "Ukendt".
  const std::vector<std::u16string> expected = {
      u"Kvittering for betalingsoplysninger.",
      u"",
      u"Antal til/afgange:   3",
      u"",
      u"Betalingsdato:   250310",
      u"",
      u"Antal debitor træk:   5",
      u"",
      u"Opkrævningsbeløb ialt:   1500.24",
      u"",
      u"Antal debitor indsættelser:   1",
      u"",
      u"Indsættelsesbeløb ialt:   250.00",
      u"",
      u"Anmærkning.",
      u"",
      u"Transaktionskode:   Oprettelse af træktilladelse.",
      u"Debitors kundenummer hos kreditor:   000000000004711",
      u"Debitors CVR nummer:   12345678",
      u"Registreringsnummer på debitors pengeinstitut:   1234",
      u"Debitors kontonummer i pengeinstituttet:   0004567890",
      u"Etableringsdato ÅÅMMDD:   250301",
      u"Beløb ialt:   0.00",
      u"Fejlnummer:   1231  Træktilladelsen er allerede oprettet.",
      u"Bemærkning.",
      u"",
      u"Transaktionskode:   Træk",
      u"Debitors kundenummer hos kreditor:   000000000001234",
      u"Betalingsdato ÅÅMMDD:   250310",
      u"Beløb ialt:   1000.50",
      u"Fejlnummer:   9999  Ukendt",
  };
  EXPECT_EQ(Memo, expected);
  EXPECT_EQ(UpperPanel, u"Filen indeholder kvittering eller anmærkning");
  EXPECT_EQ(LowerPanel, u"");
  // A receipt gives no result rows, so there is nothing to apply to customers and that button is
  // off, while the shown text can be printed.
  EXPECT_FALSE(Buttons[TReceiveButton::OpdaterKunder]);
  EXPECT_TRUE(Buttons[TReceiveButton::Udskriv]);
  EXPECT_TRUE(ResultRows().empty());
  // Not logged, archived under the time stamp (half a second on), deleted.
  EXPECT_TRUE(FileLog().empty());
  EXPECT_EQ(Archived(), std::vector<std::string>{"20250305_120000_KV0001.L01"});
  EXPECT_EQ(Content(Dir() + "/FilKopi/20250305_120000_KV0001.L01"), bytes);
  EXPECT_FALSE(Exists("KV0001.L01"));
  // Never logged, so read again without a question.
  ASSERT_TRUE(Read("KV0001.L01", bytes));
  // The second read gives the same memo, not a doubled one, because the memo's whole text is
  // replaced on a read.
  EXPECT_EQ(Memo, expected);
  EXPECT_TRUE(answers.Seen().empty());
}

// A file of no known kind is shown line by line instead of being refused, blank lines included,
// and is then archived and deleted like a receipt. In the input the literal is split after \x8F
// because "b" is a hexadecimal digit: written together, the escape would swallow it.
TEST_F(ResultFilesTest, UnknownFileShowsEveryLineWithItsDanishLetters) {
  mtest::TDialogAnswerer answers;
  // Code page 865: "Ærø" is 0x92 "r" 0x9B, "Å" 0x8F; a line of 300
  // characters is read as its first 250.
  const std::string bytes =
      "Hilsen fra \x92r\x9B og \x8F"
      "bo\r\n\r\n" +
      std::string(300, 'x') + "\r\nslut";
  ASSERT_TRUE(Read("brev.txt", bytes));
  EXPECT_EQ(Results->FileKind(), TNetsFileKind::Unknown);
  EXPECT_EQ(Memo, (std::vector<std::u16string>{u"Hilsen fra Ærø og Åbo", u"",
                                               std::u16string(250, u'x'), u"slut"}));
  EXPECT_FALSE(Buttons[TReceiveButton::OpdaterKunder]);
  EXPECT_TRUE(Buttons[TReceiveButton::Udskriv]);
  // The panels keep what they showed.
  EXPECT_EQ(UpperPanel, u"(untouched)");
  EXPECT_TRUE(ResultRows().empty());
  EXPECT_TRUE(FileLog().empty());
  EXPECT_EQ(Archived(), std::vector<std::string>{"20250305_120000_brev.txt"});
  EXPECT_FALSE(Exists("brev.txt"));
  EXPECT_TRUE(answers.Seen().empty());
}

// Codes 500, 510 and 540 give the statuses AKTIV, TILGANG and AFGANG. Code 595 gives no row, and
// neither does the 999 end record, so its 15-digit customer number is not held to the limit of 14
// that applies to agreement lines.
TEST_F(ResultFilesTest, AgreementFileGivesRows) {
  mtest::TDialogAnswerer answers;
  AddCustomer(u"1001", u"VENT", u"Jens Ærø");
  AddCustomer(u"1002", u"AKTIV");
  AddCustomer(u"04711", u"AKTIV");
  const std::string bytes =
      FileOf({AgreementFirst, Agreement("500", "000000000001001"),
              Agreement("510", "000000000001002"), Agreement("540", "000000000004711"),
              Agreement("595", "000000000001001"), Agreement("999", "999999999999999")});
  ASSERT_TRUE(Read("AFT.L02", bytes));
  EXPECT_EQ(Results->FileKind(), TNetsFileKind::Agreements);
  const rtl::TDateTime today = rtl::EncodeDate(2025, 3, 5);
  // The status comes from the file and the name from the customer: 1001 is stored as VENT, but its
  // row says AKTIV. A row whose customer is missing is kept with a text in place of the name.
  // Agreement lines carry no amount or date, so the rows have 0 and today.
  EXPECT_EQ(ResultRows(), (std::vector<mtest::NetsResultsTest::TRow>{
                              {u"1001", u"Jens Ærø", u"AKTIV", 0, today},
                              {u"1002", u"Kunde 1002", u"TILGANG", 0, today},
                              // The file's number is 4711; the customer stored as "04711"
                              // is another number.
                              {u"4711", u"Debitor er IKKE fundet.", u"AFGANG", 0, today}}));
  EXPECT_EQ(LowerPanel, u"Filen indeholder Nets aftaler.");
  EXPECT_EQ(UpperPanel, u"");
  EXPECT_TRUE(Buttons[TReceiveButton::OpdaterKunder]);
  EXPECT_TRUE(Buttons[TReceiveButton::Udskriv]);
  EXPECT_EQ(
      FileLog(),
      (std::vector<std::pair<std::u16string, std::u16string>>{{u"Aftaler modtaget", u"AFT.L02"}}));
  // After the log's half second and the copy's: one second on.
  EXPECT_EQ(Archived(), std::vector<std::string>{"20250305_120001_AFT.L02"});
  EXPECT_EQ(Content(Dir() + "/FilKopi/20250305_120001_AFT.L02"), bytes);
  EXPECT_FALSE(Exists("AFT.L02"));
  EXPECT_TRUE(Memo.empty());
  EXPECT_TRUE(answers.Seen().empty());
}

TEST_F(ResultFilesTest, PaymentFileGivesRows) {
  mtest::TDialogAnswerer answers;
  for (const char16_t* konto : {u"4711", u"55", u"1234", u"77", u"88", u"09999"})
    AddCustomer(konto, u"AKTIV");
  // With DatoIndbet off a row takes the date of its payment line; with it on, today's date. The
  // end of the test reads a file with the setting on.
  SetSystem(u"DatoIndbet", false);
  // Each of the first five lines has a code with its own status: 0580 INDBETALT, 0585 UDBETALT,
  // 0530 AFVIST, 0540 AFMELDT and 0555 TILBAGEFØRT. The 0590 and BS092 lines are accepted but give
  // no row. The date 251332 passes as six digits; month 13 does not exist, so the row falls back
  // to today instead of the file being refused.
  const std::string bytes = PaymentFileOf({
      Payment("0580", "000000000004711", "250310", "+", "0000000012345"),
      Payment("0585", "000000000000055", "250311", "-", "0000000005000"),
      Payment("0530", "000000000001234", "250312", "-", "0000000002500"),
      Payment("0540", "000000000000077", "250313", "+", "0000000000000"),
      // No such date gives today.
      Payment("0555", "000000000000088", "251332", "-", "0000000000100"),
      Payment("0590", "000000000004711", "250310", "+", "0000000000100"),
      Payment("0580", "000000000009999", "250310", "-", "0000000012345"),
      "BS092"
      "00012345"
      "0000" +
          std::string(63, '0'),
  });
  ASSERT_TRUE(Read("BET.L03", bytes));
  EXPECT_EQ(Results->FileKind(), TNetsFileKind::Payments);
  const rtl::TDateTime today = rtl::EncodeDate(2025, 3, 5);
  const auto day = [](int Day) { return rtl::EncodeDate(2025, 3, Day); };
  // The rows keep the order of the file. Customer 000000000009999 loses its leading zeros and
  // becomes 9999, which does not match the stored "09999", so the row is kept without a customer.
  EXPECT_EQ(ResultRows(),
            (std::vector<mtest::NetsResultsTest::TRow>{
                {u"4711", u"Kunde 4711", u"INDBETALT", Ore(12345), day(10)},
                {u"55", u"Kunde 55", u"UDBETALT", Ore(-5000), day(11)},
                {u"1234", u"Kunde 1234", u"AFVIST", Ore(-2500), day(12)},
                {u"77", u"Kunde 77", u"AFMELDT", 0, day(13)},
                {u"88", u"Kunde 88", u"TILBAGEFØRT", Ore(-100), today},
                {u"9999", u"Debitor er IKKE fundet.", u"INDBETALT", Ore(-12345), day(10)}}));
  // -123.45 exactly.
  EXPECT_EQ(ResultRows().back().Belob, -1234500);
  EXPECT_EQ(LowerPanel, u"Filen indeholder Nets indbetalinger.");
  EXPECT_EQ(UpperPanel, u"");
  EXPECT_TRUE(Buttons[TReceiveButton::OpdaterKunder]);
  EXPECT_EQ(FileLog(), (std::vector<std::pair<std::u16string, std::u16string>>{
                           {u"Indbetalinger modtaget", u"BET.L03"}}));
  EXPECT_EQ(Archived(), std::vector<std::string>{"20250305_120001_BET.L03"});
  EXPECT_FALSE(Exists("BET.L03"));
  EXPECT_TRUE(answers.Seen().empty());

  // With payments booked on today's date every row has today.
  SetSystem(u"DatoIndbet", true);
  // The name and the bytes both differ from the first file's, so no question comes. The single
  // expected row also shows that the six earlier rows are replaced, not added to.
  ASSERT_TRUE(Read("BET2.L03", PaymentFileOf({Payment("0580", "000000000004711", "250310", "+",
                                                      "0000000000100")})));
  EXPECT_EQ(ResultRows(), (std::vector<mtest::NetsResultsTest::TRow>{
                              {u"4711", u"Kunde 4711", u"INDBETALT", Ore(100), today}}));
}

// Two separate checks can raise the question: the logged name and the bytes of a received file.
// The three contents differ in date or amount, so a match of bytes arises only where a content is
// reused, as in the renamed copy, which has a new name but the bytes of the first file.
TEST_F(ResultFilesTest, FileReadBeforeAsksFirst) {
  const std::string first =
      PaymentFileOf({Payment("0580", "000000000004711", "250310", "+", "0000000012345")});
  const std::string second =
      PaymentFileOf({Payment("0580", "000000000004711", "250311", "+", "0000000000001")});
  const std::string third =
      PaymentFileOf({Payment("0580", "000000000004711", "250312", "+", "0000000000001")});
  // The log keeps 30 characters of a name: a longer name is found by them.
  const std::string longName = "Indbetalinger_fra_Nets_marts_2025_uge_10.L03";
  ASSERT_TRUE(Read(longName, first));
  ASSERT_EQ(ResultRows().size(), 1u);
  const std::string question =
      "Filen kan tidligere være indlæst, vil du fortsætte med at indlæse den.";
  struct TCase {
    const char* Name;
    std::string FileName;
    std::string Bytes;
    bool Asked;
  };
  // The cases build on one another, since a file read with "Ja" is logged and archived before the
  // next case. The first 30 characters of longName end at "marts_2", so that prefix with an X
  // added is cut to the same logged name.
  const TCase cases[] = {
      {"same name, other bytes", longName, second, true},
      {"same first 30 characters", longName.substr(0, 30) + "X", second, true},
      {"renamed copy", "kopi.L03", first, true},
      {"new name and bytes", "ny.L03", third, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // No: the log and memo stay empty, the kind 0, nothing logged, the file
    // neither archived nor deleted.
    {
      // The inner block ends this answerer before the second one is made, so the dialogs counted
      // by each belong to a single read.
      mtest::TDialogAnswerer answers;
      if (c.Asked) answers.Press("Nej");
      // The old line makes clearing visible: a read that left the memo alone would still show it.
      // The archive and the log are noted at this point, just before the read, because earlier
      // cases have added to them.
      Memo = {u"old"};
      const auto archived = Archived();
      const auto logged = FileLog();
      EXPECT_EQ(Read(c.FileName, c.Bytes), !c.Asked);
      // The file without a question has now been read, so the checks of a declined file and the
      // second read do not apply to it.
      if (!c.Asked) continue;
      ASSERT_EQ(answers.Seen().size(), 1u);
      EXPECT_EQ(answers.Seen()[0].Text.toStdString(), question);
      EXPECT_EQ(answers.Unexpected(), 0);
      // Declining leaves an empty result log and kind Unknown. This differs from a refused file,
      // which keeps the rows and the kind of the file before it.
      EXPECT_TRUE(ResultRows().empty());
      EXPECT_TRUE(Memo.empty());
      EXPECT_EQ(Results->FileKind(), TNetsFileKind::Unknown);
      EXPECT_EQ(FileLog(), logged);
      EXPECT_EQ(Archived(), archived);
      EXPECT_EQ(Content(ReceivePath(c.FileName)), c.Bytes);
    }
    // Yes reads it.
    mtest::TDialogAnswerer answers;
    answers.Press("Ja");
    EXPECT_TRUE(Read(c.FileName, c.Bytes));
    EXPECT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(ResultRows().size(), 1u);
    EXPECT_EQ(Results->FileKind(), TNetsFileKind::Payments);
    EXPECT_FALSE(Exists(c.FileName));
  }
}

// A good payment file is read first so that there is something to lose: one row, one log entry,
// one archive copy and kind Payments. Each refusal is then compared with that state.
TEST_F(ResultFilesTest, BadFileIsRefusedAndNothingChanges) {
  AddCustomer(u"4711", u"AKTIV");
  {
    mtest::TDialogAnswerer answers;
    ASSERT_TRUE(Read("BET.L03", PaymentFileOf({Payment("0580", "000000000004711", "250310", "+",
                                                       "0000000012345")})));
  }
  const auto rows = ResultRows();
  const auto logged = FileLog();
  const std::string good = Payment("0580", "000000000004711", "250310", "+", "0000000000100");
  struct TCase {
    const char* Name;
    std::string Bytes;
    std::string Reason;
  };
  const std::vector<TCase> cases = {
      {"amount cut", PaymentFileOf({good, good.substr(0, 68)}),
       "linje 3 er for kort: 68 tegn, men der skal være mindst 69"},
      {"amount not digits", PaymentFileOf({good.substr(0, 56) + "00000000001 0"}),
       "linje 2: beløbet (kolonne 57-69) må kun bestå af cifre"},
      {"customer number cut",
       FileOf({AgreementFirst, Agreement("510", "0000000047").substr(0, 18)}),
       "linje 2 er for kort: 18 tegn, men der skal være mindst 23"},
      {"customer number too long for a customer",
       FileOf({AgreementFirst, Agreement("510", "123456789012345")}),
       "linje 2: kundenummeret (kolonne 9-23) har flere end 14 cifre"},
      {"receipt cut", FileOf({ReceiptFirst, Receipt0900.substr(0, 83)}),
       "linje 2 er ikke en gyldig Nets linje"},
      {"receipt count not digits",
       FileOf({ReceiptFirst, Receipt0910,
               Receipt0900.substr(0, 17) + "00000 3" + Receipt0900.substr(24)}),
       "linje 3 er ikke en gyldig Nets linje"},
      {"remark amount not digits",
       FileOf({ReceiptFirst, Receipt0920.substr(0, 41) + "-000000100050" + Receipt0920.substr(54)}),
       "linje 2 er ikke en gyldig Nets linje"},
      {"over 16 MB", std::string(tolva::MaxResultFileSize + 1, 'x'), "filen er for stor"},
  };
  // The "OK" is prepared before the read because the message appears during it. MemoSets is 1 from
  // the good file, so a refusal must not even set the memo to the same text again. A failing
  // ASSERT leaves this lambda only, and the loop goes on with the next case.
  const auto check = [&](const std::string& Name, const std::string& Reason) {
    mtest::TDialogAnswerer answers;
    answers.Press("OK");
    EXPECT_FALSE(Results->ReadNetsFile());
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Text.toStdString(),
              "Filen " + Name + " er ikke indlæst: " + Reason);
    EXPECT_EQ(ResultRows(), rows);
    EXPECT_EQ(FileLog(), logged);
    EXPECT_EQ(Results->FileKind(), TNetsFileKind::Payments);
    EXPECT_EQ(MemoSets, 1);
    EXPECT_EQ(Archived().size(), 1u);
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    PutFile("bad.L03", c.Bytes);
    check("bad.L03", c.Reason);
    EXPECT_EQ(Content(ReceivePath("bad.L03")), c.Bytes);
  }
  {
    SCOPED_TRACE("no such file");
    // The setting is written directly here because there is no file to put. The path and folder
    // problems go through the same message and leave the same state as bad content.
    SetSystem(u"TmpFilnavn", rtl::AnsiToWide(ReceivePath("none.L03")));
    check("none.L03", "filen eller mappen findes ikke");
  }
  {
    SCOPED_TRACE("a folder");
    std::filesystem::create_directories(ReceivePath("mappe.L03"));
    SetSystem(u"TmpFilnavn", rtl::AnsiToWide(ReceivePath("mappe.L03")));
    check("mappe.L03", "navnet er en mappe, ikke en fil");
  }
}

// The order is copy, then delete: without a complete copy the received file must stay, as it is
// the only one. The read still gives true, since the failure concerns the archive and not the
// content.
TEST_F(ResultFilesTest, FailedArchiveCopyKeepsTheFile) {
  const std::string bytes = FileOf({ReceiptFirst, Receipt0900});
  {
    SCOPED_TRACE("no archive folder");
    std::filesystem::remove_all(Dir() + "/FilKopi");
    mtest::TDialogAnswerer answers;
    answers.Press("OK");
    EXPECT_TRUE(Read("KV.L01", bytes));
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Text.toStdString(),
              "Filen KV.L01 er ikke kopieret til FilKopi og er ikke slettet: filen eller mappen "
              "findes ikke");
    EXPECT_EQ(Content(ReceivePath("KV.L01")), bytes);
    // What was read is shown all the same.
    EXPECT_EQ(Memo.size(), 14u);
    std::filesystem::create_directories(Dir() + "/FilKopi");
  }
  {
    SCOPED_TRACE("disk full while copying");
    auto faults = std::make_shared<mtest::TFileFaults>();
    // The filter limits the fault to names containing "FilKopi", so reading the received file and
    // other file work go on normally. The first write to the copy then fails as a full disk.
    faults->SetFilter(
        [](std::string_view Name) { return Name.find("FilKopi") != std::string_view::npos; });
    faults->FailCall(mtest::TFileCall::Write, 1, mtest::TFileFault::DiskFull);
    Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
    mtest::TDialogAnswerer answers;
    answers.Press("OK");
    EXPECT_TRUE(Read("KV.L01", bytes));
    // The normal files are restored before the checks. The count of one injected fault proves that
    // the copy really met it, and that the message did not come from something else.
    Engine().SetFileFactory(nullptr);
    EXPECT_EQ(faults->Injected(), 1);
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Text.toStdString(),
              "Filen KV.L01 er ikke kopieret til FilKopi og er ikke slettet: disken er fuld");
    EXPECT_EQ(Content(ReceivePath("KV.L01")), bytes);
    // No partial copy is left.
    EXPECT_TRUE(Archived().empty());
  }
}

TEST_F(ResultFilesTest, ArchiveCopyIsNeverOverwritten) {
  mtest::TDialogAnswerer answers;
  const std::string earlier = "an earlier copy";
  // The stream is a temporary and closes at the end of this statement, so the earlier copy is
  // complete on disk before the read. Its name is the one the read would otherwise choose; the new
  // copy must move on to the stamp 120001.
  std::ofstream(Dir() + "/FilKopi/20250305_120000_KV.L01", std::ios::binary) << earlier;
  const std::string bytes = FileOf({ReceiptFirst, Receipt0900});
  ASSERT_TRUE(Read("KV.L01", bytes));
  EXPECT_EQ(Archived(),
            (std::vector<std::string>{"20250305_120000_KV.L01", "20250305_120001_KV.L01"}));
  EXPECT_EQ(Content(Dir() + "/FilKopi/20250305_120000_KV.L01"), earlier);
  EXPECT_EQ(Content(Dir() + "/FilKopi/20250305_120001_KV.L01"), bytes);
  EXPECT_FALSE(Exists("KV.L01"));
  EXPECT_TRUE(answers.Seen().empty());
}

TEST_F(ResultFilesTest, PathWithoutFolderGivesAnEmptyName) {
  mtest::TDialogAnswerer answers;
  const std::string bytes = FileOf({ReceiptFirst, Receipt0900});
  PutFile("KV.L01", bytes);
  // The file is then found in the working folder.
  const std::filesystem::path working = std::filesystem::current_path();
  std::filesystem::current_path(Dir() + "/Modtag");
  // This replaces the full path with a bare name. Without a separator ResultFileNameOf gives an
  // empty name, so the archive copy is called by its time stamp and underscore alone, while the
  // file itself is still opened by the setting.
  SetSystem(u"TmpFilnavn", u"KV.L01");
  // The result is kept and the working folder restored before anything is checked, so the relative
  // path affects this one call and not the paths used afterwards.
  const bool read = Results->ReadNetsFile();
  std::filesystem::current_path(working);
  EXPECT_TRUE(read);
  EXPECT_EQ(Archived(), std::vector<std::string>{"20250305_120000_"});
  EXPECT_EQ(Content(Dir() + "/FilKopi/20250305_120000_"), bytes);
  EXPECT_FALSE(Exists("KV.L01"));
  EXPECT_TRUE(answers.Seen().empty());
}

TEST_F(ResultFilesTest, FileThatCannotBeDeletedIsNamed) {
  const std::string bytes = FileOf({ReceiptFirst, Receipt0900});
  PutFile("KV.L01", bytes);
  // Another program holds the file: it is read and archived, not deleted.
  const int held = ::open(ReceivePath("KV.L01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A shared lock on an open descriptor stands in for the other program. It lets the file be read
  // and copied but makes the delete report a file in use. The lock lasts until the descriptor is
  // closed, so it must stay open through the read.
  ASSERT_EQ(::flock(held, LOCK_SH), 0);
  mtest::TDialogAnswerer answers;
  answers.Press("OK");
  EXPECT_TRUE(Results->ReadNetsFile());
  ::close(held);
  ASSERT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(answers.Seen()[0].Text.toStdString(), "Filen KV.L01 er ikke slettet: filen er i brug");
  EXPECT_EQ(Archived(), std::vector<std::string>{"20250305_120000_KV.L01"});
  EXPECT_EQ(Content(ReceivePath("KV.L01")), bytes);
  EXPECT_EQ(Memo.size(), 14u);
}

}  // namespace result_files_test
