// The README's walk-through of the database server, step by step against
// the server program (a child process): a first start on a folder, a
// database and a user added by the administration calls, a remote session
// running queries; then the server killed and started again on the same
// folder and ports: the client's next request fails, and logged in again it
// sees what it had committed.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/components/components_test_fixture.h"
#include "engine/components/field_types.h"
#include "engine/components/query_component.h"
#include "engine/components/session_component.h"
#include "platform/dataset/fields.h"
#include "testing/remote/server_daemon.h"

namespace morvat::readme_walkthrough_test {
namespace {

namespace fs = std::filesystem;
using mtest::U;

class ReadmeWalkthroughTest : public mtest::ComponentsTest {
 protected:
  // The README's /srv/morvat.
  std::string Folder() const { return File("morvat"); }
  std::unique_ptr<mtest::TDaemon> Start(const std::string& ErrorFile) {
    fs::remove(File("ready"));
    auto daemon = std::make_unique<mtest::TDaemon>(
        MORVAT_SERVER_PROGRAM,
        std::vector<std::string>{"--folder", Folder(), "--main-port", std::to_string(FMainPort),
                                 "--admin-port", std::to_string(FAdminPort), "--ready-file",
                                 File("ready")},
        ErrorFile);
    EXPECT_TRUE(mtest::WaitReady(File("ready"), FMainPort, FAdminPort))
        << mtest::ReadText(ErrorFile);
    return daemon;
  }

  // The system's choice on the first start, kept for the second.
  int FMainPort = 0;
  int FAdminPort = 0;
};

TEST_F(ReadmeWalkthroughTest, TheStepsOfTheReadmeWork) {
  fs::create_directories(Folder());
  std::unique_ptr<mtest::TDaemon> daemon = Start(File("stderr1"));
  ASSERT_GT(FAdminPort, 0);

  // The README's steps, with the ports the system chose and the test's
  // folder.
  {
    TMORVATSession admin(nullptr);
    admin.SetSessionName(u"Admin");
    admin.SetSessionType(stRemote);
    admin.SetRemoteHost(u"localhost");
    admin.SetRemotePort(FAdminPort);
    admin.SetRemoteEncryption(true);
    admin.SetRemoteUser(u"Admin");
    admin.SetRemotePassword(u"KeqWorp");
    admin.SetActive(true);
    admin.AddRemoteDatabase(u"Sales", u"The sales ledger", U(Folder() + "/sales"));
    admin.AddRemoteUser(u"clerk", u"Kasse-7", u"Sales clerk", /*IsAdministrator=*/false,
                        /*MaxConnections=*/10);
    admin.AddRemoteDatabaseUser(u"Sales", u"clerk",
                                RightOf(drRead) | RightOf(drInsert) | RightOf(drUpdate) |
                                    RightOf(drDelete) | RightOf(drCreate));
    admin.SetActive(false);
  }
  TMORVATSession session(nullptr);
  session.SetSessionName(u"Remote");
  session.SetSessionType(stRemote);
  session.SetRemoteHost(u"localhost");
  session.SetRemotePort(FMainPort);
  session.SetRemoteUser(u"clerk");
  session.SetRemotePassword(u"Kasse-7");
  session.SetActive(true);
  TMORVATQuery query(nullptr);
  query.SetSessionName(u"Remote");
  query.SetDatabaseName(u"Sales");
  query.SQL().SetText(u"CREATE TABLE Orders (Nr INTEGER, Customer VARCHAR(30))");
  query.ExecSQL();
  query.SQL().SetText(u"INSERT INTO Orders (Nr, Customer) VALUES (1, 'Jensen')");
  query.ExecSQL();
  query.SQL().SetText(u"SELECT Customer FROM Orders WHERE Nr = 1");
  query.Open();
  EXPECT_EQ(query.FieldByName(u"Customer")->AsString(), u"Jensen");
  query.Close();
  EXPECT_TRUE(fs::exists(Folder() + "/sales")) << "the database's folder, made by the server";

  // What a restart keeps and loses.
  daemon->Signal(SIGKILL);
  EXPECT_EQ(daemon->Wait(), 128 + SIGKILL);
  daemon = Start(File("stderr2"));
  EXPECT_THAT(mtest::ReadText(File("stderr2")), testing::Not(testing::HasSubstr("corrupted")));
  std::string message;
  try {
    query.Open();
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), ErrConnectFailed);
    message = E.what();
  }
  EXPECT_THAT(message, testing::HasSubstr("A connection to the database server at 'localhost' "
                                          "cannot be established"));
  session.SetActive(false);
  session.SetActive(true);
  query.Open();
  EXPECT_EQ(query.FieldByName(u"Customer")->AsString(), u"Jensen");
  query.Close();
  session.SetActive(false);

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0);
}

}  // namespace
}  // namespace morvat::readme_walkthrough_test
