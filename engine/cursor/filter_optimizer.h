#pragma once

#include <cstdint>

#include "engine/base/index_definition.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/key_ranges.h"
#include "engine/expr/expr_token.h"

namespace morvat {

// How far two conditions joined by AND (OR) can be answered from indexes:
// AND is olFull when both are, olNone when neither is, else olPartial; OR
// is olNone when either is, olFull when both are, else olPartial.
TMORVATOptimizeLevel EvaluateAndOptimizeLevels(TMORVATOptimizeLevel LeftLevel,
                                               TMORVATOptimizeLevel RightLevel);
TMORVATOptimizeLevel EvaluateOrOptimizeLevels(TMORVATOptimizeLevel LeftLevel,
                                              TMORVATOptimizeLevel RightLevel);

// Whether the records that pass a cursor's filters are few enough to be
// kept as a list of their keys sorted in index order, which navigation then
// searches instead of the index: some pass, and they are at most
// ThresholdPercent per cent of the table's record slots (the engine
// manager's FilterIndexThreshhold).
bool WithinFilterKeyThreshold(std::int32_t FilterRecordCount, std::int32_t PhysicalRecordsUsed,
                              std::uint8_t ThresholdPercent);

// A condition that an index on one column can answer, as a filter's
// prepared tree holds it (filter_preparation.h).
struct TMORVATIndexedCondition {
  enum TKind : std::uint8_t {
    // Tested record by record.
    icNone,
    // The column (=, <>, <, <=, >, >=; a compare node with a partial length
    // or without case) a constant.
    icComparison,
    // The column IN (NOT IN) constants.
    icIn,
    // The column BETWEEN (NOT BETWEEN) two constants.
    icBetween,
    // TEXTSEARCH(constant IN column) = TRUE on a column of the full-text
    // index.
    icTextSearch,
  };
  TKind Kind = icNone;
  // The compared column node: the comparison's column, or the argument of
  // its UPPER or LOWER.
  const TMORVATExprToken* Field = nullptr;
  // The index must keep its strings upper-cased: the column is under UPPER
  // or LOWER, or a compare node ignores case.
  bool CaseInsensitive = false;
};

// How Token can be answered from an index of the cursor's table. UPPER or
// LOWER of a column counts as the column in a condition that ignores case
// (marked by the filter preparation); LOWER only in =, <>, IN and NOT IN,
// since the upper-cased keys do not keep the order of lower-cased texts.
// Every constant must hold its value in the column's type
// (IsIndexableConstant). A compare of the first characters of a string is
// served under locale 0 only: a linguistic order sorts texts of other
// beginnings between those of one beginning ('sma' between 'Sm' and 'Smb'),
// so they form no key range. Only TEXTSEARCH(...) = TRUE is a text search,
// on a column of the full-text index.
TMORVATIndexedCondition FindIndexedCondition(const TMORVATExprToken& Token,
                                             const TMORVATCursor& Cursor);

// Whether an index of the cursor's table can serve a condition on the field
// FieldNum: its first key field is FieldNum and, unless AnyIndex, its
// KeyCaseInsensitive is IsCaseInsensitive or that field is not a string.
bool IsIndexForField(const TMORVATCursor& Cursor, const TMORVATIndexDefinition& Index,
                     std::uint16_t FieldNum, bool IsCaseInsensitive, bool AnyIndex);

// Among the primary and the secondary indexes of the cursor's table (never
// the full-text index), those that serve the field (IsIndexForField); the
// one of the smallest key size wins, of equal key sizes the lower position. The winner becomes the
// cursor's active index (the caller restores the previous one). False, nothing changed, when there
// is none.
bool ChangeToIndexForFields(TMORVATCursor& Cursor, std::uint16_t FieldNum, bool IsCaseInsensitive,
                            bool AnyIndex);

// The planning of a filter's prepared tree before its records are gathered
// (index_scan.h): every node gets an optimise level (olFull: an index gives
// its records; olPartial: an index narrows them, records are read too;
// olNone: tested record by record), a comparison the index chosen for it
// (OptimizeNumber), and, when costs are asked for, its estimated records
// (OptimizeCount) and cost (OptimizeCost). AND chains are then reordered so
// that the cheapest condition comes first, and the others are built inside
// its records.
//
// Costs, with RU the table's record slots (PhysicalRecordsUsed), RS its
// record size and KS the chosen index's key size: testing every record costs
// RU x RS; an index that gives n records costs n x KS + 40 % of that (30 %
// with key compression), and n x RS more for olPartial. Counts come from the
// indexes' lower-key counts (0 for an index without key statistics). An AND
// operand that costs more through its index than testing the records of its
// cheaper partner is demoted to olNone and costs that test.
//
// Planning selects indexes on the cursor and restores its active index, also
// on failure. Used by one thread at a time, as its cursor is.
class TMORVATFilterOptimizer {
 public:
  explicit TMORVATFilterOptimizer(TMORVATCursor& Cursor);

  // Plans the tree (see the class comment) and returns its level. A
  // condition without a column is olFull, or olNone under an AND (its parent
  // link, UpperExpToken, tells).
  TMORVATOptimizeLevel GetExpressionOptimizeLevel(TMORVATExprToken& NextToken, bool CalculateCosts);
  // Reorders the AND chains of a planned tree: the cheapest condition of
  // each (CompareCosts) goes to its shallowest leftmost place. Returns
  // whether anything moved; the tree should then be planned again, as
  // demotions depend on the order. Sets each node's depth in its AND chain
  // (Level, 1 at its top) and parent link.
  bool RewriteExpression(TMORVATExprToken& NextToken, bool UseCosts);
  // The cheapest condition of the AND chain under NextToken (NextToken
  // itself when it is no AND, its parent link then becoming UpperToken).
  TMORVATExprToken& GetSmallestCost(TMORVATExprToken* UpperToken, TMORVATExprToken& NextToken,
                                    bool UseCosts);
  // The cheaper of two conditions: by cost when UseCosts and the costs
  // differ, but never a record-by-record condition before an index-served
  // one; else the one an index serves better; of equals, LeftToken.
  static TMORVATExprToken& CompareCosts(TMORVATExprToken& LeftToken, TMORVATExprToken& RightToken,
                                        bool UseCosts);
  // The keys of the active index that the comparison of its first key field
  // with ConstantToken (missing: NULL) gives, as the index scan gathers them;
  // for <> of a prefix, the record slots less the prefix's keys. 0 when the
  // index keeps no key statistics.
  std::int32_t GetOptimizationCount(TMORVATExprOperator Operator,
                                    const TMORVATExprToken* ConstantToken,
                                    std::int32_t PartialLength);

 private:
  // The levels, counts and costs of the kinds of nodes.
  void PlanNot(TMORVATExprToken& Token, bool CalculateCosts);
  void PlanAndOr(TMORVATExprToken& Token, bool CalculateCosts);
  void PlanIndexed(TMORVATExprToken& Token, const TMORVATIndexedCondition& Condition,
                   bool CalculateCosts);
  // The count and cost of an index-served node of n records on the active
  // index (KeySize and KeyCompressionType of Definition).
  void SetIndexCost(TMORVATExprToken& Token, std::int32_t Count,
                    const TMORVATIndexDefinition& Definition) const;
  std::int64_t ScanCost() const;

  TMORVATCursor& FCursor;
  TMORVATKeyRanges FRanges;
};

}  // namespace morvat
