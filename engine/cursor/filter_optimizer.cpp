/*
 * Plans how the indexes of a cursor's table can answer a filter's expression tree, then reorders
 * its AND chains by that plan. FindIndexedCondition classifies a condition, ChangeToIndexForFields
 * makes a suitable index active, and FRanges then counts keys on that active index, so the switch
 * has to come before the counting. Planning recurses through NOT, AND and OR and leaves level,
 * count and cost on the nodes. RewriteExpression decides from those values, so it has to run on a
 * planned tree. The cursor's active index is the state these steps share, which is why planning
 * runs inside RunWithActiveIndexKept.
 */
#include "engine/cursor/filter_optimizer.h"

#include <algorithm>
#include <limits>

#include "engine/base/byte_order.h"
#include "engine/expr/expr_tree.h"
#include "engine/expr/filter_preparation.h"
#include "engine/storage/index_file.h"

namespace morvat {

namespace {

// The node type has to be tested as well as the operator, because an operator such as eoEQ can
// stand in both etBINARY and etCOMPARE nodes.
bool IsOperator(const TMORVATExprToken& Token, TMORVATExprTokenType Type,
                TMORVATExprOperator Operator) {
  return Token.TokenType() == Type && Token.TokenOperator() == Operator;
}

bool IsAnd(const TMORVATExprToken* Token) {
  return Token != nullptr && IsOperator(*Token, etBINARY, eoAND);
}

// Relies on the enum keeping the comparisons contiguous from eoEQ to eoLE; an operator inserted
// between them would be taken for a comparison.
bool IsComparisonOperator(TMORVATExprOperator Operator) {
  return Operator >= eoEQ && Operator <= eoLE;
}

bool IsOrderingOperator(TMORVATExprOperator Operator) {
  return Operator == eoGT || Operator == eoLT || Operator == eoGE || Operator == eoLE ||
         Operator == eoBETWEEN || Operator == eoNOTBETWEEN;
}

bool IsConstant(const TMORVATExprToken* Token) {
  return Token != nullptr && Token->TokenType() == etCONST;
}

// Field number 0 does not count as a column, which agrees with HasTextIndexField, where 0 ends the
// field list.
bool IsColumn(const TMORVATExprToken* Token) {
  return Token != nullptr && Token->TokenType() == etFIELD && Token->FieldNumber() != 0;
}

// The order of the tests matters: the value may be loaded only once the node is known to be a
// non-null boolean with a buffer. The boolean is read as 16 bits, little-endian, and a nonzero
// value counts as true.
bool IsTrueConstant(const TMORVATExprToken* Token) {
  return IsConstant(Token) && !Token->IsNull() && Token->DataType() == dtBoolean &&
         Token->Value() != nullptr && LoadLE<std::uint16_t>(Token->Value()) != 0;
}

bool HasTextIndexField(const TMORVATIndexDefinition& TextIndex, std::uint16_t FieldNum) {
  for (const std::int16_t field : TextIndex.KeyFields) {
    // A zero entry ends the list, so fields stored after it are not looked at.
    if (field == 0) return false;
    if (field == static_cast<std::int16_t>(FieldNum)) return true;
  }
  return false;
}

// The column compared by the operand Operand of a condition Token (see
// FindIndexedCondition); null when it is none.
const TMORVATExprToken* CompareColumn(const TMORVATExprToken& Token,
                                      const TMORVATExprToken* Operand,
                                      TMORVATIndexedCondition& Condition) {
  if (IsColumn(Operand)) return Operand;
  if (!Token.CaseInsensitive() || !IsCaseFunctionOfColumn(Operand)) return nullptr;
  // By character code '_' (95) lies above 'A' (65) but below 'a' (97), so a range of lower-cased
  // texts is not a range of the upper-cased keys. Equality is not affected by this.
  if (Operand->TokenOperator() == eoLOWER && IsOrderingOperator(Token.TokenOperator()))
    return nullptr;
  // Set before the column is known. That is harmless, since both callers drop the whole condition
  // when null comes back.
  Condition.CaseInsensitive = true;
  const TMORVATExprToken* column = Operand->GetArgumentExpToken(0);
  return IsColumn(column) ? column : nullptr;
}

// Estimates are added up in 64 bits and cut here: 2,000,000,000 + 2,000,000,000 becomes
// 2,147,483,647 instead of wrapping to a negative count.
std::int32_t ClampCount(std::int64_t Count) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(Count, 0, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

TMORVATOptimizeLevel EvaluateAndOptimizeLevels(TMORVATOptimizeLevel LeftLevel,
                                               TMORVATOptimizeLevel RightLevel) {
  // One index-served side is enough to narrow an AND, so olNone with olFull gives olPartial.
  if (LeftLevel == olNone && RightLevel == olNone) return olNone;
  if (LeftLevel == olFull && RightLevel == olFull) return olFull;
  return olPartial;
}

TMORVATOptimizeLevel EvaluateOrOptimizeLevels(TMORVATOptimizeLevel LeftLevel,
                                              TMORVATOptimizeLevel RightLevel) {
  // A side without an index could let through records that the other side's index does not list,
  // so the whole OR has to be tested record by record.
  if (LeftLevel == olNone || RightLevel == olNone) return olNone;
  if (LeftLevel == olFull && RightLevel == olFull) return olFull;
  return olPartial;
}

// With a threshold of 5 and 100 slots, 5 records pass (500 <= 500) and 6 do not (600 > 500). The
// products are 64-bit because 30,000,000 x 100 no longer fits in 32 bits.
bool WithinFilterKeyThreshold(std::int32_t FilterRecordCount, std::int32_t PhysicalRecordsUsed,
                              std::uint8_t ThresholdPercent) {
  // Count / slots x 100 <= threshold, without rounding.
  return FilterRecordCount > 0 && PhysicalRecordsUsed > 0 &&
         std::int64_t{FilterRecordCount} * 100 <=
             std::int64_t{ThresholdPercent} * PhysicalRecordsUsed;
}

TMORVATIndexedCondition FindIndexedCondition(const TMORVATExprToken& Token,
                                             const TMORVATCursor& Cursor) {
  TMORVATIndexedCondition condition;
  const TMORVATExprOperator op = Token.TokenOperator();
  // Fills in kind and field but keeps the CaseInsensitive flag that CompareColumn may have set
  // before.
  const auto found = [&](TMORVATIndexedCondition::TKind Kind, const TMORVATExprToken* Field) {
    condition.Kind = Kind;
    condition.Field = Field;
    return condition;
  };

  if ((Token.TokenType() == etBINARY || Token.TokenType() == etCOMPARE) &&
      IsComparisonOperator(op)) {
    const TMORVATExprToken* left = Token.LeftExpToken();
    const TMORVATExprToken* right = Token.RightExpToken();
    // A text search on the left is decided entirely in this branch; if a requirement fails, the
    // node is not tried as an ordinary column comparison.
    if (IsTextSearchToken(left)) {
      const TMORVATExprToken* field = left->GetArgumentExpToken(1);
      if (Token.TokenType() == etBINARY && op == eoEQ && IsTrueConstant(right) &&
          IsConstant(left->GetArgumentExpToken(0)) && IsColumn(field) &&
          HasTextIndexField(Cursor.GetIndexDefinition(TextIndexPos), field->FieldNumber()))
        return found(TMORVATIndexedCondition::icTextSearch, field);
      return {};
    }
    // The constant has to be the right operand; a comparison with the column on the right yields
    // icNone.
    if (!IsConstant(right) || left == nullptr) return {};
    if (Token.TokenType() == etCOMPARE && Token.PartialLength() > 0 && Cursor.LocaleID() != 0)
      return {};
    const TMORVATExprToken* field = CompareColumn(Token, left, condition);
    if (field == nullptr || !IsIndexableConstant(*left, *right)) return {};
    // A compare node that ignores case needs the upper-cased keys too.
    if (Token.TokenType() == etCOMPARE && Token.CaseInsensitive()) condition.CaseInsensitive = true;
    return found(TMORVATIndexedCondition::icComparison, field);
  }

  if (Token.TokenType() != etEXTBINARY) return {};
  const bool in = op == eoIN || op == eoNOTIN;
  const bool between = op == eoBETWEEN || op == eoNOTBETWEEN;
  const std::int32_t count = Token.ArgumentCount();
  // Argument 0 is the column, so IN needs at least one constant after it and BETWEEN needs its two
  // bounds.
  if (!(in && count >= 2) && !(between && count >= 3)) return {};
  const TMORVATExprToken* column = Token.GetArgumentExpToken(0);
  const TMORVATExprToken* field = CompareColumn(Token, column, condition);
  if (field == nullptr) return {};
  // One constant that the index cannot look up rules out the whole condition, as its records would
  // be missing from the result. BETWEEN looks at arguments 1 and 2, IN at everything after the
  // column.
  for (std::int32_t i = 1; i < (between ? 3 : count); ++i) {
    const TMORVATExprToken* constant = Token.GetArgumentExpToken(i);
    if (!IsConstant(constant) || !IsIndexableConstant(*column, *constant)) return {};
  }
  return found(in ? TMORVATIndexedCondition::icIn : TMORVATIndexedCondition::icBetween, field);
}

bool IsIndexForField(const TMORVATCursor& Cursor, const TMORVATIndexDefinition& Index,
                     std::uint16_t FieldNum, bool IsCaseInsensitive, bool AnyIndex) {
  // Keys are sorted by their first field first, so a condition on a later field gives no single
  // key range. The count is tested before KeyFields[0] is read.
  if (Index.KeyFieldCount == 0 || Index.KeyFields[0] != static_cast<std::int16_t>(FieldNum))
    return false;
  // The index has the field, so the field exists.
  return AnyIndex || Index.KeyCaseInsensitive == IsCaseInsensitive ||
         Cursor.GetPhysicalFieldDefinitionByNumber(FieldNum).DataType != dtString;
}

bool ChangeToIndexForFields(TMORVATCursor& Cursor, std::uint16_t FieldNum, bool IsCaseInsensitive,
                            bool AnyIndex) {
  const std::uint8_t count = Cursor.TableManager()->IndexFile().IndexCount();
  std::int32_t best = -1;
  std::uint16_t bestSize = 0;
  for (std::int32_t position = PrimaryIndexPos; position <= count; ++position) {
    const TMORVATIndexDefinition& index = Cursor.GetIndexDefinition(position);
    if (!IsIndexForField(Cursor, index, FieldNum, IsCaseInsensitive, AnyIndex)) continue;
    // The strict comparison keeps the earlier position on a tie: key sizes 20, 12, 12 select the
    // second index.
    if (best < 0 || index.KeySize < bestSize) {
      best = position;
      bestSize = index.KeySize;
    }
  }
  if (best < 0) return false;
  // The switch happens once, after the search, so a failed search leaves the active index alone.
  Cursor.SwitchIndex(static_cast<std::uint8_t>(best));
  return true;
}

// ---------------------------------------------------------------------------
// TMORVATFilterOptimizer

TMORVATFilterOptimizer::TMORVATFilterOptimizer(TMORVATCursor& Cursor)
    : FCursor(Cursor), FRanges(Cursor) {}

std::int64_t TMORVATFilterOptimizer::ScanCost() const {
  // Widened before multiplying: 1,000,000 slots of 4,000 bytes cost 4,000,000,000, which is beyond
  // 32 bits.
  return static_cast<std::int64_t>(FCursor.PhysicalRecordsUsed()) * FCursor.PhysicalRecordSize();
}

TMORVATOptimizeLevel TMORVATFilterOptimizer::GetExpressionOptimizeLevel(TMORVATExprToken& NextToken,
                                                                        bool CalculateCosts) {
  // Until a kind below says better: every record is tested.
  if (CalculateCosts) {
    NextToken.SetOptimizeCount(FCursor.PhysicalRecordsUsed());
    NextToken.SetOptimizeCost(ScanCost());
  }
  // The parent link is read here, so it has to be right before planning starts. Count and cost
  // stay at the full-scan values set above.
  if (!ContainsFieldToken(&NextToken)) {
    // Computed once; under an AND it only keeps or drops its partner's
    // records.
    NextToken.SetOptimizeLevel(IsAnd(NextToken.UpperExpToken()) ? olNone : olFull);
    return NextToken.OptimizeLevel();
  }
  // Clears the level of an earlier plan, since a tree is planned again after a reordering.
  NextToken.SetOptimizeLevel(olNone);
  RunWithActiveIndexKept(FCursor, [&] {
    // These returns leave the lambda, not the method; the level is read from the node after the
    // active index has been restored.
    if (IsOperator(NextToken, etUNARY, eoNOT)) return PlanNot(NextToken, CalculateCosts);
    if (IsOperator(NextToken, etBINARY, eoAND) || IsOperator(NextToken, etBINARY, eoOR))
      return PlanAndOr(NextToken, CalculateCosts);
    const TMORVATIndexedCondition condition = FindIndexedCondition(NextToken, FCursor);
    if (condition.Kind != TMORVATIndexedCondition::icNone)
      PlanIndexed(NextToken, condition, CalculateCosts);
  });
  return NextToken.OptimizeLevel();
}

void TMORVATFilterOptimizer::PlanNot(TMORVATExprToken& Token, bool CalculateCosts) {
  TMORVATExprToken* operand = Token.LeftExpToken();
  // The call also plans the operand. If that ends at olNone, the NOT keeps olNone and its
  // full-scan values.
  if (operand == nullptr || GetExpressionOptimizeLevel(*operand, CalculateCosts) == olNone) return;
  // The operand's records are inverted and the deleted ones taken out.
  Token.SetOptimizeLevel(olPartial);
  if (!CalculateCosts) return;
  Token.SetOptimizeCount(operand->OptimizeCount());
  // An operand with 10 records at cost 168 and a record size of 100 makes the NOT cost 168 + 10 x
  // 100 = 1168.
  Token.SetOptimizeCost(operand->OptimizeCost() +
                        static_cast<std::int64_t>(operand->OptimizeCount()) *
                            FCursor.PhysicalRecordSize());
}

void TMORVATFilterOptimizer::PlanAndOr(TMORVATExprToken& Token, bool CalculateCosts) {
  TMORVATExprToken* left = Token.LeftExpToken();
  TMORVATExprToken* right = Token.RightExpToken();
  if (left == nullptr || right == nullptr) return;
  // Both operands are planned whatever the first one yields, because reordering later compares the
  // levels and costs of both.
  GetExpressionOptimizeLevel(*left, CalculateCosts);
  GetExpressionOptimizeLevel(*right, CalculateCosts);

  if (Token.TokenOperator() == eoOR) {
    Token.SetOptimizeLevel(EvaluateOrOptimizeLevels(left->OptimizeLevel(), right->OptimizeLevel()));
    // An olNone OR keeps the full-scan count and cost. Otherwise the counts are added, so a record
    // that passes both sides is counted twice.
    if (CalculateCosts && Token.OptimizeLevel() != olNone) {
      Token.SetOptimizeCount(
          ClampCount(std::int64_t{left->OptimizeCount()} + right->OptimizeCount()));
      Token.SetOptimizeCost(left->OptimizeCost() + right->OptimizeCost());
    }
    return;
  }

  if (CalculateCosts) {
    // The dearer operand is tested on the cheaper one's records instead when
    // that costs less than its index.
    const std::int64_t recordSize = FCursor.PhysicalRecordSize();
    const auto demote = [recordSize](TMORVATExprToken& Dearer, const TMORVATExprToken& Cheaper) {
      // If the cheaper side gives 10 records of 100 bytes, testing them costs 1000. A partner
      // whose index costs 1500 is demoted to olNone at cost 1000; one that costs 900 keeps its
      // index.
      const std::int64_t test = std::int64_t{Cheaper.OptimizeCount()} * recordSize;
      if (test >= Dearer.OptimizeCost()) return;
      Dearer.SetOptimizeLevel(olNone);
      Dearer.SetOptimizeCount(Cheaper.OptimizeCount());
      Dearer.SetOptimizeCost(test);
    };
    // Both costs are saved first because demote overwrites the node's cost, while the total below
    // still depends on whether they were equal.
    const std::int64_t leftCost = left->OptimizeCost();
    const std::int64_t rightCost = right->OptimizeCost();
    if (leftCost < rightCost)
      demote(*right, *left);
    else if (leftCost > rightCost)
      demote(*left, *right);
    Token.SetOptimizeCount(std::min(left->OptimizeCount(), right->OptimizeCount()));
    // With equal costs neither side is demoted and the cost counts once, as for two operands that
    // both test every record.
    Token.SetOptimizeCost(leftCost == rightCost ? leftCost
                                                : left->OptimizeCost() + right->OptimizeCost());
  }
  // Has to follow the demotion: two olFull operands of which one was demoted give olPartial.
  Token.SetOptimizeLevel(EvaluateAndOptimizeLevels(left->OptimizeLevel(), right->OptimizeLevel()));
}

void TMORVATFilterOptimizer::PlanIndexed(TMORVATExprToken& Token,
                                         const TMORVATIndexedCondition& Condition,
                                         bool CalculateCosts) {
  if (Condition.Kind == TMORVATIndexedCondition::icTextSearch) {
    Token.SetOptimizeLevel(olFull);
    // The full-text index keeps no key statistics.
    if (CalculateCosts) SetIndexCost(Token, 0, FCursor.GetIndexDefinition(TextIndexPos));
    return;
  }
  // Clears the choice of an earlier plan; -1 remains when no index serves the field, and the node
  // then stays olNone.
  Token.SetOptimizeNumber(-1);
  if (!ChangeToIndexForFields(FCursor, Condition.Field->FieldNumber(), Condition.CaseInsensitive,
                              /*AnyIndex=*/false))
    return;
  Token.SetOptimizeNumber(FCursor.IndexPos());
  const bool compare = Token.TokenType() == etCOMPARE;
  const std::int32_t partialLength = compare ? Token.PartialLength() : 0;
  // <> of a prefix inverts the prefix's records.
  const bool partial = compare && Token.TokenOperator() == eoNE && partialLength > 0;
  Token.SetOptimizeLevel(partial ? olPartial : olFull);
  if (!CalculateCosts) return;

  std::int64_t count = 0;
  switch (Condition.Kind) {
    case TMORVATIndexedCondition::icComparison:
      count = GetOptimizationCount(Token.TokenOperator(), Token.RightExpToken(), partialLength);
      break;
    case TMORVATIndexedCondition::icIn: {
      const TMORVATExprOperator each = Token.TokenOperator() == eoIN ? eoEQ : eoNE;
      // A repeated constant is counted again, and NOT IN adds the <> count of each constant, so
      // the sum can exceed the table's records. It is a rough estimate, limited by ClampCount.
      for (std::int32_t i = 1; i < Token.ArgumentCount(); ++i)
        count += GetOptimizationCount(each, Token.GetArgumentExpToken(i), 0);
      break;
    }
    default:
      // Of the two half-open ranges the smaller bounds BETWEEN from above: 700 keys from the lower
      // bound up and 500 up to the upper bound give 500.
      count = std::min(GetOptimizationCount(eoGE, Token.GetArgumentExpToken(1), 0),
                       GetOptimizationCount(eoLE, Token.GetArgumentExpToken(2), 0));
      break;
  }
  SetIndexCost(Token, ClampCount(count), FCursor.Keys().Definition());
  if (partial)
    Token.SetOptimizeCost(Token.OptimizeCost() +
                          std::int64_t{Token.OptimizeCount()} * FCursor.PhysicalRecordSize());
}

void TMORVATFilterOptimizer::SetIndexCost(TMORVATExprToken& Token, std::int32_t Count,
                                          const TMORVATIndexDefinition& Definition) const {
  // For 10 records and a key size of 12 the base is 120; the cost is 120 + 48 = 168, or 120 + 36 =
  // 156 with compressed keys.
  const std::int64_t base = std::int64_t{Count} * Definition.KeySize;
  // Walking the index costs 40 % more than its keys, 30 % with compressed
  // keys (cut towards zero).
  const std::int64_t overhead = Definition.KeyCompressionType != 0 ? base * 3 / 10 : base * 4 / 10;
  Token.SetOptimizeCount(Count);
  Token.SetOptimizeCost(base + overhead);
}

std::int32_t TMORVATFilterOptimizer::GetOptimizationCount(TMORVATExprOperator Operator,
                                                          const TMORVATExprToken* ConstantToken,
                                                          std::int32_t PartialLength) {
  // Counts refer to the active index, so the caller must have switched to it. Without statistics
  // the 0 also makes the index cost 0, which ranks the condition as very cheap.
  if (FCursor.Keys().Definition().NoKeyStatistics) return 0;
  if (Operator == eoNE && PartialLength > 0 && ConstantToken != nullptr &&
      !ConstantToken->IsNull()) {
    // With 1000 slots and 30 keys of the prefix the estimate is 970; the lower limit keeps it from
    // going negative.
    return std::max(0, FCursor.PhysicalRecordsUsed() -
                           FRanges.CountComparisonKeys(eoEQ, PartialLength, ConstantToken));
  }
  return FRanges.CountComparisonKeys(Operator, PartialLength, ConstantToken);
}

// ---------------------------------------------------------------------------
// Reordering

TMORVATExprToken& TMORVATFilterOptimizer::CompareCosts(TMORVATExprToken& LeftToken,
                                                       TMORVATExprToken& RightToken,
                                                       bool UseCosts) {
  const TMORVATOptimizeLevel left = LeftToken.OptimizeLevel();
  const TMORVATOptimizeLevel right = RightToken.OptimizeLevel();
  if (UseCosts && LeftToken.OptimizeCost() != RightToken.OptimizeCost()) {
    // An index-served condition is never displaced by a cheaper-looking
    // record-by-record one.
    const bool cheaper = RightToken.OptimizeCost() < LeftToken.OptimizeCost();
    // A left olFull at cost 500 stays ahead of a right olNone at 300, but gives way to a right
    // olPartial at 300.
    return cheaper && (right != olNone || left == olNone) ? RightToken : LeftToken;
  }
  // Reached without costs or when they are equal; a tie in level keeps the left token, so equal
  // conditions are not moved.
  const bool better = (left == olNone && right != olNone) || (left == olPartial && right == olFull);
  return better ? RightToken : LeftToken;
}

TMORVATExprToken& TMORVATFilterOptimizer::GetSmallestCost(TMORVATExprToken* UpperToken,
                                                          TMORVATExprToken& NextToken,
                                                          bool UseCosts) {
  TMORVATExprToken* left = NextToken.LeftExpToken();
  TMORVATExprToken* right = NextToken.RightExpToken();
  // An OR, a NOT or a plain condition ends the chain and competes as one unit with its own cost.
  if (!IsAnd(&NextToken) || left == nullptr || right == nullptr) {
    NextToken.SetUpperExpToken(UpperToken);
    return NextToken;
  }
  // Links and depths are set before descending, because the next level down derives its depth from
  // this one.
  for (TMORVATExprToken* operand : {left, right}) {
    operand->SetUpperExpToken(&NextToken);
    operand->SetLevel(NextToken.Level() + 1);
  }
  // C++ does not fix the order in which the two calls run; it does not matter, as they work on
  // separate subtrees.
  return CompareCosts(GetSmallestCost(&NextToken, *left, UseCosts),
                      GetSmallestCost(&NextToken, *right, UseCosts), UseCosts);
}

bool TMORVATFilterOptimizer::RewriteExpression(TMORVATExprToken& NextToken, bool UseCosts) {
  NextToken.SetLevel(1);
  TMORVATExprToken* left = NextToken.LeftExpToken();
  TMORVATExprToken* right = NextToken.RightExpToken();
  if (!IsAnd(&NextToken) || left == nullptr || right == nullptr) return false;
  // The operands lie one level below the top of the chain.
  for (TMORVATExprToken* operand : {left, right}) {
    operand->SetUpperExpToken(&NextToken);
    operand->SetLevel(2);
  }
  TMORVATExprToken& a = GetSmallestCost(&NextToken, *left, UseCosts);
  TMORVATExprToken& b = GetSmallestCost(&NextToken, *right, UseCosts);
  bool rewritten = false;
  // A tie counts for the left side, so nothing moves unless the right side's cheapest condition
  // lies shallower.
  if (&CompareCosts(a, b, UseCosts) == &a) {
    // The left side's cheapest goes to the right side's shallower place,
    // and the sides change places.
    if (b.Level() < a.Level()) {
      // In (p AND q) AND r with p cheapest, p has level 3 and r level 2. The exchange gives (r AND
      // q) AND p, and the swap p AND (r AND q).
      ExchangeTokenPositions(a, b);
      SwapOperandTokens(NextToken);
      rewritten = true;
    }
  } else {
    // In p AND (q AND r) with q cheapest, the exchange gives q AND (p AND r). In (p AND q) AND r
    // with r cheapest, swapping the sides gives r AND (p AND q).
    if (a.Level() < b.Level())
      ExchangeTokenPositions(a, b);
    else
      SwapOperandTokens(NextToken);
    rewritten = true;
  }
  // The operands are fetched again because the moves above may have replaced them. Both results
  // are stored before the || so that a rewritten left side does not skip the right one.
  const bool leftRewritten = RewriteExpression(*NextToken.LeftExpToken(), UseCosts);
  const bool rightRewritten = RewriteExpression(*NextToken.RightExpToken(), UseCosts);
  return rewritten || leftRewritten || rightRewritten;
}

}  // namespace morvat
