#pragma once

#include <cstdint>
#include <string_view>

#include "engine/base/sparse_bitmap.h"

namespace morvat {

// The record set of a full-text search, as filters take it from the
// full-text index: implemented by the full-text index's unit, called by the
// index scan (index_scan.h) for a condition TEXTSEARCH(words IN field) = TRUE.
class TMORVATTextSearchBitmapBuilder {
 public:
  virtual ~TMORVATTextSearchBitmapBuilder() = default;

  // Sets in Bitmap, which comes cleared with its BitCount set, the bits of
  // the records whose text field FieldNum holds every word of SearchText
  // that is not a stop word (a word ending in "*": some word that begins
  // with the rest), as the full-text index lists them. The full-text index
  // is the cursor's active index during the call. Returns false, Bitmap left
  // as it came, when SearchText holds no word to look up (empty, or stop
  // words only); the caller then takes every record, as the search of a
  // single record does.
  virtual bool BuildTextSearchBitmap(TMORVATSparseBitmap& Bitmap, std::uint16_t FieldNum,
                                     std::string_view SearchText, std::string_view FieldName) = 0;
};

}  // namespace morvat
