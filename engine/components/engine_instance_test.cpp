/*
 * Runs the engine instance through the engine components that share it: settings and their limits,
 * activation and shutdown, lifetime, locale calls, full-text words and sessions. Most settings
 * tests write through the default engine component, then read the result both from the component
 * and from the engine manager below it, so that a value held by one but not handed to the other
 * shows up. Starting comes either from the engine component, from the instance, or from activating
 * a session, and stopping runs back through sessions to the engine manager. Tests about lifetime
 * delete the default engine and count on the Get functions to make a new one when asked.
 */
#include "engine/components/engine_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/components/components_test_fixture.h"
#include "engine/components/components_unit.h"
#include "engine/components/engine_component.h"
#include "engine/components/session_component.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/strings.h"

namespace {

using namespace morvat;
using mtest::ConvertErrorOf;
using mtest::DatabaseErrorOf;
using mtest::U;

// Adds only a shorthand for the default engine component. DefaultEngine() asks for the component
// on each call and keeps no pointer, so it still works after a test has deleted the engine; a
// reference taken from it before such a delete must not be used afterwards.
class EngineInstanceTest : public mtest::ComponentsTest {
 protected:
  TMORVATEngine& DefaultEngine() { return *GetDefaultEngine(); }
};

// Narrows the framework's UTF-16 text so that it can be compared with the engine manager's narrow
// strings and plain literals. The expected texts compared through it here are ASCII; texts with
// other letters are compared as UTF-16 directly.
std::string Text(const std::u16string& Value) {
  return rtl::WideToAnsi(Value);
}

// Every setting's default as the engine component shows it, and, for those
// handed on, the engine manager's value (which the instance never pushes:
// the two start alike).
TEST_F(EngineInstanceTest, EverySettingStartsAtItsDefaultAsTheEngineManagerDoes) {
  TMORVATEngine& e = DefaultEngine();
  const TMORVATEngineManager& m = Engine();
  // Each value is held as text so that flags, numbers, enumerations and strings fit one table.
  // Value and EngineValue are read while the table is built, so they are a snapshot taken before
  // the loop checks anything.
  struct TCase {
    const char* Setting;
    std::string Value;
    std::string Expected;
    std::string EngineValue;  // empty: not handed on
  };
  // std::to_string takes a bool or a small integer as an int, so false gives "0" and an eight-bit
  // 1 gives "1" rather than a character. That is why EngineType and IsServer() can both be
  // expected as "0": the client type and "not a server" come out alike.
  const auto n = [](auto Value) { return std::to_string(Value); };
  const TCase cases[] = {
      {"Active", n(e.Active()), "0", ""},
      {"EngineVersion", Text(e.EngineVersion()), "4.51 Build 1", ""},
      {"EngineType", n(e.EngineType()), "0", n(m.IsServer())},
      {"EngineSignature", Text(e.EngineSignature()), "MORVATSIGN", m.Signature()},
      {"FilterRecordCounts", n(e.FilterRecordCounts()), "1", ""},
      {"LockFileName", Text(e.LockFileName()), "morvat.lck", ""},
      {"MaxTableDataBufferSize", n(e.MaxTableDataBufferSize()), "32768", n(m.MaxDataBufferSize())},
      {"MaxTableDataBufferCount", n(e.MaxTableDataBufferCount()), "8192",
       n(m.MaxDataBufferCount())},
      {"MaxTableIndexBufferSize", n(e.MaxTableIndexBufferSize()), "65536",
       n(m.MaxIndexBufferSize())},
      {"MaxTableIndexBufferCount", n(e.MaxTableIndexBufferCount()), "8192",
       n(m.MaxIndexBufferCount())},
      {"MaxTableBlobBufferSize", n(e.MaxTableBlobBufferSize()), "32768", n(m.MaxBlobBufferSize())},
      {"MaxTableBlobBufferCount", n(e.MaxTableBlobBufferCount()), "8192",
       n(m.MaxBlobBufferCount())},
      {"TableDataExtension", Text(e.TableDataExtension()), ".dat", m.DataExtension()},
      {"TableIndexExtension", Text(e.TableIndexExtension()), ".idx", m.IndexExtension()},
      {"TableBlobExtension", Text(e.TableBlobExtension()), ".blb", m.BlobExtension()},
      {"TableDataBackupExtension", Text(e.TableDataBackupExtension()), ".dbk",
       m.DataBackupExtension()},
      {"TableIndexBackupExtension", Text(e.TableIndexBackupExtension()), ".ibk",
       m.IndexBackupExtension()},
      {"TableBlobBackupExtension", Text(e.TableBlobBackupExtension()), ".bbk",
       m.BlobBackupExtension()},
      {"TableDataUpgradeExtension", Text(e.TableDataUpgradeExtension()), ".dup",
       m.DataUpgradeExtension()},
      {"TableIndexUpgradeExtension", Text(e.TableIndexUpgradeExtension()), ".iup",
       m.IndexUpgradeExtension()},
      {"TableBlobUpgradeExtension", Text(e.TableBlobUpgradeExtension()), ".bup",
       m.BlobUpgradeExtension()},
      {"TableDataTempExtension", Text(e.TableDataTempExtension()), ".dat", m.DataTempExtension()},
      {"TableIndexTempExtension", Text(e.TableIndexTempExtension()), ".idx",
       m.IndexTempExtension()},
      {"TableBlobTempExtension", Text(e.TableBlobTempExtension()), ".blb", m.BlobTempExtension()},
      {"CreateTempTablesInDatabase", n(e.CreateTempTablesInDatabase()), "0",
       n(m.TempTablesInDatabase())},
      {"TableFilterIndexThreshhold", n(e.TableFilterIndexThreshhold()), "1",
       n(m.FilterIndexThreshhold())},
      {"TableReadLockTimeout", n(e.TableReadLockTimeout()), "90", n(m.ReadLockTimeout())},
      {"TableWriteLockTimeout", n(e.TableWriteLockTimeout()), "90", n(m.WriteLockTimeout())},
      {"TableTransLockTimeout", n(e.TableTransLockTimeout()), "90", n(m.TransLockTimeout())},
      {"TableMaxReadLockCount", n(e.TableMaxReadLockCount()), "100", n(m.MaxReadLockCount())},
      {"ServerName", Text(e.ServerName()), "MORVATSRV", ""},
      {"ServerDescription", Text(e.ServerDescription()), "MORVAT Database Server", ""},
      {"ServerMainAddress", Text(e.ServerMainAddress()), "", ""},
      {"ServerMainPort", n(e.ServerMainPort()), "12005", ""},
      {"ServerMainThreadCacheSize", n(e.ServerMainThreadCacheSize()), "10", ""},
      {"ServerAdminAddress", Text(e.ServerAdminAddress()), "", ""},
      {"ServerAdminPort", n(e.ServerAdminPort()), "12006", ""},
      {"ServerAdminThreadCacheSize", n(e.ServerAdminThreadCacheSize()), "1", ""},
      {"ServerEncryptedOnly", n(e.ServerEncryptedOnly()), "0", ""},
      {"ServerEncryptionPassword", Text(e.ServerEncryptionPassword()), "quintamblor", ""},
      {"ServerConfigFileName", Text(e.ServerConfigFileName()), "morvatsrv.scf", ""},
      {"ServerConfigPassword", Text(e.ServerConfigPassword()), "quintamblor", ""},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the trace names the
  // setting, since both sides of a failure are otherwise bare texts.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Setting);
    EXPECT_EQ(c.Value, c.Expected);
    // An empty text can mark "not handed on" because no setting that is handed on has an empty
    // default.
    if (!c.EngineValue.empty()) {
      EXPECT_EQ(c.EngineValue, c.Expected);
    }
  }
  // The signature is ten characters long by default, and the other signatures set in these tests
  // keep that length.
  EXPECT_EQ(m.Signature().size(), 10u);
}

// Numbers handed on at once: each value's stored result, read back from the
// component and from the engine manager.
TEST_F(EngineInstanceTest, NumbersAreRaisedToTheirFloorsOrRefusedAndHandedOn) {
  TMORVATEngine& e = DefaultEngine();
  const TMORVATEngineManager& m = Engine();
  // One row shape for setters of different widths: the value travels as a 32-bit integer, and the
  // lambdas for eight-bit and sixteen-bit settings cast it down. Handed reads the engine manager,
  // Get the component; both must give Stored.
  struct TCase {
    const char* Setting;
    std::function<void(std::int32_t)> Set;
    std::function<std::int32_t()> Get;
    std::function<std::int32_t()> Handed;
    std::int32_t Value;
    std::int32_t Stored;
  };
  // A value under a floor is raised to it: 8191 becomes 8192, 15 becomes 16, 31 becomes 32, and
  // even -5 becomes 8. The index buffer size has a higher floor than the other two sizes, so 1000
  // becomes 32768 while 40000 stays. The threshold and the read lock count work otherwise: 101
  // leaves 1 and 0 leaves 100, the values held at the start. Those rows must therefore come before
  // the rows that store 100 and 7.
  const TCase cases[] = {
      {"MaxTableIndexBufferSize 1000", [&](std::int32_t V) { e.SetMaxTableIndexBufferSize(V); },
       [&] { return e.MaxTableIndexBufferSize(); }, [&] { return m.MaxIndexBufferSize(); }, 1000,
       32768},
      {"MaxTableIndexBufferSize 40000", [&](std::int32_t V) { e.SetMaxTableIndexBufferSize(V); },
       [&] { return e.MaxTableIndexBufferSize(); }, [&] { return m.MaxIndexBufferSize(); }, 40000,
       40000},
      {"MaxTableDataBufferSize", [&](std::int32_t V) { e.SetMaxTableDataBufferSize(V); },
       [&] { return e.MaxTableDataBufferSize(); }, [&] { return m.MaxDataBufferSize(); }, 100,
       8192},
      {"MaxTableDataBufferCount", [&](std::int32_t V) { e.SetMaxTableDataBufferCount(V); },
       [&] { return e.MaxTableDataBufferCount(); }, [&] { return m.MaxDataBufferCount(); }, 15, 16},
      {"MaxTableIndexBufferCount", [&](std::int32_t V) { e.SetMaxTableIndexBufferCount(V); },
       [&] { return e.MaxTableIndexBufferCount(); }, [&] { return m.MaxIndexBufferCount(); }, -5,
       8},
      {"MaxTableBlobBufferSize", [&](std::int32_t V) { e.SetMaxTableBlobBufferSize(V); },
       [&] { return e.MaxTableBlobBufferSize(); }, [&] { return m.MaxBlobBufferSize(); }, 8191,
       8192},
      {"MaxTableBlobBufferCount", [&](std::int32_t V) { e.SetMaxTableBlobBufferCount(V); },
       [&] { return e.MaxTableBlobBufferCount(); }, [&] { return m.MaxBlobBufferCount(); }, 31, 32},
      {"TableFilterIndexThreshhold 101",
       [&](std::int32_t V) { e.SetTableFilterIndexThreshhold(static_cast<std::uint8_t>(V)); },
       [&] { return e.TableFilterIndexThreshhold(); }, [&] { return m.FilterIndexThreshhold(); },
       101, 1},
      {"TableFilterIndexThreshhold 100",
       [&](std::int32_t V) { e.SetTableFilterIndexThreshhold(static_cast<std::uint8_t>(V)); },
       [&] { return e.TableFilterIndexThreshhold(); }, [&] { return m.FilterIndexThreshhold(); },
       100, 100},
      {"TableMaxReadLockCount 0",
       [&](std::int32_t V) { e.SetTableMaxReadLockCount(static_cast<std::uint16_t>(V)); },
       [&] { return e.TableMaxReadLockCount(); }, [&] { return m.MaxReadLockCount(); }, 0, 100},
      {"TableMaxReadLockCount 7",
       [&](std::int32_t V) { e.SetTableMaxReadLockCount(static_cast<std::uint16_t>(V)); },
       [&] { return e.TableMaxReadLockCount(); }, [&] { return m.MaxReadLockCount(); }, 7, 7},
      {"TableReadLockTimeout",
       [&](std::int32_t V) { e.SetTableReadLockTimeout(static_cast<std::uint16_t>(V)); },
       [&] { return e.TableReadLockTimeout(); }, [&] { return m.ReadLockTimeout(); }, 5, 5},
      {"TableWriteLockTimeout",
       [&](std::int32_t V) { e.SetTableWriteLockTimeout(static_cast<std::uint16_t>(V)); },
       [&] { return e.TableWriteLockTimeout(); }, [&] { return m.WriteLockTimeout(); }, 6, 6},
      {"TableTransLockTimeout",
       [&](std::int32_t V) { e.SetTableTransLockTimeout(static_cast<std::uint16_t>(V)); },
       [&] { return e.TableTransLockTimeout(); }, [&] { return m.TransLockTimeout(); }, 7, 7},
  };
  // The engine stays inactive throughout, since changing settings such as MaxTableDataBufferSize
  // raises once it is active. The manager is read straight after the set, with no activation
  // between, which is what shows that the value is handed on at once.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Setting);
    c.Set(c.Value);
    EXPECT_EQ(c.Get(), c.Stored);
    EXPECT_EQ(c.Handed(), c.Stored);
  }
  // A flag and a text do not fit the table's integer column, so these two are checked by hand, on
  // the engine manager's side only.
  e.SetCreateTempTablesInDatabase(true);
  EXPECT_TRUE(m.TempTablesInDatabase());
  e.SetEngineSignature(U("TESTSIGN01"));
  EXPECT_EQ(m.Signature(), "TESTSIGN01");
}

