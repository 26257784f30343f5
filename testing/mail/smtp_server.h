#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mtest {

// A message as the loopback server received it.
struct TReceivedMail {
  std::string From;
  std::vector<std::string> Recipients;
  // The bytes of the DATA phase as they came.
  std::string Content;
};

// A real SMTP server on 127.0.0.1 at a free port: python3-aiosmtpd in a
// child process (testing/mail/smtp_server.py), keeping each message it
// accepts in a folder of its own. A recipient whose address holds "refuse"
// is refused with 550. The server ends with the object.
class TLoopbackSmtpServer {
 public:
  // Folder: where the received messages go (it must exist).
  explicit TLoopbackSmtpServer(const std::string& Folder);
  ~TLoopbackSmtpServer();
  TLoopbackSmtpServer(const TLoopbackSmtpServer&) = delete;
  TLoopbackSmtpServer& operator=(const TLoopbackSmtpServer&) = delete;

  int Port() const { return FPort; }
  // Every message received so far, first first. A message is complete
  // before the server accepts it, so one that a client saw accepted is here.
  std::vector<TReceivedMail> Received() const;

 private:
  void Stop();

  std::string FFolder;
  pid_t FPid = -1;
  int FStdin = -1;
  int FPort = 0;
};

// msmtp set up as the sendmail program for the server: a configuration file
// and a small script that runs msmtp with it, in Folder. While the object
// lives, the mail layer's sendmail variable names the script; the previous
// value comes back after.
class TMsmtpSendmail {
 public:
  TMsmtpSendmail(const std::string& Folder, int Port);
  ~TMsmtpSendmail();
  TMsmtpSendmail(const TMsmtpSendmail&) = delete;
  TMsmtpSendmail& operator=(const TMsmtpSendmail&) = delete;

  const std::string& Program() const { return FProgram; }

 private:
  std::string FProgram;
  bool FHadPrevious = false;
  std::string FPrevious;
};

// One part of a MIME message: its header lines (unfolded, as they stand)
// and its body as it came (before any transfer decoding).
struct TMimePart {
  std::vector<std::string> Headers;
  std::string Body;
  // The value of a header, by name without regard to case; empty when absent.
  std::string Header(const std::string& Name) const;
};
// The message's own headers and body (Parts empty), or, for a multipart
// message, its headers and its parts one level down.
struct TMimeMessage {
  TMimePart Top;
  std::vector<TMimePart> Parts;
};
TMimeMessage SplitMime(const std::string& Content);

// A Base64 text decoded (line breaks and other non-alphabet bytes skipped).
std::string DecodeBase64(const std::string& Text);
// A quoted-printable text decoded (soft line breaks removed).
std::string DecodeQuotedPrintable(const std::string& Text);
// A header value with its RFC 2047 encoded words ("=?utf-8?b?...?=",
// "=?utf-8?q?...?=") decoded to their bytes; blanks between two encoded words
// dropped.
std::string DecodeHeader(const std::string& Value);

}  // namespace mtest
