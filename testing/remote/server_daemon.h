#pragma once

// The database server program (morvat-server) as a child process of a test:
// started with its arguments, its standard error in a file, stopped by a
// signal the test sends (SIGKILL when the object goes and it still runs);
// an administrator logged in to it; and what /proc tells of a process.
//
//   mtest::TDaemon daemon(MORVAT_SERVER_PROGRAM,
//                         {"--folder", Data, "--main-port", "0", "--admin-port", "0",
//                          "--ready-file", Ready},
//                         Errors);
//   int mainPort = 0, adminPort = 0;
//   ASSERT_TRUE(mtest::WaitReady(Ready, mainPort, adminPort));

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/remote/remote_administration.h"
#include "engine/remote/remote_session_client.h"

namespace morvat {
class TMORVATSessionManager;
}

namespace mtest {

class TDaemon {
 public:
  // Environment ("NAME=value") is set for the program, over this process's.
  TDaemon(const std::string& Program, const std::vector<std::string>& Arguments,
          const std::string& ErrorFile, const std::vector<std::string>& Environment = {});
  ~TDaemon();
  TDaemon(const TDaemon&) = delete;
  TDaemon& operator=(const TDaemon&) = delete;

  pid_t Pid() const { return FPid; }
  void Signal(int Number);
  // The exit code, 128 + the signal that ended it, or -1 after a minute.
  int Wait();
  // The threads the program runs now (0 once it has ended).
  int Threads() const;

 private:
  pid_t FPid = -1;
  bool FReaped = false;
};

// A whole text file; empty when it cannot be read.
std::string ReadText(const std::string& File);

// The ports of the ready file that the server writes once both of its
// listeners listen ("<main port> <admin port>"); false when it is not there
// within 30 s.
bool WaitReady(const std::string& ReadyFile, int& MainPort, int& AdminPort);

// The session made remote with a client for Port on 127.0.0.1, as the user,
// not yet connected.
morvat::TMORVATRemoteSessionClient& RemoteClientFor(morvat::TMORVATSessionManager& Manager,
                                                    int Port, bool Encrypted,
                                                    std::string_view UserName = "Admin",
                                                    std::string_view Password = "KeqWorp");

// An administrator logged in to a server's administration listener over an
// encrypted connection, on a session of this process's engine manager
// (which must outlive it).
class TDaemonAdministrator {
 public:
  explicit TDaemonAdministrator(int AdminPort, std::string_view UserName = "Admin",
                                std::string_view Password = "KeqWorp");
  ~TDaemonAdministrator();
  TDaemonAdministrator(const TDaemonAdministrator&) = delete;
  TDaemonAdministrator& operator=(const TDaemonAdministrator&) = delete;

  morvat::TMORVATRemoteAdministration Calls() {
    return morvat::TMORVATRemoteAdministration(*FManager);
  }
  // The administrator's own session number on the server.
  std::int32_t RemoteID() const;

 private:
  void Close();

  morvat::TMORVATSessionManager* FManager = nullptr;
};

// A process as /proc shows it; -1 for what cannot be read.
struct TProcessState {
  std::int64_t Threads = -1;
  std::int64_t Descriptors = -1;
  // VmHWM: the peak resident size.
  std::int64_t PeakResidentBytes = -1;
};
TProcessState ReadProcessState(pid_t Pid);

}  // namespace mtest
