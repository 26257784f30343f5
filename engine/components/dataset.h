#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/base/index_definition.h"
#include "engine/components/base_dataset.h"
#include "engine/components/database_component.h"
#include "engine/cursor/cursor.h"

namespace rtl {
class TStream;
class TStrings;
}  // namespace rtl

namespace morvat {

class TMORVATDataSetUpdateObject;
namespace components {
class TMORVATRecord;
}  // namespace components

// A key buffer: whether the key was set, how many leading key fields take
// part, and the key values as a record in the cursor's record format.
struct TKeyBuffer {
  bool Modified = false;
  std::int32_t FieldCount = 0;
  std::vector<std::uint8_t> Record;
};
// The search key, the range start and end being set, the range start and
// end in effect, and the copy of the key under edit.
inline constexpr std::size_t KeyBufferCount = 6;

// The events of a table's structural operations.
using TProgressEvent = std::function<void(dataset::TObject* Sender, std::uint16_t PercentDone)>;
using TDataLostEvent =
    std::function<void(dataset::TObject* Sender, TDataLossCause Cause,
                       const std::u16string& ContextInfo, bool& Continue, bool& StopAsking)>;
// A provider's record update: Action uaApplied when the handler applied it.
using TUpdateRecordEvent = std::function<void(
    dataset::TDataSet* DataSet, dataset::TUpdateKind UpdateKind, dataset::TUpdateAction& Action)>;

// A cached change that failed to apply (cached_updates.cpp): the record as a
// wrapper, the failure, what the change was; Action starts uaFail.
using TCachedUpdateErrorEvent = std::function<void(
    dataset::TDataSet* Sender, components::TMORVATRecord* CurrentRecord, const std::exception& E,
    dataset::TUpdateType UpdateType, dataset::TUpdateAction& Action)>;

// How far the installed filters use indexes.
enum TFilterOptimizeLevel : std::uint8_t { foNone = 0, foPartial = 1, foFull = 2 };

// The dataset over one engine cursor: the base of the table and query
// components. The framework keeps the window of record buffers, the state,
// the fields and the events; this class supplies the record buffers, the
// fetch of a record in a direction, bookmarks, field values, and edit,
// insert, post, delete and cancel, each carried out by the cursor, which
// decides everything (keys, locks, checks).
//
// Record buffer (FRecBufSize bytes, zeroed when allocated):
//
//   offset                 bytes                  content
//   0                      FRecordSize            the record in the cursor's format
//   FRecordSize            CalcFieldsSize()       calculated and lookup fields (a flag
//                                                 byte, 1 with a value, then its data)
//   FRecInfoOfs            8                      the record number (signed 32-bit,
//                                                 little-endian), then the bookmark
//                                                 flag at its fifth byte (0 current,
//                                                 3 inserted); the rest zero
//   FBookmarkOfs           the bookmark size      the cursor's bookmark: the current
//                                                 key of the index, or in physical
//                                                 order the 4-byte record number
//
// The layout is kept in 32 bits: a record of up to 65,535 bytes with
// calculated fields, the information area and a key passes 16 bits.
//
// Opening: CreateCursor makes the cursor ("Error creating table handle"
// when it gives none); the cursor's sizes, the field definitions (hidden
// engine fields make none; each definition's size is checked before any
// buffer is sized by it), the index information, the fields, their display
// labels and origins, the buffer layout, the old-record buffer and the key
// buffers, the read sizes, CursorOpened, the cursor before its first record.
// Any failure after the cursor was made frees the buffers and closes and
// frees the cursor: the dataset stays closed and the table free.
//
// Fetching turns the cursor's codes into the framework's results: 0 a
// record, 8705 the beginning, 8706 the end, any other code an error, raised
// (with the message of the exception that gave it, when one did) when the
// framework asks for the check. A fetch at either end still stores the
// cursor's record number in the buffer.
//
// Editing: Edit reads the record again with a record lock into a copy of the
// active buffer, which takes it (and the old-record buffer a copy) only when
// the read succeeded: a lock refused under a pessimistic session fails at
// Edit with the record shown unchanged. Post hands the active buffer to the
// cursor (the lock released after an edit); Cancel releases the lock and
// drops the record's BLOB changes; Delete keeps the record in the
// old-record buffer before BeforeDelete.
//
// Bookmarks are the bookmark bytes of a buffer; the framework takes back
// only bookmarks of the dataset's current layout, so the cursor never reads
// a bookmark of another size or order.
class TMORVATDataSet : public TMORVATBaseDataSet {
 public:
  explicit TMORVATDataSet(dataset::TComponent* AOwner);
  // Closes the dataset first; a failure to close is not raised.
  ~TMORVATDataSet() override;

