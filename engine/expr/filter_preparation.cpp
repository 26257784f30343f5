/*
 * Rebuilds a checked filter tree as a new tree that is cheaper to evaluate for each record.
 * Prepare walks the source recursively by token type; subtrees without a column go through
 * FoldConstantToken, which evaluates them and lets AssignFoldedValue pick the constant's type,
 * while text comparisons and LIKE may become prefix compares through ReadPatternPrefix and
 * MakePrefixCompare. New nodes are held by TTree until a parent takes them, so an exception frees
 * what is not yet linked. PrepareFilterTree makes the value buffers last, when the shape is final.
 * The remaining functions edit existing nodes in place: they mirror operators, swap operands or
 * exchange positions.
 */
#include "engine/expr/filter_preparation.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "engine/base/byte_order.h"
#include "engine/expr/expr_eval_support.h"
#include "engine/expr/expr_tree.h"
#include "engine/expr/value_conversion.h"
#include "platform/rtl/exceptions.h"

namespace morvat {

namespace {

using expr_eval::CompareTokens;
using expr_eval::ReadValue;
using expr_eval::TextOf;
using expr_eval::TextView;
using expr_eval::WriteValue;

// A subtree owned until it is linked into the new tree.
struct TTreeDeleter {
  void operator()(TMORVATExprToken* Tree) const { FreeExprTree(Tree); }
};
using TTree = std::unique_ptr<TMORVATExprToken, TTreeDeleter>;

// A range test: it relies on the comparison operators lying together in the enumeration, from eoEQ
// to eoLE.
bool IsComparison(TMORVATExprOperator Operator) {
  return Operator >= eoEQ && Operator <= eoLE;
}

// A comparison of UPPER (LOWER) of a column with a call of the same function.
bool IsCaseFunctionPair(const TMORVATExprToken* Left, const TMORVATExprToken* Right) {
  // The test is one-sided: the left call must be on a column, so UPPER('abc') = UPPER(S) is no
  // pair.
  return IsCaseFunctionOfColumn(Left) && IsCaseFunctionToken(Right) &&
         Right->TokenOperator() == Left->TokenOperator();
}

// A trailing-wildcard pattern read as a prefix: its characters before the
// trailing run, escapes resolved.
struct TPatternPrefix {
  // Must be checked before Prefix is used: "*" and "abc" both give an empty Prefix, but only the
  // first is a pattern.
  bool IsPattern = false;
  std::string Prefix;
};

// Reads Text once, collecting ordinary characters until the first unescaped wildcard sets inRun;
// after that anything but another wildcard rejects the text. With '%' and escape '\', the text
// ab\%% gives a, b and the escaped %, then the run, so the prefix is "ab%". With '*', a*b* is
// rejected at b.
TPatternPrefix ReadPatternPrefix(std::string_view Text, char Wildcard, char Escape) {
  TPatternPrefix result;
  if (Text.empty()) return result;
  bool inRun = false;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    // Tested before the wildcard, so an escaped wildcard joins the prefix. The test for 0 keeps a
    // zero character in Text from counting as an escape when there is none.
    if (Escape != 0 && c == Escape) {
      // The next character is ordinary; an escape at the end makes no pattern.
      if (inRun || i + 1 == Text.size()) return {};
      result.Prefix += Text[++i];
    } else if (c == Wildcard) {
      inRun = true;
    } else {
      if (inRun) return {};
      result.Prefix += c;
    }
  }
  result.IsPattern = inRun;
  // Without a wildcard the loop has collected the whole text, which is not a prefix to compare
  // with.
  if (!inRun) result.Prefix.clear();
  return result;
}

// Type and size are set before WriteValue, since a node makes its buffer on first use. The caller
// owns the node.
TMORVATExprToken* NewBooleanTrue() {
  auto* node = new TMORVATExprToken;
  node->SetTokenType(etCONST);
  node->SetTokenLiteral("TRUE");
  node->SetDataType(dtBoolean);
  node->SetDataSize(2);
  StoreLE<std::uint16_t>(WriteValue(*node), 1);
  return node;
}

// Carries the settings of one preparation through the recursion. The Prepare methods read the
// source nodes and return new ones; folding also writes computed values into the source nodes it
// evaluates.
class TFilterPreparer {
 public:
  TFilterPreparer(std::uint32_t LocaleID, bool CaseInsensitive, bool NoPartialMatch,
                  const TMORVATEvaluateFieldEvent& OnEvaluateField)
      : FLocaleID(LocaleID),
        FCaseInsensitive(CaseInsensitive),
        FNoPartialMatch(NoPartialMatch),
        FOnEvaluateField(OnEvaluateField) {}

