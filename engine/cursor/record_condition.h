#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/base/data_types.h"
#include "engine/expr/expr_token.h"

namespace morvat {

class TMORVATRecordLayout;

// A condition of a filter's tree made ready to test the bytes of stored
// records where they lie: no walk of the tree, no column callback, no copy
// of the record. It covers the commonest conditions tested record by
// record: comparisons (=, <>, >, <, >=, <=) of stored fields of fixed width
// (smallint, integer, word, largeint, float, boolean, date, time, timestamp)
// with constants or with each other, joined by AND, OR and NOT, and
// constants standing as conditions. A comparison is compiled only for pairs
// of types whose order is plain: whole numbers with each other, floats with
// whole numbers or floats, booleans with booleans, and dates, times and
// timestamps each with their own kind. Any other node (texts, BCD values,
// functions, arithmetic, IN, LIKE, BETWEEN, mixed kinds) does not compile,
// and the caller evaluates the tree.
//
// Holds answers what the evaluator gives for the tree's root over the same
// record (expr_evaluator.h), NULL rules included: NULL = NULL holds, a
// comparison with NULL is otherwise false (<> true), AND and OR look at the
// left operand first. The constants' values are taken when compiled; a
// parameter given again needs a new compilation. Compiling does not change
// the tree. Used by one thread at a time.
class TMORVATRecordCondition {
 public:
  // Compiles Condition (a prepared filter tree whose columns name the
  // layout's stored fields). False, leaving the object empty, when some part
  // of it is of another kind, a column is not a stored field of the layout,
  // or a field's value does not lie within the layout's record buffer.
  bool Compile(const TMORVATExprToken& Condition, const TMORVATRecordLayout& Layout);
  bool Compiled() const { return !FNodes.empty(); }

  // The bytes from the record's start that Holds reads: the end of the
  // furthest field compared (at most the layout's RecordSize).
  std::int32_t BytesRead() const { return FBytesRead; }

  // Whether the condition holds for the record at Record (at least
  // BytesRead bytes, laid out as the layout's stored record).
  bool Holds(const std::uint8_t* Record) const { return Holds(FNodes.front(), Record); }

 private:
  // How a comparison orders its operands' values.
  enum class TOrdering : std::uint8_t {
    Whole,    // both as 64-bit integers
    Number,   // both as long doubles (a float and a whole number or float)
    Int32,    // dates with dates, times with times
    Double,   // timestamps with timestamps
    Boolean,  // equal when both are set or both clear; never less or greater
  };
  // A column (the record's not-null byte at Offset, its value after it) or
  // a constant (its null flag and first value bytes).
  struct TOperand {
    bool IsColumn = false;
    TMORVATDataType DataType = dtUnknown;
    std::uint16_t Offset = 0;
    bool IsNull = false;
    std::array<std::uint8_t, 8> Value{};
  };
  enum class TKind : std::uint8_t { Compare, And, Or, Not, Constant };
  struct TNode {
    TKind Kind = TKind::Constant;
    // Compare: the operator and how it orders; Constant: its truth.
    TMORVATExprOperator Operator = eoNOTDEFINED;
    TOrdering Ordering = TOrdering::Whole;
    bool Truth = false;
    // And, Or and Not: the operands' nodes (Not only Left).
    std::uint32_t Left = 0;
    std::uint32_t Right = 0;
    TOperand LeftOperand;
    TOperand RightOperand;
  };

  // Adds the node of a condition and, before it returns, those of its
  // operands; its place, or -1 when it does not compile.
  std::int32_t Add(const TMORVATExprToken& Token, const TMORVATRecordLayout& Layout);
  bool AddOperand(const TMORVATExprToken& Token, const TMORVATRecordLayout& Layout,
                  TOperand& Operand);
  bool Holds(const TNode& Node, const std::uint8_t* Record) const;
  static bool Compare(const TNode& Node, const std::uint8_t* Record);

  std::vector<TNode> FNodes;
  std::int32_t FBytesRead = 0;
};

}  // namespace morvat
