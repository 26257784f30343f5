/*
 * Holds the messages that BuildPlainTextMessage composes directly to the bytes that
 * BuildMessageWithGMime gives for the same message, line end and stamp. A fixed stamp stands in
 * for the clock and the random id, without which the two results could not be compared byte for
 * byte. The tests start from one sample message and change its fields: some cases must come out
 * identical, others must be declined by the direct way or raise in both. One test also compares
 * with bytes written by hand, so that an error common to both ways would show.
 */
#include "platform/mail/mail_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/mail/mail_message_ways.h"
#include "platform/rtl/exceptions.h"

namespace mail_message_test {

// Wednesday 5 March 2025 12:00:00 UTC.
const mail::TMessageStamp Stamp{1741176000, "ABCDEFGHIJKLMNOPQRSTUVWX"};

// Two more than the 76 characters a quoted-printable line may have, so the encoder must break it:
// 75 hyphens and "=" on the first line, the remaining 3 on the next.
const std::string Hyphens(78, '-');

// A message the direct way accepts: it has one plain recipient and neither attachments nor an
// organisation, each of which would make BuildPlainTextMessage return nothing. Callers get a copy
// of their own to change.
mail::TMailMessage Advice() {
  mail::TMailMessage m;
  m.FromName = "Ærø Data";
  m.FromAddress = "advis@aeroe.example";
  m.Recipients = "kunde1001@example.dk";
  m.Subject = "Nets transaktioner pr. 14.03.2025";
  m.Body =
      "Konto: 1001\r\nNavn.: Jensen ApS\r\n"
      "Nedenstående transaktioner trækkes/indsættes d. 14.03.2025\r\n" +
      Hyphens + "\r\nFaktura.............: F1            Kr.        1.234,50\r\n" + Hyphens +
      "\r\n\r\n\r\n\r\nMed venlig hilsen\r\nÆrø Data ApS\r\n";
  return m;
}

// The direct way's bytes, which must be GMime's; each line end both ways.
void ExpectSameAsGMime(const mail::TMailMessage& Message, const std::string& Case) {
  for (mail::TLineEnd lineEnd : {mail::TLineEnd::LF, mail::TLineEnd::CRLF}) {
    const std::optional<std::string> direct = mail::BuildPlainTextMessage(Message, lineEnd, Stamp);
    // A failure here leaves this helper before the empty optional is read below, but the caller's
    // loop still goes on to its next case.
    ASSERT_TRUE(direct.has_value()) << Case;
    EXPECT_EQ(*direct, mail::BuildMessageWithGMime(Message, lineEnd, Stamp)) << Case;
  }
}

// The wire form of an advice, written by hand: the sender's name in an
// encoded word, the Danish letters of the body as their UTF-8 bytes, the
// hyphen line broken softly after 75 characters. (The Date line, in the
// local time zone, is held to GMime's by the cases below.)
TEST(PlainTextMessage, AdviceBytesOnTheWire) {
  const std::optional<std::string> bytes =
      mail::BuildPlainTextMessage(Advice(), mail::TLineEnd::CRLF, Stamp);
  ASSERT_TRUE(bytes.has_value());
  const std::string hyphenLine = std::string(75, '-') + "=\r\n---\r\n";
  ASSERT_EQ(bytes->compare(0, 6, "Date: "), 0);
  // The search for the first CR LF skips the Date line, whatever its length; everything after it
  // must match in full, header order included.
  EXPECT_EQ(bytes->substr(bytes->find("\r\n") + 2),
            "From: =?UTF-8?b?w4Zyw7g=?= Data <advis@aeroe.example>\r\n"
            "Subject: Nets transaktioner pr. 14.03.2025\r\n"
            "To: kunde1001@example.dk\r\n"
            "Message-Id: <ABCDEFGHIJKLMNOPQRSTUVWX@aeroe.example>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "Konto: 1001\r\n"
            "Navn.: Jensen ApS\r\n"
            "Nedenst=C3=A5ende transaktioner tr=C3=A6kkes/inds=C3=A6ttes d. 14.03.2025\r\n" +
                hyphenLine + "Faktura.............: F1            Kr.        1.234,50\r\n" +
                hyphenLine + "\r\n\r\n\r\nMed venlig hilsen\r\n=C3=86r=C3=B8 Data ApS\r\n");
}

TEST(PlainTextMessage, BodiesAgreeWithGMime) {
  // The bodies aim at places where the two ways could part. A text without a final line end gets
  // one from the direct way, while an empty body stays empty. Lone CRs become line feeds before
  // encoding. Lines of 76 and 77 characters lie on either side of the length limit. The zero byte
  // is added with an explicit length because it would end a C string.
  const struct {
    const char* Case;
    std::string Body;
  } cases[] = {
      {"advice", Advice().Body},
      {"empty", ""},
      {"no final line end", "Med venlig hilsen"},
      {"lone CR and LF line ends", "a\rb\nc\r\n\rd"},
      {"blanks before line ends", "a \r\nb\t\r\nc  \nd \t"},
      {"line of 76", std::string(76, 'x') + "\r\n"},
      {"line of 77 with a letter at the break", std::string(73, 'x') + "æøå\r\n"},
      {"long Danish line",
       [] {
         std::string s;
         // One round is 6 bytes in UTF-8 and 14 characters encoded, as each Danish letter takes
         // two "=XX" groups; 40 rounds make 560 characters and so need several soft breaks.
         for (int i = 0; i < 40; ++i)
           s += "Ærø ";
         return s + "\r\n";
       }()},
      {"equals signs and dots", ".\r\n..\r\n.Faktura = 3=4\r\n=\r\n"},
      {"control bytes", std::string("a\x01\x7f", 3) + std::string(1, '\0') + "b\r\n"},
      {"blank at a soft break", std::string(74, 'x') + " y\r\n" + std::string(75, 'x') + "\t\r\n"},
  };
  for (const auto& c : cases) {
    mail::TMailMessage m = Advice();
    m.Body = c.Body;
    ExpectSameAsGMime(m, c.Case);
  }
}

TEST(PlainTextMessage, HeadersAgreeWithGMime) {
  // The long recipient is the longest the direct way takes: "To: " is 4 characters, "k@" 2, the
  // run of letters 69 and ".dk" 3, together 78. In the line break case CR LF turns into a single
  // blank, so "Bcc:" stays inside the name. In the last case only the bare address is taken from
  // the From text, and the name comes from FromName.
  const struct {
    const char* Case;
    std::string FromName, FromAddress, Recipients, Subject;
  } cases[] = {
      {"advice", "Ærø Data", "advis@aeroe.example", "kunde1001@example.dk",
       "Nets transaktioner pr. 14.03.2025"},
      {"list with both separators and blanks", "Jensen ApS", "a@b.dk",
       " a.b@x.dk ;c_d+e@y-z.dk,\tf@g.h.dk ,, ;", "Test"},
      {"To line of 78", "", "a@b.dk", "k@" + std::string(69, 'e') + ".dk", "Test"},
      {"no name", "", "advis@aeroe.example", "a@b.dk", "E-Mail test"},
      {"name that needs quotes", "Jensen, \"Bo\" (ApS)", "a@b.dk", "c@d.dk", "Test"},
      {"Danish subject folded", "Bødker Å/S", "opkraevning@boedker.example", "c@d.dk",
       "Formular/Nota fra Bødker Å/S – en lang tekst med æ, ø og å der ikke kan stå på én "
       "linje i hovedet"},
      {"line breaks in name and subject", "Bødker\r\nBcc: x@y.dk", "a@b.dk", "c@d.dk",
       "Nota\nBcc: x@y.dk"},
      {"sender with a name of its own", "Ærø Data", "Ærø <advis@aeroe.example>", "c@d.dk", "Test"},
  };
  for (const auto& c : cases) {
    mail::TMailMessage m = Advice();
    m.FromName = c.FromName;
    m.FromAddress = c.FromAddress;
    m.Recipients = c.Recipients;
    m.Subject = c.Subject;
    ExpectSameAsGMime(m, c.Case);
  }
  // The kept sender and subject lines of one message are never another's.
  mail::TMailMessage other = Advice();
  // Name and subject both differ from the sample while the address stays the same, so a lookup by
  // address alone would return the wrong lines.
  other.Subject = "Nets transaktioner pr. 21.03.2025";
  other.FromName = "Jensen ApS";
  // The first round stores lines for two messages at two line ends, four entries of the eight kept
  // per thread; the second round is answered from them.
  for (int round = 0; round < 2; ++round) {
    ExpectSameAsGMime(Advice(), "first");
    ExpectSameAsGMime(other, "second");
  }
}

// What the direct way leaves to GMime, and the failures both raise alike.
TEST(PlainTextMessage, OtherMessagesGoThroughGMime) {
  // Each change breaks one condition of the direct way. One letter more than the longest recipient
  // above gives a To line of 79. The long domain has 43 characters, so the id with its brackets,
  // the 24-character stamp part and "@" comes to 70, and "Message-Id: " brings the line to 82,
  // past 78. A list of separators leaves no address; the direct way just declines it, and GMime's
  // way is the one that raises.
  const struct {
    const char* Case;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*Change)(mail::TMailMessage&);
  } cases[] = {
      {"attachment",
       [](mail::TMailMessage& m) {
         m.Attachments.push_back({"a.pdf", "application/pdf", "%PDF"});
       }},
      {"organisation", [](mail::TMailMessage& m) { m.Organization = "Ærø Data ApS"; }},
      {"recipient with a name", [](mail::TMailMessage& m) { m.Recipients = "Bo <b@y.dk>"; }},
      {"To line of 79",
       [](mail::TMailMessage& m) { m.Recipients = "k@" + std::string(70, 'e') + ".dk"; }},
      {"letter outside ASCII", [](mail::TMailMessage& m) { m.Recipients = "søren@x.dk"; }},
      {"dot at the start", [](mail::TMailMessage& m) { m.Recipients = ".a@x.dk"; }},
      {"two dots", [](mail::TMailMessage& m) { m.Recipients = "a..b@x.dk"; }},
      {"dot at the end", [](mail::TMailMessage& m) { m.Recipients = "a@x.dk."; }},
      {"no recipient", [](mail::TMailMessage& m) { m.Recipients = " ; "; }},
      {"long Message-ID",
       [](mail::TMailMessage& m) { m.FromAddress = "a@" + std::string(40, 'd') + ".dk"; }},
  };
  for (const auto& c : cases) {
    mail::TMailMessage m = Advice();
    c.Change(m);
    EXPECT_FALSE(mail::BuildPlainTextMessage(m, mail::TLineEnd::CRLF, Stamp).has_value()) << c.Case;
  }
  // The first text holds no address and the second holds two, while exactly one is required. The
  // recipient is still plain, so the direct way gets as far as building the sender's header lines
  // and raises there, before anything is kept for that sender.
  for (const char* sender : {"", "a@b.dk, c@d.dk"}) {
    mail::TMailMessage m = Advice();
    m.FromAddress = sender;
    EXPECT_THROW(mail::BuildPlainTextMessage(m, mail::TLineEnd::CRLF, Stamp), rtl::Exception)
        << sender;
    EXPECT_THROW(mail::BuildMessageWithGMime(m, mail::TLineEnd::CRLF, Stamp), rtl::Exception)
        << sender;
  }
}

}  // namespace mail_message_test
