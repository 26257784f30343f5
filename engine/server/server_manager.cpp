/*
 * Runs the two listeners of a database server, the main one and the administrators', and keeps the
 * table of sessions that their connections attach to, leave and take up again. The constructor's
 * hooks give a listener its connection threads, which reach their sessions through the methods
 * here by handle. FSessionsLock guards the table, and each session has a lock of its own, which is
 * only tried, not waited for, while the table is held. A logged-in session whose connection drops
 * stays in the table as dead until its client reconnects or a sweep by RemoveDeadSessions frees
 * it. Timers and listeners end before the sessions are freed.
 */
#include "engine/server/server_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <typeinfo>
#include <utility>

#include "engine/base/locale_compare.h"
#include "engine/base/name_helpers.h"
#include "engine/base/text_helpers.h"
#include "engine/remote/message_codec.h"
#include "engine/server/server_thread.h"
#include "engine/storage/file_registry.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/string_list.h"

namespace morvat {

namespace {

constexpr std::string_view ConfigFileExtension = ".scf";

// The configuration file's name: the given one, trimmed, with the extension
// added unless it has it.
std::string ServerConfigFileName(std::string_view Given) {
  const std::string_view name = Trim(Given);
  // A blank name gives the default as it stands, without the extension test below.
  if (name.empty()) return std::string(DefaultConfigFileName);
  const std::string_view bare = ExtractFileName(name);
  // The dot is sought in the file's own name, so that one in a folder's name does not count:
  // "conf.d/main" becomes "conf.d/main.scf", "main.SCF" stays as it is and "main.cfg" becomes
  // "main.cfg.scf".
  const std::size_t dot = bare.rfind('.');
  if (dot != std::string_view::npos &&
      CompareTextNoCase(bare.substr(dot), ConfigFileExtension) == 0)
    return std::string(name);
  return std::string(name) + std::string(ConfigFileExtension);
}

// Keeps the first exception of a run of steps that must all be tried.
class TFirstFailure {
 public:
  template <class TStep>
  void Try(TStep&& Step) {
    // Catches whatever the step throws, so the caller's next step runs in any case. The caller
    // must end with RaiseIfAny or look at Failure, or the exception is lost.
    try {
      Step();
    } catch (...) {
      if (!FFailure) FFailure = std::current_exception();
    }
  }
  void RaiseIfAny() const {
    if (FFailure) std::rethrow_exception(FFailure);
  }
  std::exception_ptr Failure() const { return FFailure; }

