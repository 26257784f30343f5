/*
 * Runs the mail client against loopback SMTP servers and checks both ends of a send: the
 * TSmtpResult the caller gets and the mails the server recorded. A test takes the message of
 * Advice(), changes what it is about, sends it and then reads Received(). The fixture guards the
 * state the tests share, the process-wide SMTP options: it shortens the timeout before a test and
 * puts the old options back after it. Refused input is tried against a port that merely notes
 * connections, which shows that the refusal came before the network was touched.
 */
#include "platform/mail/smtp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/exceptions.h"
#include "testing/mail/smtp_server.h"
#include "testing/temp_dir.h"

namespace smtp_test {

using Strings = std::vector<std::string>;

// An advice mail as the application sends it: a sender name and a subject
// outside ASCII, body lines that begin with "." (one of them the line that
// ends the data phase when it is not stuffed).
mail::TMailMessage Advice() {
  mail::TMailMessage m;
  m.FromName = "Ærø Data";
  m.FromAddress = "advis@aeroe.example";
  m.Recipients = "kunde@example.dk";
  m.Subject = "Nets transaktioner pr. 14.03.2025 – Ærø";
  // Stuffing sends the line "." as ".." and ".." as "...", and the receiver takes one dot off
  // again. A dot too many or too few shows where the first test compares the decoded body, as
  // would a blank lost before the amount.
  m.Body =
      "Konto: 1001\r\n"
      "Navn.: Jensen ApS\r\n"
      ".\r\n"
      ".Faktura F1\r\n"
      "..\r\n"
      "Samlet opkrævning kr.                          1.234,50\r\n"
      "Med venlig hilsen\r\n";
  return m;
}

// The options it changes belong to the whole process, hence the copy in FSaved, taken in the
// initialiser list before the constructor's body sets new ones.
class SmtpRoute : public mtest::TempDirTest {
 protected:
  SmtpRoute() : FSaved(mail::SmtpOptions()) {
    mail::TSmtpOptions options;
    // One second bounds the cases in which no reply ever comes, the silent server and the idle
    // port, where the default would wait 30.
    options.TimeoutSeconds = 1;
    mail::SetSmtpOptions(options);
  }
  // Runs as well when an ASSERT has ended the test early, so a test CA or the short timeout does
  // not reach the next test.
  ~SmtpRoute() override { mail::SetSmtpOptions(FSaved); }

  // A loopback server of its own folder ("inbox1", "inbox2", ...).
  std::unique_ptr<mtest::TLoopbackSmtpServer> StartServer(
      const mtest::TSmtpServerOptions& Options = {}) {
    const std::string folder = File("inbox" + std::to_string(++FServers));
    ::mkdir(folder.c_str(), 0700);
    return std::make_unique<mtest::TLoopbackSmtpServer>(folder, Options);
  }
  static mail::TSmtpSettings At(int Port, const std::string& User = "",
                                const std::string& Password = "") {
    return {"127.0.0.1", Port, User, Password};
  }
  // The test CA trusted by the layer.
  mtest::TTestCertificates TrustTestCa() {
    const mtest::TTestCertificates certificates = mtest::MakeTestCertificates(Dir());
    // Starts from the options in force, so the fixture's timeout of one second survives and CaFile
    // alone changes.
    mail::TSmtpOptions options = mail::SmtpOptions();
    options.CaFile = certificates.CaFile;
    mail::SetSmtpOptions(options);
    return certificates;
  }

