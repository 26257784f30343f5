// The plan of an execution: the readable account that a statement writes,
// when its caller asks for one, of the tables it reads, how its result is
// made, where its conditions go and how its joins run. Lines wrap at 80
// columns; each text added is one entry of the plan.

#include <string>
#include <string_view>
#include <vector>

#include "engine/base/bcd.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/filter.h"
#include "engine/expr/expr_parser.h"
#include "engine/expr/expr_tree.h"
#include "engine/sql/join.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/statement_manager.h"

namespace morvat {

namespace {

// Turns the state of a query into readable plan entries. The section writers of the query manager
// compose sentences from its flags, source tables, joins and filters, and pass them through the
// paragraph, heading and rule helpers to AddPlanLine, which wraps each text and appends it to
// FPlan. Entries stand in the order of the calls, and each writer reads the members as they are at
// that moment, so a section has to be written after the values it reports are set. The writers
// that produce sections test GeneratePlan() first; the helpers below them rely on that test.
constexpr std::size_t PlanLineWidth = 80;
// WrapPlanText replaces the breaks it finds with this one, so the finished plan has a single form
// of line break whatever the incoming text used.
const std::string PlanBreak = "\r\n";

// The character found stays at the end of the piece before it, so wrapping inserts breaks but
// drops nothing from the text. A tab is not a place to break.
bool IsPlanBreakChar(char C) {
  return C == ' ' || C == ',' || C == '-';
}

// One line of the text (no line break in it) wrapped after a blank, a
// comma or a hyphen so that no piece is longer than the width where such a
// character allows; a longer word stays whole.
void WrapPlanLine(std::string_view Line, std::string& Out) {
  // A line of exactly 80 characters is left alone. Each round removes at least one character,
  // because a cut is at least 1, so the loop ends.
  while (Line.size() > PlanLineWidth) {
    std::size_t cut = std::string_view::npos;
    // Searches backwards for the last place to break, which gives the longest piece that fits. The
    // cut counts the characters kept, the break character included: with the last blank at
    // Line[74], i is 75, the piece has 75 characters and the rest starts at Line[75].
    for (std::size_t i = PlanLineWidth; i > 0; --i) {
      if (IsPlanBreakChar(Line[i - 1])) {
        cut = i;
        break;
      }
    }
    // The first 80 characters are one unbroken word, so the piece has to be longer than the width:
    // it runs to the first break character after them. A word of 100 letters followed by a blank
    // gives a cut of 101.
    if (cut == std::string_view::npos) {
      for (std::size_t i = PlanLineWidth; i < Line.size(); ++i) {
        if (IsPlanBreakChar(Line[i])) {
          cut = i + 1;
          break;
        }
      }
    }
    // Stops when there is no place to break, or when it is the very last character. Cutting there
    // would leave an empty rest and end the text with a needless line break.
    if (cut == std::string_view::npos || cut >= Line.size()) break;
    Out.append(Line.substr(0, cut));
    Out += PlanBreak;
    Line.remove_prefix(cut);
  }
  // Whatever is left goes out without a break after it. An empty line arrives here directly and
  // adds nothing.
  Out.append(Line);
}

// Removes control characters such as CR, LF and tab as well as blanks. The cast matters where char
// is signed: bytes from 128 up would be negative there and be taken for blanks. The result is a
// view into the caller's text, so it must not outlive that text.
std::string_view TrimRight(std::string_view Text) {
  while (!Text.empty() && static_cast<unsigned char>(Text.back()) <= ' ')
    Text.remove_suffix(1);
  return Text;
}

std::string_view Trim(std::string_view Text) {
  Text = TrimRight(Text);
  while (!Text.empty() && static_cast<unsigned char>(Text.front()) <= ' ')
    Text.remove_prefix(1);
  return Text;
}

// Searches the whole tree depth first and stops at the first match. A null tree counts as not
// using the operator, so neither the recursion nor a caller has to test for one.
bool TreeUses(const TMORVATExprToken* Tree, TMORVATExprOperator Operator) {
  if (Tree == nullptr) return false;
  if (Tree->TokenOperator() == Operator) return true;
  if (TreeUses(Tree->LeftExpToken(), Operator) || TreeUses(Tree->RightExpToken(), Operator))
    return true;
  // Arguments are reached apart from the left and right operands; without this loop an operator
  // inside an argument would be missed.
  for (std::int32_t i = 0; i < Tree->ArgumentCount(); ++i)
    if (TreeUses(Tree->GetArgumentExpToken(i), Operator)) return true;
  return false;
}

// Gives the table's name first and its alias in brackets, as in "orders table (o)", a form that
// fits into the middle of a sentence.
std::string TableText(const TMORVATSourceTable& Table) {
  return Table.TableName() + " table (" + Table.AliasName() + ")";
}

}  // namespace

// Wraps each line of the text on its own, so the width is counted afresh after every break already
// in it. An empty text gives an empty result, which is how the plan gets its blank lines.
std::string WrapPlanText(std::string_view Text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    // Finds either character of a break; the piece before it, possibly empty, is wrapped without
    // it.
    std::size_t end = Text.find_first_of("\r\n", start);
    WrapPlanLine(Text.substr(start, end == std::string_view::npos ? end : end - start), out);
    if (end == std::string_view::npos) break;
    // An existing break: CR LF, LF or CR.
    std::size_t next = end + 1;
    // CR LF counts as one break. Without this step its LF would be taken for a second one and add
    // an empty line.
    if (Text[end] == '\r' && next < Text.size() && Text[next] == '\n') ++next;
    out += PlanBreak;
    // May equal the size of the text when it ends in a break. The next round then wraps an empty
    // piece, finds no further break and leaves the loop, so the final break is kept.
    start = next;
  }
  return out;
}

