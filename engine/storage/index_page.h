#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/base/bounded_reader.h"
#include "engine/base/byte_order.h"
#include "engine/base/fixed_layout.h"
#include "engine/base/index_definition.h"
#include "engine/storage/buffered_file.h"

namespace morvat {

// An index page is one block of an index file: a 13-byte page header, then
// the page's keys. On disk the keys of leaf pages may be packed (see
// TIndexCompression); in memory a page holds its keys unpacked in key slots
// of one size, so that key n is found by plain arithmetic.

// Page types.
inline constexpr std::uint8_t ptRoot = 0;
inline constexpr std::uint8_t ptInternal = 1;
inline constexpr std::uint8_t ptLeaf = 2;
inline constexpr std::uint8_t ptRootLeaf = 3;  // the only page of its tree
inline constexpr std::uint8_t ptRaw = 4;       // bytes kept as they are (full-text parameters)

constexpr bool IsInternalPage(std::uint8_t PageType) {
  return PageType == ptRoot || PageType == ptInternal;
}
constexpr bool IsLeafPage(std::uint8_t PageType) {
  return PageType == ptLeaf || PageType == ptRootLeaf;
}

inline constexpr std::size_t PageHeaderSize = 13;

// The page header's layout (little-endian, packed).
struct TPageHeaderLayout {
  using TSlot = TLayoutSlot;
  static constexpr TSlot PageType{0, 1};
  static constexpr TSlot NumberOfKeys{1, 2};     // u16
  static constexpr TSlot LeftNumber{3, 4};       // u32, left neighbour on the level, 0 none
  static constexpr TSlot RightNumber{7, 4};      // u32, right neighbour; next free page when free
  static constexpr TSlot CompressedSize{11, 2};  // u16, packed bytes of a compressed leaf's keys
  static constexpr std::array Slots{PageType, NumberOfKeys, LeftNumber, RightNumber,
                                    CompressedSize};
};
static_assert(SlotsCover(TPageHeaderLayout::Slots, PageHeaderSize));

struct TMORVATPageHeader {
  std::uint8_t PageType = ptRoot;
  std::uint16_t NumberOfKeys = 0;
  std::uint32_t LeftNumber = 0;
  std::uint32_t RightNumber = 0;
  std::uint16_t CompressedSize = 0;

  void Load(std::span<const std::uint8_t, PageHeaderSize> Bytes);
  void Store(std::span<std::uint8_t, PageHeaderSize> Bytes) const;

  friend bool operator==(const TMORVATPageHeader&, const TMORVATPageHeader&) = default;
};

// The key parameters of a page, taken from its index's definition.
struct TMORVATPageKeyFormat {
  std::uint16_t KeySize = 0;
  bool KeyUnique = false;
  // Values above icFull are packed as icNone.
  TIndexCompression KeyCompressionType = icNone;
  bool NoKeyStatistics = false;

