#pragma once

// The server the request-handler fuzzer and its findings run against: the
// end-to-end tests' remote table server (a server engine in the process, the
// database "Kunder" open to every user, the table "Poster"), from which the
// corpus was recorded, with the hostile suite's 16 MiB frame cap and no dead
// session kept, so that the sessions that fuzzed connections leave behind
// are swept after every input. A good client logs in, reads the table
// "Vagt", which no recorded request names, as the user "Vagt", whom none
// logs in as, and logs out through the engine's own remote session; the
// recorded requests empty, rename and drop "Poster", and change the
// administrator's password.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/components/remote_table_fixture.h"
#include "engine/server/server_manager.h"
#include "testing/remote/frame_fuzz.h"
#include "testing/remote/frame_fuzz_drivers.h"

namespace mtest {

// The checked-in corpus.
inline std::string FuzzCorpusFolder() {
  return MORVAT_FUZZ_CORPUS;
}

class HandlerFuzzTest : public morvat::remote_table_test::RemoteTableTest {
 protected:
  void SetUp() override {
    RemoteTableTest::SetUp();
    MakeTable("Vagt", GuardRecords);
    // The good client's own user: the recorded sessions log in as the
    // administrator, who may change his own password.
    morvat::GetEngineManager().AddServerUser("Vagt", "Vagtord", "The good client",
                                             /*IsAdministrator=*/false, /*MaxConnections=*/64);
    FUser = "Vagt";
    FPassword = "Vagtord";
    Server().SetFrameCap(FrameCap);
    morvat::TMORVATEngineManager& engine = morvat::GetEngineManager();
    bool denyLogins = false;
    std::uint16_t maxConnections = 0, connectTimeout = 0, deadInterval = 0, deadExpires = 0,
                  maxDead = 0;
    std::string tempDirectory;
    std::vector<std::string> authorized, blocked;
    engine.GetServerConfig(denyLogins, maxConnections, connectTimeout, deadInterval, deadExpires,
                           maxDead, tempDirectory, authorized, blocked);
    engine.ModifyServerConfig(denyLogins, maxConnections, connectTimeout, deadInterval,
                              deadExpires, /*MaxDeadSessions=*/0, tempDirectory, authorized,
                              blocked);
  }

  static morvat::TMORVATServerManager& Server() {
    return static_cast<morvat::TMORVATServerManager&>(*morvat::GetEngineManager().Server());
  }

  TReplaySettings Settings() const {
    TReplaySettings settings;
    settings.Port = FPort;
    settings.FrameCap = FrameCap;
    return settings;
  }

  // Logs in through the engine's remote session, reads the records of
  // "Vagt" and logs out; empty when that worked, else the error.
  std::string GoodClient() {
    std::string fault;
    const auto start = std::chrono::steady_clock::now();
    try {
      morvat::TMORVATTable& table = NewTable(/*IsRemote=*/true, "Vagt", "NummerIdx");
      table.Open();
      int read = 0;
      for (table.First(); !table.Eof(); table.Next())
        ++read;
      if (read != GuardRecords) fault = "the good client read " + std::to_string(read) + " records";
      table.Close();
    } catch (const std::exception& E) {
      // An empty message is the client's abort: a login refused three times
      // or a reply that did not come within its time-out.
      fault = std::string("the good client failed after ") +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count()) +
              " ms: " + typeid(E).name() + " " + E.what();
    }
    try {
      FTables.clear();
      FRemoteDatabase.reset();
      FSession.reset();
    } catch (const std::exception& E) {
      if (fault.empty()) fault = std::string("the good client's logout failed: ") + E.what();
    }
    return fault;
  }

  // Sessions that lost their connections go at once.
  static void SweepDeadSessions() { Server().RemoveDeadSessions(); }

  static constexpr std::int32_t FrameCap = 16 << 20;
  static constexpr int GuardRecords = 20;
};

// Writes the connections of a finding, each to a file of its own, in a new
// folder for a row of the regression suite: below MORVAT_FUZZ_FINDINGS when
// set, else below the working folder. Gives the folder.
inline std::string SaveFinding(const std::string& Name,
                               const std::vector<std::vector<TBytes>>& Connections) {
  const char* folder = std::getenv("MORVAT_FUZZ_FINDINGS");
  const std::string path =
      std::string(folder != nullptr && *folder != 0 ? folder : ".") + "/" + Name;
  std::filesystem::create_directories(path);
  for (std::size_t i = 0; i < Connections.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "/%03zu.frames", i + 1);
    std::ofstream out(path + number, std::ios::binary);
    for (const TBytes& frame : Connections[i])
      out.write(reinterpret_cast<const char*>(frame.data()),
                static_cast<std::streamsize>(frame.size()));
  }
  return path;
}

}  // namespace mtest
