#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvat {

class TMORVATKeyBuilder;

// The order of Count entries, each a key of KeySize bytes followed by its
// record number (four bytes, little-endian), Stride bytes apart: by key
// under Keys, equal keys by record number, so that the first record of a
// key comes first.
std::vector<std::uint32_t> SortKeyEntries(const TMORVATKeyBuilder& Keys,
                                          const std::uint8_t* Entries, std::uint32_t Count,
                                          std::size_t Stride, std::uint16_t KeySize);

}  // namespace morvat
