// The hostile-frame suite and the hostile rows of many connections, against
// the server program as a child process: after each row a good client is
// served, and at the end the program's sessions, threads and descriptors
// are back where they started and its peak resident size stays bounded.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/field_definition.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_test_client.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "testing/remote/hostile_driver.h"
#include "testing/remote/server_daemon.h"
#include "testing/temp_dir.h"

namespace morvat::hostile_suite_test {
namespace {

namespace fs = std::filesystem;
using mtest::THostileServer;
using mtest::TProcessState;

constexpr std::int32_t Records = 30;
constexpr std::int32_t FrameCap = 16 << 20;

// Waits (60 s at most) until Condition holds.
bool Eventually(const std::function<bool()>& Condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The program on a folder with the database "testdb": the table Kunder of
// 30 records (a name, an amount, a memo) and the user clerk with every right
// on it; an administrator logged in beside.
class HostileSuiteTest : public mtest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    CreateEngineManager().Initialize("morvat.lck");
    FFolder = File("data/db");
    fs::create_directories(FFolder);
    MakeKunder();
  }
  void TearDown() override {
    FAdministrator.reset();
    if (FDaemon != nullptr) {
      FDaemon->Signal(SIGTERM);
      EXPECT_EQ(FDaemon->Wait(), 0);
      FDaemon.reset();
    }
    if (HasFailure()) std::cerr << "The program's log:\n" << mtest::TempDir::ReadFile(File("stderr"));
    FreeEngineManager();
    TempDirTest::TearDown();
  }

  void MakeKunder() {
    TMORVATSessionManager local(GetEngineManager());
    TMORVATDatabaseManager* database = local.OpenDatabase("Data", FFolder, false, false);
    std::vector<TMORVATFieldDefinition> fields = {mtest::FieldDef("Navn", dtString, 20),
                                                  mtest::FieldDef("Belob", dtInteger),
                                                  mtest::FieldDef("Note", dtBlob, 0, sbMemo)};
    for (std::size_t i = 0; i < fields.size(); ++i)
      fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
    TMORVATNewTable table;
    table.FieldDefinitions = fields;
    TMORVATCursor cursor(*database);
    cursor.SetTableName("Kunder");
    cursor.SetExclusive(true);
    cursor.CreateTable(table);
    cursor.SetExclusive(false);
    cursor.OpenCursor();
    FRecordSize = cursor.RecordSize();
    std::vector<std::uint8_t> record(static_cast<std::size_t>(FRecordSize));
    for (std::int32_t n = 1; n <= Records; ++n) {
      cursor.InitRecord(record.data());
      const std::string navn = "Kunde " + std::to_string(n);
      cursor.PutField(1, record.data(), navn.c_str());
      cursor.PutField(2, record.data(), &n);
      cursor.AppendRecord(record.data(), true, true, false, false, false);
    }
    cursor.CloseCursor(true);
  }

  // Starts the program with the options after the folder, ports and ready
  // file, and sets up its users and database.
  void StartDaemon(const std::vector<std::string>& Options) {
    std::vector<std::string> arguments = {"--folder",     File("data"), "--main-port", "0",
                                          "--admin-port", "0",          "--ready-file",
                                          File("ready"),  "--frame-cap", std::to_string(FrameCap)};
    arguments.insert(arguments.end(), Options.begin(), Options.end());
    std::vector<std::string> environment;
#if defined(__SANITIZE_ADDRESS__)
    // Freed memory is freed: the sanitizer keeps little of it aside.
    const char* options = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                          ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64");
#endif
    FDaemon = std::make_unique<mtest::TServerDaemon>(MORVAT_SERVER_PROGRAM, arguments,
                                                     File("stderr"), environment);
    ASSERT_TRUE(mtest::WaitForReadyFile(File("ready"), FMainPort, FAdminPort));
    FAdministrator = std::make_unique<mtest::TDaemonAdministrator>(FAdminPort);
    TMORVATRemoteAdministration calls = FAdministrator->Calls();
    calls.AddRemoteUser("clerk", "pw", "", false, 10000);
    calls.AddRemoteDatabase("testdb", "", FFolder);
    calls.AddRemoteDatabaseUser("testdb", "clerk", AllDatabaseRights);
  }

