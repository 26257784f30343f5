// Records appended in bulk to a new table held exclusively: slots written
// in runs, keys added in key order, BLOBs and full-text words with them.

#include "engine/cursor/bulk_append.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/key_builder.h"
#include "engine/cursor/key_entry_sort.h"
#include "engine/cursor/record_layout.h"
#include "engine/cursor/text_index.h"
#include "engine/storage/buffer_slabs.h"
#include "engine/storage/data_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/table_file_header.h"
#include "engine/storage/table_manager.h"

namespace morvat {

namespace {

// Appends records to the data file of a new table that this process holds
// exclusively, in runs written straight to the file rather than one cached
// slot each: no slot after the last one is cached, and nobody else reads the
// file until the table is closed. With CacheRecords a run's records join the
// cache once written, unless the file gives its records where they lie (in
// memory). The header counts each slot at once; Flush
// writes the run (and must come before anything reads those slots).
class TRecordAppender {
 public:
  TRecordAppender(TMORVATTableManager& Table, std::size_t RecordSize, bool CacheRecords)
      : FTable(Table), FData(Table.DataFile()), FRecordSize(RecordSize), FCache(CacheRecords) {
    FRunSize = std::max<std::size_t>(1, RunBytes / RecordSize) * RecordSize;
    FRun = std::make_unique_for_overwrite<std::uint8_t[]>(FRunSize);
    // The file is full (CheckFileFull) at the engine's most records, or
    // once its blocks take it past the engine's largest file: the first
    // count of blocks used at which either holds, so that each record
    // compares one number.
    const TMORVATEngineManager& engine = GetEngineManager();
    const std::int64_t room = engine.MaximumFileSize() - FData.HeaderSize();
    const std::int64_t block = FData.IOBlockSize();
    const std::int64_t bySize = room < 0 || block < 1 ? 0 : room / block + 1;
    FFullAt = std::min<std::int64_t>(engine.MaximumNumRecords(), bySize);
  }
  // Stores the record (RecordSize bytes, its header's number set here) in
  // the next slot and gives the slot's number.
  std::int32_t Append(std::uint8_t* Record) {
    if (FData.IOBlocksUsed() >= FFullAt) FData.CheckFileFull();
    if (FUsed == FRunSize) Flush();
    const std::int32_t number = FData.IOBlocksUsed() + 1;
    if (FUsed == 0) FFirst = number;
    PutRecordNo(Record, number);
    std::uint8_t* slot = FRun.get() + FUsed;
    std::memcpy(slot, Record, FRecordSize);
    if (FData.Encrypted()) FData.EncryptBytes(slot, static_cast<std::int32_t>(FRecordSize));
    FUsed += FRecordSize;
    FData.IncEndingBlock();
    return number;
  }
  // The run written; with CacheRecords its records cached too.
  void Flush() {
    if (FUsed == 0) return;
    WriteFileAt(FData, FData.BlockPosition(FFirst), FRun.get(), static_cast<std::int32_t>(FUsed));
    FTable.MarkWrittenTo();
    const auto count = static_cast<std::int32_t>(FUsed / FRecordSize);
    FUsed = 0;
    // A file whose blocks are read where they lie need not cache them.
    if (FCache && !FData.ReadsBlocksInPlace()) FData.CacheWrittenBlocks(FFirst, count, FRun.get());
  }

 private:
  static constexpr std::size_t RunBytes = 256 * 1024;

