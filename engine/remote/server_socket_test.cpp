/*
 * Checks over loopback connections how a listening server hands connections to threads, caches or
 * ends those threads, and shuts down. Each test opens the fixture's server, connects clients and
 * compares the listener's gauges with the fixture's counts of thread starts and ends. Those counts
 * are raised on the server's own threads, so the tests poll for a state before they assert what
 * follows from it. Cache size, thread limit and hooks are set before the server opens.
 */
#include "engine/remote/server_socket_wrapper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "engine/remote/custom_socket.h"
#include "engine/remote/remote_test_fixture.h"

namespace morvat::server_socket_test {
namespace {

using namespace remote_test;
using mtest::TRawFrameClient;

// Holds its connection until the peer closes it.
class THoldingThread : public TMORVATServerClientThread {
 public:
  using TMORVATServerClientThread::TMORVATServerClientThread;
  // Waits while this class's ProcessConnection still exists; once the base destructor runs, the
  // derived part is gone.
  ~THoldingThread() override { TerminateAndWaitFor(); }

 protected:
  void ProcessConnection() override {
    TMORVATSocketWrapper& socket = *ClientSocketWrapper();
    char bytes[256];
    for (;;) {
      socket.WaitForData(-1);
      if (socket.ReceiveBuffer(bytes, sizeof bytes) == 0) return;
    }
  }
};

// Echoes the first byte of its connection, then ends itself, as a thread
// does that finds it cannot go on.
class TQuittingThread : public TMORVATServerClientThread {
 public:
  using TMORVATServerClientThread::TMORVATServerClientThread;
  ~TQuittingThread() override { TerminateAndWaitFor(); }

 protected:
  void ProcessConnection() override {
    TMORVATSocketWrapper& socket = *ClientSocketWrapper();
    char byte = 0;
    if (socket.WaitForData(20000) && socket.ReceiveBuffer(&byte, 1) == 1)
      socket.SendBuffer(&byte, 1);
    // With the flag set, ReleaseThread ends this thread instead of caching it when Execute reaches
    // ThreadDone.
    Terminate();
  }
};

// Waits (20 s at most) until Condition holds.
bool Eventually(const std::function<bool()>& Condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Condition()) {
    // The condition is tested before the deadline, so one that already holds succeeds without a
    // sleep.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ServerSocketTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    TMORVATServerSocketWrapper& listener = FServer.SocketWrapper();
    // Asked only when the cache yields no usable thread, so a reused thread never passes through
    // here.
    listener.OnGetThread = [](TMORVATServerSocketWrapper* Listener,
                              TMORVATServerClientThread*& Thread) {
      Thread = NewThread<THoldingThread>(Listener);
    };
    // Runs once in a thread's life, at the top of Execute, and not once per connection, which is
    // how FStarted reveals reuse.
    listener.OnThreadStart = [this](TMORVATServerSocketWrapper*, TMORVATServerClientThread*) {
      ++FStarted;
    };
    listener.OnThreadEnd = [this](TMORVATServerSocketWrapper*, TMORVATServerClientThread*) {
      ++FEnded;
    };
    FServer.SetAddress("127.0.0.1");
  }
  void TearDown() override {
    // The hooks touch the counters, which are destroyed before FServer, so the threads must have
    // ended by then.
    FServer.Close();
    RemoteTest::TearDown();
  }

  TMORVATServerSocketWrapper& Listener() { return FServer.SocketWrapper(); }
  int Port() { return Listener().LocalPort(); }
  // The count rises before the connection is handed over and falls before the thread is cached or
  // ended, so a match does not tell whether the thread has run yet or is idle yet.
  bool Busy(std::int32_t Threads) {
    return Eventually([&] { return Listener().ActiveThreads() == Threads; });
  }

