#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/base/base_object.h"
#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/base/md5.h"
#include "engine/base/object_list.h"
#include "engine/base/sync.h"
#include "engine/base/text_helpers.h"
#include "engine/storage/engine_clock.h"
#include "engine/storage/engine_locale.h"
#include "engine/storage/file_registry.h"
#include "engine/storage/remote_session.h"
#include "engine/storage/server_administration.h"
#include "engine/storage/server_hooks.h"

namespace rtl {
class TStringList;
}  // namespace rtl

namespace morvat {

class TMORVATCursor;
class TMORVATDatabaseManager;
class TMORVATFile;
class TMORVATLocaleStringList;
class TMORVATSessionManager;
class TMORVATTableManager;
struct TMORVATFieldDefinition;

// The engine signature that a new engine manager starts with; its MD5 digest
// stamps table files, backups, record streams and remote messages.
inline constexpr std::string_view DefaultEngineSignature = "MORVATSIGN";

// The most custom functions the engine keeps.
inline constexpr std::int32_t MaxCustomFunctions = 1024;

// Decompression limits: the output a stream may give before Decompress
// refuses it with 15002. A chunk of a compressed file copy holds at most
// 65536 bytes; a BLOB at most the largest 32-bit signed size.
inline constexpr std::size_t DecompressCopyChunkLimit = 65536;
inline constexpr std::size_t DecompressBlobLimit = 0x7FFFFFFF;

// The words of a full-text index are at most this long; longer words are cut.
inline constexpr std::int32_t MaxTextIndexWordLength = 60;

// A block from the C allocator, freed with std::free. Event handlers hand the
// engine such blocks (cipher contexts, custom function results).
struct TMORVATFreeDeleter {
  void operator()(void* Block) const noexcept { std::free(Block); }
};
using TMORVATMemoryPtr = std::unique_ptr<void, TMORVATFreeDeleter>;

// The declaration of one custom SQL function (260 bytes, in memory only).
struct TMORVATFunctionDefinition {
  std::array<std::uint8_t, 129> FunctionName{};  // a length byte and up to 128 characters
  std::uint8_t ResultType = 0;                   // engine data type
  std::uint8_t ResultSubType = 0;
  std::uint8_t ParamCount = 0;                       // 0 to 64
  std::array<std::uint8_t, 128> ParamDefinitions{};  // per parameter: data type, sub-type

  std::string Name() const;
  // Stores the name, cut to 128 characters.
  void SetName(std::string_view Value);
};
static_assert(sizeof(TMORVATFunctionDefinition) == 260);

// A handler slot of the events that fire for every record (a record's triggers,
// its locks, its failed posts): a function that also tells, without the
// engine's hook lock, whether it may hold a handler. Every assignment, under
// the lock or not, stores the function first and then whether it holds one;
// so a handler found absent was absent, or only now being assigned, when the
// check ran, and the handler itself is still copied under the lock
// (HookCopy).
template <class TSignature>
class TMORVATRecordHook : public std::function<TSignature> {
  using TFunction = std::function<TSignature>;
  // What a function is made from, other than a slot (whose function is
  // copied, not wrapped).
  template <class TCallable>
  static constexpr bool Callable =
      !std::is_same_v<std::remove_cvref_t<TCallable>, TMORVATRecordHook> &&
      std::is_constructible_v<TFunction, TCallable&&>;

 public:
  TMORVATRecordHook() noexcept = default;
  TMORVATRecordHook(std::nullptr_t) noexcept {}
  template <class TCallable>
  requires Callable<TCallable> TMORVATRecordHook(TCallable&& Handler)
      : TFunction(std::forward<TCallable>(Handler)) {
    Note();
  }
  // The function's own copy and move, not a function wrapping this one.
  TMORVATRecordHook(const TMORVATRecordHook& Other)
      : TFunction(static_cast<const TFunction&>(Other)) {
    Note();
  }
  TMORVATRecordHook(TMORVATRecordHook&& Other) noexcept
      : TFunction(static_cast<TFunction&&>(Other)) {
    Note();
    Other.Note();
  }
  TMORVATRecordHook& operator=(const TMORVATRecordHook& Other) {
    TFunction::operator=(static_cast<const TFunction&>(Other));
    Note();
    return *this;
  }
  TMORVATRecordHook& operator=(TMORVATRecordHook&& Other) noexcept {
    TFunction::operator=(static_cast<TFunction&&>(Other));
    Note();
    Other.Note();
    return *this;
  }
  TMORVATRecordHook& operator=(std::nullptr_t) noexcept {
    TFunction::operator=(nullptr);
    Note();
    return *this;
  }
  template <class TCallable>
  requires Callable<TCallable> TMORVATRecordHook& operator=(TCallable&& Handler) {
    TFunction::operator=(std::forward<TCallable>(Handler));
    Note();
    return *this;
  }
  ~TMORVATRecordHook() = default;

  // False only when no handler was in the slot as this was called.
  bool MayBeSet() const noexcept { return FSet.load(std::memory_order_acquire); }

 private:
  void Note() noexcept { FSet.store(static_cast<bool>(*this), std::memory_order_release); }