  using TMORVATBaseDataSet::GetFieldData;
  using TMORVATBaseDataSet::SetFieldData;

  // ---- Settings

  // Data fields take the engine field's description as display label when
  // one is stored; setting it applies the labels again.
  bool AutoDisplayLabels() const { return FAutoDisplayLabels; }
  void SetAutoDisplayLabels(bool Value);
  // A new record starts as a copy of the current record, BLOBs included.
  bool CopyOnAppend() const { return FCopyOnAppend; }
  void SetCopyOnAppend(bool Value) { FCopyOnAppend = Value; }
  // Whether Active is written when the component is stored.
  bool StoreActive() const { return FStoreActive; }
  void SetStoreActive(bool Value) { FStoreActive = Value; }
  // Records fetched per remote round trip and read ahead locally (both 1
  // at first); values of 0 and below are ignored; an open dataset hands
  // them to its cursor at once.
  std::int32_t RemoteReadSize() const { return FRemoteReadSize; }
  void SetRemoteReadSize(std::int32_t Value);
  std::int32_t LocalReadSize() const { return FLocalReadSize; }
  void SetLocalReadSize(std::int32_t Value);
  // The framework's block read size, and the same as RemoteReadSize.
  void SetBlockReadSize(int Value) override;

  // ---- The record and the index

  std::uint16_t KeySize() const { return FKeySize; }
  // The engine record ID of the active record (the calculation buffer's in
  // dsCalcFields); an open dataset only.
  std::int32_t RecordID();
  void SetRecordID(std::int32_t Value);
  // The record's MD5 hash as 32 upper-case hexadecimal digits.
  std::u16string RecordHash();
  // The current index's case rule, key fields and key size from the cursor
  // (none without a cursor or for a result set).
  void GetIndexInfo();
  // Writes the table's buffers when the cursor holds the table exclusively
  // outside a transaction, then has the system flush the table's files.
  void FlushBuffers();

  // ---- Filters and record counts (dataset_filters.cpp)
  //
  // The Filter text becomes an expression filter of the cursor (made when
  // the dataset is filtered, case-insensitive with foCaseInsensitive, a
  // trailing "*" an ordinary character with foNoPartialCompare), and
  // OnFilterRecord a callback filter whose handler reads the record in
  // dsFilter. Both are cursor filter handles, switched on and off together;
  // the record searches (FindFirst ..) use them also while Filtered is off.
  // A text the engine refuses raises its error (10051) and changes nothing:
  // neither the handles, nor the text, nor Filtered.
  void SetFiltered(bool Value) override;
  void SetFilterOptions(dataset::TFilterOptions Value) override;
  void SetFilterText(const std::u16string& Value) override;
  void SetOnFilterRecord(dataset::TFilterRecordEvent Value) override;
  // With the engine's FilterRecordCounts True, whether no filter is in
  // effect and the cursor is no live result; with it False, whether there
  // is a cursor.
  bool IsSequenced() override;
  // The records that pass the filters (an open dataset; 0 without cursor).
  virtual int FilterRecordCount();
  TFilterOptimizeLevel FilterOptimizeLevel();
  // The cursor's time for building the installed filters.
  double FilterExecutionTime() const { return FFilterExecutionTime; }
  // Parks the filter state (Filtered, the text and options, OnFilterRecord,
  // both handles, the time) and the key buffers, leaving the framework's
  // values empty; the cursor is not told.
  virtual void SaveFilterState();
  // Switches every filter and the range off through their writers.
  virtual void SuspendFilters();
  // Puts the parked state back and applies the parked range again.
  virtual void RestoreFilterState();

  // ---- Cached updates (cached_updates.cpp)
  //
  // While caching, the dataset works on its cursor's cached-updates cursor,
  // a private copy of the records; its own cursor waits. The filters, the
  // range and a table's master link are parked meanwhile and come back when
  // caching ends (also when the dataset closes while caching).

