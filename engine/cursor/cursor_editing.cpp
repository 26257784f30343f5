// The cursor's record edits: insert, update and delete of one record with
// their triggers, locks, checks, keys, full-text words and BLOBs, each made
// whole or not at all, and the end of an edit without a post.

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/run_then_release.h"
#include "engine/cursor/blob_chain_reader.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/key_entry_sort.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/table_changes.h"
#include "platform/rtl/exceptions.h"

namespace morvat {

namespace {

// Trigger types.
constexpr std::uint8_t TriggerBeforeInsert = 0;
constexpr std::uint8_t TriggerAfterInsert = 1;
constexpr std::uint8_t TriggerBeforeUpdate = 2;
constexpr std::uint8_t TriggerAfterUpdate = 3;
constexpr std::uint8_t TriggerBeforeDelete = 4;
constexpr std::uint8_t TriggerAfterDelete = 5;

// Error types of the error event, and its answers.
constexpr std::uint8_t ErrorOnInsert = 0;
constexpr std::uint8_t ErrorOnUpdate = 1;
constexpr std::uint8_t ErrorOnDelete = 3;
constexpr std::uint8_t ResponseFail = 0;
constexpr std::uint8_t ResponseAbort = 1;
constexpr std::uint8_t ResponseRetry = 2;

bool SameKey(const std::vector<std::uint8_t>& Key1, const std::vector<std::uint8_t>& Key2,
             std::uint16_t Size) {
  return std::memcmp(Key1.data(), Key2.data(), Size) == 0;
}

// Whether a key field of the index holds other bytes in Record than in
// OldRecord (a field the layout does not know counts as changed, left to
// the key builder). Records of the same record ID whose key fields hold the
// same bytes have the same key in the index.
bool IndexFieldsDiffer(const TMORVATIndexDefinition& Definition, const TMORVATRecordLayout& Layout,
                       const std::uint8_t* Record, const std::uint8_t* OldRecord) {
  const std::size_t count = std::min<std::size_t>(Definition.KeyFieldCount, MaxKeyFields);
  for (std::size_t i = 0; i < count; ++i) {
    const TMORVATFieldDefinition* field =
        Layout.FindPhysicalFieldDefinition(Definition.KeyFields[i]);
    if (field == nullptr) return true;
    // The not-null byte and the value.
    const auto size = static_cast<std::size_t>(1 + field->DataSize);
    if (std::memcmp(Record + field->Offset, OldRecord + field->Offset, size) != 0) return true;
  }
  return false;
}

}  // namespace

// The state of the BLOB buffers that a post writes, as they were before it:
// a post that fails puts them back, so that they are written again by a
// retry.
struct TMORVATCursor::TPostBlobStates {
  struct TState {
    std::int32_t Handle;
    bool IsDirty;
    std::int32_t Signature;
    std::int32_t BlockNumber;
  };
  std::vector<TState> States;

