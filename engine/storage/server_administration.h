#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base_object.h"
#include "platform/rtl/date_time.h"

namespace morvat {

// The database server of a server engine. The engine manager owns it from
// Initialize to Reset; the client/server subsystem supplies it. The engine
// manager's server administration operations forward to it (on a server
// engine only); each operation here does nothing, leaving its out arguments
// as they are, and answers false or 0, as a server that does not run would.
// A server raises the engine error of an operation that fails, naming the
// server as the remote side.
class TMORVATServer : public TMORVATBaseObject {
 public:
  ~TMORVATServer() override;

  // ---- The listeners of the main (database) server and of the
  // administration server.
  virtual void StartAdminServer() {}
  virtual void StopAdminServer() {}
  virtual void StartMainServer() {}
  virtual void StopMainServer() {}

  // ---- Users
  virtual void GetServerUserNames(std::vector<std::string>& /*List*/) {}
  virtual void GetServerUser(std::string_view /*UserName*/, std::string& /*UserPassword*/,
                             std::string& /*UserDescription*/, bool& /*IsAdministrator*/,
                             std::uint16_t& /*MaxConnections*/) {}
  virtual void AddServerUser(std::string_view /*UserName*/, std::string_view /*UserPassword*/,
                             std::string_view /*UserDescription*/, bool /*IsAdministrator*/,
                             std::uint16_t /*MaxConnections*/) {}
  virtual void ModifyServerUser(std::string_view /*UserName*/, std::string_view /*UserPassword*/,
                                std::string_view /*UserDescription*/, bool /*IsAdministrator*/,
                                std::uint16_t /*MaxConnections*/) {}
  virtual void ModifyServerUserPassword(std::string_view /*UserName*/,
                                        std::string_view /*UserPassword*/) {}
  virtual void DeleteServerUser(std::string_view /*UserName*/) {}

  // ---- Databases and their users (rights: bit n the database right n)
  virtual void GetServerDatabaseNames(std::vector<std::string>& /*List*/) {}
  virtual void GetServerDatabase(std::string_view /*DatabaseName*/,
                                 std::string& /*DatabaseDescription*/,
                                 std::string& /*ServerPath*/) {}
  virtual void AddServerDatabase(std::string_view /*DatabaseName*/,
                                 std::string_view /*DatabaseDescription*/,
                                 std::string_view /*ServerPath*/) {}
  virtual void ModifyServerDatabase(std::string_view /*DatabaseName*/,
                                    std::string_view /*DatabaseDescription*/,
                                    std::string_view /*ServerPath*/) {}
  virtual void DeleteServerDatabase(std::string_view /*DatabaseName*/) {}
  virtual void GetServerDatabaseUserNames(std::string_view /*DatabaseName*/,
                                          std::vector<std::string>& /*List*/) {}
  virtual void GetServerDatabaseUser(std::string_view /*DatabaseName*/,
                                     std::string_view /*AuthorizedUser*/,
                                     std::uint32_t& /*UserRights*/) {}
  virtual void AddServerDatabaseUser(std::string_view /*DatabaseName*/,
                                     std::string_view /*AuthorizedUser*/,
                                     std::uint32_t /*RightsToAssign*/) {}
  virtual void ModifyServerDatabaseUser(std::string_view /*DatabaseName*/,
                                        std::string_view /*AuthorizedUser*/,
                                        std::uint32_t /*RightsToAssign*/) {}
  virtual void DeleteServerDatabaseUser(std::string_view /*DatabaseName*/,
                                        std::string_view /*AuthorizedUser*/) {}

  // ---- Server procedures and their users (rights: bit 0 execute)
  virtual void GetServerProcedureNames(std::vector<std::string>& /*List*/) {}
  virtual void GetServerProcedure(std::string_view /*ProcedureName*/,
                                  std::string& /*ProcedureDescription*/) {}
  virtual void AddServerProcedure(std::string_view /*ProcedureName*/,
                                  std::string_view /*ProcedureDescription*/) {}
  virtual void ModifyServerProcedure(std::string_view /*ProcedureName*/,
                                     std::string_view /*ProcedureDescription*/) {}
  virtual void DeleteServerProcedure(std::string_view /*ProcedureName*/) {}
  virtual void GetServerProcedureUserNames(std::string_view /*ProcedureName*/,
                                           std::vector<std::string>& /*List*/) {}
  virtual void GetServerProcedureUser(std::string_view /*ProcedureName*/,
                                      std::string_view /*AuthorizedUser*/,
                                      std::uint32_t& /*UserRights*/) {}
  virtual void AddServerProcedureUser(std::string_view /*ProcedureName*/,
                                      std::string_view /*AuthorizedUser*/,
                                      std::uint32_t /*RightsToAssign*/) {}
  virtual void ModifyServerProcedureUser(std::string_view /*ProcedureName*/,
                                         std::string_view /*AuthorizedUser*/,
                                         std::uint32_t /*RightsToAssign*/) {}
  virtual void DeleteServerProcedureUser(std::string_view /*ProcedureName*/,
                                         std::string_view /*AuthorizedUser*/) {}

