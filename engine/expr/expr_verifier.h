#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "engine/base/base_object.h"
#include "engine/base/data_types.h"
#include "engine/base/error_codes.h"
#include "engine/expr/expr_token.h"

namespace morvat {

// A set of one-byte codes (data types, sub-types or node kinds): 256 bits,
// bit n for code n.
class TMORVATByteSet {
 public:
  constexpr TMORVATByteSet() = default;
  constexpr TMORVATByteSet(std::initializer_list<std::uint8_t> Members) {
    for (const std::uint8_t member : Members)
      Include(member);
  }

  constexpr void Include(std::uint8_t Member) {
    FBits[Member >> 6] |= std::uint64_t{1} << (Member & 63u);
  }
  constexpr bool Contains(std::uint8_t Member) const {
    return ((FBits[Member >> 6] >> (Member & 63u)) & 1u) != 0;
  }

  friend constexpr TMORVATByteSet operator|(TMORVATByteSet A, const TMORVATByteSet& B) {
    for (std::size_t i = 0; i < A.FBits.size(); ++i)
      A.FBits[i] |= B.FBits[i];
    return A;
  }
  friend constexpr TMORVATByteSet operator-(TMORVATByteSet A, const TMORVATByteSet& B) {
    for (std::size_t i = 0; i < A.FBits.size(); ++i)
      A.FBits[i] &= ~B.FBits[i];
    return A;
  }
  friend constexpr bool operator==(const TMORVATByteSet&, const TMORVATByteSet&) = default;

 private:
  std::array<std::uint64_t, 4> FBits{};
};
static_assert(sizeof(TMORVATByteSet) == 32);

using TMORVATDataTypeSet = TMORVATByteSet;
using TMORVATSubTypeSet = TMORVATByteSet;
using TMORVATExprTokenTypeSet = TMORVATByteSet;

// The type groups that the checks are made of. No group holds the wide
// sub-type, so an operand of that sub-type fails every check.
inline constexpr TMORVATDataTypeSet NumDataTypes{dtSmallInt, dtInteger, dtFloat,
                                                 dtBCD,      dtWord,    dtLargeInt};
inline constexpr TMORVATDataTypeSet IntDataTypes{dtSmallInt, dtInteger, dtWord, dtLargeInt};
inline constexpr TMORVATDataTypeSet AnyDataTypes =
    NumDataTypes | TMORVATDataTypeSet{dtString, dtDate, dtBlob,      dtBoolean,
                                      dtBytes,  dtTime, dtTimestamp, dtVarBytes};
inline constexpr TMORVATSubTypeSet AllSubTypes{sbNone,    sbMoney, sbMemo, sbGraphic,
                                               sbAutoInc, sbFixed, sbGUID};
inline constexpr TMORVATSubTypeSet NumSubTypes{sbNone, sbMoney, sbAutoInc};
inline constexpr TMORVATSubTypeSet IntSubTypes{sbNone, sbAutoInc};
inline constexpr TMORVATSubTypeSet StrSubTypes{sbNone, sbFixed, sbGUID};
inline constexpr TMORVATSubTypeSet StrBlobSubTypes{sbNone, sbMemo, sbFixed, sbGUID};
// The sub-types a BLOB column may have: none, and 22 to 36 (memo, graphic
// and the other BLOB kinds). Such a column may be compared with NULL (IS
// [NOT] NULL), set NULL and copied whole into another BLOB column; no text
// operator takes a BLOB but a memo.
inline constexpr TMORVATSubTypeSet BlobSubTypes{sbNone, 22, 23, 24, 25, 26, 27, 28,
                                                29,     30, 31, 32, 33, 34, 35, 36};

// The largest size the checker gives a result whose size it computes (string
// concatenation, CONCAT, REPEAT with a constant count); a larger one raises
// the general error "Result size must be less than or equal to 16777216".
inline constexpr std::int64_t MaxExprResultSize = 16 * 1024 * 1024;

// The column callback: resolves a column node (its data type, sub-type,
// size, scale, field number and data source) and answers false when there is
// no such column. Sub-select nodes are column nodes too.
using TMORVATVerifyFieldEvent = std::function<bool(TMORVATExprToken& FieldToken)>;

// The type checker of expression trees. VerifyExpression walks a tree from
// the root down once and settles each node's data type, sub-type, size and
// scale; checks the operands' types; converts date and time string literals
// that meet date and time operands; gives parameter markers the type of what
// they meet; and, when asked, rewrites boolean-valued leaves into comparisons
// with TRUE. Columns are resolved through OnVerifyField.
//
// Every error is raised through the engine manager with ErrorCode,
// ErrorDBName and ErrorTableName, a message ending in " in " ErrorContext,
// and the line and column of the node at fault. Filters use 10051 and
// "filter expression", the SQL engine 11949 and "SQL statement". The first
// error stops the walk; nodes already typed keep their types.
//
// Each cursor and statement owns its own checker; the walk's flags belong to
// the one check in progress.
class TMORVATExprVerifier : public TMORVATBaseObject {
 public:
  explicit TMORVATExprVerifier(TMORVATBaseObject* Owner = nullptr) : FOwner(Owner) {}

