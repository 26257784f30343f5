/*
 * Drives the socket wrappers, and the client and server sockets built on them, against the
 * system's real TCP stack, and checks the states, results and error texts they give. Several tests
 * listen on port 0, ask for the port the system chose and connect to that, so no fixed port has to
 * be free; others start from a TSocketPair that is already connected. Errors are compared through
 * RaisedMessage, which gives the text a call raised, or an empty string when it raised nothing.
 * Tests with a second thread join it before they read its result.
 */
#include "engine/remote/socket_wrapper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/remote/custom_socket.h"
#include "engine/remote/remote_test_fixture.h"

namespace morvat::socket_wrapper_test {
namespace {

using namespace remote_test;

class SocketWrapperTest : public RemoteTest {};

TEST_F(SocketWrapperTest, WhereToConnectOrListen) {
  const struct {
    const char* Host;
    const char* Address;
    const char* Service;
    bool Listener;
    std::string Message;
  } cases[] = {
      {"", "", "", false, "No socket address specified"},
      {"no-such-host.invalid", "", "", false, "on API 'getaddrinfo'"},
      {"no-such-host.invalid", "", "", true, "on API 'getaddrinfo'"},
      {"", "127.0.0.1", "no-such-service", false, "on API 'getservbyname'"},
      {"", "", "no-such-service", true, "on API 'getservbyname'"},
      {"", "300.1.2.3", "", false, "Socket error: Invalid argument (22), on API 'inet_pton'"},
      {"", "300.1.2.3", "", true, "Socket error: Invalid argument (22), on API 'inet_pton'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Host) + "|" + c.Address + "|" + c.Service);
    // Each row gets a new wrapper, so a failed attempt leaves nothing behind for the next one.
    TMORVATSocketWrapper wrapper;
    const std::string message = RaisedMessage([&] {
      if (c.Listener)
        wrapper.Listen(c.Host, c.Address, c.Service, 0);
      else
        wrapper.Open(c.Host, c.Address, c.Service, 1, 1000);
    });
    // Only the end of the message is compared, over the length of the expected text: for "on API
    // 'getaddrinfo'" the last 20 characters, which leaves the resolver's own number and text open.
    // The min keeps the start from going below zero when the message is shorter. An empty message,
    // from a call that raised nothing, fails the comparison.
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), c.Message.size())),
              c.Message);
    EXPECT_EQ(wrapper.Socket(), -1);
    EXPECT_FALSE(wrapper.Connected());
  }
}

