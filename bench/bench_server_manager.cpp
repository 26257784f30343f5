// Links: morvat_server ZLIB::ZLIB
// The server's configuration: one AddUser on a configuration of 1000 users
// and 200 databases, which writes the whole file, beside its bare work done
// by hand on the same body: compress2 at level 9, the engine's Blowfish in
// CBC mode over the whole blocks, then write, fsync and rename of the bytes in
// the same folder (its file system is printed). Both run on one core. At the
// end the ratio, our time over the peer's, is printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_times.h"
#include "engine/base/blowfish.h"
#include "engine/base/byte_order.h"
#include "engine/base/md5.h"
#include "engine/server/server_configuration.h"
#include "engine/storage/engine_manager.h"

namespace {

using namespace morvat;
namespace fs = std::filesystem;

constexpr int Users = 1000;
constexpr int Databases = 200;

const TBenchRatios Ratios("the peer's", {{"AddUser (1000 users, 200 databases)",
                                          "compress2 9, Blowfish-CBC, write, fsync, rename"}});

// Both sides on the core the program started on.
void PinToOneCore() {
  const int cpu = ::sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

struct TSetup {
  TSetup() {
    PinToOneCore();
    CreateEngineManager().Initialize("morvat.lck");
    Folder = fs::temp_directory_path() / ("bench_server_manager_" + std::to_string(::getpid()));
    fs::create_directories(Folder);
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

}  // namespace
