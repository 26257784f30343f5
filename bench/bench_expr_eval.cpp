// Links: morvat_expr
// A prepared filter of three comparisons (an integer, a float and a short
// string, locale 0) evaluated over 1,000,000 records, side by side with a
// hand-written C++ predicate over the same values. BM_FilterRatio runs both
// in the same run and reports the evaluator's time per record as a multiple
// of the predicate's; it fails when the evaluator allocates on the heap while
// it evaluates the records, or when the two disagree on a record. At the end
// the ratio of BM_FilterEvaluator over BM_FilterHandWritten is printed too.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_times.h"
#include "engine/base/byte_order.h"
#include "engine/base/error_codes.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/expr/expr_parser.h"
#include "engine/expr/expr_tree.h"
#include "engine/expr/expr_verifier.h"
#include "engine/expr/filter_preparation.h"
#include "engine/storage/engine_manager.h"
#include "testing/allocation_counter.h"

namespace {

constexpr std::size_t kRecords = 1000000;
constexpr const char* kFilter = "Qty > 500 AND Price < 2.5 AND Code = 'abc'";

const TBenchRatios Ratios("the hand-written predicate's",
                          {{"FilterEvaluator", "FilterHandWritten"}});

struct TRecord {
  std::int32_t Qty;
  double Price;
  char Code[12];
};

// The same records in every run: quantities 0..999, prices 0..5, codes from
// a few short texts.
const std::vector<TRecord>& Records() {
  static const std::vector<TRecord> records = [] {
    std::vector<TRecord> result(kRecords);
    std::uint64_t state = 12345;
    const auto next = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<std::uint32_t>(state >> 33);
    };
    static const char* const codes[] = {"abc", "abd", "xyz", "ab", "abcd", "abc"};
    for (TRecord& record : result) {
      record.Qty = static_cast<std::int32_t>(next() % 1000);
      record.Price = (next() % 5000) / 1000.0;
      std::strncpy(record.Code, codes[next() % 6], sizeof record.Code);
    }
    return result;
  }();
  return records;
}

bool HandWritten(const TRecord& Record) {
  return Record.Qty > 500 && Record.Price < 2.5 && std::strcmp(Record.Code, "abc") == 0;
}

void EnsureEngine() {
  static const bool ready = [] {
    morvat::CreateEngineManager().Initialize("morvat.lck");
    return true;
  }();
  (void)ready;
}

// The cursor's part: the columns' values of the record passed.
void ReadField(const void* RecordData, morvat::TMORVATExprToken& Token) {
  const auto& record = *static_cast<const TRecord*>(RecordData);
  switch (Token.FieldNumber()) {
    case 1:
      morvat::StoreLE<std::int32_t>(Token.Value(), record.Qty);
      break;
    case 2:
      morvat::StoreLE<double>(Token.Value(), record.Price);
      break;
    default: {
      const std::size_t length = strnlen(record.Code, sizeof record.Code - 1);
      std::memcpy(Token.Value(), record.Code, length);
      Token.Value()[length] = 0;
      Token.SetDataSize(static_cast<std::int32_t>(length) + 1);
      break;
    }
  }
  Token.SetIsNull(false);
}

// The filter as a cursor makes it: parsed, checked and prepared.
morvat::TMORVATExprToken* PrepareFilter(const morvat::TMORVATEvaluateFieldEvent& Reader) {
  using namespace morvat;
  TMORVATExprParser parser(nullptr);
  parser.SetErrorCode(ErrFilterError);
  parser.SetErrorContext("filter expression");
  parser.SetExpression(kFilter);
  parser.NextToken();
  TMORVATExprToken* parsed = parser.ParseCompleteExpression({pmAllowExtPredicates});
  TMORVATExprVerifier verifier;
  verifier.SetErrorCode(ErrFilterError);
  verifier.SetErrorContext("filter expression");
  verifier.SetOnVerifyField([](TMORVATExprToken& Token) {
    const std::string& name = Token.FieldName();
    if (name == "Qty") {
      Token.SetDataType(dtInteger);
      Token.SetDataSize(4);
      Token.SetFieldNumber(1);
    } else if (name == "Price") {
      Token.SetDataType(dtFloat);
      Token.SetDataSize(8);
      Token.SetFieldNumber(2);
    } else {
      Token.SetDataType(dtString);
      Token.SetDataSize(12);
      Token.SetFieldNumber(3);
    }
    return true;
  });
  verifier.VerifyExpression(parsed, true, true, false);
  TMORVATExprToken* prepared = PrepareFilterTree(parsed, 0, false, false, Reader);
  FreeExprTree(parsed);
  return prepared;
}

