/*
 * Runs the server side of client connections: ProcessConnection initializes the connection's
 * state, then receives and serves one request after another until a receive fails, a reply asks
 * for closing or the thread ends, and finally closes and resets. One codec carries both the
 * received request and its reply, so handlers only pack an answer, which ProcessReceive sends.
 * HandleReceive decides what a request may do from the state of the connection and its session;
 * Dispatch then finds its handler. While a request is served, Callback can put a question to the
 * client over the same connection, which may bring further requests served inside that wait.
 */
#include "engine/server/server_thread.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/server/cursor_handlers.h"
#include "engine/server/procedure_requests.h"
#include "engine/server/server_manager.h"
#include "engine/server/server_session.h"
#include "engine/server/session_requests.h"
#include "engine/server/statement_handlers.h"
#include "engine/server/stream_filter_handlers.h"
#include "engine/server/table_handlers.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/session_manager.h"

namespace morvat {

namespace {

// The engine errors a client meets in its normal work, which the server's
// log leaves out.
bool UsualEngineError(const std::exception& E) {
  // An exception that is not an engine error is not usual, so SendException logs it.
  const auto* error = dynamic_cast<const EMORVATEngineError*>(&E);
  if (error == nullptr) return false;
  switch (error->ErrorCode()) {
    case ErrRecordChanged:
    case ErrNoCurrentRecord:
    case ErrRecordNotFound:
    case ErrDuplicateKey:
      return true;
    default:
      return false;
  }
}

// The versions (times 10000) from which a filter callback carries the
// cursor's handle and a cache-error callback the Retrying flag.
constexpr std::int64_t FilterCursorClientVersion = 44000;
// 41900 is version 4.19. A client version of 0, the value set by Initialize, is below both bounds,
// so neither field is sent to such a client.
constexpr std::int64_t CacheErrorRetryingClientVersion = 41900;

}  // namespace

// ---------------------------------------------------------------------------
// TMORVATBaseServerThread

TMORVATBaseServerThread::TMORVATBaseServerThread(TMORVATServerManager& ServerManager,
                                                 TMORVATServerSocketWrapper* Listener)
    : TMORVATServerClientThread(Listener), FServerManager(ServerManager) {}

// The thread calls virtual methods of the object. It has to be finished before the derived part of
// the object is gone, so the derived classes here make the same call in their own destructors; by
// the time this one runs, their overrides no longer apply.
TMORVATBaseServerThread::~TMORVATBaseServerThread() {
  TerminateAndWaitFor();
}

// Puts back the state of one connection, so that nothing a former client left (identity, session
// handle, refused logins) counts for the next one served by this object. Reset does not do this
// for all fields; a new field that belongs to a connection needs its start value here.
void TMORVATBaseServerThread::Initialize() {
  FFirstExchange = true;
  FSessionHandle = 0;
  FCloseAfterSend = false;
  FClientVersion = 0;
  TMORVATServerClientSocketWrapper* connection = ClientSocketWrapper();
  FClientAddress = connection != nullptr ? connection->RemoteAddress() : std::string();
  FClientUniqueID.clear();
  FClientProcess.clear();
  FClientThread = 0;
  FClientEncrypted = false;
  FClientCompression = 0;
  FRequestCode = 0;
  FConnectMade = false;
  FRefusedLogins = 0;
  // Fixed once, as the connection starts. RequestWait and Receive both measure against this one
  // point, so a client cannot gain time by sending several messages before its connect.
  FConnectDeadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(FServerManager.ConnectWait());
  // Each connection gets its own codec, with the frame cap and cipher state set before the first
  // receive. It lives until Reset, and nothing may be packed or sent after that.
  FCodec = std::make_unique<TMORVATMessageCodec>(TMORVATCodecSide::Server);
  FCodec->SetFrameCap(FServerManager.FrameCap());
  FServerManager.CopyCipherState(*FCodec);
}

// ProcessConnection calls this on its way out in every case, also when Initialize failed or never
// ran, so each step must cope with state that was not set up. The session handle is left alone
// because RemoveAskedSession still reads it; Initialize clears it for the next connection.
void TMORVATBaseServerThread::Reset() {
  FCodec.reset();
  FFirstExchange = false;
  FCloseAfterSend = false;
  // Set only when AdmitUnlogged admitted the connection, and cleared before the release, here and
  // in SetLoggedIn, so that the address's count is given back once and not for a connection that
  // was refused.
  if (FCountedUnlogged) {
    FCountedUnlogged = false;
    FServerManager.ReleaseUnlogged(AdminConnection(), FClientAddress);
  }
  RemoveAskedSession();
}

void TMORVATBaseServerThread::RemoveAskedSession() {
  // Reading the flag also clears it: one request for removal is carried out at most once and
  // cannot reach the next connection's session.
  if (!std::exchange(FRemoveSessionOnReset, false)) return;
  const std::int32_t handle = SessionHandle();
  const bool admin = AdminConnection();
  TMORVATBaseSession* session =
      admin ? static_cast<TMORVATBaseSession*>(FServerManager.AcquireAdminSession(handle, false))
            : FServerManager.AcquireServerSession(handle, false);
  // The session may have gone, or another connection may have taken it over since the removal was
  // asked for. Only a session still attached to this thread is removed.
  if (session == nullptr || session->Thread() != this) return;
  try {
    if (admin)
      FServerManager.RemoveAdminSession(handle);
    else
      FServerManager.RemoveServerSession(handle);
  } catch (const EMORVATEngineError& E) {
    // A session that is locked at this moment is left in place without an error. Other engine
    // errors go on to ProcessConnection, which logs them.
    if (E.ErrorCode() != ErrSessionLock) throw;
  }
}

// Lets no exception out, so it can be called from any failure path. It only disconnects; the loops
// in ProcessConnection and ReceiveCallback test the connection again on their next turn, and the
// cleanup is left to Reset.
void TMORVATBaseServerThread::CloseConnection() {
  try {
    if (TMORVATServerClientSocketWrapper* connection = ClientSocketWrapper())
      connection->Disconnect();
  } catch (...) {
    // A connection that cannot be closed is closed by its thread as it ends.
  }
}

void TMORVATBaseServerThread::ProcessConnection() {
  try {
    TMORVATServerClientSocketWrapper* connection = ClientSocketWrapper();
    // Kept for the span of this method only and cleared as its last step, after Reset.
    FConnection = connection;
    if (!Terminated() && connection != nullptr && connection->Connected()) {
      Initialize();
      // One address keeps only so many connections that have not logged in.
      const bool admitted = FServerManager.AdmitUnlogged(AdminConnection(), FClientAddress);
      // Remembered so that Reset releases only what was counted. A refused connection skips the
      // loop and is closed without a single request being read.
      FCountedUnlogged = admitted;
      while (admitted && !Terminated() && connection->Connected()) {
        // Starts as failed, so an exception in ReceiveRequest leaves the loop through the test
        // below, just as a timeout or a broken connection does.
        TMORVATReceiveResult result = rrFailed;
        try {
          result = ReceiveRequest();
        } catch (const std::exception& E) {
          LogInternalError("Internal error receiving request [", E);
        }
        if (result != rrComplete) break;
        try {
          ProcessReceive();
        } catch (const std::exception& E) {
          LogInternalError("Internal error processing request [", E);
          // The handlers turn their own errors into replies. An exception that comes this far
          // leaves the exchange in an unknown state, so the connection is given up instead of
          // reading on.
          break;
        }
      }
      CloseConnection();
    }
  } catch (const std::exception& E) {
    LogInternalError("Internal error [", E);
  }
  // In a try of its own so that the cleanup also runs after the outer catch, and so that its
  // failure is logged and does not leave the thread's method.
  try {
    Reset();
  } catch (const std::exception& E) {
    LogInternalError("Internal error [", E);
  }
  FConnection = nullptr;
}

// Serves the one request that lies in the codec: unpack, handle, send. The handlers leave their
// reply in the codec and can change the outcome through FNoReply and FCloseAfterSend.
void TMORVATBaseServerThread::ProcessReceive() {
  TMORVATMessageCodec& codec = *FCodec;
  // Buffers that grew stay for a request that follows at once, up to a
  // bound; ReceiveRequest gives them back once the connection falls quiet.
  struct TTrim {
    TMORVATMessageCodec& Codec;
    // Runs when the method is left, also by an exception, and so after the reply has been sent
    // from these buffers.
    ~TTrim() { Codec.TrimBuffers(); }
  } trim{codec};
  codec.BeginUnpack();
  FClientCompression = codec.Compression();
  FRequestCode = codec.ReceivedCode();
  // Set anew for each request, before the handler, which may still turn the reply off, as
  // HandleLogout does.
  FNoReply = FRequestCode == REQUEST_PING;
  HandleReceive(FRequestCode, /*InCallback=*/false, 0);
  // A connection closed meanwhile fails the send at once, and is closed.
  if (!FNoReply && !Terminated()) {
    // The reply goes out first and the closing follows, so a client that is turned away still
    // learns why.
    if (!Send() || FCloseAfterSend) CloseConnection();
    // Reached only when a reply was due: a ping before the connect leaves the first exchange still
    // to come.
    FFirstExchange = false;
  }
}

void TMORVATBaseServerThread::HandleReceive(std::uint16_t /*RequestCode*/, bool /*InCallback*/,
                                            std::uint16_t /*CallbackType*/) {
  // The base class knows no requests and refuses them all. A derived thread overrides this method
  // to serve its own.
  SendInvalidRequest();
}

// Splits a long wait in two when the buffers have grown: a short wait first, then, if nothing
// came, the buffers shrink and the rest of the wait follows. The client sees the same total time
// either way. A wait no longer than IdleBufferWait is not split.
TMORVATReceiveResult TMORVATBaseServerThread::ReceiveRequest() {
  const std::int32_t wait = RequestWait();
  if (FCodec->BuffersGrown() && wait > IdleBufferWait) {
    const TMORVATReceiveResult result = Receive(IdleBufferWait);
    if (result != rrTimedOut) return result;
    FCodec->ShrinkBuffers();
    // After the connect the rest is a plain subtraction. Before it the time left is taken from the
    // deadline again, which also counts the time spent in the first wait.
    return Receive(FConnectMade ? wait - IdleBufferWait : RequestWait());
  }
  return Receive(wait);
}

TMORVATReceiveResult TMORVATBaseServerThread::Receive(std::int32_t TimeoutMilliseconds) {
  // Before its connect a connection has until the connect deadline for its
  // whole message: bytes trickled within each wait do not keep it open.
  FCodec->SetReceiveDeadline(
      FConnectMade ? std::nullopt
                   : std::optional<std::chrono::steady_clock::time_point>(FConnectDeadline));
  return FCodec->Receive(*Connection(), TimeoutMilliseconds);
}

bool TMORVATBaseServerThread::Send() {
  return FCodec->Send(*Connection(), ConnectionTimeout());
}

// Nothing is sent here: the exception is packed as the reply, and ProcessReceive or
// ReceiveCallback sends it. A failure with the message "disk full" and the data text "SELECT 1" is
// logged as "Engine error [disk full] Additional info [SELECT 1]"; the usual errors reach the
// client without a log line.
void TMORVATBaseServerThread::SendException(const std::exception& E, std::string_view UserName,
                                            std::string_view DataText) {
  if (!UsualEngineError(E)) {
    std::string text = std::string("Engine error [") + E.what() + "]";
    if (!DataText.empty()) text.append(" Additional info [").append(DataText).append("]");
    // The client still gets its reply when the log fails.
    LogConnectionError(text, UserName);
  }
  FCodec->PackException(E);
}

void TMORVATBaseServerThread::SendInvalidRequest() {
  FCodec->PackError(ErrInvalidRequest, {});
}

// Starts a successful reply. The caller packs its values and must call EndPack. Code 0 matters
// beyond the client: DispatchCursorRequest takes any other code found afterwards as an error
// reply.
void TMORVATBaseServerThread::BeginReply() {
  FCodec->SetCode(0);
  FCodec->BeginPack();
}

// A whole reply that carries only its code, with no values; the caller must not call EndPack
// again.
void TMORVATBaseServerThread::SendResult(std::uint16_t ResultCode) {
  FCodec->SetCode(ResultCode);
  FCodec->BeginPack();
  FCodec->EndPack();
}

void TMORVATBaseServerThread::LogInternalError(std::string_view Text, const std::exception& E) {
  // Text comes with its bracket open: "Internal error [" and the message "lost" give "Internal
  // error [lost]".
  LogConnectionError(std::string(Text) + E.what() + "]", {});
}

// Called from catch blocks and before error replies are packed, so a failure to log is swallowed
// here. During a callback's wait FRequestCode is that of the inner request, and the log line names
// it.
void TMORVATBaseServerThread::LogConnectionError(std::string_view Text, std::string_view UserName) {
  try {
    FServerManager.LogEvent({.Category = lcError,
                             .SessionHandle = SessionHandle(),
                             .ThreadID = ThreadID(),
                             .RequestCode = FRequestCode,
                             .UserName = UserName,
                             .Encrypted = FClientEncrypted,
                             .Address = FClientAddress,
                             .UniqueID = FClientUniqueID,
                             .ClientVersion = FClientVersion,
                             .Text = Text});
  } catch (...) {
    // A log that fails has nowhere to be reported.
  }
}

std::int32_t TMORVATBaseServerThread::ConnectionTimeout() const {
  // Read again only once the configuration changed: every exchange asks.
  const TMORVATServerConfiguration& configuration = FServerManager.Configuration();
  // The count is read before the timeout. If the configuration changes between the two reads, the
  // older count is kept and the next call reads the timeout again; the other order could keep an
  // old timeout under the new count.
  const std::uint64_t changes = configuration.ChangeCount();
  if (!FTimeoutKept || changes != FTimeoutChangeCount) {
    // The configuration holds seconds and the codec waits in milliseconds: 180 becomes 180000.
    FTimeout = static_cast<std::int32_t>(configuration.Timeout()) * 1000;
    FTimeoutChangeCount = changes;
    FTimeoutKept = true;
  }
  return FTimeout;
}

std::int32_t TMORVATBaseServerThread::RequestWait() const {
  if (FConnectMade) return ConnectionTimeout();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      FConnectDeadline - std::chrono::steady_clock::now());
  // Past the deadline the difference is negative, for example -200 ms; it is raised to 0 so that
  // no negative wait is handed on.
  return static_cast<std::int32_t>(std::max<std::int64_t>(0, left.count()));
}