  TTree Prepare(TMORVATExprToken* Node);

 private:
  // A copy of the node with its attributes, no operands and no arguments.
  static TTree NewCopy(const TMORVATExprToken& Node);
  static void SetLeft(TMORVATExprToken& Node, TTree Left);
  static void SetRight(TMORVATExprToken& Node, TTree Right);
  static void SetArgument(TMORVATExprToken& Node, std::int32_t Index, TTree Argument);

  // Evaluates without a record, so Subtree must not contain a column.
  TTree Fold(const TMORVATExprToken& Reference, TMORVATExprToken* Subtree) {
    return TTree(FoldConstantToken(Reference, Subtree, nullptr, FLocaleID, FOnEvaluateField));
  }
  // Prepared when it has a column, else folded like Reference.
  TTree PrepareOrFold(TMORVATExprToken* Node, const TMORVATExprToken& Reference) {
    if (Node == nullptr) return nullptr;
    // For I = 2 + 3 the left side is prepared as a column and the right side becomes the constant
    // 5 in the type of I.
    return ContainsFieldToken(Node) ? Prepare(Node) : Fold(Reference, Node);
  }

  TTree PrepareBinary(TMORVATExprToken& Node);
  TTree PrepareComparison(TMORVATExprToken& Node);
  TTree PrepareLike(TMORVATExprToken& Node);
  TTree PrepareListOrRange(TMORVATExprToken& Node);
  TTree PrepareFunction(TMORVATExprToken& Node);
  // The node becomes = or <> of two TRUE constants.
  static void MakeAlwaysTrue(TMORVATExprToken& Node);
  // The compare node compares the first characters of its text with Prefix,
  // which becomes its constant; an empty prefix makes it always true.
  static void MakePrefixCompare(TMORVATExprToken& Node, std::string_view Prefix);

