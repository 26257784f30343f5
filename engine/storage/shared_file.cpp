/*
 * Implements files that several users within the process share, each under a numbered handle. The
 * base class keeps name, handles, logical size and byte-range locks; the memory file adds chunks
 * of storage, or an unnamed disk file once it grows large; the physical file adds one
 * operating-system handle. Memory files have a position per handle, physical files a single one
 * for all users. FFileSection guards handles, positions and contents, FLockSection the lock list.
 * Methods take a section they already hold, so both must be recursive, and FFileSection comes
 * before FLockSection when both are needed.
 */
#include "engine/storage/shared_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>

#include "engine/base/system_call.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

namespace {

// Range checks subtract from this limit instead of adding to a position, because the sum itself
// could overflow.
constexpr std::int64_t MaxPosition = std::numeric_limits<std::int64_t>::max();

// The sections of two files for the life of the object, taken in the order of
// the files' addresses, so that two threads taking the same pair never wait
// for each other.
class TTwoFileSections {
 public:
  // std::less orders any two pointers, which the built-in comparison does not promise for
  // unrelated objects. Given the same file twice, it takes that file's section twice, which a
  // recursive section allows.
  TTwoFileSections(TMORVATFile& A, TMORVATFile& B)
      : FFirst(std::less<>()(&A, &B) ? A : B), FSecond(std::less<>()(&A, &B) ? B : A) {
    FFirst.LockFileSection();
    FSecond.LockFileSection();
  }
  ~TTwoFileSections() {
    FSecond.UnlockFileSection();
    FFirst.UnlockFileSection();
  }
  // A copy would give back both sections a second time.
  TTwoFileSections(const TTwoFileSections&) = delete;
  TTwoFileSections& operator=(const TTwoFileSections&) = delete;

 private:
  TMORVATFile& FFirst;
  TMORVATFile& FSecond;
};

// Positioned transfers of the whole count, resumed after interruptions. Read
// stops early only at the end of the file. Both answer -1 on failure, with the
// thread's last operating-system error set.
std::int32_t ReadAt(TOSFileHandle Handle, void* Buffer, std::int32_t Count, std::int64_t Offset) {
  auto* data = static_cast<char*>(Buffer);
  const auto count = static_cast<std::size_t>(Count);
  // Done counts the bytes already moved. If 10 bytes are wanted and the first call brings 4, the
  // next asks for 6 at Offset + 4. pread leaves the handle's own position alone.
  const ssize_t done = TransferAll(count, [&](std::size_t Done) {
    return ::pread(Handle, data + Done, count - Done, static_cast<off_t>(Offset + Done));
  });
  if (done < 0) {
    SetLastOSError(errno);
    return -1;
  }
  return static_cast<std::int32_t>(done);
}

std::int32_t WriteAt(TOSFileHandle Handle, const void* Buffer, std::int32_t Count,
                     std::int64_t Offset) {
  const auto* data = static_cast<const char*>(Buffer);
  const auto count = static_cast<std::size_t>(Count);
  const ssize_t done = TransferAll(count, [&](std::size_t Done) {
    return ::pwrite(Handle, data + Done, count - Done, static_cast<off_t>(Offset + Done));
  });
  // A write that moves nothing would never end.
  const int error = done < 0 ? errno : EIO;
  // A short count is a failure too, so callers see either the whole count or -1. Some of the bytes
  // may have reached the file even then.
  if (done < 0 || static_cast<std::size_t>(done) < count) {
    SetLastOSError(error);
    return -1;
  }
  return Count;
}

}  // namespace

// ---------------------------------------------------------------------------
// TMORVATFile

TMORVATFile::TMORVATFile(TMORVATEngineManager& Owner, std::string_view FileName)
    : FEngineManager(Owner), FFileName(FileName) {
  FHandlesList.reserve(64);
}

TMORVATFile::~TMORVATFile() = default;

std::int64_t TMORVATFile::FileSize() {
  std::lock_guard section(FFileSection);
  return FFileSize;
}

// The call names the base's Open so that a derived Open, which would open the file by its name
// again, does not run. Errors come back negative and leave the size alone.
std::int32_t TMORVATFile::CreateNew() {
  std::lock_guard section(FFileSection);
  const std::int32_t handle = TMORVATFile::Open();
  if (handle > 0) FFileSize = 0;
  return handle;
}

// Answers a new handle above 0, or a negative error code. Each handle has one entry in the list
// and one count in FUseCount, and the two must change together.
std::int32_t TMORVATFile::Open() {
  std::lock_guard section(FFileSection);
  // The count of users is 16 bits wide: one more would make the file look
  // unused while it is open.
  if (FUseCount == std::numeric_limits<std::uint16_t>::max()) return -ErrTooManyFilesOpen;
  // Numbers run on from 1; after the largest they start at 1 again, passing
  // over the ones in use.
  do {
    if (FLastHandle == std::numeric_limits<std::int32_t>::max()) {
      FLastHandle = 1;
      FHandleNumbersWrapped = true;
    } else {
      // Before the first wrap no handle can have the next number yet, so no search is needed.
      // Afterwards the loop still ends: at most 65535 handles are in use at once, far fewer than
      // there are numbers.
      ++FLastHandle;
    }
  } while (FHandleNumbersWrapped && FindHandle(FLastHandle) != nullptr);
  ++FUseCount;
  // Every user begins at position 0, whatever the positions of the others.
  FHandlesList.push_back({FLastHandle, 0});
  return FLastHandle;
}

