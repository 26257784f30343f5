#pragma once

#include <string>

#include "platform/mail/mail_message.h"

namespace mail {

// The environment variable that names the sendmail program in place of
// DefaultSendmailPath.
inline constexpr const char* SendmailVariable = "MORVAT_SENDMAIL";
inline constexpr const char* DefaultSendmailPath = "/usr/sbin/sendmail";

// The program in use: the variable's value when set and not empty.
std::string SendmailPath();

// How a hand-over to the sendmail program ended. Sent only when the program
// ran and exited with status 0.
struct TSendResult {
  bool Sent = false;
  // The program's exit status; -1 when it did not run or was ended by a
  // signal or the time limit.
  int ExitStatus = -1;
  // What the program wrote to its error output (and standard output), or
  // our own text when it did not run.
  std::string ErrorOutput;
  // One line for people: empty when sent, else the status and error output.
  std::string Message() const;
};

// Stands in for the system's mail client: builds the message and hands it to
// the sendmail program ("-i -f <sender> -- <recipients>", the message on
// its standard input). A message without recipients, or with a recipient
// list that cannot be read, is refused without running the program. The
// program gets SendTimeoutSeconds to finish; then it is killed and the send
// has failed.
TSendResult SendThroughSendmail(const TMailMessage& Message);

inline constexpr int SendTimeoutSeconds = 120;

}  // namespace mail
