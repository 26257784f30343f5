#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/handle_objects.h"
#include "engine/base/md5.h"
#include "engine/base/sync.h"
#include "engine/base/thread.h"
#include "engine/remote/message_codec.h"
#include "engine/remote/server_socket_wrapper.h"
#include "engine/server/scheduled_events.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_host.h"
#include "engine/server/server_session.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

class TMORVATBaseServerThread;
class TMORVATMessageCodec;

// The configuration file of a server that is given none.
inline constexpr std::string_view DefaultConfigFileName = "morvatsrv.scf";

// One record of the server log as LogEvent takes it. The texts are cut to
// the room the record has for them; the unique id is not kept.
struct TMORVATLogEntry {
  TLogCategory Category = lcInformation;
  TLogEventType EventType = leNone;
  std::int32_t SessionHandle = 0;
  std::uint32_t ThreadID = 0;
  std::uint16_t RequestCode = 0;
  std::string_view UserName;
  bool Encrypted = false;
  std::string_view Address;
  std::string_view UniqueID;
  std::int64_t ClientVersion = 0;
  std::int64_t ServerVersion = ServerEngineVersion;
  std::string_view Text;
  // 0: now, by the engine clock.
  rtl::TDateTime Time = 0;
};

// The database server of a server engine: the main listener for clients'
// sessions and the administration listener, the table of sessions with
// their locks, the configuration, the dead-session sweep and the scheduled
// events, the cipher state of encrypted connections and the server log,
// whose records go to the host. The engine manager makes it at Initialize
// (InstallServerManager) and frees it at Reset; the connection threads and
// their handlers call into it.
//
// Sessions. Every session lies in one table of 4096 handles; the database
// server's and the administration server's sessions are told apart by their
// class, and each operation below acts on its own kind only. A session is
// found and locked by one routine (FindSession): under the table's read lock
// it finds the session and tries its lock, then leaves the read lock and
// yields before it tries again, so that no one waits for a session while
// holding the table; after SessionLockWait ms of the engine clock it raises
// 10243. Made with its lock held, a session is put in the table under the
// write lock; it is taken out under the write lock by whoever holds its lock
// and freed after that, so a session found under the read lock stays valid
// until the read lock is left.
//
// Counts. The configuration counts each user's logged-in connections: the
// login handler counts one (CheckUserMaxConnections) before
// LoginServerSession, a reconnect through CountSessionUser; the session
// lowers it as that connection goes (disconnect, remove, a reconnect that
// displaces it). Dead sessions so count for nothing.
//
// Locks, in order: FListenerLock (starting and stopping), FSweepLock (one
// sweep at a time), a session's lock, FSessionsLock (the table, the counts
// and the client folders' deletion), the session's state lock, the engine's
// registries. FLogSection serialises the questions to the host's log and is
// taken alone.
// FTimerLock guards the dead-session timer's settings.
class TMORVATServerManager : public TMORVATServer, public TMORVATServerHost {
 public:
  static constexpr std::int32_t MaxSessions = 4096;
  // How long the session operations wait for a session's lock (ms).
  static constexpr std::uint32_t SessionLockWait = 2000;
  // A connect that finds fewer free entries in the table sweeps first.
  static constexpr std::int32_t MinFreeSessions = 64;
  // The least connection time-out an administrator can set (s).
  static constexpr std::uint16_t MinConnectTimeout = 60;

  // Reads the configuration (its file: the given name, trimmed, with ".scf"
  // added unless it has it, DefaultConfigFileName when none is given; its
  // password the given one, else the default), makes its temporary directory
  // and starts the timers. The listeners stay closed.
  TMORVATServerManager(TMORVATEngineManager& EngineManager, const TMORVATServerSettings& Settings);
  // Stops the timers (waiting for running events) and both listeners, frees
  // every session and writes the configuration when changed.
  ~TMORVATServerManager() override;

