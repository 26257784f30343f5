#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/field_definition.h"
#include "engine/base/object_list.h"
#include "engine/cursor/cursor.h"
#include "engine/sql/statement_types.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/sql_services.h"

namespace morvat {

class TMORVATExprParser;
class TMORVATExprVerifier;
class TMORVATQueryManager;
class TMORVATRemoteSession;
class TMORVATSessionManager;

// Progress of SELECT, INSERT, UPDATE and DELETE; the handler may set Abort.
using TMORVATAbortProgressEvent = std::function<void(std::uint8_t PercentDone, bool& Abort)>;

// The holder of one BLOB parameter's bytes: the statement keeps one per BLOB
// parameter beside the parameter buffer, whose slot keeps a zero pointer
// word (see GetStatementParameters).
using TMORVATBlobHolder = const void*;
static_assert(sizeof(TMORVATBlobHolder) == 8, "BLOB holders are 8-byte words");

// A text of the plan with CR LF breaks inserted so that its lines keep to
// 80 columns: after the last blank, comma or hyphen that allows it, a longer
// word whole up to the next one; existing breaks (CR LF, LF, CR) become
// CR LF.
std::string WrapPlanText(std::string_view Text);

// One SQL statement of a database: its text parsed into a query manager,
// its "?" parameters, and (with the execution side of the engine) its run,
// result cursor, rows affected, execution time and plan.
//
// On a remote session the statement is the server's: creating, preparing,
// running, saving and freeing it are requests (790 to 830) and it owns no
// parser or query manager. Its "?" markers are copies unpacked from the
// prepare reply, which it owns; a SELECT's result is a cursor over the
// server's result cursor, in the database that holds it ("Remote_Query"
// for a result table), opened and closed on the client alone.
//
// Life cycle:
//
//   new (listed by the database) --PrepareStatement ok--> prepared
//        |   ^                          |   (each prepare builds a new query
//        |   +---- PrepareStatement ----+    manager; a failing one leaves
//        |         fails: unprepared         the statement unprepared)
//        v
//   Reset (by the database, or by delete) --> released: every operation but
//        delete raises 11950; Reset again does nothing
//
// ExecuteStatement, GetStatementParameters and SaveResultToTable need a
// prepared statement (11950 otherwise).
//
// The database lists the statement and frees it with itself; delete takes
// it off the list first. Used by one thread at a time; not locked.
class TMORVATStatementManager : public TMORVATStatementServices {
 public:
  explicit TMORVATStatementManager(TMORVATDatabaseManager& Owner);
  // Takes the statement off its database's list, then Reset. Never raises.
  ~TMORVATStatementManager() override;
  TMORVATStatementManager(const TMORVATStatementManager&) = delete;
  TMORVATStatementManager& operator=(const TMORVATStatementManager&) = delete;

  // Frees the query manager (with its tables), the parser, the type checker,
  // the parameter list and the plan. The statement can only be freed then.
  void Reset() override;
  // The installed events of the statement take the handlers' place.
  void SetEventHandlers(const TMORVATDatabaseEventHandlers& Handlers) override;
  bool Released() const { return FReleased; }

  // ---- The SQL-engine services (sql_services.h)

  std::unique_ptr<TMORVATQueryServices> CreateQueryManager() override;
  // The "?" markers of the prepared statement in text order; the trees own
  // them.
  TMORVATObjectList& ConstantParameters() override { return FConstantParameters; }
  // The 1,025th marker is refused where it stands: 11949 "Maximum number of
  // parameters (1024) exceeded" at its line and column.
  void AddConstantParameter(TMORVATExprToken& Node) override;

  // ---- Preparing and running

  // Parses the text (up to its first zero byte) into a new query manager,
  // freeing the previous one, and prepares it (TMORVATQueryManager::
  // PrepareQuery: a SELECT's tables opened, its names resolved, its result
  // table made). Line and column offsets: where the text starts in a larger
  // script, so that error positions count from the script's start (the
  // column offset shifts only the text's first line). Parse and type errors
  // are engine error 11949 with ProperDatabaseName, the message, the line
  // and the column; after any failure the statement is unprepared.
  void PrepareStatement(std::string_view SQLText, std::int32_t SQLLineOffset = 1,
                        std::int32_t SQLColumnOffset = 1);
  // The parse of PrepareStatement alone: the query manager as the parser
  // leaves it, no table opened. The statement counts as prepared but cannot
  // be executed (11950); for what looks at a statement's form only.
  void ParseStatement(std::string_view SQLText, std::int32_t SQLLineOffset = 1,
                      std::int32_t SQLColumnOffset = 1);
  bool Prepared() const { return FPrepared; }

