/*
 * Turns records into index keys for the active index, and orders and pads those keys for searches.
 * Loading an index resolves its key fields into segments (record offset, key offset, size,
 * direction), and building, comparing and padding then walk those segments, so a load has to come
 * first. The active index and the kept ones trade places by swapping; each carries the number of
 * its own definition slot. Loading fails into physical order, where the key size is 0 and there
 * are no segments. The full-text index has no segments either and takes its own branch in each
 * step.
 */
#include "engine/cursor/key_builder.h"

#include <algorithm>
#include <string>

#include "engine/base/key_encoding.h"
#include "engine/base/locale_compare.h"
#include "engine/cursor/record_layout.h"
#include "engine/storage/index_file.h"

namespace morvat {

namespace {

constexpr std::uint8_t LowByte = 0x00;
constexpr std::uint8_t HighByte = 0xFF;

int CompareBytes(const std::uint8_t* A, const std::uint8_t* B, std::size_t Length) {
  return TMORVATKeyBuilder::CompareKeyBytes(A, B, Length);
}

}  // namespace

TMORVATKeyBuilder::TMORVATKeyBuilder() {
  // The active index starts with slot 0 and the kept ones take 1 to 7, so each of the eight
  // definitions has one owner. Swaps only permute the slot numbers.
  for (std::size_t i = 0; i < KeptIndexes; ++i)
    FKept[i].DefinitionSlot = static_cast<std::uint8_t>(i + 1);
}

TMORVATKeyBuilder::~TMORVATKeyBuilder() = default;

void TMORVATKeyBuilder::ClearKeyDefinition() {
  FDefinitions[FIndex.DefinitionSlot] = TMORVATIndexDefinition{};
  ClearKeyState();
}

// DefinitionSlot and KeptAt are left alone on purpose: setting the slot back to 0 could leave two
// indexes sharing one definition. The null IndexFile tells LoadIndex that the active index is not
// worth keeping.
void TMORVATKeyBuilder::ClearKeyState() {
  FIndex.IndexPos = PhysicalOrderIndexPos;
  FIndex.KeySize = 0;
  FIndex.CaseInsensitive = false;
  FIndex.FieldsSize = 0;
  FIndex.IntegerFields = false;
  FIndex.PlainOrder = true;
  FIndex.LocaleID = 0;
  FIndex.CharMap = nullptr;
  FIndex.Segments.clear();
  FIndex.IndexFile = nullptr;
  FIndex.DefinitionsStamp = 0;
  FIndex.Layout = nullptr;
  FIndex.PhysicalFieldsStamp = 0;
}

bool TMORVATKeyBuilder::KeptIndexHolds(const TLoadedIndex& Kept, std::uint8_t IndexPos,
                                       const TMORVATIndexFile& IndexFile,
                                       const TMORVATRecordLayout& Layout) {
  // An entry that has held nothing yet has a null IndexFile, so it cannot match.
  return Kept.IndexPos == IndexPos && Kept.IndexFile == &IndexFile &&
         Kept.DefinitionsStamp == IndexFile.DefinitionsStamp() && Kept.Layout == &Layout &&
         Kept.PhysicalFieldsStamp == Layout.PhysicalFieldsStamp();
}

void TMORVATKeyBuilder::TakeKept(std::size_t Pos) {
  // A swap: the segments' room and the definition slots change hands.
  std::swap(FIndex, FKept[Pos]);
  // After the swap this entry is the index that was active until now. Counting from 1 ranks it as
  // newer than entries still at 0, which have not been used.
  FKept[Pos].KeptAt = ++FSwitches;
}

void TMORVATKeyBuilder::LoadIndex(std::uint8_t IndexPos, const TMORVATIndexFile& IndexFile,
                                  const TMORVATRecordLayout& Layout) {
  if (IndexPos == PhysicalOrderIndexPos) {
    ClearKeyDefinition();
    return;
  }
  for (std::size_t i = 0; i < KeptIndexes; ++i) {
    if (KeptIndexHolds(FKept[i], IndexPos, IndexFile, Layout)) {
      TakeKept(i);
      return;
    }
  }
  // Fetched ahead of TakeKept, so that a bad position raises while the active index is still in
  // place.
  const TMORVATIndexDefinition& definition = IndexFile.GetIndexDefinition(IndexPos);
  // An index loaded from an index file is kept in place of the one kept
  // longest ago; the load then works on what that one held.
  if (FIndex.IndexFile != nullptr) {
    // Unused entries have KeptAt 0 and go first, ties to the lowest position. With eight different
    // indexes loaded in turn, entries 0 to 6 hold KeptAt 1 to 7; a ninth then replaces entry 0.
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < KeptIndexes; ++i)
      if (FKept[i].KeptAt < FKept[oldest].KeptAt) oldest = i;
    TakeKept(oldest);
  }
  LoadKeyDefinition(IndexPos, definition, Layout);
  // Set only after the load, which clears these four itself. If it raises, IndexFile stays null
  // and the failed index is not kept by a later switch.
  FIndex.IndexFile = &IndexFile;
  FIndex.DefinitionsStamp = IndexFile.DefinitionsStamp();
  FIndex.Layout = &Layout;
  FIndex.PhysicalFieldsStamp = Layout.PhysicalFieldsStamp();
}

