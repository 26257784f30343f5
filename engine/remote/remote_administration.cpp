/*
 * Carries out administration calls on a remote server by turning each into one request and one
 * reply. A public method fetches the current remote session through Remote() and hands it, with a
 * request code, to a helper that ends in AdminRequest, which packs, exchanges and unpacks. Fields
 * have no tags on the wire, so the order of the pack and unpack calls is the format and must match
 * the other side. On a local session nothing is sent: getters return a default or leave their
 * outputs alone, except that name lists are emptied.
 */
#include "engine/remote/remote_administration.h"

#include <span>

#include "engine/base/error_codes.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/remote_request.h"
#include "engine/storage/session_manager.h"

namespace morvat {

namespace {

// Puts the session's remote location into the error, so the message can tell which server sent the
// bad reply. Being noreturn, it lets callers go on after a failed check without an else branch.
[[noreturn]] void RaiseAdminReply(TMORVATRemoteSession& Session, TMORVATErrorCode Code) {
  GetEngineManager().RaiseError(Code, {.RemoteName = Session.GetRemoteLocation()});
}

// A list of names as the reply carries it: a count, then one string each.
// Every string takes at least its 4-byte length, so a count that the rest
// of the reply cannot hold is refused before anything is read.
void UnpackAdminNames(TMORVATRemoteSession& Session, std::vector<std::string>& List) {
  // Names left from an earlier call must go even if reading the count fails.
  List.clear();
  try {
    const std::int32_t count = Session.UnpackInteger();
    // The division rounds down: with 23 bytes left, 5 names may follow and a count of 6 is
    // refused. This also bounds the reserve below by the size of the reply, whatever count
    // arrives.
    if (count < 0 || count > Session.RemainingReplySize() / 4)
      RaiseAdminReply(Session, ErrInvalidRequest);
    List.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i)
      List.push_back(Session.UnpackString());
  } catch (...) {
    // A string that fails to unpack partway would otherwise leave the caller with the first few
    // names, which could pass for a full list.
    List.clear();
    throw;
  }
}

// Writes the layout UnpackAdminNames reads. An empty list still sends its count of 0, so whatever
// follows it is found at the right place.
void PackAdminNames(TMORVATRemoteSession& Session, const std::vector<std::string>& Names) {
  Session.PackInteger(static_cast<std::int32_t>(Names.size()));
  for (const std::string& name : Names)
    Session.PackString(name);
}

// A fixed run of bytes (the event's days and months): exactly N of them.
template <std::size_t N>
void UnpackAdminFlags(TMORVATRemoteSession& Session, std::array<bool, N>& Flags) {
  // The bytes go to a buffer first, so a short read raises before Flags is touched. It also allows
  // any nonzero byte to count as true, which copying straight into bool storage would not.
  std::array<std::uint8_t, N> bytes{};
  if (Session.Unpack(bytes.data(), N) != N) RaiseAdminReply(Session, ErrUncompressing);
  for (std::size_t i = 0; i < N; ++i)
    Flags[i] = bytes[i] != 0;
}

// The counterpart of UnpackAdminFlags: one byte per flag, exactly 1 or 0, with no count in front.
// N comes from the array type, so resizing the array changes the message.
template <std::size_t N>
void PackAdminFlags(TMORVATRemoteSession& Session, const std::array<bool, N>& Flags) {
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i)
    bytes[i] = Flags[i] ? 1 : 0;
  Session.Pack(bytes.data(), N);
}

// The field order here is also the order in which GetRemoteUser reads its reply, except that the
// name is not sent back.
void PackAdminUser(TMORVATRemoteSession& Session, std::string_view UserName,
                   std::string_view UserPassword, std::string_view UserDescription,
                   bool IsAdministrator, std::uint16_t MaxConnections) {
  Session.PackString(UserName);
  Session.PackString(UserPassword);
  Session.PackString(UserDescription);
  Session.PackBoolean(IsAdministrator);
  // An engine below this version gets a request that ends after the administrator flag.
  // GetRemoteUser makes the same test when reading, so the two conditions must change together.
  if (Session.RemoteEngineVersion() >= RemoteUserConnectionsVersion)
    Session.PackWord(MaxConnections);
}

