#pragma once

// The server program as a child process of a test, its standard error in a
// file, and what /proc tells of a process: its threads, its open descriptors
// and its peak resident size.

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

class TServerDaemon {
 public:
  // Starts Program with the arguments; its standard error goes to ErrorFile.
  // Environment ("NAME=value") is set for it, over this process's own.
  TServerDaemon(const std::string& Program, const std::vector<std::string>& Arguments,
                const std::string& ErrorFile, const std::vector<std::string>& Environment = {});
  // Kills a child still running (SIGKILL) and reaps it.
  ~TServerDaemon();
  TServerDaemon(const TServerDaemon&) = delete;
  TServerDaemon& operator=(const TServerDaemon&) = delete;

  pid_t Pid() const { return FPid; }
  void Signal(int Number);
  // The exit code, 128 + the signal that ended it, or -1 after a minute.
  int Wait();

 private:
  pid_t FPid = -1;
  bool FReaped = false;
};

// The ports "MAIN ADMIN" a daemon writes into its ready file, once the file
// is there (a minute at most); false when it never comes.
bool WaitForReadyFile(const std::string& File, int& MainPort, int& AdminPort);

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

  morvat::TMORVATRemoteAdministration Calls() { return morvat::TMORVATRemoteAdministration(*FManager); }
  morvat::TMORVATSessionManager& Session() { return *FManager; }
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