  // Sets the parameters from the definitions and buffer (when there are
  // any), runs the statement and reports its time, rows and plan text.
  // ResultSet: the result cursor of a SELECT, else nil. The Send flags tell
  // a server which events to pass on; locally the events fire whenever they
  // are assigned. BlobHolders: the caller's BLOB bytes (see
  // SetStatementParameters).
  void ExecuteStatement(TMORVATCursor*& ResultSet,
                        std::span<const TMORVATFieldDefinition> ParamDefinitions,
                        std::span<const std::uint8_t> RecordBuffer, bool GenPlan,
                        std::string& PlanText, bool SendProgress = false, bool SendDataLost = false,
                        bool SendLog = false, std::span<const TMORVATBlobHolder> BlobHolders = {});

  // The parameters as the caller fills them: definition i (FieldNum i + 1,
  // FieldName "Param_" i, DataType, SubType, DataSize, DataDecimals for BCD,
  // Offset) describes slot i of RecordBuffer, a has-value byte followed by
  // DataSize bytes of the marker's current value, slots back to back from 0.
  // A BLOB's slot holds its 32-bit length and a zero pointer word; its bytes
  // hang from BLOB holder k (k counting the BLOB parameters from 0), which
  // the statement owns until the next call, prepare or Reset: BlobBuffers[k]
  // points to holder k, preset to the statement's copy of the current
  // value; the caller may point it at bytes of its own. An empty or blank
  // string (not fixed-length) has the has-value byte 0. Slots of more than
  // 65,535 bytes in all are refused (11950) before anything is allocated.
  // Returns the number of parameters.
  std::uint16_t GetStatementParameters(std::vector<TMORVATFieldDefinition>& ParamDefinitions,
                                       std::vector<std::uint8_t>& RecordBuffer,
                                       std::uint16_t& BlobCount,
                                       std::vector<TMORVATBlobHolder*>& BlobBuffers);
  // Gives the markers the definitions' types and the buffer's values (marker
  // i takes definition i, as far as both go). Every definition is checked
  // before any marker changes: a known data type, a DataSize that suits it,
  // slots back to back from 0 within the buffer and 65,535 bytes, a BLOB
  // length of at most 2^31 - 1 (a memo's one less, for its terminating zero)
  // with a non-nil holder when there are bytes; a fault raises 11950 naming
  // the parameter. BLOB k's bytes are read from BlobHolders[k] when the
  // caller gives holders (its own BLOB types need not be those
  // GetStatementParameters made: a long text bound to a string marker goes
  // as a BLOB), else from the statement's holder k. Returns 0.
  std::uint16_t SetStatementParameters(std::span<const TMORVATFieldDefinition> ParamDefinitions,
                                       std::span<const std::uint8_t> RecordBuffer,
                                       std::span<const TMORVATBlobHolder> BlobHolders = {});

  // Copies the result of the last run into a new table.
  void SaveResultToTable(std::string_view NewDatabaseName, std::string_view NewTableName,
                         bool SendProgress = false);

  // Engine error 11950, "SQL execution error - " and the message, with
  // ProperDatabaseName.
  [[noreturn]] void ExecuteError(std::string_view ErrorMessage) const;

  // ---- Properties

  TMORVATDatabaseManager& DatabaseManager() const { return FDatabaseManager; }
  TMORVATSessionManager& SessionManager() const;
  std::string ProperDatabaseName() const;
  // Nil after Reset.
  TMORVATExprParser* ExpressionParser() const { return FExpressionParser.get(); }
  TMORVATExprVerifier* ExpressionVerifier() const { return FExpressionVerifier.get(); }
  // The query manager of the last prepare; nil before it, after a failed
  // one and after Reset.
  TMORVATQueryManager* QueryManager() const { return FQueryManager.get(); }
  TMORVATCursor* ResultCursor() const;
  std::int32_t ParametersCount() const { return FParametersCount; }
  // Whether the prepared statement may run again, as it is, in place of a
  // new preparation of the same text: an INSERT ... VALUES whose values are
  // constants and parameter markers. Its run evaluates nothing that could
  // fail at a place in the text, and every parameter takes its value, type
  // and size from the definitions that each run passes.
  bool RunsAgainAsPrepared() const;
  TMORVATStatementType StatementType() const { return FStatementType; }
  // The table of INSERT, UPDATE, DELETE and the table statements; empty
  // otherwise.
  const std::string& TableName() const { return FTableName; }
  // A SELECT's result locale (its result cursor's); 0 for other kinds.
  std::int32_t LocaleID() const;
  // The statement of a remote session, which the server runs.
  bool IsRemote() const { return FRemote; }
  // The server's engine version times 10000 (0 for a local statement).
  std::int64_t RemoteEngineVersion() const;
  std::int32_t RemoteID() const { return FRemoteID; }

  // The caller's wish for a live (editable) SELECT result and its row limit
  // (-1: none), handed to the query manager at prepare (a statement that is
  // not a SELECT always runs live without a limit). Writing MaxNumOfRows
  // also reaches the current query manager.
  bool WantLiveResult() const { return FWantLiveResult; }
  void SetWantLiveResult(bool Value) { FWantLiveResult = Value; }
  std::int32_t MaxNumOfRows() const { return FMaxNumOfRows; }
  void SetMaxNumOfRows(std::int32_t Value);
  bool IsLiveResult() const { return FIsLiveResult; }
  bool InPlaceResult() const { return FInplaceResult; }
  bool SelectAllColumns() const { return FSelectAllColumns; }

