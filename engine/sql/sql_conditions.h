#pragma once

// Small operations on the condition trees of a query, shared by its
// preparation steps (defined in where_conditions.cpp).

#include <cstdint>
#include <utility>

#include "engine/expr/expr_evaluator.h"
#include "engine/expr/expr_token.h"
#include "engine/sql/sql_clauses.h"

namespace morvat {

class TMORVATSourceTable;

// Tree takes Condition when it is empty; otherwise a new Boolean AND node
// with the old tree on the left and Condition on the right. Nothing for no
// condition.
void AndCondition(TMORVATExprTree& Tree, TMORVATExprTree Condition);

// = <> > < >= <= (a binary node, or a compare node of texts).
bool IsComparisonToken(const TMORVATExprToken& Token);
// NOT, AND, OR.
bool IsNotToken(const TMORVATExprToken& Token);
bool IsAndOrToken(const TMORVATExprToken& Token);
// LIKE, IN, BETWEEN and their negations, not sub-selects.
bool IsExtPredicateToken(const TMORVATExprToken& Token);

// The comparison's operator mirrored (< and >, <= and >= exchange), its
// text with it; and also its operands exchanged ("a < b" becomes "b > a").
void MirrorComparisonText(TMORVATExprToken& Comparison);
void ReverseComparisonText(TMORVATExprToken& Comparison);

// The source table a column node was resolved to; nil for any other node.
TMORVATSourceTable* ColumnTable(const TMORVATExprToken& Token);

// The types whose values are equal exactly when their stored bytes are
// (and so their keys): the integers, dates and times.
bool HasByteEqualValues(TMORVATDataType Type);

// Calls Visit(Column) for every column node of the tree (depth first from
// the left) until it answers true; true when one did. Trees are at most
// MaxExprTreeDepth deep.
template <class TVisit>
bool AnyColumnToken(const TMORVATExprToken* Tree, TVisit&& Visit) {
  if (Tree == nullptr) return false;
  if (Tree->TokenType() == etFIELD) return Visit(*Tree);
  if (AnyColumnToken(Tree->LeftExpToken(), Visit)) return true;
  if (AnyColumnToken(Tree->RightExpToken(), Visit)) return true;
  for (std::int32_t i = 0; i < Tree->ArgumentCount(); ++i)
    if (AnyColumnToken(Tree->GetArgumentExpToken(i), Visit)) return true;
  return false;
}

// Takes a two-operand node apart: each operand goes through Split, which
// returns what stays of it (nil when all of it moved elsewhere). Both stay:
// the node with them; one stays: it, in the node's place (the node freed);
// neither: nil.
template <class TSplit>
TMORVATExprTree SplitOperands(TMORVATExprTree Node, TSplit&& Split) {
  TMORVATExprToken& node = *Node;
  TMORVATExprTree left(node.LeftExpToken());
  TMORVATExprTree right(node.RightExpToken());
  node.SetLeftExpToken(nullptr);
  node.SetRightExpToken(nullptr);
  left = Split(std::move(left));
  right = Split(std::move(right));
  if (left == nullptr || right == nullptr) {
    TMORVATExprTree rest = left != nullptr ? std::move(left) : std::move(right);
    if (rest != nullptr) rest->SetUpperExpToken(node.UpperExpToken());
    return rest;
  }
  left->SetUpperExpToken(&node);
  right->SetUpperExpToken(&node);
  node.SetLeftExpToken(left.release());
  node.SetRightExpToken(right.release());
  return Node;
}

// The Boolean value of an evaluated condition (a NULL is false).
bool ConditionValue(const TMORVATExprToken& Condition);

// TMORVATQueryManager::GetSourceFieldValue as the evaluator's callback.
const TMORVATEvaluateFieldEvent& SourceFieldReader();

}  // namespace morvat