// Adds one entry for each call, however many lines the wrapping makes of it, so the size of FPlan
// is not a count of lines. There is no test of GeneratePlan() here; callers make it.
void TMORVATStatementManager::AddPlanLine(std::string_view Text) {
  FPlan.push_back(WrapPlanText(Text));
}

// ---------------------------------------------------------------------------
// The sections

namespace {

// A text and an empty line.
void AddPlanParagraph(TMORVATStatementManager& Statement, std::string_view Text) {
  Statement.AddPlanLine(Text);
  Statement.AddPlanLine("");
}

// The rule is exactly as wide as a plan line, so wrapping leaves it whole even when it is made of
// hyphens, which are break characters.
void AddRule(TMORVATStatementManager& Statement, char C, bool Blank) {
  Statement.AddPlanLine(std::string(PlanLineWidth, C));
  if (Blank) Statement.AddPlanLine("");
}

void AddHeading(TMORVATStatementManager& Statement, std::string_view Heading) {
  Statement.AddPlanLine(Heading);
  // The underline follows the heading's length, so a changed heading needs no second edit. A
  // heading of more than 80 characters would have its underline wrapped.
  Statement.AddPlanLine(std::string(Heading.size(), '-'));
  Statement.AddPlanLine("");
}

}  // namespace

// Opens the account of one query. A query with neither a parent nor a merge type is the
// statement's own and gets rules of equals signs; the others get hyphens, which sets them apart
// inside the surrounding plan.
void TMORVATQueryManager::PlanBanner() {
  TMORVATStatementManager& plan = FStatementManager;
  if (!plan.GeneratePlan()) return;
  if (FParentQuery == nullptr && FMergeType == mtNone) {
    AddRule(plan, '=', false);
    plan.AddPlanLine("SQL statement (Executed with 4.51 Build 1)");
    AddRule(plan, '=', true);
  } else {
    AddRule(plan, '-', false);
    // The merge type is tested first, so a merged query that also has a parent is titled by its
    // merge operation and not as a sub-query.
    plan.AddPlanLine(FMergeType != mtNone ? MergeTypeToStr(FMergeType) + " query" : "Sub-query");
    AddRule(plan, '-', true);
  }
  // The statement's own query shows the whole text, its merged queries
  // included; a sub-query or merged query its own text, trimmed.
  if (FParentQuery != nullptr || FMergeType != mtNone)
    AddPlanParagraph(plan, Trim(FStatementText));
  else
    AddPlanParagraph(
        plan, TrimRight(plan.ExpressionParser() != nullptr ? plan.ExpressionParser()->Expression()
                                                           : FStatementText));
}

// Closes what PlanBanner opened and uses the same test to tell the statement's own query from the
// nested ones.
void TMORVATQueryManager::PlanClosing() {
  TMORVATStatementManager& plan = FStatementManager;
  if (!plan.GeneratePlan()) return;
  // Nested queries end with a rule alone; the row count and time are reported for the statement's
  // own query.
  if (FParentQuery != nullptr || FMergeType != mtNone) return AddRule(plan, '-', true);
  AddRule(plan, '=', false);
  // Both figures are read here, so they must be final before this call.
  plan.AddPlanLine(">>>>> " + std::to_string(FRowsAffected) + " rows affected in " +
                   FloatToPlainStr(FExecutionTime) + " seconds");
  AddRule(plan, '=', false);
}

