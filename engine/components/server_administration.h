#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/components/field_types.h"
#include "engine/server/server_configuration.h"
#include "engine/storage/server_log_record.h"
#include "platform/rtl/date_time.h"

namespace rtl {
class TStrings;
}  // namespace rtl

namespace morvat {

class TMORVATEngineInstance;
class TMORVATEngineManager;
class TMORVATRemoteAdministration;
class TMORVATSession;

// How often a scheduled event of the server runs: the server's own
// enumeration (TEventRunType, rtOnce to rtMinute, 8 bits).
// One flag per day of the week (Sunday first), one per month (January first).
using TEventDays = std::array<bool, 7>;
using TEventMonths = std::array<bool, 12>;
// The day of the month an event runs on: a date, or a weekday of the month.
enum TEventDayOfMonth : std::uint8_t {
  md1st,
  md2nd,
  md3rd,
  md4th,
  md5th,
  md6th,
  md7th,
  md8th,
  md9th,
  md10th,
  md11th,
  md12th,
  md13th,
  md14th,
  md15th,
  md16th,
  md17th,
  md18th,
  md19th,
  md20th,
  md21st,
  md22nd,
  md23rd,
  md24th,
  md25th,
  md26th,
  md27th,
  md28th,
  md29th,
  md30th,
  md31st,
  mdFirstDayOfWeek,
  mdSecondDayOfWeek,
  mdThirdDayOfWeek,
  mdFourthDayOfWeek,
  mdLastDayOfWeek
};
static_assert(md31st == 30 && mdLastDayOfWeek == 35);
enum TEventDayOfWeek : std::uint8_t {
  wdSunday,
  wdMonday,
  wdTuesday,
  wdWednesday,
  wdThursday,
  wdFriday,
  wdSaturday
};
// The server's log record, as the server keeps it.
using TLogRecord = TMORVATLogRecord;

// The engine counts days of the month and of the week from 1. The step
// wraps in 8 bits both ways, so that a value out of range that a server
// stored comes back as it was after a read and a write.
constexpr std::uint8_t EngineDayOfMonth(TEventDayOfMonth Value) {
  return static_cast<std::uint8_t>(Value + 1);
}
constexpr TEventDayOfMonth EventDayOfMonth(std::uint8_t Value) {
  return static_cast<TEventDayOfMonth>(static_cast<std::uint8_t>(Value - 1));
}
constexpr std::uint8_t EngineDayOfWeek(TEventDayOfWeek Value) {
  return static_cast<std::uint8_t>(Value + 1);
}
constexpr TEventDayOfWeek EventDayOfWeek(std::uint8_t Value) {
  return static_cast<TEventDayOfWeek>(static_cast<std::uint8_t>(Value - 1));
}

// The family of server administration operations that the components
// offer twice: with "Server" in their names on the engine (the server that
// runs inside this process) and with "Remote" on a session (the server the
// session is logged in to). Rights are sets, days of the month and of the
// week the components' enumerations, texts UTF-16 (a character that
// Windows-1252 lacks is refused before anything is done).
#define MORVAT_ADMINISTRATION_FAMILY(S)                                                            \
  void Get##S##UserNames(rtl::TStrings& List);                                                     \
  void Get##S##User(const std::u16string& UserName, std::u16string& UserPassword,                  \
                    std::u16string& UserDescription, bool& IsAdministrator,                        \
                    std::uint16_t& MaxConnections);                                                \
  void Add##S##User(const std::u16string& UserName, const std::u16string& UserPassword,            \
                    const std::u16string& UserDescription, bool IsAdministrator,                   \
                    std::uint16_t MaxConnections);                                                 \
  void Modify##S##User(const std::u16string& UserName, const std::u16string& UserPassword,         \
                       const std::u16string& UserDescription, bool IsAdministrator,                \
                       std::uint16_t MaxConnections);                                              \
  void Modify##S##UserPassword(const std::u16string& UserName,                                     \
                               const std::u16string& UserPassword);                                \
  void Delete##S##User(const std::u16string& UserName);                                            \
  void Get##S##DatabaseNames(rtl::TStrings& List);                                                 \
  void Get##S##Database(const std::u16string& DatabaseName, std::u16string& DatabaseDescription,   \
                        std::u16string& ServerPath);                                               \
  void Add##S##Database(const std::u16string& DatabaseName,                                        \
                        const std::u16string& DatabaseDescription,                                 \
                        const std::u16string& ServerPath);                                         \
  void Modify##S##Database(const std::u16string& DatabaseName,                                     \
                           const std::u16string& DatabaseDescription,                              \
                           const std::u16string& ServerPath);                                      \
  void Delete##S##Database(const std::u16string& DatabaseName);                                    \
  void Get##S##DatabaseUserNames(const std::u16string& DatabaseName, rtl::TStrings& List);         \
  void Get##S##DatabaseUser(const std::u16string& DatabaseName,                                    \
                            const std::u16string& AuthorizedUser, TDatabaseRights& UserRights);    \
  void Add##S##DatabaseUser(const std::u16string& DatabaseName,                                    \
                            const std::u16string& AuthorizedUser, TDatabaseRights RightsToAssign); \
  void Modify##S##DatabaseUser(const std::u16string& DatabaseName,                                 \
                               const std::u16string& AuthorizedUser,                               \
                               TDatabaseRights RightsToAssign);                                    \
  void Delete##S##DatabaseUser(const std::u16string& DatabaseName,                                 \
                               const std::u16string& AuthorizedUser);                              \
  void Get##S##ProcedureNames(rtl::TStrings& List);                                                \
  void Get##S##Procedure(const std::u16string& ProcedureName,                                      \
                         std::u16string& ProcedureDescription);                                    \
  void Add##S##Procedure(const std::u16string& ProcedureName,                                      \
                         const std::u16string& ProcedureDescription);                              \
  void Modify##S##Procedure(const std::u16string& ProcedureName,                                   \
                            const std::u16string& ProcedureDescription);                           \
  void Delete##S##Procedure(const std::u16string& ProcedureName);                                  \
  void Get##S##ProcedureUserNames(const std::u16string& ProcedureName, rtl::TStrings& List);       \
  void Get##S##ProcedureUser(const std::u16string& ProcedureName,                                  \
                             const std::u16string& AuthorizedUser, TProcedureRights& UserRights);  \
  void Add##S##ProcedureUser(const std::u16string& ProcedureName,                                  \
                             const std::u16string& AuthorizedUser,                                 \
                             TProcedureRights RightsToAssign);                                     \
  void Modify##S##ProcedureUser(const std::u16string& ProcedureName,                               \
                                const std::u16string& AuthorizedUser,                              \
                                TProcedureRights RightsToAssign);                                  \
  void Delete##S##ProcedureUser(const std::u16string& ProcedureName,                               \
                                const std::u16string& AuthorizedUser);                             \
  void Get##S##EventNames(rtl::TStrings& List);                                                    \
  void Get##S##Event(                                                                              \
      const std::u16string& EventName, std::u16string& EventDescription,                           \
      TEventRunType& EventRunType, rtl::TDateTime& EventStartDate, rtl::TDateTime& EventEndDate,   \
      rtl::TDateTime& EventStartTime, rtl::TDateTime& EventEndTime, std::uint16_t& EventInterval,  \
      TEventDays& EventDays, TEventDayOfMonth& EventDayOfMonth, TEventDayOfWeek& EventDayOfWeek,   \
      TEventMonths& EventMonths, rtl::TDateTime& EventLastRun);                                    \
  void Add##S##Event(const std::u16string& EventName, const std::u16string& EventDescription,      \
                     TEventRunType EventRunType, rtl::TDateTime EventStartDate,                    \
                     rtl::TDateTime EventEndDate, rtl::TDateTime EventStartTime,                   \
                     rtl::TDateTime EventEndTime, std::uint16_t EventInterval,                     \
                     const TEventDays& EventDays, TEventDayOfMonth EventDayOfMonth,                \
                     TEventDayOfWeek EventDayOfWeek, const TEventMonths& EventMonths);             \
  void Modify##S##Event(const std::u16string& EventName, const std::u16string& EventDescription,   \
                        TEventRunType EventRunType, rtl::TDateTime EventStartDate,                 \
                        rtl::TDateTime EventEndDate, rtl::TDateTime EventStartTime,                \
                        rtl::TDateTime EventEndTime, std::uint16_t EventInterval,                  \
                        const TEventDays& EventDays, TEventDayOfMonth EventDayOfMonth,             \
                        TEventDayOfWeek EventDayOfWeek, const TEventMonths& EventMonths);          \
  void Delete##S##Event(const std::u16string& EventName);                                          \
  /* Both address lists are emptied first. */                                                      \
  void Get##S##Config(bool& DenyLogins, std::uint16_t& MaxConnections,                             \
                      std::uint16_t& ConnectTimeout, std::uint16_t& DeadSessionInterval,           \
                      std::uint16_t& DeadSessionExpires, std::uint16_t& MaxDeadSessions,           \
                      std::u16string& TempDirectory, rtl::TStrings& AuthorizedAddresses,           \
                      rtl::TStrings& BlockedAddresses);                                            \
  void Modify##S##Config(                                                                          \
      bool DenyLogins, std::uint16_t MaxConnections, std::uint16_t ConnectTimeout,                 \
      std::uint16_t DeadSessionInterval, std::uint16_t DeadSessionExpires,                         \
      std::uint16_t MaxDeadSessions, const std::u16string& TempDirectory,                          \
      const rtl::TStrings& AuthorizedAddresses, const rtl::TStrings& BlockedAddresses);            \
  std::int32_t Get##S##LogCount();                                                                 \
  TLogRecord Get##S##LogRecord(std::int32_t Number);                                               \
  rtl::TDateTime Get##S##UTCDateTime();                                                            \
  std::int64_t Get##S##UpTime();                                                                   \
  double Get##S##MemoryUsage();                                                                    \
  std::int32_t Get##S##SessionCount();                                                             \
  std::int32_t Get##S##ConnectedSessionCount();                                                    \
  /* False when there is no such session: the outputs stay as they were. */                        \
  bool Get##S##SessionInfo(std::int32_t SessionNum, std::int32_t& SessionID,                       \
                           rtl::TDateTime& CreatedOn, rtl::TDateTime& LastConnectedOn,             \
                           std::u16string& UserName, std::u16string& UserAddress, bool& Encrypted, \
                           std::u16string& LastUserAddress);                                       \
  bool Disconnect##S##Session(std::int32_t SessionID);                                             \
  bool Remove##S##Session(std::int32_t SessionID);

