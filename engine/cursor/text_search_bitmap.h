#pragma once

#include <cstdint>
#include <string_view>

#include "engine/base/sparse_bitmap.h"

namespace morvat {

// The record set of a full-text search, as filters take it from the
// full-text index: implemented by the full-text index (text_index.h), called
// by the index scan (index_scan.h) for a condition TEXTSEARCH(words IN field)
// = TRUE.
class TMORVATTextSearchBitmapBuilder {
 public:
  virtual ~TMORVATTextSearchBitmapBuilder() = default;

  // Replaces the bits of Bitmap, keeping its BitCount, with the records
  // whose text field FieldNum holds every word of SearchText that is not a
  // stop word (a word ending in "*": some word that begins with the rest).
  // A text without such words (empty, or stop words only) gives every record
  // that is not deleted, as the search of each record holds then.
  virtual void BuildTextSearchBitmap(TMORVATSparseBitmap& Bitmap, std::uint16_t FieldNum,
                                     std::string_view SearchText, std::string_view FieldName) = 0;
};

}  // namespace morvat