 private:
  std::exception_ptr FFailure;
};

// An exception pointer can only be read by throwing it again. Failure must not be null, as
// rethrowing a null pointer is undefined; the sweep tests it before it calls.
std::string ExceptionText(std::exception_ptr Failure) {
  try {
    std::rethrow_exception(Failure);
  } catch (const std::exception& E) {
    return E.what();
  } catch (...) {
    return "Unknown exception";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

TMORVATServerManager::TMORVATServerManager(TMORVATEngineManager& EngineManager,
                                           const TMORVATServerSettings& Settings)
    : FEngineManager(EngineManager),
      FName(Settings.ServerName),
      FDescription(Settings.ServerDescription),
      FConfigFileName(ServerConfigFileName(Settings.ConfigFileName)),
      FConfigPassword(Settings.ConfigPassword.empty() ? std::string(DefaultConfigPassword)
                                                      : Settings.ConfigPassword),
      FMainAddress(Settings.MainAddress),
      FMainPort(Settings.MainPort),
      FMainThreadCacheSize(Settings.MainThreadCacheSize),
      FAdminAddress(Settings.AdminAddress),
      FAdminPort(Settings.AdminPort),
      FAdminThreadCacheSize(Settings.AdminThreadCacheSize),
      FMainServer(std::make_unique<TMORVATServerSocketWrapper>()),
      FAdminServer(std::make_unique<TMORVATServerSocketWrapper>()),
      FEncryptedOnly(Settings.EncryptedOnly),
      FEncryptionPassword(Settings.EncryptionPassword),
      FEncryptionDigest(MD5DigestString(Settings.EncryptionPassword)) {
  // Setting the hooks opens no port: that waits for StartListener. They capture this, which holds
  // because the manager owns both listeners.
  FMainServer->OnGetThread = [this](TMORVATServerSocketWrapper* Listener,
                                    TMORVATServerClientThread*& Thread) {
    Thread = CreateServerThread(Listener);
  };
  FAdminServer->OnGetThread = [this](TMORVATServerSocketWrapper* Listener,
                                     TMORVATServerClientThread*& Thread) {
    Thread = CreateAdminThread(Listener);
  };
  // The cipher state is prepared once, from the MD5 digest of the encryption password, and then
  // serves as the pattern for the codecs and for the login buffers.
  FEngineManager.CryptoInit(FEncryptionDigest.Bytes.data(),
                            static_cast<std::int32_t>(FEncryptionDigest.Bytes.size()),
                            FEncryptionData, FEncryptionDataBytes);

  // The file name and the password have to be set before ReadFromFile, which takes neither as an
  // argument. The timers below depend on what was read.
  FConfiguration = std::make_unique<TMORVATServerConfiguration>(this);
  FConfiguration->SetConfigFileName(FConfigFileName);
  FConfiguration->SetPassword(FConfigPassword);
  FConfiguration->ReadFromFile();
  FConfiguration->CheckTemporaryDirectory();

  FDeadSessionTimer.SetOnTimer([this](TMORVATBaseObject*) {
    try {
      RemoveDeadSessions();
    } catch (...) {
      // The next tick sweeps again; the timer's thread goes on.
    }
  });
  // Set before the timer is enabled, so that its first tick already follows the configured
  // interval. The call takes FTimerLock itself, so the block below may lock it only afterwards.
  SetDeadSessionTimerInterval(FConfiguration->DeadSessionInterval());
  {
    std::lock_guard<std::mutex> timer(FTimerLock);
    FDeadSessionTimer.SetEnabled(true);
  }
  // Started last, as a scheduled event may reach the configuration and this manager as soon as the
  // timer runs.
  FScheduledEventTimer = std::make_unique<TMORVATScheduledEventTimer>(*FConfiguration, this);
  FScheduledEventTimer->Start();
}

// Ends first whatever could still reach the sessions or the configuration: the timers, then the
// listeners with their connection threads. Exceptions of the listeners' steps are held back here,
// since one that left a destructor would end the process.
TMORVATServerManager::~TMORVATServerManager() {
  {
    std::lock_guard<std::mutex> timer(FTimerLock);
    FDeadSessionTimer.SetEnabled(false);
  }
  // The events that run still write the configuration: they end first.
  FScheduledEventTimer->Stop();
  try {
    StopMainServer();
  } catch (...) {
    // Logged; the listener is closed below in any case.
  }
  try {
    StopAdminServer();
  } catch (...) {
    // Logged; the listener is closed below in any case.
  }
  // No connection thread may be left to reach the sessions.
  for (TMORVATServerSocketWrapper* listener : {FMainServer.get(), FAdminServer.get()}) {
    try {
      listener->Disconnect();
    } catch (...) {
      // Nothing is left listening either way.
    }
  }
  {
    std::unique_lock<std::shared_mutex> sessions(FSessionsLock);
    FSessions.FreeObjects();
    FSessionCount = 0;
    FServerSessionCount = 0;
  }
  // Written after the events and the connections have ended, so that their last changes are in the
  // file.
  FConfiguration->WriteToFile();
}

void TMORVATServerManager::CopyCipherState(TMORVATMessageCodec& Codec) const {
  Codec.SetCipherState(FEncryptionData.get(), FEncryptionDataBytes);
}

// Decrypts the buffer in place with a private copy of the cipher state. FEncryptionData is shared
// by the connection threads and has to stay as the constructor left it, whatever Decrypt does to
// the state it is given. A buffer of fewer than 8 bytes is left as it is, without an error.
void TMORVATServerManager::DecryptLoginBuffer(void* Buffer, std::int32_t Size) const {
  if (Size < 8) return;
  // At least one byte is asked for, because malloc may answer a request for none with null, which
  // the next line would take for a lack of memory.
  TMORVATMemoryPtr state(std::malloc(static_cast<std::size_t>(std::max(FEncryptionDataBytes, 1))));
  if (state == nullptr) throw std::bad_alloc();
  std::memcpy(state.get(), FEncryptionData.get(), static_cast<std::size_t>(FEncryptionDataBytes));
  FEngineManager.Decrypt(state.get(), Buffer, Size);
}

// Counts the connections not yet logged in, by listener and address together, so that the two
// servers' counts stay apart. Each true must be matched by one ReleaseUnlogged, and a refusal by
// none, or the count drifts from the connections that are there.
bool TMORVATServerManager::AdmitUnlogged(bool Admin, const std::string& Address) {
  std::lock_guard<std::mutex> lock(FUnloggedLock);
  std::int32_t& count = FUnlogged[{Admin, Address}];
  if (count >= MaxUnloggedPerAddress) return false;
  ++count;
  return true;
}

void TMORVATServerManager::ReleaseUnlogged(bool Admin, const std::string& Address) {
  std::lock_guard<std::mutex> lock(FUnloggedLock);
  const auto found = FUnlogged.find({Admin, Address});
  if (found == FUnlogged.end()) return;
  // An address leaves the map with its last connection; otherwise the map would grow with every
  // address that ever connected.
  if (--found->second <= 0) FUnlogged.erase(found);
}

std::int32_t TMORVATServerManager::UnloggedConnections(bool Admin, const std::string& Address) {
  std::lock_guard<std::mutex> lock(FUnloggedLock);
  // Looked up with find, as the index operator would add an entry just for asking.
  const auto found = FUnlogged.find({Admin, Address});
  return found == FUnlogged.end() ? 0 : found->second;
}

TMORVATBaseServerThread* TMORVATServerManager::CreateServerThread(
    TMORVATServerSocketWrapper* Listener) {
  return NewThread<TMORVATServerThread>(*this, Listener);
}

TMORVATBaseServerThread* TMORVATServerManager::CreateAdminThread(
    TMORVATServerSocketWrapper* Listener) {
  return NewThread<TMORVATAdminThread>(*this, Listener);
}

void TMORVATServerManager::RaiseServerError(TMORVATErrorCode ErrorCode, TMORVATErrorNames Names) {
  // Names is the caller's record by value, so filling in the server's name changes nothing outside
  // this call.
  Names.RemoteName = FName;
  FEngineManager.RaiseError(ErrorCode, Names);
}

// ---------------------------------------------------------------------------
// Listeners

std::string TMORVATServerManager::ListenerText(std::string_view Address, std::int32_t Port) {
  return (Address.empty() ? std::string("all addresses") : "address " + std::string(Address)) +
         " and port " + std::to_string(Port);
}

// Starting a listener that already runs does nothing. FListenerLock is held from the test to the
// change of state, so a start and a stop cannot overlap, and the state changes only after Listen
// has returned: a start that fails leaves the server stopped and can be tried again.
void TMORVATServerManager::StartListener(bool Admin) {
  const std::string what = Admin ? "admin server" : "server";
  try {
    {
      std::lock_guard<std::mutex> listeners(FListenerLock);
      if (Admin ? FAdminRunning : !FStopped.load()) return;
      const std::string& address = Admin ? FAdminAddress : FMainAddress;
      const std::int32_t port = Admin ? FAdminPort : FMainPort;
      LogEvent({.EventType = leServerStart,
                .Text = "Starting " + what + " on " + ListenerText(address, port)});
      TMORVATServerSocketWrapper& listener = Admin ? *FAdminServer : *FMainServer;
      listener.SetThreadCacheSize(Admin ? FAdminThreadCacheSize : FMainThreadCacheSize);
      listener.Listen({}, address, {}, port);
      // The administrators' listener leaves here: the start time and the host's ServerStart belong
      // to the main server alone.
      if (Admin) {
        FAdminRunning = true;
        return;
      }
      // The start time is set before FStopped is cleared. GetUpTime reads both without the lock,
      // FStopped first, and would otherwise measure a running server from an earlier start.
      FStartTime = FEngineManager.Clock().Now();
      FStopped = false;
    }
    // The host hears of it outside the lock: its handler may ask for the
    // server's state.
    FEngineManager.ServerStart();
  } catch (const std::exception& E) {
    LogEvent({.Category = lcError,
              .EventType = leServerStart,
              .Text = "Internal error starting " + what + " [" + E.what() + "]"});
    throw;
  }
}

void TMORVATServerManager::StopListener(bool Admin) {
  const std::string what = Admin ? "admin server" : "server";
  try {
    {
      std::lock_guard<std::mutex> listeners(FListenerLock);
      if (Admin ? !FAdminRunning : FStopped.load()) return;
      const std::string& address = Admin ? FAdminAddress : FMainAddress;
      const std::int32_t port = Admin ? FAdminPort : FMainPort;
      LogEvent({.EventType = leServerStop,
                .Text = "Stopping " + what + " on " + ListenerText(address, port)});
      if (Admin) {
        // Marked as stopped before the listener is closed, here and for the main server below. If
        // Disconnect throws, a second stop returns at once, which is why the destructor calls
        // Disconnect itself afterwards.
        FAdminRunning = false;
        FAdminServer->Disconnect();
        return;
      }
      FStopped = true;
      FMainServer->Disconnect();
    }
    FEngineManager.ServerStop();
  } catch (const std::exception& E) {
    LogEvent({.Category = lcError,
              .EventType = leServerStop,
              .Text = "Internal error stopping " + what + " [" + E.what() + "]"});
    throw;
  }
}

void TMORVATServerManager::StartMainServer() {
  StartListener(/*Admin=*/false);
}

void TMORVATServerManager::StopMainServer() {
  StopListener(/*Admin=*/false);
}

void TMORVATServerManager::StartAdminServer() {
  StartListener(/*Admin=*/true);
}

void TMORVATServerManager::StopAdminServer() {
  StopListener(/*Admin=*/true);
}

// ---------------------------------------------------------------------------
// Log

void TMORVATServerManager::LogEvent(const TMORVATLogEntry& Event) {
  // The host's handler, taken once: without one (or on an engine that is no
  // server) no record is built at all.
  const TMORVATServerLogEventEvent hook =
      FEngineManager.HookCopy(FEngineManager.ServerHooks().OnServerLogEvent);
  if (!hook || !FEngineManager.IsServer()) return;
  // Each thread builds its records in one record of its own, every member
  // written each time; a text is written only when it differs from the one
  // the thread's last record had (a connection's user, address and request
  // names repeat), as writing one clears all of its characters. No record is
  // shared, so no lock is taken here: the host's handler is called from
  // several threads at once, as it must allow. A record logged by the
  // handler itself is built apart, leaving the one the handler holds.
  thread_local TMORVATLogRecord threadRecord;
  thread_local bool building = false;
  std::optional<TMORVATLogRecord> nested;
  TMORVATLogRecord& record = building ? nested.emplace() : threadRecord;
  // Puts the flag back to its former value even when the host's handler throws. For a nested
  // record that value is true, so the outer one still counts as being built.
  struct TBuilding {
    bool& Flag;
    const bool Was;
    ~TBuilding() { Flag = Was; }
  } mark{building, building};
  building = true;
  const auto put = [](auto& Field, std::string_view Text) {
    // The comparison is with the text as the field can hold it, cut to Width - 1 characters. With
    // a Width of 11, a field that holds "Connection" already matches "Connection closed" and is
    // not written again; compared whole, a text too long would be written every time.
    if (Field.View() != Text.substr(0, std::min(Text.size(), Field.Width - 1))) Field.Assign(Text);
  };
  // Stamped to the system's tick: the precise time costs more than the
  // rest of the record.
  record.DateTime = Event.Time != 0 ? Event.Time : FEngineManager.Clock().CoarseNow();
  record.Category = Event.Category;
  record.EventType = Event.EventType;
  put(record.Text, Event.Text);
  record.ServerVersion = Event.ServerVersion;
  record.ClientVersion = Event.ClientVersion;
  put(record.ClientAddress, Event.Address);
  record.ClientEncrypted = Event.Encrypted;
  put(record.ClientUser, Event.UserName);
  // The request's constant name is looked up only for another request.
  thread_local bool threadNamed = false;
  // A thread's first record has no name yet, though its request code may happen to equal the
  // event's. This flag forces the lookup then, and a nested record is always looked up.
  const bool named = &record == &threadRecord && threadNamed;
  if (!named || record.ClientRequest != Event.RequestCode)
    put(record.ClientRequestName,
        TMORVATEngineManager::TranslateRequestConstant(Event.RequestCode));
  // Stored only after the comparison above, which needs the code of the thread's previous record.
  record.ClientRequest = Event.RequestCode;
  if (&record == &threadRecord) threadNamed = true;
  record.ClientThread = Event.ThreadID;
  record.ClientSession = Event.SessionHandle;
  // The thread's next event overwrites this record, so a handler that wants to keep it has to copy
  // it.
  hook(record);
}

std::int32_t TMORVATServerManager::GetLogCount() {
  std::lock_guard<TMORVATCriticalSection> section(FLogSection);
  return FEngineManager.GetServerLogCount();
}

void TMORVATServerManager::GetLogRecord(std::int32_t Number, TMORVATLogRecord& LogRecord) {
  std::lock_guard<TMORVATCriticalSection> section(FLogSection);
  // Emptied first, so that the caller finds no remains of an earlier record if the host fills in
  // nothing. The count and a record are read under separate locks, so the log may change between
  // the two calls.
  LogRecord = TMORVATLogRecord();
  FEngineManager.GetServerLogRecord(Number, LogRecord);
}

void TMORVATServerManager::LogServerEvent(TLogCategory Category, TLogEventType EventType,
                                          const std::string& Text) {
  LogEvent({.Category = Category, .EventType = EventType, .Text = Text});
}

void TMORVATServerManager::ServerScheduledEvent(const std::string& EventName, bool& Completed) {
  FEngineManager.ServerScheduledEvent(EventName, Completed);
}

void TMORVATServerManager::LogSessionEvent(TLogCategory Category, TLogEventType EventType,
                                           const TMORVATBaseSession& Session,
                                           std::string_view Text) {
  const TMORVATBaseServerThread* thread = Session.Thread();
  const std::string userName = Session.UserName();
  // A session without a connection is logged with the address it last had, and below with thread
  // 0. The removal of a dead session can thus still be traced to its client.
  const std::string address = Session.Connected() ? Session.UserAddress() : Session.LastAddress();
  LogEvent({.Category = Category,
            .EventType = EventType,
            .SessionHandle = Session.Handle(),
            .ThreadID = thread != nullptr ? thread->ThreadID() : 0,
            .UserName = userName,
            .Encrypted = Session.IsEncrypted(),
            .Address = address,
            .UniqueID = Session.UserUniqueID(),
            .ClientVersion = Session.ClientVersion(),
            .Text = Text});
}

// ---------------------------------------------------------------------------
// The session table

bool TMORVATServerManager::IsKind(const TMORVATBaseSession* Session, bool Admin) {
  // A session of either class itself, as a rule, is told by its type alone.
  const std::type_info& type = typeid(*Session);
  if (type == typeid(TMORVATServerSession)) return !Admin;
  if (type == typeid(TMORVATAdminSession)) return Admin;
  // The slower casts serve classes derived from the two. Session must not be null, as typeid of a
  // null object throws.
  return Admin ? dynamic_cast<const TMORVATAdminSession*>(Session) != nullptr
               : dynamic_cast<const TMORVATServerSession*>(Session) != nullptr;
}

// Finds a session by handle and kind and, with Lock, returns it locked: the caller must then
// unlock or free it. An unknown handle, the other kind or a wrong identity gives null, while a
// session that stays busy for SessionLockWait raises ErrSessionLock. The table is searched anew in
// each round, as the session may be freed while no lock is held.
TMORVATBaseSession* TMORVATServerManager::FindSession(std::int32_t Handle, bool Admin,
                                                      const TSessionIdentity* Identity, bool Cancel,
                                                      bool Lock) {
  TMORVATClock& clock = FEngineManager.Clock();
  std::uint32_t start = 0;
  for (bool first = true;; first = false) {
    {
      std::shared_lock<std::shared_mutex> sessions(FSessionsLock);
      auto* session = static_cast<TMORVATBaseSession*>(FSessions.FindObject(Handle));
      if (session == nullptr || !IsKind(session, Admin)) return nullptr;
      // Without Lock the identity is not looked at and the pointer comes back unguarded; the
      // caller must know by other means that the session is not freed meanwhile.
      if (!Lock) return session;
      // A wrong identity finds no session, busy or not: a guess neither
      // waits for the session's lock nor learns that it is in use.
      if (Identity != nullptr &&
          !session->MatchesIdentity(Identity->UniqueID, Identity->Process, Identity->ThreadValue))
        return nullptr;
      // Tried while the table is still held, so that FreeSession cannot delete the session between
      // the search and the lock. Waiting here instead would be a deadlock: the holder may itself
      // need the table exclusively to free the session.
      if (session->TryLock()) {
        // Tested again under the lock, because the identity may have changed since the first look.
        if (Identity == nullptr ||
            session->MatchesIdentity(Identity->UniqueID, Identity->Process, Identity->ThreadValue))
          return session;
        session->Unlock();
        return nullptr;
      }
      // Asks the holder to break off its work, so that the lock comes free sooner. This is
      // repeated in each round until the lock is got or the wait runs out.
      if (Cancel &&
          (Identity == nullptr ||
           session->MatchesIdentity(Identity->UniqueID, Identity->Process, Identity->ThreadValue)))
        session->CancelProgress();
    }
    // The wait is timed from the first try that failed.
    if (first) start = clock.TickCount();
    // The table's lock is released by now, so a holder that waits for it can go on.
    clock.Yield();
    if (clock.TickCount() - start >= SessionLockWait)
      FEngineManager.RaiseError(ErrSessionLock, {.SessionID = Handle});
  }
}

void TMORVATServerManager::AddSession(TMORVATBaseSession* Session) {
  std::unique_lock<std::shared_mutex> sessions(FSessionsLock);
  // Added before the counts are raised, so that an exception here leaves them in step with the
  // table. FSessionCount covers both kinds, FServerSessionCount the main server's alone.
  FSessions.AddObject(Session);
  ++FSessionCount;
  if (IsKind(Session, /*Admin=*/false)) ++FServerSessionCount;
}

// The callers here hold the session's lock. Other threads only try that lock, and only under the
// table's, so once the session is out of the table nobody can reach it or be waiting on it, and it
// can be deleted without the table's lock.
void TMORVATServerManager::FreeSession(TMORVATBaseSession* Session) {
  {
    std::unique_lock<std::shared_mutex> sessions(FSessionsLock);
    // The counts go down only if the session was really in the table. Its kind has to be read
    // before the delete.
    if (FSessions.RemoveObject(Session)) {
      --FSessionCount;
      if (IsKind(Session, /*Admin=*/false)) --FServerSessionCount;
    }
  }
  delete Session;
}

// Takes ownership of Session: the pointer below frees it until the table has it. On success the
// session is left locked, and unlocking it falls to the caller; on failure it is freed and the
// exception passed on.
void TMORVATServerManager::ConnectSession(TMORVATBaseSession* Session,
                                          TMORVATBaseServerThread& Thread) {
  std::unique_ptr<TMORVATBaseSession> made(Session);
  Session->SetClientVersion(Thread.ClientVersion());
  Session->SetClientEncrypted(Thread.ClientEncrypted());
  // Locked before it enters the table, so that no other thread can take it up half connected. No
  // one else knows the session yet, so the try does not meet a holder.
  Session->TryLock();
  AddSession(Session);
  made.release();
  try {
    Session->Connect(&Thread);
    Session->DisplayConnect();
  } catch (...) {
    // Cleared before the session is freed, so that the thread is not left with the handle of a
    // session that is gone.
    Thread.SetSessionHandle(0);
    FreeSession(Session);
    throw;
  }
}

TMORVATServerSession* TMORVATServerManager::ConnectServerSession(TMORVATBaseServerThread& Thread) {
  bool crowded;
  {
    std::shared_lock<std::shared_mutex> sessions(FSessionsLock);
    // If MaxSessions were 1000 and MinFreeSessions 50, then 951 sessions would leave 49 places and
    // call for a sweep, and 950 would not. The sweep runs after this block, because it takes the
    // same lock exclusively.
    crowded = MaxSessions - FSessionCount < MinFreeSessions;
  }
  // Clients that connect, log in and drop again fill the table with dead
  // sessions faster than the timer sweeps them.
  if (crowded) RemoveDeadSessions();
  auto* session = new TMORVATServerSession(*this);
  ConnectSession(session, Thread);
  return session;
}

TMORVATAdminSession* TMORVATServerManager::ConnectAdminSession(TMORVATBaseServerThread& Thread) {
  auto* session = new TMORVATAdminSession(*this);
  ConnectSession(session, Thread);
  return session;
}

// Reports a session that stays busy as null, just like one that does not exist; other errors pass
// through. The holder is not asked to cancel. With Lock, a session returned must be unlocked by
// the caller.
TMORVATServerSession* TMORVATServerManager::AcquireServerSession(std::int32_t Handle, bool Lock) {
  try {
    return static_cast<TMORVATServerSession*>(
        FindSession(Handle, /*Admin=*/false, nullptr, /*Cancel=*/false, Lock));
  } catch (const EMORVATEngineError& E) {
    if (E.ErrorCode() != ErrSessionLock) throw;
    return nullptr;
  }
}

TMORVATAdminSession* TMORVATServerManager::AcquireAdminSession(std::int32_t Handle, bool Lock) {
  try {
    return static_cast<TMORVATAdminSession*>(
        FindSession(Handle, /*Admin=*/true, nullptr, /*Cancel=*/false, Lock));
  } catch (const EMORVATEngineError& E) {
    if (E.ErrorCode() != ErrSessionLock) throw;
    return nullptr;
  }
}

bool TMORVATServerManager::ReconnectSession(TMORVATBaseServerThread& Thread, std::int32_t Handle,
                                            bool Admin, TMORVATBaseSession*& Session) {
  Session = nullptr;
  if (Handle == 0) return false;
  // The client has to present the same unique id, process and thread as the session holds; the
  // handle alone does not find it.
  const TSessionIdentity identity{Thread.ClientUniqueID(), Thread.ClientProcess(),
                                  Thread.ClientThread()};
  TMORVATBaseSession* session = FindSession(Handle, Admin, &identity, /*Cancel=*/true,
                                            /*Lock=*/true);
  if (session == nullptr) return false;
  TFirstFailure failure;
  // Whatever Connect or the host's handler throws, the session has to be unlocked first, so the
  // exception is kept until after that. Session is set only on success, and unlike a newly
  // connected session it comes back unlocked.
  failure.Try([&] {
    session->Connect(&Thread);
    session->DisplayReconnect();
  });
  session->Unlock();
  failure.RaiseIfAny();
  Session = session;
  return true;
}

// Reconnects like ReconnectSession, but also tests encryption and the user's connection limit, and
// answers with an error code: zero stands for success, and with any other code Session is null. A
// refusal returns from the step alone, so the unlock below still takes place.
TMORVATErrorCode TMORVATServerManager::ReconnectCheckedServerSession(
    TMORVATBaseServerThread& Thread, std::int32_t Handle, TMORVATServerSession*& Session) {
  Session = nullptr;
  if (Handle == 0) return ErrConnectFailed;
  const TSessionIdentity identity{Thread.ClientUniqueID(), Thread.ClientProcess(),
                                  Thread.ClientThread()};
  TMORVATBaseSession* session = FindSession(Handle, /*Admin=*/false, &identity, /*Cancel=*/true,
                                            /*Lock=*/true);
  if (session == nullptr) return ErrConnectFailed;
  TMORVATErrorCode refusal = 0;
  TFirstFailure failure;
  failure.Try([&] {
    // The unique id travels plain: a session made encrypted is taken over
    // only by an encrypted connection.
    if (session->ClientEncrypted() != Thread.ClientEncrypted()) {
      refusal = ErrConnectFailed;
      return;
    }
    const std::string user = session->UserName();
    // A live connection's count moves over to the new one.
    const bool counted = !session->CountedUser().empty();
    // The limit is tested only for a session that holds no count. With a limit of one, a user
    // whose single connection is still counted would otherwise be refused the takeover of his own
    // session.
    if (!counted && !FConfiguration->CheckUserMaxConnections(user)) {
      refusal = ErrMaxConnections;
      return;
    }
    session->Connect(&Thread);
    // A session without a count has just passed the test and is counted at once. One that had a
    // count is counted anew only if the user has room after Connect; the reconnect itself stands
    // either way.
    if (!counted || FConfiguration->CheckUserMaxConnections(user)) session->CountUser(user);
    session->DisplayReconnect();
  });
  session->Unlock();
  failure.RaiseIfAny();
  if (refusal == 0) Session = static_cast<TMORVATServerSession*>(session);
  return refusal;
}

bool TMORVATServerManager::ReconnectServerSession(TMORVATBaseServerThread& Thread,
                                                  std::int32_t Handle,
                                                  TMORVATServerSession*& Session) {
  TMORVATBaseSession* session = nullptr;
  const bool reconnected = ReconnectSession(Thread, Handle, /*Admin=*/false, session);
  // The cast holds because FindSession returns only a session of the kind asked for; null stays
  // null.
  Session = static_cast<TMORVATServerSession*>(session);
  return reconnected;
}

bool TMORVATServerManager::ReconnectAdminSession(TMORVATBaseServerThread& Thread,
                                                 std::int32_t Handle,
                                                 TMORVATAdminSession*& Session) {
  TMORVATBaseSession* session = nullptr;
  const bool reconnected = ReconnectSession(Thread, Handle, /*Admin=*/true, session);
  Session = static_cast<TMORVATAdminSession*>(session);
  return reconnected;
}

void TMORVATServerManager::LoginSession(TMORVATBaseSession& Session, std::string_view UserName) {
  // From here on the session outlasts its connection: DisconnectSession frees only a session that
  // has no user name.
  Session.SetUserName(UserName);
  Session.CountUser(UserName);
}

void TMORVATServerManager::LoginServerSession(TMORVATServerSession& Session,
                                              std::string_view UserName) {
  LoginSession(Session, UserName);
  TMORVATSessionManager& engineSession = *Session.SessionManager();
  // The handle keeps the names of one user's sessions apart: user "load" with handle 7 gives
  // "load_7".
  engineSession.SetName(std::string(UserName) + "_" + std::to_string(Session.Handle()));
  engineSession.SetUserName(UserName);
  Session.DisplayLogin();
}

void TMORVATServerManager::LoginAdminSession(TMORVATAdminSession& Session,
                                             std::string_view UserName) {
  LoginSession(Session, UserName);
  Session.DisplayLogin();
}

// Counts the thread's session for its user if the limit allows it. False can mean that there is no
// such session, that it now belongs to another connection, or that the user has no room left.
bool TMORVATServerManager::CountSessionUser(TMORVATBaseServerThread& Thread) {
  const std::int32_t handle = Thread.SessionHandle();
  TMORVATBaseSession* session = nullptr;
  // The thread does not tell here which kind its session is, so the handle is looked up as both.
  for (const bool admin : {false, true}) {
    session = FindSession(handle, admin, nullptr, /*Cancel=*/false, /*Lock=*/true);
    if (session != nullptr) break;
  }
  if (session == nullptr) return false;
  bool counted = false;
  TFirstFailure failure;
  failure.Try([&] {
    if (session->Thread() != &Thread) return;
    const std::string user = session->UserName();
    counted = FConfiguration->CheckUserMaxConnections(user);
    if (counted) session->CountUser(user);
  });
  session->Unlock();
  failure.RaiseIfAny();
  return counted;
}

bool TMORVATServerManager::DisconnectSession(std::int32_t Handle, bool Admin,
                                             const TMORVATBaseServerThread* Thread) {
  // A connection that ends leaves alone a session locked elsewhere: the
  // holder may be attaching it to a new connection.
  TMORVATBaseSession* session =
      FindSession(Handle, Admin, nullptr, /*Cancel=*/Thread == nullptr, /*Lock=*/true);
  if (session == nullptr) return false;
  // A reconnect may have given the session to a newer connection. The end of the old thread must
  // not cut that one off.
  if (Thread != nullptr && session->Thread() != Thread) {
    session->Unlock();
    return false;
  }
  TFirstFailure failure;
  // Logged before Disconnect, while the session still has its thread and its address. Disconnect
  // is a step of its own, so it runs even if the logging fails.
  failure.Try([&] {
    if (session->Connected())
      LogSessionEvent(lcInformation, leDisconnect, *session, "Connection closed");
  });
  failure.Try([&] { session->Disconnect(); });
  // A session that did not log in has nothing to come back to and is freed. One with a user stays,
  // dead, for its client to reconnect to or for the sweep to remove.
  if (session->UserName().empty())
    FreeSession(session);
  else
    session->Unlock();
  failure.RaiseIfAny();
  return true;
}

bool TMORVATServerManager::DisconnectServerSession(std::int32_t SessionID) {
  return DisconnectSession(SessionID, /*Admin=*/false, nullptr);
}

bool TMORVATServerManager::DisconnectServerSession(std::int32_t Handle,
                                                   const TMORVATBaseServerThread* Thread) {
  return DisconnectSession(Handle, /*Admin=*/false, Thread);
}

bool TMORVATServerManager::DisconnectAdminSession(std::int32_t Handle,
                                                  const TMORVATBaseServerThread* Thread) {
  return DisconnectSession(Handle, /*Admin=*/true, Thread);
}

// Ends a session for good, whether or not a user is logged in: unlike DisconnectSession it always
// frees the session it finds. The first failure is raised only after that.
bool TMORVATServerManager::RemoveSession(std::int32_t Handle, bool Admin) {
  TMORVATBaseSession* session = FindSession(Handle, Admin, nullptr, /*Cancel=*/true, /*Lock=*/true);
  if (session == nullptr) return false;
  TFirstFailure failure;
  failure.Try([&] {
    if (!session->UserName().empty())
      LogSessionEvent(lcInformation, leLogout, *session, "Logout");
    else if (session->Connected())
      LogSessionEvent(lcInformation, leDisconnect, *session, "Connection closed");
  });
  // Cleared only after the log entry, which takes from the name both its user and the choice
  // between logout and disconnect.
  session->SetUserName({});
  failure.Try([&] { session->Disconnect(); });
  FreeSession(session);
  failure.RaiseIfAny();
  return true;
}

bool TMORVATServerManager::RemoveServerSession(std::int32_t SessionID) {
  return RemoveSession(SessionID, /*Admin=*/false);
}

bool TMORVATServerManager::RemoveAdminSession(std::int32_t Handle) {
  return RemoveSession(Handle, /*Admin=*/true);
}

// Repeats DisconnectSession for as long as the session's lock cannot be had. A session that is
// gone, or that another connection has taken over, also ends the loop, since the call then returns
// false instead of raising.
void TMORVATServerManager::DetachSession(TMORVATBaseServerThread& Thread, bool Admin) {
  for (;;) {
    try {
      DisconnectSession(Thread.SessionHandle(), Admin, &Thread);
      return;
    } catch (const EMORVATEngineError& E) {
      // Whoever holds the session lets go of it in time (a reconnect, the
      // sweep, an administrator); the thread must not serve another client
      // while the session still names it.
      if (E.ErrorCode() != ErrSessionLock) throw;
    }
  }
}

void TMORVATServerManager::DetachServerSession(TMORVATBaseServerThread& Thread) {
  DetachSession(Thread, /*Admin=*/false);
}

void TMORVATServerManager::DetachAdminSession(TMORVATBaseServerThread& Thread) {
  DetachSession(Thread, /*Admin=*/true);
}

// ---------------------------------------------------------------------------
// Counts and information

std::int32_t TMORVATServerManager::GetServerSessionCount() {
  std::shared_lock<std::shared_mutex> sessions(FSessionsLock);
  return FServerSessionCount;
}

std::int32_t TMORVATServerManager::GetConnectedServerSessionCount() {
  std::shared_lock<std::shared_mutex> sessions(FSessionsLock);
  std::int32_t count = 0;
  // A walk of the table starts from handle 0, and NextObject moves the handle on at each step.
  std::int32_t handle = 0;
  TMORVATHandleObject* object = nullptr;
  while (FSessions.NextObject(handle, object)) {
    const auto* session = static_cast<const TMORVATBaseSession*>(object);
    if (session->IncludeInScans() && session->Connected()) ++count;
  }
  return count;
}

// SessionNum is a position counted from 1 among the sessions included in scans, not a handle, so
// it can shift as sessions come and go. When no session has that number, the result is false and
// the output arguments keep their values.
bool TMORVATServerManager::GetServerSessionInfo(std::int32_t SessionNum, std::int32_t& SessionID,
                                                rtl::TDateTime& CreatedOn,
                                                rtl::TDateTime& LastConnectedOn,
                                                std::string& UserName, std::string& UserAddress,
                                                bool& IsEncryptedSession,
                                                std::string& LastUserAddress) {
  std::shared_lock<std::shared_mutex> sessions(FSessionsLock);
  std::int32_t number = 0;
  std::int32_t handle = 0;
  TMORVATHandleObject* object = nullptr;
  while (FSessions.NextObject(handle, object)) {
    const auto* session = static_cast<const TMORVATBaseSession*>(object);
    // The number goes up only for included sessions. If handles 3 and 8 are included and 5 is not,
    // number 2 finds handle 8.
    if (!session->IncludeInScans() || ++number != SessionNum) continue;
    SessionID = session->Handle();
    CreatedOn = session->Created();
    LastConnectedOn = session->LastConnected();
    UserName = session->UserName();
    UserAddress = session->UserAddress();
    IsEncryptedSession = session->IsEncrypted();
    LastUserAddress = session->LastAddress();
    return true;
  }
  return false;
}

bool TMORVATServerManager::CheckMaxConnections() {
  // True while there is room for one more: with a maximum of 100, 99 connected sessions pass and
  // 100 do not.
  return GetConnectedServerSessionCount() < FConfiguration->MaxConnections();
}

// ---------------------------------------------------------------------------
// The host's notifications

void TMORVATServerManager::DisplayConnect(bool IsEncrypted, const std::string& ConnectAddress,
                                          TMORVATServerUserData& UserData) {
  FEngineManager.ServerConnect(IsEncrypted, ConnectAddress, UserData);
}

void TMORVATServerManager::DisplayReconnect(bool IsEncrypted, const std::string& ConnectAddress,
                                            TMORVATBaseObject* UserData) {
  FEngineManager.ServerReconnect(IsEncrypted, ConnectAddress, UserData);
}

void TMORVATServerManager::DisplayLogin(const std::string& UserName, TMORVATBaseObject* UserData) {
  FEngineManager.ServerLogin(UserName, UserData);
}

void TMORVATServerManager::DisplayLogout(TMORVATServerUserData& UserData) {
  FEngineManager.ServerLogout(UserData);
}

void TMORVATServerManager::DisplayDisconnect(TMORVATBaseObject* UserData,
                                             const std::string& LastConnectAddress) {
  FEngineManager.ServerDisconnect(UserData, LastConnectAddress);
}

// ---------------------------------------------------------------------------
// Time

std::int64_t TMORVATServerManager::GetUpTime() {
  if (FStopped.load()) return -1;
  // Date-times count in days, so the difference is scaled to milliseconds: half a day gives
  // 43200000 and so 43200 seconds. Rounding comes before the whole seconds are cut, or 1999.9999
  // ms would count as 1 second instead of 2. A clock set back to before the start gives 0.
  const double milliseconds =
      std::round((FEngineManager.Clock().Now() - FStartTime.load()) * rtl::MSecsPerDay);
  return milliseconds > 0 ? static_cast<std::int64_t>(milliseconds) / 1000 : 0;
}

rtl::TDateTime TMORVATServerManager::GetUTCDateTime() {
  constexpr double UnixEpoch = 25569.0;  // 1970-01-01 as a date-time
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  // Noon on 2 January 1970 is 129600000 ms after the epoch, that is 1.5 days, and gives 25570.5.
  return UnixEpoch + static_cast<double>(milliseconds) / rtl::MSecsPerDay;
}

// ---------------------------------------------------------------------------
// Dead sessions

void TMORVATServerManager::AddClientMemoryFolder(std::string_view Folder) {
  std::lock_guard<std::mutex> folders(FFoldersLock);
  // The closing delimiter keeps a folder "data" from matching files under "database" when names
  // are compared by their beginnings. A folder added twice is kept once.
  FClientFolders.insert(NormalizePathDelimiters(AppendPathDelimiter(Folder)));
}

std::vector<std::string> TMORVATServerManager::ClientMemoryFolders() const {
  std::lock_guard<std::mutex> folders(FFoldersLock);
  return {FClientFolders.begin(), FClientFolders.end()};
}

void TMORVATServerManager::DeleteClientMemoryFiles() {
  std::set<std::string> folders;
  {
    std::lock_guard<std::mutex> lock(FFoldersLock);
    // Taking the whole set out lets the engine work without FFoldersLock held. The folders are
    // forgotten with it, even where a file stays, until a client's folder is added again.
    folders.swap(FClientFolders);
  }
  if (folders.empty()) return;
  rtl::TStringList names;
  FEngineManager.GetFileNames(/*IsMemory=*/true, "*", /*IncludePath=*/true,
                              /*IncludeExtensions=*/true, names);
  for (std::int32_t i = 0; i < names.Count(); ++i) {
    const std::string name = NormalizePathDelimiters(names[i]);
    for (const std::string& folder : folders) {
      // A name no longer than the folder cannot be a file inside it.
      if (name.size() <= folder.size() ||
          CompareFileName(std::string_view(name).substr(0, folder.size()), folder) != 0)
        continue;
      // A file in use stays; nothing else can be done about it here.
      FEngineManager.DeleteFile(names[i], /*IsMemory=*/true);
      // One match is enough; with nested folders the same file would otherwise be deleted twice.
      break;
    }
  }
}

// Frees the dead sessions that are too many or too old. The timer and ConnectServerSession may
// both call it, so FSweepLock lets one sweep run at a time. It must be called without
// FSessionsLock, which it takes itself.
void TMORVATServerManager::RemoveDeadSessions() {
  std::lock_guard<std::mutex> sweep(FSweepLock);
  {
    // Held through the deletion, so that AddSession cannot bring in a new client's session while
    // the files go.
    std::unique_lock<std::shared_mutex> sessions(FSessionsLock);
    // The host's own in-memory tables are not the clients' to lose.
    if (FServerSessionCount == 0) DeleteClientMemoryFiles();
  }
  // Dead sessions of both servers, each kind by its own count: logged-in
  // administrators whose connection dropped stay dead too, and would
  // otherwise fill the table that both servers share.
  const std::uint16_t maxDead = FConfiguration->MaxDeadSessions();
  const std::uint16_t expires = FConfiguration->DeadSessionExpires();
  const rtl::TDateTime now = FEngineManager.Clock().Now();
  std::int32_t dead = 0;
  std::int32_t deadAdmin = 0;
  // The walk goes on from the last handle, not from a pointer, so the table's lock can be dropped
  // between steps and the session just visited can be freed.
  std::int32_t handle = 0;
  for (;;) {
    TMORVATBaseSession* session = nullptr;
    bool admin = false;
    {
      std::shared_lock<std::shared_mutex> sessions(FSessionsLock);
      TMORVATHandleObject* object = nullptr;
      if (!FSessions.NextObject(handle, object)) break;
      session = static_cast<TMORVATBaseSession*>(object);
      admin = IsKind(session, /*Admin=*/true);
      // A session that is locked is in use, and is left for a later sweep instead of being waited
      // for.
      if ((!admin && !session->IncludeInScans()) || !session->TryLock()) continue;
    }
    bool remove = false;
    try {
      if (!session->Connected()) {
        // Every dead session met is counted for its kind, including those removed for their age.
        std::int32_t& count = admin ? deadAdmin : dead;
        ++count;
        const double age = std::round((now - session->LastConnected()) * rtl::MSecsPerDay);
        // With a maximum of 2 and no expiry, five dead sessions lose the last three the walk
        // meets. An expiry of 300 removes a session from 301000 ms on, and 0 turns the test of age
        // off.
        remove = count > maxDead ||
                 (expires != 0 && std::isfinite(age) && age >= (expires + 1) * 1000.0);
      }
    } catch (...) {
      // The session is passed over.
    }
    if (!remove) {
      session->Unlock();
      continue;
    }
    TFirstFailure failure;
    // The host and the log hear of it while the session still exists. Each is a step of its own,
    // so a failure in one stops neither the other nor the removal.
    failure.Try([&] { session->DisplayLogout(); });
    failure.Try(
        [&] { LogSessionEvent(lcWarning, leDeadSession, *session, "Dead session removed"); });
    FreeSession(session);
    if (failure.Failure()) {
      try {
        // The session has been deleted by now, so its handle comes from the walk.
        LogEvent({.Category = lcError,
                  .SessionHandle = handle,
                  .Text = "Internal error removing dead session [" +
                          ExceptionText(failure.Failure()) + "]"});
      } catch (...) {
        // A log that fails has nowhere to be reported.
      }
    }
  }
}

// Takes seconds, with 0 raised to 1 so that the timer does not get an interval of nothing. The
// largest value, 65535, gives 65535000 ms, which still fits in 32 bits.
void TMORVATServerManager::SetDeadSessionTimerInterval(std::uint16_t Seconds) {
  std::lock_guard<std::mutex> timer(FTimerLock);
  FDeadSessionTimer.SetInterval(static_cast<std::uint32_t>(std::max<std::uint16_t>(Seconds, 1)) *
                                1000u);
}

// Answers in milliseconds, while the setter takes seconds: 5 set there reads as 5000 here.
std::uint32_t TMORVATServerManager::DeadSessionTimerInterval() const {
  std::lock_guard<std::mutex> timer(FTimerLock);
  return FDeadSessionTimer.Interval();
}

// ---------------------------------------------------------------------------
// The engine's server factory

void InstallServerManager(TMORVATEngineManager& EngineManager) {
  // Only registers the factory. The manager is made when the engine calls it with its settings,
  // and the pointer returned hands the ownership to the engine, so this has to be installed before
  // the engine creates its server.
  EngineManager.SetServerFactory(
      [](TMORVATEngineManager& Engine, const TMORVATServerSettings& Settings) {
        return std::unique_ptr<TMORVATServer>(new TMORVATServerManager(Engine, Settings));
      });
}

}  // namespace morvat
