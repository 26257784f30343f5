// Links: morvat_remote
// The remote session client beside bare loopback sockets: request 1240 (the
// server's date and time) and a transaction's start and commit over a remote
// database, against a responder that frames with the engine's codec and does
// the local work (the clock, the local database's transaction), side by side
// with the same bytes over bare sockets and the same local work (and, for the
// encrypted and compressed sessions, the same Blowfish and zlib calls); and
// eight clients at once beside eight bare echo clients. Each single pair runs
// its client and its server thread on the same two cores.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_loopback.h"
#include "bench/bench_times.h"
#include "engine/base/blowfish.h"
#include "engine/base/md5.h"
#include "engine/base/thread.h"
#include "engine/remote/custom_socket.h"
#include "engine/remote/message_codec.h"
#include "engine/remote/remote_session_client.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/remote_request.h"
#include "engine/storage/session_manager.h"

namespace {

using namespace morvat;

const TBenchRatios Ratios("bare loopback sockets with the same bytes, copies and local work",
                          {{"GetDateTime plain", "Loopback GetDateTime plain"},
                           {"GetDateTime encrypted", "Loopback GetDateTime encrypted"},
                           {"GetDateTime level 6", "Loopback GetDateTime level 6"},
                           {"StartTransaction+Commit", "Loopback StartTransaction+Commit"},
                           {"8 clients GetDateTime", "8 bare echo clients"}});

constexpr std::int32_t Timeout = 30000;
const TMD5Digest& Key = LoopbackKey;
constexpr int Clients = 8;
constexpr int RequestsPerClient = 200;

// A folder of its own for each local database.
std::string NewFolder() {
  char pattern[] = "/tmp/bench_remote_session_XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) std::abort();
  return made;
}

// The local work of a transaction: a full start and a commit on a database
// of one session.
class TLocalDatabase {
 public:
  TLocalDatabase() : FFolder(NewFolder()) {
    Engine().StartSession(FSession);
    FDatabase = FSession->OpenDatabase("bench", FFolder, false, false);
  }
  ~TLocalDatabase() {
    Engine().CloseSession(FSession);
    std::filesystem::remove_all(FFolder);
  }
  void Start() { FDatabase->StartTransaction(); }
  void Commit() { FDatabase->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true); }

 private:
  const std::string FFolder;
  TMORVATSessionManager* FSession = nullptr;
  TMORVATDatabaseManager* FDatabase = nullptr;
};

// ---------------------------------------------------------------------------
// Ours: a responder framing with the codec, and the session client.

class TResponderThread : public TMORVATServerClientThread {
 public:
  TResponderThread(TMORVATServerSocketWrapper* Listener, bool Pinned)
      : TMORVATServerClientThread(Listener), FPinned(Pinned) {}
  ~TResponderThread() override { TerminateAndWaitFor(); }

 protected:
  void ProcessConnection() override {
    SetPriority(tpNormal);
    if (FPinned) Pin(ServerCore);
    // Only the transaction's benchmark uses it.
    std::unique_ptr<TLocalDatabase> local;
    TMORVATMessageCodec codec(TMORVATCodecSide::Server);
    TMORVATSocketWrapper& socket = *ClientSocketWrapper();
    while (codec.Receive(socket, Timeout) == rrComplete) {
      codec.BeginUnpack();
      codec.SetCode(0);
      codec.BeginPack();
      switch (codec.ReceivedCode()) {
        case REQUEST_PING:
          continue;
        case REQUEST_LOGOUT:
          return;
        case REQUEST_CONNECTPARAMS:
          codec.SetPeerVersion(codec.UnpackInt64());
          if (codec.UnpackBoolean()) codec.SetCipherKey(Key);
          codec.PackInteger(1);
          codec.PackInt64(45100);
          codec.PackInteger(1);
          codec.PackString("bench");
          codec.PackString("{bench}");
          break;
        case REQUEST_OPENDATADIR:
          local = std::make_unique<TLocalDatabase>();
          codec.PackInteger(1);
          codec.PackBoolean(false);
          break;
        case REQUEST_STARTTRANS:
          local->Start();
          break;
        case REQUEST_COMMITTRANS:
          local->Commit();
          break;
        case REQUEST_GETDATETIME:
          codec.PackDouble(Engine().Clock().Now());
          break;
        default:
          break;
      }
      codec.EndPack();
      const bool sent = codec.Send(socket, Timeout);
      codec.ShrinkBuffers();
      if (!sent) return;
    }
  }

