#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/base/locale_compare.h"
#include "engine/base/sync.h"
#include "engine/components/server_administration.h"
#include "engine/components/table_extensions.h"
#include "platform/dataset/component.h"

namespace rtl {
class TStrings;
}  // namespace rtl

namespace morvat {

class TMORVATEngineEvents;
class TMORVATFunctions;
class TMORVATEngineManager;
class TMORVATSession;

enum TEngineType : std::uint8_t { etClient = 0, etServer = 1 };

// The engine's locale-aware string list as the components publish it.
using TMORVATStringList = TMORVATLocaleStringList;

// The fixed version text that the components show.
inline constexpr char16_t EngineVersionText[] = u"4.51 Build 1";

// A setting's type as its setter takes it.
template <class T>
using TMORVATSettingArg = std::conditional_t<std::is_class_v<T>, const T&, T>;

// The engine's settings (see TMORVATEngineInstance), as type and name: each
// has a reader of its name and a setter Set<name>.
#define MORVAT_ENGINE_SETTINGS(X)               \
  X(TEngineType, EngineType)                    \
  X(std::u16string, EngineSignature)            \
  X(bool, FilterRecordCounts)                   \
  X(std::u16string, LockFileName)               \
  X(std::int32_t, MaxTableDataBufferSize)       \
  X(std::int32_t, MaxTableDataBufferCount)      \
  X(std::int32_t, MaxTableIndexBufferSize)      \
  X(std::int32_t, MaxTableIndexBufferCount)     \
  X(std::int32_t, MaxTableBlobBufferSize)       \
  X(std::int32_t, MaxTableBlobBufferCount)      \
  X(std::u16string, TableDataExtension)         \
  X(std::u16string, TableIndexExtension)        \
  X(std::u16string, TableBlobExtension)         \
  X(std::u16string, TableDataBackupExtension)   \
  X(std::u16string, TableIndexBackupExtension)  \
  X(std::u16string, TableBlobBackupExtension)   \
  X(std::u16string, TableDataUpgradeExtension)  \
  X(std::u16string, TableIndexUpgradeExtension) \
  X(std::u16string, TableBlobUpgradeExtension)  \
  X(std::u16string, TableDataTempExtension)     \
  X(std::u16string, TableIndexTempExtension)    \
  X(std::u16string, TableBlobTempExtension)     \
  X(bool, CreateTempTablesInDatabase)           \
  X(std::uint8_t, TableFilterIndexThreshhold)   \
  X(std::uint16_t, TableReadLockTimeout)        \
  X(std::uint16_t, TableWriteLockTimeout)       \
  X(std::uint16_t, TableTransLockTimeout)       \
  X(std::uint16_t, TableMaxReadLockCount)       \
  X(std::u16string, ServerName)                 \
  X(std::u16string, ServerDescription)          \
  X(std::u16string, ServerMainAddress)          \
  X(std::int32_t, ServerMainPort)               \
  X(std::int32_t, ServerMainThreadCacheSize)    \
  X(std::u16string, ServerAdminAddress)         \
  X(std::int32_t, ServerAdminPort)              \
  X(std::int32_t, ServerAdminThreadCacheSize)   \
  X(bool, ServerEncryptedOnly)                  \
  X(std::u16string, ServerEncryptionPassword)   \
  X(std::u16string, ServerConfigFileName)       \
  X(std::u16string, ServerConfigPassword)

// The one engine object of the process, behind every engine component. It
// owns the process's engine manager (made with it, freed with it), carries
// the engine's settings and keeps the list of session components.
//
// Settings. Those handed on at once are written into the engine manager's
// setting of the same meaning as they change; the others go to the engine
// when it starts. Most may change only while the engine is inactive: a
// change while it is active raises "Cannot perform this operation when the
// engine is active", assigning the value held does nothing. Refused values
// (a buffer size below its floor becomes the floor; a filter threshold above
// 100, a read lock count of 0 and an extension that TakeTableExtension
// refuses are not taken) raise nothing. A text that Windows-1252 cannot
// hold is refused with a conversion error, nothing changed.
//
// Locks: FSection serialises starting, stopping and reading Active (and the
// session components take it around their own activation and deactivation,
// so that a session never starts on an engine half stopped); FSessionSection
// guards FSessions, FSessionNumbers and the sessions' names. Lock order: FSection, then
// FSessionSection, then a session's database section, then the engine
// manager's own locks. The other settings are unguarded: they change while
// the engine is inactive, from the thread that owns it.
//
// The engine events live in their own class (Events(), engine_events.h),
// which the instance makes with the engine manager and frees before it; the
// custom functions and the administration of the server that runs in this
// process (ServerAdministration(), server_administration.h) come with their
// own classes too.
class TMORVATEngineInstance : public dataset::TObject {
 public:
  TMORVATEngineInstance();
  // Stops the engine, frees every session component still listed (the last
  // first) and then the engine manager.
  ~TMORVATEngineInstance() override;

  // The engine manager.
  TMORVATEngineManager& Handle() const { return FHandle; }

  // Starts the engine (OnStartup, the engine manager's Initialize with the
  // settings, its administration and main servers) or stops it (the
  // servers, then every session component that started its own session
  // manager, last to first, the engine manager's Reset, OnShutdown).
  bool Active() const;
  void SetActive(bool Value);
  TMORVATCriticalSection& ActiveSection() const { return FSection; }
  // Guards the session list, the session numbers and the sessions' names.
  TMORVATCriticalSection& SessionSection() const { return FSessionSection; }
  // Raises "... when the engine is (not) active" unless it stands so.
  void CheckInactive() const;
  void CheckActive() const;

