// The components' server administration: the engine's family over the
// server that runs in the process, the session's over a scripted
// administration server; their preconditions, the conversions of texts,
// rights and days, and what an engine or session that has no server does.
#include "engine/components/server_administration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/components/components_test_fixture.h"
#include "engine/components/engine_component.h"
#include "engine/components/session_component.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"
#include "platform/rtl/strings.h"
#include "testing/remote/scripted_server.h"

namespace morvat::server_administration_test {
namespace {

using mtest::DatabaseErrorOf;
using mtest::EngineErrorOf;
using mtest::TBytes;
using mtest::TScriptedConnection;
using mtest::TScriptedServer;
using mtest::U;

// The tests compare the whole message with these two texts, so rewording either message in the
// components breaks the precondition tests here.
const char* const EngineInactive = "Cannot perform this operation when the engine is not active";
const char* const SessionInactive = "Cannot perform this operation on an inactive session";

// Copies the list in its own order, so a comparison with an expected vector checks the count, the
// texts and their order in one step.
std::vector<std::u16string> Strings(const rtl::TStrings& List) {
  std::vector<std::u16string> strings;
  for (int i = 0; i < List.Count(); ++i)
    strings.push_back(List[i]);
  return strings;
}

// Takes int so that literals such as 0x80 need no cast at the call. The cast keeps the low 8 bits
// of each value.
TBytes Hex(std::initializer_list<int> Bytes) {
  TBytes bytes;
  for (const int b : Bytes)
    bytes.push_back(static_cast<std::uint8_t>(b));
  return bytes;
}

// Each row is checked in both directions, so the two functions must be exact inverses. The step up
// from 255 gives 256, which wraps to 0, and the step down from 0 gives 255 again.
TEST(ServerAdministrationConversionsTest, DaysCountFromOneAndWrapInEightBits) {
  // The conversions cast through 8 bits, and the engine manager hands these values over as single
  // bytes. A wider enumeration would lose its upper bits there without any error.
  static_assert(sizeof(TEventRunType) == 1 && sizeof(TEventDayOfMonth) == 1 &&
                sizeof(TEventDayOfWeek) == 1);
  struct TCase {
    TEventDayOfMonth DayOfMonth;
    std::uint8_t Engine;
  };
  for (const TCase test :
       {TCase{md1st, 1}, TCase{md31st, 31}, TCase{mdFirstDayOfWeek, 32}, TCase{mdLastDayOfWeek, 36},
        TCase{TEventDayOfMonth(255), 0}, TCase{TEventDayOfMonth(254), 255}}) {
    EXPECT_EQ(EngineDayOfMonth(test.DayOfMonth), test.Engine);
    EXPECT_EQ(EventDayOfMonth(test.Engine), test.DayOfMonth);
  }
  EXPECT_EQ(EngineDayOfWeek(wdSunday), 1);
  EXPECT_EQ(EngineDayOfWeek(wdSaturday), 7);
  EXPECT_EQ(EventDayOfWeek(7), wdSaturday);
  // A stored 0 comes back as 255 and goes again as 0.
  EXPECT_EQ(EngineDayOfWeek(EventDayOfWeek(0)), 0);
}

// Base for the tests of the engine's family. A test that never calls StartServer works with the
// default engine as the fixture leaves it, which is how the inactive and the client cases are
// reached.
class ServerAdministrationTest : public mtest::ComponentsTest {
 protected:
  TMORVATEngine& DefaultEngine() { return *GetDefaultEngine(); }
  // Starts the default engine as a server on ports the system picks.
  void StartServer() {
    // The type, addresses, ports and names are all set while the engine is still inactive, and
    // SetActive comes last so that the server starts with them. The name TESTSRV is also what the
    // error test expects to find in each error.
    TMORVATEngine& e = DefaultEngine();
    e.SetEngineType(etServer);
    e.SetServerMainAddress(U("127.0.0.1"));
    e.SetServerMainPort(0);
    e.SetServerAdminAddress(U("127.0.0.1"));
    e.SetServerAdminPort(0);
    e.SetServerName(U("TESTSRV"));
    e.SetServerConfigFileName(U(File("server")));
    e.SetActive(true);
  }
};

// The calls go partly through Instance() and partly through the engine component, because both
// offer the family and must refuse with the same text. Reads, counts and the start and stop calls
// are all covered by the check.
TEST_F(ServerAdministrationTest, TheEngineMustBeActive) {
  rtl::TWideStringList list;
  std::u16string text;
  bool flag = false;
  std::uint16_t word = 0;
  EXPECT_EQ(DatabaseErrorOf([&] { Instance().GetServerUserNames(list); }), EngineInactive);
  EXPECT_EQ(
      DatabaseErrorOf([&] { DefaultEngine().GetServerUser(u"Admin", text, text, flag, word); }),
      EngineInactive);
  EXPECT_EQ(DatabaseErrorOf([&] { DefaultEngine().GetServerSessionCount(); }), EngineInactive);
  EXPECT_EQ(DatabaseErrorOf([&] { DefaultEngine().StopMainServer(); }), EngineInactive);
}

// An active client engine has no server: lists come back empty, outputs
// stay, results are false or 0, and nothing raises.
TEST_F(ServerAdministrationTest, AClientEngineHasNoServer) {
  TMORVATEngine& e = DefaultEngine();
  e.SetActive(true);
  rtl::TWideStringList list, blocked;
  // An entry is put in beforehand because an empty list at the end would otherwise look the same
  // whether the call cleared it or never touched it.
  list.Add(u"old");
  blocked.Add(u"old");
  e.GetServerUserNames(list);
  EXPECT_EQ(list.Count(), 0);
  list.Add(u"old");
  e.GetServerDatabaseUserNames(u"db", list);
  EXPECT_EQ(list.Count(), 0);
  std::u16string text = u"kept";
  bool flag = true;
  std::uint16_t word = 9;
  // One variable serves as both password and description. That works because neither output may be
  // written here, and a write to either would show in text.
  e.GetServerUser(u"Admin", text, text, flag, word);
  EXPECT_EQ(text, u"kept");
  EXPECT_EQ(word, 9);
  // Here list is already empty from the call before, so it is blocked, still holding its old
  // entry, that shows the clearing.
  e.GetServerConfig(flag, word, word, word, word, word, text, list, blocked);
  EXPECT_EQ(text, u"kept");
  EXPECT_EQ(blocked.Count(), 0);
  TDatabaseRights rights = RightOf(drRead);
  e.GetServerDatabaseUser(u"db", u"clerk", rights);
  EXPECT_EQ(rights, RightOf(drRead));
  std::int32_t id = 5;
  double when = 2;
  EXPECT_FALSE(e.GetServerSessionInfo(1, id, when, when, text, text, flag, text));
  EXPECT_EQ(id, 5);
  EXPECT_EQ(text, u"kept");
  EXPECT_EQ(e.GetServerSessionCount(), 0);
  EXPECT_EQ(e.GetServerUpTime(), 0);
  EXPECT_FALSE(e.RemoveServerSession(1));
  // A log record has no false or 0 to return, so the result is a default record, compared byte by
  // byte.
  EXPECT_EQ(e.GetServerLogRecord(1).Bytes(), TLogRecord().Bytes());
  // A change on a client engine is dropped silently. Callers get no sign that the user was not
  // added.
  EXPECT_NO_THROW(e.AddServerUser(u"clerk", u"pw", u"", false, 5));
}

// Each operation of the engine's family, read back through the engine
// manager's own administration (and the other way round).
TEST_F(ServerAdministrationTest, TheEnginesFamilyReachesItsServer) {
  // The manager's calls take Windows-1252 texts and plain numbers, while the component's take
  // UTF-16 and enumerations. Writing through one and reading through the other shows the
  // conversion itself, which a round trip through a single side could hide.
  StartServer();
  TMORVATEngine& e = DefaultEngine();
  TMORVATEngineManager& m = Engine();
  rtl::TWideStringList list;
  list.Add(u"old");

  // The two special characters test different things: U+00E6 has the same number in Windows-1252,
  // byte E6, but the euro sign U+20AC becomes byte 80. Merely cutting each character to 8 bits
  // would pass the first and fail the second.
  e.AddServerUser(u"kl\u00E6rk", u"pw", u"Bogholder \u20AC", false, 5);
  std::string password, description;
  // Starts as true because the stored value is false; otherwise an output that was never written
  // would pass.
  bool administrator = true;
  std::uint16_t connections = 0;
  m.GetServerUser("kl\xE6rk", password, description, administrator, connections);
  EXPECT_EQ(password, "pw");
  EXPECT_EQ(description, "Bogholder \x80");
  EXPECT_FALSE(administrator);
  EXPECT_EQ(connections, 5);
  e.GetServerUserNames(list);
  EXPECT_EQ(Strings(list), (std::vector<std::u16string>{u"Admin", u"kl\u00E6rk"}));
  std::u16string text1, text2;
  Instance().GetServerUser(u"kl\u00E6rk", text1, text2, administrator, connections);
  EXPECT_EQ(text2, u"Bogholder \u20AC");

  e.AddServerDatabase(u"kunder", u"Kunder", U(File("kunder")));
  // The set travels as one bit per right: the two rights give 0x001 and 0x200, together 0x201 in
  // the engine.
  e.AddServerDatabaseUser(u"kunder", u"kl\u00E6rk", RightOf(drRead) | RightOf(drBackup));
  std::uint32_t engineRights = 0;
  m.GetServerDatabaseUser("kunder", "kl\xE6rk", engineRights);
  EXPECT_EQ(engineRights, 0x201u);
  // Sets all 32 bits, more than the components have rights for. The set read back holds the low
  // eleven bits only, 0x7FF, so unknown bits never reach a caller.
  m.ModifyServerDatabaseUser("kunder", "kl\xE6rk", 0xFFFFFFFF);
  TDatabaseRights rights = 0;
  e.GetServerDatabaseUser(u"kunder", u"kl\u00E6rk", rights);
  EXPECT_EQ(rights, 0x7FF);
  e.GetServerDatabase(u"kunder", text1, text2);
  EXPECT_EQ(text1, u"Kunder");

  e.AddServerProcedure(u"rykker", u"Rykker");
  e.AddServerProcedureUser(u"rykker", u"kl\u00E6rk", RightOf(prExecute));
  TProcedureRights procedureRights = 0;
  e.GetServerProcedureUser(u"rykker", u"kl\u00E6rk", procedureRights);
  EXPECT_EQ(procedureRights, RightOf(prExecute));
  // The list still holds the two user names read earlier, so this also checks that a filled list
  // is replaced and not added to.
  e.GetServerProcedureUserNames(u"rykker", list);
  EXPECT_EQ(Strings(list), (std::vector<std::u16string>{u"kl\u00E6rk"}));

  // Days as the components count them, one higher in the engine.
  TEventDays days{true, true, false, false, false, false, false};
  TEventMonths months{};
  months[5] = true;
  e.AddServerEvent(u"nat", u"Backup", rtDaily, 45292.0, 0, 0.25, 0, 0, days, md1st, wdSaturday,
                   months);
  std::string eventDescription;
  std::uint8_t runType = 0, dayOfMonth = 0, dayOfWeek = 0;
  double startDate = 0, endDate = 0, startTime = 0, endTime = 0, lastRun = 0;
  std::uint16_t interval = 0;
  std::array<bool, 7> engineDays{};
  std::array<bool, 12> engineMonths{};
  m.GetServerEvent("nat", eventDescription, runType, startDate, endDate, startTime, endTime,
                   interval, engineDays, dayOfMonth, dayOfWeek, engineMonths, lastRun);
  // The run type crosses as it is, without the step of one that the days get: rtDaily is 2 on both
  // sides, while md1st becomes 1 and wdSaturday, 6, becomes 7.
  EXPECT_EQ(runType, 2);
  EXPECT_EQ(dayOfMonth, 1);
  EXPECT_EQ(dayOfWeek, 7);
  EXPECT_EQ(engineDays, days);
  EXPECT_EQ(engineMonths, months);
  // A value out of range the server stored travels unchanged through a
  // read and a write.
  m.ModifyServerEvent("nat", "Backup", 2, 45292.0, 0, 0.25, 0, 0, days, 36, 0, months);
  TEventRunType readRunType = rtOnce;
  TEventDayOfMonth readDayOfMonth = md1st;
  TEventDayOfWeek readDayOfWeek = wdSunday;
  std::u16string readDescription;
  TEventDays readDays{};
  TEventMonths readMonths{};
  e.GetServerEvent(u"nat", readDescription, readRunType, startDate, endDate, startTime, endTime,
                   interval, readDays, readDayOfMonth, readDayOfWeek, readMonths, lastRun);
  EXPECT_EQ(readDescription, u"Backup");
  EXPECT_EQ(readRunType, rtDaily);
  // The stored 36 is read as 35, mdLastDayOfWeek, and the stored 0 wraps to 255, which is no day
  // at all. The write below adds one to each and must give 36 and 0 again.
  EXPECT_EQ(readDayOfMonth, mdLastDayOfWeek);
  EXPECT_EQ(readDayOfWeek, TEventDayOfWeek(255));
  EXPECT_EQ(startDate, 45292.0);
  EXPECT_EQ(startTime, 0.25);
  e.ModifyServerEvent(u"nat", readDescription, readRunType, startDate, endDate, startTime, endTime,
                      interval, readDays, readDayOfMonth, readDayOfWeek, readMonths);
  m.GetServerEvent("nat", eventDescription, runType, startDate, endDate, startTime, endTime,
                   interval, engineDays, dayOfMonth, dayOfWeek, engineMonths, lastRun);
  EXPECT_EQ(dayOfMonth, 36);
  EXPECT_EQ(dayOfWeek, 0);

  // Settings: a short time-out is raised to 60; lists come back as sent into
  // lists that held others.
  rtl::TWideStringList authorized, blocked, readAuthorized, readBlocked;
  authorized.Add(u"127.0.0.1");
  authorized.Add(u"10.0.0.*");
  blocked.Add(u"10.0.0.13");
  e.ModifyServerConfig(false, 200, 30, 0, 600, 8, U(File("temp")), authorized, blocked);
  readAuthorized.Add(u"other");
  readBlocked.Add(u"other");
  // Starts as true so that the false sent above has to be written to pass.
  bool deny = true;
  std::uint16_t maxConnections = 0, timeout = 0, sweep = 9, expires = 0, maxDead = 0;
  std::u16string folder;
  e.GetServerConfig(deny, maxConnections, timeout, sweep, expires, maxDead, folder, readAuthorized,
                    readBlocked);
  EXPECT_FALSE(deny);
  EXPECT_EQ(maxConnections, 200);
  EXPECT_EQ(timeout, 60);
  EXPECT_EQ(expires, 600);
  EXPECT_EQ(maxDead, 8);
  EXPECT_EQ(Strings(readAuthorized), Strings(authorized));
  EXPECT_EQ(Strings(readBlocked), Strings(blocked));

  // The user's right to the database is removed before the user. Afterwards the list of users must
  // be back to the one that was there at the start.
  e.DeleteServerDatabaseUser(u"kunder", u"kl\u00E6rk");
  e.DeleteServerProcedure(u"rykker");
  e.DeleteServerEvent(u"nat");
  e.DeleteServerUser(u"kl\u00E6rk");
  e.GetServerUserNames(list);
  EXPECT_EQ(Strings(list), (std::vector<std::u16string>{u"Admin"}));
  EXPECT_GE(e.GetServerUpTime(), 0);
  e.StopMainServer();
  // A stopped main server reports -1, which differs from the 0 of a client engine. The engine
  // itself stays active, so the administration calls still work and can start the main server
  // again.
  EXPECT_EQ(e.GetServerUpTime(), -1);
  e.StartMainServer();
  EXPECT_GE(e.GetServerUpTime(), 0);
  EXPECT_EQ(e.GetServerSessionCount(), 0);
}

// Errors are the server's, naming the server and the object; texts the
// code page lacks are refused before anything changes.
TEST_F(ServerAdministrationTest, TheEnginesFamilyRaisesTheServersErrors) {
  StartServer();
  TMORVATEngine& e = DefaultEngine();
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    TMORVATErrorCode Code;
  };
  std::u16string text;
  bool flag = false;
  std::uint16_t word = 0;
  // The second row adds "admin" where "Admin" exists, so user names clash without regard to case.
  // "Memory" and "remote_query" are refused as database names although no such database was added.
  const std::vector<TCase> cases = {
      {"empty user", [&] { e.AddServerUser(u"", u"pw", u"", false, 1); }, ErrUserNameInvalid},
      {"user exists", [&] { e.AddServerUser(u"admin", u"pw", u"", false, 1); }, ErrUserExists},
      {"no user", [&] { e.GetServerUser(u"nobody", text, text, flag, word); }, ErrUserNotFound},
      {"Memory", [&] { e.AddServerDatabase(u"Memory", u"", U(File("m"))); },
       ErrDatabaseNameInvalid},
      {"remote_query", [&] { e.AddServerDatabase(u"remote_query", u"", U(File("m"))); },
       ErrDatabaseNameInvalid},
      {"no database", [&] { e.DeleteServerDatabase(u"nowhere"); }, ErrDatabaseNotFound},
      {"no procedure", [&] { e.GetServerProcedure(u"none", text); }, ErrProcedureNotFound},
      {"no event", [&] { e.DeleteServerEvent(u"none"); }, ErrEventNotFound},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    // ADD_FAILURE records a failure without throwing, so a call that raises nothing is reported
    // and the loop goes on. An exception of another type is not caught here and ends the test.
    try {
      test.Call();
      ADD_FAILURE() << "nothing raised";
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), test.Code);
      EXPECT_EQ(E.ErrorRemoteName(), "TESTSRV");
    }
  }
  // The Greek omega has no place in Windows-1252. The refusal comes as a conversion error that
  // names the parameter, not as an engine error with a code.
  EXPECT_THAT(mtest::ConvertErrorOf([&] { e.AddServerUser(u"\u03A9", u"pw", u"", false, 1); }),
              testing::HasSubstr("UserName"));
  // After all the refused calls only Admin may be left, which shows that none of them added a user
  // on the way to its error.
  rtl::TWideStringList list;
  e.GetServerUserNames(list);
  EXPECT_EQ(Strings(list), (std::vector<std::u16string>{u"Admin"}));
}

