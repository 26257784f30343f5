/*
 * Drives the advice mail end to end: a fixture fills customers, draft lines and the settings row,
 * a loopback SMTP server or the msmtp program takes the mail, and the tests compare what arrived
 * with the log rows, counters, status texts and popups. A run reads its settings once at its
 * start, so each test starts its server and sets its fields first, then computes the collection,
 * then sends. The SMTP options belong to the process, not to the sender, so the fixture saves them
 * and puts them back. Dialogs are answered by an object that must exist before the call that opens
 * them.
 */
#include "app/advice_mail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <map>
#include <memory>
#include <set>

#include "app/report_test_fixture.h"
#include "app/user_messages.h"
#include "engine/components/database_component.h"
#include "platform/mail/smtp.h"
#include "platform/ui/dialogs.h"
#include "testing/mail/smtp_server.h"

namespace advice_mail_test {

using rtl::EncodeDate;
using Strings = std::vector<std::string>;

// The lines of a text (line ends CR LF or LF; the last may lack one).
Strings Lines(std::string Text) {
  // Every CR goes, so CR LF and LF read alike. "a\r\n\r\nb" gives "a", "" and "b": blank lines
  // inside the text are kept, while a final line end adds no empty line, because the loop stops
  // once start reaches the size.
  std::erase(Text, '\r');
  Strings lines;
  std::size_t start = 0;
  while (start < Text.size()) {
    const std::size_t end = Text.find('\n', start);
    // When no line end is left, end is npos and the count becomes a very large number, which
    // substr cuts to the rest of the text.
    lines.push_back(Text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The fixture of the issue: today Wednesday 5 March 2025, 3 advice days,
// Danish formats; four customers and five draft lines; the SMTP settings
// pointing at a loopback server the test starts.
class AdviceMail : public mtest::ReportAppTest {
 protected:
  void SetUp() override {
    ReportAppTest::SetUp();
    // Saved before the first change, so that TearDown can give later tests in the same process the
    // options they would have had.
    FSavedOptions = mail::SmtpOptions();
    mail::TSmtpOptions options;
    // The silent server case waits for this timeout once per mail, so a long one would make the
    // test slow.
    options.TimeoutSeconds = 1;
    mail::SetSmtpOptions(options);
    Advice = std::make_unique<tolva::TAdviceMail>(*DM, *Reports);
    // RepaintGrid stays unset, so the runs here also pass through the check that skips a missing
    // hook. The status texts are collected in order, while the two flags keep just their last
    // value.
    Advice->Hooks.SetStatusText = [this](const std::u16string& Text) { Status.push_back(Text); };
    Advice->Hooks.SetBuildFileEnabled = [this](bool Enabled) { BuildFileEnabled = Enabled; };
    Advice->Hooks.SetGridEnabled = [this](bool Enabled) { GridEnabled = Enabled; };
    SetSystem(u"PBSDage", dataset::Variant(3));
    SetSystem(u"FirmaNavn", dataset::Variant(u"Ærø Data ApS"));
    SetSystem(u"EmailFra", dataset::Variant(u"advis@aeroe.example"));
    SetSystem(u"EmailNavn", dataset::Variant(u"Ærø Data"));
    SetSystem(u"EmailHost", dataset::Variant(u"127.0.0.1"));
    SetSystem(u"BenytOutLookTxt", dataset::Variant(u"Se vedhæftede advisering."));
    const auto wants = [](const char16_t* Email) {
      return std::vector<std::pair<std::u16string, dataset::Variant>>{
          {u"Email", dataset::Variant(Email)}, {u"SendEmail", dataset::Variant(true)}};
    };
    // Of the four customers two can get mail: 1003 has an address but is not active, so the
    // computed collection leaves it out, and 1004 is active but has no address. With the lines
    // below this gives three mails: 1001 on 14 March, 1002 on 14 March and 1001 on 21 March.
    AddCustomerWith(u"1001", u"AKTIV", u"Jensen ApS", wants(u"jensen@example.dk"));
    AddCustomerWith(u"1002", u"AKTIV", u"Hansen og Søn", wants(u"hansen@example.dk"));
    AddCustomerWith(u"1003", u"PASSIV", u"Passiv A/S", wants(u"passiv@example.dk"));
    AddCustomerWith(u"1004", u"AKTIV", u"Uden Adresse", {{u"SendEmail", dataset::Variant(true)}});
    AddDraftLine(u"1001", u"F1", 1234.50, Mar14, u"Husleje marts");
    AddDraftLine(u"1001", u"F2", 100.00, EncodeDate(2025, 3, 21), u"Vand");
    // The negative amount makes this a credit note, and as the customer's sole line on that date
    // it also turns the total into a payout.
    AddDraftLine(u"1002", u"K7", -250.00, Mar14, u"Kreditnota leje");
    AddDraftLine(u"1003", u"F9", 50.00, Mar14);
    AddDraftLine(u"1004", u"F5", 10.00, Mar14);
  }
  void TearDown() override {
    // The sender holds references to the data module and the reports, so it goes before the base
    // class takes its own things down.
    Advice.reset();
    mail::SetSmtpOptions(FSavedOptions);
    ReportAppTest::TearDown();
  }

  // A loopback server in a folder of its own, and the settings pointing at
  // it.
  std::unique_ptr<mtest::TLoopbackSmtpServer> StartServer(
      const mtest::TSmtpServerOptions& Options = {}) {
    // The counter gives each server of a test a new folder (inbox1, inbox2 and so on), so a test
    // that starts several never reads mail left by the one before.
    const std::string folder = File("inbox" + std::to_string(++FServers));
    ::mkdir(folder.c_str(), 0700);
    auto server = std::make_unique<mtest::TLoopbackSmtpServer>(folder, Options);
    // The port is known once the server exists. A run reads the settings row at its start, so the
    // server must be started before the send.
    SetSystem(u"EmailPort", dataset::Variant(server->Port()));
    return server;
  }

  // Report 300 routed to mail and msmtp delivering into a loopback server:
  // the advice sent that way; the server keeps what came.
  std::unique_ptr<mtest::TLoopbackSmtpServer> SendViaOutlook() {
    Route(300, u"2");
    QDir().mkpath(QStr(Folder() + u"/mails"));
    QDir().mkpath(QStr(Folder() + u"/msmtp"));
    auto server = std::make_unique<mtest::TLoopbackSmtpServer>(File("mails"));
    // The port goes to msmtp directly, so the settings row's port is not set on this path. This
    // object lasts until the function returns, which covers the whole run; the server is handed
    // back so that the caller can still read its mail.
    mtest::TMsmtpSendmail msmtp(File("msmtp"), server->Port());
    ComputeCollection();
    Advice->SendAdviceViaOutlook();
    return server;
  }

  // The body of a plain message, decoded.
  static std::string Body(const mtest::TReceivedMail& Mail) {
    // Takes the body at the top level, which fits the plain notice. The form mail has parts, and
    // its test decodes each part itself.
    const mtest::TMimeMessage m = mtest::SplitMime(Mail.Content);
    return mtest::DecodeQuotedPrintable(m.Top.Body);
  }
  static std::string Subject(const mtest::TReceivedMail& Mail) {
    return mtest::DecodeHeader(mtest::SplitMime(Mail.Content).Top.Header("Subject"));
  }

  const rtl::TDateTime Mar14 = EncodeDate(2025, 3, 14);
  std::unique_ptr<tolva::TAdviceMail> Advice;
  std::vector<std::u16string> Status;
  bool BuildFileEnabled = true;
  bool GridEnabled = true;

 private:
  mail::TSmtpOptions FSavedOptions;
  int FServers = 0;
};

// The summary's counts always; its opening says mail was sent only when
// some was.
TEST(AdviceSummary, OpensWithWhatHappened) {
  // The cases cover each opening: a partly failed run (2 and 1) opens like a good one, while no
  // mail accepted splits into all failed (0 and 3) and nobody to send to (0 and 0).
  const struct {
    std::int32_t Ok, Failed;
    std::u16string Opening;
  } cases[] = {
      {3, 0, u"E-mail er nu sendt, kontroller e-mail log for evt. fejl."},
      {2, 1, u"E-mail er nu sendt, kontroller e-mail log for evt. fejl."},
      {0, 3,
       u"Der er ikke sendt nogen e-mail. Kontroller e-mail setup under Tilpasning; årsagen til "
       u"hver fejl står i programmets log (tolva.log)."},
      {0, 0,
       u"Der er ikke sendt nogen e-mail: ingen kunde i beregningen har en e-mail adresse og "
       u"e-mail advisering slået til."},
  };
  for (const auto& c : cases) {
    // Built here with the lone CR breaks written out, so a change to the layout of the counts
    // shows up as a difference.
    const std::u16string counts =
        u"\r\rEmail der er OK..:   " + rtl::AnsiToWide(std::to_string(c.Ok)) +
        u"\rEmail der er Fejl:   " + rtl::AnsiToWide(std::to_string(c.Failed)) + u"\r";
    EXPECT_EQ(tolva::AdviceSummary(c.Ok, c.Failed), c.Opening + counts) << c.Ok << " " << c.Failed;
  }
}

// The run over the computed collection: a mail per active customer and
// collection date with an address; the summary after; each mail logged.
TEST_F(AdviceMail, SendAdviceMailsSendsOneMailPerCustomerAndDate) {
  auto server = StartServer();
  ComputeCollection();
  // Set up before the run, because the summary opens inside SendAdviceMails and its OK must be
  // pressed from there.
  mtest::TDialogAnswerer answers;
  answers.Press("OK");
  Advice->SendAdviceMails(true);

  EXPECT_EQ(Advice->MailsOk, 3);
  EXPECT_EQ(Advice->MailsFailed, 0);
  ASSERT_EQ(answers.Seen().size(), 1u);
  // Pins the whole text as a literal; the next check then compares the dialog with the function's
  // result after the line breaks are converted for display.
  EXPECT_EQ(tolva::AdviceSummary(3, 0),
            u"E-mail er nu sendt, kontroller e-mail log for evt. fejl.\r\rEmail der er OK..:   "
            u"3\rEmail der er Fejl:   0\r");
  EXPECT_EQ(answers.Seen()[0].Text, ui::LineBreaks(ui::QStr(tolva::AdviceSummary(3, 0))));
  EXPECT_EQ(Status, (std::vector<std::u16string>{u"Adviseringer sendes via e-mail. Vent....",
                                                 u"Adviseringer er sendt via e-mail."}));
  // BeginRun sets both to false, so true here shows that EndRun ran after the summary.
  EXPECT_TRUE(BuildFileEnabled);
  EXPECT_TRUE(GridEnabled);

  const std::vector<mtest::TReceivedMail> mails = server->Received();
  ASSERT_EQ(mails.size(), 3u);
  // In the collection's order: by date, then customer.
  EXPECT_EQ(mails[0].Recipients, Strings{"jensen@example.dk"});
  EXPECT_EQ(mails[1].Recipients, Strings{"hansen@example.dk"});
  EXPECT_EQ(mails[2].Recipients, Strings{"jensen@example.dk"});
  EXPECT_EQ(mails[0].AuthUser, "");
  EXPECT_FALSE(mails[0].Tls);
  EXPECT_EQ(Subject(mails[0]), "Nets transaktioner pr. 14.03.2025");
  EXPECT_EQ(Subject(mails[2]), "Nets transaktioner pr. 21.03.2025");
  // The amounts line up because each heading is 22 characters: 22 + 12 for the number + 6 for "
  // Kr. " + 15 for the amount is 55, and the total line is 22 + 33, also 55.
  EXPECT_EQ(
      Lines(Body(mails[0])),
      (Strings{"Konto: 1001", "Navn.: Jensen ApS",
               "Nedenstående transaktioner trækkes/indsættes d. 14.03.2025", std::string(78, '-'),
               "Faktura.............: F1            Kr.        1.234,50", std::string(78, '-'),
               "Samlet opkrævning kr.                          1.234,50", "", "", "",
               "Med venlig hilsen", "Ærø Data ApS"}));
  const Strings second = Lines(Body(mails[1]));
  // Four heading lines, one invoice line, a rule, the total, three blank lines and two closing
  // lines make 12; each further invoice line adds one.
  ASSERT_EQ(second.size(), 12u);
  // The amount is shown without its sign, so the heading alone tells that -250 is a credit, and
  // the total says "udbetaling" because the collection row's amount is below zero.
  EXPECT_EQ(second[4], "Kreditnota..........: K7            Kr.          250,00");
  EXPECT_EQ(second[6], "Samlet udbetaling kr.                            250,00");
  const Strings third = Lines(Body(mails[2]));
  ASSERT_EQ(third.size(), 12u);
  EXPECT_EQ(third[4], "Faktura.............: F2            Kr.          100,00");

  // The run's log rows are committed when it ends.
  EXPECT_FALSE(DM->Database->InTransaction());
  const std::vector<mtest::TEmailLogRow> log = EmailLog();
  ASSERT_EQ(log.size(), 3u);
  // A multiset, because 1001 has a row for each of its two dates and a plain set would hide the
  // second. It also keeps the check free of the order of the log rows.
  std::multiset<std::u16string> accounts;
  for (const mtest::TEmailLogRow& row : log) {
    EXPECT_EQ(row.Status, u"OK");
    EXPECT_EQ(row.Initial, u"");
    EXPECT_EQ(row.Dato, EncodeDate(2025, 3, 5));
    accounts.insert(row.Konto);
  }
  EXPECT_EQ(accounts, (std::multiset<std::u16string>{u"1001", u"1001", u"1002"}));
  for (const mtest::TEmailLogRow& row : log)
    if (row.Konto == u"1002") {
      EXPECT_EQ(row.TilEmail, u"hansen@example.dk");
      EXPECT_EQ(row.Vedr, u"Nets transaktioner pr. 14.03.2025");
      EXPECT_NE(row.Tekst.find(u"Kreditnota..........: K7"), std::u16string::npos);
      // "Konto: 1002" is 11 characters and the CR LF after it 2, hence 13.
      EXPECT_EQ(row.Tekst.substr(0, 13), u"Konto: 1002\r\n");
    }
}

// With the draft lines' texts: each line begins with the line's own text;
// a text beginning with "." arrives unchanged. On the wire: the sender's
// name and the subject decode exactly, lines end CR LF, no Bcc header; the
// envelope has every address of the customer and of the blind copies, and
// AUTH with the settings' user after STARTTLS, which the server offers.
TEST_F(AdviceMail, LineTextsEnvelopeAndWire) {
  mtest::TSmtpServerOptions options;
  options.User = "advis";
  options.Password = "hemmelig";
  options.RequireAuth = true;
  const mtest::TTestCertificates certificates = mtest::MakeTestCertificates(Dir());
  options.CertificateFile = certificates.ServerCertificate;
  options.KeyFile = certificates.ServerKey;
  // Starts from the options in force, so the short timeout of SetUp stays and just the CA file is
  // added, which lets the client verify the server's certificate.
  mail::TSmtpOptions layer = mail::SmtpOptions();
  layer.CaFile = certificates.CaFile;
  mail::SetSmtpOptions(layer);
  auto server = StartServer(options);
  SetSystem(u"EmailUserID", dataset::Variant(u"advis"));
  SetSystem(u"EmailPassword", dataset::Variant(u"hemmelig"));
  // Semicolons here and a comma in the customer's address below: both separators have to split
  // into single recipients.
  SetSystem(u"EmailBCC", dataset::Variant(u"kopi@aeroe.example; arkiv@aeroe.example"));
  SetSystem(u"BenytPostTxt", dataset::Variant(true));
  DM->TStamOpl2->SetIndexName(u"KontoIdx");
  ASSERT_TRUE(DM->TStamOpl2->FindKey({dataset::Variant(u"1002")}));
  DM->TStamOpl2->Edit();
  DM->TStamOpl2->FieldByName(u"Email")->SetAsString(u"hansen@example.dk, bogholder@example.dk");
  DM->TStamOpl2->Post();
  // A second line for 1002 on the same date joins the existing mail, so the run still sends three.
  // Its total becomes -250 + 20 = -230, which the notice shows as a payout of 230,00. The leading
  // dot matters because SMTP gives a line that begins with a dot a meaning of its own.
  AddDraftLine(u"1002", u"F8", 20, Mar14, u".Gebyr");
  ComputeCollection();
  Advice->SendAdviceMails(false);

  EXPECT_EQ(Advice->MailsOk, 3);
  const std::vector<mtest::TReceivedMail> mails = server->Received();
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_EQ(mails[1].From, "advis@aeroe.example");
  // The customer's addresses come first, then the blind copies. The blind ones may appear in the
  // envelope alone, which the checks on the header and the content below confirm.
  EXPECT_EQ(mails[1].Recipients, (Strings{"hansen@example.dk", "bogholder@example.dk",
                                          "kopi@aeroe.example", "arkiv@aeroe.example"}));
  EXPECT_EQ(mails[1].AuthUser, "advis");
  EXPECT_TRUE(mails[1].Tls);
  const mtest::TMimeMessage m = mtest::SplitMime(mails[1].Content);
  EXPECT_EQ(mtest::DecodeHeader(m.Top.Header("From")), "Ærø Data <advis@aeroe.example>");
  EXPECT_EQ(m.Top.Header("Bcc"), "");
  EXPECT_EQ(mails[1].Content.find("arkiv@aeroe.example"), std::string::npos);
  for (std::size_t i = 0; i < mails[1].Content.size(); ++i)
    if (mails[1].Content[i] == '\n') {
      ASSERT_EQ(mails[1].Content[i - 1], '\r') << i;
    }
  const Strings body = Lines(Body(mails[1]));
  ASSERT_EQ(body.size(), 13u);
  // With PostText the draft line's own text replaces the fixed heading, so the amounts no longer
  // stand in one column, and neither -250 nor 20 shows its sign; the total line alone tells the
  // direction.
  EXPECT_EQ(body[4], "Kreditnota leje K7            Kr.          250,00");
  EXPECT_EQ(body[5], ".Gebyr F8            Kr.           20,00");
  EXPECT_EQ(body[7], "Samlet udbetaling kr.                            230,00");
  EXPECT_EQ(Lines(Body(mails[0]))[4], "Husleje marts F1            Kr.        1.234,50");
}

// Every failure ends in one "Fejl" row and one count, and the run goes on.
TEST_F(AdviceMail, EachFailureIsLoggedAndCountedOnce) {
  const mtest::TTestCertificates certificates = mtest::MakeTestCertificates(Dir());
  enum TKind {
    RefusedRecipient,
    RefusedData,
    WrongPassword,
    NothingListening,
    Silent,
    BadCertificate
  };
  const struct {
    const char* Name;
    TKind Kind;
  } cases[] = {{"refused recipient", RefusedRecipient},
               {"refused data", RefusedData},
               {"wrong password", WrongPassword},
               {"nothing listening", NothingListening},
               {"silent server", Silent},
               {"certificate", BadCertificate}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    mtest::TSmtpServerOptions options;
    std::unique_ptr<mtest::TLoopbackSmtpServer> server;
    // Declared outside the switch, like the server, so that the port stays held while the run
    // below sends.
    std::unique_ptr<mtest::TIdlePort> idle;
    // Set back in each round, since the wrong password case leaves a user behind that the cases
    // after it must not log in with.
    SetSystem(u"EmailUserID", dataset::Variant(u""));
    mail::TSmtpOptions layer = mail::SmtpOptions();
    layer.CaFile = certificates.CaFile;
    switch (c.Kind) {
      case RefusedRecipient:
        server = StartServer();
        // One refused blind copy fails the whole mail, even though the customer's own address
        // would be accepted, so all three mails fail. The end of the round clears the field for
        // the next case.
        SetSystem(u"EmailBCC", dataset::Variant(u"refuse@aeroe.example"));
        break;
      case RefusedData:
        options.RefuseData = true;
        server = StartServer(options);
        break;
      case WrongPassword:
        options.User = "advis";
        options.Password = "hemmelig";
        options.RequireAuth = true;
        server = StartServer(options);
        SetSystem(u"EmailUserID", dataset::Variant(u"advis"));
        SetSystem(u"EmailPassword", dataset::Variant(u"forkert"));
        break;
      case NothingListening:
        SetSystem(u"EmailPort", dataset::Variant(mtest::ClosedPort()));
        break;
      case Silent:
        idle = std::make_unique<mtest::TIdlePort>();
        SetSystem(u"EmailPort", dataset::Variant(idle->Port()));
        break;
      case BadCertificate:
        options.CertificateFile = certificates.ServerCertificate;
        options.KeyFile = certificates.ServerKey;
        server = StartServer(options);
        // The server's certificate is sound, but the client is given another CA to check it
        // against, so the connection is refused on the client's side.
        layer.CaFile = certificates.StrangerCaFile;
        break;
    }
    // Applied after the switch, because the certificate case changes the CA file there.
    mail::SetSmtpOptions(layer);
    // The e-mail log and the program log are emptied before each run, so the counts of 3 below
    // belong to this case alone. MailsOk and MailsFailed need no such step, as BeginRun sets them
    // to zero.
    DM->TEmailLog2->First();
    while (!DM->TEmailLog2->IsEmpty())
      DM->TEmailLog2->Delete();
    QFile::remove(ui::QStr(tolva::ProgramLogPath()));
    Status.clear();
    ComputeCollection();
    Advice->SendAdviceMails(false);
    EXPECT_EQ(Advice->MailsOk + Advice->MailsFailed, 3);
    EXPECT_EQ(Advice->MailsFailed, 3);
    const std::vector<mtest::TEmailLogRow> log = EmailLog();
    ASSERT_EQ(log.size(), 3u);
    // The e-mail log keeps the advice; each failure's reason goes to the
    // program's log, once.
    for (const mtest::TEmailLogRow& row : log) {
      EXPECT_EQ(row.Status, u"Fejl");
      EXPECT_NE(row.Tekst.find(u"Konto: "), std::u16string::npos);
    }
    QFile programLog(ui::QStr(tolva::ProgramLogPath()));
    ASSERT_TRUE(programLog.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(programLog.readAll()).count(QStringLiteral(" er ikke sendt: ")), 3);
    EXPECT_EQ(Status.back(), u"Ingen adviseringer er sendt.");
    // Two cases, nothing listening and the silent port, have no server to ask.
    if (server) {
      EXPECT_TRUE(server->Received().empty());
    }
    SetSystem(u"EmailBCC", dataset::Variant(u""));
  }
}

// One refusal among good sends: that mail alone fails.
TEST_F(AdviceMail, ARefusedCustomerDoesNotStopTheRun) {
  auto server = StartServer();
  DM->TStamOpl2->SetIndexName(u"KontoIdx");
  ASSERT_TRUE(DM->TStamOpl2->FindKey({dataset::Variant(u"1002")}));
  DM->TStamOpl2->Edit();
  DM->TStamOpl2->FieldByName(u"Email")->SetAsString(u"refuse@example.dk");
  DM->TStamOpl2->Post();
  ComputeCollection();
  Advice->SendAdviceMails(false);
  // 1001 has two mails and 1002 one, so refusing 1002 leaves 2 sent and 1 failed; the refused one
  // lies between the other two in the run, which shows that sending went on after it.
  EXPECT_EQ(Advice->MailsOk, 2);
  EXPECT_EQ(Advice->MailsFailed, 1);
  EXPECT_EQ(server->Received().size(), 2u);
  int failed = 0;
  for (const mtest::TEmailLogRow& row : EmailLog())
    if (row.Status == u"Fejl") {
      ++failed;
      EXPECT_EQ(row.Konto, u"1002");
    }
  EXPECT_EQ(failed, 1);
}

// Bad settings or addresses fail before any connection: line breaks in the
// sender, subject or addresses, an item without "@", more than 100
// recipients, an empty host, a port outside 1-65535.
TEST_F(AdviceMail, BadInputFailsWithoutConnecting) {
  // A port that can tell whether somebody tried to connect, which proves that the input was turned
  // down before the network was used.
  mtest::TIdlePort idle;
  Advice->AdviceMemo = {u"Konto: 1001"};
  std::u16string many;
  for (int i = 0; i < 101; ++i)
    many += u"k" + rtl::AnsiToWide(std::to_string(i)) + u"@example.dk;";
  // Each case changes one field of the settings row. Where the fault is in the recipients or the
  // subject, the field named gets its usual value again, so the row itself stays good.
  const struct {
    const char* Name;
    std::u16string Field;
    dataset::Variant Value;
    std::u16string Recipients;
    std::u16string Subject;
  } cases[] = {
      {"CR in sender", u"EmailFra", dataset::Variant(u"a@b.dk\rBcc: x@y.dk"), u"k@example.dk",
       u"S"},
      {"LF in name", u"EmailNavn", dataset::Variant(u"Ærø\nBcc: x@y.dk"), u"k@example.dk", u"S"},
      {"LF in bcc", u"EmailBCC", dataset::Variant(u"a@b.dk\nx@y.dk"), u"k@example.dk", u"S"},
      {"CR in subject", u"EmailNavn", dataset::Variant(u"Ærø Data"), u"k@example.dk",
       u"S\r\nBcc: x@y.dk"},
      {"CR in address", u"EmailNavn", dataset::Variant(u"Ærø Data"), u"k@example.dk\r\nx@y.dk",
       u"S"},
      {"no @", u"EmailNavn", dataset::Variant(u"Ærø Data"), u"kunde.example.dk", u"S"},
      {"blank inside", u"EmailNavn", dataset::Variant(u"Ærø Data"), u"ku nde@example.dk", u"S"},
      {"101 recipients", u"EmailNavn", dataset::Variant(u"Ærø Data"), many, u"S"},
      {"empty host", u"EmailHost", dataset::Variant(u""), u"k@example.dk", u"S"},
      {"port 0", u"EmailPort", dataset::Variant(0), u"k@example.dk", u"S"},
      {"port 65536", u"EmailPort", dataset::Variant(65536), u"k@example.dk", u"S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The whole row is put back before the case's value is set; in the other order the bad value
    // would be overwritten, and without this the faults of earlier cases would pile up.
    SetSystem(u"EmailFra", dataset::Variant(u"advis@aeroe.example"));
    SetSystem(u"EmailNavn", dataset::Variant(u"Ærø Data"));
    SetSystem(u"EmailBCC", dataset::Variant(u""));
    SetSystem(u"EmailHost", dataset::Variant(u"127.0.0.1"));
    SetSystem(u"EmailPort", dataset::Variant(idle.Port()));
    SetSystem(c.Field, c.Value);
    const std::size_t before = EmailLog().size();
    EXPECT_FALSE(Advice->SendMail(c.Recipients, c.Subject, u"1001", false));
    const std::vector<mtest::TEmailLogRow> log = EmailLog();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().Status, u"Fejl");
    EXPECT_FALSE(idle.PendingConnection());
  }
  // SendMail outside a run does not reset the counters, so they add up over the 11 cases.
  EXPECT_EQ(Advice->MailsFailed, 11);
}

// The account is cut to the 10 characters of the log's field.
TEST_F(AdviceMail, LogKeepsTenCharactersOfTheAccount) {
  auto server = StartServer();
  Advice->AdviceMemo = {u"Linje 1", u"Linje 2"};
  EXPECT_TRUE(Advice->SendMail(u"k@example.dk", u"Emne", u"123456789012345", false));
  const std::vector<mtest::TEmailLogRow> log = EmailLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Konto, u"1234567890");
  // Every memo line ends with CR LF, the last one too.
  EXPECT_EQ(log[0].Tekst, u"Linje 1\r\nLinje 2\r\n");
}

// The test e-mail: the sample body to the address typed, "E-Mail test";
// a popup for 4000 ms either way; nothing logged or counted. Without a
// computed collection the date text is empty.
TEST_F(AdviceMail, TestMail) {
  auto server = StartServer();
  {
    mtest::TDialogAnswerer answers;
    answers.TypeAndPress("test@example.dk", "OK");
    Advice->SendTestMail();
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Caption, "Test e-mail.");
    EXPECT_EQ(answers.Seen()[0].Text, "Indtast e-mail adresse");
  }
  const std::vector<mtest::TReceivedMail> mails = server->Received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(Subject(mails[0]), "E-Mail test");
  EXPECT_EQ(mails[0].Recipients, Strings{"test@example.dk"});
  // No collection is computed yet, so the date line ends in a blank after "d.". The total is 1234
  // - 567 = 667.
  EXPECT_EQ(
      Lines(Body(mails[0])),
      (Strings{"Konto: XXXX", "Navn.: Test konto",
               "Nedenstående transaktioner trækkes/indsættes d. ", std::string(78, '-'),
               "Faktura.............: 1001          Kr.        1.234,00",
               "Kreditnota..........: 2001          Kr.          567,00", std::string(78, '-'),
               "Samlet opkrævning kr.                            667,00", "", "", "",
               "Med venlig hilsen", "Ærø Data ApS"}));
  // With a collection: its current row's date; a refused address fails.
  ComputeCollection();
  {
    mtest::TDialogAnswerer answers;
    answers.TypeAndPress("refuse@example.dk", "OK");
    Advice->SendTestMail();
  }
  // Read from the memo, since a refused mail never shows among the server's received ones. Index 2
  // is the date line, and its date is that of the collection's current row.
  EXPECT_EQ(Advice->AdviceMemo[2], u"Nedenstående transaktioner trækkes/indsættes d. 14.03.2025");
  // An empty answer ends the command.
  {
    mtest::TDialogAnswerer answers;
    answers.TypeAndPress("", "OK");
    Advice->SendTestMail();
  }
  // The first mail alone: the second was refused and the empty answer returned before anything was
  // sent.
  EXPECT_EQ(server->Received().size(), 1u);
  EXPECT_TRUE(EmailLog().empty());
  EXPECT_EQ(Advice->MailsOk + Advice->MailsFailed, 0);
  // One accepted and one refused send give one popup of each text; the empty answer adds none.
  EXPECT_EQ(PopupClock->Popups,
            (std::map<std::string, std::uint64_t>{{"OK ved afsendelse af e-mail", 4000},
                                                  {"Fejl ved afsendelse af e-mail", 4000}}));
}

// The filter of one customer doubles a quote in the number.
TEST_F(AdviceMail, CustomerFilterDoublesQuotes) {
  EXPECT_EQ(tolva::CustomerFilter(u"1001"), u"Konto='1001'");
  // The five quotes of the number become ten and the closing quote follows, so the whole input
  // stays one quoted value and the OR in it is plain text.
  EXPECT_EQ(tolva::CustomerFilter(u"10'01' OR ''='"), u"Konto='10''01'' OR ''''='''");
}

// Through the sendmail program: report 300 per customer with lines of the
// collection, as "EmailFormular.PDF" by msmtp into the loopback server;
// logged "OK" with the Outlook text; a notice of 1500 ms after a pause of
// 1000 ms each. A customer the collection leaves out (not active) gets no
// empty form; a number holding a quote neither breaks nor widens the
// filter.
TEST_F(AdviceMail, SendAdviceViaOutlookMailsTheFormPerCustomer) {
  SetSystem(u"BenytOutLook", dataset::Variant(true));
  AddCustomerWith(
      u"10'5", u"AKTIV", u"Citat ApS",
      {{u"Email", dataset::Variant(u"citat@example.dk")}, {u"SendEmail", dataset::Variant(true)}});
  AddDraftLine(u"10'5", u"F10", 75, Mar14);
  SaveTemplate(300, mtest::report_templates::AdviceForm());
  // The returned server lives to the end of this statement, long enough for its mails to be copied
  // out.
  const std::vector<mtest::TReceivedMail> mails = SendViaOutlook()->Received();
  // One form per customer, not per date: 1001 gets a single mail with both F1 and F2, where the
  // SMTP run sends two.
  ASSERT_EQ(mails.size(), 3u);
  // Each customer's form holds its own lines and no one else's.
  const std::map<std::string, std::pair<QStringList, QStringList>> forms = {
      {"jensen@example.dk", {{"Jensen ApS", "F1", "F2", "1.234,50", "100,00"}, {"K7", "F10"}}},
      {"hansen@example.dk", {{"Hansen og Søn", "K7", "250,00"}, {"F1", "F2", "F10"}}},
      {"citat@example.dk", {{"Citat ApS", "F10", "75,00"}, {"K7", "F2", "1.234,50"}}}};
  std::set<std::string> reached;
  for (const mtest::TReceivedMail& mail : mails) {
    ASSERT_EQ(mail.Recipients.size(), 1u);
    const std::string to = mail.Recipients[0];
    SCOPED_TRACE(to);
    reached.insert(to);
    ASSERT_EQ(forms.count(to), 1u);
    EXPECT_EQ(mail.From, "advis@aeroe.example");
    const mtest::TMimeMessage m = mtest::SplitMime(mail.Content);
    EXPECT_EQ(mtest::DecodeHeader(m.Top.Header("Subject")), "Formular/Nota fra Ærø Data ApS");
    ASSERT_EQ(m.Parts.size(), 2u);
    EXPECT_EQ(mtest::DecodeQuotedPrintable(m.Parts[0].Body), "Se vedhæftede advisering.");
    EXPECT_NE(m.Parts[1].Header("Content-Type").find("application/pdf"), std::string::npos);
    const std::string pdf = mtest::DecodeBase64(m.Parts[1].Body);
    const std::string path = File("form.pdf");
    {
      // The inner block closes the file, and so writes out its buffer, before pdftotext opens it.
      // The same path is written anew for each mail.
      QFile f(QString::fromStdString(path));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(pdf.data(), static_cast<qint64>(pdf.size()));
    }
    QProcess text;
    text.start("pdftotext", {"-layout", QString::fromStdString(path), "-"});
    ASSERT_TRUE(text.waitForFinished(60000));
    const QString shown = QString::fromUtf8(text.readAllStandardOutput());
    // What must be there is searched in the whole text, since names such as "Jensen ApS" hold a
    // blank. What must not be there is compared word by word, so that "F1" is not found inside
    // "F10".
    const QStringList words = shown.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
    for (const QString& present : forms.at(to).first)
      EXPECT_TRUE(shown.contains(present)) << present.toStdString() << "\n" << shown.toStdString();
    for (const QString& absent : forms.at(to).second)
      EXPECT_FALSE(words.contains(absent)) << absent.toStdString() << "\n" << shown.toStdString();
  }
  // Together with the three mails counted above, three different addresses mean that nobody got
  // two.
  EXPECT_EQ(reached.size(), 3u);
  const std::vector<mtest::TEmailLogRow> log = EmailLog();
  ASSERT_EQ(log.size(), 3u);
  std::set<std::u16string> accounts;
  for (const mtest::TEmailLogRow& row : log) {
    accounts.insert(row.Konto);
    EXPECT_EQ(row.Status, u"OK");
    EXPECT_EQ(row.Tekst, u"Sendt via Outlook, se kopi i Sendt post.\r\n");
    EXPECT_EQ(row.Vedr, u"Formular/Nota fra Ærø Data ApS");
  }
  EXPECT_EQ(accounts, (std::set<std::u16string>{u"1001", u"1002", u"10'5"}));
  EXPECT_EQ(PopupClock->Popups, (std::map<std::string, std::uint64_t>{
                                    {"E-mail er sendt til: jensen@example.dk", 1500},
                                    {"E-mail er sendt til: hansen@example.dk", 1500},
                                    {"E-mail er sendt til: citat@example.dk", 1500}}));
  // Three mails with a pause of 1000 ms each.
  EXPECT_EQ(PopupClock->Paused, 3000u);
  EXPECT_EQ(Status.back(), u"Adviseringer er sendt via e-mail.");
  // The collection is whole again for the other reports.
  EXPECT_FALSE(DM->QueryOpk3->Filtered());
}

// Without report 300's template: the notice for 2000 ms per customer, no
// mail, no log row.
TEST_F(AdviceMail, SendAdviceViaOutlookWithoutTemplate) {
  EXPECT_TRUE(SendViaOutlook()->Received().empty());
  EXPECT_TRUE(EmailLog().empty());
  // The two customers with a form to print, 1001 and 1002, each get the notice for 2000 ms; both
  // fall under the same text, whose entry therefore holds 4000.
  EXPECT_EQ(
      PopupClock->Popups,
      (std::map<std::string, std::uint64_t>{{"Der er ikke designet en udskrift. 300", 4000}}));
}

}  // namespace advice_mail_test
