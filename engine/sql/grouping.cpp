// Grouped and DISTINCT results: the preparation of GROUP BY, HAVING and
// DISTINCT, and the generation of a single grouped row, of grouped rows and
// of distinct rows into the result table.
//
// Groups live in the result table: each candidate row becomes a result row
// (its aggregate columns holding the row's own values), which is looked up
// on the "GroupBy" index and appended as a new group or merged into its
// group row. While the groups fit in memory (and no LIST memo is among the
// columns) the group rows are held in memory by their keys instead, and
// appended in key order once every row is read; the rows are the same.

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/run_then_release.h"
#include "engine/cursor/bulk_append.h"
#include "engine/cursor/cursor.h"
#include "engine/expr/expr_tree.h"
#include "engine/expr/expr_verifier.h"
#include "engine/sql/fixed_key_set.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/row_progress.h"
#include "engine/sql/sql_conditions.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/session_manager.h"

namespace morvat {

namespace {

// The most GROUP BY items: the "GroupBy" index holds 128 key fields, and its
// unique copy (the primary index without ORDER BY) one more for the record
// ID.
constexpr std::size_t MaxGroupByColumns = MaxKeyFields - 1;
constexpr std::size_t MaxDistinctColumns = 1024;
// The temporary index of grouping and of DISTINCT.
constexpr std::uint8_t GroupingIndexPos = 1;
// The bytes of group rows held in memory before they go to the table.
constexpr std::size_t MaxHeldGroupBytes = 64 * 1024 * 1024;

// Group rows of one size held in memory, in chunks that stay where they
// are as more come: no row is copied as the groups grow, and the chunks
// stay for the rows that come next.
class THeldRows {
 public:
  // Empties the rows for rows of RowSize bytes; chunks of the size these
  // need stay.
  void Reset(std::size_t RowSize) {
    FCount = 0;
    const std::size_t chunkBytes = std::max(ChunkBytes, RowSize);
    if (chunkBytes != FChunkBytes) FChunks.clear();
    FChunkBytes = chunkBytes;
    FRowSize = RowSize;
    FRowsPerChunk = chunkBytes / RowSize;
  }
  void Add(const std::uint8_t* Source) {
    if (FCount == FChunks.size() * FRowsPerChunk)
      FChunks.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(FChunkBytes));
    std::memcpy(Row(FCount), Source, FRowSize);
    ++FCount;
  }
  std::uint8_t* Row(std::size_t Index) {
    return FChunks[Index / FRowsPerChunk].get() + Index % FRowsPerChunk * FRowSize;
  }
  std::size_t Count() const { return FCount; }
  std::size_t Bytes() const { return FCount * FRowSize; }
  std::size_t MemoryBytes() const { return FChunks.size() * FChunkBytes; }
  // The memory stays for the rows that come next.
  void Clear() { FCount = 0; }

