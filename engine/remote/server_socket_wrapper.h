#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "engine/base/handle_objects.h"
#include "engine/base/object_list.h"
#include "engine/base/sync.h"
#include "engine/base/thread.h"
#include "engine/remote/socket_wrapper.h"

namespace morvat {

class TMORVATServerSocketWrapper;

// One accepted connection of a listener.
class TMORVATServerClientSocketWrapper : public TMORVATSocketWrapper {
 public:
  TMORVATServerClientSocketWrapper(TMORVATServerSocketWrapper* ServerSocketWrapper, int Socket);
  ~TMORVATServerClientSocketWrapper() override;

  TMORVATServerSocketWrapper* ServerSocketWrapper() const { return FServerSocketWrapper; }

 private:
  TMORVATServerSocketWrapper* const FServerSocketWrapper;
};

// The thread that accepts a listener's connections until it is terminated.
class TMORVATServerAcceptThread : public TMORVATThread {
 public:
  explicit TMORVATServerAcceptThread(TMORVATServerSocketWrapper* ServerSocketWrapper);
  ~TMORVATServerAcceptThread() override;

  TMORVATServerSocketWrapper* ServerSocketWrapper() const { return FServerSocketWrapper; }
  // Also cuts a pause short.
  void Terminate() override;
  // Waits Milliseconds, or less when terminated meanwhile.
  void Pause(std::int32_t Milliseconds);

 protected:
  void Execute() override;

 private:
  TMORVATServerSocketWrapper* const FServerSocketWrapper;
  TMORVATEvent FWake;
};

// A connection thread: waits until its listener hands it a connection, serves
// it (ProcessConnection), closes it and goes back to the listener, which
// keeps it idle for the next connection or lets it end. Descendants serve the
// connection in ProcessConnection through ClientSocketWrapper.
class TMORVATServerClientThread : public TMORVATThread {
 public:
  explicit TMORVATServerClientThread(TMORVATServerSocketWrapper* ServerSocketWrapper);
  ~TMORVATServerClientThread() override;

  TMORVATServerSocketWrapper* ServerSocketWrapper() const { return FServerSocketWrapper; }
  // The connection being served (null before the first); the thread's own,
  // for use on the thread while it serves.
  TMORVATServerClientSocketWrapper* ClientSocketWrapper() const;

  // Sets the terminate flag, closes the connection's socket (which wakes a
  // wait on it) and wakes the thread.
  void Terminate() override;
  // The listener hands the thread its next connection (freeing the previous
  // one) and wakes it.
  void HandOver(std::unique_ptr<TMORVATServerClientSocketWrapper> Connection);

 protected:
  // Serves the connection; nothing here. An exception ends the connection.
  virtual void ProcessConnection() {}
  void Execute() override;
  void DoTerminate() override;

 private:
  friend class TMORVATServerSocketWrapper;

  TMORVATServerSocketWrapper* const FServerSocketWrapper;
  // FConnectionLock guards the pointer (not the wrapper's use): the listener
  // replaces it while the thread is idle, Terminate reaches the wrapper from
  // any thread.
  mutable std::mutex FConnectionLock;
  std::unique_ptr<TMORVATServerClientSocketWrapper> FClientSocketWrapper;
  TMORVATEvent FWake;
  // Set when the listener lets the thread end and free itself; the listener
  // counts such threads until their last touch of it (DoTerminate).
  bool FEnding = false;
};

using TMORVATGetSocketWrapperEvent =
    std::function<void(TMORVATServerSocketWrapper* Listener, int Socket,
                       TMORVATServerClientSocketWrapper*& Wrapper)>;
using TMORVATGetThreadEvent = std::function<void(TMORVATServerSocketWrapper* Listener,
                                                 TMORVATServerClientThread*& Thread)>;
using TMORVATServerThreadEvent =
    std::function<void(TMORVATServerSocketWrapper* Listener, TMORVATServerClientThread* Thread)>;
using TMORVATServerClientEvent =
    std::function<void(TMORVATServerSocketWrapper* Listener, TMORVATSocketWrapper* Wrapper)>;
using TMORVATServerClientErrorEvent = std::function<void(
    TMORVATServerSocketWrapper* Listener, TMORVATSocketErrorKind Kind, std::int32_t ErrorCode)>;

// A listener: its accept thread accepts each connection and hands it to a
// connection thread, the most recently idle one of its cache or a new one.
//
// Threads: one accept thread while listening; one connection thread per live
// connection, registered in the busy-thread table from hand-over until it has
// served; up to ThreadCacheSize idle ones on the cache. A thread that is not
// cached ends and frees itself.
//
// Locks: FListenerLock serialises Listen and Disconnect. FThreadsLock (a spin
// lock, held briefly) guards FThreads and the choice between caching a
// thread and letting it end; the cache has its own lock; FEndingLock guards
// FEndingThreads. The counters are atomic. The events are assigned before
// listening and fire on the accept thread or the connection threads.
class TMORVATServerSocketWrapper : public TMORVATSocketWrapper {
 public:
  TMORVATServerSocketWrapper();
  // Closes the listener (Disconnect).
  ~TMORVATServerSocketWrapper() override;