  double ExecutionTime() const { return FExecutionTime; }
  std::int32_t RowsAffected() const { return FRowsAffected; }
  bool GeneratePlan() const { return FGeneratePlan; }
  const std::vector<std::string>& Plan() const { return FPlan; }
  // One entry of the plan: the text wrapped at 80 columns (WrapPlanText).
  void AddPlanLine(std::string_view Text);
  std::uint8_t ProgressPercent() const;

  // Fired only when assigned (the query manager forwards its cursors'
  // events to them).
  TMORVATAbortProgressEvent OnAbortProgress;
  TMORVATProgressEvent OnProgress;
  TMORVATSteppedProgressEvent OnSteppedProgress;
  TMORVATDataLostEvent OnDataLost;
  TMORVATLogEvent OnLog;

 private:
  // 11950 after Reset; CheckPrepared also before a prepare has completed,
  // and after a run that left the query's join tree damaged (until the next
  // prepare).
  void CheckNotReleased() const;
  void CheckPrepared() const;
  // Steps 1-5 of a prepare: the parse into a new query manager and the
  // caller's wishes handed to it. Leaves the statement unprepared on
  // failure.
  void ParseText(std::string_view SQLText, std::int32_t SQLLineOffset,
                 std::int32_t SQLColumnOffset);
  // The flags that the statement reads back from its query manager.
  void TakeQueryState();
  // Forgets the prepared statement: its query manager, markers, statement
  // type, table name and BLOB holders.
  void Unprepare();
  void FreeBlobHolders();

  // The remote branches (statement_remote.cpp).
  TMORVATRemoteSession& RemoteSession() const;
  void RemoteCreate();
  // 820; failures are passed over.
  void RemoteFree() noexcept;
  void RemotePrepare(std::string_view SQLText, std::int32_t SQLLineOffset,
                     std::int32_t SQLColumnOffset);
  // The prepare reply after the flags: the markers, then the result or the
  // table name.
  void ReadPrepareReply(TMORVATRemoteSession& Session);
  void ReadParameterTokens(TMORVATRemoteSession& Session);
  void OpenRemoteResult(TMORVATRemoteSession& Session);
  void RemoteExecute(TMORVATCursor*& ResultSet,
                     std::span<const TMORVATFieldDefinition> ParamDefinitions,
                     std::span<const std::uint8_t> RecordBuffer, bool GenPlan,
                     std::string& PlanText, bool SendProgress, bool SendDataLost, bool SendLog,
                     std::span<const TMORVATBlobHolder> BlobHolders);
  void RemoteSaveResult(std::string_view NewDatabaseName, std::string_view NewTableName,
                        bool SendProgress);
  // The callbacks of a running statement: progress (2), abort progress (3,
  // answered), stepped progress (4), log (5) and data lost (6, answered).
  bool ServeCallback(std::uint16_t CallbackType);
  // Frees the unpacked markers, all of them.
  void FreeRemoteTokens() noexcept;
  // Closes and frees the result cursor, then closes its database.
  void CloseRemoteResult() noexcept;

  TMORVATDatabaseManager& FDatabaseManager;
  const bool FRemote;
  std::int32_t FRemoteID = 0;
  std::unique_ptr<TMORVATExprParser> FExpressionParser;
  std::unique_ptr<TMORVATExprVerifier> FExpressionVerifier;
  std::unique_ptr<TMORVATQueryManager> FQueryManager;
  std::int32_t FParametersCount = 0;
  TMORVATObjectList FConstantParameters{/*OwnsObjects=*/false};
  TMORVATStatementType FStatementType = sqlNone;
  double FExecutionTime = 0;
  bool FWantLiveResult = false;
  std::int32_t FMaxNumOfRows = -1;
  bool FIsLiveResult = false;
  bool FInplaceResult = false;
  bool FSelectAllColumns = false;
  std::string FTableName;
  std::int32_t FRowsAffected = 0;
  bool FGeneratePlan = false;
  std::vector<std::string> FPlan;
  bool FPrepared = false;
  // The query manager went through PrepareQuery (not a parse alone).
  bool FQueryPrepared = false;
  bool FReleased = false;
  // GetStatementParameters' BLOB holders and its copies of the values.
  std::unique_ptr<TMORVATBlobHolder[]> FBlobHolders;
  std::int32_t FBlobHolderCount = 0;
  std::vector<TMORVATMemoryPtr> FBlobCopies;
  // A remote SELECT's result: its database, the cursor, and the expression
  // trees of its field mapping (the cursor's fields point to them).
  std::string FRemoteResultDatabaseManagerName;
  TMORVATDatabaseManager* FRemoteResultDatabaseManager = nullptr;
  std::unique_ptr<TMORVATCursor> FRemoteResultCursor;
  std::vector<TMORVATExprTree> FRemoteResultTrees;
};

}  // namespace morvat