void TMORVATFile::Close(std::int32_t FileHandle) {
  std::lock_guard section(FFileSection);
  const auto entry = std::find_if(FHandlesList.begin(), FHandlesList.end(),
                                  [&](const THandleEntry& e) { return e.Handle == FileHandle; });
  // An unknown or already closed handle must not lower the count, or the file would look unused
  // while others still have it open.
  if (entry == FHandlesList.end()) return;
  FHandlesList.erase(entry);
  --FUseCount;
}

// The base only changes the stored name; open handles and their positions stay valid.
std::int32_t TMORVATFile::Rename(std::string_view NewName) {
  std::lock_guard section(FFileSection);
  FFileName = NewName;
  return 0;
}

// Names the base's Rename, as a derived one would also rename on disk.
std::int32_t TMORVATFile::RenameHeld(std::string_view NewName) {
  return TMORVATFile::Rename(NewName);
}

// Only the names change places. Contents, handles and locks stay with their objects, so a user of
// either file goes on with the same data under the other name.
std::int32_t TMORVATFile::ExchangeHeld(TMORVATFile& Other) {
  TTwoFileSections sections(*this, Other);
  std::swap(FFileName, Other.FFileName);
  return 0;
}

std::int32_t TMORVATFile::Delete() {
  return 0;
}

// Close and Delete are those of the derived class. While other users remain the file stays and the
// answer is 0, just as after a deletion.
std::int32_t TMORVATFile::CloseAndDelete(std::int32_t FileHandle) {
  std::lock_guard section(FFileSection);
  Close(FileHandle);
  return FUseCount == 0 ? Delete() : 0;
}

// Does the bookkeeping without touching Buffer: it works out how many bytes can be read and moves
// the position past them. With a size of 100 and a position of 90, a request for 20 answers 10 and
// leaves the position at 100.
std::int32_t TMORVATFile::Read(std::int32_t FileHandle, void* Buffer, std::int32_t NumBytes) {
  std::lock_guard section(FFileSection);
  THandleEntry* entry = FindHandle(FileHandle);
  // An unknown handle reads like the end of the file, not like a failure.
  if (entry == nullptr) return 0;
  if (NumBytes < 0 || (Buffer == nullptr && NumBytes > 0)) return -1;
  // No position after a refused seek: a failure, not the end of the file.
  if (entry->Position < 0) return -1;
  // A seek may go past the end. Without this test the count below would come out negative and move
  // the position back.
  if (entry->Position > FFileSize) return 0;
  const auto count =
      static_cast<std::int32_t>(std::min<std::int64_t>(NumBytes, FFileSize - entry->Position));
  entry->Position += count;
  return count;
}

// Moves the position and adjusts the size, but stores nothing; a derived class has to move the
// bytes itself.
std::int32_t TMORVATFile::Write(std::int32_t FileHandle, const void* Buffer,
                                std::int32_t NumBytes) {
  std::lock_guard section(FFileSection);
  THandleEntry* entry = FindHandle(FileHandle);
  if (entry == nullptr) return 0;
  // A write never reaches a negative position or one past the largest.
  if (NumBytes < 0 || (Buffer == nullptr && NumBytes > 0) || entry->Position < 0 ||
      entry->Position > MaxPosition - NumBytes)
    return -1;
  // An empty write sets the size to the position, so it can cut the file as well as extend it.
  if (NumBytes == 0) {
    FFileSize = entry->Position;
    return 0;
  }
  entry->Position += NumBytes;
  // Writing in the middle leaves the size as it is; only an end beyond it makes the file grow.
  FFileSize = std::max(FFileSize, entry->Position);
  return NumBytes;
}

bool TMORVATFile::Flush(std::int32_t /*FileHandle*/) {
  return true;
}

void TMORVATFile::StartFlush(std::int32_t /*FileHandle*/) {}

// A refused seek stores -1 as the position, so later reads and writes fail instead of using the
// old place. A seek from the beginning or the end recovers; one from the current position fails
// again.
std::int64_t TMORVATFile::Seek(std::int32_t FileHandle, std::int64_t Position, std::int32_t From) {
  std::lock_guard section(FFileSection);
  THandleEntry* entry = FindHandle(FileHandle);
  if (entry == nullptr) return 0;
  entry->Position = SeekTarget(entry->Position, FFileSize, Position, From);
  return entry->Position;
}

bool TMORVATFile::Lock(std::int64_t Offset, std::int64_t LockLength) {
  return AddLock(Offset, LockLength);
}

// Only the offset has to match here; the length is not compared.
bool TMORVATFile::Unlock(std::int64_t Offset, std::int64_t LockLength) {
  return RemoveLock(Offset, LockLength, false);
}

std::uint16_t TMORVATFile::UseCount() {
  std::lock_guard section(FFileSection);
  return FUseCount;
}

std::int32_t TMORVATFile::LastHandle() {
  std::lock_guard section(FFileSection);
  return FLastHandle;
}

std::int32_t TMORVATFile::LockCount() {
  std::lock_guard section(FLockSection);
  return static_cast<std::int32_t>(FLocksList.size());
}

