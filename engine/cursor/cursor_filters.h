#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/base/handle_objects.h"
#include "engine/base/sparse_bitmap.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/index_scan.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/expr/expr_parser.h"
#include "engine/expr/expr_verifier.h"

namespace morvat {

class TMORVATCursor;

// Resolves a column node of a filter against the cursor's table's fields
// (by name, ignoring case): the node takes the field's number, type,
// sub-type, size and scale, and loses its table qualifier. False for a name
// the table does not have.
bool ResolveFilterField(const TMORVATCursor& Cursor, TMORVATExprToken& Token);

// The filters of a cursor and the record sets they make: the part of the
// cursor that owns its filters (in evaluation order, numbered by a handle
// table of 64), its range's records (when filters apply with a range), the
// combined record set that navigation walks (the cursor's filter bitmap and
// count) and the sorted keys of few passing records.
//
// Building. A filter's records are gathered by the index scan
// (index_scan.h) from its planned tree: conditions that an index answers
// from key ranges, the rest record by record in physical order through the
// table, the read lock let go after each batch of records (a hundredth of
// them, the engine's MaxReadLockCount) unless the session detects changes
// strictly. A record deleted meanwhile, or one whose reading raises 8708
// (changed or deleted meanwhile), drops out; another failure ends the build.
//
// Upkeep. The cursor's own edits keep every active filter, the range's
// records, the combined set and the key list up to date record by record
// (RefreshRangeAndFilterUpdate, RefreshRangeAndFilterDelete); bitmaps grow
// first to hold an appended record. Every own edit and every refresh after
// another's change frees the cached bitmaps of all filters' trees, and an
// inactive filter's records are built again when it is activated.
//
// Used by one thread at a time, as its cursor is; lives as long as its
// cursor.
class TMORVATCursorFilters final : private TMORVATFilterRecordEvaluator {
 public:
  explicit TMORVATCursorFilters(TMORVATCursor& Cursor);
  ~TMORVATCursorFilters() override;
  TMORVATCursorFilters(const TMORVATCursorFilters&) = delete;
  TMORVATCursorFilters& operator=(const TMORVATCursorFilters&) = delete;

  TMORVATCursor& Cursor() const { return FCursor; }
  TMORVATHandleObjects& Handles() { return FFilterHandles; }

  // ---- The cursor's filter operations (see TMORVATCursor)

  std::int32_t AddFilter(std::string_view FilterExpr, TMORVATExprToken* NextToken,
                         TMORVATFilterEvent FilterHandler, const TMORVATFilterOptions& Options);
  TMORVATFilter& FindFilter(std::int32_t FilterHandle) const;
  void DropFilter(std::int32_t FilterHandle);
  void ActivateFilter(std::int32_t FilterHandle);
  void DeactivateFilter(std::int32_t FilterHandle);
  void ResetFilter(std::int32_t FilterHandle, const std::uint8_t* RecordBuffer,
                   const TMORVATEvaluateFieldEvent& FieldEvaluationHandler, std::uint32_t LocaleID,
                   bool ForceReset);
  TMORVATOptimizeLevel FilterOptimizeLevel() const;
  double FilterExecutionTime() const { return FFilterExecutionTime; }
  // The filters in evaluation order.
  const std::vector<std::unique_ptr<TMORVATFilter>>& Filters() const { return FFilters; }
  bool AnyActive() const;
  bool HasActiveCallbackFilter() const;
  // Frees every filter (the cursor closes). Never raises.
  void FreeFilters() noexcept;

  // ---- The filters of a remote cursor, kept for their handles, callbacks
  // and the server's numbers (RemoteID); the server builds their records.

