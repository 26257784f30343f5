#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/field_definition.h"
#include "engine/base/md5.h"
#include "engine/storage/data_file.h"
#include "engine/storage/engine_locale.h"

namespace morvat {

class TMORVATExprToken;

// ---------------------------------------------------------------------------
// The header of a record buffer (the 25 bytes of TRecordHeaderLayout): its
// status, the record's original number, its ID and its hash.

inline std::uint8_t GetRecordStatus(const std::uint8_t* Record) {
  return Record[TRecordHeaderLayout::Status.Offset];
}
inline void PutRecordStatus(std::uint8_t* Record, std::uint8_t Value) {
  Record[TRecordHeaderLayout::Status.Offset] = Value;
}
// The record's number in its table (bytes 1..4).
inline std::int32_t GetRecordNo(const std::uint8_t* Record) {
  return LoadLE<std::int32_t>(Record + TRecordHeaderLayout::Link.Offset);
}
inline void PutRecordNo(std::uint8_t* Record, std::int32_t Value) {
  StoreLE<std::int32_t>(Record + TRecordHeaderLayout::Link.Offset, Value);
}
inline std::int32_t GetRecordID(const std::uint8_t* Record) {
  return LoadLE<std::int32_t>(Record + TRecordHeaderLayout::ID.Offset);
}
inline void PutRecordID(std::uint8_t* Record, std::int32_t Value) {
  StoreLE<std::int32_t>(Record + TRecordHeaderLayout::ID.Offset, Value);
}
inline TMD5Digest GetRecordHash(const std::uint8_t* Record) {
  TMD5Digest digest;
  std::memcpy(digest.Bytes.data(), Record + TRecordHeaderLayout::Hash.Offset, sizeof digest.Bytes);
  return digest;
}
inline void PutRecordHash(std::uint8_t* Record, const TMD5Digest& Value) {
  std::memcpy(Record + TRecordHeaderLayout::Hash.Offset, Value.Bytes.data(), sizeof Value.Bytes);
}

// The counters of record IDs and auto-increment values: the next value
// after Last wraps from the largest 32-bit value to 1, and after a record is
// stored Last follows its value, or takes it outright once the counter has
// wrapped.
inline std::int32_t FollowStoredValue(std::int32_t Last, std::int32_t Stored) {
  return Last == INT32_MAX ? Stored : std::max(Last, Stored);
}

// ---------------------------------------------------------------------------

// What the record operations need of the cursor that holds them: the names
// its errors carry, and the counters of its table (the data header's last
// record ID and last auto-increment value) and of its session that new
// records draw from.
class TMORVATRecordOwner {
 public:
  virtual ~TMORVATRecordOwner() = default;

  virtual std::string ProperTableName() const = 0;
  virtual std::string ProperDatabaseName() const = 0;
  virtual std::int32_t LastRecordID() const = 0;
  virtual void SetLastRecordID(std::int32_t Value) = 0;
  virtual std::int32_t LastAutoIncID() const = 0;
  virtual void SetLastAutoIncID(std::int32_t Value) = 0;
  // The session's last auto-increment value, which the host can ask for.
  virtual void SetSessionLastAutoInc(std::int32_t Value) = 0;
  // Puts the whole value of a BLOB field that is not blank into the column
  // node (its bytes, and a terminator after a memo's text, in DataSize), for
  // an expression field that reads the BLOB.
  virtual void GetBlobValue(const TMORVATFieldDefinition& Field, const std::uint8_t* Record,
                            TMORVATExprToken& Token) = 0;
};

// The record buffers of one open table as a cursor sees them: the table's
// physical field definitions and the cursor's own logical copies of them, and
// everything done to the bytes of one record buffer: clearing, defaults, a
// field's value and blank state, the checks before a post, record IDs and
// auto-increment values, and the hash that tells whether another user changed
// the record.
//
// A record buffer is RecordSize() bytes: the 25-byte header, then each field
// at its Offset, a not-null byte (1 has a value, 0 blank) followed by
// DataSize value bytes; a BLOB field's value is its 4-byte BLOB reference and
// its 4-byte signature. The pseudo-fields -1 (record ID) and -2 (record hash)
// live in the header: they have no not-null byte, are never blank and are
// never written through PutField.
//
// Field numbers are positions (1..field count) unless AlteringStructure is
// set, when they are the FieldNum stored in the definitions.
//
// The logical fields are copies of the physical ones until a result set
// installs a list of its own (SetFieldMapping): stored fields of the record
// and expression fields, which are computed from the record's other fields
// whenever one of those is put and which lie after the stored record, in a
// record buffer longer than the slot.
//
// Open, SetFieldMapping and UpdateFieldDefinitionByPos check that every
// field lies within the record with room for its type's value (a stored
// field within the stored record, an expression field within the buffer), so
// that no operation on a buffer of RecordSize() bytes reads or writes outside
// it, and reading the stored fields of a slot never passes the slot. Nothing
// here allocates after those calls but the evaluation of expressions. Used by
// one thread at a time, as its cursor is.
class TMORVATRecordLayout {
 public:
  explicit TMORVATRecordLayout(TMORVATRecordOwner& Owner);
  ~TMORVATRecordLayout();
  TMORVATRecordLayout(const TMORVATRecordLayout&) = delete;
  TMORVATRecordLayout& operator=(const TMORVATRecordLayout&) = delete;