// The pointer leads into the handle list, so it holds only until the next Open or Close. The
// caller must hold FFileSection for as long as it uses it.
TMORVATFile::THandleEntry* TMORVATFile::FindHandle(std::int32_t FileHandle) {
  for (THandleEntry& entry : FHandlesList)
    if (entry.Handle == FileHandle) return &entry;
  return nullptr;
}

// Works out a new position without changing anything. With an end of 100, -10 from the end gives
// 90, while -1 from the beginning gives -1, the sign of a refused seek.
std::int64_t TMORVATFile::SeekTarget(std::int64_t Current, std::int64_t EndPosition,
                                     std::int64_t Position, std::int32_t From) {
  std::int64_t base;
  switch (From) {
    case FileSeekFromBeginning:
      base = 0;
      break;
    case FileSeekFromCurrent:
      base = Current;
      break;
    case FileSeekFromEnd:
      base = EndPosition;
      break;
    default:
      return -1;
  }
  // Current is -1 after a refused seek, and no offset may turn that into a valid position.
  if (base < 0) return -1;
  // Only a positive step can overflow. The base is at least 0 here, so adding a negative one
  // always fits.
  if (Position > 0 && base > MaxPosition - Position) return -1;
  const std::int64_t target = base + Position;
  return target < 0 ? -1 : target;
}

// Refuses any overlap with a lock already listed, whichever user of this object took it. The list
// is ordered by first byte and holds no overlapping entries, which the neighbour checks below and
// UnlockEach both depend on.
bool TMORVATFile::AddLock(std::int64_t Offset, std::int64_t LockLength) {
  // Subtracting 1 from the length allows a lock that ends exactly on the largest position, such as
  // length 1 at MaxPosition.
  if (Offset < 0 || LockLength <= 0 || LockLength - 1 > MaxPosition - Offset) return false;
  // The last byte is inclusive: offset 100 with length 10 ends at 109.
  const std::int64_t lastByte = Offset + (LockLength - 1);
  std::lock_guard section(FLockSection);
  // The first entry that begins at or after Offset. Entries never overlap,
  // so their last bytes ascend too, and only the neighbours can collide.
  // Next to the lock added last when it lies there.
  auto at = FLocksList.end();
  bool placed = false;
  // Locks taken at rising offsets usually land right after the previous one, and this spares them
  // the search. After a lock at 100, one at 101 is placed at once if the next entry is absent or
  // begins at 101 or later.
  if (FHasLastAdded) {
    const auto last = FLastAdded;
    if (last->first >= Offset) {
      placed = last == FLocksList.begin() || std::prev(last)->first < Offset;
      at = last;
    } else {
      at = std::next(last);
      placed = at == FLocksList.end() || at->first >= Offset;
    }
  }
  // The guess was not next to the right place, so whatever it left in the iterator is replaced.
  if (!placed) at = FLocksList.lower_bound(Offset);
  // With 10..19 and 30..39 listed, 20..29 passes both checks. 20..30 meets the following lock, and
  // 19..25 the one before.
  if (at != FLocksList.end() && at->second.Offset <= lastByte) return false;
  if (at != FLocksList.begin() && std::prev(at)->second.LastByte >= Offset) return false;
  // The iterator is kept for the next call. Anything that erases entries must call ForgetLastAdded
  // first, or it would refer to a removed entry.
  FLastAdded = FLocksList.emplace_hint(at, Offset, TLockEntry{Offset, lastByte, LockLength});
  FHasLastAdded = true;
  return true;
}

// Gives back many one-byte locks with few system calls: the entries leave the list first, then the
// ranges between the remaining locks are unlocked. A missing offset, or one whose lock is longer,
// makes the answer false, but the others are still released.
bool TMORVATFile::UnlockEach(std::span<const std::int64_t> Offsets) {
  // The comparison finds a neighbour that is equal or smaller, so duplicates and wrong order are
  // refused before anything is released.
  if (std::adjacent_find(Offsets.begin(), Offsets.end(), std::greater_equal<>()) != Offsets.end())
    return false;
  std::lock_guard section(FLockSection);
  bool all = true;
  std::int64_t first = -1;
  std::int64_t last = -1;
  for (const std::int64_t offset : Offsets) {
    const auto at = FLocksList.find(offset);
    if (at == FLocksList.end() || at->second.Length != 1) {
      all = false;
      continue;
    }
    ForgetLastAdded();
    FLocksList.erase(at);
    if (first < 0) first = offset;
    last = offset;
  }
  // Nothing left the list, so the system is not called. The answer is true for no offsets at all
  // and false when none of them matched.
  if (first < 0) return all;
  // Every lock still listed inside first .. last stays held: the system is
  // told to give back the stretches between them. Within a stretch this
  // file holds nothing but the bytes just removed from the list, and
  // unlocking a byte it does not hold changes nothing.
  std::int64_t from = first;
  // Releasing 5, 6 and 9 with 7 still locked unlocks 5..6, moves on to 8 and then unlocks 8..9
  // below. A remaining lock cannot reach past last, since last was itself a separate lock.
  for (auto kept = FLocksList.lower_bound(first);
       kept != FLocksList.end() && kept->second.Offset <= last; ++kept) {
    if (kept->second.Offset > from)
      all = UnlockSystemRange(from, kept->second.Offset - from) && all;
    from = kept->second.LastByte + 1;
  }
  // The unlock stands before "&& all" so that it runs even when an earlier stretch failed.
  if (from <= last) all = UnlockSystemRange(from, last - from + 1) && all;
  return all;
}

