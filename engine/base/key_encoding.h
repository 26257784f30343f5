#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/field_definition.h"

namespace morvat {

// Index keys are compared as unsigned byte strings, so every field value is
// written into a key in a form whose byte order is the value order of its
// type. Multi-byte forms put the most significant byte first. The encoders
// write into the caller's buffer and never fail.

// 32-bit signed value (integer, date, time, record ID): 4 bytes, top bit inverted.
void IntegerToKey(std::int32_t Value, void* Dest);
// 16-bit signed value (smallint): 2 bytes, top bit inverted.
void SmallIntToKey(std::int16_t Value, void* Dest);
// 16-bit unsigned value (word, boolean): 2 bytes unchanged.
void WordToKey(std::uint16_t Value, void* Dest);
// 64-bit signed value (largeint): 8 bytes, top bit inverted.
void LargeIntToKey(void* Dest, std::int64_t Value);
// Currency value (ten-thousandths, from a BCD value): 8 bytes, top bit inverted.
void CurrencyToKey(void* Dest, std::int64_t Value);
// Double (float, money, timestamp): its 64 bits with the top bit set for a
// value >= 0 (0.0 and -0.0 alike), all bits inverted for a negative value.
void FloatToKey(void* Dest, double Value);

// Key bytes of a field, without its not-null byte: 8 for BCD, else DataSize
// (4 for the record ID pseudo-field, 16 for the record hash).
std::size_t GetFieldKeySize(const TMORVATFieldDefinition& Field);

// Writes the key form of the field's stored bytes (FieldValue, DataSize bytes
// as the record holds them, NULL or not) at KeyPosition + 1, by the field's
// DataType; the caller writes the not-null byte at KeyPosition. A string is
// copied up to and including its terminator, and never more than DataSize
// bytes when a damaged value has none; the key bytes after it keep what the
// buffer held. With CaseInsensitive the copied text is upper-cased under
// LocaleID. Types without a key form of their own (bytes, varbytes, the record
// hash) are copied as DataSize bytes.
void EncodeKeyField(const TMORVATFieldDefinition& Field, const void* FieldValue,
                    std::uint8_t* KeyPosition, std::uint32_t LocaleID, bool CaseInsensitive);

// Counts are kept in one byte of an index page's key slot, hence the cap.
inline constexpr int MaxKeyCompressionCount = 254;

// The number of leading bytes in which the two keys agree, at most MaxLength
// and at most MaxKeyCompressionCount.
int CountCommonPrefix(const void* KeyA, const void* KeyB, int MaxLength);

// The number of zero bytes counted backwards from LastByte (included), at
// most MaxLength and at most MaxKeyCompressionCount.
int CountTrailingNulls(const void* LastByte, int MaxLength);

// -Value, with the wrap of two's complement for the lowest value: an open
// BLOB's handle is kept negated in the record and turned back the same way.
std::int32_t NegateBlobHandle(std::int32_t Value);

}  // namespace morvat
