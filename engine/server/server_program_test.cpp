/*
 * Runs the server program as a separate daemon and judges it from outside: by its exit status, its
 * stderr text, its configuration file and the replies on its two ports. A test first waits for
 * readiness, which yields both ports, and later stops the daemon with a signal. Requests come
 * either from hand-built frames, whose raw reply bytes are checked, or from the engine's own
 * client and administrator classes. Starts that are meant to fail are simply waited for, and their
 * status tells a failed start (1) from bad arguments (2).
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/remote/remote_administration.h"
#include "engine/remote/remote_session_client.h"
#include "engine/server/daemon_test_fixture.h"
#include "engine/server/server_configuration.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "testing/remote/raw_frame_client.h"
#include "testing/temp_dir.h"

namespace morvat::server_program_test {
namespace {

namespace fs = std::filesystem;

using daemon_test::DefaultAdminClient;
using daemon_test::ReadText;
using daemon_test::ServerProgramTest;
using daemon_test::TAdministrator;
using daemon_test::TDaemon;

TEST_F(ServerProgramTest, ServesAFolderAndStopsOnSigterm) {
  TDaemon daemon(Arguments(), Errors());
  int mainPort = 0, adminPort = 0;
  ASSERT_TRUE(WaitReady(mainPort, adminPort)) << ReadText(Errors());
  EXPECT_GT(mainPort, 0);
  EXPECT_GT(adminPort, 0);
  EXPECT_NE(mainPort, adminPort);
  // The defaults are written at the first start.
  EXPECT_TRUE(fs::exists(Data() + "/morvatsrv.scf"));
  {
    // A connect is answered.
    mtest::TRawFrameClient client(mainPort);
    mtest::TDigestBytes signature;
    // The connect frame carries the engine's signature, so an engine manager is created here just
    // to copy its 16 digest bytes.
    CreateEngineManager();
    std::memcpy(signature.data(), GetEngineManager().SignatureDigest().Bytes.data(), 16);
    FreeEngineManager();
    const std::uint8_t plain = 0;
    client.Send(mtest::MakeFrame(
        signature, 0,
        mtest::Concat({mtest::ParamInt64(45100), mtest::Param(&plain, 1),
                       mtest::ParamString("HOST-1:100"), mtest::ParamInteger(1)})));
    const mtest::TBytes reply = client.ReadFrame(10000);
    // A shorter reply stops the test before bytes 21 and 22 are indexed.
    ASSERT_GE(reply.size(), 27u);
    // The result is two bytes, low byte first, and the shift binds tighter than the or: bytes 1
    // and 2 would read as 1 + 512 = 513.
    EXPECT_EQ(reply[21] | reply[22] << 8, 0) << "the connect's result";
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
  const std::string errors = ReadText(Errors());
  EXPECT_THAT(errors, testing::HasSubstr("default administrator password"));
  EXPECT_THAT(errors, testing::HasSubstr("default encryption and configuration passwords"));
  EXPECT_THAT(errors, testing::HasSubstr("Starting server on address 127.0.0.1"));
}

TEST_F(ServerProgramTest, AClientLogsInWithTheDefaultPasswords) {
  // Without a password file the server takes the engine's default
  // encryption password, as clients do: the login block, enciphered with
  // it whether or not the connection is, reads back.
  TDaemon daemon(Arguments(), Errors());
  int mainPort = 0, adminPort = 0;
  ASSERT_TRUE(WaitReady(mainPort, adminPort)) << ReadText(Errors());
  TMORVATEngineManager& engine = CreateEngineManager();
  engine.Initialize(File("client.lck"));
  // The login runs once plain and once encrypted, each time in a new session, so that neither pass
  // leans on state left by the other.
  for (const bool encrypted : {false, true}) {
    TMORVATSessionManager* manager = nullptr;
    engine.StartSession(manager);
    TMORVATRemoteSessionClient& client = DefaultAdminClient(*manager, mainPort, encrypted);
    client.Connect();
    EXPECT_NO_THROW(client.Login()) << "encrypted " << encrypted;
    EXPECT_TRUE(client.LoggedIn());
    if (client.LoggedIn()) client.Logout();
    engine.CloseSession(manager);
  }
  FreeEngineManager();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_THAT(ReadText(Errors()), testing::HasSubstr("] Login"));
}

TEST_F(ServerProgramTest, ABusyPortOrAMissingFolderFailsToStart) {
  TDaemon first(Arguments(), Errors());
  int mainPort = 0, adminPort = 0;
  ASSERT_TRUE(WaitReady(mainPort, adminPort)) << ReadText(Errors());
  // The first daemon must still hold this port when the second tries it, so it is stopped only at
  // the end of the test.
  TDaemon second(Arguments(mainPort, 0), File("stderr2"));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_THAT(ReadText(File("stderr2")), testing::HasSubstr("Internal error starting server"));

  // Nothing in the test creates this folder. The arguments parse but the start fails, hence status
  // 1, where the bad and the missing argument below give 2.
  TDaemon nowhere({"--folder", File("nowhere")}, File("stderr3"));
  EXPECT_EQ(nowhere.Wait(), 1);
  TDaemon bad({"--main-port", "x"}, File("stderr4"));
  EXPECT_EQ(bad.Wait(), 2);
  TDaemon noFolder({}, File("stderr5"));
  EXPECT_EQ(noFolder.Wait(), 2);
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(), 0);
}

TEST_F(ServerProgramTest, TheLimitsOfItsOptionsHold) {
  std::vector<std::string> arguments = Arguments();
  for (const char* option : {"--login-limit", "1", "--frame-cap", "4096", "--lock-timeout", "1"})
    arguments.emplace_back(option);
  TDaemon daemon(arguments, Errors());
  int mainPort = 0, adminPort = 0;
  ASSERT_TRUE(WaitReady(mainPort, adminPort)) << ReadText(Errors());
  mtest::TDigestBytes signature;
  CreateEngineManager();
  std::memcpy(signature.data(), GetEngineManager().SignatureDigest().Bytes.data(), 16);
  FreeEngineManager();
  {
    // Silent on either listener: closed at the login limit, not after 10 s.
    mtest::TRawFrameClient silent(mainPort);
    mtest::TRawFrameClient silentAdmin(adminPort);
    EXPECT_TRUE(silent.WaitClosed(8000));
    EXPECT_TRUE(silentAdmin.WaitClosed(8000));
  }
  {
    // A connect whose process text makes the frame larger than the cap is
    // refused: an error reply or the connection's end, never a session.
    mtest::TRawFrameClient big(mainPort);
    const std::uint8_t plain = 0;
    big.Send(mtest::MakeFrame(
        signature, 0,
        mtest::Concat({mtest::ParamInt64(45100), mtest::Param(&plain, 1),
                       mtest::ParamString(std::string(8000, 'h')), mtest::ParamInteger(1)})));
    const mtest::TBytes reply = big.ReadFrame(8000);
    // Bytes 21 and 22 exist only from a size of 23 on. With a shorter or empty reply the test asks
    // for the closed connection instead, so both permitted forms of refusal pass.
    if (reply.size() >= 23)
      EXPECT_NE(reply[21] | reply[22] << 8, 0) << "the connect's result";
    else
      EXPECT_TRUE(big.WaitClosed(8000));
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_THAT(ReadText(Errors()), testing::HasSubstr("open descriptors"));

  // Each list holds one value that its option must refuse, for example 65536, one more than 16
  // bits can hold. Elements 2 and 3 name the option and its value in the failure message.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--folder", Data(), "--frame-cap", "100"},
        {"--folder", Data(), "--login-limit", "0"},
        {"--folder", Data(), "--lock-timeout", "65536"},
        {"--folder", Data(), "--login-limit", "-1"},
        {"--folder", Data(), "--max-threads", "0"}}) {
    TDaemon refused(bad, File("stderr2"));
    EXPECT_EQ(refused.Wait(), 2) << bad[2] << " " << bad[3];
  }
}

TEST_F(ServerProgramTest, AKilledServerRestartsWithItsConfiguration) {
  TDaemon first(Arguments(), Errors());
  int mainPort = 0, adminPort = 0;
  ASSERT_TRUE(WaitReady(mainPort, adminPort)) << ReadText(Errors());
  {
    // Changes an administrator made are on disk once his calls return.
    TAdministrator admin(adminPort);
    admin.Calls().AddRemoteUser("clerk", "pw", "Kasse", false, 7);
    admin.Calls().AddRemoteDatabase("Sales", "", Data() + "/sales");
    admin.Calls().AddRemoteDatabaseUser("Sales", "clerk", 3);
  }
  first.Signal(SIGKILL);
  // Wait reports a death by signal as 128 plus the signal's number, as shells do: SIGKILL is 9, so
  // 137.
  EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  const std::string config = Data() + "/morvatsrv.scf";
  // The text is taken between the kill and the restart, so it is what the first server left on
  // disk and serves as the reference for the comparison at the end.
  const std::string before = ReadText(config);
  ASSERT_FALSE(before.empty());
  // A killed server cannot tidy up after itself, so the ready file is removed by hand; if it
  // stayed, the next wait could be met by the first server's ports.
  fs::remove(Ready());
  TDaemon second(Arguments(), File("stderr2"));
  ASSERT_TRUE(WaitReady(mainPort, adminPort)) << ReadText(File("stderr2"));
  {
    TAdministrator admin(adminPort);
    std::string password, description;
    // The starting values differ from the expected ones, so the checks pass only if the call
    // really wrote them.
    bool administrator = true;
    std::uint16_t connections = 0;
    admin.Calls().GetRemoteUser("clerk", password, description, administrator, connections);
    EXPECT_EQ(password, "pw");
    EXPECT_EQ(description, "Kasse");
    EXPECT_FALSE(administrator);
    EXPECT_EQ(connections, 7);
    std::uint32_t rights = 0;
    admin.Calls().GetRemoteDatabaseUser("Sales", "clerk", rights);
    EXPECT_EQ(rights, 3u);
  }
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(ReadText(config), before) << "read as it was, not replaced by defaults";
  EXPECT_THAT(ReadText(File("stderr2")), testing::Not(testing::HasSubstr("corrupted")));
}

}  // namespace
}  // namespace morvat::server_program_test
