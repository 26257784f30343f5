// Object list against a std::vector of pointers, side by side: appending
// (from an empty container each time, as the engine fills its lists) and
// indexed access.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/object_list.h"

namespace {

using morvat::TMORVATBaseObject;
using morvat::TMORVATObjectList;

std::vector<std::unique_ptr<TMORVATBaseObject>> MakeObjects(std::int64_t count) {
  std::vector<std::unique_ptr<TMORVATBaseObject>> objects;
  objects.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i)
    objects.push_back(std::make_unique<TMORVATBaseObject>());
  return objects;
}

void BM_AppendObjectList(benchmark::State& state) {
  const auto objects = MakeObjects(state.range(0));
  for (auto _ : state) {
    TMORVATObjectList list;
    for (const auto& object : objects)
      list.Add(object.get());
    benchmark::DoNotOptimize(list.GetObject(0));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_AppendVector(benchmark::State& state) {
  const auto objects = MakeObjects(state.range(0));
  for (auto _ : state) {
    std::vector<TMORVATBaseObject*> list;
    for (const auto& object : objects)
      list.push_back(object.get());
    benchmark::DoNotOptimize(list[0]);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_IndexObjectList(benchmark::State& state) {
  const auto objects = MakeObjects(state.range(0));
  TMORVATObjectList list;
  for (const auto& object : objects)
    list.Add(object.get());
  for (auto _ : state) {
    std::uintptr_t sum = 0;
    for (std::int32_t i = 0; i < list.Count(); ++i)
      sum += reinterpret_cast<std::uintptr_t>(list.GetObject(i));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_IndexVector(benchmark::State& state) {
  const auto objects = MakeObjects(state.range(0));
  std::vector<TMORVATBaseObject*> list;
  for (const auto& object : objects)
    list.push_back(object.get());
  for (auto _ : state) {
    std::uintptr_t sum = 0;
    for (std::size_t i = 0; i < list.size(); ++i)
      sum += reinterpret_cast<std::uintptr_t>(list[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_AppendObjectList)->Arg(64)->Arg(4096)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_AppendVector)->Arg(64)->Arg(4096)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_IndexObjectList)->Arg(64)->Arg(4096)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_IndexVector)->Arg(64)->Arg(4096)->Arg(100000)->Arg(1000000);