// A query without source tables gets no section at all, heading included.
void TMORVATQueryManager::PlanTablesInvolved() {
  TMORVATStatementManager& plan = FStatementManager;
  if (!plan.GeneratePlan() || FSourceTables.empty()) return;
  plan.AddPlanLine("Tables Involved");
  plan.AddPlanLine("---------------");
  plan.AddPlanLine("");
  for (const auto& table : FSourceTables) {
    // A table without a cursor is still listed, as opened shared with 0 rows, because the cursor
    // is tested before each use.
    const TMORVATCursor* cursor = table->TableCursor();
    const bool exclusive = cursor != nullptr && cursor->Exclusive();
    const std::int32_t rows = cursor != nullptr ? cursor->TotalRecordCount() : 0;
    plan.AddPlanLine(table->TableName() + " (" + table->AliasName() + ") table opened " +
                     (exclusive ? "exclusive" : "shared") + ", has " + std::to_string(rows) +
                     " rows");
  }
  plan.AddPlanLine("");
}

// First separates a live result from a canned one. For a canned result it then reports the kind of
// rows, their order and the merging, in that sequence.
void TMORVATQueryManager::PlanResultGeneration() {
  TMORVATStatementManager& plan = FStatementManager;
  if (!plan.GeneratePlan()) return;
  plan.AddPlanLine("Result Set Generation");
  AddPlanParagraph(plan, "---------------------");
  // Can be null; the sentences then carry an empty table name.
  const TMORVATSourceTable* first = MasterSourceTable();
  const std::string firstName = first != nullptr ? first->TableName() : std::string();
  // Shared by live results and by an ORDER BY that an existing index serves. The physical and
  // primary positions have sentences of their own, so only the remaining positions are looked up
  // as index definitions.
  const auto indexOrder = [&](std::uint8_t IndexPos) {
    if (IndexPos == PhysicalOrderIndexPos)
      return AddPlanParagraph(
          plan, "Result set will be in physical record order for the table " + firstName);
    if (IndexPos == PrimaryIndexPos)
      return AddPlanParagraph(
          plan, "Result set will be ordered by the primary index for the table " + firstName);
    // The master table's cursor is used without a test, so it must exist by the time a secondary
    // index is reported.
    const std::string name =
        first != nullptr ? first->TableCursor()->GetIndexDefinition(IndexPos).IndexName.Str()
                         : std::string();
    AddPlanParagraph(plan, "Result set will be ordered by the secondary index " + name +
                               " for the table " + firstName);
  };
  // A live result ends here: the grouping, ordering and merging parts below describe canned
  // results only.
  if (FInPlaceResult) {
    AddPlanParagraph(plan, "Result set will be live");
    AddPlanParagraph(plan, "Result set will consist of one or more rows");
    // Without a result cursor the order is reported as physical.
    indexOrder(FResultCursor != nullptr ? FResultCursor->IndexPos() : PhysicalOrderIndexPos);
    return;
  }
  AddPlanParagraph(plan, "Result set will be canned");
  // Column numbers count from 1: number 3 reads FResultFields[2]. Number 0 or one past the last
  // field gives an empty name. The lower bound is tested before the cast, which would turn a
  // negative number into a huge unsigned one.
  const auto columnName = [&](std::int64_t Number) {
    return Number >= 1 && static_cast<std::size_t>(Number) <= FResultFields.size()
               ? FResultFields[static_cast<std::size_t>(Number - 1)]->ResultName()
               : std::string();
  };
  // The order of these tests decides what is shown when several flags are set: a single row goes
  // before groups, and groups before distinct rows.
  if (FSingleRowResult) {
    AddPlanParagraph(plan, "Result set will consist of one grouped row");
  } else if (FGroupedResult) {
    AddPlanParagraph(plan, "Result set will consist of one or more grouped rows");
    AddPlanParagraph(plan,
                     "Result set will be grouped by the following column(s) using a temporary "
                     "index:");
    for (const auto& item : FGroupByFields)
      plan.AddPlanLine(columnName(item->FieldNum()));
    plan.AddPlanLine("");
    // HAVING is reported inside the grouped branch, so a single-row result shows no such
    // expression.
    if (FHavingResult) {
      AddPlanParagraph(plan, "The expression:");
      AddPlanParagraph(plan, ExprTreeToText(FHavingExpressionTokens.get()));
      AddPlanParagraph(plan,
                       "will be applied to each grouped row in the result set after the result "
                       "set is generated");
    }
  } else if (FDistinctResult) {
    plan.AddPlanLine("Result set will consist of one or more distinct rows");
    plan.AddPlanLine("");
    AddPlanParagraph(plan,
                     "Duplicate result set rows will be removed using a temporary index on all "
                     "of the result set columns");
  } else {
    AddPlanParagraph(plan, "Result set will consist of one or more rows");
  }
  // An existing index is named only when the result is ordered as well; otherwise the ORDER BY
  // columns are listed with their directions.
  if (FOrderedResult && FOrderByExistingIndex) {
    indexOrder(FOrderByIndexPos);
  } else if (FOrderedResult) {
    AddPlanParagraph(plan, std::string("Result set will be ordered by the following column(s) "
                                       "using a ") +
                               (FOrderByCaseInsensitive ? "case-insensitive" : "case-sensitive") +
                               " temporary index:");
    for (const auto& item : FOrderByFields)
      plan.AddPlanLine(columnName(item->FieldNum()) + (item->Descending() ? " DESC" : " ASC"));
    plan.AddPlanLine("");
  } else if (FGroupedResult && !FSingleRowResult) {
    // Reached when there is no ORDER BY: the rows then come in the order of the grouping index. A
    // single row has no order to report.
    AddPlanParagraph(plan,
                     "Result set will be ordered by the temporary index created for the grouping");
  }
  if (!FMergeQueries.empty())
    AddPlanParagraph(plan,
                     "Result set will be merged with another result set by the UNION, INTERSECT, "
                     "or EXCEPT operations, and any distinct merging will use a temporary index");
}

