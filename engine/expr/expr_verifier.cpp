/*
 * The verifier checks the types of an SQL expression tree and writes the result type, sub-type,
 * size and decimals into its nodes. VerifyExpression stores three switches in the object and
 * starts a recursive walk in which operands and arguments are verified before the node that uses
 * them, so types flow from the leaves to the root. On the way the walk sets parent links, turns
 * date and time texts into values, gives parameter markers a type and, if asked, rewrites bare
 * truth values as comparisons with TRUE. Failed checks end in RaiseAt, and much of the code relies
 * on that call not returning.
 */
#include "engine/expr/expr_verifier.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/base/byte_order.h"
#include "engine/base/literals.h"
#include "engine/expr/expr_tree.h"
#include "engine/expr/value_conversion.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/sql_services.h"

namespace morvat {

namespace {

// The integer types that keep a 32-bit result among themselves.
constexpr TMORVATDataTypeSet ShortIntTypes{dtSmallInt, dtInteger, dtWord};
// Used both for checks and for result lookups; the loop in ConvertExtractArgument lists the same
// three types in the order in which it tries them.
constexpr TMORVATDataTypeSet DateTimeTypes{dtDate, dtTime, dtTimestamp};
// What may stand where a truth value is wanted: CheckBooleanTypes accepts these types, and
// TransformBooleanToken rewrites nodes of these types into a comparison.
constexpr TMORVATDataTypeSet BooleanLikeTypes{dtBoolean, dtSmallInt, dtInteger, dtWord, dtLargeInt};
constexpr TMORVATSubTypeSet NoSubType{sbNone};
// Sub-types that ordering and + accept on the left (all but graphic).
constexpr TMORVATSubTypeSet OrderSubTypes{sbNone, sbMoney, sbMemo, sbAutoInc, sbFixed, sbGUID};
// For MIN, MAX and similar checks; memo and graphic are missing because BLOBs are not in the data
// types these checks accept.
constexpr TMORVATSubTypeSet StrNumSubTypes{sbNone, sbMoney, sbAutoInc, sbFixed, sbGUID};
// Sub-types a source may have when it is cast to a number or boolean. A GUID string is left out
// and is therefore refused there.
constexpr TMORVATSubTypeSet CastSubTypes{sbNone, sbMoney, sbAutoInc, sbFixed};
// The narrower set for casts to dates and times, where money and auto-increment sources make no
// sense.
constexpr TMORVATSubTypeSet NoneOrFixedSubTypes{sbNone, sbFixed};

// Longest string (and bytes) a type node may declare.
constexpr std::int64_t MaxTypeLength = 512;
constexpr std::int64_t MaxBcdScale = 4;
// Sizes of strings include the terminator, so this stands for 38 characters.
constexpr std::int32_t GuidStringSize = 39;
// Applies when a type node has neither a length argument nor a source argument to take the size
// from.
constexpr std::int32_t DefaultTypeLength = 10;
// The size a parameter marker gets as a text argument.
constexpr std::int32_t ParamStringSize = 512;
// Custom functions declare at most this many parameters.
constexpr std::int32_t MaxFunctionParams = 64;

// These texts are fragments: the limit is appended where the message is raised, and GeneralError
// adds " in " and the context at the end.
constexpr std::string_view CannotInferParameterType = "Cannot infer parameter type";
constexpr std::string_view LengthArgumentMessage =
    "Length argument must be greater than 0 and less than or equal to ";
constexpr std::string_view ScaleArgumentMessage =
    "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0";
constexpr std::string_view ResultSizeMessage = "Result size must be less than or equal to ";
constexpr std::string_view NestingMessage = "Expression nesting must not exceed ";

// The names of the accepted types in messages, in their fixed order; a
// negative sub-type names the data type whatever the sub-type.
struct TTypeName {
  // The type and sub-type select the entry, and the name is what the user reads. A string,
  // integer, float or BLOB has one entry per named sub-type, so one data type can add several
  // names to a message.
  TMORVATDataType DataType;
  std::int16_t SubType;
  std::string_view Name;
};
// TypeListText goes through this table from top to bottom, so the order of the rows is the order
// in the message. The names must not contain a blank, because the final " or " is placed by
// looking for the last blank in the list.
constexpr TTypeName TypeNames[] = {
    {dtString, sbFixed, "FixedChar"},
    {dtString, sbGUID, "GUID"},
    {dtString, sbNone, "String"},
    {dtBytes, -1, "Bytes"},
    {dtVarBytes, -1, "VarBytes"},
    {dtBoolean, -1, "Boolean"},
    {dtSmallInt, -1, "SmallInt"},
    {dtWord, -1, "Word"},
    {dtInteger, sbAutoInc, "AutoInc"},
    {dtInteger, sbNone, "Integer"},
    {dtLargeInt, -1, "LargeInt"},
    {dtFloat, sbMoney, "Currency"},
    {dtFloat, sbNone, "Float"},
    {dtBCD, -1, "BCD"},
    {dtDate, -1, "Date"},
    {dtTime, -1, "Time"},
    {dtTimestamp, -1, "Timestamp"},
    {dtBlob, sbMemo, "Memo"},
    {dtBlob, sbGraphic, "Graphic"},
    {dtBlob, sbNone, "BLOB"},
};

struct TTokenTypeName {
  TMORVATExprTokenType TokenType;
  std::string_view Name;
};
// Node kinds without a row, such as etTUPLE, would be left out of the message without notice.
constexpr TTokenTypeName TokenTypeNames[] = {
    {etUNARY, "unary operator"},     {etBINARY, "binary operator"},
    {etCOMPARE, "compare operator"}, {etEXTBINARY, "extended binary operator"},
    {etFIELD, "column name"},        {etCONST, "constant value"},
    {etFUNC, "function name"},
};

// "NULL" and each accepted type after ", "; the last blank becomes " or "
// when two or more types were named.
std::string TypeListText(const TMORVATDataTypeSet& DataTypes, const TMORVATSubTypeSet& SubTypes) {
  std::string list = "NULL";
  int named = 0;
  for (const TTypeName& type : TypeNames) {
    if (!DataTypes.Contains(type.DataType)) continue;
    // The negative marker is tested first, as it must not reach the cast to an unsigned byte.
    if (type.SubType >= 0 && !SubTypes.Contains(static_cast<std::uint8_t>(type.SubType))) continue;
    list += ", ";
    list += type.Name;
    ++named;
  }
  // For date and timestamp without sub-type the list is "NULL, Date, Timestamp"; its last blank is
  // replaced, which gives "NULL, Date, or Timestamp expression". With one named type it stays
  // "NULL, Boolean expression", as "NULL" itself is not counted.
  if (named >= 2) list.replace(list.rfind(' '), 1, " or ");
  return list + " expression";
}

// The kinds joined by ", ", with "or " before the last of two or more.
std::string TokenTypeListText(const TMORVATExprTokenTypeSet& TokenTypes) {
  std::string list;
  int named = 0;
  std::size_t lastStart = 0;
  for (const TTokenTypeName& kind : TokenTypeNames) {
    if (!TokenTypes.Contains(kind.TokenType)) continue;
    if (named > 0) list += ", ";
    // The start of the latest name is remembered because these names contain blanks, so the method
    // of TypeListText would cut into "constant value". A column and a constant give "column name,
    // or constant value".
    lastStart = list.size();
    list += kind.Name;
    ++named;
  }
  if (named >= 2) list.insert(lastStart, "or ");
  return list;
}

// A range test on the enumeration: it holds as long as the comparison operators are numbered
// without gaps from eoEQ to eoLE and no other operator is placed among them.
bool IsComparison(TMORVATExprOperator Operator) {
  return Operator >= eoEQ && Operator <= eoLE;
}

bool IsTextOrBlob(TMORVATDataType DataType) {
  return DataType == dtString || DataType == dtBlob;
}

// The size of a value of a fixed-width type; 0 for the others.
std::int32_t FixedSizeOf(TMORVATDataType DataType) {
  // The zero for strings, bytes, BLOBs and unknown types is a signal as well: VerifyDataTypeToken
  // leaves the size alone when it gets it, and SetBinaryResult stores it for an unknown result.
  switch (DataType) {
    case dtBoolean:
    case dtSmallInt:
    case dtWord:
      return 2;
    case dtDate:
    case dtInteger:
    case dtTime:
      return 4;
    case dtFloat:
    case dtTimestamp:
    case dtLargeInt:
      return 8;
    case dtBCD:
      return 34;
    default:
      return 0;
  }
}

// The whole value of an integer constant; 0 for any other type.
std::int64_t IntegerValue64(const TMORVATExprToken& Token) {
  return Token.Value() != nullptr ? WholeValueOf(Token.DataType(), Token.Value()) : 0;
}

// A constant's text: its value up to the terminator, within its size and
// buffer.
std::string ConstantText(const TMORVATExprToken& Token) {
  const std::uint8_t* value = Token.Value();
  if (value == nullptr || Token.DataSize() <= 0) return {};
  // The text may lack a terminator, so the search for it stops at the smaller of the declared size
  // and the real buffer. Either one alone could lead past the end of valid data.
  const std::size_t limit =
      static_cast<std::size_t>(std::min(Token.DataSize(), Token.ValueBufferSize()));
  const char* text = reinterpret_cast<const char*>(value);
  return std::string(text, strnlen(text, limit));
}

// Both conditions matter: other kinds of node may carry the null flag too, and they are not a
// literal NULL.
bool IsNullConstant(const TMORVATExprToken& Token) {
  return Token.TokenType() == etCONST && Token.IsNull();
}

// Sub-type and decimals are reset along with the type, so nothing of a former type, say a money
// sub-type, clings to a computed result.
void SetResultType(TMORVATExprToken& Token, TMORVATDataType DataType, std::int32_t DataSize) {
  Token.SetDataType(DataType);
  Token.SetSubType(sbNone);
  Token.SetDataSize(DataSize);
  Token.SetDataDecimals(0);
}

// Copies the four fields that describe a type and nothing else; value, null flag and literal of
// the target stay as they are.
void TakeTypeOf(TMORVATExprToken& Token, const TMORVATExprToken& Source) {
  Token.SetDataType(Source.DataType());
  Token.SetSubType(Source.SubType());
  Token.SetDataSize(Source.DataSize());
  Token.SetDataDecimals(Source.DataDecimals());
}

// "Like argument k": its type and sub-type (a BLOB gives a memo) and size.
void TakeLikeArgument(TMORVATExprToken& Token, const TMORVATExprToken& Argument) {
  // Any BLOB becomes a memo here, since the functions that use this return text. The size is an
  // upper bound taken from the argument, good for results that cannot grow, and REPEAT computes
  // its own afterwards.
  if (Argument.DataType() == dtBlob) {
    Token.SetDataType(dtBlob);
    Token.SetSubType(sbMemo);
  } else {
    Token.SetDataType(Argument.DataType());
    Token.SetSubType(Argument.SubType());
  }
  Token.SetDataSize(Argument.DataSize());
}

// A parameter marker given as this argument takes the type the function
// expects there, whether or not parameters are being set up.
void TypeParameter(TMORVATExprToken* Argument, TMORVATDataType DataType, std::int32_t DataSize) {
  // Null is accepted so that callers can pass an optional argument straight from
  // GetArgumentExpToken. Call this before the type check: a marker without a type would otherwise
  // be refused wherever unknown types are not allowed.
  if (Argument == nullptr || !Argument->IsParameter()) return;
  SetResultType(*Argument, DataType, DataSize);
}

// Converts a string constant's text in place to a date, time or timestamp
// value, the node's whole buffer being the literal routine's buffer. A text
// that does not convert is put back as it was.
bool ConvertDateTimeText(TMORVATExprToken& Constant, TMORVATDataType DataType) {
  char* buffer = reinterpret_cast<char*>(Constant.Value());
  if (buffer == nullptr) return false;
  const std::size_t bufferSize = static_cast<std::size_t>(Constant.ValueBufferSize());
  const std::size_t textLength = strnlen(buffer, bufferSize);
  // The routine writes its result over the text, so the old bytes are saved first: the text with
  // its terminator, but at least 8 bytes, the size of the largest value, and never more than the
  // buffer. For '10:30' that means 8 bytes, for '2024-01-31' it means 11.
  const std::string saved(buffer, std::min(bufferSize, std::max<std::size_t>(textLength + 1, 8)));
  if (ConvertEngineDateTimeLiteral(buffer, bufferSize, DataType)) return true;
  // Restoring matters because ConvertExtractArgument tries the same buffer with the next type
  // after a failure.
  std::memcpy(buffer, saved.data(), saved.size());
  return false;
}

// ---- Binary result types (I: SMALLINT, INTEGER, WORD)

TMORVATDataType MulResultType(TMORVATDataType Left, TMORVATDataType Right) {
  // Describes pairs whose right side is the wider one. BCD * INTEGER finds nothing here, but
  // BinaryResultType asks again with the sides exchanged and gets BCD. BCD with FLOAT gives FLOAT,
  // not BCD.
  const bool leftInt = ShortIntTypes.Contains(Left) || Left == dtLargeInt;
  if (ShortIntTypes.Contains(Left) && ShortIntTypes.Contains(Right)) return dtInteger;
  if (leftInt && Right == dtLargeInt) return dtLargeInt;
  if (NumDataTypes.Contains(Left) && Right == dtFloat) return dtFloat;
  if ((leftInt || Left == dtBCD) && Right == dtBCD) return dtBCD;
  return dtUnknown;
}

// One direction of the lookup; nothing found is dtUnknown.
TMORVATDataType BinaryPairType(TMORVATExprOperator Operator, TMORVATDataType Left,
                               TMORVATDataType Right) {
  const bool rightInt = ShortIntTypes.Contains(Right) || Right == dtLargeInt;
  const bool leftInt = ShortIntTypes.Contains(Left) || Left == dtLargeInt;
  switch (Operator) {
    case eoADD:
      // This test must come before the next one, which also matches two strings and would turn
      // their concatenation into a BLOB.
      if (Left == dtString && Right == dtString) return dtString;
      if (IsTextOrBlob(Left) && IsTextOrBlob(Right)) return dtBlob;
      // Covers DATE + 1; the form 1 + DATE is found by the exchange in BinaryResultType.
      if (DateTimeTypes.Contains(Left) && rightInt) return Left;
      if (ShortIntTypes.Contains(Left) && ShortIntTypes.Contains(Right)) return dtInteger;
      if (leftInt && rightInt) return dtLargeInt;
      if ((leftInt || Left == dtFloat || Left == dtBCD) && Right == dtFloat) return dtFloat;
      if ((leftInt || Left == dtBCD) && Right == dtBCD) return dtBCD;
      return dtUnknown;
    case eoSUB:
      // The difference of two dates or of two times is an INTEGER, while anything taken from a
      // timestamp as a date or time difference is a FLOAT. Subtracting an integer keeps the left
      // type.
      if ((Left == dtDate || Left == dtTime) && Right == Left) return dtInteger;
      if (Left == dtTimestamp && DateTimeTypes.Contains(Right)) return dtFloat;
      if (DateTimeTypes.Contains(Left) && rightInt) return Left;
      return MulResultType(Left, Right);
    case eoMUL:
      return MulResultType(Left, Right);
    case eoDIV:
      // Dividing two integers gives a FLOAT, so 1 / 2 does not become an integer result. The rules
      // below name both orders themselves, because a quotient with BCD or FLOAT must be found
      // whichever side it is on.
      if (leftInt && (rightInt || Right == dtFloat)) return dtFloat;
      if (leftInt && Right == dtBCD) return dtBCD;
      if (Left == dtFloat && NumDataTypes.Contains(Right)) return dtFloat;
      if (Left == dtBCD && (rightInt || Right == dtBCD)) return dtBCD;
      if (Left == dtBCD && Right == dtFloat) return dtFloat;
      return dtUnknown;
    case eoMOD:
      if (ShortIntTypes.Contains(Left) && ShortIntTypes.Contains(Right)) return dtInteger;
      if (leftInt && rightInt) return dtLargeInt;
      return dtUnknown;
    default:
      return dtUnknown;
  }
}

// The pair as given, else the pair exchanged once.
TMORVATDataType BinaryResultType(TMORVATExprOperator Operator, TMORVATDataType Left,
                                 TMORVATDataType Right) {
  // For subtraction the exchange would also accept INTEGER - DATE as if it were DATE - INTEGER.
  // CheckBinaryTypes refuses that pair, so the check has to run before the result is worked out.
  const TMORVATDataType result = BinaryPairType(Operator, Left, Right);
  return result != dtUnknown ? result : BinaryPairType(Operator, Right, Left);
}

TMORVATSubType BinaryResultSubType(TMORVATExprOperator Operator, const TMORVATExprToken& Left,
                                   const TMORVATExprToken& Right) {
  // Text joined with a BLOB on either side gives a memo, in line with the dtBlob that
  // BinaryPairType returns for such a pair.
  if (Operator == eoADD &&
      (Left.DataType() == dtBlob || (Left.DataType() == dtString && Right.DataType() == dtBlob))) {
    return sbMemo;
  }
  // A money operand makes the result money when the right side is numeric: money - INTEGER and
  // INTEGER - money both stay money. Addition and multiplication also keep it when the other side
  // is without sub-type but not numeric, for example of a type still unknown.
  const bool anyMoney = Left.SubType() == sbMoney || Right.SubType() == sbMoney;
  const bool moneyWithPlain = (Left.SubType() == sbMoney && Right.SubType() == sbNone) ||
                              (Right.SubType() == sbMoney && Left.SubType() == sbNone);
  const bool moneyWithNumber = anyMoney && NumDataTypes.Contains(Right.DataType());
  switch (Operator) {
    case eoADD:
    case eoMUL:
      return (moneyWithPlain || moneyWithNumber) ? sbMoney : sbNone;
    case eoSUB:
    case eoDIV:
      return moneyWithNumber ? sbMoney : sbNone;
    // Modulo and all other operators drop the money sub-type.
    default:
      return sbNone;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

void TMORVATExprVerifier::RaiseAt(std::int32_t Line, std::int32_t Column,
                                  const std::string& Message) {
  // The single exit for errors. The code, database name, table name and context come from the
  // object's state, so whoever runs the verifier must have set them beforehand; fields that do not
  // apply are passed empty.
  GetEngineManager().RaiseError(FErrorCode, /*ErrorRemoteName=*/{}, /*ErrorUserName=*/{},
                                FErrorDBName, FErrorTableName, /*ErrorFieldName=*/{},
                                /*ErrorIndexName=*/{}, Message, /*ErrorProcedureName=*/{},
                                /*ErrorScheduledEventName=*/{}, Line, Column);
}

// Puts the position of the offending node itself in the error, unlike the node version of
// GeneralError. A text where a date is due reads "Expected NULL, Date, Time, or Timestamp
// expression but instead found", then the literal and the context.
void TMORVATExprVerifier::ExpectedTypesError(const TMORVATExprToken* ExpToken,
                                             const TMORVATDataTypeSet& ValidDataTypes,
                                             const TMORVATSubTypeSet& ValidSubTypes) {
  RaiseAt(ExpToken->Line(), ExpToken->Column(),
          "Expected " + TypeListText(ValidDataTypes, ValidSubTypes) + " but instead found " +
              ExpToken->TokenLiteral() + " in " + FErrorContext);
}

// For something that is missing altogether: callers pass the parent node, so the position and
// literal shown are those of the operator or function that lacks an operand.
void TMORVATExprVerifier::ExpectedExpressionError(const TMORVATExprToken* ExpToken,
                                                  std::string_view ExpectedExpression) {
  RaiseAt(ExpToken->Line(), ExpToken->Column(),
          "Expected " + std::string(ExpectedExpression) + " but instead found " +
              ExpToken->TokenLiteral() + " in " + FErrorContext);
}

void TMORVATExprVerifier::ExpectedTokenTypesError(const TMORVATExprToken* ExpToken,
                                                  const TMORVATExprTokenTypeSet& ValidTokenTypes) {
  RaiseAt(ExpToken->Line(), ExpToken->Column(),
          "Expected " + TokenTypeListText(ValidTokenTypes) + " but instead found " +
              ExpToken->TokenLiteral() + " in " + FErrorContext);
}

// Callers pass the message without a context; it is added here so that it is not printed twice.
void TMORVATExprVerifier::GeneralError(std::int32_t Line, std::int32_t Column,
                                       std::string_view Message) {
  RaiseAt(Line, Column, std::string(Message) + " in " + FErrorContext);
}

void TMORVATExprVerifier::GeneralError(const TMORVATExprToken* ExpToken, std::string_view Message) {
  // LatestPositionToken only reads the tree.
  const TMORVATExprToken* at = LatestPositionToken(const_cast<TMORVATExprToken*>(ExpToken));
  GeneralError(at->Line(), at->Column(), Message);
}

// ---------------------------------------------------------------------------
// Checks

void TMORVATExprVerifier::CheckTypes(const TMORVATExprToken* ExpToken,
                                     const TMORVATDataTypeSet& ValidDataTypes,
                                     const TMORVATSubTypeSet& ValidSubTypes,
                                     bool AllowUnknownTypes) {
  // An unknown type passes before either set is looked at. Otherwise the data type and the
  // sub-type must both be in their sets, so a graphic BLOB fails where BLOBs are allowed but just
  // with sub-type sbMemo.
  if (AllowUnknownTypes && ExpToken->DataType() == dtUnknown) return;
  if (ValidDataTypes.Contains(ExpToken->DataType()) && ValidSubTypes.Contains(ExpToken->SubType()))
    return;
  ExpectedTypesError(ExpToken, ValidDataTypes, ValidSubTypes);
}

void TMORVATExprVerifier::CheckStringTypes(const TMORVATExprToken* ExpToken,
                                           bool AllowUnknownTypes) {
  // Strings and memos need different sub-type sets, and one combined check would also accept a
  // string with sub-type sbMemo. Whatever is not a string is held to the memo rule.
  if (ExpToken->DataType() == dtString)
    CheckTypes(ExpToken, {dtString}, StrSubTypes, AllowUnknownTypes);
  else
    CheckTypes(ExpToken, {dtBlob}, {sbMemo}, AllowUnknownTypes);
}

void TMORVATExprVerifier::CheckBlobTypes(const TMORVATExprToken* ExpToken, bool AllowUnknownTypes) {
  CheckTypes(ExpToken, {dtBlob}, {sbNone, sbMemo, sbGraphic}, AllowUnknownTypes);
}

// The check for MIN and MAX: booleans, bytes and BLOBs are refused, the rest can be ordered.
void TMORVATExprVerifier::CheckStringNumericDateTimeTypes(const TMORVATExprToken* ExpToken,
                                                          bool AllowUnknownTypes) {
  CheckTypes(ExpToken, NumDataTypes | DateTimeTypes | TMORVATDataTypeSet{dtString}, StrNumSubTypes,
             AllowUnknownTypes);
}

// Accepts integers as truth values too; the places that need a real boolean, such as the operand
// of NOT, use CheckTypes with dtBoolean.
void TMORVATExprVerifier::CheckBooleanTypes(const TMORVATExprToken* ExpToken,
                                            bool AllowUnknownTypes) {
  CheckTypes(ExpToken, BooleanLikeTypes, IntSubTypes, AllowUnknownTypes);
}

void TMORVATExprVerifier::CheckNumericTypes(const TMORVATExprToken* ExpToken,
                                            bool AllowUnknownTypes) {
  CheckTypes(ExpToken, NumDataTypes, NumSubTypes, AllowUnknownTypes);
}

void TMORVATExprVerifier::CheckNumericDateTimeTypes(const TMORVATExprToken* ExpToken,
                                                    bool AllowUnknownTypes) {
  CheckTypes(ExpToken, NumDataTypes | DateTimeTypes, NumSubTypes, AllowUnknownTypes);
}

void TMORVATExprVerifier::CheckIntegerTypes(const TMORVATExprToken* ExpToken,
                                            bool AllowUnknownTypes) {
  CheckTypes(ExpToken, IntDataTypes, IntSubTypes, AllowUnknownTypes);
}

void TMORVATExprVerifier::CheckDateTimeTypes(const TMORVATExprToken* ExpToken,
                                             bool AllowUnknownTypes) {
  CheckTypes(ExpToken, DateTimeTypes, NoSubType, AllowUnknownTypes);
}

// Looks at the kind of node, not at its type: a string constant fails here even if a string column
// would do.
void TMORVATExprVerifier::CheckFieldTokenType(const TMORVATExprToken* ExpToken) {
  if (ExpToken->TokenType() != etFIELD) ExpectedTokenTypesError(ExpToken, {etFIELD});
}

void TMORVATExprVerifier::CheckConstantTokenType(const TMORVATExprToken* ExpToken) {
  if (ExpToken->TokenType() != etCONST) ExpectedTokenTypesError(ExpToken, {etCONST});
}

void TMORVATExprVerifier::CheckFieldConstantTokenType(const TMORVATExprToken* ExpToken) {
  if (ExpToken->TokenType() != etFIELD && ExpToken->TokenType() != etCONST)
    ExpectedTokenTypesError(ExpToken, {etFIELD, etCONST});
}

// Other operators pass unchecked, matching VerifyUnary, which gives them no result type either.
void TMORVATExprVerifier::CheckUnaryTypes(TMORVATExprOperator Operator,
                                          const TMORVATExprToken* Operand, bool AllowUnknownTypes) {
  if (Operator == eoNOT)
    CheckTypes(Operand, {dtBoolean}, NoSubType, AllowUnknownTypes);
  else if (Operator == eoMINUS || Operator == eoPLUS)
    CheckNumericTypes(Operand, AllowUnknownTypes);
}

void TMORVATExprVerifier::CheckRightOperand(const TMORVATExprToken* Left,
                                            const TMORVATExprToken* Right, bool AllowUnknownTypes,
                                            bool ForArgument) {
  // The left type decides which right types fit. ForArgument separates two uses: an argument pair,
  // where BLOBs may take over each other's whole value, and an operator, where a BLOB has to be a
  // memo to take part.
  const TMORVATDataType left = Left->DataType();
  const bool stringRule =
      left == dtString || (left == dtBlob && Left->SubType() == sbMemo && !ForArgument);
  if (stringRule) {
    // A string on the right is checked against the string sub-types alone; anything else gets the
    // combined set, so that the message names both strings and BLOBs.
    if (Right->DataType() == dtString)
      CheckTypes(Right, {dtString}, StrSubTypes, AllowUnknownTypes);
    else
      CheckTypes(Right, {dtString, dtBlob}, StrBlobSubTypes, AllowUnknownTypes);
    return;
  }
  if (left == dtBlob) {
    if (!ForArgument) {
      CheckTypes(Right, {}, {}, AllowUnknownTypes);  // no BLOB but a memo compares
    } else if (Left->SubType() != sbMemo) {
      // A BLOB that is not a memo takes another BLOB and no string, whereas a memo, below, takes
      // strings and memos.
      CheckTypes(Right, {dtBlob}, BlobSubTypes, AllowUnknownTypes);
    } else if (Right->DataType() == dtString) {
      CheckTypes(Right, {dtString}, StrSubTypes, AllowUnknownTypes);
    } else {
      CheckTypes(Right, {dtBlob}, {sbMemo}, AllowUnknownTypes);
    }
    return;
  }
  switch (left) {
    // Dates and timestamps mix freely with each other but not with times, and a time goes with a
    // time alone.
    case dtDate:
    case dtTimestamp:
      CheckTypes(Right, {dtDate, dtTimestamp}, NoSubType, AllowUnknownTypes);
      break;
    case dtBoolean:
      CheckTypes(Right, IntDataTypes | TMORVATDataTypeSet{dtBoolean}, IntSubTypes,
                 AllowUnknownTypes);
      break;
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt:
      // An integer compares with a boolean and the other way round; FLOAT and BCD, below, do not
      // take a boolean.
      CheckTypes(Right, NumDataTypes | TMORVATDataTypeSet{dtBoolean}, NumSubTypes,
                 AllowUnknownTypes);
      break;
    case dtFloat:
    case dtBCD:
      CheckNumericTypes(Right, AllowUnknownTypes);
      break;
    case dtBytes:
    case dtVarBytes:
      CheckTypes(Right, {dtBytes, dtVarBytes}, NoSubType, AllowUnknownTypes);
      break;
    case dtTime:
      CheckTypes(Right, {dtTime}, NoSubType, AllowUnknownTypes);
      break;
    default:
      break;  // unknown: not checked
  }
}

void TMORVATExprVerifier::CheckBinaryParamTypes(TMORVATExprToken* LeftExpToken,
                                                TMORVATExprToken* RightExpToken) {
  // One side has to supply the type: in Qty = ? the marker takes the attributes of Qty, but ? = ?
  // offers nothing to take. The copies below count on the error ending the method.
  if (LeftExpToken->IsParameter() && RightExpToken->IsParameter())
    GeneralError(LeftExpToken, CannotInferParameterType);
  if (LeftExpToken->IsParameter())
    LeftExpToken->CopyAttributes(*RightExpToken);
  else if (RightExpToken->IsParameter())
    RightExpToken->CopyAttributes(*LeftExpToken);
}

void TMORVATExprVerifier::CheckBinaryTypes(TMORVATExprOperator Operator,
                                           TMORVATExprToken* LeftExpToken,
                                           TMORVATExprToken* RightExpToken, bool AllowUnknownTypes,
                                           bool SetupParameters) {
  // Parameters are typed first and the left type is read afterwards. Reading it earlier would send
  // a marker on the left into the branches for an unknown type.
  if (SetupParameters) CheckBinaryParamTypes(LeftExpToken, RightExpToken);
  const TMORVATExprToken* left = LeftExpToken;
  const TMORVATExprToken* right = RightExpToken;
  const TMORVATDataType leftType = left->DataType();
  switch (Operator) {
    case eoEQ:
    case eoNE:
      // IS [NOT] NULL takes a BLOB of every kind.
      if (leftType == dtBlob && IsNullConstant(*right))
        CheckTypes(left, {dtBlob}, BlobSubTypes, AllowUnknownTypes);
      else
        CheckTypes(left, AnyDataTypes, AllSubTypes, AllowUnknownTypes);
      // For a BLOB other than a memo the set on the right is empty, so the NULL of IS NULL gets
      // through as a node of unknown type, with unknown types allowed.
      CheckRightOperand(left, right, AllowUnknownTypes, /*ForArgument=*/false);
      break;
    case eoGT:
    case eoLT:
    case eoGE:
    case eoLE:
      // Booleans have no order and graphics cannot be compared by size, so both are refused here
      // although = and <> take booleans.
      CheckTypes(left, AnyDataTypes - TMORVATDataTypeSet{dtBoolean}, OrderSubTypes,
                 AllowUnknownTypes);
      // Numbers are stricter here than in an equality: Qty = TRUE is accepted, Qty > TRUE is not,
      // because the numeric check has no boolean in it.
      if (NumDataTypes.Contains(leftType))
        CheckNumericTypes(right, AllowUnknownTypes);
      else if (leftType != dtBytes && leftType != dtVarBytes)
        CheckRightOperand(left, right, AllowUnknownTypes, /*ForArgument=*/false);
      break;
    case eoAND:
    case eoOR:
      CheckTypes(left, {dtBoolean}, NoSubType, AllowUnknownTypes);
      if (leftType == dtBoolean) CheckTypes(right, {dtBoolean}, NoSubType, AllowUnknownTypes);
      break;
    case eoADD:
      CheckTypes(left, NumDataTypes | DateTimeTypes | TMORVATDataTypeSet{dtString, dtBlob},
                 OrderSubTypes, AllowUnknownTypes);
      // A date on the left takes whole days or units, hence integers. An integer on the left also
      // takes a date, so 1 + OrderDate is valid, while FLOAT and BCD take numbers alone.
      if (DateTimeTypes.Contains(leftType))
        CheckIntegerTypes(right, AllowUnknownTypes);
      else if (IsTextOrBlob(leftType))
        CheckRightOperand(left, right, AllowUnknownTypes, /*ForArgument=*/false);
      else if (IntDataTypes.Contains(leftType))
        CheckTypes(right, NumDataTypes | DateTimeTypes, NumSubTypes, AllowUnknownTypes);
      else if (leftType == dtFloat || leftType == dtBCD)
        CheckNumericTypes(right, AllowUnknownTypes);
      break;
    case eoSUB:
      CheckNumericDateTimeTypes(left, AllowUnknownTypes);
      // A date allows an integer or another date on its right, a time an integer or another time.
      // A timestamp takes any of the three, which matches the FLOAT result in BinaryPairType.
      if (leftType == dtDate)
        CheckTypes(right, IntDataTypes | TMORVATDataTypeSet{dtDate}, IntSubTypes,
                   AllowUnknownTypes);
      else if (leftType == dtTime)
        CheckTypes(right, IntDataTypes | TMORVATDataTypeSet{dtTime}, IntSubTypes,
                   AllowUnknownTypes);
      else if (leftType == dtTimestamp)
        CheckTypes(right, IntDataTypes | DateTimeTypes, IntSubTypes, AllowUnknownTypes);
      else if (NumDataTypes.Contains(leftType))
        CheckNumericTypes(right, AllowUnknownTypes);
      break;
    case eoMUL:
    case eoDIV:
      CheckNumericTypes(left, AllowUnknownTypes);
      CheckNumericTypes(right, AllowUnknownTypes);
      break;
    case eoMOD:
      CheckIntegerTypes(left, AllowUnknownTypes);
      CheckIntegerTypes(right, AllowUnknownTypes);
      break;
    default:
      break;
  }
}

void TMORVATExprVerifier::CheckArgumentParamTypes(TMORVATExprToken* LeftExpToken,
                                                  const TMORVATExprToken* RightExpToken) {
  // Just the left side can be typed here, and the right one is const. In a row of arguments the
  // marker on the left learns its type from its neighbour on the right.
  if (LeftExpToken->IsParameter()) LeftExpToken->CopyAttributes(*RightExpToken);
}

void TMORVATExprVerifier::CheckArgumentTypes(TMORVATExprToken* LeftExpToken,
                                             TMORVATExprToken* RightExpToken,
                                             bool AllowUnknownTypes, bool SetupParameters) {
  if (SetupParameters) CheckArgumentParamTypes(LeftExpToken, RightExpToken);
  // A BLOB of every kind takes NULL and another BLOB's whole value.
  if (LeftExpToken->DataType() == dtBlob)
    CheckTypes(LeftExpToken, {dtBlob}, BlobSubTypes, AllowUnknownTypes);
  else
    CheckTypes(LeftExpToken, AnyDataTypes, AllSubTypes, AllowUnknownTypes);
  // The right argument is checked as something that has to fit into the left one, with the wider
  // rules for BLOBs.
  CheckRightOperand(LeftExpToken, RightExpToken, AllowUnknownTypes, /*ForArgument=*/true);
}

void TMORVATExprVerifier::CheckCastTypes(const TMORVATExprToken* Source,
                                         const TMORVATExprToken* Destination,
                                         bool AllowUnknownTypes) {
  // The destination is checked first, so a type that cannot be cast to is reported before the
  // source is looked at.
  CheckTypes(Destination, AnyDataTypes, AllSubTypes, AllowUnknownTypes);
  switch (Destination->DataType()) {
    case dtDate:
      // A date can come from a timestamp but not from a time, and a time, further down, not from a
      // date. A timestamp takes both.
      CheckTypes(Source, {dtString, dtDate, dtBytes, dtTimestamp, dtVarBytes}, NoneOrFixedSubTypes,
                 AllowUnknownTypes);
      break;
    case dtBoolean:
    case dtSmallInt:
    case dtInteger:
    case dtFloat:
    case dtBCD:
    case dtWord:
    case dtLargeInt:
      // Dates and times are missing from this set: they have no direct cast to a number or
      // boolean.
      CheckTypes(Source,
                 NumDataTypes | TMORVATDataTypeSet{dtString, dtBoolean, dtBytes, dtVarBytes},
                 CastSubTypes, AllowUnknownTypes);
      break;
    case dtTime:
      CheckTypes(Source, {dtString, dtBytes, dtTime, dtTimestamp, dtVarBytes}, NoneOrFixedSubTypes,
                 AllowUnknownTypes);
      break;
    case dtTimestamp:
      CheckTypes(Source, {dtString, dtDate, dtBytes, dtTime, dtTimestamp, dtVarBytes},
                 NoneOrFixedSubTypes, AllowUnknownTypes);
      break;
    default:
      break;  // strings, BLOBs and bytes take any source
  }
}

// ---------------------------------------------------------------------------
// Type nodes and literals

void TMORVATExprVerifier::VerifyDataTypeToken(TMORVATExprToken* Token) {
  // The arguments are fixed by position: what is cast, the declared length, the declared scale.
  // Any of them may be null, and a declared type outside a cast has no source.
  const TMORVATExprToken* source = Token->GetArgumentExpToken(0);
  const TMORVATExprToken* length = Token->GetArgumentExpToken(1);
  const TMORVATExprToken* scale = Token->GetArgumentExpToken(2);
  const auto lengthError = [this, Token] {
    GeneralError(Token, std::string(LengthArgumentMessage) + std::to_string(MaxTypeLength));
  };
  switch (Token->DataType()) {
    case dtString:
      if (Token->SubType() == sbGUID) {
        // A GUID has one fixed size, so a length argument is not even looked at.
        Token->SetDataSize(GuidStringSize);
      } else if (length != nullptr) {
        CheckIntegerTypes(length, /*AllowUnknownTypes=*/false);
        // A wide character takes two bytes of the 512.
        const std::int64_t characters = IntegerValue64(*length);
        // The limit is 512 characters, or 512 / 2 = 256 wide ones. Zero and negative lengths fail
        // the same test.
        const std::int64_t limit = Token->SubType() == sbWide ? MaxTypeLength / 2 : MaxTypeLength;
        if (characters < 1 || characters > limit) lengthError();
        // One more than the declared length, for the terminator: VARCHAR(10) gets a size of 11.
        // The range test above also makes the cast to 32 bits lossless.
        Token->SetDataSize(static_cast<std::int32_t>(characters + 1));
      } else {
        Token->SetDataSize(source != nullptr ? source->DataSize() : DefaultTypeLength);
      }
      break;
    case dtBytes:
    case dtVarBytes: {
      // Bytes have no terminator, so a length of 16 gives a size of 16. The range test covers all
      // three origins of the size, which means that a source larger than 512 bytes raises the
      // length error even when no length was written.
      std::int64_t size = DefaultTypeLength;
      if (length != nullptr) {
        CheckIntegerTypes(length, /*AllowUnknownTypes=*/false);
        size = IntegerValue64(*length);
      } else if (source != nullptr) {
        size = source->DataSize();
      }
      if (size < 1 || size > MaxTypeLength) lengthError();
      Token->SetDataSize(static_cast<std::int32_t>(size));
      break;
    }
    case dtBCD:
      Token->SetDataSize(FixedSizeOf(dtBCD));
      // The scale is read when both length and scale are given; otherwise the decimals stay as
      // they were. A value from 0 to 4 passes, and anything else is reported at the scale node.
      if (length != nullptr && scale != nullptr) {
        CheckIntegerTypes(scale, /*AllowUnknownTypes=*/false);
        const std::int64_t value = IntegerValue64(*scale);
        if (value < 0 || value > MaxBcdScale) GeneralError(scale, ScaleArgumentMessage);
        Token->SetDataDecimals(static_cast<std::uint8_t>(value));
      }
      break;
    case dtBlob:
      if (source != nullptr) Token->SetDataSize(source->DataSize());
      break;
    default:
      if (FixedSizeOf(Token->DataType()) != 0) Token->SetDataSize(FixedSizeOf(Token->DataType()));
      break;
  }
}

void TMORVATExprVerifier::VerifyDateTimeLiteral(const TMORVATExprToken* LeftToken,
                                                TMORVATExprToken* RightToken) {
  // Nothing happens unless the left side is a date, time or timestamp and the right side a string
  // constant, so callers can call it in both directions without asking. For OrderDate >=
  // '2024-01-31' the first call converts the text, and the second finds no string left to convert.
  if (!DateTimeTypes.Contains(LeftToken->DataType())) return;
  if (RightToken->TokenType() != etCONST || RightToken->DataType() != dtString) return;
  if (!ConvertDateTimeText(*RightToken, LeftToken->DataType()))
    ExpectedTypesError(RightToken, DateTimeTypes, NoSubType);
  // The type is changed after the buffer has been converted; until then the buffer still holds
  // text. Callers do this before their type check, which would refuse a string beside a date.
  RightToken->SetDataType(LeftToken->DataType());
  RightToken->SetDataSize(LeftToken->DataSize());
  RightToken->SetDataDecimals(LeftToken->DataDecimals());
}

void TMORVATExprVerifier::ConvertExtractArgument(TMORVATExprToken& Argument) {
  // Other types are passed on untouched, because the caller's CheckDateTimeTypes judges them. A
  // string column ends in the error below, since its text is not known here.
  if (Argument.DataType() != dtString) return;
  if (Argument.TokenType() == etCONST) {
    // The first type that accepts the text wins, and each failed attempt has put the text back for
    // the next one.
    for (const TMORVATDataType type : {dtDate, dtTime, dtTimestamp}) {
      if (ConvertDateTimeText(Argument, type)) {
        SetResultType(Argument, type, FixedSizeOf(type));
        return;
      }
    }
  }
  ExpectedTypesError(&Argument, DateTimeTypes, NoSubType);
}

// ---------------------------------------------------------------------------
// Results

void TMORVATExprVerifier::SetResultSize(TMORVATExprToken& Token, std::int64_t Size) {
  // The size comes as 64 bits so that a sum of two 32-bit sizes or a repeated length cannot wrap
  // around before it is compared. A negative size, such as 0 + 0 - 1 for two operands of size 0,
  // becomes 0.
  if (Size > MaxExprResultSize)
    GeneralError(&Token, std::string(ResultSizeMessage) + std::to_string(MaxExprResultSize));
  Token.SetDataSize(static_cast<std::int32_t>(std::max<std::int64_t>(Size, 0)));
}

void TMORVATExprVerifier::SetBinaryResult(TMORVATExprToken& Token, TMORVATExprOperator Operator,
                                          const TMORVATExprToken& Left,
                                          const TMORVATExprToken& Right) {
  // Comparisons and logic give a plain two-byte boolean whatever their operands are, so no type
  // lookup is needed.
  if (IsComparison(Operator) || Operator == eoAND || Operator == eoOR) {
    SetResultType(Token, dtBoolean, FixedSizeOf(dtBoolean));
    return;
  }
  const TMORVATDataType type = BinaryResultType(Operator, Left.DataType(), Right.DataType());
  Token.SetDataType(type);
  Token.SetSubType(BinaryResultSubType(Operator, Left, Right));
  if (Operator == eoADD && IsTextOrBlob(Left.DataType()) && IsTextOrBlob(Right.DataType())) {
    // Both sizes count a terminator and the result needs one: strings of size 11 and 6 give 16,
    // which is 10 + 5 characters and one more.
    SetResultSize(Token, std::int64_t{Left.DataSize()} + Right.DataSize() - 1);
    Token.SetDataDecimals(0);
    return;
  }
  Token.SetDataSize(FixedSizeOf(type));
  // A BCD result keeps the larger number of decimals: 2 and 4 give 4. For the other types it is 0.
  Token.SetDataDecimals(type == dtBCD ? std::max(Left.DataDecimals(), Right.DataDecimals()) : 0);
}

void TMORVATExprVerifier::TransformBooleanToken(TMORVATExprToken& Token) {
  // Rewrites a node that stands alone as a condition, at the root or directly below NOT, AND or
  // OR. Active AND Qty > 5 becomes Active = TRUE AND Qty > 5, but Active in Active = Other is left
  // alone. It reads the parent link, so VerifyToken must have set that first.
  if (!FTransformBooleans || !BooleanLikeTypes.Contains(Token.DataType())) return;
  const TMORVATExprToken* parent = Token.UpperExpToken();
  if (parent != nullptr && parent->TokenOperator() != eoNOT && parent->TokenOperator() != eoAND &&
      parent->TokenOperator() != eoOR) {
    return;
  }
  // The node's content, arguments included, moves to a new left operand.
  auto left = std::make_unique<TMORVATExprToken>();
  left->Copy(Token);
  left->SetLine(Token.Line());
  left->SetColumn(Token.Column());
  left->SetFunctionDefinition(Token.FunctionDefinition());
  left->SetUpperExpToken(&Token);
  // The arguments still name the old node as their parent and have to be pointed at the one they
  // now hang under.
  for (std::int32_t i = 0; i < left->ArgumentCount(); ++i) {
    TMORVATExprToken* argument = left->GetArgumentExpToken(i);
    if (argument != nullptr) argument->SetUpperExpToken(left.get());
  }

  auto right = std::make_unique<TMORVATExprToken>();
  right->SetTokenType(etCONST);
  right->SetTokenLiteral("TRUE");
  // The type and size come before the value, so that Value() has room for the two bytes written
  // next.
  SetResultType(*right, dtBoolean, FixedSizeOf(dtBoolean));
  StoreLE<std::uint16_t>(right->Value(), 1);
  right->SetLine(Token.Line());
  right->SetColumn(Token.Column());
  right->SetSourceObject(Token.SourceObject());
  right->SetUpperExpToken(&Token);

  // The node itself becomes the comparison.
  Token.ArgumentExpTokens().Clear();
  Token.SetTokenType(etBINARY);
  Token.SetTokenOperator(eoEQ);
  Token.SetTokenLiteral("=");
  SetResultType(Token, dtBoolean, FixedSizeOf(dtBoolean));
  Token.SetIsNull(false);
  Token.SetIsParameter(false);
  Token.SetInvalidValue(false);
  Token.SetFieldName("");
  Token.SetFieldNumber(0);
  Token.SetSourceAlias("");
  Token.SetDataSource(nullptr);
  Token.SetFunctionDefinition(nullptr);
  // The smart pointers give up the two operands at the very end; an exception before that would
  // still free them.
  Token.SetLeftExpToken(left.release());
  Token.SetRightExpToken(right.release());
}

// ---------------------------------------------------------------------------
// The walk

void TMORVATExprVerifier::VerifyExpression(TMORVATExprToken* Expression, bool TransformBooleans,
                                           bool AllowUnknownTypes, bool SetupParameters) {
  // No expression is valid and needs no check. The switches are stored anew on each call, so one
  // verifier can serve several expressions with different settings.
  if (Expression == nullptr) return;
  FTransformBooleans = TransformBooleans;
  FAllowUnknownTypes = AllowUnknownTypes;
  FSetupParameters = SetupParameters;
  // The root gets no parent, which TransformBooleanToken reads as a place where a condition stands
  // alone.
  VerifyToken(Expression, nullptr, 1);
}

void TMORVATExprVerifier::VerifyToken(TMORVATExprToken* Token, TMORVATExprToken* Parent,
                                      std::int32_t Depth) {
  // The walk recurses; deeper trees than the parser makes are refused.
  if (Depth > MaxExprTreeDepth) {
    GeneralError(Token->Line(), Token->Column(),
                 std::string(NestingMessage) + std::to_string(MaxExprTreeDepth) + " levels");
  }
  // The link is set before the node is dispatched, because the rewriting of truth values below
  // depends on it.
  Token->SetUpperExpToken(Parent);
  switch (Token->TokenType()) {
    case etUNARY:
      VerifyUnary(*Token, Depth);
      break;
    case etBINARY:
      VerifyBinary(*Token, Depth);
      break;
    case etEXTBINARY:
      VerifyExtBinary(*Token, Depth);
      break;
    case etFIELD:
      VerifyField(*Token);
      break;
    case etCONST:
      // A constant already has its type from the parser, so the one thing left is to turn a bare
      // TRUE or 1 into a comparison.
      TransformBooleanToken(*Token);
      break;
    case etFUNC:
      VerifyFunction(*Token, Depth);
      break;
    default:
      // Compare, tuple and null nodes end here: they get their parent link, but their children are
      // not visited.
      break;
  }
}

TMORVATExprToken* TMORVATExprVerifier::VerifyChild(TMORVATExprToken& Token, TMORVATExprToken* Child,
                                                   std::int32_t Depth) {
  // The next line uses the child without another test, so the raise must not return. Verification
  // may rewrite the child, but in place, which is why the same pointer can be returned.
  if (Child == nullptr) ExpectedExpressionError(&Token, "expression");
  VerifyToken(Child, &Token, Depth + 1);
  return Child;
}

TMORVATExprToken* TMORVATExprVerifier::VerifyArgument(TMORVATExprToken& Token, std::int32_t Index,
                                                      std::int32_t Depth) {
  return VerifyChild(Token, Token.GetArgumentExpToken(Index), Depth);
}

void TMORVATExprVerifier::VerifyUnary(TMORVATExprToken& Token, std::int32_t Depth) {
  const TMORVATExprToken* operand = VerifyChild(Token, Token.LeftExpToken(), Depth);
  const TMORVATExprOperator op = Token.TokenOperator();
  // NOT accepts nothing but a boolean. With the rewriting switched on, an integer column below it
  // has already become a boolean comparison while the operand was verified.
  CheckUnaryTypes(op, operand, FAllowUnknownTypes);
  if (op == eoNOT) {
    Token.SetDataType(dtBoolean);
    Token.SetSubType(sbNone);
  } else if (op == eoMINUS || op == eoPLUS) {
    Token.SetDataType(operand->DataType());
    Token.SetSubType(operand->SubType());
  } else {
    return;
  }
  // Size and decimals come from the operand for NOT and for the signs alike; other operators have
  // left the method by then, with their type untouched.
  Token.SetDataSize(operand->DataSize());
  Token.SetDataDecimals(operand->DataDecimals());
}

void TMORVATExprVerifier::VerifyBinary(TMORVATExprToken& Token, std::int32_t Depth) {
  // Both sides are verified before either is used, since the literal conversion needs the final
  // type of the opposite side.
  TMORVATExprToken* left = VerifyChild(Token, Token.LeftExpToken(), Depth);
  TMORVATExprToken* right = VerifyChild(Token, Token.RightExpToken(), Depth);
  // The order of these steps matters: convert literals in both directions, then check, then derive
  // the result from the checked types.
  VerifyDateTimeLiteral(left, right);
  VerifyDateTimeLiteral(right, left);
  CheckBinaryTypes(Token.TokenOperator(), left, right, FAllowUnknownTypes, FSetupParameters);
  SetBinaryResult(Token, Token.TokenOperator(), *left, *right);
}

void TMORVATExprVerifier::VerifyExtBinary(TMORVATExprToken& Token, std::int32_t Depth) {
  switch (Token.TokenOperator()) {
    case eoLIKE:
    case eoNOTLIKE: {
      TMORVATExprToken* value = VerifyArgument(Token, 0, Depth);
      TMORVATExprToken* pattern = VerifyArgument(Token, 1, Depth);
      // The escape argument is optional, so it is fetched directly; VerifyArgument would raise on
      // its absence.
      TMORVATExprToken* escape = Token.GetArgumentExpToken(2);
      if (escape != nullptr) VerifyToken(escape, &Token, Depth + 1);
      // A marker for the value takes its type from the pattern and the reverse, before both are
      // checked as text.
      if (FSetupParameters) CheckBinaryParamTypes(value, pattern);
      CheckStringTypes(value, FAllowUnknownTypes);
      CheckStringTypes(pattern, FAllowUnknownTypes);
      if (escape != nullptr) CheckStringTypes(escape, FAllowUnknownTypes);
      break;
    }
    case eoIN:
    case eoNOTIN:
    case eoBETWEEN:
    case eoNOTBETWEEN:
    case eoSUBIN:
    case eoNOTSUBIN: {
      const TMORVATExprOperator op = Token.TokenOperator();
      // BETWEEN has a low and a high bound, a sub-select IN one sub-select,
      // a list IN at least one item.
      std::int32_t last = op == eoBETWEEN || op == eoNOTBETWEEN ? 2 : 1;
      // A list with three items has 4 arguments, so last is 3. For an empty list it stays 1, and
      // VerifyArgument then raises because there is no argument 1.
      if (op == eoIN || op == eoNOTIN) last = std::max(last, Token.ArgumentCount() - 1);
      TMORVATExprToken* value = VerifyArgument(Token, 0, Depth);
      for (std::int32_t i = 1; i <= last; ++i) {
        TMORVATExprToken* item = VerifyArgument(Token, i, Depth);
        // The value can be the literal too: in '2024-01-31' BETWEEN StartDate AND EndDate the low
        // bound turns it into a date, and the high bound is then compared with that date.
        VerifyDateTimeLiteral(value, item);
        VerifyDateTimeLiteral(item, value);
        // Items are checked by the rules for equality, also for BETWEEN, although its bounds imply
        // an order.
        CheckBinaryTypes(eoEQ, value, item, FAllowUnknownTypes, FSetupParameters);
      }
      break;
    }
    default:
      // Leaves before the result type is set, so an operator not listed keeps the type it came
      // with.
      return;
  }
  SetResultType(Token, dtBoolean, FixedSizeOf(dtBoolean));
}

void TMORVATExprVerifier::VerifyField(TMORVATExprToken& Token) {
  // The star of COUNT(*) is no real column, and without a callback there is nobody to look columns
  // up; in both cases the node is left as it is.
  if (Token.FieldName() == "*" || !FOnVerifyField) return;
  if (!FOnVerifyField(Token)) ExpectedTokenTypesError(&Token, {etFIELD});
  // Comes after the callback so that it sees the type the callback may have filled in; a false
  // return has been reported as an unknown column before that.
  TransformBooleanToken(Token);
}

void TMORVATExprVerifier::VerifyResultArguments(TMORVATExprToken& Token, std::string_view Name,
                                                std::int32_t First, std::int32_t End) {
  // At least one argument is demanded, even when the count passed in is 0: the loop then meets a
  // null and raises.
  End = std::max(End, First + 1);
  bool allNull = true;
  for (std::int32_t i = First; i < End; ++i) {
    const TMORVATExprToken* argument = Token.GetArgumentExpToken(i);
    if (argument == nullptr) ExpectedExpressionError(&Token, "expression");
    allNull = allNull && argument->IsNull();
  }
  TMORVATExprToken* first = Token.GetArgumentExpToken(First);
  // With nothing but NULLs there is no argument that could give the result a type.
  if (allNull) {
    GeneralError(first, "At least one of the " + std::string(Name) + " expression " +
                            "arguments must be a non-NULL value");
  }
  // Neighbours are checked in pairs, so COALESCE(A, B, C) compares A with B and B with C. Unknown
  // types pass here whatever the walk's own setting is, which lets a NULL stand among the others.
  for (std::int32_t i = First; i + 1 < End; ++i) {
    TMORVATExprToken* left = Token.GetArgumentExpToken(i);
    TMORVATExprToken* right = Token.GetArgumentExpToken(i + 1);
    VerifyDateTimeLiteral(left, right);
    VerifyDateTimeLiteral(right, left);
    CheckArgumentTypes(left, right, /*AllowUnknownTypes=*/true, FSetupParameters);
  }
  // The widest argument gives the type.
  TakeTypeOf(Token, *first);
  for (std::int32_t i = First; i < End; ++i) {
    const TMORVATExprToken* argument = Token.GetArgumentExpToken(i);
    if (argument->DataSize() > Token.DataSize() ||
        argument->DataDecimals() > Token.DataDecimals()) {
      TakeTypeOf(Token, *argument);
    }
  }
}

void TMORVATExprVerifier::VerifyCustomFunction(TMORVATExprToken& Token) {
  const TMORVATFunctionDefinition* definition =
      GetEngineManager().GetFunctionDefinitionByName(Token.TokenLiteral());
  // A name the engine does not know is not an error at this point; the node keeps the type it
  // already has.
  if (definition == nullptr) return;
  const std::int32_t count = std::min<std::int32_t>(definition->ParamCount, MaxFunctionParams);
  for (std::int32_t i = 0; i < count; ++i) {
    TMORVATExprToken* argument = Token.GetArgumentExpToken(i);
    if (argument == nullptr) ExpectedExpressionError(&Token, "expression");
    // A node of the declared type stands for the parameter, so that a
    // mismatch names what the function takes and shows the argument.
    TMORVATExprToken declared;
    // The definitions are stored as pairs, type at 2 * i and sub-type at 2 * i + 1, so the
    // parameter with index 3 is found at 6 and 7. The count was capped above, which keeps both
    // indexes within 2 * MaxFunctionParams.
    declared.SetDataType(definition->ParamDefinitions[static_cast<std::size_t>(2 * i)]);
    declared.SetSubType(definition->ParamDefinitions[static_cast<std::size_t>(2 * i + 1)]);
    declared.SetTokenLiteral(argument->TokenLiteral());
    declared.SetLine(argument->Line());
    declared.SetColumn(argument->Column());
    CheckArgumentTypes(&declared, argument, FAllowUnknownTypes, FSetupParameters);
  }
}

void TMORVATExprVerifier::VerifyExtraTable(TMORVATExprToken& Token,
                                           const TMORVATExprToken& TableNameToken) {
  // A node that has its data source keeps it, so verifying the same tree twice does not add the
  // table again. If the object behind the column callback is not a query, the source stays empty.
  if (Token.DataSource() != nullptr) return;
  auto* query = dynamic_cast<TMORVATQueryServices*>(FVerifyFieldObject);
  if (query != nullptr) Token.SetDataSource(query->AddExtraTable(ConstantText(TableNameToken)));
}

void TMORVATExprVerifier::VerifyFunction(TMORVATExprToken& Token, std::int32_t Depth) {
  // All present arguments are verified first, and gaps are skipped because optional arguments may
  // be null; the cases below ask for the required ones through arg. An argument's parent is the
  // function, never NOT, AND or OR, so bare truth values inside a call are not rewritten.
  for (std::int32_t i = 0; i < Token.ArgumentCount(); ++i) {
    TMORVATExprToken* argument = Token.GetArgumentExpToken(i);
    if (argument != nullptr) VerifyToken(argument, &Token, Depth + 1);
  }
  // An argument that must be there.
  auto arg = [&Token, this](std::int32_t Index) {
    TMORVATExprToken* argument = Token.GetArgumentExpToken(Index);
    if (argument == nullptr) ExpectedExpressionError(&Token, "expression");
    return argument;
  };
  const bool unknown = FAllowUnknownTypes;
  const TMORVATExprOperator op = Token.TokenOperator();
  switch (op) {
    case eoSUM:
    case eoRUNSUM:
    case eoAVG: {
      const TMORVATExprToken* value = arg(0);
      if (op == eoAVG)
        CheckNumericDateTimeTypes(value, unknown);
      else
        CheckNumericTypes(value, unknown);
      const TMORVATDataType type = value->DataType();
      // Sums are widened one step so that they have room to grow: SMALLINT and WORD to INTEGER,
      // INTEGER to LARGEINT. LARGEINT, FLOAT and BCD keep their type, and an unknown type becomes
      // FLOAT.
      if (type == dtSmallInt || type == dtWord)
        SetResultType(Token, dtInteger, 4);
      else if (type == dtInteger)
        SetResultType(Token, dtLargeInt, 8);
      else if (type != dtUnknown)
        TakeTypeOf(Token, *value);
      else
        SetResultType(Token, dtFloat, 8);
      break;
    }
    case eoCOUNT:
      // The argument needs no check, as any type can be counted, including the star.
      SetResultType(Token, dtInteger, 4);
      break;
    case eoMIN:
    case eoMAX: {
      const TMORVATExprToken* value = arg(0);
      CheckStringNumericDateTimeTypes(value, unknown);
      if (value->DataType() == dtUnknown) {
        SetResultType(Token, dtFloat, 8);
      } else {
        TakeTypeOf(Token, *value);
        // The largest of several auto-increment values is an ordinary INTEGER and no longer a
        // generated one.
        if (Token.SubType() == sbAutoInc) Token.SetSubType(sbNone);
      }
      break;
    }
    case eoSTDDEV:
      CheckNumericTypes(arg(0), unknown);
      SetResultType(Token, dtFloat, 8);
      break;
    case eoLIST:
      CheckStringTypes(arg(0), unknown);
      // The second argument is optional and is checked when present. The result is a memo, because
      // its length is not known from the types.
      if (Token.GetArgumentExpToken(1) != nullptr)
        CheckStringTypes(Token.GetArgumentExpToken(1), unknown);
      Token.SetDataType(dtBlob);
      Token.SetSubType(sbMemo);
      break;
    case eoUPPER:
    case eoLOWER:
    case eoLENGTH:
      TypeParameter(arg(0), dtString, ParamStringSize);
      CheckStringTypes(arg(0), unknown);
      if (op == eoLENGTH)
        SetResultType(Token, dtInteger, 4);
      else
        TakeLikeArgument(Token, *arg(0));
      break;
    case eoSUBSTRING:
      TypeParameter(arg(0), dtString, ParamStringSize);
      TypeParameter(arg(1), dtInteger, 4);
      TypeParameter(Token.GetArgumentExpToken(2), dtInteger, 4);
      CheckStringTypes(arg(0), unknown);
      CheckIntegerTypes(arg(1), unknown);
      if (Token.GetArgumentExpToken(2) != nullptr)
        CheckIntegerTypes(Token.GetArgumentExpToken(2), unknown);
      // The result cannot be longer than the string it is taken from, so the size of the first
      // argument is a sufficient bound.
      TakeLikeArgument(Token, *arg(0));
      break;
    case eoREPLACE:
      // All three markers are typed before any of the three checks runs. The third argument then
      // gives the result its type and size.
      for (std::int32_t i = 0; i < 3; ++i)
        TypeParameter(arg(i), dtString, ParamStringSize);
      for (std::int32_t i = 0; i < 3; ++i)
        CheckStringTypes(arg(i), unknown);
      TakeLikeArgument(Token, *arg(2));
      break;
    case eoPOS:
    case eoOCCURS:
    case eoTRIMLEADING:
    case eoTRIMTRAILING:
    case eoTRIMBOTH:
      TypeParameter(arg(0), dtString, ParamStringSize);
      TypeParameter(arg(1), dtString, ParamStringSize);
      CheckStringTypes(arg(0), unknown);
      CheckStringTypes(arg(1), unknown);
      if (op == eoPOS || op == eoOCCURS)
        SetResultType(Token, dtInteger, 4);
      else
        TakeLikeArgument(Token, *arg(1));
      break;
    case eoLEFT:
    case eoRIGHT:
    case eoREPEAT: {
      TypeParameter(arg(0), dtString, ParamStringSize);
      TypeParameter(arg(1), dtInteger, 4);
      CheckStringTypes(arg(0), unknown);
      CheckIntegerTypes(arg(1), unknown);
      TakeLikeArgument(Token, *arg(0));
      // With a constant count the size can be computed: a string of size 11 holds 10 characters,
      // and 3 repeats give 10 * 3 + 1 = 31. For any other count the size of the first argument,
      // set just above, remains.
      if (op == eoREPEAT && arg(1)->TokenType() == etCONST) {
        // A count below 0 repeats nothing, as the evaluator does.
        const std::int64_t count = std::max<std::int64_t>(IntegerValue64(*arg(1)), 0);
        const std::int64_t each = std::max<std::int64_t>(arg(0)->DataSize() - 1, 0);
        // The test divides instead of multiplying, so a huge count cannot overflow the 64-bit
        // product. A size one above the limit is then passed on to make SetResultSize raise its
        // usual error.
        const bool tooLarge = each > 0 && count > (MaxExprResultSize - 1) / each;
        SetResultSize(Token, tooLarge ? MaxExprResultSize + 1 : each * count + 1);
      }
      break;
    }
    case eoCONCAT: {
      TypeParameter(arg(0), dtString, ParamStringSize);
      TypeParameter(arg(1), dtString, ParamStringSize);
      const TMORVATExprToken* first = arg(0);
      const TMORVATExprToken* second = arg(1);
      CheckStringTypes(first, unknown);
      CheckStringTypes(second, unknown);
      // Follows the + operator in type, sub-type and size, so CONCAT(A, B) and A + B are described
      // alike; two strings of size 11 and 6 give 16.
      Token.SetDataType(BinaryResultType(eoADD, first->DataType(), second->DataType()));
      Token.SetSubType(BinaryResultSubType(eoADD, *first, *second));
      SetResultSize(Token, std::int64_t{first->DataSize()} + second->DataSize() - 1);
      Token.SetDataDecimals(0);
      break;
    }
    case eoCAST: {
      const TMORVATExprToken* source = arg(0);
      // The node itself already carries the target type, so it serves as the destination. Markers
      // and NULL can be cast to anything and skip the source check.
      if (!source->IsParameter() && !IsNullConstant(*source))
        CheckCastTypes(source, &Token, unknown);
      // Must come before the rewriting, which moves the source, length and scale arguments to a
      // new node and leaves none here to read.
      VerifyDataTypeToken(&Token);
      TransformBooleanToken(Token);
      break;
    }
    case eoEXTRACTYEAR:
    case eoEXTRACTMONTH:
    case eoEXTRACTWEEK:
    case eoEXTRACTDAY:
    case eoEXTRACTDAYOFWEEK:
    case eoEXTRACTDAYOFYEAR:
    case eoEXTRACTHOUR:
    case eoEXTRACTMINUTE:
    case eoEXTRACTSECOND:
    case eoEXTRACTMSECOND:
      // A marker is taken as a timestamp, the one type that contains both date and time parts, and
      // a literal is converted to its type before the check that would refuse a string.
      TypeParameter(arg(0), dtTimestamp, 8);
      ConvertExtractArgument(*arg(0));
      CheckDateTimeTypes(arg(0), unknown);
      SetResultType(Token, dtInteger, 4);
      break;
    case eoMSECSYEARS:
    case eoMSECSDAYS:
    case eoMSECSHOURS:
    case eoMSECSMINS:
    case eoMSECSSECS:
    case eoMSECSMSECS:
      TypeParameter(arg(0), dtLargeInt, 8);
      CheckNumericTypes(arg(0), unknown);
      SetResultType(Token, dtInteger, 4);
      break;
    case eoIF:
    case eoIFNULL:
      // IF tests a truth value, while the first argument of IFNULL may be of any type and just has
      // to exist. Either way it has no part in the result type.
      if (op == eoIF) CheckBooleanTypes(arg(0), unknown);
      arg(0);
      // The tested value, then THEN and ELSE.
      VerifyResultArguments(Token, op == eoIF ? "IF" : "IFNULL", 1,
                            std::max(Token.ArgumentCount(), 3));
      TransformBooleanToken(Token);
      break;
    case eoCOALESCE:
      VerifyResultArguments(Token, "COALESCE", 0, Token.ArgumentCount());
      TransformBooleanToken(Token);
      break;
    case eoNULLIF:
      VerifyResultArguments(Token, "NULLIF", 0, 2);
      // The evaluator's work node for comparing the two arguments.
      if (Token.GetArgumentExpToken(2) == nullptr) {
        auto work = std::make_unique<TMORVATExprToken>();
        SetResultType(*work, dtBoolean, FixedSizeOf(dtBoolean));
        work->SetUpperExpToken(&Token);
        // The token is given the pointer before the smart pointer lets go, so a failure in between
        // does not lose the node. This also has to precede the rewriting, which takes the
        // arguments along to the new left operand.
        Token.SetArgumentExpToken(2, work.get());
        work.release();
      }
      TransformBooleanToken(Token);
      break;
    case eoCASERESULT:
      // Each argument is one of the possible results, so they must all fit together like those of
      // COALESCE.
      VerifyResultArguments(Token, "CASE..THEN", 0, Token.ArgumentCount());
      TransformBooleanToken(Token);
      break;
    case eoABS:
    case eoROUND:
    case eoTRUNCATE:
      TypeParameter(arg(0), dtFloat, 8);
      CheckNumericTypes(arg(0), unknown);
      // The number of places is optional for ROUND and TRUNCATE, and ABS has none. All three
      // return the type of their first argument, so rounding a BCD gives a BCD.
      if (op != eoABS && Token.GetArgumentExpToken(1) != nullptr) {
        TypeParameter(Token.GetArgumentExpToken(1), dtInteger, 4);
        CheckIntegerTypes(Token.GetArgumentExpToken(1), unknown);
      }
      TakeTypeOf(Token, *arg(0));
      break;
    case eoMOD: {
      TMORVATExprToken* left = arg(0);
      TMORVATExprToken* right = arg(1);
      // Runs before markers are typed in CheckBinaryTypes, so a marker still without a type needs
      // unknown types to be allowed here. The result follows the same rules as the operator form.
      CheckIntegerTypes(left, unknown);
      CheckIntegerTypes(right, unknown);
      CheckBinaryTypes(eoMOD, left, right, unknown, FSetupParameters);
      SetBinaryResult(Token, eoMOD, *left, *right);
      break;
    }
    case eoACOS:
    case eoASIN:
    case eoATAN:
    case eoCOS:
    case eoCOT:
    case eoDEGREES:
    case eoEXP:
    case eoLOG:
    case eoLOG10:
    case eoRADIANS:
    case eoSIN:
    case eoSQRT:
    case eoTAN:
    case eoCEILING:
    case eoFLOOR:
    case eoSIGN:
      TypeParameter(arg(0), dtFloat, 8);
      CheckNumericTypes(arg(0), unknown);
      // CEILING and FLOOR give a LARGEINT, SIGN an INTEGER, and the remaining functions of this
      // group a FLOAT, even for integer arguments.
      if (op == eoCEILING || op == eoFLOOR)
        SetResultType(Token, dtLargeInt, 8);
      else if (op == eoSIGN)
        SetResultType(Token, dtInteger, 4);
      else
        SetResultType(Token, dtFloat, 8);
      break;
    case eoATAN2:
    case eoPOWER:
      TypeParameter(arg(0), dtFloat, 8);
      TypeParameter(arg(1), dtFloat, 8);
      CheckNumericTypes(arg(0), unknown);
      CheckNumericTypes(arg(1), unknown);
      SetResultType(Token, dtFloat, 8);
      break;
    case eoPI:
      SetResultType(Token, dtFloat, 8);
      break;
    case eoRAND:
      // The argument may be left out, so its absence is not an error and neither step runs without
      // it.
      if (Token.GetArgumentExpToken(0) != nullptr) {
        TypeParameter(Token.GetArgumentExpToken(0), dtInteger, 4);
        CheckIntegerTypes(Token.GetArgumentExpToken(0), unknown);
      }
      SetResultType(Token, dtFloat, 8);
      break;
    case eoTEXTSEARCH:
    case eoTEXTOCCURS:
      TypeParameter(arg(0), dtString, ParamStringSize);
      CheckStringTypes(arg(0), unknown);
      CheckStringTypes(arg(1), unknown);
      // The second argument must be a column and not any text expression. The type is checked
      // first, so a numeric column is reported for its type.
      CheckFieldTokenType(arg(1));
      if (op == eoTEXTSEARCH) {
        SetResultType(Token, dtBoolean, 2);
        // TEXTSEARCH yields a truth value and may stand alone as a condition; TEXTOCCURS yields a
        // count and is not rewritten.
        TransformBooleanToken(Token);
      } else {
        SetResultType(Token, dtInteger, 4);
      }
      break;
    case eoLASTAUTOINC:
    case eoIDENTCURRENT:
      TypeParameter(arg(0), dtString, ParamStringSize);
      CheckStringTypes(arg(0), unknown);
      // The table name has to be a literal because VerifyExtraTable reads its text during
      // verification, before any row or parameter value exists.
      CheckConstantTokenType(arg(0));
      SetResultType(Token, dtInteger, 4);
      VerifyExtraTable(Token, *arg(0));
      break;
    case eoCUSTOMFUNC:
      VerifyCustomFunction(Token);
      // Comes last because it may move the arguments that VerifyCustomFunction has just checked to
      // another node.
      TransformBooleanToken(Token);
      break;
    case eoCASE:
      // Called for its check alone: the conditions must be there, and the second argument then
      // gives the whole CASE its type.
      arg(0);
      TakeTypeOf(Token, *arg(1));
      break;
    case eoCASEOPTION:
      // Demands at least one condition, which the loop would not do for an empty argument list.
      // Integers are accepted as conditions next to booleans.
      arg(0);
      for (std::int32_t i = 0; i < Token.ArgumentCount(); ++i)
        CheckBooleanTypes(arg(i), unknown);
      break;
    default:
      break;  // CURRENT_DATE and the others keep the parser's type
  }
}

}  // namespace morvat
