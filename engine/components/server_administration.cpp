// The components' two families of server administration: the engine's,
// over the engine manager's administration of its own server, and the
// session's, over the requests of a remote session. Both convert the same
// way; the shared conversions come first, then one definition of the family
// for each side.

#include "engine/components/server_administration.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/components/component_messages.h"
#include "engine/components/engine_instance.h"
#include "engine/components/engine_text.h"
#include "engine/components/session_component.h"
#include "engine/remote/remote_administration.h"
#include "engine/remote/remote_session_client.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "platform/dataset/errors.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/string_list.h"

namespace morvat::administration_calls {

// Bridges calls made with std::u16string texts and string lists to a backend that works with
// std::string and plain numbers, and converts its answers back. One macro stamps out the same
// member functions for two classes; each asks its class's Backend() for the object to work on and
// hands it, with a pointer to that object's operation of the same name, to a template here. A null
// backend means there is no server to administer: the operation is skipped, results are default
// values, and lists meant for output still end up empty. Backend() is asked anew on each call, so
// its checks run each time and no pointer is kept between calls.
inline std::string Text(const std::u16string& Value, std::string_view Setting) {
  return EngineText(Value, Setting);
}

// The list comes in by reference and goes on by address, so this form has no null case. The vector
// is a fresh value that can be passed straight into an operation taking a const reference, because
// a temporary lives until the end of the whole call expression.
inline std::vector<std::string> TextList(const rtl::TStrings& List, std::string_view Setting) {
  return EngineTextList(&List, Setting);
}

// An operation without results.
template <class B, class... TParams, class... TArgs>
void Call(B* Backend, void (B::*Operation)(TParams...), TArgs&&... Args) {
  // This is where the null backend is absorbed for operations without results. The arguments were
  // evaluated before entry, so a Text conversion in the argument list has run even when the call
  // is then skipped. TParams and TArgs are deduced separately, which lets a std::string argument
  // convert to the std::string_view the operation declares. Forwarding keeps variables as
  // references, so an output such as a log record is filled in place.
  if (Backend != nullptr) (Backend->*Operation)(std::forward<TArgs>(Args)...);
}

// An operation with a result; R() without a backend.
template <class R, class B, class... TParams, class... TArgs>
R Result(B* Backend, R (B::*Operation)(TParams...), TArgs&&... Args) {
  // R is taken from the operation's own return type and must be default constructible. R() gives 0
  // for a count, false for a bool and an empty text for a string. A caller therefore sees 0 from
  // GetServerLogCount both when the log has no records and when there is no server, and has to
  // tell the two apart by other means.
  return Backend != nullptr ? (Backend->*Operation)(std::forward<TArgs>(Args)...) : R();
}

// A list of names: emptied first, then the backend's names.
template <class B>
void Names(B* Backend, void (B::*Operation)(std::vector<std::string>&), rtl::TStrings& List) {
  // Emptying happens before the backend is touched, so that neither a null backend nor an
  // exception from the operation leaves the caller looking at names from an earlier read.
  SetFrameworkList(List, std::vector<std::string>());
  std::vector<std::string> names;
  // The vector is passed as a variable, so Call forwards it by reference and the backend fills
  // this very object. Without a backend it stays empty and the next step just sets an empty list
  // again.
  Call(Backend, Operation, names);
  SetFrameworkList(List, names);
}

// The names that belong to one object (a database's or procedure's users).
template <class B>
void NamesOf(B* Backend, void (B::*Operation)(std::string_view, std::vector<std::string>&),
             const std::u16string& Name, std::string_view Setting, rtl::TStrings& List) {
  // The list is cleared before the name is converted, so a failing conversion leaves it empty too
  // and not holding the users of the object asked about before.
  SetFrameworkList(List, std::vector<std::string>());
  // The operation takes a std::string_view, which owns nothing; this local keeps the characters
  // alive while the backend reads them. Setting says which argument is being converted:
  // "DatabaseName" or "ProcedureName" in the calls made by the macro.
  const std::string name = Text(Name, Setting);
  std::vector<std::string> names;
  Call(Backend, Operation, name, names);
  SetFrameworkList(List, names);
}

// A user: its password, description, administrator flag and limit.
template <class B>
void GetUser(B* Backend,
             void (B::*Operation)(std::string_view, std::string&, std::string&, bool&,
                                  std::uint16_t&),
             const std::u16string& UserName, std::u16string& UserPassword,
             std::u16string& UserDescription, bool& IsAdministrator,
             std::uint16_t& MaxConnections) {
  // The name is converted before the null test, so the conversion runs with or without a server.
  // The writing operations behave the same way, since their texts are converted before Call tests
  // the backend.
  const std::string name = Text(UserName, "UserName");
  // Nothing has been written yet, so the caller's four outputs keep the values they came in with.
  // There is no return value to signal this; a caller that needs known values must set them
  // beforehand.
  if (Backend == nullptr) return;
  // The two texts need locals because the backend writes std::string and the caller holds
  // std::u16string. The administrator flag and the limit have the same type on both sides, so the
  // backend writes them directly into the caller's variables.
  std::string password, description;
  (Backend->*Operation)(name, password, description, IsAdministrator, MaxConnections);
  // The texts are copied out after the operation has returned. If it throws, the password and
  // description of the caller are unchanged, while the flag and the limit may already have been
  // written.
  UserPassword = FrameworkText(password);
  UserDescription = FrameworkText(description);
}

// Serves both adding and modifying a user: the operation pointer alone decides which, so both must
// keep exactly this signature. Password and description are neighbours of the same type, and the
// compiler will not notice if they are swapped.
template <class B>
void SetUser(B* Backend,
             void (B::*Operation)(std::string_view, std::string_view, std::string_view, bool,
                                  std::uint16_t),
             const std::u16string& UserName, const std::u16string& UserPassword,
             const std::u16string& UserDescription, bool IsAdministrator,
             std::uint16_t MaxConnections) {
  // The conversions are all finished before Call is entered, so if one throws, the backend has
  // seen nothing of the request. C++ does not fix the order in which arguments are evaluated, so
  // nothing may depend on which text is converted first. The converted strings are temporaries
  // that last for this statement; the backend's views of them are valid during the call and not
  // after it.
  Call(Backend, Operation, Text(UserName, "UserName"), Text(UserPassword, "UserPassword"),
       Text(UserDescription, "UserDescription"), IsAdministrator, MaxConnections);
}

// One or two texts read about a named object (a database's description and
// path, a procedure's description).
template <class B>
void GetTwoTexts(B* Backend, void (B::*Operation)(std::string_view, std::string&, std::string&),
                 const std::u16string& Name, std::string_view Setting, std::u16string& First,
                 std::u16string& Second) {
  // The name is held in a local for the operation's view of it, and is converted even if the
  // backend turns out to be null.
  const std::string name = Text(Name, Setting);
  // First and Second keep their incoming values here, so this case looks to the caller like a read
  // that changed nothing.
  if (Backend == nullptr) return;
  // The order is fixed by the operation's signature and not by names: in the database read, the
  // first text goes to the description and the second to the server path. Both are std::string, so
  // a backend returning them the other way round would still compile.
  std::string first, second;
  (Backend->*Operation)(name, first, second);
  // Both results are collected before either is handed over, so an exception in the operation
  // leaves both of the caller's texts as they were.
  First = FrameworkText(first);
  Second = FrameworkText(second);
}

// The one-text counterpart of GetTwoTexts, with the same order of steps: convert the name, stop if
// there is no backend, read into a local, then convert the result for the caller.
template <class B>
void GetText(B* Backend, void (B::*Operation)(std::string_view, std::string&),
             const std::u16string& Name, std::string_view Setting, std::u16string& Value) {
  // Converted ahead of the null test, as in the other reads, so the name goes through the same
  // conversion whatever the backend is.
  const std::string name = Text(Name, Setting);
  // Returning here leaves Value as the caller passed it; it is not cleared, unlike the lists in
  // the name reads.
  if (Backend == nullptr) return;
  std::string value;
  (Backend->*Operation)(name, value);
  // Reached after a completed call to the backend, so Value either keeps its old text or gets the
  // whole new one.
  Value = FrameworkText(value);
}

// A user's rights on a database or procedure, as the engine's 32-bit value.
template <class TRights, class B>
void GetRights(B* Backend, void (B::*Operation)(std::string_view, std::string_view, std::uint32_t&),
               const std::u16string& Name, std::string_view Setting,
               const std::u16string& AuthorizedUser, TRights (*Convert)(std::uint32_t),
               TRights& UserRights) {
  // Two names identify the rights: the object, labelled by Setting, and the user. Both are
  // std::string_view parameters of the operation, object first, and exchanging them would compile
  // without complaint.
  const std::string name = Text(Name, Setting);
  const std::string user = Text(AuthorizedUser, "AuthorizedUser");
  // UserRights is left alone here and is not set to an empty set of rights. A caller that shows or
  // compares the value afterwards must have initialised it.
  if (Backend == nullptr) return;
  // Starting at zero means that if the operation returns without writing the value, the conversion
  // works from a number with no bits set and not from an indeterminate one.
  std::uint32_t rights = 0;
  (Backend->*Operation)(name, user, rights);
  // Convert is passed in because this template serves databases and procedures alike. Its return
  // type must match the type of UserRights, so pairing the database conversion with procedure
  // rights, where the two are distinct types, fails to compile. The writing operations do the
  // reverse conversion in their argument lists.
  UserRights = Convert(rights);
}

// The exact shape of a backend's event read. The four dates and times in the middle are start
// date, end date, start time and end time, all of one type, so their order is kept by position
// alone. The bool arrays bind to the caller's own arrays by reference, which ties TEventDays to
// seven entries and TEventMonths to twelve.
template <class B>
using TGetEvent = void (B::*)(std::string_view, std::string&, std::uint8_t&, rtl::TDateTime&,
                              rtl::TDateTime&, rtl::TDateTime&, rtl::TDateTime&, std::uint16_t&,
                              std::array<bool, 7>&, std::uint8_t&, std::uint8_t&,
                              std::array<bool, 12>&, rtl::TDateTime&);
// The shape of an event write, shared by adding and modifying. It follows the order of the read
// but has no last run time at its end: that value is reported to callers and is not among the
// settings they send.
template <class B>
using TSetEvent = void (B::*)(std::string_view, std::string_view, std::uint8_t, rtl::TDateTime,
                              rtl::TDateTime, rtl::TDateTime, rtl::TDateTime, std::uint16_t,
                              const std::array<bool, 7>&, std::uint8_t, std::uint8_t,
                              const std::array<bool, 12>&);

// Most schedule values pass straight through to the backend by reference; the description, the run
// type and the two day selections go through locals because their types differ on the two sides.
// If the operation throws, the locals are dropped, but the values written by reference may already
// have changed.
template <class B>
void GetEvent(B* Backend, TGetEvent<B> Operation, const std::u16string& EventName,
              std::u16string& EventDescription, TEventRunType& EventRunType,
              rtl::TDateTime& EventStartDate, rtl::TDateTime& EventEndDate,
              rtl::TDateTime& EventStartTime, rtl::TDateTime& EventEndTime,
              std::uint16_t& EventInterval, TEventDays& EventDays,
              TEventDayOfMonth& EventDayOfMonth, TEventDayOfWeek& EventDayOfWeek,
              TEventMonths& EventMonths, rtl::TDateTime& EventLastRun) {
  const std::string name = Text(EventName, "EventName");
  // Returns with the thirteen-part schedule unread: the description, dates, day and month arrays
  // and the rest keep whatever the caller had in them.
  if (Backend == nullptr) return;
  std::string description;
  // The locals begin with the caller's current values and not with zero, so a field that the
  // backend does not write comes back through the conversions from what was passed in. This also
  // means that these three output parameters are read, and the caller must have initialised them.
  std::uint8_t runType = EventRunType;
  // The day selections are converted by functions, while the run type above keeps its number, so
  // the two sides may number the days differently and a plain cast is no substitute.
  std::uint8_t dayOfMonth = EngineDayOfMonth(EventDayOfMonth);
  std::uint8_t dayOfWeek = EngineDayOfWeek(EventDayOfWeek);
  (Backend->*Operation)(name, description, runType, EventStartDate, EventEndDate, EventStartTime,
                        EventEndTime, EventInterval, EventDays, dayOfMonth, dayOfWeek, EventMonths,
                        EventLastRun);
  EventDescription = FrameworkText(description);
  // The run type uses the same numbers on both sides, so a cast is enough: a value of 3 from the
  // backend becomes the enumerator numbered 3. The cast checks no range.
  EventRunType = static_cast<TEventRunType>(runType);
  // The namespace qualification is needed here and on the next line: the parameters have the same
  // names as the conversion functions and hide them inside this function. Unqualified, the name
  // would mean the parameter and the call would not compile.
  EventDayOfMonth = morvat::EventDayOfMonth(dayOfMonth);
  EventDayOfWeek = morvat::EventDayOfWeek(dayOfWeek);
}

// Serves both adding and modifying an event, with the operation pointer choosing between them. The
// whole schedule is passed each time, so a caller changing one part of an existing event supplies
// the other parts as well, usually from a previous read.
template <class B>
void SetEvent(B* Backend, TSetEvent<B> Operation, const std::u16string& EventName,
              const std::u16string& EventDescription, TEventRunType EventRunType,
              rtl::TDateTime EventStartDate, rtl::TDateTime EventEndDate,
              rtl::TDateTime EventStartTime, rtl::TDateTime EventEndTime,
              std::uint16_t EventInterval, const TEventDays& EventDays,
              TEventDayOfMonth EventDayOfMonth, TEventDayOfWeek EventDayOfWeek,
              const TEventMonths& EventMonths) {
  // The three enumerations are turned into the engine's numbers here by the counterparts of the
  // steps in GetEvent: a cast for the run type and functions for the two day values. The day and
  // month arrays are forwarded by reference without a copy. A new event field has to be added at
  // the same position here, in TSetEvent and in the backend.
  Call(Backend, Operation, Text(EventName, "EventName"), Text(EventDescription, "EventDescription"),
       static_cast<std::uint8_t>(EventRunType), EventStartDate, EventEndDate, EventStartTime,
       EventEndTime, EventInterval, EventDays, EngineDayOfMonth(EventDayOfMonth),
       EngineDayOfWeek(EventDayOfWeek), EventMonths);
}

// Reads the configuration in one call. Five std::uint16_t values stand side by side in the order
// maximum connections, connect timeout, dead session interval, dead session expiry and maximum
// dead sessions; the compiler cannot catch two of them being exchanged, so the order must agree
// here, in the macro and in the backend.
template <class B>
void GetConfig(B* Backend,
               void (B::*Operation)(bool&, std::uint16_t&, std::uint16_t&, std::uint16_t&,
                                    std::uint16_t&, std::uint16_t&, std::string&,
                                    std::vector<std::string>&, std::vector<std::string>&),
               bool& DenyLogins, std::uint16_t& MaxConnections, std::uint16_t& ConnectTimeout,
               std::uint16_t& DeadSessionInterval, std::uint16_t& DeadSessionExpires,
               std::uint16_t& MaxDeadSessions, std::u16string& TempDirectory,
               rtl::TStrings& AuthorizedAddresses, rtl::TStrings& BlockedAddresses) {
  // Both lists are emptied before the null test. Without a backend the caller thus gets two empty
  // lists, although the flag, the numbers and the directory keep their old values.
  SetFrameworkList(AuthorizedAddresses, std::vector<std::string>());
  SetFrameworkList(BlockedAddresses, std::vector<std::string>());
  // From here on a backend exists, and the flag and the five numbers are written by it directly
  // into the caller's variables.
  if (Backend == nullptr) return;
  std::string folder;
  std::vector<std::string> authorized, blocked;
  (Backend->*Operation)(DenyLogins, MaxConnections, ConnectTimeout, DeadSessionInterval,
                        DeadSessionExpires, MaxDeadSessions, folder, authorized, blocked);
  // The directory and the lists are filled after the backend has returned. If it throws, the
  // directory keeps its old text and the two lists remain empty from the clearing above.
  TempDirectory = FrameworkText(folder);
  SetFrameworkList(AuthorizedAddresses, authorized);
  SetFrameworkList(BlockedAddresses, blocked);
}

// Sends the configuration as a whole: the flag, five numbers, the directory and both address
// lists. There is no form for a single setting, so a caller that wants to change one passes the
// present values of the others, in the same order as GetConfig delivers them.
template <class B>
void SetConfig(B* Backend,
               void (B::*Operation)(bool, std::uint16_t, std::uint16_t, std::uint16_t,
                                    std::uint16_t, std::uint16_t, std::string_view,
                                    const std::vector<std::string>&,
                                    const std::vector<std::string>&),
               bool DenyLogins, std::uint16_t MaxConnections, std::uint16_t ConnectTimeout,
               std::uint16_t DeadSessionInterval, std::uint16_t DeadSessionExpires,
               std::uint16_t MaxDeadSessions, const std::u16string& TempDirectory,
               const rtl::TStrings& AuthorizedAddresses, const rtl::TStrings& BlockedAddresses) {
  // The directory and both address lists are converted completely before Call looks at the
  // backend, so a failure in converting one address stops the request before any setting is sent.
  // An empty list is passed on as it is, without special handling.
  Call(Backend, Operation, DenyLogins, MaxConnections, ConnectTimeout, DeadSessionInterval,
       DeadSessionExpires, MaxDeadSessions, Text(TempDirectory, "TempDirectory"),
       TextList(AuthorizedAddresses, "AuthorizedAddresses"),
       TextList(BlockedAddresses, "BlockedAddresses"));
}

// A server session's information; false (outputs untouched) when there is
// none.
template <class B>
bool GetSessionInfo(B* Backend,
                    bool (B::*Operation)(std::int32_t, std::int32_t&, rtl::TDateTime&,
                                         rtl::TDateTime&, std::string&, std::string&, bool&,
                                         std::string&),
                    std::int32_t SessionNum, std::int32_t& SessionID, rtl::TDateTime& CreatedOn,
                    rtl::TDateTime& LastConnectedOn, std::u16string& UserName,
                    std::u16string& UserAddress, bool& Encrypted, std::u16string& LastUserAddress) {
  // This false is the same answer as for a session number the backend does not know, so the result
  // alone does not tell the caller that there is no server.
  if (Backend == nullptr) return false;
  // The three texts are read into locals; the identifier, the two dates and the encryption flag go
  // by reference and are written by the backend itself.
  std::string user, address, last;
  // SessionNum selects the session to look up and SessionID is an output. The identifier is what
  // the disconnect and remove operations take, so a caller walking the sessions must pass on the
  // SessionID it got here and not the number it asked with.
  if (!(Backend->*Operation)(SessionNum, SessionID, CreatedOn, LastConnectedOn, user, address,
                             Encrypted, last))
    return false;
  // Reached when the backend reported success, so the caller's texts are replaced together or not
  // at all by a lookup that says false.
  UserName = FrameworkText(user);
  UserAddress = FrameworkText(address);
  LastUserAddress = FrameworkText(last);
  return true;
}

}  // namespace morvat::administration_calls