  TMORVATEngineManager& EngineManager() const { return FEngineManager; }
  const std::string& Name() const { return FName; }
  const std::string& Description() const { return FDescription; }
  const std::string& ConfigFileName() const { return FConfigFileName; }
  TMORVATServerConfiguration& Configuration() const { return *FConfiguration; }
  bool EncryptedOnly() const { return FEncryptedOnly; }
  const TMD5Digest& EncryptionDigest() const { return FEncryptionDigest; }
  // Gives the codec of a connection its own copy of the server's cipher
  // state.
  void CopyCipherState(TMORVATMessageCodec& Codec) const;

  // Decrypts the whole 8-byte blocks of a login buffer with the server's
  // cipher state (a copy of it), whether or not the connection is encrypted.
  void DecryptLoginBuffer(void* Buffer, std::int32_t Size) const;

  // ---- Connections before login
  // How long a new connection has for a valid connect or reconnect (ms).
  static constexpr std::int32_t DefaultConnectWait = 10000;
  // Connections not logged in that one address keeps on one listener.
  static constexpr std::int32_t MaxUnloggedPerAddress = 64;
  std::int32_t ConnectWait() const { return FConnectWait.load(); }
  void SetConnectWait(std::int32_t Milliseconds) { FConnectWait = Milliseconds; }
  // The largest message a connection reads or writes, in bytes; taken by
  // each connection as it begins.
  std::int32_t FrameCap() const { return FFrameCap.load(); }
  void SetFrameCap(std::int32_t Bytes) { FFrameCap = Bytes; }
  // Counts a new connection of the address on the listener among those not
  // logged in; false (nothing counted) when the address has its most.
  bool AdmitUnlogged(bool Admin, const std::string& Address);
  // Takes one off again (a login, or the connection's end).
  void ReleaseUnlogged(bool Admin, const std::string& Address);
  std::int32_t UnloggedConnections(bool Admin, const std::string& Address);

  // ---- Listeners
  TMORVATServerSocketWrapper& MainServer() const { return *FMainServer; }
  TMORVATServerSocketWrapper& AdminServer() const { return *FAdminServer; }
  const std::string& MainAddress() const { return FMainAddress; }
  std::int32_t MainPort() const { return FMainPort; }
  const std::string& AdminAddress() const { return FAdminAddress; }
  std::int32_t AdminPort() const { return FAdminPort; }
  // Each logs what it does; a failure is logged and raised again. Starting
  // what runs and stopping what does not do nothing.
  void StartMainServer() override;
  void StopMainServer() override;
  void StartAdminServer() override;
  void StopAdminServer() override;
  bool Stopped() const { return FStopped.load(); }

  // ---- Log
  // Builds the record and hands it to the host's handler, which may be
  // called from several threads at once; nothing is built without a
  // handler. The host's count and records are asked under the log section.
  void LogEvent(const TMORVATLogEntry& Event);
  std::int32_t GetLogCount();
  void GetLogRecord(std::int32_t Number, TMORVATLogRecord& LogRecord);
  // The configuration's and the scheduled events' records (no connection).
  void LogServerEvent(TLogCategory Category, TLogEventType EventType,
                      const std::string& Text) override;
  void ServerScheduledEvent(const std::string& EventName, bool& Completed) override;

