#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base_object.h"
#include "engine/base/handle_objects.h"
#include "engine/base/md5.h"
#include "engine/storage/remote_session.h"
#include "engine/storage/table_password.h"

namespace morvat {

class TMORVATCursorServices;
struct TMORVATDatabaseEventHandlers;
class TMORVATDatabaseManager;
class TMORVATEngineManager;
class TMORVATStatementServices;

// A session's record locking: lock a record when editing starts, or only
// when the change is posted.
enum TLockProtocol : std::uint8_t {
  lpPessimistic = 0,
  lpOptimistic = 1,
};

// The questions a session asks its host.
// A table password is wanted: true asks the engine to try the session's
// passwords again (the handler has usually added one), false gives up.
using TMORVATPasswordEvent = std::function<bool()>;
// The directory of a named database; Path is left as it is without a handler.
using TMORVATGetPathEvent = std::function<void(const std::string& DatabaseName, std::string& Path)>;
// A user's rights on a named database, as bits; left as they are without a
// handler.
using TMORVATGetRightsEvent =
    std::function<void(const std::string& DatabaseName, std::uint32_t& Rights)>;
// Raises when the right is missing.
using TMORVATCheckRightsEvent =
    std::function<void(TMORVATDatabaseManager* DatabaseManager, std::uint8_t RightToCheck)>;
using TMORVATProcedureProgressEvent =
    std::function<void(const std::string& Status, std::uint16_t PercentDone, bool& Abort)>;
// A statement or cursor of the session goes away.
using TMORVATRemoveStatementManagerEvent =
    std::function<void(TMORVATStatementServices* StatementManager)>;
using TMORVATRemoveCursorEvent = std::function<void(TMORVATCursorServices* Cursor)>;
// A server file or folder that a statement of the database names (the file
// of EXPORT and IMPORT TABLE, a table name's path): the name resolved and
// confined to the database's folder; raises for any other, and for a file
// of the engine's own when the statement writes the file.
using TMORVATConfineFileNameEvent = std::function<std::string(
    const TMORVATDatabaseManager& DatabaseManager, const std::string& FileName, bool Writes)>;

// One engine session: the settings that every table operation of the
// session reads, its open databases, and the questions it asks its host.
// The engine manager makes it (StartSession) and keeps it in its session
// list until CloseSession or Reset.
//
// A remote session works against a database server: it owns the remote
// half that holds the connection (RemoteSession), its databases are the
// server's, and its settings and passwords go to the server. Its lock and
// progress settings are sent again (request 40) whenever one of them
// changes while it is logged in.
//
// A session is used by one thread at a time; nothing here is locked (its
// remote half locks its requests).
//
// A database is shared by all users of the session that open it: each
// OpenDatabase that finds it counts one user more, each CloseDatabase one
// less, and the last one frees it.
class TMORVATSessionManager : public TMORVATBaseObject {
 public:
  // The most databases a session has open at once.
  static constexpr std::int32_t MaxOpenDatabases = 512;
  static constexpr std::uint16_t DefaultProgress = 20;
  static constexpr std::uint8_t DefaultLockRetries = 15;
  static constexpr std::uint16_t DefaultLockWait = 100;

  explicit TMORVATSessionManager(TMORVATEngineManager& Owner);
  // Resets its databases (statements first, then cursors as well), frees
  // the host's callback object, then the databases and the passwords. Never
  // raises.
  ~TMORVATSessionManager() override;

  TMORVATEngineManager& EngineManager() const { return FEngineManager; }

  const std::string& Name() const { return FName; }
  void SetName(std::string_view Value) { FName = Value; }
  // The user the session works for and its client's address (a session of
  // a server's client); empty otherwise.
  const std::string& UserName() const { return FUserName; }
  void SetUserName(std::string_view Value) { FUserName = Value; }
  const std::string& Address() const { return FAddress; }
  void SetAddress(std::string_view Value) { FAddress = Value; }

  // ---- The remote half

  // The session works against a server: it has a remote half.
  bool IsRemote() const { return FRemoteSession != nullptr; }
  // The remote half; null for a local session.
  TMORVATRemoteSession* RemoteSession() const { return FRemoteSession.get(); }
  // Makes the session remote with the given half (or local with none); a
  // change while the present half is connected is ignored.
  void SetRemoteSession(std::unique_ptr<TMORVATRemoteSession> Value);

  // ---- Settings

  // The folder of the session's temporary tables: trimmed, with "/" as its
  // delimiters and one at its end. Empty stands for the process's current
  // directory, which reading then gives. A new session uses the system's
  // temporary folder.
  std::string PrivateDirectory() const;
  void SetPrivateDirectory(std::string_view Value);

