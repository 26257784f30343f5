/*
 * Turns a filter's expression tree into a flat vector of nodes and tests raw record bytes against
 * it. Compile walks the tree once through Add and AddOperand, which settle field offsets, constant
 * bytes and the way each pair of types is ordered, and refuse whatever they do not cover. Holds
 * then follows the nodes by index from the first one, and Compare reads the operands straight from
 * the record. A successful Compile must come before Holds, and the record must have at least the
 * number of bytes noted while compiling.
 */
#include "engine/cursor/record_condition.h"

#include <algorithm>
#include <cstring>

#include "engine/base/byte_order.h"
#include "engine/base/field_definition.h"
#include "engine/cursor/record_layout.h"
#include "engine/expr/value_conversion.h"

namespace morvat {

namespace {

// Where a stored field's value starts: after its not-null byte.
constexpr std::int32_t ValueAfterNullByte = 1;

bool IsWhole(TMORVATDataType DataType) {
  return DataType == dtSmallInt || DataType == dtInteger || DataType == dtWord ||
         DataType == dtLargeInt;
}

// The types compiled: those of a fixed width whose order is plain.
bool IsCompiledType(TMORVATDataType DataType) {
  return IsWhole(DataType) || DataType == dtFloat || DataType == dtBoolean || DataType == dtDate ||
         DataType == dtTime || DataType == dtTimestamp;
}

// The comparison of two values that are not NULL, by the operators of the
// type: a float that is not a number is neither less, nor greater, nor
// equal, and differs from everything (as the evaluator has it).
template <class T>
bool Ordered(TMORVATExprOperator Operator, T Left, T Right) {
  // Greater-or-equal is spelled out as greater or equal, not as "not less": for NaN >= 2.5 both
  // tests fail and the answer is false, while !(NaN < 2.5) would be true. eoLE falls to the
  // default.
  switch (Operator) {
    case eoEQ:
      return Left == Right;
    case eoNE:
      return !(Left == Right);
    case eoGT:
      return Right < Left;
    case eoLT:
      return Left < Right;
    case eoGE:
      return Right < Left || Left == Right;
    default:
      return Left < Right || Left == Right;
  }
}

}  // namespace

bool TMORVATRecordCondition::Compile(const TMORVATExprToken& Condition,
                                     const TMORVATRecordLayout& Layout) {
  FNodes.clear();
  FBytesRead = 0;
  // A failure may come after some nodes were added, as in I > 2 AND Name = 'x', so nodes and byte
  // count are cleared again; Compiled goes by the vector being empty.
  if (Add(Condition, Layout) < 0) {
    FNodes.clear();
    FBytesRead = 0;
    return false;
  }
  return true;
}

std::int32_t TMORVATRecordCondition::Add(const TMORVATExprToken& Token,
                                         const TMORVATRecordLayout& Layout) {
  // The place is reserved before the operands are added, which puts the root at index 0, where
  // Holds starts. I > 2 AND F < 3 gives And at 0 with Left 1 and Right 2. The node is built in a
  // local because adding operands can move the vector's storage, and operands are linked by index
  // for the same reason.
  const auto place = static_cast<std::int32_t>(FNodes.size());
  FNodes.emplace_back();
  TNode node;
  const TMORVATExprOperator op = Token.TokenOperator();
  const TMORVATExprToken* left = Token.LeftExpToken();
  const TMORVATExprToken* right = Token.RightExpToken();
  switch (Token.TokenType()) {
    case etCONST: {
      // A condition reads the first 16 bits of its value.
      node.Kind = TKind::Constant;
      const std::uint8_t* value = Token.Value();
      node.Truth =
          value != nullptr && Token.ValueBufferSize() >= 2 && LoadLE<std::uint16_t>(value) != 0;
      break;
    }
    case etUNARY: {
      if (op != eoNOT || left == nullptr) return -1;
      node.Kind = TKind::Not;
      const std::int32_t operand = Add(*left, Layout);
      if (operand < 0) return -1;
      node.Left = static_cast<std::uint32_t>(operand);
      break;
    }
    case etBINARY: {
      if (left == nullptr || right == nullptr) return -1;
      if (op == eoAND || op == eoOR) {
        node.Kind = op == eoAND ? TKind::And : TKind::Or;
        const std::int32_t first = Add(*left, Layout);
        if (first < 0) return -1;
        const std::int32_t second = Add(*right, Layout);
        if (second < 0) return -1;
        node.Left = static_cast<std::uint32_t>(first);
        node.Right = static_cast<std::uint32_t>(second);
        break;
      }
      // Relies on the comparison operators lying together in the enumeration from eoEQ to eoLE. An
      // operator added between them would pass here and be treated as eoLE by Ordered.
      if (op < eoEQ || op > eoLE) return -1;
      node.Kind = TKind::Compare;
      node.Operator = op;
      if (!AddOperand(*left, Layout, node.LeftOperand) ||
          !AddOperand(*right, Layout, node.RightOperand))
        return -1;
      const TMORVATDataType lt = node.LeftOperand.DataType;
      const TMORVATDataType rt = node.RightOperand.DataType;
      // Two whole numbers are matched first, so that they are compared as integers and not through
      // a floating type. I = 2.5 falls to Number, and a date with a timestamp matches no branch
      // and does not compile.
      if (IsWhole(lt) && IsWhole(rt))
        node.Ordering = TOrdering::Whole;
      else if ((IsWhole(lt) || lt == dtFloat) && (IsWhole(rt) || rt == dtFloat))
        node.Ordering = TOrdering::Number;
      else if (lt == rt && (lt == dtDate || lt == dtTime))
        node.Ordering = TOrdering::Int32;
      else if (lt == rt && lt == dtTimestamp)
        node.Ordering = TOrdering::Double;
      else if (lt == rt && lt == dtBoolean)
        node.Ordering = TOrdering::Boolean;
      else
        return -1;
      break;
    }
    default:
      return -1;
  }
  FNodes[static_cast<std::size_t>(place)] = node;
  return place;
}

bool TMORVATRecordCondition::AddOperand(const TMORVATExprToken& Token,
                                        const TMORVATRecordLayout& Layout, TOperand& Operand) {
  if (!IsCompiledType(Token.DataType())) return false;
  const std::int32_t width = GetExprDataSize(Token.DataType(), Token.SubType());
  Operand.DataType = Token.DataType();
  if (Token.TokenType() == etCONST) {
    Operand.IsNull = Token.IsNull();
    // Value has room for 8 bytes, so a type added to IsCompiledType must not be wider. When the
    // constant has fewer bytes than its type, the rest stay zero.
    if (Token.Value() != nullptr)
      std::memcpy(Operand.Value.data(), Token.Value(),
                  static_cast<std::size_t>(std::min(Token.ValueBufferSize(), width)));
    return true;
  }
  if (Token.TokenType() != etFIELD) return false;
  // The field the column callback reads (TMORVATRecordLayout::GetColumnValue),
  // stored in the record with its not-null byte and of the column's type.
  const TMORVATFieldDefinition* field = Layout.FindPhysicalFieldDefinition(Token.FieldNumber());
  // The two pseudo fields have no not-null byte, so their bytes would be misread. The types must
  // agree because Compare decodes by the token's type, and a field narrower than that type would
  // let the read run into the bytes after it.
  if (field == nullptr || field == &RecordIDFieldDefinition ||
      field == &RecordHashFieldDefinition || field->ExpressionField ||
      field->DataType != Token.DataType() || field->DataSize < width)
    return false;
  // One past the last byte read: a 4-byte value of a field at offset 40 has its not-null byte at
  // 40 and its value at 41 to 44, so the end is 45. An end equal to the record size still fits.
  const std::int32_t end = field->Offset + ValueAfterNullByte + width;
  if (end > Layout.RecordSize()) return false;
  Operand.IsColumn = true;
  Operand.Offset = field->Offset;
  FBytesRead = std::max(FBytesRead, end);
  return true;
}

bool TMORVATRecordCondition::Holds(const TNode& Node, const std::uint8_t* Record) const {
  switch (Node.Kind) {
    case TKind::Compare:
      return Compare(Node, Record);
    case TKind::And:
      return Holds(FNodes[Node.Left], Record) && Holds(FNodes[Node.Right], Record);
    case TKind::Or:
      return Holds(FNodes[Node.Left], Record) || Holds(FNodes[Node.Right], Record);
    case TKind::Not:
      // There is no third truth value: with I NULL, I > 2 is false and so NOT (I > 2) holds.
      return !Holds(FNodes[Node.Left], Record);
    case TKind::Constant:
      return Node.Truth;
  }
  return false;
}

bool TMORVATRecordCondition::Compare(const TNode& Node, const std::uint8_t* Record) {
  const TOperand& lo = Node.LeftOperand;
  const TOperand& ro = Node.RightOperand;
  const bool leftNull = lo.IsColumn ? Record[lo.Offset] == 0 : lo.IsNull;
  const bool rightNull = ro.IsColumn ? Record[ro.Offset] == 0 : ro.IsNull;
  const TMORVATExprOperator op = Node.Operator;
  // Settled before any value is looked at, since the bytes of a NULL mean nothing. NULL >= NULL
  // and NULL <= NULL hold because they include equality; NULL > NULL does not, and NULL >= 5 does
  // not.
  if (leftNull || rightNull) {
    const bool bothNull = leftNull && rightNull;
    switch (op) {
      case eoEQ:
        return bothNull;
      case eoNE:
        return !bothNull;
      case eoGE:
      case eoLE:
        return bothNull;
      default:
        return false;
    }
  }
  const std::uint8_t* l = lo.IsColumn ? Record + lo.Offset + ValueAfterNullByte : lo.Value.data();
  const std::uint8_t* r = ro.IsColumn ? Record + ro.Offset + ValueAfterNullByte : ro.Value.data();
  switch (Node.Ordering) {
    case TOrdering::Whole:
      // Each side is decoded by its own type, as the widths may differ: a smallint can stand
      // against a largeint.
      return Ordered(op, WholeValueOf(lo.DataType, l), WholeValueOf(ro.DataType, r));
    case TOrdering::Number:
      return Ordered(op, NumericValueOf(lo.DataType, l), NumericValueOf(ro.DataType, r));
    case TOrdering::Int32:
      return Ordered(op, LoadLE<std::int32_t>(l), LoadLE<std::int32_t>(r));
    case TOrdering::Double:
      return Ordered(op, LoadLE<double>(l), LoadLE<double>(r));
    case TOrdering::Boolean: {
      // Booleans are only equal or not.
      const bool equal = (LoadLE<std::uint16_t>(l) != 0) == (LoadLE<std::uint16_t>(r) != 0);
      // Greater-or-equal and less-or-equal mean no more than equal here, so TRUE >= FALSE is
      // false. Stored words 1 and 0xFFFF both count as TRUE and are equal.
      return op == eoNE ? !equal : op != eoGT && op != eoLT && equal;
    }
  }
  return false;
}

}  // namespace morvat