  // ---- Database-server sessions
  // A new session attached to the thread's connection, locked; the caller
  // unlocks it after the reply.
  TMORVATServerSession* ConnectServerSession(TMORVATBaseServerThread& Thread);
  // The server session of the handle, locked when asked (waiting up to
  // SessionLockWait); null for no session, another kind or no lock.
  TMORVATServerSession* AcquireServerSession(std::int32_t Handle, bool Lock);
  // Attaches the session of the handle to the thread's connection when the
  // thread's client is its client (MatchesIdentity); a session locked
  // elsewhere has its connection closed, so that its work ends, and raises
  // 10243 when it stays locked. False for a handle of 0 or no such session.
  // The session comes back unlocked.
  bool ReconnectServerSession(TMORVATBaseServerThread& Thread, std::int32_t Handle,
                              TMORVATServerSession*& Session);
  // The same with the refusals of a reconnect request, in the order find,
  // check, bind: no session of the handle for the thread's client, or one
  // made with another encryption than the connection's, 11280; its user's
  // connection limit reached, 11282. A refusal leaves the session as it was
  // (dead, nothing counted); 0: the session is attached and its user's
  // connection counted. Raises 10243 as ReconnectServerSession.
  TMORVATErrorCode ReconnectCheckedServerSession(TMORVATBaseServerThread& Thread,
                                                 std::int32_t Handle,
                                                 TMORVATServerSession*& Session);
  // The session's user, its engine session named "<user>_<handle>"; the
  // caller holds the session's lock and has counted the user's connection.
  void LoginServerSession(TMORVATServerSession& Session, std::string_view UserName);
  // Counts the connection of the session attached to the thread for its
  // user (the configuration's CheckUserMaxConnections) after a reconnect;
  // false when the user's limit is reached (nothing counted).
  bool CountSessionUser(TMORVATBaseServerThread& Thread);
  // Drops the session's connection: "Connection closed" is logged for a
  // connected one; a session that never logged in is freed, a logged-in one
  // stays, dead. With a thread, only when the session is attached to that
  // thread's connection (and without closing the connection of a session
  // locked elsewhere). Raises 10243 as reconnect; false for no such session.
  bool DisconnectServerSession(std::int32_t SessionID) override;
  bool DisconnectServerSession(std::int32_t Handle, const TMORVATBaseServerThread* Thread);
  // Logs the user out ("Logout") and frees the session. Raises 10243 as
  // reconnect; false for no such session.
  bool RemoveServerSession(std::int32_t SessionID) override;
  // A connection ends: DisconnectServerSession for the thread, tried again
  // until the session's lock is had, so that no session stays attached to a
  // thread that serves another client next.
  void DetachServerSession(TMORVATBaseServerThread& Thread);

  // ---- Administration sessions: the same, for the administration server.
  TMORVATAdminSession* ConnectAdminSession(TMORVATBaseServerThread& Thread);
  TMORVATAdminSession* AcquireAdminSession(std::int32_t Handle, bool Lock);
  bool ReconnectAdminSession(TMORVATBaseServerThread& Thread, std::int32_t Handle,
                             TMORVATAdminSession*& Session);
  void LoginAdminSession(TMORVATAdminSession& Session, std::string_view UserName);
  bool DisconnectAdminSession(std::int32_t Handle, const TMORVATBaseServerThread* Thread = nullptr);
  bool RemoveAdminSession(std::int32_t Handle);
  void DetachAdminSession(TMORVATBaseServerThread& Thread);

  // ---- The database server's sessions, in handle order
  std::int32_t GetServerSessionCount() override;
  std::int32_t GetConnectedServerSessionCount() override;
  bool GetServerSessionInfo(std::int32_t SessionNum, std::int32_t& SessionID,
                            rtl::TDateTime& CreatedOn, rtl::TDateTime& LastConnectedOn,
                            std::string& UserName, std::string& UserAddress,
                            bool& IsEncryptedSession, std::string& LastUserAddress) override;
  // True while fewer sessions are connected than the configuration allows.
  bool CheckMaxConnections();

  // ---- The host's notifications of server sessions
  void DisplayConnect(bool IsEncrypted, const std::string& ConnectAddress,
                      TMORVATServerUserData& UserData);
  void DisplayReconnect(bool IsEncrypted, const std::string& ConnectAddress,
                        TMORVATBaseObject* UserData);
  void DisplayLogin(const std::string& UserName, TMORVATBaseObject* UserData);
  void DisplayLogout(TMORVATServerUserData& UserData);
  void DisplayDisconnect(TMORVATBaseObject* UserData, const std::string& LastConnectAddress);

  // ---- Time
  // Whole seconds since the main server started; -1 while it is stopped.
  std::int64_t GetUpTime() override;
  rtl::TDateTime GetUTCDateTime() override;
  double GetMemoryUsage() override { return 0; }