 private:
  mail::TSmtpOptions FSaved;
  int FServers = 0;
};

// ---- What arrives: headers, body and envelope on the wire.

TEST_F(SmtpRoute, MessageArrivesWithCrLfLinesAndBlindCopiesInTheEnvelopeAlone) {
  auto server = StartServer();
  mail::TMailMessage m = Advice();
  // Two addresses among stray blanks, split by ";" and followed by a comma; the envelope below
  // must hold them trimmed and without an empty third.
  m.Recipients = " kunde@example.dk ; bogholder@example.dk,";
  const mail::TSmtpResult result =
      mail::SendThroughSmtp(At(server->Port()), m, "revisor@example.dk;arkiv@example.dk");
  ASSERT_TRUE(result.Sent) << result.Error;
  EXPECT_EQ(result.Error, "");

  const std::vector<mtest::TReceivedMail> received = server->Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].From, "advis@aeroe.example");
  EXPECT_EQ(received[0].Recipients, (Strings{"kunde@example.dk", "bogholder@example.dk",
                                             "revisor@example.dk", "arkiv@example.dk"}));
  EXPECT_EQ(received[0].AuthUser, "");
  EXPECT_FALSE(received[0].Tls);

  const std::string& content = received[0].Content;
  // Looks at both sides of a line end: "a\r\nb" passes, "a\nb" and "a\rb" fail at index 1. The
  // index tests keep the first and last byte from reading outside the string.
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\n') {
      ASSERT_TRUE(i > 0 && content[i - 1] == '\r') << "LF alone at " << i;
    }
    if (content[i] == '\r') {
      ASSERT_TRUE(i + 1 < content.size() && content[i + 1] == '\n') << "CR alone at " << i;
    }
  }
  // Below two bytes, size() - 2 would wrap around to a huge unsigned value and substr would throw.
  ASSERT_GE(content.size(), 2u);
  EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
  EXPECT_EQ(content.find("revisor"), std::string::npos) << content;
  EXPECT_EQ(content.find("arkiv"), std::string::npos) << content;

  const mtest::TMimeMessage message = mtest::SplitMime(content);
  EXPECT_EQ(message.Top.Header("Bcc"), "");
  EXPECT_EQ(mtest::DecodeHeader(message.Top.Header("From")), "Ærø Data <advis@aeroe.example>");
  EXPECT_EQ(mtest::DecodeHeader(message.Top.Header("Subject")),
            "Nets transaktioner pr. 14.03.2025 – Ærø");
  EXPECT_EQ(message.Top.Header("To"), "kunde@example.dk, bogholder@example.dk");
  // The decoded lines end in LF where the body had CR LF; the lines "." and ".." are back as they
  // were written, so stuffing was undone exactly once.
  EXPECT_EQ(mtest::DecodeQuotedPrintable(message.Top.Body),
            "Konto: 1001\n"
            "Navn.: Jensen ApS\n"
            ".\n"
            ".Faktura F1\n"
            "..\n"
            "Samlet opkrævning kr.                          1.234,50\n"
            "Med venlig hilsen\n");
}

// Each send has a connection of its own: two in a row both arrive, each
// with its own envelope.
TEST_F(SmtpRoute, SendsInARowEachArrive) {
  auto server = StartServer();
  mail::TMailMessage m = Advice();
  ASSERT_TRUE(mail::SendThroughSmtp(At(server->Port()), m, "").Sent);
  m.Recipients = "anden@example.dk";
  ASSERT_TRUE(mail::SendThroughSmtp(At(server->Port()), m, "").Sent);
  const std::vector<mtest::TReceivedMail> received = server->Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].Recipients, Strings{"kunde@example.dk"});
  EXPECT_EQ(received[1].Recipients, Strings{"anden@example.dk"});
  // Each message has an id of its own at the sender's domain.
  const std::string first = mtest::SplitMime(received[0].Content).Top.Header("Message-Id");
  const std::string second = mtest::SplitMime(received[1].Content).Top.Header("Message-Id");
  EXPECT_NE(first, second);
  for (const std::string& id : {first, second}) {
    // An id is "<", 24 characters and "@aeroe.example>", which is 15 long: 40 in all. ASSERT,
    // because substr(25) throws on a string shorter than 25.
    ASSERT_EQ(id.size(), 1 + 24 + std::strlen("@aeroe.example>")) << id;
    EXPECT_EQ(id.substr(0, 1), "<") << id;
    EXPECT_EQ(id.substr(25), "@aeroe.example>") << id;
    // Starting after "<", the first character outside A-Z and 2-7 must be the "@" at index 25, so
    // the 24 before it are from that alphabet.
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 1), 25u) << id;
  }
}