// Sends the fields in the order GetRemoteEvent reads them after the name. The day flags take 7
// bytes and the month flags 12, with the two single day bytes between them; moving any of these
// shifts everything behind it.
void PackAdminEvent(TMORVATRemoteSession& Session, std::string_view EventName,
                    std::string_view EventDescription, std::uint8_t EventRunType,
                    rtl::TDateTime EventStartDate, rtl::TDateTime EventEndDate,
                    rtl::TDateTime EventStartTime, rtl::TDateTime EventEndTime,
                    std::uint16_t EventInterval, const std::array<bool, 7>& EventDays,
                    std::uint8_t EventDayOfMonth, std::uint8_t EventDayOfWeek,
                    const std::array<bool, 12>& EventMonths) {
  Session.PackString(EventName);
  Session.PackString(EventDescription);
  Session.PackByte(EventRunType);
  Session.PackDouble(EventStartDate);
  Session.PackDouble(EventEndDate);
  Session.PackDouble(EventStartTime);
  Session.PackDouble(EventEndTime);
  Session.PackWord(EventInterval);
  PackAdminFlags(Session, EventDays);
  Session.PackByte(EventDayOfMonth);
  Session.PackByte(EventDayOfWeek);
  PackAdminFlags(Session, EventMonths);
}

}  // namespace

// Asks the session manager on each call instead of keeping the pointer. A null result is what
// AdminRequest takes as a local session.
TMORVATRemoteSession* TMORVATRemoteAdministration::Remote() const {
  return FSessionManager.RemoteSession();
}

