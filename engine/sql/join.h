#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/base_object.h"
#include "engine/expr/expr_token.h"
#include "engine/expr/expr_tree.h"
#include "engine/sql/sql_clauses.h"

namespace morvat {

class TMORVATCursor;
class TMORVATSourceTable;

// One edge of a query's join tree: from a source table (the owner, which
// lists it in Joins) to a later target table, with a join type and a
// condition. In a condition the target's columns stand on the right of each
// comparison of two columns (the join set-up reverses comparisons to make it
// so). A join without a condition is cartesian in effect: its target reads
// every row for each row of the source.
//
// At execution the condition becomes a filter of the target's cursor
// (BuildJoinFilter): a copy of the condition in which everything that reads
// the tables before the target is a constant linked to the expression it
// came from, so that InitializeJoinFilter only re-evaluates those constants
// for the current outer rows and the cursor rebuilds the filter's records
// from its indexes where it can.
//
// A condition that is one equality of a target column with an expression of
// the tables before it, where an ascending index of the target begins with
// that column (of an integer, Boolean, date or time type), needs no filter:
// the join seeks the outer value's key in that index for each outer row
// and reads the target's rows while their column holds the value (at most
// one when the index is unique on the column alone). The rows are those the
// filter would give, by the same rules: the outer value takes the column's
// type where it is exact in it and otherwise matches nothing, and NULL
// matches the rows whose column is NULL.
//
// Used by the one thread that uses its statement.
class TMORVATJoin : public TMORVATBaseObject {
 public:
  TMORVATJoin(TMORVATSourceTable& Owner, TMORVATSourceTable& TargetTable,
              TMORVATExprTree JoinTokens, TMORVATJoinType JoinType);
  // Drops the filter from the target's cursor (never raises), then frees the
  // condition.
  ~TMORVATJoin() override;
  TMORVATJoin(const TMORVATJoin&) = delete;
  TMORVATJoin& operator=(const TMORVATJoin&) = delete;

  TMORVATSourceTable& SourceTable() const { return *FSourceTable; }
  TMORVATJoinType JoinType() const { return FJoinType; }
  void SetJoinType(TMORVATJoinType Value) { FJoinType = Value; }
  TMORVATSourceTable& TargetTable() const { return *FTargetTable; }
  TMORVATOptimizeLevel JoinOptimizeLevel() const { return FJoinOptimizeLevel; }
  void SetJoinOptimizeLevel(TMORVATOptimizeLevel Value) { FJoinOptimizeLevel = Value; }
  // The condition; nil when there is none (or all of it was moved away).
  TMORVATExprToken* JoinTokens() const { return FJoinTokens.get(); }
  // The handle of the filter on the target's cursor; 0 when none is built.
  std::int32_t JoinFilterHandle() const { return FJoinFilterHandle; }

  // The join takes the new type; the condition, when there is one, is ANDed
  // onto the join's.
  void AddJoinTokens(TMORVATJoinType NewJoinType, TMORVATExprTree NextJoinToken);
  // Reverses every comparison of the condition (operands exchanged, operator
  // mirrored), through NOT, AND and OR: after the join was turned round, the
  // new target's columns stand on the right.
  void FlipJoinTokens();
  // Moves the parts of the condition that the target's filter cannot serve
  // to the statement's WHERE conditions (parts on one table of an inner
  // join, outside OR) or to the target's scan conditions (parts that mix
  // tables other than as a comparison of two columns; parts on one table at
  // the top of a left outer join's condition that no index of the target
  // serves). Run once per preparation, before any filter is built.
  void ReduceJoinExpression();
  // Whether the condition compares a column of ParentTable (through NOT,
  // AND and OR), or a join of the target's subtree does.
  bool DependsUpon(const TMORVATSourceTable& ParentTable) const;
  // The filter tree of the condition (see the class comment); the caller
  // owns it. Nil without a condition.
  TMORVATExprToken* BuildJoinFilterTree() const;
  // Adds the filter to the target's cursor when the join has a condition and
  // no filter yet: case-sensitive, no partial match, costs as the
  // statement's JOINOPTIMIZECOSTS says, built within the target's other
  // filters. Its first initialisation evaluates it in full.
  void BuildJoinFilter();
  // Drops the filter (nothing when there is none).
  void ResetJoinFilter();
  // Evaluates the filter's outer constants again from the outer tables'
  // current rows and activates it (its records rebuilt when a constant
  // changed); a join with a condition whose filter is not built yet builds
  // it first. Nothing without a condition.
  void InitializeJoinFilter();

