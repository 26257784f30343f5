#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/sync.h"
#include "engine/base/thread.h"
#include "engine/remote/custom_socket.h"
#include "engine/remote/message_codec.h"
#include "engine/remote/trace_record.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_session.h"

namespace morvat {

class TMORVATSessionManager;
class TMORVATPingThread;

// The client engine's version (4.51) and the server versions from which the
// connect reply carries a build number (4.23) and a unique id (4.38), and
// from which a server removes a client's in-memory tables (4.20).
inline constexpr std::int64_t ClientEngineVersion = 45100;
inline constexpr std::int64_t BuildNumberVersion = 42300;
inline constexpr std::int64_t UniqueIDVersion = 43800;
inline constexpr std::int64_t MemoryTablesVersion = 42000;
// The time a connect may take.
inline constexpr std::int32_t RemoteConnectTimeout = 15000;
// The longest user name and password a login carries.
inline constexpr std::size_t MaxLoginText = 255;

// The host's answers to a remote session (all optional).
// The user name and password to log in with; false gives up (silently).
using TMORVATRemoteLoginEvent = std::function<bool(std::string& UserName, std::string& Password)>;
// A reply is late: StayConnected true waits on.
using TMORVATRemoteTimeoutEvent = std::function<void(bool& StayConnected)>;
// The bytes of a message sent or received so far, and their percentage.
using TMORVATRemoteProgressEvent = std::function<void(std::int32_t Bytes, std::uint16_t Percent)>;
using TMORVATRemoteTraceEvent = std::function<void(const TMORVATTraceRecord& TraceRecord)>;
// The connection was lost: Continue false gives up (silently); StopAsking
// true stops the questions, every later loss giving up at once.
using TMORVATRemoteReconnectEvent = std::function<void(bool& Continue, bool& StopAsking)>;

// The remote half of a session manager: the connection to a database server
// on which the session's databases, cursors and statements live. The session
// component fills the settings and calls Connect, Login, SetSessionParams,
// Logout and Disconnect; the session's, databases', cursors' and statements'
// requests go through the exchange of TMORVATRemoteSession.
//
//   not connected --Connect--> connected --Login--> logged in (pinging)
//        ^                                               |  requests ...
//        +------- Disconnect <-- not logged in <--Logout-+
//
// A lost connection leaves the session logged in but not connected; the next
// request (or ping) reconnects, and the server attaches the new connection
// to the same server session (request 10 with the session's number and
// unique id), so that its databases, cursors and statements live on.
//
// Sending again. A request that did not go out whole is sent again after a
// reconnect; one that went out only when it changes nothing (the request
// says so, TMORVATRemoteSession::SetRequestRepeatable), else the caller gets
// 11276: nothing is done twice. Before each request that changes something
// a poll that does not wait finds a connection that the server closed while
// the session was idle, so that such a request counts as not sent (one that
// changes nothing goes again either way and needs no poll).
//
// The message buffers stay between requests up to a bound
// (TMORVATMessageCodec::TrimBuffers); each ping hands them back.
//
// Locks: FSessionLock (recursive), the request lock, is held from
// StartRemoteRequest to EndRemoteRequest, by the ping and by the connect,
// reconnect, login and disconnect; it guards the socket, the codec, the
// request depth, the login cipher, the remote state (RemoteID, versions,
// unique id) and the closes and frees kept for the next reconnect. The
// settings belong to the owner's thread and are changed while no request
// runs; Connected, LoggedIn, Pinging and Tracing are atomic
// because the ping thread and the ping timer read them. The events run on
// the thread of the request (the ping thread for a ping's reconnect).
class TMORVATRemoteSessionClient final : public TMORVATRemoteSession {
 public:
  explicit TMORVATRemoteSessionClient(TMORVATSessionManager& SessionManager);
  // Stops pinging and disconnects (without logging out).
  ~TMORVATRemoteSessionClient() override;
  TMORVATRemoteSessionClient(const TMORVATRemoteSessionClient&) = delete;
  TMORVATRemoteSessionClient& operator=(const TMORVATRemoteSessionClient&) = delete;

  TMORVATSessionManager& SessionManager() const { return FSessionManager; }

  // ---- Settings

