/*
 * Holds the settings, the session list and the start and stop sequence of the process's engine.
 * The constructor copies the engine manager's values into the setting fields; the setters then
 * either write a change through to the manager at once or keep it until SetActive packs the kept
 * ones into a TMORVATServerSettings for Initialize. Setters that go through Changing work on a
 * stopped engine only, so a change belongs before SetActive(true). Sessions are listed as raw
 * pointers under FSessionSection, and the destructor deletes those still listed before it frees
 * the manager that FHandle refers to.
 */
#include "engine/components/engine_instance.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "engine/base/text_helpers.h"
#include "engine/components/component_messages.h"
#include "engine/components/components_unit.h"
#include "engine/components/custom_functions.h"
#include "engine/components/engine_events.h"
#include "engine/components/engine_text.h"
#include "engine/components/session_component.h"
#include "engine/server/server_manager.h"
#include "engine/storage/engine_manager.h"
#include "platform/dataset/errors.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/strings.h"
#include "platform/rtl/unicode_text.h"

namespace morvat {

namespace {

// The server program's short name, and its configuration file.
constexpr char16_t DefaultServerName[] = u"MORVATSRV";
constexpr char16_t DefaultServerConfigFileName[] = u"morvatsrv.scf";
// The engine's default password.
constexpr char16_t DefaultPassword[] = u"quintamblor";

// The floors of the buffer settings.
constexpr std::int32_t MinDataBufferSize = 8192;
constexpr std::int32_t MinDataBufferCount = 16;
constexpr std::int32_t MinIndexBufferSize = 32768;
constexpr std::int32_t MinIndexBufferCount = 8;
constexpr std::int32_t MinBlobBufferSize = 8192;
constexpr std::int32_t MinBlobBufferCount = 32;
// A ceiling, unlike the floors above, and inclusive: 100 is taken, 101 is not.
constexpr std::uint8_t MaxFilterIndexThreshhold = 100;

}  // namespace

// The engine manager must exist first, as SetDefaults reads it through FHandle. The events and the
// administration get a reference to this instance while it is still being built, so they are made
// last, when the settings already hold their defaults.
TMORVATEngineInstance::TMORVATEngineInstance()
    : FHandle(CreateEngineManager()), FFunctions(std::make_unique<TMORVATFunctions>(nullptr)) {
  SetDefaults();
  // An engine of type server runs the database server.
  InstallServerManager(FHandle);
  FEvents = std::make_unique<TMORVATEngineEvents>(*this, FHandle);
  FServerAdministration = std::make_unique<TMORVATServerAdministration>(*this);
}

// The order matters: stop the engine, delete the sessions, drop the event hooks, free the manager.
// An exception that left a destructor would end the program, so whatever SetActive raises, an
// OnShutdown handler's exception included, is swallowed.
TMORVATEngineInstance::~TMORVATEngineInstance() {
  FFreeing = true;
  try {
    SetActive(false);
  } catch (...) {
    // The engine manager goes all the same; its destructor resets it.
  }
  // Takes the last session afresh on each pass instead of walking the list, since deleting a
  // session changes the list. The deleted pointer must be gone from the list before the next pass,
  // or it would be deleted twice.
  while (true) {
    TMORVATSession* last = nullptr;
    {
      std::lock_guard<TMORVATCriticalSection> guard(FSessionSection);
      if (FSessions.empty()) break;
      last = FSessions.back();
    }
    // Deleted with FSessionSection released: a session's deactivation takes FSection, which has to
    // come before FSessionSection in the lock order.
    delete last;
    // A session unlists itself as it goes; one that did not is dropped.
    std::lock_guard<TMORVATCriticalSection> guard(FSessionSection);
    if (!FSessions.empty() && FSessions.back() == last) FSessions.pop_back();
  }
  // The hooks go before the engine manager, which would call them.
  FEvents.reset();
  // FHandle is a reference and refers to nothing from here on. FServerAdministration and
  // FFunctions are destroyed after this body, so their destructors must not reach the engine
  // manager through it.
  FreeEngineManager();
  // Set only after the sessions are gone, so that numbers released while they were being deleted
  // still reached the table. From now on ReleaseSessionNumber returns before it touches the lock
  // or the vector.
  FDestroying = true;
}

// Copies into the collection already owned instead of replacing it, so references handed out by
// Functions() stay valid.
void TMORVATEngineInstance::SetFunctions(const TMORVATFunctions& Value) {
  FFunctions->Assign(&Value);
}

// Fills the fields directly, not through the setters, so nothing is handed on to the engine
// manager. Table and lock settings are read from the manager, which makes the fields agree with it
// from the start; Changing relies on that when it skips a value equal to the one held. The server
// settings have their defaults here, as they reach the manager only at a start.
void TMORVATEngineInstance::SetDefaults() {
  const TMORVATEngineManager& engine = FHandle;
  FEngineType = etClient;
  FEngineSignature = FrameworkText(engine.Signature());
  FFilterRecordCounts = true;
  FLockFileName = u"morvat.lck";
  FMaxTableDataBufferSize = engine.MaxDataBufferSize();
  FMaxTableDataBufferCount = engine.MaxDataBufferCount();
  FMaxTableIndexBufferSize = engine.MaxIndexBufferSize();
  FMaxTableIndexBufferCount = engine.MaxIndexBufferCount();
  FMaxTableBlobBufferSize = engine.MaxBlobBufferSize();
  FMaxTableBlobBufferCount = engine.MaxBlobBufferCount();
  for (std::size_t i = 0; i < TableExtensionCount; ++i) {
    const auto kind = static_cast<TMORVATTableExtension>(i);
    ExtensionField(kind) = FrameworkText(EngineTableExtension(engine, kind));
  }
  FCreateTempTablesInDatabase = engine.TempTablesInDatabase();
  FTableFilterIndexThreshhold = engine.FilterIndexThreshhold();
  FTableReadLockTimeout = engine.ReadLockTimeout();
  FTableWriteLockTimeout = engine.WriteLockTimeout();
  FTableTransLockTimeout = engine.TransLockTimeout();
  FTableMaxReadLockCount = engine.MaxReadLockCount();
  FServerName = DefaultServerName;
  FServerDescription = u"MORVAT Database Server";
  FServerMainAddress.clear();
  FServerMainPort = 12005;
  FServerMainThreadCacheSize = 10;
  FServerAdminAddress.clear();
  FServerAdminPort = 12006;
  FServerAdminThreadCacheSize = 1;
  FServerEncryptedOnly = false;
  FServerEncryptionPassword = DefaultPassword;
  FServerConfigFileName = DefaultServerConfigFileName;
  FServerConfigPassword = DefaultPassword;
}

// ---------------------------------------------------------------------------
// Active

bool TMORVATEngineInstance::Active() const {
  // Waits while another thread starts or stops the engine, so the answer never describes a
  // half-finished change. It may be out of date as soon as the lock is released.
  std::lock_guard<TMORVATCriticalSection> guard(FSection);
  return FHandle.Initialized();
}

// Holds FSection throughout, handlers and server starts included, so two threads cannot start and
// stop at the same time. Asking for the state the engine is already in returns without calling a
// handler. The section must allow re-entry by the same thread, because sessions closed below take
// it again.
void TMORVATEngineInstance::SetActive(bool Value) {
  std::lock_guard<TMORVATCriticalSection> guard(FSection);
  if (Value == FHandle.Initialized()) return;
  if (Value) {
    // Called while the engine still counts as inactive and before the settings are read, so a
    // handler can still change them and this start will use the new values.
    if (OnStartup) OnStartup(this);
    // The texts are converted before Initialize is entered. If one cannot be converted, the
    // exception leaves the engine uninitialized, although OnStartup has already run.
    TMORVATServerSettings server;
    server.ServerName = EngineText(FServerName, "ServerName");
    server.ConfigPassword = EngineText(FServerConfigPassword, "ServerConfigPassword");
    server.ConfigFileName = EngineText(FServerConfigFileName, "ServerConfigFileName");
    server.EncryptionPassword = EngineText(FServerEncryptionPassword, "ServerEncryptionPassword");
    server.EncryptedOnly = FServerEncryptedOnly;
    server.AdminThreadCacheSize = FServerAdminThreadCacheSize;
    server.AdminPort = FServerAdminPort;
    server.AdminAddress = EngineText(FServerAdminAddress, "ServerAdminAddress");
    server.MainThreadCacheSize = FServerMainThreadCacheSize;
    server.MainPort = FServerMainPort;
    server.MainAddress = EngineText(FServerMainAddress, "ServerMainAddress");
    server.ServerDescription = EngineText(FServerDescription, "ServerDescription");
    FHandle.Initialize(EngineText(FLockFileName, "LockFileName"), server);
    FHandle.StartAdminServer();
    FHandle.StartMainServer();
    return;
  }
  // The reverse of the start order. The servers stop before the sessions close and before the
  // manager is reset.
  FHandle.StopMainServer();
  FHandle.StopAdminServer();
  {
    std::lock_guard<TMORVATCriticalSection> sessions(FSessionSection);
    // Walks from the last session to the first by index, because closing a session may run code
    // that removes entries from the list. With five sessions, if closing number 4 also removes
    // number 3, the list has three left and index 3 is skipped by the check below.
    for (std::size_t i = FSessions.size(); i-- > 0;) {
      if (i >= FSessions.size()) continue;
      TMORVATSession* session = FSessions[i];
      // Sessions with an acquired handle are left alone, as they did not start the session manager
      // they use. FSection is already held here, so a session that takes it inside keeps to the
      // lock order.
      if (!session->AcquiredHandle()) session->SetActive(false);
    }
  }
  // Comes after the sessions are closed, as their session managers work on the engine that this
  // resets. OnShutdown therefore sees an engine that is already down, but still runs under
  // FSection.
  FHandle.Reset();
  if (OnShutdown) OnShutdown(this);
}

// The lock is released before this returns, so the result holds only if no other thread starts the
// engine meanwhile. The settings rely on being changed from the thread that owns the engine.
void TMORVATEngineInstance::CheckInactive() const {
  if (Active()) dataset::DatabaseError(messages::EngineActive);
}

void TMORVATEngineInstance::CheckActive() const {
  if (!Active()) dataset::DatabaseError(messages::EngineNotActive);
}

// ---------------------------------------------------------------------------
// Settings

template <class T>
bool TMORVATEngineInstance::Changing(const T& Held, const T& Value) const {
  // Equality is tested before the engine's state, so assigning the value already held passes
  // silently even while the engine runs.
  if (Held == Value) return false;
  CheckInactive();
  return true;
}

template <class T>
void TMORVATEngineInstance::SetKept(T& Field, const T& Value) {
  if (Changing(Field, Value)) Field = Value;
}

// The text is checked before it is stored, so a refused one leaves the old value in place.
// SetActive converts the stored text again at the start.
void TMORVATEngineInstance::SetKeptText(std::u16string& Field, const std::u16string& Value,
                                        std::string_view Setting) {
  if (!Changing(Field, Value)) return;
  CheckEngineText(Value, Setting);
  Field = Value;
}

// Compares the value as given and raises it to the floor afterwards. With 8192 held and a floor of
// 8192, assigning 100 counts as a change: it raises on an active engine, and on a stopped one it
// stores 8192 and hands it on again.
void TMORVATEngineInstance::SetBufferSetting(std::int32_t& Field, std::int32_t Value,
                                             std::int32_t Minimum,
                                             void (TMORVATEngineManager::*HandOn)(std::int32_t)) {
  if (!Changing(Field, Value)) return;
  Field = std::max(Value, Minimum);
  (FHandle.*HandOn)(Field);
}

// Takes the number as it is, with no floor; a limit has to be applied by the caller, as
// SetTableMaxReadLockCount does for 0.
void TMORVATEngineInstance::SetLockSetting(std::uint16_t& Field, std::uint16_t Value,
                                           void (TMORVATEngineManager::*HandOn)(std::uint16_t)) {
  if (!Changing(Field, Value)) return;
  Field = Value;
  (FHandle.*HandOn)(Field);
}

// Maps an extension kind to its field by position, so the entries must stand in the order of the
// TMORVATTableExtension values. A kind added without an entry here would select a null member
// pointer, as the array fills up with nulls.
std::u16string& TMORVATEngineInstance::ExtensionField(TMORVATTableExtension Which) {
  static constexpr std::array<std::u16string TMORVATEngineInstance::*, TableExtensionCount> fields =
      {
          &TMORVATEngineInstance::FTableDataExtension,
          &TMORVATEngineInstance::FTableIndexExtension,
          &TMORVATEngineInstance::FTableBlobExtension,
          &TMORVATEngineInstance::FTableDataBackupExtension,
          &TMORVATEngineInstance::FTableIndexBackupExtension,
          &TMORVATEngineInstance::FTableBlobBackupExtension,
          &TMORVATEngineInstance::FTableDataUpgradeExtension,
          &TMORVATEngineInstance::FTableIndexUpgradeExtension,
          &TMORVATEngineInstance::FTableBlobUpgradeExtension,
          &TMORVATEngineInstance::FTableDataTempExtension,
          &TMORVATEngineInstance::FTableIndexTempExtension,
          &TMORVATEngineInstance::FTableBlobTempExtension,
      };
  return this->*fields[Which];
}

// Hands TakeTableExtension the full set of extensions now held, together with the new one, and
// lets it decide. A refusal returns quietly with the field and the engine manager unchanged.
void TMORVATEngineInstance::SetTableExtension(TMORVATTableExtension Which,
                                              const std::u16string& Value,
                                              std::string_view Setting) {
  if (!Changing(ExtensionField(Which), Value)) return;
  std::string extension = EngineText(Value, Setting);
  TMORVATTableExtensions held;
  for (std::size_t i = 0; i < TableExtensionCount; ++i)
    held[i] = EngineText(ExtensionField(static_cast<TMORVATTableExtension>(i)), Setting);
  if (!TakeTableExtension(held, Which, extension)) return;
  // Field and manager both get the text as it stands after TakeTableExtension, not Value itself,
  // so the two agree.
  ExtensionField(Which) = FrameworkText(extension);
  SetEngineTableExtension(FHandle, Which, extension);
}

// Passes the type on as a yes or no: the manager learns only whether this is a server.
void TMORVATEngineInstance::SetEngineType(TEngineType Value) {
  if (!Changing(FEngineType, Value)) return;
  FEngineType = Value;
  FHandle.SetIsServer(Value == etServer);
}

void TMORVATEngineInstance::SetEngineSignature(const std::u16string& Value) {
  if (!Changing(FEngineSignature, Value)) return;
  // Converted into a local first, so a text that cannot be converted raises before the field or
  // the manager changes.
  const std::string signature = EngineText(Value, "EngineSignature");
  FEngineSignature = Value;
  FHandle.SetSignature(signature);
}

// Has no check for an inactive engine and hands nothing on, so it can be switched while the engine
// runs.
void TMORVATEngineInstance::SetFilterRecordCounts(bool Value) {
  FFilterRecordCounts = Value;
}

// Kept only in the field; the engine gets the name as an argument of Initialize at the next start.
void TMORVATEngineInstance::SetLockFileName(const std::u16string& Value) {
  SetKeptText(FLockFileName, Value, "LockFileName");
}

void TMORVATEngineInstance::SetMaxTableDataBufferSize(std::int32_t Value) {
  SetBufferSetting(FMaxTableDataBufferSize, Value, MinDataBufferSize,
                   &TMORVATEngineManager::SetMaxDataBufferSize);
}

void TMORVATEngineInstance::SetMaxTableDataBufferCount(std::int32_t Value) {
  SetBufferSetting(FMaxTableDataBufferCount, Value, MinDataBufferCount,
                   &TMORVATEngineManager::SetMaxDataBufferCount);
}

void TMORVATEngineInstance::SetMaxTableIndexBufferSize(std::int32_t Value) {
  SetBufferSetting(FMaxTableIndexBufferSize, Value, MinIndexBufferSize,
                   &TMORVATEngineManager::SetMaxIndexBufferSize);
}

void TMORVATEngineInstance::SetMaxTableIndexBufferCount(std::int32_t Value) {
  SetBufferSetting(FMaxTableIndexBufferCount, Value, MinIndexBufferCount,
                   &TMORVATEngineManager::SetMaxIndexBufferCount);
}

void TMORVATEngineInstance::SetMaxTableBlobBufferSize(std::int32_t Value) {
  SetBufferSetting(FMaxTableBlobBufferSize, Value, MinBlobBufferSize,
                   &TMORVATEngineManager::SetMaxBlobBufferSize);
}

void TMORVATEngineInstance::SetMaxTableBlobBufferCount(std::int32_t Value) {
  SetBufferSetting(FMaxTableBlobBufferCount, Value, MinBlobBufferCount,
                   &TMORVATEngineManager::SetMaxBlobBufferCount);
}

void TMORVATEngineInstance::SetTableDataExtension(const std::u16string& Value) {
  SetTableExtension(teData, Value, "TableDataExtension");
}
void TMORVATEngineInstance::SetTableIndexExtension(const std::u16string& Value) {
  SetTableExtension(teIndex, Value, "TableIndexExtension");
}
void TMORVATEngineInstance::SetTableBlobExtension(const std::u16string& Value) {
  SetTableExtension(teBlob, Value, "TableBlobExtension");
}
void TMORVATEngineInstance::SetTableDataBackupExtension(const std::u16string& Value) {
  SetTableExtension(teDataBackup, Value, "TableDataBackupExtension");
}
void TMORVATEngineInstance::SetTableIndexBackupExtension(const std::u16string& Value) {
  SetTableExtension(teIndexBackup, Value, "TableIndexBackupExtension");
}
void TMORVATEngineInstance::SetTableBlobBackupExtension(const std::u16string& Value) {
  SetTableExtension(teBlobBackup, Value, "TableBlobBackupExtension");
}
void TMORVATEngineInstance::SetTableDataUpgradeExtension(const std::u16string& Value) {
  SetTableExtension(teDataUpgrade, Value, "TableDataUpgradeExtension");
}
void TMORVATEngineInstance::SetTableIndexUpgradeExtension(const std::u16string& Value) {
  SetTableExtension(teIndexUpgrade, Value, "TableIndexUpgradeExtension");
}
void TMORVATEngineInstance::SetTableBlobUpgradeExtension(const std::u16string& Value) {
  SetTableExtension(teBlobUpgrade, Value, "TableBlobUpgradeExtension");
}
void TMORVATEngineInstance::SetTableDataTempExtension(const std::u16string& Value) {
  SetTableExtension(teDataTemp, Value, "TableDataTempExtension");
}
void TMORVATEngineInstance::SetTableIndexTempExtension(const std::u16string& Value) {
  SetTableExtension(teIndexTemp, Value, "TableIndexTempExtension");
}
void TMORVATEngineInstance::SetTableBlobTempExtension(const std::u16string& Value) {
  SetTableExtension(teBlobTemp, Value, "TableBlobTempExtension");
}

void TMORVATEngineInstance::SetCreateTempTablesInDatabase(bool Value) {
  if (!Changing(FCreateTempTablesInDatabase, Value)) return;
  FCreateTempTablesInDatabase = Value;
  FHandle.SetTempTablesInDatabase(Value);
}

// A value above 100 is dropped without an error, but only after Changing has let it through. With
// 30 held, assigning 150 raises on an active engine; on a stopped one the field stays 30 and 30 is
// handed on again.
void TMORVATEngineInstance::SetTableFilterIndexThreshhold(std::uint8_t Value) {
  if (!Changing(FTableFilterIndexThreshhold, Value)) return;
  if (Value <= MaxFilterIndexThreshhold) FTableFilterIndexThreshhold = Value;
  FHandle.SetFilterIndexThreshhold(FTableFilterIndexThreshhold);
}

void TMORVATEngineInstance::SetTableReadLockTimeout(std::uint16_t Value) {
  SetLockSetting(FTableReadLockTimeout, Value, &TMORVATEngineManager::SetReadLockTimeout);
}

void TMORVATEngineInstance::SetTableWriteLockTimeout(std::uint16_t Value) {
  SetLockSetting(FTableWriteLockTimeout, Value, &TMORVATEngineManager::SetWriteLockTimeout);
}

void TMORVATEngineInstance::SetTableTransLockTimeout(std::uint16_t Value) {
  SetLockSetting(FTableTransLockTimeout, Value, &TMORVATEngineManager::SetTransLockTimeout);
}

// A 0 is replaced by the count already held, which Changing then sees as no change. Assigning 0
// therefore does nothing and does not raise, even on an active engine.
void TMORVATEngineInstance::SetTableMaxReadLockCount(std::uint16_t Value) {
  SetLockSetting(FTableMaxReadLockCount, Value == 0 ? FTableMaxReadLockCount : Value,
                 &TMORVATEngineManager::SetMaxReadLockCount);
}

// This and the server setters that follow change only their field. The engine manager sees the
// values when SetActive(true) builds the server settings, so a change takes effect at the next
// start.
void TMORVATEngineInstance::SetServerName(const std::u16string& Value) {
  SetKeptText(FServerName, Value, "ServerName");
}
void TMORVATEngineInstance::SetServerDescription(const std::u16string& Value) {
  SetKeptText(FServerDescription, Value, "ServerDescription");
}
void TMORVATEngineInstance::SetServerMainAddress(const std::u16string& Value) {
  SetKeptText(FServerMainAddress, Value, "ServerMainAddress");
}
void TMORVATEngineInstance::SetServerMainPort(std::int32_t Value) {
  SetKept(FServerMainPort, Value);
}
void TMORVATEngineInstance::SetServerMainThreadCacheSize(std::int32_t Value) {
  SetKept(FServerMainThreadCacheSize, Value);
}
void TMORVATEngineInstance::SetServerAdminAddress(const std::u16string& Value) {
  SetKeptText(FServerAdminAddress, Value, "ServerAdminAddress");
}
void TMORVATEngineInstance::SetServerAdminPort(std::int32_t Value) {
  SetKept(FServerAdminPort, Value);
}
void TMORVATEngineInstance::SetServerAdminThreadCacheSize(std::int32_t Value) {
  SetKept(FServerAdminThreadCacheSize, Value);
}
void TMORVATEngineInstance::SetServerEncryptedOnly(bool Value) {
  SetKept(FServerEncryptedOnly, Value);
}
void TMORVATEngineInstance::SetServerEncryptionPassword(const std::u16string& Value) {
  SetKeptText(FServerEncryptionPassword, Value, "ServerEncryptionPassword");
}
void TMORVATEngineInstance::SetServerConfigFileName(const std::u16string& Value) {
  SetKeptText(FServerConfigFileName, Value, "ServerConfigFileName");
}
void TMORVATEngineInstance::SetServerConfigPassword(const std::u16string& Value) {
  SetKeptText(FServerConfigPassword, Value, "ServerConfigPassword");
}

// ---------------------------------------------------------------------------
// Sessions

void TMORVATEngineInstance::AddSession(TMORVATSession* ASession) {
  std::lock_guard<TMORVATCriticalSection> guard(FSessionSection);
  FSessions.push_back(ASession);
}

// Removes every entry equal to the pointer and does nothing when there is none, so a second call
// for the same session is harmless.
void TMORVATEngineInstance::RemoveSession(TMORVATSession* ASession) {
  std::lock_guard<TMORVATCriticalSection> guard(FSessionSection);
  FSessions.erase(std::remove(FSessions.begin(), FSessions.end(), ASession), FSessions.end());
}

// The count can change once the lock is released. A loop over GetSession on a list that other
// threads change must expect an index to go out of range.
int TMORVATEngineInstance::SessionCount() const {
  std::lock_guard<TMORVATCriticalSection> guard(FSessionSection);
  return static_cast<int>(FSessions.size());
}

TMORVATSession* TMORVATEngineInstance::GetSession(int Index) const {
  std::lock_guard<TMORVATCriticalSection> guard(FSessionSection);
  // Negative indexes are tested before the cast, which would turn -1 into a huge unsigned number
  // and garble the meaning of the comparison.
  if (Index < 0 || static_cast<std::size_t>(Index) >= FSessions.size())
    throw dataset::EComponentError("List index out of bounds (" + std::to_string(Index) + ")");
  return FSessions[static_cast<std::size_t>(Index)];
}

TMORVATSession* TMORVATEngineInstance::FindSession(std::u16string_view SessionName) const {
  // Answered before FSessionSection is taken, so the default session is fetched without this
  // function holding the lock.
  if (SessionName.empty()) return GetDefaultSession();
  std::lock_guard<TMORVATCriticalSection> guard(FSessionSection);
  for (TMORVATSession* session : FSessions)
    if (rtl::WideSameText(session->SessionName(), SessionName)) return session;
  return nullptr;
}

TMORVATSession* TMORVATEngineInstance::GetSessionByName(std::u16string_view SessionName) const {
  TMORVATSession* session = FindSession(SessionName);
  if (session == nullptr)
    dataset::DatabaseErrorFmt(messages::SessionNameInvalid, {dataset::MessageText(SessionName)});
  return session;
}

void TMORVATEngineInstance::GetSessionNames(rtl::TStrings& List) const {
  // The names are gathered in a local list under the lock and handed over after it is released, so
  // whatever List does on assignment cannot hold up or re-enter the session list.
  rtl::TWideStringList names;
  {
    std::lock_guard<TMORVATCriticalSection> guard(FSessionSection);
    for (const TMORVATSession* session : FSessions)
      names.Add(session->SessionName());
  }
  List.Assign(names);
}

// Activates an existing session as well as a new one, so the caller gets an active session or an
// exception. An empty name leads to the default session through FindSession.
TMORVATSession* TMORVATEngineInstance::OpenSession(std::u16string_view SessionName) {
  TMORVATSession* session = FindSession(SessionName);
  if (session == nullptr) {
    // The unique_ptr frees the new session if naming it raises. After release nothing here owns
    // it: it lives until someone deletes it, or until this instance's destructor deletes the
    // sessions still listed.
    auto made = std::make_unique<TMORVATSession>(nullptr);
    made->SetSessionName(std::u16string(SessionName));
    session = made.release();
  }
  session->SetActive(true);
  return session;
}

// Reuses the first gap before it grows the table. With numbers 0 and 2 in use it returns 1; with 0
// and 1 in use and no gap it returns 2 and adds an entry.
std::int32_t TMORVATEngineInstance::AllocateSessionNumber() {
  std::lock_guard<TMORVATCriticalSection> guard(FSessionSection);
  const auto free = std::find(FSessionNumbers.begin(), FSessionNumbers.end(), false);
  // Worked out before push_back, which may move the storage and make the iterator invalid.
  const auto number = static_cast<std::int32_t>(free - FSessionNumbers.begin());
  if (free == FSessionNumbers.end())
    FSessionNumbers.push_back(true);
  else
    *free = true;
  return number;
}

// Only clears the mark and never shrinks the table, so the other numbers keep their places.
// Negative numbers and numbers beyond the table are ignored.
void TMORVATEngineInstance::ReleaseSessionNumber(std::int32_t N) {
  if (N < 0 || FDestroying) return;
  std::lock_guard<TMORVATCriticalSection> guard(FSessionSection);
  if (static_cast<std::size_t>(N) < FSessionNumbers.size())
    FSessionNumbers[static_cast<std::size_t>(N)] = false;
}

// ---------------------------------------------------------------------------
// Full-text words and locales

void TMORVATEngineInstance::BuildWordList(
    std::u16string_view TableName, std::u16string_view FieldName, std::u16string_view WordBuffer,
    TMORVATStringList& WordList, std::u16string_view SpaceChars, std::u16string_view IncludeChars,
    bool Occurrences, bool PartialWords) {
  // Kept in a local because the engine manager gets a bare pointer into it. The length passed is
  // that of the converted text, not of WordBuffer.
  const std::string text = EngineText(WordBuffer, "WordBuffer");
  FHandle.BuildWordList(EngineText(TableName, "TableName"), EngineText(FieldName, "FieldName"),
                        text.data(), static_cast<std::int32_t>(text.size()), WordList,
                        StrToCharSet(EngineText(SpaceChars, "SpaceChars")),
                        StrToCharSet(EngineText(IncludeChars, "IncludeChars")), Occurrences,
                        PartialWords);
}

void TMORVATEngineInstance::GetDefaultTextIndexParams(rtl::TStrings& StopWordsList,
                                                      std::u16string& TextSpaceChars,
                                                      std::u16string& TextIncludeChars) {
  // Results are collected in locals first, so the caller's list and texts are untouched if the
  // manager's call raises. There is no check for an active engine, so this also works on a stopped
  // one.
  TMORVATStringList stopWords;
  TMORVATCharSet space{};
  TMORVATCharSet include{};
  TMORVATEngineManager::GetDefaultTextIndexParams(stopWords, space, include);
  SetFrameworkList(StopWordsList, stopWords);
  TextSpaceChars = FrameworkText(CharSetToStr(space));
  TextIncludeChars = FrameworkText(CharSetToStr(include));
}

// On a stopped engine this raises instead of returning false, so false always means that the
// running engine does not accept the locale. The other locale functions check in the same way.
bool TMORVATEngineInstance::IsValidLocale(std::int32_t LocaleID) const {
  CheckActive();
  return FHandle.IsValidLocale(LocaleID);
}

bool TMORVATEngineInstance::IsValidLocaleConstant(std::u16string_view LocaleConstant) const {
  CheckActive();
  // A text that the engine's character set cannot hold raises a conversion error here; it does not
  // count as merely invalid.
  return FHandle.IsValidLocaleConstant(EngineText(LocaleConstant, "LocaleConstant"));
}

std::int32_t TMORVATEngineInstance::ConvertLocaleConstantToID(
    std::u16string_view LocaleConstant) const {
  CheckActive();
  return FHandle.ConvertLocaleConstantToID(EngineText(LocaleConstant, "LocaleConstant"));
}

std::u16string TMORVATEngineInstance::ConvertIDToLocaleConstant(std::int32_t LocaleID) const {
  CheckActive();
  return FrameworkText(FHandle.ConvertIDToLocaleConstant(LocaleID));
}

void TMORVATEngineInstance::GetLocaleNames(rtl::TStrings& List) const {
  CheckActive();
  // The engine fills a list of its own text type, which is then converted into the caller's list.
  rtl::TStringList names;
  FHandle.GetLocaleNames(names);
  SetFrameworkList(List, names);
}

}  // namespace morvat
