// Reading the rows of a query's source tables: each table's rows with its
// scan conditions, and the joined rows of the join tree as a loop over the
// tree's positions (joined_reader.h).

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/expr/expr_tree.h"
#include "engine/sql/join.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/sql_conditions.h"

namespace morvat {

// ---------------------------------------------------------------------------
// One table

bool TMORVATSourceTable::ScanConditionsHold() {
  // Without scan conditions each row passes. The conditions may also read columns of earlier
  // tables in the walk, so those tables' buffers must already hold their current rows.
  return FJoinScanTokens == nullptr || FQueryManager.EvaluateOnSourceRows(FJoinScanTokens.get());
}

// Steps row by row in one direction until a row passes the scan conditions or the rows run out.
// Only the flag of the direction read is cleared and set; the opposite flag keeps its value.
bool TMORVATSourceTable::StepRecord(bool Forward) {
  bool& ranOff = Forward ? FEndOfTable : FBeginOfTable;
  ranOff = false;
  for (;;) {
    // Running off the table, the cursor clears the buffer: every column
    // reads NULL. A seek's rows end where the key changes; the buffer is
    // cleared alike.
    if (FSeekJoin != nullptr) {
      if (!FSeekJoin->SeekNextRow(Forward)) {
        ranOff = true;
        ClearRow();
        return false;
      }
    } else {
      const TMORVATErrorCode code = Forward ? FCursor->GetNextRecord(FCurRecordBuffer.data())
                                            : FCursor->GetPriorRecord(FCurRecordBuffer.data());
      if (code != 0) {
        ranOff = true;
        return false;
      }
    }
    if (ScanConditionsHold()) return true;
  }
}

// The seek itself already brings in a row, so that row is tested before any step; calling
// StepRecord at once would skip it.
bool TMORVATSourceTable::StartSeek(bool Forward) {
  bool& ranOff = Forward ? FEndOfTable : FBeginOfTable;
  ranOff = false;
  if (!FSeekJoin->SeekFirstRow(Forward)) {
    ranOff = true;
    ClearRow();
    return false;
  }
  return ScanConditionsHold() || StepRecord(Forward);
}

bool TMORVATSourceTable::NextRecord() {
  return StepRecord(/*Forward=*/true);
}

bool TMORVATSourceTable::PriorRecord() {
  return StepRecord(/*Forward=*/false);
}

bool TMORVATSourceTable::FirstRecord() {
  if (FSeekJoin != nullptr) return StartSeek(/*Forward=*/true);
  // The cursor is placed before the first record, so the step that follows reads the first one and
  // applies the scan conditions to it.
  FCursor->SetToBegin();
  return NextRecord();
}

bool TMORVATSourceTable::LastRecord() {
  if (FSeekJoin != nullptr) return StartSeek(/*Forward=*/false);
  FCursor->SetToEnd();
  return PriorRecord();
}

bool TMORVATSourceTable::RefreshRecord() {
  return NextRecord();
}

void TMORVATSourceTable::ClearRow() {
  std::fill(FCurRecordBuffer.begin(), FCurRecordBuffer.end(), std::uint8_t{0});
}

// ---------------------------------------------------------------------------
// The joined reader

void TMORVATJoinedReader::Setup(TMORVATQueryManager& Query) {
  // When the query has no root table the positions stay empty, and First, Next and Refresh then
  // return false.
  FPositions.clear();
  TMORVATSourceTable* root = Query.MasterSourceTable();
  if (root == nullptr) return;
  const std::size_t tables = Query.SourceTables().size();

  // Pre-order from the root: a table, then its joins' subtrees in order.
  struct TPending {
    TMORVATSourceTable* Table;
    TMORVATJoin* Join;
    std::int32_t Parent;
  };
  std::vector<TPending> pending{{root, nullptr, -1}};
  // Serves twice: a failed insertion reveals a table met again, and the finished map turns a
  // condition's column into the position that supplies it.
  std::unordered_map<const TMORVATSourceTable*, std::int32_t> positionOf;
  while (!pending.empty()) {
    const TPending next = pending.back();
    pending.pop_back();
    const auto at = static_cast<std::int32_t>(FPositions.size());
    // A table met twice: the joins are no tree.
    if (!positionOf.emplace(next.Table, at).second || FPositions.size() >= tables)
      Query.JoinOptimizationError();
    TPosition& position = FPositions.emplace_back();
    position.Table = next.Table;
    position.Join = next.Join;
    position.Parent = next.Parent;
    position.Conditional = next.Join != nullptr && (next.Join->JoinTokens() != nullptr ||
                                                    next.Table->JoinScanTokens() != nullptr);
    const auto& joins = next.Table->Joins();
    // The last entry pushed is popped first, so the joins go in backwards. With joins to b and
    // then c, c is pushed before b; b and its whole subtree get their positions before c does.
    for (auto join = joins.rbegin(); join != joins.rend(); ++join)
      pending.push_back({&(*join)->TargetTable(), join->get(), at});
  }
  // Every table is read: one left out would be read by nobody.
  if (FPositions.size() != tables) Query.JoinOptimizationError();

  const auto count = static_cast<std::int32_t>(FPositions.size());
  // Subtree sizes are summed from the back: a child stands after its parent, so its own size is
  // complete when it is added. For a(b(c), d) at positions 0 to 3 the sizes become 4, 2, 1, 1, and
  // b ends at 1 + 2 = 3.
  std::vector<std::int32_t> size(FPositions.size(), 1);
  for (std::int32_t i = count - 1; i > 0; --i)
    size[static_cast<std::size_t>(FPositions[static_cast<std::size_t>(i)].Parent)] +=
        size[static_cast<std::size_t>(i)];
  // Each position's conditions may read only positions before it; the
  // latest of those is where its subtree's failure moves the walk back to.
  std::vector<std::int32_t> reads(FPositions.size(), -1);
  for (std::int32_t i = 0; i < count; ++i) {
    TPosition& position = FPositions[static_cast<std::size_t>(i)];
    position.End = i + size[static_cast<std::size_t>(i)];
    const auto note = [&](const TMORVATExprToken& Column) {
      const auto found = positionOf.find(ColumnTable(Column));
      // The table's own columns and those of tables outside the tree make no dependency on another
      // position.
      if (found == positionOf.end() || found->second == i) return false;
      if (found->second > i) Query.JoinOptimizationError();
      reads[static_cast<std::size_t>(i)] =
          std::max(reads[static_cast<std::size_t>(i)], found->second);
      return false;
    };
    if (position.Join != nullptr) AnyColumnToken(position.Join->JoinTokens(), note);
    AnyColumnToken(position.Table->JoinScanTokens(), note);
  }
  // This needs a second pass, because a position looks at the reads of its whole subtree, which
  // lies after it.
  for (std::int32_t i = 0; i < count; ++i) {
    TPosition& position = FPositions[static_cast<std::size_t>(i)];
    position.BackJump = position.Parent;
    for (std::int32_t k = i; k < position.End; ++k) {
      const std::int32_t read = reads[static_cast<std::size_t>(k)];
      // Reads inside the subtree don't count, since moving those positions was already tried. With
      // a, b, c at 0, 1, 2, c joined from a and its scan condition reading b, c's parent is 0 but
      // its read is 1, so a failure of c moves b.
      if (read < i) position.BackJump = std::max(position.BackJump, read);
    }
  }
}

bool TMORVATJoinedReader::MayBeNull(std::int32_t At) const {
  const TPosition& position = FPositions[static_cast<std::size_t>(At)];
  if (position.Join == nullptr) return false;
  // An inner join's target may be NULL too once its parent is: in a LEFT JOIN b JOIN c, an a row
  // without b must not be lost because c has nothing to match.
  return position.Join->JoinType() == jtLeftOuter ||
         FPositions[static_cast<std::size_t>(position.Parent)].NullRow;
}

bool TMORVATJoinedReader::SubtreeGaveRow(std::int32_t At) const {
  const TPosition& position = FPositions[static_cast<std::size_t>(At)];
  // Positions take rows in order, so the subtree's last position takes one only when all those
  // before it hold theirs. A take left from an earlier round is older than StartTime and doesn't
  // count.
  return FPositions[static_cast<std::size_t>(position.End - 1)].TakeTime > position.StartTime;
}

void TMORVATJoinedReader::SetNullRow(std::int32_t At) {
  TPosition& position = FPositions[static_cast<std::size_t>(At)];
  position.NullRow = true;
  // Later conditions that read this table's columns must see NULL, not the last row read.
  position.Table->ClearRow();
}

bool TMORVATJoinedReader::StartPosition(std::int32_t At, bool Forward) {
  TPosition& position = FPositions[static_cast<std::size_t>(At)];
  position.StartTime = ++FClock;
  position.NullRow = false;
  // A row that does not exist matches nothing.
  if (position.Parent >= 0 && FPositions[static_cast<std::size_t>(position.Parent)].NullRow &&
      position.Conditional) {
    SetNullRow(At);
    return true;
  }
  // The filter takes its outer values from the rows the earlier positions hold now, so it must be
  // set before the table's first or last row is read.
  if (position.Join != nullptr) position.Join->InitializeJoinFilter();
  TMORVATSourceTable& table = *position.Table;
  if (Forward ? table.FirstRecord() : table.LastRecord()) return true;
  if (!MayBeNull(At)) return false;
  SetNullRow(At);
  return true;
}

bool TMORVATJoinedReader::MovePosition(std::int32_t At, bool Forward) {
  TPosition& position = FPositions[static_cast<std::size_t>(At)];
  // A NULL row stands alone; stepping the table here could bring back real rows after it.
  if (position.NullRow) return false;
  TMORVATSourceTable& table = *position.Table;
  return Forward ? table.NextRecord() : table.PriorRecord();
}

bool TMORVATJoinedReader::Walk(std::int32_t At, TStep Step, bool Forward) {
  const auto count = static_cast<std::int32_t>(FPositions.size());
  std::int32_t at = At;
  TStep step = Step;
  for (;;) {
    // Reached by jumping back or stepping back from the first position, which has nothing before
    // it to move.
    if (at < 0) return false;
    if (step == TStep::Start) {
      if (at == count) return true;
      if (StartPosition(at, Forward)) {
        // The step remains Start, so the next position begins afresh for this new row.
        FPositions[static_cast<std::size_t>(at++)].TakeTime = ++FClock;
        continue;
      }
      // Nothing for the rows before it: move the latest one its subtree
      // reads.
      at = FPositions[static_cast<std::size_t>(at)].BackJump;
      step = TStep::Move;
      continue;
    }
    if (MovePosition(at, Forward)) {
      FPositions[static_cast<std::size_t>(at++)].TakeTime = ++FClock;
      step = TStep::Start;
      continue;
    }
    // The position's rows are used up.
    if (SubtreeGaveRow(at)) {
      // The subtree has given rows, so this is an ordinary end and the position just before moves.
      // Jumping back here would lose combinations with the remaining rows of the positions
      // skipped.
      --at;
    } else if (MayBeNull(at)) {
      // For a LEFT JOIN b JOIN c, where b has a row but c has none for it: c fails and moves b, b
      // runs out, and c took nothing since b started, so b turns NULL and c follows. When b is
      // moved again, c's take is newer than b's start, so no second NULL row comes.
      SetNullRow(at);
      FPositions[static_cast<std::size_t>(at++)].TakeTime = ++FClock;
      step = TStep::Start;
    } else {
      at = FPositions[static_cast<std::size_t>(at)].BackJump;
    }
  }
}

bool TMORVATJoinedReader::First(bool Forward) {
  if (FPositions.empty()) return false;
  return Walk(0, TStep::Start, Forward);
}

bool TMORVATJoinedReader::Next(bool Forward) {
  if (FPositions.empty()) return false;
  // One table: its next row or none, as the walk's first move finds.
  if (FPositions.size() == 1) {
    TPosition& only = FPositions.front();
    if (!MovePosition(0, Forward)) return false;
    only.TakeTime = ++FClock;
    return true;
  }
  // The last position moves first, as the innermost loop; earlier ones move only when it runs out.
  return Walk(static_cast<std::int32_t>(FPositions.size()) - 1, TStep::Move, Forward);
}

bool TMORVATJoinedReader::Refresh() {
  if (FPositions.empty()) return false;
  TPosition& root = FPositions.front();
  // The root is not started through StartPosition, which would go back to its first row. Its times
  // are still stamped as if it had been.
  root.StartTime = ++FClock;
  if (!root.Table->RefreshRecord()) return false;
  root.TakeTime = ++FClock;
  // If the other positions have no rows for this root row, the walk moves the root on by itself.
  // With one table, position 1 is already the end and the walk returns true at once.
  return Walk(1, TStep::Start, /*Forward=*/true);
}

// ---------------------------------------------------------------------------
// The query's rows

void TMORVATQueryManager::BuildJoinFilters() {
  for (const auto& table : FSourceTables)
    table->BuildJoinFilters();
}

void TMORVATQueryManager::ResetJoinFilters() {
  for (const auto& table : FSourceTables)
    table->ResetJoinFilters();
}

bool TMORVATQueryManager::FirstRow() {
  // Conditions without columns hold for every row or for none.
  for (TMORVATExprToken* conditions :
       {FScanExpressionTokens.get(), FTempScanExpressionTokens.get()})
    if (conditions != nullptr && !ContainsFieldToken(conditions) &&
        !EvaluateOnSourceRows(conditions))
      return false;
  // The layout must be fresh before First, which starts from the positions Setup leaves.
  FJoinedReader.Setup(*this);
  return FJoinedReader.First(/*Forward=*/true);
}

bool TMORVATQueryManager::LastRow() {
  // Read backwards, each position starts at its table's last row, so the first row found is the
  // last joined row.
  FJoinedReader.Setup(*this);
  return FJoinedReader.First(/*Forward=*/false);
}

bool TMORVATQueryManager::NextRow() {
  // Goes on from the positions and table rows that the previous reading call left.
  return FJoinedReader.Next(/*Forward=*/true);
}

bool TMORVATQueryManager::PriorRow() {
  return FJoinedReader.Next(/*Forward=*/false);
}

bool TMORVATQueryManager::RefreshRow() {
  return FJoinedReader.Refresh();
}

}  // namespace morvat
