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

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

 private:
  double FTotal = 0;
  double FFastest = 0;
  std::int64_t FCount = 0;
};

class TBenchTimes {
 public:
  void Note(benchmark::State& State, const std::string& Name, const TBenchLaps& Laps,
            std::int64_t ItemsPerIteration) {
    const auto iterations = std::max<benchmark::IterationCount>(State.iterations(), 1);
    FTimes[Name] = {Laps.Total() / static_cast<double>(iterations), Laps.Fastest()};
    State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations()) * ItemsPerIteration);
  }
  // Each pair: our benchmark and the peer's; pairs not both timed are left out.
  void PrintRatios(const char* Peer,
                   const std::vector<std::pair<const char*, const char*>>& Pairs) const {
    std::printf("\nOur time over %s (mean of the iterations, fastest iteration):\n", Peer);
    for (const auto& [ours, theirs] : Pairs) {
      const auto our = FTimes.find(ours);
      const auto their = FTimes.find(theirs);
      if (our == FTimes.end() || their == FTimes.end() || their->second.Mean <= 0 ||
          their->second.Fastest <= 0)
        continue;
      std::printf("%-40s %6.2f %6.2f\n", ours, our->second.Mean / their->second.Mean,
                  our->second.Fastest / their->second.Fastest);
    }
  }

 private:
  struct TTime {
    double Mean = 0;
    double Fastest = 0;
  };
  std::map<std::string, TTime> FTimes;
};

inline double SecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// The times of the benchmark program.
inline TBenchTimes& BenchTimes() {
  static TBenchTimes times;
  return times;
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
