/*
 * Runs the life of the process's engine object and carries its errors, calls to the host and
 * sessions. Initialize sets up what a server object may need before making it, and Reset, which
 * also runs on failure and destruction, frees the server first. A raised error joins the calling
 * thread's pending numbers to one shared last-error record and leaves as an exception. A call to
 * the host copies its handler under the hook lock, then runs the copy without that lock. The
 * single instance is published through an atomic pointer that readers load without a mutex.
 */
#include "engine/storage/engine_manager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

#include "engine/base/import_parser.h"
#include "engine/base/locale_compare.h"
#include "engine/base/os_file.h"
#include "engine/storage/error_messages.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/exceptions.h"

namespace morvat {

namespace {

// Starts at 1 so that 0, the Owner of a fresh TPendingErrorNumbers, matches no engine manager. It
// is atomic so that managers made on two threads still get different numbers.
std::atomic<std::uint64_t> GNextInstanceID{1};

// Sets a session's InsideEngine flag for the life of the object and clears it
// again at the end only if it was clear before.
class TInsideEngineScope {
 public:
  explicit TInsideEngineScope(TMORVATSessionManager* Session) : FSession(Session) {
    if (FSession == nullptr) return;
    // Remembers the state found, for nested calls: when a handler causes another trigger, the
    // inner scope finds true and leaves it true, and only the outer scope, which found false,
    // clears the flag.
    FWasInside = FSession->InsideEngine();
    FSession->SetInsideEngine(true);
  }
  ~TInsideEngineScope() {
    if (FSession != nullptr && !FWasInside) FSession->SetInsideEngine(false);
  }
  // A copy would clear the flag at its own end while the handler of the first scope might still be
  // running.
  TInsideEngineScope(const TInsideEngineScope&) = delete;
  TInsideEngineScope& operator=(const TInsideEngineScope&) = delete;

