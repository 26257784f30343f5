#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/components/engine_instance.h"
#include "platform/dataset/component.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"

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
  // The declared custom functions, kept on the instance; setting copies.
  TMORVATFunctions& Functions() const;
  void SetFunctions(const TMORVATFunctions& Value);
  // The engine's events, kept on the instance.
  TMORVATEngineEvents& Events() const {
    return Instance().Events();
  }

  // ---- The administration of the server that runs in this process, kept
  // on the instance (server_administration.h).
  TMORVATServerAdministration& ServerAdministration() const {
    return Instance().ServerAdministration();
  }
#define MORVAT_FORWARD_TO_INSTANCE_ADMINISTRATION(Name) \
  MORVAT_FORWARD_ADMINISTRATION(Instance().ServerAdministration(), Name)
  MORVAT_ADMINISTRATION_NAMES(MORVAT_FORWARD_TO_INSTANCE_ADMINISTRATION, Server)
  MORVAT_ENGINE_ADMINISTRATION_EXTRA(MORVAT_FORWARD_TO_INSTANCE_ADMINISTRATION)
#undef MORVAT_FORWARD_TO_INSTANCE_ADMINISTRATION

  // ---- The engine's literal texts (engine_literals.cpp), which do not
  // follow the user's regional settings: dates as year-month-day, times as
  // hours:minutes with seconds and milliseconds only when not zero (a
  // 12-hour form with AM or PM unless MilitaryTime), "True" and "False", and
  // "." as the decimal separator. None needs an active engine. A text that
  // does not read raises rtl::EConvertError ("'%s' is not a valid date",
  // "... valid time", "... valid date and time" and the like).

  // An SQL string literal: in single quotes with quotes inside doubled,
  // characters below 32 outside the quotes as # and their code, joined by
  // +. A character Windows-1252 lacks is refused (rtl::EConvertError).
  std::u16string QuotedSQLStr(const std::u16string& Value) const;
  std::u16string DateToAnsiStr(rtl::TDateTime Value) const;
  std::u16string TimeToAnsiStr(rtl::TDateTime Value, bool MilitaryTime) const;
  std::u16string DateTimeToAnsiStr(rtl::TDateTime Value, bool MilitaryTime) const;
  rtl::TDateTime AnsiStrToDate(const std::u16string& Value) const;
  rtl::TDateTime AnsiStrToTime(const std::u16string& Value) const;
  rtl::TDateTime AnsiStrToDateTime(const std::u16string& Value) const;
  std::u16string BooleanToAnsiStr(bool Value) const;
  // "True" or "False" in any letter case.
  bool AnsiStrToBoolean(const std::u16string& Value) const;
  std::u16string FloatToAnsiStr(double Value) const;
  double AnsiStrToFloat(const std::u16string& Value) const;
  std::u16string CurrToAnsiStr(rtl::Currency Value) const;
  rtl::Currency AnsiStrToCurr(const std::u16string& Value) const;

 private:
  std::optional<bool> FStreamedActive;
};

}  // namespace morvat
