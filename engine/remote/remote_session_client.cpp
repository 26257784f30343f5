/*
 * Carries one session's requests to a server and reads the replies. A request takes the session
 * lock in StartRemoteRequest, is packed between SetRequestCode and EndPack, and goes through
 * SendReceive; its reply stays in FCodec until EndRemoteRequest. SendReceive tries at most twice,
 * with a reconnect between that resumes the server session by FRemoteID. Callbacks may arrive
 * before the reply and are answered on the same connection, with TKeptRequest putting the packed
 * request back afterwards. The ping thread takes the same lock, so its messages fall between
 * requests.
 */
#include "engine/remote/remote_session_client.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "engine/base/md5.h"
#include "engine/base/value_routines.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/remote_request.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/exceptions.h"

namespace morvat {

// The keep-alive thread: waits to be woken by the ping timer and sends one
// ping each time.
class TMORVATPingThread : public TMORVATThread {
 public:
  explicit TMORVATPingThread(TMORVATRemoteSessionClient& Session)
      : TMORVATThread(tpLower), FSession(Session) {}
  // Waits here and not in the base class: Execute uses FWakeUp, which is destroyed as soon as this
  // destructor is done.
  ~TMORVATPingThread() override { TerminateAndWaitFor(); }

  void Terminate() override {
    // The flag is set before the signal. The other way round the thread could wake, see no end,
    // send a ping and then wait forever.
    TMORVATThread::Terminate();
    FWakeUp.Signal();
  }
  void Wake() { FWakeUp.Signal(); }

 protected:
  void Execute() override {
    while (!Terminated()) {
      if (FWakeUp.WaitFor(WaitInfinite) != WaitSignalled) return;
      // Terminate wakes the thread by the same event as the timer, so the flag decides whether
      // this is a ping or the end.
      if (Terminated()) return;
      FSession.SendPing(this);
    }
  }