// OptimizedOnly changes the heading and nothing else. The conditions themselves are written by
// PlanWhereCondition, one call for each.
void TMORVATQueryManager::PlanWhereSection(bool OptimizedOnly) {
  TMORVATStatementManager& plan = FStatementManager;
  if (!plan.GeneratePlan() || !FHasWhereExpression) return;
  AddHeading(plan, OptimizedOnly ? "WHERE Clause Execution (Optimized Only)"
                                 : "WHERE Clause Execution (Optimized and Un-Optimized)");
  // The advice appears only while NOWHEREJOINS is not in force, since it explains how to turn the
  // moving of joins off.
  if (!FNoWhereJoins) {
    plan.AddPlanLine(
        "Optimizer will attempt to move any joins in the WHERE clause into the JOIN "
        "clause");
    AddPlanParagraph(plan,
                     "Use the NOWHEREJOINS clause at the end of the SQL statement to force the "
                     "optimizer to leave the joins in the WHERE clause so that they are "
                     "evaluated after the JOIN clause expressions");
  }
  PlanConditionNotes(FWhereExpressionTokens.get());
}

// Called for WHERE and for join conditions, after the caller has tested GeneratePlan(). Each note
// appears at most once for a tree, however often the operator occurs in it, and a null condition
// gives none.
void TMORVATQueryManager::PlanConditionNotes(const TMORVATExprToken* Condition) {
  TMORVATStatementManager& plan = FStatementManager;
  if (TreeUses(Condition, eoTEXTSEARCH))
    AddPlanParagraph(plan,
                     "NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will "
                     "show zero (0) for any I/O costs");
  if (TreeUses(Condition, eoNOT))
    AddPlanParagraph(plan,
                     "NOTE: Using a NOT operator will force an optimized condition to be "
                     "partially-optimized due to the need for an additional record scan to "
                     "remove deleted records");
}

