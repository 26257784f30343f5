// INSERT, UPDATE and DELETE: the target's columns and the values checked at
// preparation, and the rows changed one by one at execution, in a
// transaction of their own on the target (committed every so many rows)
// unless the caller has one open.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/run_then_release.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/transaction_append.h"
#include "engine/expr/expr_eval_support.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/expr/expr_verifier.h"
#include "engine/expr/value_conversion.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/row_progress.h"
#include "engine/sql/source_table.h"
#include "engine/sql/sql_conditions.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"

namespace morvat {

namespace {

// A non-BLOB value moves through a buffer of at most this many characters
// and a terminating zero.
constexpr std::size_t MaxValueChars = 512;

// A set of record slots, a bit each, growing with the largest slot put in.
class TSlotSet {
 public:
  // True when the slot was not in the set yet.
  bool Insert(std::int32_t Slot) {
    const auto at = static_cast<std::size_t>(std::max(Slot, 0));
    if (at >= FBits.size()) FBits.resize(std::max(at + 1, 2 * FBits.size()), false);
    if (FBits[at]) return false;
    FBits[at] = true;
    return true;
  }
  void Erase(std::int32_t Slot) {
    const auto at = static_cast<std::size_t>(std::max(Slot, 0));
    if (at < FBits.size()) FBits[at] = false;
  }

 private:
  std::vector<bool> FBits;
};

// Whether the value depends on nothing but the target's row: constants,
// parameters, the target's own columns and operators over them (no
// function, sub-select or other table), so that two rows with the same bytes
// get the same value whenever it is worked out.
bool RowLocalValue(const TMORVATExprToken* Token, const TMORVATBaseObject* Target) {
  if (Token == nullptr) return false;
  switch (Token->TokenType()) {
    case etCONST:
      return true;
    case etFIELD:
      return Token->DataSource() == Target;
    case etUNARY:
      return RowLocalValue(Token->LeftExpToken(), Target);
    case etBINARY:
      return RowLocalValue(Token->LeftExpToken(), Target) &&
             RowLocalValue(Token->RightExpToken(), Target);
    default:
      return false;
  }
}

// The values of an UPDATE whose every column is given a constant, or the
// sum or difference of one of the target's number columns and a constant,
// put straight into the record from the row's bytes: each as the general
// way (evaluating the column's tree, then WriteUpdateValue) stores it. A
// constant's field bytes are the ones that way wrote once, at the start; a
// sum of floats is the sum in doubles (NULL when the column is), of whole
// numbers the wrapped sum of the width the evaluator takes. Applies only
// when the result's type and size are the column's and the target computes
// no expression fields; a float result that is not finite is left to the
// general way, which raises its error.
class TDirectUpdateValues {
 public:
  // WriteConstant writes column I's constant into a record the general way.
  using TWriteConstant = std::function<void(std::size_t I, std::uint8_t* Record)>;

  TDirectUpdateValues() = default;

  TDirectUpdateValues(TMORVATCursor& Target, const TMORVATBaseObject* Table,
                      std::span<const std::unique_ptr<TMORVATUpdateField>> Fields,
                      std::span<const std::unique_ptr<TMORVATUpdateValue>> Values,
                      const TWriteConstant& WriteConstant) {
    const TMORVATRecordLayout& layout = Target.Layout();
    if (Fields.empty() || Fields.size() != Values.size() || layout.HasExpressionFields()) return;
    std::vector<TColumn> columns;
    std::vector<std::uint8_t> constants;
    for (std::size_t i = 0; i < Fields.size(); ++i) {
      const TMORVATUpdateField& field = *Fields[i];
      const TMORVATExprToken* tree = Values[i]->ExpressionTokens();
      const TMORVATFieldDefinition* to =
          field.FieldNum() == 0 ? nullptr : layout.FindPhysicalFieldDefinition(field.FieldNum());
      if (tree == nullptr || to == nullptr || field.SourceTable()->TableCursor() != &Target ||
          to->ExpressionField || to->DataType == dtBlob || to->FieldNum <= 0)
        return;
      TColumn column{.To = to->Offset, .Size = to->DataSize};
      if (tree->TokenType() == etCONST) {
        if (!ConstantBytes(i, *tree, *to, Target, WriteConstant, constants, column)) return;
      } else if (!Arithmetic(*tree, *to, layout, Table, column)) {
        return;
      }
      columns.push_back(column);
    }
    FColumns = std::move(columns);
    FConstants = std::move(constants);
  }

  bool Applies() const { return !FColumns.empty(); }

  // The values worked out from Row (the target's row as read) put into
  // Record; false when one is left to the general way.
  bool Put(const std::uint8_t* Row, std::uint8_t* Record) const {
    for (const TColumn& column : FColumns) {
      std::uint8_t* to = Record + column.To;
      const std::uint8_t* from = Row + column.From;
      switch (column.Kind) {
        case TKind::Constant:
          std::memcpy(to, FConstants.data() + column.From, column.Size + 1u);
          continue;
        case TKind::Float: {
          if (from[0] == 0) break;
          const double a = LoadLE<double>(from + 1);
          const double b = column.Float;
          const double sum = column.Subtract ? (column.ConstantFirst ? b - a : a - b)
                                             : (column.ConstantFirst ? b + a : a + b);
          if (!std::isfinite(sum)) return false;
          to[0] = 1;
          StoreLE<double>(to + 1, sum);
          continue;
        }
        case TKind::Whole32:
        case TKind::Whole64: {
          if (from[0] == 0) break;
          const auto a = static_cast<std::uint64_t>(WholeValueOf(column.ColumnType, from + 1));
          const auto b = static_cast<std::uint64_t>(column.Whole);
          const std::uint64_t bits =
              column.Subtract ? (column.ConstantFirst ? b - a : a - b) : a + b;
          to[0] = 1;
          if (column.Kind == TKind::Whole64)
            StoreLE<std::uint64_t>(to + 1, bits);
          else
            StoreLE<std::uint32_t>(to + 1, static_cast<std::uint32_t>(bits));
          continue;
        }
      }
      // A NULL column makes the value NULL.
      std::memset(to, 0, column.Size + 1u);
    }
    return true;
  }

 private:
  enum class TKind : std::uint8_t { Constant, Float, Whole32, Whole64 };
  struct TColumn {
    TKind Kind = TKind::Constant;
    // The target field's offset (its not-null byte) and value size; the
    // source column's offset, or a constant's place in FConstants.
    std::uint32_t To = 0;
    std::uint32_t Size = 0;
    std::uint32_t From = 0;
    TMORVATDataType ColumnType = dtUnknown;
    bool Subtract = false;
    // The constant is the left operand.
    bool ConstantFirst = false;
    double Float = 0;
    std::int64_t Whole = 0;
  };