 private:
  // Not owned, and used again by the destructor, so the session must outlive the scope: a handler
  // may not free the session it is called for. Null is allowed and makes the scope do nothing.
  TMORVATSessionManager* FSession;
  bool FWasInside = false;
};

}  // namespace

// The pending operating-system and socket error numbers of one thread. They
// count only for the engine manager that Owner names, so a number left by one
// engine manager never reaches another's raise.
struct TMORVATEngineManager::TPendingErrorNumbers {
  std::uint64_t Owner = 0;
  std::int32_t OSErrorNumber = 0;
  std::int32_t SocketErrorNumber = 0;
};

// ---------------------------------------------------------------------------
// TMORVATFunctionDefinition

std::string TMORVATFunctionDefinition::Name() const {
  // The first byte is the length, the text follows without a terminator. The length is held to the
  // 128 bytes of room, so a stored length of 200 reads 128 characters and never runs past the
  // array.
  const std::size_t length = std::min<std::size_t>(FunctionName[0], FunctionName.size() - 1);
  return std::string(reinterpret_cast<const char*>(FunctionName.data() + 1), length);
}

void TMORVATFunctionDefinition::SetName(std::string_view Value) {
  const std::size_t length = std::min(Value.size(), FunctionName.size() - 1);
  // Clearing first leaves no tail of a longer earlier name. "abc" is stored as 3, 'a', 'b', 'c'
  // and then zeros; a name of 200 characters keeps its first 128, a length that fits the byte.
  FunctionName.fill(0);
  FunctionName[0] = static_cast<std::uint8_t>(length);
  std::memcpy(FunctionName.data() + 1, Value.data(), length);
}

// ---------------------------------------------------------------------------
// Life cycle

TMORVATEngineManager::TMORVATEngineManager() : FInstanceID(GNextInstanceID++) {
  // Going through the setters gives the object a matching signature digest and a clock from the
  // start, before Initialize; Clock() dereferences FClock unchecked.
  SetSignature(DefaultEngineSignature);
  SetClock(nullptr);
}

TMORVATEngineManager::~TMORVATEngineManager() {
  // Runs while the members still exist, because the sessions and the server object were given a
  // reference to this engine manager.
  Reset();
}

void TMORVATEngineManager::Initialize(std::string_view LockFile,
                                      const TMORVATServerSettings& ServerSettings) {
  try {
    PopulateLocales();
    FLockFileName = LockFile;
    SetLockLayout();
    LoadFunctionDefinitions();
    // A server object that is already there is kept, so Initialize called again without Reset does
    // not apply new ServerSettings to it.
    if (FIsServer && FServer == nullptr) {
      if (!FServerFactory)
        RaiseError(ErrConnectFailed, ServerSettings.MainAddress.empty()
                                         ? std::string_view(ServerSettings.ServerName)
                                         : std::string_view(ServerSettings.MainAddress));
      // Made last, so the factory receives an engine manager whose locales, lock layout and custom
      // functions are in place.
      FServer = FServerFactory(*this, ServerSettings);
    }
    FInitialized = true;
  } catch (...) {
    // Takes back whatever steps were finished, then passes the same exception on. If the engine
    // was already running, this closes its sessions too.
    Reset();
    throw;
  }
}

void TMORVATEngineManager::SetLockLayout() {
  // The layout every process sharing the files computes alike, in this order.
  FMaximumFileSize = 128000000000;
  // One thousand million still fits the 32-bit field, whose largest value is 2147483647;
  // FRecordLockRange below takes the same number as 64 bits.
  FMaximumNumRecords = 1000000000;
  FFileLockByte = std::numeric_limits<std::int64_t>::max();
  FRecordLockByte = std::numeric_limits<std::int64_t>::max();
  FFileLockRange = 65535;
  FTransLockRange = 4096;
  FReadLockRange = 65535;
  FWriteLockRange = 65535;
  // A product of two ranges set just above: 4096 * 65535 = 268431360.
  FTransWriteLockRange = FTransLockRange * FWriteLockRange;
  FRecordLockRange = FMaximumNumRecords;
  // Counts down from the largest 64-bit offset: 9223372036854775807 - 65535 = 9223372036854710272,
  // and FReadLockByte lies 4096 lower at 9223372036854706176. Each line reads fields set before
  // it; on a first run, computing FReadLockByte ahead of this one would give 0 - 4096.
  FTransLockByte = FFileLockByte - FFileLockRange;
  FReadLockByte = FTransLockByte - FTransLockRange;
  FWriteLockByte = FTransLockByte - FTransLockRange;
  FTransWriteLockByte = FTransLockByte - FTransLockRange;
  // 9223372036854775807 - 1000000000 = 9223372035854775807, so a change of the record limit moves
  // this byte as well.
  FSemaphoreLockByte = FRecordLockByte - FRecordLockRange;
  FSemaphoreLockRange = 1024;
}

void TMORVATEngineManager::Reset() {
  // The server goes before the sessions and lists it may still use. Each step also works on an
  // engine that was only partly set up, as the failure path of Initialize needs.
  FServer.reset();
  ClearSessionList();
  FreeFunctionDefinitions();
  {
    TMORVATWriteLockGuard lock(FPhysicalFileListSection);
    FPhysicalFileList.Clear();
  }
  {
    TMORVATWriteLockGuard lock(FMemoryFileListSection);
    FMemoryFileList.Clear();
  }
  FLocaleList.Clear();
  FInitialized = false;
}

// ---------------------------------------------------------------------------
// Errors

TMORVATEngineManager::TPendingErrorNumbers& TMORVATEngineManager::Pending() const {
  // One record per thread, shared by all engine managers. A call from another manager wipes it:
  // after manager 1 leaves a number and manager 2 asks, both read 0 from then on. The instance
  // number is compared, not the address, since a new manager may be given the address of a freed
  // one.
  static thread_local TPendingErrorNumbers pending;
  if (pending.Owner != FInstanceID) pending = TPendingErrorNumbers{FInstanceID, 0, 0};
  return pending;
}

std::int32_t TMORVATEngineManager::OSError() {
  // The right side is evaluated first, so the system's error number is read before Pending runs.
  Pending().OSErrorNumber = GetLastOSError();
  return OSErrorToEngineError();
}

void TMORVATEngineManager::SetSocketErrorNumber(std::int32_t ErrorCode) {
  Pending().SocketErrorNumber = ErrorCode;
}

std::int32_t TMORVATEngineManager::OSErrorNumber() const {
  return Pending().OSErrorNumber;
}

std::int32_t TMORVATEngineManager::SocketErrorNumber() const {
  return Pending().SocketErrorNumber;
}

void TMORVATEngineManager::RaiseError(TMORVATErrorCode ErrorCode, const TMORVATErrorNames& Names) {
  TPendingErrorNumbers& pending = Pending();
  std::lock_guard<TMORVATCriticalSection> guard(FErrorSection);
  // The record must be complete before the message is built, because FormatErrorString reads the
  // names and system number from FLastError. That call enters FErrorSection again on this thread,
  // so the section has to allow re-entry.
  FLastError = TMORVATLastError();
  FLastError.ErrorNumber = ErrorCode;
  FLastError.OSErrorNumber = pending.OSErrorNumber;
  FLastError.SocketErrorNumber = pending.SocketErrorNumber;
  FLastError.Names = Names;
  // Used up by this raise; otherwise a later error without a system cause would report the old
  // numbers.
  pending.OSErrorNumber = 0;
  pending.SocketErrorNumber = 0;
  // The exception takes its copy of the record while the section is held.
  RaiseEngineError(ErrorCode, FormatErrorString(ErrorCode), FLastError.Names,
                   FLastError.OSErrorNumber, FLastError.SocketErrorNumber);
}

void TMORVATEngineManager::RaiseError(
    TMORVATErrorCode ErrorCode, std::string_view ErrorRemoteName, std::string_view ErrorUserName,
    std::string_view ErrorDatabaseName, std::string_view ErrorTableName,
    std::string_view ErrorFieldName, std::string_view ErrorIndexName, std::string_view ErrorMessage,
    std::string_view ErrorProcedureName, std::string_view ErrorScheduledEventName,
    std::int32_t ErrorLine, std::int32_t ErrorColumn, std::int32_t ErrorSessionID) {
  // Gathers the loose arguments into one record so that both forms of RaiseError share a single
  // path.
  TMORVATErrorNames names;
  names.RemoteName = ErrorRemoteName;
  names.UserName = ErrorUserName;
  names.DatabaseName = ErrorDatabaseName;
  names.TableName = ErrorTableName;
  names.FieldName = ErrorFieldName;
  names.IndexName = ErrorIndexName;
  names.Message = ErrorMessage;
  names.ProcedureName = ErrorProcedureName;
  names.EventName = ErrorScheduledEventName;
  names.Line = ErrorLine;
  names.Column = ErrorColumn;
  names.SessionID = ErrorSessionID;
  RaiseError(ErrorCode, names);
}

std::string TMORVATEngineManager::FormatErrorString(TMORVATErrorCode ErrorCode) const {
  std::lock_guard<TMORVATCriticalSection> guard(FErrorSection);
  // The names come from the last recorded error, whatever ErrorCode is asked for: after an error
  // about table "orders", the text of another code that shows a table name also says "orders".
  return FormatEngineErrorText(ErrorCode, FLastError.Names, FLastError.OSErrorNumber);
}

void TMORVATEngineManager::GetErrorString(TMORVATErrorCode ErrorCode, char* Msg) const {
  const std::string text = FormatErrorString(ErrorCode);
  // The length is not checked against Msg here, so the buffer needs room for the text plus one
  // byte: a message of 20 characters writes 21 bytes.
  std::memcpy(Msg, text.data(), text.size());
  Msg[text.size()] = '\0';
}

TMORVATErrorCode TMORVATEngineManager::ConvertExceptionToCode(const std::exception& E) {
  // The pointer form of the cast gives null for other exception types instead of throwing.
  if (const auto* engineError = dynamic_cast<const EMORVATEngineError*>(&E))
    return engineError->ErrorCode();
  return ErrUnknownOSError;
}

TMORVATLastError TMORVATEngineManager::LastError() const {
  std::lock_guard<TMORVATCriticalSection> guard(FErrorSection);
  // A copy, so the caller needs no lock. Another thread may raise between two calls, so take one
  // copy when several fields must belong to the same error.
  return FLastError;
}

// ---------------------------------------------------------------------------
// Settings

void TMORVATEngineManager::SetClock(std::shared_ptr<TMORVATClock> Value) {
  FClock = Value != nullptr ? std::move(Value) : std::make_shared<TMORVATSystemClock>();
}

void TMORVATEngineManager::SetSignature(std::string_view Value) {
  FSignature = Value;
  // Recomputed with every change so that text and digest never disagree.
  FSignatureDigest = MD5DigestString(FSignature);
}

bool TMORVATEngineManager::ValidVersion(std::uint8_t VersionByte) {
  // The limit equals the number of entries in VersionToStr; a new version needs both changed.
  return VersionByte < 7;
}

std::string TMORVATEngineManager::VersionToStr(std::uint8_t VersionByte) {
  // Indexed by the version byte: 0 gives "1.00", 5 gives "3.00", and 7 or more an empty text.
  static constexpr std::string_view Versions[] = {"1.00", "1.02", "1.04", "1.08",
                                                  "2.00", "3.00", "4.00"};
  return VersionByte < std::size(Versions) ? std::string(Versions[VersionByte]) : std::string();
}

// ---------------------------------------------------------------------------
// Custom functions

void TMORVATEngineManager::LoadFunctionDefinitions() {
  // Emptied first, so without a handler, or when the handler raises, no old declarations remain.
  FreeFunctionDefinitions();
  const auto hook = HookCopy(OnGetCustomFunctions);
  if (!hook) return;
  std::vector<std::unique_ptr<TMORVATFunctionDefinition>> definitions;
  hook(definitions);
  // Empty entries go before the cap is applied and the loop dereferences the rest: of 1030 entries
  // with 10 empty ones, all 1020 others are kept.
  std::erase(definitions, nullptr);
  if (definitions.size() > static_cast<std::size_t>(MaxCustomFunctions))
    definitions.resize(static_cast<std::size_t>(MaxCustomFunctions));
  // A declaration describes at most as many parameters as it has room for;
  // readers of ParamDefinitions rely on that.
  constexpr std::size_t maxParams = sizeof(TMORVATFunctionDefinition::ParamDefinitions) / 2;
  // 128 bytes at two per parameter give room for 64, so a declared count of 200 becomes 64.
  for (const auto& definition : definitions)
    definition->ParamCount =
        static_cast<std::uint8_t>(std::min<std::size_t>(definition->ParamCount, maxParams));
  FFunctionDefinitions = std::move(definitions);
}

void TMORVATEngineManager::FreeFunctionDefinitions() {
  FFunctionDefinitions.clear();
}

const TMORVATFunctionDefinition* TMORVATEngineManager::GetFunctionDefinitionByPos(
    std::int32_t FunctionIndex) const {
  // Positions count from 1, so position 1 is element 0. Zero and negative values are refused
  // before the cast to an unsigned type.
  if (FunctionIndex < 1 || static_cast<std::size_t>(FunctionIndex) > FFunctionDefinitions.size())
    return nullptr;
  // The list keeps ownership; the pointer is good only until Reset or the next Initialize.
  return FFunctionDefinitions[static_cast<std::size_t>(FunctionIndex) - 1].get();
}

const TMORVATFunctionDefinition* TMORVATEngineManager::GetFunctionDefinitionByName(
    std::string_view NameOfFunction) const {
  // Searched in list order, so of two declarations whose names differ only in case the first one
  // wins.
  for (const auto& definition : FFunctionDefinitions)
    if (CompareTextNoCase(definition->Name(), NameOfFunction) == 0) return definition.get();
  return nullptr;
}

void TMORVATEngineManager::CustomFunction(
    const std::string& FunctionName, std::uint16_t InParamCount,
    TMORVATFieldDefinition* const* InParamDefinitions, const void* InRecordBuffer,
    const void* const* InParamBlobs, std::uint8_t ResultDataType, std::uint8_t ResultSubType,
    std::int32_t& ResultSize, TMORVATMemoryPtr& ResultBuffer) {
  // Cleared before the handler is looked up, so without one the caller gets no block and size 0,
  // not leftovers of an earlier call.
  ResultBuffer.reset();
  ResultSize = 0;
  if (const auto hook = HookCopy(OnCustomFunction))
    hook(FunctionName, InParamCount, InParamDefinitions, InRecordBuffer, InParamBlobs,
         ResultDataType, ResultSubType, ResultSize, ResultBuffer);
}

// ---------------------------------------------------------------------------
// Dispatch

void TMORVATEngineManager::Trigger(std::uint8_t TriggerType, TMORVATSessionManager* SessionManager,
                                   TMORVATDatabaseManager* DataDirectory, TMORVATCursor* DataCursor,
                                   std::int32_t RecordNumber, void* RecordBuffer,
                                   void* OldRecordBuffer) {
  // The local copy keeps the handler alive while it runs, even if the host assigns another
  // meanwhile. An empty slot of this kind is seen without taking the hook lock, which matters for
  // a call made per record.
  const auto hook = HookCopy(OnTrigger);
  if (!hook) return;
  TInsideEngineScope inside(SessionManager);
  hook(TriggerType, SessionManager, DataDirectory, DataCursor, RecordNumber, RecordBuffer,
       OldRecordBuffer);
}

void TMORVATEngineManager::Error(std::uint8_t ErrorType, TMORVATSessionManager* SessionManager,
                                 TMORVATDatabaseManager* DataDirectory, TMORVATCursor* DataCursor,
                                 std::int32_t RecordNumber, void* RecordBuffer,
                                 const std::exception& E, std::uint8_t& Response) {
  // Without a handler Response keeps the value the caller put in, so the caller must set its
  // default first.
  const auto hook = HookCopy(OnError);
  if (!hook) return;
  TInsideEngineScope inside(SessionManager);
  hook(ErrorType, SessionManager, DataDirectory, DataCursor, RecordNumber, RecordBuffer, E,
       Response);
}

void TMORVATEngineManager::RecordLockTrigger(std::uint8_t TriggerType,
                                             TMORVATSessionManager* SessionManager,
                                             TMORVATDatabaseManager* DataDirectory,
                                             TMORVATCursor* DataCursor, std::int32_t RecordNumber) {
  const auto hook = HookCopy(OnRecordLockTrigger);
  if (!hook) return;
  TInsideEngineScope inside(SessionManager);
  hook(TriggerType, SessionManager, DataDirectory, DataCursor, RecordNumber);
}

void TMORVATEngineManager::TransactionTrigger(std::uint8_t TriggerType,
                                              TMORVATSessionManager* SessionManager,
                                              TMORVATDatabaseManager* DataDirectory,
                                              const std::vector<std::string>* Tables) {
  // This slot is a plain function, so unlike the per-record ones even an empty slot is read under
  // the hook lock.
  const auto hook = HookCopy(OnTransactionTrigger);
  if (!hook) return;
  TInsideEngineScope inside(SessionManager);
  hook(TriggerType, SessionManager, DataDirectory, Tables);
}

void TMORVATEngineManager::SQLTrigger(TMORVATSessionManager* SessionManager,
                                      TMORVATDatabaseManager* DataDirectory,
                                      std::uint8_t StatementType, const std::string& SQL,
                                      double ExecutionTime, std::int32_t RowsAffected) {
  const auto hook = HookCopy(OnSQLTrigger);
  if (!hook) return;
  TInsideEngineScope inside(SessionManager);
  hook(SessionManager, DataDirectory, StatementType, SQL, ExecutionTime, RowsAffected);
}

void TMORVATEngineManager::ServerProcedure(
    TMORVATSessionManager* SessionManager, const std::string& ProcedureName,
    std::span<const TMORVATFieldDefinition> InParamDefinitions,
    std::span<const std::uint8_t> InRecordBuffer, std::span<const void* const> InBlobHolders,
    std::uint16_t& OutParamCount,
    std::vector<TMORVATFieldDefinition>& OutParamDefinitions,
    std::vector<std::uint8_t>& OutRecordBuffer, std::uint16_t& OutBlobCount,
    std::vector<std::vector<std::uint8_t>>& OutBlobBuffers) {
  // All outputs are emptied ahead of the early returns, so a client engine or a missing handler
  // gives an empty result.
  OutParamCount = 0;
  OutParamDefinitions.clear();
  OutRecordBuffer.clear();
  OutBlobCount = 0;
  OutBlobBuffers.clear();
  if (!FIsServer) return;
  const auto hook = HookCopy(FServerHooks.OnServerProcedure);
  if (!hook) return;
  TInsideEngineScope inside(SessionManager);
  hook(SessionManager, ProcedureName, InParamDefinitions, InRecordBuffer, InBlobHolders,
       OutParamCount, OutParamDefinitions, OutRecordBuffer, OutBlobCount, OutBlobBuffers);
}

// ---------------------------------------------------------------------------
// Sessions

void TMORVATEngineManager::StartSession(TMORVATSessionManager*& Value) {
  std::lock_guard<TMORVATCriticalSection> guard(FSessionManagerSection);
  auto session = std::make_unique<TMORVATSessionManager>(*this);
  FSessionManagerList.Add(session.get());
  // The pointer is released only after Add has returned; until then the local owner frees the
  // session if a step raises.
  Value = session.release();
}

// Sessions leave the list under its section and are freed after it: a
// session frees the component made around it for the engine's events, whose
// own locks come before the engine's in the lock order.
void TMORVATEngineManager::CloseSession(TMORVATSessionManager* Value) {
  // Declared outside the inner block so that its destructor, which frees the session, runs after
  // the guard has left the section.
  std::unique_ptr<TMORVATBaseObject> leaving;
  {
    std::lock_guard<TMORVATCriticalSection> guard(FSessionManagerSection);
    const std::int32_t index = FSessionManagerList.Find(Value);
    // A session that is not in the list is not freed.
    if (index < 0) return;
    leaving.reset(FSessionManagerList.Extract(index));
  }
}

void TMORVATEngineManager::ClearSessionList() {
  std::vector<std::unique_ptr<TMORVATBaseObject>> leaving;
  {
    std::lock_guard<TMORVATCriticalSection> guard(FSessionManagerSection);
    // Takes from the end, so the remaining sessions keep their positions; the vector frees them
    // once the section is left.
    while (FSessionManagerList.Count() > 0)
      leaving.emplace_back(FSessionManagerList.Extract(FSessionManagerList.Count() - 1));
  }
}

// ---------------------------------------------------------------------------
// The process's engine manager

namespace {

std::mutex GHolderLock;  // guards creating and freeing
// The release store and acquire loads make a thread that sees the pointer also see the finished
// object.
std::atomic<TMORVATEngineManager*> GEngineManager{nullptr};

// The import parser sits below the engine manager; while the process's engine
// manager exists, the parser's errors are raised through it like every other
// engine error.
void RaiseImportParserError(TMORVATErrorCode ErrorCode, const std::string& DatabaseName,
                            const std::string& TableName, const std::string& Message,
                            std::int32_t Line, std::int32_t Column) {
  GetEngineManager().RaiseError(ErrorCode, "", "", DatabaseName, TableName, "", "", Message, "", "",
                                Line, Column, 0);
}

}  // namespace

TMORVATEngineManager& CreateEngineManager() {
  std::lock_guard<std::mutex> guard(GHolderLock);
  if (GEngineManager.load(std::memory_order_acquire) != nullptr)
    throw rtl::Exception("The engine manager exists already");
  // Published before the parser's raiser is installed, because that raiser calls GetEngineManager,
  // which throws while the pointer is null.
  auto* manager = new TMORVATEngineManager();
  GEngineManager.store(manager, std::memory_order_release);
  SetImportParserErrorRaiser(RaiseImportParserError);
  return *manager;
}

void FreeEngineManager() {
  std::lock_guard<std::mutex> guard(GHolderLock);
  // The reverse order of creation: the parser stops raising through the manager before the manager
  // goes.
  SetImportParserErrorRaiser(nullptr);
  // The pointer is null before the destructor starts, so code run by Reset here must not call
  // GetEngineManager, which would throw. It must not create or free the manager either, as
  // GHolderLock is still held and cannot be taken twice by one thread.
  delete GEngineManager.exchange(nullptr, std::memory_order_acq_rel);
}

TMORVATEngineManager& GetEngineManager() {
  // The reference does not keep the manager alive; its users must be finished before
  // FreeEngineManager is called.
  TMORVATEngineManager* manager = GEngineManager.load(std::memory_order_acquire);
  if (manager == nullptr) throw rtl::Exception("The engine manager does not exist");
  return *manager;
}

}  // namespace morvat