void TMORVATKeyBuilder::LoadKeyDefinition(std::uint8_t IndexPos,
                                          const TMORVATIndexDefinition& Definition,
                                          const TMORVATRecordLayout& Layout) {
  if (IndexPos == PhysicalOrderIndexPos) {
    ClearKeyDefinition();
    return;
  }
  // The definition is replaced below: only the rest is cleared first.
  ClearKeyState();
  // Clears before raising, so the caller that catches the error finds physical order. The checks
  // below rely on this not returning: a null field would be dereferenced right after its check.
  const auto fail = [this, &Layout, &Definition](const std::string& Finding) {
    ClearKeyDefinition();
    Layout.RaiseHeaderCorrupt("index " + Definition.IndexName.Str() + ": " + Finding);
  };

  FIndex.IndexPos = IndexPos;
  FDefinitions[FIndex.DefinitionSlot] = Definition;
  FIndex.LocaleID = static_cast<std::uint32_t>(Layout.LocaleID());
  // Points into the layout, as the segments do. A non-null map is also how FillKeyRemainder knows
  // that an index is loaded.
  FIndex.CharMap = &Layout.CharMap();
  FIndex.CaseInsensitive = Definition.KeyCaseInsensitive;
  if (IndexPos == TextIndexPos) {
    // Built and searched by the full-text code; only compared and padded here.
    if (Definition.KeySize != TextKeySize) fail("key size " + std::to_string(Definition.KeySize));
    FIndex.KeySize = TextKeySize;
    // False even without a locale, so that CompareKeys goes through CompareBySegments to
    // CompareTextKeys, which disregards the length given.
    FIndex.PlainOrder = false;
    return;
  }

  const std::size_t count = Definition.KeyFieldCount;
  if (count == 0 || count > MaxKeyFields) fail("key field count " + std::to_string(count));
  std::vector<TKeySegment>& segments = FIndex.Segments;
  segments.reserve(count);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int16_t number = Definition.KeyFields[i];
    // Number 0 is refused without a lookup; negative numbers are pseudo-fields and are looked up
    // like the others.
    const TMORVATFieldDefinition* field =
        number == 0 ? nullptr : Layout.FindPhysicalFieldDefinition(number);
    if (field == nullptr || field->DataType == dtBlob)
      fail("key field number " + std::to_string(number));
    const std::size_t size = GetFieldKeySize(*field) + 1;
    if (offset + size > static_cast<std::size_t>(MaxKeySize))
      fail("key size above " + std::to_string(MaxKeySize));
    const bool pseudo = number < 0;
    // Integer asks for at least 4 stored bytes because GetKeyValues reads a 32-bit value from the
    // record, and for size 5 because it writes the not-null byte and 4 more. Other fields go
    // through the general encoder.
    const TKeySegment segment{
        .Field = field,
        .RecordOffset = field->Offset,
        .KeyOffset = static_cast<std::uint16_t>(offset),
        .Size = static_cast<std::uint16_t>(size),
        .Pseudo = pseudo,
        .Descending = Definition.KeyDescendingFields[i],
        .String = field->DataType == dtString,
        .Integer = (field->DataType == dtInteger || field->DataType == dtDate ||
                    field->DataType == dtTime) &&
                   field->DataSize >= 4 && size == 5,
    };
    if (segment.Descending || (segment.String && FIndex.LocaleID != 0)) FIndex.PlainOrder = false;
    segments.push_back(segment);
    offset += size;
  }
  FIndex.FieldsSize = static_cast<std::uint16_t>(offset);
  FIndex.IntegerFields = std::all_of(segments.begin(), segments.end(),
                                     [](const TKeySegment& Segment) { return Segment.Integer; });
  // Two integer fields take 5 bytes each, at offsets 0 and 5, so FieldsSize is 10. The stored key
  // size must then be 10 for a unique index and 14 for a non-unique one.
  const std::size_t keySize = offset + (Definition.KeyUnique ? 0 : KeyRecordIDTailSize);
  if (keySize != Definition.KeySize)
    fail("key size " + std::to_string(Definition.KeySize) + ", fields " + std::to_string(keySize));
  FIndex.KeySize = static_cast<std::uint16_t>(keySize);
}

