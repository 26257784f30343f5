/*
 * Drives session components against the engine in this process and checks both the component and
 * the session manager behind it. A session gets its manager when it is activated: settings made
 * before are handed over then, later ones go straight through, and some are refused while it is
 * active. The tests then follow names, passwords and the databases opened through a session,
 * including how temporary databases are counted and removed. The default session and the engine
 * component belong to the fixture and are shared within a test, so what one step leaves active or
 * registered affects the next.
 */
#include "engine/components/session_component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/components/components_test_fixture.h"
#include "engine/components/database_component.h"
#include "engine/remote/socket_wrapper.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/session_manager.h"
#include "platform/dataset/connection.h"
#include "platform/rtl/strings.h"

namespace {

using namespace morvat;
using mtest::ConvertErrorOf;
using mtest::DatabaseErrorOf;
using mtest::EngineErrorOf;
using mtest::U;

class SessionTest : public mtest::ComponentsTest {
 protected:
  // The session managers the engine has.
  static int EngineSessions() {
    // The list is locked only for the count, and unlocked before returning; nothing between the
    // two may leave early.
    Engine().LockSessionList();
    const int count = Engine().SessionManagerList().Count();
    Engine().UnlockSessionList();
    return count;
  }
};

TEST_F(SessionTest, ActivationStartsTheEngineAndTheDefaultSessionFirst) {
  std::vector<std::string> events;
  Instance().OnStartup = [&](dataset::TObject*) { events.push_back("engine"); };
  DefaultSession().OnStartup = [&](dataset::TObject*) { events.push_back("Default"); };
  TMORVATSession session(nullptr);
  session.SetSessionName(U("Kasse"));
  // The handler runs when the engine is already active but the default session is not. That is why
  // the expected order is engine, Kasse, Default, although the default session is complete before
  // SetActive returns.
  session.OnStartup = [&](dataset::TObject* Sender) {
    EXPECT_EQ(Sender, &session);
    EXPECT_TRUE(Instance().Active());
    EXPECT_FALSE(DefaultSession().Active());
    events.push_back("Kasse");
  };
  session.SetActive(true);
  EXPECT_THAT(events, testing::ElementsAre("engine", "Kasse", "Default"));
  EXPECT_TRUE(DefaultSession().Active());
  // The manager's name is the session name, an underscore and a number; -1 is what SessionNumber
  // gives for a session without an automatic name.
  EXPECT_EQ(DefaultSession().Handle()->Name(), "Default_-1");
  EXPECT_EQ(session.Handle()->Name(), "Kasse_-1");
  EXPECT_EQ(EngineSessions(), 2);
}

TEST_F(SessionTest, SettingsReachTheSessionManager) {
  TMORVATSession session(nullptr);
  session.SetSessionName(U("Kasse"));
  session.SetPrivateDir(Folder());
  session.SetStrictChangeDetection(true);
  session.SetForceBufferFlush(true);
  session.SetLockRetryCount(3);
  session.SetLockWaitTime(25);
  session.SetLockProtocol(lpOptimistic);
  session.SetProgressSteps(40);
  session.SetActive(true);
  // The reference is good only while the session stays active, so the live changes below are all
  // made without closing it.
  TMORVATSessionManager& m = *session.Handle();
  // The folder was set without a trailing slash, and the manager holds it with one.
  EXPECT_EQ(m.PrivateDirectory(), Dir() + "/");
  EXPECT_TRUE(m.StrictChangeDetection());
  EXPECT_TRUE(m.ForceBufferFlush());
  EXPECT_EQ(m.LockRetries(), 3);
  EXPECT_EQ(m.LockWait(), 25);
  EXPECT_EQ(m.LockProtocol(), lpOptimistic);
  EXPECT_EQ(m.Progress(), 40);
  EXPECT_TRUE(m.InsideEngine());

  // Live settings reach it at once.
  session.SetLockRetryCount(9);
  session.SetLockWaitTime(50);
  session.SetLockProtocol(lpPessimistic);
  session.SetStrictChangeDetection(false);
  session.SetForceBufferFlush(false);
  session.SetPrivateDir(U(Dir() + "/sub"));
  EXPECT_EQ(m.LockRetries(), 9);
  EXPECT_EQ(m.LockWait(), 50);
  EXPECT_EQ(m.LockProtocol(), lpPessimistic);
  EXPECT_FALSE(m.StrictChangeDetection());
  EXPECT_FALSE(m.ForceBufferFlush());
  EXPECT_EQ(m.PrivateDirectory(), Dir() + "/sub/");
  // Out of range: ignored or raised to the floor.
  session.SetProgressSteps(150);
  // 150 is no percentage and is dropped, leaving 40 in both places. 100 is the highest value tried
  // that is taken.
  EXPECT_EQ(session.ProgressSteps(), 40);
  EXPECT_EQ(m.Progress(), 40);
  session.SetProgressSteps(100);
  EXPECT_EQ(m.Progress(), 100);
  session.SetRemoteTimeout(10);
  // Too low a value is raised, not refused: 10 becomes 60 and a ping interval of 5 becomes 30,
  // while a timeout of 90 is kept.
  EXPECT_EQ(session.RemoteTimeout(), 60);
  session.SetRemoteTimeout(90);
  EXPECT_EQ(session.RemoteTimeout(), 90);
  session.SetRemotePingInterval(5);
  EXPECT_EQ(session.RemotePingInterval(), 30);
}

TEST_F(SessionTest, InactiveOnlySettingsRaiseOnAnActiveSession) {
  TMORVATSession& s = DefaultSession();
  s.SetActive(true);
  const char* const active = "Cannot perform this operation on an active session";
  EXPECT_EQ(DatabaseErrorOf([&] { s.SetRemoteHost(U("vaert")); }), active);
  EXPECT_EQ(DatabaseErrorOf([&] { s.SetSessionType(stRemote); }), active);
  EXPECT_EQ(DatabaseErrorOf([&] { s.SetRemotePort(1); }), active);
  EXPECT_EQ(DatabaseErrorOf([&] { s.SetRemoteUser(U("bruger")); }), active);
  EXPECT_EQ(DatabaseErrorOf([&] { s.SetSessionName(U("Anden")); }), active);
  // The values held raise nothing.
  EXPECT_EQ(DatabaseErrorOf([&] { s.SetRemoteHost(u""); }), "");
  EXPECT_EQ(DatabaseErrorOf([&] { s.SetRemoteAddress(U("127.0.0.1")); }), "");
  EXPECT_EQ(DatabaseErrorOf([&] { s.SetSessionType(stLocal); }), "");
  // The refused SetRemoteHost above must not have changed the value either.
  EXPECT_TRUE(s.RemoteHost().empty());
}

TEST_F(SessionTest, AFailedActivationLeavesNoSessionManager) {
  TMORVATSession unnamed(nullptr);
  EXPECT_EQ(DatabaseErrorOf([&] { unnamed.SetActive(true); }), "Session name is missing");
  EXPECT_FALSE(unnamed.Active());
  // The missing name is found before anything starts: not even the default session has a manager,
  // unlike after the failed connection below.
  EXPECT_EQ(EngineSessions(), 0);

  // A remote session whose server does not answer: the engine's connection
  // error, naming the host (else the address).
  int closedPort = 0;
  {
    // Port 0 lets the system pick a free one. The listener is closed at the end of this block,
    // which leaves a port number where nothing is expected to answer.
    TMORVATSocketWrapper listener;
    listener.Listen("", "127.0.0.1", "", 0);
    closedPort = listener.LocalPort();
  }
  TMORVATSession remote(nullptr);
  remote.SetSessionName(U("Fjern"));
  remote.SetSessionType(stRemote);
  remote.SetRemotePort(closedPort);
  int shutdowns = 0;
  remote.OnShutdown = [&](dataset::TObject*) { ++shutdowns; };
  try {
    remote.SetActive(true);
    // Reached only if the activation wrongly succeeds; FAIL ends the test by returning, so the
    // handler below does not catch it.
    FAIL() << "no exception";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), ErrConnectFailed);
    EXPECT_EQ(E.ErrorRemoteName(), "127.0.0.1");
  }
  EXPECT_FALSE(remote.Active());
  // The shutdown event comes once even though the session never became active, so a handler cannot
  // take it as proof of an earlier success.
  EXPECT_EQ(shutdowns, 1);
  // Only the default session, started first, remains.
  EXPECT_EQ(EngineSessions(), 1);
  remote.SetRemoteHost(U("localhost"));
  try {
    remote.SetActive(true);
    FAIL() << "no exception";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorRemoteName(), "localhost");
  }
}

