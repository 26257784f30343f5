// A join's condition as its target's filter: the parts it cannot serve
// moved away once per preparation, the filter tree made and added to the
// target's cursor once per execution, and its outer values evaluated again
// for each outer row.

#include <utility>

#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/filter_optimizer.h"
#include "engine/expr/expr_tree.h"
#include "engine/expr/filter_preparation.h"
#include "engine/sql/join.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/sql_conditions.h"

namespace morvat {

namespace {

// Which tables a subtree reads: the join's target, and any other.
struct TTableUse {
  bool Target = false;
  bool Other = false;
};

TTableUse TableUse(const TMORVATExprToken* Tree, const TMORVATSourceTable& Target) {
  TTableUse use;
  AnyColumnToken(Tree, [&](const TMORVATExprToken& Column) {
    (ColumnTable(Column) == &Target ? use.Target : use.Other) = true;
    return use.Target && use.Other;
  });
  return use;
}

// Makes the filter tree of a join condition. Parts that read only the
// target are prepared as any filter condition; parts that read only the
// tables before it become constants folded from their current values and
// linked to the part (ParamExpToken), so that the filter evaluates them
// again for each outer row; a comparison of the target's column with such a
// part puts the column on the left, where the cursor's indexes can serve it.
class TJoinFilterBuilder {
 public:
  TJoinFilterBuilder(const TMORVATSourceTable& Target, std::uint32_t TargetLocaleID,
                     std::uint32_t StatementLocaleID)
      : FTarget(Target), FTargetLocaleID(TargetLocaleID), FStatementLocaleID(StatementLocaleID) {}

  TMORVATExprTree Build(TMORVATExprToken& Node) {
    const TTableUse use = TableUse(&Node, FTarget);
    if (!use.Other) return Prepare(Node);
    if (!use.Target) return Fold(Node, Node);
    if (IsComparisonToken(Node) && Node.LeftExpToken() != nullptr &&
        Node.RightExpToken() != nullptr) {
      TMORVATExprToken& left = *Node.LeftExpToken();
      TMORVATExprToken& right = *Node.RightExpToken();
      const TTableUse leftUse = TableUse(&left, FTarget);
      const TTableUse rightUse = TableUse(&right, FTarget);
      if (!rightUse.Other && !leftUse.Target) return Compare(Node, right, left, /*Mirror=*/true);
      if (!leftUse.Other && !rightUse.Target) return Compare(Node, left, right, /*Mirror=*/false);
    }
    return Generic(Node);
  }

 private:
  static TMORVATExprTree NewCopy(const TMORVATExprToken& Node) {
    TMORVATExprTree copy(new TMORVATExprToken);
    copy->Copy(Node);
    copy->SetUpperExpToken(nullptr);
    copy->SetLeftExpToken(nullptr);
    copy->SetRightExpToken(nullptr);
    copy->ArgumentExpTokens().Clear();
    copy->SetFunctionDefinition(Node.FunctionDefinition());
    copy->SetLine(Node.Line());
    copy->SetColumn(Node.Column());
    copy->Value();
    return copy;
  }

  static TMORVATExprToken* Link(TMORVATExprToken& Parent, TMORVATExprTree Child) {
    if (Child != nullptr) Child->SetUpperExpToken(&Parent);
    return Child.release();
  }

  TMORVATExprTree Prepare(TMORVATExprToken& Node) const {
    return TMORVATExprTree(PrepareFilterTree(&Node, FTargetLocaleID, /*CaseInsensitive=*/false,
                                             /*NoPartialMatch=*/true, SourceFieldReader()));
  }

  TMORVATExprTree Fold(TMORVATExprToken& Node, const TMORVATExprToken& Reference) const {
    TMORVATExprTree constant(
        FoldConstantToken(Reference, &Node, nullptr, FStatementLocaleID, SourceFieldReader()));
    constant->SetParamExpToken(&Node);
    constant->Value();
    return constant;
  }

  TMORVATExprTree Compare(const TMORVATExprToken& Node, TMORVATExprToken& TargetSide,
                          TMORVATExprToken& OuterSide, bool Mirror) {
    TMORVATExprTree node = NewCopy(Node);
    if (Mirror) MirrorComparisonText(*node);
    if (IsCaseFunctionOfColumn(&TargetSide) && IsCaseFunctionOfColumn(&OuterSide) &&
        TargetSide.TokenOperator() == OuterSide.TokenOperator())
      node->SetCaseInsensitive(true);
    node->SetLeftExpToken(Link(*node, Prepare(TargetSide)));
    node->SetRightExpToken(Link(*node, Fold(OuterSide, TargetSide)));
    return node;
  }

