// The administration server's connections: connect, reconnect, login and
// logout, and the dispatch of an administrator's requests.

#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/server/admin_requests.h"
#include "engine/server/server_manager.h"
#include "engine/server/server_thread.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"

namespace morvat {

namespace {

// The client versions (times 10000) from which the connect reply carries a
// build number and a unique id, and from which a reconnect carries the id.
constexpr std::int64_t AdminBuildNumberVersion = 42300;
// As an example, a client of version 43000 gets the build number but no id, and one of 42000 gets
// neither.
constexpr std::int64_t AdminUniqueIDVersion = 43800;
constexpr std::int32_t AdminBuildNumber = 1;
constexpr char AdminConnectTag[] = "MORVAT 4.51 Build 1";

// A text from a client as a log line shows it: control characters as \xNN.
std::string AdminLogText(std::string_view Text) {
  std::string text;
  for (const char c : Text) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the test for below 32.
    // As unsigned it is copied unchanged, so text in UTF-8 stays readable.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) {
      // Room for the backslash, the x, two digits and the closing null: a line feed becomes \x0A.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      text += escaped;
    } else {
      text += c;
    }
  }
  return text;
}

// Unlocks the session on every path when it was locked for the request.
class TAdminSessionLock {
 public:
  // Takes over a lock the caller already holds and takes none itself. Without one FSession stays
  // null and the destructor does nothing.
  TAdminSessionLock(TMORVATBaseSession* Session, bool Locked)
      : FSession(Locked ? Session : nullptr) {}
  ~TAdminSessionLock() {
    if (FSession != nullptr) FSession->Unlock();
  }
  // A copy would unlock the same session twice.
  TAdminSessionLock(const TAdminSessionLock&) = delete;
  TAdminSessionLock& operator=(const TAdminSessionLock&) = delete;

 private:
  TMORVATBaseSession* FSession;
};

}  // namespace

// A handle of 0 or more is logged as given; a negative one is replaced by this connection's own.
// Refused reconnects pass the handle the client asked for. The user name may be whatever a refused
// login contained, so its control characters are escaped first.
void TMORVATAdminThread::LogAdminEvent(TLogCategory Category, TLogEventType EventType,
                                       std::string_view Text, std::string_view UserName,
                                       std::int32_t SessionHandle) {
  const std::string user = AdminLogText(UserName);
  FServerManager.LogEvent(
      {.Category = Category,
       .EventType = EventType,
       .SessionHandle = SessionHandle >= 0 ? SessionHandle : this->SessionHandle(),
       .ThreadID = ThreadID(),
       .RequestCode = FCodec != nullptr ? FCodec->ReceivedCode() : std::uint16_t{0},
       .UserName = user,
       .Encrypted = FClientEncrypted,
       .Address = FClientAddress,
       .UniqueID = FClientUniqueID,
       .ClientVersion = FClientVersion,
       .Text = Text});
}

// Turns a failure anywhere in serving into the error reply. By the time it is sent, unwinding has
// already released the session's lock through TAdminSessionLock.
void TMORVATAdminThread::HandleReceive(std::uint16_t RequestCode, bool InCallback,
                                       std::uint16_t /*CallbackType*/) {
  try {
    ServeRequest(RequestCode, InCallback);
  } catch (const std::exception& E) {
    // A connect or reconnect that fails closes the connection.
    if (RequestCode == REQUEST_CONNECTPARAMS || RequestCode == REQUEST_RECONNECT)
      FCloseAfterSend = true;
    SendException(E, {});
  }
}

// The cases stand in the order of what they need: connect, ping and logout run before the session
// is looked up, login needs a session without a user, and the rest needs a user who is still an
// administrator.
void TMORVATAdminThread::ServeRequest(std::uint16_t RequestCode, bool InCallback) {
  switch (RequestCode) {
    case REQUEST_CONNECTPARAMS:
    case REQUEST_RECONNECT:
      if (InCallback || ConnectMade()) {
        SendInvalidRequest();
        return;
      }
      // False means that the refusal is already packed, so the connection is closed after sending
      // and not at once. True together with a handle marks the connect as made, and a further
      // connect or reconnect is then refused above.
      if (!(RequestCode == REQUEST_CONNECTPARAMS ? HandleConnect() : HandleReconnect()))
        FCloseAfterSend = true;
      else if (SessionHandle() != 0)
        SetConnectMade();
      return;
    case REQUEST_PING:
      return;
    case REQUEST_LOGOUT:
      if (InCallback) {
        SendInvalidRequest();
        return;
      }
      // A logout gets no answer; the session is removed first and the connection closed after it.
      FNoReply = true;
      FServerManager.RemoveAdminSession(SessionHandle());
      CloseConnection();
      return;
    default:
      break;
  }
  // Inside a callback the session is used without taking its lock. TAdminSessionLock gets the same
  // condition, so that lock and unlock stay paired.
  TMORVATAdminSession* session = FServerManager.AcquireAdminSession(SessionHandle(), !InCallback);
  if (session == nullptr) {
    SendInvalidRequest();
    return;
  }
  TAdminSessionLock lock(session, !InCallback);
  if (RequestCode == REQUEST_LOGIN) {
    HandleLogin(*session);
    return;
  }
  // An empty user name means that nobody has logged in. The request is refused, but the connection
  // stays open for a login.
  if (session->UserName().empty()) {
    SendInvalidRequest();
    return;
  }
  // An administrator deleted or demoted since his login is served no more:
  // the error reply naming him, and his session goes with the connection,
  // which closes after the reply.
  const std::string user = session->UserName();
  TMORVATServerConfiguration& configuration = FServerManager.Configuration();
  if (!configuration.CheckForAdministrator(user)) {
    FCodec->PackError(configuration.UserExists(user) ? ErrNotAdministrator : ErrUserNotFound,
                      {.UserName = user});
    RemoveSessionOnReset();
    FCloseAfterSend = true;
    return;
  }
  // Answered here with 0 and its parameters left unread; HandleAdminRequest does not know the code
  // and the client would get an error.
  if (RequestCode == REQUEST_SESSIONPARAMS) {
    SendResult(0);
    return;
  }
  if (!HandleAdminRequest(FServerManager, *FCodec, RequestCode)) SendInvalidRequest();
}

