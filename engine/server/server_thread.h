#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/sync.h"
#include "engine/remote/message_codec.h"
#include "engine/remote/server_socket_wrapper.h"
#include "engine/storage/server_log_record.h"

namespace morvat {

class TMORVATBaseSession;
class TMORVATDatabaseManager;
class TMORVATHandleObject;
class TMORVATServerManager;
class TMORVATServerSession;

// The kinds of callback a request's handler sends its waiting client.
enum TMORVATCallbackType : std::uint16_t {
  ctPassword = 0,
  ctFilterRecord = 1,
  ctProgress = 2,
  ctAbortProgress = 3,
  ctSteppedProgress = 4,
  ctLog = 5,
  ctDataLost = 6,
  ctProcedureProgress = 7,
  ctCacheError = 8,
};

// The connection thread of the server's listeners. The listener hands it a
// connection; ProcessConnection serves it: Initialize, the requests one after
// the other (each decoded, handed to HandleReceive and answered), Reset
// (which lets go of the connection's session).
//
// A connection must make a valid connect or reconnect within the server's
// connect wait (10 s) and then stays while its client speaks at least once
// per the configuration's Timeout. Until it logs in, it counts among its
// address's connections not logged in, of which the server keeps 64; the
// third refused login closes it.
//
// The client's fields (version, identity, encryption, compression, address)
// and the connection's codec belong to the thread, which alone uses them
// while it serves. SessionHandle is also written by another thread that
// detaches the session from this connection (an administrator's disconnect).
class TMORVATBaseServerThread : public TMORVATServerClientThread {
 public:
  // Refused logins after which a connection is closed.
  static constexpr std::int32_t MaxRefusedLogins = 3;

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
  // A connection ends: the codec goes with its buffers and cipher copy, the
  // connection no longer counts as one not logged in, and a session asked to
  // go (RemoveSessionOnReset) goes.
  virtual void Reset();
  // Closes the connection's socket when it is open; failures are swallowed.
  // Any thread may call it while the thread serves its connection.
  void CloseConnection();

  // ---- Callbacks (on the thread, inside a request's handler)
  // Sends the callback of the type with the parameters Pack adds after the
  // type (the reply being built and the request being served are kept aside
  // meanwhile, each in its own buffer). With an answer wanted, serves the
  // client's requests until its answer (780) comes and hands it to Read;
  // true then. False without an answer: the connection
  // lost or closed, the thread terminating, a time-out (the configuration's
  // Timeout) or no answer wanted; a send that fails closes the connection.
  bool Callback(std::uint16_t Type, const std::function<void(TMORVATMessageCodec&)>& Pack,
                bool WantAnswer, const std::function<void(TMORVATMessageCodec&)>& Read = {});
  // Whether the caller runs on this thread (callbacks go out only there).
  bool IsCallingThread() const { return ThreadID() == CurrentThreadID(); }
  // Whether the thread is being terminated (the callbacks that ask the
  // client's leave then take their default at once).
  bool Terminating() const { return Terminated(); }

  // ---- The engine's questions as callbacks, each with its answer when
  // none comes (see Callback).
  // A table password is wanted: the client's answer (0 without one).
  bool PasswordCallback();
  // Whether the record passes the client's filter (false without answer).
  bool FilterRecordCallback(const void* RecordBuffer, std::int32_t RecordSize,
                            std::int32_t RecordNum, std::int32_t CursorHandle);
  void ProgressCallback(std::uint16_t PercentDone);
  // Abort becomes the client's answer, true without one.
  void AbortProgressCallback(std::uint16_t PercentDone, bool& Abort);
  void SteppedProgressCallback(std::string_view Step, std::uint16_t PercentDone);
  void LogCallback(std::string_view LogMessage);
  // Continue and StopAsking become the client's answers; Continue false
  // without one.
  void DataLostCallback(std::uint8_t Cause, std::string_view ContextInfo, bool& Continue,
                        bool& StopAsking);
  void ProcedureProgressCallback(std::string_view Status, std::uint16_t PercentDone, bool& Abort);
  // Response becomes the client's answer, 0 without one. The error's code
  // is not sent, only its names.
  void CacheErrorCallback(std::int32_t RecordNumber, std::int32_t RecordSize,
                          const void* RecordBuffer, const void* OldRecordBuffer,
                          const std::exception& E, std::uint8_t OperationType, bool Retrying,
                          std::uint8_t& Response);

