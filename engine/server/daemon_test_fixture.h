#pragma once

// The daemon morvat-server as a child process of a test (mtest::TDaemon):
// started on a folder of the test's own with both listeners on ports of the
// system's choice, read back from its ready file; an administrator logged in
// to it over its administration listener. The test executable is built with
// the program's path in MORVAT_SERVER_PROGRAM.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/remote/remote_administration.h"
#include "engine/remote/remote_session_client.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "testing/remote/server_daemon.h"
#include "testing/temp_dir.h"

namespace morvat::daemon_test {

// The daemon as a child process, its standard error in a file.
class TDaemon : public mtest::TDaemon {
 public:
  TDaemon(const std::vector<std::string>& Arguments, const std::string& ErrorFile)
      : mtest::TDaemon(MORVAT_SERVER_PROGRAM, Arguments, ErrorFile) {}
};

using mtest::ReadText;

// The session made remote with a client for the daemon's port on 127.0.0.1,
// as the default administrator, not yet connected.
inline TMORVATRemoteSessionClient& DefaultAdminClient(TMORVATSessionManager& Manager, int Port,
                                                      bool Encrypted) {
  return mtest::RemoteClientFor(Manager, Port, Encrypted);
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
      client.SetPing(false);
      client.Connect();
      client.Login();
    } catch (...) {
      Close();
      throw;
    }
  }
  void Close() {
    if (FManager != nullptr) {
      try {
        auto* client = static_cast<TMORVATRemoteSessionClient*>(FManager->RemoteSession());
        if (client != nullptr && client->LoggedIn()) client->Logout();
      } catch (...) {
        // A daemon that is gone takes the session with it.
      }
      GetEngineManager().CloseSession(FManager);
    }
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
    return mtest::WaitReady(Ready(), MainPort, AdminPort);
  }
  void SetUp() override {
    mtest::TempDirTest::SetUp();
    std::filesystem::create_directories(Data());
  }
};

}  // namespace morvat::daemon_test
