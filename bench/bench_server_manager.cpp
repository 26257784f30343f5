// Links: morvat_server ZLIB::ZLIB
// The server manager beside the bare work it cannot do without:
// - one AddUser on a configuration of 1000 users and 200 databases, which
//   writes the whole file, beside its bare work done by hand on the same
//   body: compress2 at level 9, the engine's Blowfish in CBC mode over the
//   whole blocks, then write, fsync and rename of the bytes in the same folder
//   (its file system is printed);
// - AcquireServerSession and the unlock of each thread's own session, on 1
//   and on 64 threads, beside a bare shared-mutex read lock with a mutex
//   try-lock and unlock on as many threads (each thread pinned to the same
//   core for both);
// - LogEvent into a ring of the host's beside a 416-byte copy into a ring
//   under a mutex.
// The single-threaded pairs run on the core the program started on. At the
// end the ratios, our time over the peer's, are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server_engine.h"
#include "bench/bench_times.h"
#include "engine/base/blowfish.h"
#include "engine/base/byte_order.h"
#include "engine/base/md5.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_manager.h"
#include "engine/server/server_thread.h"
#include "engine/storage/engine_manager.h"

namespace {

using namespace morvat;
namespace fs = std::filesystem;

constexpr int Users = 1000;
constexpr int Databases = 200;

const TBenchRatios Ratios("the peer's",
                          {{"AddUser (1000 users, 200 databases)",
                            "compress2 9, Blowfish-CBC, write, fsync, rename"},
                           {"AcquireServerSession, 1 thread", "Read lock, try-lock, 1 thread"},
                           {"AcquireServerSession, 64 threads", "Read lock, try-lock, 64 threads"},
                           {"LogEvent into the host's ring", "416 bytes into a ring"}});

struct TSetup {
  TSetup() {
    PinToOneCore();
    Folder = fs::temp_directory_path() / ("bench_server_manager_" + std::to_string(::getpid()));
    fs::create_directories(Folder);
    CreateServerEngine({.ConfigFileName = (Folder / "running.scf").string()});
    Config = std::make_unique<TMORVATServerConfiguration>(nullptr);
    Config->SetConfigFileName((Folder / "server.scf").string());
    Config->ReadFromFile();
    for (int i = 1; i < Users; ++i)
      Config->AddUser("user" + std::to_string(i), "password" + std::to_string(i), 10, i % 50 == 0,
                      "A user of the benchmark's server, number " + std::to_string(i));
    bool directoryError = false;
    for (int i = 0; i < Databases; ++i) {
      const std::string name = "database" + std::to_string(i);
      Config->AddDatabase(name, "The benchmark's database " + std::to_string(i), directoryError,
                          (Folder / "data" / name).string());
      Config->AddDatabaseUser(name, "*", ConfigRightRead);
      Config->AddDatabaseUser(name, "user" + std::to_string(i) + "*", AllDatabaseRights);
    }
    if (Config->GetUserList().size() != Users || Config->IsDirty())
      throw std::runtime_error("the configuration was not written");
    Body = ReadBody();
    const TMD5Digest key = MD5DigestString(DefaultConfigPassword);
    BlowfishInit(Cipher, key.Bytes.data(), key.Bytes.size(), nullptr);
    struct statfs info;
    if (::statfs(Folder.c_str(), &info) == 0)
      std::fprintf(stderr, "file system type 0x%lx, a body of %zu bytes\n",
                   static_cast<unsigned long>(info.f_type), Body.size());
  }
  ~TSetup() {
    Config.reset();
    FreeEngineManager();
    fs::remove_all(Folder);
  }

