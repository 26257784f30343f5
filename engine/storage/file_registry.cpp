#include "engine/storage/file_registry.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "engine/base/ansi_case.h"
#include "engine/base/like_match.h"
#include "engine/base/name_helpers.h"
#include "engine/base/os_file.h"
#include "engine/base/sync.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/shared_file.h"
#include "platform/rtl/string_list.h"

namespace morvat {

namespace {

// The name a registry keeps a file under: in memory the trimmed name; on disk
// the name the file layer resolves it to, so that every name that reaches one
// file on disk finds its one entry, and no name finds another file's entry.
// A temporary file's name is the engine's own and always given alike: Exact
// takes it as it stands (the form a resolved name has), without asking the
// disk.
std::string RegistryName(std::string_view Value, bool IsMemory, bool Exact = false) {
  const std::string_view trimmed = Trim(Value);
  if (IsMemory) return std::string(trimmed);
  if (Exact) return NormalizePathDelimiters(trimmed.substr(0, trimmed.find('\0')));
  return ResolvePhysicalFileName(trimmed);
}

// The order of a registry. Memory names by CompareFileName. Names on disk are
// resolved, and are one file only when their bytes are the same: the system
// tells names apart by case, and one folder may hold names that differ only
// in case.
int CompareRegistryNames(std::string_view Left, std::string_view Right, bool IsMemory) {
  if (IsMemory) return CompareFileName(Left, Right);
  const int result = Left.compare(Right);
  return (result > 0) - (result < 0);
}

// The file name without its folder.
std::string_view BareFileName(std::string_view Name) {
  const std::size_t delimiter = Name.find_last_of("\\/");
  return delimiter == std::string_view::npos ? Name : Name.substr(delimiter + 1);
}

}  // namespace

int CompareFileName(std::string_view Left, std::string_view Right) {
  // By the case tables, never by a collation: a collation takes names apart
  // from their bytes (it passes over ignorable characters), and two names it
  // took for one would share one file.
  const std::string_view left = Trim(Left);
  const std::string_view right = Trim(Right);
  const auto key = [](char C) {
    return static_cast<std::uint8_t>(AnsiUpperChar(C == '\\' ? '/' : C));
  };
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::uint8_t l = key(left[i]);
    const std::uint8_t r = key(right[i]);
    if (l != r) return l < r ? -1 : 1;
  }
  return (left.size() > right.size()) - (left.size() < right.size());
}

const TMD5Digest& CompressedCopyMarker() {
  static const TMD5Digest marker = MD5DigestString(CompressedCopyMarkerText);
  return marker;
}

std::uint32_t MaxCompressedCopyChunk() {
  static const auto bound = static_cast<std::uint32_t>(::compressBound(CopyChunkSize));
  return bound;
}

bool ClaimPhysicalFileName(std::string_view Name) {
  const std::size_t delimiter = Name.find_last_of("\\/");
  const std::string_view folder =
      delimiter == std::string_view::npos ? std::string_view() : Name.substr(0, delimiter + 1);
  const std::string claim = std::string(folder) + "." + NewGUIDStr() + ".claim";
  const TOSFileHandle handle = CreatePhysicalFile(claim, true, true);
  if (handle == InvalidOSFileHandle) return true;
  ClosePhysicalFile(handle);
  if (RenamePhysicalFile(claim, Name)) return true;
  const bool taken = OSErrorToEngineError() == ErrAccessDenied;
  DeletePhysicalFile(claim);
  return !taken;
}

std::string FindTempFileName(std::string_view Prefix, std::string_view Extension,
                             std::int32_t Count,
                             const std::function<bool(const std::string&)>& Take) {
  std::string candidate;
  for (std::int32_t n = 0; n < Count; ++n) {
    candidate.assign(Prefix);
    candidate += std::to_string(n);
    candidate += Extension;
    if (Take(candidate)) return candidate;
  }
  return {};
}

std::string TempFileNamePrefix(std::uint32_t ThreadID) {
  const std::int64_t id = static_cast<std::int32_t>(ThreadID);
  return std::to_string(std::llabs(id)).substr(0, 5);
}

// ---------------------------------------------------------------------------
// TMORVATFileList

