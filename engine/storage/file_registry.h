#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/md5.h"

namespace morvat {

class TMORVATEngineManager;
class TMORVATFile;

// Makes the file objects of the shared-file registries, named FileName: a
// TMORVATMemoryFile (IsMemory) or a TMORVATPhysicalFile, or an object of a
// class derived from one. Tests install one whose files count and fail calls.
using TMORVATFileFactory = std::function<std::unique_ptr<TMORVATFile>(
    TMORVATEngineManager& Owner, bool IsMemory, std::string_view FileName)>;

// One registry of shared files, in the order the engine manager keeps.
//
// The registry owns its files; an operation that is using one at the moment
// may share that ownership for its duration. An engine file keeps only a weak
// reference to the file it opened: once the registry lets the file go (its
// last close, its deletion, or Reset), the reference is dead for good, and no
// file made later, at whatever address and with whatever handle numbers, can
// ever be reached through it.
class TMORVATFileList {
 public:
  std::int32_t Count() const { return static_cast<std::int32_t>(FFiles.size()); }
  TMORVATFile* GetObject(std::int32_t Index) const {
    return FFiles.at(static_cast<std::size_t>(Index)).get();
  }
  // The index of the file, -1 when it is not in the list.
  std::int32_t Find(const TMORVATFile* File) const;
  void Insert(std::int32_t Index, std::shared_ptr<TMORVATFile> File);
  void Delete(std::int32_t Index);
  // Takes the file out of the list and hands over the list's ownership.
  std::shared_ptr<TMORVATFile> Extract(std::int32_t Index);
  void Clear() { FFiles.clear(); }

 private:
  std::vector<std::shared_ptr<TMORVATFile>> FFiles;
};

// The shared-file registries themselves are operations of the engine manager
// (FindFile, OpenFile, CopyToHandle and the rest); this header holds what
// goes with them.

// Progress of a whole-file copy: the name of the engine file copied or
// restored and the percentage done, 0 to 100.
using TMORVATCopyFileEvent = std::function<void(const std::string& FileName, std::uint8_t Percent)>;

// The order of the names of memory files: both names without leading and
// trailing blanks and control characters, "\" taken as "/", compared without
// regard to case by the Windows-1252 case tables. Exactly -1, 0 or 1. (Files
// on disk are kept under the names the file layer resolves them to.)
int CompareFileName(std::string_view Left, std::string_view Right);

// Compressed copy framing: the 16-byte marker (MD5 of the text below), the
// level byte (1 to 9), then chunks of an unsigned 32-bit little-endian length
// and that many bytes of one zlib stream of up to CopyChunkSize source bytes.
// A copy at level 0 is the source's bytes, unframed.
inline constexpr std::string_view CompressedCopyMarkerText = "MORVAT_COMP";
const TMD5Digest& CompressedCopyMarker();
inline constexpr std::int32_t CopyChunkSize = 65536;
inline constexpr std::int32_t CompressedCopyMarkerSize = 16;
inline constexpr std::int32_t CompressedCopyHeaderSize = CompressedCopyMarkerSize + 1;
inline constexpr std::int32_t CompressedChunkLengthSize = 4;
static_assert(CompressedCopyMarkerSize == sizeof(TMD5Digest));
// The largest chunk length a copy may hold: what CopyChunkSize bytes deflate
// to at worst. Longer chunks are neither written nor read.
std::uint32_t MaxCompressedCopyChunk();

// Temporary names: the digits that stand for a thread, the first five of the
// decimal absolute value of its identifier taken as a signed 32-bit number.
std::string TempFileNamePrefix(std::uint32_t ThreadID);
// The counter that follows the digits runs from 0 to this number minus 1.
inline constexpr std::int32_t TempFileNameCount = 65536;
// The first of the names Prefix + n + Extension, n from 0 to Count - 1, that
// Take accepts; empty when it accepts none.
std::string FindTempFileName(std::string_view Prefix, std::string_view Extension,
                             std::int32_t Count,
                             const std::function<bool(const std::string&)>& Take);
// Claims a free name on disk for the caller alone, as an exclusive create
// would: an empty file is made under a private hidden name in the same folder
// and renamed to the name by a rename that never replaces a file (nor one
// whose name differs only in case). False when the name is taken; true also
// when the folder refuses the claim, so that the caller's own create reports
// the folder's error.
bool ClaimPhysicalFileName(std::string_view Name);

}  // namespace morvat
