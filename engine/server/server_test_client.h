#pragma once

// A client of the database server for tests: plain frames (no compression,
// no encryption) made by hand over a raw TCP connection to 127.0.0.1, the
// connect and the login as a client makes them, and the replies taken apart
// into their code and parameters.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/server/server_manager.h"
#include "engine/server/server_test_fixture.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"
#include "testing/remote/raw_frame_client.h"

namespace mtest {

// One reply as it came: its code and its parameters.
struct TReply {
  bool Got = false;
  std::uint16_t Code = 0;
  std::vector<TBytes> Params;

  std::int64_t Number(std::size_t Index) const {
    std::int64_t value = 0;
    const TBytes& bytes = Params.at(Index);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      value |= static_cast<std::int64_t>(bytes[i]) << (8 * i);
    return value;
  }
  // A signed Integer and a Word parameter.
  std::int32_t Int(std::size_t Index) const { return static_cast<std::int32_t>(Number(Index)); }
  std::uint16_t Word(std::size_t Index) const { return static_cast<std::uint16_t>(Number(Index)); }
  std::string Text(std::size_t Index) const {
    const TBytes& bytes = Params.at(Index);
    return std::string(bytes.begin(), bytes.end());
  }
};

inline TBytes Boolean(bool Value) {
  const std::uint8_t byte = Value ? 1 : 0;
  return Param(&byte, 1);
}

// A server cursor as its client follows it: the handle and the position of
// the last state block (the bookmark, BOF and EOF flags of its last three
// parameters).
struct TRemoteCursor {
  std::int32_t Handle = 0;
  TBytes Bookmark;
  bool AtBOF = false;
  bool AtEOF = false;

  // Takes the state block that begins at parameter At.
  template <class TAnyReply>
  void TakeState(const TAnyReply& Reply, std::size_t At) {
    ASSERT_GE(Reply.Params.size(), At + 10);
    Bookmark = Reply.Params[At + 7];
    AtBOF = Reply.Params[At + 8].at(0) != 0;
    AtEOF = Reply.Params[At + 9].at(0) != 0;
  }
  // The state block that ends the reply.
  template <class TAnyReply>
  void TakeLastState(const TAnyReply& Reply) {
    ASSERT_GE(Reply.Params.size(), 10u);
    TakeState(Reply, Reply.Params.size() - 10);
  }
  // The position parameters: the bookmark, BOF and EOF.
  TBytes Position() const {
    return Concat({Param(Bookmark.data(), Bookmark.size()), Boolean(AtBOF), Boolean(AtEOF)});
  }
};

// The rights bits of a database user.
inline constexpr std::uint32_t RRead = 1u << 0, RInsert = 1u << 1, RUpdate = 1u << 2,
                               RDelete = 1u << 3, RCreate = 1u << 4, RAlter = 1u << 5,
                               RDrop = 1u << 6, RRename = 1u << 7, RMaintain = 1u << 8;
inline constexpr std::uint32_t RAll = 0x7FF;
// The result code of a callback to the client.
inline constexpr std::uint16_t CallbackCode = 11284;

// A client of plain frames (no compression, no encryption).
class TClient {
 public:
  explicit TClient(int Port, std::string_view SourceAddress = {}) : FRaw(Port, SourceAddress) {}

  TRawFrameClient& Raw() { return FRaw; }

  void Send(std::uint16_t Code, const TBytes& Params = {}) {
    TDigestBytes signature;
    std::memcpy(signature.data(), morvat::GetEngineManager().SignatureDigest().Bytes.data(),
                signature.size());
    FRaw.Send(MakeFrame(signature, Code, Params));
  }
  TReply Read(int TimeoutMilliseconds = 10000) {
    const TBytes frame = FRaw.ReadFrame(TimeoutMilliseconds);
    TReply reply;
    if (frame.size() < 27) return reply;
    reply.Got = true;
    reply.Code = static_cast<std::uint16_t>(LittleEndian(frame, 21, 2));
    const std::size_t end = 27 + LittleEndian(frame, 23, 4);
    for (std::size_t at = 27; at + 4 <= end;) {
      const std::size_t length = LittleEndian(frame, at, 4);
      reply.Params.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                frame.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
      at += 4 + length;
    }
    return reply;
  }
  TReply Request(std::uint16_t Code, const TBytes& Params = {}) {
    Send(Code, Params);
    return Read();
  }
  // The reply of a request whose handler sends callbacks meanwhile: each
  // callback goes into Callbacks and gets Answer's bytes as the answer (780),
  // none when they are empty.
  TReply RequestAnswering(std::uint16_t Code, const TBytes& Params,
                          std::vector<TReply>* Callbacks = nullptr,
                          const std::function<TBytes(const TReply&)>& Answer = {}) {
    Send(Code, Params);
    for (;;) {
      TReply reply = Read();
      if (!reply.Got || reply.Code != CallbackCode) return reply;
      if (Callbacks != nullptr) Callbacks->push_back(reply);
      if (Answer) {
        const TBytes answer = Answer(reply);
        if (!answer.empty()) Send(morvat::REQUEST_CALLBACKRESPONSE, answer);
      }
    }
  }

  TReply Connect(std::int64_t Version = 45100, std::string_view Process = "HOST-1:100") {
    TReply reply = Request(
        morvat::REQUEST_CONNECTPARAMS,
        Concat({ParamInt64(Version), Boolean(false), ParamString(Process), ParamInteger(1)}));
    if (reply.Code == 0 && !reply.Params.empty()) {
      Handle = static_cast<std::int32_t>(reply.Number(0));
      if (reply.Params.size() > 4) UniqueID = reply.Text(4);
    }
    return reply;
  }
  TReply Reconnect(std::int32_t OldHandle, std::string_view OldUniqueID) {
    return Request(morvat::REQUEST_RECONNECT,
                   Concat({ParamInt64(45100), ParamInteger(OldHandle), Boolean(false),
                           ParamString("HOST-1:100"), ParamInteger(1), ParamString(OldUniqueID)}));
  }
  // The login block: the name and the password, each after its length,
  // zero-filled to whole 8-byte blocks and encrypted with the server's cipher.
  // The cipher is the running server's, or LoginKey's when one is set (a
  // server in another process).
  TReply Login(std::string_view UserName, std::string_view Password) {
    return Request(morvat::REQUEST_LOGIN, LoginKey ? LoginParams(UserName, Password, *LoginKey)
                                                   : LoginParams(UserName, Password));
  }

  std::int32_t Handle = 0;
  std::string UniqueID;
  std::optional<morvat::TMD5Digest> LoginKey;

 private:
  TRawFrameClient FRaw;
};

}  // namespace mtest