  // An open dataset; nothing when caching already. A failure leaves the
  // dataset on its own cursor with everything parked given back.
  void BeginCachedUpdates();
  // Writes the cached changes to the table, asking OnCachedUpdateError about
  // each that fails (uaFail raises, uaAbort ends the apply quietly, uaRetry
  // tries again, uaSkip and uaApplied go on); caching ends in every case,
  // and a failure passes after that (the changes applied before it stay).
  void ApplyCachedUpdates();
  // Drops the cached changes and returns to the own cursor, refreshed.
  void CancelCachedUpdates();
  bool CachingUpdates() const { return FCachingUpdates; }
  bool CachedUpdatesModified() const { return FCachedUpdatesModified; }
  TCachedUpdateErrorEvent OnCachedUpdateError;

  // ---- Provider support (provider_support.cpp)

  // Links the update object and the dataset both ways; an object linked to
  // another dataset is taken from it first. Either side's freeing clears
  // the other's link.
  TMORVATDataSetUpdateObject* UpdateObject() const { return FUpdateObject; }
  void SetUpdateObject(TMORVATDataSetUpdateObject* Value);
  TUpdateRecordEvent OnUpdateRecord;
  // An engine error becomes an update error with its code, the previous
  // error's code and a copy of the engine exception.
  std::shared_ptr<dataset::EUpdateError> ProviderGetUpdateException(
      std::exception_ptr E, const dataset::EUpdateError* Previous) override;
  bool ProviderIsSQLSupported() override { return true; }
  // The framework's, then the cursor re-reads.
  void ProviderReset() override;
  // OnUpdateRecord's answer: True only for uaApplied.
  bool ProviderUpdateRecord(dataset::TUpdateKind UpdateKind, dataset::TDataSet* Delta) override;

  // ---- Framework operations

  bool GetFieldData(dataset::TField* Field, void* Buffer) override;
  void SetFieldData(dataset::TField* Field, const void* Buffer) override;
  bool GetActiveRecordBuffer(dataset::TRecordBuffer& Buffer, std::size_t& Size) override;
  // False without a cursor, on an empty dataset or for a record not yet
  // posted; else the active record read again into Buffer (no lock).
  bool GetCurrentRecord(dataset::TRecordBuffer Buffer) override;
  // The whole BLOB of the field in the active buffer; 0 without one.
  std::int64_t GetBlobFieldData(int FieldNo, std::vector<std::uint8_t>& Buffer) override;
  // An old value cannot be written: "Field '%s' cannot be modified".
  void SetStateFieldValue(dataset::TDataSetState State, dataset::TField* Field,
                          const dataset::Variant& Value) override;

  // ---- Locate and lookup (dataset_keys.cpp)

  // The first record, in the current order, whose KeyFields (";"-separated,
  // at most 128, no BLOB field) hold KeyValues (one value, or an array of at
  // least one value per field), through the cursor's locate, which takes an
  // index that fits or else a filter. Found: the dataset moves there.
  // Errors of the fields and values are raised before the cursor is asked,
  // and leave the dataset in dsBrowse on its record.
  bool Locate(std::u16string_view KeyFields, const dataset::Variant& KeyValues,
              dataset::TLocateOptions Options) override;
  // The value of ResultFields (an array for several) of the record Locate
  // would find without options, its calculated fields computed; unassigned
  // when none. The dataset does not move.
  dataset::Variant Lookup(std::u16string_view KeyFields, const dataset::Variant& KeyValues,
                          std::u16string_view ResultFields) override;
  // The framework's, and in dsSetKey the end of the key editing: Post keeps
  // the key, Cancel restores it as it was.
  void Post() override;
  void Cancel() override;

  // Implemented by the table and the query; here the framework's
  // abstract-operation error.
  virtual void ImportTable(const std::u16string& FileToImport, char16_t Delimiter, bool ReadHeaders,
                           const rtl::TStrings* FieldsToImport, const std::u16string& DateFormat,
                           const std::u16string& TimeFormat, char16_t DecSeparator);
  virtual void ExportTable(const std::u16string& ExportToFile, char16_t Delimiter,
                           bool WriteHeaders, const rtl::TStrings* FieldsToExport,
                           const std::u16string& DateFormat, const std::u16string& TimeFormat,
                           char16_t DecSeparator);
  virtual void LoadFromStream(rtl::TStream& SourceStream);
  virtual void SaveToStream(rtl::TStream& DestStream);

 protected:
  // ---- Hooks of the derived datasets

