#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/base_object.h"

namespace morvat {

// The request exchange of a remote session, as the session, database, table
// and cursor code use it. The client/server subsystem implements it; this
// layer only calls it. Every remote request runs between StartRemoteRequest
// and EndRemoteRequest (which the caller also reaches on failure), in this
// order: CheckForConnection, SetRequestCode, BeginPack, one Pack or PackString
// per parameter, EndPack, SendReceive (or Send and Receive), CheckForException,
// then one Unpack or UnpackString per result item. Failures are raised as
// engine errors.
class TMORVATRemoteSession {
 public:
  virtual ~TMORVATRemoteSession();

  // Enters and leaves the session's request lock; leaving also shrinks the
  // send and receive buffers back to 65536 bytes.
  virtual void StartRemoteRequest() = 0;
  virtual void EndRemoteRequest() = 0;

  // Nothing while connected; otherwise reconnects, asking the host first
  // (HandleReconnect) when Interactive is set.
  virtual void CheckForConnection(bool Interactive) = 0;
  // Asks the host whether to reconnect; a "no" raises the silent abort.
  virtual void HandleReconnect() = 0;

  // The code of the next request, and the 16-bit result code of the last
  // reply: 0 success, 11284 a server callback, else an engine error code.
  virtual void SetRequestCode(std::uint16_t RequestCode) = 0;
  virtual std::uint16_t GetRequestCode() const = 0;
  virtual std::uint16_t GetResultCode() const = 0;

  // Building the request: an empty parameter list, items each as a 32-bit
  // length and its bytes, and the finished request in the send buffer.
  virtual void BeginPack() = 0;
  virtual void Pack(const void* Buffer, std::uint32_t BufferSize) = 0;
  virtual void PackString(std::string_view Buffer) = 0;
  virtual void EndPack() = 0;

  // Transmits the request; reads the next reply, answering password and
  // procedure-progress callbacks inside and returning with CallbackType set
  // for any other callback.
  virtual void Send() = 0;
  virtual void Receive(std::uint16_t& CallbackType) = 0;
  virtual void SendReceive() = 0;
  // Raises the error that the server sent when the result code is not 0.
  virtual void CheckForException() = 0;

  // The next reply item: its bytes copied into Buffer (at most BufferSize of
  // them) and its length returned. An item that claims more bytes than the
  // reply holds, or more than BufferSize, raises 15002.
  virtual std::uint32_t Unpack(void* Buffer, std::uint32_t BufferSize) = 0;
  virtual void UnpackString(std::string& Buffer) = 0;

  // The host name, else the address; empty for a local session.
  virtual std::string GetRemoteLocation() const = 0;
  virtual void Disconnect() = 0;
  // Sends the session's lock and progress settings to the server.
  virtual void SetSessionParams() = 0;

  // The whole last reply (its header included) and its size.
  virtual const std::uint8_t* GetReceiveBuffer() const = 0;
  virtual std::uint32_t ReceiveBufferSize() const = 0;
  // The 27-byte header of the last request sent.
  virtual const std::uint8_t* LastRequestHeader() const = 0;
  // The server's engine version times 10000, learnt at connection.
  virtual std::int64_t RemoteEngineVersion() const = 0;
};

}  // namespace morvat
