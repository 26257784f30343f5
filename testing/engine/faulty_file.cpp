/*
 * Puts planned failures between the engine and its files. Each overridden call first asks the
 * shared TFileFaults through Next, which counts it and hands back a fault if one is planned for
 * that number. Without a fault the base class does the work; with one, the call is cut short or
 * FailWith leaves an error. Renames that succeed are also told to an observer.
 */
#include "testing/engine/faulty_file.h"

#include <cerrno>

#include "engine/base/os_file.h"
#include "engine/storage/engine_manager.h"

namespace mtest {

namespace {

// Fails as the system's file routines do: the thread's last operating-system
// error, then -1.
std::int32_t FailWith(int Error) {
  morvat::SetLastOSError(Error);
  errno = Error;
  return -1;
}

}  // namespace

int FaultErrno(TFileFault Fault, TFileCall Call) {
  switch (Fault) {
    case TFileFault::Short:
      // A short transfer is reported by its count, not as an error, hence 0; calls without a count
      // have to fail outright.
      return Call == TFileCall::Read || Call == TFileCall::Write ? 0 : EIO;
    case TFileFault::DiskFull:
      return ENOSPC;
    case TFileFault::IOError:
      return EIO;
  }
  return EIO;
}

// ---------------------------------------------------------------------------
// TFileFaults

void TFileFaults::FailCall(TFileCall Call, std::int32_t N, TFileFault Fault) {
  std::lock_guard guard(FLock);
  // N is matched against the running total, not counted from now: after 5 writes, a fault for
  // write 3 no longer strikes, and the next write is Count(Write) + 1. Planning the same call
  // again replaces its fault.
  FPlanned[{Call, N}] = Fault;
}

void TFileFaults::ClearPlanned() {
  // The counts and the number of faults struck are kept.
  std::lock_guard guard(FLock);
  FPlanned.clear();
}

void TFileFaults::SetFilter(std::function<bool(std::string_view FileName)> Accept) {
  std::lock_guard guard(FLock);
  FAccept = std::move(Accept);
}

void TFileFaults::SetOnRenamed(std::function<void(std::string_view NewName)> OnRenamed) {
  std::lock_guard guard(FLock);
  FOnRenamed = std::move(OnRenamed);
}

void TFileFaults::Renamed(std::string_view NewName) {
  // The observer is copied under the lock but called outside it, since it may use files that
  // report here and would need the same lock.
  std::function<void(std::string_view)> observer;
  {
    std::lock_guard guard(FLock);
    if (FAccept && !FAccept(NewName)) return;
    observer = FOnRenamed;
  }
  if (observer) observer(NewName);
}

std::int32_t TFileFaults::Count(TFileCall Call) const {
  std::lock_guard guard(FLock);
  const auto found = FCounts.find(Call);
  return found == FCounts.end() ? 0 : found->second;
}

std::int32_t TFileFaults::Injected() const {
  std::lock_guard guard(FLock);
  return FInjected;
}

std::optional<TFileFault> TFileFaults::Next(TFileCall Call, std::string_view FileName) {
  std::lock_guard guard(FLock);
  // The filter runs with the lock held, so it must not call back into this object. Calls it turns
  // away are not counted.
  if (FAccept && !FAccept(FileName)) return std::nullopt;
  // A missing count starts at 0, so the first call is number 1. A plan stays in the map after
  // striking but cannot strike twice, as counts only rise.
  const auto planned = FPlanned.find({Call, ++FCounts[Call]});
  if (planned == FPlanned.end()) return std::nullopt;
  ++FInjected;
  return planned->second;
}

// ---------------------------------------------------------------------------
// TFaultyFile

template <class TBase>
TFaultyFile<TBase>::TFaultyFile(morvat::TMORVATEngineManager& Owner, std::string_view FileName,
                                std::shared_ptr<TFileFaults> Faults)
    : TBase(Owner, FileName), FFaults(std::move(Faults)) {}

template <class TBase>
std::int32_t TFaultyFile<TBase>::Read(std::int32_t FileHandle, void* Buffer,
                                      std::int32_t NumBytes) {
  std::lock_guard section(this->FileSection());
  const std::optional<TFileFault> fault = FFaults->Next(TFileCall::Read, this->FileName());
  if (!fault) return TBase::Read(FileHandle, Buffer, NumBytes);
  // Rounds down: 7 bytes asked become 3, and 1 becomes 0.
  if (*fault == TFileFault::Short) return TBase::Read(FileHandle, Buffer, NumBytes / 2);
  return FailWith(FaultErrno(*fault, TFileCall::Read));
}

template <class TBase>
std::int32_t TFaultyFile<TBase>::Write(std::int32_t FileHandle, const void* Buffer,
                                       std::int32_t NumBytes) {
  std::lock_guard section(this->FileSection());
  const TFileCall call = NumBytes == 0 ? TFileCall::Truncate : TFileCall::Write;
  const std::optional<TFileFault> fault = FFaults->Next(call, this->FileName());
  if (!fault) return TBase::Write(FileHandle, Buffer, NumBytes);
  // Past this point the fault is Short or DiskFull on a real write.
  if (call == TFileCall::Truncate || *fault == TFileFault::IOError)
    return FailWith(FaultErrno(*fault, call));
  // Half the bytes reach the file; a write of 0 bytes would truncate it.
  const std::int32_t half = NumBytes / 2;
  const std::int32_t moved = half == 0 ? 0 : TBase::Write(FileHandle, Buffer, half);
  // A negative result is a genuine failure of the base write and is passed on as it is.
  if (*fault == TFileFault::Short || moved < 0) return moved;
  // A failed write moves no position, whatever reached the file.
  TBase::Seek(FileHandle, -moved, morvat::FileSeekFromCurrent);
  // Comes after the Seek so that the Seek cannot replace the error. For 512 bytes, 256 reach the
  // file, the position goes back by 256 and the caller sees -1 with ENOSPC.
  return FailWith(FaultErrno(*fault, call));
}

template <class TBase>
bool TFaultyFile<TBase>::Flush(std::int32_t FileHandle) {
  std::lock_guard section(this->FileSection());
  const std::optional<TFileFault> fault = FFaults->Next(TFileCall::Flush, this->FileName());
  if (!fault) return TBase::Flush(FileHandle);
  // Called for the error it sets; its -1 has no use in a bool result.
  FailWith(FaultErrno(*fault, TFileCall::Flush));
  return false;
}

template <class TBase>
std::int32_t TFaultyFile<TBase>::Rename(std::string_view NewName) {
  // FailedRename has to run first: it counts the call and sets the error that is returned negated.
  // The base rename is then skipped, so the name stays.
  return FailedRename() ? -this->EngineManager().OSError() : Done(TBase::Rename(NewName));
}

template <class TBase>
std::int32_t TFaultyFile<TBase>::RenameHeld(std::string_view NewName) {
  return FailedRename() ? -this->EngineManager().OSError() : Done(TBase::RenameHeld(NewName));
}

template <class TBase>
std::int32_t TFaultyFile<TBase>::ExchangeHeld(morvat::TMORVATFile& Other) {
  return FailedRename() ? -this->EngineManager().OSError() : Done(TBase::ExchangeHeld(Other));
}

template <class TBase>
std::int32_t TFaultyFile<TBase>::Done(std::int32_t Result) {
  // By now FileName is the new name, while FailedRename asked with the old one. A filter must
  // accept both for a rename to be counted and observed.
  if (Result >= 0) FFaults->Renamed(this->FileName());
  return Result;
}

template <class TBase>
bool TFaultyFile<TBase>::FailedRename() {
  const std::optional<TFileFault> fault = FFaults->Next(TFileCall::Rename, this->FileName());
  if (fault) FailWith(FaultErrno(*fault, TFileCall::Rename));
  return fault.has_value();
}

// The template's members are defined in this source file, so other files can link only against the
// bases instantiated here; a further base needs its own line.
template class TFaultyFile<morvat::TMORVATMemoryFile>;
template class TFaultyFile<morvat::TMORVATPhysicalFile>;

std::int32_t TFaultyPhysicalFile::CopyRangeTo(morvat::TMORVATPhysicalFile& /*Target*/,
                                              std::int32_t /*Count*/) {
  // Copies nothing and counts nothing, which leaves the copying to Read and Write.
  return -1;
}

morvat::TMORVATFileFactory FaultyFileFactory(std::shared_ptr<TFileFaults> Faults) {
  // Capturing the shared pointer by value keeps the faults alive as long as the factory, and each
  // file made holds its own share.
  return [Faults](morvat::TMORVATEngineManager& Owner, bool IsMemory,
                  std::string_view FileName) -> std::unique_ptr<morvat::TMORVATFile> {
    if (IsMemory) return std::make_unique<TFaultyMemoryFile>(Owner, FileName, Faults);
    return std::make_unique<TFaultyPhysicalFile>(Owner, FileName, Faults);
  };
}

}  // namespace mtest
