#pragma once

// The server the request-handler fuzzer and its findings run against: the
// end-to-end tests' remote table server (a server engine in the process, the
// database "Kunder" open to every user, the table "Poster"), from which the
// corpus was recorded, with the hostile suite's 16 MiB frame cap and no dead
// session kept, so that the sessions that fuzzed connections leave behind
// are swept after every input. A good client logs in, reads the table
// "Vagt", which no recorded request names, and logs out through the engine's
// own remote session; the recorded requests empty, rename and drop "Poster".

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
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
    try {
      morvat::TMORVATTable& table = NewTable(/*IsRemote=*/true, "Vagt", "NummerIdx");
      table.Open();
      int read = 0;
      for (table.First(); !table.Eof(); table.Next())
        ++read;
      if (read != GuardRecords) fault = "the good client read " + std::to_string(read) + " records";
      table.Close();
    } catch (const std::exception& E) {
      fault = std::string("the good client failed: ") + E.what();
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

// Writes the messages of a finding to a file for a row of the regression
// suite: in MORVAT_FUZZ_FINDINGS when set, else in the working folder.
inline std::string SaveFinding(const std::string& Name, const std::vector<TBytes>& Frames) {
  const char* folder = std::getenv("MORVAT_FUZZ_FINDINGS");
  const std::string path =
      std::string(folder != nullptr && *folder != 0 ? folder : ".") + "/" + Name + ".frames";
  std::ofstream out(path, std::ios::binary);
  for (const TBytes& frame : Frames)
    out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  return path;
}

}  // namespace mtest
