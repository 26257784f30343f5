/*
 * Holds an index page in memory as fixed-size slots and converts it to and from its block in the
 * file. ReadBlock decrypts a block, loads the page header and unpacks the keys into slots;
 * WriteBlock packs the slots behind a header and encrypts the result. Packed leaf keys drop a
 * prefix shared with the key before and zero bytes near the end, and each slot carries the two
 * counts that say how much. Edits to keys therefore have to keep those counts and the page's
 * compressed size in step, which UpdateKeyCompression does around an insert or a delete.
 */
#include "engine/storage/index_page.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/base/byte_order.h"
#include "engine/base/key_encoding.h"
#include "engine/storage/index_file.h"
#include "engine/storage/table_file_header.h"

namespace morvat {

// ---------------------------------------------------------------------------
// Page header

namespace {

using THeaderLayout = TPageHeaderLayout;

// Load and Store share this walk, so a member added here is both read and written.
template <class THeader, class TVisit>
void ForEachPageHeaderMember(THeader& Header, TVisit Visit) {
  Visit(TSlotAt<THeaderLayout::PageType>{}, Header.PageType);
  Visit(TSlotAt<THeaderLayout::NumberOfKeys>{}, Header.NumberOfKeys);
  Visit(TSlotAt<THeaderLayout::LeftNumber>{}, Header.LeftNumber);
  Visit(TSlotAt<THeaderLayout::RightNumber>{}, Header.RightNumber);
  Visit(TSlotAt<THeaderLayout::CompressedSize>{}, Header.CompressedSize);
}

}  // namespace

void TMORVATPageHeader::Load(std::span<const std::uint8_t, PageHeaderSize> Bytes) {
  ForEachPageHeaderMember(
      *this, [Bytes](auto At, auto& Member) { LoadSlot<decltype(At)::Slot>(Bytes, Member); });
}

// Writes the visited slots and, unlike the index file header's Store, clears nothing beforehand.
void TMORVATPageHeader::Store(std::span<std::uint8_t, PageHeaderSize> Bytes) const {
  ForEachPageHeaderMember(*this, [Bytes](auto At, const auto& Member) {
    StoreSlot<decltype(At)::Slot>(Bytes, Member);
  });
}

// ---------------------------------------------------------------------------
// Counts and sizes

namespace {

// These compressions drop the leading bytes a key shares with the key before it, so key n can be
// rebuilt only after key n - 1.
constexpr bool HasPrefix(TIndexCompression Compression) {
  return Compression == icDuplicate || Compression == icFull;
}
// These drop zero bytes near the key's end. The count depends on the key itself and its prefix
// count, not on the key's neighbours otherwise.
constexpr bool HasTrailing(TIndexCompression Compression) {
  return Compression == icTrailing || Compression == icFull;
}
// The bytes of the counts in front of a packed leaf key.
constexpr std::size_t CountBytes(TIndexCompression Compression) {
  // icFull has two count bytes, icDuplicate and icTrailing one each, icNone none.
  return (HasPrefix(Compression) ? 1 : 0) + (HasTrailing(Compression) ? 1 : 0);
}

// The bytes of the record ID tail that a packed key keeps whole behind its
// dropped zeros (a non-unique key with trailing compression and at least 5
// bytes after its prefix), or -1 when the counts do not fit the key: prefix
// and dropped zeros within the key, the tail whole, and no zeros dropped
// from a non-unique key kept whole. Counts of the compression only; the
// others are 0.
inline std::ptrdiff_t TailIfFits(std::size_t KeySize, bool Unique, TIndexCompression Compression,
                                 std::uint32_t PrefixCount, std::uint32_t TrailingCount) {
  // Tested before the subtraction, which is unsigned and would wrap to a huge room.
  if (PrefixCount > KeySize) return -1;
  const std::size_t room = KeySize - PrefixCount;
  const bool has_tail = !Unique && HasTrailing(Compression);
  // With a non-unique 10-byte key, a prefix of 3 leaves 7 bytes: the 4 of the tail and up to 3
  // droppable zeros. A prefix of 6 leaves 4 bytes, so there is no separate tail and the trailing
  // count must be 0.
  const std::size_t tail = has_tail && room >= KeyTailSize + 1 ? KeyTailSize : 0;
  if (has_tail && tail == 0 && TrailingCount != 0) return -1;
  if (TrailingCount + tail > room) return -1;
  return static_cast<std::ptrdiff_t>(tail);
}

// One slot's fields.
struct TSlotView {
  // Needed to find the counts, whose offsets in the slot depend on the key size.
  std::size_t KeySize;
  std::uint8_t* Slot;