// The definitions of one family: Class's operations with S in their names,
// each through administration_calls to B's operation of the same name.
#define MORVAT_DEFINE_ADMINISTRATION_FAMILY(Class, S, B)                                           \
  void Class::Get##S##UserNames(rtl::TStrings& List) {                                             \
    Names(Backend(), &B::Get##S##UserNames, List);                                                 \
  }                                                                                                \
  void Class::Get##S##User(const std::u16string& UserName, std::u16string& UserPassword,           \
                           std::u16string& UserDescription, bool& IsAdministrator,                 \
                           std::uint16_t& MaxConnections) {                                        \
    GetUser(Backend(), &B::Get##S##User, UserName, UserPassword, UserDescription, IsAdministrator, \
            MaxConnections);                                                                       \
  }                                                                                                \
  void Class::Add##S##User(const std::u16string& UserName, const std::u16string& UserPassword,     \
                           const std::u16string& UserDescription, bool IsAdministrator,            \
                           std::uint16_t MaxConnections) {                                         \
    SetUser(Backend(), &B::Add##S##User, UserName, UserPassword, UserDescription, IsAdministrator, \
            MaxConnections);                                                                       \
  }                                                                                                \
  void Class::Modify##S##User(const std::u16string& UserName, const std::u16string& UserPassword,  \
                              const std::u16string& UserDescription, bool IsAdministrator,         \
                              std::uint16_t MaxConnections) {                                      \
    SetUser(Backend(), &B::Modify##S##User, UserName, UserPassword, UserDescription,               \
            IsAdministrator, MaxConnections);                                                      \
  }                                                                                                \
  void Class::Modify##S##UserPassword(const std::u16string& UserName,                              \
                                      const std::u16string& UserPassword) {                        \
    Call(Backend(), &B::Modify##S##UserPassword, Text(UserName, "UserName"),                       \
         Text(UserPassword, "UserPassword"));                                                      \
  }                                                                                                \
  void Class::Delete##S##User(const std::u16string& UserName) {                                    \
    Call(Backend(), &B::Delete##S##User, Text(UserName, "UserName"));                              \
  }                                                                                                \
  void Class::Get##S##DatabaseNames(rtl::TStrings& List) {                                         \
    Names(Backend(), &B::Get##S##DatabaseNames, List);                                             \
  }                                                                                                \
  void Class::Get##S##Database(const std::u16string& DatabaseName,                                 \
                               std::u16string& DatabaseDescription, std::u16string& ServerPath) {  \
    GetTwoTexts(Backend(), &B::Get##S##Database, DatabaseName, "DatabaseName",                     \
                DatabaseDescription, ServerPath);                                                  \
  }                                                                                                \
  void Class::Add##S##Database(const std::u16string& DatabaseName,                                 \
                               const std::u16string& DatabaseDescription,                          \
                               const std::u16string& ServerPath) {                                 \
    Call(Backend(), &B::Add##S##Database, Text(DatabaseName, "DatabaseName"),                      \
         Text(DatabaseDescription, "DatabaseDescription"), Text(ServerPath, "ServerPath"));        \
  }                                                                                                \
  void Class::Modify##S##Database(const std::u16string& DatabaseName,                              \
                                  const std::u16string& DatabaseDescription,                       \
                                  const std::u16string& ServerPath) {                              \
    Call(Backend(), &B::Modify##S##Database, Text(DatabaseName, "DatabaseName"),                   \
         Text(DatabaseDescription, "DatabaseDescription"), Text(ServerPath, "ServerPath"));        \
  }                                                                                                \
  void Class::Delete##S##Database(const std::u16string& DatabaseName) {                            \
    Call(Backend(), &B::Delete##S##Database, Text(DatabaseName, "DatabaseName"));                  \
  }                                                                                                \
  void Class::Get##S##DatabaseUserNames(const std::u16string& DatabaseName, rtl::TStrings& List) { \
    NamesOf(Backend(), &B::Get##S##DatabaseUserNames, DatabaseName, "DatabaseName", List);         \
  }                                                                                                \
  void Class::Get##S##DatabaseUser(const std::u16string& DatabaseName,                             \
                                   const std::u16string& AuthorizedUser,                           \
                                   TDatabaseRights& UserRights) {                                  \
    GetRights(Backend(), &B::Get##S##DatabaseUser, DatabaseName, "DatabaseName", AuthorizedUser,   \
              &EngineRightsToDatabaseRights, UserRights);                                          \
  }                                                                                                \
  void Class::Add##S##DatabaseUser(const std::u16string& DatabaseName,                             \
                                   const std::u16string& AuthorizedUser,                           \
                                   TDatabaseRights RightsToAssign) {                               \
    Call(Backend(), &B::Add##S##DatabaseUser, Text(DatabaseName, "DatabaseName"),                  \
         Text(AuthorizedUser, "AuthorizedUser"), DatabaseRightsToEngineRights(RightsToAssign));    \
  }                                                                                                \
  void Class::Modify##S##DatabaseUser(const std::u16string& DatabaseName,                          \
                                      const std::u16string& AuthorizedUser,                        \
                                      TDatabaseRights RightsToAssign) {                            \
    Call(Backend(), &B::Modify##S##DatabaseUser, Text(DatabaseName, "DatabaseName"),               \
         Text(AuthorizedUser, "AuthorizedUser"), DatabaseRightsToEngineRights(RightsToAssign));    \
  }                                                                                                \
  void Class::Delete##S##DatabaseUser(const std::u16string& DatabaseName,                          \
                                      const std::u16string& AuthorizedUser) {                      \
    Call(Backend(), &B::Delete##S##DatabaseUser, Text(DatabaseName, "DatabaseName"),               \
         Text(AuthorizedUser, "AuthorizedUser"));                                                  \
  }                                                                                                \
  void Class::Get##S##ProcedureNames(rtl::TStrings& List) {                                        \
    Names(Backend(), &B::Get##S##ProcedureNames, List);                                            \
  }                                                                                                \
  void Class::Get##S##Procedure(const std::u16string& ProcedureName,                               \
                                std::u16string& ProcedureDescription) {                            \
    GetText(Backend(), &B::Get##S##Procedure, ProcedureName, "ProcedureName",                      \
            ProcedureDescription);                                                                 \
  }                                                                                                \
  void Class::Add##S##Procedure(const std::u16string& ProcedureName,                               \
                                const std::u16string& ProcedureDescription) {                      \
    Call(Backend(), &B::Add##S##Procedure, Text(ProcedureName, "ProcedureName"),                   \
         Text(ProcedureDescription, "ProcedureDescription"));                                      \
  }                                                                                                \
  void Class::Modify##S##Procedure(const std::u16string& ProcedureName,                            \
                                   const std::u16string& ProcedureDescription) {                   \
    Call(Backend(), &B::Modify##S##Procedure, Text(ProcedureName, "ProcedureName"),                \
         Text(ProcedureDescription, "ProcedureDescription"));                                      \
  }                                                                                                \
  void Class::Delete##S##Procedure(const std::u16string& ProcedureName) {                          \
    Call(Backend(), &B::Delete##S##Procedure, Text(ProcedureName, "ProcedureName"));               \
  }                                                                                                \
  void Class::Get##S##ProcedureUserNames(const std::u16string& ProcedureName,                      \
                                         rtl::TStrings& List) {                                    \
    NamesOf(Backend(), &B::Get##S##ProcedureUserNames, ProcedureName, "ProcedureName", List);      \
  }                                                                                                \
  void Class::Get##S##ProcedureUser(const std::u16string& ProcedureName,                           \
                                    const std::u16string& AuthorizedUser,                          \
                                    TProcedureRights& UserRights) {                                \
    GetRights(Backend(), &B::Get##S##ProcedureUser, ProcedureName, "ProcedureName",                \
              AuthorizedUser, &EngineRightsToProcedureRights, UserRights);                         \
  }                                                                                                \
  void Class::Add##S##ProcedureUser(const std::u16string& ProcedureName,                           \
                                    const std::u16string& AuthorizedUser,                          \
                                    TProcedureRights RightsToAssign) {                             \
    Call(Backend(), &B::Add##S##ProcedureUser, Text(ProcedureName, "ProcedureName"),               \
         Text(AuthorizedUser, "AuthorizedUser"), ProcedureRightsToEngineRights(RightsToAssign));   \
  }                                                                                                \
  void Class::Modify##S##ProcedureUser(const std::u16string& ProcedureName,                        \
                                       const std::u16string& AuthorizedUser,                       \
                                       TProcedureRights RightsToAssign) {                          \
    Call(Backend(), &B::Modify##S##ProcedureUser, Text(ProcedureName, "ProcedureName"),            \
         Text(AuthorizedUser, "AuthorizedUser"), ProcedureRightsToEngineRights(RightsToAssign));   \
  }                                                                                                \
  void Class::Delete##S##ProcedureUser(const std::u16string& ProcedureName,                        \
                                       const std::u16string& AuthorizedUser) {                     \
    Call(Backend(), &B::Delete##S##ProcedureUser, Text(ProcedureName, "ProcedureName"),            \
         Text(AuthorizedUser, "AuthorizedUser"));                                                  \
  }                                                                                                \
  void Class::Get##S##EventNames(rtl::TStrings& List) {                                            \
    Names(Backend(), &B::Get##S##EventNames, List);                                                \
  }                                                                                                \
  void Class::Get##S##Event(                                                                       \
      const std::u16string& EventName, std::u16string& EventDescription,                           \
      TEventRunType& EventRunType, rtl::TDateTime& EventStartDate, rtl::TDateTime& EventEndDate,   \
      rtl::TDateTime& EventStartTime, rtl::TDateTime& EventEndTime, std::uint16_t& EventInterval,  \
      TEventDays& EventDays, TEventDayOfMonth& EventDayOfMonth, TEventDayOfWeek& EventDayOfWeek,   \
      TEventMonths& EventMonths, rtl::TDateTime& EventLastRun) {                                   \
    GetEvent(Backend(), &B::Get##S##Event, EventName, EventDescription, EventRunType,              \
             EventStartDate, EventEndDate, EventStartTime, EventEndTime, EventInterval, EventDays, \
             EventDayOfMonth, EventDayOfWeek, EventMonths, EventLastRun);                          \
  }                                                                                                \
  void Class::Add##S##Event(                                                                       \
      const std::u16string& EventName, const std::u16string& EventDescription,                     \
      TEventRunType EventRunType, rtl::TDateTime EventStartDate, rtl::TDateTime EventEndDate,      \
      rtl::TDateTime EventStartTime, rtl::TDateTime EventEndTime, std::uint16_t EventInterval,     \
      const TEventDays& EventDays, TEventDayOfMonth EventDayOfMonth,                               \
      TEventDayOfWeek EventDayOfWeek, const TEventMonths& EventMonths) {                           \
    SetEvent(Backend(), &B::Add##S##Event, EventName, EventDescription, EventRunType,              \
             EventStartDate, EventEndDate, EventStartTime, EventEndTime, EventInterval, EventDays, \
             EventDayOfMonth, EventDayOfWeek, EventMonths);                                        \
  }                                                                                                \
  void Class::Modify##S##Event(                                                                    \
      const std::u16string& EventName, const std::u16string& EventDescription,                     \
      TEventRunType EventRunType, rtl::TDateTime EventStartDate, rtl::TDateTime EventEndDate,      \
      rtl::TDateTime EventStartTime, rtl::TDateTime EventEndTime, std::uint16_t EventInterval,     \
      const TEventDays& EventDays, TEventDayOfMonth EventDayOfMonth,                               \
      TEventDayOfWeek EventDayOfWeek, const TEventMonths& EventMonths) {                           \
    SetEvent(Backend(), &B::Modify##S##Event, EventName, EventDescription, EventRunType,           \
             EventStartDate, EventEndDate, EventStartTime, EventEndTime, EventInterval, EventDays, \
             EventDayOfMonth, EventDayOfWeek, EventMonths);                                        \
  }                                                                                                \
  void Class::Delete##S##Event(const std::u16string& EventName) {                                  \
    Call(Backend(), &B::Delete##S##Event, Text(EventName, "EventName"));                           \
  }                                                                                                \
  void Class::Get##S##Config(bool& DenyLogins, std::uint16_t& MaxConnections,                      \
                             std::uint16_t& ConnectTimeout, std::uint16_t& DeadSessionInterval,    \
                             std::uint16_t& DeadSessionExpires, std::uint16_t& MaxDeadSessions,    \
                             std::u16string& TempDirectory, rtl::TStrings& AuthorizedAddresses,    \
                             rtl::TStrings& BlockedAddresses) {                                    \
    GetConfig(Backend(), &B::Get##S##Config, DenyLogins, MaxConnections, ConnectTimeout,           \
              DeadSessionInterval, DeadSessionExpires, MaxDeadSessions, TempDirectory,             \
              AuthorizedAddresses, BlockedAddresses);                                              \
  }                                                                                                \
  void Class::Modify##S##Config(                                                                   \
      bool DenyLogins, std::uint16_t MaxConnections, std::uint16_t ConnectTimeout,                 \
      std::uint16_t DeadSessionInterval, std::uint16_t DeadSessionExpires,                         \
      std::uint16_t MaxDeadSessions, const std::u16string& TempDirectory,                          \
      const rtl::TStrings& AuthorizedAddresses, const rtl::TStrings& BlockedAddresses) {           \
    SetConfig(Backend(), &B::Modify##S##Config, DenyLogins, MaxConnections, ConnectTimeout,        \
              DeadSessionInterval, DeadSessionExpires, MaxDeadSessions, TempDirectory,             \
              AuthorizedAddresses, BlockedAddresses);                                              \
  }                                                                                                \
  std::int32_t Class::Get##S##LogCount() {                                                         \
    return Result(Backend(), &B::Get##S##LogCount);                                                \
  }                                                                                                \
  TLogRecord Class::Get##S##LogRecord(std::int32_t Number) {                                       \
    TLogRecord record;                                                                             \
    Call(Backend(), &B::Get##S##LogRecord, Number, record);                                        \
    return record;                                                                                 \
  }                                                                                                \
  rtl::TDateTime Class::Get##S##UTCDateTime() {                                                    \
    return Result(Backend(), &B::Get##S##UTCDateTime);                                             \
  }                                                                                                \
  std::int64_t Class::Get##S##UpTime() {                                                           \
    return Result(Backend(), &B::Get##S##UpTime);                                                  \
  }                                                                                                \
  double Class::Get##S##MemoryUsage() {                                                            \
    return Result(Backend(), &B::Get##S##MemoryUsage);                                             \
  }                                                                                                \
  std::int32_t Class::Get##S##SessionCount() {                                                     \
    return Result(Backend(), &B::Get##S##SessionCount);                                            \
  }                                                                                                \
  std::int32_t Class::Get##S##ConnectedSessionCount() {                                            \
    return Result(Backend(), &B::Get##S##ConnectedSessionCount);                                   \
  }                                                                                                \
  bool Class::Get##S##SessionInfo(std::int32_t SessionNum, std::int32_t& SessionID,                \
                                  rtl::TDateTime& CreatedOn, rtl::TDateTime& LastConnectedOn,      \
                                  std::u16string& UserName, std::u16string& UserAddress,           \
                                  bool& Encrypted, std::u16string& LastUserAddress) {              \
    return GetSessionInfo(Backend(), &B::Get##S##SessionInfo, SessionNum, SessionID, CreatedOn,    \
                          LastConnectedOn, UserName, UserAddress, Encrypted, LastUserAddress);     \
  }                                                                                                \
  bool Class::Disconnect##S##Session(std::int32_t SessionID) {                                     \
    return Result(Backend(), &B::Disconnect##S##Session, SessionID);                               \
  }                                                                                                \
  bool Class::Remove##S##Session(std::int32_t SessionID) {                                         \
    return Result(Backend(), &B::Remove##S##Session, SessionID);                                   \
  }