  TMORVATTableManager& FTable;
  TMORVATDataFile& FData;
  std::size_t FRecordSize;
  bool FCache;
  // The run's bytes, of which FUsed hold records so far.
  std::unique_ptr<std::uint8_t[]> FRun;
  std::size_t FRunSize = 0;
  std::size_t FUsed = 0;
  std::int32_t FFirst = 0;
  std::int64_t FFullAt = 0;
};

// The most bytes of keys held back before they are added: enough for the
// keys of a few million records, so that a new table's trees are mostly
// loaded once, in key order, at the end.
constexpr std::size_t MaxPendingKeyBytes = 256 * 1024 * 1024;

// The keys held back for an index: from 2 MiB up in memory faulted in by
// the huge page.
using TPendingKeys = std::vector<std::uint8_t, TMORVATLargeTableAllocator<std::uint8_t>>;

// The memory of the keys held back by the thread's last appends, which the
// next appends take again: memory fresh from the system costs a page fault
// for every page first touched, and the heap may hand a million keys' memory
// back to the system when they are added. Stores of MinKeptPendingBytes and
// more are kept, at most MaxKeptPendingStores of them and
// MaxKeptPendingBytes in all.
constexpr std::size_t MinKeptPendingBytes = std::size_t{256} << 10;
constexpr std::size_t MaxKeptPendingBytes = std::size_t{64} << 20;
constexpr std::size_t MaxKeptPendingStores = 4;
thread_local std::vector<TPendingKeys> KeptPendingKeys;

// Kept memory with room for Bytes: the smallest that has it, else the
// largest; an empty store when none is kept.
TPendingKeys TakeKeptPendingKeys(std::size_t Bytes) {
  std::vector<TPendingKeys>& kept = KeptPendingKeys;
  if (kept.empty()) return {};
  std::size_t best = 0;
  for (std::size_t i = 1; i < kept.size(); ++i) {
    const std::size_t room = kept[i].capacity();
    const std::size_t bestRoom = kept[best].capacity();
    if (bestRoom >= Bytes ? room >= Bytes && room < bestRoom : room > bestRoom) best = i;
  }
  TPendingKeys taken = std::move(kept[best]);
  kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(best));
  return taken;
}

// Keeps the memory of Keys when it fits beside what is kept.
void KeepPendingKeys(TPendingKeys& Keys) noexcept {
  if (Keys.capacity() < MinKeptPendingBytes || KeptPendingKeys.size() >= MaxKeptPendingStores)
    return;
  std::size_t bytes = Keys.capacity();
  for (const TPendingKeys& kept : KeptPendingKeys)
    bytes += kept.capacity();
  if (bytes > MaxKeptPendingBytes) return;
  try {
    Keys.clear();
    KeptPendingKeys.push_back(std::move(Keys));
  } catch (const std::bad_alloc&) {
    // Freed instead.
  }
}

}  // namespace

TMORVATIndexAccess::TMORVATIndexAccess(TMORVATCursor& Cursor, std::uint8_t IndexPos)
    : Pos(IndexPos) {
  TMORVATIndexFile& indexFile = Cursor.TableManager()->IndexFile();
  const TMORVATIndexDefinition& definition = indexFile.GetIndexDefinition(IndexPos);
  Unique = definition.KeyUnique;
  Name = IndexPos == PrimaryIndexPos ? std::string("Primary") : definition.IndexName.Str();
  Keys.LoadKeyDefinition(IndexPos, definition, Cursor.Layout());
  Tree = std::make_unique<TMORVATIndexTree>(indexFile, Keys, &Cursor);
  Key.resize(std::max<std::size_t>(1, Keys.KeySize()));
}

// A key builder and a tree for an index of the table, and the keys not yet
// added: each key followed by its record number. For a unique index the
// keys held back are also found through a hash table of their entries
// (compared byte for byte), for FindDuplicate; the table is made at the
// first question and kept from then on, so that appends that never ask
// (a result table's rows, unique by their record IDs) do not pay for it.
struct TMORVATBulkAppend::TIndexWriter : TMORVATIndexAccess {
  TIndexWriter(TMORVATCursor& Cursor, std::uint8_t IndexPos)
      : TMORVATIndexAccess(Cursor, IndexPos),
        KeySize(static_cast<std::size_t>(Keys.KeySize())),
        Stride(KeySize + sizeof(std::int32_t)) {}
  ~TIndexWriter() { KeepPendingKeys(Pending); }
  TIndexWriter(const TIndexWriter&) = delete;
  TIndexWriter& operator=(const TIndexWriter&) = delete;

  TPendingKeys Pending;
  // Open addressing: each slot 0 (free) or an entry's number plus one.
  std::vector<std::uint32_t> Slots;
  std::size_t KeySize = 0;
  std::size_t Stride = 0;

