// The engine events of the components: the handlers on the engine instance,
// the hooks installed into the engine manager for them, and the bridges.

#include "engine/components/engine_events.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <typeinfo>
#include <utility>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/components/custom_functions.h"
#include "engine/components/database_component.h"
#include "engine/components/engine_instance.h"
#include "engine/components/engine_text.h"
#include "engine/components/params.h"
#include "engine/components/record_dataset.h"
#include "engine/components/session_component.h"
#include "engine/cursor/cursor.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/strings.h"

namespace morvat {

namespace engine_events_detail {

// The slot of an engine object that holds a component made around it: it
// frees the component with itself, unless the component went first (its
// owner or the engine instance freed it), which it hears of.
class TCallbackComponent final : public TMORVATBaseObject, public dataset::TComponent {
 public:
  explicit TCallbackComponent(dataset::TComponent* Wrapped)
      : TComponent(nullptr), FWrapped(Wrapped) {
    // Without this request the holder would not hear that the component was freed elsewhere, and
    // its destructor would delete it a second time.
    FWrapped->FreeNotification(this);
  }
  ~TCallbackComponent() override {
    // FWrapped is emptied before the delete, so a removal notice sent during the deletion matches
    // nothing here.
    dataset::TComponent* wrapped = std::exchange(FWrapped, nullptr);
    if (wrapped == nullptr) return;
    RemoveFreeNotification(wrapped);
    delete wrapped;
  }
  dataset::TComponent* Wrapped() const { return FWrapped; }

  void Notification(dataset::TComponent* AComponent, dataset::TOperation Operation) override {
    TComponent::Notification(AComponent, Operation);
    // From here on the holder is an empty shell in its slot. WrappedIn returns null for it, and
    // the next request for a wrapper makes a new one and puts a new holder in its place.
    if (Operation == dataset::opRemove && AComponent == FWrapped) FWrapped = nullptr;
  }

