#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base_object.h"
#include "engine/base/os_file.h"
#include "engine/base/sync.h"

namespace morvat {

class TMORVATEngineManager;

// Origins of a seek.
inline constexpr std::int32_t FileSeekFromBeginning = 0;
inline constexpr std::int32_t FileSeekFromCurrent = 1;
inline constexpr std::int32_t FileSeekFromEnd = 2;

// Memory files keep their contents in chunks of this many bytes.
inline constexpr std::int64_t MemoryFileChunkSize = 65536;
// A memory file given a spill folder moves its contents to the disk when it
// grows past this many bytes.
inline constexpr std::int64_t MemoryFileSpillBytes = 16 * 1024 * 1024;

// One file of the process, shared by every engine object that has it open.
// The engine manager's registries keep one object per file name and give each
// opener a handle on it. The base class keeps the handles (each with its own
// position), the logical size and the list of byte ranges locked in this
// process; it is what a memory file builds on.
//
// Results: Open and CreateNew give a handle (> 0) or a negated engine error
// code; Rename and Delete 0 or a negated code; Read and Write the number of
// bytes moved, -1 on failure; Seek the new position, -1 when refused.
//
// Positions are never negative. A seek that would make one negative (or
// overflow) is refused: it answers -1 and leaves the handle without a valid
// position, so that a read or write that follows fails instead of moving the
// bytes of some other place. The next successful seek from the beginning or
// the end makes the position valid again.
//
// Locks: FFileSection (re-entrant) guards the handles, positions, size,
// contents and every transfer; callers may hold it across a seek and the
// following transfer. FLockSection guards the lock list. The flags and the
// name are changed by the registry, under its write lock, while the file has
// no users, or by the file's own open.
//
// A file belongs to its registry (see TMORVATFileList): engine files reach it
// through weak references.
class TMORVATFile : public TMORVATBaseObject, public std::enable_shared_from_this<TMORVATFile> {
 public:
  TMORVATFile(TMORVATEngineManager& Owner, std::string_view FileName);
  ~TMORVATFile() override;

  // The logical size in bytes.
  virtual std::int64_t FileSize();
  // Makes the file empty and gives a first handle (creation is exclusive).
  virtual std::int32_t CreateNew();
  // -11012 when the file already has 65535 users.
  virtual std::int32_t Open();
  // Unknown handles are ignored.
  virtual void Close(std::int32_t FileHandle);
  virtual std::int32_t Rename(std::string_view NewName);
  // Renames the file while this process holds it open exclusively; nobody
  // else can open it meanwhile under either name.
  virtual std::int32_t RenameHeld(std::string_view NewName);
  // Exchanges the names of this file and Other, a file of the same kind,
  // both held open exclusively by this process, in one step: nobody else
  // opens either name meanwhile, nor finds it free.
  virtual std::int32_t ExchangeHeld(TMORVATFile& Other);
  virtual std::int32_t Delete();
  // Closes the handle and, when that was the last, deletes the file: the
  // end of a temporary file. 0 or a negated engine code of the delete.
  virtual std::int32_t CloseAndDelete(std::int32_t FileHandle);
  // NumBytes 0 of Write ends the file at the handle's position.
  virtual std::int32_t Read(std::int32_t FileHandle, void* Buffer, std::int32_t NumBytes);
  virtual std::int32_t Write(std::int32_t FileHandle, const void* Buffer, std::int32_t NumBytes);
  virtual bool Flush(std::int32_t FileHandle);
  // Starts writing the file's changes to the disk without waiting for them:
  // a later Flush waits for less. Nothing for a file in memory.
  virtual void StartFlush(std::int32_t FileHandle);
  virtual std::int64_t Seek(std::int32_t FileHandle, std::int64_t Position, std::int32_t From);
  // Byte-range locks of this process: a range that overlaps any range locked
  // in this process fails at once, whichever opener locked it. Unlock finds
  // the lock by its offset alone.
  virtual bool Lock(std::int64_t Offset, std::int64_t LockLength);
  virtual bool Unlock(std::int64_t Offset, std::int64_t LockLength);
  // Unlocks the one-byte locks at Offsets (ascending), each locked on its
  // own; true when every one was held so and is unlocked (an offset not held
  // so is left alone; when the system refuses a part, the offsets leave the
  // list all the same). The system is called once for each stretch between
  // the locks that stay held, not once for each byte: a transaction's commit
  // gives back thousands of record locks, and the system walks its whole list
  // of the file's locks at every call.
  bool UnlockEach(std::span<const std::int64_t> Offsets);
  // Gives back the lock of LockLength bytes at Offset except the bytes Keep
  // names (ascending, inside the range), which stay locked one byte each,
  // without a moment unlocked. False when no such lock is held or the system
  // refused to give back a part; the list no longer holds the range then.
  bool SplitLock(std::int64_t Offset, std::int64_t LockLength, std::span<const std::int64_t> Keep);