  std::atomic<bool> FSet{false};
};

// The engine's hooks. When the host assigns one, it does the work; otherwise
// the engine's built-in behaviour does (see the operations of the same names).
using TMORVATCryptoInitEvent = std::function<void(
    const void* Key, std::int32_t KeyLen, TMORVATMemoryPtr& OutData, std::int32_t& OutDataBytes)>;
using TMORVATCryptoBlockEvent = std::function<void(void* Data, void* BlockBuffer)>;
using TMORVATCryptoResetEvent = std::function<void(void* Data)>;
using TMORVATCompressEvent =
    std::function<void(const void* InBuffer, std::int32_t InBytes, std::uint8_t Level,
                       std::vector<std::uint8_t>& OutBuffer)>;
using TMORVATDecompressEvent = std::function<void(const void* InBuffer, std::int32_t InBytes,
                                                  std::vector<std::uint8_t>& OutBuffer)>;
using TMORVATTextIndexFilterEvent = std::function<void(
    const std::string& TableName, const std::string& FieldName, std::string& TextToIndex)>;
using TMORVATTextIndexTokenFilterEvent =
    std::function<void(const std::string& TableName, const std::string& FieldName,
                       const std::string& TextIndexToken, bool& Include)>;
// A custom function's arguments: InParamDefinitions[i] describes argument
// i + 1 and its place in InRecordBuffer (a flag byte, 1 when not NULL, then
// the value). A BLOB argument (also a text of more than 512 characters) holds
// its length and a pointer slot that stays zero there; its bytes are
// InParamBlobs[i], owned by the caller for the call's duration (nil for the
// other arguments, or no array when none is a BLOB).
using TMORVATCustomFunctionEvent = std::function<void(
    const std::string& FunctionName, std::uint16_t InParamCount,
    TMORVATFieldDefinition* const* InParamDefinitions, const void* InRecordBuffer,
    const void* const* InParamBlobs, std::uint8_t ResultDataType, std::uint8_t ResultSubType,
    std::int32_t& ResultSize, TMORVATMemoryPtr& ResultBuffer)>;
// Appends the declarations; the engine keeps the first MaxCustomFunctions.
using TMORVATGetCustomFunctionsEvent = std::function<void(
    std::vector<std::unique_ptr<TMORVATFunctionDefinition>>& FunctionDefinitions)>;
using TMORVATTriggerEvent =
    TMORVATRecordHook<void(std::uint8_t TriggerType, TMORVATSessionManager* SessionManager,
                           TMORVATDatabaseManager* DataDirectory, TMORVATCursor* DataCursor,
                           std::int32_t RecordNumber, void* RecordBuffer, void* OldRecordBuffer)>;
using TMORVATErrorEvent = TMORVATRecordHook<void(
    std::uint8_t ErrorType, TMORVATSessionManager* SessionManager,
    TMORVATDatabaseManager* DataDirectory, TMORVATCursor* DataCursor, std::int32_t RecordNumber,
    void* RecordBuffer, const std::exception& E, std::uint8_t& Response)>;
using TMORVATRecordLockTriggerEvent = TMORVATRecordHook<void(
    std::uint8_t TriggerType, TMORVATSessionManager* SessionManager,
    TMORVATDatabaseManager* DataDirectory, TMORVATCursor* DataCursor, std::int32_t RecordNumber)>;
// Tables is the table list of a restricted transaction, null for the whole database.
using TMORVATTransactionTriggerEvent = std::function<void(
    std::uint8_t TriggerType, TMORVATSessionManager* SessionManager,
    TMORVATDatabaseManager* DataDirectory, const std::vector<std::string>* Tables)>;
using TMORVATSQLTriggerEvent =
    std::function<void(TMORVATSessionManager* SessionManager, TMORVATDatabaseManager* DataDirectory,
                       std::uint8_t StatementType, const std::string& SQL, double ExecutionTime,
                       std::int32_t RowsAffected)>;

// Makes the server object of a server engine at Initialize (the client/server
// subsystem installs it).
using TMORVATServerFactory = std::function<std::unique_ptr<TMORVATServer>(
    TMORVATEngineManager& EngineManager, const TMORVATServerSettings& Settings)>;

// Fills the indexes of a table whose missing index file its open has just
// made anew (with only the automatic primary index and no keys) from the
// table's records. The cursor layer, which builds indexes, installs it.
using TMORVATIndexRebuilder = std::function<void(TMORVATTableManager& TableManager)>;

// The record of the last raised error.
struct TMORVATLastError {
  TMORVATErrorCode ErrorNumber = 0;
  std::int32_t OSErrorNumber = 0;
  std::int32_t SocketErrorNumber = 0;
  TMORVATErrorNames Names;
};

// The one engine object of the process: the engine's settings, limits and
// lock layout, the file registries, the locales, the hooks, the session list,
// and the error table with the one operation that raises engine errors.
//
// Locks: FErrorSection guards the last-error record (and is held only while an
// error is recorded and its exception built); FLocaleSection guards a swap of
// the process's format settings and the work under it; FSessionManagerSection
// guards the session list; the two registry locks guard their registries.
// Settings are written only while no engine work runs. The pending
// operating-system and socket error numbers belong to the calling thread.
class TMORVATEngineManager : public TMORVATBaseObject {
 public:
  TMORVATEngineManager();
  ~TMORVATEngineManager() override;

  // ---- Life cycle

  // Builds the locale list, stores the lock file name, sets the limits and
  // the lock layout, loads the custom function declarations and, on a server
  // engine, makes the server object. A failure leaves the engine reset.
  void Initialize(std::string_view LockFile,
                  const TMORVATServerSettings& ServerSettings = TMORVATServerSettings());
  // Frees the server object, the sessions, the custom functions, the files
  // still registered and the locale list. The limits and lock layout stay.
  void Reset();
  bool Initialized() const { return FInitialized; }

  // ---- Server administration (engine_server.cpp): the host administers the
  // server of a server engine. Each forwards to the server object, which
  // raises the engine error of an operation that fails (names in brackets):
  // 11290 an empty user name; 11291 no such user, 11292 one already there
  // (user); 11293 a database name that is empty, "Memory" or "Remote_Query"
  // or a folder refused, 11294 no such database, 11295 one already there
  // (database); 11297 no such database user, 11298 one already there
  // (database, user); 11299 an empty procedure name, 11300 no such procedure,
  // 11301 one already there (procedure); 11303 no such procedure user, 11304
  // one already there (procedure, user); 11305 an empty event name, 11306 no
  // such event, 11307 one already there (event). On a client engine each does
  // nothing: lists are cleared, out arguments stay, results are false or 0.

  void StartAdminServer();
  void StopAdminServer();
  void StartMainServer();
  void StopMainServer();

  void GetServerUserNames(std::vector<std::string>& List);
  void GetServerUser(std::string_view UserName, std::string& UserPassword,
                     std::string& UserDescription, bool& IsAdministrator,
                     std::uint16_t& MaxConnections);
  void AddServerUser(std::string_view UserName, std::string_view UserPassword,
                     std::string_view UserDescription, bool IsAdministrator,
                     std::uint16_t MaxConnections);
  void ModifyServerUser(std::string_view UserName, std::string_view UserPassword,
                        std::string_view UserDescription, bool IsAdministrator,
                        std::uint16_t MaxConnections);
  void ModifyServerUserPassword(std::string_view UserName, std::string_view UserPassword);
  void DeleteServerUser(std::string_view UserName);

