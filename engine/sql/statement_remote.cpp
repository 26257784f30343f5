// The statement of a remote session: every operation is a request to the
// server's statement, and a SELECT's result is a cursor over the server's
// result cursor.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/cursor/cursor.h"
#include "engine/expr/expr_tree.h"
#include "engine/sql/remote_parameters.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/remote_request.h"
#include "engine/storage/session_manager.h"

namespace morvat {

namespace {

// Server versions from which the requests and replies carry more: the
// table name of a prepare (4.01), the parameter count (above 4.03), the
// transaction's table list (4.06), the line and column offsets (4.09), the
// plan flag and text (4.11), a live result database's handle (4.24) and
// the parameters' packed markers (above 4.46). Servers up to 4.05 number
// the token kinds the old way.
constexpr std::int64_t TableNameVersion = 40100;
constexpr std::int64_t ParameterCountVersion = 40300;
constexpr std::int64_t TransactionTablesVersion = 40600;
constexpr std::int64_t OffsetsVersion = 40900;
constexpr std::int64_t PlanVersion = 41100;
constexpr std::int64_t ResultDatabaseHandleVersion = 42400;
constexpr std::int64_t ParameterTokensVersion = 44600;
constexpr std::int64_t LegacyTokenTypesVersion = 40500;

// The database that holds a remote result table.
constexpr char RemoteQueryDatabaseName[] = "Remote_Query";

// The callbacks of a running statement.
constexpr std::uint16_t CallbackProgress = 2;
constexpr std::uint16_t CallbackAbortProgress = 3;
constexpr std::uint16_t CallbackSteppedProgress = 4;
constexpr std::uint16_t CallbackLog = 5;
constexpr std::uint16_t CallbackDataLost = 6;

// The bytes of an item's length in a reply.
constexpr std::int32_t ItemLength = 4;

std::uint8_t Percent(std::uint16_t Value) {
  return static_cast<std::uint8_t>(std::min<std::uint16_t>(Value, 100));
}

[[noreturn]] void RaiseInvalid(TMORVATRemoteSession& Session) {
  GetEngineManager().RaiseError(ErrInvalidRequest, {.RemoteName = Session.GetRemoteLocation()});
}

[[noreturn]] void RaiseDamaged(TMORVATRemoteSession& Session) {
  GetEngineManager().RaiseError(ErrUncompressing, {.RemoteName = Session.GetRemoteLocation()});
}

// A count of items that follow in the reply, each at least an item length:
// 11308 when it is negative or above Limit, 15002 when the reply cannot
// hold that many.
std::int32_t ReplyCount(TMORVATRemoteSession& Session, std::int32_t Limit) {
  const std::int32_t count = Session.UnpackInteger();
  if (count < 0 || count > Limit) RaiseInvalid(Session);
  if (count > Session.RemainingReplySize() / ItemLength) RaiseDamaged(Session);
  return count;
}

}  // namespace

TMORVATRemoteSession& TMORVATStatementManager::RemoteSession() const {
  TMORVATRemoteSession* session = SessionManager().RemoteSession();
  if (session == nullptr) GetEngineManager().RaiseError(ErrConnectFailed);
  return *session;
}

std::int64_t TMORVATStatementManager::RemoteEngineVersion() const {
  return FRemote ? RemoteSession().RemoteEngineVersion() : 0;
}

void TMORVATStatementManager::RemoteCreate() {
  TMORVATRemoteRequest request(RemoteSession(), REQUEST_CREATESTMT);
  TMORVATRemoteSession& session = request.Session();
  session.PackInteger(FDatabaseManager.RemoteID());
  request.Exchange();
  FRemoteID = session.UnpackInteger();
}

void TMORVATStatementManager::RemoteFree() noexcept {
  try {
    TMORVATRemoteRequest request(RemoteSession(), REQUEST_FREESTMT);
    request.Session().PackInteger(FRemoteID);
    request.Exchange();
  } catch (...) {
    // The server frees its statements with the session.
  }
}

void TMORVATStatementManager::FreeRemoteTokens() noexcept {
  // Every marker unpacked so far, however many the reply announced.
  for (std::int32_t i = FConstantParameters.Count() - 1; i >= 0; --i) {
    auto* token = static_cast<TMORVATExprToken*>(FConstantParameters.GetObject(i));
    FreeExprTree(token);
  }
  FConstantParameters.Clear();
  FParametersCount = 0;
}

void TMORVATStatementManager::CloseRemoteResult() noexcept {
  if (FRemoteResultCursor != nullptr) {
    try {
      FRemoteResultCursor->CloseCursor(/*FreeIfTemporary=*/false);
    } catch (...) {
      // A result cursor's close sends nothing; its local state goes anyway.
    }
    FRemoteResultCursor.reset();
  }
  FRemoteResultTrees.clear();
  if (FRemoteResultDatabaseManager != nullptr) {
    try {
      SessionManager().CloseDatabase(FRemoteResultDatabaseManager);
    } catch (...) {
      // The database's own reset recorded its failure.
    }
    FRemoteResultDatabaseManager = nullptr;
  }
  FRemoteResultDatabaseManagerName.clear();
}

// ---------------------------------------------------------------------------
// Prepare (800)

void TMORVATStatementManager::RemotePrepare(std::string_view SQLText, std::int32_t SQLLineOffset,
                                            std::int32_t SQLColumnOffset) {
  CheckNotReleased();
  Unprepare();
  // The text up to its first zero byte, as the server takes it.
  SQLText = SQLText.substr(0, SQLText.find('\0'));
  TMORVATRemoteRequest request(RemoteSession(), REQUEST_PREPARESTMT);
  TMORVATRemoteSession& session = request.Session();
  session.PackInteger(FRemoteID);
  session.PackInteger(static_cast<std::int32_t>(SQLText.size()));
  session.Pack(SQLText.data(), static_cast<std::uint32_t>(SQLText.size()));
  session.PackBoolean(FWantLiveResult);
  session.PackInteger(FMaxNumOfRows);
  if (session.RemoteEngineVersion() >= OffsetsVersion) {
    session.PackInteger(SQLLineOffset);
    session.PackInteger(SQLColumnOffset);
  }
  request.Exchange();
  const std::uint8_t kind = session.UnpackByte();
  if (kind > sqlCommit) RaiseInvalid(session);
  FStatementType = static_cast<TMORVATStatementType>(kind);
  FIsLiveResult = session.UnpackBoolean();
  FInplaceResult = session.UnpackBoolean();
  FSelectAllColumns = session.UnpackBoolean();
  ReadPrepareReply(session);
}

void TMORVATStatementManager::ReadPrepareReply(TMORVATRemoteSession& Session) {
  const std::int64_t version = Session.RemoteEngineVersion();
  if (version > ParameterCountVersion) {
    if (version > ParameterTokensVersion) {
      ReadParameterTokens(Session);
    } else {
      const std::int32_t count = Session.UnpackInteger();
      if (count < 0 || count > MaxStatementParameters) RaiseInvalid(Session);
      FParametersCount = count;
    }
  }
  if (FStatementType == sqlSelect) {
    OpenRemoteResult(Session);
  } else if (version >= TableNameVersion) {
    FTableName = Session.UnpackString();
  }
}

void TMORVATStatementManager::ReadParameterTokens(TMORVATRemoteSession& Session) {
  const bool legacy = Session.RemoteEngineVersion() <= LegacyTokenTypesVersion;
  // Each marker is two items: its size and the packed tree.
  const std::int32_t count = Session.UnpackInteger();
  if (count < 0 || count > MaxStatementParameters) RaiseInvalid(Session);
  std::vector<std::uint8_t> bytes;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t size = Session.UnpackInteger();
    if (size < 0) RaiseInvalid(Session);
    if (size > Session.RemainingReplySize() - ItemLength) RaiseDamaged(Session);
    bytes.resize(static_cast<std::size_t>(size));
    if (Session.Unpack(bytes.data(), static_cast<std::uint32_t>(size)) !=
        static_cast<std::uint32_t>(size))
      RaiseDamaged(Session);
    TMORVATExprToken* token = nullptr;
    UnpackExprTree(size > 0 ? bytes.data() : nullptr, size, token, legacy);
    if (token == nullptr) RaiseInvalid(Session);
    FConstantParameters.Add(token);
    // The count follows the markers held, which a failure frees.
    FParametersCount = FConstantParameters.Count();
  }
}

