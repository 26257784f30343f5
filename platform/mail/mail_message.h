#pragma once

#include <string>
#include <vector>

namespace mail {

// A file sent with a message: its name as the recipient sees it, its MIME
// type ("application/pdf") and its bytes.
struct TAttachment {
  std::string FileName;
  std::string ContentType;
  std::string Bytes;
};

// One message as the application hands it over. Texts are UTF-8.
// Recipients: one address or several separated by "," or ";" (a name before
// an address in angle brackets is allowed).
struct TMailMessage {
  std::string FromName;
  std::string FromAddress;
  // The sender's company; sent as the Organization header when not empty.
  std::string Organization;
  std::string Recipients;
  std::string Subject;
  // Plain text; lines end with CR LF, LF or a lone CR.
  std::string Body;
  std::vector<TAttachment> Attachments;
};

// How the lines of a built message end: LF for the sendmail program, CR LF
// on the wire of SMTP.
enum class TLineEnd { LF, CRLF };

// The message in Internet message form, its lines ending as LineEnd says:
// From, To, Subject (RFC 2047 where it is not ASCII),
// Date, Message-ID, MIME-Version and Organization headers; the body as
// text/plain in UTF-8, quoted-printable; each attachment base64 in a
// multipart/mixed message. A line break or another control character in the
// sender's name, the organisation, the subject or a file name becomes a
// blank: no text starts a header of its own. Raises rtl::Exception for a
// recipient list that cannot be read or holds no address, and for a sender
// address that is not one address.
std::string BuildMessage(const TMailMessage& Message, TLineEnd LineEnd = TLineEnd::LF);

// The bare addresses of a recipient list ("a@b.dk"), in its order; empty when
// the text holds none. Raises rtl::Exception when the text cannot be read as
// addresses.
std::vector<std::string> RecipientAddresses(const std::string& Recipients);

}  // namespace mail
