#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/server_log_record.h"
#include "platform/rtl/date_time.h"

namespace morvat {

class TMORVATRemoteSession;
class TMORVATSessionManager;

// Servers from this version on (times 10000) keep a connection limit per
// user: adding and changing a user sends it, reading a user reads it.
inline constexpr std::int64_t RemoteUserConnectionsVersion = 40900;
// The connection limit of a user read from an older server.
inline constexpr std::uint16_t DefaultRemoteUserConnections = 100;

// The administration of a server through a remote session: each operation
// is one request to the server that the session is logged in to (almost all
// are served by the administration server only, to an administrator) and
// the decoding of its reply. The operations carry the names and arguments of
// the engine manager's administration of its own server, with "Remote" in
// place of "Server".
//
// On a session that is not remote an operation sends nothing: a list
// operation empties its list, the others leave their outputs as they are and
// answer 0, false or an empty text. Otherwise the request runs as every
// remote request does (TMORVATRemoteRequest): a lost connection sends it
// again only when it changes nothing, else raises 11276; an error the server
// reports is raised with its names. Replies are read bounded: an item of
// the wrong width, or a log record other than 416 bytes, raises 15002; a
// count of names that is negative or more than the reply can hold raises
// 11308. A list that fails so is left empty.
//
// Rights are the engine's 32-bit values (bit n the database right n; bit 0
// a procedure's execute right); an event's day of month and day of week are
// the engine's 1-based values. The object holds no state of its own: make
// one for a call or keep it beside its session manager.
class TMORVATRemoteAdministration {
 public:
  explicit TMORVATRemoteAdministration(TMORVATSessionManager& SessionManager)
      : FSessionManager(SessionManager) {}

  TMORVATSessionManager& SessionManager() const { return FSessionManager; }

  // ---- Users
  void GetRemoteUserNames(std::vector<std::string>& List);
  void GetRemoteUser(std::string_view UserName, std::string& UserPassword,
                     std::string& UserDescription, bool& IsAdministrator,
                     std::uint16_t& MaxConnections);
  void AddRemoteUser(std::string_view UserName, std::string_view UserPassword,
                     std::string_view UserDescription, bool IsAdministrator,
                     std::uint16_t MaxConnections);
  void ModifyRemoteUser(std::string_view UserName, std::string_view UserPassword,
                        std::string_view UserDescription, bool IsAdministrator,
                        std::uint16_t MaxConnections);
  // Also served by the database server for the session's own user.
  void ModifyRemoteUserPassword(std::string_view UserName, std::string_view UserPassword);
  void DeleteRemoteUser(std::string_view UserName);

  // ---- Databases and their users
  void GetRemoteDatabaseNames(std::vector<std::string>& List);
  void GetRemoteDatabase(std::string_view DatabaseName, std::string& DatabaseDescription,
                         std::string& ServerPath);
  void AddRemoteDatabase(std::string_view DatabaseName, std::string_view DatabaseDescription,
                         std::string_view ServerPath);
  void ModifyRemoteDatabase(std::string_view DatabaseName, std::string_view DatabaseDescription,
                            std::string_view ServerPath);
  void DeleteRemoteDatabase(std::string_view DatabaseName);
  void GetRemoteDatabaseUserNames(std::string_view DatabaseName, std::vector<std::string>& List);
  void GetRemoteDatabaseUser(std::string_view DatabaseName, std::string_view AuthorizedUser,
                             std::uint32_t& UserRights);
  void AddRemoteDatabaseUser(std::string_view DatabaseName, std::string_view AuthorizedUser,
                             std::uint32_t RightsToAssign);
  void ModifyRemoteDatabaseUser(std::string_view DatabaseName, std::string_view AuthorizedUser,
                                std::uint32_t RightsToAssign);
  void DeleteRemoteDatabaseUser(std::string_view DatabaseName, std::string_view AuthorizedUser);

  // ---- Server procedures and their users
  void GetRemoteProcedureNames(std::vector<std::string>& List);
  void GetRemoteProcedure(std::string_view ProcedureName, std::string& ProcedureDescription);
  void AddRemoteProcedure(std::string_view ProcedureName, std::string_view ProcedureDescription);
  void ModifyRemoteProcedure(std::string_view ProcedureName, std::string_view ProcedureDescription);
  void DeleteRemoteProcedure(std::string_view ProcedureName);
  void GetRemoteProcedureUserNames(std::string_view ProcedureName, std::vector<std::string>& List);
  void GetRemoteProcedureUser(std::string_view ProcedureName, std::string_view AuthorizedUser,
                              std::uint32_t& UserRights);
  void AddRemoteProcedureUser(std::string_view ProcedureName, std::string_view AuthorizedUser,
                              std::uint32_t RightsToAssign);
  void ModifyRemoteProcedureUser(std::string_view ProcedureName, std::string_view AuthorizedUser,
                                 std::uint32_t RightsToAssign);
  void DeleteRemoteProcedureUser(std::string_view ProcedureName, std::string_view AuthorizedUser);

