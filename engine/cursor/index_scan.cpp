/*
 * Turns a planned filter tree into record sets, one bitmap per node, working from the operands up.
 * BuildTokenBitmap fixes the bit count for the whole build, then Build picks a way for each node:
 * constant, NOT, AND/OR, full-text index, key ranges or record-by-record testing. Each way returns
 * whether it wrote the node's bitmap, and NOT, AND and OR recombine only when their own bitmap was
 * missing or an operand reports a change. The key ranges read the cursor's active index, so
 * SelectIndex has to run before BuildIndexed.
 */
#include "engine/cursor/index_scan.h"

#include <cstring>
#include <string>

#include "engine/base/byte_order.h"
#include "engine/base/index_definition.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/expr/expr_tree.h"
#include "engine/storage/index_file.h"

namespace morvat {

namespace {

bool IsOperatorToken(const TMORVATExprToken& Token, TMORVATExprTokenType Type,
                     TMORVATExprOperator Operator) {
  return Token.TokenType() == Type && Token.TokenOperator() == Operator;
}

// A condition's boolean value after its evaluation.
bool Holds(const TMORVATExprToken& Token) {
  return Token.Value() != nullptr && LoadLE<std::uint16_t>(Token.Value()) != 0;
}

// The text of a string constant (a NULL one is the empty text).
std::string TextOf(const TMORVATExprToken& Constant) {
  // The length is checked before the cast below, where a negative size would become a huge limit.
  if (Constant.IsNull() || Constant.Value() == nullptr || Constant.DataSize() <= 0) return {};
  const auto* text = reinterpret_cast<const char*>(Constant.Value());
  // The text ends at the first terminator, or at the smaller of the two sizes when there is none,
  // so the read stays inside the value buffer.
  const auto limit =
      static_cast<std::size_t>(std::min(Constant.DataSize(), Constant.ValueBufferSize()));
  return std::string(text, strnlen(text, limit));
}

}  // namespace

TMORVATIndexScan::TMORVATIndexScan(TMORVATCursor& Cursor, TMORVATFilterRecordEvaluator& Records,
                                   TMORVATTextSearchBitmapBuilder* TextSearch)
    : FCursor(Cursor), FRecords(Records), FTextSearch(TextSearch), FRanges(Cursor) {}

TMORVATIndexScan::~TMORVATIndexScan() = default;

bool TMORVATIndexScan::BuildTokenBitmap(TMORVATExprToken& Token,
                                        const TMORVATSparseBitmap* ExistingBitmap) {
  // Taken once, before any node is visited, because NewBitmap sizes every new bitmap from it.
  FBitCount = FCursor.PhysicalRecordsUsed();
  // Records may have been deleted since the last build, so the set is gathered anew.
  FAllRecords.reset();
  bool built = false;
  RunThenRelease(
      [this] { FAllRecords.reset(); },
      [&] { RunWithActiveIndexKept(FCursor, [&] { built = Build(Token, ExistingBitmap); }); });
  return built;
}

bool TMORVATIndexScan::NewBitmap(TMORVATExprToken& Token) const {
  if (!Token.CheckBitmap()) return false;
  // Only a new bitmap is sized and reported; one already there keeps its bits and counts as a
  // cached result.
  Token.Bitmap()->SetBitCount(FBitCount);
  return true;
}

const TMORVATSparseBitmap& TMORVATIndexScan::AllRecords() {
  if (FAllRecords == nullptr) {
    auto all = std::make_unique<TMORVATSparseBitmap>(/*Minimal=*/true);
    all->SetBitCount(FBitCount);
    FRanges.BuildAllRecordsBitmap(*all);
    FAllRecords = std::move(all);
  }
  return *FAllRecords;
}

bool TMORVATIndexScan::Build(TMORVATExprToken& Token, const TMORVATSparseBitmap* Existing) {
  // Comes before the level check because the level says nothing about a constant: 1 = 1 may be
  // planned full alone but none under an AND.
  if (!ContainsFieldToken(&Token)) return BuildConstant(Token, Existing);
  // A node planned as none is tested whole, even an AND or OR: its operands then get no bitmaps of
  // their own.
  if (Token.OptimizeLevel() != olNone) {
    if (IsOperatorToken(Token, etUNARY, eoNOT) && Token.LeftExpToken() != nullptr)
      return BuildNot(Token);
    if ((IsOperatorToken(Token, etBINARY, eoAND) || IsOperatorToken(Token, etBINARY, eoOR)) &&
        Token.LeftExpToken() != nullptr && Token.RightExpToken() != nullptr)
      return BuildAndOr(Token, Existing);
    const TMORVATIndexedCondition condition = FindIndexedCondition(Token, FCursor);
    if (condition.Kind == TMORVATIndexedCondition::icTextSearch && FTextSearch != nullptr)
      return BuildTextSearch(Token, condition);
    if (condition.Kind != TMORVATIndexedCondition::icNone &&
        condition.Kind != TMORVATIndexedCondition::icTextSearch) {
      // Each constant of an IN has a bitmap of its own, so the list counts as cached only when all
      // of them are there. Argument 0 is not one of the constants.
      const bool argumentMissing = condition.Kind == TMORVATIndexedCondition::icIn && [&Token] {
        for (std::int32_t i = 1; i < Token.ArgumentCount(); ++i)
          if (Token.GetArgumentExpToken(i)->Bitmap() == nullptr) return true;
        return false;
      }();
      // Nothing to build, or an index at hand to build it with.
      if (Token.Bitmap() != nullptr && !argumentMissing) return false;
      // When no index fits, control falls through to the record-by-record test.
      if (SelectIndex(Token, condition)) return BuildIndexed(Token, condition);
    }
  }
  return BuildByRecords(Token, Existing);
}

bool TMORVATIndexScan::BuildConstant(TMORVATExprToken& Token, const TMORVATSparseBitmap* Existing) {
  // NewBitmap stands first so that it runs even when Existing is given; the bitmap is used below
  // in either case.
  if (!NewBitmap(Token) && Existing == nullptr) return false;
  // No record and no field reader are needed, as the condition has no field.
  EvaluateExprTree(&Token, nullptr, static_cast<std::uint32_t>(FCursor.LocaleID()), {});
  TMORVATSparseBitmap& bitmap = *Token.Bitmap();
  if (!Holds(Token))
    bitmap.ClearBits();
  else
    bitmap.Assign(Existing != nullptr ? *Existing : AllRecords());
  return true;
}

bool TMORVATIndexScan::BuildByRecords(TMORVATExprToken& Token,
                                      const TMORVATSparseBitmap* Existing) {
  // With Existing given, a bitmap already there is not reused: it holds only records that passed
  // inside an earlier set.
  if (!NewBitmap(Token) && Existing == nullptr) return false;
  TMORVATSparseBitmap& bitmap = *Token.Bitmap();
  if (Existing != nullptr) {
    bitmap.Assign(*Existing);
    FRecords.EvaluateFilterRecords(bitmap, Token, eoAND);
  } else {
    bitmap.SetBitCount(FBitCount);
    FRecords.EvaluateFilterRecords(bitmap, Token, eoNOTDEFINED);
  }
  return true;
}

bool TMORVATIndexScan::BuildNot(TMORVATExprToken& Token) {
  const bool made = NewBitmap(Token);
  TMORVATExprToken& operand = *Token.LeftExpToken();
  // The operand is built without a limiting set; records left untested would otherwise come out of
  // the negation as passing.
  const bool built = Build(operand, nullptr);
  if (!made && !built) return false;
  TMORVATSparseBitmap& bitmap = *Token.Bitmap();
  bitmap.Assign(*operand.Bitmap());
  // Negation also sets the bits of deleted slots. With slots 1 to 5, slot 3 deleted and the
  // operand holding 1 and 4, it gives 2, 3 and 5, and the AND with all records leaves 2 and 5.
  bitmap.NotBits();
  bitmap.AndBits(AllRecords());
  return true;
}

bool TMORVATIndexScan::BuildAndOr(TMORVATExprToken& Token, const TMORVATSparseBitmap* Existing) {
  // Kept in a variable rather than tested at once, since the operands must be visited even when
  // this bitmap exists.
  const bool made = NewBitmap(Token);
  const bool isAnd = Token.TokenOperator() == eoAND;
  TMORVATExprToken& left = *Token.LeftExpToken();
  TMORVATExprToken& right = *Token.RightExpToken();
  const bool leftBuilt = Build(left, Existing);
  // AND tests its right operand only inside the left one's records.
  const bool rightBuilt = Build(right, isAnd ? left.Bitmap() : nullptr);
  if (!made && !leftBuilt && !rightBuilt) return false;
  TMORVATSparseBitmap& bitmap = *Token.Bitmap();
  // An operand served by an index ignores the set it was given, so the AND is still needed: left 1
  // and 4, right 4 and 9 give 4.
  bitmap.Assign(*left.Bitmap());
  if (isAnd)
    bitmap.AndBits(*right.Bitmap());
  else
    bitmap.OrBits(*right.Bitmap());
  return true;
}

bool TMORVATIndexScan::BuildTextSearch(TMORVATExprToken& Token,
                                       const TMORVATIndexedCondition& Condition) {
  if (!NewBitmap(Token)) return false;
  FTextSearch->BuildTextSearchBitmap(*Token.Bitmap(), Condition.Field->FieldNumber(),
                                     TextOf(*Token.LeftExpToken()->GetArgumentExpToken(0)),
                                     Condition.Field->FieldName());
  return true;
}

bool TMORVATIndexScan::SelectIndex(TMORVATExprToken& Token,
                                   const TMORVATIndexedCondition& Condition) {
  const std::uint16_t field = Condition.Field->FieldNumber();
  const std::int32_t cached = Token.OptimizeNumber();
  // The number may be unset (-1) or outdated. The range check guards both the definition lookup
  // and the narrowing cast below.
  if (cached >= PrimaryIndexPos && cached <= FCursor.TableManager()->IndexFile().IndexCount() &&
      IsIndexForField(FCursor, FCursor.GetIndexDefinition(cached), field, Condition.CaseInsensitive,
                      /*AnyIndex=*/false)) {
    FCursor.SwitchIndex(static_cast<std::uint8_t>(cached));
    return true;
  }
  if (!ChangeToIndexForFields(FCursor, field, Condition.CaseInsensitive, /*AnyIndex=*/false))
    return false;
  // Remembered in the tree, so that the next build finds it without a search.
  Token.SetOptimizeNumber(FCursor.IndexPos());
  return true;
}

bool TMORVATIndexScan::BuildIndexed(TMORVATExprToken& Token,
                                    const TMORVATIndexedCondition& Condition) {
  if (Condition.Kind == TMORVATIndexedCondition::icIn) return BuildIn(Token);
  // The result can be ignored: apart from IN, Build comes here only when the bitmap is missing.
  NewBitmap(Token);
  TMORVATSparseBitmap& bitmap = *Token.Bitmap();
  if (Condition.Kind == TMORVATIndexedCondition::icBetween) {
    FRanges.BuildBetweenBitmap(bitmap, Token.TokenOperator(), Token.GetArgumentExpToken(2),
                               Token.GetArgumentExpToken(1));
  } else {
    const std::int32_t partialLength = Token.TokenType() == etCOMPARE ? Token.PartialLength() : 0;
    FRanges.BuildComparisonBitmap(bitmap, Token.TokenOperator(), partialLength,
                                  Token.RightExpToken());
  }
  return true;
}

bool TMORVATIndexScan::BuildIn(TMORVATExprToken& Token) {
  // Each constant keeps the records equal to it; NOT IN is every other
  // record.
  NewBitmap(Token);
  TMORVATSparseBitmap& bitmap = *Token.Bitmap();
  // The bitmap may be an old one, kept while a constant's was missing, and the ORs below must
  // start from nothing.
  bitmap.ClearBits();
  for (std::int32_t i = 1; i < Token.ArgumentCount(); ++i) {
    TMORVATExprToken& constant = *Token.GetArgumentExpToken(i);
    // Only constants without a bitmap are looked up in the index; the others add their cached
    // records.
    if (NewBitmap(constant)) FRanges.BuildComparisonBitmap(*constant.Bitmap(), eoEQ, 0, &constant);
    bitmap.OrBits(*constant.Bitmap());
  }
  // The constants' bitmaps hold the equal records for NOT IN too; only the combined set is
  // inverted.
  if (Token.TokenOperator() == eoNOTIN) {
    bitmap.NotBits();
    bitmap.AndBits(AllRecords());
  }
  return true;
}

}  // namespace morvat