// Turns one held range into single-byte locks on the bytes of Keep and releases the rest. With
// 100..109 held and 102 and 105 kept, 100..101, 103..104 and 106..109 are unlocked.
bool TMORVATFile::SplitLock(std::int64_t Offset, std::int64_t LockLength,
                            std::span<const std::int64_t> Keep) {
  std::lock_guard section(FLockSection);
  const auto held = FLocksList.find(Offset);
  if (held == FLocksList.end() || held->second.Length != LockLength) return false;
  const std::int64_t lastByte = Offset + (LockLength - 1);
  // The bytes to keep must lie inside the range and strictly ascend. All are checked before the
  // first unlock, so a refused call leaves the lock whole.
  for (std::size_t i = 0; i < Keep.size(); ++i) {
    if (Keep[i] < Offset || Keep[i] > lastByte || (i > 0 && Keep[i] <= Keep[i - 1])) return false;
  }
  // The gaps between the kept bytes go; the kept bytes are never given back
  // in between, so no other process can take one meanwhile.
  bool released = true;
  std::int64_t from = Offset;
  for (const std::int64_t kept : Keep) {
    if (kept > from) released = UnlockSystemRange(from, kept - from) && released;
    from = kept + 1;
  }
  if (from <= lastByte) released = UnlockSystemRange(from, lastByte - from + 1) && released;
  ForgetLastAdded();
  // erase answers the entry after the old range. The kept bytes ascend and all lie before that
  // entry, so it is the exact hint for each insertion.
  const auto at = FLocksList.erase(held);
  // The list changes even when the system refused to release a gap; the caller learns of that only
  // from the answer.
  for (const std::int64_t kept : Keep)
    FLocksList.emplace_hint(at, kept, TLockEntry{kept, kept, 1});
  return released;
}

// Changes the list only and leaves the system's lock alone. With MatchLength, a lock of another
// length at the same offset is not removed.
bool TMORVATFile::RemoveLock(std::int64_t Offset, std::int64_t LockLength, bool MatchLength) {
  std::lock_guard section(FLockSection);
  const auto at = FLocksList.find(Offset);
  if (at == FLocksList.end()) return false;
  if (MatchLength && at->second.Length != LockLength) return false;
  ForgetLastAdded();
  FLocksList.erase(at);
  return true;
}

void TMORVATFile::ClearLocks() {
  std::lock_guard section(FLockSection);
  ForgetLastAdded();
  FLocksList.clear();
}

// ---------------------------------------------------------------------------
// TMORVATMemoryFile

TMORVATMemoryFile::TMORVATMemoryFile(TMORVATEngineManager& Owner, std::string_view FileName)
    : TMORVATFile(Owner, FileName) {}

TMORVATMemoryFile::~TMORVATMemoryFile() {
  ResizeFileBuffer(0);
  CloseSpillFile();
}

// Takes effect with later writes. An empty folder keeps the file in memory, and a file already on
// disk stays where it is.
void TMORVATMemoryFile::SetSpillFolder(std::string_view Folder) {
  std::lock_guard section(FFileSection);
  FSpillFolder = Folder;
}

bool TMORVATMemoryFile::Spilled() {
  std::lock_guard section(FFileSection);
  return FSpillHandle != InvalidOSFileHandle;
}

// The old contents go first, so the new file starts in memory even if the previous one had moved
// to disk.
std::int32_t TMORVATMemoryFile::CreateNew() {
  std::lock_guard section(FFileSection);
  ResizeFileBuffer(0);
  CloseSpillFile();
  return TMORVATFile::CreateNew();
}

std::int32_t TMORVATMemoryFile::Read(std::int32_t FileHandle, void* Buffer, std::int32_t NumBytes) {
  std::lock_guard section(FFileSection);
  const std::int32_t count = TMORVATFile::Read(FileHandle, Buffer, NumBytes);
  if (count <= 0) return count;
  THandleEntry& entry = *FindHandle(FileHandle);
  // The base has already moved the position, so the start is found by going back: a position of
  // 100 after 10 bytes means the read begins at 90.
  const std::int64_t start = entry.Position - count;
  if (FSpillHandle == InvalidOSFileHandle) {
    CopyFromChunks(start, static_cast<std::uint8_t*>(Buffer), count);
    return count;
  }
  const std::int32_t done = ReadAt(FSpillHandle, Buffer, count, start);
  if (done < 0) {
    // The position goes back to where it was, so that a failed read can be tried again.
    entry.Position = start;
    return -1;
  }
  // Within the logical size the disk file holds every byte; zeros all the
  // same, should it ever end short.
  std::memset(static_cast<std::uint8_t*>(Buffer) + done, 0, static_cast<std::size_t>(count - done));
  return count;
}