 private:
  static constexpr std::size_t ChunkBytes = 64 * 1024;
  std::size_t FChunkBytes = 0;
  std::size_t FRowSize = 1;
  std::size_t FRowsPerChunk = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> FChunks;
  std::size_t FCount = 0;
};

// A held group in the order of the result: its key's first bytes as a
// number (0 when the keys do not compare as plain bytes) and its number.
struct TSortEntry {
  std::uint64_t Prefix;
  std::uint32_t Index;
};

// The memory of groups held while they are made: their rows, keys and
// order. A thread keeps it for its next grouping unless it grew large:
// memory the heap gives back to the system when a query ends is faulted in
// again page by page by the next, which costs more than reading the groups.
struct TGroupingMemory {
  THeldRows Rows;
  TFixedKeySet Keys;
  std::vector<TSortEntry> Order;
  std::size_t MemoryBytes() const {
    return Rows.MemoryBytes() + Keys.MemoryBytes() + Order.capacity() * sizeof(TSortEntry);
  }
};

// The most memory a thread keeps for its next grouping.
constexpr std::size_t MaxKeptGroupingBytes = 16 * 1024 * 1024;

thread_local std::unique_ptr<TGroupingMemory> tKeptGroupingMemory;

// The thread's kept memory, or new memory while a grouping (one inside
// another's) holds it.
std::unique_ptr<TGroupingMemory> TakeGroupingMemory() {
  std::unique_ptr<TGroupingMemory> memory = std::move(tKeptGroupingMemory);
  return memory != nullptr ? std::move(memory) : std::make_unique<TGroupingMemory>();
}

void KeepGroupingMemory(std::unique_ptr<TGroupingMemory> Memory) noexcept {
  if (Memory->MemoryBytes() <= MaxKeptGroupingBytes) tKeptGroupingMemory = std::move(Memory);
}

bool IsAggregateCallToken(const TMORVATExprToken& Node) {
  return Node.TokenType() == etFUNC && AggregateCalculation(Node.TokenOperator()) != rcNone;
}

// Visits every node of the tree that Visit answers true for, without
// descending into it; trees are at most MaxExprTreeDepth deep.
template <class TVisit>
void ForEachAggregateCall(TMORVATExprToken* Node, TVisit&& Visit) {
  if (Node == nullptr) return;
  if (IsAggregateCallToken(*Node)) return Visit(*Node);
  ForEachAggregateCall(Node->LeftExpToken(), Visit);
  ForEachAggregateCall(Node->RightExpToken(), Visit);
  for (std::int32_t i = 0; i < Node->ArgumentCount(); ++i)
    ForEachAggregateCall(Node->GetArgumentExpToken(i), Visit);
}

// The call node becomes a reference to the result column.
void MakeColumnReference(TMORVATExprToken& Node, const TMORVATResultField& Column) {
  for (std::int32_t i = 0; i < Node.ArgumentCount(); ++i) {
    TMORVATExprToken* argument = Node.GetArgumentExpToken(i);
    FreeExprTree(argument);
  }
  Node.ArgumentExpTokens().Clear();
  Node.SetTokenType(etFIELD);
  Node.SetTokenOperator(eoNOTDEFINED);
  Node.SetFieldName(Column.ResultName());
  Node.SetTokenLiteral(Column.ResultName());
  Node.SetFieldNumber(Column.ResultNum());
  Node.SetDataSource(nullptr);
  Node.SetDataType(Column.ResultDataType());
  Node.SetSubType(Column.ResultSubType());
  Node.SetDataSize(Column.ResultDataSize());
  Node.SetDataDecimals(Column.ResultDataDecimals());
}

}  // namespace

// ---------------------------------------------------------------------------
// Preparation

bool TMORVATQueryManager::IsSingleGroupedRow() const {
  return FContainsCalcFields && !FContainsNonCalcFields;
}

bool TMORVATQueryManager::IsSimpleFunction() {
  FSimpleFunctionIndexPos = 0;
  if (!FGroupByFields.empty() || !FSubQueries.empty() || FSourceTables.size() != 1 ||
      FResultFields.size() != 1)
    return false;
  const TMORVATResultField& field = *FResultFields.front();
  if (field.CalculationType() == rcCount) return field.CountAll();
  if ((field.CalculationType() != rcMin && field.CalculationType() != rcMax) ||
      field.IsExpression() || field.SourceTable() == nullptr)
    return false;
  const std::int16_t fields[] = {static_cast<std::int16_t>(field.FieldNum())};
  // A string column only through a case-sensitive index, whose order is
  // the order MIN and MAX compare in.
  return field.SourceTable()->TableCursor()->IndexAvailableForFields(
      fields, /*IsCaseInsensitive=*/false, /*MatchDescending=*/false, FSimpleFunctionIndexPos);
}

void TMORVATQueryManager::ReplaceAggregateTokens() {
  for (const auto& owned : FResultFields) {
    TMORVATResultField& field = *owned;
    if (!field.IsAggregateExpression()) continue;
    ForEachAggregateCall(field.ExpressionTokens(), [](TMORVATExprToken& Call) {
      const auto* hidden = dynamic_cast<const TMORVATResultField*>(Call.DataSource());
      if (hidden != nullptr) MakeColumnReference(Call, *hidden);
    });
  }
}

void TMORVATQueryManager::ResolveGroupByColumns() {
  TMORVATExprVerifier& verifier = Verifier();
  if (FGroupByFields.size() > MaxGroupByColumns)
    verifier.GeneralError(
        FGroupByFields[MaxGroupByColumns]->ExpressionTokens(),
        "Maximum number of GROUP BY columns (" + std::to_string(MaxGroupByColumns) + ") exceeded");
  for (const auto& item : FGroupByFields)
    BindColumnItem(*item, "GROUP BY");
}