  // Where the server is: the host name, else the dotted address; the port,
  // or a service name that replaces it.
  const std::string& Host() const { return FHost; }
  void SetHost(std::string_view Value) { FHost = Value; }
  const std::string& Address() const { return FAddress; }
  void SetAddress(std::string_view Value) { FAddress = Value; }
  std::int32_t Port() const { return FPort; }
  void SetPort(std::int32_t Value) { FPort = Value; }
  const std::string& Service() const { return FService; }
  void SetService(std::string_view Value) { FService = Value; }
  const std::string& UserName() const { return FUserName; }
  void SetUserName(std::string_view Value) { FUserName = Value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string_view Value) { FPassword = Value; }
  // The level at which requests are compressed (0-9; more counts as 9).
  std::uint8_t Compression() const;
  void SetCompression(std::uint8_t Value);
  // Whether messages are encrypted, and the password whose MD5 digest keys
  // the cipher (which also encrypts the login block). Changes while
  // connected are ignored.
  bool IsEncrypted() const { return FIsEncrypted; }
  void SetIsEncrypted(bool Value);
  const std::string& EncryptPassword() const { return FEncryptPassword; }
  void SetEncryptPassword(std::string_view Value);
  // Seconds a reply may keep the session waiting before OnTimeout is asked.
  std::uint16_t TimeOut() const { return FTimeOut; }
  void SetTimeOut(std::uint16_t Value) { FTimeOut = Value; }
  // Keep-alive pings every PingInterval seconds while logged in.
  bool Ping() const { return FPing; }
  void SetPing(bool Value);
  std::uint16_t PingInterval() const { return FPingInterval; }
  void SetPingInterval(std::uint16_t Value);
  // Trace records to OnTrace.
  bool Tracing() const { return FTracing.load(); }
  void SetTracing(bool Value) { FTracing = Value; }

  // ---- State

  bool Connected() const override { return FConnected.load(); }
  bool LoggedIn() const override { return FLoggedIn.load(); }
  // A ping is on its way.
  bool Pinging() const { return FPinging.load(); }
  // The session's number on the server, the server's version (times 10000)
  // and build number (0 before 4.23), and the session's unique id (empty
  // before 4.38); from the connect reply.
  std::int32_t RemoteID() const { return FRemoteID; }
  std::int64_t RemoteEngineVersion() const override { return FRemoteEngineVersion; }
  std::int32_t RemoteEngineBuildNumber() const { return FRemoteEngineBuildNumber; }
  const std::string& RemoteUniqueID() const { return FRemoteUniqueID; }
  // The server's version as "4.51 Build 1": the version with "." and at
  // least two decimals, " Build " and the build number. No request is sent.
  std::string GetRemoteEngineVersion() const;
  // The host, else the address.
  std::string GetRemoteLocation() const override;
  // The text a server knows this process by: the computer name, "." and the
  // process number in decimal.
  static std::string ProcessText();

  // ---- Events (assigned while no request runs)

  TMORVATRemoteLoginEvent OnLogin;
  TMORVATRemoteTimeoutEvent OnTimeout;
  TMORVATRemoteProgressEvent OnSend;
  TMORVATRemoteProgressEvent OnReceive;
  TMORVATRemoteTraceEvent OnTrace;
  TMORVATRemoteReconnectEvent OnReconnect;

  // ---- The connection

  // Opens the connection and makes the connect exchange (request 0, plain);
  // nothing when connected. A socket that cannot open: 11280; a refusal:
  // its code (11286, 11277, 11282, 11283). Both disconnect first.
  void Connect();
  // Request 20 with the login block (user name and password, encrypted with
  // the cipher whether or not messages are). A wrong login asks OnLogin
  // again, the third gives 11287; no handler, or one that declines, ends in
  // the silent abort; any other refusal raises its code. Every failure
  // disconnects. Logged in, the session starts pinging.
  void Login();
  // Request 40 with the session manager's lock and progress settings.
  void SetSessionParams() override;
  // Request 41 with the computer's name, to servers of 4.20 or later.
  void RemoveAllRemoteMemoryTables();
  // Stops pinging and sends request 30 without waiting for a reply (a
  // failed send reconnects once, asking the host, and sends it again), then
  // disconnects; raises nothing.
  void Logout();
  // Closes the socket (trace record while connected); Connected false.
  void Disconnect() override;
  // Closes the socket and nothing else: the next request finds it closed.
  void ChaosDisconnect();
  // Opens a new connection and attaches it to the server session (request
  // 10); nothing when connected. The request being built stays in the send
  // buffer. 11280 when the socket cannot open; a refusal raises its code.
  void Reconnect();
  void HandleReconnect() override;
  void CheckForConnection(bool Interactive) override;

