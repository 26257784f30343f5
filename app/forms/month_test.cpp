// A user's first month with the program, driven through its real windows
// offscreen on a program folder of its own: the settings, customers with
// Danish letters, the agreement file and Nets' answer to it, the draft, the
// advice mails over a real SMTP server on the loopback, the collection
// file, Nets' payments with a rejection and a chargeback, a backup and a
// restore, and the program started again between the collection file and
// its update.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QPushButton>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "app/forms/sending_pages.h"
#include "app/program_test_fixture.h"
#include "platform/ui/data_controls.h"
#include "testing/mail/smtp_server.h"
#include "testing/ui/ui_fixture.h"

namespace month_test {

namespace fs = std::filesystem;
using mtest::TDialogAnswerer;

// A line of a Nets file: the pieces at their columns (from 1), blanks
// between and to column 80.
std::string NetsLine(std::initializer_list<std::pair<std::size_t, std::string>> Pieces) {
  // The line starts as 80 blanks and each piece overwrites as many of them as it has characters,
  // so the length stays 80 as long as the pieces end by column 80. For example {6, "00012345"}
  // fills columns 6 to 13. Columns count from 1, hence the minus one; a column of 0 would wrap
  // around and make replace throw.
  std::string line(80, ' ');
  for (const auto& [column, text] : Pieces)
    line.replace(column - 1, text.size(), text);
  return line;
}

// The last line gets its CR LF too, so a file of n lines of 80 columns is n times 82 bytes.
std::string LinesOf(const std::vector<std::string>& Lines) {
  std::string bytes;
  for (const std::string& line : Lines)
    bytes += line + "\r\n";
  return bytes;
}

// Pads with zeros on the left to the 15 digits of the customer number field: "1001" becomes eleven
// zeros and 1001. Konto may have at most 15 characters; a longer one wraps the unsigned count and
// the string constructor throws.
std::string Customer15(const std::string& Konto) {
  return std::string(15 - Konto.size(), '0') + Konto;
}

// Binary mode keeps each CR LF as it stands, which the byte counts and the comparisons of whole
// files need. A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The records of a delivery file, each checked against the layouts: 80
// columns and CR LF, a known record type, digits where the layouts put
// numbers, the start record first and an end record closing each section
// with its count and totals. Fails the test where it does not hold.
std::vector<std::string> CheckedDeliveryRecords(const std::string& Bytes) {
  std::vector<std::string> records;
  // Each step covers 80 columns and the two bytes of CR LF, so the records kept in the vector are
  // without line ends.
  for (std::size_t at = 0; at < Bytes.size(); at += 82) {
    EXPECT_EQ(Bytes.substr(at + 80, 2), "\r\n") << "record " << records.size() + 1;
    records.push_back(Bytes.substr(at, 80));
  }
  EXPECT_EQ(Bytes.size() % 82, 0u);
  // An empty text does not count as digits, as a search that finds nothing wrong in it would
  // otherwise accept it.
  const auto digits = [](const std::string& Text) {
    return !Text.empty() && Text.find_first_not_of("0123456789") == std::string::npos;
  };
  // First and Last are columns counted from 1, both included, as in the layouts: field(r, 4, 8)
  // takes five characters from offset 3.
  const auto field = [](const std::string& Record, int First, int Last) {
    return Record.substr(static_cast<std::size_t>(First - 1),
                         static_cast<std::size_t>(Last - First + 1));
  };
  EXPECT_FALSE(records.empty());
  // EXPECT only records a failure and goes on, and the ASSERT macros cannot be used in a function
  // that returns a value, so an empty file has to leave here before records[0] is touched.
  if (records.empty()) return records;
  EXPECT_EQ(field(records[0], 1, 3), "000");
  EXPECT_EQ(field(records[0], 37, 38), "40");
  EXPECT_EQ(field(records[0], 51, 53), "DAN");
  std::int64_t count = 0, debits = 0, credits = 0;
  // Starts at the second record, as the first is the start record checked above.
  for (std::size_t n = 1; n < records.size(); ++n) {
    const std::string& r = records[n];
    SCOPED_TRACE("record " + std::to_string(n + 1) + ": " + r);
    const std::string type = field(r, 1, 3);
    EXPECT_TRUE(digits(field(r, 4, 8)));
    if (type == "001") {
      EXPECT_TRUE(digits(field(r, 24, 43)));
      // A section start sets the count and both totals to zero, so the end record is compared with
      // its own section only.
      count = debits = credits = 0;
    } else if (type == "510") {
      EXPECT_TRUE(digits(field(r, 9, 56)));
      ++count;
    } else if (type == "540" || type == "595") {
      // The two types share a branch but differ in how far their digits reach: to column 56 for
      // 540, to column 43 for 595.
      EXPECT_TRUE(digits(field(r, 9, type == "540" ? 56 : 43)));
      ++count;
    } else if (type == "580" || type == "585") {
      EXPECT_TRUE(digits(field(r, 9, 56)));
      // Columns 46 to 56 hold the amount in hundredths without a sign, 00000100000 for 1000.00.
      // The direction lies in the type, so 580 adds to the debits and 585 to the credits.
      ++count;
      (type == "580" ? debits : credits) += std::stoll(field(r, 46, 56));
    } else if (type == "999") {
      // The end record has fifteen nines where the other records have a customer number. Three
      // debits of 100000, 25000 and 45000 would need the count 3, the debit total 170000 and the
      // credit total 0 here.
      EXPECT_EQ(field(r, 9, 23), std::string(15, '9'));
      EXPECT_EQ(std::stoll(field(r, 24, 30)), count);
      EXPECT_EQ(std::stoll(field(r, 31, 43)), debits);
      EXPECT_EQ(std::stoll(field(r, 44, 56)), credits);
    } else {
      ADD_FAILURE() << "unknown record type " << type;
    }
    EXPECT_EQ(r.find_first_not_of(' ', 57), std::string::npos) << "columns 57-80 blank";
  }
  // The loop checks an end record where it meets one; this makes sure that the last section was
  // closed at all.
  EXPECT_EQ(field(records.back(), 1, 3), "999");
  return records;
}

// Adds a mail server on the loopback to the running program, and three sorts of helpers: those
// that press the buttons of the real windows, those that put rows straight into the data module's
// tables, and those that read tables back as plain containers the test can compare.
class Month : public mtest::RunningProgramTest {
 public:
  void SetUp() override {
    RunningProgramTest::SetUp();
    // The folder has to exist under the program folder of the base fixture before the server is
    // given its path.
    fs::create_directory(Dir() + "/inbox");
    Mail = std::make_unique<mtest::TLoopbackSmtpServer>(Dir() + "/inbox");
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the server goes before the fixture whose folder it
    // was given.
    Mail.reset();
    RunningProgramTest::TearDown();
  }