void TMORVATQueryManager::BindColumnItem(TMORVATColumnItem& Item, std::string_view Clause) {
  TMORVATExprVerifier& verifier = Verifier();
  const TMORVATExprToken* token = Item.ExpressionTokens();
  const bool byNumber = token->TokenType() == etCONST;
  const TMORVATResultField* column = nullptr;
  if (byNumber) {
    // A select-list position.
    if (Item.FFieldNum < 1 || static_cast<std::uint64_t>(Item.FFieldNum) > FResultFields.size())
      verifier.ExpectedExpressionError(token, "column number");
    column = FResultFields[static_cast<std::size_t>(Item.FFieldNum - 1)].get();
  } else {
    std::uint16_t number = 0;
    column =
        FindResultColumn(/*AllowAggregates=*/false, Item.FieldName(), number, Item.AliasName());
    if (column == nullptr) verifier.ExpectedExpressionError(token, "column name");
    Item.FFieldNum = number;
  }
  if (column->ResultDataType() == dtBlob)
    verifier.GeneralError(
        token, "Invalid " + std::string(Clause) + " BLOB column " + (byNumber ? "number" : "name"));
}

void TMORVATQueryManager::CheckDistinctColumns() {
  TMORVATExprVerifier& verifier = Verifier();
  if (FResultFields.size() > MaxDistinctColumns)
    verifier.GeneralError(
        FResultFields[MaxDistinctColumns]->ExpressionTokens(),
        "Maximum number of DISTINCT columns (" + std::to_string(MaxDistinctColumns) + ") exceeded");
  for (const auto& field : FResultFields)
    if (field->ResultDataType() == dtBlob)
      verifier.GeneralError(field->ExpressionTokens(), "Invalid DISTINCT BLOB column");
}

void TMORVATQueryManager::VerifyHavingCondition(bool SecondPass) {
  TMORVATExprToken* condition = FHavingExpressionTokens.get();
  if (condition == nullptr) return;
  TMORVATExprVerifier& verifier = Verifier();
  if (SecondPass)
    verifier.SetOnVerifyField([this](TMORVATExprToken& Token) { return ResolveHavingField(Token); },
                              this);
  else
    verifier.SetOnVerifyField(
        [this](TMORVATExprToken& Token) { return ResolveAggregateArgumentField(Token); }, this);
  verifier.VerifyExpression(condition, /*TransformBooleans=*/true, /*AllowUnknownTypes=*/true,
                            /*SetupParameters=*/false);
  if (SecondPass) verifier.CheckTypes(condition, {dtBoolean}, {sbNone}, /*AllowUnknownTypes=*/true);
}

void TMORVATQueryManager::PrepareHavingAggregates() {
  ForEachAggregateCall(FHavingExpressionTokens.get(), [this](TMORVATExprToken& Call) {
    const TMORVATResultField* column = FindResultExpression(&Call);
    if (column == nullptr)
      Verifier().GeneralError(&Call, "Expression in HAVING clause not found in source columns");
    MakeColumnReference(Call, *column);
  });
}

// ---------------------------------------------------------------------------
// Reading the candidate rows

template <class TOnRow>
bool TMORVATQueryManager::ForEachCandidateRow(std::uint8_t* Row,
                                              std::vector<std::int64_t>& WideSums, TOnRow&& OnRow) {
  TMORVATCursor& result = *FResultTableCursor;
  TMORVATCursor& firstCursor = *MasterSourceTable()->TableCursor();
  TMORVATRowProgress progress(
      firstCursor.RecordCount(), SessionManager().ProgressPercent(),
      [this](std::uint8_t Percent, bool& Abort) { DoAbortProgress(Percent, Abort); });
  std::int32_t accepted = 0;
  // The first table is read from its first row to its last: a miss of the
  // cache reads the records that follow with it.
  const TMORVATCursor::TWholePassReadAhead readAhead(firstCursor);
  RunThenRelease([&] { ReleaseSourceBlobs(); },
                 [&] {
                   for (bool more = !RowLimitReached(0) && FirstRow(); more; more = NextRow()) {
                     if (!progress.Step(firstCursor.PhysicalRecordNumber())) return;
                     if ((FHasScanExpressions && !ScanConditionsTrue()) ||
                         (FHasTempScanExpressions && !TempScanConditionsTrue())) {
                       ReleaseSourceBlobs();
                       continue;
                     }
                     result.InitRecord(Row);
                     FillResultColumns(Row);
                     if (FHasExpressions) EvaluateResultExpressions(Row);
                     FillAggregateColumns(Row, WideSums);
                     OnRow();
                     ++accepted;
                     ReleaseSourceBlobs();
                     if (RowLimitReached(accepted)) return;
                   }
                 });
  return progress.Finish();
}

