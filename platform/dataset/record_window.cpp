/*
 * Keeps the record buffers as slots of a ring and moves buffer pointers, never record bytes.
 * Methods address slots by their place in the window; the place after the last, FCapacity, is the
 * spare, which PrependSpare, InsertSpare and ResetToSpare put among the records. A slot that loses
 * its record gets a new generation, so a holder of the old number can tell. Operations that change
 * the window end in Sync, which refreshes the ring size and the cached active buffer.
 */
#include "platform/dataset/record_window.h"

#include <algorithm>

namespace dataset {

TRecordWindow::TRecordWindow(TAllocate Allocate, TFree Free)
    : FAllocate(std::move(Allocate)), FFree(std::move(Free)) {}

TRecordWindow::~TRecordWindow() {
  FreeAll();
}

void TRecordWindow::Allocate(int Capacity) {
  FreeAll();
  std::vector<TSlot> slots;
  // Reserving up front keeps push_back from throwing after FAllocate has handed out a buffer,
  // which nothing would then free. The extra slot is the spare.
  slots.reserve(static_cast<std::size_t>(Capacity) + 1);
  TSlot temp;
  try {
    for (int i = 0; i <= Capacity; ++i)
      slots.push_back(TSlot{FAllocate(), NewGeneration()});
    temp = TSlot{FAllocate(), NewGeneration()};
  } catch (...) {
    for (TSlot& slot : slots)
      FFree(slot.Buffer);
    throw;
  }
  FSlots = std::move(slots);
  FHead = 0;
  FTemp = temp;
  FCapacity = Capacity;
  FCount = 0;
  FActive = 0;
  FCurrent = -1;
  Sync();
}

void TRecordWindow::FreeAll() {
  // Cleared first: a hook that fails leaves no slot pointing at freed memory.
  std::vector<TSlot> slots;
  slots.swap(FSlots);
  const TSlot temp = FTemp;
  Forget();
  for (TSlot& slot : slots)
    if (slot.Buffer != nullptr) FFree(slot.Buffer);
  TRecordBuffer buffer = temp.Buffer;
  if (buffer != nullptr) FFree(buffer);
}

// FLastGeneration keeps counting, so numbers noted earlier never match a later buffer's.
void TRecordWindow::Forget() {
  FSlots.clear();
  FHead = 0;
  FTemp = TSlot{};
  FCapacity = 0;
  FCount = 0;
  FActive = 0;
  FCurrent = -1;
  Sync();
}

// Keeps the window order: with five slots and FHead 2, the slots at 2, 3, 4, 0, 1 move to 0 to 4.
// Resize relies on this to index FSlots directly.
void TRecordWindow::Straighten() {
  std::rotate(FSlots.begin(), FSlots.begin() + static_cast<std::ptrdiff_t>(FHead), FSlots.end());
  FHead = 0;
}

void TRecordWindow::Resize(int Capacity) {
  if (!Allocated() || Capacity == FCapacity) {
    if (!Allocated()) FCapacity = Capacity;
    return;
  }
  Straighten();
  const auto capacity = static_cast<std::size_t>(FCapacity);
  if (Capacity > FCapacity) {
    std::vector<TSlot> added;
    added.reserve(static_cast<std::size_t>(Capacity - FCapacity));
    try {
      for (int i = FCapacity; i < Capacity; ++i)
        added.push_back(TSlot{FAllocate(), NewGeneration()});
    } catch (...) {
      for (TSlot& slot : added)
        FFree(slot.Buffer);
      throw;
    }
    // New slots go in before the spare, which has to stay last.
    FSlots.insert(FSlots.begin() + static_cast<std::ptrdiff_t>(capacity), added.begin(),
                  added.end());
  } else {
    // The active record stays: records before it drop out as far as needed.
    const int drop = std::max(0, FActive - (Capacity - 1));
    // Going from 7 to 3 with index 6 active gives drop 4: places 4 to 6 move to 0 to 2 and the
    // active index becomes 2. The spare lies outside the rotated range.
    if (drop > 0) {
      std::rotate(FSlots.begin(), FSlots.begin() + drop,
                  FSlots.begin() + static_cast<std::ptrdiff_t>(capacity));
      for (std::size_t i = capacity - static_cast<std::size_t>(drop); i < capacity; ++i)
        Renew(FSlots[i]);
      FCount = std::max(0, FCount - drop);
      FActive -= drop;
      FCurrent = FCurrent >= drop ? FCurrent - drop : -1;
    }
    FCount = std::min(FCount, Capacity);
    if (FCurrent >= Capacity) FCurrent = -1;
    std::vector<TSlot> freed(FSlots.begin() + Capacity,
                             FSlots.begin() + static_cast<std::ptrdiff_t>(capacity));
    FSlots.erase(FSlots.begin() + Capacity, FSlots.begin() + static_cast<std::ptrdiff_t>(capacity));
    for (TSlot& slot : freed)
      FFree(slot.Buffer);
  }
  FCapacity = Capacity;
  Sync();
}

void TRecordWindow::Empty() {
  for (TSlot& slot : FSlots)
    Renew(slot);
  FCount = 0;
  FActive = 0;
  FCurrent = -1;
  Sync();
}

void TRecordWindow::PrependSpare() {
  const bool full = FCount == FCapacity;
  // The spare becomes the first slot, the last slot the spare (a record
  // dropped from a full window, an unused slot otherwise).
  FHead = Physical(FCapacity);
  if (full) {
    Renew(Slot(FCapacity));
    // If the active record was the last one, it has just dropped out, and the index stays on the
    // new last record.
    FActive = std::min(FActive + 1, FCount - 1);
  } else {
    if (FCount > 0) ++FActive;
    ++FCount;
  }
  FCurrent = 0;
  Sync();
}

void TRecordWindow::InsertSpare(int Index) {
  const bool full = FCount == FCapacity;
  const TSlot spare = Slot(FCapacity);
  for (int i = FCapacity; i > Index; --i)
    Slot(i) = Slot(i - 1);
  Slot(Index) = spare;
  if (full)
    Renew(Slot(FCapacity));
  else
    ++FCount;
  // The cursor's record moved down with the others; -1 if it was the one dropped.
  if (FCurrent >= Index) FCurrent = FCurrent + 1 < FCount ? FCurrent + 1 : -1;
  Sync();
}

void TRecordWindow::Remove(int Index) {
  const TSlot removed = Slot(Index);
  for (int i = Index; i < FCapacity; ++i)
    Slot(i) = Slot(i + 1);
  Slot(FCapacity) = removed;
  Renew(Slot(FCapacity));
  --FCount;
  if (FCurrent == Index)
    FCurrent = -1;
  else if (FCurrent > Index)
    --FCurrent;
  // Otherwise the index stays, so removing the active record makes its successor active.
  if (FActive >= FCount) FActive = std::max(0, FCount - 1);
  Sync();
}

void TRecordWindow::ResetToSpare() {
  std::swap(Slot(0), Slot(FCapacity));
  // Slot 0 is left out, so the placed record keeps the generation it had as the spare.
  for (int i = 1; i <= FCapacity; ++i)
    Renew(Slot(i));
  FCount = 1;
  FActive = 0;
  FCurrent = 0;
  Sync();
}

TRecordWindow::TSnapshot TRecordWindow::Snapshot() const {
  TSnapshot snapshot;
  snapshot.Slots.reserve(FSlots.size());
  for (const TSlot& slot : FSlots)
    snapshot.Slots.emplace_back(slot.Buffer, slot.Generation);
  snapshot.Head = FHead;
  snapshot.Count = FCount;
  snapshot.Active = FActive;
  snapshot.Current = FCurrent;
  return snapshot;
}

void TRecordWindow::Restore(const TSnapshot& Snapshot) {
  // A different slot count means the window was resized or freed since, and the snapshot no longer
  // fits.
  if (Snapshot.Slots.size() != FSlots.size()) return;
  for (std::size_t i = 0; i < FSlots.size(); ++i)
    FSlots[i] = TSlot{Snapshot.Slots[i].first, Snapshot.Slots[i].second};
  FHead = Snapshot.Head;
  FCount = Snapshot.Count;
  FActive = Snapshot.Active;
  FCurrent = Snapshot.Current;
  Sync();
}

std::uint64_t TRecordWindow::GenerationOf(TRecordBuffer Buffer) const {
  if (Buffer == nullptr) return 0;
  // Only filled slots count; the spare and unused ones give 0, a number NewGeneration does not
  // hand out.
  for (int i = 0; i < FCount; ++i)
    if (Slot(i).Buffer == Buffer) return Slot(i).Generation;
  return 0;
}

}  // namespace dataset