// Writes the expression and then a sentence chosen by Home, the place where the condition is
// evaluated. Filter matters only for the Filter home.
void TMORVATQueryManager::PlanWhereCondition(const TMORVATExprToken& Condition,
                                             const TMORVATSourceTable& Table,
                                             TPlanConditionHome Home, TMORVATOptimizeLevel Level,
                                             const TMORVATFilter* Filter) {
  TMORVATStatementManager& plan = FStatementManager;
  if (!plan.GeneratePlan()) return;
  AddPlanParagraph(plan, "The expression:");
  AddPlanParagraph(plan, ExprTreeToText(&Condition));
  switch (Home) {
    case TPlanConditionHome::Filter: {
      // The filter's own tokens carry the counts and costs, not Condition. Without a filter or
      // tokens both figures are written as 0.
      const TMORVATExprToken* tokens = Filter != nullptr ? Filter->FilterTokens() : nullptr;
      const bool rewritten = Filter != nullptr && Filter->Rewritten();
      // The filter's level takes precedence; the Level passed in is used only when there is no
      // filter.
      const TMORVATOptimizeLevel level = Filter != nullptr ? Filter->OptimizeLevel() : Level;
      AddPlanParagraph(plan, std::string(rewritten ? "has been rewritten and is " : "is ") +
                                 OptimizeLevelToStr(level) + ", covers " +
                                 std::to_string(tokens != nullptr ? tokens->OptimizeCount() : 0) +
                                 " rows or index keys, costs " +
                                 std::to_string(tokens != nullptr ? tokens->OptimizeCost() : 0) +
                                 " bytes, and will be applied to the " + TableText(Table) +
                                 " before any joins");
      break;
    }
    case TPlanConditionHome::OuterTarget:
      // No optimization level is given for this home, so Level has no effect here.
      AddPlanParagraph(plan,
                       "will be applied to each candidate row in the result set as the result set "
                       "is generated due to the " +
                           TableText(Table) + " being the target of an OUTER join");
      break;
    case TPlanConditionHome::PerRow:
      AddPlanParagraph(plan, "is " + OptimizeLevelToStr(Level) +
                                 " and will be applied to each candidate row in the " +
                                 TableText(Table) + " as the result set is generated");
      break;
  }
}

// Returns the whole description as one text with breaks inside, which becomes a single plan entry.
// Joins are listed by source table and then in each table's own order, so the text reflects the
// current arrangement and has to be built anew after a re-ordering.
std::string TMORVATQueryManager::JoinOrderText() const {
  const TMORVATSourceTable* first = MasterSourceTable();
  if (first == nullptr) return {};
  std::string text = "The driver table is the " + TableText(*first);
  for (const auto& table : FSourceTables) {
    for (const auto& join : table->Joins()) {
      text += PlanBreak + PlanBreak;
      const TMORVATSourceTable& target = join->TargetTable();
      const std::string head =
          "The " + TableText(*table) + " is joined to the " + TableText(target);
      // A join of type jtNone is described without an expression, so its tokens are not looked at.
      if (join->JoinType() == jtNone) {
        text += head + " with a " + JoinTypeToStr(jtNone);
        continue;
      }
      const TMORVATExprToken* condition = join->JoinTokens();
      // Scan tokens belong to the target table and not to the join, so they are shown with the
      // join that leads to that table.
      const TMORVATExprToken* scan = target.JoinScanTokens();
      if (condition == nullptr && scan == nullptr) continue;
      text += head + " with the " + JoinTypeToStr(join->JoinType()) + " expression:" + PlanBreak +
              PlanBreak;
      // Both parts restrict the join, so they are shown linked by AND; when only one exists it
      // stands alone.
      if (condition != nullptr) {
        text += ExprTreeToText(condition);
        if (scan != nullptr) text += " AND " + ExprTreeToText(scan);
      } else {
        text += ExprTreeToText(scan);
      }
    }
  }
  return text;
}

// Made for two calls: with Before set it describes the order before optimization, and without it
// the outcome. Changed is read only in the second case.
void TMORVATQueryManager::PlanJoinOrdering(bool Before, bool Changed) {
  TMORVATStatementManager& plan = FStatementManager;
  if (!plan.GeneratePlan()) return;
  if (Before) {
    AddHeading(plan, "Join Ordering");
    AddPlanParagraph(plan, JoinOrderText());
    if (!FNoJoinOptimizations) {
      plan.AddPlanLine("Optimizer will attempt to re-order the joins to a more optimal order");
      AddPlanParagraph(plan,
                       "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force "
                       "the optimizer to leave the joins in their declared order");
    }
    return;
  }
  // A changed order is tested first, so the new order is printed even if FNoJoinOptimizations is
  // set; that flag only selects the explanation for an unchanged order.
  if (Changed) {
    AddHeading(plan, "Optimized Join Ordering");
    AddPlanParagraph(plan, JoinOrderText());
  } else if (FNoJoinOptimizations) {
    AddPlanParagraph(plan,
                     "The joins have not been attempted to be optimized due to the inclusion of "
                     "the NOJOINOPTIMIZE clause");
  } else {
    AddPlanParagraph(plan,
                     "The joins are already in optimal order and cannot be optimized any further");
  }
}