  // The cursor for the dataset, open; here none.
  virtual TMORVATCursor* CreateCursor();
  // Closes and frees the cursor, unless it is a result set (its statement
  // owns it).
  virtual void FreeCursor();
  virtual void ClearFieldDefinitions();
  // Near the end of opening, before the cursor goes before its first record.
  virtual void CursorOpened();
  virtual void ApplyDisplayLabels();
  virtual void ApplyFieldOrigins();
  // Gives back what SaveFilterState parked as framework values only, for a
  // dataset that closes while caching; no cursor is asked.
  virtual void GiveBackParkedValues();
  void Notification(dataset::TComponent* AComponent, dataset::TOperation Operation) override;

  // ---- Framework hooks

  void OpenCursor(bool InfoQuery) override;
  void CloseCursor() override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() override { return FHandle != nullptr; }
  void InternalInitFieldDefs() override;
  dataset::TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(dataset::TRecordBuffer& Buffer) override;
  int GetRecordSize() override { return FRecordSize; }
  std::size_t GetRecordBufferSize() override { return FRecBufSize; }
  // GetFieldData reads a data field in the active buffer in dsBrowse,
  // dsEdit and dsInsert (ReadFieldValue): the fields read it there
  // themselves. A derived dataset that reads otherwise answers none.
  TFieldDataPlace GetFieldDataPlace(dataset::TField* Field) override;
  dataset::TGetResult GetRecord(dataset::TRecordBuffer Buffer, dataset::TGetMode GetMode,
                                bool DoCheck) override;
  void GetBookmarkData(dataset::TRecordBuffer Buffer, std::span<std::uint8_t> Data) override;
  void SetBookmarkData(dataset::TRecordBuffer Buffer, std::span<const std::uint8_t> Data) override;
  dataset::TBookmarkFlag GetBookmarkFlag(dataset::TRecordBuffer Buffer) override;
  void SetBookmarkFlag(dataset::TRecordBuffer Buffer, dataset::TBookmarkFlag Value) override;
  bool InternalBookmarkValid(std::span<const std::uint8_t> Bookmark) override;
  int InternalCompareBookmarks(std::span<const std::uint8_t> Bookmark1,
                               std::span<const std::uint8_t> Bookmark2) override;
  void InternalGotoBookmark(std::span<const std::uint8_t> Bookmark) override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalSetToRecord(dataset::TRecordBuffer Buffer) override;
  void InternalInitRecord(dataset::TRecordBuffer Buffer) override;
  void InitRecord(dataset::TRecordBuffer Buffer) override;
  void ClearCalcFields(dataset::TRecordBuffer Buffer) override;
  void InternalAddRecord(dataset::TRecordBuffer Buffer, bool Append) override;
  void InternalDelete() override;
  void InternalPost() override;
  void InternalEdit() override;
  void InternalCancel() override;
  void InternalRefresh() override;
  bool GetCanModify() override { return FCanModify; }
  bool GetIsIndexField(dataset::TField* Field) override;
  int GetNextRecords() override;
  int GetPriorRecords() override;
  int GetRecNo() override;
  void SetRecNoValue(int Value) override;
  void CloseBlob(dataset::TField* Field) override;
  void DoBeforeDelete() override;
  void DoOnNewRecord() override;
  // RecordCount: with the engine's FilterRecordCounts False, the table's
  // total while filters are in effect or for a live result.
  int GetRecordCount() override;
  // The search behind FindFirst .. FindPrior, through the filters also
  // while Filtered is off.
  bool FindRecord(bool Restart, bool GoForward) override;
  // Makes the filters of the text and of OnFilterRecord and installs them
  // (in an open dataset); a failure drops what it installed.
  void ActivateFilters();

  // ---- Keys and ranges of the current index (dataset_keys.cpp); the table
  // publishes them. Key values are edited through the fields in dsSetKey in
  // one of the key buffers; the cursor builds the keys from them.