namespace {

// One request: Pack packs the parameters, Unpack reads the results.
// Nothing is sent on a local session (false).
template <class TPack, class TUnpack>
bool AdminRequest(TMORVATRemoteSession* Session, TMORVATRequestCode Code, TPack&& Pack,
                  TUnpack&& Unpack) {
  // The callers in this file drop this false or see it only as an unchanged default, so a command
  // on a local session does nothing and raises no error here.
  if (Session == nullptr) return false;
  // The steps depend on their order: the request is created with its code before Pack adds
  // parameters, and results can be unpacked only after Exchange. The request object stays in scope
  // until Unpack has returned or thrown.
  TMORVATRemoteRequest request(*Session, Code);
  Pack(*Session);
  request.Exchange();
  Unpack(*Session);
  return true;
}

// Stands in for Pack when the request code alone says everything.
void AdminNoParams(TMORVATRemoteSession&) {}
// Stands in for Unpack when no results are read from the reply.
void AdminNoResults(TMORVATRemoteSession&) {}

// A request with string parameters and no results.
template <class... TNames>
void AdminStrings(TMORVATRemoteSession* Session, TMORVATRequestCode Code, TNames... Names) {
  // The comma fold packs the strings from left to right, so the argument order is the wire order.
  // The lambda may capture by reference because AdminRequest runs it before this function returns.
  AdminRequest(
      Session, Code, [&](TMORVATRemoteSession& S) { (S.PackString(Names), ...); }, AdminNoResults);
}

// A request with string parameters whose result is a list of names.
template <class... TNames>
void AdminNameList(TMORVATRemoteSession* Session, TMORVATRequestCode Code,
                   std::vector<std::string>& List, TNames... Names) {
  // Cleared ahead of the request, so the list is empty, not stale, when the session is local or
  // the exchange throws. With no Names the fold packs nothing, as GetRemoteUserNames relies on.
  List.clear();
  AdminRequest(
      Session, Code, [&](TMORVATRemoteSession& S) { (S.PackString(Names), ...); },
      [&](TMORVATRemoteSession& S) { UnpackAdminNames(S, List); });
}

// A request with string parameters and a rights value.
void AdminRights(TMORVATRemoteSession* Session, TMORVATRequestCode Code, std::string_view Name,
                 std::string_view AuthorizedUser, std::uint32_t Rights) {
  AdminRequest(
      Session, Code,
      [&](TMORVATRemoteSession& S) {
        S.PackString(Name);
        S.PackString(AuthorizedUser);
        // The rights travel as a signed integer with the same 32 bits: 0x80000000 is packed as
        // -2147483648, and AdminGetRights casts it back to 0x80000000.
        S.PackInteger(static_cast<std::int32_t>(Rights));
      },
      AdminNoResults);
}

// A request without parameters whose one result Read reads; Default when
// the session is local.
template <class T, class TRead>
T AdminValue(TMORVATRemoteSession* Session, TMORVATRequestCode Code, T Default, TRead Read) {
  // Read overwrites this only after a completed exchange. On a local session it is returned as it
  // is, so a caller cannot tell the default from an equal value sent by the server.
  T value = Default;
  AdminRequest(Session, Code, AdminNoParams, [&](TMORVATRemoteSession& S) { value = Read(S); });
  return value;
}

// Gives 0 on a local session, the same as a real count or setting of 0.
std::int32_t AdminInteger(TMORVATRemoteSession* Session, TMORVATRequestCode Code) {
  return AdminValue<std::int32_t>(Session, Code, 0,
                                  [](TMORVATRemoteSession& S) { return S.UnpackInteger(); });
}

// Gives an empty string on a local session.
std::string AdminText(TMORVATRemoteSession* Session, TMORVATRequestCode Code) {
  return AdminValue<std::string>(Session, Code, std::string(),
                                 [](TMORVATRemoteSession& S) { return S.UnpackString(); });
}

// T is named explicitly because the literal 0 would otherwise make it int, and the double read
// from the reply would lose its fraction.
double AdminDouble(TMORVATRemoteSession* Session, TMORVATRequestCode Code) {
  return AdminValue<double>(Session, Code, 0,
                            [](TMORVATRemoteSession& S) { return S.UnpackDouble(); });
}

// A user's rights on a database or procedure.
void AdminGetRights(TMORVATRemoteSession* Session, TMORVATRequestCode Code, std::string_view Name,
                    std::string_view AuthorizedUser, std::uint32_t& UserRights) {
  // UserRights is written only when a reply is unpacked. On a local session it keeps the caller's
  // value, so the caller should set it beforehand.
  AdminRequest(
      Session, Code,
      [&](TMORVATRemoteSession& S) {
        S.PackString(Name);
        S.PackString(AuthorizedUser);
      },
      [&](TMORVATRemoteSession& S) { UserRights = static_cast<std::uint32_t>(S.UnpackInteger()); });
}

// An added or changed user.
void AdminUser(TMORVATRemoteSession* Session, TMORVATRequestCode Code, std::string_view UserName,
               std::string_view UserPassword, std::string_view UserDescription,
               bool IsAdministrator, std::uint16_t MaxConnections) {
  // Adding and modifying send the same fields, and only Code tells them apart. The version test on
  // MaxConnections therefore sits in one place, PackAdminUser.
  AdminRequest(
      Session, Code,
      [&](TMORVATRemoteSession& S) {
        PackAdminUser(S, UserName, UserPassword, UserDescription, IsAdministrator, MaxConnections);
      },
      AdminNoResults);
}

// An added or changed event.
void AdminEvent(TMORVATRemoteSession* Session, TMORVATRequestCode Code, std::string_view EventName,
                std::string_view EventDescription, std::uint8_t EventRunType,
                rtl::TDateTime EventStartDate, rtl::TDateTime EventEndDate,
                rtl::TDateTime EventStartTime, rtl::TDateTime EventEndTime,
                std::uint16_t EventInterval, const std::array<bool, 7>& EventDays,
                std::uint8_t EventDayOfMonth, std::uint8_t EventDayOfWeek,
                const std::array<bool, 12>& EventMonths) {
  // Shared by adding and modifying, so both send the complete event in PackAdminEvent's order.
  AdminRequest(
      Session, Code,
      [&](TMORVATRemoteSession& S) {
        PackAdminEvent(S, EventName, EventDescription, EventRunType, EventStartDate, EventEndDate,
                       EventStartTime, EventEndTime, EventInterval, EventDays, EventDayOfMonth,
                       EventDayOfWeek, EventMonths);
      },
      AdminNoResults);
}

// False has two meanings: the server answered false, or the session is local and nothing was
// asked.
bool AdminSessionFlag(TMORVATRemoteSession* Session, TMORVATRequestCode Code,
                      std::int32_t SessionID) {
  bool done = false;
  AdminRequest(
      Session, Code, [&](TMORVATRemoteSession& S) { S.PackInteger(SessionID); },
      [&](TMORVATRemoteSession& S) { done = S.UnpackBoolean(); });
  return done;
}

}  // namespace

// ---------------------------------------------------------------------------
// Users

void TMORVATRemoteAdministration::GetRemoteUserNames(std::vector<std::string>& List) {
  // No filter is passed, so the request has no parameters.
  AdminNameList(Remote(), REQUEST_GETUSERNAMES, List);
}

void TMORVATRemoteAdministration::GetRemoteUser(std::string_view UserName,
                                                std::string& UserPassword,
                                                std::string& UserDescription, bool& IsAdministrator,
                                                std::uint16_t& MaxConnections) {
  // The outputs are assigned one by one as the reply is read. If unpacking throws partway, the
  // earlier ones already hold new values; on a local session all four keep their old ones.
  AdminRequest(
      Remote(), REQUEST_GETUSER, [&](TMORVATRemoteSession& S) { S.PackString(UserName); },
      [&](TMORVATRemoteSession& S) {
        UserPassword = S.UnpackString();
        UserDescription = S.UnpackString();
        IsAdministrator = S.UnpackBoolean();
        // Reading the word from an older engine would run past the fields it sent, so the default
        // is used instead. This mirrors the condition in PackAdminUser.
        MaxConnections = S.RemoteEngineVersion() >= RemoteUserConnectionsVersion
                             ? S.UnpackWord()
                             : DefaultRemoteUserConnections;
      });
}