  // A reference into the slot itself, so assigning to it changes the page's buffer.
  std::uint8_t& Prefix() const { return Slot[TKeySlot::PrefixOffset(KeySize)]; }
  std::uint8_t& Trailing() const { return Slot[TKeySlot::TrailingOffset(KeySize)]; }
};

std::uint8_t* SlotAt(const TMORVATPageKeyFormat& Format, std::uint8_t* Slots, std::int32_t Pos) {
  // Positions count from 1, so Pos 1 is Slots itself. Nothing is checked here; the caller passes a
  // position whose slot exists.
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

// A stored key takes its own bytes and a 4-byte number, and 4 more where the page has lower key
// counts. With 10-byte keys and a buffer of 1000 bytes that gives 1000 / 14 = 71 keys, or 1000 /
// 18 = 55 with the counts; the remainder stays unused.
std::int32_t MaximumKeys(const TMORVATPageKeyFormat& Format, std::uint8_t PageType,
                         std::int32_t BufferSize) {
  const std::int32_t per_key = Format.KeySize + (Format.HasLowerKeyCounts(PageType) ? 8 : 4);
  return BufferSize / per_key;
}

// The whole key is compared, so in a non-unique index the shared prefix can run into the record ID
// tail. TailIfFits then finds fewer than 5 bytes left and keeps them undivided.
std::uint8_t CalcPrefixCount(const TMORVATPageKeyFormat& Format, const std::uint8_t* PriorKey,
                             const std::uint8_t* Key) {
  return static_cast<std::uint8_t>(CountCommonPrefix(PriorKey, Key, Format.KeySize));
}

// Takes the prefix count because zeros are counted only behind the prefix; a byte dropped by both
// counts would be subtracted twice from the packed size. For a non-unique 12-byte key with a
// prefix of 3 the room is 5, and the scan runs from byte 7 back to byte 3, leaving bytes 8 to 11
// as the tail.
std::uint8_t CalcTrailingCount(const TMORVATPageKeyFormat& Format, const std::uint8_t* Key,
                               std::uint8_t PrefixCount) {
  const int key_size = Format.KeySize;
  if (Format.KeyUnique) {
    // A key equal to the one before it can be all prefix, with nothing left to scan.
    if (key_size <= PrefixCount) return 0;
    return static_cast<std::uint8_t>(
        CountTrailingNulls(Key + key_size - 1, key_size - PrefixCount));
  }
  // The zeros before the record ID tail, when at least 5 bytes follow the prefix.
  const int room = key_size - PrefixCount - static_cast<int>(KeyTailSize);
  // Has to agree with TailIfFits, which refuses any dropped zeros when a non-unique key has no
  // room for its tail and one byte more.
  if (room < 1) return 0;
  return static_cast<std::uint8_t>(CountTrailingNulls(Key + key_size - KeyTailSize - 1, room));
}

// Counts the compression does not use are passed as 0, so leftover values in them cannot fail the
// test.
bool KeyCountsFit(const TMORVATPageKeyFormat& Format, TIndexCompression Compression,
                  std::uint32_t PrefixCount, std::uint32_t TrailingCount) {
  return TailIfFits(Format.KeySize, Format.KeyUnique, Compression,
                    HasPrefix(Compression) ? PrefixCount : 0,
                    HasTrailing(Compression) ? TrailingCount : 0) >= 0;
}

// Gives the bytes of one leaf key in the block: counts, remaining key and record number. The
// counts are expected to fit the key, as KeyCountsFit tells; that is not tested again here.
std::size_t PackedKeySize(const TMORVATPageKeyFormat& Format, TIndexCompression Compression,
                          std::uint32_t PrefixCount, std::uint32_t TrailingCount) {
  if (!HasPrefix(Compression)) PrefixCount = 0;
  if (!HasTrailing(Compression)) TrailingCount = 0;
  // With icFull, a 20-byte key, a prefix of 6 and 5 dropped zeros this is 2 + 20 - 6 - 5 + 4 = 15
  // bytes.
  return CountBytes(Compression) + Format.KeySize - PrefixCount - TrailingCount + 4;
}

// Sums over the counts as the slots hold them and does not work them out anew, so they must be
// current. Without leaf compression the size is 0.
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
  // With icTrailing and a 300-byte key one count drops at most 255 bytes, so a leaf key takes at
  // least 1 + 45 + 4 = 50 bytes and a body of 4096 bytes holds at most 81 of them.
  const std::size_t dropped = std::min<std::size_t>(Format.KeySize, 255 * CountBytes(compression));
  const std::size_t fewest = CountBytes(compression) + Format.KeySize - dropped + 4 +
                             (Format.HasLowerKeyCounts(Header.PageType) ? 4 : 0);
  // Tested before ReadBlock allocates the slots, so a key count that the body cannot hold is
  // reported as damage and does not become a huge allocation.
  if (static_cast<std::size_t>(Header.NumberOfKeys) * fewest > BufferSize) OnDamage();
  return static_cast<std::size_t>(Header.NumberOfKeys) * TKeySlot::SlotSize(Format.KeySize);
}

namespace {

// Short copies of packed keys, inline: two overlapping fixed-size moves
// cover any count up to twice their size. Only the bytes of the two ranges
// are touched; the ranges must not overlap.
inline void CopyShort(std::uint8_t* Dest, const std::uint8_t* Source, std::size_t Count) {
  if (Count >= 16) {
    std::size_t done = 0;
    for (; done + 16 <= Count; done += 16)
      std::memcpy(Dest + done, Source + done, 16);
    // The last 16 bytes overlap what is already copied: a count of 20 copies bytes 0 to 15 and
    // then 4 to 19.
    if (done < Count) std::memcpy(Dest + Count - 16, Source + Count - 16, 16);
  } else if (Count >= 8) {
    std::memcpy(Dest, Source, 8);
    std::memcpy(Dest + Count - 8, Source + Count - 8, 8);
  } else if (Count >= 4) {
    std::memcpy(Dest, Source, 4);
    std::memcpy(Dest + Count - 4, Source + Count - 4, 4);
  } else {
    // A count of 0 touches neither pointer, which lets Unpack pass its null prior for the first
    // key.
    for (std::size_t i = 0; i < Count; ++i)
      Dest[i] = Source[i];
  }
}

inline void ZeroShort(std::uint8_t* Dest, std::size_t Count) {
  if (Count >= 8) {
    std::memset(Dest, 0, Count);
  } else {
    for (std::size_t i = 0; i < Count; ++i)
      Dest[i] = 0;
  }
}

// The leaf keys of one compression and uniqueness, so that the tests of the
// packed form fold away.
template <TIndexCompression Compression, bool Unique>
struct TLeafCodec {
  static constexpr std::size_t Counts = CountBytes(Compression);

