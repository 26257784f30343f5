#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/base/handle_objects.h"
#include "engine/base/sync.h"
#include "platform/rtl/exceptions.h"

namespace morvat {

// A failure of the socket layer. Callers turn it into an engine error (the
// client) or close the connection (the server).
class EMORVATSocketException : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
  ~EMORVATSocketException() override;
};

// The error number of a connect that did not complete in time.
inline constexpr std::int32_t SocketErrorTimedOut = 10060;

// Raises "Socket error: <Text> (<ErrorNumber>), on API '<Api>'" after
// keeping the number as the engine's last socket error.
[[noreturn]] void RaiseSocketError(std::int32_t ErrorNumber, std::string_view Text,
                                   std::string_view Api);
// The same for an errno value, with the system's text for it.
[[noreturn]] void RaiseSocketErrno(int ErrorNumber, std::string_view Api);

// What a wrapper reports to its OnSocketEvent.
enum TMORVATSocketEventKind : std::uint8_t {
  skConnecting = 0,
  skConnected = 1,
  skDisconnected = 2,
  skListening = 3,
  skAccepted = 4,
};
// What failed, for OnErrorEvent.
enum TMORVATSocketErrorKind : std::uint8_t { ekSend = 1, ekReceive = 2 };

class TMORVATSocketWrapper;
using TMORVATSocketEvent =
    std::function<void(TMORVATSocketWrapper* Wrapper, TMORVATSocketEventKind Kind)>;
using TMORVATSocketErrorEvent = std::function<void(
    TMORVATSocketWrapper* Wrapper, TMORVATSocketErrorKind Kind, std::int32_t ErrorCode)>;

// SendBuffer and ReceiveBuffer found no room or no data just now.
inline constexpr std::int32_t SocketWouldBlock = -1;

// One IPv4 stream socket: a connection or a listener.
//
// The descriptor is non-blocking until a first ReceiveWaiting. Waits
// (WaitForData, WaitForSend, the connect's wait and Accept's wait) poll
// outside the lock, and ReceiveWaiting's receive waits outside it too; the
// other sends, receives, accepts and closes run under it, so they never
// overlap on one socket and never block (each passes MSG_DONTWAIT). Disconnect may be called from any thread: while another thread
// waits on the socket, it shuts the socket down (which wakes the waiter) and
// the last waiter closes the descriptor as it leaves, so a descriptor is never
// closed under a thread that still polls it.
//
// FLock guards FSocket, FConnected, FDeferredSocket, FWaiters, FAddr,
// FLastErrorCode, FBlockingReceive and FReceiveTimeout. The events are assigned before the socket opens and
// fire on the thread that causes them (skDisconnected under FLock).
class TMORVATSocketWrapper : public TMORVATHandleObject {
 public:
  TMORVATSocketWrapper();
  // Wraps an accepted connection's descriptor; Connected from the start.
  explicit TMORVATSocketWrapper(int Socket);
  // Closes the socket without an event.
  ~TMORVATSocketWrapper() override;

  int Socket() const;
  bool Connected() const;
  sockaddr_in Addr() const;
  std::int32_t LastErrorCode() const;

  // Connects to the host (looked up) or the dotted address, at the port or
  // the service's port, within Timeout milliseconds. Raises "Socket already
  // open", "Cannot create new socket", "No socket address specified" or the
  // socket error of the failing call; any failure leaves the socket closed.
  // TCP no-delay is set on every connection.
  virtual void Open(std::string_view Name, std::string_view Address, std::string_view Service,
                    std::int32_t Port, std::int32_t Timeout);
  // Listens (backlog 5, SO_REUSEADDR) on the host's or the dotted address,
  // or on every local address when neither is given. Raises "Cannot listen on
  // an open socket", "Cannot create new socket" or the socket error of the
  // failing call; any failure leaves the socket closed.
  virtual void Listen(std::string_view Name, std::string_view Address, std::string_view Service,
                      std::int32_t Port);
  // Waits for a connection and accepts it: the new descriptor (non-blocking,
  // close-on-exec), or -1 when none was taken (LastErrorCode tells why: 0
  // when the socket is being closed).
  virtual int Accept();
  // After Accept gave -1: the connection is still queued because no
  // descriptors or memory were left, and trying again at once would spin.
  bool AcceptLeftQueued() const;
  // Fires skDisconnected and closes the socket (see the class comment for
  // another thread's waits); nothing when there is no socket.
  virtual void Disconnect();
  void Close() { Disconnect(); }

