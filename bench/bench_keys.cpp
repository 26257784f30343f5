// Index keys: comparing 20-byte keys byte-wise (memcmp, as the key order
// needs) beside counting their common prefix for page compression, and the
// cost of building such a key from a record's field values.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/base/key_encoding.h"

namespace {

// Makes 4096 pseudo-random records, packs each into a key and times three loops over them.
// MakeRecords feeds BuildKey, and MakeSortedKeys joins the sorted results into one flat buffer,
// where key i starts at i * kKeySize. Both comparison loops walk that buffer by neighbouring
// pairs, 4095 per pass, while the building loop takes the records directly. Setup stays outside
// the timed loops, and items are pairs or keys built.
constexpr std::size_t kKeySize = 20;  // string(10) + integer + record ID tail
constexpr std::size_t kKeyCount = 4096;
constexpr morvat::TMORVATFieldDefinition kNameField{.DataType = morvat::dtString, .DataSize = 10};
constexpr morvat::TMORVATFieldDefinition kNumberField{.DataType = morvat::dtInteger, .DataSize = 4};

struct Record {
  char name[10];
  std::uint8_t number[4];
  std::int32_t id;
};

// The generator's seed is fixed, so each call returns the same records. Ids run from 1 to 4096,
// which keeps records with equal name and number apart.
std::vector<Record> MakeRecords() {
  std::mt19937 random(42);
  std::vector<Record> records(kKeyCount);
  for (std::size_t i = 0; i < records.size(); ++i) {
    Record& r = records[i];
    std::memset(r.name, 0, sizeof r.name);
    // Gives 3 to 8 letters, so at least two of the ten name bytes stay zero.
    const std::size_t length = 3 + random() % 6;
    for (std::size_t c = 0; c < length; ++c)
      r.name[c] = "ABCDE"[random() % 5];
    const std::uint32_t number = random() % 1000;
    std::memcpy(r.number, &number, 4);
    r.id = static_cast<std::int32_t>(i + 1);
  }
  return records;
}

// Layout: byte 0 set to 1, name in 1-10, byte 11 set to 1, number in 12-15, id in 16-19. The
// buffer is cleared first because BM_BuildKey20 reuses one for all records.
void BuildKey(const Record& r, std::uint8_t* key) {
  std::memset(key, 0, kKeySize);
  key[0] = 1;
  morvat::EncodeKeyField(kNameField, r.name, key, 0, false);
  key[11] = 1;
  morvat::EncodeKeyField(kNumberField, r.number, key + 11, 0, false);
  morvat::IntegerToKey(r.id, key + 16);
}

// Keys in index order, so that neighbours share prefixes as on a page.
std::vector<std::uint8_t> MakeSortedKeys() {
  const std::vector<Record> records = MakeRecords();
  std::vector<std::array<std::uint8_t, kKeySize>> keys(records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    BuildKey(records[i], keys[i].data());
  // std::array compares its unsigned bytes from the first on, the same order memcmp gives.
  std::sort(keys.begin(), keys.end());
  std::vector<std::uint8_t> flat;
  for (const auto& key : keys)
    flat.insert(flat.end(), key.begin(), key.end());
  return flat;
}

void BM_CompareKeys20_Memcmp(benchmark::State& state) {
  const std::vector<std::uint8_t> keys = MakeSortedKeys();
  // Must not exceed kKeySize: at the last pair a longer length could read past the end of the
  // buffer.
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    int sum = 0;
    for (std::size_t i = 0; i + 1 < kKeyCount; ++i)
      sum += std::memcmp(&keys[i * kKeySize], &keys[(i + 1) * kKeySize], length) < 0;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kKeyCount - 1)));
}
BENCHMARK(BM_CompareKeys20_Memcmp)->Arg(kKeySize);

void BM_CountCommonPrefix20(benchmark::State& state) {
  const std::vector<std::uint8_t> keys = MakeSortedKeys();
  const int length = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int sum = 0;
    for (std::size_t i = 0; i + 1 < kKeyCount; ++i)
      sum += morvat::CountCommonPrefix(&keys[i * kKeySize], &keys[(i + 1) * kKeySize], length);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kKeyCount - 1)));
}
BENCHMARK(BM_CountCommonPrefix20)->Arg(kKeySize);

void BM_BuildKey20(benchmark::State& state) {
  const std::vector<Record> records = MakeRecords();
  std::uint8_t key[kKeySize];
  for (auto _ : state) {
    for (const Record& r : records) {
      BuildKey(r, key);
      benchmark::DoNotOptimize(key);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeyCount));
}
BENCHMARK(BM_BuildKey20);

}  // namespace
