#pragma once

// A proxy on 127.0.0.1 between remote clients and a real server, for tests
// of lost connections: every connection it accepts gets a connection of its
// own to the server, whole messages pass both ways, and the codes of the
// requests that pass are logged (plain messages only: an encrypted message
// hides its code). On demand it loses a connection the hard way: a request
// of a given code goes to the server, which does its work and answers, and
// the answer never reaches the client; both connections close.
//
//   mtest::TLoopbackProxy proxy(ServerPort);
//   session.SetRemotePort(proxy.Port());
//   proxy.DropAfter(250);   // the next 250 is served, its reply lost
//   proxy.LoseNext(250);    // the next 250 never reaches the server
//   proxy.CutAtRandom(7, 50);  // about one request in 50 lost, or its reply
//
// For the fuzzers' corpus it can also write down what clients send: with
// RecordTo(Folder), each later connection's client-to-server messages go,
// byte for byte and in order, into a file of their own in that folder.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace mtest {

class TLoopbackProxy {
 public:
  explicit TLoopbackProxy(int ServerPort);
  // Closes every connection and waits for its threads.
  ~TLoopbackProxy();
  TLoopbackProxy(const TLoopbackProxy&) = delete;
  TLoopbackProxy& operator=(const TLoopbackProxy&) = delete;

  int Port() const { return FPort; }
  // The codes of the requests passed to the server so far, in order.
  std::vector<std::uint16_t> Codes();
  // How many requests of the code passed.
  int CountOf(std::uint16_t Code);
  void ClearCodes();
  // The next request of the code goes to the server; its reply is held back
  // and the connection, both sides, is closed.
  void DropAfter(std::uint16_t Code);
  // The next request of the code never reaches the server: the connection,
  // both sides, is closed instead. Each call loses one request; codes asked
  // for at once are lost in whatever order they come.
  void LoseNext(std::uint16_t Code);
  // Whether the last drop asked for has happened.
  bool Dropped() const { return FDropped.load(); }
  // Connections accepted so far.
  int Connections();
  // From now on each request, other than a connect, reconnect, login,
  // logout or ping, cuts its connection with odds of one in OneIn, drawn
  // from a generator seeded with Seed: half the cuts lose the request
  // before the server reads it, half lose the server's reply. 0 stops it.
  void CutAtRandom(std::uint32_t Seed, int OneIn);
  // Connections cut at random so far.
  int Cuts();
  // From now on each connection's requests are appended to a file
  // "<Prefix>-<process id>-<connection>.frames" in Folder, as they pass.
  void RecordTo(std::string Folder, std::string Prefix = "proxy");

 private:
  struct TPair;
  void AcceptLoop();
  void PassRequests(TPair& Pair);
  void PassReplies(TPair& Pair);

  const int FServerPort;
  int FListener = -1;
  int FPort = 0;
  std::atomic<bool> FStopping{false};
  std::atomic<bool> FDropped{false};
  std::thread FAcceptThread;
  std::mutex FLock;  // guards everything below
  std::vector<std::uint16_t> FCodes;
  std::uint16_t FDropCode = 0;
  std::vector<std::uint16_t> FLoseCodes;
  std::minstd_rand FRandom;
  int FCutOneIn = 0;
  int FCuts = 0;
  std::vector<std::unique_ptr<TPair>> FPairs;
  std::string FRecordFolder;
  std::string FRecordPrefix;
};

}  // namespace mtest
