#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "engine/remote/message_codec.h"
#include "engine/remote/server_socket_wrapper.h"
#include "engine/storage/server_log_record.h"

namespace morvat {

class TMORVATBaseSession;
class TMORVATServerManager;

// The connection thread of the server's listeners. The listener hands it a
// connection; ProcessConnection serves it: Initialize, the requests, Reset
// (which lets go of the connection's session). The requests are not served
// yet: a connection closes at once.
//
// The client's fields (version, identity, encryption, compression, address)
// and the connection's codec belong to the thread, which alone uses them
// while it serves. SessionHandle is also written by another thread that
// detaches the session from this connection (an administrator's disconnect).
class TMORVATBaseServerThread : public TMORVATServerClientThread {
 public:
  TMORVATBaseServerThread(TMORVATServerManager& ServerManager,
                          TMORVATServerSocketWrapper* Listener);
  ~TMORVATBaseServerThread() override;

  TMORVATServerManager& ServerManager() const { return FServerManager; }

  // The server session attached to this connection; 0 for none.
  std::int32_t SessionHandle() const { return FSessionHandle.load(); }
  void SetSessionHandle(std::int32_t Value) { FSessionHandle.store(Value); }

  // The client of the connection, from its connect or reconnect request.
  std::int64_t ClientVersion() const { return FClientVersion; }
  bool ClientEncrypted() const { return FClientEncrypted; }
  const std::string& ClientAddress() const { return FClientAddress; }
  const std::string& ClientUniqueID() const { return FClientUniqueID; }
  const std::string& ClientProcess() const { return FClientProcess; }
  std::int32_t ClientThread() const { return FClientThread; }
  std::uint8_t ClientCompression() const { return FClientCompression; }
  // The connection's framing; null while the thread serves no connection.
  TMORVATMessageCodec* Codec() const { return FCodec.get(); }

  // A connection begins: the first exchange pending, no session, the
  // client's fields cleared but its address, a codec with the thread's own
  // copy of the server's cipher state.
  virtual void Initialize();
  // A connection ends: the codec goes with its buffers and cipher copy.
  virtual void Reset();
  // Closes the connection's socket when it is open; failures are swallowed.
  // Any thread may call it while the thread serves its connection.
  void CloseConnection();

 protected:
  void ProcessConnection() override;
  // One error record of the server log about this connection: "Internal
  // error [" ... "]" and the like.
  void LogInternalError(std::string_view Text, const std::exception& E);

  TMORVATServerManager& FServerManager;
  std::atomic<std::int32_t> FSessionHandle{0};
  bool FFirstExchange = false;
  bool FCloseAfterSend = false;
  std::int64_t FClientVersion = 0;
  bool FClientEncrypted = false;
  std::string FClientAddress;
  std::string FClientUniqueID;
  std::string FClientProcess;
  std::int32_t FClientThread = 0;
  std::uint8_t FClientCompression = 0;
  std::unique_ptr<TMORVATMessageCodec> FCodec;
};

// A connection of the database server.
class TMORVATServerThread : public TMORVATBaseServerThread {
 public:
  using TMORVATBaseServerThread::TMORVATBaseServerThread;
  ~TMORVATServerThread() override;

  // Also detaches the server session from this connection: a session that
  // never logged in goes, a logged-in one stays, dead. A session locked
  // elsewhere is waited for until it is free.
  void Reset() override;
};

// A connection of the administration server (admin_thread.cpp). It accepts
// encrypted connections only, logs in administrators only and serves their
// requests (admin_requests.h).
class TMORVATAdminThread : public TMORVATBaseServerThread {
 public:
  // Refused logins after which the connection closes.
  static constexpr int MaxLoginFailures = 3;
  // The largest login block: two length bytes and two texts of 255, padded.
  static constexpr std::int32_t MaxLoginBlock = 512;

  using TMORVATBaseServerThread::TMORVATBaseServerThread;
  ~TMORVATAdminThread() override;

  void Initialize() override;
  // As the database server's, for the administration session.
  void Reset() override;

  // One request of the connection, its message received and its unpacking
  // begun in Codec(): builds the reply in the codec and gives true, or
  // gives false when no reply goes (a ping, a logout). Connect (0),
  // reconnect (10) and logout (30) need no session; any other request is
  // served under the lock of the connection's administration session (not
  // taken when Callback is set, the lock being held by the request that
  // waits), and only the login (20) without a user. A connection without
  // such a session, a request before login, a second connect, reconnect or
  // login and any code not served get the invalid-request reply (11308),
  // nothing changed. A refused connect or reconnect, and the third refused
  // login, set CloseAfterSend. Other failures raise, to be sent as the
  // error reply; a connect or reconnect that fails so closes too.
  bool HandleReceive(std::uint16_t RequestCode, bool Callback, std::uint16_t CallbackType);
  bool CloseAfterSend() const { return FCloseAfterSend; }

 private:
  bool HandleConnect();
  bool HandleReconnect();
  void HandleLogin(TMORVATBaseSession& Session);
  // The reply of a bare result code.
  void ReplyResult(std::uint16_t Result);
  void LogAdminEvent(TLogCategory Category, TLogEventType EventType, std::string_view Text,
                     std::string_view UserName = {}, std::int32_t SessionHandle = -1);

  int FLoginFailures = 0;
};

}  // namespace morvat