// The extension rule: a "." before a bare extension; refused values leave
// the held one, in the component and the engine manager alike. The cases
// run in order, each on what the ones before left.
TEST_F(EngineInstanceTest, ExtensionsTakeADotAndRefuseValuesThatMakeTwoFilesOne) {
  // Stored is what both the component and the engine manager must hold after the write, whether
  // the value was taken or refused.
  struct TCase {
    const char* Description;
    TMORVATTableExtension Which;
    const char* Value;
    const char* Stored;
  };
  // The ".bx2" stored by the second row is what the later refused blob rows must still show.
  // Clashes are found without regard to case and after the dot is added: ".DAT" meets the data
  // extension ".dat", and "idx" becomes ".idx", the live index extension. The index's temporary
  // extension can then take ".dbk" although the data backup extension still has it, because the
  // row that tried to change that one was refused. The literal ".d\\t" holds a real backslash, not
  // a tab.
  const TCase cases[] = {
      {"a bare extension gets its dot", teBlob, "bx", ".bx"},
      {"a dotted one is stored as it is", teBlob, ".bx2", ".bx2"},
      {"empty", teBlob, "", ".bx2"},
      {"a dot alone", teBlob, ".", ".bx2"},
      {"a path delimiter", teBlob, "x/y", ".bx2"},
      {"a backslash", teData, ".d\\t", ".dat"},
      {"the data extension for the index", teIndex, ".DAT", ".idx"},
      {"a live one for a backup", teDataBackup, "idx", ".dbk"},
      {"an upgrade one for a live one", teBlob, ".bup", ".bx2"},
      {"a backup one for an upgrade one", teIndexUpgrade, ".Ibk", ".iup"},
      {"two temporary ones alike", teIndexTemp, ".dat", ".idx"},
      {"a temporary one may equal a backup one", teIndexTemp, ".dbk", ".dbk"},
      {"a live one may equal a temporary one", teData, ".tmp", ".tmp"},
  };
  // Covers just the kinds the cases use. Any other kind yields "?", which no row expects, so a new
  // row without a branch here fails instead of passing unnoticed. The return type is written out
  // because the branches mix strings with a literal.
  const auto read = [this](TMORVATTableExtension Which) -> std::u16string {
    TMORVATEngine& e = DefaultEngine();
    switch (Which) {
      case teData:
        return e.TableDataExtension();
      case teIndex:
        return e.TableIndexExtension();
      case teBlob:
        return e.TableBlobExtension();
      case teDataBackup:
        return e.TableDataBackupExtension();
      case teIndexUpgrade:
        return e.TableIndexUpgradeExtension();
      case teIndexTemp:
        return e.TableIndexTempExtension();
      default:
        return u"?";
    }
  };
  // The setters are called through return so that each branch ends the lambda. FAIL() needs a
  // function returning void, which this lambda is, and it leaves only the lambda: the loop below
  // goes on to its own checks. A row of a new kind needs a branch both here and in the reader.
  const auto write = [this](TMORVATTableExtension Which, const std::u16string& Value) {
    TMORVATEngine& e = DefaultEngine();
    switch (Which) {
      case teData:
        return e.SetTableDataExtension(Value);
      case teIndex:
        return e.SetTableIndexExtension(Value);
      case teBlob:
        return e.SetTableBlobExtension(Value);
      case teDataBackup:
        return e.SetTableDataBackupExtension(Value);
      case teIndexUpgrade:
        return e.SetTableIndexUpgradeExtension(Value);
      case teIndexTemp:
        return e.SetTableIndexTempExtension(Value);
      default:
        FAIL();
    }
  };
  // A refusal is silent: the write is not wrapped in an error check, so a setter that raised would
  // end the test. Refusals show only in the value left behind.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Description);
    write(c.Which, U(c.Value));
    EXPECT_EQ(Text(read(c.Which)), c.Stored);
    // Reads the same kind of extension from the engine manager, so a value refused by the
    // component but still passed down would be caught.
    EXPECT_EQ(EngineTableExtension(Engine(), c.Which), c.Stored);
  }
}