std::int32_t TMORVATFileList::Find(const TMORVATFile* File) const {
  for (std::size_t i = 0; i < FFiles.size(); ++i)
    if (FFiles[i].get() == File) return static_cast<std::int32_t>(i);
  return -1;
}

void TMORVATFileList::Insert(std::int32_t Index, std::shared_ptr<TMORVATFile> File) {
  FFiles.insert(FFiles.begin() + Index, std::move(File));
}

void TMORVATFileList::Delete(std::int32_t Index) {
  FFiles.erase(FFiles.begin() + Index);
}

std::shared_ptr<TMORVATFile> TMORVATFileList::Extract(std::int32_t Index) {
  std::shared_ptr<TMORVATFile> file = std::move(FFiles.at(static_cast<std::size_t>(Index)));
  Delete(Index);
  return file;
}

// ---------------------------------------------------------------------------
// The registries

std::unique_ptr<TMORVATFile> TMORVATEngineManager::NewFileObject(bool IsMemory,
                                                                 std::string_view FileName) {
  if (FFileFactory) return FFileFactory(*this, IsMemory, FileName);
  if (IsMemory) return std::make_unique<TMORVATMemoryFile>(*this, FileName);
  return std::make_unique<TMORVATPhysicalFile>(*this, FileName);
}