TEST_F(SessionTest, NamesAreUniqueAndAutomaticNamesFollowTheComponent) {
  TMORVATSession other(nullptr);
  // The existing name is Default, so the comparison ignores case, and the message quotes the name
  // as it was given.
  EXPECT_EQ(DatabaseErrorOf([&] { other.SetSessionName(U("DEFAULT")); }),
            "Session name 'DEFAULT' already exists");
  EXPECT_TRUE(other.SessionName().empty());
  EXPECT_THAT(ConvertErrorOf([&] { other.SetSessionName(u"\u0416"); }),
              testing::HasSubstr("SessionName"));

  dataset::TComponent form(nullptr);
  // The form owns what is made here and frees it, so the bare pointers need no delete.
  auto* session = new TMORVATSession(&form);
  session->SetName(u"Session1");
  auto* database = new TMORVATDatabase(&form);
  session->SetAutoSessionName(true);
  // The suffix is 1 while the session number is 0, so the two must not be taken for the same
  // value.
  EXPECT_EQ(session->SessionName(), u"Session1_1");
  EXPECT_EQ(session->SessionNumber(), 0);
  // The database was made before the automatic name was turned on, yet it is bound to the session
  // through their common owner.
  EXPECT_EQ(database->SessionName(), u"Session1_1");
  EXPECT_EQ(database->Session(), session);
  EXPECT_EQ(DatabaseErrorOf([&] { session->SetSessionName(U("Manuel")); }),
            "Session1: Cannot perform this operation on the active auto-session");
  session->SetName(u"Kasse");
  // The name is derived from the component's, so renaming the component renames the session and
  // keeps the suffix.
  EXPECT_EQ(session->SessionName(), u"Kasse_1");
  // A database made later in the owner binds to the automatic session.
  auto* later = new TMORVATDatabase(&form);
  EXPECT_EQ(later->Session(), session);
  // The constructor itself refuses a second session beside an automatic one. As it throws, the
  // language frees the memory and there is no object to delete.
  EXPECT_EQ(DatabaseErrorOf([&] { new TMORVATSession(&form); }),
            "This auto-session already exists");

  dataset::TComponent second(nullptr);
  auto* one = new TMORVATSession(&second);
  auto* two = new TMORVATSession(&second);
  // The rule also works from the other side: with two sessions in one owner, neither can become
  // automatic.
  EXPECT_EQ(DatabaseErrorOf([&] { two->SetAutoSessionName(true); }),
            "The active auto-session can be the only active session");
  (void)one;

  session->SetAutoSessionName(false);
  EXPECT_EQ(session->SessionNumber(), -1);
  // Turning the automatic name off gave number 0 back, so it is the next one handed out.
  EXPECT_EQ(Instance().AllocateSessionNumber(), 0);
}

