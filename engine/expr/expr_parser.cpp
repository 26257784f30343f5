// The grammar half of TMORVATExprParser: the precedence levels, primaries,
// functions and SQL type names.

#include "engine/expr/expr_parser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>

#include "engine/base/ansi_case.h"
#include "engine/base/byte_order.h"
#include "engine/base/field_definition.h"
#include "engine/base/literals.h"
#include "engine/base/name_helpers.h"
#include "engine/expr/expr_tree.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/sql_services.h"
#include "platform/rtl/exceptions.h"

namespace morvat {

namespace {

// Lets unique_ptr free a whole tree instead of a single node, so a throw anywhere in the grammar
// releases what was built so far.
struct TTreeFree {
  void operator()(TMORVATExprToken* Tree) const { FreeExprTree(Tree); }
};
// A tree being built: freed, children first, unless released.
using TTreePtr = std::unique_ptr<TMORVATExprToken, TTreeFree>;

// ---- Built-in functions

// How a function's arguments are written. "sum" is a level-5 expression,
// "expr" a whole expression, "prim" a primary; "KW|," is the function's
// keyword or a comma.
enum class TSyntax : std::uint8_t {
  Aggregate,       // ( sum ), LIST also ( sum , sum )
  One,             // ( sum )
  Two,             // ( sum KW|, sum )
  TwoComma,        // ( sum , sum )
  Substring,       // ( sum FROM|, sum [ FOR|, sum ] )
  Replace,         // ( sum WITH|, sum IN|, sum )
  Cast,            // ( expr AS|, type )
  Trim,            // ( LEADING|TRAILING|BOTH prim FROM|, sum )
  BlankTrim,       // ( sum ), trimming blanks
  Extract,         // ( part FROM|, sum )
  Round,           // ( sum [ TO|, prim ] )
  OptionalParens,  // [ ( ) ]
  Rand,            // [ ( [ [RANGE] sum ] ) ]
  Choice,          // ( expr THEN|, expr ELSE|, expr )
  NullIf,          // ( expr , expr )
  Case,            // CASE [expr] WHEN expr THEN expr ... [ELSE expr] END
  Coalesce,        // ( expr { , expr } )
  TextSearch,      // ( sum IN|, prim )
  OnePrimary,      // ( prim )
};

// A row describes one built-in function: ParseIdentifier picks the parsing routine from it, and
// ParseFunction reads the operator, presets and argument form.
struct TFunction {
  std::string_view Name;  // upper case; the table is sorted by it
  TMORVATExprOperator Operator;
  TSyntax Syntax;
  // dtUnknown, like a DataSize of 0, means that the table presets nothing and ParseFunction leaves
  // the node's value alone.
  TMORVATDataType DataType = dtUnknown;  // the preset the parser stores
  std::int32_t DataSize = 0;
  std::string_view Keyword = {};  // of Two, Round and TextSearch
};

// Several names may share an operator, as CEIL and CEILING do. The operator of EXTRACT is only a
// starting value that ParseFunction replaces once the part is read, and that of TRIM stands only
// for BOTH. A new row must go in at its sorted place.
constexpr TFunction Functions[] = {
    {"ABS", eoABS, TSyntax::One},
    {"ACOS", eoACOS, TSyntax::One, dtFloat, 8},
    {"ALLTRIM", eoTRIMBOTH, TSyntax::BlankTrim, dtString},
    {"ASIN", eoASIN, TSyntax::One, dtFloat, 8},
    {"ATAN", eoATAN, TSyntax::One, dtFloat, 8},
    {"ATAN2", eoATAN2, TSyntax::TwoComma, dtFloat, 8},
    {"AVG", eoAVG, TSyntax::Aggregate},
    {"CASE", eoCASE, TSyntax::Case},
    {"CAST", eoCAST, TSyntax::Cast},
    {"CEIL", eoCEILING, TSyntax::One, dtLargeInt, 8},
    {"CEILING", eoCEILING, TSyntax::One, dtLargeInt, 8},
    {"COALESCE", eoCOALESCE, TSyntax::Coalesce},
    {"CONCAT", eoCONCAT, TSyntax::Two, dtString, 0, "WITH"},
    {"COS", eoCOS, TSyntax::One, dtFloat, 8},
    {"COT", eoCOT, TSyntax::One, dtFloat, 8},
    {"COUNT", eoCOUNT, TSyntax::Aggregate},
    {"CURRENT_DATE", eoCURDATE, TSyntax::OptionalParens, dtDate, 4},
    {"CURRENT_GUID", eoCURGUID, TSyntax::OptionalParens, dtString, 39},
    {"CURRENT_TIME", eoCURTIME, TSyntax::OptionalParens, dtTime, 4},
    {"CURRENT_TIMESTAMP", eoCURTIMESTAMP, TSyntax::OptionalParens, dtTimestamp, 8},
    {"DAYSFROMMSECS", eoMSECSDAYS, TSyntax::One, dtInteger, 4},
    {"DEGREES", eoDEGREES, TSyntax::One, dtFloat, 8},
    {"EXP", eoEXP, TSyntax::One, dtFloat, 8},
    {"EXTRACT", eoEXTRACTYEAR, TSyntax::Extract, dtInteger, 4},
    {"FLOOR", eoFLOOR, TSyntax::One, dtLargeInt, 8},
    {"HOURSFROMMSECS", eoMSECSHOURS, TSyntax::One, dtInteger, 4},
    {"IDENT_CURRENT", eoIDENTCURRENT, TSyntax::OnePrimary, dtInteger, 4},
    {"IF", eoIF, TSyntax::Choice},
    {"IFNULL", eoIFNULL, TSyntax::Choice},
    {"LASTAUTOINC", eoLASTAUTOINC, TSyntax::OnePrimary, dtInteger, 4},
    {"LCASE", eoLOWER, TSyntax::One, dtString},
    {"LEFT", eoLEFT, TSyntax::Two, dtString, 0, "FOR"},
    {"LENGTH", eoLENGTH, TSyntax::One, dtInteger, 4},
    {"LIST", eoLIST, TSyntax::Aggregate},
    {"LOG", eoLOG, TSyntax::One, dtFloat, 8},
    {"LOG10", eoLOG10, TSyntax::One, dtFloat, 8},
    {"LOWER", eoLOWER, TSyntax::One, dtString},
    {"LTRIM", eoTRIMLEADING, TSyntax::BlankTrim, dtString},
    {"MAX", eoMAX, TSyntax::Aggregate},
    {"MIN", eoMIN, TSyntax::Aggregate},
    {"MINSFROMMSECS", eoMSECSMINS, TSyntax::One, dtInteger, 4},
    {"MOD", eoMOD, TSyntax::TwoComma},
    {"MSECSFROMMSECS", eoMSECSMSECS, TSyntax::One, dtInteger, 4},
    {"NULLIF", eoNULLIF, TSyntax::NullIf},
    {"OCCURS", eoOCCURS, TSyntax::Two, dtInteger, 4, "IN"},
    {"PI", eoPI, TSyntax::OptionalParens, dtFloat, 8},
    {"POS", eoPOS, TSyntax::Two, dtInteger, 4, "IN"},
    {"POSITION", eoPOS, TSyntax::Two, dtInteger, 4, "IN"},
    {"POWER", eoPOWER, TSyntax::Two, dtFloat, 8, "TO"},
    {"RADIANS", eoRADIANS, TSyntax::One, dtFloat, 8},
    {"RAND", eoRAND, TSyntax::Rand, dtFloat, 8},
    {"REPEAT", eoREPEAT, TSyntax::Two, dtString, 0, "FOR"},
    {"REPLACE", eoREPLACE, TSyntax::Replace, dtString},
    {"RIGHT", eoRIGHT, TSyntax::Two, dtString, 0, "FOR"},
    {"ROUND", eoROUND, TSyntax::Round, dtUnknown, 0, "TO"},
    {"RTRIM", eoTRIMTRAILING, TSyntax::BlankTrim, dtString},
    {"RUNSUM", eoRUNSUM, TSyntax::Aggregate},
    {"SECSFROMMSECS", eoMSECSSECS, TSyntax::One, dtInteger, 4},
    {"SIGN", eoSIGN, TSyntax::One, dtInteger, 4},
    {"SIN", eoSIN, TSyntax::One, dtFloat, 8},
    {"SQRT", eoSQRT, TSyntax::One, dtFloat, 8},
    {"STDDEV", eoSTDDEV, TSyntax::Aggregate},
    {"SUBSTRING", eoSUBSTRING, TSyntax::Substring, dtString},
    {"SUM", eoSUM, TSyntax::Aggregate},
    {"TAN", eoTAN, TSyntax::One, dtFloat, 8},
    {"TEXTOCCURS", eoTEXTOCCURS, TSyntax::TextSearch, dtWord, 0, "IN"},
    {"TEXTSEARCH", eoTEXTSEARCH, TSyntax::TextSearch, dtBoolean, 0, "IN"},
    {"TRIM", eoTRIMBOTH, TSyntax::Trim, dtString},
    {"TRUNC", eoTRUNCATE, TSyntax::Round, dtUnknown, 0, "TO"},
    {"TRUNCATE", eoTRUNCATE, TSyntax::Round, dtUnknown, 0, "TO"},
    {"UCASE", eoUPPER, TSyntax::One, dtString},
    {"UPPER", eoUPPER, TSyntax::One, dtString},
    {"YEARSFROMMSECS", eoMSECSYEARS, TSyntax::One, dtInteger, 4},
};
// FindFunction searches by halves, so a row out of order could make names unfindable; this stops
// the build instead. Two equal names would pass the check.
static_assert(std::is_sorted(std::begin(Functions), std::end(Functions),
                             [](const TFunction& A, const TFunction& B) {
                               return A.Name < B.Name;
                             }));

// Gives FindFunction the size of its buffer. It is 17 at present, from CURRENT_TIMESTAMP, and
// follows the table when a longer name is added.
constexpr std::size_t LongestFunctionName =
    std::max_element(
        std::begin(Functions), std::end(Functions),
        [](const TFunction& A, const TFunction& B) { return A.Name.size() < B.Name.size(); })
        ->Name.size();

// The built-in function of that name (any case); nil when none.
const TFunction* FindFunction(std::string_view Name) {
  // Must come before the copy: a longer name cannot match and would run past the end of the
  // buffer.
  if (Name.size() > LongestFunctionName) return nullptr;
  std::array<char, LongestFunctionName> upper;
  for (std::size_t i = 0; i < Name.size(); ++i)
    upper[i] = AnsiUpperChar(Name[i]);
  // The buffer is not zero-filled or terminated, so the view is cut to the characters just
  // written.
  const std::string_view key(upper.data(), Name.size());
  const auto found =
      std::lower_bound(std::begin(Functions), std::end(Functions), key,
                       [](const TFunction& F, std::string_view Key) { return F.Name < Key; });
  // lower_bound yields the first name that is not less than the key, which may be another name:
  // "ABX" lands on ACOS. Only an equal name counts as found.
  return found != std::end(Functions) && found->Name == key ? found : nullptr;
}

// The parts of EXTRACT, in the order of their operators from eoEXTRACTYEAR.
constexpr std::string_view ExtractParts[] = {"YEAR",      "MONTH", "WEEK",   "DAY",    "DAYOFWEEK",
                                             "DAYOFYEAR", "HOUR",  "MINUTE", "SECOND", "MSECOND"};
// Ties the number of parts to the span of the operators, ten names for eoEXTRACTYEAR to
// eoEXTRACTMSECOND. It does not see the order in between, which must be kept the same by hand in
// both lists.
static_assert(eoEXTRACTYEAR + std::size(ExtractParts) - 1 == eoEXTRACTMSECOND);

// ---- SQL type names

enum class TTypeSuffix : std::uint8_t {
  None,
  Identity,        // [ IDENTITY ]
  PrecisionScale,  // [ ( precision , scale ) ]
  Length,          // ( length )
};

// One SQL type name with what ParseDataType stores for it and what may follow it in parentheses or
// as a word.
struct TTypeName {
  std::string_view Name;
  TMORVATDataType DataType;
  // When false, SubType is ignored. VARCHAR sets sbNone on purpose, which clears an earlier
  // sub-type, whereas INTEGER with the same sbNone leaves it as it was.
  bool SetsSubType;  // the other names leave the node's sub-type as it is
  TMORVATSubType SubType;
  TTypeSuffix Suffix;
};

// In the order in which the names are tried.
constexpr TTypeName TypeNames[] = {
    {"SMALLINT", dtSmallInt, false, sbNone, TTypeSuffix::None},
    {"WORD", dtWord, false, sbNone, TTypeSuffix::None},
    {"INTEGER", dtInteger, false, sbNone, TTypeSuffix::Identity},
    {"INT", dtInteger, false, sbNone, TTypeSuffix::Identity},
    {"LARGEINT", dtLargeInt, false, sbNone, TTypeSuffix::None},
    {"AUTOINC", dtInteger, true, sbAutoInc, TTypeSuffix::None},
    {"DECIMAL", dtBCD, false, sbNone, TTypeSuffix::PrecisionScale},
    {"NUMERIC", dtBCD, false, sbNone, TTypeSuffix::PrecisionScale},
    {"FLOAT", dtFloat, false, sbNone, TTypeSuffix::PrecisionScale},
    {"MONEY", dtFloat, true, sbMoney, TTypeSuffix::None},
    {"CHARACTER", dtString, true, sbFixed, TTypeSuffix::Length},
    {"CHAR", dtString, true, sbFixed, TTypeSuffix::Length},
    {"VARCHAR", dtString, true, sbNone, TTypeSuffix::Length},
    {"WIDECHAR", dtString, true, sbWide, TTypeSuffix::Length},
    {"GUID", dtString, true, sbGUID, TTypeSuffix::None},
    {"BYTES", dtBytes, false, sbNone, TTypeSuffix::Length},
    {"BINARY", dtBytes, false, sbNone, TTypeSuffix::Length},
    {"VARBYTES", dtVarBytes, false, sbNone, TTypeSuffix::Length},
    {"VARBINARY", dtVarBytes, false, sbNone, TTypeSuffix::Length},
    {"DATE", dtDate, false, sbNone, TTypeSuffix::None},
    {"TIME", dtTime, false, sbNone, TTypeSuffix::None},
    {"TIMESTAMP", dtTimestamp, false, sbNone, TTypeSuffix::None},
    {"BOOLEAN", dtBoolean, false, sbNone, TTypeSuffix::None},
    {"BOOL", dtBoolean, false, sbNone, TTypeSuffix::None},
    {"BIT", dtBoolean, false, sbNone, TTypeSuffix::None},
    {"BLOB", dtBlob, true, sbNone, TTypeSuffix::None},
    {"LONGVARBINARY", dtBlob, true, sbNone, TTypeSuffix::None},
    {"LONGVARCHAR", dtBlob, true, sbMemo, TTypeSuffix::None},
    {"MEMO", dtBlob, true, sbMemo, TTypeSuffix::None},
    {"GRAPHIC", dtBlob, true, sbGraphic, TTypeSuffix::None},
};

// Gives each node of Copy (made by CopyExprTree from Original) the line and
// column of its original, which copying leaves out, so that an error found
// in the copy points at the text.
void CopyPositions(const TMORVATExprToken* Original, TMORVATExprToken* Copy) {
  // Walks both trees in step, so they must have the same shape. A missing child ends that branch.
  if (Original == nullptr || Copy == nullptr) return;
  Copy->SetLine(Original->Line());
  Copy->SetColumn(Original->Column());
  CopyPositions(Original->LeftExpToken(), Copy->LeftExpToken());
  CopyPositions(Original->RightExpToken(), Copy->RightExpToken());
  for (std::int32_t i = 0; i < Original->ArgumentCount(); ++i)
    CopyPositions(Original->GetArgumentExpToken(i), Copy->GetArgumentExpToken(i));
}

// The all-columns marker "*" or table.*.
bool IsAllFieldsMarker(const TMORVATExprToken& Token) {
  // ParseColumn stores "*" as the field name for table.* too and keeps the table in the alias, so
  // one test covers both forms.
  return Token.TokenType() == etFIELD && Token.FieldName() == "*";
}

}  // namespace

// A tree being built and its depth in nodes (the root counts 1).
struct TMORVATExprParser::TSubtree {
  TTreePtr Tree;
  // Stays 0 while there is no tree, as for the operand of a CASE that has none.
  std::int32_t Depth = 0;

