#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/file_registry.h"
#include "engine/storage/shared_file.h"

namespace morvat {

// Whole-file copies, plain or in the compressed copy framing, into new files
// and into and out of open streams. A copy holds the file sections of the
// files it works on for its whole run (never a registry lock); two files are
// always entered in one order, by address, so that two copies between the same
// files in opposite directions cannot deadlock.

namespace {

// The piece a plain copy between files on disk moves in one call: 1 MiB.
constexpr std::int32_t KernelCopyPieceSize = 16 * CopyChunkSize;

// The level byte that follows the marker of a compressed copy.
constexpr std::int32_t LevelSize = CompressedCopyHeaderSize - CompressedCopyMarkerSize;

// Holds the file sections of one or two files, entered in address order.
class TFileSections {
 public:
  TFileSections(TMORVATFile& A, TMORVATFile& B) {
    const bool aFirst = std::less<TMORVATFile*>()(&A, &B);
    FFirst = aFirst ? &A : &B;
    FSecond = aFirst ? &B : &A;
    FFirst->LockFileSection();
    if (FSecond != FFirst) FSecond->LockFileSection();
  }
  explicit TFileSections(TMORVATFile& A) : FFirst(&A), FSecond(&A) { A.LockFileSection(); }
  ~TFileSections() {
    if (FSecond != FFirst) FSecond->UnlockFileSection();
    FFirst->UnlockFileSection();
  }
  TFileSections(const TFileSections&) = delete;
  TFileSections& operator=(const TFileSections&) = delete;

 private:
  TMORVATFile* FFirst;
  TMORVATFile* FSecond;
};

// Reports a copy's progress: 0 at the start, then whenever the percentage
// done has risen by at least the step, and 100 once at the end.
class TCopyProgress {
 public:
  TCopyProgress(const TMORVATCopyFileEvent& Event, std::string FileName, std::uint8_t Step)
      : FEvent(Event), FFileName(std::move(FileName)), FStep(Step) {
    Report(0);
  }

  void Advance(std::int64_t Done, std::int64_t Total) {
    if (!FEvent || Total <= 0) return;
    // Whole numbers: a quotient in floating point may fall just below the
    // percentage it stands for (29 / 100 x 100 gives 28.999...).
    std::int32_t percent = 100;
    if (Done < Total)
      percent = static_cast<std::int32_t>(
          Done <= std::numeric_limits<std::int64_t>::max() / 100
              ? Done * 100 / Total
              : static_cast<std::int64_t>(static_cast<long double>(Done) * 100 / Total));
    if (percent >= FLast + FStep) Report(percent);
  }

  void Finish() {
    if (FLast != 100) Report(100);
  }

 private:
  void Report(std::int32_t Percent) {
    FLast = Percent;
    if (FEvent) FEvent(FFileName, static_cast<std::uint8_t>(Percent));
  }

  const TMORVATCopyFileEvent& FEvent;
  const std::string FFileName;
  const std::int32_t FStep;
  std::int32_t FLast = -1;
};

// A write of Count bytes, or of none to end the file at the position. A
// failed or short one keeps the system's error number for the error that the
// copy's caller raises.
bool WriteExactly(TMORVATFile& File, std::int32_t Handle, const void* Buffer, std::int32_t Count) {
  SetLastOSError(0);
  if (File.Write(Handle, Buffer, Count) == Count) return true;
  File.EngineManager().OSError();
  return false;
}

// Nothing to write is no write: a write of 0 bytes would end the file.
bool WriteAll(TMORVATFile& File, std::int32_t Handle, const void* Buffer, std::int32_t Count) {
  return Count == 0 || WriteExactly(File, Handle, Buffer, Count);
}

// Closes a handle on the file itself when it goes (the registry entry stays,
// unused, until the file is next closed through the registry).
struct THandleCloser {
  TMORVATFile* File;
  std::int32_t Handle;
  ~THandleCloser() { File->Close(Handle); }
};

// Removes the new file of a copy when it goes, unless the copy succeeded: a
// failed copy leaves no partial file that could pass for a whole one. The
// system's error number of the failure stays for the error that the caller
// raises. Its handle must be closed first.
class TFailedCopyRemover {
 public:
  TFailedCopyRemover(TMORVATEngineManager& Engine, bool IsMemory, std::string_view Name)
      : FEngine(Engine), FIsMemory(IsMemory), FName(Name) {}
  ~TFailedCopyRemover() {
    if (FKept) return;
    const std::int32_t error = FEngine.OSErrorNumber();
    try {
      FEngine.DeleteFile(FName, FIsMemory);
    } catch (...) {
      // Also on the way out of a raised error: the copy's own error wins.
    }
    SetLastOSError(error);
    FEngine.OSError();
  }
  TFailedCopyRemover(const TFailedCopyRemover&) = delete;
  TFailedCopyRemover& operator=(const TFailedCopyRemover&) = delete;

