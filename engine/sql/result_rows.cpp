// The rows of a canned SELECT result without grouping: each joined row that
// passes the scan conditions becomes a row of the result table, its columns
// copied from the source rows or computed, within TOP and the caller's row
// limit; and the one row of SELECT @@IDENTITY.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/run_then_release.h"
#include "engine/cursor/bulk_append.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/key_builder.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/row_progress.h"
#include "engine/sql/sql_conditions.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/session_manager.h"

namespace morvat {

namespace {

bool IsTextValue(const TMORVATExprToken& Value) {
  return Value.DataType() == dtString || (Value.DataType() == dtBlob && Value.SubType() == sbMemo);
}

// The bytes of a text value up to its terminator, within its size and its
// buffer.
std::size_t TextLength(const TMORVATExprToken& Value) {
  const auto limit =
      static_cast<std::size_t>(std::max(0, std::min(Value.DataSize(), Value.ValueBufferSize())));
  const auto* text = reinterpret_cast<const char*>(Value.Value());
  return text != nullptr ? strnlen(text, limit) : 0;
}

// The rows of a result table appended in bulk. Rows without BLOBs are held
// back (up to MaxHeldBytes at a time) and appended in the order of the
// result's primary index, so that the table's records lie in the order in
// which it is read and its reading runs from one record to the next, in the
// cache, where the records stay as they are written (while it has room); the
// held rows carry their record IDs already, so that rows of equal key keep
// the order in which they were made. With Digest, each row gets its record
// hash: the held rows many at a time. A held row's key and hash are made
// soon after it comes, while its bytes are still at hand, rather than in
// passes over every held row before they go into the table. Rows that come
// in key order go on to the table a few hundred at a time, until one does
// not; from then on they are held.
class TResultAppender {
 public:
  TResultAppender(TMORVATCursor& Result, bool HoldRows, bool Digest)
      : FResult(Result),
        FBulk(Result, /*CacheRecords=*/true),
        FRowSize(static_cast<std::size_t>(Result.RecordSize())),
        FKeySize(Result.KeySize()),
        FHoldRows(HoldRows && FKeySize > 0),
        FDigest(Digest),
        FPrimaryKeys(Result.IndexPos() == PrimaryIndexPos),
        FPlainKeys(Result.Keys().PlainOrder()),
        FRowsPerChunk(std::bit_floor(
            std::max<std::size_t>(1, ChunkBytes / std::max<std::size_t>(FRowSize, 1)))),
        FChunkShift(static_cast<unsigned>(std::countr_zero(FRowsPerChunk))) {}

  // Where the next row may be made: its place among the held rows, which
  // Append then takes without a copy; Scratch when rows are not held.
  std::uint8_t* RowPlace(std::uint8_t* Scratch) {
    if (!FHoldRows) return Scratch;
    if (FHeld == FChunks.size() * FRowsPerChunk)
      FChunks.push_back(
          std::make_unique_for_overwrite<std::uint8_t[]>(FRowsPerChunk * (FRowSize + FKeySize)));
    return HeldRow(FHeld);
  }

  // Row: made at RowPlace, or anywhere else.
  void Append(std::uint8_t* Row) {
    if (!FHoldRows) {
      if (FDigest) PutRecordHash(Row, FResult.CalcRecordHash(Row));
      FBulk.Append(Row);
      return;
    }
    std::uint8_t* const place = RowPlace(Row);
    std::uint8_t* key = HeldKey(FHeld);
    if (Row != place) std::memcpy(place, Row, FRowSize);
    FResult.GetKeyValues(Row, key);
    if (FInOrder) {
      const std::uint8_t* last =
          FHeld > 0 ? HeldKey(FHeld - 1) : (FStreamed ? FLastKey.data() : nullptr);
      FInOrder = last == nullptr || KeyBefore(last, key);
    }
    ++FHeld;
    if (FInOrder) {
      if (FHeld == StreamBatchRows) StreamHeldRows();
      return;
    }
    if (FDigest && FHeld - FDigested == DigestBatchRows) DigestHeldRows();
    if (FHeld * FRowSize >= MaxHeldBytes) AppendHeldRows();
  }
  // The held rows appended, and the keys held back by the bulk append
  // added. Called after a failure too: the rows made so far stay.
  void Finish() {
    AppendHeldRows();
    FBulk.Finish();
  }

