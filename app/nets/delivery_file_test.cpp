/*
 * Pins the byte layout of the delivery records without touching a file. The tests call the record
 * writers on an in-memory TDeliveryRecords, which appends to Bytes in call order, and compare the
 * result with lines spelled out by hand, so each expected list must follow the order of the calls.
 * The counters, the code page mapping and the rounding to øre are checked beside it. The date in
 * the start record comes from the application's clock, which the expected text takes as 5 March
 * 2025.
 */
#include "app/nets/delivery_file.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/nets/nets_test_fixture.h"

namespace mtest {
namespace {

using tolva::TDeliveryRecords;

// The records of the fixture's creditor, written into memory.
class DeliveryRecordsTest : public AppTest {
 protected:
  // Built anew for each test, so Bytes starts empty and the counters at zero. The 7-digit second
  // number shows the zero fill: the start record carries it as 01234567.
  TDeliveryRecords Records{u"12345", u"1234567", u"12340001234567"};
};

TEST_F(DeliveryRecordsTest, EachRecordTypeHasItsColumns) {
  Records.WriteStart();
  Records.WriteSectionStart(u"250310");
  Records.WriteNewAgreement(u"1001", u"123", u"4567890", u"12345678");
  Records.WriteCancelAgreement(u"1002");
  Records.WriteCustomerNumberChange(u"1003", u"20003");
  // Amounts go in as ten-thousandths of a krone and come out in øre: 15,000,000 / 100 = 150000.
  // The section end instead takes its totals already in øre.
  Records.WriteDebit(u"1234", 15'000'000);  // 1500.00
  Records.WriteCredit(u"77", 2'500'000);    // 250.00
  Records.WriteSectionEnd(2, 150000, 25000);
  EXPECT_EQ(Records.Bytes,
            Golden({StartRecord, "001|12345|0×15|250310|12340001234567|␣37",
                    "510|12345|000000000001001|0123|0004567890|12345678|0×11|␣24",
                    "540|12345|000000000001002|0×33|␣24",
                    "595|12345|000000000001003|12345|000000000020003|␣37",
                    "580|12345|000000000001234|0×22|00000150000|␣24",
                    "585|12345|000000000000077|0×22|00000025000|␣24",
                    "999|12345|999999999999999|0000002|0000000150000|0000000025000|␣24"}));
  // Start, section start and section end have no counter; the two totals hold øre, not currency
  // units.
  EXPECT_EQ(Records.Counters.Count510, 1);
  EXPECT_EQ(Records.Counters.Count540, 1);
  EXPECT_EQ(Records.Counters.Count595, 1);
  EXPECT_EQ(Records.Counters.Count580, 1);
  EXPECT_EQ(Records.Counters.Count585, 1);
  EXPECT_EQ(Records.Counters.Total580, 150000);
  EXPECT_EQ(Records.Counters.Total585, 25000);
}

TEST_F(DeliveryRecordsTest, FieldsAreCutOrZeroFilledToTheirColumns) {
  // A 16-character customer number keeps its first 15; a creditor number
  // and a CVR number longer than their fields keep their leftmost
  // characters.
  TDeliveryRecords records(u"1234567890", u"123456789", u"");
  records.WriteCancelAgreement(u"1234567890ABCDEF");
  // The empty customer number becomes 15 zeros, and 12345 is cut to 1234 in the four columns of
  // the registration number.
  records.WriteNewAgreement(u"", u"12345", u"12345678901", u"1234567890");
  records.WriteSectionStart(u"250310");
  records.WriteStart();
  EXPECT_EQ(records.Bytes, Golden({"540|12345|1234567890ABCDE|0×33|␣24",
                                   "510|12345|0×15|1234|1234567890|12345678|0×11|␣24",
                                   // An empty RegKontoNr gives 14 zeros.
                                   "001|12345|0×15|250310|0×14|␣37",
                                   "000|0×5|0×15|␣13|40|250305|␣6|DAN|␣9|12345678|X|␣9"}));
  // A record is 80 bytes plus CR LF, so the line ends fall at 80, 162, 244 and 326.
  for (std::size_t at = 80; at < records.Bytes.size(); at += 82)
    EXPECT_EQ(records.Bytes.substr(at, 2), "\r\n");
}

TEST_F(DeliveryRecordsTest, LettersOfTheCodePageTableAreWrittenAsItsBytes) {
  // Eight letters become eight bytes, leaving 7 zeros of fill in the 15 columns. Á and Å share the
  // byte 8F, while á and å keep separate ones.
  Records.WriteCustomerNumberChange(u"ÅÁÄÆÉÖØÜ", u"áäåæéöøü");
  Records.WriteCancelAgreement(u"Ærø");
  const std::string upper = "\x8F\x8F\x8E\x92\x90\x99\x9D\x9A";
  const std::string lower = "\xA0\x84\x86\x91\x82\x94\x9B\x81";
  EXPECT_EQ(Records.Bytes, "59512345" + std::string(7, '0') + upper + "12345" +
                               std::string(7, '0') + lower + std::string(37, ' ') + "\r\n" +
                               "54012345" + std::string(12, '0') + "\x92\x72\x9B" +
                               std::string(33, '0') + std::string(24, ' ') + "\r\n");
  // Other characters of Windows-1252 are written as their own bytes.
  EXPECT_EQ(tolva::MapToCodePage865(u'A'), 'A');
  EXPECT_EQ(tolva::MapToCodePage865(u'ß'), '\xDF');
  // The euro sign is U+20AC, so 80 shows a real Windows-1252 conversion rather than a cut to the
  // low byte.
  EXPECT_EQ(tolva::MapToCodePage865(u'€'), '\x80');
}

// 1250 is 12.5 øre and goes down to 12, 3750 is 37.5 and goes up to 38; negative amounts mirror
// this. The last case gives the largest amount a record can carry.
TEST(OreOf, RoundsHalvesToTheEvenNeighbour) {
  struct TCase {
    rtl::Currency Amount;  // ten-thousandths of a krone
    std::int64_t Ore;
  } cases[] = {
      {1250, 12},
      {3750, 38},
      {5750, 58},
      {5749, 57},
      {5751, 58},
      {150, 2},
      {250, 2},
      {0, 0},
      {1, 0},
      {-1250, -12},
      {-3750, -38},
      {-5751, -58},
      {99'999'999'999'00, 99'999'999'999},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(tolva::OreOf(c.Amount), c.Ore) << c.Amount;
}

TEST_F(DeliveryRecordsTest, AmountsAreWrittenInOre) {
  Records.WriteDebit(u"1", 1250);  // 0.125 kroner
  Records.WriteDebit(u"2", 3750);  // 0.375
  // A zero amount still produces a record; the debit total is 12 + 38 + 0 = 50.
  Records.WriteDebit(u"3", 0);
  Records.WriteCredit(u"4", 5750);  // 0.575
  EXPECT_EQ(Records.Bytes, Golden({"580|12345|000000000000001|0×22|00000000012|␣24",
                                   "580|12345|000000000000002|0×22|00000000038|␣24",
                                   "580|12345|000000000000003|0×22|00000000000|␣24",
                                   "585|12345|000000000000004|0×22|00000000058|␣24"}));
  EXPECT_EQ(Records.Counters.Total580, 50);
  EXPECT_EQ(Records.Counters.Total585, 58);
}

TEST_F(DeliveryRecordsTest, NumbersWiderThanTheirFieldsAreRefused) {
  // Kept as callables so that each one runs, and must raise, inside its own check. The credit of
  // -100 is -1 øre.
  const std::function<void()> calls[] = {
      [&] { Records.WriteDebit(u"1", 100'000'000'000 * 100); },  // 12 digits of øre
      [&] { Records.WriteCredit(u"1", -100); },
      [&] { Records.WriteSectionEnd(10'000'000, 0, 0); },
      [&] { Records.WriteSectionEnd(1, 10'000'000'000'000, 0); },
      [&] { Records.WriteSectionEnd(1, 0, -1); },
  };
  for (const auto& call : calls)
    EXPECT_THROW(call(), rtl::Exception);
  // The largest that fit.
  Records.Bytes.clear();
  Records.WriteDebit(u"1", 99'999'999'999 * 100);
  // The count is written as given, though only one debit precedes it: the writer doesn't hold it
  // against the counters.
  Records.WriteSectionEnd(9'999'999, 9'999'999'999'999, 9'999'999'999'999);
  EXPECT_EQ(Records.Bytes, Golden({"580|12345|000000000000001|0×22|99999999999|␣24",
                                   "999|12345|999999999999999|9999999|9999999999999|"
                                   "9999999999999|␣24"}));
}

}  // namespace
}  // namespace mtest
