#pragma once

// What the benchmarks of the remote wire, the remote session and remote SQL
// share: the engine they frame with, the two cores a pair runs on, and bare
// blocking loopback sockets for the peer, with the framing's own work (the
// copies, the cipher, zlib) and a bare server doing the local work.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "engine/base/blowfish.h"
#include "engine/base/md5.h"
#include "engine/storage/engine_manager.h"

// A pair's client and server thread each keep to a core of their own, so
// that the pair compares the wire and not the scheduler.
inline constexpr int ClientCore = 2;
inline constexpr int ServerCore = 3;

inline void Pin(int Core) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cores > 3 ? Core : Core % std::max(cores, 1), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The process's engine, made and initialised once.
inline morvat::TMORVATEngineManager& Engine() {
  static morvat::TMORVATEngineManager& engine = []() -> morvat::TMORVATEngineManager& {
    morvat::TMORVATEngineManager& manager = morvat::CreateEngineManager();
    manager.Initialize("morvat.lck");
    return manager;
  }();
  return engine;
}

// Writes or reads Count bytes whole, in pieces of at most 64 KiB; false when
// the connection ends first.
inline bool SendAll(int Socket, const void* Bytes, std::size_t Count) {
  const auto* at = static_cast<const std::uint8_t*>(Bytes);
  while (Count > 0) {
    const ssize_t sent = send(Socket, at, std::min<std::size_t>(Count, 65536), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += sent;
    Count -= static_cast<std::size_t>(sent);
  }
  return true;
}

inline bool ReceiveAll(int Socket, void* Bytes, std::size_t Count) {
  auto* at = static_cast<std::uint8_t*>(Bytes);
  while (Count > 0) {
    const ssize_t got = recv(Socket, at, std::min<std::size_t>(Count, 65536), 0);
    if (got <= 0) return false;
    at += got;
    Count -= static_cast<std::size_t>(got);
  }
  return true;
}

inline void NoDelay(int Socket) {
  const int on = 1;
  setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A listener on 127.0.0.1 at a port of the system's choice, given in Port.
inline int BareListen(int Backlog, int& Port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, Backlog);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  Port = ntohs(address.sin_port);
  return listener;
}

inline int BareConnect(int Port) {
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  NoDelay(client);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(Port));
  if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  return client;
}

// The encryption password's key of the sessions and of the peer's cipher.
inline const morvat::TMD5Digest LoopbackKey = morvat::MD5DigestString("quintamblor");

// What a session's framing adds around the same bytes: the copy into and
// out of a message buffer, and the cipher or zlib calls.
enum class TWork { Plain, Encrypted, Level6 };

struct TBareWork {
  explicit TBareWork(TWork Work) : Work(Work) {
    morvat::BlowfishInit(Cipher, LoopbackKey.Bytes.data(), LoopbackKey.Bytes.size(), nullptr);
  }
  // A message of Size bytes whose parameter block is Params bytes.
  void Frame(std::uint8_t* Message, std::size_t Size, std::size_t Params) {
    if (Buffer.size() < Size) Buffer.resize(Size);
    std::memcpy(Buffer.data(), Message, Size);
    if (Work == TWork::Encrypted) {
      for (std::size_t at = 20; at + 8 <= Size; at += 8)
        morvat::BlowfishEncryptCBC(Cipher, Buffer.data() + at);
      morvat::BlowfishResetIV(Cipher);
    }
    // Blocks of at most 16 bytes go plain; larger ones at level 1.
    if (Work == TWork::Level6 && Params > 16) {
      uLongf length = sizeof Compressed;
      compress2(Compressed, &length, Buffer.data() + 27, Params, 1);
    }
  }
  TWork Work;
  morvat::TBlowfishState Cipher;
  std::vector<std::uint8_t> Buffer = std::vector<std::uint8_t>(65536);
  std::uint8_t Compressed[1024];
};

// The local work of a bare server for one request (its number on the
// connection, from 0), which may write into the reply; made afresh for each
// connection, so that it may keep state of its own.
using TBareLocalWork = std::function<void(int Request, std::vector<std::uint8_t>& Reply)>;

// The peer's server: reads requests of RequestSize bytes and answers each
// with ReplySize bytes, doing the local work and the framing work at both
// ends, on Connections connections at once.
class TBareServer {
 public:
  TBareServer(std::size_t RequestSize, std::size_t ReplySize, TWork Work,
              std::function<TBareLocalWork()> MakeLocalWork, bool Pinned, int Connections = 1)
      : FRequestSize(RequestSize),
        FReplySize(ReplySize),
        FWork(Work),
        FMakeLocalWork(std::move(MakeLocalWork)),
        FPinned(Pinned) {
    FListener = BareListen(std::max(Connections, 8), FPort);
    for (int i = 0; i < Connections; ++i)
      FThreads.emplace_back([this] { Serve(); });
  }
  ~TBareServer() {
    shutdown(FListener, SHUT_RDWR);
    for (std::thread& thread : FThreads)
      thread.join();
    close(FListener);
  }
  int Port() const { return FPort; }

 private:
  void Serve() {
    if (FPinned) Pin(ServerCore);
    const int connection = accept(FListener, nullptr, nullptr);
    if (connection < 0) return;
    NoDelay(connection);
    const TBareLocalWork local = FMakeLocalWork ? FMakeLocalWork() : TBareLocalWork();
    auto work = std::make_unique<TBareWork>(FWork);
    std::vector<std::uint8_t> request(FRequestSize);
    std::vector<std::uint8_t> reply(FReplySize, 0);
    for (int n = 0;; ++n) {
      if (!ReceiveAll(connection, request.data(), request.size())) break;
      work->Frame(request.data(), request.size(), request.size() - 27);
      if (local) local(n, reply);
      work->Frame(reply.data(), reply.size(), reply.size() - 27);
      if (!SendAll(connection, reply.data(), reply.size())) break;
    }
    close(connection);
  }

  const std::size_t FRequestSize;
  const std::size_t FReplySize;
  const TWork FWork;
  const std::function<TBareLocalWork()> FMakeLocalWork;
  const bool FPinned;
  int FListener = -1;
  int FPort = 0;
  std::vector<std::thread> FThreads;
};

// One exchange of the peer's client: the request framed and sent, the reply
// read and unframed.
inline void BareExchange(int Client, TBareWork& Work, std::vector<std::uint8_t>& Request,
                         std::vector<std::uint8_t>& Reply) {
  Work.Frame(Request.data(), Request.size(), Request.size() - 27);
  SendAll(Client, Request.data(), Request.size());
  ReceiveAll(Client, Reply.data(), Reply.size());
  Work.Frame(Reply.data(), Reply.size(), Reply.size() - 27);
}
