// Links: morvat_server
// Remote SQL work and server procedures of a remote session against the
// database server of the process's own engine, over TCP on 127.0.0.1, plain
// and encrypted, each beside the same local work plus bare loopback round
// trips of the same bytes with the framing's copies (and, encrypted, the
// same Blowfish calls):
// - an empty server procedure (request 1251 without parameters) beside the
//   engine's call of the same procedure.
// Each pair runs its client and the server's connection thread pinned to two
// cores of their own. At the end the ratios, our time over the peer's, are
// printed.
//
// The shared parts for more pairs: TRemoteSqlServer (the server, its
// database, user and procedures), TRemoteSqlClient (a remote session logged
// in to it) and WireSizes (the bytes of a request and its reply as the
// codec frames them, for the bare peer).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_loopback.h"
#include "bench/bench_times.h"
#include "engine/base/thread.h"
#include "engine/remote/message_codec.h"
#include "engine/remote/remote_procedure.h"
#include "engine/remote/remote_session_client.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_manager.h"
#include "engine/server/server_thread.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/server_hooks.h"
#include "engine/storage/session_manager.h"

namespace {

using namespace morvat;

const TBenchRatios Ratios("the same local work and bare loopback round trips of the same bytes",
                          {{"Empty procedure plain", "Loopback empty procedure plain"},
                           {"Empty procedure encrypted", "Loopback empty procedure encrypted"}});

constexpr char BenchUser[] = "bench";
constexpr char BenchDatabase[] = "bench";
constexpr char EmptyProcedure[] = "empty";
constexpr std::uint32_t AllDatabaseRights = 0x7FF;
constexpr std::uint32_t ExecuteRight = 1;

// A connection thread of the server that keeps to the server's core.
class TPinnedServerThread : public TMORVATServerThread {
 public:
  using TMORVATServerThread::TMORVATServerThread;
  ~TPinnedServerThread() override { TerminateAndWaitFor(); }

 protected:
  void ProcessConnection() override {
    Pin(ServerCore);
    TMORVATServerThread::ProcessConnection();
  }
};

class TPinnedServerManager : public TMORVATServerManager {
 public:
  using TMORVATServerManager::TMORVATServerManager;

 protected:
  TMORVATBaseServerThread* CreateServerThread(TMORVATServerSocketWrapper* Listener) override {
    return NewThread<TPinnedServerThread>(*this, Listener);
  }
};

// The process's engine as a database server on a folder of its own, made
// once: the database "bench" on the folder, the user "bench" (password
// "bench") with every right on it, and the procedure "empty", which the user
// may run and whose host procedure does nothing.
class TRemoteSqlServer {
 public:
  static TRemoteSqlServer& Get() {
    static TRemoteSqlServer server;
    return server;
  }
  TMORVATEngineManager& Engine() const { return FEngine; }
  TMORVATServerManager& Server() const {
    return static_cast<TMORVATServerManager&>(*FEngine.Server());
  }
  int Port() const { return Server().MainServer().LocalPort(); }
  const std::string& Folder() const { return FFolder; }

  ~TRemoteSqlServer() {
    Server().StopMainServer();
    FreeEngineManager();
    std::filesystem::remove_all(FFolder);
  }

 private:
  TRemoteSqlServer() : FFolder(NewFolder()), FEngine(CreateEngineManager()) {
    FEngine.SetIsServer(true);
    FEngine.SetServerFactory(
        [](TMORVATEngineManager& Engine, const TMORVATServerSettings& Settings) {
          return std::unique_ptr<TMORVATServer>(new TPinnedServerManager(Engine, Settings));
        });
    FEngine.SetHook(
        FEngine.ServerHooks().OnServerProcedure,
        TMORVATServerProcedureEvent(
            [](TMORVATSessionManager*, const std::string&, std::span<const TMORVATFieldDefinition>,
               std::span<const std::uint8_t>, std::span<const void* const>, std::uint16_t&,
               std::vector<TMORVATFieldDefinition>&, std::vector<std::uint8_t>&, std::uint16_t&,
               std::vector<std::vector<std::uint8_t>>&) {}));
    TMORVATServerSettings settings;
    settings.ServerName = "BENCHSRV";
    settings.EncryptionPassword = "quintamblor";
    settings.ConfigFileName = FFolder + "/server";
    settings.MainAddress = "127.0.0.1";
    settings.MainPort = 0;
    settings.AdminAddress = "127.0.0.1";
    settings.AdminPort = 0;
    FEngine.Initialize(FFolder + "/morvat.lck", settings);
    TMORVATServerConfiguration& config = Server().Configuration();
    bool directoryError = false;
    if (!config.AddUser(BenchUser, BenchUser, 100, false, "") ||
        !config.AddDatabase(BenchDatabase, "", directoryError, FFolder) ||
        !config.AddDatabaseUser(BenchDatabase, BenchUser, AllDatabaseRights) ||
        !config.AddProcedure(EmptyProcedure, "") ||
        !config.AddProcedureUser(EmptyProcedure, BenchUser, ExecuteRight))
      std::abort();
    Server().StartMainServer();
  }
  static std::string NewFolder() {
    char pattern[] = "/tmp/bench_remote_sql_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return made;
  }