  // ---- Open and close

  // Takes the table's field definitions (borrowed: they stay the table's and
  // must outlive the layout's use, or be given again), its record length and
  // its locale; the logical fields become copies of them. Raises 8961 for a
  // definition that does not fit the record, leaving the layout closed.
  void Open(std::span<const TMORVATFieldDefinition> PhysicalFields, std::int32_t RecordLength,
            std::int32_t LocaleID);
  void Close();
  bool IsOpen() const { return FIsOpen; }

  // ---- The cursor's modes that the record operations follow

  bool ResultSet() const { return FResultSet; }
  void SetResultSet(bool Value) { FResultSet = Value; }
  bool SuppressFieldTrimming() const { return FSuppressFieldTrimming; }
  void SetSuppressFieldTrimming(bool Value) { FSuppressFieldTrimming = Value; }
  bool SuppressRecordIDs() const { return FSuppressRecordIDs; }
  void SetSuppressRecordIDs(bool Value) { FSuppressRecordIDs = Value; }
  bool AlteringStructure() const { return FAlteringStructure; }
  void SetAlteringStructure(bool Value);

  // ---- Properties of the open table

  // Takes a new value whenever what the physical fields are found by may
  // change: at Open and Close (the fields, the record, the locale) and when
  // AlteringStructure changes (how field numbers are read). No two layouts
  // share a value, now or later.
  std::uint64_t PhysicalFieldsStamp() const { return FPhysicalFieldsStamp; }
  std::int32_t LocaleID() const { return FLocaleID; }
  // The locale's characters in its order (the identity for locale 0).
  const TMORVATLocaleCharMap& CharMap() const { return *FCharMap; }
  std::uint16_t FieldCount() const { return static_cast<std::uint16_t>(FFields.size()); }
  std::uint16_t PhysicalFieldCount() const {
    return static_cast<std::uint16_t>(FPhysicalFields.size());
  }
  // Bytes of a record buffer, and of the stored record.
  std::int32_t RecordSize() const { return FRecordSize; }
  std::int32_t PhysicalRecordSize() const { return FPhysicalRecordSize; }
  bool HasValidityChecks() const { return !FValidityFields.empty(); }
  bool HasDefaultValues() const { return !FDefaultFields.empty(); }
  bool HasAutoIncFields() const { return !FAutoIncFields.empty(); }
  bool HasBlobFields() const { return FHasBlobFields; }
  bool HasExpressionFields() const { return !FExpressionFields.empty(); }

  // ---- A result set's own fields

  // The logical fields become copies of Fields (verified, their expression
  // fields given offsets after the stored record) over record buffers of
  // RecordSize bytes. 10000 naming the field, and nothing changed, for a
  // stored field that does not lie within the stored record or an expression
  // field that does not lie within RecordSize; 9477 for a RecordSize below
  // the stored record or above 65,535.
  void SetFieldMapping(std::span<const TMORVATFieldDefinition> Fields, std::int32_t RecordSize);
  // The same, the list taken over instead of copied.
  void SetFieldMapping(std::vector<TMORVATFieldDefinition>&& Fields, std::int32_t RecordSize);
  // Replaces the logical definition at the position (1..FieldCount, else
  // 9985) under the same rule (10000).
  void UpdateFieldDefinitionByPos(std::int32_t FieldPos, const TMORVATFieldDefinition& Definition);

  // ---- Definitions

  // The value of a column node: the stored field of the node's number
  // (expression fields and filters evaluate their trees with it). Nothing
  // while the layout calculates expression fields already.
  void GetColumnValue(const std::uint8_t* Record, TMORVATExprToken& Token);