  // Rebuilds the keys in page order, each slot from four parts: the prefix out of the slot before,
  // the head from the block, the dropped zeros, and the tail with the record number. Returns the
  // bytes the keys took in the block, counts included, which becomes the page's compressed size.
  static std::int32_t Unpack(std::size_t KeySize, std::int32_t Count, TMORVATBoundedReader& Body,
                             std::uint8_t* Slots) {
    const std::size_t slot_size = TKeySlot::SlotSize(KeySize);
    std::int32_t size = 0;
    const std::uint8_t* prior = nullptr;
    std::uint8_t* slot = Slots;
    for (std::int32_t pos = 1; pos <= Count; ++pos, slot += slot_size) {
      const std::uint8_t* counts = Body.Take(Counts);
      // The first key is always whole: its prefix count is not read.
      const std::uint32_t prefix = HasPrefix(Compression) && pos > 1 ? counts[0] : 0;
      // The trailing count comes last: counts[1] with icFull, counts[0] with icTrailing.
      const std::uint32_t trailing = HasTrailing(Compression) ? counts[Counts - 1] : 0;
      const std::ptrdiff_t fits = TailIfFits(KeySize, Unique, Compression, prefix, trailing);
      // The lengths below are unsigned, so counts that do not fit must be refused before head is
      // worked out.
      Body.Require(fits >= 0);
      const auto tail = static_cast<std::size_t>(fits);
      // For a non-unique 12-byte key under icFull with a prefix of 3 and 2 dropped zeros, the tail
      // is 4 and the head 3. The key takes 2 + 3 + 4 + 4 = 13 bytes in the block.
      const std::size_t head = KeySize - prefix - trailing - tail;
      const std::uint8_t* packed = Body.Take(head + tail + 4);
      CopyShort(slot, prior, prefix);
      CopyShort(slot + prefix, packed, head);
      ZeroShort(slot + prefix + head, trailing);
      // The tail and the record number.
      CopyShort(slot + KeySize - tail, packed + head, tail + 4);
      // ReadBlock hands over uninitialised slots, so the fields a packed leaf key does not carry,
      // or carries in another form, are all set here.
      StoreLE<std::uint32_t>(slot + TKeySlot::LowerKeyCountOffset(KeySize), 0);
      slot[TKeySlot::PrefixOffset(KeySize)] = static_cast<std::uint8_t>(prefix);
      slot[TKeySlot::TrailingOffset(KeySize)] = static_cast<std::uint8_t>(trailing);
      size += static_cast<std::int32_t>(Counts + KeySize - prefix - trailing + 4);
      // This slot now holds the whole key, so the next prefix can be copied from it however many
      // keys in a row were shortened.
      prior = slot;
    }
    return size;
  }