  // The field bytes that the general way writes for column I's constant,
  // which do not depend on the record: only a constant of the field's own
  // type (or NULL), which is stored without a conversion that could fail
  // (and raise its error before any row came).
  static bool ConstantBytes(std::size_t I, const TMORVATExprToken& Constant,
                            const TMORVATFieldDefinition& To, TMORVATCursor& Target,
                            const TWriteConstant& WriteConstant,
                            std::vector<std::uint8_t>& Constants, TColumn& Column) {
    if (!Constant.IsNull() && Constant.DataType() != To.DataType) return false;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(Target.RecordSize()), 0);
    WriteConstant(I, record.data());
    Column.Kind = TKind::Constant;
    Column.From = static_cast<std::uint32_t>(Constants.size());
    Constants.insert(Constants.end(), record.begin() + To.Offset,
                     record.begin() + To.Offset + To.DataSize + 1);
    return true;
  }

  // A sum or difference of one of the target's columns and a constant, of
  // the field's own type and size.
  static bool Arithmetic(const TMORVATExprToken& Tree, const TMORVATFieldDefinition& To,
                         const TMORVATRecordLayout& Layout, const TMORVATBaseObject* Table,
                         TColumn& Column) {
    if (Tree.TokenType() != etBINARY ||
        (Tree.TokenOperator() != eoADD && Tree.TokenOperator() != eoSUB) ||
        Tree.DataType() != To.DataType || Tree.DataSize() != To.DataSize)
      return false;
    const TMORVATExprToken* left = Tree.LeftExpToken();
    const TMORVATExprToken* right = Tree.RightExpToken();
    if (left == nullptr || right == nullptr) return false;
    Column.ConstantFirst = left->TokenType() == etCONST;
    const TMORVATExprToken& field = Column.ConstantFirst ? *right : *left;
    const TMORVATExprToken& constant = Column.ConstantFirst ? *left : *right;
    if (field.TokenType() != etFIELD || field.DataSource() != Table ||
        constant.TokenType() != etCONST || constant.IsNull() || constant.Value() == nullptr ||
        field.FieldNumber() <= 0)
      return false;
    // The constant's bytes as the evaluator reads them.
    const TMORVATDataType constantType = constant.DataType();
    const std::int32_t constantSize = constantType == dtLargeInt || constantType == dtFloat ? 8
                                      : constantType == dtInteger                           ? 4
                                                                                            : 2;
    if (constant.ValueBufferSize() < constantSize) return false;
    const TMORVATFieldDefinition* from = Layout.FindPhysicalFieldDefinition(field.FieldNumber());
    const TMORVATDataType columnType = field.DataType();
    if (from == nullptr || from->DataType != columnType || from->ExpressionField) return false;
    Column.From = from->Offset;
    Column.ColumnType = columnType;
    Column.Subtract = Tree.TokenOperator() == eoSUB;
    const bool wholeConstant = expr_eval::IsWholeType(constantType);
    if (To.DataType == dtFloat && columnType == dtFloat &&
        (wholeConstant || constantType == dtFloat) && To.DataSize == sizeof(double)) {
      Column.Kind = TKind::Float;
      Column.Float = static_cast<double>(NumericValueOf(constantType, constant.Value()));
      return true;
    }
    if (!expr_eval::IsWholeType(columnType) || !wholeConstant) return false;
    // Smallint, integer and word with each other add in 32 bits, with a
    // largeint in 64: the field must be of that width.
    const bool wide = columnType == dtLargeInt || constantType == dtLargeInt;
    if (wide ? To.DataType != dtLargeInt : To.DataType != dtInteger) return false;
    Column.Kind = wide ? TKind::Whole64 : TKind::Whole32;
    Column.Whole = WholeValueOf(constantType, constant.Value());
    return true;
  }

  std::vector<TColumn> FColumns;
  std::vector<std::uint8_t> FConstants;
};

// The new records of the rows an UPDATE comes to next, worked out a batch
// ahead so that their hashes are computed side by side rather than one by
// one at each modify. The rows are the visible records that follow in slot
// order, read without moving the cursor. A row's prediction serves only when
// the row, as the edit reads it, has the bytes it was predicted from; its
// values depending on the row alone (RowLocalValue), the new record is then
// the one the values would make, and the cursor takes the known hash only
// for those very bytes (SetKnownRecordHash). Anything else, such as a row
// changed in between or a value that failed, is worked out as usual.
class TUpdateLookahead {
 public:
  // As many rows as the widest vector registers hash at full speed (four
  // groups of sixteen lanes, see MD5DigestBuffers).
  static constexpr std::size_t Batch = 64;
  // Slots beyond the current one looked at for a batch, at most.
  static constexpr std::int32_t Reach = 4 * static_cast<std::int32_t>(Batch);

  // Evaluate fills the new record from the source row, which it finds in
  // the target's row buffer; false when a value failed.
  using TEvaluate = std::function<bool(std::uint8_t* Record)>;

  // Direct, when it applies, works the values out from each row's bytes
  // where they are, without the row buffer.
  TUpdateLookahead(TMORVATSourceTable& Target, std::size_t RecordSize, TEvaluate Evaluate,
                   const TDirectUpdateValues& Direct)
      : FTarget(Target),
        FCursor(*Target.TableCursor()),
        FSize(RecordSize),
        FEvaluate(std::move(Evaluate)),
        FDirect(Direct),
        FSources(Batch * RecordSize),
        FRecords(Batch * RecordSize),
        FSlots(Batch, 0),
        FDigests(Batch),
        FSaved(RecordSize) {}

  // The new record predicted for the slot whose row the target's row buffer
  // holds, with its digest; null when there is none to trust.
  const std::uint8_t* Find(std::int32_t Slot, TMD5Digest& Digest) {
    for (int pass = 0; pass < 2; ++pass) {
      // The rows come in slot order: the one after the last found first.
      std::size_t i = FNext < FCount && FSlots[FNext] == Slot ? FNext : 0;
      while (i < FCount && FSlots[i] != Slot)
        ++i;
      if (i < FCount) {
        FNext = i + 1;
        if (std::memcmp(Source(i), FTarget.CurRecordBuffer(), FSize) != 0) return nullptr;
        Digest = FDigests[i];
        return Record(i);
      }
      if (pass == 0) Build(Slot);
    }
    return nullptr;
  }

