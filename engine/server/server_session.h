#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "engine/base/handle_objects.h"
#include "engine/server/server_configuration.h"
#include "engine/storage/database_events.h"
#include "engine/storage/server_hooks.h"
#include "platform/rtl/date_time.h"

namespace morvat {

class TMORVATBaseServerThread;
class TMORVATDatabaseManager;
class TMORVATServerManager;
class TMORVATSessionManager;

// Clients from this version on (times 10000) send the unique id of their
// session when they reconnect.
inline constexpr std::int64_t UniqueIDClientVersion = 43800;

// A session of the server: what a client built up (its user, and for a
// database-server session its engine session with open databases, cursors
// and statements) outlives the connection it came on. Its handle is its
// number in the server manager's session table, where the server manager
// puts it as it makes it and takes it out before it frees it.
//
// Locks. The session lock (Lock, TryLock, Unlock) lets one actor at a time
// work on the session: a request of its client, the dead-session sweep, an
// administrator's disconnect or remove, a reconnect. It belongs to no thread.
// FStateLock guards the fields below that other threads read without the
// session lock (the thread, user name, addresses, times, encryption flag):
// they are written with both locks held and read under either. Lock order:
// the session lock, then FStateLock, then the connection's socket.
class TMORVATBaseSession : public TMORVATHandleObject {
 public:
  explicit TMORVATBaseSession(TMORVATServerManager& ServerManager);
  ~TMORVATBaseSession() override;

  TMORVATServerManager& ServerManager() const { return FServerManager; }

  // ---- The session lock
  // Waits up to WaitTime ms of the engine clock; raises 10243 "Cannot lock
  // the session (ID: <handle>)" when it does not get the lock.
  void Lock(std::uint32_t WaitTime);
  bool TryLock();
  void Unlock();

  // ---- The connection
  // Attaches the session to the thread's connection and takes the client's
  // identity from it. A live connection the session had before is shut
  // first, and the user's count of connections lowered for it.
  virtual void Connect(TMORVATBaseServerThread* Thread);
  // Reports the logout (no user) or the disconnect (a logged-in user) and,
  // when connected, closes the connection and detaches from it. A session
  // with a user so stays without a connection, dead.
  virtual void Disconnect();
  // Closes the session's connection, when it has one, so that a long
  // operation of its client fails and lets go of the session.
  void CancelProgress();

  // The host's notifications (nothing here).
  virtual void DisplayConnect() {}
  virtual void DisplayReconnect() {}
  virtual void DisplayLogin() {}
  virtual void DisplayLogout() {}
  virtual void DisplayDisconnect() {}
  // Counted and swept among the database server's sessions.
  virtual bool IncludeInScans() const { return false; }

  bool Connected() const;
  TMORVATBaseServerThread* Thread() const;
  // The thread serving the session and whether a user logged in, read
  // together: what a request checks before it is served.
  struct TAttachment {
    TMORVATBaseServerThread* Thread = nullptr;
    bool LoggedIn = false;
  };
  TAttachment Attachment() const;
  rtl::TDateTime Created() const { return FCreated; }
  rtl::TDateTime LastConnected() const;
  std::string UserName() const;
  std::string UserAddress() const;
  std::string LastAddress() const;
  bool IsEncrypted() const;
  // A new GUID's text with braces, made with the session.
  const std::string& UserUniqueID() const { return FUserUniqueID; }
  std::string UserProcess() const;
  std::int32_t UserThread() const;
  // The version of the client that made the session (times 10000).
  std::int64_t ClientVersion() const { return FClientVersion; }
  void SetClientVersion(std::int64_t Value) { FClientVersion = Value; }
  // Whether the client that made the session asked for encryption; a
  // reconnect must ask the same.
  bool ClientEncrypted() const { return FClientEncrypted; }
  void SetClientEncrypted(bool Value) { FClientEncrypted = Value; }
  // The user whose count of connections (in the configuration) includes
  // the connection attached now; empty when none does. CountUser notes the
  // user the configuration has just counted (lowering an earlier count
  // first); UncountUser lowers the count noted, once. Under the session lock.
  const std::string& CountedUser() const { return FCountedUser; }
  void CountUser(std::string_view UserName);
  void UncountUser();
  bool ReleaseLockOnFree() const { return FReleaseLockOnFree; }
  void SetReleaseLockOnFree(bool Value) { FReleaseLockOnFree = Value; }

