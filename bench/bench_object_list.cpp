// Object list against a std::vector of pointers, side by side: appending
// (from an empty container each time, as the engine fills its lists),
// appending to two containers in turn (so that neither can extend its block in
// place), and indexed access.
//
// The allocator keeps every block of these sizes in its ordinary heap and
// never gives memory back: a long-running process reaches that state once it
// has freed a large block (the allocator then raises its threshold for
// mapping blocks of their own), a growth there copies the block when it
// cannot extend it, and no figure is blurred by the system faulting in pages
// that an earlier round gave back.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/object_list.h"

namespace {

const bool HeapKeptWhole = [] {
  return mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1;
}();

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

void BM_AppendTwoObjectLists(benchmark::State& state) {
  if (!HeapKeptWhole) state.SkipWithError("the allocator refused its settings");
  const auto objects = MakeObjects(state.range(0));
  for (auto _ : state) {
    TMORVATObjectList first, second;
    for (const auto& object : objects) {
      first.Add(object.get());
      second.Add(object.get());
    }
    benchmark::DoNotOptimize(first.GetObject(0));
    benchmark::DoNotOptimize(second.GetObject(0));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}

void BM_AppendTwoVectors(benchmark::State& state) {
  if (!HeapKeptWhole) state.SkipWithError("the allocator refused its settings");
  const auto objects = MakeObjects(state.range(0));
  for (auto _ : state) {
    std::vector<TMORVATBaseObject*> first, second;
    for (const auto& object : objects) {
      first.push_back(object.get());
      second.push_back(object.get());
    }
    benchmark::DoNotOptimize(first[0]);
    benchmark::DoNotOptimize(second[0]);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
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
BENCHMARK(BM_AppendTwoObjectLists)->Arg(4096)->Arg(100000)->Arg(1000000)->Arg(3000000);
BENCHMARK(BM_AppendTwoVectors)->Arg(4096)->Arg(100000)->Arg(1000000)->Arg(3000000);
BENCHMARK(BM_IndexObjectList)->Arg(64)->Arg(4096)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_IndexVector)->Arg(64)->Arg(4096)->Arg(100000)->Arg(1000000);