// ---------------------------------------------------------------------------
// The session's family

// An administration server as far as these tests go: events are kept and
// given back, 900 gives two names, 990 the rights 0x201, 1000 and 1060 a
// fixed reply.
class SessionAdministrationTest : public mtest::ComponentsTest {
 protected:
  SessionAdministrationTest()
      : FServer([this](TScriptedConnection& C) {
          C.Serve([this](TScriptedConnection& C) { return Serve(C); });
        }) {}

  // Each branch sends exactly one reply and returns true. Requests without a case of their own,
  // such as adding a database user, get an empty reply, which is enough for operations that return
  // nothing.
  bool Serve(TScriptedConnection& C) {
    TMORVATMessageCodec& codec = C.Codec();
    switch (C.Code()) {
      case REQUEST_ADDEVENT:
        // Keeps the raw parameters as they came, so that a test can check the byte layout and not
        // just the values.
        FEvent = C.Params();
        C.Reply();
        return true;
      case REQUEST_GETEVENT:
        // The values must be packed in the order in which the session unpacks them, which is the
        // order of the outputs of GetRemoteEvent: description, run type, four dates, interval,
        // days, day of month, day of week, months, last run.
        C.Reply([](TMORVATMessageCodec& R) {
          R.PackString("Backup");
          R.PackByte(2);
          // Gives 0, 0.25, 0.5 and 0.75 for start date, end date, start time and end time. As all
          // four differ, a swapped pair would show: the end time must read 0.75.
          for (int i = 0; i < 4; ++i)
            R.PackDouble(0.25 * i);
          R.PackWord(0);
          // Sunday comes first, so entries 1 and 6 are Monday and Saturday.
          const std::uint8_t days[7] = {0, 1, 0, 0, 0, 0, 1};
          R.Pack(days, 7);
          R.PackByte(36);
          R.PackByte(0);
          // Only January is named; the other eleven entries are zero by the rules of
          // initialization.
          const std::uint8_t months[12] = {1};
          R.Pack(months, 12);
          R.PackDouble(45000);
        });
        return true;
      case REQUEST_GETDBNAMES:
        C.Reply([](TMORVATMessageCodec& R) {
          R.PackInteger(2);
          R.PackString("kunder");
          // The literal is split because b is a hexadecimal digit: written in one piece, the
          // escape would take it in as part of the character's number.
          R.PackString("\xE6" "ble");
        });
        return true;
      case REQUEST_GETDBUSER:
        // Steps over the database name and the user name; the reply is the same for any pair.
        codec.SkipUnpack();
        codec.SkipUnpack();
        C.Reply([](TMORVATMessageCodec& R) { R.PackInteger(0x201); });
        return true;
      case REQUEST_GETCONFIG:
        C.Reply([](TMORVATMessageCodec& R) {
          R.PackBoolean(false);
          // The five words are the maximum of connections, the connect time-out, the dead session
          // interval, its expiry and the maximum of dead sessions. 43200 is above 32767, so
          // reading it as a signed 16-bit number would turn it negative.
          for (const std::uint16_t w : {1024, 300, 30, 43200, 64})
            R.PackWord(w);
          R.PackString("/tmp");
          // Each address list is a count followed by that many texts: one authorized address, then
          // a count of 0 for the blocked ones.
          R.PackInteger(1);
          R.PackString("*");
          R.PackInteger(0);
        });
        return true;
      default:
        C.Reply();
        return true;
    }
  }

