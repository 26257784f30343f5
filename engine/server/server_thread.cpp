#include "engine/server/server_thread.h"

#include "engine/base/engine_error.h"
#include "engine/server/server_manager.h"

namespace morvat {

// ---------------------------------------------------------------------------
// TMORVATBaseServerThread

TMORVATBaseServerThread::TMORVATBaseServerThread(TMORVATServerManager& ServerManager,
                                                 TMORVATServerSocketWrapper* Listener)
    : TMORVATServerClientThread(Listener), FServerManager(ServerManager) {}

TMORVATBaseServerThread::~TMORVATBaseServerThread() {
  TerminateAndWaitFor();
}

void TMORVATBaseServerThread::Initialize() {
  FFirstExchange = true;
  FSessionHandle = 0;
  FCloseAfterSend = false;
  FClientVersion = 0;
  TMORVATServerClientSocketWrapper* connection = ClientSocketWrapper();
  FClientAddress = connection != nullptr ? connection->RemoteAddress() : std::string();
  FClientUniqueID.clear();
  FClientProcess.clear();
  FClientThread = 0;
  FClientEncrypted = false;
  FClientCompression = 0;
  FCodec = std::make_unique<TMORVATMessageCodec>(TMORVATCodecSide::Server);
  FServerManager.CopyCipherState(*FCodec);
}

void TMORVATBaseServerThread::Reset() {
  FCodec.reset();
  FFirstExchange = false;
  FCloseAfterSend = false;
}

void TMORVATBaseServerThread::CloseConnection() {
  try {
    if (TMORVATServerClientSocketWrapper* connection = ClientSocketWrapper())
      connection->Disconnect();
  } catch (...) {
    // A connection that cannot be closed is closed by its thread as it ends.
  }
}

void TMORVATBaseServerThread::ProcessConnection() {
  try {
    TMORVATServerClientSocketWrapper* connection = ClientSocketWrapper();
    if (!Terminated() && connection != nullptr && connection->Connected()) Initialize();
    Reset();
  } catch (const std::exception& E) {
    LogInternalError("Internal error [", E);
  }
}

void TMORVATBaseServerThread::LogInternalError(std::string_view Text, const std::exception& E) {
  try {
    FServerManager.LogEvent({.Category = lcError,
                             .SessionHandle = SessionHandle(),
                             .ThreadID = ThreadID(),
                             .Encrypted = FClientEncrypted,
                             .Address = FClientAddress,
                             .ClientVersion = FClientVersion,
                             .Text = std::string(Text) + E.what() + "]"});
  } catch (...) {
    // A log that fails has nowhere to be reported.
  }
}

// ---------------------------------------------------------------------------
// TMORVATServerThread

TMORVATServerThread::~TMORVATServerThread() {
  TerminateAndWaitFor();
}

void TMORVATServerThread::Reset() {
  TMORVATBaseServerThread::Reset();
  FServerManager.DetachServerSession(*this);
}

// ---------------------------------------------------------------------------
// TMORVATAdminThread

TMORVATAdminThread::~TMORVATAdminThread() {
  TerminateAndWaitFor();
}

void TMORVATAdminThread::Reset() {
  TMORVATBaseServerThread::Reset();
  FServerManager.DetachAdminSession(*this);
}

}  // namespace morvat