void TMORVATStatementManager::OpenRemoteResult(TMORVATRemoteSession& Session) {
  // The result cursor's rights, which the client does not use.
  Session.UnpackInteger();
  std::string databaseName = RemoteQueryDatabaseName;
  std::int32_t databaseID = 0;
  if (FIsLiveResult) {
    databaseName = Session.UnpackString();
    if (Session.RemoteEngineVersion() >= ResultDatabaseHandleVersion)
      databaseID = Session.UnpackInteger();
  }
  FRemoteResultDatabaseManager = SessionManager().OpenResultDatabase(databaseName, databaseID);
  FRemoteResultDatabaseManagerName = databaseName;
  FRemoteResultCursor = std::make_unique<TMORVATCursor>(*FRemoteResultDatabaseManager);
  FRemoteResultCursor->RemoteOpenResult(
      /*ReadFields=*/FIsLiveResult && !FSelectAllColumns,
      /*DefaultFields=*/FIsLiveResult && FSelectAllColumns,
      /*LegacyTokenTypes=*/Session.RemoteEngineVersion() <= LegacyTokenTypesVersion,
      FRemoteResultTrees);
}

// ---------------------------------------------------------------------------
// Execute (810)

bool TMORVATStatementManager::ServeCallback(std::uint16_t CallbackType) {
  TMORVATRemoteSession& session = RemoteSession();
  switch (CallbackType) {
    case CallbackProgress: {
      const std::uint16_t percent = session.UnpackWord();
      if (OnProgress) OnProgress(Percent(percent));
      return true;
    }
    case CallbackAbortProgress: {
      const std::uint16_t percent = session.UnpackWord();
      // Without a handler the server's own flag goes back.
      bool abort = session.UnpackBoolean();
      if (OnAbortProgress) OnAbortProgress(Percent(percent), abort);
      session.AnswerCallback([&] { session.PackBoolean(abort); });
      return true;
    }
    case CallbackSteppedProgress: {
      const std::string step = session.UnpackString();
      const std::uint16_t percent = session.UnpackWord();
      if (OnSteppedProgress) OnSteppedProgress(step, Percent(percent));
      return true;
    }
    case CallbackLog: {
      const std::string message = session.UnpackString();
      if (OnLog) OnLog(message);
      return true;
    }
    case CallbackDataLost: {
      const std::uint8_t cause = session.UnpackByte();
      const std::string context = session.UnpackString();
      bool proceed = session.UnpackBoolean();
      bool stopAsking = session.UnpackBoolean();
      if (OnDataLost)
        OnDataLost(static_cast<TDataLossCause>(cause), context, proceed, stopAsking);
      session.AnswerCallback([&] {
        session.PackBoolean(proceed);
        session.PackBoolean(stopAsking);
      });
      return true;
    }
    default:
      // The session answers the others as a handler without them would.
      return false;
  }
}

