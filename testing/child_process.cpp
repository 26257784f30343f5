/*
 * Forks in the constructor and runs the body in the child, which leaves through _exit with the
 * body's result, while the parent goes on with the object. Each side keeps one end of each of two
 * pipes, and one byte stands for one signal, so a signal sent before the other side waits is not
 * lost. FExitCode stays negative until Join has reaped the child; Kill and the destructor send a
 * signal only while it is, because a reaped process number may belong to another process.
 */
#include "testing/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace mtest {

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void WriteByte(int fd) {
  char c = 1;
  while (write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

bool ReadByte(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  char c;
  ssize_t n;
  do {
    n = read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  // Once every copy of the write end is closed, read gives 0 bytes and the wait answers false
  // without using up its time-out.
  return n == 1;
}

}  // namespace

ChildProcess::ChildProcess(Body body) {
  if (pipe(FToChild) != 0 || pipe(FToParent) != 0) throw std::runtime_error("pipe failed");
  FPid = fork();
  if (FPid < 0) throw std::runtime_error("fork failed");
  if (FPid == 0) {
    CloseFd(FToChild[1]);
    CloseFd(FToParent[0]);
    int code = 250;
    try {
      code = body(*this);
    } catch (...) {
      code = 250;
    }
    // _exit: the child must not run the parent's exit handlers or test teardown.
    _exit(code & 0xFF);
  }
  CloseFd(FToChild[0]);
  CloseFd(FToParent[1]);
}

ChildProcess::~ChildProcess() {
  if (FPid > 0 && FExitCode < 0) {
    kill(FPid, SIGKILL);
    int status;
    while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFd(FToChild[0]);
  CloseFd(FToChild[1]);
  CloseFd(FToParent[0]);
  CloseFd(FToParent[1]);
}

void ChildProcess::SignalParent() {
  WriteByte(FToParent[1]);
}
bool ChildProcess::WaitForParent(int timeoutMs) {
  return ReadByte(FToChild[0], timeoutMs);
}
void ChildProcess::SignalChild() {
  WriteByte(FToChild[1]);
}
bool ChildProcess::WaitForChild(int timeoutMs) {
  return ReadByte(FToParent[0], timeoutMs);
}

void ChildProcess::Kill(int signalNumber) {
  if (FPid > 0 && FExitCode < 0) kill(FPid, signalNumber);
}

int ChildProcess::Join(int timeoutMs) {
  if (FExitCode >= 0) return FExitCode;
  for (int waited = 0;; waited += 5) {
    int status;
    pid_t rc = waitpid(FPid, &status, WNOHANG);
    if (rc == FPid) {
      // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
      FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return FExitCode;
    }
    if (rc < 0 && errno != EINTR) return -1;
    if (waited >= timeoutMs) return -1;
    timespec ts{0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

int RunInChild(const std::function<int()>& body) {
  ChildProcess child([&body](ChildProcess&) { return body(); });
  return child.Join();
}

}  // namespace mtest
