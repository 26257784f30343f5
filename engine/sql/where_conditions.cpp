// What the preparation of a query asks of its conditions: which tables an
// expression reads, whether it links two tables, their type checks, and the
// trees that conditions are ANDed onto.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/locale_compare.h"
#include "engine/expr/expr_verifier.h"
#include "engine/expr/filter_preparation.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/sql_conditions.h"
#include "engine/sql/statement_manager.h"

namespace morvat {

// ---------------------------------------------------------------------------
// Trees

void AndCondition(TMORVATExprTree& Tree, TMORVATExprTree Condition) {
  // A null condition leaves Tree as it is, so a caller can pass on an optional condition without
  // testing it first.
  if (Condition == nullptr) return;
  if (Tree == nullptr) {
    // The first condition becomes the whole tree. Its parent link is cleared because it may have
    // been cut from another tree, and a root has no parent.
    Condition->SetUpperExpToken(nullptr);
    Tree = std::move(Condition);
    return;
  }
  // Later conditions go on top: the old tree becomes the left operand and the new one the right,
  // so adding a, b and c in turn gives (a AND b) AND c.
  TMORVATExprTree node(new TMORVATExprToken);
  node->SetTokenLiteral("AND");
  node->SetTokenType(etBINARY);
  node->SetTokenOperator(eoAND);
  node->SetDataType(dtBoolean);
  // Two bytes, the width that ConditionValue reads back from a boolean result.
  node->SetDataSize(2);
  // The position and the parent links are set while Tree and Condition still own their tokens;
  // after the release() calls below both are null.
  node->SetLine(Tree->Line());
  node->SetColumn(Tree->Column());
  Tree->SetUpperExpToken(node.get());
  Condition->SetUpperExpToken(node.get());
  node->SetLeftExpToken(Tree.release());
  node->SetRightExpToken(Condition.release());
  Tree = std::move(node);
}

bool IsComparisonToken(const TMORVATExprToken& Token) {
  // The range test relies on the comparison operators lying together in the enumeration, from eoEQ
  // to eoLE.
  return (Token.TokenType() == etBINARY || Token.TokenType() == etCOMPARE) &&
         Token.TokenOperator() >= eoEQ && Token.TokenOperator() <= eoLE;
}

bool IsNotToken(const TMORVATExprToken& Token) {
  return Token.TokenType() == etUNARY && Token.TokenOperator() == eoNOT;
}

bool IsAndOrToken(const TMORVATExprToken& Token) {
  return Token.TokenType() == etBINARY &&
         (Token.TokenOperator() == eoAND || Token.TokenOperator() == eoOR);
}

bool IsExtPredicateToken(const TMORVATExprToken& Token) {
  // The sub-select forms eoSUBIN and eoNOTSUBIN are of this token type too but give false here;
  // IsSubSelectIn tests for them.
  if (Token.TokenType() != etEXTBINARY) return false;
  switch (Token.TokenOperator()) {
    case eoLIKE:
    case eoNOTLIKE:
    case eoIN:
    case eoNOTIN:
    case eoBETWEEN:
    case eoNOTBETWEEN:
      return true;
    default:
      return false;
  }
}

void MirrorComparisonText(TMORVATExprToken& Comparison) {
  // The operator changes first and the text follows from what it has become: once eoLT has turned
  // into eoGT, "<" is rewritten as ">". The operands stay where they are, so used alone this
  // changes what the comparison means.
  MirrorCompareOperator(Comparison);
  const std::string_view text = Comparison.TokenLiteral();
  // Only the four ordering signs depend on the direction; any other text, such as "=", is kept.
  if (text != "<" && text != ">" && text != "<=" && text != ">=") return;
  switch (Comparison.TokenOperator()) {
    case eoGT:
      return Comparison.SetTokenLiteral(">");
    case eoLT:
      return Comparison.SetTokenLiteral("<");
    case eoGE:
      return Comparison.SetTokenLiteral(">=");
    case eoLE:
      return Comparison.SetTokenLiteral("<=");
    default:
      return;
  }
}

void ReverseComparisonText(TMORVATExprToken& Comparison) {
  // Mirroring and swapping belong together: a < b becomes b > a, which has the same result.
  MirrorComparisonText(Comparison);
  SwapOperandTokens(Comparison);
}

TMORVATSourceTable* ColumnTable(const TMORVATExprToken& Token) {
  // Null means either that the token is no column or that its data source is not a source table,
  // as with a column not yet bound; callers have to allow for both.
  if (Token.TokenType() != etFIELD) return nullptr;
  return dynamic_cast<TMORVATSourceTable*>(Token.DataSource());
}

bool ConditionValue(const TMORVATExprToken& Condition) {
  // Value() must point to at least two bytes holding an evaluated result; any nonzero number
  // counts as true.
  return LoadLE<std::int16_t>(Condition.Value()) != 0;
}

namespace {

bool IsSubSelectIn(const TMORVATExprToken& Token) {
  return Token.TokenType() == etEXTBINARY &&
         (Token.TokenOperator() == eoSUBIN || Token.TokenOperator() == eoNOTSUBIN);
}

// A table list split into its names, sorted without regard to case.
std::vector<std::string_view> SortedAliases(std::string_view List) {
  // The names are views into List, so the text behind it must outlive the result. "b;A" gives A,
  // b; duplicates stay, and a trailing semicolon adds no empty name.
  std::vector<std::string_view> names;
  while (!List.empty()) {
    const std::size_t end = List.find(';');
    names.push_back(List.substr(0, end));
    if (end == std::string_view::npos) break;
    List.remove_prefix(end + 1);
  }
  std::sort(names.begin(), names.end(),
            [](std::string_view A, std::string_view B) { return CompareTextNoCase(A, B) < 0; });
  return names;
}

bool ContainsAlias(const std::vector<std::string_view>& Sorted, std::string_view Name) {
  // The search must order names just as SortedAliases sorted them, or it can miss a name that is
  // present.
  return std::binary_search(
      Sorted.begin(), Sorted.end(), Name,
      [](std::string_view A, std::string_view B) { return CompareTextNoCase(A, B) < 0; });
}

bool ContainsAll(const std::vector<std::string_view>& Sorted,
                 const std::vector<std::string_view>& Names) {
  // This looks one way only: Sorted may hold further names, and an empty Names gives true.
  return std::all_of(Names.begin(), Names.end(),
                     [&](std::string_view Name) { return ContainsAlias(Sorted, Name); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Table lists

bool TMORVATQueryManager::MergeTableNames(std::string_view First, std::string_view Second,
                                          std::string& Merged) {
  // The result tells whether the two sides name different tables. An empty side, such as a
  // constant's, adds nothing, so the other list is taken over and there is no difference.
  if (First.empty() || Second.empty()) {
    Merged = First.empty() ? Second : First;
    return false;
  }
  // Two single names need no sorting: "A" and "a" merge to "A" with false, "A" and "B" to "A;B"
  // with true.
  if (First.find(';') == std::string_view::npos && Second.find(';') == std::string_view::npos) {
    if (SameTextNoCase(First, Second)) {
      Merged = First;
      return false;
    }
    Merged = std::string(First) + ";" + std::string(Second);
    return true;
  }
  const std::vector<std::string_view> first = SortedAliases(First);
  const std::vector<std::string_view> second = SortedAliases(Second);
  if (first.size() == second.size()) {
    // Equal sizes still need both directions, because a list may repeat a name: "A;B" contains all
    // of "A;A", but not the other way round.
    if (ContainsAll(first, second) && ContainsAll(second, first)) {
      Merged = First;
      return false;
    }
  } else {
    const bool firstLonger = first.size() > second.size();
    // A shorter list that lies wholly within the longer one is no difference: "A;B;C" and "C;A"
    // merge to "A;B;C" with false.
    if (ContainsAll(firstLonger ? first : second, firstLonger ? second : first)) {
      Merged = firstLonger ? First : Second;
      return false;
    }
  }
  // Lists that merely overlap are not united: "A;B" with "B;C" returns true and leaves Merged
  // empty.
  Merged.clear();
  return true;
}

bool TMORVATQueryManager::GetExpressionTables(const TMORVATExprToken* Expression,
                                              std::string& Tables) const {
  // True means that the expression mixes tables; Tables may then be empty and is no full list.
  // False with an empty Tables means that no table was found, as for a constant.
  Tables.clear();
  if (Expression == nullptr) return false;
  const TMORVATExprToken& node = *Expression;
  switch (node.TokenType()) {
    case etFIELD: {
      const TMORVATQueryManager& query = OwnQuery(node);
      // A column of an IN sub-select with a canned result stands for the
      // sub-select's result, not for a table of this query.
      if (&query != this && query.SubSelectType() == stSubSelect && !query.IsLiveResult())
        return false;
      const TMORVATSourceTable* table = ColumnTable(node);
      if (table == nullptr) {
        std::uint16_t fieldNumber = 0;
        // A column not bound yet is looked up by name in the query that its token belongs to,
        // which need not be this one. If that fails too, Tables stays empty.
        table = query.FindSourceColumn(node.SourceAlias(), node.FieldName(), fieldNumber, false);
      }
      if (table != nullptr) Tables = table->AliasName();
      return false;
    }
    case etUNARY:
      return GetExpressionTables(node.LeftExpToken(), Tables);
    case etBINARY:
    case etCOMPARE: {
      std::string left;
      std::string right;
      const bool leftMixes = GetExpressionTables(node.LeftExpToken(), left);
      const bool rightMixes = GetExpressionTables(node.RightExpToken(), right);
      // A mixed operand settles the answer for the whole node, and Tables stays empty.
      if (leftMixes || rightMixes) return true;
      // A.x + B.y gives "A;B" and true. A.x = B.y gives the same list but false, through the test
      // below. A.x = 1 AND B.y = 2 is mixed, since AND is no comparison.
      const bool differ = MergeTableNames(left, right, Tables);
      // A comparison of columns of two tables does not mix them: it joins
      // them.
      if (IsComparisonToken(node) && ContainsFieldToken(node.LeftExpToken()) &&
          ContainsFieldToken(node.RightExpToken()))
        return false;
      return differ;
    }
    case etEXTBINARY:
    case etFUNC: {
      // An IN over a sub-select counts as mixed whatever its arguments are.
      if (IsSubSelectIn(node)) return true;
      std::string list;
      for (std::int32_t i = 0; i < node.ArgumentCount(); ++i) {
        std::string argument;
        if (GetExpressionTables(node.GetArgumentExpToken(i), argument)) return true;
        // Arguments without a table are passed over, so F(A.x, 1, A.y) still gives "A".
        if (argument.empty()) continue;
        if (list.empty()) {
          list = std::move(argument);
          continue;
        }
        // The merge reads list through a view, so its result needs a string of its own.
        std::string merged;
        // Unlike the binary case, arguments from two tables leave Tables empty.
        if (MergeTableNames(list, argument, merged)) return true;
        list = std::move(merged);
      }
      Tables = std::move(list);
      return false;
    }
    default:
      return false;
  }
}

bool TMORVATQueryManager::IsJoinCondition(const TMORVATExprToken* Expression) const {
  if (Expression == nullptr) return false;
  const TMORVATExprToken& node = *Expression;
  if (IsNotToken(node)) return IsJoinCondition(node.LeftExpToken());
  // One joining side is enough: A.x = 1 AND A.y = B.z counts as a join condition.
  if (IsAndOrToken(node))
    return IsJoinCondition(node.LeftExpToken()) || IsJoinCondition(node.RightExpToken());
  const auto listsDiffer = [this](const TMORVATExprToken* A, const TMORVATExprToken* B) {
    std::string first;
    std::string second;
    std::string merged;
    // Only the lists count here, not whether an operand mixes tables; an operand whose list comes
    // back empty never differs from the other.
    GetExpressionTables(A, first);
    GetExpressionTables(B, second);
    return MergeTableNames(first, second, merged);
  };
  if (IsComparisonToken(node)) {
    // Both sides need a column, and from different tables: A.x = B.y joins, while A.x = 5 and A.x
    // = A.y do not.
    return ContainsFieldToken(node.LeftExpToken()) && ContainsFieldToken(node.RightExpToken()) &&
           listsDiffer(node.LeftExpToken(), node.RightExpToken());
  }
  if (!IsExtPredicateToken(node)) return false;
  const TMORVATExprToken* first = node.GetArgumentExpToken(0);
  if (!ContainsFieldToken(first)) return false;
  const bool like = node.TokenOperator() == eoLIKE || node.TokenOperator() == eoNOTLIKE;
  // LIKE compares its first two arguments only, so a column in a later one makes no join. The
  // other predicates test each argument against the first: A.x, 1, B.y joins through the third.
  const std::int32_t end = like ? std::min(node.ArgumentCount(), 2) : node.ArgumentCount();
  for (std::int32_t i = 1; i < end; ++i) {
    const TMORVATExprToken* argument = node.GetArgumentExpToken(i);
    if (ContainsFieldToken(argument) && listsDiffer(first, argument)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Type checks

const TMORVATQueryManager& TMORVATQueryManager::OwnQuery(const TMORVATExprToken& Token) const {
  const auto* query = dynamic_cast<const TMORVATQueryManager*>(Token.SourceObject());
  // A token whose source object is missing or is no query manager counts as this query's own.
  return query != nullptr ? *query : *this;
}

void TMORVATQueryManager::VerifyCondition(TMORVATExprToken* Condition, bool AllowUnknownTypes,
                                          bool SetupParameters) {
  if (Condition == nullptr) return;
  TMORVATExprVerifier& verifier = Verifier();
  // Columns met during verification are resolved by this query, so the handler is set before the
  // verifier runs.
  verifier.SetOnVerifyField(
      [this](TMORVATExprToken& Token) { return ResolveConditionField(Token); }, this);
  verifier.VerifyExpression(Condition, /*TransformBooleans=*/true, AllowUnknownTypes,
                            SetupParameters);
  // The expression as a whole must be boolean; well-typed parts alone do not make a condition.
  verifier.CheckTypes(Condition, {dtBoolean}, {sbNone}, AllowUnknownTypes);
}

void TMORVATQueryManager::VerifyJoinCondition(TMORVATExprToken* Condition, bool AllowUnknownTypes,
                                              bool SetupParameters) {
  VerifyCondition(Condition, AllowUnknownTypes, SetupParameters);
}

void TMORVATQueryManager::VerifyWhereConditions(bool AllowUnknownTypes, bool SetupParameters) {
  // Without a WHERE expression the pointer is null and VerifyCondition returns at once.
  VerifyCondition(FWhereExpressionTokens.get(), AllowUnknownTypes, SetupParameters);
}

void TMORVATQueryManager::VerifyScanConditions(bool AllowUnknownTypes, bool SetupParameters) {
  VerifyCondition(FScanExpressionTokens.get(), AllowUnknownTypes, SetupParameters);
}

// ---------------------------------------------------------------------------
// Where conditions go

void TMORVATQueryManager::AddWhereCondition(TMORVATExprTree Condition) {
  // Returning early keeps the flag in step with the tree: it is set only once there is a condition
  // in it.
  if (Condition == nullptr) return;
  AndCondition(FWhereExpressionTokens, std::move(Condition));
  FHasWhereExpression = true;
}

void TMORVATQueryManager::AddScanCondition(TMORVATExprTree Condition) {
  if (Condition == nullptr) return;
  AndCondition(FScanExpressionTokens, std::move(Condition));
  FHasScanExpressions = true;
}

void TMORVATQueryManager::AddTempScanCondition(TMORVATExprTree Condition) {
  if (Condition == nullptr) return;
  // These conditions have a tree apart from the scan conditions, so FreeTempScanConditions can
  // drop them without touching the lasting ones.
  AndCondition(FTempScanExpressionTokens, std::move(Condition));
  FHasTempScanExpressions = true;
}

void TMORVATQueryManager::FreeTempScanConditions() {
  // Tree and flag are reset together, and the next AddTempScanCondition starts a new tree.
  FTempScanExpressionTokens.reset();
  FHasTempScanExpressions = false;
}

bool HasByteEqualValues(TMORVATDataType Type) {
  // True promises that equal values have equal bytes. Floating-point numbers, for one, do not keep
  // this: 0.0 equals -0.0 but is stored differently. A type not listed gets false.
  switch (Type) {
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt:
    case dtDate:
    case dtTime:
      return true;
    default:
      return false;
  }
}

}  // namespace morvat
