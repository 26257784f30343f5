/*
 * Runs IPv4 TCP sockets over the system's socket calls, for connecting and for listening, with
 * time-outs and closing from another thread. Open and Listen share one path: a fresh descriptor
 * from NewSocket, the target from SetAddress, then connect or bind and listen, with a Disconnect
 * when a step fails. A wait copies the descriptor and raises FWaiters under FLock, then blocks
 * with the lock released; LeaveWait ends it and performs a close that CloseLocked had to postpone.
 * FLock must be re-entrant, because a failing transfer calls Disconnect while it already holds the
 * lock.
 */
#include "engine/remote/socket_wrapper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

#include "engine/base/system_call.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

namespace {

using TSocketGuard = std::lock_guard<TMORVATCriticalSection>;

std::string ErrnoText(int Code) {
  char buffer[256];
  // The GNU strerror_r returns the text's address, which need not be the buffer, so the result is
  // used and not the buffer itself.
  return strerror_r(Code, buffer, sizeof buffer);
}

std::string DottedAddress(const in_addr& Address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &Address, text, sizeof text);
  return text;
}

// Polls one descriptor for up to Milliseconds (-1: without limit), again
// after a signal with the time that is left. True when an event came.
bool PollOne(int Socket, short Events, std::int32_t Milliseconds) {
  using TClock = std::chrono::steady_clock;
  // With -1 the deadline lies in the past, but it is not read then. A steady clock keeps the limit
  // right when the system time is changed.
  const auto deadline = TClock::now() + std::chrono::milliseconds(Milliseconds);
  for (;;) {
    int wait = -1;
    if (Milliseconds >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      // A signal 300 ms into a 1000 ms wait leaves about 700 for the next poll. Once the deadline
      // has passed, a last poll with 0 still reports an event that is already there.
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd entry{Socket, Events, 0};
    const int rc = poll(&entry, 1, wait);
    // poll also counts errors and hang-ups as events, so true means that the next call will not
    // wait, not that it will succeed.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // the next call on the socket finds the failure
  }
}

void SetNoDelay(int Socket) {
  const int on = 1;
  // The result is ignored: without the option small sends may be delayed, but the connection still
  // works.
  setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

EMORVATSocketException::~EMORVATSocketException() = default;

void RaiseSocketError(std::int32_t ErrorNumber, std::string_view Text, std::string_view Api) {
  try {
    GetEngineManager().SetSocketErrorNumber(ErrorNumber);
  } catch (const rtl::Exception&) {
    // Without an engine there is no error record to keep the number in.
  }
  // For a refused connect on Linux this gives "Socket error: Connection refused (111), on API
  // 'connect'".
  std::string message = "Socket error: ";
  message.append(Text).append(" (").append(std::to_string(ErrorNumber)).append("), on API '");
  message.append(Api).append("'");
  throw EMORVATSocketException(std::move(message));
}

void RaiseSocketErrno(int ErrorNumber, std::string_view Api) {
  RaiseSocketError(ErrorNumber, ErrnoText(ErrorNumber), Api);
}

// ---------------------------------------------------------------------------
// TMORVATSocketWrapper

TMORVATSocketWrapper::TMORVATSocketWrapper() = default;

// A negative descriptor gives an unconnected wrapper. Otherwise the wrapper owns the descriptor
// from here on and closes it.
TMORVATSocketWrapper::TMORVATSocketWrapper(int Socket) : FSocket(Socket), FConnected(Socket >= 0) {
  if (FSocket >= 0) {
    socklen_t length = sizeof FAddr;
    // A failure is ignored here and leaves FAddr zero; the Remote methods ask the system again and
    // do not read FAddr.
    getpeername(FSocket, reinterpret_cast<sockaddr*>(&FAddr), &length);
  }
}

TMORVATSocketWrapper::~TMORVATSocketWrapper() {
  // Nobody waits on a wrapper that is being freed.
  if (FSocket >= 0) close(FSocket);
  if (FDeferredSocket >= 0) close(FDeferredSocket);
}

int TMORVATSocketWrapper::Socket() const {
  TSocketGuard guard(FLock);
  return FSocket;
}

bool TMORVATSocketWrapper::Connected() const {
  TSocketGuard guard(FLock);
  return FConnected;
}

sockaddr_in TMORVATSocketWrapper::Addr() const {
  TSocketGuard guard(FLock);
  return FAddr;
}

std::int32_t TMORVATSocketWrapper::LastErrorCode() const {
  TSocketGuard guard(FLock);
  return FLastErrorCode;
}

void TMORVATSocketWrapper::NewSocket() {
  TSocketGuard guard(FLock);
  // A descriptor can be left here without being connected. It is closed first, or the assignment
  // below would leak it.
  if (FSocket >= 0) CloseLocked();
  FSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (FSocket < 0) {
    FLastErrorCode = errno;
    throw EMORVATSocketException("Cannot create new socket");
  }
}

void TMORVATSocketWrapper::SetAddress(std::string_view Name, std::string_view Address,
                                      std::string_view Service, std::int32_t Port,
                                      bool Required) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (!Name.empty()) {
    // A name wins over a dotted address when both are given, as a service wins over a port below.
    address.sin_addr = LookupName(Name);
  } else if (!Address.empty()) {
    if (inet_pton(AF_INET, std::string(Address).c_str(), &address.sin_addr) != 1)
      RaiseSocketErrno(EINVAL, "inet_pton");
  } else if (Required) {
    throw EMORVATSocketException("No socket address specified");
  } else {
    address.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  if (!Service.empty()) {
    address.sin_port = htons(LookupService(Service));
  } else {
    // Checked before the cast, which would wrap silently: 65536 would become port 0. Port 0 itself
    // passes and lets the system pick a port for a listener.
    if (Port < 0 || Port > 65535) RaiseSocketErrno(EINVAL, "htons");
    address.sin_port = htons(static_cast<std::uint16_t>(Port));
  }
  // The lock is taken only now, so the name and service lookups, which may be slow, do not hold up
  // other threads, and a failed lookup leaves FAddr as it was.
  TSocketGuard guard(FLock);
  FAddr = address;
}

in_addr TMORVATSocketWrapper::LookupName(std::string_view Name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(std::string(Name).c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means that the real reason is in errno. The other codes are getaddrinfo's own and
    // need gai_strerror for their text.
    if (rc == EAI_SYSTEM) RaiseSocketErrno(errno, "getaddrinfo");
    RaiseSocketError(rc, gai_strerror(rc), "getaddrinfo");
  }
  const in_addr address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return address;
}

std::uint16_t TMORVATSocketWrapper::LookupService(std::string_view Name) {
  servent entry{};
  servent* found = nullptr;
  // Holds the strings that the entry points to, so it must outlive the use of found.
  char buffer[4096];
  if (getservbyname_r(std::string(Name).c_str(), "tcp", &entry, buffer, sizeof buffer, &found) !=
          0 ||
      found == nullptr)
    RaiseSocketError(EAI_SERVICE, gai_strerror(EAI_SERVICE), "getservbyname");
  // Returned in host byte order; SetAddress converts it back for the socket address.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

void TMORVATSocketWrapper::Open(std::string_view Name, std::string_view Address,
                                std::string_view Service, std::int32_t Port,
                                std::int32_t Timeout) {
  if (Connected()) throw EMORVATSocketException("Socket already open");
  // Outside the try block, since a failed creation leaves no descriptor to close.
  NewSocket();
  try {
    SetAddress(Name, Address, Service, Port, /*Required=*/true);
    Connect(Timeout);
  } catch (...) {
    // Fires skDisconnected even though the connection was never made, unless the socket has
    // already been closed.
    Disconnect();
    throw;
  }
}

// Starts a non-blocking connect, waits until the socket becomes writable and then asks for the
// outcome. It works on copies of the descriptor and address, so FLock is free during the wait and
// another thread can call Disconnect.
void TMORVATSocketWrapper::Connect(std::int32_t Timeout) {
  DoSocketEvent(skConnecting);
  int socket = -1;
  sockaddr_in address{};
  {
    TSocketGuard guard(FLock);
    socket = FSocket;
    address = FAddr;
  }
  SetNoDelay(socket);
  if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // EINPROGRESS is the usual answer of a non-blocking connect. After EINTR the attempt also goes
    // on in the background, so both go on to the wait.
    if (errno != EINPROGRESS && errno != EINTR) RaiseSocketErrno(errno, "connect");
    // A negative Timeout becomes 0, because WaitFor would take -1 as a wait without limit.
    if (!WaitFor(POLLOUT, Timeout < 0 ? 0 : Timeout))
      RaiseSocketError(SocketErrorTimedOut, ErrnoText(ETIMEDOUT), "connect");
    TSocketGuard guard(FLock);
    // Closed by another thread while connecting.
    if (FSocket != socket) RaiseSocketErrno(ECONNABORTED, "connect");
    int pending = 0;
    socklen_t length = sizeof pending;
    // A refused connect makes the socket writable too, so only SO_ERROR tells success (0) from
    // failure.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
      RaiseSocketErrno(errno, "getsockopt");
    if (pending != 0) RaiseSocketErrno(pending, "connect");
  }
  {
    TSocketGuard guard(FLock);
    FConnected = true;
  }
  DoSocketEvent(skConnected);
}

void TMORVATSocketWrapper::Listen(std::string_view Name, std::string_view Address,
                                  std::string_view Service, std::int32_t Port) {
  if (Connected()) throw EMORVATSocketException("Cannot listen on an open socket");
  NewSocket();
  try {
    SetAddress(Name, Address, Service, Port, /*Required=*/false);
    const int socket = Socket();
    const int on = 1;
    // Must come before bind to have effect: it lets a restarted listener take its port while old
    // connections still linger in TIME_WAIT.
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = Addr();
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      RaiseSocketErrno(errno, "bind");
    SetNoDelay(socket);
    // Handlers run after bind but before listen, so no peer can connect yet. If listen then fails,
    // the Disconnect below fires skDisconnected.
    DoSocketEvent(skListening);
    // The system's backlog: a short queue only refuses peers in a burst of
    // connects, which the threads then serve one by one anyway.
    if (listen(socket, SOMAXCONN) != 0) RaiseSocketErrno(errno, "listen");
    TSocketGuard guard(FLock);
    // Accept takes nothing until this is set.
    FConnected = true;
  } catch (...) {
    Disconnect();
    throw;
  }
}

int TMORVATSocketWrapper::Accept() {
  // The result is not needed: the state is checked again under the lock, and a peer that has gone
  // meanwhile makes the non-blocking accept fail with EAGAIN instead of hanging.
  WaitFor(POLLIN, -1);
  TSocketGuard guard(FLock);
  FLastErrorCode = 0;
  if (FSocket < 0 || !FConnected) return -1;
  // The flags are set in the same call, so no process started by another thread can inherit the
  // descriptor in between.
  const int accepted = accept4(FSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (accepted >= 0) {
    SetNoDelay(accepted);
    return accepted;
  }
  FLastErrorCode = errno;
  return -1;
}

bool TMORVATSocketWrapper::AcceptLeftQueued() const {
  switch (LastErrorCode()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

void TMORVATSocketWrapper::Disconnect() {
  TSocketGuard guard(FLock);
  if (FSocket < 0) return;
  // Fired before the close, so a handler still sees the descriptor and the address. It runs under
  // FLock, so a handler that waits for another thread using this wrapper would deadlock.
  DoSocketEvent(skDisconnected);
  CloseLocked();
}

void TMORVATSocketWrapper::CloseLocked() {
  FConnected = false;
  FBlockingReceive = false;
  // Both receive settings belong to the old descriptor; a new one starts non-blocking and without
  // a time-out.
  FReceiveTimeout = -2;
  // A close would free the descriptor's number for the next file or socket the process opens, and
  // a waiter could then be working on that one.
  if (FWaiters > 0) {
    // Wakes the waiters; the last one closes the descriptor as it leaves.
    shutdown(FSocket, SHUT_RDWR);
    if (FDeferredSocket >= 0) close(FDeferredSocket);
    FDeferredSocket = FSocket;
  } else {
    close(FSocket);
  }
  // Cleared at once even when the close is postponed, so other calls already find the socket
  // closed.
  FSocket = -1;
  FAddr = sockaddr_in{};
}

bool TMORVATSocketWrapper::WaitFor(short Events, std::int32_t Milliseconds) {
  int socket = -1;
  {
    TSocketGuard guard(FLock);
    if (FSocket < 0) return true;
    socket = FSocket;
    // Counted under the same lock that read the descriptor, so no close can slip in between the
    // two.
    ++FWaiters;
  }
  const bool ready = PollOne(socket, Events, Milliseconds);
  TSocketGuard guard(FLock);
  LeaveWait();
  return ready;
}

void TMORVATSocketWrapper::LeaveWait() {
  // With two waiters the first to leave takes the count from 2 to 1 and closes nothing; the second
  // reaches 0 and closes the descriptor.
  if (--FWaiters == 0 && FDeferredSocket >= 0) {
    close(FDeferredSocket);
    FDeferredSocket = -1;
  }
}

// Remembers the mode and the limit last set, so repeated receives with the same time-out cost no
// extra system calls.
bool TMORVATSocketWrapper::PrepareWaitingReceive(std::int32_t Milliseconds) {
  if (!FBlockingReceive) {
    const int flags = fcntl(FSocket, F_GETFL);
    if (flags < 0 || fcntl(FSocket, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    FBlockingReceive = true;
  }
  // The initial -2 differs from -1 and from any positive time, so the first receive on a
  // descriptor sets its limit.
  if (FReceiveTimeout != Milliseconds) {
    // No limit is a zero time-out.
    timeval limit{};
    if (Milliseconds > 0) {
      limit.tv_sec = Milliseconds / 1000;
      // 1500 ms becomes 1 s and 500000 microseconds.
      limit.tv_usec = Milliseconds % 1000 * 1000;
    }
    if (setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
    FReceiveTimeout = Milliseconds;
  }
  return true;
}

std::int32_t TMORVATSocketWrapper::ReceiveWaiting(void* Buffer, std::int32_t Count,
                                                  std::int32_t Milliseconds) {
  // Zero must not reach the receive time-out, where it would mean no limit, so it becomes a plain
  // receive that does not wait.
  if (Milliseconds == 0) return ReceiveBuffer(Buffer, Count);
  int socket = -1;
  {
    TSocketGuard guard(FLock);
    if (FSocket < 0 || !FConnected || Count <= 0) return 0;
    // On a refusal socket stays -1, which selects the polling way below.
    if (PrepareWaitingReceive(Milliseconds)) {
      socket = FSocket;
      ++FWaiters;
    }
  }
  if (socket < 0) {
    // The system would not let the receive wait: a poll, then a receive
    // that does not.
    if (!WaitFor(POLLIN, Milliseconds)) return SocketWouldBlock;
    return ReceiveBuffer(Buffer, Count);
  }
  // One call waits and reads: a poll before it would be a second one for
  // every message.
  const ssize_t received = RetryInterrupted(
      [&] { return recv(socket, Buffer, static_cast<std::size_t>(Count), 0); });
  // Saved at once, since taking the lock or closing a descriptor may change errno.
  const int code = errno;
  TSocketGuard guard(FLock);
  // Done before any return or raise: a count left too high would postpone every later close.
  LeaveWait();
  if (received >= 0) return static_cast<std::int32_t>(received);
  // Shut down by another thread meanwhile: as closed.
  if (FSocket != socket || !FConnected) return 0;
  // An expired receive time-out is reported as EAGAIN, the same code as for no data.
  if (code == EAGAIN || code == EWOULDBLOCK) return SocketWouldBlock;
  TransferFailed(ekReceive, code, "recv");
}

bool TMORVATSocketWrapper::WaitForData(std::int32_t Milliseconds) {
  return WaitFor(POLLIN, Milliseconds);
}

bool TMORVATSocketWrapper::WaitForSend(std::int32_t Milliseconds) {
  return WaitFor(POLLOUT, Milliseconds);
}

std::int32_t TMORVATSocketWrapper::SendBuffer(const void* Buffer, std::int32_t Count) {
  TSocketGuard guard(FLock);
  if (FSocket < 0 || !FConnected || Count <= 0) return 0;
  const ssize_t sent = RetryInterrupted([&] {
    // MSG_DONTWAIT is needed because ReceiveWaiting may have turned the descriptor blocking.
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
    // by default ends the process.
    return send(FSocket, Buffer, static_cast<std::size_t>(Count), MSG_DONTWAIT | MSG_NOSIGNAL);
  });
  // May be less than Count when the system's buffer fills up; the caller has to send the rest.
  if (sent >= 0) return static_cast<std::int32_t>(sent);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return SocketWouldBlock;
  TransferFailed(ekSend, errno, "send");
}

std::int32_t TMORVATSocketWrapper::ReceiveBuffer(void* Buffer, std::int32_t Count) {
  TSocketGuard guard(FLock);
  if (FSocket < 0 || !FConnected || Count <= 0) return 0;
  const ssize_t received = RetryInterrupted(
      [&] { return recv(FSocket, Buffer, static_cast<std::size_t>(Count), MSG_DONTWAIT); });
  if (received >= 0) return static_cast<std::int32_t>(received);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return SocketWouldBlock;
  TransferFailed(ekReceive, errno, "recv");
}

void TMORVATSocketWrapper::TransferFailed(TMORVATSocketErrorKind Kind, int Code,
                                          std::string_view Api) {
  // Code arrives by value because the event handler and the close may overwrite errno. The handler
  // runs before Disconnect, so it still finds the socket open, and the raise comes last.
  FLastErrorCode = Code;
  DoErrorEvent(Kind, Code);
  Disconnect();
  RaiseSocketErrno(Code, Api);
}

void TMORVATSocketWrapper::DoSocketEvent(TMORVATSocketEventKind Kind) {
  if (OnSocketEvent) OnSocketEvent(this, Kind);
}

void TMORVATSocketWrapper::DoErrorEvent(TMORVATSocketErrorKind Kind, std::int32_t ErrorCode) {
  if (OnErrorEvent) OnErrorEvent(this, Kind, ErrorCode);
}

std::string TMORVATSocketWrapper::LocalAddress() const {
  TSocketGuard guard(FLock);
  if (FSocket < 0) return std::string();
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (getsockname(FSocket, reinterpret_cast<sockaddr*>(&own), &length) != 0) return std::string();
  return DottedAddress(own.sin_addr);
}

std::string TMORVATSocketWrapper::LocalHost() const {
  TSocketGuard guard(FLock);
  if (FSocket < 0) return std::string();
  char name[257] = {};
  // One byte less than the array, so a name that is cut short still ends in a zero.
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

std::int32_t TMORVATSocketWrapper::LocalPort() const {
  TSocketGuard guard(FLock);
  if (FSocket < 0) return -1;
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (getsockname(FSocket, reinterpret_cast<sockaddr*>(&own), &length) != 0) return -1;
  // Asks the system and not FAddr, which keeps 0 for a listener opened on port 0 while this gives
  // the port actually assigned.
  return ntohs(own.sin_port);
}

std::string TMORVATSocketWrapper::PeerName(sockaddr_in& Peer) const {
  Peer = sockaddr_in{};
  if (FSocket < 0 || !FConnected) return std::string();
  socklen_t length = sizeof Peer;
  if (getpeername(FSocket, reinterpret_cast<sockaddr*>(&Peer), &length) != 0) {
    // A listener has no peer.
    if (errno == ENOTCONN) return std::string();
    RaiseSocketErrno(errno, "getpeername");
  }
  return DottedAddress(Peer.sin_addr);
}

std::string TMORVATSocketWrapper::RemoteAddress() const {
  TSocketGuard guard(FLock);
  sockaddr_in peer;
  return PeerName(peer);
}

std::string TMORVATSocketWrapper::RemoteHost() const {
  sockaddr_in peer;
  {
    TSocketGuard guard(FLock);
    if (PeerName(peer).empty()) return std::string();
  }
  // The reverse lookup may wait on a name server: outside the lock.
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes the lookup fail when there is no name, where it would otherwise return the
  // dotted address as the host.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, host, sizeof host,
                  nullptr, 0, NI_NAMEREQD) != 0)
    return std::string();
  return host;
}

std::int32_t TMORVATSocketWrapper::RemotePort() const {
  TSocketGuard guard(FLock);
  sockaddr_in peer;
  if (PeerName(peer).empty()) return 0;
  return ntohs(peer.sin_port);
}

TMORVATClientSocketWrapper::~TMORVATClientSocketWrapper() = default;

}  // namespace morvat