bool TMORVATAdminThread::HandleConnect() {
  // A connection that has its session already keeps it.
  if (SessionHandle() != 0) {
    SendInvalidRequest();
    return true;
  }
  // Read in the order the client packs them. The peer version is set before the first check, so it
  // holds for the refusals too.
  FClientVersion = FCodec->UnpackInt64();
  FClientEncrypted = FCodec->UnpackBoolean();
  FClientProcess = FCodec->UnpackString();
  FClientThread = FCodec->UnpackInteger();
  FClientUniqueID.clear();
  FCodec->SetPeerVersion(FClientVersion);
  // The division keeps the major version: 40000 to 49999 give 4 and pass, while 39900 gives 3 and
  // 50000 gives 5.
  if (FClientVersion / 10000 != 4) {
    SendResult(ErrVersionMismatch);
    LogAdminEvent(lcWarning, leVersionMismatch,
                  "Admin connection rejected, incorrect client version");
    return false;
  }
  // Whatever the database server accepts, administration goes encrypted.
  if (!FClientEncrypted) {
    SendResult(ErrEncryptionRequired);
    LogAdminEvent(lcWarning, leEncryptionMismatch,
                  "Admin connection rejected, encrypted connection required");
    return false;
  }
  if (!FServerManager.Configuration().CheckIPAddress(FClientAddress)) {
    SendResult(ErrAddressBlocked);
    LogAdminEvent(lcWarning, leAddressBlock, "Admin connection rejected, address is blocked");
    return false;
  }
  TMORVATAdminSession* session = FServerManager.ConnectAdminSession(*this);
  TAdminSessionLock lock(session, /*Locked=*/true);
  // Fetched before the reply and the log line, which both use it.
  FClientUniqueID = session->UserUniqueID();
  FCodec->SetCode(0);
  FCodec->BeginPack();
  FCodec->PackInteger(session->Handle());
  FCodec->PackInt64(ServerEngineVersion);
  // The reply is handle, engine version, build number, tag, id. The two optional fields depend on
  // the client's version because an older client expects the tag right after the engine version.
  if (FClientVersion >= AdminBuildNumberVersion) FCodec->PackInteger(AdminBuildNumber);
  FCodec->PackString(AdminConnectTag);
  if (FClientVersion >= AdminUniqueIDVersion) FCodec->PackString(FClientUniqueID);
  FCodec->EndPack();
  LogAdminEvent(lcInformation, leConnect, "Admin connection accepted");
  return true;
}

bool TMORVATAdminThread::HandleReconnect() {
  if (SessionHandle() != 0) {
    SendInvalidRequest();
    return true;
  }
  FClientVersion = FCodec->UnpackInt64();
  // The handle of the session the client wants back. It stands between the version and the
  // encryption flag, so this message is not laid out like that of a connect.
  const std::int32_t oldHandle = FCodec->UnpackInteger();
  FClientEncrypted = FCodec->UnpackBoolean();
  FClientProcess = FCodec->UnpackString();
  FClientThread = FCodec->UnpackInteger();
  // An older client sends no id, and unpacking one would run past the end of its message.
  if (FClientVersion >= AdminUniqueIDVersion)
    FClientUniqueID = FCodec->UnpackString();
  else
    FClientUniqueID.clear();
  FCodec->SetPeerVersion(FClientVersion);
  if (!FClientEncrypted) {
    SendResult(ErrEncryptionRequired);
    LogAdminEvent(lcWarning, leEncryptionMismatch,
                  "Admin re-connection rejected, encrypted connection required", {}, oldHandle);
    return false;
  }
  // Judged by the settings as they are now: an address blocked since the first connect is turned
  // away here.
  if (!FServerManager.Configuration().CheckIPAddress(FClientAddress)) {
    SendResult(ErrAddressBlocked);
    LogAdminEvent(lcWarning, leAddressBlock, "Admin re-connection rejected, address is blocked", {},
                  oldHandle);
    return false;
  }
  TMORVATAdminSession* session = nullptr;
  if (!FServerManager.ReconnectAdminSession(*this, oldHandle, session) || session == nullptr) {
    SendResult(ErrConnectFailed);
    LogAdminEvent(lcWarning, leNoSession, "Admin re-connection rejected, session not found", {},
                  oldHandle);
    return false;
  }
  // The user's count of connections is raised only when the limit allows;
  // a refused session goes dead again as this connection closes.
  const std::string user = session->UserName();
  // A session that never logged in has no user to count and is taken back as it is; its client
  // still has to log in.
  if (!user.empty() && !FServerManager.CountSessionUser(*this)) {
    SendResult(ErrMaxConnections);
    LogAdminEvent(lcWarning, leMaxConnect,
                  "Admin re-connection rejected, max user connections reached", user, oldHandle);
    return false;
  }
  SendResult(0);
  // The session logged in before: the connection counts as logged in.
  if (!user.empty()) SetLoggedIn();
  LogAdminEvent(lcInformation, leReconnect, "Admin re-connection accepted", user);
  return true;
}

