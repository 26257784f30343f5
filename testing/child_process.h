#pragma once

#include <sys/types.h>

#include <functional>

namespace mtest {

// Runs a function in a forked child process, for tests of behaviour between
// processes. The child's exit code is the function's result (0-255; an
// exception that escapes the function gives 250). Parent and child can hand
// each other a signal through two pipes, so that a test steps both sides in a
// fixed order without depending on timing. Waits give up after a generous
// time-out rather than hanging a test run.
class ChildProcess {
 public:
  using Body = std::function<int(ChildProcess& self)>;

  explicit ChildProcess(Body body);
  ~ChildProcess();  // kills a child still running and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Child side.
  void SignalParent();
  bool WaitForParent(int timeoutMs = 30000);
  // Parent side.
  void SignalChild();
  bool WaitForChild(int timeoutMs = 30000);
  // Sends the child a signal (SIGKILL: it dies where it stands).
  void Kill(int signalNumber);

  // Waits for the child to end; its exit code, or 128 + signal number when a
  // signal ended it, or -1 when it did not end in time.
  int Join(int timeoutMs = 60000);

 private:
  pid_t FPid = -1;
  int FToChild[2] = {-1, -1};
  int FToParent[2] = {-1, -1};
  int FExitCode = -1;
};

// Runs the function in a child process and returns its exit code.
int RunInChild(const std::function<int()>& body);

}  // namespace mtest