  // ---- Scheduled events (run types 0 once, 1 hourly, 2 daily, 3 weekly, 4
  // monthly, 5 minute; days Sunday to Saturday; months January to December)
  virtual void GetServerEventNames(std::vector<std::string>& /*List*/) {}
  virtual void GetServerEvent(std::string_view /*EventName*/, std::string& /*EventDescription*/,
                              std::uint8_t& /*EventRunType*/, rtl::TDateTime& /*EventStartDate*/,
                              rtl::TDateTime& /*EventEndDate*/, rtl::TDateTime& /*EventStartTime*/,
                              rtl::TDateTime& /*EventEndTime*/, std::uint16_t& /*EventInterval*/,
                              std::array<bool, 7>& /*EventDays*/, std::uint8_t& /*EventDayOfMonth*/,
                              std::uint8_t& /*EventDayOfWeek*/,
                              std::array<bool, 12>& /*EventMonths*/,
                              rtl::TDateTime& /*EventLastRun*/) {}
  virtual void AddServerEvent(std::string_view /*EventName*/, std::string_view /*EventDescription*/,
                              std::uint8_t /*EventRunType*/, rtl::TDateTime /*EventStartDate*/,
                              rtl::TDateTime /*EventEndDate*/, rtl::TDateTime /*EventStartTime*/,
                              rtl::TDateTime /*EventEndTime*/, std::uint16_t /*EventInterval*/,
                              const std::array<bool, 7>& /*EventDays*/,
                              std::uint8_t /*EventDayOfMonth*/, std::uint8_t /*EventDayOfWeek*/,
                              const std::array<bool, 12>& /*EventMonths*/) {}
  virtual void ModifyServerEvent(std::string_view /*EventName*/,
                                 std::string_view /*EventDescription*/,
                                 std::uint8_t /*EventRunType*/, rtl::TDateTime /*EventStartDate*/,
                                 rtl::TDateTime /*EventEndDate*/, rtl::TDateTime /*EventStartTime*/,
                                 rtl::TDateTime /*EventEndTime*/, std::uint16_t /*EventInterval*/,
                                 const std::array<bool, 7>& /*EventDays*/,
                                 std::uint8_t /*EventDayOfMonth*/, std::uint8_t /*EventDayOfWeek*/,
                                 const std::array<bool, 12>& /*EventMonths*/) {}
  virtual void DeleteServerEvent(std::string_view /*EventName*/) {}

  // ---- Settings (times in seconds)
  virtual void GetServerConfig(bool& /*DenyLogins*/, std::uint16_t& /*MaxConnections*/,
                               std::uint16_t& /*ConnectTimeout*/,
                               std::uint16_t& /*DeadSessionInterval*/,
                               std::uint16_t& /*DeadSessionExpires*/,
                               std::uint16_t& /*MaxDeadSessions*/, std::string& /*TempDirectory*/,
                               std::vector<std::string>& /*AuthorizedAddresses*/,
                               std::vector<std::string>& /*BlockedAddresses*/) {}
  virtual void ModifyServerConfig(bool /*DenyLogins*/, std::uint16_t /*MaxConnections*/,
                                  std::uint16_t /*ConnectTimeout*/,
                                  std::uint16_t /*DeadSessionInterval*/,
                                  std::uint16_t /*DeadSessionExpires*/,
                                  std::uint16_t /*MaxDeadSessions*/,
                                  std::string_view /*TempDirectory*/,
                                  const std::vector<std::string>& /*AuthorizedAddresses*/,
                                  const std::vector<std::string>& /*BlockedAddresses*/) {}

  // ---- State and sessions of the main server
  virtual rtl::TDateTime GetUTCDateTime() { return 0; }
  // Whole seconds since the main server started.
  virtual std::int64_t GetUpTime() { return 0; }
  virtual double GetMemoryUsage() { return 0; }
  virtual std::int32_t GetServerSessionCount() { return 0; }
  virtual std::int32_t GetConnectedServerSessionCount() { return 0; }
  // The SessionNum-th session (from 1) in handle order; false when there is
  // none.
  virtual bool GetServerSessionInfo(std::int32_t /*SessionNum*/, std::int32_t& /*SessionID*/,
                                    rtl::TDateTime& /*CreatedOn*/,
                                    rtl::TDateTime& /*LastConnectedOn*/, std::string& /*UserName*/,
                                    std::string& /*UserAddress*/, bool& /*IsEncryptedSession*/,
                                    std::string& /*LastUserAddress*/) {
    return false;
  }
  // Drops the session's connection (a logged-in session stays, dead), or
  // removes the session; false when there is no such session.
  virtual bool DisconnectServerSession(std::int32_t /*SessionID*/) { return false; }
  virtual bool RemoveServerSession(std::int32_t /*SessionID*/) { return false; }
};

// The settings a server engine starts its server with; the engine manager
// passes them through unchanged.
struct TMORVATServerSettings {
  std::string ServerName;
  std::string ConfigPassword;
  std::string ConfigFileName;
  std::string EncryptionPassword;
  bool EncryptedOnly = false;
  std::int32_t AdminThreadCacheSize = 0;
  std::int32_t AdminPort = 0;
  std::string AdminAddress;
  std::int32_t MainThreadCacheSize = 0;
  std::int32_t MainPort = 0;
  std::string MainAddress;
  std::string ServerDescription;
};

}  // namespace morvat
