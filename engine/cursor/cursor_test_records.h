#pragma once

// Records written for the cursor's tests as an insert, an update or a delete
// leaves them on disk: the record slot through the table manager (a new one
// or the head of the free chain), a record ID and hash, and a key in every
// index through the index tree, under the table's write lock and flushed.
// The writing cursor refreshes afterwards; other cursors and processes see
// the change by its stamps.
//
//   std::vector<std::uint8_t> record = mtest::NewRecord(cursor);
//   cursor.PutField(1, record.data(), &nummer);
//   const std::int32_t slot = mtest::InsertRecord(cursor, record.data());

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/run_then_release.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/storage/data_file.h"
#include "engine/storage/table_manager.h"

namespace mtest {

// A cleared record buffer of the cursor's size.
inline std::vector<std::uint8_t> NewRecord(morvat::TMORVATCursor& Cursor) {
  std::vector<std::uint8_t> record(static_cast<std::size_t>(Cursor.RecordSize()));
  Cursor.ClearRecord(record.data());
  return record;
}

// What the writing cursor does after a write: refresh (as after another's
// change), or, as its own post does, keep its range and filters record by
// record (RefreshRangeAndFilterUpdate, RefreshRangeAndFilterDelete) with
// its index selected again, and find its current record again.
enum class TAfterWrite { Refresh, Upkeep };

namespace detail {

// Runs Write under the table's write lock in one operation of the cursor,
// then flushes, selects the cursor's index again and refreshes it, or with
// Upkeep runs the upkeep Write returned and finds the current record again.
template <class TWrite>
void WriteRecords(morvat::TMORVATCursor& Cursor, TAfterWrite After, TWrite Write) {
  const std::uint8_t index = Cursor.IndexPos();
  Cursor.RunOperation([&] {
    Cursor.WriteLockTable();
    std::function<void()> upkeep;
    morvat::RunThenRelease(
        [&] {
          Cursor.SwitchIndex(index);
          if (upkeep && After == TAfterWrite::Upkeep) upkeep();
          Cursor.WriteUnlockTable();
        },
        [&] {
          upkeep = Write(*Cursor.TableManager());
          Cursor.FlushBuffers({.ForceDataHeader = true, .ForceIndexHeader = true});
        });
    if (After == TAfterWrite::Refresh)
      Cursor.ForceRefresh();
    else
      Cursor.RepositionCurrentRecord();
  });
}

// The key of the record in every index: Each(key) with the index selected.
template <class TEach>
void ForEachIndex(morvat::TMORVATCursor& Cursor, TEach Each) {
  for (std::uint8_t pos = 0; pos <= Cursor.IndexCount(); ++pos) {
    Cursor.SwitchIndex(pos);
    Each();
  }
}

inline morvat::TMORVATRecord& Slot(morvat::TMORVATTableManager& Table, std::int32_t Number,
                                   morvat::TMORVATBufferPin& Pin) {
  if (!Table.GetRecord(nullptr, Number, false, morvat::ReadAheadNone, Pin))
    throw std::runtime_error("the record slot could not be read");
  return Pin.As<morvat::TMORVATRecord>();
}

}  // namespace detail

// Stores the record's fields as a new record (a new record ID, its hash) and
// returns its slot number; Record's header receives them.
inline std::int32_t InsertRecord(morvat::TMORVATCursor& Cursor, std::uint8_t* Record,
                                 TAfterWrite After = TAfterWrite::Refresh) {
  using namespace morvat;
  std::int32_t number = 0;
  detail::WriteRecords(Cursor, After, [&](TMORVATTableManager& Table) -> std::function<void()> {
    TMORVATDataFile& data = Table.DataFile();
    number = data.GetNextFreeRecord();
    TMORVATBufferPin pin;
    TMORVATRecord& slot = detail::Slot(Table, number, pin);
    if (slot.Status() == RecordStatusDeleted) data.SetNextFreeRecord(slot.NextFreeNumber());
    PutRecordStatus(Record, RecordStatusLive);
    PutRecordNo(Record, number);
    Cursor.SetRecordID(Record, /*Increment=*/false);
    PutRecordHash(Record, Cursor.CalcRecordHash(Record));
    const auto size = static_cast<std::size_t>(Cursor.PhysicalRecordSize());
    std::vector<std::uint8_t> stored(Record, Record + Cursor.RecordSize());
    if (Cursor.BlobFieldCount() > 0) {
      // The BLOBs open on the record are written into chains, the slot's
      // old chains used again; they stay open on Record.
      TMORVATBlobHandles& blobs = Cursor.Blobs();
      const TMORVATPostBlobs posted = blobs.TakePostBlobs(Record, /*UsePhysicalFields=*/true);
      std::vector<std::uint8_t> old(stored.size(), 0);
      if (slot.Status() == RecordStatusDeleted) std::memcpy(old.data(), slot.Buffer(), size);
      blobs.CopyBlobBlocks(old.data(), stored.data(), true);
      blobs.UpdateBlobBlocks(stored.data(), posted, true);
      blobs.UpdateBlobSignatures(stored.data(), posted);
      blobs.WriteChangedBlobs(posted);
      blobs.UpdateBlobBlocks(stored.data(), posted, false);
      blobs.FreeAllBlobs(false);
    }
    std::memcpy(slot.Buffer(), stored.data(), size);
    slot.SetIsDirty(true);
    pin.Release();
    Cursor.SetRecordID(Record, /*Increment=*/true);
    data.IncRecordCount();
    std::vector<std::uint8_t> key(MaxKeyBufferSize);
    detail::ForEachIndex(Cursor, [&] {
      Cursor.GetKeyValues(Record, key.data());
      Cursor.Tree().AddKey(key.data(), static_cast<std::uint32_t>(number));
    });
    return [&] { Cursor.RefreshRangeAndFilterUpdate(number, Record, nullptr); };
  });
  return number;
}

// Gives the record in the slot the fields of Record (its ID kept), a new
// hash and its new keys.
inline void UpdateRecord(morvat::TMORVATCursor& Cursor, std::int32_t Number, std::uint8_t* Record,
                         TAfterWrite After = TAfterWrite::Refresh) {
  using namespace morvat;
  std::vector<std::uint8_t> old;
  detail::WriteRecords(Cursor, After, [&](TMORVATTableManager& Table) -> std::function<void()> {
    TMORVATBufferPin pin;
    TMORVATRecord& slot = detail::Slot(Table, Number, pin);
    old.assign(static_cast<std::size_t>(Cursor.RecordSize()), 0);
    std::memcpy(old.data(), slot.Buffer(), static_cast<std::size_t>(Cursor.PhysicalRecordSize()));
    PutRecordStatus(Record, RecordStatusLive);
    PutRecordNo(Record, Number);
    PutRecordID(Record, GetRecordID(old.data()));
    PutRecordHash(Record, Cursor.CalcRecordHash(Record));
    std::memcpy(slot.Buffer(), Record, static_cast<std::size_t>(Cursor.PhysicalRecordSize()));
    slot.SetIsDirty(true);
    pin.Release();
    std::vector<std::uint8_t> old_key(MaxKeyBufferSize);
    std::vector<std::uint8_t> new_key(MaxKeyBufferSize);
    detail::ForEachIndex(Cursor, [&] {
      Cursor.GetKeyValues(old.data(), old_key.data());
      Cursor.GetKeyValues(Record, new_key.data());
      if (std::memcmp(old_key.data(), new_key.data(), Cursor.KeySize()) != 0)
        Cursor.Tree().ReplaceKey(old_key.data(), new_key.data(),
                                 static_cast<std::uint32_t>(Number));
    });
    return [&] { Cursor.RefreshRangeAndFilterUpdate(Number, Record, old.data()); };
  });
}

// Deletes the record in the slot: its keys go, the slot is marked deleted
// and heads the free chain.
inline void DeleteRecord(morvat::TMORVATCursor& Cursor, std::int32_t Number,
                         TAfterWrite After = TAfterWrite::Refresh) {
  using namespace morvat;
  std::vector<std::uint8_t> old;
  detail::WriteRecords(Cursor, After, [&](TMORVATTableManager& Table) -> std::function<void()> {
    TMORVATDataFile& data = Table.DataFile();
    TMORVATBufferPin pin;
    TMORVATRecord& slot = detail::Slot(Table, Number, pin);
    old.assign(static_cast<std::size_t>(Cursor.RecordSize()), 0);
    std::memcpy(old.data(), slot.Buffer(), static_cast<std::size_t>(Cursor.PhysicalRecordSize()));
    std::vector<std::uint8_t> key(MaxKeyBufferSize);
    detail::ForEachIndex(Cursor, [&] {
      Cursor.GetKeyValues(old.data(), key.data());
      Cursor.Tree().RemoveKey(key.data());
    });
    const std::int32_t head = data.GetNextFreeRecord();
    slot.SetStatus(RecordStatusDeleted);
    slot.SetNextFreeNumber(head == data.IOBlocksUsed() + 1 ? 0 : head);
    data.SetNextFreeRecord(Number);
    data.DecRecordCount();
    return [&] { Cursor.RefreshRangeAndFilterDelete(Number, old.data()); };
  });
}

// ---------------------------------------------------------------------------
// The cursor's own posts, as a client makes them

// Stands on the visible record in the slot, walking from the first one;
// false when the cursor does not show it.
inline bool StandOn(morvat::TMORVATCursor& Cursor, std::int32_t Number) {
  Cursor.SetToBegin();
  while (Cursor.GetNextRecord(nullptr) == 0)
    if (Cursor.CurRecordNumber() == Number) return true;
  return false;
}

// Inserts the record through the cursor's post; its slot number.
inline std::int32_t PostInsert(morvat::TMORVATCursor& Cursor, std::uint8_t* Record) {
  Cursor.AppendRecord(Record, /*RefreshFilter=*/true, /*SetRecordHash=*/true,
                      /*SkipKeyChecks=*/false, /*SkipAutoInc=*/false, /*CopyRecordNo=*/false);
  return morvat::GetRecordNo(Record);
}

// Gives the current record the fields of Record through an edit and its
// post.
inline void PostUpdate(morvat::TMORVATCursor& Cursor, const std::uint8_t* Record) {
  std::vector<std::uint8_t> copy = NewRecord(Cursor);
  if (Cursor.GetCurrentRecord(copy.data()) != 0 ||
      Cursor.GetCurrentRecord(copy.data(), /*LockIt=*/true) != 0)
    throw std::runtime_error("no current record to edit");
  std::memcpy(copy.data() + morvat::RecordHeaderSize, Record + morvat::RecordHeaderSize,
              copy.size() - morvat::RecordHeaderSize);
  Cursor.ModifyRecord(copy.data(), /*UnlockIt=*/true, /*RefreshFilter=*/true,
                      /*SkipKeyChecks=*/false);
}

// Deletes the current record through the cursor's post.
inline void PostDelete(morvat::TMORVATCursor& Cursor) {
  std::vector<std::uint8_t> copy = NewRecord(Cursor);
  if (Cursor.GetCurrentRecord(copy.data()) != 0)
    throw std::runtime_error("no current record to delete");
  Cursor.DeleteRecord(copy.data(), /*RefreshFilter=*/true);
}

// ---------------------------------------------------------------------------
// The Poster table

using TBytes = std::vector<std::uint8_t>;

template <class T>
TBytes LE(T Value) {
  TBytes bytes(sizeof(T));
  morvat::StoreLE<T>(bytes.data(), Value);
  return bytes;
}

// Index positions of the Poster table.
inline constexpr std::uint8_t Numre = 1;
inline constexpr std::uint8_t Navne = 2;

// Poster: Nummer integer, Navn string(10), Beloeb integer; the automatic
// primary index, Numre (Nummer) and Navne (Navn). Record n holds Nummer
// 10 x n and a name that sorts the records backwards.
class PosterTest : public CursorTest {
 protected:
  void MakePoster(std::int32_t Count, std::int32_t IndexPageSize = 0) {
    using namespace morvat;
    MakeFieldTable("Poster",
                   {FieldDef("Nummer", dtInteger), FieldDef("Navn", dtString, 10),
                    FieldDef("Beloeb", dtInteger)},
                   {}, {Index("Numre", {1}), Index("Navne", {2})}, 0, {}, IndexPageSize);
    if (Count == 0) return;
    // Written in the cache and once at the close.
    TMORVATCursor& writer = Open("Poster", [](TMORVATCursor& C) { C.SetExclusive(true); });
    for (std::int32_t n = 1; n <= Count; ++n)
      Insert(writer, 10 * n);
    delete &writer;
  }