bool TMORVATEngineManager::FindFile(std::string_view Value, bool IsMemory, std::int32_t& IndexPos,
                                    bool Exact) {
  const TMORVATFileList& list = IsMemory ? FMemoryFileList : FPhysicalFileList;
  const std::string name = RegistryName(Value, IsMemory, Exact);
  std::int32_t low = 0;
  std::int32_t high = list.Count() - 1;
  while (low <= high) {
    const std::int32_t middle = low + (high - low) / 2;
    const int order = CompareRegistryNames(list.GetObject(middle)->FileName(), name, IsMemory);
    if (order == 0) {
      IndexPos = middle;
      return true;
    }
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  IndexPos = low;
  return false;
}

bool TMORVATEngineManager::FileExists(std::string_view Value, bool IsMemory, bool /*IsHidden*/) {
  // The name the registry would give the file.
  if (!IsMemory) return PhysicalFileExists(Trim(Value));
  TMORVATReadLockGuard lock(FMemoryFileListSection);
  std::int32_t index;
  return FindFile(Value, true, index);
}

void TMORVATEngineManager::GetFileNames(bool IsMemory, std::string_view DirMask, bool IncludePath,
                                        bool IncludeExtensions, rtl::TStringList& List) {
  List.Clear();
  if (!IsMemory) {
    ListFileNames(List, DirMask, IncludeExtensions);
    return;
  }
  // Either delimiter matches either, as in the registry's own order.
  const std::string mask = NormalizePathDelimiters(DirMask);
  TMORVATReadLockGuard lock(FMemoryFileListSection);
  for (std::int32_t i = 0; i < FMemoryFileList.Count(); ++i) {
    const std::string& name = FMemoryFileList.GetObject(i)->FileName();
    if (!WildcardMatch(NormalizePathDelimiters(name), mask, false, false, {})) continue;
    const std::string_view shown = IncludePath ? std::string_view(name) : BareFileName(name);
    List.Add(IncludeExtensions ? std::string(shown) : StripFileExt(shown));
  }
}

std::string TMORVATEngineManager::GetTempFileName(std::string_view TempDirectory,
                                                  std::string_view Extension, bool IsMemory,
                                                  bool IsHidden) {
  const std::string prefix =
      AppendPathDelimiter(TempDirectory) + TempFileNamePrefix(CurrentThreadID());
  // On disk the name is claimed exactly as it stands: the engine makes and
  // opens its temporary files under the names it gives, so that neither the
  // claim nor the files' use has to look through the folder for other cases.
  std::string name =
      FindTempFileName(prefix, Extension, TempFileNameCount, [&](const std::string& Candidate) {
        if (IsMemory) return !FileExists(Candidate, IsMemory, IsHidden);
        return ClaimExactPhysicalFileName(Candidate);
      });
  if (name.empty()) RaiseError(ErrAccessDenied, {}, {}, {}, prefix);
  return name;
}

std::int32_t TMORVATEngineManager::CreateFile(std::string_view Value, bool IsMemory,
                                              TMORVATFile*& NewFile, bool IsTemporary,
                                              bool IsHidden, bool FailIfExists) {
  NewFile = nullptr;
  TMORVATFileList& list = IsMemory ? FMemoryFileList : FPhysicalFileList;
  TMORVATWriteLockGuard lock(IsMemory ? FMemoryFileListSection : FPhysicalFileListSection);
  std::int32_t index;
  TMORVATFile* file = nullptr;
  std::unique_ptr<TMORVATFile> created;
  // A temporary file is made under its name as it stands (see GetTempFileName).
  const bool exact = IsTemporary && !FailIfExists;
  if (FindFile(Value, IsMemory, index, exact)) {
    file = list.GetObject(index);
    if (FailIfExists) {
      SetLastOSError(EEXIST);
      return -OSError();
    }
    if (file->UseCount() > 0) return -ErrAccessDenied;
  } else {
    created = NewFileObject(IsMemory, RegistryName(Value, IsMemory, exact));
    file = created.get();
  }
  file->SetExclusive(true);
  file->SetTemporary(IsTemporary);
  file->SetHidden(IsHidden);
  file->SetFailIfExists(FailIfExists);
  const std::int32_t handle = file->CreateNew();
  file->SetFailIfExists(false);
  if (handle <= 0) return handle;
  if (created != nullptr) list.Insert(index, std::move(created));
  NewFile = file;
  return handle;
}

std::int32_t TMORVATEngineManager::OpenFile(std::string_view Value, bool IsMemory,
                                            TMORVATFile*& NewFile, bool& IsMarkedReadOnly,
                                            bool& IsReadOnly, bool IsExclusive, bool IsTemporary,
                                            bool IsHidden) {
  NewFile = nullptr;
  TMORVATFileList& list = IsMemory ? FMemoryFileList : FPhysicalFileList;
  TMORVATWriteLockGuard lock(IsMemory ? FMemoryFileListSection : FPhysicalFileListSection);
  std::int32_t index;
  TMORVATFile* file = nullptr;
  std::unique_ptr<TMORVATFile> created;
  if (FindFile(Value, IsMemory, index)) {
    file = list.GetObject(index);
    if (file->UseCount() > 0 && (file->Exclusive() || IsExclusive)) return -ErrAccessDenied;
  } else {
    // A memory file exists only once created.
    if (IsMemory) return -ErrFileNotFound;
    created = NewFileObject(false, RegistryName(Value, false));
    file = created.get();
  }
  // The first user decides how the file is used.
  if (file->UseCount() == 0) {
    file->SetExclusive(IsExclusive);
    file->SetTemporary(IsTemporary);
    file->SetHidden(IsHidden);
  }
  file->SetReadOnly(IsReadOnly);
  const std::int32_t handle = file->Open();
  if (handle <= 0) return handle;
  if (created != nullptr) list.Insert(index, std::move(created));
  IsMarkedReadOnly = file->MarkedReadOnly();
  IsReadOnly = file->ReadOnly();
  NewFile = file;
  return handle;
}

std::int32_t TMORVATEngineManager::CloseFile(TMORVATFile* ExistingFile, bool IsMemory,
                                             std::int32_t FileHandle) {
  TMORVATFileList& list = IsMemory ? FMemoryFileList : FPhysicalFileList;
  TMORVATWriteLockGuard lock(IsMemory ? FMemoryFileListSection : FPhysicalFileListSection);
  // Found by identity: a file no longer registered is never touched.
  const std::int32_t index = ExistingFile == nullptr ? -1 : list.Find(ExistingFile);
  if (index < 0 || ExistingFile->UseCount() == 0) return -ErrFileNotFound;
  if (ExistingFile->Temporary()) {
    ExistingFile->CloseAndDelete(FileHandle);
    if (ExistingFile->UseCount() == 0) list.Delete(index);
    return 0;
  }
  ExistingFile->Close(FileHandle);
  if (ExistingFile->UseCount() > 0) return 0;
  if (!IsMemory) {
    list.Delete(index);
  }
  return 0;
}

std::int32_t TMORVATEngineManager::RenameFile(std::string_view Value, bool IsMemory,
                                              std::string_view NewName) {
  return RenameRegisteredFile(Value, IsMemory, NewName, /*Held=*/false);
}

std::int32_t TMORVATEngineManager::RenameHeldFile(std::string_view Value, bool IsMemory,
                                                  std::string_view NewName) {
  return RenameRegisteredFile(Value, IsMemory, NewName, /*Held=*/true);
}

std::int32_t TMORVATEngineManager::RenameRegisteredFile(std::string_view Value, bool IsMemory,
                                                        std::string_view NewName, bool Held) {
  TMORVATFileList& list = IsMemory ? FMemoryFileList : FPhysicalFileList;
  TMORVATWriteLockGuard lock(IsMemory ? FMemoryFileListSection : FPhysicalFileListSection);
  std::int32_t newIndex;
  if (FindFile(NewName, IsMemory, newIndex)) return -ErrAccessDenied;
  std::int32_t index;
  if (!FindFile(Value, IsMemory, index)) {
    if (IsMemory || Held) return -ErrFileNotFound;
    return NewFileObject(false, Trim(Value))->Rename(Trim(NewName));
  }
  TMORVATFile* file = list.GetObject(index);
  // A held file has one opener, the exclusive one; any other none.
  if (Held ? file->UseCount() != 1 || !file->Exclusive() : file->UseCount() > 0)
    return -ErrAccessDenied;
  // A rename on disk succeeds only onto a free name, which resolves to itself.
  const std::string newName = RegistryName(NewName, IsMemory);
  const std::int32_t result = Held ? file->RenameHeld(newName) : file->Rename(newName);
  if (result < 0) return result;
  // The new name's place, counted without the file itself.
  std::shared_ptr<TMORVATFile> moved = list.Extract(index);
  FindFile(NewName, IsMemory, newIndex);
  list.Insert(newIndex, std::move(moved));
  return result;
}

std::int32_t TMORVATEngineManager::ExchangeHeldFiles(std::string_view Value,
                                                     std::string_view OtherName, bool IsMemory) {
  TMORVATFileList& list = IsMemory ? FMemoryFileList : FPhysicalFileList;
  TMORVATWriteLockGuard lock(IsMemory ? FMemoryFileListSection : FPhysicalFileListSection);
  std::int32_t index;
  std::int32_t otherIndex;
  if (!FindFile(Value, IsMemory, index) || !FindFile(OtherName, IsMemory, otherIndex))
    return -ErrFileNotFound;
  if (index == otherIndex) return -ErrAccessDenied;
  TMORVATFile* file = list.GetObject(index);
  TMORVATFile* other = list.GetObject(otherIndex);
  const auto held = [](TMORVATFile* File) { return File->UseCount() == 1 && File->Exclusive(); };
  if (!held(file) || !held(other)) return -ErrAccessDenied;
  const std::int32_t result = file->ExchangeHeld(*other);
  if (result < 0) return result;
  // Each file takes the other's place in the order of the names.
  const std::int32_t low = std::min(index, otherIndex);
  const std::int32_t high = std::max(index, otherIndex);
  std::shared_ptr<TMORVATFile> wasHigh = list.Extract(high);
  std::shared_ptr<TMORVATFile> wasLow = list.Extract(low);
  list.Insert(low, std::move(wasHigh));
  list.Insert(high, std::move(wasLow));
  return result;
}

std::int32_t TMORVATEngineManager::DeleteFile(std::string_view Value, bool IsMemory) {
  TMORVATFileList& list = IsMemory ? FMemoryFileList : FPhysicalFileList;
  TMORVATWriteLockGuard lock(IsMemory ? FMemoryFileListSection : FPhysicalFileListSection);
  std::int32_t index;
  if (!FindFile(Value, IsMemory, index)) {
    if (IsMemory) return -ErrFileNotFound;
    return NewFileObject(false, Trim(Value))->Delete();
  }
  TMORVATFile* file = list.GetObject(index);
  if (file->UseCount() > 0) return -ErrAccessDenied;
  const std::int32_t result = file->Delete();
  list.Delete(index);
  return result;
}

}  // namespace morvat