 private:
  static constexpr std::size_t MaxHeldBytes = 64 * 1024 * 1024;
  // The held rows lie in chunks of at most this many bytes, which stay where
  // they are as more come (a growing block would be copied at each growth);
  // a chunk's rows are followed by their keys. A chunk holds a power of two
  // rows, so that a row's chunk and place in it take a shift and a mask
  // rather than a division (several per row).
  static constexpr std::size_t ChunkBytes = 256 * 1024;
  // The held rows are digested this many at a time (side by side), the
  // last of them just made.
  static constexpr std::size_t DigestBatchRows = 256;
  // While the rows come in key order (read in the order of the key's
  // source), they go on to the table this many at a time, digested
  // together: held in the first chunk alone, which stays in the
  // processor's cache, rather than in memory of the size of the result.
  static constexpr std::size_t StreamBatchRows = DigestBatchRows;

  // Whether key A sorts before key B (the keys end with the record ID: no
  // two are equal).
  bool KeyBefore(const std::uint8_t* A, const std::uint8_t* B) const {
    if (FPlainKeys) return TMORVATKeyBuilder::CompareKeyBytes(A, B, FKeySize) < 0;
    return FResult.CompareKeys(A, B, static_cast<std::int32_t>(FKeySize)) < 0;
  }

  // The held rows, in key order and after the rows appended so far, appended
  // as they are.
  void StreamHeldRows() {
    if (FDigest) DigestHeldRows();
    const std::size_t count = FHeld;
    if (!FStreamed) {
      FLastKey.resize(FKeySize);
      FBulk.Reserve(count);
    }
    std::memcpy(FLastKey.data(), HeldKey(count - 1), FKeySize);
    FStreamed = true;
    // Taken from the held rows before anything is appended, as in
    // AppendHeldRows.
    FHeld = 0;
    FDigested = 0;
    for (std::size_t i = 0; i < count; ++i)
      FBulk.Append(HeldRow(i), FPrimaryKeys ? HeldKey(i) : nullptr);
  }

  std::uint8_t* HeldRow(std::size_t Row) const {
    return FChunks[Row >> FChunkShift].get() + (Row & (FRowsPerChunk - 1)) * FRowSize;
  }
  std::uint8_t* HeldKey(std::size_t Row) const {
    return FChunks[Row >> FChunkShift].get() + FRowsPerChunk * FRowSize +
           (Row & (FRowsPerChunk - 1)) * FKeySize;
  }

  struct TEntry {
    std::uint64_t Prefix;
    std::uint32_t Row;
  };

  // Orders the entries by their prefixes, stably: a radix sort a byte at a
  // time from the lowest, leaving out the bytes that all entries share. The
  // counts of every byte are taken in one pass over the entries.
  static void SortByPrefix(std::vector<TEntry>& Order) {
    std::array<std::array<std::size_t, 257>, 8> starts{};
    for (const TEntry& entry : Order) {
      for (unsigned byte = 0; byte < 8; ++byte)
        ++starts[byte][((entry.Prefix >> (8 * byte)) & 0xFF) + 1];
    }
    std::vector<TEntry> sorted;
    for (unsigned byte = 0; byte < 8; ++byte) {
      std::array<std::size_t, 257>& at = starts[byte];
      if (std::find(at.begin() + 1, at.end(), Order.size()) != at.end()) continue;
      for (std::size_t b = 1; b < at.size(); ++b)
        at[b] += at[b - 1];
      sorted.resize(Order.size());
      const unsigned shift = 8 * byte;
      for (const TEntry& entry : Order)
        sorted[at[(entry.Prefix >> shift) & 0xFF]++] = entry;
      Order.swap(sorted);
    }
  }

  // The held rows not digested yet get their hashes.
  void DigestHeldRows() {
    FDigestRows.clear();
    for (std::size_t i = FDigested; i < FHeld; ++i)
      FDigestRows.push_back(HeldRow(i));
    FResult.PutRecordHashes(FDigestRows);
    FDigested = FHeld;
  }

