/*
 * Answers the administration requests of a remote client. HandleAdminRequest offers the request
 * code to five functions, one for each group of requests, until one returns true; a group that
 * does not know the code returns false and has unpacked nothing. A case that serves a request
 * unpacks its parameters in wire order, calls the server manager and packs the answer through
 * ReplyAdminRequest. One codec serves for both directions, so each case finishes unpacking before
 * it starts the reply. No state is kept here between requests.
 */
#include "engine/server/admin_requests.h"

#include <array>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/base/locale_compare.h"
#include "engine/base/name_helpers.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"

namespace morvat {

namespace {

// Clients from this version on (times 10000) send and read a user's
// connection limit.
constexpr std::int64_t AdminUserConnectionsVersion = 40900;

// Adds the server's name to the names the caller has filled in, which stay as they are. Callers
// rely on this not returning: the code after a failed check goes on to use the value that was
// checked.
[[noreturn]] void RaiseAdminRequest(TMORVATServerManager& Manager, TMORVATErrorCode Code,
                                    TMORVATErrorNames Names = {}) {
  Names.RemoteName = Manager.Name();
  Manager.EngineManager().RaiseError(Code, Names);
}

// A run of Boolean bytes of a fixed width (an event's days, its months).
template <std::size_t N>
std::array<bool, N> UnpackAdminRequestFlags(TMORVATServerManager& Manager,
                                            TMORVATMessageCodec& Codec) {
  std::array<std::uint8_t, N> bytes{};
  // A run cut short is an error, so the flags never come from bytes that were not received.
  if (Codec.Unpack(bytes.data(), N) != N) RaiseAdminRequest(Manager, ErrUncompressing);
  std::array<bool, N> flags{};
  // Converts byte by byte, because a bool may not hold a raw byte other than 0 or 1. Any non-zero
  // byte counts as true: 0, 2, 1 gives false, true, true.
  for (std::size_t i = 0; i < N; ++i)
    flags[i] = bytes[i] != 0;
  return flags;
}

// The counterpart of UnpackAdminRequestFlags: one byte for each flag, exactly 0 or 1, with no
// count, since both sides know the width.
template <std::size_t N>
void PackAdminRequestFlags(TMORVATMessageCodec& Codec, const std::array<bool, N>& Flags) {
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i)
    bytes[i] = Flags[i] ? 1 : 0;
  Codec.Pack(bytes.data(), N);
}

// A count of strings that follow: each takes at least its 4-byte length.
std::vector<std::string> UnpackAdminRequestNames(TMORVATServerManager& Manager,
                                                 TMORVATMessageCodec& Codec) {
  const std::int32_t count = Codec.UnpackInteger();
  // Checked before the reserve, so that a false count cannot ask for a huge allocation, nor a
  // negative one turn into a huge size. With 10 bytes left, 10 / 4 allows at most 2 names; a count
  // of 3 is refused.
  if (count < 0 || count > Codec.RemainingReplySize() / 4)
    RaiseAdminRequest(Manager, ErrInvalidRequest);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i)
    names.push_back(Codec.UnpackString());
  return names;
}

// Writes the form that UnpackAdminRequestNames reads: the count, then the strings in their order.
// An empty list is just a count of 0.
void PackAdminRequestNames(TMORVATMessageCodec& Codec, const std::vector<std::string>& Names) {
  Codec.PackInteger(static_cast<std::int32_t>(Names.size()));
  for (const std::string& name : Names)
    Codec.PackString(name);
}

// The fields of an event after its name, as 1010 and 1020 carry them.
struct TAdminRequestEvent {
  std::string Description;
  std::uint8_t RunType = 0;
  // Dates and times are four separate values, and each crosses the wire as a double.
  rtl::TDateTime StartDate = 0, EndDate = 0, StartTime = 0, EndTime = 0;
  std::uint16_t Interval = 0;
  std::array<bool, 7> Days{};
  std::uint8_t DayOfMonth = 0;
  std::uint8_t DayOfWeek = 0;
  std::array<bool, 12> Months{};
};