std::size_t CountWithEvaluator(morvat::TMORVATExprToken* Filter,
                               const morvat::TMORVATEvaluateFieldEvent& Reader) {
  std::size_t passed = 0;
  for (const TRecord& record : Records()) {
    morvat::EvaluateExprTree(Filter, &record, 0, Reader);
    passed += morvat::LoadLE<std::uint16_t>(Filter->Value()) != 0;
  }
  return passed;
}

std::size_t CountHandWritten() {
  std::size_t passed = 0;
  for (const TRecord& record : Records()) {
    benchmark::DoNotOptimize(&record);
    passed += HandWritten(record);
  }
  return passed;
}

void BM_FilterEvaluator(benchmark::State& state) {
  EnsureEngine();
  const morvat::TMORVATEvaluateFieldEvent reader = ReadField;
  morvat::TMORVATExprToken* filter = PrepareFilter(reader);
  Records();
  TimeLaps(state, "FilterEvaluator", kRecords,
           [&] { benchmark::DoNotOptimize(CountWithEvaluator(filter, reader)); });
  morvat::FreeExprTree(filter);
}
BENCHMARK(BM_FilterEvaluator)->Unit(benchmark::kMillisecond);

void BM_FilterHandWritten(benchmark::State& state) {
  Records();
  TimeLaps(state, "FilterHandWritten", kRecords,
           [] { benchmark::DoNotOptimize(CountHandWritten()); });
}
BENCHMARK(BM_FilterHandWritten)->Unit(benchmark::kMillisecond);

// Both in one run: the ratio, the records that passed, and the allocations
// made while the evaluator ran.
void BM_FilterRatio(benchmark::State& state) {
  EnsureEngine();
  const morvat::TMORVATEvaluateFieldEvent reader = ReadField;
  morvat::TMORVATExprToken* filter = PrepareFilter(reader);
  Records();
  using TClock = std::chrono::steady_clock;
  double evaluatorSeconds = 0;
  double handSeconds = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto start = TClock::now();
    const std::uint64_t allocationsBefore = mtest::ThreadAllocations();
    const std::size_t byEvaluator = CountWithEvaluator(filter, reader);
    allocations += mtest::ThreadAllocations() - allocationsBefore;
    const auto middle = TClock::now();
    const std::size_t byHand = CountHandWritten();
    const auto end = TClock::now();
    evaluatorSeconds += std::chrono::duration<double>(middle - start).count();
    handSeconds += std::chrono::duration<double>(end - middle).count();
    if (byEvaluator != byHand) {
      state.SkipWithError("the evaluator and the predicate disagree");
      break;
    }
    state.counters["passed"] = static_cast<double>(byHand);
  }
  if (allocations != 0) state.SkipWithError("the evaluator allocated while it evaluated");
  const double records = static_cast<double>(state.iterations()) * kRecords;
  state.counters["evaluator_ns"] = evaluatorSeconds / records * 1e9;
  state.counters["handwritten_ns"] = handSeconds / records * 1e9;
  state.counters["ratio"] = evaluatorSeconds / handSeconds;
  state.counters["allocations"] = static_cast<double>(allocations);
  morvat::FreeExprTree(filter);
}
BENCHMARK(BM_FilterRatio)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