  void AppendHeldRows() {
    const std::size_t count = FHeld;
    if (count == 0) return;
    if (FDigest) DigestHeldRows();
    // The keys end with the record ID: no two are equal. Keys that compare
    // as bytes are sorted by their first 8 bytes as a number first.
    std::vector<TEntry> order(count);
    const bool plain = FResult.Keys().PlainOrder();
    const std::size_t prefix = plain ? std::min<std::size_t>(FKeySize, 8) : 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* key = HeldKey(i);
      std::uint64_t value = 0;
      if (prefix == 8) {
        value = LoadBE<std::uint64_t>(key);
      } else {
        for (std::size_t b = 0; b < 8; ++b)
          value = (value << 8) | (b < prefix ? key[b] : 0u);
      }
      order[i] = {value, static_cast<std::uint32_t>(i)};
    }
    // Entries of equal prefixes by their whole keys (as bytes, when that is
    // their order).
    const auto byKey = [&](const TEntry& A, const TEntry& B) {
      if (plain)
        return TMORVATKeyBuilder::CompareKeyBytes(HeldKey(A.Row), HeldKey(B.Row), FKeySize) < 0;
      return FResult.CompareKeys(HeldKey(A.Row), HeldKey(B.Row),
                                 static_cast<std::int32_t>(FKeySize)) < 0;
    };
    // Rows made in their key's order (read in the order of the key's
    // source) need no sort.
    const bool sorted =
        std::is_sorted(order.begin(), order.end(), [&](const TEntry& A, const TEntry& B) {
          return A.Prefix != B.Prefix ? A.Prefix < B.Prefix : byKey(A, B);
        });
    if (!sorted) SortByPrefix(order);
    for (std::size_t first = 0, last = 0; !sorted && first < count; first = last) {
      last = first + 1;
      while (last < count && order[last].Prefix == order[first].Prefix)
        ++last;
      // Rows of one prefix are often in key order already (made in the
      // order of their record IDs).
      if (last - first > 1 && !std::is_sorted(order.begin() + first, order.begin() + last, byKey))
        std::sort(order.begin() + first, order.begin() + last, byKey);
    }
    // Taken from the held rows before anything is appended, so that a
    // failure part-way leaves none appended twice; the chunks are kept for
    // the rows that come next.
    FHeld = 0;
    FDigested = 0;
    // The held rows are taken in key order, each somewhere else in memory:
    // the ones a few steps ahead are loaded meanwhile.
    FBulk.Reserve(count);
    constexpr std::size_t Ahead = 8;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + Ahead < count) {
        const std::uint8_t* ahead = HeldRow(order[i + Ahead].Row);
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + FRowSize - 1);
        if (FPrimaryKeys) __builtin_prefetch(HeldKey(order[i + Ahead].Row));
      }
      FBulk.Append(HeldRow(order[i].Row), FPrimaryKeys ? HeldKey(order[i].Row) : nullptr);
    }
  }

  TMORVATCursor& FResult;
  TMORVATBulkAppend FBulk;
  std::size_t FRowSize;
  std::size_t FKeySize;
  bool FHoldRows;
  bool FDigest;
  // The keys made for the order are the primary index's (the cursor's
  // index): the bulk append takes them instead of making them again.
  bool FPrimaryKeys;
  // The keys compare as bytes.
  bool FPlainKeys;
  std::size_t FRowsPerChunk;
  unsigned FChunkShift;
  std::vector<std::unique_ptr<std::uint8_t[]>> FChunks;
  std::size_t FHeld = 0;
  // The held rows before this one have their hashes.
  std::size_t FDigested = 0;
  // Every row so far came in key order; rows were streamed (the key of the
  // last of them in FLastKey).
  bool FInOrder = true;
  bool FStreamed = false;
  std::vector<std::uint8_t> FLastKey;
  std::vector<std::uint8_t*> FDigestRows;
};

// A result column copied from its source field: the field's not-null byte
// and value, Size bytes, from its table's current record to the row.
struct TColumnCopy {
  TMORVATSourceTable* Table;
  std::size_t From;
  std::size_t To;
  std::size_t Size;
};

}  // namespace

// ---------------------------------------------------------------------------
// One row