void TMORVATKeyBuilder::GetKeyValues(const std::uint8_t* Record, std::uint8_t* Key) const {
  // The general encoder may leave bytes of a field unwritten, and comparisons cover them, so
  // leftovers in the buffer would make equal keys differ. In physical order the size is 0 and
  // nothing is written.
  if (!FIndex.IntegerFields) std::memset(Key, 0, FIndex.KeySize);
  if (FIndex.IndexPos == TextIndexPos) return;
  for (const TKeySegment& segment : FIndex.Segments) {
    std::uint8_t* position = Key + segment.KeyOffset;
    const std::uint8_t* stored = Record + segment.RecordOffset;
    if (segment.Pseudo) {
      // Never blank, and kept without a not-null byte.
      *position = 1;
    } else {
      *position = stored[0] != 0 ? 1 : 0;
      ++stored;
    }
    // IntegerToKey is given the byte after the not-null byte, EncodeKeyField the not-null byte
    // itself.
    if (segment.Integer)
      IntegerToKey(LoadLE<std::int32_t>(stored), position + 1);
    else
      EncodeKeyField(*segment.Field, stored, position, FIndex.LocaleID, FIndex.CaseInsensitive);
  }
  // True only for a non-unique index, whose key size includes the record ID tail.
  if (FIndex.FieldsSize < FIndex.KeySize)
    IntegerToKey(GetRecordID(Record), Key + FIndex.FieldsSize);
}

int TMORVATKeyBuilder::CompareBySegments(const std::uint8_t* Key1, const std::uint8_t* Key2,
                                         std::int32_t Length) const {
  if (FIndex.IndexPos == TextIndexPos) return CompareTextKeys(Key1, Key2);
  const std::size_t length = ClampLength(Length);
  std::size_t start = 0;
  for (const TKeySegment& segment : FIndex.Segments) {
    if (start >= length) return 0;
    // The last field compared may be cut short: with fields of 5 and 21 bytes and length 7, the
    // second is compared over 2 bytes, its not-null byte and one character.
    const std::size_t size = std::min<std::size_t>(segment.Size, length - start);
    int result;
    if (segment.String && FIndex.LocaleID != 0) {
      // The not-null byte, then the text in the locale's order over at most
      // the field's characters within the length.
      result = CompareBytes(Key1 + start, Key2 + start, 1);
      // NULL against a value is settled by the not-null byte, before the locale sees any text. At
      // size 1 the length ends on that byte and no text is left to compare.
      if (result == 0 && size > 1) {
        result = CompareStrLocale(FIndex.LocaleID, reinterpret_cast<const char*>(Key1 + start + 1),
                                  reinterpret_cast<const char*>(Key2 + start + 1), false,
                                  static_cast<int>(size - 1));
      }
    } else {
      result = CompareBytes(Key1 + start, Key2 + start, size);
    }
    // The not-null byte is negated too, so NULLs come first in an ascending field and last in a
    // descending one.
    if (result != 0) return segment.Descending ? -result : result;
    start += segment.Size;
  }
  // The record ID tail, in ascending order always.
  if (start < length) return CompareBytes(Key1 + start, Key2 + start, length - start);
  return 0;
}

// Compares the leading 1 and the field number, then the word, then the record ID. Words that the
// locale holds equal are thus ordered by record ID.
int TMORVATKeyBuilder::CompareTextKeys(const std::uint8_t* Key1, const std::uint8_t* Key2) const {
  int result = CompareBytes(Key1, Key2, TextKeyWordOffset);
  if (result != 0) return result;
  if (FIndex.LocaleID == 0) {
    result = CompareBytes(Key1 + TextKeyWordOffset, Key2 + TextKeyWordOffset, TextKeyWordSize);
  } else {
    result =
        CompareStrLocale(FIndex.LocaleID, reinterpret_cast<const char*>(Key1 + TextKeyWordOffset),
                         reinterpret_cast<const char*>(Key2 + TextKeyWordOffset), false,
                         static_cast<int>(TextKeyWordSize));
  }
  if (result != 0) return result;
  return CompareBytes(Key1 + TextKeyTailOffset, Key2 + TextKeyTailOffset, KeyRecordIDTailSize);
}

