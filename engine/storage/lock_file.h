#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvat {

// The contents of a database's lock file: the names of the tables that were
// ever opened shared in the database, whose positions in the list are the
// tables' IDs in every process. Little-endian:
//
// | Offset | Size  | Field                                                      |
// |--------|-------|------------------------------------------------------------|
// | 0      | 4     | update count, signed: raised with every rewrite of the     |
// |        |       | list, 1 after the largest 32-bit integer                   |
// | 4      | 4     | list length L, signed: 4 plus, for every name, its length  |
// |        |       | plus 1                                                     |
// | 8      | L - 4 | the names in table-ID order: a length byte (at most 255)   |
// |        |       | and the characters, no terminator                          |
//
// The list only ever grows at its end: names are never removed or reordered.
inline constexpr std::int32_t LockFileUpdateCountOffset = 0;
inline constexpr std::int32_t LockFileListLengthOffset = 4;
inline constexpr std::int32_t LockFileNamesOffset = 8;
inline constexpr std::int32_t LockFileHeaderSize = 8;
static_assert(LockFileNamesOffset == LockFileHeaderSize);
// The list length counts itself.
inline constexpr std::int32_t LockFileEmptyListLength = 4;

// A lock file lists at most this many tables: the transaction locks of the
// lock byte layout cover table IDs 1 to 4096 only.
inline constexpr std::int32_t MaxLockFileTables = 4096;
inline constexpr std::size_t MaxLockFileNameLength = 255;
// The longest list: the most tables, each with the longest name.
inline constexpr std::int32_t MaxLockFileListLength =
    LockFileEmptyListLength +
    MaxLockFileTables * (1 + static_cast<std::int32_t>(MaxLockFileNameLength));

// The whole contents of a lock file: the count, the list length and the
// names, each cut to MaxLockFileNameLength characters.
std::vector<std::uint8_t> EncodeLockFile(std::int32_t UpdateCount,
                                         const std::vector<std::string>& Names);

// True when a list length read from a lock file of FileSize bytes can be
// read: at least LockFileEmptyListLength, at most MaxLockFileListLength, and
// its names within the file.
bool ValidLockFileListLength(std::int32_t ListLength, std::int64_t FileSize);

// The names of the Size bytes after the list length. False when they are
// damaged: a name that runs past the end, or more than MaxLockFileTables
// names. Names holds the names read so far either way.
bool DecodeLockFileNames(const std::uint8_t* Bytes, std::size_t Size,
                         std::vector<std::string>& Names);

}  // namespace morvat
