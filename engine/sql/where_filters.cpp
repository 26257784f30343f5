// The WHERE conditions of a query in their homes: during preparation the
// comparisons that link two tables become joins and the conditions that mix
// tables otherwise become scan conditions (tested on every joined row);
// during each execution the rest, each a condition on one table, become
// filters of that table's cursor, which answers them from its indexes where
// it can, or tests on each candidate row when that is cheaper or a filter
// would not see the row.

#include <string>
#include <utility>

#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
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

// Each comparison with a column on its right side only is reversed, so that
// the column stands on the left (where an index can serve it); through NOT,
// AND and OR.
void PutColumnsLeft(TMORVATExprToken* Node) {
  if (Node == nullptr) return;
  if (IsNotToken(*Node)) return PutColumnsLeft(Node->LeftExpToken());
  if (IsAndOrToken(*Node)) {
    PutColumnsLeft(Node->LeftExpToken());
    PutColumnsLeft(Node->RightExpToken());
    return;
  }
  if (IsComparisonToken(*Node) && !ContainsFieldToken(Node->LeftExpToken()) &&
      ContainsFieldToken(Node->RightExpToken()))
    ReverseComparisonText(*Node);
}

// Whether the filter planning weighs costs in the tree: it does where an
// AND lies on the spine of NOT, AND and OR that it plans (the dearer operand
// of an AND may be tested on the cheaper one's records instead, and AND
// chains are reordered by cost). Elsewhere costs only describe the filter.
bool CostsSteerPlanning(const TMORVATExprToken* Node, std::int32_t Depth = 0) {
  if (Node == nullptr || Depth > MaxExprTreeDepth) return false;
  if (IsNotToken(*Node)) return CostsSteerPlanning(Node->LeftExpToken(), Depth + 1);
  if (!IsAndOrToken(*Node)) return false;
  if (Node->TokenOperator() == eoAND) return true;
  return CostsSteerPlanning(Node->LeftExpToken(), Depth + 1) ||
         CostsSteerPlanning(Node->RightExpToken(), Depth + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Preparation: joins and scan conditions out of WHERE

void TMORVATQueryManager::MoveWhereJoins(bool NoWhereJoins) {
  if (FWhereExpressionTokens != nullptr)
    FWhereExpressionTokens = ExtractWhereJoins(std::move(FWhereExpressionTokens), NoWhereJoins);
  if (FWhereExpressionTokens != nullptr) FWhereExpressionTokens->SetUpperExpToken(nullptr);
  FHasWhereExpression = FWhereExpressionTokens != nullptr;
}

TMORVATExprTree TMORVATQueryManager::ExtractWhereJoins(TMORVATExprTree Node, bool NoWhereJoins) {
  if (Node == nullptr) return nullptr;
  TMORVATExprToken& node = *Node;
  const auto toScan = [this](TMORVATExprTree Condition) -> TMORVATExprTree {
    Condition->SetUpperExpToken(nullptr);
    AddScanCondition(std::move(Condition));
    return nullptr;
  };
  std::string tables;
  const bool mixes = GetExpressionTables(&node, tables);

  if (IsNotToken(node)) {
    // A NOT stays whole: its operand reads one table and links none.
    if (mixes || IsJoinCondition(node.LeftExpToken())) return toScan(std::move(Node));
    PutColumnsLeft(node.LeftExpToken());
    return Node;
  }
  if (IsAndOrToken(node)) {
    const bool isOr = node.TokenOperator() == eoOR;
    if (isOr && (mixes || IsJoinCondition(&node))) return toScan(std::move(Node));
    if (isOr) {
      // Its operands read one table and link none: nothing of it moves.
      PutColumnsLeft(&node);
      return Node;
    }
    return SplitOperands(std::move(Node), [&](TMORVATExprTree Operand) {
      return ExtractWhereJoins(std::move(Operand), NoWhereJoins);
    });
  }
  if (IsComparisonToken(node)) {
    const bool leftColumns = ContainsFieldToken(node.LeftExpToken());
    const bool rightColumns = ContainsFieldToken(node.RightExpToken());
    if (leftColumns && rightColumns) {
      if (mixes) return toScan(std::move(Node));
      std::string leftTables;
      std::string rightTables;
      GetExpressionTables(node.LeftExpToken(), leftTables);
      GetExpressionTables(node.RightExpToken(), rightTables);
      std::string merged;
      if (!MergeTableNames(leftTables, rightTables, merged)) return Node;
      if (NoWhereJoins) return toScan(std::move(Node));
      return MoveComparisonJoin(std::move(Node), NoWhereJoins);
    }
    if (!leftColumns && !rightColumns) return Node;
    if (rightColumns) ReverseComparisonText(node);
    return mixes ? toScan(std::move(Node)) : std::move(Node);
  }
  // LIKE, IN, BETWEEN, function calls; an IN sub-select, which needs its
  // sub-select's rows, always mixes.
  if (node.TokenType() == etEXTBINARY || node.TokenType() == etFUNC)
    return mixes ? toScan(std::move(Node)) : std::move(Node);
  return Node;
}

TMORVATExprTree TMORVATQueryManager::MoveComparisonJoin(TMORVATExprTree Comparison,
                                                        bool /*NoWhereJoins*/) {
  TMORVATExprToken& node = *Comparison;
  const auto tableOf = [this](const TMORVATExprToken* Side) -> TMORVATSourceTable* {
    std::string tables;
    GetExpressionTables(Side, tables);
    if (tables.empty() || tables.find(';') != std::string::npos) return nullptr;
    return FindSourceTable(tables);
  };
  TMORVATSourceTable* source = tableOf(node.LeftExpToken());
  TMORVATSourceTable* target = tableOf(node.RightExpToken());
  if (source == nullptr || target == nullptr)
    Verifier().GeneralError(&node,
                            "Internal error: cannot validate table correlation names involved in "
                            "join");
  // The comparison goes from the source to the target, the target's column
  // on the right.
  const auto swapSides = [&] {
    ReverseComparisonText(node);
    std::swap(source, target);
  };
  const auto toScan = [this, &Comparison]() -> TMORVATExprTree {
    Comparison->SetUpperExpToken(nullptr);
    AddScanCondition(std::move(Comparison));
    return nullptr;
  };
  const auto addJoin = [&]() -> TMORVATExprTree {
    // A join compares the target's column with the outer row's values; a
    // constant on the target's side is tested on each row.
    if (ContainsConstantToken(node.RightExpToken())) return toScan();
    Comparison->SetUpperExpToken(nullptr);
    source->AddJoin(jtInner, std::move(Comparison), *target);
    FJoinedResult = true;
    return nullptr;
  };
  // A table on the inner side of an outer join may stand for no row, which
  // its join already decides: a second join into it (or through it) would
  // make it the target of two joins. The comparison is tested on each
  // joined row, as WHERE tests it.
  for (const TMORVATSourceTable* table : {source, target})
    if (InOuterJoinTarget(jtLeftOuter, *table) || InOuterJoinTarget(jtRightOuter, *table))
      return toScan();
  if (target->JoinOrder() < source->JoinOrder()) swapSides();
  if (source->IsJoinedTo(jtInner, *target)) return addJoin();
  if (source->IsJoinedTo(jtLeftOuter, *target) || target->IsJoinedTo(jtLeftOuter, *source))
    return toScan();
  if (target->IsJoinedTo(jtInner, *source)) {
    swapSides();
    return addJoin();
  }
  if (!HasInnerParent(*target)) return addJoin();
  if (JoinsReach(*source, *target) || HasInnerParent(*source)) return toScan();
  if (FQueryType != sqlSelect && source->JoinOrder() == 1) {
    // Only the target's chain of inner joins turns round: turned round
    // through the cartesian joins of FROM, the tree would put another table
    // before the statement's own, which must stay first.
    RerootJoins(jtInner, *target, /*ThroughCartesian=*/false);
    RenumberJoinOrders();
  } else {
    swapSides();
    target->SetJoinOrder(source->JoinOrder() + 1);
    target->BumpJoinOrders();
  }
  return addJoin();
}

// ---------------------------------------------------------------------------
// Execution: filters and per-row tests

void TMORVATQueryManager::ResetSourceFilters() {
  ResetJoinFilters();
  for (const auto& table : FSourceTables) {
    TMORVATCursor* cursor = table->TableCursor();
    if (cursor != nullptr && cursor->IsOpen() && !cursor->Filters().Filters().empty())
      cursor->DropFilter(0);
    table->SetBeginOfTable(false);
  }
  // A live sub-select's filter was one of its cursor's.
  ForgetSubSelectFilter();
  FSubSelectFilterBuilds = 0;
  FSubSelectFilterResets = 0;
  FWhereCostSet = false;
  FTotalWhereCost = 0;
  FreeTempScanConditions();
}

void TMORVATQueryManager::ApplyWhereFilters(bool OptimizedOnly) {
  if (FWhereExpressionTokens == nullptr) return;
  SplitWhereByTable(OptimizedOnly, *FWhereExpressionTokens);
}

void TMORVATQueryManager::SplitWhereByTable(bool OptimizedOnly, TMORVATExprToken& Node) {
  std::string tables;
  const bool mixes = GetExpressionTables(&Node, tables);
  if (mixes) {
    // Only an AND of conditions on one table each reaches here mixing
    // tables: the preparation moves every other condition that mixes them
    // (a NOT, an OR, a comparison, LIKE, IN, BETWEEN) to the scan
    // conditions. Descending into those would lose their meaning (a NOT's
    // negation, an OR taken as an AND, a.x + b.y > 5 installed nowhere).
    if (!IsAndOrToken(Node) || Node.TokenOperator() != eoAND || Node.LeftExpToken() == nullptr ||
        Node.RightExpToken() == nullptr)
      ExecuteError("Internal error: table filter error");
    SplitWhereByTable(OptimizedOnly, *Node.LeftExpToken());
    SplitWhereByTable(OptimizedOnly, *Node.RightExpToken());
    return;
  }
  TMORVATSourceTable* table = FindSourceTable(tables);
  if (table == nullptr)
    ExecuteError("Internal error: table correlation name " + tables +
                 " referenced in WHERE clause is " + "not defined in the FROM clause");
  AddWhereFilter(OptimizedOnly, Node, *table);
}

void TMORVATQueryManager::AddWhereFilter(bool OptimizedOnly, TMORVATExprToken& Condition,
                                         TMORVATSourceTable& Table) {
  TMORVATCursor& cursor = *Table.TableCursor();
  TMORVATExprTree tree(PrepareFilterTree(&Condition, static_cast<std::uint32_t>(cursor.LocaleID()),
                                         /*CaseInsensitive=*/false, /*NoPartialMatch=*/true,
                                         SourceFieldReader()));
  // A live result's filter is counted in no total: its costs serve the plan
  // alone, unless they steer the planning. Counting the keys of each
  // comparison is a walk down the index of its own, so a live statement run
  // again and again without a plan leaves it out.
  const bool costs =
      !FIsLiveResult || FStatementManager.GeneratePlan() || CostsSteerPlanning(tree.get());
  const auto install = [&]() -> std::int32_t {
    return cursor.AddFilter({}, tree.release(), nullptr,
                            {.FreeTokens = true, .CalculateCosts = costs, .NoPartialMatch = true});
  };
  const auto costOf = [&](std::int32_t Handle) {
    const TMORVATExprToken* tokens = cursor.FindFilter(Handle).FilterTokens();
    return tokens != nullptr ? tokens->OptimizeCost() : 0;
  };
  const auto outerTargetOf = [&](const TMORVATSourceTable& Target) {
    return FJoinedResult && InOuterJoinTarget(jtLeftOuter, Target);
  };
  const auto perRow = [&](TMORVATOptimizeLevel Level) {
    TMORVATExprTree copy(CopyExprTree(&Condition));
    AddTempScanCondition(std::move(copy));
    PlanWhereCondition(
        Condition, Table,
        outerTargetOf(Table) ? TPlanConditionHome::OuterTarget : TPlanConditionHome::PerRow, Level,
        nullptr);
  };
  const auto planFilter = [&](std::int32_t Handle) {
    PlanWhereCondition(Condition, Table, TPlanConditionHome::Filter, olNone,
                       &cursor.FindFilter(Handle));
  };
  if (FIsLiveResult) {
    const std::int32_t handle = install();
    planFilter(handle);
    cursor.ActivateFilter(handle);
    return;
  }
  TMORVATOptimizeLevel level = olNone;
  cursor.RunOperation(
      [&] { level = TMORVATFilterOptimizer(cursor).GetExpressionOptimizeLevel(*tree, false); });
  // A filter never sees the NULL row of a LEFT OUTER join's target, which
  // the condition must drop.
  const bool outerTarget = FJoinedResult && InOuterJoinTarget(jtLeftOuter, Table);
  if (level != olNone) {
    // Served in the optimised pass.
    if (!OptimizedOnly) return;
    if (outerTarget) return perRow(level);
    const std::int32_t handle = install();
    FTotalWhereCost += costOf(handle);
    FWhereCostSet = true;
    planFilter(handle);
    cursor.ActivateFilter(handle);
    return;
  }
  if (OptimizedOnly) return;
  // MIN, MAX and COUNT(*) of one table read the filtered cursor itself.
  if ((!FJoinedResult && !FSimpleFunctionResult) || outerTarget) return perRow(level);
  const std::int32_t handle = install();
  const std::int64_t cost = costOf(handle);
  if (FWhereCostSet && FTotalWhereCost < cost) {
    // Testing the rows that the optimised filters leave costs less.
    cursor.DropFilter(handle);
    return perRow(level);
  }
  FTotalWhereCost += cost;
  planFilter(handle);
  cursor.ActivateFilter(handle);
}

}  // namespace morvat

namespace morvat {

// ---------------------------------------------------------------------------
// The filter of an IN sub-select

TMORVATExprTree TMORVATQueryManager::BuildSubSelectFilterTree(TMORVATExprToken& InToken) const {
  TMORVATExprToken* outer = InToken.GetArgumentExpToken(0);
  if (outer == nullptr || FResultFields.empty() || FResultCursor == nullptr)
    ExecuteError("Internal error: sub-query filter error");
  const TMORVATResultField& column = *FResultFields.front();
  // The result's column as the cursor reads it: a live result's source
  // field, else the result table's.
  TMORVATExprTree left(new TMORVATExprToken);
  left->SetTokenType(etFIELD);
  left->SetFieldName(FIsLiveResult ? column.FieldName() : column.ResultName());
  left->SetTokenLiteral(left->FieldName());
  left->SetFieldNumber(FIsLiveResult ? column.FieldNum() : column.ResultNum());
  left->SetDataType(FIsLiveResult ? column.DataType() : column.ResultDataType());
  left->SetSubType(FIsLiveResult ? column.SubType() : column.ResultSubType());
  left->SetDataSize(FIsLiveResult ? column.DataSize() : column.ResultDataSize());
  left->SetDataDecimals(FIsLiveResult ? column.DataDecimals() : column.ResultDataDecimals());
  left->SetLine(InToken.Line());
  left->SetColumn(InToken.Column());
  left->Value();

  TMORVATExprTree node(new TMORVATExprToken);
  node->SetTokenType(etBINARY);
  node->SetTokenOperator(eoEQ);
  node->SetTokenLiteral("=");
  node->SetDataType(dtBoolean);
  node->SetDataSize(2);
  node->SetLine(InToken.Line());
  node->SetColumn(InToken.Column());
  const TMORVATExprToken* computed = column.ExpressionTokens();
  if (IsCaseFunctionOfColumn(outer) && IsCaseFunctionOfColumn(computed) &&
      outer->TokenOperator() == computed->TokenOperator())
    node->SetCaseInsensitive(true);
  node->Value();

  // The outer value, folded now and evaluated again on the outer tables'
  // current rows at each reset.
  TMORVATExprTree constant(FoldConstantToken(
      *left, outer, nullptr, static_cast<std::uint32_t>(FLocaleID), SourceFieldReader()));
  constant->SetParamExpToken(outer);
  constant->Value();
  left->SetUpperExpToken(node.get());
  constant->SetUpperExpToken(node.get());
  node->SetLeftExpToken(left.release());
  node->SetRightExpToken(constant.release());
  return node;
}

}  // namespace morvat