// ---------------------------------------------------------------------------
// One grouped row

bool TMORVATQueryManager::SimpleFunctionRow(std::uint8_t* Row, bool& Written) {
  TMORVATCursor& result = *FResultTableCursor;
  TMORVATSourceTable& table = *MasterSourceTable();
  TMORVATCursor& cursor = *table.TableCursor();
  const TMORVATResultField& field = *FResultFields.front();
  const TMORVATFieldDefinition& column = result.GetPhysicalFieldDefinition(field.ResultNum());
  result.InitRecord(Row);
  Written = false;
  if (field.CalculationType() == rcCount) {
    const std::int32_t count = cursor.RecordCount();
    result.PutPhysicalField(field.ResultNum(), Row, &count);
    return true;
  }
  // The first non-NULL value in the index's order (from its end for MIN
  // over a descending index and for MAX over an ascending one).
  const TMORVATFieldDefinition& source = cursor.GetPhysicalFieldDefinition(field.FieldNum());
  const bool descending = cursor.GetIndexDefinition(FSimpleFunctionIndexPos).KeyDescendingFields[0];
  const bool fromEnd = (field.CalculationType() == rcMin) == descending;
  std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()), 0);
  RunThenRelease([&] { cursor.SetIndexPos(PhysicalOrderIndexPos); },
                 [&] {
                   cursor.SetIndexPos(FSimpleFunctionIndexPos);
                   if (fromEnd)
                     cursor.SetToEnd();
                   else
                     cursor.SetToBegin();
                   for (;;) {
                     const TMORVATErrorCode code = fromEnd ? cursor.GetPriorRecord(record.data())
                                                           : cursor.GetNextRecord(record.data());
                     if (code != 0) break;
                     if (record[source.Offset] == 0) continue;
                     std::memcpy(Row + column.Offset, record.data() + source.Offset,
                                 std::min<std::size_t>(column.DataSize, source.DataSize) + 1u);
                     break;
                   }
                 });
  // Without a value (no row, or NULL in every row) the row stays NULL, as
  // the query gives without the index.
  return true;
}

bool TMORVATQueryManager::GenerateSingleGroupedRow() {
  TMORVATCursor& result = *FResultTableCursor;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(result.RecordSize()), 0);
  std::vector<std::uint8_t> group(row.size(), 0);
  std::vector<std::int64_t> wide;
  std::vector<std::int64_t> groupWide;
  result.SetIndexPos(PrimaryIndexPos);
  bool done = true;
  RunThenRelease([&] { result.FreeAllBlobs(/*ForceFree=*/true); },
                 [&] {
                   if (FSimpleFunctionResult) {
                     bool written = false;
                     SimpleFunctionRow(group.data(), written);
                   } else {
                     bool first = true;
                     result.InitRecord(group.data());
                     done = ForEachCandidateRow(row.data(), wide, [&] {
                       if (first) {
                         std::memcpy(group.data(), row.data(), row.size());
                         groupWide = wide;
                         first = false;
                       } else {
                         AccumulateRow(row.data(), group.data(), &groupWide, wide);
                       }
                     });
                     if (first) {
                       // No row: the counts are 0, the rest NULL.
                       for (const auto& field : FResultFields) {
                         if (field->CalculationType() != rcCount) continue;
                         const std::int32_t zero = 0;
                         result.PutPhysicalField(field->ResultNum(), group.data(), &zero);
                       }
                     }
                   }
                   if (!done) return;
                   if (FHasAvgs || FHasStdDevs) FinishAverages(group.data(), &groupWide);
                   if (FHasAggregateCalcs) EvaluateAggregateExpressions(group.data());
                   result.AppendRecord(group.data(), /*RefreshFilter=*/true,
                                       /*SetRecordHash=*/true, /*SkipKeyChecks=*/true,
                                       /*SkipAutoInc=*/true, /*CopyRecordNo=*/false);
                 });
  if (FSimpleFunctionResult) {
    bool abort = false;
    DoAbortProgress(100, abort);
  }
  return done;
}