  // Makes the filter as AddFilter does (a text parsed, checked and
  // prepared here) and hands it to Register, which makes the server's
  // filter; the filter is kept only when that succeeds.
  std::int32_t AddRemoteFilter(std::string_view FilterExpr, TMORVATExprToken* NextToken,
                               TMORVATFilterEvent FilterHandler, const TMORVATFilterOptions& Options,
                               const std::function<void(TMORVATFilter&)>& Register);
  // Forgets the filter (0: every filter) that the server dropped.
  void ForgetRemoteFilter(std::int32_t FilterHandle);
  void SetRemoteExecutionTime(double Seconds) { FFilterExecutionTime = Seconds; }

  // ---- Building and combining

  // Frees the cached bitmaps of every filter's tree.
  void ResetFilters();
  // The records of the filter (nothing when it is inactive or no record
  // slot is used), inside the range's records when a range is in effect.
  void BuildFilterBitmap(TMORVATFilter& Filter);
  // The same for every active filter, the range's records gathered once.
  void BuildAllFilterBitmaps();
  // The cursor's filter bitmap and count: the range's records and the
  // active filters' ANDed; without either every slot in use (physical order).
  void CombineFilterBitmaps();
  // The key list: the active index's keys of the passing records, sorted,
  // when they are at most FilterIndexThreshhold per cent of the record slots
  // (and there is no range and the cursor is in index order); else empty.
  void BuildFilterKeys();
  // The whole refresh after a change: caches freed, every active filter
  // built, combined, keys listed.
  void RefreshFilters();

  // ---- Visibility and upkeep

  // Whether the record (read from slot RecordNumber) is visible: not
  // deleted; in physical order always; else within the range and passing
  // every active filter (each filter's bit set or cleared on the way).
  bool CheckRecordFilters(std::int32_t RecordNumber, const std::uint8_t* RecordBuffer);
  // After an insert or update of the record in slot RecordNumber:
  // OldRecordBuffer is the record as it was (null for an insert).
  void UpdateRecord(std::int32_t RecordNumber, const std::uint8_t* RecordBuffer,
                    const std::uint8_t* OldRecordBuffer);
  // After the delete of the record in slot RecordNumber (RecordBuffer: the
  // record as it was).
  void DeleteRecord(std::int32_t RecordNumber, const std::uint8_t* RecordBuffer);
  // The record is not visible (navigation found it so): it leaves the
  // combined set and the count.
  void ForgetRecord(std::int32_t RecordNumber);

  // ---- The key list

  // The list serves navigation in the active index's order.
  bool FilterKeysInEffect() const;
  std::int32_t FilterKeyCount() const {
    return FFilterKeySize == 0 ? 0
                               : static_cast<std::int32_t>(FFilterKeyBytes.size() / FFilterKeySize);
  }
  const std::uint8_t* FilterKey(std::int32_t Index) const {
    return FFilterKeyBytes.data() + static_cast<std::size_t>(Index) * FFilterKeySize;
  }
  // Binary search: true with Index at the key; else false with Index where
  // it would be inserted (possibly one past the last entry).
  bool FindFilterKey(const std::uint8_t* Key, std::int32_t& Index) const;
  std::int32_t FilterKeyPos() const { return FFilterKeyPos; }
  void SetFilterKeyPos(std::int32_t Value) { FFilterKeyPos = Value; }

  // ---- For the filters

  // The column callback of filter trees: the value of the record's stored
  // field (a BLOB read whole), the cursor as the node's data source.
  void GetFilterFieldValue(const void* RecordData, TMORVATExprToken& Token);
  // Tests records into Bitmap (see TMORVATFilterRecordEvaluator) with Test.
  void EvaluateRecords(
      TMORVATSparseBitmap& Bitmap, TMORVATExprOperator UpperOperator,
      const std::function<bool(const std::uint8_t* Record, std::int32_t Number)>& Test);
  // Gathers the records of a filter's tree (index_scan.h).
  bool BuildTokenBitmap(TMORVATExprToken& Token, const TMORVATSparseBitmap* ExistingBitmap);

 private:
  // The walk of EvaluateRecords: Passes(Number) says whether the record in
  // the slot passes (a deleted one does not); 8708 counts as not passing.
  template <class TPasses>
  void ScanRecords(TMORVATSparseBitmap& Bitmap, TMORVATExprOperator UpperOperator,
                   TPasses&& Passes);

