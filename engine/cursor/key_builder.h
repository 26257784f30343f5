#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/field_definition.h"
#include "engine/base/index_definition.h"
#include "engine/storage/engine_locale.h"

namespace morvat {

class TMORVATIndexFile;
class TMORVATRecordLayout;

// The largest key: key fields of 4,106 bytes and the record ID tail. Every
// buffer that holds a key has room for it.
inline constexpr std::size_t MaxKeyBufferSize = 4110;
// The record ID tail of a key of a non-unique index.
inline constexpr std::size_t KeyRecordIDTailSize = 4;
// The index position that stands for physical order (no index).
inline constexpr std::uint8_t PhysicalOrderIndexPos = 255;

// The full-text index's key: a 1, the text field's number (2 bytes,
// big-endian), the word (61 bytes: at most 60 characters and a terminator),
// the record ID tail.
inline constexpr std::size_t TextKeyFieldOffset = 1;
inline constexpr std::size_t TextKeyWordOffset = 3;
inline constexpr std::size_t TextKeyWordSize = 61;
inline constexpr std::size_t TextKeyTailOffset = TextKeyWordOffset + TextKeyWordSize;
inline constexpr std::uint16_t TextKeySize = 68;
static_assert(TextKeyTailOffset + KeyRecordIDTailSize == TextKeySize);

// The keys of a cursor's active index: built from record buffers, compared,
// and padded so that a search for a partial key lands on the first or last
// key that agrees with it.
//
// A key of a primary or secondary index holds, per key field in key order, a
// not-null byte (1 value, 0 NULL) and the field's key form (key_encoding.h,
// encoded from the stored bytes even when NULL), and for a non-unique index
// the record ID as a 4-byte tail that orders keys with equal fields. Keys
// compare as unsigned bytes field by field, a descending field's result
// negated; under a linguistic locale the text of a string field compares by
// the locale's string order (ignoring accents, never case). A
// case-insensitive index stores its strings upper-cased. The full-text
// index's 68-byte key is the field number, the word and the record ID tail.
//
// LoadKeyDefinition works out where each field lies in the key once, so that
// building, comparing and padding keys allocate nothing. The key fields are
// the layout's physical definitions, which must stay in place while the
// definition is loaded. Used by one thread at a time, as its cursor is.
//
// LoadIndex keeps the last few indexes that were active before, whole: a
// post switches from the index shown to each index whose key it changes and
// back for every record, and takes each index it comes back to as it was
// worked out (a new one takes the place of the one kept longest ago). Two
// stamps tell in constant time that a kept one still holds: the index
// file's of its definitions and the layout's of its physical fields.
class TMORVATKeyBuilder {
 public:
  TMORVATKeyBuilder();
  ~TMORVATKeyBuilder();

  // Makes the index at IndexPos the active one, its fields found in the
  // layout. Raises 8961 for a definition whose fields the table does not
  // have or whose stored key size is not that of its fields; the builder is
  // then in physical order.
  void LoadKeyDefinition(std::uint8_t IndexPos, const TMORVATIndexDefinition& Definition,
                         const TMORVATRecordLayout& Layout);
  // The same for the index file's definition at IndexPos, but the index
  // loaded before is taken back as it was while the index file's
  // definitions and the layout's physical fields are as they were when it
  // was loaded. Raises as GetIndexDefinition does for a position that is no
  // slot, before anything changes.
  void LoadIndex(std::uint8_t IndexPos, const TMORVATIndexFile& IndexFile,
                 const TMORVATRecordLayout& Layout);
  // Physical order: no key.
  void ClearKeyDefinition();

  std::uint8_t IndexPos() const { return FIndex.IndexPos; }
  bool IsPhysicalOrder() const { return FIndex.IndexPos == PhysicalOrderIndexPos; }
  const TMORVATIndexDefinition& Definition() const { return FDefinitions[FIndex.DefinitionSlot]; }
  std::uint16_t KeySize() const { return FIndex.KeySize; }
  std::uint8_t KeyFieldCount() const { return static_cast<std::uint8_t>(FIndex.Segments.size()); }
  // The table's definition of key field Index (0-based, in key order).
  const TMORVATFieldDefinition& KeyFieldDefinition(std::size_t Index) const {
    return *FIndex.Segments[Index].Field;
  }

  // Writes the active index's key of the record into Key (KeySize() bytes).
  void GetKeyValues(const std::uint8_t* Record, std::uint8_t* Key) const;

  // Compares two keys of the active index over their first Length bytes
  // (at most KeySize()): -1, 0 or 1. The full-text index always compares
  // whole keys.
  // Whether keys compare as plain bytes (CompareKeys is memcmp).
  bool PlainOrder() const { return FIndex.PlainOrder; }
  int CompareKeys(const std::uint8_t* Key1, const std::uint8_t* Key2, std::int32_t Length) const {
    if (FIndex.PlainOrder) return PlainCompare(Key1, Key2, Length);
    return CompareBySegments(Key1, Key2, Length);
  }

