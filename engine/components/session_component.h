#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/sync.h"
#include "engine/components/server_administration.h"
#include "engine/remote/trace_record.h"
#include "engine/storage/session_manager.h"
#include "platform/dataset/component.h"
#include "platform/dataset/connection.h"

namespace rtl {
class TStrings;
}  // namespace rtl

namespace morvat {

class TMORVATDatabase;
class TMORVATEngineInstance;
class TMORVATParam;
class TMORVATParams;
class TMORVATRemoteSessionClient;

enum TSessionType : std::uint8_t { stLocal = 0, stRemote = 1 };

// The name of the default session.
inline constexpr char16_t DefaultSessionName[] = u"Default";

// A table password is wanted: the handler adds one through the session and
// sets Continue to have the engine try again.
using TPasswordEvent = std::function<void(dataset::TObject* Sender, bool& Continue)>;

// The events of a remote session; Sender is the session component.
// The user name and password to log in with; Continue false gives up.
using TLoginEvent = std::function<void(dataset::TObject* Sender, std::u16string& UserName,
                                       std::u16string& Password, bool& Continue)>;
// A reply is late: StayConnected true waits on.
using TTimeoutEvent = std::function<void(dataset::TObject* Sender, bool& StayConnected)>;
// The bytes of a request sent, or of a reply received, so far.
using TSendReceiveProgressEvent =
    std::function<void(dataset::TObject* Sender, std::int32_t NumBytes, std::uint16_t PercentDone)>;
using TTraceEvent =
    std::function<void(dataset::TObject* Sender, const TMORVATTraceRecord& TraceRecord)>;
// The connection was lost: Continue false gives up; StopAsking true gives
// up at every later loss without asking.
using TReconnectEvent =
    std::function<void(dataset::TObject* Sender, bool& Continue, bool& StopAsking)>;
// A server procedure's progress; Abort true stops it.
using TProcedureProgressEvent =
    std::function<void(dataset::TObject* Sender, const std::u16string& Status,
                       std::uint16_t PercentDone, bool& Abort)>;

// The component through which the application uses an engine session: one
// session manager while active, its settings, the database components bound
// to it and the passwords of encrypted tables. Every session component is
// listed with the engine instance from its construction to its destruction.
//
// Settings. Live ones are stored and, while active, handed to the session
// manager at once; inactive-only ones raise "Cannot perform this operation
// on an active session" when changed while active (assigning the value held
// does nothing). A text that Windows-1252 cannot hold is refused with a
// conversion error, nothing changed.
//
// A remote session (SessionType stRemote) connects to its server at
// activation, logs in and sends its settings; its databases are the
// server's. Its live remote settings (compression, tracing, time-out,
// pinging) reach the connection at once; its remote events are wired while
// it is active (the login event during the login only). Deactivation logs
// out.
//
// Locks: activation and deactivation run inside the engine instance's
// FSection (so that the engine never stops half way through them, and two
// threads activating sessions at once start the default session once);
// FDatabaseSection guards FDatabases; the instance's session section guards
// FSessionName against the look-ups of other threads. FHandle is read
// without a lock by the owning thread. Settings are changed from the thread that owns the session.
class TMORVATSession : public dataset::TComponent, public dataset::IDBSession {
 public:
  // Raises "This auto-session already exists" when the owner holds a session
  // component that names itself automatically.
  explicit TMORVATSession(dataset::TComponent* AOwner);
  ~TMORVATSession() override;

  // ---- State

