// The values of a grouped result's aggregate columns: a candidate row's own
// value of each aggregate, its merge into the group row, the averages and
// standard deviations finished on a group row, and the select-list
// expressions and the HAVING condition evaluated on it.
//
// A result row holds each column as its not-null byte and then its value
// (field.h's layout); the aggregates read and write those bytes in place.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/base/locale_compare.h"
#include "engine/cursor/cursor.h"
#include "engine/expr/expr_eval_support.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/expr/value_conversion.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/sql_conditions.h"
#include "platform/rtl/math_error.h"

namespace morvat {

namespace {

// One candidate row's value of an aggregate's argument.
struct TAggregateInput {
  // Stays true when the column's expression has no tree, so such a column ends up NULL or counts
  // 0. COUNT(*) clears it without giving a type or bytes.
  bool Null = true;
  TMORVATDataType Type = dtUnknown;
  // Borrowed, not owned: it points into the table's current record, the BLOB copy held by
  // FillAggregateColumns or the token's own value buffer. It must be used before the next column
  // is read.
  const std::uint8_t* Bytes = nullptr;
  // The bytes that may be read at Bytes. For a string this is an upper bound, as the text may end
  // earlier at its terminator.
  std::int32_t Size = 0;
  std::uint8_t Decimals = 0;
};

// Offset is the place of the not-null byte, so the value starts one byte later.
std::uint8_t* ColumnBytes(std::uint8_t* Row, const TMORVATFieldDefinition& Field) {
  return Row + Field.Offset + 1;
}
bool ColumnBlank(const std::uint8_t* Row, const TMORVATFieldDefinition& Field) {
  return Row[Field.Offset] == 0;
}
// The value is zeroed along with the not-null byte, so a NULL column has fixed contents. A BLOB
// column keeps its value bytes, so whoever nulls one must already have dealt with the BLOB behind
// them.
void PutColumnNull(std::uint8_t* Row, const TMORVATFieldDefinition& Field) {
  Row[Field.Offset] = 0;
  if (Field.DataType != dtBlob) std::memset(ColumnBytes(Row, Field), 0, Field.DataSize);
}
// Writes exactly sizeof(T) bytes, whatever Field.DataType says. The caller must pick a T of the
// column's width, such as std::int32_t for the count columns.
template <class T>
void PutColumn(std::uint8_t* Row, const TMORVATFieldDefinition& Field, T Value) {
  StoreLE<T>(ColumnBytes(Row, Field), Value);
  Row[Field.Offset] = 1;
}
// Reads the bytes without looking at the not-null byte, so a caller for whom NULL matters tests
// ColumnBlank first.
template <class T>
T ColumnValue(std::uint8_t* Row, const TMORVATFieldDefinition& Field) {
  return LoadLE<T>(ColumnBytes(Row, Field));
}

// The constant argument of an aggregate call over one, whose evaluation
// would only copy the constant's value, type and size into the call (with
// room for any fixed-width value behind it, as the call's buffer has); else
// null. LIST also reads its separator, and goes the general way.
const TMORVATExprToken* ConstantAggregateArgument(const TMORVATExprToken& Call) {
  // Only a direct aggregate call qualifies. An expression around an aggregate has another operator
  // at its root and is evaluated in full.
  if (Call.TokenType() != etFUNC || Call.TokenOperator() == eoLIST ||
      AggregateCalculation(Call.TokenOperator()) == rcNone || Call.ArgumentCount() < 1)
    return nullptr;
  const TMORVATExprToken* argument = Call.GetArgumentExpToken(0);
  // The buffer must hold the data size and also the widest fixed value, because later readers load
  // a full fixed-width number from these bytes whatever size the constant states.
  if (argument == nullptr || argument->TokenType() != etCONST || argument->Value() == nullptr ||
      argument->ValueBufferSize() < std::max(argument->DataSize(), expr_eval::MaxFixedValueSize))
    return nullptr;
  return argument;
}

// Whether a column accumulates its sums as 32-bit integers.
bool Is32BitSum(TMORVATDataType Type) {
  // An AVG column of these types also gets a 64-bit sum beside the row, as its own 32-bit sum can
  // wrap before it is divided.
  return Type == dtInteger || Type == dtDate || Type == dtTime;
}

// Currency sums raise an overflow error, unlike the integer sums in AccumulateValue, which wrap.
std::int64_t CheckedCurrencySum(std::int64_t A, std::int64_t B) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(A, B, &sum)) throw rtl::EOverflow();
  return sum;
}