  // Builds the session on first use and leaves it closed, so each test decides whether to open it.
  // The port can be read here because FServer already exists by the time a test body runs.
  TMORVATSession& Session() {
    if (FSession == nullptr) {
      FSession = std::make_unique<TMORVATSession>(nullptr);
      FSession->SetSessionName(U("Admin"));
      FSession->SetSessionType(stRemote);
      FSession->SetRemotePort(FServer.Port());
      FSession->SetRemoteUser(U("Admin"));
      FSession->SetRemotePassword(U("pw"));
      FSession->SetRemotePing(false);
    }
    return *FSession;
  }
  void TearDown() override {
    // The session goes first, while FServer still exists to take its closing traffic, and before
    // the base fixture cleans up.
    FSession.reset();
    mtest::ComponentsTest::TearDown();
  }

  // The order of these members matters. The handler inside FServer writes to FEvent, so FEvent
  // must be built before the server and destroyed after it.
  TBytes FEvent;
  TScriptedServer FServer;
  std::unique_ptr<TMORVATSession> FSession;
};

TEST_F(SessionAdministrationTest, TheSessionMustBeActive) {
  rtl::TWideStringList list;
  TMORVATSession& session = Session();
  EXPECT_EQ(DatabaseErrorOf([&] { session.GetRemoteUserNames(list); }), SessionInactive);
  EXPECT_EQ(DatabaseErrorOf([&] { session.GetRemoteServerName(); }), SessionInactive);
  EXPECT_EQ(DatabaseErrorOf([&] { session.StopRemoteServer(); }), SessionInactive);
  // No request at all has arrived, so the check comes before anything is sent.
  EXPECT_TRUE(FServer.Codes().empty());
}