void TMORVATQueryManager::FillResultColumns(std::uint8_t* Row) {
  TMORVATCursor& result = *FResultTableCursor;
  for (const auto& owned : FResultFields) {
    const TMORVATResultField& field = *owned;
    if (field.IsExpression() || field.CalculationType() != rcNone) continue;
    TMORVATSourceTable& table = *field.SourceTable();
    TMORVATCursor& cursor = *table.TableCursor();
    const TMORVATFieldDefinition& source = cursor.GetPhysicalFieldDefinition(field.FieldNum());
    const TMORVATFieldDefinition& target = result.GetPhysicalFieldDefinition(field.ResultNum());
    const std::uint8_t* record = table.CurRecordBuffer();
    if (source.DataType != dtBlob) {
      // The column is a copy of the source field: its not-null byte and its
      // value move as they are.
      std::memcpy(Row + target.Offset, record + source.Offset, source.DataSize + 1u);
      continue;
    }
    // A blank BLOB leaves the column NULL.
    if (record[source.Offset] == 0 || target.DataType != dtBlob) continue;
    const TMORVATBlobBytes value = cursor.Blobs().ReadBlobValue(source, record);
    result.OpenBlob(field.ResultNum(), Row, BlobOpenWrite, /*UsePhysicalFields=*/true,
                    /*SystemBlob=*/true);
    if (!value.empty())
      result.PutBlob(field.ResultNum(), Row, 0, value.data(),
                     static_cast<std::int32_t>(value.size()), /*UsePhysicalFields=*/true);
  }
}

void TMORVATQueryManager::EvaluateResultExpressions(std::uint8_t* Row) {
  TMORVATCursor& result = *FResultTableCursor;
  std::vector<std::uint8_t> value;
  for (const auto& owned : FResultFields) {
    const TMORVATResultField& field = *owned;
    if (!field.IsExpression() || field.IsAggregateExpression() ||
        field.CalculationType() != rcNone || field.ExpressionTokens() == nullptr)
      continue;
    TMORVATExprToken& tree = *field.ExpressionTokens();
    EvaluateExprTree(&tree, nullptr, static_cast<std::uint32_t>(FLocaleID), SourceFieldReader());
    if (tree.IsNull()) continue;
    const TMORVATFieldDefinition& target = result.GetPhysicalFieldDefinition(field.ResultNum());
    if (target.DataType == dtBlob) {
      const std::size_t size = IsTextValue(tree)
                                   ? TextLength(tree)
                                   : static_cast<std::size_t>(std::max(
                                         0, std::min(tree.DataSize(), tree.ValueBufferSize())));
      result.OpenBlob(field.ResultNum(), Row, BlobOpenWrite, /*UsePhysicalFields=*/true,
                      /*SystemBlob=*/true);
      if (size > 0)
        result.PutBlob(field.ResultNum(), Row, 0, tree.Value(), static_cast<std::int32_t>(size),
                       /*UsePhysicalFields=*/true);
      continue;
    }
    // The value fills at most the column: a text that grew past the size
    // the type checker gave it (REPLACE, a concatenation of long values) is
    // cut to the column's characters and terminated.
    value.assign(target.DataSize, 0);
    if (IsTextValue(tree)) {
      const std::size_t length =
          std::min<std::size_t>(TextLength(tree), std::max<std::size_t>(target.DataSize, 1) - 1);
      std::memcpy(value.data(), tree.Value(), length);
    } else {
      const auto length = static_cast<std::size_t>(std::max(
          0,
          std::min({tree.DataSize(), tree.ValueBufferSize(), static_cast<int>(target.DataSize)})));
      std::memcpy(value.data(), tree.Value(), length);
    }
    result.PutPhysicalField(field.ResultNum(), Row, value.data());
  }
}

void TMORVATQueryManager::ReleaseSourceBlobs() noexcept {
  if (!FHasBlobFields) return;
  for (const auto& table : FSourceTables) {
    TMORVATCursor* cursor = table->TableCursor();
    if (cursor == nullptr || !cursor->IsOpen()) continue;
    try {
      cursor->FreeAllBlobs(/*ForceFree=*/false);
    } catch (const std::exception&) {
      // A read-only source has nothing to write back; the buffers go with
      // the cursor.
    }
  }
}

// ---------------------------------------------------------------------------
// Limits