// Expects the codec to stand just after the event's name, which the caller has read. The order of
// these statements is the wire format, and the reply to REQUEST_GETEVENT packs the same fields in
// the same order, so a change to one must be made in the other.
TAdminRequestEvent UnpackAdminRequestEvent(TMORVATServerManager& Manager,
                                           TMORVATMessageCodec& Codec) {
  TAdminRequestEvent event;
  event.Description = Codec.UnpackString();
  event.RunType = Codec.UnpackByte();
  event.StartDate = Codec.UnpackDouble();
  event.EndDate = Codec.UnpackDouble();
  event.StartTime = Codec.UnpackDouble();
  event.EndTime = Codec.UnpackDouble();
  event.Interval = Codec.UnpackWord();
  event.Days = UnpackAdminRequestFlags<7>(Manager, Codec);
  event.DayOfMonth = Codec.UnpackByte();
  event.DayOfWeek = Codec.UnpackByte();
  event.Months = UnpackAdminRequestFlags<12>(Manager, Codec);
  return event;
}

// The reply: result 0, then what Pack packs.
template <class TPack>
void ReplyAdminRequest(TMORVATMessageCodec& Codec, TPack&& Pack) {
  // Pack runs at once, between BeginPack and EndPack, so the callers' lambdas may capture their
  // local variables by reference.
  Codec.SetCode(0);
  Codec.BeginPack();
  Pack();
  Codec.EndPack();
}

// For requests that answer with success alone: the reply is still begun and ended, only with no
// values in it.
void ReplyAdminRequest(TMORVATMessageCodec& Codec) {
  ReplyAdminRequest(Codec, [] {});
}

// Serves the requests on server users. The peer's version decides whether the connection limit is
// part of a message, in both directions.
bool ServeAdminUsers(TMORVATServerManager& M, TMORVATMessageCodec& C, std::uint16_t Code) {
  const bool limits = C.PeerVersion() >= AdminUserConnectionsVersion;
  switch (Code) {
    case REQUEST_GETUSERNAMES: {
      std::vector<std::string> names;
      // The manager is asked before the reply is begun, so an error it raises comes before the
      // result code is set to 0.
      M.GetServerUserNames(names);
      ReplyAdminRequest(C, [&] { PackAdminRequestNames(C, names); });
      return true;
    }
    case REQUEST_ADDUSER:
    case REQUEST_MODIFYUSER: {
      // Each parameter is unpacked in a statement of its own. C++ does not fix the order in which
      // a call's arguments are evaluated, so several unpacks inside one call could read the fields
      // in the wrong order.
      const std::string name = C.UnpackString();
      const std::string password = C.UnpackString();
      const std::string description = C.UnpackString();
      const bool administrator = C.UnpackBoolean();
      // An older client sends no limit, and reading a word for it would run past its parameters.
      // With version 40899 the default is used, for a modify as well as an add; with 40900 the
      // word is read.
      const std::uint16_t connections = limits ? C.UnpackWord() : DefaultUserMaxConnections;
      if (Code == REQUEST_ADDUSER)
        M.AddServerUser(name, password, description, administrator, connections);
      else
        M.ModifyServerUser(name, password, description, administrator, connections);
      ReplyAdminRequest(C);
      return true;
    }
    case REQUEST_DELETEUSER:
      M.DeleteServerUser(C.UnpackString());
      ReplyAdminRequest(C);
      return true;
    case REQUEST_GETUSER: {
      const std::string name = C.UnpackString();
      std::string password, description;
      bool administrator = false;
      std::uint16_t connections = 0;
      M.GetServerUser(name, password, description, administrator, connections);
      // The name is not sent back, as the client has just given it. The limit comes last, so an
      // older client gets the same reply without that one field.
      ReplyAdminRequest(C, [&] {
        C.PackString(password);
        C.PackString(description);
        C.PackBoolean(administrator);
        if (limits) C.PackWord(connections);
      });
      return true;
    }
    default:
      return false;
  }
}

// Names that no database may have; refused before the other parameters
// are read.
bool ReservedAdminDatabaseName(std::string_view Name) {
  // The trimmed name is what gets tested, and case does not count: " remote_query " is refused
  // like "Remote_Query", and a name of blanks is refused as empty.
  const std::string_view name = Trim(Name);
  return name.empty() || IsMemoryDatabaseName(name) || CompareTextNoCase(name, "Remote_Query") == 0;
}

