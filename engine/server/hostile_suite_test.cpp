// The hostile-frame suite and the hostile rows of many connections, against
// the server program as a child process: after each row a good client is
// served, and at the end the program's sessions, threads and descriptors
// are back where they started and its peak resident size stays bounded.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/base/field_definition.h"
#include "engine/cursor/blob_buffer.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_test_client.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"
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
    if (HasFailure())
      std::cerr << "The program's log:\n" << mtest::TempDir::ReadFile(File("stderr"));
    FreeEngineManager();
    TempDirTest::TearDown();
  }

  void MakeKunder() {
    TMORVATSessionManager local(GetEngineManager());
    FRecordSize = mtest::MakeFilledTable(
        *local.OpenDatabase("Data", FFolder, false, false), "Kunder",
        {mtest::FieldDef("Navn", dtString, 20), mtest::FieldDef("Belob", dtInteger),
         mtest::FieldDef("Note", dtBlob, 0, sbMemo)},
        Records, [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
          const std::string navn = "Kunde " + std::to_string(N);
          Cursor.PutField(1, Record, navn.c_str());
          Cursor.PutField(2, Record, &N);
        });
  }

  // Starts the program with the options after the folder, ports and ready
  // file, and sets up its users and database.
  void StartDaemon(const std::vector<std::string>& Options) {
    std::vector<std::string> arguments = {
        "--folder", File("data"),   "--main-port", "0",           "--admin-port",
        "0",        "--ready-file", File("ready"), "--frame-cap", std::to_string(FrameCap)};
    arguments.insert(arguments.end(), Options.begin(), Options.end());
    std::vector<std::string> environment;
#if defined(__SANITIZE_ADDRESS__)
    // Freed memory is freed: the sanitizer keeps little of it aside.
    const char* options = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                          ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64");
#endif
    FDaemon = std::make_unique<mtest::TDaemon>(MORVAT_SERVER_PROGRAM, arguments, File("stderr"),
                                               environment);
    ASSERT_TRUE(mtest::WaitReady(File("ready"), FMainPort, FAdminPort));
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
  TMORVATRemoteAdministration Calls() {
    return FAdministrator->Calls();
  }
  // The configuration's Timeout: how long a connection may stay silent.
  void SetTimeout(std::uint16_t Seconds) {
    bool deny = false;
    std::uint16_t connections = 0, timeout = 0, interval = 0, expires = 0, dead = 0;
    std::string temporary;
    std::vector<std::string> authorized, blocked;
    Calls().GetRemoteConfig(deny, connections, timeout, interval, expires, dead, temporary,
                            authorized, blocked);
    Calls().ModifyRemoteConfig(deny, connections, Seconds, interval, expires, dead, temporary,
                               authorized, blocked);
  }
  // A good client is served, and an administrator logs in and out.
  void ExpectServedAfter(std::string_view Row) {
    mtest::THostileDriver(Server(), /*WithOtherSession=*/false).ExpectGoodClient(Row);
    EXPECT_NO_THROW(mtest::TDaemonAdministrator{FAdminPort}) << Row;
  }
  // A logged-in client of clerk with the database open.
  std::unique_ptr<mtest::TClient> LoggedIn(std::int32_t& Database) {
    auto client = std::make_unique<mtest::TClient>(FMainPort);
    client->LoginKey = Server().LoginKey;
    EXPECT_EQ(client->Connect().Code, 0);
    EXPECT_EQ(client->Login("clerk", "pw").Code, 0);
    const mtest::TReply opened = client->Request(
        REQUEST_OPENDATADIR, mtest::Concat({mtest::ParamString("testdb"), mtest::Boolean(false)}));
    EXPECT_EQ(opened.Code, 0);
    Database = opened.Params.empty() ? 0 : opened.Int(0);
    return client;
  }
  // A cursor of the client on the table, open.
  static std::int32_t OpenCursor(mtest::TClient& Client, std::int32_t Database,
                                 std::string_view Table) {
    const mtest::TReply created =
        Client.Request(REQUEST_CREATECURSOR, mtest::ParamInteger(Database));
    EXPECT_EQ(created.Code, 0);
    const std::int32_t cursor = created.Params.empty() ? 0 : created.Int(0);
    EXPECT_EQ(Client
                  .Request(REQUEST_OPENCURSOR,
                           mtest::Concat({mtest::ParamInteger(cursor), mtest::ParamString(Table),
                                          mtest::Boolean(false), mtest::Boolean(false)}))
                  .Code,
              0);
    return cursor;
  }
  // An empty table of one integer field, enciphered under Password when one
  // is given.
  void MakeEmptyTable(std::string_view Name, std::string_view Password = {}) {
    TMORVATSessionManager local(GetEngineManager());
    mtest::MakeFilledTable(*local.OpenDatabase("Data", FFolder, false, false), Name,
                           {mtest::FieldDef("Antal", dtInteger)}, 0, {}, Password);
  }
  // A table of one record whose memo holds Size bytes; its record size.
  std::int32_t MakeBigMemo(std::string_view Name, std::size_t Size) {
    TMORVATSessionManager local(GetEngineManager());
    return mtest::MakeFilledTable(
        *local.OpenDatabase("Data", FFolder, false, false), Name,
        {mtest::FieldDef("Note", dtBlob, 0, sbMemo)}, 1,
        [Size](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t) {
          const std::string memo(Size, 'm');
          Cursor.OpenBlob(1, Record, BlobOpenWrite);
          Cursor.PutBlob(1, Record, 0, memo.data(), static_cast<std::int32_t>(memo.size()));
        });
  }

  TProcessState State() {
    return mtest::ReadProcessState(FDaemon->Pid());
  }
  bool RemoveSession(std::int32_t Handle) {
    return Calls().RemoveRemoteSession(Handle);
  }

  std::string FFolder;
  std::int32_t FRecordSize = 0;
  int FMainPort = 0;
  int FAdminPort = 0;
  std::unique_ptr<mtest::TDaemon> FDaemon;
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

// Connections that come and go, by the thousand on each listener, leave no
// descriptor, thread or session behind.
TEST_F(HostileSuiteTest, ThousandsOfConnectsLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({"--login-limit", "1", "--lock-timeout", "1"}));
  SetTimeout(1);
  const std::int32_t sessions = Calls().GetRemoteSessionCount();
  const TProcessState start = State();
  constexpr int Cycles = 1000;
  for (const int port : {FMainPort, FAdminPort})
    for (int i = 0; i < Cycles; ++i)
      mtest::TRawFrameClient(port).Close();
  ExpectServedAfter("connects and closes");
  for (int i = 0; i < Cycles; ++i) {
    mtest::TClient client(FMainPort);
    client.LoginKey = Server().LoginKey;
    ASSERT_EQ(client.Connect().Code, 0) << i;
    ASSERT_EQ(client.Login("clerk", "pw").Code, 0) << i;
    client.Send(REQUEST_LOGOUT);
    ASSERT_TRUE(client.Raw().WaitClosed(30000)) << i;
  }
  for (int i = 0; i < Cycles; ++i)
    ASSERT_NO_THROW(mtest::TDaemonAdministrator{FAdminPort}) << i;
  ExpectServedAfter("logins and logouts");
  EXPECT_TRUE(Eventually([&] { return Calls().GetRemoteSessionCount() == sessions; }));
  EXPECT_TRUE(Eventually([&] { return State().Threads <= start.Threads; }))
      << State().Threads << " threads, " << start.Threads << " at the start";
  EXPECT_TRUE(Eventually([&] { return State().Descriptors <= start.Descriptors; }))
      << State().Descriptors << " descriptors, " << start.Descriptors << " at the start";
}

