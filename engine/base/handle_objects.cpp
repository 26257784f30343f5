#include "engine/base/handle_objects.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>

#include "platform/rtl/exceptions.h"

namespace morvat {

TMORVATHandleObject::~TMORVATHandleObject() = default;

namespace {

constexpr std::int32_t NewObjectLockTimeout = 1;  // ms

}  // namespace

TMORVATHandleObjects::TMORVATHandleObjects(std::int32_t MaximumSize, bool ObjectsAreLockable)
    : FLockableObjects(ObjectsAreLockable),
      FObjectExpandCount(std::max<std::int32_t>(1, std::max<std::int32_t>(0, MaximumSize) / 16)) {
  FHandles.SetBitCount(std::max<std::int32_t>(0, MaximumSize));
}

TMORVATHandleObjects::~TMORVATHandleObjects() {
  FreeObjects();
  if (FLockableObjects) {
    std::lock_guard<TMORVATCriticalSection> guard(FLockSection);
    for (std::int32_t i = 0; i < FObjectCapacity; ++i)
      delete FObjectLocks[i].exchange(nullptr);
  }
}

void TMORVATHandleObjects::EnsureObjectCapacity(std::int64_t Count) {
  const std::int64_t step = FObjectExpandCount;
  const std::int64_t rounded = (Count + step - 1) / step * step;
  if (rounded <= FObjectCapacity) return;
  // Handles stop at MaximumSize, so this bound is only ever reached by a
  // table of nearly 2^31 handles.
  if (rounded > std::numeric_limits<std::int32_t>::max()) throw std::bad_alloc();
  const auto capacity = static_cast<std::int32_t>(rounded);
  FObjects.resize(static_cast<std::size_t>(capacity), nullptr);
  if (FLockableObjects) {
    auto locks = std::make_unique<std::atomic<TMORVATReadWriteLock*>[]>(capacity);
    for (std::int32_t i = 0; i < capacity; ++i)
      locks[i].store(i < FObjectCapacity ? FObjectLocks[i].load() : nullptr);
    FObjectLocks = std::move(locks);
  }
  FObjectCapacity = capacity;
}

void TMORVATHandleObjects::SetNumObjects(std::int64_t Count) {
  if (Count <= FNumObjects) return;
  EnsureObjectCapacity(Count);
  FNumObjects = static_cast<std::int32_t>(Count);
}

void TMORVATHandleObjects::StoreObject(std::int32_t Index, TMORVATHandleObject* Value,
                                       bool FreeOld) {
  if (Index < FNumObjects) {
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

void TMORVATHandleObjects::SetObject(TMORVATHandleObject* Value) {
  const std::int32_t handle = Value->Handle();
  if (!InRange(handle)) return;
  StoreObject(handle, Value, false);
  FHandles.SetBit(handle);
}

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
  if (ReleaseLock && FLockableObjects && !FFreeing && !heldByOther) UnlockObject(Value);
  Value->SetHandle(0);
  return wasInUse;
}

bool TMORVATHandleObjects::ObjectExists(std::int32_t Handle) const {
  return InRange(Handle) && FHandles.BitSet(Handle);
}

TMORVATHandleObject* TMORVATHandleObjects::FindObject(std::int32_t Handle) const {
  if (!ObjectExists(Handle) || Handle >= FNumObjects) return nullptr;
  return FObjects[static_cast<std::size_t>(Handle)];
}

bool TMORVATHandleObjects::NextObject(std::int32_t& Handle,
                                      TMORVATHandleObject*& HandleObject) const {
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
  while (NextObject(handle, object)) {
    ClearObject(object);
    delete object;
  }
}

TMORVATReadWriteLock* TMORVATHandleObjects::EnsureObjectLock(std::int32_t Handle) {
  std::atomic<TMORVATReadWriteLock*>& slot = FObjectLocks[Handle];
  TMORVATReadWriteLock* lock = slot.load(std::memory_order_acquire);
  if (lock != nullptr) return lock;
  std::lock_guard<TMORVATCriticalSection> guard(FLockSection);
  lock = slot.load(std::memory_order_relaxed);
  if (lock == nullptr) {
    lock = new TMORVATReadWriteLock();
    slot.store(lock, std::memory_order_release);
  }
  return lock;
}

bool TMORVATHandleObjects::LockObject(TMORVATHandleObject* Value, std::int32_t WaitTimeout) {
  const std::int32_t handle = Value->Handle();
  if (!FLockableObjects || !InRange(handle) || handle >= FObjectCapacity) return false;
  return EnsureObjectLock(handle)->EnterWrite(WaitTimeout);
}

bool TMORVATHandleObjects::UnlockObject(TMORVATHandleObject* Value) {
  const std::int32_t handle = Value->Handle();
  if (!FLockableObjects || !InRange(handle) || handle >= FNumObjects) return false;
  TMORVATReadWriteLock* lock = FObjectLocks[handle].load(std::memory_order_acquire);
  if (lock == nullptr) return false;
  return lock->LeaveWrite();
}

}  // namespace morvat