  void GetServerDatabaseNames(std::vector<std::string>& List);
  void GetServerDatabase(std::string_view DatabaseName, std::string& DatabaseDescription,
                         std::string& ServerPath);
  void AddServerDatabase(std::string_view DatabaseName, std::string_view DatabaseDescription,
                         std::string_view ServerPath);
  void ModifyServerDatabase(std::string_view DatabaseName, std::string_view DatabaseDescription,
                            std::string_view ServerPath);
  void DeleteServerDatabase(std::string_view DatabaseName);
  void GetServerDatabaseUserNames(std::string_view DatabaseName, std::vector<std::string>& List);
  void GetServerDatabaseUser(std::string_view DatabaseName, std::string_view AuthorizedUser,
                             std::uint32_t& UserRights);
  void AddServerDatabaseUser(std::string_view DatabaseName, std::string_view AuthorizedUser,
                             std::uint32_t RightsToAssign);
  void ModifyServerDatabaseUser(std::string_view DatabaseName, std::string_view AuthorizedUser,
                                std::uint32_t RightsToAssign);
  void DeleteServerDatabaseUser(std::string_view DatabaseName, std::string_view AuthorizedUser);

  void GetServerProcedureNames(std::vector<std::string>& List);
  void GetServerProcedure(std::string_view ProcedureName, std::string& ProcedureDescription);
  void AddServerProcedure(std::string_view ProcedureName, std::string_view ProcedureDescription);
  void ModifyServerProcedure(std::string_view ProcedureName, std::string_view ProcedureDescription);
  void DeleteServerProcedure(std::string_view ProcedureName);
  void GetServerProcedureUserNames(std::string_view ProcedureName, std::vector<std::string>& List);
  void GetServerProcedureUser(std::string_view ProcedureName, std::string_view AuthorizedUser,
                              std::uint32_t& UserRights);
  void AddServerProcedureUser(std::string_view ProcedureName, std::string_view AuthorizedUser,
                              std::uint32_t RightsToAssign);
  void ModifyServerProcedureUser(std::string_view ProcedureName, std::string_view AuthorizedUser,
                                 std::uint32_t RightsToAssign);
  void DeleteServerProcedureUser(std::string_view ProcedureName, std::string_view AuthorizedUser);

  void GetServerEventNames(std::vector<std::string>& List);
  void GetServerEvent(std::string_view EventName, std::string& EventDescription,
                      std::uint8_t& EventRunType, rtl::TDateTime& EventStartDate,
                      rtl::TDateTime& EventEndDate, rtl::TDateTime& EventStartTime,
                      rtl::TDateTime& EventEndTime, std::uint16_t& EventInterval,
                      std::array<bool, 7>& EventDays, std::uint8_t& EventDayOfMonth,
                      std::uint8_t& EventDayOfWeek, std::array<bool, 12>& EventMonths,
                      rtl::TDateTime& EventLastRun);
  void AddServerEvent(std::string_view EventName, std::string_view EventDescription,
                      std::uint8_t EventRunType, rtl::TDateTime EventStartDate,
                      rtl::TDateTime EventEndDate, rtl::TDateTime EventStartTime,
                      rtl::TDateTime EventEndTime, std::uint16_t EventInterval,
                      const std::array<bool, 7>& EventDays, std::uint8_t EventDayOfMonth,
                      std::uint8_t EventDayOfWeek, const std::array<bool, 12>& EventMonths);
  void ModifyServerEvent(std::string_view EventName, std::string_view EventDescription,
                         std::uint8_t EventRunType, rtl::TDateTime EventStartDate,
                         rtl::TDateTime EventEndDate, rtl::TDateTime EventStartTime,
                         rtl::TDateTime EventEndTime, std::uint16_t EventInterval,
                         const std::array<bool, 7>& EventDays, std::uint8_t EventDayOfMonth,
                         std::uint8_t EventDayOfWeek, const std::array<bool, 12>& EventMonths);
  void DeleteServerEvent(std::string_view EventName);

  // The addresses are cleared first. ModifyServerConfig stores a
  // ConnectTimeout below 60 as 60 and restarts the dead-session timer with
  // the new interval.
  void GetServerConfig(bool& DenyLogins, std::uint16_t& MaxConnections,
                       std::uint16_t& ConnectTimeout, std::uint16_t& DeadSessionInterval,
                       std::uint16_t& DeadSessionExpires, std::uint16_t& MaxDeadSessions,
                       std::string& TempDirectory, std::vector<std::string>& AuthorizedAddresses,
                       std::vector<std::string>& BlockedAddresses);
  void ModifyServerConfig(bool DenyLogins, std::uint16_t MaxConnections,
                          std::uint16_t ConnectTimeout, std::uint16_t DeadSessionInterval,
                          std::uint16_t DeadSessionExpires, std::uint16_t MaxDeadSessions,
                          std::string_view TempDirectory,
                          const std::vector<std::string>& AuthorizedAddresses,
                          const std::vector<std::string>& BlockedAddresses);

  // The host's log: the count OnServerLogCount gives (0 without it), and the
  // record of that number, zeroed and then filled by OnServerLogRecord.
  std::int32_t GetServerLogCount();
  void GetServerLogRecord(std::int32_t Number, TMORVATLogRecord& LogRecord);

  rtl::TDateTime GetServerUTCDateTime();
  std::int64_t GetServerUpTime();
  double GetServerMemoryUsage();
  std::int32_t GetServerSessionCount();
  std::int32_t GetServerConnectedSessionCount();
  bool GetServerSessionInfo(std::int32_t SessionNum, std::int32_t& SessionID,
                            rtl::TDateTime& CreatedOn, rtl::TDateTime& LastConnectedOn,
                            std::string& UserName, std::string& UserAddress,
                            bool& IsEncryptedSession, std::string& LastUserAddress);
  bool DisconnectServerSession(std::int32_t SessionID);
  bool RemoveServerSession(std::int32_t SessionID);

  // ---- Server events (engine_server.cpp): the server, its sessions and its
  // scheduled events tell the host through these. Each calls its handler of
  // ServerHooks when the engine is a server and the handler is assigned
  // (ServerStop also only while the server object is set); an exception the
  // handler raises goes to the caller.

  TMORVATServerHooks& ServerHooks() { return FServerHooks; }
  void ServerStart();
  void ServerStop();
  void LogServerEvent(const TMORVATLogRecord& LogRecord);
  // UserData comes back empty, or with what the handler attached.
  void ServerConnect(bool IsEncrypted, const std::string& ConnectAddress,
                     TMORVATServerUserData& UserData);
  void ServerReconnect(bool IsEncrypted, const std::string& ConnectAddress,
                       TMORVATBaseObject* UserData);
  void ServerLogin(const std::string& UserName, TMORVATBaseObject* UserData);
  void ServerLogout(TMORVATServerUserData& UserData);
  void ServerDisconnect(TMORVATBaseObject* UserData, const std::string& LastConnectAddress);
  void ServerScheduledEvent(const std::string& EventName, bool& Completed);
  // The output parameters start empty. The handler runs with the session's
  // InsideEngine flag set, which is cleared again afterwards (also when the
  // handler raises) unless it was set before.
  void ServerProcedure(TMORVATSessionManager* SessionManager, const std::string& ProcedureName,
                       std::span<const TMORVATFieldDefinition> InParamDefinitions,
                       std::span<const std::uint8_t> InRecordBuffer,
                       std::span<const void* const> InBlobHolders, std::uint16_t& OutParamCount,
                       std::vector<TMORVATFieldDefinition>& OutParamDefinitions,
                       std::vector<std::uint8_t>& OutRecordBuffer, std::uint16_t& OutBlobCount,
                       std::vector<std::vector<std::uint8_t>>& OutBlobBuffers);

