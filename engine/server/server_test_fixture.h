#pragma once

// A server engine for tests: the process's engine manager as a server, on a
// fake clock, with its configuration file in the test's folder and both
// listeners on 127.0.0.1, port 0, started only when a test starts them. The
// host's log records are kept. Connections of the test's raw clients run the
// script the test gives (TScriptThread), and stand-in connections without a
// socket (TClientThread) carry a client identity for the session operations.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/server/server_manager.h"
#include "engine/server/server_thread.h"
#include "engine/storage/engine_manager.h"
#include "testing/engine/fake_clock.h"
#include "testing/remote/raw_frame_client.h"
#include "testing/temp_dir.h"

namespace mtest {

// The identity a client gives in its connect or reconnect request.
struct TClientIdentity {
  std::int64_t Version = 45100;
  std::string Process = "HOST-1:100";
  std::int32_t ThreadValue = 1;
  std::string UniqueID;
  bool Encrypted = false;
  std::string Address = "127.0.0.1";
};

// A connection thread of the database server whose client the test names,
// as its connect or reconnect request would (the address only when asked:
// a real connection has its own).
class TTestServerThread : public morvat::TMORVATServerThread {
 public:
  using TMORVATServerThread::TMORVATServerThread;

  void SetClient(const TClientIdentity& Identity, bool WithAddress = false) {
    FClientVersion = Identity.Version;
    FClientProcess = Identity.Process;
    FClientThread = Identity.ThreadValue;
    FClientUniqueID = Identity.UniqueID;
    FClientEncrypted = Identity.Encrypted;
    if (WithAddress) FClientAddress = Identity.Address;
  }
};

// A connection thread without a socket: it serves nothing and stands for a
// client's connection in the session operations.
class TClientThread : public TTestServerThread {
 public:
  using TTestServerThread::TTestServerThread;
  ~TClientThread() override { TerminateAndWaitFor(); }
};

// A connection thread that runs the test's script between Initialize and
// Reset, in place of the requests.
class TScriptThread;
using TConnectionScript = std::function<void(TScriptThread& Thread)>;

// A connection of the database server whose request table is the test's:
// a code with a test handler runs it in the locked, logged-in session (or
// inside a callback's wait, where the dispatcher lets it through).
class TDispatchThread;
using TTestHandler =
    std::function<void(TDispatchThread& Thread, morvat::TMORVATServerSession& Session)>;

class TTestServerManager : public morvat::TMORVATServerManager {
 public:
  using TMORVATServerManager::TMORVATServerManager;

  // The scripts of the next connections of the main listener, in order;
  // a connection without one closes at once.
  void AddScript(TConnectionScript Script) {
    std::lock_guard<std::mutex> lock(FLock);
    FScripts.push_back(std::move(Script));
  }
  TConnectionScript NextScript() {
    std::lock_guard<std::mutex> lock(FLock);
    if (FScripts.empty()) return {};
    TConnectionScript script = std::move(FScripts.front());
    FScripts.pop_front();
    return script;
  }

  // From now on the main listener's connections are served by the
  // dispatcher with the test's handlers (in place of scripts).
  void ServeRequests() { FServeRequests = true; }
  // From now on the codes without a test handler go to the server's own
  // dispatch (in place of the invalid-request reply).
  void DispatchOthers() { FDispatchOthers = true; }
  bool DispatchesOthers() const { return FDispatchOthers; }
  void SetHandler(std::uint16_t Code, TTestHandler Handler) {
    std::lock_guard<std::mutex> lock(FLock);
    FHandlers[Code] = std::move(Handler);
  }
  TTestHandler Handler(std::uint16_t Code) {
    std::lock_guard<std::mutex> lock(FLock);
    const auto found = FHandlers.find(Code);
    return found == FHandlers.end() ? TTestHandler() : found->second;
  }
  // The requests of that code that reached the dispatcher's request table
  // on its connections (logged in, or inside a callback's wait), since the
  // start or the last ClearServed.
  int Served(std::uint16_t Code) {
    std::lock_guard<std::mutex> lock(FLock);
    const auto found = FServed.find(Code);
    return found == FServed.end() ? 0 : found->second;
  }
  void ClearServed() {
    std::lock_guard<std::mutex> lock(FLock);
    FServed.clear();
  }
  void CountServed(std::uint16_t Code) {
    std::lock_guard<std::mutex> lock(FLock);
    ++FServed[Code];
  }