// Each setting is tried twice on an active engine: a new value must raise, and the value already
// held must pass without an error. Code that writes back unchanged settings can therefore run
// while the engine is active.
TEST_F(EngineInstanceTest, InactiveOnlySettingsRaiseWhileActiveUnlessTheValueIsHeld) {
  TMORVATEngine& e = DefaultEngine();
  e.SetActive(true);
  // Change sets a value that differs from the held one. Keep sets the held one, either read back
  // first or written as the default that this test has left in place.
  struct TCase {
    const char* Setting;
    std::function<void()> Change;
    std::function<void()> Keep;
  };
  const TCase cases[] = {
      {"LockFileName", [&] { e.SetLockFileName(U("x.lck")); },
       [&] { e.SetLockFileName(e.LockFileName()); }},
      {"MaxTableDataBufferSize", [&] { e.SetMaxTableDataBufferSize(9000); },
       [&] { e.SetMaxTableDataBufferSize(32768); }},
      {"TableDataExtension", [&] { e.SetTableDataExtension(U(".d")); },
       [&] { e.SetTableDataExtension(U(".dat")); }},
      {"EngineType", [&] { e.SetEngineType(etServer); }, [&] { e.SetEngineType(etClient); }},
      {"TableMaxReadLockCount", [&] { e.SetTableMaxReadLockCount(5); },
       [&] { e.SetTableMaxReadLockCount(100); }},
      {"ServerMainPort", [&] { e.SetServerMainPort(1); }, [&] { e.SetServerMainPort(12005); }},
      {"EngineSignature", [&] { e.SetEngineSignature(U("OTHERSIGN1")); },
       [&] { e.SetEngineSignature(U("MORVATSIGN")); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Setting);
    // Change runs before Keep on purpose. Had a refused change been stored after all, say 9000 for
    // the data buffer size, Keep's 32768 would itself be a change and would raise. An empty text
    // from DatabaseErrorOf means that nothing was raised.
    EXPECT_EQ(DatabaseErrorOf(c.Change), "Cannot perform this operation when the engine is active");
    EXPECT_EQ(DatabaseErrorOf(c.Keep), "");
  }
  // Looks directly at one setting, to show that the refused 9000 left the old value.
  EXPECT_EQ(e.MaxTableDataBufferSize(), 32768);
  // Any time: the filter record counts.
  e.SetFilterRecordCounts(false);
  // This one takes a new value although the engine is still active, unlike those in the table.
  EXPECT_FALSE(e.FilterRecordCounts());
}

TEST_F(EngineInstanceTest, TextsWindows1252LacksAreRefusedNamingTheSetting) {
  TMORVATEngine& e = DefaultEngine();
  // The whole message is compared once, with setting, code point and code page; the checks after
  // it look only for the part that differs.
  EXPECT_EQ(ConvertErrorOf([&] { e.SetLockFileName(u"l\u03A9ck"); }),
            "The value of LockFileName holds the character U+03A9, which Windows-1252 lacks");
  // The refusal comes before anything is stored, so the old name stands.
  EXPECT_EQ(Text(e.LockFileName()), "morvat.lck");
  EXPECT_THAT(ConvertErrorOf([&] { e.SetTableBlobExtension(u".b\u0142b"); }),
              testing::HasSubstr("TableBlobExtension"));
  // The refused extension has not reached the engine manager either.
  EXPECT_EQ(Engine().BlobExtension(), ".blb");
  // A character beyond the basic plane is one character, refused as one.
  EXPECT_THAT(ConvertErrorOf([&] { e.SetServerName(u"S\U0001F600"); }),
              testing::HasSubstr("U+1F600"));
  // What the code page has passes: the euro sign and the Danish letters.
  e.SetServerDescription(u"\u20AC \u00E6\u00F8\u00E5");
  // Compared as UTF-16, so the check covers the way into the code page and back again.
  EXPECT_EQ(e.ServerDescription(), u"\u20AC \u00E6\u00F8\u00E5");
}

// ---------------------------------------------------------------------------
// One instance behind every engine component

TEST_F(EngineInstanceTest, ASecondEngineComponentSharesTheInstanceAndLeavesItAlone) {
  TMORVATEngineInstance* instance = GetEngineInstance();
  // 100 differs from the default of 8192, so a second component that reset the shared settings
  // would be noticed.
  DefaultEngine().SetMaxTableDataBufferCount(100);
  {
    // The inner scope destroys the second component before the checks below, which then show that
    // its going took neither the instance nor the setting with it.
    TMORVATEngine second(nullptr);
    EXPECT_EQ(&second.Instance(), instance);
    EXPECT_EQ(second.MaxTableDataBufferCount(), 100);
    // The one session is the default session; another engine component adds none.
    EXPECT_EQ(second.SessionCount(), 1);
  }
  EXPECT_EQ(GetEngineInstance(), instance);
  EXPECT_EQ(DefaultEngine().MaxTableDataBufferCount(), 100);
  EXPECT_EQ(Instance().SessionCount(), 1);
  EXPECT_EQ(Engine().MaxDataBufferCount(), 100);
}

TEST_F(EngineInstanceTest, TheLastEngineComponentFreesInstanceSessionsAndEngineManager) {
  // Made on the heap and not deleted here: it is left to go with the instance when the last engine
  // component is deleted.
  TMORVATSession* session = new TMORVATSession(nullptr);
  session->SetSessionName(U("Other"));
  session->SetActive(true);
  // No other engine component exists in this test, so this delete is the one that takes the
  // instance down.
  delete GetDefaultEngine();
  EXPECT_EQ(GetEngineInstance(), nullptr);
  // With no instance, GetEngineInstance() gives null but GetEngineManager() raises, so callers
  // cannot test the latter for null.
  EXPECT_THROW(GetEngineManager(), rtl::Exception);

  // Made anew on demand, the engine first: the new default session registers
  // with a new instance, over a new engine manager.
  TMORVATSession* fresh = GetDefaultSession();
  // Asserted, because the lines that follow use the pointer.
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->SessionName(), u"Default");
  ASSERT_NE(GetEngineInstance(), nullptr);
  EXPECT_EQ(Instance().SessionCount(), 1);
  // The earlier session's name is unknown to the new instance: nothing is carried over.
  EXPECT_EQ(Instance().FindSession(u"Other"), nullptr);
  // Activating a session is enough to activate the instance, and it leaves one session manager in
  // the engine manager's list.
  fresh->SetActive(true);
  EXPECT_TRUE(Instance().Active());
  EXPECT_EQ(Engine().SessionManagerList().Count(), 1);
}

