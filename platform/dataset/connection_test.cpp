/*
 * Checks the order of a connection's events. The test connection keeps its state in a plain flag
 * and writes the name of each hook into a log shared with the event handlers and one client, so a
 * single comparison of the log proves the whole sequence. A second part connects while the
 * component is loading, and the last checks look at the two dialogs before one is installed.
 */
#include "platform/dataset/connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dataset {
namespace {

// ---- Connections

class TTestConnection : public TCustomConnection {
 public:
  using TCustomConnection::TCustomConnection;
  std::vector<std::string>* Log = nullptr;
  bool Up = false;

 protected:
  void DoConnect() override {
    Log->push_back("DoConnect");
    Up = true;
  }
  void DoDisconnect() override {
    Log->push_back("DoDisconnect");
    Up = false;
  }
  bool GetConnected() const override { return Up; }
};

TEST(Connection, ConnectAndDisconnectRunTheirEventsAndTellTheClients) {
  std::vector<std::string> log;
  TTestConnection c(nullptr);
  // DoConnect and DoDisconnect write through this pointer without a check, so it must be set
  // before the first Open.
  c.Log = &log;
  c.BeforeConnect = [&](TObject*) { log.push_back("BeforeConnect"); };
  c.AfterConnect = [&](TObject*) { log.push_back("AfterConnect"); };
  c.BeforeDisconnect = [&](TObject*) { log.push_back("BeforeDisconnect"); };
  c.AfterDisconnect = [&](TObject*) { log.push_back("AfterDisconnect"); };
  TComponent client(nullptr);
  c.RegisterClient(&client, [&](TCustomConnection*, bool Connecting) {
    log.push_back(Connecting ? "client up" : "client down");
  });
  c.Open();
  c.Open();  // already connected: nothing
  c.Close();
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeConnect", "DoConnect", "client up",
                                           "AfterConnect", "BeforeDisconnect", "client down",
                                           "DoDisconnect", "AfterDisconnect"}));
  EXPECT_EQ(c.DataSetCount(), 0);  // the client is no dataset
  c.UnRegisterClient(&client);

  log.clear();
  c.BeginLoading();
  // The request is only remembered here; the log stays empty until Loaded carries it out.
  c.SetConnected(true);
  EXPECT_TRUE(log.empty());
  c.Loaded();
  EXPECT_TRUE(c.Connected());
  EXPECT_FALSE(PasswordDialog());  // no dialog unless a user interface installs one
  EXPECT_FALSE(LoginDialog());
}

}  // namespace
}  // namespace dataset