  std::uint32_t FLocaleID;
  bool FCaseInsensitive;
  bool FNoPartialMatch;
  // Held by reference: the callback must outlive the preparer, which PrepareFilterTree keeps as a
  // local.
  const TMORVATEvaluateFieldEvent& FOnEvaluateField;
};

// The links are cleared after Copy so that the new node never refers to the operands of Node; two
// trees sharing operands would each free them.
TTree TFilterPreparer::NewCopy(const TMORVATExprToken& Node) {
  TTree copy(new TMORVATExprToken);
  copy->Copy(Node);
  copy->SetUpperExpToken(nullptr);
  copy->SetLeftExpToken(nullptr);
  copy->SetRightExpToken(nullptr);
  copy->ArgumentExpTokens().Clear();
  return copy;
}

// Takes ownership and sets both directions of the link. An operand already in place is not freed
// here, so Node must be a fresh copy or have had its operands freed, as in MakeAlwaysTrue.
void TFilterPreparer::SetLeft(TMORVATExprToken& Node, TTree Left) {
  if (Left != nullptr) Left->SetUpperExpToken(&Node);
  Node.SetLeftExpToken(Left.release());
}

void TFilterPreparer::SetRight(TMORVATExprToken& Node, TTree Right) {
  if (Right != nullptr) Right->SetUpperExpToken(&Node);
  Node.SetRightExpToken(Right.release());
}

void TFilterPreparer::SetArgument(TMORVATExprToken& Node, std::int32_t Index, TTree Argument) {
  // Leaves the slot alone, so a LIKE without an escape gets no third argument.
  if (Argument == nullptr) return;
  Argument->SetUpperExpToken(&Node);
  Node.SetArgumentExpToken(Index, Argument.release());
}

// Folding is mostly decided one level up, by the parent calling PrepareOrFold; only a unary node
// folds itself. Operands are prepared before they are linked, so each call returns a complete
// subtree whose root has no parent yet.
TTree TFilterPreparer::Prepare(TMORVATExprToken* Node) {
  if (Node == nullptr) return nullptr;
  switch (Node->TokenType()) {
    case etUNARY: {
      // The node is its own reference, so the constant keeps the type the expression has.
      if (!ContainsFieldToken(Node->LeftExpToken())) return Fold(*Node, Node);
      TTree copy = NewCopy(*Node);
      SetLeft(*copy, Prepare(Node->LeftExpToken()));
      return copy;
    }
    case etBINARY:
      return IsComparison(Node->TokenOperator()) ? PrepareComparison(*Node) : PrepareBinary(*Node);
    case etCOMPARE: {
      // Already a compare node: its settings stay.
      TTree copy = NewCopy(*Node);
      if (Node->LeftExpToken() == nullptr) return copy;
      SetLeft(*copy, Prepare(Node->LeftExpToken()));
      // The reference is the source's left operand, whose type the constant should take.
      SetRight(*copy, PrepareOrFold(Node->RightExpToken(), *Node->LeftExpToken()));
      return copy;
    }
    case etEXTBINARY:
      switch (Node->TokenOperator()) {
        case eoLIKE:
        case eoNOTLIKE:
          return PrepareLike(*Node);
        case eoSUBIN:
        case eoNOTSUBIN: {
          TTree copy = NewCopy(*Node);
          for (std::int32_t i = 0; i < Node->ArgumentCount(); ++i)
            SetArgument(*copy, i, Prepare(Node->GetArgumentExpToken(i)));
          return copy;
        }
        default:
          return PrepareListOrRange(*Node);
      }
    case etFIELD:
    case etCONST:
      return NewCopy(*Node);
    case etFUNC:
      return PrepareFunction(*Node);
    default:
      // Null and tuple nodes give no node.
      return nullptr;
  }
}

// Each operand is its own reference, so a folded operand keeps its type: in I + (2 * 3) the right
// side becomes 6 whatever the type of I.
TTree TFilterPreparer::PrepareBinary(TMORVATExprToken& Node) {
  TTree copy = NewCopy(Node);
  if (Node.LeftExpToken() != nullptr)
    SetLeft(*copy, PrepareOrFold(Node.LeftExpToken(), *Node.LeftExpToken()));
  if (Node.RightExpToken() != nullptr)
    SetRight(*copy, PrepareOrFold(Node.RightExpToken(), *Node.RightExpToken()));
  return copy;
}

// Folds the right side towards the type of the left, then looks at the folded constant, so a
// computed text is examined like a literal. S = 'Sm*' becomes a compare node with partial length 2
// and the constant 'Sm'; S > 'Sm*' stays an ordinary comparison.
TTree TFilterPreparer::PrepareComparison(TMORVATExprToken& Node) {
  TMORVATExprToken* left = Node.LeftExpToken();
  TMORVATExprToken* right = Node.RightExpToken();
  TTree copy = NewCopy(Node);
  if (left == nullptr || right == nullptr) return copy;
  if (IsCaseFunctionPair(left, right)) copy->SetCaseInsensitive(true);
  SetLeft(*copy, Prepare(left));
  SetRight(*copy, PrepareOrFold(right, *left));

  TMORVATExprToken* constant = copy->RightExpToken();
  // Only equality can be read as a prefix test, and a NULL has no text to read.
  if ((Node.TokenOperator() != eoEQ && Node.TokenOperator() != eoNE) ||
      constant->TokenType() != etCONST || constant->DataType() != dtString || constant->IsNull())
    return copy;
  // Escape 0: in a comparison with = or <> a backslash is an ordinary character.
  const TPatternPrefix pattern = ReadPatternPrefix(TextView(*constant), '*', 0);
  // Case counts and there is no pattern, so the plain comparison already gives the answer.
  if (!FCaseInsensitive && !pattern.IsPattern) return copy;
  copy->SetTokenType(etCOMPARE);
  // Replaces the mark set above for an UPPER or LOWER pair; a node returned before this line keeps
  // its mark.
  copy->SetCaseInsensitive(FCaseInsensitive);
  copy->SetPartialLength(0);
  // Partial length 0 compares the whole text, so in 'a*b', or in 'Sm*' with FNoPartialMatch, the
  // star is a character like the others.
  if (!pattern.IsPattern || FNoPartialMatch) return copy;
  MakePrefixCompare(*copy, pattern.Prefix);
  return copy;
}

// The arguments are value, pattern and optional escape. They are prepared first and linked last,
// because the rewrite puts value and pattern in as left and right operands, while a kept LIKE
// takes them as arguments. After a rewrite the escape is freed on return, its effect being already
// in the resolved prefix.
TTree TFilterPreparer::PrepareLike(TMORVATExprToken& Node) {
  TMORVATExprToken* value = Node.GetArgumentExpToken(0);
  TMORVATExprToken* pattern = Node.GetArgumentExpToken(1);
  TMORVATExprToken* escape = Node.GetArgumentExpToken(2);
  TTree copy = NewCopy(Node);
  if (value == nullptr || pattern == nullptr) return copy;
  if (IsCaseFunctionPair(value, pattern)) copy->SetCaseInsensitive(true);
  TTree newValue = Prepare(value);
  TTree newPattern = PrepareOrFold(pattern, *value);
  // A column-free escape is computed once like any such argument.
  TTree newEscape = PrepareOrFold(escape, escape != nullptr ? *escape : Node);

  // The prefix rewrite needs the pattern and the escape known now.
  bool rewrite = newPattern->TokenType() == etCONST && newPattern->DataType() == dtString &&
                 !newPattern->IsNull() &&
                 (newEscape == nullptr || newEscape->TokenType() == etCONST);
  TPatternPrefix prefix;
  if (rewrite) {
    // A missing or NULL escape gives 0, which ReadPatternPrefix takes as no escape.
    const char escapeChar =
        newEscape != nullptr && !newEscape->IsNull() ? TextOf(*newEscape)[0] : 0;
    const std::string_view text = TextView(*newPattern);
    prefix = ReadPatternPrefix(text, '%', escapeChar);
    // An underscore stands for any one character, which a fixed prefix cannot express. The raw
    // text is searched, so an escaped underscore keeps LIKE too.
    rewrite = prefix.IsPattern && text.find('_') == std::string_view::npos;
  }
  if (!rewrite) {
    SetArgument(*copy, 0, std::move(newValue));
    SetArgument(*copy, 1, std::move(newPattern));
    SetArgument(*copy, 2, std::move(newEscape));
    return copy;
  }
  copy->SetTokenType(etCOMPARE);
  // LIKE becomes = and NOT LIKE becomes <>, the two operators MakePrefixCompare relies on for an
  // empty prefix.
  copy->SetTokenOperator(Node.TokenOperator() == eoLIKE ? eoEQ : eoNE);
  SetLeft(*copy, std::move(newValue));
  SetRight(*copy, std::move(newPattern));
  // The prefix is a string of its own, so overwriting the constant it was read from does not
  // disturb it.
  MakePrefixCompare(*copy, prefix.Prefix);
  return copy;
}

// Argument 0 is the value and the others are compared with it, each folded by itself: I IN (2.5,
// 3) keeps 2.5 as a float and holds 3 as an integer.
TTree TFilterPreparer::PrepareListOrRange(TMORVATExprToken& Node) {
  TMORVATExprToken* value = Node.GetArgumentExpToken(0);
  TTree copy = NewCopy(Node);
  if (value == nullptr) return copy;
  // The count test keeps a value without items from being marked; one item that is no pair, as in
  // UPPER(S) IN (UPPER('a'), 'B'), clears the mark.
  bool caseFunctions = IsCaseFunctionOfColumn(value) && Node.ArgumentCount() > 1;
  for (std::int32_t i = 1; i < Node.ArgumentCount() && caseFunctions; ++i)
    caseFunctions = IsCaseFunctionPair(value, Node.GetArgumentExpToken(i));
  if (caseFunctions) copy->SetCaseInsensitive(true);
  SetArgument(*copy, 0, Prepare(value));
  for (std::int32_t i = 1; i < Node.ArgumentCount(); ++i)
    SetArgument(*copy, i, PrepareOrFold(Node.GetArgumentExpToken(i), *value));
  return copy;
}

// Each argument is its own reference and keeps its type. CASE lists are functions themselves, so
// Prepare brings them back here, where their items are folded.
TTree TFilterPreparer::PrepareFunction(TMORVATExprToken& Node) {
  TTree copy = NewCopy(Node);
  copy->SetFunctionDefinition(Node.FunctionDefinition());
  for (std::int32_t i = 0; i < Node.ArgumentCount(); ++i) {
    TMORVATExprToken* argument = Node.GetArgumentExpToken(i);
    // The condition and result lists of CASE are part of its shape: they are
    // never folded into constants themselves, only their items are.
    const bool caseList =
        argument != nullptr && argument->TokenType() == etFUNC &&
        (argument->TokenOperator() == eoCASEOPTION || argument->TokenOperator() == eoCASERESULT);
    SetArgument(*copy, i, caseList ? Prepare(argument) : PrepareOrFold(argument, *argument));
  }
  return copy;
}

// The operator stays, so = holds for every record and <> for none. Dropping the old operands also
// drops the column, which is why a NULL makes no difference. The operator must be eoEQ or eoNE.
void TFilterPreparer::MakeAlwaysTrue(TMORVATExprToken& Node) {
  TMORVATExprToken* left = Node.LeftExpToken();
  TMORVATExprToken* right = Node.RightExpToken();
  FreeExprTree(left);
  FreeExprTree(right);
  Node.SetTokenType(etBINARY);
  Node.SetPartialLength(0);
  Node.SetLeftExpToken(nullptr);
  Node.SetRightExpToken(nullptr);
  SetLeft(Node, TTree(NewBooleanTrue()));
  SetRight(Node, TTree(NewBooleanTrue()));
}

void TFilterPreparer::MakePrefixCompare(TMORVATExprToken& Node, std::string_view Prefix) {
  if (Prefix.empty()) return MakeAlwaysTrue(Node);
  Node.SetPartialLength(static_cast<std::int32_t>(Prefix.size()));
  expr_eval::SetTextResult(*Node.RightExpToken(), Prefix, /*EmptyIsNull=*/false);
}

// Nodes make their value buffers on first use; a prepared tree is evaluated
// record after record, so every node makes its buffer now and no evaluation
// allocates one.
void MakeValueBuffers(TMORVATExprToken* Node) {
  if (Node == nullptr) return;
  // Called only to make the buffer; the result is not needed.
  Node->Value();
  MakeValueBuffers(Node->LeftExpToken());
  MakeValueBuffers(Node->RightExpToken());
  for (std::int32_t i = 0; i < Node->ArgumentCount(); ++i)
    MakeValueBuffers(Node->GetArgumentExpToken(i));
}

}  // namespace