  // ---- The request exchange

  void StartRemoteRequest() override;
  void EndRemoteRequest() override;
  void SetRequestCode(std::uint16_t RequestCode) override;
  std::uint16_t GetRequestCode() const override { return FCodec.Code(); }
  std::uint16_t GetResultCode() const override { return FCodec.ReceivedCode(); }
  void SetRequestRepeatable(bool Value) override { FRepeatable = Value; }
  bool RequestRepeatable() const { return FRepeatable; }
  void BeginPack() override { FCodec.BeginPack(); }
  void Pack(const void* Buffer, std::uint32_t BufferSize) override {
    FCodec.Pack(Buffer, BufferSize);
  }
  std::uint8_t* PackParameters(std::uint64_t Bytes) override {
    return FCodec.PackParameters(Bytes);
  }
  void PackView(const void* Buffer, std::uint32_t BufferSize) override {
    FCodec.PackView(Buffer, BufferSize);
  }
  void PackString(std::string_view Buffer) override { FCodec.PackString(Buffer); }
  void EndPack() override;
  // A failed send disconnects and raises 11276.
  void Send() override;
  // A lost connection disconnects and raises 11276; a reply late past
  // TimeOut asks OnTimeout, and unless it stays, disconnects and raises the
  // silent abort. Type 0 asks the session's password handler (a password
  // it adds goes out as request 80 first) and type 7 the procedure progress
  // handler; each is answered with 780 and reading goes on.
  void Receive(std::uint16_t& CallbackType) override;
  void SendReceive() override { SendReceive(nullptr); }
  void SendReceive(const TMORVATCallbackHandler& OnCallback) override;
  void AnswerCallback(const std::function<void()>& PackAnswer) override;
  void CheckForException() override { FCodec.CheckForException(); }
  std::uint32_t Unpack(void* Buffer, std::uint32_t BufferSize) override {
    return FCodec.Unpack(Buffer, BufferSize);
  }
  void UnpackString(std::string& Buffer) override { FCodec.UnpackString(Buffer); }
  std::uint32_t SkipUnpack() override { return FCodec.SkipUnpack(); }
  std::int32_t RemainingReplySize() const override { return FCodec.RemainingReplySize(); }
  std::span<const std::uint8_t> UnreadReply() const override {
    const std::int32_t remaining = FCodec.RemainingReplySize();
    return {FCodec.UnreadReply(), remaining > 0 ? static_cast<std::size_t>(remaining) : 0};
  }
  void HoldReply(TMORVATHeldReplyPtr& Held) override;
  const std::uint8_t* GetReceiveBuffer() const override { return FCodec.ReceiveBuffer(); }
  std::uint32_t ReceiveBufferSize() const override {
    return static_cast<std::uint32_t>(FCodec.ReceiveBufferSize());
  }
  std::size_t SendBufferSize() const { return FCodec.SendBufferSize(); }
  const std::uint8_t* LastRequestHeader() const override { return FLastRequestHeader.data(); }

  // Kept until the next reconnect, which sends it before anything else.
  void ReleaseAfterReconnect(std::uint16_t RequestCode, std::int32_t CursorID) override;

  // One ping as the ping thread sends it: request 1, sent without a reply;
  // a send that fails reconnects (without asking) and sends it once more.
  // Thread, when given, stops it early once terminated. Raises nothing.
  void SendPing(const TMORVATThread* Thread = nullptr);

 private:
  friend class TMORVATPingThread;
  enum class TExchange : std::uint8_t { Done, Unsent, Lost };