  // A node that reads the target and other tables in more than one place:
  // its operands each by the same rules.
  TMORVATExprTree Generic(TMORVATExprToken& Node) {
    TMORVATExprTree node = NewCopy(Node);
    // The constants of LIKE, IN and BETWEEN take the type of their target
    // column.
    const TMORVATExprToken* first = Node.GetArgumentExpToken(0);
    const bool firstIsTarget = IsExtPredicateToken(Node) && first != nullptr &&
                               !TableUse(first, FTarget).Other && ContainsFieldToken(first);
    const auto child = [&](TMORVATExprToken* Operand, std::int32_t Index) -> TMORVATExprTree {
      if (Operand == nullptr) return nullptr;
      const TTableUse use = TableUse(Operand, FTarget);
      if (!use.Other) return Prepare(*Operand);
      if (!use.Target) return Fold(*Operand, firstIsTarget && Index > 0 ? *first : *Operand);
      return Build(*Operand);
    };
    node->SetLeftExpToken(Link(*node, child(Node.LeftExpToken(), -1)));
    node->SetRightExpToken(Link(*node, child(Node.RightExpToken(), -1)));
    for (std::int32_t i = 0; i < Node.ArgumentCount(); ++i)
      node->SetArgumentExpToken(i, Link(*node, child(Node.GetArgumentExpToken(i), i)));
    return node;
  }

  const TMORVATSourceTable& FTarget;
  std::uint32_t FTargetLocaleID;
  std::uint32_t FStatementLocaleID;
};

}  // namespace

// ---------------------------------------------------------------------------
// The filter

TMORVATExprToken* TMORVATJoin::BuildJoinFilterTree() const {
  if (FJoinTokens == nullptr) return nullptr;
  const TMORVATCursor& cursor = *FTargetTable->TableCursor();
  TJoinFilterBuilder builder(*FTargetTable, static_cast<std::uint32_t>(cursor.LocaleID()),
                             static_cast<std::uint32_t>(FSourceTable->QueryManager().LocaleID()));
  return builder.Build(*FJoinTokens).release();
}

void TMORVATJoin::BuildJoinFilter() {
  if (FJoinTokens == nullptr || FJoinFilterHandle != 0) return;
  TMORVATCursor& cursor = *FTargetTable->TableCursor();
  TMORVATExprTree tree(BuildJoinFilterTree());
  const TMORVATFilterOptions options{
      .FreeTokens = true,
      .UseExisting = true,
      .CalculateCosts = FSourceTable->QueryManager().JoinOptimizeCosts(),
      .CaseInsensitive = false,
      .NoPartialMatch = true,
  };
  // A cursor with all its filters refuses the add before it takes the tree.
  if (static_cast<std::int32_t>(cursor.Filters().Filters().size()) >= MaxCursorFilters)
    cursor.AddFilter({}, tree.get(), nullptr, options);
  FJoinFilterHandle = cursor.AddFilter({}, tree.release(), nullptr, options);
  FJoinFilterReset = true;
}

void TMORVATJoin::ResetJoinFilter() {
  if (FJoinFilterHandle == 0) return;
  const std::int32_t handle = std::exchange(FJoinFilterHandle, 0);
  TMORVATCursor* cursor = FTargetTable->TableCursor();
  if (cursor != nullptr && cursor->IsOpen()) cursor->DropFilter(handle);
}

void TMORVATJoin::InitializeJoinFilter() {
  // A join with a condition never reads its target unfiltered.
  if (FJoinFilterHandle == 0) BuildJoinFilter();
  if (FJoinFilterHandle == 0) return;
  FTargetTable->TableCursor()->ResetFilter(
      FJoinFilterHandle, FSourceTable->CurRecordBuffer(), SourceFieldReader(),
      static_cast<std::uint32_t>(FSourceTable->QueryManager().LocaleID()), FJoinFilterReset);
  FJoinFilterReset = false;
}

void TMORVATSourceTable::BuildJoinFilters() {
  for (const auto& join : FJoins)
    join->BuildJoinFilter();
}

void TMORVATSourceTable::ResetJoinFilters() {
  for (const auto& join : FJoins)
    join->ResetJoinFilter();
}

// ---------------------------------------------------------------------------
// Splitting the condition

namespace {

// Takes the condition apart node by node (see ReduceJoinExpression): each
// Split returns what stays of its node, nil when all of it moved.
class TJoinConditionSplitter {
 public:
  explicit TJoinConditionSplitter(TMORVATJoin& Join)
      : FJoin(Join), FQuery(Join.SourceTable().QueryManager()) {}