 private:
  TMORVATRemoteSessionClient& FSession;
  TMORVATEvent FWakeUp;
};

namespace {

// The callback types that the session manager answers itself, and those
// whose sender waits for an answer.
constexpr std::uint16_t CallbackPassword = 0;
constexpr std::uint16_t CallbackFilterRecord = 1;
constexpr std::uint16_t CallbackAbortProgress = 3;
constexpr std::uint16_t CallbackDataLost = 6;
constexpr std::uint16_t CallbackProcedureProgress = 7;
constexpr std::uint16_t CallbackCacheError = 8;

// The login block: a length byte and the user name, a length byte and the
// password, each cut to 255 characters, zero-padded to whole 8-byte blocks.
std::vector<std::uint8_t> LoginBlock(std::string_view UserName, std::string_view Password) {
  const std::string_view user = UserName.substr(0, MaxLoginText);
  const std::string_view password = Password.substr(0, MaxLoginText);
  // Two length bytes are added and the sum is rounded up to a multiple of 8: a name of 4 and a
  // password of 6 characters give 12, so 16 bytes. Two empty texts still take 8.
  std::vector<std::uint8_t> block((user.size() + password.size() + 2 + 7) / 8 * 8, 0);
  std::size_t at = 0;
  block[at++] = static_cast<std::uint8_t>(user.size());
  std::copy(user.begin(), user.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
  at += user.size();
  block[at++] = static_cast<std::uint8_t>(password.size());
  std::copy(password.begin(), password.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
  return block;
}

// Puts the request being waited for back when a callback's answer, or a
// reconnect, has used the send buffer.
class TKeptRequest {
 public:
  TKeptRequest(TMORVATMessageCodec& Codec, bool& Repeatable)
      : FCodec(Codec),
        FRepeatable(Repeatable),
        FWasRepeatable(Repeatable),
        FKept(Codec.KeepMessage()) {}
  // Runs on exceptions too. FRepeatable goes back together with the message, because
  // SetRequestCode for the message in between has changed it, and SendReceive decides by it
  // whether the kept request may go again.
  ~TKeptRequest() {
    FCodec.RestoreMessage(std::move(FKept));
    FRepeatable = FWasRepeatable;
  }
  TKeptRequest(const TKeptRequest&) = delete;
  TKeptRequest& operator=(const TKeptRequest&) = delete;

 private:
  TMORVATMessageCodec& FCodec;
  bool& FRepeatable;
  const bool FWasRepeatable;
  TMORVATKeptMessagePtr FKept;
};

// A reply held in the receive buffer that it was read into.
class TReceivedReply final : public TMORVATHeldReply {
 public:
  std::span<const std::uint8_t> Bytes() const override { return FBytes; }
  // FBytes refers to the received buffer and holds good until the next Take or the end of this
  // object.
  void Take(TMORVATMessageCodec& Codec) { FBytes = Codec.HandOverReceived(FBuffer); }

 private:
  TMORVATMessageBuffer FBuffer;
  std::span<const std::uint8_t> FBytes;
};

// The request lock from a request's start to its end.
class TRequestScope {
 public:
  explicit TRequestScope(TMORVATRemoteSession& Session) : FSession(Session) {
    FSession.StartRemoteRequest();
  }
  ~TRequestScope() { FSession.EndRemoteRequest(); }
  TRequestScope(const TRequestScope&) = delete;
  TRequestScope& operator=(const TRequestScope&) = delete;

 private:
  TMORVATRemoteSession& FSession;
};

}  // namespace

TMORVATRemoteSessionClient::TMORVATRemoteSessionClient(TMORVATSessionManager& SessionManager)
    : FSessionManager(SessionManager), FEngine(SessionManager.EngineManager()) {
  FPingTimer.SetOnTimer([this](TMORVATBaseObject*) { PingTick(); });
}

TMORVATRemoteSessionClient::~TMORVATRemoteSessionClient() {
  // The ping thread goes first, as it uses this object; then the timer loses its handler, which
  // holds this.
  StopPing();
  FPingTimer.SetOnTimer(nullptr);
  try {
    Disconnect();
  } catch (...) {
    // Closing at the end raises nothing anyone could handle.
  }
}

// ---------------------------------------------------------------------------
// Settings and state

std::uint8_t TMORVATRemoteSessionClient::Compression() const {
  // The codec is shared with the ping thread, so even its settings are read and changed under the
  // session lock.
  std::lock_guard<TMORVATCriticalSection> guard(FSessionLock);
  return FCodec.Compression();
}

void TMORVATRemoteSessionClient::SetCompression(std::uint8_t Value) {
  std::lock_guard<TMORVATCriticalSection> guard(FSessionLock);
  FCodec.SetCompression(Value);
}

void TMORVATRemoteSessionClient::SetIsEncrypted(bool Value) {
  // Ignored while connected: the server was told the setting in the connect parameters, and the
  // codec's cipher was set up to match.
  if (!Connected()) FIsEncrypted = Value;
}

void TMORVATRemoteSessionClient::SetEncryptPassword(std::string_view Value) {
  // Ignored while connected, since the keys are derived from the password in Connect alone.
  if (!Connected()) FEncryptPassword = Value;
}

void TMORVATRemoteSessionClient::SetPing(bool Value) {
  // May be set before the login: StartPing does nothing until then, and Login calls it again.
  if (Value == FPing) return;
  FPing = Value;
  if (Value)
    StartPing();
  else
    StopPing();
}

void TMORVATRemoteSessionClient::SetPingInterval(std::uint16_t Value) {
  if (Value == FPingInterval) return;
  FPingInterval = Value;
  // The timer gets its interval only in StartPing, so pinging is restarted. With FPing off
  // StartPing returns at once, and a new interval does not switch pings on.
  StopPing();
  StartPing();
}

std::string TMORVATRemoteSessionClient::GetRemoteEngineVersion() const {
  const std::int64_t version = FRemoteEngineVersion;
  // Negated as an unsigned number, because the lowest 64-bit value has no positive counterpart.
  const std::uint64_t magnitude =
      version < 0 ? 0 - static_cast<std::uint64_t>(version) : static_cast<std::uint64_t>(version);
  // The version is a number times 10000: 42500 gives "4.25", and 50000 gives "5.", which is filled
  // up to "5.00".
  std::string text = (version < 0 ? "-" : "") + std::to_string(magnitude / 10000) + ".";
  if (const std::uint64_t fraction = magnitude % 10000; fraction != 0) {
    // Adding 10000 keeps the leading zeros: 305 becomes "10305" and then "0305". As the fraction
    // is not 0, the loop below meets another digit before the text runs out.
    std::string digits = std::to_string(fraction + 10000).substr(1);
    while (digits.back() == '0')
      digits.pop_back();
    text += digits;
  }
  while (text.size() < 4)
    text += '0';
  return text + " Build " + std::to_string(FRemoteEngineBuildNumber);
}

std::string TMORVATRemoteSessionClient::GetRemoteLocation() const {
  return FHost.empty() ? FAddress : FHost;
}

std::string TMORVATRemoteSessionClient::ProcessText() {
  return GetComputerNameStr() + "." + std::to_string(CurrentProcessID());
}

std::int32_t TMORVATRemoteSessionClient::TimeoutMilliseconds() const {
  return static_cast<std::int32_t>(FTimeOut) * 1000;
}

void TMORVATRemoteSessionClient::RaiseLost() const {
  FEngine.RaiseError(ErrConnectionLost, {.RemoteName = GetRemoteLocation()});
}

void TMORVATRemoteSessionClient::RaiseRemote(TMORVATErrorCode Code,
                                             std::string_view UserName) const {
  FEngine.RaiseError(Code, {.RemoteName = GetRemoteLocation(), .UserName = std::string(UserName)});
}

// ---------------------------------------------------------------------------
// Trace records and progress

void TMORVATRemoteSessionClient::Trace(TTraceEventType Kind, std::uint32_t ElapsedTime,
                                       std::uint16_t RequestID, std::int32_t RequestSize,
                                       std::uint16_t ResultID, std::int32_t ReplySize) {
  // Without a listener no record is built. For connects and disconnects the request and reply
  // fields stay at their defaults.
  if (!FTracing || !OnTrace) return;
  TMORVATTraceRecord record;
  record.DateTime = FEngine.Clock().Now();
  record.EventType = Kind;
  record.ElapsedTime = ElapsedTime;
  record.RemoteEncryption = FIsEncrypted;
  record.RemoteCompression = FCodec.Compression();
  record.RemoteHost = FHost;
  record.RemoteAddress = FAddress;
  record.RemotePort = FPort;
  record.RemoteService = FService;
  record.RemoteUser = FUserName;
  if (Kind == teRequest) {
    record.RemoteRequestID = RequestID;
    record.RemoteRequestName = TMORVATEngineManager::TranslateRequestConstant(RequestID);
    record.RemoteRequestSize = RequestSize;
  } else if (Kind == teReply) {
    record.RemoteReplyResultID = ResultID;
    record.RemoteReplyResultName = TMORVATEngineManager::TranslateErrorConstant(ResultID);
    record.RemoteReplySize = ReplySize;
  }
  try {
    OnTrace(record);
  } catch (...) {
    // A trace handler's failure is the host's own.
  }
}

void TMORVATRemoteSessionClient::ReportProgress(const TMORVATRemoteProgressEvent& Event,
                                                std::int32_t Bytes, std::int32_t Total,
                                                std::uint16_t& LastPercent) {
  // A total of 0 would divide by zero below.
  if (!Event || Total <= 0) return;
  // Multiplied in 64 bits: from 21,474,837 bytes on, Bytes * 100 no longer fits in 32.
  const auto percent = static_cast<std::uint16_t>(static_cast<std::int64_t>(Bytes) * 100 / Total);
  // 100 is left to the callers, which report the start and the end themselves. In between a step
  // must be large enough: with a ProgressPercent of 5 and 10 reported last, the next is 15 or
  // more.
  if (percent >= 100 || percent - LastPercent < FSessionManager.ProgressPercent()) return;
  LastPercent = percent;
  Event(Bytes, percent);
}

// ---------------------------------------------------------------------------
// Connecting

void TMORVATRemoteSessionClient::OpenSocket(TTraceEventType Kind) {
  auto socket = std::make_unique<TMORVATClientSocket>();
  socket->SetHost(FHost);
  socket->SetAddress(FAddress);
  socket->SetService(FService);
  socket->SetPort(FPort);
  socket->SetConnectTimeout(RemoteConnectTimeout);
  TMORVATClock& clock = FEngine.Clock();
  const std::uint32_t start = clock.TickCount();
  socket->Open();
  // The new socket takes its place only once it is open; a failed Open raises with FSocket as it
  // was.
  FSocket = std::move(socket);
  // Lets an exchange under way notice that a callback handler has reconnected, which Connected()
  // alone would not show.
  ++FConnectionNumber;
  FCodec.ForgetCarry();
  FCodec.SetRemoteName(GetRemoteLocation());
  FConnected = true;
  Trace(Kind, clock.TickCount() - start);
}

void TMORVATRemoteSessionClient::PrepareCipher() {
  const TMD5Digest digest = MD5DigestString(FEncryptPassword);
  std::int32_t bytes = 0;
  FLoginCipher.reset();
  FEngine.CryptoInit(digest.Bytes.data(), static_cast<std::int32_t>(digest.Bytes.size()),
                     FLoginCipher, bytes);
  // The login cipher above is made in either case, so the login block is encrypted even when the
  // session's messages are not.
  if (FIsEncrypted)
    FCodec.SetCipherKey(digest);
  else
    FCodec.ClearCipher();
}

void TMORVATRemoteSessionClient::Connect() {
  if (Connected()) return;
  TRequestScope scope(*this);
  FStopAsking = false;
  // What the last server told is forgotten, as this starts a new server session. Reconnect leaves
  // these values alone, because it needs them to resume the old one.
  FRemoteID = 0;
  // The handles kept belong to a server session that this one is not.
  FPendingReleases.clear();
  FRemoteUniqueID.clear();
  FRemoteEngineVersion = 0;
  FRemoteEngineBuildNumber = 0;
  FCodec.SetPeerVersion(0);
  try {
    OpenSocket(teConnect);
    PrepareCipher();
  } catch (const std::exception& E) {
    // The socket may be open already when PrepareCipher is what failed.
    Disconnect();
    FEngine.RaiseError(ErrConnectFailed, {.RemoteName = GetRemoteLocation(), .Message = E.what()});
  }
  SendConnectParams();
}

void TMORVATRemoteSessionClient::SendConnectParams() {
  SetRequestCode(REQUEST_CONNECTPARAMS);
  BeginPack();
  PackInt64(ClientEngineVersion);
  PackBoolean(FIsEncrypted);
  PackString(ProcessText());
  PackInteger(static_cast<std::int32_t>(CurrentThreadID()));
  EndPack();
  PlainExchange();
  if (const std::uint16_t result = GetResultCode(); result != 0) {
    Disconnect();
    RaiseRemote(result);
  }
  try {
    // All values are read into locals first, so a reply that ends early leaves the members as
    // Connect cleared them.
    const std::int32_t id = FCodec.UnpackInteger();
    const std::int64_t version = FCodec.UnpackInt64();
    // Older servers do not send the build number, or the unique ID further on. Reading one all the
    // same would take the next parameter in its place.
    const std::int32_t build = version >= BuildNumberVersion ? FCodec.UnpackInteger() : 0;
    FCodec.SkipUnpack();  // the server's tag, its own choice of text
    std::string uniqueID = version >= UniqueIDVersion ? FCodec.UnpackString() : std::string();
    FRemoteID = id;
    FRemoteEngineVersion = version;
    FRemoteEngineBuildNumber = build;
    FRemoteUniqueID = std::move(uniqueID);
    FCodec.SetPeerVersion(version);
  } catch (...) {
    Disconnect();
    throw;
  }
}

void TMORVATRemoteSessionClient::Login() {
  int failures = 0;
  for (;;) {
    // The host is asked only when one of the two is empty. A refused login clears both, which is
    // what brings the question up again.
    if (FUserName.empty() || FPassword.empty()) {
      if (!OnLogin || !OnLogin(FUserName, FPassword)) {
        Disconnect();
        throw rtl::EAbort("");
      }
    }
    // Built anew for each attempt, because Encrypt works in place and leaves the block unreadable
    // for a second use.
    std::vector<std::uint8_t> block = LoginBlock(FUserName, FPassword);
    std::uint16_t result = 0;
    {
      // The lock covers the exchange alone and is free while OnLogin waits for its answer.
      TRequestScope scope(*this);
      if (!Connected()) RaiseLost();
      FEngine.Encrypt(FLoginCipher.get(), block.data(), static_cast<std::int32_t>(block.size()));
      SetRequestCode(REQUEST_LOGIN);
      BeginPack();
      PackInteger(static_cast<std::int32_t>(block.size()));
      Pack(block.data(), static_cast<std::uint32_t>(block.size()));
      EndPack();
      PlainExchange();
      result = GetResultCode();
    }
    if (result == 0) {
      // Set before StartPing, which does nothing for a session that is not logged in.
      FLoggedIn = true;
      StartPing();
      return;
    }
    if (result == ErrInvalidLogin) {
      // Copied before it is cleared, since the error raised after the third refusal names the
      // user.
      const std::string user = FUserName;
      FUserName.clear();
      FPassword.clear();
      // The first and second refusal ask again, the third ends the connection. Any other error
      // code ends it at once.
      if (++failures < 3) continue;
      Disconnect();
      RaiseRemote(result, user);
    }
    Disconnect();
    RaiseRemote(result, FUserName);
  }
}

void TMORVATRemoteSessionClient::SetSessionParams() {
  TMORVATRemoteRequest request(*this, REQUEST_SESSIONPARAMS);
  PackBoolean(FSessionManager.ForceBufferFlush());
  PackBoolean(FSessionManager.StrictChangeDetection());
  PackByte(FSessionManager.LockRetries());
  PackWord(FSessionManager.LockWait());
  PackByte(FSessionManager.LockProtocol());
  PackWord(FSessionManager.Progress());
  request.Exchange();
}

void TMORVATRemoteSessionClient::RemoveAllRemoteMemoryTables() {
  // An older server does not know the request, so it is left out without an error.
  if (FRemoteEngineVersion < MemoryTablesVersion) return;
  TMORVATRemoteRequest request(*this, REQUEST_DELALLMEMTABLES);
  PackString(GetComputerNameStr());
  request.Exchange();
}

void TMORVATRemoteSessionClient::Logout() {
  if (!LoggedIn()) return;
  // Before the lock is taken: StopPing waits for the ping thread to end, and that thread may
  // itself be waiting for the session lock.
  StopPing();
  try {
    TRequestScope scope(*this);
    CheckForConnection(/*Interactive=*/true);
    SetRequestCode(REQUEST_LOGOUT);
    BeginPack();
    EndPack();
    bool sent = TrySend(/*Poll=*/true, /*Report=*/true);
    // The message survives the reconnect, because SendReconnect and SendPendingReleases put the
    // send buffer back. No reply to a logout is read.
    if (!sent) {
      Disconnect();
      HandleReconnect();
      sent = TrySend(/*Poll=*/true, /*Report=*/true);
    }
    if (sent) FLoggedIn = false;
  } catch (...) {
    // Logging out ends the session whatever happens on the way.
  }
  {
    std::lock_guard<TMORVATCriticalSection> guard(FSessionLock);
    FPendingReleases.clear();
  }
  try {
    Disconnect();
  } catch (...) {
    // As above.
  }
}

void TMORVATRemoteSessionClient::Disconnect() {
  // Callers often hold the lock already, so it has to admit the same thread again. A second call
  // finds no socket and changes nothing.
  std::lock_guard<TMORVATCriticalSection> guard(FSessionLock);
  if (FSocket != nullptr) {
    const bool wasConnected = Connected();
    TMORVATClock& clock = FEngine.Clock();
    const std::uint32_t start = clock.TickCount();
    // Cleared before the close, so that the session counts as disconnected even when Close raises.
    FConnected = false;
    try {
      FSocket->Close();
    } catch (...) {
      // The socket goes all the same.
    }
    FSocket.reset();
    if (wasConnected) Trace(teDisconnect, clock.TickCount() - start);
  }
  FConnected = false;
}

void TMORVATRemoteSessionClient::ChaosDisconnect() {
  std::lock_guard<TMORVATCriticalSection> guard(FSessionLock);
  // Cuts the line below the session: FSocket and FConnected stay, and the loss comes to light at a
  // later send or receive, as a real one would.
  if (FSocket != nullptr) FSocket->SocketWrapper().Disconnect();
}

void TMORVATRemoteSessionClient::Reconnect() {
  if (Connected()) return;
  TRequestScope scope(*this);
  try {
    OpenSocket(teReconnect);
  } catch (const std::exception& E) {
    Disconnect();
    FEngine.RaiseError(ErrConnectFailed, {.RemoteName = GetRemoteLocation(), .Message = E.what()});
  }
  // The server has to take the session up again before it can be told about cursors of that
  // session.
  SendReconnect();
  SendPendingReleases();
}

void TMORVATRemoteSessionClient::ReleaseAfterReconnect(std::uint16_t RequestCode,
                                                       std::int32_t CursorID) {
  std::lock_guard<TMORVATCriticalSection> guard(FSessionLock);
  // Kept once: a close or free that goes again changes nothing more.
  const std::pair<std::uint16_t, std::int32_t> release{RequestCode, CursorID};
  if (std::find(FPendingReleases.begin(), FPendingReleases.end(), release) ==
      FPendingReleases.end())
    FPendingReleases.push_back(release);
}

void TMORVATRemoteSessionClient::SendPendingReleases() {
  // The request that was to go (or went) out stays for the caller.
  TKeptRequest kept(FCodec, FRepeatable);
  while (!FPendingReleases.empty() && Connected()) {
    const auto [code, cursor] = FPendingReleases.front();
    SetRequestCode(code);
    BeginPack();
    PackInteger(cursor);
    EndPack();
    // The release stays first in the list when it cannot be sent, and goes out after the next
    // reconnect.
    if (!TrySend(/*Poll=*/false, /*Report=*/false)) {
      Disconnect();
      return;
    }
    try {
      // The server's answer, a refusal too (the cursor closed already),
      // ends the matter; a lost or unreadable one leaves it for the next
      // reconnect.
      if (ReceiveMessage() == TExchange::Lost) return;
    } catch (...) {
      Disconnect();
      return;
    }
    // Removed only after an answer, so a connection lost in between costs a repeated release and
    // not a forgotten one.
    FPendingReleases.erase(FPendingReleases.begin());
  }
}

void TMORVATRemoteSessionClient::SendReconnect() {
  std::uint16_t result = 0;
  {
    // The request that was to go (or went) out stays for the caller.
    TKeptRequest kept(FCodec, FRepeatable);
    SetRequestCode(REQUEST_RECONNECT);
    BeginPack();
    PackInt64(ClientEngineVersion);
    // This number, with the unique ID where the server has given one, tells the server which
    // session to resume; no new login is sent.
    PackInteger(FRemoteID);
    PackBoolean(FIsEncrypted);
    PackString(ProcessText());
    PackInteger(static_cast<std::int32_t>(CurrentThreadID()));
    if (FRemoteEngineVersion >= UniqueIDVersion) PackString(FRemoteUniqueID);
    EndPack();
    // Not SendReceive, which would answer a failure with yet another reconnect.
    PlainExchange();
    result = GetResultCode();
  }
  if (result != 0) {
    Disconnect();
    RaiseRemote(result);
  }
}

void TMORVATRemoteSessionClient::HandleReconnect() {
  // Once the host has refused and asked not to be asked again, later losses end here at once,
  // until Connect clears the flag.
  if (FStopAsking) throw rtl::EAbort("");
  bool proceed = true;
  if (OnReconnect) OnReconnect(proceed, FStopAsking);
  if (!proceed) throw rtl::EAbort("");
  // Going ahead clears the flag, so it stays set only together with a refusal. Without a handler
  // the reconnect simply goes ahead.
  FStopAsking = false;
  Reconnect();
}

void TMORVATRemoteSessionClient::CheckForConnection(bool Interactive) {
  if (Connected()) return;
  if (Interactive)
    HandleReconnect();
  else
    Reconnect();
}

// ---------------------------------------------------------------------------
// The request exchange

void TMORVATRemoteSessionClient::StartRemoteRequest() {
  // Taken again by the same thread when a request reconnects within itself, so the depth is
  // counted. The counter is changed only under this lock.
  FSessionLock.Enter();
  ++FRequestDepth;
}

void TMORVATRemoteSessionClient::EndRemoteRequest() {
  // Only the outermost end trims the buffers: at an inner one the outer request may still have its
  // message or reply in them.
  if (--FRequestDepth == 0) {
    try {
      // Buffers up to a bound stay for the next request: a large one
      // handed back and taken again costs a page fault per page. The
      // ping gives them back while the session is idle.
      FCodec.TrimBuffers();
    } catch (const std::bad_alloc&) {
      // The buffers stay large until the next request's end.
    }
  }
  FSessionLock.Leave();
}

void TMORVATRemoteSessionClient::HoldReply(TMORVATHeldReplyPtr& Held) {
  // The buffers change hands instead of the bytes being copied: a
  // read-ahead reply is kept while its records are read.
  auto* received = dynamic_cast<TReceivedReply*>(Held.get());
  // A holder from an earlier reply is used again, so that its buffer can change places with the
  // codec's. Null or a holder of another kind is replaced.
  if (received == nullptr) {
    auto made = std::make_unique<TReceivedReply>();
    received = made.get();
    Held = std::move(made);
  }
  received->Take(FCodec);
}

void TMORVATRemoteSessionClient::SetRequestCode(std::uint16_t RequestCode) {
  FCodec.SetCode(RequestCode);
  // Set together with the code, as SendReceive later asks whether this request may go twice.
  FRepeatable = RequestGoesAgain(RequestCode);
}

void TMORVATRemoteSessionClient::EndPack() {
  FCodec.EndPack();
  FCodec.LastHeader().Store(FLastRequestHeader.data());
}

bool TMORVATRemoteSessionClient::TrySend(bool Poll, bool Report) {
  // False means that the message did not go out whole. The connection is left as it is, and
  // closing it is up to the caller.
  if (!Connected() || FSocket == nullptr) return false;
  TMORVATSocketWrapper& socket = FSocket->SocketWrapper();
  // Readable while no reply is awaited: the server closed the connection
  // (or broke the protocol) while the session was idle.
  if (Poll && socket.WaitForData(0)) return false;
  // The clock is read for the trace only.
  TMORVATClock& clock = FEngine.Clock();
  const bool tracing = Tracing();
  const std::uint32_t start = tracing ? clock.TickCount() : 0;
  const bool report = Report && FReportProgress && OnSend;
  std::uint16_t lastPercent = 0;
  const TMORVATTransferEvent progress = [&](std::int32_t Done, std::int32_t Total) {
    ReportProgress(OnSend, Done, Total, lastPercent);
  };
  if (report) OnSend(0, 0);
  if (!FCodec.Send(socket, TimeoutMilliseconds(), report ? &progress : nullptr)) return false;
  if (report) OnSend(FCodec.SendSize(), 100);
  if (tracing)
    Trace(teRequest, clock.TickCount() - start, FCodec.LastHeader().Code, FCodec.SendSize());
  return true;
}

void TMORVATRemoteSessionClient::Send() {
  // No second attempt is made on this path; the loss is raised at once.
  if (!TrySend(/*Poll=*/true, /*Report=*/true)) {
    Disconnect();
    RaiseLost();
  }
}

TMORVATRemoteSessionClient::TExchange TMORVATRemoteSessionClient::ReceiveMessage() {
  TMORVATClock& clock = FEngine.Clock();
  // Goes round again only when the host chooses to wait on after a timeout. Each round has the
  // full timeout, and the traced time counts from the latest one.
  for (;;) {
    if (!Connected() || FSocket == nullptr) {
      Disconnect();
      return TExchange::Lost;
    }
    const bool tracing = Tracing();
    const std::uint32_t start = tracing ? clock.TickCount() : 0;
    const bool report = FReportProgress && OnReceive;
    std::uint16_t lastPercent = 0;
    const TMORVATTransferEvent progress = [&](std::int32_t Done, std::int32_t Total) {
      ReportProgress(OnReceive, Done, Total, lastPercent);
    };
    if (report) OnReceive(0, 0);
    const TMORVATReceiveResult result = FCodec.Receive(
        FSocket->SocketWrapper(), TimeoutMilliseconds(), report ? &progress : nullptr);
    if (result == rrTimedOut) {
      // Without a handler a timeout ends the connection. The abort raised here becomes a lost
      // connection in SendReceive.
      bool stayConnected = false;
      if (OnTimeout) OnTimeout(stayConnected);
      if (stayConnected) continue;
      Disconnect();
      throw rtl::EAbort("");
    }
    if (result == rrFailed) {
      Disconnect();
      return TExchange::Lost;
    }
    try {
      FCodec.BeginUnpack();
    } catch (...) {
      Disconnect();
      throw;
    }
    const TMORVATReplyHeader& header = FCodec.ReceivedHeader();
    if (report) OnReceive(header.TotalSize, 100);
    if (tracing) Trace(teReply, clock.TickCount() - start, 0, 0, header.Code, header.TotalSize);
    return TExchange::Done;
  }
}

TMORVATRemoteSessionClient::TExchange TMORVATRemoteSessionClient::ReceiveReply(
    std::uint16_t& CallbackType) {
  // Password and procedure progress callbacks are answered here and the wait goes on. Done
  // therefore means either the final reply or another callback, and the caller tells them apart by
  // the result code; CallbackType is set for callbacks only.
  for (;;) {
    if (ReceiveMessage() == TExchange::Lost) return TExchange::Lost;
    if (GetResultCode() != ResultCallback) return TExchange::Done;
    CallbackType = FCodec.UnpackWord();
    // Noted before the handler runs, to be compared with the number afterwards.
    const std::uint32_t connection = FConnectionNumber;
    if (CallbackType == CallbackPassword)
      AnswerPassword();
    else if (CallbackType == CallbackProcedureProgress)
      AnswerProcedureProgress();
    else
      return TExchange::Done;
    // A request of the handler's that reconnected took this one's
    // connection with it.
    if (!Connected() || connection != FConnectionNumber) return TExchange::Lost;
  }
}

void TMORVATRemoteSessionClient::Receive(std::uint16_t& CallbackType) {
  if (ReceiveReply(CallbackType) == TExchange::Lost) RaiseLost();
}

void TMORVATRemoteSessionClient::PlainExchange() {
  // One message out and one in, without reconnecting: connecting, logging in and resuming a
  // session use it, where a reconnect would make no sense or call itself.
  if (!TrySend(/*Poll=*/false, /*Report=*/true)) {
    Disconnect();
    RaiseLost();
  }
  if (ReceiveMessage() == TExchange::Lost) RaiseLost();
}

bool TMORVATRemoteSessionClient::SendAnswer(const std::function<void()>& PackAnswer) {
  // The request waiting for its reply may have to go again after a loss, so the answer only
  // borrows the send buffer.
  TKeptRequest kept(FCodec, FRepeatable);
  FCodec.SetCode(REQUEST_CALLBACKRESPONSE);
  FCodec.BeginPack();
  PackAnswer();
  EndPack();
  if (TrySend(/*Poll=*/false, /*Report=*/false)) return true;
  Disconnect();
  return false;
}

void TMORVATRemoteSessionClient::AnswerCallback(const std::function<void()>& PackAnswer) {
  if (!SendAnswer(PackAnswer)) RaiseLost();
}

void TMORVATRemoteSessionClient::AnswerPassword() {
  bool answer = false;
  {
    // A password that the handler adds goes to the server (request 80)
    // before the answer.
    TKeptRequest kept(FCodec, FRepeatable);
    answer = FSessionManager.AskForPassword();
  }
  // A failed send is not raised here: SendAnswer has disconnected, and ReceiveReply sees that and
  // reports the loss.
  SendAnswer([&] { PackByte(answer ? 1 : 0); });
}

void TMORVATRemoteSessionClient::AnswerProcedureProgress() {
  // Everything is unpacked before the handler runs, since a request made by the handler would put
  // its own reply in the receive buffer.
  const std::string status = FCodec.UnpackString();
  const std::uint16_t percent = FCodec.UnpackWord();
  // Starts with the value the server sent, so a handler that leaves it alone sends the same value
  // back.
  bool abort = FCodec.UnpackBoolean();
  {
    TKeptRequest kept(FCodec, FRepeatable);
    FSessionManager.DoProcedureProgress(status, percent, abort);
  }
  SendAnswer([&] { PackBoolean(abort); });
}

void TMORVATRemoteSessionClient::AnswerDefault(std::uint16_t CallbackType) {
  // The server waits after these callbacks. With no answer both sides would wait for each other
  // until the timeout.
  switch (CallbackType) {
    case CallbackFilterRecord:
      AnswerCallback([&] { PackBoolean(false); });
      break;
    case CallbackAbortProgress:
      AnswerCallback([&] { PackBoolean(true); });
      break;
    case CallbackDataLost:
      AnswerCallback([&] {
        PackBoolean(false);
        PackBoolean(false);
      });
      break;
    case CallbackCacheError:
      AnswerCallback([&] { PackByte(0); });
      break;
    default:
      // Progress, stepped progress and log lines await nothing.
      break;
  }
}

TMORVATRemoteSessionClient::TExchange TMORVATRemoteSessionClient::TryExchange(
    const TMORVATCallbackHandler& OnCallback) {
  // A request that changes nothing goes again after a lost connection
  // whether it went out or not: it needs no poll to tell the two apart.
  if (!TrySend(/*Poll=*/!FRepeatable, /*Report=*/true)) {
    Disconnect();
    return TExchange::Unsent;
  }
  const std::uint32_t connection = FConnectionNumber;
  try {
    for (;;) {
      std::uint16_t callbackType = 0;
      if (ReceiveReply(callbackType) == TExchange::Lost) return TExchange::Lost;
      if (GetResultCode() != ResultCallback) return TExchange::Done;
      // A handler that returns true must have answered the callback itself; false, or no handler,
      // brings the default answer.
      if (!(OnCallback && OnCallback(callbackType))) AnswerDefault(callbackType);
      if (!Connected() || connection != FConnectionNumber) return TExchange::Lost;
    }
  } catch (const EMORVATEngineError& E) {
    // AnswerCallback raises this when its answer cannot go out. It counts as a loss, so
    // SendReceive can still repeat the request.
    if (E.ErrorCode() == ErrConnectionLost && !Connected()) return TExchange::Lost;
    // The server's messages of this request would meet the next one.
    Disconnect();
    throw;
  } catch (...) {
    Disconnect();
    throw;
  }
}

void TMORVATRemoteSessionClient::SendReceive(const TMORVATCallbackHandler& OnCallback) {
  // Two attempts at most. The packed request is still in the send buffer after a reconnect and
  // goes out again unchanged.
  for (int attempt = 0;; ++attempt) {
    TExchange outcome = TExchange::Done;
    try {
      outcome = TryExchange(OnCallback);
    } catch (const rtl::EAbort&) {
      // A reply the host chose not to wait for.
      RaiseLost();
    }
    if (outcome == TExchange::Done) return;
    // A request that went out goes again only when it changes nothing.
    if (attempt > 0 || (outcome == TExchange::Lost && !FRepeatable)) RaiseLost();
    try {
      HandleReconnect();
    } catch (const rtl::EAbort&) {
      // A host that declines to reconnect gets the lost connection as the error; a reconnect that
      // fails raises its own.
      RaiseLost();
    }
  }
}

// ---------------------------------------------------------------------------
// Pinging

void TMORVATRemoteSessionClient::StartPing() {
  if (!LoggedIn() || !FPing || FPingThread != nullptr) return;
  // Flag and thread are ready before the timer starts: a tick without a thread would set FPinging
  // with nobody to clear it.
  FPinging = false;
  FPingThread.reset(NewThread<TMORVATPingThread>(*this));
  FPingTimer.SetInterval(static_cast<std::uint32_t>(FPingInterval) * 1000);
  FPingTimer.SetEnabled(true);
}

void TMORVATRemoteSessionClient::StopPing() {
  // The timer stops first, so that no new tick wakes the thread. The reset then waits for a ping
  // under way, which needs the session lock, so the caller must not hold it.
  FPingTimer.SetEnabled(false);
  FPingThread.reset();
  FPinging = false;
}

void TMORVATRemoteSessionClient::PingTick() {
  // One ping at a time: while one waits for the lock or is being sent, further ticks are dropped
  // instead of piling up.
  if (FPinging.exchange(true)) return;
  if (FPingThread != nullptr) FPingThread->Wake();
}

void TMORVATRemoteSessionClient::SendPing(const TMORVATThread* Thread) {
  try {
    TRequestScope scope(*this);
    FReportProgress = false;
    // Puts the flag back on every way out. Declared after the scope and so destroyed before it, it
    // does this while the lock is still held.
    struct TReportAgain {
      bool& Flag;
      ~TReportAgain() { Flag = true; }
    } reportAgain{FReportProgress};
    // A second attempt follows a reconnect. The check lets StopPing end the thread without waiting
    // for that attempt.
    for (int attempt = 0; attempt < 2 && !(Thread != nullptr && Thread->Terminated()); ++attempt) {
      SetRequestCode(REQUEST_PING);
      BeginPack();
      EndPack();
      if (TrySend(/*Poll=*/true, /*Report=*/false)) break;
      Disconnect();
      try {
        // Reconnects directly and not through HandleReconnect, so the host is not asked from the
        // ping thread.
        Reconnect();
      } catch (...) {
        break;
      }
    }
    // Pings come between requests, at most PingInterval apart: kept
    // buffers go back to 64 KiB.
    FCodec.ShrinkBuffers();
  } catch (...) {
    // A ping that cannot go leaves the next request to find out.
  }
  // Reached on success and failure alike, as nothing leaves the block above by an exception;
  // otherwise the timer's later ticks would all be dropped.
  FPinging = false;
}

}  // namespace morvat
