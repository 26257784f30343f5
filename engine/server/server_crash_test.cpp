// Clients and servers that die: a client process killed inside a
// transaction, whose dead session keeps its transaction and locks until the
// dead-session sweep frees it; and the daemon killed while its clients wait
// between requests, then started again on the same folder and ports.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/remote/remote_administration.h"
#include "engine/remote/remote_session_client.h"
#include "engine/remote/remote_test_fixture.h"
#include "engine/server/daemon_test_fixture.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_test_fixture.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/string_list.h"
#include "testing/child_process.h"
#include "testing/remote/server_daemon.h"
#include "testing/temp_dir.h"

namespace morvat::server_crash_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using remote_test::RaisedBy;
using remote_test::TRaised;

// The keys First .. Last.
std::vector<std::int32_t> Keys(std::int32_t First, std::int32_t Last) {
  std::vector<std::int32_t> keys;
  for (std::int32_t key = First; key <= Last; ++key)
    keys.push_back(key);
  return keys;
}

// A table of the tests: ID and Wert, both integers, in the order of their
// insertion (the automatic primary index); rows 1 .. Rows with Wert 0.
void MakeTable(TMORVATDatabaseManager& Database, std::string_view Name, std::int32_t Rows) {
  mtest::MakeFilledTable(
      Database, Name, {mtest::FieldDef("ID", dtInteger), mtest::FieldDef("Wert", dtInteger)}, Rows,
      [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
        const std::int32_t wert = 0;
        Cursor.PutField(1, Record, &N);
        Cursor.PutField(2, Record, &wert);
      });
}

// The IDs of the cursor's rows in order, and the Wert of the first.
std::vector<std::int32_t> ReadRows(TMORVATCursor& Cursor, std::int32_t* FirstWert = nullptr) {
  std::vector<std::int32_t> keys;
  std::vector<std::uint8_t> record(static_cast<std::size_t>(Cursor.RecordSize()));
  Cursor.SetToBegin();
  while (Cursor.GetNextRecord(record.data()) == 0) {
    std::int32_t key = 0;
    bool blank = true;
    Cursor.GetField(1, record.data(), &key, blank);
    if (keys.empty() && FirstWert != nullptr) Cursor.GetField(2, record.data(), FirstWert, blank);
    keys.push_back(key);
  }
  return keys;
}

// Whether the table of the folder verifies, on a local session.
bool TableVerifies(TMORVATEngineManager& Engine, const std::string& Folder,
                   std::string_view Name = "t") {
  TMORVATSessionManager local(Engine);
  std::vector<std::string> lines;
  return mtest::RepairTableByName(*local.OpenDatabase("Check", Folder, false, false), Name,
                                  /*VerifyOnly=*/true, lines);
}

// A remote session of the engine on 127.0.0.1, logged in, with the database
// "testdb" open and a cursor on one of its tables.
class TTableClient {
 public:
  TTableClient(TMORVATEngineManager& Engine, int Port, std::string_view User,
               std::string_view Password, std::string_view Table = "t")
      : FEngine(Engine), FPort(Port), FUser(User), FPassword(Password), FTable(Table) {
    Open();
  }
  ~TTableClient() { Close(); }

  // Logs in again and opens the database and the cursor anew: what a client
  // does after its server has restarted.
  void Reopen() {
    Close();
    Open();
  }

  TMORVATSessionManager& Session() { return *FSession; }
  TMORVATDatabaseManager& Database() { return *FDatabase; }

  void Insert(const std::vector<std::int32_t>& Keys) {
    std::vector<std::uint8_t> record(static_cast<std::size_t>(FCursor->RecordSize()));
    for (const std::int32_t key : Keys) {
      const std::int32_t wert = 0;
      FCursor->InitRecord(record.data());
      FCursor->PutField(1, record.data(), &key);
      FCursor->PutField(2, record.data(), &wert);
      FCursor->AppendRecord(record.data(), true, true, false, false, false);
    }
  }
  // Each key committed in a transaction of its own, of the table alone.
  void InsertCommitted(const std::vector<std::int32_t>& Keys) {
    for (const std::int32_t key : Keys) {
      FDatabase->StartTransaction({FTable});
      Insert({key});
      FDatabase->CommitTransaction(/*ForceFlush=*/false, /*ReleaseLocks=*/true);
    }
  }
  // Stands on the first row and begins its edit, which locks it.
  void LockFirst() {
    FRecord.assign(static_cast<std::size_t>(FCursor->RecordSize()), 0);
    FCursor->SetToBegin();
    ASSERT_EQ(FCursor->GetNextRecord(FRecord.data()), 0);
    ASSERT_EQ(FCursor->GetCurrentRecord(FRecord.data(), /*LockIt=*/true), 0);
  }
  // The edit begun by LockFirst, posted with a new Wert.
  void PostFirst(std::int32_t Wert) {
    FCursor->PutField(2, FRecord.data(), &Wert);
    FCursor->ModifyRecord(FRecord.data(), /*UnlockIt=*/true, true, false);
  }
  std::vector<std::int32_t> Read(std::int32_t* FirstWert = nullptr) {
    return ReadRows(*FCursor, FirstWert);
  }