// Serves databases, stored procedures and the rights of users on both. Requests whose parameters
// have the same shape share a case, which unpacks once and then picks the manager's method by the
// code.
bool ServeAdminDatabases(TMORVATServerManager& M, TMORVATMessageCodec& C, std::uint16_t Code) {
  switch (Code) {
    case REQUEST_GETDBNAMES:
    case REQUEST_GETPROCNAMES: {
      std::vector<std::string> names;
      if (Code == REQUEST_GETDBNAMES)
        M.GetServerDatabaseNames(names);
      else
        M.GetServerProcedureNames(names);
      ReplyAdminRequest(C, [&] { PackAdminRequestNames(C, names); });
      return true;
    }
    case REQUEST_ADDDB:
    case REQUEST_MODIFYDB: {
      const std::string name = C.UnpackString();
      // Only an add is tested here; a modify hands its name straight to the manager. The test
      // trims just its own view, so the name that goes on, or into the error, is the one the
      // client sent.
      if (Code == REQUEST_ADDDB && ReservedAdminDatabaseName(name))
        RaiseAdminRequest(M, ErrDatabaseNameInvalid, {.DatabaseName = name});
      const std::string description = C.UnpackString();
      const std::string path = C.UnpackString();
      if (Code == REQUEST_ADDDB)
        M.AddServerDatabase(name, description, path);
      else
        M.ModifyServerDatabase(name, description, path);
      ReplyAdminRequest(C);
      return true;
    }
    case REQUEST_DELETEDB:
      M.DeleteServerDatabase(C.UnpackString());
      ReplyAdminRequest(C);
      return true;
    case REQUEST_GETDB: {
      const std::string name = C.UnpackString();
      std::string description, path;
      M.GetServerDatabase(name, description, path);
      ReplyAdminRequest(C, [&] {
        C.PackString(description);
        C.PackString(path);
      });
      return true;
    }
    case REQUEST_GETDBUSERNAMES:
    case REQUEST_GETPROCUSERNAMES: {
      const std::string name = C.UnpackString();
      std::vector<std::string> names;
      if (Code == REQUEST_GETDBUSERNAMES)
        M.GetServerDatabaseUserNames(name, names);
      else
        M.GetServerProcedureUserNames(name, names);
      ReplyAdminRequest(C, [&] { PackAdminRequestNames(C, names); });
      return true;
    }
    case REQUEST_ADDDBUSER:
    case REQUEST_MODIFYDBUSER:
    case REQUEST_ADDPROCUSER:
    case REQUEST_MODIFYPROCUSER: {
      const bool database = Code == REQUEST_ADDDBUSER || Code == REQUEST_MODIFYDBUSER;
      const std::string name = C.UnpackString();
      const std::string user = C.UnpackString();
      // The rights travel as a signed integer but are a set of 32 bits. The cast keeps every bit:
      // -1 becomes 0xFFFFFFFF.
      const auto rights = static_cast<std::uint32_t>(C.UnpackInteger());
      // An empty user name is refused for the two adds only, and after all three parameters have
      // been read. Nothing is trimmed, so a name of blanks passes this check.
      if (user.empty() && (Code == REQUEST_ADDDBUSER || Code == REQUEST_ADDPROCUSER)) {
        // This raise does not return, so the one below it is reached for procedures only.
        if (database) RaiseAdminRequest(M, ErrDatabaseUserNameInvalid, {.DatabaseName = name});
        RaiseAdminRequest(M, ErrProcedureUserNameInvalid, {.ProcedureName = name});
      }
      if (Code == REQUEST_ADDDBUSER)
        M.AddServerDatabaseUser(name, user, rights);
      else if (Code == REQUEST_MODIFYDBUSER)
        M.ModifyServerDatabaseUser(name, user, rights);
      else if (Code == REQUEST_ADDPROCUSER)
        M.AddServerProcedureUser(name, user, rights);
      else
        M.ModifyServerProcedureUser(name, user, rights);
      ReplyAdminRequest(C);
      return true;
    }
    case REQUEST_DELETEDBUSER:
    case REQUEST_DELETEPROCUSER: {
      const std::string name = C.UnpackString();
      const std::string user = C.UnpackString();
      if (Code == REQUEST_DELETEDBUSER)
        M.DeleteServerDatabaseUser(name, user);
      else
        M.DeleteServerProcedureUser(name, user);
      ReplyAdminRequest(C);
      return true;
    }
    case REQUEST_GETDBUSER:
    case REQUEST_GETPROCUSER: {
      const std::string name = C.UnpackString();
      const std::string user = C.UnpackString();
      std::uint32_t rights = 0;
      if (Code == REQUEST_GETDBUSER)
        M.GetServerDatabaseUser(name, user, rights);
      else
        M.GetServerProcedureUser(name, user, rights);
      // The reverse of the cast in the add and modify requests: 0x80000000 goes out as
      // -2147483648, and the same cast on the other side gives the bits back.
      ReplyAdminRequest(C, [&] { C.PackInteger(static_cast<std::int32_t>(rights)); });
      return true;
    }
    case REQUEST_ADDPROC:
    case REQUEST_MODIFYPROC: {
      const std::string name = C.UnpackString();
      const std::string description = C.UnpackString();
      if (Code == REQUEST_ADDPROC)
        M.AddServerProcedure(name, description);
      else
        M.ModifyServerProcedure(name, description);
      ReplyAdminRequest(C);
      return true;
    }
    case REQUEST_DELETEPROC:
      M.DeleteServerProcedure(C.UnpackString());
      ReplyAdminRequest(C);
      return true;
    case REQUEST_GETPROC: {
      const std::string name = C.UnpackString();
      std::string description;
      M.GetServerProcedure(name, description);
      // Only the description is sent, since a procedure has no other setting in these requests.
      ReplyAdminRequest(C, [&] { C.PackString(description); });
      return true;
    }
    default:
      return false;
  }
}