 private:
  const bool FPinned;
};

class TResponder {
 public:
  explicit TResponder(bool Pinned) {
    FSocket.SocketWrapper().OnGetThread = [Pinned](TMORVATServerSocketWrapper* Listener,
                                                   TMORVATServerClientThread*& Thread) {
      Thread = NewThread<TResponderThread>(Listener, Pinned);
    };
    FSocket.SetThreadCacheSize(Clients);
    FSocket.SetAddress("127.0.0.1");
    FSocket.Open();
  }
  int Port() { return FSocket.SocketWrapper().LocalPort(); }

 private:
  TMORVATServerSocket FSocket;
};

// A remote session logged in to the responder.
class TClientSession {
 public:
  TClientSession(int Port, bool Encrypted, std::uint8_t Level) {
    Engine().StartSession(FManager);
    auto client = std::make_unique<TMORVATRemoteSessionClient>(*FManager);
    FClient = client.get();
    FManager->SetRemoteSession(std::move(client));
    FClient->SetAddress("127.0.0.1");
    FClient->SetPort(Port);
    FClient->SetUserName("bench");
    FClient->SetPassword("bench");
    FClient->SetIsEncrypted(Encrypted);
    FClient->SetCompression(Level);
    FClient->Connect();
    FClient->Login();
  }
  ~TClientSession() {
    FClient->Logout();
    Engine().CloseSession(FManager);
  }
  double GetDateTime() {
    TMORVATRemoteRequest request(*FClient, REQUEST_GETDATETIME);
    request.Exchange();
    return FClient->UnpackDouble();
  }
  TMORVATSessionManager& Manager() { return *FManager; }

 private:
  TMORVATSessionManager* FManager = nullptr;
  TMORVATRemoteSessionClient* FClient = nullptr;
};

// ---------------------------------------------------------------------------
// The peer: bare blocking sockets.

// The local work of the peer's server: the clock into the reply's last 8
// bytes, or a transaction started by one request and committed by the next.
std::function<TBareLocalWork()> ClockWork() {
  return [] {
    return [](int, std::vector<std::uint8_t>& Reply) {
      const double now = Engine().Clock().Now();
      std::memcpy(Reply.data() + Reply.size() - 8, &now, sizeof now);
    };
  };
}

std::function<TBareLocalWork()> TransactionWork() {
  return [] {
    auto local = std::make_shared<TLocalDatabase>();
    return [local](int Request, std::vector<std::uint8_t>&) {
      if (Request % 2 == 0)
        local->Start();
      else
        local->Commit();
    };
  };
}

// ---------------------------------------------------------------------------
// 1240: 32 bytes out, 40 back (39 before padding: an 8-byte Double).

const char* DateTimeName(TWork Work, bool Ours) {
  static const char* const names[2][3] = {
      {"Loopback GetDateTime plain", "Loopback GetDateTime encrypted",
       "Loopback GetDateTime level 6"},
      {"GetDateTime plain", "GetDateTime encrypted", "GetDateTime level 6"}};
  return names[Ours ? 1 : 0][static_cast<int>(Work)];
}

void BM_GetDateTime(benchmark::State& State, TWork Work) {
  Engine();
  Pin(ClientCore);
  TResponder responder(/*Pinned=*/true);
  TClientSession session(responder.Port(), Work == TWork::Encrypted, Work == TWork::Level6 ? 6 : 0);
  TimeLaps(State, DateTimeName(Work, true), 1,
           [&] { benchmark::DoNotOptimize(session.GetDateTime()); });
}
BENCHMARK_CAPTURE(BM_GetDateTime, Plain, TWork::Plain)->UseRealTime();
BENCHMARK_CAPTURE(BM_GetDateTime, Encrypted, TWork::Encrypted)->UseRealTime();
BENCHMARK_CAPTURE(BM_GetDateTime, Level6, TWork::Level6)->UseRealTime();

