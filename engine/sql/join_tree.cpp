// The join tree of a query: its joins made from the FROM list, the JOIN
// clauses and (through AddJoin) the WHERE conditions; RIGHT OUTER joins
// turned into LEFT OUTER joins by re-rooting the tree; surplus cartesian
// joins pruned; the queries on the tree; and the operations with which the
// join ordering tries another table as the first one.
//
// Every walk along the tree is a loop with its own bound (the number of
// tables, which the parser keeps at 1,024 at most), never a recursion: a
// chain of 1,024 joins is walked in the same stack as a chain of two, and a
// join list that turned inconsistent ends the statement with the internal
// error instead of running on.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/filter_optimizer.h"
#include "engine/expr/expr_tree.h"
#include "engine/expr/expr_verifier.h"
#include "engine/expr/filter_preparation.h"
#include "engine/sql/join.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/sql_conditions.h"
#include "engine/sql/statement_manager.h"

namespace morvat {

namespace {

// The one table that the columns of Side read; nil for none or several.
TMORVATSourceTable* SideTable(const TMORVATExprToken* Side) {
  TMORVATSourceTable* found = nullptr;
  bool several = false;
  AnyColumnToken(Side, [&](const TMORVATExprToken& Column) {
    TMORVATSourceTable* table = ColumnTable(Column);
    // Columns without a table are passed over. The walk ends early only at a second, different
    // table.
    if (table == nullptr) return false;
    if (found != nullptr && found != table) {
      several = true;
      return true;
    }
    found = table;
    return false;
  });
  // No columns and columns of two tables give the same nil, so a caller that must tell them apart
  // checks ContainsFieldToken first, as FindJoinParent does.
  return several ? nullptr : found;
}

bool ReadsColumnOf(const TMORVATExprToken* Tree, const TMORVATSourceTable& Table) {
  return AnyColumnToken(
      Tree, [&](const TMORVATExprToken& Column) { return ColumnTable(Column) == &Table; });
}

// Whether the condition compares a column of Table, through NOT, AND, OR.
bool ComparesColumnOf(const TMORVATExprToken* Condition, const TMORVATSourceTable& Table) {
  if (Condition == nullptr) return false;
  if (IsNotToken(*Condition)) return ComparesColumnOf(Condition->LeftExpToken(), Table);
  if (IsAndOrToken(*Condition))
    return ComparesColumnOf(Condition->LeftExpToken(), Table) ||
           ComparesColumnOf(Condition->RightExpToken(), Table);
  // Other predicates and functions answer false even when they read the table, so DependsUpon sees
  // a dependency only through comparisons.
  return IsComparisonToken(*Condition) && (ReadsColumnOf(Condition->LeftExpToken(), Table) ||
                                           ReadsColumnOf(Condition->RightExpToken(), Table));
}

// The joins into each table, gathered once for walks up the tree that
// would otherwise search every join list at each step.
class TJoinParents {
 public:
  // The map holds bare pointers to the joins as they stand now. Adding, erasing or turning a join
  // makes it stale, which is why ReverseRightOuterJoins makes a new one for each turn.
  explicit TJoinParents(const TMORVATQueryManager& Query) : FLimit(Query.SourceTables().size()) {
    for (const auto& table : Query.SourceTables())
      for (const auto& join : table->Joins())
        FIncoming[&join->TargetTable()].push_back(join.get());
  }

  // Joins are gathered in table order and then list order, so the first match is the parent that
  // GetJoinParent would find, without a search of every table.
  TMORVATSourceTable* Parent(TMORVATJoinType JoinType, const TMORVATSourceTable& Table) const {
    const auto found = FIncoming.find(&Table);
    if (found == FIncoming.end()) return nullptr;
    for (const TMORVATJoin* join : found->second)
      if (join->JoinType() == JoinType) return &join->SourceTable();
    return nullptr;
  }
  // Table or one of its inner-join ancestors is the target of such a join;
  // false when the walk does not end within the tables' count.
  bool InOuterJoinTarget(TMORVATJoinType JoinType, const TMORVATSourceTable& Table,
                         bool& Consistent) const {
    const TMORVATSourceTable* table = &Table;
    for (std::size_t steps = 0; table != nullptr; ++steps) {
      // With three tables a sound walk visits at most three of them and ends at step 3, so step 4
      // proves a cycle. Consistent is only ever cleared here; the caller sets it to true
      // beforehand and raises the error itself.
      if (steps > FLimit) {
        Consistent = false;
        return false;
      }
      if (Parent(JoinType, *table) != nullptr) return true;
      // Only inner joins are climbed. If a is RIGHT OUTER joined to b and b is inner joined to c,
      // then c has no such parent itself, but its inner parent b has one, so the answer for c is
      // true.
      table = Parent(jtInner, *table);
    }
    return false;
  }
  const TMORVATSourceTable* Root(const TMORVATSourceTable& Table, bool& Consistent) const {
    const TMORVATSourceTable* table = &Table;
    for (std::size_t steps = 0;; ++steps) {
      if (steps > FLimit) {
        Consistent = false;
        return table;
      }
      // Inner parents are preferred to left outer and these to right outer ones. Cartesian joins
      // are not climbed, so a table that hangs only by one counts as its own root.
      const TMORVATSourceTable* parent = Parent(jtInner, *table);
      if (parent == nullptr) parent = Parent(jtLeftOuter, *table);
      if (parent == nullptr) parent = Parent(jtRightOuter, *table);
      if (parent == nullptr) return table;
      table = parent;
    }
  }