  // A record of Poster with the Nummer, its name, and a Beloeb unless
  // blank.
  static TBytes PosterRecord(morvat::TMORVATCursor& Cursor, std::int32_t Nummer,
                             const std::int32_t* Beloeb = nullptr) {
    TBytes record = NewRecord(Cursor);
    Cursor.PutField(1, record.data(), LE(Nummer).data());
    Cursor.PutField(2, record.data(), std::to_string(1'000'000 - Nummer).c_str());
    if (Beloeb != nullptr) Cursor.PutField(3, record.data(), LE(*Beloeb).data());
    return record;
  }

  // A cursor on Poster in the database of the directory, for another
  // process: of a session of its own, its write lock waited for 5 seconds
  // at most. It goes with the session.
  static morvat::TMORVATCursor& OpenElsewhere(morvat::TMORVATSessionManager& Session,
                                              const std::string& Directory) {
    using namespace morvat;
    GetEngineManager().SetWriteLockTimeout(5);
    auto* cursor = new TMORVATCursor(*Session.OpenDatabase("Data", Directory, false, false));
    cursor->SetTableName("Poster");
    cursor->OpenCursor();
    return *cursor;
  }

  static std::int32_t Insert(morvat::TMORVATCursor& Cursor, std::int32_t Nummer) {
    TBytes record = PosterRecord(Cursor, Nummer);
    return InsertRecord(Cursor, record.data());
  }

