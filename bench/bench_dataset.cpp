// Links: morvat_testing_dataset morvat_dataset
// A scan of 1,000,000 records of the in-memory test dataset (an integer, a
// string of 20, a float, a date and a currency amount), Next to the end,
// reading the five fields through field objects taken once: with the
// dataset's own window of one buffer, and with a data link of 20 buffers
// while the controls are disabled. Beside them, a loop over the test
// dataset's store doing the same conversions (the string into a UTF-16
// string, the day number into a TDateTime, the float into a currency value).
// Each iteration is one whole scan; items are records.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_times.h"
#include "platform/dataset/data_source.h"
#include "platform/dataset/dataset.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/numbers.h"
#include "platform/rtl/unicode_text.h"
#include "testing/dataset/memory_dataset.h"

namespace {

using namespace dataset;

constexpr int RecordCount = 1'000'000;

const TBenchRatios Ratios("the store loop's",
                          {{"DataSet", "StoreLoop"}, {"DataSetLink20Disabled", "StoreLoop"}});

std::shared_ptr<mtest::TMemoryStore> Store() {
  static const std::shared_ptr<mtest::TMemoryStore> store = [] {
    auto s = std::make_shared<mtest::TMemoryStore>(std::vector<mtest::TMemoryColumn>{
        {u"Id", ftInteger},
        {u"Name", ftString, 20},
        {u"Amount", ftFloat},
        {u"Day", ftDate},
        {u"Money", ftCurrency},
    });
    const rtl::TDateTime first = rtl::EncodeDate(2000, 1, 1);
    for (int i = 0; i < RecordCount; ++i) {
      std::u16string name = u"Kunde nummer ";
      name += rtl::AnsiToWide(rtl::IntToStr(i));
      s->AppendRow({Variant(i), Variant(name), Variant(i * 0.25),
                    Variant::FromDate(first + i % 9000), Variant(i * 1.5)});
    }
    return s;
  }();
  return store;
}

void Note(benchmark::State& State, const char* Name, const TBenchLaps& Laps) {
  BenchTimes().Note(State, Name, Laps, RecordCount);
  const auto iterations = std::max<benchmark::IterationCount>(State.iterations(), 1);
  State.counters["ns/record"] = Laps.Total() / static_cast<double>(iterations) * 1e9 / RecordCount;
}

// What each side adds up, so that nothing is optimised away.
struct TSum {
  std::int64_t Value = 0;
  void Add(std::int32_t Id, const std::u16string& Name, double Amount, rtl::TDateTime Day,
           rtl::Currency Money) {
    Value += Id + static_cast<std::int64_t>(Name.size()) + Name[0] +
             static_cast<std::int64_t>(Amount) + static_cast<std::int64_t>(Day) + Money;
  }
};

void ScanDataSet(benchmark::State& State, const char* Name, bool WithLink) {
  TComponent owner(nullptr);
  auto* ds = new mtest::TMemoryDataSet(&owner, Store());
  TDataSource source(nullptr);
  TDataLink link;
  if (WithLink) {
    link.SetBufferCount(20);
    link.SetDataSource(&source);
    source.SetDataSet(ds);
  }
  ds->Open();
  if (WithLink) ds->DisableControls();
  TField* id = ds->FieldByName(u"Id");
  TField* name = ds->FieldByName(u"Name");
  TField* amount = ds->FieldByName(u"Amount");
  TField* day = ds->FieldByName(u"Day");
  TField* money = ds->FieldByName(u"Money");
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    TSum sum;
    int count = 0;
    for (ds->First(); !ds->Eof(); ds->Next()) {
      sum.Add(id->AsInteger(), name->AsString(), amount->AsFloat(), day->AsDateTime(),
              money->AsCurrency());
      ++count;
    }
    laps.Add(SecondsSince(start));
    if (count != RecordCount) State.SkipWithError("records missing");
    benchmark::DoNotOptimize(sum.Value);
  }
  if (WithLink) ds->EnableControls();
  Note(State, Name, laps);
}

void BM_DataSet(benchmark::State& State) {
  ScanDataSet(State, "DataSet", false);
}
BENCHMARK(BM_DataSet)->Unit(benchmark::kMillisecond);

void BM_DataSetLink20Disabled(benchmark::State& State) {
  ScanDataSet(State, "DataSetLink20Disabled", true);
}
BENCHMARK(BM_DataSetLink20Disabled)->Unit(benchmark::kMillisecond);

// The same values read straight from the store's records.
void BM_StoreLoop(benchmark::State& State) {
  const mtest::TMemoryStore& store = *Store();
  const int id = store.Offset(0);
  const int name = store.Offset(1);
  const int amount = store.Offset(2);
  const int day = store.Offset(3);
  const int money = store.Offset(4);
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    TSum sum;
    for (int i = 0; i < store.Count(); ++i) {
      const std::uint8_t* record = store.Record(i);
      std::int32_t idValue = 0;
      if (record[id] != 0) std::memcpy(&idValue, record + id + 1, sizeof idValue);
      char16_t text[21] = {};
      std::size_t length = 0;
      if (record[name] != 0) {
        std::memcpy(text, record + name + 1, sizeof text);
        while (length < 20 && text[length] != u'\0')
          ++length;
      }
      const std::u16string nameValue(text, length);
      double amountValue = 0;
      if (record[amount] != 0) std::memcpy(&amountValue, record + amount + 1, sizeof amountValue);
      std::int32_t dayNumber = 0;
      if (record[day] != 0) std::memcpy(&dayNumber, record + day + 1, sizeof dayNumber);
      const rtl::TDateTime dayValue = static_cast<double>(dayNumber) - rtl::DateDelta;
      double moneyFloat = 0;
      if (record[money] != 0) std::memcpy(&moneyFloat, record + money + 1, sizeof moneyFloat);
      const auto moneyValue =
          static_cast<rtl::Currency>(std::nearbyint(moneyFloat * rtl::CurrencyScale));
      sum.Add(idValue, nameValue, amountValue, dayValue, moneyValue);
    }
    laps.Add(SecondsSince(start));
    benchmark::DoNotOptimize(sum.Value);
  }
  Note(State, "StoreLoop", laps);
}
BENCHMARK(BM_StoreLoop)->Unit(benchmark::kMillisecond);

}  // namespace