  // Milliseconds of TimeOut.
  std::int32_t TimeoutMilliseconds() const;
  [[noreturn]] void RaiseLost() const;
  [[noreturn]] void RaiseRemote(TMORVATErrorCode Code, std::string_view UserName = {}) const;
  // A new socket to the server, Connected; the trace record of Kind.
  void OpenSocket(TTraceEventType Kind);
  // The login cipher and the codec's, from EncryptPassword.
  void PrepareCipher();
  void SendConnectParams();
  void SendReconnect();
  // The kept closes and frees of cursors, in order, each with its reply;
  // those not answered stay for the next reconnect.
  void SendPendingReleases();
  // Writes the message; false when it did not go out whole. With Poll a
  // connection closed while idle counts as not sent; with Report OnSend hears
  // of it.
  bool TrySend(bool Poll, bool Report);
  // Reads one message and decodes it; Lost when the connection failed
  // (disconnected). A time-out asks OnTimeout (see Receive).
  TExchange ReceiveMessage();
  // Reads until a reply or a callback for the caller, answering types 0 and
  // 7 on the way.
  TExchange ReceiveReply(std::uint16_t& CallbackType);
  // One request and its reply without callbacks (the first exchange, the
  // login); a failure disconnects and raises 11276.
  void PlainExchange();
  // One try of SendReceive.
  TExchange TryExchange(const TMORVATCallbackHandler& OnCallback);
  // The answer of a callback that the waiting request does not serve.
  void AnswerDefault(std::uint16_t CallbackType);
  void AnswerPassword();
  void AnswerProcedureProgress();
  // Sends the 780 answer; false when it did not go out (disconnected).
  bool SendAnswer(const std::function<void()>& PackAnswer);
  void Trace(TTraceEventType Kind, std::uint32_t ElapsedTime, std::uint16_t RequestID = 0,
             std::int32_t RequestSize = 0, std::uint16_t ResultID = 0, std::int32_t ReplySize = 0);
  void ReportProgress(const TMORVATRemoteProgressEvent& Event, std::int32_t Bytes,
                      std::int32_t Total, std::uint16_t& LastPercent);
  void StartPing();
  void StopPing();
  // A timer tick: wakes the ping thread unless a ping is on its way.
  void PingTick();

  TMORVATSessionManager& FSessionManager;
  TMORVATEngineManager& FEngine;

  std::string FHost;
  std::string FAddress = "127.0.0.1";
  std::int32_t FPort = 12005;
  std::string FService;
  std::string FUserName;
  std::string FPassword;
  bool FIsEncrypted = false;
  std::string FEncryptPassword = "quintamblor";
  std::uint16_t FTimeOut = 300;
  bool FPing = false;
  std::uint16_t FPingInterval = 60;
  std::atomic<bool> FTracing{false};

  mutable TMORVATCriticalSection FSessionLock;
  std::int32_t FRequestDepth = 0;
  std::unique_ptr<TMORVATClientSocket> FSocket;
  // Counts the sockets opened: a request that meets another connection on
  // its way back lost its own.
  std::uint32_t FConnectionNumber = 0;
  TMORVATMessageCodec FCodec{TMORVATCodecSide::Client};
  std::array<std::uint8_t, MessageHeaderSize> FLastRequestHeader{};
  TMORVATMemoryPtr FLoginCipher;
  bool FRepeatable = false;
  bool FStopAsking = false;
  // Pings report no progress.
  bool FReportProgress = true;
  std::atomic<bool> FConnected{false};
  std::atomic<bool> FLoggedIn{false};
  std::atomic<bool> FPinging{false};
  std::int32_t FRemoteID = 0;
  // Closes and frees of the server session's cursors that a lost connection
  // kept from the server: the request code and the cursor's handle, oldest
  // first. The handles stay the session's own meanwhile (the server gives a
  // handle anew only after its free), so they go as they were meant to.
  std::vector<std::pair<std::uint16_t, std::int32_t>> FPendingReleases;
  std::int64_t FRemoteEngineVersion = 0;
  std::int32_t FRemoteEngineBuildNumber = 0;
  std::string FRemoteUniqueID;

  TMORVATThreadTimer FPingTimer;
  std::unique_ptr<TMORVATPingThread> FPingThread;
};

}  // namespace morvat
