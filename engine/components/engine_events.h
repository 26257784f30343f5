#pragma once

// The engine's events as the components declare them: the handlers kept on
// the engine instance and the bridges that carry the engine manager's hooks
// to them, with the framework's strings, component wrappers around the
// engine's sessions and databases, and foreign exceptions turned into
// engine errors.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/components/field_types.h"
#include "engine/storage/engine_manager.h"
#include "platform/dataset/component.h"
#include "platform/dataset/dataset_types.h"
#include "platform/dataset/variant.h"

namespace rtl {
class TStrings;
}  // namespace rtl

namespace morvat {

namespace components {
class TMORVATRecord;
}  // namespace components

class TMORVATCursor;
class TMORVATDatabase;
class TMORVATDatabaseManager;
class TMORVATEngineInstance;
class TMORVATParams;
class TMORVATSession;
class TMORVATSessionManager;

// Sender is the engine instance.
using TCryptoInitEvent =
    std::function<void(dataset::TObject* Sender, const void* Key, std::int32_t KeyLen,
                       TMORVATMemoryPtr& OutData, std::int32_t& OutDataBytes)>;
using TEncryptBlockEvent =
    std::function<void(dataset::TObject* Sender, void* Data, void* BlockBuffer)>;
using TDecryptBlockEvent = TEncryptBlockEvent;
using TCryptoResetEvent = std::function<void(dataset::TObject* Sender, void* Data)>;
// The output is a sized byte container: the engine never trusts a count.
using TCompressEvent =
    std::function<void(dataset::TObject* Sender, const void* InBuffer, std::int32_t InBytes,
                       std::uint8_t Level, std::vector<std::uint8_t>& OutBuffer)>;
using TDecompressEvent =
    std::function<void(dataset::TObject* Sender, const void* InBuffer, std::int32_t InBytes,
                       std::vector<std::uint8_t>& OutBuffer)>;
using TTextIndexFilterEvent =
    std::function<void(dataset::TObject* Sender, const std::u16string& TableName,
                       const std::u16string& FieldName, std::u16string& TextToIndex)>;
using TTextIndexTokenFilterEvent = std::function<void(
    dataset::TObject* Sender, const std::u16string& TableName, const std::u16string& FieldName,
    const std::u16string& TextIndexToken, bool& Include)>;
// FunctionParams holds the call's arguments; Result starts unassigned.
using TCustomFunctionEvent =
    std::function<void(dataset::TObject* Sender, const std::u16string& FunctionName,
                       TMORVATParams* FunctionParams, dataset::Variant& Result)>;
// CurrentRecord is the record component around the engine's record buffer.
using TTriggerEvent = std::function<void(
    dataset::TObject* Sender, TMORVATSession* TriggerSession, TMORVATDatabase* TriggerDatabase,
    const std::u16string& TableName, components::TMORVATRecord* CurrentRecord)>;
using TErrorEvent = std::function<void(
    dataset::TObject* Sender, TMORVATSession* ErrorSession, TMORVATDatabase* ErrorDatabase,
    const std::u16string& TableName, components::TMORVATRecord* CurrentRecord,
    const std::exception& E, dataset::TDataAction& Action)>;
using TRecordLockTriggerEvent = std::function<void(
    dataset::TObject* Sender, TMORVATSession* TriggerSession, TMORVATDatabase* TriggerDatabase,
    const std::u16string& TableName, std::int32_t RecordNumber)>;
// Tables: the table list of a restricted transaction, null for all tables.
using TStartTransactionTriggerEvent =
    std::function<void(dataset::TObject* Sender, TMORVATSession* TriggerSession,
                       TMORVATDatabase* TriggerDatabase, rtl::TStrings* Tables)>;
using TEndTransactionTriggerEvent = std::function<void(
    dataset::TObject* Sender, TMORVATSession* TriggerSession, TMORVATDatabase* TriggerDatabase)>;
using TSQLTriggerEvent =
    std::function<void(dataset::TObject* Sender, TMORVATSession* TriggerSession,
                       TMORVATDatabase* TriggerDatabase, TSQLStatementType StatementType,
                       const std::u16string& SQL, double ExecutionTime, std::int32_t RowsAffected)>;
// A server procedure that a client calls: ServerSession is the session
// component around the client's server session, whose RemoteParams hold the
// call's input parameters; the handler leaves the output parameters there.
using TServerProcedureEvent = std::function<void(
    dataset::TObject* Sender, TMORVATSession* ServerSession, const std::u16string& ProcedureName)>;

// The server's notifications to its host (a server engine only). UserData
// is an object the host may attach to a session when its client connects:
// the session owns it from then on, hands it back in the session's later
// notifications, lets the logout handler replace or free it, and frees what
// is left with itself. A log record is the server's 416-byte record.
using TServerLogEvent =
    std::function<void(dataset::TObject* Sender, const TMORVATLogRecord& LogRecord)>;
using TServerLogCountEvent = std::function<void(dataset::TObject* Sender, std::int32_t& LogCount)>;
// LogRecord comes in zeroed.
using TServerLogRecordEvent =
    std::function<void(dataset::TObject* Sender, std::int32_t Number, TMORVATLogRecord& LogRecord)>;
using TServerConnectEvent = std::function<void(dataset::TObject* Sender, bool IsEncrypted,
                                               const std::u16string& ConnectAddress,
                                               std::unique_ptr<dataset::TObject>& UserData)>;
using TServerReconnectEvent =
    std::function<void(dataset::TObject* Sender, bool IsEncrypted,
                       const std::u16string& ConnectAddress, dataset::TObject* UserData)>;
using TServerLoginEvent = std::function<void(
    dataset::TObject* Sender, const std::u16string& UserName, dataset::TObject* UserData)>;
using TServerLogoutEvent =
    std::function<void(dataset::TObject* Sender, std::unique_ptr<dataset::TObject>& UserData)>;
using TServerDisconnectEvent =
    std::function<void(dataset::TObject* Sender, dataset::TObject* UserData,
                       const std::u16string& LastConnectAddress)>;
using TServerScheduledEvent =
    std::function<void(dataset::TObject* Sender, const std::u16string& EventName, bool& Completed)>;

// The handlers whose engine hook is installed only while they are assigned:
// the engine's built-in behaviour works while they are not.
#define MORVAT_ENGINE_HOOK_EVENTS(X)                    \
  X(TCryptoInitEvent, OnCryptoInit)                     \
  X(TEncryptBlockEvent, OnEncryptBlock)                 \
  X(TDecryptBlockEvent, OnDecryptBlock)                 \
  X(TCryptoResetEvent, OnCryptoReset)                   \
  X(TCompressEvent, OnCompress)                         \
  X(TDecompressEvent, OnDecompress)                     \
  X(TTextIndexFilterEvent, OnTextIndexFilter)           \
  X(TTextIndexTokenFilterEvent, OnTextIndexTokenFilter) \
  X(TCustomFunctionEvent, OnCustomFunction)

// The handlers whose bridges stay installed and look at them on every call.
#define MORVAT_ENGINE_TRIGGER_EVENTS(X)                     \
  X(TTriggerEvent, BeforeInsertTrigger)                     \
  X(TTriggerEvent, AfterInsertTrigger)                      \
  X(TTriggerEvent, BeforeUpdateTrigger)                     \
  X(TTriggerEvent, AfterUpdateTrigger)                      \
  X(TTriggerEvent, BeforeDeleteTrigger)                     \
  X(TTriggerEvent, AfterDeleteTrigger)                      \
  X(TErrorEvent, OnInsertError)                             \
  X(TErrorEvent, OnUpdateError)                             \
  X(TErrorEvent, OnDeleteError)                             \
  X(TRecordLockTriggerEvent, RecordLockTrigger)             \
  X(TRecordLockTriggerEvent, RecordUnlockTrigger)           \
  X(TStartTransactionTriggerEvent, StartTransactionTrigger) \
  X(TEndTransactionTriggerEvent, CommitTrigger)             \
  X(TEndTransactionTriggerEvent, RollbackTrigger)           \
  X(TSQLTriggerEvent, SQLTrigger)                           \
  X(TServerProcedureEvent, OnServerProcedure)

// The handlers of the server's notifications, whose bridges stay installed
// and look at them on every call.
#define MORVAT_ENGINE_SERVER_EVENTS(X)          \
  X(dataset::TNotifyEvent, OnServerStart)       \
  X(dataset::TNotifyEvent, OnServerStop)        \
  X(TServerLogEvent, OnServerLogEvent)          \
  X(TServerLogCountEvent, OnServerLogCount)     \
  X(TServerLogRecordEvent, OnServerLogRecord)   \
  X(TServerConnectEvent, OnServerConnect)       \
  X(TServerReconnectEvent, OnServerReconnect)   \
  X(TServerLoginEvent, OnServerLogin)           \
  X(TServerLogoutEvent, OnServerLogout)         \
  X(TServerDisconnectEvent, OnServerDisconnect) \
  X(TServerScheduledEvent, OnServerScheduledEvent)

// The engine events of the engine instance. Each handler has a reader of its
// name and a setter Set<name>; any may be assigned while the engine works.
//
// Lock: the handlers here and the engine manager's hook slots are assigned
// under the write lock of the engine manager's HookLock and read as copies
// under its read lock; the copy is called without the lock. A hook of the
// first group holds the handler it was installed with, so an engine call
// runs either the old handler or the new one, never half of either.
//
// Wrappers: a bridge that hands over the engine's session or database puts a
// session component (without owner) around the session manager, and a
// database component owned by it around the database manager, each made on
// first need, kept in the engine object's slot for it, reused, and freed
// with the engine object. They never close their managers. None is made
// while the bridge has no handler to call.
//
// Foreign exceptions: a trigger or record-lock handler that raises an
// exception of the framework's family that is not an engine error raises
// engine error 11314 (its message and the table name), a transaction
// trigger 11315 and the SQL trigger 11316 (its message and the database's
// name); engine errors and exceptions outside the family pass unchanged.
class TMORVATEngineEvents {
 public:
  // Installs the bridges that stay: record triggers, record errors, record
  // locks, transactions, SQL statements and the server's notifications.
  // Their handlers are not called once the instance is being freed.
  TMORVATEngineEvents(TMORVATEngineInstance& Instance, TMORVATEngineManager& Manager);
  // Takes every hook it installed out of the engine manager.
  ~TMORVATEngineEvents();
  TMORVATEngineEvents(const TMORVATEngineEvents&) = delete;
  TMORVATEngineEvents& operator=(const TMORVATEngineEvents&) = delete;

#define MORVAT_DECLARE_ENGINE_EVENT(Type, Name) \
  Type Name() const;                            \
  void Set##Name(Type Value);
  MORVAT_ENGINE_HOOK_EVENTS(MORVAT_DECLARE_ENGINE_EVENT)
  MORVAT_ENGINE_TRIGGER_EVENTS(MORVAT_DECLARE_ENGINE_EVENT)
  MORVAT_ENGINE_SERVER_EVENTS(MORVAT_DECLARE_ENGINE_EVENT)
#undef MORVAT_DECLARE_ENGINE_EVENT