 private:
  std::uint8_t* Source(std::size_t I) { return FSources.data() + I * FSize; }
  std::uint8_t* Record(std::size_t I) { return FRecords.data() + I * FSize; }

  void Build(std::int32_t Slot) {
    std::uint8_t* current = FTarget.CurRecordBuffer();
    FCount = 0;
    FNext = 0;
    std::memcpy(Source(0), current, FSize);
    FSlots[0] = Slot;
    // Only cached records are looked at: a row the walk has still to read
    // from the file ends the batch, and starts the next one once read.
    const std::size_t read =
        1 + FCursor.PeekRecordsAfter(Slot, Reach, Batch - 1, Source(1), FSlots.data() + 1);
    std::array<const std::uint8_t*, Batch> hashed{};
    std::size_t count = 0;
    // A row whose values failed is left out.
    const auto keep = [&](std::size_t I, std::uint8_t* Record) {
      if (count != I) {
        std::memmove(Source(count), Source(I), FSize);
        FSlots[count] = FSlots[I];
      }
      hashed[count++] = Record;
    };
    if (FDirect.Applies()) {
      for (std::size_t i = 0; i < read; ++i) {
        std::uint8_t* record = Record(count);
        std::memcpy(record, Source(i), FSize);
        if (FDirect.Put(Source(i), record)) keep(i, record);
      }
    } else {
      // Each row's values from its own bytes in the row buffer, which then
      // holds the current row again.
      std::memcpy(FSaved.data(), current, FSize);
      RunThenRelease([&] { std::memcpy(current, FSaved.data(), FSize); },
                     [&] {
                       for (std::size_t i = 0; i < read; ++i) {
                         std::memcpy(current, Source(i), FSize);
                         std::uint8_t* record = Record(count);
                         std::memcpy(record, Source(i), FSize);
                         if (FEvaluate(record)) keep(i, record);
                       }
                     });
    }
    FCursor.Layout().CalcRecordHashes(std::span(hashed.data(), count),
                                      std::span(FDigests.data(), count));
    FCount = count;
  }

  TMORVATSourceTable& FTarget;
  TMORVATCursor& FCursor;
  const std::size_t FSize;
  TEvaluate FEvaluate;
  const TDirectUpdateValues& FDirect;
  // Per row of the batch: the bytes read, the new record, the slot, the
  // digest of the new record.
  std::vector<std::uint8_t> FSources;
  std::vector<std::uint8_t> FRecords;
  std::vector<std::int32_t> FSlots;
  std::vector<TMD5Digest> FDigests;
  std::size_t FCount = 0;
  // Where Find looks first.
  std::size_t FNext = 0;
  std::vector<std::uint8_t> FSaved;
};

// The most rows that UPDATE and DELETE lock ahead by one call of the system.
constexpr std::int32_t LockRunLength = 1024;

bool IsTextValue(const TMORVATExprToken& Value) {
  return Value.DataType() == dtString || (Value.DataType() == dtBlob && Value.SubType() == sbMemo);
}

// The bytes of a value: a text up to its terminator, else its size, both
// within its buffer.
std::size_t ValueLength(const TMORVATExprToken& Value) {
  const auto limit =
      static_cast<std::size_t>(std::max(0, std::min(Value.DataSize(), Value.ValueBufferSize())));
  if (Value.Value() == nullptr) return 0;
  if (!IsTextValue(Value)) return limit;
  return strnlen(reinterpret_cast<const char*>(Value.Value()), limit);
}

// The columns of a live result that each name a stored field of its records
// going into a target field of the same type (other than a text, of the same
// size too), put straight from the record read: each as WriteUpdateValue
// puts the value that the column's tree reads from it (a blank field NULL,
// a text up to its terminator and cut to the field), without evaluating the
// tree or filling a value buffer. Applies only when every column is such a
// field and the target computes no expression fields.
class TColumnCopies {
 public:
  TColumnCopies(TMORVATCursor& Result, TMORVATCursor& Target,
                std::span<TMORVATExprToken* const> Trees,
                std::span<const std::unique_ptr<TMORVATUpdateField>> Fields)
      : FLayout(Target.Layout()) {
    if (Trees.empty() || Trees.size() != Fields.size() || FLayout.HasExpressionFields()) return;
    std::vector<TColumn> columns;
    for (std::size_t i = 0; i < Trees.size(); ++i) {
      const TMORVATExprToken& tree = *Trees[i];
      const TMORVATUpdateField& column = *Fields[i];
      if (tree.TokenType() != etFIELD || tree.FieldNumber() <= 0 || column.FieldNum() == 0 ||
          column.SourceTable()->TableCursor() != &Target)
        return;
      const TMORVATFieldDefinition* from =
          Result.Layout().FindPhysicalFieldDefinition(tree.FieldNumber());
      const TMORVATFieldDefinition* to = FLayout.FindPhysicalFieldDefinition(column.FieldNum());
      if (from == nullptr || to == nullptr || to->ExpressionField) return;
      const TMORVATDataType type = to->DataType;
      if (type == dtBlob || from->DataType != type || tree.DataType() != type ||
          from->DataSize > MaxValueChars || to->DataSize > MaxValueChars || to->DataSize == 0 ||
          (type != dtString && from->DataSize != to->DataSize))
        return;
      columns.push_back({from, to, column.FieldNum()});
    }
    FColumns = std::move(columns);
  }

  bool Applies() const { return !FColumns.empty(); }

  // The columns of Row (a record of the result) put into Record.
  void Put(const std::uint8_t* Row, std::uint8_t* Record) const {
    for (const TColumn& column : FColumns) {
      const TMORVATFieldDefinition& from = *column.From;
      const TMORVATFieldDefinition& to = *column.To;
      // The not-null byte, then the value.
      const std::uint8_t* value = Row + from.Offset + 1;
      if (Row[from.Offset] == 0) {
        std::memset(Record + to.Offset, 0, to.DataSize + 1u);
      } else if (to.DataType != dtString) {
        FLayout.PutPhysicalField(column.ToNum, Record, value);
      } else {
        std::array<char, MaxValueChars + 1> text;
        const std::size_t length = std::min<std::size_t>(
            strnlen(reinterpret_cast<const char*>(value), from.DataSize), to.DataSize - 1u);
        std::memcpy(text.data(), value, length);
        text[length] = 0;
        FLayout.PutPhysicalField(column.ToNum, Record, text.data());
      }
    }
  }

