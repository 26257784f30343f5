#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvat {

class TMORVATIndexTree;
class TMORVATKeyBuilder;

// The order of Count entries, each a key of KeySize bytes followed by its
// record number (four bytes, little-endian), Stride bytes apart: by key
// under Keys, equal keys by record number, so that the first record of a
// key comes first.
std::vector<std::uint32_t> SortKeyEntries(const TMORVATKeyBuilder& Keys,
                                          const std::uint8_t* Entries, std::uint32_t Count,
                                          std::size_t Stride, std::uint16_t KeySize);

// Adds the entries (laid out as for SortKeyEntries) to Tree, the index of
// Keys, in key order (equal keys in record order). An empty tree is loaded
// from one end to the other; it is filled key by key when it holds keys
// already or when two keys of a Unique index are equal (nothing checks).
void AddKeyEntries(TMORVATIndexTree& Tree, const TMORVATKeyBuilder& Keys,
                   const std::uint8_t* Entries, std::uint32_t Count, std::size_t Stride,
                   std::uint16_t KeySize, bool Unique);

}  // namespace morvat