  // The number of progress steps of a long operation, and the percentage
  // that a step stands for: 100 / Progress, 100 for a Progress of 0.
  // A changed value of these settings goes to the server (request 40) while
  // a remote session is logged in.
  std::uint16_t Progress() const { return FProgress; }
  void SetProgress(std::uint16_t Value);
  std::uint8_t ProgressPercent() const;

  // Every write is followed by the operating system's flush.
  bool ForceBufferFlush() const { return FForceBufferFlush; }
  void SetForceBufferFlush(bool Value);
  // Every cursor operation read-locks its table first.
  bool StrictChangeDetection() const { return FStrictChangeDetection; }
  void SetStrictChangeDetection(bool Value);
  // A record, table or semaphore lock is tried LockRetries + 1 times,
  // LockWait milliseconds apart.
  std::uint8_t LockRetries() const { return FLockRetries; }
  void SetLockRetries(std::uint8_t Value);
  std::uint16_t LockWait() const { return FLockWait; }
  void SetLockWait(std::uint16_t Value);
  TLockProtocol LockProtocol() const { return FLockProtocol; }
  void SetLockProtocol(TLockProtocol Value);

  // The last auto-increment value that an insert of the session produced.
  std::int32_t SessionLastAutoInc() const { return FSessionLastAutoInc; }
  void SetSessionLastAutoInc(std::int32_t Value) { FSessionLastAutoInc = Value; }

  // True while the session has a database open.
  bool HasOpenDirectories() const;
  // True on a server engine, except while an engine event handler of the
  // session runs.
  bool IsServer() const;

  // Set while an engine event handler of the session runs (the engine
  // manager's trigger, error, lock, transaction and SQL dispatch). Entering
  // keeps the password handler, and leaving puts it back: a handler that the
  // host sets while inside lasts until the engine's event returns.
  bool InsideEngine() const { return FInsideEngine; }
  void SetInsideEngine(bool Value);

  // ---- Table passwords. A password object lives as long as the session:
  // deleting a password only moves its object aside, and adding the same
  // text again takes that very object back. A table opened with a password
  // borrows the object's cipher context, which so stays valid while the
  // session lives. Texts compare with case.

  // Adds the text unless it is empty or listed already. A failure to make
  // its cipher context is raised and adds nothing. A remote session sends
  // adds and deletions to the server (requests 80, 90 and 100) instead.
  void AddPassword(std::string_view Value);
  // Moves the first listed password of the text aside; nothing when absent.
  void DeletePassword(std::string_view Value);
  void DeleteAllPasswords();
  bool CheckForPassword(std::string_view Value) const;
  // The listed password of the text; null when absent.
  TMORVATPassword* GetDataPassword(std::string_view Value) const;
  // The first listed password of which Digest is the stored proof; null
  // when none is.
  TMORVATPassword* FindPasswordForDigest(const TMD5Digest& Digest) const;
  std::int32_t PasswordCount() const { return static_cast<std::int32_t>(FPasswordList.size()); }

  // ---- Databases

  // The open database of the directory (and, with CompareNames, of the
  // name too: trimmed, without regard to case), its use count raised; or a
  // new one (opening the directory's lock file) with a use count of 1 that
  // keeps shared tables open as asked. The name "Memory", in any case, is
  // the in-memory database, whose directory is the given one (empty when
  // none is given); any other directory is matched as DiskDatabaseDirectory
  // gives it. A remote session opens the database of the name on the server
  // (request 60), unless one of that name (trimmed, without regard to case)
  // is open already, which is counted again.
  TMORVATDatabaseManager* OpenDatabase(std::string_view DatabaseName, std::string_view DatabasePath,
                                       bool KeepSharedTablesOpen, bool CompareNames);
  // Counts a user off; the last one (unless the database is being reset)
  // takes it out of the session, resets it and frees it (a remote one
  // closed on the server first, whatever comes of that). Nothing for a
  // database that is not the session's or whose count is 0 already.
  void CloseDatabase(TMORVATDatabaseManager* ExistingDatabaseManager);
  // The database that a statement's remote result lies in, which the
  // server opened for the statement: one of the name that the session has
  // open (trimmed, without regard to case) counted again, else a new one
  // under the server's handle (0 when the server names none) that no
  // request opened and none closes. Sends nothing; CloseDatabase closes it.
  TMORVATDatabaseManager* OpenResultDatabase(std::string_view DatabaseName, std::int32_t RemoteID);
  // The session's open database of the handle; null when it has none.
  TMORVATDatabaseManager* FindDatabase(std::int32_t Handle) const;
  // Reset of every open database.
  void ResetDatabases(bool AResetCursors);

