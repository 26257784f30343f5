#pragma once

// Test fixture of the storage layer and everything above it: the process's
// engine manager, created and initialised for each test and freed after it,
// and a temporary folder of the test's own.

#include <gtest/gtest.h>

#include "engine/storage/engine_manager.h"
#include "testing/temp_dir.h"

namespace mtest {

class EngineTest : public TempDirTest {
 protected:
  void SetUp() override { morvat::CreateEngineManager().Initialize("morvat.lck"); }
  void TearDown() override { morvat::FreeEngineManager(); }

  // The engine manager that the engine's own code reaches through
  // GetEngineManager.
  static morvat::TMORVATEngineManager& Engine() { return morvat::GetEngineManager(); }
};

}  // namespace mtest
