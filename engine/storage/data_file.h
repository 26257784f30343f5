#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/data_types.h"
#include "engine/base/field_definition.h"
#include "engine/base/fixed_layout.h"
#include "engine/base/md5.h"
#include "engine/storage/buffered_file.h"
#include "engine/storage/table_file_header.h"

namespace morvat {

class TMORVATDataFile;

// ---------------------------------------------------------------------------
// Limits and constants of the data file format

inline constexpr std::size_t DataHeaderSize = 512;
// The one table format version this engine reads and writes.
inline constexpr std::uint8_t DataFileVersion = TableFileVersion;
inline constexpr std::int32_t MaxFieldCount = 1024;
inline constexpr std::int32_t MaxBlobFieldCount = 256;
// A slot is a multiple of 8 bytes and at most this long, so at most 65,528.
inline constexpr std::int32_t MaxRecordLength = 65534;
// The record header, and the shortest slot: the header rounded up to 8.
inline constexpr std::int32_t RecordHeaderSize = 25;
inline constexpr std::int32_t MinRecordLength = 32;
// Sizes of the index pages and BLOB blocks a table may name, and those a
// repair gives a table whose sizes are out of range.
inline constexpr std::int32_t MinIndexPageSize = 1024;
inline constexpr std::int32_t MaxIndexPageSize = 16384;
inline constexpr std::int32_t DefaultIndexPageSize = 4096;
inline constexpr std::int32_t MinBlobBlockSize = 64;
inline constexpr std::int32_t MaxBlobBlockSize = 65536;
inline constexpr std::int32_t DefaultBlobBlockSize = 512;

// The status byte of a record slot.
inline constexpr std::uint8_t RecordStatusLive = 0;
inline constexpr std::uint8_t RecordStatusDeleted = 1;  // on the free chain
inline constexpr std::uint8_t RecordStatusCachedUpdate = 3;

// Field numbers of the pseudo-fields as GetFieldNumber gives them.
inline constexpr std::uint16_t RecordIDFieldNumber = 65535;
inline constexpr std::uint16_t RecordHashFieldNumber = 65534;

// ---------------------------------------------------------------------------
// The data header: 512 bytes at the start of the file, never enciphered.

struct TDataHeaderLayout {
  using TSlot = TLayoutSlot;
  static constexpr TSlot UpdateStamp{0, 4};         // i32, rises with every header write
  static constexpr TSlot EmptySpace1{4, 4};         // zero
  static constexpr TSlot VersionNum{8, 1};          // 6
  static constexpr TSlot FileSignature{9, 16};      // MD5 of the engine signature
  static constexpr TSlot NextFreeRecord{25, 4};     // i32, head of the free chain, 0 none
  static constexpr TSlot NextEndingRecord{29, 4};   // i32, slots in use + 1
  static constexpr TSlot LastRecordID{33, 4};       // i32
  static constexpr TSlot LastAutoIncID{37, 4};      // i32
  static constexpr TSlot RecordCount{41, 4};        // i32, live records
  static constexpr TSlot RecordLength{45, 2};       // u16, slot size
  static constexpr TSlot FieldCount{47, 2};         // u16
  static constexpr TSlot BlobFieldCount{49, 2};     // u16
  static constexpr TSlot BlobBlockSize{51, 4};      // i32
  static constexpr TSlot LastBlobSignature{55, 4};  // i32
  static constexpr TSlot IndexPageSize{59, 4};      // i32
  static constexpr TSlot LastUpdated{63, 8};        // double
  static constexpr TSlot Description{71, 101};      // length byte + 100 characters
  static constexpr TSlot Encrypted{172, 1};         // boolean
  static constexpr TSlot Digest{173, 16};           // the password's stored proof
  static constexpr TSlot LocaleID{189, 4};          // i32, 0 byte order
  static constexpr TSlot UserMajorVersion{193, 2};  // u16
  static constexpr TSlot UserMinorVersion{195, 2};  // u16
  static constexpr TSlot IsDirty{197, 1};           // boolean, written as it stands
  static constexpr TSlot EmptySpace2{198, 314};     // zero

