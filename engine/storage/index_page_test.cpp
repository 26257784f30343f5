#include "engine/storage/index_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace morvat {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What the damage handler raises in these tests.
struct PageDamaged {};

TMORVATDamageHandler Raise() {
  return TMORVATDamageHandler([] { throw PageDamaged{}; });
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes U32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// A page's keys in memory as the page keeps them: slots inserted and deleted
// one at a time with the counts and the packed size kept up to date.
class SlotPage {
 public:
  SlotPage(TMORVATPageKeyFormat format, std::uint8_t type) : format_(format) {
    header_.PageType = type;
  }

  std::size_t SlotSize() const { return TKeySlot::SlotSize(format_.KeySize); }
  std::int32_t Count() const { return header_.NumberOfKeys; }
  std::uint8_t* Slot(std::int32_t pos) { return slots_.data() + (pos - 1) * SlotSize(); }
  Bytes Key(std::int32_t pos) { return Bytes(Slot(pos), Slot(pos) + format_.KeySize); }
  std::uint32_t Number(std::int32_t pos) {
    return LoadLE<std::uint32_t>(Slot(pos) + format_.KeySize);
  }
  std::uint8_t Prefix(std::int32_t pos) {
    return Slot(pos)[TKeySlot::PrefixOffset(format_.KeySize)];
  }
  std::uint8_t Trailing(std::int32_t pos) {
    return Slot(pos)[TKeySlot::TrailingOffset(format_.KeySize)];
  }
  std::int32_t Size() const { return size_; }
  const Bytes& Slots() const { return slots_; }
  const TMORVATPageHeader& Header() const { return header_; }
  const TMORVATPageKeyFormat& Format() const { return format_; }

  // The key goes in at position pos (1-based).
  void Insert(std::int32_t pos, const Bytes& key, std::uint32_t number,
              std::uint32_t lower_count = 0) {
    slots_.insert(slots_.begin() + (pos - 1) * SlotSize(), SlotSize(), 0);
    ++header_.NumberOfKeys;
    std::copy(key.begin(), key.end(), Slot(pos));
    StoreLE(Slot(pos) + format_.KeySize, number);
    StoreLE(Slot(pos) + format_.KeySize + 4, lower_count);
    UpdateKeyCompression(format_, header_.PageType, Count(), slots_.data(), pos, true, false,
                         size_);
  }
  void Delete(std::int32_t pos) {
    UpdateKeyCompression(format_, header_.PageType, Count(), slots_.data(), pos, false, false,
                         size_);
    slots_.erase(slots_.begin() + (pos - 1) * SlotSize(), slots_.begin() + pos * SlotSize());
    --header_.NumberOfKeys;
  }

  // The page body packed into BufferSize bytes.
  Bytes Pack(std::size_t buffer_size) const {
    Bytes body(buffer_size, 0xCC);
    TMORVATBoundedWriter writer(body.data(), body.size(), Raise());
    PackKeys(format_, header_, slots_.data(), writer);
    return body;
  }

 private:
  TMORVATPageKeyFormat format_;
  TMORVATPageHeader header_;
  Bytes slots_;
  std::int32_t size_ = 0;
};

struct Unpacked {
  Bytes slots;
  std::int32_t size;
};

// Unpacks a body of exactly its size, so that a read past it is caught.
Unpacked Unpack(const TMORVATPageKeyFormat& format, const TMORVATPageHeader& header,
                const Bytes& body) {
  const std::size_t size = UnpackedSize(format, header, body.size(), Raise());
  Unpacked result{Bytes(size, 0xEE), 0};
  TMORVATBoundedReader reader(body.data(), body.size(), Raise());
  result.size = UnpackKeys(format, header, reader, result.slots.data());
  return result;
}

TMORVATPageHeader LeafHeader(std::uint16_t keys, std::uint16_t compressed_size = 0) {
  return {.PageType = ptLeaf, .NumberOfKeys = keys, .CompressedSize = compressed_size};
}

Bytes Padded(Bytes bytes, std::size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

TEST(IndexPageTest, HeaderLayout) {
  const TMORVATPageHeader header{.PageType = ptRootLeaf,
                                 .NumberOfKeys = 0x0102,
                                 .LeftNumber = 0x03040506,
                                 .RightNumber = 0x0708090A,
                                 .CompressedSize = 0x0B0C};
  const std::array<std::uint8_t, PageHeaderSize> expected{3,    0x02, 0x01, 0x06, 0x05, 0x04, 0x03,
                                                          0x0A, 0x09, 0x08, 0x07, 0x0C, 0x0B};
  std::array<std::uint8_t, PageHeaderSize> bytes{};
  header.Store(bytes);
  EXPECT_EQ(bytes, expected);
  TMORVATPageHeader loaded;
  loaded.Load(expected);
  EXPECT_EQ(loaded, header);
}

// A unique index with duplicate-byte compression and 4-byte keys.
TEST(IndexPageTest, WorkedExample) {
  const TMORVATPageKeyFormat format{
      .KeySize = 4, .KeyUnique = true, .KeyCompressionType = icDuplicate};
  SlotPage page(format, ptLeaf);
  page.Insert(1, {0x41, 0x42, 0x43, 0x44}, 7);
  page.Insert(2, {0x41, 0x42, 0x43, 0x45}, 8);
  page.Insert(3, {0x41, 0x42, 0x44, 0x41}, 0x01020304);
  const Bytes packed = Concat({{0x00, 0x41, 0x42, 0x43, 0x44},
                               U32(7),
                               {0x03, 0x45},
                               U32(8),
                               {0x02, 0x44, 0x41},
                               U32(0x01020304)});
  ASSERT_EQ(packed.size(), 22u);
  EXPECT_EQ(page.Size(), 22);
  EXPECT_EQ(CalcCompressedSize(format, page.Slots().data(), 3), 22);
  EXPECT_EQ(page.Pack(40), Padded(packed, 40));  // the rest of the body zeroed

  const Unpacked unpacked = Unpack(format, LeafHeader(3, 22), Padded(packed, 40));
  EXPECT_EQ(unpacked.slots, page.Slots());
  EXPECT_EQ(unpacked.size, 22);

  // The first key's stored prefix count is not read.
  Bytes first_damaged = packed;
  first_damaged[0] = 0x03;
  EXPECT_EQ(Unpack(format, LeafHeader(3, 22), first_damaged).slots, page.Slots());
}

// Non-unique keys end in a 4-byte record ID that trailing compression keeps.
TEST(IndexPageTest, NonUniqueKeysKeepTheirTail) {
  struct Case {
    const char* name;
    TIndexCompression compression;
    std::vector<Bytes> keys;
    Bytes packed;  // the keys' packed bytes; record numbers 1, 2, ... follow each key
  };
  // Key size 9: a not-null byte, 4 value bytes, the record ID tail.
  const Case cases[] = {
      {"zeros before the tail are dropped with trailing-byte compression",
       icTrailing,
       {{0, 0, 0, 0, 0, 0, 0, 0, 7}},
       Concat({{5, 0, 0, 0, 7}, U32(1)})},
      {"a whole key when fewer than 5 bytes follow the prefix",
       icFull,
       {{1, 'A', 'B', 'C', 'D', 0, 0, 0, 1}, {1, 'A', 'B', 'C', 'D', 0, 0, 0, 2}},
       Concat({{0, 0, 1, 'A', 'B', 'C', 'D', 0, 0, 0, 1}, U32(1), {8, 0, 2}, U32(2)})},
      {"prefix, zeros and the tail",
       icFull,
       {{1, 'A', 'B', 'C', 'D', 0, 0, 0, 1}, {1, 'A', 0, 0, 0, 0, 0, 0, 3}},
       Concat({{0, 0, 1, 'A', 'B', 'C', 'D', 0, 0, 0, 1}, U32(1), {2, 3, 0, 0, 0, 3}, U32(2)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TMORVATPageKeyFormat format{.KeySize = 9, .KeyCompressionType = c.compression};
    SlotPage page(format, ptLeaf);
    for (std::size_t i = 0; i < c.keys.size(); ++i)
      page.Insert(static_cast<std::int32_t>(i + 1), c.keys[i], static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(page.Size(), static_cast<std::int32_t>(c.packed.size()));
    EXPECT_EQ(page.Pack(c.packed.size()), c.packed);
    EXPECT_EQ(Unpack(format, page.Header(), c.packed).slots, page.Slots());
  }
}

TEST(IndexPageTest, CountsAreCappedAt254) {
  for (bool unique : {true, false}) {
    const TMORVATPageKeyFormat format{
        .KeySize = 300, .KeyUnique = unique, .KeyCompressionType = icFull};
    SlotPage page(format, ptLeaf);
    Bytes key(300, 0);
    key[0] = 1;
    page.Insert(1, key, 1);
    key[299] = unique ? 0 : 9;  // a different record ID
    page.Insert(2, key, 2);
    Bytes zeros(300, 0);
    zeros[0] = 1;
    page.Insert(3, zeros, 3);
    EXPECT_EQ(page.Prefix(2), 254);
    EXPECT_EQ(page.Trailing(1), 254);
    EXPECT_EQ(Unpack(format, page.Header(), page.Pack(page.Size())).slots, page.Slots());
  }
}

TEST(IndexPageTest, MaximumKeys) {
  struct Case {
    std::uint16_t key_size;
    bool no_statistics;
    std::uint8_t type;
    std::int32_t expected;
  };
  // A 1,024-byte page leaves 1,011 bytes for keys.
  const Case cases[] = {
      {100, false, ptRoot, 9},      // 1011 div 108
      {100, false, ptInternal, 9},  //
      {100, false, ptLeaf, 9},      // 1011 div 104
      {200, false, ptInternal, 4},  // 1011 div 208
      {200, false, ptRootLeaf, 4},  // 1011 div 204
      {20, false, ptInternal, 36},  // 1011 div 28
      {20, true, ptInternal, 42},   // without statistics: 1011 div 24
      {20, false, ptLeaf, 42},      //
      {20, false, ptRaw, 42},       //
  };
  for (const Case& c : cases) {
    const TMORVATPageKeyFormat format{
        .KeySize = c.key_size, .KeyCompressionType = icFull, .NoKeyStatistics = c.no_statistics};
    EXPECT_EQ(MaximumKeys(format, c.type, 1011), c.expected)
        << c.key_size << " " << int(c.type) << " " << c.no_statistics;
  }
}

// Keys with runs shared with their neighbours and zeros before their end, so
// that every count is exercised.
Bytes RandomKey(std::mt19937& random, std::size_t key_size, bool unique) {
  Bytes key(key_size, 0);
  const std::size_t value_end = unique ? key_size : key_size - KeyTailSize;
  const std::size_t used = std::uniform_int_distribution<std::size_t>(0, value_end)(random);
  for (std::size_t i = 0; i < used; ++i)
    key[i] = std::uniform_int_distribution<int>(0, 2)(random) == 0 ? 0 : 'A' + i % 3;
  if (!unique) {
    for (std::size_t i = value_end; i < key_size; ++i)
      key[i] = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 3)(random));
  }
  return key;
}

// For every compression, unique and non-unique keys, and key sizes around
// the 5 bytes of the non-unique branch and above the count cap: random
// insertions and deletions keep the packed size equal to CalcCompressedSize,
// and packing then unpacking gives the slots back, in a body of exactly the
// packed size; one byte less raises.
TEST(IndexPageTest, PackThenUnpackGivesTheKeysBack) {
  std::mt19937 random(12);
  for (TIndexCompression compression : {icNone, icDuplicate, icTrailing, icFull}) {
    for (bool unique : {true, false}) {
      for (std::uint16_t key_size : {5, 6, 9, 20, 270}) {
        SCOPED_TRACE(testing::Message() << "compression " << int(compression) << " unique "
                                        << unique << " key size " << key_size);
        const TMORVATPageKeyFormat format{
            .KeySize = key_size, .KeyUnique = unique, .KeyCompressionType = compression};
        SlotPage page(format, ptLeaf);
        std::vector<Bytes> keys;  // sorted, as a leaf keeps them
        for (int step = 0; step < 300; ++step) {
          if (page.Count() > 0 && std::uniform_int_distribution<int>(0, 3)(random) == 0) {
            const auto pos = std::uniform_int_distribution<std::int32_t>(1, page.Count())(random);
            page.Delete(pos);
            keys.erase(keys.begin() + (pos - 1));
          } else {
            Bytes key = RandomKey(random, key_size, unique);
            const auto at = std::lower_bound(keys.begin(), keys.end(), key);
            const auto pos = static_cast<std::int32_t>(at - keys.begin()) + 1;
            keys.insert(at, key);
            page.Insert(pos, key, static_cast<std::uint32_t>(random()));
          }
          ASSERT_EQ(page.Size(), CalcCompressedSize(format, page.Slots().data(), page.Count()));
        }
        for (std::int32_t pos = 1; pos <= page.Count(); ++pos)
          ASSERT_EQ(page.Key(pos), keys[pos - 1]);

        const std::size_t packed_size =
            compression == icNone ? page.Count() * (key_size + 4u) : page.Size();
        if (packed_size == 0) continue;
        const Bytes body = page.Pack(packed_size);
        const Unpacked unpacked = Unpack(format, page.Header(), body);
        EXPECT_EQ(unpacked.slots, page.Slots());
        if (compression != icNone) {
          EXPECT_EQ(unpacked.size, page.Size());
        }
        EXPECT_THROW(page.Pack(packed_size - 1), PageDamaged);
      }
    }
  }
}

TEST(IndexPageTest, InternalAndRawPages) {
  const TMORVATPageKeyFormat format{.KeySize = 3, .KeyCompressionType = icFull};
  // Internal pages are never compressed; with statistics each key carries its
  // child and lower-key count. A stale CompressedSize is kept, not damage.
  SlotPage internal(format, ptRoot);
  internal.Insert(1, {1, 2, 3}, 10, 100);
  internal.Insert(2, {1, 2, 4}, 11, 0x01020304);
  EXPECT_EQ(internal.Size(), 0);
  const Bytes packed = Concat({{1, 2, 3}, U32(10), U32(100), {1, 2, 4}, U32(11), U32(0x01020304)});
  EXPECT_EQ(internal.Pack(packed.size()), packed);
  TMORVATPageHeader stale = internal.Header();
  stale.CompressedSize = 9999;
  const Unpacked unpacked = Unpack(format, stale, packed);
  EXPECT_EQ(unpacked.slots, internal.Slots());
  EXPECT_EQ(unpacked.size, 9999);

  TMORVATPageKeyFormat no_statistics = format;
  no_statistics.NoKeyStatistics = true;
  SlotPage lean(no_statistics, ptInternal);
  lean.Insert(1, {9, 9, 9}, 12);
  EXPECT_EQ(lean.Pack(7), Concat({{9, 9, 9}, U32(12)}));

  // A raw page's body is kept byte for byte, whatever its key count.
  Bytes raw(40);
  for (std::size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<std::uint8_t>(i * 7);
  const TMORVATPageHeader raw_header{.PageType = ptRaw, .NumberOfKeys = 999};
  const Unpacked raw_unpacked = Unpack(format, raw_header, raw);
  EXPECT_EQ(raw_unpacked.slots, raw);
  Bytes repacked(40);
  TMORVATBoundedWriter writer(repacked.data(), repacked.size(), Raise());
  PackKeys(format, raw_header, raw_unpacked.slots.data(), writer);
  EXPECT_EQ(repacked, raw);
}

// A compressed leaf's size is what its keys take, whatever the header says:
// a size stored too small would keep an overflowing page from being split.
TEST(IndexPageTest, CompressedSizeIsRecomputedOnUnpack) {
  const TMORVATPageKeyFormat format{
      .KeySize = 4, .KeyUnique = true, .KeyCompressionType = icDuplicate};
  const Bytes packed = Concat({{0, 1, 2, 3, 4}, U32(1), {2, 5, 6}, U32(2)});
  EXPECT_EQ(Unpack(format, LeafHeader(2, 1), packed).size, 16);
}

// Page bodies damaged on disk raise, and nothing is read past the body.
TEST(IndexPageTest, DamagedPagesRaise) {
  struct Case {
    const char* name;
    std::uint16_t key_size;
    bool unique;
    TIndexCompression compression;
    TMORVATPageHeader header;
    Bytes body;
  };
  const Case cases[] = {
      {"page type above 4", 4, true, icNone, {.PageType = 5}, Bytes(16)},
      {"more keys than the body holds", 4, true, icNone, LeafHeader(5), Bytes(39)},
      {"more internal keys than the body holds",
       4,
       true,
       icNone,
       {.PageType = ptInternal, .NumberOfKeys = 3},
       Bytes(35)},
      {"a packed key past the body", 4, true, icFull, LeafHeader(2),
       Concat({{0, 0, 1, 2, 3, 4}, U32(1), {0, 0, 1, 2}})},
      {"prefix above the key size", 4, true, icDuplicate, LeafHeader(2),
       Concat({{0, 1, 2, 3, 4}, U32(1), {5}, U32(2), Bytes(8)})},
      {"trailing count above the key size", 4, true, icTrailing, LeafHeader(1),
       Concat({{5}, U32(1), Bytes(8)})},
      {"prefix and trailing count above the key size", 4, true, icFull, LeafHeader(2),
       Concat({{0, 0, 1, 2, 3, 4}, U32(1), {2, 3}, U32(2), Bytes(8)})},
      {"non-unique trailing count into the tail", 9, false, icTrailing, LeafHeader(1),
       Concat({{6}, Bytes(3), U32(1), Bytes(8)})},
      {"non-unique prefix and trailing count into the tail", 9, false, icFull, LeafHeader(2),
       Concat({{0, 0, 1, 2, 3, 4, 5, 0, 0, 0, 1}, U32(1), {2, 4}, Bytes(3), U32(2), Bytes(8)})},
      {"non-unique trailing count where the key is kept whole", 9, false, icFull, LeafHeader(2),
       Concat({{0, 0, 1, 2, 3, 4, 5, 0, 0, 0, 1}, U32(1), {6, 1}, Bytes(2), U32(2), Bytes(8)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TMORVATPageKeyFormat format{
        .KeySize = c.key_size, .KeyUnique = c.unique, .KeyCompressionType = c.compression};
    EXPECT_THROW(Unpack(format, c.header, c.body), PageDamaged);
  }
}

// Slots whose counts do not fit their key are never packed.
TEST(IndexPageTest, PackingRefusesCountsThatDoNotFit) {
  const TMORVATPageKeyFormat format{.KeySize = 9, .KeyUnique = false, .KeyCompressionType = icFull};
  SlotPage page(format, ptLeaf);
  page.Insert(1, {1, 2, 3, 4, 5, 0, 0, 0, 1}, 1);
  page.Insert(2, {1, 2, 3, 0, 0, 0, 0, 0, 2}, 2);
  Bytes slots = page.Slots();
  slots[TKeySlot::SlotSize(9) + TKeySlot::TrailingOffset(9)] = 3;  // 3 + 4 > 9 - 3
  Bytes body(64);
  TMORVATBoundedWriter writer(body.data(), body.size(), Raise());
  EXPECT_THROW(PackKeys(format, page.Header(), slots.data(), writer), PageDamaged);
}

}  // namespace
}  // namespace morvat