  void Keep() { FKept = true; }

 private:
  TMORVATEngineManager& FEngine;
  const bool FIsMemory;
  const std::string FName;
  bool FKept = false;
};

bool ReadAll(TMORVATFile& File, std::int32_t Handle, void* Buffer, std::int32_t Count) {
  return File.Read(Handle, Buffer, Count) == Count;
}

// Reads the start of a copy at the source's position: true after the marker
// and the level byte of a compressed copy; false for a plain copy, with the
// position back where it was.
bool ReadCopyHeader(TMORVATFile& From, std::int32_t FromHandle, bool& Failed) {
  Failed = false;
  const std::int64_t start = From.Seek(FromHandle, 0, FileSeekFromCurrent);
  std::uint8_t header[CompressedCopyHeaderSize];
  const std::int32_t count = From.Read(FromHandle, header, CompressedCopyMarkerSize);
  if (count == CompressedCopyMarkerSize &&
      std::memcmp(header, CompressedCopyMarker().Bytes.data(), CompressedCopyMarkerSize) == 0) {
    Failed = !ReadAll(From, FromHandle, header + CompressedCopyMarkerSize, LevelSize);
    return true;
  }
  Failed = count < 0 || From.Seek(FromHandle, start, FileSeekFromBeginning) != start;
  return false;
}

// Reads the chunks of a compressed copy, each inflated in turn.
class TChunkReader {
 public:
  TChunkReader(TMORVATEngineManager& Engine, TMORVATFile& From, std::int32_t FromHandle)
      : FEngine(Engine), FFrom(From), FFromHandle(FromHandle), FChunk(MaxCompressedCopyChunk()) {}

  // Reads the next chunk and inflates it into Inflated(), which may hold at
  // most Left bytes (never more than one chunk's share). 0 after a chunk; 1
  // at the clean end of a copy file (no length at all, or a zero length) when
  // AtFileEnd allows it; otherwise the negated error: 9217 for a short read
  // or a zero length, 15002 for a length no chunk can have. A chunk that
  // inflates past its limit raises 15002.
  std::int32_t Next(std::int64_t Left, bool AtFileEnd) {
    std::uint8_t prefix[CompressedChunkLengthSize];
    const std::int32_t count = FFrom.Read(FFromHandle, prefix, CompressedChunkLengthSize);
    if (count == 0 && AtFileEnd) return 1;
    if (count != CompressedChunkLengthSize) return -ErrReadingFile;
    const std::uint32_t length = LoadLE<std::uint32_t>(prefix);
    if (length == 0) return AtFileEnd ? 1 : -ErrReadingFile;
    if (length > MaxCompressedCopyChunk()) return -ErrUncompressing;
    if (!ReadAll(FFrom, FFromHandle, FChunk.data(), static_cast<std::int32_t>(length)))
      return -ErrReadingFile;
    FEngine.Decompress(FChunk.data(), static_cast<std::int32_t>(length),
                       static_cast<std::size_t>(std::min<std::int64_t>(CopyChunkSize, Left)),
                       FInflated);
    FLength = length;
    return 0;
  }

