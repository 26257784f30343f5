#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dataset/component.h"
#include "platform/dataset/dataset_types.h"
#include "platform/dataset/errors.h"
#include "platform/dataset/field_defs.h"
#include "platform/dataset/fields.h"
#include "platform/dataset/record_window.h"
#include "platform/dataset/variant.h"

namespace rtl {
class TStream;
class TStrings;
}  // namespace rtl

namespace dataset {

class TDataSource;
class TParams;

// A dataset: records shown through a window of record buffers, one of them
// the current record, with a state, fields, navigation, editing and the
// events around each step. The framework keeps the state machine, the
// window, the fields and the links; a derived dataset supplies the records
// by overriding the protected hooks below (allocating buffers, fetching a
// record into a buffer, bookmarks, reading and writing field values in a
// buffer, and carrying out post, delete, edit and cancel). It never touches
// the window itself.
//
// States: dsInactive while closed; dsBrowse on an open dataset; dsEdit and
// dsInsert while a record is edited; the others are set for the length of
// one step (dsCalcFields while calculated fields are computed, dsFilter
// while a record is tested by a filter or search, dsSetKey while a derived
// dataset edits a key, dsOldValue and the like while a field reads another
// version of its record).
//
// The order of every operation, with the hooks named as they run:
//   Open     BeforeOpen, OpenCursor (InternalOpen), the window is filled from
//            the first record, dsBrowse, AfterOpen, AfterScroll
//   Close    DoBeforeClose (BeforeClose, then Cancel of an edit), CloseCursor
//            (InternalClose), dsInactive, AfterClose
//   Insert   (Append alike, at the end) browse mode, BeforeInsert,
//            BeforeScroll, InitRecord, dsInsert, DoOnNewRecord (OnNewRecord),
//            AfterInsert, AfterScroll
//   Edit     BeforeEdit, InternalEdit, dsEdit, AfterEdit
//   Post     pending control edits, BeforePost, InternalPost, dsBrowse,
//            resynchronise, AfterPost
//   Cancel   BeforeCancel, InternalCancel, dsBrowse, resynchronise,
//            AfterCancel
//   Delete   DoBeforeDelete (BeforeDelete), BeforeScroll, InternalDelete,
//            dsBrowse, resynchronise, AfterDelete, AfterScroll
// With GetCanModify False, Insert, Append, Edit and Delete raise before any
// event. A failure in a Before event, in OnNewRecord or in a hook leaves the
// state, the record and the window as they were; a failed open runs
// CloseCursor and leaves nothing open.
//
// Fetching: navigation fetches with the check (GetRecord with DoCheck), so
// a record that cannot be read raises; a fetch that returns grError without
// raising raises the framework's error. Every fetch goes into the window's
// spare buffer first, so a failed fetch leaves the window as it was.
//
// The window: its capacity follows the largest BufferCount of the data
// links on the dataset's data sources (at least 1). Links are told of every
// scroll with the distance the window's content moved.
//
// Controls: DisableControls stops the data events to the data sources (they
// nest); when the last EnableControls lifts them, one change (and a state
// change, when there was one) is sent, if anything happened meanwhile.
class TDataSet : public TComponent {
 public:
  explicit TDataSet(TComponent* AOwner);
  ~TDataSet() override;

  // ---- Opening, closing and state

  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool Active() const { return FState != dsInactive && FState != dsOpening; }
  void SetActive(bool Value);
  TDataSetState State() const { return FState; }
  bool Modified() const { return FModified; }
  bool IsEmpty() const;
  bool Bof() const { return FBOF; }
  bool Eof() const { return FEOF; }
  void Loaded() override;

  // ---- Navigation

  void First();
  void Last();
  void Next() { StepNext(); }
  void Prior() { MoveBy(-1); }
  // Moves by Distance records; returns the records moved.
  int MoveBy(int Distance);
  // MoveBy(1), without its loop: the step of every scan.
  int StepNext();
  // Fills the window again around the record the data cursor stands on.
  void Resync(TResyncMode Mode);
  void Refresh();
  // Finishes an edit (posting a modified record, else cancelling it).
  void CheckBrowseMode() {
    CheckActive();
    DataEvent(deCheckBrowseMode, 0);
    if (IsEditState(FState)) FinishEdit();
  }
  // Brings the data cursor to the current record.
  void UpdateCursorPos();
  // Forgets where the data cursor stands.
  void CursorPosChanged() { FWindow.SetCurrent(-1); }
  // Lets the controls write their pending edits; in edit states only.
  void UpdateRecord();

