// The query component: the script scanned statement by statement, each run
// through a statement manager of its own, a final SELECT opened as the
// dataset.

#include "engine/components/query_component.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/base/run_then_release.h"
#include "engine/components/component_messages.h"
#include "engine/components/engine_instance.h"
#include "engine/components/engine_text.h"
#include "engine/sql/statement_manager.h"
#include "engine/sql/statement_types.h"
#include "platform/dataset/errors.h"
#include "platform/dataset/fields.h"

namespace morvat {

using namespace dataset;

namespace {

// Turns a script of SQL statements into runs on the engine and, when the last one yields a cursor,
// into an open dataset. A change of the SQL scans the first statement into FText and FParams; a
// run then prepares, binds and executes it and scans on until the script is used up. FPosition
// marks where scanning goes on, and FSavedPosition where the current statement began. Open,
// through CreateCursor, and ExecSQL both end in RunScript. The statement handle lives only while a
// database flag is held, so it is released before the last flag is cleared.
bool IsQueryDataStatement(TMORVATStatementType Kind) {
  return Kind == sqlSelect || Kind == sqlInsert || Kind == sqlUpdate || Kind == sqlDelete;
}

bool IsBlankStatement(std::u16string_view Text) {
  // Empty text falls through the loop and counts as blank too.
  for (const char16_t c : Text)
    if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n') return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The master link

void TMORVATQueryDataLink::ActiveChanged() {
  // This may also arrive when the master closes. RefreshParams checks the master itself and then
  // leaves the query as it is.
  if (FQuery->Active()) FQuery->RefreshParams();
}

void TMORVATQueryDataLink::RecordChanged(TField* Field) {
  // A null field means the whole record changed. A change to a single master field does not run
  // the query again.
  if (Field == nullptr && FQuery->Active()) FQuery->RefreshParams();
}

void TMORVATQueryDataLink::CheckBrowseMode() {
  if (FQuery->Active()) FQuery->CheckBrowseMode();
}

TDataSet* TMORVATQueryDataLink::GetDetailDataSet() const {
  return FQuery;
}

// ---------------------------------------------------------------------------
// Life

TMORVATQuery::TMORVATQuery(TComponent* AOwner)
    : TMORVATDBDataSet(AOwner), FParams(this), FDataLink(this) {
  // Edits made directly on the list returned by SQL() reach SQLChanged through this handler, so
  // they need no call to SetSQL.
  FSQL.OnChange = [this](rtl::TWideStringList&) { SQLChanged(this); };
}

TMORVATQuery::~TMORVATQuery() {
  try {
    Close();
  } catch (...) {
    // A destructor reports nothing.
  }
  FreeStatement();
  // The handler captures this query, so it is taken off before the members are destroyed.
  FSQL.OnChange = nullptr;
}

std::u16string TMORVATQuery::EngineVersion() const {
  return EngineVersionText;
}

// ---------------------------------------------------------------------------
// The script

void TMORVATQuery::SetSQL(const rtl::TStrings& Value) {
  // Texts of different lengths differ: a long script is not joined twice to
  // learn that.
  const auto textSize = [](const rtl::TStrings& Lines) {
    std::size_t size = 0;
    for (int i = 0; i < Lines.Count(); ++i)
      size += Lines.Strings(i).size() + Lines.LineBreak().size();
    return size;
  };
  // Equal text returns before Close, so assigning the same script leaves an open or prepared query
  // untouched.
  if (textSize(Value) == textSize(FSQL) && Value.Text() == FSQL.Text()) return;
  Close();
  SetPrepared(false);
  // Assign fires OnChange, and SQLChanged does the scanning. The old statement is closed and
  // released first, while the old text is still in place.
  FSQL.Assign(Value);
}

// In the designer the parameters are rebuilt even when ParamCheck is off.
bool TMORVATQuery::RebuildParams() const {
  return FParamCheck || (ComponentState() & csDesigning) != 0;
}

void TMORVATQuery::SQLChanged(TObject*) {
  FScript = FSQL.Text();
  FPosition = {};
  if (Loading()) {
    // While loading, the statement is scanned but Params are left alone, so that stored parameters
    // survive the setting of the SQL.
    ScanNextStatement(false);
  } else {
    Close();
    SetPrepared(false);
    ScanNextStatement(RebuildParams());
    DataEvent(dePropertyChange, 0);
  }
  if (OnSQLChanged) OnSQLChanged(this);
}

// Works in up to two passes. The first finds the statement's end and its text without touching
// Params; the second, run only if the parameters have to be made anew, goes back and collects
// them.
void TMORVATQuery::ScanNextStatement(bool Rebuild) {
  // Kept for two uses: the second pass below starts here again, and RunScript returns here to
  // retry a failed statement.
  FSavedPosition = FPosition;
  const std::u16string& script = FScript;
  TMORVATParams scratch;
  scratch.ScanStatement(script, FPosition.Pos, FText, false, FPosition.LastColumn,
                        FPosition.LastLine, FPosition.Column, FPosition.Line);
  if (!Rebuild) return;
  // The statement's text as written, its markers' names with it.
  const std::size_t from =
      std::min(script.size(), static_cast<std::size_t>(std::max(1, FSavedPosition.Pos) - 1));
  const std::size_t to =
      std::min(script.size(), static_cast<std::size_t>(std::max(1, FPosition.Pos) - 1));
  // Positions count from 1 and string offsets from 0. A scan that moves Pos from 1 to 10 gives
  // offsets 0 to 9, so the view covers nine characters. The clamping above keeps both ends inside
  // the script.
  const std::u16string_view source(script.data() + from, to > from ? to - from : 0);
  // Scripts that repeat a statement save the second pass here. FText and FPosition are already
  // right from the first one.
  if (source == FScannedSource && ParamsStandForRescan()) return;
  FPosition = FSavedPosition;
  TMORVATParams fresh;
  fresh.ScanStatement(script, FPosition.Pos, FText, true, FPosition.LastColumn, FPosition.LastLine,
                      FPosition.Column, FPosition.Line);
  // Values are taken over from the old parameters before those are replaced; in the other order
  // what the caller had set would be lost.
  fresh.AssignValues(FParams);
  FParams.Assign(&fresh);
  FScannedSource = source;
  // The names are recorded apart from Params because callers can change Params later, and
  // ParamsStandForRescan has to notice that.
  FScannedNames.clear();
  for (int i = 0; i < FParams.Count(); ++i)
    FScannedNames.push_back(FParams.Item(i)->Name());
}

bool TMORVATQuery::ParamsStandForRescan() const {
  // Params made again from the text scanned last would be Params as they
  // are: each parameter made anew takes the name, type, value and bound
  // mark of the one of its name. That holds when Params still are the
  // parameters made then, each name once (a repeated name shares one
  // value), and none holds a value without a type (which would take the
  // value's type).
  if (FParams.Count() != static_cast<int>(FScannedNames.size())) return false;
  // The views point into FScannedNames, which does not change during the loop.
  std::unordered_set<std::u16string_view> names;
  for (int i = 0; i < FParams.Count(); ++i) {
    const TMORVATParam& param = *FParams.Item(i);
    const std::u16string& name = FScannedNames[static_cast<std::size_t>(i)];
    if (param.Name() != name) return false;
    if (param.DataType() == ftUnknown && !param.IsNull()) return false;
    // A text such as "a = :k OR b = :k" yields the name k twice. The second insert fails, and the
    // parameters are built again.
    if (!names.insert(name).second) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Settings

void TMORVATQuery::SetMaxRowCount(std::int32_t Value) {
  FMaxRowCount = Value;
  // A statement prepared earlier took its limit at preparation, so it has to be told. Without one,
  // PrepareStatement passes the field on later.
  if (FStmtHandle != nullptr) FStmtHandle->SetMaxNumOfRows(Value);
}

void TMORVATQuery::SetReadOnly(bool Value) {
  CheckInactive();
  FReadOnly = Value;
}

bool TMORVATQuery::GetCanModify() {
  return TMORVATDBDataSet::GetCanModify() && !FReadOnly;
}

void TMORVATQuery::SetDataSource(TDataSource* Value) {
  if (Value == FDataLink.DataSource()) return;
  // Checked before the link is changed, so a refused source leaves the present one in place. Null
  // passes and detaches the query.
  if (Value != nullptr && Value->IsLinkedTo(this))
    DatabaseError(dataset::messages::CircularDataLink, this);
  FDataLink.SetDataSource(Value);
}

void TMORVATQuery::GetDetailLinkFields(std::vector<TField*>& MasterFields,
                                       std::vector<TField*>& DetailFields) {
  MasterFields.clear();
  DetailFields.clear();
  TDataSet* master = FDataLink.DataSet();
  if (master == nullptr) return;
  for (int i = 0; i < FParams.Count(); ++i) {
    TField* field = master->FindField(FParams.Item(i)->Name());
    if (field == nullptr) continue;
    MasterFields.push_back(field);
    // The master's field is listed even if the result has no field of that name, so the two lists
    // can differ in length and must not be paired by index without care.
    if (TField* own = FindField(FParams.Item(i)->Name())) DetailFields.push_back(own);
  }
}

void TMORVATQuery::RefreshParams() {
  DisableControls();
  // The first argument is the release and the second the work, so the controls disabled above are
  // enabled again even if reopening fails.
  RunThenRelease([this] { EnableControls(); },
                 [this] {
                   TDataSet* master = FDataLink.DataSet();
                   if (master == nullptr || !master->Active() || master->State() == dsSetKey)
                     return;
                   Close();
                   // Opening runs the script again, and TakeMasterValues picks up the master's new
                   // values on the way.
                   Open();
                 });
}

// ---------------------------------------------------------------------------
// The statement

bool TMORVATQuery::SetDatabaseFlag(int Flag, bool Value) {
  // The statement belongs to the database: it goes before the database is
  // released with the last flag.
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << Flag);
  // With flag bits 0 and 2 set, the mask is 5; clearing bit 2 leaves 1, and the statement stays.
  // With only bit 2 set, nothing would remain, so the statement is freed first.
  if (!Value && FStmtHandle != nullptr && (DBFlags() & bit) != 0 && (DBFlags() & ~bit) == 0)
    FStmtHandle.reset();
  return TMORVATDBDataSet::SetDatabaseFlag(Flag, Value);
}

void TMORVATQuery::CloseForDatabase() {
  Close();
  SetPrepared(false);
}

void TMORVATQuery::SetPrepared(bool Value) {
  if (Value) {
    CheckInactive();
    // Preparing twice does no harm: an existing statement is kept as it is.
    PrepareStatement();
  } else {
    if (Active()) Close();
    FreeStatement();
  }
}

void TMORVATQuery::FreeStatement() {
  FKeptForNext = false;
  FLastResult = nullptr;
  if (FStmtHandle == nullptr) return;
  // The handle goes before the flag. The flag may be the last one, and clearing it releases the
  // database the statement runs on.
  FStmtHandle.reset();
  SetDatabaseFlag(dbfPrepared, false);
}

void TMORVATQuery::PrepareStatement() {
  if (FStmtHandle != nullptr) {
    // A statement kept by KeepStatementForNext is reused, but a scan may have built Params anew
    // without types, so the types from the first preparation are loaded again. The mark is used up
    // by this one call.
    if (std::exchange(FKeptForNext, false))
      FParams.LoadParamDefinitions(FPreparedParams, /*ReadValues=*/false);
    return;
  }
  if (IsBlankStatement(FText)) DatabaseError(messages::NoSQLStatement, this);
  // Converted before the flag is taken, so a failing conversion leaves nothing to undo.
  const std::string text = EngineText(FText, "SQL");
  // The flag attaches the database, which DBHandle needs in the next step.
  SetDatabaseFlag(dbfPrepared, true);
  try {
    FStmtHandle = std::make_unique<TMORVATStatementManager>(*DBHandle());
    FStmtHandle->SetWantLiveResult(FRequestLive);
    FStmtHandle->SetMaxNumOfRows(FMaxRowCount);
    FStmtHandle->PrepareStatement(text, FPosition.LastLine, FPosition.LastColumn);
    std::vector<TMORVATFieldDefinition> definitions;
    std::vector<std::uint8_t> buffer;
    std::uint16_t blobCount = 0;
    std::vector<TMORVATBlobHolder*> blobBuffers;
    FStmtHandle->GetStatementParameters(definitions, buffer, blobCount, blobBuffers);
    // Only the definitions are taken over, not values, so what the caller has put into Params
    // stays.
    FParams.LoadParamDefinitions(definitions, /*ReadValues=*/false);
    FPreparedText = FText;
    FPreparedParams = std::move(definitions);
  } catch (...) {
    // The failure path undoes the steps in reverse, handle first and flag second, so the query is
    // unprepared again when the error reaches the caller.
    FStmtHandle.reset();
    SetDatabaseFlag(dbfPrepared, false);
    throw;
  }
}

bool TMORVATQuery::ResultIsLive() const {
  return FStmtHandle != nullptr && FStmtHandle->IsLiveResult();
}

TSQLStatementType TMORVATQuery::SQLStatementType() const {
  return FStmtHandle != nullptr ? ConvertStatementType(FStmtHandle->StatementType()) : stUnknown;
}

// Text, type and locale come from the prepared statement, so without one the answers are an empty
// name, stUnknown and 0.
std::u16string TMORVATQuery::TableName() const {
  return FStmtHandle != nullptr ? FrameworkText(FStmtHandle->TableName()) : std::u16string();
}

std::int32_t TMORVATQuery::LocaleID() const {
  return FStmtHandle != nullptr ? FStmtHandle->LocaleID() : 0;
}

// ---------------------------------------------------------------------------
// Running

void TMORVATQuery::TakeMasterValues() {
  TDataSet* master = FDataLink.DataSet();
  if (master == nullptr) return;
  master->FieldDefs().Update();
  for (int i = 0; i < FParams.Count(); ++i) {
    TMORVATParam* param = FParams.Items(i);
    // A value given explicitly wins over the master's.
    if (param->Bound()) continue;
    // Each parameter still unbound therefore needs a master field of its name.
    const TField* field = master->FieldByName(param->Name());
    param->AssignFieldValue(field, field->Value());
    // Still not given explicitly: the next run takes the master's value again.
    param->SetBound(false);
  }
}

void TMORVATQuery::RollbackOwnTransaction() {
  // A transaction the caller began outside the script does not carry the mark and is left running.
  if (FOwnTransaction && Database() != nullptr && Database()->InTransaction())
    Database()->Rollback();
  FOwnTransaction = false;
}

TMORVATQuery::TSendFlags TMORVATQuery::BindStatementEvents(TMORVATStatementManager& Statement) {
  // A flag is set only where a handler is assigned, so the engine is not asked for reports that
  // nobody receives.
  TSendFlags send;
  const auto progress = [&](const TProgressEvent& Event) {
    if (!Event) return;
    send.Progress = true;
    // Event refers to a member of this query, not to a temporary, so the reference is still good
    // when the statement calls back after this helper has returned.
    Statement.OnProgress = [this, &Event](std::uint8_t Percent) { Event(this, Percent); };
  };
  const auto stepped = [&](const TSteppedProgressEvent& Event) {
    if (!Event) return;
    send.Progress = true;
    Statement.OnSteppedProgress = [this, &Event](const std::string& Step, std::uint8_t Percent) {
      Event(this, FrameworkText(Step), Percent);
    };
  };
  const auto log = [&](const TLogEvent& Event) {
    if (!Event) return;
    send.Log = true;
    Statement.OnLog = [this, &Event](const std::string& Line) { Event(this, FrameworkText(Line)); };
  };
  const auto dataLost = [&] {
    if (!FOnDataLost) return;
    send.DataLost = true;
    Statement.OnDataLost = [this](TDataLossCause Cause, const std::string& ContextInfo,
                                  bool& Continue, bool& StopAsking) {
      FOnDataLost(this, Cause, FrameworkText(ContextInfo), Continue, StopAsking);
    };
  };
  switch (Statement.StatementType()) {
    case sqlSelect:
    case sqlInsert:
    case sqlUpdate:
    case sqlDelete:
      if (OnQueryProgress) {
        send.Progress = true;
        Statement.OnAbortProgress = [this](std::uint8_t Percent, bool& Abort) {
          OnQueryProgress(this, Percent, Abort);
        };
      }
      break;
    case sqlAlterTable:
      progress(FOnAlterProgress);
      dataLost();
      break;
    case sqlCreateIndex:
      progress(FOnIndexProgress);
      dataLost();
      break;
    case sqlOptimizeTable:
      progress(FOnOptimizeProgress);
      break;
    case sqlExportTable:
      progress(FOnExportProgress);
      break;
    case sqlImportTable:
      progress(FOnImportProgress);
      break;
    case sqlVerifyTable:
      stepped(FOnVerifyProgress);
      log(FOnVerifyLog);
      break;
    case sqlRepairTable:
      stepped(FOnRepairProgress);
      log(FOnRepairLog);
      break;
    case sqlUpgradeTable:
      stepped(FOnUpgradeProgress);
      log(FOnUpgradeLog);
      break;
    default:
      break;
  }
  return send;
}

void TMORVATQuery::ExecuteCurrent(TMORVATCursor*& Result) {
  TMORVATStatementManager& statement = *FStmtHandle;
  const TMORVATStatementType kind = statement.StatementType();
  // The handlers are removed even if the run fails, because the statement can stay prepared and
  // outlive this run.
  RunThenRelease(
      [&statement] {
        statement.OnAbortProgress = nullptr;
        statement.OnProgress = nullptr;
        statement.OnSteppedProgress = nullptr;
        statement.OnDataLost = nullptr;
        statement.OnLog = nullptr;
      },
      [&] {
        const TSendFlags send = BindStatementEvents(statement);
        if (IsQueryDataStatement(kind)) {
          // Asked before the master's values are taken, so a parameter bound in the handler is
          // skipped by TakeMasterValues.
          if (FParams.Count() > 0 && OnGetParams) OnGetParams(this);
          if (FDataLink.DataSource() != nullptr) TakeMasterValues();
        }
        // Runs before the parameter record is built, so changes the handler makes to Params still
        // reach this execution.
        if (BeforeExecute) BeforeExecute(this);
        FPlan.Clear();
        std::vector<TMORVATFieldDefinition> definitions;
        std::uint16_t blobCount = 0;
        std::vector<std::string> blobBuffers;
        std::vector<std::uint8_t> record;
        FParams.BuildParamDefinitions(definitions, blobCount, blobBuffers, record);
        // The holders are built from pointers to the bytes in blobBuffers, which therefore must
        // stay unchanged until the statement has run.
        std::vector<TMORVATBlobHolder> holders;
        for (const std::string& bytes : blobBuffers)
          holders.push_back(bytes.data());
        std::string plan;
        statement.ExecuteStatement(Result, definitions, record, FGeneratePlan, plan, send.Progress,
                                   send.DataLost, send.Log, holders);
        // Totals for the whole script: two statements that change 2 and 3 rows give 5. A failing
        // statement throws before this point and adds nothing.
        FRowsAffected += statement.RowsAffected();
        FExecutionTime += statement.ExecutionTime();
        FPlan.SetText(FrameworkText(plan));
        // The transaction is the script's own once its start succeeded, and
        // no longer once its end did.
        if (kind == sqlStartTransaction) FOwnTransaction = true;
        if (kind == sqlCommit || kind == sqlRollback) FOwnTransaction = false;
      });
}

bool TMORVATQuery::KeepStatementForNext(bool Failed) {
  // The kept statement runs on the table it opened, with the values of its
  // constants; each of its parameter markers takes its value from Params at
  // each run, which therefore must hold one for each.
  FKeptForNext = !Failed && FStmtHandle != nullptr && FText == FPreparedText &&
                 FStmtHandle->RunsAgainAsPrepared() &&
                 FParams.Count() == FStmtHandle->ParametersCount();
  // PrepareStatement reads this mark on the next round. A false result tells RunScript to free the
  // statement.
  return FKeptForNext;
}

TMORVATCursor* TMORVATQuery::RunScript() {
  if (FSQL.Count() == 0) DatabaseError(messages::NoSQLStatement, this);
  const auto length = static_cast<std::int32_t>(FScript.size());
  // Text left after the current statement means a script of several, which starts with a fresh
  // preparation. A lone statement has its position past the end, at length + 1, and keeps its
  // handle.
  if (FStmtHandle != nullptr && FPosition.Pos <= length) FreeStatement();
  FRowsAffected = 0;
  FExecutionTime = 0;
  FOwnTransaction = false;
  bool multiple = false;
  TMORVATCursor* result = nullptr;
  RunThenRelease(
      [&] {
        if (!multiple) return;
        // Once the run has moved on through the script, position, text and parameters are set back
        // to the first statement, also after a failure, so that the next run starts at the
        // beginning.
        FPosition = {};
        ScanNextStatement(RebuildParams());
      },
      [&] {
        // Empty statements are skipped; a script of none has no statement.
        while (IsBlankStatement(FText) && FPosition.Pos <= length) {
          // Moving past an empty statement already changes the position, so the rewind is needed
          // even if only one real statement follows.
          multiple = true;
          ScanNextStatement(RebuildParams());
        }
        for (;;) {
          TAbortAction action = aaContinue;
          result = nullptr;
          bool failed = false;
          try {
            PrepareStatement();
            if (FPosition.Pos <= length) multiple = true;
            ExecuteCurrent(result);
          } catch (std::exception& E) {
            failed = true;
            // A cursor from a failed statement must not be returned as the result.
            result = nullptr;
            // Without a handler, or in the designer, the error goes to the caller and AfterExecute
            // does not fire. A handled error still reaches AfterExecute below.
            if (!OnQueryError || (ComponentState() & csDesigning) != 0) {
              RollbackOwnTransaction();
              throw;
            }
            OnQueryError(this, E, action);
            if (action == aaAbort) RollbackOwnTransaction();
            // Going back makes the scan below read the same statement again. As the failed one is
            // not kept, it is then prepared anew, even if it was the last in the script.
            if (action == aaRetry) FPosition = FSavedPosition;
          }
          if (AfterExecute) AfterExecute(this);
          if (action == aaAbort) return;
          bool next = false;
          // Blank statements are passed over here, so a script ending in ";" and a line break
          // stops after its last real statement, whose handle and cursor stay alive because the
          // loop is left before FreeStatement.
          while (FPosition.Pos <= length && !next) {
            ScanNextStatement(RebuildParams());
            next = !IsBlankStatement(FText);
          }
          if (!next) break;
          if (!KeepStatementForNext(failed)) FreeStatement();
        }
        if (result != nullptr && result->ReadOnly()) FReadOnly = true;
      });
  return result;
}

TMORVATCursor* TMORVATQuery::CreateCursor() {
  // ExecSQL has already run the script and opens the dataset on that cursor; running it again
  // would repeat its changes.
  if (FUseExistingHandle) return FLastResult;
  FLastResult = RunScript();
  return FLastResult;
}

void TMORVATQuery::CursorOpened() {
  TMORVATDBDataSet::CursorOpened();
  // A canned result is a table of the statement's own, read from its first
  // row to its last: a miss of the cache reads the rows that follow with it,
  // as the statement set its cursor up, not one row a read as the dataset's
  // read size would have it.
  TMORVATCursor* cursor = Handle();
  if (cursor != nullptr && cursor->ResultSet())
    cursor->SetRecordsToRead(std::max(cursor->RecordsToRead(),
                                      TMORVATCursor::TWholePassReadAhead::WholePassRecordsToRead));
}

void TMORVATQuery::ExecSQL() {
  CheckInactive();
  // Holds the database for the whole run, including the gaps between statements in which no
  // prepared statement holds it.
  SetDatabaseFlag(dbfOpened, true);
  try {
    FLastResult = RunScript();
    if (FLastResult != nullptr && FStmtHandle != nullptr &&
        FStmtHandle->StatementType() == sqlSelect) {
      FUseExistingHandle = true;
      // The mark is cleared even if Open fails; otherwise a later Open would reuse an old cursor.
      RunThenRelease([this] { FUseExistingHandle = false; }, [this] { Open(); });
    } else {
      // No dataset opens, so this hold is given up. A statement still prepared keeps its own flag
      // and remains ready for the next run.
      SetDatabaseFlag(dbfOpened, false);
    }
  } catch (...) {
    SetDatabaseFlag(dbfOpened, false);
    throw;
  }
}

void TMORVATQuery::SaveToTable(const std::u16string& NewDatabaseName,
                               const std::u16string& NewTableName) {
  if (FStmtHandle == nullptr || !Active()) return;
  TMORVATStatementManager& statement = *FStmtHandle;
  if (OnSaveProgress)
    statement.OnProgress = [this](std::uint8_t Percent) { OnSaveProgress(this, Percent); };
  // The statement lives on after the copy, so the progress handler is taken off again, also on
  // failure.
  RunThenRelease([&statement] { statement.OnProgress = nullptr; },
                 [&] {
                   statement.SaveResultToTable(EngineText(NewDatabaseName, "NewDatabaseName"),
                                               EngineText(NewTableName, "NewTableName"),
                                               static_cast<bool>(OnSaveProgress));
                 });
}

}  // namespace morvat
