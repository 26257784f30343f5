#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "engine/remote/message_codec.h"
#include "engine/remote/server_socket_wrapper.h"

namespace morvat {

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
  // The client as its connect or reconnect request names it.
  void SetClient(std::int64_t Version, bool Encrypted, std::string_view Process,
                 std::int32_t ThreadValue, std::string_view UniqueID) {
    FClientVersion = Version;
    FClientEncrypted = Encrypted;
    FClientProcess = Process;
    FClientThread = ThreadValue;
    FClientUniqueID = UniqueID;
  }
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

// A connection of the administration server.
class TMORVATAdminThread : public TMORVATBaseServerThread {
 public:
  using TMORVATBaseServerThread::TMORVATBaseServerThread;
  ~TMORVATAdminThread() override;

  // As the database server's, for the administration session.
  void Reset() override;
};

}  // namespace morvat