  // TMORVATFilterRecordEvaluator: a condition that TMORVATRecordCondition
  // compiles is tested in the cached slots without copying them.
  void EvaluateFilterRecords(TMORVATSparseBitmap& Bitmap, TMORVATExprToken& Condition,
                             TMORVATExprOperator UpperOperator) override;

  // A new filter of a text (parsed, checked and prepared), a tree or a
  // callback, not yet kept; 9482 when the cursor has all its filters.
  std::unique_ptr<TMORVATFilter> MakeFilter(std::string_view FilterExpr,
                                            TMORVATExprToken* NextToken,
                                            TMORVATFilterEvent FilterHandler,
                                            const TMORVATFilterOptions& Options);
  TMORVATExprToken* ParseFilterExpression(std::string_view FilterExpr);
  void VerifyFilterExpression(TMORVATExprToken* Tree);
  bool VerifyFilterField(TMORVATExprToken& Token) const;
  static void NormalizeFilterComparison(TMORVATExprToken* Tree);
  void InsertFilter(std::unique_ptr<TMORVATFilter> Filter);
  [[noreturn]] void RaiseFilterError(TMORVATErrorCode ErrorCode, std::string_view Message = {},
                                     std::int32_t Line = 0, std::int32_t Column = 0) const;

  // Filters are in effect and record slots are used.
  bool UpkeepApplies() const;
  // The range's records: the keys of the active index from the range's begin
  // to its end key.
  void BuildRangeBitmap();
  // Whether the record's key lies within the range.
  bool RecordInRange(const std::uint8_t* RecordBuffer);
  // The bitmaps of the range, the active filters and the combined set hold
  // at least the record slots in use.
  void GrowBitmaps();
  // The record's bit of the combined set and the count, from the range's
  // and the active filters' bits (Live: the record is not deleted).
  void CombineRecord(std::int32_t RecordNumber, bool Live);
  void UpdateFilterKey(std::int32_t RecordNumber, const std::uint8_t* RecordBuffer,
                       const std::uint8_t* OldRecordBuffer);
  void DeleteFilterKey(const std::uint8_t* RecordBuffer);
  // Takes the key at Index out of the list.
  void EraseFilterKey(std::int32_t Index);
  // After the filter set changed without a build: the filters built inside
  // the records of the filters before them are built again (they may hold
  // the restriction of a filter no longer active), then combined, keys
  // listed, the current record found again.
  void RebuildAfterFilterSetChange();
  // The steps after a build: combined, keys listed, the current record
  // found again.
  void FinishChange();

  TMORVATCursor& FCursor;
  TMORVATExprParser FFilterExpressionParser;
  TMORVATExprVerifier FFilterExpressionVerifier;
  // Numbers the filters; the filters belong to FFilters and leave the table
  // as they go (the table is empty when it goes).
  TMORVATHandleObjects FFilterHandles{MaxCursorFilters, /*ObjectsAreLockable=*/false};
  std::vector<std::unique_ptr<TMORVATFilter>> FFilters;
  TMORVATSparseBitmap FRangeBitmap{/*Minimal=*/false};
  // The filter's keys in key order, each FFilterKeySize bytes, side by
  // side; the scratch lists of their build, kept for the next.
  std::vector<std::uint8_t> FFilterKeyBytes;
  std::size_t FFilterKeySize = 0;
  std::vector<std::uint8_t> FFilterKeyScratch;
  std::vector<std::int32_t> FFilterKeyOrder;
  std::int32_t FFilterKeyIndexPos = -1;
  std::int32_t FFilterKeyPos = 0;
  double FFilterExecutionTime = 0;
  // The field callback handed to the evaluator, made once.
  TMORVATEvaluateFieldEvent FFieldReader;
  std::vector<std::uint8_t> FKey;
};

}  // namespace morvat