// MaxConnections is left out without notice when the server's engine is older than
// RemoteUserConnectionsVersion.
void TMORVATRemoteAdministration::AddRemoteUser(std::string_view UserName,
                                                std::string_view UserPassword,
                                                std::string_view UserDescription,
                                                bool IsAdministrator,
                                                std::uint16_t MaxConnections) {
  AdminUser(Remote(), REQUEST_ADDUSER, UserName, UserPassword, UserDescription, IsAdministrator,
            MaxConnections);
}

// Every field is sent, with no mark for one that should stay as it is, so the caller must supply
// the current values of those it does not mean to change.
void TMORVATRemoteAdministration::ModifyRemoteUser(std::string_view UserName,
                                                   std::string_view UserPassword,
                                                   std::string_view UserDescription,
                                                   bool IsAdministrator,
                                                   std::uint16_t MaxConnections) {
  AdminUser(Remote(), REQUEST_MODIFYUSER, UserName, UserPassword, UserDescription, IsAdministrator,
            MaxConnections);
}

// Sends just the name and the new password, so the caller need not know the user's other fields,
// and the message does not depend on the engine version.
void TMORVATRemoteAdministration::ModifyRemoteUserPassword(std::string_view UserName,
                                                           std::string_view UserPassword) {
  AdminStrings(Remote(), RequestModifyUserPassword, UserName, UserPassword);
}

void TMORVATRemoteAdministration::DeleteRemoteUser(std::string_view UserName) {
  AdminStrings(Remote(), REQUEST_DELETEUSER, UserName);
}

// ---------------------------------------------------------------------------
// Databases

void TMORVATRemoteAdministration::GetRemoteDatabaseNames(std::vector<std::string>& List) {
  AdminNameList(Remote(), REQUEST_GETDBNAMES, List);
}

// The name goes out as the key and does not come back; the reply starts with the description. Both
// outputs are unchanged on a local session.
void TMORVATRemoteAdministration::GetRemoteDatabase(std::string_view DatabaseName,
                                                    std::string& DatabaseDescription,
                                                    std::string& ServerPath) {
  AdminRequest(
      Remote(), REQUEST_GETDB, [&](TMORVATRemoteSession& S) { S.PackString(DatabaseName); },
      [&](TMORVATRemoteSession& S) {
        DatabaseDescription = S.UnpackString();
        ServerPath = S.UnpackString();
      });
}

// All three parameters are string views, so the compiler will not notice two swapped ones. They
// are packed as name, description, path, and GetRemoteDatabase reads the last two in that order.
void TMORVATRemoteAdministration::AddRemoteDatabase(std::string_view DatabaseName,
                                                    std::string_view DatabaseDescription,
                                                    std::string_view ServerPath) {
  AdminStrings(Remote(), REQUEST_ADDDB, DatabaseName, DatabaseDescription, ServerPath);
}

// Laid out like the add request under another code. DatabaseName is the only name sent, so this
// request has no place for a new one.
void TMORVATRemoteAdministration::ModifyRemoteDatabase(std::string_view DatabaseName,
                                                       std::string_view DatabaseDescription,
                                                       std::string_view ServerPath) {
  AdminStrings(Remote(), REQUEST_MODIFYDB, DatabaseName, DatabaseDescription, ServerPath);
}

void TMORVATRemoteAdministration::DeleteRemoteDatabase(std::string_view DatabaseName) {
  AdminStrings(Remote(), REQUEST_DELETEDB, DatabaseName);
}

// The same reply layout as the list of all databases, with the database name packed as the one
// parameter.
void TMORVATRemoteAdministration::GetRemoteDatabaseUserNames(std::string_view DatabaseName,
                                                             std::vector<std::string>& List) {
  AdminNameList(Remote(), REQUEST_GETDBUSERNAMES, List, DatabaseName);
}

// Set UserRights before the call: it is left alone when the session is local.
void TMORVATRemoteAdministration::GetRemoteDatabaseUser(std::string_view DatabaseName,
                                                        std::string_view AuthorizedUser,
                                                        std::uint32_t& UserRights) {
  AdminGetRights(Remote(), REQUEST_GETDBUSER, DatabaseName, AuthorizedUser, UserRights);
}

