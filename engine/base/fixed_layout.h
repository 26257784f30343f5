#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "engine/base/byte_order.h"
#include "engine/base/md5.h"

namespace morvat {

// Fixed layouts of stored structures (file headers, definitions, page and
// block headers). Each structure states its layout as a table of named slots,
// checked to tile its size, and moves its typed members in and out of the
// bytes with LoadMember and StoreMember, never by casting a packed struct.

// One member of a layout: where it begins and how many bytes it takes.
struct TLayoutSlot {
  std::size_t Offset;
  std::size_t Width;
};

// Whether the slots, in order, cover 0 .. Size - 1 with no gap and no overlap.
template <std::size_t N>
constexpr bool SlotsTile(const std::array<TLayoutSlot, N>& Slots, std::size_t Size) {
  std::size_t next = 0;
  for (const TLayoutSlot& slot : Slots) {
    if (slot.Offset != next) return false;
    next = slot.Offset + slot.Width;
  }
  return next == Size;
}

// A slot as a type, so that its offset and width stay compile-time constants
// when a structure visits its members with their slots.
template <TLayoutSlot S>
struct TAt {
  static constexpr TLayoutSlot Slot = S;
};

namespace fixed_layout_detail {

template <class T>
concept ShortString = requires {
  T::Width;
};

template <class T>
struct TIsArray : std::false_type {};
template <class E, std::size_t N>
struct TIsArray<std::array<E, N>> : std::true_type {};

// The bytes a member takes in a layout.
template <class T>
constexpr std::size_t EncodedWidth() {
  if constexpr (ShortString<T>) {
    return T::Width;
  } else if constexpr (std::is_same_v<T, TMD5Digest>) {
    return sizeof(TMD5Digest::Bytes);
  } else if constexpr (TIsArray<T>::value) {
    return std::tuple_size_v<T> * EncodedWidth<typename T::value_type>();
  } else {
    static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>);
    return sizeof(T);
  }
}

// Booleans are one byte, true for any byte but 0 and written as 1; texts are
// length-prefixed; digests their 16 bytes; numbers and enumerations
// little-endian; arrays their elements one after another.
template <class T>
void LoadValue(const std::uint8_t* Bytes, T& Value) {
  if constexpr (ShortString<T>) {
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
  if constexpr (ShortString<T>) {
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

// Reads or writes the member at its slot; the widths of slot and member must
// agree, and the slot must lie within the bytes.
template <TLayoutSlot Slot, class T, std::size_t Size>
void LoadMember(std::span<const std::uint8_t, Size> Bytes, T& Member) {
  static_assert(fixed_layout_detail::EncodedWidth<T>() == Slot.Width);
  static_assert(Slot.Offset + Slot.Width <= Size);
  fixed_layout_detail::LoadValue(Bytes.data() + Slot.Offset, Member);
}

template <TLayoutSlot Slot, class T, std::size_t Size>
void StoreMember(std::span<std::uint8_t, Size> Bytes, const T& Member) {
  static_assert(fixed_layout_detail::EncodedWidth<T>() == Slot.Width);
  static_assert(Slot.Offset + Slot.Width <= Size);
  fixed_layout_detail::StoreValue(Bytes.data() + Slot.Offset, Member);
}

// Loads every member that Visit(Structure, visitor) hands over with its slot
// (as visitor(TAt<Slot>{}, Member)).
template <std::size_t Size, class TStructure, class TVisitMembers>
void LoadMembers(std::span<const std::uint8_t, Size> Bytes, TStructure& Structure,
                 TVisitMembers VisitMembers) {
  VisitMembers(Structure,
               [Bytes](auto At, auto& Member) { LoadMember<decltype(At)::Slot>(Bytes, Member); });
}

template <std::size_t Size, class TStructure, class TVisitMembers>
void StoreMembers(std::span<std::uint8_t, Size> Bytes, const TStructure& Structure,
                  TVisitMembers VisitMembers) {
  VisitMembers(Structure, [Bytes](auto At, const auto& Member) {
    StoreMember<decltype(At)::Slot>(Bytes, Member);
  });
}

}  // namespace morvat