  // The reverse of Unpack. It relies on the counts in the slots without comparing any key bytes:
  // if a key changed and its counts did not, the block would unpack to a different key.
  static void Pack(std::size_t KeySize, std::int32_t Count, const std::uint8_t* Slots,
                   TMORVATBoundedWriter& Body) {
    const std::size_t slot_size = TKeySlot::SlotSize(KeySize);
    const std::uint8_t* slot = Slots;
    for (std::int32_t pos = 1; pos <= Count; ++pos, slot += slot_size) {
      const std::uint32_t prefix =
          HasPrefix(Compression) && pos > 1 ? slot[TKeySlot::PrefixOffset(KeySize)] : 0;
      const std::uint32_t trailing =
          HasTrailing(Compression) ? slot[TKeySlot::TrailingOffset(KeySize)] : 0;
      const std::ptrdiff_t fits = TailIfFits(KeySize, Unique, Compression, prefix, trailing);
      if (fits < 0) Body.Damaged();
      const auto tail = static_cast<std::size_t>(fits);
      const std::size_t head = KeySize - prefix - trailing - tail;
      std::uint8_t* packed = Body.Take(Counts + head + tail + 4);
      // Prefix before trailing, the order in which Unpack reads them.
      if (HasPrefix(Compression)) *packed++ = static_cast<std::uint8_t>(prefix);
      if (HasTrailing(Compression)) *packed++ = static_cast<std::uint8_t>(trailing);
      CopyShort(packed, slot + prefix, head);
      // The record number lies directly behind the key in the slot, so one copy takes the tail and
      // the number. Without a tail it copies just the 4 bytes of the number.
      CopyShort(packed + head, slot + KeySize - tail, tail + 4);
    }
  }
};

// Calls Work with the codec of the compression (not icNone) and uniqueness.
template <class TWork>
auto WithLeafCodec(TIndexCompression Compression, bool Unique, TWork Work) {
  // Any value but the two named ones gets the icFull codec, so callers must deal with icNone
  // first. Work has to return the same type for every codec, since the return type is deduced.
  switch (Compression) {
    case icDuplicate:
      return Unique ? Work(TLeafCodec<icDuplicate, true>{})
                    : Work(TLeafCodec<icDuplicate, false>{});
    case icTrailing:
      return Unique ? Work(TLeafCodec<icTrailing, true>{}) : Work(TLeafCodec<icTrailing, false>{});
    default:
      return Unique ? Work(TLeafCodec<icFull, true>{}) : Work(TLeafCodec<icFull, false>{});
  }
}

// Whole slots' leading bytes in and out: the key and the numbers that an
// uncompressed page stores; the rest of the slot is zero.
void UnpackWhole(std::size_t KeySize, std::int32_t Count, std::size_t Stored,
                 TMORVATBoundedReader& Body, std::uint8_t* Slots) {
  const std::size_t slot_size = TKeySlot::SlotSize(KeySize);
  for (std::int32_t pos = 1; pos <= Count; ++pos, Slots += slot_size) {
    CopyShort(Slots, Body.Take(Stored), Stored);
    // Clears the compression counts, and the lower key count where the page stores none; the slots
    // may arrive uninitialised.
    ZeroShort(Slots + Stored, slot_size - Stored);
  }
}

}  // namespace

// Slots must have room for the bytes UnpackedSize returned for the same header. The result is the
// page's compressed size: measured from the keys on a compressed page, taken over from the header
// otherwise.
std::int32_t UnpackKeys(const TMORVATPageKeyFormat& Format, const TMORVATPageHeader& Header,
                        TMORVATBoundedReader& Body, std::uint8_t* Slots) {
  const std::size_t key_size = Format.KeySize;
  const std::int32_t count = Header.NumberOfKeys;
  if (Header.PageType > ptRaw) Body.Damaged();
  if (Header.PageType == ptRaw) {
    // A raw page has no slots: its body is kept byte for byte, which is why UnpackedSize gives it
    // the whole buffer size.
    Body.CopyTo(Slots, Body.Remaining());
    return Header.CompressedSize;
  }
  const TIndexCompression compression = Format.CompressionOf(Header.PageType);
  if (compression == icNone) {
    const std::size_t stored = key_size + (Format.HasLowerKeyCounts(Header.PageType) ? 8 : 4);
    UnpackWhole(key_size, count, stored, Body, Slots);
    return Header.CompressedSize;
  }
  // The header's own compressed size is not consulted here; the sum over the keys takes its place.
  return WithLeafCodec(compression, Format.KeyUnique,
                       [&](auto Codec) { return Codec.Unpack(key_size, count, Body, Slots); });
}

// Writes the body that UnpackKeys reads, choosing the form by the same page type and compression,
// so a change to one needs the matching change to the other.
void PackKeys(const TMORVATPageKeyFormat& Format, const TMORVATPageHeader& Header,
              const std::uint8_t* Slots, TMORVATBoundedWriter& Body) {
  const std::size_t key_size = Format.KeySize;
  const std::int32_t count = Header.NumberOfKeys;
  if (Header.PageType > ptRaw) Body.Damaged();
  if (Header.PageType == ptRaw) {
    Body.CopyFrom(Slots, Body.Remaining());
    return;
  }
  const TIndexCompression compression = Format.CompressionOf(Header.PageType);
  if (compression == icNone) {
    const std::size_t stored = key_size + (Format.HasLowerKeyCounts(Header.PageType) ? 8 : 4);
    const std::size_t slot_size = TKeySlot::SlotSize(key_size);
    for (std::int32_t pos = 1; pos <= count; ++pos)
      Body.CopyFrom(Slots + static_cast<std::size_t>(pos - 1) * slot_size, stored);
  } else {
    WithLeafCodec(compression, Format.KeyUnique,
                  [&](auto Codec) { Codec.Pack(key_size, count, Slots, Body); });
  }
  // Clears what the keys leave of the body, so that old contents of the block buffer do not reach
  // the file. A raw page returned earlier because it fills the body.
  Body.ZeroRest();
}

// ---------------------------------------------------------------------------
// Upkeep around one slot

void UpdateKeyCompression(const TMORVATPageKeyFormat& Format, std::uint8_t PageType,
                          std::int32_t NumberOfKeys, std::uint8_t* Slots, std::int32_t Pos,
                          bool Inserted, bool CountsOnly, std::int32_t& CompressedSize) {
  // Touches at most two slots, Pos and the one behind it, because a prefix count depends on the
  // key directly before. On an insert the new key must already be in its slot. On a removal the
  // key must still be there, so this runs before DeleteKey.
  const TIndexCompression compression = Format.CompressionOf(PageType);
  if (compression == icNone) {
    CompressedSize = 0;
    return;
  }
  if (Pos < 1 || Pos > NumberOfKeys) return;
  const std::size_t key_size = Format.KeySize;
  // Measures a key by the counts now in its slot, so the old size has to be taken before
  // set_counts and the new one after it.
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
    // A count that the compression does not use is set to 0, not left as it was.
    slot.Prefix() = prefix;
    slot.Trailing() = HasTrailing(compression) ? CalcTrailingCount(Format, slot.Slot, prefix) : 0;
  };
  std::int32_t size = CompressedSize;
  // Without prefix counts a change at Pos cannot alter the next key's packed size.
  const bool next = Pos < NumberOfKeys && HasPrefix(compression);
  if (Inserted) {
    // Take icDuplicate and 10-byte keys, where the next key shared 3 bytes with its old neighbour
    // and took 1 + 10 - 3 + 4 = 12. The new key also shares 3 with that neighbour and takes 12,
    // and the next key shares 8 with the new one and takes 7. The size grows by 12 - 12 + 7 = 7.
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
      // The next key is measured against the one before Pos, its neighbour once Pos is gone. When
      // Pos is 1 there is none, and the next key becomes the first, kept whole.
      set_counts(Pos + 1, Pos - 1);
      size += size_of(Pos + 1);
    }
  }
  // With CountsOnly the slots are brought up to date but the caller's size is left alone, so the
  // caller has to settle it.
  if (!CountsOnly) CompressedSize = size;
}

// ---------------------------------------------------------------------------
// TMORVATPage

TMORVATPage::TMORVATPage(TMORVATIndexFile& Owner) : TMORVATBuffer(Owner) {}

TMORVATPage::~TMORVATPage() = default;

// The cast holds because the constructor accepts no owner but a TMORVATIndexFile.
TMORVATIndexFile& TMORVATPage::IndexFile() const {
  return static_cast<TMORVATIndexFile&>(BufferedFile());
}

// The handler keeps a pointer to this page and asks for its number when it is called, so it must
// not outlive the page.
TMORVATDamageHandler TMORVATPage::Damage() const {
  return TMORVATDamageHandler([this] { BufferedFile().RaiseBuffersCorrupt(Number()); });
}

void TMORVATPage::Copy(const TMORVATBuffer& ToCopy) {
  const auto* page = dynamic_cast<const TMORVATPage*>(&ToCopy);
  // A copy kept by a cursor takes page after page: its memory is kept, and
  // every byte is copied over, so none is zeroed first.
  if (page != nullptr) ResizeToFill(page->Size());
  TMORVATBuffer::Copy(ToCopy);
  // A buffer that is not a page has no header, format or compressed size to give, so this page's
  // own stay as they were.
  if (page == nullptr) return;
  FHeader = page->FHeader;
  FFormat = page->FFormat;
  FCompressedSize = page->FCompressedSize;
}