// A null Tree passes through every step and gives null.
TMORVATExprToken* PrepareFilterTree(TMORVATExprToken* Tree, std::uint32_t LocaleID,
                                    bool CaseInsensitive, bool NoPartialMatch,
                                    const TMORVATEvaluateFieldEvent& OnEvaluateField) {
  TFilterPreparer preparer(LocaleID, CaseInsensitive, NoPartialMatch, OnEvaluateField);
  TTree prepared = preparer.Prepare(Tree);
  MakeValueBuffers(prepared.get());
  return prepared.release();
}

TMORVATExprToken* FoldConstantToken(const TMORVATExprToken& Reference, TMORVATExprToken* Subtree,
                                    const void* RecordData, std::uint32_t LocaleID,
                                    const TMORVATEvaluateFieldEvent& OnEvaluateField) {
  if (Subtree == nullptr) return nullptr;
  // Writes into the nodes of Subtree, which is why the caller's tree carries the values of the
  // folding afterwards.
  EvaluateExprTree(Subtree, RecordData, LocaleID, OnEvaluateField);
  TTree constant(new TMORVATExprToken);
  constant->SetTokenType(etCONST);
  constant->SetTokenLiteral(ExprTreeToText(Subtree));
  constant->SetLine(Subtree->Line());
  constant->SetColumn(Subtree->Column());
  // The answer can be ignored: when it is false, the constant already holds the value in its own
  // type.
  AssignFoldedValue(*constant, *Subtree, Reference);
  return constant.release();
}

