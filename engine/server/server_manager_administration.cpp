// The server manager's side of the engine manager's server administration:
// each operation goes to the configuration, and one that fails raises its
// engine error naming the server and the object concerned.

#include "engine/base/locale_compare.h"
#include "engine/base/name_helpers.h"
#include "engine/base/text_helpers.h"
#include "engine/server/server_manager.h"

namespace morvat {

namespace {

// Names no database may have: the in-memory database and the database of a
// remote query's live result.
bool ReservedDatabaseName(std::string_view DatabaseName) {
  // Trimming comes first, so blanks around a name cannot hide a match: "  remote_query " becomes
  // "remote_query", which compares equal with case ignored, and a name of blanks alone becomes
  // empty and counts as reserved too.
  const std::string_view name = Trim(DatabaseName);
  return name.empty() || IsMemoryDatabaseName(name) || CompareTextNoCase(name, "Remote_Query") == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Users

void TMORVATServerManager::GetServerUserNames(std::vector<std::string>& List) {
  // The assignment replaces whatever the caller's list held; nothing is appended to it.
  List = FConfiguration->GetUserList();
}

// The results are written straight into the caller's variables by the configuration, and its false
// return is what becomes the user-not-found error. Callers should use the outputs only when the
// call returns normally.
void TMORVATServerManager::GetServerUser(std::string_view UserName, std::string& UserPassword,
                                         std::string& UserDescription, bool& IsAdministrator,
                                         std::uint16_t& MaxConnections) {
  // The configuration takes the connection limit and administrator flag before the description,
  // unlike this method's own parameter list. Keep the two orders apart when editing either call.
  if (!FConfiguration->GetUser(UserName, UserPassword, MaxConnections, IsAdministrator,
                               UserDescription))
    RaiseServerError(ErrUserNotFound, {.UserName = std::string(UserName)});
}

// Creates a user in two stages: an empty name is refused before the configuration is touched, then
// a false return from AddUser is reported as a name already taken.
void TMORVATServerManager::AddServerUser(std::string_view UserName, std::string_view UserPassword,
                                         std::string_view UserDescription, bool IsAdministrator,
                                         std::uint16_t MaxConnections) {
  // There is no name to report here, so the error goes out with an empty set of names. The raise
  // also has to end the call, since the code below does not test the name again.
  if (UserName.empty()) RaiseServerError(ErrUserNameInvalid, {});
  // The limit and the flag swap places relative to the parameters above. Integers and bool convert
  // to each other implicitly, so passing them the wrong way round could compile unnoticed.
  if (!FConfiguration->AddUser(UserName, UserPassword, MaxConnections, IsAdministrator,
                               UserDescription))
    RaiseServerError(ErrUserExists, {.UserName = std::string(UserName)});
}

// Hands over the whole user record, password included, so a caller changing only the description
// must supply the current values of the rest. GetServerUser returns them in the form needed here.
void TMORVATServerManager::ModifyServerUser(std::string_view UserName,
                                            std::string_view UserPassword,
                                            std::string_view UserDescription, bool IsAdministrator,
                                            std::uint16_t MaxConnections) {
  if (!FConfiguration->ModifyUser(UserName, UserPassword, MaxConnections, IsAdministrator,
                                  UserDescription))
    RaiseServerError(ErrUserNotFound, {.UserName = std::string(UserName)});
}

// Changes the password by name alone, so the caller need not know the description, limit or
// administrator flag that ModifyServerUser would require.
void TMORVATServerManager::ModifyServerUserPassword(std::string_view UserName,
                                                    std::string_view UserPassword) {
  if (!FConfiguration->ModifyUserPassword(UserName, UserPassword))
    RaiseServerError(ErrUserNotFound, {.UserName = std::string(UserName)});
}

// The lookup and the removal are one configuration call, whose false return is read as no such
// user.
void TMORVATServerManager::DeleteServerUser(std::string_view UserName) {
  if (!FConfiguration->DeleteUser(UserName))
    RaiseServerError(ErrUserNotFound, {.UserName = std::string(UserName)});
}

// ---------------------------------------------------------------------------
// Databases

void TMORVATServerManager::GetServerDatabaseNames(std::vector<std::string>& List) {
  List = FConfiguration->GetAllDatabaseList();
}

// Unlike CheckServerDatabase, which makes the same lookup and drops the results, this returns the
// description and path to the caller.
void TMORVATServerManager::GetServerDatabase(std::string_view DatabaseName,
                                             std::string& DatabaseDescription,
                                             std::string& ServerPath) {
  if (!FConfiguration->GetDatabase(DatabaseName, DatabaseDescription, ServerPath))
    RaiseServerError(ErrDatabaseNotFound, {.DatabaseName = std::string(DatabaseName)});
}

// A new database can fail in three ways, told apart in this order: a reserved or empty name, a
// directory problem flagged by the configuration, and otherwise a name that already exists.
void TMORVATServerManager::AddServerDatabase(std::string_view DatabaseName,
                                             std::string_view DatabaseDescription,
                                             std::string_view ServerPath) {
  // Built once ahead of the checks because both raises below report the same name.
  const TMORVATErrorNames names{.DatabaseName = std::string(DatabaseName)};
  // The trimmed form is used only for this test; AddDatabase below receives the name exactly as
  // the caller gave it.
  if (ReservedDatabaseName(DatabaseName)) RaiseServerError(ErrDatabaseNameInvalid, names);
  // Starts false so that a failure which leaves the flag alone is reported as an existing database
  // and not as a bad name.
  bool directoryError = false;
  // The return value says whether the call failed and the flag says why. For example, false with
  // the flag set gives ErrDatabaseNameInvalid, while false with the flag clear gives
  // ErrDatabaseExists.
  if (!FConfiguration->AddDatabase(DatabaseName, DatabaseDescription, directoryError, ServerPath))
    RaiseServerError(directoryError ? ErrDatabaseNameInvalid : ErrDatabaseExists, names);
}

// Replaces the description and path of the database found under DatabaseName. There is no
// parameter for a new name, so this call cannot rename.
void TMORVATServerManager::ModifyServerDatabase(std::string_view DatabaseName,
                                                std::string_view DatabaseDescription,
                                                std::string_view ServerPath) {
  bool directoryError = false;
  // The same flag as in AddServerDatabase picks the error, but the other outcome is reversed: with
  // the flag clear, a failure here means the database is missing, not that it is already there.
  if (!FConfiguration->ModifyDatabase(DatabaseName, DatabaseDescription, directoryError,
                                      ServerPath))
    RaiseServerError(directoryError ? ErrDatabaseNameInvalid : ErrDatabaseNotFound,
                     {.DatabaseName = std::string(DatabaseName)});
}

// No directory flag is involved, so a false return has a single meaning here: the database was not
// found.
void TMORVATServerManager::DeleteServerDatabase(std::string_view DatabaseName) {
  if (!FConfiguration->DeleteDatabase(DatabaseName))
    RaiseServerError(ErrDatabaseNotFound, {.DatabaseName = std::string(DatabaseName)});
}

// The boolean result keeps two cases apart that the list alone could not: a database without
// users, which is a normal return, and a database that does not exist, which raises.
void TMORVATServerManager::GetServerDatabaseUserNames(std::string_view DatabaseName,
                                                      std::vector<std::string>& List) {
  if (!FConfiguration->GetDatabaseUserList(DatabaseName, List))
    RaiseServerError(ErrDatabaseNotFound, {.DatabaseName = std::string(DatabaseName)});
}

// Guard called first by the four methods that work on one database user. It returns quietly when
// the database exists and raises otherwise, so a later failure in those methods can be blamed on
// the user.
void TMORVATServerManager::CheckServerDatabase(std::string_view DatabaseName) {
  // GetDatabase needs somewhere to write its results; both strings are discarded, as only its
  // return value matters.
  std::string description, path;
  if (!FConfiguration->GetDatabase(DatabaseName, description, path))
    RaiseServerError(ErrDatabaseNotFound, {.DatabaseName = std::string(DatabaseName)});
}

// The procedure counterpart of CheckServerDatabase, with the same contract: a normal return means
// the procedure was found, and its description is thrown away.
void TMORVATServerManager::CheckServerProcedure(std::string_view ProcedureName) {
  std::string description;
  if (!FConfiguration->GetProcedure(ProcedureName, description))
    RaiseServerError(ErrProcedureNotFound, {.ProcedureName = std::string(ProcedureName)});
}

// Reads the rights of one user on one database as a 32-bit value, which is passed through without
// being interpreted here.
void TMORVATServerManager::GetServerDatabaseUser(std::string_view DatabaseName,
                                                 std::string_view AuthorizedUser,
                                                 std::uint32_t& UserRights) {
  // Must come before the user lookup. GetDatabaseUser gives only true or false, so without this
  // check a misspelt database name would be reported as a missing user.
  CheckServerDatabase(DatabaseName);
  if (!FConfiguration->GetDatabaseUser(DatabaseName, AuthorizedUser, UserRights))
    RaiseServerError(ErrDatabaseUserNotFound, {.UserName = std::string(AuthorizedUser),
                                               .DatabaseName = std::string(DatabaseName)});
}

// With the database confirmed first, a false return from AddDatabaseUser is reported as a user
// already listed for it. The error carries both names, since either alone would not identify the
// entry.
void TMORVATServerManager::AddServerDatabaseUser(std::string_view DatabaseName,
                                                 std::string_view AuthorizedUser,
                                                 std::uint32_t RightsToAssign) {
  CheckServerDatabase(DatabaseName);
  if (!FConfiguration->AddDatabaseUser(DatabaseName, AuthorizedUser, RightsToAssign))
    RaiseServerError(ErrDatabaseUserExists, {.UserName = std::string(AuthorizedUser),
                                             .DatabaseName = std::string(DatabaseName)});
}

// RightsToAssign is handed on as the complete value, with no merging here. To add one right, read
// the present value with GetServerDatabaseUser, combine the two and pass the result.
void TMORVATServerManager::ModifyServerDatabaseUser(std::string_view DatabaseName,
                                                    std::string_view AuthorizedUser,
                                                    std::uint32_t RightsToAssign) {
  CheckServerDatabase(DatabaseName);
  if (!FConfiguration->ModifyDatabaseUser(DatabaseName, AuthorizedUser, RightsToAssign))
    RaiseServerError(ErrDatabaseUserNotFound, {.UserName = std::string(AuthorizedUser),
                                               .DatabaseName = std::string(DatabaseName)});
}

// Removes the user's entry for this one database; the user account itself is the business of
// DeleteServerUser.
void TMORVATServerManager::DeleteServerDatabaseUser(std::string_view DatabaseName,
                                                    std::string_view AuthorizedUser) {
  CheckServerDatabase(DatabaseName);
  if (!FConfiguration->DeleteDatabaseUser(DatabaseName, AuthorizedUser))
    RaiseServerError(ErrDatabaseUserNotFound, {.UserName = std::string(AuthorizedUser),
                                               .DatabaseName = std::string(DatabaseName)});
}

// ---------------------------------------------------------------------------
// Procedures

void TMORVATServerManager::GetServerProcedureNames(std::vector<std::string>& List) {
  List = FConfiguration->GetAllProcedureList();
}

void TMORVATServerManager::GetServerProcedure(std::string_view ProcedureName,
                                              std::string& ProcedureDescription) {
  if (!FConfiguration->GetProcedure(ProcedureName, ProcedureDescription))
    RaiseServerError(ErrProcedureNotFound, {.ProcedureName = std::string(ProcedureName)});
}

// Follows the pattern of AddServerUser, except that the empty-name error also goes out with the
// names structure, whose procedure name is then empty.
void TMORVATServerManager::AddServerProcedure(std::string_view ProcedureName,
                                              std::string_view ProcedureDescription) {
  const TMORVATErrorNames names{.ProcedureName = std::string(ProcedureName)};
  if (ProcedureName.empty()) RaiseServerError(ErrProcedureNameInvalid, names);
  if (!FConfiguration->AddProcedure(ProcedureName, ProcedureDescription))
    RaiseServerError(ErrProcedureExists, names);
}

void TMORVATServerManager::ModifyServerProcedure(std::string_view ProcedureName,
                                                 std::string_view ProcedureDescription) {
  if (!FConfiguration->ModifyProcedure(ProcedureName, ProcedureDescription))
    RaiseServerError(ErrProcedureNotFound, {.ProcedureName = std::string(ProcedureName)});
}

void TMORVATServerManager::DeleteServerProcedure(std::string_view ProcedureName) {
  if (!FConfiguration->DeleteProcedure(ProcedureName))
    RaiseServerError(ErrProcedureNotFound, {.ProcedureName = std::string(ProcedureName)});
}

// As with databases, an existing procedure with no users returns normally, and only a failed
// lookup raises.
void TMORVATServerManager::GetServerProcedureUserNames(std::string_view ProcedureName,
                                                       std::vector<std::string>& List) {
  if (!FConfiguration->GetProcedureUserList(ProcedureName, List))
    RaiseServerError(ErrProcedureNotFound, {.ProcedureName = std::string(ProcedureName)});
}

// Checks the procedure, then the user, so the caller learns which of the two names was wrong.
void TMORVATServerManager::GetServerProcedureUser(std::string_view ProcedureName,
                                                  std::string_view AuthorizedUser,
                                                  std::uint32_t& UserRights) {
  CheckServerProcedure(ProcedureName);
  if (!FConfiguration->GetProcedureUser(ProcedureName, AuthorizedUser, UserRights))
    RaiseServerError(ErrProcedureUserNotFound, {.UserName = std::string(AuthorizedUser),
                                                .ProcedureName = std::string(ProcedureName)});
}

// The designated initialisers in these errors must keep the order in which TMORVATErrorNames
// declares its fields, as C++20 requires; here UserName comes before ProcedureName.
void TMORVATServerManager::AddServerProcedureUser(std::string_view ProcedureName,
                                                  std::string_view AuthorizedUser,
                                                  std::uint32_t RightsToAssign) {
  CheckServerProcedure(ProcedureName);
  if (!FConfiguration->AddProcedureUser(ProcedureName, AuthorizedUser, RightsToAssign))
    RaiseServerError(ErrProcedureUserExists, {.UserName = std::string(AuthorizedUser),
                                              .ProcedureName = std::string(ProcedureName)});
}

// Adding and modifying are kept strict: a user not yet listed raises here, and one already listed
// raises in AddServerProcedureUser, so neither call quietly does the work of the other.
void TMORVATServerManager::ModifyServerProcedureUser(std::string_view ProcedureName,
                                                     std::string_view AuthorizedUser,
                                                     std::uint32_t RightsToAssign) {
  CheckServerProcedure(ProcedureName);
  if (!FConfiguration->ModifyProcedureUser(ProcedureName, AuthorizedUser, RightsToAssign))
    RaiseServerError(ErrProcedureUserNotFound, {.UserName = std::string(AuthorizedUser),
                                                .ProcedureName = std::string(ProcedureName)});
}

// Deleting the same user twice is an error the second time, because the entry is no longer found.
void TMORVATServerManager::DeleteServerProcedureUser(std::string_view ProcedureName,
                                                     std::string_view AuthorizedUser) {
  CheckServerProcedure(ProcedureName);
  if (!FConfiguration->DeleteProcedureUser(ProcedureName, AuthorizedUser))
    RaiseServerError(ErrProcedureUserNotFound, {.UserName = std::string(AuthorizedUser),
                                                .ProcedureName = std::string(ProcedureName)});
}

// ---------------------------------------------------------------------------
// Events

namespace {

// Packs the loose event parameters into the record the configuration takes, shared by adding and
// modifying so both fill the same fields. Four neighbouring parameters are TDateTime and two are
// 8-bit day numbers, so arguments in the wrong order would still compile. LastRun has no parameter
// and keeps whatever TMORVATConfigEvent starts with.
TMORVATConfigEvent MakeEvent(std::string_view EventDescription, std::uint8_t EventRunType,
                             rtl::TDateTime EventStartDate, rtl::TDateTime EventEndDate,
                             rtl::TDateTime EventStartTime, rtl::TDateTime EventEndTime,
                             std::uint16_t EventInterval, const std::array<bool, 7>& EventDays,
                             std::uint8_t EventDayOfMonth, std::uint8_t EventDayOfWeek,
                             const std::array<bool, 12>& EventMonths) {
  TMORVATConfigEvent event;
  event.Description = EventDescription;
  // An integer does not convert to an enumeration by itself, hence the cast. It passes the number
  // through unchanged, so callers must supply a valid run type.
  event.RunType = static_cast<TEventRunType>(EventRunType);
  event.StartDate = EventStartDate;
  event.EndDate = EventEndDate;
  event.StartTime = EventStartTime;
  event.EndTime = EventEndTime;
  event.Interval = EventInterval;
  // Both sides are arrays of seven flags, so one assignment copies them all; the twelve month
  // flags below work the same way.
  event.Days = EventDays;
  event.DayOfMonth = EventDayOfMonth;
  event.DayOfWeek = EventDayOfWeek;
  event.Months = EventMonths;
  return event;
}

}  // namespace

void TMORVATServerManager::GetServerEventNames(std::vector<std::string>& List) {
  List = FConfiguration->GetEventList();
}

// Unpacks the stored event into separate outputs, the reverse of MakeEvent plus the last run time,
// which can be read here but not set through the add and modify calls.
void TMORVATServerManager::GetServerEvent(
    std::string_view EventName, std::string& EventDescription, std::uint8_t& EventRunType,
    rtl::TDateTime& EventStartDate, rtl::TDateTime& EventEndDate, rtl::TDateTime& EventStartTime,
    rtl::TDateTime& EventEndTime, std::uint16_t& EventInterval, std::array<bool, 7>& EventDays,
    std::uint8_t& EventDayOfMonth, std::uint8_t& EventDayOfWeek, std::array<bool, 12>& EventMonths,
    rtl::TDateTime& EventLastRun) {
  // The lookup fills a local record first, so when the event is missing the error is raised before
  // any of the caller's variables change.
  TMORVATConfigEvent event;
  if (!FConfiguration->GetEvent(EventName, event))
    RaiseServerError(ErrEventNotFound, {.EventName = std::string(EventName)});
  EventDescription = event.Description;
  EventRunType = event.RunType;
  EventStartDate = event.StartDate;
  EventEndDate = event.EndDate;
  EventStartTime = event.StartTime;
  EventEndTime = event.EndTime;
  EventInterval = event.Interval;
  EventDays = event.Days;
  EventDayOfMonth = event.DayOfMonth;
  EventDayOfWeek = event.DayOfWeek;
  EventMonths = event.Months;
  // A field added to the event record needs a line here as well as in MakeEvent, or it will be
  // stored but never reported.
  EventLastRun = event.LastRun;
}

// Refuses an empty name, then builds the record and stores it under EventName. The name travels
// beside the record, not through MakeEvent.
void TMORVATServerManager::AddServerEvent(
    std::string_view EventName, std::string_view EventDescription, std::uint8_t EventRunType,
    rtl::TDateTime EventStartDate, rtl::TDateTime EventEndDate, rtl::TDateTime EventStartTime,
    rtl::TDateTime EventEndTime, std::uint16_t EventInterval, const std::array<bool, 7>& EventDays,
    std::uint8_t EventDayOfMonth, std::uint8_t EventDayOfWeek,
    const std::array<bool, 12>& EventMonths) {
  const TMORVATErrorNames names{.EventName = std::string(EventName)};
  if (EventName.empty()) RaiseServerError(ErrEventNameInvalid, names);
  if (!FConfiguration->AddEvent(
          EventName, MakeEvent(EventDescription, EventRunType, EventStartDate, EventEndDate,
                               EventStartTime, EventEndTime, EventInterval, EventDays,
                               EventDayOfMonth, EventDayOfWeek, EventMonths)))
    RaiseServerError(ErrEventExists, names);
}

// Builds a full record from the arguments, so each setting must be supplied even if only one
// changes. GetServerEvent gives the current values to start from.
void TMORVATServerManager::ModifyServerEvent(
    std::string_view EventName, std::string_view EventDescription, std::uint8_t EventRunType,
    rtl::TDateTime EventStartDate, rtl::TDateTime EventEndDate, rtl::TDateTime EventStartTime,
    rtl::TDateTime EventEndTime, std::uint16_t EventInterval, const std::array<bool, 7>& EventDays,
    std::uint8_t EventDayOfMonth, std::uint8_t EventDayOfWeek,
    const std::array<bool, 12>& EventMonths) {
  if (!FConfiguration->ModifyEvent(
          EventName, MakeEvent(EventDescription, EventRunType, EventStartDate, EventEndDate,
                               EventStartTime, EventEndTime, EventInterval, EventDays,
                               EventDayOfMonth, EventDayOfWeek, EventMonths)))
    RaiseServerError(ErrEventNotFound, {.EventName = std::string(EventName)});
}

void TMORVATServerManager::DeleteServerEvent(std::string_view EventName) {
  if (!FConfiguration->DeleteEvent(EventName))
    RaiseServerError(ErrEventNotFound, {.EventName = std::string(EventName)});
}

// ---------------------------------------------------------------------------
// Settings

void TMORVATServerManager::GetServerConfig(
    bool& DenyLogins, std::uint16_t& MaxConnections, std::uint16_t& ConnectTimeout,
    std::uint16_t& DeadSessionInterval, std::uint16_t& DeadSessionExpires,
    std::uint16_t& MaxDeadSessions, std::string& TempDirectory,
    std::vector<std::string>& AuthorizedAddresses, std::vector<std::string>& BlockedAddresses) {
  // Takes one copy of the settings and reads every output from it, so the values all come from a
  // single call to the configuration.
  const TMORVATConfigServer server = FConfiguration->GetServer();
  DenyLogins = server.DenyLogins;
  MaxConnections = server.MaxConnections;
  // The connect timeout is held in the record under the shorter name Timeout; ModifyServerConfig
  // makes the same translation the other way.
  ConnectTimeout = server.Timeout;
  DeadSessionInterval = server.DeadSessionInterval;
  DeadSessionExpires = server.DeadSessionExpires;
  MaxDeadSessions = server.MaxDeadSessions;
  TempDirectory = server.TemporaryDirectory;
  AuthorizedAddresses = server.AuthorizedAddresses;
  BlockedAddresses = server.BlockedAddresses;
}

// Replaces the server settings as a group and then brings the running dead-session timer into
// line. Both address lists are replaced whole, so passing an empty list clears the old entries.
void TMORVATServerManager::ModifyServerConfig(bool DenyLogins, std::uint16_t MaxConnections,
                                              std::uint16_t ConnectTimeout,
                                              std::uint16_t DeadSessionInterval,
                                              std::uint16_t DeadSessionExpires,
                                              std::uint16_t MaxDeadSessions,
                                              std::string_view TempDirectory,
                                              const std::vector<std::string>& AuthorizedAddresses,
                                              const std::vector<std::string>& BlockedAddresses) {
  // Starts from a fresh record, not from the current settings, so a field not assigned below would
  // go to the configuration with its default value.
  TMORVATConfigServer server;
  server.DenyLogins = DenyLogins;
  server.MaxConnections = MaxConnections;
  // Raises a timeout that is too short to the minimum and leaves longer ones alone. A request of
  // 0, for instance, is stored as MinConnectTimeout whenever that minimum is above zero, so a
  // later read can differ from what was asked for.
  server.Timeout = std::max(ConnectTimeout, MinConnectTimeout);
  server.DeadSessionInterval = DeadSessionInterval;
  server.DeadSessionExpires = DeadSessionExpires;
  server.MaxDeadSessions = MaxDeadSessions;
  server.TemporaryDirectory = TempDirectory;
  server.AuthorizedAddresses = AuthorizedAddresses;
  server.BlockedAddresses = BlockedAddresses;
  FConfiguration->ModifyServer(server);
  // Runs after ModifyServer because it reads the interval back from the configuration. Placed
  // earlier, it would set the timer from the previous settings.
  SetDeadSessionTimerInterval(FConfiguration->DeadSessionInterval());
}

}  // namespace morvat