// For a copy taken before one key was appended to Page: just the last slot is copied over. The
// test below compares counts and sizes, not contents, so after any other change to Page's keys the
// earlier slots would stay stale and Copy is needed. An append leaves earlier slots alone, because
// no key follows the new one.
void TMORVATPage::CopyAppendedKey(const TMORVATPage& Page) {
  const std::int32_t n = Page.NumberOfKeys();
  if (n < 1 || NumberOfKeys() != n - 1 || Page.SlotSize() != SlotSize() ||
      static_cast<std::size_t>(Page.Size()) != static_cast<std::size_t>(n) * SlotSize()) {
    Copy(Page);
    return;
  }
  Resize(Page.Size());
  const std::size_t last = static_cast<std::size_t>(n - 1) * SlotSize();
  std::memcpy(Buffer() + last, Page.Buffer() + last, SlotSize());
  SetIsDirty(Page.IsDirty());
  SetNumber(Page.Number());
  FHeader = Page.FHeader;
  FFormat = Page.FFormat;
  FCompressedSize = Page.FCompressedSize;
}

void TMORVATPage::Initialize(std::int32_t DefinitionPos) {
  Resize(0);  // no keys; a reused buffer keeps its memory
  TMORVATBuffer::Initialize(DefinitionPos);
  FHeader = TMORVATPageHeader{};
  FCompressedSize = 0;
  // The format fixes the slot size, on which all slot positions depend. A position outside the
  // definition slots gets a default format.
  FFormat = DefinitionPos >= 0 && DefinitionPos < static_cast<std::int32_t>(IndexDefinitionSlots)
                ? TMORVATPageKeyFormat::Of(IndexFile().GetIndexDefinition(DefinitionPos))
                : TMORVATPageKeyFormat{};
}

void TMORVATPage::AllocateBuffer() {
  SetSize(std::max(BufferedFile().BufferSize(), 0));
}

void TMORVATPage::ResizeSlots(std::int32_t Count) {
  // Worked out in size_t, since the product of count and slot size may exceed the 32-bit size a
  // buffer can have. The key count in the header is not touched; callers set it themselves.
  const std::size_t wanted = static_cast<std::size_t>(std::max(Count, 0)) * SlotSize();
  if (wanted > static_cast<std::size_t>(INT32_MAX)) Damage()();
  Resize(static_cast<std::int32_t>(wanted));
}

void TMORVATPage::RaiseDamage() const {
  Damage()();
}

// Setting the value the page already has does not mark it dirty. The slots are not converted,
// although the type decides how they are packed.
void TMORVATPage::SetPageType(std::uint8_t Value) {
  if (AssignChanged(FHeader.PageType, Value)) MarkDirty();
}

// Adds or cuts slots at the end to match the new count. The compressed size is not adjusted, so on
// a compressed leaf the caller must bring it up to date.
void TMORVATPage::SetNumberOfKeys(std::uint16_t Value) {
  if (Value == FHeader.NumberOfKeys) return;
  MarkDirty();
  ResizeSlots(Value);
  FHeader.NumberOfKeys = Value;
}

void TMORVATPage::SetLeftNumber(std::uint32_t Value) {
  if (AssignChanged(FHeader.LeftNumber, Value)) MarkDirty();
}

void TMORVATPage::SetRightNumber(std::uint32_t Value) {
  if (AssignChanged(FHeader.RightNumber, Value)) MarkDirty();
}

// Counts positions from 1 and does nothing on an empty page. The number is not compressed, so
// neither the counts nor the compressed size change.
void TMORVATPage::SetRecordNumber(std::int32_t KeyCounter, std::uint32_t Value) {
  if (FHeader.NumberOfKeys == 0) return;
  StoreLE(Slot(KeyCounter) + TKeySlot::NumberOffset(FFormat.KeySize), Value);
  MarkDirty();
}

// KeyCounter is the position the key goes behind, 0 for the front, and returns as the key's own
// position. With 5 keys and KeyCounter 2, slots 3 to 5 move up, the key lands in slot 3 and
// KeyCounter becomes 3. NewBuffer must lie outside this page's slots, which move before it is
// read.
void TMORVATPage::InsertKey(const void* NewBuffer, std::int32_t& KeyCounter) {
  const std::int32_t count = FHeader.NumberOfKeys;
  // The count is stored in 16 bits, so a page at 65535 keys cannot take another.
  if (KeyCounter < 0 || KeyCounter > count || count == UINT16_MAX) Damage()();
  MarkDirty();
  ResizeSlots(count + 1);
  FHeader.NumberOfKeys = static_cast<std::uint16_t>(count + 1);
  std::uint8_t* slot = Slot(KeyCounter + 1);
  std::memmove(slot + SlotSize(), slot, static_cast<std::size_t>(count - KeyCounter) * SlotSize());
  // Number, lower key count and compression counts start at 0; the caller fills them in and then
  // runs UpdateKeyCompression.
  std::memset(slot, 0, SlotSize());
  std::memcpy(slot, NewBuffer, FFormat.KeySize);
  ++KeyCounter;
}

bool TMORVATPage::AppendKeyByInsert(const void* Key, std::uint32_t Number,
                                    std::uint32_t LowerKeyCount) {
  // Inserts first and measures afterwards. If the page overflows, the key is taken out again, but
  // the page remains marked dirty.
  std::int32_t pos = FHeader.NumberOfKeys;
  InsertKey(Key, pos);
  SetRecordNumber(pos, Number);
  if (IsInternalPage(FHeader.PageType)) SetLowerKeyCount(pos, LowerKeyCount);
  UpdateKeyCompression(pos, /*Inserted=*/true, /*CountsOnly=*/false);
  if (!PageDataOverflowed()) return true;
  // Has to come before DeleteKey, since it reads the key's counts to take its size off again.
  UpdateKeyCompression(pos, /*Inserted=*/false, /*CountsOnly=*/false);
  DeleteKey(pos);
  return false;
}

