/*
 * Turns calls on one named file into calls on the engine manager and the underlying shared file.
 * Opening or creating fills FBaseFile, FHandle and FIsOpen together, and CloseFile clears them
 * together. Transfers, seeks and locks first lock the weak FBaseFile, and the shared pointer keeps
 * the file alive until the call ends. Renaming, deleting and Exists go by FFileName instead and
 * need no handle. FIsOpen is not proof of a live file: when the registry drops the file, it stays
 * true until CloseFile, while FBaseFile.lock() gives null.
 */
#include "engine/storage/engine_file.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/base/os_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/shared_file.h"

namespace morvat {

TMORVATEngineFile::TMORVATEngineFile() = default;

TMORVATEngineFile::~TMORVATEngineFile() {
  if (!FIsOpen) return;
  try {
    // The qualified name states what a destructor does anyway: overrides in derived classes are no
    // longer reached here. A derived class with work of its own to do at closing must do it in its
    // own destructor.
    TMORVATEngineFile::CloseFile();
  } catch (...) {
    // Nothing is left to report to: the owner is going away.
  }
}

std::string TMORVATEngineFile::ProperFileName() const {
  return FFileName;
}

void TMORVATEngineFile::RaiseFileError(std::int32_t ErrorCode) const {
  // ProperFileName is virtual, so a derived class changes the name in these errors by overriding
  // it alone.
  GetEngineManager().RaiseError(static_cast<TMORVATErrorCode>(ErrorCode), {}, {}, {},
                                ProperFileName());
}

// Registry calls return one number for both outcomes: a result of -11010 is raised as error 11010,
// while 0 or a positive handle passes.
void TMORVATEngineFile::CheckResult(std::int32_t Result) const {
  if (Result < 0) RaiseFileError(-Result);
}

void TMORVATEngineFile::OpenFile() {
  if (!Exists()) RaiseFileError(ErrFileNotFound);
  // The manager reports through this reference, so a mark left from an earlier opening must not
  // carry over into this one.
  FMarkedReadOnly = false;
  TMORVATFile* file = nullptr;
  const std::int32_t handle = GetEngineManager().OpenFile(
      FFileName, FInMemory, file, FMarkedReadOnly, FReadOnly, FExclusive, FTemporary, FHidden);
  // Must come before file is dereferenced and before the fields are set: a refused opening raises
  // here and leaves FBaseFile, FHandle and FIsOpen as they were.
  CheckResult(handle);
  if (FInMemory && !FSpillFolder.empty())
    if (auto* memory = dynamic_cast<TMORVATMemoryFile*>(file); memory != nullptr)
      memory->SetSpillFolder(FSpillFolder);
  FBaseFile = file->weak_from_this();
  FHandle = handle;
  FIsOpen = true;
}

void TMORVATEngineFile::CloseFile() {
  // Held for the close, so that the registry finds this very file.
  if (const std::shared_ptr<TMORVATFile> file = FBaseFile.lock(); file != nullptr && FHandle > 0)
    file->EngineManager().CloseFile(file.get(), FInMemory, FHandle);
  // Reached with or without a live file, so closing twice is harmless: the second call finds no
  // file and only clears fields that are already clear.
  FBaseFile.reset();
  FHandle = 0;
  FIsOpen = false;
}

void TMORVATEngineFile::CreateFile() {
  TMORVATFile* file = nullptr;
  const std::int32_t handle =
      GetEngineManager().CreateFile(FFileName, FInMemory, file, FTemporary, FHidden, FFailIfExists);
  CheckResult(handle);
  FBaseFile = file->weak_from_this();
  FHandle = handle;
  FIsOpen = true;
}

void TMORVATEngineFile::DeleteFile() {
  CheckResult(GetEngineManager().DeleteFile(FFileName, FInMemory));
}

void TMORVATEngineFile::RenameFile(std::string_view NewName) {
  CheckResult(GetEngineManager().RenameFile(FFileName, FInMemory, NewName));
  // Changed only after the registry has agreed, so a failed rename raises with the old name and
  // the object still refers to the existing file.
  FFileName = NewName;
}

void TMORVATEngineFile::RenameHeldFile(std::string_view NewName) {
  if (!FIsOpen || !FExclusive) RaiseFileError(ErrAccessDenied);
  CheckResult(GetEngineManager().RenameHeldFile(FFileName, FInMemory, NewName));
  FFileName = NewName;
}

void TMORVATEngineFile::ExchangeHeldFile(TMORVATEngineFile& Other) {
  // One FInMemory value is passed for both names, so a memory file cannot trade names with a disk
  // file.
  if (!FIsOpen || !FExclusive || !Other.FIsOpen || !Other.FExclusive ||
      FInMemory != Other.FInMemory)
    RaiseFileError(ErrAccessDenied);
  CheckResult(GetEngineManager().ExchangeHeldFiles(FFileName, Other.FFileName, FInMemory));
  // Only the names move. Each object keeps its handle and underlying file, so the one opened as
  // a.dat goes on with the same contents under the name b.dat.
  std::swap(FFileName, Other.FFileName);
}

void TMORVATEngineFile::CopyToFile(std::string_view NewName, std::uint8_t Compression,
                                   const TMORVATCopyFileEvent& OnCopyFile,
                                   std::uint8_t ProgressPercent) {
  const std::shared_ptr<TMORVATFile> file = FBaseFile.lock();
  if (file == nullptr) RaiseFileError(ErrReadingFile);
  CheckResult(GetEngineManager().CopyToFile(*file, FHandle, FInMemory, NewName, Compression,
                                            OnCopyFile, ProgressPercent));
}

void TMORVATEngineFile::CopyFromFile(std::string_view FromName,
                                     const TMORVATCopyFileEvent& OnCopyFile,
                                     std::uint8_t ProgressPercent) {
  // Errors of this method carry FFileName rather than ProperFileName, so an override of the latter
  // does not show in them.
  const auto raise = [&](std::int32_t Code) {
    GetEngineManager().RaiseError(static_cast<TMORVATErrorCode>(Code), {}, {}, {}, FFileName);
  };
  const std::shared_ptr<TMORVATFile> file = FBaseFile.lock();
  if (file == nullptr) raise(ErrWritingFile);
  const std::int32_t result = GetEngineManager().CopyFromFile(*file, FHandle, FInMemory, FromName,
                                                              OnCopyFile, ProgressPercent);
  if (result < 0) raise(-result);
}

void TMORVATEngineFile::CopyTo(TMORVATEngineFile& EngineFile, std::uint8_t Compression,
                               const TMORVATCopyFileEvent& OnCopyFile,
                               std::uint8_t ProgressPercent) {
  const std::shared_ptr<TMORVATFile> file = FBaseFile.lock();
  const std::shared_ptr<TMORVATFile> target = EngineFile.FBaseFile.lock();
  if (file == nullptr) RaiseFileError(ErrReadingFile);
  // The error code tells which side is missing, but the name in the error is this file's, not the
  // target's.
  if (target == nullptr) RaiseFileError(ErrWritingFile);
  CheckResult(GetEngineManager().CopyToHandle(*file, FHandle, *target, EngineFile.FHandle,
                                              Compression, OnCopyFile, ProgressPercent));
}

void TMORVATEngineFile::CopyFrom(TMORVATEngineFile& EngineFile, std::int64_t TotalBytes,
                                 const TMORVATCopyFileEvent& OnCopyFile,
                                 std::uint8_t ProgressPercent) {
  const std::shared_ptr<TMORVATFile> file = FBaseFile.lock();
  const std::shared_ptr<TMORVATFile> source = EngineFile.FBaseFile.lock();
  // The roles are the reverse of CopyTo: this file is written and EngineFile is read, so the two
  // codes change places.
  if (file == nullptr) RaiseFileError(ErrWritingFile);
  if (source == nullptr) RaiseFileError(ErrReadingFile);
  CheckResult(GetEngineManager().CopyFromHandle(*file, FHandle, *source, EngineFile.FHandle,
                                                TotalBytes, OnCopyFile, ProgressPercent));
}

// This object needs no open file of its own here; it only lends its name to the errors.
void TMORVATEngineFile::SkipFrom(TMORVATEngineFile& EngineFile, std::int64_t TotalBytes) {
  const std::shared_ptr<TMORVATFile> source = EngineFile.FBaseFile.lock();
  if (source == nullptr) RaiseFileError(ErrReadingFile);
  CheckResult(GetEngineManager().SkipFromHandle(*source, EngineFile.FHandle, TotalBytes));
}

std::int32_t TMORVATEngineFile::Read(void* Buffer, std::int32_t NumBytes, bool IgnoreLessBytes) {
  const std::shared_ptr<TMORVATFile> file = FBaseFile.lock();
  if (file == nullptr) RaiseFileError(ErrReadingFile);
  const std::int32_t count = file->Read(FHandle, Buffer, NumBytes);
  // A failed read is no short read: it is raised also when short reads are
  // accepted.
  if (count < 0 || (count < NumBytes && !IgnoreLessBytes)) RaiseFileError(ErrReadingFile);
  return count;
}

std::int32_t TMORVATEngineFile::ReadString(std::string& Buffer, bool IgnoreLessBytes) {
  std::uint8_t length = 0;
  Read(&length, 1, false);
  // Sized to the promise first, then cut to what came: a length byte of 10 followed by only "hi"
  // gives a count of 2 and the string "hi" when short reads are accepted. When the second Read
  // raises, Buffer keeps the promised size and its contents mean nothing.
  Buffer.resize(length);
  const std::int32_t count = Read(Buffer.data(), length, IgnoreLessBytes);
  Buffer.resize(static_cast<std::size_t>(count));
  return count;
}

void TMORVATEngineFile::Write(const void* Buffer, std::int32_t NumBytes) {
  const std::shared_ptr<TMORVATFile> file = FBaseFile.lock();
  if (file == nullptr) RaiseFileError(ErrWritingFile);
  // Clears any number left by an earlier call, so that a nonzero value after the write belongs to
  // this write.
  SetLastOSError(0);
  if (file->Write(FHandle, Buffer, NumBytes) != NumBytes) {
    // The system's number of a write that failed goes with the error.
    if (GetLastOSError() != 0) file->EngineManager().OSError();
    RaiseFileError(ErrWritingFile);
  }
}

void TMORVATEngineFile::Flush() {
  if (const std::shared_ptr<TMORVATFile> file = FBaseFile.lock()) file->Flush(FHandle);
}

void TMORVATEngineFile::WriteString(std::string_view Buffer) {
  // The length has to fit in one byte, and 1 + 255 fills the array exactly. A string of 300
  // characters is cut without an error and takes 256 bytes in the file.
  const std::size_t length = std::min<std::size_t>(Buffer.size(), 255);
  std::uint8_t bytes[256];
  bytes[0] = static_cast<std::uint8_t>(length);
  std::memcpy(bytes + 1, Buffer.data(), length);
  Write(bytes, static_cast<std::int32_t>(length + 1));
}

std::int64_t TMORVATEngineFile::Seek(std::int64_t Position, std::int32_t From) {
  const std::shared_ptr<TMORVATFile> file = FBaseFile.lock();
  // Callers cannot tell this 0 from a real position 0, so GetPos and GetSize also give 0 without a
  // file.
  if (file == nullptr) return 0;
  return file->Seek(FHandle, Position, From);
}

std::int64_t TMORVATEngineFile::GetPos() {
  return Seek(0, FileSeekFromCurrent);
}

std::int64_t TMORVATEngineFile::GetSize() {
  // Takes three separate seeks. Threads sharing the position must hold LockFile around the call,
  // or one could transfer at the end of the file or have its own seek undone.
  const std::int64_t position = GetPos();
  const std::int64_t size = Seek(0, FileSeekFromEnd);
  Seek(position, FileSeekFromBeginning);
  return size;
}

bool TMORVATEngineFile::LockRegion(std::int64_t Offset, std::int64_t LockLength, bool LockIt) {
  const std::shared_ptr<TMORVATFile> file = FBaseFile.lock();
  if (file == nullptr) return false;
  // No handle is passed: the range is locked on the shared underlying file. With bytes 100 to 109
  // locked, a request for 105 to 114 is refused until they are unlocked.
  return LockIt ? file->Lock(Offset, LockLength) : file->Unlock(Offset, LockLength);
}

bool TMORVATEngineFile::UnlockEach(std::span<const std::int64_t> Offsets) {
  const std::shared_ptr<TMORVATFile> file = FBaseFile.lock();
  return file != nullptr && file->UnlockEach(Offsets);
}

bool TMORVATEngineFile::SplitRegionLock(std::int64_t Offset, std::int64_t LockLength,
                                        std::span<const std::int64_t> Keep) {
  const std::shared_ptr<TMORVATFile> file = FBaseFile.lock();
  return file != nullptr && file->SplitLock(Offset, LockLength, Keep);
}

bool TMORVATEngineFile::Exists() {
  return GetEngineManager().FileExists(FFileName, FInMemory, FHidden);
}

void TMORVATEngineFile::LockFile() {
  if (const std::shared_ptr<TMORVATFile> file = FBaseFile.lock()) file->LockFileSection();
}

void TMORVATEngineFile::UnlockFile() {
  // Looks the file up anew, so CloseFile must not run between LockFile and this call: it would
  // find no file and the section would stay entered.
  if (const std::shared_ptr<TMORVATFile> file = FBaseFile.lock()) file->UnlockFileSection();
}

}  // namespace morvat