  // Under the session lock.
  virtual void SetUserName(std::string_view Value);

  // Whether a client with this identity may take the session over: a
  // session made by a client that sends unique ids (4.38 or later) only by
  // its unique id; another by the unique id given, else by the process text
  // (without regard to case) and thread value.
  bool MatchesIdentity(std::string_view UniqueID, std::string_view Process,
                       std::int32_t ThreadValue) const;

 protected:
  TMORVATServerManager& FServerManager;
  const rtl::TDateTime FCreated;
  const std::string FUserUniqueID;
  std::int64_t FClientVersion = 0;
  bool FClientEncrypted = false;
  std::string FCountedUser;
  bool FReleaseLockOnFree = false;

 private:
  std::atomic<bool> FLocked{false};

  mutable std::mutex FStateLock;  // guards the fields below (see the class)
  TMORVATBaseServerThread* FThread = nullptr;
  rtl::TDateTime FLastConnected;
  std::string FUserName;
  std::string FUserAddress;
  std::string FLastAddress;
  std::string FUserProcess;
  std::int32_t FUserThread = 0;
  bool FIsEncrypted = false;
};

// A session of the database server: an engine session (its private
// directory the configuration's temporary directory) with the client's
// databases, and the client's cursors and statements by the handles the
// client uses. The host hears of its connects, reconnects, logins, logouts
// and disconnects, and may attach an object of its own at connect.
class TMORVATServerSession : public TMORVATBaseSession {
 public:
  static constexpr std::int32_t MaxStatements = 2048;
  static constexpr std::int32_t MaxCursors = 4096;

  explicit TMORVATServerSession(TMORVATServerManager& ServerManager);
  // Frees the cursors (but result sets, which their statements own), the
  // statements, and then the engine session.
  ~TMORVATServerSession() override;

  TMORVATSessionManager* SessionManager() const { return FSessionManager; }
  TMORVATHandleObjects& Cursors() { return FCursors; }
  TMORVATHandleObjects& StatementManagers() { return FStatementManagers; }
  TMORVATBaseObject* UserData() const { return FUserData.get(); }

  // ---- The client's objects by the handles it sends; null when unknown.
  TMORVATDatabaseManager* FindDatabase(std::int32_t Handle) const;
  // Whether the database is the session's private directory, which holds
  // its canned results.
  bool PrivateDatabase(const TMORVATDatabaseManager& Database) const;
  TMORVATHandleObject* FindCursor(std::int32_t Handle) const;
  TMORVATHandleObject* FindStatementManager(std::int32_t Handle) const;
  // Gives the object its handle in the session's table.
  void AddCursor(TMORVATHandleObject* Cursor);
  void AddStatementManager(TMORVATHandleObject* StatementManager);

  // ---- The databases the client opened itself (request 60), counted per
  // handle, apart from those its statements opened: a close (70) takes back
  // only an open of its own. Under the session lock.
  void CountClientOpen(std::int32_t DatabaseHandle) { ++FClientOpens[DatabaseHandle]; }
  // False when the client has no open of the database left to close.
  bool UncountClientOpen(std::int32_t DatabaseHandle);

  // ---- Rights. The user's rights on an open database: all on the
  // in-memory one, else the configuration's. They are read once per
  // database and kept while the configuration's change count stays what the
  // session last saw; a change of the configuration makes them be read
  // again, so that a right taken away holds from the next request on. Each
  // check raises 11288, naming the user and the database, when the right is
  // missing. Under the session lock.
  std::uint32_t ServerRights(const TMORVATDatabaseManager& Database);
  // Whether the configuration changed since the session last looked
  // (RightsSeen); the rights kept are then read again when next asked.
  bool ConfigurationChanged() const;
  // Notes the configuration's change count now and forgets the rights kept.
  void RightsSeen();
  void CheckRight(TMORVATDatabaseManager& Database, std::uint8_t Right);
  void CheckRead(TMORVATDatabaseManager& Database) { CheckRight(Database, 0); }
  void CheckInsert(TMORVATDatabaseManager& Database) { CheckRight(Database, 1); }
  void CheckUpdate(TMORVATDatabaseManager& Database) { CheckRight(Database, 2); }
  void CheckDelete(TMORVATDatabaseManager& Database) { CheckRight(Database, 3); }
  void CheckCreate(TMORVATDatabaseManager& Database) { CheckRight(Database, 4); }
  void CheckAlter(TMORVATDatabaseManager& Database) { CheckRight(Database, 5); }
  void CheckDrop(TMORVATDatabaseManager& Database) { CheckRight(Database, 6); }
  void CheckRename(TMORVATDatabaseManager& Database) { CheckRight(Database, 7); }
  void CheckMaintain(TMORVATDatabaseManager& Database) { CheckRight(Database, 8); }
  void CheckBackup(TMORVATDatabaseManager& Database) { CheckRight(Database, 9); }
  void CheckRestore(TMORVATDatabaseManager& Database) { CheckRight(Database, 10); }

