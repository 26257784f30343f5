#include "testing/remote/scripted_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <utility>

#include "engine/storage/remote_codes.h"

namespace mtest {

using morvat::TMORVATMessageCodec;

// ---------------------------------------------------------------------------
// TScriptedConnection

TScriptedConnection::TScriptedConnection(TScriptedServer& Server, int Index,
                                         std::unique_ptr<morvat::TMORVATSocketWrapper> Socket)
    : FServer(Server), FIndex(Index), FSocket(std::move(Socket)) {}

TScriptedConnection::~TScriptedConnection() {
  Close();
}

const TScriptedSettings& TScriptedConnection::Settings() const {
  return FServer.Settings();
}

bool TScriptedConnection::Next(std::int32_t Milliseconds) {
  if (!FSocket->Connected()) return false;
  // A negative wait means the timeout from the settings; 0 is passed on as it is.
  const std::int32_t wait = Milliseconds >= 0 ? Milliseconds : Settings().TimeoutMilliseconds;
  if (FCodec.Receive(*FSocket, wait) != morvat::rrComplete) return false;
  try {
    FCodec.BeginUnpack();
  } catch (const std::exception&) {
    // A message that cannot be unpacked looks to the caller like a timeout, and is neither counted
    // nor logged.
    return false;
  }
  ++FRead;
  FServer.Log({FIndex, Code(), Params()});
  return true;
}

TBytes TScriptedConnection::Params() const {
  const std::uint8_t* const bytes = FCodec.ReceiveBuffer();
  // Copies up to the header's total size, so any padding counted in that total is part of the
  // result.
  return TBytes(bytes + morvat::MessageHeaderSize, bytes + FCodec.ReceivedHeader().TotalSize);
}

void TScriptedConnection::Reply(const std::function<void(TMORVATMessageCodec&)>& Pack,
                                std::uint16_t Result) {
  FCodec.SetCode(Result);
  FCodec.BeginPack();
  if (Pack) Pack(FCodec);
  FCodec.EndPack();
  FCodec.Send(*FSocket, Settings().TimeoutMilliseconds);
}

void TScriptedConnection::ReplyError(std::uint16_t Code, const morvat::TMORVATErrorNames& Names) {
  FCodec.PackError(Code, Names);
  FCodec.Send(*FSocket, Settings().TimeoutMilliseconds);
}

void TScriptedConnection::Callback(std::uint16_t Type,
                                   const std::function<void(TMORVATMessageCodec&)>& Pack) {
  // A callback is an ordinary reply with its own result code: the type comes first, then whatever
  // Pack adds.
  Reply(
      [&](TMORVATMessageCodec& R) {
        R.PackWord(Type);
        if (Pack) Pack(R);
      },
      morvat::ResultCallback);
}

void TScriptedConnection::Close() {
  FSocket->Disconnect();
}

void TScriptedConnection::AcceptConnect() {
  AcceptConnect(Settings().Connect);
}

void TScriptedConnection::AcceptConnect(const TConnectReply& Reply) {
  // Serve has already read the request when it calls this; a script that starts here has not.
  if (FRead == 0 && !Next()) return;
  EXPECT_EQ(Code(), morvat::REQUEST_CONNECTPARAMS);
  const std::int64_t version = FCodec.UnpackInt64();
  FEncrypted = FCodec.UnpackBoolean();
  FCodec.SkipUnpack();  // the process text
  FCodec.SkipUnpack();  // the thread
  FCodec.SetPeerVersion(version);
  // The key can be set only now, because the request just unpacked says whether to encrypt. It
  // must be in place before the reply is packed.
  if (FEncrypted) FCodec.SetCipherKey(Settings().CipherKey);
  this->Reply([&](TMORVATMessageCodec& R) {
    R.PackInteger(Reply.SessionID);
    R.PackInt64(Reply.Version);
    // The fields follow the version announced in the reply, not the client's: 43000 sends the
    // build but no unique ID, 43800 sends both.
    if (Reply.Version >= 42300) R.PackInteger(Reply.Build);
    R.PackString(Reply.Tag);
    if (Reply.Version >= 43800) R.PackString(Reply.UniqueID);
  });
}

void TScriptedConnection::AcceptReconnect() {
  // Unlike AcceptConnect, this reads no request itself, so Next must already have received the
  // reconnect.
  EXPECT_EQ(Code(), morvat::REQUEST_RECONNECT);
  const std::int64_t version = FCodec.UnpackInt64();
  FCodec.UnpackInteger();  // the session
  FEncrypted = FCodec.UnpackBoolean();
  FCodec.SetPeerVersion(version);
  if (FEncrypted) FCodec.SetCipherKey(Settings().CipherKey);
  Reply();
}

TBytes TScriptedConnection::LoginBlock() {
  const std::int32_t size = FCodec.UnpackInteger();
  TBytes block;
  FCodec.UnpackBytes(block);
  EXPECT_EQ(static_cast<std::size_t>(size), block.size());
  morvat::TMORVATEngineManager& engine = morvat::GetEngineManager();
  morvat::TMORVATMemoryPtr state;
  std::int32_t stateBytes = 0;
  const morvat::TMD5Digest& key = Settings().CipherKey;
  // The cipher state is built afresh from the key on each call, so one login block does not affect
  // the next. Decrypt then works on the block in place.
  engine.CryptoInit(key.Bytes.data(), static_cast<std::int32_t>(key.Bytes.size()), state,
                    stateBytes);
  engine.Decrypt(state.get(), block.data(), static_cast<std::int32_t>(block.size()));
  return block;
}

void TScriptedConnection::Serve(const std::function<bool(TScriptedConnection&)>& Handler) {
  while (Next()) {
    switch (Code()) {
      case morvat::REQUEST_CONNECTPARAMS:
        AcceptConnect();
        break;
      case morvat::REQUEST_RECONNECT:
        AcceptReconnect();
        break;
      case morvat::REQUEST_LOGIN:
      case morvat::REQUEST_SESSIONPARAMS:
        Reply();
        break;
      // A ping is logged by Next but gets no reply.
      case morvat::REQUEST_PING:
        break;
      case morvat::REQUEST_LOGOUT:
        Close();
        return;
      default:
        if (!Handler) {
          ReplyError(morvat::ErrInvalidRequest);
          break;
        }
        // False ends the loop without closing the connection, so the script can carry on with it
        // after Serve returns.
        if (!Handler(*this)) return;
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// TScriptedServer

TScriptedServer::TScriptedServer(TScript Script, TScriptedSettings Settings)
    : FScript(std::move(Script)), FSettings(std::move(Settings)) {
  FListener.Listen("", "127.0.0.1", "", 0);
  FPort = FListener.LocalPort();
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

TScriptedServer::~TScriptedServer() {
  {
    // Flag and disconnects share one lock: a connection thread has either registered its socket,
    // which is disconnected here, or registers later and sees FStopping. The lock is released
    // before the joins because those threads need it to finish.
    std::lock_guard<std::mutex> guard(FLock);
    FStopping = true;
    for (morvat::TMORVATSocketWrapper* socket : FSockets) socket->Disconnect();
  }
  FListener.Disconnect();
  FAcceptThread.join();
  // Only the accept thread adds to FThreads, and it has ended, so the list can be walked without
  // the lock.
  for (std::thread& thread : FThreads) thread.join();
}

void TScriptedServer::AcceptLoop() {
  for (;;) {
    const int accepted = FListener.Accept();
    if (accepted < 0) {
      if (!FListener.Connected()) return;
      // Without the pause, repeated failures of this kind would keep the loop spinning.
      if (FListener.AcceptLeftQueued()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    std::lock_guard<std::mutex> guard(FLock);
    const int index = FConnections++;
    FThreads.emplace_back([this, index, accepted] {
      {
        TScriptedConnection connection(
            *this, index, std::make_unique<morvat::TMORVATSocketWrapper>(accepted));
        morvat::TMORVATSocketWrapper* socket = &connection.Socket();
        {
          std::lock_guard<std::mutex> registered(FLock);
          if (FStopping) socket->Disconnect();
          FSockets.push_back(socket);
        }
        try {
          FScript(connection);
        } catch (const std::exception& E) {
          ADD_FAILURE() << "script of connection " << index << " raised: " << E.what();
        }
        // The socket leaves the list while connection still exists, since connection is destroyed
        // at the end of this block. The server's destructor therefore finds no dangling pointer in
        // FSockets.
        std::lock_guard<std::mutex> unregistered(FLock);
        std::erase(FSockets, socket);
      }
      std::lock_guard<std::mutex> ended(FLock);
      // Counted after the connection object is gone, so WaitForEnded also waits for its closing.
      ++FEnded;
      FChanged.notify_all();
    });
  }
}

void TScriptedServer::Log(TScriptedRequest Request) {
  std::lock_guard<std::mutex> guard(FLock);
  FRequests.push_back(std::move(Request));
  FChanged.notify_all();
}

std::vector<TScriptedRequest> TScriptedServer::Requests() {
  std::lock_guard<std::mutex> guard(FLock);
  return FRequests;
}

std::vector<std::uint16_t> TScriptedServer::Codes() {
  std::vector<std::uint16_t> codes;
  for (const TScriptedRequest& request : Requests()) codes.push_back(request.Code);
  return codes;
}

std::vector<TScriptedRequest> TScriptedServer::WaitForRequests(std::size_t Count) {
  std::unique_lock<std::mutex> guard(FLock);
  // After 20 seconds the log is returned as it stands, so the caller must check its size.
  FChanged.wait_for(guard, std::chrono::seconds(20), [&] { return FRequests.size() >= Count; });
  return FRequests;
}

int TScriptedServer::Connections() {
  std::lock_guard<std::mutex> guard(FLock);
  return FConnections;
}

bool TScriptedServer::WaitForEnded(int Count) {
  std::unique_lock<std::mutex> guard(FLock);
  // False means that 20 seconds passed with fewer than Count connections ended.
  return FChanged.wait_for(guard, std::chrono::seconds(20), [&] { return FEnded >= Count; });
}

}  // namespace mtest