  const std::vector<std::uint8_t>& Inflated() const { return FInflated; }
  // The stored length of the last chunk.
  std::uint32_t Length() const { return FLength; }

 private:
  TMORVATEngineManager& FEngine;
  TMORVATFile& FFrom;
  const std::int32_t FFromHandle;
  std::vector<std::uint8_t> FChunk;
  std::vector<std::uint8_t> FInflated;
  std::uint32_t FLength = 0;
};

}  // namespace

std::int32_t TMORVATEngineManager::CopyToHandle(TMORVATFile& FromFile, std::int32_t FromHandle,
                                                TMORVATFile& ToFile, std::int32_t ToHandle,
                                                std::uint8_t Compression,
                                                const TMORVATCopyFileEvent& OnCopyFile,
                                                std::uint8_t ProgressPercent) {
  TFileSections sections(FromFile, ToFile);
  TCopyProgress progress(OnCopyFile, FromFile.FileName(), ProgressPercent);
  if (Compression > 0) {
    std::uint8_t header[CompressedCopyHeaderSize];
    std::memcpy(header, CompressedCopyMarker().Bytes.data(), CompressedCopyMarkerSize);
    header[CompressedCopyMarkerSize] = Compression;
    if (!WriteAll(ToFile, ToHandle, header, CompressedCopyHeaderSize)) return -ErrWritingFile;
  }
  const std::int64_t size = FromFile.Seek(FromHandle, 0, FileSeekFromEnd);
  if (size < 0 || FromFile.Seek(FromHandle, 0, FileSeekFromBeginning) != 0) return -ErrReadingFile;

  // A plain copy between two files on disk moves its bytes inside the
  // operating system while it can.
  auto* const kernelFrom =
      Compression == 0 ? dynamic_cast<TMORVATPhysicalFile*>(&FromFile) : nullptr;
  auto* kernelTo = kernelFrom != nullptr ? dynamic_cast<TMORVATPhysicalFile*>(&ToFile) : nullptr;
  // Made only when bytes pass through this process: a copy inside the
  // system needs none.
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> compressed;
  std::int64_t done = 0;
  for (;;) {
    std::int32_t count;
    if (kernelTo != nullptr) {
      // No buffer to fill: larger pieces, fewer calls.
      count = kernelFrom->CopyRangeTo(*kernelTo, KernelCopyPieceSize);
      if (count < 0) {
        // Read and write the rest.
        kernelTo = nullptr;
        continue;
      }
      done += count;
      progress.Advance(done, size);
      if (count < KernelCopyPieceSize) break;
      continue;
    } else {
      buffer.resize(CopyChunkSize);
      count = FromFile.Read(FromHandle, buffer.data(), CopyChunkSize);
      if (count < 0) return -ErrReadingFile;
      if (Compression == 0) {
        if (!WriteAll(ToFile, ToHandle, buffer.data(), count)) return -ErrWritingFile;
      } else if (count > 0) {
        Compress(buffer.data(), count, Compression, compressed);
        // A chunk the reader would refuse is never written.
        if (compressed.size() > MaxCompressedCopyChunk()) RaiseError(ErrCompressing);
        std::uint8_t prefix[CompressedChunkLengthSize];
        StoreLE<std::uint32_t>(prefix, static_cast<std::uint32_t>(compressed.size()));
        if (!WriteAll(ToFile, ToHandle, prefix, CompressedChunkLengthSize) ||
            !WriteAll(ToFile, ToHandle, compressed.data(),
                      static_cast<std::int32_t>(compressed.size())))
          return -ErrWritingFile;
      }
    }
    done += count;
    progress.Advance(done, size);
    if (count < CopyChunkSize) break;
  }
  progress.Finish();
  return 0;
}

std::int32_t TMORVATEngineManager::CopyToFile(TMORVATFile& FromFile, std::int32_t FromHandle,
                                              bool ToIsMemory, std::string_view ToName,
                                              std::uint8_t Compression,
                                              const TMORVATCopyFileEvent& OnCopyFile,
                                              std::uint8_t ProgressPercent) {
  TMORVATFile* target = nullptr;
  const std::int32_t handle = CreateFile(ToName, ToIsMemory, target, false, false);
  if (handle < 0) return handle;
  // Destroyed in reverse order: the handle is closed before a failed copy
  // is removed.
  TFailedCopyRemover removeTarget(*this, ToIsMemory, ToName);
  const THandleCloser closeTarget{target, handle};
  const std::int32_t result =
      CopyToHandle(FromFile, FromHandle, *target, handle, Compression, OnCopyFile, ProgressPercent);
  if (result == 0) removeTarget.Keep();
  return result;
}

std::int32_t TMORVATEngineManager::CopyFromFile(TMORVATFile& ToFile, std::int32_t ToHandle,
                                                bool FromIsMemory, std::string_view FromName,
                                                const TMORVATCopyFileEvent& OnCopyFile,
                                                std::uint8_t ProgressPercent) {
  TMORVATFile* source = nullptr;
  bool markedReadOnly = false;
  bool readOnly = false;
  const std::int32_t handle =
      OpenFile(FromName, FromIsMemory, source, markedReadOnly, readOnly, true, false, false);
  if (handle < 0) return handle;
  const THandleCloser closeSource{source, handle};

  TFileSections sections(ToFile, *source);
  TCopyProgress progress(OnCopyFile, ToFile.FileName(), ProgressPercent);
  std::int64_t size = source->Seek(handle, 0, FileSeekFromEnd);
  if (size < 0 || source->Seek(handle, 0, FileSeekFromBeginning) != 0) return -ErrReadingFile;
  bool failed;
  const bool compressed = ReadCopyHeader(*source, handle, failed);
  if (failed) return -ErrReadingFile;
  if (compressed) size -= CompressedCopyHeaderSize;
  if (ToFile.Seek(ToHandle, 0, FileSeekFromBeginning) != 0) return -ErrWritingFile;

  std::int64_t done = 0;
  if (compressed) {
    TChunkReader reader(*this, *source, handle);
    for (;;) {
      const std::int32_t result = reader.Next(CopyChunkSize, true);
      if (result < 0) return result;
      if (result > 0) break;
      if (!WriteAll(ToFile, ToHandle, reader.Inflated().data(),
                    static_cast<std::int32_t>(reader.Inflated().size())))
        return -ErrWritingFile;
      done += reader.Length() + CompressedChunkLengthSize;
      progress.Advance(done, size);
    }
  } else {
    std::vector<std::uint8_t> buffer(CopyChunkSize);
    for (;;) {
      const std::int32_t count = source->Read(handle, buffer.data(), CopyChunkSize);
      if (count < 0) return -ErrReadingFile;
      if (!WriteAll(ToFile, ToHandle, buffer.data(), count)) return -ErrWritingFile;
      done += count;
      progress.Advance(done, size);
      if (count < CopyChunkSize) break;
    }
  }
  // The target ends with the copy: nothing of its old contents stays behind.
  if (!WriteExactly(ToFile, ToHandle, nullptr, 0)) return -ErrWritingFile;
  progress.Finish();
  return 0;
}

std::int32_t TMORVATEngineManager::CopyFromHandle(TMORVATFile& ToFile, std::int32_t ToHandle,
                                                  TMORVATFile& FromFile, std::int32_t FromHandle,
                                                  std::int64_t TotalBytes,
                                                  const TMORVATCopyFileEvent& OnCopyFile,
                                                  std::uint8_t ProgressPercent) {
  if (TotalBytes < 0) return -ErrReadingFile;
  TFileSections sections(ToFile, FromFile);
  TCopyProgress progress(OnCopyFile, ToFile.FileName(), ProgressPercent);
  bool failed;
  const bool compressed = ReadCopyHeader(FromFile, FromHandle, failed);
  if (failed) return -ErrReadingFile;
  if (ToFile.Seek(ToHandle, 0, FileSeekFromBeginning) != 0) return -ErrWritingFile;

  std::int64_t total = 0;
  if (compressed) {
    TChunkReader reader(*this, FromFile, FromHandle);
    while (total < TotalBytes) {
      const std::int32_t result = reader.Next(TotalBytes - total, false);
      if (result < 0) return result;
      if (!WriteAll(ToFile, ToHandle, reader.Inflated().data(),
                    static_cast<std::int32_t>(reader.Inflated().size())))
        return -ErrWritingFile;
      total += static_cast<std::int64_t>(reader.Inflated().size());
      progress.Advance(total, TotalBytes);
    }
  } else {
    // Between two files on disk the bytes move inside the operating system
    // while it can.
    auto* const kernelFrom = dynamic_cast<TMORVATPhysicalFile*>(&FromFile);
    auto* kernelTo = kernelFrom != nullptr ? dynamic_cast<TMORVATPhysicalFile*>(&ToFile) : nullptr;
    std::vector<std::uint8_t> buffer;
    while (total < TotalBytes) {
      if (kernelTo != nullptr) {
        const auto wanted = static_cast<std::int32_t>(
            std::min<std::int64_t>(KernelCopyPieceSize, TotalBytes - total));
        const std::int32_t count = kernelFrom->CopyRangeTo(*kernelTo, wanted);
        if (count < 0) {
          // Read and write the rest.
          kernelTo = nullptr;
          continue;
        }
        // Fewer only at the end of the source: the copy ends early.
        if (count < wanted) return -ErrReadingFile;
        total += count;
        progress.Advance(total, TotalBytes);
        continue;
      }
      buffer.resize(CopyChunkSize);
      const auto wanted =
          static_cast<std::int32_t>(std::min<std::int64_t>(CopyChunkSize, TotalBytes - total));
      if (!ReadAll(FromFile, FromHandle, buffer.data(), wanted)) return -ErrReadingFile;
      if (!WriteAll(ToFile, ToHandle, buffer.data(), wanted)) return -ErrWritingFile;
      total += wanted;
      progress.Advance(total, TotalBytes);
    }
  }
  if (!WriteExactly(ToFile, ToHandle, nullptr, 0)) return -ErrWritingFile;
  progress.Finish();
  return 0;
}

std::int32_t TMORVATEngineManager::SkipFromHandle(TMORVATFile& FromFile, std::int32_t FromHandle,
                                                  std::int64_t TotalBytes) {
  if (TotalBytes < 0) return -ErrReadingFile;
  TFileSections sections(FromFile);
  bool failed;
  const bool compressed = ReadCopyHeader(FromFile, FromHandle, failed);
  if (failed) return -ErrReadingFile;

  if (compressed) {
    TChunkReader reader(*this, FromFile, FromHandle);
    std::int64_t total = 0;
    while (total < TotalBytes) {
      const std::int32_t result = reader.Next(TotalBytes - total, false);
      if (result < 0) return result;
      total += static_cast<std::int64_t>(reader.Inflated().size());
    }
    return 0;
  }
  // A plain copy is passed over by a seek, once its bytes are known to be
  // there.
  const std::int64_t start = FromFile.Seek(FromHandle, 0, FileSeekFromCurrent);
  const std::int64_t end = FromFile.Seek(FromHandle, 0, FileSeekFromEnd);
  if (start < 0 || end < 0 || end - start < TotalBytes) {
    FromFile.Seek(FromHandle, start, FileSeekFromBeginning);
    return -ErrReadingFile;
  }
  if (FromFile.Seek(FromHandle, start + TotalBytes, FileSeekFromBeginning) != start + TotalBytes)
    return -ErrReadingFile;
  return 0;
}

}  // namespace morvat