  // ---- Errors

  // Keeps the calling thread's last operating-system error as its pending
  // number and returns the engine code for it (11010 ... 11047).
  std::int32_t OSError();
  // Keeps the socket layer's last error as the calling thread's pending number.
  void SetSocketErrorNumber(std::int32_t ErrorCode);
  // The calling thread's pending numbers, taken into its next raise.
  std::int32_t OSErrorNumber() const;
  std::int32_t SocketErrorNumber() const;

  // Records the error as the last error, with the calling thread's pending
  // numbers (which are then cleared), and raises EMORVATEngineError.
  [[noreturn]] void RaiseError(TMORVATErrorCode ErrorCode, const TMORVATErrorNames& Names);
  [[noreturn]] void RaiseError(
      TMORVATErrorCode ErrorCode, std::string_view ErrorRemoteName = {},
      std::string_view ErrorUserName = {}, std::string_view ErrorDatabaseName = {},
      std::string_view ErrorTableName = {}, std::string_view ErrorFieldName = {},
      std::string_view ErrorIndexName = {}, std::string_view ErrorMessage = {},
      std::string_view ErrorProcedureName = {}, std::string_view ErrorScheduledEventName = {},
      std::int32_t ErrorLine = 0, std::int32_t ErrorColumn = 0, std::int32_t ErrorSessionID = 0);

  // Writes the code's message, with the names of the last error put in, into
  // Msg as zero-terminated text of at most 254 characters (Msg holds at least
  // 255 bytes). Unknown codes give "An unknown error occurred".
  void GetErrorString(TMORVATErrorCode ErrorCode, char* Msg) const;

  // The code of an engine error; 11047 for any other exception.
  static TMORVATErrorCode ConvertExceptionToCode(const std::exception& E);

  // The constant names that trace and log records show for the codes of the
  // remote protocol: "REQUEST_LOGIN" for request 20 (engine/storage/
  // remote_codes.h lists them), "MORVAT_KEYVIOL" for error 9729, "MORVAT_NONE"
  // for 0. A code without a name gives an empty text.
  static std::string_view TranslateRequestConstant(std::uint16_t RequestCode);
  static std::string_view TranslateErrorConstant(std::uint16_t ErrorCode);

  // The last error, copied under the error section.
  TMORVATLastError LastError() const;
  TMORVATErrorCode LastErrorNumber() const { return LastError().ErrorNumber; }
  std::int32_t LastOSErrorNumber() const { return LastError().OSErrorNumber; }
  std::int32_t LastSocketErrorNumber() const { return LastError().SocketErrorNumber; }
  std::string LastErrorRemoteName() const { return LastError().Names.RemoteName; }
  std::string LastErrorUserName() const { return LastError().Names.UserName; }
  std::string LastErrorDatabaseName() const { return LastError().Names.DatabaseName; }
  std::string LastErrorTableName() const { return LastError().Names.TableName; }
  std::string LastErrorFieldName() const { return LastError().Names.FieldName; }
  std::string LastErrorIndexName() const { return LastError().Names.IndexName; }
  std::string LastErrorMessage() const { return LastError().Names.Message; }
  std::string LastErrorProcedureName() const { return LastError().Names.ProcedureName; }
  std::string LastErrorEventName() const { return LastError().Names.EventName; }
  std::int32_t LastErrorLine() const { return LastError().Names.Line; }
  std::int32_t LastErrorColumn() const { return LastError().Names.Column; }
  std::int32_t LastErrorSessionID() const { return LastError().Names.SessionID; }

  // ---- Settings

  bool IsServer() const { return FIsServer; }
  void SetIsServer(bool Value) { FIsServer = Value; }
  TMORVATServer* Server() const { return FServer.get(); }
  // How Initialize makes the server object of a server engine.
  void SetServerFactory(TMORVATServerFactory Factory) { FServerFactory = std::move(Factory); }
  // How a table fills a remade index file; none leaves it empty.
  const TMORVATIndexRebuilder& IndexRebuilder() const { return FIndexRebuilder; }
  void SetIndexRebuilder(TMORVATIndexRebuilder Value) { FIndexRebuilder = std::move(Value); }

  const std::string& Signature() const { return FSignature; }
  // Stores the text and recomputes the signature digest at once.
  void SetSignature(std::string_view Value);
  const TMD5Digest& SignatureDigest() const { return FSignatureDigest; }

  const std::string& DataExtension() const { return FDataExtension; }
  void SetDataExtension(std::string_view Value) { FDataExtension = Value; }
  const std::string& IndexExtension() const { return FIndexExtension; }
  void SetIndexExtension(std::string_view Value) { FIndexExtension = Value; }
  const std::string& BlobExtension() const { return FBlobExtension; }
  void SetBlobExtension(std::string_view Value) { FBlobExtension = Value; }
  const std::string& DataBackupExtension() const { return FDataBackupExtension; }
  void SetDataBackupExtension(std::string_view Value) { FDataBackupExtension = Value; }
  const std::string& IndexBackupExtension() const { return FIndexBackupExtension; }
  void SetIndexBackupExtension(std::string_view Value) { FIndexBackupExtension = Value; }
  const std::string& BlobBackupExtension() const { return FBlobBackupExtension; }
  void SetBlobBackupExtension(std::string_view Value) { FBlobBackupExtension = Value; }
  const std::string& DataUpgradeExtension() const { return FDataUpgradeExtension; }
  void SetDataUpgradeExtension(std::string_view Value) { FDataUpgradeExtension = Value; }
  const std::string& IndexUpgradeExtension() const { return FIndexUpgradeExtension; }
  void SetIndexUpgradeExtension(std::string_view Value) { FIndexUpgradeExtension = Value; }
  const std::string& BlobUpgradeExtension() const { return FBlobUpgradeExtension; }
  void SetBlobUpgradeExtension(std::string_view Value) { FBlobUpgradeExtension = Value; }
  const std::string& DataTempExtension() const { return FDataTempExtension; }
  void SetDataTempExtension(std::string_view Value) { FDataTempExtension = Value; }
  const std::string& IndexTempExtension() const { return FIndexTempExtension; }
  void SetIndexTempExtension(std::string_view Value) { FIndexTempExtension = Value; }
  const std::string& BlobTempExtension() const { return FBlobTempExtension; }
  void SetBlobTempExtension(std::string_view Value) { FBlobTempExtension = Value; }

