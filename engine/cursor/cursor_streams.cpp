// The cursor's record streams: saving its records into a stream and loading
// a stream's records into it (record_stream.h tells the format), and the
// cache-error handler that failing changes of a mode-2 stream go through.

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/run_then_release.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/percent_progress.h"
#include "engine/cursor/record_stream.h"
#include "engine/expr/value_conversion.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/exceptions.h"

namespace morvat {

namespace {

constexpr std::size_t SignatureSize = 16;
constexpr std::size_t VersionSize = 8;
constexpr std::size_t StreamMaxBytes = std::numeric_limits<std::int32_t>::max();
// Room for any value of the stream or the cursor, and for a converted text.
constexpr std::size_t StreamValueBufferSize = 1024;
// The bytes of slots one read brings while a mode-2 save looks at every slot.
constexpr std::int32_t ChangesReadAheadBytes = 256 * 1024;

// The size a fixed-size type's values always have; 0 for types whose size
// the field gives (strings and bytes), -1 for a type the stream cannot hold.
int FixedValueSize(TMORVATDataType DataType) {
  switch (DataType) {
    case dtString:
    case dtBytes:
    case dtVarBytes:
      return 0;
    case dtDate:
    case dtInteger:
    case dtTime:
      return 4;
    case dtBlob:
    case dtFloat:
    case dtTimestamp:
    case dtLargeInt:
      return 8;
    case dtBoolean:
    case dtSmallInt:
    case dtWord:
      return 2;
    case dtBCD:
      return 34;
    default:
      return -1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Saving

class TMORVATRecordStreamSaver {
 public:
  TMORVATRecordStreamSaver(TMORVATCursor& Cursor, std::vector<std::uint8_t>& Output,
                           bool SkipHiddenFields = false)
      : FCursor(Cursor),
        FOutput(Output),
        FProgress(Cursor.OnProgress, Cursor.SessionManager().ProgressPercent()),
        FSkipHiddenFields(SkipHiddenFields) {
    FStage.resize(StreamStagingSize);
    FRecord.resize(static_cast<std::size_t>(Cursor.RecordSize()));
  }

  void Save(std::uint8_t Mode) {
    FMode = Mode;
    FCursor.RunOperation([&] {
      WriteHead();
      if (FMode == StreamModeChanges)
        SaveChanges();
      else
        SaveVisibleRecords();
    });
    Flush();
    FProgress.Finish();
  }

 private:
  [[noreturn]] void TooLarge() const {
    GetEngineManager().RaiseError(ErrSaveStream,
                                  {.DatabaseName = FCursor.ProperDatabaseName(),
                                   .TableName = FCursor.ProperTableName(),
                                   .Message = "The stream would pass 2147483647 bytes"});
  }
  // The sizes are 32-bit: nothing may take the stream past their range.
  void CheckRoom(std::size_t Size) const {
    if (Size > StreamMaxBytes - FOutput.size() - FStaged) TooLarge();
  }
  void Stage(const void* Data, std::size_t Size) {
    CheckRoom(Size);
    if (FStaged + Size > StreamStagingSize) Flush();
    std::memcpy(FStage.data() + FStaged, Data, Size);
    FStaged += Size;
  }
  template <class T>
  void StageLE(T Value) {
    std::uint8_t bytes[sizeof(T)];
    StoreLE<T>(bytes, Value);
    Stage(bytes, sizeof(T));
  }
  void Flush() {
    FOutput.insert(FOutput.end(), FStage.begin(),
                   FStage.begin() + static_cast<std::ptrdiff_t>(FStaged));
    FStaged = 0;
  }

  bool Writes(const TMORVATFieldDefinition& Field) const {
    return !FSkipHiddenFields || !Field.Hidden;
  }

  void WriteHead() {
    Stage(GetEngineManager().SignatureDigest().Bytes.data(), SignatureSize);
    StageLE<std::int64_t>(StreamWriterVersion);
    std::uint16_t count = 0;
    for (std::int32_t pos = 1; pos <= FCursor.FieldCount(); ++pos)
      if (Writes(FCursor.GetFieldDefinitionByPos(pos))) ++count;
    StageLE<std::uint16_t>(count);
    for (std::int32_t pos = 1; pos <= FCursor.FieldCount(); ++pos) {
      const TMORVATFieldDefinition& field = FCursor.GetFieldDefinitionByPos(pos);
      if (!Writes(field)) continue;
      const std::string_view name = field.FieldName.View();
      StageLE<std::uint8_t>(field.DataType);
      StageLE<std::uint16_t>(field.DataSize);
      StageLE<std::uint8_t>(field.DataDecimals);
      StageLE<std::uint8_t>(static_cast<std::uint8_t>(name.size()));
      Stage(name.data(), name.size());
    }
  }

  void SaveVisibleRecords() {
    const std::int32_t total = FCursor.RecordCount();
    const TMORVATCursor::TWholePassReadAhead readAhead(FCursor);
    FCursor.SetToBegin();
    std::int32_t done = 0;
    while (FCursor.GetNextRecord(FRecord.data()) == 0) {
      WriteRecord(FCursor.CurRecordNumber());
      FProgress.Report(static_cast<std::uint64_t>(++done), static_cast<std::uint64_t>(total));
    }
  }

  // The marked slots in physical order, read as stored: their headers keep
  // the number of the slot each record came from. A deleted slot of a table
  // that does not keep cached updates is on the free chain and no change.
  // Every slot is looked at, so the slots are read in runs of
  // ChangesReadAheadBytes, not one read of the system each.
  void SaveChanges() {
    const std::int32_t used = FCursor.PhysicalRecordsUsed();
    const std::int32_t formerReadAhead = FCursor.ReadAheadRecords();
    FCursor.SetReadAheadRecords(std::max<std::int32_t>(
        formerReadAhead, ChangesReadAheadBytes / std::max(1, FCursor.DataFile().RecordLength())));
    RunThenRelease([&] { FCursor.SetReadAheadRecords(formerReadAhead); },
                   [&] {
                     for (std::int32_t slot = 1; slot <= used; ++slot) {
                       if (ReadChangedSlot(slot)) WriteRecord(GetRecordNo(FRecord.data()));
                       FProgress.Report(static_cast<std::uint64_t>(slot),
                                        static_cast<std::uint64_t>(used));
                     }
                   });
  }
  // Reads the slot when it holds a change; whether it does.
  bool ReadChangedSlot(std::int32_t Slot) {
    TMORVATRecordLayout& layout = FCursor.Layout();
    for (int attempt = 0; attempt < 2; ++attempt) {
      TMORVATBufferPin pin;
      if (!FCursor.Table().GetRecord(&FCursor, Slot, true, ReadAheadForward, pin)) {
        FCursor.RefreshRangeAndFilters();
        continue;
      }
      const auto& record = pin.As<TMORVATRecord>();
      const std::uint8_t status = record.Status();
      if (status == RecordStatusLive || (status == RecordStatusDeleted && !FCursor.CachedUpdates()))
        return false;
      const auto stored = static_cast<std::size_t>(std::min(record.Size(), layout.RecordSize()));
      std::memcpy(FRecord.data(), record.Buffer(), stored);
      std::fill(FRecord.begin() + static_cast<std::ptrdiff_t>(stored), FRecord.end(), 0);
      layout.CalculateFields(FRecord.data());
      return true;
    }
    FCursor.RaiseCursorError(ErrReadingFile);
  }

  void WriteRecord(std::int32_t RecordNumber) {
    const std::uint8_t* record = FRecord.data();
    if (FMode != StreamModeRecords) {
      StageLE<std::uint32_t>(static_cast<std::uint32_t>(RecordNumber));
      StageLE<std::uint32_t>(static_cast<std::uint32_t>(GetRecordID(record)));
      Stage(GetRecordHash(record).Bytes.data(), SignatureSize);
      StageLE<std::uint8_t>(GetRecordStatus(record));
    }
    for (std::int32_t pos = 1; pos <= FCursor.FieldCount(); ++pos) {
      const TMORVATFieldDefinition& field = FCursor.GetFieldDefinitionByPos(pos);
      if (!Writes(field)) continue;
      const std::uint8_t flag = record[field.Offset] != 0 ? 1 : 0;
      StageLE<std::uint8_t>(flag);
      if (flag == 0) continue;
      if (field.DataType == dtBlob)
        WriteBlob(FCursor.LogicalFieldNumber(pos));
      else
        Stage(record + field.Offset + 1, field.DataSize);
    }
  }
  // The BLOB's size is staged; its bytes go straight into the output.
  void WriteBlob(std::int32_t FieldNum) {
    std::uint8_t* record = FRecord.data();
    const std::int32_t size = FCursor.OpenBlob(FieldNum, record, BlobOpenRead);
    RunThenRelease([&] { FCursor.FreeBlob(FieldNum, record); },
                   [&] {
                     const auto bytes = static_cast<std::size_t>(std::max(size, 0));
                     StageLE<std::uint32_t>(static_cast<std::uint32_t>(bytes));
                     CheckRoom(bytes);
                     Flush();
                     const std::size_t at = FOutput.size();
                     FOutput.resize(at + bytes);
                     const std::int32_t read =
                         FCursor.GetBlob(FieldNum, record, 0, FOutput.data() + at,
                                         static_cast<std::int32_t>(bytes));
                     if (read != static_cast<std::int32_t>(bytes))
                       FCursor.RaiseCursorError(ErrReadingFile);
                   });
  }

  TMORVATCursor& FCursor;
  std::vector<std::uint8_t>& FOutput;
  // The staging buffer and the bytes staged in it.
  std::vector<std::uint8_t> FStage;
  std::size_t FStaged = 0;
  std::vector<std::uint8_t> FRecord;
  TMORVATPercentProgress FProgress;
  std::uint8_t FMode = StreamModeRecords;
  bool FSkipHiddenFields;
};

void TMORVATCursor::SaveToStream(std::vector<std::uint8_t>& DestBuffer, std::uint8_t Mode,
                                 bool /*SendProgress*/) {
  if (FRemote != nullptr) return RemoteSaveToStream(DestBuffer, Mode);
  DestBuffer.clear();
  TMORVATRecordStreamSaver(*this, DestBuffer).Save(Mode);
}

void TMORVATCursor::SaveCopyStream(std::vector<std::uint8_t>& DestBuffer) {
  DestBuffer.clear();
  TMORVATRecordStreamSaver(*this, DestBuffer, /*SkipHiddenFields=*/true)
      .Save(StreamModeRecordsWithHeaders);
}

// ---------------------------------------------------------------------------
// Loading

class TMORVATRecordStreamLoader {
 public:
  TMORVATRecordStreamLoader(TMORVATCursor& Cursor, std::span<const std::uint8_t> Source,
                            std::uint8_t Mode)
      : FCursor(Cursor),
        FSource(Source),
        FMode(Mode),
        FProgress(Cursor.OnProgress, Cursor.SessionManager().ProgressPercent()) {
    FRecord.resize(static_cast<std::size_t>(Cursor.RecordSize()));
    FOldRecord.resize(FRecord.size());
  }

  void Load() {
    if (FSource.empty()) {
      FProgress.Finish();
      return;
    }
    FCursor.RunOperation([&] {
      ReadHead();
      if (Left() > 0) LoadRecords();
    });
    FProgress.Finish();
  }

 private:
  struct TStreamField {
    TMORVATDataType DataType = dtUnknown;
    std::uint16_t DataSize = 0;
    std::uint8_t DataDecimals = 0;
    std::string Name;
    const TMORVATFieldDefinition* Target = nullptr;
    std::int32_t TargetNum = 0;
  };
  struct TValue {
    bool NotNull = false;
    std::span<const std::uint8_t> Bytes;
  };
  struct TEntry {
    std::int32_t RecordNumber = 0;
    std::int32_t RecordID = 0;
    TMD5Digest Hash;
    std::uint8_t Status = RecordStatusLive;
    std::vector<TValue> Values;
  };

  [[noreturn]] void Fail(std::string_view Reason, std::string_view FieldName = {}) const {
    GetEngineManager().RaiseError(ErrLoadStream, {.DatabaseName = FCursor.ProperDatabaseName(),
                                                  .TableName = FCursor.ProperTableName(),
                                                  .FieldName = std::string(FieldName),
                                                  .Message = std::string(Reason)});
  }
  std::size_t Left() const { return FSource.size() - FPos; }
  // The next Count bytes, or the failure given when fewer are left.
  const std::uint8_t* Take(std::size_t Count, std::string_view Reason,
                           std::string_view FieldName = {}) {
    if (Count > Left()) Fail(Reason, FieldName);
    const std::uint8_t* taken = FSource.data() + FPos;
    FPos += Count;
    return taken;
  }
  template <class T>
  T Read(std::string_view Reason, std::string_view FieldName = {}) {
    return LoadLE<T>(Take(sizeof(T), Reason, FieldName));
  }

  void ReadHead() {
    constexpr std::string_view signature = "Invalid signature in stream data";
    TMD5Digest digest;
    std::memcpy(digest.Bytes.data(), Take(SignatureSize, signature), SignatureSize);
    TMORVATEngineManager& engine = GetEngineManager();
    if (digest != engine.SignatureDigest() && digest != MD5DigestString(DefaultEngineSignature))
      Fail(signature);
    FVersion = Read<std::int64_t>("Invalid engine version number in stream data");
    constexpr std::string_view count_error = "Invalid field count in stream data";
    const auto count = Read<std::uint16_t>(count_error);
    if (count > StreamMaxFieldCount) Fail(count_error);
    constexpr std::string_view field_error = "Invalid field definitions in stream data";
    FFields.resize(count);
    for (TStreamField& field : FFields) {
      field.DataType = Read<std::uint8_t>(field_error);
      field.DataSize = FVersion < StreamWideSizesVersion ? Read<std::uint8_t>(field_error)
                                                         : Read<std::uint16_t>(field_error);
      field.DataDecimals = Read<std::uint8_t>(field_error);
      const auto length = Read<std::uint8_t>(field_error);
      const auto* name = Take(length, field_error);
      field.Name.assign(reinterpret_cast<const char*>(name), length);
      // Fixed types have their one size; strings and bytes are bounded by
      // the longest value any writer gave them.
      const int fixed = FixedValueSize(field.DataType);
      const bool sized =
          fixed > 0 ? field.DataSize == fixed
                    : fixed == 0 && field.DataSize >= 1 && field.DataSize <= StreamMaxValueSize;
      if (!sized) Fail(field_error, field.Name);
      field.Target = &FCursor.GetFieldDefinitionByName(field.Name);
      field.TargetNum = FCursor.LogicalFieldNumber(FCursor.FieldPosOf(*field.Target));
      FProgress.Report(FPos, FSource.size());
    }
    // Records without fields would be read for ever.
    if (count == 0 && Left() > 0) Fail(count_error);
  }

  // Reads one entry, bounded: every part must be there.
  void ReadEntry(TEntry& Entry) {
    if (FMode != StreamModeRecords) {
      constexpr std::string_view header_error = "Invalid record header in stream data";
      Entry.RecordNumber = static_cast<std::int32_t>(Read<std::uint32_t>(header_error));
      Entry.RecordID = static_cast<std::int32_t>(Read<std::uint32_t>(header_error));
      if (HasHashes())
        std::memcpy(Entry.Hash.Bytes.data(), Take(SignatureSize, header_error), SignatureSize);
      Entry.Status = Read<std::uint8_t>(header_error);
    }
    Entry.Values.resize(FFields.size());
    for (std::size_t i = 0; i < FFields.size(); ++i) {
      const TStreamField& field = FFields[i];
      TValue& value = Entry.Values[i];
      const auto flag = Read<std::uint8_t>("Invalid NULL byte in stream data", field.Name);
      if (flag > 1) Fail("Invalid NULL byte in stream data", field.Name);
      value.NotNull = flag == 1;
      if (!value.NotNull) {
        value.Bytes = {};
        continue;
      }
      std::size_t size = field.DataSize;
      if (field.DataType == dtBlob) {
        size = Read<std::uint32_t>("Invalid BLOB field size in stream data", field.Name);
        if (size > Left()) Fail("Invalid BLOB data value in stream data", field.Name);
      }
      value.Bytes = {Take(size, "Invalid data value in stream data", field.Name), size};
    }
  }
  bool HasHashes() const { return FVersion >= StreamRecordHashVersion; }

  void PutValue(const TStreamField& Field, const TValue& Value, std::uint8_t* Record) {
    constexpr std::string_view value_error = "Invalid data value in stream data";
    const TMORVATFieldDefinition& target = *Field.Target;
    if (!Value.NotNull) {
      if (target.DataType == dtBlob) ReleaseBlob(Field, Record);
      FCursor.PutField(Field.TargetNum, Record, nullptr);
      return;
    }
    // A BLOB's value is its size and bytes, which no other type reads.
    if ((target.DataType == dtBlob) != (Field.DataType == dtBlob)) Fail(value_error, Field.Name);
    if (target.DataType == dtBlob) {
      ReleaseBlob(Field, Record);
      FCursor.WriteBlobValue(Field.TargetNum, Record, Value.Bytes);
      return;
    }
    std::array<std::uint8_t, StreamValueBufferSize> value{};
    std::memcpy(value.data(), Value.Bytes.data(), Value.Bytes.size());
    if (Field.DataType != target.DataType || Field.DataSize != target.DataSize) {
      if (!ConvertColumnValue(Field.DataType, Field.DataSize, Field.DataDecimals, value.data(),
                              target.DataDecimals, target.DataSize, target.DataType))
        Fail(value_error, Field.Name);
    }
    FCursor.PutField(Field.TargetNum, Record, value.data());
  }
  // A BLOB already open on the record (an earlier attempt's) is given back
  // before the field is written again.
  void ReleaseBlob(const TStreamField& Field, std::uint8_t* Record) {
    while (FCursor.ValidBlobHandle(Field.TargetNum, Record))
      FCursor.FreeBlob(Field.TargetNum, Record);
  }
  void PutValues(const TEntry& Entry, std::uint8_t* Record, bool BlobsOnly = false) {
    for (std::size_t i = 0; i < FFields.size(); ++i) {
      if (BlobsOnly && FFields[i].Target->DataType != dtBlob) continue;
      PutValue(FFields[i], Entry.Values[i], Record);
    }
  }
  void PutHeader(const TEntry& Entry, std::uint8_t* Record) const {
    PutRecordNo(Record, Entry.RecordNumber);
    PutRecordID(Record, Entry.RecordID);
    if (HasHashes()) PutRecordHash(Record, Entry.Hash);
  }

  // The order, range and kept-ID state the load changes, put back on every
  // path.
  struct TSavedState {
    bool SuppressRecordIDs = false;
    std::uint8_t IndexPos = NoIndexSelected;
    bool RangeInEffect = false;
    std::vector<std::uint8_t> BeginKey;
    std::vector<std::uint8_t> EndKey;
  };
  TSavedState SaveState() const {
    TSavedState state;
    state.SuppressRecordIDs = FCursor.SuppressRecordIDs();
    state.IndexPos = FCursor.IndexPos();
    state.RangeInEffect = FCursor.RangeInEffect();
    if (state.RangeInEffect) {
      const TMORVATIndexTree& tree = FCursor.Tree();
      state.BeginKey.assign(tree.BeginKey(), tree.BeginKey() + FCursor.KeySize());
      state.EndKey.assign(tree.EndKey(), tree.EndKey() + FCursor.KeySize());
    }
    return state;
  }
  void RestoreState(const TSavedState& State) {
    FCursor.SetSuppressRecordIDs(State.SuppressRecordIDs);
    if (FMode == StreamModeChanges && State.IndexPos != NoIndexSelected) {
      FCursor.SetIndexPos(State.IndexPos);
      if (State.RangeInEffect) {
        TMORVATIndexTree& tree = FCursor.Tree();
        tree.SetBeginKey(State.BeginKey.data());
        tree.SetEndKey(State.EndKey.data());
        tree.SetRangeInEffect(true);
      }
    }
    FCursor.ForceRefresh();
  }

  void LoadRecords() {
    const TSavedState state = SaveState();
    RunThenRelease([&] { RestoreState(state); },
                   [&] {
                     if (FMode == StreamModeChanges) {
                       FCursor.SetIndexPos(PhysicalOrderIndexPos);
                       if (FCursor.InTransaction() && ManyLockedChanges())
                         FCursor.LockTableForTransaction();
                     }
                     if (FMode == StreamModeRecordsWithHeaders) FCursor.SetSuppressRecordIDs(true);
                     TEntry entry;
                     while (Left() > 0) {
                       ReadEntry(entry);
                       RunThenRelease([&] { FCursor.ReleaseRecordBlobs(FRecord.data()); },
                                      [&] {
                                        if (FMode == StreamModeChanges)
                                          ApplyChange(entry);
                                        else
                                          AppendEntry(entry);
                                      });
                       FProgress.Report(FPos, FSource.size());
                     }
                   });
  }

  // Whether the rest of a mode-2 stream changes so many records that their
  // locks, kept to the transaction's end, would each slow the next: beyond a
  // few hundred a single table lock serves better. A stream that fails to
  // read counts what was read; the load tells the failure.
  bool ManyLockedChanges() {
    constexpr std::int32_t many = 256;
    const std::size_t start = FPos;
    std::int32_t count = 0;
    TEntry entry;
    try {
      while (Left() > 0 && count < many) {
        ReadEntry(entry);
        if (entry.RecordNumber != 0 || entry.Status != RecordStatusDeleted) ++count;
      }
    } catch (const EMORVATEngineError&) {
      // Told when the load reaches it.
    }
    FPos = start;
    return count >= many;
  }

  void AppendEntry(const TEntry& Entry) {
    std::uint8_t* record = FRecord.data();
    FCursor.InitRecord(record);
    PutValues(Entry, record);
    const bool keep = FMode == StreamModeRecordsWithHeaders;
    if (keep) {
      PutHeader(Entry, record);
    } else {
      // New auto-increment values are drawn for the records.
      for (std::int32_t pos = 1; pos <= FCursor.FieldCount(); ++pos) {
        const TMORVATFieldDefinition& field = FCursor.GetFieldDefinitionByPos(pos);
        if (field.SubType == sbAutoInc && !field.ExpressionField)
          FCursor.PutField(FCursor.LogicalFieldNumber(pos), record, nullptr);
      }
    }
    FCursor.AppendRecord(record, /*RefreshFilter=*/false, /*SetRecordHash=*/!keep || !HasHashes(),
                         /*SkipKeyChecks=*/false, /*SkipAutoInc=*/false, /*CopyRecordNo=*/keep);
  }

  // ---- Mode 2: one change, its failures through the cache-error handler

  void ApplyChange(const TEntry& Entry) {
    const bool deleted = Entry.Status == RecordStatusDeleted;
    // A record inserted and deleted again in the copy never reached the
    // table.
    if (Entry.RecordNumber == 0 && deleted) return;
    std::uint8_t* record = FRecord.data();
    FCursor.InitRecord(record);
    PutValues(Entry, record);
    PutHeader(Entry, record);
    const std::uint8_t operation = Entry.RecordNumber == 0 ? CacheOperationInsert
                                   : deleted               ? CacheOperationDelete
                                                           : CacheOperationModify;
    bool retrying = false;
    for (;;) {
      try {
        if (operation == CacheOperationInsert)
          FCursor.AppendRecord(record, /*RefreshFilter=*/false, /*SetRecordHash=*/true,
                               /*SkipKeyChecks=*/false, /*SkipAutoInc=*/false,
                               /*CopyRecordNo=*/false);
        else
          ChangeSlot(Entry, operation, retrying);
        return;
      } catch (const rtl::EAbort&) {
        throw;
      } catch (const std::exception& E) {
        std::fill(FOldRecord.begin(), FOldRecord.end(), 0);
        const auto* engine_error = dynamic_cast<const EMORVATEngineError*>(&E);
        if (engine_error != nullptr && engine_error->ErrorCode() == ErrRecordChanged &&
            operation != CacheOperationInsert) {
          ReadStoredRecord(Entry.RecordNumber);
          FCursor.ForceRefresh();
        }
        std::uint8_t response = CacheResponseFail;
        FCursor.CacheError(Entry.RecordNumber, record, FOldRecord.data(), E, operation, retrying,
                           response);
        if (response == CacheResponseFail) throw;
        if (response == CacheResponseAbort) throw rtl::EAbort("Operation aborted");
        if (response != CacheResponseRetry) return;
        retrying = true;
      }
    }
  }

  // The record as now stored in the slot, for the handler; zeros when the
  // slot holds none.
  void ReadStoredRecord(std::int32_t Slot) {
    if (Slot < 1 || Slot > FCursor.PhysicalRecordsUsed()) return;
    FCursor.ReadRecordIntoBuffer(Slot, FOldRecord.data());
    if (GetRecordStatus(FOldRecord.data()) == RecordStatusDeleted)
      std::fill(FOldRecord.begin(), FOldRecord.end(), 0);
  }

  // A modify or delete of the entry's slot. Every attempt locks and reads
  // the slot again, and changes it only while it holds the entry's record
  // (its record ID) alive, unchanged since the copy was made (the first
  // attempt only; a retry follows the handler's answer); else 8708. The
  // stored record is the before-image, and a modify lays the stream's
  // fields over it, so that fields the copy did not carry keep their
  // values.
  void ChangeSlot(const TEntry& Entry, std::uint8_t Operation, bool Retrying) {
    const std::int32_t slot = Entry.RecordNumber;
    std::uint8_t* record = FRecord.data();
    if (slot < 1 || slot > FCursor.PhysicalRecordsUsed())
      FCursor.RaiseCursorError(ErrRecordChanged);
    FCursor.SetToPhysicalRecordNumber(slot);
    FCursor.RefreshCurrentRecord();
    const std::uint8_t* current = FCursor.CurrentRecordBuffer();
    const bool gone = FCursor.CurRecordNumber() != slot || (FCursor.IsBOF() && FCursor.IsEOF()) ||
                      GetRecordStatus(current) == RecordStatusDeleted ||
                      GetRecordID(current) != Entry.RecordID;
    const bool changed =
        !Retrying && !FCursor.Exclusive() && HasHashes() && GetRecordHash(current) != Entry.Hash;
    if (gone || changed) FCursor.RaiseCursorError(ErrRecordChanged);
    std::memcpy(FOldRecord.data(), current, FOldRecord.size());
    if (Operation == CacheOperationDelete) {
      FCursor.DeleteRecord(FOldRecord.data(), /*RefreshFilter=*/false);
      return;
    }
    // The edit begins on the stored record (under pessimistic locking its
    // lock is taken here, and given back by a failure).
    if (FCursor.GetCurrentRecord(FOldRecord.data(), /*LockIt=*/true) != 0)
      FCursor.RaiseCursorError(ErrRecordChanged);
    try {
      if (!Retrying) {
        std::memcpy(record, FOldRecord.data(), FRecord.size());
        PutValues(Entry, record);
      } else {
        // The handler's values stay; the header is the stored record's.
        PutRecordNo(record, slot);
        PutRecordID(record, GetRecordID(FOldRecord.data()));
        PutRecordHash(record, GetRecordHash(FOldRecord.data()));
        PutValues(Entry, record, /*BlobsOnly=*/true);
      }
      FCursor.ModifyRecord(record, /*UnlockIt=*/true, /*RefreshFilter=*/false,
                           /*SkipKeyChecks=*/false);
    } catch (...) {
      try {
        FCursor.CancelRecord();
      } catch (const std::exception&) {
        // The change's own failure is the one told.
      }
      throw;
    }
  }

  TMORVATCursor& FCursor;
  std::span<const std::uint8_t> FSource;
  std::size_t FPos = 0;
  std::uint8_t FMode;
  std::int64_t FVersion = 0;
  std::vector<TStreamField> FFields;
  std::vector<std::uint8_t> FRecord;
  std::vector<std::uint8_t> FOldRecord;
  TMORVATPercentProgress FProgress;
};

void TMORVATCursor::LoadFromStream(std::span<const std::uint8_t> SourceBuffer, std::uint8_t Mode,
                                   bool /*SendProgress*/, bool /*SendErrors*/) {
  if (FRemote != nullptr) return RemoteLoadFromStream(SourceBuffer, Mode);
  TMORVATRecordStreamLoader(*this, SourceBuffer, Mode).Load();
}

void TMORVATCursor::CacheError(std::int32_t RecordNumber, std::uint8_t* RecordBuffer,
                               std::uint8_t* OldRecordBuffer, const std::exception& E,
                               std::uint8_t OperationType, bool Retrying, std::uint8_t& Response) {
  Response = CacheResponseFail;
  if (!OnCacheError) return;
  RunThenRelease(
      [&] {
        if (FLayout.HasBlobFields()) ReleaseRecordBlobs(OldRecordBuffer);
      },
      [&] {
        OnCacheError(*this, RecordNumber, static_cast<std::uint16_t>(RecordSize()), RecordBuffer,
                     OldRecordBuffer, E, OperationType, Retrying, Response);
      });
}

}  // namespace morvat
