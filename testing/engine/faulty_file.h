#pragma once

// Files that count their reads, writes, flushes and truncations and fail the
// ones a test asks for, installed as the engine manager's file factory:
//
//   auto faults = std::make_shared<mtest::TFileFaults>();
//   Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
//   faults->FailCall(mtest::TFileCall::Write, 3, mtest::TFileFault::DiskFull);
//
// From then on every file the registries make (memory and disk) reports to
// `faults`; the third write among them moves half its bytes and fails with
// ENOSPC, which reaches the engine exactly as a failed write of the system
// would (the thread's last operating-system error, then -1).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/storage/file_registry.h"
#include "engine/storage/shared_file.h"

namespace mtest {

// The calls that are counted. A write of 0 bytes is a truncation; Rename
// counts the renames of closed and of held files and the exchanges of two
// held files' names (one call each).
enum class TFileCall { Read, Write, Flush, Truncate, Rename };

// How a call fails.
enum class TFileFault {
  // A read or write moves half the bytes (rounded down) and reports that
  // count, as a short transfer would; a flush or truncation fails with EIO.
  Short,
  // A write moves half the bytes and then fails with ENOSPC, its position
  // left where it was; any other call fails with ENOSPC at once.
  DiskFull,
  // Moves nothing and fails with EIO.
  IOError,
};

// The errno a fault leaves (0 for a short transfer).
int FaultErrno(TFileFault Fault, TFileCall Call);

// The calls of the files that report here, counted per kind from 1, and the
// faults planned for them. Shared by a test and its files; safe to use from
// several threads.
class TFileFaults {
 public:
  // Fails the Nth call of the kind (counted over all reporting files) with
  // the fault. Several calls may be planned.
  void FailCall(TFileCall Call, std::int32_t N, TFileFault Fault);
  // Forgets the faults planned that have not struck.
  void ClearPlanned();
  // Only the files whose names Accept takes count and fail (every file when
  // unset). Set before the calls of interest.
  void SetFilter(std::function<bool(std::string_view FileName)> Accept);
  // Called after each rename or exchange of a reporting file that succeeded,
  // with the file's new name, before the engine goes on: a test steps
  // another process between the renames there.
  void SetOnRenamed(std::function<void(std::string_view NewName)> OnRenamed);

  std::int32_t Count(TFileCall Call) const;
  // How many planned faults have struck.
  std::int32_t Injected() const;

  // Counts a call of the named file; the fault planned for it, if any.
  std::optional<TFileFault> Next(TFileCall Call, std::string_view FileName);
  // Tells the observer of a rename done.
  void Renamed(std::string_view NewName);

 private:
  mutable std::mutex FLock;  // guards everything below
  std::function<bool(std::string_view)> FAccept;
  std::function<void(std::string_view)> FOnRenamed;
  std::map<TFileCall, std::int32_t> FCounts;
  std::map<std::pair<TFileCall, std::int32_t>, TFileFault> FPlanned;
  std::int32_t FInjected = 0;
};

// A memory or physical file that reports its calls to a TFileFaults.
template <class TBase>
class TFaultyFile : public TBase {
 public:
  TFaultyFile(morvat::TMORVATEngineManager& Owner, std::string_view FileName,
              std::shared_ptr<TFileFaults> Faults);

  std::int32_t Read(std::int32_t FileHandle, void* Buffer, std::int32_t NumBytes) override;
  std::int32_t Write(std::int32_t FileHandle, const void* Buffer, std::int32_t NumBytes) override;
  bool Flush(std::int32_t FileHandle) override;
  std::int32_t Rename(std::string_view NewName) override;
  std::int32_t RenameHeld(std::string_view NewName) override;
  std::int32_t ExchangeHeld(morvat::TMORVATFile& Other) override;

 private:
  // Whether the rename is to fail: then the thread's error is set.
  bool FailedRename();
  // The result of a rename done, told to the observer when it succeeded.
  std::int32_t Done(std::int32_t Result);

  std::shared_ptr<TFileFaults> FFaults;
};

using TFaultyMemoryFile = TFaultyFile<morvat::TMORVATMemoryFile>;

class TFaultyPhysicalFile final : public TFaultyFile<morvat::TMORVATPhysicalFile> {
 public:
  using TFaultyFile::TFaultyFile;
  // Copies go through Read and Write, where they are counted.
  std::int32_t CopyRangeTo(morvat::TMORVATPhysicalFile& Target, std::int32_t Count) override;
};

// The file factory for the engine manager that makes faulty files of both
// kinds reporting to Faults.
morvat::TMORVATFileFactory FaultyFileFactory(std::shared_ptr<TFileFaults> Faults);

}  // namespace mtest