TEST_F(SessionTest, PasswordsNeedAnActiveSessionAndOpenEncryptedTables) {
  TMORVATSession& s = DefaultSession();
  const char* const inactive = "Cannot perform this operation on an inactive session";
  EXPECT_EQ(DatabaseErrorOf([&] { s.AddPassword(u"hemmelig"); }), inactive);
  EXPECT_EQ(DatabaseErrorOf([&] { s.RemovePassword(u"hemmelig"); }), inactive);
  EXPECT_EQ(DatabaseErrorOf([&] { s.RemoveAllPasswords(); }), inactive);

  // Connecting also leaves the default session active, which the password calls below need.
  TMORVATDatabase& db = Connected();
  MakeTable(*db.Handle(), "Hemmelig", {5}, "hemmelig");
  // The session must hold no password here, or the first open would succeed and prove nothing.
  s.RemoveAllPasswords();
  const auto open = [&] { return Amounts(*db.Handle(), "Hemmelig"); };
  EXPECT_EQ(EngineErrorOf(open), ErrPasswordRequired);
  s.AddPassword(u"hemmelig");
  EXPECT_EQ(open(), std::vector<std::int32_t>{5});
  s.RemovePassword(u"hemmelig");
  EXPECT_EQ(EngineErrorOf(open), ErrPasswordRequired);

  // OnPassword adds it (through the framework's session interface) and
  // goes on; without adding it the open fails.
  int asked = 0;
  s.OnPassword = [&](dataset::TObject* Sender, bool& Continue) {
    ++asked;
    EXPECT_EQ(Sender, &s);
    // Continue arrives as false, so a handler that does nothing declines.
    EXPECT_FALSE(Continue);
    // The password is added only on the first call. If the open asked again in spite of it, the
    // count below would show more than 1.
    if (asked == 1) static_cast<dataset::IDBSession&>(s).AddPassword(u"hemmelig");
    Continue = true;
  };
  EXPECT_EQ(open(), std::vector<std::int32_t>{5});
  EXPECT_EQ(asked, 1);
  s.RemovePassword(u"hemmelig");
  s.OnPassword = [&](dataset::TObject*, bool& Continue) { Continue = false; };
  EXPECT_EQ(EngineErrorOf(open), ErrPasswordRequired);
  // A password the code page lacks is refused, never a "?" in its place.
  EXPECT_THAT(ConvertErrorOf([&] { s.AddPassword(u"hemmelig\u0101"); }),
              testing::HasSubstr("Password"));
  // The count covers both cases: the earlier password was removed, and the refused one was not
  // stored in an altered form.
  EXPECT_EQ(s.Handle()->PasswordCount(), 0);

  // Without a handler: the installed password dialog, else no.
  s.OnPassword = nullptr;
  EXPECT_FALSE(s.GetPassword());
  dataset::SetPasswordDialog([](dataset::IDBSession& Session) {
    Session.AddPassword(u"hemmelig");
    return true;
  });
  EXPECT_EQ(open(), std::vector<std::int32_t>{5});
  // The dialog is not tied to one session, so it is taken away again before other tests run.
  dataset::SetPasswordDialog(nullptr);
}

