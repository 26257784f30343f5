// A join's condition as its target's filter: the parts it cannot serve
// moved away once per preparation, the filter tree made and added to the
// target's cursor once per execution, and its outer values evaluated again
// for each outer row.

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/filter_optimizer.h"
#include "engine/expr/expr_tree.h"
#include "engine/expr/filter_preparation.h"
#include "engine/sql/join.h"
#include "engine/sql/key_seek_memo.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/sql_conditions.h"
#include "engine/sql/statement_manager.h"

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
  if (FJoinTokens == nullptr || FJoinFilterHandle != 0 || FSeek != nullptr) return;
  // A plan describes each join's filter with its level and cost, so a
  // statement that writes one keeps its joins on filters.
  if (!FSourceTable->QueryManager().StatementManager().GeneratePlan() && BuildKeySeek()) return;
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
  DropKeySeek();
  if (FJoinFilterHandle == 0) return;
  const std::int32_t handle = std::exchange(FJoinFilterHandle, 0);
  TMORVATCursor* cursor = FTargetTable->TableCursor();
  if (cursor != nullptr && cursor->IsOpen()) cursor->DropFilter(handle);
}

void TMORVATJoin::InitializeJoinFilter() {
  // A join with a condition never reads its target unfiltered.
  if (FJoinFilterHandle == 0 && FSeek == nullptr) BuildJoinFilter();
  if (FSeek != nullptr) {
    // The outer value in the column's type, as the filter's constant would
    // take it, written into the record the key is made from.
    TKeySeek& seek = *FSeek;
    std::uint8_t* field = seek.Record.data() + seek.FieldOffset;
    const auto fieldSize = static_cast<std::size_t>(seek.FieldSize);
    seek.NoMatch = false;
    if (seek.OuterTable != nullptr) {
      // A column of the same type and size: its stored bytes are the value
      // (each of them written, so nothing is cleared first).
      const std::uint8_t* outer = seek.OuterTable->CurRecordBuffer() + seek.OuterOffset;
      if (outer[0] != 0) {
        field[0] = 1;
        std::memcpy(field + 1, outer + 1, fieldSize);
      } else {
        std::memset(field, 0, fieldSize + 1);
      }
    } else {
      std::memset(field, 0, fieldSize + 1);
      EvaluateExprTree(seek.Outer, nullptr,
                       static_cast<std::uint32_t>(FSourceTable->QueryManager().LocaleID()),
                       SourceFieldReader());
      AssignFoldedValue(seek.Value, *seek.Outer, seek.Column);
    }
    if (seek.OuterTable == nullptr && !seek.Value.IsNull()) {
      if (!IsIndexableConstant(seek.Column, seek.Value) || seek.Value.Value() == nullptr) {
        seek.NoMatch = true;
        return;
      }
      field[0] = 1;
      std::memcpy(
          field + 1, seek.Value.Value(),
          static_cast<std::size_t>(std::clamp(
              std::min(seek.Value.DataSize(), seek.Value.ValueBufferSize()), 0, seek.FieldSize)));
    }
    // The key is made when a search needs it: a value found in the memo
    // needs none.
    seek.KeyMade = false;
    return;
  }
  if (FJoinFilterHandle == 0) return;
  FTargetTable->TableCursor()->ResetFilter(
      FJoinFilterHandle, FSourceTable->CurRecordBuffer(), SourceFieldReader(),
      static_cast<std::uint32_t>(FSourceTable->QueryManager().LocaleID()), FJoinFilterReset);
  FJoinFilterReset = false;
}

// ---------------------------------------------------------------------------
// Seeking the key

struct TMORVATJoin::TSeekMemo {
  explicit TSeekMemo(std::int32_t RowSize) : Rows(RowSize) {}
  TMORVATKeySeekMemo Rows;
  // The target's state when the rows were found.
  TMORVATCursor::TSeekMark Mark;
};

TMORVATJoin::TKeySeek::TKeySeek() = default;
TMORVATJoin::TKeySeek::~TKeySeek() = default;

