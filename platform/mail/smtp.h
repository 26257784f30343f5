#pragma once

#include <string>
#include <vector>

#include "platform/mail/mail_message.h"

namespace mail {

// The server of one send and how to log in to it.
struct TSmtpSettings {
  std::string Host;
  int Port = 25;
  // Empty: no AUTH. Otherwise AUTH with the mechanism the client finds best
  // among those the server offers.
  std::string User;
  std::string Password;
};

// Options of the layer, the same for every send of the process.
struct TSmtpOptions {
  // The longest wait for the connection and, after that, for each reply of
  // the server (and for any progress while the message goes out).
  long TimeoutSeconds = 30;
  // A file of CA certificates that takes the place of the system's bundle
  // file (tests trust their own CA this way); empty: the system's store.
  std::string CaFile;
};
void SetSmtpOptions(const TSmtpOptions& Options);
TSmtpOptions SmtpOptions();

// How a send over SMTP ended. Sent only when the server accepted every
// recipient and the message.
struct TSmtpResult {
  bool Sent = false;
  // Empty when sent; else the server's refusal as it stood, the client's
  // own text, or ours for input refused before connecting.
  std::string Error;
};

// The most recipients (To and blind copies together) of one message.
inline constexpr std::size_t MaxSmtpRecipients = 100;

// An address list as the SMTP route takes it: split at ";" and ",", each
// item trimmed of blanks, empty items dropped. Raises rtl::Exception for an
// item without "@", with nothing before or after its last "@", or with a
// blank, a control character or one of < > ( ) " \ inside.
std::vector<std::string> SmtpAddresses(const std::string& Text);

// Sends Message over SMTP to the server of Settings on a connection of its
// own, closed when the send ends: STARTTLS when the server offers it, with
// the server's certificate verified (a certificate that fails is a failed
// send), plain SMTP when it does not; AUTH when the user is not empty; MAIL
// FROM the sender's address; RCPT TO every recipient and every address of
// BlindCopies, which go into the envelope alone, never into a header; the
// message built as BuildMessage builds it, its lines ending in CR LF.
//
// Refused without connecting: a CR, LF or NUL in the sender's address or
// name, the subject, the recipients or the blind copies; an address that
// SmtpAddresses refuses; a sender that is not one address; no recipient;
// more than MaxSmtpRecipients; an empty host or one that cannot be a host
// name; a port outside 1-65535.
TSmtpResult SendThroughSmtp(const TSmtpSettings& Settings, const TMailMessage& Message,
                            const std::string& BlindCopies);

}  // namespace mail