// Ends the connection's share in its address's count of connections not logged in. The flag makes
// a second call do nothing.
void TMORVATBaseServerThread::SetLoggedIn() {
  if (!FCountedUnlogged) return;
  FCountedUnlogged = false;
  FServerManager.ReleaseUnlogged(AdminConnection(), FClientAddress);
}

void TMORVATBaseServerThread::NoteRefusedLogin() {
  // Counts before it compares, so the refusal that reaches the limit is itself the last one. Its
  // reply is still sent, as the flag is looked at only after the send.
  if (++FRefusedLogins >= MaxRefusedLogins) FCloseAfterSend = true;
}

// Sends a message to the client in the middle of a request and, if asked, waits for the answer.
// True means that an answer came and Read has run; a callback without an answer returns false even
// when it was sent. Read may therefore never run, and a caller has to give its result a value
// beforehand that suits a lost connection.
bool TMORVATBaseServerThread::Callback(std::uint16_t Type,
                                       const std::function<void(TMORVATMessageCodec&)>& Pack,
                                       bool WantAnswer,
                                       const std::function<void(TMORVATMessageCodec&)>& Read) {
  TMORVATMessageCodec& codec = *FCodec;
  // The handler may have packed part of its reply already, and the callback's message is built in
  // the same codec. The guard below puts the reply back on every way out, including an exception
  // from Pack or Read.
  codec.SaveReply();
  struct TRestore {
    TMORVATMessageCodec& Codec;
    ~TRestore() { Codec.RestoreReply(); }
  } restore{codec};
  codec.SetCode(ResultCallback);
  codec.BeginPack();
  codec.PackWord(Type);
  if (Pack) Pack(codec);
  codec.EndPack();
  if (!Send()) {
    CloseConnection();
    return false;
  }
  if (!WantAnswer) return false;
  // The request being served stays in its buffer, as its handler left it:
  // the answer and any request served meanwhile go into another.
  struct TRestoreReceived {
    TMORVATMessageCodec& Codec;
    TMORVATKeptReceivedPtr Kept;
    // Declared after the reply's guard, so it runs before it. Until then the answer stays readable
    // for Read.
    ~TRestoreReceived() { Codec.RestoreReceived(std::move(Kept)); }
  } restoreReceived{codec, codec.KeepReceived()};
  if (!ReceiveCallback(Type)) return false;
  if (Read) Read(codec);
  return true;
}

