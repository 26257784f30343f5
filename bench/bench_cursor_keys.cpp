// Links: morvat_cursor
// Keys of a cursor's active index: comparing keys of a one-field ascending
// string index under locale 0 beside memcmp of the same keys, and building a
// key of ten fields of mixed types from a record buffer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_record_owner.h"
#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/cursor/key_builder.h"
#include "engine/cursor/record_layout.h"
#include "engine/storage/data_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/index_file.h"

namespace {

using namespace morvat;

// Times two pieces of key work in memory, with no table opened: comparing neighbouring sorted
// keys, and building one key from a record. TBenchTable stands in for a table and supplies the
// field and index definitions. A layout is opened on those fields, and the key builder then loads
// its definition from the index and the layout, so fields must be complete before Open, and Open
// must precede LoadKeyDefinition. After that PutField fills a record and GetKeyValues turns it
// into a key.
constexpr std::size_t kKeyCount = 4096;

class TBenchTable : public TBenchRecordOwner {
 public:
  // The reference points into Fields and is good only until the next Add, which may move the
  // vector's elements.
  TMORVATFieldDefinition& Add(TMORVATDataType DataType, std::uint16_t Length = 0) {
    TMORVATFieldDefinition field;
    field.FieldNum = static_cast<std::int16_t>(Fields.size() + 1);
    field.FieldName = "F" + std::to_string(Fields.size() + 1);
    field.DataType = DataType;
    field.Length = Length;
    SetFieldDataSize(field);
    // Each field takes one byte more than its data, so after a field with 4 bytes of data the next
    // starts 5 further on. This relies on DataSize having been set for the field before.
    field.Offset = static_cast<std::uint16_t>(
        Fields.empty() ? RecordHeaderSize : Fields.back().Offset + 1 + Fields.back().DataSize);
    Fields.push_back(field);
    return Fields.back();
  }
  std::int32_t RecordLength() const {
    return static_cast<std::int32_t>(RequiredRecordLength(Fields));
  }
  // The key takes the first FieldCount fields in the order they were added; FieldCount may not
  // exceed the number of fields.
  TMORVATIndexDefinition Index(std::int16_t FieldCount) const {
    TMORVATIndexDefinition index;
    index.KeyUnique = true;
    index.KeyFieldCount = static_cast<std::uint8_t>(FieldCount);
    for (std::int16_t i = 0; i < FieldCount; ++i)
      index.KeyFields[i] = static_cast<std::int16_t>(i + 1);
    // Computed last, since it reads the field count and numbers set above. Field numbers start at
    // 1, the vector at 0.
    index.KeySize = static_cast<std::uint16_t>(
        CalcKeyFieldsSize(index, [this](std::int16_t n) { return &Fields[n - 1]; }));
    return index;
  }

  std::vector<TMORVATFieldDefinition> Fields;
};

// The engine manager that the layout asks for the locale's character map.
void EnsureEngine() {
  // The static's initialiser runs once, however many benchmarks call this.
  static const bool created = [] {
    CreateEngineManager().Initialize("morvat.lck");
    return true;
  }();
  (void)created;
}

// Keys of a 20-byte string index (a not-null byte and 19 bytes of text), in
// index order so that neighbours share prefixes as on a page.
struct TStringKeys {
  TBenchTable Table;
  // Bound to Table, which must be declared before it.
  TMORVATRecordLayout Layout{Table};
  TMORVATKeyBuilder Keys;
  std::vector<std::uint8_t> Flat;

  TStringKeys() {
    EnsureEngine();
    Table.Add(dtString, 18);
    Layout.Open(Table.Fields, Table.RecordLength(), 0);
    Keys.LoadKeyDefinition(1, Table.Index(1), Layout);
    // The fixed seed gives both comparison benchmarks identical keys, though each builds its own
    // set.
    std::mt19937 random(42);
    std::vector<std::uint8_t> record(Layout.RecordSize());
    std::vector<std::array<std::uint8_t, 20>> keys(kKeyCount);
    for (auto& key : keys) {
      char text[19] = {};
      // Gives 6 to 17 characters, so the zeroed text always keeps a terminator.
      const std::size_t length = 6 + random() % 12;
      for (std::size_t c = 0; c < length; ++c)
        text[c] = "ABCDE"[random() % 5];
      Layout.PutField(1, record.data(), text);
      Keys.GetKeyValues(record.data(), key.data());
    }
    // Arrays of unsigned bytes sort in the same order as memcmp.
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys)
      Flat.insert(Flat.end(), key.begin(), key.end());
  }
};

