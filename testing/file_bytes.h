#pragma once

// Bytes of files and of fixed layouts for tests that write expected images
// by hand or damage a file on purpose.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mtest {

using TBytes = std::vector<std::uint8_t>;

// The whole file; empty when it does not exist.
TBytes ReadBytes(const std::string& FileName);
// Replaces the file's contents.
void WriteBytes(const std::string& FileName, const TBytes& Bytes);
// Overwrites the bytes at Offset, the file growing when they reach past its end.
void PatchBytes(const std::string& FileName, std::size_t Offset, const TBytes& Bytes);

// Bytes at an offset of an expected image.
struct TPut {
  std::size_t Offset;
  TBytes Bytes;
};
// A length byte and the characters.
TBytes LengthPrefixed(std::string_view Text);
// Size zero bytes with the puts over them.
TBytes Image(std::size_t Size, const std::vector<TPut>& Puts);

}  // namespace mtest