bool TMORVATQueryManager::RowLimitReached(std::int32_t Count) const {
  if (FMaxNumOfRows >= 0 && Count >= FMaxNumOfRows) return true;
  return FTopRows != -1 && FMergeQueries.empty() && !FHavingResult && !FGroupedResult &&
         !FDistinctResult && (!FOrderedResult || FOrderByExistingIndex) && Count >= FTopRows;
}

void TMORVATQueryManager::AddTopRow(std::uint8_t* Row, std::uint8_t* Spare) {
  TMORVATCursor& result = *FResultTableCursor;
  const auto append = [&] {
    result.AppendRecord(Row, /*RefreshFilter=*/true, /*SetRecordHash=*/true,
                        /*SkipKeyChecks=*/true, /*SkipAutoInc=*/true, /*CopyRecordNo=*/false);
  };
  if (result.RecordCount() < FTopRows) return append();
  if (FTopRows <= 0) return;
  // The rows are compared in the result's order, also when the cursor
  // reads in physical order (a sub-select's).
  const std::uint8_t indexPos = result.IndexPos();
  if (indexPos != PrimaryIndexPos) result.SetIndexPos(PrimaryIndexPos);
  struct TRestore {
    TMORVATCursor& Cursor;
    std::uint8_t IndexPos;
    ~TRestore() {
      try {
        if (Cursor.IndexPos() != IndexPos) Cursor.SetIndexPos(IndexPos);
      } catch (const std::exception&) {
        // The generation's own error, if any, is the one raised; the
        // execution sets the result's index again at its end.
      }
    }
  } restore{result, indexPos};
  // The rows kept are the first TOP in the result's order: the new row goes
  // in when it sorts before the last of them, which then goes.
  const auto orderColumns =
      static_cast<std::int32_t>(std::min<std::size_t>(FOrderByFields.size(), MaxKeyFields - 1));
  result.CompareFind(Row, orderColumns);
  if (result.IsEOF() || result.RecordNumber() > FTopRows) return;
  append();
  result.SetToEnd();
  if (result.GetPriorRecord(Spare) == 0) result.DeleteRecord(Spare, /*RefreshFilter=*/true);
}

// ---------------------------------------------------------------------------
// Generation

