#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error_codes.h"
#include "engine/base/field_definition.h"
#include "engine/base/index_definition.h"

namespace morvat {

// The definitions of a table's index positions: 0 the primary index, 1 to
// the index count the secondary indexes, TextIndexPos the full-text index.
using TMORVATIndexDefinitions = std::array<TMORVATIndexDefinition, IndexDefinitionSlots>;

// A cursor's record buffer holds the stored record and after it the values
// of expression fields; its size is kept in 16 bits.
inline constexpr std::int32_t MaxRecordBufferSize = 65535;

// The name errors give the primary index, which has none.
inline constexpr std::string_view PrimaryIndexErrorName = "Primary";
// Keys at most this share of a page (after its header), so that a page
// always holds three.
inline constexpr std::int32_t KeysPerPage = 3;

// The checks a proposed table structure passes before a table is created or
// altered, and those of the field list a result set shows instead of its
// table's fields. Checks run in a fixed order and raise the first failure
// with the table's and database's names given at construction (and the
// field or index name where the message has one). On the way they normalise
// the caller's definitions: names are trimmed, record offsets, data sizes,
// key sizes and key field counts computed, an empty primary index becomes the
// automatic one on the record ID and the full-text index gets its fixed
// name and packing. A failure leaves the normalisation done up to it; nothing
// else is changed, and no file is read or written.
//
// Holds nothing but the names: a cursor makes one for each structural
// operation.
class TMORVATStructureVerifier {
 public:
  // The names errors carry: the table's and the database's proper names.
  TMORVATStructureVerifier(std::string TableName, std::string DatabaseName);

  // The whole structure, in this order: the password of an encrypted table
  // (1..128 characters once trimmed, 10015), the locale (15878), the field
  // count (1..1024, 9492), the index page size (1024..16384) and the number
  // of secondary indexes (0..30) (9487), the BLOB block size (64..65536,
  // 9498), the fields with offsets assigned (VerifyFieldDefinitions), the
  // indexes (VerifyIndexDefinitions).
  //
  // With RenumberFields, the fields are then numbered by position and the
  // key fields of indexes 0..NumberOfIndexes and of the full-text index
  // follow them (RenumberFieldsAfterAlter): a data file requires each field's
  // number to be its position. An alteration verifies without renumbering,
  // because its field numbers name the old fields the new ones come from
  // until its copy is made.
  void VerifyTableStructure(std::int32_t LocaleID, bool Encrypted, bool AllowExpressionFields,
                            TMORVATIndexDefinitions& IndexDefinitions, std::int32_t NumberOfIndexes,
                            std::span<TMORVATFieldDefinition> FieldDefinitions,
                            std::int32_t BlobBlockSize, std::int32_t IndexPageSize,
                            std::string_view Password, bool RenumberFields) const;

  // Each field in order: its name trimmed; 10038 for an empty name, RecordID
  // or RecordHash (any case), a first character that no identifier starts
  // with, or a name another field has (trimmed, any case); 10000 for a
  // number another field has (but -1 and -2), no data type, a string, bytes
  // or varbytes length outside 1..512 (1..256 for sub-type wide), other types'
  // length set to 0; 10006 for a default, minimum or maximum text that does
  // not suit the type; 10000 for a compression level other than 0 unless a
  // BLOB field's 1..9, and for an expression field where none is allowed.
  // Decimals are kept by BCD fields only; data size and data decimals follow.
  //
  // With AssignOffsets the fields describe a record to be stored: each
  // stored field (not an expression field) takes the next offset from 25,
  // a 257th stored BLOB field raises 9498 and a record longer than 65,534
  // bytes (25 + the stored fields' sizes and not-null bytes, rounded up to 8)
  // raises 9477 at the field that makes it so.
  void VerifyFieldDefinitions(bool AssignOffsets, bool AllowExpressionFields,
                              std::span<TMORVATFieldDefinition> FieldDefinitions) const;

