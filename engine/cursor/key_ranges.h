#pragma once

#include <cstdint>
#include <memory>

#include "engine/base/run_then_release.h"
#include "engine/base/sparse_bitmap.h"
#include "engine/cursor/cursor.h"
#include "engine/expr/expr_token.h"

namespace morvat {

// Runs Body and then makes the cursor's active index the one it was before,
// also when Body fails (its error is then the one raised). Needs a cursor
// with an index selected, or in physical order.
template <class TBody>
void RunWithActiveIndexKept(TMORVATCursor& Cursor, TBody Body) {
  const std::uint8_t kept = Cursor.IndexPos();
  RunThenRelease([&Cursor, kept] { Cursor.SwitchIndex(kept); }, Body);
}

// The records of conditions on one field, answered from the keys of an index
// whose first key field is that field: the cursor's active index, selected
// by the caller. Key ranges are scanned into record bitmaps (bit n: record
// number n) or counted from the tree's lower-key counts.
//
// A condition's records are the keys of at most one range, less the keys of
// a second range inside it (the equal keys of a strict comparison, the
// BETWEEN keys of NOT BETWEEN), every range bounded by keys padded low or
// high after the compared bytes (key_builder.h). Every undeleted record has
// exactly one key in each index, so "every record but these" is the whole
// index less these keys and needs no record to be read; and a strict bound
// needs no successor of a value to be made up, which does not exist past a
// type's last value and, under a linguistic locale, is not found by
// stepping bytes.
//
// The sets follow the evaluator's rules (expr_evaluator.h), so that the
// index and record by record give the same records: NULL = NULL holds and
// NULL <> value holds; the other comparisons of a number (or date, or any
// type but a string) with NULL fail, but NULL >= NULL and NULL <= NULL
// hold; a string compares by its text, NULL (which is the empty text, as a
// string field stores the empty text as NULL) being the smallest. Orders
// follow the index's key comparison, which for a string under a locale is
// the evaluator's comparison; a descending field gives the same sets as an
// ascending one. A constant is written into a key as a record's value is
// (upper-cased for an index that ignores case), cut to the field's size.
//
// Used by one thread at a time, as its cursor is; the cursor must outlive
// the object.
class TMORVATKeyRanges {
 public:
  explicit TMORVATKeyRanges(TMORVATCursor& Cursor);
  ~TMORVATKeyRanges();
  TMORVATKeyRanges(const TMORVATKeyRanges&) = delete;
  TMORVATKeyRanges& operator=(const TMORVATKeyRanges&) = delete;

  TMORVATCursor& Cursor() const { return FCursor; }

  // The records of the comparison of the first key field of the active index
  // with ConstantToken (missing: NULL) by Operator (eoEQ .. eoLE) into Bitmap
  // (cleared first, its BitCount kept). PartialLength, used by = and <> of a
  // string only, compares the first that many characters (0: the whole
  // value).
  void BuildComparisonBitmap(TMORVATSparseBitmap& Bitmap, TMORVATExprOperator Operator,
                             std::int32_t PartialLength, const TMORVATExprToken* ConstantToken);
  // The records of the field BETWEEN (eoBETWEEN) or NOT BETWEEN
  // (eoNOTBETWEEN) LowToken and HighToken (either missing: NULL). NOT
  // BETWEEN is every record that BETWEEN does not give.
  void BuildBetweenBitmap(TMORVATSparseBitmap& Bitmap, TMORVATExprOperator Operator,
                          const TMORVATExprToken* HighToken, const TMORVATExprToken* LowToken);
  // The number of keys that BuildComparisonBitmap gives (the active index
  // keeps key statistics).
  std::int32_t CountComparisonKeys(TMORVATExprOperator Operator, std::int32_t PartialLength,
                                   const TMORVATExprToken* ConstantToken);

  // Sets the bits of the record numbers of the keys from BeginKey to EndKey
  // (both included; nothing when BeginKey lies above EndKey). A walk that
  // finds the table changed by another process starts again. Then the table
  // read lock is let go, unless the session detects changes strictly.
  void ScanKeyRange(const std::uint8_t* BeginKey, const std::uint8_t* EndKey,
                    TMORVATSparseBitmap& Bitmap);
  // The number of keys from BeginKey to EndKey, from the lower-key counts;
  // 0 when BeginKey lies above EndKey.
  std::int32_t CountKeysInRange(const std::uint8_t* BeginKey, const std::uint8_t* EndKey);

  // The lowest and the highest key of the active index: below and above
  // every key it can hold (KeySize bytes).
  void SetLowestKey(std::uint8_t* Key) const;
  void SetHighestKey(std::uint8_t* Key) const;

  // Every record of the table that is not deleted: the records of the keys
  // of the primary index, whatever index is active. Bitmap is cleared first.
  void BuildAllRecordsBitmap(TMORVATSparseBitmap& Bitmap);
  // Clears the bits of the deleted records (free slots) in Bitmap.
  void RemoveDeletedFromBitmap(TMORVATSparseBitmap& Bitmap);

 private:
  struct TRange;
  struct TRanges;
  class TRangeMaker;

  TRangeMaker Maker() const;
  // The bytes of a key of the active index.
  std::size_t KeyBytes() const;
  // Fills the key buffers of the ranges that give a comparison's records.
  void ComparisonRanges(TMORVATExprOperator Operator, std::int32_t PartialLength,
                        const TMORVATExprToken* ConstantToken, TRanges& Ranges) const;
  void BetweenRanges(const TMORVATExprToken* HighToken, const TMORVATExprToken* LowToken,
                     TRanges& Ranges) const;
  // Bitmap := the records of the ranges (cleared first).
  void ScanRanges(const TRanges& Ranges, TMORVATSparseBitmap& Bitmap);
  std::int32_t CountRanges(const TRanges& Ranges);

  TMORVATCursor& FCursor;
  // Keys found while a walk was under way are dropped when it starts again.
  std::unique_ptr<TMORVATSparseBitmap> FScratch;
};

}  // namespace morvat