// ---------------------------------------------------------------------------
// Grouped rows

bool TMORVATQueryManager::GenerateGroupedRows() {
  TMORVATCursor& result = *FResultTableCursor;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(result.RecordSize()), 0);
  std::vector<std::uint8_t> group(row.size(), 0);
  std::vector<std::int64_t> wide;
  FWideAvgSums.clear();
  result.SetIndexPos(GroupingIndexPos);

  // Groups held in memory: the rows, their wide sums (when an average
  // sums 32-bit values), and their keys.
  bool held = !FHasBlobFields;
  const bool heldWideSums = !FWideAvgColumns.empty();
  std::unique_ptr<TGroupingMemory> memory = TakeGroupingMemory();
  THeldRows& heldRows = memory->Rows;
  heldRows.Reset(row.size());
  std::vector<std::vector<std::int64_t>> heldWide;
  TFixedKeySet& heldKeys = memory->Keys;
  heldKeys.Reset(result.KeySize());
  std::vector<std::uint8_t> key(result.KeySize());
  const std::vector<std::int64_t> noWideSums;
  const auto wideOf = [&](std::size_t Index) -> std::vector<std::int64_t>* {
    return heldWideSums ? &heldWide[Index] : nullptr;
  };

  const auto appendRow = [&](std::uint8_t* Row, const std::vector<std::int64_t>& Wide) {
    result.AppendRecord(Row, /*RefreshFilter=*/true, /*SetRecordHash=*/true,
                        /*SkipKeyChecks=*/true, /*SkipAutoInc=*/true, /*CopyRecordNo=*/false);
    if (!Wide.empty()) FWideAvgSums[GetRecordID(Row)] = Wide;
    result.FreeAllBlobs(/*ForceFree=*/true);
  };
  // The held groups go into the table, unfinished.
  const auto flushHeld = [&] {
    for (std::size_t i = 0; i < heldRows.Count(); ++i)
      appendRow(heldRows.Row(i), heldWideSums ? heldWide[i] : noWideSums);
    heldRows.Clear();
    heldWide.clear();
    heldKeys.Reset(key.size());
    held = false;
  };

  bool done = false;
  RunThenRelease(
      [&] { result.FreeAllBlobs(/*ForceFree=*/true); },
      [&] {
        try {
          done = ForEachCandidateRow(row.data(), wide, [&] {
            if (held) {
              result.GetKeyValues(row.data(), key.data());
              bool added = false;
              const std::uint32_t at = heldKeys.Insert(key.data(), added);
              if (added) {
                heldRows.Add(row.data());
                if (heldWideSums) heldWide.push_back(wide);
                if (heldRows.Bytes() > MaxHeldGroupBytes) flushHeld();
              } else {
                AccumulateRow(row.data(), heldRows.Row(at), wideOf(at), wide);
              }
              return;
            }
            if (result.Find(/*KeyProvided=*/false, row.data(), 0, /*IsSoftSeek=*/false, 0,
                            nullptr)) {
              result.GetCurrentRecord(group.data(), /*LockIt=*/true);
              AccumulateRow(row.data(), group.data(), &FWideAvgSums[GetRecordID(group.data())],
                            wide);
              result.ModifyRecord(group.data(), /*UnlockIt=*/false, /*RefreshFilter=*/false,
                                  /*SkipKeyChecks=*/true);
              result.FreeAllBlobs(/*ForceFree=*/true);
            } else {
              appendRow(row.data(), wide);
            }
          });
        } catch (...) {
          // The groups made so far stay in the table.
          try {
            if (held) flushHeld();
          } catch (...) {
            // The generation's own error is raised.
          }
          throw;
        }
        if (held && (!done || FHasRunSums)) flushHeld();
        if (!done) return;
        if (held) {
          // Every group is in memory: finished, tested and appended in key
          // order, so that the table is read from one record to the next.
          // Keys that compare as plain bytes are ordered by their first
          // eight first, read as one number, so that most comparisons
          // touch no key.
          const bool plain = result.Keys().PlainOrder();
          std::vector<TSortEntry>& order = memory->Order;
          order.resize(heldRows.Count());
          for (std::size_t i = 0; i < order.size(); ++i) {
            std::uint8_t prefix[8] = {};
            if (plain)
              std::memcpy(prefix, heldKeys.Key(static_cast<std::uint32_t>(i)),
                          std::min<std::size_t>(sizeof(prefix), key.size()));
            order[i] = {LoadBE<std::uint64_t>(prefix), static_cast<std::uint32_t>(i)};
          }
          std::sort(order.begin(), order.end(), [&](const TSortEntry& A, const TSortEntry& B) {
            if (A.Prefix != B.Prefix) return A.Prefix < B.Prefix;
            const int compare = result.CompareKeys(heldKeys.Key(A.Index), heldKeys.Key(B.Index),
                                                   static_cast<std::int32_t>(key.size()));
            return compare != 0 ? compare < 0 : A.Index < B.Index;
          });
          TMORVATBulkAppend bulk(result, /*CacheRecords=*/true);
          RunThenRelease([&] { bulk.Finish(); },
                         [&] {
                           for (const TSortEntry& entry : order) {
                             const std::size_t index = entry.Index;
                             std::uint8_t* groupRow = heldRows.Row(index);
                             if (FHasAvgs || FHasStdDevs) FinishAverages(groupRow, wideOf(index));
                             if (FHasAggregateCalcs) EvaluateAggregateExpressions(groupRow);
                             if (FHavingResult && !HavingHolds(groupRow)) continue;
                             PutRecordStatus(groupRow, RecordStatusLive);
                             PutRecordID(groupRow, result.NextRecordID());
                             PutRecordHash(groupRow, result.CalcRecordHash(groupRow));
                             bulk.Append(groupRow);
                           }
                         });
          result.ForceRefresh();
          return;
        }
        // The groups in the table.
        if (FHasRunSums) ApplyRunningSums();
        if (FHasAggregateCalcs || FHasAvgs || FHasStdDevs || FHavingResult) {
          result.SetIndexPos(GroupingIndexPos);
          result.SetToBegin();
          while (result.GetNextRecord(group.data()) == 0) {
            if (FHasAggregateCalcs || FHasAvgs || FHasStdDevs) {
              result.GetCurrentRecord(group.data(), /*LockIt=*/true);
              const auto sums = FWideAvgSums.find(GetRecordID(group.data()));
              if (FHasAvgs || FHasStdDevs)
                FinishAverages(group.data(), sums != FWideAvgSums.end() ? &sums->second : nullptr);
              if (FHasAggregateCalcs) EvaluateAggregateExpressions(group.data());
              result.ModifyRecord(group.data(), /*UnlockIt=*/false, /*RefreshFilter=*/false,
                                  /*SkipKeyChecks=*/true);
              result.FreeAllBlobs(/*ForceFree=*/true);
            }
            if (FHavingResult && !HavingHolds(group.data())) DeleteResultRow(group.data());
          }
        }
      });
  FWideAvgSums.clear();
  KeepGroupingMemory(std::move(memory));
  if (done && FTopRows != -1 && FMergeQueries.empty()) TrimToTopRows();
  return done;
}

