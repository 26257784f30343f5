#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/components/db_dataset.h"
#include "engine/components/field_types.h"
#include "engine/components/params.h"
#include "platform/dataset/data_source.h"
#include "platform/dataset/params.h"
#include "platform/rtl/strings.h"

namespace morvat {

class TMORVATQuery;
class TMORVATStatementManager;

// What a run does after a statement failed: go on with the next statement,
// run the failed one again, or end the run quietly.
enum TAbortAction { aaContinue, aaRetry, aaAbort };

using TAbortProgressEvent =
    std::function<void(dataset::TObject* Sender, std::uint16_t PercentDone, bool& Abort)>;
using TAbortErrorEvent =
    std::function<void(dataset::TObject* Sender, std::exception& E, TAbortAction& Action)>;

// The query's link to its master: when the master moves or its record
// changes, an open query runs again with the master's values.
class TMORVATQueryDataLink : public dataset::TDetailDataLink {
 public:
  explicit TMORVATQueryDataLink(TMORVATQuery* Query) : FQuery(Query) {}

 protected:
  void ActiveChanged() override;
  void RecordChanged(dataset::TField* Field) override;
  void CheckBrowseMode() override;
  dataset::TDataSet* GetDetailDataSet() const override;

 private:
  TMORVATQuery* FQuery;
};

// The query component: a script of SQL statements separated by ";", named
// parameters ":name" collected into Params and sent to the engine as "?".
// ExecSQL runs the script statement by statement, each through a statement
// manager of its own; when the last statement is a SELECT the dataset opens
// on its result cursor, which Open does too. A single prepared statement is
// kept for later runs; a script of several is prepared statement by
// statement.
//
// A run skips empty statements (a script holding none raises "No SQL
// statement available"). START TRANSACTION run by the script marks the
// transaction as the script's own once it succeeded; COMMIT or ROLLBACK
// clears the mark once it succeeded. An unhandled failure, or one handled
// with aaAbort, rolls back only a transaction so marked.
class TMORVATQuery : public TMORVATDBDataSet {
 public:
  explicit TMORVATQuery(dataset::TComponent* AOwner);
  ~TMORVATQuery() override;

  // ---- The script

  rtl::TStrings& SQL() { return FSQL; }
  // A text equal to the current one changes nothing.
  void SetSQL(const rtl::TStrings& Value);
  // The current statement as sent to the engine.
  const std::u16string& Text() const { return FText; }
  TMORVATParams& Params() { return FParams; }
  void SetParams(const TMORVATParams& Value) { FParams.AssignValues(Value); }
  // The stored parameters ("ParamData") as a stored component holds them,
  // in the collection's stored data form (TMORVATParams::ReadData): they
  // replace Params. Set up between BeginLoading and Loaded, they stay as
  // stored while the SQL is set; malformed data leaves Params empty.
  void ReadParamData(std::span<const std::uint8_t> Bytes) { FParams.ReadData(Bytes); }
  int ParamCount() const { return FParams.Count(); }
  TMORVATParam* ParamByName(std::u16string_view Name) const { return FParams.ParamByName(Name); }
  bool ParamCheck() const { return FParamCheck; }
  void SetParamCheck(bool Value) { FParamCheck = Value; }

  // ---- Settings

  bool RequestLive() const { return FRequestLive; }
  void SetRequestLive(bool Value) { FRequestLive = Value; }
  std::int32_t MaxRowCount() const { return FMaxRowCount; }
  // Also reaches a prepared statement.
  void SetMaxRowCount(std::int32_t Value);
  bool ReadOnly() const { return FReadOnly; }
  // Needs an inactive dataset.
  void SetReadOnly(bool Value);
  bool GeneratePlan() const { return FGeneratePlan; }
  void SetGeneratePlan(bool Value) { FGeneratePlan = Value; }
  std::u16string EngineVersion() const;
  void SetEngineVersion(const std::u16string&) {}

