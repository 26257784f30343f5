#pragma once

#include <cstdint>
#include <memory>

#include "engine/base/sparse_bitmap.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/filter_optimizer.h"
#include "engine/cursor/key_ranges.h"
#include "engine/cursor/text_search_bitmap.h"
#include "engine/expr/expr_token.h"

namespace morvat {

// What the index scan needs of the filter that owns a tree: its conditions
// that no index answers, tested record by record.
class TMORVATFilterRecordEvaluator {
 public:
  virtual ~TMORVATFilterRecordEvaluator() = default;

  // Tests Condition (a subtree of the filter's tree, evaluated as the
  // filter evaluates its tree) for records into Bitmap. UpperOperator eoAND:
  // only the records whose bits are set, each losing its bit when it fails
  // or is deleted. Otherwise (eoNOTDEFINED): every bit 1 .. BitCount is set
  // first and every record slot tested so. The cursor's active index may be
  // changed on the way.
  virtual void EvaluateFilterRecords(TMORVATSparseBitmap& Bitmap, TMORVATExprToken& Condition,
                                     TMORVATExprOperator UpperOperator) = 0;
};

// Gathers the records of a filter's planned tree (filter_optimizer.h) into
// its nodes' bitmaps (TMORVATExprToken::Bitmap, bit n: record number n):
// every condition that the planning marked as served by an index from its
// index's key ranges (key_ranges.h), AND, OR and NOT from their operands'
// bitmaps, and everything else record by record through the filter.
//
// The bitmaps are a cache inside the tree: a node's bitmap is built only when
// it is missing (the filter frees them when they go stale), except that a
// condition tested record by record inside the records of the conditions
// ANDed before it is tested again whenever such records are given. An AND's
// left operand is built first, and its right operand is tested only inside
// the left one's records (the planning puts the cheapest condition first).
//
// A condition that cannot be served as planned (its index is gone, a tree
// planned elsewhere, no text search at hand) is tested record by record.
// NOT gives every record that is not deleted and not among its operand's;
// records not deleted are those that the primary index lists.
//
// The records of TEXTSEARCH(words IN field) = TRUE come from the full-text
// index (text_search_bitmap.h).
//
// Building selects indexes on the cursor and restores its active index, also
// on failure. Used by one thread at a time, as its cursor is; the cursor,
// the filter and the text search must outlive the object.
class TMORVATIndexScan {
 public:
  TMORVATIndexScan(TMORVATCursor& Cursor, TMORVATFilterRecordEvaluator& Records,
                   TMORVATTextSearchBitmapBuilder* TextSearch = nullptr);
  ~TMORVATIndexScan();
  TMORVATIndexScan(const TMORVATIndexScan&) = delete;
  TMORVATIndexScan& operator=(const TMORVATIndexScan&) = delete;

  // Builds the missing bitmaps of Token's tree; new ones count the table's
  // record slots (PhysicalRecordsUsed) as bits. ExistingBitmap, when given,
  // holds the records already known to pass the conditions ANDed before
  // this one. Returns whether Token's bitmap was (re)built; Token's records
  // are then in it.
  bool BuildTokenBitmap(TMORVATExprToken& Token, const TMORVATSparseBitmap* ExistingBitmap);

  // The key-range machinery, on the active index (a range of the filter's
  // cursor is gathered with it).
  TMORVATKeyRanges& Ranges() { return FRanges; }

 private:
  bool Build(TMORVATExprToken& Token, const TMORVATSparseBitmap* Existing);
  // Makes Token's bitmap, of the build's bit count, when it is missing;
  // true when it was.
  bool NewBitmap(TMORVATExprToken& Token) const;
  bool BuildConstant(TMORVATExprToken& Token, const TMORVATSparseBitmap* Existing);
  bool BuildByRecords(TMORVATExprToken& Token, const TMORVATSparseBitmap* Existing);
  bool BuildNot(TMORVATExprToken& Token);
  bool BuildAndOr(TMORVATExprToken& Token, const TMORVATSparseBitmap* Existing);
  bool BuildTextSearch(TMORVATExprToken& Token, const TMORVATIndexedCondition& Condition);
  // The index conditions, on the index SelectIndex chose.
  bool BuildIndexed(TMORVATExprToken& Token, const TMORVATIndexedCondition& Condition);
  bool BuildIn(TMORVATExprToken& Token);
  // Makes the index chosen for Token (OptimizeNumber) the active one, or
  // chooses one when it no longer serves the condition; false when none
  // does.
  bool SelectIndex(TMORVATExprToken& Token, const TMORVATIndexedCondition& Condition);
  // The records not deleted, gathered once per build.
  const TMORVATSparseBitmap& AllRecords();

  TMORVATCursor& FCursor;
  TMORVATFilterRecordEvaluator& FRecords;
  TMORVATTextSearchBitmapBuilder* const FTextSearch;
  TMORVATKeyRanges FRanges;
  // Of the build under way.
  std::int32_t FBitCount = 0;
  std::unique_ptr<TMORVATSparseBitmap> FAllRecords;
};

}  // namespace morvat