  // Pad the key after its first Length bytes with the lowest or the highest
  // values: per field 0 or 255 (a string's characters the first or last of
  // the locale's character map), the other way round for a descending field;
  // the record ID tail 0 or 255.
  void FillKeyRemainderLow(std::uint8_t* Key, std::int32_t Length) const;
  void FillKeyRemainderHigh(std::uint8_t* Key, std::int32_t Length) const;

  // The compare length of a search by the first SearchFieldCount key fields
  // and, when PartialLength is not 0, the first PartialLength characters of
  // the next (string) field.
  std::int32_t PartialCompareLength(std::int32_t SearchFieldCount,
                                    std::int32_t PartialLength) const;

  // The unsigned byte order of Length bytes, a word at a time: keys are
  // short, and searches compare them by the dozen, so this beats a call.
  static int CompareKeyBytes(const std::uint8_t* A, const std::uint8_t* B, std::size_t Length) {
    for (; Length >= 8; A += 8, B += 8, Length -= 8) {
      const auto a = LoadBE<std::uint64_t>(A);
      const auto b = LoadBE<std::uint64_t>(B);
      if (a != b) return a < b ? -1 : 1;
    }
    if (Length >= 4) {
      const auto a = LoadBE<std::uint32_t>(A);
      const auto b = LoadBE<std::uint32_t>(B);
      if (a != b) return a < b ? -1 : 1;
      A += 4;
      B += 4;
      Length -= 4;
    }
    for (; Length > 0; ++A, ++B, --Length) {
      if (*A != *B) return *A < *B ? -1 : 1;
    }
    return 0;
  }

  // -1 when A < B, 1 when A > B, else 0.
  static int CompareIntegers(std::int32_t A, std::int32_t B) { return (A > B) - (A < B); }

 private:
  // One key field: where its value lies in the record and its bytes in the key.
  struct TKeySegment {
    const TMORVATFieldDefinition* Field;
    // Of its not-null byte; a pseudo-field has none and this is its value.
    std::uint16_t RecordOffset;
    std::uint16_t KeyOffset;
    // The not-null byte and the key form.
    std::uint16_t Size;
    bool Pseudo;
    bool Descending;
    bool String;
    // The key form is the 32-bit integer's (integer, date, time): made
    // here without the general encoder.
    bool Integer = false;
  };

  // What loading an index works out. Swapped whole with the kept index.
  struct TLoadedIndex {
    std::uint8_t IndexPos = PhysicalOrderIndexPos;
    // Which of FDefinitions holds its definition: a swap exchanges them
    // without copying.
    std::uint8_t DefinitionSlot = 0;
    std::uint16_t KeySize = 0;
    bool CaseInsensitive = false;
    // The key fields end here; the record ID tail (if any) follows.
    std::uint16_t FieldsSize = 0;
    // Every key field is Integer: a key's bytes are all written as it is
    // made, none left to clear first.
    bool IntegerFields = false;
    // Keys compare as plain byte strings: no descending field, and no string
    // field under a linguistic locale.
    bool PlainOrder = true;
    std::uint32_t LocaleID = 0;
    const TMORVATLocaleCharMap* CharMap = nullptr;
    std::vector<TKeySegment> Segments;
    // What it was loaded from (LoadIndex only; null otherwise), with the
    // stamps both had then.
    const TMORVATIndexFile* IndexFile = nullptr;
    std::uint64_t DefinitionsStamp = 0;
    const TMORVATRecordLayout* Layout = nullptr;
    std::uint64_t PhysicalFieldsStamp = 0;
    // When it was last kept (LoadIndex's count of switches).
    std::uint64_t KeptAt = 0;
  };

  // Physical order, the definition left as it is.
  void ClearKeyState();
  // Whether the kept index Kept is the one at IndexPos as loading it now
  // would make it.
  static bool KeptIndexHolds(const TLoadedIndex& Kept, std::uint8_t IndexPos,
                             const TMORVATIndexFile& IndexFile, const TMORVATRecordLayout& Layout);
  // Makes the kept index at Pos the active one, and keeps the active one in
  // its place.
  void TakeKept(std::size_t Pos);
  int PlainCompare(const std::uint8_t* Key1, const std::uint8_t* Key2, std::int32_t Length) const {
    return CompareKeyBytes(Key1, Key2, ClampLength(Length));
  }
  int CompareBySegments(const std::uint8_t* Key1, const std::uint8_t* Key2,
                        std::int32_t Length) const;
  int CompareTextKeys(const std::uint8_t* Key1, const std::uint8_t* Key2) const;
  void FillKeyRemainder(std::uint8_t* Key, std::int32_t Length, bool High) const;
  std::size_t ClampLength(std::int32_t Length) const {
    return Length <= 0                ? 0
           : Length >= FIndex.KeySize ? FIndex.KeySize
                                      : static_cast<std::size_t>(Length);
  }

  // Indexes kept by LoadIndex besides the active one: a post that adds a
  // key to each of eight indexes takes every one back.
  static constexpr std::size_t KeptIndexes = 7;

  // The active index and those active before it (kept by LoadIndex).
  TLoadedIndex FIndex;
  std::uint64_t FSwitches = 0;
  std::array<TLoadedIndex, KeptIndexes> FKept;
  std::array<TMORVATIndexDefinition, KeptIndexes + 1> FDefinitions{};
};

}  // namespace morvat