bool TMORVATJoin::BuildKeySeek() {
  TMORVATExprToken& node = *FJoinTokens;
  if (!IsComparisonToken(node) || node.TokenOperator() != eoEQ || node.LeftExpToken() == nullptr ||
      node.RightExpToken() == nullptr)
    return false;
  const TMORVATSourceTable* target = FTargetTable;
  const auto readsTarget = [target](const TMORVATExprToken* Tree) {
    return AnyColumnToken(
        Tree, [target](const TMORVATExprToken& Column) { return ColumnTable(Column) == target; });
  };
  const auto isTargetColumn = [target](const TMORVATExprToken* Token) {
    return Token->TokenType() == etFIELD && ColumnTable(*Token) == target;
  };
  TMORVATExprToken* column = node.RightExpToken();
  TMORVATExprToken* outer = node.LeftExpToken();
  if (!isTargetColumn(column) || readsTarget(outer)) std::swap(column, outer);
  if (!isTargetColumn(column) || readsTarget(outer)) return false;

  TMORVATCursor& cursor = *FTargetTable->TableCursor();
  const std::uint16_t number = column->FieldNumber();
  if (number < 1 || number > cursor.PhysicalFieldCount()) return false;
  const TMORVATFieldDefinition& field = cursor.GetPhysicalFieldDefinition(number);
  if (!HasByteEqualValues(field.DataType) || column->DataType() != field.DataType) return false;
  const std::int16_t fields[] = {static_cast<std::int16_t>(number)};
  std::uint8_t indexPos = 0;
  if (!cursor.IndexAvailableForFields(fields, /*IsCaseInsensitive=*/false,
                                      /*MatchDescending=*/false, indexPos))
    return false;
  const TMORVATIndexDefinition& index = cursor.GetIndexDefinition(indexPos);
  // Kept to ascending fields, whose order within equal values (and NULLs)
  // is plain.
  if (index.KeyDescendingFields[0]) return false;

  auto seek = std::make_unique<TKeySeek>();
  seek->Outer = outer;
  if (TMORVATSourceTable* outerTable = ColumnTable(*outer);
      outerTable != nullptr && outerTable->TableCursor() != nullptr) {
    const TMORVATCursor& outerCursor = *outerTable->TableCursor();
    const std::uint16_t outerNumber = outer->FieldNumber();
    if (outerNumber >= 1 && outerNumber <= outerCursor.PhysicalFieldCount()) {
      const TMORVATFieldDefinition& outerField =
          outerCursor.GetPhysicalFieldDefinition(outerNumber);
      if (outerField.DataType == field.DataType && outerField.DataSize == field.DataSize) {
        seek->OuterTable = outerTable;
        seek->OuterOffset = outerField.Offset;
      }
    }
  }
  seek->Column.SetDataType(column->DataType());
  seek->Column.SetSubType(column->SubType());
  seek->Column.SetDataSize(column->DataSize());
  seek->Column.SetDataDecimals(column->DataDecimals());
  seek->FieldOffset = field.Offset;
  seek->FieldSize = field.DataSize;
  seek->IndexPos = indexPos;
  seek->OldIndexPos = cursor.IndexPos();
  seek->Unique = index.KeyUnique && index.KeyFieldCount == 1;
  seek->Record.assign(static_cast<std::size_t>(cursor.RecordSize()), 0);
  seek->Key.assign(MaxKeyBufferSize, 0);
  // Nothing after the switch of the index fails.
  cursor.SetIndexPos(indexPos);
  seek->CompareLength = cursor.Keys().PartialCompareLength(1, 0);
  if (seek->Unique && seek->FieldSize <= static_cast<std::int32_t>(sizeof(std::uint64_t)))
    seek->Memo = std::make_unique<TSeekMemo>(cursor.RecordSize());
  FSeek = std::move(seek);
  FTargetTable->FSeekJoin = this;
  return true;
}

