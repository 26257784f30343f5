/*
 * Keeps the state of one session: its open databases, its passwords, its settings and its link to
 * a server. Opening and closing a database is counted by use, and the last close destroys the
 * manager. A remote session turns database opens and password changes into requests to the server,
 * while a local one works on its own lists. Changed settings are kept here and sent on once the
 * remote session is logged in. The Do methods pass notifications to the host's handlers and have a
 * defined result when none is assigned.
 */
#include "engine/storage/session_manager.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "engine/base/locale_compare.h"
#include "engine/base/name_helpers.h"
#include "engine/base/os_file.h"
#include "engine/base/value_routines.h"
#include "engine/storage/database_events.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/file_registry.h"
#include "engine/storage/remote_request.h"

namespace morvat {

// The private directory starts as the system's temporary folder until SetPrivateDirectory replaces
// it.
TMORVATSessionManager::TMORVATSessionManager(TMORVATEngineManager& Owner) : FEngineManager(Owner) {
  SetPrivateDirectory(GetTempPathStr());
}

TMORVATSessionManager::~TMORVATSessionManager() {
  // Two passes, the second also resetting cursors. Each has its own try, so an error that ends the
  // first pass does not keep the second from running.
  for (const bool cursors : {false, true}) {
    try {
      ResetDatabases(cursors);
    } catch (const std::exception&) {
      // The engine recorded the error; the session goes all the same.
    }
  }
  FCallbackSessionObject.reset();
  // The passwords go after the databases, whose tables borrow their cipher
  // contexts (and may still write while they close).
  FDatabaseManagers.FreeObjects();
  // Disconnects.
  FRemoteSession.reset();
}

// While the present remote session is connected the call changes nothing, and the object passed in
// is destroyed on return, since it was handed over by value.
void TMORVATSessionManager::SetRemoteSession(std::unique_ptr<TMORVATRemoteSession> Value) {
  if (FRemoteSession != nullptr && FRemoteSession->Connected()) return;
  FRemoteSession = std::move(Value);
}

// Before login nothing is sent and the setters below only keep their value. Each of them returns
// early on an unchanged value, which saves a round trip to the server.
void TMORVATSessionManager::SendSessionParams() {
  if (FRemoteSession != nullptr && FRemoteSession->LoggedIn()) FRemoteSession->SetSessionParams();
}

void TMORVATSessionManager::SetProgress(std::uint16_t Value) {
  if (Value == FProgress) return;
  FProgress = Value;
  SendSessionParams();
}

void TMORVATSessionManager::SetForceBufferFlush(bool Value) {
  if (Value == FForceBufferFlush) return;
  FForceBufferFlush = Value;
  SendSessionParams();
}

void TMORVATSessionManager::SetStrictChangeDetection(bool Value) {
  if (Value == FStrictChangeDetection) return;
  FStrictChangeDetection = Value;
  SendSessionParams();
}

void TMORVATSessionManager::SetLockRetries(std::uint8_t Value) {
  if (Value == FLockRetries) return;
  FLockRetries = Value;
  SendSessionParams();
}

void TMORVATSessionManager::SetLockWait(std::uint16_t Value) {
  if (Value == FLockWait) return;
  FLockWait = Value;
  SendSessionParams();
}

void TMORVATSessionManager::SetLockProtocol(TLockProtocol Value) {
  if (Value == FLockProtocol) return;
  FLockProtocol = Value;
  SendSessionParams();
}

// With no directory set, the current directory is read afresh at each call, so the answer follows
// a change of it.
std::string TMORVATSessionManager::PrivateDirectory() const {
  if (!FPrivateDirectory.empty()) return FPrivateDirectory;
  return NormalizePathDelimiters(AppendPathDelimiter(GetCurrentDirectoryStr()));
}

void TMORVATSessionManager::SetPrivateDirectory(std::string_view Value) {
  FPrivateDirectory = NormalizePathDelimiters(AppendPathDelimiter(Value));
}

// The percentage step between progress reports: 0 and 1 both give 100, 20 gives 5, and 3 gives 33
// because the division drops the remainder. A value above 100 gives 0. Zero is tested first to
// avoid dividing by it.
std::uint8_t TMORVATSessionManager::ProgressPercent() const {
  return static_cast<std::uint8_t>(FProgress == 0 ? 100 : 100 / FProgress);
}

// An empty or blank folder means the current directory. The trailing delimiter is dropped before
// the name is resolved and put back after, so "/data/sales" and "/data/sales/" give the same text,
// which OpenDatabase relies on when it compares directories.
std::string TMORVATSessionManager::DiskDatabaseDirectory(std::string_view Directory) {
  const std::string_view given = Trim(Directory);
  const std::string folder =
      DropTrailingPathDelimiter(given.empty() ? GetCurrentDirectoryStr() : std::string(given));
  // Only the root is all delimiter.
  if (folder.empty()) return "/";
  return AppendPathDelimiter(ResolvePhysicalFileName(folder));
}

// Each successful call adds one use, which one CloseDatabase takes back. When a matching database
// is open already it is returned as it stands: the name and KeepSharedTablesOpen of this call are
// not applied to it.
TMORVATDatabaseManager* TMORVATSessionManager::OpenDatabase(std::string_view DatabaseName,
                                                            std::string_view DatabasePath,
                                                            bool KeepSharedTablesOpen,
                                                            bool CompareNames) {
  if (IsRemote()) return OpenRemoteDatabase(DatabaseName, KeepSharedTablesOpen);
  const bool inMemory = IsMemoryDatabaseName(DatabaseName);
  // Resolving a folder on disk asks the system; it is done once, and only
  // when some open database's folder cannot be matched without it.
  std::string directory;
  // A flag of its own records that the work is done, so the text of directory need not tell it.
  bool resolved = false;
  const auto resolvedDirectory = [&]() -> const std::string& {
    if (!resolved)
      directory = inMemory ? NormalizePathDelimiters(AppendPathDelimiter(DatabasePath))
                           : DiskDatabaseDirectory(DatabasePath);
    resolved = true;
    return directory;
  };
  // An absolute folder that names an open database's resolved directory
  // exactly resolves to it again while it is there (a relative one depends
  // on the current directory).
  const std::string_view given = Trim(DatabasePath);
  // For "/data/sales" this is "/data/sales/", the form in which a database keeps its directory. It
  // stays empty for memory databases, relative folders and a lone "/", which then take the
  // resolving path.
  const std::string exact = !inMemory && given.size() > 1 && given.front() == '/'
                                ? AppendPathDelimiter(DropTrailingPathDelimiter(std::string(given)))
                                : std::string();
  std::int32_t handle = 0;
  TMORVATHandleObject* object = nullptr;
  while (FDatabaseManagers.NextObject(handle, object)) {
    auto* database = static_cast<TMORVATDatabaseManager*>(object);
    // A memory database and one on disk never match, even with equal directory texts.
    if (database->InMemory() != inMemory) continue;
    // Folders on disk are one database exactly when their resolved names
    // are equal; memory folders are names only.
    const bool sameDirectory =
        inMemory ? CompareFileName(database->Directory(), resolvedDirectory()) == 0
                 : (!exact.empty() && database->Directory() == exact) ||
                       database->Directory() == resolvedDirectory();
    if (!sameDirectory) continue;
    // With CompareNames, one folder can be open under several names, each with its own manager.
    // Without it, the folder alone decides and the first match wins.
    if (CompareNames && CompareTextNoCase(Trim(database->Name()), Trim(DatabaseName)) != 0)
      continue;
    database->IncUseCount();
    return database;
  }
  // A folder that is not there is no database (rather than one without
  // tables that can never be written).
  if (!inMemory && !PhysicalDirectoryExists(resolvedDirectory()))
    FEngineManager.RaiseError(ErrFileNotFound, {.TableName = DropTrailingPathDelimiter(directory)});
  auto database =
      std::make_unique<TMORVATDatabaseManager>(*this, DatabaseName, resolvedDirectory());
  // The list holds the plain pointer and from the release below it is the owner: the manager lives
  // until CloseDatabase removes it or the destructor frees the list.
  FDatabaseManagers.AddObject(database.get());
  database->IncUseCount();
  database->SetKeepTablesOpen(KeepSharedTablesOpen);
  return database.release();
}

// Ends one use. The pointer must still be valid, because its handle is read before the list is
// searched. A null, a foreign database or one without uses is ignored.
void TMORVATSessionManager::CloseDatabase(TMORVATDatabaseManager* ExistingDatabaseManager) {
  // The handle of another session's database names another database here.
  if (ExistingDatabaseManager == nullptr || ExistingDatabaseManager->Handle() == 0 ||
      FDatabaseManagers.FindObject(ExistingDatabaseManager->Handle()) != ExistingDatabaseManager ||
      ExistingDatabaseManager->UseCount() == 0)
    return;
  ExistingDatabaseManager->DecUseCount();
  // With two uses, the first close stops here at one and the second goes on. A database that is
  // resetting stays listed even at zero uses.
  if (ExistingDatabaseManager->UseCount() > 0 || ExistingDatabaseManager->Resetting()) return;
  // Taken off the list before it is destroyed, so no search or walk can reach it any more. The
  // unique_ptr then deletes it even if Reset throws.
  FDatabaseManagers.RemoveObject(ExistingDatabaseManager);
  const std::unique_ptr<TMORVATDatabaseManager> database(ExistingDatabaseManager);
  // A database from OpenResultDatabase was never opened by a request of its own, so no close is
  // sent for it.
  if (database->IsRemote() && !database->OpenedForResult())
    CloseRemoteDatabase(database->RemoteID());
  database->Reset(/*AResetCursors=*/false);
}

// Matches by name only, ignoring case and outer blanks, so "Sales" and " sales " are one database.
// A match gains a use; null means that nothing was counted.
TMORVATDatabaseManager* TMORVATSessionManager::CountOpenRemoteDatabase(
    std::string_view DatabaseName) {
  std::int32_t handle = 0;
  TMORVATHandleObject* object = nullptr;
  while (FDatabaseManagers.NextObject(handle, object)) {
    auto* database = static_cast<TMORVATDatabaseManager*>(object);
    if (CompareTextNoCase(Trim(database->Name()), Trim(DatabaseName)) != 0) continue;
    database->IncUseCount();
    return database;
  }
  return nullptr;
}

// Registers a database for an ID the caller already has, without asking the server. If the name is
// open already, that manager is returned and RemoteID is not used.
TMORVATDatabaseManager* TMORVATSessionManager::OpenResultDatabase(std::string_view DatabaseName,
                                                                  std::int32_t RemoteID) {
  if (TMORVATDatabaseManager* open = CountOpenRemoteDatabase(DatabaseName)) return open;
  auto database = std::make_unique<TMORVATDatabaseManager>(*this, DatabaseName, RemoteID,
                                                           /*ReadOnly=*/false);
  database->SetOpenedForResult(true);
  FDatabaseManagers.AddObject(database.get());
  database->IncUseCount();
  return database.release();
}

TMORVATDatabaseManager* TMORVATSessionManager::OpenRemoteDatabase(std::string_view DatabaseName,
                                                                  bool KeepSharedTablesOpen) {
  // A database of the name that is open already is counted again here: the
  // server counts one open, and one close ends it.
  if (TMORVATDatabaseManager* open = CountOpenRemoteDatabase(DatabaseName)) return open;
  std::int32_t remoteID = 0;
  bool readOnly = false;
  {
    // The block ends this request before the code below, whose error path starts another request
    // on the same remote session. Values are packed and unpacked in the order of the protocol, so
    // these lines must keep their order.
    TMORVATRemoteRequest request(*FRemoteSession, REQUEST_OPENDATADIR);
    FRemoteSession->PackString(DatabaseName);
    // Older servers keep no shared tables open.
    if (FRemoteSession->RemoteEngineVersion() >= 41700)
      FRemoteSession->PackBoolean(KeepSharedTablesOpen);
    request.Exchange();
    remoteID = FRemoteSession->UnpackInteger();
    readOnly = FRemoteSession->UnpackBoolean();
  }
  try {
    auto database =
        std::make_unique<TMORVATDatabaseManager>(*this, DatabaseName, remoteID, readOnly);
    FDatabaseManagers.AddObject(database.get());
    database->IncUseCount();
    database->SetKeepTablesOpen(KeepSharedTablesOpen);
    return database.release();
  } catch (...) {
    // The server has opened the database by now, so a failure on this side has to give that open
    // back before the error goes on to the caller.
    CloseRemoteDatabase(remoteID);
    throw;
  }
}

// Errors are swallowed, so CloseDatabase still finishes its local work and OpenRemoteDatabase
// still rethrows its first error.
void TMORVATSessionManager::CloseRemoteDatabase(std::int32_t RemoteID) {
  try {
    TMORVATRemoteRequest request(*FRemoteSession, REQUEST_CLOSEDATADIR);
    FRemoteSession->PackInteger(RemoteID);
    request.Exchange();
  } catch (const std::exception&) {
    // The server closes what its session leaves open when that ends.
  }
}

// A null Value sends the request without an argument, as deleting all passwords does. An empty
// text would still be packed.
void TMORVATSessionManager::SendPasswordRequest(std::uint16_t RequestCode,
                                                const std::string_view* Value) {
  TMORVATRemoteRequest request(*FRemoteSession, RequestCode);
  if (Value != nullptr) FRemoteSession->PackString(*Value);
  request.Exchange();
}

// An exception from one database ends the walk, leaving the later ones for another call.
void TMORVATSessionManager::ResetDatabases(bool AResetCursors) {
  std::int32_t handle = 0;
  TMORVATHandleObject* object = nullptr;
  while (FDatabaseManagers.NextObject(handle, object))
    static_cast<TMORVATDatabaseManager*>(object)->Reset(AResetCursors);
}

// Reaches only the databases open at the time of the call.
void TMORVATSessionManager::SetDatabaseEventHandlers(const TMORVATDatabaseEventHandlers& Handlers) {
  std::int32_t handle = 0;
  TMORVATHandleObject* object = nullptr;
  while (FDatabaseManagers.NextObject(handle, object)) {
    auto& database = *static_cast<TMORVATDatabaseManager*>(object);
    ReplaceInstalledEvent(database.OnSteppedProgress, Handlers.SteppedProgress);
    ReplaceInstalledEvent(database.OnLog, Handlers.Log);
    database.SetCursorEventHandlers(Handlers);
    database.SetStatementEventHandlers(Handlers);
  }
}

TMORVATDatabaseManager* TMORVATSessionManager::FindDatabase(std::int32_t Handle) const {
  return static_cast<TMORVATDatabaseManager*>(FDatabaseManagers.FindObject(Handle));
}

// One step of the walk from handle 0 is enough: it succeeds as soon as any database is listed.
bool TMORVATSessionManager::HasOpenDirectories() const {
  std::int32_t handle = 0;
  TMORVATHandleObject* database = nullptr;
  return FDatabaseManagers.NextObject(handle, database);
}

// On a server engine this turns false while the session is inside the engine.
bool TMORVATSessionManager::IsServer() const {
  return FEngineManager.IsServer() && !FInsideEngine;
}

// Entering saves the password handler, and leaving restores it, dropping any set in between. Calls
// do not nest: a second true is ignored, so it cannot overwrite the saved handler, and a single
// false ends the state.
void TMORVATSessionManager::SetInsideEngine(bool Value) {
  if (Value == FInsideEngine) return;
  FInsideEngine = Value;
  if (Value) {
    FSaveOnPassword = FOnPassword;
  } else {
    FOnPassword = std::move(FSaveOnPassword);
    // A moved-from std::function has an unspecified state, so it is emptied explicitly.
    FSaveOnPassword = nullptr;
  }
}

namespace {

// The first password of the text; End when there is none.
template <class TList>
auto FindText(TList& Passwords, std::string_view Value) {
  return std::find_if(Passwords.begin(), Passwords.end(),
                      [&](const auto& Password) { return Password->ComparePassword(Value); });
}

}  // namespace

// Empty and already listed passwords are ignored. A deleted password is taken back from the stack
// as the same object, so adding, deleting and adding "a" again makes only one TMORVATPassword.
void TMORVATSessionManager::AddPassword(std::string_view Value) {
  if (Value.empty()) return;
  if (IsRemote()) return SendPasswordRequest(REQUEST_ADDPASSWORD, &Value);
  if (CheckForPassword(Value)) return;
  std::unique_ptr<TMORVATPassword> password;
  if (const auto kept = FindText(FPasswordStack, Value); kept != FPasswordStack.end()) {
    password = std::move(*kept);
    FPasswordStack.erase(kept);
  } else {
    password = std::make_unique<TMORVATPassword>(this);
    password->Initialize(Value);
  }
  FPasswordList.push_back(std::move(password));
}

// The password is parked on the stack, not freed, because open tables may still borrow its cipher
// context. It no longer counts for the lookups, which search the list alone.
void TMORVATSessionManager::DeletePassword(std::string_view Value) {
  if (IsRemote()) return SendPasswordRequest(REQUEST_DELPASSWORD, &Value);
  const auto listed = FindText(FPasswordList, Value);
  if (listed == FPasswordList.end()) return;
  // The pointer is moved out first; the erase then removes only the empty slot.
  FPasswordStack.push_back(std::move(*listed));
  FPasswordList.erase(listed);
}

// Parks the passwords for the same reason as DeletePassword. Their order on the stack is reversed,
// which does not matter as they are found by value.
void TMORVATSessionManager::DeleteAllPasswords() {
  if (IsRemote()) return SendPasswordRequest(REQUEST_DELALLPASSWORDS, nullptr);
  while (!FPasswordList.empty()) {
    FPasswordStack.push_back(std::move(FPasswordList.back()));
    FPasswordList.pop_back();
  }
}

bool TMORVATSessionManager::CheckForPassword(std::string_view Value) const {
  return GetDataPassword(Value) != nullptr;
}

// The list keeps ownership of the result. On a remote session AddPassword does not fill this list,
// so a password sent to the server is not found here.
TMORVATPassword* TMORVATSessionManager::GetDataPassword(std::string_view Value) const {
  const auto listed = FindText(FPasswordList, Value);
  return listed == FPasswordList.end() ? nullptr : listed->get();
}

// Serves callers that have only a digest, not the text; the first match in the order of adding
// wins.
TMORVATPassword* TMORVATSessionManager::FindPasswordForDigest(const TMD5Digest& Digest) const {
  for (const auto& password : FPasswordList)
    if (password->CompareDigest(Digest)) return password.get();
  return nullptr;
}

// Without a handler the answer is false, the same as a handler that supplies no password.
bool TMORVATSessionManager::AskForPassword() {
  return FOnPassword ? FOnPassword() : false;
}

// Without a handler Path keeps what the caller put in it, so the caller should set its default
// first. Rights and Abort below work the same way.
void TMORVATSessionManager::DoGetPath(const std::string& DatabaseName, std::string& Path) {
  if (OnGetPath) OnGetPath(DatabaseName, Path);
}

void TMORVATSessionManager::DoGetRights(const std::string& DatabaseName, std::uint32_t& Rights) {
  if (OnGetRights) OnGetRights(DatabaseName, Rights);
}

// Without a handler no check is made and the call simply returns.
void TMORVATSessionManager::DoCheckRights(TMORVATDatabaseManager* DatabaseManager,
                                          std::uint8_t RightToCheck) {
  if (OnCheckRights) OnCheckRights(DatabaseManager, RightToCheck);
}

void TMORVATSessionManager::DoProcedureProgress(const std::string& Status,
                                                std::uint16_t PercentDone, bool& Abort) {
  if (OnProcedureProgress) OnProcedureProgress(Status, PercentDone, Abort);
}

void TMORVATSessionManager::DoRemoveStatementManager(TMORVATStatementServices* StatementManager) {
  if (OnRemoveStatementManager) OnRemoveStatementManager(StatementManager);
}

void TMORVATSessionManager::DoRemoveCursor(TMORVATCursorServices* Cursor) {
  if (OnRemoveCursor) OnRemoveCursor(Cursor);
}

// The caller has to use the returned name, as the handler may answer with another one. Without a
// handler the name comes back unchanged.
std::string TMORVATSessionManager::DoConfineFileName(const TMORVATDatabaseManager& DatabaseManager,
                                                     const std::string& FileName, bool Writes) {
  return OnConfineFileName ? OnConfineFileName(DatabaseManager, FileName, Writes) : FileName;
}

}  // namespace morvat
