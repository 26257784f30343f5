#include "engine/base/object_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

namespace morvat {

namespace {

constexpr std::int32_t ObjectsGrowthStep = 256;

}  // namespace

// --- TMORVATObjectsArray ---------------------------------------------------

void TMORVATObjectsArray::Grow(std::int32_t Needed, std::int32_t Step) {
  constexpr std::int64_t MaxElements = std::numeric_limits<std::int32_t>::max();
  if (Step < 1) Step = 1;
  const std::int64_t rounded = (static_cast<std::int64_t>(Needed) + Step - 1) / Step * Step;
  if (rounded > MaxElements) throw std::bad_alloc();
  if (rounded > FReserved) {
    // A growth step at a time would copy a long array on most steps when the
    // allocator cannot extend the block in place, which makes filling the
    // list quadratic. When the larger reserve cannot be had, the exact size
    // is tried before giving up.
    const std::int64_t reserve =
        std::min(MaxElements, std::max(rounded, std::int64_t{FReserved} * 2));
    void* grown = std::realloc(FItems, static_cast<std::size_t>(reserve) * sizeof(*FItems));
    std::int64_t reserved = reserve;
    if (grown == nullptr && reserve > rounded) {
      grown = std::realloc(FItems, static_cast<std::size_t>(rounded) * sizeof(*FItems));
      reserved = rounded;
    }
    if (grown == nullptr) throw std::bad_alloc();
    FItems = static_cast<TMORVATBaseObject**>(grown);
    FReserved = static_cast<std::int32_t>(reserved);
  }
  FCapacity = static_cast<std::int32_t>(rounded);
}

// --- TMORVATObjectList -----------------------------------------------------

TMORVATObjectList::TMORVATObjectList(bool OwnsObjects) : FOwnsObjects(OwnsObjects) {}

TMORVATObjectList::~TMORVATObjectList() {
  if (FOwnsObjects) Clear();
}

std::int32_t TMORVATObjectList::GrowthStep() const {
  return ObjectsGrowthStep;
}

void TMORVATObjectList::SetCount(std::int32_t Value) {
  if (Value < 0) Value = 0;
  if (Value > FCount) {
    FObjects.EnsureCapacity(Value, GrowthStep());
    std::memset(FObjects.Data() + FCount, 0,
                static_cast<std::size_t>(Value - FCount) * sizeof(TMORVATBaseObject*));
    FCount = Value;
    return;
  }
  if (!FOwnsObjects) {
    FCount = Value;
    return;
  }
  // Each dropped object leaves the list before it is freed, so a destructor
  // that looks at the list finds it consistent.
  while (FCount > Value) {
    TMORVATBaseObject*& slot = FObjects.Data()[FCount - 1];
    TMORVATBaseObject* dropped = slot;
    slot = nullptr;
    --FCount;
    delete dropped;
  }
}

void TMORVATObjectList::Insert(std::int32_t Index, TMORVATBaseObject* Value) {
  if (FCount == FObjects.Capacity()) FObjects.EnsureCapacity(FCount + 1, GrowthStep());
  TMORVATBaseObject** items = FObjects.Data();
  std::memmove(items + Index + 1, items + Index,
               static_cast<std::size_t>(FCount - Index) * sizeof(*items));
  items[Index] = Value;
  ++FCount;
}

TMORVATBaseObject* TMORVATObjectList::First() const {
  return FCount > 0 ? FObjects.Data()[0] : nullptr;
}

TMORVATBaseObject* TMORVATObjectList::Last() const {
  return FCount > 0 ? FObjects.Data()[FCount - 1] : nullptr;
}

std::int32_t TMORVATObjectList::Find(const TMORVATBaseObject* Value) const {
  TMORVATBaseObject* const* items = FObjects.Data();
  for (std::int32_t i = 0; i < FCount; ++i) {
    if (items[i] == Value) return i;
  }
  return -1;
}

TMORVATBaseObject* TMORVATObjectList::Extract(std::int32_t Index) {
  TMORVATBaseObject** items = FObjects.Data();
  TMORVATBaseObject* extracted = items[Index];
  std::memmove(items + Index, items + Index + 1,
               static_cast<std::size_t>(FCount - Index - 1) * sizeof(*items));
  --FCount;
  items[FCount] = nullptr;
  return extracted;
}

void TMORVATObjectList::Delete(std::int32_t Index) {
  TMORVATBaseObject* deleted = Extract(Index);
  if (FOwnsObjects) delete deleted;
}

bool TMORVATObjectList::Remove(const TMORVATBaseObject* Value) {
  const std::int32_t index = Find(Value);
  if (index < 0) return false;
  Delete(index);
  return true;
}

void TMORVATObjectList::Exchange(std::int32_t Index, std::int32_t NewIndex) {
  if (Index == NewIndex) return;
  TMORVATBaseObject** items = FObjects.Data();
  TMORVATBaseObject* moved = items[Index];
  if (Index < NewIndex) {
    std::memmove(items + Index, items + Index + 1,
                 static_cast<std::size_t>(NewIndex - Index) * sizeof(*items));
  } else {
    std::memmove(items + NewIndex + 1, items + NewIndex,
                 static_cast<std::size_t>(Index - NewIndex) * sizeof(*items));
  }
  items[NewIndex] = moved;
}

void TMORVATObjectList::Clear() {
  SetCount(0);
}

void TMORVATObjectList::Assign(const TMORVATObjectList& Source) {
  if (&Source == this) return;
  Clear();
  FObjects.EnsureCapacity(Source.FCount, GrowthStep());
  for (std::int32_t i = 0; i < Source.FCount; ++i)
    Add(Source.GetObject(i));
}

void TMORVATObjectList::Sort(const TMORVATObjectSortCompare& Compare) {
  if (FCount > 1) QuickSort(0, FCount - 1, Compare);
}

// Hoare partition around the middle object. Only exact -1 and 1 move the
// scans, so any other result counts as equal. The scans are also held inside
// L..R, which a consistent comparison never needs but an inconsistent one
// would otherwise overrun. The smaller part is sorted by recursion and the
// larger one in the loop: the parts are disjoint, so the order of the work
// does not change the result, and the depth stays logarithmic.
void TMORVATObjectList::QuickSort(std::int32_t L, std::int32_t R,
                                  const TMORVATObjectSortCompare& Compare) {
  TMORVATBaseObject** items = FObjects.Data();
  while (L < R) {
    std::int32_t i = L;
    std::int32_t j = R;
    TMORVATBaseObject* pivot =
        items[(static_cast<std::uint32_t>(L) + static_cast<std::uint32_t>(R)) >> 1];
    do {
      while (i < R && Compare(items[i], pivot) == -1)
        ++i;
      while (j > L && Compare(items[j], pivot) == 1)
        --j;
      if (i <= j) {
        if (i != j) std::swap(items[i], items[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    if (j - L < R - i) {
      if (L < j) QuickSort(L, j, Compare);
      L = i;
    } else {
      if (i < R) QuickSort(i, R, Compare);
      R = j;
    }
  }
}

// --- TMORVATObjectStack ----------------------------------------------------

TMORVATObjectStack::~TMORVATObjectStack() {
  while (FCount > 0)
    delete Pop();
}

std::int32_t TMORVATObjectStack::GrowthStep() const {
  return ObjectsGrowthStep;
}

void TMORVATObjectStack::Push(TMORVATBaseObject* Value) {
  if (FCount == FObjects.Capacity()) FObjects.EnsureCapacity(FCount + 1, GrowthStep());
  FObjects.Data()[FCount++] = Value;
}

void TMORVATObjectStack::Push(std::span<TMORVATBaseObject* const> Values) {
  if (Values.empty()) return;
  if (Values.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - FCount))
    throw std::bad_alloc();
  const auto added = static_cast<std::int32_t>(Values.size());
  FObjects.EnsureCapacity(FCount + added, GrowthStep());
  std::memcpy(FObjects.Data() + FCount, Values.data(), Values.size() * sizeof(Values[0]));
  FCount += added;
}

TMORVATBaseObject* TMORVATObjectStack::Pop() {
  if (FCount == 0) return nullptr;
  TMORVATBaseObject*& slot = FObjects.Data()[--FCount];
  TMORVATBaseObject* top = slot;
  slot = nullptr;
  return top;
}

TMORVATBaseObject* TMORVATObjectStack::Peek() const {
  return FCount > 0 ? FObjects.Data()[FCount - 1] : nullptr;
}

// --- TMORVATThreadStack ----------------------------------------------------

TMORVATThreadStack::TMORVATThreadStack() = default;

TMORVATThreadStack::~TMORVATThreadStack() {
  Clear();
}

void TMORVATThreadStack::Push(TMORVATThread* Value) {
  std::lock_guard<TMORVATCriticalSection> guard(FSection);
  FStack.Push(Value);
}

TMORVATThread* TMORVATThreadStack::Pop() {
  std::lock_guard<TMORVATCriticalSection> guard(FSection);
  return static_cast<TMORVATThread*>(FStack.Pop());
}

std::int32_t TMORVATThreadStack::Count() {
  std::lock_guard<TMORVATCriticalSection> guard(FSection);
  return FStack.Count();
}

void TMORVATThreadStack::Clear() {
  std::lock_guard<TMORVATCriticalSection> guard(FSection);
  while (FStack.Count() > 0) {
    // Freed also when waiting for it raises.
    std::unique_ptr<TMORVATThread> thread(static_cast<TMORVATThread*>(FStack.Pop()));
    thread->SetFreeOnTerminate(false);
    thread->Terminate();
    thread->WaitFor();
  }
}

}  // namespace morvat