  // The body of the configuration's file, decrypted and inflated.
  std::vector<std::uint8_t> ReadBody() const {
    std::FILE* file = std::fopen((Folder / "server.scf").c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("no configuration file");
    std::vector<std::uint8_t> bytes(fs::file_size(Folder / "server.scf"));
    const bool read = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    std::fclose(file);
    if (!read) throw std::runtime_error("cannot read the configuration file");
    const TMD5Digest key = MD5DigestString(DefaultConfigPassword);
    TBlowfishState state;
    BlowfishInit(state, key.Bytes.data(), key.Bytes.size(), nullptr);
    for (std::size_t i = 8; i + 8 <= bytes.size(); i += 8)
      BlowfishDecryptCBC(state, &bytes[i]);
    std::vector<std::uint8_t> body(16u << 20);
    uLongf size = body.size();
    if (::uncompress(body.data(), &size, bytes.data() + 8, bytes.size() - 8) != Z_OK)
      throw std::runtime_error("cannot inflate the configuration file");
    body.resize(size);
    return body;
  }

  fs::path Folder;
  std::unique_ptr<TMORVATServerConfiguration> Config;
  std::vector<std::uint8_t> Body;
  TBlowfishState Cipher;
};

TSetup& Setup() {
  static TSetup setup;
  return setup;
}

void BM_AddUser(benchmark::State& state) {
  TSetup& setup = Setup();
  int lap = 0;
  TimeLaps(
      state, "AddUser (1000 users, 200 databases)", 1,
      [&] { setup.Config->DeleteUser("lap" + std::to_string(lap)); },
      [&] {
        ++lap;
        if (!setup.Config->AddUser("lap" + std::to_string(lap), "secret", 10, false,
                                   "A user added by the benchmark") ||
            setup.Config->IsDirty())
          state.SkipWithError("AddUser failed");
      });
  // The last lap's user goes too, so that a repetition starts from the same
  // users.
  setup.Config->DeleteUser("lap" + std::to_string(lap));
}
BENCHMARK(BM_AddUser)->Unit(benchmark::kMillisecond)->Iterations(200);

// What AddUser must do at the least: deflate the body, encrypt it, and put it
// on disk under its name whole.
bool WriteByHand(TSetup& Setup) {
  const std::vector<std::uint8_t>& body = Setup.Body;
  uLongf size = ::compressBound(body.size());
  std::vector<std::uint8_t> bytes(8 + size);
  StoreLE<std::int64_t>(bytes.data(), ServerEngineVersion);
  if (::compress2(bytes.data() + 8, &size, body.data(), body.size(), 9) != Z_OK) return false;
  bytes.resize(8 + size);
  BlowfishResetIV(Setup.Cipher);
  for (std::size_t i = 8; i + 8 <= bytes.size(); i += 8)
    BlowfishEncryptCBC(Setup.Cipher, &bytes[i]);
  const std::string temporary = (Setup.Folder / "peer.tmp").string();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
      ::fsync(fd) == 0;
  ::close(fd);
  return written && ::rename(temporary.c_str(), (Setup.Folder / "peer.scf").c_str()) == 0;
}

void BM_WriteByHand(benchmark::State& state) {
  TSetup& setup = Setup();
  TimeLaps(state, "compress2 9, Blowfish-CBC, write, fsync, rename", 1, [&] {
    if (!WriteByHand(setup)) state.SkipWithError("write failed");
  });
}
BENCHMARK(BM_WriteByHand)->Unit(benchmark::kMillisecond)->Iterations(200);

// ---------------------------------------------------------------------------
// Sessions on many threads

// Threads that run one task together, each pinned to its core (thread i to
// core i modulo the cores), and are waited for.
class TWorkers {
 public:
  explicit TWorkers(int Count) {
    for (int i = 0; i < Count; ++i)
      FThreads.emplace_back([this, i] { Work(i); });
  }
  ~TWorkers() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FStop = true;
    }
    FStart.notify_all();
    for (std::thread& thread : FThreads)
      thread.join();
  }
  int Count() const { return static_cast<int>(FThreads.size()); }
  // Runs Task(i) on every worker i and returns when all are done.
  void Run(const std::function<void(int)>& Task) {
    std::unique_lock<std::mutex> lock(FLock);
    FTask = &Task;
    FRemaining = Count();
    ++FGeneration;
    FStart.notify_all();
    FDone.wait(lock, [this] { return FRemaining == 0; });
    FTask = nullptr;
  }

 private:
  void Work(int Index) {
    const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(Index % cores, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void(int)>* task;
      {
        std::unique_lock<std::mutex> lock(FLock);
        FStart.wait(lock, [&] { return FStop || FGeneration != seen; });
        if (FStop) return;
        seen = FGeneration;
        task = FTask;
      }
      (*task)(Index);
      std::lock_guard<std::mutex> lock(FLock);
      if (--FRemaining == 0) FDone.notify_one();
    }
  }

  std::mutex FLock;  // guards everything below but the threads
  std::condition_variable FStart;
  std::condition_variable FDone;
  const std::function<void(int)>* FTask = nullptr;
  std::uint64_t FGeneration = 0;
  int FRemaining = 0;
  bool FStop = false;
  std::vector<std::thread> FThreads;
};

constexpr int SessionOps = 2000;  // per thread and lap

// Each worker's own session, attached to a stand-in connection.
struct TSessions {
  explicit TSessions(int Count) {
    auto& manager = static_cast<TMORVATServerManager&>(*GetEngineManager().Server());
    for (int i = 0; i < Count; ++i) {
      Threads.emplace_back(NewThread<TMORVATServerThread>(manager, &Listener));
      TMORVATServerSession* session = manager.ConnectServerSession(*Threads.back());
      Handles.push_back(session->Handle());
      session->Unlock();
    }
  }
  TMORVATServerSocketWrapper Listener;  // never listens
  std::vector<std::unique_ptr<TMORVATServerThread>> Threads;
  std::vector<std::int32_t> Handles;
};