// The value into the column of the result row, converted to its type, size
// and decimals; false when it does not convert.
bool StoreConverted(const TAggregateInput& Input, std::uint8_t* Row,
                    const TMORVATFieldDefinition& Field) {
  std::uint8_t* out = ColumnBytes(Row, Field);
  // Signed, so that it compares directly with Input.Size, which is signed too.
  const auto fieldSize = static_cast<std::int32_t>(Field.DataSize);
  // The common widenings straight.
  if (Input.Type == Field.DataType && Field.DataType != dtString && Field.DataType != dtBCD &&
      Input.Size >= fieldSize) {
    // The size test above keeps this copy from reading past the input. Strings and BCD values take
    // their own paths below, since a string may need cutting and termination and a BCD value must
    // get the column's decimals.
    std::memcpy(out, Input.Bytes, Field.DataSize);
    Row[Field.Offset] = 1;
    return true;
  }
  // A 16-bit value is widened here, so that sums start from a full 32-bit value; WholeValueOf is
  // given the input's type to read it by.
  if ((Input.Type == dtSmallInt || Input.Type == dtWord) && Field.DataType == dtInteger) {
    PutColumn<std::int32_t>(Row, Field,
                            static_cast<std::int32_t>(WholeValueOf(Input.Type, Input.Bytes)));
    return true;
  }
  if ((Input.Type == dtSmallInt || Input.Type == dtWord || Input.Type == dtInteger) &&
      Field.DataType == dtLargeInt) {
    PutColumn<std::int64_t>(Row, Field, WholeValueOf(Input.Type, Input.Bytes));
    return true;
  }
  if (Input.Type == dtBCD && Field.DataType == dtBCD) {
    // Going through currency rewrites the value with the column's own Decimals, which may differ
    // from those of the input.
    CurrencyToBcd(Field.Decimals, out, BcdToCurrency(Input.Bytes));
    Row[Field.Offset] = 1;
    return true;
  }
  if (Input.Type == dtString && Field.DataType == dtString) {
    // The last byte is kept for the terminator: a column with a DataSize of 11 takes at most 10
    // characters. A size of 0 gives no room instead of wrapping around.
    const std::size_t room = fieldSize > 0 ? static_cast<std::size_t>(fieldSize) - 1 : 0;
    const std::size_t length =
        strnlen(reinterpret_cast<const char*>(Input.Bytes),
                std::min<std::size_t>(room, static_cast<std::size_t>(std::max(Input.Size, 0))));
    std::memset(out, 0, Field.DataSize);
    std::memcpy(out, Input.Bytes, length);
    // Text of length 0 is stored as NULL, in line with FillAggregateColumns, which takes an empty
    // string as null.
    Row[Field.Offset] = length > 0 ? 1 : 0;
    return true;
  }
  // The conversion works in place, so the buffer must hold the input as well as the result. An
  // 8-byte input for a 4-byte column still gets 513 + 1 bytes, all zero behind the copied input.
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::max({Input.Size, fieldSize, 513})) + 1, 0);
  std::memcpy(buffer.data(), Input.Bytes, static_cast<std::size_t>(std::max(Input.Size, 0)));
  const bool converted = ConvertFieldValue(Input.Type, Input.Size, Input.Decimals, buffer.data(),
                                           Field.Decimals, fieldSize, Field.DataType);
  // Nothing has been written to the row yet, so the caller can still make the column NULL.
  if (!converted) return false;
  std::memcpy(out, buffer.data(), Field.DataSize);
  // Ends the text inside the column even when the converted string fills it.
  if (Field.DataType == dtString && fieldSize > 0) out[fieldSize - 1] = 0;
  Row[Field.Offset] = 1;
  return true;
}

// The float of a value for STDDEV: integers, floats, and BCD values as
// currency / 10000.
double FloatOfInput(const TAggregateInput& Input) {
  return expr_eval::CheckedFloat(NumericValueOf(Input.Type, Input.Bytes));
}

// The text of a value for LIST: a string up to its terminator, a memo's
// bytes up to its end or terminator.
std::string_view TextOfInput(const TAggregateInput& Input) {
  const auto* text = reinterpret_cast<const char*>(Input.Bytes);
  if (text == nullptr) return {};
  // The result is a view of the input's bytes and lives no longer than they do. A negative size
  // counts as 0.
  return {text, strnlen(text, static_cast<std::size_t>(std::max(Input.Size, 0)))};
}