  // ---- The user's hands

  QPushButton* ButtonOf(QWidget* Page, const char* Caption) {
    // Several pages have buttons with the same caption, such as "Dan fil til Nets", so the search
    // stays inside the page given. Hidden buttons are passed over, so the page and sub page must
    // be showing before a button is looked for.
    for (QPushButton* button : Page->findChildren<QPushButton*>())
      if (button->text() == QString::fromUtf8(Caption) && button->isVisible()) return button;
    ADD_FAILURE() << "no button " << Caption;
    return nullptr;
  }
  // Clicks a command of a page of the main window; it must be enabled.
  void Click(QWidget* Page, const char* Caption) {
    // The assertions leave only this helper, not the test that called it. A click runs the command
    // at once and returns when the command is done, dialogs included, so the answers to its
    // dialogs have to be queued before the call.
    QPushButton* button = ButtonOf(Page, Caption);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled()) << Caption;
    button->click();
  }
  void ShowPage(int Index) {
    // The test uses index 2 for agreements, 3 for sending and 4 for receiving. Handling the
    // waiting events lets the page settle before its buttons are looked up.
    Window().MainPages->setCurrentIndex(Index);
    QApplication::processEvents();
  }
  void ShowCollectionPage() {
    // Sub page 1 holds the commands from "Beregn data" to "Opdater kladde"; "Kontroller dato" is
    // on sub page 0.
    ShowPage(3);
    Window().SendingPages()->SubPages()->setCurrentIndex(1);
  }
  // Chooses the file in the file dialog that shows next.
  void ChooseFile(TDialogAnswerer& Answers, const std::string& Path) {
    // Only queues the answer; the dialog comes later, during the click. Path is therefore captured
    // by value, as the caller's string may be gone by then. The dialog is accepted by name through
    // the meta-object because QFileDialog declares accept() protected.
    Answers.Answer([Path](QWidget* Dialog) {
      ASSERT_NE(qobject_cast<QFileDialog*>(Dialog), nullptr);
      TDialogAnswerer::TypeText(Dialog, QString::fromStdString(Path));
      QMetaObject::invokeMethod(Dialog, "accept");
    });
  }
  // A Nets file fetched into the receive folder and read with "Indlæs
  // filer".
  void ReadNetsFile(TDialogAnswerer& Answers, const std::string& Name, const std::string& Bytes) {
    const std::string path = ProgramPath("PBSFiler/Modtag/" + Name);
    // The stream is a temporary that closes at the end of the statement, so the whole file is on
    // disk before the program is asked to read it. Binary mode keeps the CR LF from LinesOf
    // unchanged.
    std::ofstream(path, std::ios::binary) << Bytes;
    ShowPage(4);
    ChooseFile(Answers, path);
    Click(Window().ReceivePage, "Indlæs filer");
  }

