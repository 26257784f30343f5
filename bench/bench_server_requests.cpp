// Links: morvat_server
// The database server's requests beside the bare work they cannot do
// without, over loopback TCP:
// - a point request (a small local operation in the client's session) beside
//   the same operation and a bare round trip of the same bytes to an echo
//   server;
// - a filter callback per record over 10,000 records (one request) beside
//   as many bare round trips;
// - connect, login and logout beside a TCP connect, three bare round trips
//   and a close;
// - the throughput of 64 clients at once, each making point requests, beside
//   64 bare echo clients of the same bytes that each do the local operation
//   (a time ratio of 1.33 or less is a throughput of 0.75 or more).
// Both sides of each pair run on the core the program started on. At the
// end the ratios, our time over the peer's, are printed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_times.h"
#include "engine/base/byte_order.h"
#include "engine/server/server_manager.h"
#include "engine/server/server_thread.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/session_manager.h"

namespace {

using namespace morvat;
namespace fs = std::filesystem;

using TBytes = std::vector<std::uint8_t>;

// These two codes are claimed by TBenchThread::Dispatch on the server and put into PointFrame and
// FilterFrame on the client, so both ends change together.
constexpr std::uint16_t PointCode = 50;
constexpr std::uint16_t FilterCode = 51;
constexpr int Records = 10000;
constexpr int PointRequests = 1000;  // per lap
constexpr int Sessions = 50;         // per lap
constexpr int Clients = 64;          // at once
constexpr int ClientRequests = 100;  // per client and lap

// The first name of a pair is our side, the second its peer. The benchmarks below pass the same
// strings to TimeLaps, so a name changed here must be changed there too.
const TBenchRatios Ratios("the peer's",
                          {{"Point request", "Operation and a bare round trip"},
                           {"Filter callbacks (10,000)", "Bare round trips (10,000)"},
                           {"Connect, login, logout", "TCP connect, 3 round trips, close"},
                           {"64 clients' point requests", "64 echo clients and the operation"}});

// The small local operation of the point request: the session's settings
// read and one changed.
std::int32_t LocalOperation(TMORVATSessionManager& Session) {
  // Flipping the lowest bit makes every call a real change, yet the value just swaps between two
  // neighbours (4, 5, 4, ...) and cannot drift or overflow over many laps.
  Session.SetLockWait(static_cast<std::uint16_t>(Session.LockWait() ^ 1));
  return Session.LockRetries() + Session.LockWait() + Session.PasswordCount();
}

// A connection whose request 50 does the local operation and 51 asks the
// client's filter for every record.
class TBenchThread : public TMORVATServerThread {
 public:
  using TMORVATServerThread::TMORVATServerThread;
  // The wait belongs in this destructor and not in a base class's: a thread still running could
  // otherwise call the virtual Dispatch after this part of the object is gone.
  ~TBenchThread() override { TerminateAndWaitFor(); }

 protected:
  // True means the request was served here; a code other than the two yields false.
  bool Dispatch(std::uint16_t RequestCode, TMORVATServerSession& Session) override {
    if (RequestCode == PointCode) {
      Serve(Session, [&] {
        const std::int32_t value = LocalOperation(*Session.SessionManager());
        BeginReply();
        Codec()->PackInteger(value);
        Codec()->EndPack();
      });
      return true;
    }
    if (RequestCode == FilterCode) {
      Serve(Session, [&] {
        std::int32_t passed = 0;
        const char record[16] = "record";
        // One request drives the whole loop on the server. Records are numbered from 1 and all
        // carry the same 16 bytes, the text filled up with zeros, so what varies from one callback
        // to the next is the number.
        for (std::int32_t i = 1; i <= Records; ++i)
          if (FilterRecordCallback(record, sizeof record, i, 1)) ++passed;
        BeginReply();
        Codec()->PackInteger(passed);
        Codec()->EndPack();
      });
      return true;
    }
    return false;
  }
};

class TBenchServerManager : public TMORVATServerManager {
 public:
  using TMORVATServerManager::TMORVATServerManager;