  // Indexes 0..NumberOfIndexes (at most 30, else 9487), then the full-text
  // index. A secondary index's name is trimmed (10022 unless an identifier
  // starts it, 10027 when another secondary index has it, any case). The
  // primary index has no name and is unique; without key fields it becomes
  // the automatic primary index. Key fields are found by number (-1 the
  // record ID, -2 the record hash): 10023 for an unknown number or a number
  // after a 0 entry, 12292 for a BLOB field; 10026 for a key of 0 bytes,
  // above 4,106 or above (IndexPageSize - 13) div 3, counted without the
  // 4-byte record ID tail a non-unique index adds. KeySize and KeyFieldCount
  // are set. The full-text index takes only string and memo fields (12292).
  void VerifyIndexDefinitions(std::int32_t IndexPageSize, TMORVATIndexDefinitions& IndexDefinitions,
                              std::int32_t NumberOfIndexes,
                              std::span<const TMORVATFieldDefinition> FieldDefinitions) const;

  // The field list a result set shows over a record of RecordSize bytes: at
  // most 1024 fields (9492), verified without assigning offsets and with
  // expression fields allowed, then MapExpressionFields. Returns the record
  // buffer's new size.
  std::int32_t VerifyFieldMapping(std::span<TMORVATFieldDefinition> FieldDefinitions,
                                  std::int32_t RecordSize) const;
  // Each expression field takes the next offset after a record of
  // RecordSize bytes and its data size and not-null byte; returns the record
  // buffer's size with them. 9477, and nothing changed, when that passes
  // MaxRecordBufferSize.
  std::int32_t MapExpressionFields(std::span<TMORVATFieldDefinition> FieldDefinitions,
                                   std::int32_t RecordSize) const;

  // Whether an alteration changes an index so that it must be built again:
  // its key size, key field count, case, uniqueness, compression or key
  // statistics differ, or for a key field of the existing index (up to its
  // first 0 entry) the new index has another field number or direction
  // there, or the field that both name changed (FieldDefinitionChanged of
  // the existing field against the new field of that number). The new
  // fields carry the numbers of the existing fields they come from; a key
  // field number that both indexes name and no new field has raises 9985.
  bool IndexDefinitionChanged(const TMORVATIndexDefinition& NewIndex,
                              const TMORVATIndexDefinition& ExistingIndex,
                              std::span<const TMORVATFieldDefinition> NewFields,
                              std::span<const TMORVATFieldDefinition> ExistingFields) const;

 private:
  [[noreturn]] void RaiseError(TMORVATErrorCode ErrorCode, std::string_view FieldName = {},
                               std::string_view IndexName = {}) const;

  std::string FTableName;
  std::string FDatabaseName;
};

// Whether an alteration changes a field so that its values must be
// converted: its number, data type, data size, data decimals, required
// flag, character case or compression differ, it becomes auto-increment
// (sub-type none to auto-increment), or its default, minimum or maximum text
// differs without regard to case. Names and descriptions do not count.
bool FieldDefinitionChanged(const TMORVATFieldDefinition& ExistingField,
                            const TMORVATFieldDefinition& NewField);

// Page and block sizes are kept in multiples of 8: Size rounded up, or left
// as it is within 7 of the largest value, for the checks to refuse.
std::int32_t RoundSizeUpTo8(std::int32_t Size);

// The index page size a structure needs: 4096 when its largest key (indexes
// 0..NumberOfIndexes, the record ID tail of non-unique ones included, an
// empty primary index the automatic one) is at most 256 bytes, 8192 when at
// most 512, else 16384. Data sizes are taken from the fields' types and
// lengths; unknown key fields count nothing (verification refuses them).
std::int32_t GetMaxPageSize(std::span<const TMORVATFieldDefinition> FieldDefinitions,
                            std::int32_t NumberOfIndexes,
                            const TMORVATIndexDefinitions& IndexDefinitions);

// Numbers the fields by position (1..n) and makes the key fields of indexes
// 0..IndexCount and of the full-text index follow: each key field number
// that a field has becomes that field's position. Other entries (0, the
// record ID and record hash, unknown numbers) stay.
void RenumberFieldsAfterAlter(std::span<TMORVATFieldDefinition> FieldDefinitions,
                              TMORVATIndexDefinitions& IndexDefinitions, std::int32_t IndexCount);

}  // namespace morvat
