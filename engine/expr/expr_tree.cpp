/*
 * Builds, copies, frees, compares, packs, prints and searches expression trees by recursing over a
 * node's left operand, right operand and arguments. Copying and unpacking attach a finished child
 * to its parent at once and keep the parent in a guard, so an exception frees what was built so
 * far. Packing gives a node its offsets before writing it, and unpacking reads the nodes back in
 * the same order through one running position. The searches share one operand walker, which they
 * call with themselves as the test. Nodes belong to the tree that links them, so a node linked
 * from two places would be freed twice.
 */
#include "engine/expr/expr_tree.h"

#include <limits>
#include <new>

#include "engine/base/ansi_case.h"

namespace morvat {

namespace {

// Frees a tree under construction unless it is released.
class TTreeGuard {
 public:
  // Takes ownership of Tree, which may be nil.
  explicit TTreeGuard(TMORVATExprToken* Tree) : FTree(Tree) {}
  // FreeExprTree ignores nil, so after Release this does nothing.
  ~TTreeGuard() { FreeExprTree(FTree); }
  TTreeGuard(const TTreeGuard&) = delete;
  TTreeGuard& operator=(const TTreeGuard&) = delete;

  TMORVATExprToken* Get() const { return FTree; }
  // Hands the tree to the caller, who must free it from here on.
  TMORVATExprToken* Release() {
    TMORVATExprToken* tree = FTree;
    FTree = nullptr;
    return tree;
  }