void TMORVATKeyBuilder::FillKeyRemainderLow(std::uint8_t* Key, std::int32_t Length) const {
  FillKeyRemainder(Key, Length, false);
}

void TMORVATKeyBuilder::FillKeyRemainderHigh(std::uint8_t* Key, std::int32_t Length) const {
  FillKeyRemainder(Key, Length, true);
}

void TMORVATKeyBuilder::FillKeyRemainder(std::uint8_t* Key, std::int32_t Length, bool High) const {
  if (FIndex.CharMap == nullptr) return;  // physical order
  const auto lowChar = static_cast<std::uint8_t>(FIndex.CharMap->front());
  const auto highChar = static_cast<std::uint8_t>(FIndex.CharMap->back());
  const std::uint8_t tailByte = High ? HighByte : LowByte;
  if (FIndex.IndexPos == TextIndexPos) {
    // The text search gives the length of the word part it has.
    std::size_t wordStart = TextKeyTailOffset;
    // Length is one more than the word bytes kept. Length 6 keeps the 5 bytes at 3 to 7 and fills
    // from 8; 1 or less fills the whole word; 62 or more keeps it whole and fills only the tail.
    if (Length <= 0)
      wordStart = TextKeyWordOffset;
    else if (Length <= static_cast<std::int32_t>(TextKeyWordSize) + 1)
      wordStart = static_cast<std::size_t>(Length) + 2;
    std::fill(Key + wordStart, Key + TextKeyTailOffset, High ? highChar : lowChar);
    std::fill(Key + TextKeyTailOffset, Key + FIndex.KeySize, tailByte);
    return;
  }
  const std::size_t length = ClampLength(Length);
  for (const TKeySegment& segment : FIndex.Segments) {
    const std::size_t start = segment.KeyOffset;
    const std::size_t end = start + segment.Size;
    if (end <= length) continue;
    // A descending field's lowest value is its highest bytes.
    const bool highValue = High != segment.Descending;
    // A field that the length cuts keeps its bytes up to there. With length 7 and a string field
    // at 5 to 25, bytes 5 and 6 stay and 7 to 25 are filled.
    std::size_t from = std::max(length, start);
    // A field not reached at all also gets its not-null byte, which is no character and so is set
    // apart from the fill. 255 there sorts above both NULL (0) and a value (1).
    if (from == start) Key[from++] = highValue ? HighByte : LowByte;
    const std::uint8_t fill =
        segment.String ? (highValue ? highChar : lowChar) : (highValue ? HighByte : LowByte);
    std::fill(Key + from, Key + end, fill);
  }
  // Descending fields do not turn the tail round, just as CompareBySegments does not negate it. A
  // length ending inside the tail keeps the tail's first bytes.
  const std::size_t tailStart = std::max<std::size_t>(length, FIndex.FieldsSize);
  if (tailStart < FIndex.KeySize) std::fill(Key + tailStart, Key + FIndex.KeySize, tailByte);
}

// With fields of 5 and 21 bytes, one field and 3 characters give 5 + 3 + 1 = 9, the 1 being the
// next field's not-null byte. The full-text index has no segments, so 5 characters give 6, the
// form FillKeyRemainder expects for a word. The sum is not limited to the key size here; comparing
// and padding do that themselves.
std::int32_t TMORVATKeyBuilder::PartialCompareLength(std::int32_t SearchFieldCount,
                                                     std::int32_t PartialLength) const {
  // The lower bound matters as well: a negative count would become a huge unsigned one and run
  // past the segments.
  const std::size_t count = std::clamp<std::int32_t>(
      SearchFieldCount, 0, static_cast<std::int32_t>(FIndex.Segments.size()));
  std::int32_t length = 0;
  for (std::size_t i = 0; i < count; ++i)
    length += FIndex.Segments[i].Size;
  if (PartialLength != 0) length += PartialLength + 1;
  return length;
}

}  // namespace morvat