// Each check runs only if the one before it passed: a readable block, the password, the
// administrator's right, the connection limit. The session gets its user after the last of them,
// so a refused login leaves it without one.
void TMORVATAdminThread::HandleLogin(TMORVATBaseSession& Session) {
  // One login a connection: a user is never swapped.
  if (!Session.UserName().empty()) {
    SendInvalidRequest();
    return;
  }
  // Sends the bare code, then logs. A wrong login or a user who is no administrator counts towards
  // MaxLoginFailures; reaching the connection limit does not.
  const auto refuse = [&](std::uint16_t Result, TLogEventType EventType, std::string_view Text,
                          std::string_view UserName) {
    SendResult(Result);
    LogAdminEvent(lcWarning, EventType, Text, UserName);
    if (Result == ErrInvalidLogin || Result == ErrNotAdministrator) NoteRefusedLogin();
  };
  // The block: its size, then that many bytes, whole cipher blocks of two
  // counted texts; anything else is a refused login.
  const std::int32_t size = FCodec->UnpackInteger();
  // The buffer has the largest permitted size whatever the client announces, so the announced size
  // never decides how much is allocated or read.
  std::vector<std::uint8_t> block(MaxLoginBlock);
  const std::uint32_t got = FCodec->Unpack(block.data(), MaxLoginBlock);
  std::string user, password;
  // A size of 8 with 8 bytes passes. A size of 12 is no whole number of 8-byte blocks, and a size
  // of 16 with 8 bytes received does not match.
  bool readable =
      size > 0 && size <= MaxLoginBlock && size % 8 == 0 && got == static_cast<std::uint32_t>(size);
  if (readable) {
    TMORVATEngineManager& engine = FServerManager.EngineManager();
    const TMD5Digest& digest = FServerManager.EncryptionDigest();
    TMORVATMemoryPtr cipher;
    std::int32_t cipherBytes = 0;
    engine.CryptoInit(digest.Bytes.data(), static_cast<std::int32_t>(digest.Bytes.size()), cipher,
                      cipherBytes);
    // Decrypts in place. A block made with another digest yields arbitrary bytes, so the lengths
    // read from it below are checked before use.
    engine.Decrypt(cipher.get(), block.data(), size);
    const auto length = static_cast<std::size_t>(size);
    std::size_t at = 0;
    const std::size_t userLength = block[at++];
    // Strictly less, because the password's length byte must still follow. With a size of 16, a
    // user of 5 and a password of 7 characters: 1 + 5 is below 16, the length byte is at 6, and 7
    // + 7 = 14 fits; the last two bytes are ignored. A password may end exactly at the end, hence
    // the <= below.
    if (at + userLength < length) {
      user.assign(reinterpret_cast<const char*>(block.data() + at), userLength);
      at += userLength;
      const std::size_t passwordLength = block[at++];
      if (at + passwordLength <= length)
        password.assign(reinterpret_cast<const char*>(block.data() + at), passwordLength);
      else
        readable = false;
    } else {
      readable = false;
    }
  }
  TMORVATServerConfiguration& configuration = FServerManager.Configuration();
  // readable comes first, so a half-parsed block never reaches LoginUser. An unknown user and a
  // wrong password get the same code; that a user is no administrator is told only after his
  // password was right.
  if (!readable || !configuration.LoginUser(user, password))
    return refuse(ErrInvalidLogin, leInvalidLogin, "Invalid admin login", user);
  if (!configuration.CheckForAdministrator(user))
    return refuse(ErrNotAdministrator, leInvalidLogin, "Invalid admin login", user);
  if (!configuration.CheckUserMaxConnections(user))
    return refuse(ErrMaxConnections, leMaxConnect,
                  "Admin connection rejected, max user connections reached", user);
  // The cast holds because ServeRequest passes the session it got from AcquireAdminSession.
  FServerManager.LoginAdminSession(static_cast<TMORVATAdminSession&>(Session), user);
  SendResult(0);
  SetLoggedIn();
  LogAdminEvent(lcInformation, leLogin, "Admin login", user);
}

}  // namespace morvat
