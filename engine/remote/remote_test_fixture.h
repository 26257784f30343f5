#pragma once

// Test fixtures of the remote wire: the engine, a connected pair of sockets
// on 127.0.0.1, and an echo endpoint that serves requests the way a server's
// connection thread does (read, decode, answer or send the error reply, close
// on a bad frame) and logs what it did.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/md5.h"
#include "engine/base/thread.h"
#include "engine/remote/custom_socket.h"
#include "engine/remote/message_codec.h"
#include "engine/remote/socket_wrapper.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/test_engine.h"
#include "testing/remote/raw_frame_client.h"

namespace morvat::remote_test {

using mtest::TBytes;

inline mtest::TDigestBytes DigestBytes(const TMD5Digest& Digest) {
  mtest::TDigestBytes bytes;
  std::copy(Digest.Bytes.begin(), Digest.Bytes.end(), bytes.begin());
  return bytes;
}

// MD5("MORVATSIGN"), the digest that heads every message of a default engine.
inline const mtest::TDigestBytes SignatureDigest = {0x39, 0x12, 0x57, 0xda, 0xe1, 0x5f,
                                                    0xb9, 0x3e, 0xdf, 0xbd, 0xa6, 0x81,
                                                    0x03, 0x0c, 0x8f, 0x26};

// The engine error code that Call raises; 0 when it raises none.
template <class TCall>
TMORVATErrorCode RaisedCode(TCall Call) {
  try {
    Call();
  } catch (const EMORVATEngineError& E) {
    return E.ErrorCode();
  }
  return 0;
}

// The engine error a call raises, its code and message; code 0 when it
// raises none.
struct TRaised {
  TMORVATErrorCode Code = 0;
  std::string Message;
  bool operator==(const TRaised&) const = default;
  friend void PrintTo(const TRaised& R, std::ostream* Out) { *Out << R.Code << " " << R.Message; }
};
inline TRaised RaisedBy(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EMORVATEngineError& E) {
    return {E.ErrorCode(), E.what()};
  }
  return {};
}

// The message of whatever Call raises; empty when it raises nothing.
template <class TCall>
std::string RaisedMessage(TCall Call) {
  try {
    Call();
  } catch (const std::exception& E) {
    return E.what();
  }
  return std::string();
}

// Sends all the bytes through the wrapper.
inline void SendRaw(TMORVATSocketWrapper& Socket, const TBytes& Bytes) {
  std::size_t done = 0;
  while (done < Bytes.size()) {
    const std::int32_t sent = Socket.SendBuffer(
        Bytes.data() + done, static_cast<std::int32_t>(std::min<std::size_t>(Bytes.size() - done, 65536)));
    if (sent > 0)
      done += static_cast<std::size_t>(sent);
    else
      ASSERT_TRUE(Socket.WaitForSend(5000));
  }
}

// Two connected wrappers over TCP on 127.0.0.1.
struct TSocketPair {
  TSocketPair();
  TMORVATClientSocketWrapper Client;
  std::unique_ptr<TMORVATSocketWrapper> Server;
};

struct TEchoSettings {
  std::int32_t TimeoutMilliseconds = 1000;
  std::int32_t FrameCap = DefaultFrameCap;
  std::optional<TMD5Digest> CipherKey;
  std::int64_t ClientVersion = 45100;
};

// A listener on 127.0.0.1, port 0, whose connection threads echo requests:
// a request's first parameter names the kinds of the others, one letter
// each (b Boolean, y Byte, w Word, i Integer, l Int64, d Double, s String, r
// bytes); the reply (code 0) carries the same parameters, each unpacked and
// packed again with its kind. A ping gets no reply. A failed unpack is the
// error reply; a frame that fails to read or decode closes the connection.
//
// Log lines: "reply <code> buffers <send> <receive>" after each reply (the
// buffer sizes after the shrink), "ping", and one closing line: "closed: read
// failure", "closed: timed out", "closed: write failure" or "closed: Internal
// error processing request [<message>]".
class TEchoEndpoint {
 public:
  explicit TEchoEndpoint(TEchoSettings Settings = TEchoSettings());
  ~TEchoEndpoint();