  // ---- Editing

  void Insert();
  void Append();
  void Edit();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  void ClearFields();
  bool CanModify() { return GetCanModify(); }

  // ---- Bookmarks

  // The current record's bookmark; empty on an empty dataset or without
  // bookmarks (BookmarkSize 0).
  TBookmark GetBookmark();
  // False for a bookmark of another dataset or layout; otherwise the
  // derived dataset's answer.
  bool BookmarkValid(const TBookmark& Bookmark);
  // Moves to the record; a bookmark of another dataset or layout raises.
  void GotoBookmark(const TBookmark& Bookmark);
  // -1, 0 or 1; an empty bookmark sorts after every other (two empty ones
  // are equal); a foreign bookmark raises.
  int CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2);
  int BookmarkSize() const { return FBookmarkSize; }

  // ---- Fields and definitions

  TFields& Fields() { return FFields; }
  const TFields& Fields() const { return FFields; }
  int FieldCount() const { return FFields.Count(); }
  TFieldDefs& FieldDefs() { return FFieldDefs; }
  TField* FindField(std::u16string_view FieldName) const;
  TField* FieldByName(std::u16string_view FieldName) const;
  TField* FieldByNumber(int FieldNo) const;
  // The fields named in a ";"-separated list, in its order; an unknown name
  // raises "Field '%s' not found".
  void GetFieldList(std::vector<TField*>& List, std::u16string_view FieldNames) const;
  void GetFieldNames(rtl::TStrings& List) const;
  // The value of a field, or of several (";"-separated) as an array.
  Variant FieldValues(std::u16string_view FieldNames) const;
  void SetFieldValues(std::u16string_view FieldNames, const Variant& Value);
  // Whether the fields were made by the dataset from its definitions.
  bool DefaultFields() const { return FDefaultFields; }
  // Bytes of the calculated-field area (each calculated or lookup field:
  // a flag byte and its native form).
  int CalcFieldsSize() const { return FCalcFieldsSize; }
  bool AutoCalcFields = true;