 private:
  void Open() {
    FEngine.StartSession(FSession);
    auto owned = std::make_unique<TMORVATRemoteSessionClient>(*FSession);
    FRemote = owned.get();
    FSession->SetRemoteSession(std::move(owned));
    FRemote->SetAddress("127.0.0.1");
    FRemote->SetPort(FPort);
    FRemote->SetUserName(FUser);
    FRemote->SetPassword(FPassword);
    FRemote->SetPing(false);
    FRemote->Connect();
    FRemote->Login();
    FDatabase = FSession->OpenDatabase("testdb", "", /*KeepSharedTablesOpen=*/false,
                                       /*CompareNames=*/true);
    FCursor = std::make_unique<TMORVATCursor>(*FDatabase);
    FCursor->SetTableName(FTable);
    FCursor->OpenCursor();
  }
  // Everything let go; a server that is gone may make each step fail.
  void Close() {
    if (FSession == nullptr) return;
    try {
      if (FCursor != nullptr) FCursor->CloseCursor(false);
    } catch (const std::exception&) {
    }
    FCursor.reset();
    if (FRemote->LoggedIn()) FRemote->Logout();
    FRemote->Disconnect();
    try {
      FEngine.CloseSession(FSession);
    } catch (const std::exception&) {
    }
    FSession = nullptr;
  }

  TMORVATEngineManager& FEngine;
  const std::int32_t FPort;
  const std::string FUser;
  const std::string FPassword;
  const std::string FTable;
  TMORVATSessionManager* FSession = nullptr;
  TMORVATRemoteSessionClient* FRemote = nullptr;
  TMORVATDatabaseManager* FDatabase = nullptr;
  std::unique_ptr<TMORVATCursor> FCursor;
  std::vector<std::uint8_t> FRecord;
};

// ---------------------------------------------------------------------------
// A client process killed in a transaction, the server on threads of the
// test.

class KilledClientTest : public mtest::ServerTest {
 protected:
  void SetUp() override {
    // The client is forked before the server starts a thread; it waits
    // until the server's port is in the port file.
    const std::string dir = Dir();
    FChild = std::make_unique<mtest::ChildProcess>(
        [dir](mtest::ChildProcess& Self) { return RunClient(Self, dir); });
    mtest::ServerTest::SetUp();
    // The clients' default encryption password, which also enciphers their
    // login.
    StartEngine([](TMORVATServerSettings& Settings) {
      Settings.EncryptionPassword = std::string(DefaultConfigPassword);
    });
  }
  void TearDown() override {
    FChild.reset();
    if (Engine().Server() != nullptr) Manager().StopMainServer();
    mtest::ServerTest::TearDown();
  }

  // The child: as "alice", in a transaction, two rows inserted and the first
  // row's edit begun; then it tells the test and waits to be killed.
  static int RunClient(mtest::ChildProcess& Self, const std::string& Dir) {
    if (!Self.WaitForParent(60000)) return 1;
    try {
      const int port = std::stoi(mtest::ReadText(Dir + "/port"));
      TMORVATEngineManager& engine = CreateEngineManager();
      engine.Initialize("morvat.lck");
      TTableClient client(engine, port, "alice", "pw");
      client.Database().StartTransaction();
      client.Insert({101, 102});
      client.LockFirst();
      Self.SignalParent();
      Self.WaitForParent(600000);
    } catch (const std::exception& E) {
      // For the test's message.
      std::ofstream(Dir + "/child-error") << E.what();
    }
    return 2;
  }

