// The engine manager's server administration and server events: each
// forwards to the server object, or calls the host's handler, only on a
// server engine.

#include "engine/storage/engine_manager.h"

#include <utility>

namespace morvat {

// Passes the engine manager's administration calls on to the server object and raises the host's
// handlers for what happens on the server. Calls that return nothing go through Forward, which
// takes a pointer to a server member with its arguments and does nothing when ActiveServer gives
// null. Calls that return a value ask ActiveServer themselves and answer zero or false without a
// server, apart from the log count, which comes from a handler. Handlers are reached another way:
// the method tests FIsServer, fetches the handler from FServerHooks through HookCopy and calls it
// if it is set. No error is raised here when nothing runs.
template <class... TParams, class... TArgs>
void TMORVATEngineManager::Forward(void (TMORVATServer::*Operation)(TParams...), TArgs&&... Args) {
  // Parameter types come from the member pointer and argument types from the call, as two separate
  // packs, so the two need only be convertible. std::forward keeps the caller's variables as
  // lvalues, which lets output parameters bind to them; passing copies would leave those outputs
  // unfilled. An overloaded server member would need a cast, since TParams could not be deduced.
  if (TMORVATServer* server = ActiveServer()) (server->*Operation)(std::forward<TArgs>(Args)...);
}

// ---------------------------------------------------------------------------
// Listeners

void TMORVATEngineManager::StartAdminServer() {
  // Does not create a server: if ActiveServer gives null, the call ends with nothing started and
  // the caller is not told.
  Forward(&TMORVATServer::StartAdminServer);
}

void TMORVATEngineManager::StopAdminServer() {
  Forward(&TMORVATServer::StopAdminServer);
}

void TMORVATEngineManager::StartMainServer() {
  Forward(&TMORVATServer::StartMainServer);
}

void TMORVATEngineManager::StopMainServer() {
  Forward(&TMORVATServer::StopMainServer);
}

// ---------------------------------------------------------------------------
// Users

void TMORVATEngineManager::GetServerUserNames(std::vector<std::string>& List) {
  // Cleared before forwarding, so that names from an earlier call do not remain when there is no
  // active server.
  List.clear();
  Forward(&TMORVATServer::GetServerUserNames, List);
}

// Without an active server the four outputs keep the values they came in with, unlike the name
// lists, which are emptied. Callers should set starting values if they read them afterwards.
void TMORVATEngineManager::GetServerUser(std::string_view UserName, std::string& UserPassword,
                                         std::string& UserDescription, bool& IsAdministrator,
                                         std::uint16_t& MaxConnections) {
  Forward(&TMORVATServer::GetServerUser, UserName, UserPassword, UserDescription, IsAdministrator,
          MaxConnections);
}

// The text is handed on as views, so the caller's strings must stay alive until the call returns.
void TMORVATEngineManager::AddServerUser(std::string_view UserName, std::string_view UserPassword,
                                         std::string_view UserDescription, bool IsAdministrator,
                                         std::uint16_t MaxConnections) {
  Forward(&TMORVATServer::AddServerUser, UserName, UserPassword, UserDescription, IsAdministrator,
          MaxConnections);
}

// Takes the same full set of values as AddServerUser, with no way to leave one out. To change one
// value, read the others with GetServerUser first and pass them back.
void TMORVATEngineManager::ModifyServerUser(std::string_view UserName,
                                            std::string_view UserPassword,
                                            std::string_view UserDescription, bool IsAdministrator,
                                            std::uint16_t MaxConnections) {
  Forward(&TMORVATServer::ModifyServerUser, UserName, UserPassword, UserDescription,
          IsAdministrator, MaxConnections);
}

// Needs just the name and the new password, so the caller does not have to supply the description,
// administrator flag and connection limit as ModifyServerUser requires.
void TMORVATEngineManager::ModifyServerUserPassword(std::string_view UserName,
                                                    std::string_view UserPassword) {
  Forward(&TMORVATServer::ModifyServerUserPassword, UserName, UserPassword);
}

void TMORVATEngineManager::DeleteServerUser(std::string_view UserName) {
  Forward(&TMORVATServer::DeleteServerUser, UserName);
}

// ---------------------------------------------------------------------------
// Databases

void TMORVATEngineManager::GetServerDatabaseNames(std::vector<std::string>& List) {
  // The list is replaced, not added to, so a caller that joins several lists must use a separate
  // vector for each call.
  List.clear();
  Forward(&TMORVATServer::GetServerDatabaseNames, List);
}

// Both outputs are plain strings side by side, so a call that swaps the description and the path
// still compiles. Neither is touched without an active server.
void TMORVATEngineManager::GetServerDatabase(std::string_view DatabaseName,
                                             std::string& DatabaseDescription,
                                             std::string& ServerPath) {
  Forward(&TMORVATServer::GetServerDatabase, DatabaseName, DatabaseDescription, ServerPath);
}

void TMORVATEngineManager::AddServerDatabase(std::string_view DatabaseName,
                                             std::string_view DatabaseDescription,
                                             std::string_view ServerPath) {
  // Three views in a row have the same type, so the compiler cannot notice a wrong order. Keep
  // name, description, path in step with the server's method.
  Forward(&TMORVATServer::AddServerDatabase, DatabaseName, DatabaseDescription, ServerPath);
}

void TMORVATEngineManager::ModifyServerDatabase(std::string_view DatabaseName,
                                                std::string_view DatabaseDescription,
                                                std::string_view ServerPath) {
  Forward(&TMORVATServer::ModifyServerDatabase, DatabaseName, DatabaseDescription, ServerPath);
}

void TMORVATEngineManager::DeleteServerDatabase(std::string_view DatabaseName) {
  Forward(&TMORVATServer::DeleteServerDatabase, DatabaseName);
}

void TMORVATEngineManager::GetServerDatabaseUserNames(std::string_view DatabaseName,
                                                      std::vector<std::string>& List) {
  // An empty list on return can therefore also mean that no server was there to ask.
  List.clear();
  Forward(&TMORVATServer::GetServerDatabaseUserNames, DatabaseName, List);
}

// UserRights is written by the server object alone. If the caller sets it to 0 beforehand, it
// still holds 0 after a call with no active server.
void TMORVATEngineManager::GetServerDatabaseUser(std::string_view DatabaseName,
                                                 std::string_view AuthorizedUser,
                                                 std::uint32_t& UserRights) {
  Forward(&TMORVATServer::GetServerDatabaseUser, DatabaseName, AuthorizedUser, UserRights);
}

// RightsToAssign travels as one 32-bit value that is not interpreted at this level.
void TMORVATEngineManager::AddServerDatabaseUser(std::string_view DatabaseName,
                                                 std::string_view AuthorizedUser,
                                                 std::uint32_t RightsToAssign) {
  Forward(&TMORVATServer::AddServerDatabaseUser, DatabaseName, AuthorizedUser, RightsToAssign);
}

// The value is not merged with the user's present rights here. A caller that wants to add to them
// reads them with GetServerDatabaseUser and passes the combined value.
void TMORVATEngineManager::ModifyServerDatabaseUser(std::string_view DatabaseName,
                                                    std::string_view AuthorizedUser,
                                                    std::uint32_t RightsToAssign) {
  Forward(&TMORVATServer::ModifyServerDatabaseUser, DatabaseName, AuthorizedUser, RightsToAssign);
}

// The pair of names selects the entry, database first and user second. Both are views, so swapped
// arguments would compile.
void TMORVATEngineManager::DeleteServerDatabaseUser(std::string_view DatabaseName,
                                                    std::string_view AuthorizedUser) {
  Forward(&TMORVATServer::DeleteServerDatabaseUser, DatabaseName, AuthorizedUser);
}

// ---------------------------------------------------------------------------
// Procedures

void TMORVATEngineManager::GetServerProcedureNames(std::vector<std::string>& List) {
  List.clear();
  Forward(&TMORVATServer::GetServerProcedureNames, List);
}

// The description is the one output, and it keeps its old text when there is no active server.
void TMORVATEngineManager::GetServerProcedure(std::string_view ProcedureName,
                                              std::string& ProcedureDescription) {
  Forward(&TMORVATServer::GetServerProcedure, ProcedureName, ProcedureDescription);
}

void TMORVATEngineManager::AddServerProcedure(std::string_view ProcedureName,
                                              std::string_view ProcedureDescription) {
  Forward(&TMORVATServer::AddServerProcedure, ProcedureName, ProcedureDescription);
}

void TMORVATEngineManager::ModifyServerProcedure(std::string_view ProcedureName,
                                                 std::string_view ProcedureDescription) {
  Forward(&TMORVATServer::ModifyServerProcedure, ProcedureName, ProcedureDescription);
}

void TMORVATEngineManager::DeleteServerProcedure(std::string_view ProcedureName) {
  Forward(&TMORVATServer::DeleteServerProcedure, ProcedureName);
}

// Follows the same pattern as GetServerDatabaseUserNames, with a procedure name as the key.
void TMORVATEngineManager::GetServerProcedureUserNames(std::string_view ProcedureName,
                                                       std::vector<std::string>& List) {
  List.clear();
  Forward(&TMORVATServer::GetServerProcedureUserNames, ProcedureName, List);
}

// As with database users, set UserRights before the call if it is read afterwards, because nothing
// writes it without an active server.
void TMORVATEngineManager::GetServerProcedureUser(std::string_view ProcedureName,
                                                  std::string_view AuthorizedUser,
                                                  std::uint32_t& UserRights) {
  Forward(&TMORVATServer::GetServerProcedureUser, ProcedureName, AuthorizedUser, UserRights);
}

void TMORVATEngineManager::AddServerProcedureUser(std::string_view ProcedureName,
                                                  std::string_view AuthorizedUser,
                                                  std::uint32_t RightsToAssign) {
  Forward(&TMORVATServer::AddServerProcedureUser, ProcedureName, AuthorizedUser, RightsToAssign);
}

// Passes the complete rights value, like ModifyServerDatabaseUser, and does no merging here.
void TMORVATEngineManager::ModifyServerProcedureUser(std::string_view ProcedureName,
                                                     std::string_view AuthorizedUser,
                                                     std::uint32_t RightsToAssign) {
  Forward(&TMORVATServer::ModifyServerProcedureUser, ProcedureName, AuthorizedUser, RightsToAssign);
}

void TMORVATEngineManager::DeleteServerProcedureUser(std::string_view ProcedureName,
                                                     std::string_view AuthorizedUser) {
  Forward(&TMORVATServer::DeleteServerProcedureUser, ProcedureName, AuthorizedUser);
}

// ---------------------------------------------------------------------------
// Events

void TMORVATEngineManager::GetServerEventNames(std::vector<std::string>& List) {
  List.clear();
  Forward(&TMORVATServer::GetServerEventNames, List);
}

// Every parameter after EventName is an output that stays as it was without an active server.
// EventLastRun can be read here but has no counterpart in AddServerEvent or ModifyServerEvent, so
// callers cannot set it through them.
void TMORVATEngineManager::GetServerEvent(
    std::string_view EventName, std::string& EventDescription, std::uint8_t& EventRunType,
    rtl::TDateTime& EventStartDate, rtl::TDateTime& EventEndDate, rtl::TDateTime& EventStartTime,
    rtl::TDateTime& EventEndTime, std::uint16_t& EventInterval, std::array<bool, 7>& EventDays,
    std::uint8_t& EventDayOfMonth, std::uint8_t& EventDayOfWeek, std::array<bool, 12>& EventMonths,
    rtl::TDateTime& EventLastRun) {
  // The order must match the server's method exactly. Four neighbours are dates or times of one
  // type, and day of month and day of week are both bytes, so a swapped pair would compile and mix
  // up the schedule.
  Forward(&TMORVATServer::GetServerEvent, EventName, EventDescription, EventRunType, EventStartDate,
          EventEndDate, EventStartTime, EventEndTime, EventInterval, EventDays, EventDayOfMonth,
          EventDayOfWeek, EventMonths, EventLastRun);
}

// The fixed array sizes, 7 for days and 12 for months, are part of the types, so an array of
// another length is refused at compile time.
void TMORVATEngineManager::AddServerEvent(
    std::string_view EventName, std::string_view EventDescription, std::uint8_t EventRunType,
    rtl::TDateTime EventStartDate, rtl::TDateTime EventEndDate, rtl::TDateTime EventStartTime,
    rtl::TDateTime EventEndTime, std::uint16_t EventInterval, const std::array<bool, 7>& EventDays,
    std::uint8_t EventDayOfMonth, std::uint8_t EventDayOfWeek,
    const std::array<bool, 12>& EventMonths) {
  Forward(&TMORVATServer::AddServerEvent, EventName, EventDescription, EventRunType, EventStartDate,
          EventEndDate, EventStartTime, EventEndTime, EventInterval, EventDays, EventDayOfMonth,
          EventDayOfWeek, EventMonths);
}

// Takes the same values in the same order as AddServerEvent. None can be omitted, so an edit of
// one field starts with GetServerEvent.
void TMORVATEngineManager::ModifyServerEvent(
    std::string_view EventName, std::string_view EventDescription, std::uint8_t EventRunType,
    rtl::TDateTime EventStartDate, rtl::TDateTime EventEndDate, rtl::TDateTime EventStartTime,
    rtl::TDateTime EventEndTime, std::uint16_t EventInterval, const std::array<bool, 7>& EventDays,
    std::uint8_t EventDayOfMonth, std::uint8_t EventDayOfWeek,
    const std::array<bool, 12>& EventMonths) {
  Forward(&TMORVATServer::ModifyServerEvent, EventName, EventDescription, EventRunType,
          EventStartDate, EventEndDate, EventStartTime, EventEndTime, EventInterval, EventDays,
          EventDayOfMonth, EventDayOfWeek, EventMonths);
}

void TMORVATEngineManager::DeleteServerEvent(std::string_view EventName) {
  Forward(&TMORVATServer::DeleteServerEvent, EventName);
}

// ---------------------------------------------------------------------------
// Settings, log, state and sessions

void TMORVATEngineManager::GetServerConfig(
    bool& DenyLogins, std::uint16_t& MaxConnections, std::uint16_t& ConnectTimeout,
    std::uint16_t& DeadSessionInterval, std::uint16_t& DeadSessionExpires,
    std::uint16_t& MaxDeadSessions, std::string& TempDirectory,
    std::vector<std::string>& AuthorizedAddresses, std::vector<std::string>& BlockedAddresses) {
  // The two address lists are emptied in advance, but the other outputs are not. Without an active
  // server a caller gets empty lists next to its own old numbers, flag and directory.
  AuthorizedAddresses.clear();
  BlockedAddresses.clear();
  Forward(&TMORVATServer::GetServerConfig, DenyLogins, MaxConnections, ConnectTimeout,
          DeadSessionInterval, DeadSessionExpires, MaxDeadSessions, TempDirectory,
          AuthorizedAddresses, BlockedAddresses);
}

// Five 16-bit numbers stand in a row here, so their order has to be checked by eye against
// GetServerConfig, which uses the same order.
void TMORVATEngineManager::ModifyServerConfig(bool DenyLogins, std::uint16_t MaxConnections,
                                              std::uint16_t ConnectTimeout,
                                              std::uint16_t DeadSessionInterval,
                                              std::uint16_t DeadSessionExpires,
                                              std::uint16_t MaxDeadSessions,
                                              std::string_view TempDirectory,
                                              const std::vector<std::string>& AuthorizedAddresses,
                                              const std::vector<std::string>& BlockedAddresses) {
  Forward(&TMORVATServer::ModifyServerConfig, DenyLogins, MaxConnections, ConnectTimeout,
          DeadSessionInterval, DeadSessionExpires, MaxDeadSessions, TempDirectory,
          AuthorizedAddresses, BlockedAddresses);
}

std::int32_t TMORVATEngineManager::GetServerLogCount() {
  // Preset to zero so that the result is defined on an engine that is not a server, with no
  // handler set, or with a handler that does not write it.
  std::int32_t count = 0;
  if (!FIsServer) return count;
  // The handler is held in a local, so the one that is tested is also the one that is called.
  if (const auto hook = HookCopy(FServerHooks.OnServerLogCount)) hook(count);
  return count;
}

void TMORVATEngineManager::GetServerLogRecord(std::int32_t Number, TMORVATLogRecord& LogRecord) {
  // Leaves before the reset below, so on an engine that is not a server the caller's record keeps
  // its old content.
  if (!FIsServer) return;
  // Starts from a default record, so fields the handler does not fill, or all of them when no
  // handler is set, do not show an earlier entry.
  LogRecord = TMORVATLogRecord();
  // Number goes to the handler as given; it is not compared with GetServerLogCount here.
  if (const auto hook = HookCopy(FServerHooks.OnServerLogRecord)) hook(Number, LogRecord);
}

// A result of 0 means there was no active server, so test for it before using the value as a date.
rtl::TDateTime TMORVATEngineManager::GetServerUTCDateTime() {
  TMORVATServer* server = ActiveServer();
  return server != nullptr ? server->GetUTCDateTime() : 0;
}

// Returns 0 without an active server, which a caller cannot tell from an up time of 0.
std::int64_t TMORVATEngineManager::GetServerUpTime() {
  TMORVATServer* server = ActiveServer();
  return server != nullptr ? server->GetUpTime() : 0;
}

double TMORVATEngineManager::GetServerMemoryUsage() {
  TMORVATServer* server = ActiveServer();
  return server != nullptr ? server->GetMemoryUsage() : 0;
}

// Zero without an active server means that a loop over the sessions simply does not run.
std::int32_t TMORVATEngineManager::GetServerSessionCount() {
  TMORVATServer* server = ActiveServer();
  return server != nullptr ? server->GetServerSessionCount() : 0;
}

std::int32_t TMORVATEngineManager::GetServerConnectedSessionCount() {
  TMORVATServer* server = ActiveServer();
  // The server's method has its words in another order than this one, which matters when searching
  // for callers.
  return server != nullptr ? server->GetConnectedServerSessionCount() : 0;
}

bool TMORVATEngineManager::GetServerSessionInfo(std::int32_t SessionNum, std::int32_t& SessionID,
                                                rtl::TDateTime& CreatedOn,
                                                rtl::TDateTime& LastConnectedOn,
                                                std::string& UserName, std::string& UserAddress,
                                                bool& IsEncryptedSession,
                                                std::string& LastUserAddress) {
  TMORVATServer* server = ActiveServer();
  // The null test comes first and short-circuits the call. False thus covers both a missing server
  // and a refusal by the server object; use the outputs only after true.
  return server != nullptr &&
         server->GetServerSessionInfo(SessionNum, SessionID, CreatedOn, LastConnectedOn, UserName,
                                      UserAddress, IsEncryptedSession, LastUserAddress);
}

// Takes the SessionID that GetServerSessionInfo fills in, not the SessionNum used to ask for it.
bool TMORVATEngineManager::DisconnectServerSession(std::int32_t SessionID) {
  TMORVATServer* server = ActiveServer();
  return server != nullptr && server->DisconnectServerSession(SessionID);
}

bool TMORVATEngineManager::RemoveServerSession(std::int32_t SessionID) {
  TMORVATServer* server = ActiveServer();
  // False may mean no active server as well as a removal that the server object did not carry out.
  return server != nullptr && server->RemoveServerSession(SessionID);
}

// ---------------------------------------------------------------------------
// Server events

void TMORVATEngineManager::ServerStart() {
  // Tests just the engine kind, so the start handler can run even while FServer is null, unlike
  // the stop handler.
  if (!FIsServer) return;
  if (const auto hook = HookCopy(FServerHooks.OnServerStart)) hook();
}

void TMORVATEngineManager::ServerStop() {
  // Also needs a server object, so the stop handler is not called when FServer is null, for
  // instance if none was created.
  if (!FIsServer || FServer == nullptr) return;
  if (const auto hook = HookCopy(FServerHooks.OnServerStop)) hook();
}

// The record is passed as const, so this is a notice of an entry, separate from the two handlers
// that read the log back.
void TMORVATEngineManager::LogServerEvent(const TMORVATLogRecord& LogRecord) {
  if (!FIsServer) return;
  if (const auto hook = HookCopy(FServerHooks.OnServerLogEvent)) hook(LogRecord);
}

void TMORVATEngineManager::ServerConnect(bool IsEncrypted, const std::string& ConnectAddress,
                                         TMORVATServerUserData& UserData) {
  // Emptied before the engine test, so the caller does not keep data from an earlier connection
  // even when no handler runs.
  UserData.reset();
  if (!FIsServer) return;
  // The handler gets the holder itself by reference and can put its own object in it for this
  // connection.
  if (const auto hook = HookCopy(FServerHooks.OnServerConnect))
    hook(IsEncrypted, ConnectAddress, UserData);
}

// Receives a plain pointer, so the handler can use the object but cannot replace what the caller's
// holder contains, as it can in ServerConnect.
void TMORVATEngineManager::ServerReconnect(bool IsEncrypted, const std::string& ConnectAddress,
                                           TMORVATBaseObject* UserData) {
  if (!FIsServer) return;
  if (const auto hook = HookCopy(FServerHooks.OnServerReconnect))
    hook(IsEncrypted, ConnectAddress, UserData);
}

void TMORVATEngineManager::ServerLogin(const std::string& UserName, TMORVATBaseObject* UserData) {
  if (!FIsServer) return;
  // UserData is passed on without a null test, so a handler must allow for a connection that has
  // no object.
  if (const auto hook = HookCopy(FServerHooks.OnServerLogin)) hook(UserName, UserData);
}

// Takes the holder by reference again, which lets the handler empty or replace it at logout.
void TMORVATEngineManager::ServerLogout(TMORVATServerUserData& UserData) {
  if (!FIsServer) return;
  if (const auto hook = HookCopy(FServerHooks.OnServerLogout)) hook(UserData);
}

// Gets a plain pointer, as in ServerLogin, and passes it on even if it is null, for example after
// the holder was emptied.
void TMORVATEngineManager::ServerDisconnect(TMORVATBaseObject* UserData,
                                            const std::string& LastConnectAddress) {
  if (!FIsServer) return;
  if (const auto hook = HookCopy(FServerHooks.OnServerDisconnect))
    hook(UserData, LastConnectAddress);
}

// Completed is not set here. Without a server engine or a handler it keeps the caller's value, so
// the caller must choose a starting value that suits an event nobody handled.
void TMORVATEngineManager::ServerScheduledEvent(const std::string& EventName, bool& Completed) {
  if (!FIsServer) return;
  if (const auto hook = HookCopy(FServerHooks.OnServerScheduledEvent)) hook(EventName, Completed);
}

}  // namespace morvat