// The base's Write comes after the step that can fail, because it is what changes position and
// size. Arguments that the condition below rejects fall through to the base, which refuses them.
std::int32_t TMORVATMemoryFile::Write(std::int32_t FileHandle, const void* Buffer,
                                      std::int32_t NumBytes) {
  std::lock_guard section(FFileSection);
  // The chunks are made first: when memory runs out, nothing has changed.
  if (const THandleEntry* entry = FindHandle(FileHandle);
      entry != nullptr && NumBytes >= 0 && entry->Position >= 0 &&
      entry->Position <= MaxPosition - NumBytes && (Buffer != nullptr || NumBytes == 0)) {
    const std::int64_t end = entry->Position + NumBytes;
    // The move is decided by where the write will end, before any chunk is made for it. If Spill
    // fails, the write simply goes on in memory.
    if (FSpillHandle == InvalidOSFileHandle && !FSpillFolder.empty() &&
        end > MemoryFileSpillBytes)
      Spill();
    if (FSpillHandle != InvalidOSFileHandle) {
      // The disk file first: when it fails, nothing has changed.
      if (NumBytes == 0 ? !SetPhysicalFileSize(FSpillHandle, end)
                        : WriteAt(FSpillHandle, Buffer, NumBytes, entry->Position) < 0)
        return -1;
      // The bytes are on disk already; this only brings position and size into line.
      return TMORVATFile::Write(FileHandle, Buffer, NumBytes);
    }
    // An empty write below the size cuts the file, so the storage past the new end can go.
    if (NumBytes == 0 && end < FFileSize) {
      TruncateFileBuffer(end);
    } else if (NumBytes > 0) {
      // An empty write that extends needs no chunk: the bytes it adds lie
      // after FFilledTo and read as zero.
      ResizeFileBuffer(end);
    }
  }
  const std::int32_t count = TMORVATFile::Write(FileHandle, Buffer, NumBytes);
  // The position has moved by count, so subtracting count gives the start again. For a spilled
  // file this point is not reached with bytes to store.
  if (count > 0 && FSpillHandle == InvalidOSFileHandle)
    CopyToChunks(FindHandle(FileHandle)->Position - count, static_cast<const std::uint8_t*>(Buffer),
                 count);
  return count;
}

// Moves the contents to an unnamed file in the spill folder. FSpillHandle is set only after
// everything has been written, so until then the chunks remain the valid copy.
bool TMORVATMemoryFile::Spill() {
  const TOSFileHandle handle = CreateUnnamedPhysicalFile(FSpillFolder);
  bool moved = handle != InvalidOSFileHandle;
  // The bytes after FFilledTo are zeros, which the disk file's size gives.
  const std::int64_t filled = std::min(FFilledTo, FFileSize);
  // Every chunk goes to the offset it stands for; the last piece may be shorter than a chunk.
  for (std::int64_t offset = 0; moved && offset < filled; offset += MemoryFileChunkSize) {
    const auto piece = static_cast<std::int32_t>(std::min(MemoryFileChunkSize, filled - offset));
    moved = WriteAt(handle, FFileBuffers[offset / MemoryFileChunkSize].get(), piece, offset) >= 0;
  }
  if (moved && filled < FFileSize) moved = SetPhysicalFileSize(handle, FFileSize);
  if (!moved) {
    if (handle != InvalidOSFileHandle) ClosePhysicalFile(handle);
    // Without a folder later writes do not try again, and the file stays in memory with its
    // contents intact.
    FSpillFolder.clear();
    return false;
  }
  FSpillHandle = handle;
  // Frees the chunks only. FFileSize stays, since it describes the file and not its storage.
  ResizeFileBuffer(0);
  return true;
}

void TMORVATMemoryFile::CloseSpillFile() {
  if (FSpillHandle == InvalidOSFileHandle) return;
  ClosePhysicalFile(FSpillHandle);
  FSpillHandle = InvalidOSFileHandle;
}

// This is the room allocated in whole chunks, which can be more than the file's size.
std::int64_t TMORVATMemoryFile::FileBufferSize() {
  std::lock_guard section(FFileSection);
  return FFileBufferSize;
}

// Lends the chunk that holds Offset, to be read without copying. Begin and End are set only when
// the answer is not null, and End stops at the last stored byte. A null answer inside the file
// means a spilled file or the zero tail after FFilledTo. The memory is freed by a cut, a spill or
// CreateNew, so the pointer must not be kept across them.
const std::uint8_t* TMORVATMemoryFile::StoredChunk(std::int64_t Offset, std::int64_t& Begin,
                                                   std::int64_t& End) {
  std::lock_guard section(FFileSection);
  const std::int64_t stored = std::min(FFilledTo, FFileSize);
  if (FSpillHandle != InvalidOSFileHandle || Offset < 0 || Offset >= stored) return nullptr;
  const std::int64_t chunk = Offset / MemoryFileChunkSize;
  if (static_cast<std::uint64_t>(chunk) >= FFileBuffers.size()) return nullptr;
  Begin = chunk * MemoryFileChunkSize;
  End = std::min(Begin + MemoryFileChunkSize, stored);
  return FFileBuffers[static_cast<std::size_t>(chunk)].get();
}