  // Waits (30 s at most) for a log record with the text.
  bool WaitForLog(std::string_view Text) {
    for (int i = 0; i < 3000; ++i) {
      for (const std::string& text : LogTexts())
        if (text == Text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<mtest::ChildProcess> FChild;
};

TEST_F(KilledClientTest, ItsDeadSessionHoldsItsLocksUntilTheSweepRemovesIt) {
  const std::string folder = File("db");
  fs::create_directories(folder);
  Config().AddUser("alice", "pw", 100, false, "");
  bool directoryError = false;
  ASSERT_TRUE(Config().AddDatabase("testdb", "", directoryError, folder));
  ASSERT_TRUE(Config().AddDatabaseUser("testdb", "alice", AllDatabaseRights));
  {
    TMORVATConfigServer s = Config().GetServer();
    Engine().ModifyServerConfig(s.DenyLogins, s.MaxConnections, s.Timeout,
                                /*DeadSessionInterval=*/1, /*DeadSessionExpires=*/2,
                                s.MaxDeadSessions, s.TemporaryDirectory, s.AuthorizedAddresses,
                                s.BlockedAddresses);
  }
  Engine().SetReadLockTimeout(1);
  Engine().SetWriteLockTimeout(1);
  Engine().SetTransLockTimeout(1);
  {
    TMORVATSessionManager local(Engine());
    MakeTable(*local.OpenDatabase("Data", folder, false, false), "t", 5);
  }
  Manager().ServeRequests();
  Manager().DispatchOthers();
  Manager().StartMainServer();
  std::ofstream(File("port")) << Manager().MainServer().LocalPort();

  FChild->SignalChild();
  ASSERT_TRUE(FChild->WaitForChild(60000))
      << mtest::ReadText(File("child-error")) << " exit " << FChild->Join(1000);
  FChild->Kill(SIGKILL);
  EXPECT_EQ(FChild->Join(), 128 + SIGKILL);
  ASSERT_TRUE(WaitForLog("Connection closed"));
  const std::uint32_t killedAt = FClock->TickCount();
  EXPECT_EQ(Manager().GetServerSessionCount(), 1) << "the session stays, dead";
  EXPECT_EQ(Manager().GetConnectedServerSessionCount(), 0);

  {
    TTableClient other(Engine(), Manager().MainServer().LocalPort(), "alice", "pw");
    // One try of a record lock: the fake clock moves little before the check
    // that the session is still there.
    other.Session().SetLockRetries(1);
    const TRaised record = RaisedBy([&] { other.LockFirst(); });
    EXPECT_EQ(record.Code, ErrRecordLock) << record.Message;
    EXPECT_THAT(record.Message, HasSubstr("Cannot lock record in the table 't'"));
    const TRaised transaction = RaisedBy([&] { other.Database().StartTransaction(); });
    EXPECT_EQ(transaction.Code, ErrTransactionLock) << transaction.Message;
    EXPECT_THAT(transaction.Message, HasSubstr("Transaction cannot lock the database 'testdb'"));
    ASSERT_LT(FClock->TickCount() - killedAt, 3000u);
    EXPECT_EQ(Manager().GetServerSessionCount(), 2) << "the dead session and this one";

    ClearLog();
    FClock->Advance(3000);
    ASSERT_TRUE(WaitForLog("Dead session removed"));
    EXPECT_EQ(Manager().GetServerSessionCount(), 1);
    // Its rows are gone with its transaction, and its lock with it.
    EXPECT_EQ(other.Read(), Keys(1, 5));
    other.LockFirst();
    other.PostFirst(7);
    std::int32_t wert = 0;
    EXPECT_EQ(other.Read(&wert), Keys(1, 5));
    EXPECT_EQ(wert, 7);
    other.Database().StartTransaction();
    other.Database().CommitTransaction(false, true);
  }
  EXPECT_TRUE(TableVerifies(Engine(), folder));
}

// ---------------------------------------------------------------------------
// The daemon killed and started again.

class KilledDaemonTest : public mtest::TempDirTest {
 protected:
  std::string Data() const { return File("data"); }
  std::string Database() const { return Data() + "/testdb"; }
  std::string Ready() const { return File("ready"); }
  std::vector<std::string> Arguments(int MainPort, int AdminPort) const {
    return {"--folder",     Data(),
            "--main-port",  std::to_string(MainPort),
            "--admin-port", std::to_string(AdminPort),
            "--ready-file", Ready(),
            "--lock-timeout", "1"};
  }
  std::unique_ptr<mtest::TDaemon> Start(int& MainPort, int& AdminPort,
                                        const std::string& ErrorFile) {
    fs::remove(Ready());
    auto daemon = std::make_unique<mtest::TDaemon>(MORVAT_SERVER_PROGRAM,
                                                   Arguments(MainPort, AdminPort), ErrorFile);
    EXPECT_TRUE(mtest::WaitReady(Ready(), MainPort, AdminPort)) << mtest::ReadText(ErrorFile);
    return daemon;
  }
  void SetUp() override {
    fs::create_directories(Database());
    TMORVATEngineManager& engine = CreateEngineManager();
    engine.Initialize("morvat.lck");
    TMORVATSessionManager local(engine);
    TMORVATDatabaseManager* database = local.OpenDatabase("Local", Database(), false, false);
    MakeTable(*database, "t", 0);
    MakeTable(*database, "u", 0);
  }
  void TearDown() override { FreeEngineManager(); }

  static TMORVATEngineManager& Engine() { return GetEngineManager(); }
};

using daemon_test::TAdministrator;

TEST_F(KilledDaemonTest, ARestartKeepsWhatWasAcknowledgedAndDropsTheSessions) {
  int mainPort = 0, adminPort = 0;
  std::unique_ptr<mtest::TDaemon> first = Start(mainPort, adminPort, File("stderr1"));
  ASSERT_GT(mainPort, 0);
  {
    TAdministrator admin(Engine(), adminPort);
    admin.Calls().AddRemoteDatabase("testdb", "", Database());
    for (const char* user : {"clerk1", "clerk2"}) {
      admin.Calls().AddRemoteUser(user, "pw", "", false, 10);
      admin.Calls().AddRemoteDatabaseUser("testdb", user, AllDatabaseRights);
    }
  }
  TTableClient committer(Engine(), mainPort, "clerk1", "pw");
  TTableClient holder(Engine(), mainPort, "clerk2", "pw");
  TTableClient writer(Engine(), mainPort, "clerk1", "pw", "u");
  committer.InsertCommitted(Keys(1, 10));
  writer.InsertCommitted(Keys(1, 2));
  // Parked between requests, each with an open transaction of its table:
  // rows inserted, and in one the first row's edit begun.
  writer.Database().StartTransaction({"u"});
  writer.Insert({201, 202});
  holder.Database().StartTransaction({"t"});
  holder.Insert({101, 102, 103});
  holder.LockFirst();
  {
    // Meanwhile an administrator adds users.
    TAdministrator admin(Engine(), adminPort);
    for (const char* user : {"late1", "late2", "late3"})
      admin.Calls().AddRemoteUser(user, "pw", "", false, 10);
  }
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), 128 + SIGKILL);

  std::unique_ptr<mtest::TDaemon> second = Start(mainPort, adminPort, File("stderr2"));
  EXPECT_THAT(mtest::ReadText(File("stderr2")), testing::Not(HasSubstr("corrupted")));
  // The next request reconnects and finds no session for it.
  for (TTableClient* client : {&committer, &holder, &writer}) {
    const TRaised raised = RaisedBy([&] {
      rtl::TStringList names;
      client->Database().ListTableNames(names);
    });
    EXPECT_EQ(raised.Code, ErrConnectFailed) << raised.Message;
    EXPECT_THAT(raised.Message,
                HasSubstr("A connection to the database server at '127.0.0.1' cannot be "
                          "established"));
  }
  // Logged in again, they see what was committed and nothing else, and the
  // record is free.
  for (TTableClient* client : {&committer, &holder, &writer})
    client->Reopen();
  EXPECT_EQ(committer.Read(), Keys(1, 10));
  EXPECT_EQ(writer.Read(), Keys(1, 2));
  holder.LockFirst();
  holder.PostFirst(5);
  {
    TAdministrator admin(Engine(), adminPort);
    std::vector<std::string> users;
    admin.Calls().GetRemoteUserNames(users);
    EXPECT_THAT(users, testing::IsSupersetOf({"clerk1", "clerk2", "late1", "late2", "late3"}));
  }

  // SIGTERM with a session logged in and a transaction open: every commit
  // stays, the open transaction goes.
  committer.InsertCommitted(Keys(11, 15));
  holder.Database().StartTransaction({"t"});
  holder.Insert({301});
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_THAT(mtest::ReadText(File("stderr2")), testing::Not(HasSubstr("corrupted")));
  {
    TMORVATSessionManager local(Engine());
    TMORVATDatabaseManager* database = local.OpenDatabase("Local", Database(), false, false);
    for (const char* name : {"t", "u"}) {
      TMORVATCursor cursor(*database);
      cursor.SetTableName(name);
      cursor.OpenCursor();
      const bool t = name == std::string("t");
      std::int32_t firstWert = 0;
      EXPECT_EQ(ReadRows(cursor, &firstWert), t ? Keys(1, 15) : Keys(1, 2)) << name;
      EXPECT_EQ(firstWert, t ? 5 : 0) << name;
      cursor.CloseCursor(false);
    }
  }
  EXPECT_TRUE(TableVerifies(Engine(), Database(), "t"));
  EXPECT_TRUE(TableVerifies(Engine(), Database(), "u"));
}

}  // namespace
}  // namespace morvat::server_crash_test
