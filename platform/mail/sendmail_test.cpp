/*
 * Checks the built message first and then its hand-over to a sendmail program. Advice gives a
 * complete message that the tests use as it is or alter, and the mtest helpers take the result
 * apart again. The Sendmail fixture puts msmtp and a loopback SMTP server behind
 * SendThroughSendmail, while tests that need another program point the environment variable
 * elsewhere. That variable is shared by the whole process.
 */
#include "platform/mail/sendmail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/mail/mail_message.h"
#include "platform/rtl/exceptions.h"
#include "testing/mail/smtp_server.h"
#include "testing/temp_dir.h"

namespace {

// Every byte value, so that the attachment's encoding is checked whole.
std::string AllBytes() {
  std::string bytes;
  // Three rounds make 768 bytes, which is 1024 base64 characters without padding and so more than
  // one line. The counter is an int because a char could not reach 256.
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b)
      bytes += static_cast<char>(b);
  return bytes;
}

mail::TMailMessage Advice() {
  mail::TMailMessage m;
  m.FromName = "Bødker Å/S";
  m.FromAddress = "opkraevning@boedker.example";
  m.Organization = "Bødker Å/S";
  m.Recipients = "kunde@example.dk";
  m.Subject = "Formular/Nota fra Bødker Å/S";
  m.Body = "Beløb til betaling.\r\nMed venlig hilsen\r\n";
  m.Attachments.push_back({"EmailFormular.PDF", "application/pdf", AllBytes()});
  return m;
}

// ---- The message as built: headers, body and attachment decoded by the
// test's own decoders, the body's quoted-printable bytes written by hand.

TEST(MailMessage, HeadersBodyAndAttachmentAreEncodedForTransport) {
  const std::string bytes = mail::BuildMessage(Advice());
  // The cast matters where char is signed: C3 would be negative there and pass as less than 0x80.
  for (char c : bytes)
    ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "8-bit byte in the message";
  const mtest::TMimeMessage message = mtest::SplitMime(bytes);

  const std::string subject = message.Top.Header("Subject");
  // The header is looked at undecoded first: "=?" opens an encoded word, so the "ø" did not go out
  // raw.
  EXPECT_NE(subject.find("=?"), std::string::npos) << subject;
  EXPECT_EQ(mtest::DecodeHeader(subject), "Formular/Nota fra Bødker Å/S");
  const std::string from = mtest::DecodeHeader(message.Top.Header("From"));
  EXPECT_NE(from.find("Bødker Å/S"), std::string::npos) << from;
  EXPECT_NE(from.find("<opkraevning@boedker.example>"), std::string::npos) << from;
  EXPECT_EQ(message.Top.Header("To"), "kunde@example.dk");
  EXPECT_EQ(mtest::DecodeHeader(message.Top.Header("Organization")), "Bødker Å/S");
  EXPECT_FALSE(message.Top.Header("Date").empty());
  EXPECT_FALSE(message.Top.Header("Message-Id").empty());
  EXPECT_NE(message.Top.Header("Content-Type").find("multipart/mixed"), std::string::npos);

  ASSERT_EQ(message.Parts.size(), 2u);
  const mtest::TMimePart& body = message.Parts[0];
  EXPECT_NE(body.Header("Content-Type").find("text/plain"), std::string::npos);
  EXPECT_NE(body.Header("Content-Type").find("utf-8"), std::string::npos);
  EXPECT_EQ(body.Header("Content-Transfer-Encoding"), "quoted-printable");
  // "ø" is C3 B8 in UTF-8; CR LF in the text became line ends.
  EXPECT_EQ(body.Body.substr(0, 27), "Bel=C3=B8b til betaling.\nMe");
  EXPECT_EQ(mtest::DecodeQuotedPrintable(body.Body), "Beløb til betaling.\nMed venlig hilsen\n");

  const mtest::TMimePart& pdf = message.Parts[1];
  EXPECT_NE(pdf.Header("Content-Type").find("application/pdf"), std::string::npos);
  EXPECT_EQ(pdf.Header("Content-Transfer-Encoding"), "base64");
  EXPECT_NE(pdf.Header("Content-Disposition").find("attachment"), std::string::npos);
  EXPECT_NE(pdf.Header("Content-Disposition").find("EmailFormular.PDF"), std::string::npos);
  EXPECT_EQ(mtest::DecodeBase64(pdf.Body), AllBytes());
}