// Makes sure the chunks cover NewSize. It never shrinks the storage, except that a size of 0 or
// less frees everything.
void TMORVATMemoryFile::ResizeFileBuffer(std::int64_t NewSize) {
  if (NewSize <= 0) {
    FFileBuffers.clear();
    FFileBufferSize = 0;
    FFilledTo = 0;
    return;
  }
  // Rounds up to whole chunks: one byte up to a full chunk needs one, a single byte more needs
  // two. Subtracting 1 first avoids adding the chunk size to a large NewSize.
  const std::int64_t chunks = (NewSize - 1) / MemoryFileChunkSize + 1;
  if (chunks * MemoryFileChunkSize <= FFileBufferSize) return;
  // Room for the list to double: a file written from start to end would
  // otherwise move the whole list with every chunk.
  if (static_cast<std::size_t>(chunks) > FFileBuffers.capacity())
    FFileBuffers.reserve(std::max(static_cast<std::size_t>(chunks), 2 * FFileBuffers.capacity()));
  while (static_cast<std::int64_t>(FFileBuffers.size()) < chunks) {
    // Not cleared: the chunk lies after FFilledTo, and the write that moves
    // FFilledTo over it sets or zeroes each byte once.
    FFileBuffers.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(MemoryFileChunkSize));
    // Counted only after the chunk is in the list, so the total stays right when an allocation
    // raises halfway.
    FFileBufferSize += MemoryFileChunkSize;
  }
}

// Frees the chunks that lie wholly past the new end. The last one kept may still hold old bytes
// after it.
void TMORVATMemoryFile::TruncateFileBuffer(std::int64_t NewSize) {
  if (NewSize <= 0) {
    ResizeFileBuffer(0);
    return;
  }
  const std::int64_t chunks = (NewSize - 1) / MemoryFileChunkSize + 1;
  if (static_cast<std::int64_t>(FFileBuffers.size()) > chunks) {
    FFileBuffers.resize(static_cast<std::size_t>(chunks));
    FFileBufferSize = chunks * MemoryFileChunkSize;
  }
  // The bytes cut off read as zero should the file grow over them again.
  FFilledTo = std::min(FFilledTo, NewSize);
}

void TMORVATMemoryFile::CopyFromChunks(std::int64_t Offset, std::uint8_t* Buffer,
                                       std::int64_t Count) const {
  // FFilledTo is where written bytes end. With it at 50, a read of 20 at 40 copies 10 bytes and
  // zeroes 10; a read at 60 clamps to 0 and gives zeros only.
  const std::int64_t stored = std::clamp<std::int64_t>(FFilledTo - Offset, 0, Count);
  std::memset(Buffer + stored, 0, static_cast<std::size_t>(Count - stored));
  Count = stored;
  while (Count > 0) {
    const std::int64_t inChunk = Offset % MemoryFileChunkSize;
    // Each piece ends at the chunk's border or with the request, whichever comes first, because
    // neighbouring chunks are not adjacent in memory.
    const std::int64_t piece = std::min(Count, MemoryFileChunkSize - inChunk);
    std::memcpy(Buffer, FFileBuffers[Offset / MemoryFileChunkSize].get() + inChunk,
                static_cast<std::size_t>(piece));
    Buffer += piece;
    Offset += piece;
    Count -= piece;
  }
}

// The chunks must already cover the whole range; Write sees to that with ResizeFileBuffer before
// it comes here.
void TMORVATMemoryFile::CopyToChunks(std::int64_t Offset, const std::uint8_t* Buffer,
                                     std::int64_t Count) {
  // Chunks are made without clearing, so a gap left by a seek has to be zeroed now. With 50 bytes
  // filled and a write at 80, bytes 50..79 are cleared, as moving FFilledTo declares them valid.
  if (Offset > FFilledTo) ZeroChunks(FFilledTo, Offset - FFilledTo);
  FFilledTo = std::max(FFilledTo, Offset + Count);
  while (Count > 0) {
    const std::int64_t inChunk = Offset % MemoryFileChunkSize;
    const std::int64_t piece = std::min(Count, MemoryFileChunkSize - inChunk);
    std::memcpy(FFileBuffers[Offset / MemoryFileChunkSize].get() + inChunk, Buffer,
                static_cast<std::size_t>(piece));
    Buffer += piece;
    Offset += piece;
    Count -= piece;
  }
}

void TMORVATMemoryFile::ZeroChunks(std::int64_t Offset, std::int64_t Count) {
  while (Count > 0) {
    const std::int64_t inChunk = Offset % MemoryFileChunkSize;
    const std::int64_t piece = std::min(Count, MemoryFileChunkSize - inChunk);
    std::memset(FFileBuffers[Offset / MemoryFileChunkSize].get() + inChunk, 0,
                static_cast<std::size_t>(piece));
    Offset += piece;
    Count -= piece;
  }
}

// ---------------------------------------------------------------------------
// TMORVATPhysicalFile

TMORVATPhysicalFile::TMORVATPhysicalFile(TMORVATEngineManager& Owner, std::string_view FileName)
    : TMORVATFile(Owner, FileName) {}

TMORVATPhysicalFile::~TMORVATPhysicalFile() {
  ClosePhysical();
}

// Does nothing without an open handle, so callers need not ask first.
void TMORVATPhysicalFile::ClosePhysical() {
  if (FPhysicalHandle == InvalidOSFileHandle) return;
  ClosePhysicalFile(FPhysicalHandle);
  FPhysicalHandle = InvalidOSFileHandle;
  // The operating system drops the file's byte-range locks with it.
  ClearLocks();
}

// Asks the system for the size by seeking to the end, and takes that as the shared position. A
// caller must seek again before it reads or writes.
std::int64_t TMORVATPhysicalFile::FileSize() {
  std::lock_guard section(FFileSection);
  const std::int64_t end = SeekPhysicalFile(FPhysicalHandle, FileSeekFromEnd, 0);
  if (end >= 0) FPosition = end;
  return end;
}

