#include "engine/storage/index_page.h"

#include <algorithm>
#include <cstring>

#include "engine/base/byte_order.h"
#include "engine/base/key_encoding.h"

namespace morvat {

// ---------------------------------------------------------------------------
// Page header

namespace {

using THeaderLayout = TPageHeaderLayout;

template <class THeader, class TVisit>
void ForEachMember(THeader& Header, TVisit Visit) {
  Visit(TAt<THeaderLayout::PageType>{}, Header.PageType);
  Visit(TAt<THeaderLayout::NumberOfKeys>{}, Header.NumberOfKeys);
  Visit(TAt<THeaderLayout::LeftNumber>{}, Header.LeftNumber);
  Visit(TAt<THeaderLayout::RightNumber>{}, Header.RightNumber);
  Visit(TAt<THeaderLayout::CompressedSize>{}, Header.CompressedSize);
}

}  // namespace

void TMORVATPageHeader::Load(std::span<const std::uint8_t, PageHeaderSize> Bytes) {
  LoadMembers(Bytes, *this, [](auto& Header, auto Visit) { ForEachMember(Header, Visit); });
}

void TMORVATPageHeader::Store(std::span<std::uint8_t, PageHeaderSize> Bytes) const {
  StoreMembers(Bytes, *this, [](const auto& Header, auto Visit) { ForEachMember(Header, Visit); });
}

// ---------------------------------------------------------------------------
// Counts and sizes

namespace {

constexpr bool HasPrefix(TIndexCompression Compression) {
  return Compression == icDuplicate || Compression == icFull;
}
constexpr bool HasTrailing(TIndexCompression Compression) {
  return Compression == icTrailing || Compression == icFull;
}
// The bytes of the counts in front of a packed leaf key.
constexpr std::size_t CountBytes(TIndexCompression Compression) {
  return (HasPrefix(Compression) ? 1 : 0) + (HasTrailing(Compression) ? 1 : 0);
}

// The record ID tail that a non-unique key keeps whole behind its dropped
// zeros: there when trailing zeros are dropped and at least 5 key bytes
// follow the prefix.
std::size_t TailOf(const TMORVATPageKeyFormat& Format, TIndexCompression Compression,
                   std::size_t PrefixCount) {
  return !Format.KeyUnique && HasTrailing(Compression) &&
                 Format.KeySize >= PrefixCount + KeyTailSize + 1
             ? KeyTailSize
             : 0;
}

// One slot's fields.
struct TSlotView {
  std::size_t KeySize;
  std::uint8_t* Slot;

