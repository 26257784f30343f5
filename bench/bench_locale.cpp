// String comparison under a locale, side by side with its floors: memcmp for
// byte order and ICU's own ucol_strcoll on ready UTF-16 strings for the
// linguistic order.
#include <benchmark/benchmark.h>
#include <unicode/ucol.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/like_match.h"
#include "engine/base/locale_compare.h"

namespace {

using morvat::CompareStrLocale;

constexpr std::uint32_t kDanish = 1030;

std::vector<std::pair<std::string, std::string>> UpperRight(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<std::string, std::string>> result = pairs;
  for (auto& [a, b] : result)
    morvat::UpperCaseLocale(0, b.data());
  return result;
}

// Pairs of customer names that differ late (the usual case in a sorted index):
// 0 short, 1 long, 2 and 3 the same with the right text upper-cased. Each list
// holds a power of two pairs, picked by a mask.
const std::vector<std::pair<std::string, std::string>>& Pairs(int length) {
  static const std::vector<std::pair<std::string, std::string>> shortPairs = {
      {"Hansen, Peter", "Hansen, Poul"},
      {"J\xf8rgensen A/S", "J\xf8rgensen ApS"},
      {"\xc5gade 12", "\xc5gade 14"},
      {"Nielsen", "Nielsen"},
  };
  static const std::vector<std::pair<std::string, std::string>> longPairs = {
      {"Hansen & S\xf8nner Byggefirma, afdeling Nord 1",
       "Hansen & S\xf8nner Byggefirma, afdeling Nord 2"},
      {"M\xf8llerup Entrepren\xf8rforretning ApS, Vejle",
       "M\xf8llerup Entrepren\xf8rforretning ApS, Vejen"},
      {"Andelsboligforeningen \xc6"
       "blehaven, opgang 3",
       "Andelsboligforeningen \xc6"
       "blehaven, opgang 3"},
      {"Kommunernes Landsforening, \xd8"
       "konomiafdelingen",
       "Kommunernes Landsforening, \xd8"
       "konomiafdeling"},
  };
  // The same texts against upper-cased ones: every letter differs in byte
  // order and only the case-insensitive comparison finds them equal so far.
  static const std::vector<std::pair<std::string, std::string>> shortMixedPairs =
      UpperRight(shortPairs);
  static const std::vector<std::pair<std::string, std::string>> longMixedPairs =
      UpperRight(longPairs);
  switch (length) {
    case 0:
      return shortPairs;
    case 1:
      return longPairs;
    case 2:
      return shortMixedPairs;
    default:
      return longMixedPairs;
  }
}

// ISO 8859-1 widening is exact for the texts above (no bytes 0x80-0x9F).
std::u16string Widen(const std::string& text) {
  std::u16string wide;
  for (char c : text)
    wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  return wide;
}

void BM_Memcmp(benchmark::State& state) {
  const auto& pairs = Pairs(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = pairs[i++ & (pairs.size() - 1)];
    const char* l = a.c_str();
    const char* r = b.c_str();
    benchmark::DoNotOptimize(l);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(std::memcmp(l, r, std::min(a.size(), b.size()) + 1));
  }
}
BENCHMARK(BM_Memcmp)->DenseRange(0, 3);

void BM_CompareStrLocale0(benchmark::State& state, bool caseInsensitive) {
  const auto& pairs = Pairs(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = pairs[i++ & (pairs.size() - 1)];
    benchmark::DoNotOptimize(CompareStrLocale(0, a.c_str(), b.c_str(), caseInsensitive, 0));
  }
}
BENCHMARK_CAPTURE(BM_CompareStrLocale0, Case, false)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_CompareStrLocale0, NoCase, true)->DenseRange(0, 3);

// ICU alone, with the settings the engine uses: Danish, marks ignored, case
// significant or not, punctuation counted.
void BM_UcolStrcoll(benchmark::State& state, bool caseInsensitive) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* coll = ucol_open("da_DK", &status);
  ucol_setAttribute(coll, UCOL_STRENGTH, UCOL_PRIMARY, &status);
  ucol_setAttribute(coll, UCOL_CASE_LEVEL, caseInsensitive ? UCOL_OFF : UCOL_ON, &status);
  ucol_setAttribute(coll, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
  if (U_FAILURE(status)) state.SkipWithError("ICU collator");
  std::vector<std::pair<std::u16string, std::u16string>> wide;
  for (const auto& [a, b] : Pairs(static_cast<int>(state.range(0))))
    wide.emplace_back(Widen(a), Widen(b));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = wide[i++ & (wide.size() - 1)];
    benchmark::DoNotOptimize(ucol_strcoll(coll, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                          static_cast<int32_t>(b.size())));
  }
  ucol_close(coll);
}
BENCHMARK_CAPTURE(BM_UcolStrcoll, Case, false)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_UcolStrcoll, NoCase, true)->Arg(0)->Arg(1);

void BM_CompareStrLocaleDanish(benchmark::State& state, bool caseInsensitive) {
  const auto& pairs = Pairs(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = pairs[i++ & (pairs.size() - 1)];
    benchmark::DoNotOptimize(CompareStrLocale(kDanish, a.c_str(), b.c_str(), caseInsensitive, 0));
  }
}
BENCHMARK_CAPTURE(BM_CompareStrLocaleDanish, Case, false)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_CompareStrLocaleDanish, NoCase, true)->Arg(0)->Arg(1);

// Two locales in turn: the thread's last-used collator changes every call.
void BM_CompareStrLocaleAlternating(benchmark::State& state) {
  const auto& pairs = Pairs(0);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = pairs[i & (pairs.size() - 1)];
    benchmark::DoNotOptimize(
        CompareStrLocale((i & 1) ? kDanish : 1033u, a.c_str(), b.c_str(), false, 0));
    ++i;
  }
}
BENCHMARK(BM_CompareStrLocaleAlternating);

void BM_CompareStrLocaleThreads(benchmark::State& state) {
  const auto& pairs = Pairs(0);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = pairs[i++ & (pairs.size() - 1)];
    benchmark::DoNotOptimize(CompareStrLocale(kDanish, a.c_str(), b.c_str(), false, 0));
  }
}
BENCHMARK(BM_CompareStrLocaleThreads)->Threads(1)->Threads(4);

void BM_MatchLikePattern(benchmark::State& state) {
  const std::string text = "Hansen & S\xf8nner Byggefirma, afdeling Nord";
  const std::uint32_t locale = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(morvat::MatchLikePattern(locale, text.c_str(), "%S\xf8nner%Nord", 0));
}
BENCHMARK(BM_MatchLikePattern)->Arg(0)->Arg(kDanish);

}  // namespace