void BM_CompareStringKey20_Memcmp(benchmark::State& state) {
  // Static, because the library may call the function several times while it settles the iteration
  // count.
  static TStringKeys keys;
  const std::uint8_t* flat = keys.Flat.data();
  for (auto _ : state) {
    int sum = 0;
    for (std::size_t i = 0; i + 1 < kKeyCount; ++i) {
      const int result = std::memcmp(flat + i * 20, flat + (i + 1) * 20, 20);
      // memcmp promises only a sign, so the result is cut to -1, 0 or 1 before adding.
      sum += (result > 0) - (result < 0);
    }
    benchmark::DoNotOptimize(sum);
  }
  // 4096 keys make 4095 neighbouring pairs.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kKeyCount - 1)));
}
BENCHMARK(BM_CompareStringKey20_Memcmp);

void BM_CompareStringKey20_CompareKeys(benchmark::State& state) {
  static TStringKeys keys;
  const std::uint8_t* flat = keys.Flat.data();
  for (auto _ : state) {
    int sum = 0;
    for (std::size_t i = 0; i + 1 < kKeyCount; ++i)
      sum += keys.Keys.CompareKeys(flat + i * 20, flat + (i + 1) * 20, 20);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kKeyCount - 1)));
}
BENCHMARK(BM_CompareStringKey20_CompareKeys);

// Ten fields: integer, string(10), date, float, smallint, boolean, BCD,
// largeint, timestamp, word.
void BM_BuildKey10MixedFields(benchmark::State& state) {
  EnsureEngine();
  TBenchTable table;
  table.Add(dtInteger);
  table.Add(dtString, 10);
  table.Add(dtDate);
  table.Add(dtFloat);
  table.Add(dtSmallInt);
  table.Add(dtBoolean);
  // Set before the layout is opened on the fields.
  table.Add(dtBCD).DataDecimals = 2;
  table.Add(dtLargeInt);
  table.Add(dtTimestamp);
  table.Add(dtWord);
  TMORVATRecordLayout layout{table};
  layout.Open(table.Fields, table.RecordLength(), 0);
  TMORVATKeyBuilder keys;
  keys.LoadKeyDefinition(1, table.Index(10), layout);

  std::vector<std::uint8_t> record(layout.RecordSize());
  // PutField gets only an address, so the value's type must match the field's stored form; hence
  // the explicit integer types in the calls.
  const auto put = [&](std::int32_t field, auto value) {
    layout.PutField(field, record.data(), &value);
  };
  put(1, std::int32_t{4711});
  layout.PutField(2, record.data(), "Hansen");
  put(3, std::int32_t{738900});
  put(4, 1234.5);
  put(5, std::int16_t{-12});
  put(6, std::uint16_t{1});
  std::array<std::uint8_t, BcdSize> bcd{};
  // The 2 repeats the DataDecimals given to field 7.
  CurrencyToBcd(2, bcd.data(), 12345600);
  layout.PutField(7, record.data(), bcd.data());
  put(8, std::int64_t{5000000000});
  // Days turned into milliseconds, plus 12:34:56.789 as milliseconds of the day; the sum is a
  // whole number small enough for a double to hold exactly.
  put(9, 738900.0 * 86400000 + 45296789);
  put(10, std::uint16_t{65535});

  std::array<std::uint8_t, MaxKeyBufferSize> key{};
  for (auto _ : state) {
    keys.GetKeyValues(record.data(), key.data());
    benchmark::DoNotOptimize(key.data());
    // Makes the compiler treat the key and record as touched, so that every iteration really
    // builds the key again.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BuildKey10MixedFields);

}  // namespace
