#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/base/field_definition.h"
#include "engine/base/index_definition.h"
#include "engine/storage/buffered_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_header.h"
#include "engine/storage/table_file_header.h"

namespace morvat {

// The table's field of a number (1 .. field count), through which index
// definitions name their key fields; null for a number the table does not
// have. The record ID and record hash pseudo-fields are known without it.
using TMORVATFieldLookup = std::function<const TMORVATFieldDefinition*(std::int16_t FieldNum)>;

// The largest key without its record ID tail.
inline constexpr std::int32_t MaxKeySize = 4106;

// The key size of a definition's key fields up to the first 0 entry: per
// field its key size and the not-null byte (the record ID 5, the record hash
// 17). Fields that the table does not have count 0 and set UnknownField
// when given.
std::int32_t CalcKeyFieldsSize(const TMORVATIndexDefinition& Definition,
                               const TMORVATFieldLookup& Fields, bool* UnknownField = nullptr);

// A table's index file: its header, the definitions of its 32 index
// positions, and the pages of all its indexes in the block cache, as
// TMORVATPage buffers. Position 0 is the primary index, 1 to IndexCount the
// secondary indexes without gaps, 31 the full-text index.
//
// The table sets the page size, whether the table is encrypted and how its
// fields are found before the file is opened or created; encrypted tables
// encipher the header, the definitions and every page as units. The file
// belongs to its table manager and is used under its locks, like the block
// cache.
class TMORVATIndexFile : public TMORVATBufferedFile {
 public:
  explicit TMORVATIndexFile(TMORVATBufferedFileOwner* TableManager);
  ~TMORVATIndexFile() override;

  // ---- The table's parameters

  std::int32_t IndexPageSize() const { return FIndexPageSize; }
  void SetIndexPageSize(std::int32_t Value) { FIndexPageSize = Value; }
  bool Encrypted() const { return FEncrypted; }
  void SetEncrypted(bool Value) { FEncrypted = Value; }
  // Without a lookup the table has no fields but the pseudo-fields.
  void SetFieldLookup(TMORVATFieldLookup Value) { FFields = std::move(Value); }

  // ---- Open, create, close

  // Opens the file and reads its header, which must be of this engine's
  // version (12035 for an older one, 12036 otherwise) and signature (12036)
  // with at most 30 secondary indexes (8961); then reads the definitions
  // and sets up the page cache. A failure closes the file again.
  void OpenFile() override;
  // Creates the file with a new header in memory (version, signature, no
  // pages, dirty) and no definitions; the table adds the definitions and
  // writes the header and the definitions.
  void CreateFile() override;
  // Clears the definitions, then closes.
  void CloseFile() override;

  // ---- The block cache's needs

  std::unique_ptr<TMORVATBuffer> CreateBuffer() override;
  TMORVATErrorCode BuffersCorruptCode() const override { return ErrIndexPagesCorrupt; }
  // 9479 when the file is already larger than the engine's maximum file size.
  void CheckFileFull() override;
  void IncEndingBlock() override;
  std::int32_t GetMaxBuffers() const override;
  std::int32_t GetReadAheadReserve() const override { return 1; }
  std::int32_t IOBlockSize() const override { return FIndexPageSize; }
  // The page body after the 13-byte page header.
  std::int32_t BufferSize() const override;
  std::int32_t HeaderSize() const override {
    return static_cast<std::int32_t>(IndexFileHeaderSize);
  }
  // NextEndingPage - 1.
  std::int32_t IOBlocksUsed() const override;
  // The whole pages the file holds after its header and definitions.
  std::int64_t PagesHeld();
  std::int32_t LastUpdateStamp() const override { return FHeader.UpdateStamp; }
  std::int32_t BufferExpand() const override { return 4; }

  // ---- Header

  // Reads the 512 bytes at offset 0 and clears IsDirty.
  void ReadHeader() override;
  // When forced or dirty: raises the stamp, writes the header (the header in
  // memory stays plain), marks the table written to and clears IsDirty. True
  // when it wrote.
  bool WriteHeader(bool ForceHeader) override;
  // Raises the stamp and marks the header dirty and the table written to,
  // writing nothing (inside transactions).
  void UpdateHeaderStamp() override;
  // Cuts the file after its header and definitions and empties the header:
  // no pages, no free pages, no roots, stamp 0, dirty. IndexCount and the
  // definitions stay.
  void ClearHeader() override;
  // Re-reads the header; true when its stamp changed.
  bool CheckForChanges() override;
  void SaveJournalHeader() override { FJournalHeader = FHeader; }
  void RestoreJournalHeader(bool Rewrite) override {
    RestoreHeaderFromJournal(FHeader, FJournalHeader, Rewrite);
  }
  const TMORVATIndexHeader& GetHeader() const { return FHeader; }

  // Raises 8961 at the first fault of the header and the definitions: a
  // page count beyond the pages the file holds, or 0; an invalid free page,
  // root or data-root page; a bad name; a primary index
  // that is named, not unique or without fields; a key field count out of
  // range, a gap in the key fields, a key field that the table does not
  // have or that is a BLOB field; a key size out of range or other than the
  // stored one that the pages use; a full-text definition other than the
  // engine's.
  void CheckHeader() override;
  // Inspects the same, reporting each fault as a line through Log, and
  // unless VerifyOnly mends the definitions (indexes whose key size cannot
  // be mended are deleted). True when nothing was wrong.
  bool RepairHeader(const TMORVATRepairLogEvent& Log, bool VerifyOnly) override;

  // ---- Pages