 private:
  struct TColumn {
    const TMORVATFieldDefinition* From;
    const TMORVATFieldDefinition* To;
    std::int32_t ToNum;
  };
  TMORVATRecordLayout& FLayout;
  std::vector<TColumn> FColumns;
};

// Copies the column's name, number and type into its column token.
void DescribeColumn(TMORVATExprToken& Token, TMORVATSourceTable& Table, std::uint16_t Number,
                    const TMORVATFieldDefinition& Definition) {
  Token.SetDataSource(&Table);
  Token.SetSourceAlias(Table.AliasName());
  Token.SetFieldNumber(Number);
  Token.SetFieldName(Definition.FieldName.Str());
  Token.SetDataType(Definition.DataType);
  Token.SetSubType(Definition.SubType);
  Token.SetDataSize(Definition.DataSize);
  Token.SetDataDecimals(Definition.DataDecimals);
}

}  // namespace

// ---------------------------------------------------------------------------
// Preparation

void TMORVATQueryManager::PrepareInsert() {
  OpenSourceTables();
  CheckTargetRight();
  if (FUpdateValues.empty() && !FSubQueries.empty()) AddSubQueryValues();
  ResolveUpdateColumns(/*AllowStar=*/true);
  if (FSubQueries.empty()) VerifyUpdateValues(/*AllowUnknownTypes=*/true, /*SetupParameters=*/true);
  OpenExtraTables();
}

void TMORVATQueryManager::PrepareUpdateDelete() {
  OpenSourceTables();
  ChainSourceTables();
  AddJoinExpressions(/*AllowUnknownTypes=*/true);
  ReverseRightOuterJoins();
  if (FHasWhereExpression) MoveWhereJoins(FNoWhereJoins);
  SortSourceTablesByJoinOrder();
  RenumberJoinOrders();
  CheckTargetRight();
  PruneCartesianJoins();
  if (FQueryType == sqlUpdate) {
    ResolveUpdateColumns(/*AllowStar=*/false);
    VerifyUpdateValues(/*AllowUnknownTypes=*/true, /*SetupParameters=*/true);
  }
  if (FHasWhereExpression)
    VerifyWhereConditions(/*AllowUnknownTypes=*/true, /*SetupParameters=*/true);
  VerifyScanAndJoins();
  OpenExtraTables();
}

void TMORVATQueryManager::CheckTargetRight() {
  TMORVATSessionManager& session = SessionManager();
  if (!session.IsServer() || FSourceTables.empty()) return;
  const std::int32_t right = StatementRight(FQueryType);
  if (right >= 0)
    session.DoCheckRights(FSourceTables.front()->DatabaseManager(),
                          static_cast<std::uint8_t>(right));
}

void TMORVATQueryManager::AddAllUpdateColumns(std::size_t& Position, std::int32_t Line,
                                              std::int32_t Column) {
  TMORVATSourceTable& target = *FSourceTables.front();
  TMORVATCursor& cursor = *target.TableCursor();
  const std::uint16_t count = cursor.PhysicalFieldCount();
  for (std::uint16_t number = 1; number <= count; ++number) {
    const TMORVATFieldDefinition& definition = cursor.GetPhysicalFieldDefinition(number);
    if (definition.Hidden) continue;
    auto field = std::make_unique<TMORVATUpdateField>(*this);
    const std::string name = definition.FieldName.Str();
    field->FSourceTable = &target;
    field->FFieldName = name;
    field->FAliasName = target.AliasName();
    field->FExpressionLiteral = name;
    TMORVATExprTree token(new TMORVATExprToken);
    token->SetTokenType(etFIELD);
    token->SetSourceObject(this);
    token->SetTokenLiteral(name);
    token->SetLine(Line);
    token->SetColumn(Column);
    field->FExpressionTokens = std::move(token);
    FUpdateFields.insert(FUpdateFields.begin() + static_cast<std::ptrdiff_t>(Position),
                         std::move(field));
    ++Position;
  }
}

void TMORVATQueryManager::ResolveUpdateColumns(bool AllowStar) {
  TMORVATExprVerifier& verifier = Verifier();
  TMORVATSourceTable* target = FSourceTables.empty() ? nullptr : FSourceTables.front().get();
  std::size_t position = 0;
  while (position < FUpdateFields.size()) {
    TMORVATUpdateField& item = *FUpdateFields[position];
    TMORVATExprToken* token = item.ExpressionTokens();
    if (item.FieldName() != "*") {
      ++position;
      continue;
    }
    if (!AllowStar) verifier.ExpectedTokenTypesError(token, {etFIELD});
    std::uint16_t number = 0;
    const TMORVATSourceTable* named = FindSourceColumn(item.AliasName(), "*", number, false);
    if (named == nullptr) verifier.ExpectedTokenTypesError(token, {etFIELD});
    if (named != target)
      verifier.GeneralError(token,
                            "Only columns from the table being updated can be assigned a value");
    const std::int32_t line = token->Line();
    const std::int32_t column = token->Column();
    FUpdateFields.erase(FUpdateFields.begin() + static_cast<std::ptrdiff_t>(position));
    AddAllUpdateColumns(position, line, column);
  }
  FHasBlobFields = false;
  for (const auto& owned : FUpdateFields) {
    TMORVATUpdateField& item = *owned;
    std::uint16_t number = 0;
    TMORVATSourceTable* table = FindSourceColumn(item.AliasName(), item.FieldName(), number, false);
    if (table == nullptr || number == 0)
      verifier.ExpectedTokenTypesError(item.ExpressionTokens(), {etFIELD});
    if (table != target)
      verifier.GeneralError(item.ExpressionTokens(),
                            "Only columns from the table being updated can be assigned a value");
    const TMORVATFieldDefinition& definition =
        table->TableCursor()->GetPhysicalFieldDefinition(number);
    item.FSourceTable = table;
    item.FAliasName = table->AliasName();
    item.FFieldName = definition.FieldName.Str();
    item.FFieldNum = number;
    item.FDataType = definition.DataType;
    item.FSubType = definition.SubType;
    item.FDataSize = definition.DataSize;
    item.FDataDecimals = definition.DataDecimals;
    DescribeColumn(*item.ExpressionTokens(), *table, number, definition);
    if (definition.DataType == dtBlob) FHasBlobFields = true;
  }
  if (FUpdateFields.size() != FUpdateValues.size()) {
    const TMORVATUpdateField& at = FUpdateFields.size() < FUpdateValues.size()
                                       ? *FUpdateFields.back()
                                       : *FUpdateFields[FUpdateValues.size()];
    verifier.GeneralError(at.ExpressionTokens(),
                          "The number of columns must match match the number of values");
  }
}

