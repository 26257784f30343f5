/*
 * Runs a loopback SMTP server in a child process for mail tests, makes the certificates and ports
 * such tests need, and takes received messages apart. The server object talks to its child through
 * two pipes: the child reports its port on one and ends when the other closes. Received mail comes
 * back through numbered files in the shared folder, which Received reads anew at each call. The
 * raw content can then go through SplitMime, with the header and body decoders applied to its
 * pieces as a test needs them. Objects that hold a process, a socket or an environment variable
 * give it back in their destructors.
 */
#include "testing/mail/smtp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/mail/sendmail.h"

extern char** environ;

namespace mtest {

namespace {

std::string ReadWhole(const std::string& Path, bool& Exists) {
  std::ifstream in(Path, std::ios::binary);
  // Taken before the read, so an empty file still counts as existing; a file that cannot be opened
  // gives an empty text and false instead of an exception.
  Exists = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteWhole(const std::string& Path, const std::string& Text) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out << Text;
  if (!out) throw std::runtime_error("cannot write " + Path);
}

// Changes byte by byte and keeps the length, so an offset found in the result is valid in the
// original text too.
std::string Lower(std::string Text) {
  for (char& c : Text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Text;
}

// The lines of a text, each without its CR LF or LF.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> out;
  // A final line end adds no empty line, but empty lines inside stay: "a\r\n\r\nb\n" gives "a", ""
  // and "b".
  std::size_t start = 0;
  while (start < Text.size()) {
    std::size_t end = Text.find('\n', start);
    if (end == std::string::npos) end = Text.size();
    std::string line = Text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Headers (folded lines joined) and body of one entity.
TMimePart SplitEntity(const std::string& Text) {
  TMimePart part;
  std::size_t pos = 0;
  while (pos < Text.size()) {
    std::size_t end = Text.find('\n', pos);
    if (end == std::string::npos) end = Text.size();
    std::string line = Text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // After a last line without LF this is one past Text.size(), which is why the loop and the
    // body test below both compare with "<" before using it.
    pos = end + 1;
    // The first empty line ends the headers and belongs to neither side; later empty lines stay in
    // the body.
    if (line.empty()) break;
    // A continuation keeps its leading blank, so "Subject: a" and " b" join to "Subject: a b".
    // With no header before it, such a line is stored as a header of its own.
    if ((line[0] == ' ' || line[0] == '\t') && !part.Headers.empty())
      part.Headers.back() += line;
    else
      part.Headers.push_back(line);
  }
  part.Body = pos < Text.size() ? Text.substr(pos) : std::string();
  return part;
}

}  // namespace

std::string TMimePart::Header(const std::string& Name) const {
  // The colon is part of the comparison, so asking for "To" does not match "Topic: x". The first
  // matching header wins, and the blanks after the colon are skipped.
  const std::string wanted = Lower(Name) + ":";
  for (const std::string& h : Headers)
    if (Lower(h.substr(0, wanted.size())) == wanted) {
      std::size_t start = wanted.size();
      while (start < h.size() && (h[start] == ' ' || h[start] == '\t'))
        ++start;
      return h.substr(start);
    }
  return {};
}

TMimeMessage SplitMime(const std::string& Content) {
  TMimeMessage message;
  message.Top = SplitEntity(Content);
  const std::string type = message.Top.Header("Content-Type");
  // The search runs on a lower-case copy, but the boundary is cut from the original text, because
  // boundaries are case-sensitive. The 9 below is the length of "boundary=".
  const std::size_t at = Lower(type).find("boundary=");
  if (Lower(type).rfind("multipart/", 0) != 0 || at == std::string::npos) return message;
  std::string boundary = type.substr(at + 9);
  if (!boundary.empty() && boundary[0] == '"') {
    // For "ab"; x with its quotes, the closing quote is at 3, so two characters from position 1
    // are taken: ab. An unquoted value ends at the first semicolon or blank instead.
    boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  } else {
    const std::size_t stop = boundary.find_first_of("; \t");
    if (stop != std::string::npos) boundary.resize(stop);
  }
  const std::string delimiter = "--" + boundary;
  std::string current;
  // False before the first delimiter and after the closing one, so the text around the parts is
  // dropped. A part is stored when the next delimiter arrives; one left open at the end of the
  // text is not.
  bool inside = false;
  for (const std::string& line : Lines(message.Top.Body)) {
    if (line == delimiter || line == delimiter + "--") {
      if (inside) {
        // The line end before a delimiter belongs to the delimiter, not to the part. Lines are
        // rejoined with LF alone, so part bodies have LF where Top.Body may still have CR LF.
        if (!current.empty() && current.back() == '\n') current.pop_back();
        message.Parts.push_back(SplitEntity(current));
      }
      current.clear();
      inside = line == delimiter;
      continue;
    }
    if (inside) current += line + "\n";
  }
  return message;
}

std::string DecodeBase64(const std::string& Text) {
  std::string out;
  // Works as a queue: six bits enter per character and eight leave once there are enough. "TWE="
  // gives 'M' after W with 4 bits left over, then 'a' after E with 2 left, which are dropped. Old
  // high bits shift out of the unsigned value harmlessly.
  unsigned bits = 0;
  int count = 0;
  for (char c : Text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

std::string DecodeQuotedPrintable(const std::string& Text) {
  std::string out;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    // Every bare CR is dropped, so CR LF in the text comes out as LF.
    if (Text[i] == '\r') continue;
    if (Text[i] != '=') {
      out += Text[i];
      continue;
    }
    if (i + 1 < Text.size() && (Text[i + 1] == '\n' || Text[i + 1] == '\r')) {
      // Skips the line end after "=": two characters for CR LF, one for a lone CR or LF. The
      // loop's own increment accounts for the "=" itself.
      i += Text[i + 1] == '\r' && i + 2 < Text.size() && Text[i + 2] == '\n' ? 2 : 1;
      continue;
    }
    // Two characters must follow to form a byte, as in "=C3" for 0xC3; an "=" too near the end
    // adds nothing.
    if (i + 2 < Text.size()) {
      out += static_cast<char>(std::stoi(Text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

std::string DecodeHeader(const std::string& Value) {
  std::string out;
  std::size_t pos = 0;
  bool lastEncoded = false;
  while (pos < Value.size()) {
    const std::size_t start = Value.find("=?", pos);
    // Finds the marks of "=?charset?encoding?text?=" one after another; once one is missing, the
    // rest stay npos. The closing "?=" is sought after q2, since in "=?utf-8?q?=41?=" the question
    // mark at q2 and the "=" of "=41" would otherwise look like the end.
    std::size_t q1 = start == std::string::npos ? start : Value.find('?', start + 2);
    std::size_t q2 = q1 == std::string::npos ? q1 : Value.find('?', q1 + 1);
    std::size_t end = q2 == std::string::npos ? q2 : Value.find("?=", q2 + 1);
    // No complete encoded word is left, so the rest is copied as it stands.
    if (end == std::string::npos) {
      out += Value.substr(pos);
      break;
    }
    std::string between = Value.substr(pos, start - pos);
    // Blanks between two encoded words only separate them and are dropped; other text keeps its
    // blanks. "=?utf-8?b?YQ==?= =?utf-8?b?Yg==?=" gives "ab".
    if (!(lastEncoded && between.find_first_not_of(" \t") == std::string::npos)) out += between;
    const char encoding =
        static_cast<char>(std::tolower(static_cast<unsigned char>(Value[q1 + 1])));
    std::string text = Value.substr(q2 + 1, end - q2 - 1);
    // The charset is not looked at: the result holds the bytes as they were encoded. Encodings
    // other than b are read as q.
    if (encoding == 'b') {
      out += DecodeBase64(text);
    } else {
      // Underscores become spaces before the "=XX" codes are decoded, so an underscore written as
      // "=5F" survives: "a_b=5F" gives "a b_".
      for (char& c : text)
        if (c == '_') c = ' ';
      out += DecodeQuotedPrintable(text);
    }
    lastEncoded = true;
    pos = end + 2;
  }
  return out;
}

TLoopbackSmtpServer::TLoopbackSmtpServer(const std::string& Folder,
                                         const TSmtpServerOptions& Options)
    : FFolder(Folder) {
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child held a copy of the
  // write end of its own input, closing FStdin would never show it an end of file. The copies that
  // dup2 puts at 0 and 1 stay open across the exec.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Debian's Python, which has python3-aiosmtpd, whatever python3 the PATH
  // finds first.
  std::string python = "/usr/bin/python3", script = MORVAT_SMTP_SERVER_SCRIPT;
  std::vector<std::string> args = {python, script, FFolder};
  if (!Options.User.empty())
    args.insert(args.end(), {"--user", Options.User, "--password", Options.Password});
  if (Options.RequireAuth) args.push_back("--require-auth");
  if (!Options.CertificateFile.empty())
    args.insert(args.end(), {"--starttls", Options.CertificateFile, Options.KeyFile});
  if (Options.RefuseData) args.push_back("--refuse-data");
  if (Options.Silent) args.push_back("--silent");
  // The pointers refer to the strings in args, so args must not change between here and the spawn.
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Held open for as long as the server should run. The child's two ends are closed here in the
  // parent, so that a child that dies shows up as end of file on out[0].
  FStdin = in[1];
  // The destructor does not run when a constructor throws, so the remaining pipe ends are closed
  // by hand.
  if (spawned != 0) {
    ::close(out[0]);
    ::close(FStdin);
    FStdin = -1;
    FPid = -1;
    throw std::runtime_error("cannot start " + python);
  }
  // The port line; the server writes it as soon as it listens.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The port may arrive in pieces, so bytes are gathered up to the line end. Each poll waits a
  // second at most, which lets the deadline be checked even when the child stays quiet; a read of
  // 0 means that it closed its output.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd = {out[0], POLLIN, 0};
    if (::poll(&fd, 1, 1000) <= 0) continue;
    char buffer[64];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // atoi stops at the line end, so "40321\n" gives 40321; no output or no number gives 0, which
  // counts as a failed start.
  FPort = std::atoi(line.c_str());
  if (FPort <= 0) {
    // Called explicitly because the destructor will not run, and the child may still be alive.
    Stop();
    throw std::runtime_error("the SMTP server did not start (python3-aiosmtpd missing?)");
  }
}

TLoopbackSmtpServer::~TLoopbackSmtpServer() {
  Stop();
}

// Asks first and forces later: closes the child's input, gives it 10 seconds to end, then kills
// it. Both members go back to -1, so a second call does nothing.
void TLoopbackSmtpServer::Stop() {
  if (FStdin >= 0) ::close(FStdin);  // the server ends when its input closes
  FStdin = -1;
  if (FPid > 0) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // 0 means still running. Once the child has ended this call also reaps it, so no zombie is
    // left behind.
    while (::waitpid(FPid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &status, 0);
        break;
      }
      ::usleep(10000);
    }
  }
  FPid = -1;
}

std::vector<TReceivedMail> TLoopbackSmtpServer::Received() const {
  std::vector<TReceivedMail> out;
  // Files are numbered from 1 without gaps, and the first missing .env file ends the list. A gap
  // would hide the messages after it.
  for (int n = 1;; ++n) {
    bool exists = false;
    const std::string envelope = ReadWhole(FFolder + "/" + std::to_string(n) + ".env", exists);
    if (!exists) break;
    TReceivedMail mail;
    std::vector<std::string> lines = Lines(envelope);
    // The first line of the envelope is the sender and each further line a recipient.
    if (!lines.empty()) {
      mail.From = lines[0];
      mail.Recipients.assign(lines.begin() + 1, lines.end());
    }
    mail.Content = ReadWhole(FFolder + "/" + std::to_string(n) + ".eml", exists);
    const std::vector<std::string> session =
        Lines(ReadWhole(FFolder + "/" + std::to_string(n) + ".session", exists));
    // The first line of the session file is the user and may be empty; the second is "tls" for an
    // encrypted session. If the file is missing, the defaults stay.
    if (!session.empty()) mail.AuthUser = session[0];
    mail.Tls = session.size() > 1 && session[1] == "tls";
    out.push_back(std::move(mail));
  }
  return out;
}

namespace {

// Runs a program with its arguments, its output into Log; raises when it
// does not end with status 0.
void RunChecked(std::vector<std::string> Args, const std::string& Log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened for appending, because several commands share one log. Standard error is then pointed
  // at the same file, so error messages land there too.
  posix_spawn_file_actions_addopen(&actions, 1, Log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (std::string& a : Args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + Args[0]);
  int status = 0;
  // A signal can interrupt the wait before the child has ended; only then is it repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An end by a signal counts as failure as well. The exception carries the whole log, including
  // output of earlier commands.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    bool exists = false;
    throw std::runtime_error(Args[0] + " failed: " + ReadWhole(Log, exists));
  }
}

}  // namespace

// Writes one configuration with a section of extensions for each kind of certificate, then runs
// openssl for two self-signed CAs and two server certificates. The first failing command ends it
// with an exception.
TTestCertificates MakeTestCertificates(const std::string& Folder) {
  const std::string config = Folder + "/certificates.cnf";
  WriteWhole(config,
             "[req]\n"
             "distinguished_name = dn\n"
             "prompt = no\n"
             "[dn]\n"
             "CN = unused\n"
             "[ca]\n"
             "basicConstraints = critical,CA:TRUE\n"
             "keyUsage = critical,keyCertSign,cRLSign\n"
             "subjectKeyIdentifier = hash\n"
             "[server]\n"
             "basicConstraints = CA:FALSE\n"
             "keyUsage = critical,digitalSignature\n"
             "extendedKeyUsage = serverAuth\n"
             "subjectKeyIdentifier = hash\n"
             "authorityKeyIdentifier = keyid\n"
             "subjectAltName = IP:127.0.0.1,DNS:localhost\n"
             "[otherhost]\n"
             "basicConstraints = CA:FALSE\n"
             "keyUsage = critical,digitalSignature\n"
             "extendedKeyUsage = serverAuth\n"
             "subjectKeyIdentifier = hash\n"
             "authorityKeyIdentifier = keyid\n"
             "subjectAltName = DNS:mail.example.invalid\n");
  const std::string log = Folder + "/openssl.log";
  const auto ca = [&](const std::string& Name) {
    RunChecked({"openssl",
                "req",
                "-x509",
                "-config",
                config,
                "-extensions",
                "ca",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                Folder + "/" + Name + ".key",
                "-out",
                Folder + "/" + Name + ".pem",
                "-days",
                "2",
                "-subj",
                "/CN=" + Name},
               log);
  };
  // Makes a key and a signing request, then has test-ca sign it. The extensions come from Section
  // at the signing step, which decides the host names the certificate is good for.
  const auto server = [&](const std::string& Name, const std::string& Section, int Serial) {
    const std::string base = Folder + "/" + Name;
    RunChecked({"openssl", "req", "-new", "-config", config, "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key", "-out",
                base + ".csr", "-subj", "/CN=" + Name},
               log);
    RunChecked({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", Folder + "/test-ca.pem",
                "-CAkey", Folder + "/test-ca.key", "-set_serial", std::to_string(Serial), "-out",
                base + ".pem", "-days", "2", "-extfile", config, "-extensions", Section},
               log);
  };
  // The servers are signed with the files of test-ca, so it must be made first. Serials 2 and 3
  // differ because both come from the same CA.
  ca("test-ca");
  ca("stranger-ca");
  server("server", "server", 2);
  server("otherhost", "otherhost", 3);
  TTestCertificates out;
  out.CaFile = Folder + "/test-ca.pem";
  out.ServerCertificate = Folder + "/server.pem";
  out.ServerKey = Folder + "/server.key";
  out.OtherHostCertificate = Folder + "/otherhost.pem";
  out.OtherHostKey = Folder + "/otherhost.key";
  out.StrangerCaFile = Folder + "/stranger-ca.pem";
  return out;
}

TIdlePort::TIdlePort() {
  FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (FSocket < 0 || ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(FSocket, 16) != 0 ||
      ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  FPort = ntohs(address.sin_port);
}

TIdlePort::~TIdlePort() {
  if (FSocket >= 0) ::close(FSocket);
}

// Asks without waiting (timeout 0). A listening socket is readable when a connection is queued,
// and nothing here takes it out.
bool TIdlePort::PendingConnection() const {
  pollfd fd = {FSocket, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

int ClosedPort() {
  int port = 0;
  {
    // The inner block ends the object and closes its socket before the number is returned.
    TIdlePort idle;
    port = idle.Port();
  }
  return port;
}

TMsmtpSendmail::TMsmtpSendmail(const std::string& Folder, int Port) {
  const std::string config = Folder + "/msmtprc";
  WriteWhole(config,
             "defaults\n"
             "auth off\n"
             "tls off\n"
             "account default\n"
             "host 127.0.0.1\n"
             "port " +
                 std::to_string(Port) +
                 "\n"
                 "timeout 30\n");
  ::chmod(config.c_str(), 0600);
  FProgram = Folder + "/sendmail";
  // exec puts msmtp in the place of the shell, so its exit status reaches the caller directly;
  // "$@" passes the caller's arguments on unchanged.
  WriteWhole(FProgram, "#!/bin/sh\nexec msmtp -C '" + config + "' \"$@\"\n");
  ::chmod(FProgram.c_str(), 0700);
  // Copied before setenv below, which may invalidate the pointer that getenv returned.
  if (const char* previous = std::getenv(mail::SendmailVariable)) {
    FHadPrevious = true;
    FPrevious = previous;
  }
  ::setenv(mail::SendmailVariable, FProgram.c_str(), 1);
}

// FHadPrevious tells an unset variable from an empty one. The variable belongs to the whole
// process, so nested objects must end in reverse order to restore it properly.
TMsmtpSendmail::~TMsmtpSendmail() {
  if (FHadPrevious)
    ::setenv(mail::SendmailVariable, FPrevious.c_str(), 1);
  else
    ::unsetenv(mail::SendmailVariable);
}

}  // namespace mtest