  std::u16string EngineVersion() const { return EngineVersionText; }
  void SetEngineVersion(const std::u16string&) {}

#define MORVAT_DECLARE_ENGINE_SETTING(Type, Name) \
  Type Name() const {                             \
    return F##Name;                               \
  }                                               \
  void Set##Name(TMORVATSettingArg<Type> Value);
  MORVAT_ENGINE_SETTINGS(MORVAT_DECLARE_ENGINE_SETTING)
#undef MORVAT_DECLARE_ENGINE_SETTING

  dataset::TNotifyEvent OnStartup;
  dataset::TNotifyEvent OnShutdown;
  // The engine's events: their handlers and the hooks behind them.
  TMORVATEngineEvents& Events() const {
    return *FEvents;
  }

  // ---- Session components, in the order they were made.

  void AddSession(TMORVATSession* ASession);
  void RemoveSession(TMORVATSession* ASession);
  int SessionCount() const;
  TMORVATSession* GetSession(int Index) const;
  // An empty name gives the default session; otherwise the first session
  // whose name equals SessionName without regard to case, null when none.
  TMORVATSession* FindSession(std::u16string_view SessionName) const;
  // As FindSession; none raises "Session name '%s' is not valid".
  TMORVATSession* GetSessionByName(std::u16string_view SessionName) const;
  void GetSessionNames(rtl::TStrings& List) const;
  // The session of that name, made (without owner) when there is none, and
  // activated.
  TMORVATSession* OpenSession(std::u16string_view SessionName);
  // The lowest session number not in use, from 0, now in use.
  std::int32_t AllocateSessionNumber();
  void ReleaseSessionNumber(std::int32_t N);

  // ---- Full-text words: the engine manager's operations, with the space
  // and include characters as texts of their characters.

  void BuildWordList(std::u16string_view TableName, std::u16string_view FieldName,
                     std::u16string_view WordBuffer, TMORVATStringList& WordList,
                     std::u16string_view SpaceChars, std::u16string_view IncludeChars,
                     bool Occurrences, bool PartialWords);
  // Fills StopWordsList with the default stop words and replaces both texts
  // by the default character sets.
  void GetDefaultTextIndexParams(rtl::TStrings& StopWordsList, std::u16string& TextSpaceChars,
                                 std::u16string& TextIncludeChars);

  // ---- Locales (an active engine only).

  bool IsValidLocale(std::int32_t LocaleID) const;
  bool IsValidLocaleConstant(std::u16string_view LocaleConstant) const;
  std::int32_t ConvertLocaleConstantToID(std::u16string_view LocaleConstant) const;
  std::u16string ConvertIDToLocaleConstant(std::int32_t LocaleID) const;
  void GetLocaleNames(rtl::TStrings& List) const;

  // The declared custom SQL functions, read by the engine when it starts;
  // setting copies the given collection (an inactive engine only).
  TMORVATFunctions& Functions() const {
    return *FFunctions;
  }
  void SetFunctions(const TMORVATFunctions& Value);

  // ---- The server of a server engine: its users, databases, procedures,
  // events, settings, log, listeners and sessions (server_administration.h),
  // each operation also under its own name here.
  TMORVATServerAdministration& ServerAdministration() const {
    return *FServerAdministration;
  }
#define MORVAT_FORWARD_TO_SERVER_ADMINISTRATION(Name) \
  MORVAT_FORWARD_ADMINISTRATION(ServerAdministration(), Name)
  MORVAT_ADMINISTRATION_NAMES(MORVAT_FORWARD_TO_SERVER_ADMINISTRATION, Server)
  MORVAT_ENGINE_ADMINISTRATION_EXTRA(MORVAT_FORWARD_TO_SERVER_ADMINISTRATION)
#undef MORVAT_FORWARD_TO_SERVER_ADMINISTRATION

  // Set from the start of the destructor on: nothing is made anew for an
  // instance that goes.
  bool Freeing() const {
    return FFreeing;
  }

 private:
  void SetDefaults();
  // Whether a change of an inactive-only setting from Held to Value goes
  // on: false for the value held, a raise while active.
  template <class T>
  bool Changing(const T& Held, const T& Value) const;
  // An inactive-only setting kept for the engine's start.
  template <class T>
  void SetKept(T& Field, const T& Value);
  void SetKeptText(std::u16string& Field, const std::u16string& Value, std::string_view Setting);
  // An inactive-only number handed on at once, raised to Minimum.
  void SetBufferSetting(std::int32_t& Field, std::int32_t Value, std::int32_t Minimum,
                        void (TMORVATEngineManager::*HandOn)(std::int32_t));
  void SetLockSetting(std::uint16_t& Field, std::uint16_t Value,
                      void (TMORVATEngineManager::*HandOn)(std::uint16_t));
  void SetTableExtension(TMORVATTableExtension Which, const std::u16string& Value,
                         std::string_view Setting);
  std::u16string& ExtensionField(TMORVATTableExtension Which);

  TMORVATEngineManager& FHandle;
  mutable TMORVATCriticalSection FSection;
  bool FDestroying = false;
  bool FFreeing = false;

#define MORVAT_ENGINE_SETTING_FIELD(Type, Name) Type F##Name{};
  MORVAT_ENGINE_SETTINGS(MORVAT_ENGINE_SETTING_FIELD)
#undef MORVAT_ENGINE_SETTING_FIELD

  std::unique_ptr<TMORVATFunctions> FFunctions;
  std::unique_ptr<TMORVATEngineEvents> FEvents;
  std::unique_ptr<TMORVATServerAdministration> FServerAdministration;
  std::vector<TMORVATSession*> FSessions;  // guarded by FSessionSection
  std::vector<bool> FSessionNumbers;       // guarded by FSessionSection
  mutable TMORVATCriticalSection FSessionSection;
};

}  // namespace morvat
