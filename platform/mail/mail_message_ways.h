#pragma once

// The two ways BuildMessage builds a message, open to the tests that hold
// them to the same bytes. Both take the message's date and the random part
// of its Message-ID from the caller, so that two builds can be compared.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/mail/mail_message.h"

namespace mail {

// What differs from one build of a message to the next.
struct TMessageStamp {
  // The Date header's time, seconds since 1970 (UTC), shown in the local
  // time zone.
  std::int64_t UnixTime = 0;
  // The Message-ID's part before "@"; the sender's domain follows.
  std::string IdPart;
};

// The message through GMime's object model: every message BuildMessage
// takes, with attachments, organisation and any recipient list.
std::string BuildMessageWithGMime(const TMailMessage& Message, TLineEnd LineEnd,
                                  const TMessageStamp& Stamp);

// The same bytes written directly for the common plain-text message: no
// attachment, no organisation, recipients that are bare addresses of
// letters, digits and "._+-" on a To line that needs no folding. The sender
// and subject header lines are GMime's own, built once for each sender,
// name and subject and kept; the body is quoted-printable by GMime's
// encoder. Nothing when the message is not of that kind.
std::optional<std::string> BuildPlainTextMessage(const TMailMessage& Message, TLineEnd LineEnd,
                                                 const TMessageStamp& Stamp);

}  // namespace mail
