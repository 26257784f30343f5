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
  // The user that logged in with AUTH; empty when none did.
  std::string AuthUser;
  // Whether the message came after STARTTLS.
  bool Tls = false;
};

// How the loopback server behaves (by default: plain SMTP, no AUTH, every
// message accepted).
struct TSmtpServerOptions {
  // AUTH offered, taking this user and password alone.
  std::string User;
  std::string Password;
  // MAIL refused until AUTH has succeeded.
  bool RequireAuth = false;
  // STARTTLS offered with this certificate and key (PEM files), and
  // required before AUTH and MAIL.
  std::string CertificateFile;
  std::string KeyFile;
  // Every message refused after its data, with 554.
  bool RefuseData = false;
  // Connections accepted and never answered.
  bool Silent = false;
};

// A real SMTP server on 127.0.0.1 at a free port: python3-aiosmtpd in a
// child process (testing/mail/smtp_server.py), keeping each message it
// accepts in a folder of its own. A recipient whose address holds "refuse"
// is refused with 550. The server ends with the object.
class TLoopbackSmtpServer {
 public:
  // Folder: where the received messages go (it must exist).
  explicit TLoopbackSmtpServer(const std::string& Folder, const TSmtpServerOptions& Options = {});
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

// A CA and server certificates made for one test with the openssl program
// (EC keys, valid for two days), PEM files in a folder.
struct TTestCertificates {
  // The CA that signed the server certificates.
  std::string CaFile;
  // A certificate and key for 127.0.0.1 and localhost, signed by the CA.
  std::string ServerCertificate;
  std::string ServerKey;
  // A certificate and key signed by the CA for another host name alone.
  std::string OtherHostCertificate;
  std::string OtherHostKey;
  // A second CA that signed nothing here.
  std::string StrangerCaFile;
};
TTestCertificates MakeTestCertificates(const std::string& Folder);

// A TCP port on 127.0.0.1 that listens and never accepts: a client that
// connects is left in the queue, where PendingConnection finds it.
class TIdlePort {
 public:
  TIdlePort();
  ~TIdlePort();
  TIdlePort(const TIdlePort&) = delete;
  TIdlePort& operator=(const TIdlePort&) = delete;

  int Port() const { return FPort; }
  // Whether a client has connected (and waits in the queue).
  bool PendingConnection() const;

 private:
  int FSocket = -1;
  int FPort = 0;
};

// A port on 127.0.0.1 at which nothing listens (one that was free a moment
// ago).
int ClosedPort();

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