// Waits for the answer to the callback, serving what else the client sends meanwhile. It returns
// true with the answer unpacked and ready for Read, and false when the wait runs out, the
// connection is lost or the thread is ending.
bool TMORVATBaseServerThread::ReceiveCallback(std::uint16_t CallbackType) {
  TMORVATServerClientSocketWrapper* connection = Connection();
  TMORVATMessageCodec& codec = *FCodec;
  while (!Terminated() && connection->Connected()) {
    // Each message gets the full timeout again, so requests served in between prolong the wait for
    // the answer.
    if (Receive(ConnectionTimeout()) != rrComplete) return false;
    codec.BeginUnpack();
    const std::uint16_t code = codec.ReceivedCode();
    if (code == REQUEST_CALLBACKRESPONSE) return true;
    // A request of the client meanwhile is served inside the wait, as its
    // own: its code for its log lines, its own reply.
    const std::uint16_t outerCode = FRequestCode;
    // Both values belong to the request that is waiting. They are put back after the inner one, so
    // that its own reply and log lines do not follow, say, a ping that came in between.
    const bool outerNoReply = FNoReply;
    FRequestCode = code;
    FNoReply = code == REQUEST_PING;
    HandleReceive(code, /*InCallback=*/true, CallbackType);
    // Read before the outer value is put back, since the inner handler may have changed it.
    const bool reply = !FNoReply;
    FRequestCode = outerCode;
    FNoReply = outerNoReply;
    if (reply && !Send()) {
      CloseConnection();
      return false;
    }
  }
  return false;
}