// ---- AUTH and STARTTLS.

TEST_F(SmtpRoute, AuthWithAndWithoutStartTls) {
  const mtest::TTestCertificates certificates = TrustTestCa();
  struct TCase {
    const char* Name;
    bool OfferAuth, RequireAuth, StartTls;
    const char* User;
    const char* ExpectedAuthUser;
  };
  const TCase cases[] = {
      {"plain server, no user", false, false, false, "", ""},
      {"AUTH offered, no user: none", true, false, false, "", ""},
      {"AUTH required over plain SMTP", true, true, false, "advis", "advis"},
      {"STARTTLS, then AUTH", true, true, true, "advis", "advis"},
      {"STARTTLS, no user", false, false, true, "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    mtest::TSmtpServerOptions options;
    // User and password are given together or not at all; the last letter of the password is
    // outside ASCII, so its bytes must come through the AUTH encoding unchanged.
    if (c.OfferAuth) {
      options.User = "advis";
      options.Password = "hemmelig æ";
    }
    options.RequireAuth = c.RequireAuth;
    if (c.StartTls) {
      options.CertificateFile = certificates.ServerCertificate;
      options.KeyFile = certificates.ServerKey;
    }
    auto server = StartServer(options);
    // The password is passed in the cases without a user too: these must arrive with an empty
    // AuthUser, as the user alone decides whether AUTH is done.
    const mail::TSmtpResult result =
        mail::SendThroughSmtp(At(server->Port(), c.User, "hemmelig æ"), Advice(), "");
    ASSERT_TRUE(result.Sent) << result.Error;
    const std::vector<mtest::TReceivedMail> received = server->Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].AuthUser, c.ExpectedAuthUser);
    EXPECT_EQ(received[0].Tls, c.StartTls);
    EXPECT_EQ(received[0].Recipients, Strings{"kunde@example.dk"});
  }
}

// ---- Failures: nothing is sent, and the error says why.