TEST_F(SocketWrapperTest, AListenerWithoutAddressListensOnAllAndGivesItsPort) {
  TMORVATSocketWrapper listener;
  // Port 0 lets the system choose, and LocalPort must then give the chosen port, not the 0 that
  // was asked for.
  listener.Listen("", "", "", 0);
  EXPECT_EQ(listener.LocalAddress(), "0.0.0.0");
  ASSERT_GT(listener.LocalPort(), 0);
  EXPECT_EQ(listener.RemotePort(), 0);
  TMORVATClientSocketWrapper client;
  // No accept is needed here: the system completes the handshake for a listening socket, so the
  // client is connected while it still waits in the queue.
  client.Open("", "127.0.0.1", "", listener.LocalPort(), 5000);
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(client.RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(client.RemotePort(), listener.LocalPort());
  EXPECT_EQ(RaisedMessage([&] { listener.Listen("", "", "", 0); }),
            "Cannot listen on an open socket");
  EXPECT_EQ(RaisedMessage([&] { client.Open("", "127.0.0.1", "", 1, 1000); }),
            "Socket already open");
}

TEST_F(SocketWrapperTest, ARefusedConnectCarriesErrnoAndItsText) {
  int port = 0;
  {
    // The inner scope finds a port that nobody listens on: the system hands out a free one, its
    // number is kept, and the end of the scope destroys the listener before the client connects.
    TMORVATSocketWrapper listener;
    listener.Listen("", "127.0.0.1", "", 0);
    port = listener.LocalPort();
  }
  TMORVATClientSocketWrapper client;
  EXPECT_EQ(RaisedMessage([&] { client.Open("", "127.0.0.1", "", port, 5000); }),
            "Socket error: Connection refused (111), on API 'connect'");
  // The number waits for the engine's next error.
  EXPECT_EQ(Engine().SocketErrorNumber(), 111);
}

TEST_F(SocketWrapperTest, AConnectToAFullBacklogTimesOut) {
  // A listener that never accepts, with the smallest backlog.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the initialisation, so bind picks one. The getsockname below writes
  // it back into the same address, which the connects then use.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // Connect until a connection no longer completes: the queue is full.
  std::vector<int> queued;
  // How many connections fit a backlog of 0 is not assumed. Each non-blocking connect gets 500 ms
  // to become writable, and the first that does not shows that the queue is full.
  for (int i = 0; i < 16; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    queued.push_back(fd);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd entry{fd, POLLOUT, 0};
    if (poll(&entry, 1, 500) == 0) break;
  }
  TMORVATClientSocket client;
  client.SetAddress("127.0.0.1");
  client.SetPort(ntohs(address.sin_port));
  client.SetConnectTimeout(1000);
  // 10060 is the Winsock number for a timed-out connect, where Linux has 110; a refused connect,
  // by contrast, carries the Linux 111.
  EXPECT_EQ(RaisedMessage([&] { client.Open(); }),
            "Socket error: Connection timed out (10060), on API 'connect'");
  EXPECT_FALSE(client.Opened());
  for (const int fd : queued)
    close(fd);
  close(listener);
}

TEST_F(SocketWrapperTest, EveryConnectionHasTcpNoDelay) {
  TSocketPair pair;
  // Both ends are asked, because the option belongs to one socket and is not passed on to its
  // peer.
  for (const int socket : {pair.Client.Socket(), pair.Server->Socket()}) {
    int on = 0;
    socklen_t length = sizeof on;
    ASSERT_EQ(getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
    EXPECT_NE(on, 0);
  }
}

TEST_F(SocketWrapperTest, APeerThatClosesReadsAsZeroBytes) {
  TSocketPair pair;
  pair.Client.Disconnect();
  // A close by the peer makes the socket readable, so the wait answers true with no byte there;
  // the 0 from the read is what tells a close from data. Connected stays true because this end has
  // not disconnected yet.
  ASSERT_TRUE(pair.Server->WaitForData(5000));
  char byte = 0;
  EXPECT_EQ(pair.Server->ReceiveBuffer(&byte, 1), 0);
  EXPECT_TRUE(pair.Server->Connected());
  EXPECT_TRUE(pair.Client.WaitForData(-1));  // no socket: answers at once
}

TEST_F(SocketWrapperTest, ADisconnectFromAnotherThreadWakesAWait) {
  TSocketPair pair;
  bool woke = false;
  // With no time limit, a lost wake-up would show as a hang in join, not as a failed expectation.
  std::thread waiter([&] { woke = pair.Server->WaitForData(-1); });
  // The wait ends however the two threads meet: before, inside or after it.
  pair.Server->Disconnect();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(pair.Server->Socket(), -1);
  char byte = 0;
  EXPECT_EQ(pair.Server->ReceiveBuffer(&byte, 1), 0);
}

TEST_F(SocketWrapperTest, AWaitingReceiveReadsTimesOutAndWakesOnDisconnect) {
  TSocketPair pair;
  char bytes[16] = {};
  ASSERT_EQ(pair.Client.SendBuffer("abc", 3), 3);
  // The call gives the 3 bytes that have arrived and does not wait to fill all 16.
  ASSERT_EQ(pair.Server->ReceiveWaiting(bytes, sizeof bytes, 5000), 3);
  EXPECT_EQ(std::string(bytes, 3), "abc");
  // Silence: nothing within the time, or at once for no time at all.
  EXPECT_EQ(pair.Server->ReceiveWaiting(bytes, sizeof bytes, 50), SocketWouldBlock);
  EXPECT_EQ(pair.Server->ReceiveWaiting(bytes, sizeof bytes, 0), SocketWouldBlock);
  // Without a limit it waits past the earlier 50 ms for a late byte.
  std::int32_t late = 0;
  std::thread reader([&] { late = pair.Server->ReceiveWaiting(bytes, sizeof bytes, -1); });
  // 200 ms gives the reader time to enter its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(pair.Client.SendBuffer("d", 1), 1);
  reader.join();
  EXPECT_EQ(late, 1);
  EXPECT_EQ(bytes[0], 'd');
  // A Disconnect from another thread ends the wait however they meet.
  std::int32_t woken = -5;
  std::thread waiter([&] { woken = pair.Server->ReceiveWaiting(bytes, sizeof bytes, -1); });
  pair.Server->Disconnect();
  waiter.join();
  // The variable began at -5, so a 0 can only have come from the call.
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(pair.Server->Socket(), -1);
  // A peer that closes reads as zero bytes.
  TSocketPair closing;
  closing.Client.Disconnect();
  EXPECT_EQ(closing.Server->ReceiveWaiting(bytes, sizeof bytes, 5000), 0);
}

TEST_F(SocketWrapperTest, SocketEvents) {
  TMORVATSocketWrapper listener;
  listener.Listen("", "127.0.0.1", "", 0);
  // Declared before the client and so destroyed after it: the callback refers to this vector for
  // as long as the client exists.
  std::vector<TMORVATSocketEventKind> events;
  TMORVATClientSocketWrapper client;
  client.OnSocketEvent = [&](TMORVATSocketWrapper*, TMORVATSocketEventKind Kind) {
    events.push_back(Kind);
  };
  client.Open("", "127.0.0.1", "", listener.LocalPort(), 5000);
  client.Disconnect();
  // A repeated Disconnect must not report a second skDisconnected.
  client.Disconnect();
  EXPECT_EQ(events, (std::vector<TMORVATSocketEventKind>{skConnecting, skConnected,
                                                         skDisconnected}));
}

TEST_F(SocketWrapperTest, SettingsOfAnOpenSocket) {
  const std::string open = "Cannot perform this operation when the socket is open";
  TMORVATServerSocket server;
  server.SetAddress("127.0.0.1");
  server.SetMaxNumThreads(8);
  server.Open();
  EXPECT_TRUE(server.Opened());
  ASSERT_GT(server.SocketWrapper().LocalPort(), 0);
  EXPECT_EQ(RaisedMessage([&] { server.SetMaxNumThreads(8); }), open);
  EXPECT_EQ(RaisedMessage([&] { server.SetPort(12005); }), open);
  EXPECT_EQ(RaisedMessage([&] { server.SetPort(0); }), "");
  EXPECT_EQ(RaisedMessage([&] { server.SetAddress("127.0.0.1"); }), "");
  EXPECT_EQ(RaisedMessage([&] { server.SetThreadCacheSize(3); }), "");

  TMORVATClientSocket client;
  client.SetAddress("127.0.0.1");
  client.SetService("");
  client.SetPort(server.SocketWrapper().LocalPort());
  client.Open();
  EXPECT_TRUE(client.Opened());
  EXPECT_EQ(RaisedMessage([&] { client.SetPort(client.Port()); }), "");
  EXPECT_EQ(RaisedMessage([&] { client.SetPort(client.Port() + 1); }), open);
  EXPECT_EQ(RaisedMessage([&] { client.SetHost("localhost"); }), open);
  EXPECT_EQ(RaisedMessage([&] { client.SetConnectTimeout(100); }), open);
  client.Close();
  EXPECT_FALSE(client.Opened());
  // Once closed, the client takes a new port again; an error raised here would fail the test, as
  // nothing catches it.
  client.SetPort(1);
  server.Close();
  EXPECT_FALSE(server.Opened());
  server.SetMaxNumThreads(16);
}

}  // namespace
}  // namespace morvat::socket_wrapper_test