TEST_F(EngineInstanceTest, FreeingTheDefaultEngineAloneMakesANewOneOnDemand) {
  // Made before the default engine is deleted, so that one component remains to keep the shared
  // instance alive.
  TMORVATEngine second(nullptr);
  TMORVATEngineInstance* instance = GetEngineInstance();
  TMORVATSession* session = GetDefaultSession();
  delete GetDefaultEngine();
  EXPECT_EQ(GetEngineInstance(), instance);
  // The default session belongs with the instance rather than with the default engine component,
  // so it stays the same object.
  EXPECT_EQ(GetDefaultSession(), session);
  TMORVATEngine* again = GetDefaultEngine();
  ASSERT_NE(again, nullptr);
  // The replacement joins the existing instance instead of making its own. The pointer saved
  // before the delete is what makes this comparison possible.
  EXPECT_EQ(&again->Instance(), instance);
}

// Records the startup and shutdown events in one list and checks their exact order, along with the
// engine manager's state at each of them.
TEST_F(EngineInstanceTest, ActiveStartsAndStopsInTheirOrder) {
  // Declared before the sessions so that it outlives them, as their handlers write to it.
  std::vector<std::string> events;
  TMORVATEngine& e = DefaultEngine();
  // The sender is the shared instance, not the component on which the handler was set. The handler
  // runs before the engine manager is initialized, which leaves it the chance to act ahead of
  // that.
  e.SetOnStartup([&](dataset::TObject* Sender) {
    EXPECT_EQ(Sender, GetEngineInstance());
    EXPECT_FALSE(Engine().Initialized());
    events.push_back("engine startup");
  });
  // By now the engine manager is no longer initialized, the mirror image of startup.
  e.SetOnShutdown([&](dataset::TObject*) {
    EXPECT_FALSE(Engine().Initialized());
    events.push_back("engine shutdown");
  });
  TMORVATSession first(nullptr);
  first.SetSessionName(U("First"));
  TMORVATSession second(nullptr);
  second.SetSessionName(U("Second"));
  TMORVATSession acquired(nullptr);
  // The session pointer is captured by value, since the loop variable changes with each turn; the
  // list is captured by reference so that the four handlers share it.
  for (TMORVATSession* s : {&DefaultSession(), &first, &second, &acquired}) {
    s->OnShutdown = [&events, s](dataset::TObject*) {
      // Session handlers run while the engine manager is still up. A shutdown after the engine has
      // stopped would fail this check, so the acquired session's handler is cleared at the end of
      // the test.
      EXPECT_TRUE(Engine().Initialized());
      events.push_back(rtl::WideToAnsi(s->SessionName()) + " shutdown");
    };
  }
  // Nothing activates the engine component directly: activating this session starts the engine,
  // which is why "engine startup" heads the expected list.
  first.SetActive(true);
  second.SetActive(true);
  // StartSession() hands the new session manager back through this reference. The session manager
  // is then given to a session that did not start it itself.
  TMORVATSessionManager* manager = nullptr;
  Engine().StartSession(manager);
  manager->SetName("Engine_1");
  acquired.AcquireHandle(manager);
  EXPECT_TRUE(e.Active());
  EXPECT_TRUE(Engine().Initialized());

  e.SetActive(false);
  EXPECT_FALSE(e.Active());
  // Sessions shut down in the reverse of the order they were made in, with the default session
  // last, and the engine follows. ElementsAre allows no extra entries, so it also shows that the
  // acquired session's handler did not run.
  EXPECT_THAT(events, testing::ElementsAre("engine startup", "Second shutdown", "First shutdown",
                                           "Default shutdown", "engine shutdown"));
  EXPECT_FALSE(first.Active());
  // The session still reports an acquired handle although the engine manager's list is empty, so
  // the flag alone does not tell that the session manager is there.
  EXPECT_TRUE(acquired.AcquiredHandle());
  EXPECT_EQ(Engine().SessionManagerList().Count(), 0);
  // The acquired session goes with the engine's session; here by hand.
  acquired.OnShutdown = nullptr;
}

