#include "testing/mail/smtp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

std::string Lower(std::string Text) {
  for (char& c : Text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Text;
}

// The lines of a text, each without its CR LF or LF.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> out;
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
    pos = end + 1;
    if (line.empty()) break;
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
  const std::size_t at = Lower(type).find("boundary=");
  if (Lower(type).rfind("multipart/", 0) != 0 || at == std::string::npos) return message;
  std::string boundary = type.substr(at + 9);
  if (!boundary.empty() && boundary[0] == '"') {
    boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  } else {
    const std::size_t stop = boundary.find_first_of("; \t");
    if (stop != std::string::npos) boundary.resize(stop);
  }
  const std::string delimiter = "--" + boundary;
  std::string current;
  bool inside = false;
  for (const std::string& line : Lines(message.Top.Body)) {
    if (line == delimiter || line == delimiter + "--") {
      if (inside) {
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
    if (Text[i] == '\r') continue;
    if (Text[i] != '=') {
      out += Text[i];
      continue;
    }
    if (i + 1 < Text.size() && (Text[i + 1] == '\n' || Text[i + 1] == '\r')) {
      i += Text[i + 1] == '\r' && i + 2 < Text.size() && Text[i + 2] == '\n' ? 2 : 1;
      continue;
    }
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
    std::size_t q1 = start == std::string::npos ? start : Value.find('?', start + 2);
    std::size_t q2 = q1 == std::string::npos ? q1 : Value.find('?', q1 + 1);
    std::size_t end = q2 == std::string::npos ? q2 : Value.find("?=", q2 + 1);
    if (end == std::string::npos) {
      out += Value.substr(pos);
      break;
    }
    std::string between = Value.substr(pos, start - pos);
    if (!(lastEncoded && between.find_first_not_of(" \t") == std::string::npos)) out += between;
    const char encoding =
        static_cast<char>(std::tolower(static_cast<unsigned char>(Value[q1 + 1])));
    std::string text = Value.substr(q2 + 1, end - q2 - 1);
    if (encoding == 'b') {
      out += DecodeBase64(text);
    } else {
      for (char& c : text)
        if (c == '_') c = ' ';
      out += DecodeQuotedPrintable(text);
    }
    lastEncoded = true;
    pos = end + 2;
  }
  return out;
}

TLoopbackSmtpServer::TLoopbackSmtpServer(const std::string& Folder) : FFolder(Folder) {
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
  char* argv[] = {python.data(), script.data(), FFolder.data(), nullptr};
  const int spawned = posix_spawn(&FPid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  FStdin = in[1];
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
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd = {out[0], POLLIN, 0};
    if (::poll(&fd, 1, 1000) <= 0) continue;
    char buffer[64];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  FPort = std::atoi(line.c_str());
  if (FPort <= 0) {
    Stop();
    throw std::runtime_error("the SMTP server did not start (python3-aiosmtpd missing?)");
  }
}

TLoopbackSmtpServer::~TLoopbackSmtpServer() {
  Stop();
}

void TLoopbackSmtpServer::Stop() {
  if (FStdin >= 0) ::close(FStdin);  // the server ends when its input closes
  FStdin = -1;
  if (FPid > 0) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
  for (int n = 1;; ++n) {
    bool exists = false;
    const std::string envelope = ReadWhole(FFolder + "/" + std::to_string(n) + ".env", exists);
    if (!exists) break;
    TReceivedMail mail;
    std::vector<std::string> lines = Lines(envelope);
    if (!lines.empty()) {
      mail.From = lines[0];
      mail.Recipients.assign(lines.begin() + 1, lines.end());
    }
    mail.Content = ReadWhole(FFolder + "/" + std::to_string(n) + ".eml", exists);
    out.push_back(std::move(mail));
  }
  return out;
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
  WriteWhole(FProgram, "#!/bin/sh\nexec msmtp -C '" + config + "' \"$@\"\n");
  ::chmod(FProgram.c_str(), 0700);
  if (const char* previous = std::getenv(mail::SendmailVariable)) {
    FHadPrevious = true;
    FPrevious = previous;
  }
  ::setenv(mail::SendmailVariable, FProgram.c_str(), 1);
}

TMsmtpSendmail::~TMsmtpSendmail() {
  if (FHadPrevious)
    ::setenv(mail::SendmailVariable, FPrevious.c_str(), 1);
  else
    ::unsetenv(mail::SendmailVariable);
}

}  // namespace mtest
