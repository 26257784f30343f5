#pragma once

// The request and reply of one exchange of a remote cursor, shared by the
// sources that define the cursor's requests.

#include <cstring>
#include <span>
#include <string>

#include "engine/base/bounded_reader.h"
#include "engine/base/byte_order.h"
#include "engine/cursor/remote_cursor.h"
#include "engine/storage/remote_request.h"

namespace morvat {

// Whether a request leaves the read-ahead records of the cursor valid.
inline bool KeepsReadAhead(TMORVATRequestCode Code) {
  switch (Code) {
    case REQUEST_FLUSHBUFFERS:
    case REQUEST_FLUSHOSBUFFERS:
    case REQUEST_UNLOCKTABLE:
    case REQUEST_UNLOCKRECORD:
    case REQUEST_LOCKSEMAPHORE:
    case REQUEST_UNLOCKSEMAPHORE:
    case REQUEST_GETDATAHEADER:
    case REQUEST_OPENBLOB:
    case REQUEST_FREEBLOB:
    case REQUEST_FREEALLBLOBS:
    case REQUEST_CALLBACKRESPONSE:
      return true;
    default:
      return Code >= 670 && Code <= 730;
  }
}

// The parameters of the reply just received (or of a read-ahead reply kept),
// read through a bounded reader: a length and its bytes each.
class TMORVATRemoteCursor::TReply {
 public:
  TReply(const TMORVATRemoteCursor& Cursor, const std::uint8_t* Data, std::size_t Size)
      : FReader(Data, Size, TMORVATDamageHandler(&RaiseDamaged, &Cursor)) {}

  std::size_t Remaining() const { return FReader.Remaining(); }
  std::size_t Position(const std::uint8_t* Start) const {
    return static_cast<std::size_t>(FReader.Next() - Start);
  }
  std::span<const std::uint8_t> Param() {
    const std::int32_t length = FReader.Read<std::int32_t>();
    FReader.Require(length >= 0);
    return {FReader.Take(static_cast<std::size_t>(length)), static_cast<std::size_t>(length)};
  }
  // The next Count bytes as they stand, parameters and lengths alike.
  const std::uint8_t* Bytes(std::size_t Count) { return FReader.Take(Count); }
  // A parameter of exactly Width bytes.
  const std::uint8_t* Param(std::size_t Width) {
    const std::span<const std::uint8_t> bytes = Param();
    FReader.Require(bytes.size() == Width);
    return bytes.data();
  }
  bool Boolean() { return *Param(1) != 0; }
  std::uint8_t Byte() { return *Param(1); }
  std::int32_t Integer() { return LoadLE<std::int32_t>(Param(4)); }
  std::int64_t Int64() { return LoadLE<std::int64_t>(Param(8)); }
  double Double() { return LoadLE<double>(Param(8)); }
  std::string String() {
    const std::span<const std::uint8_t> bytes = Param();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  // A navigation result: a Word, or an Integer from servers that send one.
  TMORVATErrorCode Result() {
    const std::span<const std::uint8_t> bytes = Param();
    if (bytes.size() == 2) return LoadLE<std::uint16_t>(bytes.data());
    FReader.Require(bytes.size() == 4);
    return static_cast<TMORVATErrorCode>(LoadLE<std::int32_t>(bytes.data()));
  }
  // The length of the next parameter, without passing it.
  std::int32_t PeekLength() {
    TMORVATBoundedReader copy = FReader;
    return copy.Read<std::int32_t>();
  }
  void Require(bool Condition) const { FReader.Require(Condition); }

 private:
  static void RaiseDamaged(const void* Cursor) {
    static_cast<const TMORVATRemoteCursor*>(Cursor)->RaiseDamaged();
  }
  TMORVATBoundedReader FReader;
};

// One request of the cursor: the session's request from start to end, the
// parameters packed after the cursor's remote id.
class TMORVATRemoteCursor::TRequest {
 public:
  TRequest(TMORVATRemoteCursor& Cursor, TMORVATRequestCode Code, bool WithID = true)
      : FCursor(Cursor), FRequest(Cursor.FSession, Code) {
    if (WithID) Cursor.FSession.PackInteger(Cursor.FRemoteID);
  }
  TMORVATRemoteSession& Session() const { return FRequest.Session(); }
  // Sends and receives; the reply's parameters.
  TReply Exchange() {
    FCursor.FSession.EndPack();
    // Remembered before callback answers replace the session's last header.
    if (!KeepsReadAhead(FCursor.FSession.GetRequestCode()))
      std::memcpy(FCursor.FLastRequestHeader.data(), FCursor.FSession.LastRequestHeader(),
                  RemoteHeaderSize);
    FCursor.FSession.SendReceive(
        [this](std::uint16_t CallbackType) { return FCursor.ServeCallback(CallbackType); });
    FCursor.FSession.CheckForException();
    const std::int32_t remaining = FCursor.FSession.RemainingReplySize();
    return TReply(FCursor, FCursor.FSession.GetReceiveBuffer() + RemoteHeaderSize,
                  remaining > 0 ? static_cast<std::size_t>(remaining) : 0);
  }

 private:
  TMORVATRemoteCursor& FCursor;
  TMORVATRemoteRequest FRequest;
};

}  // namespace morvat
