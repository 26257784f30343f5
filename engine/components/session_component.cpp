/*
 * Ties a session component to a session manager of the engine and, for a remote session, to a
 * client that talks to a server. SetActive leads to Activate, which starts a manager and copies
 * the stored settings to it, or to Deactivate, which ends the databases and then the manager.
 * Setters either demand an inactive session or store the value and pass it to the live manager or
 * client. AcquireHandle borrows an existing manager instead, which Deactivate merely lets go of.
 * Manager() reads the shared FHandle; FDatabases is guarded by FDatabaseSection.
 */
#include "engine/components/session_component.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "engine/base/error_codes.h"
#include "engine/base/name_helpers.h"
#include "engine/base/value_routines.h"
#include "engine/components/component_messages.h"
#include "engine/components/components_unit.h"
#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/components/engine_instance.h"
#include "engine/components/engine_text.h"
#include "engine/components/params.h"
#include "engine/remote/remote_procedure.h"
#include "engine/remote/remote_session_client.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "platform/dataset/errors.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/strings.h"
#include "platform/rtl/unicode_text.h"

namespace morvat {

namespace {

// A larger value is ignored by the setter, not cut down to this limit.
constexpr std::uint16_t MaxProgressSteps = 100;
// Lower bounds of another kind: a smaller value is raised to them, so a timeout of 10 becomes 60
// and a ping interval of 10 becomes 30.
constexpr std::uint16_t MinRemoteTimeout = 60;
constexpr std::uint16_t MinRemotePingInterval = 30;
constexpr std::uint8_t MaxRemoteCompression = 9;

// The owner's session component that names itself automatically, if any.
TMORVATSession* AutoSessionOf(const dataset::TComponent* Owner) {
  if (Owner == nullptr) return nullptr;
  for (int i = 0; i < Owner->ComponentCount(); ++i) {
    auto* session = dynamic_cast<TMORVATSession*>(Owner->Components(i));
    if (session != nullptr && session->AutoSessionName()) return session;
  }
  return nullptr;
}

// Hands the owner through unchanged so that it can wrap the argument of the base constructor. The
// check therefore raises before the new session is attached to the owner.
dataset::TComponent* CheckNoAutoSession(dataset::TComponent* Owner) {
  if (AutoSessionOf(Owner) != nullptr) dataset::DatabaseError(messages::AutoSessionExists);
  return Owner;
}

// The instance a new session registers with, made when there is none.
TMORVATEngineInstance* InstanceForSession() {
  if (TMORVATEngineInstance* instance = GetEngineInstance()) return instance;
  // GetDefaultEngine is called for its effect of making the instance, which is then asked for
  // again. A null result here is taken to mean that the instance is on its way out.
  if (GetDefaultEngine() == nullptr) throw rtl::Exception("The engine instance is being freed");
  return GetEngineInstance();
}

// A list's update bracket, closed on every path.
class TUpdateBracket {
 public:
  explicit TUpdateBracket(rtl::TStrings& List) : FList(List) { FList.BeginUpdate(); }
  ~TUpdateBracket() { FList.EndUpdate(); }
  // A copy would call EndUpdate a second time for one BeginUpdate.
  TUpdateBracket(const TUpdateBracket&) = delete;
  TUpdateBracket& operator=(const TUpdateBracket&) = delete;

