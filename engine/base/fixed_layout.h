#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "engine/base/byte_order.h"
#include "engine/base/md5.h"

namespace morvat {

// Fixed layouts of files and records: each states its members as a table of
// slots (offset and width), checked at compile time to cover the whole
// layout without gaps or overlaps, and its members are read and written
// through the slots, never by casting a struct onto the bytes.

// A member's place in a fixed layout.
struct TLayoutSlot {
  std::size_t Offset;
  std::size_t Width;
};

// True when the slots, in order, each begin where the one before ends and
// together cover exactly Size bytes.
template <std::size_t N>
constexpr bool SlotsCover(const std::array<TLayoutSlot, N>& Slots, std::size_t Size) {
  std::size_t next = 0;
  for (const TLayoutSlot& slot : Slots) {
    if (slot.Offset != next) return false;
    next = slot.Offset + slot.Width;
  }
  return next == Size;
}

// A slot as a type, so that its offset and width stay compile-time constants
// through a visit of a layout's members.
template <TLayoutSlot S>
struct TSlotAt {
  static constexpr TLayoutSlot Slot = S;
};

namespace fixed_layout_detail {

// A length-prefixed text of a fixed width (TShortString).
template <class T>
concept FixedText = requires {
  T::Width;
};

}  // namespace fixed_layout_detail

namespace fixed_layout_detail {

template <class T>
struct TIsArray : std::false_type {};
template <class E, std::size_t N>
struct TIsArray<std::array<E, N>> : std::true_type {};

// The bytes a member takes in a layout.
template <class T>
constexpr std::size_t EncodedWidth() {
  if constexpr (FixedText<T>) {
    return T::Width;
  } else if constexpr (std::is_same_v<T, TMD5Digest>) {
    return sizeof(TMD5Digest);
  } else if constexpr (TIsArray<T>::value) {
    return std::tuple_size_v<T> * EncodedWidth<typename T::value_type>();
  } else {
    static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>);
    return sizeof(T);
  }
}

template <class T>
void LoadValue(const std::uint8_t* Bytes, T& Value) {
  if constexpr (FixedText<T>) {
    Value.Load(std::span<const std::uint8_t, T::Width>(Bytes, T::Width));
  } else if constexpr (std::is_same_v<T, TMD5Digest>) {
    for (std::size_t i = 0; i < Value.Bytes.size(); ++i)
      Value.Bytes[i] = Bytes[i];
  } else if constexpr (TIsArray<T>::value) {
    constexpr std::size_t width = EncodedWidth<typename T::value_type>();
    for (std::size_t i = 0; i < Value.size(); ++i)
      LoadValue(Bytes + i * width, Value[i]);
  } else if constexpr (std::is_same_v<T, bool>) {
    Value = Bytes[0] != 0;
  } else if constexpr (std::is_enum_v<T>) {
    Value = static_cast<T>(LoadLE<std::underlying_type_t<T>>(Bytes));
  } else {
    Value = LoadLE<T>(Bytes);
  }
}

template <class T>
void StoreValue(std::uint8_t* Bytes, const T& Value) {
  if constexpr (FixedText<T>) {
    Value.Store(std::span<std::uint8_t, T::Width>(Bytes, T::Width));
  } else if constexpr (std::is_same_v<T, TMD5Digest>) {
    for (std::size_t i = 0; i < Value.Bytes.size(); ++i)
      Bytes[i] = Value.Bytes[i];
  } else if constexpr (TIsArray<T>::value) {
    constexpr std::size_t width = EncodedWidth<typename T::value_type>();
    for (std::size_t i = 0; i < Value.size(); ++i)
      StoreValue(Bytes + i * width, Value[i]);
  } else if constexpr (std::is_same_v<T, bool>) {
    Bytes[0] = Value ? 1 : 0;
  } else if constexpr (std::is_enum_v<T>) {
    StoreLE(Bytes, static_cast<std::underlying_type_t<T>>(Value));
  } else {
    StoreLE<T>(Bytes, Value);
  }
}

}  // namespace fixed_layout_detail

// Reads and writes one member at its slot. Booleans are one byte, true for
// any byte but 0 and written as 1; digests are their 16 bytes; texts are
// length-prefixed (bounded by their width); numbers and enumerations
// little-endian; arrays their elements one after another. The widths of the
// slot and of the member must agree.
template <TLayoutSlot Slot, std::size_t Size, class T>
void LoadSlot(std::span<const std::uint8_t, Size> Bytes, T& Member) {
  static_assert(Slot.Offset + Slot.Width <= Size);
  static_assert(fixed_layout_detail::EncodedWidth<T>() == Slot.Width);
  fixed_layout_detail::LoadValue(Bytes.data() + Slot.Offset, Member);
}

template <TLayoutSlot Slot, std::size_t Size, class T>
void StoreSlot(std::span<std::uint8_t, Size> Bytes, const T& Member) {
  static_assert(Slot.Offset + Slot.Width <= Size);
  static_assert(fixed_layout_detail::EncodedWidth<T>() == Slot.Width);
  fixed_layout_detail::StoreValue(Bytes.data() + Slot.Offset, Member);
}

}  // namespace morvat