void TMORVATJoin::DropKeySeek() {
  if (FSeek == nullptr) return;
  const std::uint8_t oldIndexPos = FSeek->OldIndexPos;
  FSeek.reset();
  if (FTargetTable->FSeekJoin == this) FTargetTable->FSeekJoin = nullptr;
  TMORVATCursor* cursor = FTargetTable->TableCursor();
  if (cursor != nullptr && cursor->IsOpen()) cursor->SetIndexPos(oldIndexPos);
}

bool TMORVATJoin::RowMatches() const {
  const TKeySeek& seek = *FSeek;
  const std::uint8_t* row = FTargetTable->CurRecordBuffer() + seek.FieldOffset;
  const std::uint8_t* sought = seek.Record.data() + seek.FieldOffset;
  if (row[0] != sought[0]) return false;
  return row[0] == 0 ||
         std::memcmp(row + 1, sought + 1, static_cast<std::size_t>(seek.FieldSize)) == 0;
}

bool TMORVATJoin::SeekUniqueRow(TMORVATCursor& Cursor, std::uint8_t* Row) {
  TKeySeek& seek = *FSeek;
  TSeekMemo& memo = *seek.Memo;
  // The answer for a value depends on the value's bytes alone (the key is
  // made from them), and on the target's table and view.
  std::uint64_t value = 0;
  std::memcpy(&value, seek.Record.data() + seek.FieldOffset + 1,
              static_cast<std::size_t>(seek.FieldSize));
  const auto keepMark = [&] {
    const TMORVATCursor::TSeekMark mark = Cursor.SeekMark();
    if (mark == memo.Mark) return;
    memo.Rows.Clear();
    memo.Mark = mark;
  };
  const bool repeats = !memo.Rows.Stopped() && Cursor.SeekAnswersRepeat();
  if (repeats) {
    keepMark();
    const std::uint8_t* kept = nullptr;
    if (memo.Rows.Find(value, kept)) {
      if (kept != nullptr) std::memcpy(Row, kept, static_cast<std::size_t>(Cursor.RecordSize()));
      return kept != nullptr;
    }
  }
  if (!seek.KeyMade) {
    Cursor.GetKeyValues(seek.Record.data(), seek.Key.data());
    seek.KeyMade = true;
  }
  const bool found = Cursor.SeekKeyPrefix(seek.Key.data(), seek.CompareLength, Row);
  if (repeats) {
    // A change found by the search itself (another process's) holds for
    // its answer.
    keepMark();
    memo.Rows.Add(value, found ? Row : nullptr);
  }
  return found;
}

bool TMORVATJoin::SeekFirstRow(bool Forward) {
  TKeySeek& seek = *FSeek;
  if (seek.NoMatch) return false;
  TMORVATCursor& cursor = *FTargetTable->TableCursor();
  std::uint8_t* row = FTargetTable->CurRecordBuffer();
  const bool isNull = seek.Record[static_cast<std::size_t>(seek.FieldOffset)] == 0;
  if (seek.Memo != nullptr && !isNull) return SeekUniqueRow(cursor, row);
  if (!seek.KeyMade) {
    cursor.GetKeyValues(seek.Record.data(), seek.Key.data());
    seek.KeyMade = true;
  }
  // A NULL key's bytes after its not-null byte are not compared.
  if (!cursor.SeekKeyPrefix(seek.Key.data(), isNull ? 1 : seek.CompareLength, row)) return false;
  if (Forward || (seek.Unique && !isNull)) return true;
  // The last of the rows: on past them, then one back.
  while (cursor.GetNextRecord(row) == 0 && RowMatches()) {
  }
  return cursor.GetPriorRecord(row) == 0 && RowMatches();
}

bool TMORVATJoin::SeekNextRow(bool Forward) {
  const TKeySeek& seek = *FSeek;
  if (seek.Unique && seek.Record[static_cast<std::size_t>(seek.FieldOffset)] != 0) return false;
  TMORVATCursor& cursor = *FTargetTable->TableCursor();
  std::uint8_t* row = FTargetTable->CurRecordBuffer();
  const TMORVATErrorCode code = Forward ? cursor.GetNextRecord(row) : cursor.GetPriorRecord(row);
  return code == 0 && RowMatches();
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
