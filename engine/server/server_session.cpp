/*
 * Keeps a client's session apart from the connection that serves it: a session is attached to a
 * server thread, can lose it and can be attached to another later. A mutex guards the attachment
 * and the client's details, while a separate flag gives one caller at a time the whole session.
 * The server session adds an engine session, owns the client's cursors and statements, and answers
 * the engine's questions about paths, rights and file names. Events that the engine raises go
 * through its handlers back to the attached thread.
 */
#include "engine/server/server_session.h"

#include <exception>
#include <utility>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/base/locale_compare.h"
#include "engine/base/name_helpers.h"
#include "engine/cursor/cursor.h"
#include "engine/server/server_manager.h"
#include "engine/server/server_thread.h"
#include "engine/server/session_requests.h"
#include "engine/storage/cursor_services.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/sql_services.h"

namespace morvat {

// ---------------------------------------------------------------------------
// TMORVATBaseSession

TMORVATBaseSession::TMORVATBaseSession(TMORVATServerManager& ServerManager)
    : FServerManager(ServerManager),
      FCreated(ServerManager.EngineManager().Clock().Now()),
      FUserUniqueID(NewGUIDStr()),
      FLastConnected(FCreated) {}

TMORVATBaseSession::~TMORVATBaseSession() = default;

// Polls TryLock until it succeeds or WaitTime has passed by the engine's clock. The flag is
// separate from FStateLock, so the getters still answer while the session is held.
void TMORVATBaseSession::Lock(std::uint32_t WaitTime) {
  TMORVATEngineManager& engine = FServerManager.EngineManager();
  if (!SpinUntilTimeout(engine.Clock(), WaitTime, [this] { return TryLock(); }))
    engine.RaiseError(ErrSessionLock, {.SessionID = Handle()});
}

// The lock is not recursive: a second try by the holder fails as well. The strong exchange does
// not fail on a free lock, and acquire pairs with the release in Unlock, so the new holder sees
// what the last one wrote.
bool TMORVATBaseSession::TryLock() {
  bool expected = false;
  return FLocked.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                         std::memory_order_relaxed);
}

void TMORVATBaseSession::Unlock() {
  FLocked.store(false, std::memory_order_release);
}

// Attaches the session to Thread and displaces the thread it had. Connecting again with the same
// thread refreshes the client's details but closes nothing and keeps the counted user.
void TMORVATBaseSession::Connect(TMORVATBaseServerThread* Thread) {
  TMORVATBaseServerThread* previous = nullptr;
  {
    std::lock_guard<std::mutex> state(FStateLock);
    previous = FThread;
    // The connection the session had goes: its thread, when it serves on,
    // finds the session attached elsewhere and leaves it alone.
    if (previous != nullptr && previous != Thread) previous->CloseConnection();
    FThread = Thread;
    FUserAddress = Thread->ClientAddress();
    FLastAddress = FUserAddress;
    FUserProcess = Thread->ClientProcess();
    FUserThread = Thread->ClientThread();
    FIsEncrypted = Thread->ClientEncrypted();
    FLastConnected = FServerManager.EngineManager().Clock().Now();
  }
  // The count belonged to the displaced connection, so it is given back; the user name itself is
  // left as it was.
  if (previous != nullptr && previous != Thread) UncountUser();
  Thread->SetSessionHandle(Handle());
}

// Tells the host, detaches the thread, gives back the counted user and only then rethrows what the
// host threw. The process and thread values stay, since MatchesIdentity may compare them later.
void TMORVATBaseSession::Disconnect() {
  // The host hears of it first; the session is detached whatever it does.
  std::exception_ptr failure;
  try {
    if (UserName().empty())
      DisplayLogout();
    else
      DisplayDisconnect();
  } catch (...) {
    failure = std::current_exception();
  }
  TMORVATBaseServerThread* thread = nullptr;
  {
    std::lock_guard<std::mutex> state(FStateLock);
    // The exchange makes the detachment happen once: a second call gets null here and skips the
    // uncounting and the handle reset.
    thread = std::exchange(FThread, nullptr);
    if (thread != nullptr) {
      thread->CloseConnection();
      FLastConnected = FServerManager.EngineManager().Clock().Now();
      FUserAddress.clear();
      FIsEncrypted = false;
    }
  }
  if (thread != nullptr) {
    UncountUser();
    thread->SetSessionHandle(0);
  }
  if (failure) std::rethrow_exception(failure);
}