// Works out the packed size before adding a slot, so a refused key leaves the slots and the key
// count as they were, though the page is marked dirty by then. Appending needs no care for a
// following key. Key must not point into this page's slots, which are resized before it is copied.
bool TMORVATPage::AppendKey(const void* Key, std::uint32_t Number, std::uint32_t LowerKeyCount) {
  const std::int32_t count = FHeader.NumberOfKeys;
  const std::size_t slot_size = SlotSize();
  const std::size_t key_size = FFormat.KeySize;
  const auto* key = static_cast<const std::uint8_t*>(Key);
  // A page whose slots are not all there, or that cannot take another one,
  // goes the general way, which raises as it must.
  if (count == UINT16_MAX || static_cast<std::size_t>(Size()) != count * slot_size ||
      (count + 1) * slot_size > static_cast<std::size_t>(INT32_MAX)) [[unlikely]]
    return AppendKeyByInsert(Key, Number, LowerKeyCount);
  MarkDirty();
  // The new key's counts against the last key, and the packed size with
  // it: no key follows it, whose counts would change.
  const TIndexCompression compression = FFormat.CompressionOf(FHeader.PageType);
  const std::int32_t body = BufferedFile().BufferSize();
  std::uint8_t prefix = 0;
  std::uint8_t trailing = 0;
  std::int32_t size = 0;
  if (compression == icNone) {
    FCompressedSize = 0;
    // More keys than MaximumKeys, without its division: the body holds
    // fewer than n keys of per_key bytes when it is shorter than n of them.
    const std::int64_t per_key = key_size + (FFormat.HasLowerKeyCounts(FHeader.PageType) ? 8 : 4);
    // With 14 bytes a key and a body of 1000, the 71st key ends at 994 and is taken; the 72nd
    // would end at 1008 and is refused.
    if ((count + 1) * per_key > body) return false;
  } else {
    if (HasPrefix(compression) && count > 0)
      prefix = CalcPrefixCount(FFormat, Buffer() + (count - 1) * slot_size, key);
    if (HasTrailing(compression)) trailing = CalcTrailingCount(FFormat, key, prefix);
    size = FCompressedSize +
           static_cast<std::int32_t>(PackedKeySize(FFormat, compression, prefix, trailing));
    // A page filled to its last byte still fits, the same limit PageDataOverflowed uses.
    if (size > body) return false;
  }
  ResizeSlots(count + 1);
  FHeader.NumberOfKeys = static_cast<std::uint16_t>(count + 1);
  std::uint8_t* slot = Buffer() + count * slot_size;
  std::memcpy(slot, key, key_size);
  StoreLE<std::uint32_t>(slot + TKeySlot::NumberOffset(key_size), Number);
  if (FFormat.HasLowerKeyCounts(FHeader.PageType))
    StoreLE<std::uint32_t>(slot + TKeySlot::LowerKeyCountOffset(key_size), LowerKeyCount);
  slot[TKeySlot::PrefixOffset(key_size)] = prefix;
  slot[TKeySlot::TrailingOffset(key_size)] = trailing;
  if (compression != icNone) FCompressedSize = size;
  return true;
}

// Takes keys in the order given and stops at the first that does not fit. The result is how many
// were taken, possibly 0, so the caller goes on with Keys[result] elsewhere. The keys must lie
// outside this page's slots.
std::size_t TMORVATPage::AppendKeys(std::span<const TAppendedKey> Keys) {
  if (Keys.empty()) return 0;
  const std::int32_t count = FHeader.NumberOfKeys;
  const std::size_t slot_size = SlotSize();
  const std::size_t key_size = FFormat.KeySize;
  // Not more than the 16-bit key count has left.
  const std::size_t most = std::min<std::size_t>(Keys.size(), UINT16_MAX - count);
  // A page whose slots are not all there, or that cannot take more, goes
  // AppendKey's way, a key at a time.
  if (most == 0 || static_cast<std::size_t>(Size()) != count * slot_size ||
      (count + most) * slot_size > static_cast<std::size_t>(INT32_MAX)) [[unlikely]]
    return AppendKey(Keys[0].Key, Keys[0].Number, Keys[0].LowerKeyCount) ? 1 : 0;
  MarkDirty();
  const TIndexCompression compression = FFormat.CompressionOf(FHeader.PageType);
  const bool lower_counts = FFormat.HasLowerKeyCounts(FHeader.PageType);
  const std::int32_t body = BufferedFile().BufferSize();
  const std::int64_t per_key = static_cast<std::int64_t>(key_size) + (lower_counts ? 8 : 4);
  // The slots of all of them at once, zeroed, cut back afterwards to those
  // filled (the memory stays for the next keys).
  ResizeSlots(count + static_cast<std::int32_t>(most));
  // Holds for the whole loop, because the slots are not resized again until it ends.
  std::uint8_t* const slots = Buffer();
  const std::uint8_t* prior = count > 0 ? slots + (count - 1) * slot_size : nullptr;
  std::int32_t size = compression == icNone ? 0 : FCompressedSize;
  std::size_t added = 0;
  for (; added < most; ++added) {
    const TAppendedKey& entry = Keys[added];
    // The key's counts against the key before it, and the packed size with
    // it, as AppendKey makes them.
    std::uint8_t prefix = 0;
    std::uint8_t trailing = 0;
    if (compression == icNone) {
      if ((count + static_cast<std::int64_t>(added) + 1) * per_key > body) break;
    } else {
      if (HasPrefix(compression) && prior != nullptr)
        prefix = CalcPrefixCount(FFormat, prior, entry.Key);
      if (HasTrailing(compression)) trailing = CalcTrailingCount(FFormat, entry.Key, prefix);
      const std::int32_t next =
          size + static_cast<std::int32_t>(PackedKeySize(FFormat, compression, prefix, trailing));
      // The break comes before size is changed, so size still matches the keys already in their
      // slots.
      if (next > body) break;
      size = next;
    }
    std::uint8_t* slot = slots + (count + added) * slot_size;
    std::memcpy(slot, entry.Key, key_size);
    StoreLE<std::uint32_t>(slot + TKeySlot::NumberOffset(key_size), entry.Number);
    if (lower_counts)
      StoreLE<std::uint32_t>(slot + TKeySlot::LowerKeyCountOffset(key_size), entry.LowerKeyCount);
    slot[TKeySlot::PrefixOffset(key_size)] = prefix;
    slot[TKeySlot::TrailingOffset(key_size)] = trailing;
    // The next key is compared with the copy in the page, not with the caller's memory.
    prior = slot;
  }
  // Removes the slots that were made ready for keys that did not fit, so that the buffer again has
  // exactly one slot for each key.
  ResizeSlots(count + static_cast<std::int32_t>(added));
  FHeader.NumberOfKeys = static_cast<std::uint16_t>(count + added);
  FCompressedSize = size;
  return added;
}

