#pragma once

// What the benchmarks of the remote wire and the remote session share: the
// engine they frame with, the two cores a pair runs on, and bare blocking
// loopback sockets for the peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "engine/storage/engine_manager.h"

// A pair's client and server thread each keep to a core of their own, so
// that the pair compares the wire and not the scheduler.
inline constexpr int ClientCore = 2;
inline constexpr int ServerCore = 3;

inline void Pin(int Core) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cores > 3 ? Core : Core % std::max(cores, 1), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The process's engine, made and initialised once.
inline morvat::TMORVATEngineManager& Engine() {
  static morvat::TMORVATEngineManager& engine = []() -> morvat::TMORVATEngineManager& {
    morvat::TMORVATEngineManager& manager = morvat::CreateEngineManager();
    manager.Initialize("morvat.lck");
    return manager;
  }();
  return engine;
}

// Writes or reads Count bytes whole, in pieces of at most 64 KiB; false when
// the connection ends first.
inline bool SendAll(int Socket, const void* Bytes, std::size_t Count) {
  const auto* at = static_cast<const std::uint8_t*>(Bytes);
  while (Count > 0) {
    const ssize_t sent = send(Socket, at, std::min<std::size_t>(Count, 65536), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += sent;
    Count -= static_cast<std::size_t>(sent);
  }
  return true;
}

inline bool ReceiveAll(int Socket, void* Bytes, std::size_t Count) {
  auto* at = static_cast<std::uint8_t*>(Bytes);
  while (Count > 0) {
    const ssize_t got = recv(Socket, at, std::min<std::size_t>(Count, 65536), 0);
    if (got <= 0) return false;
    at += got;
    Count -= static_cast<std::size_t>(got);
  }
  return true;
}

inline void NoDelay(int Socket) {
  const int on = 1;
  setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A listener on 127.0.0.1 at a port of the system's choice, given in Port.
inline int BareListen(int Backlog, int& Port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, Backlog);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  Port = ntohs(address.sin_port);
  return listener;
}

inline int BareConnect(int Port) {
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  NoDelay(client);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(Port));
  if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  return client;
}