  const std::string FFolder;
  TMORVATEngineManager& FEngine;
};

// A remote session logged in to the server as its user, plain or encrypted.
class TRemoteSqlClient {
 public:
  explicit TRemoteSqlClient(bool Encrypted) {
    TRemoteSqlServer& server = TRemoteSqlServer::Get();
    server.Engine().StartSession(FManager);
    auto client = std::make_unique<TMORVATRemoteSessionClient>(*FManager);
    FClient = client.get();
    FManager->SetRemoteSession(std::move(client));
    FClient->SetAddress("127.0.0.1");
    FClient->SetPort(server.Port());
    FClient->SetUserName(BenchUser);
    FClient->SetPassword(BenchUser);
    FClient->SetIsEncrypted(Encrypted);
    FClient->SetPing(false);
    FClient->Connect();
    FClient->Login();
  }
  ~TRemoteSqlClient() {
    FClient->Logout();
    TRemoteSqlServer::Get().Engine().CloseSession(FManager);
  }
  TMORVATSessionManager& Manager() const { return *FManager; }
  TMORVATRemoteSessionClient& Client() const { return *FClient; }

 private:
  TMORVATSessionManager* FManager = nullptr;
  TMORVATRemoteSessionClient* FClient = nullptr;
};

// The bytes on the wire of a request and of its reply as the codec frames
// them (the padding included), for the bare peer's round trips.
std::pair<std::size_t, std::size_t> WireSizes(
    std::uint16_t RequestCode, const std::function<void(TMORVATMessageCodec&)>& PackRequest,
    const std::function<void(TMORVATMessageCodec&)>& PackReply) {
  TMORVATMessageCodec client(TMORVATCodecSide::Client);
  client.SetCode(RequestCode);
  client.BeginPack();
  PackRequest(client);
  client.EndPack();
  TMORVATMessageCodec server(TMORVATCodecSide::Server);
  server.SetCode(0);
  server.BeginPack();
  PackReply(server);
  server.EndPack();
  return {static_cast<std::size_t>(client.SendSize()), static_cast<std::size_t>(server.SendSize())};
}

// The local work of a bare server: a session of the server's engine of its
// own per connection, in which Work runs for each request.
std::function<TBareLocalWork()> InLocalSession(
    std::function<void(TMORVATSessionManager& Session)> Work) {
  return [Work = std::move(Work)] {
    struct TSession {
      TSession() { TRemoteSqlServer::Get().Engine().StartSession(Manager); }
      ~TSession() { TRemoteSqlServer::Get().Engine().CloseSession(Manager); }
      TMORVATSessionManager* Manager = nullptr;
    };
    auto session = std::make_shared<TSession>();
    return [session, Work](int, std::vector<std::uint8_t>&) { Work(*session->Manager); };
  };
}

// ---------------------------------------------------------------------------
// The empty procedure: "empty" and a parameter count of 0 out, a count of 0
// back.

void CallEmptyProcedureLocally(TMORVATSessionManager& Session) {
  std::uint16_t count = 0, blobCount = 0;
  std::vector<TMORVATFieldDefinition> definitions;
  std::vector<std::uint8_t> record;
  std::vector<std::vector<std::uint8_t>> blobs;
  TRemoteSqlServer::Get().Engine().ServerProcedure(&Session, EmptyProcedure, {}, {}, {}, count,
                                                   definitions, record, blobCount, blobs);
  benchmark::DoNotOptimize(count);
}

void BM_EmptyProcedure(benchmark::State& State, bool Encrypted) {
  Pin(ClientCore);
  TRemoteSqlClient session(Encrypted);
  TimeLaps(State, Encrypted ? "Empty procedure encrypted" : "Empty procedure plain", 1, [&] {
    const TMORVATParameterSet output =
        CallRemoteProcedure(session.Client(), EmptyProcedure, {}, {}, {});
    benchmark::DoNotOptimize(output.Count());
  });
}
BENCHMARK_CAPTURE(BM_EmptyProcedure, Plain, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_EmptyProcedure, Encrypted, true)->UseRealTime();

void BM_BareEmptyProcedure(benchmark::State& State, bool Encrypted) {
  Pin(ClientCore);
  const TWork work = Encrypted ? TWork::Encrypted : TWork::Plain;
  const auto [requestSize, replySize] = WireSizes(
      REQUEST_PROCEDURE,
      [](TMORVATMessageCodec& Request) {
        Request.PackString(EmptyProcedure);
        Request.PackWord(0);
      },
      [](TMORVATMessageCodec& Reply) { Reply.PackWord(0); });
  TBareServer server(requestSize, replySize, work, InLocalSession(CallEmptyProcedureLocally),
                     /*Pinned=*/true);
  const int client = BareConnect(server.Port());
  TBareWork framing(work);
  std::vector<std::uint8_t> request(requestSize, 0);
  std::vector<std::uint8_t> reply(replySize);
  TimeLaps(State,
           Encrypted ? "Loopback empty procedure encrypted" : "Loopback empty procedure plain", 1,
           [&] { BareExchange(client, framing, request, reply); });
  close(client);
}
BENCHMARK_CAPTURE(BM_BareEmptyProcedure, Plain, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareEmptyProcedure, Encrypted, true)->UseRealTime();

}  // namespace