// The names of the family, for the classes that forward them.
#define MORVAT_ADMINISTRATION_NAMES(X, S)                                                          \
  X(Get##S##UserNames)                                                                             \
  X(Get##S##User) X(Add##S##User) X(Modify##S##User) X(Modify##S##UserPassword) X(Delete##S##User) \
      X(Get##S##DatabaseNames) X(Get##S##Database) X(Add##S##Database) X(Modify##S##Database)      \
          X(Delete##S##Database) X(Get##S##DatabaseUserNames) X(Get##S##DatabaseUser)              \
              X(Add##S##DatabaseUser) X(Modify##S##DatabaseUser) X(Delete##S##DatabaseUser) X(     \
                  Get##S##ProcedureNames) X(Get##S##Procedure) X(Add##S##Procedure)                \
                  X(Modify##S##Procedure) X(Delete##S##Procedure) X(Get##S##ProcedureUserNames) X( \
                      Get##S##ProcedureUser) X(Add##S##ProcedureUser) X(Modify##S##ProcedureUser)  \
                      X(Delete##S##ProcedureUser) X(Get##S##EventNames) X(Get##S##Event)           \
                          X(Add##S##Event) X(Modify##S##Event) X(Delete##S##Event)                 \
                              X(Get##S##Config) X(Modify##S##Config) X(Get##S##LogCount)           \
                                  X(Get##S##LogRecord) X(Get##S##UTCDateTime) X(Get##S##UpTime)    \
                                      X(Get##S##MemoryUsage) X(Get##S##SessionCount)               \
                                          X(Get##S##ConnectedSessionCount) X(Get##S##SessionInfo)  \
                                              X(Disconnect##S##Session) X(Remove##S##Session)

// A forwarding member: the call with its arguments, to Target.
#define MORVAT_FORWARD_ADMINISTRATION(Target, Name)   \
  template <class... TArgs>                           \
  decltype(auto) Name(TArgs&&... Args) {              \
    return Target.Name(std::forward<TArgs>(Args)...); \
  }

// The engine's family: the server that runs inside this process. Each
// operation checks that the engine is active ("Cannot perform this
// operation when the engine is not active") and calls the engine manager's
// operation of the same name. On an engine that is not a server nothing
// happens: lists come back empty, outputs stay as they were, results are
// false or 0. A failure is the engine error the server raises, naming the
// server.
class TMORVATServerAdministration {
 public:
  explicit TMORVATServerAdministration(TMORVATEngineInstance& Instance) : FInstance(Instance) {}

  MORVAT_ADMINISTRATION_FAMILY(Server)
  void StartAdminServer();
  void StopAdminServer();
  void StartMainServer();
  void StopMainServer();

 private:
  // The engine manager of an active server engine; null for a client
  // engine. Raises when the engine is not active.
  TMORVATEngineManager* Backend() const;

  TMORVATEngineInstance& FInstance;
};

// The session's family: requests to the administration server that a
// remote session is logged in to. Each operation checks that the session is
// active ("Cannot perform this operation on an inactive session"). A local
// session sends nothing: lists come back empty, outputs stay as they were,
// results are false, 0 or empty.
class TMORVATSessionAdministration {
 public:
  explicit TMORVATSessionAdministration(TMORVATSession& Session);
  ~TMORVATSessionAdministration();

  MORVAT_ADMINISTRATION_FAMILY(Remote)
  void StartRemoteServer();
  void StopRemoteServer();
  // The server's local date and time.
  rtl::TDateTime GetRemoteDateTime();
  // The server's version as "4.51 Build 1", learnt at connection (no
  // request).
  std::u16string GetRemoteEngineVersion();
  std::u16string GetRemoteServerName();
  std::u16string GetRemoteServerDescription();
  std::u16string GetRemoteMainAddress();
  std::u16string GetRemoteAdminAddress();
  std::int32_t GetRemoteMainPort();
  std::int32_t GetRemoteMainThreadCacheSize();
  std::int32_t GetRemoteAdminPort();
  std::int32_t GetRemoteAdminThreadCacheSize();

 private:
  // The remote administration of the active session; null for a local
  // one. Raises when the session is not active.
  TMORVATRemoteAdministration* Backend();

  TMORVATSession& FSession;
  std::unique_ptr<TMORVATRemoteAdministration> FRemote;
};

#define MORVAT_SESSION_ADMINISTRATION_EXTRA(X)                                              \
  X(StartRemoteServer)                                                                      \
  X(StopRemoteServer) X(GetRemoteDateTime) X(GetRemoteEngineVersion) X(GetRemoteServerName) \
      X(GetRemoteServerDescription) X(GetRemoteMainAddress) X(GetRemoteAdminAddress)        \
          X(GetRemoteMainPort) X(GetRemoteMainThreadCacheSize) X(GetRemoteAdminPort)        \
              X(GetRemoteAdminThreadCacheSize)
#define MORVAT_ENGINE_ADMINISTRATION_EXTRA(X) \
  X(StartAdminServer) X(StopAdminServer) X(StartMainServer) X(StopMainServer)

}  // namespace morvat
