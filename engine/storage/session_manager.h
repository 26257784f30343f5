#pragma once

#include "engine/base/base_object.h"

namespace morvat {

class TMORVATEngineManager;

// One engine session. The engine manager makes it (StartSession) and keeps
// it in its session list until CloseSession or Reset.
class TMORVATSessionManager : public TMORVATBaseObject {
 public:
  explicit TMORVATSessionManager(TMORVATEngineManager& Owner);
  ~TMORVATSessionManager() override;

  TMORVATEngineManager& EngineManager() const { return FEngineManager; }

  // Set while an engine event handler of the session runs (the engine
  // manager's trigger, error, lock, transaction and SQL dispatch).
  bool InsideEngine() const { return FInsideEngine; }
  void SetInsideEngine(bool Value) { FInsideEngine = Value; }

 private:
  TMORVATEngineManager& FEngineManager;
  bool FInsideEngine = false;
};

}  // namespace morvat
