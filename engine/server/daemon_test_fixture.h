#pragma once

// The daemon morvat-server as a child process of a test: started on a folder
// of the test's own with both listeners on ports of the system's choice,
// read back from its ready file; an administrator logged in to it over its
// administration listener. The test executable is built with the program's
// path in MORVAT_SERVER_PROGRAM.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/remote/remote_administration.h"
#include "engine/remote/remote_session_client.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "testing/temp_dir.h"

namespace morvat::daemon_test {

// The daemon as a child process, its standard error in a file.
class TDaemon {
 public:
  TDaemon(const std::vector<std::string>& Arguments, const std::string& ErrorFile) {
    // All made before the fork: the child only redirects and runs it.
    std::vector<std::string> args{MORVAT_SERVER_PROGRAM};
    args.insert(args.end(), Arguments.begin(), Arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    FPid = ::fork();
    if (FPid == 0) {
      const int error = ::open(ErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (error >= 0) ::dup2(error, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~TDaemon() {
    if (FPid > 0 && !FReaped) {
      ::kill(FPid, SIGKILL);
      Wait();
    }
  }
  TDaemon(const TDaemon&) = delete;
  TDaemon& operator=(const TDaemon&) = delete;

  pid_t Pid() const { return FPid; }
  void Signal(int Number) { ::kill(FPid, Number); }
  // The exit code, 128 + the signal that ended it, or -1 after a minute.
  int Wait() {
    for (int i = 0; i < 6000; ++i) {
      int status = 0;
      const pid_t done = ::waitpid(FPid, &status, WNOHANG);
      if (done == FPid) {
        FReaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // The threads the daemon runs now.
  int Threads() const {
    int count = 0;
    if (DIR* tasks = ::opendir(("/proc/" + std::to_string(FPid) + "/task").c_str())) {
      while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
      ::closedir(tasks);
    }
    return count;
  }

 private:
  pid_t FPid = -1;
  bool FReaped = false;
};

inline std::string ReadText(const std::string& File) {
  std::ifstream in(File);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The session made remote with a client for the daemon's port on 127.0.0.1,
// as the default administrator, not yet connected.
inline TMORVATRemoteSessionClient& DefaultAdminClient(TMORVATSessionManager& Manager, int Port,
                                                      bool Encrypted) {
  auto owned = std::make_unique<TMORVATRemoteSessionClient>(Manager);
  TMORVATRemoteSessionClient& client = *owned;
  Manager.SetRemoteSession(std::move(owned));
  client.SetAddress("127.0.0.1");
  client.SetPort(Port);
  client.SetIsEncrypted(Encrypted);
  client.SetUserName("Admin");
  client.SetPassword("KeqWorp");
  return client;
}

// An administrator logged in to the daemon's administration server, over an
// encrypted connection: of an engine of the test process's own, made and
// freed with the administrator, or of the process's engine when one is
// given.
class TAdministrator {
 public:
  explicit TAdministrator(int AdminPort) : FOwnsEngine(true) {
    CreateEngineManager().Initialize("morvat.lck");
    Open(AdminPort);
  }
  TAdministrator(TMORVATEngineManager& /*Engine*/, int AdminPort) : FOwnsEngine(false) {
    Open(AdminPort);
  }
  ~TAdministrator() { Close(); }
  TAdministrator(const TAdministrator&) = delete;
  TAdministrator& operator=(const TAdministrator&) = delete;
  TMORVATRemoteAdministration Calls() { return TMORVATRemoteAdministration(*FManager); }

 private:
  void Open(int AdminPort) {
    try {
      GetEngineManager().StartSession(FManager);
      TMORVATRemoteSessionClient& client =
          DefaultAdminClient(*FManager, AdminPort, /*Encrypted=*/true);
      client.Connect();
      client.Login();
    } catch (...) {
      Close();
      throw;
    }
  }
  void Close() {
    if (FManager != nullptr) GetEngineManager().CloseSession(FManager);
    FManager = nullptr;
    if (FOwnsEngine) FreeEngineManager();
  }

  const bool FOwnsEngine;
  TMORVATSessionManager* FManager = nullptr;
};

// A test with a folder "data" for the daemon, its ready file and its
// standard error in the test's folder.
class ServerProgramTest : public mtest::TempDirTest {
 protected:
  std::string Data() const { return File("data"); }
  std::string Ready() const { return File("ready"); }
  std::string Errors() const { return File("stderr"); }
  std::vector<std::string> Arguments(int MainPort = 0, int AdminPort = 0) const {
    return {"--folder",     Data(),
            "--main-port",  std::to_string(MainPort),
            "--admin-port", std::to_string(AdminPort),
            "--ready-file", Ready()};
  }
  // The ports from the ready file, once it is there.
  bool WaitReady(int& MainPort, int& AdminPort) {
    for (int i = 0; i < 3000; ++i) {
      if (std::filesystem::exists(Ready())) {
        std::istringstream in(ReadText(Ready()));
        return static_cast<bool>(in >> MainPort >> AdminPort);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void SetUp() override {
    mtest::TempDirTest::SetUp();
    std::filesystem::create_directories(Data());
  }
};

}  // namespace morvat::daemon_test