  std::size_t Count() const { return Pending.size() / Stride; }
  const std::uint8_t* EntryKey(std::size_t Entry) const { return Pending.data() + Entry * Stride; }
  std::size_t HashOf(const std::uint8_t* Key) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(Key), KeySize));
  }
  // The hash table's slot of Key: the one holding an equal key, or the free
  // slot where it would go.
  std::uint32_t& SlotOf(const std::uint8_t* Key) {
    const std::size_t mask = Slots.size() - 1;
    for (std::size_t at = HashOf(Key) & mask;; at = (at + 1) & mask) {
      std::uint32_t& slot = Slots[at];
      if (slot == 0 || std::memcmp(EntryKey(slot - 1), Key, KeySize) == 0) return slot;
    }
  }
  void Grow() {
    std::vector<std::uint32_t> old = std::move(Slots);
    Slots.assign(std::max<std::size_t>(1024, old.size() * 2), 0);
    for (const std::uint32_t entry : old)
      if (entry != 0) SlotOf(EntryKey(entry - 1)) = entry;
  }
  // Whether a key held back equals Key byte for byte.
  bool Holds(const std::uint8_t* Key) {
    if (Count() == 0) return false;
    if (Slots.empty()) Hash();
    return SlotOf(Key) != 0;
  }
  // The hash table of the entries held back; of equal keys the first.
  void Hash() {
    std::size_t size = 1024;
    while (size < (Count() + 1) * 2)
      size *= 2;
    Slots.assign(size, 0);
    for (std::size_t entry = 0; entry < Count(); ++entry) {
      std::uint32_t& slot = SlotOf(EntryKey(entry));
      if (slot == 0) slot = static_cast<std::uint32_t>(entry + 1);
    }
  }

  // Made is the record's key when the caller made it already.
  void Add(const std::uint8_t* Record, std::int32_t Number, const std::uint8_t* Made = nullptr) {
    if (Unique && !Keys.PlainOrder()) {
      // Keys of different bytes may be equal under the index's order (a
      // locale ignores some characters): such an index takes each key into
      // the tree at once, where the next record's check compares in that
      // order.
      Tree->AddKey(Made != nullptr ? Made : KeyOf(Record), static_cast<std::uint32_t>(Number));
      return;
    }
    const std::size_t at = Pending.size();
    Pending.resize(at + Stride);
    if (Made != nullptr)
      std::memcpy(Pending.data() + at, Made, KeySize);
    else
      Keys.GetKeyValues(Record, Pending.data() + at);
    StoreLE<std::int32_t>(Pending.data() + at + KeySize, Number);
    if (!Unique || Slots.empty()) return;
    if ((Count() + 1) * 2 > Slots.size()) Grow();
    std::uint32_t& slot = SlotOf(Pending.data() + at);
    if (slot == 0) slot = static_cast<std::uint32_t>(Count());
  }
  // The keys held back added to the tree in key order (equal keys in record
  // order). An empty tree is loaded from one end to the other; it is filled
  // key by key when it holds keys already or when two keys of a unique
  // index are equal (a caller that did not ask FindDuplicate).
  void AddPending() {
    AddKeyEntries(*Tree, Keys, Pending.data(), static_cast<std::uint32_t>(Count()), Stride,
                  static_cast<std::uint16_t>(KeySize), Unique);
    Pending.clear();
    Slots.clear();
  }
};

struct TMORVATBulkAppend::TState {
  TState(TMORVATTableManager& Table, std::size_t RecordSize, bool CacheRecords)
      : Appender(Table, RecordSize, CacheRecords) {}
  TRecordAppender Appender;
  // The table's last record ID, following the IDs of the records stored
  // (as a record posted one by one makes it follow), written at Finish:
  // the records a table gets later take IDs of their own.
  std::int32_t LastRecordID = 0;
  std::vector<std::unique_ptr<TIndexWriter>> Indexes;
  bool TextIndex = false;
  bool HasBlobs = false;
  std::size_t PendingBytes = 0;
  std::vector<std::uint8_t> EmptySlot;
};