  // Key editing: the search key (SetKey cleared, EditKey kept), the range's
  // start and end (SetRangeStart/SetRangeEnd cleared, EditRange* kept).
  void SetKey();
  void EditKey();
  void SetRangeStart();
  void SetRangeEnd();
  void EditRangeStart();
  void EditRangeEnd();
  // The search key's record, found exactly (by its leading KeyFieldCount
  // fields): BeforeScroll, and AfterScroll when found; a miss stays put.
  bool GotoKey();
  // The first record at or after the search key; AfterScroll, no
  // BeforeScroll.
  void GotoNearest();
  // The search key from the values (value i to key field i), then GotoKey or
  // GotoNearest. A value that does not convert raises with the key as it
  // was and the dataset in dsBrowse on its record.
  bool FindKey(std::span<const dataset::Variant> KeyValues);
  bool FindKey(std::initializer_list<dataset::Variant> KeyValues) {
    return FindKey(std::span(KeyValues.begin(), KeyValues.size()));
  }
  void FindNearest(std::span<const dataset::Variant> KeyValues);
  void FindNearest(std::initializer_list<dataset::Variant> KeyValues) {
    FindNearest(std::span(KeyValues.begin(), KeyValues.size()));
  }
  // The range's start and end from the values, applied.
  void SetRange(std::span<const dataset::Variant> StartValues,
                std::span<const dataset::Variant> EndValues);
  void SetRange(std::initializer_list<dataset::Variant> StartValues,
                std::initializer_list<dataset::Variant> EndValues) {
    SetRange(std::span(StartValues.begin(), StartValues.size()),
             std::span(EndValues.begin(), EndValues.size()));
  }
  // The range as set, unless it is the one in effect; when it changed, the
  // first record.
  void ApplyRange();
  void CancelRange();
  bool Ranged() const;
  // The leading key fields a key edited in dsSetKey covers.
  std::int32_t KeyFieldCount() const;
  void SetKeyFieldCount(std::int32_t Value);
  // The field of key field Index (from 0) of the current index.
  dataset::TField* GetIndexField(int Index);
  void SetIndexField(int Index, dataset::TField* Value);
  std::int32_t IndexFieldCount() const { return FIndexFieldCount; }
  // Makes the index of that engine name current on an open dataset: the
  // range goes, the window's buffers are laid out again for the new bookmark
  // size (bookmarks taken before no longer fit) and the index information is
  // read again. A failure to lay out the buffers closes the dataset.
  void SwitchToIndex(std::string_view NewIndexName);

  // ---- The buffer layout

  // The layout from the cursor's record size and bookmark size and the
  // calculated fields; bookmarks taken before no longer fit. Opening computes
  // it; a change of the cursor's index computes it again and then rebuilds
  // the window's buffers (RebuildRecordBuffers).
  void ComputeBufferLayout();
  std::int32_t RecordSizeOfBuffers() const { return FRecordSize; }
  std::int32_t RecInfoOfs() const { return FRecInfoOfs; }
  std::int32_t BookmarkOfs() const { return FBookmarkOfs; }
  std::int32_t RecBufSize() const { return FRecBufSize; }
  // The record number stored in a buffer's information area.
  std::int32_t BufferRecordNumber(const std::uint8_t* Buffer) const;
  std::uint8_t* OldRecordBuffer() const { return FOldRecordBuffer.get(); }

  // ---- State the later parts of the datasets work with

  // Filters (cursor filter handles, 0 for none) and their parked copies.
  bool FInternalFiltered = false;
  std::int32_t FExprFilter = 0;
  std::int32_t FFuncFilter = 0;
  double FFilterExecutionTime = 0;
  bool FSaveFiltered = false;
  bool FSaveInternalFiltered = false;
  std::u16string FSaveFilterText;
  dataset::TFilterOptions FSaveFilterOptions = 0;
  std::int32_t FSaveExprFilter = 0;
  std::int32_t FSaveFuncFilter = 0;
  double FSaveFilterExecutionTime = 0;
  dataset::TFilterRecordEvent FSaveOnFilterRecord;
  // The current index: its key field numbers, case rule, key size and
  // number of key fields.
  TMORVATKeyFields FIndexFieldMap{};
  bool FCaseInsIndex = false;
  std::uint16_t FKeySize = 0;
  std::int32_t FIndexFieldCount = 0;
  // The key buffers (allocated while open) and their parked copies, and
  // the one being edited.
  std::array<std::unique_ptr<TKeyBuffer>, KeyBufferCount> FKeyBuffers;
  std::array<std::unique_ptr<TKeyBuffer>, KeyBufferCount> FSaveKeyBuffers;
  TKeyBuffer* FKeyBuffer = nullptr;
  // Cached updates: the dataset's own cursor while FHandle is the cache's.
  bool FCachingUpdates = false;
  bool FCachedUpdatesModified = false;
  TMORVATCursor* FCachedHandle = nullptr;
  TMORVATDataSetUpdateObject* FUpdateObject = nullptr;
  // The events of structural operations, which the table publishes.
  TSteppedProgressEvent FOnVerifyProgress;
  TLogEvent FOnVerifyLog;
  TSteppedProgressEvent FOnRepairProgress;
  TLogEvent FOnRepairLog;
  TSteppedProgressEvent FOnUpgradeProgress;
  TLogEvent FOnUpgradeLog;
  TProgressEvent FOnIndexProgress;
  TDataLostEvent FOnDataLost;
  TProgressEvent FOnCopyProgress;
  TProgressEvent FOnOptimizeProgress;
  TProgressEvent FOnAlterProgress;
  TProgressEvent FOnImportProgress;
  TProgressEvent FOnExportProgress;
  TProgressEvent FOnLoadFromStreamProgress;
  TProgressEvent FOnSaveToStreamProgress;