void TMORVATQueryManager::VerifyUpdateValues(bool AllowUnknownTypes, bool SetupParameters) {
  TMORVATExprVerifier& verifier = Verifier();
  if (FQueryType == sqlInsert)
    verifier.SetOnVerifyField([](TMORVATExprToken&) { return false; }, this);
  else
    verifier.SetOnVerifyField([this](TMORVATExprToken& Token) { return ResolveColumnField(Token); },
                              this);
  for (std::size_t i = 0; i < FUpdateValues.size() && i < FUpdateFields.size(); ++i) {
    TMORVATExprToken* value = FUpdateValues[i]->ExpressionTokens();
    TMORVATExprToken* column = FUpdateFields[i]->ExpressionTokens();
    verifier.VerifyExpression(value, /*TransformBooleans=*/false, AllowUnknownTypes,
                              SetupParameters);
    if (SetupParameters && value->TokenType() == etCONST && value->IsParameter()) {
      value->SetDataType(column->DataType());
      value->SetSubType(column->SubType());
      value->SetDataSize(column->DataSize());
      value->SetDataDecimals(column->DataDecimals());
      value->SetIsNull(true);
    } else {
      verifier.VerifyDateTimeLiteral(column, value);
    }
    verifier.CheckArgumentTypes(column, value, AllowUnknownTypes, SetupParameters);
  }
}

void TMORVATQueryManager::AddSubQueryValues() {
  TMORVATQueryManager& select = *FSubQueries.front();
  for (const auto& owned : select.ResultFields()) {
    const TMORVATResultField& column = *owned;
    if (column.IsHidden()) continue;
    auto value = std::make_unique<TMORVATUpdateValue>(*this);
    value->FExpressionLiteral = column.ExpressionLiteral();
    // A reference to the SELECT's result column, read from its current row.
    TMORVATExprTree token(new TMORVATExprToken);
    token->SetTokenType(etFIELD);
    token->SetSourceObject(&select);
    token->SetTokenLiteral(column.ExpressionLiteral());
    token->SetFieldName(column.ResultName());
    token->SetFieldNumber(column.ResultNum());
    token->SetDataType(column.ResultDataType());
    token->SetSubType(column.ResultSubType());
    token->SetDataSize(column.ResultDataSize());
    token->SetDataDecimals(column.ResultDataDecimals());
    if (const TMORVATExprToken* tree = column.ExpressionTokens(); tree != nullptr) {
      token->SetLine(tree->Line());
      token->SetColumn(tree->Column());
    }
    value->FExpressionTokens = std::move(token);
    FUpdateValues.push_back(std::move(value));
  }
}

bool TMORVATQueryManager::InsertsConstantValues() const {
  if (FQueryType != sqlInsert || !FSubQueries.empty()) return false;
  return std::all_of(FUpdateValues.begin(), FUpdateValues.end(), [](const auto& Value) {
    const TMORVATExprToken* token = Value->ExpressionTokens();
    return token != nullptr && token->TokenType() == etCONST;
  });
}

// ---------------------------------------------------------------------------
// One value

void TMORVATQueryManager::WriteUpdateValue(const TMORVATUpdateField& Column,
                                           const TMORVATExprToken& Value,
                                           const std::string& Literal, std::uint8_t* Record) {
  TMORVATCursor& cursor = *Column.SourceTable()->TableCursor();
  const TMORVATFieldDefinition& field = cursor.GetPhysicalFieldDefinition(Column.FieldNum());
  const TMORVATExprToken& value = Value;
  const bool update = FQueryType == sqlUpdate;
  if (field.DataType == dtBlob) {
    cursor.OpenBlob(Column.FieldNum(), Record, BlobOpenWrite, /*UsePhysicalFields=*/true);
    if (update) cursor.TruncateBlob(Column.FieldNum(), Record, 0, /*UsePhysicalFields=*/true);
    if (value.IsNull()) {
      // INSERT stores the BLOB null; UPDATE leaves it empty.
      if (!update) cursor.FreeBlob(Column.FieldNum(), Record, /*UsePhysicalFields=*/true);
      if (!update) std::memset(Record + field.Offset, 0, field.DataSize + 1u);
      return;
    }
    const std::size_t size = ValueLength(value);
    if (size > 0)
      cursor.PutBlob(Column.FieldNum(), Record, 0, value.Value(), static_cast<std::int32_t>(size),
                     /*UsePhysicalFields=*/true);
    return;
  }
  if (value.IsNull()) {
    std::memset(Record + field.Offset, 0, field.DataSize + 1u);
    return;
  }
  // At most 512 characters, terminated, whatever the value's size; on the
  // stack unless the column is wider.
  std::array<std::uint8_t, MaxValueChars + 1> small;
  std::vector<std::uint8_t> wide;
  if (field.DataSize + 1u > small.size()) wide.assign(field.DataSize + 1u, 0);
  const std::span<std::uint8_t> buffer =
      wide.empty() ? std::span<std::uint8_t>(small) : std::span<std::uint8_t>(wide);
  const std::size_t copied = std::min(ValueLength(value), MaxValueChars);
  std::memcpy(buffer.data(), value.Value(), copied);
  // What follows the value is zero: all of the buffer for a conversion, which
  // may read and write anywhere in it; else the terminator and the rest of
  // the field's bytes, all that the store reads.
  const bool converts = value.DataType() != field.DataType;
  const std::size_t zeroed =
      converts ? buffer.size()
               : std::min(buffer.size(), std::max<std::size_t>(copied + 1, field.DataSize + 1u));
  std::memset(buffer.data() + copied, 0, zeroed - copied);
  if (converts) {
    const auto size = IsTextValue(value)
                          ? static_cast<std::int32_t>(
                                std::strlen(reinterpret_cast<const char*>(buffer.data())) + 1)
                          : static_cast<std::int32_t>(ValueLength(value));
    if (!ConvertColumnValue(value.DataType(), size, value.DataDecimals(), buffer.data(),
                            field.DataDecimals, field.DataSize, field.DataType))
      ExecuteError("Internal error: type mismatch between column " + Column.FieldName() +
                   " and constant value " + Literal + " in " + (update ? "UPDATE" : "INSERT") +
                   " statement");
  }
  // A text longer than its column is cut to it.
  if (field.DataType == dtString && field.DataSize > 0) buffer[field.DataSize - 1u] = 0;
  cursor.PutPhysicalField(Column.FieldNum(), Record, buffer.data());
}