  // ---- Controls and links

  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return FDisableCount > 0; }
  // The data source this dataset follows (a detail's master), or null.
  virtual TDataSource* GetDataSource() const;
  // Whether Source leads to this dataset through the chain of data sources
  // that datasets follow.
  bool IsLinkedTo(const TDataSource* Source) const;
  virtual void GetDetailLinkFields(std::vector<TField*>& MasterFields,
                                   std::vector<TField*>& DetailFields);
  // The window's capacity and the active record's place in it.
  int BufferCount() const { return FBufferCount; }
  int WindowRecordCount() const { return FWindow.Count(); }
  int ActiveRecordIndex() const { return FWindow.Active(); }

  // ---- Counting, positions, searching

  int RecordCount() { return GetRecordCount(); }
  int RecNo() { return GetRecNo(); }
  void SetRecNo(int Value) { SetRecNoValue(Value); }
  virtual bool IsSequenced();
  virtual bool Locate(std::u16string_view KeyFields, const Variant& KeyValues,
                      TLocateOptions Options);
  virtual Variant Lookup(std::u16string_view KeyFields, const Variant& KeyValues,
                         std::u16string_view ResultFields);
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool Found() const { return FFound; }

  // ---- Filters (the writers are hooks)

  const std::u16string& Filter() const { return FFilterText; }
  void SetFilter(const std::u16string& Value) { SetFilterText(Value); }
  bool Filtered() const { return FFiltered; }
  TFilterOptions FilterOptions() const { return FFilterOptions; }
  const TFilterRecordEvent& OnFilterRecord() const { return FOnFilterRecord; }
  virtual void SetFiltered(bool Value);
  virtual void SetFilterOptions(TFilterOptions Value);
  virtual void SetFilterText(const std::u16string& Value);
  virtual void SetOnFilterRecord(TFilterRecordEvent Value);
  int BlockReadSize() const { return FBlockReadSize; }
  virtual void SetBlockReadSize(int Value);

  // ---- Field values (called by the fields)

  // The value of a field in the active record buffer in native form; false
  // when it is null. A null Buffer asks only that.
  virtual bool GetFieldData(TField* Field, void* Buffer) = 0;
  virtual bool GetFieldData(int FieldNo, void* Buffer);
  // The same in value form (dates and BCD converted by DataConvert).
  bool GetFieldData(TField* Field, void* Buffer, bool NativeFormat) {
    if (NativeFormat || !HasValueForm(Field->DataType())) return GetFieldData(Field, Buffer);
    return GetConvertedFieldData(Field, Buffer);
  }
  // The types whose value form differs from their native form.
  static bool HasValueForm(TFieldType Type) {
    return Type == ftDate || Type == ftTime || Type == ftDateTime || Type == ftBCD;
  }
  // Writes a field value in native form (a null Buffer makes it null).
  virtual void SetFieldData(TField* Field, const void* Buffer) = 0;
  void SetFieldData(TField* Field, const void* Buffer, bool NativeFormat);
  // Converts between the native form and the value form of dates, times,
  // date-times (rtl::TDateTime) and BCD values (rtl::Currency).
  virtual void DataConvert(TField* Field, const void* Source, void* Dest, bool ToNative);
  // The value of a native date (days), time (milliseconds of the day) or
  // date-time (milliseconds), as DataConvert gives it from native form.
  // (Inline: the date and time fields read in place ask for it with every
  // record.)
  static rtl::TDateTime NativeDateTimeValue(TFieldType Type, const void* Source);
  // Memo text and the bytes of its BLOB; here UTF-16 in little-endian order.
  virtual std::u16string MemoBytesToText(TField* Field, std::string_view Bytes);
  virtual std::string MemoTextToBytes(TField* Field, std::u16string_view Text);
  virtual std::unique_ptr<rtl::TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode);
  // The BLOB's bytes into Buffer (grown as needed); returns their count.
  virtual std::int64_t GetBlobFieldData(int FieldNo, std::vector<std::uint8_t>& Buffer);
  virtual TFieldClass GetFieldClass(TFieldType FieldType) const;
  // Reads the current record into Buffer; False when there is none.
  virtual bool GetCurrentRecord(TRecordBuffer Buffer);
  // Writes Value to Field as it stands in another version of the record
  // (State dsNewValue and the like).
  virtual void SetStateFieldValue(TDataSetState State, TField* Field, const Variant& Value);
  Variant GetStateFieldValue(TDataSetState State, const TField* Field);
  // The record buffer field reads and writes use in the current state, and
  // its size in bytes (which may lack the calculated-field area).
  virtual bool GetActiveRecordBuffer(TRecordBuffer& Buffer, std::size_t& Size);
  TRecordBuffer ActiveBuffer() const { return FWindow.ActiveBuffer(); }
  // The generation of a buffer holding a record of the window, 0 for any
  // other buffer (see TRecordWindow).
  std::uint64_t RecordBufferGeneration(TRecordBuffer Buffer) const {
    return FWindow.GenerationOf(Buffer);
  }

  // ---- Provider operations (a data provider's questions; the answers here
  // are "not supported", empty or null)

  virtual int ProviderExecuteStatement(const std::u16string& SQL, TParams* Params,
                                       TDataSet** ResultSet);
  virtual std::u16string ProviderGetKeyFields();
  virtual std::u16string ProviderGetQuoteChar();
  virtual std::u16string ProviderGetTableName();
  virtual void ProviderSetCommandText(const std::u16string& Text);
  virtual void ProviderEndTransaction(bool Commit);
  virtual std::unique_ptr<TIndexDef> ProviderGetDefaultOrder();
  virtual std::unique_ptr<TIndexDefs> ProviderGetIndexDefs(TIndexOptions Types);
  // An update error for a failure: EUpdateError as it is, any other with
  // error code 1 and the previous error's code.
  virtual std::shared_ptr<EUpdateError> ProviderGetUpdateException(std::exception_ptr E,
                                                                   const EUpdateError* Previous);
  virtual bool ProviderInTransaction();
  virtual bool ProviderIsSQLBased();
  virtual bool ProviderIsSQLSupported();
  virtual void ProviderReset();
  virtual void ProviderSetParams(const TParams& Params);
  virtual void ProviderStartTransaction();
  virtual bool ProviderUpdateRecord(TUpdateKind UpdateKind, TDataSet* Delta);
  virtual TParams* ProviderGetParams();
  virtual void ProviderExecute();

  // ---- Events

  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent BeforeRefresh, AfterRefresh, OnCalcFields, OnNewRecord;
  TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;

 protected:
  // Set by a dataset whose DataConvert gives dates, times and date-times
  // from native form exactly as NativeDateTimeValue does (other types and
  // the other direction may be its own): their fields then turn a value
  // read in place into a TDateTime without the virtual call.
  void SetStandardDateTimeValues(bool Value) { FStandardDateTimeValues = Value; }

  // ---- Record source hooks

  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& Buffer) = 0;
  // Fetches the current, next or prior record into Buffer; with DoCheck a
  // failure raises the dataset's own error.
  virtual TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) = 0;
  // Bytes of the record data in a buffer; the calculated-field area
  // follows them.
  virtual int GetRecordSize() = 0;
  // Bytes of a buffer from AllocRecordBuffer (0: unknown, no calculated
  // fields can be held).
  virtual std::size_t GetRecordBufferSize();
  // Where a data field's value lies in the record buffers, for a field
  // whose GetFieldData(Field, Buffer) does no more, in dsBrowse, dsEdit and
  // dsInsert, than read it from the active buffer (ActiveBuffer): the
  // offset of its not-null byte (a value when not 0; -1 for a field never
  // null) and of its value. The value lies there in its native form
  // (DataSize bytes); or, for a text field given WidenText, as text of one
  // byte a character (at most Size bytes, a 0 after them unless they fill
  // the Size), which WidenText turns into UTF-16 as GetFieldData does. The
  // field then reads the value there itself in those states. The answer
  // here, ValueOffset -1, sends every read through GetFieldData. Asked of
  // each data field as the fields are bound (BindFields).
  struct TFieldDataPlace {
    int NullOffset = -1;
    int ValueOffset = -1;
    TWidenText WidenText = nullptr;
  };
  virtual TFieldDataPlace GetFieldDataPlace(TField* Field);
  virtual void GetBookmarkData(TRecordBuffer Buffer, std::span<std::uint8_t> Data) = 0;
  virtual void SetBookmarkData(TRecordBuffer Buffer, std::span<const std::uint8_t> Data) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) = 0;
  virtual void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) = 0;
  // Bookmark bytes of the dataset's current layout (their count is
  // BookmarkSize).
  virtual bool InternalBookmarkValid(std::span<const std::uint8_t> Bookmark);
  virtual int InternalCompareBookmarks(std::span<const std::uint8_t> Bookmark1,
                                       std::span<const std::uint8_t> Bookmark2);
  virtual void InternalGotoBookmark(std::span<const std::uint8_t> Bookmark) = 0;
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalSetToRecord(TRecordBuffer Buffer) = 0;
  virtual void InternalInitRecord(TRecordBuffer Buffer) = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual void InternalAddRecord(TRecordBuffer Buffer, bool Append) = 0;
  virtual void InternalDelete() = 0;
  // Here the required-field check.
  virtual void InternalPost();
  virtual void InternalEdit();
  virtual void InternalCancel();
  virtual void InternalRefresh();
  // Hands the exception being handled to the application's handler.
  virtual void InternalHandleException();
  virtual void ClearCalcFields(TRecordBuffer Buffer);
  // InternalInitRecord, ClearCalcFields, the inserted mark.
  virtual void InitRecord(TRecordBuffer Buffer);
  virtual bool GetCanModify();
  virtual bool GetIsIndexField(TField* Field);
  // Fill the window forward or backward; return the records fetched.
  virtual int GetNextRecords();
  virtual int GetPriorRecords();
  virtual int GetRecordCount();
  virtual int GetRecNo();
  virtual void SetRecNoValue(int Value);
  // Opens the record source: InternalOpen, or with InfoQuery only its field
  // definitions (InternalInitFieldDefs).
  virtual void OpenCursor(bool InfoQuery);
  // Frees the window's buffers and runs InternalClose.
  virtual void CloseCursor();
  // Reads the field definitions, also on a closed dataset (opening the
  // record source for the question).
  virtual void InitFieldDefs();
  virtual void UpdateIndexDefs();
  // The search behind FindFirst .. FindPrior; here none.
  virtual bool FindRecord(bool Restart, bool GoForward);
  virtual void CloseBlob(TField* Field);
  // Closes the BLOB of each BLOB field a stream modified, and clears the
  // marks (the end of a post, cancel or delete).
  void FreeFieldBuffers();
  // What the dataset tells its data sources; the framework's own handling
  // of each event is here too. Not virtual, as the scroll hooks are not:
  // they run at every move, and no dataset changes them (a dataset hears
  // the events through its data sources and links).
  void DataEvent(TDataEvent Event, std::intptr_t Info) {
    if (Event == deFieldChange) {
      FieldChanged(reinterpret_cast<TField*>(Info));
    } else if (Event == dePropertyChange) {
      PropertyChanged();
      return;
    }
    if (FDataSources.empty()) return;
    if (FDisableCount > 0)
      NoteBlockedEvent(Event);
    else if (FDisableState == 0)
      NotifyDataSources(Event, Info);
    // In a passing state (a key filled for a search, a filter or calculated
    // record) the sources hear nothing: a control would show that buffer as
    // the record, and nothing tells it when the state goes back.
  }
  // A definition collection of the dataset changed.
  virtual void DefChanged(TObject* Sender);
  // A setting that decides the definitions changed (dePropertyChange): here
  // the field definitions are read again when next asked for.
  virtual void PropertyChanged();

  virtual void DoAfterCancel();
  virtual void DoAfterClose();
  virtual void DoAfterDelete();
  virtual void DoAfterEdit();
  virtual void DoAfterInsert();
  virtual void DoAfterOpen();
  virtual void DoAfterPost();
  virtual void DoAfterRefresh();
  void DoAfterScroll() {
    if (AfterScroll) AfterScroll(this);
  }
  virtual void DoBeforeCancel();
  // BeforeClose, then Cancel of an edit.
  virtual void DoBeforeClose();
  virtual void DoBeforeDelete();
  virtual void DoBeforeEdit();
  virtual void DoBeforeInsert();
  virtual void DoBeforeOpen();
  virtual void DoBeforePost();
  virtual void DoBeforeRefresh();
  void DoBeforeScroll() {
    if (BeforeScroll) BeforeScroll(this);
  }
  virtual void DoOnCalcFields();
  virtual void DoOnNewRecord();

  // ---- Helpers for derived datasets

  void CheckActive() const {
    if (!Active()) DataSetClosedError();
  }
  void CheckInactive() const;
  void CheckCanModify();
  // A null required data field that is not read-only raises "Field '%s'
  // must have a value" (and asks its controls to take the focus).
  void CheckRequiredFields();
  void SetState(TDataSetState Value);
  // A state for one step, without events; RestoreState puts the old back.
  TDataSetState SetTempState(TDataSetState Value);
  void RestoreState(TDataSetState Value);
  // A state for one step with the buffer it reads: dsFilter with the filter
  // buffer, dsCalcFields or dsInternalCalc with the calculation buffer. The
  // old state and buffers come back when the scope ends, on every path.
  class TStateScope {
   public:
    TStateScope(TDataSet& DataSet, TDataSetState State, TRecordBuffer Buffer = nullptr);
    ~TStateScope();
    TStateScope(const TStateScope&) = delete;
    TStateScope& operator=(const TStateScope&) = delete;

   private:
    TDataSet& FDataSet;
    TDataSetState FOldState;
    TRecordBuffer FOldFilterBuffer;
    TRecordBuffer FOldCalcBuffer;
  };
  void SetModified(bool Value) { FModified = Value; }
  void SetFound(bool Value) { FFound = Value; }
  void SetBookmarkSize(int Value);
  // Bookmarks taken before no longer fit (the layout of bookmarks changed).
  void BookmarkLayoutChanged();
  // Computes the calculated and lookup fields of a buffer just fetched (in
  // dsCalcFields, with that buffer as the calculation buffer).
  void GetCalcFields(TRecordBuffer Buffer) {
    if (FCalcFieldCount != 0 && Buffer != nullptr) ComputeCalcFields(Buffer);
  }
  virtual void CalculateFields(TRecordBuffer Buffer);
  // The value of the fields named (";"-separated: an array) in a buffer
  // that holds a record outside the window (a search's temporary buffer):
  // its calculated fields are computed, then read, in dsCalcFields.
  Variant BufferFieldValues(TRecordBuffer Buffer, std::u16string_view FieldNames);
  TRecordBuffer CalcBuffer() const { return FCalcBuffer; }
  TRecordBuffer TempBuffer() const { return FWindow.Temp(); }
  TRecordBuffer FilterBuffer() const { return FFilterBuffer; }
  // The filter values alone, without the writers' work: for a dataset that
  // carries out its filters itself and parks or restores their values.
  void StoreFiltered(bool Value) { FFiltered = Value; }
  void StoreFilterText(const std::u16string& Text, TFilterOptions Options) {
    FFilterText = Text;
    FFilterOptions = Options;
  }
  void StoreOnFilterRecord(TFilterRecordEvent Value) { FOnFilterRecord = std::move(Value); }
  // Runs OnFilterRecord for Buffer in dsFilter; a failure of the handler
  // goes to the exception handler and the record passes.
  bool FilterRecordAccepted(TRecordBuffer Buffer);
  // A calculated or lookup field's value in the active buffer's
  // calculated-field area: false when null, or when there is no buffer or
  // the buffer lacks the area; a write to a buffer lacking it raises.
  bool GetCalcFieldData(TField* Field, void* Buffer);
  void SetCalcFieldData(TField* Field, const void* Buffer);
  // Fields made from the definitions, bound to the definitions by name,
  // destroyed with the dataset's close.
  void CreateFields();
  void DestroyFields();
  void BindFields(bool Binding);
  // The window.
  void ClearBuffers();
  // Frees every buffer and allocates them again (after the buffer layout
  // changed); a failure leaves no buffers and passes on.
  void RebuildRecordBuffers();
  int CurrentRecordIndex() const { return FWindow.Current(); }
  TRecordBuffer WindowBuffer(int Index) const { return FWindow.Buffer(Index); }

  // The fields and values of a Locate or Lookup: the fields named in
  // KeyFields and one value for each (the value itself for one field, else
  // the elements of an array of at least as many values).
  struct TLocateKeys {
    std::vector<TField*> Fields;
    std::vector<Variant> Values;
  };
  TLocateKeys PrepareLocateKeys(std::u16string_view KeyFields, const Variant& KeyValues) const;
  // Whether the fields, as the active buffer of the current state holds them
  // (dsFilter with the filter buffer, say), have the values: texts without
  // case with loCaseInsensitive, the last text field as a prefix with
  // loPartialKey, a null value matching a null field.
  bool KeysMatch(const TLocateKeys& Keys, TLocateOptions Options);

 private:
  friend class TDataSource;
  friend class TDataLink;
  friend class TField;
  friend class TDefCollection;
  friend class TFieldDefs;
  friend class TIndexDefs;

  [[noreturn]] void DataSetClosedError() const;
  // Every change of FState goes through here: the window learns whether
  // fields read their values in place in the new state.
  void StoreState(TDataSetState Value) {
    FState = Value;
    FWindow.SetReadsInPlace(Value == dsBrowse || Value == dsEdit || Value == dsInsert);
  }
  // The end of CheckBrowseMode in an edit state.
  void FinishEdit();
  void OpenDataSet();
  void CloseDataSet();
  bool GetConvertedFieldData(TField* Field, void* Buffer);
  // The two directions of DataConvert.
  void NativeToValue(TField* Field, const void* Source, void* Dest);
  void ValueToNative(TField* Field, const void* Source, void* Dest);
  void ComputeCalcFields(TRecordBuffer Buffer);
  void BeginInsertAppend(bool Append);
  void SetCurrentRecord(int Index);
  // Fetches the record after the window's last into the spare buffer (the
  // data cursor brought to the last record first); false at the end.
  bool FetchNext();
  bool GetNextRecord();
  bool GetPriorRecord();
  TGetResult Fetch(TRecordBuffer Buffer, TGetMode Mode);
  void RefillAfterFailure();
  // Runs an edit, post or delete step with its error event (retry, abort).
  template <class TStep>
  void CheckOperation(TStep Step, const TDataSetErrorEvent& ErrorEvent);
  void AddDataSource(TDataSource* Source);
  void RemoveDataSource(TDataSource* Source);
  void UpdateBufferCount();
  void SetBufferCount(int Value);
  void SetActiveRecordIndex(int Index);
  // What EnableControls tells for an event sent while the controls are
  // disabled.
  void NoteBlockedEvent(TDataEvent Event) {
    switch (Event) {
      case deUpdateState:
        FBlockedState = true;
        break;
      case deLayoutChange:
        FBlockedLayout = true;
        break;
      case deCheckBrowseMode:
      case deUpdateRecord:
      case deFocusControl:
        break;
      default:
        FBlockedChange = true;
        break;
    }
  }
  // The dataset's own handling of deFieldChange.
  void FieldChanged(TField* Field);
  void NotifyDataSources(TDataEvent Event, std::intptr_t Info);
  void CalculateLookupField(TField* Field);

  TFields FFields;
  TFieldDefs FFieldDefs;
  TRecordWindow FWindow;
  std::vector<TDataSource*> FDataSources;
  TDataSetState FState = dsInactive;
  bool FStandardDateTimeValues = false;
  int FBufferCount = 1;
  int FDisableCount = 0;
  int FDisableState = 0;
  bool FBlockedChange = false;
  bool FBlockedLayout = false;
  bool FBlockedState = false;
  bool FModified = false;
  bool FBOF = true;
  bool FEOF = true;
  bool FFound = false;
  bool FDefaultFields = false;
  bool FStreamedActive = false;
  bool FFiltered = false;
  TFilterOptions FFilterOptions = 0;
  std::u16string FFilterText;
  TFilterRecordEvent FOnFilterRecord;
  int FBlockReadSize = 0;
  int FCalcFieldsSize = 0;
  int FCalcFieldCount = 0;
  int FBookmarkSize = 0;
  std::uint64_t FBookmarkLayout = 0;
  TRecordBuffer FCalcBuffer = nullptr;
  TRecordBuffer FFilterBuffer = nullptr;
};