  // The logical and the physical definition of a field number (-1 and -2
  // the pseudo-fields); 9985 for a number the table does not have.
  const TMORVATFieldDefinition& GetFieldDefinition(std::int32_t FieldNum) const;
  const TMORVATFieldDefinition& GetPhysicalFieldDefinition(std::int32_t FieldNum) const;
  // The same without raising: null for a number the table does not have.
  const TMORVATFieldDefinition* FindFieldDefinition(std::int32_t FieldNum) const;
  const TMORVATFieldDefinition* FindPhysicalFieldDefinition(std::int32_t FieldNum) const;
  // A logical definition by position (1..FieldCount), by the first FieldNum
  // that matches (-1 and -2 the pseudo-fields), by the first name that
  // matches without regard to case under the user's locale; null when none.
  const TMORVATFieldDefinition* FindFieldDefinitionByPos(std::int32_t FieldPos) const;
  const TMORVATFieldDefinition* FindFieldDefinitionByNumber(std::int32_t FieldNum) const;
  const TMORVATFieldDefinition* FindFieldDefinitionByName(std::string_view FieldName) const;
  // The logical definitions in position order, for the cursor to complete
  // (origins of result fields).
  std::span<TMORVATFieldDefinition> FieldDefinitions() { return FFields; }

  // ---- Record buffers

  // Zeroes RecordSize() bytes.
  void ClearRecord(std::uint8_t* Record) const;
  // Clears the buffer and puts each field's default value (see the .cpp).
  // CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP are read once from the
  // engine manager's clock. A default text that does not convert raises the
  // platform's conversion error (rtl::EConvertError).
  void InitRecord(std::uint8_t* Record);

  // Whether the field is blank, and its value bytes into FieldBuffer when
  // given: 4 for a BLOB field, DataSize for the others, blank or not.
  void GetField(std::int32_t FieldNum, const std::uint8_t* Record, void* FieldBuffer,
                bool& IsBlank) const;
  void GetPhysicalField(std::int32_t FieldNum, const std::uint8_t* Record, void* FieldBuffer,
                        bool& IsBlank) const;
  // Puts a value (DataSize bytes; a BLOB field's 4-byte reference; a string's
  // zero-terminated text of which at most DataSize - 1 characters count), or
  // with a null FieldBuffer makes the field blank. A string is trimmed of
  // trailing blanks (unless fixed-length or trimming is suppressed), takes
  // the field's character case, and is blank when empty. A boolean is stored
  // as 0 or 1. A BLOB reference below 0 (an open BLOB) sets the not-null
  // byte to not BlobEmpty; another reference leaves it. Writes to the
  // pseudo-fields are ignored, and so are writes to an expression field
  // unless WriteToExpressions is set. After a field that is not an
  // expression field, the expression fields are computed again.
  void PutField(std::int32_t FieldNum, std::uint8_t* Record, const void* FieldBuffer,
                bool BlobEmpty = false, bool WriteToExpressions = false);
  void PutPhysicalField(std::int32_t FieldNum, std::uint8_t* Record, const void* FieldBuffer,
                        bool BlobEmpty = false);

  // Computes each expression field of the record from the record's fields
  // under the table's locale and puts its value (blank when NULL). A column
  // of an expression reads the stored field of that physical number: a
  // string up to its terminator, a BLOB through the owner (a blank one as an
  // empty value), any other field its value bytes; blank fields are NULL.
  // Nothing without expression fields, or while a column is being read.
  // Evaluation errors reach the caller.
  void CalculateFields(std::uint8_t* Record);

  // The signature stored in the 4 bytes after a BLOB field's reference, and
  // the BLOB field's not-null byte set to 1. 10753 for a field that is not a
  // BLOB field.
  std::int32_t GetBlobSignature(const TMORVATFieldDefinition& Field,
                                const std::uint8_t* Record) const;
  void PutBlobSignature(const TMORVATFieldDefinition& Field, std::uint8_t* Record,
                        std::int32_t Signature) const;
  void ResetBlobNull(const TMORVATFieldDefinition& Field, std::uint8_t* Record) const;

  // Checks the physical fields in order, raising the first failure: 9732 for
  // a required field that is blank, 9730 for a value below its minimum, 9731
  // for one above its maximum (see the .cpp for the tests per type).
  void CheckRecordValidity(const std::uint8_t* Record);