 protected:
  morvat::TMORVATBaseServerThread* CreateServerThread(
      morvat::TMORVATServerSocketWrapper* Listener) override;

 private:
  std::mutex FLock;  // guards FScripts, FHandlers and FServed
  std::deque<TConnectionScript> FScripts;
  std::map<std::uint16_t, TTestHandler> FHandlers;
  std::map<std::uint16_t, int> FServed;
  std::atomic<bool> FServeRequests{false};
  std::atomic<bool> FDispatchOthers{false};
};

class TDispatchThread : public morvat::TMORVATServerThread {
 public:
  TDispatchThread(TTestServerManager& Manager, morvat::TMORVATServerSocketWrapper* Listener)
      : TMORVATServerThread(Manager, Listener), FManager(Manager) {}
  ~TDispatchThread() override { TerminateAndWaitFor(); }

  // For the test's handlers.
  using TMORVATServerThread::BeginReply;
  using TMORVATServerThread::SendResult;
  using TMORVATServerThread::Serve;
  // The server's own dispatch of the request.
  bool ServerDispatch(std::uint16_t RequestCode, morvat::TMORVATServerSession& Session) {
    return TMORVATServerThread::Dispatch(RequestCode, Session);
  }

 protected:
  bool Dispatch(std::uint16_t RequestCode, morvat::TMORVATServerSession& Session) override {
    FManager.CountServed(RequestCode);
    TTestHandler handler = FManager.Handler(RequestCode);
    if (!handler) return FManager.DispatchesOthers() && ServerDispatch(RequestCode, Session);
    handler(*this, Session);
    return true;
  }

 private:
  TTestServerManager& FManager;
};

class TScriptThread : public TTestServerThread {
 public:
  TScriptThread(TTestServerManager& Manager, morvat::TMORVATServerSocketWrapper* Listener)
      : TTestServerThread(Manager, Listener), FManager(Manager) {}
  ~TScriptThread() override { TerminateAndWaitFor(); }
  // Waits until the peer closes the connection or it is closed here.
  void WaitForClose() {
    morvat::TMORVATServerClientSocketWrapper* connection = ClientSocketWrapper();
    try {
      std::uint8_t byte;
      while (connection->WaitForData(-1) && connection->ReceiveBuffer(&byte, 1) != 0) {
      }
    } catch (...) {
      // A failed receive is a closed connection too.
    }
  }

 protected:
  void ProcessConnection() override {
    Initialize();
    if (TConnectionScript script = FManager.NextScript()) {
      try {
        script(*this);
      } catch (const std::exception& E) {
        ADD_FAILURE() << "connection script: " << E.what();
      }
    }
    Reset();
  }

