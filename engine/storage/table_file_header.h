#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/base/error_codes.h"
#include "engine/base/md5.h"

namespace morvat {

class TMORVATBufferedFile;
class TMORVATEngineFile;

// What the headers of a table's files share: the format version, the
// signature digest, the update stamp and the numbering of blocks.

// The format version of the table files this engine writes.
inline constexpr std::uint8_t TableFileVersion = 6;

// The error a header's version byte and signature give when a table file is
// opened: 0 for this engine's version with the engine's signature digest or
// that of its default signature; 12035 for an older version the engine
// knows; 12036 for any other version or signature.
TMORVATErrorCode TableFileHeaderError(std::uint8_t VersionNum, const TMD5Digest& FileSignature);

// The update stamp after one more header write; it wraps past the largest value.
inline std::int32_t NextUpdateStamp(std::int32_t Stamp) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(Stamp) + 1u);
}

// Sets a header member; true when its value changed (the header or block is
// then dirty).
template <class T>
bool AssignChanged(T& Member, T Value) {
  if (Member == Value) return false;
  Member = Value;
  return true;
}

// Raises a header's stamp and marks it dirty, writing nothing (inside
// transactions).
template <class THeader>
void RaiseHeaderStamp(THeader& Header) {
  Header.UpdateStamp = NextUpdateStamp(Header.UpdateStamp);
  Header.IsDirty = true;
}

// Whether a block number read from a header or a block may be followed: 0
// (none) always; otherwise one of the blocks 1 .. NextEndingBlock - 1 that
// the file holds.
inline bool IsValidBlockNumber(std::int64_t Number, std::int64_t NextEndingBlock) {
  return Number == 0 || (Number >= 1 && Number <= NextEndingBlock - 1);
}

// Reads or writes Count bytes at Position under the file's section, so that
// no other opener of the file moves its position in between. A short read
// raises 9217, a short write 9218.
void ReadFileAt(TMORVATEngineFile& File, std::int64_t Position, void* Buffer, std::int32_t Count);
void WriteFileAt(TMORVATEngineFile& File, std::int64_t Position, const void* Buffer,
                 std::int32_t Count);

// Enciphers or deciphers a unit of the file in place, when its table is
// encrypted, under the table's password; a file without a table has none
// (10498).
void EncryptUnit(TMORVATBufferedFile& File, bool Encrypted, void* Buffer, std::int32_t Size);
void DecryptUnit(TMORVATBufferedFile& File, bool Encrypted, void* Buffer, std::int32_t Size);

// Reads a file's header of Size bytes at offset 0, deciphered when its table
// is encrypted, and clears its IsDirty.
template <std::size_t Size, class THeader>
void ReadHeaderUnit(TMORVATBufferedFile& File, bool Encrypted, THeader& Header) {
  std::array<std::uint8_t, Size> bytes;
  ReadFileAt(File, 0, bytes.data(), static_cast<std::int32_t>(Size));
  DecryptUnit(File, Encrypted, bytes.data(), static_cast<std::int32_t>(Size));
  Header.Load(bytes);
  Header.IsDirty = false;
}

// When forced or dirty: raises the header's stamp and writes it at offset 0,
// enciphered when the table is encrypted (the header in memory stays plain),
// with IsDirty as it is, then clears IsDirty. True when it wrote; the file
// then marks its table written to.
template <std::size_t Size, class THeader>
bool WriteHeaderUnit(TMORVATBufferedFile& File, bool Encrypted, bool Force, THeader& Header) {
  if (!Force && !Header.IsDirty) return false;
  Header.UpdateStamp = NextUpdateStamp(Header.UpdateStamp);
  std::array<std::uint8_t, Size> bytes;
  Header.Store(bytes);
  EncryptUnit(File, Encrypted, bytes.data(), static_cast<std::int32_t>(Size));
  WriteFileAt(File, 0, bytes.data(), static_cast<std::int32_t>(Size));
  Header.IsDirty = false;
  return true;
}

}  // namespace morvat