// Serves the requests on scheduled events. Add and modify carry the same fields, so both read them
// through UnpackAdminRequestEvent.
bool ServeAdminEvents(TMORVATServerManager& M, TMORVATMessageCodec& C, std::uint16_t Code) {
  switch (Code) {
    case REQUEST_GETEVENTNAMES: {
      std::vector<std::string> names;
      M.GetServerEventNames(names);
      ReplyAdminRequest(C, [&] { PackAdminRequestNames(C, names); });
      return true;
    }
    case REQUEST_ADDEVENT:
    case REQUEST_MODIFYEVENT: {
      const std::string name = C.UnpackString();
      // The whole event is decoded before the manager is called, so a message that breaks off in
      // the day or month flags raises its error with no event added or changed.
      const TAdminRequestEvent e = UnpackAdminRequestEvent(M, C);
      if (Code == REQUEST_ADDEVENT)
        M.AddServerEvent(name, e.Description, e.RunType, e.StartDate, e.EndDate, e.StartTime,
                         e.EndTime, e.Interval, e.Days, e.DayOfMonth, e.DayOfWeek, e.Months);
      else
        M.ModifyServerEvent(name, e.Description, e.RunType, e.StartDate, e.EndDate, e.StartTime,
                            e.EndTime, e.Interval, e.Days, e.DayOfMonth, e.DayOfWeek, e.Months);
      ReplyAdminRequest(C);
      return true;
    }
    case REQUEST_DELETEEVENT:
      M.DeleteServerEvent(C.UnpackString());
      ReplyAdminRequest(C);
      return true;
    case REQUEST_GETEVENT: {
      const std::string name = C.UnpackString();
      TAdminRequestEvent e;
      // Kept apart from TAdminRequestEvent because only this reply carries it: a client can read
      // the last run but sends none with an add or a modify.
      rtl::TDateTime lastRun = 0;
      M.GetServerEvent(name, e.Description, e.RunType, e.StartDate, e.EndDate, e.StartTime,
                       e.EndTime, e.Interval, e.Days, e.DayOfMonth, e.DayOfWeek, e.Months, lastRun);
      // Must match the order in UnpackAdminRequestEvent, with the last run added at the end.
      ReplyAdminRequest(C, [&] {
        C.PackString(e.Description);
        C.PackByte(e.RunType);
        C.PackDouble(e.StartDate);
        C.PackDouble(e.EndDate);
        C.PackDouble(e.StartTime);
        C.PackDouble(e.EndTime);
        C.PackWord(e.Interval);
        PackAdminRequestFlags(C, e.Days);
        C.PackByte(e.DayOfMonth);
        C.PackByte(e.DayOfWeek);
        PackAdminRequestFlags(C, e.Months);
        C.PackDouble(lastRun);
      });
      return true;
    }
    default:
      return false;
  }
}