// RightsToAssign is passed on as a plain bit pattern, with no check here of which bits are set.
void TMORVATRemoteAdministration::AddRemoteDatabaseUser(std::string_view DatabaseName,
                                                        std::string_view AuthorizedUser,
                                                        std::uint32_t RightsToAssign) {
  AdminRights(Remote(), REQUEST_ADDDBUSER, DatabaseName, AuthorizedUser, RightsToAssign);
}

// Sends the complete rights value, not a difference from the present one.
void TMORVATRemoteAdministration::ModifyRemoteDatabaseUser(std::string_view DatabaseName,
                                                           std::string_view AuthorizedUser,
                                                           std::uint32_t RightsToAssign) {
  AdminRights(Remote(), REQUEST_MODIFYDBUSER, DatabaseName, AuthorizedUser, RightsToAssign);
}

// Goes through AdminStrings, since a removal needs both names but no rights value.
void TMORVATRemoteAdministration::DeleteRemoteDatabaseUser(std::string_view DatabaseName,
                                                           std::string_view AuthorizedUser) {
  AdminStrings(Remote(), REQUEST_DELETEDBUSER, DatabaseName, AuthorizedUser);
}

// ---------------------------------------------------------------------------
// Procedures

void TMORVATRemoteAdministration::GetRemoteProcedureNames(std::vector<std::string>& List) {
  AdminNameList(Remote(), REQUEST_GETPROCNAMES, List);
}

// The description is the only result read; it keeps its old text on a local session.
void TMORVATRemoteAdministration::GetRemoteProcedure(std::string_view ProcedureName,
                                                     std::string& ProcedureDescription) {
  AdminRequest(
      Remote(), REQUEST_GETPROC, [&](TMORVATRemoteSession& S) { S.PackString(ProcedureName); },
      [&](TMORVATRemoteSession& S) { ProcedureDescription = S.UnpackString(); });
}

// Name first, then description: both are string views, so a swap would compile.
void TMORVATRemoteAdministration::AddRemoteProcedure(std::string_view ProcedureName,
                                                     std::string_view ProcedureDescription) {
  AdminStrings(Remote(), REQUEST_ADDPROC, ProcedureName, ProcedureDescription);
}

void TMORVATRemoteAdministration::ModifyRemoteProcedure(std::string_view ProcedureName,
                                                        std::string_view ProcedureDescription) {
  AdminStrings(Remote(), REQUEST_MODIFYPROC, ProcedureName, ProcedureDescription);
}

void TMORVATRemoteAdministration::DeleteRemoteProcedure(std::string_view ProcedureName) {
  AdminStrings(Remote(), REQUEST_DELETEPROC, ProcedureName);
}

// List is emptied first even on a local session, as in every call through AdminNameList.
void TMORVATRemoteAdministration::GetRemoteProcedureUserNames(std::string_view ProcedureName,
                                                              std::vector<std::string>& List) {
  AdminNameList(Remote(), REQUEST_GETPROCUSERNAMES, List, ProcedureName);
}

// Differs from GetRemoteDatabaseUser only in the request code; both read the rights through
// AdminGetRights and share its handling of a local session.
void TMORVATRemoteAdministration::GetRemoteProcedureUser(std::string_view ProcedureName,
                                                         std::string_view AuthorizedUser,
                                                         std::uint32_t& UserRights) {
  AdminGetRights(Remote(), REQUEST_GETPROCUSER, ProcedureName, AuthorizedUser, UserRights);
}

void TMORVATRemoteAdministration::AddRemoteProcedureUser(std::string_view ProcedureName,
                                                         std::string_view AuthorizedUser,
                                                         std::uint32_t RightsToAssign) {
  AdminRights(Remote(), REQUEST_ADDPROCUSER, ProcedureName, AuthorizedUser, RightsToAssign);
}

// Uses the same layout as AddRemoteProcedureUser, so a change to AdminRights affects databases and
// procedures alike.
void TMORVATRemoteAdministration::ModifyRemoteProcedureUser(std::string_view ProcedureName,
                                                            std::string_view AuthorizedUser,
                                                            std::uint32_t RightsToAssign) {
  AdminRights(Remote(), REQUEST_MODIFYPROCUSER, ProcedureName, AuthorizedUser, RightsToAssign);
}