void TMORVATQueryManager::WriteUpdateValues(std::uint8_t* Record,
                                            const TMORVATEvaluateFieldEvent& Reader,
                                            const void* RecordData,
                                            std::span<TMORVATExprToken* const> Trees) {
  for (std::size_t i = 0; i < FUpdateFields.size(); ++i) {
    TMORVATExprToken* tree = i < Trees.size() ? Trees[i] : FUpdateValues[i]->ExpressionTokens();
    EvaluateExprTree(tree, RecordData, static_cast<std::uint32_t>(FLocaleID), Reader);
    WriteUpdateValue(*FUpdateFields[i], *tree, FUpdateValues[i]->ExpressionLiteral(), Record);
  }
}

// ---------------------------------------------------------------------------
// Transactions

std::int32_t TMORVATQueryManager::ComputedCommitInterval() const {
  if (FCommitIntervalSet) return FCommitInterval;
  const TMORVATEngineManager& engine = GetEngineManager();
  const std::int32_t size = std::max(1, MasterSourceTable()->TableCursor()->PhysicalRecordSize());
  const std::int64_t rows =
      std::min<std::int64_t>(2LL * engine.MaxDataBufferSize() / size, engine.MaxDataBufferCount());
  // A record larger than twice the buffer still commits every row.
  return static_cast<std::int32_t>(std::max<std::int64_t>(1, rows));
}

void TMORVATQueryManager::BeginRowChanges() {
  TMORVATSourceTable& target = *MasterSourceTable();
  TMORVATDatabaseManager& database = *target.DatabaseManager();
  FOwnTransaction = !database.InTransaction();
  FCommitEvery = FOwnTransaction || FCommitIntervalSet ? ComputedCommitInterval() : 0;
  FCommittedRows = 0;
  if (!FOwnTransaction) return;
  FTransactionTables.assign(1, target.TableCursor()->TableName());
  database.StartTransaction(FTransactionTables);
}

void TMORVATQueryManager::RowChanged(std::int32_t Count) {
  FRowsAffected = Count;
  if (FCommitEvery <= 0 || Count % FCommitEvery != 0) return;
  TMORVATSourceTable& target = *MasterSourceTable();
  TMORVATDatabaseManager& database = *target.DatabaseManager();
  if (!database.InTransaction()) return;
  database.CommitTransaction(FCommitFlush, /*ReleaseLocks=*/false);
  FCommittedRows = Count;
  target.TableCursor()->SynchLastUpdateStamps();
}

void TMORVATQueryManager::EndRowChanges(bool Done, std::int32_t Count) {
  TMORVATSourceTable& target = *MasterSourceTable();
  TMORVATDatabaseManager& database = *target.DatabaseManager();
  if (!FOwnTransaction) {
    FRowsAffected = Count;
    return;
  }
  FOwnTransaction = false;
  if (!database.InTransaction()) return;
  if (Done) {
    database.CommitTransaction(FCommitFlush, /*ReleaseLocks=*/true);
    FRowsAffected = Count;
  } else {
    database.RollbackTransaction();
    // What the earlier commits wrote stays and is what counts; a commit
    // point that failed wrote nothing.
    FRowsAffected = FCommittedRows;
  }
}

void TMORVATQueryManager::FailRowChanges() noexcept {
  if (!FOwnTransaction) return;
  FOwnTransaction = false;
  // What the earlier commits wrote stays and is what counts; a commit point
  // that failed wrote nothing.
  FRowsAffected = FCommittedRows;
  try {
    TMORVATDatabaseManager& database = *MasterSourceTable()->DatabaseManager();
    if (database.InTransaction()) database.RollbackTransaction();
  } catch (const std::exception&) {
    // The statement's own error is the one raised.
  }
}

void TMORVATQueryManager::SetTargetChangeDetection(bool On) {
  const TMORVATSourceTable& target = *MasterSourceTable();
  const auto apply = [&](const TMORVATQueryManager& Query) {
    for (const auto& table : Query.FSourceTables) {
      TMORVATCursor* cursor = table->TableCursor();
      if (cursor == nullptr || table->DatabaseManager() != target.DatabaseManager() ||
          CompareTableNames(table->TableName(), target.TableName()) != 0)
        continue;
      cursor->SetNoCursorChangeDetection(!On);
    }
  };
  apply(*this);
  for (const auto& query : FSubQueries)
    apply(*query);
}

// ---------------------------------------------------------------------------
// Execution

bool TMORVATQueryManager::ExecuteInsertValues() {
  TMORVATCursor& cursor = *MasterSourceTable()->TableCursor();
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()), 0);
  RunThenRelease([&] { cursor.FreeAllBlobs(/*ForceFree=*/true); },
                 [&] {
                   cursor.InitRecord(record.data());
                   WriteUpdateValues(record.data(), SourceFieldReader(), nullptr);
                   cursor.AppendRecord(record.data(), /*RefreshFilter=*/true,
                                       /*SetRecordHash=*/true, /*SkipKeyChecks=*/false,
                                       /*SkipAutoInc=*/false, /*CopyRecordNo=*/false);
                 });
  FRowsAffected = 1;
  return true;
}

