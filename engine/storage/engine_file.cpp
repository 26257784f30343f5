#include "engine/storage/engine_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/storage/engine_manager.h"
#include "engine/storage/shared_file.h"

namespace morvat {

TMORVATEngineFile::TMORVATEngineFile() = default;

TMORVATEngineFile::~TMORVATEngineFile() {
  if (FIsOpen) TMORVATEngineFile::CloseFile();
}

std::string TMORVATEngineFile::ProperFileName() const {
  return FFileName;
}

void TMORVATEngineFile::RaiseFileError(std::int32_t ErrorCode) const {
  GetEngineManager().RaiseError(static_cast<TMORVATErrorCode>(ErrorCode), {}, {}, {},
                                ProperFileName());
}

void TMORVATEngineFile::CheckResult(std::int32_t Result) const {
  if (Result < 0) RaiseFileError(-Result);
}

void TMORVATEngineFile::OpenFile() {
  if (!Exists()) RaiseFileError(ErrFileNotFound);
  FMarkedReadOnly = false;
  TMORVATFile* file = nullptr;
  const std::int32_t handle = GetEngineManager().OpenFile(
      FFileName, FInMemory, file, FMarkedReadOnly, FReadOnly, FExclusive, FTemporary, FHidden);
  CheckResult(handle);
  FBaseFile = file;
  FHandle = handle;
  FIsOpen = true;
}

void TMORVATEngineFile::CloseFile() {
  if (FHandle > 0 && FBaseFile != nullptr)
    GetEngineManager().CloseFile(FBaseFile, FInMemory, FHandle);
  FBaseFile = nullptr;
  FHandle = 0;
  FIsOpen = false;
}

void TMORVATEngineFile::CreateFile() {
  TMORVATFile* file = nullptr;
  const std::int32_t handle =
      GetEngineManager().CreateFile(FFileName, FInMemory, file, FTemporary, FHidden);
  CheckResult(handle);
  FBaseFile = file;
  FHandle = handle;
  FIsOpen = true;
}

void TMORVATEngineFile::DeleteFile() {
  CheckResult(GetEngineManager().DeleteFile(FFileName, FInMemory));
}

void TMORVATEngineFile::RenameFile(std::string_view NewName) {
  CheckResult(GetEngineManager().RenameFile(FFileName, FInMemory, NewName));
  FFileName = NewName;
}

void TMORVATEngineFile::CopyToFile(std::string_view NewName, std::uint8_t Compression,
                                   const TMORVATCopyFileEvent& OnCopyFile,
                                   std::uint8_t ProgressPercent) {
  if (FBaseFile == nullptr) RaiseFileError(ErrReadingFile);
  CheckResult(GetEngineManager().CopyToFile(*FBaseFile, FHandle, FInMemory, NewName, Compression,
                                            OnCopyFile, ProgressPercent));
}

void TMORVATEngineFile::CopyFromFile(std::string_view FromName,
                                     const TMORVATCopyFileEvent& OnCopyFile,
                                     std::uint8_t ProgressPercent) {
  const auto raise = [&](std::int32_t Code) {
    GetEngineManager().RaiseError(static_cast<TMORVATErrorCode>(Code), {}, {}, {}, FFileName);
  };
  if (FBaseFile == nullptr) raise(ErrWritingFile);
  const std::int32_t result = GetEngineManager().CopyFromFile(
      *FBaseFile, FHandle, FInMemory, FromName, OnCopyFile, ProgressPercent);
  if (result < 0) raise(-result);
}

void TMORVATEngineFile::CopyTo(TMORVATEngineFile& EngineFile, std::uint8_t Compression,
                               const TMORVATCopyFileEvent& OnCopyFile,
                               std::uint8_t ProgressPercent) {
  if (FBaseFile == nullptr) RaiseFileError(ErrReadingFile);
  if (EngineFile.FBaseFile == nullptr) RaiseFileError(ErrWritingFile);
  CheckResult(GetEngineManager().CopyToHandle(*FBaseFile, FHandle, *EngineFile.FBaseFile,
                                              EngineFile.FHandle, Compression, OnCopyFile,
                                              ProgressPercent));
}

void TMORVATEngineFile::CopyFrom(TMORVATEngineFile& EngineFile, std::int64_t TotalBytes,
                                 const TMORVATCopyFileEvent& OnCopyFile,
                                 std::uint8_t ProgressPercent) {
  if (FBaseFile == nullptr) RaiseFileError(ErrWritingFile);
  if (EngineFile.FBaseFile == nullptr) RaiseFileError(ErrReadingFile);
  CheckResult(GetEngineManager().CopyFromHandle(*FBaseFile, FHandle, *EngineFile.FBaseFile,
                                                EngineFile.FHandle, TotalBytes, OnCopyFile,
                                                ProgressPercent));
}

void TMORVATEngineFile::SkipFrom(TMORVATEngineFile& EngineFile, std::int64_t TotalBytes) {
  if (EngineFile.FBaseFile == nullptr) RaiseFileError(ErrReadingFile);
  CheckResult(
      GetEngineManager().SkipFromHandle(*EngineFile.FBaseFile, EngineFile.FHandle, TotalBytes));
}

std::int32_t TMORVATEngineFile::Read(void* Buffer, std::int32_t NumBytes, bool IgnoreLessBytes) {
  if (FBaseFile == nullptr) RaiseFileError(ErrReadingFile);
  const std::int32_t count = FBaseFile->Read(FHandle, Buffer, NumBytes);
  // A failed read is no short read: it is raised also when short reads are
  // accepted.
  if (count < 0 || (count < NumBytes && !IgnoreLessBytes)) RaiseFileError(ErrReadingFile);
  return count;
}

std::int32_t TMORVATEngineFile::ReadString(std::string& Buffer, bool IgnoreLessBytes) {
  std::uint8_t length = 0;
  Read(&length, 1, false);
  Buffer.resize(length);
  const std::int32_t count = Read(Buffer.data(), length, IgnoreLessBytes);
  Buffer.resize(static_cast<std::size_t>(count));
  return count;
}

void TMORVATEngineFile::Write(const void* Buffer, std::int32_t NumBytes) {
  if (FBaseFile == nullptr) RaiseFileError(ErrWritingFile);
  SetLastOSError(0);
  if (FBaseFile->Write(FHandle, Buffer, NumBytes) != NumBytes) {
    // The system's reason (a full disk, a file too large) goes with the error.
    GetEngineManager().OSError();
    RaiseFileError(ErrWritingFile);
  }
}

void TMORVATEngineFile::Flush() {
  if (FBaseFile != nullptr) FBaseFile->Flush(FHandle);
}

void TMORVATEngineFile::WriteString(std::string_view Buffer) {
  const std::size_t length = std::min<std::size_t>(Buffer.size(), 255);
  std::uint8_t bytes[256];
  bytes[0] = static_cast<std::uint8_t>(length);
  std::memcpy(bytes + 1, Buffer.data(), length);
  Write(bytes, static_cast<std::int32_t>(length + 1));
}

std::int64_t TMORVATEngineFile::Seek(std::int64_t Position, std::int32_t From) {
  if (FBaseFile == nullptr) return 0;
  return FBaseFile->Seek(FHandle, Position, From);
}

std::int64_t TMORVATEngineFile::GetPos() {
  return Seek(0, FileSeekFromCurrent);
}

std::int64_t TMORVATEngineFile::GetSize() {
  const std::int64_t position = GetPos();
  const std::int64_t size = Seek(0, FileSeekFromEnd);
  Seek(position, FileSeekFromBeginning);
  return size;
}

bool TMORVATEngineFile::LockRegion(std::int64_t Offset, std::int64_t LockLength, bool LockIt) {
  if (FBaseFile == nullptr) return false;
  return LockIt ? FBaseFile->Lock(Offset, LockLength) : FBaseFile->Unlock(Offset, LockLength);
}

bool TMORVATEngineFile::Exists() {
  return GetEngineManager().FileExists(FFileName, FInMemory, FHidden);
}

void TMORVATEngineFile::LockFile() {
  if (FBaseFile != nullptr) FBaseFile->LockFileSection();
}

void TMORVATEngineFile::UnlockFile() {
  if (FBaseFile != nullptr) FBaseFile->UnlockFileSection();
}

}  // namespace morvat