void TMORVATRemoteAdministration::DeleteRemoteProcedureUser(std::string_view ProcedureName,
                                                            std::string_view AuthorizedUser) {
  AdminStrings(Remote(), REQUEST_DELETEPROCUSER, ProcedureName, AuthorizedUser);
}

// ---------------------------------------------------------------------------
// Events

void TMORVATRemoteAdministration::GetRemoteEventNames(std::vector<std::string>& List) {
  // Gives names only; the details of an event take one GetRemoteEvent call for each name.
  AdminNameList(Remote(), REQUEST_GETEVENTNAMES, List);
}

void TMORVATRemoteAdministration::GetRemoteEvent(
    std::string_view EventName, std::string& EventDescription, std::uint8_t& EventRunType,
    rtl::TDateTime& EventStartDate, rtl::TDateTime& EventEndDate, rtl::TDateTime& EventStartTime,
    rtl::TDateTime& EventEndTime, std::uint16_t& EventInterval, std::array<bool, 7>& EventDays,
    std::uint8_t& EventDayOfMonth, std::uint8_t& EventDayOfWeek, std::array<bool, 12>& EventMonths,
    rtl::TDateTime& EventLastRun) {
  AdminRequest(
      Remote(), REQUEST_GETEVENT, [&](TMORVATRemoteSession& S) { S.PackString(EventName); },
      [&](TMORVATRemoteSession& S) {
        // Assigned in wire order, so an exception partway leaves the earlier outputs changed and
        // the later ones as they were. The dates and times travel as doubles.
        EventDescription = S.UnpackString();
        EventRunType = S.UnpackByte();
        EventStartDate = S.UnpackDouble();
        EventEndDate = S.UnpackDouble();
        EventStartTime = S.UnpackDouble();
        EventEndTime = S.UnpackDouble();
        EventInterval = S.UnpackWord();
        UnpackAdminFlags(S, EventDays);
        EventDayOfMonth = S.UnpackByte();
        EventDayOfWeek = S.UnpackByte();
        UnpackAdminFlags(S, EventMonths);
        // Comes after the fields that PackAdminEvent writes and has no counterpart there: adding
        // or modifying an event does not send a last run.
        EventLastRun = S.UnpackDouble();
      });
}

void TMORVATRemoteAdministration::AddRemoteEvent(
    std::string_view EventName, std::string_view EventDescription, std::uint8_t EventRunType,
    rtl::TDateTime EventStartDate, rtl::TDateTime EventEndDate, rtl::TDateTime EventStartTime,
    rtl::TDateTime EventEndTime, std::uint16_t EventInterval, const std::array<bool, 7>& EventDays,
    std::uint8_t EventDayOfMonth, std::uint8_t EventDayOfWeek,
    const std::array<bool, 12>& EventMonths) {
  AdminEvent(Remote(), REQUEST_ADDEVENT, EventName, EventDescription, EventRunType, EventStartDate,
             EventEndDate, EventStartTime, EventEndTime, EventInterval, EventDays, EventDayOfMonth,
             EventDayOfWeek, EventMonths);
}

// Replaces the event's fields as a whole. To change one of them, read the others with
// GetRemoteEvent first and pass them back.
void TMORVATRemoteAdministration::ModifyRemoteEvent(
    std::string_view EventName, std::string_view EventDescription, std::uint8_t EventRunType,
    rtl::TDateTime EventStartDate, rtl::TDateTime EventEndDate, rtl::TDateTime EventStartTime,
    rtl::TDateTime EventEndTime, std::uint16_t EventInterval, const std::array<bool, 7>& EventDays,
    std::uint8_t EventDayOfMonth, std::uint8_t EventDayOfWeek,
    const std::array<bool, 12>& EventMonths) {
  AdminEvent(Remote(), REQUEST_MODIFYEVENT, EventName, EventDescription, EventRunType,
             EventStartDate, EventEndDate, EventStartTime, EventEndTime, EventInterval, EventDays,
             EventDayOfMonth, EventDayOfWeek, EventMonths);
}

void TMORVATRemoteAdministration::DeleteRemoteEvent(std::string_view EventName) {
  AdminStrings(Remote(), REQUEST_DELETEEVENT, EventName);
}

// ---------------------------------------------------------------------------
// Settings and log

