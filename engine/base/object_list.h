#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>

#include "engine/base/base_object.h"
#include "engine/base/sync.h"
#include "engine/base/thread.h"

namespace morvat {

// A dynamic array of object references whose length (the capacity) only
// grows, to a needed count rounded up to a multiple of a growth step. Elements
// beyond a list's or stack's count hold nothing of meaning: what makes them
// part of the count (adding, pushing, growing the count) stores them first,
// growing the count with null elements.
class TMORVATObjectsArray {
 public:
  TMORVATObjectsArray() = default;
  ~TMORVATObjectsArray() { std::free(FItems); }
  TMORVATObjectsArray(const TMORVATObjectsArray&) = delete;
  TMORVATObjectsArray& operator=(const TMORVATObjectsArray&) = delete;

  TMORVATBaseObject** Data() const { return FItems; }
  std::int32_t Capacity() const { return FCapacity; }

  // Makes room for Needed elements: when Needed exceeds the capacity, the
  // capacity becomes Needed rounded up to a multiple of Step. Raises
  // std::bad_alloc when that is beyond a 32-bit signed count or memory.
  // Behind the capacity, the storage itself is reserved twice as large at a
  // time, so that filling a long list copies its elements only a logarithmic
  // number of times, wherever the allocator keeps the block.
  void EnsureCapacity(std::int32_t Needed, std::int32_t Step) {
    if (Needed > FCapacity) Grow(Needed, Step);
  }

 private:
  void Grow(std::int32_t Needed, std::int32_t Step);

  TMORVATBaseObject** FItems = nullptr;
  std::int32_t FCapacity = 0;  // in steps, as the list reports it
  std::int32_t FReserved = 0;  // elements allocated, at least FCapacity
};

// The comparison of two objects for sorting: exactly -1 when the first comes
// before the second, 1 when after, 0 when equal. Any other result counts as
// equal.
using TMORVATObjectSortCompare = std::function<int(TMORVATBaseObject*, TMORVATBaseObject*)>;

// An indexed list of objects in insertion order that may own its objects
// (freeing them when they are deleted, dropped or cleared, and with the list).
// Element access is not range-checked: indexes are the caller's to keep in
// 0..Count-1 (0..Count for Insert). Not thread-safe.
class TMORVATObjectList : public TMORVATBaseObject {
 public:
  explicit TMORVATObjectList(bool OwnsObjects = false);
  ~TMORVATObjectList() override;

  // The capacity grows in multiples of this many elements.
  virtual std::int32_t GrowthStep() const;

  bool OwnsObjects() const { return FOwnsObjects; }
  std::int32_t Count() const { return FCount; }
  // Shrinking frees the dropped objects, last first, when owned; growing
  // appends null elements. A negative count is taken as 0.
  void SetCount(std::int32_t Value);
  std::int32_t Capacity() const { return FObjects.Capacity(); }

  void Add(TMORVATBaseObject* Value) {
    if (FCount == FObjects.Capacity()) FObjects.EnsureCapacity(FCount + 1, GrowthStep());
    FObjects.Data()[FCount++] = Value;
  }
  // Moves the objects from Index on up by one and stores Value at Index.
  void Insert(std::int32_t Index, TMORVATBaseObject* Value);

  TMORVATBaseObject* GetObject(std::int32_t Index) const { return FObjects.Data()[Index]; }
  // Replaces the reference at Index; the object replaced is never freed.
  void SetObject(std::int32_t Index, TMORVATBaseObject* Value) { FObjects.Data()[Index] = Value; }

  // The first or last object; null when the list is empty.
  TMORVATBaseObject* First() const;
  TMORVATBaseObject* Last() const;

  // The index of the first reference to Value, -1 when absent.
  std::int32_t Find(const TMORVATBaseObject* Value) const;
  // Removes the object at Index and returns it, never freeing it.
  TMORVATBaseObject* Extract(std::int32_t Index);
  // Removes the object at Index and frees it when the list owns its objects.
  // The object is out of the list before its destructor runs.
  void Delete(std::int32_t Index);
  // Find, then Delete; false when Value is not in the list.
  bool Remove(const TMORVATBaseObject* Value);
  // Moves the object at Index to position NewIndex (a move, not a swap):
  // [a, b, c, d] with Exchange(0, 2) becomes [b, c, a, d].
  void Exchange(std::int32_t Index, std::int32_t NewIndex);
  // Frees the objects from the last to the first when owned; count 0. The
  // capacity stays.
  void Clear();
  // Clear, then Add every object of Source in order (the objects are shared).
  void Assign(const TMORVATObjectList& Source);
  // Sorts in place by Compare (quicksort, not stable).
  void Sort(const TMORVATObjectSortCompare& Compare);

 private:
  void QuickSort(std::int32_t L, std::int32_t R, const TMORVATObjectSortCompare& Compare);

  const bool FOwnsObjects;
  std::int32_t FCount = 0;
  TMORVATObjectsArray FObjects;
};

// A last-in first-out stack that owns its objects: what is still on it when
// it goes is freed, top first. Not thread-safe.
class TMORVATObjectStack : public TMORVATBaseObject {
 public:
  TMORVATObjectStack() = default;
  ~TMORVATObjectStack() override;

  // The capacity grows in multiples of this many elements.
  virtual std::int32_t GrowthStep() const;

  std::int32_t Count() const { return FCount; }
  std::int32_t Capacity() const { return FObjects.Capacity(); }

  void Push(TMORVATBaseObject* Value);
  // Pushes the objects in order: the last one ends on top.
  void Push(std::span<TMORVATBaseObject* const> Values);
  // Removes and returns the top object; null when the stack is empty.
  TMORVATBaseObject* Pop();
  // The top object without removing it; null when the stack is empty.
  TMORVATBaseObject* Peek() const;

 private:
  std::int32_t FCount = 0;
  TMORVATObjectsArray FObjects;
};

// A stack of idle threads (a server's cache of connection threads). FSection
// guards the stack; every operation may be called from any thread.
class TMORVATThreadStack : public TMORVATBaseObject {
 public:
  TMORVATThreadStack();
  // Clear.
  ~TMORVATThreadStack() override;

  void Push(TMORVATThread* Value);
  // The thread on top; null when the stack is empty.
  TMORVATThread* Pop();
  std::int32_t Count();
  // Pops every thread and, for each, clears its FreeOnTerminate (so that it
  // cannot free itself), terminates it, waits for it to end and frees it.
  void Clear();

 private:
  TMORVATCriticalSection FSection;
  TMORVATObjectStack FStack;  // owns the threads on it
};

}  // namespace morvat