  // The component around the session manager, made on first need.
  static TMORVATSession* SessionWrapper(TMORVATSessionManager& SessionManager);
  // The record component of the cursor's trigger and error handlers.
  static components::TMORVATRecord* RecordWrapper(TMORVATCursor& Cursor);
  // The component around the database manager, owned by the session's.
  static TMORVATDatabase* DatabaseWrapper(TMORVATSessionManager& SessionManager,
                                          TMORVATDatabaseManager& DatabaseManager);

 private:
  template <class T>
  T Read(const T& Slot) const {
    return FManager.HookCopy(Slot);
  }
  template <class T>
  void Write(T& Slot, T Value) {
    FManager.SetHook(Slot, std::move(Value));
  }
  void InstallBridges();
  // The bridges of the server's notifications (server_events.cpp), and
  // their removal.
  void InstallServerBridges();
  void RemoveServerBridges();
  // Assigns a handler of the second group; the record triggers' set of
  // assigned handlers follows under the same lock.
  template <class T>
  void Assign(T& Slot, T Value);
  // The handler slot of a record trigger kind (0 before insert ... 5 after
  // delete), and the set of those assigned.
  const TTriggerEvent& RecordTriggerSlot(std::uint8_t Kind) const;
  std::uint8_t AssignedRecordTriggers() const;