// An engine of type server runs the database server with both listeners
// from activation to deactivation.
TEST_F(EngineInstanceTest, AServerEngineRunsItsServerWhileActive) {
  // The settings come before activation because changing the engine type or a port raises once the
  // engine is active. Port 0 leaves the choice of a free port to the system, so the test does not
  // collide with a server on the default ports. The configuration file is named explicitly, in
  // place of the default name.
  TMORVATEngine& e = DefaultEngine();
  e.SetEngineType(etServer);
  e.SetServerMainAddress(U("127.0.0.1"));
  e.SetServerMainPort(0);
  e.SetServerAdminAddress(U("127.0.0.1"));
  e.SetServerAdminPort(0);
  e.SetServerName(U("TESTSRV"));
  e.SetServerConfigFileName(U(File("server")));
  e.SetActive(true);
  // Asserted, as the calls below ask the running server.
  ASSERT_NE(Engine().Server(), nullptr);
  EXPECT_GE(Engine().GetServerUpTime(), 0) << "the main server runs";
  std::vector<std::string> users;
  Engine().GetServerUserNames(users);
  // "Admin" is the one user present without any having been added by the test.
  EXPECT_THAT(users, testing::ElementsAre("Admin"));
  e.SetActive(false);
  // Deactivation removes the server object itself, not just its listeners.
  EXPECT_EQ(Engine().Server(), nullptr);
}