  std::uint8_t& Prefix() const { return Slot[TKeySlot::PrefixOffset(KeySize)]; }
  std::uint8_t& Trailing() const { return Slot[TKeySlot::TrailingOffset(KeySize)]; }
};

std::uint8_t* SlotAt(const TMORVATPageKeyFormat& Format, std::uint8_t* Slots, std::int32_t Pos) {
  return Slots + static_cast<std::size_t>(Pos - 1) * TKeySlot::SlotSize(Format.KeySize);
}

// The counts that pack the key at Pos: the first key is taken whole, and only
// the counts of the compression are used.
std::uint32_t PrefixAt(const TMORVATPageKeyFormat& Format, TIndexCompression Compression,
                       const std::uint8_t* Slot, std::int32_t Pos) {
  return HasPrefix(Compression) && Pos > 1 ? Slot[TKeySlot::PrefixOffset(Format.KeySize)] : 0;
}
std::uint32_t TrailingAt(const TMORVATPageKeyFormat& Format, TIndexCompression Compression,
                         const std::uint8_t* Slot) {
  return HasTrailing(Compression) ? Slot[TKeySlot::TrailingOffset(Format.KeySize)] : 0;
}

}  // namespace

std::int32_t MaximumKeys(const TMORVATPageKeyFormat& Format, std::uint8_t PageType,
                         std::int32_t BufferSize) {
  const std::int32_t per_key = Format.KeySize + (Format.HasLowerKeyCounts(PageType) ? 8 : 4);
  return BufferSize / per_key;
}

std::uint8_t CalcPrefixCount(const TMORVATPageKeyFormat& Format, const std::uint8_t* PriorKey,
                             const std::uint8_t* Key) {
  return static_cast<std::uint8_t>(CountCommonPrefix(PriorKey, Key, Format.KeySize));
}

std::uint8_t CalcTrailingCount(const TMORVATPageKeyFormat& Format, const std::uint8_t* Key,
                               std::uint8_t PrefixCount) {
  const int key_size = Format.KeySize;
  if (Format.KeyUnique) {
    if (key_size <= PrefixCount) return 0;
    return static_cast<std::uint8_t>(
        CountTrailingNulls(Key + key_size - 1, key_size - PrefixCount));
  }
  // The zeros before the record ID tail, when at least 5 bytes follow the prefix.
  const int room = key_size - PrefixCount - static_cast<int>(KeyTailSize);
  if (room < 1) return 0;
  return static_cast<std::uint8_t>(CountTrailingNulls(Key + key_size - KeyTailSize - 1, room));
}

bool KeyCountsFit(const TMORVATPageKeyFormat& Format, TIndexCompression Compression,
                  std::uint32_t PrefixCount, std::uint32_t TrailingCount) {
  const std::uint32_t key_size = Format.KeySize;
  if (!HasPrefix(Compression)) PrefixCount = 0;
  if (!HasTrailing(Compression)) TrailingCount = 0;
  if (PrefixCount > key_size) return false;
  return TrailingCount + TailOf(Format, Compression, PrefixCount) <= key_size - PrefixCount &&
         (TrailingCount == 0 || Format.KeyUnique || TailOf(Format, Compression, PrefixCount) > 0);
}

std::size_t PackedKeySize(const TMORVATPageKeyFormat& Format, TIndexCompression Compression,
                          std::uint32_t PrefixCount, std::uint32_t TrailingCount) {
  if (!HasPrefix(Compression)) PrefixCount = 0;
  if (!HasTrailing(Compression)) TrailingCount = 0;
  return CountBytes(Compression) + Format.KeySize - PrefixCount - TrailingCount + 4;
}

std::int32_t CalcCompressedSize(const TMORVATPageKeyFormat& Format, const std::uint8_t* Slots,
                                std::int32_t NumberOfKeys) {
  const TIndexCompression compression = Format.CompressionOf(ptLeaf);
  if (compression == icNone) return 0;
  const std::size_t slot_size = TKeySlot::SlotSize(Format.KeySize);
  std::int32_t size = 0;
  for (std::int32_t pos = 1; pos <= NumberOfKeys; ++pos) {
    const std::uint8_t* slot = Slots + static_cast<std::size_t>(pos - 1) * slot_size;
    size += static_cast<std::int32_t>(PackedKeySize(Format, compression,
                                                    PrefixAt(Format, compression, slot, pos),
                                                    TrailingAt(Format, compression, slot)));
  }
  return size;
}

// ---------------------------------------------------------------------------
// Unpacking and packing

std::size_t UnpackedSize(const TMORVATPageKeyFormat& Format, const TMORVATPageHeader& Header,
                         std::size_t BufferSize, const TMORVATDamageHandler& OnDamage) {
  if (Header.PageType > ptRaw) OnDamage();
  if (Header.PageType == ptRaw) return BufferSize;
  // The fewest bytes a key can take packed: counts can drop at most 255
  // bytes each.
  const TIndexCompression compression = Format.CompressionOf(Header.PageType);
  const std::size_t dropped = std::min<std::size_t>(Format.KeySize, 255 * CountBytes(compression));
  const std::size_t fewest = CountBytes(compression) + Format.KeySize - dropped + 4 +
                             (Format.HasLowerKeyCounts(Header.PageType) ? 4 : 0);
  if (static_cast<std::size_t>(Header.NumberOfKeys) * fewest > BufferSize) OnDamage();
  return static_cast<std::size_t>(Header.NumberOfKeys) * TKeySlot::SlotSize(Format.KeySize);
}

std::int32_t UnpackKeys(const TMORVATPageKeyFormat& Format, const TMORVATPageHeader& Header,
                        TMORVATBoundedReader& Body, std::uint8_t* Slots) {
  const std::size_t key_size = Format.KeySize;
  const std::size_t slot_size = TKeySlot::SlotSize(key_size);
  const std::int32_t count = Header.NumberOfKeys;
  if (Header.PageType > ptRaw) Body.Damaged();
  if (Header.PageType == ptRaw) {
    Body.CopyTo(Slots, Body.Remaining());
    return Header.CompressedSize;
  }
  std::memset(Slots, 0, static_cast<std::size_t>(count) * slot_size);
  if (IsInternalPage(Header.PageType)) {
    const bool counts = Format.HasLowerKeyCounts(Header.PageType);
    for (std::int32_t pos = 1; pos <= count; ++pos) {
      std::uint8_t* slot = SlotAt(Format, Slots, pos);
      Body.CopyTo(slot, key_size + (counts ? 8 : 4));
    }
    return Header.CompressedSize;
  }
  const TIndexCompression compression = Format.CompressionOf(Header.PageType);
  if (compression == icNone) {
    for (std::int32_t pos = 1; pos <= count; ++pos)
      Body.CopyTo(SlotAt(Format, Slots, pos), key_size + 4);
    return Header.CompressedSize;
  }
  std::int32_t size = 0;
  const std::uint8_t* prior = nullptr;
  for (std::int32_t pos = 1; pos <= count; ++pos) {
    std::uint8_t* slot = SlotAt(Format, Slots, pos);
    std::uint32_t prefix = 0;
    std::uint32_t trailing = 0;
    if (HasPrefix(compression)) {
      prefix = Body.Read<std::uint8_t>();
      if (pos == 1) prefix = 0;  // the first key is always whole
    }
    if (HasTrailing(compression)) trailing = Body.Read<std::uint8_t>();
    Body.Require(KeyCountsFit(Format, compression, prefix, trailing));
    const std::size_t tail = TailOf(Format, compression, prefix);
    const std::size_t head_end = key_size - trailing - tail;
    if (prefix > 0) std::memcpy(slot, prior, prefix);
    Body.CopyTo(slot + prefix, head_end - prefix);
    // The dropped zeros are there already.
    Body.CopyTo(slot + key_size - tail, tail + 4);  // the tail and the record number
    slot[TKeySlot::PrefixOffset(key_size)] = static_cast<std::uint8_t>(prefix);
    slot[TKeySlot::TrailingOffset(key_size)] = static_cast<std::uint8_t>(trailing);
    size += static_cast<std::int32_t>(PackedKeySize(Format, compression, prefix, trailing));
    prior = slot;
  }
  return size;
}

void PackKeys(const TMORVATPageKeyFormat& Format, const TMORVATPageHeader& Header,
              const std::uint8_t* Slots, TMORVATBoundedWriter& Body) {
  const std::size_t key_size = Format.KeySize;
  const std::int32_t count = Header.NumberOfKeys;
  if (Header.PageType > ptRaw) Body.Damaged();
  if (Header.PageType == ptRaw) {
    Body.CopyFrom(Slots, Body.Remaining());
    return;
  }
  auto slot_at = [&](std::int32_t pos) {
    return Slots + static_cast<std::size_t>(pos - 1) * TKeySlot::SlotSize(key_size);
  };
  const TIndexCompression compression = Format.CompressionOf(Header.PageType);
  if (compression == icNone) {
    const std::size_t packed = key_size + (Format.HasLowerKeyCounts(Header.PageType) ? 8 : 4);
    for (std::int32_t pos = 1; pos <= count; ++pos)
      Body.CopyFrom(slot_at(pos), packed);
  } else {
    for (std::int32_t pos = 1; pos <= count; ++pos) {
      const std::uint8_t* slot = slot_at(pos);
      const std::uint32_t prefix = PrefixAt(Format, compression, slot, pos);
      const std::uint32_t trailing = TrailingAt(Format, compression, slot);
      if (!KeyCountsFit(Format, compression, prefix, trailing)) Body.Damaged();
      if (HasPrefix(compression)) Body.Write<std::uint8_t>(static_cast<std::uint8_t>(prefix));
      if (HasTrailing(compression)) Body.Write<std::uint8_t>(static_cast<std::uint8_t>(trailing));
      const std::size_t tail = TailOf(Format, compression, prefix);
      Body.CopyFrom(slot + prefix, key_size - trailing - tail - prefix);
      Body.CopyFrom(slot + key_size - tail, tail + 4);  // the tail and the record number
    }
  }
  Body.ZeroRest();
}

// ---------------------------------------------------------------------------
// Upkeep around one slot

void UpdateKeyCompression(const TMORVATPageKeyFormat& Format, std::uint8_t PageType,
                          std::int32_t NumberOfKeys, std::uint8_t* Slots, std::int32_t Pos,
                          bool Inserted, bool CountsOnly, std::int32_t& CompressedSize) {
  const TIndexCompression compression = Format.CompressionOf(PageType);
  if (compression == icNone) {
    CompressedSize = 0;
    return;
  }
  if (Pos < 1 || Pos > NumberOfKeys) return;
  const std::size_t key_size = Format.KeySize;
  auto size_of = [&](std::int32_t pos) {
    const std::uint8_t* slot = SlotAt(Format, Slots, pos);
    return static_cast<std::int32_t>(PackedKeySize(Format, compression,
                                                   PrefixAt(Format, compression, slot, pos),
                                                   TrailingAt(Format, compression, slot)));
  };
  // Sets the counts of the key at pos against the key at prior (0: none).
  auto set_counts = [&](std::int32_t pos, std::int32_t prior) {
    TSlotView slot{key_size, SlotAt(Format, Slots, pos)};
    const std::uint8_t prefix =
        HasPrefix(compression) && prior > 0
            ? CalcPrefixCount(Format, SlotAt(Format, Slots, prior), slot.Slot)
            : 0;
    slot.Prefix() = prefix;
    slot.Trailing() = HasTrailing(compression) ? CalcTrailingCount(Format, slot.Slot, prefix) : 0;
  };
  std::int32_t size = CompressedSize;
  const bool next = Pos < NumberOfKeys && HasPrefix(compression);
  if (Inserted) {
    set_counts(Pos, Pos - 1);
    size += size_of(Pos);
    if (next) {
      size -= size_of(Pos + 1);
      set_counts(Pos + 1, Pos);
      size += size_of(Pos + 1);
    }
  } else {
    size -= size_of(Pos);
    if (next) {
      size -= size_of(Pos + 1);
      set_counts(Pos + 1, Pos - 1);
      size += size_of(Pos + 1);
    }
  }
  if (!CountsOnly) CompressedSize = size;
}

}  // namespace morvat
