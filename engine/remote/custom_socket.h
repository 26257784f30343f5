#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/base/base_object.h"
#include "engine/remote/server_socket_wrapper.h"
#include "engine/remote/socket_wrapper.h"

namespace morvat {

class TMORVATCustomSocket;
using TMORVATCustomSocketEvent = std::function<void(TMORVATCustomSocket* Socket)>;
using TMORVATCustomSocketErrorEvent = std::function<void(
    TMORVATCustomSocket* Socket, TMORVATSocketErrorKind Kind, std::int32_t ErrorCode)>;

// The settings and events of a client or server socket over its wrapper.
// Changing where the socket connects or listens while it is open raises
// "Cannot perform this operation when the socket is open" (the value already
// held never raises). The settings belong to the socket's owner thread;
// Opened follows the wrapper's events.
class TMORVATCustomSocket : public TMORVATBaseObject {
 public:
  TMORVATCustomSocket() = default;
  ~TMORVATCustomSocket() override;

  bool Opened() const { return FOpened.load(); }
  std::int32_t Port() const { return FPort; }
  void SetPort(std::int32_t Value);
  const std::string& Address() const { return FAddress; }
  void SetAddress(std::string_view Value);
  const std::string& Host() const { return FHost; }
  void SetHost(std::string_view Value);
  const std::string& Service() const { return FService; }
  void SetService(std::string_view Value);
  // Milliseconds (default 15000).
  std::int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(std::int32_t Value);

  virtual void Open() = 0;
  virtual void Close() = 0;

  TMORVATCustomSocketEvent OnConnecting;
  TMORVATCustomSocketEvent OnConnect;
  TMORVATCustomSocketEvent OnDisconnect;
  TMORVATCustomSocketEvent OnListen;
  TMORVATCustomSocketEvent OnAccept;
  TMORVATCustomSocketErrorEvent OnError;

 protected:
  // Raises when the socket is open and Changed is true.
  void CheckClosed(bool Changed) const;
  // Routes the wrapper's events to this socket's.
  void Attach(TMORVATSocketWrapper& Wrapper);

 private:
  void SocketEvent(TMORVATSocketEventKind Kind);

  std::atomic<bool> FOpened{false};
  std::int32_t FPort = 0;
  std::string FAddress;
  std::string FHost;
  std::string FService;
  std::int32_t FConnectTimeout = 15000;
};

// The socket of a remote session: Open connects.
class TMORVATClientSocket : public TMORVATCustomSocket {
 public:
  TMORVATClientSocket();
  ~TMORVATClientSocket() override;

  TMORVATClientSocketWrapper& SocketWrapper() { return FSocketWrapper; }
  void Open() override;
  void Close() override;

 private:
  TMORVATClientSocketWrapper FSocketWrapper;
};

// The socket of a server's listener: Open listens. The listener's own events
// are set on SocketWrapper().
class TMORVATServerSocket : public TMORVATCustomSocket {
 public:
  // Keeps 10 idle threads.
  TMORVATServerSocket();
  // Closes first.
  ~TMORVATServerSocket() override;

  TMORVATServerSocketWrapper& SocketWrapper() { return FSocketWrapper; }
  void Open() override;
  void Close() override;

  // At any time.
  std::int32_t ThreadCacheSize() const { return FSocketWrapper.ThreadCacheSize(); }
  void SetThreadCacheSize(std::int32_t Value) { FSocketWrapper.SetThreadCacheSize(Value); }
  // Only while closed, whatever the value.
  std::int32_t MaxNumThreads() const { return FSocketWrapper.MaxNumThreads(); }
  void SetMaxNumThreads(std::int32_t Value);

 private:
  TMORVATServerSocketWrapper FSocketWrapper;
};

}  // namespace morvat