void TMORVATQueryManager::TrimToTopRows() {
  TMORVATCursor& result = *FResultTableCursor;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(result.RecordSize()), 0);
  result.SetIndexPos(PrimaryIndexPos);
  while (result.RecordCount() > std::max(FTopRows, 0)) {
    result.SetToEnd();
    if (result.GetPriorRecord(row.data()) != 0) break;
    result.GetCurrentRecord(row.data(), /*LockIt=*/true);
    result.DeleteRecord(row.data(), /*RefreshFilter=*/true);
  }
}

// ---------------------------------------------------------------------------
// DISTINCT

bool TMORVATQueryManager::GenerateDistinctRows() {
  TMORVATCursor& result = *FResultTableCursor;
  TMORVATSourceTable& first = *MasterSourceTable();
  std::vector<std::uint8_t> row(static_cast<std::size_t>(result.RecordSize()), 0);
  std::vector<std::uint8_t> spare(row.size(), 0);
  std::vector<std::int64_t> wide;
  const bool keepRecordIDs = result.AutoPrimaryIndex() && FSourceTables.size() == 1;
  const bool topOrder = FTopRows != -1 && FMergeQueries.empty() && !FOrderByExistingIndex;
  // The contents of the rows in the table (the bytes their hashes digest:
  // the hidden columns are still NULL), so that a duplicate is known without
  // a digest or a search; a TOP kept in a temporary order deletes rows, and
  // searches the index instead.
  const std::size_t contentSize = row.size() - static_cast<std::size_t>(RecordHeaderSize);
  TFixedKeySet contents(contentSize);
  if (FOrderByExistingIndex) first.TableCursor()->SetIndexPos(FOrderByIndexPos);
  result.SetIndexPos(GroupingIndexPos);
  bool done = false;
  RunThenRelease(
      [&] {
        result.SetSuppressRecordIDs(false);
        result.FreeAllBlobs(/*ForceFree=*/true);
      },
      [&] {
        result.SetSuppressRecordIDs(keepRecordIDs);
        done = ForEachCandidateRow(row.data(), wide, [&] {
          if (!topOrder && !contents.Add(row.data() + RecordHeaderSize)) return;
          PutRecordHash(row.data(), result.CalcRecordHash(row.data()));
          if (keepRecordIDs) PutRecordID(row.data(), GetRecordID(first.CurRecordBuffer()));
          if (!topOrder) {
            result.AppendRecord(row.data(), /*RefreshFilter=*/true, /*SetRecordHash=*/false,
                                /*SkipKeyChecks=*/true, /*SkipAutoInc=*/true,
                                /*CopyRecordNo=*/false);
            return;
          }
          if (result.Find(/*KeyProvided=*/false, row.data(), 0, /*IsSoftSeek=*/false, 0, nullptr))
            return;
          result.SetIndexPos(PrimaryIndexPos);
          RunThenRelease([&] { result.SetIndexPos(GroupingIndexPos); },
                         [&] { AddTopRow(row.data(), spare.data()); });
        });
      });
  if (done && FTopRows != -1 && FMergeQueries.empty()) TrimToTopRows();
  return done;
}

}  // namespace morvat