void TMORVATRemoteAdministration::GetRemoteConfig(
    bool& DenyLogins, std::uint16_t& MaxConnections, std::uint16_t& ConnectTimeout,
    std::uint16_t& DeadSessionInterval, std::uint16_t& DeadSessionExpires,
    std::uint16_t& MaxDeadSessions, std::string& TempDirectory,
    std::vector<std::string>& AuthorizedAddresses, std::vector<std::string>& BlockedAddresses) {
  // Done before the request, so both lists are empty on a local session or after a failed
  // exchange, while the other outputs then keep their values.
  AuthorizedAddresses.clear();
  BlockedAddresses.clear();
  AdminRequest(Remote(), REQUEST_GETCONFIG, AdminNoParams, [&](TMORVATRemoteSession& S) {
    DenyLogins = S.UnpackBoolean();
    MaxConnections = S.UnpackWord();
    ConnectTimeout = S.UnpackWord();
    DeadSessionInterval = S.UnpackWord();
    DeadSessionExpires = S.UnpackWord();
    MaxDeadSessions = S.UnpackWord();
    TempDirectory = S.UnpackString();
    try {
      UnpackAdminNames(S, AuthorizedAddresses);
      UnpackAdminNames(S, BlockedAddresses);
    } catch (...) {
      // UnpackAdminNames empties just the list it was reading. If the blocked list fails, the
      // authorized one is already full and must be emptied here, so that the caller never gets one
      // list without the other. The settings read before them stay assigned.
      AuthorizedAddresses.clear();
      throw;
    }
  });
}

void TMORVATRemoteAdministration::ModifyRemoteConfig(
    bool DenyLogins, std::uint16_t MaxConnections, std::uint16_t ConnectTimeout,
    std::uint16_t DeadSessionInterval, std::uint16_t DeadSessionExpires,
    std::uint16_t MaxDeadSessions, std::string_view TempDirectory,
    const std::vector<std::string>& AuthorizedAddresses,
    const std::vector<std::string>& BlockedAddresses) {
  AdminRequest(
      Remote(), REQUEST_MODIFYCONFIG,
      [&](TMORVATRemoteSession& S) {
        // Must keep the order in which GetRemoteConfig reads. Four of the five words are
        // intervals, limits or the like of equal width, so a swap would still unpack without an
        // error and merely land in the wrong setting.
        S.PackBoolean(DenyLogins);
        S.PackWord(MaxConnections);
        S.PackWord(ConnectTimeout);
        S.PackWord(DeadSessionInterval);
        S.PackWord(DeadSessionExpires);
        S.PackWord(MaxDeadSessions);
        S.PackString(TempDirectory);
        // The count before each list marks where it ends: two authorized addresses and no blocked
        // ones are sent as 2, two strings, 0.
        PackAdminNames(S, AuthorizedAddresses);
        PackAdminNames(S, BlockedAddresses);
      },
      AdminNoResults);
}

// A result of 0 can mean an empty log or a local session.
std::int32_t TMORVATRemoteAdministration::GetRemoteLogCount() {
  return AdminInteger(Remote(), REQUEST_GETLOGCOUNT);
}

void TMORVATRemoteAdministration::GetRemoteLogRecord(std::int32_t Number,
                                                     TMORVATLogRecord& LogRecord) {
  TMORVATRemoteSession* session = Remote();
  // Tested here as well as in AdminRequest, so that a local session leaves LogRecord untouched and
  // does not reach the reset below.
  if (session == nullptr) return;
  // Reset before the exchange, so a failed request leaves a blank record and not the one from an
  // earlier call.
  LogRecord = TMORVATLogRecord();
  AdminRequest(
      session, REQUEST_GETLOGRECORD, [&](TMORVATRemoteSession& S) { S.PackInteger(Number); },
      [&](TMORVATRemoteSession& S) {
        std::array<std::uint8_t, LogRecordSize> bytes{};
        // The record comes as one block of fixed size. A short block is refused before Load, which
        // would otherwise take the zeros left in the buffer for data.
        if (S.Unpack(bytes.data(), LogRecordSize) != LogRecordSize)
          RaiseAdminReply(S, ErrUncompressing);
        LogRecord.Load(std::span<const std::uint8_t, LogRecordSize>(bytes));
      });
}

// ---------------------------------------------------------------------------
// The server's state

void TMORVATRemoteAdministration::StartRemoteServer() {
  AdminRequest(Remote(), REQUEST_STARTSERVER, AdminNoParams, AdminNoResults);
}

void TMORVATRemoteAdministration::StopRemoteServer() {
  AdminRequest(Remote(), REQUEST_STOPSERVER, AdminNoParams, AdminNoResults);
}

// The double in the reply is used directly as the date and time; a local session gives 0, not the
// local clock.
rtl::TDateTime TMORVATRemoteAdministration::GetRemoteDateTime() {
  return AdminDouble(Remote(), REQUEST_GETDATETIME);
}