  TMORVATExprToken* operator->() const { return Tree.get(); }
};

// Counts the primaries and sub-selects being parsed, which recurse: past
// MaxExprTreeDepth the current token is refused.
struct TMORVATExprParser::TNestingGuard {
  // The limit is checked before the count goes up: when a constructor throws, its destructor does
  // not run, so an earlier increment would never be taken back. This limit bounds recursion, as in
  // "((((a))))", which adds no nodes; NoteChildDepth bounds the tree, as in "a + b + c + ...",
  // which grows in a loop without recursing.
  explicit TNestingGuard(TMORVATExprParser& Parser) : FParser(Parser) {
    if (Parser.FNesting >= MaxExprTreeDepth) Parser.InvalidExpressionError();
    ++Parser.FNesting;
  }
  ~TNestingGuard() { --FParser.FNesting; }
  // A copy would lower FNesting a second time on its destruction.
  TNestingGuard(const TNestingGuard&) = delete;
  TNestingGuard& operator=(const TNestingGuard&) = delete;

  TMORVATExprParser& FParser;
};

// ---- Entries

template <class TParse>
auto TMORVATExprParser::Guarded(TParse Parse) -> decltype(Parse()) {
  // The parameter markers that a failing parse appended were freed with its
  // nodes: the statement's list takes them back, so that it never names a
  // freed node. Nested calls (from a sub-select) leave it to the outermost.
  auto* statement = dynamic_cast<TMORVATStatementServices*>(FOwner);
  // FEntries counts the Guarded calls in progress on this parser. Zero means that no caller
  // further out will restore the list.
  const bool outermost = FEntries == 0;
  const std::int32_t parameterCount =
      outermost && statement != nullptr ? statement->ConstantParameters().Count() : 0;
  ++FEntries;
  try {
    // FEntries must drop on both ways out, otherwise the next top-level parse would take itself
    // for a nested one and skip the restoring.
    auto result = Parse();
    --FEntries;
    return result;
  } catch (...) {
    --FEntries;
    // Unwinding has already destroyed the subtrees when this runs, so the list is cut back to its
    // length at entry. Markers from earlier successful parses stay.
    if (outermost && statement != nullptr) statement->ConstantParameters().SetCount(parameterCount);
    throw;
  }
}

TMORVATExprToken* TMORVATExprParser::Entry(TLevel Level, TMORVATParseOptions Options) {
  // The tree is released to the caller, who must free it, only after the level has returned
  // without a throw.
  return Guarded([&] { return (this->*Level)(Options).Tree.release(); });
}

// clang-format off
TMORVATExprToken* TMORVATExprParser::ParseExpression1(TMORVATParseOptions ParseOptions) { return Entry(&TMORVATExprParser::ParseOr, ParseOptions); }
// The number in the name is the level at which parsing starts: operators that bind less tightly
// are not consumed and remain as the current token. This entry stops at OR.
TMORVATExprToken* TMORVATExprParser::ParseExpression2(TMORVATParseOptions ParseOptions) { return Entry(&TMORVATExprParser::ParseAnd, ParseOptions); }
TMORVATExprToken* TMORVATExprParser::ParseExpression3(TMORVATParseOptions ParseOptions) { return Entry(&TMORVATExprParser::ParseNot, ParseOptions); }
TMORVATExprToken* TMORVATExprParser::ParseExpression4(TMORVATParseOptions ParseOptions) { return Entry(&TMORVATExprParser::ParseComparison, ParseOptions); }
// On "a + b = c" this returns a + b with "=" as the current token, which suits callers that handle
// what follows a sum themselves.
TMORVATExprToken* TMORVATExprParser::ParseExpression5(TMORVATParseOptions ParseOptions) { return Entry(&TMORVATExprParser::ParseSum, ParseOptions); }
TMORVATExprToken* TMORVATExprParser::ParseExpression6(TMORVATParseOptions ParseOptions) { return Entry(&TMORVATExprParser::ParseProduct, ParseOptions); }
TMORVATExprToken* TMORVATExprParser::ParseExpression7(TMORVATParseOptions ParseOptions) { return Entry(&TMORVATExprParser::ParseSign, ParseOptions); }
// Takes a single primary, so even a leading sign is refused unless it stands inside parentheses.
TMORVATExprToken* TMORVATExprParser::ParseExpression8(TMORVATParseOptions ParseOptions) { return Entry(&TMORVATExprParser::ParsePrimary, ParseOptions); }
// clang-format on

TMORVATExprToken* TMORVATExprParser::ParseCompleteExpression(TMORVATParseOptions ParseOptions) {
  return Guarded([&] {
    TSubtree tree = ParseOr(ParseOptions);
    // The levels simply stop at a token they cannot use. In "a b" the tree for a is complete and b
    // is left over; without this check it would be dropped silently. Being inside Guarded, a
    // refusal here also frees the tree and restores the parameter list.
    if (FToken != tkEndOfText) InvalidExpressionError();
    return tree.Tree.release();
  });
}

bool TMORVATExprParser::ParseDataTypeExpression(TMORVATExprToken& FieldToken,
                                                TMORVATParseOptions ParseOptions,
                                                bool IgnoreMissing) {
  return Guarded([&] {
    // The caller's node counts as a tree of one level, and the length, precision and scale are
    // hung below it. The node is not owned here and is not freed on failure.
    std::int32_t depth = 1;
    return ParseDataType(FieldToken, depth, ParseOptions, IgnoreMissing);
  });
}

// ---- Building nodes

TMORVATExprParser::TSubtree TMORVATExprParser::NewNode(TMORVATExprTokenType Type,
                                                       TMORVATExprOperator Operator) {
  // GetNewExpToken takes the text and position of the saved range, so a caller marks the token
  // first and creates the node before stepping past it. Otherwise the node would carry the text of
  // tokens that belong to its operand.
  TSubtree node{TTreePtr(GetNewExpToken()), 1};
  node->SetTokenType(Type);
  node->SetTokenOperator(Operator);
  return node;
}

// Depth is the longest path so far. A node of depth 1 that gets a child of depth 3 becomes 4, and
// a second child of depth 2 changes nothing. A child already at MaxExprTreeDepth would push the
// node past the limit and is refused. The limit holds down the recursion of routines that walk the
// finished tree, such as CopyPositions.
void TMORVATExprParser::NoteChildDepth(const TMORVATExprToken& Node, std::int32_t& Depth,
                                       std::int32_t ChildDepth) {
  if (ChildDepth < Depth) return;
  if (ChildDepth >= MaxExprTreeDepth) RaiseTooDeep(Node);
  Depth = ChildDepth + 1;
}

// The child is attached before its depth is checked, so when the check throws, the child belongs
// to Node and is freed with it. SetRight follows the same order.
void TMORVATExprParser::SetLeft(TSubtree& Node, TSubtree Left) {
  Node->SetLeftExpToken(Left.Tree.release());
  NoteChildDepth(*Node.Tree, Node.Depth, Left.Depth);
}

void TMORVATExprParser::SetRight(TSubtree& Node, TSubtree Right) {
  Node->SetRightExpToken(Right.Tree.release());
  NoteChildDepth(*Node.Tree, Node.Depth, Right.Depth);
}

// Node and depth come separately because ParseDataTypeExpression passes a node that belongs to its
// caller and has no TSubtree around it.
void TMORVATExprParser::SetArgument(TMORVATExprToken& Node, std::int32_t& Depth, std::int32_t Index,
                                    TSubtree Argument) {
  // Stored first (which may grow the list and fail), released after.
  Node.SetArgumentExpToken(Index, Argument.Tree.get());
  Argument.Tree.release();
  NoteChildDepth(Node, Depth, Argument.Depth);
}

// Using the present count as the index appends, so arguments end up in the order in which they are
// parsed.
void TMORVATExprParser::AddArgument(TSubtree& Node, TSubtree Argument) {
  SetArgument(*Node.Tree, Node.Depth, Node->ArgumentCount(), std::move(Argument));
}

// A binary, comparison or predicate node is never built on "*".
void TMORVATExprParser::CheckNotAllFields(const TMORVATExprToken& Left) {
  // The error is raised for the saved token, which is still the start of the operand. A caller
  // must therefore run this before it marks the operator.
  if (IsAllFieldsMarker(Left)) InvalidExpressionError(/*Saved=*/true);
}

// A binary node at the current token (its operator) with Left as its left
// operand.
TMORVATExprParser::TSubtree TMORVATExprParser::BinaryNode(TSubtree& Left,
                                                          TMORVATExprOperator Operator) {
  CheckNotAllFields(*Left.Tree);
  // The node gets the operator's text and position. The token is not advanced, so a caller may
  // still adjust the node and must call NextToken before it parses the right operand.
  MarkSaveToken();
  TSubtree node = NewNode(etBINARY, Operator);
  SetLeft(node, std::move(Left));
  return node;
}

// For the keyword FROM the message asks for "FROM or ,".
void TMORVATExprParser::ExpectKeywordOrComma(std::string_view Keyword) {
  if (!SkipKeywordOrComma(Keyword)) ExpectedExpressionError(std::string(Keyword) + " or ,");
}

bool TMORVATExprParser::SkipKeywordOrComma(std::string_view Keyword) {
  // On false nothing is consumed, which lets SUBSTRING and ROUND use this to test for an optional
  // argument.
  if (!CheckTokenSymbol(Keyword) && FToken != ',') return false;
  NextToken();
  return true;
}

// ---- Levels 1 to 7

// Operand { Keyword Operand }, left-associative.
TMORVATExprParser::TSubtree TMORVATExprParser::ParseLogical(std::string_view Keyword,
                                                            TMORVATExprOperator Operator,
                                                            TLevel Operand,
                                                            TMORVATParseOptions Options) {
  // Each finished node becomes the left operand of the next, so "a OR b OR c" gives ((a OR b) OR
  // c). The loop adds one level of depth for each operator and does not recurse.
  TSubtree left = (this->*Operand)(Options);
  while (CheckTokenSymbol(Keyword)) {
    TSubtree node = BinaryNode(left, Operator);
    node->SetDataType(dtBoolean);
    NextToken();
    // "*" may only stand alone as a whole expression. A right operand loses the permission here
    // and is refused in ParsePrimary; a left operand is caught by BinaryNode.
    SetRight(node, (this->*Operand)(Options.Without(pmAllowAllFields)));
    left = std::move(node);
  }
  return left;
}

TMORVATExprParser::TSubtree TMORVATExprParser::ParseOr(TMORVATParseOptions Options) {
  // Operands come from the AND level, so AND binds tighter: "a OR b AND c" is a OR (b AND c).
  return ParseLogical("OR", eoOR, &TMORVATExprParser::ParseAnd, Options);
}

TMORVATExprParser::TSubtree TMORVATExprParser::ParseAnd(TMORVATParseOptions Options) {
  return ParseLogical("AND", eoAND, &TMORVATExprParser::ParseNot, Options);
}

TMORVATExprParser::TSubtree TMORVATExprParser::ParseNot(TMORVATParseOptions Options) {
  if (!CheckTokenSymbol("NOT")) return ParseComparison(Options);
  MarkSaveToken();
  TSubtree node = NewNode(etUNARY, eoNOT);
  node->SetDataType(dtBoolean);
  NextToken();
  // The operand is a whole comparison, so "NOT a = b" means NOT (a = b).
  SetLeft(node, ParseComparison(Options.Without(pmAllowAllFields)));
  return node;
}

TMORVATExprParser::TSubtree TMORVATExprParser::ParseComparison(TMORVATParseOptions Options) {
  TSubtree left = ParseSum(Options);
  // Words such as LIKE, IN and IS arrive as plain identifiers. ParsePredicate sorts them out and
  // hands the operand back when the word is not its own.
  if (FToken == tkIdentifier) return ParsePredicate(std::move(left), Options);
  if (FToken != '=' && FToken != '<' && FToken != '>') return left;

  // "<" and ">" pair with a following ">", "<" or "=", also across blanks.
  const char first = FToken;
  // eoEQ is final for "=" and provisional for "<" and ">", whose meaning depends on the next
  // token. The node is made now, while the operator is still current.
  TSubtree node = BinaryNode(left, eoEQ);
  node->SetDataType(dtBoolean);
  NextToken();
  if (first != '=') {
    const bool less = first == '<';
    // Both "<>" and "><" become eoNE, and the literal is set to "<>" for either. The tokenizer
    // gives single characters, which is why the pairing happens here.
    if (FToken == (less ? '>' : '<')) {
      node->SetTokenOperator(eoNE);
      node->SetTokenLiteral("<>");
      NextToken();
    } else if (FToken == '=') {
      node->SetTokenOperator(less ? eoLE : eoGE);
      node->SetTokenLiteral(less ? "<=" : ">=");
      NextToken();
    } else {
      node->SetTokenOperator(less ? eoLT : eoGT);
    }
  }
  // There is no loop, so "a = b = c" ends after a = b and leaves the second "=" for the caller,
  // where ParseCompleteExpression refuses it.
  SetRight(node, ParseSum(Options.Without(pmAllowAllFields)));
  return node;
}

// After a left operand at level 4: [NOT] BETWEEN, [NOT] LIKE, [NOT] IN,
// IS [NOT] NULL; any other identifier ends the level.
TMORVATExprParser::TSubtree TMORVATExprParser::ParsePredicate(TSubtree Left,
                                                              TMORVATParseOptions Options) {
  const bool extended = Options.Contains(pmAllowExtPredicates);
  const TMORVATParseOptions rightOptions = Options.Without(pmAllowAllFields);

  if (CheckTokenSymbol("IS")) {
    CheckNotAllFields(*Left.Tree);
    // Marked at IS and not moved until the node exists, so the node's text covers the whole "IS
    // NULL" or "IS NOT NULL".
    MarkSaveToken();
    NextToken();
    // The test is stored as a comparison with a null constant: eoEQ for IS NULL, eoNE for IS NOT
    // NULL.
    TMORVATExprOperator op = eoEQ;
    if (CheckTokenSymbol("NOT")) {
      NextToken();
      if (!CheckTokenSymbol("NULL")) ExpectedExpressionError("NULL");
      op = eoNE;
    } else if (!CheckTokenSymbol("NULL")) {
      ExpectedExpressionError("NULL or NOT");
    }
    // Checked after NULL was read, so the error quotes the complete predicate from the saved token
    // on.
    if (!extended) InvalidExpressionError(/*Saved=*/true);
    TSubtree node = NewNode(etBINARY, op);
    node->SetDataType(dtBoolean);
    TSubtree null = NewNode(etCONST, eoNOTDEFINED);
    // The new node would otherwise carry the predicate's own words as its text.
    null->SetTokenLiteral({});
    null->SetIsNull(true);
    NextToken();
    SetLeft(node, std::move(Left));
    SetRight(node, std::move(null));
    return node;
  }

  // Matches the current token without consuming it, and sets Op only when it returns true.
  auto predicate = [this](bool Negated, TMORVATExprOperator& Op) {
    if (CheckTokenSymbol("BETWEEN"))
      Op = Negated ? eoNOTBETWEEN : eoBETWEEN;
    else if (CheckTokenSymbol("LIKE"))
      Op = Negated ? eoNOTLIKE : eoLIKE;
    else if (CheckTokenSymbol("IN"))
      Op = Negated ? eoNOTIN : eoIN;
    else
      return false;
    return true;
  };
  TMORVATExprOperator op = eoNOTDEFINED;
  const bool negated = CheckTokenSymbol("NOT");
  // The word belongs to an outer level, for example AND, THEN or FROM. Nothing has been marked or
  // consumed yet.
  if (!negated && !predicate(false, op)) return Left;
  CheckNotAllFields(*Left.Tree);
  MarkSaveToken();
  if (negated) {
    NextToken();
    // After a consumed NOT there is no way back to the caller, so another word is an error.
    if (!predicate(true, op)) ExpectedExpressionError("expression");
  }
  // With NOT the error starts at the saved token and quotes both words, such as "NOT LIKE";
  // without it the current token is the whole predicate.
  if (!extended) InvalidExpressionError(/*Saved=*/negated);
  TSubtree node = NewNode(etEXTBINARY, op);
  node->SetDataType(dtBoolean);
  NextToken();
  // Left becomes argument 0, and the values after the keyword follow: the two bounds of BETWEEN
  // are 1 and 2, the pattern of LIKE is 1 and its ESCAPE is 2, the items of IN start at 1.
  AddArgument(node, std::move(Left));
  switch (op) {
    case eoBETWEEN:
    case eoNOTBETWEEN:
      // The bounds are sums because a sum stops at AND. In "a BETWEEN 1 AND 2 AND b" the first AND
      // separates the bounds and the second is left to ParseAnd.
      AddArgument(node, ParseSum(rightOptions));
      ErrorIfNotSymbol("AND");
      NextToken();
      AddArgument(node, ParseSum(rightOptions));
      break;
    case eoLIKE:
    case eoNOTLIKE:
      AddArgument(node, ParseSum(rightOptions));
      if (CheckTokenSymbol("ESCAPE")) {
        NextToken();
        AddArgument(node, ParsePrimary(rightOptions));
      }
      break;
    default:
      ErrorIfNotSkipToken('(');
      if (CheckTokenSymbol("SELECT")) {
        // The operator was chosen before the parenthesis was read, so it is corrected once SELECT
        // shows that this is not a list of values.
        node->SetTokenOperator(negated ? eoNOTSUBIN : eoSUBIN);
        ParseSubSelect(node, Options);
      } else {
        // At least one item is needed: for "IN ()" the sum meets ")" and ParsePrimary raises the
        // error.
        do {
          AddArgument(node, ParseSum(rightOptions));
        } while (SkipToken(','));
      }
      ErrorIfNotSkipToken(')');
      break;
  }
  return node;
}

// IN (SELECT ...: the SQL engine parses the SELECT on this parser, as a new
// query of the statement attached to the query being parsed, which becomes
// the object context meanwhile. The sub-select node, a column node whose
// SourceObject is that query, becomes argument 1 of the IN node.
void TMORVATExprParser::ParseSubSelect(TSubtree& Node, TMORVATParseOptions Options) {
  // dynamic_cast gives null for a null pointer as well as for an object without these services. A
  // parser without an owner therefore refuses sub-selects.
  auto* statement = dynamic_cast<TMORVATStatementServices*>(FOwner);
  auto* parent = dynamic_cast<TMORVATQueryServices*>(FObjectContext);
  if (!Options.Contains(pmAllowSubSelects) || statement == nullptr || parent == nullptr)
    InvalidExpressionError();
  // ParseQuery runs on this same parser and may meet another IN (SELECT, so the sub-select counts
  // towards the nesting limit just as a primary does.
  TNestingGuard nesting(*this);
  // The node must be created before ParseQuery runs, because the inner query moves the saved
  // token. For now it holds the position and text of SELECT alone.
  MarkSaveToken();
  TSubtree subSelect = NewNode(etFIELD, eoNOTDEFINED);
  std::unique_ptr<TMORVATQueryServices> created = statement->CreateQueryManager();
  TMORVATQueryServices* query = created.get();
  subSelect->SetSourceObject(query);
  // The parent takes ownership before the parsing starts, which is why the raw pointer was kept. A
  // sub-select that throws thus still has an owner.
  parent->AddSubQuery(std::move(created));
  query->SetWantLiveResult(true);
  query->SetSubSelectType(stSubSelect);
  {
    // The sub-select marks its own statement and expression: the outer ones
    // come back with the object context, also when the sub-select fails.
    struct TRestore {
      TMORVATExprParser& Parser;
      TMORVATBaseObject* Context;
      const char* StatementPtr;
      const char* ExpressionPtr;
      // Runs on normal exit and on a throw alike. Without it, the outer query's statement text
      // would begin at the inner SELECT, and the object context would still be the inner query.
      ~TRestore() {
        Parser.FObjectContext = Context;
        Parser.FStatementPtr = StatementPtr;
        Parser.FExpressionPtr = ExpressionPtr;
      }
    } restore{*this, FObjectContext, FStatementPtr, FExpressionPtr};
    // Makes the new query the parent for a sub-select nested one level further in.
    FObjectContext = query;
    query->ParseQuery(parent);
  }
  // Replaces the bare SELECT with the full text, which is known only after ParseQuery.
  subSelect->SetTokenLiteral(query->StatementText());
  AddArgument(Node, std::move(subSelect));
}

TMORVATExprParser::TSubtree TMORVATExprParser::ParseSum(TMORVATParseOptions Options) {
  // Multiplication is read first and so binds tighter. The loop below keeps equal operators left
  // to right: "10 - 4 - 3" is (10 - 4) - 3 = 3.
  TSubtree left = ParseProduct(Options);
  for (;;) {
    TMORVATExprOperator op;
    if (FToken == '+' || FToken == '|')
      op = eoADD;
    else if (FToken == '-')
      op = eoSUB;
    else
      return left;
    // Noted now because the token moves on below. Concatenation comes in as two "|" tokens; it
    // shares eoADD with "+", and only the node's text tells the two apart. A single "|" is an
    // error.
    const bool concat = FToken == '|';
    TSubtree node = BinaryNode(left, op);
    if (concat) {
      NextToken();
      ErrorIfNotToken('|');
      node->SetTokenLiteral("||");
    }
    // The result type is taken from the left operand alone; the right one has not been read yet.
    node->SetDataType(node->LeftExpToken()->DataType());
    NextToken();
    SetRight(node, ParseProduct(Options.Without(pmAllowAllFields)));
    left = std::move(node);
  }
}

TMORVATExprParser::TSubtree TMORVATExprParser::ParseProduct(TMORVATParseOptions Options) {
  TSubtree left = ParseSign(Options);
  for (;;) {
    // MOD is an operator only here, after a left operand. At the start of a primary the same word
    // is the function, so both "a MOD b" and "MOD(a, b)" are accepted.
    TMORVATExprOperator op;
    if (FToken == '*')
      op = eoMUL;
    else if (FToken == '/')
      op = eoDIV;
    else if (CheckTokenSymbol("MOD"))
      op = eoMOD;
    else
      return left;
    TSubtree node = BinaryNode(left, op);
    node->SetDataType(node->LeftExpToken()->DataType());
    NextToken();
    SetRight(node, ParseSign(Options.Without(pmAllowAllFields)));
    left = std::move(node);
  }
}

TMORVATExprParser::TSubtree TMORVATExprParser::ParseSign(TMORVATParseOptions Options) {
  // The operand is a primary, so a sign binds tighter than "*": "-a * b" is (-a) * b. A second
  // sign directly after the first is refused by ParsePrimary.
  if (FToken != '+' && FToken != '-') return ParsePrimary(Options);
  MarkSaveToken();
  TSubtree node = NewNode(etUNARY, FToken == '-' ? eoMINUS : eoPLUS);
  NextToken();
  TSubtree operand = ParsePrimary(Options);
  // The text becomes sign plus operand, "-5" for a minus before 5. The number itself stays
  // positive below the eoMINUS node, so "-2147483648" is a minus over 2147483648, which no longer
  // fits 32 bits and has type dtLargeInt.
  node->SetTokenLiteral(node->TokenLiteral() + operand->TokenLiteral());
  node->SetDataType(operand->DataType());
  SetLeft(node, std::move(operand));
  return node;
}

// ---- Level 8

TMORVATExprParser::TSubtree TMORVATExprParser::ParsePrimary(TMORVATParseOptions Options) {
  // Each parenthesis, function call and CASE passes through here on its way down, so guarding this
  // level bounds the recursion of the grammar.
  TNestingGuard nesting(*this);
  // The nodes created by the routines below take their text and position from this mark.
  MarkSaveToken();
  switch (FToken) {
    case tkIdentifier:
      return ParseIdentifier(Options);
    case tkBracketedName:
    case tkQuotedName:
      return ParseColumn(Options);
    case tkString:
    case tkCharCode:
    case tkInteger:
    case tkReal:
      return ParseConstant();
    case '(': {
      NextToken();
      // Parentheses restart at the lowest precedence and leave no node of their own, so only the
      // nesting count grows. "(*)" is refused because the permission for "*" is taken away.
      TSubtree inner = ParseOr(Options.Without(pmAllowAllFields));
      ErrorIfNotSkipToken(')');
      return inner;
    }
    case '*': {
      // At this place "*" is a field marker. As multiplication it is consumed in ParseProduct
      // before a primary is asked for.
      if (!Options.Contains(pmAllowAllFields)) InvalidExpressionError();
      TSubtree node = NewNode(etFIELD, eoNOTDEFINED);
      node->SetFieldName("*");
      NextToken();
      return node;
    }
    case '?': {
      if (!Options.Contains(pmAllowParameters)) InvalidExpressionError();
      TSubtree node = NewNode(etCONST, eoNOTDEFINED);
      node->SetIsParameter(true);
      // The marker is null and has no type at this stage.
      node->SetIsNull(true);
      // Numbered in the order they appear in the statement's text.
      if (auto* statement = dynamic_cast<TMORVATStatementServices*>(FOwner))
        statement->AddConstantParameter(*node.Tree);
      NextToken();
      return node;
    }
    default:
      // Also the way out at the end of the text, for instance after "a +". The call throws, so no
      // path leaves the function without a result.
      ExpectedExpressionError("expression");
  }
}

// A function name always means the function (such a column is written in
// brackets or quotes); then TRUE, FALSE, NULL, a custom function, a column.
TMORVATExprParser::TSubtree TMORVATExprParser::ParseIdentifier(TMORVATParseOptions Options) {
  // A view of the raw characters of the token, which for a plain identifier are the name itself.
  // Bracketed and quoted names go to ParseColumn directly and never reach the function lookup.
  const std::string_view name(FTokenPtr, FPtr - FTokenPtr);
  if (const TFunction* function = FindFunction(name)) {
    const TMORVATParseOptions arguments = Options.Without(pmAllowAllFields);
    // CASE has no parentheses and CAST ends in a type name, so neither fits ParseFunction; their
    // table rows only let the name be recognized.
    if (function->Syntax == TSyntax::Case) return ParseCase(arguments);
    if (function->Syntax == TSyntax::Cast) return ParseCast(arguments);
    if (function->Syntax == TSyntax::Aggregate && !Options.Contains(pmAllowAggregates))
      InvalidExpressionError();
    // Handed over as a row number, since TFunction is local to this file. Options go on with "*"
    // still allowed if it was, and ParseFunction decides which arguments may use it.
    return ParseFunction(function - std::begin(Functions), Options);
  }
  const bool isTrue = AnsiSameText(name, "TRUE");
  if (isTrue || AnsiSameText(name, "FALSE")) {
    TSubtree node = NewNode(etCONST, eoNOTDEFINED);
    node->SetDataType(dtBoolean);
    // A boolean is held in two bytes, 1 or 0, lowest byte first.
    node->SetDataSize(2);
    StoreLE<std::int16_t>(node->Value(), isTrue ? 1 : 0);
    NextToken();
    return node;
  }
  if (AnsiSameText(name, "NULL")) {
    TSubtree node = NewNode(etCONST, eoNOTDEFINED);
    node->SetIsNull(true);
    NextToken();
    return node;
  }
  // Looked up after the built-in names and the three literals, so a custom function with one of
  // those names is not reached from here.
  if (const TMORVATFunctionDefinition* definition =
          GetEngineManager().GetFunctionDefinitionByName(name))
    return ParseCustomFunction(*definition, Options);
  // EXISTS (SELECT ...) would otherwise read as a column named EXISTS
  // followed by a stray "(": correlated and EXISTS sub-selects are refused
  // plainly instead.
  if (AnsiSameText(name, "EXISTS")) {
    // Looks ahead in the text without NextToken, so that EXISTS is still the current token if it
    // turns out to be a column name. A zero byte is none of the blanks and ends the scan.
    const char* next = FPtr;
    while (*next == ' ' || *next == '\t' || *next == '\r' || *next == '\n')
      ++next;
    if (*next == '(') NotSupportedError("EXISTS (SELECT ...)");
  }
  return ParseColumn(Options);
}

TMORVATExprParser::TSubtree TMORVATExprParser::ParseColumn(TMORVATParseOptions Options) {
  TSubtree node = NewNode(etFIELD, eoNOTDEFINED);
  // Kept as a copy because it is not yet known whether this is the column or its table; that shows
  // only at the dot.
  const std::string name = TokenAsString();
  node->SetFieldName(Trim(name));
  NextToken();
  if (FToken != '.') return node;
  if (!Options.Contains(pmAllowTableQualifier)) InvalidExpressionError();
  NextToken();
  // The part after the dot may also be bracketed or quoted, as in t.[My Field]. It replaces the
  // field name stored above.
  if (TokenIsSymbol()) {
    node->SetFieldName(Trim(TokenAsString()));
  } else if (FToken == '*') {
    if (!Options.Contains(pmAllowAllFields)) InvalidExpressionError();
    node->SetFieldName("*");
  } else {
    ExpectedExpressionError("identifier");
  }
  // Must precede NextToken: the saved range then ends at the current token and gives "t.Name",
  // where the node so far had only "t".
  node->SetTokenLiteral(SaveTokenLiteralString());
  node->SetSourceAlias(ExtractFileNameNoExt(name, GetEngineManager().DataExtension()));
  NextToken();
  return node;
}

TMORVATExprParser::TSubtree TMORVATExprParser::ParseConstant() {
  TSubtree node = NewNode(etCONST, eoNOTDEFINED);
  // The value is read straight from the text between here and FPtr, so no branch may call
  // NextToken; that is done once at the end.
  const char* digits = FTokenPtr;
  switch (FToken) {
    case tkString: {
      const std::string value = TokenAsString();
      node->SetDataType(dtString);
      // One byte more than the characters, for the closing zero: 'abc' has size 4. Each branch
      // sets the size before it writes to Value().
      node->SetDataSize(static_cast<std::int32_t>(value.size()) + 1);
      if (value.empty()) {
        // An empty literal '' is marked as null, and no bytes are stored for it.
        node->SetIsNull(true);
      } else {
        std::memcpy(node->Value(), value.data(), value.size());
        node->Value()[value.size()] = 0;
      }
      break;
    }
    case tkCharCode: {
      // "#" and a character number from 0 to 255; no digits, or a number
      // beyond, is refused here (never left to an integer conversion).
      std::int32_t code = 0;
      ++digits;
      if (digits == FPtr) ExpectedExpressionError("character constant");
      // Stops as soon as the number passes 255, so code is at most 2559 and cannot overflow
      // however many digits follow. "#65" goes 6, 65 and is stored; "#256" goes 2, 25, 256 and is
      // refused.
      for (; digits != FPtr && code <= 255; ++digits)
        code = code * 10 + (*digits - '0');
      if (code > 255) ExpectedExpressionError("character constant");
      node->SetDataType(dtString);
      node->SetDataSize(2);
      node->Value()[0] = static_cast<std::uint8_t>(code);
      node->Value()[1] = 0;
      break;
    }
    case tkInteger: {
      std::int32_t value32;
      std::int64_t value64;
      // from_chars reports an error when the number does not fit, and the next larger type is
      // tried: 2147483647 is a dtInteger, 2147483648 a dtLargeInt, and 9223372036854775808 goes on
      // to the floating-point branch.
      if (std::from_chars(digits, FPtr, value32).ec == std::errc()) {
        node->SetDataType(dtInteger);
        node->SetDataSize(4);
        StoreLE<std::int32_t>(node->Value(), value32);
        break;
      }
      if (std::from_chars(digits, FPtr, value64).ec == std::errc()) {
        node->SetDataType(dtLargeInt);
        node->SetDataSize(8);
        StoreLE<std::int64_t>(node->Value(), value64);
        break;
      }
      [[fallthrough]];
    }
    default: {
      double value;
      // The tokenizer passes texts such as "1.2.3" as one real, so the conversion can still fail.
      // Its exception is turned into a parser error with line and column; that call throws, so
      // value is not read unset.
      try {
        value = EngineStrToFloat(std::string_view(digits, FPtr - digits));
      } catch (const rtl::Exception&) {
        ExpectedExpressionError("numeric expression");
      }
      node->SetDataType(dtFloat);
      node->SetDataSize(8);
      StoreLE<double>(node->Value(), value);
      break;
    }
  }
  NextToken();
  return node;
}

// ---- Functions

TMORVATExprParser::TSubtree TMORVATExprParser::ParseFunction(std::ptrdiff_t Function,
                                                             TMORVATParseOptions Options) {
  const TFunction& function = Functions[Function];
  const TMORVATParseOptions arguments = Options.Without(pmAllowAllFields);
  TSubtree node = NewNode(etFUNC, function.Operator);
  // Functions without a preset, such as ABS or SUM, keep whatever type the new node came with.
  if (function.DataType != dtUnknown) node->SetDataType(function.DataType);
  if (function.DataSize != 0) node->SetDataSize(function.DataSize);
  NextToken();

  // The three helpers differ in how much they take: a sum stops before comparison words, an
  // expression takes in comparisons, AND and OR, and a primary is a single item. Each appends to
  // the node, so the order of calls is the order of arguments.
  auto sum = [&] { AddArgument(node, ParseSum(arguments)); };
  auto expression = [&](TMORVATParseOptions ExpressionOptions) {
    AddArgument(node, ParseOr(ExpressionOptions));
  };
  auto primary = [&] { AddArgument(node, ParsePrimary(arguments)); };

  // The forms that may stand without parentheses are dealt with first and return; the rest need
  // the "(" checked below.
  switch (function.Syntax) {
    case TSyntax::OptionalParens:
      if (SkipToken('(')) ErrorIfNotSkipToken(')');
      return node;
    case TSyntax::Rand:
      if (SkipToken('(')) {
        if (FToken != ')') {
          // RANGE is an optional word that leaves no trace in the node: RAND(RANGE 10) and
          // RAND(10) build the same tree.
          if (CheckTokenSymbol("RANGE")) NextToken();
          sum();
        }
        ErrorIfNotSkipToken(')');
      }
      return node;
    default:
      break;
  }

  ErrorIfNotSkipToken('(');
  switch (function.Syntax) {
    case TSyntax::Aggregate:
      // COUNT(*) counts rows.
      AddArgument(node, ParseSum(function.Operator == eoCOUNT ? Options.With(pmAllowAllFields)
                                                              : arguments));
      // Only LIST may have a second argument. After another aggregate a comma fails the check for
      // ")" at the end.
      if (function.Operator == eoLIST && SkipToken(',')) sum();
      break;
    case TSyntax::One:
      sum();
      break;
    case TSyntax::Two:
      // The arguments must be sums. In "POS('a' IN b)" a full expression would take IN for the
      // predicate and leave no separator; a sum stops in front of it.
      sum();
      ExpectKeywordOrComma(function.Keyword);
      sum();
      break;
    case TSyntax::TwoComma:
      sum();
      ErrorIfNotSkipToken(',');
      sum();
      break;
    case TSyntax::Substring:
      sum();
      ExpectKeywordOrComma("FROM");
      sum();
      // The length is optional: SUBSTRING(s FROM 2 FOR 3) and SUBSTRING(s, 2, 3) give three
      // arguments, SUBSTRING(s, 2) gives two.
      if (SkipKeywordOrComma("FOR")) sum();
      break;
    case TSyntax::Replace:
      sum();
      ExpectKeywordOrComma("WITH");
      sum();
      ExpectKeywordOrComma("IN");
      sum();
      break;
    case TSyntax::Trim:
      // For BOTH the operator preset by the table already fits, so that word is only checked.
      if (CheckTokenSymbol("LEADING"))
        node->SetTokenOperator(eoTRIMLEADING);
      else if (CheckTokenSymbol("TRAILING"))
        node->SetTokenOperator(eoTRIMTRAILING);
      else if (!CheckTokenSymbol("BOTH"))
        ExpectedExpressionError("LEADING, TRAILING, or BOTH");
      NextToken();
      primary();
      ExpectKeywordOrComma("FROM");
      sum();
      break;
    case TSyntax::BlankTrim: {
      // Builds the same two arguments as TRIM does, the character first and the text second:
      // LTRIM(x) has the tree of TRIM(LEADING ' ' FROM x).
      TSubtree blank = NewNode(etCONST, eoNOTDEFINED);
      blank->SetTokenLiteral(" ");
      blank->SetDataType(dtString);
      // One blank and the closing zero, as for a string constant read from the text.
      blank->SetDataSize(2);
      blank->Value()[0] = ' ';
      blank->Value()[1] = 0;
      AddArgument(node, std::move(blank));
      sum();
      break;
    }
    case TSyntax::Extract: {
      // CheckTokenSymbol compares whole words, so DAY does not match DAYOFWEEK and the order of
      // the list matters only for the operator computed below.
      const auto* part =
          std::find_if(std::begin(ExtractParts), std::end(ExtractParts),
                       [this](std::string_view Part) { return CheckTokenSymbol(Part); });
      if (part == std::end(ExtractParts))
        ExpectedExpressionError(
            "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND");
      // The place in the list is the distance from eoEXTRACTYEAR: MONTH has index 1 and gives
      // eoEXTRACTYEAR + 1. The error above has already ruled out an index past the end.
      node->SetTokenOperator(
          static_cast<TMORVATExprOperator>(eoEXTRACTYEAR + (part - std::begin(ExtractParts))));
      NextToken();
      ExpectKeywordOrComma("FROM");
      sum();
      break;
    }
    case TSyntax::Round:
      sum();
      // ROUND(x), ROUND(x TO 2) and ROUND(x, 2) are all accepted. The digits are a primary, so a
      // signed number has to be put in parentheses.
      if (SkipKeywordOrComma(function.Keyword)) primary();
      break;
    case TSyntax::Choice: {
      // IF's parts may hold predicates even where the caller allows none.
      const TMORVATParseOptions parts =
          function.Operator == eoIF ? Options.With(pmAllowExtPredicates) : arguments;
      // Each part is a whole expression and ends by itself at THEN, ELSE or a comma, since none of
      // the levels consumes these.
      expression(parts);
      ExpectKeywordOrComma("THEN");
      expression(parts);
      ExpectKeywordOrComma("ELSE");
      expression(parts);
      break;
    }
    case TSyntax::NullIf:
      expression(arguments);
      if (!SkipToken(',')) ExpectedExpressionError(",");
      expression(arguments);
      break;
    case TSyntax::Coalesce:
      // One argument is enough; an empty list fails in the first expression.
      do {
        expression(arguments);
      } while (SkipToken(','));
      break;
    case TSyntax::TextSearch:
      sum();
      ExpectKeywordOrComma(function.Keyword);
      primary();
      break;
    case TSyntax::OnePrimary:
      primary();
      break;
    // Holds the forms that were handled above or by ParseCase and ParseCast.
    default:
      break;
  }
  ErrorIfNotSkipToken(')');
  return node;
}

TMORVATExprParser::TSubtree TMORVATExprParser::ParseCustomFunction(
    const TMORVATFunctionDefinition& Definition, TMORVATParseOptions Options) {
  TSubtree node = NewNode(etFUNC, eoCUSTOMFUNC);
  node->SetDataType(Definition.ResultType);
  node->SetSubType(Definition.ResultSubType);
  // The definition gives no size to the node here; it is worked out from the result type and
  // sub-type.
  node->SetDataSize(GetExprDataSize(Definition.ResultType, Definition.ResultSubType));
  NextToken();
  ErrorIfNotSkipToken('(');
  // Reads exactly ParamCount arguments. One too few fails at the comma, one too many at the ")",
  // and a function without parameters still needs "()".
  for (std::int32_t i = 0; i < Definition.ParamCount; ++i) {
    if (i > 0) ErrorIfNotSkipToken(',');
    AddArgument(node, ParseOr(Options.Without(pmAllowAllFields)));
  }
  ErrorIfNotSkipToken(')');
  return node;
}

// CASE [operand] WHEN v THEN r ... [ELSE r] END: argument 0 holds the
// conditions (with an operand, operand = v, each on its own copy of the
// operand), argument 1 the results, the ELSE result (or NULL) last.
TMORVATExprParser::TSubtree TMORVATExprParser::ParseCase(TMORVATParseOptions Options) {
  TSubtree node = NewNode(etFUNC, eoCASE);
  // All three nodes are created while CASE is the current token, so each takes its text and
  // position from there.
  TSubtree conditions = NewNode(etFUNC, eoCASEOPTION);
  TSubtree results = NewNode(etFUNC, eoCASERESULT);
  NextToken();
  TSubtree operand;
  // The operand is copied into every condition and freed after END: a
  // parameter marker in it would stay in the statement's list as a freed
  // node, and its copies would never receive the value, so it is refused.
  if (!CheckTokenSymbol("WHEN")) operand = ParseOr(Options.Without(pmAllowParameters));
  // At least one WHEN is required, with or without an operand.
  ErrorIfNotSymbol("WHEN");
  while (CheckTokenSymbol("WHEN")) {
    // Gives a comparison built for this branch the position of its WHEN.
    MarkSaveToken();
    if (operand.Tree != nullptr) {
      TSubtree condition = NewNode(etBINARY, eoEQ);
      condition->SetTokenLiteral("=");
      condition->SetDataType(dtBoolean);
      // Each condition owns its left side, so the operand cannot be shared. The copy has the same
      // shape and therefore the same depth.
      TSubtree copy{TTreePtr(CopyExprTree(operand.Tree.get())), operand.Depth};
      CopyPositions(operand.Tree.get(), copy.Tree.get());
      SetLeft(condition, std::move(copy));
      NextToken();
      SetRight(condition, ParseOr(Options));
      AddArgument(conditions, std::move(condition));
    } else {
      NextToken();
      AddArgument(conditions, ParseOr(Options));
    }
    ErrorIfNotSymbol("THEN");
    NextToken();
    // Condition and result are appended in pairs and share an index. CASE x WHEN 1 THEN 'a' WHEN 2
    // THEN 'b' END gives the conditions x = 1 and x = 2 and the results 'a', 'b' and a final null.
    AddArgument(results, ParseOr(Options));
  }
  if (CheckTokenSymbol("ELSE")) {
    NextToken();
    AddArgument(results, ParseOr(Options));
  } else {
    // Places the implied null at the current token, normally END, so that it does not keep the
    // position of an earlier token.
    MarkSaveToken();
    TSubtree null = NewNode(etCONST, eoNOTDEFINED);
    null->SetTokenLiteral("NULL");
    null->SetIsNull(true);
    AddArgument(results, std::move(null));
  }
  ErrorIfNotSymbol("END");
  NextToken();
  // Attached last: both lists know their full depth by now, and AddArgument checks it against the
  // limit.
  AddArgument(node, std::move(conditions));
  AddArgument(node, std::move(results));
  return node;
}

// CAST ( expr AS|, type ): the type goes into the CAST node itself.
TMORVATExprParser::TSubtree TMORVATExprParser::ParseCast(TMORVATParseOptions Options) {
  TSubtree node = NewNode(etFUNC, eoCAST);
  NextToken();
  ErrorIfNotSkipToken('(');
  AddArgument(node, ParseOr(Options));
  ExpectKeywordOrComma("AS");
  // The value is already argument 0, which leaves 1 and 2 for the length or the precision and
  // scale.
  ParseDataType(*node.Tree, node.Depth, Options, /*IgnoreMissing=*/false);
  ErrorIfNotSkipToken(')');
  return node;
}

bool TMORVATExprParser::ParseDataType(TMORVATExprToken& Node, std::int32_t& Depth,
                                      TMORVATParseOptions Options, bool IgnoreMissing) {
  // Only a plain identifier that matches a name as a whole counts, so INT does not match INTEGER.
  const auto* type = std::find_if(std::begin(TypeNames), std::end(TypeNames),
                                  [this](const TTypeName& T) { return CheckTokenSymbol(T.Name); });
  if (type == std::end(TypeNames)) {
    // The token is not consumed and the node is unchanged, so the caller can go on as if no type
    // had been asked for.
    if (IgnoreMissing) return false;
    ExpectedExpressionError("SQL data type");
  }
  Node.SetDataType(type->DataType);
  if (type->SetsSubType) Node.SetSubType(type->SubType);
  NextToken();
  const TMORVATParseOptions values = Options.Without(pmAllowAllFields);
  switch (type->Suffix) {
    case TTypeSuffix::None:
      break;
    case TTypeSuffix::Identity:
      if (CheckTokenSymbol("IDENTITY")) {
        // INTEGER IDENTITY ends up with the same type and sub-type as AUTOINC.
        Node.SetSubType(sbAutoInc);
        NextToken();
      }
      break;
    case TTypeSuffix::Length:
      ErrorIfNotSkipToken('(');
      // The place is fixed at 1 rather than appended, whether or not the node has an argument 0.
      // The length is required: VARCHAR without "(" is refused.
      SetArgument(Node, Depth, 1, ParsePrimary(values));
      ErrorIfNotSkipToken(')');
      break;
    case TTypeSuffix::PrecisionScale:
      // The parentheses are optional, but inside them both values are needed: DECIMAL and
      // DECIMAL(10, 2) are accepted, DECIMAL(10) fails at the missing comma.
      if (SkipToken('(')) {
        SetArgument(Node, Depth, 1, ParsePrimary(values));
        ErrorIfNotSkipToken(',');
        SetArgument(Node, Depth, 2, ParsePrimary(values));
        ErrorIfNotSkipToken(')');
      }
      break;
  }
  return true;
}

}  // namespace morvat
