// morvat-server: a server engine on a folder. It serves the database server
// and the administration server, logs to standard error and keeps the last
// log records for the log queries, and stops cleanly on SIGTERM or SIGINT.
//
//   morvat-server --folder DIR [--main-address A] [--main-port P]
//                 [--admin-address A] [--admin-port P] [--encrypted-only]
//                 [--password-file F] [--ready-file F] [--frame-cap BYTES]
//                 [--lock-timeout SECONDS] [--login-limit SECONDS]
//                 [--max-threads COUNT]
//
// Exit codes: 0 after a stop by signal, 1 when the server cannot start, 2 for
// bad usage.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/server/server_manager.h"
#include "engine/storage/engine_manager.h"

namespace {

using namespace morvat;

constexpr std::size_t LogRingSize = 10000;
constexpr std::string_view DefaultAdminPassword = "KeqWorp";

struct TOptions {
  std::string Folder;
  std::string MainAddress = "127.0.0.1";
  std::int32_t MainPort = 12005;
  std::string AdminAddress = "127.0.0.1";
  std::int32_t AdminPort = 12006;
  bool EncryptedOnly = false;
  std::string PasswordFile;
  std::string ReadyFile;
  // Unset: the engine's own.
  std::optional<std::int64_t> FrameCap;
  std::optional<std::int64_t> LockTimeout;
  std::optional<std::int64_t> LoginLimit;
  // Connections each listener serves at once.
  std::optional<std::int64_t> MaxThreads;
};

void Usage(std::string_view Problem) {
  std::cerr << "morvat-server: " << Problem << "\n"
            << "usage: morvat-server --folder DIR [--main-address A] [--main-port P]\n"
            << "                     [--admin-address A] [--admin-port P] [--encrypted-only]\n"
            << "                     [--password-file F] [--ready-file F] [--frame-cap BYTES]\n"
            << "                     [--lock-timeout SECONDS] [--login-limit SECONDS]\n"
            << "                     [--max-threads COUNT]\n";
}

std::optional<std::int32_t> Port(std::string_view Text) {
  if (Text.empty() || Text.size() > 5) return std::nullopt;
  std::int32_t value = 0;
  for (const char c : Text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

// A whole number from Low to High.
std::optional<std::int64_t> Number(std::string_view Text, std::int64_t Low, std::int64_t High) {
  if (Text.empty() || Text.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : Text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < Low || value > High) return std::nullopt;
  return value;
}

// False (after the usage text) for bad usage.
bool ParseOptions(int argc, char** argv, TOptions& Options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--encrypted-only") {
      Options.EncryptedOnly = true;
      continue;
    }
    if (i + 1 >= argc) {
      Usage("missing value or unknown option: " + std::string(name));
      return false;
    }
    const std::string value = argv[++i];
    if (name == "--folder") {
      Options.Folder = value;
    } else if (name == "--main-address") {
      Options.MainAddress = value;
    } else if (name == "--admin-address") {
      Options.AdminAddress = value;
    } else if (name == "--main-port" || name == "--admin-port") {
      const std::optional<std::int32_t> port = Port(value);
      if (!port) {
        Usage("not a port: " + value);
        return false;
      }
      (name == "--main-port" ? Options.MainPort : Options.AdminPort) = *port;
    } else if (name == "--password-file") {
      Options.PasswordFile = value;
    } else if (name == "--ready-file") {
      Options.ReadyFile = value;
    } else if (name == "--max-threads") {
      // At least one connection; at most what a handle table numbers.
      const std::optional<std::int64_t> number = Number(value, 1, 1 << 20);
      if (!number) {
        Usage("not a valid max-threads: " + value);
        return false;
      }
      Options.MaxThreads = *number;
    } else if (name == "--frame-cap" || name == "--lock-timeout" || name == "--login-limit") {
      // A frame holds at least a header and its parameters; lock waits are
      // whole seconds the engine keeps in 16 bits; the login limit is at
      // most a day.
      const bool cap = name == "--frame-cap";
      const bool lock = name == "--lock-timeout";
      const std::optional<std::int64_t> number =
          cap ? Number(value, 1024, 0x7FFFFFFF)
              : Number(value, lock ? 0 : 1, lock ? 65535 : 86400);
      if (!number) {
        Usage("not a valid " + std::string(name.substr(2)) + ": " + value);
        return false;
      }
      (cap ? Options.FrameCap : lock ? Options.LockTimeout : Options.LoginLimit) = *number;
    } else {
      Usage("unknown option: " + std::string(name));
      return false;
    }
  }
  if (Options.Folder.empty()) {
    Usage("--folder is required");
    return false;
  }
  return true;
}

// A text of a log record as one line: control characters (a client may have
// sent them) as "\xNN".
std::string Escaped(std::string_view Text) {
  static constexpr char Hex[] = "0123456789abcdef";
  std::string line;
  for (const char c : Text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\') {
      line += '\\';
      line += 'x';
      line += Hex[byte >> 4];
      line += Hex[byte & 15];
    } else {
      line += c;
    }
  }
  return line;
}