  void LockFileSection() { FFileSection.Enter(); }
  void UnlockFileSection() { FFileSection.Leave(); }
  // For std::lock_guard and std::scoped_lock.
  TMORVATCriticalSection& FileSection() { return FFileSection; }

  TMORVATEngineManager& EngineManager() const { return FEngineManager; }
  const std::string& FileName() const { return FFileName; }
  std::uint16_t UseCount();
  std::int32_t LastHandle();
  std::int32_t LockCount();

  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value) { FExclusive = Value; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  bool MarkedReadOnly() const { return FMarkedReadOnly; }
  bool Temporary() const { return FTemporary; }
  void SetTemporary(bool Value) { FTemporary = Value; }
  bool Hidden() const { return FHidden; }
  void SetHidden(bool Value) { FHidden = Value; }
  // CreateNew fails (EEXIST, -11013) when a file of the name exists already,
  // instead of emptying it.
  bool FailIfExists() const { return FFailIfExists; }
  void SetFailIfExists(bool Value) { FFailIfExists = Value; }

 protected:
  struct THandleEntry {
    std::int32_t Handle;
    std::int64_t Position;  // -1 after a refused seek
  };
  struct TLockEntry {
    std::int64_t Offset;
    std::int64_t LastByte;
    std::int64_t Length;
  };

  // The entry of a handle; null when unknown. Called under FFileSection.
  THandleEntry* FindHandle(std::int32_t FileHandle);
  // The position a seek asks for, or -1 when it would be negative or
  // overflow. Current is the handle's position, EndPosition the file's size.
  static std::int64_t SeekTarget(std::int64_t Current, std::int64_t EndPosition,
                                 std::int64_t Position, std::int32_t From);
  // Adds a range to the in-process lock list; false when it overlaps one.
  bool AddLock(std::int64_t Offset, std::int64_t LockLength);
  // Removes the lock at Offset (of that length too when MatchLength is set);
  // false when there is none.
  bool RemoveLock(std::int64_t Offset, std::int64_t LockLength, bool MatchLength);
  void ClearLocks();
  // The system's part of giving back bytes of a held lock; nothing for a
  // file in memory.
  virtual bool UnlockSystemRange(std::int64_t Offset, std::int64_t LockLength) {
    (void)Offset;
    (void)LockLength;
    return true;
  }

  TMORVATEngineManager& FEngineManager;
  TMORVATCriticalSection FLockSection;
  TMORVATCriticalSection FFileSection;
  bool FExclusive = false;
  bool FReadOnly = false;
  bool FMarkedReadOnly = false;
  bool FTemporary = false;
  bool FHidden = false;
  bool FFailIfExists = false;
  std::string FFileName;
  std::int64_t FFileSize = 0;
  // By offset; ranges never overlap. A map, so that the many record locks a
  // transaction keeps are added and removed in logarithmic time.
  std::map<std::int64_t, TLockEntry> FLocksList;
  // The lock added last, while no lock has left the list since: records
  // locked one after another lie next to it, and their place is looked for
  // there before the walk down the tree.
  std::map<std::int64_t, TLockEntry>::iterator FLastAdded;
  bool FHasLastAdded = false;
  // Forgets the lock added last, before any lock leaves the list.
  void ForgetLastAdded() { FHasLastAdded = false; }
  std::uint16_t FUseCount = 0;
  std::vector<THandleEntry> FHandlesList;
  // Handles start at 1 and are not reused until the numbers run out.
  std::int32_t FLastHandle = 0;
  bool FHandleNumbersWrapped = false;  // numbers given out may be in use again
};

// A file kept in memory, in chunks of MemoryFileChunkSize bytes. Bytes beyond
// the logical size always read as zero, so a file that shrinks and grows
// again reads zeros where it grew. The chunks hold written bytes only up to
// the end of what was written (FFilledTo): what lies after it reads as zero
// without being stored, so a small file costs no clearing of whole chunks.
//
class TMORVATMemoryFile : public TMORVATFile {
 public:
  TMORVATMemoryFile(TMORVATEngineManager& Owner, std::string_view FileName);
  ~TMORVATMemoryFile() override;

  // Set while the file is empty, before its first write.
  void SetSpillFolder(std::string_view Folder);
  // Whether the contents are on the disk.
  bool Spilled();

  std::int32_t CreateNew() override;
  std::int32_t Read(std::int32_t FileHandle, void* Buffer, std::int32_t NumBytes) override;
  std::int32_t Write(std::int32_t FileHandle, const void* Buffer, std::int32_t NumBytes) override;

