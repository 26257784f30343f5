#pragma once

// The database server program (morvat-server) as a child process of a test:
// started with its arguments, its standard error in a file, stopped by a
// signal the test sends (SIGKILL when the object goes and it still runs).
//
//   mtest::TDaemon daemon(MORVAT_SERVER_PROGRAM,
//                         {"--folder", Data, "--main-port", "0", "--admin-port", "0",
//                          "--ready-file", Ready},
//                         Errors);
//   int mainPort = 0, adminPort = 0;
//   ASSERT_TRUE(mtest::WaitReady(Ready, mainPort, adminPort));

#include <sys/types.h>

#include <string>
#include <vector>

namespace mtest {

class TDaemon {
 public:
  TDaemon(const std::string& Program, const std::vector<std::string>& Arguments,
          const std::string& ErrorFile);
  ~TDaemon();
  TDaemon(const TDaemon&) = delete;
  TDaemon& operator=(const TDaemon&) = delete;

  void Signal(int Number);
  // The exit code, 128 + the signal that ended it, or -1 after a minute.
  int Wait();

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

}  // namespace mtest