  // A before-trigger's handler sees the record in edit state, its writes
  // landing in the engine's buffer; an after-trigger's in browse state. An
  // edit is kept over calls only for the same cursor, record number and
  // buffer (a retried post); a pending edit of other buffers is dropped
  // without touching them, and a failed post's edit ends at its record error
  // while its buffers live.
  void RecordTrigger(std::uint8_t TriggerType, TMORVATSessionManager* SessionManager,
                     TMORVATDatabaseManager* DatabaseManager, TMORVATCursor* Cursor,
                     std::int32_t RecordNumber, std::uint8_t* RecordBuffer,
                     std::uint8_t* OldRecordBuffer);
  // An after-trigger's handler, on the record bound afresh in browse state.
  [[gnu::noinline]] void RunAfterTrigger(const TTriggerEvent& Handler,
                                         TMORVATSessionManager& SessionManager,
                                         TMORVATDatabaseManager& DatabaseManager,
                                         TMORVATCursor& Cursor, std::int32_t RecordNumber,
                                         std::uint8_t* RecordBuffer, std::uint8_t* OldRecordBuffer,
                                         components::TMORVATRecord& Record);
  void RecordError(std::uint8_t ErrorType, TMORVATSessionManager* SessionManager,
                   TMORVATDatabaseManager* DatabaseManager, TMORVATCursor* Cursor,
                   std::int32_t RecordNumber, std::uint8_t* RecordBuffer, const std::exception& E,
                   std::uint8_t& Response);
  void RecordLock(std::uint8_t TriggerType, TMORVATSessionManager* SessionManager,
                  TMORVATDatabaseManager* DatabaseManager, TMORVATCursor* Cursor,
                  std::int32_t RecordNumber);
  void Transaction(std::uint8_t TriggerType, TMORVATSessionManager* SessionManager,
                   TMORVATDatabaseManager* DatabaseManager, const std::vector<std::string>* Tables);
  void Statement(TMORVATSessionManager* SessionManager, TMORVATDatabaseManager* DatabaseManager,
                 std::uint8_t StatementType, const std::string& SQL, double ExecutionTime,
                 std::int32_t RowsAffected);
  // The session wrapper's RemoteParams take the input parameters, the
  // handler runs, and they become the output; without a handler there are
  // none.
  void ServerProcedure(TMORVATSessionManager* SessionManager, const std::string& ProcedureName,
                       std::span<const TMORVATFieldDefinition> InParamDefinitions,
                       std::span<const std::uint8_t> InRecordBuffer,
                       std::span<const void* const> InBlobHolders, std::uint16_t& OutParamCount,
                       std::vector<TMORVATFieldDefinition>& OutParamDefinitions,
                       std::vector<std::uint8_t>& OutRecordBuffer, std::uint16_t& OutBlobCount,
                       std::vector<std::vector<std::uint8_t>>& OutBlobBuffers);

  // Whether a trigger's handler may be called (and wrappers made for it).
  bool Calling() const;

  TMORVATEngineInstance& FInstance;
  dataset::TObject& FSender;
  TMORVATEngineManager& FManager;

#define MORVAT_ENGINE_EVENT_FIELD(Type, Name) Type F##Name;
  MORVAT_ENGINE_HOOK_EVENTS(MORVAT_ENGINE_EVENT_FIELD)
  MORVAT_ENGINE_TRIGGER_EVENTS(MORVAT_ENGINE_EVENT_FIELD)
  MORVAT_ENGINE_SERVER_EVENTS(MORVAT_ENGINE_EVENT_FIELD)
#undef MORVAT_ENGINE_EVENT_FIELD
  // Bit t set: the record trigger of kind t (0 before insert ... 5 after
  // delete) has a handler. Written under the hook lock with the handlers,
  // read without it: a trigger whose handler is not assigned takes no lock.
  std::atomic<std::uint8_t> FRecordTriggers{0};
};

}  // namespace morvat