TMORVATBulkAppend::TMORVATBulkAppend(TMORVATCursor& Target, bool CacheRecords) : FTarget(Target) {
  TMORVATTableManager& table = *Target.TableManager();
  TMORVATIndexFile& indexFile = table.IndexFile();
  FState = std::make_unique<TState>(table, static_cast<std::size_t>(Target.PhysicalRecordSize()),
                                    CacheRecords);
  for (std::uint8_t pos = 0; pos <= indexFile.IndexCount(); ++pos)
    FState->Indexes.push_back(std::make_unique<TIndexWriter>(Target, pos));
  FState->TextIndex = indexFile.GetIndexDefinition(TextIndexPos).KeyFieldCount > 0;
  FState->HasBlobs = table.HasBlobFields();
  FState->EmptySlot.assign(static_cast<std::size_t>(Target.RecordSize()), 0);
  FState->LastRecordID = table.DataFile().GetLastRecordID();
}

TMORVATBulkAppend::~TMORVATBulkAppend() = default;

bool TMORVATBulkAppend::FindDuplicate(const std::uint8_t* Record, std::string& IndexName) {
  for (const std::unique_ptr<TIndexWriter>& index : FState->Indexes) {
    if (!index->Unique) continue;
    const std::uint8_t* key = index->KeyOf(Record);
    if (index->Holds(key) || (index->Tree->RootPageNumber() != 0 && index->Tree->HasKey(key))) {
      IndexName = index->Name;
      return true;
    }
  }
  return false;
}

std::int32_t TMORVATBulkAppend::Append(std::uint8_t* Record) {
  return Append(Record, nullptr);
}

std::int32_t TMORVATBulkAppend::Append(std::uint8_t* Record, const std::uint8_t* PrimaryKey) {
  TState& state = *FState;
  if (state.HasBlobs) {
    TMORVATBlobHandles& blobs = FTarget.Blobs();
    const TMORVATPostBlobs posted = blobs.TakePostBlobs(Record, true);
    blobs.CopyBlobBlocks(state.EmptySlot.data(), Record, true);
    blobs.UpdateBlobBlocks(Record, posted, true);
    blobs.WritePostBlobs(Record, posted);
    blobs.FreeAllBlobs(false);
  }
  const std::int32_t number = state.Appender.Append(Record);
  FTarget.TableManager()->DataFile().IncRecordCount();
  state.LastRecordID = FollowStoredValue(state.LastRecordID, GetRecordID(Record));
  for (const std::unique_ptr<TIndexWriter>& index : state.Indexes) {
    index->Add(Record, number, index->Pos == PrimaryIndexPos ? PrimaryKey : nullptr);
    state.PendingBytes += index->Stride;
  }
  if (state.PendingBytes >= MaxPendingKeyBytes) AddPendingKeys();
  if (state.TextIndex) FTarget.TextIndex()->AddStoredTextIndexWords(Record, number);
  return number;
}

void TMORVATBulkAppend::Reserve(std::size_t Records) {
  for (const std::unique_ptr<TIndexWriter>& index : FState->Indexes) {
    const std::size_t room = std::min(index->Pending.size() + Records * index->Stride,
                                      MaxPendingKeyBytes + index->Stride);
    if (index->Pending.capacity() < room && index->Pending.empty()) {
      KeepPendingKeys(index->Pending);
      index->Pending = TakeKeptPendingKeys(room);
    }
    index->Pending.reserve(room);
  }
}

void TMORVATBulkAppend::AddPendingKeys() {
  for (const std::unique_ptr<TIndexWriter>& index : FState->Indexes)
    index->AddPending();
  FState->PendingBytes = 0;
}

void TMORVATBulkAppend::Finish() {
  FState->Appender.Flush();
  TMORVATDataFile& data = FTarget.TableManager()->DataFile();
  if (data.GetLastRecordID() != FState->LastRecordID) data.SetLastRecordID(FState->LastRecordID);
  AddPendingKeys();
}

}  // namespace morvat
