/*
 * Keeps a table of owned objects under integer handles, with a bitmap as the record of which
 * handles are taken and an array, indexed by handle, holding the pointers. Storing goes through
 * StoreObject, which grows the array through SetNumObjects and EnsureObjectCapacity, and the bit
 * is set only after that succeeds. Locking takes a separate path: LockSlot turns a handle into an
 * atomic slot without touching the object array, so it can run while that array is being
 * reallocated. Growth publishes in a fixed order, first the lock blocks and then the object count,
 * and LockSlot reads them in the reverse order.
 */
#include "engine/base/handle_objects.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>

#include "platform/rtl/exceptions.h"

namespace morvat {

TMORVATHandleObject::~TMORVATHandleObject() = default;

namespace {

// A handle's lock outlasts its object, so AddObject can meet one still held from the handle's
// earlier use; this bounds that wait.
constexpr std::int32_t NewObjectLockTimeout = 1;  // ms

}  // namespace

TMORVATHandleObjects::TMORVATHandleObjects(std::int32_t MaximumSize, bool ObjectsAreLockable)
    : FLockableObjects(ObjectsAreLockable),
      FObjectExpandCount(std::max<std::int32_t>(1, std::max<std::int32_t>(0, MaximumSize) / 16)) {
  FHandles.SetBitCount(std::max<std::int32_t>(0, MaximumSize));
  // With 64 handles a block has 4 slots, giving 64 / 4 + 1 = 17 blocks, or 68 slots. Storing
  // handle 64 needs 65 elements, which also rounds up to 68.
  if (FLockableObjects) {
    // Handles run to MaximumSize, so the capacity never passes the block
    // that holds it.
    const std::int32_t blocks = FHandles.BitCount() / FObjectExpandCount + 1;
    FObjectLocks = std::make_unique<std::atomic<std::atomic<TMORVATReadWriteLock*>*>[]>(
        static_cast<std::size_t>(blocks));
    FLockBlocks.reserve(static_cast<std::size_t>(blocks));
  }
}

TMORVATHandleObjects::~TMORVATHandleObjects() {
  // Objects go first, while the bitmap and the locks still exist, because their destructors may
  // call RemoveObject on this table.
  FreeObjects();
  std::lock_guard<TMORVATCriticalSection> guard(FLockSection);
  for (const TLockBlock& block : FLockBlocks) {
    for (std::int32_t i = 0; i < FObjectExpandCount; ++i)
      delete block[static_cast<std::size_t>(i)].exchange(nullptr);
  }
}

void TMORVATHandleObjects::EnsureObjectCapacity(std::int64_t Count) {
  const std::int64_t step = FObjectExpandCount;
  // Rounds up to a whole number of steps: with a step of 4, a Count of 65 gives 68. The 64-bit
  // arithmetic keeps the sum from overflowing before the limit check.
  const std::int64_t rounded = (Count + step - 1) / step * step;
  if (rounded <= FObjectCapacity) return;
  // Handles stop at MaximumSize, so this bound is only ever reached by a
  // table of nearly 2^31 handles.
  if (rounded > std::numeric_limits<std::int32_t>::max()) throw std::bad_alloc();
  const auto capacity = static_cast<std::int32_t>(rounded);
  FObjects.resize(static_cast<std::size_t>(capacity), nullptr);
  if (FLockableObjects) {
    // New blocks are published whole; the blocks made before stay where they
    // are for the threads that are locking or unlocking through them.
    while (static_cast<std::int64_t>(FLockBlocks.size()) * FObjectExpandCount < capacity) {
      // make_unique value-initialises the array, so each slot starts out null, meaning no lock
      // yet.
      FLockBlocks.push_back(std::make_unique<std::atomic<TMORVATReadWriteLock*>[]>(
          static_cast<std::size_t>(FObjectExpandCount)));
      FObjectLocks[FLockBlocks.size() - 1].store(FLockBlocks.back().get(),
                                                 std::memory_order_release);
    }
  }
  // Set last: if an allocation above throws, the next call repeats the growth and the loop resumes
  // after the blocks already made.
  FObjectCapacity = capacity;
}

void TMORVATHandleObjects::SetNumObjects(std::int64_t Count) {
  if (Count <= FNumObjects.load(std::memory_order_relaxed)) return;
  EnsureObjectCapacity(Count);
  // The release store pairs with the acquire load in LockSlot, so a thread that sees the new count
  // also sees the blocks beneath it.
  FNumObjects.store(static_cast<std::int32_t>(Count), std::memory_order_release);
}

// The slot is emptied before the old object is deleted, so a destructor that looks up its handle
// does not find itself. Storing null never grows the table.
void TMORVATHandleObjects::StoreObject(std::int32_t Index, TMORVATHandleObject* Value,
                                       bool FreeOld) {
  if (Index < NumObjects()) {
    TMORVATHandleObject* old = FObjects[static_cast<std::size_t>(Index)];
    FObjects[static_cast<std::size_t>(Index)] = nullptr;
    if (FreeOld && old != Value) delete old;
  }
  if (Value == nullptr) return;
  SetNumObjects(static_cast<std::int64_t>(Index) + 1);
  FObjects[static_cast<std::size_t>(Index)] = Value;
}

void TMORVATHandleObjects::AddObject(TMORVATHandleObject* Value, bool AcquireLock) {
  std::int32_t handle = 0;
  if (!FHandles.NextBitClear(handle))
    throw rtl::Exception("Handle objects container capacity (" +
                         std::to_string(FHandles.BitCount()) + ") exceeded");
  // Store first: when growing the arrays fails, the handle stays free.
  StoreObject(handle, Value, true);
  FHandles.SetBit(handle);
  Value->SetHandle(handle);
  if (AcquireLock && FLockableObjects && !LockObject(Value, NewObjectLockTimeout))
    throw rtl::Exception("Cannot lock new handle object (" + std::to_string(handle) + ")");
}

// An object already under this handle is displaced without being freed, so it is no longer the
// table's to free.
void TMORVATHandleObjects::SetObject(TMORVATHandleObject* Value) {
  const std::int32_t handle = Value->Handle();
  if (!InRange(handle)) return;
  StoreObject(handle, Value, false);
  FHandles.SetBit(handle);
}

// Goes by the handle alone and, unlike RemoveObject, does not check that Value is the object
// stored there.
void TMORVATHandleObjects::ClearObject(TMORVATHandleObject* Value) {
  const std::int32_t handle = Value->Handle();
  if (!InRange(handle)) return;
  FHandles.ClearBit(handle);
  StoreObject(handle, nullptr, false);
}

bool TMORVATHandleObjects::RemoveObject(TMORVATHandleObject* Value, bool ReleaseLock) {
  const std::int32_t handle = Value->Handle();
  if (handle == 0) return false;
  bool wasInUse = false;
  bool heldByOther = false;
  if (InRange(handle) && FHandles.BitSet(handle)) {
    if (FindObject(handle) == Value) {
      wasInUse = true;
      FHandles.ClearBit(handle);
      StoreObject(handle, nullptr, false);
    } else {
      // A stale handle: freeing it would let two objects share the handle.
      heldByOther = true;
    }
  }
  // Must come before the handle is reset, since UnlockObject finds the lock through Value's
  // handle.
  if (ReleaseLock && FLockableObjects && !FFreeing && !heldByOther) UnlockObject(Value);
  Value->SetHandle(0);
  return wasInUse;
}

bool TMORVATHandleObjects::ObjectExists(std::int32_t Handle) const {
  return InRange(Handle) && FHandles.BitSet(Handle);
}

TMORVATHandleObject* TMORVATHandleObjects::FindObject(std::int32_t Handle) const {
  if (!ObjectExists(Handle) || Handle >= NumObjects()) return nullptr;
  return FObjects[static_cast<std::size_t>(Handle)];
}

bool TMORVATHandleObjects::NextObject(std::int32_t& Handle,
                                      TMORVATHandleObject*& HandleObject) const {
  // The search runs on a copy, which leaves the caller's Handle untouched when nothing follows.
  std::int32_t next = Handle;
  if (!FHandles.NextBitSet(next)) return false;
  Handle = next;
  HandleObject = FindObject(next);
  return true;
}

void TMORVATHandleObjects::FreeObjects() {
  struct TFreeingScope {
    bool& Flag;
    explicit TFreeingScope(bool& flag) : Flag(flag) { Flag = true; }
    ~TFreeingScope() { Flag = false; }
  } freeing(FFreeing);
  std::int32_t handle = 0;
  TMORVATHandleObject* object = nullptr;
  // Each object is cleared before its deletion but keeps its handle number, so RemoveObject called
  // from its destructor finds the bit clear and returns false. The walk continues upwards from the
  // handle just freed.
  while (NextObject(handle, object)) {
    ClearObject(object);
    delete object;
  }
}

// Only a handle below NumObjects has a slot: its block was published before
// NumObjects was raised past it.
std::atomic<TMORVATReadWriteLock*>* TMORVATHandleObjects::LockSlot(
    const TMORVATHandleObject* Value) const {
  const std::int32_t handle = Value->Handle();
  if (!FLockableObjects || !InRange(handle) ||
      handle >= FNumObjects.load(std::memory_order_acquire))
    return nullptr;
  // With blocks of 4, handle 6 lies in block 1 at slot 2.
  std::atomic<TMORVATReadWriteLock*>* block =
      FObjectLocks[static_cast<std::size_t>(handle / FObjectExpandCount)].load(
          std::memory_order_acquire);
  return &block[static_cast<std::size_t>(handle % FObjectExpandCount)];
}

// Locks already made are returned without entering FLockSection. The second load, inside it,
// catches a lock that another thread made in between, and the release store lets other threads see
// the lock fully constructed.
TMORVATReadWriteLock* TMORVATHandleObjects::EnsureObjectLock(
    std::atomic<TMORVATReadWriteLock*>& Slot) {
  TMORVATReadWriteLock* lock = Slot.load(std::memory_order_acquire);
  if (lock != nullptr) return lock;
  std::lock_guard<TMORVATCriticalSection> guard(FLockSection);
  lock = Slot.load(std::memory_order_relaxed);
  if (lock == nullptr) {
    lock = new TMORVATReadWriteLock();
    Slot.store(lock, std::memory_order_release);
  }
  return lock;
}

bool TMORVATHandleObjects::LockObject(TMORVATHandleObject* Value, std::int32_t WaitTimeout) {
  std::atomic<TMORVATReadWriteLock*>* slot = LockSlot(Value);
  if (slot == nullptr) return false;
  // FLockSection is released before EnterWrite starts waiting, so a long wait on one handle does
  // not hold up first locks on others.
  return EnsureObjectLock(*slot)->EnterWrite(WaitTimeout);
}

bool TMORVATHandleObjects::UnlockObject(TMORVATHandleObject* Value) {
  std::atomic<TMORVATReadWriteLock*>* slot = LockSlot(Value);
  if (slot == nullptr) return false;
  TMORVATReadWriteLock* lock = slot->load(std::memory_order_acquire);
  if (lock == nullptr) return false;
  return lock->LeaveWrite();
}

}  // namespace morvat