  THostileServer Server() const {
    THostileServer server;
    server.MainPort = FMainPort;
    server.AdminPort = FAdminPort;
    server.Database = "testdb";
    server.Table = "Kunder";
    server.User = "clerk";
    server.Password = "pw";
    server.Records = Records;
    server.RecordSize = FRecordSize;
    server.FrameCap = FrameCap;
    // Without a password file the program enciphers with the default.
    server.LoginKey = MD5DigestString(DefaultConfigPassword);
    return server;
  }
  TMORVATRemoteAdministration Calls() { return FAdministrator->Calls(); }
  TProcessState State() { return mtest::ReadProcessState(FDaemon->Pid()); }
  bool RemoveSession(std::int32_t Handle) { return Calls().RemoveRemoteSession(Handle); }

  std::string FFolder;
  std::int32_t FRecordSize = 0;
  int FMainPort = 0;
  int FAdminPort = 0;
  std::unique_ptr<mtest::TServerDaemon> FDaemon;
  std::unique_ptr<mtest::TDaemonAdministrator> FAdministrator;
};

TEST_F(HostileSuiteTest, EveryRowIsRefusedAndGoodClientsAreServedAfter) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({"--login-limit", "1", "--lock-timeout", "1"}));
  const THostileServer server = Server();
  const std::int32_t sessions = Calls().GetRemoteSessionCount();
  const TProcessState first = State();
  {
    mtest::THostileDriver driver(server);
    ASSERT_EQ(Calls().GetRemoteSessionCount(), sessions + 1);
    // The driver's other session, this administrator and the table are up.
    const TProcessState start = State();
    ASSERT_GT(start.Threads, 0);
    for (const mtest::THostileRow& row : mtest::HostileRows(server)) {
      driver.Run(row, [this](std::int32_t Handle) { return RemoveSession(Handle); });
      // A session that never logged in goes with its connection, a little
      // after the client sees the close.
      EXPECT_TRUE(Eventually([&] { return Calls().GetRemoteSessionCount() == sessions + 1; }))
          << row.Name << ": a session left behind";
    }

    // Administration calls with numbers of no session, or of an
    // administrator's session: False, nothing removed.
    TMORVATRemoteAdministration calls = Calls();
    for (const std::int32_t id : {0, -1, 99999, FAdministrator->RemoteID()}) {
      SCOPED_TRACE(id);
      EXPECT_FALSE(calls.DisconnectRemoteSession(id));
      EXPECT_FALSE(calls.RemoveRemoteSession(id));
    }
    driver.ExpectGoodClient("the administration calls");

    EXPECT_TRUE(Eventually([&] { return Calls().GetRemoteSessionCount() == sessions + 1; }));
    EXPECT_TRUE(Eventually([&] { return State().Threads <= start.Threads; }))
        << State().Threads << " threads, " << start.Threads << " at the start";
    EXPECT_TRUE(Eventually([&] { return State().Descriptors <= start.Descriptors; }))
        << State().Descriptors << " descriptors, " << start.Descriptors << " at the start";
  }
  EXPECT_TRUE(Eventually([&] { return Calls().GetRemoteSessionCount() == sessions; }));
  // At most four connections were open at once: the other session, the
  // administrator, the row's and the good client's.
  std::int64_t bound = (std::int64_t{128} << 20) + 4 * (std::int64_t{32} << 10);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow and allocator make the program's size at the
  // start alone near the bound: the bound is counted from there.
  bound += first.PeakResidentBytes;
#endif
  const std::int64_t peak = State().PeakResidentBytes;
  EXPECT_LT(peak, bound) << "at the start " << first.PeakResidentBytes;
  RecordProperty("PeakResidentBytes", std::to_string(peak));
}

}  // namespace
}  // namespace morvat::hostile_suite_test
