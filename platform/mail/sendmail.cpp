/*
 * Hands a built message to an external sendmail program and reports how that ended.
 * SendThroughSendmail collects the addresses and the message bytes; RunProgram then starts the
 * program and serves both directions in one poll loop, since a program that waits for its output
 * to be read may stop reading its input. The outcome is gathered in a TSendResult, whose
 * ExitStatus stays -1 unless the program exited by itself.
 */
#include "platform/mail/sendmail.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/rtl/exceptions.h"

extern char** environ;

namespace mail {

namespace {

// A descriptor closed when the holder goes.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int Fd) : FFd(Fd) {}
  ~TFd() { Close(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  void Reset(int Fd) {
    Close();
    FFd = Fd;
  }
  // Setting -1 makes a second Close, or the destructor after it, do nothing; RunProgram also reads
  // it as the sign that a direction has ended.
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd = -1;
};

std::string ErrnoText(int Error) {
  char buffer[256];
  return strerror_r(Error, buffer, sizeof buffer);
}

// Runs Program with Args, Input on its standard input (a socket, so that a
// program that ends early gives an error instead of SIGPIPE), and collects
// its standard and error output. The child is killed when it outlives the
// time limit.
TSendResult RunProgram(const std::string& Program, const std::vector<std::string>& Args,
                       const std::string& Input) {
  TSendResult result;
  int input[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    result.ErrorOutput = "socketpair: " + ErrnoText(errno);
    return result;
  }
  TFd ourInput(input[0]), theirInput(input[1]);
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    result.ErrorOutput = "pipe: " + ErrnoText(errno);
    return result;
  }
  TFd ourOutput(output[0]), theirOutput(output[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies at 0, 1 and 2 stay open in the program, while the descriptors made above close at
  // exec. If the program kept our end of the input socket, it would never see its input end.
  posix_spawn_file_actions_adddup2(&actions, theirInput.Get(), 0);
  posix_spawn_file_actions_adddup2(&actions, theirOutput.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, theirOutput.Get(), 2);
  std::vector<char*> argv;
  // argv borrows the strings' memory, so Program and Args must stay unchanged until posix_spawn
  // has returned; the null pointer ends the list.
  argv.push_back(const_cast<char*>(Program.c_str()));
  for (const std::string& a : Args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, Program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    result.ErrorOutput = Program + ": " + ErrnoText(spawned);
    return result;
  }
  // While this process held its own copy of the output's write end, read would never return 0 and
  // the loop would run on to the deadline.
  theirInput.Close();
  theirOutput.Close();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(SendTimeoutSeconds);
  std::size_t written = 0;
  bool timedOut = false;
  // With nothing to send, the branch that closes ourInput after the last byte is never reached, so
  // the end of input is signalled here.
  if (Input.empty()) ::shutdown(ourInput.Get(), SHUT_WR);
  while (ourOutput.Get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[2] = {{ourOutput.Get(), POLLIN, 0}, {ourInput.Get(), POLLOUT, 0}};
    const nfds_t count = ourInput.Get() >= 0 && written < Input.size() ? 2 : 1;
    const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      // MSG_DONTWAIT keeps a full socket from blocking the loop; a short send moves written on and
      // the rest waits for a later round.
      const ssize_t n = ::send(ourInput.Get(), Input.data() + written, Input.size() - written,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = Input.size();  // it stopped reading
      if (written == Input.size()) ourInput.Close();
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // The size is tested before appending, so the last piece may pass the bound: 65535 bytes
      // held can grow to 69631. Later output is still read and dropped, so that the program does
      // not block on a full pipe.
      char buffer[4096];
      const ssize_t n = ::read(ourOutput.Get(), buffer, sizeof buffer);
      if (n > 0) {
        // Bounded: a program that talks without end does not fill memory.
        if (result.ErrorOutput.size() < 64 * 1024)
          result.ErrorOutput.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ourOutput.Close();
      }
    }
  }
  ourInput.Close();
  // The child has not been waited for yet, so pid cannot have passed to another process.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    result.ErrorOutput += "\nsendmail svarede ikke inden for tidsgrænsen";
  } else if (WIFEXITED(status)) {
    result.ExitStatus = WEXITSTATUS(status);
    result.Sent = result.ExitStatus == 0;
  } else if (WIFSIGNALED(status)) {
    result.ErrorOutput += "\nsendmail blev afbrudt af signal " + std::to_string(WTERMSIG(status));
  }
  while (!result.ErrorOutput.empty() &&
         (result.ErrorOutput.back() == '\n' || result.ErrorOutput.back() == '\r'))
    result.ErrorOutput.pop_back();
  return result;
}

}  // namespace

std::string SendmailPath() {
  const char* path = std::getenv(SendmailVariable);
  return path != nullptr && *path != 0 ? path : DefaultSendmailPath;
}

std::string TSendResult::Message() const {
  if (Sent) return {};
  std::string text;
  if (ExitStatus >= 0) text = "sendmail afsluttede med status " + std::to_string(ExitStatus);
  if (!ErrorOutput.empty()) text += (text.empty() ? "" : ": ") + ErrorOutput;
  return text;
}

TSendResult SendThroughSendmail(const TMailMessage& Message) {
  TSendResult result;
  std::vector<std::string> recipients;
  std::string bytes;
  try {
    recipients = RecipientAddresses(Message.Recipients);
    if (recipients.empty()) {
      result.ErrorOutput = "Ingen modtager af e-mailen";
      return result;
    }
    bytes = BuildMessage(Message);
  } catch (const rtl::Exception& e) {
    result.ErrorOutput = e.Message();
    return result;
  }
  // "--" ends the options, so a recipient that begins with "-" is still read as an address.
  std::vector<std::string> args = {"-i", "-f", RecipientAddresses(Message.FromAddress).at(0), "--"};
  args.insert(args.end(), recipients.begin(), recipients.end());
  return RunProgram(SendmailPath(), args, bytes);
}

}  // namespace mail
