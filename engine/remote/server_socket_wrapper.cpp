#include "engine/remote/server_socket_wrapper.h"

#include <unistd.h>

#include <shared_mutex>
#include <vector>

namespace morvat {

// ---------------------------------------------------------------------------
// TMORVATServerClientSocketWrapper

TMORVATServerClientSocketWrapper::TMORVATServerClientSocketWrapper(
    TMORVATServerSocketWrapper* ServerSocketWrapper, int Socket)
    : TMORVATSocketWrapper(Socket), FServerSocketWrapper(ServerSocketWrapper) {}

TMORVATServerClientSocketWrapper::~TMORVATServerClientSocketWrapper() = default;

// ---------------------------------------------------------------------------
// TMORVATServerAcceptThread

TMORVATServerAcceptThread::TMORVATServerAcceptThread(
    TMORVATServerSocketWrapper* ServerSocketWrapper)
    : TMORVATThread(tpLower), FServerSocketWrapper(ServerSocketWrapper) {}

TMORVATServerAcceptThread::~TMORVATServerAcceptThread() {
  TerminateAndWaitFor();
}

void TMORVATServerAcceptThread::Terminate() {
  TMORVATThread::Terminate();
  FWake.Signal();
}

void TMORVATServerAcceptThread::Pause(std::int32_t Milliseconds) {
  if (!Terminated()) FWake.WaitFor(Milliseconds);
}

void TMORVATServerAcceptThread::Execute() {
  while (!Terminated())
    FServerSocketWrapper->AcceptConnection(*this);
}

// ---------------------------------------------------------------------------
// TMORVATServerClientThread

TMORVATServerClientThread::TMORVATServerClientThread(
    TMORVATServerSocketWrapper* ServerSocketWrapper)
    : TMORVATThread(tpLower), FServerSocketWrapper(ServerSocketWrapper) {}

TMORVATServerClientThread::~TMORVATServerClientThread() {
  TerminateAndWaitFor();
}

TMORVATServerClientSocketWrapper* TMORVATServerClientThread::ClientSocketWrapper() const {
  std::lock_guard<std::mutex> guard(FConnectionLock);
  return FClientSocketWrapper.get();
}

void TMORVATServerClientThread::Terminate() {
  TMORVATThread::Terminate();
  {
    std::lock_guard<std::mutex> guard(FConnectionLock);
    if (FClientSocketWrapper != nullptr) FClientSocketWrapper->Disconnect();
  }
  FWake.Signal();
}

void TMORVATServerClientThread::HandOver(
    std::unique_ptr<TMORVATServerClientSocketWrapper> Connection) {
  std::unique_ptr<TMORVATServerClientSocketWrapper> previous;
  {
    std::lock_guard<std::mutex> guard(FConnectionLock);
    previous = std::exchange(FClientSocketWrapper, std::move(Connection));
  }
  FWake.Signal();
}

void TMORVATServerClientThread::Execute() {
  FServerSocketWrapper->DoThreadStart(this);
  while (!Terminated()) {
    FWake.WaitFor(WaitInfinite);
    if (Terminated()) break;
    TMORVATServerClientSocketWrapper* connection = ClientSocketWrapper();
    if (connection == nullptr) continue;
    try {
      ProcessConnection();
    } catch (...) {
      // The connection ends; the thread serves the next one.
    }
    try {
      connection->Disconnect();
    } catch (...) {
      // A failure to close leaves nothing to do.
    }
    FServerSocketWrapper->ThreadDone(this);
  }
  FServerSocketWrapper->DoThreadEnd(this);
}

void TMORVATServerClientThread::DoTerminate() {
  TMORVATThread::DoTerminate();
  if (FEnding) FServerSocketWrapper->ThreadEnded();
}

// ---------------------------------------------------------------------------
// TMORVATServerSocketWrapper

TMORVATServerSocketWrapper::TMORVATServerSocketWrapper() = default;

TMORVATServerSocketWrapper::~TMORVATServerSocketWrapper() {
  try {
    Disconnect();
  } catch (...) {
    // Closing at the end raises nothing anyone could handle.
  }
}

void TMORVATServerSocketWrapper::Listen(std::string_view Name, std::string_view Address,
                                        std::string_view Service, std::int32_t Port) {
  std::lock_guard<TMORVATCriticalSection> listener(FListenerLock);
  TMORVATSocketWrapper::Listen(Name, Address, Service, Port);
  {
    std::unique_lock<TMORVATReadWriteSpinLock> threads(FThreadsLock);
    FThreads = std::make_unique<TMORVATHandleObjects>(FMaxNumThreads.load(), false);
  }
  try {
    FAcceptThread.reset(NewThread<TMORVATServerAcceptThread>(this));
  } catch (...) {
    Disconnect();
    throw;
  }
}

void TMORVATServerSocketWrapper::Disconnect() {
  std::lock_guard<TMORVATCriticalSection> listener(FListenerLock);
  FDisconnecting = true;
  if (FAcceptThread != nullptr) {
    FAcceptThread->Terminate();
    // Closing the listening socket ends a pending accept.
    TMORVATSocketWrapper::Disconnect();
    FAcceptThread->WaitFor();
    FAcceptThread.reset();
  } else {
    TMORVATSocketWrapper::Disconnect();
  }
  // No thread is handed a connection any more. The busy threads are copied
  // under the lock and waited for outside it, since each takes the lock as
  // it leaves the table.
  std::vector<TMORVATServerClientThread*> busy;
  {
    std::shared_lock<TMORVATReadWriteSpinLock> threads(FThreadsLock);
    if (FThreads != nullptr) {
      std::int32_t handle = 0;
      TMORVATHandleObject* thread = nullptr;
      while (FThreads->NextObject(handle, thread))
        busy.push_back(static_cast<TMORVATServerClientThread*>(thread));
    }
  }
  // While disconnecting a thread that leaves the table goes to the cache, so
  // these stay alive until the cache is emptied.
  for (TMORVATServerClientThread* thread : busy)
    thread->Terminate();
  for (TMORVATServerClientThread* thread : busy)
    thread->WaitFor();
  {
    std::unique_lock<TMORVATReadWriteSpinLock> threads(FThreadsLock);
    // A thread terminated before it first ran never served its connection
    // and so never left the table: it leaves it here, for the cache.
    for (TMORVATServerClientThread* thread : busy) {
      if (FThreads == nullptr || FThreads->FindObject(thread->Handle()) != thread) continue;
      FThreads->RemoveObject(thread);
      --FActiveThreads;
      FThreadCache.Push(thread);
    }
    FThreads.reset();
  }
  FThreadCache.Clear();
  {
    std::unique_lock<std::mutex> ending(FEndingLock);
    FEndingChanged.wait(ending, [this] { return FEndingThreads == 0; });
  }
  FDisconnecting = false;
}

void TMORVATServerSocketWrapper::AcceptConnection(TMORVATServerAcceptThread& AcceptThread) {
  if (FDisconnecting) return;
  const int socket = Accept();
  if (socket < 0) {
    // The connection stays queued (no descriptors left): try again later.
    if (AcceptLeftQueued()) AcceptThread.Pause(100);
    return;
  }
  std::unique_ptr<TMORVATServerClientSocketWrapper> connection;
  try {
    connection.reset(GetSocketWrapper(socket));
  } catch (...) {
    close(socket);
    throw;
  }
  connection->OnSocketEvent = [this](TMORVATSocketWrapper* Wrapper, TMORVATSocketEventKind Kind) {
    ClientSocketEvent(Wrapper, Kind);
  };
  connection->OnErrorEvent = [this](TMORVATSocketWrapper*, TMORVATSocketErrorKind Kind,
                                    std::int32_t ErrorCode) { DoClientError(Kind, ErrorCode); };
  DoSocketEvent(skAccepted);
  AtomicIncrement(FActiveConnections);
  DoClientConnect(connection.get());
  TMORVATServerClientThread* const thread = GetThread();
  {
    std::unique_lock<TMORVATReadWriteSpinLock> threads(FThreadsLock);
    try {
      FThreads->AddObject(thread);
    } catch (const rtl::Exception&) {
      // All threads busy: the connection is refused.
      connection->Disconnect();
      ReleaseThread(thread);
      return;
    }
    ++FActiveThreads;
  }
  thread->HandOver(std::move(connection));
}

TMORVATServerClientThread* TMORVATServerSocketWrapper::CreateThread() {
  return NewThread<TMORVATServerClientThread>(this);
}

TMORVATServerClientSocketWrapper* TMORVATServerSocketWrapper::GetSocketWrapper(int Socket) {
  TMORVATServerClientSocketWrapper* wrapper = nullptr;
  if (OnGetSocketWrapper) OnGetSocketWrapper(this, Socket, wrapper);
  return wrapper != nullptr ? wrapper : new TMORVATServerClientSocketWrapper(this, Socket);
}

TMORVATServerClientThread* TMORVATServerSocketWrapper::GetThread() {
  TMORVATServerClientThread* thread = nullptr;
  while ((thread = static_cast<TMORVATServerClientThread*>(FThreadCache.Pop())) != nullptr) {
    if (!thread->Terminated()) break;
    // Terminated while it waited idle: it has left (or is leaving) its loop
    // and would never serve a connection handed to it.
    delete thread;
  }
  if (thread == nullptr && OnGetThread) OnGetThread(this, thread);
  return thread != nullptr ? thread : CreateThread();
}

void TMORVATServerSocketWrapper::ThreadDone(TMORVATServerClientThread* Thread) {
  std::unique_lock<TMORVATReadWriteSpinLock> threads(FThreadsLock);
  if (FThreads != nullptr) FThreads->RemoveObject(Thread);
  --FActiveThreads;
  ReleaseThread(Thread);
}

void TMORVATServerSocketWrapper::ReleaseThread(TMORVATServerClientThread* Thread) {
  // A thread terminated on its own (not by a closing listener) leaves its
  // loop as soon as it is back: cached, it would take the next connection
  // and never serve it. It ends and frees itself instead.
  if (FDisconnecting || (!Thread->Terminated() && FThreadCache.Count() < FThreadCacheSize)) {
    FThreadCache.Push(Thread);
    return;
  }
  {
    std::lock_guard<std::mutex> ending(FEndingLock);
    ++FEndingThreads;
  }
  Thread->FEnding = true;
  Thread->SetFreeOnTerminate(true);
  Thread->Terminate();
}

void TMORVATServerSocketWrapper::ThreadEnded() {
  std::lock_guard<std::mutex> ending(FEndingLock);
  --FEndingThreads;
  FEndingChanged.notify_all();
}

void TMORVATServerSocketWrapper::ClientSocketEvent(TMORVATSocketWrapper* Wrapper,
                                                   TMORVATSocketEventKind Kind) {
  if (Kind != skDisconnected) return;
  AtomicDecrement(FActiveConnections);
  DoClientDisconnect(Wrapper);
}

void TMORVATServerSocketWrapper::DoThreadEnd(TMORVATServerClientThread* Thread) {
  if (OnThreadEnd) OnThreadEnd(this, Thread);
}

void TMORVATServerSocketWrapper::DoThreadStart(TMORVATServerClientThread* Thread) {
  if (OnThreadStart) OnThreadStart(this, Thread);
}

void TMORVATServerSocketWrapper::DoClientConnect(TMORVATSocketWrapper* Wrapper) {
  if (OnClientConnect) OnClientConnect(this, Wrapper);
}

void TMORVATServerSocketWrapper::DoClientDisconnect(TMORVATSocketWrapper* Wrapper) {
  if (OnClientDisconnect) OnClientDisconnect(this, Wrapper);
}

void TMORVATServerSocketWrapper::DoClientError(TMORVATSocketErrorKind Kind,
                                               std::int32_t ErrorCode) {
  if (OnClientError) OnClientError(this, Kind, ErrorCode);
}

}  // namespace morvat