  // The directory of a database on disk as the session matches and keeps it:
  // the given one (the current directory when none is given), trimmed, with
  // "/" delimiters, its last part resolved as the file layer finds names,
  // and one "/" at its end. Two directories are one database exactly when
  // these are equal: the same folder named in another case is one database,
  // two folders whose names differ only in case are two.
  static std::string DiskDatabaseDirectory(std::string_view Directory);

  // ---- Questions to the host. Each does nothing without its handler.

  const TMORVATPasswordEvent& OnPassword() const { return FOnPassword; }
  void SetOnPassword(TMORVATPasswordEvent Value) { FOnPassword = std::move(Value); }
  // The handler's answer; false without one.
  bool AskForPassword();
  void DoGetPath(const std::string& DatabaseName, std::string& Path);
  void DoGetRights(const std::string& DatabaseName, std::uint32_t& Rights);
  void DoCheckRights(TMORVATDatabaseManager* DatabaseManager, std::uint8_t RightToCheck);
  void DoProcedureProgress(const std::string& Status, std::uint16_t PercentDone, bool& Abort);
  void DoRemoveStatementManager(TMORVATStatementServices* StatementManager);
  void DoRemoveCursor(TMORVATCursorServices* Cursor);
  // The name as the handler gives it; the name itself without a handler.
  std::string DoConfineFileName(const TMORVATDatabaseManager& DatabaseManager,
                                const std::string& FileName, bool Writes = false);

  // A server's session: the handlers take the place of the installed
  // events of every open database (its stepped progress and log), of its
  // cursors (and their filters' judges) and of its statements, so that
  // what an earlier connection installed answers through them
  // (database_events.h).
  void SetDatabaseEventHandlers(const TMORVATDatabaseEventHandlers& Handlers);

  TMORVATGetPathEvent OnGetPath;
  TMORVATGetRightsEvent OnGetRights;
  TMORVATCheckRightsEvent OnCheckRights;
  TMORVATProcedureProgressEvent OnProcedureProgress;
  TMORVATRemoveStatementManagerEvent OnRemoveStatementManager;
  TMORVATRemoveCursorEvent OnRemoveCursor;
  TMORVATConfineFileNameEvent OnConfineFileName;

  // An object of the host's that lives with the session.
  TMORVATBaseObject* CallbackSessionObject() const { return FCallbackSessionObject.get(); }
  void SetCallbackSessionObject(std::unique_ptr<TMORVATBaseObject> Value) {
    FCallbackSessionObject = std::move(Value);
  }

 private:
  using TPasswords = std::vector<std::unique_ptr<TMORVATPassword>>;

  // Request 40 when the session is remote and logged in.
  void SendSessionParams();
  TMORVATDatabaseManager* OpenRemoteDatabase(std::string_view DatabaseName,
                                             bool KeepSharedTablesOpen);
  // Request 70; failures are passed over.
  void CloseRemoteDatabase(std::int32_t RemoteID);
  // The open remote database of the name, its use count raised; null when
  // the session has none.
  TMORVATDatabaseManager* CountOpenRemoteDatabase(std::string_view DatabaseName);
  // A password request (80, 90, 100) with the text, or without one.
  void SendPasswordRequest(std::uint16_t RequestCode, const std::string_view* Value);

  TMORVATEngineManager& FEngineManager;
  std::string FName;
  std::string FUserName;
  std::string FAddress;
  // The remote half, which goes after the databases (their cursors and
  // statements may still send while they go).
  std::unique_ptr<TMORVATRemoteSession> FRemoteSession;
  // The listed passwords and those deleted, kept for reuse. Declared before
  // the databases, whose tables borrow their cipher contexts, so that they
  // go after them.
  TPasswords FPasswordList;
  TPasswords FPasswordStack;
  // The session's open databases, by handle.
  TMORVATHandleObjects FDatabaseManagers{MaxOpenDatabases, /*ObjectsAreLockable=*/false};
  std::string FPrivateDirectory;
  std::uint16_t FProgress = DefaultProgress;
  bool FForceBufferFlush = false;
  bool FStrictChangeDetection = false;
  std::uint8_t FLockRetries = DefaultLockRetries;
  std::uint16_t FLockWait = DefaultLockWait;
  TLockProtocol FLockProtocol = lpPessimistic;
  std::int32_t FSessionLastAutoInc = 0;
  bool FInsideEngine = false;
  TMORVATPasswordEvent FOnPassword;
  TMORVATPasswordEvent FSaveOnPassword;  // the handler kept while inside the engine
  std::unique_ptr<TMORVATBaseObject> FCallbackSessionObject;
};

}  // namespace morvat