 protected:
  void ProcessConnection() override;
  // One request in the receive buffer: decoded, dispatched, answered (but
  // a ping); a failed send or a reply that must close closes the connection.
  void ProcessReceive();
  // Builds the reply of the request. Here: the invalid-request reply.
  virtual void HandleReceive(std::uint16_t RequestCode, bool InCallback,
                             std::uint16_t CallbackType);
  // One message of the client: a time-out, a complete message or a failure.
  TMORVATReceiveResult Receive(std::int32_t TimeoutMilliseconds);
  // The next request, within RequestWait. Message buffers that grew for the
  // last request are given back when no request comes within
  // IdleBufferWait: a busy connection reuses them, a quiet one holds 64 KiB.
  // A second, not less: regrowing a buffer of megabytes faults it in page
  // by page, which costs more than a long request between two short ones.
  TMORVATReceiveResult ReceiveRequest();
  static constexpr std::int32_t IdleBufferWait = 1000;
  // Sends the reply built; false when it did not go out whole.
  bool Send();
  // The error reply of the exception, logged first (but for the engine
  // errors a client meets in its normal work) with the user's name and,
  // when given, the data text as additional information.
  void SendException(const std::exception& E, std::string_view UserName,
                     std::string_view DataText = {});
  // Result 11308 with empty names.
  void SendInvalidRequest();
  // A reply of result 0 begins (parameters then go into the codec).
  void BeginReply();
  // A reply of the code alone.
  void SendResult(std::uint16_t ResultCode);
  // One error record of the server log about this connection: "Internal
  // error [" ... "]" and the like.
  void LogInternalError(std::string_view Text, const std::exception& E);
  // An error record with the connection's fields and the user's name.
  void LogConnectionError(std::string_view Text, std::string_view UserName);
  // The wait for one request (ms): the rest of the connect wait until a
  // valid connect or reconnect, then the configuration's Timeout.
  std::int32_t RequestWait() const;
  // The configuration's Timeout in ms.
  std::int32_t ConnectionTimeout() const;

  // Serves the client's requests until its answer to the callback comes
  // (true, the answer in the receive buffer) or the wait ends (false).
  bool ReceiveCallback(std::uint16_t CallbackType);
  // The connection made its valid connect or reconnect (the connect wait
  // ends).
  bool ConnectMade() const { return FConnectMade; }
  void SetConnectMade() { FConnectMade = true; }
  // The connection's session logged in: it no longer counts among its
  // address's connections not logged in.
  void SetLoggedIn();
  // A refused login: the third closes the connection after its reply.
  void NoteRefusedLogin();
  // The session of the thread is an administration one.
  virtual bool AdminConnection() const { return false; }
  // The connection's session goes when the connection ends (Reset): its
  // user was deleted, or lost what his session needs, while it was served.
  void RemoveSessionOnReset() { FRemoveSessionOnReset = true; }

  TMORVATServerManager& FServerManager;
  std::atomic<std::int32_t> FSessionHandle{0};
  bool FFirstExchange = false;
  // ConnectionTimeout as read at the configuration's change count.
  mutable std::int32_t FTimeout = 0;
  mutable std::uint64_t FTimeoutChangeCount = 0;
  mutable bool FTimeoutKept = false;
  // The connection served by ProcessConnection, taken once for its
  // requests (it changes hands only between connections); null outside.
  TMORVATServerClientSocketWrapper* FConnection = nullptr;
  TMORVATServerClientSocketWrapper* Connection() const {
    return FConnection != nullptr ? FConnection : ClientSocketWrapper();
  }
  bool FCloseAfterSend = false;
  std::int64_t FClientVersion = 0;
  bool FClientEncrypted = false;
  std::string FClientAddress;
  std::string FClientUniqueID;
  std::string FClientProcess;
  std::int32_t FClientThread = 0;
  std::uint8_t FClientCompression = 0;
  std::unique_ptr<TMORVATMessageCodec> FCodec;
  // The request being served, for the log.
  std::uint16_t FRequestCode = 0;
  // The request gets no reply (a ping, a logout).
  bool FNoReply = false;

 private:
  // Frees the session when RemoveSessionOnReset asked for it, unless a
  // reconnect has taken it to another connection meanwhile (where its next
  // request meets the same check); one held elsewhere too long stays, dead,
  // for the sweep.
  void RemoveAskedSession();