// The new file is made before the old handle is closed, so a failure leaves the object as it was.
std::int32_t TMORVATPhysicalFile::CreateNew() {
  std::lock_guard section(FFileSection);
  const TOSFileHandle handle = FFailIfExists ? CreateNewPhysicalFile(FFileName)
                                             : CreatePhysicalFile(FFileName, FTemporary, FHidden);
  if (handle == InvalidOSFileHandle) return -FEngineManager.OSError();
  ClosePhysical();
  FPhysicalHandle = handle;
  FOpenedReadOnly = false;
  FReadOnly = false;
  FMarkedReadOnly = false;
  FPosition = 0;
  return TMORVATFile::CreateNew();
}

std::int32_t TMORVATPhysicalFile::Open() {
  std::lock_guard section(FFileSection);
  // Only the first user opens the file on disk; the others share its handle and get just a number
  // of their own.
  if (FUseCount == 0) {
    FMarkedReadOnly = false;
    const std::int32_t readOnly = GetFileReadOnly(FFileName);
    if (readOnly < 0) return -FEngineManager.OSError();
    // A file marked read-only is not tried for writing at all.
    if (readOnly == 1) {
      FReadOnly = true;
      FMarkedReadOnly = true;
    }
    TOSFileHandle handle = OpenPhysicalFile(FFileName, FReadOnly, FExclusive, FTemporary, FHidden);
    if (handle == InvalidOSFileHandle && !FReadOnly) {
      // The share or the medium may refuse writing but allow reading.
      handle = OpenPhysicalFile(FFileName, true, FExclusive, FTemporary, FHidden);
      if (handle != InvalidOSFileHandle) FReadOnly = true;
    }
    if (handle == InvalidOSFileHandle) return -FEngineManager.OSError();
    ClosePhysical();
    FPhysicalHandle = handle;
    // Remembers how the handle was really opened, because FReadOnly can change while the handle
    // stays.
    FOpenedReadOnly = FReadOnly;
    FPosition = 0;
  } else if (FOpenedReadOnly) {
    // A later user cannot write through a file opened for reading only.
    FReadOnly = true;
  }
  return TMORVATFile::Open();
}

void TMORVATPhysicalFile::Close(std::int32_t FileHandle) {
  std::lock_guard section(FFileSection);
  TMORVATFile::Close(FileHandle);
  // The handle, and with it every lock of the file, lasts until the last user has gone.
  if (FUseCount == 0) ClosePhysical();
}

std::int32_t TMORVATPhysicalFile::Rename(std::string_view NewName) {
  std::lock_guard section(FFileSection);
  // The disk comes first: when the system refuses, the stored name still fits the file.
  if (!RenamePhysicalFile(FFileName, NewName)) return -FEngineManager.OSError();
  return TMORVATFile::Rename(NewName);
}

std::int32_t TMORVATPhysicalFile::RenameHeld(std::string_view NewName) {
  std::lock_guard section(FFileSection);
  if (!RenameHeldPhysicalFile(FPhysicalHandle, FFileName, NewName))
    return -FEngineManager.OSError();
  // The file has its new name already, so only the base's part remains. The derived Rename would
  // try to rename it on disk again.
  return TMORVATFile::Rename(NewName);
}

std::int32_t TMORVATPhysicalFile::ExchangeHeld(TMORVATFile& Other) {
  auto* other = dynamic_cast<TMORVATPhysicalFile*>(&Other);
  // A memory file has no system handle to exchange with.
  if (other == nullptr) return -ErrAccessDenied;
  TTwoFileSections sections(*this, *other);
  if (!ExchangeHeldPhysicalFiles(FPhysicalHandle, FFileName, other->FPhysicalHandle,
                                 other->FFileName))
    return -FEngineManager.OSError();
  // The base takes both sections again in the same order and swaps the names, now that the disk
  // has been changed.
  return TMORVATFile::ExchangeHeld(Other);
}

std::int32_t TMORVATPhysicalFile::Delete() {
  std::lock_guard section(FFileSection);
  if (!DeletePhysicalFile(FFileName)) return -FEngineManager.OSError();
  return 0;
}

std::int32_t TMORVATPhysicalFile::CloseAndDelete(std::int32_t FileHandle) {
  std::lock_guard section(FFileSection);
  // Deleting while still open needs a sole user whose handle is real, exclusive and opened for
  // writing. The tests come before the call, so nothing is deleted unless all of them hold.
  if (FUseCount == 1 && FExclusive && FindHandle(FileHandle) != nullptr &&
      FPhysicalHandle != InvalidOSFileHandle && !FOpenedReadOnly &&
      DeleteHeldPhysicalFile(FPhysicalHandle, FFileName)) {
    Close(FileHandle);
    return 0;
  }
  // Not held so (or the name moved): closed first, then deleted by name.
  return TMORVATFile::CloseAndDelete(FileHandle);
}

// The handle is ignored, as all users share FPosition. A seek and the read that relies on it must
// therefore be made under one hold of the file section, or another user could move the position in
// between.
std::int32_t TMORVATPhysicalFile::Read(std::int32_t /*FileHandle*/, void* Buffer,
                                       std::int32_t NumBytes) {
  std::lock_guard section(FFileSection);
  if (NumBytes < 0 || FPosition < 0 || (Buffer == nullptr && NumBytes > 0)) {
    SetLastOSError(EINVAL);
    return -1;
  }
  const std::int32_t count = ReadAt(FPhysicalHandle, Buffer, NumBytes, FPosition);
  // A failure or the end of the file leaves the position in place.
  if (count > 0) FPosition += count;
  return count;
}