  // Whether the join reads its target by seeking its key (see the class
  // comment); set up by BuildJoinFilter, dropped by ResetJoinFilter.
  bool SeeksKey() const { return FSeek != nullptr; }
  // The target's first (Forward) or last row for the outer value of the
  // last InitializeJoinFilter, read into the target's current row; false
  // when there is none. Then its next (prior) one. Only while SeeksKey.
  bool SeekFirstRow(bool Forward);
  bool SeekNextRow(bool Forward);

 private:
  // The rows a seek in a unique index found, kept while the target does not
  // change (join_filter.cpp).
  struct TSeekMemo;
  // The seek's state, made once per execution.
  struct TKeySeek {
    TKeySeek();
    ~TKeySeek();
    TKeySeek(const TKeySeek&) = delete;
    TKeySeek& operator=(const TKeySeek&) = delete;
    // The expression of the outer tables, within the condition; when it is
    // a column of the target column's type and size, its table and its
    // offset in the table's rows, whose bytes are copied as they are.
    TMORVATExprToken* Outer = nullptr;
    TMORVATSourceTable* OuterTable = nullptr;
    std::int32_t OuterOffset = 0;
    // The target column's type, size and scale, and the outer value folded
    // into them.
    TMORVATExprToken Column;
    TMORVATExprToken Value;
    std::int32_t FieldOffset = 0;
    std::int32_t FieldSize = 0;
    // The index read, and the target's index before the seek chose it.
    std::uint8_t IndexPos = 0;
    std::uint8_t OldIndexPos = 0;
    // Unique on the column alone: at most one row has a value.
    bool Unique = false;
    // The outer value matches no row (not exact in the column's type).
    bool NoMatch = false;
    // A record whose only non-NULL field is the column holding the value
    // (NULL: not-null byte 0), and its key in the index; the key's first
    // field is sought (its not-null byte alone for NULL).
    std::vector<std::uint8_t> Record;
    std::vector<std::uint8_t> Key;
    std::int32_t CompareLength = 0;
    // Key holds the key of Record's value; made only when a search needs
    // it.
    bool KeyMade = false;
    // Nil unless the index is unique on the column alone and the column's
    // value fits in 8 bytes.
    std::unique_ptr<TSeekMemo> Memo;
  };

  // Whether the condition and the target's indexes allow the seek; when
  // they do, FSeek is made and the target's cursor reads in that index.
  bool BuildKeySeek();
  void DropKeySeek();
  // The target's current row holds the sought value in the column.
  bool RowMatches() const;
  // The seek of a value that is not NULL in the unique index, read into
  // Row: answered from the memo when the value was sought before and the
  // target did not change since.
  bool SeekUniqueRow(TMORVATCursor& Cursor, std::uint8_t* Row);

  friend class TMORVATSourceTable;
  friend class TMORVATQueryManager;

  TMORVATSourceTable* FSourceTable;
  TMORVATJoinType FJoinType;
  TMORVATSourceTable* FTargetTable;
  TMORVATExprTree FJoinTokens;
  std::int32_t FJoinFilterHandle = 0;
  std::unique_ptr<TKeySeek> FSeek;
  bool FJoinFilterReset = false;
  TMORVATOptimizeLevel FJoinOptimizeLevel = olNone;
};

}  // namespace morvat