  // A field of a record buffer, or of the cursor's current record; -1 when
  // it is blank.
  static std::int32_t IntField(morvat::TMORVATCursor& Cursor, std::int32_t FieldNum,
                               const std::uint8_t* Record) {
    std::int32_t value = -1;
    bool blank = true;
    Cursor.GetField(FieldNum, Record, &value, blank);
    return blank ? -1 : value;
  }
  static std::int32_t Nummer(morvat::TMORVATCursor& Cursor, const std::uint8_t* Record = nullptr) {
    return IntField(Cursor, 1, Record != nullptr ? Record : Cursor.CurrentRecord());
  }

  // The key of the active index for a record of the Nummer, the rest of the
  // key after its first field padded low or high.
  static TBytes NummerKey(morvat::TMORVATCursor& Cursor, std::int32_t Value, bool High) {
    TBytes record = NewRecord(Cursor);
    Cursor.PutField(1, record.data(), LE(Value).data());
    TBytes key(Cursor.KeySize());
    Cursor.GetKeyValues(record.data(), key.data());
    const std::int32_t length = Cursor.Keys().PartialCompareLength(1, 0);
    if (High)
      Cursor.FillKeyRemainderHigh(key.data(), length);
    else
      Cursor.FillKeyRemainderLow(key.data(), length);
    return key;
  }
};

}  // namespace mtest
