#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/base_object.h"
#include "engine/base/bitmap.h"
#include "engine/base/sync.h"

namespace morvat {

// An engine object that a handle table can number: sessions' databases,
// cursors, filters, BLOB buffers, statements and server threads are found
// again by their handle, locally and over the remote protocol.
class TMORVATHandleObject : public TMORVATBaseObject {
 public:
  TMORVATHandleObject() = default;
  ~TMORVATHandleObject() override;

  // The object's number in its handle table; 0 while it is in none.
  std::int32_t Handle() const { return FHandle; }
  void SetHandle(std::int32_t Value) { FHandle = Value; }

 protected:
  std::int32_t FHandle = 0;
};

// A table that numbers objects from 1 to its maximum size. The lowest free
// handle is always given out, so handles are reused after removal. The table
// owns the objects it holds: FreeObjects and the destructor free them;
// removing or clearing an object never does.
//
// A lockable table gives each handle its own read-write lock, made when the
// handle is first locked and kept until the table goes; the next object given
// that handle uses the same lock.
//
// Concurrency: the table is not thread-safe. Its owner serialises AddObject,
// SetObject, ClearObject, RemoveObject, FreeObjects and the lookups (a lookup
// may run beside another lookup). LockObject and UnlockObject may run on
// several threads at once, beside lookups and also beside AddObject or
// SetObject growing the table: the per-handle lock slots lie in blocks that
// never move once made. FLockSection makes sure that threads locking a handle
// for the first time at once make one lock.
class TMORVATHandleObjects : public TMORVATBaseObject {
 public:
  // A table of MaximumSize handles (a negative size counts as 0).
  TMORVATHandleObjects(std::int32_t MaximumSize, bool ObjectsAreLockable);
  ~TMORVATHandleObjects() override;

  // One more than the highest handle stored so far (never shrinks).
  std::int32_t NumObjects() const { return FNumObjects.load(std::memory_order_relaxed); }
  std::int32_t MaximumSize() const { return FHandles.BitCount(); }
  // The length of the object array, which grows in steps of a sixteenth of
  // the maximum size (at least 1).
  std::int32_t ObjectCapacity() const { return FObjectCapacity; }
  bool LockableObjects() const { return FLockableObjects; }

  // Gives Value the lowest free handle and stores it. A full table raises
  // rtl::Exception "Handle objects container capacity (<size>) exceeded" and
  // changes nothing. With AcquireLock, a lockable table also write-locks the
  // object within 1 ms; when that fails (the handle's lock is still held) it
  // raises rtl::Exception "Cannot lock new handle object (<handle>)", with the
  // object already stored (and so owned by the table) under its handle.
  void AddObject(TMORVATHandleObject* Value, bool AcquireLock = false);
  // Stores Value under the handle it already carries and marks the handle
  // used; ignored when that handle is outside 1..MaximumSize.
  void SetObject(TMORVATHandleObject* Value);
  // Marks Value's handle free and empties its slot, leaving the object and
  // its handle as they are; ignored when the handle is out of range.
  void ClearObject(TMORVATHandleObject* Value);
  // Takes Value out of the table; always sets its handle to 0.
  // - handle 0: false, nothing else changes;
  // - Value stored under its handle: true, the handle is free again;
  // - the handle is free (or out of range): false;
  // - another object is stored under the handle (Value's handle is stale):
  //   false, and the other object keeps its handle and lock.
  // With ReleaseLock, a lockable table releases the handle's write lock,
  // except when another object holds the handle and while FreeObjects runs.
  bool RemoveObject(TMORVATHandleObject* Value, bool ReleaseLock = false);

  // True when the handle is within 1..MaximumSize and in use.
  bool ObjectExists(std::int32_t Handle) const;
  // The object stored under the handle; null when out of range or free.
  TMORVATHandleObject* FindObject(std::int32_t Handle) const;
  // Moves Handle to the next handle in use after it (start with 0) and gives
  // its object; false, changing nothing, after the last one.
  bool NextObject(std::int32_t& Handle, TMORVATHandleObject*& HandleObject) const;
  // Frees every object in the table. An object's destructor may call
  // RemoveObject on this table: it finds its handle already free and touches
  // no lock.
  void FreeObjects();

  // Write-locks the lock of Value's handle within WaitTimeout ms (-1: without
  // limit). False when the table is not lockable, the handle is out of range
  // or not below NumObjects (never stored, so UnlockObject could not release
  // it), or the time-out passed.
  bool LockObject(TMORVATHandleObject* Value, std::int32_t WaitTimeout);
  // Releases that write lock. False when the table is not lockable, the
  // handle is out of range or not below NumObjects, or it has no lock yet.
  bool UnlockObject(TMORVATHandleObject* Value);

 private:
  void EnsureObjectCapacity(std::int64_t Count);
  void SetNumObjects(std::int64_t Count);
  void StoreObject(std::int32_t Index, TMORVATHandleObject* Value, bool FreeOld);
  bool InRange(std::int32_t Handle) const { return Handle >= 1 && Handle <= FHandles.BitCount(); }
  // The lock slot of Value's handle; null when the table is not lockable or
  // the handle is out of range or not below NumObjects.
  std::atomic<TMORVATReadWriteLock*>* LockSlot(const TMORVATHandleObject* Value) const;
  TMORVATReadWriteLock* EnsureObjectLock(std::atomic<TMORVATReadWriteLock*>& Slot);

  TMORVATBitmap FHandles;  // bit h set: handle h in use
  const bool FLockableObjects;
  bool FFreeing = false;  // true while FreeObjects runs
  // Indexed by the handle itself; element 0 is never used.
  std::vector<TMORVATHandleObject*> FObjects;
  // FLockSection guards the making and freeing of the per-handle locks.
  TMORVATCriticalSection FLockSection;
  // The per-handle locks, indexed like FObjects (null until the handle is
  // first locked), in blocks of FObjectExpandCount slots: block b holds the
  // handles from b * FObjectExpandCount on. The block table is made at
  // construction for the whole maximum size and a block when the capacity
  // first reaches it, so a slot never moves while another thread uses it.
  // Only a lockable table has them.
  using TLockBlock = std::unique_ptr<std::atomic<TMORVATReadWriteLock*>[]>;
  std::unique_ptr<std::atomic<std::atomic<TMORVATReadWriteLock*>*>[]> FObjectLocks;
  std::vector<TLockBlock> FLockBlocks;  // owns the blocks that FObjectLocks points to
  // Written by the owner only; read by LockObject and UnlockObject on any
  // thread.
  std::atomic<std::int32_t> FNumObjects{0};
  const std::int32_t FObjectExpandCount;
  std::int32_t FObjectCapacity = 0;
};

}  // namespace morvat