  // Page numbers of the index positions (0 .. 31); a setter marks the
  // header dirty only when the value changes. Other positions have none.
  std::uint32_t GetRootPageNumber(std::int32_t IndexPos) const;
  void SetRootPageNumber(std::int32_t IndexPos, std::uint32_t Value);
  std::uint32_t GetDataRootPageNumber(std::int32_t IndexPos) const;
  void SetDataRootPageNumber(std::int32_t IndexPos, std::uint32_t Value);
  // The page the next allocation takes: the head of the free chain, or a
  // new page at the end.
  std::uint32_t GetNextFreePageNumber() const;
  void SetNextFreePageNumber(std::uint32_t Value);
  bool IsValidPageNumber(std::uint32_t PageNumber) const;

  // ---- Definitions

  // The number of secondary indexes (at most 30).
  std::uint8_t IndexCount() const;
  void SetIndexCount(std::uint8_t Value);
  // Whether position 0 holds the automatic primary index on the record ID.
  bool AutoPrimaryIndex() const { return FIndexDefinitions[0].KeyFields[0] == RecordIDFieldNum; }
  // The definition at a position 0 .. 31.
  const TMORVATIndexDefinition& GetIndexDefinition(std::int32_t IndexPos) const;

  // Stores the definition at the position (its name cut to 60 characters,
  // IndexChanged cleared), with no root page; header and definitions become
  // dirty.
  void SetIndexDefinition(std::int32_t IndexPos, const TMORVATIndexDefinition& Definition);
  // Takes only the name and the key fields (after fields were renumbered).
  void UpdateIndexDefinition(std::int32_t IndexPos, const TMORVATIndexDefinition& Definition);
  // Makes the definition the primary index (unique, unnamed, no pages).
  // Raises, before anything changes: 9993 when a primary index of the
  // table's own exists, 9487 for more than 128 key fields, 12292 for a BLOB
  // key field.
  void AddPrimaryIndex(const TMORVATIndexDefinition& Definition);
  // Adds the definition as the next secondary index (no pages). Raises,
  // before anything changes and in this order: 9487 when there are 30
  // already or for more than 128 key fields, 10010 for an empty name, 10022
  // for a name that does not start with a letter or "_", 10027 for the name
  // of an existing secondary index, 12292 for a BLOB key field.
  void AddSecondaryIndex(const TMORVATIndexDefinition& Definition);
  // With AdjustIndexDefinitions, a secondary index's slot is taken out and
  // the ones above move down with their pages. Otherwise the index keeps its
  // slot but loses its root page; a primary index of the table's own becomes
  // the automatic one. Freeing the pages is the caller's work.
  void DeleteIndex(std::int32_t IndexPos, bool AdjustIndexDefinitions);
  // Whether an index at positions 0 .. IndexCount has the name, ignoring case.
  bool IndexExists(std::string_view NewName) const;

  // Reads positions 0 .. IndexCount and 31 from the file; the others become
  // empty.
  void ReadIndexDefinitions();
  // When forced or dirty: writes positions 0 .. IndexCount and 31, the others
  // as zeros (in a file just made and not encrypted, the others are left
  // unwritten: they read as zeros all the same). True when it wrote.
  bool WriteIndexDefinitions(bool Force);
  bool IndexesAreDirty() const { return FIndexesAreDirty; }
  void SetIndexesAreDirty(bool Value) { FIndexesAreDirty = Value; }
  // Takes a new value at every change of the definitions in memory (set,
  // updated, added, deleted, read, mended, cleared); no two index files
  // share a value, now or later. What was worked out from a definition
  // still holds while the stamp is the one it was worked out under.
  std::uint64_t DefinitionsStamp() const { return FDefinitionsStamp; }

 private:
  friend class TMORVATPage;

  // Raises the code naming the table, its database and the field and index
  // given.
  [[noreturn]] void RaiseIndexError(TMORVATErrorCode ErrorCode, std::string_view IndexName = {},
                                    std::string_view FieldName = {}) const;
  // 12292 for the first of the definition's key fields that is a BLOB field.
  void CheckNoBlobKeyField(const TMORVATIndexDefinition& Definition,
                           std::string_view IndexName) const;
  // The inspection of CheckHeader (without a log: 8961 at the first fault)
  // and RepairHeader.
  bool InspectHeader(const TMORVATRepairLogEvent* Log, bool VerifyOnly);
  void ClearIndexDefinitions();
  // Called before each change of FIndexDefinitions.
  void NoteDefinitionsChange();
  // A page number of the header's arrays; nothing outside positions 0 .. 31.
  static std::uint32_t PageNumberAt(const TMORVATPageNumbers& Numbers, std::int32_t IndexPos);
  void SetPageNumberAt(TMORVATPageNumbers& Numbers, std::int32_t IndexPos, std::uint32_t Value);
  void MarkAllDirty() {
    FHeader.IsDirty = true;
    FIndexesAreDirty = true;
  }
  // Encrypts or decrypts a unit in place when the table is encrypted.
  void EncryptUnit(void* Buffer, std::int32_t Size);
  void DecryptUnit(void* Buffer, std::int32_t Size);

  TMORVATIndexHeader FHeader;
  // The header as a change journal found it.
  TMORVATIndexHeader FJournalHeader;
  bool FIndexesAreDirty = false;
  // Set by CreateFile until the definitions are first written: no byte of
  // their positions has been written yet.
  bool FDefinitionsUnwritten = false;
  std::array<TMORVATIndexDefinition, IndexDefinitionSlots> FIndexDefinitions{};
  std::uint64_t FDefinitionsStamp = 0;
  std::int32_t FIndexPageSize = DefaultIndexPageSize;
  bool FEncrypted = false;
  TMORVATFieldLookup FFields;
};

}  // namespace morvat
