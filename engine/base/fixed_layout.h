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

// Reads and writes one member at its slot. Booleans are one byte, true for
// any byte but 0 and written as 1; digests are their 16 bytes; texts are
// length-prefixed (bounded by their width); numbers little-endian. The widths
// of the slot and of the member must agree.
template <TLayoutSlot Slot, std::size_t Size, class T>
void LoadSlot(std::span<const std::uint8_t, Size> Bytes, T& Member) {
  static_assert(Slot.Offset + Slot.Width <= Size);
  if constexpr (fixed_layout_detail::FixedText<T>) {
    static_assert(T::Width == Slot.Width);
    Member.Load(Bytes.template subspan<Slot.Offset, Slot.Width>());
  } else if constexpr (std::is_same_v<T, bool>) {
    static_assert(Slot.Width == 1);
    Member = Bytes[Slot.Offset] != 0;
  } else if constexpr (std::is_same_v<T, TMD5Digest>) {
    static_assert(Slot.Width == sizeof(TMD5Digest));
    for (std::size_t i = 0; i < Slot.Width; ++i)
      Member.Bytes[i] = Bytes[Slot.Offset + i];
  } else {
    static_assert(sizeof(T) == Slot.Width);
    Member = LoadLE<T>(Bytes.data() + Slot.Offset);
  }
}

template <TLayoutSlot Slot, std::size_t Size, class T>
void StoreSlot(std::span<std::uint8_t, Size> Bytes, const T& Member) {
  static_assert(Slot.Offset + Slot.Width <= Size);
  if constexpr (fixed_layout_detail::FixedText<T>) {
    static_assert(T::Width == Slot.Width);
    Member.Store(Bytes.template subspan<Slot.Offset, Slot.Width>());
  } else if constexpr (std::is_same_v<T, bool>) {
    static_assert(Slot.Width == 1);
    Bytes[Slot.Offset] = Member ? 1 : 0;
  } else if constexpr (std::is_same_v<T, TMD5Digest>) {
    static_assert(Slot.Width == sizeof(TMD5Digest));
    for (std::size_t i = 0; i < Slot.Width; ++i)
      Bytes[Slot.Offset + i] = Member.Bytes[i];
  } else {
    static_assert(sizeof(T) == Slot.Width);
    StoreLE<T>(Bytes.data() + Slot.Offset, Member);
  }
}

}  // namespace morvat
