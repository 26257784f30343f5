// Links: morvat_testing_remote morvat_remote
// The database server under load, morvat-server as a child process:
// - throughput of N clients at once (N = 1, 8, 64, no more than the cores
//   this process may run on), each a remote session running the load mix
//   (a point read, a block read of 100 records, a transaction of five
//   inserts and an increment of a shared counter, a prepared SELECT), beside
//   N threads running the same mix on local sessions of this process, each
//   request that the remote mix sends matched by a bare loopback round trip
//   of the same bytes: the ratio of the throughputs is printed (goal at
//   least 0.75);
// - the 99th percentile of a point read's time among 63 writers, beside its
//   local twin plus the bare round trip;
// - what connections cost the server: its resident bytes per connection
//   that never sends, per idle logged-in session and per dead session (a
//   logged-in client whose connection was cut), each measured over 64
//   connections from this process, the server's resident size read from
//   /proc before and after.
// Run it pinned (taskset): the server inherits the cores.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_loopback.h"
#include "engine/remote/remote_administration.h"
#include "engine/remote/remote_session_client.h"
#include "engine/remote/trace_record.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "testing/remote/load_client.h"

namespace {

using namespace morvat;
namespace fs = std::filesystem;

constexpr int Connections = 64;

// morvat-server on a folder of its own, both listeners on ports of the
// system's choice; killed at the end.
class TDaemon {
 public:
  TDaemon() {
    FFolder = fs::temp_directory_path() / ("bench_remote_load_" + std::to_string(::getpid()) + "_" +
                                               std::to_string(FStarted++));
    fs::remove_all(FFolder);
    fs::create_directories(FFolder / "data");
    const std::string ready = (FFolder / "ready").string();
    std::vector<std::string> args{MORVAT_SERVER_PROGRAM, "--folder", (FFolder / "data").string(),
                                  "--main-port",         "0",        "--admin-port",
                                  "0",                   "--ready-file", ready,
                                  "--login-limit",       "3600"};
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    FPid = ::fork();
    if (FPid == 0) {
      // Its log in the folder; nothing on this process's output.
      const int log = ::open((FFolder / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 3000 && !fs::exists(ready); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(ready);
    if (!(in >> FMainPort >> FAdminPort)) {
      std::fprintf(stderr, "morvat-server did not start\n");
      std::abort();
    }
  }
  ~TDaemon() {
    ::kill(FPid, SIGKILL);
    int status = 0;
    ::waitpid(FPid, &status, 0);
    std::error_code ignored;
    fs::remove_all(FFolder, ignored);
  }
  int MainPort() const { return FMainPort; }
  int AdminPort() const { return FAdminPort; }
  const fs::path& Folder() const { return FFolder; }
  // VmRSS of the server, in bytes.
  std::int64_t Resident() const {
    std::ifstream status("/proc/" + std::to_string(FPid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return 0;
  }
  // The resident size once the server has settled after a change.
  std::int64_t SettledResident() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return Resident();
  }

 private:
  fs::path FFolder;
  static inline int FStarted = 0;
  pid_t FPid = -1;
  int FMainPort = 0;
  int FAdminPort = 0;
};

// A remote session of this process logged in as the default administrator.
class TLoggedIn {
 public:
  explicit TLoggedIn(int Port) {
    Engine().StartSession(FManager);
    auto client = std::make_unique<TMORVATRemoteSessionClient>(*FManager);
    FClient = client.get();
    FManager->SetRemoteSession(std::move(client));
    FClient->SetAddress("127.0.0.1");
    FClient->SetPort(Port);
    FClient->SetUserName("Admin");
    FClient->SetPassword("KeqWorp");
    FClient->Connect();
    FClient->Login();
  }
  ~TLoggedIn() {
    try {
      if (!FCut) FClient->Logout();
    } catch (...) {
    }
    Engine().CloseSession(FManager);
  }
  // The connection ends without a logout: the server keeps a dead session.
  void Cut() {
    FClient->ChaosDisconnect();
    FCut = true;
  }

 private:
  TMORVATSessionManager* FManager = nullptr;
  TMORVATRemoteSessionClient* FClient = nullptr;
  bool FCut = false;
};

void ResidentBytesPerConnection(benchmark::State& State) {
  TDaemon daemon;
  {
    // The first session warms the server: its engine session, a thread.
    TLoggedIn first(daemon.MainPort());
  }
  double silent = 0, idle = 0, dead = 0;
  for (auto _ : State) {
    std::int64_t before = daemon.SettledResident();
    std::vector<int> sockets;
    for (int i = 0; i < Connections; ++i)
      sockets.push_back(BareConnect(daemon.MainPort()));
    silent = static_cast<double>(daemon.SettledResident() - before) / Connections;
    for (const int socket : sockets)
      ::close(socket);

    before = daemon.SettledResident();
    std::vector<std::unique_ptr<TLoggedIn>> sessions;
    for (int i = 0; i < Connections; ++i)
      sessions.push_back(std::make_unique<TLoggedIn>(daemon.MainPort()));
    const std::int64_t loggedIn = daemon.SettledResident();
    idle = static_cast<double>(loggedIn - before) / Connections;
    for (auto& session : sessions)
      session->Cut();
    dead = static_cast<double>(daemon.SettledResident() - before) / Connections;
    sessions.clear();
  }
  State.counters["silent_connection_bytes"] = silent;
  State.counters["idle_session_bytes"] = idle;
  State.counters["dead_session_bytes"] = dead;
  std::printf(
      "Resident bytes per silent connection %.0f (at most 32768), per idle logged-in session "
      "%.0f, per dead session %.0f\n",
      silent, idle, dead);
}
BENCHMARK(ResidentBytesPerConnection)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The load mix, remote and local

constexpr char LoadDatabase[] = "loaddb";
// Rows of keys 1 .. PointRows, for the point reads and the prepared SELECT.
constexpr std::int32_t PointRows = 1000;
constexpr auto MixSeconds = std::chrono::milliseconds(1500);

// The cores this process may run on.
int CoresGiven() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

// Keys of each client are its own: every client of the run has a number of
// its own.
std::int32_t NextClient() {
  static std::atomic<std::int32_t> next{1};
  return next++;
}

void MakeLoadTable(const std::string& Folder) {
  fs::create_directories(Folder);
  TMORVATSessionManager* session = nullptr;
  Engine().StartSession(session);
  TMORVATDatabaseManager* database = session->OpenDatabase(LoadDatabase, Folder, false, false);
  mtest::CreateLoadTable(*database, mtest::LoadTable, PointRows);
  session->CloseDatabase(database);
  Engine().CloseSession(session);
}

// The daemon with the load database and its user, and a folder with the
// same tables for the local sessions; made once.
class TLoadServer {
 public:
  static TLoadServer& Get() {
    static TLoadServer server;
    return server;
  }
  int Port() const { return FDaemon.MainPort(); }
  const std::string& LocalFolder() const { return FLocal; }
  mtest::TLoadSettings Remote() const {
    return {.Port = Port(), .Database = LoadDatabase, .Client = NextClient()};
  }
  mtest::TLoadSettings Local() const {
    return {.Folder = FLocal, .Database = LoadDatabase, .Client = NextClient()};
  }

 private:
  TLoadServer() {
    const std::string served = (FDaemon.Folder() / "data" / LoadDatabase).string();
    FLocal = (FDaemon.Folder() / "local").string();
    MakeLoadTable(served);
    MakeLoadTable(FLocal);
    TMORVATSessionManager* session = nullptr;
    Engine().StartSession(session);
    auto owned = std::make_unique<TMORVATRemoteSessionClient>(*session);
    TMORVATRemoteSessionClient& client = *owned;
    session->SetRemoteSession(std::move(owned));
    client.SetAddress("127.0.0.1");
    client.SetPort(FDaemon.AdminPort());
    client.SetIsEncrypted(true);
    client.SetUserName("Admin");
    client.SetPassword("KeqWorp");
    client.Connect();
    client.Login();
    TMORVATRemoteAdministration calls(*session);
    calls.AddRemoteDatabase(LoadDatabase, "", served);
    calls.AddRemoteUser("load", "load", "", false, 1000);
    calls.AddRemoteDatabaseUser(LoadDatabase, "load", (1u << 11) - 1);
    client.Logout();
    Engine().CloseSession(session);
  }

  TDaemon FDaemon;
  std::string FLocal;
};

// The operations of the mix, in order.
enum TMixOperation { moPointRead, moBlockRead, moTransaction, moPreparedSelect, moCount };

void RunOperation(mtest::TLoadClient& Client, TMixOperation Operation, std::minstd_rand& Random) {
  const auto key = static_cast<std::int32_t>(1 + Random() % PointRows);
  switch (Operation) {
    case moPointRead:
      if (Client.PointRead(key) < 0) std::abort();
      break;
    case moBlockRead:
      benchmark::DoNotOptimize(Client.ReadBlock().size());
      break;
    case moTransaction:
      while (!Client.TryTransaction()) {
      }
      break;
    case moPreparedSelect:
      if (Client.PreparedSelect(key) < 0) std::abort();
      break;
    default:
      break;
  }
}

// The bytes of a request and its reply on the wire.
struct TExchangeSize {
  std::uint32_t Request = 0;
  std::uint32_t Reply = 0;
};

// The exchanges that each operation of the mix makes, traced from a remote
// client once (its second run, after the statement and the reads were set
// up).
const std::vector<std::vector<TExchangeSize>>& MixExchanges() {
  static const std::vector<std::vector<TExchangeSize>> exchanges = [] {
    std::vector<std::vector<TExchangeSize>> sizes(moCount);
    mtest::TLoadClient client(Engine(), TLoadServer::Get().Remote());
    std::minstd_rand random(1);
    std::vector<TExchangeSize>* into = nullptr;
    client.Remote()->OnTrace = [&](const TMORVATTraceRecord& Record) {
      if (into == nullptr) return;
      if (Record.EventType == teRequest)
        into->push_back({static_cast<std::uint32_t>(Record.RemoteRequestSize), 27});
      if (Record.EventType == teReply && !into->empty())
        into->back().Reply = static_cast<std::uint32_t>(Record.RemoteReplySize);
    };
    for (int run = 0; run < 2; ++run)
      for (int operation = 0; operation < moCount; ++operation) {
        sizes[operation].clear();
        into = &sizes[operation];
        client.Remote()->SetTracing(run == 1);
        RunOperation(client, static_cast<TMixOperation>(operation), random);
        client.Remote()->SetTracing(false);
      }
    client.Logout();
    return sizes;
  }();
  return exchanges;
}

// A bare peer: each request begins with its own size and the size of the
// reply it wants, both 32-bit; the reply is that many bytes. One thread per
// connection.
class TBarePeer {
 public:
  TBarePeer() {
    FListener = BareListen(128, FPort);
    FAccept = std::thread([this] {
      for (;;) {
        const int connection = accept(FListener, nullptr, nullptr);
        if (connection < 0) return;
        NoDelay(connection);
        std::lock_guard<std::mutex> lock(FLock);
        FConnections.push_back(connection);
        FThreads.emplace_back([connection] { Serve(connection); });
      }
    });
  }
  ~TBarePeer() {
    shutdown(FListener, SHUT_RDWR);
    FAccept.join();
    close(FListener);
    for (const int connection : FConnections)
      shutdown(connection, SHUT_RDWR);
    for (std::thread& thread : FThreads)
      thread.join();
    for (const int connection : FConnections)
      close(connection);
  }
  int Port() const { return FPort; }

 private:
  static void Serve(int Connection) {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      std::uint32_t sizes[2];
      if (!ReceiveAll(Connection, sizes, sizeof sizes)) return;
      if (sizes[0] < sizeof sizes || sizes[1] > (64u << 20)) return;
      buffer.resize(std::max<std::size_t>({buffer.size(), sizes[0], sizes[1]}));
      if (!ReceiveAll(Connection, buffer.data(), sizes[0] - sizeof sizes)) return;
      if (!SendAll(Connection, buffer.data(), sizes[1])) return;
    }
  }

  int FListener = -1;
  int FPort = 0;
  std::thread FAccept;
  std::mutex FLock;  // guards the lists while the accept thread adds to them
  std::vector<int> FConnections;
  std::vector<std::thread> FThreads;
};

// A client of the bare peer that makes an operation's exchanges.
class TBareClient {
 public:
  explicit TBareClient(int Port) : FSocket(BareConnect(Port)), FBuffer(65536) {}
  ~TBareClient() { close(FSocket); }
  void Exchanges(const std::vector<TExchangeSize>& Sizes) {
    for (const TExchangeSize& size : Sizes) {
      FBuffer.resize(std::max<std::size_t>({FBuffer.size(), size.Request, size.Reply, 8}));
      const std::uint32_t sizes[2] = {std::max<std::uint32_t>(size.Request, 8), size.Reply};
      std::memcpy(FBuffer.data(), sizes, sizeof sizes);
      SendAll(FSocket, FBuffer.data(), sizes[0]);
      ReceiveAll(FSocket, FBuffer.data(), sizes[1]);
    }
  }

 private:
  int FSocket;
  std::vector<std::uint8_t> FBuffer;
};

// Mixes per second of Count clients at once, each running mixes until the
// time is up: remote sessions, or local ones each followed by the bare
// round trips of the remote mix.
double MixThroughput(int Count, bool Remote) {
  TLoadServer& server = TLoadServer::Get();
  const std::vector<std::vector<TExchangeSize>>& exchanges = MixExchanges();
  std::unique_ptr<TBarePeer> peer = Remote ? nullptr : std::make_unique<TBarePeer>();
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<std::int64_t> mixes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < Count; ++i)
    threads.emplace_back([&, i] {
      mtest::TLoadClient client(Engine(), Remote ? server.Remote() : server.Local());
      std::unique_ptr<TBareClient> bare = Remote ? nullptr : std::make_unique<TBareClient>(peer->Port());
      std::minstd_rand random(static_cast<unsigned>(i + 1));
      ++ready;
      while (!go)
        std::this_thread::yield();
      const auto end = std::chrono::steady_clock::now() + MixSeconds;
      std::int64_t done = 0;
      while (std::chrono::steady_clock::now() < end) {
        for (int operation = 0; operation < moCount; ++operation) {
          RunOperation(client, static_cast<TMixOperation>(operation), random);
          if (bare) bare->Exchanges(exchanges[static_cast<std::size_t>(operation)]);
        }
        ++done;
      }
      mixes += done;
      client.Logout();
    });
  while (ready < Count)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (std::thread& thread : threads)
    thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(mixes.load()) / seconds;
}

void MixThroughputOfClients(benchmark::State& State) {
  const int count = static_cast<int>(State.range(0));
  if (count > CoresGiven()) {
    State.SkipWithError("more clients than cores given");
    for (auto _ : State) {
    }
    return;
  }
  double remote = 0, local = 0;
  for (auto _ : State) {
    remote = MixThroughput(count, /*Remote=*/true);
    local = MixThroughput(count, /*Remote=*/false);
  }
  State.counters["remote_mixes_per_s"] = remote;
  State.counters["local_mixes_per_s"] = local;
  std::printf(
      "Load mix, %d clients: remote %.0f mixes/s, local plus bare round trips %.0f mixes/s, "
      "ratio %.2fx (goal at least 0.75x)\n",
      count, remote, local, local > 0 ? remote / local : 0.0);
}
BENCHMARK(MixThroughputOfClients)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The 99th percentile of Reads point reads of one client while Writers
// clients run transactions, in microseconds: remote sessions, or local
// ones with each read followed by its bare round trip.
double PointReadP99(int Writers, int Reads, bool Remote) {
  TLoadServer& server = TLoadServer::Get();
  const std::vector<TExchangeSize>& exchanges = MixExchanges()[moPointRead];
  std::unique_ptr<TBarePeer> peer = Remote ? nullptr : std::make_unique<TBarePeer>();
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < Writers; ++i)
    writers.emplace_back([&, i] {
      mtest::TLoadClient client(Engine(), Remote ? server.Remote() : server.Local());
      std::minstd_rand random(static_cast<unsigned>(i + 100));
      ++ready;
      while (!stop)
        RunOperation(client, moTransaction, random);
      client.Logout();
    });
  while (ready < Writers)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> times;
  {
    mtest::TLoadClient reader(Engine(), Remote ? server.Remote() : server.Local());
    std::unique_ptr<TBareClient> bare = Remote ? nullptr : std::make_unique<TBareClient>(peer->Port());
    std::minstd_rand random(7);
    for (int i = 0; i < Reads; ++i) {
      const auto start = std::chrono::steady_clock::now();
      RunOperation(reader, moPointRead, random);
      if (bare) bare->Exchanges(exchanges);
      times.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
    reader.Logout();
  }
  stop = true;
  for (std::thread& writer : writers)
    writer.join();
  std::sort(times.begin(), times.end());
  return times[static_cast<std::size_t>(static_cast<double>(times.size() - 1) * 0.99)];
}

void PointReadAmongWriters(benchmark::State& State) {
  double remote = 0, local = 0;
  for (auto _ : State) {
    remote = PointReadP99(63, 1000, /*Remote=*/true);
    local = PointReadP99(63, 1000, /*Remote=*/false);
  }
  State.counters["remote_p99_us"] = remote;
  State.counters["local_p99_us"] = local;
  std::printf(
      "Point read among 63 writers, 99th percentile: remote %.0f us, local plus bare round "
      "trip %.0f us, remote over local %.2fx\n",
      remote, local, local > 0 ? remote / local : 0.0);
}
BENCHMARK(PointReadAmongWriters)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