TEST_F(SessionTest, OpenDatabaseCountsOneComponentPerName) {
  TMORVATSession& s = DefaultSession();
  const std::u16string folder = Folder();
  // A folder path serves as the name when no database component has it; the component made for it
  // is temporary and owned by the session.
  TMORVATDatabase* first = s.OpenDatabase(folder);
  TMORVATDatabase* again = s.OpenDatabase(folder);
  EXPECT_EQ(first, again);
  EXPECT_EQ(first->RefCount(), 2);
  EXPECT_TRUE(first->Temporary());
  EXPECT_EQ(first->Directory(), folder);
  EXPECT_EQ(first->Owner(), &s);
  s.CloseDatabase(first);
  s.CloseDatabase(first);
  // Two opens and two closes bring the count to 0, but the connection is kept for reuse until
  // DropConnections. After that call the pointer must not be used.
  EXPECT_TRUE(first->Connected());
  EXPECT_EQ(first->RefCount(), 0);
  EXPECT_EQ(s.DatabaseCount(), 1);
  s.DropConnections();
  EXPECT_EQ(s.DatabaseCount(), 0);

  // Now the last close removes the component at once. Two opens of Memory, matched without regard
  // to case, make a count of 2: the first close leaves the database, the second takes it away and
  // the pointer with it.
  s.KeepConnections = false;
  TMORVATDatabase* memory = s.OpenDatabase(u"Memory");
  EXPECT_TRUE(memory->Directory().empty());
  EXPECT_TRUE(memory->Handle()->InMemory());
  EXPECT_EQ(s.OpenDatabase(u"MEMORY"), memory);
  s.CloseDatabase(memory);
  EXPECT_EQ(s.DatabaseCount(), 1);
  s.CloseDatabase(memory);
  EXPECT_EQ(s.DatabaseCount(), 0);
  EXPECT_FALSE(s.Handle()->HasOpenDirectories());
}

TEST_F(SessionTest, TableNamesOfAnEmptyFolderLeaveNothingOpen) {
  TMORVATSession& s = DefaultSession();
  rtl::TWideStringList names;
  // An old entry shows that the list is emptied even when there are no tables to put in it.
  names.Add(u"stale");
  s.GetTableNames(Folder(), names);
  EXPECT_EQ(names.Count(), 0);
  EXPECT_EQ(s.DatabaseCount(), 0);
  EXPECT_FALSE(s.Handle()->HasOpenDirectories());

  TMORVATDatabase& db = Connected();
  MakeTable(*db.Handle(), "Kunder", {1});
  MakeTable(*db.Handle(), "Fakturaer", {2});
  // Data is the name of the connected component, so it is used for the listing and must be left
  // connected, with its count back at 0.
  s.GetTableNames(u"Data", names);
  // The order of the listing is not part of the test, so the names are sorted before they are
  // compared.
  names.Sort();
  EXPECT_EQ(names.Text(), u"Fakturaer\r\nKunder\r\n");
  EXPECT_TRUE(db.Connected());
  EXPECT_EQ(db.RefCount(), 0);
  rtl::TWideStringList databases;
  s.GetDatabaseNames(databases);
  EXPECT_EQ(databases.Text(), u"Data\r\n");
}

TEST_F(SessionTest, AMissingFolderRaisesTheEnginesErrorAndMakesNothing) {
  TMORVATSession& s = DefaultSession();
  const std::u16string missing = U(Dir() + "/mangler");
  EXPECT_EQ(EngineErrorOf([&] { s.OpenDatabase(missing); }), ErrFileNotFound);
  // The component made for the attempt has to go when its open fails, or the session would keep a
  // database that cannot be used.
  EXPECT_EQ(s.DatabaseCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/mangler"));
}

}  // namespace
