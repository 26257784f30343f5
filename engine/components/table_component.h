#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/db_dataset.h"
#include "engine/components/field_index_defs.h"
#include "engine/storage/table_manager.h"
#include "platform/dataset/data_source.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/strings.h"

namespace morvat {

// The settings of a table that CreateTable makes and AlterTable gives it:
// locale, user version, encryption and password, description, page and
// block sizes, the last auto-increment value (-1: 0 for a new table, the
// table's own when altered), and the full-text index: its key fields
// (";"-separated), stop words (none: the engine's defaults, or the table's
// own when altered) and character sets as text (empty: the defaults, or the
// table's own).
struct TMORVATTableSettings {
  std::int32_t NewLocaleID = 0;
  std::uint16_t NewUserMajorVersion = 0;
  std::uint16_t NewUserMinorVersion = 0;
  bool NewEncrypted = false;
  std::u16string NewPassword;
  std::u16string NewDescription;
  std::int32_t NewIndexPageSize = DefaultIndexPageSize;
  std::int32_t NewBlobBlockSize = DefaultBlobBlockSize;
  std::int32_t NewLastAutoIncValue = -1;
  std::u16string NewTextIndexFields;
  const rtl::TStrings* NewTextIndexStopWords = nullptr;
  std::u16string NewTextIndexSpaceChars;
  std::u16string NewTextIndexIncludeChars;
};

// The table component: a dataset on one table of a database, named by
// TableName in the database DatabaseName names. It keeps its own field and
// index definitions beside the framework's (filled from the table as it
// reads its fields, or again when they are stale; a closed table reads them
// through a cursor of its own), reads in the order of the index IndexName or
// IndexFieldNames chooses, and publishes the key and range operations of the
// engine datasets. A change of the table it names marks both definition
// collections stale.
//
// Master-detail: with MasterSource and MasterFields the table keeps a range
// on its current index whose leading key fields hold the master record's
// values, field by field in order (not by name); it follows the master as
// it scrolls, cancels the range when the master closes, and gives a new
// record the master's values before OnNewRecord.
//
// Table properties read on a closed table hold the database for their
// length and read them through a temporary cursor on the table.
class TMORVATTable : public TMORVATDBDataSet {
 public:
  explicit TMORVATTable(dataset::TComponent* AOwner);
  ~TMORVATTable() override;