  // ---- What the data hold

  void SetSetting(std::u16string_view Field, const dataset::Variant& Value) {
    morvat::TMORVATTable& system = *Data().TSystem;
    // The settings are edited in the first row of the table, and each call posts its one field
    // before the next begins.
    system.First();
    system.Edit();
    system.FieldByName(Field)->SetValue(Value);
    system.Post();
  }
  void AddCustomer(const std::u16string& Konto, const std::u16string& Navn,
                   const std::u16string& Cvr, const std::u16string& Email) {
    // OPRET is the first status of the path the test follows: VENT once the agreement file is
    // sent, AKTIV once the answer is applied. Posting a customer with an empty Cvr shows a
    // message, so its answer must be queued before the call.
    morvat::TMORVATTable& customers = *Data().TStamOpl;
    customers.Insert();
    customers.FieldByName(u"Konto")->SetAsString(Konto);
    customers.FieldByName(u"Navn")->SetAsString(Navn);
    customers.FieldByName(u"Adresse1")->SetAsString(u"Søndergade 1");
    customers.FieldByName(u"PBSStatus")->SetAsString(u"OPRET");
    customers.FieldByName(u"CvrNummer")->SetAsString(Cvr);
    customers.FieldByName(u"BankRegNr")->SetAsString(u"1234");
    customers.FieldByName(u"BankKonto")->SetAsString(u"0001234567");
    customers.FieldByName(u"Email")->SetAsString(Email);
    customers.FieldByName(u"SendEmail")->SetAsBoolean(true);
    customers.Post();
  }
  void AddDraftLine(const std::u16string& Konto, const std::u16string& Invoice, double Amount) {
    // The dates are fixed, so the file can be compared with fixed text: the due date of 14 March
    // 2025 comes out as 250314. A negative Amount is a credit that lowers what the customer is
    // asked for.
    morvat::TMORVATTable& draft = *Data().TAdvisKladde;
    draft.Insert();
    draft.FieldByName(u"Konto")->SetAsString(Konto);
    draft.FieldByName(u"FakturaNr")->SetAsString(Invoice);
    draft.FieldByName(u"Tekst")->SetAsString(u"Vandafgift " + Invoice);
    draft.FieldByName(u"Belob")->SetAsFloat(Amount);
    draft.FieldByName(u"Dato")->SetAsDateTime(rtl::EncodeDate(2025, 3, 1));
    draft.FieldByName(u"Forfald")->SetAsDateTime(rtl::EncodeDate(2025, 3, 14));
    draft.Post();
  }
  // Each customer's balance: the sum of its journal rows.
  std::map<std::u16string, double> Balances() {
    // A customer's sum starts at zero with its first row; one without journal rows is missing from
    // the map instead of standing at 0. The sums are compared exactly, which holds because the
    // test's amounts are whole numbers that a double represents without rounding.
    std::map<std::u16string, double> balances;
    morvat::TMORVATTable& journal = *Data().TDebJour2;
    journal.Refresh();
    for (journal.First(); !journal.Eof(); journal.Next())
      balances[journal.FieldByName(u"Konto")->AsString()] +=
          journal.FieldByName(u"Belob")->AsFloat();
    return balances;
  }
  std::map<std::u16string, std::u16string> Statuses() {
    // Keyed by customer number, so the comparison does not depend on the table's order, and a
    // customer missing or too many shows as a difference.
    std::map<std::u16string, std::u16string> statuses;
    morvat::TMORVATTable& customers = *Data().TStamOpl2;
    customers.Refresh();
    for (customers.First(); !customers.Eof(); customers.Next())
      statuses[customers.FieldByName(u"Konto")->AsString()] =
          customers.FieldByName(u"PBSStatus")->AsString();
    return statuses;
  }
  std::vector<std::u16string> FileLogTypes() {
    // Kept in the order the table gives its rows, as the test also checks that the steps were
    // logged in the order they happened.
    std::vector<std::u16string> types;
    morvat::TMORVATTable& log = *Data().TFilLog;
    log.Refresh();
    for (log.First(); !log.Eof(); log.Next())
      types.push_back(log.FieldByName(u"FilType")->AsString());
    return types;
  }
  using TResultRow = std::tuple<std::u16string, std::u16string, double>;
  std::vector<TResultRow> ResultLog() {
    std::vector<TResultRow> rows;
    morvat::TMORVATTable& log = *Data().TLogFil2;
    log.Refresh();
    for (log.First(); !log.Eof(); log.Next())
      rows.emplace_back(log.FieldByName(u"Konto")->AsString(),
                        log.FieldByName(u"Status")->AsString(),
                        log.FieldByName(u"Belob")->AsFloat());
    return rows;
  }
  std::vector<std::u16string> EmailLog() {
    // Number and status are joined into one text for each row, such as "1001 OK", so both are
    // compared at once.
    std::vector<std::u16string> rows;
    morvat::TMORVATTable& log = *Data().TEmailLog2;
    log.Refresh();
    for (log.First(); !log.Eof(); log.Next())
      rows.push_back(log.FieldByName(u"Konto")->AsString() + u" " +
                     log.FieldByName(u"Status")->AsString());
    return rows;
  }
  // The files of the archive folder whose names end with Tail.
  std::vector<std::string> Archived(const std::string& Tail) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(ProgramPath("FilKopi")))
      if (entry.path().filename().string().ends_with(Tail)) names.push_back(entry.path().string());
    // A directory is listed in no fixed order. The test takes the first name as the agreement file
    // and the second as the collection file, so it counts on the names sorting in the order the
    // copies were made.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Lives from SetUp to TearDown, so it outlasts a restart of the program within the test.
  std::unique_ptr<mtest::TLoopbackSmtpServer> Mail;
};

