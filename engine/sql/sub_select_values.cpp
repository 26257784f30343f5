/*
 * Turns the values of one column into a hash set of 64-bit keys and answers lookups against it.
 * Gather walks the cursor's records once and hands the keys to Build, which sizes and fills the
 * table; Contains and ContainsStored make a key from a value's bytes through the same KeyOf and
 * probe for it in HasKey. NULL and the key 0 are held as two flags outside the table. A lookup
 * needs a finished Build, since there are no slots to probe until then.
 */
#include "engine/sql/sub_select_values.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/field_definition.h"
#include "engine/cursor/cursor.h"
#include "engine/expr/expr_token.h"
#include "engine/sql/sql_conditions.h"

namespace morvat {

namespace {

// The value's bytes as a number. The usual sizes are read whole: bytes
// copied one size into a wider number would be read back through a stall
// on each outer row.
template <class T>
std::uint64_t LoadKey(const std::uint8_t* Bytes) {
  T value;
  std::memcpy(&value, Bytes, sizeof(T));
  return value;
}

// Two values of one size get the same key exactly when their bytes are the same. A size such as 3
// or 6 starts from a zeroed key, so that the unused bytes match too. Size must lie in 1 to 8,
// which Gather checks.
std::uint64_t KeyOf(const std::uint8_t* Bytes, std::int32_t Size) {
  switch (Size) {
    case 1:
      return Bytes[0];
    case 2:
      return LoadKey<std::uint16_t>(Bytes);
    case 4:
      return LoadKey<std::uint32_t>(Bytes);
    case 8:
      return LoadKey<std::uint64_t>(Bytes);
    default: {
      std::uint64_t key = 0;
      std::memcpy(&key, Bytes, static_cast<std::size_t>(Size));
      return key;
    }
  }
}

// Fibonacci hashing: the top bits of the product spread keys that differ in
// their low bits.
constexpr std::uint64_t HashFactor = 0x9E3779B97F4A7C15ULL;

}  // namespace

std::unique_ptr<TMORVATSubSelectValues> TMORVATSubSelectValues::Gather(
    TMORVATCursor& Cursor, const TMORVATExprToken& Column) {
  const std::int32_t number = Column.FieldNumber();
  if (number < 1 || number > Cursor.PhysicalFieldCount()) return nullptr;
  const TMORVATFieldDefinition& field = Cursor.GetPhysicalFieldDefinition(number);
  if (!HasByteEqualValues(field.DataType) || field.DataType != Column.DataType() ||
      field.DataSize < 1 || field.DataSize > static_cast<std::int32_t>(sizeof(std::uint64_t)))
    return nullptr;
  auto values = std::make_unique<TMORVATSubSelectValues>();
  values->FDataType = field.DataType;
  values->FDataSize = field.DataSize;
  std::vector<std::uint8_t> record(static_cast<std::size_t>(Cursor.RecordSize()));
  std::vector<std::uint64_t> keys;
  Cursor.SetToBegin();
  while (Cursor.GetNextRecord(record.data()) == 0) {
    // The field's null flag, then its value.
    const std::uint8_t* stored = record.data() + field.Offset;
    if (stored[0] == 0)
      values->FHasNull = true;
    else
      keys.push_back(KeyOf(stored + 1, field.DataSize));
  }
  values->Build(keys);
  return values;
}

void TMORVATSubSelectValues::Build(std::vector<std::uint64_t>& Keys) {
  // The insertion below does not compare keys, so a duplicate would take a second slot.
  std::sort(Keys.begin(), Keys.end());
  Keys.erase(std::unique(Keys.begin(), Keys.end()), Keys.end());
  // At most half the slots in use.
  std::int32_t bits = 1;
  // 5 keys ask for 10 slots, so bits stops at 4: 16 slots and a shift of 60. Without keys there
  // are still 2 slots and a shift of 63, which leaves a free slot to end a probe.
  while ((std::size_t{1} << bits) < 2 * Keys.size())
    ++bits;
  FShift = 64 - bits;
  FSlots.assign(std::size_t{1} << bits, 0);
  const std::size_t mask = FSlots.size() - 1;
  for (const std::uint64_t key : Keys) {
    if (key == 0) {
      FHasZero = true;
      continue;
    }
    std::size_t slot = static_cast<std::size_t>((key * HashFactor) >> FShift);
    while (FSlots[slot] != 0)
      slot = (slot + 1) & mask;
    FSlots[slot] = key;
  }
}

bool TMORVATSubSelectValues::HasKey(std::uint64_t Key) const {
  if (Key == 0) return FHasZero;
  const std::size_t mask = FSlots.size() - 1;
  for (std::size_t slot = static_cast<std::size_t>((Key * HashFactor) >> FShift);;
       slot = (slot + 1) & mask) {
    if (FSlots[slot] == Key) return true;
    if (FSlots[slot] == 0) return false;
  }
}

std::optional<bool> TMORVATSubSelectValues::Contains(const TMORVATExprToken& Value) const {
  if (Value.InvalidValue()) return std::nullopt;
  if (Value.IsNull()) return FHasNull;
  if (Value.DataType() != FDataType) return false;
  const std::uint8_t* bytes = Value.Value();
  if (bytes == nullptr || Value.DataSize() != FDataSize || Value.ValueBufferSize() < FDataSize)
    return std::nullopt;
  return HasKey(KeyOf(bytes, FDataSize));
}

// The caller must have matched the field with SameField, as the bytes are read here without a
// check of type or size.
bool TMORVATSubSelectValues::ContainsStored(const std::uint8_t* Field) const {
  if (Field[0] == 0) return FHasNull;
  return HasKey(KeyOf(Field + 1, FDataSize));
}

bool TMORVATSubSelectValues::SameField(const TMORVATFieldDefinition& Field) const {
  return Field.DataType == FDataType && Field.DataSize == FDataSize;
}

}  // namespace morvat
