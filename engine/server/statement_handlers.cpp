#include "engine/server/statement_handlers.h"

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/base/field_definition.h"
#include "engine/base/name_helpers.h"
#include "engine/cursor/cursor.h"
#include "engine/expr/expr_token.h"
#include "engine/expr/expr_tree.h"
#include "engine/remote/message_codec.h"
#include "engine/server/cursor_handlers.h"
#include "engine/server/cursor_state.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_manager.h"
#include "engine/server/server_session.h"
#include "engine/server/server_thread.h"
#include "engine/server/session_requests.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/remote_parameters.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/session_manager.h"

namespace morvat {

namespace {

// A statement of a server session: the local statement and the SQL text
// it was last given, for the log lines of its failures.
class TServerStatement : public TMORVATStatementManager {
 public:
  using TMORVATStatementManager::TMORVATStatementManager;
  std::string SQLText;
};

// Puts back the events the statement held before a request put its own, on
// every way out.
class TStatementEventsGuard {
 public:
  explicit TStatementEventsGuard(TMORVATStatementManager& S)
      : FStatement(S),
        FAbortProgress(S.OnAbortProgress),
        FProgress(S.OnProgress),
        FSteppedProgress(S.OnSteppedProgress),
        FDataLost(S.OnDataLost),
        FLog(S.OnLog) {}
  ~TStatementEventsGuard() {
    FStatement.OnAbortProgress = std::move(FAbortProgress);
    FStatement.OnProgress = std::move(FProgress);
    FStatement.OnSteppedProgress = std::move(FSteppedProgress);
    FStatement.OnDataLost = std::move(FDataLost);
    FStatement.OnLog = std::move(FLog);
  }
  TStatementEventsGuard(const TStatementEventsGuard&) = delete;
  TStatementEventsGuard& operator=(const TStatementEventsGuard&) = delete;

 private:
  TMORVATStatementManager& FStatement;
  TMORVATAbortProgressEvent FAbortProgress;
  TMORVATProgressEvent FProgress;
  TMORVATSteppedProgressEvent FSteppedProgress;
  TMORVATDataLostEvent FDataLost;
  TMORVATLogEvent FLog;
};

class TStatementRequest {
 public:
  TStatementRequest(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session,
                    std::string& SQLText)
      : FThread(Thread), FSession(Session), FQ(*Thread.Codec()), FSQLText(SQLText) {}

  void Serve(std::uint16_t Code);

 private:
  [[noreturn]] static void Raise(TMORVATErrorCode Code) { GetEngineManager().RaiseError(Code); }
  std::int64_t Version() const { return FThread.ClientVersion(); }

  // The statement of the handle the request carries: one of the session's,
  // not yet freed. Its SQL text names it in the log from now on.
  TServerStatement& Statement() {
    auto* statement =
        dynamic_cast<TServerStatement*>(FSession.FindStatementManager(FQ.UnpackInteger()));
    if (statement == nullptr || statement->Released()) Raise(ErrInvalidRequest);
    FSQLText = statement->SQLText;
    return *statement;
  }

  void Create();
  void Prepare();
  void Execute();
  void Free();
  void SaveResult();

  // The rights of the session's user on the database of a SELECT's result:
  // those of the configuration for a live result, all for a canned one
  // (which lies in the session's own directory) and on the in-memory
  // database.
  std::uint32_t ResultRights(const TMORVATStatementManager& S, TMORVATCursor& C) const {
    return S.IsLiveResult() ? FSession.ServerRights(C.DatabaseManager()) : AllDatabaseRights;
  }
  void PackIdentity(TMORVATCursor& C);
  void PackFieldDefinitions(TMORVATCursor& C);
  void PackParameterTrees(TMORVATStatementManager& S);
  // The result cursor of a prepared SELECT joins the session's cursors.
  void AddResultCursor(TMORVATCursor& C) {
    if (FSession.FindCursor(C.Handle()) != &C) FSession.AddCursor(&C);
  }
  // The callbacks a run of the statement sends, by its kind and the flags.
  void InstallCallbacks(TMORVATStatementManager& S, bool SendProgress, bool SendDataLost,
                        bool SendLog);
  void Log(std::string_view Text) {
    LogRequest(FThread, lcInformation, leNone, FSession.Handle(), FSession.UserName(), Text);
  }