  TMORVATBaseObject* Owner() const { return FOwner; }
  TMORVATErrorCode ErrorCode() const { return FErrorCode; }
  void SetErrorCode(TMORVATErrorCode Value) { FErrorCode = Value; }
  const std::string& ErrorDBName() const { return FErrorDBName; }
  void SetErrorDBName(std::string_view Value) { FErrorDBName = Value; }
  const std::string& ErrorTableName() const { return FErrorTableName; }
  void SetErrorTableName(std::string_view Value) { FErrorTableName = Value; }
  const std::string& ErrorContext() const { return FErrorContext; }
  void SetErrorContext(std::string_view Value) { FErrorContext = Value; }

  // The column callback and the object behind it (a filter's cursor, the SQL
  // engine's query manager). When that object also offers
  // TMORVATQueryServices, LASTAUTOINC and IDENT_CURRENT add their table
  // to it.
  const TMORVATVerifyFieldEvent& OnVerifyField() const { return FOnVerifyField; }
  TMORVATBaseObject* VerifyFieldObject() const { return FVerifyFieldObject; }
  void SetOnVerifyField(TMORVATVerifyFieldEvent Handler,
                        TMORVATBaseObject* HandlerObject = nullptr) {
    FOnVerifyField = std::move(Handler);
    FVerifyFieldObject = HandlerObject;
  }

  // Verifies the whole tree (nil: nothing); the root has no parent.
  // TransformBooleans: a boolean-valued column, constant, CAST, TEXTSEARCH,
  // custom function or result-argument function (IF, COALESCE, IFNULL,
  // NULLIF, CASE results) at the root or under NOT, AND or OR becomes a
  // comparison with TRUE, in place. AllowUnknownTypes: a node whose type is
  // not known (NULL, an untyped parameter) passes every type check.
  // SetupParameters: a parameter marker takes the type of the operand it
  // meets; two markers meeting raise "Cannot infer parameter type". Filters
  // pass true, true, false. Trees deeper than MaxExprTreeDepth are refused
  // with the general error.
  void VerifyExpression(TMORVATExprToken* Expression, bool TransformBooleans,
                        bool AllowUnknownTypes, bool SetupParameters);

  // ---- Checks, also called by the SQL engine for its own clauses. Each
  // raises the expected-types error at the node when its type is not
  // accepted; with AllowUnknownTypes a node of data type 0 passes.

  void CheckTypes(const TMORVATExprToken* ExpToken, const TMORVATDataTypeSet& ValidDataTypes,
                  const TMORVATSubTypeSet& ValidSubTypes, bool AllowUnknownTypes);
  // A STRING with a sub-type of StrSubTypes, or else a memo BLOB.
  void CheckStringTypes(const TMORVATExprToken* ExpToken, bool AllowUnknownTypes);
  // A BLOB, plain, memo or graphic.
  void CheckBlobTypes(const TMORVATExprToken* ExpToken, bool AllowUnknownTypes);
  void CheckStringNumericDateTimeTypes(const TMORVATExprToken* ExpToken, bool AllowUnknownTypes);
  // BOOLEAN or an integer type.
  void CheckBooleanTypes(const TMORVATExprToken* ExpToken, bool AllowUnknownTypes);
  void CheckNumericTypes(const TMORVATExprToken* ExpToken, bool AllowUnknownTypes);
  void CheckNumericDateTimeTypes(const TMORVATExprToken* ExpToken, bool AllowUnknownTypes);
  void CheckIntegerTypes(const TMORVATExprToken* ExpToken, bool AllowUnknownTypes);
  void CheckDateTimeTypes(const TMORVATExprToken* ExpToken, bool AllowUnknownTypes);
  // The node's kind must be a column, a constant, or either; else the
  // token-kind error.
  void CheckFieldTokenType(const TMORVATExprToken* ExpToken);
  void CheckConstantTokenType(const TMORVATExprToken* ExpToken);
  void CheckFieldConstantTokenType(const TMORVATExprToken* ExpToken);

  // The operand of NOT, unary minus or plus.
  void CheckUnaryTypes(TMORVATExprOperator Operator, const TMORVATExprToken* Operand,
                       bool AllowUnknownTypes);
  // The operands of a binary operator (comparisons, AND, OR, +, -, *, /,
  // MOD), after the parameter rule when SetupParameters is set.
  void CheckBinaryTypes(TMORVATExprOperator Operator, TMORVATExprToken* LeftExpToken,
                        TMORVATExprToken* RightExpToken, bool AllowUnknownTypes,
                        bool SetupParameters);
  // The parameter rule of binary operators: two parameter markers raise
  // "Cannot infer parameter type" at the left one; one marker takes the
  // other operand's attributes (a NULL of its type).
  void CheckBinaryParamTypes(TMORVATExprToken* LeftExpToken, TMORVATExprToken* RightExpToken);
  // Whether a value of RightExpToken's type can go where LeftExpToken's type
  // is expected (consecutive result arguments, a custom function's declared
  // parameters, a column and its new value).
  void CheckArgumentTypes(TMORVATExprToken* LeftExpToken, TMORVATExprToken* RightExpToken,
                          bool AllowUnknownTypes, bool SetupParameters);
  // A left parameter marker takes the right node's attributes.
  void CheckArgumentParamTypes(TMORVATExprToken* LeftExpToken,
                               const TMORVATExprToken* RightExpToken);
  // Whether Source can be cast to Destination's type.
  void CheckCastTypes(const TMORVATExprToken* Source, const TMORVATExprToken* Destination,
                      bool AllowUnknownTypes);