 private:
  dataset::TComponent* FWrapped;
};

}  // namespace engine_events_detail

using engine_events_detail::TCallbackComponent;

namespace {

// A handler of the SQL trigger raised a foreign exception. The code has no
// text of its own: its message is the engine's generic one.
constexpr TMORVATErrorCode ErrSQLTrigger = 11316;

// The engine's trigger, error, lock and transaction kinds.
constexpr std::uint8_t TriggerKinds = 6;
// Trigger kinds come in pairs: an even number is the before-trigger, the odd number after it the
// after-trigger of the same operation. RecordTrigger relies on this when it tests TriggerType % 2
// and finds the partner with TriggerType ^ 1, so 2 and 3 lead to each other.
constexpr std::uint8_t TriggerBeforeInsert = 0;
constexpr std::uint8_t ErrorInsert = 0;
constexpr std::uint8_t ErrorUpdate = 1;
// The error kinds are not consecutive: RecordError has no handler for 2 and returns on it.
constexpr std::uint8_t ErrorDelete = 3;
constexpr std::uint8_t LockTriggerLock = 0;
constexpr std::uint8_t TransactionStart = 0;
constexpr std::uint8_t TransactionCommit = 1;
constexpr std::uint8_t TransactionRollback = 2;

// The session and database slots are filled here alone, always with a
// TCallbackComponent: a static cast finds it without a type search on every
// call of a trigger.
template <class T>
T* WrappedIn(TMORVATBaseObject* Slot) {
  // Neither cast is checked, so T must be the type the slot was filled with: TMORVATSession for a
  // session manager, TMORVATDatabase for a database manager. An empty slot and a holder whose
  // component has gone both give null.
  auto* holder = static_cast<TCallbackComponent*>(Slot);
  return holder != nullptr ? static_cast<T*>(holder->Wrapped()) : nullptr;
}

// The record in a cursor's record slot, or null. The slot holds a record of
// the components or nothing: its exact type is checked by one comparison of
// type identities before any search of the class tree.
[[gnu::noinline]] components::TMORVATRecord* RecordOfOtherType(TMORVATBaseObject* Slot) {
  return dynamic_cast<components::TMORVATRecord*>(Slot);
}

components::TMORVATRecord* RecordIn(TMORVATBaseObject* Slot) {
  if (Slot == nullptr) return nullptr;
  // A class derived from TMORVATRecord fails this comparison but is still found by the search
  // below; an object of an unrelated class gives null there.
  if (typeid(*Slot) == typeid(components::TMORVATRecord)) [[likely]]
    return static_cast<components::TMORVATRecord*>(Slot);
  return RecordOfOtherType(Slot);
}

// Runs a handler; an exception of the framework's family other than an
// engine error becomes the engine error Code with its message and the names
// (made by Names only then).
template <class TNames, class TRun>
void RunHandler(TMORVATErrorCode Code, TNames Names, TRun Run) {
  // The engine error is caught first so that it passes with its own code and names; the handler
  // for the wider family would otherwise rewrap it. An exception outside rtl::Exception matches
  // neither clause and passes on unchanged.
  try {
    Run();
  } catch (const EMORVATEngineError&) {
    throw;
  } catch (const rtl::Exception& E) {
    TMORVATErrorNames names = Names();
    names.Message = E.Message();
    GetEngineManager().RaiseError(Code, names);
  }
}

}  // namespace

TMORVATEngineEvents::TMORVATEngineEvents(TMORVATEngineInstance& Instance,
                                         TMORVATEngineManager& Manager)
    : FInstance(Instance), FSender(Instance), FManager(Manager) {
  // The bridges capture this object, and the hooks set later capture the address of FSender. The
  // object must therefore stay at its address until the destructor has taken them out of the
  // manager.
  InstallBridges();
}

// The record, lock, transaction, statement and server procedure bridges ask this before they run a
// handler, so the application is not called while the instance is being freed. The hooks made by
// AssignHooked do not ask: encryption, compression, text index and custom function handlers stay
// in use until they are unset.
bool TMORVATEngineEvents::Calling() const {
  return !FInstance.Freeing();
}

TMORVATEngineEvents::~TMORVATEngineEvents() {
  // An empty function in each slot makes the manager stop calling into this object before its
  // members go.
  Write(FManager.OnGetCustomFunctions, {});
  Write(FManager.OnTrigger, {});
  Write(FManager.OnError, {});
  Write(FManager.OnRecordLockTrigger, {});
  Write(FManager.OnTransactionTrigger, {});
  Write(FManager.OnSQLTrigger, {});
  Write(FManager.ServerHooks().OnServerProcedure, {});
  RemoveServerBridges();
// A hook is cleared here only when its handler was assigned through this object. A hook that other
// code put straight into the manager has no handler in the slot here and stays.
#define MORVAT_REMOVE_ENGINE_HOOK(Type, Name) \
  if (Read(F##Name)) Set##Name(nullptr);
  MORVAT_ENGINE_HOOK_EVENTS(MORVAT_REMOVE_ENGINE_HOOK)
#undef MORVAT_REMOVE_ENGINE_HOOK
}

// ---------------------------------------------------------------------------
// The handlers

#define MORVAT_DEFINE_ENGINE_EVENT_READER(Type, Name) \
  Type TMORVATEngineEvents::Name() const {            \
    return Read(F##Name);                             \
  }
// The readers return a copy, so the caller may go on using the handler after another thread has
// replaced it.
MORVAT_ENGINE_HOOK_EVENTS(MORVAT_DEFINE_ENGINE_EVENT_READER)
MORVAT_ENGINE_TRIGGER_EVENTS(MORVAT_DEFINE_ENGINE_EVENT_READER)
MORVAT_ENGINE_SERVER_EVENTS(MORVAT_DEFINE_ENGINE_EVENT_READER)
#undef MORVAT_DEFINE_ENGINE_EVENT_READER

template <class T>
void TMORVATEngineEvents::Assign(T& Slot, T Value) {
  {
    // The slot and the mask of assigned record triggers change under one lock, so two assignments
    // at once cannot leave a mask that misses one of them. The release store pairs with the
    // acquire load in RecordTrigger. After the swap, Value holds the old handler and dies with the
    // parameter, outside this block; whatever its captured objects do when freed may then take the
    // hook lock again.
    std::unique_lock<std::shared_mutex> lock(FManager.HookLock());
    std::swap(Slot, Value);
    FRecordTriggers.store(AssignedRecordTriggers(), std::memory_order_release);
  }
  // The handler replaced goes after the lock is let go.
}

// The table is in the order of the engine's trigger kinds. Kind is used as an index without a
// check and must be below TriggerKinds: RecordTrigger turns larger values away, and
// AssignedRecordTriggers does not count that far. The result refers to the slot itself, so reading
// it needs the hook lock.
const TTriggerEvent& TMORVATEngineEvents::RecordTriggerSlot(std::uint8_t Kind) const {
  static constexpr TTriggerEvent TMORVATEngineEvents::*handlers[TriggerKinds] = {
      &TMORVATEngineEvents::FBeforeInsertTrigger, &TMORVATEngineEvents::FAfterInsertTrigger,
      &TMORVATEngineEvents::FBeforeUpdateTrigger, &TMORVATEngineEvents::FAfterUpdateTrigger,
      &TMORVATEngineEvents::FBeforeDeleteTrigger, &TMORVATEngineEvents::FAfterDeleteTrigger};
  return this->*handlers[Kind];
}

// Gives one bit per trigger kind. With handlers for before-insert (0) and after-update (3) the
// result is 1 + 8 = 9. The slots are read directly, so the caller must hold the hook lock, as
// Assign does.
std::uint8_t TMORVATEngineEvents::AssignedRecordTriggers() const {
  std::uint8_t assigned = 0;
  for (std::uint8_t kind = 0; kind < TriggerKinds; ++kind)
    if (RecordTriggerSlot(kind)) assigned |= static_cast<std::uint8_t>(1u << kind);
  return assigned;
}

// These setters change only the slot. The engine's side is a bridge that stays installed and looks
// the handler up on each call, so nothing in the manager has to be exchanged.
#define MORVAT_DEFINE_ENGINE_TRIGGER_SETTER(Type, Name) \
  void TMORVATEngineEvents::Set##Name(Type Value) {     \
    Assign(F##Name, std::move(Value));                  \
  }
MORVAT_ENGINE_TRIGGER_EVENTS(MORVAT_DEFINE_ENGINE_TRIGGER_SETTER)
MORVAT_ENGINE_SERVER_EVENTS(MORVAT_DEFINE_ENGINE_TRIGGER_SETTER)
#undef MORVAT_DEFINE_ENGINE_TRIGGER_SETTER

namespace {

// Stores the handler and, under the same lock, the engine's hook: one made
// around this very handler, or none, so that the built-in behaviour works.
// What the slots held before goes after the lock is let go.
template <class THandler, class THook, class TMakeHook>
void AssignHooked(TMORVATEngineManager& Manager, THandler& Slot, THandler Value, THook& HookSlot,
                  TMakeHook MakeHook) {
  // The hook is built before the lock is taken, which keeps allocation and copying of the handler
  // out of the locked part. It is also declared before the lock: locals go in reverse order, so
  // the lock is released first and the old hook freed after it. An empty Value leaves the hook
  // empty, and the swap then clears the engine's slot.
  THook hook;
  if (Value) hook = MakeHook(Value);
  std::unique_lock<std::shared_mutex> lock(Manager.HookLock());
  std::swap(Slot, Value);
  std::swap(HookSlot, hook);
}

}  // namespace

// The hook setters from here on share one pattern. The hook owns a copy of the handler and adds
// the sender as first argument, so a call needs neither the handler slot nor its lock. The handler
// is not run through RunHandler: an exception it raises reaches the engine as it is. The results
// go straight into the engine's references.
void TMORVATEngineEvents::SetOnCryptoInit(TCryptoInitEvent Value) {
  AssignHooked(FManager, FOnCryptoInit, std::move(Value), FManager.OnCryptoInit,
               [Sender = &FSender](TCryptoInitEvent Handler) -> TMORVATCryptoInitEvent {
                 return [Sender, Handler](const void* Key, std::int32_t KeyLen,
                                          TMORVATMemoryPtr& OutData, std::int32_t& OutDataBytes) {
                   Handler(Sender, Key, KeyLen, OutData, OutDataBytes);
                 };
               });
}

// Both pointers are passed on without a copy, so what the handler writes lands in the engine's own
// memory. Encryption and decryption have the same hook type; only the slot it is stored in tells
// them apart, so the two must not be mixed up.
void TMORVATEngineEvents::SetOnEncryptBlock(TEncryptBlockEvent Value) {
  AssignHooked(FManager, FOnEncryptBlock, std::move(Value), FManager.OnEncryptBlock,
               [Sender = &FSender](TEncryptBlockEvent Handler) -> TMORVATCryptoBlockEvent {
                 return
                     [Sender, Handler](void* Data, void* Block) { Handler(Sender, Data, Block); };
               });
}

void TMORVATEngineEvents::SetOnDecryptBlock(TDecryptBlockEvent Value) {
  AssignHooked(FManager, FOnDecryptBlock, std::move(Value), FManager.OnDecryptBlock,
               [Sender = &FSender](TDecryptBlockEvent Handler) -> TMORVATCryptoBlockEvent {
                 return
                     [Sender, Handler](void* Data, void* Block) { Handler(Sender, Data, Block); };
               });
}

void TMORVATEngineEvents::SetOnCryptoReset(TCryptoResetEvent Value) {
  AssignHooked(FManager, FOnCryptoReset, std::move(Value), FManager.OnCryptoReset,
               [Sender = &FSender](TCryptoResetEvent Handler) -> TMORVATCryptoResetEvent {
                 return [Sender, Handler](void* Data) { Handler(Sender, Data); };
               });
}

// The handler returns its result through Out, whose size is the length of the compressed data;
// there is no separate count to keep in step.
void TMORVATEngineEvents::SetOnCompress(TCompressEvent Value) {
  AssignHooked(FManager, FOnCompress, std::move(Value), FManager.OnCompress,
               [Sender = &FSender](TCompressEvent Handler) -> TMORVATCompressEvent {
                 return [Sender, Handler](const void* In, std::int32_t InBytes, std::uint8_t Level,
                                          std::vector<std::uint8_t>& Out) {
                   Handler(Sender, In, InBytes, Level, Out);
                 };
               });
}

// The handler gets the input and its length but no size for the result, so it has to size Out
// itself.
void TMORVATEngineEvents::SetOnDecompress(TDecompressEvent Value) {
  AssignHooked(FManager, FOnDecompress, std::move(Value), FManager.OnDecompress,
               [Sender = &FSender](TDecompressEvent Handler) -> TMORVATDecompressEvent {
                 return [Sender, Handler](const void* In, std::int32_t InBytes,
                                          std::vector<std::uint8_t>& Out) {
                   Handler(Sender, In, InBytes, Out);
                 };
               });
}

void TMORVATEngineEvents::SetOnTextIndexFilter(TTextIndexFilterEvent Value) {
  AssignHooked(FManager, FOnTextIndexFilter, std::move(Value), FManager.OnTextIndexFilter,
               [Sender = &FSender](TTextIndexFilterEvent Handler) -> TMORVATTextIndexFilterEvent {
                 return [Sender, Handler](const std::string& TableName,
                                          const std::string& FieldName, std::string& TextToIndex) {
                   // The handler works on a converted copy, which is written back after it
                   // returns. If it raises, TextToIndex keeps the engine's text. The text is
                   // converted both ways even when the handler changes nothing.
                   std::u16string text = FrameworkText(TextToIndex);
                   Handler(Sender, FrameworkText(TableName), FrameworkText(FieldName), text);
                   TextToIndex = EngineText(text, "TextToIndex");
                 };
               });
}

void TMORVATEngineEvents::SetOnTextIndexTokenFilter(TTextIndexTokenFilterEvent Value) {
  AssignHooked(
      FManager, FOnTextIndexTokenFilter, std::move(Value), FManager.OnTextIndexTokenFilter,
      [Sender = &FSender](TTextIndexTokenFilterEvent Handler) -> TMORVATTextIndexTokenFilterEvent {
        // Include is the engine's own variable: a handler that does not touch it leaves the
        // engine's decision standing. The converted names and the token are temporaries that live
        // for this call, and changes to them go nowhere.
        return [Sender, Handler](const std::string& TableName, const std::string& FieldName,
                                 const std::string& Token, bool& Include) {
          Handler(Sender, FrameworkText(TableName), FrameworkText(FieldName), FrameworkText(Token),
                  Include);
        };
      });
}

namespace {

// The arguments of a custom function call as the parameter collection takes
// them: the definitions side by side, the record buffer's extent (the end of
// the furthest slot) and the bytes of the BLOB arguments in their order.
void LoadCustomFunctionParams(TMORVATParams& Params, std::uint16_t InParamCount,
                              TMORVATFieldDefinition* const* InParamDefinitions,
                              const void* InRecordBuffer, const void* const* InParamBlobs) {
  std::vector<TMORVATFieldDefinition> definitions;
  std::vector<TMORVATBlobHolder> blobs;
  std::size_t extent = 0;
  for (std::uint16_t i = 0; i < InParamCount; ++i) {
    // The first missing definition ends the list, and the arguments after it are left out too.
    // Skipping just the gap would move the later arguments to wrong positions.
    if (InParamDefinitions == nullptr || InParamDefinitions[i] == nullptr) break;
    const TMORVATFieldDefinition& definition = *InParamDefinitions[i];
    definitions.push_back(definition);
    // A slot takes one byte more than its data size. With slots at offset 0 of size 4 and at
    // offset 5 of size 10, the ends are 5 and 16, so the extent is 16. The maximum is taken
    // because the definitions need not be in the order of their offsets.
    extent = std::max<std::size_t>(
        extent, std::size_t{definition.Offset} + 1 + std::size_t{definition.DataSize});
    // InParamBlobs is indexed by argument position, while blobs has entries for BLOB arguments
    // alone. For an integer followed by two BLOBs, elements 1 and 2 are read and become entries 0
    // and 1. Without an array each BLOB still gets a null entry, so the entries keep matching the
    // definitions.
    if (definition.DataType == dtBlob)
      blobs.push_back(InParamBlobs != nullptr ? InParamBlobs[i] : nullptr);
  }
  // A missing record buffer is passed as an empty span whatever the extent says, so no null
  // pointer goes along with a length.
  Params.LoadParamDefinitions(
      definitions, /*ReadValues=*/true,
      std::span(static_cast<const std::uint8_t*>(InRecordBuffer), InRecordBuffer ? extent : 0),
      blobs);
}

}  // namespace

void TMORVATEngineEvents::SetOnCustomFunction(TCustomFunctionEvent Value) {
  AssignHooked(
      FManager, FOnCustomFunction, std::move(Value), FManager.OnCustomFunction,
      [Sender = &FSender](TCustomFunctionEvent Handler) -> TMORVATCustomFunctionEvent {
        return [Sender, Handler](const std::string& FunctionName, std::uint16_t InParamCount,
                                 TMORVATFieldDefinition* const* InParamDefinitions,
                                 const void* InRecordBuffer, const void* const* InParamBlobs,
                                 std::uint8_t ResultDataType, std::uint8_t ResultSubType,
                                 std::int32_t& ResultSize, TMORVATMemoryPtr& ResultBuffer) {
          // The outputs are cleared first, so a handler that raises leaves no result of an earlier
          // call behind.
          ResultSize = 0;
          ResultBuffer.reset();
          // The collection lives for this one call; the handler must not keep the pointer it gets.
          TMORVATParams params(nullptr);
          LoadCustomFunctionParams(params, InParamCount, InParamDefinitions, InRecordBuffer,
                                   InParamBlobs);
          dataset::Variant result;
          Handler(Sender, FrameworkText(FunctionName), &params, result);
          // The result type comes from the engine's call and not from what the handler stored, so
          // the value is converted to the type the function was declared with. A handler that sets
          // nothing has its empty variant converted here.
          CustomFunctionResult(result, ResultDataType, ResultSubType, ResultSize, ResultBuffer);
        };
      });
}

// ---------------------------------------------------------------------------
// Wrappers

namespace {

// The wrappers are made once per engine object and found on every later
// call: the making stays out of the callers' way.
[[gnu::cold, gnu::noinline]] TMORVATSession* MakeSessionWrapper(
    TMORVATSessionManager& SessionManager) {
  // The session manager keeps its own password handler: the wrapper is no
  // session of the application's.
  TMORVATPasswordEvent password = SessionManager.OnPassword();
  // The unique pointer owns the wrapper until the holder takes it over. If AcquireHandle fails,
  // the wrapper is freed and the slot stays as it was, so a later call can try again.
  auto session = std::make_unique<TMORVATSession>(nullptr);
  session->AcquireHandle(&SessionManager);
  // The handler was copied out before AcquireHandle and goes back after it; in the other order the
  // wrapper's own handler would stay in the session manager.
  SessionManager.SetOnPassword(std::move(password));
  TMORVATSession* result = session.get();
  // From here the session manager owns the holder and the holder owns the wrapper. The plain
  // pointer returned is for use, not for the caller to delete.
  SessionManager.SetCallbackSessionObject(std::make_unique<TCallbackComponent>(session.release()));
  return result;
}

[[gnu::cold, gnu::noinline]] TMORVATDatabase* MakeDatabaseWrapper(
    TMORVATSessionManager& SessionManager, TMORVATDatabaseManager& DatabaseManager) {
  // The session's wrapper becomes the owner of the database's wrapper and is made first if there
  // is none yet. Freeing the session's wrapper thus frees this one too; the holder in the database
  // manager hears of it and becomes empty instead of keeping a dead pointer.
  auto database =
      std::make_unique<TMORVATDatabase>(TMORVATEngineEvents::SessionWrapper(SessionManager));
  database->AcquireHandle(&DatabaseManager);
  TMORVATDatabase* result = database.get();
  DatabaseManager.SetCallbackDatabaseObject(
      std::make_unique<TCallbackComponent>(database.release()));
  return result;
}

// A record goes into its slot directly, without a TCallbackComponent around it, which is why it is
// looked up with RecordIn and not with WrappedIn. The cursor owns it, and later triggers and
// errors on that cursor use the same record, so an edit left open in one call is visible in the
// next.
[[gnu::cold, gnu::noinline]] components::TMORVATRecord* MakeRecordWrapper(TMORVATCursor& Cursor) {
  auto record = std::make_unique<components::TMORVATRecord>();
  components::TMORVATRecord* result = record.get();
  Cursor.SetCallbackRecordObject(std::move(record));
  return result;
}

}  // namespace

// Callers must ask for the wrapper on every call and not store it: the component may be freed
// between two calls, and the next request then makes another.
TMORVATSession* TMORVATEngineEvents::SessionWrapper(TMORVATSessionManager& SessionManager) {
  if (auto* session = WrappedIn<TMORVATSession>(SessionManager.CallbackSessionObject())) [[likely]]
    return session;
  return MakeSessionWrapper(SessionManager);
}

// The slot of the database manager alone decides whether a wrapper exists; the session manager is
// used just for finding an owner when one has to be made.
TMORVATDatabase* TMORVATEngineEvents::DatabaseWrapper(TMORVATSessionManager& SessionManager,
                                                      TMORVATDatabaseManager& DatabaseManager) {
  if (auto* database = WrappedIn<TMORVATDatabase>(DatabaseManager.CallbackDatabaseObject()))
      [[likely]]
    return database;
  return MakeDatabaseWrapper(SessionManager, DatabaseManager);
}

components::TMORVATRecord* TMORVATEngineEvents::RecordWrapper(TMORVATCursor& Cursor) {
  if (auto* record = RecordIn(Cursor.CallbackRecordObject())) [[likely]]
    return record;
  return MakeRecordWrapper(Cursor);
}

// ---------------------------------------------------------------------------
// The bridges that stay installed

void TMORVATEngineEvents::InstallBridges() {
  // The functions are read when the engine asks for them, so changes to the collection show up at
  // the next request without installing anything again.
  Write(FManager.OnGetCustomFunctions,
        TMORVATGetCustomFunctionsEvent(
            [this](std::vector<std::unique_ptr<TMORVATFunctionDefinition>>& Definitions) {
              FInstance.Functions().BuildFunctionDefinitions(Definitions);
            }));
  Write(FManager.OnTrigger,
        TMORVATTriggerEvent([this](std::uint8_t TriggerType, TMORVATSessionManager* Session,
                                   TMORVATDatabaseManager* Database, TMORVATCursor* Cursor,
                                   std::int32_t RecordNumber, void* RecordBuffer,
                                   void* OldRecordBuffer) {
          RecordTrigger(TriggerType, Session, Database, Cursor, RecordNumber,
                        static_cast<std::uint8_t*>(RecordBuffer),
                        static_cast<std::uint8_t*>(OldRecordBuffer));
        }));
  // Response is passed on by reference and keeps the engine's value unless RecordError gets an
  // answer from a handler.
  Write(FManager.OnError,
        TMORVATErrorEvent([this](std::uint8_t ErrorType, TMORVATSessionManager* Session,
                                 TMORVATDatabaseManager* Database, TMORVATCursor* Cursor,
                                 std::int32_t RecordNumber, void* RecordBuffer,
                                 const std::exception& E, std::uint8_t& Response) {
          RecordError(ErrorType, Session, Database, Cursor, RecordNumber,
                      static_cast<std::uint8_t*>(RecordBuffer), E, Response);
        }));
  Write(
      FManager.OnRecordLockTrigger,
      TMORVATRecordLockTriggerEvent([this](std::uint8_t TriggerType, TMORVATSessionManager* Session,
                                           TMORVATDatabaseManager* Database, TMORVATCursor* Cursor,
                                           std::int32_t RecordNumber) {
        RecordLock(TriggerType, Session, Database, Cursor, RecordNumber);
      }));
  // Tables may be null; Transaction passes that on to the handler as a null list.
  Write(FManager.OnTransactionTrigger,
        TMORVATTransactionTriggerEvent(
            [this](std::uint8_t TriggerType, TMORVATSessionManager* Session,
                   TMORVATDatabaseManager* Database, const std::vector<std::string>* Tables) {
              Transaction(TriggerType, Session, Database, Tables);
            }));
  Write(FManager.OnSQLTrigger,
        TMORVATSQLTriggerEvent([this](TMORVATSessionManager* Session,
                                      TMORVATDatabaseManager* Database, std::uint8_t StatementType,
                                      const std::string& SQL, double ExecutionTime,
                                      std::int32_t RowsAffected) {
          Statement(Session, Database, StatementType, SQL, ExecutionTime, RowsAffected);
        }));
  Write(FManager.ServerHooks().OnServerProcedure,
        TMORVATServerProcedureEvent(
            [this](TMORVATSessionManager* Session, const std::string& ProcedureName,
                   std::span<const TMORVATFieldDefinition> InParamDefinitions,
                   std::span<const std::uint8_t> InRecordBuffer,
                   std::span<const void* const> InBlobHolders, std::uint16_t& OutParamCount,
                   std::vector<TMORVATFieldDefinition>& OutParamDefinitions,
                   std::vector<std::uint8_t>& OutRecordBuffer, std::uint16_t& OutBlobCount,
                   std::vector<std::vector<std::uint8_t>>& OutBlobBuffers) {
              ServerProcedure(Session, ProcedureName, InParamDefinitions, InRecordBuffer,
                              InBlobHolders, OutParamCount, OutParamDefinitions, OutRecordBuffer,
                              OutBlobCount, OutBlobBuffers);
            }));
  InstallServerBridges();
}

namespace {

// Whether the record's pending edit is of these very buffers (a retry of the
// same post): only then may the handler go on with it.
bool EditingRecord(const components::TMORVATRecord& Record, const TMORVATCursor* Cursor,
                   std::int32_t RecordNumber, const std::uint8_t* RecordBuffer) {
  // Cursor, record number and buffer address must all match. The same record number in another
  // buffer is a different post, and its handler must not continue the old edit.
  return Record.IsRecordEditing() &&
         Record.RecordDataSet().BoundTo(Cursor, RecordNumber, RecordBuffer);
}

// Binds the record for a handler that may change it, keeping an edit of the
// same buffers; an edit of other buffers is dropped without touching them.
void BindForEdit(components::TMORVATRecord& Record, TMORVATCursor* Cursor,
                 std::int32_t RecordNumber, std::uint8_t* RecordBuffer,
                 std::uint8_t* OldRecordBuffer) {
  if (EditingRecord(Record, Cursor, RecordNumber, RecordBuffer)) {
    // RecordError passes null here, because it has no old buffer to offer; the edit then keeps the
    // one the before-trigger bound. On a retry the before-trigger brings an old buffer again, and
    // that one replaces it.
    if (OldRecordBuffer != nullptr) Record.RecordDataSet().SetOldRecordBuffer(OldRecordBuffer);
    return;
  }
  Record.BindRecord(Cursor, RecordNumber, RecordBuffer, OldRecordBuffer,
                    /*PhysicalFields=*/true);
  Record.EditRecord();
}

// Ends the record's edit where a failure is already on its way: a failure
// of the ending itself only drops the edit.
void EndEditQuietly(components::TMORVATRecord& Record) noexcept {
  // The function is noexcept, so anything that escaped would end the process. Both the ending and
  // the dropping of the edit are therefore guarded.
  try {
    Record.EndRecordEdit();
  } catch (...) {
    try {
      Record.RecordDataSet().DropEdit();
    } catch (...) {
      // The failure on its way is the one reported.
    }
  }
}

// Runs a handler on a record bound for editing: when it fails, the edit
// ends before the failure passes on.
template <class TRun>
void RunEditing(components::TMORVATRecord& Record, TRun Run) {
  // On success the edit is left open on purpose: a before-trigger's edit is ended by the
  // after-trigger or by RecordError. After a failure it must not outlive the call, since the
  // buffers it points to belong to the engine. The handler may have ended the edit itself, so its
  // state is asked first.
  try {
    Run();
  } catch (...) {
    if (Record.IsRecordEditing()) EndEditQuietly(Record);
    throw;
  }
}

// Private copies of the old record's BLOBs for an update's or a delete's
// handlers, when the table has BLOB fields.
[[gnu::noinline]] void CopyOldBlobs(TMORVATCursor& Cursor, std::uint8_t* OldRecordBuffer) {
  // A table without BLOB fields has nothing to copy and costs no more than this test.
  if (Cursor.BlobFieldCount() > 0)
    Cursor.CreateBlobCopies(OldRecordBuffer, /*UsePhysicalFields=*/true);
}

// At an after-trigger: the before-trigger's edit of this post ends; one of
// other buffers (a post that failed unheard) is only dropped.
[[gnu::noinline]] void EndTriggerEdit(components::TMORVATRecord& Record,
                                      const std::uint8_t* OldRecordBuffer) {
  // The address of the old record buffer identifies the post. Equal addresses, two nulls included,
  // mean the edit belongs to it, and it is ended in the regular way. Otherwise its buffers may be
  // gone, and dropping it avoids writing to them.
  if (Record.RecordDataSet().OldRecordBuffer() == OldRecordBuffer)
    Record.EndRecordEdit();
  else
    Record.RecordDataSet().DropEdit();
}

}  // namespace

// Serves both halves of a post. The before call binds the cursor's record for editing and runs the
// handler; the after call ends that edit and then binds the record afresh for its own handler. An
// after call has work to do even without a handler of its own, because an edit of the
// before-trigger may still be open.
void TMORVATEngineEvents::RecordTrigger(std::uint8_t TriggerType,
                                        TMORVATSessionManager* SessionManager,
                                        TMORVATDatabaseManager* DatabaseManager,
                                        TMORVATCursor* Cursor, std::int32_t RecordNumber,
                                        std::uint8_t* RecordBuffer, std::uint8_t* OldRecordBuffer) {
  if (TriggerType >= TriggerKinds || SessionManager == nullptr || DatabaseManager == nullptr ||
      Cursor == nullptr) [[unlikely]]
    return;
  // Which handlers are assigned is read without the lock; one copy is taken
  // of the handler called, under the lock (it may have gone since).
  const std::uint8_t assigned = FRecordTriggers.load(std::memory_order_acquire);
  // The cheap test comes first: with no record trigger assigned at all, a post costs one atomic
  // load here and takes no lock.
  if (assigned == 0 || !Calling()) return;
  // The partner counts because the BLOB copies are made in the before call alone. With just an
  // after-update handler the mask is 8: the call with kind 2 finds no handler but sees bit 3,
  // makes the copies, and returns further down. Without this the after-update handler would find
  // no copies of the old BLOBs.
  const bool partner = (assigned & (1u << (TriggerType ^ 1))) != 0;
  const TTriggerEvent handler = (assigned & (1u << TriggerType)) != 0
                                    ? Read(RecordTriggerSlot(TriggerType))
                                    : TTriggerEvent();
  // The copies are made ahead of the missing-handler return below, so that they exist for the
  // after-trigger as well. An insert has no old record to copy.
  const bool before = TriggerType % 2 == 0;
  // The old record's BLOBs are read through private copies, which the
  // cursor gives back after the post.
  if (before && TriggerType != TriggerBeforeInsert && OldRecordBuffer != nullptr &&
      (handler || partner))
    CopyOldBlobs(*Cursor, OldRecordBuffer);
  components::TMORVATRecord* record = RecordIn(Cursor->CallbackRecordObject());
  if (record == nullptr) [[unlikely]]
    record = MakeRecordWrapper(*Cursor);
  if (!before) {
    // Has to come before RunAfterTrigger, which binds the record anew and would replace the
    // buffers of an edit still open.
    if (record->IsRecordEditing()) EndTriggerEdit(*record, OldRecordBuffer);
    if (handler)
      RunAfterTrigger(handler, *SessionManager, *DatabaseManager, *Cursor, RecordNumber,
                      RecordBuffer, OldRecordBuffer, *record);
    return;
  }
  if (!handler) return;
  TMORVATSession* session = SessionWrapper(*SessionManager);
  TMORVATDatabase* database = DatabaseWrapper(*SessionManager, *DatabaseManager);
  const std::u16string& tableName = record->TableNameText(Cursor->TableName());
  BindForEdit(*record, Cursor, RecordNumber, RecordBuffer, OldRecordBuffer);
  // The nesting matters: RunHandler first turns the exception into an engine error, then
  // RunEditing ends the edit, and the engine error passes on to the post.
  RunEditing(*record, [&] {
    RunHandler(
        ErrTrigger, [&] { return TMORVATErrorNames{.TableName = Cursor->TableName()}; },
        [&] { handler(&FSender, session, database, tableName, record); });
  });
}

void TMORVATEngineEvents::RunAfterTrigger(const TTriggerEvent& Handler,
                                          TMORVATSessionManager& SessionManager,
                                          TMORVATDatabaseManager& DatabaseManager,
                                          TMORVATCursor& Cursor, std::int32_t RecordNumber,
                                          std::uint8_t* RecordBuffer, std::uint8_t* OldRecordBuffer,
                                          components::TMORVATRecord& Record) {
  TMORVATSession* session = SessionWrapper(SessionManager);
  TMORVATDatabase* database = DatabaseWrapper(SessionManager, DatabaseManager);
  const std::u16string& tableName = Record.TableNameText(Cursor.TableName());
  // The record is bound but not put into edit, because the operation has already been carried out.
  Record.BindRecord(&Cursor, RecordNumber, RecordBuffer, OldRecordBuffer,
                    /*PhysicalFields=*/true);
  RunHandler(
      ErrTrigger, [&] { return TMORVATErrorNames{.TableName = Cursor.TableName()}; },
      [&] { Handler(&FSender, session, database, tableName, &Record); });
}

void TMORVATEngineEvents::RecordError(std::uint8_t ErrorType, TMORVATSessionManager* SessionManager,
                                      TMORVATDatabaseManager* DatabaseManager,
                                      TMORVATCursor* Cursor, std::int32_t RecordNumber,
                                      std::uint8_t* RecordBuffer, const std::exception& E,
                                      std::uint8_t& Response) {
  if (SessionManager == nullptr || DatabaseManager == nullptr || Cursor == nullptr) return;
  TErrorEvent handler;
  // A kind without a handler returns with Response untouched.
  switch (ErrorType) {
    case ErrorInsert:
      handler = Read(FOnInsertError);
      break;
    case ErrorUpdate:
      handler = Read(FOnUpdateError);
      break;
    case ErrorDelete:
      handler = Read(FOnDeleteError);
      break;
    default:
      return;
  }
  // Looks into the slot without making a record: if there is none, there is no edit to end either,
  // and a failing post without handlers needs no wrapper.
  components::TMORVATRecord* pending = RecordIn(Cursor->CallbackRecordObject());
  if (!handler || !Calling()) {
    // The post fails: a before-trigger's edit ends now, while its buffers
    // live, so that no later call finds it.
    if (pending != nullptr && pending->IsRecordEditing()) EndEditQuietly(*pending);
    return;
  }
  TMORVATSession* session = SessionWrapper(*SessionManager);
  TMORVATDatabase* database = DatabaseWrapper(*SessionManager, *DatabaseManager);
  components::TMORVATRecord* record = RecordWrapper(*Cursor);
  // After a before-trigger of the same post this keeps its edit, so the handler sees the values as
  // that trigger left them and can correct them.
  BindForEdit(*record, Cursor, RecordNumber, RecordBuffer, nullptr);
  // A handler that chooses nothing lets the operation fail.
  dataset::TDataAction action = dataset::daFail;
  // There is no RunHandler here: an exception of the handler passes on with its own type, after
  // the edit has been ended and with Response unchanged.
  RunEditing(*record, [&] {
    handler(&FSender, session, database, record->TableNameText(Cursor->TableName()), record, E,
            action);
  });
  // The action is handed over as a plain number, so the values of TDataAction must agree with the
  // responses the engine expects.
  Response = static_cast<std::uint8_t>(action);
  // On a retry the edit stays open. The engine posts the same buffers again, and the next
  // before-trigger recognises the edit through EditingRecord and goes on with it. For the other
  // answers the edit ends here, while the buffers still exist.
  if (action != dataset::daRetry) record->EndRecordEdit();
}

void TMORVATEngineEvents::RecordLock(std::uint8_t TriggerType,
                                     TMORVATSessionManager* SessionManager,
                                     TMORVATDatabaseManager* DatabaseManager, TMORVATCursor* Cursor,
                                     std::int32_t RecordNumber) {
  if (SessionManager == nullptr || DatabaseManager == nullptr || Cursor == nullptr) return;
  // Every kind other than a lock counts as an unlock. The handler gets the record's number and not
  // its contents, so no record is bound.
  const TRecordLockTriggerEvent handler =
      TriggerType == LockTriggerLock ? Read(FRecordLockTrigger) : Read(FRecordUnlockTrigger);
  if (!handler || !Calling()) return;
  TMORVATSession* session = SessionWrapper(*SessionManager);
  TMORVATDatabase* database = DatabaseWrapper(*SessionManager, *DatabaseManager);
  RunHandler(
      ErrTrigger, [&] { return TMORVATErrorNames{.TableName = Cursor->TableName()}; },
      [&] {
        handler(&FSender, session, database, FrameworkText(Cursor->TableName()), RecordNumber);
      });
}

void TMORVATEngineEvents::Transaction(std::uint8_t TriggerType,
                                      TMORVATSessionManager* SessionManager,
                                      TMORVATDatabaseManager* DatabaseManager,
                                      const std::vector<std::string>* Tables) {
  if (SessionManager == nullptr || DatabaseManager == nullptr) return;
  // At most one of the two is filled, and it is tested at once, so a transaction without a
  // matching handler makes no wrappers. The call below tells the cases apart by whether start is
  // set.
  TStartTransactionTriggerEvent start;
  TEndTransactionTriggerEvent end;
  switch (TriggerType) {
    case TransactionStart:
      start = Read(FStartTransactionTrigger);
      if (!start) return;
      break;
    case TransactionCommit:
      end = Read(FCommitTrigger);
      if (!end) return;
      break;
    case TransactionRollback:
      end = Read(FRollbackTrigger);
      if (!end) return;
      break;
    default:
      return;
  }
  if (!Calling()) return;
  TMORVATSession* session = SessionWrapper(*SessionManager);
  TMORVATDatabase* database = DatabaseWrapper(*SessionManager, *DatabaseManager);
  RunHandler(
      ErrTransactionTrigger,
      [&] { return TMORVATErrorNames{.DatabaseName = DatabaseManager->ProperDatabaseName()}; },
      [&] {
        if (!start) {
          end(&FSender, session, database);
          return;
        }
        // Null and empty stay distinct for the handler: no list of tables gives a null pointer, a
        // list without entries gives an empty string list.
        if (Tables == nullptr) {
          start(&FSender, session, database, nullptr);
          return;
        }
        rtl::TWideStringList tables;
        for (const std::string& table : *Tables)
          tables.Add(FrameworkText(table));
        // The list is local to this call, so the handler must copy the names it wants to keep.
        start(&FSender, session, database, &tables);
      });
}

void TMORVATEngineEvents::Statement(TMORVATSessionManager* SessionManager,
                                    TMORVATDatabaseManager* DatabaseManager,
                                    std::uint8_t StatementType, const std::string& SQL,
                                    double ExecutionTime, std::int32_t RowsAffected) {
  if (SessionManager == nullptr || DatabaseManager == nullptr) return;
  // The handler is looked up before the SQL text is converted; statements run without that cost
  // while no handler is assigned.
  const TSQLTriggerEvent handler = Read(FSQLTrigger);
  if (!handler || !Calling()) return;
  TMORVATSession* session = SessionWrapper(*SessionManager);
  TMORVATDatabase* database = DatabaseWrapper(*SessionManager, *DatabaseManager);
  RunHandler(
      ErrSQLTrigger,
      [&] { return TMORVATErrorNames{.DatabaseName = DatabaseManager->ProperDatabaseName()}; },
      [&] {
        handler(&FSender, session, database, ConvertStatementType(StatementType),
                FrameworkText(SQL), ExecutionTime, RowsAffected);
      });
}

void TMORVATEngineEvents::ServerProcedure(
    TMORVATSessionManager* SessionManager, const std::string& ProcedureName,
    std::span<const TMORVATFieldDefinition> InParamDefinitions,
    std::span<const std::uint8_t> InRecordBuffer, std::span<const void* const> InBlobHolders,
    std::uint16_t& OutParamCount, std::vector<TMORVATFieldDefinition>& OutParamDefinitions,
    std::vector<std::uint8_t>& OutRecordBuffer, std::uint16_t& OutBlobCount,
    std::vector<std::vector<std::uint8_t>>& OutBlobBuffers) {
  // Without a session or a handler the outputs are left as the caller set them.
  if (SessionManager == nullptr) return;
  const TServerProcedureEvent handler = Read(FOnServerProcedure);
  if (!handler || !Calling()) return;
  TMORVATSession* session = SessionWrapper(*SessionManager);
  // The parameters travel through the session's wrapper in both directions. The handler is not
  // given them as an argument: it reads its input from the session's RemoteParams and leaves its
  // results in the same collection, which is read again below. Loading must therefore come before
  // the call and building after it.
  TMORVATParams& params = session->RemoteParams();
  params.LoadParamDefinitions(InParamDefinitions, /*ReadValues=*/true, InRecordBuffer,
                              InBlobHolders);
  // An exception of the handler is not converted here; it goes to the caller of the hook as it is.
  handler(&FSender, session, FrameworkText(ProcedureName));
  // The results are first built in locals, so a failure in the handler or while building leaves
  // the caller's outputs untouched.
  std::vector<std::string> blobs;
  std::vector<TMORVATFieldDefinition> definitions;
  std::vector<std::uint8_t> record;
  std::uint16_t blobCount = 0;
  const std::uint16_t count = params.BuildParamDefinitions(definitions, blobCount, blobs, record);
  OutBlobBuffers.clear();
  OutBlobBuffers.reserve(blobs.size());
  for (std::string& blob : blobs) {
    OutBlobBuffers.emplace_back(blob.begin(), blob.end());
    // Swapping with a temporary gives the memory back at once, which clearing the string need not
    // do. With three BLOBs of 10 MB, at most 40 MB are held during the loop instead of 60.
    std::string().swap(blob);
  }
  OutParamDefinitions = std::move(definitions);
  OutRecordBuffer = std::move(record);
  OutBlobCount = blobCount;
  OutParamCount = count;
}

}  // namespace morvat