void TMORVATStatementManager::RemoteExecute(
    TMORVATCursor*& ResultSet, std::span<const TMORVATFieldDefinition> ParamDefinitions,
    std::span<const std::uint8_t> RecordBuffer, bool GenPlan, std::string& PlanText,
    bool SendProgress, bool SendDataLost, bool SendLog,
    std::span<const TMORVATBlobHolder> BlobHolders) {
  PlanText.clear();
  std::vector<std::string> transactionTables;
  {
    TMORVATRemoteRequest request(RemoteSession(), REQUEST_EXECUTESTMT);
    TMORVATRemoteSession& session = request.Session();
    const std::int64_t version = session.RemoteEngineVersion();
    session.PackInteger(FRemoteID);
    PackParameterSet(session, ParamDefinitions, RecordBuffer, BlobHolders);
    if (version >= PlanVersion) session.PackBoolean(GenPlan);
    session.PackBoolean(SendProgress);
    session.PackBoolean(SendDataLost);
    session.PackBoolean(SendLog);
    request.Exchange([this](std::uint16_t CallbackType) { return ServeCallback(CallbackType); });
    FExecutionTime = session.UnpackDouble();
    FRowsAffected = session.UnpackInteger();
    if (version >= PlanVersion && GenPlan) {
      session.UnpackInteger();
      PlanText = session.UnpackString();
    }
    if (FStatementType == sqlSelect) {
      // The result database's rights, which the client does not use.
      session.UnpackInteger();
      if (FRemoteResultCursor != nullptr) {
        FRemoteResultCursor->RemoteTakeRunState();
        ResultSet = FRemoteResultCursor.get();
      }
    } else if (FStatementType == sqlStartTransaction && version >= TransactionTablesVersion) {
      const std::int32_t count = ReplyCount(session, std::numeric_limits<std::int32_t>::max());
      for (std::int32_t i = 0; i < count; ++i)
        transactionTables.push_back(session.UnpackString());
    }
  }
  // The client's database follows the server's transaction, with no
  // request of its own.
  if (FStatementType == sqlStartTransaction)
    FDatabaseManager.FollowRemoteTransaction(TransactionStarted, transactionTables);
  else if (FStatementType == sqlCommit)
    FDatabaseManager.FollowRemoteTransaction(TransactionCommitted, {});
  else if (FStatementType == sqlRollback)
    FDatabaseManager.FollowRemoteTransaction(TransactionRolledBack, {});
}

// ---------------------------------------------------------------------------
// Save result (830)

void TMORVATStatementManager::RemoteSaveResult(std::string_view NewDatabaseName,
                                               std::string_view NewTableName, bool SendProgress) {
  TMORVATRemoteRequest request(RemoteSession(), REQUEST_SAVERESULT);
  TMORVATRemoteSession& session = request.Session();
  session.PackInteger(FRemoteID);
  session.PackString(NewDatabaseName);
  session.PackString(NewTableName);
  session.PackBoolean(SendProgress);
  request.Exchange([this](std::uint16_t CallbackType) { return ServeCallback(CallbackType); });
}

}  // namespace morvat
