/*
 * Turns a list of table names into the bytes of a lock file and back, in memory only; encoding
 * yields header and names, while decoding expects just the name bytes, the stored list length less
 * 4.
 */
#include "engine/storage/lock_file.h"

#include <algorithm>
#include <cstring>

#include "engine/base/byte_order.h"

namespace morvat {

std::vector<std::uint8_t> EncodeLockFile(std::int32_t UpdateCount,
                                         const std::vector<std::string>& Names) {
  std::vector<std::uint8_t> bytes(LockFileHeaderSize);
  for (const std::string& name : Names) {
    const std::size_t length = std::min(name.size(), MaxLockFileNameLength);
    bytes.push_back(static_cast<std::uint8_t>(length));
    bytes.insert(bytes.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(length));
  }
  StoreLE<std::int32_t>(bytes.data() + LockFileUpdateCountOffset, UpdateCount);
  // Names of 6 and 7 characters make 23 bytes, so the length is 23 - 8 + 4 = 19.
  StoreLE<std::int32_t>(
      bytes.data() + LockFileListLengthOffset,
      static_cast<std::int32_t>(bytes.size() - LockFileNamesOffset) + LockFileEmptyListLength);
  return bytes;
}

bool ValidLockFileListLength(std::int32_t ListLength, std::int64_t FileSize) {
  // A file shorter than the header makes the right side negative, so even an empty list is
  // refused.
  return ListLength >= LockFileEmptyListLength && ListLength <= MaxLockFileListLength &&
         ListLength - LockFileEmptyListLength <= FileSize - LockFileHeaderSize;
}

bool DecodeLockFileNames(const std::uint8_t* Bytes, std::size_t Size,
                         std::vector<std::string>& Names) {
  Names.clear();
  std::size_t position = 0;
  while (position < Size) {
    if (Names.size() == MaxLockFileTables) return false;
    const std::size_t length = Bytes[position++];
    // position never exceeds Size here, so the unsigned subtraction cannot wrap.
    if (length > Size - position) return false;
    Names.emplace_back(reinterpret_cast<const char*>(Bytes + position), length);
    position += length;
  }
  return true;
}

}  // namespace morvat
