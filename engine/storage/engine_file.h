#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/base_object.h"
#include "engine/storage/file_registry.h"

namespace morvat {

class TMORVATFile;

// The engine's view of one named file, on disk or in memory: it opens,
// creates, closes, renames, deletes and copies the file through the engine
// manager's shared-file registries, keeps the handle it got there, and reads
// and writes with every failure raised as an engine error that names
// ProperFileName. Base of the buffered table files; used as it is for the
// lock file and backup files.
//
// An engine file belongs to one owner and is not guarded itself. Threads that
// share the underlying file bracket a Seek and the Read or Write after it with
// LockFile and UnlockFile.
//
// The underlying file is held by a weak reference and taken for the length of
// each use. A file the registry has let go of (the engine was reset) is never
// reached again: its engine file then works as one without a file (reads and
// writes raise, closing only forgets the handle), whatever file the registry
// has made since. Closing and destroying never need the engine manager when
// no file is left to close.
class TMORVATEngineFile : public TMORVATBaseObject {
 public:
  TMORVATEngineFile();
  // Closes the file when it is still open. Never raises, also when the
  // engine manager is gone.
  ~TMORVATEngineFile() override;

  // The name that error messages show: the file name here, the table's name
  // in the table files.
  virtual std::string ProperFileName() const;

  // Raises 11010 when the file does not exist, else the registry's error.
  virtual void OpenFile();
  // Never raises.
  virtual void CloseFile();
  virtual void CreateFile();
  // These work on the closed file by its name.
  virtual void DeleteFile();
  virtual void RenameFile(std::string_view NewName);
  // Renames this file while it stays open, held exclusively by this
  // process, so that nobody else opens it under either name meanwhile.
  void RenameHeldFile(std::string_view NewName);
  // Exchanges the names of this file and Other, both open and held
  // exclusively by this process, in one step: neither name is free
  // meanwhile, and nobody else opens either.
  void ExchangeHeldFile(TMORVATEngineFile& Other);
  // A copy of this open file into a new file of the same kind.
  virtual void CopyToFile(std::string_view NewName, std::uint8_t Compression,
                          const TMORVATCopyFileEvent& OnCopyFile, std::uint8_t ProgressPercent);
  // Replaces this open file's contents from a whole copy file of the same kind.
  virtual void CopyFromFile(std::string_view FromName, const TMORVATCopyFileEvent& OnCopyFile,
                            std::uint8_t ProgressPercent);
  // A copy of this file written at the other file's position.
  virtual void CopyTo(TMORVATEngineFile& EngineFile, std::uint8_t Compression,
                      const TMORVATCopyFileEvent& OnCopyFile, std::uint8_t ProgressPercent);
  // One copy of TotalBytes bytes read from the other file's position.
  virtual void CopyFrom(TMORVATEngineFile& EngineFile, std::int64_t TotalBytes,
                        const TMORVATCopyFileEvent& OnCopyFile, std::uint8_t ProgressPercent);
  // Moves the other file's position past one copy of TotalBytes bytes.
  virtual void SkipFrom(TMORVATEngineFile& EngineFile, std::int64_t TotalBytes);

  // The count read. Raises 9217 without a file, on a failed read, and when
  // fewer bytes came back unless IgnoreLessBytes is set.
  virtual std::int32_t Read(void* Buffer, std::int32_t NumBytes, bool IgnoreLessBytes);
  // A length byte and that many characters. A missing length byte always
  // raises 9217; missing characters unless IgnoreLessBytes is set, when the
  // string keeps those that came. The count of characters read.
  virtual std::int32_t ReadString(std::string& Buffer, bool IgnoreLessBytes);
  // Raises 9218 without a file or when fewer bytes were written. NumBytes 0
  // ends the file at the position.
  virtual void Write(const void* Buffer, std::int32_t NumBytes);
  // The operating system's flush of a disk file; never raises.
  virtual void Flush();

  // A length byte min(255, length) and that many characters; 9218 on a short
  // write.
  void WriteString(std::string_view Buffer);
  // The new position, -1 when refused (see TMORVATFile); 0 without a file.
  std::int64_t Seek(std::int64_t Position, std::int32_t From);
  std::int64_t GetPos();
  // The size; the position stays where it was.
  std::int64_t GetSize();
  // Locks or unlocks a byte range of the file; false without a file. Never waits.
  bool LockRegion(std::int64_t Offset, std::int64_t LockLength, bool LockIt);
  // Unlocks one-byte locks, ascending offsets (TMORVATFile::UnlockEach).
  bool UnlockEach(std::span<const std::int64_t> Offsets);
  // Gives back a locked range but the bytes of Keep (TMORVATFile::SplitLock).
  bool SplitRegionLock(std::int64_t Offset, std::int64_t LockLength,
                       std::span<const std::int64_t> Keep);
  bool Exists();
  // Enter and leave the underlying file's section; nothing without a file.
  void LockFile();
  void UnlockFile();

  bool InMemory() const { return FInMemory; }
  void SetInMemory(bool Value) { FInMemory = Value; }
  // A file in memory that CreateFile makes moves to an unnamed file of this
  // folder when it grows large (TMORVATMemoryFile::SetSpillFolder); empty:
  // it stays in memory.
  const std::string& SpillFolder() const { return FSpillFolder; }
  void SetSpillFolder(std::string_view Value) { FSpillFolder = Value; }
  // The underlying file while it is registered; null while closed or once
  // the registry has let it go.
  std::shared_ptr<TMORVATFile> BaseFile() const { return FBaseFile.lock(); }
  const std::string& FileName() const { return FFileName; }
  void SetFileName(std::string_view Value) { FFileName = Value; }
  std::int32_t Handle() const { return FHandle; }
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value) { FExclusive = Value; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  bool MarkedReadOnly() const { return FMarkedReadOnly; }
  bool IsOpen() const { return FIsOpen; }
  bool Temporary() const { return FTemporary; }
  void SetTemporary(bool Value) { FTemporary = Value; }
  bool Hidden() const { return FHidden; }
  void SetHidden(bool Value) { FHidden = Value; }
  // CreateFile refuses a file that exists already (11013, the system error
  // EEXIST) instead of emptying it.
  bool FailIfExists() const { return FFailIfExists; }
  void SetFailIfExists(bool Value) { FFailIfExists = Value; }

 protected:
  // Raises the code with ProperFileName as the file of the error.
  [[noreturn]] void RaiseFileError(std::int32_t ErrorCode) const;
  // Raises the negated code of a registry result; nothing for 0 or more.
  void CheckResult(std::int32_t Result) const;

  bool FInMemory = false;
  std::string FSpillFolder;
  std::weak_ptr<TMORVATFile> FBaseFile;
  std::string FFileName;
  std::int32_t FHandle = 0;
  bool FExclusive = false;
  bool FReadOnly = false;
  bool FMarkedReadOnly = false;
  bool FIsOpen = false;
  bool FTemporary = false;
  bool FHidden = false;
  bool FFailIfExists = false;
};

// Holds an engine file's section (LockFile) for its own life, so that a seek
// and the transfer after it are one step against other users of the file.
class TMORVATFileSection {
 public:
  explicit TMORVATFileSection(TMORVATEngineFile& File) : FFile(File) { FFile.LockFile(); }
  ~TMORVATFileSection() { FFile.UnlockFile(); }
  TMORVATFileSection(const TMORVATFileSection&) = delete;
  TMORVATFileSection& operator=(const TMORVATFileSection&) = delete;

 private:
  TMORVATEngineFile& FFile;
};

}  // namespace morvat