// Serves the server's configuration and its log.
bool ServeAdminSettings(TMORVATServerManager& M, TMORVATMessageCodec& C, std::uint16_t Code) {
  switch (Code) {
    case REQUEST_MODIFYCONFIG: {
      // The five words that follow have the same type, so the compiler would not notice two of
      // them swapped. Their order must stay the same here, in the reply to REQUEST_GETCONFIG and
      // in the calls to the manager.
      const bool deny = C.UnpackBoolean();
      const std::uint16_t maxConnections = C.UnpackWord();
      const std::uint16_t timeout = C.UnpackWord();
      const std::uint16_t interval = C.UnpackWord();
      const std::uint16_t expires = C.UnpackWord();
      const std::uint16_t maxDead = C.UnpackWord();
      const std::string folder = C.UnpackString();
      // Each list brings its own count. The second count is checked against what is left once the
      // first list has been read, so the two must be unpacked in this order.
      const std::vector<std::string> authorized = UnpackAdminRequestNames(M, C);
      const std::vector<std::string> blocked = UnpackAdminRequestNames(M, C);
      // The configuration is replaced as a whole in one call, after everything has been read;
      // there is no request here for a single setting.
      M.ModifyServerConfig(deny, maxConnections, timeout, interval, expires, maxDead, folder,
                           authorized, blocked);
      ReplyAdminRequest(C);
      return true;
    }
    case REQUEST_GETCONFIG: {
      bool deny = false;
      std::uint16_t maxConnections = 0, timeout = 0, interval = 0, expires = 0, maxDead = 0;
      std::string folder;
      std::vector<std::string> authorized, blocked;
      M.GetServerConfig(deny, maxConnections, timeout, interval, expires, maxDead, folder,
                        authorized, blocked);
      ReplyAdminRequest(C, [&] {
        C.PackBoolean(deny);
        C.PackWord(maxConnections);
        C.PackWord(timeout);
        C.PackWord(interval);
        C.PackWord(expires);
        C.PackWord(maxDead);
        C.PackString(folder);
        PackAdminRequestNames(C, authorized);
        PackAdminRequestNames(C, blocked);
      });
      return true;
    }
    case REQUEST_GETLOGCOUNT: {
      const std::int32_t count = M.GetLogCount();
      ReplyAdminRequest(C, [&] { C.PackInteger(count); });
      return true;
    }
    case REQUEST_GETLOGRECORD: {
      TMORVATLogRecord record;
      // The record's number goes to the manager as it came, with no range check at this point.
      M.GetLogRecord(C.UnpackInteger(), record);
      // The record is sent as its fixed-size byte image, not field by field, so its layout is set
      // by Bytes and not here.
      const std::array<std::uint8_t, LogRecordSize> bytes = record.Bytes();
      ReplyAdminRequest(C, [&] { C.Pack(bytes.data(), LogRecordSize); });
      return true;
    }
    default:
      return false;
  }
}