  bool TempTablesInDatabase() const { return FTempTablesInDatabase; }
  void SetTempTablesInDatabase(bool Value) { FTempTablesInDatabase = Value; }
  std::int32_t MaxDataBufferSize() const { return FMaxDataBufferSize; }
  void SetMaxDataBufferSize(std::int32_t Value) { FMaxDataBufferSize = Value; }
  std::int32_t MaxDataBufferCount() const { return FMaxDataBufferCount; }
  void SetMaxDataBufferCount(std::int32_t Value) { FMaxDataBufferCount = Value; }
  std::int32_t MaxIndexBufferSize() const { return FMaxIndexBufferSize; }
  void SetMaxIndexBufferSize(std::int32_t Value) { FMaxIndexBufferSize = Value; }
  std::int32_t MaxIndexBufferCount() const { return FMaxIndexBufferCount; }
  void SetMaxIndexBufferCount(std::int32_t Value) { FMaxIndexBufferCount = Value; }
  std::int32_t MaxBlobBufferSize() const { return FMaxBlobBufferSize; }
  void SetMaxBlobBufferSize(std::int32_t Value) { FMaxBlobBufferSize = Value; }
  std::int32_t MaxBlobBufferCount() const { return FMaxBlobBufferCount; }
  void SetMaxBlobBufferCount(std::int32_t Value) { FMaxBlobBufferCount = Value; }
  std::uint8_t FilterIndexThreshhold() const { return FFilterIndexThreshhold; }
  void SetFilterIndexThreshhold(std::uint8_t Value) { FFilterIndexThreshhold = Value; }
  std::uint16_t ReadLockTimeout() const { return FReadLockTimeout; }
  void SetReadLockTimeout(std::uint16_t Value) { FReadLockTimeout = Value; }
  std::uint16_t WriteLockTimeout() const { return FWriteLockTimeout; }
  void SetWriteLockTimeout(std::uint16_t Value) { FWriteLockTimeout = Value; }
  std::uint16_t TransLockTimeout() const { return FTransLockTimeout; }
  void SetTransLockTimeout(std::uint16_t Value) { FTransLockTimeout = Value; }
  std::uint16_t MaxReadLockCount() const { return FMaxReadLockCount; }
  void SetMaxReadLockCount(std::uint16_t Value) { FMaxReadLockCount = Value; }

  // ---- Time: the clock that engine code waits and dates by (the system's
  // unless another is set; null sets the system's again). Set while no
  // engine work runs.
  TMORVATClock& Clock() const { return *FClock; }
  void SetClock(std::shared_ptr<TMORVATClock> Value);

  // ---- Limits and lock layout: 0 until the first Initialize, then fixed.

  const std::string& LockFileName() const { return FLockFileName; }
  std::int64_t MaximumFileSize() const { return FMaximumFileSize; }
  std::int32_t MaximumNumRecords() const { return FMaximumNumRecords; }
  std::int64_t FileLockByte() const { return FFileLockByte; }
  std::int64_t RecordLockByte() const { return FRecordLockByte; }
  std::int64_t FileLockRange() const { return FFileLockRange; }
  std::int64_t TransLockRange() const { return FTransLockRange; }
  std::int64_t ReadLockRange() const { return FReadLockRange; }
  std::int64_t WriteLockRange() const { return FWriteLockRange; }
  std::int64_t TransWriteLockRange() const { return FTransWriteLockRange; }
  std::int64_t RecordLockRange() const { return FRecordLockRange; }
  std::int64_t TransLockByte() const { return FTransLockByte; }
  std::int64_t ReadLockByte() const { return FReadLockByte; }
  std::int64_t WriteLockByte() const { return FWriteLockByte; }
  std::int64_t TransWriteLockByte() const { return FTransWriteLockByte; }
  std::int64_t SemaphoreLockByte() const { return FSemaphoreLockByte; }
  std::int64_t SemaphoreLockRange() const { return FSemaphoreLockRange; }

  // ---- File registries (the shared files on disk and in memory); each
  // changed only under its read-write lock.

  TMORVATFileList& PhysicalFileList() { return FPhysicalFileList; }
  TMORVATFileList& MemoryFileList() { return FMemoryFileList; }
  TMORVATReadWriteLock& PhysicalFileListSection() { return FPhysicalFileListSection; }
  TMORVATReadWriteLock& MemoryFileListSection() { return FMemoryFileListSection; }

  // How the registries make their file objects (files to open or create, and
  // the passing ones that rename or delete a file on disk). An empty factory
  // makes the engine's own memory and physical files. Set while no engine
  // work runs.
  void SetFileFactory(TMORVATFileFactory Factory) { FFileFactory = std::move(Factory); }
  std::unique_ptr<TMORVATFile> NewFileObject(bool IsMemory, std::string_view FileName);

  // ---- Shared files (file_registry.cpp, file_copy.cpp). IsMemory selects
  // the registry. A name maps to one TMORVATFile. A memory file is kept
  // under its trimmed name, and names compare by CompareFileName; a file on
  // disk under the name the file layer resolves the trimmed name to
  // (ResolvePhysicalFileName), and names compare by their bytes, so that two
  // names share an entry exactly when they reach one file on disk (names that
  // differ in the case of the file's own name do). Results are a handle or 0, or a
  // negated engine error code: -11010 not found, -11013 in use or already
  // there, or the code of an operating-system failure, whose number is then
  // pending for the raise. Each operation takes its registry's lock itself
  // (FindFile excepted); none holds a registry lock across a copy.