  // How many idle threads are kept; may change at any time (default 64).
  std::int32_t ThreadCacheSize() const { return FThreadCacheSize.load(); }
  void SetThreadCacheSize(std::int32_t Value) { FThreadCacheSize = Value; }
  // How many connections are served at once (default 4096); taken when
  // listening starts. A connection beyond it is closed at once.
  std::int32_t MaxNumThreads() const { return FMaxNumThreads.load(); }
  void SetMaxNumThreads(std::int32_t Value) { FMaxNumThreads = Value; }

  std::int32_t ActiveConnections() const { return FActiveConnections.load(); }
  std::int32_t ActiveThreads() const { return FActiveThreads.load(); }
  std::int32_t IdleThreads() { return FThreadCache.Count(); }

  // Listens, then starts the accept thread.
  void Listen(std::string_view Name, std::string_view Address, std::string_view Service,
              std::int32_t Port) override;
  // Closes the listener: stops the accept thread and closes the listening
  // socket; closes every live connection and waits for its thread; ends the
  // idle threads and waits for the threads that were ending. Nothing is left
  // running and every count is 0 afterwards.
  void Disconnect() override;

  // The accept thread's step: waits for one connection and hands it to a
  // thread; after a failure that leaves the connection queued, pauses 100 ms.
  void AcceptConnection(TMORVATServerAcceptThread& AcceptThread);

  TMORVATGetSocketWrapperEvent OnGetSocketWrapper;
  TMORVATGetThreadEvent OnGetThread;
  TMORVATServerThreadEvent OnThreadStart;
  TMORVATServerThreadEvent OnThreadEnd;
  TMORVATServerClientEvent OnClientConnect;
  TMORVATServerClientEvent OnClientDisconnect;
  TMORVATServerClientErrorEvent OnClientError;

 protected:
  // A new connection thread.
  virtual TMORVATServerClientThread* CreateThread();
  virtual void DoThreadEnd(TMORVATServerClientThread* Thread);
  virtual void DoThreadStart(TMORVATServerClientThread* Thread);
  // The wrapper of an accepted descriptor: OnGetSocketWrapper's, else a new one.
  virtual TMORVATServerClientSocketWrapper* GetSocketWrapper(int Socket);
  // An idle thread from the cache (cached threads terminated meanwhile are
  // freed on the way), else OnGetThread's, else CreateThread's.
  virtual TMORVATServerClientThread* GetThread();
  virtual void DoClientConnect(TMORVATSocketWrapper* Wrapper);
  virtual void DoClientDisconnect(TMORVATSocketWrapper* Wrapper);
  virtual void DoClientError(TMORVATSocketErrorKind Kind, std::int32_t ErrorCode);

 private:
  friend class TMORVATServerClientThread;

  // A thread has served its connection: it leaves the busy table and goes
  // to the cache or ends.
  void ThreadDone(TMORVATServerClientThread* Thread);
  // Under FThreadsLock: caches an idle thread, or lets it end and free itself
  // (always one that was terminated while the listener stays open).
  void ReleaseThread(TMORVATServerClientThread* Thread);
  // An ending thread's last touch of the listener.
  void ThreadEnded();
  void ClientSocketEvent(TMORVATSocketWrapper* Wrapper, TMORVATSocketEventKind Kind);

  std::atomic<std::int32_t> FThreadCacheSize{64};
  std::atomic<std::int32_t> FMaxNumThreads{4096};
  std::atomic<std::int32_t> FActiveConnections{0};
  std::atomic<std::int32_t> FActiveThreads{0};
  std::atomic<bool> FDisconnecting{false};

  TMORVATCriticalSection FListenerLock;
  std::unique_ptr<TMORVATServerAcceptThread> FAcceptThread;  // under FListenerLock
  TMORVATThreadStack FThreadCache;
  TMORVATReadWriteSpinLock FThreadsLock;
  std::unique_ptr<TMORVATHandleObjects> FThreads;  // the busy threads; never owns them

  std::mutex FEndingLock;
  std::condition_variable FEndingChanged;
  std::int32_t FEndingThreads = 0;
};

}  // namespace morvat
