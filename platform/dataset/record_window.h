#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "platform/dataset/dataset_types.h"

namespace dataset {

// The window of record buffers through which a dataset shows its records:
// Capacity buffers for records in data order (Count of them filled, Active
// the current record, Current the one the data cursor stands on, -1 when
// unknown), one spare buffer that every fetch fills first, and a temporary
// buffer for searches and lookups.
//
// The window never copies record bytes: fetched records enter by rotating
// buffer pointers, so buffers that alias one another (a dataset may hand out
// one buffer for all) are never copied over each other. Every buffer is
// allocated and freed through the dataset's hooks, and only those are freed.
//
// The slots form a ring: moving the window by one record at either end
// turns the ring's head instead of moving the other slots.
//
// Each slot carries a generation, a number given afresh (from the window's
// own counter, never the same twice) whenever the slot's buffer is filled,
// leaves the window or is freed: a BLOB stream that noted the generation of
// its buffer finds out whether the buffer still holds its record
// (GenerationOf).
class TRecordWindow {
 public:
  using TAllocate = std::function<TRecordBuffer()>;
  using TFree = std::function<void(TRecordBuffer&)>;

  TRecordWindow(TAllocate Allocate, TFree Free);
  ~TRecordWindow();
  TRecordWindow(const TRecordWindow&) = delete;
  TRecordWindow& operator=(const TRecordWindow&) = delete;

  bool Allocated() const { return !FSlots.empty(); }
  int Capacity() const { return FCapacity; }
  int Count() const { return FCount; }
  int Active() const { return FActive; }
  void SetActive(int Index) {
    FActive = Index;
    Sync();
  }
  int Current() const { return FCurrent; }
  void SetCurrent(int Index) { FCurrent = Index; }

  TRecordBuffer Buffer(int Index) const { return Slot(Index).Buffer; }
  // The active record's buffer; null in an empty window.
  TRecordBuffer ActiveBuffer() const { return FActiveBuffer; }
  // The active record's buffer while the dataset's state lets fields read
  // their values there (SetReadsInPlace); null otherwise and in an empty
  // window. A field read needs only this one load to know both.
  TRecordBuffer ReadBuffer() const { return FReadBuffer; }
  bool ReadsInPlace() const { return FReadsInPlace; }
  void SetReadsInPlace(bool Value) {
    FReadsInPlace = Value;
    FReadBuffer = Value ? FActiveBuffer : nullptr;
  }
  TRecordBuffer Spare() const { return Slot(FCapacity).Buffer; }
  TRecordBuffer Temp() const { return FTemp.Buffer; }

  // Allocates Capacity + 1 buffers and the temporary one; on a failure frees
  // those made and passes the failure on, leaving no buffers.
  void Allocate(int Capacity);
  void FreeAll();
  // Lets go of the buffers without freeing them, when the hooks that would
  // free them are gone.
  void Forget();
  // A new capacity: the active record stays (records before it drop out when
  // it would lie beyond the new capacity), buffers beyond the capacity are
  // freed, new ones allocated.
  void Resize(int Capacity);
  // No records.
  void Empty();

  // The spare holds a new fetch (its generation is renewed): it becomes the
  // last record; a full window drops its first record. Returns the records
  // dropped (0 or 1).
  int AppendSpare() {
    if (FCount < FCapacity) {
      std::swap(Slot(FCount), Slot(FCapacity));
      ++FCount;
      FCurrent = FCount - 1;
      Sync();
      return 0;
    }
    // The first slot becomes the spare, the spare the last record.
    FHead = Physical(1);
    Renew(Slot(FCapacity));
    if (FActive > 0) --FActive;
    FCurrent = FCount - 1;
    Sync();
    return 1;
  }
  // The spare holds the record after the last, just fetched (its
  // generation is renewed): it becomes the last record, the active one and
  // the data cursor's; a full window drops its first record. Returns the
  // records dropped (0 or 1).
  int AdvanceToSpare() {
    TSlot& spare = Slot(FCapacity);
    Renew(spare);
    const TRecordBuffer filled = spare.Buffer;
    int dropped = 0;
    if (FCount < FCapacity) {
      std::swap(Slot(FCount), spare);
      ++FCount;
    } else {
      // The first slot becomes the spare, the spare the last record.
      Renew(FSlots[FHead]);
      FHead = FHead + 1 == FRing ? 0 : FHead + 1;
      dropped = 1;
    }
    FActive = FCurrent = FCount - 1;
    FActiveBuffer = filled;
    FReadBuffer = FReadsInPlace ? filled : nullptr;
    return dropped;
  }
  // The spare becomes the first record; a full window drops its last one.
  // The active index moves with its record.
  void PrependSpare();
  // The spare becomes the record at Index, those from Index on move one
  // down; a full window drops its last record into the spare.
  void InsertSpare(int Index);
  // The record at Index leaves the window (its buffer becomes the spare).
  void Remove(int Index);
  // The spare becomes the only record: Count 1, Active 0, Current 0.
  void ResetToSpare();
  // Marks the spare filled (a new generation) before it is placed.
  void RenewSpare() { Renew(Slot(FCapacity)); }

  // The slots' arrangement, to put back after a step that failed.
  struct TSnapshot {
    std::vector<std::pair<TRecordBuffer, std::uint64_t>> Slots;
    std::size_t Head = 0;
    int Count = 0;
    int Active = 0;
    int Current = -1;
  };
  TSnapshot Snapshot() const;
  void Restore(const TSnapshot& Snapshot);

  // The generation of a buffer that holds a record of the window, 0 for any
  // other buffer.
  std::uint64_t GenerationOf(TRecordBuffer Buffer) const;

 private:
  struct TSlot {
    TRecordBuffer Buffer = nullptr;
    std::uint64_t Generation = 0;
  };
  std::uint64_t NewGeneration() { return ++FLastGeneration; }
  void Renew(TSlot& Slot) { Slot.Generation = NewGeneration(); }
  // The slot at a place of the window (0 .. Capacity - 1, then the spare).
  std::size_t Physical(int Logical) const {
    const std::size_t i = FHead + static_cast<std::size_t>(Logical);
    return i >= FRing ? i - FRing : i;
  }
  const TSlot& Slot(int Logical) const { return FSlots[Physical(Logical)]; }
  TSlot& Slot(int Logical) { return FSlots[Physical(Logical)]; }
  // Puts the ring's head at the first slot.
  void Straighten();
  // Brings the ring's size and the active buffer in step with the slots;
  // every change of the slots, the count or the active index ends with it.
  void Sync() {
    FRing = FSlots.size();
    FActiveBuffer = FCount > 0 ? Slot(FActive).Buffer : nullptr;
    FReadBuffer = FReadsInPlace ? FActiveBuffer : nullptr;
  }

  TAllocate FAllocate;
  TFree FFree;
  std::vector<TSlot> FSlots;  // Capacity window slots and the spare, from FHead on
  std::size_t FRing = 0;      // FSlots.size(), read by every step
  std::size_t FHead = 0;
  TRecordBuffer FActiveBuffer = nullptr;
  TRecordBuffer FReadBuffer = nullptr;  // FActiveBuffer while FReadsInPlace, else null
  bool FReadsInPlace = false;
  std::uint64_t FLastGeneration = 0;
  TSlot FTemp;
  int FCapacity = 0;
  int FCount = 0;
  int FActive = 0;
  int FCurrent = -1;
};

}  // namespace dataset