  // clang-format off
  static constexpr std::array Slots{
      UpdateStamp, EmptySpace1, VersionNum, FileSignature, NextFreeRecord, NextEndingRecord,
      LastRecordID, LastAutoIncID, RecordCount, RecordLength, FieldCount, BlobFieldCount,
      BlobBlockSize, LastBlobSignature, IndexPageSize, LastUpdated, Description, Encrypted,
      Digest, LocaleID, UserMajorVersion, UserMinorVersion, IsDirty, EmptySpace2};
  // clang-format on
};
static_assert(SlotsCover(TDataHeaderLayout::Slots, DataHeaderSize));

struct TMORVATDataHeader {
  std::int32_t UpdateStamp = 0;
  std::uint8_t VersionNum = 0;
  TMD5Digest FileSignature{};
  std::int32_t NextFreeRecord = 0;
  std::int32_t NextEndingRecord = 0;
  std::int32_t LastRecordID = 0;
  std::int32_t LastAutoIncID = 0;
  std::int32_t RecordCount = 0;
  std::uint16_t RecordLength = 0;
  std::uint16_t FieldCount = 0;
  std::uint16_t BlobFieldCount = 0;
  std::int32_t BlobBlockSize = 0;
  std::int32_t LastBlobSignature = 0;
  std::int32_t IndexPageSize = 0;
  // The time of the last header write (a date-time) minus 693,594.
  double LastUpdated = 0;
  TFieldText Description{};
  bool Encrypted = false;
  TMD5Digest Digest{};
  std::int32_t LocaleID = 0;
  std::uint16_t UserMajorVersion = 0;
  std::uint16_t UserMinorVersion = 0;
  // Changed in memory and not yet written.
  bool IsDirty = false;

  // Every member from the image; the empty spaces are not taken over.
  void Load(std::span<const std::uint8_t, DataHeaderSize> Bytes);
  // The 512 bytes, the empty spaces zero.
  void Store(std::span<std::uint8_t, DataHeaderSize> Bytes) const;
};

// ---------------------------------------------------------------------------
// Field routines

// DataSize from the type: strings Length + 1 (2 x Length + 1 when wide),
// dates, integers and times 4, BLOBs, floats, timestamps and largeints 8,
// booleans, smallints and words 2, BCD 34, bytes and varbytes Length; 0 for
// an unknown type.
void SetFieldDataSize(TMORVATFieldDefinition& Definition);
void SetFieldDataDecimals(TMORVATFieldDefinition& Definition);
// Whether a default, minimum or maximum text suits the type.
bool IsValidConstraintText(std::string_view Text, TMORVATDataType DataType);
// The slot length that the definitions need: the record header, each field's
// null flag and value (computed fields take no room), rounded up to 8.
std::int64_t RequiredRecordLength(std::span<const TMORVATFieldDefinition> Definitions);

// ---------------------------------------------------------------------------
// Record slots

// The 25-byte header of a record slot.
struct TRecordHeaderLayout {
  using TSlot = TLayoutSlot;
  static constexpr TSlot Status{0, 1};
  // The next slot of the free chain while deleted; in a cached-updates copy
  // the record's number in the table it was copied from.
  static constexpr TSlot Link{1, 4};
  static constexpr TSlot ID{5, 4};     // the record ID
  static constexpr TSlot Hash{9, 16};  // MD5 of the record
  static constexpr std::array Slots{Status, Link, ID, Hash};
};
static_assert(SlotsCover(TRecordHeaderLayout::Slots, RecordHeaderSize));

// One cached record slot. Its bytes are in the clear; the slot is
// deciphered when read and enciphered when written when the table has a
// password. A slot too short for its header (a damaged record length) raises
// 8962 when its header is read or written.
class TMORVATRecord : public TMORVATSlabBuffer {
 public:
  // Made by New only: the room follows the object.
  TMORVATRecord(TMORVATDataFile& Owner, std::int32_t RoomSize);

  // A slot in a block of its file's slabs, with room of its own after it
  // for a record of the file's length (at least MinRoomSize bytes, as the
  // slabs' block size allows): the bytes of a record are then read where
  // its object is, and the records made one after another lie one after
  // another in memory.
  static std::unique_ptr<TMORVATBuffer> New(TMORVATDataFile& Owner, TMORVATBufferSlabs& Slabs);

