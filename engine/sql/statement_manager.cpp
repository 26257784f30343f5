/*
 * Takes one SQL statement from text to result: each prepare parses the text into a query manager
 * made for it, the query manager prepares and runs the query, and its flags, table name, rows and
 * time are copied back into the statement's fields. On a remote session the same entry points
 * branch to requests to the server, with no parser, verifier or query manager on this side. A run
 * or a save needs a completed prepare, and a reset statement refuses both. Unprepare is the common
 * way back to an empty statement: a new parse, a failed prepare and Reset all go through it.
 */
#include "engine/sql/statement_manager.h"

#include <exception>
#include <utility>

#include "engine/base/error_codes.h"
#include "engine/expr/expr_parser.h"
#include "engine/expr/expr_verifier.h"
#include "engine/sql/parameter_definitions.h"
#include "engine/sql/query_manager.h"
#include "engine/storage/database_events.h"
#include "engine/storage/session_manager.h"

namespace morvat {

TMORVATStatementManager::TMORVATStatementManager(TMORVATDatabaseManager& Owner)
    : FDatabaseManager(Owner), FRemote(Owner.IsRemote()) {
  if (FRemote) {
    RemoteCreate();
  } else {
    FExpressionParser = std::make_unique<TMORVATExprParser>(this);
    FExpressionVerifier = std::make_unique<TMORVATExprVerifier>(this);
  }
  // C++ runs no destructor for an object whose constructor throws, so a failed listing has to free
  // the server's statement here. The parser and verifier go by themselves with their unique_ptr
  // members.
  try {
    FDatabaseManager.AddStatementManager(this);
  } catch (...) {
    if (FRemote) RemoteFree();
    throw;
  }
}

TMORVATStatementManager::~TMORVATStatementManager() {
  try {
    FDatabaseManager.RemoveStatementManager(this);
  } catch (const std::exception&) {
    // The host's handler of the removal failed; the statement goes all the same.
  }
  Reset();
}

void TMORVATStatementManager::SetEventHandlers(const TMORVATDatabaseEventHandlers& Handlers) {
  ReplaceInstalledEvent(OnAbortProgress, Handlers.AbortProgress);
  ReplaceInstalledEvent(OnProgress, Handlers.Progress);
  ReplaceInstalledEvent(OnSteppedProgress, Handlers.SteppedProgress);
  ReplaceInstalledEvent(OnDataLost, Handlers.DataLost);
  ReplaceInstalledEvent(OnLog, Handlers.Log);
}

void TMORVATStatementManager::Reset() {
  // The database resets its statements and may free them later: a second
  // Reset finds nothing left.
  if (FRemote && !FReleased) RemoteFree();
  FReleased = true;
  // Unprepare runs while the parser still exists, since it has to clear the parser's pointer to
  // the query manager before the query manager is destroyed.
  Unprepare();
  FExpressionParser.reset();
  FExpressionVerifier.reset();
  FPlan.clear();
}

void TMORVATStatementManager::Unprepare() {
  FPrepared = false;
  FQueryPrepared = false;
  // The markers belong to the trees of the query manager; a remote
  // statement's are its own copies.
  if (FRemote) {
    FreeRemoteTokens();
    CloseRemoteResult();
  }
  // The list does not own its markers, so this drops pointers and frees nothing. It comes before
  // the query manager goes, because the trees take the markers with them.
  FConstantParameters.Clear();
  FParametersCount = 0;
  FreeBlobHolders();
  // The parser forgets the query it was parsing into before that goes.
  if (FExpressionParser != nullptr) FExpressionParser->SetObjectContext(nullptr);
  FQueryManager.reset();
  FStatementType = sqlNone;
  FTableName.clear();
  FIsLiveResult = false;
  FInplaceResult = false;
  FSelectAllColumns = false;
}

void TMORVATStatementManager::FreeBlobHolders() {
  // The pointers that GetStatementParameters handed out lead into this array and are dead from
  // here on, so the caller has to fetch them again after each prepare.
  FBlobHolders.reset();
  FBlobHolderCount = 0;
  FBlobCopies.clear();
}

// The caller owns the new query manager. FQueryManager is left as it is, so the statement's own
// query and flags do not change.
std::unique_ptr<TMORVATQueryServices> TMORVATStatementManager::CreateQueryManager() {
  return std::make_unique<TMORVATQueryManager>(*this);
}

TMORVATSessionManager& TMORVATStatementManager::SessionManager() const {
  return FDatabaseManager.SessionManager();
}

std::string TMORVATStatementManager::ProperDatabaseName() const {
  return FDatabaseManager.ProperDatabaseName();
}

std::uint8_t TMORVATStatementManager::ProgressPercent() const {
  return SessionManager().ProgressPercent();
}

TMORVATCursor* TMORVATStatementManager::ResultCursor() const {
  if (FRemote) return FRemoteResultCursor.get();
  return FQueryManager != nullptr ? FQueryManager->ResultCursor() : nullptr;
}

std::int32_t TMORVATStatementManager::LocaleID() const {
  // The type is tested first because table and index statements have a cursor in the query manager
  // too (see TakeQueryState), and that one is no SELECT result.
  if (FStatementType != sqlSelect) return 0;
  const TMORVATCursor* cursor = ResultCursor();
  return cursor != nullptr ? cursor->LocaleID() : 0;
}

void TMORVATStatementManager::SetMaxNumOfRows(std::int32_t Value) {
  FMaxNumOfRows = Value;
  if (FQueryManager != nullptr) FQueryManager->SetMaxNumOfRows(Value);
}

// Must not return: CheckNotReleased and the other callers go straight on into the code they guard.
void TMORVATStatementManager::ExecuteError(std::string_view ErrorMessage) const {
  GetEngineManager().RaiseError(ErrSQLExecution, {.DatabaseName = ProperDatabaseName(),
                                                  .Message = std::string(ErrorMessage)});
}

void TMORVATStatementManager::CheckNotReleased() const {
  if (FReleased) ExecuteError("The statement has been reset and can only be freed");
}

void TMORVATStatementManager::AddConstantParameter(TMORVATExprToken& Node) {
  // Counted before adding: with 1023 markers one more goes in, with 1024 the error is raised at
  // the new marker and the list does not grow.
  if (FConstantParameters.Count() >= MaxStatementParameters)
    FExpressionVerifier->GeneralError(Node.Line(), Node.Column(), MaxParametersExceeded);
  FConstantParameters.Add(&Node);
}

void TMORVATStatementManager::CheckPrepared() const {
  // Released is tested first, so that a reset statement gives its own message although Reset has
  // cleared FPrepared as well. The null test below lets a remote statement pass, which has no
  // query manager.
  CheckNotReleased();
  if (!FPrepared || (FQueryManager != nullptr && FQueryManager->JoinTreeDamaged()))
    ExecuteError("The statement is not prepared");
}

// ---------------------------------------------------------------------------
// Preparing and running

void TMORVATStatementManager::ParseText(std::string_view SQLText, std::int32_t SQLLineOffset,
                                        std::int32_t SQLColumnOffset) {
  // Has to come before the parser and verifier are dereferenced below, because Reset has freed
  // both.
  CheckNotReleased();
  // Each prepare parses into a query manager of its own: the previous
  // statement, its tables and its markers go first.
  Unprepare();
  FQueryManager = std::make_unique<TMORVATQueryManager>(*this);
  const std::string databaseName = ProperDatabaseName();
  TMORVATExprParser& parser = *FExpressionParser;
  parser.SetErrorCode(ErrSQLParse);
  parser.SetErrorDBName(databaseName);
  parser.SetErrorTableName({});
  parser.SetErrorContext("SQL statement");
  parser.SetObjectContext(FQueryManager.get());
  parser.SetExpression(SQLText, SQLLineOffset, SQLColumnOffset);
  TMORVATExprVerifier& verifier = *FExpressionVerifier;
  verifier.SetErrorCode(ErrSQLParse);
  verifier.SetErrorDBName(databaseName);
  verifier.SetErrorTableName({});
  verifier.SetErrorContext("SQL statement");
  parser.NextToken();

  FQueryManager->ParseQuery(nullptr);
  FStatementType = FQueryManager->QueryType();
  // The kind of statement is known once the text is parsed, so the wishes are handed over here.
  // With a row limit of 10 a SELECT gets 10, while an UPDATE gets -1 and is not cut short.
  if (FStatementType == sqlSelect) {
    FQueryManager->SetWantLiveResult(FWantLiveResult);
    FQueryManager->SetMaxNumOfRows(FMaxNumOfRows);
  } else {
    FQueryManager->SetWantLiveResult(true);
    FQueryManager->SetMaxNumOfRows(-1);
  }
}

void TMORVATStatementManager::TakeQueryState() {
  FIsLiveResult = FQueryManager->IsLiveResult();
  FInplaceResult = FQueryManager->InPlaceResult();
  FSelectAllColumns = FQueryManager->SelectAllColumns();
  FParametersCount = FConstantParameters.Count();
  // The table the statement changes: INSERT's, UPDATE's and DELETE's first
  // table; the table and index statements' target, on which the query made
  // its cursor.
  FTableName.clear();
  // Both range tests rest on the order of the TMORVATStatementType values: a kind added between
  // sqlInsert and sqlDelete, or between sqlCreateTable and sqlDropIndex, falls into that branch.
  if (FStatementType >= sqlInsert && FStatementType <= sqlDelete) {
    if (const TMORVATSourceTable* target = FQueryManager->MasterSourceTable())
      FTableName = target->TableName();
  } else if (FStatementType >= sqlCreateTable && FStatementType <= sqlDropIndex) {
    if (const TMORVATCursor* cursor = FQueryManager->ResultCursor())
      FTableName = cursor->TableName();
  }
}

void TMORVATStatementManager::PrepareStatement(std::string_view SQLText, std::int32_t SQLLineOffset,
                                               std::int32_t SQLColumnOffset) {
  try {
    if (FRemote) {
      RemotePrepare(SQLText, SQLLineOffset, SQLColumnOffset);
      // FQueryPrepared is left alone here: ExecuteStatement hands a remote statement on before it
      // looks at that flag.
      FPrepared = true;
      return;
    }
    ParseText(SQLText, SQLLineOffset, SQLColumnOffset);
    FQueryManager->PrepareQuery();
    TakeQueryState();
  } catch (...) {
    Unprepare();
    throw;
  }
  FPrepared = true;
  FQueryPrepared = true;
}

void TMORVATStatementManager::ParseStatement(std::string_view SQLText, std::int32_t SQLLineOffset,
                                             std::int32_t SQLColumnOffset) {
  try {
    ParseText(SQLText, SQLLineOffset, SQLColumnOffset);
    TakeQueryState();
  } catch (...) {
    Unprepare();
    throw;
  }
  // FQueryPrepared stays false from the Unprepare inside ParseText, which is how ExecuteStatement
  // tells a parsed statement from a fully prepared one.
  FPrepared = true;
}

void TMORVATStatementManager::ExecuteStatement(
    TMORVATCursor*& ResultSet, std::span<const TMORVATFieldDefinition> ParamDefinitions,
    std::span<const std::uint8_t> RecordBuffer, bool GenPlan, std::string& PlanText,
    bool SendProgress, bool SendDataLost, bool SendLog,
    std::span<const TMORVATBlobHolder> BlobHolders) {
  CheckPrepared();
  // Cleared before the parameters are checked, so a caller whose parameters are refused holds nil
  // and not an old cursor.
  ResultSet = nullptr;
  FGeneratePlan = GenPlan;
  FPlan.clear();
  if (FRemote)
    return RemoteExecute(ResultSet, ParamDefinitions, RecordBuffer, GenPlan, PlanText,
                         SendProgress, SendDataLost, SendLog, BlobHolders);
  if (!ParamDefinitions.empty())
    SetStatementParameters(ParamDefinitions, RecordBuffer, BlobHolders);
  if (!FQueryPrepared) ExecuteError("The statement is only parsed and cannot be executed");
  try {
    FQueryManager->ExecuteQuery(ResultSet);
  } catch (...) {
    // A data change that failed part-way reports the rows that stay.
    FRowsAffected = FQueryManager->RowsAffected();
    throw;
  }
  FExecutionTime = FQueryManager->ExecutionTime();
  FRowsAffected = FQueryManager->RowsAffected();
  GetEngineManager().SQLTrigger(&SessionManager(), &FDatabaseManager, FStatementType,
                                FExpressionParser->Expression(), FExecutionTime, FRowsAffected);
  // Emptied even when no plan is wanted, so no text of an earlier run remains. Each plan entry,
  // the last one too, ends with CR LF.
  PlanText.clear();
  if (!FGeneratePlan) return;
  for (const std::string& line : FPlan)
    PlanText += line + "\r\n";
}

bool TMORVATStatementManager::RunsAgainAsPrepared() const {
  // Answers false for a remote statement, which has no query manager, and for one that was only
  // parsed.
  return !FReleased && FPrepared && FQueryPrepared && FQueryManager != nullptr &&
         FQueryManager->InsertsConstantValues();
}

void TMORVATStatementManager::SaveResultToTable(std::string_view NewDatabaseName,
                                                std::string_view NewTableName, bool SendProgress) {
  // A run leaves FPrepared set, so a save after it passes this check. The check does not ask
  // whether the statement has run.
  CheckPrepared();
  if (FRemote) return RemoteSaveResult(NewDatabaseName, NewTableName, SendProgress);
  FQueryManager->SaveResultToTable(NewDatabaseName, NewTableName, SendProgress);
}

}  // namespace morvat