  int Port();
  TMORVATServerSocket& Socket() { return FSocket; }
  const TEchoSettings& Settings() const { return FSettings; }
  std::vector<std::string> Log();
  // Waits (20 s at most) until the log holds Count lines, and gives it.
  std::vector<std::string> WaitForLog(std::size_t Count);
  void Note(std::string Line);

 private:
  TEchoSettings FSettings;
  TMORVATServerSocket FSocket;
  std::mutex FLogLock;
  std::condition_variable FLogChanged;
  std::vector<std::string> FLog;
};

// A client codec connected to an endpoint, at a compression level and,
// with a key, encrypted (after an opening exchange of code 0, which travels
// plain).
struct TEchoClient {
  TEchoClient(int Port, std::uint8_t Compression = 0,
              std::optional<TMD5Digest> CipherKey = std::nullopt);
  // Sends the finished request and reads and decodes the reply; fails the
  // test when that does not work.
  void Exchange(std::int32_t TimeoutMilliseconds = 20000);

  TMORVATClientSocketWrapper Socket;
  TMORVATMessageCodec Codec{TMORVATCodecSide::Client};
};

// Sends one good request ("s" "hello") from a new client and expects its
// echo, and the endpoint's buffers back at 65536 bytes.
inline void ExpectServed(TEchoEndpoint& Endpoint);

using RemoteTest = mtest::EngineTest;

// ---------------------------------------------------------------------------

inline TSocketPair::TSocketPair() {
  TMORVATSocketWrapper listener;
  listener.Listen("", "127.0.0.1", "", 0);
  Client.Open("", "127.0.0.1", "", listener.LocalPort(), 5000);
  int accepted = -1;
  while (accepted < 0)
    accepted = listener.Accept();
  Server = std::make_unique<TMORVATSocketWrapper>(accepted);
}

// Serves one connection as the endpoint's class comment says.
class TEchoThread : public TMORVATServerClientThread {
 public:
  TEchoThread(TMORVATServerSocketWrapper* Listener, TEchoEndpoint* Endpoint)
      : TMORVATServerClientThread(Listener), FEndpoint(Endpoint) {}
  ~TEchoThread() override { TerminateAndWaitFor(); }

 protected:
  void ProcessConnection() override {
    const TEchoSettings& settings = FEndpoint->Settings();
    TMORVATMessageCodec codec(TMORVATCodecSide::Server);
    codec.SetFrameCap(settings.FrameCap);
    codec.SetPeerVersion(settings.ClientVersion);
    if (settings.CipherKey) codec.SetCipherKey(*settings.CipherKey);
    TMORVATSocketWrapper& socket = *ClientSocketWrapper();
    const std::int32_t timeout = settings.TimeoutMilliseconds;
    for (;;) {
      const TMORVATReceiveResult result = codec.Receive(socket, timeout);
      if (result != rrComplete) {
        FEndpoint->Note(result == rrTimedOut ? "closed: timed out" : "closed: read failure");
        return;
      }
      try {
        codec.BeginUnpack();
      } catch (const std::exception& E) {
        FEndpoint->Note(std::string("closed: Internal error processing request [") + E.what() +
                        "]");
        return;
      }
      if (codec.ReceivedCode() == 1) {
        codec.ShrinkBuffers();
        FEndpoint->Note("ping");
        continue;
      }
      try {
        Echo(codec);
      } catch (const std::exception& E) {
        codec.PackException(E);
      }
      const bool sent = codec.Send(socket, timeout);
      codec.ShrinkBuffers();
      FEndpoint->Note("reply " + std::to_string(codec.Code()) + " buffers " +
                      std::to_string(codec.SendBufferSize()) + " " +
                      std::to_string(codec.ReceiveBufferSize()));
      if (!sent) {
        FEndpoint->Note("closed: write failure");
        return;
      }
    }
  }