  // Before a post (Increment false): each blank auto-increment field gets the
  // value after the table's last one (the largest 32-bit value followed by
  // 1). After the record is stored (Increment true): the table's last value
  // follows the fields' values, and the session's takes it over.
  void SetAutoIncFields(std::uint8_t* Record, bool Increment);
  // Before a post: the record's ID becomes the value after the table's last
  // one, unless record IDs are suppressed. After it is stored: the table's
  // last record ID follows the record's.
  void SetRecordID(std::uint8_t* Record, bool Increment) const;

  // The MD5 digest of the stored record without its header (bytes 25 up to
  // PhysicalRecordSize()). On a table with BLOB fields and on a result set,
  // BLOB fields and hidden fields take no part: the digest is of the record
  // with only the other fields' bytes.
  TMD5Digest CalcRecordHash(const std::uint8_t* Record);
  // Puts into each record's header the digest CalcRecordHash gives it; the
  // records are digested side by side, several at once.
  void PutRecordHashes(std::span<std::uint8_t* const> Records);
  // Digests[I] := the digest CalcRecordHash gives Records[I], the records
  // digested side by side. Both spans have the same size.
  void CalcRecordHashes(std::span<const std::uint8_t* const> Records,
                        std::span<TMD5Digest> Digests);

  // 8961, the table's header is damaged, with a note of what was found.
  [[noreturn]] void RaiseHeaderCorrupt(std::string_view Message) const;

 private:
  // A field's value put through the rules of PutField.
  void PutValue(const TMORVATFieldDefinition& Field, std::uint8_t* Record, const void* FieldBuffer,
                bool BlobEmpty) const;
  // PutField's work after the field was found.
  void PutFieldValue(const TMORVATFieldDefinition& Field, std::uint8_t* Record,
                     const void* FieldBuffer, bool BlobEmpty, bool WriteToExpressions);
  // 10000 unless the logical field lies within the record as its kind asks.
  void CheckLogicalField(const TMORVATFieldDefinition& Field, std::int32_t RecordSize) const;
  // The lists and scratch space that follow the logical fields.
  void NoteLogicalFields();
  const TMORVATFieldDefinition& BlobField(const TMORVATFieldDefinition& Field) const;
  void CheckField(const TMORVATFieldDefinition& Field, const std::uint8_t* Record);
  [[noreturn]] void RaiseFieldError(TMORVATErrorCode ErrorCode, std::string_view FieldName) const;
  void CheckFieldFits(const TMORVATFieldDefinition& Field, std::int32_t Size) const;
  void NotePhysicalFieldsChange();
  void NoteHashFieldsEnd();
  // Whether the record's digest is that of its bytes after the header as
  // they are (else of its digested fields alone, the rest zero).
  bool HashesWholeRecord(const std::uint8_t* Record) const;

  TMORVATRecordOwner& FOwner;
  bool FIsOpen = false;
  bool FResultSet = false;
  bool FSuppressFieldTrimming = false;
  bool FSuppressRecordIDs = false;
  bool FAlteringStructure = false;
  std::uint64_t FPhysicalFieldsStamp = 0;

  std::int32_t FLocaleID = 0;
  const TMORVATLocaleCharMap* FCharMap = nullptr;
  std::int32_t FRecordSize = 0;
  std::int32_t FPhysicalRecordSize = 0;
  bool FHasBlobFields = false;
  // Where every field digested lies when they fill the record after its
  // header end to end (all its fields, none left out); 0 otherwise. A
  // record whose bytes after that are zero is then digested as it is.
  std::int32_t FHashFieldsEnd = 0;

  std::span<const TMORVATFieldDefinition> FPhysicalFields;
  std::vector<TMORVATFieldDefinition> FFields;
  // Positions (0-based) of the physical fields that have a default (BLOB
  // fields excepted), a check, an auto-increment value, and of those that
  // the hash takes when it leaves BLOB and hidden fields out.
  std::vector<std::uint16_t> FDefaultFields;
  std::vector<std::uint16_t> FValidityFields;
  std::vector<std::uint16_t> FAutoIncFields;
  std::vector<std::uint16_t> FHashFields;
  // Positions (0-based) of the logical expression fields that have an
  // expression.
  std::vector<std::uint16_t> FExpressionFields;
  // A column of an expression is being read: no calculation starts inside.
  bool FCalculatingFields = false;
  // The record the hash is taken of when fields are left out.
  std::vector<std::uint8_t> FHashRecord;
  // A field's value with room for a terminator, for the checks and for the
  // results of expressions.
  std::vector<std::uint8_t> FFieldValue;
};

}  // namespace morvat