  std::uint8_t Status() const;
  // Marks the buffer dirty.
  void SetStatus(std::uint8_t Value);
  // The next slot of the free chain while the status is deleted, else 0.
  std::int32_t NextFreeNumber() const;
  // Marks the buffer dirty.
  void SetNextFreeNumber(std::int32_t Value);
  std::int32_t OriginalNumber() const;
  // Does not mark the buffer dirty.
  void SetOriginalNumber(std::int32_t Value);
  std::int32_t ID() const;
  // Marks the buffer dirty.
  void SetID(std::int32_t Value);
  TMD5Digest Hash() const;
  // Marks the buffer dirty.
  void SetHash(const TMD5Digest& Value);

 protected:
  void ReadBlock(std::uint8_t* Block) override;
  void WriteBlock(std::uint8_t* Block) override;

 private:
  // The record header's bytes; 8962 when the slot is shorter.
  std::span<std::uint8_t, RecordHeaderSize> HeaderBytes() const;
  template <TLayoutSlot Slot, class T>
  T HeaderValue() const;
  template <TLayoutSlot Slot, class T>
  void SetHeaderValue(const T& Value, bool MarkDirty);
  TMORVATDataFile& DataFile() const;

  // The least room a slot has for its record's bytes: a record of its
  // header alone, the shortest there is. Short records get no more room
  // than they take, so that a table's cached records lie close together
  // (a result of two integer columns in 128 bytes a record, not 208).
  static constexpr std::int32_t MinRoomSize = 32;
};

// ---------------------------------------------------------------------------
// The data file

// A table's data file: the header, FieldCount field definitions of 768 bytes
// from byte 512 (enciphered as one block when the table has a password) and
// one record slot of RecordLength bytes per block of the cache. It checks and
// repairs the header, gives out record IDs and BLOB signatures, finds fields
// by position, number or name (with the pseudo-fields RecordID and
// RecordHash) and locks records, the table and semaphores by byte ranges of
// the file, at the engine manager's lock layout.
//
// Opening refuses, unless the file is opened for a repair (SetRepairing),
// sizes that would make later arithmetic unsound: a record length below 32
// or below what the definitions need, an index page size outside
// 1024-16384, a BLOB block size outside 64-65536 when the table has BLOB
// fields, and a BLOB field count that differs from the definitions (8961).
class TMORVATDataFile : public TMORVATBufferedFile {
 public:
  explicit TMORVATDataFile(TMORVATBufferedFileOwner* TableManager);
  ~TMORVATDataFile() override;

  // ---- Files

  // Reads and checks the header (12035, 12036, 8961), finds the password of
  // an enciphered table through the owner (10498), reads the definitions and
  // sets up the cache. A failed open leaves the file closed.
  void OpenFile() override;
  // Frees the definitions, then the buffered file's close.
  void CloseFile() override;
  // A new file: zero header and no definitions, version 6, the engine's
  // signature, NextEndingRecord 1, the header dirty. The caller sets the
  // definitions and writes header and definitions.
  void CreateFile() override;

  // Whether the next OpenFile is for a repair (no size checks).
  bool Repairing() const { return FRepairing; }
  void SetRepairing(bool Value) { FRepairing = Value; }

  // ---- Header

  void ReadHeader() override;
  // When forced or dirty: a new update stamp and time, then the 512 bytes.
  // True when it wrote.
  bool WriteHeader(bool ForceHeader) override;
  void UpdateHeaderStamp() override;
  // Reads the header again; true when its update stamp changed.
  bool CheckForChanges() override;
  void SaveJournalHeader() override { FJournalHeader = FHeader; }
  void RestoreJournalHeader(bool Rewrite) override {
    RestoreHeaderFromJournal(FHeader, FJournalHeader, Rewrite);
  }
  const TMORVATDataHeader& Header() const { return FHeader; }
  void GetHeader(std::span<std::uint8_t, DataHeaderSize> Bytes) const { FHeader.Store(Bytes); }
  // The description is cut to 100 characters. Marks the header dirty.
  void UpdateHeader(std::int32_t NewLocaleID, std::uint16_t NewUserMajorVersion,
                    std::uint16_t NewUserMinorVersion, bool NewEncrypted,
                    const TMD5Digest& NewDigest, std::string_view NewDescription,
                    std::int32_t NewIndexPageSize, std::int32_t NewBlobBlockSize,
                    std::int32_t NewLastAutoIncID);
  // Cuts the file after the definitions and empties the table's counters.
  void ClearHeader() override;