 private:
  TTestServerManager& FManager;
};

inline morvat::TMORVATBaseServerThread* TTestServerManager::CreateServerThread(
    morvat::TMORVATServerSocketWrapper* Listener) {
  if (FServeRequests) return morvat::NewThread<TDispatchThread>(*this, Listener);
  return morvat::NewThread<TScriptThread>(*this, Listener);
}

// The engine error code that a call raises; 0 when it raises none.
template <class TCall>
morvat::TMORVATErrorCode ErrorCodeOf(TCall Call) {
  try {
    Call();
  } catch (const morvat::EMORVATEngineError& E) {
    return E.ErrorCode();
  }
  return 0;
}

// The parameters of a login request as a client makes them: the size of the
// login block, then the block: the name and the password, each after its
// length, zero-filled to whole 8-byte blocks and encrypted with the cipher
// keyed by Key (a server's encryption digest).
inline TBytes LoginParams(std::string_view UserName, std::string_view Password,
                          const morvat::TMD5Digest& Key) {
  TBytes block;
  block.push_back(static_cast<std::uint8_t>(UserName.size()));
  block.insert(block.end(), UserName.begin(), UserName.end());
  block.push_back(static_cast<std::uint8_t>(Password.size()));
  block.insert(block.end(), Password.begin(), Password.end());
  block.resize((block.size() + 7) / 8 * 8, 0);
  morvat::TMORVATEngineManager& engine = morvat::GetEngineManager();
  morvat::TMORVATMemoryPtr state;
  std::int32_t stateBytes = 0;
  engine.CryptoInit(Key.Bytes.data(), 16, state, stateBytes);
  engine.Encrypt(state.get(), block.data(), static_cast<std::int32_t>(block.size()));
  return Concat(
      {ParamInteger(static_cast<std::int32_t>(block.size())), Param(block.data(), block.size())});
}
// The same for the server running in this process.
inline TBytes LoginParams(std::string_view UserName, std::string_view Password) {
  const auto& server =
      static_cast<morvat::TMORVATServerManager&>(*morvat::GetEngineManager().Server());
  return LoginParams(UserName, Password, server.EncryptionDigest());
}

// A one-shot signal between a connection's script and the test.
class TSignal {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(FLock);
    FSet = true;
    FChanged.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [this] { return FSet; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FSet = false;
};

class ServerTest : public TempDirTest {
 protected:
  void SetUp() override {
    morvat::TMORVATEngineManager& engine = morvat::CreateEngineManager();
    engine.SetIsServer(true);
    engine.SetClock(FClock);
    engine.SetServerFactory(
        [](morvat::TMORVATEngineManager& Engine, const morvat::TMORVATServerSettings& Settings) {
          return std::unique_ptr<morvat::TMORVATServer>(new TTestServerManager(Engine, Settings));
        });
    engine.SetHook(
        engine.ServerHooks().OnServerLogEvent,
        morvat::TMORVATServerLogEventEvent([this](const morvat::TMORVATLogRecord& Record) {
          std::lock_guard<std::mutex> lock(FLogLock);
          FLog.push_back(Record);
        }));
    StartEngine();
  }
  void TearDown() override { morvat::FreeEngineManager(); }

  // Initializes the engine (reset first when it runs) with the test's
  // settings, changed by Adjust.
  void StartEngine(const std::function<void(morvat::TMORVATServerSettings&)>& Adjust = {}) {
    if (Engine().Initialized()) Engine().Reset();
    morvat::TMORVATServerSettings settings;
    settings.ServerName = "TESTSRV";
    settings.ServerDescription = "The tests' server";
    settings.ConfigFileName = File("server");
    settings.MainAddress = "127.0.0.1";
    settings.AdminAddress = "127.0.0.1";
    settings.MainThreadCacheSize = 1;
    settings.AdminThreadCacheSize = 1;
    if (Adjust) Adjust(settings);
    Engine().Initialize("morvat.lck", settings);
  }

  static morvat::TMORVATEngineManager& Engine() { return morvat::GetEngineManager(); }
  static TTestServerManager& Manager() {
    return static_cast<TTestServerManager&>(*Engine().Server());
  }
  static morvat::TMORVATServerConfiguration& Config() { return Manager().Configuration(); }

  // A stand-in connection of the client.
  std::unique_ptr<TClientThread> Client(const TClientIdentity& Identity = {}) {
    std::unique_ptr<TClientThread> thread(
        morvat::NewThread<TClientThread>(Manager(), &FIdleListener));
    thread->SetClient(Identity, /*WithAddress=*/true);
    return thread;
  }

  // The texts of the log records so far, or of those of one event type.
  std::vector<std::string> LogTexts() {
    std::lock_guard<std::mutex> lock(FLogLock);
    std::vector<std::string> texts;
    for (const morvat::TMORVATLogRecord& record : FLog)
      texts.push_back(record.Text.Str());
    return texts;
  }
  std::vector<morvat::TMORVATLogRecord> LogRecords() {
    std::lock_guard<std::mutex> lock(FLogLock);
    return FLog;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> lock(FLogLock);
    FLog.clear();
  }

  std::shared_ptr<TFakeClock> FClock = std::make_shared<TFakeClock>();
  // The listener of the stand-in connections, which never listens.
  morvat::TMORVATServerSocketWrapper FIdleListener;

 private:
  std::mutex FLogLock;  // guards FLog
  std::vector<morvat::TMORVATLogRecord> FLog;
};

}  // namespace mtest
