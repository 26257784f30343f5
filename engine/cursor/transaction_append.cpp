// Records appended in runs inside a transaction to a table that was empty.

#include "engine/cursor/transaction_append.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "engine/base/run_then_release.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/record_layout.h"
#include "engine/storage/data_file.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/shared_file.h"
#include "engine/storage/table_manager.h"

namespace morvat {

bool TMORVATTransactionAppend::Applies(const TMORVATCursor& Target) {
  if (!Target.IsOpen() || Target.ReadOnly() || !Target.InTransaction() || Target.CachedUpdates())
    return false;
  const TMORVATTableManager& table = *Target.TableManager();
  if (table.HasBlobFields() || table.DataFile().IOBlocksUsed() != 0) return false;
  if (table.IndexFile().GetIndexDefinition(TextIndexPos).KeyFieldCount > 0) return false;
  // A trigger (of the record or of its lock) or the error event may read
  // the table in the middle of a post.
  if (Target.SuppressTriggers()) return true;
  const TMORVATEngineManager& engine = GetEngineManager();
  return !engine.HookCopy(engine.OnTrigger) && !engine.HookCopy(engine.OnRecordLockTrigger) &&
         !engine.HookCopy(engine.OnError);
}

namespace {

// The records digested side by side at most.
constexpr std::size_t DigestBatchRecords = 64;

}  // namespace

// A unique index with the greatest of its keys stored so far: a key above
// it cannot be there yet, so that records coming in the order of the index
// are stored without a search for their keys.
struct TMORVATTransactionAppend::TUniqueIndex {
  TUniqueIndex(TMORVATCursor& Cursor, std::uint8_t Pos)
      : Index(Cursor, Pos), Greatest(Index.Key.size(), 0) {}
  // Whether Key (KeySize bytes) comes after every key stored.
  bool After(const std::uint8_t* Key) const {
    return !Any || Index.Keys.CompareKeys(Key, Greatest.data(), Index.Keys.KeySize()) > 0;
  }

  TMORVATIndexAccess Index;
  std::vector<std::uint8_t> Greatest;
  bool Any = false;
};

TMORVATTransactionAppend::TMORVATTransactionAppend(TMORVATCursor& Target,
                                                   std::size_t ExpectedRecords)
    : FTarget(Target),
      FBulk(Target),
      FRecordSize(static_cast<std::size_t>(Target.RecordSize())),
      // An auto-increment value follows the last one stored: each record is
      // stored before the next takes its value.
      FBatchRecords(Target.Layout().HasAutoIncFields() ? 1 : DigestBatchRecords),
      FBatch(FBatchRecords * FRecordSize, 0) {
  for (std::size_t i = 0; i < FBatchRecords; ++i)
    FBatchRecordsAt.push_back(FBatch.data() + i * FRecordSize);
  const TMORVATIndexFile& indexFile = Target.TableManager()->IndexFile();
  for (std::uint8_t pos = 0; pos <= indexFile.IndexCount(); ++pos)
    if (indexFile.GetIndexDefinition(pos).KeyUnique)
      FUnique.push_back(std::make_unique<TUniqueIndex>(Target, pos));
  FBulk.Reserve(ExpectedRecords);
}

TMORVATTransactionAppend::~TMORVATTransactionAppend() = default;

void TMORVATTransactionAppend::Append(const std::uint8_t* Record) {
  TMORVATRecordLayout& layout = FTarget.Layout();
  FTaken = true;
  std::uint8_t* record = FBatchRecordsAt[FWaiting];
  std::memcpy(record, Record, FRecordSize);
  PutRecordStatus(record, RecordStatusLive);
  PutRecordNo(record, 0);
  try {
    if (layout.HasAutoIncFields()) layout.SetAutoIncFields(record, /*Increment=*/false);
    if (layout.HasValidityChecks()) layout.CheckRecordValidity(record);
  } catch (...) {
    StoreWaiting();
    throw;
  }
  // The next record's ID follows this one's at once; a failure before the
  // record is stored ends in the rollback, which reads the header again.
  layout.SetRecordID(record, /*Increment=*/false);
  layout.SetRecordID(record, /*Increment=*/true);
  if (++FWaiting == FBatchRecords) StoreWaiting();
}

void TMORVATTransactionAppend::StoreWaiting() {
  // Nothing stays waiting after a failure.
  const std::size_t count = std::exchange(FWaiting, 0);
  if (count == 0) return;
  FTarget.Layout().PutRecordHashes(std::span(FBatchRecordsAt.data(), count));
  for (std::size_t i = 0; i < count; ++i)
    Store(FBatchRecordsAt[i]);
}

void TMORVATTransactionAppend::Store(std::uint8_t* Record) {
  bool ordered = true;
  for (const std::unique_ptr<TUniqueIndex>& unique : FUnique)
    ordered = unique->After(unique->Index.KeyOf(Record)) && ordered;
  std::string duplicateIn;
  if (!ordered && FBulk.FindDuplicate(Record, duplicateIn)) RaiseKeyViolation(duplicateIn);
  FBulk.Append(Record);
  for (const std::unique_ptr<TUniqueIndex>& unique : FUnique) {
    if (!unique->After(unique->Index.Key.data())) continue;
    unique->Greatest = unique->Index.Key;
    unique->Any = true;
  }
  TMORVATRecordLayout& layout = FTarget.Layout();
  if (layout.HasAutoIncFields()) layout.SetAutoIncFields(Record, /*Increment=*/true);
}

void TMORVATTransactionAppend::Finish() {
  // A commit right after another finds nothing changed, as after posts.
  if (!std::exchange(FTaken, false)) return;
  StoreWaiting();
  FBulk.Finish();
  FTarget.FlushBuffers({.ForceDataHeader = true, .ForceIndexHeader = true});
}

void TMORVATTransactionAppend::CutPastEnd() noexcept {
  try {
    TMORVATTableManager& table = *FTarget.TableManager();
    table.WriteLockTable();
    RunThenRelease([&] { table.WriteUnlockTable(); },
                   [&] {
                     // The header as it is now, with what others added.
                     table.PerformChangeDetection();
                     TMORVATDataFile& data = table.DataFile();
                     const std::int64_t end = data.BlockPosition(data.IOBlocksUsed() + 1);
                     const TMORVATFileSection section(data);
                     if (data.Seek(0, FileSeekFromEnd) <= end) return;
                     if (data.Seek(end, FileSeekFromBeginning) == end) data.Write(nullptr, 0);
                   });
  } catch (const std::exception&) {
    // Left longer.
  }
}

void TMORVATTransactionAppend::RaiseKeyViolation(const std::string& IndexName) {
  // The index's own tree raises the error, as an insert's check does.
  for (const std::unique_ptr<TUniqueIndex>& unique : FUnique)
    if (unique->Index.Name == IndexName) unique->Index.Tree->RaiseKeyViolation();
  FUnique.front()->Index.Tree->RaiseKeyViolation();
}

}  // namespace morvat
