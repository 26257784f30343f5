#pragma once

// An SMTP server on 127.0.0.1 for benchmarks that answers every command at
// once and keeps nothing: what a send costs the client is measured, not what
// a server does with the message. One thread serves one connection at a
// time (clients here send one after the other).
//
//   TSmtpSink sink;            // listens at sink.Port()
//   ... send messages ...
//   sink.Messages()            // messages whose data ended with "."

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

class TSmtpSink {
 public:
  TSmtpSink() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (FListen < 0 || ::pipe2(FStop, O_CLOEXEC) != 0 ||
        ::bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(FListen, 64) != 0 ||
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("the SMTP sink cannot listen on 127.0.0.1");
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~TSmtpSink() {
    const char stop = 1;
    [[maybe_unused]] const ssize_t n = ::write(FStop[1], &stop, 1);
    FThread.join();
    ::close(FListen);
    ::close(FStop[0]);
    ::close(FStop[1]);
  }
  TSmtpSink(const TSmtpSink&) = delete;
  TSmtpSink& operator=(const TSmtpSink&) = delete;

  int Port() const { return FPort; }
  std::int64_t Messages() const { return FMessages.load(); }

 private:
  // Waits until Fd can be read; false when the sink is to stop.
  bool WaitFor(int Fd) const {
    pollfd fds[2] = {{Fd, POLLIN, 0}, {FStop[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  void Run() {
    while (WaitFor(FListen)) {
      const int client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int on = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      Serve(client);
      ::close(client);
    }
  }

  static bool Reply(int Fd, const std::string& Text) {
    std::size_t sent = 0;
    while (sent < Text.size()) {
      const ssize_t n = ::send(Fd, Text.data() + sent, Text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One connection: commands until QUIT or the client goes.
  void Serve(int Fd) {
    if (!Reply(Fd, "220 sink ESMTP\r\n")) return;
    std::string input;
    bool inData = false;
    // In the data phase: the data so far, after a CR LF that stands for the
    // end of the DATA command (so that "." on the first line ends it too).
    std::string data;
    std::size_t scanned = 0;
    char buffer[16384];
    while (WaitFor(Fd)) {
      const ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      input.append(buffer, static_cast<std::size_t>(n));
      for (;;) {
        if (inData) {
          data += input;
          input.clear();
          const std::size_t end = data.find("\r\n.\r\n", scanned);
          if (end == std::string::npos) {
            scanned = data.size() > 4 ? data.size() - 4 : 0;
            break;
          }
          input = data.substr(end + 5);
          data.clear();
          inData = false;
          ++FMessages;
          if (!Reply(Fd, "250 OK\r\n")) return;
          continue;
        }
        const std::size_t end = input.find("\r\n");
        if (end == std::string::npos) break;
        std::string verb = input.substr(0, std::min<std::size_t>(end, 4));
        input.erase(0, end + 2);
        for (char& c : verb)
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (verb == "EHLO") {
          if (!Reply(Fd, "250-sink\r\n250 8BITMIME\r\n")) return;
        } else if (verb == "HELO" || verb == "MAIL" || verb == "RCPT" || verb == "RSET" ||
                   verb == "NOOP") {
          if (!Reply(Fd, "250 OK\r\n")) return;
        } else if (verb == "DATA") {
          if (!Reply(Fd, "354 End data with <CR><LF>.<CR><LF>\r\n")) return;
          inData = true;
          data = "\r\n";
          scanned = 0;
        } else if (verb == "QUIT") {
          Reply(Fd, "221 Bye\r\n");
          return;
        } else if (!Reply(Fd, "502 Command not implemented\r\n")) {
          return;
        }
      }
    }
  }

  int FListen = -1;
  int FStop[2] = {-1, -1};
  int FPort = 0;
  std::atomic<std::int64_t> FMessages{0};
  std::thread FThread;
};