// Takes the value first and tries the conversion in a separate node, so a false answer leaves
// Constant valid in its original type. Against a small integer column 21 is converted, while 40000
// is clamped and stays an integer.
bool AssignFoldedValue(TMORVATExprToken& Constant, const TMORVATExprToken& Value,
                       const TMORVATExprToken& Reference) {
  expr_eval::TakeValue(Constant, Value);
  // A text is accepted whatever the reference's type, so true does not mean that the types agree;
  // IsIndexableConstant checks that.
  if (Constant.DataType() == dtString || Constant.DataType() == Reference.DataType()) return true;
  if (!Constant.IsNull()) {
    // The value in the reference's type, kept only when it stands for the
    // very same value (compared by the rules of =, which also covers pairs
    // that have no conversion).
    TMORVATExprToken converted;
    converted.SetDataType(Reference.DataType());
    converted.SetSubType(Reference.SubType());
    converted.SetDataSize(Reference.DataSize());
    converted.SetDataDecimals(Reference.DataDecimals());
    bool clamped = false;
    try {
      CastValueClamped(Constant.DataType(), ReadValue(Constant), Reference.DataType(), clamped,
                       WriteValue(converted), Reference.DataDecimals());
    } catch (const rtl::Exception&) {
      return false;
    }
    // Clamping catches values out of range, the comparison those changed on the way: 2.5 has no
    // equal integer and stays a float, while 2.0 becomes 2.
    if (clamped || !CompareTokens(eoEQ, converted, Constant, 0)) return false;
    expr_eval::TakeValue(Constant, converted);
    return true;
  }
  // A NULL has no value to convert, so the type is set directly and the null state is written
  // after it.
  Constant.SetDataType(Reference.DataType());
  Constant.SetSubType(Reference.SubType());
  Constant.SetDataSize(Reference.DataSize());
  Constant.SetDataDecimals(Reference.DataDecimals());
  expr_eval::SetNullResult(Constant);
  return true;
}

