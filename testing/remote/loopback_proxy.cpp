#include "testing/remote/loopback_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "testing/remote/raw_frame_client.h"

namespace mtest {

namespace {

// Where a message keeps its total size and its code (after the 16-byte
// signature: the total, the compression byte, the code).
constexpr std::size_t TotalOffset = 16;
constexpr std::size_t CodeOffset = 21;
constexpr std::size_t HeaderBytes = 27;
// Larger than any message the server or the client sends.
constexpr std::uint32_t LargestMessage = 300u << 20;

bool ReceiveExactly(int Socket, std::uint8_t* Bytes, std::size_t Count) {
  while (Count > 0) {
    const ssize_t got = recv(Socket, Bytes, Count, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    Bytes += got;
    Count -= static_cast<std::size_t>(got);
  }
  return true;
}

bool SendExactly(int Socket, const std::uint8_t* Bytes, std::size_t Count) {
  while (Count > 0) {
    const ssize_t sent = send(Socket, Bytes, Count, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    Bytes += sent;
    Count -= static_cast<std::size_t>(sent);
  }
  return true;
}

// One whole message; false when the connection ended or the size is not a
// message's.
bool ReceiveMessage(int Socket, TBytes& Message) {
  Message.resize(TotalOffset + 4);
  if (!ReceiveExactly(Socket, Message.data(), Message.size())) return false;
  std::uint32_t total = 0;
  for (int i = 0; i < 4; ++i)
    total |= static_cast<std::uint32_t>(Message[TotalOffset + i]) << (8 * i);
  if (total < HeaderBytes || total > LargestMessage) return false;
  Message.resize(total);
  return ReceiveExactly(Socket, Message.data() + TotalOffset + 4, total - TotalOffset - 4);
}

// Numbers the recorded connections of all proxies of the process.
std::atomic<int> RecordedConnections{0};

int ConnectTo(int Port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(Port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// A client's connection and the proxy's connection to the server for it,
// each direction served by a thread of its own. The sockets are shut down
// to end both threads, and closed only once both have left.
struct TLoopbackProxy::TPair {
  int Client = -1;
  int Server = -1;
  // The reply to the request just passed is to be held back.
  std::atomic<bool> HoldReply{false};
  // Where the requests are written down; null when they are not.
  std::FILE* Record = nullptr;
  std::thread Requests;
  std::thread Replies;

  void ShutDown() {
    shutdown(Client, SHUT_RDWR);
    shutdown(Server, SHUT_RDWR);
  }
};

TLoopbackProxy::TLoopbackProxy(int ServerPort) : FServerPort(ServerPort) {
  FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(FListener, 0) << std::strerror(errno);
  const int on = 1;
  setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(FListener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  EXPECT_EQ(listen(FListener, 16), 0) << std::strerror(errno);
  socklen_t length = sizeof address;
  getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
  FPort = ntohs(address.sin_port);
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

TLoopbackProxy::~TLoopbackProxy() {
  FStopping = true;
  // Wakes the blocked accept.
  shutdown(FListener, SHUT_RDWR);
  FAcceptThread.join();
  close(FListener);
  std::vector<std::unique_ptr<TPair>> pairs;
  {
    std::lock_guard<std::mutex> lock(FLock);
    pairs.swap(FPairs);
  }
  for (const std::unique_ptr<TPair>& pair : pairs) {
    pair->ShutDown();
    pair->Requests.join();
    pair->Replies.join();
    close(pair->Client);
    close(pair->Server);
    if (pair->Record != nullptr) std::fclose(pair->Record);
  }
}

std::vector<std::uint16_t> TLoopbackProxy::Codes() {
  std::lock_guard<std::mutex> lock(FLock);
  return FCodes;
}

int TLoopbackProxy::CountOf(std::uint16_t Code) {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int>(std::count(FCodes.begin(), FCodes.end(), Code));
}

void TLoopbackProxy::ClearCodes() {
  std::lock_guard<std::mutex> lock(FLock);
  FCodes.clear();
}

void TLoopbackProxy::DropAfter(std::uint16_t Code) {
  std::lock_guard<std::mutex> lock(FLock);
  FDropCode = Code;
  FDropped = false;
}

void TLoopbackProxy::LoseNext(std::uint16_t Code) {
  std::lock_guard<std::mutex> lock(FLock);
  FLoseCodes.push_back(Code);
}

int TLoopbackProxy::Connections() {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int>(FPairs.size());
}

void TLoopbackProxy::CutAtRandom(std::uint32_t Seed, int OneIn) {
  std::lock_guard<std::mutex> lock(FLock);
  FRandom.seed(Seed);
  FCutOneIn = OneIn;
}

int TLoopbackProxy::Cuts() {
  std::lock_guard<std::mutex> lock(FLock);
  return FCuts;
}

void TLoopbackProxy::RecordTo(std::string Folder, std::string Prefix) {
  std::lock_guard<std::mutex> lock(FLock);
  FRecordFolder = std::move(Folder);
  FRecordPrefix = std::move(Prefix);
}

void TLoopbackProxy::AcceptLoop() {
  for (;;) {
    const int client = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR && !FStopping) continue;
      return;
    }
    const int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int server = ConnectTo(FServerPort);
    if (server < 0 || FStopping) {
      if (server >= 0) close(server);
      close(client);
      continue;
    }
    std::lock_guard<std::mutex> lock(FLock);
    auto pair = std::make_unique<TPair>();
    pair->Client = client;
    pair->Server = server;
    if (!FRecordFolder.empty()) {
      const std::string name = FRecordFolder + "/" + FRecordPrefix + "-" +
                               std::to_string(getpid()) + "-" + std::to_string(++RecordedConnections) +
                               ".frames";
      pair->Record = std::fopen(name.c_str(), "wb");
    }
    TPair& added = *pair;
    FPairs.push_back(std::move(pair));
    added.Requests = std::thread([this, &added] { PassRequests(added); });
    added.Replies = std::thread([this, &added] { PassReplies(added); });
  }
}

void TLoopbackProxy::PassRequests(TPair& Pair) {
  TBytes message;
  while (ReceiveMessage(Pair.Client, message)) {
    const auto code =
        static_cast<std::uint16_t>(message[CodeOffset] | message[CodeOffset + 1] << 8);
    bool loseRequest = false;
    {
      std::lock_guard<std::mutex> lock(FLock);
      FCodes.push_back(code);
      if (FDropCode != 0 && code == FDropCode) {
        FDropCode = 0;
        Pair.HoldReply = true;
      }
      if (const auto lose = std::find(FLoseCodes.begin(), FLoseCodes.end(), code);
          lose != FLoseCodes.end()) {
        FLoseCodes.erase(lose);
        loseRequest = true;
      }
      // The session's own requests (connect 0, ping 1, reconnect 10, login
      // 20, logout 30) pass: a cut is a lost connection, not a lost login.
      const bool sessionRequest = code == 0 || code == 1 || code == 10 || code == 20 || code == 30;
      if (FCutOneIn > 0 && !sessionRequest &&
          FRandom() % static_cast<unsigned>(FCutOneIn) == 0) {
        ++FCuts;
        if (FRandom() % 2 == 0)
          loseRequest = true;
        else
          Pair.HoldReply = true;
      }
    }
    if (Pair.Record != nullptr) {
      std::fwrite(message.data(), 1, message.size(), Pair.Record);
      std::fflush(Pair.Record);
    }
    if (loseRequest) break;
    if (!SendExactly(Pair.Server, message.data(), message.size())) break;
  }
  Pair.ShutDown();
}

void TLoopbackProxy::PassReplies(TPair& Pair) {
  TBytes message;
  while (ReceiveMessage(Pair.Server, message)) {
    if (Pair.HoldReply) {
      // The server did the work; the client never hears of it.
      FDropped = true;
      break;
    }
    if (!SendExactly(Pair.Client, message.data(), message.size())) break;
  }
  Pair.ShutDown();
}

}  // namespace mtest