 private:
  std::size_t FLimit;
  std::unordered_map<const TMORVATSourceTable*, std::vector<const TMORVATJoin*>> FIncoming;
};

}  // namespace

// ---------------------------------------------------------------------------
// A join

TMORVATJoin::TMORVATJoin(TMORVATSourceTable& Owner, TMORVATSourceTable& TargetTable,
                         TMORVATExprTree JoinTokens, TMORVATJoinType JoinType)
    : FSourceTable(&Owner),
      FJoinType(JoinType),
      FTargetTable(&TargetTable),
      FJoinTokens(std::move(JoinTokens)) {}

TMORVATJoin::~TMORVATJoin() {
  try {
    ResetJoinFilter();
  } catch (...) {
    // The target's cursor failed to drop the filter; it goes with the
    // cursor.
  }
}

// A nil condition leaves the join as it is, its type included. Otherwise the new type replaces the
// old one, which is how a cartesian join becomes a conditional one, and the condition is added to
// the present one with AND.
void TMORVATJoin::AddJoinTokens(TMORVATJoinType NewJoinType, TMORVATExprTree NextJoinToken) {
  if (NextJoinToken == nullptr) return;
  FJoinType = NewJoinType;
  AndCondition(FJoinTokens, std::move(NextJoinToken));
}

// Keeps the sides of each comparison in step with the join's direction: once the join a to b runs
// from b to a, a2 = b1 has to read b1 = a2. Predicates that are not comparisons stay as they are,
// so MakeJoinTree moves such conditions away before it turns a join.
void TMORVATJoin::FlipJoinTokens() {
  // Through NOT, AND and OR; a tree is at most MaxExprTreeDepth deep.
  std::vector<TMORVATExprToken*> pending{FJoinTokens.get()};
  while (!pending.empty()) {
    TMORVATExprToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (IsNotToken(*node)) {
      pending.push_back(node->LeftExpToken());
    } else if (IsAndOrToken(*node)) {
      pending.push_back(node->LeftExpToken());
      pending.push_back(node->RightExpToken());
    } else if (IsComparisonToken(*node)) {
      ReverseComparisonText(*node);
    }
  }
}

bool TMORVATJoin::DependsUpon(const TMORVATSourceTable& ParentTable) const {
  // This join and every join of its target's subtree.
  std::vector<const TMORVATJoin*> pending{this};
  std::unordered_set<const TMORVATSourceTable*> seen;
  while (!pending.empty()) {
    const TMORVATJoin* join = pending.back();
    pending.pop_back();
    // The condition is tested before the check for a table already seen, so a second join into the
    // same table is still examined. Only the joins below that table are not gathered again, which
    // also ends the walk on a cycle.
    if (ComparesColumnOf(join->JoinTokens(), ParentTable)) return true;
    if (!seen.insert(&join->TargetTable()).second) continue;
    for (const auto& next : join->TargetTable().Joins())
      pending.push_back(next.get());
  }
  return false;
}

// ---------------------------------------------------------------------------
// A source table's joins

void TMORVATSourceTable::AddJoinScanTokens(TMORVATExprTree NextJoinToken) {
  AndCondition(FJoinScanTokens, std::move(NextJoinToken));
}

// A cartesian join to the same table takes over the new type and condition, and one of the same
// type gets the condition added. A join of another type is left alone and a second one is made
// beside it; PruneCartesianJoins later drops the cartesian one of such a pair or reports two
// conditional ones.
void TMORVATSourceTable::AddJoin(TMORVATJoinType JoinType, TMORVATExprTree NextJoinToken,
                                 TMORVATSourceTable& NewTargetTable) {
  for (const auto& join : FJoins) {
    if (&join->TargetTable() != &NewTargetTable) continue;
    if (join->JoinType() != JoinType && join->JoinType() != jtNone) continue;
    join->AddJoinTokens(JoinType, std::move(NextJoinToken));
    return;
  }
  FJoins.push_back(
      std::make_unique<TMORVATJoin>(*this, NewTargetTable, std::move(NextJoinToken), JoinType));
}

bool TMORVATSourceTable::IsJoinedTo(TMORVATJoinType NewJoinType,
                                    const TMORVATSourceTable& NewTargetTable) const {
  return GetJoin(NewJoinType, NewTargetTable) != nullptr;
}

TMORVATJoin* TMORVATSourceTable::GetJoin(TMORVATJoinType NewJoinType,
                                         const TMORVATSourceTable& NewTargetTable) const {
  for (const auto& join : FJoins)
    if (join->JoinType() == NewJoinType && &join->TargetTable() == &NewTargetTable)
      return join.get();
  return nullptr;
}

// The place just after the last join whose target the given join, or a join below it, compares.
// With joins to b, c and d and a condition that compares c, the result is 2, between c and d; with
// no dependency it is 0.
std::size_t TMORVATSourceTable::GetJoinPosition(const TMORVATJoin& ExistingJoin) const {
  std::size_t position = 0;
  for (std::size_t i = 0; i < FJoins.size(); ++i)
    if (ExistingJoin.DependsUpon(FJoins[i]->TargetTable())) position = i + 1;
  return position;
}

// Gives each table reached its parent's order plus one, so the numbers are depths: two targets of
// a table with order 1 both get 2. Tables behind cartesian joins keep the order they had.
// RenumberJoinOrders is what makes the orders distinct.
void TMORVATSourceTable::BumpJoinOrders() {
  std::vector<TMORVATSourceTable*> pending{this};
  std::unordered_set<const TMORVATSourceTable*> seen{this};
  while (!pending.empty()) {
    TMORVATSourceTable* table = pending.back();
    pending.pop_back();
    for (const auto& join : table->FJoins) {
      if (join->JoinType() == jtNone) continue;
      TMORVATSourceTable& target = join->TargetTable();
      target.SetJoinOrder(table->JoinOrder() + 1);
      if (seen.insert(&target).second) pending.push_back(&target);
    }
  }
}

// A condition that moves away entirely leaves its join in place with its type and nil tokens, so
// code that runs after this must accept a conditional join without a condition.
void TMORVATSourceTable::ReduceJoins() {
  for (const auto& join : FJoins)
    join->ReduceJoinExpression();
}

void TMORVATSourceTable::VerifyJoins(bool AllowUnknownTypes, bool SetupParameters) {
  for (const auto& join : FJoins)
    if (join->JoinTokens() != nullptr)
      FQueryManager.VerifyJoinCondition(join->JoinTokens(), AllowUnknownTypes, SetupParameters);
}

// ---------------------------------------------------------------------------
// Tree queries

void TMORVATQueryManager::JoinOptimizationError() const {
  // The tree may be half turned round: the statement must be prepared
  // again before it runs.
  FJoinTreeDamaged = true;
  // This call must not return: SourceTablePosition ends with JoinOptimizationError and has no
  // value to give after it.
  ExecuteError("Internal error: join optimization error");
}

// The position counts from 0, while the join orders set by RenumberJoinOrders count from 1.
std::size_t TMORVATQueryManager::SourceTablePosition(const TMORVATSourceTable& Table) const {
  for (std::size_t i = 0; i < FSourceTables.size(); ++i)
    if (FSourceTables[i].get() == &Table) return i;
  JoinOptimizationError();
}

// Searches the joins of the tables in list order, at each call. Unlike TJoinParents it reads the
// tree as it is now, so it can be used while joins are being turned.
TMORVATSourceTable* TMORVATQueryManager::GetJoinParent(TMORVATJoinType JoinType,
                                                       const TMORVATSourceTable& Table) const {
  for (const auto& table : FSourceTables)
    if (table->IsJoinedTo(JoinType, Table)) return table.get();
  return nullptr;
}

bool TMORVATQueryManager::HasInnerParent(const TMORVATSourceTable& Table) const {
  return GetJoinParent(jtInner, Table) != nullptr;
}

bool TMORVATQueryManager::InOuterJoinTarget(TMORVATJoinType JoinType,
                                            const TMORVATSourceTable& Table) const {
  const TMORVATSourceTable* table = &Table;
  for (std::size_t steps = 0; table != nullptr; ++steps) {
    // The same bound as in TJoinParents, but here a walk that does not end raises the error at
    // once.
    if (steps > FSourceTables.size()) JoinOptimizationError();
    if (GetJoinParent(JoinType, *table) != nullptr) return true;
    table = GetJoinParent(jtInner, *table);
  }
  return false;
}

TMORVATSourceTable& TMORVATQueryManager::GetJoinRoot(TMORVATSourceTable& Table) const {
  TMORVATSourceTable* table = &Table;
  for (std::size_t steps = 0;; ++steps) {
    if (steps > FSourceTables.size()) JoinOptimizationError();
    TMORVATSourceTable* parent = GetJoinParent(jtInner, *table);
    if (parent == nullptr) parent = GetJoinParent(jtLeftOuter, *table);
    if (parent == nullptr) parent = GetJoinParent(jtRightOuter, *table);
    if (parent == nullptr) return *table;
    table = parent;
  }
}

// Asks whether some other join with a type brings the table in. The given join itself and
// cartesian joins do not count.
bool TMORVATQueryManager::IsJoinTarget(const TMORVATJoin& Join,
                                       const TMORVATSourceTable& Table) const {
  for (const auto& table : FSourceTables)
    for (const auto& join : table->Joins())
      if (join.get() != &Join && join->JoinType() != jtNone && &join->TargetTable() == &Table)
        return true;
  return false;
}

// Follows joins downwards from First, cartesian ones excepted. First is not compared with Second
// at the start, so a table reaches itself only if the joins run in a circle.
bool TMORVATQueryManager::JoinsReach(const TMORVATSourceTable& First,
                                     const TMORVATSourceTable& Second) const {
  std::vector<const TMORVATSourceTable*> pending{&First};
  std::unordered_set<const TMORVATSourceTable*> seen{&First};
  while (!pending.empty()) {
    const TMORVATSourceTable* table = pending.back();
    pending.pop_back();
    for (const auto& join : table->Joins()) {
      if (join->JoinType() == jtNone) continue;
      const TMORVATSourceTable* target = &join->TargetTable();
      if (target == &Second) return true;
      if (seen.insert(target).second) pending.push_back(target);
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Changing the tree

void TMORVATQueryManager::MoveSourceTable(TMORVATSourceTable& Table, TMORVATSourceTable& Before,
                                          bool Insert) {
  // The list owns the tables through pointers, so a move changes positions while references to the
  // tables stay valid. The join orders are not touched; callers renumber them afterwards.
  const std::size_t from = SourceTablePosition(Table);
  const std::size_t to = SourceTablePosition(Before);
  if (!Insert) {
    std::swap(FSourceTables[from], FSourceTables[to]);
    return;
  }
  std::unique_ptr<TMORVATSourceTable> moved = std::move(FSourceTables[from]);
  FSourceTables.erase(FSourceTables.begin() + static_cast<std::ptrdiff_t>(from));
  // Erasing an earlier entry shifts Before down by one. In a, b, c, d, moving a before c finds c
  // at 1 after the erase and gives b, a, c, d; moving d before b needs no correction and gives a,
  // d, b, c.
  const std::size_t at = from < to ? to - 1 : to;
  FSourceTables.insert(FSourceTables.begin() + static_cast<std::ptrdiff_t>(at), std::move(moved));
}

void TMORVATQueryManager::RerootJoins(TMORVATJoinType JoinType, TMORVATSourceTable& Table,
                                      bool ThroughCartesian) {
  const auto parentOf = [&](const TMORVATSourceTable& Child) {
    TMORVATSourceTable* parent = GetJoinParent(JoinType, Child);
    // A right outer join may stand above or below inner joins, so both kinds belong to the chain.
    // With jtInner the climb stops below an outer join, whose direction must not change.
    if (parent == nullptr && JoinType == jtRightOuter) parent = GetJoinParent(jtInner, Child);
    if (parent == nullptr && ThroughCartesian) parent = GetJoinParent(jtNone, Child);
    return parent;
  };
  // The chain from the table up to its root, found before anything moves;
  // then each join of it turns round, the root's first.
  std::vector<TMORVATSourceTable*> chain{&Table};
  while (TMORVATSourceTable* parent = parentOf(*chain.back())) {
    if (chain.size() > FSourceTables.size()) JoinOptimizationError();
    chain.push_back(parent);
  }
  // For a to b to c with c as the new root, the chain is c, b, a. First a's join to b becomes b to
  // a, then b's join to c becomes c to b, which leaves c to b to a. The list goes from a, b, c to
  // b, a, c and then to c, b, a.
  for (std::size_t i = chain.size() - 1; i > 0; --i) {
    TMORVATSourceTable& parent = *chain[i];
    TMORVATSourceTable& child = *chain[i - 1];
    auto found = std::find_if(parent.FJoins.begin(), parent.FJoins.end(),
                              [&](const auto& J) { return &J->TargetTable() == &child; });
    if (found == parent.FJoins.end()) JoinOptimizationError();
    // Read before the erase, after which the count would be one too low.
    const bool onlyJoin = parent.FJoins.size() == 1;
    std::unique_ptr<TMORVATJoin> join = std::move(*found);
    parent.FJoins.erase(found);
    // The filter and the key seek belong to the cursor of the present target, so they must go
    // before FTargetTable changes; afterwards the handle would be dropped on the wrong cursor.
    join->ResetJoinFilter();
    join->FSourceTable = &child;
    join->FTargetTable = &parent;
    join->FlipJoinTokens();
    // The preserved table was the target and is now the source, so LEFT OUTER keeps the same rows.
    // Inner joins of the chain keep their type.
    if (join->FJoinType == jtRightOuter) join->FJoinType = jtLeftOuter;
    // DependsUpon also walks the subtree of the join's target, so the place can only be found
    // after the join points at its new target.
    const std::size_t position = child.GetJoinPosition(*join);
    child.FJoins.insert(child.FJoins.begin() + static_cast<std::ptrdiff_t>(position),
                        std::move(join));
    if (onlyJoin) {
      // The parent has no other joins whose targets need to stay behind it, so exchanging the two
      // places is enough.
      MoveSourceTable(child, parent, /*Insert=*/false);
      continue;
    }
    if (SourceTablePosition(child) > SourceTablePosition(parent))
      MoveSourceTable(child, parent, /*Insert=*/true);
    // The child's other targets that stand after the parent follow the child to places before it.
    // Each goes directly before the parent, so they keep the order of the child's joins among
    // themselves.
    for (const auto& other : child.FJoins) {
      TMORVATSourceTable& target = other->TargetTable();
      if (&target != &parent && SourceTablePosition(target) > SourceTablePosition(parent))
        MoveSourceTable(target, parent, /*Insert=*/true);
    }
  }
}

// ---------------------------------------------------------------------------
// Setting the tree up

void TMORVATQueryManager::ChainSourceTables() {
  // Written as i + 1 < size because size - 1 would wrap round for an empty list. Tables a, b, c
  // give cartesian joins a to b and b to c.
  for (std::size_t i = 0; i + 1 < FSourceTables.size(); ++i)
    FSourceTables[i]->AddJoin(jtNone, nullptr, *FSourceTables[i + 1]);
}

TMORVATSourceTable* TMORVATQueryManager::FindJoinParent(TMORVATExprToken& Condition,
                                                        const TMORVATSourceTable& Target) const {
  TMORVATExprToken& node = Condition;
  if (IsNotToken(node))
    return node.LeftExpToken() != nullptr ? FindJoinParent(*node.LeftExpToken(), Target) : nullptr;
  if (IsAndOrToken(node)) {
    // Both operands are always searched, even when the left one already gives a parent, because
    // the search also turns comparisons so that the target's column stands on the right.
    TMORVATSourceTable* left =
        node.LeftExpToken() != nullptr ? FindJoinParent(*node.LeftExpToken(), Target) : nullptr;
    TMORVATSourceTable* right =
        node.RightExpToken() != nullptr ? FindJoinParent(*node.RightExpToken(), Target) : nullptr;
    // The later of the two tables is the parent, since the join can run only after both are read.
    // For a1 = c1 AND b1 = c2 with orders 1, 2 and 3 and target c, the parent is b. Equal orders
    // choose the left one.
    if (left != nullptr && right != nullptr)
      return left->JoinOrder() >= right->JoinOrder() ? left : right;
    return left != nullptr ? left : right;
  }
  if (IsComparisonToken(node)) {
    TMORVATExprToken* left = node.LeftExpToken();
    TMORVATExprToken* right = node.RightExpToken();
    const bool leftColumns = ContainsFieldToken(left);
    const bool rightColumns = ContainsFieldToken(right);
    if (leftColumns && rightColumns) {
      TMORVATSourceTable* leftTable = SideTable(left);
      TMORVATSourceTable* rightTable = SideTable(right);
      // A side counts only if it reads exactly one table and that is not the target. When both
      // sides qualify the left one wins and the comparison is not turned.
      if (leftTable != nullptr && leftTable != &Target) return leftTable;
      if (rightTable != nullptr && rightTable != &Target) {
        // The target's column goes to the right.
        ReverseComparisonText(node);
        return rightTable;
      }
      return nullptr;
    }
    TMORVATExprToken* side = leftColumns ? left : rightColumns ? right : nullptr;
    // A bare column compared with a constant names no other table. Any other expression on that
    // side may hold a predicate or function that does, so it is searched in turn.
    if (side == nullptr || side->TokenType() == etFIELD) return nullptr;
    return FindJoinParent(*side, Target);
  }
  if (node.TokenType() != etEXTBINARY && node.TokenType() != etFUNC) return nullptr;
  TMORVATExprToken* first = node.GetArgumentExpToken(0);
  if (!ContainsFieldToken(first)) return nullptr;
  TMORVATSourceTable* firstTable = SideTable(first);
  // The first argument is not enough: another argument must read a column too. If the first reads
  // a single table other than the target, that is the parent; otherwise it is the table of the
  // first later argument that reads one such table.
  for (std::int32_t i = 1; i < node.ArgumentCount(); ++i) {
    TMORVATExprToken* argument = node.GetArgumentExpToken(i);
    if (!ContainsFieldToken(argument)) continue;
    if (firstTable != nullptr && firstTable != &Target) return firstTable;
    TMORVATSourceTable* table = SideTable(argument);
    if (table != nullptr && table != &Target) return table;
  }
  return nullptr;
}

const TMORVATExprToken* TMORVATQueryManager::ColumnAfterTable(
    const TMORVATExprToken* Condition, const TMORVATSourceTable& Target) const {
  const TMORVATExprToken* found = nullptr;
  AnyColumnToken(Condition, [&](const TMORVATExprToken& Column) {
    const TMORVATSourceTable* table = ColumnTable(Column);
    // Columns of another query's tables are passed over, since their join orders number a
    // different list and cannot be compared with the target's.
    if (table == nullptr || &table->QueryManager() != this) return false;
    if (table->JoinOrder() <= Target.JoinOrder()) return false;
    found = &Column;
    return true;
  });
  return found;
}

void TMORVATQueryManager::AddJoinExpressions(bool AllowUnknownTypes) {
  TMORVATExprVerifier& verifier = Verifier();
  for (const auto& expression : FJoinExpressions) {
    TMORVATExprToken* condition = expression->JoinTokens();
    if (condition == nullptr) continue;
    TMORVATSourceTable& target = *expression->TargetTable();
    // FindJoinParent reads the tables of the columns and may turn comparisons, so it works on the
    // verified condition.
    VerifyJoinCondition(condition, AllowUnknownTypes, /*SetupParameters=*/true);
    TMORVATSourceTable* parent = FindJoinParent(*condition, target);
    if (parent == nullptr)
      verifier.GeneralError(
          condition, "JOIN clause expression for table " + target.AliasName() + " is invalid");
    // The parent, and every table the clause reads, must come before the
    // target.
    const TMORVATExprToken* late = ColumnAfterTable(condition, target);
    // For target b with order 2, a condition on a (1) and c (3) is refused even when a is the
    // parent, because c is not read yet when b is joined.
    if (parent->JoinOrder() >= target.JoinOrder() || late != nullptr) {
      const TMORVATSourceTable* table =
          parent->JoinOrder() >= target.JoinOrder() ? parent : ColumnTable(*late);
      // The error points at the first column of the table it names, and at the condition itself if
      // no such column is found.
      const TMORVATExprToken* at = condition;
      AnyColumnToken(condition, [&](const TMORVATExprToken& Column) {
        if (ColumnTable(Column) != table) return false;
        at = &Column;
        return true;
      });
      verifier.GeneralError(at->Line(), at->Column(),
                            "Table correlation name " + table->AliasName() + " in JOIN clause " +
                                "expression is invalid");
    }
    parent->AddJoin(expression->JoinType(), expression->TakeJoinTokens(), target);
  }
}

void TMORVATQueryManager::ReverseRightOuterJoins() {
  const auto anyRightOuter = [this] {
    for (const auto& table : FSourceTables)
      for (const auto& join : table->Joins())
        if (join->JoinType() == jtRightOuter) return true;
    return false;
  };
  if (!anyRightOuter()) return;
  // Each turn takes one RIGHT OUTER join out of the tree.
  for (std::size_t turns = 0;; ++turns) {
    if (turns > FSourceTables.size()) JoinOptimizationError();
    // Made again in each turn, since RerootJoins moves the joins that the last one pointed at.
    const TJoinParents parents(*this);
    bool consistent = true;
    TMORVATSourceTable* found = nullptr;
    for (const auto& table : FSourceTables) {
      if (parents.InOuterJoinTarget(jtRightOuter, *table, consistent)) {
        found = table.get();
        break;
      }
    }
    if (!consistent) JoinOptimizationError();
    if (found == nullptr) return;
    // Rerooting would put another table first, but a statement that changes rows must keep its own
    // table there, so this case is refused before the tree is touched.
    if (FQueryType != sqlSelect && parents.Root(*found, consistent) == MasterSourceTable())
      Verifier().GeneralError(
          found->Line(), found->Column(),
          found->TableName() + " table cannot be the " + "target of a RIGHT OUTER JOIN");
    if (!consistent) JoinOptimizationError();
    RerootJoins(jtRightOuter, *found);
    // RerootJoins moves tables in the list without changing their orders; the next turn and the
    // later checks compare orders, so they are set again here.
    RenumberJoinOrders();
  }
}

void TMORVATQueryManager::SortSourceTablesByJoinOrder() {
  // A stable sort, because BumpJoinOrders gives equal orders to tables of equal depth; these keep
  // their places in the list.
  std::stable_sort(FSourceTables.begin(), FSourceTables.end(),
                   [](const auto& A, const auto& B) { return A->JoinOrder() < B->JoinOrder(); });
}

void TMORVATQueryManager::RenumberJoinOrders() {
  for (std::size_t i = 0; i < FSourceTables.size(); ++i)
    FSourceTables[i]->SetJoinOrder(static_cast<std::int32_t>(i + 1));
}

void TMORVATQueryManager::PruneCartesianJoins() {
  for (const auto& table : FSourceTables) {
    auto& joins = table->FJoins;
    // Goes backwards, so that erasing an entry does not shift those still to be visited. The
    // references join and target are not used after an erase.
    for (std::size_t i = joins.size(); i-- > 0;) {
      TMORVATJoin& join = *joins[i];
      TMORVATSourceTable& target = join.TargetTable();
      if (IsJoinTarget(join, target)) {
        if (join.JoinType() != jtNone)
          Verifier().GeneralError(target.Line(), target.Column(),
                                  "Table correlation name " + target.AliasName() +
                                      " is the target of multiple " +
                                      "join conditions in the WHERE or JOIN clause");
        joins.erase(joins.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (join.JoinType() == jtNone && target.JoinOrder() == 1) {
        // The first table is where the reading starts, so a cartesian join into it brings in
        // nothing.
        joins.erase(joins.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

void TMORVATQueryManager::ReduceAllJoins() {
  for (const auto& table : FSourceTables)
    table->ReduceJoins();
}

void TMORVATQueryManager::VerifyAllJoins(bool AllowUnknownTypes, bool SetupParameters) {
  for (const auto& table : FSourceTables)
    table->VerifyJoins(AllowUnknownTypes, SetupParameters);
}

// ---------------------------------------------------------------------------
// A tree from the first table

namespace {

// Whether the condition is made of comparisons alone (through NOT, AND and
// OR), which a join turned round reverses one by one.
bool OnlyComparisons(const TMORVATExprToken* Condition) {
  // A join without a condition has nothing to reverse and may always be turned.
  if (Condition == nullptr) return true;
  if (IsNotToken(*Condition)) return OnlyComparisons(Condition->LeftExpToken());
  if (IsAndOrToken(*Condition))
    return OnlyComparisons(Condition->LeftExpToken()) &&
           OnlyComparisons(Condition->RightExpToken());
  return IsComparisonToken(*Condition);
}

bool IsOuterJoin(const TMORVATJoin& Join) {
  return Join.JoinType() != jtNone && Join.JoinType() != jtInner;
}

}  // namespace

bool TMORVATQueryManager::JoinsFormTree() const {
  const TMORVATSourceTable* root = MasterSourceTable();
  if (root == nullptr) return true;
  // Pre-order from the first table, as the joined reading lays the tree
  // out: a table, then the subtrees of its joins in order.
  std::unordered_map<const TMORVATSourceTable*, std::size_t> placed;
  std::vector<std::pair<const TMORVATSourceTable*, const TMORVATJoin*>> order;
  std::vector<std::pair<const TMORVATSourceTable*, const TMORVATJoin*>> pending{{root, nullptr}};
  while (!pending.empty()) {
    const auto [table, join] = pending.back();
    pending.pop_back();
    // A table met twice: the joins are no tree (each table is placed once,
    // so the walk ends).
    if (!placed.emplace(table, order.size()).second) return false;
    order.emplace_back(table, join);
    const auto& joins = table->Joins();
    // Pushed in reverse, so that the first join is taken from the stack first. If a joins b and c,
    // and b joins d, the order is a, b, d, c.
    for (auto next = joins.rbegin(); next != joins.rend(); ++next)
      pending.emplace_back(&(*next)->TargetTable(), next->get());
  }
  // Too few tables placed means that some table is not reached from the first one.
  if (order.size() != FSourceTables.size()) return false;
  // Each condition reads only the tables placed before its own.
  for (std::size_t i = 0; i < order.size(); ++i) {
    // A condition may read its own table at place i and those before it. Columns whose table was
    // not placed, such as those of another query, do not count against it.
    const auto readsLater = [&](const TMORVATExprToken& Column) {
      const auto found = placed.find(ColumnTable(Column));
      return found != placed.end() && found->second > i;
    };
    if (order[i].second != nullptr && AnyColumnToken(order[i].second->JoinTokens(), readsLater))
      return false;
    if (AnyColumnToken(order[i].first->JoinScanTokens(), readsLater)) return false;
  }
  return true;
}

void TMORVATQueryManager::MakeJoinTree() {
  if (FSourceTables.size() < 2 || JoinsFormTree()) return;
  TMORVATSourceTable& root = *MasterSourceTable();
  // Every join taken out, then put back as a tree grown from the first
  // table: a join whose source is in the tree brings its target in; an
  // inner or cartesian join whose target is in the tree is turned round;
  // outer joins keep their direction. Conditional joins grow the tree
  // first, cartesian ones only when no conditional join can; a table that
  // no join reaches hangs from the first table by a cartesian join.
  std::vector<std::unique_ptr<TMORVATJoin>> joins;
  for (const auto& table : FSourceTables) {
    for (auto& join : table->FJoins) {
      join->ResetJoinFilter();
      joins.push_back(std::move(join));
    }
    table->FJoins.clear();
  }
  // The condition moves to the query's own scan conditions and the join is left cartesian. Only
  // inner and cartesian joins may be given to it: a row test cannot supply the NULL row that an
  // outer join gives for no match.
  const auto toScan = [this](TMORVATJoin& Join) {
    if (Join.FJoinTokens != nullptr) {
      Join.FJoinTokens->SetUpperExpToken(nullptr);
      AddScanCondition(std::move(Join.FJoinTokens));
    }
    Join.FJoinType = jtNone;
  };
  std::unordered_set<const TMORVATSourceTable*> reached{&root};
  // Places at most one join per call and then returns, so that after each new table the
  // conditional joins are tried again before a cartesian one.
  const auto grow = [&](bool Conditional) {
    for (auto& join : joins) {
      if (join == nullptr || (join->FJoinType != jtNone) != Conditional) continue;
      const bool fromTree = reached.contains(join->FSourceTable);
      const bool intoTree = reached.contains(join->FTargetTable);
      // With neither table in the tree the join waits for a later round; with both in it, it stays
      // in the list for the loop that turns the leftovers into scan conditions.
      if (fromTree == intoTree) continue;
      if (intoTree) {
        // Only an inner or cartesian join may be turned round; a condition
        // that is not made of comparisons is tested on each row instead.
        if (IsOuterJoin(*join)) continue;
        if (!OnlyComparisons(join->JoinTokens())) toScan(*join);
        std::swap(join->FSourceTable, join->FTargetTable);
        join->FlipJoinTokens();
      }
      // Taken before the join is moved, since the pointer is empty afterwards.
      TMORVATSourceTable& source = *join->FSourceTable;
      reached.insert(join->FTargetTable);
      source.FJoins.push_back(std::move(join));
      return true;
    }
    return false;
  };
  while (reached.size() < FSourceTables.size()) {
    if (grow(/*Conditional=*/true) || grow(/*Conditional=*/false)) continue;
    // The first table not reached that no outer join waits for.
    TMORVATSourceTable* next = nullptr;
    for (const auto& table : FSourceTables) {
      if (reached.contains(table.get())) continue;
      // Such a table must come in through its outer join once the source is reached. With d LEFT
      // OUTER joined to e and neither reached, d is hung from the first table and a later round
      // brings in e.
      const bool outerTarget = std::any_of(joins.begin(), joins.end(), [&](const auto& Join) {
        return Join != nullptr && IsOuterJoin(*Join) && Join->FTargetTable == table.get();
      });
      if (outerTarget) continue;
      next = table.get();
      break;
    }
    // Each table left waits for an outer join, so these joins run in a circle and no tree can hold
    // them.
    if (next == nullptr) JoinOptimizationError();
    reached.insert(next);
    root.FJoins.push_back(std::make_unique<TMORVATJoin>(root, *next, nullptr, jtNone));
  }
  // The joins left link tables that are in the tree already: their
  // conditions are tested on each joined row.
  for (auto& join : joins) {
    // Empty entries are joins already placed. For a2 = b1, b2 = c1 and c2 = a1 the first two grow
    // the tree, and the third, between tables already in it, becomes a scan condition.
    if (join == nullptr) continue;
    if (IsOuterJoin(*join)) JoinOptimizationError();
    toScan(*join);
  }

  // The tables in the tree's pre-order, which is the join order.
  std::vector<TMORVATSourceTable*> order;
  std::unordered_map<const TMORVATSourceTable*, std::size_t> placed;
  std::vector<bool> underOuter;
  struct TPending {
    TMORVATSourceTable* Table;
    TMORVATJoin* Join;
    bool UnderOuter;
  };
  std::vector<TPending> pending{{&root, nullptr, false}};
  while (!pending.empty()) {
    const TPending next = pending.back();
    pending.pop_back();
    if (!placed.emplace(next.Table, order.size()).second) JoinOptimizationError();
    order.push_back(next.Table);
    underOuter.push_back(next.UnderOuter);
    const auto& tableJoins = next.Table->FJoins;
    // The flag passes down the tree, so a table inner joined below an outer join's target counts
    // as under it too.
    for (auto join = tableJoins.rbegin(); join != tableJoins.rend(); ++join)
      pending.push_back(
          {&(*join)->TargetTable(), join->get(), next.UnderOuter || IsOuterJoin(**join)});
  }
  if (order.size() != FSourceTables.size()) JoinOptimizationError();
  // A condition that reads a table placed after its own is tested on each
  // joined row; outside outer joins that is the same test.
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto readsLater = [&](const TMORVATExprToken& Column) {
      const auto found = placed.find(ColumnTable(Column));
      return found != placed.end() && found->second > i;
    };
    for (const auto& join : order[i]->FJoins) {
      if (!AnyColumnToken(join->JoinTokens(), readsLater)) continue;
      // Under an outer join a test on the joined row would also drop the rows filled with NULLs,
      // so the condition cannot be moved there and the statement ends with the error.
      if (underOuter[placed.at(&join->TargetTable())]) JoinOptimizationError();
      toScan(*join);
    }
    if (AnyColumnToken(order[i]->JoinScanTokens(), readsLater)) {
      if (underOuter[i]) JoinOptimizationError();
      order[i]->FJoinScanTokens->SetUpperExpToken(nullptr);
      AddScanCondition(std::move(order[i]->FJoinScanTokens));
    }
  }
  // Each table goes to its place in the pre-order. The placed map covers the whole list, as the
  // count was checked above, so no entry stays empty.
  std::vector<std::unique_ptr<TMORVATSourceTable>> sorted(FSourceTables.size());
  for (auto& table : FSourceTables)
    sorted[placed.at(table.get())] = std::move(table);
  FSourceTables = std::move(sorted);
  RenumberJoinOrders();
}

// ---------------------------------------------------------------------------
// Join ordering

TMORVATOptimizeLevel TMORVATQueryManager::GetJoinsOptimizeLevel() {
  // Starts at the best level, so a query whose joins have no conditions returns olFull. Each
  // condition's level is then combined as if by AND, and is also stored in its join.
  TMORVATOptimizeLevel level = olFull;
  for (const auto& table : FSourceTables) {
    for (const auto& join : table->Joins()) {
      if (join->JoinTokens() == nullptr) continue;
      TMORVATExprTree tree(join->BuildJoinFilterTree());
      TMORVATCursor& cursor = *join->TargetTable().TableCursor();
      TMORVATOptimizeLevel joinLevel = olNone;
      cursor.RunOperation([&] {
        joinLevel = TMORVATFilterOptimizer(cursor).GetExpressionOptimizeLevel(*tree, false);
      });
      join->SetJoinOptimizeLevel(joinLevel);
      level = EvaluateAndOptimizeLevels(level, joinLevel);
    }
  }
  return level;
}

TMORVATSourceTable* TMORVATQueryManager::SmallestDriverCandidate() const {
  if (FNoJoinOptimizations) return nullptr;
  // A scan condition is tied to the place of its table in the present order, so a single one rules
  // out every candidate.
  for (const auto& table : FSourceTables)
    if (table->JoinScanTokens() != nullptr) return nullptr;
  const TJoinParents parents(*this);
  bool consistent = true;
  const TMORVATSourceTable* target = FQueryType != sqlSelect ? MasterSourceTable() : nullptr;
  TMORVATSourceTable* best = nullptr;
  std::int32_t bestCount = 0;
  for (const auto& owned : FSourceTables) {
    TMORVATSourceTable& table = *owned;
    // Only tables with an inner join above them can be turned into the first one, so the present
    // root is no candidate. Tables within the target of a left outer join are left out as well.
    if (parents.Parent(jtInner, table) == nullptr ||
        parents.InOuterJoinTarget(jtLeftOuter, table, consistent))
      continue;
    // Tables tried before are passed over, so repeated calls go on to the next smallest and come
    // to an end.
    if (std::find(FLastSmallestTable.begin(), FLastSmallestTable.end(), &table) !=
        FLastSmallestTable.end())
      continue;
    // In a statement that changes rows, the table being changed must stay first, so the tables of
    // its own tree are not considered.
    if (target != nullptr && (&table == target || parents.Root(table, consistent) == target))
      continue;
    const std::int32_t count = table.TableCursor()->RecordCount();
    // A strict comparison: of two tables with 20 rows each, the one earlier in the list is taken.
    if (best == nullptr || count < bestCount) {
      best = &table;
      bestCount = count;
    }
  }
  if (!consistent) JoinOptimizationError();
  return best;
}

bool TMORVATQueryManager::SmallerDriverExists() const {
  const TMORVATSourceTable* candidate = SmallestDriverCandidate();
  const TMORVATSourceTable* driver = MasterSourceTable();
  // The candidate must have strictly fewer rows than the first table; an equal count is not worth
  // turning the tree for.
  return candidate != nullptr && candidate != driver &&
         candidate->TableCursor()->RecordCount() < driver->TableCursor()->RecordCount();
}

TMORVATSourceTable* TMORVATQueryManager::MakeSmallestTableDriver() {
  TMORVATSourceTable* previous = MasterSourceTable();
  // Returns the first table as it was before the call, so that RestoreDriver can bring it back.
  // When nothing smaller exists the tree is unchanged and the same table is returned.
  if (!SmallerDriverExists()) return previous;
  TMORVATSourceTable* candidate = SmallestDriverCandidate();
  RerootJoins(jtInner, *candidate);
  RenumberJoinOrders();
  // Recorded even if the caller later restores the old order. With a first table of 50 rows and
  // candidates of 20 and 30, the first call takes the 20 and, after a restore, the next takes the
  // 30.
  FLastSmallestTable.push_back(candidate);
  return previous;
}

void TMORVATQueryManager::RestoreDriver(TMORVATSourceTable& Table) {
  // Turns the same inner joins back. The tables already tried stay recorded, so the order given up
  // here is not chosen again.
  RerootJoins(jtInner, Table);
  RenumberJoinOrders();
}

bool TMORVATQueryManager::JoinOrderIsValid() const {
  // Compares join orders, not places in the list, so after a reroot the orders must be renumbered
  // before this is asked.
  for (const auto& table : FSourceTables)
    for (const auto& join : table->Joins())
      if (ColumnAfterTable(join->JoinTokens(), join->TargetTable()) != nullptr) return false;
  return true;
}

}  // namespace morvat