 private:
  rtl::TStrings& FList;
};

}  // namespace

// The session is listed with the instance as the last step, when its parts and private directory
// are in place. If something raises earlier, there is no entry to take back.
TMORVATSession::TMORVATSession(dataset::TComponent* AOwner)
    : TComponent(CheckNoAutoSession(AOwner)),
      FEngineInstance(InstanceForSession()),
      FAdministration(std::make_unique<TMORVATSessionAdministration>(*this)),
      FRemoteParams(std::make_unique<TMORVATParams>(this)) {
  const std::string temp = GetTempPathStr();
  FPrivateDir = FrameworkText(temp);
  FEngineInstance->AddSession(this);
}

TMORVATSession::~TMORVATSession() {
  // Kept in a member because the databases look for another session further down, when this one is
  // no longer registered as the default.
  FFreeingDefault = unit_detail::ForgetDefaultSession(this);
  // Unlisted first: an engine stopping on another thread no longer reaches
  // the session while it goes.
  FEngineInstance->RemoveSession(this);
  try {
    // This can raise, for instance from an OnShutdown handler or the logout, and an exception
    // leaving a destructor would end the program.
    SetActive(false);
  } catch (...) {
    // Stopping never raises (the databases detach their datasets); should
    // the engine fail, the session goes all the same.
  }
  // Those bound to the session let go of it while it is whole: databases
  // bound to it rebind (to the default session, unless this was it).
  NotifyDestruction();
  // Done here and not left to the base destructor, which runs after the members are gone: an owned
  // database could then no longer take itself off FDatabases.
  DestroyComponents();
  if (FAutoSessionName) FEngineInstance->ReleaseSessionNumber(FSessionNumber);
}

// ---------------------------------------------------------------------------
// Activation

void TMORVATSession::SetActive(bool Value) {
  // While the component is loading, its other properties may not have arrived yet, so the wish is
  // only noted and Loaded carries it out.
  if (Loading()) {
    FStreamedActive = Value;
    return;
  }
  if (Value == Active()) return;
  if (!Value && FAcquiredHandle) {
    // A session put around a session manager of the engine's (the wrapper
    // an engine event hands out) only lets go of it. It may go on a
    // server's connection thread, which the engine, stopping under its
    // activation lock, waits for: that lock is not taken.
    Deactivate();
    return;
  }
  // Activate can call SetActive on the default session with this section held, so the same thread
  // must be able to enter it again.
  std::lock_guard<TMORVATCriticalSection> guard(FEngineInstance->ActiveSection());
  // Asked again under the lock, because another thread may have switched the session since the
  // first test.
  if (Value == Active()) return;
  if (Value)
    Activate();
  else
    Deactivate();
}

void TMORVATSession::Loaded() {
  TComponent::Loaded();
  // The exchange empties the note, so a loaded value is applied once. An empty note means nothing
  // was set during loading, and the state stays as it is.
  if (const std::optional<bool> value = std::exchange(FStreamedActive, std::nullopt))
    SetActive(*value);
  if (FAutoSessionName) UpdateAutoSessionName();
}

// Asking for the handle activates an inactive session, which may connect to a server and may
// raise. Code that only wants to look uses Manager(), which can be null.
TMORVATSessionManager* TMORVATSession::Handle() {
  SetActive(true);
  return Manager();
}

// The engine comes up first, then OnStartup runs. As the session has no manager yet, the handler
// can still change settings, including the name that is checked right after it.
void TMORVATSession::Activate() {
  FEngineInstance->SetActive(true);
  if (OnStartup) OnStartup(this);
  if (FSessionName.empty()) dataset::DatabaseError(messages::SessionNameMissing, this);
  TMORVATSession* defaultSession = GetDefaultSession();
  // Any other session brings up the default session first; the comparison with this keeps the
  // default session from activating itself again.
  if (defaultSession != nullptr && defaultSession != this) defaultSession->SetActive(true);
  TMORVATEngineManager& engine = FEngineInstance->Handle();
  TMORVATSessionManager* manager = nullptr;
  engine.StartSession(manager);
  // Stored before the settings are applied, because Deactivate finds the manager through it when
  // one of the steps below raises. The release order lets a thread that loads the pointer with
  // acquire see the manager as set up so far.
  FHandle.store(manager, std::memory_order_release);
  try {
    // The number is appended to the session name: a session named Sess_1 with number 0 gives its
    // manager the name Sess_1_0.
    manager->SetName(EngineText(FSessionName, "SessionName") + "_" +
                     std::to_string(FSessionNumber));
    manager->SetPrivateDirectory(EngineText(FPrivateDir, "PrivateDir"));
    manager->SetStrictChangeDetection(FStrictChangeDetection);
    manager->SetForceBufferFlush(FForceBufferFlush);
    manager->SetLockRetries(FLockRetryCount);
    manager->SetLockWait(FLockWaitTime);
    manager->SetLockProtocol(FLockProtocol);
    manager->SetProgress(FProgressSteps);
    manager->SetOnPassword([this] { return GetPassword(); });
    manager->SetInsideEngine(true);
    // Comes last, so that the manager already carries its settings when ActivateRemote calls
    // SetSessionParams.
    if (FSessionType == stRemote) ActivateRemote(*manager);
  } catch (...) {
    // Takes back the half-done start, so the session is inactive again before the error goes on to
    // the caller. OnShutdown runs on this path too.
    Deactivate();
    throw;
  }
}

// Databases end first, while the manager they work through is still there. OnShutdown comes after
// the handle is cleared, so its handler sees an inactive session.
void TMORVATSession::Deactivate() {
  {
    std::lock_guard<TMORVATCriticalSection> guard(FDatabaseSection);
    // Runs backwards because a deleted database leaves the list. Should one step remove several
    // entries, the test below skips the missing ones: with two left and i at 3, it passes over 3
    // and 2 and goes on at 1.
    for (std::size_t i = FDatabases.size(); i-- > 0;) {
      if (i >= FDatabases.size()) continue;
      TMORVATDatabase* database = FDatabases[i];
      // A database that borrowed its handle is left alone, just as the session does not close a
      // borrowed manager below.
      if (database->AcquiredHandle()) continue;
      if (database->Temporary())
        delete database;
      else
        database->CloseForSession();
    }
  }
  TMORVATSessionManager* manager = Manager();
  // A borrowed manager belongs to someone else, so there is no logout and no closing, and the mark
  // is cleared for the next activation.
  if (FAcquiredHandle) {
    FAcquiredHandle = false;
  } else if (manager != nullptr) {
    TMORVATEngineManager& engine = FEngineInstance->Handle();
    // An engine that stopped meanwhile freed the session manager, and its
    // connection with it.
    engine.LockSessionList();
    // Until it is found in the list, the manager may be a dangling pointer and is only compared.
    // RemoteClient would dereference it and is therefore called for a listed one alone.
    const bool listed = engine.SessionManagerList().Find(manager) >= 0;
    engine.UnlockSessionList();
    if (TMORVATRemoteSessionClient* client = listed ? RemoteClient() : nullptr) {
      // Logout comes before the unwiring, so the host's handlers still hear of this last exchange.
      client->Logout();
      UnwireRemoteEvents(*client);
    }
    engine.CloseSession(manager);
  }
  FHandle.store(nullptr, std::memory_order_release);
  if (OnShutdown) OnShutdown(this);
}

void TMORVATSession::ActivateRemote(TMORVATSessionManager& Manager) {
  auto made = std::make_unique<TMORVATRemoteSessionClient>(Manager);
  // Stays valid after the move below: ownership passes to the manager, but the object keeps its
  // place.
  TMORVATRemoteSessionClient& client = *made;
  client.SetIsEncrypted(FRemoteEncryption);
  client.SetEncryptPassword(EngineText(FRemoteEncryptionPassword, "RemoteEncryptionPassword"));
  client.SetCompression(FRemoteCompression);
  client.SetHost(EngineText(FRemoteHost, "RemoteHost"));
  client.SetAddress(EngineText(FRemoteAddress, "RemoteAddress"));
  client.SetPort(FRemotePort);
  client.SetService(EngineText(FRemoteService, "RemoteService"));
  client.SetTracing(FRemoteTrace);
  client.SetUserName(EngineText(FRemoteUser, "RemoteUser"));
  client.SetPassword(EngineText(FRemotePassword, "RemotePassword"));
  client.SetTimeOut(FRemoteTimeout);
  client.SetPing(FRemotePing);
  client.SetPingInterval(FRemotePingInterval);
  // From here on RemoteClient finds the client, so a connect or login that fails can be cleaned up
  // by Deactivate.
  Manager.SetRemoteSession(std::move(made));
  // Wired first, so that the connect's trace record reaches the host too.
  WireRemoteEvents(client);
  client.Connect();
  // Installed for the login below only and removed on success and failure alike. The two strings
  // go both ways: the handler sees the current values, and what it leaves in them is returned to
  // the client.
  client.OnLogin = [this](std::string& UserName, std::string& Password) {
    // Without a handler no login dialog is installed: nothing to go on with.
    if (!OnRemoteLogin) return false;
    std::u16string user = FrameworkText(UserName);
    std::u16string password = FrameworkText(Password);
    // Starts as true, so a handler that does not touch it lets the login go on.
    bool proceed = true;
    OnRemoteLogin(this, user, password, proceed);
    UserName = EngineText(user, "RemoteUser");
    Password = EngineText(password, "RemotePassword");
    return proceed;
  };
  try {
    client.Login();
    // Inside the try as well, so that a failure at this step also removes the login callback.
    client.SetSessionParams();
  } catch (...) {
    client.OnLogin = nullptr;
    throw;
  }
  client.OnLogin = nullptr;
}

// Each callback looks up its handler when it is called, so the host may set or clear handlers on a
// live session. Without a handler the reference arguments keep the client's values. The callbacks
// capture this, so one added here must also be cleared in UnwireRemoteEvents.
void TMORVATSession::WireRemoteEvents(TMORVATRemoteSessionClient& Client) {
  Client.OnSend = [this](std::int32_t Bytes, std::uint16_t Percent) {
    if (OnRemoteSendProgress) OnRemoteSendProgress(this, Bytes, Percent);
  };
  Client.OnReceive = [this](std::int32_t Bytes, std::uint16_t Percent) {
    if (OnRemoteReceiveProgress) OnRemoteReceiveProgress(this, Bytes, Percent);
  };
  Client.OnTrace = [this](const TMORVATTraceRecord& Record) {
    if (OnRemoteTrace) OnRemoteTrace(this, Record);
  };
  Client.OnTimeout = [this](bool& StayConnected) {
    if (OnRemoteTimeout) OnRemoteTimeout(this, StayConnected);
  };
  Client.OnReconnect = [this](bool& Continue, bool& StopAsking) {
    if (OnRemoteReconnect) OnRemoteReconnect(this, Continue, StopAsking);
  };
  // Procedure progress is reported by the session manager, not by the client, and its text has to
  // be converted for the host.
  Client.SessionManager().OnProcedureProgress = [this](const std::string& Status,
                                                       std::uint16_t PercentDone, bool& Abort) {
    if (OnRemoteProcedureProgress)
      OnRemoteProcedureProgress(this, FrameworkText(Status), PercentDone, Abort);
  };
}

// Clears the six callbacks that WireRemoteEvents sets, so closing the manager afterwards no longer
// calls into this component.
void TMORVATSession::UnwireRemoteEvents(TMORVATRemoteSessionClient& Client) {
  Client.OnSend = nullptr;
  Client.OnReceive = nullptr;
  Client.OnTrace = nullptr;
  Client.OnTimeout = nullptr;
  Client.OnReconnect = nullptr;
  Client.SessionManager().OnProcedureProgress = nullptr;
}

// Null when the session is inactive, when its manager has no remote session, and when that is of
// another class. Callers rely on this instead of asking for the session type.
TMORVATRemoteSessionClient* TMORVATSession::RemoteClient() const {
  TMORVATSessionManager* manager = Manager();
  if (manager == nullptr) return nullptr;
  return dynamic_cast<TMORVATRemoteSessionClient*>(manager->RemoteSession());
}

void TMORVATSession::RemoveAllRemoteMemoryTables() {
  CheckActive();
  // A local session has no client, so the call does nothing there; an inactive one has already
  // raised.
  if (TMORVATRemoteSessionClient* client = RemoteClient()) client->RemoveAllRemoteMemoryTables();
}

TMORVATParam* TMORVATSession::RemoteParamByName(const std::u16string& Value) const {
  return FRemoteParams->ParamByName(Value);
}

// Packs the parameters into definitions, a record buffer and blobs, calls the procedure and loads
// its output into the same FRemoteParams. The caller's input is thus replaced by the result.
void TMORVATSession::CallRemoteProcedure(const std::u16string& ProcedureName) {
  CheckActive();
  const std::string name = EngineText(ProcedureName, "ProcedureName");
  std::vector<TMORVATFieldDefinition> definitions;
  std::uint16_t blobCount = 0;
  std::vector<std::string> blobs;
  std::vector<std::uint8_t> record;
  FRemoteParams->BuildParamDefinitions(definitions, blobCount, blobs, record);
  // The holders point into the strings of blobs, which must not change or go before the call is
  // over. An empty blob is passed as a null pointer.
  std::vector<TMORVATBlobHolder> holders;
  holders.reserve(blobs.size());
  for (const std::string& blob : blobs)
    holders.push_back(blob.empty() ? nullptr : blob.data());
  TMORVATRemoteSession* remote = Manager()->RemoteSession();
  // Without a remote session nothing is called, and the parameters are emptied so that the caller
  // does not read its own input as a result.
  if (remote == nullptr) {
    FRemoteParams->Clear();
    return;
  }
  const TMORVATParameterSet output =
      morvat::CallRemoteProcedure(*remote, name, definitions, record, holders);
  FRemoteParams->LoadParamDefinitions(output.Definitions, /*ReadValues=*/true, output.RecordBuffer,
                                      output.BlobHolders);
}

void TMORVATSession::SendProcedureProgress(const std::u16string& Status, std::uint16_t PercentDone,
                                           bool& Abort) {
  TMORVATSessionManager* manager = Manager();
  // Progress can only be sent from a session around a borrowed manager in an engine of type
  // server. Elsewhere the call returns quietly and Abort keeps the caller's value.
  if (manager == nullptr || !FAcquiredHandle || FEngineInstance->EngineType() != etServer) return;
  manager->DoProcedureProgress(EngineText(Status, "Status"), PercentDone, Abort);
}

// 0 means that there is no remote client, as in an inactive or a local session.
std::int32_t TMORVATSession::CurrentRemoteID() const {
  const TMORVATRemoteSessionClient* client = RemoteClient();
  return client != nullptr ? client->RemoteID() : 0;
}

// Prefers the name the client holds and falls back to the manager's when there is no client. An
// inactive session gives an empty text.
std::u16string TMORVATSession::CurrentRemoteUser() const {
  if (const TMORVATRemoteSessionClient* client = RemoteClient())
    return FrameworkText(client->UserName());
  const TMORVATSessionManager* manager = Manager();
  return manager != nullptr ? FrameworkText(manager->UserName()) : std::u16string();
}

// Also empty for an active session whose manager is not marked as inside the engine; Activate sets
// that mark on the managers it starts.
std::u16string TMORVATSession::CurrentServerUser() const {
  const TMORVATSessionManager* manager = Manager();
  if (manager == nullptr || !manager->InsideEngine()) return std::u16string();
  return FrameworkText(manager->UserName());
}

std::u16string TMORVATSession::CurrentServerUserAddress() const {
  const TMORVATSessionManager* manager = Manager();
  if (manager == nullptr || !manager->InsideEngine()) return std::u16string();
  return FrameworkText(manager->Address());
}

// Settings flow the other way than in Activate: the component takes over what the manager has.
// FAcquiredHandle makes Deactivate let go of the manager without closing it.
void TMORVATSession::AcquireHandle(TMORVATSessionManager* SessionManager) {
  FHandle.store(SessionManager, std::memory_order_release);
  FAcquiredHandle = true;
  {
    std::lock_guard<TMORVATCriticalSection> guard(FEngineInstance->SessionSection());
    // Written directly, since SetSessionName refuses a changed name in an active session and would
    // also look for duplicates.
    FSessionName = FrameworkText(SessionManager->Name());
  }
  FPrivateDir = FrameworkText(SessionManager->PrivateDirectory());
  FStrictChangeDetection = SessionManager->StrictChangeDetection();
  FForceBufferFlush = SessionManager->ForceBufferFlush();
  FLockRetryCount = SessionManager->LockRetries();
  FLockWaitTime = SessionManager->LockWait();
  FLockProtocol = SessionManager->LockProtocol();
  FProgressSteps = SessionManager->Progress();
  SessionManager->SetOnPassword([this] { return GetPassword(); });
}

// Guards the settings that are read once during activation and that a running session would not
// notice.
void TMORVATSession::CheckInactive() const {
  if (Active()) dataset::DatabaseError(messages::SessionActive, this);
}

// Raises instead of activating, unlike Handle and OpenDatabase. After it, callers use Manager()
// without testing for null.
void TMORVATSession::CheckActive() const {
  if (!Active()) dataset::DatabaseError(messages::SessionInactive, this);
}

// ---------------------------------------------------------------------------
// Naming

void TMORVATSession::SetSessionName(const std::u16string& Value) {
  if (Value == FSessionName) return;
  // An automatic name can be changed only by UpdateAutoSessionName, which raises the flag around
  // its call.
  if (FAutoSessionName && !FUpdatingAutoSessionName)
    dataset::DatabaseError(messages::AutoSessionActive, this);
  CheckInactive();
  CheckEngineText(Value, "SessionName");
  // Looked up and taken in one step: two sessions never get one name.
  std::lock_guard<TMORVATCriticalSection> guard(FEngineInstance->SessionSection());
  // Several sessions may have an empty name at once; Activate refuses to start such a session.
  if (!Value.empty()) {
    const TMORVATSession* other = FEngineInstance->FindSession(Value);
    if (other != nullptr && other != this)
      dataset::DatabaseErrorFmt(messages::SessionNameExists, {dataset::MessageText(Value)}, this);
  }
  FSessionName = Value;
}

// Lists the owner's other sessions, leaving this one out. Without an owner the list is empty.
std::vector<TMORVATSession*> TMORVATSession::OwnerSessions() const {
  std::vector<TMORVATSession*> sessions;
  if (Owner() == nullptr) return sessions;
  for (int i = 0; i < Owner()->ComponentCount(); ++i) {
    auto* session = dynamic_cast<TMORVATSession*>(Owner()->Components(i));
    if (session != nullptr && session != this) sessions.push_back(session);
  }
  return sessions;
}

void TMORVATSession::SetAutoSessionName(bool Value) {
  if (Value == FAutoSessionName) return;
  if (Value) {
    CheckInactive();
    // The counterpart of the constructor's check: that one keeps a new session away from an
    // automatically named one, this one refuses automatic naming beside other sessions.
    if (!OwnerSessions().empty()) dataset::DatabaseError(messages::AutoSessionOnly, this);
    FSessionNumber = FEngineInstance->AllocateSessionNumber();
    FAutoSessionName = true;
    try {
      UpdateAutoSessionName();
    } catch (...) {
      FAutoSessionName = false;
      // The exchange leaves -1 behind, so the number is given back once and not used again by this
      // session.
      FEngineInstance->ReleaseSessionNumber(std::exchange(FSessionNumber, -1));
      throw;
    }
  } else {
    // The name formed so far stays, but it can be set by hand again.
    FEngineInstance->ReleaseSessionNumber(std::exchange(FSessionNumber, -1));
    FAutoSessionName = false;
  }
}

void TMORVATSession::UpdateAutoSessionName() {
  FUpdatingAutoSessionName = true;
  try {
    // Counted from 1 for the reader: component Sess with number 0 becomes Sess_1.
    SetSessionName(Name() + u"_" + rtl::WideOf(std::to_string(FSessionNumber + 1)));
  } catch (...) {
    // Left up, the flag would let a name set by hand pass the check in SetSessionName.
    FUpdatingAutoSessionName = false;
    throw;
  }
  FUpdatingAutoSessionName = false;
  // The owner's database components follow the name (its datasets will too).
  if (Owner() == nullptr) return;
  for (int i = 0; i < Owner()->ComponentCount(); ++i) {
    auto* database = dynamic_cast<TMORVATDatabase*>(Owner()->Components(i));
    // Databases of the same owner get the new name whatever session they named before; those that
    // match apart from case are skipped.
    if (database != nullptr && !rtl::WideSameText(database->SessionName(), FSessionName))
      database->SetSessionName(FSessionName);
  }
}

void TMORVATSession::SetName(const std::u16string& NewName) {
  TComponent::SetName(NewName);
  // The component's name is the first part of the automatic session name, so that has to be formed
  // again.
  if (FAutoSessionName) UpdateAutoSessionName();
}

// ---------------------------------------------------------------------------
// Settings

std::u16string TMORVATSession::EngineVersion() const {
  return EngineVersionText;
}

// Assigning the value already stored is accepted in any state; only a real change raises in an
// active session.
template <class T>
void TMORVATSession::SetInactiveOnly(T& Field, const T& Value) {
  if (Value == Field) return;
  CheckInactive();
  Field = Value;
}

void TMORVATSession::SetInactiveOnlyText(std::u16string& Field, const std::u16string& Value,
                                         std::string_view Setting) {
  if (Value == Field) return;
  CheckInactive();
  // Checked before it is stored, so a text that is refused leaves the old value in place.
  CheckEngineText(Value, Setting);
  Field = Value;
}

// Stores the value, then passes it to the running manager through the given setter. An inactive
// session keeps it until Activate hands it on. T is deduced from the field, the value and the
// setter alike, so their types must agree exactly.
template <class T>
void TMORVATSession::SetLive(T& Field, T Value, void (TMORVATSessionManager::*HandOn)(T)) {
  Field = Value;
  if (TMORVATSessionManager* manager = Manager()) (manager->*HandOn)(Value);
}

void TMORVATSession::SetPrivateDir(const std::u16string& Value) {
  // Converted first, so a text that cannot be converted changes neither the property nor the
  // manager.
  const std::string directory = EngineText(Value, "PrivateDir");
  FPrivateDir = Value;
  if (TMORVATSessionManager* manager = Manager()) manager->SetPrivateDirectory(directory);
}

void TMORVATSession::SetProgressSteps(std::uint16_t Value) {
  // 100 is accepted, while 101 is dropped without an error and the old value stays.
  if (Value <= MaxProgressSteps)
    SetLive(FProgressSteps, Value, &TMORVATSessionManager::SetProgress);
}

void TMORVATSession::SetForceBufferFlush(bool Value) {
  SetLive(FForceBufferFlush, Value, &TMORVATSessionManager::SetForceBufferFlush);
}

void TMORVATSession::SetStrictChangeDetection(bool Value) {
  SetLive(FStrictChangeDetection, Value, &TMORVATSessionManager::SetStrictChangeDetection);
}

void TMORVATSession::SetLockRetryCount(std::uint8_t Value) {
  SetLive(FLockRetryCount, Value, &TMORVATSessionManager::SetLockRetries);
}

void TMORVATSession::SetLockWaitTime(std::uint16_t Value) {
  SetLive(FLockWaitTime, Value, &TMORVATSessionManager::SetLockWait);
}

void TMORVATSession::SetLockProtocol(TLockProtocol Value) {
  SetLive(FLockProtocol, Value, &TMORVATSessionManager::SetLockProtocol);
}

// Activate decides by the type whether a client is made, so a running session cannot switch.
void TMORVATSession::SetSessionType(TSessionType Value) {
  SetInactiveOnly(FSessionType, Value);
}

void TMORVATSession::SetRemoteEncryption(bool Value) {
  SetInactiveOnly(FRemoteEncryption, Value);
}

void TMORVATSession::SetRemoteEncryptionPassword(const std::u16string& Value) {
  SetInactiveOnlyText(FRemoteEncryptionPassword, Value, "RemoteEncryptionPassword");
}

void TMORVATSession::SetRemoteHost(const std::u16string& Value) {
  SetInactiveOnlyText(FRemoteHost, Value, "RemoteHost");
}

void TMORVATSession::SetRemoteAddress(const std::u16string& Value) {
  SetInactiveOnlyText(FRemoteAddress, Value, "RemoteAddress");
}

void TMORVATSession::SetRemotePort(std::int32_t Value) {
  SetInactiveOnly(FRemotePort, Value);
}

void TMORVATSession::SetRemoteService(const std::u16string& Value) {
  SetInactiveOnlyText(FRemoteService, Value, "RemoteService");
}

// A name the user changes in OnRemoteLogin goes to the client and is not written back to this
// property.
void TMORVATSession::SetRemoteUser(const std::u16string& Value) {
  SetInactiveOnlyText(FRemoteUser, Value, "RemoteUser");
}

void TMORVATSession::SetRemotePassword(const std::u16string& Value) {
  SetInactiveOnlyText(FRemotePassword, Value, "RemotePassword");
}

void TMORVATSession::SetRemoteCompression(std::uint8_t Value) {
  // A level above 9 would not fit the compression byte's digit.
  if (Value > MaxRemoteCompression) return;
  FRemoteCompression = Value;
  // Reaches a connected client at once; otherwise ActivateRemote passes the stored value on.
  if (TMORVATRemoteSessionClient* client = RemoteClient()) client->SetCompression(Value);
}

void TMORVATSession::SetRemoteTrace(bool Value) {
  FRemoteTrace = Value;
  if (TMORVATRemoteSessionClient* client = RemoteClient()) client->SetTracing(Value);
}

void TMORVATSession::SetRemoteTimeout(std::uint16_t Value) {
  FRemoteTimeout = std::max(Value, MinRemoteTimeout);
  // Hands on the raised value, not the one given, so property and client agree.
  if (TMORVATRemoteSessionClient* client = RemoteClient()) client->SetTimeOut(FRemoteTimeout);
}

void TMORVATSession::SetRemotePing(bool Value) {
  FRemotePing = Value;
  if (TMORVATRemoteSessionClient* client = RemoteClient()) client->SetPing(Value);
}

void TMORVATSession::SetRemotePingInterval(std::uint16_t Value) {
  FRemotePingInterval = std::max(Value, MinRemotePingInterval);
  if (TMORVATRemoteSessionClient* client = RemoteClient())
    client->SetPingInterval(FRemotePingInterval);
}

// ---------------------------------------------------------------------------
// Databases

void TMORVATSession::AddDatabase(TMORVATDatabase* Database) {
  std::lock_guard<TMORVATCriticalSection> guard(FDatabaseSection);
  FDatabases.push_back(Database);
  // The database watches the session for its removal. Databases of other
  // threads bind to the default session too: the session's list of
  // watchers changes under the section.
  Database->FreeNotification(this);
}

void TMORVATSession::RemoveDatabase(TMORVATDatabase* Database) {
  std::lock_guard<TMORVATCriticalSection> guard(FDatabaseSection);
  // Does nothing when the database is not listed.
  FDatabases.erase(std::remove(FDatabases.begin(), FDatabases.end(), Database), FDatabases.end());
  Database->RemoveFreeNotification(this);
}

TMORVATDatabase* TMORVATSession::FindDatabase(std::u16string_view DatabaseName) const {
  std::u16string name(DatabaseName);
  // Only the name asked for is changed: data/shop finds a database stored as data\shop, but the
  // stored names are compared as they stand.
  std::replace(name.begin(), name.end(), u'/', u'\\');
  std::lock_guard<TMORVATCriticalSection> guard(FDatabaseSection);
  for (TMORVATDatabase* database : FDatabases) {
    // A permanent database without a name is passed over, so an empty name cannot pick one by
    // chance.
    if (database->DatabaseName().empty() && !database->Temporary()) continue;
    if (rtl::WideSameText(database->DatabaseName(), name)) return database;
  }
  return nullptr;
}

TMORVATDatabase* TMORVATSession::GetDatabase(int Index) const {
  std::lock_guard<TMORVATCriticalSection> guard(FDatabaseSection);
  // The count may have changed since the caller asked DatabaseCount, because each call takes the
  // section on its own.
  if (Index < 0 || static_cast<std::size_t>(Index) >= FDatabases.size())
    throw dataset::EComponentError("List index out of bounds (" + std::to_string(Index) + ")");
  return FDatabases[static_cast<std::size_t>(Index)];
}

int TMORVATSession::DatabaseCount() const {
  std::lock_guard<TMORVATCriticalSection> guard(FDatabaseSection);
  return static_cast<int>(FDatabases.size());
}

void TMORVATSession::GetDatabaseNames(rtl::TStrings& List) const {
  // Collected in a local list so that the caller's list, and any handler attached to it, is
  // changed only after the section is released.
  rtl::TWideStringList names;
  names.SetSorted(true);
  {
    std::lock_guard<TMORVATCriticalSection> guard(FDatabaseSection);
    for (const TMORVATDatabase* database : FDatabases)
      if (!database->Temporary()) names.Add(database->DatabaseName());
  }
  List.Assign(names);
}

// Finds a database by name or makes a temporary one, opens it and adds a reference, which one call
// of CloseDatabase gives back.
TMORVATDatabase* TMORVATSession::OpenDatabase(const std::u16string& DatabaseName) {
  SetActive(true);
  TMORVATDatabase* database = nullptr;
  {
    std::u16string name(DatabaseName);
    std::replace(name.begin(), name.end(), u'/', u'\\');
    std::lock_guard<TMORVATCriticalSection> guard(FDatabaseSection);
    for (TMORVATDatabase* bound : FDatabases) {
      if (rtl::WideSameText(bound->DatabaseName(), name)) {
        database = bound;
        break;
      }
    }
  }
  if (database == nullptr) {
    // Held by the pointer until Open has worked, so a failure on the way frees it. After the
    // release it lives on as the session's component.
    auto made = std::make_unique<TMORVATDatabase>(this);
    made->SetTemporary(true);
    made->SetDatabaseName(DatabaseName);
    const std::string name = EngineText(DatabaseName, "DatabaseName");
    // A remote session passes the name on for the server to find. In a local one, a name with a
    // path serves as the directory too, unless it names a memory database.
    if (FSessionType == stRemote)
      made->SetRemoteDatabase(DatabaseName);
    else if (NameIncludesPath(name) && !IsMemoryDatabaseName(name))
      made->SetDirectory(DatabaseName);
    made->SetKeepConnection(KeepConnections);
    made->Open();
    database = made.release();
  } else {
    database->Open();
  }
  // Counted after opening, so a failed open leaves no reference behind.
  database->IncRefCount();
  return database;
}

void TMORVATSession::CloseDatabase(TMORVATDatabase* Database) {
  // Surplus calls are ignored, so the count does not fall below zero.
  if (Database == nullptr || Database->RefCount() <= 0) return;
  Database->DecRefCount();
  // After two opens the first close takes the count from 2 to 1 and stops here; the second reaches
  // 0 and ends the database, unless its connection is to be kept.
  if (Database->RefCount() != 0 || Database->KeepConnection()) return;
  if (!Database->Temporary())
    Database->Close();
  else if (!Database->Destroying())
    delete Database;
}

// Frees the temporary databases that nobody uses but that KeepConnection has left open. Permanent
// ones stay as they are.
void TMORVATSession::DropConnections() {
  std::lock_guard<TMORVATCriticalSection> guard(FDatabaseSection);
  for (std::size_t i = FDatabases.size(); i-- > 0;) {
    if (i >= FDatabases.size()) continue;
    TMORVATDatabase* database = FDatabases[i];
    if (database->Temporary() && database->RefCount() == 0) delete database;
  }
}

void TMORVATSession::GetTableNames(const std::u16string& DatabaseName, rtl::TStrings& List) {
  TUpdateBracket bracket(List);
  List.Clear();
  // Has to be asked before OpenDatabase, which would make the missing database itself.
  const bool existed = FindDatabase(DatabaseName) != nullptr;
  TMORVATDatabase* database = OpenDatabase(DatabaseName);
  // Runs as a destructor, so the reference is given back even when the listing raises.
  struct TRelease {
    TMORVATSession& Session;
    TMORVATDatabase* Database;
    bool Made;
    ~TRelease() {
      // A temporary database made only for the listing goes again.
      if (Made && Database->Temporary() && Database->RefCount() == 1)
        delete Database;
      else
        Session.CloseDatabase(Database);
    }
  } release{*this, database, !existed};
  rtl::TStringList names;
  database->Handle()->ListTableNames(names);
  for (int i = 0; i < names.Count(); ++i)
    List.Add(FrameworkText(names[i]));
}

// ---------------------------------------------------------------------------
// Passwords

void TMORVATSession::AddPassword(const std::u16string& Password) {
  // The password goes to the session manager and not into a property, so there must be an active
  // one to take it.
  CheckActive();
  Manager()->AddPassword(EngineText(Password, "Password"));
}

void TMORVATSession::RemovePassword(const std::u16string& Password) {
  CheckActive();
  Manager()->DeletePassword(EngineText(Password, "Password"));
}

void TMORVATSession::RemoveAllPasswords() {
  CheckActive();
  Manager()->DeleteAllPasswords();
}

// Answers the engine's request for a password: the host's handler decides if there is one,
// otherwise the installed dialog does, and without either the answer is no.
bool TMORVATSession::GetPassword() {
  if (OnPassword) {
    // Starts as false, so a handler has to agree explicitly, unlike in OnRemoteLogin.
    bool proceed = false;
    OnPassword(this, proceed);
    return proceed;
  }
  // An engine of type server does not get as far as the dialog, so a request on a connection's
  // thread does not wait for someone at the server's screen.
  if (FEngineInstance->EngineType() == etServer) return false;
  if (const dataset::TPasswordDialog& dialog = dataset::PasswordDialog()) return dialog(*this);
  return false;
}

}  // namespace morvat