// Closes the connection and nothing else: the session stays attached until Disconnect or another
// Connect changes FThread.
void TMORVATBaseSession::CancelProgress() {
  std::lock_guard<std::mutex> state(FStateLock);
  if (FThread != nullptr) FThread->CloseConnection();
}

bool TMORVATBaseSession::Connected() const {
  std::lock_guard<std::mutex> state(FStateLock);
  return FThread != nullptr;
}

TMORVATBaseServerThread* TMORVATBaseSession::Thread() const {
  std::lock_guard<std::mutex> state(FStateLock);
  return FThread;
}

// Both values come from one hold of the mutex, so they belong to the same moment; separate calls
// of Thread and UserName could straddle a change.
TMORVATBaseSession::TAttachment TMORVATBaseSession::Attachment() const {
  std::lock_guard<std::mutex> state(FStateLock);
  return {.Thread = FThread, .LoggedIn = !FUserName.empty()};
}

rtl::TDateTime TMORVATBaseSession::LastConnected() const {
  std::lock_guard<std::mutex> state(FStateLock);
  return FLastConnected;
}

std::string TMORVATBaseSession::UserName() const {
  std::lock_guard<std::mutex> state(FStateLock);
  return FUserName;
}

std::string TMORVATBaseSession::UserAddress() const {
  std::lock_guard<std::mutex> state(FStateLock);
  return FUserAddress;
}

std::string TMORVATBaseSession::LastAddress() const {
  std::lock_guard<std::mutex> state(FStateLock);
  return FLastAddress;
}

bool TMORVATBaseSession::IsEncrypted() const {
  std::lock_guard<std::mutex> state(FStateLock);
  return FIsEncrypted;
}

std::string TMORVATBaseSession::UserProcess() const {
  std::lock_guard<std::mutex> state(FStateLock);
  return FUserProcess;
}

std::int32_t TMORVATBaseSession::UserThread() const {
  std::lock_guard<std::mutex> state(FStateLock);
  return FUserThread;
}

void TMORVATBaseSession::SetUserName(std::string_view Value) {
  std::lock_guard<std::mutex> state(FStateLock);
  FUserName = Value;
}

void TMORVATBaseSession::CountUser(std::string_view UserName) {
  UncountUser();
  FCountedUser = UserName;
}

void TMORVATBaseSession::UncountUser() {
  if (FCountedUser.empty()) return;
  // The name is emptied before DisconnectUser runs, so a repeated call returns at the test above
  // and the user is not given back twice.
  FServerManager.Configuration().DisconnectUser(std::exchange(FCountedUser, std::string()));
}

// When the session's client version knows unique ids, or the caller sends one, only the id
// decides, and an empty one does not match. Otherwise the process text, letter case ignored, and
// the thread value must both agree.
bool TMORVATBaseSession::MatchesIdentity(std::string_view UniqueID, std::string_view Process,
                                         std::int32_t ThreadValue) const {
  // A client that sends unique ids could be impersonated by one claiming an
  // older version, so its sessions go only to the id.
  if (FClientVersion >= UniqueIDClientVersion || !UniqueID.empty())
    return !UniqueID.empty() && CompareTextNoCase(UniqueID, FUserUniqueID) == 0;
  std::lock_guard<std::mutex> state(FStateLock);
  return CompareTextNoCase(Process, FUserProcess) == 0 && ThreadValue == FUserThread;
}

// ---------------------------------------------------------------------------
// TMORVATServerSession

TMORVATServerSession::TMORVATServerSession(TMORVATServerManager& ServerManager)
    : TMORVATBaseSession(ServerManager) {
  TMORVATEngineManager& engine = ServerManager.EngineManager();
  engine.StartSession(FSessionManager);
  // If a step here throws, the destructor does not run for the half-built object, so the engine
  // session is closed by hand before the error goes on.
  try {
    FSessionManager->SetPrivateDirectory(
        ExpandServerPath(ServerManager.Configuration().TemporaryDirectory()));
    InstallHandlers();
  } catch (...) {
    engine.CloseSession(FSessionManager);
    throw;
  }
}