  bool Active() const { return FHandle.load(std::memory_order_acquire) != nullptr; }
  // While loading the value is only remembered, and applied by Loaded.
  void SetActive(bool Value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  // The session manager; reading it activates the session.
  TMORVATSessionManager* Handle();
  // The session was put around an existing session manager.
  bool AcquiredHandle() const { return FAcquiredHandle; }
  // Puts the (inactive) component around an existing session manager,
  // taking over its name and settings.
  void AcquireHandle(TMORVATSessionManager* SessionManager);
  void Loaded() override;
  void SetName(const std::u16string& NewName) override;

  // ---- Naming

  const std::u16string& SessionName() const { return FSessionName; }
  void SetSessionName(const std::u16string& Value);
  bool AutoSessionName() const { return FAutoSessionName; }
  void SetAutoSessionName(bool Value);
  // -1 unless the session names itself automatically.
  std::int32_t SessionNumber() const { return FSessionNumber; }

  // ---- Settings

  std::u16string EngineVersion() const;
  void SetEngineVersion(const std::u16string&) {}
  // Read when temporary databases are made.
  bool KeepConnections = true;
  bool StoreActive = true;

  const std::u16string& PrivateDir() const { return FPrivateDir; }
  void SetPrivateDir(const std::u16string& Value);
  // Values above 100 are ignored.
  std::uint16_t ProgressSteps() const { return FProgressSteps; }
  void SetProgressSteps(std::uint16_t Value);
  bool ForceBufferFlush() const { return FForceBufferFlush; }
  void SetForceBufferFlush(bool Value);
  bool StrictChangeDetection() const { return FStrictChangeDetection; }
  void SetStrictChangeDetection(bool Value);
  std::uint8_t LockRetryCount() const { return FLockRetryCount; }
  void SetLockRetryCount(std::uint8_t Value);
  std::uint16_t LockWaitTime() const { return FLockWaitTime; }
  void SetLockWaitTime(std::uint16_t Value);
  TLockProtocol LockProtocol() const { return FLockProtocol; }
  void SetLockProtocol(TLockProtocol Value);
  TSessionType SessionType() const { return FSessionType; }
  void SetSessionType(TSessionType Value);

  bool RemoteEncryption() const { return FRemoteEncryption; }
  void SetRemoteEncryption(bool Value);
  const std::u16string& RemoteEncryptionPassword() const { return FRemoteEncryptionPassword; }
  void SetRemoteEncryptionPassword(const std::u16string& Value);
  // Values above 9 are ignored.
  std::uint8_t RemoteCompression() const { return FRemoteCompression; }
  void SetRemoteCompression(std::uint8_t Value);
  const std::u16string& RemoteHost() const { return FRemoteHost; }
  void SetRemoteHost(const std::u16string& Value);
  const std::u16string& RemoteAddress() const { return FRemoteAddress; }
  void SetRemoteAddress(const std::u16string& Value);
  std::int32_t RemotePort() const { return FRemotePort; }
  void SetRemotePort(std::int32_t Value);
  const std::u16string& RemoteService() const { return FRemoteService; }
  void SetRemoteService(const std::u16string& Value);
  bool RemoteTrace() const { return FRemoteTrace; }
  void SetRemoteTrace(bool Value);
  const std::u16string& RemoteUser() const { return FRemoteUser; }
  void SetRemoteUser(const std::u16string& Value);
  const std::u16string& RemotePassword() const { return FRemotePassword; }
  void SetRemotePassword(const std::u16string& Value);
  // Values below 60 become 60.
  std::uint16_t RemoteTimeout() const { return FRemoteTimeout; }
  void SetRemoteTimeout(std::uint16_t Value);
  bool RemotePing() const { return FRemotePing; }
  void SetRemotePing(bool Value);
  // Values below 30 become 30.
  std::uint16_t RemotePingInterval() const { return FRemotePingInterval; }
  void SetRemotePingInterval(std::uint16_t Value);

  // ---- Events

  dataset::TNotifyEvent OnStartup;
  dataset::TNotifyEvent OnShutdown;
  TPasswordEvent OnPassword;
  TLoginEvent OnRemoteLogin;
  TTimeoutEvent OnRemoteTimeout;
  TSendReceiveProgressEvent OnRemoteSendProgress;
  TSendReceiveProgressEvent OnRemoteReceiveProgress;
  TTraceEvent OnRemoteTrace;
  TReconnectEvent OnRemoteReconnect;
  TProcedureProgressEvent OnRemoteProcedureProgress;

  // ---- Databases

  // Activates the session; the bound database component of that name, or a
  // new temporary one owned by the session (a folder name becomes its
  // Directory); connected, its reference count raised.
  TMORVATDatabase* OpenDatabase(const std::u16string& DatabaseName);
  // One reference fewer; at the last, a database that does not keep its
  // connection is closed, a temporary one freed.
  void CloseDatabase(TMORVATDatabase* Database);
  // The first bound database of that name (without regard to case, "/" as
  // "\"); a database without a name counts only when temporary.
  TMORVATDatabase* FindDatabase(std::u16string_view DatabaseName) const;
  TMORVATDatabase* GetDatabase(int Index) const;
  int DatabaseCount() const;
  // The sorted names of the bound databases that are not temporary.
  void GetDatabaseNames(rtl::TStrings& List) const;
  // Frees every temporary database that nobody holds.
  void DropConnections();
  // The names of the database's tables. A temporary database made for the
  // listing is freed again.
  void GetTableNames(const std::u16string& DatabaseName, rtl::TStrings& List);

  // For the database components: binding and unbinding (the database then
  // watches the session for its removal, or no longer).
  void AddDatabase(TMORVATDatabase* Database);
  void RemoveDatabase(TMORVATDatabase* Database);

  // ---- Passwords (an active session only)

  void AddPassword(const std::u16string& Password) override;
  void RemovePassword(const std::u16string& Password) override;
  void RemoveAllPasswords() override;
  // What the session manager asks when none of its passwords opens an
  // encrypted table: OnPassword's answer, else the installed password
  // dialog's; false on a server engine or without either.
  bool GetPassword();

  // Set while the default session is being freed: its databases are left
  // unbound rather than bound to a default session made anew.
  bool FreeingDefault() const { return FFreeingDefault; }

  // ---- The remote session

  // The connection of an active remote session; null otherwise.
  TMORVATRemoteSessionClient* RemoteClient() const;
  // Drops the in-memory tables that this computer's clients made on the
  // server (an active session; nothing for a local one).
  void RemoveAllRemoteMemoryTables();
  // The session's number on the server and the user it logged in as, while
  // active (0 and empty otherwise).
  std::int32_t CurrentRemoteID() const;
  std::u16string CurrentRemoteUser() const;

  // ---- Server procedures

  // The parameters of the next procedure call, replaced by the procedure's
  // output parameters after it; on a server, in the session handed to the
  // engine's OnServerProcedure, the call's input parameters, which the
  // handler replaces by its output.
  TMORVATParams& RemoteParams() const { return *FRemoteParams; }
  // Raises "Parameter '%s' not found" for a name RemoteParams lacks.
  TMORVATParam* RemoteParamByName(const std::u16string& Value) const;
  // Runs the server's procedure of that name with RemoteParams (an active
  // session; a local one sends nothing and is left without parameters):
  // at most 1024 parameters, their slots within 65,535 bytes, each with its
  // type. RemoteParams then holds what the procedure gave back. Every
  // buffer of the call is freed on every path.
  void CallRemoteProcedure(const std::u16string& ProcedureName);
  // A server procedure's progress, for its handler: passed to the client
  // that called it (whose answer becomes Abort). Only a session that the
  // engine of a server handed to OnServerProcedure passes it; any other
  // does nothing.
  void SendProcedureProgress(const std::u16string& Status, std::uint16_t PercentDone, bool& Abort);
  // ---- Administration of the server the session is logged in to
  // (server_administration.h), each operation also under its own name here.
  TMORVATSessionAdministration& RemoteAdministration() { return *FAdministration; }
#define MORVAT_FORWARD_TO_SESSION_ADMINISTRATION(Name) \
  MORVAT_FORWARD_ADMINISTRATION(RemoteAdministration(), Name)
  MORVAT_ADMINISTRATION_NAMES(MORVAT_FORWARD_TO_SESSION_ADMINISTRATION, Remote)
  MORVAT_SESSION_ADMINISTRATION_EXTRA(MORVAT_FORWARD_TO_SESSION_ADMINISTRATION)
#undef MORVAT_FORWARD_TO_SESSION_ADMINISTRATION

  // The user and address of the server's client that the session serves,
  // while active and inside an engine event; empty otherwise.
  std::u16string CurrentServerUser() const;
  std::u16string CurrentServerUserAddress() const;

 private:
  void Activate();
  // Activation's remote part: connection, events, login and settings.
  void ActivateRemote(TMORVATSessionManager& Manager);
  // The bridges from the connection's events to this component's.
  void WireRemoteEvents(TMORVATRemoteSessionClient& Client);
  void UnwireRemoteEvents(TMORVATRemoteSessionClient& Client);
  void Deactivate();
  void CheckInactive() const;
  void CheckActive() const;
  // The session manager when active; null otherwise.
  TMORVATSessionManager* Manager() const {
    return FHandle.load(std::memory_order_acquire);
  }
  template <class T>
  void SetInactiveOnly(T& Field, const T& Value);
  void SetInactiveOnlyText(std::u16string& Field, const std::u16string& Value,
                           std::string_view Setting);
  // Stores a live setting and, while active, hands it on.
  template <class T>
  void SetLive(T& Field, T Value, void (TMORVATSessionManager::*HandOn)(T));
  // Names the session after its component and number; the owner's database
  // components follow it.
  void UpdateAutoSessionName();
  // The other session components of the owner.
  std::vector<TMORVATSession*> OwnerSessions() const;

  TMORVATEngineInstance* FEngineInstance;
  std::atomic<TMORVATSessionManager*> FHandle{nullptr};
  bool FAcquiredHandle = false;
  bool FFreeingDefault = false;
  std::vector<TMORVATDatabase*> FDatabases;  // guarded by FDatabaseSection
  mutable TMORVATCriticalSection FDatabaseSection;
  std::optional<bool> FStreamedActive;
  bool FAutoSessionName = false;
  bool FUpdatingAutoSessionName = false;
  std::u16string FSessionName;
  std::int32_t FSessionNumber = -1;
  std::u16string FPrivateDir;
  std::uint16_t FProgressSteps = TMORVATSessionManager::DefaultProgress;
  bool FForceBufferFlush = false;
  bool FStrictChangeDetection = false;
  std::uint8_t FLockRetryCount = TMORVATSessionManager::DefaultLockRetries;
  std::uint16_t FLockWaitTime = TMORVATSessionManager::DefaultLockWait;
  TLockProtocol FLockProtocol = lpPessimistic;
  TSessionType FSessionType = stLocal;
  bool FRemoteEncryption = false;
  std::u16string FRemoteEncryptionPassword = u"quintamblor";
  std::uint8_t FRemoteCompression = 0;
  std::u16string FRemoteHost;
  std::u16string FRemoteAddress = u"127.0.0.1";
  std::int32_t FRemotePort = 12005;
  std::u16string FRemoteService;
  bool FRemoteTrace = false;
  std::u16string FRemoteUser;
  std::u16string FRemotePassword;
  std::uint16_t FRemoteTimeout = 300;
  bool FRemotePing = true;
  std::uint16_t FRemotePingInterval = 60;
  std::unique_ptr<TMORVATSessionAdministration> FAdministration;
  std::unique_ptr<TMORVATParams> FRemoteParams;
};

}  // namespace morvat