  static TMORVATPageKeyFormat Of(const TMORVATIndexDefinition& Definition) {
    return {Definition.KeySize, Definition.KeyUnique, Definition.KeyCompressionType,
            Definition.NoKeyStatistics};
  }
  // The compression that packs the keys of a page of the type: none on
  // internal and raw pages.
  TIndexCompression CompressionOf(std::uint8_t PageType) const {
    return IsLeafPage(PageType) && KeyCompressionType <= icFull ? KeyCompressionType : icNone;
  }
  // Internal pages of the index carry lower-key counts.
  bool HasLowerKeyCounts(std::uint8_t PageType) const {
    return IsInternalPage(PageType) && !NoKeyStatistics;
  }
};

// The key slot in memory, SlotSize bytes: the key, the record number (leaf)
// or child page number (internal page), the lower-key count (internal pages
// with key statistics), the prefix count (leading bytes equal to the previous
// key's) and the trailing count (zero bytes dropped before the key's end, or
// before a non-unique key's record ID tail).
struct TKeySlot {
  static constexpr std::size_t Extra = 10;
  static constexpr std::size_t SlotSize(std::size_t KeySize) { return KeySize + Extra; }
  static constexpr std::size_t NumberOffset(std::size_t KeySize) { return KeySize; }
  static constexpr std::size_t LowerKeyCountOffset(std::size_t KeySize) { return KeySize + 4; }
  static constexpr std::size_t PrefixOffset(std::size_t KeySize) { return KeySize + 8; }
  static constexpr std::size_t TrailingOffset(std::size_t KeySize) { return KeySize + 9; }
};

// The record ID at the end of every key of a non-unique index.
inline constexpr std::size_t KeyTailSize = 4;

// The most keys a page of the type holds unpacked: with lower-key counts
// BufferSize div (KeySize + 8), otherwise BufferSize div (KeySize + 4).
std::int32_t MaximumKeys(const TMORVATPageKeyFormat& Format, std::uint8_t PageType,
                         std::int32_t BufferSize);

// The prefix count of a key against the key before it (0 for a page's first
// key), and its trailing count given its prefix count, as the key encoder
// counts them: at most the key size and at most 254. A non-unique key counts
// the zeros before its tail, and none when fewer than 5 key bytes follow the
// prefix.
std::uint8_t CalcPrefixCount(const TMORVATPageKeyFormat& Format, const std::uint8_t* PriorKey,
                             const std::uint8_t* Key);
std::uint8_t CalcTrailingCount(const TMORVATPageKeyFormat& Format, const std::uint8_t* Key,
                               std::uint8_t PrefixCount);

// Whether counts fit the key: prefix and trailing bytes within the key, and a
// non-unique key's tail kept whole.
bool KeyCountsFit(const TMORVATPageKeyFormat& Format, TIndexCompression Compression,
                  std::uint32_t PrefixCount, std::uint32_t TrailingCount);

// The packed bytes of a key with these counts under the compression.
std::size_t PackedKeySize(const TMORVATPageKeyFormat& Format, TIndexCompression Compression,
                          std::uint32_t PrefixCount, std::uint32_t TrailingCount);

// The packed size of the keys in the slots from their stored counts, the
// first key taken whole; 0 for an index without compression.
std::int32_t CalcCompressedSize(const TMORVATPageKeyFormat& Format, const std::uint8_t* Slots,
                                std::int32_t NumberOfKeys);

// The bytes of the page body in memory for the header: NumberOfKeys slots,
// or BufferSize for a raw page. Raises through the handler for a page type
// above 4 and for more keys than the page body can hold packed, before
// anything is allocated.
std::size_t UnpackedSize(const TMORVATPageKeyFormat& Format, const TMORVATPageHeader& Header,
                         std::size_t BufferSize, const TMORVATDamageHandler& OnDamage);

// Unpacks the keys from the page body (the BufferSize bytes after the header)
// into UnpackedSize bytes of slots: a dropped prefix is copied from the key
// before, dropped trailing bytes are zero, the counts are kept in the slot.
// The first key's stored prefix count is not read: it is taken whole. Counts
// that do not fit the key and keys that pass the body raise through the
// reader. Gives the page's packed size: on a compressed leaf the size of the
// keys as read (whatever the header says), else the header's.
std::int32_t UnpackKeys(const TMORVATPageKeyFormat& Format, const TMORVATPageHeader& Header,
                        TMORVATBoundedReader& Body, std::uint8_t* Slots);

// Packs the header's NumberOfKeys slots (a raw page's body as it is) into the
// page body after the header and zeroes the rest of it. Keys that do not fit,
// or counts that do not fit their key, raise through the writer; nothing is
// written past the body.
void PackKeys(const TMORVATPageKeyFormat& Format, const TMORVATPageHeader& Header,
              const std::uint8_t* Slots, TMORVATBoundedWriter& Body);

// Keeps the counts of the slots around position Pos (1-based) and the packed
// size current: after an insertion at Pos (Inserted) or before the deletion
// of Pos, which the caller then removes. With CountsOnly the size is left
// alone. On internal pages and without compression the size becomes 0.
void UpdateKeyCompression(const TMORVATPageKeyFormat& Format, std::uint8_t PageType,
                          std::int32_t NumberOfKeys, std::uint8_t* Slots, std::int32_t Pos,
                          bool Inserted, bool CountsOnly, std::int32_t& CompressedSize);

class TMORVATIndexFile;

// One index page of an index file: in the block cache, or a copy that a
// cursor keeps. Its header and key parameters are kept beside its buffer,
// which holds the keys unpacked in slots (a raw page: the page body as it
// is). Reading a page from its block unpacks it, writing packs it; a page
// whose bytes are damaged raises 8965 naming its number and is not taken
// in. Key positions are 1-based.
class TMORVATPage : public TMORVATBuffer {
 public:
  explicit TMORVATPage(TMORVATIndexFile& Owner);
  ~TMORVATPage() override;