// Frees in order: the cursors that are not result sets, then the statements with their result
// sets, then the engine session. The engine session's handlers capture this object, so it is
// closed here, while the members still exist.
TMORVATServerSession::~TMORVATServerSession() {
  // A result set belongs to its statement, which frees it.
  std::vector<TMORVATHandleObject*> resultSets;
  std::int32_t handle = 0;
  TMORVATHandleObject* object = nullptr;
  while (FCursors.NextObject(handle, object)) {
    const auto* cursor = dynamic_cast<const TMORVATCursor*>(object);
    if (cursor != nullptr && cursor->ResultSet()) resultSets.push_back(object);
  }
  for (TMORVATHandleObject* resultSet : resultSets)
    FCursors.ClearObject(resultSet);
  FCursors.FreeObjects();
  FStatementManagers.FreeObjects();
  FServerManager.EngineManager().CloseSession(FSessionManager);
}

void TMORVATServerSession::Connect(TMORVATBaseServerThread* Thread) {
  TMORVATBaseSession::Connect(Thread);
  FSessionManager->SetAddress(Thread->ClientAddress());
  FSessionManager->SetDatabaseEventHandlers(FDatabaseEvents);
}

void TMORVATServerSession::SetUserName(std::string_view Value) {
  TMORVATBaseSession::SetUserName(Value);
  // Rights are kept by database name only, so those read for the former user must go.
  RightsSeen();
}

TMORVATDatabaseManager* TMORVATServerSession::FindDatabase(std::int32_t Handle) const {
  TMORVATDatabaseManager* database = FSessionManager->FindDatabase(Handle);
  // The folder of canned results is reached through their statements only:
  // as a database of the client's it would give him every right on the
  // server's temporary folder.
  if (database != nullptr && PrivateDatabase(*database)) return nullptr;
  return database;
}

bool TMORVATServerSession::PrivateDatabase(const TMORVATDatabaseManager& Database) const {
  return FSessionManager != nullptr && !Database.InMemory() &&
         Database.Name() == FSessionManager->PrivateDirectory();
}

TMORVATHandleObject* TMORVATServerSession::FindCursor(std::int32_t Handle) const {
  return FCursors.FindObject(Handle);
}

TMORVATHandleObject* TMORVATServerSession::FindStatementManager(std::int32_t Handle) const {
  return FStatementManagers.FindObject(Handle);
}

// The session owns what is added: the destructor frees it unless it is a result set or has been
// cleared from the list before.
void TMORVATServerSession::AddCursor(TMORVATHandleObject* Cursor) {
  FCursors.AddObject(Cursor);
}

void TMORVATServerSession::AddStatementManager(TMORVATHandleObject* StatementManager) {
  FStatementManagers.AddObject(StatementManager);
}

// Takes back one open of the database; false means that none was left. From a count of 2, two
// calls return true, the second erasing the entry, and a third returns false.
bool TMORVATServerSession::UncountClientOpen(std::int32_t DatabaseHandle) {
  const auto found = FClientOpens.find(DatabaseHandle);
  if (found == FClientOpens.end()) return false;
  if (--found->second == 0) FClientOpens.erase(found);
  return true;
}

std::uint32_t TMORVATServerSession::ServerRights(const TMORVATDatabaseManager& Database) {
  // The rights follow from the name alone while the user and the
  // configuration stay (the private directory is the session's for its
  // life): the name given last answers at once. Its count is taken before
  // the rights are read, so that a change meanwhile makes them be read again.
  // A database in memory may bear a configured database's name.
  if (Database.InMemory()) return TMORVATServerConfiguration::GetAdminRights();
  const std::uint64_t changes = FServerManager.Configuration().ChangeCount();
  // Each test covers another change: the flag a new user, since SetUserName clears it, the count a
  // new configuration and the name another database.
  if (FLastRightsKept && changes == FLastRightsChangeCount && Database.Name() == FLastRightsName)
    return FLastRights;
  const std::uint32_t rights = ReadServerRights(Database);
  FLastRightsName = Database.Name();
  FLastRights = rights;
  FLastRightsChangeCount = changes;
  FLastRightsKept = true;
  return rights;
}

// Behind the last answer stands a map by name. It is emptied as a whole, before the lookup, when
// the configuration has changed, so an outdated entry is not returned.
std::uint32_t TMORVATServerSession::ReadServerRights(const TMORVATDatabaseManager& Database) {
  // The session's private directory holds its canned results: its own,
  // whatever the configuration says of databases.
  if (PrivateDatabase(Database)) return TMORVATServerConfiguration::GetAdminRights();
  if (ConfigurationChanged()) RightsSeen();
  const auto kept = FServerRights.find(Database.Name());
  if (kept != FServerRights.end()) return kept->second;
  const std::uint32_t rights =
      FServerManager.Configuration().GetDatabaseRights(UserName(), Database.Name());
  FServerRights.emplace(Database.Name(), rights);
  return rights;
}

