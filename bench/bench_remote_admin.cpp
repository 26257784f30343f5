// Links: morvat_server ZLIB::ZLIB
// The remote administration calls against the administration server of a
// server engine in the process, over encrypted TCP on 127.0.0.1, each beside
// the same call made on the engine side plus bare loopback round trips of
// the same bytes with the same copies and Blowfish calls at both ends:
// - GetRemoteConfig (1060);
// - GetRemoteSessionInfo (1210) of one of 1,000 sessions;
// - listing 1,000 sessions: the count (1190) and then each session's
//   information (1,001 round trips);
// - AddRemoteUser (860) among 1,000 users, which writes the configuration's
//   file each time.
// The server's connection threads are the server's own, which keep to no
// core; so neither side of a pair is pinned. At the end the ratios, our time
// over the peer's, are printed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_loopback.h"
#include "bench/bench_server_engine.h"
#include "bench/bench_times.h"
#include "engine/remote/remote_administration.h"
#include "engine/remote/remote_session_client.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"

namespace {

using namespace morvat;
namespace fs = std::filesystem;

const TBenchRatios Ratios("the engine-side call and bare loopback round trips of the same bytes",
                          {{"GetRemoteConfig", "GetServerConfig + loopback"},
                           {"GetRemoteSessionInfo", "GetServerSessionInfo + loopback"},
                           {"List 1000 sessions", "List 1000 sessions engine-side + loopback"},
                           {"AddRemoteUser (1000 users)",
                            "AddServerUser (1000 users) + loopback"}});

constexpr int Users = 1000;
constexpr int Sessions = 1000;

// The bytes of a message whose parameters have these lengths: the 27-byte
// header, each parameter's 4-byte length and bytes, padded to 8.
std::size_t MessageSize(std::initializer_list<std::size_t> Params) {
  std::size_t size = 27;
  for (const std::size_t length : Params)
    size += 4 + length;
  return (size + 7) / 8 * 8;
}

// A server engine with its administration server listening on 127.0.0.1,
// 1,000 users and 1,000 database-server sessions (logged in, their
// connections dropped, kept by the sweep's limits), and an administrator's
// encrypted session logged in to it.
struct TSetup {
  TSetup() {
    Folder = fs::temp_directory_path() / ("bench_remote_admin_" + std::to_string(::getpid()));
    fs::create_directories(Folder);
    TMORVATEngineManager& engine =
        CreateServerEngine({.ConfigFileName = (Folder / "server.scf").string(),
                            .EncryptionPassword = "quintamblor",
                            .AdminAddress = "127.0.0.1",
                            .MainAddress = "127.0.0.1"});
    Manager = &static_cast<TMORVATServerManager&>(*engine.Server());
    Manager->StartMainServer();
    Manager->StartAdminServer();
    engine.ModifyServerConfig(false, 4096, 300, 3600, 0, 4096, (Folder / "temp").string(), {"*"},
                              {});
    engine.AddServerUser("bench", "bench", "", false, 4096);
    // Every change writes the whole configuration and flushes it: while the
    // users are added it goes to a file in memory where there is one, and
    // the last user's change writes it whole to its own file.
    TMORVATServerConfiguration& config = Manager->Configuration();
    const std::string configFile = config.ConfigFileName();
    const fs::path memoryFile =
        fs::path("/dev/shm") / ("bench_remote_admin_" + std::to_string(::getpid()) + ".scf");
    if (fs::is_directory(memoryFile.parent_path())) config.SetConfigFileName(memoryFile.string());
    for (int i = 1; i < Users; ++i) {
      if (i == Users - 1) config.SetConfigFileName(configFile);
      engine.AddServerUser("user" + std::to_string(i), "password" + std::to_string(i),
                           "A user of the benchmark's server, number " + std::to_string(i),
                           i % 50 == 0, 10);
    }
    fs::remove(memoryFile);
    fs::remove(fs::path(memoryFile).replace_extension(".scb"));
    for (int i = 0; i < Sessions; ++i) {
      TMORVATSessionManager* manager = nullptr;
      engine.StartSession(manager);
      Dropped.push_back(manager);
      TMORVATRemoteSessionClient& client = ClientOf(*manager, Manager->MainServer().LocalPort());
      client.SetUserName("bench");
      client.SetPassword("bench");
      client.Connect();
      client.Login();
      client.Disconnect();
    }
    engine.StartSession(Admin);
    TMORVATRemoteSessionClient& admin = ClientOf(*Admin, Manager->AdminServer().LocalPort());
    admin.SetIsEncrypted(true);
    admin.SetUserName("Admin");
    admin.SetPassword("KeqWorp");
    admin.Connect();
    admin.Login();
    if (engine.GetServerSessionCount() != Sessions) std::abort();
    // The connection threads of the dropped sessions wind down first.
    for (int i = 0; i < 1000 && engine.GetServerConnectedSessionCount() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ~TSetup() {
    TMORVATEngineManager& engine = GetEngineManager();
    engine.CloseSession(Admin);
    for (TMORVATSessionManager* manager : Dropped)
      engine.CloseSession(manager);
    FreeEngineManager();
    fs::remove_all(Folder);
  }

  static TMORVATRemoteSessionClient& ClientOf(TMORVATSessionManager& Manager, int Port) {
    auto client = std::make_unique<TMORVATRemoteSessionClient>(Manager);
    TMORVATRemoteSessionClient& result = *client;
    Manager.SetRemoteSession(std::move(client));
    result.SetAddress("127.0.0.1");
    result.SetPort(Port);
    result.SetPing(false);
    return result;
  }
  TMORVATRemoteAdministration Calls() { return TMORVATRemoteAdministration(*Admin); }

  fs::path Folder;
  TMORVATServerManager* Manager = nullptr;
  TMORVATSessionManager* Admin = nullptr;
  std::vector<TMORVATSessionManager*> Dropped;
};

TSetup& Setup() {
  static TSetup setup;
  return setup;
}

// The outputs of a configuration read.
struct TConfig {
  bool DenyLogins = false;
  std::uint16_t MaxConnections = 0, ConnectTimeout = 0, DeadSessionInterval = 0,
                DeadSessionExpires = 0, MaxDeadSessions = 0;
  std::string TempDirectory;
  std::vector<std::string> Authorized, Blocked;
};

// The outputs of a session's information.
struct TSessionInfo {
  std::int32_t ID = 0;
  rtl::TDateTime Created = 0, LastConnected = 0;
  std::string User, Address, LastAddress;
  bool Encrypted = false;
};

bool ServerSessionInfo(std::int32_t Number, TSessionInfo& Info) {
  return GetEngineManager().GetServerSessionInfo(Number, Info.ID, Info.Created, Info.LastConnected,
                                                 Info.User, Info.Address, Info.Encrypted,
                                                 Info.LastAddress);
}

// The peer's client against a bare server that makes the engine-side call
// of each request, the messages of the sizes given, encrypted at both ends.
struct TBarePair {
  TBarePair(std::size_t RequestSize, std::size_t ReplySize, TBareLocalWork Work)
      : Server(
            RequestSize, ReplySize, TWork::Encrypted, [Work] { return Work; }, /*Pinned=*/false),
        Client(BareConnect(Server.Port())),
        Request(RequestSize, 0),
        Reply(ReplySize) {}
  ~TBarePair() { close(Client); }
  void Exchange() { BareExchange(Client, Framing, Request, Reply); }

  TBareServer Server;
  int Client;
  TBareWork Framing{TWork::Encrypted};
  std::vector<std::uint8_t> Request, Reply;
};

// ---------------------------------------------------------------------------
// 1060

void BM_GetRemoteConfig(benchmark::State& State) {
  TMORVATRemoteAdministration calls = Setup().Calls();
  TConfig c;
  TimeLaps(State, "GetRemoteConfig", 1, [&] {
    calls.GetRemoteConfig(c.DenyLogins, c.MaxConnections, c.ConnectTimeout, c.DeadSessionInterval,
                          c.DeadSessionExpires, c.MaxDeadSessions, c.TempDirectory, c.Authorized,
                          c.Blocked);
  });
  if (c.MaxConnections != 4096) State.SkipWithError("not the server's settings");
}
BENCHMARK(BM_GetRemoteConfig)->UseRealTime();

void BM_BareGetConfig(benchmark::State& State) {
  Setup();
  TConfig c;
  const auto read = [&c] {
    GetEngineManager().GetServerConfig(c.DenyLogins, c.MaxConnections, c.ConnectTimeout,
                                       c.DeadSessionInterval, c.DeadSessionExpires,
                                       c.MaxDeadSessions, c.TempDirectory, c.Authorized, c.Blocked);
  };
  read();
  TBarePair pair(MessageSize({}), MessageSize({1, 2, 2, 2, 2, 2, c.TempDirectory.size(), 4, 1, 4}),
                 [&read](int, std::vector<std::uint8_t>&) { read(); });
  TimeLaps(State, "GetServerConfig + loopback", 1, [&] { pair.Exchange(); });
}
BENCHMARK(BM_BareGetConfig)->UseRealTime();

// ---------------------------------------------------------------------------
// 1210, and the list of all sessions: 1190, then 1210 for each

void BM_GetRemoteSessionInfo(benchmark::State& State) {
  TMORVATRemoteAdministration calls = Setup().Calls();
  TSessionInfo i;
  TimeLaps(State, "GetRemoteSessionInfo", 1, [&] {
    calls.GetRemoteSessionInfo(Sessions / 2, i.ID, i.Created, i.LastConnected, i.User, i.Address,
                               i.Encrypted, i.LastAddress);
  });
  if (i.User != "bench") State.SkipWithError("no such session");
}
BENCHMARK(BM_GetRemoteSessionInfo)->UseRealTime();

// The reply of 1210 for the session's information.
std::size_t SessionInfoReply(const TSessionInfo& Info) {
  return MessageSize(
      {1, 4, 8, 8, Info.User.size(), Info.Address.size(), 1, Info.LastAddress.size()});
}

void BM_BareGetSessionInfo(benchmark::State& State) {
  Setup();
  TSessionInfo i;
  ServerSessionInfo(Sessions / 2, i);
  TBarePair pair(MessageSize({4}), SessionInfoReply(i),
                 [&i](int, std::vector<std::uint8_t>&) { ServerSessionInfo(Sessions / 2, i); });
  TimeLaps(State, "GetServerSessionInfo + loopback", 1, [&] { pair.Exchange(); });
}
BENCHMARK(BM_BareGetSessionInfo)->UseRealTime();

void BM_ListRemoteSessions(benchmark::State& State) {
  TMORVATRemoteAdministration calls = Setup().Calls();
  TSessionInfo i;
  std::int32_t listed = 0;
  TimeLaps(State, "List 1000 sessions", Sessions + 1, [&] {
    const std::int32_t count = calls.GetRemoteSessionCount();
    listed = 0;
    for (std::int32_t n = 1; n <= count; ++n)
      listed += calls.GetRemoteSessionInfo(n, i.ID, i.Created, i.LastConnected, i.User, i.Address,
                                           i.Encrypted, i.LastAddress);
  });
  if (listed != Sessions) State.SkipWithError("not every session listed");
}
BENCHMARK(BM_ListRemoteSessions)->UseRealTime()->Iterations(20);

void BM_BareListSessions(benchmark::State& State) {
  Setup();
  TSessionInfo i;
  ServerSessionInfo(1, i);
  // The count's exchange and each session's: all of the information's size.
  TBarePair pair(MessageSize({4}), SessionInfoReply(i), [&i](int N, std::vector<std::uint8_t>&) {
    const int n = N % (Sessions + 1);
    if (n == 0)
      benchmark::DoNotOptimize(GetEngineManager().GetServerSessionCount());
    else
      ServerSessionInfo(n, i);
  });
  TimeLaps(State, "List 1000 sessions engine-side + loopback", Sessions + 1, [&] {
    for (int n = 0; n <= Sessions; ++n)
      pair.Exchange();
  });
}
BENCHMARK(BM_BareListSessions)->UseRealTime()->Iterations(20);

// ---------------------------------------------------------------------------
// 860: a new user each time, the configuration's file written

constexpr int UsersAdded = 40;  // per benchmark
const std::string Description = "A user added by the benchmark";

// A name no user has had: every run of a benchmark adds others.
std::string NewUserName(const char* Prefix) {
  static int next = 100000;
  return std::string(Prefix) + std::to_string(next++);
}

void BM_AddRemoteUser(benchmark::State& State) {
  TMORVATRemoteAdministration calls = Setup().Calls();
  TimeLaps(State, "AddRemoteUser (1000 users)", 1,
           [&] { calls.AddRemoteUser(NewUserName("remote"), "password", Description, false, 10); });
}
BENCHMARK(BM_AddRemoteUser)->UseRealTime()->Iterations(UsersAdded);

void BM_BareAddUser(benchmark::State& State) {
  Setup();
  const std::size_t nameSize = NewUserName("remote").size();
  TBarePair pair(MessageSize({nameSize, 8, Description.size(), 1, 2}), MessageSize({}),
                 [](int, std::vector<std::uint8_t>&) {
                   GetEngineManager().AddServerUser(NewUserName("engine"), "password", Description,
                                                    false, 10);
                 });
  TimeLaps(State, "AddServerUser (1000 users) + loopback", 1, [&] { pair.Exchange(); });
}
BENCHMARK(BM_BareAddUser)->UseRealTime()->Iterations(UsersAdded);

}  // namespace
