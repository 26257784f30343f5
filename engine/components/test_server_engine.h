#pragma once

// The default engine made a database server in the test's process: its main
// and administration servers on 127.0.0.1 at ports the system picks, its
// configuration in the test's folder, and the database "Kunder" on that
// folder open to every user with every right.
//
// With MORVAT_FRAME_RECORD naming a folder, clients reach the server through
// a loopback proxy that writes their requests down there, the corpus of the
// frame fuzzers (testing/remote/frame_fuzz.h).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/components/components_test_fixture.h"
#include "engine/components/engine_component.h"
#include "engine/server/server_manager.h"
#include "engine/storage/engine_manager.h"
#include "testing/remote/loopback_proxy.h"

namespace mtest {

// The port of the main server.
inline std::uint16_t StartTestServer(const std::string& Folder) {
  using namespace morvat;
  TMORVATEngine& e = *GetDefaultEngine();
  e.SetEngineType(etServer);
  e.SetServerMainAddress(U("127.0.0.1"));
  e.SetServerMainPort(0);
  e.SetServerAdminAddress(U("127.0.0.1"));
  e.SetServerAdminPort(0);
  e.SetServerName(U("TESTSRV"));
  e.SetServerConfigFileName(U(Folder + "/server"));
  e.SetActive(true);
  GetEngineManager().AddServerDatabase("Kunder", "", Folder);
  GetEngineManager().AddServerDatabaseUser("Kunder", "*", AllDatabaseRights);
  const auto port = static_cast<std::uint16_t>(
      static_cast<TMORVATServerManager&>(*GetEngineManager().Server()).MainServer().LocalPort());
  const char* record = std::getenv("MORVAT_FRAME_RECORD");
  if (record == nullptr || *record == 0) return port;
  // One proxy at a time: the last test's goes with the next server.
  static std::unique_ptr<TLoopbackProxy> proxy;
  proxy.reset();
  proxy = std::make_unique<TLoopbackProxy>(port);
  proxy->RecordTo(record);
  return static_cast<std::uint16_t>(proxy->Port());
}

}  // namespace mtest