bool TMORVATQueryManager::GeneratePlainRows() {
  TMORVATCursor& result = *FResultTableCursor;
  TMORVATSourceTable& first = *MasterSourceTable();
  TMORVATCursor& firstCursor = *first.TableCursor();
  std::vector<std::uint8_t> row(static_cast<std::size_t>(result.RecordSize()), 0);
  std::vector<std::uint8_t> spare(row.size(), 0);
  TMORVATRowProgress progress(
      firstCursor.RecordCount(), SessionManager().ProgressPercent(),
      [this](std::uint8_t Percent, bool& Abort) { DoAbortProgress(Percent, Abort); });
  std::int32_t produced = 0;

  // A one-table result keyed on the record ID alone keeps its rows' own.
  const bool keepRecordIDs = result.AutoPrimaryIndex() && FSourceTables.size() == 1;
  // Rows in the result's order, or not limited by TOP, go straight to the
  // end of the table; TOP over another order keeps the first rows so far.
  const bool appendRows = FTopRows == -1 || !FMergeQueries.empty() || FOrderByExistingIndex;
  if (FOrderByExistingIndex) firstCursor.SetIndexPos(FOrderByIndexPos);
  // The first table is read from its first row to its last.
  const TMORVATCursor::TWholePassReadAhead readAhead(firstCursor);
  // The copies of the source columns, found once for every row, as
  // FillResultColumns makes them; a BLOB column's chain is copied by
  // FillResultColumns itself.
  std::vector<TColumnCopy> copies;
  bool copyColumns = true;
  for (const auto& owned : FResultFields) {
    const TMORVATResultField& field = *owned;
    if (field.IsExpression() || field.CalculationType() != rcNone) continue;
    TMORVATSourceTable& table = *field.SourceTable();
    const TMORVATFieldDefinition& source =
        table.TableCursor()->GetPhysicalFieldDefinition(field.FieldNum());
    if (source.DataType == dtBlob) {
      copyColumns = false;
      break;
    }
    copies.push_back({&table, source.Offset,
                      result.GetPhysicalFieldDefinition(field.ResultNum()).Offset,
                      source.DataSize + 1u});
  }
  // A row for the table in bulk whose columns' copies fill every byte after
  // the header, one after the other, up to the record's padding is not
  // cleared first: the padding is, and the header's status, record ID,
  // number and hash are written each (the hash zero for a merged query's
  // row, which goes without).
  bool rowFilled = copyColumns && !FHasExpressions && appendRows && !copies.empty();
  std::size_t paddingFrom = row.size();
  if (rowFilled) {
    std::vector<TColumnCopy> byPlace = copies;
    std::sort(byPlace.begin(), byPlace.end(),
              [](const TColumnCopy& A, const TColumnCopy& B) { return A.To < B.To; });
    std::size_t end = RecordHeaderSize;
    for (const TColumnCopy& copy : byPlace) {
      if (copy.To != end) rowFilled = false;
      end = copy.To + copy.Size;
    }
    if (end > row.size()) rowFilled = false;
    paddingFrom = std::min(end, row.size());
  }

  RunThenRelease(
      [&] {
        result.SetSuppressRecordIDs(false);
        ReleaseSourceBlobs();
        result.FreeAllBlobs(/*ForceFree=*/true);
      },
      [&] {
        result.SetSuppressRecordIDs(keepRecordIDs);
        std::optional<TResultAppender> bulk;
        // A merged query's rows are read once, by the merge, which digests
        // the rows it keeps itself: they go without a digest.
        if (appendRows)
          bulk.emplace(result, /*HoldRows=*/!FHasBlobFields, /*Digest=*/!IsMergeQuery());
        try {
          for (bool more = !RowLimitReached(0) && FirstRow(); more; more = NextRow()) {
            if (!progress.Step(firstCursor.PhysicalRecordNumber())) break;
            if ((FHasScanExpressions && !ScanConditionsTrue()) ||
                (FHasTempScanExpressions && !TempScanConditionsTrue())) {
              ReleaseSourceBlobs();
              continue;
            }
            // A row for the table in bulk is made where the appender holds it.
            std::uint8_t* const made = bulk.has_value() ? bulk->RowPlace(row.data()) : row.data();
            if (rowFilled)
              std::memset(made + paddingFrom, 0, row.size() - paddingFrom);
            else
              result.InitRecord(made);
            if (copyColumns) {
              for (const TColumnCopy& copy : copies)
                std::memcpy(made + copy.To, copy.Table->CurRecordBuffer() + copy.From, copy.Size);
            } else {
              FillResultColumns(made);
            }
            if (FHasExpressions) EvaluateResultExpressions(made);
            if (bulk.has_value()) {
              PutRecordStatus(made, RecordStatusLive);
              PutRecordID(made, keepRecordIDs ? GetRecordID(first.CurRecordBuffer())
                                              : result.NextRecordID());
              if (rowFilled && IsMergeQuery())
                std::memset(made + RecordHashOffset, 0, sizeof(TMD5Digest));
              bulk->Append(made);
            } else {
              if (keepRecordIDs) PutRecordID(made, GetRecordID(first.CurRecordBuffer()));
              AddTopRow(made, spare.data());
              result.FreeAllBlobs(/*ForceFree=*/true);
            }
            ++produced;
            ReleaseSourceBlobs();
            // The next row is not read once the limit is reached.
            if (RowLimitReached(produced)) break;
          }
          if (bulk.has_value()) bulk->Finish();
        } catch (...) {
          // The rows appended so far stay, with their keys.
          if (bulk.has_value()) {
            try {
              bulk->Finish();
            } catch (const std::exception&) {
              // The generation's own error is raised.
            }
          }
          throw;
        }
      });
  return progress.Finish();
}

bool TMORVATQueryManager::GenerateIdentityRow() {
  TMORVATCursor& result = *FResultTableCursor;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(result.RecordSize()), 0);
  result.InitRecord(row.data());
  const std::int32_t identity = SessionManager().SessionLastAutoInc();
  result.PutPhysicalField(1, row.data(), &identity);
  result.AppendRecord(row.data(), /*RefreshFilter=*/false, /*SetRecordHash=*/true,
                      /*SkipKeyChecks=*/true, /*SkipAutoInc=*/true, /*CopyRecordNo=*/false);
  return true;
}

}  // namespace morvat
