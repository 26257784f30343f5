#pragma once

// A server for the tests of the remote session client: it listens on
// 127.0.0.1, port 0, and serves each connection that comes on a thread of its
// own by a script that the test writes, built on the engine's codec (the
// server's side of it). The script reads requests and answers them as it
// likes (replies, bare result codes, error replies, callbacks, silence, a
// closed connection), and every request the server reads is logged with its
// decoded parameter bytes for the test to look at.
//
//   mtest::TScriptedServer server([](mtest::TScriptedConnection& C) {
//     C.Serve([](mtest::TScriptedConnection& C) {
//       if (C.Code() != 1240) return false;  // anything else ends it
//       C.Reply([](morvat::TMORVATMessageCodec& R) { R.PackDouble(45000.5); });
//       return true;
//     });
//   });

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/md5.h"
#include "engine/remote/message_codec.h"
#include "engine/remote/socket_wrapper.h"
#include "engine/storage/engine_manager.h"
#include "testing/remote/raw_frame_client.h"

namespace mtest {

// One request the server read: the connection's number (0 for the first
// connection), the code and the parameter bytes after decoding (decrypted and
// inflated, without header or padding).
struct TScriptedRequest {
  int Connection = 0;
  std::uint16_t Code = 0;
  TBytes Params;
};

// What the connect reply of TScriptedConnection::AcceptConnect says. Fields
// that the version leaves out (the build number before 4.23, the unique id
// before 4.38) are not sent.
struct TConnectReply {
  std::int32_t SessionID = 7;
  std::int64_t Version = 45100;
  std::int32_t Build = 1;
  std::string Tag = "scripted";
  std::string UniqueID = "{5C1A0E7D-0000-4000-8000-000000000007}";
};

struct TScriptedSettings {
  // The key of encrypted connections and of the login block.
  morvat::TMD5Digest CipherKey = morvat::MD5DigestString("quintamblor");
  TConnectReply Connect;
  // How long Next waits for a request, in milliseconds.
  std::int32_t TimeoutMilliseconds = 20000;
};

class TScriptedServer;

// The server's end of one connection, handed to the script.
class TScriptedConnection {
 public:
  TScriptedConnection(TScriptedServer& Server, int Index,
                      std::unique_ptr<morvat::TMORVATSocketWrapper> Socket);
  ~TScriptedConnection();

  int Index() const { return FIndex; }
  morvat::TMORVATMessageCodec& Codec() { return FCodec; }
  morvat::TMORVATSocketWrapper& Socket() { return *FSocket; }
  const TScriptedSettings& Settings() const;
  // Whether the client asked for encryption in its connect or reconnect.
  bool Encrypted() const { return FEncrypted; }

  // Reads and decodes the next request (logged); false when the connection
  // closed, failed or stayed silent past Milliseconds (default: the
  // settings').
  bool Next(std::int32_t Milliseconds = -1);
  // The last request's code and parameter bytes.
  std::uint16_t Code() const { return FCodec.ReceivedCode(); }
  TBytes Params() const;

  // A reply with the result code and the parameters that Pack packs.
  void Reply(const std::function<void(morvat::TMORVATMessageCodec&)>& Pack = nullptr,
             std::uint16_t Result = 0);
  // An error reply with eight names (and line and column for 4.09 clients).
  void ReplyError(std::uint16_t Code, const morvat::TMORVATErrorNames& Names = {});
  // A callback message of the type with the parameters Pack packs.
  void Callback(std::uint16_t Type,
                const std::function<void(morvat::TMORVATMessageCodec&)>& Pack = nullptr);
  // Drops the connection.
  void Close();

  // The connect request (read by the caller or here): learns the client's
  // version and encryption, then replies as the settings say.
  void AcceptConnect();
  void AcceptConnect(const TConnectReply& Reply);
  // The reconnect request, already read: learns the encryption, replies 0.
  void AcceptReconnect();
  // The login block of the last login request (20), decrypted.
  TBytes LoginBlock();

  // Serves requests until the client logs out or closes, or Handler gives
  // false: connects (0) and reconnects (10) are accepted, logins (20) and
  // session settings (40) answered 0, pings (1) pass unanswered; any other
  // request goes to Handler, which answers it (nothing else answers 11308).
  void Serve(const std::function<bool(TScriptedConnection&)>& Handler = nullptr);

 private:
  TScriptedServer& FServer;
  const int FIndex;
  std::unique_ptr<morvat::TMORVATSocketWrapper> FSocket;
  morvat::TMORVATMessageCodec FCodec{morvat::TMORVATCodecSide::Server};
  bool FEncrypted = false;
  int FRead = 0;  // requests read
};

using TScript = std::function<void(TScriptedConnection& Connection)>;

class TScriptedServer {
 public:
  explicit TScriptedServer(TScript Script, TScriptedSettings Settings = TScriptedSettings());
  // Stops listening, drops every connection and waits for the scripts.
  ~TScriptedServer();
  TScriptedServer(const TScriptedServer&) = delete;
  TScriptedServer& operator=(const TScriptedServer&) = delete;

  int Port() const { return FPort; }
  const TScriptedSettings& Settings() const { return FSettings; }

  // Every request read so far, in the order read.
  std::vector<TScriptedRequest> Requests();
  std::vector<std::uint16_t> Codes();
  // Waits (20 s at most) until Count requests were read, and gives them.
  std::vector<TScriptedRequest> WaitForRequests(std::size_t Count);
  // Connections accepted so far; the scripts that have ended.
  int Connections();
  // Waits (20 s at most) until Count scripts have ended.
  bool WaitForEnded(int Count);

  void Log(TScriptedRequest Request);

 private:
  void AcceptLoop();

  TScript FScript;
  TScriptedSettings FSettings;
  morvat::TMORVATSocketWrapper FListener;
  int FPort = 0;
  std::thread FAcceptThread;
  std::mutex FLock;  // guards everything below
  std::condition_variable FChanged;
  std::vector<TScriptedRequest> FRequests;
  std::vector<std::thread> FThreads;
  std::vector<morvat::TMORVATSocketWrapper*> FSockets;
  int FConnections = 0;
  int FEnded = 0;
  bool FStopping = false;
};

}  // namespace mtest