inline rtl::TDateTime TDataSet::NativeDateTimeValue(TFieldType Type, const void* Source) {
  switch (Type) {
    case ftDate: {
      std::int32_t day;
      std::memcpy(&day, Source, sizeof day);
      return static_cast<double>(day) - rtl::DateDelta;
    }
    case ftTime: {
      std::int32_t msecs;
      std::memcpy(&msecs, Source, sizeof msecs);
      return static_cast<double>(msecs) / rtl::MSecsPerDay;
    }
    default: {
      double msecs;
      std::memcpy(&msecs, Source, sizeof msecs);
      return rtl::TimeStampToDateTime(rtl::MSecsToTimeStamp(msecs));
    }
  }
}

inline bool TField::ReadsInPlace(const std::uint8_t*& Value) const {
  // The reads in place laid out straight: a scan reads every field so. The
  // window's read buffer stands for the state's check and the active
  // buffer, the read offset for the bound offset and the validation.
  if (FReadOffset < 0) [[unlikely]]
    return false;
  const TRecordBuffer record = FDataSet->FWindow.ReadBuffer();
  if (record == nullptr) [[unlikely]] {
    // No read buffer: an empty window, where the field is null, in a state
    // that reads in place; or a state that reads elsewhere.
    Value = nullptr;
    return FDataSet->FWindow.ReadsInPlace();
  }
  Value = FNullOffset < 0 || record[FNullOffset] != 0 ? record + FReadOffset : nullptr;
  return true;
}

inline bool TField::StandardDateTimeValues() const {
  return FDataSet->FStandardDateTimeValues;
}

namespace detail {

// GetNativeData through GetData, apart: the value comes back in a register,
// so that the caller's value need not live in memory for the read in place.
template <class T>
struct TNativeRead {
  T Value;
  bool Found;
};
template <class T>
[[gnu::noinline]] TNativeRead<T> NativeDataThroughGetData(const TField& Field, T Value) {
  const bool found = Field.GetData(&Value);
  return {Value, found};
}

}  // namespace detail

template <class T>
bool TField::GetNativeData(T& Value) const {
  const std::uint8_t* data = nullptr;
  if (FValueSize == static_cast<int>(sizeof Value) && ReadsInPlace(data)) [[likely]] {
    if (data == nullptr) return false;
    std::memcpy(&Value, data, sizeof Value);
    return true;
  }
  const detail::TNativeRead<T> read = detail::NativeDataThroughGetData(*this, Value);
  Value = read.Value;
  return read.Found;
}

}  // namespace dataset