// ---------------------------------------------------------------------------
// The result table's grouping columns and indexes

namespace morvat {

void TMORVATQueryManager::NumberHiddenColumns() {
  auto number = static_cast<std::uint16_t>(FResultFields.size());
  FWideAvgColumns.clear();
  for (const auto& owned : FResultFields) {
    TMORVATResultField& field = *owned;
    if (field.CalculationType() == rcAvg) {
      field.FCountNum = ++number;
      if (field.ResultDataType() == dtInteger || field.ResultDataType() == dtDate ||
          field.ResultDataType() == dtTime)
        FWideAvgColumns.push_back(field.ResultNum());
    } else if (field.CalculationType() == rcStdDev) {
      field.FCountNum = ++number;
      field.FSumNum = ++number;
    }
  }
  FIntersectMarkNum = HasIntersectMerges() ? ++number : 0;
  FHiddenColumnCount = static_cast<std::uint16_t>(number - FResultFields.size());
}

std::uint8_t TMORVATQueryManager::GroupingIndexCount() const {
  return (FGroupedResult && !FSingleRowResult) || FDistinctResult ? 1 : 0;
}

void TMORVATQueryManager::AddGroupingDefinitions(std::vector<TMORVATFieldDefinition>& Fields,
                                                 TMORVATIndexDefinitions& Indexes) const {
  const auto addHidden = [&](std::uint16_t Number, const std::string& Name,
                             TMORVATDataType DataType) {
    TMORVATFieldDefinition definition;
    definition.FieldNum = static_cast<std::int16_t>(Number);
    definition.FieldName = Name + std::to_string(Number);
    definition.DataType = DataType;
    definition.Hidden = true;
    Fields.push_back(definition);
  };
  for (const auto& field : FResultFields) {
    if (field->CalculationType() == rcAvg) {
      addHidden(field->CountNum(), "Sys__Avg__Count", dtInteger);
    } else if (field->CalculationType() == rcStdDev) {
      addHidden(field->CountNum(), "Sys__StdDev__Count", dtInteger);
      addHidden(field->SumNum(), "Sys__StdDev__Sum", dtFloat);
    }
  }
  if (FIntersectMarkNum != 0) addHidden(FIntersectMarkNum, "Sys__Intersect__Mark", dtBoolean);

  if (FGroupedResult && !FSingleRowResult) {
    TMORVATIndexDefinition& groupBy = Indexes[GroupingIndexPos];
    groupBy = {};
    groupBy.IndexName = "GroupBy";
    groupBy.KeyCompressionType = icFull;
    std::size_t keys = 0;
    for (const auto& item : FGroupByFields) {
      if (keys >= MaxGroupByColumns) break;
      groupBy.KeyFields[keys++] = static_cast<std::int16_t>(item->FieldNum());
    }
    groupBy.KeyFieldCount = static_cast<std::uint8_t>(keys);
    if (!FOrderedResult) {
      // Without ORDER BY the groups come in their grouping order.
      TMORVATIndexDefinition& primary = Indexes[PrimaryIndexPos];
      primary = groupBy;
      primary.KeyUnique = true;
      primary.KeyFields[keys] = RecordIDFieldNum;
      primary.KeyFieldCount = static_cast<std::uint8_t>(keys + 1);
    }
  } else if (FDistinctResult) {
    TMORVATIndexDefinition& distinct = Indexes[GroupingIndexPos];
    distinct = {};
    distinct.IndexName = "Distinct";
    distinct.KeyCompressionType = icDuplicate;
    distinct.KeyFields[0] = RecordHashFieldNum;
    distinct.KeyFieldCount = 1;
  }
}

}  // namespace morvat

