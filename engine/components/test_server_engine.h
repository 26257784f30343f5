#pragma once

// The default engine made a database server in the test's process: its main
// and administration servers on 127.0.0.1 at ports the system picks, its
// configuration in the test's folder, and the database "Kunder" on that
// folder open to every user with every right.

#include <cstdint>
#include <string>

#include "engine/components/components_test_fixture.h"
#include "engine/components/engine_component.h"
#include "engine/server/server_manager.h"
#include "engine/storage/engine_manager.h"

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
  return static_cast<TMORVATServerManager&>(*GetEngineManager().Server()).MainServer().LocalPort();
}

}  // namespace mtest