bool TMORVATQueryManager::ExecuteInsertSelect() {
  TMORVATQueryManager& select = *FSubQueries.front();
  TMORVATCursor& result = *select.ResultCursor();
  TMORVATCursor& cursor = *MasterSourceTable()->TableCursor();
  std::vector<std::uint8_t> row(static_cast<std::size_t>(result.RecordSize()), 0);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()), 0);
  // A live result is the SELECT's first table read through its own cursor,
  // its rows the table's records: each value is the column's own tree,
  // reading the record's fields. A canned result's columns are read from
  // its row by the values' column references.
  std::vector<TMORVATExprToken*> trees;
  if (select.IsLiveResult())
    for (const auto& column : select.ResultFields())
      if (!column->IsHidden()) trees.push_back(column->ExpressionTokens());
  const TColumnCopies copies(result, cursor, trees, FUpdateFields);
  std::uint8_t* into = row.data();
  const TMORVATEvaluateFieldEvent reader = [&result](const void* Record, TMORVATExprToken& Token) {
    GetResultFieldValue(result, Record, Token);
  };
  BeginRowChanges();
  FRowsAffected = 0;
  std::int32_t count = 0;
  bool done = true;
  // In its own transaction, which a failure rolls back to its last commit,
  // the statement adds the keys of the target's non-unique indexes in key
  // order before each commit rather than one row at a time. An empty target
  // that the SELECT does not read takes its records in runs written past
  // its end, its keys all waiting (TMORVATTransactionAppend).
  const bool deferKeys = FOwnTransaction;
  std::unique_ptr<TMORVATTransactionAppend> runs;
  struct TEndDeferredKeys {
    TMORVATCursor& Cursor;
    ~TEndDeferredKeys() { Cursor.EndDeferredIndexKeys(); }
  } endDeferredKeys{cursor};
  // The rows added so far written and keyed, before a commit.
  const auto addWaiting = [&] {
    if (runs != nullptr)
      runs->Finish();
    else
      cursor.InsertDeferredIndexKeys();
  };
  try {
    const std::int32_t total = result.RecordCount();
    const std::int32_t expected = FCommitEvery > 0 ? std::min(total, FCommitEvery) : total;
    if (FOwnTransaction && TMORVATTransactionAppend::Applies(cursor) &&
        !select.ReadsTable(*MasterSourceTable()))
      runs = std::make_unique<TMORVATTransactionAppend>(
          cursor, static_cast<std::size_t>(std::max(expected, 0)));
    else if (deferKeys)
      cursor.DeferIndexKeys(expected);
    std::int32_t read = 0;
    std::int32_t lastPercent = 0;
    const std::int32_t step = SessionManager().ProgressPercent();
    // One pass over the rows: a miss reads the records that follow too.
    const TMORVATCursor::TWholePassReadAhead readAhead(result);
    result.SetToBegin();
    while (result.GetNextRecord(into) == 0) {
      ++read;
      const std::int32_t percent =
          total > 0 ? static_cast<std::int32_t>(std::int64_t{read} * 100 / total) : 100;
      if (percent >= step + lastPercent) {
        bool abort = false;
        DoAbortProgress(static_cast<std::uint8_t>(std::min(percent, 100)), abort);
        lastPercent = percent;
        if (abort) {
          done = false;
          break;
        }
      }
      if (GetRecordStatus(into) == RecordStatusDeleted) continue;
      cursor.InitRecord(record.data());
      if (runs != nullptr) {
        try {
          if (copies.Applies())
            copies.Put(into, record.data());
          else
            WriteUpdateValues(record.data(), reader, into, trees);
        } catch (...) {
          // The rows before this one are stored first: their failure comes
          // first.
          runs->StoreWaiting();
          throw;
        }
        runs->Append(record.data());
      } else {
        RunThenRelease([&] { cursor.FreeAllBlobs(/*ForceFree=*/true); },
                       [&] {
                         if (copies.Applies())
                           copies.Put(into, record.data());
                         else
                           WriteUpdateValues(record.data(), reader, into, trees);
                         cursor.AppendRecord(record.data(), /*RefreshFilter=*/true,
                                             /*SetRecordHash=*/true, /*SkipKeyChecks=*/false,
                                             /*SkipAutoInc=*/false, /*CopyRecordNo=*/false);
                       });
      }
      if ((runs != nullptr || deferKeys) && FCommitEvery > 0 && (count + 1) % FCommitEvery == 0)
        addWaiting();
      RowChanged(++count);
    }
    if (done && lastPercent < 100) {
      bool abort = false;
      DoAbortProgress(100, abort);
    }
    if (done) addWaiting();
  } catch (...) {
    FailRowChanges();
    if (runs != nullptr) runs->CutPastEnd();
    throw;
  }
  EndRowChanges(done, count);
  if (runs != nullptr && !done) runs->CutPastEnd();
  return done;
}

TMORVATSourceTable& TMORVATQueryManager::TargetTable() const {
  // The target is the table the statement names first, wherever the join
  // ordering put it.
  for (const auto& table : FSourceTables)
    if (table->OutputOrder() == 1) return *table;
  return *FSourceTables.front();
}