// Makes the five locale calls first on an inactive instance, where each raises the same error,
// then again after activation, where they answer.
TEST_F(EngineInstanceTest, LocaleCallsNeedAnActiveEngine) {
  const char* const inactive = "Cannot perform this operation when the engine is not active";
  TMORVATEngineInstance& i = Instance();
  rtl::TWideStringList names;
  EXPECT_EQ(DatabaseErrorOf([&] { i.IsValidLocale(0); }), inactive);
  EXPECT_EQ(DatabaseErrorOf([&] { i.IsValidLocaleConstant(u"ANSI Standard"); }), inactive);
  EXPECT_EQ(DatabaseErrorOf([&] { i.ConvertLocaleConstantToID(u"ANSI Standard"); }), inactive);
  EXPECT_EQ(DatabaseErrorOf([&] { i.ConvertIDToLocaleConstant(0); }), inactive);
  EXPECT_EQ(DatabaseErrorOf([&] { i.GetLocaleNames(names); }), inactive);
  i.SetActive(true);
  EXPECT_TRUE(i.IsValidLocale(0));
  // Locale names are matched without regard to case.
  EXPECT_TRUE(i.IsValidLocaleConstant(u"ansi standard"));
  // ID 0 and "ANSI Standard" stand for each other, checked here in both directions.
  EXPECT_EQ(i.ConvertLocaleConstantToID(u"ANSI Standard"), 0);
  EXPECT_EQ(i.ConvertIDToLocaleConstant(0), u"ANSI Standard");
  i.GetLocaleNames(names);
  // Guards the index below: an empty list must stop the test.
  ASSERT_GT(names.Count(), 0);
  EXPECT_EQ(names[0], u"ANSI Standard");
}