// Reconnects that guess a live session's identity are refused, and the
// session goes on as if they had not been.
TEST_F(HostileSuiteTest, GuessedReconnectsLeaveTheLiveSessionAlone) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({"--login-limit", "1", "--lock-timeout", "1"}));
  std::int32_t database = 0;
  std::unique_ptr<mtest::TClient> live = LoggedIn(database);
  const std::int32_t cursor = OpenCursor(*live, database, "Kunder");
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    mtest::TClient guesser(FMainPort);
    // Its own unique id with one character changed, or none at all.
    std::string guess = live->UniqueID;
    if (i % 2 == 0 && guess.size() > 2)
      guess[1 + i % (guess.size() - 2)] ^= 1;
    else
      guess = "{" + std::to_string(i) + "}";
    EXPECT_EQ(guesser.Reconnect(live->Handle, guess).Code, ErrConnectFailed);
    EXPECT_TRUE(guesser.Raw().WaitClosed(30000));
  }
  const mtest::TReply block =
      live->Request(REQUEST_READFIRSTRECORDBLOCK,
                    mtest::Concat({mtest::ParamInteger(cursor), mtest::ParamInteger(100)}));
  EXPECT_EQ(block.Code, 0);
  ASSERT_EQ(block.Params.size(), 14u);
  EXPECT_EQ(block.Int(11), Records);
  ExpectServedAfter("the guesses");
  live->Send(REQUEST_LOGOUT);
  EXPECT_TRUE(live->Raw().WaitClosed(30000));
}

