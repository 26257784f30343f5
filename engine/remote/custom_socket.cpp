/*
 * Guards a socket's settings while it is open and turns the event kinds of a wrapper into the
 * callbacks that a client or server socket offers. Both constructors attach their own wrapper
 * first, and from then on the open state follows the events alone: Open and Close pass the
 * settings or a disconnect to the wrapper, and the flag changes once connected, listening or
 * disconnected is reported. The setters check that flag before they store a value.
 */
#include "engine/remote/custom_socket.h"

#include <strings.h>

namespace morvat {

namespace {

// Sizes are compared first, since a view need not end in a zero byte and the shared size bounds
// the comparison.
bool SameText(std::string_view Left, std::string_view Right) {
  return Left.size() == Right.size() &&
         strncasecmp(Left.data(), Right.data(), Left.size()) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TMORVATCustomSocket

TMORVATCustomSocket::~TMORVATCustomSocket() = default;

void TMORVATCustomSocket::CheckClosed(bool Changed) const {
  if (Changed && Opened())
    throw EMORVATSocketException("Cannot perform this operation when the socket is open");
}

void TMORVATCustomSocket::SetPort(std::int32_t Value) {
  CheckClosed(Value != FPort);
  FPort = Value;
}

void TMORVATCustomSocket::SetAddress(std::string_view Value) {
  // A value that differs only in case counts as unchanged, so "HOST" over "host" passes while open
  // and still replaces the text.
  CheckClosed(!SameText(Value, FAddress));
  FAddress = Value;
}

void TMORVATCustomSocket::SetHost(std::string_view Value) {
  CheckClosed(!SameText(Value, FHost));
  FHost = Value;
}

void TMORVATCustomSocket::SetService(std::string_view Value) {
  CheckClosed(!SameText(Value, FService));
  FService = Value;
}

void TMORVATCustomSocket::SetConnectTimeout(std::int32_t Value) {
  CheckClosed(Value != FConnectTimeout);
  FConnectTimeout = Value;
}

// The handlers capture this, so the wrapper must not outlive the socket; as a member of the
// derived class it is destroyed before this base's callbacks.
void TMORVATCustomSocket::Attach(TMORVATSocketWrapper& Wrapper) {
  Wrapper.OnSocketEvent = [this](TMORVATSocketWrapper*, TMORVATSocketEventKind Kind) {
    SocketEvent(Kind);
  };
  Wrapper.OnErrorEvent = [this](TMORVATSocketWrapper*, TMORVATSocketErrorKind Kind,
                                std::int32_t ErrorCode) {
    if (OnError) OnError(this, Kind, ErrorCode);
  };
}

void TMORVATCustomSocket::SocketEvent(TMORVATSocketEventKind Kind) {
  switch (Kind) {
    case skConnecting:
      if (OnConnecting) OnConnecting(this);
      break;
    case skConnected:
      // Set before the callback, so that a handler already sees Opened() as true.
      FOpened = true;
      if (OnConnect) OnConnect(this);
      break;
    case skDisconnected:
      FOpened = false;
      if (OnDisconnect) OnDisconnect(this);
      break;
    case skListening:
      FOpened = true;
      if (OnListen) OnListen(this);
      break;
    case skAccepted:
      if (OnAccept) OnAccept(this);
      break;
  }
}

// ---------------------------------------------------------------------------
// TMORVATClientSocket

TMORVATClientSocket::TMORVATClientSocket() {
  Attach(FSocketWrapper);
}

TMORVATClientSocket::~TMORVATClientSocket() = default;

void TMORVATClientSocket::Open() {
  FSocketWrapper.Open(Host(), Address(), Service(), Port(), ConnectTimeout());
}

void TMORVATClientSocket::Close() {
  FSocketWrapper.Disconnect();
}

// ---------------------------------------------------------------------------
// TMORVATServerSocket

TMORVATServerSocket::TMORVATServerSocket() {
  Attach(FSocketWrapper);
  FSocketWrapper.SetThreadCacheSize(10);
}

TMORVATServerSocket::~TMORVATServerSocket() {
  try {
    Close();
  } catch (...) {
    // Closing at the end raises nothing anyone could handle.
  }
}

void TMORVATServerSocket::Open() {
  FSocketWrapper.Listen(Host(), Address(), Service(), Port());
}

void TMORVATServerSocket::Close() {
  FSocketWrapper.Disconnect();
}

void TMORVATServerSocket::SetMaxNumThreads(std::int32_t Value) {
  CheckClosed(/*Changed=*/true);
  FSocketWrapper.SetMaxNumThreads(Value);
}

}  // namespace morvat
