#pragma once

// The times of the benchmarks that print ratios of our times over a peer's:
// per benchmark the mean of its iterations and its fastest iteration. On a
// machine shared with other work the fastest iteration is the one least
// disturbed, so both ratios are printed.
//
//   const TBenchRatios Ratios("SQLite's", {{"Insert", "SQLiteInsert"}});
//   TBenchLaps laps;
//   for (auto _ : State) { const auto start = ...now(); ...; laps.Add(SecondsSince(start)); }
//   BenchTimes().Note(State, "Insert", laps, RecordCount);
//
// or, where the whole iteration is timed, or all but an untimed preparation:
//
//   TimeLaps(State, "Insert", RecordCount, [&] { ... });
//   TimeLaps(State, "Insert", RecordCount, [&] { /* untimed */ }, [&] { ... });
//
// When the environment names a file in MORVAT_BENCH_RATIOS, the ratios are
// also appended to it, one line per pair: the program, the pair ("ours /
// theirs"), the ratio of the means and the ratio of the fastest iterations,
// separated by tabs. bench/run collects them into one table of the run.

#include <benchmark/benchmark.h>
#include <errno.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The seconds of each iteration of one benchmark.
class TBenchLaps {
 public:
  void Add(double Seconds) {
    FFastest = FCount++ == 0 ? Seconds : std::min(FFastest, Seconds);
    FTotal += Seconds;
  }
  double Total() const { return FTotal; }
  double Fastest() const { return FFastest; }
  std::int64_t Count() const { return FCount; }

 private:
  double FTotal = 0;
  double FFastest = 0;
  std::int64_t FCount = 0;
};

class TBenchTimes {
 public:
  // Items are counted only when there are some: a benchmark that counts
  // bytes sets them itself.
  void Note(benchmark::State& State, const std::string& Name, const TBenchLaps& Laps,
            std::int64_t ItemsPerIteration) {
    if (ItemsPerIteration > 0)
      State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations()) * ItemsPerIteration);
    // Every repetition adds to the times, so that the ratios stand for all
    // of the iterations, not the last repetition's alone. The runs that
    // size a benchmark make fewer iterations than those reported: a run
    // with more iterations than the earlier ones starts the times afresh,
    // one with fewer is left out.
    TTime& time = FTimes[Name];
    if (Laps.Count() <= 0 || Laps.Count() < time.RunLaps) return;
    if (Laps.Count() > time.RunLaps) time = TTime{0, Laps.Fastest(), 0, Laps.Count()};
    time.Fastest = std::min(time.Fastest, Laps.Fastest());
    time.Total += Laps.Total();
    time.Count += Laps.Count();
  }
  // Each pair: our benchmark and the peer's; pairs not both timed are left out.
  void PrintRatios(const char* Peer,
                   const std::vector<std::pair<const char*, const char*>>& Pairs) const {
    std::printf("\nOur time over %s (mean of the iterations, fastest iteration):\n", Peer);
    const char* const collected = std::getenv("MORVAT_BENCH_RATIOS");
    std::FILE* const table =
        collected != nullptr && *collected != 0 ? std::fopen(collected, "a") : nullptr;
    for (const auto& [ours, theirs] : Pairs) {
      const auto our = FTimes.find(ours);
      const auto their = FTimes.find(theirs);
      if (our == FTimes.end() || their == FTimes.end() || our->second.Count == 0 ||
          their->second.Total <= 0 || their->second.Fastest <= 0)
        continue;
      const double mean = our->second.Mean() / their->second.Mean();
      const double fastest = our->second.Fastest / their->second.Fastest;
      std::printf("%-40s %6.2f %6.2f\n", ours, mean, fastest);
      if (table != nullptr)
        std::fprintf(table, "%s\t%s / %s\t%.2f\t%.2f\n", program_invocation_short_name, ours,
                     theirs, mean, fastest);
    }
    if (table != nullptr) std::fclose(table);
  }

 private:
  struct TTime {
    double Total = 0;
    double Fastest = 0;
    std::int64_t Count = 0;    // the laps added up
    std::int64_t RunLaps = 0;  // the laps of each run that counts
    double Mean() const { return Total / static_cast<double>(Count); }
  };
  std::map<std::string, TTime> FTimes;
};

inline double SecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// Keeps the calling thread, and the threads it starts from then on, on the
// core it runs on, so that both sides of a pair run on the same core.
inline void PinToOneCore() {
  const int cpu = ::sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// The times of the benchmark program.
inline TBenchTimes& BenchTimes() {
  static TBenchTimes times;
  return times;
}

// Times Lap once per iteration of the benchmark and notes the times under
// Name.
template <typename TLap>
void TimeLaps(benchmark::State& State, const std::string& Name, std::int64_t ItemsPerIteration,
              TLap&& Lap) {
  TBenchLaps laps;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    Lap();
    laps.Add(SecondsSince(start));
  }
  BenchTimes().Note(State, Name, laps, ItemsPerIteration);
}

// The same, each lap after Prepare, which is not timed (a table to fill made
// anew, what the last lap wrote removed).
template <typename TPrepare, typename TLap>
void TimeLaps(benchmark::State& State, const std::string& Name, std::int64_t ItemsPerIteration,
              TPrepare&& Prepare, TLap&& Lap) {
  TBenchLaps laps;
  for (auto _ : State) {
    State.PauseTiming();
    Prepare();
    State.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    Lap();
    laps.Add(SecondsSince(start));
  }
  BenchTimes().Note(State, Name, laps, ItemsPerIteration);
}

// Prints the ratios of the pairs as the program ends. Made at start-up, after
// the times, so that the times outlive the printing.
class TBenchRatios {
 public:
  TBenchRatios(const char* Peer, std::vector<std::pair<const char*, const char*>> Pairs)
      : FPeer(Peer), FPairs(std::move(Pairs)) {
    BenchTimes();
  }
  ~TBenchRatios() { BenchTimes().PrintRatios(FPeer, FPairs); }
  TBenchRatios(const TBenchRatios&) = delete;
  TBenchRatios& operator=(const TBenchRatios&) = delete;

 private:
  const char* FPeer;
  std::vector<std::pair<const char*, const char*>> FPairs;
};