bool TMORVATServerSession::ConfigurationChanged() const {
  return FServerManager.Configuration().ChangeCount() != FRightsChangeCount;
}

void TMORVATServerSession::RightsSeen() {
  // The count is taken before the rights are read again: a change made
  // meanwhile makes them be read once more.
  FRightsChangeCount = FServerManager.Configuration().ChangeCount();
  FServerRights.clear();
  FLastRightsKept = false;
}

// Right is a bit number, not a mask. With rights of 3, Right 1 gives 3 & 2 = 2 and passes, while
// Right 2 gives 3 & 4 = 0 and raises the error. Numbers from 32 on are refused before the shift,
// which would be undefined.
void TMORVATServerSession::CheckRight(TMORVATDatabaseManager& Database, std::uint8_t Right) {
  if (Right < 32 && (ServerRights(Database) & (1u << Right)) != 0) return;
  FServerManager.EngineManager().RaiseError(
      ErrNotAuthorized, {.UserName = UserName(), .DatabaseName = Database.Name()});
}

namespace {

// The parts of an in-memory folder: "%" and two hex digits stand for each
// character that could be read as a delimiter, a wildcard or the separator.
void AppendFolderPart(std::string& Folder, std::string_view Part) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  for (const char c : Part) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '/' || c == '\\' || c == '*' || c == '?' || c == '%' ||
        c == '+' || c == ':') {
      // The high half of the byte comes first: ':' is 0x3A and becomes %3A. As '%' and '+' are
      // themselves replaced, the text cannot be confused with an escape or with the '+' that joins
      // the parts.
      Folder += '%';
      Folder += Hex[byte >> 4];
      Folder += Hex[byte & 15];
    } else {
      Folder += c;
    }
  }
}

}  // namespace

// Joins the process text without its trailing digits, those digits and the user by '+'. HOST-1:100
// with user clerk gives HOST-1%3A+100+clerk. Without trailing digits the middle part is empty, as
// in abc++clerk.
std::string TMORVATServerSession::MemoryFolderOf(std::string_view Process,
                                                 std::string_view UserName) {
  std::size_t digits = Process.size();
  while (digits > 0 && Process[digits - 1] >= '0' && Process[digits - 1] <= '9')
    --digits;
  std::string folder;
  AppendFolderPart(folder, Process.substr(0, digits));
  folder += '+';
  AppendFolderPart(folder, Process.substr(digits));
  folder += '+';
  AppendFolderPart(folder, UserName);
  return folder;
}

std::string TMORVATServerSession::MemoryFolder() const {
  return MemoryFolderOf(UserProcess(), UserName());
}

// Returns the attached thread only when the caller is running on it. Work done on another thread,
// or with no connection, gets null and must take a default instead of calling the client.
TMORVATBaseServerThread* TMORVATServerSession::CallingThread() const {
  TMORVATBaseServerThread* thread = Thread();
  return thread != nullptr && thread->IsCallingThread() ? thread : nullptr;
}

