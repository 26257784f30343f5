#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/components/engine_instance.h"
#include "platform/dataset/component.h"

namespace morvat {

// The engine component: a facade over the one engine instance of the
// process. The first engine component made makes the instance, the last one
// freed frees it (components_unit.h). Every setting, event and method reads
// and writes the instance.
class TMORVATEngine : public dataset::TComponent {
 public:
  explicit TMORVATEngine(dataset::TComponent* AOwner);
  ~TMORVATEngine() override;

  TMORVATEngineInstance& Instance() const;

  // While loading, the value is only remembered, and applied by Loaded.
  bool Active() const { return Instance().Active(); }
  void SetActive(bool Value);
  void Loaded() override;
  // Whether Active is written when the component is stored.
  bool StoreActive = true;

  std::u16string EngineVersion() const { return Instance().EngineVersion(); }
  void SetEngineVersion(const std::u16string&) {}

#define MORVAT_FORWARD_ENGINE_SETTING(Type, Name) \
  Type Name() const {                             \
    return Instance().Name();                     \
  }                                               \
  void Set##Name(TMORVATSettingArg<Type> Value) { \
    Instance().Set##Name(Value);                  \
  }
  MORVAT_ENGINE_SETTINGS(MORVAT_FORWARD_ENGINE_SETTING)
#undef MORVAT_FORWARD_ENGINE_SETTING

  void SetOnStartup(dataset::TNotifyEvent Value) {
    Instance().OnStartup = std::move(Value);
  }
  void SetOnShutdown(dataset::TNotifyEvent Value) {
    Instance().OnShutdown = std::move(Value);
  }

  int SessionCount() const {
    return Instance().SessionCount();
  }

 private:
  std::optional<bool> FStreamedActive;
};

}  // namespace morvat