// ---------------------------------------------------------------------------
// The steps of preparation and execution

namespace morvat {

void TMORVATQueryManager::PrepareGrouping() {
  // DISTINCT beside GROUP BY changes nothing: the groups are distinct.
  if (FDistinctResult && !FGroupByFields.empty()) FDistinctResult = false;
  CheckMergeQueries();
  ReplaceAggregateTokens();
  // LIST's separator, its second argument, once.
  for (const auto& field : FResultFields) {
    TMORVATExprToken* call = field->ExpressionTokens();
    if (field->CalculationType() != rcList || call == nullptr) continue;
    TMORVATExprToken* separator = call->GetArgumentExpToken(1);
    if (separator == nullptr) continue;
    EvaluateConstant(separator);
    field->FListSeparator =
        separator->IsNull()
            ? std::string()
            : std::string(
                  reinterpret_cast<const char*>(separator->Value()),
                  strnlen(reinterpret_cast<const char*>(separator->Value()),
                          static_cast<std::size_t>(std::max(
                              0, std::min(separator->DataSize(), separator->ValueBufferSize())))));
  }
  if (FGroupByFields.empty()) {
    if (FHasHavingExpression)
      Verifier().GeneralError(FHavingExpressionTokens.get(),
                              "A GROUP BY clause must exist in order to use the HAVING clause");
    FSingleRowResult = IsSingleGroupedRow();
    if (FSingleRowResult) FGroupedResult = true;
    FSimpleFunctionResult = FSingleRowResult && IsSimpleFunction();
  }
}

void TMORVATQueryManager::PrepareCannedGrouping() {
  if (FHasHavingExpression) {
    VerifyHavingCondition(/*SecondPass=*/false);
    PrepareHavingAggregates();
    VerifyHavingCondition(/*SecondPass=*/true);
  }
  if (FGroupedResult && !FSingleRowResult)
    ResolveGroupByColumns();
  else if (FDistinctResult)
    CheckDistinctColumns();
  NumberHiddenColumns();
}

bool TMORVATQueryManager::GenerateRows() {
  if (FIdentityOnly) return GenerateIdentityRow();
  if (FSingleRowResult) return GenerateSingleGroupedRow();
  if (FGroupedResult) return GenerateGroupedRows();
  if (FDistinctResult) return GenerateDistinctRows();
  return GeneratePlainRows();
}

}  // namespace morvat

namespace morvat {

void TMORVATQueryManager::DeleteResultRow(std::uint8_t* Row) {
  TMORVATCursor& result = *FResultTableCursor;
  result.GetCurrentRecord(Row, /*LockIt=*/true);
  result.DeleteRecord(Row, /*RefreshFilter=*/true);
  // Back to the row before it, so that the next read gives the row after it.
  if (result.GetPriorRecord(Row) != 0) result.SetToBegin();
}

}  // namespace morvat