  // The chunk capacity in bytes, a multiple of MemoryFileChunkSize.
  std::int64_t FileBufferSize();
  // The chunk that holds the byte at Offset, when that byte is stored (within
  // the logical size and written): its first byte, with Begin and End set to
  // the file positions of the chunk's stored bytes (End at most the logical
  // size and the end of what was written). Null, with nothing set, for a
  // byte not stored and once the contents have spilled to the disk. The
  // bytes stay where they are until the next write, creation or close
  // through any handle: a caller that holds the file alone may read them
  // until it changes the file.
  const std::uint8_t* StoredChunk(std::int64_t Offset, std::int64_t& Begin, std::int64_t& End);

 private:
  // 0 frees every chunk; a larger capacity than held appends chunks whose
  // bytes are not set (they lie after FFilledTo). Never shrinks otherwise.
  void ResizeFileBuffer(std::int64_t NewSize);
  // Drops the contents from NewSize on: frees the chunks after it and moves
  // FFilledTo back to it.
  void TruncateFileBuffer(std::int64_t NewSize);
  // Bytes at and after FFilledTo read as zero.
  void CopyFromChunks(std::int64_t Offset, std::uint8_t* Buffer, std::int64_t Count) const;
  // Zeroes the gap between FFilledTo and Offset first, so that every byte
  // before the new FFilledTo is set.
  void CopyToChunks(std::int64_t Offset, const std::uint8_t* Buffer, std::int64_t Count);
  void ZeroChunks(std::int64_t Offset, std::int64_t Count);
  // Moves the contents to an unnamed file of the spill folder; false (the
  // contents stay in memory, and the folder is forgotten) when it refuses.
  bool Spill();
  void CloseSpillFile();

  std::vector<std::unique_ptr<std::uint8_t[]>> FFileBuffers;
  std::int64_t FFileBufferSize = 0;
  // The chunks' bytes before this position are the file's (or zeros); those
  // from it on were never set and read as zero.
  std::int64_t FFilledTo = 0;
  std::string FSpillFolder;
  // The unnamed file that holds the contents once they have spilled.
  TOSFileHandle FSpillHandle = InvalidOSFileHandle;
};

// A file on disk: every handle works on the one operating-system file, opened
// at the first open and closed at the last close, and all handles share one
// position (kept here and used with positioned reads and writes). Locks are
// decided in this process by the lock list and between processes by the
// operating system's byte-range locks.
class TMORVATPhysicalFile : public TMORVATFile {
 public:
  TMORVATPhysicalFile(TMORVATEngineManager& Owner, std::string_view FileName);
  ~TMORVATPhysicalFile() override;

  // Leaves the shared position at the end.
  std::int64_t FileSize() override;
  std::int32_t CreateNew() override;
  std::int32_t Open() override;
  void Close(std::int32_t FileHandle) override;
  std::int32_t Rename(std::string_view NewName) override;
  std::int32_t RenameHeld(std::string_view NewName) override;
  std::int32_t ExchangeHeld(TMORVATFile& Other) override;
  std::int32_t Delete() override;
  // The last handle deletes the file while it still holds it, so that no
  // other open needs to be ruled out again.
  std::int32_t CloseAndDelete(std::int32_t FileHandle) override;
  std::int32_t Read(std::int32_t FileHandle, void* Buffer, std::int32_t NumBytes) override;
  std::int32_t Write(std::int32_t FileHandle, const void* Buffer, std::int32_t NumBytes) override;
  bool Flush(std::int32_t FileHandle) override;
  void StartFlush(std::int32_t FileHandle) override;
  std::int64_t Seek(std::int32_t FileHandle, std::int64_t Position, std::int32_t From) override;
  bool Lock(std::int64_t Offset, std::int64_t LockLength) override;
  // The range must match a lock exactly.
  bool Unlock(std::int64_t Offset, std::int64_t LockLength) override;

  // Moves up to Count bytes from this file's shared position to the target's
  // inside the operating system, without passing them through the process,
  // and advances both positions by what moved. The count moved, fewer only
  // at the end of this file; -1 when the system cannot or did not (the
  // caller then reads and writes the rest itself). A class that watches the
  // transfers answers -1, so that copies pass through Read and Write.
  virtual std::int32_t CopyRangeTo(TMORVATPhysicalFile& Target, std::int32_t Count);

  TOSFileHandle PhysicalHandle() const { return FPhysicalHandle; }

 private:
  void ClosePhysical();
  bool UnlockSystemRange(std::int64_t Offset, std::int64_t LockLength) override;

  TOSFileHandle FPhysicalHandle = InvalidOSFileHandle;
  bool FOpenedReadOnly = false;  // the operating-system file is open for reading only
  std::int64_t FPosition = 0;    // the shared position, -1 after a refused seek
};

}  // namespace morvat