// Connections that send their connect a byte at a time, each byte well
// within Timeout, are closed at the pre-login limit before it is whole.
TEST_F(HostileSuiteTest, ATrickledConnectIsClosedAtThePreLoginLimit) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({"--login-limit", "1", "--lock-timeout", "1"}));
  SetTimeout(1);
  THostileServer server = Server();
  mtest::THostileContext context;
  context.Server = &server;
  std::memcpy(context.Signature.data(), GetEngineManager().SignatureDigest().Bytes.data(), 16);
  // A process text long enough that the frame takes ten times the limit.
  const mtest::TBytes frame = context.Frame(
      REQUEST_CONNECTPARAMS,
      mtest::Concat({mtest::ParamInt64(45100), mtest::Boolean(false),
                     mtest::ParamString(std::string(40, 'p')), mtest::ParamInteger(1)}));
  constexpr int Connections = 64;
  std::vector<std::unique_ptr<mtest::TRawFrameClient>> clients;
  for (int i = 0; i < Connections; ++i)
    clients.push_back(std::make_unique<mtest::TRawFrameClient>(FMainPort));
  std::vector<bool> closed(Connections, false);
  int open = Connections;
  for (std::size_t at = 0; at < frame.size() && open > 0; ++at) {
    for (int i = 0; i < Connections; ++i) {
      if (closed[i]) continue;
      if (!clients[i]->Send({frame[at]}) || clients[i]->WaitClosed(0)) {
        closed[i] = true;
        --open;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(open, 0) << "connections that sent their whole connect";
  clients.clear();
  ExpectServedAfter("the trickled connects");
}

// Clients that ask for a reply of 16 MiB and stop reading it are cut off
// after Timeout; their threads go and their sessions are free to remove.
TEST_F(HostileSuiteTest, ClientsThatStopReadingAreCutOffAndTheirSessionsFreed) {
  const std::int32_t recordSize = MakeBigMemo("Stor", (16 << 20) - 4096);
  ASSERT_NO_FATAL_FAILURE(StartDaemon({"--login-limit", "1", "--lock-timeout", "1"}));
  SetTimeout(1);
  const std::int32_t sessions = Calls().GetRemoteSessionCount();
  const TProcessState start = State();
  std::vector<std::unique_ptr<mtest::TClient>> stalled;
  std::vector<std::int32_t> handles;
  for (int i = 0; i < 4; ++i) {
    std::int32_t database = 0;
    std::unique_ptr<mtest::TClient> client = LoggedIn(database);
    const std::int32_t cursor = OpenCursor(*client, database, "Stor");
    const mtest::TReply first = client->Request(
        REQUEST_SETTORECNO, mtest::Concat({mtest::ParamInteger(cursor), mtest::ParamInteger(1)}));
    ASSERT_EQ(first.Code, 0);
    mtest::TRemoteCursor position;
    position.TakeLastState(first);
    const mtest::TBytes none(static_cast<std::size_t>(recordSize), 0);
    const mtest::TReply current = client->Request(
        REQUEST_GETCURRECORD,
        mtest::Concat({mtest::ParamInteger(cursor), position.Position(),
                       mtest::Param(none.data(), none.size()), mtest::Boolean(false)}));
    ASSERT_EQ(current.Code, 0);
    const mtest::TBytes record = current.Params.back();
    // The open brings the whole value; the client never reads it.
    client->Send(REQUEST_OPENBLOB, mtest::Concat({mtest::ParamInteger(cursor), mtest::ParamWord(1),
                                                  mtest::Param(record.data(), record.size()),
                                                  mtest::ParamByte(BlobOpenRead),
                                                  mtest::Boolean(false), mtest::Boolean(false)}));
    handles.push_back(client->Handle);
    stalled.push_back(std::move(client));
  }
  // Each is cut off and its session, dead now, holds no lock: the removal
  // answers True (until the cut the session is busy sending, and 10243
  // says so).
  for (const std::int32_t handle : handles) {
    SCOPED_TRACE(handle);
    EXPECT_TRUE(Eventually([&] {
      try {
        return Calls().RemoveRemoteSession(handle);
      } catch (const EMORVATEngineError& E) {
        if (E.ErrorCode() != ErrSessionLock) throw;
        return false;
      }
    }));
  }
  EXPECT_TRUE(Eventually([&] { return Calls().GetRemoteSessionCount() == sessions; }));
  stalled.clear();
  EXPECT_TRUE(Eventually([&] { return State().Threads <= start.Threads; }))
      << State().Threads << " threads, " << start.Threads << " at the start";
  ExpectServedAfter("the clients that stopped reading");
}

// Half of 64 clients lock two tables in one order, half in the other: each
// lock is had or refused with a lock error, none waits for ever.
TEST_F(HostileSuiteTest, LocksTakenInOppositeOrdersEndInLockErrorsNeverAHang) {
  MakeEmptyTable("Lager");
  ASSERT_NO_FATAL_FAILURE(StartDaemon({"--login-limit", "1", "--lock-timeout", "1"}));
  constexpr int Clients = 64;
  std::atomic<int> locked{0}, refused{0}, unexpected{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < Clients; ++i) {
    threads.emplace_back([&, i] {
      std::int32_t database = 0;
      std::unique_ptr<mtest::TClient> client = LoggedIn(database);
      const std::int32_t kunder = OpenCursor(*client, database, "Kunder");
      const std::int32_t lager = OpenCursor(*client, database, "Lager");
      const std::int32_t order[2] = {i % 2 == 0 ? kunder : lager, i % 2 == 0 ? lager : kunder};
      for (int round = 0; round < 3; ++round) {
        for (const std::int32_t cursor : order) {
          const mtest::TReply reply =
              client->Request(REQUEST_LOCKTABLE, mtest::ParamInteger(cursor));
          if (!reply.Got)
            ++unexpected;
          else if (reply.Code == 0)
            ++locked;
          else if (reply.Code >= 10221 && reply.Code <= 10258)
            ++refused;
          else
            ++unexpected;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (const std::int32_t cursor : order)
          client->Request(REQUEST_UNLOCKTABLE, mtest::ParamInteger(cursor));
      }
      client->Send(REQUEST_LOGOUT);
      client->Raw().WaitClosed(30000);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(unexpected, 0) << "replies that were neither a lock nor a lock error";
  EXPECT_EQ(locked + refused, Clients * 3 * 2);
  EXPECT_GT(locked, 0);
  RecordProperty("LockErrors", std::to_string(refused.load()));
  ExpectServedAfter("the opposite locks");
}

// While a session waits for its client's answer to a callback (the
// password of an enciphered table), hostile connections come and go: the
// wait and its request end as they would have without them.
TEST_F(HostileSuiteTest, HostileConnectionsLeaveACallbacksWaitAlone) {
  MakeEmptyTable("Hemmelig", "lukket");
  ASSERT_NO_FATAL_FAILURE(StartDaemon({"--login-limit", "1", "--lock-timeout", "1"}));
  std::int32_t database = 0;
  std::unique_ptr<mtest::TClient> waiting = LoggedIn(database);
  const mtest::TReply created =
      waiting->Request(REQUEST_CREATECURSOR, mtest::ParamInteger(database));
  ASSERT_EQ(created.Code, 0);
  const std::int32_t cursor = created.Int(0);
  waiting->Send(REQUEST_OPENCURSOR,
                mtest::Concat({mtest::ParamInteger(cursor), mtest::ParamString("Hemmelig"),
                               mtest::Boolean(false), mtest::Boolean(false)}));
  const mtest::TReply callback = waiting->Read(30000);
  ASSERT_EQ(callback.Code, mtest::CallbackCode);
  ASSERT_FALSE(callback.Params.empty());
  EXPECT_EQ(callback.Word(0), 0) << "the table password";

  // The hostile ones: a frame of another signature, a reconnect that guesses
  // the waiting session's identity, and another session's answer.
  {
    mtest::TRawFrameClient stranger(FMainPort);
    stranger.Send(mtest::TBytes(64, 0xEE));
    EXPECT_TRUE(stranger.WaitClosed(30000));
  }
  {
    mtest::TClient guesser(FMainPort);
    EXPECT_EQ(guesser.Reconnect(waiting->Handle, "{guessed}").Code, ErrConnectFailed);
    EXPECT_TRUE(guesser.Raw().WaitClosed(30000));
  }
  std::int32_t otherDatabase = 0;
  std::unique_ptr<mtest::TClient> other = LoggedIn(otherDatabase);
  EXPECT_EQ(other->Request(REQUEST_CALLBACKRESPONSE, mtest::ParamInteger(1)).Code,
            ErrInvalidRequest);

  // The waiting client gives the password within the wait and answers.
  EXPECT_EQ(waiting->Request(REQUEST_ADDPASSWORD, mtest::ParamString("lukket")).Code, 0);
  waiting->Send(REQUEST_CALLBACKRESPONSE, mtest::ParamInteger(1));
  const mtest::TReply opened = waiting->Read(30000);
  EXPECT_EQ(opened.Code, 0) << "the open, once the password is there";
  for (mtest::TClient* client : {waiting.get(), other.get()}) {
    client->Send(REQUEST_LOGOUT);
    EXPECT_TRUE(client->Raw().WaitClosed(30000));
  }
  ExpectServedAfter("the callback's wait");
}

// How many of the connections the server has closed (it sends nothing to a
// connection before its connect, so any sign on one is its end).
int ClosedCount(const std::vector<std::unique_ptr<mtest::TRawFrameClient>>& Clients) {
  std::vector<pollfd> entries;
  for (const auto& client : Clients)
    entries.push_back({client->Socket(), POLLIN, 0});
  if (::poll(entries.data(), entries.size(), 0) < 0) return -1;
  int closed = 0;
  for (const pollfd& entry : entries)
    if (entry.revents != 0) ++closed;
  return closed;
}

// Raises this process's soft limit of open descriptors to at least Count,
// as far as the hard limit allows; false when that is not far enough.
bool RaiseDescriptorLimit(rlim_t Count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= Count) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < Count) return false;
  limit.rlim_cur = Count;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Silent connections on both listeners, 64 from each address from
// 127.0.0.1 on, up to MaxNumThreads and one more: the 65th from an address
// and the one past MaxNumThreads are closed at once, all others at the
// pre-login limit. Each connection is a new thread of the program, which
// under the sanitizers on a busy machine takes milliseconds: the program
// serves 512 connections a listener here, not its 4096, so that a
// listener's connections are all made well within the pre-login limit.
TEST_F(HostileSuiteTest, SilentConnectionsAreBoundedPerAddressAndByTheThreads) {
  constexpr int PerAddress = 64;
  constexpr int MaxThreads = 512;
  constexpr int Addresses = MaxThreads / PerAddress;
  static_assert(Addresses * PerAddress == MaxThreads);
  const auto address = [](int Number) { return "127.0.0." + std::to_string(Number); };
  ASSERT_TRUE(RaiseDescriptorLimit(2 * MaxThreads + 256));
  ASSERT_NO_FATAL_FAILURE(StartDaemon(
      {"--lock-timeout", "1", "--login-limit", "15", "--max-threads", std::to_string(MaxThreads)}));
  // The administrator's connection would take one of the threads of the
  // administration server, which the row fills first.
  FAdministrator.reset();
  std::vector<std::unique_ptr<mtest::TRawFrameClient>> held;
  for (const int port : {FMainPort, FAdminPort}) {
    SCOPED_TRACE(port);
    // The first address's 65: each is admitted on a thread of its own, so
    // which of them is refused is the threads' race; one is, at once.
    std::vector<std::unique_ptr<mtest::TRawFrameClient>> listener;
    for (int i = 0; i <= PerAddress; ++i)
      listener.push_back(std::make_unique<mtest::TRawFrameClient>(port, address(1)));
    EXPECT_TRUE(Eventually([&] { return ClosedCount(listener) >= 1; })) << "none refused";
    // The other addresses' 64 fill the listener's threads.
    for (int a = 2; a <= Addresses; ++a)
      for (int i = 0; i < PerAddress; ++i)
        listener.push_back(std::make_unique<mtest::TRawFrameClient>(port, address(a)));
    // One more, from an address of no other connection, is accepted after
    // all of them and refused: closed while they are still open.
    mtest::TRawFrameClient past(port, address(Addresses + 1));
    EXPECT_TRUE(past.WaitClosed(60000));
    EXPECT_EQ(ClosedCount(listener), 1) << "closed when the one past MaxNumThreads was";
    for (auto& client : listener)
      held.push_back(std::move(client));
  }
  EXPECT_TRUE(Eventually([&] { return ClosedCount(held) == static_cast<int>(held.size()); }))
      << ClosedCount(held) << " of " << held.size() << " closed at the pre-login limit";
  held.clear();
  ExpectServedAfter("the silent connections");
}

}  // namespace
}  // namespace morvat::hostile_suite_test
