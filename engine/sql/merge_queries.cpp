// UNION, INTERSECT and EXCEPT: the checks of each merged query's columns
// against the first query's, and the folding of the merged queries' rows
// into the first query's result table, one merged query after the other,
// by the rows' record hashes on a temporary index "Merge".

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/bcd.h"
#include "engine/base/run_then_release.h"
#include "engine/cursor/cursor.h"
#include "engine/expr/expr_verifier.h"
#include "engine/expr/value_conversion.h"
#include "engine/sql/fixed_key_set.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/statement_manager.h"

namespace morvat {

namespace {

constexpr std::string_view MergeIndexName = "Merge";
// Values a converted column may need: the longest string and its
// terminator.
constexpr std::size_t MergeValueRoom = 514;
// The rows a UNION holds back before it digests and appends them.
constexpr std::size_t MergeHeldRows = 256;

std::vector<const TMORVATResultField*> VisibleColumns(const TMORVATQueryManager& Query) {
  std::vector<const TMORVATResultField*> columns;
  for (const auto& field : Query.ResultFields())
    if (!field->IsHidden()) columns.push_back(field.get());
  return columns;
}

bool IsDistinctMerge(TMORVATMergeType Type) {
  return Type == mtUnion || Type == mtIntersect || Type == mtExcept;
}

bool IsIntersectMerge(TMORVATMergeType Type) {
  return Type == mtIntersect || Type == mtIntersectAll;
}

}  // namespace

bool TMORVATQueryManager::HasIntersectMerges() const {
  return std::any_of(FMergeQueries.begin(), FMergeQueries.end(),
                     [](const auto& Query) { return IsIntersectMerge(Query->MergeType()); });
}

// ---------------------------------------------------------------------------
// Preparation

void TMORVATQueryManager::CheckMergeQueries() {
  if (FMergeQueries.empty()) return;
  TMORVATExprVerifier& verifier = Verifier();
  const std::vector<const TMORVATResultField*> columns = VisibleColumns(*this);
  for (const auto& query : FMergeQueries) {
    const std::vector<const TMORVATResultField*> merged = VisibleColumns(*query);
    if (merged.size() != columns.size()) {
      const TMORVATResultField* at = merged.size() > columns.size() ? merged[columns.size()]
                                     : merged.empty()               ? nullptr
                                                                    : merged.back();
      const char* message =
          "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation "
          "must match";
      if (at == nullptr)
        verifier.GeneralError(query->FMergePosition.Line, query->FMergePosition.Column, message);
      verifier.GeneralError(at->ExpressionTokens(), message);
    }
    if (IsDistinctMerge(query->MergeType())) {
      for (const TMORVATResultField* column : columns)
        if (column->ResultDataType() == dtBlob)
          verifier.GeneralError(column->ExpressionTokens(),
                                "You cannot perform a UNION, INTERSECT, or EXCEPT operation "
                                "without the ALL clause on queries containing BLOB columns");
    }
    for (std::size_t k = 0; k < columns.size(); ++k) {
      TMORVATExprToken* left = columns[k]->ExpressionTokens();
      TMORVATExprToken* right = merged[k]->ExpressionTokens();
      if (left == nullptr || right == nullptr) continue;
      verifier.CheckArgumentTypes(left, right, /*AllowUnknownTypes=*/true,
                                  /*SetupParameters=*/false);
      if (columns[k]->ResultDataType() == dtBlob || merged[k]->ResultDataType() == dtBlob) {
        verifier.CheckTypes(left, {dtBlob}, BlobSubTypes, /*AllowUnknownTypes=*/true);
        verifier.CheckTypes(right, {dtBlob}, BlobSubTypes, /*AllowUnknownTypes=*/true);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Merging

void TMORVATQueryManager::MergeResults() {
  if (FMergeQueries.empty()) return;
  TMORVATCursor& result = *FResultTableCursor;
  const auto recordSize = static_cast<std::size_t>(result.RecordSize());
  std::vector<std::uint8_t> row(recordSize, 0);
  std::vector<std::uint8_t> found(recordSize, 0);
  std::vector<std::uint8_t> value(MergeValueRoom, 0);
  const std::uint16_t mark = FIntersectMarkNum;
  result.ForceRefresh();
  // The visible columns of a result row, each its not-null byte and value.
  std::vector<const TMORVATFieldDefinition*> visible;
  for (const auto& field : FResultFields)
    if (!field->IsHidden())
      visible.push_back(&result.GetPhysicalFieldDefinition(field->ResultNum()));
  std::size_t contentSize = 0;
  for (const TMORVATFieldDefinition* field : visible)
    contentSize += field->DataSize + 1u;
  std::vector<std::uint8_t> content(contentSize);
  const auto VisibleContents = [&](const std::uint8_t* Row) {
    std::uint8_t* at = content.data();
    for (const TMORVATFieldDefinition* field : visible) {
      std::memcpy(at, Row + field->Offset, field->DataSize + 1u);
      at += field->DataSize + 1u;
    }
    return content.data();
  };

  // Every row of the result whose marker is (not) set, deleted; or every
  // marker cleared.
  const auto forEachRow = [&](auto&& Visit) {
    result.SetIndexPos(PrimaryIndexPos);
    result.SetToBegin();
    while (result.GetNextRecord(found.data()) == 0)
      Visit();
  };
  const auto marked = [&] {
    bool blank = true;
    std::uint16_t flag = 0;
    result.GetPhysicalField(mark, found.data(), &flag, blank);
    return !blank && flag != 0;
  };
  const auto clearMarkers = [&] {
    forEachRow([&] {
      if (!marked()) return;
      result.GetCurrentRecord(found.data(), /*LockIt=*/true);
      result.PutPhysicalField(mark, found.data(), nullptr);
      result.ModifyRecord(found.data(), /*UnlockIt=*/false, /*RefreshFilter=*/true,
                          /*SkipKeyChecks=*/true);
    });
  };
  const auto deleteUnmarked = [&] {
    forEachRow([&] {
      if (!marked()) DeleteResultRow(found.data());
    });
  };

  const TMORVATMergeType lastType = FMergeQueries.back()->MergeType();
  for (const auto& query : FMergeQueries) {
    const TMORVATMergeType type = query->MergeType();
    TMORVATCursor& source = *query->ResultCursor();
    // Markers of an earlier INTERSECT step must not carry into this one.
    if (IsIntersectMerge(type)) clearMarkers();
    // A UNION knows the rows it holds by their visible contents (the bytes
    // their hashes digest) in memory; the other steps look hashes up on the
    // temporary index.
    const bool indexed = type != mtUnion && !(type == mtUnionAll && lastType == mtUnionAll);
    TFixedKeySet contents(contentSize);
    if (type == mtUnion) {
      // The first query's duplicates go, the row of the lowest slot staying,
      // as the unique index would drop them.
      result.SetIndexPos(PhysicalOrderIndexPos);
      result.SetToBegin();
      while (result.GetNextRecord(found.data()) == 0) {
        if (!contents.Add(VisibleContents(found.data()))) DeleteResultRow(found.data());
      }
    }
    bool rangeSet = false;
    bool indexAdded = false;
    RunThenRelease(
        [&] {
          if (rangeSet) result.ResetRange();
          if (indexAdded) result.DeleteIndex(MergeIndexName);
          result.SetIndexPos(PrimaryIndexPos);
          result.FreeAllBlobs(/*ForceFree=*/true);
          source.FreeAllBlobs(/*ForceFree=*/true);
        },
        [&] {
          if (indexed) {
            TMORVATIndexDefinition merge;
            merge.IndexName = std::string(MergeIndexName);
            merge.KeyUnique = IsDistinctMerge(type);
            merge.KeyCompressionType = icDuplicate;
            merge.NoKeyStatistics = true;
            merge.KeyFields[0] = RecordHashFieldNum;
            merge.KeyFieldCount = 1;
            // A unique index drops the rows whose hash it holds already:
            // the first query's side becomes distinct.
            result.AddSecondaryIndex(merge, /*SuppressKeyViolation=*/true);
            indexAdded = true;
            result.SetIndexName(MergeIndexName);
          }
          std::vector<std::uint8_t> sourceRow(static_cast<std::size_t>(source.RecordSize()), 0);
          // The rows a UNION or UNION ALL adds without BLOBs are held back a
          // few hundred at a time, digested side by side and then appended
          // in the order they came.
          const bool holdRows = !FHasBlobFields && (type == mtUnion || type == mtUnionAll);
          std::vector<std::uint8_t> held;
          const auto appendHeld = [&] {
            // Taken before anything is appended, so that a failure part-way
            // appends none twice.
            std::vector<std::uint8_t> rows = std::move(held);
            held.clear();
            std::vector<std::uint8_t*> digested;
            for (std::size_t at = 0; at < rows.size(); at += recordSize)
              digested.push_back(rows.data() + at);
            result.PutRecordHashes(digested);
            for (std::uint8_t* added : digested)
              result.AppendRecord(added, /*RefreshFilter=*/true, /*SetRecordHash=*/false,
                                  /*SkipKeyChecks=*/true, /*SkipAutoInc=*/true,
                                  /*CopyRecordNo=*/false);
          };
          const auto add = [&] {
            if (!holdRows)
              return result.AppendRecord(row.data(), /*RefreshFilter=*/true,
                                         /*SetRecordHash=*/true, /*SkipKeyChecks=*/true,
                                         /*SkipAutoInc=*/true, /*CopyRecordNo=*/false);
            held.insert(held.end(), row.begin(), row.end());
            if (held.size() >= MergeHeldRows * recordSize) appendHeld();
          };
          // Read from its first row to its last.
          const TMORVATCursor::TWholePassReadAhead readAhead(source);
          source.SetToBegin();
          // The rows held back go in also after a failure, as they would
          // have one by one.
          RunThenRelease(appendHeld, [&] {
            while (source.GetNextRecord(sourceRow.data()) == 0) {
              result.InitRecord(row.data());
              std::int32_t column = 0;
              for (std::int32_t pos = 1; pos <= source.FieldCount(); ++pos) {
                const TMORVATFieldDefinition& from = source.GetFieldDefinitionByPos(pos);
                if (from.Hidden) continue;
                ++column;
                if (column > static_cast<std::int32_t>(result.PhysicalFieldCount())) break;
                const TMORVATFieldDefinition& to = result.GetPhysicalFieldDefinition(column);
                if (from.DataType == dtBlob) {
                  if (to.DataType != dtBlob) continue;
                  const std::int32_t size =
                      source.OpenBlob(pos, sourceRow.data(), BlobOpenRead, false, true);
                  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max(size, 0)));
                  if (size > 0) source.GetBlob(pos, sourceRow.data(), 0, bytes.data(), size, false);
                  source.FreeBlob(pos, sourceRow.data(), false);
                  if (size <= 0) continue;
                  result.OpenBlob(column, row.data(), BlobOpenWrite, true, true);
                  result.PutBlob(column, row.data(), 0, bytes.data(), size, true);
                  continue;
                }
                std::fill(value.begin(), value.end(), 0);
                if (from.DataSize + 1u > value.size()) value.resize(from.DataSize + 1u, 0);
                bool blank = true;
                source.GetField(pos, sourceRow.data(), value.data(), blank);
                if (blank) continue;
                // Converted whenever the column differs in type, size or
                // decimals: a longer string is cut to the first query's.
                if (from.DataType == dtBCD && to.DataType == dtBCD) {
                  // A BCD value carries its own places: it takes the column's.
                  CurrencyToBcd(to.Decimals, value.data(), BcdToCurrency(value.data()));
                } else if (from.DataType != to.DataType || from.DataSize != to.DataSize ||
                           from.Decimals != to.Decimals) {
                  if (to.DataSize + 1u > value.size()) value.resize(to.DataSize + 1u, 0);
                  if (!ConvertFieldValue(from.DataType, from.DataSize, from.Decimals, value.data(),
                                         to.Decimals, to.DataSize, to.DataType))
                    ExecuteError(
                        "Internal error: type mismatch between columns in UNION, INTERSECT, or "
                        "EXCEPT operation");
                  if (to.DataType == dtString && to.DataSize > 0) value[to.DataSize - 1u] = 0;
                }
                result.PutPhysicalField(column, row.data(), value.data());
              }
              // The lookups need the row's digest; the rows a UNION or UNION
              // ALL adds are digested as they are added.
              if (type != mtUnion && type != mtUnionAll)
                PutRecordHash(row.data(), result.CalcRecordHash(row.data()));
              const auto lookup = [&] {
                return result.Find(/*KeyProvided=*/false, row.data(), 0, /*IsSoftSeek=*/false, 0,
                                   nullptr);
              };
              switch (type) {
                case mtUnion:
                  if (contents.Add(VisibleContents(row.data()))) add();
                  break;
                case mtUnionAll:
                  add();
                  break;
                case mtIntersect:
                  if (!lookup()) break;
                  result.GetCurrentRecord(found.data(), /*LockIt=*/true);
                  if (marked()) break;
                  {
                    const std::uint16_t yes = 1;
                    result.PutPhysicalField(mark, found.data(), &yes);
                  }
                  result.ModifyRecord(found.data(), /*UnlockIt=*/false, /*RefreshFilter=*/true,
                                      /*SkipKeyChecks=*/true);
                  break;
                case mtIntersectAll:
                  if (!lookup()) break;
                  result.SetRange(/*KeysProvided=*/false, row.data(), 1, row.data(), 1);
                  rangeSet = true;
                  result.SetToBegin();
                  while (result.GetNextRecord(found.data()) == 0) {
                    if (marked()) continue;
                    result.GetCurrentRecord(found.data(), /*LockIt=*/true);
                    const std::uint16_t yes = 1;
                    result.PutPhysicalField(mark, found.data(), &yes);
                    result.ModifyRecord(found.data(), /*UnlockIt=*/false, /*RefreshFilter=*/true,
                                        /*SkipKeyChecks=*/true);
                    break;
                  }
                  result.ResetRange();
                  rangeSet = false;
                  break;
                case mtExcept:
                case mtExceptAll:
                  if (!lookup()) break;
                  result.GetCurrentRecord(found.data(), /*LockIt=*/true);
                  result.DeleteRecord(found.data(), /*RefreshFilter=*/true);
                  break;
                case mtNone:
                  break;
              }
              result.FreeAllBlobs(/*ForceFree=*/true);
            }
          });
        });
    if (IsIntersectMerge(type)) deleteUnmarked();
  }
  if (FTopRows != -1) TrimToTopRows();
}

}  // namespace morvat
