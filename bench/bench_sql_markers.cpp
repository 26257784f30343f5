// Links: morvat_components
// Named parameter markers (":p0", ":p1", ...) in one statement, set as a
// query component's SQL: a statement of 100,000 markers set and prepared,
// which refuses it ("Maximum number of parameters (1024) exceeded"), beside
// a statement of 1,000 markers set, whose markers are scanned into its
// parameters. The refusal of 100,000 takes no longer than the scan of
// 1,000: the scan is linear and stops at the limit.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench/bench_components_folder.h"
#include "bench/bench_times.h"
#include "engine/components/query_component.h"
#include "platform/rtl/strings.h"
#include "platform/rtl/unicode_text.h"

namespace {

using namespace morvat;

const TBenchRatios Ratios("scanning 1,000 markers", {{"Refuse100000", "Scan1000"}});

// A query component of the database "Data" and the statement SELECT * FROM
// t WHERE a IN (:p0, :p1, ...) of the markers given. Each lap sets the
// statement as the query's SQL (after an empty SQL, not timed) and runs
// Check.
template <typename TCheck>
void TimeMarkers(benchmark::State& State, const std::string& Name, std::int32_t Markers,
                 TCheck&& Check) {
  TBenchComponents components("bench_sql_markers", 1 << 20, 1024, 1 << 20);
  TMORVATQuery query(nullptr);
  query.SetDatabaseName(u"Data");
  std::string text = "SELECT * FROM t WHERE a IN (";
  for (std::int32_t i = 0; i < Markers; ++i)
    text += (i > 0 ? ", :p" : ":p") + std::to_string(i);
  text += ")";
  rtl::TWideStringList statement;
  statement.SetText(rtl::WideOf(text));
  const rtl::TWideStringList empty;
  TimeLaps(
      State, Name, Markers, [&] { query.SetSQL(empty); },
      [&] {
        query.SetSQL(statement);
        Check(query);
      });
}

void BM_Scan1000(benchmark::State& State) {
  TimeMarkers(State, "Scan1000", 1'000, [](TMORVATQuery& Query) {
    if (Query.Params().Count() != 1'000) std::abort();
  });
}
BENCHMARK(BM_Scan1000)->Unit(benchmark::kMillisecond);

void BM_Refuse100000(benchmark::State& State) {
  TimeMarkers(State, "Refuse100000", 100'000, [](TMORVATQuery& Query) {
    bool refused = false;
    try {
      Query.Prepare();
    } catch (const std::exception& E) {
      refused = std::string(E.what()).find("Maximum number of parameters") != std::string::npos;
    }
    if (!refused) std::abort();
  });
}
BENCHMARK(BM_Refuse100000)->Unit(benchmark::kMillisecond);

}  // namespace