  // ---- Dead sessions
  // One tick of the dead-session timer. Without a database-server session it
  // deletes the in-memory files of the client folders (and forgets them).
  // Then it goes through the sessions of both servers in handle order, each
  // it can lock at once: of each kind, the dead ones beyond MaxDeadSessions,
  // and those dead longer than DeadSessionExpires whole seconds (when not
  // 0), are logged out and freed.
  void RemoveDeadSessions();
  // A folder in which a client's in-memory tables lie; the sweep deletes
  // their files once no database-server session is left.
  void AddClientMemoryFolder(std::string_view Folder);
  std::vector<std::string> ClientMemoryFolders() const;
  // The dead-session timer's period in ms (DeadSessionInterval x 1000).
  std::uint32_t DeadSessionTimerInterval() const;
  TMORVATScheduledEventTimer& ScheduledEventTimer() const { return *FScheduledEventTimer; }

  // ---- Administration by the host (TMORVATServer; server_manager_administration.cpp)
  void GetServerUserNames(std::vector<std::string>& List) override;
  void GetServerUser(std::string_view UserName, std::string& UserPassword,
                     std::string& UserDescription, bool& IsAdministrator,
                     std::uint16_t& MaxConnections) override;
  void AddServerUser(std::string_view UserName, std::string_view UserPassword,
                     std::string_view UserDescription, bool IsAdministrator,
                     std::uint16_t MaxConnections) override;
  void ModifyServerUser(std::string_view UserName, std::string_view UserPassword,
                        std::string_view UserDescription, bool IsAdministrator,
                        std::uint16_t MaxConnections) override;
  void ModifyServerUserPassword(std::string_view UserName, std::string_view UserPassword) override;
  void DeleteServerUser(std::string_view UserName) override;
  void GetServerDatabaseNames(std::vector<std::string>& List) override;
  void GetServerDatabase(std::string_view DatabaseName, std::string& DatabaseDescription,
                         std::string& ServerPath) override;
  void AddServerDatabase(std::string_view DatabaseName, std::string_view DatabaseDescription,
                         std::string_view ServerPath) override;
  void ModifyServerDatabase(std::string_view DatabaseName, std::string_view DatabaseDescription,
                            std::string_view ServerPath) override;
  void DeleteServerDatabase(std::string_view DatabaseName) override;
  void GetServerDatabaseUserNames(std::string_view DatabaseName,
                                  std::vector<std::string>& List) override;
  void GetServerDatabaseUser(std::string_view DatabaseName, std::string_view AuthorizedUser,
                             std::uint32_t& UserRights) override;
  void AddServerDatabaseUser(std::string_view DatabaseName, std::string_view AuthorizedUser,
                             std::uint32_t RightsToAssign) override;
  void ModifyServerDatabaseUser(std::string_view DatabaseName, std::string_view AuthorizedUser,
                                std::uint32_t RightsToAssign) override;
  void DeleteServerDatabaseUser(std::string_view DatabaseName,
                                std::string_view AuthorizedUser) override;
  void GetServerProcedureNames(std::vector<std::string>& List) override;
  void GetServerProcedure(std::string_view ProcedureName,
                          std::string& ProcedureDescription) override;
  void AddServerProcedure(std::string_view ProcedureName,
                          std::string_view ProcedureDescription) override;
  void ModifyServerProcedure(std::string_view ProcedureName,
                             std::string_view ProcedureDescription) override;
  void DeleteServerProcedure(std::string_view ProcedureName) override;
  void GetServerProcedureUserNames(std::string_view ProcedureName,
                                   std::vector<std::string>& List) override;
  void GetServerProcedureUser(std::string_view ProcedureName, std::string_view AuthorizedUser,
                              std::uint32_t& UserRights) override;
  void AddServerProcedureUser(std::string_view ProcedureName, std::string_view AuthorizedUser,
                              std::uint32_t RightsToAssign) override;
  void ModifyServerProcedureUser(std::string_view ProcedureName, std::string_view AuthorizedUser,
                                 std::uint32_t RightsToAssign) override;
  void DeleteServerProcedureUser(std::string_view ProcedureName,
                                 std::string_view AuthorizedUser) override;
  void GetServerEventNames(std::vector<std::string>& List) override;
  void GetServerEvent(std::string_view EventName, std::string& EventDescription,
                      std::uint8_t& EventRunType, rtl::TDateTime& EventStartDate,
                      rtl::TDateTime& EventEndDate, rtl::TDateTime& EventStartTime,
                      rtl::TDateTime& EventEndTime, std::uint16_t& EventInterval,
                      std::array<bool, 7>& EventDays, std::uint8_t& EventDayOfMonth,
                      std::uint8_t& EventDayOfWeek, std::array<bool, 12>& EventMonths,
                      rtl::TDateTime& EventLastRun) override;
  void AddServerEvent(std::string_view EventName, std::string_view EventDescription,
                      std::uint8_t EventRunType, rtl::TDateTime EventStartDate,
                      rtl::TDateTime EventEndDate, rtl::TDateTime EventStartTime,
                      rtl::TDateTime EventEndTime, std::uint16_t EventInterval,
                      const std::array<bool, 7>& EventDays, std::uint8_t EventDayOfMonth,
                      std::uint8_t EventDayOfWeek,
                      const std::array<bool, 12>& EventMonths) override;
  void ModifyServerEvent(std::string_view EventName, std::string_view EventDescription,
                         std::uint8_t EventRunType, rtl::TDateTime EventStartDate,
                         rtl::TDateTime EventEndDate, rtl::TDateTime EventStartTime,
                         rtl::TDateTime EventEndTime, std::uint16_t EventInterval,
                         const std::array<bool, 7>& EventDays, std::uint8_t EventDayOfMonth,
                         std::uint8_t EventDayOfWeek,
                         const std::array<bool, 12>& EventMonths) override;
  void DeleteServerEvent(std::string_view EventName) override;
  void GetServerConfig(bool& DenyLogins, std::uint16_t& MaxConnections,
                       std::uint16_t& ConnectTimeout, std::uint16_t& DeadSessionInterval,
                       std::uint16_t& DeadSessionExpires, std::uint16_t& MaxDeadSessions,
                       std::string& TempDirectory, std::vector<std::string>& AuthorizedAddresses,
                       std::vector<std::string>& BlockedAddresses) override;
  // A ConnectTimeout below MinConnectTimeout is stored as MinConnectTimeout;
  // the dead-session timer takes the new interval.
  void ModifyServerConfig(bool DenyLogins, std::uint16_t MaxConnections,
                          std::uint16_t ConnectTimeout, std::uint16_t DeadSessionInterval,
                          std::uint16_t DeadSessionExpires, std::uint16_t MaxDeadSessions,
                          std::string_view TempDirectory,
                          const std::vector<std::string>& AuthorizedAddresses,
                          const std::vector<std::string>& BlockedAddresses) override;