TEST(MailMessage, RecipientListsAndRefusedAddresses) {
  EXPECT_EQ(mail::RecipientAddresses("a@x.dk; Bo Ø <b@y.dk>, c@z.dk"),
            (std::vector<std::string>{"a@x.dk", "b@y.dk", "c@z.dk"}));
  EXPECT_TRUE(mail::RecipientAddresses("").empty());
  EXPECT_TRUE(mail::RecipientAddresses(" ; ").empty());

  mail::TMailMessage m = Advice();
  m.Recipients = "";
  EXPECT_THROW(mail::BuildMessage(m), rtl::Exception);
  // A fresh copy brings the recipient back, so the next exception can only come from the empty
  // sender.
  m = Advice();
  m.FromAddress = "";
  EXPECT_THROW(mail::BuildMessage(m), rtl::Exception);
}

// Line breaks in the texts that make headers (a company name, a subject, a
// file name typed by a user) never start a header of their own.
TEST(MailMessage, LineBreaksInHeaderTextsAddNoHeaders) {
  mail::TMailMessage m = Advice();
  // Both CR LF and a lone LF are tried, the lone one in the sender's name.
  m.Subject = "Formular/Nota fra X\r\nBcc: skjult@example.dk";
  m.FromName = "Bødker\nBcc: skjult@example.dk";
  m.Organization = "Bødker\r\nBcc: skjult@example.dk";
  m.Attachments[0].FileName = "a.pdf\r\nBcc: skjult@example.dk";
  const std::string bytes = mail::BuildMessage(m);
  const mtest::TMimeMessage message = mtest::SplitMime(bytes);
  EXPECT_EQ(message.Top.Header("Bcc"), "") << bytes.substr(0, 600);
  // Top holds only the message's own headers, so every line that ends in LF is compared as well,
  // the attachment's headers included. In "a\nBcc: x\n" the starts tried are 0 and 2, and the
  // second would fail.
  std::size_t line = 0;
  for (std::size_t end; (end = bytes.find('\n', line)) != std::string::npos; line = end + 1)
    EXPECT_NE(bytes.compare(line, 4, "Bcc:"), 0) << bytes.substr(line > 300 ? line - 300 : 0, 400);
  EXPECT_EQ(mtest::DecodeHeader(message.Top.Header("Subject")),
            "Formular/Nota fra X Bcc: skjult@example.dk");
  ASSERT_EQ(message.Parts.size(), 2u);
  EXPECT_NE(message.Parts[1].Header("Content-Disposition").find("a.pdf Bcc:"), std::string::npos);
}

// ---- Sending through msmtp to a real SMTP server on loopback.

class Sendmail : public mtest::TempDirTest {
 protected:
  // Members are made before this body runs, so Server gets the inbox path before this mkdir; the
  // directory is there before a test body starts.
  Sendmail() { ::mkdir(File("inbox").c_str(), 0700); }
  mtest::TLoopbackSmtpServer Server{File("inbox")};
  // Must stay below Server: members are made in order of declaration, and this one asks Server for
  // its port.
  mtest::TMsmtpSendmail Program{Dir(), Server.Port()};
};