// Replaces the key's bytes alone. On a compressed leaf the counts of this key and the next go
// stale with it: UpdateKeyCompression as a removal before the change and as an insert after it
// keeps counts and size right.
void TMORVATPage::UpdateKey(const void* NewBuffer, std::int32_t KeyCounter) {
  std::memcpy(Slot(KeyCounter), NewBuffer, FFormat.KeySize);
  MarkDirty();
}

// KeyCounter stays on the key that moves into the gap. When the last key goes it steps back:
// deleting key 5 of 5 leaves 4, and deleting the only key leaves 0. The compressed size and the
// next key's counts are not touched here.
void TMORVATPage::DeleteKey(std::int32_t& KeyCounter) {
  const std::int32_t count = FHeader.NumberOfKeys;
  std::uint8_t* slot = Slot(KeyCounter);
  MarkDirty();
  std::memmove(slot, slot + SlotSize(), static_cast<std::size_t>(count - KeyCounter) * SlotSize());
  ResizeSlots(count - 1);
  FHeader.NumberOfKeys = static_cast<std::uint16_t>(count - 1);
  if (KeyCounter > count - 1) KeyCounter = count - 1;
}

// To be taken before a key is inserted at Pos. It keeps the counts of the key now there, because
// the insert pushes that key to Pos + 1 and may change them. When Pos is one past the last key
// there is none to keep.
TMORVATPage::TInsertUndo TMORVATPage::InsertUndo(std::int32_t Pos) {
  TInsertUndo undo;
  undo.Header = FHeader;
  undo.CompressedSize = FCompressedSize;
  undo.Pos = Pos;
  if (Pos >= 1 && Pos <= FHeader.NumberOfKeys) {
    const std::uint8_t* slot = Slot(Pos);
    undo.NextCounts = {slot[TKeySlot::PrefixOffset(FFormat.KeySize)],
                       slot[TKeySlot::TrailingOffset(FFormat.KeySize)]};
  }
  return undo;
}

void TMORVATPage::TakeBackInsert(const TInsertUndo& Undo) {
  std::int32_t pos = Undo.Pos;
  DeleteKey(pos);
  // After the delete the pushed key is back at Undo.Pos. The test uses the old key count, so it
  // matches the one under which InsertUndo saved the counts.
  if (Undo.Pos >= 1 && Undo.Pos <= Undo.Header.NumberOfKeys) {
    std::uint8_t* slot = Slot(Undo.Pos);
    slot[TKeySlot::PrefixOffset(FFormat.KeySize)] = Undo.NextCounts[0];
    slot[TKeySlot::TrailingOffset(FFormat.KeySize)] = Undo.NextCounts[1];
  }
  // Comes after DeleteKey, which writes the key count into the header. The page stays marked
  // dirty.
  FHeader = Undo.Header;
  FCompressedSize = Undo.CompressedSize;
}

// To be taken while the key is still at Pos. SlotBytes belongs to the caller, must have room for
// SlotSize() bytes and has to be kept until TakeBackDelete, since the undo record does not hold
// the slot.
TMORVATPage::TDeleteUndo TMORVATPage::DeleteUndo(std::int32_t Pos, std::uint8_t* SlotBytes) {
  TDeleteUndo undo;
  undo.Header = FHeader;
  undo.CompressedSize = FCompressedSize;
  undo.Pos = Pos;
  std::memcpy(SlotBytes, Slot(Pos), SlotSize());
  if (Pos < FHeader.NumberOfKeys) {
    const std::uint8_t* next = Slot(Pos + 1);
    undo.NextCounts = {next[TKeySlot::PrefixOffset(FFormat.KeySize)],
                       next[TKeySlot::TrailingOffset(FFormat.KeySize)]};
  }
  return undo;
}

void TMORVATPage::TakeBackDelete(const TDeleteUndo& Undo, const std::uint8_t* SlotBytes) {
  // InsertKey puts a key behind the given position, so one less than the old position returns it
  // to its place, and pos comes back as Undo.Pos.
  std::int32_t pos = Undo.Pos - 1;
  InsertKey(SlotBytes, pos);
  // InsertKey copied just the key and zeroed the rest; this restores the number, the lower key
  // count and the compression counts.
  std::memcpy(Slot(pos), SlotBytes, SlotSize());
  if (Undo.Pos < Undo.Header.NumberOfKeys) {
    std::uint8_t* next = Slot(Undo.Pos + 1);
    next[TKeySlot::PrefixOffset(FFormat.KeySize)] = Undo.NextCounts[0];
    next[TKeySlot::TrailingOffset(FFormat.KeySize)] = Undo.NextCounts[1];
  }
  // Last, as InsertKey has changed the key count in the header.
  FHeader = Undo.Header;
  FCompressedSize = Undo.CompressedSize;
}

std::uint8_t TMORVATPage::PrefixCount(std::int32_t KeyCounter) {
  return Slot(KeyCounter)[TKeySlot::PrefixOffset(FFormat.KeySize)];
}

std::uint8_t TMORVATPage::TrailingCount(std::int32_t KeyCounter) {
  return Slot(KeyCounter)[TKeySlot::TrailingOffset(FFormat.KeySize)];
}

// A leaf key stands for itself and counts 1. An internal entry has its stored count, and an empty
// page or one of another type gives 0.
std::uint32_t TMORVATPage::GetLowerKeyCount(std::int32_t KeyCounter) {
  if (IsLeafPage(FHeader.PageType)) return 1;
  if (FHeader.NumberOfKeys == 0 || !IsInternalPage(FHeader.PageType)) return 0;
  return LoadLE<std::uint32_t>(Slot(KeyCounter) + TKeySlot::LowerKeyCountOffset(FFormat.KeySize));
}