  const std::u16string& TableName() const { return FTableName; }
  // "/" becomes "\"; a change needs a closed table. A name with a folder
  // sets DatabaseName to the folder (with its trailing delimiter) and keeps
  // the file name.
  void SetTableName(const std::u16string& Value);
  // Both need a closed table for a change.
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value);
  // Takes the cursor's read-only flag when the table opens.
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value);
  // Definitions are never stored with a component here; the flag is kept.
  bool StoreDefs() const { return FStoreDefs; }
  void SetStoreDefs(bool Value) { FStoreDefs = Value; }
  std::u16string EngineVersion() const;
  void SetEngineVersion(const std::u16string&) {}

  // ---- The index

  // Empty when the index was chosen by field names.
  std::u16string IndexName() const { return FFieldsIndex ? std::u16string() : FIndexName; }
  // A name the table does not have raises the cursor's engine error and
  // changes nothing.
  void SetIndexName(const std::u16string& Value);
  // Empty when the index was chosen by name. A field list that no index
  // serves raises "No index for fields '%s'"; "" is the primary index.
  std::u16string IndexFieldNames() const { return FFieldsIndex ? FIndexName : std::u16string(); }
  void SetIndexFieldNames(const std::u16string& Value);
  void GetIndexNames(rtl::TStrings& List);

  // ---- Master and detail

  dataset::TDataSource* MasterSource() const { return FMasterLink.DataSource(); }
  // "Circular data links are not allowed" for a source that follows this
  // table.
  void SetMasterSource(dataset::TDataSource* Value);
  const std::u16string& MasterFields() const { return FMasterLink.FieldNames(); }
  void SetMasterFields(const std::u16string& Value);
  dataset::TDataSource* GetDataSource() const override { return FMasterLink.DataSource(); }
  void GetDetailLinkFields(std::vector<dataset::TField*>& MasterFields,
                           std::vector<dataset::TField*>& DetailFields) override;
  // Besides the filters and key buffers, the master link is parked (its
  // source and fields kept, the link detached) and put back.
  void SaveFilterState() override;
  void RestoreFilterState() override;

  // ---- Record streams, delimited text (record_streams.cpp)
  //
  // On an open table through its cursor (browse mode first; the position
  // brought up to date afterwards), on a closed one through a temporary
  // cursor, the database held meanwhile. Progress reaches the On..Progress
  // events only while they are assigned. Engine errors pass after the hooks
  // are removed and the copies freed.

  // The records in the engine's record-stream form (mode 0) replace the
  // stream's content (a memory stream takes them without a copy and is left
  // empty by a failure).
  void SaveToStream(rtl::TStream& DestStream) override;
  // Adds the records of a whole stream (from position 0); a stream beyond
  // 2^31 - 1 bytes, or one that delivers fewer bytes than its size, is
  // refused with 11312 before anything is read into the table.
  void LoadFromStream(rtl::TStream& SourceStream) override;
  // The columns: with ReadHeaders the file's first line; else the fields
  // FieldsToImport names (an unknown name skips its column) or all fields.
  // More than 1024 names: 11309 "Invalid number of fields".
  void ImportTable(const std::u16string& FileToImport, char16_t Delimiter, bool ReadHeaders,
                   const rtl::TStrings* FieldsToImport, const std::u16string& DateFormat,
                   const std::u16string& TimeFormat, char16_t DecSeparator) override;
  // The fields FieldsToExport names (each must be one: 9985) or all. More
  // than 1024 names: 11310 "Invalid number of fields".
  void ExportTable(const std::u16string& ExportToFile, char16_t Delimiter, bool WriteHeaders,
                   const rtl::TStrings* FieldsToExport, const std::u16string& DateFormat,
                   const std::u16string& TimeFormat, char16_t DecSeparator) override;

  // ---- Provider support (provider_support.cpp)

  // The flagged key fields, else the fields of the first unique index whose
  // fields are all dataset fields (a table that exists).
  std::u16string ProviderGetKeyFields() override;
  std::u16string ProviderGetTableName() override { return FTableName; }
  void ProviderSetCommandText(const std::u16string& Text) override;
  std::unique_ptr<dataset::TIndexDef> ProviderGetDefaultOrder() override;
  std::unique_ptr<dataset::TIndexDefs> ProviderGetIndexDefs(dataset::TIndexOptions Types) override;
  // A range from the parameters (named ones to their fields, unnamed ones
  // to the key fields by position); none cancels the range.
  void ProviderSetParams(const dataset::TParams& Params) override;

  // Moves to the current record of another table component on the same
  // table ("Source and destination tables are incompatible" otherwise).
  void GotoCurrent(TMORVATTable& Table);

  // ---- Locks (an active table)

  void LockTable();
  void UnlockTable();
  bool RecordIsLocked();
  bool TableIsLocked();
  bool LockSemaphore(std::int32_t Value);
  bool UnlockSemaphore(std::int32_t Value);

  // ---- Table properties

  // True on an open table without touching the disk; closed, the database
  // is asked.
  bool Exists();
  // An active table: the database's folder, a delimiter and the table name.
  std::u16string FullTableName();
  std::int64_t TableSize();
  std::int32_t PhysicalRecordCount();
  std::u16string VersionNum();
  std::uint16_t UserMajorVersion();
  std::uint16_t UserMinorVersion();
  std::int32_t LocaleID();
  bool Encrypted();
  std::u16string Password();
  std::u16string Description();
  rtl::TDateTime LastUpdated();
  std::int32_t IndexPageSize();
  std::int32_t BlobBlockSize();
  std::int32_t LastAutoIncValue();
  // The full-text index: its key field names (";"-separated), its stop
  // words (a list the table owns), and its space and include characters as
  // text.
  std::u16string TextIndexFields();
  rtl::TStrings& TextIndexStopWords();
  std::u16string TextIndexSpaceChars();
  std::u16string TextIndexIncludeChars();

  // The table's own definitions (the framework's field definitions remain
  // reachable as TDataSet::FieldDefs).
  TMORVATFieldDefs& FieldDefs() { return FFieldDefs; }
  TMORVATIndexDefs& IndexDefs() { return FIndexDefs; }
  // Reads the index definitions again when they are stale: from the open
  // cursor, one per index position from the primary index on.
  void UpdateIndexDefinitions();

  // ---- Structure operations (table_structure.cpp). Each holds the database
  // through usage flag 3 (5 for index changes), works through the open
  // cursor or a temporary one, relays the cursor's progress, log and
  // data-loss reports to the events below while they are assigned, and
  // frees what it made and removes its relays on every path.

  // The table made from FieldDefs (or, when empty, the persistent data
  // fields, else the framework's definitions; numbered by position) and
  // IndexDefs (at most one primary index, moved first; at most 30 others)
  // with the full-text index "Sys Text". A closed table only; the engine's
  // limits (9492 beyond 1024 fields, 9487 beyond 30 secondary indexes) and
  // its refusals of the settings are raised before a file is made.
  void CreateTable(const TMORVATTableSettings& Settings = {});
  // As CreateTable on the existing table, whose records are kept: field
  // numbers tie the definitions to the table's fields, and a definition
  // numbered 0 is a new field numbered after the table's highest field.
  void AlterTable(const TMORVATTableSettings& Settings = {}, bool SuppressBackups = false);
  void AddIndex(const std::u16string& Name, const std::u16string& Fields,
                dataset::TIndexOptions Options, const std::u16string& DescFields = u"",
                TIndexCompression Compression = icNone, bool NoKeyStatistics = false);
  // On an open table the index in use is chosen again afterwards (primary
  // order when it went) with the buffers, index information and ranges
  // rebuilt for it.
  void DeleteIndex(const std::u16string& Name);
  void DeleteAllIndexes();
  void DeleteTable();
  void EmptyTable();
  void RenameTable(const std::u16string& NewTableName);
  void CopyTable(const std::u16string& NewDatabaseName, const std::u16string& NewTableName,
                 bool CopyData = true);
  void OptimizeTable(const std::u16string& OptimizeIndexName = u"", bool SuppressBackups = false);
  // True when nothing was wrong.
  bool VerifyTable();
  bool RepairTable(bool ForceIndexRebuild = false);
  void UpgradeTable();

  // The events of the structure operations.
  TProgressEvent& OnIndexProgress() { return FOnIndexProgress; }
  TProgressEvent& OnCopyProgress() { return FOnCopyProgress; }
  TProgressEvent& OnOptimizeProgress() { return FOnOptimizeProgress; }
  TProgressEvent& OnAlterProgress() { return FOnAlterProgress; }
  TSteppedProgressEvent& OnVerifyProgress() { return FOnVerifyProgress; }
  TLogEvent& OnVerifyLog() { return FOnVerifyLog; }
  TSteppedProgressEvent& OnRepairProgress() { return FOnRepairProgress; }
  TLogEvent& OnRepairLog() { return FOnRepairLog; }
  TSteppedProgressEvent& OnUpgradeProgress() { return FOnUpgradeProgress; }
  TLogEvent& OnUpgradeLog() { return FOnUpgradeLog; }
  TDataLostEvent& OnDataLost() { return FOnDataLost; }

  using TMORVATDBDataSet::ApplyRange;
  using TMORVATDBDataSet::CancelRange;
  using TMORVATDBDataSet::EditKey;
  using TMORVATDBDataSet::EditRangeEnd;
  using TMORVATDBDataSet::EditRangeStart;
  using TMORVATDBDataSet::FindKey;
  using TMORVATDBDataSet::FindNearest;
  using TMORVATDBDataSet::GetIndexField;
  using TMORVATDBDataSet::GotoKey;
  using TMORVATDBDataSet::GotoNearest;
  using TMORVATDBDataSet::IndexFieldCount;
  using TMORVATDBDataSet::KeyFieldCount;
  using TMORVATDBDataSet::Ranged;
  using TMORVATDBDataSet::SetIndexField;
  using TMORVATDBDataSet::SetKey;
  using TMORVATDBDataSet::SetKeyFieldCount;
  using TMORVATDBDataSet::SetRange;
  using TMORVATDBDataSet::SetRangeEnd;
  using TMORVATDBDataSet::SetRangeStart;

 protected:
  // The framework's definition and one of the table's own with every
  // attribute the engine stores.
  void AddFieldDefinition(const TFieldDefinitionValues& Values) override;
  void ClearFieldDefinitions() override;
  void UpdateIndexDefs() override { UpdateIndexDefinitions(); }
  // Also on a closed table, through a temporary cursor, holding the
  // database for its length.
  void InitFieldDefs() override;
  // "Missing table name"; the cursor opened on the table in the chosen
  // index.
  TMORVATCursor* CreateCursor() override;
  // The index resolved again and the master range applied.
  void CursorOpened() override;
  bool GetCanModify() override;
  // Both definition collections are read again when next asked for.
  void PropertyChanged() override;
  void DefChanged(dataset::TObject* Sender) override;
  void DoOnNewRecord() override;
  void GiveBackParkedValues() override;
  void Notification(dataset::TComponent* AComponent, dataset::TOperation Operation) override;

 private:
  // The engine name of the index of a name or a field list ("" for the
  // primary index); raises for one the table does not have.
  std::string ResolveIndex(const std::u16string& Value, bool FieldsIndex);
  void SetIndex(const std::u16string& Value, bool FieldsIndex);
  // The master's values as the range of the current index; whether the
  // range in effect changed.
  bool ApplyMasterRange();
  void MasterChanged();
  void MasterDisabled();
  // Runs Read on the open cursor or, closed, on a temporary cursor on the
  // table (opened when Open, not exclusive), with the database held through
  // usage flag Flag.
  void ReadThroughCursor(int Flag, bool Open, const std::function<void(TMORVATCursor&)>& Read);
  void CheckCursorActive() const;
  // ---- Structure operations' steps (table_structure.cpp)
  // Runs Work with usage flag Flag on the open cursor (in browse mode) when
  // UseOpen and the table is open, else on a temporary cursor on the table,
  // exclusive or not, opened or not, freed afterwards.
  void RunOnCursor(int Flag, bool UseOpen, bool Exclusive, bool Open,
                   const std::function<void(TMORVATCursor&)>& Work);
  // The definitions of CreateTable and AlterTable, built into Table.
  struct TStructure;
  void BuildStructure(const TMORVATTableSettings& Settings, bool Altering, TStructure& Structure);
  // After an index change on the open table: the index chosen again.
  void IndexesChanged();
  void ReadIndexDefinitions(TMORVATCursor& Cursor);
  // Runs Work on the open cursor (browse mode first) or a temporary opened
  // one, with the database held through usage flag 3.
  void WithTableCursor(const std::function<void(TMORVATCursor&)>& Work);
  // The index definition of the framework's kind for one of the table's.
  std::unique_ptr<dataset::TIndexDef> FrameworkIndexDef(const TMORVATIndexDef& Index) const;
  bool AllDataSetFields(const std::u16string& Fields);

  std::u16string FTableName;
  TMORVATFieldDefs FFieldDefs;
  TMORVATIndexDefs FIndexDefs;
  dataset::TMasterDataLink FMasterLink;
  dataset::TDataSource* FSaveMasterSource = nullptr;
  std::u16string FSaveMasterFields;
  bool FStoreDefs = false;
  bool FAddingTableDef = false;
  bool FClearingTableDef = false;
  bool FExclusive = false;
  bool FReadOnly = false;
  bool FFieldsIndex = false;
  std::u16string FIndexName;
  rtl::TWideStringList FTempStopWords;
};

}  // namespace morvat