// Binds the engine's events to this session. Where a handler needs the client and there is no
// calling thread, it falls back: password and filter answer false, procedure and abort progress
// ask to abort, lost data does not continue, and plain progress and log lines are dropped.
void TMORVATServerSession::InstallHandlers() {
  TMORVATSessionManager& engineSession = *FSessionManager;
  engineSession.OnGetPath = [this](const std::string& DatabaseName, std::string& Path) {
    if (IsMemoryDatabaseName(DatabaseName)) {
      Path = MemoryFolder();
      FServerManager.AddClientMemoryFolder(Path);
      return;
    }
    if (!FServerManager.Configuration().CheckForDatabase(UserName(), DatabaseName, Path))
      FServerManager.EngineManager().RaiseError(ErrDatabaseNotFound,
                                                {.DatabaseName = DatabaseName});
  };
  engineSession.OnGetRights = [this](const std::string& DatabaseName, std::uint32_t& Rights) {
    Rights = IsMemoryDatabaseName(DatabaseName)
                 ? TMORVATServerConfiguration::GetAdminRights()
                 : FServerManager.Configuration().GetDatabaseRights(UserName(), DatabaseName);
  };
  engineSession.OnCheckRights = [this](TMORVATDatabaseManager* Database, std::uint8_t Right) {
    if (Database != nullptr) CheckRight(*Database, Right);
  };
  engineSession.OnConfineFileName = [this](const TMORVATDatabaseManager& Database,
                                           const std::string& FileName, bool Writes) {
    std::string confined = ConfineServerFileName(*this, Database, FileName);
    // The test is made on the confined name, the one handed back to the engine, not on the text
    // given; reading such a file is not refused here.
    if (Writes && IsEngineFileName(confined))
      FServerManager.EngineManager().RaiseError(
          ErrNotAuthorized, {.UserName = UserName(), .DatabaseName = Database.Name()});
    return confined;
  };
  engineSession.OnRemoveCursor = [this](TMORVATCursorServices* Cursor) {
    // The cursor is being removed by the engine, so it is only struck from the list; otherwise the
    // destructor would free it again.
    if (Cursor != nullptr) FCursors.ClearObject(Cursor);
  };
  engineSession.OnRemoveStatementManager = [this](TMORVATStatementServices* StatementManager) {
    if (StatementManager != nullptr) FStatementManagers.ClearObject(StatementManager);
  };
  engineSession.SetOnPassword([this] {
    TMORVATBaseServerThread* thread = CallingThread();
    return thread != nullptr && thread->PasswordCallback();
  });
  engineSession.OnProcedureProgress = [this](const std::string& Status, std::uint16_t PercentDone,
                                             bool& Abort) {
    if (TMORVATBaseServerThread* thread = CallingThread())
      thread->ProcedureProgressCallback(Status, PercentDone, Abort);
    else
      Abort = true;
  };
  FDatabaseEvents.Filter = [this](TMORVATCursor& Cursor, std::int32_t RecordSize,
                                  const std::uint8_t* RecordBuffer, std::int32_t RecordNum) {
    TMORVATBaseServerThread* thread = CallingThread();
    return thread != nullptr &&
           thread->FilterRecordCallback(RecordBuffer, RecordSize, RecordNum, Cursor.Handle());
  };
  FDatabaseEvents.AbortProgress = [this](std::uint8_t PercentDone, bool& Abort) {
    if (TMORVATBaseServerThread* thread = CallingThread())
      thread->AbortProgressCallback(PercentDone, Abort);
    else
      Abort = true;
  };
  FDatabaseEvents.DataLost = [this](TDataLossCause Cause, const std::string& ContextInfo,
                                    bool& Continue, bool& StopAsking) {
    if (TMORVATBaseServerThread* thread = CallingThread())
      thread->DataLostCallback(Cause, ContextInfo, Continue, StopAsking);
    else
      Continue = false;
  };
  FDatabaseEvents.Progress = [this](std::uint8_t PercentDone) {
    if (TMORVATBaseServerThread* thread = CallingThread()) thread->ProgressCallback(PercentDone);
  };
  FDatabaseEvents.Log = [this](const std::string& Line) {
    if (TMORVATBaseServerThread* thread = CallingThread()) thread->LogCallback(Line);
  };
  FDatabaseEvents.SteppedProgress = [this](const std::string& Status, std::uint8_t PercentDone) {
    if (TMORVATBaseServerThread* thread = CallingThread())
      thread->SteppedProgressCallback(Status, PercentDone);
  };
}

// FUserData itself is passed here and at logout, so the host can set or release what it keeps with
// the session. The other displays get a bare pointer and leave the ownership alone.
void TMORVATServerSession::DisplayConnect() {
  FServerManager.DisplayConnect(IsEncrypted(), UserAddress(), FUserData);
}

void TMORVATServerSession::DisplayReconnect() {
  FServerManager.DisplayReconnect(IsEncrypted(), UserAddress(), FUserData.get());
}

void TMORVATServerSession::DisplayLogin() {
  FServerManager.DisplayLogin(UserName(), FUserData.get());
}

void TMORVATServerSession::DisplayLogout() {
  FServerManager.DisplayLogout(FUserData);
}

void TMORVATServerSession::DisplayDisconnect() {
  FServerManager.DisplayDisconnect(FUserData.get(), LastAddress());
}

// ---------------------------------------------------------------------------
// TMORVATAdminSession

TMORVATAdminSession::~TMORVATAdminSession() = default;

}  // namespace morvat