  // Raises at the first fault: 15878 for a locale the system lacks, else
  // 8961 with the finding's text as the message. Recomputes each
  // definition's DataSize and DataDecimals.
  void CheckHeader() override;
  // The same checks (but the locale), each finding reported as one line and,
  // unless VerifyOnly, fixed. True when nothing was wrong. A repair also sets
  // the version to 6, empties the free chain and marks header and
  // definitions dirty.
  bool RepairHeader(const TMORVATRepairLogEvent& Log, bool VerifyOnly) override;

  // ---- Field definitions (positions 1..FieldCount)

  // Copies of the definitions; FieldCount, BlobFieldCount and RecordLength
  // follow them (9492 above 1024 fields, 9498 above 256 BLOB fields, 9477
  // for a slot above 65,534 bytes). Offsets are taken as given.
  void SetFieldDefinitions(std::span<const TMORVATFieldDefinition> Definitions);
  void ReadFieldDefinitions();
  // Writes them when changed; true when it wrote.
  bool WriteFieldDefinitions();
  // Replaces the number, name, sub-type, description, required flag and
  // constraint texts of a definition (10000 for a position outside the
  // definitions).
  void UpdateFieldDefinitionByPos(std::int32_t FieldIndex,
                                  const TMORVATFieldDefinition& Definition);
  void FreeFieldDefinitions();
  std::span<const TMORVATFieldDefinition> FieldDefinitions() const { return FFieldDefinitions; }
  bool FieldsAreDirty() const { return FFieldsAreDirty; }

  // -1 the record ID, -2 the record hash, 1..FieldCount a field; null else.
  TMORVATFieldDefinition* GetFieldDefinitionByPos(std::int32_t FieldIndex);
  // The first definition of the number (its FieldPos set), the pseudo-fields
  // for -1 and -2; null when none.
  TMORVATFieldDefinition* GetFieldDefinitionByNumber(std::int32_t FieldNum);
  // By name without regard to case; "RecordID" and "RecordHash" give the
  // pseudo-fields.
  TMORVATFieldDefinition* GetFieldDefinitionByName(std::string_view NameOfField);
  // 65535 for RecordID, 65534 for RecordHash, the 1-based position, or 0.
  std::uint16_t GetFieldNumber(std::string_view NameOfField) const;

  // ---- Counters (each change marks the header dirty)

  std::int32_t RecordCount() const { return FHeader.RecordCount; }
  void SetRecordCount(std::int32_t Value);
  void IncRecordCount();
  void DecRecordCount();
  // The slot an insert uses: the head of the free chain, else the next slot
  // at the end.
  std::int32_t GetNextFreeRecord() const;
  void SetNextFreeRecord(std::int32_t Value);
  std::int32_t GetLastRecordID() const { return FHeader.LastRecordID; }
  void SetLastRecordID(std::int32_t Value);
  // The next record ID; the largest 32-bit value is followed by 1.
  std::int32_t NextRecordID();
  std::int32_t GetLastAutoIncID() const { return FHeader.LastAutoIncID; }
  void SetLastAutoIncID(std::int32_t Value);
  std::int32_t GetLastBlobSignature() const { return FHeader.LastBlobSignature; }
  void SetLastBlobSignature(std::int32_t Value);
  std::int32_t NextBlobSignature();

  // ---- Locks of this process's table manager; never wait. A record number
  // outside 1..MaximumNumRecords or a semaphore outside 1..SemaphoreLockRange
  // is refused (false). A file opened read-only takes only the operating
  // system's shared locks: between processes its locks exclude nobody (within
  // the process they still do).

  bool LockRecord(std::int32_t RecordToLock) { return LockRecordByte(RecordToLock, true); }
  bool UnlockRecord(std::int32_t RecordToUnlock) { return LockRecordByte(RecordToUnlock, false); }
  // The locks of Records (ascending), each locked on its own, at once; false
  // when any was not held or is outside 1..MaximumNumRecords (the others are
  // unlocked all the same).
  bool UnlockRecords(std::span<const std::int32_t> Records);
  // Records First .. Last locked together as one range, and that range given
  // back but the records of Keep (in any order), which stay locked each on
  // its own.
  bool LockRecordRange(std::int32_t First, std::int32_t Last);
  bool SplitRecordRange(std::int32_t First, std::int32_t Last, std::span<const std::int32_t> Keep);
  bool LockTable() { return LockTableRange(true); }
  bool UnlockTable() { return LockTableRange(false); }
  bool LockSemaphore(std::int32_t SemaphoreToLock) {
    return LockSemaphoreByte(SemaphoreToLock, true);
  }
  bool UnlockSemaphore(std::int32_t SemaphoreToUnlock) {
    return LockSemaphoreByte(SemaphoreToUnlock, false);
  }