// Prints the query's scan expression as one whole. Scan tokens attached to a join's target table
// are reported by PlanJoinExecution instead.
void TMORVATQueryManager::PlanScanExpression() {
  TMORVATStatementManager& plan = FStatementManager;
  if (!plan.GeneratePlan() || !FHasScanExpressions) return;
  plan.AddPlanLine("Scan Expression Execution");
  AddPlanParagraph(plan, "-------------------------");
  AddPlanParagraph(plan, "The expression:");
  AddPlanParagraph(plan, ExprTreeToText(FScanExpressionTokens.get()));
  AddPlanParagraph(plan,
                   "is UN-OPTIMIZED and will be applied to each candidate row in the result set "
                   "as the result set is generated");
}

// Reports how each join is evaluated, in the same table and join order as JoinOrderText.
// FJoinOptimizeCosts selects the opening advice and also decides whether costs appear further
// down.
void TMORVATQueryManager::PlanJoinExecution() {
  TMORVATStatementManager& plan = FStatementManager;
  if (!plan.GeneratePlan() || !FJoinedResult) return;
  plan.AddPlanLine("Join Execution");
  AddPlanParagraph(plan, "--------------");
  if (FJoinOptimizeCosts) {
    plan.AddPlanLine("Costs ARE being taken into account when executing this join");
    AddPlanParagraph(plan,
                     "Remove the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force "
                     "the optimizer to stop considering costs when optimizing this join");
  } else {
    plan.AddPlanLine("Costs ARE NOT being taken into account when executing this join");
    AddPlanParagraph(plan,
                     "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force "
                     "the optimizer to consider costs when optimizing this join");
  }
  for (const auto& table : FSourceTables) {
    for (const auto& join : table->Joins()) {
      const TMORVATSourceTable& target = join->TargetTable();
      // A handle of 0 means that the join has no filter to report. For any other handle the
      // target's cursor must exist, as it is used without a test to find the filter.
      if (join->JoinFilterHandle() != 0 && join->JoinTokens() != nullptr) {
        const TMORVATFilter& filter = target.TableCursor()->FindFilter(join->JoinFilterHandle());
        PlanConditionNotes(join->JoinTokens());
        AddPlanParagraph(plan, "The expression:");
        AddPlanParagraph(plan, ExprTreeToText(join->JoinTokens()));
        std::string text = std::string(filter.Rewritten() ? "has been rewritten and is " : "is ") +
                           OptimizeLevelToStr(filter.OptimizeLevel());
        // The estimate is left out when costs are not considered for the join; a filter without
        // tokens is shown with a cost of 0.
        if (FJoinOptimizeCosts) {
          const TMORVATExprToken* tokens = filter.FilterTokens();
          text += " and is estimated to cost " +
                  std::to_string(tokens != nullptr ? tokens->OptimizeCost() : 0) +
                  " bytes per candidate row";
        }
        AddPlanParagraph(plan, text);
      }
      // Independent of the filter above: a join may print both expressions, either one or neither.
      if (target.JoinScanTokens() != nullptr) {
        AddPlanParagraph(plan, "The expression:");
        AddPlanParagraph(plan, ExprTreeToText(target.JoinScanTokens()));
        AddPlanParagraph(plan, "is UN-OPTIMIZED");
      }
    }
  }
}

// Level, rewriting and cost all come from the caller, and no filter is consulted. Unlike in
// PlanJoinExecution, the cost is printed whether or not FJoinOptimizeCosts is set.
void TMORVATQueryManager::PlanSubQueryExecution(const TMORVATExprToken& Condition,
                                                TMORVATOptimizeLevel Level, bool Rewritten,
                                                std::int64_t Cost) {
  TMORVATStatementManager& plan = FStatementManager;
  if (!plan.GeneratePlan()) return;
  AddHeading(plan, "Sub-Query Execution");
  AddPlanParagraph(plan, "The expression:");
  AddPlanParagraph(plan, ExprTreeToText(&Condition));
  AddPlanParagraph(plan, std::string(Rewritten ? "has been rewritten and is " : "is ") +
                             OptimizeLevelToStr(Level) + " and is estimated to cost " +
                             std::to_string(Cost) + " bytes per candidate row");
}

}  // namespace morvat