void BM_AcquireServerSession(benchmark::State& state) {
  Setup();
  const int count = static_cast<int>(state.range(0));
  auto& manager = static_cast<TMORVATServerManager&>(*GetEngineManager().Server());
  TSessions sessions(count);
  TWorkers workers(count);
  bool failed = false;
  const std::function<void(int)> task = [&](int Index) {
    const std::int32_t handle = sessions.Handles[static_cast<std::size_t>(Index)];
    for (int i = 0; i < SessionOps; ++i) {
      TMORVATServerSession* session = manager.AcquireServerSession(handle, true);
      if (session == nullptr) {
        failed = true;
        return;
      }
      session->Unlock();
    }
  };
  TimeLaps(state, "AcquireServerSession, " + std::string(count == 1 ? "1 thread" : "64 threads"),
           SessionOps, [&] { workers.Run(task); });
  if (failed) state.SkipWithError("a session was not acquired");
  for (const std::int32_t handle : sessions.Handles)
    manager.RemoveServerSession(handle);
}
BENCHMARK(BM_AcquireServerSession)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_ReadLockTryLock(benchmark::State& state) {
  Setup();
  const int count = static_cast<int>(state.range(0));
  std::shared_mutex table;
  std::vector<std::unique_ptr<std::mutex>> locks;
  for (int i = 0; i < count; ++i)
    locks.push_back(std::make_unique<std::mutex>());
  TWorkers workers(count);
  bool failed = false;
  const std::function<void(int)> task = [&](int Index) {
    std::mutex& lock = *locks[static_cast<std::size_t>(Index)];
    for (int i = 0; i < SessionOps; ++i) {
      bool locked;
      {
        std::shared_lock<std::shared_mutex> read(table);
        locked = lock.try_lock();
      }
      if (!locked) {
        failed = true;
        return;
      }
      lock.unlock();
    }
  };
  TimeLaps(state, "Read lock, try-lock, " + std::string(count == 1 ? "1 thread" : "64 threads"),
           SessionOps, [&] { workers.Run(task); });
  if (failed) state.SkipWithError("a lock was not taken");
}
BENCHMARK(BM_ReadLockTryLock)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond)->Iterations(300);

// ---------------------------------------------------------------------------
// The log

constexpr int LogEvents = 1000;  // per lap
constexpr std::size_t RingSize = 10000;

void BM_LogEvent(benchmark::State& state) {
  TSetup& setup = Setup();
  (void)setup;
  TMORVATEngineManager& engine = GetEngineManager();
  auto& manager = static_cast<TMORVATServerManager&>(*engine.Server());
  // The host's ring, reached through one pointer as a host keeps it.
  struct TRing {
    std::mutex Lock;
    std::vector<TMORVATLogRecord> Records = std::vector<TMORVATLogRecord>(RingSize);
    std::size_t Next = 0;
  } ring;
  engine.SetHook(engine.ServerHooks().OnServerLogEvent,
                 TMORVATServerLogEventEvent([host = &ring](const TMORVATLogRecord& Record) {
                   std::lock_guard<std::mutex> lock(host->Lock);
                   host->Records[host->Next++ % RingSize] = Record;
                 }));
  TimeLaps(state, "LogEvent into the host's ring", LogEvents, [&] {
    for (int i = 0; i < LogEvents; ++i)
      manager.LogEvent({.Category = lcInformation,
                        .EventType = leLogin,
                        .SessionHandle = 12,
                        .ThreadID = 4711,
                        .RequestCode = 20,
                        .UserName = "clerk",
                        .Address = "192.168.1.20",
                        .ClientVersion = 45100,
                        .Text = "Login"});
  });
  engine.SetHook(engine.ServerHooks().OnServerLogEvent, TMORVATServerLogEventEvent());
}
BENCHMARK(BM_LogEvent)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_RingCopy(benchmark::State& state) {
  Setup();
  std::mutex ringLock;
  std::vector<std::array<std::uint8_t, LogRecordSize>> ring(RingSize);
  std::array<std::uint8_t, LogRecordSize> record{};
  record[10] = 5;
  std::size_t next = 0;
  TimeLaps(state, "416 bytes into a ring", LogEvents, [&] {
    for (int i = 0; i < LogEvents; ++i) {
      std::lock_guard<std::mutex> lock(ringLock);
      std::memcpy(ring[next++ % RingSize].data(), record.data(), LogRecordSize);
      benchmark::DoNotOptimize(ring.data());
    }
  });
}
BENCHMARK(BM_RingCopy)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