// The last log records, for the log queries, and standard error.
class TLog {
 public:
  void Add(const TMORVATLogRecord& Record) {
    std::string line = "[" +
                       std::string(Record.Category == lcError     ? "error"
                                   : Record.Category == lcWarning ? "warning"
                                                                  : "info") +
                       "] " + Escaped(Record.Text.Str());
    if (!Record.ClientAddress.Str().empty())
      line += " (" + Escaped(Record.ClientAddress.Str()) +
              (Record.ClientUser.Str().empty() ? "" : ", " + Escaped(Record.ClientUser.Str())) +
              ")";
    std::lock_guard<std::mutex> lock(FLock);
    std::fprintf(stderr, "morvat-server: %s\n", line.c_str());
    if (FRecords.size() == LogRingSize) FRecords.pop_front();
    FRecords.push_back(Record);
  }
  std::int32_t Count() {
    std::lock_guard<std::mutex> lock(FLock);
    return static_cast<std::int32_t>(FRecords.size());
  }
  // Numbers from 1, oldest first.
  void Get(std::int32_t Number, TMORVATLogRecord& Record) {
    std::lock_guard<std::mutex> lock(FLock);
    if (Number >= 1 && static_cast<std::size_t>(Number) <= FRecords.size())
      Record = FRecords[static_cast<std::size_t>(Number) - 1];
  }

 private:
  std::mutex FLock;  // guards FRecords and the writes to standard error
  std::deque<TMORVATLogRecord> FRecords;
};

void Warn(std::string_view Text) {
  std::fprintf(stderr, "morvat-server: warning: %.*s\n", static_cast<int>(Text.size()),
               Text.data());
}

// The encryption and configuration passwords, one a line.
bool ReadPasswords(const std::string& File, TMORVATServerSettings& Settings) {
  std::ifstream in(File);
  if (!in) return false;
  std::string encryption, configuration;
  if (!std::getline(in, encryption) || !std::getline(in, configuration)) return false;
  for (std::string* line : {&encryption, &configuration})
    if (!line->empty() && line->back() == '\r') line->pop_back();
  Settings.EncryptionPassword = encryption;
  Settings.ConfigPassword = configuration;
  return true;
}

bool WriteReadyFile(const std::string& File, std::int32_t MainPort, std::int32_t AdminPort) {
  const std::string temporary = File + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << MainPort << ' ' << AdminPort << '\n';
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, File, error);
  return !error;
}

// Raises the soft limit of open descriptors to the hard one, so that the
// server holds as many connections as the system lets it, and logs how many.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  std::fprintf(stderr, "morvat-server: up to %llu open descriptors (connections and files)\n",
               static_cast<unsigned long long>(limit.rlim_cur));
}

