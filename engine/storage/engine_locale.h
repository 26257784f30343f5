#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/base/base_object.h"
#include "platform/rtl/format_settings.h"

namespace morvat {

class TMORVATEngineManager;

// The characters of a locale in its order: entries 0..31 are the characters
// 0..31 themselves; entry 32 + k is the character of rank k among the
// characters 32..255 under the locale's comparison. Locale 0 has the identity.
using TMORVATLocaleCharMap = std::array<char, 256>;

// The name that the engine gives locale 0, the engine's own byte order.
inline constexpr std::string_view AnsiStandardLocaleName = "ANSI Standard";

// One locale of the engine: its Windows locale ID (0 for "ANSI Standard"), its
// English name (the "locale constant") and its short name.
class TMORVATLocale : public TMORVATBaseObject {
 public:
  TMORVATLocale(TMORVATEngineManager& Owner, std::int32_t ID, std::string Name,
                std::string ShortName);
  ~TMORVATLocale() override;

  TMORVATEngineManager& EngineManager() const { return FEngineManager; }
  std::int32_t ID() const { return FID; }
  const std::string& Name() const { return FName; }
  const std::string& ShortName() const { return FShortName; }

  // The character map, built on the first call. Threads that ask at the same
  // time wait for the one build.
  const TMORVATLocaleCharMap& GetCharMap() const;

 private:
  TMORVATEngineManager& FEngineManager;
  const std::int32_t FID;
  const std::string FName;
  const std::string FShortName;
  mutable std::once_flag FCharMapBuilt;
  mutable TMORVATLocaleCharMap FCharMap{};
};

// A locale's formats: the record of the process-wide format settings.
using TMORVATLocaleSettings = rtl::TFormatSettings;

// Puts a locale's default formats into the process-wide format settings for
// the life of the object, under the engine manager's locale lock: the lock is
// taken and the settings saved first, and the saved settings are put back and
// the lock left when the object goes, also when the work in between raises.
class TMORVATLocaleSettingsSwap {
 public:
  TMORVATLocaleSettingsSwap(TMORVATEngineManager& EngineManager, std::int32_t LocaleID);
  ~TMORVATLocaleSettingsSwap();
  TMORVATLocaleSettingsSwap(const TMORVATLocaleSettingsSwap&) = delete;
  TMORVATLocaleSettingsSwap& operator=(const TMORVATLocaleSettingsSwap&) = delete;

 private:
  TMORVATEngineManager& FEngineManager;
  TMORVATLocaleSettings FSaved;
};

}  // namespace morvat
