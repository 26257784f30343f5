// The cursor's structural state checks and its indexes added to and dropped
// from a table that holds records: the build of a new index from the data
// file with its saved copy of the index file, the data-loss questions and
// progress, the removal of the records a unique index refuses, the drop
// that frees an index's pages, and the dump and space statistics of an
// index's pages.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/key_encoding.h"
#include "engine/base/name_helpers.h"
#include "engine/base/run_then_release.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/key_entry_sort.h"
#include "engine/cursor/primary_index_rebuild.h"
#include "engine/cursor/structure_verifier.h"
#include "engine/cursor/text_index.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/index_page.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/table_file_header.h"

namespace morvat {

namespace {

constexpr std::int32_t KeyNullFlagSize = 1;

// Bytes of a leaf's and an internal page's key slot beyond the key: the
// record or child number, and an internal page's lower-key count.
constexpr std::int32_t LeafSlotExtra = 4;
constexpr std::int32_t InternalSlotExtra = 8;
constexpr std::int32_t BuildFullPercent = 100;
// The bytes of slots that the build reads from the data file at a time.
constexpr std::size_t SlotRunBytes = 256 * 1024;

const TMORVATFieldDefinition* FindKeyField(std::span<const TMORVATFieldDefinition> Fields,
                                           std::int16_t FieldNum) {
  if (FieldNum == RecordIDFieldNum) return &RecordIDFieldDefinition;
  if (FieldNum == RecordHashFieldNum) return &RecordHashFieldDefinition;
  for (const TMORVATFieldDefinition& field : Fields) {
    if (field.FieldNum == FieldNum) return &field;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// State checks

void TMORVATCursor::CheckExclusive() const {
  if (!FExclusive) RaiseCursorError(ErrExclusiveRequired);
}

void TMORVATCursor::CheckNotReadOnly() const {
  if (FReadOnly) RaiseCursorError(ErrAccessDenied);
}

void TMORVATCursor::CheckNotOpen() const {
  if (FIsOpen) RaiseCursorError(ErrTableInUse);
}

void TMORVATCursor::CheckTransaction() {
  if (ResultSet() && !FSourceTable) return;
  FDatabaseManager.CheckTransaction();
}

void TMORVATCursor::ReselectIndex(std::uint8_t IndexPos) {
  SwitchIndex(PhysicalOrderIndexPos);
  SwitchIndex(IndexPos);
}

// ---------------------------------------------------------------------------
// The build of a new index

// One index build of a cursor: the definition checked and stored with the
// index file saved first, every record's key added, the records that a
// unique index refuses removed after the walk, and the saved copy put back
// when the build stops. Lives for one AddPrimaryIndex or AddSecondaryIndex.
class TMORVATIndexBuild {
 public:
  TMORVATIndexBuild(TMORVATCursor& Cursor, TMORVATIndexDefinition& Definition, bool Primary,
                    bool SuppressKeyViolation)
      : C(Cursor),
        FDefinition(Definition),
        FPrimary(Primary),
        FSuppressKeyViolation(SuppressKeyViolation) {}

  void Run();

 private:
  // Why the walk ended early.
  enum class TOutcome : std::uint8_t { Done, Stopped, Failed };

  TMORVATTableManager& Table() const { return C.Table(); }
  TMORVATIndexFile& IndexFile() const { return Table().IndexFile(); }
  std::string IndexErrorName() const {
    return FPrimary ? std::string(PrimaryIndexErrorName) : FDefinition.IndexName.Str();
  }
  [[noreturn]] void RaiseIndexError(TMORVATErrorCode Code, std::string_view FieldName = {}) const {
    GetEngineManager().RaiseError(Code, {.DatabaseName = C.ProperDatabaseName(),
                                         .TableName = C.ProperTableName(),
                                         .FieldName = std::string(FieldName),
                                         .IndexName = IndexErrorName()});
  }

  // KeySize and KeyFieldCount of the definition.
  void ComputeKeySize();
  // Where the saved copy goes: the in-memory database for an in-memory
  // table, the table's own directory when the engine keeps temporary tables
  // there, else the session's private directory.
  void ChooseTempDirectory();
  // Frees the automatic primary index's pages and stores the definition;
  // the new index's position.
  std::uint8_t StoreDefinition();
  // Every slot's key, gathered in batches that are sorted and then put
  // into the index; the records to remove are gathered.
  TOutcome Walk();
  // One record's key into the batch, from the slot's bytes as read from
  // the file or, without them, from the cache; false when the build is to
  // stop.
  bool GatherRecordKey(std::int32_t RecordNumber, const std::uint8_t* Slot);
  // Every slot's key gathered and the batches put into the index; false
  // when the build is to stop.
  bool GatherKeys(std::int32_t Used);
  // Slots First .. Last read straight from the file in one run into FRun
  // (decrypted); false when the read failed.
  bool ReadRun(std::int32_t First, std::int32_t Last);
  // The batch's keys into the index in key order (loaded page by page into
  // an index still empty, else added one by one); false when the build is
  // to stop. The batch is empty afterwards.
  bool InsertBatch();
  // The batch's entries in key order.
  std::vector<std::uint32_t> SortBatch() const;
  bool LoadBatch(const std::vector<std::uint32_t>& Order);
  bool AddBatch(const std::vector<std::uint32_t>& Order);
  const std::uint8_t* EntryKey(std::uint32_t Entry) const {
    return FBatch.data() + static_cast<std::size_t>(Entry) * FEntrySize;
  }
  std::uint32_t EntryRecord(std::uint32_t Entry) const;
  // A record whose key the unique index holds already: removed, unless a
  // question stops the build (false).
  bool KeyViolation(std::int32_t RecordNumber);
  // Called inside the handler of a failure at a record (not a key
  // violation): whether the build goes on. Without a handler to ask the
  // failure is kept to be raised and the build stops.
  bool RecordFailed();
  // The data-loss question; true when the build goes on.
  bool Ask(TDataLossCause Cause, const std::string& ContextInfo);
  void Progress(std::int32_t RecordNumber, std::int32_t Used);
  // The removal phase: each gathered record loses its keys in the other
  // indexes, its full-text words and its BLOBs, and its slot joins the free
  // chain.
  void RemoveRecords();
  // The saved copy put back over the index file and every cache dropped
  // and read again: the table as it was before the build.
  void Restore() noexcept;
  void RemoveSavedCopy() noexcept;
  // The cursor on its former index at the beginning, without a range.
  void Finish();

  TMORVATCursor& C;
  TMORVATIndexDefinition& FDefinition;
  const bool FPrimary;
  const bool FSuppressKeyViolation;

  std::uint8_t FFormerIndex = 0;
  std::uint8_t FNewIndex = 0;
  std::string FTempDirectory;
  bool FTempInMemory = false;
  std::string FSavedName;

  bool FContinue = true;
  bool FStopAsking = false;
  std::exception_ptr FError;
  // The batch: entries of a key and its record number.
  std::size_t FEntrySize = 0;
  std::size_t FBatchEntries = 0;
  std::vector<std::uint8_t> FBatch;
  // The slots of the run being read.
  std::vector<std::uint8_t> FRun;
  std::vector<std::int32_t> FRemoved;
  std::int32_t FLastPercent = 0;
  std::uint8_t FProgressStep = 0;
};

void TMORVATIndexBuild::Run() {
  C.CheckTransaction();
  C.CheckExclusive();
  C.CheckNotReadOnly();
  C.RunOperation([&] {
    ComputeKeySize();
    FFormerIndex = C.FIndexPos;
    FProgressStep = C.SessionManager().ProgressPercent();
    ChooseTempDirectory();
    // A failure of the copy leaves no copy and the table untouched.
    FSavedName = Table().InternalBackupIndex(FTempDirectory, FTempInMemory);

    TOutcome outcome = TOutcome::Failed;
    try {
      FNewIndex = StoreDefinition();
      IndexFile().SetIndexesAreDirty(true);
      outcome = Walk();
      // The new index reaches the disk before any record is removed: a
      // failure up to here leaves the saved copy to put back.
      if (outcome == TOutcome::Done) Table().FlushBuffers();
    } catch (...) {
      FError = std::current_exception();
      outcome = TOutcome::Failed;
    }
    if (outcome != TOutcome::Done) {
      Restore();
      Finish();
      if (FError != nullptr) std::rethrow_exception(FError);
      return;
    }

    // The removal phase comes after the last record. A failure here leaves
    // the table to repair: the index in place is already the new one.
    RunThenRelease(
        [&] {
          RemoveSavedCopy();
          Finish();
        },
        [&] {
          RemoveRecords();
          Table().FlushBuffers();
        });
  });
}

void TMORVATIndexBuild::ComputeKeySize() {
  C.ComputeNewIndexKeySize(FDefinition, FPrimary, C.DataFile().FieldDefinitions(),
                           C.IndexPageBufferSize());
}

void TMORVATCursor::ComputeNewIndexKeySize(TMORVATIndexDefinition& Definition, bool Primary,
                                           std::span<const TMORVATFieldDefinition> Fields,
                                           std::int32_t PageBufferSize) const {
  const auto raise = [&](TMORVATErrorCode Code, std::string_view FieldName) {
    GetEngineManager().RaiseError(
        Code, {.DatabaseName = ProperDatabaseName(),
               .TableName = ProperTableName(),
               .FieldName = std::string(FieldName),
               .IndexName = Primary ? std::string(PrimaryIndexErrorName) : Definition.IndexName.Str()});
  };
  const auto end = std::find(Definition.KeyFields.begin(), Definition.KeyFields.end(), 0);
  const auto count = static_cast<std::int32_t>(end - Definition.KeyFields.begin());
  if (std::any_of(end, Definition.KeyFields.end(), [](std::int16_t N) { return N != 0; }))
    raise(ErrInvalidIndexFieldNumber, "0");
  std::int32_t size = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int16_t number = Definition.KeyFields[static_cast<std::size_t>(i)];
    const TMORVATFieldDefinition* field = FindKeyField(Fields, number);
    if (field == nullptr) raise(ErrInvalidIndexFieldNumber, std::to_string(number));
    if (field->DataType == dtBlob) raise(ErrInvalidIndexField, field->FieldName.View());
    size += KeyNullFlagSize + static_cast<std::int32_t>(GetFieldKeySize(*field));
  }
  const std::int32_t largest = std::min(MaxKeySize, PageBufferSize / KeysPerPage);
  // A primary index without key fields is refused as well: the index file
  // would not open with it.
  if (size == 0 || size > largest) raise(ErrInvalidKeySize, {});
  if (Primary) Definition.KeyUnique = true;
  if (!Definition.KeyUnique) size += static_cast<std::int32_t>(KeyRecordIDTailSize);
  Definition.KeySize = static_cast<std::uint16_t>(size);
  Definition.KeyFieldCount = static_cast<std::uint8_t>(count);
}

void TMORVATIndexBuild::ChooseTempDirectory() {
  FTempDirectory = C.WorkDirectory(FTempInMemory);
}

std::string TMORVATCursor::WorkDirectory(bool& InMemory) const {
  InMemory = FDatabaseManager.InMemory();
  if (InMemory || GetEngineManager().TempTablesInDatabase()) return FDatabaseManager.Directory();
  return SessionManager().PrivateDirectory();
}

std::uint8_t TMORVATIndexBuild::StoreDefinition() {
  if (!FPrimary) {
    IndexFile().AddSecondaryIndex(FDefinition);
    return IndexFile().IndexCount();
  }
  if (IndexFile().AutoPrimaryIndex()) {
    // The automatic primary index's pages would be lost with its root.
    C.ReselectIndex(PrimaryIndexPos);
    C.Tree().FreeIndexPages();
  }
  IndexFile().AddPrimaryIndex(FDefinition);
  return PrimaryIndexPos;
}

TMORVATIndexBuild::TOutcome TMORVATIndexBuild::Walk() {
  C.ReselectIndex(FNewIndex);
  FEntrySize = C.KeySize() + sizeof(std::uint32_t);
  // A batch takes as many bytes as the index cache.
  FBatchEntries = std::max<std::size_t>(
      1,
      static_cast<std::size_t>(std::max(0, GetEngineManager().MaxIndexBufferSize())) / FEntrySize);
  const std::int32_t used = C.DataFile().IOBlocksUsed();
  FBatch.reserve(std::min<std::size_t>(FBatchEntries, static_cast<std::size_t>(used)) * FEntrySize);
  // Slots read through the cache come in runs that fill the data cache.
  const std::int32_t formerReadAhead = C.FReadAheadRecords;
  C.FReadAheadRecords = std::max(
      1, GetEngineManager().MaxDataBufferSize() / std::max(1, C.DataFile().RecordLength()));
  bool going = true;
  RunThenRelease([&] { C.FReadAheadRecords = formerReadAhead; }, [&] { going = GatherKeys(used); });
  if (!going) return FError != nullptr ? TOutcome::Failed : TOutcome::Stopped;
  if (FLastPercent != BuildFullPercent && C.OnProgress) C.OnProgress(BuildFullPercent);
  return TOutcome::Done;
}

bool TMORVATIndexBuild::GatherKeys(std::int32_t Used) {
  // The table is held exclusively and its records do not change during the
  // walk: the slots are read straight from the file in runs (anything
  // cached and changed written first), not one cached slot each. A run
  // that cannot be read is read again slot by slot through the cache, where
  // each record's failure is its own.
  C.DataFile().FlushBuffers();
  const auto slotSize = static_cast<std::size_t>(std::max(1, C.DataFile().IOBlockSize()));
  const auto runSlots =
      static_cast<std::int32_t>(std::max<std::size_t>(1, SlotRunBytes / slotSize));
  FRun.resize(static_cast<std::size_t>(std::min(runSlots, std::max(Used, 1))) * slotSize);
  std::int32_t runFirst = 1;
  std::int32_t runLast = 0;
  bool runRead = false;
  for (std::int32_t number = 1; number <= Used; ++number) {
    if (number > runLast) {
      runFirst = number;
      runLast = std::min(Used, number + runSlots - 1);
      runRead = ReadRun(runFirst, runLast);
    }
    const std::uint8_t* slot =
        runRead ? FRun.data() + static_cast<std::size_t>(number - runFirst) * slotSize : nullptr;
    if (!GatherRecordKey(number, slot)) return false;
    if (FBatch.size() >= FBatchEntries * FEntrySize && !InsertBatch()) return false;
    Progress(number, Used);
  }
  return InsertBatch();
}

std::uint32_t TMORVATIndexBuild::EntryRecord(std::uint32_t Entry) const {
  return LoadLE<std::uint32_t>(EntryKey(Entry) + C.KeySize());
}

bool TMORVATIndexBuild::ReadRun(std::int32_t First, std::int32_t Last) {
  TMORVATDataFile& data = C.DataFile();
  const auto slotSize = static_cast<std::size_t>(data.IOBlockSize());
  const std::size_t bytes = static_cast<std::size_t>(Last - First + 1) * slotSize;
  try {
    ReadFileAt(data, data.BlockPosition(First), FRun.data(), static_cast<std::int32_t>(bytes));
  } catch (const std::exception&) {
    return false;
  }
  if (data.Encrypted())
    for (std::size_t at = 0; at < bytes; at += slotSize)
      data.DecryptBytes(FRun.data() + at, static_cast<std::int32_t>(slotSize));
  return true;
}

bool TMORVATIndexBuild::GatherRecordKey(std::int32_t RecordNumber, const std::uint8_t* Slot) {
  const std::size_t at = FBatch.size();
  try {
    TMORVATBufferPin pin;
    if (Slot == nullptr) {
      if (!Table().GetRecord(&C, RecordNumber, /*ReadAhead=*/true, ReadAheadForward, pin))
        C.DataFile().RaiseBuffersCorrupt(RecordNumber);
      Slot = pin.As<TMORVATRecord>().Buffer();
    }
    if (GetRecordStatus(Slot) == RecordStatusDeleted) return true;
    FBatch.resize(at + FEntrySize);
    C.FKeys.GetKeyValues(Slot, FBatch.data() + at);
    StoreLE<std::uint32_t>(FBatch.data() + at + C.KeySize(),
                           static_cast<std::uint32_t>(RecordNumber));
    return true;
  } catch (...) {
    // The record stays without a key.
    FBatch.resize(at);
    return RecordFailed();
  }
}

bool TMORVATIndexBuild::InsertBatch() {
  const std::vector<std::uint32_t> order = SortBatch();
  const bool going = C.Tree().RootPageNumber() == 0 ? LoadBatch(order) : AddBatch(order);
  FBatch.clear();
  return going;
}

std::vector<std::uint32_t> TMORVATIndexBuild::SortBatch() const {
  return SortKeyEntries(C.FKeys, FBatch.data(),
                        static_cast<std::uint32_t>(FBatch.size() / FEntrySize), FEntrySize,
                        C.KeySize());
}

bool TMORVATIndexBuild::LoadBatch(const std::vector<std::uint32_t>& Order) {
  const bool unique = C.FKeys.Definition().KeyUnique;
  const std::uint16_t keySize = C.KeySize();
  std::size_t next = 0;
  const std::uint8_t* previous = nullptr;
  bool stopped = false;
  // A failure of the data-loss handler itself is raised as it is.
  std::exception_ptr handlerError;
  try {
    C.Tree().LoadSortedKeys([&](const std::uint8_t*& Key, std::uint32_t& RecordNumber) {
      while (next < Order.size()) {
        const std::uint32_t entry = Order[next++];
        const std::uint8_t* key = EntryKey(entry);
        if (unique && previous != nullptr && C.FKeys.CompareKeys(previous, key, keySize) == 0) {
          try {
            if (KeyViolation(static_cast<std::int32_t>(EntryRecord(entry)))) continue;
          } catch (...) {
            handlerError = std::current_exception();
          }
          stopped = true;
          return false;
        }
        previous = key;
        Key = key;
        RecordNumber = EntryRecord(entry);
        return true;
      }
      return false;
    });
  } catch (...) {
    // The pages could not be written: the index cannot be completed, and
    // the build stops whatever the answer; an answer to go on, or no one
    // to ask, has the failure raised.
    if (C.OnDataLost && !FStopAsking) Ask(dlUnknown, {});
    if (FContinue) FError = std::current_exception();
    return false;
  }
  if (handlerError != nullptr) std::rethrow_exception(handlerError);
  return !stopped;
}

bool TMORVATIndexBuild::AddBatch(const std::vector<std::uint32_t>& Order) {
  TMORVATIndexTree& tree = C.Tree();
  const bool unique = C.FKeys.Definition().KeyUnique;
  for (const std::uint32_t entry : Order) {
    const std::uint8_t* key = EntryKey(entry);
    const std::uint32_t number = EntryRecord(entry);
    bool duplicate = false;
    try {
      duplicate = unique && tree.HasKey(key);
      if (!duplicate) tree.AddKey(key, number);
    } catch (...) {
      if (!RecordFailed()) return false;
      continue;
    }
    if (duplicate && !KeyViolation(static_cast<std::int32_t>(number))) return false;
  }
  return true;
}

bool TMORVATIndexBuild::KeyViolation(std::int32_t RecordNumber) {
  if (FSuppressKeyViolation || FStopAsking) {
    FRemoved.push_back(RecordNumber);
    return true;
  }
  std::string message;
  try {
    C.Tree().RaiseKeyViolation();
  } catch (const EMORVATEngineError& E) {
    message = E.what();
  }
  if (Ask(dlKeyViolation, message)) FRemoved.push_back(RecordNumber);
  return FContinue;
}

bool TMORVATIndexBuild::RecordFailed() {
  bool engine = false;
  try {
    throw;
  } catch (const EMORVATEngineError&) {
    engine = true;
  } catch (...) {
  }
  if (FStopAsking && engine) return true;
  if (!C.OnDataLost) {
    // Nobody can be asked: the build stops and the failure is reported,
    // rather than a record left without its key.
    FError = std::current_exception();
    return false;
  }
  Ask(dlUnknown, {});
  return FContinue;
}

bool TMORVATIndexBuild::Ask(TDataLossCause Cause, const std::string& ContextInfo) {
  if (C.OnDataLost) C.OnDataLost(Cause, ContextInfo, FContinue, FStopAsking);
  return FContinue;
}

void TMORVATIndexBuild::Progress(std::int32_t RecordNumber, std::int32_t Used) {
  if (!C.OnProgress) return;
  const auto percent = static_cast<std::int32_t>(
      std::lround(static_cast<double>(RecordNumber) / Used * BuildFullPercent));
  if (percent < FLastPercent + FProgressStep) return;
  FLastPercent = percent;
  C.OnProgress(static_cast<std::uint8_t>(percent));
}

void TMORVATIndexBuild::RemoveRecords() {
  if (FRemoved.empty()) return;
  // In slot order, as the walk met them.
  std::sort(FRemoved.begin(), FRemoved.end());
  // Keys go by key alone: in the new unique index the record's key is the
  // kept record's, so that index is left out.
  const auto holdsKey = [&](std::uint8_t Pos) { return Pos != FNewIndex; };
  for (const std::int32_t number : FRemoved)
    C.RemoveRecordSlot(number, holdsKey, /*RemoveWords=*/true);
}

void TMORVATCursor::RemoveRecordSlot(std::int32_t RecordNumber,
                                     const std::function<bool(std::uint8_t)>& HoldsKey,
                                     bool RemoveWords) {
  TMORVATDataFile& data = DataFile();
  TMORVATIndexFile& index = Table().IndexFile();
  const auto size = static_cast<std::size_t>(PhysicalRecordSize());
  std::vector<std::uint8_t> image(static_cast<std::size_t>(RecordSize()), 0);
  std::vector<std::uint8_t> key(MaxKeyBufferSize);
  {
    TMORVATBufferPin pin;
    if (!Table().GetRecord(this, RecordNumber, false, ReadAheadNone, pin))
      data.RaiseBuffersCorrupt(RecordNumber);
    std::memcpy(image.data(), pin.As<TMORVATRecord>().Buffer(), size);
  }
  for (std::uint8_t pos = 0; pos <= index.IndexCount(); ++pos) {
    if (!HoldsKey(pos)) continue;
    SwitchIndex(pos);
    FKeys.GetKeyValues(image.data(), key.data());
    Tree().RemoveKey(key.data());
  }
  if (RemoveWords && FTextIndex != nullptr && index.GetRootPageNumber(TextIndexPos) != 0)
    FTextIndex->DeleteTextIndexWords(image.data());
  if (BlobFieldCount() > 0) {
    TMORVATBlobHandles& blobs = Blobs();
    RunThenRelease([&] { blobs.FreeAllBlobs(false); },
                   [&] {
                     blobs.DeleteAllBlobs(image.data());
                     const TMORVATPostBlobs posted =
                         blobs.TakePostBlobs(image.data(), /*UsePhysicalFields=*/true);
                     blobs.WritePostBlobs(image.data(), posted);
                   });
  }
  TMORVATBufferPin pin;
  if (!Table().GetRecord(this, RecordNumber, false, ReadAheadNone, pin))
    data.RaiseBuffersCorrupt(RecordNumber);
  TMORVATRecord& slot = pin.As<TMORVATRecord>();
  // The slot keeps the emptied BLOB chains for the record that takes it.
  std::memcpy(slot.Buffer(), image.data(), size);
  const std::int32_t head = data.GetNextFreeRecord();
  slot.SetStatus(RecordStatusDeleted);
  slot.SetNextFreeNumber(head == data.IOBlocksUsed() + 1 ? 0 : head);
  slot.SetIsDirty(true);
  data.SetNextFreeRecord(RecordNumber);
  data.DecRecordCount();
}

void TMORVATIndexBuild::Restore() noexcept {
  C.PutBackSavedIndex(FSavedName, FTempInMemory, FError);
}

void TMORVATCursor::PutBackSavedIndex(const std::string& SavedName, bool SavedInMemory,
                                      std::exception_ptr& Error) noexcept {
  // Each step runs whatever the one before did; nothing cached is written
  // again, the files being as the flush before the copy left them.
  try {
    Table().InternalRestoreIndex(SavedName, SavedInMemory, /*RemoveOnly=*/false,
                                 /*RemoveBackup=*/true);
  } catch (...) {
    if (Error == nullptr) Error = std::current_exception();
  }
  try {
    Table().FreeBuffers({.ReadHeaders = true, .ReadIndexes = true});
    SynchLastUpdateStamps();
  } catch (...) {
    if (Error == nullptr) Error = std::current_exception();
  }
  Table().DropSavedIndex(SavedName, SavedInMemory, /*RemoveBackup=*/true);
}

void TMORVATIndexBuild::RemoveSavedCopy() noexcept {
  Table().DropSavedIndex(FSavedName, FTempInMemory, /*RemoveBackup=*/true);
}

void TMORVATIndexBuild::Finish() {
  C.SynchLastUpdateStamps();
  // A cursor opened without an index (to repair) stands on the primary one.
  C.ReselectIndex(FFormerIndex == NoIndexSelected ? PrimaryIndexPos : FFormerIndex);
  C.Tree().ClearRange(C.TotalRecordCount());
  C.RefreshRangeAndFilters();
  C.SetToBegin();
}

void TMORVATCursor::AddPrimaryIndex(TMORVATIndexDefinition& NewIndexDefinition,
                                    bool SuppressKeyViolation) {
  if (FRemote != nullptr) return RemoteAddIndex(/*Primary=*/true, NewIndexDefinition);
  TMORVATIndexBuild(*this, NewIndexDefinition, /*Primary=*/true, SuppressKeyViolation).Run();
}

void TMORVATCursor::AddSecondaryIndex(TMORVATIndexDefinition& NewIndexDefinition,
                                      bool SuppressKeyViolation) {
  if (FRemote != nullptr) return RemoteAddIndex(/*Primary=*/false, NewIndexDefinition);
  TMORVATIndexBuild(*this, NewIndexDefinition, /*Primary=*/false, SuppressKeyViolation).Run();
}

// ---------------------------------------------------------------------------
// Dropping indexes

void TMORVATCursor::BuildAutoPrimaryIndex() {
  RunOperation([&] {
    ReselectIndex(PrimaryIndexPos);
    std::vector<std::uint8_t> key(KeySize());
    std::int32_t count = 0;
    ForEachLiveRecord(Table(), this, [&](const std::uint8_t* Record, std::int32_t RecordNumber) {
      ++count;
      FKeys.GetKeyValues(Record, key.data());
      Tree().AddKey(key.data(), static_cast<std::uint32_t>(RecordNumber));
    });
    DataFile().SetRecordCount(count);
  });
}

void TMORVATCursor::DeleteIndexByPos(std::uint8_t CurIndexPos, bool AddPrimaryIfNeeded,
                                     bool AdjustIndexDefinitions) {
  RunOperation([&] {
    TMORVATIndexFile& index = Table().IndexFile();
    const std::uint8_t former = FIndexPos;
    const bool userPrimary = CurIndexPos == PrimaryIndexPos && !index.AutoPrimaryIndex();
    const bool secondary = CurIndexPos >= 1 && CurIndexPos <= index.IndexCount();
    if (secondary || CurIndexPos == TextIndexPos || userPrimary) {
      ReselectIndex(CurIndexPos);
      if (index.GetRootPageNumber(CurIndexPos) != 0) Tree().FreeIndexPages();
    }
    index.DeleteIndex(CurIndexPos, AdjustIndexDefinitions);
    if (userPrimary && AddPrimaryIfNeeded) BuildAutoPrimaryIndex();
    // The former index may have moved down a slot, or be gone.
    std::uint8_t back = former;
    if (AdjustIndexDefinitions && secondary && former != PhysicalOrderIndexPos &&
        former != TextIndexPos && former != NoIndexSelected && former >= CurIndexPos)
      back = former == CurIndexPos ? PrimaryIndexPos : static_cast<std::uint8_t>(former - 1);
    if (back == NoIndexSelected) back = PrimaryIndexPos;
    ReselectIndex(back);
  });
}

void TMORVATCursor::DeleteIndex(std::string_view DeleteIndexName) {
  if (FRemote != nullptr) return RemoteDeleteIndex(DeleteIndexName, /*All=*/false);
  CheckTransaction();
  CheckExclusive();
  CheckNotReadOnly();
  RunOperation([&] {
    const TMORVATIndexFile& index = Table().IndexFile();
    const std::string_view name = Trim(DeleteIndexName);
    std::int32_t found = -1;
    for (std::uint8_t pos = 0; pos <= index.IndexCount() && found < 0; ++pos) {
      if (AnsiSameText(Trim(index.GetIndexDefinition(pos).IndexName.View()), name)) found = pos;
    }
    if (found < 0)
      GetEngineManager().RaiseError(ErrInvalidIndexName,
                                    {.DatabaseName = ProperDatabaseName(),
                                     .TableName = ProperTableName(),
                                     .IndexName = std::string(DeleteIndexName)});
    Tree().ClearRange(TotalRecordCount());
    DeleteIndexByPos(static_cast<std::uint8_t>(found), /*AddPrimaryIfNeeded=*/true,
                     /*AdjustIndexDefinitions=*/true);
    ReselectIndex(PrimaryIndexPos);
    Tree().ClearRange(TotalRecordCount());
    RefreshRangeAndFilters();
    SetToBegin();
  });
}

void TMORVATCursor::DeleteAllIndexes() {
  if (FRemote != nullptr) return RemoteDeleteIndex({}, /*All=*/true);
  CheckTransaction();
  CheckExclusive();
  CheckNotReadOnly();
  RunOperation([&] {
    Tree().ClearRange(TotalRecordCount());
    for (std::int32_t pos = Table().IndexFile().IndexCount(); pos >= 0; --pos)
      DeleteIndexByPos(static_cast<std::uint8_t>(pos), /*AddPrimaryIfNeeded=*/true,
                       /*AdjustIndexDefinitions=*/true);
    ReselectIndex(PrimaryIndexPos);
    Tree().ClearRange(TotalRecordCount());
    RefreshRangeAndFilters();
    SetToBegin();
  });
}

// ---------------------------------------------------------------------------
// Dump and space statistics

namespace {

// A walk over the pages of the cursor's active index from its root, each
// page once, children in key order. Visit(page, level) runs before the
// children of an internal page, Leave(page) after them. A page met again, a
// descent below the deepest level, or a page that is no index page of the
// index raises 8965.
class TPageWalk {
 public:
  TPageWalk(TMORVATIndexFile& IndexFile, TMORVATCursorServices* Cursor, std::uint8_t IndexPos,
            std::uint16_t KeySize)
      : FIndexFile(IndexFile), FCursor(Cursor), FIndexPos(IndexPos), FKeySize(KeySize) {}

  [[noreturn]] void RaiseCorrupt(std::uint32_t PageNumber) const {
    FIndexFile.RaiseBuffersCorrupt(static_cast<std::int32_t>(PageNumber));
  }

  // The page, pinned; checked that it was not met before.
  TMORVATPage& Enter(std::uint32_t PageNumber, std::int32_t Level, TMORVATBufferPin& Pin) {
    if (Level > MaxTreeLevels || PageNumber == 0 || !FIndexFile.IsValidPageNumber(PageNumber) ||
        !FSeen.insert(PageNumber).second)
      RaiseCorrupt(PageNumber);
    if (!FIndexFile.GetBuffer(FCursor, FIndexPos, static_cast<std::int32_t>(PageNumber), false,
                              ReadAheadNone, Pin))
      RaiseCorrupt(PageNumber);
    TMORVATPage& page = Pin.As<TMORVATPage>();
    if (page.PageType() > ptRootLeaf || page.KeySize() != FKeySize) RaiseCorrupt(PageNumber);
    return page;
  }

  // The children of an internal page in key order.
  static std::vector<std::uint32_t> Children(TMORVATPage& Page) {
    std::vector<std::uint32_t> children;
    if (!IsInternalPage(Page.PageType())) return children;
    for (std::int32_t pos = 1; pos <= Page.NumberOfKeys(); ++pos)
      children.push_back(Page.GetRecordNumber(pos));
    return children;
  }

 private:
  TMORVATIndexFile& FIndexFile;
  TMORVATCursorServices* FCursor;
  std::uint8_t FIndexPos;
  std::uint16_t FKeySize;
  std::unordered_set<std::uint32_t> FSeen;
};

const char* PageTitle(std::uint8_t PageType) {
  switch (PageType) {
    case ptRoot:
      return "\r\n\r\nRoot Page # ";
    case ptInternal:
      return "\r\n\r\nInternal Page # ";
    case ptLeaf:
      return "\r\n\r\nExternal Page # ";
    default:
      return "\r\n\r\nRoot/External Page # ";
  }
}

// The dump of the page and its subtree onto Text; a failure ends this
// page's part where it happened.
void DumpPage(TPageWalk& Walk, std::uint32_t PageNumber, std::int32_t Level, std::string& Text) {
  try {
    std::vector<std::uint32_t> children;
    {
      TMORVATBufferPin pin;
      TMORVATPage& page = Walk.Enter(PageNumber, Level, pin);
      const std::string rule(30, '=');
      Text += PageTitle(page.PageType());
      Text += std::to_string(PageNumber);
      Text += "\r\n" + rule + "\r\n";
      Text += "Key Count: " + std::to_string(page.NumberOfKeys()) + "\r\n";
      Text += "Total Page Size: " + std::to_string(page.CompressedSize()) + "\r\n";
      Text += rule + "\r\n";
      for (std::int32_t pos = 1; pos <= page.NumberOfKeys(); ++pos) {
        const auto* key = reinterpret_cast<const char*>(page.GetKey(pos));
        Text.append(key, strnlen(key, page.KeySize()));
        Text +=
            "\r\n\r\nRow/Page Pointer: " + std::to_string(page.GetRecordNumber(pos)) + "\r\n\r\n";
      }
      children = TPageWalk::Children(page);
    }
    for (const std::uint32_t child : children)
      DumpPage(Walk, child, Level + 1, Text);
  } catch (...) {
    // The text built so far is this page's dump.
  }
}

// Runs Work(root) in an operation of the cursor under the table read lock,
// the cursor switched to the index at the position for the while; nothing
// when the index has no pages.
template <class TWork>
void WithIndexPages(TMORVATCursor& Cursor, std::uint8_t IndexPos, TWork Work) {
  Cursor.RunOperation([&] {
    Cursor.ReadLockTable();
    const std::uint8_t former = Cursor.IndexPos();
    RunThenRelease(
        [&] { Cursor.SwitchIndex(former == NoIndexSelected ? Cursor.IndexPos() : former); },
        [&] {
          Cursor.SwitchIndex(IndexPos);
          const std::uint32_t root = Cursor.Tree().RootPageNumber();
          if (root != 0) Work(root);
        });
  });
}

}  // namespace

std::string TMORVATCursor::DumpIndex(std::uint8_t IndexPosToDump) {
  std::string text;
  WithIndexPages(*this, IndexPosToDump, [&](std::uint32_t Root) {
    TPageWalk walk(Table().IndexFile(), this, FIndexPos, KeySize());
    DumpPage(walk, Root, 1, text);
  });
  return text;
}

TMORVATCursor::TIndexSpaceStats TMORVATCursor::IndexSpaceStats(std::uint8_t IndexPos, bool Free) {
  TIndexSpaceStats stats;
  WithIndexPages(*this, IndexPos, [&](std::uint32_t Root) {
    const std::int32_t size = IndexPageBufferSize();
    const std::int32_t key = KeySize();
    const bool compressed = FKeys.Definition().KeyCompressionType != 0;
    TPageWalk walk(Table().IndexFile(), this, FIndexPos, KeySize());
    const auto visit = [&](const auto& Self, std::uint32_t Number, std::int32_t Level) -> void {
      std::vector<std::uint32_t> children;
      std::int64_t keys = 0;
      bool leaf = false;
      std::int64_t leafUsed = 0;
      std::int64_t leafFree = 0;
      {
        TMORVATBufferPin pin;
        TMORVATPage& page = walk.Enter(Number, Level, pin);
        keys = page.NumberOfKeys();
        leaf = IsLeafPage(page.PageType());
        leafUsed = compressed ? page.CompressedSize() : keys * (key + LeafSlotExtra);
        leafFree = compressed && keys > page.MaximumKeys() ? size - page.CompressedSize()
                                                           : size - keys * (key + LeafSlotExtra);
        children = TPageWalk::Children(page);
      }
      if (leaf) {
        ++stats.ExternalCount;
        stats.KeyCount += keys;
        stats.ExternalSpace += Free ? leafFree : leafUsed;
        return;
      }
      for (const std::uint32_t child : children)
        Self(Self, child, Level + 1);
      ++stats.InternalCount;
      const std::int64_t used = keys * (key + InternalSlotExtra);
      stats.InternalSpace += Free ? size - used : used;
    };
    visit(visit, Root, 1);
  });
  return stats;
}

TMORVATCursor::TIndexSpaceStats TMORVATCursor::GetIndexFreeSpaceStats(
    std::uint8_t IndexPosToCheck) {
  TIndexSpaceStats stats = IndexSpaceStats(IndexPosToCheck, /*Free=*/true);
  stats.KeyCount = 0;
  return stats;
}

TMORVATCursor::TIndexSpaceStats TMORVATCursor::GetIndexSpaceStats(std::uint8_t IndexPosToCheck) {
  return IndexSpaceStats(IndexPosToCheck, /*Free=*/false);
}

}  // namespace morvat