bool TMORVATBaseServerThread::PasswordCallback() {
  // The answer's bytes (up to 4) over a result that starts at 0.
  std::uint8_t answer[4] = {};
  Callback(ctPassword, {}, /*WantAnswer=*/true,
           [&](TMORVATMessageCodec& Codec) { Codec.Unpack(answer, sizeof answer); });
  // One byte other than 0 means yes, wherever it stands: an answer of 01 00 00 00 gives true. A
  // shorter answer leaves the remaining bytes at 0, and without an answer all four stay 0, which
  // gives false.
  return answer[0] != 0 || answer[1] != 0 || answer[2] != 0 || answer[3] != 0;
}

bool TMORVATBaseServerThread::FilterRecordCallback(const void* RecordBuffer,
                                                   std::int32_t RecordSize, std::int32_t RecordNum,
                                                   std::int32_t CursorHandle) {
  // A record the client gave no answer for does not pass.
  bool passes = false;
  Callback(
      ctFilterRecord,
      [&](TMORVATMessageCodec& Codec) {
        // A negative size is taken as 0 and not turned into a huge unsigned length.
        Codec.Pack(RecordBuffer, static_cast<std::uint32_t>(std::max(RecordSize, 0)));
        Codec.PackInteger(RecordNum);
        // Comes last, so for an older client the message simply ends after the record number.
        if (FClientVersion >= FilterCursorClientVersion) Codec.PackInteger(CursorHandle);
      },
      /*WantAnswer=*/true, [&](TMORVATMessageCodec& Codec) { passes = Codec.UnpackBoolean(); });
  return passes;
}