  // Takes the other page's size, bytes, dirty flag, number, header and key
  // parameters.
  void Copy(const TMORVATBuffer& ToCopy) override;
  // The same for a copy that holds the page's keys but its last one already
  // (taken before a key was appended to the page): only the last slot and
  // the header come over.
  void CopyAppendedKey(const TMORVATPage& Page);
  // An empty page whose key parameters are those of the index at
  // DefinitionPos (0 .. 31); any other position (128, 255) gives none.
  void Initialize(std::int32_t DefinitionPos) override;
  // Sizes the buffer to the page body (raw pages).
  void AllocateBuffer();

  // ---- Header; the setters mark the page dirty when the value changes.

  std::uint8_t PageType() const { return FHeader.PageType; }
  void SetPageType(std::uint8_t Value);
  std::uint16_t NumberOfKeys() const { return FHeader.NumberOfKeys; }
  // Resizes to that many slots, keeping the slots that stay; new ones are zero.
  void SetNumberOfKeys(std::uint16_t Value);
  std::uint32_t LeftNumber() const { return FHeader.LeftNumber; }
  void SetLeftNumber(std::uint32_t Value);
  std::uint32_t RightNumber() const { return FHeader.RightNumber; }
  void SetRightNumber(std::uint32_t Value);
  // The packed size of a compressed leaf's keys.
  std::int32_t CompressedSize() const { return FCompressedSize; }

  std::uint16_t KeySize() const { return FFormat.KeySize; }
  bool KeyUnique() const { return FFormat.KeyUnique; }
  TIndexCompression KeyCompressionType() const { return FFormat.KeyCompressionType; }
  bool NoKeyStatistics() const { return FFormat.NoKeyStatistics; }

  // ---- Key slots. A position outside 1 .. NumberOfKeys raises 8965 where
  // a slot is addressed.

  std::uint8_t* GetKey(std::int32_t KeyCounter) { return Slot(KeyCounter); }
  // The record number (leaf) or child page (internal page); 0 on a page
  // without keys.
  std::uint32_t GetRecordNumber(std::int32_t KeyCounter) {
    if (FHeader.NumberOfKeys == 0) return 0;
    return LoadLE<std::uint32_t>(Slot(KeyCounter) + TKeySlot::NumberOffset(FFormat.KeySize));
  }
  void SetRecordNumber(std::int32_t KeyCounter, std::uint32_t Value);
  // Puts a slot with the key bytes after position KeyCounter (0: first) and
  // moves KeyCounter onto it; its number, count and compression counts are
  // the caller's to set.
  void InsertKey(const void* NewBuffer, std::int32_t& KeyCounter);
  void UpdateKey(const void* NewBuffer, std::int32_t KeyCounter);
  // Puts the key after the last one with its record number or child page,
  // its lower-key count (kept only on an internal page with key statistics)
  // and its compression counts, when the page then still fits its block:
  // what InsertKey after the last key, SetRecordNumber, SetLowerKeyCount
  // and UpdateKeyCompression do, followed by a PageDataOverflowed check.
  // Gives false when it does not fit, the keys left as they were; the page
  // is dirty either way and an uncompressed page's packed size 0, as after
  // the insert and its undo.
  bool AppendKey(const void* Key, std::uint32_t Number, std::uint32_t LowerKeyCount);
  // One key to append: its bytes, record number or child page, lower-key
  // count.
  struct TAppendedKey {
    const std::uint8_t* Key;
    std::uint32_t Number;
    std::uint32_t LowerKeyCount;
  };
  // AppendKey for each of the keys in turn, as far as the page holds them,
  // with one growth of the slots for all: the number appended (0 when not
  // even the first fits, the keys left as they were).
  std::size_t AppendKeys(std::span<const TAppendedKey> Keys);
  // Removes the slot; KeyCounter stays, or becomes the last position (0 on
  // an empty page) when it is past the end.
  void DeleteKey(std::int32_t& KeyCounter);
  // The undo of an insert of a key that takes position Pos, taken just
  // before it (see TakeBackInsert).
  struct TInsertUndo {
    TMORVATPageHeader Header;
    std::int32_t CompressedSize = 0;
    std::int32_t Pos = 0;
    // The compression counts of the key that moves up to make room.
    std::array<std::uint8_t, 2> NextCounts{};
  };
  TInsertUndo InsertUndo(std::int32_t Pos);
  // Takes the key out again and puts back the header and the counts of the
  // key after it: all that an insert changes on a page, with its compression
  // counts, when it neither splits the page nor changes its first key.
  void TakeBackInsert(const TInsertUndo& Undo);
  // The undo of the delete of the key at position Pos, taken just before it
  // (see TakeBackDelete); the slot's own bytes go beside it (SlotBytes).
  struct TDeleteUndo {
    TMORVATPageHeader Header;
    std::int32_t CompressedSize = 0;
    std::int32_t Pos = 0;
    // The compression counts of the key after it, which moves down.
    std::array<std::uint8_t, 2> NextCounts{};
  };
  // Fills SlotBytes (SlotSize bytes) with the slot at Pos.
  TDeleteUndo DeleteUndo(std::int32_t Pos, std::uint8_t* SlotBytes);
  // Puts the slot back with its key, number and counts, and the header and
  // the counts of the key after it: all that a delete changes on a page,
  // with its compression counts, when it neither empties the page nor merges
  // it.
  void TakeBackDelete(const TDeleteUndo& Undo, const std::uint8_t* SlotBytes);
  std::uint8_t PrefixCount(std::int32_t KeyCounter);
  std::uint8_t TrailingCount(std::int32_t KeyCounter);