rtl::TDateTime TMORVATRemoteAdministration::GetRemoteUTCDateTime() {
  return AdminDouble(Remote(), REQUEST_GETUTCDATETIME);
}

std::int64_t TMORVATRemoteAdministration::GetRemoteUpTime() {
  // The explicit type matters: with a plain 0, T would be deduced as int and a large 64-bit up
  // time would be cut.
  return AdminValue<std::int64_t>(Remote(), REQUEST_GETUPTIME, 0,
                                  [](TMORVATRemoteSession& S) { return S.UnpackInt64(); });
}

double TMORVATRemoteAdministration::GetRemoteMemoryUsage() {
  return AdminDouble(Remote(), REQUEST_GETMEMORYUSAGE);
}

// Empty on a local session, so an empty name does not prove that a server answered.
std::string TMORVATRemoteAdministration::GetRemoteServerName() {
  return AdminText(Remote(), REQUEST_GETSERVERNAME);
}

std::string TMORVATRemoteAdministration::GetRemoteServerDescription() {
  return AdminText(Remote(), REQUEST_GETSERVERDESC);
}

std::string TMORVATRemoteAdministration::GetRemoteMainAddress() {
  return AdminText(Remote(), REQUEST_GETMAINADDRESS);
}

// Read as a full signed integer, with no check here that it lies in the range of a port.
std::int32_t TMORVATRemoteAdministration::GetRemoteMainPort() {
  return AdminInteger(Remote(), REQUEST_GETMAINPORT);
}

std::int32_t TMORVATRemoteAdministration::GetRemoteMainThreadCacheSize() {
  return AdminInteger(Remote(), REQUEST_GETMAINTHREADCACHESIZE);
}

std::string TMORVATRemoteAdministration::GetRemoteAdminAddress() {
  return AdminText(Remote(), REQUEST_GETADMINADDRESS);
}

std::int32_t TMORVATRemoteAdministration::GetRemoteAdminPort() {
  return AdminInteger(Remote(), REQUEST_GETADMINPORT);
}

std::int32_t TMORVATRemoteAdministration::GetRemoteAdminThreadCacheSize() {
  return AdminInteger(Remote(), REQUEST_GETADMINTHREADCACHESIZE);
}

// ---------------------------------------------------------------------------
// Sessions

std::int32_t TMORVATRemoteAdministration::GetRemoteSessionCount() {
  // Like the other counts, 0 on a local session.
  return AdminInteger(Remote(), REQUEST_GETSESSIONS);
}

std::int32_t TMORVATRemoteAdministration::GetRemoteConnectedSessionCount() {
  return AdminInteger(Remote(), REQUEST_GETCONNECTEDSESSIONS);
}

bool TMORVATRemoteAdministration::GetRemoteSessionInfo(
    std::int32_t SessionNum, std::int32_t& SessionID, rtl::TDateTime& CreatedOn,
    rtl::TDateTime& LastConnectedOn, std::string& UserName, std::string& UserAddress,
    bool& Encrypted, std::string& LastUserAddress) {
  // Stays false when no request is sent, so a local session looks the same as a session number the
  // server does not find.
  bool found = false;
  AdminRequest(
      Remote(), REQUEST_GETSESSIONINFO, [&](TMORVATRemoteSession& S) { S.PackInteger(SessionNum); },
      [&](TMORVATRemoteSession& S) {
        found = S.UnpackBoolean();
        // Leaves only the lambda. No fields are read after a false, so the outputs keep the
        // caller's values; use them only when the method returns true.
        if (!found) return;
        SessionID = S.UnpackInteger();
        CreatedOn = S.UnpackDouble();
        LastConnectedOn = S.UnpackDouble();
        UserName = S.UnpackString();
        UserAddress = S.UnpackString();
        Encrypted = S.UnpackBoolean();
        LastUserAddress = S.UnpackString();
      });
  return found;
}

// Takes a SessionID as GetRemoteSessionInfo returns it, not the SessionNum passed to that call;
// both are 32-bit integers, so the compiler will not catch a mix-up.
bool TMORVATRemoteAdministration::DisconnectRemoteSession(std::int32_t SessionID) {
  return AdminSessionFlag(Remote(), REQUEST_DISCONNECTSESSION, SessionID);
}

// Sends the same single integer as DisconnectRemoteSession; the request code alone makes the
// difference.
bool TMORVATRemoteAdministration::RemoveRemoteSession(std::int32_t SessionID) {
  return AdminSessionFlag(Remote(), REQUEST_REMOVESESSION, SessionID);
}

}  // namespace morvat