// Tells the client and goes on. If the send fails, Callback closes the connection, but the caller
// is not told.
void TMORVATBaseServerThread::ProgressCallback(std::uint16_t PercentDone) {
  Callback(
      ctProgress, [&](TMORVATMessageCodec& Codec) { Codec.PackWord(PercentDone); },
      /*WantAnswer=*/false);
}

void TMORVATBaseServerThread::AbortProgressCallback(std::uint16_t PercentDone, bool& Abort) {
  // No answer counts as a wish to abort: a lost client or an ending thread stops the work. The
  // value of Abort on entry is sent along, and the answer replaces it.
  if (Terminated() ||
      !Callback(
          ctAbortProgress,
          [&](TMORVATMessageCodec& Codec) {
            Codec.PackWord(PercentDone);
            Codec.PackBoolean(Abort);
          },
          /*WantAnswer=*/true, [&](TMORVATMessageCodec& Codec) { Abort = Codec.UnpackBoolean(); }))
    Abort = true;
}

void TMORVATBaseServerThread::SteppedProgressCallback(std::string_view Step,
                                                      std::uint16_t PercentDone) {
  Callback(
      ctSteppedProgress,
      [&](TMORVATMessageCodec& Codec) {
        Codec.PackString(Step);
        Codec.PackWord(PercentDone);
      },
      /*WantAnswer=*/false);
}

void TMORVATBaseServerThread::LogCallback(std::string_view LogMessage) {
  Callback(
      ctLog, [&](TMORVATMessageCodec& Codec) { Codec.PackString(LogMessage); },
      /*WantAnswer=*/false);
}

void TMORVATBaseServerThread::DataLostCallback(std::uint8_t Cause, std::string_view ContextInfo,
                                               bool& Continue, bool& StopAsking) {
  bool answered = false;
  if (!Terminated())
    answered = Callback(
        ctDataLost,
        [&](TMORVATMessageCodec& Codec) {
          Codec.PackByte(Cause);
          Codec.PackString(ContextInfo);
          Codec.PackBoolean(Continue);
          Codec.PackBoolean(StopAsking);
        },
        /*WantAnswer=*/true,
        [&](TMORVATMessageCodec& Codec) {
          // Both answers are unpacked before Continue is changed, in the order the client sends
          // them. If the second is missing and unpacking throws, the caller's values are as they
          // were.
          const bool continueAnswer = Codec.UnpackBoolean();
          StopAsking = Codec.UnpackBoolean();
          Continue = continueAnswer;
        });
  // Without an answer the work does not go on, while StopAsking keeps the caller's value.
  if (!answered) Continue = false;
}

void TMORVATBaseServerThread::ProcedureProgressCallback(std::string_view Status,
                                                        std::uint16_t PercentDone, bool& Abort) {
  // As in AbortProgressCallback, an ending thread or a missing answer means abort.
  if (Terminated() ||
      !Callback(
          ctProcedureProgress,
          [&](TMORVATMessageCodec& Codec) {
            Codec.PackString(Status);
            Codec.PackWord(PercentDone);
            Codec.PackBoolean(Abort);
          },
          /*WantAnswer=*/true, [&](TMORVATMessageCodec& Codec) { Abort = Codec.UnpackBoolean(); }))
    Abort = true;
}

void TMORVATBaseServerThread::CacheErrorCallback(std::int32_t RecordNumber, std::int32_t RecordSize,
                                                 const void* RecordBuffer,
                                                 const void* OldRecordBuffer,
                                                 const std::exception& E,
                                                 std::uint8_t OperationType, bool Retrying,
                                                 std::uint8_t& Response) {
  // The response the caller gets when the thread is ending or the client does not answer.
  Response = 0;
  if (Terminated()) return;
  const std::uint32_t size = static_cast<std::uint32_t>(std::max(RecordSize, 0));
  Callback(
      ctCacheError,
      [&](TMORVATMessageCodec& Codec) {
        Codec.Pack(RecordBuffer, size);
        // Both buffers are read for the same size, so the old record must be at least as long as
        // the new one.
        Codec.Pack(OldRecordBuffer, size);
        Codec.PackInteger(RecordNumber);
        Codec.PackByte(OperationType);
        // This field lies before the error names, not at the end. An older client would read it as
        // part of them, so it must be left out for such a client.
        if (FClientVersion >= CacheErrorRetryingClientVersion) Codec.PackBoolean(Retrying);
        TMORVATErrorNames names;
        TMORVATMessageCodec::ExceptionNames(E, names);
        Codec.PackErrorNames(names);
      },
      /*WantAnswer=*/true, [&](TMORVATMessageCodec& Codec) { Response = Codec.UnpackByte(); });
}