 private:
  TMORVATExprToken* FTree;
};

// Reads Token unchecked, so callers test for nil first. The operators here are the ones
// AggregateNameToOperator can return; a new aggregate belongs in both lists.
bool IsAggregateToken(const TMORVATExprToken* Token) {
  if (Token->TokenType() != etFUNC) return false;
  switch (Token->TokenOperator()) {
    case eoSUM:
    case eoRUNSUM:
    case eoCOUNT:
    case eoMIN:
    case eoMAX:
    case eoAVG:
    case eoSTDDEV:
    case eoLIST:
      return true;
    default:
      return false;
  }
}

// True when Test holds for one of the node's operands or arguments (by its
// kind: the operand of a unary node, both operands of binary and compare
// nodes, the arguments of extended and function nodes).
template <class TTest>
bool AnyOperand(const TMORVATExprToken* Token, const TTest& Test) {
  // Absent operands are passed on as nil, so Test has to accept nil. The walk stops at the first
  // hit, which FindFirstFieldToken relies on.
  switch (Token->TokenType()) {
    case etUNARY:
      return Test(Token->LeftExpToken());
    case etBINARY:
    case etCOMPARE:
      return Test(Token->LeftExpToken()) || Test(Token->RightExpToken());
    case etEXTBINARY:
    case etFUNC:
      for (std::int32_t i = 0; i < Token->ArgumentCount(); ++i) {
        if (Test(Token->GetArgumentExpToken(i))) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

// ---- Copy, free, compare

TMORVATExprToken* CopyExprTree(const TMORVATExprToken* Tree) {
  if (Tree == nullptr) return nullptr;
  TTreeGuard copy(new TMORVATExprToken);
  TMORVATExprToken* node = copy.Get();
  node->Copy(*Tree);
  // The copied links still name the original's children: drop them before
  // anything can fail, so that the guard never frees the original's nodes.
  node->SetLeftExpToken(nullptr);
  node->SetRightExpToken(nullptr);
  for (std::int32_t i = 0; i < node->ArgumentCount(); ++i)
    node->SetArgumentExpToken(i, nullptr);

  // Copies one child and redirects its parent link only if the original child pointed to Tree; any
  // other link is left as the node copy made it. The result may be nil, for an absent child.
  auto copyChild = [&](const TMORVATExprToken* Child) {
    TMORVATExprToken* child = CopyExprTree(Child);
    if (child != nullptr && Child->UpperExpToken() == Tree) child->SetUpperExpToken(node);
    return child;
  };
  // A finished child is linked before the next one is copied, so if a later copy throws, the guard
  // frees the earlier ones along with the node.
  node->SetLeftExpToken(copyChild(Tree->LeftExpToken()));
  node->SetRightExpToken(copyChild(Tree->RightExpToken()));
  for (std::int32_t i = 0; i < Tree->ArgumentCount(); ++i)
    node->SetArgumentExpToken(i, copyChild(Tree->GetArgumentExpToken(i)));
  return copy.Release();
}

void FreeExprTree(TMORVATExprToken*& Tree) {
  TMORVATExprToken* node = Tree;
  if (node == nullptr) return;
  // The caller's pointer is cleared before anything is freed, so it never names a deleted node.
  Tree = nullptr;
  // A link is moved into a local and cleared before its subtree is freed, so the node holds no
  // pointer to a deleted child when it is deleted itself. The recursive call sets the local back
  // to nil.
  TMORVATExprToken* child = node->LeftExpToken();
  node->SetLeftExpToken(nullptr);
  FreeExprTree(child);
  child = node->RightExpToken();
  node->SetRightExpToken(nullptr);
  FreeExprTree(child);
  for (std::int32_t i = 0; i < node->ArgumentCount(); ++i) {
    child = node->GetArgumentExpToken(i);
    node->SetArgumentExpToken(i, nullptr);
    FreeExprTree(child);
  }
  delete node;
}

bool SameExprTree(const TMORVATExprToken* A, const TMORVATExprToken* B) {
  // Two absent subtrees are equal; one absent and one present are not.
  if (A == nullptr || B == nullptr) return A == B;
  if (!SameExprTree(A->LeftExpToken(), B->LeftExpToken()) ||
      !SameExprTree(A->RightExpToken(), B->RightExpToken()) ||
      A->ArgumentCount() != B->ArgumentCount()) {
    return false;
  }
  for (std::int32_t i = 0; i < A->ArgumentCount(); ++i) {
    if (!SameExprTree(A->GetArgumentExpToken(i), B->GetArgumentExpToken(i))) return false;
  }
  // Compare runs last, once the subtrees and the argument counts are known to match.
  return A->Compare(*B);
}

// ---- Packing

namespace {

// Reserves the node's own items at Position, packs its subtrees after them
// and then writes the node, whose offsets are then final. Returns the
// position after the subtree.
std::int32_t PackNode(TMORVATExprToken& Node, std::vector<std::uint8_t>& Buffer,
                      std::int32_t Position, bool LegacyTokenTypes,
                      TMORVATExprToken& AbsentArgument) {
  // Computed in 64 bits because positions and offsets are 32-bit; a tree whose end would pass that
  // range is refused instead of wrapping.
  const std::int64_t after = Position + Node.GetTotalPackSize();
  if (after > std::numeric_limits<std::int32_t>::max()) throw std::bad_alloc();
  auto position = static_cast<std::int32_t>(after);

  TMORVATExprToken* left = Node.LeftExpToken();
  // Offset 0 can stand for "absent" because a child starts after its parent's own items. For
  // example, if the root takes 100 bytes and its left subtree 40, the left offset is 100, the
  // right one 140, and a root without arguments gets an arguments offset of 0.
  Node.SetLeftPackOffset(left != nullptr ? position : 0);
  if (left != nullptr)
    position = PackNode(*left, Buffer, position, LegacyTokenTypes, AbsentArgument);
  TMORVATExprToken* right = Node.RightExpToken();
  Node.SetRightPackOffset(right != nullptr ? position : 0);
  if (right != nullptr)
    position = PackNode(*right, Buffer, position, LegacyTokenTypes, AbsentArgument);
  // Only the start of the first argument is recorded; the others follow it without gaps, in index
  // order.
  Node.SetArgumentsPackOffset(Node.ArgumentCount() > 0 ? position : 0);
  for (std::int32_t i = 0; i < Node.ArgumentCount(); ++i) {
    TMORVATExprToken* argument = Node.GetArgumentExpToken(i);
    // The one AbsentArgument node is written again for each absent argument, so indexes stay
    // aligned when unpacking.
    position = PackNode(argument != nullptr ? *argument : AbsentArgument, Buffer, position,
                        LegacyTokenTypes, AbsentArgument);
  }
  // By now the subtrees are already in the buffer at higher positions, so this write fills the
  // space left before them. It has to come last because the offsets are among the items written.
  Node.CopyToBuffer(Buffer, Position, LegacyTokenTypes);
  return position;
}

// Position is where the node starts and, on return, the first byte after its subtree. The packed
// offsets only tell which subtrees exist; where they start follows from Position, so the order
// left, right, arguments must match PackNode.
TMORVATExprToken* UnpackNode(const std::uint8_t* Buffer, std::int32_t BufferSize,
                             std::int32_t& Position, std::int32_t Depth, bool LegacyTokenTypes) {
  // Checked before allocating or reading, which bounds the recursion whatever the bytes say. The
  // root has depth 1, so a chain of 1024 nodes passes and the 1025th raises.
  if (Depth > MaxExprTreeDepth) RaisePackedTreeInvalid();
  TTreeGuard guard(new TMORVATExprToken);
  TMORVATExprToken* node = guard.Get();
  Position = node->CopyFromBuffer(Buffer, BufferSize, Position, LegacyTokenTypes);
  if (node->LeftPackOffset() != 0)
    node->SetLeftExpToken(UnpackNode(Buffer, BufferSize, Position, Depth + 1, LegacyTokenTypes));
  if (node->RightPackOffset() != 0)
    node->SetRightExpToken(UnpackNode(Buffer, BufferSize, Position, Depth + 1, LegacyTokenTypes));
  if (node->ArgumentsPackOffset() != 0) {
    for (std::int32_t i = 0; i < node->ArgumentCount(); ++i) {
      TMORVATExprToken* argument =
          UnpackNode(Buffer, BufferSize, Position, Depth + 1, LegacyTokenTypes);
      // Only a bare etNULL node counts as absent; one with operands or arguments is kept. Left and
      // right operands need no such test, since an offset of 0 already marks them absent.
      const bool absent = argument->TokenType() == etNULL && argument->LeftExpToken() == nullptr &&
                          argument->RightExpToken() == nullptr && argument->ArgumentCount() == 0;
      // FreeExprTree also sets argument to nil, and that nil is what the next line stores.
      if (absent) FreeExprTree(argument);
      node->SetArgumentExpToken(i, argument);
    }
  }
  return guard.Release();
}

}  // namespace

std::int32_t PackExprTree(TMORVATExprToken* Tree, std::vector<std::uint8_t>& Buffer,
                          bool LegacyTokenTypes) {
  // Cleared even when there is no tree, so no bytes of an earlier packing remain.
  Buffer.clear();
  if (Tree == nullptr) return 0;
  TMORVATExprToken absentArgument;
  return PackNode(*Tree, Buffer, 0, LegacyTokenTypes, absentArgument);
}

void UnpackExprTree(const std::uint8_t* Buffer, std::int32_t BufferSize, TMORVATExprToken*& Tree,
                    bool LegacyTokenTypes) {
  // The old value is overwritten, not freed, so a tree the caller still owns must be released
  // beforehand. If unpacking raises, Tree stays nil.
  Tree = nullptr;
  if (Buffer == nullptr || BufferSize == 0) return;
  std::int32_t position = 0;
  TTreeGuard guard(UnpackNode(Buffer, BufferSize, position, 1, LegacyTokenTypes));
  // The root's subtree must use up the whole buffer; if bytes remain, the guard frees the finished
  // tree as the error is raised.
  if (position != BufferSize) RaisePackedTreeDamaged();
  Tree = guard.Release();
}

// ---- Text

namespace {

const char* TrimKeyword(TMORVATExprOperator Operator) {
  switch (Operator) {
    case eoTRIMLEADING:
      return "LEADING";
    case eoTRIMTRAILING:
      return "TRAILING";
    // Covers eoTRIMBOTH, the one other operator FunctionText passes in.
    default:
      return "BOTH";
  }
}

const char* ExtractKeyword(TMORVATExprOperator Operator) {
  // Indexed by distance from eoEXTRACTYEAR, so the order must follow the enumerators:
  // eoEXTRACTYEAR + 2 gives WEEK. There is no range check here; FunctionText makes it before
  // calling.
  static const char* const Keywords[] = {"YEAR",      "MONTH", "WEEK",   "DAY",    "DAYOFWEEK",
                                         "DAYOFYEAR", "HOUR",  "MINUTE", "SECOND", "MSECOND"};
  return Keywords[Operator - eoEXTRACTYEAR];
}

std::string ExtendedText(const TMORVATExprToken& Token) {
  // Argument 0 is the tested operand and goes before the operator's literal; the remaining
  // arguments follow in a form that depends on the operator.
  std::string text = ExprTreeToText(Token.GetArgumentExpToken(0)) + " " + Token.TokenLiteral();
  switch (Token.TokenOperator()) {
    case eoLIKE:
    case eoNOTLIKE:
    case eoSUBIN:
    case eoNOTSUBIN:
      for (std::int32_t i = 1; i < Token.ArgumentCount(); ++i)
        text += " " + ExprTreeToText(Token.GetArgumentExpToken(i));
      break;
    case eoIN:
    case eoNOTIN:
      // With arguments a, 1, 2 and the literal IN, the result is "a IN (1 , 2)".
      text += " (";
      for (std::int32_t i = 1; i < Token.ArgumentCount(); ++i) {
        if (i > 1) text += " , ";
        text += ExprTreeToText(Token.GetArgumentExpToken(i));
      }
      text += ")";
      break;
    case eoBETWEEN:
    case eoNOTBETWEEN:
      // Uses arguments 1 and 2 as the bounds without looking at the count, so a BETWEEN node needs
      // three arguments.
      text += " " + ExprTreeToText(Token.GetArgumentExpToken(1)) + " AND " +
              ExprTreeToText(Token.GetArgumentExpToken(2));
      break;
    default:
      break;
  }
  return text;
}

std::string FunctionText(const TMORVATExprToken& Token) {
  std::string text = Token.TokenLiteral() + "(";
  const TMORVATExprOperator op = Token.TokenOperator();
  if (op == eoTRIMLEADING || op == eoTRIMTRAILING || op == eoTRIMBOTH) {
    // The keyword comes from the operator, as it is not stored as an argument: literal TRIM with
    // eoTRIMLEADING and arguments x, y gives "TRIM(LEADING x,y)".
    text += std::string(TrimKeyword(op)) + " " + ExprTreeToText(Token.GetArgumentExpToken(0)) +
            "," + ExprTreeToText(Token.GetArgumentExpToken(1));
  } else if (op == eoCAST) {
    // The target type is taken from the node's own data type, size and decimals; argument 0 is the
    // value being cast.
    text +=
        ExprTreeToText(Token.GetArgumentExpToken(0)) + "," +
        DataTypeToSQLStr(Token.DataType(), Token.SubType(), Token.DataSize(), Token.DataDecimals());
  } else if (op >= eoEXTRACTYEAR && op <= eoEXTRACTMSECOND) {
    text += std::string(ExtractKeyword(op)) + "," + ExprTreeToText(Token.GetArgumentExpToken(0));
  } else {
    // An absent argument prints as empty text but keeps its comma, so f with a, nil, b reads
    // "f(a,,b)".
    for (std::int32_t i = 0; i < Token.ArgumentCount(); ++i) {
      if (i > 0) text += ",";
      text += ExprTreeToText(Token.GetArgumentExpToken(i));
    }
  }
  return text + ")";
}

}  // namespace

std::string ExprTreeToText(const TMORVATExprToken* Tree) {
  if (Tree == nullptr) return {};
  switch (Tree->TokenType()) {
    case etUNARY:
      // The literal of unary minus and plus already holds the operand's text.
      if (Tree->TokenOperator() == eoNOT)
        return Tree->TokenLiteral() + " " + ExprTreeToText(Tree->LeftExpToken());
      return Tree->TokenLiteral();
    case etBINARY:
    case etCOMPARE:
      // No parentheses are added around nested operands: a product whose left operand is the sum a
      // + b prints as "a + b * c".
      return ExprTreeToText(Tree->LeftExpToken()) + " " + Tree->TokenLiteral() + " " +
             ExprTreeToText(Tree->RightExpToken());
    case etEXTBINARY:
      return ExtendedText(*Tree);
    case etFUNC:
      return FunctionText(*Tree);
    default:
      return Tree->TokenLiteral();
  }
}

// ---- Searches

bool ContainsFieldToken(const TMORVATExprToken* Tree) {
  return Tree != nullptr && (Tree->TokenType() == etFIELD || AnyOperand(Tree, ContainsFieldToken));
}

bool ContainsConstantToken(const TMORVATExprToken* Tree) {
  return Tree != nullptr &&
         (Tree->TokenType() == etCONST || AnyOperand(Tree, ContainsConstantToken));
}

bool ContainsNotOperator(const TMORVATExprToken* Tree) {
  if (Tree == nullptr) return false;
  // Any unary node settles the answer here, so a NOT below a unary minus is not found.
  if (Tree->TokenType() == etUNARY) return Tree->TokenOperator() == eoNOT;
  return AnyOperand(Tree, ContainsNotOperator);
}

bool ContainsAggregate(const TMORVATExprToken* Tree) {
  // A compare node ends the walk, even below other nodes: COUNT(x) > 5 yields false, while
  // COUNT(x) + 5 yields true.
  return Tree != nullptr && Tree->TokenType() != etCOMPARE &&
         (IsAggregateToken(Tree) || AnyOperand(Tree, ContainsAggregate));
}

bool HasNonAggregatedColumn(const TMORVATExprToken* Tree) {
  // An aggregate ends the walk, so columns inside it do not count: SUM(a) + b is true because of
  // b, SUM(a) + 1 is false.
  return Tree != nullptr && !IsAggregateToken(Tree) &&
         (Tree->TokenType() == etFIELD || AnyOperand(Tree, HasNonAggregatedColumn));
}

bool ContainsTextSearch(const TMORVATExprToken* Tree) {
  return Tree != nullptr && (IsTextSearchToken(Tree) || AnyOperand(Tree, ContainsTextSearch));
}

TMORVATExprToken* FindFirstFieldToken(TMORVATExprToken* Tree) {
  if (Tree == nullptr || Tree->TokenType() == etFIELD) return Tree;
  TMORVATExprToken* found = nullptr;
  // The result of AnyOperand is not needed: it stops at the first non-nil find, so found holds
  // that column, or nil if no operand had one. The const_cast only undoes the const that
  // AnyOperand adds, as the nodes come from a non-const Tree.
  AnyOperand(Tree, [&found](const TMORVATExprToken* Operand) {
    found = FindFirstFieldToken(const_cast<TMORVATExprToken*>(Operand));
    return found != nullptr;
  });
  return found;
}

TMORVATExprToken* LatestPositionToken(TMORVATExprToken* Tree) {
  if (Tree == nullptr) return nullptr;
  switch (Tree->TokenType()) {
    case etUNARY:
      // A unary node without an operand stands for itself, so a non-nil tree never gives nil.
      return Tree->LeftExpToken() != nullptr ? LatestPositionToken(Tree->LeftExpToken()) : Tree;
    case etBINARY:
    case etCOMPARE: {
      TMORVATExprToken* left = LatestPositionToken(Tree->LeftExpToken());
      TMORVATExprToken* right = LatestPositionToken(Tree->RightExpToken());
      // With one operand missing the other decides; the operator node itself is returned only when
      // both are missing.
      if (left == nullptr || right == nullptr) {
        if (left == nullptr && right == nullptr) return Tree;
        return left != nullptr ? left : right;
      }
      const bool leftLater = left->Line() > right->Line() ||
                             (left->Line() == right->Line() && left->Column() > right->Column());
      return leftLater ? left : right;
    }
    default:
      return Tree;
  }
}

// Takes over Condition, which afterwards belongs to Tree. Repeated calls grow a chain to the left:
// a, b, c becomes (a AND b) AND c. With single-node conditions, n of them make a tree n levels
// deep, which counts towards MaxExprTreeDepth. Parent links are not set.
void AppendAndToken(TMORVATExprToken*& Tree, TMORVATExprToken* Condition) {
  if (Condition == nullptr) return;
  if (Tree == nullptr) {
    Tree = Condition;
    return;
  }
  auto* node = new TMORVATExprToken;
  node->SetTokenLiteral("AND");
  node->SetTokenType(etBINARY);
  node->SetTokenOperator(eoAND);
  node->SetDataType(dtBoolean);
  node->SetLeftExpToken(Tree);
  node->SetRightExpToken(Condition);
  Tree = node;
}

TMORVATExprOperator AggregateNameToOperator(std::string_view Name) {
  static constexpr struct {
    std::string_view Name;
    TMORVATExprOperator Operator;
  } Aggregates[] = {{"SUM", eoSUM}, {"RUNSUM", eoRUNSUM}, {"COUNT", eoCOUNT},   {"MIN", eoMIN},
                    {"MAX", eoMAX}, {"AVG", eoAVG},       {"STDDEV", eoSTDDEV}, {"LIST", eoLIST}};
  // The table holds upper-case names and is compared for exact equality, so "sum" matches but a
  // name with surrounding blanks does not.
  const std::string name = AnsiUpperCase(Name);
  for (const auto& aggregate : Aggregates) {
    if (aggregate.Name == name) return aggregate.Operator;
  }
  return eoNOTDEFINED;
}

// ---- Plan texts

std::string OptimizeLevelToStr(TMORVATOptimizeLevel Value) {
  switch (Value) {
    case olNone:
      return "UN-OPTIMIZED";
    case olPartial:
      return "PARTIALLY-OPTIMIZED";
    case olFull:
      return "OPTIMIZED";
  }
  // Reached only for a value that is none of the three levels.
  return {};
}

std::string JoinTypeToStr(TMORVATJoinType Value) {
  switch (Value) {
    case jtNone:
      return "CARTESIAN JOIN";
    case jtInner:
      return "INNER JOIN";
    case jtLeftOuter:
      return "LEFT OUTER JOIN";
    // Right and full outer joins end here and get an empty text.
    default:
      return {};
  }
}

std::string MergeTypeToStr(TMORVATMergeType Value) {
  switch (Value) {
    case mtUnion:
      return "UNION";
    case mtUnionAll:
      return "UNION ALL";
    case mtIntersect:
      return "INTERSECT";
    case mtIntersectAll:
      return "INTERSECT ALL";
    case mtExcept:
      return "EXCEPT";
    case mtExceptAll:
      return "EXCEPT ALL";
    // Includes mtNone, which stands for a query that merges nothing.
    default:
      return {};
  }
}

}  // namespace morvat