  // Bisection search of the registry: the index when found, else the
  // insertion index. The caller holds the registry's lock.
  // Exact: a name of the engine's own temporary files, which are always named
  // alike; on disk it is taken as it stands instead of resolved.
  bool FindFile(std::string_view Value, bool IsMemory, std::int32_t& IndexPos, bool Exact = false);
  bool FileExists(std::string_view Value, bool IsMemory, bool IsHidden);
  // Clears the list, then the names that match the mask ("*" any run),
  // without case: registered memory files with or without their folder, or
  // files on disk (never with their folder); with or without extensions.
  void GetFileNames(bool IsMemory, std::string_view DirMask, bool IncludePath,
                    bool IncludeExtensions, rtl::TStringList& List);
  // The folder (with a "/" added unless empty or ending in a delimiter), the
  // thread's digits (TempFileNamePrefix), a counter and the extension: the
  // first name that is free. On disk the name is claimed at once by an empty
  // file made exactly under it, which the caller's CreateFile reuses. Raises
  // 11013 when all of the counter's names are taken.
  std::string GetTempFileName(std::string_view TempDirectory, std::string_view Extension,
                              bool IsMemory, bool IsHidden);
  // Creation is exclusive; a registered name in use gives -11013. With
  // FailIfExists an existing file is never emptied: a file of the name on
  // disk (in any case) or a registered name, used or not, gives -11013 with
  // EEXIST as the pending system error.
  std::int32_t CreateFile(std::string_view Value, bool IsMemory, TMORVATFile*& NewFile,
                          bool IsTemporary, bool IsHidden, bool FailIfExists = false);
  // A file in use opens again unless its use or this request is exclusive
  // (-11013). IsReadOnly is the request and comes back as granted.
  std::int32_t OpenFile(std::string_view Value, bool IsMemory, TMORVATFile*& NewFile,
                        bool& IsMarkedReadOnly, bool& IsReadOnly, bool IsExclusive,
                        bool IsTemporary, bool IsHidden);
  // At the last close a temporary file is deleted, a disk file leaves the
  // registry and a memory file stays with its contents.
  std::int32_t CloseFile(TMORVATFile* ExistingFile, bool IsMemory, std::int32_t FileHandle);
  std::int32_t RenameFile(std::string_view Value, bool IsMemory, std::string_view NewName);
  // Renames a file that one opener of this process holds exclusively, while
  // it stays open: -11013 for a file not held so, or a name in use.
  std::int32_t RenameHeldFile(std::string_view Value, bool IsMemory, std::string_view NewName);
  // Exchanges the names of two files that openers of this process hold
  // exclusively, while they stay open, in one step: -11013 for a file not
  // held so.
  std::int32_t ExchangeHeldFiles(std::string_view Value, std::string_view OtherName, bool IsMemory);
  std::int32_t DeleteFile(std::string_view Value, bool IsMemory);

  // Copies of whole files, plain (Compression 0) or in the compressed copy
  // framing at that level. OnCopyFile reports progress in steps of at least
  // ProgressPercent. Compression failures raise 15001 and 15002.

  // Into a new file of the given registry; its handle is closed afterwards on
  // the file itself (a disk file stays registered, unused). A copy that fails,
  // by a code or a raised error, removes the new file again. A failed write
  // of any copy keeps the system's error number for the caller's raise.
  std::int32_t CopyToFile(TMORVATFile& FromFile, std::int32_t FromHandle, bool ToIsMemory,
                          std::string_view ToName, std::uint8_t Compression,
                          const TMORVATCopyFileEvent& OnCopyFile, std::uint8_t ProgressPercent);
  // Replaces the target's contents with those of a whole copy file.
  std::int32_t CopyFromFile(TMORVATFile& ToFile, std::int32_t ToHandle, bool FromIsMemory,
                            std::string_view FromName, const TMORVATCopyFileEvent& OnCopyFile,
                            std::uint8_t ProgressPercent);
  // Appends a copy of the whole source at the target's position.
  std::int32_t CopyToHandle(TMORVATFile& FromFile, std::int32_t FromHandle, TMORVATFile& ToFile,
                            std::int32_t ToHandle, std::uint8_t Compression,
                            const TMORVATCopyFileEvent& OnCopyFile, std::uint8_t ProgressPercent);
  // Restores one copy of TotalBytes source bytes from the source's position
  // into the target, which then holds exactly those bytes. A copy that ends
  // early, or a zero or negative length, gives -9217; a chunk that is too
  // long or gives more than its share gives 15002.
  std::int32_t CopyFromHandle(TMORVATFile& ToFile, std::int32_t ToHandle, TMORVATFile& FromFile,
                              std::int32_t FromHandle, std::int64_t TotalBytes,
                              const TMORVATCopyFileEvent& OnCopyFile, std::uint8_t ProgressPercent);
  // Moves the source's position past one such copy, with the same checks.
  std::int32_t SkipFromHandle(TMORVATFile& FromFile, std::int32_t FromHandle,
                              std::int64_t TotalBytes);

  // ---- Locales: "ANSI Standard" (ID 0) first, then the system's locales
  // sorted by name. Built by Initialize, read-only until Reset.

  const TMORVATObjectList& LocaleList() const { return FLocaleList; }
  void PopulateLocales();
  // True for 0 or a locale ID the system can compare under.
  bool IsValidLocale(std::int32_t LocaleID) const;
  // Names compare without regard to case.
  bool IsValidLocaleConstant(std::string_view LocaleConstant) const;
  std::int32_t ConvertLocaleConstantToID(std::string_view LocaleConstant) const;
  std::string ConvertIDToLocaleConstant(std::int32_t LocaleID) const;
  // The locale's character map, built on first use; the identity map when no
  // locale has the ID.
  const TMORVATLocaleCharMap& GetLocaleCharMap(std::int32_t LocaleID) const;
  // Clears the list, then adds every locale's name, with its ID as the item's
  // object, in list order.
  void GetLocaleNames(rtl::TStringList& List) const;

  // The process-wide format settings: a swap of them and the work under it
  // run inside LockLocaleSettings / UnlockLocaleSettings (see
  // TMORVATLocaleSettingsSwap).
  void LockLocaleSettings() { FLocaleSection.Enter(); }
  void UnlockLocaleSettings() { FLocaleSection.Leave(); }
  // The locale's own formats. For locale 0 fixed values (CurrencyString is
  // left as it is); for another locale the system's, with fallbacks.
  void GetDefaultLocaleSettings(std::int32_t LocaleID, TMORVATLocaleSettings& LocaleSettings) const;
  static void GetLocaleSettings(TMORVATLocaleSettings& LocaleSettings);
  static void SetLocaleSettings(const TMORVATLocaleSettings& NewLocaleSettings);

  // ---- Table versions

  // True for the table format versions the engine knows (0 to 6).
  static bool ValidVersion(std::uint8_t VersionByte);
  // "1.00" ... "4.00" for 0 to 6; empty for any other value.
  static std::string VersionToStr(std::uint8_t VersionByte);

