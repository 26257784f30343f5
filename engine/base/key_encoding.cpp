#include "engine/base/key_encoding.h"

#include <algorithm>
#include <bit>
#include <climits>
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

// Each field's key form follows its not-null byte.
constexpr std::size_t NotNullByteSize = 1;

// A BCD field keys as its 64-bit currency value.
constexpr std::size_t BCDKeySize = sizeof(std::int64_t);
// The sign of a stored BCD value: bit 7 of its second byte.
constexpr std::size_t BCDSignByte = 1;
constexpr std::uint8_t BCDSignBit = 0x80;

// Inverting the top bit maps two's-complement order onto unsigned byte order;
// setting it puts non-negative doubles after every negative one.
template <class U>
constexpr U TopBit = static_cast<U>(U{1} << (sizeof(U) * CHAR_BIT - 1));

// The counts compare and test a machine word of key bytes at a time.
using TKeyWord = std::uint64_t;
constexpr int KeyWordBytes = sizeof(TKeyWord);

// The currency value of a stored BCD value. A value that has none (more
// integer digits than a currency value holds, or a damaged value) takes the
// extreme of its sign, so that such keys stay ordered and building them
// never fails.
std::int64_t BCDKeyValue(const std::uint8_t* bcd) {
  try {
    return BcdToCurrency(bcd);
  } catch (const rtl::EConvertError&) {
    const bool negative = (bcd[BCDSignByte] & BCDSignBit) != 0;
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

// The bytes of the stored value that the type's key form reads; 0 for the
// types copied as DataSize bytes.
std::size_t ValueSizeOfKeyForm(TMORVATDataType type) {
  switch (type) {
    case dtDate:
    case dtInteger:
    case dtTime:
      return sizeof(std::int32_t);
    case dtSmallInt:
    case dtBoolean:
    case dtWord:
      return sizeof(std::uint16_t);
    case dtFloat:
    case dtTimestamp:
      return sizeof(double);
    case dtLargeInt:
      return sizeof(std::int64_t);
    case dtBCD:
      return BcdSize;
    default:
      return 0;
  }
}

}  // namespace

void IntegerToKey(std::int32_t Value, void* Dest) {
  StoreBE<std::uint32_t>(Dest, static_cast<std::uint32_t>(Value) ^ TopBit<std::uint32_t>);
}

void SmallIntToKey(std::int16_t Value, void* Dest) {
  StoreBE<std::uint16_t>(
      Dest, static_cast<std::uint16_t>(static_cast<std::uint16_t>(Value) ^ TopBit<std::uint16_t>));
}

void WordToKey(std::uint16_t Value, void* Dest) {
  StoreBE<std::uint16_t>(Dest, Value);
}

void LargeIntToKey(void* Dest, std::int64_t Value) {
  StoreBE<std::uint64_t>(Dest, static_cast<std::uint64_t>(Value) ^ TopBit<std::uint64_t>);
}

void CurrencyToKey(void* Dest, std::int64_t Value) {
  LargeIntToKey(Dest, Value);
}

void FloatToKey(void* Dest, double Value) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(Value);
  if (Value >= 0.0)
    bits |= TopBit<std::uint64_t>;
  else
    bits = ~bits;
  StoreBE<std::uint64_t>(Dest, bits);
}

std::size_t GetFieldKeySize(const TMORVATFieldDefinition& Field) {
  return Field.DataType == dtBCD ? BCDKeySize : Field.DataSize;
}

void EncodeKeyField(const TMORVATFieldDefinition& Field, const void* FieldValue,
                    std::uint8_t* KeyPosition, std::uint32_t LocaleID, bool CaseInsensitive) {
  const auto* value = static_cast<const std::uint8_t*>(FieldValue);
  std::uint8_t* dest = KeyPosition + NotNullByteSize;
  if (Field.DataSize < ValueSizeOfKeyForm(Field.DataType)) {
    // A damaged definition whose value is shorter than its type's: the stored
    // bytes as they are, so that neither the value nor the key is overrun.
    std::memcpy(dest, value, std::min<std::size_t>(Field.DataSize, GetFieldKeySize(Field)));
    return;
  }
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
  for (; count + KeyWordBytes <= limit; count += KeyWordBytes) {
    const TKeyWord diff = LoadNative<TKeyWord>(a + count) ^ LoadNative<TKeyWord>(b + count);
    if (diff != 0) {
      const int equalBits = std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                                       : std::countl_zero(diff);
      return count + equalBits / CHAR_BIT;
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
  for (; count + KeyWordBytes <= limit; count += KeyWordBytes) {
    const TKeyWord word = LoadNative<TKeyWord>(last - count - (KeyWordBytes - 1));
    if (word != 0) {
      // The bytes nearest LastByte are the word's highest addresses.
      const int zeroBits = std::endian::native == std::endian::little ? std::countl_zero(word)
                                                                      : std::countr_zero(word);
      return count + zeroBits / CHAR_BIT;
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
