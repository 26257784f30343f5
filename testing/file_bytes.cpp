/*
 * Moves whole files to and from byte vectors and builds expected images in memory. A patch reads
 * the file, changes the vector and writes everything back.
 */
#include "testing/file_bytes.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace mtest {

TBytes ReadBytes(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  // A block at a time: a character at a time takes seconds for megabytes in
  // a build with sanitizers.
  TBytes bytes;
  char chunk[65536];
  // The last, partial block makes read fail but still has a count, so both are tested: 70000 bytes
  // arrive as 65536, then 4464, then 0.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
  return bytes;
}

void WriteBytes(const std::string& FileName, const TBytes& Bytes) {
  std::ofstream out(FileName, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(Bytes.data()),
            static_cast<std::streamsize>(Bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + FileName);
}

void PatchBytes(const std::string& FileName, std::size_t Offset, const TBytes& Bytes) {
  TBytes all = ReadBytes(FileName);
  // A gap before Offset is filled with zeros.
  if (all.size() < Offset + Bytes.size()) all.resize(Offset + Bytes.size());
  std::copy(Bytes.begin(), Bytes.end(), all.begin() + static_cast<std::ptrdiff_t>(Offset));
  WriteBytes(FileName, all);
}

TBytes LengthPrefixed(std::string_view Text) {
  TBytes bytes(1 + Text.size());
  // One byte holds the length, so Text may have at most 255 characters.
  bytes[0] = static_cast<std::uint8_t>(Text.size());
  std::copy(Text.begin(), Text.end(), bytes.begin() + 1);
  return bytes;
}

TBytes Image(std::size_t Size, const std::vector<TPut>& Puts) {
  TBytes image(Size, 0);
  // Later puts overwrite earlier ones, and each must fit within Size.
  for (const TPut& put : Puts)
    std::copy(put.Bytes.begin(), put.Bytes.end(),
              image.begin() + static_cast<std::ptrdiff_t>(put.Offset));
  return image;
}

}  // namespace mtest