  // ---- Encryption. A cipher context comes from CryptoInit; it must not be
  // used by two threads at once.

  // The event, or a zero-filled Blowfish state of 4184 bytes keyed with the
  // key bytes and a zero initial vector.
  void CryptoInit(const void* Key, std::int32_t KeyLen, TMORVATMemoryPtr& OutData,
                  std::int32_t& OutDataBytes);
  // One 8-byte block in place: the event, or Blowfish in CBC mode.
  void EncryptBlock(void* Data, void* BlockBuffer);
  void DecryptBlock(void* Data, void* BlockBuffer);
  // The event, or the chain back to its initial vector.
  void CryptoReset(void* Data);
  // The whole 8-byte blocks of the buffer, first to last; the last
  // BufferSize mod 8 bytes stay as they are. The chain is reset afterwards,
  // also when a block fails, so every call starts a fresh chain.
  void Encrypt(void* Data, void* Buffer, std::int32_t BufferSize);
  void Decrypt(void* Data, void* Buffer, std::int32_t BufferSize);

  // ---- Compression. OutBuffer is replaced by the result (its capacity is
  // reused); on failure it is left empty.

  // The event, or a zlib stream at the level (0 to 9). Any failure raises 15001.
  void Compress(const void* InBuffer, std::int32_t InBytes, std::uint8_t Level,
                std::vector<std::uint8_t>& OutBuffer);
  // The event, or zlib inflation. A stream that gives more than MaxOutBytes,
  // or that is damaged or cut short, and any failure of the event, raise 15002.
  void Decompress(const void* InBuffer, std::int32_t InBytes, std::size_t MaxOutBytes,
                  std::vector<std::uint8_t>& OutBuffer);

  // ---- Full-text words

  // Clears WordList, then lists the distinct words of the text. Each entry's
  // object is its number: with Occurrences the word's count (at most 65535),
  // else the 0-based position of its first kept character in the text.
  void BuildWordList(std::string_view TableName, std::string_view FieldName, const char* WordBuffer,
                     std::int32_t WordBufferSize, TMORVATLocaleStringList& WordList,
                     const TMORVATCharSet& SpaceChars, const TMORVATCharSet& IncludeChars,
                     bool Occurrences, bool PartialWords);
  // Appends the 22 default stop words and gives the default character sets.
  static void GetDefaultTextIndexParams(TMORVATLocaleStringList& StopWordsList,
                                        TMORVATCharSet& TextSpaceChars,
                                        TMORVATCharSet& TextIncludeChars);
  // Characters 1 to 32 and the default space punctuation.
  static TMORVATCharSet GetDefaultTextIndexSpaceChars();
  // Of the characters 33 to 255, the identifier characters.
  static TMORVATCharSet GetDefaultTextIndexIncludeChars();
  // The text to index: Text itself, or the event's replacement (kept in
  // Replacement). A failing event leaves the text unfiltered.
  std::string_view TextIndexFilter(std::string_view TableName, std::string_view FieldName,
                                   std::string_view Text, std::string& Replacement);
  // The event's decision; true without the event or when it fails.
  bool TextIndexTokenFilter(std::string_view TableName, std::string_view FieldName,
                            std::string_view TextIndexToken);

  // ---- Custom functions (from Initialize to Reset)

  std::uint16_t FunctionCount() const {
    return static_cast<std::uint16_t>(FFunctionDefinitions.size());
  }
  // Position 1 is the first; null for 0 or beyond the count.
  const TMORVATFunctionDefinition* GetFunctionDefinitionByPos(std::int32_t FunctionIndex) const;
  // The first whose name equals the name without regard to case; null when none.
  const TMORVATFunctionDefinition* GetFunctionDefinitionByName(
      std::string_view NameOfFunction) const;
  // ResultBuffer is emptied, then the event is called when assigned.
  void CustomFunction(const std::string& FunctionName, std::uint16_t InParamCount,
                      TMORVATFieldDefinition* const* InParamDefinitions, const void* InRecordBuffer,
                      const void* const* InParamBlobs, std::uint8_t ResultDataType,
                      std::uint8_t ResultSubType, std::int32_t& ResultSize,
                      TMORVATMemoryPtr& ResultBuffer);

  // ---- Dispatch to the host. Each does nothing without its event; while the
  // event runs the session's InsideEngine flag is set, and it is cleared again
  // afterwards (also when the event raises) only if it was clear before.

  void Trigger(std::uint8_t TriggerType, TMORVATSessionManager* SessionManager,
               TMORVATDatabaseManager* DataDirectory, TMORVATCursor* DataCursor,
               std::int32_t RecordNumber, void* RecordBuffer, void* OldRecordBuffer);
  void Error(std::uint8_t ErrorType, TMORVATSessionManager* SessionManager,
             TMORVATDatabaseManager* DataDirectory, TMORVATCursor* DataCursor,
             std::int32_t RecordNumber, void* RecordBuffer, const std::exception& E,
             std::uint8_t& Response);
  void RecordLockTrigger(std::uint8_t TriggerType, TMORVATSessionManager* SessionManager,
                         TMORVATDatabaseManager* DataDirectory, TMORVATCursor* DataCursor,
                         std::int32_t RecordNumber);
  void TransactionTrigger(std::uint8_t TriggerType, TMORVATSessionManager* SessionManager,
                          TMORVATDatabaseManager* DataDirectory,
                          const std::vector<std::string>* Tables);
  void SQLTrigger(TMORVATSessionManager* SessionManager, TMORVATDatabaseManager* DataDirectory,
                  std::uint8_t StatementType, const std::string& SQL, double ExecutionTime,
                  std::int32_t RowsAffected);

  // ---- Sessions

  // Makes a session owned by the engine manager and appends it to the list.
  void StartSession(TMORVATSessionManager*& Value);
  // Takes the session out of the list and frees it.
  void CloseSession(TMORVATSessionManager* Value);
  void LockSessionList() { FSessionManagerSection.Enter(); }
  void UnlockSessionList() { FSessionManagerSection.Leave(); }
  void ClearSessionList();
  // Read under LockSessionList.
  const TMORVATObjectList& SessionManagerList() const { return FSessionManagerList; }

  // ---- Events. The host may assign them while the engine works: every slot
  // is written under HookLock's write lock (SetHook) and read as a copy
  // taken under its read lock (HookCopy), which is then called without the
  // lock, so that a half-assigned handler is never called and a handler may
  // assign events itself. Assigning a slot directly is for the time before
  // the engine works.