  TMORVATExprTree Split(TMORVATExprTree Node, bool UnderOr, bool Top) {
    if (Node == nullptr) return nullptr;
    TMORVATExprToken& node = *Node;
    std::string tables;
    const bool mixes = FQuery.GetExpressionTables(&node, tables);
    if (IsNotToken(node))
      return mixes ? ToScan(std::move(Node)) : OneTable(std::move(Node), UnderOr, Top);
    if (IsComparisonToken(node)) {
      const bool leftColumns = ContainsFieldToken(node.LeftExpToken());
      const bool rightColumns = ContainsFieldToken(node.RightExpToken());
      if (leftColumns && rightColumns) return mixes ? ToScan(std::move(Node)) : std::move(Node);
      if (!leftColumns && !rightColumns) return Node;
      if (rightColumns) ReverseComparisonText(node);
      return mixes ? ToScan(std::move(Node)) : OneTable(std::move(Node), UnderOr, Top);
    }
    if (IsAndOrToken(node)) {
      const bool isOr = node.TokenOperator() == eoOR;
      if (isOr && mixes) return ToScan(std::move(Node));
      if (!FQuery.IsJoinCondition(&node)) return OneTable(std::move(Node), UnderOr, Top);
      const bool underOr = UnderOr || isOr;
      return SplitOperands(std::move(Node), [&](TMORVATExprTree Operand) {
        return Split(std::move(Operand), underOr, false);
      });
    }
    if (IsExtPredicateToken(node) || node.TokenType() == etFUNC)
      return mixes ? ToScan(std::move(Node)) : OneTable(std::move(Node), UnderOr, Top);
    return Node;
  }

 private:
  // A part that mixes tables is tested on each of the target's rows.
  TMORVATExprTree ToScan(TMORVATExprTree Node) {
    Node->SetUpperExpToken(nullptr);
    FJoin.TargetTable().AddJoinScanTokens(std::move(Node));
    return nullptr;
  }

  // A part on one table: of an inner join, outside OR, it is a WHERE
  // condition; at the top of a left outer join's condition, when no index
  // of the target serves it, it is tested on each of the target's rows.
  TMORVATExprTree OneTable(TMORVATExprTree Node, bool UnderOr, bool Top) {
    if (UnderOr) return Node;
    if (FJoin.JoinType() == jtInner) {
      Node->SetUpperExpToken(nullptr);
      FQuery.AddWhereCondition(std::move(Node));
      return nullptr;
    }
    if (FJoin.JoinType() == jtLeftOuter && Top && ConditionLevel(*Node) == olNone)
      return ToScan(std::move(Node));
    return Node;
  }

  // How far the target's indexes serve the part as its filter would hold it.
  TMORVATOptimizeLevel ConditionLevel(TMORVATExprToken& Node) {
    TMORVATSourceTable& target = FJoin.TargetTable();
    TMORVATCursor& cursor = *target.TableCursor();
    TJoinFilterBuilder builder(target, static_cast<std::uint32_t>(cursor.LocaleID()),
                               static_cast<std::uint32_t>(FQuery.LocaleID()));
    TMORVATExprTree tree = builder.Build(Node);
    TMORVATOptimizeLevel level = olNone;
    cursor.RunOperation(
        [&] { level = TMORVATFilterOptimizer(cursor).GetExpressionOptimizeLevel(*tree, false); });
    return level;
  }

  TMORVATJoin& FJoin;
  TMORVATQueryManager& FQuery;
};

}  // namespace

void TMORVATJoin::ReduceJoinExpression() {
  if (FJoinTokens == nullptr) return;
  TJoinConditionSplitter splitter(*this);
  FJoinTokens = splitter.Split(std::move(FJoinTokens), /*UnderOr=*/false, /*Top=*/true);
  if (FJoinTokens != nullptr) FJoinTokens->SetUpperExpToken(nullptr);
}

}  // namespace morvat