// Unlike the locale calls, these work without the instance being activated.
TEST_F(EngineInstanceTest, FullTextWordsAndDefaultsCrossAsFrameworkText) {
  TMORVATEngineInstance& i = Instance();
  rtl::TWideStringList stopWords;
  std::u16string space;
  std::u16string include;
  i.GetDefaultTextIndexParams(stopWords, space, include);
  EXPECT_EQ(stopWords.Count(), 22);
  // The list starts at character 1, so character n stands at index n - 1 and the blank, character
  // 32, at index 31.
  EXPECT_EQ(space.find(u' '), 1u * 31);  // characters 1 to 32 come first
  EXPECT_NE(include.find(u'\u00E6'), std::u16string::npos);
  TMORVATStringList words;
  i.BuildWordList(u"Kunder", u"Note", u"r\u00F8d bil, r\u00F8d hest", words, space, include,
                  /*Occurrences=*/true, /*PartialWords=*/false);
  // The text holds four words, one of them twice, so three entries are expected. The comma and the
  // blanks separate words and are not kept.
  ASSERT_EQ(words.Count(), 3);
  // The word is looked up in the engine's 8-bit code page, where F8 is the Danish letter. The
  // literal is split because the "d" after it is a hexadecimal digit and would otherwise be read
  // as part of the escape.
  const int red = words.IndexOf(
      "r\xF8"
      "d");
  ASSERT_GE(red, 0);
  // With Occurrences on, the object slot of an entry carries its count, not a pointer: 2 for the
  // repeated word.
  EXPECT_EQ(words.Objects(red), 2);
}

