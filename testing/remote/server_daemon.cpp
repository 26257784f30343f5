/*
 * Runs a program as a forked child process and gives a test the means to follow it: polling for
 * its exit, for the file that announces its ports, and for its figures under /proc. The usual path
 * is to construct a TDaemon, pass its ready file to WaitReady, and hand the ports to
 * RemoteClientFor or TDaemonAdministrator. FPid and FReaped together decide whether there is still
 * a child to signal or kill.
 */
#include "testing/remote/server_daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"

namespace mtest {

TDaemon::TDaemon(const std::string& Program, const std::vector<std::string>& Arguments,
                 const std::string& ErrorFile, const std::vector<std::string>& Environment) {
  // All made before the fork: the child only redirects and runs it.
  std::vector<std::string> args{Program};
  args.insert(args.end(), Arguments.begin(), Arguments.end());
  // The pointers lead into the strings of args, so args must stay unchanged until execve has run;
  // envp depends on variables in the same way.
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = Environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string text(*variable);
    // The name keeps its "=", so a given "PATH=/x" replaces the inherited "PATH=/usr/bin" but
    // leaves "PATHEXT=a" alone.
    const std::string name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const std::string& given : Environment)
      replaced = replaced || given.compare(0, name.size(), name) == 0;
    if (!replaced) variables.push_back(text);
  }
  std::vector<char*> envp;
  for (std::string& variable : variables)
    envp.push_back(variable.data());
  envp.push_back(nullptr);
  // A failed fork leaves -1 here, which the destructor and Signal take as no child.
  FPid = ::fork();
  if (FPid == 0) {
    // If the file cannot be opened, the child keeps the inherited standard error. execve returns
    // only on failure, and the child then ends with 127, which Wait reports as its exit code.
    const int error = ::open(ErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (error >= 0) ::dup2(error, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

TDaemon::~TDaemon() {
  // SIGKILL cannot be caught, and the Wait after it reaps the child so that no zombie stays
  // behind.
  if (FPid > 0 && !FReaped) {
    ::kill(FPid, SIGKILL);
    Wait();
  }
}

void TDaemon::Signal(int Number) {
  // Once the child is reaped the system may give its pid to another process, so nothing is sent
  // after that.
  if (FPid > 0 && !FReaped) ::kill(FPid, Number);
}

int TDaemon::Wait() {
  for (int i = 0; i < 6000; ++i) {
    int status = 0;
    // WNOHANG gives 0 while the child runs, so 6000 rounds of 10 ms make up the minute.
    const pid_t done = ::waitpid(FPid, &status, WNOHANG);
    if (done == FPid) {
      FReaped = true;
      // A child ended by SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int TDaemon::Threads() const {
  int count = 0;
  // The task folder has one entry per thread besides "." and ".."; a folder that cannot be opened
  // counts as 0.
  if (DIR* tasks = ::opendir(("/proc/" + std::to_string(FPid) + "/task").c_str())) {
    while (const dirent* entry = ::readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
  }
  return count;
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
      // Read once, as soon as the file exists: "40123 40124" gives MainPort 40123 and AdminPort
      // 40124, and anything but two numbers gives false.
      std::istringstream in(ReadText(ReadyFile));
      return static_cast<bool>(in >> MainPort >> AdminPort);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

morvat::TMORVATRemoteSessionClient& RemoteClientFor(morvat::TMORVATSessionManager& Manager,
                                                    int Port, bool Encrypted,
                                                    std::string_view UserName,
                                                    std::string_view Password) {
  auto owned = std::make_unique<morvat::TMORVATRemoteSessionClient>(Manager);
  // Taken before the move: the manager then owns the client, and the reference holds only while it
  // keeps it.
  morvat::TMORVATRemoteSessionClient& client = *owned;
  Manager.SetRemoteSession(std::move(owned));
  client.SetAddress("127.0.0.1");
  client.SetPort(Port);
  client.SetIsEncrypted(Encrypted);
  client.SetUserName(UserName);
  client.SetPassword(Password);
  return client;
}

TDaemonAdministrator::TDaemonAdministrator(int AdminPort, std::string_view UserName,
                                           std::string_view Password) {
  try {
    morvat::GetEngineManager().StartSession(FManager);
    morvat::TMORVATRemoteSessionClient& client =
        RemoteClientFor(*FManager, AdminPort, /*Encrypted=*/true, UserName, Password);
    client.Connect();
    client.Login();
  } catch (...) {
    Close();
    throw;
  }
}

TDaemonAdministrator::~TDaemonAdministrator() {
  Close();
}

std::int32_t TDaemonAdministrator::RemoteID() const {
  // The cast relies on the constructor having installed this type of client through
  // RemoteClientFor.
  return static_cast<morvat::TMORVATRemoteSessionClient*>(FManager->RemoteSession())->RemoteID();
}

void TDaemonAdministrator::Close() {
  if (FManager != nullptr) morvat::GetEngineManager().CloseSession(FManager);
  FManager = nullptr;
}

TProcessState ReadProcessState(pid_t Pid) {
  TProcessState state;
  const std::string folder = "/proc/" + std::to_string(Pid);
  std::ifstream status(folder + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string name;
    std::int64_t value = 0;
    // Lines whose second field is not a number are skipped; "VmHWM: 2048 kB" passes and gives
    // 2097152 bytes.
    if (!(fields >> name >> value)) continue;
    if (name == "Threads:") state.Threads = value;
    if (name == "VmHWM:") state.PeakResidentBytes = value * 1024;  // given in kB
  }
  std::error_code error;
  std::int64_t descriptors = 0;
  for (std::filesystem::directory_iterator entry(folder + "/fd", error), end;
       !error && entry != end; entry.increment(error))
    ++descriptors;
  // An error on the way drops the partial count and leaves -1.
  if (!error) state.Descriptors = descriptors;
  return state;
}

}  // namespace mtest
