#include "testing/remote/server_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace mtest {

TDaemon::TDaemon(const std::string& Program, const std::vector<std::string>& Arguments,
                 const std::string& ErrorFile) {
  // All made before the fork: the child only redirects and runs it.
  std::vector<std::string> args{Program};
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

TDaemon::~TDaemon() {
  if (FPid > 0 && !FReaped) {
    ::kill(FPid, SIGKILL);
    Wait();
  }
}

void TDaemon::Signal(int Number) {
  if (FPid > 0 && !FReaped) ::kill(FPid, Number);
}

int TDaemon::Wait() {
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

std::string ReadText(const std::string& File) {
  std::ifstream in(File);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WaitReady(const std::string& ReadyFile, int& MainPort, int& AdminPort) {
  for (int i = 0; i < 3000; ++i) {
    if (std::filesystem::exists(ReadyFile)) {
      std::istringstream in(ReadText(ReadyFile));
      return static_cast<bool>(in >> MainPort >> AdminPort);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace mtest