  // The folder of the client's in-memory database: its computer name (the
  // process text without the process number that ends it), the process
  // number and the user, each escaped (delimiters, wildcards, control
  // characters, the escape and the separator) and joined by "+", which so
  // never stands inside a part: two clients never share a folder.
  std::string MemoryFolder() const;
  static std::string MemoryFolderOf(std::string_view Process, std::string_view UserName);

  // The folders of the in-memory databases the client opened. Under the
  // session lock.
  const std::set<std::string>& MemoryFolders() const { return FMemoryFolders; }
  void AddMemoryFolder(std::string_view Folder) { FMemoryFolders.emplace(Folder); }

  // The events of the session's databases, cursors and statements as
  // callbacks to the client, over the connection that serves the session
  // when they come (each takes its answer for no answer when none does).
  const TMORVATDatabaseEventHandlers& DatabaseEventHandlers() const { return FDatabaseEvents; }

  // Also sets the engine session's address and answers its questions
  // through this session: the database paths and rights, the rights checks,
  // the table-password and procedure-progress callbacks over the connection
  // the session has when they are asked, the removal of its cursors and
  // statements. What an earlier connection installed on the databases,
  // cursors and statements the session has open (a filter that asks the
  // client) answers through DatabaseEventHandlers from now on.
  void Connect(TMORVATBaseServerThread* Thread) override;
  // Also forgets the rights kept for the user before.
  void SetUserName(std::string_view Value) override;
  void DisplayConnect() override;
  void DisplayReconnect() override;
  void DisplayLogin() override;
  void DisplayLogout() override;
  void DisplayDisconnect() override;
  bool IncludeInScans() const override { return true; }

 private:
  // The engine session's questions answered by this session (at creation).
  void InstallHandlers();
  // The rights of ServerRights, read without the last name's shortcut.
  std::uint32_t ReadServerRights(const TMORVATDatabaseManager& Database);
  // The connection thread serving this session's request on the calling
  // thread; null otherwise (no callback can go out then).
  TMORVATBaseServerThread* CallingThread() const;

  TMORVATSessionManager* FSessionManager = nullptr;
  TMORVATHandleObjects FCursors{MaxCursors, /*ObjectsAreLockable=*/false};
  TMORVATHandleObjects FStatementManagers{MaxStatements, /*ObjectsAreLockable=*/false};
  TMORVATServerUserData FUserData;
  std::set<std::string> FMemoryFolders;
  std::map<std::int32_t, std::int32_t> FClientOpens;
  // The user's rights by database name (without regard to case), read at
  // the configuration's change count FRightsChangeCount. Under the session
  // lock.
  std::map<std::string, std::uint32_t, TMORVATConfigNameLess> FServerRights;
  std::uint64_t FRightsChangeCount = 0;
  // The rights last given, by the database's exact name and the
  // configuration's change count before they were read: a client's requests
  // ask for one database again and again. Forgotten with FServerRights.
  std::string FLastRightsName;
  std::uint32_t FLastRights = 0;
  std::uint64_t FLastRightsChangeCount = 0;
  bool FLastRightsKept = false;
  TMORVATDatabaseEventHandlers FDatabaseEvents;
};

// A session of the administration server: a user and a connection only.
class TMORVATAdminSession : public TMORVATBaseSession {
 public:
  using TMORVATBaseSession::TMORVATBaseSession;
  ~TMORVATAdminSession() override;
};

}  // namespace morvat
