#pragma once

#include <cstdint>
#include <string_view>

#include "engine/expr/expr_evaluator.h"
#include "engine/expr/expr_token.h"

namespace morvat {

// Preparation of a checked filter tree before its first evaluation, and the
// small rewrites of comparisons that the filter optimiser and the SQL engine
// use.

// A new tree for the checked tree Tree (which keeps its shape; its nodes'
// values are those of the folding): every subtree without a column is
// computed once, as a constant (RAND and CURRENT_TIMESTAMP in a filter keep
// the value they had then); constants compared with a column take the
// column's type where their value is exact in it; = and <> of a text with a
// constant text become compare nodes (etCOMPARE) that ignore case when
// CaseInsensitive is set, and, unless NoPartialMatch is set, compare only
// the characters before a trailing run of "*" (Name = 'Sm*'; Name = '*'
// holds for every record, NULL names included, and Name <> '*' for none);
// LIKE with a constant pattern of a prefix and a trailing run of "%" and no
// "_" becomes the same prefix compare (Name LIKE '%' holds for every
// record). A comparison of UPPER (or LOWER) of a column with the same
// function, and LIKE, IN and BETWEEN made of them, are marked
// CaseInsensitive for the optimiser. Parent links of the new tree point
// within it. OnEvaluateField is the column callback, which the folded
// subtrees never need. Every node of the new tree has its value buffer made,
// so that evaluating it allocates none. The caller frees the new tree.
TMORVATExprToken* PrepareFilterTree(TMORVATExprToken* Tree, std::uint32_t LocaleID,
                                    bool CaseInsensitive, bool NoPartialMatch,
                                    const TMORVATEvaluateFieldEvent& OnEvaluateField);

// Evaluates Subtree and returns a new constant node with its value, null and
// invalid flags, type, sub-type, size and scale, its text as literal and its
// position. A constant that is not a text takes Reference's type, size and
// scale as AssignFoldedValue says.
TMORVATExprToken* FoldConstantToken(const TMORVATExprToken& Reference, TMORVATExprToken* Subtree,
                                    const void* RecordData, std::uint32_t LocaleID,
                                    const TMORVATEvaluateFieldEvent& OnEvaluateField);

// Constant takes Value's value, null and invalid flags, type, sub-type, size
// and scale; then, when it is not a text and its type differs from
// Reference's, Reference's type, sub-type, size and scale, with its value
// converted to them when that conversion is exact (a NULL simply takes the
// type). A value that does not convert exactly (IntCol = 2.5, SmallCol =
// 40000, DateCol = a timestamp with a time of day) keeps its own type, so
// that the comparison with Reference is the exact one of mixed types; the
// answer is then false, and an index on Reference's column cannot serve the
// comparison (IsIndexableConstant). Filters use it for folded constants and
// for parameter constants evaluated again.
bool AssignFoldedValue(TMORVATExprToken& Constant, const TMORVATExprToken& Value,
                       const TMORVATExprToken& Reference);

// Whether a comparison of the column with the constant can be answered from
// an index on the column: the constant holds its value in the column's type.
// A constant that kept its own type because the column's type cannot hold
// its value exactly answers false; the comparison is evaluated record by
// record.
bool IsIndexableConstant(const TMORVATExprToken& Column, const TMORVATExprToken& Constant);

// Whether Text is a prefix followed by a trailing run of Wildcard: not empty,
// and either wildcards only, or not beginning with a wildcard and every
// wildcard in one run at its very end. Escape (0 for none) makes the
// character after it ordinary, as LIKE reads it (an escape at the very end
// makes no pattern). A text without a wildcard is no pattern.
bool IsTrailingWildcardPattern(std::string_view Text, char Wildcard, char Escape);

// > and < exchange, >= and <= exchange; other operators stay.
void MirrorCompareOperator(TMORVATExprToken& Token);
// The left and right operands exchange places.
TMORVATExprToken& SwapOperandTokens(TMORVATExprToken& Token);
// The same comparison with its operands reversed: mirrors, then swaps.
void ReverseComparison(TMORVATExprToken& Token);
// The link of A's parent that points at A is set to B, then the link of B's
// parent that points at B (looked up after the first change) is set to A;
// the parent links exchange. Two children of one parent stay where they are.
void ExchangeTokenPositions(TMORVATExprToken& A, TMORVATExprToken& B);

}  // namespace morvat