int Run(const TOptions& Options) {
  // Made absolute before the folder becomes the working one.
  const std::string readyFile = Options.ReadyFile.empty()
                                    ? std::string()
                                    : std::filesystem::absolute(Options.ReadyFile).string();
  TMORVATServerSettings settings;
  if (!Options.PasswordFile.empty()) {
    if (!ReadPasswords(Options.PasswordFile, settings)) {
      std::cerr << "morvat-server: cannot read the passwords from " << Options.PasswordFile << "\n";
      return 1;
    }
  } else {
    // The engine's default, which clients use unless told otherwise.
    settings.EncryptionPassword = std::string(DefaultConfigPassword);
    settings.ConfigPassword = std::string(DefaultConfigPassword);
    Warn("no password file: the default encryption and configuration passwords are in force");
  }
  if (::chdir(Options.Folder.c_str()) != 0) {
    std::cerr << "morvat-server: cannot use the folder " << Options.Folder << "\n";
    return 1;
  }
  settings.ServerName = "MORVATSRV";
  settings.ConfigFileName = std::string(DefaultConfigFileName);
  settings.EncryptedOnly = Options.EncryptedOnly;
  settings.MainAddress = Options.MainAddress;
  settings.MainPort = Options.MainPort;
  settings.AdminAddress = Options.AdminAddress;
  settings.AdminPort = Options.AdminPort;

  RaiseDescriptorLimit();
  TLog log;
  TMORVATEngineManager& engine = CreateEngineManager();
  engine.SetIsServer(true);
  if (Options.LockTimeout) {
    const auto seconds = static_cast<std::uint16_t>(*Options.LockTimeout);
    engine.SetReadLockTimeout(seconds);
    engine.SetWriteLockTimeout(seconds);
    engine.SetTransLockTimeout(seconds);
  }
  InstallServerManager(engine);
  TMORVATServerHooks& hooks = engine.ServerHooks();
  engine.SetHook(
      hooks.OnServerLogEvent,
      TMORVATServerLogEventEvent([&log](const TMORVATLogRecord& Record) { log.Add(Record); }));
  engine.SetHook(hooks.OnServerLogCount,
                 TMORVATServerLogCountEvent([&log](std::int32_t& Count) { Count = log.Count(); }));
  engine.SetHook(hooks.OnServerLogRecord,
                 TMORVATServerLogRecordEvent([&log](std::int32_t Number, TMORVATLogRecord& Record) {
                   log.Get(Number, Record);
                 }));
  // The daemon knows no scheduled events and no server procedures.
  engine.SetHook(
      hooks.OnServerScheduledEvent,
      TMORVATServerScheduledEventEvent([](const std::string& EventName, bool& Completed) {
        Warn("scheduled event " + Escaped(EventName) + " is not run");
        Completed = false;
      }));
  engine.SetHook(
      hooks.OnServerProcedure,
      TMORVATServerProcedureEvent(
          [&engine](TMORVATSessionManager*, const std::string& ProcedureName,
                    std::span<const TMORVATFieldDefinition>, std::span<const std::uint8_t>,
                    std::span<const void* const>, std::uint16_t&,
                    std::vector<TMORVATFieldDefinition>&, std::vector<std::uint8_t>&,
                    std::uint16_t&, std::vector<std::vector<std::uint8_t>>&) {
            engine.RaiseError(ErrProcedureNotFound, {.ProcedureName = ProcedureName});
          }));

  int exitCode = 0;
  try {
    const bool firstStart = !std::filesystem::exists(DefaultConfigFileName);
    engine.Initialize("morvat.lck", settings);
    auto& server = static_cast<TMORVATServerManager&>(*engine.Server());
    if (Options.FrameCap) server.SetFrameCap(static_cast<std::int32_t>(*Options.FrameCap));
    if (Options.LoginLimit)
      server.SetConnectWait(static_cast<std::int32_t>(*Options.LoginLimit * 1000));
    if (Options.MaxThreads)
      for (TMORVATServerSocketWrapper* listener : {&server.MainServer(), &server.AdminServer()})
        listener->SetMaxNumThreads(static_cast<std::int32_t>(*Options.MaxThreads));
    TMORVATServerConfiguration& config = server.Configuration();
    // A first start keeps the defaults in the folder at once.
    if (firstStart) config.ModifyServer(config.GetServer());
    if (config.LoginUser("Admin", DefaultAdminPassword))
      Warn("the default administrator password is in force: change it");
    server.StartMainServer();
    server.StartAdminServer();
    if (!readyFile.empty() && !WriteReadyFile(readyFile, server.MainServer().LocalPort(),
                                              server.AdminServer().LocalPort()))
      Warn("cannot write the ready file " + readyFile);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    int signal = 0;
    while (sigwait(&stop, &signal) != 0) {
    }
    server.StopMainServer();
    server.StopAdminServer();
  } catch (const std::exception& E) {
    std::cerr << "morvat-server: " << E.what() << "\n";
    exitCode = 1;
  }
  try {
    // Sessions closed, tables flushed, the configuration written.
    if (engine.Initialized()) engine.Reset();
  } catch (const std::exception& E) {
    std::cerr << "morvat-server: " << E.what() << "\n";
    exitCode = 1;
  }
  FreeEngineManager();
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread started from here on inherits the blocked signals; main
  // takes them with sigwait. A write to a closed connection is an error
  // return, not a signal.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  TOptions options;
  if (!ParseOptions(argc, argv, options)) return 2;
  return Run(options);
}