// Comparing types is enough, because AssignFoldedValue leaves a different type on a value that
// does not fit exactly.
bool IsIndexableConstant(const TMORVATExprToken& Column, const TMORVATExprToken& Constant) {
  return Constant.DataType() == Column.DataType();
}

// Shares the reader of the rewrites, but not PrepareLike's extra test for an underscore.
bool IsTrailingWildcardPattern(std::string_view Text, char Wildcard, char Escape) {
  return ReadPatternPrefix(Text, Wildcard, Escape).IsPattern;
}

// Mirroring is not negation: < becomes >, not >=. Equality needs no change because it is
// symmetric.
void MirrorCompareOperator(TMORVATExprToken& Token) {
  switch (Token.TokenOperator()) {
    case eoGT:
      return Token.SetTokenOperator(eoLT);
    case eoLT:
      return Token.SetTokenOperator(eoGT);
    case eoGE:
      return Token.SetTokenOperator(eoLE);
    case eoLE:
      return Token.SetTokenOperator(eoGE);
    default:
      return;
  }
}

// Both operands keep the same parent, so their parent links stay valid.
TMORVATExprToken& SwapOperandTokens(TMORVATExprToken& Token) {
  TMORVATExprToken* left = Token.LeftExpToken();
  Token.SetLeftExpToken(Token.RightExpToken());
  Token.SetRightExpToken(left);
  return Token;
}

void ReverseComparison(TMORVATExprToken& Token) {
  MirrorCompareOperator(Token);
  SwapOperandTokens(Token);
}

namespace {

// The first link of Parent that points at From (left, right, then the
// arguments) is set to To.
void Relink(TMORVATExprToken* Parent, TMORVATExprToken* From, TMORVATExprToken* To) {
  // A root has no link to change; whoever holds the root pointer must update it.
  if (Parent == nullptr) return;
  if (Parent->LeftExpToken() == From) return Parent->SetLeftExpToken(To);
  if (Parent->RightExpToken() == From) return Parent->SetRightExpToken(To);
  for (std::int32_t i = 0; i < Parent->ArgumentCount(); ++i)
    if (Parent->GetArgumentExpToken(i) == From) return Parent->SetArgumentExpToken(i, To);
}

}  // namespace

// The subtrees below A and B move with them. Neither node may lie inside the other: if B were a
// child of A, A would end up as its own child. Both parents are read before any link changes.
void ExchangeTokenPositions(TMORVATExprToken& A, TMORVATExprToken& B) {
  TMORVATExprToken* parentA = A.UpperExpToken();
  TMORVATExprToken* parentB = B.UpperExpToken();
  // The two link changes cancel out for children of one parent; relinking
  // them in turn would swap them when B's link comes before A's.
  if (parentA == parentB) return;
  Relink(parentA, &A, &B);
  Relink(parentB, &B, &A);
  A.SetUpperExpToken(parentB);
  B.SetUpperExpToken(parentA);
}

}  // namespace morvat