  // One non-blocking send or receive of up to Count bytes: the bytes moved,
  // SocketWouldBlock when none can move now, 0 when the wrapper is not
  // connected (and, for a receive, when the peer has closed). A failure fires
  // the error event, closes the socket and raises the socket error naming
  // "send" or "recv".
  std::int32_t SendBuffer(const void* Buffer, std::int32_t Count);
  std::int32_t ReceiveBuffer(void* Buffer, std::int32_t Count);
  // Waits up to Milliseconds (-1: without limit) for data and reads up to
  // Count bytes, in one call: the bytes read, 0 as ReceiveBuffer's, and
  // SocketWouldBlock when the time passed without data. The wait is the
  // receive itself (the descriptor turns blocking for it, with the time as
  // its receive time-out), made outside the lock as WaitForData's is, so
  // that a Disconnect from another thread wakes it. A failure as
  // ReceiveBuffer's.
  std::int32_t ReceiveWaiting(void* Buffer, std::int32_t Count, std::int32_t Milliseconds);
  // Waits up to Milliseconds (-1: without limit) for data to read, or room to
  // send. True when there is some, when the peer closed or failed, or when the
  // socket is closed or shut down (the next call then finds out); false when
  // the time passed.
  bool WaitForData(std::int32_t Milliseconds);
  bool WaitForSend(std::int32_t Milliseconds);

  void Lock() { FLock.Enter(); }
  void Unlock() { FLock.Leave(); }

  // From the socket's own name: the dotted address, the machine's host name
  // and the port; "", "" and -1 without a socket.
  std::string LocalAddress() const;
  std::string LocalHost() const;
  std::int32_t LocalPort() const;
  // From the peer's name: the dotted address, the host found by reverse
  // lookup (empty when none) and the port; "", "" and 0 without a
  // connection. A failing getpeername raises naming it.
  std::string RemoteAddress() const;
  std::string RemoteHost() const;
  std::int32_t RemotePort() const;

  // The first IPv4 address of a host name; an unknown host raises the socket
  // error naming "getaddrinfo".
  static in_addr LookupName(std::string_view Name);
  // The TCP port of a service name; an unknown service raises the socket
  // error naming "getservbyname".
  static std::uint16_t LookupService(std::string_view Name);

  TMORVATSocketEvent OnSocketEvent;
  TMORVATSocketErrorEvent OnErrorEvent;

 protected:
  virtual void Connect(std::int32_t Timeout);
  virtual void DoSocketEvent(TMORVATSocketEventKind Kind);
  virtual void DoErrorEvent(TMORVATSocketErrorKind Kind, std::int32_t ErrorCode);

 private:
  // Fills FAddr: the host, else the dotted address, else (unless Required)
  // any address; the service's port, else Port.
  void SetAddress(std::string_view Name, std::string_view Address, std::string_view Service,
                  std::int32_t Port, bool Required);
  void NewSocket();
  // Closes the descriptor now, or after the last waiter; under FLock.
  void CloseLocked();
  // Polls for Events outside the lock, counted as a waiter.
  bool WaitFor(short Events, std::int32_t Milliseconds);
  // Makes the descriptor's receives wait, up to Milliseconds; false when
  // the system refuses. Under FLock.
  bool PrepareWaitingReceive(std::int32_t Milliseconds);
  // A waiter leaves: the last one closes a descriptor closed meanwhile.
  // Under FLock.
  void LeaveWait();
  // A send or receive failed with errno Code: event, close, raise.
  [[noreturn]] void TransferFailed(TMORVATSocketErrorKind Kind, int Code, std::string_view Api);
  // The peer's dotted address, its name into Peer; empty (Peer zero) without
  // a connection. Under FLock.
  std::string PeerName(sockaddr_in& Peer) const;

  mutable TMORVATCriticalSection FLock;
  int FSocket = -1;
  bool FConnected = false;
  // A descriptor closed while threads waited on it: shut down, and closed by
  // the last of them as it leaves.
  int FDeferredSocket = -1;
  std::int32_t FWaiters = 0;
  // The descriptor's receives block (ReceiveWaiting), with FReceiveTimeout
  // milliseconds as their limit (-1: none; -2: not set yet).
  bool FBlockingReceive = false;
  std::int32_t FReceiveTimeout = -2;
  sockaddr_in FAddr{};
  std::int32_t FLastErrorCode = 0;
};

// The socket of a remote session's connection.
class TMORVATClientSocketWrapper : public TMORVATSocketWrapper {
 public:
  using TMORVATSocketWrapper::TMORVATSocketWrapper;
  ~TMORVATClientSocketWrapper() override;
};

}  // namespace morvat