void BM_BareGetDateTime(benchmark::State& State, TWork Work) {
  Engine();
  Pin(ClientCore);
  TBareServer server(32, 40, Work, ClockWork(), /*Pinned=*/true);
  const int client = BareConnect(server.Port());
  TBareWork work(Work);
  std::vector<std::uint8_t> request(32, 0);
  std::vector<std::uint8_t> reply(40);
  TimeLaps(State, DateTimeName(Work, false), 1,
           [&] { BareExchange(client, work, request, reply); });
  close(client);
}
BENCHMARK_CAPTURE(BM_BareGetDateTime, Plain, TWork::Plain)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareGetDateTime, Encrypted, TWork::Encrypted)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareGetDateTime, Level6, TWork::Level6)->UseRealTime();

// ---------------------------------------------------------------------------
// A transaction: 110 (48 bytes out) and 120 (48 bytes out), each answered
// with 32 bytes; the server starts and commits a local transaction.

void BM_Transaction(benchmark::State& State) {
  Engine();
  Pin(ClientCore);
  TResponder responder(/*Pinned=*/true);
  TClientSession session(responder.Port(), false, 0);
  TMORVATDatabaseManager* database = session.Manager().OpenDatabase("bench", "", false, false);
  TimeLaps(State, "StartTransaction+Commit", 1, [&] {
    database->StartTransaction();
    database->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
  });
}
BENCHMARK(BM_Transaction)->UseRealTime();

void BM_BareTransaction(benchmark::State& State) {
  Engine();
  Pin(ClientCore);
  TBareServer server(48, 32, TWork::Plain, TransactionWork(), /*Pinned=*/true);
  const int client = BareConnect(server.Port());
  TBareWork work(TWork::Plain);
  std::vector<std::uint8_t> request(48, 0);
  std::vector<std::uint8_t> reply(32);
  TimeLaps(State, "Loopback StartTransaction+Commit", 1, [&] {
    BareExchange(client, work, request, reply);
    BareExchange(client, work, request, reply);
  });
  close(client);
}
BENCHMARK(BM_BareTransaction)->UseRealTime();

// ---------------------------------------------------------------------------
// Eight clients at once, each with RequestsPerClient requests per lap.

void BM_EightClients(benchmark::State& State) {
  Engine();
  TResponder responder(/*Pinned=*/false);
  std::vector<std::unique_ptr<TClientSession>> sessions;
  for (int i = 0; i < Clients; ++i)
    sessions.push_back(std::make_unique<TClientSession>(responder.Port(), false, 0));
  TimeLaps(State, "8 clients GetDateTime", Clients * RequestsPerClient, [&] {
    std::vector<std::thread> threads;
    for (auto& session : sessions)
      threads.emplace_back([&session] {
        for (int n = 0; n < RequestsPerClient; ++n)
          benchmark::DoNotOptimize(session->GetDateTime());
      });
    for (std::thread& thread : threads)
      thread.join();
  });
}
BENCHMARK(BM_EightClients)->UseRealTime()->Iterations(20);

void BM_EightBareClients(benchmark::State& State) {
  Engine();
  TBareServer server(32, 40, TWork::Plain, ClockWork(), /*Pinned=*/false, Clients);
  std::vector<int> clients;
  for (int i = 0; i < Clients; ++i)
    clients.push_back(BareConnect(server.Port()));
  TimeLaps(State, "8 bare echo clients", Clients * RequestsPerClient, [&] {
    std::vector<std::thread> threads;
    for (const int client : clients)
      threads.emplace_back([client] {
        TBareWork work(TWork::Plain);
        std::vector<std::uint8_t> request(32, 0);
        std::vector<std::uint8_t> reply(40);
        for (int n = 0; n < RequestsPerClient; ++n)
          BareExchange(client, work, request, reply);
      });
    for (std::thread& thread : threads)
      thread.join();
  });
  for (const int client : clients)
    close(client);
}
BENCHMARK(BM_EightBareClients)->UseRealTime()->Iterations(20);

}  // namespace