// Serves the requests on the running server: its state, ports, addresses, sessions and clock. Most
// of these take no parameters, and their value is fetched inside the packing lambda, after the
// reply has been begun.
bool ServeAdminState(TMORVATServerManager& M, TMORVATMessageCodec& C, std::uint16_t Code) {
  switch (Code) {
    case REQUEST_GETSERVERNAME:
      ReplyAdminRequest(C, [&] { C.PackString(M.Name()); });
      return true;
    case REQUEST_GETSERVERDESC:
      ReplyAdminRequest(C, [&] { C.PackString(M.Description()); });
      return true;
    case REQUEST_STARTSERVER:
      // The reply is packed only after the call has returned, so a result of 0 means that the
      // start raised no error. The stop below works the same way.
      M.StartMainServer();
      ReplyAdminRequest(C);
      return true;
    case REQUEST_STOPSERVER:
      M.StopMainServer();
      ReplyAdminRequest(C);
      return true;
    case REQUEST_GETUPTIME:
      ReplyAdminRequest(C, [&] { C.PackInt64(M.GetUpTime()); });
      return true;
    case REQUEST_GETMEMORYUSAGE:
      ReplyAdminRequest(C, [&] { C.PackDouble(M.GetMemoryUsage()); });
      return true;
    case REQUEST_GETMAINPORT:
      ReplyAdminRequest(C, [&] { C.PackInteger(M.MainServer().LocalPort()); });
      return true;
    case REQUEST_GETADMINPORT:
      ReplyAdminRequest(C, [&] { C.PackInteger(M.AdminServer().LocalPort()); });
      return true;
    case REQUEST_GETMAINADDRESS:
      ReplyAdminRequest(C, [&] { C.PackString(M.MainAddress()); });
      return true;
    case REQUEST_GETADMINADDRESS:
      ReplyAdminRequest(C, [&] { C.PackString(M.AdminAddress()); });
      return true;
    case REQUEST_GETSESSIONS:
      ReplyAdminRequest(C, [&] { C.PackInteger(M.GetServerSessionCount()); });
      return true;
    case REQUEST_GETCONNECTEDSESSIONS:
      ReplyAdminRequest(C, [&] { C.PackInteger(M.GetConnectedServerSessionCount()); });
      return true;
    case REQUEST_GETSESSIONINFO: {
      std::int32_t id = 0;
      rtl::TDateTime created = 0, connected = 0;
      std::string user, address, last;
      bool encrypted = false;
      // Just one argument unpacks anything, so the order of evaluation does not matter here. The
      // others are variables for the manager to fill.
      const bool found = M.GetServerSessionInfo(C.UnpackInteger(), id, created, connected, user,
                                                address, encrypted, last);
      ReplyAdminRequest(C, [&] {
        C.PackBoolean(found);
        // Leaves the lambda only, and the reply is still ended as usual. For a session that is not
        // found the client gets result 0 and a single false, so it must read that Boolean before
        // it expects the other fields.
        if (!found) return;
        C.PackInteger(id);
        C.PackDouble(created);
        C.PackDouble(connected);
        C.PackString(user);
        C.PackString(address);
        C.PackBoolean(encrypted);
        C.PackString(last);
      });
      return true;
    }
    case REQUEST_DISCONNECTSESSION:
    case REQUEST_REMOVESESSION: {
      // The server manager finds database-server sessions only: an
      // administration session's handle is no such session.
      const std::int32_t id = C.UnpackInteger();
      // A false from the manager is not raised as an error: it goes back as a Boolean in a reply
      // with result 0.
      const bool done = Code == REQUEST_DISCONNECTSESSION ? M.DisconnectServerSession(id)
                                                          : M.RemoveServerSession(id);
      ReplyAdminRequest(C, [&] { C.PackBoolean(done); });
      return true;
    }
    case REQUEST_GETDATETIME:
      ReplyAdminRequest(C, [&] { C.PackDouble(M.EngineManager().Clock().Now()); });
      return true;
    case REQUEST_GETUTCDATETIME:
      ReplyAdminRequest(C, [&] { C.PackDouble(M.GetUTCDateTime()); });
      return true;
    default:
      return false;
  }
}

}  // namespace

// Returns true once a reply has been packed, and false for a code that is not served here, with
// the parameters still unread.
bool HandleAdminRequest(TMORVATServerManager& ServerManager, TMORVATMessageCodec& Codec,
                        std::uint16_t RequestCode) {
  // Relies on these two codes being the lowest and the highest of the administration requests. A
  // new code outside them needs this range widened, or its case is never reached.
  if (RequestCode < REQUEST_GETUSERNAMES || RequestCode > REQUEST_GETUTCDATETIME) return false;
  // The || stops at the first function that returns true, so a request is served once. A code
  // inside the range that has no case passes through all five and gives false.
  return ServeAdminUsers(ServerManager, Codec, RequestCode) ||
         ServeAdminDatabases(ServerManager, Codec, RequestCode) ||
         ServeAdminEvents(ServerManager, Codec, RequestCode) ||
         ServeAdminSettings(ServerManager, Codec, RequestCode) ||
         ServeAdminState(ServerManager, Codec, RequestCode);
}

}  // namespace morvat