 protected:
  // The connection threads of the listeners.
  virtual TMORVATBaseServerThread* CreateServerThread(TMORVATServerSocketWrapper* Listener);
  virtual TMORVATBaseServerThread* CreateAdminThread(TMORVATServerSocketWrapper* Listener);

 private:
  // Who may take a session over (a reconnect).
  struct TSessionIdentity {
    std::string_view UniqueID;
    std::string_view Process;
    std::int32_t ThreadValue = 0;
  };

  // The session of the handle and kind: found; with Lock, locked (see the
  // class) and, with an identity, only when it matches; while it is locked
  // elsewhere and Cancel is set, its connection is closed (with an identity,
  // only when it matches). Null when there is none.
  TMORVATBaseSession* FindSession(std::int32_t Handle, bool Admin, const TSessionIdentity* Identity,
                                  bool Cancel, bool Lock);
  static bool IsKind(const TMORVATBaseSession* Session, bool Admin);
  // Puts a new session, made with its lock held, into the table (under the
  // write lock); raises when the table is full.
  void AddSession(TMORVATBaseSession* Session);
  // Takes a session whose lock the caller holds out of the table and frees it.
  void FreeSession(TMORVATBaseSession* Session);
  void ConnectSession(TMORVATBaseSession* Session, TMORVATBaseServerThread& Thread);
  bool ReconnectSession(TMORVATBaseServerThread& Thread, std::int32_t Handle, bool Admin,
                        TMORVATBaseSession*& Session);
  void LoginSession(TMORVATBaseSession& Session, std::string_view UserName);
  bool DisconnectSession(std::int32_t Handle, bool Admin, const TMORVATBaseServerThread* Thread);
  bool RemoveSession(std::int32_t Handle, bool Admin);
  void DetachSession(TMORVATBaseServerThread& Thread, bool Admin);
  // A log record about a session.
  void LogSessionEvent(TLogCategory Category, TLogEventType EventType,
                       const TMORVATBaseSession& Session, std::string_view Text);
  // Under FSessionsLock's write lock.
  void DeleteClientMemoryFiles();
  void SetDeadSessionTimerInterval(std::uint16_t Seconds);
  // "... on address A and port P" or "... on all addresses and port P".
  static std::string ListenerText(std::string_view Address, std::int32_t Port);
  void StartListener(bool Admin);
  void StopListener(bool Admin);
  [[noreturn]] void RaiseServerError(TMORVATErrorCode ErrorCode, TMORVATErrorNames Names);
  // Raise 11294 or 11300 for a database or procedure the configuration lacks.
  void CheckServerDatabase(std::string_view DatabaseName);
  void CheckServerProcedure(std::string_view ProcedureName);