// ---------------------------------------------------------------------------
// TMORVATServerThread

TMORVATServerThread::~TMORVATServerThread() {
  TerminateAndWaitFor();
}

void TMORVATServerThread::Reset() {
  // The base part goes first: RemoveAskedSession removes only a session still attached to this
  // thread, and after the detach it would find none.
  TMORVATBaseServerThread::Reset();
  FServerManager.DetachServerSession(*this);
}

// For handlers that need the database to exist. An unknown handle raises the invalid-request
// error, which becomes the reply when the handler runs under Serve or a like catch; the
// dereference relies on RaiseError not returning. The cursor and statement look-ups below work the
// same way.
TMORVATDatabaseManager& TMORVATServerThread::GetDatabaseByHandle(TMORVATServerSession& Session,
                                                                 std::int32_t Handle) {
  TMORVATDatabaseManager* database = Session.FindDatabase(Handle);
  if (database == nullptr) GetEngineManager().RaiseError(ErrInvalidRequest, TMORVATErrorNames{});
  return *database;
}

TMORVATHandleObject& TMORVATServerThread::GetCursorByHandle(TMORVATServerSession& Session,
                                                            std::int32_t Handle) {
  TMORVATHandleObject* cursor = Session.FindCursor(Handle);
  if (cursor == nullptr) GetEngineManager().RaiseError(ErrInvalidRequest, TMORVATErrorNames{});
  return *cursor;
}

TMORVATHandleObject& TMORVATServerThread::GetStatementByHandle(TMORVATServerSession& Session,
                                                               std::int32_t Handle) {
  TMORVATHandleObject* statement = Session.FindStatementManager(Handle);
  if (statement == nullptr) GetEngineManager().RaiseError(ErrInvalidRequest, TMORVATErrorNames{});
  return *statement;
}

// Checks a request in stages. Connect, reconnect, ping and logout are settled before a session is
// looked up. The others need a session that is attached to this thread, then, outside a callback,
// a logged-in user who still exists, and only then reach Dispatch. Each refusal packs an
// invalid-request reply or, for a vanished user, its own error.
void TMORVATServerThread::HandleReceive(std::uint16_t RequestCode, bool InCallback,
                                        std::uint16_t CallbackType) {
  switch (RequestCode) {
    case REQUEST_CONNECTPARAMS:
    case REQUEST_RECONNECT:
      // One connect or reconnect a connection: another would leave the
      // first session bound to it, never swept, its user counted.
      if (InCallback || ConnectMade() || SessionHandle() != 0) {
        SendInvalidRequest();
        return;
      }
      HandleConnect(RequestCode == REQUEST_RECONNECT);
      return;
    case REQUEST_PING:
      // Nothing is packed, as the callers have already turned off the reply for a ping.
      return;
    case REQUEST_LOGOUT:
      // The request that waits for the callback's answer is still using the session, so it cannot
      // be logged out from inside.
      if (InCallback)
        SendInvalidRequest();
      else
        HandleLogout();
      return;
    default:
      break;
  }
  // Inside a callback's wait the request that waits holds the lock.
  TMORVATServerSession* session =
      FServerManager.AcquireServerSession(SessionHandle(), /*Lock=*/!InCallback);
  if (session == nullptr) {
    SendInvalidRequest();
    return;
  }
  struct TUnlock {
    TMORVATServerSession* Session;
    // Gives the lock back on each return below. In a callback the pointer is null, because the
    // lock belongs to the outer request and must stay held when the inner one ends.
    ~TUnlock() {
      if (Session != nullptr) Session->Unlock();
    }
  } unlock{InCallback ? nullptr : session};
  // The handle read before the lock may have lost its session meanwhile (an
  // administrator's disconnect) and been given to another client's new
  // session: a connection serves only the session attached to it. Its user
  // changes only under the session lock, held here.
  const TMORVATBaseSession::TAttachment attachment = session->Attachment();
  if (attachment.Thread != this) {
    SendInvalidRequest();
    return;
  }
  if (InCallback) {
    // The list is asked first, so a request not allowed in this callback never reaches a handler.
    // Dispatch returning false means that no handler knows the code.
    if (!ServedInCallback(RequestCode, CallbackType) || !Dispatch(RequestCode, *session))
      SendInvalidRequest();
    return;
  }
  if (RequestCode == REQUEST_LOGIN) {
    // A second login would swap the user under the open databases.
    if (attachment.LoggedIn)
      SendInvalidRequest();
    else
      HandleLogin(*session);
    return;
  }
  if (!attachment.LoggedIn) {
    SendInvalidRequest();
    return;
  }
  // On false the error reply is already packed; packing another here would replace it.
  if (!CheckUserKnown(*session)) return;
  if (!Dispatch(RequestCode, *session)) SendInvalidRequest();
}