TEST_F(Sendmail, MessageReachesTheServerWithItsAttachment) {
  mail::TMailMessage m = Advice();
  m.Recipients = "kunde@example.dk; bogholder@example.dk";
  const mail::TSendResult result = mail::SendThroughSendmail(m);
  ASSERT_TRUE(result.Sent) << result.Message();
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Message(), "");

  const std::vector<mtest::TReceivedMail> received = Server.Received();
  // Two recipients make one delivery with two envelope addresses, not two mails.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].From, "opkraevning@boedker.example");
  EXPECT_EQ(received[0].Recipients,
            (std::vector<std::string>{"kunde@example.dk", "bogholder@example.dk"}));
  const mtest::TMimeMessage message = mtest::SplitMime(received[0].Content);
  EXPECT_EQ(mtest::DecodeHeader(message.Top.Header("Subject")), "Formular/Nota fra Bødker Å/S");
  ASSERT_EQ(message.Parts.size(), 2u);
  EXPECT_EQ(mtest::DecodeBase64(message.Parts[1].Body), AllBytes());
}

// A server that refuses the recipient: the program's status is not 0, so
// the send failed, with the program's own words.
TEST_F(Sendmail, RefusedRecipientIsAFailedSend) {
  mail::TMailMessage m = Advice();
  m.Recipients = "refuse@example.dk";
  const mail::TSendResult result = mail::SendThroughSendmail(m);
  EXPECT_FALSE(result.Sent);
  // Above 0 tells a program that ran and refused from one that never ran, which leaves -1. The
  // exact number is the program's own.
  EXPECT_GT(result.ExitStatus, 0);
  EXPECT_NE(result.ErrorOutput.find("refused"), std::string::npos) << result.ErrorOutput;
  EXPECT_NE(result.Message().find("status " + std::to_string(result.ExitStatus)),
            std::string::npos);
  EXPECT_TRUE(Server.Received().empty());
}

// No recipient: refused before any program runs (the program here would
// leave a mark).
TEST_F(Sendmail, EmptyRecipientNeverRunsTheProgram) {
  const std::string marker = File("ran");
  const std::string program =
      FTemp.WriteFile("marking-sendmail", "#!/bin/sh\ntouch '" + marker + "'\nexit 0\n");
  ::chmod(program.c_str(), 0700);
  ::setenv(mail::SendmailVariable, program.c_str(), 1);
  // No text, blanks only, and a text with an unfinished address; each must end with status -1 and
  // an explanation.
  for (const char* recipients : {"", "  ", "ikke en adresse <"}) {
    mail::TMailMessage m = Advice();
    m.Recipients = recipients;
    const mail::TSendResult result = mail::SendThroughSendmail(m);
    EXPECT_FALSE(result.Sent) << recipients;
    EXPECT_EQ(result.ExitStatus, -1) << recipients;
    EXPECT_FALSE(result.Message().empty()) << recipients;
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the program ran";
}

TEST_F(Sendmail, MissingProgramIsAFailedSend) {
  ::setenv(mail::SendmailVariable, File("no-such-sendmail").c_str(), 1);
  EXPECT_EQ(mail::SendmailPath(), File("no-such-sendmail"));
  const mail::TSendResult result = mail::SendThroughSendmail(Advice());
  EXPECT_FALSE(result.Sent);
  EXPECT_EQ(result.ExitStatus, -1);
  EXPECT_NE(result.ErrorOutput.find("no-such-sendmail"), std::string::npos) << result.ErrorOutput;
}

TEST(SendmailPath, DefaultsToTheSystemProgram) {
  const char* saved = std::getenv(mail::SendmailVariable);
  // Copied, because setenv may invalidate the text getenv returned; afterwards saved serves only
  // as a test for null.
  const std::string keep = saved != nullptr ? saved : "";
  ::setenv(mail::SendmailVariable, "", 1);
  EXPECT_EQ(mail::SendmailPath(), "/usr/sbin/sendmail");
  // A variable that was not set is removed again, since set to empty is a different state.
  if (saved != nullptr)
    ::setenv(mail::SendmailVariable, keep.c_str(), 1);
  else
    ::unsetenv(mail::SendmailVariable);
}

}  // namespace