  // ---- Scheduled events
  void GetRemoteEventNames(std::vector<std::string>& List);
  void GetRemoteEvent(std::string_view EventName, std::string& EventDescription,
                      std::uint8_t& EventRunType, rtl::TDateTime& EventStartDate,
                      rtl::TDateTime& EventEndDate, rtl::TDateTime& EventStartTime,
                      rtl::TDateTime& EventEndTime, std::uint16_t& EventInterval,
                      std::array<bool, 7>& EventDays, std::uint8_t& EventDayOfMonth,
                      std::uint8_t& EventDayOfWeek, std::array<bool, 12>& EventMonths,
                      rtl::TDateTime& EventLastRun);
  void AddRemoteEvent(std::string_view EventName, std::string_view EventDescription,
                      std::uint8_t EventRunType, rtl::TDateTime EventStartDate,
                      rtl::TDateTime EventEndDate, rtl::TDateTime EventStartTime,
                      rtl::TDateTime EventEndTime, std::uint16_t EventInterval,
                      const std::array<bool, 7>& EventDays, std::uint8_t EventDayOfMonth,
                      std::uint8_t EventDayOfWeek, const std::array<bool, 12>& EventMonths);
  void ModifyRemoteEvent(std::string_view EventName, std::string_view EventDescription,
                         std::uint8_t EventRunType, rtl::TDateTime EventStartDate,
                         rtl::TDateTime EventEndDate, rtl::TDateTime EventStartTime,
                         rtl::TDateTime EventEndTime, std::uint16_t EventInterval,
                         const std::array<bool, 7>& EventDays, std::uint8_t EventDayOfMonth,
                         std::uint8_t EventDayOfWeek, const std::array<bool, 12>& EventMonths);
  void DeleteRemoteEvent(std::string_view EventName);

  // ---- Settings (times in seconds); both address lists are emptied first.
  void GetRemoteConfig(bool& DenyLogins, std::uint16_t& MaxConnections,
                       std::uint16_t& ConnectTimeout, std::uint16_t& DeadSessionInterval,
                       std::uint16_t& DeadSessionExpires, std::uint16_t& MaxDeadSessions,
                       std::string& TempDirectory, std::vector<std::string>& AuthorizedAddresses,
                       std::vector<std::string>& BlockedAddresses);
  void ModifyRemoteConfig(bool DenyLogins, std::uint16_t MaxConnections,
                          std::uint16_t ConnectTimeout, std::uint16_t DeadSessionInterval,
                          std::uint16_t DeadSessionExpires, std::uint16_t MaxDeadSessions,
                          std::string_view TempDirectory,
                          const std::vector<std::string>& AuthorizedAddresses,
                          const std::vector<std::string>& BlockedAddresses);

  // ---- Log: the count of records, and one record (zeroed first).
  std::int32_t GetRemoteLogCount();
  void GetRemoteLogRecord(std::int32_t Number, TMORVATLogRecord& LogRecord);

  // ---- The database server and the server's state
  void StartRemoteServer();
  void StopRemoteServer();
  rtl::TDateTime GetRemoteDateTime();
  rtl::TDateTime GetRemoteUTCDateTime();
  // Seconds since the database server started; -1 while it is stopped.
  std::int64_t GetRemoteUpTime();
  double GetRemoteMemoryUsage();
  std::string GetRemoteServerName();
  std::string GetRemoteServerDescription();
  std::string GetRemoteMainAddress();
  std::int32_t GetRemoteMainPort();
  std::int32_t GetRemoteMainThreadCacheSize();
  std::string GetRemoteAdminAddress();
  std::int32_t GetRemoteAdminPort();
  std::int32_t GetRemoteAdminThreadCacheSize();

  // ---- The database server's sessions
  std::int32_t GetRemoteSessionCount();
  std::int32_t GetRemoteConnectedSessionCount();
  // The SessionNum-th session (from 1); false, with only the flag read and
  // the outputs untouched, when there is none.
  bool GetRemoteSessionInfo(std::int32_t SessionNum, std::int32_t& SessionID,
                            rtl::TDateTime& CreatedOn, rtl::TDateTime& LastConnectedOn,
                            std::string& UserName, std::string& UserAddress, bool& Encrypted,
                            std::string& LastUserAddress);
  bool DisconnectRemoteSession(std::int32_t SessionID);
  bool RemoveRemoteSession(std::int32_t SessionID);

 private:
  // The session's remote half; null for a local session.
  TMORVATRemoteSession* Remote() const;

  TMORVATSessionManager& FSessionManager;
};

}  // namespace morvat