TEST_F(SmtpRoute, EachFailureIsAFailedSendWithTheServersReplyOrTheClientsText) {
  // Outlives the table below, which keeps a bare pointer into StrangerCaFile.
  const mtest::TTestCertificates certificates = TrustTestCa();
  struct TCase {
    const char* Name;
    mtest::TSmtpServerOptions Server;
    const char* User;
    const char* Password;
    const char* Recipients;
    const char* BlindCopies;
    const char* CaFile;  // null: the test CA
    // A part of the error text: a reply code such as 535, a whole reply, or a word of the client's
    // text.
    const char* ExpectedInError;
  };
  mtest::TSmtpServerOptions authRequired;
  authRequired.User = "advis";
  authRequired.Password = "hemmelig";
  authRequired.RequireAuth = true;
  mtest::TSmtpServerOptions refuseData;
  refuseData.RefuseData = true;
  mtest::TSmtpServerOptions tls;
  tls.CertificateFile = certificates.ServerCertificate;
  tls.KeyFile = certificates.ServerKey;
  mtest::TSmtpServerOptions otherHost;
  otherHost.CertificateFile = certificates.OtherHostCertificate;
  otherHost.KeyFile = certificates.OtherHostKey;
  mtest::TSmtpServerOptions silent;
  silent.Silent = true;
  // The first two cases refuse one recipient of two while the other is acceptable; a failed send
  // there means that the message went to neither.
  const TCase cases[] = {
      {"refused recipient",
       {},
       "",
       "",
       "kunde@example.dk; refuse@example.dk",
       "",
       nullptr,
       "550 5.1.1 Mailbox refused"},
      {"refused blind copy",
       {},
       "",
       "",
       "kunde@example.dk",
       "refuse@example.dk",
       nullptr,
       "550 5.1.1 Mailbox refused"},
      {"refused data", refuseData, "", "", "kunde@example.dk", "", nullptr,
       "554 5.6.0 Message refused"},
      {"wrong password", authRequired, "advis", "forkert", "kunde@example.dk", "", nullptr, "535"},
      {"AUTH required, no user", authRequired, "", "", "kunde@example.dk", "", nullptr, "530"},
      {"silent server", silent, "", "", "kunde@example.dk", "", nullptr, "time"},
      {"certificate of an unknown CA", tls, "", "", "kunde@example.dk", "",
       certificates.StrangerCaFile.c_str(), "certificate"},
      {"certificate for another host", otherHost, "", "", "kunde@example.dk", "", nullptr,
       "127.0.0.1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    mail::TSmtpOptions options = mail::SmtpOptions();
    // Set anew for each case: the stranger's CA of one case would otherwise still be trusted in
    // the next, where the host name and not the CA must be what fails.
    options.CaFile = c.CaFile != nullptr ? c.CaFile : certificates.CaFile;
    mail::SetSmtpOptions(options);
    auto server = StartServer(c.Server);
    mail::TMailMessage m = Advice();
    m.Recipients = c.Recipients;
    const mail::TSmtpResult result =
        mail::SendThroughSmtp(At(server->Port(), c.User, c.Password), m, c.BlindCopies);
    EXPECT_FALSE(result.Sent);
    EXPECT_NE(result.Error.find(c.ExpectedInError), std::string::npos) << result.Error;
    EXPECT_TRUE(server->Received().empty());
  }
}

TEST_F(SmtpRoute, NothingListeningIsAFailedSend) {
  const mail::TSmtpResult result = mail::SendThroughSmtp(At(mtest::ClosedPort()), Advice(), "");
  EXPECT_FALSE(result.Sent);
  // Without its first letter the word is found as "Connect" and as "connect".
  EXPECT_NE(result.Error.find("onnect"), std::string::npos) << result.Error;
}

// ---- Input refused before any connection is made.

TEST(SmtpAddresses, ListsAreSplitTrimmedAndChecked) {
  EXPECT_EQ(mail::SmtpAddresses(" a@x.dk ;; b@y.dk , ,\tc@z.dk ;"),
            (Strings{"a@x.dk", "b@y.dk", "c@z.dk"}));
  EXPECT_EQ(mail::SmtpAddresses("  "), Strings{});
  EXPECT_EQ(mail::SmtpAddresses(" ; , "), Strings{});
  EXPECT_EQ(mail::SmtpAddresses("ærø@øst.dk"), Strings{"ærø@øst.dk"});
  for (const char* bad :
       {"ingen-snabel-a", "a@x.dk; ingen", "kunde @example.dk", "kunde@exam\tple.dk", "Bo <b@y.dk>",
        "<b@y.dk>", "@x.dk", "a@", "a\"b@x.dk", "a(b)@x.dk"})
    EXPECT_THROW(mail::SmtpAddresses(bad), rtl::Exception) << bad;
}

TEST_F(SmtpRoute, BadInputFailsWithoutConnecting) {
  mtest::TIdlePort idle;
  // The length is given because the constructor from a plain literal would stop at the NUL and
  // leave "a".
  const std::string nul("a\0b", 3);
  // 60 here and 41 in the blind copies: either list alone is within the limit of 100, and their
  // sum of 101 is over it.
  std::string many;
  for (int i = 0; i < 60; ++i)
    many += "k" + std::to_string(i) + "@example.dk;";
  std::string manyBlind;
  for (int i = 0; i < 41; ++i)
    manyBlind += "b" + std::to_string(i) + "@example.dk,";
  struct TCase {
    const char* Name;
    std::string FromAddress, FromName, Subject, Recipients, BlindCopies, Host;
    int Port;
  };
  const mail::TMailMessage good = Advice();
  const std::string host = "127.0.0.1";
  const int port = idle.Port();
  // A case spoils the good message in the point its name tells. The one without a recipient has a
  // valid blind copy, which does not stand in for a recipient.
  const TCase cases[] = {
      {"CR in the sender", "advis@aeroe.example\r", good.FromName, good.Subject, good.Recipients,
       "", host, port},
      {"LF in the sender's name", good.FromAddress, "Ærø\nBcc: x@y.dk", good.Subject,
       good.Recipients, "", host, port},
      {"NUL in the subject", good.FromAddress, good.FromName, nul, good.Recipients, "", host, port},
      {"LF in the recipients", good.FromAddress, good.FromName, good.Subject,
       "kunde@example.dk\nx@y.dk", "", host, port},
      {"CR in the blind copies", good.FromAddress, good.FromName, good.Subject, good.Recipients,
       "x@y.dk\r", host, port},
      {"recipient without @", good.FromAddress, good.FromName, good.Subject, "kunde.example.dk", "",
       host, port},
      {"blind copy with a blank", good.FromAddress, good.FromName, good.Subject, good.Recipients,
       "revisor @example.dk", host, port},
      {"no recipient", good.FromAddress, good.FromName, good.Subject, " ; ", "x@y.dk", host, port},
      {"no sender", "", good.FromName, good.Subject, good.Recipients, "", host, port},
      {"two senders", "a@x.dk; b@y.dk", good.FromName, good.Subject, good.Recipients, "", host,
       port},
      {"101 recipients", good.FromAddress, good.FromName, good.Subject, many, manyBlind, host,
       port},
      {"empty host", good.FromAddress, good.FromName, good.Subject, good.Recipients, "", "  ",
       port},
      {"host with a path", good.FromAddress, good.FromName, good.Subject, good.Recipients, "",
       "127.0.0.1/x", port},
      {"port 0", good.FromAddress, good.FromName, good.Subject, good.Recipients, "", host, 0},
      {"port 65536", good.FromAddress, good.FromName, good.Subject, good.Recipients, "", host,
       65536},
      {"port -25", good.FromAddress, good.FromName, good.Subject, good.Recipients, "", host, -25},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    mail::TMailMessage m = good;
    m.FromAddress = c.FromAddress;
    m.FromName = c.FromName;
    m.Subject = c.Subject;
    m.Recipients = c.Recipients;
    const mail::TSmtpResult result =
        mail::SendThroughSmtp({c.Host, c.Port, "", ""}, m, c.BlindCopies);
    EXPECT_FALSE(result.Sent);
    EXPECT_FALSE(result.Error.empty());
    // ASSERT, so that the case named by the trace is the first that connected and later ones are
    // not blamed for it.
    ASSERT_FALSE(idle.PendingConnection());
  }
  // The same message without a fault does connect (and fails, as the port
  // never answers): the check above would have seen a connection.
  const mail::TSmtpResult result = mail::SendThroughSmtp(At(port), good, "");
  EXPECT_FALSE(result.Sent);
  EXPECT_TRUE(idle.PendingConnection());
}

// At most 100 recipients, To and blind copies together: 100 go out.
TEST_F(SmtpRoute, HundredRecipientsAreSent) {
  auto server = StartServer();
  mail::TMailMessage m = Advice();
  // The address from Advice() would be the 101st, one more than the limit that 60 and 40 reach
  // exactly.
  m.Recipients.clear();
  std::string blind;
  for (int i = 0; i < 60; ++i)
    m.Recipients += "k" + std::to_string(i) + "@example.dk;";
  for (int i = 0; i < 40; ++i)
    blind += "b" + std::to_string(i) + "@example.dk,";
  const mail::TSmtpResult result = mail::SendThroughSmtp(At(server->Port()), m, blind);
  ASSERT_TRUE(result.Sent) << result.Error;
  const std::vector<mtest::TReceivedMail> received = server->Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Recipients.size(), 100u);
}

}  // namespace smtp_test