  dataset::TDataSource* DataSource() const { return FDataLink.DataSource(); }
  // "Circular data links are not allowed" for a source that leads back to
  // this query.
  void SetDataSource(dataset::TDataSource* Value);
  dataset::TDataSource* GetDataSource() const override { return FDataLink.DataSource(); }
  void GetDetailLinkFields(std::vector<dataset::TField*>& MasterFields,
                           std::vector<dataset::TField*>& DetailFields) override;

  // ---- Running

  bool Prepared() const { return FStmtHandle != nullptr; }
  void SetPrepared(bool Value);
  void Prepare() { SetPrepared(true); }
  void UnPrepare() { SetPrepared(false); }
  void ExecSQL();
  // Copies an open result into a new table; nothing without statement or
  // when closed.
  void SaveToTable(const std::u16string& NewDatabaseName, const std::u16string& NewTableName);

  // ---- What the last run left

  TMORVATStatementManager* StmtHandle() const { return FStmtHandle.get(); }
  const rtl::TStrings& Plan() const { return FPlan; }
  bool ResultIsLive() const;
  TSQLStatementType SQLStatementType() const;
  std::u16string TableName() const;
  std::int32_t LocaleID() const;
  std::int32_t RowsAffected() const { return FRowsAffected; }
  double ExecutionTime() const { return FExecutionTime; }

  // ---- Events

  // The dataset's events of the table statements a script runs: ALTER TABLE
  // and CREATE INDEX report progress and ask about data lost, OPTIMIZE,
  // EXPORT and IMPORT TABLE report progress, VERIFY, REPAIR and UPGRADE
  // TABLE report progress by steps and write log lines.
  TProgressEvent& OnAlterProgress() { return FOnAlterProgress; }
  TProgressEvent& OnIndexProgress() { return FOnIndexProgress; }
  TDataLostEvent& OnDataLost() { return FOnDataLost; }
  TProgressEvent& OnOptimizeProgress() { return FOnOptimizeProgress; }
  TProgressEvent& OnExportProgress() { return FOnExportProgress; }
  TProgressEvent& OnImportProgress() { return FOnImportProgress; }
  TSteppedProgressEvent& OnVerifyProgress() { return FOnVerifyProgress; }
  TLogEvent& OnVerifyLog() { return FOnVerifyLog; }
  TSteppedProgressEvent& OnRepairProgress() { return FOnRepairProgress; }
  TLogEvent& OnRepairLog() { return FOnRepairLog; }
  TSteppedProgressEvent& OnUpgradeProgress() { return FOnUpgradeProgress; }
  TLogEvent& OnUpgradeLog() { return FOnUpgradeLog; }

  dataset::TNotifyEvent OnSQLChanged;
  TAbortProgressEvent OnQueryProgress;
  TProgressEvent OnSaveProgress;
  dataset::TNotifyEvent OnGetParams;
  dataset::TNotifyEvent BeforeExecute;
  dataset::TNotifyEvent AfterExecute;
  TAbortErrorEvent OnQueryError;

  // ---- Record streams and delimited text of the result (record_streams.cpp;
  // an open query, its result cursor)

  void SaveToStream(rtl::TStream& DestStream) override;
  void LoadFromStream(rtl::TStream& SourceStream) override;
  void ImportTable(const std::u16string& FileToImport, char16_t Delimiter, bool ReadHeaders,
                   const rtl::TStrings* FieldsToImport, const std::u16string& DateFormat,
                   const std::u16string& TimeFormat, char16_t DecSeparator) override;
  void ExportTable(const std::u16string& ExportToFile, char16_t Delimiter, bool WriteHeaders,
                   const rtl::TStrings* FieldsToExport, const std::u16string& DateFormat,
                   const std::u16string& TimeFormat, char16_t DecSeparator) override;

  // ---- Provider support (provider_support.cpp)