// Looks the user up again only after the configuration changed, so most requests cost a single
// test. When the user has been deleted, the client gets an error, then the connection closes and
// its session goes.
bool TMORVATServerThread::CheckUserKnown(TMORVATServerSession& Session) {
  if (!Session.ConfigurationChanged()) return true;
  const std::string user = Session.UserName();
  if (FServerManager.Configuration().UserExists(user)) {
    Session.RightsSeen();
    return true;
  }
  // The session is locked for the current request, so its removal is only noted here and done in
  // Reset, when that lock has been released.
  RemoveSessionOnReset();
  FCloseAfterSend = true;
  // Raised inside Serve so that it is logged and packed like an error of any handler.
  Serve(Session,
        [&] { FServerManager.EngineManager().RaiseError(ErrUserNotFound, {.UserName = user}); });
  return false;
}

// A list of what is allowed: a new request code is refused inside callbacks until it is added
// here. What is listed runs while the outer request is halfway through its work under the session
// lock.
bool TMORVATServerThread::ServedInCallback(std::uint16_t RequestCode, std::uint16_t CallbackType) {
  switch (RequestCode) {
    case REQUEST_ADDPASSWORD:
    case REQUEST_DELPASSWORD:
    case REQUEST_DELALLPASSWORDS:
    case REQUEST_GETSERVERNAME:
    case REQUEST_GETSERVERDESC:
    case REQUEST_GETDATETIME:
    case REQUEST_GETUTCDATETIME:
      return true;
    // A client's filter may read the BLOBs of the record it judges.
    case REQUEST_OPENBLOB:
    case REQUEST_FREEBLOB:
    case REQUEST_FREEALLBLOBS:
    case REQUEST_GETBLOB:
    case REQUEST_GETBLOBSIZE:
      // Reading a BLOB is thus served while a filter judges a record, but refused during a
      // progress or password callback.
      return CallbackType == ctFilterRecord;
    default:
      return false;
  }
}

// Tries the groups of requests in turn; false means that none of them knows the code, and the
// caller then refuses it. A handler that fails still counts as true, since its error reply is
// packed.
bool TMORVATServerThread::Dispatch(std::uint16_t RequestCode, TMORVATServerSession& Session) {
  if (DispatchCursorRequest(RequestCode, Session)) return true;
  if (DispatchStreamFilterRequest(RequestCode, Session)) return true;
  if (IsTableRequest(RequestCode))
    return Serve(Session, [&] { ServeTableRequest(*this, Session, RequestCode); }), true;
  if (IsStatementRequest(RequestCode)) {
    // A failure's log line names the statement's SQL.
    std::string sqlText;
    // Serve is not used here because it would take the SQL text as an argument before the handler
    // has filled it in, and the log line would lack the statement.
    try {
      ServeStatementRequest(*this, Session, RequestCode, sqlText);
    } catch (const std::exception& E) {
      SendException(E, Session.UserName(), sqlText);
    }
    return true;
  }
  if (IsSessionRequest(RequestCode)) {
    // A backup or restore passes its steps and log lines on as callbacks.
    const TMORVATSessionRequestCallbacks callbacks{
        .SteppedProgress =
            [this](const std::string& Status, std::uint8_t PercentDone) {
              SteppedProgressCallback(Status, PercentDone);
            },
        .Log = [this](const std::string& Line) { LogCallback(Line); }};
    Serve(Session, [&] { ServeSessionRequest(*this, Session, RequestCode, callbacks); });
    return true;
  }
  if (RequestCode == REQUEST_PROCEDURE)
    return Serve(Session, [&] { ServeServerProcedure(*this, Session); }), true;
  return false;
}

// Has no test for its codes beforehand: HandleCursorRequest is simply tried, and false from it
// lets Dispatch go on to the next group. Request and reply are the same codec.
bool TMORVATServerThread::DispatchCursorRequest(std::uint16_t /*RequestCode*/,
                                                TMORVATServerSession& Session) {
  TMORVATMessageCodec& codec = *FCodec;
  const TMORVATCursorRequest request{
      .Request = codec,
      .Reply = codec,
      .Cursors = Session.Cursors(),
      .FindDatabase = [&Session](std::int32_t Handle) { return Session.FindDatabase(Handle); },
      .RightsOf =
          [&Session](TMORVATDatabaseManager& Database) {
            // Cursor requests see only these four rights; other bits the session's user may hold
            // are cut off.
            return Session.ServerRights(Database) &
                   (CursorRightRead | CursorRightInsert | CursorRightUpdate | CursorRightDelete);
          },
      .ClientVersion = ClientVersion()};
  // As Serve does, without a handler object made for every request.
  bool served = false;
  try {
    // Sets the code to 0 before the attempt, which lets the last line tell two cases apart: code 0
    // and not served is an unknown request, another code is an error that has been packed. When
    // the request is unknown, the reply begun here is left for the next handler to start anew.
    BeginReply();
    served = HandleCursorRequest(request);
    if (served) codec.EndPack();
  } catch (const std::exception& E) {
    SendException(E, Session.UserName());
  }
  // A failure is the error reply the handler's exception became.
  return served || codec.Code() != 0;
}