  TMORVATServerSocket FServer;
  std::atomic<int> FStarted{0};
  std::atomic<int> FEnded{0};
};

TEST_F(ServerSocketTest, ACacheOfOneKeepsOneOfTwoEndedThreads) {
  FServer.SetThreadCacheSize(1);
  FServer.Open();
  {
    TRawFrameClient first(Port());
    TRawFrameClient second(Port());
    ASSERT_TRUE(Busy(2));
    // Needs no polling: a connection is counted before its thread is.
    EXPECT_EQ(Listener().ActiveConnections(), 2);
  }
  ASSERT_TRUE(Busy(0));
  // The first thread back finds 0 cached, below the limit of 1, and is kept; the second finds 1
  // and ends. That one end therefore also proves the other is already cached.
  ASSERT_TRUE(Eventually([&] { return FEnded == 1; }));
  EXPECT_EQ(Listener().IdleThreads(), 1);
  EXPECT_EQ(Listener().ActiveConnections(), 0);
  EXPECT_EQ(FStarted, 2);
}

TEST_F(ServerSocketTest, IdleThreadsServeTheNextConnections) {
  FServer.Open();
  for (int i = 0; i < 3; ++i) {
    {
      TRawFrameClient client(Port());
      ASSERT_TRUE(Busy(1));
    }
    ASSERT_TRUE(Busy(0));
  }
  EXPECT_EQ(FStarted, 1);
  EXPECT_EQ(Listener().IdleThreads(), 1);
}

TEST_F(ServerSocketTest, ClosingWithLiveConnectionsEndsEveryThread) {
  // A closing listener caches its threads whatever this limit, so all three stay alive until they
  // have been waited for.
  FServer.SetThreadCacheSize(1);
  FServer.Open();
  std::vector<std::unique_ptr<TRawFrameClient>> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(std::make_unique<TRawFrameClient>(Port()));
  ASSERT_TRUE(Busy(3));
  // A thread may be handed its connection and yet not have run when the
  // listener closes.
  FServer.Close();
  EXPECT_EQ(Listener().ActiveConnections(), 0);
  EXPECT_EQ(Listener().ActiveThreads(), 0);
  EXPECT_EQ(Listener().IdleThreads(), 0);
  // Compared with FStarted and not with 3, since a thread terminated before it first ran may have
  // called neither hook.
  EXPECT_EQ(FEnded, FStarted);
  for (auto& client : clients)
    EXPECT_TRUE(client->WaitClosed(20000));
  // A listener opens again after closing.
  FServer.Open();
  TRawFrameClient again(Port());
  EXPECT_TRUE(Busy(1));
}

TEST_F(ServerSocketTest, AConnectionBeyondMaxNumThreadsIsClosedAtOnce) {
  // Must precede Open, because Listen sizes the thread table from this value.
  FServer.SetMaxNumThreads(4);
  FServer.Open();
  std::vector<std::unique_ptr<TRawFrameClient>> clients;
  for (int i = 0; i < 4; ++i)
    clients.push_back(std::make_unique<TRawFrameClient>(Port()));
  ASSERT_TRUE(Busy(4));
  TRawFrameClient fifth(Port());
  EXPECT_TRUE(fifth.WaitClosed(20000));
  EXPECT_EQ(Listener().ActiveThreads(), 4);
  // The fifth connection is counted on accept, before the full table refuses it, so the gauge can
  // briefly read 5.
  EXPECT_TRUE(Eventually([&] { return Listener().ActiveConnections() == 4; }));
  // The four are still served.
  for (auto& client : clients)
    EXPECT_FALSE(client->WaitClosed(0));
}

TEST_F(ServerSocketTest, AFailedAcceptLeavesTheConnectionQueuedUntilDescriptorsAreFree) {
  FServer.Open();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(Port()));
  // Created before the descriptors run out, as connect then needs no new one.
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  // Duplicates until dup fails, which leaves accept no free descriptor in this process.
  for (int fd = dup(client); fd >= 0; fd = dup(client))
    filler.push_back(fd);
  // The connection completes in the kernel; the listener cannot take it.
  const int connected = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The accept thread pauses up to 100 ms after such a failure, so this spans several attempts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::int32_t servedMeanwhile = Listener().ActiveThreads();
  // Descriptors and limit are restored before any assertion can leave the test.
  for (const int fd : filler)
    close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(connected, 0);
  EXPECT_EQ(servedMeanwhile, 0);
  EXPECT_TRUE(Busy(1));
  close(client);
  EXPECT_TRUE(Busy(0));
}

TEST_F(ServerSocketTest, AThreadThatEndsItselfLeavesTheCacheToTheNextConnection) {
  Listener().OnGetThread = [](TMORVATServerSocketWrapper* Listener,
                              TMORVATServerClientThread*& Thread) {
    Thread = NewThread<TQuittingThread>(Listener);
  };
  FServer.Open();
  // Each connection is echoed by a thread of its own: the one before has
  // ended instead of waiting, cached, for a connection it would never serve.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    TRawFrameClient client(Port());
    ASSERT_TRUE(client.Send({static_cast<std::uint8_t>('a' + i)}));
    EXPECT_EQ(client.Read(1, 20000), (mtest::TBytes{static_cast<std::uint8_t>('a' + i)}));
    EXPECT_TRUE(client.WaitClosed(20000));
    // The end hook runs after ReleaseThread has made its choice, so the idle count below is final.
    ASSERT_TRUE(Eventually([&] { return FEnded == i + 1; }));
    EXPECT_EQ(Listener().IdleThreads(), 0);
  }
  EXPECT_TRUE(Busy(0));
  EXPECT_EQ(FStarted, 3);
}

TEST_F(ServerSocketTest, ACachedThreadTerminatedWhileIdleIsNotHandedAConnection) {
  std::atomic<TMORVATServerClientThread*> first{nullptr};
  // Replaces the fixture's hook, so it has to raise FStarted itself; the exchange keeps only the
  // first thread.
  Listener().OnThreadStart = [&](TMORVATServerSocketWrapper*, TMORVATServerClientThread* Thread) {
    TMORVATServerClientThread* none = nullptr;
    first.compare_exchange_strong(none, Thread);
    ++FStarted;
  };
  FServer.Open();
  {
    TRawFrameClient client(Port());
    ASSERT_TRUE(Busy(1));
  }
  ASSERT_TRUE(Busy(0));
  // It leaves the busy table a moment before it reaches the cache.
  ASSERT_TRUE(Eventually([&] { return Listener().IdleThreads() == 1; }));
  // The thread leaves its loop but its object stays in the cache, until GetThread pops it for the
  // next connection, sees it terminated and deletes it.
  first.load()->Terminate();
  ASSERT_TRUE(Eventually([&] { return FEnded == 1; }));
  TRawFrameClient next(Port());
  EXPECT_TRUE(Busy(1));
  // Polled because a thread counts as busy before its start hook has necessarily run.
  EXPECT_TRUE(Eventually([&] { return FStarted == 2; })) << "a new thread serves it";
}

}  // namespace
}  // namespace morvat::server_socket_test
