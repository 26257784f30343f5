#include "engine/components/components_unit.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/components/engine_component.h"
#include "engine/components/engine_instance.h"
#include "engine/components/session_component.h"

namespace morvat {

namespace {

// GUnitLock guards the default engine and session and the component count.
// Freeing the instance happens outside it: the instance's sessions come back
// here as they go.
std::recursive_mutex GUnitLock;
TMORVATEngine* GDefaultEngine = nullptr;
// Written under GUnitLock; read without it only to tell that a session
// going is not the default one (sessions may go under the engine
// instance's locks, which come after GUnitLock).
std::atomic<TMORVATSession*> GDefaultSession{nullptr};
std::int32_t GEngineCount = 0;
std::atomic<TMORVATEngineInstance*> GEngineInstance{nullptr};
// The instance being freed: nothing is made anew meanwhile.
std::atomic<TMORVATEngineInstance*> GFreeingInstance{nullptr};

bool InstanceFreeing() {
  return GFreeingInstance.load(std::memory_order_acquire) != nullptr;
}

}  // namespace

void InitializeComponents() {
  GetDefaultEngine();
  GetDefaultSession();
}

void FinalizeComponents() {
  TMORVATEngine* engine = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(GUnitLock);
    engine = GDefaultEngine;
  }
  delete engine;
}

TMORVATEngine* GetDefaultEngine() {
  std::lock_guard<std::recursive_mutex> guard(GUnitLock);
  if (GDefaultEngine == nullptr && !InstanceFreeing()) GDefaultEngine = new TMORVATEngine(nullptr);
  return GDefaultEngine;
}

TMORVATEngineInstance* GetEngineInstance() {
  return GEngineInstance.load(std::memory_order_acquire);
}

TMORVATSession* GetDefaultSession() {
  std::lock_guard<std::recursive_mutex> guard(GUnitLock);
  if (TMORVATSession* session = GDefaultSession.load(std::memory_order_acquire);
      session != nullptr || InstanceFreeing())
    return session;
  if (GetDefaultEngine() == nullptr) return nullptr;
  // A session already named "Default" is the default one; else it is made.
  TMORVATSession* session = GetEngineInstance()->FindSession(DefaultSessionName);
  if (session == nullptr) {
    auto made = std::make_unique<TMORVATSession>(nullptr);
    made->SetSessionName(DefaultSessionName);
    session = made.release();
  }
  GDefaultSession.store(session, std::memory_order_release);
  return session;
}

namespace unit_detail {

void AddEngineComponent() {
  std::lock_guard<std::recursive_mutex> guard(GUnitLock);
  if (GEngineInstance.load(std::memory_order_acquire) == nullptr)
    GEngineInstance.store(new TMORVATEngineInstance(), std::memory_order_release);
  ++GEngineCount;
}

void RemoveEngineComponent(TMORVATEngine* Engine) {
  TMORVATEngineInstance* freed = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(GUnitLock);
    if (GDefaultEngine == Engine) GDefaultEngine = nullptr;
    if (GEngineCount-- != 1) return;
    freed = GEngineInstance.exchange(nullptr, std::memory_order_acq_rel);
    GFreeingInstance.store(freed, std::memory_order_release);
  }
  // The pointers are cleared even when freeing fails.
  struct TClear {
    ~TClear() { GFreeingInstance.store(nullptr, std::memory_order_release); }
  } clear;
  delete freed;
}

bool ForgetDefaultSession(TMORVATSession* Session) {
  if (GDefaultSession.load(std::memory_order_acquire) != Session) return false;
  std::lock_guard<std::recursive_mutex> guard(GUnitLock);
  if (GDefaultSession.load(std::memory_order_acquire) != Session) return false;
  GDefaultSession.store(nullptr, std::memory_order_release);
  return true;
}

}  // namespace unit_detail

}  // namespace morvat