  // ---- Properties

  std::string Description() const { return FHeader.Description.Str(); }
  // A date-time.
  double LastUpdated() const;
  bool Encrypted() const { return FHeader.Encrypted; }
  std::uint16_t FieldCount() const { return FHeader.FieldCount; }
  std::uint16_t BlobFieldCount() const { return FHeader.BlobFieldCount; }
  std::int32_t BlobBlockSize() const { return FHeader.BlobBlockSize; }
  std::int32_t IndexPageSize() const { return FHeader.IndexPageSize; }
  std::int32_t LocaleID() const { return FHeader.LocaleID; }
  std::uint16_t UserMajorVersion() const { return FHeader.UserMajorVersion; }
  std::uint16_t UserMinorVersion() const { return FHeader.UserMinorVersion; }
  std::uint8_t VersionNum() const { return FHeader.VersionNum; }
  std::int32_t RecordLength() const { return FHeader.RecordLength; }

  // Encipher or decipher bytes of this table in place under its password.
  void EncryptBytes(void* Buffer, std::int32_t Size);
  void DecryptBytes(void* Buffer, std::int32_t Size);

  // ---- The cache's slots

  std::unique_ptr<TMORVATBuffer> CreateBuffer() override;
  TMORVATErrorCode BuffersCorruptCode() const override;
  // 9479 when the slots in use reach MaximumNumRecords or the file exceeds
  // MaximumFileSize.
  void CheckFileFull() override;
  void IncEndingBlock() override;
  std::int32_t GetMaxBuffers() const override;
  std::int32_t GetReadAheadReserve() const override;
  std::int32_t IOBlockSize() const override { return FHeader.RecordLength; }
  // A record slot is read by a copy unless the table is enciphered.
  bool StoresBlocksAsRead() const override { return !Encrypted(); }
  std::int32_t BufferSize() const override { return FHeader.RecordLength; }
  std::int32_t HeaderSize() const override {
    return static_cast<std::int32_t>(DataHeaderSize + FieldDefinitionSize * FHeader.FieldCount);
  }
  // A damaged count at the bottom of its range stays there instead of
  // overflowing: no slot is in use.
  std::int32_t IOBlocksUsed() const override {
    return static_cast<std::int32_t>(
        std::max<std::int64_t>(std::int64_t{FHeader.NextEndingRecord} - 1, INT32_MIN));
  }
  std::int32_t LastUpdateStamp() const override { return FHeader.UpdateStamp; }
  std::int32_t BufferExpand() const override { return 64; }
  // The cursor's choice, through the table manager.
  std::int32_t GetReadAheadCount(TMORVATCursorServices* Cursor, std::uint8_t Direction) override;

 private:
  friend class TDataHeaderInspection;

  // The sizes an open refuses (see the class comment).
  void CheckSizes();
  // Locks or unlocks a record's byte, the table's range or a semaphore's byte.
  bool LockRecordByte(std::int32_t Record, bool LockIt);
  bool LockTableRange(bool LockIt);
  bool LockSemaphoreByte(std::int32_t Semaphore, bool LockIt);
  // Sets a counter of the header and marks the header dirty.
  void SetHeaderValue(std::int32_t& Member, std::int32_t Value);

  TMORVATDataHeader FHeader;
  // The header as a change journal found it.
  TMORVATDataHeader FJournalHeader;
  bool FFieldsAreDirty = false;
  bool FRepairing = false;
  std::vector<TMORVATFieldDefinition> FFieldDefinitions;
  TMORVATFieldDefinition FRecordIDField = RecordIDFieldDefinition;
  TMORVATFieldDefinition FRecordHashField = RecordHashFieldDefinition;
};

}  // namespace morvat