  std::shared_mutex& HookLock() const { return FHookLock; }
  template <class TEvent>
  TEvent HookCopy(const TEvent& Slot) const {
    // A record's hook slot that holds no handler is seen so without the lock.
    if constexpr (requires { Slot.MayBeSet(); })
      if (!Slot.MayBeSet()) return TEvent();
    std::shared_lock<std::shared_mutex> lock(FHookLock);
    return Slot;
  }
  template <class TEvent>
  void SetHook(TEvent& Slot, TEvent Value) {
    TEvent old;
    {
      std::unique_lock<std::shared_mutex> lock(FHookLock);
      old = std::exchange(Slot, std::move(Value));
    }
  }

  TMORVATCryptoInitEvent OnCryptoInit;
  TMORVATCryptoBlockEvent OnEncryptBlock;
  TMORVATCryptoBlockEvent OnDecryptBlock;
  TMORVATCryptoResetEvent OnCryptoReset;
  TMORVATCompressEvent OnCompress;
  TMORVATDecompressEvent OnDecompress;
  TMORVATTextIndexFilterEvent OnTextIndexFilter;
  TMORVATTextIndexTokenFilterEvent OnTextIndexTokenFilter;
  TMORVATCustomFunctionEvent OnCustomFunction;
  TMORVATGetCustomFunctionsEvent OnGetCustomFunctions;
  TMORVATTriggerEvent OnTrigger;
  TMORVATErrorEvent OnError;
  TMORVATRecordLockTriggerEvent OnRecordLockTrigger;
  TMORVATTransactionTriggerEvent OnTransactionTrigger;
  TMORVATSQLTriggerEvent OnSQLTrigger;

 private:
  struct TPendingErrorNumbers;
  TPendingErrorNumbers& Pending() const;
  std::string FormatErrorString(TMORVATErrorCode ErrorCode) const;
  void LoadFunctionDefinitions();
  // The filter's decision on a word; true without it or when it fails.
  static bool FilterToken(const TMORVATTextIndexTokenFilterEvent& Hook, std::string_view TableName,
                          std::string_view FieldName, std::string_view TextIndexToken);
  void FreeFunctionDefinitions();
  void SetLockLayout();
  TMORVATLocale* FindLocale(std::int32_t LocaleID) const;
  // RenameFile and RenameHeldFile.
  std::int32_t RenameRegisteredFile(std::string_view Value, bool IsMemory, std::string_view NewName,
                                    bool Held);
  // The server object of a server engine; null on a client engine.
  TMORVATServer* ActiveServer() const { return FIsServer ? FServer.get() : nullptr; }
  // Calls the operation of the server object of a server engine.
  template <class... TParams, class... TArgs>
  void Forward(void (TMORVATServer::*Operation)(TParams...), TArgs&&... Args);

  const std::uint64_t FInstanceID;  // tells this engine manager's pending numbers apart
  bool FInitialized = false;
  bool FIsServer = false;
  std::unique_ptr<TMORVATServer> FServer;
  TMORVATServerFactory FServerFactory;
  TMORVATServerHooks FServerHooks;
  TMORVATIndexRebuilder FIndexRebuilder;

  mutable TMORVATCriticalSection FLocaleSection;
  mutable TMORVATCriticalSection FErrorSection;
  TMORVATLastError FLastError;  // guarded by FErrorSection

  TMORVATObjectList FLocaleList{true};

  std::int64_t FMaximumFileSize = 0;
  std::int32_t FMaximumNumRecords = 0;
  std::string FLockFileName = "morvat.lck";
  std::int64_t FFileLockByte = 0;
  std::int64_t FRecordLockByte = 0;
  std::int64_t FFileLockRange = 0;
  std::int64_t FTransLockRange = 0;
  std::int64_t FReadLockRange = 0;
  std::int64_t FWriteLockRange = 0;
  std::int64_t FTransWriteLockRange = 0;
  std::int64_t FRecordLockRange = 0;
  std::int64_t FTransLockByte = 0;
  std::int64_t FReadLockByte = 0;
  std::int64_t FWriteLockByte = 0;
  std::int64_t FTransWriteLockByte = 0;
  std::int64_t FSemaphoreLockByte = 0;
  std::int64_t FSemaphoreLockRange = 0;

  TMORVATFileFactory FFileFactory;
  TMORVATFileList FPhysicalFileList;
  TMORVATFileList FMemoryFileList;
  TMORVATReadWriteLock FPhysicalFileListSection;
  TMORVATReadWriteLock FMemoryFileListSection;

  std::string FSignature;
  TMD5Digest FSignatureDigest;
  std::string FDataExtension = ".dat";
  std::string FIndexExtension = ".idx";
  std::string FBlobExtension = ".blb";
  std::string FDataBackupExtension = ".dbk";
  std::string FIndexBackupExtension = ".ibk";
  std::string FBlobBackupExtension = ".bbk";
  std::string FDataUpgradeExtension = ".dup";
  std::string FIndexUpgradeExtension = ".iup";
  std::string FBlobUpgradeExtension = ".bup";
  std::string FDataTempExtension = ".dat";
  std::string FIndexTempExtension = ".idx";
  std::string FBlobTempExtension = ".blb";
  bool FTempTablesInDatabase = false;
  std::int32_t FMaxDataBufferSize = 32768;
  std::int32_t FMaxDataBufferCount = 8192;
  std::int32_t FMaxIndexBufferSize = 65536;
  std::int32_t FMaxIndexBufferCount = 8192;
  std::int32_t FMaxBlobBufferSize = 32768;
  std::int32_t FMaxBlobBufferCount = 8192;
  std::uint8_t FFilterIndexThreshhold = 1;
  std::uint16_t FReadLockTimeout = 90;
  std::uint16_t FWriteLockTimeout = 90;
  std::uint16_t FTransLockTimeout = 90;
  std::uint16_t FMaxReadLockCount = 100;
  std::shared_ptr<TMORVATClock> FClock;

  std::vector<std::unique_ptr<TMORVATFunctionDefinition>> FFunctionDefinitions;

  TMORVATObjectList FSessionManagerList{true};
  TMORVATCriticalSection FSessionManagerSection;
  mutable std::shared_mutex FHookLock;
};

// ---- The process's engine manager

// Makes the process's one engine manager (the engine instance of the
// component layer does this; tests through their fixture). Raises
// rtl::Exception when one exists already.
TMORVATEngineManager& CreateEngineManager();
// Frees it (Reset first); nothing when none exists.
void FreeEngineManager();
// The process's engine manager. Raises rtl::Exception when none exists.
TMORVATEngineManager& GetEngineManager();

}  // namespace morvat
