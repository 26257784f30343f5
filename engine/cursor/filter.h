#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/base/handle_objects.h"
#include "engine/base/sparse_bitmap.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/expr/expr_token.h"

namespace morvat {

class TMORVATCursor;
class TMORVATCursorFilters;

// A filter callback: asked about one record (its buffer of RecordSize bytes
// and its record number), true keeps the record.
using TMORVATFilterEvent =
    std::function<bool(TMORVATCursor& Cursor, std::int32_t RecordSize,
                       const std::uint8_t* RecordBuffer, std::int32_t RecordNum)>;

// A cursor may have at most this many filters.
inline constexpr std::int32_t MaxCursorFilters = 64;

// How AddFilter makes a filter (TMORVATCursor::AddFilter).
struct TMORVATFilterOptions {
  // The filter owns and frees a tree handed over without text.
  bool FreeTokens = false;
  // Built inside the records of the active filters before it; such filters
  // come last in evaluation order.
  bool UseExisting = false;
  // Plan with record counts and costs.
  bool CalculateCosts = false;
  // = and <> of texts ignore case.
  bool CaseInsensitive = false;
  // A trailing "*" of a compared text is an ordinary character.
  bool NoPartialMatch = false;
};

// One filter of a cursor: an expression (a prepared tree, which it may own)
// or a callback, and the records that pass it (FilterBitmap, bit n: record
// number n). Its handle is its number in the cursor's filter handle table.
// The cursor's filter part (cursor_filters.h) creates, builds and keeps it;
// the filter itself only knows how to test records and to gather its own
// records.
//
// The tree's nodes keep their record bitmaps as a cache (index_scan.h): they
// survive an activation and go when the table changes (Reset) or a
// parameter constant takes a new value (ResetFilterExpression).
class TMORVATFilter : public TMORVATHandleObject {
 public:
  // With an assigned FilterHandler the filter is a callback filter (no text,
  // no tree, no costs); otherwise an expression filter of NextToken, owning
  // it when FreeTokens.
  TMORVATFilter(TMORVATCursorFilters& Owner, std::string_view Expression,
                TMORVATExprToken* NextToken, bool FreeTokens, bool UseExisting, bool CalculateCosts,
                TMORVATFilterEvent FilterHandler);
  // Leaves the cursor's handle table; frees an owned tree.
  ~TMORVATFilter() override;
  TMORVATFilter(const TMORVATFilter&) = delete;
  TMORVATFilter& operator=(const TMORVATFilter&) = delete;

  const std::string& FilterExpr() const { return FFilterExpr; }
  TMORVATExprToken* FilterTokens() const { return FFilterTokens; }
  TMORVATSparseBitmap& FilterBitmap() { return FFilterBitmap; }
  const TMORVATSparseBitmap& FilterBitmap() const { return FFilterBitmap; }
  bool IsActive() const { return FIsActive; }
  bool IsCallbackFilter() const { return FIsCallbackFilter; }
  // Built inside the records that the active filters before it pass.
  bool UseExistingBitmaps() const { return FUseExistingBitmaps; }
  // The planning reordered the tree.
  bool Rewritten() const { return FRewritten; }
  bool Costs() const { return FCosts; }
  TMORVATOptimizeLevel OptimizeLevel() const { return FOptimizeLevel; }
  void SetOptimizeLevel(TMORVATOptimizeLevel Value) { FOptimizeLevel = Value; }
  std::int32_t RemoteID() const { return FRemoteID; }
  void SetRemoteID(std::int32_t Value) { FRemoteID = Value; }
  const TMORVATFilterEvent& OnFilter() const { return FOnFilter; }
  void SetOnFilter(TMORVATFilterEvent Value) { FOnFilter = std::move(Value); }
  // FilterBitmap holds the filter's records as the table is now: built, and
  // kept record by record since while the filter was active.
  bool BitmapCurrent() const { return FBitmapCurrent; }

  // Plans an expression filter's tree (filter_optimizer.h): its level, the
  // reordering of its AND chains, and the level again after a reordering.
  void SetOptimizeLevel();
  void Activate() { FIsActive = true; }
  void Deactivate() { FIsActive = false; }
  // Gathers the filter's records into FilterBitmap. UpperOperator eoAND:
  // only among the records whose bits FilterBitmap holds already (the range
  // and the filters before it); otherwise among all record slots.
  void Update(TMORVATExprOperator UpperOperator);
  // Frees every cached bitmap of the tree, so that the next build starts
  // afresh; an inactive filter's records are then no longer current.
  void Reset();
  // Whether the record passes; sets or clears its bit (the bitmap grows to
  // hold it).
  bool VerifyRecord(std::int32_t RecordToVerify, const std::uint8_t* RecordBuffer);
  void UpdateRecord(std::int32_t RecordToUpdate, const std::uint8_t* RecordBuffer) {
    VerifyRecord(RecordToUpdate, RecordBuffer);
  }
  void DeleteRecord(std::int32_t RecordDeleted);
  // Whether the record passes, without touching the bitmap.
  bool EvaluateRecord(std::int32_t RecordNumber, const std::uint8_t* RecordBuffer);
  // Evaluates every parameter constant of the tree (a constant with a
  // parameter expression) again through FieldEvaluationHandler, which gives
  // the values of the expression's columns (RecordBuffer is handed to it as
  // it is). A constant changes when ForceReset is set or its null flag or
  // value differs; it takes the new value converted to its column's type
  // where that is exact (AssignFoldedValue). Every node whose subtree
  // changed (all with ForceReset) frees its cached bitmap. Returns whether a
  // constant changed.
  bool ResetFilterExpression(const std::uint8_t* RecordBuffer,
                             const TMORVATEvaluateFieldEvent& FieldEvaluationHandler,
                             std::uint32_t LocaleID, bool ForceReset);

 private:
  bool ResetTokens(TMORVATExprToken* Token, const std::uint8_t* RecordBuffer,
                   const TMORVATEvaluateFieldEvent& Handler, std::uint32_t LocaleID,
                   bool ForceReset, std::int32_t Depth);
  bool ResetParameterConstant(TMORVATExprToken& Constant, const std::uint8_t* RecordBuffer,
                              const TMORVATEvaluateFieldEvent& Handler, std::uint32_t LocaleID,
                              bool ForceReset);

  TMORVATCursorFilters& FOwner;
  bool FFreeFilterTokens = false;
  std::string FFilterExpr;
  TMORVATExprToken* FFilterTokens = nullptr;
  TMORVATFilterEvent FOnFilter;
  TMORVATSparseBitmap FFilterBitmap{/*Minimal=*/false};
  bool FIsActive = false;
  bool FIsCallbackFilter = false;
  TMORVATOptimizeLevel FOptimizeLevel = olNone;
  bool FUseExistingBitmaps = false;
  std::int32_t FRemoteID = 0;
  bool FRewritten = false;
  bool FCosts = false;
  bool FBitmapCurrent = false;
  // The tree's cached bitmaps were gathered inside records given from
  // outside (an AND with the range or other filters), so they hold only
  // those records: a build over all records must not take them.
  bool FCacheWithinExisting = false;
};

}  // namespace morvat