// Uses the shared position just as Read does. A failed write does not move it, though part of the
// bytes may have been written.
std::int32_t TMORVATPhysicalFile::Write(std::int32_t /*FileHandle*/, const void* Buffer,
                                        std::int32_t NumBytes) {
  std::lock_guard section(FFileSection);
  if (NumBytes < 0 || FPosition < 0 || FPosition > MaxPosition - NumBytes ||
      (Buffer == nullptr && NumBytes > 0)) {
    SetLastOSError(EINVAL);
    return -1;
  }
  if (NumBytes == 0) {
    // Ends the file at the shared position.
    if (SeekPhysicalFile(FPhysicalHandle, FileSeekFromBeginning, FPosition) < 0 ||
        !TruncatePhysicalFile(FPhysicalHandle))
      return -1;
    return 0;
  }
  const std::int32_t count = WriteAt(FPhysicalHandle, Buffer, NumBytes, FPosition);
  if (count > 0) FPosition += count;
  return count;
}

// Copies between the shared positions of both files inside the system, without a buffer here. The
// answer is the number of bytes copied, fewer than Count when this file ends first, or negative on
// failure.
std::int32_t TMORVATPhysicalFile::CopyRangeTo(TMORVATPhysicalFile& Target, std::int32_t Count) {
  // In address order, as copies take them.
  const bool thisFirst = std::less<TMORVATFile*>()(this, &Target);
  std::lock_guard first(thisFirst ? FFileSection : Target.FFileSection);
  std::lock_guard second(thisFirst ? Target.FFileSection : FFileSection);
  if (Count < 0 || FPosition < 0 || Target.FPosition < 0 || Target.FPosition > MaxPosition - Count)
    return -1;
  // Each step moves both positions by what it moved, so that a failure leaves
  // them at the bytes still to copy.
  const auto count = static_cast<std::size_t>(Count);
  const ssize_t done = TransferAll(count, [&](std::size_t Done) {
    // The call advances the offsets it is given, so it gets copies, and the shared positions move
    // only by what was really transferred.
    loff_t from = FPosition;
    loff_t to = Target.FPosition;
    const ssize_t n =
        ::copy_file_range(FPhysicalHandle, &from, Target.FPhysicalHandle, &to, count - Done, 0);
    if (n > 0) {
      FPosition += n;
      Target.FPosition += n;
    }
    return n;
  });
  return static_cast<std::int32_t>(done);
}

bool TMORVATPhysicalFile::Flush(std::int32_t /*FileHandle*/) {
  std::lock_guard section(FFileSection);
  return FlushPhysicalFile(FPhysicalHandle);
}

void TMORVATPhysicalFile::StartFlush(std::int32_t /*FileHandle*/) {
  std::lock_guard section(FFileSection);
  // A hint only: the flush that follows reports any failure.
  StartPhysicalFileFlush(FPhysicalHandle);
}

std::int64_t TMORVATPhysicalFile::Seek(std::int32_t /*FileHandle*/, std::int64_t Position,
                                       std::int32_t From) {
  std::lock_guard section(FFileSection);
  std::int64_t end = 0;
  // The size is asked for only when the target depends on it.
  if (From == FileSeekFromEnd) {
    end = SeekPhysicalFile(FPhysicalHandle, FileSeekFromEnd, 0);
    if (end < 0) {
      // Marks the position as invalid, as any refused seek does, so that the next read or write
      // fails instead of using the old place.
      FPosition = -1;
      return -1;
    }
  }
  FPosition = SeekTarget(FPosition, end, Position, From);
  return FPosition;
}

bool TMORVATPhysicalFile::Lock(std::int64_t Offset, std::int64_t LockLength) {
  // The lock list decides within the process (the operating system merges
  // the locks of one open file); the system's lock excludes other processes.
  std::lock_guard section(FLockSection);
  if (!AddLock(Offset, LockLength)) return false;
  if (LockFileRegion(FPhysicalHandle, LockLength, Offset)) return true;
  // Another process holds part of the range, so the entry made above is taken back. Left in, it
  // would refuse this range to every user here.
  RemoveLock(Offset, LockLength, true);
  return false;
}

// Unlike the base, this needs the exact length as well. The system's lock goes first, and if that
// fails the entry stays, so the list goes on showing the range as held.
bool TMORVATPhysicalFile::Unlock(std::int64_t Offset, std::int64_t LockLength) {
  std::lock_guard section(FLockSection);
  const auto at = FLocksList.find(Offset);
  if (at == FLocksList.end() || at->second.Length != LockLength ||
      !UnlockFileRegion(FPhysicalHandle, LockLength, Offset))
    return false;
  ForgetLastAdded();
  FLocksList.erase(at);
  return true;
}

// Releases the system's lock only and leaves the list to the caller. UnlockEach and SplitLock use
// it for ranges that need not match any single entry.
bool TMORVATPhysicalFile::UnlockSystemRange(std::int64_t Offset, std::int64_t LockLength) {
  return UnlockFileRegion(FPhysicalHandle, LockLength, Offset);
}

}  // namespace morvat