void TMORVATPage::SetLowerKeyCount(std::int32_t KeyCounter, std::uint32_t Value) {
  if (FHeader.NumberOfKeys == 0 || !FFormat.HasLowerKeyCounts(FHeader.PageType)) return;
  StoreLE(Slot(KeyCounter) + TKeySlot::LowerKeyCountOffset(FFormat.KeySize), Value);
  MarkDirty();
}

// On a page without lower key counts the setter drops the value and nothing changes.
void TMORVATPage::IncLowerKeyCount(std::int32_t KeyCounter) {
  SetLowerKeyCount(KeyCounter, GetLowerKeyCount(KeyCounter) + 1);
}

// The count is unsigned, so it has to be at least 1 beforehand.
void TMORVATPage::DecLowerKeyCount(std::int32_t KeyCounter) {
  SetLowerKeyCount(KeyCounter, GetLowerKeyCount(KeyCounter) - 1);
}

// Passes one position past the last key, because GetPageKeyCount leaves out the position it is
// given.
std::uint32_t TMORVATPage::TotalLowerKeyCount() {
  if (IsLeafPage(FHeader.PageType)) return FHeader.NumberOfKeys;
  return GetPageKeyCount(FHeader.NumberOfKeys + 1);
}

// Counts the keys before KeyCounter, those below the earlier entries included. With lower key
// counts of 40, 35 and 50, position 1 gives 0, position 3 gives 75 and position 4 the total of
// 125.
std::uint32_t TMORVATPage::GetPageKeyCount(std::int32_t KeyCounter) {
  if (IsLeafPage(FHeader.PageType)) return static_cast<std::uint32_t>(KeyCounter - 1);
  std::uint32_t count = 0;
  for (std::int32_t pos = 1; pos < KeyCounter; ++pos)
    count += GetLowerKeyCount(pos);
  return count;
}

std::int32_t TMORVATPage::MaximumKeys() const {
  return morvat::MaximumKeys(FFormat, FHeader.PageType, BufferedFile().BufferSize());
}

// A compressed page is judged by the running compressed size, so the answer is right only while
// that has been kept up to date. Other pages go by their key count.
bool TMORVATPage::PageDataOverflowed() const {
  if (FFormat.CompressionOf(FHeader.PageType) != icNone)
    return FCompressedSize > BufferedFile().BufferSize();
  return FHeader.NumberOfKeys > MaximumKeys();
}

void TMORVATPage::UpdateKeyCompression(std::int32_t KeyCounter, bool Inserted, bool CountsOnly) {
  if (FHeader.NumberOfKeys > 0) Slot(FHeader.NumberOfKeys);  // the slots are all there
  morvat::UpdateKeyCompression(FFormat, FHeader.PageType, FHeader.NumberOfKeys, Buffer(),
                               KeyCounter, Inserted, CountsOnly, FCompressedSize);
}

// Replaces the running size with a fresh sum over the slots, for use after changes that did not
// carry it along, such as updates with CountsOnly.
void TMORVATPage::CalcCompressedSize() {
  if (FHeader.NumberOfKeys > 0) Slot(FHeader.NumberOfKeys);
  FCompressedSize = morvat::CalcCompressedSize(FFormat, Buffer(), FHeader.NumberOfKeys);
}

void TMORVATPage::ReadBlock(std::uint8_t* Block) {
  TMORVATIndexFile& file = IndexFile();
  // Decrypts in place, header included, so it must precede Load, and the caller's block holds
  // plain bytes afterwards.
  file.DecryptUnit(Block, file.IOBlockSize());
  TMORVATPageHeader header;
  header.Load(std::span<const std::uint8_t, PageHeaderSize>(Block, PageHeaderSize));
  const auto body = static_cast<std::size_t>(std::max(file.BufferSize(), 0));
  // Unpacked aside first, so that a damaged block leaves the page as it was.
  const std::size_t size = UnpackedSize(FFormat, header, body, Damage());
  const std::unique_ptr<std::uint8_t[]> slots =
      std::make_unique_for_overwrite<std::uint8_t[]>(size);
  TMORVATBoundedReader reader(Block + PageHeaderSize, body, Damage());
  const std::int32_t compressed = UnpackKeys(FFormat, header, reader, slots.get());
  // The page changes from here on, after the whole block has been unpacked, so its slots, header
  // and compressed size are replaced together.
  SetSize(static_cast<std::int32_t>(size));
  if (size > 0) std::memcpy(Buffer(), slots.get(), size);
  FHeader = header;
  FCompressedSize = compressed;
}

void TMORVATPage::WriteBlock(std::uint8_t* Block) {
  TMORVATIndexFile& file = IndexFile();
  const auto body = static_cast<std::size_t>(std::max(file.BufferSize(), 0));
  // A raw page must have its whole body and other pages a slot for each key, because PackKeys
  // reads that many bytes from a bare pointer.
  const std::size_t needed = FHeader.PageType == ptRaw ? body : FHeader.NumberOfKeys * SlotSize();
  if (static_cast<std::size_t>(Size()) < needed) Damage()();
  // The compressed size goes into a copy, cut to the 16 bits of its field; the page's own header
  // is left unchanged.
  TMORVATPageHeader header = FHeader;
  header.CompressedSize = static_cast<std::uint16_t>(std::clamp(FCompressedSize, 0, 0xFFFF));
  header.Store(std::span<std::uint8_t, PageHeaderSize>(Block, PageHeaderSize));
  TMORVATBoundedWriter writer(Block + PageHeaderSize, body, Damage());
  PackKeys(FFormat, header, Buffer(), writer);
  // Last, since it covers the header and the body together and works on the block in place.
  file.EncryptUnit(Block, file.IOBlockSize());
}

}  // namespace morvat