bool TMORVATQueryManager::ExecuteRowChanges() {
  PlanTablesInvolved();
  StartRowScan();
  TMORVATSourceTable& target = TargetTable();
  TMORVATCursor& cursor = *target.TableCursor();
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()), 0);
  const bool deleting = FQueryType == sqlDelete;
  const bool blobs = cursor.Layout().HasBlobFields();
  BeginRowChanges();
  SetTargetChangeDetection(false);
  FRowsAffected = 0;
  std::int32_t count = 0;
  // The slots changed so far: a row that a changed key brings back in the
  // order read, or that several joined rows name, changes once.
  TSlotSet changed;
  TMORVATRowProgress progress(
      MasterSourceTable()->TableCursor()->RecordCount(), SessionManager().ProgressPercent(),
      [this](std::uint8_t Percent, bool& Abort) { DoAbortProgress(Percent, Abort); });
  bool done = true;
  // The target's rows are read in one pass: a miss reads the records that
  // follow too.
  const TMORVATCursor::TWholePassReadAhead readAhead(cursor);
  // When every row read changes (one table, no per-row conditions), the
  // rows still to come are the target's visible records: a row about to be
  // locked takes the locks of the visible slots that follow it with its own,
  // by one call of the system. The transaction keeps them all to its end,
  // as it keeps each row's lock; the locks of rows that did not change after
  // all (an error, an abort) are given back when the statement ends.
  const bool lockRuns = !FJoinedResult && !FHasScanExpressions && !FHasTempScanExpressions &&
                        target.DatabaseManager()->InTransaction();
  // After a run that another holder refused, its rows lock one by one.
  std::int32_t perRecordUntil = 0;
  // The slots after the row that took the last run, up to its end, are in
  // that run: the rows walked in slot order skip the look at their locks.
  std::int32_t runFirst = 0;
  std::int32_t runLast = 0;
  const auto lockAhead = [&](std::int32_t Slot) {
    if (!lockRuns || Slot <= perRecordUntil || (Slot > runFirst && Slot <= runLast) ||
        !cursor.FiltersInEffect() || cursor.HoldsRecordLock(Slot))
      return;
    const TMORVATSparseBitmap& visible = cursor.FilterBitmap();
    std::int32_t last = Slot;
    while (last - Slot + 1 < LockRunLength && last < visible.BitCount() && visible.BitSet(last + 1))
      ++last;
    if (last <= Slot) return;
    if (cursor.LockRecordRun(Slot, last)) {
      runFirst = Slot;
      runLast = last;
    } else {
      perRecordUntil = last;
    }
  };
  const auto trimRuns = [&] {
    if (lockRuns && target.DatabaseManager()->InTransaction()) cursor.TrimRecordLockRuns();
  };
  // Values that are constants or a column and a constant are put straight
  // from the row's bytes.
  const TDirectUpdateValues direct =
      deleting ? TDirectUpdateValues()
               : TDirectUpdateValues(
                     cursor, &target, FUpdateFields, FUpdateValues,
                     [this](std::size_t I, std::uint8_t* Record) {
                       TMORVATExprToken* tree = FUpdateValues[I]->ExpressionTokens();
                       EvaluateExprTree(tree, nullptr, static_cast<std::uint32_t>(FLocaleID),
                                        SourceFieldReader());
                       WriteUpdateValue(*FUpdateFields[I], *tree,
                                        FUpdateValues[I]->ExpressionLiteral(), Record);
                     });
  // Columns set outside every key leave the indexes as they are: the post
  // need not compare the keys of each row.
  bool keysKept = false;
  if (!deleting) {
    std::vector<std::int32_t> columns;
    for (const auto& field : FUpdateFields)
      columns.push_back(static_cast<std::int32_t>(field->FieldNum()));
    keysKept = cursor.FieldsOutsideKeys(columns);
  }
  // An UPDATE of one table walked in slot order whose values depend on the
  // row alone works out its rows a batch ahead.
  const bool alone = !deleting && !FJoinedResult && !FHasScanExpressions &&
                     !FHasTempScanExpressions && FSubQueries.empty() && FSourceTables.size() == 1 &&
                     cursor.IsPhysicalNavigation() && !blobs;
  std::unique_ptr<TUpdateLookahead> lookahead;
  if (alone && std::all_of(FUpdateValues.begin(), FUpdateValues.end(), [&](const auto& Value) {
        return RowLocalValue(Value->ExpressionTokens(), &target);
      }))
    lookahead = std::make_unique<TUpdateLookahead>(
        target, record.size(),
        [this](std::uint8_t* Record) {
          try {
            WriteUpdateValues(Record, SourceFieldReader(), nullptr);
            return true;
          } catch (const std::exception&) {
            // Worked out again, and the error raised, when the row comes.
            return false;
          }
        },
        direct);
  try {
    TMORVATCursor& master = *MasterSourceTable()->TableCursor();
    // Without per-row conditions nothing moves the cursors between the
    // progress and the row: the target's slot, when it is the master's, is
    // the one the progress was given.
    const bool slotOfProgress =
        &master == &cursor && !FHasScanExpressions && !FHasTempScanExpressions;
    bool more = FirstRow();
    while (more) {
      const std::int32_t progressed = master.PhysicalRecordNumber();
      if (!progress.Step(progressed)) {
        done = false;
        break;
      }
      const bool passes = (!FHasScanExpressions || ScanConditionsTrue()) &&
                          (!FHasTempScanExpressions || TempScanConditionsTrue());
      const std::int32_t slot = !passes          ? 0
                                : slotOfProgress ? progressed
                                                 : cursor.PhysicalRecordNumber();
      if (passes && changed.Insert(slot)) {
        lockAhead(slot);
        if (deleting) {
          cursor.GetCurrentRecord(record.data());
          cursor.DeleteRecord(record.data(), /*RefreshFilter=*/false);
          RowChanged(++count);
          ReleaseSourceBlobs();
          // Another row now stands where the deleted one stood.
          changed.Erase(slot);
          more = RefreshRow();
          continue;
        }
        // A row whose new record is known before its edit begins, predicted
        // or put straight from its bytes, is posted in the operation that
        // begins the edit, when its lock is the transaction's already.
        TMD5Digest digest;
        const std::uint8_t* known = lookahead ? lookahead->Find(slot, digest) : nullptr;
        bool posted = false;
        if (known != nullptr) {
          posted = cursor.UpdateHeldRecord(target.CurRecordBuffer(), known, &digest, keysKept);
        } else if (direct.Applies()) {
          std::memcpy(record.data(), target.CurRecordBuffer(), record.size());
          posted =
              direct.Put(target.CurRecordBuffer(), record.data()) &&
              cursor.UpdateHeldRecord(target.CurRecordBuffer(), record.data(), nullptr, keysKept);
        }
        if (posted) {
          if (!alone) cursor.GetCurrentRecord(target.CurRecordBuffer());
          RowChanged(++count);
          ReleaseSourceBlobs();
          more = NextRow();
          continue;
        }
        // The edit begins on the row as read (its copy is checked against
        // the stored record), which the values still read from. A lock the
        // transaction holds already stays as it is, unlocked by nothing.
        bool lockHeld = false;
        cursor.CheckError(cursor.BeginTransactionEdit(target.CurRecordBuffer(), lockHeld));
        // What the values took (the known hash; BLOBs opened, which only a
        // table with BLOB fields has) is given back after the post, also
        // when it fails. Written out rather than through RunThenRelease:
        // the compiler then keeps the row's work in the loop.
        const auto release = [&] {
          cursor.ClearKnownRecordHash();
          if (blobs) cursor.FreeAllBlobs(/*ForceFree=*/true);
        };
        try {
          try {
            // The row as the edit's beginning gave it, checked again.
            known = lookahead ? lookahead->Find(slot, digest) : nullptr;
            if (known != nullptr) {
              std::memcpy(record.data(), known, record.size());
              cursor.SetKnownRecordHash(known, digest);
            } else {
              std::memcpy(record.data(), target.CurRecordBuffer(), record.size());
              if (!direct.Applies() || !direct.Put(target.CurRecordBuffer(), record.data()))
                WriteUpdateValues(record.data(), SourceFieldReader(), nullptr);
            }
            if (lockHeld)
              cursor.PostTransactionEdit(record.data(), keysKept);
            else
              cursor.ModifyRecord(record.data(), /*UnlockIt=*/true,
                                  /*RefreshFilter=*/false, /*SkipKeyChecks=*/false);
          } catch (...) {
            try {
              release();
            } catch (const std::exception&) {
              // The post's own error is raised.
            }
            throw;
          }
          release();
        } catch (...) {
          try {
            cursor.CancelRecord();
          } catch (const std::exception&) {
            // The update's own error is raised.
          }
          throw;
        }
        // The row buffer follows the record as stored, unless the next
        // read of the target's only table, its next row or none, overwrites
        // it anyway.
        if (!alone) cursor.GetCurrentRecord(target.CurRecordBuffer());
        RowChanged(++count);
      }
      ReleaseSourceBlobs();
      more = NextRow();
    }
    if (done) progress.Finish();
    trimRuns();
  } catch (...) {
    FailRowChanges();
    try {
      trimRuns();
    } catch (const std::exception&) {
      // The statement's own error is the one raised.
    }
    SetTargetChangeDetection(true);
    throw;
  }
  SetTargetChangeDetection(true);
  EndRowChanges(done, count);
  return done;
}

}  // namespace morvat