// One long test on purpose of its state: every part builds on the rows and files the part before
// it left, so parts cannot be moved or run alone. Answers are queued in the order their dialogs
// appear, just before the click that brings them up.
TEST_F(Month, AFirstMonthWithTheProgram) {
  // Records the https addresses the program opens. It has to stand before the first send, as the
  // count is checked after the second.
  mtest::TUrlRecorder urls({"https"});
  ASSERT_TRUE(StartProgram());
  // ---- The settings of the company.
  SetSetting(u"FirmaNavn", dataset::Variant(u"Ærø Vandværk"));
  // Appears as 12345 in columns 4 to 8 of the delivery records and as 00012345 from column 6 in
  // the files that come back from Nets.
  SetSetting(u"KreditorNr", dataset::Variant(u"12345"));
  SetSetting(u"LevSeNummer", dataset::Variant(u"87654321"));
  SetSetting(u"RegKontoNr", dataset::Variant(u"12340001234567"));
  SetSetting(u"PBSDage", dataset::Variant(3));
  SetSetting(u"DatoIndbet", dataset::Variant(false));
  SetSetting(u"MailboxPath", dataset::Variant(u"https://mailbox.example/nets"));
  SetSetting(u"EmailFra", dataset::Variant(u"regning@aeroe-vand.example"));
  SetSetting(u"EmailNavn", dataset::Variant(u"Ærø Vandværk"));
  SetSetting(u"EmailHost", dataset::Variant(u"127.0.0.1"));
  // The port comes from the server started in SetUp, so the program's mail goes to that server.
  SetSetting(u"EmailPort", dataset::Variant(Mail->Port()));

  // ---- Customers, their agreements made and answered by Nets.
  TDialogAnswerer answers;
  AddCustomer(u"1001", u"Åse Ærø", u"11223344", u"aase@example.dk");
  // A private debtor: no CVR number, which the customer's post notes.
  answers.Press("OK");
  AddCustomer(u"1002", u"Søren Østergård", u"", u"soeren@example.dk");
  AddCustomer(u"1003", u"Bent Ålund", u"55667788", u"bent@example.dk");
  ShowPage(2);
  Click(Window().AgreementPage, "Dan aftaler");
  answers.Press("Ja");  // Udlæs aftaler ...
  answers.Press("Ja");  // 1002 without a CVR number is sent all the same
  answers.Press("OK");
  Click(Window().AgreementPage, "Dan fil til Nets");
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("|").toStdString();
  const std::string deliveryPath = ProgramPath("PBSFiler/Send/PBSDataSend.TXT");
  // Kept in memory now, because the collection file is later written to the same path and the
  // archived copy is compared with these bytes.
  const std::string agreementFile = ReadFile(deliveryPath);
  const std::vector<std::string> agreements = CheckedDeliveryRecords(agreementFile);
  // The start record, the section start, one 510 record for each of the three customers and the
  // end record.
  ASSERT_EQ(agreements.size(), 6u);
  EXPECT_EQ(agreements[1].substr(23, 6), "000000");
  // Index 3 is customer 1002, after the start record, the section start and 1001. The 45
  // characters are 3 for the type, 5 for the creditor, 15 for the customer, 4 and 10 for the bank
  // account and 8 zeros, as this customer has no CVR number.
  EXPECT_EQ(agreements[3].substr(0, 45),
            "51012345" + Customer15("1002") + "1234" + "0001234567" + "00000000");
  answers.Press("Ja");
  Click(Window().AgreementPage, "Send fil til Nets");
  // Writing and sending the file moves all three customers from OPRET to VENT, the one without a
  // CVR number too.
  EXPECT_EQ(Statuses(), (std::map<std::u16string, std::u16string>{
                            {u"1001", u"VENT"}, {u"1002", u"VENT"}, {u"1003", u"VENT"}}));

  const std::string agreementStart = NetsLine({{1, "BS002"}, {6, "00012345"}, {37, "30"}});
  // The answer repeats a 510 record for each customer between a start line and an end line.
  // Reading it only shows the lines; the customers change with "Opdater kunder" below.
  ReadNetsFile(
      answers, "A0001.LA1",
      LinesOf({agreementStart, NetsLine({{1, "510"}, {4, "12345"}, {9, Customer15("1001")}}),
               NetsLine({{1, "510"}, {4, "12345"}, {9, Customer15("1002")}}),
               NetsLine({{1, "510"}, {4, "12345"}, {9, Customer15("1003")}}),
               NetsLine({{1, "999"}, {4, "12345"}, {9, std::string(15, '9')}})}));
  answers.Press("Ja");
  answers.Press("OK");
  Click(Window().ReceivePage, "Opdater kunder");
  EXPECT_EQ(Statuses(), (std::map<std::u16string, std::u16string>{
                            {u"1001", u"AKTIV"}, {u"1002", u"AKTIV"}, {u"1003", u"AKTIV"}}));

  // ---- The draft, its dates checked, the collection computed, advised by
  // mail and written.
  AddDraftLine(u"1001", u"F1", 1000.00);
  AddDraftLine(u"1002", u"F2", 250.00);
  AddDraftLine(u"1003", u"F3", 500.00);
  // The two lines of 1003 are collected as one amount, 500.00 - 50.00 = 450.00, which is the
  // 00000045000 expected in its record.
  AddDraftLine(u"1003", u"K1", -50.00);
  ShowPage(3);
  // "Kontroller dato" is only visible on the draft's own sub page, and ButtonOf finds visible
  // buttons only.
  Window().SendingPages()->SubPages()->setCurrentIndex(0);
  Click(Window().DraftPage, "Kontroller dato");
  ShowCollectionPage();
  Click(Window().DraftPage, "Beregn data");
  answers.Press("Ja");
  answers.Press("OK");
  Click(Window().DraftPage, "Send e-mail");
  const std::vector<mtest::TReceivedMail> mails = Mail->Received();
  // Three mails for four draft lines: 1003 gets one mail for both of its lines. The assertion
  // stops the test before the recipients are read from a list of another length.
  ASSERT_EQ(mails.size(), 3u);
  std::vector<std::string> recipients;
  for (const mtest::TReceivedMail& mail : mails)
    recipients.push_back(mail.Recipients.at(0));
  // Sorted, so the test does not depend on the order in which the mails were sent.
  std::sort(recipients.begin(), recipients.end());
  EXPECT_EQ(recipients,
            (std::vector<std::string>{"aase@example.dk", "bent@example.dk", "soeren@example.dk"}));
  answers.Press("Ja");
  answers.Press("OK");
  Click(Window().DraftPage, "Dan fil til Nets");
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("|").toStdString();
  const std::string collectionFile = ReadFile(deliveryPath);
  const std::vector<std::string> collection = CheckedDeliveryRecords(collectionFile);
  // A Friday 14 March due date is collected that day.
  ASSERT_EQ(collection.size(), 6u);
  EXPECT_EQ(collection[1].substr(23, 6), "250314");
  // Joins columns 1 to 23, the type, creditor and customer, with columns 46 to 56, the amount. The
  // columns between them are left out of this comparison.
  EXPECT_EQ(collection[2].substr(0, 23) + collection[2].substr(45, 11),
            "58012345" + Customer15("1001") + "00000100000");
  EXPECT_EQ(collection[4].substr(0, 23) + collection[4].substr(45, 11),
            "58012345" + Customer15("1003") + "00000045000");
  const std::vector<std::string> copies = Archived("_PBSDataSend.OLD");
  // One copy for each file made so far, agreements and collection; the comparisons below show that
  // each holds exactly what was delivered.
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(ReadFile(copies[0]), agreementFile);
  EXPECT_EQ(ReadFile(copies[1]), collectionFile);
  answers.Press("Ja");
  Click(Window().DraftPage, "Send fil til Nets");
  // One opened address for the agreement file and one for the collection file.
  EXPECT_EQ(urls.Opened.size(), 2);

  // ---- The program closed and started again before the update: the
  // update still books what the file carried.
  ASSERT_TRUE(Restart());
  // The restarted program has new windows, so the page has to be brought up again before its
  // button can be found.
  ShowCollectionPage();
  answers.Press("Ja");
  answers.Press("OK");
  Click(Window().DraftPage, "Opdater kladde");
  EXPECT_EQ(answers.Seen().back().Text, QString::fromUtf8("Opdatering af fakturaer er færdig."));
  // The journal now holds each collection as a debt; 1003 owes 500.00 - 50.00 = 450.00.
  EXPECT_EQ(Balances(), (std::map<std::u16string, double>{
                            {u"1001", 1000.00}, {u"1002", 250.00}, {u"1003", 450.00}}));

  // ---- Nets' payments: 1001 paid, 1002 rejected, 1003 paid and charged
  // back; "1" in the sign column is a collection.
  const auto payment = [](const char* Code, const std::string& Konto, const char* Ore) {
    // The code fills columns 14 to 17, the customer 26 to 40, the date 50 to 55 and the amount 57
    // to 69, thirteen digits in hundredths: 0000000100000 is 1000.00.
    return NetsLine({{1, "BS042"},
                     {6, "00012345"},
                     {14, Code},
                     {26, Customer15(Konto)},
                     {50, "250314"},
                     {56, "1"},
                     {57, Ore}});
  };
  ReadNetsFile(
      answers, "D0001.LS1",
      LinesOf({NetsLine({{1, "BS002"}, {6, "00012345"}, {17, "0602"}}),
               payment("0580", "1001", "0000000100000"), payment("0530", "1002", "0000000025000"),
               payment("0580", "1003", "0000000045000"), payment("0555", "1003", "0000000045000"),
               NetsLine({{1, "BS992"}, {6, "00012345"}, {17, "0602"}})}));
  // These are the lines as read, before they are applied. Code 0580 shows as paid with a positive
  // amount, while 0530 and 0555 show as rejected and charged back with a negative one, although
  // the file carries the same "1" for all four.
  EXPECT_EQ(ResultLog(), (std::vector<TResultRow>{{u"1001", u"INDBETALT", 1000.00},
                                                  {u"1002", u"AFVIST", -250.00},
                                                  {u"1003", u"INDBETALT", 450.00},
                                                  {u"1003", u"TILBAGEFØRT", -450.00}}));
  answers.Press("Ja");
  answers.Press("OK");
  Click(Window().ReceivePage, "Opdater kunder");
  // Paid: 0. Rejected: still owing its collection, the rejection booked as
  // 0. Charged back: owing the collection again.
  const std::map<std::u16string, double> balances = {
      {u"1001", 0.00}, {u"1002", 250.00}, {u"1003", 450.00}};
  // For 1003 the sum is 450 - 450 + 450 = 450. The expected map has a name because the restore
  // below must bring back the same balances.
  EXPECT_EQ(Balances(), balances);

  // ---- A backup; a customer added afterwards goes with the restore.
  answers.Press("Ja");
  answers.Press("OK");
  answers.Press("OK");
  Menu("Sikkerhedskopi")->trigger();
  std::vector<std::string> backups;
  for (const auto& entry : fs::directory_iterator(ProgramPath("Sikkerhedskopi")))
    backups.push_back(entry.path().string());
  // Exactly one backup must exist, since the restore below picks the first entry.
  ASSERT_EQ(backups.size(), 1u);
  const std::string backup = backups[0];
  EXPECT_TRUE(backup.ends_with(".BCK")) << backup;
  morvat::TMORVATTable& customers = *Data().TStamOpl;
  // Posted after the backup was made, so this customer's absence after the restore shows that the
  // customer table really was replaced.
  customers.Insert();
  customers.FieldByName(u"Konto")->SetAsString(u"1004");
  customers.FieldByName(u"PBSStatus")->SetAsString(u"AKTIV");
  customers.Post();
  answers.Press("Ja");
  ChooseFile(answers, backup);
  answers.Press("Ja");
  answers.Press("OK");
  answers.Press("OK");
  Menu("Indlæs sikkerhedskopi")->trigger();
  EXPECT_EQ(
      answers.Seen().back().Text,
      QString::fromUtf8("Sikkerhedskopi er indlæst og TOLVA afslutter, start programmet igen."));
  // The restore ends the program, so the restored data can only be checked in a new run.
  ASSERT_TRUE(Restart());
  EXPECT_EQ(Balances(), balances);
  // Looked up by number alone, since the balances would not show this customer: it has no journal
  // rows.
  EXPECT_EQ(Statuses().count(u"1004"), 0u);

  // ---- The logs tell the story.
  EXPECT_EQ(FileLogTypes(),
            (std::vector<std::u16string>{u"Aftaler dannet", u"Aftaler sendt", u"Aftaler modtaget",
                                         u"Opkrævninger dannet", u"Opkrævninger sendt",
                                         u"Opkrævninger opdateret", u"Indbetalinger modtaget"}));
  EXPECT_EQ(EmailLog(), (std::vector<std::u16string>{u"1001 OK", u"1002 OK", u"1003 OK"}));
  // The same four amounts as when the file was read, with each status replaced once the line was
  // applied. The receive page is not entered again before this check, as entering it with nothing
  // waiting empties the result lines.
  EXPECT_EQ(ResultLog(), (std::vector<TResultRow>{{u"1001", u"OK - OPDATERET", 1000.00},
                                                  {u"1002", u"OK - OPDATERET", -250.00},
                                                  {u"1003", u"OK - OPDATERET", 450.00},
                                                  {u"1003", u"OK - OPDATERET", -450.00}}));
  // Both at zero: no dialog came without an answer queued for it, and no queued answer was left
  // unused.
  EXPECT_EQ(answers.Unexpected(), 0);
  EXPECT_EQ(answers.Pending(), 0);
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("|").toStdString();
}

}  // namespace month_test
