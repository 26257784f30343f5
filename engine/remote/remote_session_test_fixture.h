#pragma once

// Test fixture of the remote session client: a session manager of the
// engine made remote with a client, which the tests connect to a scripted
// server (testing/remote/scripted_server.h) on 127.0.0.1.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/value_routines.h"
#include "engine/remote/remote_session_client.h"
#include "engine/remote/remote_test_fixture.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/remote_request.h"
#include "engine/storage/session_manager.h"
#include "testing/remote/scripted_server.h"

namespace morvat::remote_session_test {

using mtest::TBytes;
using mtest::TScriptedConnection;
using mtest::TScriptedServer;
using remote_test::RaisedCode;

// The date and time the scripted servers give for request 1240.
inline constexpr double ServerNow = 45306.5;

// Answers 1240 with ServerNow; anything else ends the script (the
// connection closes without a reply).
inline bool ServeDateTime(TScriptedConnection& C) {
  if (C.Code() != REQUEST_GETDATETIME) return false;
  C.Reply([](TMORVATMessageCodec& R) { R.PackDouble(ServerNow); });
  return true;
}

// The codes read on one connection, in order.
inline std::vector<std::uint16_t> CodesOf(TScriptedServer& Server, int Connection) {
  std::vector<std::uint16_t> codes;
  for (const mtest::TScriptedRequest& request : Server.Requests())
    if (request.Connection == Connection) codes.push_back(request.Code);
  return codes;
}

// The parameters of the last request of that code; empty when none came.
inline TBytes ParamsOf(TScriptedServer& Server, std::uint16_t Code) {
  TBytes params;
  for (const mtest::TScriptedRequest& request : Server.Requests())
    if (request.Code == Code) params = request.Params;
  return params;
}

// The server's state block: ten parameters, the bookmark of Bookmark's width.
inline void PackState(TMORVATMessageCodec& R, std::int32_t RecordNumber, const TBytes& Bookmark,
                      bool AtBOF = false, bool AtEOF = false) {
  R.PackInteger(RecordNumber);
  R.PackInteger(RecordNumber + 100);
  R.PackInteger(30);
  R.PackInteger(31);
  R.PackInteger(5);
  R.PackDouble(45000.25);
  R.PackInteger(32);
  R.Pack(Bookmark.data(), static_cast<std::uint32_t>(Bookmark.size()));
  R.PackBoolean(AtBOF);
  R.PackBoolean(AtEOF);
}

// The description of a table of one Integer field "ID": flags, data header
// (record length 30 at offset 45, field count at offset 47), password, the
// field definition, index header (index count at offset 33), the
// definitions 0 and 31, the BLOB header.
inline void PackDescription(TMORVATMessageCodec& R, bool ReadOnly) {
  R.PackBoolean(ReadOnly);
  R.PackBoolean(false);
  TBytes dataHeader(512, 0);
  dataHeader[45] = 30;
  dataHeader[47] = 1;
  R.Pack(dataHeader.data(), 512);
  R.PackString("pw");
  TBytes field(768, 0);
  field[0] = 1;  // FieldNum
  field[2] = 2;  // name length
  field[3] = 'I';
  field[4] = 'D';
  field[164] = 6;   // integer
  field[169] = 4;   // DataSize
  field[172] = 25;  // Offset
  R.Pack(field.data(), 768);
  TBytes indexHeader(512, 0);
  R.Pack(indexHeader.data(), 512);
  TBytes index(768, 0);
  R.Pack(index.data(), 768);
  R.Pack(index.data(), 768);
  R.Pack(TBytes(512, 0).data(), 512);
}

class RemoteSessionTest : public remote_test::RemoteTest {
 public:
  void SetUp() override {
    mtest::EngineTest::SetUp();
    Engine().StartSession(FManager);
    auto client = std::make_unique<TMORVATRemoteSessionClient>(*FManager);
    FClient = client.get();
    FManager->SetRemoteSession(std::move(client));
    FClient->SetAddress("127.0.0.1");
    FClient->SetUserName("alice");
    FClient->SetPassword("pw");
  }
  void TearDown() override {
    Engine().CloseSession(FManager);
    mtest::EngineTest::TearDown();
  }

  // Connects and logs in to the server.
  void Open(TScriptedServer& Server) {
    FClient->SetPort(Server.Port());
    FClient->Connect();
    FClient->Login();
  }

  // A request as the session's databases and cursors make them: the
  // parameters Pack packs, the reply read by Unpack.
  void Request(std::uint16_t Code, const std::function<void()>& Pack = nullptr,
               const std::function<void()>& Unpack = nullptr) {
    TMORVATRemoteRequest request(*FClient, Code);
    if (Pack) Pack();
    request.Exchange();
    if (Unpack) Unpack();
  }
  // Request 1240: the server's date and time.
  double GetDateTime() {
    double value = 0;
    Request(REQUEST_GETDATETIME, nullptr, [&] { value = FClient->UnpackDouble(); });
    return value;
  }

  // Public for the tests' tables of steps.
  TMORVATSessionManager* FManager = nullptr;
  TMORVATRemoteSessionClient* FClient = nullptr;
};

}  // namespace morvat::remote_session_test