  // Key buffer Which filled from the values in a passing dsSetKey.
  void FillKeyBuffer(std::size_t Which, std::span<const dataset::Variant> Values);
  // Sets the cursor's range from key buffers 1 and 2 unless they are the
  // range in effect (3 and 4); whether it did.
  bool ApplyKeyRange();

 private:
  // The end of a fetch whose read answered Code (not 0) with Message.
  dataset::TGetResult FetchEnded(dataset::TRecordBuffer Buffer, TMORVATErrorCode Code,
                                 const std::string& Message, bool DoCheck);
  // ---- Filters
  // New cursor filters (handle 0 for none): of the text, or of the
  // OnFilterRecord handler.
  std::int32_t MakeExprFilter(const std::u16string& Text, dataset::TFilterOptions Options);
  std::int32_t MakeFuncFilter();
  // Puts a new handle in place of Slot's, dropping the old one, and
  // activates it when the filters are on.
  void InstallFilter(std::int32_t& Slot, std::int32_t Handle);
  void DeactivateFilters();
  void SwitchOwnFilters(bool On);
  void SetFilterData(const std::u16string& Text, dataset::TFilterOptions Options);
  // The filters on for a search while Filtered is off.
  void SetInternalFiltered(bool Value);
  // Sets the cursor's range from key buffers 1 and 2 unless 3 and 4 hold
  // them already; true when the range changed.
  bool ApplyRangeBuffers();
  void ClearKeyBuffer(TKeyBuffer& Key);

  // Opening's steps after the cursor was made.
  void OpenSteps();
  // Cached updates: back on the own cursor (no cursor work); the refill of
  // the copy on a refresh, with the filters and the range made again; the
  // answer to a change that failed to apply.
  void ReturnToOwnCursor() noexcept;
  void RefreshCachedUpdates();
  void CacheErrorBridge(TMORVATCursor& Cursor, std::int32_t RecordNumber,
                        std::uint8_t* RecordBuffer, std::uint8_t* OldRecordBuffer,
                        const std::exception& E, std::uint8_t OperationType, bool Retrying,
                        std::uint8_t& Response);
  // Key editing in key buffer Which, cleared first with Clear; its end,
  // keeping the key (Commit) or restoring it.
  void BeginKeyEdit(std::size_t Which, bool Clear);
  void EndKeyEdit(bool Commit);
  void ClearKeyBuffer(TKeyBuffer& Buffer) const;
  // The search behind Locate and Lookup: the record found in the temporary
  // buffer.
  bool LocateRecord(std::u16string_view KeyFields, const dataset::Variant& KeyValues,
                    dataset::TLocateOptions Options);
  // Fills the window forward or back with the cursor reading as many
  // records at once as the window has buffers.
  int FillWindow(bool Forward);
  // Frees the old-record and key buffers.
  void FreeOpenBuffers() noexcept;
  // Closes and frees the cursor after a failed open; never raises.
  void DropCursor() noexcept;
  void SetBufferRecordNumber(std::uint8_t* Buffer, std::int32_t Value) const;
  // The record buffer of a calculated-field read, by state (none where a
  // calculated field shows no value).
  dataset::TRecordBuffer CalcFieldBuffer() const;

  std::int32_t FRecordSize = 0;
  std::int32_t FRecInfoOfs = 0;
  std::int32_t FBookmarkOfs = 0;
  std::int32_t FRecBufSize = 0;
  bool FCanModify = false;
  std::unique_ptr<std::uint8_t[]> FOldRecordBuffer;
  bool FAutoDisplayLabels = false;
  bool FCopyOnAppend = false;
  bool FStoreActive = true;
  std::int32_t FRemoteReadSize = 1;
  std::int32_t FLocalReadSize = 1;
  // The bookmark of the record that was current when a new record was
  // made (a copy's source); empty when there was none.
  std::vector<std::uint8_t> FNewRecordSource;
};

}  // namespace morvat
