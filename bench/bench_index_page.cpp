// Index pages: packing a full 16 KB leaf of 20-byte non-unique keys for its
// write and unpacking it after a read, with full key compression beside no
// compression. A compressed page holds more keys, so both the time per page
// and the time per key are reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/key_encoding.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_page.h"

namespace {

using morvat::TKeySlot;

constexpr std::size_t kKeySize = 20;  // string(10) + integer + record ID tail
constexpr std::int32_t kPageSize = 16384;
constexpr std::size_t kBufferSize = kPageSize - morvat::PageHeaderSize;
constexpr morvat::TMORVATFieldDefinition kNameField{.DataType = morvat::dtString, .DataSize = 10};
constexpr morvat::TMORVATFieldDefinition kNumberField{.DataType = morvat::dtInteger, .DataSize = 4};

// Sorted keys of records with a short name and a number, as an index on
// (name, number) holds them.
std::vector<std::array<std::uint8_t, kKeySize>> MakeSortedKeys(std::size_t count) {
  std::mt19937 random(42);
  std::vector<std::array<std::uint8_t, kKeySize>> keys(count);
  for (std::size_t i = 0; i < count; ++i) {
    char name[10] = {};
    const std::size_t length = 3 + random() % 6;
    for (std::size_t c = 0; c < length; ++c)
      name[c] = "ABCDE"[random() % 5];
    std::uint8_t number[4];
    morvat::StoreLE<std::uint32_t>(number, random() % 1000);
    std::uint8_t* key = keys[i].data();
    std::memset(key, 0, kKeySize);
    key[0] = 1;
    morvat::EncodeKeyField(kNameField, name, key, 0, false);
    key[11] = 1;
    morvat::EncodeKeyField(kNumberField, number, key + 11, 0, false);
    morvat::IntegerToKey(static_cast<std::int32_t>(i + 1), key + 16);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

struct FullPage {
  morvat::TMORVATPageKeyFormat format;
  morvat::TMORVATPageHeader header;
  std::vector<std::uint8_t> slots;
  std::vector<std::uint8_t> body;
};

// A leaf filled with keys, in order, while their packed size fits the page.
FullPage MakeFullPage(morvat::TIndexCompression compression) {
  FullPage page;
  page.format = {.KeySize = kKeySize, .KeyUnique = false, .KeyCompressionType = compression};
  page.header.PageType = morvat::ptLeaf;
  const auto keys = MakeSortedKeys(8192);
  const std::size_t slot_size = TKeySlot::SlotSize(kKeySize);
  std::int32_t size = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::int32_t count = page.header.NumberOfKeys + 1;
    page.slots.resize(static_cast<std::size_t>(count) * slot_size);
    std::uint8_t* slot = page.slots.data() + (count - 1) * slot_size;
    std::memcpy(slot, keys[i].data(), kKeySize);
    morvat::StoreLE<std::uint32_t>(slot + kKeySize, static_cast<std::uint32_t>(i + 1));
    std::int32_t grown = size;
    morvat::UpdateKeyCompression(page.format, morvat::ptLeaf, count, page.slots.data(), count, true,
                                 false, grown);
    const std::size_t packed =
        compression == morvat::icNone ? count * (kKeySize + 4) : static_cast<std::size_t>(grown);
    if (packed > kBufferSize) {
      page.slots.resize(page.slots.size() - slot_size);
      break;
    }
    size = grown;
    page.header.NumberOfKeys = static_cast<std::uint16_t>(count);
  }
  page.header.CompressedSize = static_cast<std::uint16_t>(size);
  page.body.resize(kBufferSize);
  morvat::TMORVATBoundedWriter writer(page.body.data(), page.body.size(),
                                      morvat::TMORVATDamageHandler([] { std::abort(); }));
  morvat::PackKeys(page.format, page.header, page.slots.data(), writer);
  return page;
}

void Report(benchmark::State& state, const FullPage& page) {
  state.counters["keys"] = page.header.NumberOfKeys;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * page.header.NumberOfKeys);
}

void BM_PackPage(benchmark::State& state) {
  const FullPage page = MakeFullPage(static_cast<morvat::TIndexCompression>(state.range(0)));
  std::vector<std::uint8_t> body(kBufferSize);
  for (auto _ : state) {
    morvat::TMORVATBoundedWriter writer(body.data(), body.size(),
                                        morvat::TMORVATDamageHandler([] { std::abort(); }));
    morvat::PackKeys(page.format, page.header, page.slots.data(), writer);
    benchmark::DoNotOptimize(body.data());
    benchmark::ClobberMemory();
  }
  Report(state, page);
}
BENCHMARK(BM_PackPage)->ArgName("compression")->Arg(morvat::icNone)->Arg(morvat::icFull);

void BM_UnpackPage(benchmark::State& state) {
  const FullPage page = MakeFullPage(static_cast<morvat::TIndexCompression>(state.range(0)));
  std::vector<std::uint8_t> slots(page.slots.size());
  for (auto _ : state) {
    morvat::TMORVATBoundedReader reader(page.body.data(), page.body.size(),
                                        morvat::TMORVATDamageHandler([] { std::abort(); }));
    benchmark::DoNotOptimize(morvat::UnpackKeys(page.format, page.header, reader, slots.data()));
    benchmark::ClobberMemory();
  }
  if (slots != page.slots) state.SkipWithError("the page did not come back");
  Report(state, page);
}
BENCHMARK(BM_UnpackPage)->ArgName("compression")->Arg(morvat::icNone)->Arg(morvat::icFull);

// A page written and read back: the work of the compression at a write and
// the read after it.
void BM_PackAndUnpackPage(benchmark::State& state) {
  const FullPage page = MakeFullPage(static_cast<morvat::TIndexCompression>(state.range(0)));
  std::vector<std::uint8_t> body(kBufferSize);
  std::vector<std::uint8_t> slots(page.slots.size());
  for (auto _ : state) {
    morvat::TMORVATBoundedWriter writer(body.data(), body.size(),
                                        morvat::TMORVATDamageHandler([] { std::abort(); }));
    morvat::PackKeys(page.format, page.header, page.slots.data(), writer);
    morvat::TMORVATBoundedReader reader(body.data(), body.size(),
                                        morvat::TMORVATDamageHandler([] { std::abort(); }));
    benchmark::DoNotOptimize(morvat::UnpackKeys(page.format, page.header, reader, slots.data()));
    benchmark::ClobberMemory();
  }
  if (slots != page.slots) state.SkipWithError("the page did not come back");
  Report(state, page);
}
BENCHMARK(BM_PackAndUnpackPage)->ArgName("compression")->Arg(morvat::icNone)->Arg(morvat::icFull);

// The B-tree's work on a cached leaf: keys inserted one at a time in key
// order until the 16 KB page is full, each with its compression counts kept.
void BM_InsertKeys(benchmark::State& state) {
  const auto keys = MakeSortedKeys(4096);
  morvat::TMORVATIndexFile file(nullptr);
  file.SetIndexPageSize(kPageSize);
  morvat::TMORVATIndexDefinition definition;
  definition.KeySize = kKeySize;
  definition.KeyCompressionType = morvat::icFull;
  file.SetIndexDefinition(1, definition);
  std::int64_t inserted = 0;
  for (auto _ : state) {
    morvat::TMORVATPage page(file);
    page.Initialize(1);
    page.SetPageType(morvat::ptLeaf);
    for (std::size_t i = 0; i < keys.size() && !page.PageDataOverflowed(); ++i) {
      // Every other key in front of the last one, the others at the end.
      std::int32_t at = i % 2 == 0 ? page.NumberOfKeys() : std::max(page.NumberOfKeys() - 1, 0);
      page.InsertKey(keys[i].data(), at);
      page.SetRecordNumber(at, static_cast<std::uint32_t>(i + 1));
      page.UpdateKeyCompression(at, true, false);
      ++inserted;
    }
    benchmark::DoNotOptimize(page.CompressedSize());
  }
  state.SetItemsProcessed(inserted);
}
BENCHMARK(BM_InsertKeys);

}  // namespace
