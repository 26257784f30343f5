// Links: morvat_remote
// What connections cost the server: the resident bytes of a morvat-server
// child process per connection that never sends, per idle logged-in session
// and per dead session (a logged-in client whose connection was cut), each
// measured over 64 connections from this process, the server's resident size
// read from /proc before and after.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_loopback.h"
#include "engine/remote/remote_session_client.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"

namespace {

using namespace morvat;
namespace fs = std::filesystem;

constexpr int Connections = 64;

// morvat-server on a folder of its own, both listeners on ports of the
// system's choice; killed at the end.
class TDaemon {
 public:
  TDaemon() {
    FFolder = fs::temp_directory_path() / ("bench_remote_load_" + std::to_string(::getpid()));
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
    if (!(in >> FMainPort)) {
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
  pid_t FPid = -1;
  int FMainPort = 0;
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

}  // namespace