  bool FRemoveSessionOnReset = false;
  std::chrono::steady_clock::time_point FConnectDeadline;
  bool FConnectMade = false;
  bool FCountedUnlogged = false;
  std::int32_t FRefusedLogins = 0;
};

// A connection of the database server: the request dispatch.
//
// Connect (0), reconnect (10), ping (1) and logout (30) are served before
// any session is looked up; every other request works in the connection's
// session, locked for the request (not again while a callback's answer is
// awaited, when only a few requests are served). Before login only login is
// served; a second connect, reconnect or login gets 11308. The requests of
// the families not served here get 11308 too (Dispatch answers false).
class TMORVATServerThread : public TMORVATBaseServerThread {
 public:
  using TMORVATBaseServerThread::TMORVATBaseServerThread;
  ~TMORVATServerThread() override;

  // Also detaches the server session from this connection: a session that
  // never logged in goes, a logged-in one stays, dead (but for one whose
  // user was deleted, which goes). A session locked elsewhere is waited for
  // until it is free.
  void Reset() override;

  // The session's open database, cursor or statement of the handle the
  // client sent; 11308 when the session has none of it.
  static TMORVATDatabaseManager& GetDatabaseByHandle(TMORVATServerSession& Session,
                                                     std::int32_t Handle);
  static TMORVATHandleObject& GetCursorByHandle(TMORVATServerSession& Session, std::int32_t Handle);
  static TMORVATHandleObject& GetStatementByHandle(TMORVATServerSession& Session,
                                                   std::int32_t Handle);

 protected:
  void HandleReceive(std::uint16_t RequestCode, bool InCallback,
                     std::uint16_t CallbackType) override;
  // Serves a request of the request table in the locked, logged-in session
  // (or, inside a callback's wait, one of those served there); false for a
  // code it has no handler for, which then gets 11308.
  virtual bool Dispatch(std::uint16_t RequestCode, TMORVATServerSession& Session);
  // Runs a handler: its exception becomes the error reply with the
  // session's user and the data text.
  void Serve(TMORVATServerSession& Session, const std::function<void()>& Handler,
             std::string_view DataText = {});

 private:
  // A cursor request served on the session's cursors, its failure the error
  // reply; false (nothing sent) for the other codes.
  bool DispatchCursorRequest(std::uint16_t RequestCode, TMORVATServerSession& Session);
  // A request on a cursor's files, streams, BLOB values or filters
  // (stream_filter_handlers.h), as DispatchCursorRequest.
  bool DispatchStreamFilterRequest(std::uint16_t RequestCode, TMORVATServerSession& Session);
  // Connect or reconnect; a refused or failed one closes the connection
  // after its reply.
  void HandleConnect(bool Reconnect);
  static bool ServedInCallback(std::uint16_t RequestCode, std::uint16_t CallbackType);
  void HandleLogin(TMORVATServerSession& Session);
  void HandleLogout();
  // After a change of the configuration: the session's user must still be
  // known. One who is not gets 11291, and his session goes with the
  // connection, which closes after the reply; false then.
  bool CheckUserKnown(TMORVATServerSession& Session);
};

// A connection of the administration server (admin_thread.cpp). It accepts
// encrypted connections only, logs in administrators only and serves their
// requests (admin_requests.h).
class TMORVATAdminThread : public TMORVATBaseServerThread {
 public:
  // Refused logins after which the connection closes.
  static constexpr int MaxLoginFailures = MaxRefusedLogins;
  // The largest login block: two length bytes and two texts of 255, padded.
  static constexpr std::int32_t MaxLoginBlock = 512;

  using TMORVATBaseServerThread::TMORVATBaseServerThread;
  ~TMORVATAdminThread() override;

  // As the database server's, for the administration session.
  void Reset() override;

 protected:
  bool AdminConnection() const override { return true; }
  // Connect (0), reconnect (10), ping (1) and logout (30) need no session;
  // any other request is served under the lock of the connection's
  // administration session (not taken inside a callback's wait, the lock
  // being held by the request that waits), and only the login (20) without
  // a user. A connection without such a session, a request before login, a
  // second connect, reconnect or login and any code not served get the
  // invalid-request reply (11308), nothing changed. A refused or failed
  // connect or reconnect, and the third refused login, close the connection
  // after the reply; a failure is sent as the error reply.
  void HandleReceive(std::uint16_t RequestCode, bool InCallback,
                     std::uint16_t CallbackType) override;

 private:
  void ServeRequest(std::uint16_t RequestCode, bool InCallback);
  bool HandleConnect();
  bool HandleReconnect();
  void HandleLogin(TMORVATBaseSession& Session);
  void LogAdminEvent(TLogCategory Category, TLogEventType EventType, std::string_view Text,
                     std::string_view UserName = {}, std::int32_t SessionHandle = -1);
};

}  // namespace morvat