  TMORVATBaseServerThread& FThread;
  TMORVATServerSession& FSession;
  TMORVATMessageCodec& FQ;
  std::string& FSQLText;
};

void TStatementRequest::Create() {
  TMORVATDatabaseManager* database = FSession.FindDatabase(FQ.UnpackInteger());
  if (database == nullptr) Raise(ErrInvalidRequest);
  auto* statement = new TServerStatement(*database);
  try {
    FSession.AddStatementManager(statement);
  } catch (...) {
    delete statement;
    throw;
  }
  FQ.PackInteger(statement->Handle());
}

void TStatementRequest::PackIdentity(TMORVATCursor& C) {
  FQ.PackInteger(C.Handle());
  FQ.PackString(C.TableName());
  FQ.PackBoolean(C.Exclusive());
  FQ.PackBoolean(C.Temporary());
  FQ.PackBoolean(C.ResultSet());
  FQ.PackBoolean(C.SourceTable());
}

void TStatementRequest::PackFieldDefinitions(TMORVATCursor& C) {
  const std::uint16_t count = C.FieldCount();
  FQ.PackWord(count);
  std::array<std::uint8_t, FieldDefinitionSize> bytes;
  std::vector<std::uint8_t> tree;
  const bool legacy = UsesLegacyTokenTypes(Version());
  for (std::int32_t i = 1; i <= count; ++i) {
    const TMORVATFieldDefinition& definition = C.GetFieldDefinitionByPos(i);
    definition.Store(bytes, TFieldDefinitionImage::AllMembers);
    FQ.Pack(bytes.data(), FieldDefinitionSize);
    if (!definition.ExpressionField) continue;
    const std::int32_t size = PackExprTree(definition.ExpressionTokens, tree, legacy);
    FQ.PackInteger(size);
    FQ.Pack(tree.data(), static_cast<std::uint32_t>(size));
  }
}

void TStatementRequest::PackParameterTrees(TMORVATStatementManager& S) {
  TMORVATObjectList& parameters = S.ConstantParameters();
  std::vector<std::uint8_t> tree;
  for (std::int32_t i = 0; i < parameters.Count(); ++i) {
    auto* node = static_cast<TMORVATExprToken*>(parameters.GetObject(i));
    const std::int32_t size = PackExprTree(node, tree, UsesLegacyTokenTypes(Version()));
    FQ.PackInteger(size);
    FQ.Pack(tree.data(), static_cast<std::uint32_t>(size));
  }
}

void TStatementRequest::Prepare() {
  TServerStatement& S = Statement();
  const std::int32_t length = FQ.UnpackInteger();
  if (length < 0) Raise(ErrInvalidRequest);
  std::vector<std::uint8_t> text;
  FQ.UnpackBytes(text);
  if (text.size() != static_cast<std::size_t>(length)) Raise(ErrUncompressing);
  std::string sql(text.begin(), text.end());
  sql.resize(std::string_view(sql.c_str()).size());
  S.SQLText = sql;
  FSQLText = sql;
  const bool wantLive = FQ.UnpackBoolean();
  const std::int32_t maxRows = FQ.UnpackInteger();
  std::int32_t line = 1;
  std::int32_t column = 1;
  if (Version() >= PrepareOffsetsClientVersion) {
    line = FQ.UnpackInteger();
    column = FQ.UnpackInteger();
    // The parser counts lines and columns on from these through the text:
    // offsets that would pass 2^31-1 on the way are no script's.
    const std::int64_t room =
        std::numeric_limits<std::int32_t>::max() - static_cast<std::int64_t>(sql.size()) - 1;
    if (line > room || column > room) Raise(ErrInvalidRequest);
  }
  S.SetWantLiveResult(wantLive);
  S.SetMaxNumOfRows(maxRows);
  S.PrepareStatement(sql, line, column);

  FQ.PackByte(S.StatementType());
  FQ.PackBoolean(S.IsLiveResult());
  FQ.PackBoolean(S.InPlaceResult());
  FQ.PackBoolean(S.SelectAllColumns());
  if (Version() > LastNoParameterCountVersion) {
    FQ.PackInteger(S.ParametersCount());
    if (Version() > LastNoParameterTreesVersion) PackParameterTrees(S);
  }
  if (S.StatementType() != sqlSelect) {
    FQ.PackString(S.TableName());
    return;
  }
  TMORVATCursor* result = S.ResultCursor();
  if (result == nullptr) Raise(ErrInvalidRequest);
  TMORVATCursor& C = *result;
  const std::uint32_t rights = ResultRights(S, C);
  FQ.PackInteger(static_cast<std::int32_t>(rights));
  if (S.IsLiveResult()) {
    TMORVATDatabaseManager& database = C.DatabaseManager();
    FQ.PackString(database.Name());
    if (Version() >= ResultDatabaseHandleClientVersion) FQ.PackInteger(database.Handle());
    // The description only when the client has none of the table yet.
    const bool first = FirstCursorOnTable(FSession.Cursors(), C);
    AddResultCursor(C);
    PackIdentity(C);
    if (first)
      PackTableDescription(FQ, C, /*Writable=*/(rights & CursorRightsToWrite) != 0, Version());
    PackCursorState(FQ, C);
    FQ.PackByte(C.IndexPos());
    if (!S.SelectAllColumns()) PackFieldDefinitions(C);
    return;
  }
  AddResultCursor(C);
  PackIdentity(C);
  // A canned result's table is new at each preparation.
  PackTableDescription(FQ, C, /*Writable=*/true, Version());
  PackCursorState(FQ, C);
  FQ.PackByte(C.IndexPos());
}

void TStatementRequest::InstallCallbacks(TMORVATStatementManager& S, bool SendProgress,
                                         bool SendDataLost, bool SendLog) {
  TMORVATBaseServerThread& thread = FThread;
  const auto progress = [&thread](std::uint8_t PercentDone) {
    thread.ProgressCallback(PercentDone);
  };
  switch (S.StatementType()) {
    case sqlSelect:
    case sqlInsert:
    case sqlUpdate:
    case sqlDelete:
      if (SendProgress)
        S.OnAbortProgress = [&thread](std::uint8_t PercentDone, bool& Abort) {
          thread.AbortProgressCallback(PercentDone, Abort);
        };
      break;
    case sqlAlterTable:
    case sqlCreateIndex:
      if (SendProgress) S.OnProgress = progress;
      if (SendDataLost)
        S.OnDataLost = [&thread](TDataLossCause Cause, const std::string& ContextInfo,
                                 bool& Continue, bool& StopAsking) {
          thread.DataLostCallback(static_cast<std::uint8_t>(Cause), ContextInfo, Continue,
                                  StopAsking);
        };
      break;
    case sqlOptimizeTable:
    case sqlExportTable:
    case sqlImportTable:
      if (SendProgress) S.OnProgress = progress;
      break;
    case sqlVerifyTable:
    case sqlRepairTable:
    case sqlUpgradeTable:
      if (SendProgress)
        S.OnSteppedProgress = [&thread](const std::string& Step, std::uint8_t PercentDone) {
          thread.SteppedProgressCallback(Step, PercentDone);
        };
      if (SendLog) S.OnLog = [&thread](const std::string& Line) { thread.LogCallback(Line); };
      break;
    default:
      break;
  }
}

void TStatementRequest::Execute() {
  TServerStatement& S = Statement();
  // The parameter set, read whole and checked before the statement sees it;
  // it goes with the request, also when the run fails.
  const TMORVATParameterSet parameters = UnpackParameterSet(FQ);
  const bool generatePlan = Version() >= GeneratePlanClientVersion && FQ.UnpackBoolean();
  const bool sendProgress = FQ.UnpackBoolean();
  const bool sendDataLost = FQ.UnpackBoolean();
  const bool sendLog = FQ.UnpackBoolean();
  TMORVATCursor* result = nullptr;
  std::string plan;
  {
    const TStatementEventsGuard events(S);
    InstallCallbacks(S, sendProgress, sendDataLost, sendLog);
    S.ExecuteStatement(result, parameters.Definitions, parameters.RecordBuffer, generatePlan, plan,
                       /*SendProgress=*/false, /*SendDataLost=*/false, /*SendLog=*/false,
                       parameters.BlobHolders);
  }
  FQ.PackDouble(S.ExecutionTime());
  FQ.PackInteger(S.RowsAffected());
  if (Version() >= GeneratePlanClientVersion && generatePlan) {
    FQ.PackInteger(static_cast<std::int32_t>(plan.size()));
    FQ.Pack(plan.data(), static_cast<std::uint32_t>(plan.size()));
  }
  switch (S.StatementType()) {
    case sqlSelect: {
      TMORVATCursor* cursor = S.ResultCursor();
      if (cursor == nullptr) Raise(ErrInvalidRequest);
      FQ.PackInteger(static_cast<std::int32_t>(ResultRights(S, *cursor)));
      PackCursorState(FQ, *cursor);
      break;
    }
    case sqlStartTransaction: {
      if (Version() < TransactionListClientVersion) break;
      const std::vector<std::string> none;
      const std::vector<std::string>& tables =
          S.QueryManager() != nullptr ? S.QueryManager()->TransactionTables() : none;
      FQ.PackInteger(static_cast<std::int32_t>(tables.size()));
      for (const std::string& table : tables)
        FQ.PackString(table);
      Log((tables.empty() ? "Transaction started [" : "Restricted transaction started [") +
          S.SQLText + "]");
      break;
    }
    case sqlCommit:
      Log("Transaction committed [" + S.SQLText + "]");
      break;
    case sqlRollback:
      Log("Transaction rolled back [" + S.SQLText + "]");
      break;
    default:
      break;
  }
}

void TStatementRequest::Free() {
  TServerStatement& S = Statement();
  // The statement leaves the session's statements, its result cursor the
  // session's cursors, as it goes.
  delete &S;
}

void TStatementRequest::SaveResult() {
  TServerStatement& S = Statement();
  TMORVATDatabaseManager& database = S.DatabaseManager();
  FSession.CheckCreate(database);
  std::string databaseName = FQ.UnpackString();
  // A path in the table's name is dropped: the table lies in the target
  // database.
  const std::string tableName = ReducedTableName(FQ.UnpackString());
  const bool sendProgress = FQ.UnpackBoolean();

  // The target database: a folder below the statement's database's folder
  // (whose rights then govern), else a database of the server by name
  // (empty: the statement's own).
  TMORVATSessionManager& session = *FSession.SessionManager();
  TMORVATDatabaseManager* target = nullptr;
  if (NameIncludesPath(databaseName)) {
    databaseName = ConfineServerFolder(FSession, database, databaseName);
    target = session.OpenDatabase(databaseName, databaseName, false, /*CompareNames=*/false);
  } else {
    const std::string name = databaseName.empty() ? database.Name() : databaseName;
    std::string path;
    session.DoGetPath(name, path);
    target = session.OpenDatabase(name, path, false, /*CompareNames=*/!IsMemoryDatabaseName(name));
  }
  try {
    TMORVATDatabaseManager& rightsDatabase = NameIncludesPath(databaseName) ? database : *target;
    FSession.CheckCreate(rightsDatabase);
    // Replacing a table drops it.
    if (target->TableExists(tableName, /*OpenOnly=*/false, /*IsTemporary=*/false))
      FSession.CheckDrop(rightsDatabase);
  } catch (...) {
    session.CloseDatabase(target);
    throw;
  }
  session.CloseDatabase(target);

  const TStatementEventsGuard events(S);
  if (sendProgress)
    S.OnProgress = [this](std::uint8_t PercentDone) { FThread.ProgressCallback(PercentDone); };
  // Named, the statement's own database is the one checked above: the
  // result cursor's own, a canned result's, is the session's private
  // directory, which no client names.
  S.SaveResultToTable(databaseName.empty() ? database.Name() : databaseName, tableName,
                      sendProgress);
}

void TStatementRequest::Serve(std::uint16_t Code) {
  FQ.SetCode(0);
  FQ.BeginPack();
  switch (Code) {
    case REQUEST_CREATESTMT:
      Create();
      break;
    case REQUEST_PREPARESTMT:
      Prepare();
      break;
    case REQUEST_EXECUTESTMT:
      Execute();
      break;
    case REQUEST_FREESTMT:
      Free();
      break;
    case REQUEST_SAVERESULT:
      SaveResult();
      break;
    default:
      Raise(ErrInvalidRequest);
  }
  FQ.EndPack();
}

}  // namespace

bool IsStatementRequest(std::uint16_t RequestCode) {
  switch (RequestCode) {
    case REQUEST_CREATESTMT:
    case REQUEST_PREPARESTMT:
    case REQUEST_EXECUTESTMT:
    case REQUEST_FREESTMT:
    case REQUEST_SAVERESULT:
      return true;
    default:
      return false;
  }
}

void ServeStatementRequest(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session,
                           std::uint16_t RequestCode, std::string& SQLText) {
  TStatementRequest(Thread, Session, SQLText).Serve(RequestCode);
}

}  // namespace morvat
