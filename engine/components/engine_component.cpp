/*
 * Passes an engine component's calls on to the process's engine instance, which the constructor
 * and destructor help to keep alive. An Active value set during loading waits in FStreamedActive,
 * with the instance held inactive, until Loaded applies it.
 */
#include "engine/components/engine_component.h"

#include <utility>

#include "engine/components/components_unit.h"

namespace morvat {

TMORVATEngine::TMORVATEngine(dataset::TComponent* AOwner) : TComponent(AOwner) {
  unit_detail::AddEngineComponent();
}

TMORVATEngine::~TMORVATEngine() {
  NotifyDestruction();
  unit_detail::RemoveEngineComponent(this);
}

TMORVATFunctions& TMORVATEngine::Functions() const {
  return Instance().Functions();
}

void TMORVATEngine::SetFunctions(const TMORVATFunctions& Value) {
  Instance().SetFunctions(Value);
}

TMORVATEngineInstance& TMORVATEngine::Instance() const {
  // An engine component keeps the instance alive from its construction on.
  return *GetEngineInstance();
}

void TMORVATEngine::SetActive(bool Value) {
  if (Loading()) {
    FStreamedActive = Value;
    Instance().SetActive(false);
    return;
  }
  Instance().SetActive(Value);
}

void TMORVATEngine::Loaded() {
  TComponent::Loaded();
  // The exchange empties the slot, so the value is applied once; an empty slot leaves the instance
  // as it is.
  if (const std::optional<bool> value = std::exchange(FStreamedActive, std::nullopt))
    Instance().SetActive(*value);
}

}  // namespace morvat