// The quotient of a currency sum by a count, rounded to the nearest
// ten-thousandth with halves to even.
std::int64_t CurrencyQuotient(std::int64_t Sum, std::int64_t Count) {
  // Count must be positive, as the doubled remainder is compared with it directly. With a count of
  // 10, a sum of 25 gives 2 remainder 5, a tie that stays at the even 2; 35 gives 3 remainder 5
  // and goes to 4; -35 gives -3 and goes to -4.
  std::int64_t quotient = Sum / Count;
  const std::int64_t remainder = Sum % Count;
  // Doubling in 128 bits cannot overflow, however large the remainder is.
  const __int128 twice = static_cast<__int128>(remainder < 0 ? -remainder : remainder) * 2;
  const bool negative = (Sum < 0) != (Count < 0);
  if (twice > Count || (twice == Count && (quotient % 2) != 0)) quotient += negative ? -1 : 1;
  return quotient;
}

}  // namespace

// ---------------------------------------------------------------------------
// A candidate row's aggregate values

void TMORVATQueryManager::FillAggregateColumns(std::uint8_t* Row,
                                               std::vector<std::int64_t>& WideSums) {
  // Each aggregate is written as if the row were a group of its own: a sum is the value, a count
  // is 0 or 1. The row can therefore start a group as it stands or be merged into one by
  // AccumulateRow, which expects this form.
  TMORVATCursor& result = *FResultTableCursor;
  // One slot for each AVG column with a 32-bit sum, in the order of the result columns.
  // FWideAvgColumns must have an entry for each of them, since the slots are written by that
  // running number. FinishAverages counts the same way.
  WideSums.assign(FWideAvgColumns.size(), 0);
  std::size_t wide = 0;
  // Declared outside the loop because input.Bytes may point into it until the column has been
  // stored.
  std::vector<std::uint8_t> blobValue;
  for (const auto& owned : FResultFields) {
    const TMORVATResultField& field = *owned;
    const TMORVATResultCalculation calculation = field.CalculationType();
    if (calculation == rcNone) continue;
    const TMORVATFieldDefinition& target = result.GetPhysicalFieldDefinition(field.ResultNum());
    TAggregateInput input;
    // COUNT(*) reads no column at all; being not null is enough to count the row as 1.
    if (field.CountAll()) {
      input.Null = false;
    } else if (!field.IsExpression()) {
      TMORVATSourceTable& table = *field.SourceTable();
      TMORVATCursor& cursor = *table.TableCursor();
      const TMORVATFieldDefinition& source = cursor.GetPhysicalFieldDefinition(field.FieldNum());
      // The argument comes from the record the source table stands on, so the tables must be
      // positioned on the candidate row before this call.
      const std::uint8_t* record = table.CurRecordBuffer();
      input.Null = record[source.Offset] == 0;
      input.Type = source.DataType;
      input.Decimals = source.Decimals;
      if (source.DataType == dtBlob) {
        if (!input.Null) {
          const TMORVATBlobBytes bytes = cursor.Blobs().ReadBlobValue(source, record);
          // Copied because the bytes that were read go out of scope at the end of this block,
          // while input.Bytes is still used by the switch below.
          blobValue.assign(bytes.begin(), bytes.end());
          input.Bytes = blobValue.data();
          input.Size = static_cast<std::int32_t>(blobValue.size());
        }
      } else {
        input.Bytes = record + source.Offset + 1;
        input.Size = source.DataSize;
      }
    } else if (TMORVATExprToken* tree = field.ExpressionTokens(); tree != nullptr) {
      // The call's value is its argument's, taken as it is: a constant
      // (SUM(1)) is read where it stands instead of copied for every row.
      const TMORVATExprToken* value = ConstantAggregateArgument(*tree);
      if (value == nullptr) {
        // No record is passed: SourceFieldReader finds each field through the table bound to its
        // token. The value stays in the tree, which is then read like a constant.
        EvaluateExprTree(tree, nullptr, static_cast<std::uint32_t>(FLocaleID), SourceFieldReader());
        value = tree;
      }
      input.Null = value->IsNull();
      input.Type = value->DataType();
      input.Decimals = value->DataDecimals();
      input.Bytes = value->Value();
      // Limited to the token's buffer, so a data size larger than the buffer never leads to a read
      // behind it.
      input.Size = std::max(0, std::min(value->DataSize(), value->ValueBufferSize()));
    }
    // An empty string counts as null for the aggregates: COUNT gives 0 for it, and MIN passes over
    // it.
    if (input.Type == dtString && !input.Null && input.Bytes != nullptr && input.Bytes[0] == 0)
      input.Null = true;

    switch (calculation) {
      case rcCount:
        // A row counts 1 unless its value is NULL, also as a group's first.
        PutColumn<std::int32_t>(Row, target, input.Null ? 0 : 1);
        break;
      case rcSum:
      case rcRunSum:
      case rcAvg:
      case rcMin:
      case rcMax: {
        const bool stored = !input.Null && StoreConverted(input, Row, target);
        if (!stored) PutColumnNull(Row, target);
        if (calculation != rcAvg) break;
        // The count follows what was stored, not what was read. A value that does not convert to
        // the column's type adds nothing to the sum and must not enlarge the divisor either.
        PutColumn<std::int32_t>(Row, result.GetPhysicalFieldDefinition(field.CountNum()),
                                stored ? 1 : 0);
        if (Is32BitSum(target.DataType)) {
          if (stored) WideSums[wide] = ColumnValue<std::int32_t>(Row, target);
          // Advanced for a null value too. Otherwise the slots of the following AVG columns would
          // shift on rows with a NULL and be added to the wrong sums.
          ++wide;
        }
        break;
      }
      case rcStdDev: {
        const TMORVATFieldDefinition& count = result.GetPhysicalFieldDefinition(field.CountNum());
        const TMORVATFieldDefinition& sum = result.GetPhysicalFieldDefinition(field.SumNum());
        // The count is a true 0 rather than NULL, while both sums are NULL, so FinishAverages can
        // tell a group without values by its sum column.
        if (input.Null) {
          PutColumnNull(Row, target);
          PutColumnNull(Row, sum);
          PutColumn<std::int32_t>(Row, count, 0);
          break;
        }
        const double value = FloatOfInput(input);
        // Until FinishAverages runs, the visible column holds the sum of the squares and not a
        // deviation. A value of 3 leaves 9 here, 3 in the sum column and 1 in the count.
        PutColumn<double>(Row, target,
                          expr_eval::CheckedFloat(static_cast<long double>(value) * value));
        PutColumn<double>(Row, sum, value);
        PutColumn<std::int32_t>(Row, count, 1);
        break;
      }
      case rcList: {
        // A null or empty value leaves the column untouched. The row must therefore arrive with
        // this column blank, since AccumulateRow goes by the not-null byte to decide whether there
        // is text to append.
        if (input.Null) break;
        const std::string_view text = TextOfInput(input);
        if (text.empty()) break;
        // The BLOB is opened for this row before its text is written from position 0.
        result.OpenBlob(field.ResultNum(), Row, BlobOpenWrite, /*UsePhysicalFields=*/true,
                        /*SystemBlob=*/true);
        result.PutBlob(field.ResultNum(), Row, 0, text.data(),
                       static_cast<std::int32_t>(text.size()), /*UsePhysicalFields=*/true);
        break;
      }
      case rcNone:
      case rcStdDevSum:
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Merging a row into its group row

namespace {

// Adds or compares the new row's value (not null) into the group row's
// column.
void AccumulateValue(TMORVATResultCalculation Calculation, const TMORVATFieldDefinition& Field,
                     std::uint8_t* GroupRow, std::uint8_t* NewRow, std::uint32_t LocaleID) {
  std::uint8_t* group = ColumnBytes(GroupRow, Field);
  std::uint8_t* value = ColumnBytes(NewRow, Field);
  const bool blank = ColumnBlank(GroupRow, Field);
  switch (Calculation) {
    case rcSum:
    case rcRunSum:
    case rcAvg:
    case rcStdDev:
    case rcStdDevSum:
      // The first value of a group is copied rather than added, so a group whose values are all
      // NULL keeps a NULL sum instead of 0.
      if (blank) {
        std::memcpy(group, value, Field.DataSize);
        GroupRow[Field.Offset] = 1;
        return;
      }
      switch (Field.DataType) {
        case dtDate:
        case dtInteger:
        case dtTime:
          // Integer sums wrap as the evaluator's arithmetic does.
          StoreLE<std::uint32_t>(group,
                                 LoadLE<std::uint32_t>(group) + LoadLE<std::uint32_t>(value));
          return;
        // Added unsigned, because signed overflow is undefined in C++ while unsigned addition
        // wraps.
        case dtLargeInt:
          StoreLE<std::uint64_t>(group,
                                 LoadLE<std::uint64_t>(group) + LoadLE<std::uint64_t>(value));
          return;
        case dtFloat:
        case dtTimestamp:
          StoreLE<double>(group,
                          expr_eval::CheckedFloat(static_cast<long double>(LoadLE<double>(group)) +
                                                  LoadLE<double>(value)));
          return;
        case dtBCD:
          // Both sides are added as currency and written back with the column's decimals. A sum
          // beyond the 64-bit range throws before the group's value is changed.
          CurrencyToBcd(Field.Decimals, group,
                        CheckedCurrencySum(BcdToCurrency(group), BcdToCurrency(value)));
          return;
        // A type without a sum keeps the first value the group got.
        default:
          return;
      }
    // Counts are added without regard to the not-null byte, as a count column holds a number even
    // when nothing was counted.
    case rcCount:
      StoreLE<std::uint32_t>(group, LoadLE<std::uint32_t>(group) + LoadLE<std::uint32_t>(value));
      GroupRow[Field.Offset] = 1;
      return;
    case rcMin:
    case rcMax: {
      // The sign tells how the new value stands to the group's: below 0 when it is smaller. For a
      // blank group it is not computed, since the value is taken anyway.
      int order = 0;
      if (!blank) {
        switch (Field.DataType) {
          // Text is ordered by the query's locale and not by its bytes, with upper and lower case
          // told apart.
          case dtString:
            order = CompareStrLocale(LocaleID, reinterpret_cast<const char*>(value),
                                     reinterpret_cast<const char*>(group),
                                     /*CaseInsensitive=*/false, 0);
            break;
          case dtDate:
          case dtInteger:
          case dtTime: {
            const auto a = LoadLE<std::int32_t>(value);
            const auto b = LoadLE<std::int32_t>(group);
            // Two comparisons give -1, 0 or 1 without the overflow that a subtraction could have.
            // For a new value of 5 against 9 this is 0 - 1 = -1, so MIN takes the new value and
            // MAX keeps the old one.
            order = (a > b) - (a < b);
            break;
          }
          case dtSmallInt: {
            const auto a = LoadLE<std::int16_t>(value);
            const auto b = LoadLE<std::int16_t>(group);
            order = (a > b) - (a < b);
            break;
          }
          // Read unsigned, so 65535 ranks above 1; read as a signed 16-bit value it would be -1.
          case dtWord: {
            const auto a = LoadLE<std::uint16_t>(value);
            const auto b = LoadLE<std::uint16_t>(group);
            order = (a > b) - (a < b);
            break;
          }
          case dtLargeInt: {
            const auto a = LoadLE<std::int64_t>(value);
            const auto b = LoadLE<std::int64_t>(group);
            order = (a > b) - (a < b);
            break;
          }
          case dtFloat:
          case dtTimestamp: {
            const auto a = LoadLE<double>(value);
            const auto b = LoadLE<double>(group);
            // A NaN on either side gives 0, which leaves the group's value in place.
            order = (a > b) - (a < b);
            break;
          }
          case dtBCD: {
            // Compared as whole ten-thousandths, so no floating-point rounding enters the order.
            const std::int64_t a = BcdToCurrency(value);
            const std::int64_t b = BcdToCurrency(group);
            order = (a > b) - (a < b);
            break;
          }
          // Values of a type that has no order here are not compared, and the group keeps the
          // first one it got.
          default:
            return;
        }
      }
      // On a tie the group's value stays, which matters for strings that compare equal in the
      // locale but differ in their bytes.
      const bool take = blank || (Calculation == rcMin ? order < 0 : order > 0);
      if (!take) return;
      std::memcpy(group, value, Field.DataSize);
      GroupRow[Field.Offset] = 1;
      return;
    }
    // LIST needs the cursor's BLOB calls, so AccumulateRow merges it without coming here.
    case rcList:
    case rcNone:
      return;
  }
}

}  // namespace

// Expects NewRow and NewWideSums as FillAggregateColumns left them. NewRow is used up in part: its
// LIST texts are freed and their columns nulled. GroupWideSums may be null, and the wide sums are
// then not kept.
void TMORVATQueryManager::AccumulateRow(std::uint8_t* NewRow, std::uint8_t* GroupRow,
                                        std::vector<std::int64_t>* GroupWideSums,
                                        const std::vector<std::int64_t>& NewWideSums) {
  TMORVATCursor& result = *FResultTableCursor;
  const auto locale = static_cast<std::uint32_t>(FLocaleID);
  for (const auto& owned : FResultFields) {
    const TMORVATResultField& field = *owned;
    const TMORVATResultCalculation calculation = field.CalculationType();
    if (calculation == rcNone) continue;
    const TMORVATFieldDefinition& column = result.GetPhysicalFieldDefinition(field.ResultNum());
    if (calculation == rcList) {
      if (ColumnBlank(NewRow, column)) continue;
      const std::int32_t size =
          result.GetBlobSize(field.ResultNum(), NewRow, /*UsePhysicalFields=*/true);
      std::vector<char> text(static_cast<std::size_t>(std::max(size, 0)));
      result.GetBlob(field.ResultNum(), NewRow, 0, text.data(), size, /*UsePhysicalFields=*/true);
      // The text has been copied out by now, so the new row's BLOB can be released. The column is
      // nulled right after, so that nothing reaches the freed BLOB through this row.
      result.FreeBlob(field.ResultNum(), NewRow, /*UsePhysicalFields=*/true);
      PutColumnNull(NewRow, column);
      // Taken before the column is opened for writing, while the not-null byte still tells whether
      // the group has any text.
      const bool first = ColumnBlank(GroupRow, column);
      std::int32_t at = result.OpenBlob(field.ResultNum(), GroupRow, BlobOpenWrite,
                                        /*UsePhysicalFields=*/true, /*SystemBlob=*/true);
      // The separator goes only between values.
      if (!first && at > 0 && !field.ListSeparator().empty()) {
        const std::string& separator = field.ListSeparator();
        result.PutBlob(field.ResultNum(), GroupRow, at, separator.data(),
                       static_cast<std::int32_t>(separator.size()), /*UsePhysicalFields=*/true);
        // With 2 characters in the group and the separator ", ", the separator goes to position 2
        // and the new text to position 4.
        at += static_cast<std::int32_t>(separator.size());
      }
      result.PutBlob(field.ResultNum(), GroupRow, at, text.data(), size,
                     /*UsePhysicalFields=*/true);
      continue;
    }
    // Handled ahead of the blank test below, so a count of 0 is merged like any other.
    if (calculation == rcCount) {
      AccumulateValue(rcCount, column, GroupRow, NewRow, locale);
      continue;
    }
    // A NULL value leaves the sum, the extreme and the helper columns of the group as they are, so
    // it does not weigh on an average.
    if (ColumnBlank(NewRow, column)) continue;
    AccumulateValue(calculation, column, GroupRow, NewRow, locale);
    // The call above added the squares in the visible column; the plain sum is kept in a column of
    // its own and is added here.
    if (calculation == rcStdDev)
      AccumulateValue(rcStdDevSum, result.GetPhysicalFieldDefinition(field.SumNum()), GroupRow,
                      NewRow, locale);
    // Reached only for a value that is not null, so this count is the number of values and not the
    // number of rows.
    if (calculation == rcAvg || calculation == rcStdDev)
      AccumulateValue(rcCount, result.GetPhysicalFieldDefinition(field.CountNum()), GroupRow,
                      NewRow, locale);
  }
  // Slots the group lacks start at 0. A row with a NULL average adds 0, as FillAggregateColumns
  // cleared its slot, and the addition is unsigned so that it wraps.
  if (GroupWideSums != nullptr) {
    GroupWideSums->resize(NewWideSums.size(), 0);
    for (std::size_t i = 0; i < NewWideSums.size(); ++i)
      (*GroupWideSums)[i] =
          static_cast<std::int64_t>(static_cast<std::uint64_t>((*GroupWideSums)[i]) +
                                    static_cast<std::uint64_t>(NewWideSums[i]));
  }
}

// ---------------------------------------------------------------------------
// Finishing a group row

void TMORVATQueryManager::FinishAverages(std::uint8_t* Row,
                                         const std::vector<std::int64_t>* WideSums) {
  // Replaces the sums in the row by the finished values, in place. It must run once for a group,
  // after its last row was merged: a second run would divide the averages again, and a later merge
  // would add to an average.
  TMORVATCursor& result = *FResultTableCursor;
  std::size_t wide = 0;
  for (const auto& owned : FResultFields) {
    const TMORVATResultField& field = *owned;
    const TMORVATResultCalculation calculation = field.CalculationType();
    if (calculation != rcAvg && calculation != rcStdDev) continue;
    const TMORVATFieldDefinition& column = result.GetPhysicalFieldDefinition(field.ResultNum());
    const TMORVATFieldDefinition& countColumn = result.GetPhysicalFieldDefinition(field.CountNum());
    const std::int64_t count = ColumnValue<std::int32_t>(Row, countColumn);
    if (calculation == rcAvg) {
      const bool wideColumn = Is32BitSum(column.DataType);
      // The slot is taken before the blank test, so a NULL average still uses up its number and
      // the columns behind it find their own sums.
      const std::size_t wideIndex = wide;
      if (wideColumn) ++wide;
      if (ColumnBlank(Row, column)) continue;
      std::uint8_t* value = ColumnBytes(Row, column);
      switch (column.DataType) {
        case dtDate:
        case dtInteger:
        case dtTime: {
          // Two rows of 2000000000 show why the wide sum is preferred. The 32-bit column wraps to
          // -294967296, which would give -147483648, while the wide sum of 4000000000 gives
          // 2000000000. Without wide sums the column's own sum is used.
          const std::int64_t sum = WideSums != nullptr && wideIndex < WideSums->size()
                                       ? (*WideSums)[wideIndex]
                                       : LoadLE<std::int32_t>(value);
          // The integer division cuts toward zero: 7 over 2 gives 3, and -7 over 2 gives -3.
          StoreLE<std::int32_t>(value, count != 0 ? static_cast<std::int32_t>(sum / count) : 0);
          break;
        }
        // There is no wider sum for this type, so the column's own 64-bit sum is divided.
        case dtLargeInt: {
          const auto sum = LoadLE<std::int64_t>(value);
          StoreLE<std::int64_t>(value, count != 0 ? sum / count : 0);
          break;
        }
        case dtFloat:
        case dtTimestamp:
          StoreLE<double>(value, count != 0
                                     ? expr_eval::CheckedFloat(
                                           static_cast<long double>(LoadLE<double>(value)) / count)
                                     : 0.0);
          break;
        case dtBCD:
          CurrencyToBcd(column.Decimals, value,
                        count != 0 ? CurrencyQuotient(BcdToCurrency(value), count) : 0);
          break;
        default:
          break;
      }
      continue;
    }
    const TMORVATFieldDefinition& sumColumn = result.GetPhysicalFieldDefinition(field.SumNum());
    // No value was counted, so the visible column is already NULL and stays so.
    if (ColumnBlank(Row, sumColumn)) continue;
    const long double sum = ColumnValue<double>(Row, sumColumn);
    const long double squares = ColumnValue<double>(Row, column);
    // Holds the square of the sum divided by the count, which is taken off the sum of squares
    // below. For 2, 4 and 6 the sum is 12 and the squares are 56, so this is 48, the variance (56
    // - 48) / 2 = 4 and the deviation 2.
    const long double mean = count != 0 ? sum * sum / count : 0;
    double deviation = 0;
    // A single value gives a deviation of 0, since the divisor count - 1 would be 0.
    if (count > 1) {
      // Equal values may leave a difference a little below 0 by rounding.
      const long double variance = std::max<long double>(0, (squares - mean) / (count - 1));
      deviation = expr_eval::CheckedFloat(std::sqrt(variance));
    }
    PutColumn<double>(Row, column, deviation);
  }
}

namespace {

// A value the evaluator left in Tree into the result column: NULL when null,
// text cut to the column and terminated, a BLOB column's bytes written
// whole.
void StoreGroupExpressionValue(TMORVATCursor& Result, const TMORVATFieldDefinition& Column,
                               std::uint16_t FieldNum, TMORVATExprToken& Tree, std::uint8_t* Row) {
  if (Tree.IsNull()) {
    Result.PutPhysicalField(FieldNum, Row, nullptr);
    return;
  }
  // Text ends at its terminator; other values are taken at their full size, because a zero byte
  // may be part of them.
  const bool text =
      Tree.DataType() == dtString || (Tree.DataType() == dtBlob && Tree.SubType() == sbMemo);
  const auto available =
      static_cast<std::size_t>(std::max(0, std::min(Tree.DataSize(), Tree.ValueBufferSize())));
  const std::size_t length =
      text ? strnlen(reinterpret_cast<const char*>(Tree.Value()), available) : available;
  // A value that is empty but not null still opens the column; there are just no bytes to write.
  if (Column.DataType == dtBlob) {
    Result.OpenBlob(FieldNum, Row, BlobOpenWrite, /*UsePhysicalFields=*/true, /*SystemBlob=*/true);
    if (length > 0)
      Result.PutBlob(FieldNum, Row, 0, Tree.Value(), static_cast<std::int32_t>(length),
                     /*UsePhysicalFields=*/true);
    return;
  }
  std::vector<std::uint8_t> value(Column.DataSize, 0);
  // For text the last byte stays zero as the terminator, so a column of 11 bytes gets at most 10
  // characters. The buffer starts zeroed, which also fills up shorter values. The maximum with 1
  // keeps a size of 0 from wrapping.
  const std::size_t room = text ? std::max<std::size_t>(Column.DataSize, 1) - 1 : Column.DataSize;
  std::memcpy(value.data(), Tree.Value(), std::min(length, room));
  Result.PutPhysicalField(FieldNum, Row, value.data());
}

}  // namespace

// The expressions read the row's own aggregate columns, so FinishAverages must have run on it:
// before that, an AVG column still holds a sum and a STDDEV column the squares.
void TMORVATQueryManager::EvaluateAggregateExpressions(std::uint8_t* Row) {
  TMORVATCursor& result = *FResultTableCursor;
  const TMORVATEvaluateFieldEvent reader = [this](const void* Record, TMORVATExprToken& Token) {
    GetResultFieldValue(Record, Token);
  };
  for (const auto& owned : FResultFields) {
    const TMORVATResultField& field = *owned;
    if (!field.IsAggregateExpression() || field.ExpressionTokens() == nullptr) continue;
    TMORVATExprToken& tree = *field.ExpressionTokens();
    EvaluateExprTree(&tree, Row, static_cast<std::uint32_t>(FLocaleID), reader);
    StoreGroupExpressionValue(result, result.GetPhysicalFieldDefinition(field.ResultNum()),
                              field.ResultNum(), tree, Row);
  }
}

// Without a HAVING condition each group passes; a condition that comes out NULL drops the group.
// It can name the columns that EvaluateAggregateExpressions fills, so those must be in the row
// first.
bool TMORVATQueryManager::HavingHolds(std::uint8_t* Row) {
  TMORVATExprToken* condition = FHavingExpressionTokens.get();
  if (condition == nullptr) return true;
  const TMORVATEvaluateFieldEvent reader = [this](const void* Record, TMORVATExprToken& Token) {
    GetResultFieldValue(Record, Token);
  };
  EvaluateExprTree(condition, Row, static_cast<std::uint32_t>(FLocaleID), reader);
  return !condition->IsNull() && ConditionValue(*condition);
}

// ---------------------------------------------------------------------------
// Running sums

void TMORVATQueryManager::ApplyRunningSums() {
  // A second pass over the stored result, whose rows so far hold their own sums. Sums of 5, NULL
  // and 7 become 5, 5 and 12.
  TMORVATCursor& result = *FResultTableCursor;
  std::vector<const TMORVATResultField*> columns;
  for (const auto& field : FResultFields)
    if (field->CalculationType() == rcRunSum) columns.push_back(field.get());
  if (columns.empty()) return;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(result.RecordSize()), 0);
  std::vector<std::uint8_t> totals(row.size(), 0);
  // The totals run in the order of the primary index, so the rows must already be stored there in
  // the order they are to be shown.
  result.SetIndexPos(PrimaryIndexPos);
  result.SetToBegin();
  bool first = true;
  while (result.GetNextRecord(row.data()) == 0) {
    if (first) {
      // The first row needs no change, as its own sum is its running total. The whole row is
      // copied, but only the running-sum columns of the copy are used.
      std::memcpy(totals.data(), row.data(), row.size());
      first = false;
      continue;
    }
    // The row is read again with a lock before it is changed and written back.
    result.GetCurrentRecord(row.data(), /*LockIt=*/true);
    for (const TMORVATResultField* field : columns) {
      const TMORVATFieldDefinition& column = result.GetPhysicalFieldDefinition(field->ResultNum());
      if (ColumnBlank(row.data(), column)) {
        // A NULL row shows the total so far.
        if (!ColumnBlank(totals.data(), column)) {
          std::memcpy(ColumnBytes(row.data(), column), ColumnBytes(totals.data(), column),
                      column.DataSize);
          row[column.Offset] = 1;
        }
        continue;
      }
      // The total grows first and is then copied into the row. If the total is still NULL, this
      // row's value becomes the total.
      AccumulateValue(rcRunSum, column, totals.data(), row.data(),
                      static_cast<std::uint32_t>(FLocaleID));
      std::memcpy(ColumnBytes(row.data(), column), ColumnBytes(totals.data(), column),
                  column.DataSize);
    }
    result.ModifyRecord(row.data(), /*UnlockIt=*/false, /*RefreshFilter=*/false,
                        /*SkipKeyChecks=*/true);
  }
}

}  // namespace morvat