// A local session sends nothing: lists come back empty, outputs stay.
TEST_F(SessionAdministrationTest, ALocalSessionSendsNothing) {
  // Uses the default session and never calls Session(), so no remote session is created in this
  // test.
  TMORVATSession& session = *GetDefaultSession();
  session.Open();
  rtl::TWideStringList list;
  list.Add(u"old");
  session.GetRemoteDatabaseNames(list);
  EXPECT_EQ(list.Count(), 0);
  std::u16string text = u"kept";
  bool flag = true;
  std::uint16_t word = 9;
  session.GetRemoteUser(u"Admin", text, text, flag, word);
  EXPECT_EQ(text, u"kept");
  EXPECT_EQ(word, 9);
  EXPECT_EQ(session.GetRemoteServerName(), u"");
  EXPECT_EQ(session.GetRemoteEngineVersion(), u"");
  EXPECT_EQ(session.GetRemoteSessionCount(), 0);
}

TEST_F(SessionAdministrationTest, TheSessionsFamilyConvertsAsItSends) {
  TMORVATSession& session = Session();
  session.Open();
  EXPECT_EQ(session.GetRemoteEngineVersion(), u"4.51 Build 1");

  TEventDays days{};
  days[6] = true;
  TEventMonths months{};
  session.AddRemoteEvent(u"nat", u"", rtWeekly, 0, 0, 0, 0, 0, days, md1st, wdSaturday, months);
  ASSERT_FALSE(FEvent.empty());
  // Run type, then after four dates, the interval and the days: day of
  // month 1 and day of week 7.
  const TBytes tail(FEvent.end() - 4 - 12 - 5 - 5, FEvent.end() - 4 - 12);
  // Each parameter is a 4-byte length, low byte first, and then its bytes. Counted from the end,
  // the months take 4 + 12 bytes and the two days 4 + 1 each, so these ten bytes hold length 1
  // with value 1, then length 1 with value 7.
  EXPECT_EQ(tail, Hex({1, 0, 0, 0, 1, 1, 0, 0, 0, 7}));
  // The name takes 4 + 3 bytes and the empty description just its length of 4, so the run type
  // starts at offset 11: length 1, then 3 for rtWeekly.
  EXPECT_EQ(TBytes(FEvent.begin() + 11, FEvent.begin() + 16), Hex({1, 0, 0, 0, 3}));

  std::u16string description;
  TEventRunType runType = rtOnce;
  double startDate = -1, endDate = -1, startTime = -1, endTime = -1, lastRun = -1;
  std::uint16_t interval = 1;
  TEventDayOfMonth dayOfMonth = md1st;
  TEventDayOfWeek dayOfWeek = wdMonday;
  session.GetRemoteEvent(u"nat", description, runType, startDate, endDate, startTime, endTime,
                         interval, days, dayOfMonth, dayOfWeek, months, lastRun);
  EXPECT_EQ(description, u"Backup");
  EXPECT_EQ(runType, rtDaily);
  EXPECT_EQ(endTime, 0.75);
  EXPECT_EQ(days, (TEventDays{false, true, false, false, false, false, true}));
  EXPECT_EQ(dayOfMonth, mdLastDayOfWeek);
  // A stored 0 is out of range: it comes back as 255 and would go as 0.
  EXPECT_EQ(dayOfWeek, TEventDayOfWeek(255));
  EXPECT_TRUE(months[0]);
  EXPECT_EQ(lastRun, 45000);

  session.AddRemoteDatabaseUser(u"kunder", u"clerk", RightOf(drRead) | RightOf(drBackup));
  // Searches the recorded requests by code, since opening the session and the event calls have
  // left others there. With several matches the last one would win.
  const TBytes rights = [&] {
    TBytes params;
    for (const mtest::TScriptedRequest& request : FServer.Requests())
      if (request.Code == REQUEST_ADDDBUSER) params = request.Params;
    return params;
  }();
  // Must stop the test if it fails, because the next line steps back 8 bytes from the end.
  ASSERT_GE(rights.size(), 8u);
  // The rights are the last parameter: length 4, then 0x201 with the low byte first, 01 02 00 00.
  EXPECT_EQ(TBytes(rights.end() - 8, rights.end()), Hex({4, 0, 0, 0, 0x01, 0x02, 0, 0}));
  TDatabaseRights read = 0;
  session.GetRemoteDatabaseUser(u"kunder", u"clerk", read);
  EXPECT_EQ(read, RightOf(drRead) | RightOf(drBackup));

  rtl::TWideStringList list, blocked;
  list.Add(u"old");
  session.GetRemoteDatabaseNames(list);
  EXPECT_EQ(Strings(list), (std::vector<std::u16string>{u"kunder", u"\u00E6ble"}));
  blocked.Add(u"old");
  bool deny = true;
  std::uint16_t maxConnections = 0, timeout = 0, sweep = 0, expires = 0, maxDead = 0;
  std::u16string folder;
  session.GetRemoteConfig(deny, maxConnections, timeout, sweep, expires, maxDead, folder, list,
                          blocked);
  EXPECT_EQ(Strings(list), (std::vector<std::u16string>{u"*"}));
  // A count of 0 must still empty the list, although there is no entry to add.
  EXPECT_EQ(blocked.Count(), 0);
  EXPECT_EQ(expires, 43200);
  EXPECT_EQ(folder, u"/tmp");
  EXPECT_THAT(mtest::ConvertErrorOf([&] { session.DeleteRemoteUser(u"\u03A9"); }),
              testing::HasSubstr("UserName"));
  // The last request is still the one for the settings, so the refused name was caught before
  // anything was sent.
  EXPECT_EQ(FServer.Codes().back(), REQUEST_GETCONFIG);
}

}  // namespace
}  // namespace morvat::server_administration_test
