/*
 * Runs the agreement build of the sending pages against real tables and checks what it leaves
 * behind: the delivery file, its archive copy, the customers, the rows that carry their numbers,
 * the file log and the dialogs. A test fills the tables through the fixture, queues the dialog
 * answers in the order the build will ask for them, calls the build and then reads the tables
 * back. The answers must be queued before the call, since the build shows its dialogs while it
 * runs. Failing builds are held to leaving customers and logs as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/nets/nets_test_fixture.h"
#include "testing/engine/faulty_file.h"

namespace mtest {
namespace {

namespace fs = std::filesystem;

// Shown alone when the file cannot be created, but followed by a line break and the reason when an
// exception ends the transaction, so one test compares it whole and the other only as a beginning.
const QString AgreementFailureShown = Shown(
    u"Fejl ved dannelse af aftalefil til Nets.\rKontroller filnavn, mappe på harddisk og prøv "
    u"igen.\rDer er ikke dannet data til Nets.");

// The customers of the agreement example, created in this order, with rows
// of 1003 in the sent lines, the draft, the journal and the e-mail log.
class AgreementTest : public NetsTest {
 public:
  // The defaults are empty strings, and the build branches on emptiness: an "OPRET" customer
  // without bank numbers is refused, one lacking only the CVR number raises a question. The order
  // of the calls matters too, as the records in the file are expected in order of entry.
  void AddCustomer(const std::u16string& Konto, const std::u16string& Status,
                   const std::u16string& NytKundeNr = {}, const std::u16string& BankRegNr = {},
                   const std::u16string& BankKonto = {}, const std::u16string& Cvr = {}) {
    morvat::TMORVATTable& t = *DM->TStamOpl2;
    t.Insert();
    t.FieldByName(u"Konto")->SetAsString(Konto);
    t.FieldByName(u"PBSStatus")->SetAsString(Status);
    t.FieldByName(u"NytKundeNr")->SetAsString(NytKundeNr);
    t.FieldByName(u"BankRegNr")->SetAsString(BankRegNr);
    t.FieldByName(u"BankKonto")->SetAsString(BankKonto);
    t.FieldByName(u"CvrNummer")->SetAsString(Cvr);
    t.Post();
  }

  // Sets nothing but the customer number, the one field that renumbering looks up and changes.
  void AddRow(morvat::TMORVATTable& Table, const std::u16string& Konto) {
    Table.Insert();
    Table.FieldByName(u"Konto")->SetAsString(Konto);
    Table.Post();
  }

  // 1005 is a private debtor without a CVR number; 1007 lacks its bank
  // details.
  void AddExample() {
    AddCustomer(u"1001", u"OPRET", {}, u"123", u"4567890", u"12345678");
    AddCustomer(u"1002", u"SLET");
    AddCustomer(u"1003", u"RET", u"20003");
    // "RET" without a new number is passed over silently: no record, no message, status unchanged.
    AddCustomer(u"1004", u"RET");
    AddCustomer(u"1005", u"OPRET", {}, u"4321", u"123");
    AddCustomer(u"1006", u"AKTIV");
    AddCustomer(u"1007", u"OPRET");
    for (morvat::TMORVATTable* table :
         {DM->TAdvisLog2, DM->TAdvisDeb2, DM->TDebJour2, DM->TEmailLog2}) {
      // Two rows of 1003 show that renumbering goes on after the first row has left the range of
      // the old number; the row of 1004 shows that a neighbour is left alone.
      AddRow(*table, u"1003");
      AddRow(*table, u"1003");
      AddRow(*table, u"1004");
    }
  }

  // The customers as number, status, new number.
  std::vector<std::tuple<std::u16string, std::u16string, std::u16string>> Customers() {
    std::vector<std::tuple<std::u16string, std::u16string, std::u16string>> rows;
    morvat::TMORVATTable& t = *DM->TStamOpl2;
    // Without an index the customers come in order of entry, so a renumbered one keeps its place:
    // 20003 is still expected third.
    t.SetIndexName(u"");
    t.Refresh();
    for (t.First(); !t.Eof(); t.Next())
      rows.emplace_back(t.FieldByName(u"Konto")->AsString(),
                        t.FieldByName(u"PBSStatus")->AsString(),
                        t.FieldByName(u"NytKundeNr")->AsString());
    return rows;
  }

  // The customer numbers of a table's rows in their order of entry.
  std::vector<std::u16string> Numbers(morvat::TMORVATTable& Table) {
    std::vector<std::u16string> numbers;
    // Renumbering leaves these tables on KontoIdx, which would put 1004 before 20003; clearing the
    // index brings back the order of entry.
    Table.SetIndexName(u"");
    Table.Refresh();
    for (Table.First(); !Table.Eof(); Table.Next())
      numbers.push_back(Table.FieldByName(u"Konto")->AsString());
    return numbers;
  }

  // Row counts from 0 in order of entry, so 2 is the customer entered as 1003 even after its
  // number has changed.
  std::u16string SidsteStatus(std::int32_t Row) {
    morvat::TMORVATTable& t = *DM->TStamOpl2;
    t.SetIndexName(u"");
    t.Refresh();
    t.First();
    t.MoveBy(Row);
    return t.FieldByName(u"SidsteStatus")->AsString();
  }

  // For customers that raise neither the refusal nor the CVR question. Messages is the number of
  // OK boxes after the first Yes: 1 for the closing message or a single refusal, 2 when skipped
  // numbers are reported before it.
  bool Build(TDialogAnswerer& Answers, int Messages = 1) {
    Answers.Press("Ja");
    for (int n = 0; n < Messages; ++n)
      Answers.Press("OK");
    return Sending->BuildAgreementFile();
  }
  // The same for the example: Yes, the refusal of 1007, the question of
  // 1005 answered, then the messages.
  bool BuildExample(TDialogAnswerer& Answers, const char* CvrAnswer, int Messages = 1) {
    Answers.Press("Ja");
    Answers.Press("OK");
    Answers.Press(CvrAnswer);
    // Messages is 0 when "Nej" ends the build at the question, 1 for the closing or failure
    // message, and 2 when the file cannot be created, which gives a message of its own before the
    // general one.
    for (int n = 0; n < Messages; ++n)
      Answers.Press("OK");
    return Sending->BuildAgreementFile();
  }
};

const QString RefusedWithoutBank = Shown(
    u"Kunde 1007 mangler bank registreringsnummer eller kontonummer og sendes ikke til "
    u"oprettelse.\rUdfyld dem på kunden og dan aftalefilen igen.");
const QString WithoutCvrQuestion = Shown(
    u"Kunde 1005 er ikke med i listen over aftaler, da CVR nummer mangler.\rSkal aftalerne "
    u"sendes til Nets uden CVR nummer?");

using TCustomers = std::vector<std::tuple<std::u16string, std::u16string, std::u16string>>;

// Records follow the customers' order of entry, not the record type. The bank numbers of 1001 are
// padded, 123 to 0123 and 4567890 to 0004567890, and the missing CVR number of 1005 becomes
// 00000000. The end record counts two 510, one 540 and one 595, hence 0000004; 1004, 1006 and 1007
// add nothing.
const std::string AgreementExample = Golden(
    {StartRecord, "001|12345|0×15|000000|12340001234567|␣37",
     "510|12345|000000000001001|0123|0004567890|12345678|0×11|␣24",
     "540|12345|000000000001002|0×33|␣24", "595|12345|000000000001003|12345|000000000020003|␣37",
     "510|12345|000000000001005|4321|0000000123|00000000|0×11|␣24",
     "999|12345|999999999999999|0000004|0×13|0×13|␣24"});

TEST_F(AgreementTest, FileOfTheExampleMovesTheCustomersOn) {
  AddExample();
  // The clock is set before the build because the name of the archive copy carries the date and
  // time.
  Clock->SetNow(rtl::EncodeDate(2025, 3, 5) + rtl::EncodeTime(9, 15, 0, 0));
  TDialogAnswerer answers;
  ASSERT_TRUE(BuildExample(answers, "Ja"));
  EXPECT_EQ(FileText(DeliveryPath()), AgreementExample);
  EXPECT_EQ(FileText(ArchiveFolder() / "20250305_091501_PBSDataSend.OLD"), AgreementExample);
  EXPECT_EQ(Customers(), (TCustomers{{u"1001", u"VENT", u""},
                                     {u"1002", u"PASSIV", u""},
                                     {u"20003", u"AKTIV", u""},
                                     {u"1004", u"RET", u""},
                                     {u"1005", u"VENT", u""},
                                     {u"1006", u"AKTIV", u""},
                                     {u"1007", u"OPRET", u""}}));
  const std::vector<std::u16string> renumbered = {u"20003", u"20003", u"1004"};
  for (morvat::TMORVATTable* table :
       {DM->TAdvisLog2, DM->TAdvisDeb2, DM->TDebJour2, DM->TEmailLog2})
    EXPECT_EQ(Numbers(*table), renumbered);
  // Only the beginning is compared, since the date and time follow in the short formats of the
  // settings.
  EXPECT_TRUE(SidsteStatus(0).starts_with(u"Sendt til oprettelse d. "));
  EXPECT_TRUE(SidsteStatus(1).starts_with(u"Sendt til sletning d. "));
  EXPECT_TRUE(SidsteStatus(2).starts_with(u"Sendt til rettelse d. "));
  EXPECT_EQ(SidsteStatus(3), u"");

  ASSERT_EQ(answers.Seen().size(), 4u);
  EXPECT_EQ(answers.Seen()[0].Text,
            "Udlæs aftaler med oprettelser, rettelser og sletninger til Nets.");
  EXPECT_EQ(answers.Seen()[1].Text, RefusedWithoutBank);
  EXPECT_EQ(answers.Seen()[2].Text, WithoutCvrQuestion);
  EXPECT_EQ(answers.Seen()[2].Buttons, (QStringList{"Ja", "Nej"}));
  EXPECT_EQ(answers.Seen()[3].Text,
            Shown(u"Udlæsning af aftaler er færdig. \r\rSend/overfør filen: " + DeliveryPathText() +
                  u" til PBS via Internettet."));
  morvat::TMORVATTable& log = *DM->TFilLog2;
  log.Refresh();
  log.First();
  EXPECT_EQ(log.FieldByName(u"FilType")->AsString(), u"Aftaler dannet");
  EXPECT_EQ(rtl::WideToAnsi(log.FieldByName(u"FilIndhold")->AsString()), AgreementExample);
  // The counters are copied from the file only after the transaction has succeeded; the two are
  // 1001 and 1005.
  EXPECT_EQ(Sending->Counters().Count510, 2);
}

// The limit is 14 characters, so 15 are refused. A number counts as held only when the row found
// belongs to another customer, so 1004 may be sent its own number; the lookup ignores case, so b1
// meets B1. A skipped customer keeps both status and new number and can be sent by a later build.
TEST_F(AgreementTest, NewNumberTooLongOrHeldIsSkipped) {
  AddCustomer(u"1001", u"RET", u"123456789012345");  // 15 characters
  AddCustomer(u"1002", u"RET", u"1003");             // held by the next
  AddCustomer(u"1003", u"AKTIV");
  AddCustomer(u"1004", u"RET", u"1004");  // its own number
  AddCustomer(u"1005", u"RET", u"b1");    // held, in another case
  AddCustomer(u"B1", u"AKTIV");
  AddRow(*DM->TAdvisDeb2, u"1004");
  TDialogAnswerer answers;
  ASSERT_TRUE(Build(answers, 2));
  EXPECT_EQ(FileText(DeliveryPath()),
            Golden({StartRecord, "001|12345|0×15|000000|12340001234567|␣37",
                    "595|12345|000000000001004|12345|000000000001004|␣37",
                    "999|12345|999999999999999|0000001|0×13|0×13|␣24"}));
  EXPECT_EQ(Customers(), (TCustomers{{u"1001", u"RET", u"123456789012345"},
                                     {u"1002", u"RET", u"1003"},
                                     {u"1003", u"AKTIV", u""},
                                     {u"1004", u"AKTIV", u""},
                                     {u"1005", u"RET", u"b1"},
                                     {u"B1", u"AKTIV", u""}}));
  EXPECT_EQ(Numbers(*DM->TAdvisDeb2), (std::vector<std::u16string>{u"1004"}));
  // No customer here is "OPRET", so the refusal and the CVR question do not appear: the
  // confirmation, one message for the three skipped numbers and the closing message remain.
  ASSERT_EQ(answers.Seen().size(), 3u);
  EXPECT_EQ(answers.Seen()[1].Text,
            Shown(u"Nyt kundenummer for kunde 1001 er for langt eller findes allerede.\r"
                  u"Nyt kundenummer for kunde 1002 er for langt eller findes allerede.\r"
                  u"Nyt kundenummer for kunde 1005 er for langt eller findes allerede."));
}

TEST_F(AgreementTest, FailedFileRollsTheCustomersBack) {
  AddExample();
  auto faults = std::make_shared<TFileFaults>();
  // The filter limits the fault to the delivery file, so that the engine's other files keep
  // working and the rollback itself can be carried out.
  faults->SetFilter([](std::string_view Name) { return Name.ends_with("PBSDataSend.TXT"); });
  faults->FailCall(TFileCall::Flush, 1, TFileFault::IOError);
  Engine().SetFileFactory(FaultyFileFactory(faults));
  TDialogAnswerer answers;
  EXPECT_FALSE(BuildExample(answers, "Ja"));
  Engine().SetFileFactory(nullptr);
  ASSERT_EQ(answers.Seen().size(), 4u);
  // The added reason shows that the error came as an exception inside the transaction, not as a
  // refusal when the file was started.
  EXPECT_TRUE(answers.Seen()[3].Text.startsWith(AgreementFailureShown +
                                                "\nDer kunne ikke skrives til filen"))
      << answers.Seen()[3].Text.toStdString();
  EXPECT_FALSE(fs::exists(DeliveryPath()));
  EXPECT_EQ(Customers(), (TCustomers{{u"1001", u"OPRET", u""},
                                     {u"1002", u"SLET", u""},
                                     {u"1003", u"RET", u"20003"},
                                     {u"1004", u"RET", u""},
                                     {u"1005", u"OPRET", u""},
                                     {u"1006", u"AKTIV", u""},
                                     {u"1007", u"OPRET", u""}}));
  for (morvat::TMORVATTable* table :
       {DM->TAdvisLog2, DM->TAdvisDeb2, DM->TDebJour2, DM->TEmailLog2})
    EXPECT_EQ(Numbers(*table), (std::vector<std::u16string>{u"1003", u"1003", u"1004"}));
  // The log row is added after the transaction, so a failed build does not get that far.
  EXPECT_EQ(RowCount(*DM->TFilLog2), 0);
}

TEST_F(AgreementTest, RefusedOrNotCreatedChangesNothing) {
  AddExample();
  // Points the sending folder at one that is missing, so the build stops at starting the file,
  // after both questions on the customers but before the transaction.
  SetSystem(u"MappeSend", dataset::Variant(FolderWithDelimiter() + u"Mangler/"));
  {
    TDialogAnswerer answers;
    EXPECT_FALSE(BuildExample(answers, "Ja", 2));
    ASSERT_EQ(answers.Seen().size(), 5u);
    EXPECT_EQ(answers.Seen()[3].Text,
              "Fejl ved oprettelse af opkrævnings fil, kontroller setup og rettigheder på disk.");
    EXPECT_EQ(answers.Seen()[4].Text, AgreementFailureShown);
  }
  {
    // No to the question of the customer without a CVR number.
    TDialogAnswerer answers;
    SetSystem(u"MappeSend", dataset::Variant(FolderWithDelimiter() + u"PBSFiler/Send/"));
    EXPECT_FALSE(BuildExample(answers, "Nej", 0));
    EXPECT_EQ(answers.Seen().size(), 3u);
    EXPECT_EQ(answers.Unexpected(), 0);
    EXPECT_FALSE(fs::exists(DeliveryPath()));
  }

  // 13 digits where 14 are required. This is checked right after the confirmation, before the
  // customers are looked through, so the plain Build with a single OK fits although the example
  // customers are present.
  SetSystem(u"RegKontoNr", dataset::Variant(std::u16string(u"1234000123456")));
  TDialogAnswerer refused;
  EXPECT_FALSE(Build(refused));
  ASSERT_EQ(refused.Seen().size(), 2u);
  EXPECT_EQ(refused.Seen()[1].Text, "Reg. + kontonummer skal være 14 cifre.");

  EXPECT_EQ(std::get<1>(Customers()[0]), u"OPRET");
  EXPECT_EQ(RowCount(*DM->TFilLog2), 0);
}

// A new number longer than the e-mail log's 10 characters is refused for a
// customer with e-mail log rows (they would carry it cut, the number of
// another customer); a customer without rows takes it. The rows of a
// number longer than the log's field, stored cut, are never renumbered:
// they belong to the customer of the cut number.
TEST_F(AgreementTest, NewNumbersTheMailLogCannotHoldAreRefused) {
  // Twelve characters fit the customer table's 14 but not the log's 10, and 1001 has a log row, so
  // the change is skipped. 1002 gets an equally long number but has no log row, so it goes
  // through.
  AddCustomer(u"1001", u"RET", u"123456789012");
  AddCustomer(u"1002", u"RET", u"223456789012");
  AddCustomer(u"1234567890", u"AKTIV");
  // Its search range in the log is cut to 1234567890 and so meets the other customer's row; the
  // comparison with the full number drops that row, which is why it must not turn into 3001.
  AddCustomer(u"12345678901", u"RET", u"3001");
  AddRow(*DM->TEmailLog2, u"1001");
  AddRow(*DM->TEmailLog2, u"1234567890");
  TDialogAnswerer answers;
  ASSERT_TRUE(Build(answers, 2));
  EXPECT_EQ(answers.Seen()[1].Text,
            Shown(u"Nyt kundenummer for kunde 1001 har flere end 10 tegn, som kundens rækker i "
                  u"e-mail loggen ikke kan rumme. Vælg et kortere nummer."));
  EXPECT_EQ(Customers(), (TCustomers{{u"1001", u"RET", u"123456789012"},
                                     {u"223456789012", u"AKTIV", u""},
                                     {u"1234567890", u"AKTIV", u""},
                                     {u"3001", u"AKTIV", u""}}));
  EXPECT_EQ(Numbers(*DM->TEmailLog2), (std::vector<std::u16string>{u"1001", u"1234567890"}));
}

TEST_F(AgreementTest, AgreementListShowsWhatWaits) {
  AddExample();
  // Only the "OPRET" part of the query asks for CVR, registration and account numbers, so 1002 is
  // listed as "SLET" without them. 1006 has a status that none of the parts selects.
  Sending->BuildAgreementsQuery();
  std::vector<std::u16string> listed;
  morvat::TMORVATQuery& query = *DM->QueryAft;
  for (query.First(); !query.Eof(); query.Next())
    listed.push_back(query.FieldByName(u"Konto")->AsString());
  // 1005 lacks its bank details and 1004 its new number.
  EXPECT_EQ(listed, (std::vector<std::u16string>{u"1001", u"1002", u"1003"}));
}

}  // namespace
}  // namespace mtest