 private:
  static void Echo(TMORVATMessageCodec& Codec) {
    const std::string kinds = Codec.UnpackString();
    std::vector<std::uint8_t> bytes;
    Codec.SetCode(0);
    Codec.BeginPack();
    Codec.PackString(kinds);
    for (const char kind : kinds) {
      switch (kind) {
        case 'b':
          Codec.PackBoolean(Codec.UnpackBoolean());
          break;
        case 'y':
          Codec.PackByte(Codec.UnpackByte());
          break;
        case 'w':
          Codec.PackWord(Codec.UnpackWord());
          break;
        case 'i':
          Codec.PackInteger(Codec.UnpackInteger());
          break;
        case 'l':
          Codec.PackInt64(Codec.UnpackInt64());
          break;
        case 'd':
          Codec.PackDouble(Codec.UnpackDouble());
          break;
        case 's':
          Codec.PackString(Codec.UnpackString());
          break;
        default:
          Codec.UnpackBytes(bytes);
          Codec.Pack(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
          break;
      }
    }
    Codec.EndPack();
  }

  TEchoEndpoint* const FEndpoint;
};

inline TEchoEndpoint::TEchoEndpoint(TEchoSettings Settings) : FSettings(std::move(Settings)) {
  FSocket.SocketWrapper().OnGetThread = [this](TMORVATServerSocketWrapper* Listener,
                                               TMORVATServerClientThread*& Thread) {
    Thread = NewThread<TEchoThread>(Listener, this);
  };
  FSocket.SetAddress("127.0.0.1");
  FSocket.Open();
}

inline TEchoEndpoint::~TEchoEndpoint() {
  FSocket.Close();
}

inline int TEchoEndpoint::Port() {
  return FSocket.SocketWrapper().LocalPort();
}

inline std::vector<std::string> TEchoEndpoint::Log() {
  std::lock_guard<std::mutex> guard(FLogLock);
  return FLog;
}

inline std::vector<std::string> TEchoEndpoint::WaitForLog(std::size_t Count) {
  std::unique_lock<std::mutex> guard(FLogLock);
  FLogChanged.wait_for(guard, std::chrono::seconds(20), [&] { return FLog.size() >= Count; });
  return FLog;
}

inline void TEchoEndpoint::Note(std::string Line) {
  std::lock_guard<std::mutex> guard(FLogLock);
  FLog.push_back(std::move(Line));
  FLogChanged.notify_all();
}

inline TEchoClient::TEchoClient(int Port, std::uint8_t Compression,
                                std::optional<TMD5Digest> CipherKey) {
  Socket.Open("", "127.0.0.1", "", Port, 5000);
  Codec.SetPeerVersion(45100);
  Codec.SetCompression(Compression);
  Codec.SetRemoteName("127.0.0.1");
  if (!CipherKey) return;
  // An encrypted connection opens with a plain exchange, as a connect does.
  Codec.SetCipherKey(*CipherKey);
  Codec.SetCode(0);
  Codec.BeginPack();
  Codec.PackString("");
  Codec.EndPack();
  Exchange();
}

inline void TEchoClient::Exchange(std::int32_t TimeoutMilliseconds) {
  ASSERT_TRUE(Codec.Send(Socket, TimeoutMilliseconds));
  ASSERT_EQ(Codec.Receive(Socket, TimeoutMilliseconds), rrComplete);
  Codec.BeginUnpack();
}

inline void ExpectServed(TEchoEndpoint& Endpoint) {
  const std::size_t before = Endpoint.Log().size();
  TEchoClient client(Endpoint.Port(), 0, Endpoint.Settings().CipherKey);
  client.Codec.SetCode(70);
  client.Codec.BeginPack();
  client.Codec.PackString("s");
  client.Codec.PackString("hello");
  client.Codec.EndPack();
  client.Exchange();
  EXPECT_EQ(client.Codec.ReceivedCode(), 0);
  EXPECT_EQ(client.Codec.UnpackString(), "s");
  EXPECT_EQ(client.Codec.UnpackString(), "hello");
  const std::vector<std::string> log = Endpoint.WaitForLog(before + 1);
  ASSERT_GT(log.size(), before);
  EXPECT_EQ(log[before], "reply 0 buffers 65536 65536");
}

}  // namespace morvat::remote_test