  // The one table the SQL text names.
  std::u16string ProviderGetTableName() override;
  // An index standing for the SQL's ORDER BY; null without one.
  std::unique_ptr<dataset::TIndexDef> ProviderGetDefaultOrder() override;
  // The parameters as the framework's (a collection the query keeps).
  dataset::TParams* ProviderGetParams() override;
  // A non-empty collection gives its values to Params (by name); the query
  // closes.
  void ProviderSetParams(const dataset::TParams& Params) override;
  void ProviderExecute() override { ExecSQL(); }
  // A non-empty text becomes the SQL.
  void ProviderSetCommandText(const std::u16string& Text) override;

  // ---- For the database component

  void CloseForDatabase() override;
  bool SetDatabaseFlag(int Flag, bool Value) override;
  void ReleaseNameBindings() override { SetPrepared(false); }

 protected:
  TMORVATCursor* CreateCursor() override;
  // A canned result keeps reading ahead (below).
  void CursorOpened() override;
  bool GetCanModify() override;

 private:
  friend class TMORVATQueryDataLink;

  struct TScriptPosition {
    std::int32_t Pos = 1;
    std::int32_t Line = 1;
    std::int32_t Column = 1;
    std::int32_t LastLine = 1;
    std::int32_t LastColumn = 1;
  };

  void SQLChanged(dataset::TObject* Sender);
  // Scans the statement at the current position, the position saved first.
  void ScanNextStatement(bool RebuildParams);
  // Whether Params made again from the text scanned last would be Params
  // as they are.
  bool ParamsStandForRescan() const;
  bool RebuildParams() const;
  void PrepareStatement();
  void FreeStatement();
  // Whether the statement just run stays prepared for the next one of the
  // script, the same text again: an INSERT of constants and parameters,
  // which runs again as it was prepared (see RunsAgainAsPrepared). Its
  // parameters then take the types that its preparation gave them, as a new
  // preparation would.
  bool KeepStatementForNext(bool Failed);
  // Runs the script; the result cursor of its last statement, or null.
  TMORVATCursor* RunScript();
  // One statement: hooks, parameters, the run, the sums.
  void ExecuteCurrent(TMORVATCursor*& Result);
  // Binds the statement's events that its kind fires to the component's;
  // what is bound is what the statement is told to send.
  struct TSendFlags {
    bool Progress = false;
    bool DataLost = false;
    bool Log = false;
  };
  TSendFlags BindStatementEvents(TMORVATStatementManager& Statement);
  void TakeMasterValues();
  void RollbackOwnTransaction();
  void RefreshParams();

  std::unique_ptr<TMORVATStatementManager> FStmtHandle;
  rtl::TWideStringList FPlan;
  rtl::TWideStringList FSQL;
  // FSQL's text, taken when it changed: the scanner reads it statement by
  // statement.
  std::u16string FScript;
  bool FGeneratePlan = false;
  TMORVATParams FParams;
  std::unique_ptr<dataset::TParams> FPSParams;
  std::u16string FText;
  TScriptPosition FPosition;
  TScriptPosition FSavedPosition;
  TMORVATQueryDataLink FDataLink;
  bool FRequestLive = false;
  std::int32_t FMaxRowCount = -1;
  std::int32_t FRowsAffected = 0;
  double FExecutionTime = 0;
  bool FParamCheck = true;
  bool FReadOnly = false;
  bool FUseExistingHandle = false;
  TMORVATCursor* FLastResult = nullptr;
  bool FOwnTransaction = false;
  // The text of the statement prepared and its parameters' definitions as
  // the preparation gave them; whether the statement is kept for the next
  // one of the script.
  // The statement as written whose scan made Params last, and the names
  // it gave them.
  std::u16string FScannedSource;
  std::vector<std::u16string> FScannedNames;
  std::u16string FPreparedText;
  std::vector<TMORVATFieldDefinition> FPreparedParams;
  bool FKeptForNext = false;
};

}  // namespace morvat
