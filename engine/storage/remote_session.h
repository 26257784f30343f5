#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/base_object.h"

namespace morvat {

// A callback of the server that the waiting request serves itself: reads the
// callback's parameters, acts, answers through AnswerCallback when the type
// wants an answer, and gives true. False leaves the callback to the session,
// which gives a type that awaits an answer the answer for none (1 rejects
// the record, 3 and 7 abort, 6 stops, 8 answers 0) and passes over the rest.
using TMORVATCallbackHandler = std::function<bool(std::uint16_t CallbackType)>;

// A reply taken over whole from the session that received it: its bytes
// stay where they were received.
class TMORVATHeldReply {
 public:
  virtual ~TMORVATHeldReply();
  // The reply's items that were unread when it was taken.
  virtual std::span<const std::uint8_t> Bytes() const = 0;
};
using TMORVATHeldReplyPtr = std::unique_ptr<TMORVATHeldReply>;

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
  // The connection is open, and the session logged in on the server.
  virtual bool Connected() const = 0;
  virtual bool LoggedIn() const = 0;

  // The code of the next request, and the 16-bit result code of the last
  // reply: 0 success, 11284 a server callback, else an engine error code.
  virtual void SetRequestCode(std::uint16_t RequestCode) = 0;
  virtual std::uint16_t GetRequestCode() const = 0;
  virtual std::uint16_t GetResultCode() const = 0;
  // Whether the request may go to the server twice: after a lost connection
  // a request that went out is sent again only when it changes nothing (or
  // changes nothing the second time); any other raises 11276, so that
  // nothing is done twice. SetRequestCode sets it from the code
  // (RequestGoesAgain); a caller whose request
  // changes something only with some parameters (a record read that locks)
  // says so after it.
  virtual void SetRequestRepeatable(bool Value) = 0;

  // Building the request: an empty parameter list, items each as a 32-bit
  // length and its bytes, and the finished request in the send buffer.
  virtual void BeginPack() = 0;
  virtual void Pack(const void* Buffer, std::uint32_t BufferSize) = 0;
  // An item whose bytes may be sent from where they lie: the caller keeps
  // them unchanged until the request has been answered.
  virtual void PackView(const void* Buffer, std::uint32_t BufferSize) { Pack(Buffer, BufferSize); }
  virtual void PackString(std::string_view Buffer) = 0;
  // Room for Bytes of items that the caller writes whole, each its 32-bit
  // length and its bytes, before anything else is packed: several items
  // packed in one piece.
  virtual std::uint8_t* PackParameters(std::uint64_t Bytes) = 0;
  virtual void EndPack() = 0;

  // Transmits the request; reads the next reply, answering password and
  // procedure-progress callbacks inside and returning with CallbackType set
  // for any other callback.
  virtual void Send() = 0;
  virtual void Receive(std::uint16_t& CallbackType) = 0;
  // Send and Receive until the reply, the callbacks that Receive returns
  // handed to OnCallback (or, without it, answered as TMORVATCallbackHandler
  // says). A lost connection reconnects (asking the host) and sends the
  // request again when it did not go out whole or changes nothing, else
  // raises 11276; a declined reconnect or time-out raises 11276.
  virtual void SendReceive() = 0;
  virtual void SendReceive(const TMORVATCallbackHandler& OnCallback) = 0;
  // Answers the callback being served with request 780, whose parameters
  // PackAnswer packs; the request waiting for its reply stays as it is.
  virtual void AnswerCallback(const std::function<void()>& PackAnswer) = 0;
  // Raises the error that the server sent when the result code is not 0.
  virtual void CheckForException() = 0;

  // The next reply item: its bytes copied into Buffer (at most BufferSize of
  // them) and its length returned. An item that claims more bytes than the
  // reply holds, or more than BufferSize, raises 15002.
  virtual std::uint32_t Unpack(void* Buffer, std::uint32_t BufferSize) = 0;
  virtual void UnpackString(std::string& Buffer) = 0;
  // Passes over the next reply item and returns its length; the bytes of
  // the reply after the items read so far.
  virtual std::uint32_t SkipUnpack() = 0;
  virtual std::int32_t RemainingReplySize() const = 0;
  // Those bytes: the items not read yet, each a 32-bit length and its bytes.
  virtual std::span<const std::uint8_t> UnreadReply() const = 0;
  // Those bytes taken over into Held (made when null, else used again),
  // which keeps them while the session reads other replies; none is left
  // to unpack.
  virtual void HoldReply(TMORVATHeldReplyPtr& Held) = 0;

  // Items of fixed width, little-endian (Boolean and Byte 1, Word 2,
  // Integer 4, Int64 and Double 8). Unpacking one of another width raises
  // 15002.
  void PackBoolean(bool Value);
  void PackByte(std::uint8_t Value);
  void PackWord(std::uint16_t Value);
  void PackInteger(std::int32_t Value);
  void PackInt64(std::int64_t Value);
  void PackDouble(double Value);
  bool UnpackBoolean();
  std::uint8_t UnpackByte();
  std::uint16_t UnpackWord();
  std::int32_t UnpackInteger();
  std::int64_t UnpackInt64();
  double UnpackDouble();
  std::string UnpackString();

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

  // A cursor's close or free (the request code and the cursor's handle on
  // the server) that did not reach the server because the connection was
  // lost and could not be made again: it goes after the next reconnect,
  // before any other request, so that the server holds no cursor the client
  // has let go. Forgotten when the session connects anew or logs out.
  virtual void ReleaseAfterReconnect(std::uint16_t RequestCode, std::int32_t CursorID) = 0;
};

}  // namespace morvat