  // Sets the size and scale of a type node (a CAST, or a column definition of
  // the SQL engine) from its type and its arguments: argument 0 the cast
  // source, argument 1 a length or precision, argument 2 a scale. Lengths
  // must lie from 1 to 512 (a wide string counts two bytes a character) and
  // scales from 0 to 4, both read in 64 bits.
  void VerifyDataTypeToken(TMORVATExprToken* Token);
  // When LeftToken is a DATE, TIME or TIMESTAMP and RightToken a STRING
  // constant, converts the constant's text in place to that type (the
  // expected-types error when it is not an engine literal of it) and gives
  // the constant the left node's type, size and scale. '' has no text that
  // reads as one, so it is refused too.
  void VerifyDateTimeLiteral(const TMORVATExprToken* LeftToken, TMORVATExprToken* RightToken);

  // ---- Errors (all raise)

  // "Expected " the accepted types " but instead found " the literal; at
  // the node.
  [[noreturn]] void ExpectedTypesError(const TMORVATExprToken* ExpToken,
                                       const TMORVATDataTypeSet& ValidDataTypes,
                                       const TMORVATSubTypeSet& ValidSubTypes);
  // "Expected " the text " but instead found " the literal; at the node.
  [[noreturn]] void ExpectedExpressionError(const TMORVATExprToken* ExpToken,
                                            std::string_view ExpectedExpression);
  // "Expected " the kinds " but instead found " the literal; at the node.
  [[noreturn]] void ExpectedTokenTypesError(const TMORVATExprToken* ExpToken,
                                            const TMORVATExprTokenTypeSet& ValidTokenTypes);
  // The message; at the position given, or at the node's latest position
  // (LatestPositionToken).
  [[noreturn]] void GeneralError(std::int32_t Line, std::int32_t Column, std::string_view Message);
  [[noreturn]] void GeneralError(const TMORVATExprToken* ExpToken, std::string_view Message);

 private:
  void VerifyToken(TMORVATExprToken* Token, TMORVATExprToken* Parent, std::int32_t Depth);
  // Verifies a child that must be there (nil raises the expected-expression
  // error at the node) and returns it.
  TMORVATExprToken* VerifyChild(TMORVATExprToken& Token, TMORVATExprToken* Child,
                                std::int32_t Depth);
  TMORVATExprToken* VerifyArgument(TMORVATExprToken& Token, std::int32_t Index, std::int32_t Depth);
  void VerifyUnary(TMORVATExprToken& Token, std::int32_t Depth);
  void VerifyBinary(TMORVATExprToken& Token, std::int32_t Depth);
  void VerifyExtBinary(TMORVATExprToken& Token, std::int32_t Depth);
  void VerifyField(TMORVATExprToken& Token);
  void VerifyFunction(TMORVATExprToken& Token, std::int32_t Depth);
  void VerifyCustomFunction(TMORVATExprToken& Token);
  void VerifyExtraTable(TMORVATExprToken& Token, const TMORVATExprToken& TableNameToken);
  // Checks the result arguments First .. End - 1 against each other and
  // gives the node the widest of their types.
  void VerifyResultArguments(TMORVATExprToken& Token, std::string_view Name, std::int32_t First,
                             std::int32_t End);
  void ConvertExtractArgument(TMORVATExprToken& Argument);
  // Sets a computed result size, raising the general error beyond
  // MaxExprResultSize.
  void SetResultSize(TMORVATExprToken& Token, std::int64_t Size);
  void SetBinaryResult(TMORVATExprToken& Token, TMORVATExprOperator Operator,
                       const TMORVATExprToken& Left, const TMORVATExprToken& Right);
  // The right-hand check of comparisons (ForArgument false) and of argument
  // agreement (true), by the left node's type.
  void CheckRightOperand(const TMORVATExprToken* Left, const TMORVATExprToken* Right,
                         bool AllowUnknownTypes, bool ForArgument);
  void TransformBooleanToken(TMORVATExprToken& Token);
  [[noreturn]] void RaiseAt(std::int32_t Line, std::int32_t Column, const std::string& Message);

  TMORVATBaseObject* FOwner;
  TMORVATErrorCode FErrorCode = 0;
  std::string FErrorDBName;
  std::string FErrorTableName;
  std::string FErrorContext;
  TMORVATVerifyFieldEvent FOnVerifyField;
  TMORVATBaseObject* FVerifyFieldObject = nullptr;
  // The flags of the walk in progress.
  bool FTransformBooleans = false;
  bool FAllowUnknownTypes = false;
  bool FSetupParameters = false;
};

}  // namespace morvat
