#include "engine/base/key_encoding.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/base/locale_compare.h"
#include "platform/rtl/exceptions.h"

namespace morvat {

namespace {

constexpr std::size_t kBCDKeySize = 8;

// The currency value of a stored BCD value. A value that has none (more
// integer digits than a currency value holds, or a damaged value) takes the
// extreme of its sign, so that such keys stay ordered and building them
// never fails.
std::int64_t BCDKeyValue(const std::uint8_t* bcd) {
  try {
    return BcdToCurrency(bcd);
  } catch (const rtl::EConvertError&) {
    const bool negative = (bcd[1] & 0x80) != 0;
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
}

void StringToKey(const std::uint8_t* value, std::size_t size, std::uint8_t* dest,
                 std::uint32_t localeID, bool caseInsensitive) {
  // A damaged record may lack the terminator: copy at most the field's size.
  const void* terminator = std::memchr(value, 0, size);
  const std::size_t length =
      terminator != nullptr ? static_cast<const std::uint8_t*>(terminator) - value + 1 : size;
  std::memcpy(dest, value, length);
  if (!caseInsensitive) return;
  if (terminator != nullptr) {
    UpperCaseLocale(localeID, reinterpret_cast<char*>(dest));
  } else {
    // Upper-case a terminated copy, so that nothing past the field is touched.
    std::string text(reinterpret_cast<const char*>(value), size);
    UpperCaseLocale(localeID, text.data());
    std::memcpy(dest, text.data(), size);
  }
}

}  // namespace

void IntegerToKey(std::int32_t Value, void* Dest) {
  StoreBE<std::uint32_t>(Dest, static_cast<std::uint32_t>(Value) ^ 0x80000000u);
}

void SmallIntToKey(std::int16_t Value, void* Dest) {
  StoreBE<std::uint16_t>(Dest,
                         static_cast<std::uint16_t>(static_cast<std::uint16_t>(Value) ^ 0x8000u));
}

void WordToKey(std::uint16_t Value, void* Dest) {
  StoreBE<std::uint16_t>(Dest, Value);
}

void LargeIntToKey(void* Dest, std::int64_t Value) {
  StoreBE<std::uint64_t>(Dest, static_cast<std::uint64_t>(Value) ^ 0x8000000000000000u);
}

void CurrencyToKey(void* Dest, std::int64_t Value) {
  LargeIntToKey(Dest, Value);
}

void FloatToKey(void* Dest, double Value) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(Value);
  if (Value >= 0.0)
    bits |= 0x8000000000000000u;
  else
    bits = ~bits;
  StoreBE<std::uint64_t>(Dest, bits);
}

std::size_t GetFieldKeySize(const TKeyFieldFormat& Field) {
  return Field.DataType == dtBCD ? kBCDKeySize : Field.DataSize;
}

void EncodeKeyField(const TKeyFieldFormat& Field, const void* FieldValue, std::uint8_t* KeyPosition,
                    std::uint32_t LocaleID, bool CaseInsensitive) {
  const auto* value = static_cast<const std::uint8_t*>(FieldValue);
  std::uint8_t* dest = KeyPosition + 1;
  switch (Field.DataType) {
    case dtString:
      StringToKey(value, Field.DataSize, dest, LocaleID, CaseInsensitive);
      break;
    case dtDate:
    case dtInteger:
    case dtTime:
      IntegerToKey(LoadLE<std::int32_t>(value), dest);
      break;
    case dtSmallInt:
      SmallIntToKey(LoadLE<std::int16_t>(value), dest);
      break;
    case dtBoolean:
    case dtWord:
      WordToKey(LoadLE<std::uint16_t>(value), dest);
      break;
    case dtFloat:
    case dtTimestamp:
      FloatToKey(dest, LoadLE<double>(value));
      break;
    case dtLargeInt:
      LargeIntToKey(dest, LoadLE<std::int64_t>(value));
      break;
    case dtBCD:
      CurrencyToKey(dest, BCDKeyValue(value));
      break;
    default:
      std::memcpy(dest, value, Field.DataSize);
      break;
  }
}

int CountCommonPrefix(const void* KeyA, const void* KeyB, int MaxLength) {
  const auto* a = static_cast<const std::uint8_t*>(KeyA);
  const auto* b = static_cast<const std::uint8_t*>(KeyB);
  const int limit = std::clamp(MaxLength, 0, MaxKeyCompressionCount);
  int count = 0;
  for (; count + 8 <= limit; count += 8) {
    const std::uint64_t diff =
        LoadNative<std::uint64_t>(a + count) ^ LoadNative<std::uint64_t>(b + count);
    if (diff != 0) {
      const int equalBits = std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                                       : std::countl_zero(diff);
      return count + equalBits / 8;
    }
  }
  while (count < limit && a[count] == b[count])
    ++count;
  return count;
}

int CountTrailingNulls(const void* LastByte, int MaxLength) {
  const auto* last = static_cast<const std::uint8_t*>(LastByte);
  const int limit = std::clamp(MaxLength, 0, MaxKeyCompressionCount);
  int count = 0;
  for (; count + 8 <= limit; count += 8) {
    const std::uint64_t word = LoadNative<std::uint64_t>(last - count - 7);
    if (word != 0) {
      // The bytes nearest LastByte are the word's highest addresses.
      const int zeroBits = std::endian::native == std::endian::little ? std::countl_zero(word)
                                                                      : std::countr_zero(word);
      return count + zeroBits / 8;
    }
  }
  while (count < limit && *(last - count) == 0)
    ++count;
  return count;
}

std::int32_t NegateBlobHandle(std::int32_t Value) {
  return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(Value));
}

}  // namespace morvat
