#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace morvat {

// Fixed byte orders of stored values. Files, records and the wire hold
// integers and doubles little-endian; keys and the cipher hold them
// big-endian so that byte order is value order. Each routine compiles to a
// plain load or store (with a byte swap where the orders differ) and needs no
// alignment.

namespace byte_order_detail {

template <class T>
using TBits = std::conditional_t<
    sizeof(T) == 1, std::uint8_t,
    std::conditional_t<sizeof(T) == 2, std::uint16_t,
                       std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

template <class U>
constexpr U Swap(U v) {
  if constexpr (sizeof(U) == 1) {
    return v;
  } else if constexpr (sizeof(U) == 2) {
    return __builtin_bswap16(v);
  } else if constexpr (sizeof(U) == 4) {
    return __builtin_bswap32(v);
  } else {
    return __builtin_bswap64(v);
  }
}

template <class T, std::endian Order>
T Load(const void* p) {
  static_assert(std::is_arithmetic_v<T> && (sizeof(T) <= 8));
  TBits<T> bits;
  std::memcpy(&bits, p, sizeof bits);
  if constexpr (std::endian::native != Order) bits = Swap(bits);
  return std::bit_cast<T>(bits);
}

template <class T, std::endian Order>
void Store(void* p, T value) {
  static_assert(std::is_arithmetic_v<T> && (sizeof(T) <= 8));
  TBits<T> bits = std::bit_cast<TBits<T>>(value);
  if constexpr (std::endian::native != Order) bits = Swap(bits);
  std::memcpy(p, &bits, sizeof bits);
}

}  // namespace byte_order_detail

template <class T>
T LoadLE(const void* p) {
  return byte_order_detail::Load<T, std::endian::little>(p);
}
template <class T>
void StoreLE(void* p, T value) {
  byte_order_detail::Store<T, std::endian::little>(p, value);
}
template <class T>
T LoadBE(const void* p) {
  return byte_order_detail::Load<T, std::endian::big>(p);
}
template <class T>
void StoreBE(void* p, T value) {
  byte_order_detail::Store<T, std::endian::big>(p, value);
}
// The bytes as the machine holds them (for word-at-a-time comparisons).
template <class T>
T LoadNative(const void* p) {
  return byte_order_detail::Load<T, std::endian::native>(p);
}

}  // namespace morvat
