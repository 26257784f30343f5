#pragma once

#include <cstdint>
#include <vector>

namespace morvat {

class TMORVATJoin;
class TMORVATQueryManager;
class TMORVATSourceTable;

// The joined reading of a query: the rows of its join tree, read as nested
// loops without materialising anything. The tree is laid out in pre-order
// from its root (the query's first source table): each table, then the
// subtrees of its joins in list order. A joined row is one row (or no row,
// NULL) per position, and the rows come in the order of those positions,
// the last position moving fastest: for each row of a table, the rows of
// its first join's subtree, and for each of those the rows of its second
// join's subtree, and so on.
//
// A position reads its table's rows that pass the filter of the join into it
// (its outer values taken from the positions before it) and the table's
// scan conditions. When a position's subtree has no row to give for the
// current rows before it: below a left outer join it gives one row of NULLs
// (the whole subtree NULL), otherwise the rows before it move on. A table
// that stands for no row (NULL) has no row to match, so the targets of its
// joins with conditions are NULL as well, while the targets of its joins
// without conditions (the cartesian chain of FROM) still read their rows.
//
// The walk is a loop over the positions, never a recursion: a tree of 1,024
// tables in one chain reads in the same stack as one of two. When a
// position's subtree cannot give a row, the walk moves the nearest earlier
// position that the subtree's conditions read (or the position's parent),
// not every earlier one. Reading backwards gives the same rows in the
// reverse order.
//
// Used by the one thread that uses its statement.
class TMORVATJoinedReader {
 public:
  // Lays out the tree of the query's first source table and checks that
  // every join condition and scan condition reads only tables placed before
  // its own (else the execution error "Internal error: join optimization
  // error"). Called before each reading from the first or last row: the
  // join tree may have changed.
  void Setup(TMORVATQueryManager& Query);
  // The first (Forward) or last joined row; false when there is none.
  bool First(bool Forward);
  // The next (Forward) or prior joined row; false at the end (beginning).
  bool Next(bool Forward);
  // The first table reads on from its cursor's position and every other
  // position starts again (after the first table's row was deleted).
  bool Refresh();

 private:
  struct TPosition {
    TMORVATSourceTable* Table = nullptr;
    // The join into the table; nil for the root.
    TMORVATJoin* Join = nullptr;
    std::int32_t Parent = -1;
    // One past the last position of the table's subtree.
    std::int32_t End = 0;
    // The position to move when the subtree cannot give a row.
    std::int32_t BackJump = -1;
    // The join has a condition (or the table scan conditions): a NULL
    // parent makes the table NULL.
    bool Conditional = false;
    // The table stands for no row.
    bool NullRow = false;
    // When the position last started again, and when it last took a row;
    // the subtree gave a row since it started when its last position took
    // one since then.
    std::int64_t StartTime = 0;
    std::int64_t TakeTime = 0;
  };
  enum class TStep : std::uint8_t { Start, Move };

  // The walk from position At by Step until every position holds a row
  // (true) or the first position has none left (false).
  bool Walk(std::int32_t At, TStep Step, bool Forward);
  // Position At takes its first (last) row: false when there is none.
  bool StartPosition(std::int32_t At, bool Forward);
  // Position At takes its next (prior) row: false when there is none.
  bool MovePosition(std::int32_t At, bool Forward);
  void SetNullRow(std::int32_t At);
  bool MayBeNull(std::int32_t At) const;
  bool SubtreeGaveRow(std::int32_t At) const;

  std::vector<TPosition> FPositions;
  std::int64_t FClock = 0;
};

}  // namespace morvat