// ---------------------------------------------------------------------------
// Sessions of the instance

TEST_F(EngineInstanceTest, SessionsAreFoundByNameWithoutCase) {
  TMORVATEngineInstance& i = Instance();
  TMORVATSession other(nullptr);
  other.SetSessionName(U("Anden"));
  // An empty name means the default session.
  EXPECT_EQ(i.FindSession(u""), &DefaultSession());
  EXPECT_EQ(i.FindSession(u"DEFAULT"), &DefaultSession());
  EXPECT_EQ(i.FindSession(u"aNDEN"), &other);
  EXPECT_EQ(i.FindSession(u"Tredje"), nullptr);
  // FindSession() answers null for an unknown name, while GetSessionByName() raises; choose by
  // whether a missing session is an error.
  EXPECT_EQ(DatabaseErrorOf([&] { i.GetSessionByName(u"Tredje"); }),
            "Session name 'Tredje' is not valid");
  rtl::TWideStringList names;
  i.GetSessionNames(names);
  // Names come in the order the sessions were made, each followed by a line break, the last one
  // too.
  EXPECT_EQ(names.Text(), u"Default\r\nAnden\r\n");

  // For an unknown name OpenSession() makes a session and activates it. The second call finds that
  // same session despite the different case.
  TMORVATSession* opened = i.OpenSession(u"Tredje");
  EXPECT_TRUE(opened->Active());
  EXPECT_EQ(i.OpenSession(u"TREDJE"), opened);
  // The session made by OpenSession() is deleted here by hand.
  delete opened;
}

TEST_F(EngineInstanceTest, SessionNumbersAreTheLowestFree) {
  TMORVATEngineInstance& i = Instance();
  EXPECT_EQ(i.AllocateSessionNumber(), 0);
  EXPECT_EQ(i.AllocateSessionNumber(), 1);
  EXPECT_EQ(i.AllocateSessionNumber(), 2);
  // After 0, 1 and 2 are handed out, only 1 is given back. Releasing -1 or 40, which were not
  // handed out, changes nothing. The next number is therefore the gap, 1, and the one after it is
  // 3, because 0 to 2 are taken again.
  i.ReleaseSessionNumber(1);
  i.ReleaseSessionNumber(-1);
  i.ReleaseSessionNumber(40);
  EXPECT_EQ(i.AllocateSessionNumber(), 1);
  EXPECT_EQ(i.AllocateSessionNumber(), 3);
}

}  // namespace
