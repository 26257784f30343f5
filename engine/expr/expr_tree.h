#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/data_types.h"
#include "engine/expr/expr_token.h"

namespace morvat {

// Operations on whole expression trees. A tree is a TMORVATExprToken and the
// nodes reached through LeftExpToken, RightExpToken and ArgumentExpTokens;
// walks go depth first: the node, its left operand, its right operand, then
// its arguments in order.
//
// A tree is at most MaxExprTreeDepth nodes deep (the root counts 1): the
// walks here recurse, and so do the type checker and the evaluator. Trees
// from peers are refused beyond it; the parser keeps to it too.
inline constexpr std::int32_t MaxExprTreeDepth = 1024;

// A new tree with a copy of every node (nil for nil). A copied child whose
// parent link pointed to its original parent points to the copied parent.
TMORVATExprToken* CopyExprTree(const TMORVATExprToken* Tree);
// Frees every node of the tree, children first, and sets Tree to nil.
void FreeExprTree(TMORVATExprToken*& Tree);
// An expression tree with one owner: freed node by node with it.
struct TMORVATExprTreeDeleter {
  void operator()(TMORVATExprToken* Tree) const { FreeExprTree(Tree); }
};
using TMORVATExprTree = std::unique_ptr<TMORVATExprToken, TMORVATExprTreeDeleter>;

// Both nil, or the same shape with TMORVATExprToken::Compare holding for
// every pair of nodes (an argument present in one tree and absent at the
// same index of the other differs).
bool SameExprTree(const TMORVATExprToken* A, const TMORVATExprToken* B);

// Packs the tree into Buffer (emptied first) in pre-order, every node as its
// 19 items (expr_token.h), and returns the size; 0 for no tree. Each node's
// pack offsets are set to where its subtrees start, 0 for absent ones. An
// absent argument travels as an empty node of kind etNULL, which unpacking
// turns back into an absent argument. With LegacyTokenTypes the kinds are
// written in the numbering of old peers; the tree keeps its own.
std::int32_t PackExprTree(TMORVATExprToken* Tree, std::vector<std::uint8_t>& Buffer,
                          bool LegacyTokenTypes = false);
// Rebuilds a tree from exactly BufferSize bytes of a packed tree (nil buffer:
// no tree). With LegacyTokenTypes the kinds are read in the old numbering
// (and checked after renumbering). Nothing is read past the buffer and
// nothing is left allocated when it raises: engine error 15002 for bytes
// that end before an item, an item of another width than its field, or
// bytes left over after the tree; 11308 for items that no tree holds (see
// RaisePackedTreeInvalid), a tree deeper than MaxExprTreeDepth among them.
// Parent links are not set.
void UnpackExprTree(const std::uint8_t* Buffer, std::int32_t BufferSize, TMORVATExprToken*& Tree,
                    bool LegacyTokenTypes = false);

// The tree's text for plans and messages (empty for nil).
std::string ExprTreeToText(const TMORVATExprToken* Tree);

// Searches. Each walks unary, binary and compare operands and the arguments
// of extended and function nodes, unless said otherwise.
bool ContainsFieldToken(const TMORVATExprToken* Tree);
bool ContainsConstantToken(const TMORVATExprToken* Tree);
// A unary NOT; the operands of unary nodes are not searched.
bool ContainsNotOperator(const TMORVATExprToken* Tree);
// SUM, RUNSUM, COUNT, MIN, MAX, AVG, STDDEV or LIST; compare nodes are not
// searched.
bool ContainsAggregate(const TMORVATExprToken* Tree);
// A column node outside every aggregate function.
bool HasNonAggregatedColumn(const TMORVATExprToken* Tree);
bool ContainsTextSearch(const TMORVATExprToken* Tree);
// The first column node in walk order; nil when none.
TMORVATExprToken* FindFirstFieldToken(TMORVATExprToken* Tree);
// For a unary node its operand's result; for a binary or compare node the
// later of its operands' results by line, then column (the right one when
// both are equal); any other node itself.
TMORVATExprToken* LatestPositionToken(TMORVATExprToken* Tree);

// Tree takes the new condition when nil; otherwise a new boolean AND node
// with the old tree on the left and the condition on the right.
void AppendAndToken(TMORVATExprToken*& Tree, TMORVATExprToken* Condition);

// SUM, RUNSUM, COUNT, MIN, MAX, AVG, STDDEV or LIST (any case) as its
// operator; eoNOTDEFINED for any other name.
TMORVATExprOperator AggregateNameToOperator(std::string_view Name);

// The SQL engine's join and merge kinds, whose plan texts are here.
enum TMORVATJoinType : std::uint8_t {
  jtNone = 0,  // cartesian
  jtInner = 1,
  jtLeftOuter = 2,
  jtRightOuter = 3,
  jtFullOuter = 4,
};
enum TMORVATMergeType : std::uint8_t {
  mtNone = 0,  // not a merge query
  mtUnion = 1,
  mtUnionAll = 2,
  mtIntersect = 3,
  mtIntersectAll = 4,
  mtExcept = 5,
  mtExceptAll = 6,
};

// Plan texts; an empty text for values without one.
std::string OptimizeLevelToStr(TMORVATOptimizeLevel Value);
std::string JoinTypeToStr(TMORVATJoinType Value);
std::string MergeTypeToStr(TMORVATMergeType Value);

}  // namespace morvat
