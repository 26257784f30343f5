/*
 * Decides which records of a cursor pass a filter, given either as an expression tree or as a
 * callback, and keeps the answer as a bitmap indexed by record number. Update computes that bitmap
 * as a whole, for expressions from bitmaps the owner builds on the tree's nodes, while
 * VerifyRecord and DeleteRecord adjust single bits. When parameter values change,
 * ResetFilterExpression puts them into the tree's constants and frees node bitmaps from each
 * changed constant upwards. It does not refill the filter's own bitmap; that takes another Update.
 */
#include "engine/cursor/filter.h"

#include <cstring>
#include <utility>

#include "engine/base/byte_order.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/filter_optimizer.h"
#include "engine/expr/expr_tree.h"
#include "engine/expr/filter_preparation.h"

namespace morvat {

namespace {

// Frees the cached bitmap of every node of the tree. Trees are bounded in
// depth by the parser; Depth guards hand-made ones.
void FreeTreeBitmaps(TMORVATExprToken* Token, std::int32_t Depth = 0) {
  if (Token == nullptr || Depth > MaxExprTreeDepth) return;
  Token->FreeBitmap();
  FreeTreeBitmaps(Token->LeftExpToken(), Depth + 1);
  FreeTreeBitmaps(Token->RightExpToken(), Depth + 1);
  for (std::int32_t i = 0; i < Token->ArgumentCount(); ++i)
    FreeTreeBitmaps(Token->GetArgumentExpToken(i), Depth + 1);
}

// The column a constant is compared with, whose type its new value takes;
// null when its parent compares it with no column.
const TMORVATExprToken* ComparedColumn(const TMORVATExprToken& Constant) {
  const TMORVATExprToken* parent = Constant.UpperExpToken();
  if (parent == nullptr) return nullptr;
  const auto isColumn = [](const TMORVATExprToken* Token) {
    return Token != nullptr && Token->TokenType() == etFIELD;
  };
  if (parent->LeftExpToken() == &Constant && isColumn(parent->RightExpToken()))
    return parent->RightExpToken();
  if (parent->RightExpToken() == &Constant && isColumn(parent->LeftExpToken()))
    return parent->LeftExpToken();
  // Here the operands are arguments, and only argument 0 counts as the compared column. A constant
  // that is itself argument 0 gets null, being no field.
  if (parent->TokenType() == etEXTBINARY && isColumn(parent->GetArgumentExpToken(0)))
    return parent->GetArgumentExpToken(0);
  return nullptr;
}

// Type and size must agree even between two nulls, so a value that only changed its type counts as
// different. The compared length is capped by both buffers, so a data size larger than a buffer
// cannot make memcmp read past its end.
bool SameValue(const TMORVATExprToken& A, const TMORVATExprToken& B) {
  if (A.IsNull() != B.IsNull() || A.DataType() != B.DataType() || A.DataSize() != B.DataSize())
    return false;
  if (A.IsNull()) return true;
  const auto size =
      static_cast<std::size_t>(std::min({A.DataSize(), A.ValueBufferSize(), B.ValueBufferSize()}));
  return std::memcmp(A.Value(), B.Value(), size) == 0;
}

}  // namespace

// A handler takes precedence: the expression and tokens passed with it are not stored, so the
// filter does not free that tree. FreeTokens hands ownership of the tree to the filter. The owner
// is held by reference and must outlive it.
TMORVATFilter::TMORVATFilter(TMORVATCursorFilters& Owner, std::string_view Expression,
                             TMORVATExprToken* NextToken, bool FreeTokens, bool UseExisting,
                             bool CalculateCosts, TMORVATFilterEvent FilterHandler)
    : FOwner(Owner) {
  if (FilterHandler) {
    FIsCallbackFilter = true;
    FOnFilter = std::move(FilterHandler);
    CalculateCosts = false;
  } else {
    FFilterExpr = Expression;
    FFilterTokens = NextToken;
    FFreeFilterTokens = FreeTokens;
  }
  FCosts = CalculateCosts;
  FUseExistingBitmaps = UseExisting;
}

TMORVATFilter::~TMORVATFilter() {
  FOwner.Handles().RemoveObject(this);
  if (FFreeFilterTokens) FreeExprTree(FFilterTokens);
}

void TMORVATFilter::SetOptimizeLevel() {
  if (FIsCallbackFilter || FFilterTokens == nullptr) return;
  TMORVATFilterOptimizer optimizer(FOwner.Cursor());
  FOptimizeLevel = optimizer.GetExpressionOptimizeLevel(*FFilterTokens, FCosts);
  // The rewrite changes the tree in place, so a level measured before it no longer describes the
  // tree and is taken again.
  FRewritten = optimizer.RewriteExpression(*FFilterTokens, FCosts);
  if (FRewritten) FOptimizeLevel = optimizer.GetExpressionOptimizeLevel(*FFilterTokens, FCosts);
}

void TMORVATFilter::Update(TMORVATExprOperator UpperOperator) {
  // Cleared first, so that an evaluation that throws leaves the bitmap marked as not current.
  FBitmapCurrent = false;
  if (FIsCallbackFilter) {
    FOptimizeLevel = olNone;
    FOwner.EvaluateRecords(FFilterBitmap, UpperOperator,
                           [this](const std::uint8_t* Record, std::int32_t Number) {
                             return EvaluateRecord(Number, Record);
                           });
  } else if (FFilterTokens != nullptr) {
    const bool within = UpperOperator == eoAND;
    // Bitmaps gathered inside other records hold only those.
    if (FCacheWithinExisting && !within) Reset();
    // Set before the build, so that node bitmaps left by a build that throws midway are still
    // known to be limited.
    FCacheWithinExisting = within;
    TMORVATExprToken& root = *FFilterTokens;
    // Under AND the filter's bitmap is both input and result: holding records 2, 5 and 9, with a
    // root bitmap of 2 and 9, it ends as 2 and 9. Otherwise its earlier content is replaced.
    FOwner.BuildTokenBitmap(root, within ? &FFilterBitmap : nullptr);
    if (within)
      FFilterBitmap.AndBits(*root.Bitmap());
    else
      FFilterBitmap.Assign(*root.Bitmap());
  }
  FBitmapCurrent = true;
}

void TMORVATFilter::Reset() {
  FreeTreeBitmaps(FFilterTokens);
  FCacheWithinExisting = false;
  // An active filter keeps its own bitmap as current, since only the node bitmaps were freed.
  if (!FIsActive) FBitmapCurrent = false;
}

bool TMORVATFilter::EvaluateRecord(std::int32_t RecordNumber, const std::uint8_t* RecordBuffer) {
  TMORVATCursor& cursor = FOwner.Cursor();
  if (FIsCallbackFilter)
    return FOnFilter ? FOnFilter(cursor, cursor.RecordSize(), RecordBuffer, RecordNumber) : true;
  if (FFilterTokens == nullptr) return true;
  EvaluateExprTree(FFilterTokens, RecordBuffer, static_cast<std::uint32_t>(cursor.LocaleID()),
                   [this](const void* Record, TMORVATExprToken& Token) {
                     FOwner.GetFilterFieldValue(Record, Token);
                   });
  // The root's result is a 16-bit little-endian boolean, any nonzero value being true. A root
  // without a value buffer rejects the record.
  return FFilterTokens->Value() != nullptr && LoadLE<std::uint16_t>(FFilterTokens->Value()) != 0;
}

bool TMORVATFilter::VerifyRecord(std::int32_t RecordToVerify, const std::uint8_t* RecordBuffer) {
  // The bitmap grows to reach a record beyond its end: with 10 bits, verifying record 12 makes it
  // 12 bits long before bit 12 is written.
  if (RecordToVerify > FFilterBitmap.BitCount()) FFilterBitmap.SetBitCount(RecordToVerify);
  const bool passes = EvaluateRecord(RecordToVerify, RecordBuffer);
  if (passes)
    FFilterBitmap.SetBit(RecordToVerify);
  else
    FFilterBitmap.ClearBit(RecordToVerify);
  return passes;
}

void TMORVATFilter::DeleteRecord(std::int32_t RecordDeleted) {
  // Record numbers start at 1. A number past the end has no bit to clear, so the bitmap is not
  // grown for it.
  if (RecordDeleted >= 1 && RecordDeleted <= FFilterBitmap.BitCount())
    FFilterBitmap.ClearBit(RecordDeleted);
}

bool TMORVATFilter::ResetFilterExpression(const std::uint8_t* RecordBuffer,
                                          const TMORVATEvaluateFieldEvent& FieldEvaluationHandler,
                                          std::uint32_t LocaleID, bool ForceReset) {
  const bool changed =
      ResetTokens(FFilterTokens, RecordBuffer, FieldEvaluationHandler, LocaleID, ForceReset, 0);
  if (changed || ForceReset) FCacheWithinExisting = false;
  return changed;
}

// Works from the leaves up and returns whether a constant below changed. If only the right side of
// an AND changes, the right side and the AND node lose their bitmaps while the left keeps its own.
bool TMORVATFilter::ResetTokens(TMORVATExprToken* Token, const std::uint8_t* RecordBuffer,
                                const TMORVATEvaluateFieldEvent& Handler, std::uint32_t LocaleID,
                                bool ForceReset, std::int32_t Depth) {
  if (Token == nullptr || Depth > MaxExprTreeDepth) return false;
  bool changed = false;
  switch (Token->TokenType()) {
    case etUNARY:
      changed = ResetTokens(Token->LeftExpToken(), RecordBuffer, Handler, LocaleID, ForceReset,
                            Depth + 1);
      break;
    case etBINARY:
    case etCOMPARE: {
      const bool left = ResetTokens(Token->LeftExpToken(), RecordBuffer, Handler, LocaleID,
                                    ForceReset, Depth + 1);
      // Both sides are visited before the results are combined; a short-circuit would leave
      // parameters on the right with their old values. A change on the left forces the right side
      // to reset as well.
      const bool right = ResetTokens(Token->RightExpToken(), RecordBuffer, Handler, LocaleID,
                                     ForceReset || left, Depth + 1);
      changed = left || right;
      break;
    }
    case etEXTBINARY:
    case etFUNC:
    case etTUPLE:
      for (std::int32_t i = 0; i < Token->ArgumentCount(); ++i)
        if (ResetTokens(Token->GetArgumentExpToken(i), RecordBuffer, Handler, LocaleID, ForceReset,
                        Depth + 1))
          changed = true;
      break;
    case etCONST:
      // Plain literals have no parameter tree and never change. Without a handler, parameter
      // constants keep their present value too.
      if (Token->ParamExpToken() != nullptr && Handler)
        changed = ResetParameterConstant(*Token, RecordBuffer, Handler, LocaleID, ForceReset);
      break;
    default:
      break;
  }
  if (changed || ForceReset) Token->FreeBitmap();
  return changed;
}

bool TMORVATFilter::ResetParameterConstant(TMORVATExprToken& Constant,
                                           const std::uint8_t* RecordBuffer,
                                           const TMORVATEvaluateFieldEvent& Handler,
                                           std::uint32_t LocaleID, bool ForceReset) {
  TMORVATExprToken& parameter = *Constant.ParamExpToken();
  EvaluateExprTree(&parameter, RecordBuffer, LocaleID, Handler);
  TMORVATExprToken old;
  // The copy must be taken before the assignment overwrites the constant: it is what the new value
  // is compared with, and it supplies the type when there is no column.
  old.CopyValue(Constant);
  // The value takes the type of the column it is compared with where it is
  // exact in it, so that an index can still serve the comparison.
  const TMORVATExprToken* column = ComparedColumn(Constant);
  AssignFoldedValue(Constant, parameter, column != nullptr ? *column : old);
  return ForceReset || !SameValue(old, Constant);
}

}  // namespace morvat