bool TMORVATServerThread::DispatchStreamFilterRequest(std::uint16_t RequestCode,
                                                      TMORVATServerSession& Session) {
  // Tested before anything else, so a code of another group leaves the codec untouched.
  if (!IsStreamFilterRequest(RequestCode)) return false;
  TMORVATMessageCodec& codec = *FCodec;
  const TMORVATStreamFilterRequest request{
      .Request = codec,
      .Reply = codec,
      .Cursors = Session.Cursors(),
      .RightsOf =
          [&Session](TMORVATDatabaseManager& Database) { return Session.ServerRights(Database); },
      .ConfineFileName =
          [&Session](TMORVATDatabaseManager& Database, std::string_view FileName) {
            return ConfineServerFileName(Session, Database, FileName);
          },
      .ClientVersion = ClientVersion(),
      .Progress = [this](std::uint8_t PercentDone) { ProgressCallback(PercentDone); },
      .CacheError =
          [this](TMORVATCursor&, std::int32_t RecordNumber, std::uint16_t RecordSize,
                 std::uint8_t* RecordBuffer, std::uint8_t* OldRecordBuffer, const std::exception& E,
                 std::uint8_t OperationType, bool Retrying, std::uint8_t& Response) {
            CacheErrorCallback(RecordNumber, RecordSize, RecordBuffer, OldRecordBuffer, E,
                               OperationType, Retrying, Response);
          },
      // The filter stays with the cursor, and so with the session, which may
      // be served by another connection when the filter is asked: its judge
      // is the client of the connection serving the session then.
      .FilterRecord = Session.DatabaseEventHandlers().Filter};
  // EndPack is reached only when the handler succeeds; otherwise Serve packs the error as the
  // reply.
  Serve(Session, [&] {
    BeginReply();
    HandleStreamFilterRequest(request);
    codec.EndPack();
  });
  return true;
}

// Runs a handler and turns its exception into the error reply, logged under the session's user
// unless it is a usual one. DataText is read only on failure, but the text it points to is fixed
// at the call.
void TMORVATServerThread::Serve(TMORVATServerSession& Session, const std::function<void()>& Handler,
                                std::string_view DataText) {
  try {
    Handler();
  } catch (const std::exception& E) {
    SendException(E, Session.UserName(), DataText);
  }
}

void TMORVATServerThread::HandleConnect(bool Reconnect) {
  bool made = false;
  try {
    made = Reconnect ? ServeReconnect(*this) : ServeConnect(*this);
  } catch (const std::exception& E) {
    // The session, if any, goes with the connection (Reset).
    SendException(E, {});
    made = false;
  }
  if (!made) {
    // A failed connect or reconnect gets its reply, and then the connection is closed: a client
    // has one attempt for each connection.
    FCloseAfterSend = true;
    return;
  }
  // From here on the configured timeout replaces the connect deadline, and HandleReceive refuses
  // another connect on this connection. It must not be set for a failed attempt.
  SetConnectMade();
  if (Reconnect) {
    // A session that logged in before: the connection counts as logged in.
    TMORVATServerSession* session =
        FServerManager.AcquireServerSession(SessionHandle(), /*Lock=*/false);
    // An empty user name means that the session never logged in; such a connection stays in its
    // address's count until a login succeeds.
    if (session != nullptr && !session->UserName().empty()) SetLoggedIn();
  }
}

void TMORVATServerThread::HandleLogin(TMORVATServerSession& Session) {
  Serve(Session, [&] {
    // Success takes the connection out of its address's count; a refusal counts toward the limit
    // at which the connection is closed.
    if (ServeLogin(*this, Session))
      SetLoggedIn();
    else
      NoteRefusedLogin();
  });
}

// The client expects no reply, so an error is only logged. The connection is closed whether or not
// the logout succeeded.
void TMORVATServerThread::HandleLogout() {
  FNoReply = true;
  try {
    // Without a connect there is no session to end, and the logout just closes the connection.
    if (SessionHandle() != 0) ServeLogout(*this);
  } catch (const std::exception& E) {
    LogInternalError("Internal error processing request [", E);
  }
  CloseConnection();
}

// ---------------------------------------------------------------------------
// TMORVATAdminThread

TMORVATAdminThread::~TMORVATAdminThread() {
  TerminateAndWaitFor();
}

void TMORVATAdminThread::Reset() {
  // Same order as in TMORVATServerThread::Reset: a removal asked for needs the session still
  // attached.
  TMORVATBaseServerThread::Reset();
  FServerManager.DetachAdminSession(*this);
}

}  // namespace morvat