  TMORVATEngineManager& FEngineManager;
  const std::string FName;
  const std::string FDescription;
  std::string FConfigFileName;
  std::string FConfigPassword;
  std::unique_ptr<TMORVATServerConfiguration> FConfiguration;

  const std::string FMainAddress;
  const std::int32_t FMainPort;
  const std::int32_t FMainThreadCacheSize;
  const std::string FAdminAddress;
  const std::int32_t FAdminPort;
  const std::int32_t FAdminThreadCacheSize;
  std::unique_ptr<TMORVATServerSocketWrapper> FMainServer;
  std::unique_ptr<TMORVATServerSocketWrapper> FAdminServer;

  const bool FEncryptedOnly;
  const std::string FEncryptionPassword;
  TMD5Digest FEncryptionDigest;
  TMORVATMemoryPtr FEncryptionData;  // the prepared cipher state, never used itself
  std::int32_t FEncryptionDataBytes = 0;

  std::mutex FListenerLock;  // serialises starting and stopping; guards FAdminRunning
  std::atomic<bool> FStopped{true};
  std::atomic<rtl::TDateTime> FStartTime{0};  // written before FStopped is cleared
  bool FAdminRunning = false;

  mutable std::shared_mutex FSessionsLock;  // guards the three fields below
  TMORVATHandleObjects FSessions{MaxSessions, /*ObjectsAreLockable=*/false};
  std::int32_t FSessionCount = 0;
  std::int32_t FServerSessionCount = 0;

  std::atomic<std::int32_t> FConnectWait{DefaultConnectWait};
  std::atomic<std::int32_t> FFrameCap{DefaultFrameCap};
  std::mutex FUnloggedLock;  // guards FUnlogged
  std::map<std::pair<bool, std::string>, std::int32_t> FUnlogged;

  mutable std::mutex FFoldersLock;  // guards FClientFolders
  std::set<std::string> FClientFolders;

  TMORVATCriticalSection FLogSection;
  std::mutex FSweepLock;

  mutable std::mutex FTimerLock;  // guards the dead-session timer's settings
  TMORVATThreadTimer FDeadSessionTimer;
  std::unique_ptr<TMORVATScheduledEventTimer> FScheduledEventTimer;
};

// Lets the engine make a TMORVATServerManager as the server of a server
// engine (the engine instance and the server program call it).
void InstallServerManager(TMORVATEngineManager& EngineManager);

}  // namespace morvat
