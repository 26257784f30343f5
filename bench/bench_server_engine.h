#pragma once

// The process's engine made a database server for the benchmarks of the
// server: its server manager installed and the engine initialised with the
// settings given (the server's name "BENCHSRV" unless they name another).

#include "engine/server/server_manager.h"
#include "engine/storage/engine_manager.h"

inline morvat::TMORVATEngineManager& CreateServerEngine(morvat::TMORVATServerSettings Settings) {
  morvat::TMORVATEngineManager& engine = morvat::CreateEngineManager();
  engine.SetIsServer(true);
  morvat::InstallServerManager(engine);
  if (Settings.ServerName.empty()) Settings.ServerName = "BENCHSRV";
  engine.Initialize("morvat.lck", Settings);
  return engine;
}