namespace morvat {

using namespace administration_calls;

// ---------------------------------------------------------------------------
// The engine's family

TMORVATEngineManager* TMORVATServerAdministration::Backend() const {
  // The check comes first, ahead of Handle(), and because each operation obtains its backend
  // through this function it is repeated for each of them. An instance that has become inactive
  // since the last call is thus noticed on the next one.
  FInstance.CheckActive();
  // The manager comes as a reference and remains the property of the instance. This class keeps no
  // pointer to it, so there is nothing to refresh when the instance changes.
  TMORVATEngineManager& manager = FInstance.Handle();
  // An engine not running as a server is not treated as an error. The null makes the operations do
  // nothing: writes are dropped, counts are 0 and name lists come back empty.
  return manager.IsServer() ? &manager : nullptr;
}

// With Server pasted into the names, GetServerUserNames calls
// TMORVATEngineManager::GetServerUserNames, and so on for the whole family. The helpers are found
// unqualified through the using directive above, which must therefore come first. A class member
// named like a helper, such as Text or GetUser, would hide it inside these bodies; the pasted word
// is what keeps the family's own names distinct.
MORVAT_DEFINE_ADMINISTRATION_FAMILY(TMORVATServerAdministration, Server, TMORVATEngineManager)

void TMORVATServerAdministration::StartAdminServer() {
  Call(Backend(), &TMORVATEngineManager::StartAdminServer);
}

// Starting and stopping are written out by hand because they have no twins in the session's
// family. The engine has separate pairs for its admin and main servers, while the session has a
// single pair.
void TMORVATServerAdministration::StopAdminServer() {
  Call(Backend(), &TMORVATEngineManager::StopAdminServer);
}

// Nothing is returned, so a caller cannot tell a completed start from a call that was skipped
// because the engine is not a server.
void TMORVATServerAdministration::StartMainServer() {
  Call(Backend(), &TMORVATEngineManager::StartMainServer);
}

// This stops the main server and leaves the admin server to its own call; neither pair of
// functions here calls the other.
void TMORVATServerAdministration::StopMainServer() {
  Call(Backend(), &TMORVATEngineManager::StopMainServer);
}

// ---------------------------------------------------------------------------
// The session's family

TMORVATSessionAdministration::TMORVATSessionAdministration(TMORVATSession& Session)
    : FSession(Session) {}

// Defined here, where the included header makes the type held by FRemote complete. A
// std::unique_ptr needs the complete type to delete its object, so defaulting this where the type
// is merely declared would not compile.
TMORVATSessionAdministration::~TMORVATSessionAdministration() = default;

// Unlike the engine's version this is not const, because it may create or replace the object in
// FRemote. The checks run from the session outwards: active first, then whether there is a
// manager, then whether that manager is remote.
TMORVATRemoteAdministration* TMORVATSessionAdministration::Backend() {
  // An inactive session is reported as an error that names the session, whereas an active session
  // that is not remote is answered with null just below. Callers thus get an error in the first
  // case and default results in the second.
  if (!FSession.Active()) dataset::DatabaseError(messages::SessionInactive, &FSession);
  TMORVATSessionManager* manager = FSession.Handle();
  // The null test must stand first, since IsRemote() is called through the pointer. FRemote is not
  // released here; a later call that finds a remote manager decides whether it can still be used.
  if (manager == nullptr || !manager->IsRemote()) return nullptr;
  // The administration object is made at the first use and kept for later calls. It is bound to
  // one session manager, so when the session presents a different one, for example after being
  // closed and opened again, the addresses differ and a new object replaces it. The new object is
  // built before the old one is destroyed.
  if (!FRemote || &FRemote->SessionManager() != manager)
    FRemote = std::make_unique<TMORVATRemoteAdministration>(*manager);
  // FRemote stays the owner. The pointer is good until a later call replaces the object, so it
  // should be used at once and not stored.
  return FRemote.get();
}

// The same definitions with Remote in the names: ModifyRemoteUserPassword calls
// TMORVATRemoteAdministration::ModifyRemoteUserPassword. These are ordinary functions and not
// templates, so a new operation in the macro compiles only if both classes declare it and both
// backends provide it. The helpers with spelled-out signatures need an exact match of parameter
// types, while those going through Call or Result accept arguments that convert.
MORVAT_DEFINE_ADMINISTRATION_FAMILY(TMORVATSessionAdministration, Remote,
                                    TMORVATRemoteAdministration)

void TMORVATSessionAdministration::StartRemoteServer() {
  Call(Backend(), &TMORVATRemoteAdministration::StartRemoteServer);
}

// As with starting, a session that is active but not remote makes this do nothing, without telling
// the caller.
void TMORVATSessionAdministration::StopRemoteServer() {
  Call(Backend(), &TMORVATRemoteAdministration::StopRemoteServer);
}

// Written out here because the shared family has just the UTC time. Without a remote backend the
// result is a default rtl::TDateTime, so it must not be taken for a clock reading before the
// session is known to be remote.
rtl::TDateTime TMORVATSessionAdministration::GetRemoteDateTime() {
  return Result(Backend(), &TMORVATRemoteAdministration::GetRemoteDateTime);
}

// The version comes from the session's remote client and not from the administration object, so
// this does not go through Result like the texts that follow.
std::u16string TMORVATSessionAdministration::GetRemoteEngineVersion() {
  // Called for its checks, with the result discarded: an inactive session gets the same error here
  // as in the other operations. Without this line such a session would go straight to the client
  // lookup.
  Backend();
  // The client can be null, and the test below then gives an empty text, in line with what the
  // other remote texts return when there is no backend. The pointer is used at once and not kept.
  const TMORVATRemoteSessionClient* client = FSession.RemoteClient();
  return client != nullptr ? FrameworkText(client->GetRemoteEngineVersion()) : std::u16string();
}

// Result hands back a default text when the session is not remote, and FrameworkText then converts
// it like a real one, so no null test is needed here. The description and the two addresses work
// the same way.
std::u16string TMORVATSessionAdministration::GetRemoteServerName() {
  return FrameworkText(Result(Backend(), &TMORVATRemoteAdministration::GetRemoteServerName));
}

std::u16string TMORVATSessionAdministration::GetRemoteServerDescription() {
  return FrameworkText(Result(Backend(), &TMORVATRemoteAdministration::GetRemoteServerDescription));
}

// The address and the port are separate requests, each with its own pass through Backend(), so a
// caller wanting both makes two calls.
std::u16string TMORVATSessionAdministration::GetRemoteMainAddress() {
  return FrameworkText(Result(Backend(), &TMORVATRemoteAdministration::GetRemoteMainAddress));
}

std::u16string TMORVATSessionAdministration::GetRemoteAdminAddress() {
  return FrameworkText(Result(Backend(), &TMORVATRemoteAdministration::GetRemoteAdminAddress));
}

// Gives 0 when the session is not remote. The admin port and both thread cache sizes follow the
// same rule, so a caller should know that the session is remote before it uses the number.
std::int32_t TMORVATSessionAdministration::GetRemoteMainPort() {
  return Result(Backend(), &TMORVATRemoteAdministration::GetRemoteMainPort);
}

std::int32_t TMORVATSessionAdministration::GetRemoteMainThreadCacheSize() {
  return Result(Backend(), &TMORVATRemoteAdministration::GetRemoteMainThreadCacheSize);
}

std::int32_t TMORVATSessionAdministration::GetRemoteAdminPort() {
  return Result(Backend(), &TMORVATRemoteAdministration::GetRemoteAdminPort);
}

// Reads the value for the admin side alone; the main side has its own function above, and neither
// stands in for the other when a result is 0.
std::int32_t TMORVATSessionAdministration::GetRemoteAdminThreadCacheSize() {
  return Result(Backend(), &TMORVATRemoteAdministration::GetRemoteAdminThreadCacheSize);
}

}  // namespace morvat