  // Lower-key counts: the leaf keys under an internal page's child; 1 on a
  // leaf, 0 without keys. The setters work only on internal pages with key
  // statistics.
  std::uint32_t GetLowerKeyCount(std::int32_t KeyCounter);
  void SetLowerKeyCount(std::int32_t KeyCounter, std::uint32_t Value);
  void IncLowerKeyCount(std::int32_t KeyCounter);
  void DecLowerKeyCount(std::int32_t KeyCounter);
  // Leaves: the number of keys; internal pages: the sum of the counts.
  std::uint32_t TotalLowerKeyCount();
  // The leaf keys before the slot's subtree.
  std::uint32_t GetPageKeyCount(std::int32_t KeyCounter);

  // The most keys the page holds unpacked.
  std::int32_t MaximumKeys() const;
  // Whether the page no longer fits its block and must be split: more keys
  // than MaximumKeys, on a compressed leaf a packed size above the body.
  bool PageDataOverflowed() const;
  // See the free function of the same name.
  void UpdateKeyCompression(std::int32_t KeyCounter, bool Inserted, bool CountsOnly);
  // Sets CompressedSize from the stored counts.
  void CalcCompressedSize();

 protected:
  // Deciphers the block in place when the table is encrypted, then takes the
  // header and unpacks the keys; on damage the page stays as it was.
  void ReadBlock(std::uint8_t* Block) override;
  // Puts the header and the packed keys into the block, enciphered when the
  // table is encrypted. Keys that do not fit raise 8965; nothing is written
  // past the block.
  void WriteBlock(std::uint8_t* Block) override;

 private:
  TMORVATIndexFile& IndexFile() const;
  TMORVATDamageHandler Damage() const;
  std::size_t SlotSize() const { return TKeySlot::SlotSize(FFormat.KeySize); }
  // The slot at a position, raising 8965 outside 1 .. NumberOfKeys.
  std::uint8_t* Slot(std::int32_t KeyCounter) {
    if (KeyCounter < 1 || KeyCounter > FHeader.NumberOfKeys ||
        static_cast<std::size_t>(Size()) < FHeader.NumberOfKeys * SlotSize())
      RaiseDamage();
    return Buffer() + static_cast<std::size_t>(KeyCounter - 1) * SlotSize();
  }
  void RaiseDamage() const;
  // Sizes the buffer to Count slots, keeping the first ones.
  void ResizeSlots(std::int32_t Count);
  // AppendKey by the general steps, for a page the quick way does not take.
  [[gnu::noinline]] bool AppendKeyByInsert(const void* Key, std::uint32_t Number,
                                           std::uint32_t LowerKeyCount);
  void MarkDirty() { SetIsDirty(true); }

  TMORVATPageHeader FHeader;
  TMORVATPageKeyFormat FFormat;
  std::int32_t FCompressedSize = 0;
};

}  // namespace morvat