 protected:
  // This override is what brings TBenchThread, and with it codes 50 and 51, into the server;
  // TSetup's factory creates this manager in place of the plain one.
  TMORVATBaseServerThread* CreateServerThread(TMORVATServerSocketWrapper* Listener) override {
    return NewThread<TBenchThread>(*this, Listener);
  }
};

// Returns a connected socket that the caller must close.
int ConnectTo(int Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(Port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot connect");
  // Without TCP_NODELAY, Nagle's algorithm may hold a small frame back until earlier data is
  // acknowledged, and the laps would time that delay instead of the work.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SendAll(int Fd, const TBytes& Bytes) {
  std::size_t sent = 0;
  while (sent < Bytes.size()) {
    // A send may take just part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it SIGPIPE
    // would end the process.
    const ssize_t n = ::send(Fd, Bytes.data() + sent, Bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

// Gathers exactly Count bytes over as many reads as it takes. False covers both an orderly close
// and an error, and the buffer may then be partly filled. A Count of 0 succeeds without touching
// the socket.
bool ReadAll(int Fd, std::uint8_t* Buffer, std::size_t Count) {
  std::size_t got = 0;
  while (got < Count) {
    const ssize_t n = ::recv(Fd, Buffer + got, Count - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// One frame: its bytes 16-19 give its length.
TBytes ReadFrame(int Fd) {
  // 20 bytes are the shortest start of a frame that includes the whole length field.
  TBytes frame(20);
  if (!ReadAll(Fd, frame.data(), 20)) throw std::runtime_error("closed");
  const std::uint32_t total = LoadLE<std::uint32_t>(frame.data() + 16);
  // The length counts the whole frame, these 20 bytes included, and resize keeps them. For a
  // length of 32, 12 bytes are still to come.
  frame.resize(total);
  if (!ReadAll(Fd, frame.data() + 20, total - 20)) throw std::runtime_error("closed");
  return frame;
}

// The code follows the 16 digest bytes, the 4 length bytes and one more byte, hence offset 21. In
// a server's frame it is the result: LoggedIn takes 0 as success, and BM_FilterCallbacks looks for
// ResultCallback.
std::uint16_t FrameCode(const TBytes& Frame) {
  return LoadLE<std::uint16_t>(Frame.data() + 21);
}

// A parameter is its size as four little-endian bytes, then its bytes, so the 8-byte version takes
// 12. A Size of 0 leaves the prefix alone and Bytes is not read.
TBytes Param(const void* Bytes, std::size_t Size) {
  TBytes param(4 + Size);
  StoreLE<std::int32_t>(param.data(), static_cast<std::int32_t>(Size));
  if (Size != 0) std::memcpy(param.data() + 4, Bytes, Size);
  return param;
}

// Lays out a 27-byte header and the parameters: digest at 0, total length at 16, a zero byte at
// 20, code at 21, body length at 23, body from 27. The digest comes from the engine manager, which
// must therefore exist before the first call.
TBytes Frame(std::uint16_t Code, const std::vector<TBytes>& Params) {
  TBytes body;
  for (const TBytes& param : Params)
    body.insert(body.end(), param.begin(), param.end());
  // Rounded up to a multiple of 8: an empty body gives 34 / 8 * 8 = 32, an 8-byte body 42 / 8 * 8
  // = 40. The bytes added stay zero, and the body length at 23 leaves them out.
  const std::size_t total = (27 + body.size() + 7) / 8 * 8;
  TBytes frame(total, 0);
  std::memcpy(frame.data(), GetEngineManager().SignatureDigest().Bytes.data(), 16);
  StoreLE<std::int32_t>(frame.data() + 16, static_cast<std::int32_t>(total));
  frame[20] = 0;
  StoreLE<std::uint16_t>(frame.data() + 21, Code);
  StoreLE<std::int32_t>(frame.data() + 23, static_cast<std::int32_t>(body.size()));
  std::memcpy(frame.data() + 27, body.data(), body.size());
  return frame;
}

// A bare echo server: every frame that comes goes back as it is.
class TEchoServer {
 public:
  TEchoServer() {
    FListener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, which lets the system choose a free one; getsockname reads it back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(FListener, 128);
    socklen_t length = sizeof address;
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    // Started last, when the socket already listens and FPort is set. A client that connects
    // before the thread reaches accept waits in the listen queue.
    FAccept = std::thread([this] {
      for (;;) {
        const int fd = ::accept(FListener, nullptr, nullptr);
        // A failed accept is how the loop ends; the destructor brings it about by shutting the
        // listener down.
        if (fd < 0) return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The detached thread holds just its own socket, by value, and so does not depend on the
        // server object. It ends when ReadFrame or SendAll throws, as when the client closes; the
        // catch is needed because an exception leaving a thread terminates the program.
        std::thread([fd] {
          try {
            for (;;)
              SendAll(fd, ReadFrame(fd));
          } catch (...) {
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  // The shutdown comes first because on Linux closing a socket does not wake a thread blocked in
  // accept on it, and the join would then wait forever.
  ~TEchoServer() {
    ::shutdown(FListener, SHUT_RDWR);
    ::close(FListener);
    FAccept.join();
  }
  int Port() const { return FPort; }

 private:
  int FListener = -1;
  int FPort = 0;
  std::thread FAccept;
};

struct TSetup {
  TSetup() {
    PinToOneCore();
    // The process id keeps two runs at the same time out of each other's folder.
    Folder = fs::temp_directory_path() / ("bench_server_requests_" + std::to_string(::getpid()));
    fs::create_directories(Folder);
    TMORVATEngineManager& engine = CreateEngineManager();
    // Server mode and the factory are set ahead of Initialize, after which Server() is asked for
    // the manager. The cast below holds because the factory makes a TBenchServerManager.
    engine.SetIsServer(true);
    engine.SetServerFactory(
        [](TMORVATEngineManager& Engine, const TMORVATServerSettings& Settings) {
          return std::unique_ptr<TMORVATServer>(new TBenchServerManager(Engine, Settings));
        });
    TMORVATServerSettings settings;
    settings.ConfigFileName = (Folder / "server").string();
    settings.MainAddress = "127.0.0.1";
    settings.AdminAddress = "127.0.0.1";
    engine.Initialize("morvat.lck", settings);
    Manager = static_cast<TMORVATServerManager*>(engine.Server());
    Manager->StartMainServer();
    Port = Manager->MainServer().LocalPort();
    TMORVATMemoryPtr state;
    std::int32_t stateBytes = 0;
    // Client and server share this process, so the key for the login block is taken straight from
    // the server manager.
    engine.CryptoInit(Manager->EncryptionDigest().Bytes.data(), 16, state, stateBytes);
    const std::string user = "Admin", password = "KeqWorp";
    // User and password follow each other, each behind a single length byte, which limits them to
    // 255 characters.
    TBytes block;
    block.push_back(static_cast<std::uint8_t>(user.size()));
    block.insert(block.end(), user.begin(), user.end());
    block.push_back(static_cast<std::uint8_t>(password.size()));
    block.insert(block.end(), password.begin(), password.end());
    // Zero-filled to whole cipher blocks, as a client sends it.
    block.resize((block.size() + 7) / 8 * 8, 0);
    engine.Encrypt(state.get(), block.data(), static_cast<std::int32_t>(block.size()));
    const std::int32_t size = static_cast<std::int32_t>(block.size());
    std::uint8_t version[8];
    StoreLE<std::int64_t>(version, 45100);
    const std::uint8_t plain = 0;
    std::uint8_t thread[4];
    StoreLE<std::int32_t>(thread, 1);
    const std::string process = "BENCH-1:1";
    // The frames are built once, here, so the laps time no packing or encryption. This one's body
    // is 12 + 5 + 13 + 8 = 38 bytes, which with the header makes 65, rounded up to 72.
    ConnectFrame =
        Frame(REQUEST_CONNECTPARAMS, {Param(version, 8), Param(&plain, 1),
                                      Param(process.data(), process.size()), Param(thread, 4)});
    std::uint8_t sizeBytes[4];
    StoreLE<std::int32_t>(sizeBytes, size);
    // The encrypted block's size goes ahead as a parameter of its own, besides the size prefix
    // that Param puts before the block.
    LoginFrame = Frame(REQUEST_LOGIN, {Param(sizeBytes, 4), Param(block.data(), block.size())});
    LogoutFrame = Frame(REQUEST_LOGOUT, {});
    PointFrame = Frame(PointCode, {});
    FilterFrame = Frame(FilterCode, {});
    const std::uint8_t yes = 1;
    AnswerFrame = Frame(REQUEST_CALLBACKRESPONSE, {Param(&yes, 1)});
  }
  // The server stops while its engine still exists, and the folder goes last. Passing an error
  // code keeps a failed removal from throwing out of the destructor.
  ~TSetup() {
    Manager->StopMainServer();
    FreeEngineManager();
    std::error_code error;
    fs::remove_all(Folder, error);
  }
  // A connection logged in as the administrator.
  int LoggedIn() const {
    const int fd = ConnectTo(Port);
    SendAll(fd, ConnectFrame);
    // The reply to the connect frame is not examined but must be read, or the next ReadFrame would
    // take it for the login's.
    ReadFrame(fd);
    SendAll(fd, LoginFrame);
    if (FrameCode(ReadFrame(fd)) != 0) throw std::runtime_error("login refused");
    return fd;
  }

  fs::path Folder;
  // Not owned: the factory handed the object to the engine, and the pointer is of no use after
  // FreeEngineManager.
  TMORVATServerManager* Manager = nullptr;
  int Port = 0;
  TBytes ConnectFrame, LoginFrame, LogoutFrame, PointFrame, FilterFrame, AnswerFrame;
  TEchoServer Echo;
};

// Built on the first call, which each benchmark makes before its timed laps, and shared by all of
// them until the program exits.
TSetup& Setup() {
  static TSetup setup;
  return setup;
}

void BM_PointRequest(benchmark::State& state) {
  TSetup& setup = Setup();
  const int fd = setup.LoggedIn();
  TimeLaps(state, "Point request", PointRequests, [&] {
    // One request is under way at a time, so a lap is the sum of 1,000 waits for a reply, with no
    // overlap between them.
    for (int i = 0; i < PointRequests; ++i) {
      SendAll(fd, setup.PointFrame);
      benchmark::DoNotOptimize(ReadFrame(fd));
    }
  });
  SendAll(fd, setup.LogoutFrame);
  ::close(fd);
}
// The fixed iteration count, the same for both sides of a pair, gives them equal work: 20 laps of
// 1,000 requests here.
BENCHMARK(BM_PointRequest)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PointPeer(benchmark::State& state) {
  TSetup& setup = Setup();
  const int fd = ConnectTo(setup.Echo.Port());
  TMORVATSessionManager* session = nullptr;
  // This session is opened directly in the engine, so the operation costs no network traffic; the
  // round trip is paid separately, to the echo server.
  GetEngineManager().StartSession(session);
  // The reply of the point request, as long as ours.
  const TBytes reply = Frame(0, {Param("1234", 4)});
  TimeLaps(state, "Operation and a bare round trip", PointRequests, [&] {
    for (int i = 0; i < PointRequests; ++i) {
      SendAll(fd, setup.PointFrame);
      ReadFrame(fd);
      benchmark::DoNotOptimize(LocalOperation(*session));
      benchmark::DoNotOptimize(reply.data());
    }
  });
  GetEngineManager().CloseSession(session);
  ::close(fd);
}
BENCHMARK(BM_PointPeer)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FilterCallbacks(benchmark::State& state) {
  TSetup& setup = Setup();
  const int fd = setup.LoggedIn();
  TimeLaps(state, "Filter callbacks (10,000)", Records, [&] {
    SendAll(fd, setup.FilterFrame);
    // The server sends one callback per record and waits for nothing else from the client. The
    // first frame with another code is the final reply, or a refusal, and ends the lap.
    for (;;) {
      const TBytes frame = ReadFrame(fd);
      if (FrameCode(frame) != ResultCallback) break;
      SendAll(fd, setup.AnswerFrame);
    }
  });
  SendAll(fd, setup.LogoutFrame);
  ::close(fd);
}
BENCHMARK(BM_FilterCallbacks)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FilterPeer(benchmark::State& state) {
  TSetup& setup = Setup();
  const int fd = ConnectTo(setup.Echo.Port());
  // A callback's frame out, the answer's back: one bare round trip each.
  const char record[16] = "record";
  std::uint8_t type[2] = {1, 0};
  std::uint8_t number[4] = {1, 0, 0, 0};
  // The body is 6 + 20 + 8 + 8 = 42 bytes, so the frame is 76 / 8 * 8 = 72 bytes long. It is built
  // once, and its record number stays 1 throughout the laps.
  const TBytes callback = Frame(ResultCallback, {Param(type, 2), Param(record, sizeof record),
                                                 Param(number, 4), Param(number, 4)});
  TimeLaps(state, "Bare round trips (10,000)", Records, [&] {
    for (int i = 0; i < Records; ++i) {
      SendAll(fd, callback);
      ReadFrame(fd);
    }
  });
  ::close(fd);
}
BENCHMARK(BM_FilterPeer)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Sessions(benchmark::State& state) {
  TSetup& setup = Setup();
  TimeLaps(state, "Connect, login, logout", Sessions, [&] {
    for (int i = 0; i < Sessions; ++i) {
      const int fd = setup.LoggedIn();
      SendAll(fd, setup.LogoutFrame);
      std::uint8_t byte;
      // Reads away what is left until the server closes the connection or an error comes, so the
      // lap includes the server's own end of the session.
      while (::recv(fd, &byte, 1, 0) > 0) {
      }
      ::close(fd);
    }
  });
}
BENCHMARK(BM_Sessions)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SessionsPeer(benchmark::State& state) {
  TSetup& setup = Setup();
  TimeLaps(state, "TCP connect, 3 round trips, close", Sessions, [&] {
    for (int i = 0; i < Sessions; ++i) {
      const int fd = ConnectTo(setup.Echo.Port());
      // The list holds pointers, so the loop does not copy the frames within the timed part.
      for (const TBytes* frame : {&setup.ConnectFrame, &setup.LoginFrame, &setup.LogoutFrame}) {
        SendAll(fd, *frame);
        ReadFrame(fd);
      }
      ::close(fd);
    }
  });
}
BENCHMARK(BM_SessionsPeer)->Unit(benchmark::kMillisecond)->Iterations(10);

// Runs Body(client) on one thread per client, all at once.
template <class TBody>
void AllClientsAtOnce(TBody Body) {
  // The threads are started and joined within the lap, on both sides of the pair. Body may be
  // captured by reference because the joins come before the return.
  std::vector<std::thread> threads;
  threads.reserve(Clients);
  for (int client = 0; client < Clients; ++client)
    threads.emplace_back([&Body, client] { Body(client); });
  for (std::thread& thread : threads)
    thread.join();
}

void BM_Throughput(benchmark::State& state) {
  TSetup& setup = Setup();
  std::vector<int> fds;
  // All 64 logins are done before the timing starts; a lap is then 64 * 100 = 6,400 requests.
  for (int client = 0; client < Clients; ++client)
    fds.push_back(setup.LoggedIn());
  TimeLaps(state, "64 clients' point requests", Clients * ClientRequests, [&] {
    // Each thread uses the socket at its own index and merely reads the vector, so no lock is
    // needed.
    AllClientsAtOnce([&](int Client) {
      for (int i = 0; i < ClientRequests; ++i) {
        SendAll(fds[Client], setup.PointFrame);
        benchmark::DoNotOptimize(ReadFrame(fds[Client]));
      }
    });
  });
  for (const int fd : fds) {
    SendAll(fd, setup.LogoutFrame);
    ::close(fd);
  }
}
BENCHMARK(BM_Throughput)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ThroughputPeer(benchmark::State& state) {
  TSetup& setup = Setup();
  std::vector<int> fds;
  // Sized in advance because StartSession fills an element in place. Every client needs its own
  // session: LocalOperation changes a setting, and threads sharing one would race on it.
  std::vector<TMORVATSessionManager*> sessions(Clients, nullptr);
  for (int client = 0; client < Clients; ++client) {
    fds.push_back(ConnectTo(setup.Echo.Port()));
    GetEngineManager().StartSession(sessions[client]);
  }
  TimeLaps(state, "64 echo clients and the operation", Clients * ClientRequests, [&] {
    AllClientsAtOnce([&](int Client) {
      for (int i = 0; i < ClientRequests; ++i) {
        SendAll(fds[Client], setup.PointFrame);
        ReadFrame(fds[Client]);
        benchmark::DoNotOptimize(LocalOperation(*sessions[Client]));
      }
    });
  });
  for (int client = 0; client < Clients; ++client) {
    GetEngineManager().CloseSession(sessions[client]);
    ::close(fds[client]);
  }
}
BENCHMARK(BM_ThroughputPeer)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
