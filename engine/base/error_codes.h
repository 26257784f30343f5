#pragma once

#include <cstdint>

namespace morvat {

// Engine error codes. Each has one message text in the engine manager's table.
// Codes used below the engine manager are named here; the rest are added with
// their users.
using TMORVATErrorCode = std::uint16_t;

inline constexpr TMORVATErrorCode ErrBeginningOfTable = 8705;
inline constexpr TMORVATErrorCode ErrEndOfTable = 8706;
inline constexpr TMORVATErrorCode ErrNoCurrentRecord = 8709;
inline constexpr TMORVATErrorCode ErrReadingFile = 9217;
inline constexpr TMORVATErrorCode ErrWritingFile = 9218;
inline constexpr TMORVATErrorCode ErrFileNotFound = 11010;
inline constexpr TMORVATErrorCode ErrTooManyFilesOpen = 11012;
inline constexpr TMORVATErrorCode ErrAccessDenied = 11013;
inline constexpr TMORVATErrorCode ErrInvalidFileHandle = 11014;
inline constexpr TMORVATErrorCode ErrOutOfMemory = 11016;
inline constexpr TMORVATErrorCode ErrDeviceAccessDenied = 11023;
inline constexpr TMORVATErrorCode ErrFileMoved = 11025;
inline constexpr TMORVATErrorCode ErrUnknownOSError = 11047;
inline constexpr TMORVATErrorCode ErrCompressing = 15001;
inline constexpr TMORVATErrorCode ErrUncompressing = 15002;

}  // namespace morvat