  TPostBlobStates(const TMORVATBlobHandles& Blobs, const TMORVATPostBlobs& Posted) {
    for (const TMORVATPostBlob& post : Posted) {
      const auto* blob =
          static_cast<const TMORVATBlobBuffer*>(Blobs.BlobBuffers().FindObject(post.Handle));
      if (blob != nullptr)
        States.push_back({post.Handle, blob->IsDirty(), blob->Signature(), blob->BlockNumber()});
    }
  }
  void Restore(const TMORVATBlobHandles& Blobs) const noexcept {
    for (const TState& state : States) {
      auto* blob = static_cast<TMORVATBlobBuffer*>(Blobs.BlobBuffers().FindObject(state.Handle));
      if (blob == nullptr) continue;
      blob->SetIsDirty(state.IsDirty);
      blob->SetSignature(state.Signature);
      blob->SetBlockNumber(state.BlockNumber);
    }
  }
};

// ---------------------------------------------------------------------------
// The frame of every post

void TMORVATCursor::FireTrigger(std::uint8_t TriggerType, std::int32_t RecordNumber,
                                std::uint8_t* RecordBuffer, std::uint8_t* OldRecordBuffer) {
  if (FSuppressTriggers) return;
  TMORVATEngineManager& engine = GetEngineManager();
  // No handler: nothing to call, as the engine itself sees it, without the
  // call (a post fires two triggers).
  if (!engine.OnTrigger.MayBeSet()) return;
  engine.Trigger(TriggerType, &SessionManager(), &FDatabaseManager, this, RecordNumber,
                 RecordBuffer, OldRecordBuffer);
}

template <class TBefore, class TSteps, class TRecordNumber>
void TMORVATCursor::RunPost(std::uint8_t ErrorType, std::uint8_t* RecordBuffer, TBefore Before,
                            TSteps Steps, TRecordNumber RecordNumber) {
  bool posted = false;
  for (;;) {
    // The before trigger's own failure is the caller's to see.
    if (!posted) Before();
    try {
      Steps(posted);
      return;
    } catch (const std::exception& E) {
      // Suppressed triggers suppress the error event too.
      if (FSuppressTriggers) throw;
      std::uint8_t response = ResponseFail;
      GetEngineManager().Error(ErrorType, &SessionManager(), &FDatabaseManager, this,
                               RecordNumber(), RecordBuffer, E, response);
      if (response == ResponseRetry) continue;
      if (response == ResponseAbort) throw rtl::EAbort("Operation aborted");
      throw;
    }
  }
}

template <class TBody>
void TMORVATCursor::RunLockedPost(TBody Body) {
  RunOperation(
      [&] {
        // A transaction holds the table already: only another cursor's
        // change of it is looked for.
        const bool lock = !InTransaction();
        if (lock)
          WriteLockTable();
        else
          RefreshIfChanged();
        RunThenRelease(
            [&] {
              if (lock) WriteUnlockTable();
            },
            Body);
      },
      /*WithChangeDetection=*/false);
}

TMORVATTextIndex* TMORVATCursor::PostTextIndex() const {
  // Posts are local: the definition is the table's own.
  return Table().IndexFile().GetIndexDefinition(TextIndexPos).KeyFieldCount > 0 ? FTextIndex.get()
                                                                                : nullptr;
}

void TMORVATCursor::RestoreIndexPos(std::uint8_t IndexPos) {
  if (IndexPos != NoIndexSelected) {
    SwitchIndex(IndexPos);
    return;
  }
  // A cursor that selected none (repairing) selects none again.
  FKeys.ClearKeyDefinition();
  FIndexPos = NoIndexSelected;
  UpdateFiltersInEffect();
}

void TMORVATCursor::ReleaseBeforeImageBlobs() noexcept {
  if (FSuppressTriggers || !FLayout.HasBlobFields() || FLastRecord.empty()) return;
  ReleaseRecordBlobs(FLastRecord.data());
}

TMORVATPostBlobs TMORVATCursor::PostBlobsOf(const std::uint8_t* RecordBuffer) {
  if (!Table().HasBlobFields()) return {};
  return FBlobs.TakePostBlobs(RecordBuffer, /*UsePhysicalFields=*/true);
}

std::uint8_t* TMORVATCursor::BeginScratchRecord(const std::uint8_t* RecordBuffer) {
  // Sized once: every post comes here.
  if (FPostKey.size() != MaxKeyBufferSize) FPostKey.resize(MaxKeyBufferSize);
  if (FPostOldKey.size() != MaxKeyBufferSize) FPostOldKey.resize(MaxKeyBufferSize);
  std::uint8_t* record = FScratchRecord.data();
  std::memcpy(record, RecordBuffer, FScratchRecord.size());
  PutRecordStatus(record, RecordStatusLive);
  return record;
}

template <class TChange>
void TMORVATCursor::MakeChange(const TMORVATPostBlobs& Blobs, TChange Change, bool Indexes) {
  // Most posts write no BLOB: nothing to remember then.
  const std::optional<TPostBlobStates> states =
      Blobs.empty() ? std::nullopt : std::optional<TPostBlobStates>(std::in_place, FBlobs, Blobs);
  TMORVATTableChanges changes(Table(), Indexes);
  FPostBlobs = &Blobs;
  bool flushing = false;
  try {
    Change(flushing);
    changes.Keep();
  } catch (...) {
    FPostBlobs = nullptr;
    // Everything the post changed goes back before anyone is told, so that
    // a retry starts on the table as it was and nothing half made is
    // written later.
    changes.Undo(/*Rewrite=*/flushing);
    if (states) states->Restore(FBlobs);
    if (FLayout.HasBlobFields()) FBlobs.FreeAllBlobs(/*ForceFree=*/false);
    if (flushing) {
      // The flush may have written part of the change: what was put back
      // is written over it.
      try {
        FlushBuffers({.ForceDataHeader = true,
                      .ForceIndexHeader = true,
                      .ForceBlobHeader = Table().HasBlobFields()});
      } catch (const std::exception&) {
        // Left queued for the next flush; the post's error is the one told.
      }
    }
    SynchLastUpdateStamps();
    throw;
  }
  FPostBlobs = nullptr;
  if (FLayout.HasBlobFields()) FBlobs.FreeAllBlobs(/*ForceFree=*/false);
}

// ---------------------------------------------------------------------------
// Checks, slots and the full-text index

void TMORVATCursor::CheckUniqueKeys(const std::uint8_t* Record, const std::uint8_t* OldRecord) {
  const TMORVATIndexFile& index = Table().IndexFile();
  // An update's key that keeps its fields' bytes is the key it had.
  const bool sameID = OldRecord != nullptr && GetRecordID(Record) == GetRecordID(OldRecord);
  const std::uint8_t shown = FIndexPos;
  for (std::uint8_t pos = 0; pos <= IndexCount(); ++pos) {
    if (!Tree().GetIndexKeyUnique(pos)) continue;
    if (sameID && !IndexFieldsDiffer(index.GetIndexDefinition(pos), FLayout, Record, OldRecord))
      continue;
    SwitchIndex(pos);
    FKeys.GetKeyValues(Record, FPostKey.data());
    if (OldRecord != nullptr) {
      FKeys.GetKeyValues(OldRecord, FPostOldKey.data());
      if (SameKey(FPostKey, FPostOldKey, KeySize())) continue;
    } else if (TMORVATDeferredKeys* deferred = DeferredKeysOf(pos, shown)) {
      if (CheckDeferredUniqueKey(*deferred)) continue;
    }
    // An insert's check keeps the way down for the insert that follows.
    const bool exists = OldRecord == nullptr ? Tree().KeyExistsForInsert(FPostKey.data())
                                             : Tree().KeyExists(FPostKey.data());
    if (exists) Tree().RaiseKeyViolation();
  }
}

const TMORVATCursor::TKeyBytes& TMORVATCursor::KeyBytes() const {
  const TMORVATIndexFile& index = Table().IndexFile();
  const std::int32_t count = index.IndexCount();
  TKeyBytes& keys = FKeyBytes;
  if (keys.IndexFile == &index && keys.DefinitionsStamp == index.DefinitionsStamp() &&
      keys.PhysicalFieldsStamp == FLayout.PhysicalFieldsStamp() && keys.IndexCount == count)
    return keys;
  // Invalid until whole, so that a failure leaves nothing half made.
  keys.IndexFile = nullptr;
  keys.Unknown = false;
  keys.Runs.clear();
  for (std::int32_t pos = 0; pos <= count && !keys.Unknown; ++pos) {
    const TMORVATIndexDefinition& definition = index.GetIndexDefinition(pos);
    const std::size_t fields = std::min<std::size_t>(definition.KeyFieldCount, MaxKeyFields);
    for (std::size_t i = 0; i < fields; ++i) {
      const TMORVATFieldDefinition* field =
          FLayout.FindPhysicalFieldDefinition(definition.KeyFields[i]);
      if (field == nullptr) {
        keys.Unknown = true;
        break;
      }
      // The not-null byte and the value.
      keys.Runs.emplace_back(field->Offset, 1u + field->DataSize);
    }
  }
  std::sort(keys.Runs.begin(), keys.Runs.end());
  std::size_t merged = 0;
  for (std::size_t i = 0; i < keys.Runs.size(); ++i) {
    const auto [offset, length] = keys.Runs[i];
    if (merged > 0 && offset <= keys.Runs[merged - 1].first + keys.Runs[merged - 1].second) {
      auto& [first, size] = keys.Runs[merged - 1];
      size = std::max(size, offset + length - first);
    } else {
      keys.Runs[merged++] = {offset, length};
    }
  }
  keys.Runs.resize(merged);
  keys.DefinitionsStamp = index.DefinitionsStamp();
  keys.PhysicalFieldsStamp = FLayout.PhysicalFieldsStamp();
  keys.IndexCount = count;
  keys.IndexFile = &index;
  return keys;
}

bool TMORVATCursor::KeyFieldsDiffer(const std::uint8_t* Record,
                                    const std::uint8_t* OldRecord) const {
  if (GetRecordID(Record) != GetRecordID(OldRecord)) return true;
  const TKeyBytes& keys = KeyBytes();
  if (keys.Unknown) return true;
  for (const auto& [offset, length] : keys.Runs)
    if (std::memcmp(Record + offset, OldRecord + offset, length) != 0) return true;
  return false;
}

TMORVATRecord& TMORVATCursor::AllocateRecordSlot(std::int32_t Slot, TMORVATBufferPin& Pin) {
  TMORVATDataFile& data = DataFile();
  const std::int32_t used = data.IOBlocksUsed();
  // The post holds the table: a read cannot find another's change.
  if (!Table().GetRecord(this, Slot, false, ReadAheadNone, Pin)) data.RaiseBuffersCorrupt(Slot);
  TMORVATRecord& record = Pin.As<TMORVATRecord>();
  if (Slot <= used) {
    // The free chain's head must be a free slot leading to another free
    // slot or to none: a damaged chain must not hand out a live record.
    const std::int32_t next = record.Status() == RecordStatusDeleted ? record.NextFreeNumber() : -1;
    if (next < 0 || next > used || next == Slot) data.RaiseBuffersCorrupt(Slot);
    data.SetNextFreeRecord(next);
  }
  return record;
}

TMORVATRecord& TMORVATCursor::LiveRecordSlot(std::int32_t Slot, TMORVATBufferPin& Pin) {
  TMORVATDataFile& data = DataFile();
  if (Slot < 1 || Slot > data.IOBlocksUsed()) RaiseCursorError(ErrRecordChanged);
  if (!Table().GetRecord(this, Slot, false, ReadAheadNone, Pin)) data.RaiseBuffersCorrupt(Slot);
  TMORVATRecord& record = Pin.As<TMORVATRecord>();
  if (record.Status() == RecordStatusDeleted) RaiseCursorError(ErrRecordChanged);
  return record;
}

void TMORVATCursor::StoreRecordSlot(TMORVATRecord& Slot, const std::uint8_t* Record) const {
  const auto size = static_cast<std::size_t>(Slot.Size());
  const auto stored = std::min(size, static_cast<std::size_t>(FLayout.PhysicalRecordSize()));
  std::memcpy(Slot.Buffer(), Record, stored);
  if (stored < size) std::memset(Slot.Buffer() + stored, 0, size - stored);
  PutRecordStatus(Slot.Buffer(), FCachedUpdates ? RecordStatusCachedUpdate : RecordStatusLive);
  Slot.SetIsDirty(true);
}

void TMORVATCursor::ForEachChangedMemo(const TMORVATFieldDefinition& Field,
                                       const TChangedMemoEvent& Visit) {
  if (FPostBlobs == nullptr) return;
  for (const TMORVATPostBlob& post : *FPostBlobs) {
    const auto* blob =
        static_cast<const TMORVATBlobBuffer*>(FBlobs.BlobBuffers().FindObject(post.Handle));
    if (blob == nullptr || !blob->IsDirty() || blob->OpenMode() == BlobOpenCopy) continue;
    const TMORVATFieldDefinition& opened = blob->FieldDefinition();
    const bool same = opened.FieldNum == Field.FieldNum ||
                      (ResultSet() && opened.OriginFieldNum == Field.FieldNum);
    if (!same || opened.Offset != Field.Offset) continue;
    Visit(MemoText(blob->OldBuffer(), blob->OldSize()), MemoText(blob->Buffer(), blob->Size()));
  }
}

std::string TMORVATCursor::ReadStoredMemo(const TMORVATFieldDefinition& Field,
                                          const std::uint8_t* Record) {
  bool blank = true;
  FLayout.GetPhysicalField(Field.FieldNum, Record, nullptr, blank);
  if (blank) return {};
  const TMORVATBlobBytes value = FBlobs.ReadBlobValue(Field, Record);
  return std::string(MemoText(value.data(), static_cast<std::int32_t>(value.size())));
}

// ---------------------------------------------------------------------------
// Insert

void TMORVATCursor::AppendRecord(std::uint8_t* RecordBuffer, bool RefreshFilter, bool SetRecordHash,
                                 bool SkipKeyChecks, bool SkipAutoInc, bool CopyRecordNo) {
  CheckNotReadOnly();
  if (FRemote != nullptr) return RemoteAppendRecord(RecordBuffer, RefreshFilter);
  RunThenRelease([this] { FLayout.ClearRecord(FLastRecord.data()); },
                 [&] {
                   RunPost(
                       ErrorOnInsert, RecordBuffer,
                       [&] {
                         FLayout.ClearRecord(FLastRecord.data());
                         FireTrigger(TriggerBeforeInsert, -1, RecordBuffer, FLastRecord.data());
                       },
                       [&](bool& Posted) {
                         if (Posted) {
                           FireTrigger(TriggerAfterInsert, FCurRecordNumber, FScratchRecord.data(),
                                       FLastRecord.data());
                           return;
                         }
                         RunLockedPost([&] {
                           const std::int32_t slot = NextFreeRecordNumber();
                           PutRecordNo(FLastRecord.data(), slot);
                           LockRecord(slot);
                           const std::uint8_t index = FIndexPos;
                           // The index header's stamp right after the insert.
                           std::int32_t stamp = 0;
                           RunThenRelease(
                               [&] { UnlockRecord(slot); },
                               [&] {
                                 RunThenRelease(
                                     [&] {
                                       RestoreIndexPos(index);
                                       // A post that failed changed no record to show.
                                       if (!Posted) return;
                                       if (!RefreshFilter) return KeepUnrangedCount();
                                       RefreshRangeAndFilterUpdate(FCurRecordNumber,
                                                                   FCurrentRecord.data(), nullptr);
                                       RepositionInsertedRecord(stamp);
                                     },
                                     [&] {
                                       InsertSteps(RecordBuffer, SetRecordHash, SkipKeyChecks,
                                                   SkipAutoInc, CopyRecordNo, slot);
                                       stamp = Table().LastIndexUpdateStamp();
                                       Posted = true;
                                       FireTrigger(TriggerAfterInsert, slot, FScratchRecord.data(),
                                                   FLastRecord.data());
                                     });
                               });
                         });
                       },
                       [] { return -1; });
                 });
}

void TMORVATCursor::InsertSteps(std::uint8_t* RecordBuffer, bool SetRecordHash, bool SkipKeyChecks,
                                bool SkipAutoInc, bool CopyRecordNo, std::int32_t Slot) {
  // The index the cursor shows: the insert keeps the key's place in it.
  const std::uint8_t shown = FIndexPos;
  Tree().ForgetInsertPlace();
  // The ways down that the unique checks keep serve this insert only.
  struct TForgetKeptWays {
    TMORVATIndexTree& Tree;
    ~TForgetKeptWays() { Tree.ForgetKeptWays(); }
  } forget{Tree()};
  Tree().ForgetKeptWays();
  std::uint8_t* record = BeginScratchRecord(RecordBuffer);
  if (!CopyRecordNo) PutRecordNo(record, 0);
  if (FLayout.HasAutoIncFields() && !SkipAutoInc)
    FLayout.SetAutoIncFields(record, /*Increment=*/false);
  if (FLayout.HasValidityChecks()) FLayout.CheckRecordValidity(record);
  FLayout.SetRecordID(record, /*Increment=*/false);
  if (SetRecordHash) PutRecordHash(record, FLayout.CalcRecordHash(record));
  if (!SkipKeyChecks) CheckUniqueKeys(record, nullptr);

  // Taken before the reused slot's chains replace the handles in the copy.
  const TMORVATPostBlobs posted = PostBlobsOf(RecordBuffer);
  // A failed post leaves no key waiting either.
  std::array<std::size_t, MaxSecondaryIndexes + 1> waiting{};
  for (std::size_t i = 0; i < FDeferredKeys.size(); ++i)
    waiting[i] = FDeferredKeys[i].Count();
  try {
    InsertChange(posted, record, Slot, shown);
  } catch (...) {
    for (std::size_t i = 0; i < FDeferredKeys.size(); ++i)
      FDeferredKeys[i].Truncate(waiting[i]);
    throw;
  }
  // The stored record is the cursor's current one; its number goes to the
  // caller.
  PutRecordNo(record, Slot);
  std::memcpy(FCurrentRecord.data(), record, FCurrentRecord.size());
  FCurRecordNumber = Slot;
  PutRecordNo(RecordBuffer, Slot);
}

void TMORVATCursor::InsertChange(const TMORVATPostBlobs& Posted, std::uint8_t* Record,
                                 std::int32_t Slot, std::uint8_t Shown) {
  const bool blobs = Table().HasBlobFields();
  MakeChange(Posted, [&](bool& Flushing) {
    TMORVATBufferPin pin;
    TMORVATRecord& slot = AllocateRecordSlot(Slot, pin);
    // A reused slot's chains (emptied when its record went) become the new
    // record's.
    if (blobs) FBlobs.CopyBlobBlocks(slot.Buffer(), Record, /*UsePhysicalFields=*/true);
    IncRecordCount();
    if (FLayout.HasAutoIncFields()) FLayout.SetAutoIncFields(Record, /*Increment=*/true);
    FLayout.SetRecordID(Record, /*Increment=*/true);
    for (std::uint8_t pos = 0; pos <= IndexCount(); ++pos) {
      SwitchIndex(pos);
      FKeys.GetKeyValues(Record, FPostKey.data());
      if (TMORVATDeferredKeys* deferred = DeferredKeysOf(pos, Shown)) {
        deferred->Add(FPostKey.data(), static_cast<std::uint32_t>(Slot));
        const std::uint8_t* greatest = deferred->Greatest();
        if (deferred->Unique() &&
            (greatest == nullptr || FKeys.CompareKeys(FPostKey.data(), greatest, KeySize()) > 0))
          deferred->SetGreatest(FPostKey.data());
        continue;
      }
      Tree().AddKey(FPostKey.data(), static_cast<std::uint32_t>(Slot),
                    /*KeepPlace=*/pos == Shown);
    }
    if (TMORVATTextIndex* text = PostTextIndex()) text->InsertTextIndexWords(Record, Slot);
    if (blobs) FBlobs.UpdateBlobBlocks(Record, Posted, /*ReuseBlockNumbers=*/true);
    const bool written = blobs && FBlobs.WritePostBlobs(Record, Posted);
    StoreRecordSlot(slot, Record);
    pin.Release();
    Flushing = true;
    FlushBuffers({.ForceDataHeader = true, .ForceIndexHeader = true, .ForceBlobHeader = written});
  });
}

// ---------------------------------------------------------------------------
// Keys left to the end of a run of inserts

void TMORVATCursor::DeferIndexKeys(std::int32_t ExpectedKeys) {
  FDeferredKeys.clear();
  if (!FIsOpen || !InTransaction()) return;
  // A trigger (of the record or of its lock) or the error event may read
  // the table through any index.
  if (!FSuppressTriggers) {
    const TMORVATEngineManager& engine = GetEngineManager();
    if (engine.HookCopy(engine.OnTrigger) || engine.HookCopy(engine.OnRecordLockTrigger) ||
        engine.HookCopy(engine.OnError))
      return;
  }
  const std::uint8_t shown = FIndexPos;
  try {
    RunThenRelease([&] { RestoreIndexPos(shown); },
                   [&] {
                     for (std::uint8_t pos = 0; pos <= IndexCount(); ++pos) {
                       SwitchIndex(pos);
                       // A unique index's keys can wait only while the keys
                       // waiting are all its keys.
                       const bool unique = Tree().GetIndexKeyUnique(pos);
                       if (unique && Tree().RootPageNumber() != 0) continue;
                       FDeferredKeys.emplace_back(pos, KeySize(), unique)
                           .Reserve(static_cast<std::size_t>(std::max(ExpectedKeys, 0)));
                     }
                   });
  } catch (...) {
    FDeferredKeys.clear();
    throw;
  }
}

void TMORVATCursor::InsertDeferredIndexKeys() {
  const bool waiting =
      std::any_of(FDeferredKeys.begin(), FDeferredKeys.end(),
                  [](const TMORVATDeferredKeys& Keys) { return Keys.Count() > 0; });
  if (!waiting) return;
  RunLockedPost([&] {
    const std::uint8_t shown = FIndexPos;
    RunThenRelease(
        [&] {
          RestoreIndexPos(shown);
          // Added or, after a failure, dropped for the rollback.
          for (TMORVATDeferredKeys& keys : FDeferredKeys)
            keys.Clear();
        },
        [&] {
          for (TMORVATDeferredKeys& keys : FDeferredKeys) {
            // A unique index's tree holds keys from now on.
            if (keys.Unique()) keys.Stop();
            if (keys.Count() > 0) AddDeferredKeys(keys);
          }
          FlushBuffers({.ForceIndexHeader = true});
        });
  });
}

void TMORVATCursor::AddDeferredKeys(TMORVATDeferredKeys& Keys) {
  SwitchIndex(Keys.IndexPos());
  Tree().ForgetInsertPlace();
  Tree().ForgetKeptWays();
  AddKeyEntries(Tree(), FKeys, Keys.Entries(), static_cast<std::uint32_t>(Keys.Count()),
                Keys.EntrySize(), Keys.KeySize(), Keys.Unique());
  Keys.Clear();
}

bool TMORVATCursor::CheckDeferredUniqueKey(TMORVATDeferredKeys& Keys) {
  if (Keys.GreatestKnown()) {
    const std::uint8_t* greatest = Keys.Greatest();
    const int order =
        greatest == nullptr ? 1 : FKeys.CompareKeys(FPostKey.data(), greatest, KeySize());
    if (order > 0) return true;
    if (order == 0) Tree().RaiseKeyViolation();
  }
  // The key may equal one waiting: those go into the tree, which is asked.
  Keys.Stop();
  AddDeferredKeys(Keys);
  return false;
}

void TMORVATCursor::EndDeferredIndexKeys() noexcept {
  FDeferredKeys.clear();
}

// ---------------------------------------------------------------------------
// Update

void TMORVATCursor::ModifyRecord(std::uint8_t* RecordBuffer, bool UnlockIt, bool RefreshFilter,
                                 bool SkipKeyChecks) {
  CheckNotReadOnly();
  if (FRemote != nullptr) return RemoteModifyRecord(RecordBuffer, UnlockIt, RefreshFilter);
  const bool pessimistic = SessionManager().LockProtocol() == lpPessimistic;
  // The before-image serves every retry; it goes when the post is over.
  RunThenRelease(
      [this] { FLayout.ClearRecord(FLastRecord.data()); },
      [&] {
        RunPost(
            ErrorOnUpdate, RecordBuffer,
            [&] {
              FireTrigger(TriggerBeforeUpdate, FCurRecordNumber, RecordBuffer, FLastRecord.data());
            },
            [&](bool& Posted) {
              const std::int32_t slot = GetRecordNo(FLastRecord.data());
              RunThenRelease([this] { ReleaseBeforeImageBlobs(); },
                             [&] {
                               if (Posted) {
                                 FireTrigger(TriggerAfterUpdate, slot, FScratchRecord.data(),
                                             FLastRecord.data());
                                 if (UnlockIt && pessimistic) UnlockRecord(slot);
                                 return;
                               }
                               RunLockedPost([&] {
                                 CheckEditedRecord(slot, pessimistic);
                                 const bool lock = !pessimistic;
                                 if (lock) LockRecord(slot);
                                 const std::uint8_t index = FIndexPos;
                                 // Whether the position may stay where it is (see
                                 // StayOnUpdatedRecord), and the index file's state after
                                 // the update's own changes.
                                 bool exact = false;
                                 TMORVATIndexTree::TSequenceMark after;
                                 RunThenRelease(
                                     [&] {
                                       if (lock) UnlockRecord(slot);
                                     },
                                     [&] {
                                       RunThenRelease(
                                           [&] {
                                             RestoreIndexPos(index);
                                             if (!RefreshFilter || !Posted) return;
                                             RefreshRangeAndFilterUpdate(FCurRecordNumber,
                                                                         FCurrentRecord.data(),
                                                                         FLastRecord.data());
                                             // The record posted is where the cursor stands.
                                             FPlaceSide = 0;
                                             if (!exact || Tree().SequenceMark() != after ||
                                                 !StayOnUpdatedRecord(slot))
                                               RepositionCurrentRecord();
                                           },
                                           [&] {
                                             exact = FTree != nullptr && Tree().PositionExact();
                                             ModifySteps(RecordBuffer, SkipKeyChecks, slot);
                                             if (exact) after = Tree().SequenceMark();
                                             Posted = true;
                                             FireTrigger(TriggerAfterUpdate, slot,
                                                         FScratchRecord.data(), FLastRecord.data());
                                             if (UnlockIt && pessimistic) UnlockRecord(slot);
                                           });
                                     });
                               });
                             });
            },
            [&] { return GetRecordNo(FLastRecord.data()); });
      });
}

void TMORVATCursor::PostTransactionEdit(std::uint8_t* RecordBuffer, bool KeysKept) {
  // A post that fires a trigger takes the whole frame.
  if (FRemote != nullptr || (!FSuppressTriggers && GetEngineManager().OnTrigger.MayBeSet()))
    return ModifyRecord(RecordBuffer, /*UnlockIt=*/false, /*RefreshFilter=*/false,
                        /*SkipKeyChecks=*/false);
  CheckNotReadOnly();
  // An error handler that asks for a retry may have changed any field of the
  // record: the retry compares the keys.
  bool keysKept = KeysKept;
  RunThenRelease([this] { FLayout.ClearRecord(FLastRecord.data()); },
                 [&] {
                   RunPost(
                       ErrorOnUpdate, RecordBuffer, [] {},
                       [&](bool& Posted) {
                         if (Posted) return;
                         const bool kept = std::exchange(keysKept, false);
                         const std::int32_t slot = GetRecordNo(FLastRecord.data());
                         RunThenRelease(
                             [this] { ReleaseBeforeImageBlobs(); },
                             [&] {
                               RunLockedPost([&] {
                                 CheckEditedRecord(
                                     slot, SessionManager().LockProtocol() == lpPessimistic);
                                 const std::uint8_t index = FIndexPos;
                                 RunThenRelease([&] { RestoreIndexPos(index); },
                                                [&] {
                                                  ModifySteps(RecordBuffer,
                                                              /*SkipKeyChecks=*/false, slot, kept);
                                                  Posted = true;
                                                });
                               });
                             });
                       },
                       [&] { return GetRecordNo(FLastRecord.data()); });
                 });
}

bool TMORVATCursor::UpdateHeldRecord(const std::uint8_t* RecordBuffer,
                                     const std::uint8_t* NewRecord, const TMD5Digest* Digest,
                                     bool KeysKept) {
  // What the pair would do beyond the steps below: a remote post, a
  // read-only cursor's refusal, handlers to call, BLOBs to let go, a lock
  // to take (optimistic locking posts under a lock of its own), a table
  // lock to take outside a transaction.
  if (FRemote != nullptr || FReadOnly || FLayout.HasBlobFields() || !InTransaction()) return false;
  if (!FSuppressTriggers) {
    const TMORVATEngineManager& engine = GetEngineManager();
    if (engine.OnTrigger.MayBeSet() || engine.OnError.MayBeSet() ||
        engine.OnRecordLockTrigger.MayBeSet())
      return false;
  }
  if (SessionManager().LockProtocol() != lpPessimistic) return false;
  bool posted = false;
  RunOperation([&] {
    // The edit's beginning: a record the caller was given, the one stored.
    // The slot the post goes by is the one the record's header names, as
    // the before-image gives it; a header that names another is the
    // pair's to refuse.
    const std::int32_t slot = FCurRecordNumber;
    if (slot == 0 || PositionCode() != 0 || GetRecordNo(FCurrentRecord.data()) != slot) return;
    if (!FExclusive && (GetRecordStatus(FCurrentRecord.data()) == RecordStatusDeleted ||
                        GetRecordHash(RecordBuffer) != GetRecordHash(FCurrentRecord.data())))
      RaiseCursorError(ErrRecordChanged);
    // Held, the record needs no lock; checked again by nothing, as nothing
    // can change it before the post. (LockAndKeepHeldRecord, its handlers
    // known to be absent.)
    if (!SkipsLocks() && (PerformChangeDetection() || !Table().LockAndKeepHeldRecord(slot))) return;
    FPlaceSide = 0;
    // The post, as inside a transaction the lock and the change test found
    // nothing to catch up with.
    const std::uint8_t index = FIndexPos;
    if (Digest != nullptr) SetKnownRecordHash(NewRecord, *Digest);
    RunThenRelease(
        [&] {
          ClearKnownRecordHash();
          RestoreIndexPos(index);
        },
        [&] { ModifySteps(NewRecord, /*SkipKeyChecks=*/false, slot, KeysKept); });
    posted = true;
  });
  return posted;
}

bool TMORVATCursor::FieldsOutsideKeys(std::span<const std::int32_t> FieldNumbers) const {
  if (FRemote != nullptr || !FIsOpen || FLayout.HasExpressionFields()) return false;
  const TKeyBytes& keys = KeyBytes();
  if (keys.Unknown) return false;
  for (const std::int32_t number : FieldNumbers) {
    const TMORVATFieldDefinition* field = FLayout.FindPhysicalFieldDefinition(number);
    if (field == nullptr || field->ExpressionField) return false;
    // The not-null byte and the value.
    const std::uint32_t first = field->Offset;
    const std::uint32_t end = first + 1u + field->DataSize;
    for (const auto& [offset, length] : keys.Runs)
      if (first < offset + length && offset < end) return false;
  }
  return true;
}

void TMORVATCursor::CheckEditedRecord(std::int32_t Slot, bool Pessimistic) const {
  // The same slot, not deleted, and under optimistic locking unchanged.
  const bool moved = Slot == 0 || FCurRecordNumber != Slot ||
                     GetRecordStatus(FCurrentRecord.data()) == RecordStatusDeleted;
  const bool changed = !Pessimistic && !FExclusive &&
                       GetRecordHash(FLastRecord.data()) != GetRecordHash(FCurrentRecord.data());
  if (moved || changed) RaiseCursorError(ErrRecordChanged);
}

TMD5Digest TMORVATCursor::ModifiedRecordHash(const std::uint8_t* Record) {
  // The hash covers the bytes after the header at most.
  const auto hashed = static_cast<std::size_t>(FLayout.PhysicalRecordSize() - RecordHeaderSize);
  if (FKnownHashRecord != nullptr &&
      std::memcmp(FKnownHashRecord + RecordHeaderSize, Record + RecordHeaderSize, hashed) == 0)
    return FKnownHash;
  return FLayout.CalcRecordHash(Record);
}

void TMORVATCursor::ModifySteps(const std::uint8_t* RecordBuffer, bool SkipKeyChecks,
                                std::int32_t Slot, bool KeysKept) {
  std::uint8_t* record = BeginScratchRecord(RecordBuffer);
  const std::uint8_t* old = FCurrentRecord.data();
  PutRecordNo(record, Slot);
  if (FLayout.HasValidityChecks()) FLayout.CheckRecordValidity(record);
  if (!FLayout.SuppressRecordIDs()) PutRecordID(record, GetRecordID(old));
  // A cached-updates copy keeps the hash the record had when copied: the
  // change is checked against it when applied.
  PutRecordHash(record, FCachedUpdates ? GetRecordHash(old) : ModifiedRecordHash(record));
  // Unchanged keys need neither the unique checks nor the indexes.
  const bool keys = !KeysKept && KeyFieldsDiffer(record, old);
  if (!SkipKeyChecks && keys) CheckUniqueKeys(record, old);

  const bool blobs = Table().HasBlobFields();
  const TMORVATPostBlobs posted = PostBlobsOf(RecordBuffer);
  TMORVATTextIndex* const text = PostTextIndex();
  // Unchanged keys and no full-text index: no index page changes.
  const bool indexes = keys || text != nullptr;
  const auto change = [&](bool& Flushing) {
    TMORVATBufferPin pin;
    TMORVATRecord& slot = LiveRecordSlot(Slot, pin);
    FLayout.SetRecordID(record, /*Increment=*/true);
    bool index_changed = false;
    // Only the indexes whose key fields changed have their keys built.
    const TMORVATIndexFile& index = Table().IndexFile();
    const bool sameID = GetRecordID(record) == GetRecordID(old);
    for (std::uint8_t pos = 0; keys && pos <= IndexCount(); ++pos) {
      if (sameID && !IndexFieldsDiffer(index.GetIndexDefinition(pos), FLayout, record, old))
        continue;
      SwitchIndex(pos);
      FKeys.GetKeyValues(record, FPostKey.data());
      FKeys.GetKeyValues(old, FPostOldKey.data());
      if (SameKey(FPostKey, FPostOldKey, KeySize())) continue;
      Tree().ReplaceKey(FPostOldKey.data(), FPostKey.data(), static_cast<std::uint32_t>(Slot));
      index_changed = true;
    }
    if (text != nullptr)
      index_changed = text->UpdateTextIndexWords(record, old, Slot) || index_changed;
    const bool written = blobs && FBlobs.WritePostBlobs(record, posted);
    // A cached-updates slot keeps the number of the slot its record came from.
    if (FCachedUpdates) PutRecordNo(record, slot.OriginalNumber());
    StoreRecordSlot(slot, record);
    PutRecordNo(record, Slot);
    pin.Release();
    Flushing = true;
    FlushBuffers(
        {.ForceDataHeader = true, .ForceIndexHeader = index_changed, .ForceBlobHeader = written});
  };
  MakeChange(posted, change, indexes);
  std::memcpy(FCurrentRecord.data(), record, FCurrentRecord.size());
}

// ---------------------------------------------------------------------------
// Delete

void TMORVATCursor::DeleteRecord(std::uint8_t* RecordBuffer, bool RefreshFilter) {
  CheckNotReadOnly();
  if (FRemote != nullptr) {
    FRemote->DeleteRecord(RecordBuffer, RefreshFilter);
    FCurRecordNumber = FRemote->State().PhysicalRecordNumber;
    return;
  }
  RunThenRelease(
      [this] { FLayout.ClearRecord(FLastRecord.data()); },
      [&] {
        RunPost(
            ErrorOnDelete, RecordBuffer,
            [&] {
              FLastRecord = FCurrentRecord.Bytes();
              FireTrigger(TriggerBeforeDelete, FCurRecordNumber, FCurrentRecord.data(),
                          FLastRecord.data());
            },
            [&](bool& Posted) {
              const std::int32_t slot = GetRecordNo(FLastRecord.data());
              RunThenRelease(
                  [this] { ReleaseBeforeImageBlobs(); },
                  [&] {
                    if (Posted) {
                      FireTrigger(TriggerAfterDelete, slot, FScratchRecord.data(),
                                  FLastRecord.data());
                      return;
                    }
                    RunLockedPost([&] {
                      // Without a current record there is nothing to lock: told
                      // before a lock of no record could fail.
                      if (IsBOF() && IsEOF()) {
                        std::memset(RecordBuffer, 0, static_cast<std::size_t>(RecordSize()));
                        RaiseCursorError(ErrNoCurrentRecord);
                      }
                      const std::int32_t current = FCurRecordNumber;
                      LockRecord(current);
                      const std::uint8_t index = FIndexPos;
                      RunThenRelease(
                          [&] { UnlockRecord(current); },
                          [&] {
                            const bool stale =
                                current != slot ||
                                GetRecordStatus(FCurrentRecord.data()) == RecordStatusDeleted ||
                                (!FExclusive && GetRecordHash(RecordBuffer) !=
                                                    GetRecordHash(FCurrentRecord.data()));
                            if (stale) RaiseCursorError(ErrRecordChanged);
                            if (IsBOF() && IsEOF()) {
                              std::memset(RecordBuffer, 0, static_cast<std::size_t>(RecordSize()));
                              RaiseCursorError(ErrNoCurrentRecord);
                            }
                            RunThenRelease(
                                [&] {
                                  RestoreIndexPos(index);
                                  if (!Posted) return;
                                  if (!RefreshFilter) return KeepUnrangedCount();
                                  RefreshRangeAndFilterDelete(current, FLastRecord.data());
                                  // The deleted record's place is where the cursor stands.
                                  FPlaceSide = 0;
                                  RepositionCurrentRecord();
                                },
                                [&] {
                                  DeleteSteps(current);
                                  Posted = true;
                                  FireTrigger(TriggerAfterDelete, current, FScratchRecord.data(),
                                              FLastRecord.data());
                                });
                          });
                    });
                  });
            },
            [&] { return GetRecordNo(FLastRecord.data()); });
      });
}

void TMORVATCursor::DeleteSteps(std::int32_t Slot) {
  FPostKey.resize(MaxKeyBufferSize);
  std::uint8_t* record = FScratchRecord.data();
  std::memcpy(record, FCurrentRecord.data(), FScratchRecord.size());
  const bool blobs = Table().HasBlobFields();
  TMORVATPostBlobs posted;
  try {
    if (blobs) {
      // Each value is emptied; its chain stays with the slot for the next
      // record stored there.
      FBlobs.DeleteAllBlobs(record);
      posted = FBlobs.TakePostBlobs(record, /*UsePhysicalFields=*/true);
    }
  } catch (...) {
    FBlobs.FreeAllBlobs(/*ForceFree=*/false);
    throw;
  }
  MakeChange(posted, [&](bool& Flushing) {
    TMORVATBufferPin pin;
    TMORVATRecord& slot = LiveRecordSlot(Slot, pin);
    for (std::uint8_t pos = 0; pos <= IndexCount(); ++pos) {
      SwitchIndex(pos);
      FKeys.GetKeyValues(record, FPostKey.data());
      Tree().RemoveKey(FPostKey.data());
    }
    DecRecordCount();
    if (TMORVATTextIndex* text = PostTextIndex()) text->DeleteTextIndexWords(record);
    const bool written = blobs && FBlobs.WritePostBlobs(record, posted);
    // The slot joins the free chain at its head.
    TMORVATDataFile& data = DataFile();
    const std::int32_t original = slot.OriginalNumber();
    StoreRecordSlot(slot, record);
    slot.SetStatus(RecordStatusDeleted);
    if (FCachedUpdates) {
      // Kept off the free chain with its number, for the changes to tell.
      slot.SetOriginalNumber(original);
    } else {
      slot.SetNextFreeNumber(data.Header().NextFreeRecord);
      data.SetNextFreeRecord(Slot);
    }
    std::memcpy(
        record, slot.Buffer(),
        std::min<std::size_t>(static_cast<std::size_t>(slot.Size()), FScratchRecord.size()));
    pin.Release();
    Flushing = true;
    FlushBuffers({.ForceDataHeader = true, .ForceIndexHeader = true, .ForceBlobHeader = written});
  });
  std::memcpy(FCurrentRecord.data(), record, FCurrentRecord.size());
  FLayout.ClearRecord(record);
  PutRecordNo(record, Slot);
}

// ---------------------------------------------------------------------------
// Cancel

void TMORVATCursor::KeepUnrangedCount() {
  // Without a range the visible records of an index are the table's, whose
  // count the post has changed; the range's own bounds cost a search and
  // wait for the refresh.
  if (FTree != nullptr && !FTree->RangeInEffect())
    FTree->CalcRangeSequenceNumbers(TotalRecordCount());
}

void TMORVATCursor::CancelRecord() {
  if (FRemote != nullptr) {
    const std::int32_t record = FRemote->State().PhysicalRecordNumber;
    FLayout.ClearRecord(FLastRecord.data());
    FRemote->CancelRecord();
    if (SessionManager().LockProtocol() == lpPessimistic) RemoteForgetRecordLock(record);
    return;
  }
  // The edit's lock is the current record's; a failed post has cleared the
  // before-image already.
  const std::int32_t slot = FCurRecordNumber;
  RunThenRelease([this] { FLayout.ClearRecord(FLastRecord.data()); },
                 [&] {
                   // Only a lock the edit holds is given back.
                   if (SessionManager().LockProtocol() == lpPessimistic && slot > 0 &&
                       Table().RecordIsLocked(slot))
                     UnlockRecord(slot);
                 });
}

}  // namespace morvat
